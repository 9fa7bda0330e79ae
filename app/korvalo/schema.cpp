// The inventory database's tables and the item list query.
#include "app/korvalo/schema.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "engine/components/kvdb_table.h"

namespace korvalo {

using namespace kvdb::db;

namespace {

// The length test runs first because std::equal reads b for as long as a lasts. The casts to
// unsigned char matter too: toupper is undefined for a negative char.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// The only helper that always makes its column required. The generated key has no size, so 0
// stands there, as it does for each type but strings.
FieldDefinition Key(std::string name) { return {std::move(name), ftAutoInc, 0, true}; }
FieldDefinition Int(std::string name) { return {std::move(name), ftInteger, 0, false}; }
FieldDefinition Str(std::string name, int size, bool required = false) {
  return {std::move(name), ftString, size, required};
}
FieldDefinition Of(std::string name, TFieldType type) { return {std::move(name), type, 0, false}; }
// The empty name is part of the convention for primary indexes. Code that looks for the primary
// goes by the ixPrimary option, not by its place in the list.
IndexDefinition Primary(std::string field) { return {"", std::move(field), ixPrimary}; }
// Secondary and without ixUnique, so many rows of one table may belong to the same item.
IndexDefinition ItemIndex() { return {"ITEM", "IITEM", 0}; }

// Builds a lookup table from its name alone. Lookup("STATUS") gives the columns ISTATUS (the key)
// and STATUS (text of 100), the primary index on ISTATUS and a secondary index STATUS on STATUS.
// ItemListSql relies on this naming in joins such as I.ISTATUS=STATUS.ISTATUS.
TableDefinition Lookup(const std::string& n) {
  return {n, {Key("I" + n), Str(n, 100)}, {Primary("I" + n), IndexDefinition{n, n, 0}}, true};
}

// Column order is part of each definition, because Matches compares by position. Adding, moving,
// resizing or respelling a column here makes EnsureTable restructure that table in existing
// databases, unless its restructure flag is false.
std::vector<TableDefinition> MakeTables() {
  std::vector<TableDefinition> t;
  t.push_back({"ITEM",
               {Key("IITEM"),
                Int("ICATEGORY"),
                Int("ILOCATION"),
                Int("IWARRANTY"),
                Int("ISTATUS"),
                Int("ICONDITION"),
                Str("ITEMNAME", 100),
                Of("DESCRIPTION", ftMemo),
                Str("SERIALNUMBER", 50),
                Str("MANUFACTURER", 50),
                Str("MODEL", 50),
                Int("QUANTITY"),
                Of("ENGRAVED", ftBoolean),
                Int("IENGRAVEDTYPE"),
                Str("ENGRAVEDVALUE", 50),
                Of("INSURED", ftBoolean),
                Str("INSURENCECOMPANY", 60),
                Str("INSURENCEREF", 50),
                Of("PURCHASEDATE", ftDate),
                Of("PURCHASEPRICE", ftCurrency),
                Int("IPURCHASEFROM"),
                Str("PURCHASEPO", 30),
                Int("IPURCHASEMETHOD"),
                Of("CURRENTPRICE", ftCurrency),
                Str("BARCODE", 100),
                Int("IOWNER"),
                Str("WEBSITE", 250)},
               {Primary("IITEM")},
               true});
  // With no index defined here or for LOCATION, Matches expects the engine's default primary
  // index, on RecordID.
  t.push_back({"WARRANTY", {Key("IWARRANTY"), Int("DAYS"), Str("CAPTION", 30)}, {}, true});
  t.push_back({"LOCATION", {Key("ILOCATION"), Str("LOCATION", 100, true), Int("PARENT")}, {}, true});
  t.push_back(
      {"IMAGES",
       {Key("IIMAGE"), Int("IMAGETYPE"), Int("IITEM"), Str("CAPTION", 100), Of("IMAGE", ftBlob), Int("DEFAULT")},
       {Primary("IIMAGE"), ItemIndex()},
       true});
  t.push_back({"REPAIRLOG",
               {Key("IREPAIRLOG"), Int("IITEM"), Str("TEXT", 100), Of("DATE", ftDate), Of("COST", ftCurrency),
                Str("REPAIRBY", 100)},
               {Primary("IREPAIRLOG"), ItemIndex()},
               true});
  t.push_back(
      {"APPRAISAL",
       {Key("IAPPRAISAL"), Int("IITEM"), Str("TEXT", 100), Of("DATE", ftDate), Of("VALUE", ftCurrency), Str("BY", 50)},
       {Primary("IAPPRAISAL"), ItemIndex()},
       true});
  for (const char* n : {"CATEGORY", "PURCHASEFROM", "STATUS", "CONDITION", "PURCHASEMETHOD"}) t.push_back(Lookup(n));
  // The last value, restructure, is false here. EnsureTable then leaves an existing UDF alone even
  // when its columns differ from these two.
  t.push_back({"UDF", {Key("IUDF"), Int("IITEM")}, {Primary("IUDF"), ItemIndex()}, false});
  // Password holds a bcrypt hash (60 characters).
  t.push_back({"USER",
               {Key("IUSER"), Str("UserName", 30), Str("Password", 60), Str("FullName", 150)},
               {Primary("IUSER")},
               true});
  t.push_back({"ATTACHMENT",
               {Key("IATTACHMENT"), Int("IITEM"), Str("TITLE", 50), Str("FILENAME", 50), Of("ATTACHMENT", ftBlob)},
               {Primary("IATTACHMENT"), ItemIndex()},
               true});
  return t;
}

// The structure a table stores, read without opening it for records.
struct StoredStructure {
  std::vector<kvdb::FieldDefValues> fields;
  std::vector<kvdb::IndexDefValues> indexes;  // [0] the primary
};

// Returns copies, not references into the component. DefineRestructure clears the same FieldDefs
// and IndexDefs that were read here, and still needs the stored values afterwards.
StoredStructure ReadStructure(kvdb::TKVDBTable& table) {
  StoredStructure s;
  // Both collections are filled from the stored table, so whatever definitions the component held
  // before are replaced.
  table.InitFieldDefs();
  table.UpdateIndexDefs();
  kvdb::TKVDBFieldDefs& f = table.FieldDefs();
  for (int i = 0; i < f.Count(); ++i) {
    const kvdb::TKVDBFieldDef& d = *f[i];
    s.fields.push_back({d.FieldNo(), d.Name(), d.DataType(), d.Size(), d.Required(), d.DefaultValue(), d.MinValue(),
                        d.MaxValue(), d.Description(), d.CharCase(), d.Compression()});
  }
  kvdb::TKVDBIndexDefs& x = table.IndexDefs();
  for (int i = 0; i < x.Count(); ++i) {
    const kvdb::TKVDBIndexDef& d = *x[i];
    s.indexes.push_back({d.Name(), d.Fields(), d.DescFields(), d.Options(), d.Compression()});
  }
  return s;
}

// Sizes only count for the types that have one.
bool SameField(const FieldDefinition& want, const kvdb::FieldDefValues& have) {
  // For example, a stored SERIALNUMBER of size 40 differs from the defined 50, while a size
  // reported for an integer or memo column is ignored.
  const bool sized = want.type == ftString;
  // Names are compared exactly here, case included, though DefineRestructure pairs them without
  // regard to case. A stored "ItemName" therefore counts as different from ITEMNAME, and the
  // restructure gives it the defined spelling while it keeps its values. A stored default, limit,
  // description, case rule or compression counts as a difference as well, since the definitions
  // have none.
  return want.name == have.name && want.type == have.data_type && (!sized || want.size == have.size) &&
         want.required == have.required && have.default_value.empty() && have.min_value.empty() &&
         have.max_value.empty() && have.description.empty() && have.char_case == kvdb::fcNoChange &&
         have.compression == 0;
}

bool SameIndex(const IndexDefinition& want, const kvdb::IndexDefValues& have) {
  // Only these option bits take part in the comparison. Others that the stored index reports are
  // masked off on both sides, so they cannot cause a restructure.
  const kvdb::db::TIndexOptions relevant = ixUnique | ixDescending | ixCaseInsensitive | ixExpression;
  return SameText(want.name, have.name) && SameText(want.fields, have.fields) && have.desc_fields.empty() &&
         (want.options & relevant) == (have.options & relevant) && have.compression == kvdb::icNone;
}

// Decides whether a restructure is needed. The defined columns must come first and in order, and
// extras may only follow. For WARRANTY, a stored IWARRANTY, DAYS, CAPTION, NOTE matches, but
// IWARRANTY, NOTE, DAYS, CAPTION fails at the second column.
bool Matches(const StoredStructure& s, const TableDefinition& table_def) {
  if (s.fields.size() < table_def.fields.size()) return false;
  for (size_t i = 0; i < table_def.fields.size(); ++i)
    if (!SameField(table_def.fields[i], s.fields[i])) return false;
  // Guards the reads of indexes[0] below.
  if (s.indexes.empty()) return false;
  // The primary index: the defined one, or the engine's default.
  auto primary = std::find_if(table_def.indexes.begin(), table_def.indexes.end(),
                              [](const IndexDefinition& x) { return (x.options & ixPrimary) != 0; });
  if (primary != table_def.indexes.end()) {
    // Only the primary's field list is compared, not its name or options.
    if (!SameText(primary->fields, s.indexes[0].fields)) return false;
  } else if (!SameText(s.indexes[0].fields, "RecordID")) {
    return false;
  }
  for (const IndexDefinition& want : table_def.indexes) {
    if (want.options & ixPrimary) continue;
    bool found = false;
    // Starts at 1 because entry 0 is the primary, checked above. The order of secondary indexes
    // does not matter, and stored ones without a definition are passed over.
    for (size_t i = 1; i < s.indexes.size() && !found; ++i) found = SameIndex(want, s.indexes[i]);
    if (!found) return false;
  }
  return true;
}

// The definitions followed by every stored column they do not name; a
// defined column takes the values of the stored column of its name.
void DefineRestructure(const TableDefinition& table_def, const StoredStructure& stored, kvdb::TKVDBTable& table) {
  kvdb::TKVDBFieldDefs& fields = table.FieldDefs();
  kvdb::TKVDBIndexDefs& indexes = table.IndexDefs();
  fields.Clear();
  indexes.Clear();
  // Marks the stored columns already paired with a definition. It keeps one from being paired
  // twice, and the unmarked ones are appended below as extras.
  std::vector<bool> taken(stored.fields.size(), false);
  for (const FieldDefinition& f : table_def.fields) {
    // Zero stays for a column with no stored counterpart, which is thus a new one. Otherwise the
    // stored number ties the column to its old values wherever it now stands. If WARRANTY stores
    // only IWARRANTY (1) and CAPTION (2), DAYS gets 0 and CAPTION, now third, still carries 2.
    int32_t number = 0;
    for (size_t i = 0; i < stored.fields.size(); ++i) {
      if (!taken[i] && SameText(stored.fields[i].name, f.name)) {
        taken[i] = true;
        number = stored.fields[i].field_no;
        break;
      }
    }
    fields.AddNumbered(number, f.name, f.type, f.size, f.required);
  }
  // The extras go after all defined columns, which is the order Matches asks for. In front of them
  // or in between, they would make the table look different at the next check and be restructured
  // again.
  for (size_t i = 0; i < stored.fields.size(); ++i)
    if (!taken[i]) fields.AddValues(stored.fields[i]);
  for (const IndexDefinition& x : table_def.indexes) indexes.Add(x.name, x.fields, x.options);
  // Stored secondary indexes the definitions lack stay too.
  for (size_t i = 1; i < stored.indexes.size(); ++i) {
    const kvdb::IndexDefValues& have = stored.indexes[i];
    // A stored index with the name of a defined one is not carried over, even when its fields
    // differ: the definition added above takes its place, and adding both would give two indexes
    // one name.
    const bool defined = std::any_of(table_def.indexes.begin(), table_def.indexes.end(),
                                     [&](const IndexDefinition& x) { return SameText(x.name, have.name); });
    if (!defined && !have.name.empty()) indexes.AddValues(have);
  }
}

// Only names the table; nothing is opened here. The caller owns the component and sets further
// properties, such as exclusive use, before it touches the stored table.
std::unique_ptr<kvdb::TKVDBTable> TableComponent(const std::string& name, const std::string& database_name,
                                                 const std::string& session_name) {
  auto table = std::make_unique<kvdb::TKVDBTable>();
  table->SetSessionName(session_name);
  table->SetDatabaseName(database_name);
  table->SetTableName(name);
  return table;
}

}  // namespace

const std::vector<TableDefinition>& SchemaTables() {
  // Built at the first call and never changed afterwards, so references to it and the pointers
  // from FindTableDefinition stay valid while the program runs.
  static const std::vector<TableDefinition> tables = MakeTables();
  return tables;
}

const TableDefinition* FindTableDefinition(std::string_view name) {
  for (const TableDefinition& t : SchemaTables())
    if (SameText(t.name, name)) return &t;
  return nullptr;
}

// For creating a table from nothing. Unlike DefineRestructure it passes no field numbers and takes
// no account of stored columns, so it is not the way to alter a table that holds data.
void DefineTable(const TableDefinition& table_def, kvdb::TKVDBTable& table) {
  kvdb::TKVDBFieldDefs& fields = table.FieldDefs();
  kvdb::TKVDBIndexDefs& indexes = table.IndexDefs();
  fields.Clear();
  indexes.Clear();
  for (const FieldDefinition& f : table_def.fields) fields.Add(f.name, f.type, f.size, f.required);
  for (const IndexDefinition& x : table_def.indexes) indexes.Add(x.name, x.fields, x.options);
}

bool StructureMatches(kvdb::TKVDBTable& table, const TableDefinition& table_def) {
  // Reading the structure refills the component's own FieldDefs and IndexDefs, so definitions
  // prepared in it beforehand are lost.
  return Matches(ReadStructure(table), table_def);
}

// Runs in a fixed order: create when missing, stop for a table that is not to be restructured,
// compare, and alter only on a difference. A second call on a table that is up to date finds
// nothing to do and returns Unchanged.
EnsureAction EnsureTable(const TableDefinition& table_def, const std::string& database_name,
                         const std::string& session_name) {
  std::unique_ptr<kvdb::TKVDBTable> table = TableComponent(table_def.name, database_name, session_name);
  // Set while the component is still closed, before the calls that create or alter the table.
  table->SetExclusive(true);
  if (!table->Exists()) {
    DefineTable(table_def, *table);
    table->CreateTable({});
    return EnsureAction::Created;
  }
  if (!table_def.restructure) return EnsureAction::Unchanged;
  // Kept for two uses: the comparison, and then the restructure, which needs the stored field
  // numbers after the component's definitions are cleared.
  const StoredStructure stored = ReadStructure(*table);
  if (Matches(stored, table_def)) return EnsureAction::Unchanged;
  DefineRestructure(table_def, stored, *table);
  kvdb::TableCreateOptions options;
  options.user_major = 1;
  table->AlterTable(options);
  return EnsureAction::Restructured;
}

// The left outer joins keep items that have no category, location, warranty or other lookup row.
// The join to images gives an item with three pictures three rows, and "group by id" brings them
// back to one. Since udf.* is selected, columns added to UDF reach the list without a change here.
std::string ItemListSql() {
  // The pictures' join stays for their captions; the picture itself is read
  // by the preview for the current item only.
  static const char* const kLines[] = {
      "select I.IITEM as ID,  I.ITEMNAME,  category.category, I.SERIALNUMBER, "
      "I.MANUFACTURER,I.WEBSITE, I.CURRENTPRICE,",
      "I.MODEL, I.ENGRAVED, I.INSURED, LOCATION.LOCATION, WARRANTY.CAPTION, STATUS.STATUS, "
      "I.BARCODE,",
      "CONDITION.CONDITION, I.PURCHASEDATE, I.PURCHASEPRICE , I.QUANTITY, "
      "PURCHASEFROM.PURCHASEFROM, ",
      "images.caption as imgcaption, I.DESCRIPTION, udf.*",
      "",
      "",
      " from item I",
      "",
      "left outer join category on I.icategory=Category.iCategory",
      "left outer join LOCATION on I.ILOCATION=LOCATION.ILOCATION",
      "left outer join WARRANTY on I.IWARRANTY=WARRANTY.IWARRANTY",
      "left outer join STATUS on I.ISTATUS=STATUS.ISTATUS",
      "left outer join CONDITION on I.ICONDITION=CONDITION.ICONDITION",
      "left outer join PURCHASEFROM on I.IPURCHASEFROM=PURCHASEFROM.IPURCHASEFROM ",
      "left outer join udf on i.IITEM=udf.IITEM",
      "left outer join images on images.iitem=i.iitem",
      "",
      "group by id",
  };
  std::string sql;
  for (const char* line : kLines) {
    // Each array element needs the line break after it: many end without a blank, and "from item
    // I" would otherwise run into the join that follows.
    sql += line;
    sql += "\n";
  }
  return sql;
}

}  // namespace korvalo

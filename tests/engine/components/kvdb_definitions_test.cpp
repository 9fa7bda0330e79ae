// Field and index definitions, the type mapping, and the descriptor records
// built from definitions and read back: through a real table, byte for byte
// against what the cursor stores, and against the structure the cursor tests
// build for the same table.
#include "engine/components/kvdb_definitions.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/components/field_type_map.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using namespace db;

// Runs the action and compares the message of the EDatabaseError it raises as a whole, so the
// owner's prefix must be right too. An exception of another type is not caught here and fails the
// test through the framework.
template <class F>
void ExpectError(F action, const std::string& text) {
  try {
    action();
    // ADD_FAILURE records the failure without throwing, so the handler below never sees it and the
    // test goes on to its next check.
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// The component name is what the messages start with: errors that name their table read "tblTest:
// ...", while others, such as "Invalid field size", carry no prefix.
struct Owner : TComponent {
  Owner() { SetName("tblTest"); }
};

TEST(FieldDefs, SizesDefaultsAndRefusals) {
  Owner table;
  TKVDBFieldDefs defs(nullptr, &table);
  EXPECT_EQ(defs.Add("CAPTION", ftString, 30)->Size(), 30);
  // Size 0 asks for the default of the type: a string gets 20, a BCD field added without a size
  // gets 4, and a memo keeps 0.
  EXPECT_EQ(defs.Add("OTHER", ftString, 0)->Size(), 20);
  EXPECT_EQ(defs.Add("AMOUNT", ftBCD)->Size(), 4);
  EXPECT_EQ(defs.Add("NOTES", ftMemo, 0)->Size(), 0);
  struct Bad {
    TFieldType type;
    int size;
  };
  // Each row is refused for its own type: 513 is too long for a string, 33 too much for BCD, an
  // integer takes no size of 4, and a byte field no negative size.
  for (const Bad& b : {Bad{ftString, 513}, Bad{ftBCD, 33}, Bad{ftInteger, 4}, Bad{ftBytes, -1}}) {
    ExpectError([&] { defs.Add("BAD", b.type, b.size); }, "Invalid field size");
  }
  // Field names are compared without regard to case, and the message repeats the name as it was
  // passed in, not the stored CAPTION.
  ExpectError([&] { defs.Add("caption", ftInteger); }, "A component named caption already exists");
  ExpectError([&] { defs.Add("", ftInteger); }, "tblTest: Field name missing");
  // Six adds were refused so far, four for size, one as a duplicate and one for its missing name.
  // None of them may leave a half-made item behind.
  EXPECT_EQ(defs.Count(), 4);
  ExpectError([&] { defs.Find("MISSING"); }, "tblTest: Field 'MISSING' not found");
  EXPECT_EQ(defs.Find("caption"), defs[0]);
  // A refused size stays stored when set on its own.
  ExpectError([&] { defs[0]->SetSize(600); }, "Invalid field size");
  EXPECT_EQ(defs[0]->Size(), 600);
  // One notification per Add.
  int changes = 0;
  // The handler is set only now, so the four earlier adds do not count. One Add sets several
  // properties of the item but must report a single change.
  defs.OnChange = [&](TCollection&, TCollectionItem*) { ++changes; };
  defs.Add("LAST", ftDate, 0, true, "CURRENT_DATE");
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(defs[4]->Required());
}

TEST(IndexDefs, OptionsDescendingFieldsAndLookups) {
  Owner table;
  TKVDBIndexDefs defs(nullptr, &table);
  // The primary index may go without a name. DisplayName shows a placeholder for it, while the
  // stored name stays empty and takes part in the duplicate check below.
  TKVDBIndexDef* primary = defs.Add("", "ID", ixPrimary);
  EXPECT_EQ(primary->DisplayName(), "<Primary>");
  ExpectError([&] { defs.Add("", "NAME", 0); }, "tblTest: Duplicate index name ''");
  // Naming descending fields switches ixDescending on, although the options passed are 0.
  TKVDBIndexDef* by_name = defs.Add("ByName", "NAME;DATE", 0, "DATE");
  EXPECT_TRUE(by_name->Options() & ixDescending);
  TKVDBIndexDef* both = defs.Add("Both", "NAME;DATE", 0);
  // The other way round, setting ixDescending without naming fields makes every field of the index
  // descending.
  both->SetOptions(ixDescending);
  EXPECT_EQ(both->DescFields(), "NAME;DATE");
  TKVDBIndexDef* plain = defs.Add("Plain", "NAME;DATE", ixCaseInsensitive);
  defs.Add("NameX", "NAMEX", 0);
  // ByName and Both start with NAME as well and were added earlier, but both have descending
  // fields, and the lookup answers Plain. The field name matches without regard to case, and
  // leading fields of a longer index are enough.
  EXPECT_EQ(defs.GetIndexForFields("name", false), plain);
  EXPECT_EQ(defs.GetIndexForFields("NAME;DATE", true), plain);
  EXPECT_EQ(defs.GetIndexForFields("NAMEX", false)->Name(), "NameX");
  // Matching goes by whole field names: "NAM" begins both NAME and NAMEX as text but is neither of
  // them.
  EXPECT_EQ(defs.GetIndexForFields("NAM", false), nullptr);
  // DATE is only the second field of its indexes, so they do not serve a lookup for DATE alone.
  // FindIndexForFields raises an error where GetIndexForFields returns null.
  ExpectError([&] { defs.FindIndexForFields("DATE"); }, "tblTest: No index for fields 'DATE'");
  ExpectError([&] { defs.Find("None"); }, "tblTest: Index 'None' not found");
  // An expression index shows no fields until fields are set again.
  plain->SetOptions(plain->Options() | ixExpression);
  EXPECT_EQ(plain->Fields(), "");
  // Setting plain fields takes the expression option off again, so an index is never both at once
  // here.
  plain->SetFields("NAME");
  EXPECT_FALSE(plain->Options() & ixExpression);
}

TEST(FieldTypeMap, EveryTypeBothWays) {
  // The last member is the type that reading the engine code gives. It differs from the first
  // where several types share a code: ftFmtMemo is stored as 3/22 and comes back as ftMemo.
  struct Row {
    TFieldType type;
    uint8_t engine, sub;
    TFieldType back;
  };
  // The types stored as 0/0 have no engine counterpart and read back as ftUnknown. ftCursor,
  // ftADT, ftArray, ftReference and ftDataSet do have a code of their own, yet they read back as
  // ftUnknown too, so the mapping is not symmetric for them.
  const Row rows[] = {
      {ftUnknown, 0, 0, ftUnknown},
      {ftString, 1, 0, ftString},
      {ftSmallint, 5, 0, ftSmallint},
      {ftInteger, 6, 0, ftInteger},
      {ftWord, 12, 0, ftWord},
      {ftBoolean, 4, 0, ftBoolean},
      {ftFloat, 7, 0, ftFloat},
      {ftCurrency, 7, 21, ftCurrency},
      {ftBCD, 8, 0, ftBCD},
      {ftDate, 2, 0, ftDate},
      {ftTime, 10, 0, ftTime},
      {ftDateTime, 11, 0, ftDateTime},
      {ftBytes, 9, 0, ftBytes},
      {ftVarBytes, 15, 0, ftVarBytes},
      {ftAutoInc, 6, 29, ftAutoInc},
      {ftBlob, 3, 0, ftBlob},
      {ftMemo, 3, 22, ftMemo},
      {ftGraphic, 3, 26, ftGraphic},
      {ftFmtMemo, 3, 22, ftMemo},
      {ftParadoxOle, 3, 0, ftBlob},
      {ftDBaseOle, 3, 0, ftBlob},
      {ftTypedBinary, 3, 0, ftBlob},
      {ftCursor, 17, 0, ftUnknown},
      {ftFixedChar, 1, 31, ftFixedChar},
      {ftWideString, 1, 32, ftWideString},
      {ftLargeint, 18, 0, ftLargeint},
      {ftADT, 20, 0, ftUnknown},
      {ftArray, 21, 0, ftUnknown},
      {ftReference, 22, 0, ftUnknown},
      {ftDataSet, 23, 0, ftUnknown},
      {ftOraBlob, 3, 0, ftBlob},
      {ftOraClob, 3, 0, ftBlob},
      {ftVariant, 0, 0, ftUnknown},
      {ftInterface, 0, 0, ftUnknown},
      {ftIDispatch, 0, 0, ftUnknown},
      {ftGuid, 1, 50, ftGuid},
      {ftTimeStamp, 0, 0, ftUnknown},
      {ftFMTBcd, 0, 0, ftUnknown},
  };
  // Holds the table to one row for each type: when the number of types changes, the test stops
  // here until the rows are brought into line.
  ASSERT_EQ(std::size(rows), size_t(kFieldTypeCount));
  for (const Row& r : rows) {
    SCOPED_TRACE(FieldTypeName(r.type));
    EXPECT_EQ(FieldTypeToEngine(r.type), (EngineFieldType{r.engine, r.sub}));
    EXPECT_EQ(EngineToFieldType(r.engine, r.sub), r.back);
  }
  // Further engine codes as they read back.
  EXPECT_EQ(EngineToFieldType(3, 24), ftMemo);
  // None of the rows above produces these codes, so they are checked in the reading direction
  // only.
  EXPECT_EQ(EngineToFieldType(3, 33), ftMemo);
  EXPECT_EQ(EngineToFieldType(3, 30), ftBlob);
  EXPECT_EQ(EngineToFieldType(13, 0), ftInteger);
  EXPECT_EQ(EngineToFieldType(19, 0), ftLargeint);
  // A code the map does not know gives ftUnknown and raises no error.
  EXPECT_EQ(EngineToFieldType(99, 0), ftUnknown);
}

TEST(DescriptorRecords, BuilderRules) {
  Owner table;
  TKVDBFieldDefs fields(nullptr, &table);
  TKVDBFieldDef* guid = fields.Add("G", ftGuid);
  // The size set by hand has no effect on the record: the descriptor built below still says 38,
  // because the type fixes the length.
  guid->SetSize(10);
  fields.Add("AMOUNT", ftBCD, 4);
  fields.Add("Name", ftString, 30);
  // The definition accepts the long name and description. They are cut only when the descriptor is
  // built, from 70 to 60 characters and from 120 to 100.
  fields.Add(std::string(70, 'L'), ftInteger, 0, false, {}, {}, {}, std::string(120, 'd'));
  FieldDescriptor g = BuildFieldDescriptor(*guid, 1);
  EXPECT_EQ(g.size, 38);
  FieldDescriptor bcd = BuildFieldDescriptor(*fields[1], 2);
  // The size of a BCD definition means its decimal places, so 4 goes to decimals and the size of
  // the descriptor stays 0.
  EXPECT_EQ(bcd.decimals, 4);
  EXPECT_EQ(bcd.size, 0);
  FieldDescriptor longer = BuildFieldDescriptor(*fields[3], 4);
  EXPECT_EQ(longer.name.size(), 60u);
  EXPECT_EQ(longer.description.size(), 100u);

  // RecordID and RECORDHASH are not among the definitions. They resolve to reserved field numbers,
  // again without regard to case, while Name becomes 3 because field numbers count from 1.
  IndexDescriptor d =
      BuildIndexDescriptor("ix", false, icTrailingByte, "Name;G", ixUnique, "RecordID;Name;RECORDHASH", fields);
  EXPECT_EQ(d.field_count, 3);
  EXPECT_EQ(d.fields[0], kRecordIdFieldNumber);
  EXPECT_EQ(d.fields[1], 3);
  EXPECT_EQ(d.fields[2], kRecordHashFieldNumber);
  // "G" is no index field and changes nothing.
  EXPECT_EQ(d.field_descending[0] + d.field_descending[1] * 2 + d.field_descending[2] * 4, 2);
  ExpectError([&] { BuildIndexDescriptor("ix", false, icNone, {}, 0, "Nope", fields); },
              "tblTest: Field 'Nope' not found");

  std::string many;
  // One name more than a descriptor holds: the 129th is dropped without an error. Repeating the
  // same field is allowed at this level.
  for (int i = 0; i < 129; ++i) many += "RecordID;";
  EXPECT_EQ(BuildIndexDescriptor("m", false, icNone, {}, 0, many, fields).field_count, 128);

  // The default primary index reads back as the unnamed unique index on RecordID.
  const IndexDefValues primary = DescriptorToIndexDef(DefaultPrimaryIndex(), 0, fields);
  EXPECT_EQ(primary, (IndexDefValues{"", "RecordID", "", ixPrimary | ixUnique, icNone}));
  // Numbers beyond the definitions are skipped.
  IndexDescriptor stray;
  stray.field_count = 2;
  stray.fields[0] = 3;
  // Only four definitions exist, so 9 names no field, and the result is just field 3 without a
  // stray separator.
  stray.fields[1] = 9;
  EXPECT_EQ(DescriptorToIndexDef(stray, 1, fields).fields, "Name");
}

// A table with a field of every type the engine stores and an index with
// every option, created through the cursor from the built descriptors.
class DescriptorRoundTrip : public test::CursorTest {
 protected:
  DescriptorRoundTrip() : fields(nullptr, &table), indexes(nullptr, &table) {
    fields.Add("ID", ftAutoInc, 0, true);
    fields.Add("S", ftString, 40, false, "abc", "a", "zzz", "a text", fcUpperCase);
    fields.Add("FC", ftFixedChar, 5, false, {}, {}, {}, {}, fcLowerCase);
    fields.Add("WS", ftWideString, 12);
    fields.Add("GU", ftGuid);
    fields.Add("SI", ftSmallint, 0, false, "5", "-10", "10");
    fields.Add("I", ftInteger);
    fields.Add("W", ftWord);
    fields.Add("B", ftBoolean, 0, false, "True");
    fields.Add("F", ftFloat);
    fields.Add("C", ftCurrency);
    fields.Add("BC", ftBCD, 2);
    fields.Add("D", ftDate, 0, false, "CURRENT_DATE");
    fields.Add("T", ftTime);
    fields.Add("DT", ftDateTime);
    fields.Add("BY", ftBytes, 8);
    fields.Add("VB", ftVarBytes, 20);
    fields.Add("BL", ftBlob, 0, false, {}, {}, {}, {}, fcNoChange, 6);
    fields.Add("M", ftMemo, 0, false, {}, {}, {}, "notes");
    fields.Add("GR", ftGraphic);
    fields.Add("L", ftLargeint);
    // The primary index has to come first: the tests read index i of this list back from slot i,
    // and slot 0 belongs to the primary.
    indexes.Add("", "ID", ixPrimary | ixUnique);
    indexes.Add("ByText", "S;I", ixCaseInsensitive, "I", icFull);
    indexes.Add("Down", "D;SI", ixDescending | ixUnique, {}, icDuplicateByte);
    // RecordID is not defined as a field above, so this index also checks that the reserved number
    // turns back into its name.
    indexes.Add("Trail", "L;RecordID", 0, {}, icTrailingByte);
  }
  // Declared before the two collections that point to it, so it is built before them and destroyed
  // after them.
  Owner table;
  TKVDBFieldDefs fields;
  TKVDBIndexDefs indexes;
};

TEST_F(DescriptorRoundTrip, ThroughTheCursorByteForByte) {
  const TableStructure built = BuildTableStructure(fields, indexes, "S;M");
  TableStructure expected = built;
  // Only the copy is validated here, while the cursor gets the structure as built. The bytes can
  // match only if creating the table leads to the same result as validation.
  ValidateTableStructure(expected, "ROUND", false);
  {
    // This cursor goes out of scope before the table is opened again, so the descriptors compared
    // below come from a newly opened table.
    auto cursor = NewCursor("ROUND", true);
    cursor->CreateTable(built);
  }
  auto cursor = OpenCursor("ROUND");
  ASSERT_EQ(cursor->GetFieldCount(), uint32_t(fields.Count()));
  uint8_t a[768], b[768];
  for (uint32_t i = 0; i < cursor->GetFieldCount(); ++i) {
    SCOPED_TRACE(fields[int(i)]->Name());
    expected.fields[i].EncodeTo(a);
    // Cursor positions count from 1, the vector of the structure from 0.
    cursor->GetFieldDescriptorByPosition(i + 1).EncodeTo(b);
    EXPECT_EQ(0, std::memcmp(a, b, 768));
  }
  // Encodes both descriptors into the shared buffers and compares the full 768 bytes, so padding
  // and unused entries have to agree as well.
  auto same_index = [&](const IndexDescriptor& want, uint8_t slot) {
    SCOPED_TRACE(int(slot));
    want.EncodeTo(a);
    cursor->GetIndexDef(slot).EncodeTo(b);
    EXPECT_EQ(0, std::memcmp(a, b, 768));
  };
  same_index(expected.primary_index, 0);
  // Slot 0 is the primary index, so secondary index 0 is found in slot 1. The full text index has
  // a slot constant of its own.
  for (size_t i = 0; i < expected.secondary_indexes.size(); ++i)
    same_index(expected.secondary_indexes[i], uint8_t(i + 1));
  same_index(expected.text_index, kFullTextIndex);

  // And back into definitions: every field and index as it was given.
  TKVDBFieldDefs read(nullptr, &table);
  // The fields must be read back before the indexes: an index descriptor holds field numbers only,
  // and these definitions turn them into names.
  for (uint32_t i = 0; i < cursor->GetFieldCount(); ++i)
    read.AddValues(DescriptorToFieldDef(cursor->GetFieldDescriptorByPosition(i + 1)));
  for (int i = 0; i < fields.Count(); ++i) {
    SCOPED_TRACE(fields[i]->Name());
    // The leading i + 1 is the field number, which has to follow the order of the definitions.
    FieldDefValues want{i + 1,
                        fields[i]->Name(),
                        fields[i]->DataType(),
                        fields[i]->Size(),
                        fields[i]->Required(),
                        fields[i]->DefaultValue(),
                        fields[i]->MinValue(),
                        fields[i]->MaxValue(),
                        fields[i]->Description(),
                        fields[i]->CharCase(),
                        fields[i]->Compression()};
    EXPECT_EQ(DescriptorToFieldDef(cursor->GetFieldDescriptorByPosition(uint32_t(i) + 1)), want);
  }
  for (int i = 0; i < indexes.Count(); ++i) {
    SCOPED_TRACE(indexes[i]->Name());
    // A primary index reads back as unique even if it was defined without ixUnique. The fixture
    // already sets both options, so the added bit changes nothing for this table.
    const IndexDefValues want{indexes[i]->Name(), indexes[i]->Fields(), indexes[i]->DescFields(),
                              TIndexOptions(indexes[i]->Options() | (i == 0 ? ixUnique : 0)),
                              indexes[i]->Compression()};
    EXPECT_EQ(DescriptorToIndexDef(cursor->GetIndexDef(uint8_t(i)), uint32_t(i), read), want);
  }
}

TEST_F(DescriptorRoundTrip, SameBytesAsTheCursorTestsStructure) {
  // The same table written as the cursor tests write structures.
  using test::FieldShape;
  using test::IndexShape;
  TKVDBFieldDefs f(nullptr, &table);
  TKVDBIndexDefs x(nullptr, &table);
  f.Add("ID", ftAutoInc, 0, true);
  f.Add("NAME", ftString, 30, false, "none", {}, {}, {}, fcNoChange);
  f.Add("PRICE", ftCurrency);
  f.Add("AMOUNT", ftBCD, 3);
  f.Add("NOTE", ftMemo, 0, false, {}, {}, {}, {}, fcNoChange, 4);
  x.Add("", "ID", ixPrimary);
  // Only PRICE is listed as descending, which the shape below has to express as one flag for each
  // field.
  x.Add("ByName", "NAME;PRICE", ixCaseInsensitive | ixDescending, "PRICE", icFull);
  TableStructure ours = BuildTableStructure(f, x);
  const FieldShape id{"ID", dtInteger, 0, dstAutoInc, 0, true};
  FieldShape name{"NAME", dtString, 30};
  name.default_value = "none";
  const FieldShape price{"PRICE", dtFloat, 0, dstMoney};
  // The decimals are given separately here, with size 0, where the definition above passes 3 as
  // the size of the BCD field.
  const FieldShape amount{"AMOUNT", dtBcd, 0, 0, 3};
  FieldShape note{"NOTE", dtBlob, 0, dstMemo};
  note.blob_compression = 4;
  const IndexShape primary{"", {1}, true};
  // NAME and PRICE are fields 2 and 3 of the table, and {false, true} makes only the second of
  // them descending.
  const IndexShape by_name{"ByName", {2, 3}, false, true, true, {false, true}, 3};
  TableStructure theirs = test::MakeStructure({id, name, price, amount, note}, &primary, {by_name});
  // Both structures pass the same validation, so a byte that still differs comes from the way the
  // descriptors were built.
  ValidateTableStructure(ours, "T", false);
  ValidateTableStructure(theirs, "T", false);
  uint8_t a[768], b[768];
  for (size_t i = 0; i < ours.fields.size(); ++i) {
    ours.fields[i].EncodeTo(a);
    theirs.fields[i].EncodeTo(b);
    EXPECT_EQ(0, std::memcmp(a, b, 768)) << i;
  }
  ours.primary_index.EncodeTo(a);
  theirs.primary_index.EncodeTo(b);
  EXPECT_EQ(0, std::memcmp(a, b, 768));
  ours.secondary_indexes[0].EncodeTo(a);
  theirs.secondary_indexes[0].EncodeTo(b);
  EXPECT_EQ(0, std::memcmp(a, b, 768));
}

TEST_F(DescriptorRoundTrip, TableWithoutPrimaryGetsTheDefaultIndex) {
  TKVDBFieldDefs f(nullptr, &table);
  TKVDBIndexDefs x(nullptr, &table);
  f.Add("CAPTION", ftString, 30);
  x.Add("ByCaption", "CAPTION", 0);
  const TableStructure s = BuildTableStructure(f, x);
  // Without a primary definition the built descriptor is all zero bytes. The default index on
  // RecordID appears only once the table has been created.
  uint8_t zero[768] = {}, a[768];
  s.primary_index.EncodeTo(a);
  EXPECT_EQ(0, std::memcmp(a, zero, 768));
  ASSERT_EQ(s.secondary_indexes.size(), 1u);
  NewCursor("NOPRIMARY", true)->CreateTable(s);
  auto cursor = OpenCursor("NOPRIMARY");
  EXPECT_EQ(DescriptorToIndexDef(cursor->GetIndexDef(0), 0, f),
            (IndexDefValues{"", "RecordID", "", ixPrimary | ixUnique, icNone}));
  // A primary index may have a name and need not be the first in the list, so one of them is
  // accepted in this place.
  x.Add("Second", "CAPTION", ixPrimary);
  EXPECT_NO_THROW(BuildTableStructure(f, x));
  // Adding a second primary succeeds. The rule is checked when the structure is built, since only
  // then is the whole list known.
  x.Add("Third", "CAPTION", ixPrimary);
  ExpectError([&] { BuildTableStructure(f, x); }, "tblTest: Only one primary index allowed per table");
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

// One field limit for every path: the engine's kMaxFieldCount fields are
// created, one more is refused with the field-limit error.
TEST_F(DescriptorRoundTrip, FieldLimitIsOneConstant) {
  for (uint32_t count : {kMaxFieldCount, kMaxFieldCount + 1}) {
    SCOPED_TRACE(count);
    TKVDBFieldDefs f(nullptr, &table);
    TKVDBIndexDefs x(nullptr, &table);
    // The collection itself sets no limit, so the definitions for one field too many can be
    // prepared and the refusal comes later.
    for (uint32_t i = 0; i < count; ++i) f.Add("F" + std::to_string(i), ftInteger);
    const std::string name = "WIDE" + std::to_string(count);
    auto cursor = NewCursor(name, true);
    if (count <= kMaxFieldCount) {
      cursor->CreateTable(BuildTableStructure(f, x));
      EXPECT_EQ(OpenCursor(name)->GetFieldCount(), count);
    } else {
      // Building and creating are both inside the block, so either step may raise the error. It is
      // told by its code here, not by its text as in ExpectError.
      try {
        cursor->CreateTable(BuildTableStructure(f, x));
        ADD_FAILURE() << "created";
      } catch (const EKVDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), KVDB_FLDLIMIT);
      }
    }
  }
}

}  // namespace
}  // namespace kvdb

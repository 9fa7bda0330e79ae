// TKVDBTable: opening, the index, master/detail, the structure and the
// table-level operations.
#include "engine/components/kvdb_table.h"

#include <algorithm>
#include <utility>

#include "engine/components/kvdb_database.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"

namespace kvdb {

using namespace db;

namespace {
// Raised from DoOnNewRecord when MasterKeyMissing reports that the master has no usable key yet.
constexpr const char* kMasterNotPosted = "Cannot add a detail record before its master record is posted";
}  // namespace

// Wires the definition lists and the master link to this object through lambdas that capture
// `this`. The lists load themselves on demand through OnUpdate, while OnChange tells program edits
// from the component's own filling by looking at filling_defs_.
TKVDBTable::TKVDBTable() : field_defs_(this, this), index_defs_(this, this), master_link_(this) {
  field_defs_.OnUpdate = [this](TKVDBFieldDefs& defs) {
    // The guard keeps definitions already marked as current, including ones the program built for
    // CreateTable, from being overwritten by a read of the table.
    if (!defs.Updated()) InitFieldDefs();
  };
  index_defs_.OnUpdate = [this](TKVDBIndexDefs&) { UpdateIndexDefs(); };
  // A definition the program changes is one to keep with the component.
  field_defs_.OnChange = [this](TCollection&, TCollectionItem*) {
    if (!filling_defs_) store_defs_ = true;
  };
  index_defs_.OnChange = [this](TCollection&, TCollectionItem*) {
    if (!filling_defs_) store_defs_ = true;
  };
  master_link_.OnMasterChange = [this](TMasterDataLink&) { MasterChanged(); };
  master_link_.OnMasterDisable = [this](TMasterDataLink&) { MasterDisabled(); };
}

// Closes before the link is detached, so that on a normal close MasterDisabled finds an inactive
// table and returns without touching a cursor. An exception from Close is swallowed because
// letting one leave a destructor would end the program.
TKVDBTable::~TKVDBTable() {
  try {
    Close();
  } catch (...) {
  }
  master_link_.SetDataSource(nullptr);
}

// ---------------------------------------------------------------------------
// Properties

void TKVDBTable::SetTableName(std::string_view name) {
  std::string value = NormalizePathDelimiters(name);
  // Compared after normalizing, so assigning the same path with other delimiters is a no-op and is
  // allowed even while the table is open.
  if (value == table_name_) return;
  CheckInactive();
  if (IsDirectoryName(value)) {
    const size_t slash = value.find_last_of('/');
    if (slash != std::string::npos) {
      // The folder keeps its trailing slash: "data/orders", when taken as a path, gives the
      // database name "data/" and the table name "orders".
      SetDatabaseName(value.substr(0, slash + 1));
      value = value.substr(slash + 1);
    }
  }
  table_name_ = value;
  DefinitionsChanged();
}

// Marks both lists as out of date without clearing them. The next request for either one reads the
// table again, and until then the old entries stay visible.
void TKVDBTable::DefinitionsChanged() {
  field_defs_.SetUpdated(false);
  index_defs_updated_ = false;
}

void TKVDBTable::SetExclusive(bool on) {
  // Only a real change needs a closed table; assigning the current value is accepted at any time.
  // SetReadOnly follows the same rule.
  if (on != exclusive_) CheckInactive();
  exclusive_ = on;
}

void TKVDBTable::SetReadOnly(bool on) {
  if (on != read_only_) CheckInactive();
  read_only_ = on;
}

bool TKVDBTable::GetCanModify() { return TKVDBDBDataSet::GetCanModify() && !read_only_; }

void TKVDBTable::CheckTableName() const {
  if (table_name_.empty()) DatabaseError("Missing table name", this);
}

// ---------------------------------------------------------------------------
// Cursors

std::unique_ptr<TDataCursor> TKVDBTable::CreateTableCursor(bool open, bool exclusive) {
  CheckTableName();
  TKVDBDatabase* database = Database();
  // Directory() is what the cursor is built on, so a database object without one is refused just
  // like a missing database.
  if (!database || !database->Directory()) DatabaseError("Cannot perform this operation on a closed database", this);
  auto cursor = std::make_unique<TDataCursor>(database->Directory());
  cursor->SetTableName(table_name_);
  cursor->SetExclusive(exclusive);
  cursor->SetReadOnly(read_only_);
  // The cursor stays unopened for operations that act on the table as a whole, such as create,
  // restructure, delete and rename; reading or filling records needs it open.
  if (open) cursor->OpenCursor();
  return cursor;
}

// The flag is declared before the temporary cursor, so the cursor is destroyed first and the
// database is still held while it closes. When the table is open, the work runs on the live cursor
// and can therefore move it or change what it shows.
template <class F>
auto TKVDBTable::WithTableCursor(F work) {
  DBFlagScope flag(*this, dbfTable);
  if (own_cursor_) return work(*own_cursor_);
  std::unique_ptr<TDataCursor> temporary = CreateTableCursor(true, false);
  return work(*temporary);
}

// Takes no database flag itself: InitFieldDefs and UpdateIndexDefs set one before calling.
// filling_defs_ is reset to false rather than to its earlier value, so calls must not be nested;
// this is why UpdateIndexDefs refreshes the field definitions before it starts filling.
template <class F>
void TKVDBTable::FillDefinitions(F fill) {
  std::unique_ptr<TDataCursor> temporary;
  TDataCursor* cursor = own_cursor_;
  if (!cursor) {
    temporary = CreateTableCursor(true, false);
    cursor = temporary.get();
  }
  filling_defs_ = true;
  try {
    fill(*cursor);
  } catch (...) {
    filling_defs_ = false;
    throw;
  }
  filling_defs_ = false;
}

// Opens the engine cursor and chooses its starting index. The order matters: own_cursor_ is set
// before GetIndexParams runs, so that any reading of definitions goes through this cursor instead
// of opening a second one, which an exclusive open could refuse.
TDataCursor* TKVDBTable::CreateCursorHandle(bool& owned) {
  CheckTableName();
  index_defs_updated_ = false;
  std::unique_ptr<TDataCursor> cursor = CreateTableCursor(true, exclusive_);
  // A table the engine could only open for reading is read-only.
  read_only_ = cursor->IsReadOnly();
  own_cursor_ = cursor.get();
  try {
    TKVDBDataSet::SetIndexName(GetIndexParams());
  } catch (...) {
    // The unique_ptr destroys the cursor while the exception unwinds, so the raw pointer must not
    // outlive it.
    own_cursor_ = nullptr;
    throw;
  }
  // Ownership passes to the caller together with the released pointer; own_cursor_ stays behind as
  // a non-owning alias until InternalClose clears it.
  owned = true;
  return cursor.release();
}

void TKVDBTable::InternalOpen() {
  TKVDBDBDataSet::InternalOpen();
  // The detail follows its master from the first record on.
  if (CheckMasterRange()) Handle()->SetToBegin();
}

// Gives persistent data fields their table numbers by name, before the inherited binding runs.
// Default fields are skipped, as are calculated and lookup fields, which have no column in the
// table. A data field whose name the table lacks stops the open with an error.
void TKVDBTable::BindFields() {
  TDataCursor* cursor = Handle();
  if (cursor && !DefaultFields()) {
    for (int i = 0; i < FieldCount(); ++i) {
      TField* f = Fields(i);
      if (f->FieldKind() != fkData) continue;
      if (!cursor->FieldExists(f->FieldName())) DatabaseErrorFmt("Field '%s' not found", f->FieldName(), this);
      f->SetFieldNo(cursor->FindFieldDescriptor(f->FieldName()).number);
    }
  }
  TKVDBDBDataSet::BindFields();
}

// Drops the alias before the inherited close, so that nothing called during it can reach the
// cursor through own_cursor_.
void TKVDBTable::InternalClose() {
  own_cursor_ = nullptr;
  master_key_null_ = false;
  TKVDBDBDataSet::InternalClose();
}

// ---------------------------------------------------------------------------
// The index

std::string TKVDBTable::GetIndexParams() {
  if (index_text_.empty()) return {};
  UpdateIndexDefs();
  if (!index_is_fields_) return index_text_;
  return index_defs_.FindIndexForFields(index_text_)->Name();
}

// Stores the text and its kind, and on an open table also switches the live cursor. A closed table
// only remembers the choice; an unknown index then shows up when the table is opened.
void TKVDBTable::SetIndex(std::string_view text, bool is_field_names) {
  if (Active()) CheckBrowseMode();
  if (text == index_text_ && is_field_names == index_is_fields_) return;
  if (Active()) {
    // GetIndexParams reads the members, so the new values must be stored before the switch is
    // tried. If the lookup or the switch throws, both are put back and the properties still
    // describe the index in use.
    const std::string saved_text = index_text_;
    const bool saved_kind = index_is_fields_;
    index_text_ = std::string(text);
    index_is_fields_ = is_field_names;
    try {
      SwitchToIndex(GetIndexParams());
    } catch (...) {
      index_text_ = saved_text;
      index_is_fields_ = saved_kind;
      throw;
    }
    // The master's range is a key range on the current index, so a new index needs it applied
    // again, and the table then starts from the first record within it.
    if (Active() && CheckMasterRange()) {
      First();
      return;
    }
    return;
  }
  index_text_ = std::string(text);
  index_is_fields_ = is_field_names;
}

// ---------------------------------------------------------------------------
// Master/detail

void TKVDBTable::SetMasterSource(TDataSource* source) {
  // A null source is allowed and simply detaches the table from its master.
  if (source && IsLinkedTo(source)) DatabaseError("Circular data links are not allowed", this);
  master_link_.SetDataSource(source);
}

void TKVDBTable::SetMasterFields(std::string_view names) { master_link_.SetFieldNames(names); }

// True while the master is inserting, even if its key fields already hold values, because that row
// is not posted. Otherwise one unresolved or NULL link field is enough: a two-field key with one
// NULL counts as missing.
bool TKVDBTable::MasterKeyMissing() const {
  const TDataSet* master = master_link_.DataSet();
  if (master && master->State() == dsInsert) return true;
  for (const TField* f : master_link_.Fields())
    if (!f || f->IsNull()) return true;
  return false;
}

bool TKVDBTable::CheckMasterRange() {
  // An inactive link, an empty field list or a closed table leaves the cursor alone, and the false
  // result tells callers not to reposition.
  if (!master_link_.Active() || master_link_.Fields().empty() || !Handle()) return false;
  master_key_null_ = SetLinkRanges(master_link_.Fields());
  if (master_key_null_) {
    // A master row without its key (not posted yet) has no details: without
    // this the NULL key would match every orphan row.
    SetEmptyCursorRange();
    return true;
  }
  return SetCursorRange();
}

// CheckBrowseMode comes first so that a pending edit is settled while its record is still within
// the old range. The move to the first record happens only when a range was applied.
void TKVDBTable::MasterChanged() {
  if (!Active() || master_quiet_) return;
  CheckBrowseMode();
  if (CheckMasterRange()) First();
}

void TKVDBTable::MasterDisabled() {
  if (!Active() || master_quiet_) return;
  CheckBrowseMode();
  // Brings the cursor to the dataset's current record before the range goes, so that Resync can
  // rebuild the view around that record instead of jumping elsewhere.
  UpdateCursorPos();
  master_key_null_ = false;
  if (ResetCursorRange()) Resync();
}

void TKVDBTable::SaveAndClearFilter() {
  TKVDBDBDataSet::SaveAndClearFilter();
  // A second save without a restore keeps the link saved first.
  if (saved_master_.saved) return;
  saved_master_ = {true, master_link_.DataSource(), master_link_.FieldNames()};
  // Emptying the link cancels the master's range like any master that goes.
  master_link_.SetFieldNames("");
  master_link_.SetDataSource(nullptr);
}

// Undoes SaveAndClearFilter, and without a saved link only the inherited part runs. The saved link
// is copied and cleared before it is reattached, so a failure does not leave it marked as saved,
// and a later save can store a link again.
void TKVDBTable::RestoreFilter() {
  TKVDBDBDataSet::RestoreFilter();
  if (!saved_master_.saved) return;
  const SavedMasterLink saved = saved_master_;
  saved_master_ = {};
  // Source and field names are set in two steps, and each may notify this table. Quiet mode makes
  // MasterChanged and MasterDisabled ignore those calls, so no range is built from a half-restored
  // link.
  master_quiet_ = true;
  try {
    master_link_.SetDataSource(saved.source);
    master_link_.SetFieldNames(saved.fields);
  } catch (...) {
    master_quiet_ = false;
    throw;
  }
  master_quiet_ = false;
  // The master may have moved meanwhile: its current record gives the range,
  // and the table starts again from the first record within it.
  if (Active() && master_link_.Active() && !master_link_.Fields().empty()) {
    CheckMasterRange();
    First();
  }
}

// Copies the master's key into the new detail row by position in the current index, not by field
// name, so the index fields must follow the order of the master fields.
void TKVDBTable::DoOnNewRecord() {
  if (master_link_.Active() && !master_link_.Fields().empty()) {
    if (MasterKeyMissing()) DatabaseError(kMasterNotPosted, this);
    const std::vector<TField*>& masters = master_link_.Fields();
    // With two master fields and a three-field index, only the first two index fields are filled;
    // the third is left for the program.
    const int count = std::min<int>(int(masters.size()), IndexFieldCount());
    for (int i = 0; i < count; ++i) GetIndexField(i)->SetValue(masters[size_t(i)]->GetValue());
  }
  TKVDBDBDataSet::DoOnNewRecord();
}

// Picks the link index by name, then by field names, then the primary one. The detail list holds
// all fields of that index, so it can be longer than the master list, and it stays empty when no
// index is found. Callers must not assume equal lengths.
void TKVDBTable::GetDetailLinkFields(std::vector<TField*>& master_fields, std::vector<TField*>& detail_fields) {
  master_fields.clear();
  detail_fields.clear();
  TDataSet* master = master_link_.DataSet();
  if (!master || MasterFields().empty()) return;
  for (const std::string& name : SplitFieldNames(MasterFields())) master_fields.push_back(master->FieldByName(name));
  UpdateIndexDefs();
  TKVDBIndexDef* index = nullptr;
  if (!IndexName().empty()) {
    index = index_defs_.Find(IndexName());
  } else if (!IndexFieldNames().empty()) {
    index = index_defs_.GetIndexForFields(IndexFieldNames(), false);
  } else {
    for (int i = 0; i < index_defs_.Count() && !index; ++i)
      if (index_defs_[i]->Options() & ixPrimary) index = index_defs_[i];
  }
  if (!index) return;
  for (const std::string& name : SplitFieldNames(index->Fields())) detail_fields.push_back(FieldByName(name));
}

// ---------------------------------------------------------------------------
// Structure

void TKVDBTable::InitFieldDefs() {
  // Held for the whole read, because FillDefinitions may have to open a temporary cursor on the
  // database.
  DBFlagScope flag(*this, dbfFieldList);
  CheckTableName();
  FillDefinitions([&](TDataCursor& cursor) {
    TFieldDefs& framework = TKVDBDBDataSet::FieldDefs();
    // Both lists are rebuilt inside update brackets, and the error path closes them too; otherwise
    // an exception would leave the lists locked in update mode.
    framework.BeginUpdate();
    field_defs_.BeginUpdate();
    try {
      framework.Clear();
      field_defs_.Clear();
      for (const FieldDescriptor& d : cursor.FieldDescriptors()) {
        // Hidden fields and types without a framework counterpart are left out of both lists.
        // Field numbers can therefore have gaps, which is why each definition carries its own
        // number instead of relying on its position.
        if (d.IsHidden()) continue;
        const FieldDefValues v = DescriptorToFieldDef(d);
        if (v.data_type == ftUnknown) continue;
        // An autoincrement field is not marked as required in the framework's list, so a new
        // record may leave it blank; field_defs_ keeps the flag as read.
        TFieldDef* def = framework.Add(v.name, v.data_type, v.size, v.required && v.data_type != ftAutoInc);
        def->SetFieldNo(v.field_no);
        field_defs_.AddValues(v);
      }
    } catch (...) {
      field_defs_.EndUpdate();
      framework.EndUpdate();
      throw;
    }
    field_defs_.EndUpdate();
    framework.EndUpdate();
  });
  // Set only after a complete read, so a read that threw is tried again at the next request.
  field_defs_.SetUpdated(true);
}

void TKVDBTable::UpdateIndexDefs() {
  if (index_defs_updated_) return;
  DBFlagScope flag(*this, dbfIndexList);
  // Must come before the filling below: DescriptorToIndexDef takes field_defs_ as an argument, and
  // this call may itself run InitFieldDefs with its own cursor and flag.
  field_defs_.Update();
  CheckTableName();
  FillDefinitions([&](TDataCursor& cursor) {
    index_defs_.Clear();
    // Index 0 is not part of the secondary count, so the loop includes the upper bound: with two
    // secondary indexes it reads definitions 0, 1 and 2.
    const uint32_t secondary = cursor.GetSecondaryIndexCount();
    for (uint32_t i = 0; i <= secondary; ++i)
      index_defs_.AddValues(DescriptorToIndexDef(cursor.GetIndexDef(uint8_t(i)), i, field_defs_));
  });
  index_defs_updated_ = true;
}

// Fills field_defs_ only when it is empty, so definitions the program supplied win. filling_defs_
// is held meanwhile, because entries derived here are not program edits that should turn on
// store_defs_.
void TKVDBTable::PrepareFieldDefs() {
  if (field_defs_.Count() > 0) return;
  filling_defs_ = true;
  try {
    // The persistent fields the program added, else the framework's list.
    for (int i = 0; i < FieldCount(); ++i) {
      const TField* f = Fields(i);
      if (f->FieldKind() != fkData) continue;
      FieldDefValues v;
      v.field_no = f->FieldNo();
      v.name = f->FieldName();
      v.data_type = f->DataType();
      v.size = f->Size();
      v.required = f->Required();
      field_defs_.AddValues(v);
    }
    if (field_defs_.Count() == 0) {
      TFieldDefs& framework = TKVDBDBDataSet::FieldDefs();
      for (int i = 0; i < framework.Count(); ++i) field_defs_.AddFieldDef()->Assign(*framework[i]);
    }
  } catch (...) {
    filling_defs_ = false;
    throw;
  }
  filling_defs_ = false;
}

TableStructure TKVDBTable::PrepareStructure(const CreateOptions& o, bool alter, int32_t table_highest) {
  PrepareFieldDefs();
  // Field numbers: a new table numbers its fields by position; a restructure
  // keeps each definition's number (the field its values come from) and
  // gives new definitions the numbers above the highest one - above the
  // table's too, so that a new field never takes the values of a field
  // whose definition was deleted.
  if (alter) {
    // If the table's highest number is 4 and the definitions carry 1, 3 and 0, the search ends at
    // 4 and the new field gets 5. Number 4 stays unused, since its definition was deleted.
    int32_t highest = table_highest;
    for (int i = 0; i < field_defs_.Count(); ++i) highest = std::max(highest, field_defs_[i]->FieldNo());
    for (int i = 0; i < field_defs_.Count(); ++i)
      if (field_defs_[i]->FieldNo() <= 0) field_defs_[i]->SetFieldNo(++highest);
  } else {
    for (int i = 0; i < field_defs_.Count(); ++i) field_defs_[i]->SetFieldNo(i + 1);
  }
  // The primary definition goes first.
  int primary = -1;
  for (int i = 0; i < index_defs_.Count(); ++i) {
    if (!(index_defs_[i]->Options() & ixPrimary)) continue;
    // The whole list is scanned before anything is moved, so a second primary definition raises
    // the error while the index list is still untouched.
    if (primary >= 0) DatabaseError("Only one primary index allowed per table", this);
    primary = i;
  }
  // Nothing to do when the primary is already first or when there is none. Otherwise the
  // definitions are copied out as plain values, because Clear destroys the items, and are added
  // back with the others in their old order.
  if (primary > 0) {
    std::vector<IndexDefValues> values;
    auto value_of = [](const TKVDBIndexDef& d) {
      return IndexDefValues{d.Name(), d.Fields(), d.DescFields(), d.Options(), d.Compression()};
    };
    values.push_back(value_of(*index_defs_[primary]));
    for (int i = 0; i < index_defs_.Count(); ++i)
      if (i != primary) values.push_back(value_of(*index_defs_[i]));
    index_defs_.BeginUpdate();
    try {
      index_defs_.Clear();
      for (const IndexDefValues& v : values) index_defs_.AddValues(v);
    } catch (...) {
      index_defs_.EndUpdate();
      throw;
    }
    index_defs_.EndUpdate();
  }
  TableStructure s = BuildTableStructure(field_defs_, index_defs_, o.text_index_fields);
  s.locale_id = o.locale_id;
  s.user_major = o.user_major;
  s.user_minor = o.user_minor;
  s.encrypted = o.encrypted;
  // Longer texts are cut, not refused: a 300-byte password keeps its first 255 bytes. The same
  // holds for the description.
  s.password = o.password.substr(0, 255);
  s.description = o.description.substr(0, 255);
  s.index_page_size = o.index_page_size;
  s.blob_block_size = o.blob_block_size;
  s.last_autoinc = o.last_autoinc;
  // A null pointer keeps the list BuildTableStructure supplied, while a pointer to an empty list
  // replaces it with no words at all.
  if (o.stop_words) s.stop_words = *o.stop_words;
  s.space_chars = TextToCharSet(o.space_chars);
  s.include_chars = TextToCharSet(o.include_chars);
  return s;
}

// ---------------------------------------------------------------------------
// Table operations

bool TKVDBTable::Exists() {
  // An open table answers at once. A closed one needs an open database, and a missing database
  // gives false instead of an error.
  if (Active()) return true;
  if (table_name_.empty()) return false;
  DBFlagScope flag(*this, dbfTable);
  TKVDBDatabase* database = Database();
  if (!database || !database->Directory()) return false;
  return database->Directory()->TableExists(table_name_);
}

void TKVDBTable::CreateTable(const CreateOptions& options) {
  CheckInactive();
  TableStructure s = PrepareStructure(options, false);
  DBFlagScope flag(*this, dbfTable);
  std::unique_ptr<TDataCursor> cursor = CreateTableCursor(false, true);
  // CreateTableCursor passes on the ReadOnly property, which would otherwise apply to a cursor
  // that has to write. AlterTable overrides it for the same reason.
  cursor->SetReadOnly(false);
  cursor->CreateTable(s, false);
  DefinitionsChanged();
  // DefinitionsChanged has just marked both lists stale. The field definitions are what the table
  // was built from, so they count as current; the index definitions are read back from the table
  // at the next request.
  field_defs_.SetUpdated(true);
}

void TKVDBTable::AlterTable(const CreateOptions& options, bool suppress_backups) {
  CheckInactive();
  DBFlagScope flag(*this, dbfTable);
  int32_t table_highest = 0;
  {
    // The block ends the reader's life before the restructure, which needs exclusive use of the
    // table and would collide with this open cursor.
    std::unique_ptr<TDataCursor> reader = CreateTableCursor(true, false);
    for (const FieldDescriptor& d : reader->FieldDescriptors())
      table_highest = std::max<int32_t>(table_highest, d.number);
  }
  TableStructure s = PrepareStructure(options, true, table_highest);
  std::unique_ptr<TDataCursor> cursor = CreateTableCursor(false, true);
  cursor->SetReadOnly(false);
  cursor->SetProgressCallback(AlterProgressCallback());
  cursor->SetDataLostCallback(DataLostCallbackRelay());
  cursor->AlterTable(
      s,
      {.no_backup = suppress_backups, .progress_wanted = bool(OnAlterProgress), .data_loss_wanted = bool(OnDataLost)});
  // The engine numbers the restructured fields by position again; the
  // definitions follow, so that the next restructure maps values right.
  const bool filling = std::exchange(filling_defs_, true);
  for (int i = 0; i < field_defs_.Count(); ++i) field_defs_[i]->SetFieldNo(i + 1);
  filling_defs_ = filling;
  field_defs_.SetUpdated(true);
  index_defs_updated_ = false;
}

void TKVDBTable::DeleteTable() {
  CheckInactive();
  DBFlagScope flag(*this, dbfTable);
  CreateTableCursor(false, true)->DeleteTable();
  DefinitionsChanged();
}

// An open table is emptied through its own cursor, since a second, exclusive one would conflict
// with it, and First then refreshes the view. A closed table gets a temporary exclusive cursor.
void TKVDBTable::EmptyTable() {
  if (Active()) {
    CheckBrowseMode();
    own_cursor_->EmptyTable();
    First();
    return;
  }
  DBFlagScope flag(*this, dbfTable);
  CreateTableCursor(true, true)->EmptyTable();
}

void TKVDBTable::RenameTable(std::string_view new_name) {
  CheckInactive();
  {
    // The cursor is created under the old name, so table_name_ may change only after the rename
    // succeeds. If it throws, the property still names the existing table.
    DBFlagScope flag(*this, dbfTable);
    CreateTableCursor(false, true)->RenameTable(new_name);
  }
  table_name_ = NormalizePathDelimiters(new_name);
  DefinitionsChanged();
}

uint32_t TKVDBTable::ImportTable(std::string_view file_name, char delimiter, bool read_headers,
                                 const std::vector<std::string>& field_names, std::string_view date_format,
                                 std::string_view time_format, char decimal_separator) {
  // The lambda captures by reference, which is fine because WithTableCursor runs it before
  // returning. The count from DoImportTable is passed straight through.
  return WithTableCursor([&](TDataCursor& cursor) {
    return DoImportTable(cursor, file_name, delimiter, read_headers, field_names, date_format, time_format,
                         decimal_separator);
  });
}

uint32_t TKVDBTable::ExportTable(std::string_view file_name, char delimiter, bool write_headers,
                                 const std::vector<std::string>& field_names, std::string_view date_format,
                                 std::string_view time_format, char decimal_separator) {
  return WithTableCursor([&](TDataCursor& cursor) {
    return DoExportTable(cursor, file_name, delimiter, write_headers, field_names, date_format, time_format,
                         decimal_separator);
  });
}

void TKVDBTable::LoadFromStream(TStream& stream) {
  // On a closed table the data goes through a temporary cursor that is opened without exclusive
  // use but still follows the ReadOnly property.
  WithTableCursor([&](TDataCursor& cursor) { DoLoadFromStream(cursor, stream); });
}

void TKVDBTable::SaveToStream(TStream& stream) {
  WithTableCursor([&](TDataCursor& cursor) { DoSaveToStream(cursor, stream); });
}

}  // namespace kvdb

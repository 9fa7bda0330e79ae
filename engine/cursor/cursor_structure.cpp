// Whole-table operations of a table cursor: the structure rules, create,
// delete, rename, empty, copy into another database, optimize (rewrite in the
// order of an index), field lists with computed fields, and the load-error
// callback's helpers.
//
// Copy and optimize write a second table through a second cursor. Optimize
// then swaps the new table in through the folder's ReplaceTableFiles, so a
// crash at any moment leaves one whole table behind, never a half-replaced
// one.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/locales.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_structure.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

// The right a session must hold on the destination of a copy.
constexpr uint8_t kCopyDestinationRight = 4;

// The characters of `text` without leading and trailing `c`.
std::string StripChar(std::string_view text, char c, bool leading) {
  size_t b = 0, e = text.size();
  if (leading)
    while (b < e && text[b] == c) ++b;
  while (e > b && text[e - 1] == c) --e;
  return std::string(text.substr(b, e - b));
}

// The folder a copy writes to, and whether this operation opened it.
struct Destination {
  TDataDirectory* folder = nullptr;
  TDataSession* session = nullptr;
  bool opened = false;
  ~Destination() {
    if (opened && session && folder) {
      try {
        session->CloseDirectory(folder);
      } catch (...) {
      }
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Preconditions

void TDataCursor::CommitBeforeMaintenance() {
  // A live result shares its statement's transaction; the statement decides.
  if (live_result_ && !sql_source_) return;
  if (directory_) directory_->CommitPending();
}

void TDataCursor::CheckExclusive() const {
  if (!exclusive_) RaiseError(KVDB_NEEDEXCLACCESS, NameArgs());
}

void TDataCursor::CheckWritable() const {
  if (read_only_) RaiseError(KVDB_OSEACCES, NameArgs());
}

void TDataCursor::CheckNotOpen() const {
  if (open_) RaiseError(KVDB_TABLEOPEN, NameArgs());
}

// ---------------------------------------------------------------------------
// Structure rules

void TDataCursor::ValidateTableStructure(TableStructure& structure, bool allow_computed) const {
  kvdb::ValidateTableStructure(structure, GetDisplayTableName(), allow_computed);
}

void TDataCursor::ValidateFieldDefs(std::vector<FieldDescriptor>& definitions, bool allow_computed,
                                    bool assign_offsets) const {
  kvdb::ValidateFieldDefs(definitions, GetDisplayTableName(), allow_computed, assign_offsets);
}

void TDataCursor::ValidateIndexDefs(TableStructure& structure) const {
  kvdb::ValidateIndexDefs(structure, GetDisplayTableName());
}

uint32_t TDataCursor::CalcIndexPageSize(const std::vector<FieldDescriptor>& fields, const IndexDescriptor& primary,
                                        const std::vector<IndexDescriptor>& secondary) {
  return kvdb::CalcIndexPageSize(fields, primary, secondary);
}

// ---------------------------------------------------------------------------
// Create, delete, rename

void TDataCursor::CreateTable(const TableStructure& structure, bool replace_existing) {
  CommitBeforeMaintenance();
  CheckExclusive();
  CheckWritable();
  CheckNotOpen();
  TableStructure s = structure;
  s.index_page_size = RoundUpToMultiple(std::min<uint32_t>(s.index_page_size, UINT32_MAX - 8), 8);
  s.blob_block_size = RoundUpToMultiple(std::min<uint32_t>(s.blob_block_size, UINT32_MAX - 8), 8);
  // Field numbers are kept as given: restructuring creates its new table
  // with the old numbers and renumbers the fields once the values moved.
  ValidateTableStructure(s, false);
  if (auto* r = Remote()) return r->CreateTable(*this, s, replace_existing);
  if (directory_->TableExists(table_name_, false, temporary_files_) && !replace_existing)
    RaiseError(KVDB_TABLEEXISTS, NameArgs());

  table_ = directory_->CreateTable(table_name_, s.ToDefinition(), temporary_files_, replace_existing);
  open_ = true;
  locale_id_ = s.locale_id;
  try {
    TLocaleStringList stop_words(s.locale_id);
    CharSet space_chars{}, include_chars{};
    GetEngine()->GetDefaultTextIndexSettings(stop_words, space_chars, include_chars);
    if (s.stop_words) {
      TLocaleStringList given(s.locale_id);
      given.SetSorted(true);
      given.SetDuplicates(TLocaleStringList::Duplicates::kIgnore);
      for (const std::string& w : *s.stop_words) given.Add(w);
      stop_words = std::move(given);
    }
    if (!s.space_chars.Empty()) space_chars = s.space_chars;
    if (!s.include_chars.Empty()) include_chars = s.include_chars;
    SetTextIndexParams(stop_words, space_chars, include_chars);
  } catch (...) {
    try {
      CloseCursor(false);
    } catch (...) {
    }
    throw;
  }
  CloseCursor(false);
}

void TDataCursor::DeleteTable() {
  CommitBeforeMaintenance();
  CheckNotOpen();
  uint8_t header[kDataHeaderSize];
  GetDataHeader(header);
  if (auto* r = Remote()) return r->DeleteTable(*this);
  directory_->DeleteTable(table_name_);
}

void TDataCursor::RenameTable(std::string_view new_name) {
  CommitBeforeMaintenance();
  CheckNotOpen();
  uint8_t header[kDataHeaderSize];
  GetDataHeader(header);
  if (auto* r = Remote()) return r->RenameTable(*this, new_name);
  directory_->RenameTable(table_name_, nullptr, false, new_name);
}

// ---------------------------------------------------------------------------
// Empty

void TDataCursor::EmptyTable() {
  CommitBeforeMaintenance();
  CheckExclusive();
  CheckWritable();
  if (auto* r = Remote()) return r->EmptyTable(*this);
  if (!open_ || table_ == nullptr) RaiseError(KVDB_NEEDEXCLACCESS, NameArgs());
  // The full-text parameters live in index pages that the truncation drops:
  // the cursor keeps its copy and writes it back when it closes. A canned
  // result is emptied at every execution, so the list is kept as it is
  // rather than sorted in again word by word.
  LoadTextIndexParams();
  FreeAllBlobs(true, true);
  table_->Empty();
  for (auto& run : collected_keys_)
    if (run) run->Clear();
  // Emptying keeps every index definition: the key setups stay valid.
  ForgetIndexPages();
  text_.params_loaded = true;
  text_.params_changed = true;
  text_.DropDerived();
  ClearRange();
  const uint8_t current = index_no_;
  index_no_ = 128;
  SelectIndex(current == 128 ? kPrimaryIndex : current);
  RefreshRangeAndFilters();
  SetToBegin();
}

void TDataCursor::EmptyIndexFile() {
  if (table_ == nullptr) return;
  table_->EmptyIndexFile();
  InvalidateIndexSetups();
}

// ---------------------------------------------------------------------------
// Copy and optimize

std::unique_ptr<TDataCursor> TDataCursor::CreateCopyTarget(TDataDirectory* folder, std::string_view name,
                                                           TableStructure& s) {
  CopyTableSettings(s);
  auto target = std::make_unique<TDataCursor>(folder);
  target->SetTableName(name);
  target->SetDisplayTableName(GetDisplayTableName());
  target->SetExclusive(true);
  target->CreateTable(s, true);
  target->SetKeepRecordIDs(true);
  target->SetNoTriggers(true);
  target->OpenCursor();
  target->SetIndexNumber(kPhysicalOrder);
  return target;
}

void TDataCursor::CloseCopyTarget(TDataCursor& target) {
  target.table_->SetLastAutoInc(table_->GetLastAutoInc());
  target.table_->SetLastRecordID(table_->GetLastRecordID());
  target.CloseCursor(false);
}

int32_t TDataCursor::CopyRecordsTo(TDataCursor& target, const std::vector<int32_t>& field_map, bool progress_wanted) {
  std::vector<uint8_t> source(record_size_, 0);
  std::vector<uint8_t>& record = target.work_;
  record.assign(target.record_size_, 0);
  // One value buffer for the largest field and one BLOB buffer reused for
  // every record: nothing is allocated per record.
  size_t largest = 8;
  for (const FieldDescriptor& f : fields_) largest = std::max<size_t>(largest, size_t(f.physical_size) + 8);
  std::vector<uint8_t> value(largest, 0);
  std::vector<uint8_t> blob;
  const int64_t total = std::max<int64_t>(GetRecordCount(), 0);
  ProgressMeter meter{this};
  int32_t counter = 1;
  SetToBegin();
  while (GetNextRecord(source.data()) == kStatusOk) {
    if (has_computed_) CalculateFields(source.data());
    target.InitRecord(record.data());
    for (size_t i = 0; i < field_map.size(); ++i) {
      const int32_t from = field_map[i];
      const int32_t to = int32_t(i + 1);
      const FieldDescriptor& f = GetFieldDescriptor(from);
      bool is_null = false;
      GetFieldValue(from, source.data(), is_null, value.data());
      if (is_null) {
        target.SetFieldValue(to, record.data(), false, false, nullptr);
        continue;
      }
      if (f.data_type == dtBlob && !f.computed) {
        OpenBlob(from, source.data(), {});
        const uint32_t size = GetBlobSize(from, source.data(), false);
        if (blob.size() < size) blob.resize(size);
        const uint32_t got = size ? GetBlob(from, source.data(), false, size, blob.data(), 0) : 0;
        // Temporary: the append writes the copy and frees its buffer, so a
        // table of any number of BLOBs fits the cursor's open-BLOB limit.
        target.OpenBlob(to, record.data(), {.temporary = true, .mode = kBlobWrite});
        if (got) target.PutBlob(to, record.data(), false, got, blob.data(), 0);
        continue;
      }
      target.SetFieldValue(to, record.data(), false, false, value.data());
    }
    SetRecordID(record.data(), GetRecordID(source.data()));
    // The hash is taken from the bytes the copy stores: a value stored again
    // by its field's rules (a text cased as the field says) may differ from
    // the source's bytes, and a stored hash must always match its record.
    target.AppendRecord(record.data(), {.reposition = false, .keep_autoinc = true, .skip_unique_check = true});
    target.FreeAllBlobs(true, true);
    FreeRecordBlobs(source.data());
    if (counter < INT32_MAX) ++counter;
    if (progress_wanted || progress_cb_) meter.Step(uint64_t(counter - 1), uint64_t(total));
  }
  if (progress_wanted || progress_cb_) meter.Finish();
  return counter;
}

namespace {

// The stop words of a cursor as a plain list, for a new table's structure.
std::vector<std::string> StopWordList(const TLocaleStringList& list) {
  std::vector<std::string> words;
  words.reserve(list.Count());
  for (size_t i = 0; i < list.Count(); ++i) words.push_back(list[i]);
  return words;
}

// `index` with its field numbers renumbered through `map` (old number ->
// new number, 0 when the field is not copied); false when a field is missing.
bool RenumberIndex(IndexDescriptor& index, const std::vector<int16_t>& map) {
  for (uint32_t i = 0; i < kMaxIndexFields && index.fields[i] != 0; ++i) {
    const int16_t n = index.fields[i];
    if (n == kRecordIdFieldNumber || n == kRecordHashFieldNumber) continue;
    if (n < 0 || size_t(n) >= map.size() || map[size_t(n)] == 0) return false;
    index.fields[i] = map[size_t(n)];
  }
  return true;
}

}  // namespace

// The open table's settings (locale, versions, encryption, description, page
// and block sizes, counter, full-text parameters) for a copy of it.
void TDataCursor::CopyTableSettings(TableStructure& s) {
  s.locale_id = table_->GetLocaleID();
  s.user_major = table_->GetUserMajorVersion();
  s.user_minor = table_->GetUserMinorVersion();
  s.encrypted = table_->IsEncrypted();
  s.password = GetPassword();
  s.description = table_->GetDescription();
  s.index_page_size = table_->GetIndexPageSize();
  s.blob_block_size = table_->GetBlobBlockSize() ? table_->GetBlobBlockSize() : 512;
  s.last_autoinc = table_->GetLastAutoInc();
  TLocaleStringList stop_words(locale_id_);
  GetTextIndexParams(stop_words, s.space_chars, s.include_chars);
  s.stop_words = StopWordList(stop_words);
}

void TDataCursor::CopyTable(std::string_view database, std::string_view new_name, bool progress_wanted,
                            bool copy_indexes) {
  CommitBeforeMaintenance();
  if (auto* r = Remote()) return r->CopyTable(*this, database, new_name, progress_wanted, copy_indexes);
  if (!open_ || table_ == nullptr) RaiseError(KVDB_NEEDEXCLACCESS, NameArgs());

  // 1. The destination folder.
  Destination dest;
  TDataSession* session = GetSession();
  dest.session = session;
  std::string name = StripChar(NormalizePathDelimiters(database), '/', false);
  if (session && session->IsServerSession()) {
    std::string db = name.empty() ? directory_->DatabaseName() : name;
    db = StripChar(db, '/', true);
    const std::string path = session->ResolveDatabasePath(db);
    dest.folder = session->OpenDirectory(db, path);
    dest.opened = true;
    session->GetDatabaseRights(db);
    session->CheckDatabaseRight(db, kCopyDestinationRight);
  } else if (name.empty()) {
    dest.folder = directory_;
  } else if (IsMemoryDatabaseName(name)) {
    dest.folder = session->OpenDirectory("Memory", "");
    dest.opened = true;
  } else {
    dest.folder = session->OpenDirectory(name, name);
    dest.opened = true;
  }

  // 2. The fields: every visible one, stored (computed values are copied).
  TableStructure s;
  std::vector<int32_t> field_map;
  std::vector<int16_t> number_map(1, 0);
  for (uint32_t position = 1; position <= fields_.size(); ++position) {
    const FieldDescriptor& f = fields_[position - 1];
    const int16_t new_number = f.hidden ? 0 : int16_t(s.fields.size() + 1);
    if (f.number > 0) {
      if (number_map.size() <= size_t(f.number)) number_map.resize(size_t(f.number) + 1, 0);
      number_map[size_t(f.number)] = new_number;
    }
    if (f.hidden) continue;
    FieldDescriptor c = f;
    c.computed = 0;
    c.expression = nullptr;
    c.number = new_number;
    s.fields.push_back(c);
    field_map.push_back(int32_t(position));
  }

  // 3. The indexes whose fields all came along.
  if (copy_indexes) {
    IndexDescriptor primary = table_->GetIndexDescriptor(kPrimaryIndex);
    if (!table_->IsDefaultPrimaryIndex() && RenumberIndex(primary, number_map)) s.primary_index = primary;
    for (uint32_t i = 1; i <= table_->GetIndexCount(); ++i) {
      IndexDescriptor d = table_->GetIndexDescriptor(i);
      if (RenumberIndex(d, number_map)) s.secondary_indexes.push_back(d);
    }
    IndexDescriptor text = table_->GetIndexDescriptor(kFullTextIndex);
    if (RenumberIndex(text, number_map)) s.text_index = text;
  }

  // 4. The table settings and the new table.
  std::unique_ptr<TDataCursor> target = CreateCopyTarget(dest.folder, new_name, s);

  // 5-6. The records, with progress, under the table read lock so that the
  // copy is one state of the table.
  BeginRead();
  try {
    CopyRecordsTo(*target, field_map, progress_wanted);
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();

  // 7. The counters follow.
  CloseCopyTarget(*target);
}

int32_t TDataCursor::OptimizeTable(std::string_view index_name, bool no_backup, bool progress_wanted) {
  CommitBeforeMaintenance();
  CheckNotOpen();
  CheckExclusive();
  CheckWritable();
  if (auto* r = Remote()) return r->OptimizeTable(*this, index_name, no_backup, progress_wanted);

  // 1. This cursor on the table, in the chosen order.
  OpenCursor();
  TDataDirectory* folder = directory_;
  std::string temp_name;
  std::unique_ptr<TDataCursor> target;
  int32_t counter = 1;
  try {
    SetIndexName(index_name);

    // 2-3. A table under a temporary name in the table's own folder (the
    // in-memory database for a table in memory) with this table's structure.
    TableStructure s;
    s.fields = table_->DataFile()->Descriptors();
    std::vector<int32_t> field_map;
    for (size_t i = 0; i < s.fields.size(); ++i) field_map.push_back(int32_t(i + 1));
    s.primary_index = table_->IsDefaultPrimaryIndex() ? IndexDescriptor() : table_->GetIndexDescriptor(kPrimaryIndex);
    for (uint32_t i = 1; i <= table_->GetIndexCount(); ++i)
      s.secondary_indexes.push_back(table_->GetIndexDescriptor(i));
    s.text_index = table_->GetIndexDescriptor(kFullTextIndex);
    temp_name = folder->GetUniqueTableName();
    target = CreateCopyTarget(folder, temp_name, s);

    // 4. Every record in the order of the chosen index.
    counter = CopyRecordsTo(*target, field_map, progress_wanted);

    // 5. The counters follow; both tables close.
    CloseCopyTarget(*target);
    target.reset();
    CloseCursor(false);

    // 6. The new table takes this one's place.
    folder->ReplaceTableFiles(folder, temp_name, table_name_, !no_backup);
  } catch (...) {
    target.reset();
    try {
      CloseCursor(true);
    } catch (...) {
    }
    // The half-written copy is of no use to anyone.
    if (!temp_name.empty()) {
      try {
        folder->DeleteTable(temp_name);
      } catch (...) {
      }
    }
    throw;
  }
  return counter;
}

// ---------------------------------------------------------------------------
// Backup names and moves

void TDataCursor::RenameToBackup() {
  if (IsRemote())
    RaiseError(KVDB_REMOTEINVREQUEST,
               {.table = table_name_, .message = "Table files cannot be renamed through a remote session"});
  directory_->RenameTable(table_name_, nullptr, true, table_name_);
}

void TDataCursor::MoveTableTo(TDataDirectory* folder, std::string_view name) {
  if (folder == nullptr) folder = directory_;
  folder->ReplaceTableFiles(directory_, table_name_, name, false);
}

// ---------------------------------------------------------------------------
// Field lists with computed fields

void TDataCursor::SetFieldDescriptors(const std::vector<FieldDescriptor>& definitions, bool allow_computed) {
  std::vector<FieldDescriptor> fields = definitions;
  ValidateFieldDefs(fields, allow_computed, false);
  fields_ = std::move(fields);
  PrepareFieldDescriptors();
}

void TDataCursor::PrepareFieldDescriptors() {
  // Computed fields are laid out behind the stored record, in their order.
  uint32_t size = table_ ? table_->GetRecordSize() : 0;
  if (size == 0) {
    std::vector<FieldDescriptor> stored;
    for (const FieldDescriptor& f : fields_)
      if (!f.computed) stored.push_back(f);
    size = stored.empty() ? kRecordHeaderSize : ComputeRecordSize(stored);
  }
  has_computed_ = false;
  has_autoinc_ = has_constraints_ = has_defaults_ = false;
  for (FieldDescriptor& f : fields_) {
    if (f.computed) {
      f.offset = uint16_t(std::min<uint32_t>(size, UINT16_MAX));
      size += uint32_t(f.physical_size) + 1;
      has_computed_ = true;
    }
    if (f.data_type == dtInteger && f.sub_type == dstAutoInc) has_autoinc_ = true;
    if (f.required || !f.min_value.empty() || !f.max_value.empty()) has_constraints_ = true;
    if (!f.default_value.empty()) has_defaults_ = true;
  }
  record_size_ = size;
  // The record buffers of an open cursor must hold the computed values too.
  for (std::vector<uint8_t>* b : {&current_, &old_image_, &work_, &hash_scratch_})
    if (!b->empty() && b->size() < record_size_) b->resize(record_size_, 0);
}

}  // namespace kvdb

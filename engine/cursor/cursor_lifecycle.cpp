// The cursor's life: creation and release, opening and closing its table,
// change detection against other sessions and processes, the callbacks of
// long operations, table information, record buffers and field access, and
// the computed fields evaluated into a record buffer.
//
// A local cursor reads without a lock unless the session asks for strict
// change detection; what it sees of other writers comes through the change
// counters and through the buffer cache, which calls RefreshTable on a miss.
#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/locales.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/record_values.h"
#include "engine/cursor/table_repair.h"
#include "engine/cursor/table_upgrade.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/value.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/lock_file.h"
#include "engine/storage/open_table.h"

namespace kvdb {

// The cursor as the expression evaluator's column source: computed fields
// read the other fields of the record being calculated.
class CursorColumnSource : public ExpressionColumnSource {
 public:
  explicit CursorColumnSource(TDataCursor* cursor) : cursor_(cursor) {}
  bool ResolveColumn(TExpToken& column) override {
    const FieldDescriptor* f = cursor_->FindTableFieldDescriptor(column.Name);
    if (!f) return false;
    column.FieldNo = f->number;
    column.DataType = f->data_type;
    column.SubType = f->sub_type;
    column.SetValueSize(f->data_type == dtBlob ? 1 : DescriptorValueBytes(*f));
    column.Scale = f->decimals;
    return true;
  }
  void ReadColumn(TExpToken& column, const uint8_t* record) override { cursor_->ReadColumnValue(column, record); }
  std::string ColumnTableName(const TExpToken&) override { return cursor_->GetDisplayTableName(); }

  static uint32_t DescriptorValueBytes(const FieldDescriptor& f) {
    return f.data_type == dtString ? uint32_t(f.physical_size) + 1u : f.physical_size;
  }

 private:
  TDataCursor* cursor_;
};

namespace {

// Value bytes a field occupies after its not-null byte (4 for a BLOB reference
// as callers see it; the record holds the serial after it).
uint32_t FieldValueBytes(const FieldDescriptor& f) { return f.data_type == dtBlob ? 4u : f.physical_size; }

bool IsSystemField(const FieldDescriptor& f) {
  return f.number == kRecordIdFieldNumber || f.number == kRecordHashFieldNumber;
}

// Tables without a header yet (a closed cursor) are read from a short-lived
// uncounted open of the table.
struct HeaderOpen {
  TDataDirectory* folder;
  TDataTable* table = nullptr;
  HeaderOpen(TDataDirectory* d, const std::string& name, const std::string& display) : folder(d) {
    OpenTableOptions o;
    o.uncounted = true;
    table = folder->OpenTable(name, display, o);
  }
  ~HeaderOpen() {
    if (table) {
      try {
        folder->CloseTable(table, false, true);
      } catch (...) {
      }
    }
  }
};

// The text of the session password that unlocks an encrypted table (the one
// its key was set up from), empty for a table that is not encrypted. Copies
// and rewrites of the table are encrypted with it again.
std::string TablePasswordText(TDataTable* table) {
  if (!table->IsEncrypted()) return {};
  const TDataPassword* p = table->GetPassword();
  return p ? p->Text() : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and release

TDataCursor::TDataCursor(TDataDirectory* directory, bool result_cursor)
    : directory_(directory), result_cursor_(result_cursor) {
  if (directory_) directory_->AddCursor(this);
  if (directory_ != nullptr && directory_->IsRemote()) remote_ = directory_->Session()->Remote()->NewCursorLink();
  column_source_ = std::make_unique<CursorColumnSource>(this);
}

TDataCursor::~TDataCursor() {
  try {
    CloseCursor(true);
  } catch (...) {
    // A destructor cannot report; the table was released on every path.
  }
  if (remote_ && !live_result_) {
    try {
      remote_->FreeCursor(*this);
    } catch (...) {
    }
  }
  if (directory_) directory_->RemoveCursor(this);
}

namespace {

// A table name as the cursor keeps it: no folder, no data file extension,
// at most 60 characters.
std::string BareTableName(std::string_view name) {
  std::string n(name);
  const size_t slash = n.find_last_of("/\\");
  if (slash != std::string::npos) n.erase(0, slash + 1);
  const std::string& ext = GetEngine()->Settings().TableDataExtension;
  if (!ext.empty() && n.size() >= ext.size() &&
      SameTextIgnoringCase(std::string_view(n).substr(n.size() - ext.size()), ext))
    n.erase(n.size() - ext.size());
  if (n.size() > 60) n.resize(60);
  return n;
}

}  // namespace

void TDataCursor::SetTableName(std::string_view name) {
  if (open_) RaiseError(KVDB_TABLEOPEN, NameArgs());
  table_name_ = BareTableName(name);
}

void TDataCursor::SetDisplayTableName(std::string_view name) { display_name_ = BareTableName(name); }

const std::string& TDataCursor::GetDisplayTableName() const {
  return display_name_.empty() ? table_name_ : display_name_;
}

ErrorArgs TDataCursor::NameArgs() const {
  ErrorArgs a;
  a.table = GetDisplayTableName();
  a.database = GetDatabaseName();
  return a;
}

TDataSession* TDataCursor::GetSession() const { return directory_ ? directory_->Session() : nullptr; }

std::string TDataCursor::GetDatabaseName() const { return directory_ ? directory_->GetDisplayName() : std::string(); }

uint64_t TDataCursor::GetServerVersion() const { return directory_ ? directory_->GetServerVersion() : 0; }

uint32_t TDataCursor::GetProgressStep() const { return directory_ ? directory_->GetProgressStep() : 5; }

// ---------------------------------------------------------------------------
// Open and close

void TDataCursor::TakeReadOnlyFlags() {
  if (table_->CannotChange()) read_only_ = true;
  cannot_change_ = table_->OpenedReadOnly();
  if (cannot_change_) read_only_ = true;
}

void TDataCursor::CopyFieldDescriptors() {
  fields_.clear();
  has_constraints_ = has_defaults_ = has_computed_ = has_autoinc_ = false;
  const uint32_t count = table_->GetFieldCount();
  fields_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const FieldDescriptor* f = table_->GetFieldDescriptor(int(i));
    if (!f) break;
    fields_.push_back(*f);
    const FieldDescriptor& c = fields_.back();
    if (c.data_type == dtInteger && c.sub_type == dstAutoInc) has_autoinc_ = true;
    if (c.required || !c.min_value.empty() || !c.max_value.empty()) has_constraints_ = true;
    if (!c.default_value.empty()) has_defaults_ = true;
    if (c.computed && c.expression) has_computed_ = true;
  }
  if (const FieldDescriptor* f = table_->GetFieldDescriptor(-1)) record_id_field_ = *f;
  if (const FieldDescriptor* f = table_->GetFieldDescriptor(-2)) record_hash_field_ = *f;
}

void TDataCursor::TakeTableLayout() {
  CopyFieldDescriptors();
  record_size_ = table_->GetRecordSize();
  for (auto* b : {&current_, &old_image_, &work_, &hash_scratch_}) b->assign(record_size_, 0);
}

RepairWalkState& TDataCursor::RepairWalk() {
  if (!repair_walk_) repair_walk_ = std::make_unique<RepairWalkState>();
  return *repair_walk_;
}

void TDataCursor::ShareProgressCallbacks(TDataCursor& other) const {
  other.SetLogCallback(log_cb_);
  other.SetSteppedProgressCallback(stepped_progress_cb_);
  other.SetProgressCallback(progress_cb_);
}

void TDataCursor::EnsureKeyBuffers(uint16_t length) {
  const size_t n = std::max<size_t>(length, 68);
  if (current_key_.size() < n) current_key_.resize(n, 0);
  if (range_start_.size() < n) range_start_.resize(n, 0);
  if (range_end_.size() < n) range_end_.resize(n, 0);
  if (saved_key_.size() < n) saved_key_.resize(n, 0);
  if (scratch_key_.size() < n) scratch_key_.resize(n, 0);
  if (search_key_.size() < n) search_key_.resize(n, 0);
}

void TDataCursor::OpenCursor(bool keep_request_lock) {
  if (open_) return;
  fields_.clear();
  index_no_ = 128;
  OpenTableOptions options;
  options.verify = !(repair_open_ || restructure_open_);
  options.repair = repair_open_;
  options.uncounted = uncounted_open_;
  options.canned_result = sql_source_;
  options.query_result = live_result_;
  options.temporary = temporary_files_;
  options.exclusive = exclusive_;
  table_ = directory_->OpenTable(table_name_, display_name_, options);
  open_ = true;
  try {
    if (auto* r = Remote()) {
      r->OpenCursor(*this, keep_request_lock);
      return;
    }
    InstallTableLayout();
    CacheTableCounters();
    pos_.entry = 1;
    logical_pos_ = 1;
    phys_rec_ = 0;
    range_first_ = 1;
    range_last_ = table_->GetRecordCount();
    std::fill(range_start_.begin(), range_start_.end(), 0);
    std::fill(range_end_.begin(), range_end_.end(), 0);
    filter_set_.filtered_count = 0;
    filter_set_.key_list_pos = 0;
    bof_ = eof_ = false;
    read_nesting_ = write_nesting_ = 0;
    read_lock_taken_ = write_lock_taken_ = false;
    if (table_->IndexRebuilt()) {
      ResetIndexesAfterLoss();
      range_first_ = 1;
      range_last_ = table_->GetRecordCount();
    }
    if (repair_open_) return;
    SelectIndex(sql_source_ ? kPhysicalOrder : kPrimaryIndex);
    RefreshRangeAndFilters();
    SetToBegin();
  } catch (...) {
    try {
      CloseCursor(true);
    } catch (...) {
    }
    throw;
  }
}

void TDataCursor::InstallTableLayout() {
  TakeReadOnlyFlags();
  locale_id_ = table_->GetLocaleID();
  natural_keys_.SetTableLocale(locale_id_);
  TakeTableLayout();
  uint16_t largest = 0;
  for (uint32_t n = 0; n < kIndexSlotCount; ++n) {
    const IndexDescriptor& d = table_->GetIndexDescriptor(n);
    if (d.IsDefined()) largest = std::max(largest, d.key_size);
  }
  EnsureKeyBuffers(largest);
  for (IndexAccess& a : indexes_) {
    a.tree.reset();
    a.loaded = false;
  }
  keys_ = &natural_keys_;
  tree_ = nullptr;
  pos_ = BTreePosition();
  pos_pending_ = false;
  range_active_ = false;
  filter_set_.active = false;
}

void TDataCursor::InstallRemoteLayout(uint8_t index_no) {
  if (!table_) RaiseError(KVDB_NOCURRREC, NameArgs());
  // The definitions came from the server: the same checks as from a file.
  table_->DataFile()->CheckRemoteLayout();
  InstallTableLayout();
  // A remote table has no computed columns of its own: the server computes.
  has_computed_ = false;
  if (index_no != kPhysicalOrder && index_no >= kIndexSlotCount) RaiseError(KVDB_HEADERCORRUPT, NameArgs());
  SelectLocalIndex(index_no);
}

void TDataCursor::SetRemoteState(RemotePosition state, bool bof, bool eof) {
  SetRemoteState(state.record_number, state.physical_record_number, state.record_count, state.bookmark.data(),
                 state.bookmark.size(), bof, eof);
}

void TDataCursor::SetRemoteState(int32_t record_number, int32_t physical_record_number, int32_t record_count,
                                 const uint8_t* bookmark, size_t bookmark_size, bool bof, bool eof) {
  remote_state_.record_number = record_number;
  remote_state_.physical_record_number = physical_record_number;
  remote_state_.record_count = record_count;
  remote_state_.bookmark.assign(bookmark, bookmark + bookmark_size);
  bof_ = bof;
  eof_ = eof;
  phys_rec_ = remote_state_.physical_record_number;
  logical_pos_ = remote_state_.record_number;
  // In an index the bookmark is the current entry's key.
  const size_t n = remote_state_.bookmark.size();
  if (index_no_ < kIndexSlotCount && n <= current_key_.size()) {
    if (n != 0) std::memcpy(current_key_.data(), remote_state_.bookmark.data(), n);
    std::fill(current_key_.begin() + std::ptrdiff_t(n), current_key_.end(), 0);
  }
}

void TDataCursor::SetRemoteCurrentRecord(const uint8_t* record) {
  if (record && current_.size() == record_size_) std::memcpy(current_.data(), record, record_size_);
}

void TDataCursor::CloseCursor(bool discard) {
  // The trigger record shows this cursor's buffers: it goes first.
  trigger_record_.reset();
  if (!open_) return;
  if (collecting_keys_) {
    // Keys gathered for a build that never came go in before the table closes.
    try {
      EndCollectingKeys();
    } catch (...) {
      collecting_keys_ = false;
      collected_slots_ = 0;
      for (auto& run : collected_keys_) run.reset();
    }
  }
  if (auto* r = Remote()) {
    if (!live_result_) {
      try {
        r->CloseCursor(*this);
      } catch (...) {
      }
    }
    try {
      FreeAllBlobs(true, true);
    } catch (...) {
    }
    try {
      FreeAllFilters();
    } catch (...) {
    }
    filter_set_.active = false;
    range_active_ = false;
  } else {
    // The clean-up runs to its end whatever fails on the way; the first
    // failure is reported once the table is released.
    std::exception_ptr failure;
    try {
      FreeAllBlobs(true, true);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    try {
      FreeAllFilters();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    filter_set_.active = false;
    filter_set_.key_list.clear();
    filter_set_.key_list_index = 128;
    range_active_ = false;
    std::fill(range_start_.begin(), range_start_.end(), 0);
    std::fill(range_end_.begin(), range_end_.end(), 0);
    current_.clear();
    old_image_.clear();
    work_.clear();
    hash_scratch_.clear();
    pos_ = BTreePosition();
    pos_pending_ = false;
    logical_pos_ = 0;
    phys_rec_ = 0;
    range_first_ = range_last_ = 0;
    filter_set_.filtered_count = 0;
    bof_ = eof_ = false;
    if (text_.params_changed) {
      try {
        WriteTextIndexParams();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    // Locks this cursor still holds through an interrupted operation.
    if (table_ && table_->LockSlot()) {
      try {
        if (read_lock_taken_) table_->ReadUnlock();
        if (write_lock_taken_) table_->WriteUnlock();
      } catch (...) {
      }
    }
    read_nesting_ = write_nesting_ = 0;
    read_lock_taken_ = write_lock_taken_ = false;
    for (IndexAccess& a : indexes_) {
      a.tree.reset();
      a.loaded = false;
    }
    keys_ = &natural_keys_;
    tree_ = nullptr;
    if (failure) {
      TDataTable* t = table_;
      table_ = nullptr;
      open_ = false;
      fields_.clear();
      record_size_ = 0;
      try {
        directory_->CloseTable(t, discard, uncounted_open_, sql_source_, live_result_);
      } catch (...) {
      }
      std::rethrow_exception(failure);
    }
  }
  TDataTable* t = table_;
  table_ = nullptr;
  open_ = false;
  locale_id_ = 0;
  fields_.clear();
  record_size_ = 0;
  index_no_ = 128;
  text_.ForgetParams();
  stepped_progress_cb_ = nullptr;
  log_cb_ = nullptr;
  progress_cb_ = nullptr;
  data_lost_cb_ = nullptr;
  if (t) directory_->CloseTable(t, discard, uncounted_open_, sql_source_, live_result_);
}

void TDataCursor::Refresh() {
  if (auto* r = Remote()) return r->Refresh(*this);
  if (!open_) return;
  // Under the read lock: re-positions when another session changed the table.
  BeginRead();
  EndRead();
}

void TDataCursor::Resynchronize() {
  if (!open_ || Remote()) return;
  CacheTableCounters();
  RefreshRangeAndFilters();
  Reposition();
}

void TDataCursor::ResynchronizeToBegin() {
  if (!open_ || Remote()) return;
  CacheTableCounters();
  RefreshRangeAndFilters();
}

// ---------------------------------------------------------------------------
// Change detection and table locks

void TDataCursor::CacheTableCounters() {
  if (!table_ || Remote()) return;
  counters_[0] = table_->GetDataChangeCount();
  counters_[1] = table_->GetIndexChangeCount();
  counters_[2] = table_->GetBlobChangeCount();
}

bool TDataCursor::TableChanged() const {
  if (!table_ || exclusive_ || cannot_change_) return false;
  return counters_[0] != table_->GetDataChangeCount() || counters_[1] != table_->GetIndexChangeCount() ||
         counters_[2] != table_->GetBlobChangeCount();
}

void TDataCursor::CheckTableChanged() {
  if (suppress_change_detection_ || !TableChanged()) return;
  CacheTableCounters();
  RefreshRangeAndFilters();
  Reposition();
}

void TDataCursor::BeginReadOperation() {
  TDataSession* s = GetSession();
  if (s && s->StrictChangeDetection()) {
    BeginRead();
    return;
  }
  ++read_nesting_;
  if (read_nesting_ == 1) {
    try {
      CheckTableChanged();
    } catch (...) {
      --read_nesting_;
      throw;
    }
  }
}

// The table read or write lock of one operation, taken once however deeply
// operations nest; when another session changed the table meanwhile, the
// cursor re-positions. Answers of a callback filter may change at any time,
// so a read with one active re-positions too.
void TDataCursor::BeginTableLock(bool write) {
  if (!table_) return;
  int& nesting = write ? write_nesting_ : read_nesting_;
  if (++nesting > 1) return;
  if (write && exclusive_) table_->BeginExclusiveChange();
  try {
    bool changed = false;
    if (!exclusive_ && !cannot_change_) {
      TDataTableLocks* slot = table_->LockSlot();
      if (slot && !(write ? slot->HoldsWrite() : slot->HoldsAny()) && !table_->TableLocked()) {
        changed = write ? table_->WriteLock() : table_->ReadLock();
        (write ? write_lock_taken_ : read_lock_taken_) = write ? slot->HoldsWrite() : slot->HoldsRead();
      }
    }
    if (changed || TableChanged() || (!write && filter_set_.active && HasActiveCallbackFilter())) {
      CacheTableCounters();
      RefreshRangeAndFilters();
      Reposition();
    }
  } catch (...) {
    EndTableLock(write);
    throw;
  }
}

void TDataCursor::EndTableLock(bool write) {
  int& nesting = write ? write_nesting_ : read_nesting_;
  if (nesting <= 0) return;
  if (--nesting > 0) return;
  if (write && exclusive_ && table_) table_->EndExclusiveChange();
  bool& taken = write ? write_lock_taken_ : read_lock_taken_;
  if (!taken) return;
  taken = false;
  if (!table_) return;
  if (write) {
    table_->WriteUnlock();
  } else {
    table_->ReadUnlock();
  }
}

void TDataCursor::BeginRead() { BeginTableLock(false); }
void TDataCursor::EndRead() { EndTableLock(false); }
void TDataCursor::BeginWrite() { BeginTableLock(true); }
void TDataCursor::EndWrite() { EndTableLock(true); }

bool TDataCursor::AcquireReadLock() {
  if (!table_ || exclusive_ || cannot_change_) return false;
  TDataTableLocks* slot = table_->LockSlot();
  if (!slot || slot->HoldsAny()) return false;
  return table_->ReadLock();
}

bool TDataCursor::TakeReadLockAhead() {
  if (!table_ || read_nesting_ > 0 || exclusive_ || cannot_change_ || table_->IsRemote() || table_->TableLocked())
    return false;
  TDataTableLocks* slot = table_->LockSlot();
  return slot && slot->TakeReadAhead();
}

void TDataCursor::DropReadLockAhead() {
  if (!table_) return;
  if (TDataTableLocks* slot = table_->LockSlot()) slot->DropReadAhead();
}

bool TDataCursor::InTransaction() const { return table_ && table_->InTransaction(); }

namespace {
// Rebuilds after another process changed the table, before the work runs on
// whatever it last built: outside a read operation each one may meet another
// change.
constexpr int kMaxRebuilds = 8;
}  // namespace

void TDataCursor::RefreshRangeAndFilters() {
  if (!table_) return;
  // The bounds and bitmaps read pages. A miss that finds the table changed
  // drops the cache under them (a leaf walk then meets pages of the new
  // table, which is no damage), and what was built so far belongs to the
  // table as it was: all of it is built again. The flag stays set for a
  // caller whose own step began before.
  const bool outer = refreshed_;
  bool rebuilt = false;
  for (int attempt = 0;; ++attempt) {
    refreshed_ = false;
    try {
      CalcRangeBounds();
      if (filter_set_.active) {
        BuildAllFilterBitmaps();
        RecountFiltered();
        BuildKeyList();
      }
    } catch (const EKVDBEngineError& e) {
      if (!refreshed_ || attempt >= kMaxRebuilds || e.ErrorCode() != KVDB_INDEXCORRUPT) {
        refreshed_ = refreshed_ || outer || rebuilt;
        throw;
      }
    }
    if (!refreshed_ || attempt >= kMaxRebuilds) break;
    rebuilt = true;
    CacheTableCounters();
  }
  refreshed_ = refreshed_ || outer || rebuilt;
}

void TDataCursor::RunFilterWork(const std::function<void()>& work) {
  const bool outer = refreshed_;
  refreshed_ = false;
  try {
    work();
  } catch (const EKVDBEngineError& e) {
    if (!refreshed_ || e.ErrorCode() != KVDB_INDEXCORRUPT) {
      refreshed_ = refreshed_ || outer;
      throw;
    }
  }
  if (refreshed_) {
    // Inside the read operation the refresh kept the table read lock: the
    // rebuild reads one state of the table.
    CacheTableCounters();
    RefreshRangeAndFilters();
    Reposition();
    refreshed_ = true;
  }
  if (outer) refreshed_ = true;
}

void TDataCursor::UpdateFiltersForChange(int32_t rec_no, const uint8_t* new_record, const uint8_t* old_record) {
  CalcRangeBounds();
  if (filter_set_.active) {
    // The recheck moves the record's own bit and the count with it; a count
    // over the whole bitmap is needed only when the table grew or a range
    // cuts the count down. A change then costs the same in any table size.
    const bool in_place = !range_active_ && filter_set_.visible_exact && table_ &&
                          filter_set_.visible.Size() == table_->GetPhysicalRecordCount();
    RecheckRecordInFilters(rec_no, new_record);
    if (in_place)
      filter_set_.Touch();
    else
      RecountFiltered();
    UpdateKeyListForChange(rec_no, new_record, old_record);
  }
}

void TDataCursor::UpdateFiltersForDelete(int32_t rec_no, const uint8_t* record) {
  CalcRangeBounds();
  if (filter_set_.active) {
    const bool in_place = !range_active_ && filter_set_.visible_exact && table_ &&
                          filter_set_.visible.Size() == table_->GetPhysicalRecordCount();
    RemoveRecordFromFilters(rec_no);
    if (in_place)
      filter_set_.Touch();
    else
      RecountFiltered();
    RemoveFromKeyList(record);
  }
}

// ---------------------------------------------------------------------------
// Callbacks

void TDataCursor::DoSteppedProgress(const std::string& text, int percent) {
  if (stepped_progress_cb_) stepped_progress_cb_(text, percent);
}
void TDataCursor::DoLog(const std::string& text) {
  if (log_cb_) log_cb_(text);
}
void TDataCursor::DoProgress(int percent) {
  if (progress_cb_) progress_cb_(percent);
}
void TDataCursor::DoDataLost(TDataLossCause cause, const std::string& context, bool& continue_, bool& stop_asking) {
  if (data_lost_cb_) data_lost_cb_(cause, context, continue_, stop_asking);
}
void TDataCursor::DoLoadError(int32_t record_number, const uint8_t* record, uint8_t& action, bool retry,
                              LoadErrorOperation operation, const std::exception_ptr& error,
                              const uint8_t* record_before) {
  if (load_error_cb_) load_error_cb_(record_number, record, action, retry, operation, error, record_before);
}

void TDataCursor::ProgressMeter::Step(uint64_t done, uint64_t total) {
  if (!cursor || total == 0) return;
  const int percent = int(std::min<uint64_t>(100, (done * 100 + total / 2) / total));
  const int step = int(std::max<uint32_t>(1, cursor->GetProgressStep()));
  if (last < 0 ? percent >= step || percent == 100 : percent >= last + step) {
    last = percent;
    cursor->DoProgress(percent);
  }
}

void TDataCursor::ProgressMeter::Finish() {
  if (!cursor || last == 100) return;
  last = 100;
  cursor->DoProgress(100);
}

void TDataCursor::SteppedProgressMeter::Start(const std::string& step_text) {
  text = step_text;
  last = 0;
  cursor.DoSteppedProgress(text, 0);
}

void TDataCursor::SteppedProgressMeter::At(uint64_t done, uint64_t total) {
  if (total == 0) return;
  const int percent = int(std::min<uint64_t>(100, (done * 100 + total / 2) / total));
  const int step = int(std::max<uint32_t>(1, cursor.GetProgressStep()));
  if (percent >= last + step && percent < 100) {
    last = percent;
    cursor.DoSteppedProgress(text, percent);
  }
}

void TDataCursor::SetCallbackThread(TServerThread* thread) {
  // The callbacks capture their context; a server installs callbacks that
  // reach the thread through the session, so nothing is stored per cursor.
  (void)thread;
}

// ---------------------------------------------------------------------------
// Table information

void TDataCursor::GetDataHeader(uint8_t* header, std::string* password) {
  if (table_) {
    table_->GetDataHeader(header);
    if (password) *password = TablePasswordText(table_);
    return;
  }
  if (auto* r = Remote()) {
    std::string remote_password;
    r->GetDataHeader(*this, header, remote_password);
    if (password) *password = remote_password;
    return;
  }
  // A table of an older format answers with its header converted, as the
  // upgrade would write it, so that it can be told apart and upgraded.
  if (ReadOldDataHeader(directory_, table_name_, header, password)) return;
  HeaderOpen h(directory_, table_name_, display_name_);
  h.table->GetDataHeader(header);
  if (password) *password = TablePasswordText(h.table);
}

DataFileHeader TDataCursor::ClosedTableHeader() {
  uint8_t bytes[kDataHeaderSize];
  GetDataHeader(bytes);
  DataFileHeader header;
  if (!header.DecodeFrom(bytes, sizeof bytes)) RaiseError(KVDB_HEADERCORRUPT, NameArgs());
  return header;
}

int32_t TDataCursor::GetLastAutoIncValue() {
  return table_ ? table_->GetLastAutoInc() : ClosedTableHeader().last_autoinc;
}
uint32_t TDataCursor::GetBlobBlockSize() {
  return table_ ? table_->GetBlobBlockSize() : ClosedTableHeader().blob_block_size;
}
uint32_t TDataCursor::GetIndexPageSize() {
  return table_ ? table_->GetIndexPageSize() : ClosedTableHeader().index_page_size;
}
uint32_t TDataCursor::GetLocaleID() { return table_ ? table_->GetLocaleID() : ClosedTableHeader().locale_id; }
uint16_t TDataCursor::GetUserMajorVersion() {
  return table_ ? table_->GetUserMajorVersion() : ClosedTableHeader().user_major;
}
uint16_t TDataCursor::GetUserMinorVersion() {
  return table_ ? table_->GetUserMinorVersion() : ClosedTableHeader().user_minor;
}
std::string TDataCursor::GetDescription() {
  return table_ ? table_->GetDescription() : ClosedTableHeader().description;
}
bool TDataCursor::GetEncrypted() { return table_ ? table_->IsEncrypted() : ClosedTableHeader().encrypted != 0; }
double TDataCursor::GetLastUpdated() {
  return table_ ? table_->GetLastUpdated() : ClosedTableHeader().last_updated + kLastUpdatedShift;
}

std::string TDataCursor::GetPassword() {
  if (table_) return TablePasswordText(table_);
  uint8_t h[kDataHeaderSize];
  std::string password;
  GetDataHeader(h, &password);
  return password;
}

uint32_t TDataCursor::GetPhysicalRecordCount() const { return table_ ? table_->GetPhysicalRecordCount() : 0; }
uint32_t TDataCursor::GetIndexPageCount() const { return table_ ? table_->GetIndexPageCount() : 0; }
uint32_t TDataCursor::GetBlobBlockCount() const { return table_ ? table_->GetBlobBlockCount() : 0; }
uint32_t TDataCursor::GetTotalRecordCount() const { return table_ ? table_->GetRecordCount() : 0; }

// ---------------------------------------------------------------------------
// Record buffers

uint32_t TDataCursor::GetBlobFieldCount() const { return table_ ? table_->GetBlobFieldCount() : 0; }

void TDataCursor::ClearRecordBuffer(uint8_t* buffer) const {
  if (buffer && record_size_ > 0) std::memset(buffer, 0, record_size_);
}

int32_t TDataCursor::GetRecordNumberField(const uint8_t* record) { return GetI32(record + 1); }
void TDataCursor::SetRecordNumberField(uint8_t* record, int32_t n) { PutI32(record + 1, n); }
int32_t TDataCursor::GetRecordID(const uint8_t* record) { return GetI32(record + 5); }
void TDataCursor::SetRecordID(uint8_t* record, int32_t id) { PutI32(record + 5, id); }
Digest16 TDataCursor::GetRecordHash(const uint8_t* record) {
  Digest16 d;
  std::memcpy(d.data(), record + 9, d.size());
  return d;
}
void TDataCursor::SetRecordHash(uint8_t* record, const Digest16& hash) {
  std::memcpy(record + 9, hash.data(), hash.size());
}

void TDataCursor::RaiseIfError(uint16_t code, const std::string& text) const {
  if (code == 0) return;
  ErrorArgs a = NameArgs();
  a.message = text;
  RaiseError(code, a);
}

// ---------------------------------------------------------------------------
// Field descriptors

const FieldDescriptor& TDataCursor::OtherFieldDescriptor(int32_t field_no) const {
  if (field_no == kRecordIdFieldNumber) return record_id_field_;
  if (field_no == kRecordHashFieldNumber) return record_hash_field_;
  if (restructure_open_) {
    for (const FieldDescriptor& f : fields_)
      if (f.number == field_no) return f;
  } else if (field_no >= 1 && size_t(field_no) <= fields_.size()) {
    return fields_[size_t(field_no) - 1];
  }
  ErrorArgs a = NameArgs();
  a.field = std::to_string(field_no);
  RaiseError(KVDB_OUTOFRANGE, a);
}

const FieldDescriptor& TDataCursor::GetFieldDescriptorByPosition(uint32_t position) const {
  if (position >= 1 && position <= fields_.size()) return fields_[position - 1];
  ErrorArgs a = NameArgs();
  a.field = std::to_string(position);
  RaiseError(KVDB_OUTOFRANGE, a);
}

const FieldDescriptor& TDataCursor::FindFieldDescriptor(std::string_view name) const {
  if (SameTextIgnoringCase(name, "RecordID")) return record_id_field_;
  if (SameTextIgnoringCase(name, "RecordHash")) return record_hash_field_;
  for (const FieldDescriptor& f : fields_)
    if (SameTextIgnoringCase(f.name, name)) return f;
  ErrorArgs a = NameArgs();
  a.field = std::string(name);
  RaiseError(KVDB_OUTOFRANGE, a);
}

bool TDataCursor::FieldExists(std::string_view name) const {
  if (SameTextIgnoringCase(name, "RecordID") || SameTextIgnoringCase(name, "RecordHash")) return true;
  for (const FieldDescriptor& f : fields_)
    if (SameTextIgnoringCase(f.name, name)) return true;
  return false;
}

const FieldDescriptor* TDataCursor::GetTableFieldDescriptor(int32_t field_no) const {
  if (!table_) return nullptr;
  return table_->FindFieldDescriptor(field_no);
}

const FieldDescriptor* TDataCursor::GetTableFieldDescriptorByPosition(uint32_t position) const {
  if (!table_ || position < 1) return nullptr;
  return table_->GetFieldDescriptor(int(position - 1));
}

const FieldDescriptor* TDataCursor::FindTableFieldDescriptor(std::string_view name) const {
  if (!table_) return nullptr;
  return table_->FindFieldByName(std::string(name));
}

int32_t TDataCursor::GetTableFieldNumber(std::string_view name) const {
  if (!table_) return 0;
  return table_->GetFieldNumber(std::string(name));
}

const FieldDescriptor* TDataCursor::GetOriginFieldDescriptor(std::string_view name) const {
  // A table cursor's fields come from its own table, number for number.
  for (const FieldDescriptor& f : fields_)
    if (SameTextIgnoringCase(f.name, name)) return GetTableFieldDescriptor(f.number);
  return nullptr;
}

void TDataCursor::UpdateTableFieldDescriptor(int32_t field_no, const FieldDescriptor& descriptor) {
  if (!table_ || field_no < 1) return;
  table_->UpdateFieldDescriptor(int(field_no - 1), descriptor);
  if (size_t(field_no) <= fields_.size()) fields_[size_t(field_no) - 1] = descriptor;
}

const IndexDescriptor& TDataCursor::GetIndexDef(uint8_t index_no) const {
  if (!table_ || index_no >= kIndexSlotCount) {
    ErrorArgs a = NameArgs();
    a.index = std::to_string(index_no);
    RaiseError(KVDB_OUTOFRANGE, a);
  }
  return table_->GetIndexDescriptor(index_no);
}

void TDataCursor::DiscardBuffers(const TableDiscardOptions& options) {
  if (table_) table_->DiscardBuffers(options);
}

// ---------------------------------------------------------------------------
// Field values

namespace {

void ReadField(const FieldDescriptor& f, const uint8_t* buffer, bool& is_null, uint8_t* value) {
  if (IsSystemField(f)) {
    is_null = false;
    if (value) std::memcpy(value, buffer + f.offset, f.physical_size);
    return;
  }
  is_null = buffer[f.offset] == 0;
  if (value) std::memcpy(value, buffer + f.offset + 1, FieldValueBytes(f));
}

}  // namespace

bool TDataCursor::FieldPlace(int32_t field_no, uint32_t& offset, uint32_t& bytes) const {
  if (field_no < 1 || size_t(field_no) > fields_.size() || restructure_open_) return false;
  const FieldDescriptor& f = fields_[size_t(field_no) - 1];
  if (IsSystemField(f)) return false;
  offset = f.offset;
  bytes = FieldValueBytes(f);
  return true;
}

void TDataCursor::GetFieldValue(int32_t field_no, const uint8_t* buffer, bool& is_null, uint8_t* value) const {
  const FieldDescriptor& f = GetFieldDescriptor(field_no);
  if (f.number == kRecordHashFieldNumber && record_hash_unused_) return ReadRecordHash(buffer, is_null, value);
  ReadField(f, buffer, is_null, value);
}

// A table that stores no record hash answers the one its record would carry.
void TDataCursor::ReadRecordHash(const uint8_t* buffer, bool& is_null, uint8_t* value) const {
  is_null = false;
  if (!value) return;
  const Digest16 hash = RecordHashOf(buffer);
  std::memcpy(value, hash.data(), hash.size());
}

void TDataCursor::GetTableFieldValue(int32_t field_no, const uint8_t* buffer, bool& is_null, uint8_t* value) const {
  const FieldDescriptor* f = GetTableFieldDescriptor(field_no);
  if (!f) {
    ErrorArgs a = NameArgs();
    a.field = std::to_string(field_no);
    RaiseError(KVDB_OUTOFRANGE, a);
  }
  if (f->number == kRecordHashFieldNumber && record_hash_unused_) return ReadRecordHash(buffer, is_null, value);
  ReadField(*f, buffer, is_null, value);
}

namespace {

// Stores one value by the field's type rules; false when nothing was stored.
// A BLOB field given a buffer handle (a negative reference) is NULL with
// `handle_is_null`, else set.
bool StoreField(const FieldDescriptor& f, uint8_t* buffer, bool handle_is_null, bool allow_computed,
                const uint8_t* value, uint32_t locale) {
  if (IsSystemField(f)) return false;
  if (f.computed && !allow_computed) return false;
  uint8_t* nn = buffer + f.offset;
  uint8_t* dst = nn + 1;
  if (!value) {
    std::memset(dst, 0, FieldValueBytes(f));
    *nn = 0;
    return true;
  }
  switch (f.data_type) {
    case dtString: *nn = record_values::StoreTextValue(f, value, dst, locale) ? 1 : 0; break;
    case dtBlob: {
      const int32_t ref = GetI32(value);
      PutI32(dst, ref);
      if (ref > 0) {
        *nn = 1;
      } else if (ref == 0) {
        *nn = 0;
      } else {
        *nn = handle_is_null ? 0 : 1;
      }
      break;
    }
    case dtBoolean:
      PutU16(dst, GetU16(value) != 0 ? 1 : 0);
      *nn = 1;
      break;
    default:
      std::memcpy(dst, value, f.physical_size);
      *nn = 1;
      break;
  }
  return true;
}

}  // namespace

void TDataCursor::SetFieldValue(int32_t field_no, uint8_t* buffer, bool handle_is_null, bool allow_computed,
                                const uint8_t* value) {
  const FieldDescriptor& f = GetFieldDescriptor(field_no);
  if (!StoreField(f, buffer, handle_is_null, allow_computed, value, locale_id_)) return;
  if (!f.computed) CalculateFields(buffer);
}

void TDataCursor::SetTableFieldValue(int32_t field_no, uint8_t* buffer, bool handle_is_null, bool allow_computed,
                                     const uint8_t* value) {
  const FieldDescriptor* f = GetTableFieldDescriptor(field_no);
  if (!f) {
    ErrorArgs a = NameArgs();
    a.field = std::to_string(field_no);
    RaiseError(KVDB_OUTOFRANGE, a);
  }
  if (!StoreField(*f, buffer, handle_is_null, allow_computed, value, locale_id_)) return;
  if (!f->computed) CalculateFields(buffer);
}

// ---------------------------------------------------------------------------
// Computed fields

void TDataCursor::ReadColumnValue(TExpToken& column, const uint8_t* record) {
  column.Source = this;
  const FieldDescriptor* f = column.FieldNo != 0 ? GetTableFieldDescriptor(column.FieldNo) : nullptr;
  if (!f) f = FindTableFieldDescriptor(column.Name);
  if (!f || !record) {
    column.IsNull = true;
    return;
  }
  if (calculating_) return;
  calculating_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{calculating_};
  column.DataType = f->data_type;
  column.SubType = f->sub_type;
  if (IsSystemField(*f)) {
    column.SetValueSize(f->physical_size);
    std::memcpy(column.Value(), record + f->offset, f->physical_size);
    column.IsNull = false;
    return;
  }
  const bool is_null = record[f->offset] == 0;
  column.IsNull = is_null;
  if (f->data_type == dtBlob) {
    const bool text = f->sub_type == dstMemo;
    std::vector<uint8_t> contents;
    if (!is_null) {
      ReadWholeBlob(f->number, const_cast<uint8_t*>(record), true, contents);
    }
    const uint32_t n = uint32_t(contents.size()) + (text ? 1u : 0u);
    column.SetValueSize(std::max<uint32_t>(n, 1));
    std::memset(column.Value(), 0, std::max<uint32_t>(n, 1));
    if (!contents.empty()) std::memcpy(column.Value(), contents.data(), contents.size());
    column.Size = n;
    return;
  }
  if (f->data_type == dtString) {
    column.SetValueSize(uint32_t(f->physical_size) + 1u);
    std::memcpy(column.Value(), record + f->offset + 1, f->physical_size);
    column.Value()[f->physical_size] = 0;
    return;
  }
  column.SetValueSize(f->physical_size);
  if (is_null) {
    std::memset(column.Value(), 0, f->physical_size);
  } else {
    std::memcpy(column.Value(), record + f->offset + 1, f->physical_size);
  }
}

void TDataCursor::CalculateFields(uint8_t* buffer) {
  if (!has_computed_ || calculating_ || !buffer) return;
  for (const FieldDescriptor& f : fields_) {
    if (!f.computed || !f.expression) continue;
    TExpToken& node = *const_cast<TExpToken*>(static_cast<const TExpToken*>(f.expression));
    EvaluationContext context;
    context.record = buffer;
    context.columns = column_source_.get();
    context.locale = locale_id_;
    context.table_name = GetDisplayTableName();
    context.database_name = GetDatabaseName();
    EvaluateExpression(node, context);
    if (node.IsNull) {
      StoreField(f, buffer, false, true, nullptr, locale_id_);
      continue;
    }
    EngineValue converted;
    converted.SetType(f.data_type, f.sub_type,
                      f.data_type == dtString ? uint32_t(f.physical_size) + 1u : uint32_t(f.physical_size), f.decimals);
    AssignConvertedValue(converted, node);
    if (converted.IsNull) {
      StoreField(f, buffer, false, true, nullptr, locale_id_);
    } else {
      StoreField(f, buffer, false, true, converted.data(), locale_id_);
    }
  }
}

// ---------------------------------------------------------------------------
// What the buffer cache asks of the cursor

namespace {
constexpr uint32_t kReadAheadGapLimit = 8;
}  // namespace

uint32_t TDataCursor::NaturalReadAheadCount(const TRecordsBitmap* bitmap, uint32_t from, uint32_t max,
                                            ReadDirection direction, uint32_t slot_count) {
  if (max == 0 || from == 0) return 1;
  const bool forward = direction != ReadDirection::kBackward;
  // A gap longer than a few records ends the window: read along, a sparse
  // bitmap would pull whole stretches of the table in for the few records
  // it names (and the walk over its bits would grow with them).
  const uint32_t gap_limit = std::min<uint32_t>(max / 4 + 2, kReadAheadGapLimit);
  uint32_t count = 1;
  uint32_t n = from;
  uint32_t gap = 0;
  while (count < max) {
    if (forward ? n >= slot_count : n <= 1) break;
    n = forward ? n + 1 : n - 1;
    if (!bitmap || bitmap->IsSet(n)) {
      // A run of unset records in between is read along with them.
      count += 1;
      gap = 0;
    } else if (++gap > gap_limit) {
      break;
    }
  }
  return count;
}

uint32_t TDataCursor::GetReadAheadCount(ReadDirection direction) {
  if (!table_) return 1;
  const uint32_t max = std::max<uint32_t>(1, table_->DataFile()->WindowReadAheadLimit());
  try {
    if (filter_set_.active) return FilteredReadAheadCount(max, direction);
    if (index_no_ == kPhysicalOrder) {
      return NaturalReadAheadCount(filter_set_.active ? &filter_set_.visible : nullptr,
                                   uint32_t(std::max(phys_rec_, 1)), max, direction, table_->GetPhysicalRecordCount());
    }
    if (!tree_ || pos_pending_ || !pos_.Valid()) return 1;
    return std::max<uint32_t>(1, tree_->CountConsecutiveRecords(pos_.page, max, pos_.entry, direction));
  } catch (...) {
    // Read-ahead is advice: a page that cannot be read now is read later by
    // the step that needs it, which then reports the failure.
    return 1;
  }
}

uint32_t TDataCursor::GetBlobReadAheadCount() { return std::max<uint32_t>(1, blob_set_.read_ahead); }

bool TDataCursor::RefreshTable() {
  if (!table_ || exclusive_ || cannot_change_) return false;
  TDataTableLocks* slot = table_->LockSlot();
  // Under a table lock of this session the headers are current already.
  if (!slot || slot->HoldsAny() || table_->TableLocked()) return false;
  const bool changed = table_->ReadLock();
  if (read_nesting_ > 0 && slot->HoldsRead()) {
    // Inside a read operation the lock stays until the operation ends: the
    // rest of it reads one state of the table, and its further misses cost
    // no more lock calls.
    read_lock_taken_ = true;
  } else {
    table_->ReadUnlock();
  }
  if (changed) refreshed_ = true;
  return changed;
}

}  // namespace kvdb

#include "engine/components/kvdb_data_set.h"

#include <algorithm>
#include <cstring>

#include "engine/components/field_type_map.h"
#include "engine/components/kvdb_blob_stream.h"
#include "engine/core/coding.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"

namespace kvdb {

using namespace db;

TKVDBDataSet::TKVDBDataSet() = default;

TKVDBDataSet::~TKVDBDataSet() {
  // The framework's close calls back into this class, which is gone by the
  // time the base destructor runs: close here.
  try {
    Close();
  } catch (...) {
  }
  if (cursor_) InternalClose();
}

// ---------------------------------------------------------------------------
// Opening and closing

void TKVDBDataSet::InternalOpen() {
  bool owned = false;
  TDataCursor* cursor = CreateCursorHandle(owned);
  if (!cursor) DatabaseError("Error creating table handle", this);
  cursor_ = cursor;
  owns_cursor_ = owned;
  can_modify_ = !cursor_->IsReadOnly();
  FieldDefs().SetUpdated(false);
  if (!index_name_.empty()) cursor_->SetIndexName(index_name_);
  ComputeLayout();
  old_record_.assign(buffer_size_, 0);
  GetIndexInfo();
  for (auto& b : key_buffers_) InitKeyBuffer(b);
  filter_record_.assign(buffer_size_, 0);
  run_base_ = 0;
  run_reads_ = 0;
  run_mode_ = gmCurrent;
  cursor_->SetRecordsPerRemoteBlock(remote_read_size_);
  cursor_->SetToBegin();
}

void TKVDBDataSet::SetRemoteReadSize(int32_t count) {
  if (count <= 0 || count == remote_read_size_) return;
  EndRemoteRun();
  remote_read_size_ = count;
  if (cursor_) cursor_->SetRecordsPerRemoteBlock(count);
}

void TKVDBDataSet::BeginRecordWalk() {
  if (!cursor_ || !cursor_->IsRemote() || read_size_before_walk_ != 0) return;
  read_size_before_walk_ = cursor_->RecordsPerRemoteBlock();
  cursor_->SetRecordsPerRemoteBlock(std::max(read_size_before_walk_, kWalkRecordsPerRead));
}

void TKVDBDataSet::EndRecordWalk() noexcept {
  if (read_size_before_walk_ == 0) return;
  if (cursor_) cursor_->SetRecordsPerRemoteBlock(read_size_before_walk_);
  read_size_before_walk_ = 0;
}

void TKVDBDataSet::ComputeLayout() {
  record_size_ = cursor_->GetRecordSize();
  info_offset_ = record_size_;  // no calculated-field area
  bookmark_offset_ = info_offset_ + 8;
  bookmark_size_ = cursor_->GetBookmarkSize();
  buffer_size_ = bookmark_offset_ + bookmark_size_;
}

void TKVDBDataSet::InternalClose() {
  EndRemoteRun();
  TDataCursor* cursor = cursor_;
  const bool owned = owns_cursor_;
  cursor_ = nullptr;
  owns_cursor_ = false;
  old_record_.clear();
  index_fields_.clear();
  // The cursor frees its filters when it closes.
  expression_filter_ = callback_filter_ = nullptr;
  for (auto& b : key_buffers_) b.clear();
  if (!cursor) return;
  cursor->FreeAllBlobs(true);
  if (owned) {
    cursor->CloseCursor();
    delete cursor;
  }
}

void TKVDBDataSet::InternalInitFieldDefs() {
  TFieldDefs& defs = FieldDefs();
  defs.BeginUpdate();
  try {
    defs.Clear();
    for (const FieldDescriptor& d : cursor_->FieldDescriptors()) {
      const TFieldType type = EngineToFieldType(d.data_type, d.sub_type);
      int32_t size = 0;
      if (type == ftString || type == ftFixedChar || type == ftWideString || type == ftBytes || type == ftVarBytes)
        size = d.size;
      else if (type == ftGuid)
        size = 38;
      else if (type == ftBCD)
        size = d.decimals;
      // The engine fills an AutoInc field itself on post, so the record
      // never needs a value for it, required or not.
      TFieldDef* def = defs.Add(d.name, type, size, d.required != 0 && type != ftAutoInc);
      def->SetFieldNo(d.number);
    }
  } catch (...) {
    defs.EndUpdate();
    throw;
  }
  defs.EndUpdate();
}

// ---------------------------------------------------------------------------
// Records

void TKVDBDataSet::InternalFirst() {
  EndRemoteRun();
  cursor_->SetToBegin();
}
void TKVDBDataSet::InternalLast() {
  EndRemoteRun();
  cursor_->SetToEnd();
}

namespace {
// What a raised read of a remote walk may bring in one reply at most.
constexpr size_t kRaisedReadBytes = size_t(1) << 20;
// The reads one way a run makes at the dataset's own read size first.
constexpr int32_t kRunBeforeRaise = 8;
}  // namespace

void TKVDBDataSet::FollowRemoteRun(TGetMode mode) {
  if (!cursor_ || !cursor_->IsRemote()) return;
  if (mode == gmCurrent || mode != run_mode_) {
    EndRemoteRun();
    if (mode == gmCurrent) return;
    run_mode_ = mode;
  }
  // Past the first few reads of a run, each time a whole block has been read
  // one way the next blocks are twice as large, up to what a grid's walk
  // reads: a scan costs a few requests, and a dataset that steps a few
  // records from where it stands reads each afresh at its own setting.
  const int32_t now = cursor_->RecordsPerRemoteBlock();
  ++run_reads_;
  if (run_base_ == 0 ? run_reads_ < std::max(now, kRunBeforeRaise) : run_reads_ < now) return;
  run_reads_ = 0;
  const size_t per_record = size_t(cursor_->GetRecordSize()) + cursor_->GetBookmarkSize() + 128;
  const int32_t most = int32_t(std::clamp<size_t>(kRaisedReadBytes / per_record, 1, size_t(kWalkRecordsPerRead)));
  if (now >= most) return;
  if (run_base_ == 0) run_base_ = now;
  cursor_->SetRecordsPerRemoteBlock(std::min<int64_t>(most, int64_t(now) * 2));
}

void TKVDBDataSet::EndRemoteRun() noexcept {
  if (run_base_ != 0 && cursor_) cursor_->SetRecordsPerRemoteBlock(run_base_);
  run_base_ = 0;
  run_reads_ = 0;
  run_mode_ = gmCurrent;
}

TGetResult TKVDBDataSet::GetRecord(uint8_t* buffer, TGetMode mode, bool do_check) {
  // The read of the record a post just appended takes it from the cursor
  // as written, when the cursor still stands on it as the append left it.
  const bool posted = posted_append_;
  posted_append_ = false;
  if (posted && mode == gmCurrent && cursor_ && cursor_->TakeAppendedRecord(buffer)) {
    TakeCurrentRecordInfo(buffer);
    return grOK;
  }
  if (!cursor_) return grError;
  FollowRemoteRun(mode);
  // Failures of the cursor pass through as they are: a lock failure or a
  // read error must never look like the end of the data.
  uint16_t status;
  switch (mode) {
    case gmCurrent: status = cursor_->GetCurRecord(buffer, false); break;
    case gmNext: status = cursor_->GetNextRecord(buffer); break;
    default: status = cursor_->GetPriorRecord(buffer); break;
  }
  // The record's number is not kept with it: RecNo asks the cursor when it
  // is wanted. Counting it on every read would search the index for a record
  // the cursor holds by its key alone (one just appended, one found by key).
  uint8_t* info = buffer + info_offset_;
  PutI32(info, 0);
  switch (status) {
    case kStatusOk: TakeCurrentRecordInfo(buffer); return grOK;
    case KVDB_BOF: return grBOF;
    case KVDB_EOF: return grEOF;
    case KVDB_NOCURRREC:
    case KVDB_KEYORRECDELETED:
      // The position lost its record (deleted meanwhile): a re-read goes on
      // to the nearest one unless the caller wants it checked.
      if (do_check) cursor_->RaiseIfError(status);
      return grError;
    default: cursor_->RaiseIfError(status); return grError;
  }
}

void TKVDBDataSet::TakeCurrentRecordInfo(uint8_t* buffer) {
  uint8_t* info = buffer + info_offset_;
  PutI32(info, 0);
  info[4] = bfCurrent;
  cursor_->GetBookmark(buffer + bookmark_offset_);
}

void TKVDBDataSet::InternalInitRecord(uint8_t* buffer) {
  // The cursor clears the record's bytes itself; the rest is cleared here.
  const uint32_t record = std::min(cursor_->GetRecordSize(), buffer_size_);
  std::memset(buffer + record, 0, buffer_size_ - record);
  cursor_->InitRecord(buffer);
  PutI32(buffer + info_offset_, 0);
  buffer[info_offset_ + 4] = bfInserted;
}

uint8_t* TKVDBDataSet::GetActiveRecordBuffer() {
  if (State() == dsSetKey) {
    std::vector<uint8_t>& key = key_buffers_[key_role_];
    return key.empty() ? nullptr : key.data() + 8;
  }
  return TDataSet::GetActiveRecordBuffer();
}

uint8_t* TKVDBDataSet::GetActiveRecBuf() {
  if (State() == dsOldValue) return old_record_.empty() ? nullptr : old_record_.data();
  if (State() == dsCurValue) return nullptr;
  return GetActiveRecordBuffer();
}

int32_t TKVDBDataSet::RecNo() {
  CheckActive();
  if (!cursor_ || State() == dsInsert || IsEmpty()) return -1;
  UpdateCursorPos();
  return cursor_->GetRecordNumber();
}

// ---------------------------------------------------------------------------
// Bookmarks

void TKVDBDataSet::InternalGotoBookmark(const TBookmark& bookmark) {
  if (bookmark.size() < bookmark_size_) DatabaseError("Invalid bookmark", this);
  EndRemoteRun();
  cursor_->SetToBookmark(bookmark.data());
}

bool TKVDBDataSet::KeyBookmarksOfOwnRecords() const {
  return cursor_ && !cursor_->IsRemote() && !cursor_->IsLiveResult() && !cursor_->IsNaturalOrder() &&
         cursor_->CurrentIndexNumber() < kIndexSlotCount && bookmark_size_ == cursor_->KeyLength();
}

void TKVDBDataSet::CheckWalkStep(const uint8_t* from, const uint8_t* to) {
  if (!KeyBookmarksOfOwnRecords()) return;
  if (from[info_offset_ + 4] != bfCurrent || to[info_offset_ + 4] != bfCurrent) return;
  if (std::memcmp(from + bookmark_offset_, to + bookmark_offset_, bookmark_size_) == 0)
    cursor_->RaiseIfError(KVDB_INDEXCORRUPT);
}

void TKVDBDataSet::InternalSetToRecord(uint8_t* buffer) {
  // A remote cursor still standing on the record needs no request: the
  // server hears the position with the next one, and the records the last
  // read brought ahead stay in use (a scan is one request per block, not
  // two per record).
  if (cursor_->IsRemote() && !cursor_->IsBOF() && !cursor_->IsEOF() && buffer[info_offset_ + 4] == bfCurrent &&
      RemoteCursorAt(buffer + bookmark_offset_))
    return;
  EndRemoteRun();
  const bool found = cursor_->SetToBookmark(buffer + bookmark_offset_);
  // Only a browsed record is compared: an edited one may hold another key.
  if (!found || State() != dsBrowse || buffer[info_offset_ + 4] != bfCurrent || !KeyBookmarksOfOwnRecords()) return;
  const int32_t held = TDataCursor::GetRecordNumberField(buffer);
  const int32_t here = cursor_->GetPhysicalRecordNumber();
  if (held <= 0 || here <= 0 || held == here) return;
  // Another record under the key is sound when the held one has left it
  // (deleted or changed since); not when the key never was its own.
  std::vector<uint8_t> key(bookmark_size_, 0);
  cursor_->BuildKey(buffer, key.data());
  if (cursor_->Keys().CompareKeys(key.data(), buffer + bookmark_offset_, bookmark_size_) != 0)
    cursor_->RaiseIfError(KVDB_INDEXCORRUPT);
}

bool TKVDBDataSet::RemoteCursorAt(const uint8_t* bookmark) const {
  // Asked once per record of a scan: compared where the cursor keeps its
  // position, as GetBookmark would hand it out (zeros past what it holds).
  const std::vector<uint8_t>& here = cursor_->RemoteState().bookmark;
  const size_t n = std::min<size_t>(here.size(), bookmark_size_);
  if (n != 0 && std::memcmp(here.data(), bookmark, n) != 0) return false;
  for (size_t i = n; i < bookmark_size_; ++i)
    if (bookmark[i] != 0) return false;
  return true;
}

TBookmark TKVDBDataSet::GetBookmarkData(const uint8_t* buffer) const {
  return TBookmark(buffer + bookmark_offset_, buffer + bookmark_offset_ + bookmark_size_);
}

void TKVDBDataSet::SetBookmarkData(uint8_t* buffer, const TBookmark& bookmark) {
  std::memset(buffer + bookmark_offset_, 0, bookmark_size_);
  std::memcpy(buffer + bookmark_offset_, bookmark.data(), std::min<size_t>(bookmark.size(), bookmark_size_));
}

TBookmarkFlag TKVDBDataSet::GetBookmarkFlag(const uint8_t* buffer) const {
  return TBookmarkFlag(buffer[info_offset_ + 4]);
}

void TKVDBDataSet::SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) { buffer[info_offset_ + 4] = flag; }

bool TKVDBDataSet::BookmarkValid(const TBookmark& bookmark) {
  if (!cursor_ || bookmark.size() < bookmark_size_) return false;
  UpdateCursorPos();
  return cursor_->SetToBookmark(bookmark.data());
}

int TKVDBDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty() ? 0 : (a.empty() ? 1 : -1);
  if (!cursor_ || a.size() < bookmark_size_ || b.size() < bookmark_size_) return 0;
  const int r = cursor_->CompareBookmarks(a.data(), b.data());
  return r == 2 ? 0 : r;
}

// ---------------------------------------------------------------------------
// Field values

bool TKVDBDataSet::GetFieldData(const TField& field, uint8_t* buffer) {
  if (field.FieldNo() <= 0 || !cursor_) return false;
  const uint8_t* record = GetActiveRecBuf();
  if (!record) return false;
  const uint32_t size = field.DataSize();
  uint32_t offset = 0, bytes = 0;
  if (cursor_->FieldPlace(field.FieldNo(), offset, bytes)) {
    // Straight from the record: the stored bytes, zeros past them.
    if (record[offset] == 0) return false;
    if (buffer) {
      const uint32_t n = std::min(bytes, size);
      std::memcpy(buffer, record + offset + 1, n);
      std::memset(buffer + n, 0, size - n);
    }
    return true;
  }
  const size_t room = size_t(record_size_) + size;
  if (field_scratch_.size() < room) field_scratch_.resize(room);
  std::memset(field_scratch_.data(), 0, size);
  bool is_null = true;
  cursor_->GetFieldValue(field.FieldNo(), record, is_null, field_scratch_.data());
  if (is_null) return false;
  if (buffer) std::memcpy(buffer, field_scratch_.data(), size);
  return true;
}

std::optional<db::TDataSet::TFieldPlace> TKVDBDataSet::FieldPlace(const TField& field) {
  uint32_t offset = 0, bytes = 0;
  if (field.FieldNo() <= 0 || !cursor_ || !cursor_->FieldPlace(field.FieldNo(), offset, bytes)) return std::nullopt;
  return TFieldPlace{offset, offset + 1u, std::min(bytes, field.DataSize())};
}

void TKVDBDataSet::SetFieldData(TField& field, const uint8_t* buffer) {
  switch (State()) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc: break;
    default: DatabaseError("Table is not in edit or insert mode", this);
  }
  if (State() == dsSetKey &&
      (field.FieldNo() < 0 || (!index_fields_.empty() && std::find(index_fields_.begin(), index_fields_.end(),
                                                                   int16_t(field.FieldNo())) == index_fields_.end())))
    DatabaseErrorFmt("Field '%s' is not in the current index", field.DisplayName());
  if (field.FieldNo() <= 0) DatabaseError("Table is not in edit or insert mode", this);
  if (field.IsBlob()) {
    // BLOB contents go through the cursor's BLOB buffer, never the reference.
    if (buffer) DatabaseErrorFmt("Field '%s' cannot be modified", field.DisplayName());
    SetBlobData(field, nullptr);
    return;
  }
  if (field.ReadOnly() && State() != dsSetKey && State() != dsFilter)
    DatabaseErrorFmt("Field '%s' cannot be modified", field.DisplayName());
  uint8_t* record = GetActiveRecBuf();
  if (!record) DatabaseError("Table is not in edit or insert mode", this);
  // The validation handler sees the new value; a refusal puts the old back.
  // Without a handler nothing is kept: a field set once per value of an
  // import copies no record and allocates nothing.
  std::vector<uint8_t> before;
  if (field.OnValidate) before.assign(record, record + record_size_);
  uint8_t* value = nullptr;
  if (buffer) {
    // The cursor reads the field's stored size from the value: whatever of
    // that lies past the field's own data reads as zeros.
    const size_t data = field.DataSize();
    const size_t size = std::max<size_t>(data, cursor_->GetFieldDescriptor(field.FieldNo()).physical_size);
    if (field_value_.size() < size) field_value_.resize(size);
    std::memcpy(field_value_.data(), buffer, data);
    std::memset(field_value_.data() + data, 0, size - data);
    value = field_value_.data();
  }
  cursor_->SetFieldValue(field.FieldNo(), record, false, false, value);
  if (field.OnValidate) {
    try {
      field.Validate();
    } catch (...) {
      std::memcpy(record, before.data(), before.size());
      throw;
    }
  }
  if (State() != dsFilter && State() != dsNewValue) {
    SetModified(true);
    field.Changed();
    DataEvent(deFieldChange, &field);
  }
}

std::optional<std::vector<uint8_t>> TKVDBDataSet::GetBlobData(const TField& field) {
  if (field.FieldNo() <= 0 || !cursor_) return std::nullopt;
  uint8_t* record = GetActiveRecBuf();
  if (!record) return std::nullopt;
  bool is_null = true;
  uint8_t reference[8] = {};
  cursor_->GetFieldValue(field.FieldNo(), record, is_null, reference);
  if (is_null) return std::nullopt;
  return ReadWholeBlob(*cursor_, field.FieldNo(), record, false);
}

bool TKVDBDataSet::IsBlobNull(const TField& field) {
  // The record's BLOB reference tells; the contents stay unread.
  if (field.FieldNo() <= 0 || !cursor_) return true;
  uint8_t* record = GetActiveRecBuf();
  if (!record) return true;
  bool is_null = true;
  uint8_t reference[8] = {};
  cursor_->GetFieldValue(field.FieldNo(), record, is_null, reference);
  return is_null;
}

void TKVDBDataSet::SetBlobData(TField& field, const std::vector<uint8_t>* bytes) {
  auto stream = CreateBlobStream(field, bmWrite);
  if (bytes && !bytes->empty()) stream->Write(bytes->data(), int64_t(bytes->size()));
  stream.reset();
}

Value TKVDBDataSet::GetStateFieldValue(TDataSetState state, const TField& field) {
  const TDataSetState old = SetTempState(state);
  Value v;
  try {
    v = field.GetValue();
  } catch (...) {
    RestoreState(old);
    throw;
  }
  RestoreState(old);
  return v;
}

std::unique_ptr<TKVDBBlobStream> TKVDBDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  return std::make_unique<TKVDBBlobStream>(field, mode);
}

void TKVDBDataSet::CloseBlob(TField& field) {
  uint8_t* record = GetActiveRecBuf();
  if (cursor_ && record) cursor_->FreeBlob(field.FieldNo(), record, false, false);
}

// ---------------------------------------------------------------------------
// Editing

void TKVDBDataSet::ClearBlobModified() {
  // Most tables have no BLOB field: the walk over every field is for those.
  if (cursor_ && !cursor_->IsRemote() && cursor_->GetBlobFieldCount() == 0) return;
  // The field list changes only while the dataset is closed, and each open
  // and close gives the layout a new serial.
  if (blob_fields_layout_ != FieldLayoutSerial()) {
    blob_fields_.clear();
    for (int i = 0; i < FieldCount(); ++i)
      if (Fields(i)->IsBlob()) blob_fields_.push_back(Fields(i));
    blob_fields_layout_ = FieldLayoutSerial();
  }
  for (db::TField* field : blob_fields_)
    if (field->Modified()) field->SetModified(false);
}

void TKVDBDataSet::InternalEdit() {
  uint8_t* record = ActiveBuffer();
  const uint16_t status = cursor_->GetCurRecord(record, true);
  std::memcpy(old_record_.data(), record, record_size_);
  cursor_->RaiseIfError(status);
}

void TKVDBDataSet::InternalPost() {
  posted_append_ = false;
  uint8_t* record = ActiveBuffer();
  if (State() == dsEdit) {
    cursor_->ModifyRecord(record);
  } else if (next_append_hint_ < hint_digests_.size()) {
    const size_t n = next_append_hint_++;
    AppendDigestHint hint;
    hint.record = hint_records_.data() + n * record_size_;
    hint.digest = hint_digests_[n].data();
    RecordAppendOptions options;
    options.digest_hint = &hint;
    cursor_->AppendRecord(record, options);
  } else {
    cursor_->AppendRecord(record);
  }
  // The written BLOB buffers stay open in the cursor after the write, no
  // longer named by any record: let them go, or every posted BLOB would hold
  // one of the cursor's 128 slots until the dataset closes. A remote cursor
  // holds a buffer here for each one of the server's: with none, there is
  // nothing to ask the server to free.
  if (!cursor_->IsRemote() || cursor_->OpenBlobCount() > 0) cursor_->FreeAllBlobs(true);
  ClearBlobModified();
  posted_append_ = State() == dsInsert;
}

void TKVDBDataSet::SetActiveRecordBytes(const uint8_t* bytes) {
  if (State() != dsInsert && State() != dsEdit) DatabaseError("Table is not in edit or insert mode", this);
  std::memcpy(GetActiveRecordBuffer(), bytes, record_size_);
  SetModified(true);
}

void TKVDBDataSet::PrepareAppends(const std::vector<const uint8_t*>& records) {
  next_append_hint_ = 0;
  CheckActive();
  if (!cursor_->PrepareAppendDigests(records.data(), records.size(), hint_records_, hint_digests_))
    hint_digests_.clear();
}

void TKVDBDataSet::InternalCancel() {
  if (State() == dsEdit) cursor_->CancelRecord();
  cursor_->FreeRecordBlobs(ActiveBuffer());
  ClearBlobModified();
}

void TKVDBDataSet::InternalDelete() {
  InternalCancel();
  cursor_->DeleteRecord(ActiveBuffer());
}

}  // namespace kvdb

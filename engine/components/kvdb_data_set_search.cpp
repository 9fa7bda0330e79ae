// TKVDBDataSet: index switching, the key buffers, key search and key ranges.
#include <algorithm>
#include <cstring>

#include "engine/components/kvdb_data_set.h"
#include "engine/core/coding.h"
#include "engine/cursor/data_cursor.h"

namespace kvdb {

using namespace db;

namespace {
// A key buffer is this header followed by a record image: byte 0 is the modified flag, bytes 4 to
// 7 hold the number of key fields, and the record starts at byte 8.
constexpr uint32_t kKeyHeader = 8;

bool KeyModified(const std::vector<uint8_t>& key) { return !key.empty() && key[0] != 0; }
int32_t KeyFields(const std::vector<uint8_t>& key) { return key.empty() ? 0 : GetI32(key.data() + 4); }
}  // namespace

// ---------------------------------------------------------------------------
// Index

void TKVDBDataSet::SetIndexName(std::string_view name) {
  if (Active())
    SwitchToIndex(name);
  else
    index_name_ = std::string(name);
}

// The range goes first because its keys belong to the old index. UpdateCursorPos must run before
// the switch, so that the record the cursor carries over is the dataset's current one.
void TKVDBDataSet::SwitchToIndex(std::string_view name) {
  CheckBrowseMode();
  ResetCursorRange();
  UpdateCursorPos();
  cursor_->SetIndexName(name);
  index_name_ = std::string(name);
  index_fields_.clear();
  // Another index gives bookmarks of another size: the buffers change with it.
  ComputeLayout();
  old_record_.assign(buffer_size_, 0);
  try {
    ReallocateBuffers();
    for (auto& b : key_buffers_) InitKeyBuffer(b);
  } catch (...) {
    // The cursor already uses the new index here, so the old buffer layout no longer fits it; the
    // dataset closes before the error goes on.
    Close();
    throw;
  }
  GetIndexInfo();
  // The cursor kept its record across the switch; read it under the new order.
  ResyncAtCursor();
}

void TKVDBDataSet::GetIndexInfo() {
  index_fields_.clear();
  if (!cursor_) return;
  const uint8_t n = cursor_->CurrentIndexNumber();
  if (n == 255) return;  // natural order
  const IndexDescriptor& d = cursor_->GetIndexDef(n);
  index_fields_.assign(d.fields.begin(), d.fields.begin() + d.field_count);
}

TField* TKVDBDataSet::GetIndexField(int index) {
  if (index < 0 || index >= IndexFieldCount()) DatabaseError("Field index out of range", this);
  const int16_t number = index_fields_[size_t(index)];
  TField* field = FieldByNumber(number);
  if (!field) {
    // Only the error text uses this name: 0 gives RecordID, a negative number RecordHash, and a
    // descriptor with the same number overrides either.
    std::string name = number == 0 ? "RecordID" : number < 0 ? "RecordHash" : "";
    for (const FieldDescriptor& d : cursor_->FieldDescriptors())
      if (d.number == number) name = d.name;
    DatabaseErrorFmt("Cannot access index field '%s'", name);
  }
  return field;
}

// ---------------------------------------------------------------------------
// Key buffers

void TKVDBDataSet::InitKeyBuffer(std::vector<uint8_t>& buffer) {
  // Zeroed header bytes mean not modified and no key fields, which is what KeyModified and
  // KeyFields report for an unset key.
  buffer.assign(kKeyHeader + record_size_, 0);
  if (cursor_) cursor_->InitRecord(buffer.data() + kKeyHeader);
}

void TKVDBDataSet::SetKeyBuffer(KeyRole role, bool clear) {
  CheckBrowseMode();
  key_role_ = role;
  // PostKeyBuffer(false) restores the key from this copy, so it must be taken before the buffer is
  // cleared.
  key_buffers_[kKeySave] = key_buffers_[role];
  if (clear) InitKeyBuffer(key_buffers_[role]);
  SetState(dsSetKey);
  // Starting from the stored flag keeps a key set when it is reopened without clearing and posted
  // unchanged.
  SetModified(KeyModified(key_buffers_[role]));
  DataEvent(deDataSetChange);
}

void TKVDBDataSet::PostKeyBuffer(bool commit) {
  DataEvent(deCheckBrowseMode);
  std::vector<uint8_t>& key = key_buffers_[key_role_];
  if (commit)
    key[0] = Modified() ? 1 : 0;
  else
    key = key_buffers_[kKeySave];
  SetState(dsBrowse);
  DataEvent(deDataSetChange);
}

int32_t TKVDBDataSet::KeyFieldCount() const { return KeyFields(key_buffers_[key_role_]); }

void TKVDBDataSet::SetKeyFieldCount(int32_t count) {
  if (State() != dsSetKey) DatabaseError("Dataset not in edit or insert mode", this);
  PutI32(key_buffers_[key_role_].data() + 4, count);
}

// Values fill the index fields in order and may be fewer: two values on a three-field index store
// a count of 2. Too many values fail before the old key is touched; a later failure puts the old
// key back.
void TKVDBDataSet::FillKeyBuffer(KeyRole role, const std::vector<Value>& values) {
  if (int(values.size()) > IndexFieldCount()) DatabaseError("Field index out of range", this);
  SetKeyBuffer(role, true);
  try {
    for (size_t i = 0; i < values.size(); ++i) GetIndexField(int(i))->SetValue(values[i]);
    SetKeyFieldCount(int32_t(values.size()));
  } catch (...) {
    PostKeyBuffer(false);
    throw;
  }
  PostKeyBuffer(true);
}

// ---------------------------------------------------------------------------
// Key search

bool TKVDBDataSet::SearchKey(bool nearest) {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  const std::vector<uint8_t>& key = key_buffers_[kKeyLookup];
  const int32_t fields = KeyFields(key);
  bool found = cursor_->Find(false, key.data() + kKeyHeader, nullptr, 0, nearest, fields);
  // After a failed exact search the loaded records stay and AfterScroll does not fire, though
  // BeforeScroll already has. A nearest search resyncs even when it returns false.
  if (found || nearest) {
    ResyncAtCursor();
    if (AfterScroll) AfterScroll(*this);
  }
  return found;
}

bool TKVDBDataSet::GotoKey() { return SearchKey(false); }
void TKVDBDataSet::GotoNearest() { SearchKey(true); }

bool TKVDBDataSet::FindKey(const std::vector<Value>& values) {
  CheckBrowseMode();
  FillKeyBuffer(kKeyLookup, values);
  return GotoKey();
}

void TKVDBDataSet::FindNearest(const std::vector<Value>& values) {
  CheckBrowseMode();
  FillKeyBuffer(kKeyLookup, values);
  GotoNearest();
}

// ---------------------------------------------------------------------------
// Ranges

bool TKVDBDataSet::SetCursorRange() {
  if (!cursor_) return false;
  const auto& start = key_buffers_[kKeyRangeStart];
  const auto& end = key_buffers_[kKeyRangeEnd];
  // Whole buffers are compared, header included, so a changed field count alone reapplies the
  // range. On false, ApplyRange leaves the dataset where it is.
  if (start == key_buffers_[kKeyAppliedStart] && end == key_buffers_[kKeyAppliedEnd]) return false;
  std::vector<uint8_t> start_key(cursor_->KeyLength(), 0), end_key(cursor_->KeyLength(), 0);
  const bool has_start = KeyModified(start), has_end = KeyModified(end);
  if (has_start) cursor_->BuildKey(start.data() + kKeyHeader, start_key.data());
  if (has_end) cursor_->BuildKey(end.data() + kKeyHeader, end_key.data());
  cursor_->SetRange(true, has_start ? start_key.data() : nullptr, KeyFields(end), has_end ? end_key.data() : nullptr,
                    KeyFields(start));
  key_buffers_[kKeyAppliedStart] = start;
  key_buffers_[kKeyAppliedEnd] = end;
  return true;
}

bool TKVDBDataSet::ResetCursorRange() {
  if (!cursor_ || !cursor_->RangeActive()) return false;
  cursor_->ResetRange();
  // With the applied copies blanked, the same range can be applied again later instead of being
  // taken as already in force.
  InitKeyBuffer(key_buffers_[kKeyAppliedStart]);
  InitKeyBuffer(key_buffers_[kKeyAppliedEnd]);
  return true;
}

void TKVDBDataSet::ApplyRange() {
  CheckBrowseMode();
  if (SetCursorRange()) First();
}

void TKVDBDataSet::CancelRange() {
  CheckBrowseMode();
  UpdateCursorPos();
  if (ResetCursorRange()) ResyncAtCursor();
}

// An empty list sets no field, so its key posts as unmodified and SetCursorRange passes a null
// pointer for that end.
void TKVDBDataSet::SetRange(const std::vector<Value>& start, const std::vector<Value>& end) {
  CheckBrowseMode();
  FillKeyBuffer(kKeyRangeStart, start);
  FillKeyBuffer(kKeyRangeEnd, end);
  ApplyRange();
}

}  // namespace kvdb

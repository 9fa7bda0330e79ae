// BLOB buffers, filters and callbacks of a remote cursor.
//
// A remote cursor's BLOB lives in two places: the server's buffer, whose
// handle the server writes into the record, and the client's copy, loaded
// whole with the open. Reads and writes work on the copy; the changed copies
// travel to the server with the append or modify that posts their record.
//
// Filters live on the server; the client keeps a proxy per filter with the
// server's handle. A callback filter stays a routine of the client, which the
// server asks about each record it judges.
#include <algorithm>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/remote_cursor.h"
#include "engine/expr/serialized_tree.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/remote_session.h"

namespace kvdb {

namespace {

constexpr uint64_t kOldFilterFlagsVersion = 41100;
constexpr uint64_t kActivationTimeVersion = 40600;

}  // namespace

// ---- BLOB buffers ----

uint32_t TRemoteCursor::OpenBlob(TDataCursor& cursor, int32_t field_no, uint8_t* record, uint8_t mode,
                                 bool use_table_field, bool temporary, std::vector<uint8_t>& contents) {
  const uint32_t record_size = cursor.GetRecordSize();
  ItemWriter w;
  w.U16(uint16_t(int16_t(field_no)));
  w.Bytes(record, record_size);
  w.U8(mode);
  w.U8(use_table_field ? 1 : 0);
  w.U8(temporary ? 1 : 0);
  const std::vector<uint8_t> reply = Request(cursor, REQUEST_OPENBLOB, w);
  ItemReader in(reply);
  // The record comes back with its field naming the server's buffer.
  std::vector<uint8_t> answered(record_size);
  in.Fixed(answered.data(), answered.size());
  const int32_t size = in.I32();
  const std::string_view bytes = in.Item();
  if (size < 0 || uint32_t(size) > kMaxBlobSize || bytes.size() != size_t(size)) RaiseError(KVDB_UNCOMPRESS);
  std::copy(answered.begin(), answered.end(), record);
  contents.assign(bytes.begin(), bytes.end());
  return uint32_t(size);
}

void TRemoteCursor::FreeBlob(TDataCursor& cursor, int32_t field_no, uint8_t* record, bool use_table_field) {
  if (cursor.RemoteHandle() == 0) return;  // no server cursor, no buffer there
  ItemWriter w;
  w.U16(uint16_t(int16_t(field_no)));
  w.Bytes(record, cursor.GetRecordSize());
  w.U8(use_table_field ? 1 : 0);
  w.U8(1);
  Request(cursor, REQUEST_FREEBLOB, w);
}

void TRemoteCursor::FreeAllBlobs(TDataCursor& cursor, bool all) {
  if (cursor.RemoteHandle() == 0) return;
  ItemWriter w;
  w.U8(all ? 1 : 0);
  Request(cursor, REQUEST_FREEALLBLOBS, w);
}

void WriteRecordBlobs(TDataCursor& cursor, const uint8_t* record, ItemWriter& out) {
  // Only the buffers the posted record names go: a changed buffer of a
  // record whose edit was cancelled stays behind, as it does locally.
  std::vector<int32_t> named;
  for (const FieldDescriptor& f : cursor.FieldDescriptors())
    if (f.data_type == dtBlob) named.push_back(GetI32(record + f.offset + 1));
  const BlobBufferSet& set = cursor.BlobBuffers();
  std::vector<const TBlobBuffer*> changed;
  for (size_t i = 0; i < set.Count(); ++i) {
    const TBlobBuffer& b = set.At(i);
    if (!b.modified_ || b.mode_ == TDataCursor::kBlobTriggerView) continue;
    if (std::find(named.begin(), named.end(), -int32_t(b.Handle())) != named.end()) changed.push_back(&b);
  }
  // The changed BLOBs of one post belong to one record: a buffer opened for
  // another record must not be given to this one.
  for (const TBlobBuffer* b : changed) {
    if (b->record_id_ != changed.front()->record_id_ || b->record_number_ != changed.front()->record_number_)
      RaiseError(KVDB_MEMOCORRUPT, cursor.NameArgs());
    if (b->server_handle_ == 0 || b->server_handle_ > 0x7FFFFFFFu)
      RaiseError(KVDB_INVALIDBLOBHANDLE, cursor.NameArgs());
  }
  out.I32(int32_t(changed.size()));
  for (const TBlobBuffer* b : changed) {
    out.I32(int32_t(b->server_handle_));
    out.U8(b->temporary_ ? 1 : 0);
    out.I32(int32_t(b->size_));
    if (b->size_ > 0) out.Bytes(b->contents_.data(), b->size_);
  }
}

std::vector<uint8_t> RecordForServer(TDataCursor& cursor, const uint8_t* record) {
  std::vector<uint8_t> sent(record, record + cursor.GetRecordSize());
  const BlobBufferSet& set = cursor.BlobBuffers();
  for (const FieldDescriptor& f : cursor.FieldDescriptors()) {
    if (f.data_type != dtBlob || size_t(f.offset) + 5 > sent.size()) continue;
    const int32_t reference = GetI32(sent.data() + f.offset + 1);
    if (reference >= 0) continue;
    for (size_t i = 0; i < set.Count(); ++i) {
      const TBlobBuffer& b = set.At(i);
      if (-int64_t(b.Handle()) != reference || b.server_handle_ == 0 || b.server_handle_ > 0x7FFFFFFFu) continue;
      PutI32(sent.data() + f.offset + 1, -int32_t(b.server_handle_));
      break;
    }
  }
  return sent;
}

void AdoptCloneBlobs(TDataCursor& cursor, uint8_t* record, ItemReader& in) {
  const uint32_t record_size = cursor.GetRecordSize();
  for (const FieldDescriptor& f : cursor.FieldDescriptors()) {
    if (f.data_type != dtBlob || size_t(f.offset) + 5 > record_size || record[f.offset] == 0) continue;
    const int32_t reference = GetI32(record + f.offset + 1);
    if (reference >= 0) continue;
    const int32_t size = in.I32();
    if (size < 0 || uint32_t(size) > kMaxBlobSize) RaiseError(KVDB_UNCOMPRESS);
    std::string_view bytes;
    if (size > 0) bytes = in.Item();
    if (bytes.size() != size_t(size)) RaiseError(KVDB_UNCOMPRESS);
    // The field names a server buffer, which may share its number with one
    // of the client's: open a fresh buffer, then tie it to the server's.
    PutI32(record + f.offset + 1, 0);
    cursor.OpenBlob(f.number, record, {.no_request = true, .temporary = true, .mode = kBlobWrite});
    const int32_t mine = GetI32(record + f.offset + 1);
    const BlobBufferSet& set = cursor.BlobBuffers();
    for (size_t i = 0; i < set.Count(); ++i) {
      TBlobBuffer& b = set.At(i);
      if (-int64_t(b.Handle()) != mine) continue;
      b.server_handle_ = uint32_t(-int64_t(reference));
      break;
    }
    if (size > 0)
      cursor.PutBlob(f.number, record, false, uint32_t(size), reinterpret_cast<const uint8_t*>(bytes.data()), 0);
  }
}

void RecordBlobsPosted(TDataCursor& cursor) {
  // The server wrote them and freed its temporary buffers; the client's
  // copies now hold what is stored.
  const BlobBufferSet& set = cursor.BlobBuffers();
  for (size_t i = 0; i < set.Count(); ++i) {
    TBlobBuffer& b = set.At(i);
    if (b.mode_ != TDataCursor::kBlobTriggerView) b.modified_ = false;
  }
  cursor.FreeAllBlobs(false, true);
}

// ---- filters ----

TRemoteCursor::RemoteFilter TRemoteCursor::AddExpressionFilter(TDataCursor& cursor, std::string_view text,
                                                               const TExpToken* expression, bool no_partial_compare,
                                                               bool case_insensitive, bool estimate, bool late) {
  const uint64_t server = client_.ServerVersion();
  ItemWriter w;
  if (!text.empty()) {
    // The server parses the text against its table, as a local cursor does.
    w.I32(0);
    w.Bytes(nullptr, 0);
  } else {
    if (expression == nullptr) RaiseError(KVDB_INVALIDFILTER, cursor.NameArgs());
    std::vector<uint8_t> tree;
    if (server <= kOldWireKindsVersion) {
      // An old server numbers node kinds the old way; the proxy keeps the
      // renumbered tree, as that server does.
      ExpressionKindsToWire(const_cast<TExpToken*>(expression));
    }
    WriteExpressionTree(expression, tree);
    w.I32(int32_t(tree.size()));
    w.Bytes(tree.data(), tree.size());
  }
  w.U8(1);  // the server's tree is its own
  w.U8(late ? 1 : 0);
  if (server < kOldFilterFlagsVersion) w.U8(0);
  w.U8(estimate ? 1 : 0);
  if (!text.empty()) {
    w.Bytes(text.data(), text.size());
    w.U8(no_partial_compare ? 1 : 0);
    w.U8(case_insensitive ? 1 : 0);
  }
  const std::vector<uint8_t> reply = Request(cursor, REQUEST_ADDEXPRFILTER, w);
  ItemReader in(reply);
  RemoteFilter filter;
  filter.handle = in.U32();
  filter.level = in.U8();
  if (filter.level > 2) filter.level = 0;
  return filter;
}

TRemoteCursor::RemoteFilter TRemoteCursor::AddCallbackFilter(TDataCursor& cursor, bool late) {
  ItemWriter w;
  w.U8(late ? 1 : 0);
  if (client_.ServerVersion() < kOldFilterFlagsVersion) w.U8(0);
  w.U8(0);
  const std::vector<uint8_t> reply = Request(cursor, REQUEST_ADDCALLBACKFILTER, w);
  ItemReader in(reply);
  RemoteFilter filter;
  filter.handle = in.U32();
  return filter;
}

void TRemoteCursor::FilterRequest(TDataCursor& cursor, uint16_t code, uint32_t handle) {
  ItemWriter w;
  AddPosition(cursor, w);
  w.U32(handle);
  const std::vector<uint8_t> reply = Request(cursor, code, w);
  ItemReader in(reply);
  // An activation says first how long the filter took to build.
  if (code == REQUEST_ACTIVATEFILTER && client_.ServerVersion() >= kActivationTimeVersion) (void)in.F64();
  ReadState(cursor, in);
}

void TRemoteCursor::DropFilter(TDataCursor& cursor, uint32_t handle) {
  FilterRequest(cursor, REQUEST_DROPFILTER, handle);
}
void TRemoteCursor::ActivateFilter(TDataCursor& cursor, uint32_t handle) {
  FilterRequest(cursor, REQUEST_ACTIVATEFILTER, handle);
}
void TRemoteCursor::DeactivateFilter(TDataCursor& cursor, uint32_t handle) {
  FilterRequest(cursor, REQUEST_DEACTIVATEFILTER, handle);
}

// ---- the server's callbacks ----

void CursorCallbacks::Progress(int percent) { cursor_.DoProgress(percent); }
void CursorCallbacks::SteppedProgress(const std::string& step, int percent) {
  cursor_.DoSteppedProgress(step, percent);
}
void CursorCallbacks::Log(const std::string& text) { cursor_.DoLog(text); }
void CursorCallbacks::DataLost(uint8_t cause, const std::string& context, bool& go_on, bool& stop_asking) {
  cursor_.DoDataLost(TDataLossCause(cause), context, go_on, stop_asking);
}

bool CursorCallbacks::FilterRecord(const uint8_t* record, uint32_t size, int32_t record_number) {
  // The cursor's first callback filter judges; without one nothing passes.
  // A record of another size is not one of this cursor's.
  TFilter* filter = cursor_.FirstCallbackFilter();
  if (filter == nullptr || !filter->CallbackRoutine || size != cursor_.GetRecordSize()) return false;
  return filter->CallbackRoutine(size, record, record_number);
}

uint8_t CursorCallbacks::LoadError(const uint8_t* stream_record, const uint8_t* table_record, uint32_t size,
                                   int32_t record_id, uint8_t operation, bool retry, const std::exception_ptr& error) {
  if (size != cursor_.GetRecordSize() || operation > 2) RaiseError(KVDB_UNCOMPRESS);
  uint8_t action = 0;
  cursor_.DoLoadError(record_id, stream_record, action, retry, LoadErrorOperation(operation), error, table_record);
  return action;  // the server's load reads it as a local one does
}

}  // namespace kvdb

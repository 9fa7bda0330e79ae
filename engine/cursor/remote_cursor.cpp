// Life, navigation, reading, changes, locks, search and ranges of a remote cursor.
#include "engine/cursor/remote_cursor.h"

#include <algorithm>

#include "engine/core/engine_error.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/remote_session.h"

namespace kvdb {

// The session's cursors are made here, where the cursor side is known.
std::unique_ptr<RemoteCursorLink> TRemoteSession::NewCursorLink() { return std::make_unique<TRemoteCursor>(*this); }

TRemoteCursor::TRemoteCursor(TRemoteSession& client) : client_(client) {}
TRemoteCursor::~TRemoteCursor() = default;

uint32_t TRemoteCursor::EnsureHandle(TDataCursor& cursor) {
  if (cursor.RemoteHandle() != 0) return cursor.RemoteHandle();
  ItemWriter w;
  w.U32(cursor.GetDirectory()->RemoteHandle());
  const std::vector<uint8_t> payload = client_.Request(REQUEST_CREATECURSOR, w);
  ItemReader in(payload);
  cursor.SetRemoteHandle(in.U32());
  return cursor.RemoteHandle();
}

std::vector<uint8_t> TRemoteCursor::Request(TDataCursor& cursor, uint16_t code, const ItemWriter& items_after_handle) {
  ItemWriter w;
  w.U32(EnsureHandle(cursor));
  w.Append(items_after_handle.Buffer());
  CursorCallbacks callbacks(cursor);
  return client_.Request(code, w, &callbacks);
}

namespace {

// Until the cursor keeps what the server tells it, the opening's items are
// read past, so the statement's own items after them are read right.
void SkipTableHeaders(ItemReader& in, uint64_t server_version) {
  constexpr size_t kHeader = 512;
  in.U8();
  in.U8();
  std::vector<uint8_t> header(kHeader);
  in.Fixed(header.data(), kHeader);
  if (server_version >= 41600) in.Text();
  const uint16_t fields = uint16_t(header[47] | (header[48] << 8));
  for (uint16_t i = 0; i < fields; ++i) in.Item();
  in.Fixed(header.data(), kHeader);
  const uint8_t secondary = header[33];
  for (uint32_t i = 0; i <= secondary; ++i) in.Item();
  in.Item();
  in.Fixed(header.data(), kHeader);
}

void SkipCursorState(ItemReader& in) {
  for (int i = 0; i < 5; ++i) in.I32();
  in.F64();
  in.I32();
  in.Item();
  in.U8();
  in.U8();
}

}  // namespace

void TRemoteCursor::AdoptOpened(TDataCursor& cursor, uint32_t handle, ItemReader& in) {
  cursor.SetRemoteHandle(handle);
  // The headers block starts with two one-byte items, the state block with
  // a four-byte one.
  ItemReader probe = in;
  if (probe.Item().size() == 1)
    SkipTableHeaders(in, std::min<uint64_t>(client_.ServerVersion(), uint64_t(client_.Settings().client_version)));
  SkipCursorState(in);
  in.U8();
}

void TRemoteCursor::ReadResultState(TDataCursor& cursor, ItemReader& in) { SkipCursorState(in); }

void TRemoteCursor::Unavailable(const char* operation) {
  ErrorArgs args;
  args.message = std::string(operation) + " is not available on a remote cursor yet";
  RaiseError(KVDB_REMOTEINVREQUEST, args);
}

void TRemoteCursor::OpenCursor(TDataCursor& cursor, bool keep_request_lock) { Unavailable("OpenCursor"); }

void TRemoteCursor::CloseCursor(TDataCursor& cursor) { Unavailable("CloseCursor"); }

void TRemoteCursor::FreeCursor(TDataCursor& cursor) { Unavailable("FreeCursor"); }

void TRemoteCursor::Refresh(TDataCursor& cursor) { Unavailable("Refresh"); }

void TRemoteCursor::SetToBegin(TDataCursor& cursor) { Unavailable("SetToBegin"); }

void TRemoteCursor::SetToEnd(TDataCursor& cursor) { Unavailable("SetToEnd"); }

bool TRemoteCursor::SetToRecNo(TDataCursor& cursor, int32_t rec_no) { Unavailable("SetToRecNo"); }

bool TRemoteCursor::SetToBookmark(TDataCursor& cursor, const uint8_t* bookmark, bool nearest, bool no_sync) {
  Unavailable("SetToBookmark");
}

void TRemoteCursor::SetToCursor(TDataCursor& cursor, TDataCursor& other) { Unavailable("SetToCursor"); }

uint16_t TRemoteCursor::GetCurRecord(TDataCursor& cursor, uint8_t* buffer, bool lock) { Unavailable("GetCurRecord"); }

uint16_t TRemoteCursor::CloneCurRecord(TDataCursor& cursor, uint8_t* buffer) { Unavailable("CloneCurRecord"); }

uint16_t TRemoteCursor::GetNextRecord(TDataCursor& cursor, uint8_t* buffer) { Unavailable("GetNextRecord"); }

uint16_t TRemoteCursor::GetPriorRecord(TDataCursor& cursor, uint8_t* buffer) { Unavailable("GetPriorRecord"); }

bool TRemoteCursor::Find(TDataCursor& cursor, const uint8_t* key, int32_t field_count, bool nearest,
                         uint16_t partial_length, uint8_t* record_out) {
  Unavailable("Find");
}

bool TRemoteCursor::Locate(TDataCursor& cursor, uint16_t field_count, const int16_t* field_numbers,
                           const uint8_t* record, uint8_t* record_out, uint16_t partial_length, bool case_insensitive) {
  Unavailable("Locate");
}

void TRemoteCursor::SetRange(TDataCursor& cursor, const uint8_t* start_key, int32_t start_fields,
                             const uint8_t* end_key, int32_t end_fields) {
  Unavailable("SetRange");
}

void TRemoteCursor::ResetRange(TDataCursor& cursor) { Unavailable("ResetRange"); }

void TRemoteCursor::AppendRecord(TDataCursor& cursor, uint8_t* buffer, bool reposition) { Unavailable("AppendRecord"); }

void TRemoteCursor::ModifyRecord(TDataCursor& cursor, uint8_t* buffer, bool unlock_after, bool reposition) {
  Unavailable("ModifyRecord");
}

void TRemoteCursor::DeleteRecord(TDataCursor& cursor, uint8_t* buffer, bool reposition) { Unavailable("DeleteRecord"); }

void TRemoteCursor::CancelRecord(TDataCursor& cursor) { Unavailable("CancelRecord"); }

void TRemoteCursor::UnlockRecord(TDataCursor& cursor, int32_t record_number) { Unavailable("UnlockRecord"); }

void TRemoteCursor::LockTable(TDataCursor& cursor) { Unavailable("LockTable"); }

void TRemoteCursor::UnlockTable(TDataCursor& cursor) { Unavailable("UnlockTable"); }

bool TRemoteCursor::LockSemaphore(TDataCursor& cursor, uint32_t n) { Unavailable("LockSemaphore"); }

bool TRemoteCursor::UnlockSemaphore(TDataCursor& cursor, uint32_t n) { Unavailable("UnlockSemaphore"); }

void TRemoteCursor::FlushBuffers(TDataCursor& cursor, bool force, bool trim, bool blobs, bool indexes, bool data) {
  Unavailable("FlushBuffers");
}

void TRemoteCursor::FlushOSBuffers(TDataCursor& cursor) { Unavailable("FlushOSBuffers"); }

uint64_t TRemoteCursor::GetTableSize(TDataCursor& cursor) { Unavailable("GetTableSize"); }

void TRemoteCursor::SetIndexName(TDataCursor& cursor, std::string_view name) { Unavailable("SetIndexName"); }

void TRemoteCursor::GetDataHeader(TDataCursor& cursor, uint8_t* header, std::string& password) {
  Unavailable("GetDataHeader");
}

}  // namespace kvdb

// Life, navigation, reading, changes, locks, search and ranges of a remote cursor.
#include "engine/cursor/remote_cursor.h"

#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_session.h"
#include "engine/storage/open_table.h"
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

namespace {

constexpr int64_t kTablePasswordVersion = 41600;
constexpr size_t kHeaderBytes = 512;
constexpr size_t kStateItems = 10;
constexpr size_t kMostBookmarkBytes = 4096;
constexpr uint16_t kLocateFields = 128;
// One read-ahead group without its bookmark and record bytes: the counts of
// its twelve items, the status, six 32-bit numbers, the date-time and the two
// end flags.
constexpr size_t kGroupFixedBytes = 12 * 4 + 2 + 6 * 4 + 8 + 2;

// Requests that leave the position alone: they do not end a kept reply.
bool KeepsPosition(uint16_t code) {
  switch (code) {
    case REQUEST_FLUSHBUFFERS:
    case REQUEST_FLUSHOSBUFFERS:
    case REQUEST_UNLOCKTABLE:
    case REQUEST_UNLOCKRECORD:
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE:
    case REQUEST_GETDATAHEADER:
    case REQUEST_CALLBACKRESPONSE: return true;
    default: return code >= REQUEST_OPENBLOB && code <= REQUEST_ADDCALLBACKFILTER;
  }
}

// What the server describes is checked as a damaged file would be.
[[noreturn]] void BadReply() { RaiseError(KVDB_UNCOMPRESS); }

size_t CountItems(const std::vector<uint8_t>& payload) {
  ItemReader scan(payload);
  size_t n = 0;
  while (!scan.AtEnd()) {
    scan.Item();
    ++n;
  }
  return n;
}

}  // namespace

std::vector<uint8_t> TRemoteCursor::Request(TDataCursor& cursor, uint16_t code, const ItemWriter& items_after_handle) {
  ItemWriter w;
  w.U32(EnsureHandle(cursor));
  w.Append(items_after_handle.Buffer());
  if (!KeepsPosition(code)) position_code_ = code;
  ++requests_sent_;
  CursorCallbacks callbacks(cursor);
  return client_.Request(code, w, &callbacks);
}

void TRemoteCursor::Unavailable(const char* operation) {
  ErrorArgs args;
  args.message = std::string(operation) + " is not available on a remote cursor yet";
  RaiseError(KVDB_REMOTEINVREQUEST, args);
}

void TRemoteCursor::AddPosition(TDataCursor& cursor, ItemWriter& items) const {
  // The bookmark is taken in its place in the request.
  const uint16_t size = cursor.GetBookmarkSize();
  uint8_t* at = items.Grow(size);
  if (size > 0) cursor.GetBookmark(at);
  items.U8(cursor.IsBOF() ? 1 : 0);
  items.U8(cursor.IsEOF() ? 1 : 0);
}

namespace {

// The cursor state block's values as they came.
struct StateValues {
  int32_t record_number = 0;
  int32_t physical_record_number = 0;
  int32_t record_count = 0;
  int32_t physical_count = 0;
  int32_t last_autoinc = 0;
  double last_updated = 0;
  int32_t total_count = 0;
  std::string_view bookmark;
  bool bof = false;
  bool eof = false;
};

void ApplyState(TDataCursor& cursor, const StateValues& v) {
  if (v.physical_count < 0 || v.total_count < 0 || v.record_count < 0 || v.bookmark.size() > kMostBookmarkBytes)
    BadReply();
  if (TDataTable* t = cursor.GetTable())
    t->DataFile()->SetRemoteCounts(v.physical_count, v.last_autoinc, v.last_updated, v.total_count);
  cursor.SetRemoteState(v.record_number, v.physical_record_number, v.record_count,
                        reinterpret_cast<const uint8_t*>(v.bookmark.data()), v.bookmark.size(), v.bof, v.eof);
}

// A read-ahead group laid out as every server writes it (status, state
// block with a bookmark of `bookmark_size`, record of `record_size`), each
// item's count checked at its fixed place: the values are taken from their
// places without walking the items one by one. False, with nothing taken,
// for anything else; the item-by-item reading then decides.
bool FixedGroupAt(const uint8_t* p, size_t left, size_t bookmark_size, size_t record_size, uint16_t& status,
                  StateValues& v, const uint8_t*& record) {
  if (left < kGroupFixedBytes + bookmark_size + record_size) return false;
  const size_t bm = bookmark_size;
  if (GetU32(p) != 2 || GetU32(p + 6) != 4 || GetU32(p + 14) != 4 || GetU32(p + 22) != 4 || GetU32(p + 30) != 4 ||
      GetU32(p + 38) != 4 || GetU32(p + 46) != 8 || GetU32(p + 58) != 4 || GetU32(p + 66) != bm ||
      GetU32(p + 70 + bm) != 1 || GetU32(p + 75 + bm) != 1 || GetU32(p + 80 + bm) != record_size)
    return false;
  status = GetU16(p + 4);
  v.record_number = GetI32(p + 10);
  v.physical_record_number = GetI32(p + 18);
  v.record_count = GetI32(p + 26);
  v.physical_count = GetI32(p + 34);
  v.last_autoinc = GetI32(p + 42);
  v.last_updated = GetF64(p + 50);
  v.total_count = GetI32(p + 62);
  v.bookmark = std::string_view(reinterpret_cast<const char*>(p + 70), bm);
  v.bof = p[74 + bm] != 0;
  v.eof = p[79 + bm] != 0;
  record = p + 84 + bm;
  return true;
}

}  // namespace

void TRemoteCursor::ReadState(TDataCursor& cursor, ItemReader& in) {
  StateValues v;
  v.record_number = in.I32();
  v.physical_record_number = in.I32();
  v.record_count = in.I32();
  v.physical_count = in.I32();
  v.last_autoinc = in.I32();
  v.last_updated = in.F64();
  v.total_count = in.I32();
  v.bookmark = in.Item();
  v.bof = in.U8() != 0;
  v.eof = in.U8() != 0;
  ApplyState(cursor, v);
}

void TRemoteCursor::ReadTableHeaders(TDataCursor& cursor, ItemReader& in) {
  TDataTable* t = cursor.GetTable();
  if (t == nullptr) BadReply();
  const bool no_changes = in.U8() != 0;
  const bool opened_read_only = in.U8() != 0;
  uint8_t header[kHeaderBytes];
  in.Fixed(header, kHeaderBytes);
  t->DataFile()->SetRemoteHeader(header, kHeaderBytes);
  // Servers of this system never send a table's password; an older one
  // that does is not listened to.
  if (client_.Settings().client_version >= kTablePasswordVersion) in.Text();
  for (uint32_t i = 0; i < t->GetFieldCount(); ++i) {
    const std::string_view item = in.Item();
    t->DataFile()->SetRemoteDescriptor(i, reinterpret_cast<const uint8_t*>(item.data()), item.size());
  }
  in.Fixed(header, kHeaderBytes);
  t->IndexFile()->SetRemoteHeader(header, kHeaderBytes);
  const uint32_t secondary = header[33];
  if (secondary > kIndexSlotCount - 2) BadReply();
  for (uint32_t n = 0; n <= secondary; ++n) {
    const std::string_view item = in.Item();
    t->IndexFile()->SetRemoteDescriptor(n, reinterpret_cast<const uint8_t*>(item.data()), item.size());
  }
  const std::string_view text_index = in.Item();
  t->IndexFile()->SetRemoteDescriptor(kIndexSlotCount - 1, reinterpret_cast<const uint8_t*>(text_index.data()),
                                      text_index.size());
  in.Fixed(header, kHeaderBytes);
  t->BlobFile()->SetRemoteHeader(header, kHeaderBytes);
  t->SetCannotChange(no_changes || opened_read_only);
}

void TRemoteCursor::OpenCursor(TDataCursor& cursor, bool keep_request_lock) {
  (void)keep_request_lock;  // every request holds the session's lock for itself
  kept_.clear();
  kept_at_ = 0;
  ItemWriter w;
  w.Text(cursor.GetTableName());
  w.U8(cursor.IsExclusive() ? 1 : 0);
  w.U8(cursor.IsReadOnly() ? 1 : 0);
  if (adopting_ != nullptr) {
    // The server opened this cursor for an SQL result: its reply is read
    // from the statement's, and no request goes out. The headers block
    // starts with a one-byte item, the state block with a four-byte one.
    ItemReader& in = *adopting_;
    ItemReader probe = in;
    ReadOpening(cursor, in, probe.Item().size() == 1);
    return;
  }
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_OPENCURSOR, w);
  ItemReader in(payload);
  // The headers come only with the session's first open of the table; the
  // state and the index number always end the reply.
  ReadOpening(cursor, in, CountItems(payload) > kStateItems + 1);
}

void TRemoteCursor::ReadOpening(TDataCursor& cursor, ItemReader& in, bool with_headers) {
  if (with_headers) {
    ReadTableHeaders(cursor, in);
  } else if (cursor.GetTable() == nullptr || cursor.GetTable()->GetFieldCount() == 0) {
    BadReply();
  }
  ReadState(cursor, in);
  const uint8_t index_no = in.U8();
  cursor.InstallRemoteLayout(index_no);
}

void TRemoteCursor::AdoptOpened(TDataCursor& cursor, uint32_t handle, ItemReader& in) {
  if (cursor.IsOpen() || handle == 0) BadReply();
  cursor.SetRemoteHandle(handle);
  adopting_ = &in;
  try {
    cursor.OpenCursor();
  } catch (...) {
    adopting_ = nullptr;
    throw;
  }
  adopting_ = nullptr;
}

void TRemoteCursor::ReadResultState(TDataCursor& cursor, ItemReader& in) {
  // A new execution moved the server's cursor: what was read ahead is stale.
  kept_.clear();
  kept_at_ = 0;
  ReadState(cursor, in);
}

void TRemoteCursor::CloseCursor(TDataCursor& cursor) {
  kept_.clear();
  kept_at_ = 0;
  if (cursor.RemoteHandle() == 0 || !client_.LoggedIn()) return;
  Request(cursor, REQUEST_CLOSECURSOR, ItemWriter());
}

void TRemoteCursor::FreeCursor(TDataCursor& cursor) {
  const uint32_t handle = cursor.RemoteHandle();
  if (handle == 0) return;
  cursor.SetRemoteHandle(0);
  if (!client_.LoggedIn()) return;
  ItemWriter w;
  w.U32(handle);
  ++requests_sent_;
  client_.Request(REQUEST_FREECURSOR, w);
}

void TRemoteCursor::Refresh(TDataCursor& cursor) {
  if (!cursor.IsOpen()) return;
  ItemWriter w;
  AddPosition(cursor, w);
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_REFRESH, w);
  ItemReader in(payload);
  ReadState(cursor, in);
}

void TRemoteCursor::SetToBegin(TDataCursor& cursor) {
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_SETTOBEGIN, ItemWriter());
  ItemReader in(payload);
  ReadState(cursor, in);
}

void TRemoteCursor::SetToEnd(TDataCursor& cursor) {
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_SETTOEND, ItemWriter());
  ItemReader in(payload);
  ReadState(cursor, in);
}

bool TRemoteCursor::SetToRecNo(TDataCursor& cursor, int32_t rec_no) {
  if (!cursor.IsOpen()) return false;
  ItemWriter w;
  w.I32(rec_no);
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_SETTORECNO, w);
  ItemReader in(payload);
  ReadState(cursor, in);
  return !(cursor.IsBOF() && cursor.IsEOF()) && cursor.GetRecordNumber() == rec_no;
}

bool TRemoteCursor::SetToBookmark(TDataCursor& cursor, const uint8_t* bookmark, bool nearest, bool no_sync) {
  if (!cursor.IsOpen() || bookmark == nullptr) return false;
  ItemWriter w;
  w.Bytes(bookmark, cursor.GetBookmarkSize());
  w.U8(nearest ? 1 : 0);
  w.U8(no_sync ? 1 : 0);
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_SETTOBOOKMARK, w);
  ItemReader in(payload);
  const bool found = in.U8() != 0;
  ReadState(cursor, in);
  return found;
}

void TRemoteCursor::SetToCursor(TDataCursor& cursor, TDataCursor& other) {
  if (!cursor.IsOpen() || !other.IsOpen()) return;
  // Both cursors live in the same server session: the other one is named by
  // its handle and position.
  if (!other.IsRemote() || &static_cast<TRemoteCursor*>(other.Remote())->Client() != &client_)
    RaiseError(KVDB_REMOTEINVREQUEST);
  ItemWriter w;
  AddPosition(cursor, w);
  w.U32(EnsureHandle(other));
  AddPosition(other, w);
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_SETTOCURSOR, w);
  ItemReader in(payload);
  ReadState(cursor, in);
}

uint16_t TRemoteCursor::ReadRecordReply(TDataCursor& cursor, ItemReader& in, uint8_t* buffer) {
  const uint16_t status = in.U16();
  ReadState(cursor, in);
  // Straight from the reply: a read-ahead serves many records from it.
  const std::string_view item = in.Item();
  if (item.size() != cursor.GetRecordSize()) BadReply();
  const auto* record = reinterpret_cast<const uint8_t*>(item.data());
  if (status == 0) cursor.SetRemoteCurrentRecord(record);
  if (buffer) std::memcpy(buffer, record, item.size());
  return status;
}

uint16_t TRemoteCursor::GetCurRecord(TDataCursor& cursor, uint8_t* buffer, bool lock) {
  if (!cursor.IsOpen()) return KVDB_NOCURRREC;
  ItemWriter w;
  AddPosition(cursor, w);
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  if (buffer) std::memcpy(record.data(), buffer, record.size());
  w.Bytes(record.data(), record.size());
  // Without a buffer of the caller's there is nothing to compare the locked
  // record with: the server must not take the zeros sent in its place for
  // the caller's copy.
  w.U8(lock ? (buffer ? 1 : 2) : 0);
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_GETCURRECORD, w);
  ItemReader in(payload);
  const uint16_t status = ReadRecordReply(cursor, in, buffer);
  // The server holds the record lock now; the client keeps a note of it so
  // that a post or a cancel releases it.
  TDataSession* session = cursor.GetSession();
  if (lock && status == 0 && session && session->LockProtocol() == lpPessimistic &&
      cursor.GetPhysicalRecordNumber() > 0)
    cursor.LockRecord(cursor.GetPhysicalRecordNumber());
  return status;
}

uint16_t TRemoteCursor::CloneCurRecord(TDataCursor& cursor, uint8_t* buffer) {
  if (!cursor.IsOpen()) return KVDB_NOCURRREC;
  ItemWriter w;
  AddPosition(cursor, w);
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_CLONECURRECORD, w);
  ItemReader in(payload);
  const uint16_t status = in.U16();
  ReadState(cursor, in);
  // The copy is the caller's, not the cursor's current record: it has no
  // identity, and its BLOB fields name the server's new buffers.
  const std::string_view item = in.Item();
  if (item.size() != cursor.GetRecordSize()) BadReply();
  if (buffer == nullptr) return status;
  std::memcpy(buffer, item.data(), item.size());
  if (status == 0) AdoptCloneBlobs(cursor, buffer, in);
  return status;
}

uint16_t TRemoteCursor::ReadAhead(TDataCursor& cursor, uint16_t code, uint8_t* buffer) {
  if (!cursor.IsOpen()) return KVDB_NOCURRREC;
  if (position_code_ != code || kept_at_ >= kept_.size()) {
    const uint64_t ahead = position_code_ == code ? ahead_ : 0;
    ahead_ = 0;
    CursorCallbacks callbacks(cursor);
    std::vector<uint8_t> payload;
    if (ahead != 0 && client_.CollectAhead(ahead, &callbacks, payload)) {
      ++requests_sent_;
      kept_ = std::move(payload);
      kept_count_ = ahead_count_;
    } else {
      ItemWriter w;
      AddPosition(cursor, w);
      kept_count_ = cursor.RecordsPerRemoteBlock();
      w.I32(kept_count_);
      kept_ = Request(cursor, code, w);
    }
    kept_at_ = 0;
    SendNextAhead(cursor, code);
  }
  const uint8_t* at = kept_.data() + kept_at_;
  const size_t left = kept_.size() - kept_at_;
  const size_t record_size = cursor.GetRecordSize();
  uint16_t status = 0;
  StateValues state;
  const uint8_t* record = nullptr;
  if (FixedGroupAt(at, left, cursor.GetBookmarkSize(), record_size, status, state, record)) {
    ApplyState(cursor, state);
    if (status == 0) cursor.SetRemoteCurrentRecord(record);
    if (buffer) std::memcpy(buffer, record, record_size);
    kept_at_ += kGroupFixedBytes + state.bookmark.size() + record_size;
  } else {
    ItemReader in(at, left);
    status = ReadRecordReply(cursor, in, buffer);
    kept_at_ += in.Position();
  }
  // A group that ended the read (an end of the table) is served once.
  if (status != 0) kept_at_ = kept_.size();
  return status;
}

void TRemoteCursor::SendNextAhead(TDataCursor& cursor, uint16_t code) {
  // The kept block was asked for with its own count; the next one goes out
  // with the cursor's read size now (which a walk may have raised since).
  const int32_t kept_count = kept_count_;
  const int32_t count = cursor.RecordsPerRemoteBlock();
  if (kept_count <= 1 || count <= 1 || cursor.RemoteHandle() == 0) return;
  // Only after a whole block that did not reach an end: the last group's
  // state is where the client stands when it asks next. Every group of a
  // whole block has the same size, so the last one is found without reading
  // the others; a block of any other size ended early (or is not what the
  // server should send, which the reads that serve it report).
  const size_t bookmark_size = cursor.GetBookmarkSize();
  const size_t group = kGroupFixedBytes + bookmark_size + cursor.GetRecordSize();
  if (kept_.size() != group * size_t(kept_count)) return;
  std::string_view status, bookmark, bof, eof;
  try {
    ItemReader last(kept_.data() + group * size_t(kept_count - 1), group);
    status = last.Item();
    for (int i = 0; i < 7; ++i) last.Item();
    bookmark = last.Item();
    bof = last.Item();
    eof = last.Item();
    if (last.Item().size() != cursor.GetRecordSize() || !last.AtEnd()) return;
  } catch (const EKVDBEngineError&) {
    return;
  }
  if (status.size() != 2 || status[0] != 0 || status[1] != 0 || bof.size() != 1 || eof.size() != 1 ||
      bookmark.size() != bookmark_size)
    return;
  ItemWriter w;
  w.U32(cursor.RemoteHandle());
  w.Bytes(bookmark.data(), bookmark.size());
  w.U8(uint8_t(bof[0]));
  w.U8(uint8_t(eof[0]));
  w.I32(count);
  ahead_ = client_.SendAhead(code, w);
  ahead_count_ = count;
}

uint16_t TRemoteCursor::GetNextRecord(TDataCursor& cursor, uint8_t* buffer) {
  return ReadAhead(cursor, REQUEST_GETNEXTRECORD, buffer);
}

uint16_t TRemoteCursor::GetPriorRecord(TDataCursor& cursor, uint8_t* buffer) {
  return ReadAhead(cursor, REQUEST_GETPRIORRECORD, buffer);
}

bool TRemoteCursor::Find(TDataCursor& cursor, const uint8_t* key, int32_t field_count, bool nearest,
                         uint16_t partial_length, uint8_t* record_out) {
  if (!cursor.IsOpen()) return false;
  ItemWriter w;
  AddPosition(cursor, w);
  w.Bytes(key, cursor.KeyLength());
  w.I32(field_count);
  w.U8(nearest ? 1 : 0);
  w.U16(partial_length);
  w.U8(1);  // the record comes along: it becomes the current one
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_FIND, w);
  ItemReader in(payload);
  const bool found = in.U8() != 0;
  ReadState(cursor, in);
  // The record is read where the reply holds it.
  const uint8_t* record = in.FixedInPlace(cursor.GetRecordSize());
  if (found) cursor.SetRemoteCurrentRecord(record);
  if (record_out) std::memcpy(record_out, record, cursor.GetRecordSize());
  // A nearest search that missed stands on the next record: it becomes
  // the current one here too.
  if (!found && nearest && !(cursor.IsBOF() && cursor.IsEOF())) GetCurRecord(cursor, nullptr, false);
  return found;
}

bool TRemoteCursor::FindKeyRecord(TDataCursor& cursor, const uint8_t* key, const uint8_t* record, uint8_t* record_out) {
  if (!cursor.IsOpen()) return false;
  ItemWriter w;
  AddPosition(cursor, w);
  w.Bytes(key, cursor.KeyLength());
  w.I32(0);
  w.U8(0);
  w.U16(0);
  w.U8(1);
  // The server searches the record's key as a local cursor would, on the
  // index alone: a range or a filter hides nothing from this search.
  w.U8(1);
  w.Bytes(record, cursor.GetRecordSize());
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_FIND, w);
  ItemReader in(payload);
  const bool found = in.U8() != 0;
  ReadState(cursor, in);
  const std::string_view item = in.Item();
  if (item.size() != cursor.GetRecordSize()) BadReply();
  if (found) {
    cursor.SetRemoteCurrentRecord(reinterpret_cast<const uint8_t*>(item.data()));
    if (record_out) std::memcpy(record_out, item.data(), item.size());
  }
  return found;
}

bool TRemoteCursor::Locate(TDataCursor& cursor, uint16_t field_count, const int16_t* field_numbers,
                           const uint8_t* record, uint8_t* record_out, uint16_t partial_length, bool case_insensitive) {
  if (!cursor.IsOpen() || field_numbers == nullptr || field_count == 0) return false;
  // The request carries at most 128 field numbers; more cannot be asked for.
  if (field_count > kLocateFields) RaiseError(KVDB_REMOTEINVREQUEST);
  ItemWriter w;
  AddPosition(cursor, w);
  w.U16(field_count);
  int16_t numbers[kLocateFields] = {};
  std::copy_n(field_numbers, field_count, numbers);
  w.Bytes(numbers, sizeof numbers);
  w.Bytes(record, cursor.GetRecordSize());
  w.U8(case_insensitive ? 1 : 0);
  w.U16(partial_length);
  w.U8(1);
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_LOCATE, w);
  ItemReader in(payload);
  const bool found = in.U8() != 0;
  ReadState(cursor, in);
  std::vector<uint8_t> found_record(cursor.GetRecordSize(), 0);
  in.Fixed(found_record.data(), found_record.size());
  if (found) cursor.SetRemoteCurrentRecord(found_record.data());
  if (record_out) std::memcpy(record_out, found_record.data(), found_record.size());
  return found;
}

void TRemoteCursor::SetRange(TDataCursor& cursor, const uint8_t* start_key, int32_t start_fields,
                             const uint8_t* end_key, int32_t end_fields) {
  if (!cursor.IsOpen()) return;
  ItemWriter w;
  AddPosition(cursor, w);
  w.Bytes(start_key, cursor.KeyLength());
  w.I32(start_fields);
  w.Bytes(end_key, cursor.KeyLength());
  w.I32(end_fields);
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_SETRANGE, w);
  ItemReader in(payload);
  ReadState(cursor, in);
}

void TRemoteCursor::ResetRange(TDataCursor& cursor) {
  if (!cursor.IsOpen()) return;
  ItemWriter w;
  AddPosition(cursor, w);
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_RESETRANGE, w);
  ItemReader in(payload);
  ReadState(cursor, in);
}

// Changed BLOB contents travel with the post through the cursor's BLOB
// buffers; without open buffers the block is empty.
void TRemoteCursor::AppendRecord(TDataCursor& cursor, uint8_t* buffer, bool reposition) {
  if (!cursor.IsOpen()) RaiseError(KVDB_NOCURRREC, cursor.NameArgs());
  ItemWriter w;
  AddPosition(cursor, w);
  const std::vector<uint8_t> sent = RecordForServer(cursor, buffer);
  w.Bytes(sent.data(), sent.size());
  w.U8(reposition ? 1 : 0);
  WriteRecordBlobs(cursor, buffer, w);
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_APPENDRECORD, w);
  RecordBlobsPosted(cursor);
  ItemReader in(payload);
  ReadState(cursor, in);
}

void TRemoteCursor::ModifyRecord(TDataCursor& cursor, uint8_t* buffer, bool unlock_after, bool reposition) {
  if (!cursor.IsOpen()) RaiseError(KVDB_NOCURRREC, cursor.NameArgs());
  ItemWriter w;
  AddPosition(cursor, w);
  const std::vector<uint8_t> sent = RecordForServer(cursor, buffer);
  w.Bytes(sent.data(), sent.size());
  w.U8(unlock_after ? 1 : 0);
  w.U8(reposition ? 1 : 0);
  WriteRecordBlobs(cursor, buffer, w);
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_MODIFYRECORD, w);
  RecordBlobsPosted(cursor);
  ItemReader in(payload);
  ReadState(cursor, in);
}

void TRemoteCursor::DeleteRecord(TDataCursor& cursor, uint8_t* buffer, bool reposition) {
  if (!cursor.IsOpen()) RaiseError(KVDB_NOCURRREC, cursor.NameArgs());
  ItemWriter w;
  AddPosition(cursor, w);
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  if (buffer) std::memcpy(record.data(), buffer, record.size());
  w.Bytes(record.data(), record.size());
  w.U8(reposition ? 1 : 0);
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_DELETERECORD, w);
  ItemReader in(payload);
  ReadState(cursor, in);
}

int32_t TRemoteCursor::AddRecordBlocks(TDataCursor& cursor, const uint8_t* rows, int32_t count,
                                       std::vector<uint8_t>* outcomes) {
  if (!cursor.IsOpen()) RaiseError(KVDB_NOCURRREC, cursor.NameArgs());
  const size_t record_size = cursor.GetRecordSize();
  const size_t bookmark_size = cursor.GetBookmarkSize();
  if (outcomes) outcomes->assign(record_size * size_t(std::max(count, 0)), 0);
  if (count <= 0) return 0;
  const uint32_t handle = EnsureHandle(cursor);
  position_code_ = REQUEST_ADDRECORDBLOCK;
  // The replies of one group wait in the socket buffers while the group is
  // still being written: a group stays well below what they hold.
  const size_t reply_bytes = 160 + record_size + 2 * bookmark_size;
  const int32_t group = int32_t(std::clamp<size_t>((64u << 10) / reply_bytes, 1, 4096));
  const std::vector<uint8_t> no_bookmark(std::max<size_t>(bookmark_size, 1), 0);
  int32_t added = 0;
  std::vector<ItemWriter> requests;
  for (int32_t first = 0; first < count; first += group) {
    const int32_t n = std::min(group, count - first);
    requests.assign(size_t(n), ItemWriter());
    for (int32_t k = 0; k < n; ++k) {
      const uint8_t* row = rows + size_t(first + k) * record_size;
      ItemWriter& w = requests[size_t(k)];
      w.U32(handle);
      w.Bytes(row, record_size);
      w.Bytes(no_bookmark.data(), bookmark_size);
      for (uint32_t i = 1; i <= cursor.GetFieldCount(); ++i) {
        const FieldDescriptor& f = cursor.GetFieldDescriptor(int32_t(i));
        if (f.data_type == dtBlob) {
          if (row[f.offset] != 0) Unavailable("Appending BLOB contents in record blocks");
          const uint8_t head[9] = {};
          w.Bytes(head, sizeof head);
          w.Bytes(nullptr, 0);
          continue;
        }
        w.Bytes(row + f.offset, size_t(f.physical_size) + 1);
      }
    }
    requests_sent_ += uint64_t(n);
    client_.RequestGroup(REQUEST_ADDRECORDBLOCK, requests, [&](size_t k, std::vector<uint8_t>& payload) {
      ItemReader in(payload);
      ReadState(cursor, in);
      const int32_t done = in.I32();
      const std::string_view record = in.Item();
      if (record.size() != record_size) BadReply();
      if (done == 1) ++added;
      if (outcomes) std::memcpy(outcomes->data() + (size_t(first) + k) * record_size, record.data(), record_size);
    });
  }
  return added;
}

void TRemoteCursor::CancelRecord(TDataCursor& cursor) {
  if (!cursor.IsOpen()) return;
  Request(cursor, REQUEST_CANCELRECORD, ItemWriter());
}

void TRemoteCursor::UnlockRecord(TDataCursor& cursor, int32_t record_number) {
  ItemWriter w;
  AddPosition(cursor, w);
  w.I32(record_number);
  Request(cursor, REQUEST_UNLOCKRECORD, w);
}

void TRemoteCursor::LockTable(TDataCursor& cursor) {
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_LOCKTABLE, ItemWriter());
  ItemReader in(payload);
  ReadState(cursor, in);
}

void TRemoteCursor::UnlockTable(TDataCursor& cursor) { Request(cursor, REQUEST_UNLOCKTABLE, ItemWriter()); }

bool TRemoteCursor::LockSemaphore(TDataCursor& cursor, uint32_t n) {
  ItemWriter w;
  w.I32(int32_t(n));
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_LOCKSEMAPHORE, w);
  ItemReader in(payload);
  return in.U8() != 0;
}

bool TRemoteCursor::UnlockSemaphore(TDataCursor& cursor, uint32_t n) {
  ItemWriter w;
  w.I32(int32_t(n));
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_UNLOCKSEMAPHORE, w);
  ItemReader in(payload);
  return in.U8() != 0;
}

void TRemoteCursor::FlushBuffers(TDataCursor& cursor, bool force, bool trim, bool blobs, bool indexes, bool data) {
  // On the wire: force, trim, then the data, index and BLOB files.
  ItemWriter w;
  w.U8(force ? 1 : 0);
  w.U8(trim ? 1 : 0);
  w.U8(data ? 1 : 0);
  w.U8(indexes ? 1 : 0);
  w.U8(blobs ? 1 : 0);
  Request(cursor, REQUEST_FLUSHBUFFERS, w);
}

void TRemoteCursor::FlushOSBuffers(TDataCursor& cursor) { Request(cursor, REQUEST_FLUSHOSBUFFERS, ItemWriter()); }

uint64_t TRemoteCursor::GetTableSize(TDataCursor& cursor) {
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_TABLESIZE, ItemWriter());
  ItemReader in(payload);
  const int64_t size = in.I64();
  return size < 0 ? 0 : uint64_t(size);
}

void TRemoteCursor::SetIndexName(TDataCursor& cursor, std::string_view name) {
  TDataTable* t = cursor.GetTable();
  if (!cursor.IsOpen() || t == nullptr) RaiseError(KVDB_NOCURRREC, cursor.NameArgs());
  // The client keys and bookmarks follow the same index as the server.
  uint32_t found = kIndexSlotCount;
  for (uint32_t i = 0; i <= t->GetIndexCount() && i < kIndexSlotCount - 1; ++i)
    if (SameTextIgnoringCase(t->GetIndexDescriptor(i).name, name)) {
      found = i;
      break;
    }
  ItemWriter w;
  AddPosition(cursor, w);
  w.Text(name);
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_SETINDEXNAME, w);
  if (found == kIndexSlotCount) BadReply();
  cursor.SelectLocalIndex(uint8_t(found));
  ItemReader in(payload);
  ReadState(cursor, in);
}

void TRemoteCursor::SelectIndex(TDataCursor& cursor, uint8_t n) {
  TDataTable* t = cursor.GetTable();
  if (t == nullptr) RaiseError(KVDB_NOCURRREC, cursor.NameArgs());
  // The index goes by its number after its name: natural order has none.
  ItemWriter w;
  AddPosition(cursor, w);
  w.Text(n < kIndexSlotCount ? t->GetIndexDescriptor(n).name : std::string());
  w.U8(n);
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_SETINDEXNAME, w);
  cursor.SelectLocalIndex(n);
  ItemReader in(payload);
  ReadState(cursor, in);
}

void TRemoteCursor::GetDataHeader(TDataCursor& cursor, uint8_t* header, std::string& password) {
  ItemWriter w;
  w.Text(cursor.GetTableName());
  const std::vector<uint8_t> payload = Request(cursor, REQUEST_GETDATAHEADER, w);
  ItemReader in(payload);
  in.Fixed(header, kHeaderBytes);
  password = in.AtEnd() ? std::string() : in.Text();
}

}  // namespace kvdb

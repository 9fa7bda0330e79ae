// The cursor requests of the main port: cursors created in one of the
// session's databases, opened on a table, moved, read one record or many at a
// time, changed one record or a block of rows, and semaphores.
//
// Every number the client sends is checked before it reaches the cursor: a
// cursor handle is an id in the session's own table, counts are bounded by
// what one reply can carry, and semaphore numbers by the table's semaphores.
// Rows changed through record blocks need the same rights as single records.
#include <algorithm>
#include <cstring>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/inline_bytes.h"
#include "engine/core/locales.h"
#include "engine/core/message_frame.h"
#include "engine/core/request_names.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/server/configuration.h"
#include "engine/server/server_session.h"
#include "engine/server/server_thread.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

constexpr int64_t kTablePasswordVersion = 41600;
constexpr uint32_t kHeaderSize = 512;
// What one reply of records may hold at most, well inside the frame cap.
constexpr size_t kMaxRecordReplyBytes = 16u << 20;
constexpr uint16_t kLocateFields = 128;
constexpr uint8_t kRowDone = 0;
constexpr uint8_t kRowNotFound = 1;
constexpr uint8_t kRowFailed = 2;

void PutRowCode(uint8_t* record, uint16_t code) {
  const int32_t c = code;
  std::memcpy(record + 1, &c, 4);
}

uint16_t CurrentErrorCode() {
  try {
    throw;
  } catch (const EKVDBEngineError& e) {
    return e.ErrorCode() != 0 ? e.ErrorCode() : KVDB_REMOTEUNKNOWN;
  } catch (...) {
    return KVDB_REMOTEUNKNOWN;
  }
}

// The reads that fill one reply run under one table read lock: they see one
// state of the table, and their cache misses cost no lock calls each. Not
// while a callback filter is active: its questions to the client must not
// wait with the lock held.
class ReplyReadScope {
 public:
  explicit ReplyReadScope(TDataCursor& c) : cursor_(c.HasActiveCallbackFilter() ? nullptr : &c) {
    if (cursor_ != nullptr) cursor_->BeginReadOperation();
  }
  ~ReplyReadScope() {
    if (cursor_ == nullptr) return;
    try {
      cursor_->EndRead();
    } catch (...) {
      // The reply is built; a release that failed shows at the next lock.
    }
  }
  // Whether the reply's reads hold the table's read lock.
  bool Locked() const { return cursor_ != nullptr; }
  ReplyReadScope(const ReplyReadScope&) = delete;
  ReplyReadScope& operator=(const ReplyReadScope&) = delete;

 private:
  TDataCursor* cursor_;
};

}  // namespace

ServerCursor& TServerThread::CursorOf(uint32_t handle) {
  ServerCursor* c = session_->cursors.Find(handle);
  if (c == nullptr || c->cursor == nullptr) RaiseError(KVDB_REMOTEINVREQUEST);
  return *c;
}

void TServerThread::ForgetCursorsOf(uint32_t database_handle) {
  auto& entries = session_->cursors.Entries();
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second.database == database_handle)
      it = entries.erase(it);  // the folder frees its cursors as it closes
    else
      ++it;
  }
}

// The state block's bytes on the wire with a bookmark of `bookmark_size`:
// six 32-bit numbers, the date-time, the bookmark and the two end flags,
// each item with its count.
size_t TServerThread::CursorStateBytes(uint16_t bookmark_size) { return 6 * 8 + 12 + 4 + bookmark_size + 2 * 5; }

namespace {

// The numbers of a state block that belong to the table, not to the
// cursor's place in it.
struct TableNumbers {
  int32_t physical_count = 0;
  int32_t last_autoinc = 0;
  double last_updated = 0;
  int32_t total_count = 0;
};

TableNumbers TableNumbersOf(TDataCursor& c) {
  return {int32_t(c.GetPhysicalRecordCount()), c.GetLastAutoIncValue(), c.GetLastUpdated(),
          int32_t(c.GetTotalRecordCount())};
}

uint8_t* PutStateBlock(TDataCursor& c, const TableNumbers& table, uint16_t bookmark_size, uint8_t* at) {
  at = PutI32Item(at, c.GetRecordNumber());
  at = PutI32Item(at, c.GetPhysicalRecordNumber());
  at = PutI32Item(at, c.GetRecordCount());
  at = PutI32Item(at, table.physical_count);
  at = PutI32Item(at, table.last_autoinc);
  PutU32(at, 8);
  PutF64(at + 4, table.last_updated);
  at += 12;
  at = PutI32Item(at, table.total_count);
  PutU32(at, bookmark_size);
  c.GetBookmark(at + 4);
  at += 4 + bookmark_size;
  at = PutU8Item(at, c.IsBOF() ? 1 : 0);
  return PutU8Item(at, c.IsEOF() ? 1 : 0);
}

}  // namespace

uint8_t* TServerThread::PutCursorState(TDataCursor& c, uint16_t bookmark_size, uint8_t* at) {
  return PutStateBlock(c, TableNumbersOf(c), bookmark_size, at);
}

// Written once per record a read-ahead sends: one growth of the reply, the
// bookmark taken in place.
void TServerThread::WriteCursorState(TDataCursor& c, ItemWriter& out) {
  const uint16_t bookmark_size = c.GetBookmarkSize();
  PutCursorState(c, bookmark_size, out.Extend(CursorStateBytes(bookmark_size)));
}

void TServerThread::WriteSearchReply(TDataCursor& c, bool wanted, const std::function<bool(uint8_t*)>& search,
                                     ItemWriter& out) {
  std::vector<uint8_t> found_record(wanted ? c.GetRecordSize() : 0, 0);
  const bool found = search(wanted ? found_record.data() : nullptr);
  out.U8(found ? 1 : 0);
  WriteCursorState(c, out);
  if (wanted) out.Bytes(found_record.data(), found_record.size());
}

// The table's headers and definitions, never its password: a reader has the
// table open already, and a writer knows the password it added.
void TServerThread::WriteTableHeaders(TDataCursor& c, uint32_t rights, ItemWriter& out) {
  TDataTable* t = c.GetTable();
  const bool no_changes = (rights & (kRightInsert | kRightUpdate | kRightDelete)) == 0;
  out.U8(t->CannotChange() || no_changes ? 1 : 0);
  out.U8(t->OpenedReadOnly() ? 1 : 0);
  uint8_t header[kHeaderSize] = {};
  t->GetDataHeader(header);
  out.Bytes(header, kHeaderSize);
  if (client_version_ >= kTablePasswordVersion) out.Text("");
  uint8_t image[kFieldDescriptorSize];
  for (uint32_t i = 0; i < t->GetFieldCount(); ++i) {
    const FieldDescriptor* f = t->GetFieldDescriptor(int(i));
    if (f == nullptr) break;
    std::memset(image, 0, sizeof image);
    f->EncodeTo(image);
    out.Bytes(image, sizeof image);
  }
  std::memset(header, 0, sizeof header);
  t->GetIndexHeader(header);
  out.Bytes(header, kHeaderSize);
  uint8_t index_image[kIndexDescriptorSize];
  // The primary index and the secondary ones the index header counts.
  const uint32_t secondary = header[33];
  for (uint32_t n = 0; n <= secondary && n < kIndexSlotCount - 1; ++n) {
    std::memset(index_image, 0, sizeof index_image);
    t->GetIndexDescriptor(n).EncodeTo(index_image);
    out.Bytes(index_image, sizeof index_image);
  }
  std::memset(index_image, 0, sizeof index_image);
  t->GetIndexDescriptor(kIndexSlotCount - 1).EncodeTo(index_image);
  out.Bytes(index_image, sizeof index_image);
  std::memset(header, 0, sizeof header);
  t->GetBlobHeader(header);
  out.Bytes(header, kHeaderSize);
}

void TServerThread::ReadPosition(TDataCursor& c, ItemReader& in) {
  const uint16_t size = c.GetBookmarkSize();
  std::vector<uint8_t> bookmark(std::max<uint16_t>(size, 1), 0);
  in.Fixed(bookmark.data(), size);
  const bool bof = in.U8() != 0;
  const bool eof = in.U8() != 0;
  c.SyncPosition(bookmark.data(), bof, eof);
}

// A count of records the client asks for: at least one, and no more than one
// reply can carry.
int32_t TServerThread::CheckedRecordCount(TDataCursor& c, int32_t count) {
  const size_t per_record = size_t(c.GetRecordSize()) + c.GetBookmarkSize() + 128;
  const size_t most = std::max<size_t>(1, kMaxRecordReplyBytes / per_record);
  if (count < 1 || size_t(count) > most) RaiseError(KVDB_REMOTEINVREQUEST);
  return count;
}

// Builds `record` from one packed row: one item per field in field order.
// BLOB contents are not taken through rows; a BLOB field must come null.
void TServerThread::ApplyPackedRow(TDataCursor& c, ItemReader& in, uint8_t* record) {
  std::vector<uint8_t> value;
  for (uint32_t i = 1; i <= c.GetFieldCount(); ++i) {
    const FieldDescriptor& f = c.GetFieldDescriptor(int32_t(i));
    if (f.data_type == dtBlob) {
      uint8_t head[9];
      in.Fixed(head, sizeof head);
      const std::string_view contents = in.Item();
      if (head[0] != 0 && !contents.empty()) RaiseError(KVDB_INVALIDBLOBHANDLE);
      c.SetFieldValue(int32_t(i), record, false, false, nullptr);
      continue;
    }
    value.assign(size_t(f.physical_size) + 1, 0);
    in.Fixed(value.data(), value.size());
    c.SetFieldValue(int32_t(i), record, false, false, value[0] != 0 ? value.data() + 1 : nullptr);
  }
}

bool TServerThread::HandleCursorRequest(uint16_t code, ItemReader& in, ItemWriter& out) {
  switch (code) {
    case REQUEST_CREATECURSOR: {
      const uint32_t db_handle = in.U32();
      SessionDatabase& db = DatabaseOf(db_handle);
      auto* cursor = new TDataCursor(db.folder, false);
      cursor->SetCallbackThread(this);
      // Every reply to a search carries the record's place.
      cursor->CountSearchPlaces(true);
      out.U32(session_->cursors.Add(ServerCursor{cursor, db_handle}));
      return true;
    }
    case REQUEST_OPENCURSOR: {
      ServerCursor& sc = CursorOf(in.U32());
      SessionDatabase& db = DatabaseOf(sc.database);
      CheckRight(db, kRightRead);
      TDataCursor& c = *sc.cursor;
      const std::string name = in.Text();
      const bool exclusive = in.U8() != 0;
      const bool read_only = in.U8() != 0;
      if (exclusive) CheckWriteRight(db);
      c.SetTableName(name);
      c.SetExclusive(exclusive);
      c.SetReadOnly(read_only);
      c.OpenCursor();
      if (c.GetTable() != nullptr && !ClientHoldsTableOf(c)) WriteTableHeaders(c, db.rights, out);
      WriteCursorState(c, out);
      out.U8(c.CurrentIndexNumber());
      return true;
    }
    case REQUEST_GETDATAHEADER: {
      ServerCursor& sc = CursorOf(in.U32());
      CheckRight(DatabaseOf(sc.database), kRightRead);
      TDataCursor& c = *sc.cursor;
      const std::string name = in.Text();
      if (!c.IsOpen()) c.SetTableName(name);
      uint8_t header[kHeaderSize] = {};
      c.GetDataHeader(header, nullptr);
      out.Bytes(header, kHeaderSize);
      out.Text("");  // the password stays on the server
      return true;
    }
    case REQUEST_TEXTINDEXPARAMS: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      TLocaleStringList stop_words;
      CharSet space_chars{};
      CharSet include_chars{};
      c.GetTextIndexParams(stop_words, space_chars, include_chars);
      out.I32(int32_t(stop_words.Count()));
      for (size_t i = 0; i < stop_words.Count(); ++i) out.Text(stop_words[i]);
      out.Text(CharSetToText(space_chars));
      out.Text(CharSetToText(include_chars));
      return true;
    }
    case REQUEST_TABLESIZE: out.I64(int64_t(CursorOf(in.U32()).cursor->GetTableSize())); return true;
    case REQUEST_SETINDEXNAME: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      ReadPosition(c, in);
      const std::string name = in.Text();
      // Clients of this system add the index number, which also names the
      // natural order.
      if (!in.AtEnd())
        c.SetIndexNumber(in.U8());
      else
        c.SetIndexName(name);
      WriteCursorState(c, out);
      return true;
    }
    case REQUEST_SETTORECNO: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      c.SetToRecNo(in.I32());
      WriteCursorState(c, out);
      return true;
    }
    case REQUEST_SETTOCURSOR: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      ReadPosition(c, in);
      // The second cursor is checked like the first: a handle of this
      // session's own table that names a live cursor.
      TDataCursor& other = *CursorOf(in.U32()).cursor;
      ReadPosition(other, in);
      c.SetToCursor(other);
      WriteCursorState(c, out);
      return true;
    }
    case REQUEST_REFRESH:
    case REQUEST_RESETRANGE: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      ReadPosition(c, in);
      if (code == REQUEST_REFRESH)
        c.Refresh();
      else
        c.ResetRange();
      WriteCursorState(c, out);
      return true;
    }
    case REQUEST_SETTOBOOKMARK: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      std::vector<uint8_t> bookmark(std::max<uint16_t>(c.GetBookmarkSize(), 1), 0);
      in.Fixed(bookmark.data(), c.GetBookmarkSize());
      const bool nearest = in.U8() != 0;
      const bool no_sync = in.U8() != 0;
      const bool found = c.SetToBookmark(bookmark.data(), nearest, no_sync);
      out.U8(found ? 1 : 0);
      WriteCursorState(c, out);
      return true;
    }
    case REQUEST_CLONECURRECORD: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      ReadPosition(c, in);
      std::vector<uint8_t> record(c.GetRecordSize(), 0);
      const uint16_t status = c.CloneCurRecord(record.data());
      out.U16(status);
      WriteCursorState(c, out);
      out.Bytes(record.data(), record.size());
      WriteCloneBlobs(c, record.data(), out);
      return true;
    }
    case REQUEST_FIND: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      ReadPosition(c, in);
      const uint16_t key_length = c.IsNaturalOrder() ? 0 : c.KeyLength();
      std::vector<uint8_t> key(std::max<uint16_t>(key_length, 1), 0);
      in.Fixed(key.data(), key_length);
      const int32_t field_count = in.I32();
      const bool nearest = in.U8() != 0;
      const uint16_t partial = in.U16();
      const bool wanted = in.U8() != 0;
      // A newer client may add a whole record whose key is searched on the
      // index alone, past the range and the filters (a key search from a
      // record).
      std::vector<uint8_t> key_record;
      if (!in.AtEnd() && in.U8() != 0) {
        key_record.resize(c.GetRecordSize());
        in.Fixed(key_record.data(), key_record.size());
      }
      // The count names fields of the current index and the partial length
      // lies inside its key: anything else reads past what the key holds.
      const size_t index_fields = c.IsNaturalOrder() ? 0 : c.Keys().Setup().fields.size();
      if (field_count < 0 || size_t(field_count) > index_fields || partial > key_length)
        RaiseError(KVDB_REMOTEINVREQUEST);
      WriteSearchReply(
          c, wanted,
          [&](uint8_t* found) {
            return !key_record.empty() ? c.FindKeyRecord(key_record.data(), found)
                                       : c.Find(true, key.data(), found, partial, nearest, field_count);
          },
          out);
      return true;
    }
    case REQUEST_SETRANGE: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      ReadPosition(c, in);
      const uint16_t key_length = c.IsNaturalOrder() ? 0 : c.KeyLength();
      const size_t index_fields = c.IsNaturalOrder() ? 0 : c.Keys().Setup().fields.size();
      std::vector<uint8_t> start(std::max<uint16_t>(key_length, 1), 0), end(start.size(), 0);
      in.Fixed(start.data(), key_length);
      const int32_t start_fields = in.I32();
      in.Fixed(end.data(), key_length);
      const int32_t end_fields = in.I32();
      if (start_fields < 0 || end_fields < 0 || size_t(start_fields) > index_fields ||
          size_t(end_fields) > index_fields)
        RaiseError(KVDB_REMOTEINVREQUEST);
      c.SetRange(true, start.data(), end_fields, end.data(), start_fields);
      WriteCursorState(c, out);
      return true;
    }
    case REQUEST_FLUSHBUFFERS: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      CursorFlushOptions options;
      options.force = in.U8() != 0;
      options.trim_caches = in.U8() != 0;
      options.changed.data = in.U8() != 0;
      options.changed.index = in.U8() != 0;
      options.changed.blob = in.U8() != 0;
      c.FlushBuffers(options);
      return true;
    }
    case REQUEST_FLUSHOSBUFFERS: CursorOf(in.U32()).cursor->FlushOSBuffers(); return true;
    case REQUEST_LOCKTABLE: {
      ServerCursor& sc = CursorOf(in.U32());
      CheckWriteRight(DatabaseOf(sc.database));
      TDataCursor& c = *sc.cursor;
      c.LockTable();
      WriteCursorState(c, out);
      return true;
    }
    case REQUEST_UNLOCKTABLE: CursorOf(in.U32()).cursor->UnlockTable(); return true;
    case REQUEST_UNLOCKRECORD: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      ReadPosition(c, in);
      c.UnlockRecord(in.I32());
      return true;
    }
    case REQUEST_CLOSECURSOR: {
      ServerCursor& sc = CursorOf(in.U32());
      if (!sc.borrowed) sc.cursor->CloseCursor();  // an SQL result stays open for its statement
      return true;
    }
    case REQUEST_FREECURSOR: {
      const uint32_t handle = in.U32();
      ServerCursor& sc = CursorOf(handle);
      TDataCursor* cursor = sc.cursor;
      const bool borrowed = sc.borrowed;
      session_->cursors.Remove(handle);
      if (!borrowed) delete cursor;
      return true;
    }
    case REQUEST_SETTOBEGIN:
    case REQUEST_SETTOEND: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      if (code == REQUEST_SETTOBEGIN)
        c.SetToBegin();
      else
        c.SetToEnd();
      WriteCursorState(c, out);
      return true;
    }
    case REQUEST_GETCURRECORD: {
      ServerCursor& sc = CursorOf(in.U32());
      TDataCursor& c = *sc.cursor;
      ReadPosition(c, in);
      std::vector<uint8_t> record(c.GetRecordSize(), 0);
      in.Fixed(record.data(), record.size());
      // 1: lock and compare with the caller's copy; 2: lock without one.
      const uint8_t lock = in.U8();
      if (lock != 0) CheckWriteRight(DatabaseOf(sc.database));
      uint16_t status = 0;
      if (lock == 2) {
        c.GetCurRecord(nullptr, true);
        status = c.GetCurRecord(record.data(), false);
      } else {
        status = c.GetCurRecord(record.data(), lock != 0);
      }
      out.U16(status);
      WriteCursorState(c, out);
      out.Bytes(record.data(), record.size());
      return true;
    }
    case REQUEST_GETNEXTRECORD:
    case REQUEST_GETPRIORRECORD: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      ReadPosition(c, in);
      const int32_t count = CheckedRecordCount(c, in.I32());
      // The client keeps the records read ahead and stays where it was; its
      // next position items take this cursor back there.
      if (count > 1) c.ClearPositionSynchronised();
      // Each group: status, state block (bookmark included) and record,
      // the record read straight into its place in the reply.
      const uint16_t bookmark_size = c.GetBookmarkSize();
      const size_t record_size = c.GetRecordSize();
      const size_t state_at = 4 + 2;
      const size_t record_at = state_at + CursorStateBytes(bookmark_size) + 4;
      const size_t group = record_at + record_size;
      out.Buffer().reserve(out.Buffer().size() + std::min<size_t>(size_t(count) * group, 8u << 20));
      ReplyReadScope scope(c);
      // The reads of one reply see one state of the table: its own numbers
      // are read once for all the records.
      const bool table_still = scope.Locked();
      TableNumbers table;
      for (int32_t i = 0; i < count; ++i) {
        uint8_t* at = out.Extend(group);
        uint8_t* record = at + record_at;
        // A read-ahead changes nothing as it walks: under the reply's read,
        // the next record the cache keeps is taken from there, as a SELECT's
        // walk takes it (a step it cannot take so is the ordinary step).
        const uint16_t status = code != REQUEST_GETNEXTRECORD ? c.GetPriorRecord(record)
                                : table_still                 ? c.GetNextGatheredRecord(record)
                                                              : c.GetNextRecord(record);
        PutU32(at, 2);
        PutU16(at + 4, status);
        if (i == 0 || !table_still) table = TableNumbersOf(c);
        PutStateBlock(c, table, bookmark_size, at + state_at);
        PutU32(record - 4, uint32_t(record_size));
        if (status != 0) break;
      }
      return true;
    }
    case REQUEST_LOCATE: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      ReadPosition(c, in);
      const uint16_t field_count = in.U16();
      int16_t numbers[kLocateFields] = {};
      in.Fixed(numbers, sizeof numbers);
      // Only the numbers the count names are used, and each must name a
      // field of the cursor or one of the two system fields.
      if (field_count < 1 || field_count > kLocateFields) RaiseError(KVDB_REMOTEINVREQUEST);
      for (uint16_t i = 0; i < field_count; ++i) {
        const int16_t n = numbers[i];
        if (n != -1 && n != -2 && (n < 1 || uint32_t(n) > c.GetFieldCount())) RaiseError(KVDB_REMOTEINVREQUEST);
      }
      std::vector<uint8_t> record(c.GetRecordSize(), 0);
      in.Fixed(record.data(), record.size());
      const bool case_insensitive = in.U8() != 0;
      const uint16_t partial = in.U16();
      const bool wanted = in.U8() != 0;
      WriteSearchReply(
          c, wanted,
          [&](uint8_t* found) {
            return c.Locate(field_count, numbers, record.data(), found, partial, case_insensitive);
          },
          out);
      return true;
    }
    case REQUEST_APPENDRECORD:
    case REQUEST_MODIFYRECORD:
    case REQUEST_DELETERECORD: {
      ServerCursor& sc = CursorOf(in.U32());
      const uint32_t right = code == REQUEST_APPENDRECORD   ? kRightInsert
                             : code == REQUEST_MODIFYRECORD ? kRightUpdate
                                                            : kRightDelete;
      CheckRight(DatabaseOf(sc.database), right);
      TDataCursor& c = *sc.cursor;
      ReadPosition(c, in);
      std::vector<uint8_t> record(c.GetRecordSize(), 0);
      in.Fixed(record.data(), record.size());
      if (code == REQUEST_APPENDRECORD) {
        const bool reposition = in.U8() != 0;
        ReadRecordBlobs(c, in, record.data());
        c.AppendRecord(record.data(), {.reposition = reposition});
      } else if (code == REQUEST_MODIFYRECORD) {
        const bool unlock = in.U8() != 0;
        const bool reposition = in.U8() != 0;
        ReadRecordBlobs(c, in, record.data());
        c.ModifyRecord(record.data(), {.unlock_after = unlock, .reposition = reposition});
      } else {
        c.DeleteRecord(record.data(), in.U8() != 0);
      }
      WriteCursorState(c, out);
      return true;
    }
    case REQUEST_CANCELRECORD: CursorOf(in.U32()).cursor->CancelRecord(); return true;
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      const int32_t n = in.I32();
      if (n < 1 || uint32_t(n) > kSemaphoreCount) RaiseError(KVDB_REMOTEINVREQUEST);
      const bool done = code == REQUEST_LOCKSEMAPHORE ? c.LockSemaphore(uint32_t(n)) : c.UnlockSemaphore(uint32_t(n));
      out.U8(done ? 1 : 0);
      return true;
    }

    case REQUEST_READFIRSTRECORDBLOCK:
    case REQUEST_READNEXTRECORDBLOCK:
    case REQUEST_READPRIORRECORDBLOCK:
    case REQUEST_READLASTRECORDBLOCK:
    case REQUEST_READABSOLUTERECORDBLOCK:
    case REQUEST_READBOOKMARKRECORDBLOCK: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      const size_t rs = c.GetRecordSize();
      const size_t bs = c.GetBookmarkSize();
      std::vector<uint8_t> scratch(rs, 0);
      bool forward = code != REQUEST_READPRIORRECORDBLOCK && code != REQUEST_READLASTRECORDBLOCK;
      bool positioned = true;
      std::vector<uint8_t> start(std::max<size_t>(bs, 1), 0);
      bool return_to_start = false;
      int32_t count = 0;
      if (code == REQUEST_READABSOLUTERECORDBLOCK) {
        const int32_t rec_no = in.I32();
        count = CheckedRecordCount(c, in.I32());
        c.SetToRecNo(rec_no);
      } else if (code == REQUEST_READBOOKMARKRECORDBLOCK) {
        const int32_t offset = in.I32();
        in.Fixed(start.data(), bs);
        return_to_start = in.U8() != 0;
        count = CheckedRecordCount(c, in.I32());
        positioned = c.SetToBookmark(start.data(), false, false);
        // The block starts `offset` records after the bookmarked one; each
        // step ends early at an end of the table.
        if (positioned) {
          for (int64_t step = int64_t(offset) - 1; step > 0; --step)
            if (c.GetNextRecord(scratch.data()) != 0) break;
          for (int64_t step = int64_t(offset) - 1; step < 0; ++step)
            if (c.GetPriorRecord(scratch.data()) != 0) break;
        }
      } else {
        count = CheckedRecordCount(c, in.I32());
        if (code == REQUEST_READFIRSTRECORDBLOCK) c.SetToBegin();
        if (code == REQUEST_READLASTRECORDBLOCK) c.SetToEnd();
      }
      std::vector<uint8_t> records(rs * size_t(count), 0);
      std::vector<uint8_t> bookmarks(bs * size_t(count), 0);
      uint16_t status = positioned ? 0 : KVDB_EOF;
      int32_t filled = 0;
      std::vector<uint8_t> bookmark(std::max<size_t>(bs, 1));
      ReplyReadScope scope(c);
      try {
        while (positioned && filled < count) {
          uint8_t* slot = records.data() + rs * size_t(filled);
          status = forward ? c.GetNextRecord(slot) : c.GetPriorRecord(slot);
          if (status != 0) {
            std::memset(slot, 0, rs);
            break;
          }
          c.GetBookmark(bookmark.data());
          std::memcpy(bookmarks.data() + bs * size_t(filled), bookmark.data(), bs);
          ++filled;
        }
      } catch (...) {
        if (return_to_start) c.SetToBookmark(start.data(), true, false);
        throw;
      }
      if (return_to_start) c.SetToBookmark(start.data(), true, false);
      if (!forward) {
        // Read backwards, handed over in table order.
        for (int32_t i = 0, j = filled - 1; i < j; ++i, --j) {
          std::swap_ranges(records.begin() + long(rs) * i, records.begin() + long(rs) * (i + 1),
                           records.begin() + long(rs) * j);
          std::swap_ranges(bookmarks.begin() + long(bs) * i, bookmarks.begin() + long(bs) * (i + 1),
                           bookmarks.begin() + long(bs) * j);
        }
      }
      out.U16(status);
      WriteCursorState(c, out);
      out.I32(filled);
      out.Bytes(records.data(), rs * size_t(filled));
      out.Bytes(bookmarks.data(), bs * size_t(filled));
      return true;
    }
    case REQUEST_REFRESHRECORDBLOCK: {
      TDataCursor& c = *CursorOf(in.U32()).cursor;
      const int32_t count = CheckedRecordCount(c, in.I32());
      const size_t rs = c.GetRecordSize();
      const size_t bs = c.GetBookmarkSize();
      const std::string_view records_item = in.Item();
      const std::string_view bookmarks_item = in.Item();
      if (records_item.size() != rs * size_t(count) || bookmarks_item.size() != bs * size_t(count))
        RaiseError(KVDB_REMOTEINVREQUEST);
      std::vector<uint8_t> records(records_item.begin(), records_item.end());
      std::vector<uint8_t> bookmarks(bookmarks_item.begin(), bookmarks_item.end());
      if (c.GetTable() == nullptr || !c.GetTable()->StrictChangeDetection()) c.Refresh();
      for (int32_t i = 0; i < count; ++i) {
        uint8_t* slot = records.data() + rs * size_t(i);
        uint8_t* bookmark = bookmarks.data() + bs * size_t(i);
        try {
          if (!c.SetToBookmark(bookmark, false, true)) {
            std::memset(slot, 0, rs);
            TDataCursor::SetRecordStatus(slot, kRowNotFound);
            PutRowCode(slot, KVDB_KEYORRECDELETED);
            continue;
          }
          c.GetCurRecord(slot, false);
          c.GetBookmark(bookmark);
          TDataCursor::SetRecordStatus(slot, kRowDone);
          PutRowCode(slot, 0);
        } catch (...) {
          TDataCursor::SetRecordStatus(slot, kRowFailed);
          PutRowCode(slot, CurrentErrorCode());
        }
      }
      WriteCursorState(c, out);
      out.Bytes(records.data(), records.size());
      out.Bytes(bookmarks.data(), bookmarks.size());
      return true;
    }
    case REQUEST_ADDRECORDBLOCK:
    case REQUEST_UPDATERECORDBLOCK: {
      ServerCursor& sc = CursorOf(in.U32());
      const bool add = code == REQUEST_ADDRECORDBLOCK;
      CheckRight(DatabaseOf(sc.database), add ? kRightInsert : kRightUpdate);
      TDataCursor& c = *sc.cursor;
      std::vector<uint8_t> record(c.GetRecordSize(), 0);
      in.Fixed(record.data(), record.size());
      std::vector<uint8_t> bookmark(std::max<uint16_t>(c.GetBookmarkSize(), 1), 0);
      in.Fixed(bookmark.data(), c.GetBookmarkSize());
      int32_t done = 0;
      try {
        if (add) {
          c.InitRecord(record.data());
          ApplyPackedRow(c, in, record.data());
          c.AppendRecord(record.data());
        } else if (!c.SetToBookmark(bookmark.data(), false, true)) {
          std::memset(record.data(), 0, record.size());
          TDataCursor::SetRecordStatus(record.data(), kRowNotFound);
          PutRowCode(record.data(), KVDB_KEYORRECDELETED);
          record.clear();
        } else {
          // The client's copy carries the hash of the record as it read it.
          std::vector<uint8_t> sent = record;
          c.GetCurRecord(record.data(), true);
          if (TDataCursor::GetRecordHash(sent.data()) != TDataCursor::GetRecordHash(record.data())) {
            c.CancelRecord();
            RaiseError(KVDB_KEYORRECDELETED);
          }
          ApplyPackedRow(c, in, record.data());
          c.ModifyRecord(record.data());
        }
        if (!record.empty()) {
          TDataCursor::SetRecordStatus(record.data(), kRowDone);
          PutRowCode(record.data(), 0);
          c.GetBookmark(bookmark.data());
          done = 1;
        }
      } catch (...) {
        const uint16_t error = CurrentErrorCode();
        try {
          c.CancelRecord();
        } catch (...) {
        }
        if (record.empty()) record.assign(c.GetRecordSize(), 0);
        TDataCursor::SetRecordStatus(record.data(), kRowFailed);
        PutRowCode(record.data(), error);
      }
      if (record.empty()) {
        record.assign(c.GetRecordSize(), 0);
        TDataCursor::SetRecordStatus(record.data(), kRowNotFound);
        PutRowCode(record.data(), KVDB_KEYORRECDELETED);
      }
      WriteCursorState(c, out);
      out.I32(done);
      out.Bytes(record.data(), record.size());
      out.Bytes(bookmark.data(), c.GetBookmarkSize());
      return true;
    }
    case REQUEST_DELETERECORDBLOCK: {
      ServerCursor& sc = CursorOf(in.U32());
      CheckRight(DatabaseOf(sc.database), kRightDelete);
      TDataCursor& c = *sc.cursor;
      const int32_t count = CheckedRecordCount(c, in.I32());
      const size_t rs = c.GetRecordSize();
      const size_t bs = c.GetBookmarkSize();
      const std::string_view records_item = in.Item();
      const std::string_view bookmarks_item = in.Item();
      // Items that are not count x size name records that were never sent.
      if (records_item.size() != rs * size_t(count) || bookmarks_item.size() != bs * size_t(count))
        RaiseError(KVDB_REMOTEINVREQUEST);
      std::vector<uint8_t> records(records_item.begin(), records_item.end());
      int32_t done = 0;
      for (int32_t i = 0; i < count; ++i) {
        uint8_t* slot = records.data() + rs * size_t(i);
        const auto* bookmark = reinterpret_cast<const uint8_t*>(bookmarks_item.data()) + bs * size_t(i);
        try {
          if (!c.SetToBookmark(bookmark, false, true)) {
            std::memset(slot, 0, rs);
            TDataCursor::SetRecordStatus(slot, kRowNotFound);
            PutRowCode(slot, KVDB_KEYORRECDELETED);
            continue;
          }
          c.DeleteRecord(slot, true);
          TDataCursor::SetRecordStatus(slot, kRowNotFound);
          PutRowCode(slot, 0);
          ++done;
        } catch (...) {
          TDataCursor::SetRecordStatus(slot, kRowFailed);
          PutRowCode(slot, CurrentErrorCode());
        }
      }
      WriteCursorState(c, out);
      out.I32(done);
      out.Bytes(records.data(), records.size());
      return true;
    }
    default: return false;
  }
}

}  // namespace kvdb

/*
 * Drives a table cursor that lives on the server: an operation packs its arguments behind the
 * cursor's handle, sends them through the session client and decodes the reply. The position is
 * held here in state_, goes out with navigation and edit requests, and is replaced by the state
 * their replies carry. Rows fetched ahead are kept and served without a request until a request
 * that may move the cursor drops them. The constructor obtains the handle, and Open brings the
 * field layout that the row packing and the field accessors work from. The session client is held
 * by reference and must outlive the cursor.
 */
#include "engine/storage/remote_table_cursor.h"

#include <algorithm>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/storage/remote_session.h"

namespace kvdb {

namespace {

// Clients announcing this version or a later one get one more text item between the data header
// and the field descriptors.
constexpr int64_t kTablePasswordVersion = 41600;
constexpr size_t kHeaderSize = 512;
constexpr size_t kDescriptorBytes = 768;
// The number of items ReadState takes, the bookmark counting as one. Open tells the reply's shape
// by it, so the two must change together.
constexpr size_t kStateItems = 10;
constexpr uint32_t kMostFields = 1024;
constexpr uint32_t kMostRecordSize = 65535;

// A header or definition from the server that does not hold together is
// refused as a damaged one from a file would be.
[[noreturn]] void BadDefinition() { RaiseError(KVDB_UNCOMPRESS); }

}  // namespace

// When the request raises, no object comes into being and the destructor does not run, so there is
// no handle left to give back.
TRemoteTableCursor::TRemoteTableCursor(TRemoteSession& client, uint32_t database_handle)
    : client_(client), database_(database_handle) {
  ItemWriter items;
  items.U32(database_);
  std::vector<uint8_t> reply = client_.Request(REQUEST_CREATECURSOR, items);
  ++requests_;
  ItemReader in(reply);
  handle_ = in.U32();
}

// Freeing talks to the server and may raise on a broken connection; an exception leaving a
// destructor would end the program, so it is dropped here.
TRemoteTableCursor::~TRemoteTableCursor() {
  try {
    Free();
  } catch (...) {
  }
}

// Puts the handle in front, where the server finds which cursor is meant. The request is counted
// before it is sent, so one that raises counts too, while a resend inside the client does not.
std::vector<uint8_t> TRemoteTableCursor::Send(uint16_t code, const ItemWriter& items_after_handle) {
  ItemWriter items;
  items.U32(handle_);
  items.Append(items_after_handle.Buffer());
  ++requests_;
  return client_.Request(code, items);
}

// With `moves` set, the rows read ahead are dropped before the request is sent, so they are gone
// even when it raises. Pass false only for a request that leaves the position and the rows as they
// are, and whose reply carries no state.
std::vector<uint8_t> TRemoteTableCursor::Exchange(uint16_t code, const ItemWriter& items, bool moves) {
  if (moves) {
    kept_.clear();
    kept_at_ = 0;
    kept_code_ = 0;
  }
  return Send(code, items);
}

// Takes the items in the order the server writes them; a change of order here would misread
// everything behind it. The bookmark is copied because `in` reads from a reply buffer that the
// caller soon lets go.
void TRemoteTableCursor::ReadState(ItemReader& in) {
  state_.record_number = in.I32();
  state_.physical_record_number = in.I32();
  state_.record_count = in.I32();
  state_.physical_record_count = in.I32();
  state_.last_autoinc = in.I32();
  state_.last_updated = in.F64();
  state_.total_record_count = in.I32();
  const std::string_view bookmark = in.Item();
  if (bookmark.size() > 4096) BadDefinition();
  state_.bookmark.assign(bookmark.begin(), bookmark.end());
  state_.bof = in.U8() != 0;
  state_.eof = in.U8() != 0;
}

// Decodes into locals and hands them to header_ and fields_ at the very end, so a definition
// refused halfway leaves the earlier layout in place.
void TRemoteTableCursor::ReadHeaders(ItemReader& in) {
  read_only_ = in.U8() != 0;
  in.U8();
  uint8_t header[kHeaderSize];
  in.Fixed(header, kHeaderSize);
  DataFileHeader decoded;
  if (!decoded.DecodeFrom(header, kHeaderSize)) BadDefinition();
  // The field count is checked before it sizes the vector below, and the record size before field
  // offsets are measured against it.
  if (decoded.field_count > kMostFields || decoded.record_size == 0 || decoded.record_size > kMostRecordSize)
    BadDefinition();
  // Read just to step over it. With an older announced version the item is absent, and reading it
  // would swallow the first field descriptor.
  if (client_.Settings().client_version >= kTablePasswordVersion) in.Text();  // never a password
  std::vector<FieldDescriptor> fields(decoded.field_count);
  uint8_t image[kDescriptorBytes];
  for (FieldDescriptor& f : fields) {
    in.Fixed(image, kDescriptorBytes);
    if (!f.DecodeFrom(image, kDescriptorBytes)) BadDefinition();
    // A field takes one flag byte plus its data, a BLOB field nine bytes in all. A field of
    // physical size 4 at offset 10 ends at 15, so a record size of 14 is refused. The accessors
    // below rely on this check and do not measure again.
    const uint32_t width = f.data_type == dtBlob ? 9u : uint32_t(f.physical_size) + 1;
    if (f.offset == 0 || uint32_t(f.offset) + width > decoded.record_size) BadDefinition();
    f.expression = nullptr;  // trees are the server's own; none is taken from a descriptor
  }
  // The index definitions are the server's business: the index header, the
  // primary and secondary descriptors it counts, the full-text descriptor and
  // the BLOB header are passed over whole.
  in.Fixed(header, kHeaderSize);
  const uint32_t secondary = header[33];
  // The count is a single byte and could claim up to 255. The loop below runs once more than the
  // count, for the primary descriptor: a count of 2 passes over three.
  if (secondary > 30) BadDefinition();
  for (uint32_t n = 0; n <= secondary; ++n) in.Fixed(image, kDescriptorBytes);
  in.Fixed(image, kDescriptorBytes);
  in.Fixed(header, kHeaderSize);
  header_ = decoded;
  fields_ = std::move(fields);
}

// Tells by the number of items whether the headers came: 11 items are the state and the index
// number alone, more means headers in front. Without them, a layout kept from an earlier Open of
// this cursor goes on being used.
void TRemoteTableCursor::Open(std::string_view table_name, bool exclusive, bool read_only) {
  ItemWriter items;
  items.Text(table_name);
  items.U8(exclusive ? 1 : 0);
  items.U8(read_only ? 1 : 0);
  const std::vector<uint8_t> reply = Exchange(REQUEST_OPENCURSOR, items, true);
  // The headers come only when the table was not open in the session yet;
  // the state and the index number always end the reply.
  size_t count = 0;
  {
    ItemReader scan(reply);
    while (!scan.AtEnd()) {
      scan.Item();
      ++count;
    }
  }
  ItemReader in(reply);
  if (count > kStateItems + 1) {
    ReadHeaders(in);
  } else if (fields_.empty()) {
    // Asks for the data header alone, leaving fields_ empty. The second reply has a buffer of its
    // own, so `in` still stands at the state of the first one.
    ItemWriter ask;
    ask.Text(table_name);
    const std::vector<uint8_t> header_reply = Send(REQUEST_GETDATAHEADER, ask);
    ItemReader h(header_reply);
    uint8_t header[kHeaderSize];
    h.Fixed(header, kHeaderSize);
    DataFileHeader decoded;
    if (!decoded.DecodeFrom(header, kHeaderSize) || decoded.record_size == 0) BadDefinition();
    header_ = decoded;
  }
  ReadState(in);
  index_number_ = in.U8();
  open_ = true;
}

// open_ is cleared first, so a close that raises is not sent again by a second call. The handle
// stays valid for another Open.
void TRemoteTableCursor::Close() {
  if (!open_) return;
  open_ = false;
  Exchange(REQUEST_CLOSECURSOR, ItemWriter(), true);
}

void TRemoteTableCursor::Free() {
  if (handle_ == 0) return;
  const uint32_t h = handle_;
  open_ = false;
  Exchange(REQUEST_FREECURSOR, ItemWriter(), true);
  (void)h;
  // Zeroed only now because Send reads handle_ for the request. If the request raises, the handle
  // is kept and a later Free, such as the destructor's, tries again.
  handle_ = 0;
}

// The three items that say where this client stands. They must be written before the other
// arguments of a request.
void TRemoteTableCursor::AddPosition(ItemWriter& items) const {
  items.Bytes(state_.bookmark.data(), state_.bookmark.size());
  items.U8(state_.bof ? 1 : 0);
  items.U8(state_.eof ? 1 : 0);
}

void TRemoteTableCursor::SetToBegin() {
  const std::vector<uint8_t> reply = Exchange(REQUEST_SETTOBEGIN, ItemWriter(), true);
  ItemReader in(reply);
  ReadState(in);
}

void TRemoteTableCursor::SetToEnd() {
  const std::vector<uint8_t> reply = Exchange(REQUEST_SETTOEND, ItemWriter(), true);
  ItemReader in(reply);
  ReadState(in);
}

// `record` is both sent and overwritten, so it must hold a full record on entry. The status is
// returned, not raised, and the state and the record are read whatever it says.
uint16_t TRemoteTableCursor::GetCurRecord(uint8_t* record, bool lock) {
  ItemWriter items;
  AddPosition(items);
  items.Bytes(record, RecordSize());
  items.U8(lock ? 1 : 0);
  const std::vector<uint8_t> reply = Exchange(REQUEST_GETCURRECORD, items, true);
  ItemReader in(reply);
  const uint16_t status = in.U16();
  ReadState(in);
  in.Fixed(record, RecordSize());
  return status;
}

// Serves one row from the kept reply, asking for a new block when it is used up or was read in the
// other direction. Each row's group carries its own state, so state_ follows the row handed out,
// not the end of the block. With read_ahead_ at 10, after three rows a turn to the prior record
// drops the other seven and starts from the third.
uint16_t TRemoteTableCursor::ReadAhead(uint16_t code, uint8_t* record) {
  if (kept_code_ != code || kept_at_ >= kept_.size()) {
    ItemWriter items;
    AddPosition(items);
    items.I32(std::max(read_ahead_, 1));
    std::vector<uint8_t> reply = Exchange(code, items, true);
    kept_ = std::move(reply);
    kept_at_ = 0;
    kept_code_ = code;
  }
  ItemReader in(kept_.data() + kept_at_, kept_.size() - kept_at_);
  const uint16_t status = in.U16();
  ReadState(in);
  in.Fixed(record, RecordSize());
  // Groups may differ in length with their bookmarks, so the step is what was actually read.
  kept_at_ += in.Position();
  // A group that ended the read (an end of the table) is not served twice.
  if (status != 0) kept_at_ = kept_.size();
  return status;
}

uint16_t TRemoteTableCursor::GetNextRecord(uint8_t* record) { return ReadAhead(REQUEST_GETNEXTRECORD, record); }
uint16_t TRemoteTableCursor::GetPriorRecord(uint8_t* record) { return ReadAhead(REQUEST_GETPRIORRECORD, record); }

// The reply holds a record only when one was asked for, so the flag sent and the read at the end
// both hang on record_out.
bool TRemoteTableCursor::Locate(const std::vector<int16_t>& field_numbers, const uint8_t* record, uint8_t* record_out,
                                uint16_t partial_length, bool case_insensitive) {
  ItemWriter items;
  AddPosition(items);
  items.U16(uint16_t(field_numbers.size()));
  // The list travels as a fixed item of 128 two-byte numbers, 256 bytes, with unused slots zero.
  // For two fields the count in front is 2 and the last 252 bytes are padding.
  int16_t numbers[128] = {};
  std::copy_n(field_numbers.begin(), std::min<size_t>(field_numbers.size(), 128), numbers);
  items.Bytes(numbers, sizeof numbers);
  items.Bytes(record, RecordSize());
  items.U8(case_insensitive ? 1 : 0);
  items.U16(partial_length);
  items.U8(record_out != nullptr ? 1 : 0);
  const std::vector<uint8_t> reply = Exchange(REQUEST_LOCATE, items, true);
  ItemReader in(reply);
  const bool found = in.U8() != 0;
  ReadState(in);
  if (record_out != nullptr) in.Fixed(record_out, RecordSize());
  return found;
}

void TRemoteTableCursor::AppendRecord(const uint8_t* record, bool reposition) {
  ItemWriter items;
  AddPosition(items);
  items.Bytes(record, RecordSize());
  items.U8(reposition ? 1 : 0);
  items.I32(0);  // no BLOB contents
  const std::vector<uint8_t> reply = Exchange(REQUEST_APPENDRECORD, items, true);
  ItemReader in(reply);
  ReadState(in);
}

void TRemoteTableCursor::ModifyRecord(const uint8_t* record, bool unlock_after, bool reposition) {
  ItemWriter items;
  AddPosition(items);
  items.Bytes(record, RecordSize());
  items.U8(unlock_after ? 1 : 0);
  items.U8(reposition ? 1 : 0);
  items.I32(0);
  const std::vector<uint8_t> reply = Exchange(REQUEST_MODIFYRECORD, items, true);
  ItemReader in(reply);
  ReadState(in);
}

void TRemoteTableCursor::DeleteRecord(const uint8_t* record, bool reposition) {
  ItemWriter items;
  AddPosition(items);
  items.Bytes(record, RecordSize());
  items.U8(reposition ? 1 : 0);
  const std::vector<uint8_t> reply = Exchange(REQUEST_DELETERECORD, items, true);
  ItemReader in(reply);
  ReadState(in);
}

// The reply's content is not read, so state_ stays as it was, and the rows read ahead remain.
void TRemoteTableCursor::CancelRecord() { Exchange(REQUEST_CANCELRECORD, ItemWriter(), false); }

bool TRemoteTableCursor::LockSemaphore(int32_t n) {
  ItemWriter items;
  items.I32(n);
  const std::vector<uint8_t> reply = Exchange(REQUEST_LOCKSEMAPHORE, items, false);
  ItemReader in(reply);
  return in.U8() != 0;
}

bool TRemoteTableCursor::UnlockSemaphore(int32_t n) {
  ItemWriter items;
  items.I32(n);
  const std::vector<uint8_t> reply = Exchange(REQUEST_UNLOCKSEMAPHORE, items, false);
  ItemReader in(reply);
  return in.U8() != 0;
}

// Sends no position of its own, just the count. The state in the reply then becomes the cursor's
// position.
RemoteRecordBlock TRemoteTableCursor::ReadRecordBlock(uint16_t code, int32_t count) {
  ItemWriter items;
  items.I32(count);
  const std::vector<uint8_t> reply = Exchange(code, items, true);
  ItemReader in(reply);
  RemoteRecordBlock block;
  block.status = in.U16();
  ReadState(in);
  block.count = in.I32();
  if (block.count < 0 || block.count > count) BadDefinition();
  const std::string_view records = in.Item();
  const std::string_view bookmarks = in.Item();
  // Both items must fit the count exactly, since callers find row n by multiplying: 3 records of
  // 100 bytes make 300, and 299 is refused.
  if (records.size() != size_t(block.count) * RecordSize() || bookmarks.size() != size_t(block.count) * BookmarkSize())
    BadDefinition();
  block.records.assign(records.begin(), records.end());
  block.bookmarks.assign(bookmarks.begin(), bookmarks.end());
  return block;
}

// Writes the row field by field, in the order of fields_. A plain field is one item, its flag byte
// and data; a BLOB field is two, nine zero bytes and an empty item, so no BLOB contents travel.
void TRemoteTableCursor::PackRow(const uint8_t* record, ItemWriter& items) const {
  for (const FieldDescriptor& f : fields_) {
    if (f.data_type == dtBlob) {
      const uint8_t head[9] = {};
      items.Bytes(head, sizeof head);
      items.Bytes(nullptr, 0);
      continue;
    }
    items.Bytes(record + f.offset, size_t(f.physical_size) + 1);
  }
}

bool TRemoteTableCursor::AddRecordBlock(const uint8_t* record, std::vector<uint8_t>& outcome,
                                        std::vector<uint8_t>* bookmark) {
  ItemWriter items;
  items.Bytes(record, RecordSize());
  // The new row has no bookmark yet, so zeros of the right length fill its place.
  std::vector<uint8_t> none(BookmarkSize(), 0);
  items.Bytes(none.data(), none.size());
  PackRow(record, items);
  const std::vector<uint8_t> reply = Exchange(REQUEST_ADDRECORDBLOCK, items, true);
  ItemReader in(reply);
  ReadState(in);
  const int32_t done = in.I32();
  outcome.assign(RecordSize(), 0);
  in.Fixed(outcome.data(), outcome.size());
  const std::string_view bm = in.Item();
  if (bookmark) bookmark->assign(bm.begin(), bm.end());
  // The block holds one row, so the server's count of rows done is 1 on success. On any other
  // count the caller finds the server's answer for the row in `outcome`.
  return done == 1;
}

bool TRemoteTableCursor::UpdateRecordBlock(const uint8_t* record, const uint8_t* bookmark,
                                           std::vector<uint8_t>& outcome) {
  ItemWriter items;
  items.Bytes(record, RecordSize());
  items.Bytes(bookmark, BookmarkSize());
  PackRow(record, items);
  const std::vector<uint8_t> reply = Exchange(REQUEST_UPDATERECORDBLOCK, items, true);
  ItemReader in(reply);
  ReadState(in);
  const int32_t done = in.I32();
  outcome.assign(RecordSize(), 0);
  in.Fixed(outcome.data(), outcome.size());
  in.Item();
  return done == 1;
}

// Returns how many rows the server reports done, which the caller compares with `count`. `outcome`
// gets one record-sized entry for each row sent.
int32_t TRemoteTableCursor::DeleteRecordBlock(int32_t count, const uint8_t* records, const uint8_t* bookmarks,
                                              std::vector<uint8_t>& outcome) {
  ItemWriter items;
  items.I32(count);
  items.Bytes(records, size_t(count) * RecordSize());
  items.Bytes(bookmarks, size_t(count) * BookmarkSize());
  const std::vector<uint8_t> reply = Exchange(REQUEST_DELETERECORDBLOCK, items, true);
  ItemReader in(reply);
  ReadState(in);
  const int32_t done = in.I32();
  const std::string_view out = in.Item();
  if (out.size() != size_t(count) * RecordSize()) BadDefinition();
  outcome.assign(out.begin(), out.end());
  return done;
}

// Answers the first field whose name matches without regard to case, and raises for an unknown
// name. The reference points into fields_, which a later Open may replace, so do not keep it
// across one.
const FieldDescriptor& TRemoteTableCursor::Field(std::string_view name) const {
  for (const FieldDescriptor& f : fields_)
    if (SameTextIgnoringCase(f.name, name)) return f;
  RaiseError(KVDB_INVALIDFIELDNAME, {.field = std::string(name)});
}

// The flag byte 1 marks the field as holding a value. The value follows at offset + 1, which need
// not be aligned for an int32_t, hence the memcpy.
void TRemoteTableCursor::SetInt32(uint8_t* record, std::string_view field, int32_t value) const {
  const FieldDescriptor& f = Field(field);
  record[f.offset] = 1;
  std::memcpy(record + f.offset + 1, &value, 4);
}

int32_t TRemoteTableCursor::GetInt32(const uint8_t* record, std::string_view field) const {
  const FieldDescriptor& f = Field(field);
  int32_t v = 0;
  std::memcpy(&v, record + f.offset + 1, 4);
  return v;
}

void TRemoteTableCursor::SetText(uint8_t* record, std::string_view field, std::string_view value) const {
  const FieldDescriptor& f = Field(field);
  record[f.offset] = 1;
  std::memset(record + f.offset + 1, 0, f.physical_size);
  // Longer text is cut silently so that the last byte stays zero: a physical size of 11 keeps at
  // most 10 bytes. The fill above clears what a longer earlier value left behind.
  std::memcpy(record + f.offset + 1, value.data(), std::min<size_t>(value.size(), f.physical_size - 1u));
}

std::string TRemoteTableCursor::GetText(const uint8_t* record, std::string_view field) const {
  const FieldDescriptor& f = Field(field);
  const char* p = reinterpret_cast<const char*>(record + f.offset + 1);
  // The length is bounded by the field, so text that fills it without a closing zero does not run
  // into the next field.
  return std::string(p, strnlen(p, f.physical_size));
}

}  // namespace kvdb

// The data file: header and descriptor codecs, checks and repair at open, the
// record cache and the deleted-record chain, and the record byte locks.
#include "engine/storage/data_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/locales.h"
#include "engine/core/os_services.h"
#include "engine/storage/file_object.h"

namespace kvdb {

// ---------------------------------------------------------------------------
// Codecs

void DataFileHeader::EncodeTo(uint8_t* out) const {
  // The buffer is zeroed first, so gaps and the unused tails of short texts reach the file as
  // zeroes and not as whatever the caller's memory held. The offsets are the file format: the
  // description starts at 71 and takes 101 bytes, which puts `encrypted` at 172. A value moved
  // here moves in every stored table.
  std::memset(out, 0, kEncodedLength);
  EncodeTableHeaderPrefix(*this, out);
  PutI32(out + 25, first_free);
  PutI32(out + 29, next_record);
  PutI32(out + 33, last_record_id);
  PutI32(out + 37, last_autoinc);
  PutI32(out + 41, record_count);
  PutU16(out + 45, record_size);
  PutU16(out + 47, field_count);
  PutU16(out + 49, blob_field_count);
  PutU32(out + 51, blob_block_size);
  PutU32(out + 55, blob_serial);
  PutU32(out + 59, index_page_size);
  PutF64(out + 63, last_updated);
  PutShortText(out + 71, kMaxTextLength, description);
  PutU8(out + 172, encrypted);
  std::memcpy(out + 173, password_check.data(), 16);
  PutU32(out + 189, locale_id);
  PutU16(out + 193, user_major);
  PutU16(out + 195, user_minor);
  PutU8(out + 197, header_changed);
}

// Values are read one after the other without offsets, so the order of these reads has to match
// the offsets in EncodeTo; a read added, dropped or swapped shifts everything behind it. A buffer
// that is too short is refused before any member changes.
bool DataFileHeader::DecodeFrom(const uint8_t* bytes, size_t size) {
  if (size < kEncodedLength) return false;
  ByteReader in(bytes, kEncodedLength);
  DecodeTableHeaderPrefix(*this, in);
  first_free = in.I32();
  next_record = in.I32();
  last_record_id = in.I32();
  last_autoinc = in.I32();
  record_count = in.I32();
  record_size = in.U16();
  field_count = in.U16();
  blob_field_count = in.U16();
  blob_block_size = in.U32();
  blob_serial = in.U32();
  index_page_size = in.U32();
  last_updated = in.F64();
  description = in.FixedShortText(kMaxTextLength);
  encrypted = in.U8();
  in.Bytes(password_check.data(), 16);
  locale_id = in.U32();
  user_major = in.U16();
  user_minor = in.U16();
  header_changed = 0;  // the writer's flag means nothing to a reader
  return true;
}

// Computed fields and the hidden flag are stored too, so a descriptor read back by DecodeFrom
// equals the one written, except for the in-memory reference at 481 to 484, which goes out as
// zero.
void FieldDescriptor::EncodeTo(uint8_t* out) const {
  std::memset(out, 0, kEncodedLength);
  PutI16(out + 0, number);
  PutShortText(out + 2, kMaxFieldNameLength, name);
  PutShortText(out + 63, kMaxTextLength, description);
  PutU8(out + 164, data_type);
  PutU8(out + 165, sub_type);
  PutU16(out + 166, size);
  PutU8(out + 168, decimals);
  PutU16(out + 169, physical_size);
  PutU8(out + 171, physical_decimals);
  PutU16(out + 172, offset);
  PutU8(out + 174, required);
  PutU8(out + 175, char_case);
  PutShortText(out + 176, kMaxTextLength, min_value);
  PutShortText(out + 277, kMaxTextLength, max_value);
  PutShortText(out + 378, kMaxTextLength, default_value);
  PutU8(out + 479, blob_compression);
  PutU8(out + 480, computed);
  PutU32(out + 481, 0);  // an in-memory reference never reaches the file
  PutU8(out + 485, hidden);
  // The room is copied as raw bytes. Origin, OriginDatabase, OriginFieldNumber and Position live
  // inside it already encoded, and their accessors read and write it in place, so they need no
  // lines of their own here or in DecodeFrom.
  std::memcpy(out + 486, room.data(), kRoomSize);
}

bool FieldDescriptor::DecodeFrom(const uint8_t* bytes, size_t size) {
  if (size < kEncodedLength) return false;
  ByteReader in(bytes, kEncodedLength);
  number = in.I16();
  name = in.FixedShortText(kMaxFieldNameLength);
  description = in.FixedShortText(kMaxTextLength);
  data_type = in.U8();
  sub_type = in.U8();
  // The `this->` is needed: the parameter `size` hides the member, and a plain assignment would
  // change the parameter and leave the field's length unset.
  this->size = in.U16();
  decimals = in.U8();
  physical_size = in.U16();
  physical_decimals = in.U8();
  offset = in.U16();
  required = in.U8();
  char_case = in.U8();
  min_value = in.FixedShortText(kMaxTextLength);
  max_value = in.FixedShortText(kMaxTextLength);
  default_value = in.FixedShortText(kMaxTextLength);
  blob_compression = in.U8();
  computed = in.U8();
  in.SkipTo(485);  // an in-memory reference, never read from the file
  expression = nullptr;
  hidden = in.U8();
  in.Bytes(room.data(), kRoomSize);
  return true;
}

// These accessors work straight on the bytes of `room`, so a value set here is part of the next
// EncodeTo. They do not touch the file's descriptors_changed_ flag; a caller changing a stored
// descriptor has to see to that itself.
std::string FieldDescriptor::Origin() const { return GetShortText(room.data() + kOriginAt, kMaxTextLength); }
void FieldDescriptor::SetOrigin(std::string_view text) { PutShortText(room.data() + kOriginAt, kMaxTextLength, text); }
int16_t FieldDescriptor::OriginFieldNumber() const { return GetI16(room.data() + kOriginFieldNumberAt); }
void FieldDescriptor::SetOriginFieldNumber(int16_t n) { PutI16(room.data() + kOriginFieldNumberAt, n); }
uint16_t FieldDescriptor::Position() const { return GetU16(room.data() + kPositionAt); }
void FieldDescriptor::SetPosition(uint16_t position) { PutU16(room.data() + kPositionAt, position); }
std::string FieldDescriptor::OriginDatabase() const {
  return GetShortText(room.data() + kOriginDatabaseAt, kMaxTextLength);
}
void FieldDescriptor::SetOriginDatabase(std::string_view text) {
  PutShortText(room.data() + kOriginDatabaseAt, kMaxTextLength, text);
}

// The two system fields are told by their number before the type is looked at. Their sizes, 4 and
// 16, are the bytes they take in the record header, as the constructor of TDataFile describes
// them.
uint32_t DescriptorKeySize(const FieldDescriptor& field) {
  if (field.number == kRecordIdFieldNumber) return 4;
  if (field.number == kRecordHashFieldNumber) return 16;
  return FieldKeySize(field.data_type, field.physical_size);
}

// Each stored field takes its physical size and one byte more; computed fields take no place. The
// sum is rounded up to a multiple of 8: 42 becomes 48, while 48 stays. It runs in 64 bits and is
// capped at the end, so a huge definition answers a huge size, which SetDescriptors refuses, and
// cannot wrap round to a small one.
uint32_t ComputeRecordSize(const std::vector<FieldDescriptor>& fields) {
  uint64_t offset = kRecordHeaderSize;
  for (const FieldDescriptor& f : fields)
    if (!f.computed) offset += uint64_t(f.physical_size) + 1;
  offset = (offset + 7) & ~uint64_t(7);
  return offset > UINT32_MAX ? UINT32_MAX : uint32_t(offset);
}

// Letters, the underscore and the bytes 128 to 254 may begin a name; digits, blanks and byte 255
// may not. Only the first character is looked at, so length and duplicates are left to
// VerifyHeader and RepairHeader.
bool ValidNameStart(const std::string& name) {
  if (name.empty()) return false;
  uint8_t c = uint8_t(name[0]);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

namespace {
// The answer is a view into `s` and must not outlive it. Control characters are trimmed along with
// blanks, and a text of nothing else gives an empty view.
std::string_view Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && uint8_t(s[b]) <= ' ') ++b;
  while (e > b && uint8_t(s[e - 1]) <= ' ') --e;
  return std::string_view(s).substr(b, e - b);
}
}  // namespace

// Blanks around a name do not make it different: "Id " and "ID" count as duplicates in a header
// check.
bool SameName(const std::string& a, const std::string& b) { return SameTextIgnoringCase(Trimmed(a), Trimmed(b)); }

// Bytes 1 to 4 of a record have two meanings. In a deleted record they link to the next free one,
// with 0 ending the chain; in any other they hold the record's own number. The status byte has to
// be looked at first, as it is here; RecordNumberField leaves that to its caller.
int32_t RecordNextFree(const uint8_t* rec) { return rec[0] == kRecordDeleted ? GetI32(rec + 1) : 0; }
int32_t RecordNumberField(const uint8_t* rec) { return GetI32(rec + 1); }
int32_t RecordIdOf(const uint8_t* rec) { return GetI32(rec + 5); }

// ---------------------------------------------------------------------------
// TRecord

void TRecord::ClearForLoad(uint32_t) {
  // LoadFromDisk copies the whole record.
  if (owner_) SetSizeForOverwrite(owner_->GetBufferSize());
  SetDirty(false);
}

// Decryption happens in the caller's image, before the base class takes the bytes, so the record
// holds plain data. Afterwards the image no longer matches what the file holds and cannot be
// written back as it is.
bool TRecord::LoadFromDisk(uint8_t* image) {
  TableFileOwner* t = owner_ ? owner_->OwnerTable() : nullptr;
  if (t && t->IsEncrypted()) t->DecryptBuffer(image, data_size_);
  return TBuffer::LoadFromDisk(image);
}

// The reverse order of LoadFromDisk: the bytes are copied out first and only the copy is
// encrypted. Encrypting earlier would scramble the cached record that cursors still read.
void TRecord::SaveToDisk(uint8_t* image) {
  TBuffer::SaveToDisk(image);
  TableFileOwner* t = owner_ ? owner_->OwnerTable() : nullptr;
  if (t && t->IsEncrypted()) t->EncryptBuffer(image, data_size_);
}

void TRecord::SetStatus(uint8_t status) {
  data_[0] = status;
  MarkDirty();
}

void TRecord::SetNextFree(int32_t next) {
  PutI32(data_.data() + 1, next);
  MarkDirty();
}

void TRecord::SetOwnNumber(int32_t number) {
  // In a deleted record those bytes are the free chain's link: never touch them.
  if (data_[0] == kRecordDeleted) return;
  // Unlike the other setters this one does not call MarkDirty: filling in the number alone gives
  // no reason to write the record, and it goes to the file with the next change that does.
  PutI32(data_.data() + 1, number);
}

void TRecord::SetRecordID(int32_t id) {
  PutI32(data_.data() + 5, id);
  MarkDirty();
}

// The hash fills bytes 9 to 24, right behind the status byte, the number at 1 and the RecordID at
// 5. The same offset stands in SetRecordHash and in the system field made by the TDataFile
// constructor, and the three have to agree.
Digest16 TRecord::GetRecordHash() const {
  Digest16 d;
  std::memcpy(d.data(), data_.data() + 9, 16);
  return d;
}

void TRecord::SetRecordHash(const Digest16& hash) {
  std::memcpy(data_.data() + 9, hash.data(), 16);
  MarkDirty();
}

// ---------------------------------------------------------------------------
// TDataFile

namespace {
// Describes a value of the record header as if it were a field, so that code working with
// descriptors can treat RecordID and RecordHash like the others. These descriptors are not in
// `fields_` and are not written to the file.
FieldDescriptor SystemField(int16_t number, const char* name, uint8_t type, uint8_t subtype, uint16_t size,
                            uint16_t physical, uint16_t offset) {
  FieldDescriptor f;
  f.number = number;
  f.name = name;
  f.data_type = type;
  f.sub_type = subtype;
  f.size = size;
  f.physical_size = physical;
  f.offset = offset;
  return f;
}

// Counts from 1 to INT32_MAX and then starts again at 1: 2147483646 gives 2147483647, and that
// gives 1. A negative value from a damaged header also leads to 1, so the answer is never 0 or
// negative. After a wrap, numbers given out earlier come round again.
int32_t WrapNext(int32_t v) { return v >= INT32_MAX || v < 0 ? 1 : v + 1; }
}  // namespace

TDataFile::TDataFile(TableFileOwner* owner) : THeaderedFile(owner, /*header_encrypted=*/false, KVDB_HEADERCORRUPT) {
  record_id_field_ = SystemField(kRecordIdFieldNumber, "RecordID", dtInteger, 0, 0, 4, 5);
  record_hash_field_ = SystemField(kRecordHashFieldNumber, "RecordHash", dtBytes, 100, 16, 16, 9);
}

// The records go back to their slabs here: the base destructor would free
// them one by one.
TDataFile::~TDataFile() { FreeAllBuffers(); }

std::unique_ptr<TBuffer> TDataFile::NewBuffer() { return std::make_unique<TRecord>(this); }

namespace {
constexpr size_t kFirstRecordSlab = 16;
constexpr size_t kLargestRecordSlab = 1024;
// The most memory the slab made when the file opens may take.
constexpr size_t kFirstSlabBytes = 16 << 10;
// A table whose records all fit in this much gets a slot for each of them.
constexpr size_t kWholeTableSlabBytes = 32 << 10;
}  // namespace

// A slab is two parallel arrays: object i belongs to the bytes from i * bytes_each on. The slots
// are raw memory; CreateBuffer constructs a record in one when it is wanted. The new slab goes to
// the back of the list, the place CreateBuffer takes fresh slots from.
void TDataFile::AddRecordSlab(size_t count, size_t bytes_each) {
  RecordSlab fresh;
  fresh.objects.reset(new RecordSlot[count]);
  fresh.bytes = FilledBytes(count * bytes_each);
  fresh.count = count;
  fresh.bytes_each = bytes_each;
  record_slabs_.push_back(std::move(fresh));
}

// The first records' memory is taken (and touched) when the file opens, as
// part of setting its cache up, so that a table's first reads find it
// ready; it stays until the file closes. A small table gets a slot for each
// record it holds (within the byte budget), so that reading it whole, or
// probing it in a join, takes no memory the first time.
void TDataFile::MakeFirstRecordSlab() {
  // Works only from a clean start, because DisposeBuffer takes the kept slab to be the front one.
  // It relies on ResetCache having run, since the slot count is capped by the cache's capacity.
  if (!record_slabs_.empty() || live_records_ != 0) return;
  const size_t bytes_each = std::max<size_t>(GetBufferSize(), 1);
  const size_t held = size_t(std::max<int32_t>(header_.next_record - 1, 0));
  const size_t whole = kWholeTableSlabBytes / (bytes_each + sizeof(RecordSlot));
  const size_t fit = kFirstSlabBytes / (bytes_each + sizeof(RecordSlot));
  // Say a record and its slot take 256 bytes: `whole` is 128 and `fit` is 64. A table of 100
  // records then gets 100 slots, while one of 200 is past `whole` and gets the usual 16. At 2048
  // bytes each, `fit` is 8 and the slab holds 8 records.
  const size_t wanted = held > kFirstRecordSlab && held <= whole ? held : std::min(kFirstRecordSlab, fit);
  const size_t count = std::min<size_t>(wanted, CacheCapacity());
  if (count == 0) return;
  AddRecordSlab(count, bytes_each);
  RecordSlab& slab = record_slabs_.back();
  // Writing the zeroes is what makes the system back these pages with memory now and not during
  // the first reads. `used` is left alone, so CreateBuffer still hands the slots out from the
  // first one.
  std::memset(static_cast<void*>(slab.objects.get()), 0, count * sizeof(RecordSlot));
  std::memset(slab.bytes.get(), 0, count * bytes_each);
  first_slab_kept_ = true;
}

// Slots given back are used first, then the unused rest of the last slab, and only then is a new
// slab made. A last slab cut for another record size is passed over, since its pieces would not
// fit the present records.
TBuffer* TDataFile::CreateBuffer() {
  if (free_record_slots_.empty()) {
    const size_t bytes_each = std::max<size_t>(GetBufferSize(), 1);
    RecordSlab* slab = record_slabs_.empty() ? nullptr : &record_slabs_.back();
    if (!slab || slab->used == slab->count || slab->bytes_each != bytes_each) {
      // Each slab doubles the last, so a small table keeps little and a
      // large scan makes few allocations.
      // Slabs of small records stop growing at a pool block, so that
      // they come from the process's pool: kept between reads, and made
      // in huge pages.
      const size_t largest = std::max(kFirstRecordSlab, std::min(kLargestRecordSlab, kPoolBlockBytes / bytes_each));
      // For small records the slabs hold 16, 32, 64 and so on, up to `largest`, which is at most
      // 1024. After a first slab of only 8 records the next one has 16, the lower bound.
      const size_t count = record_slabs_.empty()
                               ? kFirstRecordSlab
                               : std::min(largest, std::max(kFirstRecordSlab, record_slabs_.back().count * 2));
      AddRecordSlab(count, bytes_each);
      slab = &record_slabs_.back();
    }
    const size_t i = slab->used++;
    free_record_slots_.push_back({slab->objects[i].object, slab->bytes.get() + i * bytes_each, bytes_each});
  }
  // The slot leaves the free list and the record is counted only after the constructor has
  // returned. Should it raise, the slot is still listed for the next call and live_records_ still
  // tells the truth.
  const FreeRecordSlot slot = free_record_slots_.back();
  TRecord* r = new (slot.object) TRecord(this, slot.bytes, slot.capacity);
  free_record_slots_.pop_back();
  ++live_records_;
  return r;
}

// Undoes CreateBuffer, and also takes records allocated on their own by NewBuffer. Where the
// record's bytes came from decides: with no lent bytes the object is deleted, otherwise its slot
// goes back to the free list and no memory is released yet.
void TDataFile::DisposeBuffer(TBuffer* b) {
  TRecord* r = static_cast<TRecord*>(b);
  void* object = r;
  // The pointer and capacity are read before the destructor runs; after it the record's members
  // may no longer be touched.
  uint8_t* bytes = r->lent_;
  const size_t capacity = r->lent_capacity_;
  r->~TRecord();
  if (!bytes) {  // never from a slab
    ::operator delete(object);
    return;
  }
  free_record_slots_.push_back({object, bytes, capacity});
  if (--live_records_ == 0) {
    // With the last record gone, the free list is emptied before the slabs are reset or released.
    // Its entries point into them: kept, they would lead to freed memory, or give out a slot a
    // second time once `used` is back at 0.
    free_record_slots_.clear();
    // The slab made at open stays for the next reads (while its records
    // still have the file's size); the others go.
    const bool keep = first_slab_kept_ && !record_slabs_.empty() &&
                      record_slabs_.front().bytes_each == std::max<size_t>(GetBufferSize(), 1);
    if (keep) {
      record_slabs_.resize(1);
      record_slabs_.front().used = 0;
    } else {
      record_slabs_.clear();
      first_slab_kept_ = false;
    }
  }
}

// Does nothing while a record is alive, because the record objects and their bytes lie inside the
// slabs. That is why Open and Close call it after the base class has closed the file.
void TDataFile::DropRecordSlabs() {
  if (live_records_ != 0) return;
  free_record_slots_.clear();
  record_slabs_.clear();
  first_slab_kept_ = false;
}

void TDataFile::RaiseCorrupt() const { RaiseFileError(KVDB_FILECORRUPT); }

// Records are numbered from 1 and next_record is the number the next append takes, so an empty
// table has next_record 1 and a count of 0. A damaged header with 0 or a negative value also
// answers 0, so no record number passes a range check.
uint32_t TDataFile::GetBufferCount() const { return header_.next_record > 0 ? uint32_t(header_.next_record) - 1 : 0; }

void TDataFile::CheckCanGrow() {
  // Asks whether one more record may be added, hence `>=` for the count. The size test looks at
  // the present end of the data only; AppendRecordsPastCache therefore tests the end of its whole
  // block on its own.
  if (GetBufferCount() >= settings_.max_record_count || EndOfData() > int64_t(settings_.max_file_size))
    RaiseFileError(KVDB_TABLEFULL);
}

// The sum is made unsigned because adding 1 to INT32_MAX as a signed number is undefined.
// CheckCanGrow is the guard that belongs before this call.
void TDataFile::AddBuffer() { SetValue(header_.next_record, int32_t(uint32_t(header_.next_record) + 1)); }

// The cache size follows from the memory budget: with 1 MB allowed and 256 bytes for a record with
// its bookkeeping, 4096 records fit, cut to the count limit if that is lower. At least one buffer
// is always granted. While no record size is known, the count limit alone decides, which also
// avoids dividing by zero.
uint32_t TDataFile::GetMaxBuffers() const {
  uint32_t per = header_.record_size;
  if (per == 0) return std::max<uint32_t>(1, settings_.max_data_buffer_count);
  uint32_t n = settings_.max_data_buffer_size / (per + kBufferBookkeeping);
  return std::clamp<uint32_t>(n, 1, std::max<uint32_t>(1, settings_.max_data_buffer_count));
}

uint32_t TDataFile::BufferMemory() const {
  // A record's bytes and its object in a slab, with its share of the map's
  // slots and of the dirty list.
  return std::max<uint32_t>(GetBufferSize(), 1) + uint32_t(sizeof(RecordSlot)) + 4 * uint32_t(sizeof(void*));
}

// Half of the cache, but at least 1: a cache with room for a single record would otherwise answer
// 0.
uint32_t TDataFile::GetMaxReadAhead() const { return std::max<uint32_t>(1, CacheCapacity() / 2); }

// Without a cursor nothing is known about which records come next, so just the wanted one is read.
// A cursor's own wish is held between 1 and what the read window allows.
uint32_t TDataFile::GetReadAheadCount(FileCursorServices* cursor, ReadDirection direction) {
  if (!cursor) return 1;
  return std::clamp<uint32_t>(cursor->GetReadAheadCount(direction), 1, WindowReadAheadLimit());
}

// Tries the cheap sources in turn: the cached buffer, the held window, the gathered images, a
// direct read into `target`, and last a read through the cache. The false answers come from a
// refresh noticed on the way or from GetBuffer giving no record; `target` then holds nothing to
// rely on.
bool TDataFile::CopyRecord(FileCursorServices* cursor, uint32_t number, ReadDirection direction, uint8_t* target,
                           uint32_t size) {
  // A target larger than the record gets zeroes behind it: with 100 bytes asked of a 64-byte
  // record, 64 are copied and 36 cleared. A smaller target gets the front of the record only.
  const uint32_t n = std::min<uint32_t>(size, header_.record_size);
  const uint8_t* image = nullptr;
  if (!FindCached(number)) {
    image = HeldImage(number);
    if (!image) image = GatheredImage(number);
    // A record missed for the first time goes straight to the caller.
    if (!image && n == header_.record_size) {
      // ReadUncached is told no length, so it is used only when the target takes a whole record;
      // with a shorter one it could write past the end. Those copies go through the cache instead.
      switch (ReadUncached(cursor, number, direction, direction != ReadDirection::kNone, target)) {
        case UncachedRead::kRead:
          if (n < size) std::memset(target + n, 0, size - n);
          return true;
        case UncachedRead::kRefreshed: return false;
        case UncachedRead::kNotTaken: break;
      }
    }
  }
  TBuffer* b = nullptr;
  if (!image) {
    b = GetBuffer(cursor, 0, number, direction, direction != ReadDirection::kNone);
    if (!b) return false;
    image = b->Data();
  }
  std::memcpy(target, image, n);
  if (n < size) std::memset(target + n, 0, size - n);
  ReleaseBuffer(b);
  return true;
}

// Gives a pointer to the record without reading the file or holding a buffer. Null means only that
// it is not at hand this way, and the caller goes on to GetBuffer. The pointer leads into the
// cache or the file's own memory, so it must not be kept across calls that can change either.
const uint8_t* TDataFile::ReadyRecord(uint32_t number) {
  if (number == 0 || number > GetBufferCount()) return nullptr;
  // A spill or a savepoint may hold the newest image; a cached buffer that
  // is not ready is left to GetBuffer.
  if (InSavepoint() || SpilledCount() > 0) return nullptr;
  if (FindCached(number)) {
    const TBuffer* b = PeekCached(number);
    return b && b->DataSize() >= header_.record_size ? b->Data() : nullptr;
  }
  // Bytes taken straight from the file's memory have not passed through LoadFromDisk, so in an
  // encrypted table they would still be encrypted.
  const TableFileOwner* owner = OwnerTable();
  if (owner && owner->IsEncrypted()) return nullptr;
  // Not cached: the file holds it as the cache last wrote it.
  return BytesInMemory(BufferPosition(number), header_.record_size);
}

// Follows ReadyRecord for cached records, but looks for the others in the held window and not in
// the in-memory file. A cached buffer shorter than a record is not handed out, since the caller
// reads record_size bytes from it.
const uint8_t* TDataFile::RecordInMemory(uint32_t number) {
  if (number == 0 || number > GetBufferCount() || InSavepoint() || SpilledCount() > 0) return nullptr;
  if (FindCached(number)) {
    const TBuffer* b = PeekCached(number);
    return b && b->DataSize() >= header_.record_size ? b->Data() : nullptr;
  }
  return HeldImage(number);
}

// Only the first and the last record are looked up: the held window is taken as one unbroken
// piece, so both ends inside it mean the whole file is. Record n then lies (n - 1) * stride bytes
// behind the returned pointer.
const uint8_t* TDataFile::WholeFileInMemory(uint32_t& stride) const {
  const uint32_t count = GetBufferCount();
  if (count == 0 || InSavepoint() || SpilledCount() > 0 || !HeldImage(1) || !HeldImage(count)) return nullptr;
  stride = GetDiskBufferSize();
  return HeldImage(1);
}

const uint8_t* TDataFile::ReadyRecordRun(uint32_t number, RecordRun& run) {
  // A moved stamp means that memory or contents may have changed since the runs were noted, so all
  // of them are forgotten, even if this call finds nothing to put in their place.
  if (!(run.stamp == Stamp())) run = RecordRun();
  const uint8_t* image = ReadyRecord(number);
  // The in-memory file's bytes stand for every record while the cache holds
  // no changed buffer (a clean one holds the same bytes; a buffer that turns
  // dirty moves the stamp).
  if (!image || DirtyCount() > 0) return image;
  const int64_t at = BufferPosition(number);
  int64_t start = 0;
  uint32_t length = 0;
  const uint8_t* piece = PieceInMemory(at, start, length);
  const uint32_t stride = GetDiskBufferSize();
  if (!piece || stride == 0 || stride < header_.record_size || at + header_.record_size > start + length) return image;
  // The records that lie whole in the piece and inside the file.
  const int64_t data = GetDataOffset();
  const uint32_t last = GetBufferCount();
  const int64_t first_at = std::max(data, start);
  // Example with data from byte 1000, a stride of 200 and pieces of 4096 bytes: the first piece
  // gives records 1 to 15, as record 15 ends at 4000. Record 16 covers 4000 to 4199 and crosses
  // into the next piece, so that one starts with record 17 at 4200. A record that crosses belongs
  // to no run.
  uint32_t first = uint32_t((first_at - data + stride - 1) / stride) + 1;
  uint32_t end = uint32_t((start + int64_t(length) - data - int64_t(header_.record_size)) / stride) + 1;
  first = std::max<uint32_t>(first, 1);
  end = std::min(end, last);
  if (first > number || end < number) return image;
  if (run.stride != stride) run = RecordRun();
  run.stamp = Stamp();
  run.stride = stride;
  // The runs are filled in a circle: once all kRuns places are taken, the oldest one is
  // overwritten. A change of stride has emptied them before, because one stride serves them all.
  const uint32_t i = run.next++ % RecordRun::kRuns;
  run.first[i] = first;
  run.count[i] = end - first + 1;
  run.base[i] = piece + (BufferPosition(first) - start);
  return run.base[i] + size_t(number - first) * stride;
}

// --- life ---

void TDataFile::Open() {
  TBufferedFile::Open();
  layout_in_memory_ = false;
  // The order matters. CheckHeaderAtOpen bounds field_count before ReadDescriptors sizes its block
  // by it, and the cache and the first slab are sized by the checked record_size. If any step
  // raises, the file is closed again, so no half-open table is left behind.
  try {
    header_ = DataFileHeader();
    fields_.clear();
    ReadHeader();
    CheckHeaderAtOpen();
    ReadDescriptors();
    ResetCache();
    MakeFirstRecordSlab();
  } catch (...) {
    TBufferedFile::Close();
    DropRecordSlabs();
    throw;
  }
}

void TDataFile::CheckHeaderAtOpen() {
  CheckHeaderFormat();
  // Checked for a repair open as well, because the descriptors are read next and this count
  // decides how much is read.
  if (header_.field_count > kMaxFieldCount) RaiseFileError(KVDB_HEADERCORRUPT);
  // Values the cache and the record layout rely on are checked now, so that a
  // damaged header can never size a buffer or address a record wrongly.
  // A repair open skips them: the repair mends exactly these values.
  if (repair_open_) return;
  // These are the values a sound table can have: ComputeRecordSize rounds to multiples of 8 and
  // starts from the record header, and next_record is 1 even in an empty table.
  if (header_.field_count == 0 || header_.record_size < kRecordHeaderSize || header_.record_size % 8 != 0 ||
      header_.next_record < 1)
    RaiseFileError(KVDB_HEADERCORRUPT);
}

void TDataFile::CreateFile() {
  TBufferedFile::CreateFile();
  StartNewHeader();
  // The new table is empty and has no fields yet. SetDescriptors must follow to give it a record
  // size before records can be stored.
  header_.next_record = 1;
  fields_.clear();
  descriptors_changed_ = false;
  ResetCache();
}

// Descriptor changes not yet written are dropped here, so WriteDescriptors has to be called
// before. The slabs go last, once the base class is done with the buffers lying in them.
void TDataFile::Close() {
  layout_in_memory_ = false;
  fields_.clear();
  descriptors_changed_ = false;
  TBufferedFile::Close();
  DropRecordSlabs();
}

// The data header also carries when it was last written.
bool TDataFile::WriteHeader(bool force) {
  if (layout_in_memory_) return false;
  if (!force && !header_.header_changed) return false;
  // The time is set only when the header is really about to be written, so an idle close does not
  // make the table look changed. It is stored shifted by kLastUpdatedShift, and SetRemoteCounts
  // applies the same shift to a server's time.
  header_.last_updated = GetLocalNow() - kLastUpdatedShift;
  return THeaderedFile::WriteHeader(force);
}

void TDataFile::Truncate() {
  TBufferedFile::Truncate();
  // The change counter keeps counting: other users compare it.
  header_.first_free = 0;
  // Record numbers, RecordIDs and autoincrement values begin afresh: the next record is number 1
  // with RecordID 1. blob_serial is not among the values reset here.
  header_.next_record = 1;
  header_.last_record_id = 0;
  header_.last_autoinc = 0;
  header_.record_count = 0;
  header_.header_changed = 1;
}

void TDataFile::ReadDescriptors() {
  const uint32_t n = header_.field_count;
  const uint32_t bytes = n * kFieldDescriptorSize;
  uint8_t* block = ReadBlock(bytes);
  // A file that ends inside its descriptors is refused. The block is then decrypted in one piece,
  // as WriteDescriptors encrypts it; doing it field by field on one side only would make the
  // stored descriptors unreadable.
  if (ReadAt(kDataHeaderSize, block, bytes, true) < bytes) RaiseFileError(KVDB_HEADERCORRUPT);
  if (owner_table_ && owner_table_->IsEncrypted()) owner_table_->DecryptBuffer(block, bytes);
  fields_.assign(n, FieldDescriptor());
  for (uint32_t i = 0; i < n; ++i)
    fields_[i].DecodeFrom(block + size_t(i) * kFieldDescriptorSize, kFieldDescriptorSize);
  CheckDescriptorLayout();
  descriptors_changed_ = false;
}

// For the end of a remote open: SetRemoteHeader and then SetRemoteDescriptor for each slot fill in
// the layout piece by piece, and the checks a local open makes run here once everything has
// arrived.
void TDataFile::CheckRemoteLayout() {
  CheckHeaderAtOpen();
  CheckDescriptorLayout();
}

void TDataFile::CheckDescriptorLayout() {
  // Every field must lie inside the record: the record layout and the cursor
  // address values by these offsets without further checks.
  for (const FieldDescriptor& f : fields_) {
    if (repair_open_) continue;
    // A computed field is read at its offset like any other, so even a query
    // result's must lie inside the record.
    if (f.computed && !query_result_open_) RaiseFileError(KVDB_HEADERCORRUPT);
    // A field takes its offset, one byte, and its physical size: 4 bytes at offset 40 end at 45
    // and fit a record of 48. The stored physical size must also be the one its type gives, since
    // values are read by the type and would otherwise run into the next field.
    if (uint32_t(f.offset) + 1 + f.physical_size > header_.record_size || f.offset < kRecordHeaderSize ||
        f.physical_size != FieldPhysicalSize(f.data_type, f.sub_type, f.size))
      RaiseFileError(KVDB_HEADERCORRUPT);
  }
}

// Answers whether anything was written. A layout worked out by a verification is refused even when
// descriptors are marked as changed.
bool TDataFile::WriteDescriptors() {
  if (!descriptors_changed_ || layout_in_memory_) return false;
  const uint32_t bytes = uint32_t(fields_.size()) * kFieldDescriptorSize;
  uint8_t* block = WriteBlock(bytes);
  for (size_t i = 0; i < fields_.size(); ++i) fields_[i].EncodeTo(block + i * kFieldDescriptorSize);
  if (owner_table_ && owner_table_->IsEncrypted()) owner_table_->EncryptBuffer(block, bytes);
  WriteAt(kDataHeaderSize, block, bytes);
  MaybeForceFlush();
  // Cleared only after the write has gone through, so if it raises, the descriptors still count as
  // changed and the next call tries again.
  descriptors_changed_ = false;
  return true;
}

// --- definition ---

void TDataFile::SetDescriptors(const std::vector<FieldDescriptor>& fields) {
  // Every check comes before the first change, so a refused definition leaves the layout and the
  // cached records as they were. The narrowing casts further down rely on these limits.
  if (fields.empty() || fields.size() > kMaxFieldCount) RaiseFileError(KVDB_HEADERCORRUPT);
  uint32_t blobs = 0;
  for (const FieldDescriptor& f : fields)
    if (f.data_type == dtBlob && ++blobs > kMaxBlobFieldCount) RaiseFileError(KVDB_BLOBLIMIT);
  uint32_t size = ComputeRecordSize(fields);
  if (size >= kMaxRecordSize) RaiseFileError(KVDB_RECTOOBIG);
  // The record layout changes: cached records of the old layout must go.
  FreeAllBuffers();
  fields_ = fields;
  header_.field_count = uint16_t(fields.size());
  header_.blob_field_count = uint16_t(blobs);
  header_.record_size = uint16_t(size);
  header_.header_changed = 1;
  descriptors_changed_ = true;
  // Has to come after the new record_size is set: the number of buffers the cache may hold is
  // worked out from it.
  ResetCache();
}

void TDataFile::SetHeaderInfo(uint32_t locale_id, uint16_t user_major, uint16_t user_minor, int32_t last_autoinc,
                              uint32_t blob_block_size, uint32_t index_page_size, const std::string& description,
                              const Digest16& password_check, bool encrypted) {
  header_.locale_id = locale_id;
  header_.user_major = user_major;
  header_.user_minor = user_minor;
  header_.last_autoinc = last_autoinc;
  header_.blob_block_size = blob_block_size;
  header_.index_page_size = index_page_size;
  // Cut to what the file can hold, so the text in memory is the same as the one a later open
  // reads.
  header_.description = description.substr(0, kMaxTextLength);
  header_.password_check = password_check;
  header_.encrypted = encrypted ? 1 : 0;
  header_.header_changed = 1;
}

// Changes only what leaves stored records as they are; type, length and offset are not taken over.
// A new sub_type must give the same physical size as the old one, because CheckDescriptorLayout
// compares the two at the next open. A slot out of range is ignored without an error.
void TDataFile::UpdateFieldDescriptor(int slot, const FieldDescriptor& f) {
  if (slot < 0 || size_t(slot) >= fields_.size()) return;
  FieldDescriptor& d = fields_[size_t(slot)];
  d.number = f.number;
  d.name = f.name.substr(0, kMaxFieldNameLength);
  d.sub_type = f.sub_type;
  d.description = f.description.substr(0, kMaxTextLength);
  d.required = f.required;
  d.min_value = f.min_value.substr(0, kMaxTextLength);
  d.max_value = f.max_value.substr(0, kMaxTextLength);
  d.default_value = f.default_value.substr(0, kMaxTextLength);
  descriptors_changed_ = true;
}

// Slots count from 0, unlike field numbers, which start at 1. The slots -1 and -2 stand for
// RecordID and RecordHash; anything else out of range answers null.
const FieldDescriptor* TDataFile::GetFieldDescriptor(int slot) const {
  if (slot == -1) return &record_id_field_;
  if (slot == -2) return &record_hash_field_;
  if (slot < 0 || size_t(slot) >= fields_.size()) return nullptr;
  return &fields_[size_t(slot)];
}

const FieldDescriptor* TDataFile::FindFieldDescriptor(int number) const {
  if (number == kRecordIdFieldNumber) return &record_id_field_;
  if (number == kRecordHashFieldNumber) return &record_hash_field_;
  // In a stored table field n sits in slot n - 1, so that place is tried first. The search below
  // serves layouts whose numbers do not follow their slots.
  if (number >= 1 && size_t(number) <= fields_.size() && fields_[size_t(number) - 1].number == number)
    return &fields_[size_t(number) - 1];
  for (const FieldDescriptor& f : fields_)
    if (f.number == number) return &f;
  return nullptr;
}

const FieldDescriptor* TDataFile::FindFieldByName(const std::string& name) const {
  // The system names are compared first, so a user's field of the same name cannot be reached by
  // name. Letter case is ignored, but blanks are not trimmed as they are in SameName.
  if (SameTextIgnoringCase(name, "RecordID")) return &record_id_field_;
  if (SameTextIgnoringCase(name, "RecordHash")) return &record_hash_field_;
  for (const FieldDescriptor& f : fields_)
    if (SameTextIgnoringCase(f.name, name)) return &f;
  return nullptr;
}

int TDataFile::GetFieldNumber(const std::string& name) const {
  const FieldDescriptor* f = FindFieldByName(name);
  // 0 says there is no such field; the numbers of stored fields start at 1.
  return f ? f->number : 0;
}

// --- header values ---

void TDataFile::SetRecordCount(int32_t n) { SetValue(header_.record_count, n); }
void TDataFile::IncRecordCount() { SetValue(header_.record_count, int32_t(uint32_t(header_.record_count) + 1)); }
// Stops at 0, so a count already too low in the header does not turn negative.
void TDataFile::DecRecordCount() {
  if (header_.record_count > 0) SetValue(header_.record_count, header_.record_count - 1);
}
void TDataFile::SetLastRecordID(int32_t id) { SetValue(header_.last_record_id, id); }
// The number is stored in the header before it is returned, so each call uses one up, whether or
// not a record is made with it.
int32_t TDataFile::NextRecordID() {
  SetValue(header_.last_record_id, WrapNext(header_.last_record_id));
  return header_.last_record_id;
}
void TDataFile::SetLastAutoInc(int32_t v) { SetValue(header_.last_autoinc, v); }
uint32_t TDataFile::NextBlobSerial() {
  SetValue(header_.blob_serial, uint32_t(WrapNext(int32_t(header_.blob_serial))));
  return header_.blob_serial;
}
// With no deleted record to reuse, the answer is the number an append would take. In a chain
// starting at 7 it is 7; without a chain and with 20 records it is 21.
int32_t TDataFile::GetFirstFreeRecord() const {
  return header_.first_free != 0 ? header_.first_free : header_.next_record;
}
void TDataFile::SetFirstFreeRecord(int32_t n) { SetValue(header_.first_free, n); }

// --- free records ---

TRecord* TDataFile::TakeFreeRecord(FileCursorServices* cursor, bool* appended, const uint8_t* fill) {
  for (;;) {
    // Read again in every round, because a refresh of the header may have brought in another
    // user's chain.
    int32_t head = header_.first_free;
    if (head == 0) {
      TBuffer* b = Append(0, fill);
      if (appended) *appended = true;
      return static_cast<TRecord*>(b);
    }
    // The chain is untrusted: its head must be a deleted record inside the
    // file, and its link must point inside the file too.
    if (head < 0 || uint32_t(head) > GetBufferCount()) RaiseCorrupt();
    TBuffer* b = GetBuffer(cursor, 0, uint32_t(head));
    if (!b) continue;  // headers changed: the head may have moved
    TRecord* r = static_cast<TRecord*>(b);
    int32_t next = GetI32(r->Data() + 1);
    // A link of 0 is fine and ends the chain. A record linking to itself is refused, as it would
    // be handed out again while in use. The buffer is given back before the error is raised, since
    // nobody would release it later.
    if (r->GetStatus() != kRecordDeleted || next < 0 || uint32_t(next) > GetBufferCount() || next == head) {
      ReleaseBuffer(r);
      RaiseCorrupt();
    }
    // Takes the head off the chain: with first_free 7 and record 7 linking to 3, the header now
    // says 3 and record 7 is returned. Without `fill` the record still has its deleted status and
    // the old link, so the caller must set both.
    SetFirstFreeRecord(next);
    if (appended) *appended = false;
    if (fill) r->Fill(fill);
    return r;
  }
}

// Writes a new record straight to an in-memory table held exclusively. The answer 0 means that
// nothing was done and the caller has to take the usual way, for example because a deleted record
// should be reused first or a savepoint is open. Otherwise the new record's number is returned.
uint32_t TDataFile::AppendPastCache(const uint8_t* image) {
  if (!in_memory_ || !exclusive_ || !open_ || header_.first_free != 0 || IsEncrypted()) return 0;
  if (InSavepoint() || SpilledCount() > 0) return 0;
  const TableFileOwner* owner = OwnerTable();
  if (owner && owner->IsEncrypted()) return 0;
  const uint32_t number = GetBufferCount() + 1;
  if (number == 0) RaiseCorrupt();
  // A buffer left cached under that number (from before the file was cut
  // back) would hide the bytes written here.
  if (FindCached(number)) return 0;
  CheckCanGrow();
  const int64_t at = BufferPosition(number);
  // With no journal to tell (a result table) the record's bytes go in
  // without the write's bracket when they fit in a block the file holds.
  DropHeldWindow();
  if ((owner && owner->JournalsWrites()) || !file_->WriteInPlace(HandleId(), at, image, header_.record_size))
    WriteAt(at, image, header_.record_size);
  // The count goes up only after the bytes are in place. Should the write raise, the header does
  // not claim a record that was never written.
  AddBuffer();
  MarkTableWritten();
  return number;
}

// The same shortcut for many records at once, on disk as well. 0 again means that nothing was
// written, while a full table raises. In an encrypted table the caller's images are encrypted
// where they lie, so they cannot be used as plain records afterwards.
uint32_t TDataFile::AppendRecordsPastCache(uint8_t* images, uint32_t count) {
  if (count == 0 || !exclusive_ || !open_ || header_.first_free != 0) return 0;
  if (InSavepoint() || SpilledCount() > 0) return 0;
  const uint32_t first = GetBufferCount() + 1;
  const uint32_t size = header_.record_size;
  // The room left is worked out by subtracting, which cannot overflow as first + count could. With
  // a limit of 1000 and 990 records there is room for 10, so 11 are refused as a whole.
  if (first == 0 || size == 0 || count > settings_.max_record_count - std::min(settings_.max_record_count, first - 1))
    RaiseFileError(KVDB_TABLEFULL);
  // One write takes them: a block the write cannot count goes record by record.
  if (uint64_t(size) * count > uint64_t(INT32_MAX)) return 0;
  // A buffer left cached under one of those numbers (from before the file
  // was cut back) would hide the bytes written here.
  for (uint32_t i = 0; i < count; ++i)
    if (FindCached(first + i)) return 0;
  CheckCanGrow();
  if (int64_t(GetDataOffset()) + int64_t(first - 1 + count) * size > int64_t(settings_.max_file_size))
    RaiseFileError(KVDB_TABLEFULL);
  TableFileOwner* owner = OwnerTable();
  if (owner && owner->IsEncrypted())
    for (uint32_t i = 0; i < count; ++i) owner->EncryptBuffer(images + size_t(i) * size, size);
  DropHeldWindow();
  WriteAt(BufferPosition(first), images, size * count);
  // Set once for the whole block: 10 records from number 991 on make 1001 the next one.
  SetValue(header_.next_record, int32_t(first + count));
  MarkTableWritten();
  return first;
}

void TDataFile::FreeRecord(TRecord* record) {
  // Puts the record at the head of the free chain, so it is the first one TakeFreeRecord reuses.
  // The link overwrites the record's own number; the rest of its bytes stay. The record count is
  // not lowered here, that is left to the caller.
  uint8_t* d = record->Data();
  d[0] = kRecordDeleted;
  PutI32(d + 1, header_.first_free);
  record->MarkDirty();
  SetFirstFreeRecord(int32_t(record->Number()));
}

// --- byte locks ---

bool TDataFile::LockRecordByte(bool lock, uint32_t n) {
  // A number out of range is refused, because its byte would fall outside the stretch kept for
  // record locks and could meet a lock of another kind.
  if (n == 0 || n > settings_.max_record_count) return false;
  return LockRange(lock, RecordLockOffset(n), 1);
}

bool TDataFile::LockAllRecords(bool lock) {
  // One lock over the bytes of all possible records, including those not yet appended, so it also
  // keeps others from locking a record that is added later.
  return LockRange(lock, settings_.lock_top - settings_.max_record_count, settings_.max_record_count);
}

bool TDataFile::EscalateRecordLocks(size_t owned) {
  return LockRangeOver(settings_.lock_top - settings_.max_record_count, settings_.max_record_count, owned);
}

bool TDataFile::ReleaseEscalatedLocks(const std::vector<uint32_t>& keep) {
  std::vector<uint64_t> bytes;
  bytes.reserve(keep.size());
  for (uint32_t n : keep) {
    // One bad number ends the call before anything is unlocked, so after this answer the wide lock
    // is still held in full.
    if (n == 0 || n > settings_.max_record_count) return false;
    bytes.push_back(RecordLockOffset(n));
  }
  // Sorted by lock byte, since `keep` comes in the caller's order and the gaps between the kept
  // bytes are released from one end to the other.
  std::sort(bytes.begin(), bytes.end());
  return UnlockRangeExcept(settings_.lock_top - settings_.max_record_count, bytes);
}

// Returns the records that may still be locked, empty when all went well. Each byte is paired with
// its record because UnlockRanges answers only how many it released, counted from the front of the
// sorted list: if it stops after 1 of 3, the records of the last two pairs are returned. Numbers
// out of range are returned as well.
std::vector<uint32_t> TDataFile::UnlockRecordBytes(const std::vector<uint32_t>& records) {
  std::vector<std::pair<uint64_t, uint32_t>> bytes;  // lock byte, record
  bytes.reserve(records.size());
  std::vector<uint32_t> left;
  for (uint32_t n : records) {
    if (n == 0 || n > settings_.max_record_count)
      left.push_back(n);
    else
      bytes.emplace_back(RecordLockOffset(n), n);
  }
  std::sort(bytes.begin(), bytes.end());
  std::vector<uint64_t> starts;
  starts.reserve(bytes.size());
  for (const auto& b : bytes) starts.push_back(b.first);
  const size_t released = UnlockRanges(starts);
  for (size_t i = released; i < bytes.size(); ++i) left.push_back(bytes[i].second);
  return left;
}

bool TDataFile::LockSemaphoreByte(bool lock, uint32_t n) {
  if (n < 1 || n > kMaxSemaphore) return false;
  return LockRange(lock, SemaphoreLockOffset(n), 1);
}

// --- remote ---

void TDataFile::SetRemoteHeader(const uint8_t* header, size_t size) {
  // Decoded into a local header first, so a bad reply leaves the present one untouched. The fields
  // are then blank until SetRemoteDescriptor fills them, which is why the header has to come
  // first.
  DataFileHeader h;
  if (!h.DecodeFrom(header, size) || h.field_count > kMaxFieldCount) RaiseFileError(KVDB_HEADERCORRUPT);
  header_ = h;
  fields_.assign(header_.field_count, FieldDescriptor());
}

void TDataFile::SetRemoteDescriptor(uint32_t slot, const uint8_t* item, size_t size) {
  if (slot >= fields_.size() || !fields_[slot].DecodeFrom(item, size)) RaiseFileError(KVDB_HEADERCORRUPT);
}

void TDataFile::SetRemoteCounts(int32_t physical_count, int32_t last_autoinc, double last_updated,
                                int32_t record_count) {
  // The server sends the number of records the file holds, deleted ones included, and next_record
  // is one more. `record_count` is the separate count of live records.
  header_.next_record = int32_t(uint32_t(physical_count) + 1);
  header_.last_autoinc = last_autoinc;
  header_.last_updated = last_updated - kLastUpdatedShift;
  header_.record_count = record_count;
}

// ---------------------------------------------------------------------------
// Verify and repair

namespace {
bool IsSizedType(uint8_t t) { return t == dtString || t == dtBytes || t == dtVarBytes; }
uint32_t MaxSizeOf(const FieldDescriptor& f) { return f.sub_type == dstWideChar ? 256 : 512; }
}  // namespace

bool TDataFile::ValueTextValid(const FieldDescriptor& f, const std::string& text) const {
  // A check set from outside takes precedence; the built-in one looks at the data type alone, not
  // at the field's other settings.
  return value_check_ ? value_check_(f, text) : CheckDefaultValue(text, f.data_type);
}

void TDataFile::VerifyHeader() {
  // Raises at the first thing wrong and mends nothing, unlike RepairHeader, which goes on and
  // reports every finding.
  auto fail = [&]() { RaiseFileError(KVDB_HEADERCORRUPT); };
  const bool locale_ok = locale_check_ ? locale_check_(header_.locale_id) : IsValidLocale(header_.locale_id);
  if (header_.locale_id != 0 && !locale_ok) RaiseFileError(KVDB_CANNOTLOADLDDRV);
  uint64_t running = kRecordHeaderSize;
  for (FieldDescriptor& f : fields_) {
    // The physical values are worked out anew from type and length, so the checks below do not
    // lean on stored ones. The cap keeps an impossible length from wrapping to a small number.
    f.physical_size = uint16_t(std::min<uint32_t>(FieldPhysicalSize(f.data_type, f.sub_type, f.size), 0xFFFF));
    f.physical_decimals = f.decimals;
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    const FieldDescriptor& f = fields_[i];
    if (f.name.empty() || !ValidNameStart(f.name) || f.name.size() > kMaxFieldNameLength) fail();
    for (size_t j = 0; j < fields_.size(); ++j) {
      if (j == i) continue;
      if (SameName(f.name, fields_[j].name) || f.number == fields_[j].number) fail();
    }
    if (f.data_type == 0) fail();
    if (IsSizedType(f.data_type)) {
      if (f.size > MaxSizeOf(f)) fail();
    } else if (f.size != 0) {
      fail();
    }
    if (!f.default_value.empty() && !ValueTextValid(f, f.default_value)) fail();
    if (!f.min_value.empty() && !ValueTextValid(f, f.min_value)) fail();
    if (!f.max_value.empty() && !ValueTextValid(f, f.max_value)) fail();
    if (f.decimals != 0 && f.data_type != dtBcd) fail();
    // A computed field has no place in the record, so it has neither an offset nor a number to
    // check and does not move `running`.
    if (f.computed) continue;
    uint32_t physical = FieldPhysicalSize(f.data_type, f.sub_type, f.size);
    // Fields must follow each other without gaps: a field with 4 physical bytes at offset x puts
    // the next one at x + 5. The total, rounded up to 8, has to be the header's record_size.
    if (f.offset != running) fail();
    if (f.number != int(i + 1)) fail();
    running += uint64_t(physical) + 1;
  }
  running = (running + 7) & ~uint64_t(7);
  if (running != header_.record_size) fail();
  int64_t size = GetSize();
  int64_t data = GetDataOffset();
  if (header_.record_size == 0) fail();
  int64_t records = size > data ? (size - data) / header_.record_size : 0;
  if (size > data && (size - data) % header_.record_size != 0) fail();
  // The file's length decides: with 1000 bytes of data and records of 200 there are 5, so
  // next_record must be 6. Bytes left over behind the last whole record have already been refused.
  if (int64_t(header_.next_record) != records + 1) fail();
  if (header_.first_free < 0 || header_.first_free > records) fail();
}

bool TDataFile::RepairHeader(FileCursorServices* log, bool verify_only) {
  // Verification reports what a repair would mend and then works, as the
  // repair does, on the layout the mended header describes: the fixes are
  // made in memory in both cases. Only a repair marks them for writing (and
  // cuts a partial record off the file); a verification keeps its derived
  // layout to itself and never writes it (see WriteHeader).
  bool ok = true;
  // Every finding goes through here, so the answer is false whenever something was found, even if
  // all of it was mended. Without a log the findings are still counted.
  auto report = [&](const std::string& line) {
    ok = false;
    if (log) log->LogLine(line);
  };
  const std::string in_header = verify_only ? " in table header" : " in table header, error fixed";
  uint64_t running = kRecordHeaderSize;
  for (size_t i = 0; i < fields_.size(); ++i) {
    FieldDescriptor& f = fields_[i];
    const std::string n = std::to_string(i + 1);
    if (f.name.empty()) {
      report("Invalid field name (blank) for field # " + n + in_header);
      f.name = "Repaired_Fld" + n;
    } else if (!ValidNameStart(f.name)) {
      report("Invalid field name (first character) for field " + f.name + in_header);
      f.name = ("_" + f.name).substr(0, kMaxFieldNameLength);
    }
    if (f.name.size() > kMaxFieldNameLength) {
      report("Invalid field name (too long) for field " + f.name + in_header);
      f.name.resize(kMaxFieldNameLength);
    }
    // Only earlier fields are compared, so the first of two equal names stays as it is and the
    // later one is changed.
    for (size_t j = 0; j < i; ++j) {
      if (SameName(f.name, fields_[j].name)) {
        report("Invalid field name (duplicate) for field " + f.name + in_header);
        f.name = (n + f.name).substr(0, kMaxFieldNameLength);
        break;
      }
    }
    if (f.data_type == 0) {
      report("Invalid field data type (Unknown) for field " + f.name +
             (verify_only ? " in table header" : " in table header, error cannot be fixed"));
    }
    if (IsSizedType(f.data_type)) {
      if (f.size > MaxSizeOf(f)) {
        report("Invalid field length for field " + f.name + " in table header (" + std::to_string(f.size) +
               (verify_only ? ")" : "), error fixed"));
        f.size = uint16_t(MaxSizeOf(f));
      } else if (f.size == 0) {
        report("Invalid field length for field " + f.name + " in table header (0" +
               (verify_only ? ")" : "), error cannot be fixed"));
      }
    } else if (f.size != 0) {
      report("Invalid field length for field " + f.name + in_header);
      f.size = 0;
    }
    {
      struct {
        std::string* text;
        const char* what;
      } texts[] = {{&f.default_value, "Invalid default value for field "},
                   {&f.min_value, "Invalid minimum value for field "},
                   {&f.max_value, "Invalid maximum value for field "}};
      // A value that its type cannot read is cleared, which leaves the field without that default
      // or bound; the records themselves are not touched.
      for (auto& t : texts) {
        if (!t.text->empty() && !ValueTextValid(f, *t.text)) {
          report(t.what + f.name + in_header);
          t.text->clear();
        }
      }
    }
    if (f.decimals != 0 && f.data_type != dtBcd) {
      report("Invalid field decimals for field " + f.name + in_header);
      f.decimals = 0;
    }
    // Comes after the type and length were looked at, so the sizes and offsets from here on are
    // those of the mended field. Every later offset builds on `running`; with one length changed,
    // all fields behind it are reported and moved.
    uint32_t physical = FieldPhysicalSize(f.data_type, f.sub_type, f.size);
    f.physical_size = uint16_t(std::min<uint32_t>(physical, 0xFFFF));
    f.physical_decimals = f.decimals;
    // A stored table has no computed fields: the flag is damage, and the
    // field takes its place in the record like the others.
    if (f.offset != running || f.computed) {
      report("Invalid field offset for field " + f.name + in_header);
      f.offset = uint16_t(std::min<uint64_t>(running, 0xFFFF));
      f.computed = 0;
    }
    running += uint64_t(physical) + 1;
    if (f.number != int(i + 1)) {
      report("Invalid field number for field " + f.name + in_header);
      f.number = int16_t(i + 1);
    }
  }
  running = (running + 7) & ~uint64_t(7);
  if (running != header_.record_size) {
    report(verify_only ? "Invalid physical record length in table header"
                       : "Invalid physical record length in table header, error fixed");
    // A layout too large for any record cannot be mended; the table's
    // repair refuses to walk records by it (RecordLayoutUsable).
    if (running < kMaxRecordSize) header_.record_size = uint16_t(running);
  }
  int64_t size = GetSize();
  const int64_t data = GetDataOffset();
  const uint32_t rs = header_.record_size;
  // Uses the record size settled just above. With 1050 bytes of data and records of 200, the last
  // 50 are no whole record: the size is taken back by 50, which leaves 5 records and a next_record
  // of 6.
  if (rs != 0 && size > data && (size - data) % rs != 0) {
    report(verify_only ? "Physical records not aligned on even record size boundaries"
                       : "Physical records not aligned on even record size boundaries, error fixed");
    size -= (size - data) % rs;
    if (!verify_only) {
      // A write of no bytes at this position is what cuts the file off there.
      WriteAt(size, nullptr, 0);
      MaybeForceFlush();
    }
  }
  // The record count is what the file holds, never what the header claims.
  int64_t records = (rs != 0 && size > data) ? (size - data) / rs : 0;
  if (int64_t(header_.next_record) != records + 1) {
    report(verify_only ? "Physical record count not correct" : "Physical record count not correct, error fixed");
    header_.next_record = int32_t(std::min<int64_t>(records + 1, INT32_MAX));
  }
  if (header_.first_free < 0 || header_.first_free > records) {
    report(verify_only ? "Invalid next free record pointer" : "Invalid next free record pointer, error fixed");
    // 0 means an empty chain. Following a link that points outside the file would end in an error,
    // so it is dropped.
    header_.first_free = 0;
  }
  uint32_t blobs = 0;
  for (const FieldDescriptor& f : fields_)
    if (f.data_type == dtBlob) ++blobs;
  if (blobs != header_.blob_field_count) {
    report(verify_only ? "Invalid BLOB field count in table header"
                       : "Invalid BLOB field count in table header, error fixed");
    header_.blob_field_count = uint16_t(blobs);
  }
  if (verify_only) {
    // From here on WriteHeader and WriteDescriptors refuse to write, even when forced, until the
    // file is closed or opened again.
    layout_in_memory_ = true;
  } else {
    header_.version = kTableFormatVersion;
    header_.first_free = 0;  // the table repair links the deleted records again
    header_.header_changed = 1;
    descriptors_changed_ = true;
  }
  // Cached records were loaded with the old record size and positions, so they go before the cache
  // is set up for the mended layout.
  FreeAllBuffers();
  ResetCache();
  return ok;
}

// To be asked before records are walked after a repair. When the fields together are too large for
// any record, RepairHeader leaves record_size as it was; some field then ends past it and the
// answer is false. The sum is made in 64 bits, so large offsets cannot wrap and pass.
bool TDataFile::RecordLayoutUsable() const {
  const uint32_t rs = header_.record_size;
  if (rs < kRecordHeaderSize || rs % 8 != 0) return false;
  for (const FieldDescriptor& f : fields_)
    if (f.offset < kRecordHeaderSize || uint64_t(f.offset) + 1 + f.physical_size > rs) return false;
  return true;
}

}  // namespace kvdb

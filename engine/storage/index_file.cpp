// The index file: header and descriptor codecs, open-time checks, index
// definitions, the page cache and the free page chain, verify and repair.
#include "engine/storage/index_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/storage/data_file.h"

namespace kvdb {

// The name is written into slot 31 on disk, and VerifyHeader compares it byte for byte, so
// changing it would make the full-text definition of existing files fail verification.
const char kFullTextIndexName[] = "Sys Text";

// ---------------------------------------------------------------------------
// Codecs

void IndexFileHeader::EncodeTo(uint8_t* out) const {
  // Clearing the block first keeps the bytes that no field covers at zero.
  std::memset(out, 0, kEncodedLength);
  EncodeTableHeaderPrefix(*this, out);
  PutI32(out + 25, first_free_page);
  PutI32(out + 29, next_page);
  PutU8(out + 33, secondary_count);
  // The two tables lie back to back: 32 roots of 4 bytes from 34 end at 162, and the data roots
  // from there end at 290, where header_changed sits. Another slot count would move all that
  // follows.
  for (uint32_t i = 0; i < kIndexSlotCount; ++i) {
    PutI32(out + 34 + 4 * i, root[i]);
    PutI32(out + 162 + 4 * i, data_root[i]);
  }
  PutU8(out + 290, header_changed);
}

bool IndexFileHeader::DecodeFrom(const uint8_t* bytes, size_t size) {
  // A short buffer is refused before a field is touched, so the old values survive a false return.
  if (size < kEncodedLength) return false;
  ByteReader in(bytes, kEncodedLength);
  // The reader moves forward through the bytes, so the reads below must keep the order of the
  // offsets in EncodeTo.
  DecodeTableHeaderPrefix(*this, in);
  first_free_page = in.I32();
  next_page = in.I32();
  secondary_count = in.U8();
  for (uint32_t i = 0; i < kIndexSlotCount; ++i) root[i] = in.I32();
  for (uint32_t i = 0; i < kIndexSlotCount; ++i) data_root[i] = in.I32();
  // The stored flag is not taken over: a header just decoded has no change waiting to be written.
  header_changed = 0;
  return true;
}

void IndexDescriptor::EncodeTo(uint8_t* out) const {
  std::memset(out, 0, kEncodedLength);
  // The name takes a length byte and 60 characters, bytes 0 to 60, which is why the key size
  // starts at the odd offset 61.
  PutShortText(out + 0, kMaxFieldNameLength, name);
  PutU16(out + 61, key_size);
  PutU8(out + 126, descending);
  PutU8(out + 127, case_insensitive);
  PutU8(out + 128, unique);
  PutU8(out + 129, compression);
  PutU8(out + 130, field_count);
  // Both arrays always have 128 places, whatever field_count says: the flags fill 131 to 258 and
  // the numbers 259 to 514, so the next byte is 515.
  for (uint32_t i = 0; i < kMaxIndexFields; ++i) {
    PutU8(out + 131 + i, field_descending[i]);
    PutI16(out + 259 + 2 * i, fields[i]);
  }
  PutU8(out + 515, no_subtree_counts);
  PutU8(out + 517, removal_mark);
}

bool IndexDescriptor::DecodeFrom(const uint8_t* bytes, size_t size) {
  if (size < kEncodedLength) return false;
  ByteReader in(bytes, kEncodedLength);
  name = in.FixedShortText(kMaxFieldNameLength);
  key_size = in.U16();
  // Bytes 63 to 125 carry no field; EncodeTo leaves them zero and the reader jumps over them.
  in.SkipTo(126);
  descending = in.U8();
  case_insensitive = in.U8();
  unique = in.U8();
  compression = in.U8();
  field_count = in.U8();
  // The flags are stored as one run and the numbers as another, so they need two loops, unlike the
  // indexed writes in EncodeTo.
  for (uint32_t i = 0; i < kMaxIndexFields; ++i) field_descending[i] = in.U8();
  for (uint32_t i = 0; i < kMaxIndexFields; ++i) fields[i] = in.I16();
  no_subtree_counts = in.U8();
  in.SkipTo(517);
  removal_mark = in.U8();
  return true;
}

PageFormat IndexDescriptor::PageFormatFor(uint32_t page_size) const {
  PageFormat f;
  f.page_size = page_size;
  f.key_size = key_size;
  f.unique = unique != 0;
  f.no_subtree_counts = no_subtree_counts != 0;
  f.compression = compression;
  // A slot without a key size defines no index, so its pages are treated as raw ones.
  f.raw = key_size == 0;
  return f;
}

IndexDescriptor DefaultPrimaryIndex() {
  IndexDescriptor d;
  // The index is unique, so the 5 bytes include no extra 4 as RepairHeader adds for an index that
  // is not.
  d.key_size = 5;
  d.unique = 1;
  d.field_count = 1;
  d.fields[0] = kRecordIdFieldNumber;
  return d;
}

IndexDescriptor FullTextIndexDescriptor(const std::vector<int16_t>& fields) {
  IndexDescriptor d;
  d.name = kFullTextIndexName;
  // VerifyHeader and RepairHeader test these same fixed values, so the key size, compression and
  // missing subtree counts must be changed there too.
  d.key_size = kFullTextKeySize;
  d.compression = 3;
  d.no_subtree_counts = 1;
  // Fields past the 128th are dropped; the limit also keeps the count within its byte.
  d.field_count = uint8_t(std::min<size_t>(fields.size(), kMaxIndexFields));
  for (size_t i = 0; i < d.field_count; ++i) d.fields[i] = fields[i];
  return d;
}

IndexDescriptor NormalizedFullTextIndex(const IndexDescriptor& d) {
  std::vector<int16_t> fields;
  // Only the field numbers survive, up to the first 0. With 4, 7, 0, 9 the result names 4 and 7,
  // whatever field_count held.
  for (uint32_t i = 0; i < kMaxIndexFields && d.fields[i] != 0; ++i) fields.push_back(d.fields[i]);
  return FullTextIndexDescriptor(fields);
}

// ---------------------------------------------------------------------------
// TIndexFile: kind

TIndexFile::TIndexFile(TableFileOwner* owner, TDataFile* data_file)
    : THeaderedFile(owner, /*header_encrypted=*/true, KVDB_READERR), data_file_(data_file) {
  SetParksBuffers();
}

// The pages go back to their block here: the base destructor would free
// them one by one.
TIndexFile::~TIndexFile() { FreeAllBuffers(); }

std::unique_ptr<TBuffer> TIndexFile::NewBuffer() { return std::make_unique<TPage>(this); }

namespace {
// The block made at open holds at most three pages and about 16 KB, page objects included; larger
// pages get fewer places or none.
constexpr size_t kFirstPageCount = 3;
constexpr size_t kFirstPagesBytes = 16 << 10;
}  // namespace

void TIndexFile::MakeFirstPages() {
  if (first_pages_) return;
  const size_t bytes_each = std::max<size_t>(GetBufferSize(), 1);
  // Each page needs its bytes and its object. A page size of 16,384 would give 16,371 bytes plus
  // the object, more than the budget, so fit is 0 and no block is made.
  const size_t fit = kFirstPagesBytes / (bytes_each + sizeof(PageSlot));
  const size_t count = std::min<size_t>({kFirstPageCount, fit, CacheCapacity()});
  if (count == 0) return;
  first_pages_.reset(new PageSlot[count]);
  first_page_bytes_.reset(new uint8_t[count * bytes_each]);
  // Writing the memory here makes the system back it at open rather than at the first page read.
  std::memset(static_cast<void*>(first_pages_.get()), 0, count * sizeof(PageSlot));
  std::memset(first_page_bytes_.get(), 0, count * bytes_each);
  first_page_count_ = count;
  first_page_bytes_each_ = bytes_each;
  free_first_pages_.clear();
  free_first_pages_.reserve(count);
  // The numbers go in from high to low because CreateBuffer takes from the back, so place 0 is
  // lent first and used again soonest.
  for (size_t i = count; i > 0; --i) free_first_pages_.push_back(i - 1);
}

void TIndexFile::DropFirstPages() {
  // A place still lent out holds a live page in this memory, so nothing is freed until the free
  // list is full again.
  if (!first_pages_ || free_first_pages_.size() != first_page_count_) return;
  first_pages_.reset();
  first_page_bytes_.reset();
  first_page_count_ = first_page_bytes_each_ = 0;
  free_first_pages_.clear();
}

size_t TIndexFile::SlabPageBytes() const {
  // Twice the page's bytes, rounded up to a multiple of 64: a 4,096-byte page has 4,083 bytes,
  // doubled 8,166, which becomes 8,192.
  const size_t bytes = (size_t(GetBufferSize()) * 2 + 63) / 64 * 64;
  return bytes == 0 || bytes > kPoolBlockBytes ? 0 : bytes;
}

TBuffer* TIndexFile::CreateBuffer() {
  // Pages come from the first pages, then the slabs, then the heap. The size test guards against
  // places made for a smaller page size than the one set now.
  if (!free_first_pages_.empty() && first_page_bytes_each_ >= GetBufferSize()) {
    const size_t i = free_first_pages_.back();
    free_first_pages_.pop_back();
    // The object is built inside its place, so it must never be deleted; DisposeBuffer runs its
    // destructor by hand.
    return new (first_pages_[i].object)
        TPage(this, first_page_bytes_.get() + i * first_page_bytes_each_, first_page_bytes_each_);
  }
  // Slabs once the heap's pages would pass a quarter pool block in a file
  // held in memory (a result being built), or while a slab has a free page
  // anyway. A table file on disk keeps to the heap: its pages are mostly
  // read, and fit their disk form.
  const size_t bytes_each = SlabPageBytes();
  page_slabs_.Size(bytes_each);
  // The second test counts the page about to be made: a file in memory moves to slabs when its
  // live heap pages plus this one would pass a quarter block. Reusing a free slab page comes
  // first, as it costs no new memory.
  if (bytes_each != 0 &&
      (page_slabs_.HasFree() || (IsInMemory() && (live_own_pages_ + 1) * GetBufferSize() > kPoolBlockBytes / 4)))
    return page_slabs_.Make(this);
  TBuffer* b = NewBuffer().release();
  // This count drives the slab test above, so each page made here must be counted down again in
  // DisposeBuffer.
  ++live_own_pages_;
  return b;
}

void TIndexFile::DisposeBuffer(TBuffer* b) {
  TPage* page = static_cast<TPage*>(b);
  auto* object = reinterpret_cast<unsigned char*>(page);
  // lent_ tells where the page came from: null means it was made on the heap. It is read first
  // because the page is gone after any of the three ways out.
  uint8_t* lent = page->lent_;
  const auto* first = reinterpret_cast<const unsigned char*>(first_pages_.get());
  if (!lent) {
    delete b;
    if (live_own_pages_ > 0) --live_own_pages_;
    return;
  }
  // A lent page whose object lies within the first-pages block goes back to its place there; any
  // other lent page belongs to a slab.
  if (first && object >= first && object < first + first_page_count_ * sizeof(PageSlot)) {
    // The distance from the block's start divided by the slot size gives back the place number
    // that CreateBuffer took.
    const size_t i = size_t(object - first) / sizeof(PageSlot);
    page->~TPage();
    free_first_pages_.push_back(i);
    return;
  }
  page_slabs_.Give(page, lent);
}

void TIndexFile::RaiseCorrupt() const { RaiseFileError(KVDB_INDEXCORRUPT); }

// Page numbers start at 1 and next_page is the first one not yet used, so next_page 8 means 7
// pages and next_page 1 means none.
uint32_t TIndexFile::GetBufferCount() const { return header_.next_page > 0 ? uint32_t(header_.next_page) - 1 : 0; }

void TIndexFile::CheckCanGrow() {
  // The test looks at the present end of the data, and a file exactly at the limit may still grow,
  // so the last growth can end beyond max_file_size.
  if (EndOfData() > int64_t(settings_.max_file_size)) RaiseFileError(KVDB_TABLEFULL);
}

void TIndexFile::AddBuffer() {
  // The sum is done unsigned because signed overflow would be undefined.
  header_.next_page = int32_t(uint32_t(header_.next_page) + 1);
  header_.header_changed = 1;
}

uint32_t TIndexFile::GetMaxBuffers() const {
  uint32_t per = GetBufferSize();
  if (per == 0) return std::max<uint32_t>(1, settings_.max_index_buffer_count);
  // The memory budget is divided by the full cost of a page, bookkeeping included; the result is
  // then held between 1 and the configured count, so the cache can always keep one page.
  uint32_t n = settings_.max_index_buffer_size / (per + kBufferBookkeeping);
  return std::clamp<uint32_t>(n, 1, std::max<uint32_t>(1, settings_.max_index_buffer_count));
}

PageFormat TIndexFile::FormatFor(uint32_t kind) const {
  if (kind < kIndexSlotCount) return descriptors_[kind].PageFormatFor(page_size_);
  // Kinds past the 32 slots, such as kPageKindRaw, belong to no index and take the default format
  // with only the page size set.
  PageFormat f;
  f.page_size = page_size_;
  return f;
}

std::unique_ptr<TPage> TIndexFile::CreatePageBuffer(uint32_t kind) const {
  return std::make_unique<TPage>(FormatFor(kind));
}

// 0 counts as valid because it stands for no page: an empty tree's root or an empty free chain.
bool TIndexFile::ValidPageNumber(int64_t n) const { return n == 0 || (n >= 1 && n <= int64_t(GetBufferCount())); }

// ---------------------------------------------------------------------------
// Life

IndexOpenResult TIndexFile::TryOpen() {
  if (!open_ && !Exists()) return IndexOpenResult::kMissing;
  TBufferedFile::Open();
  try {
    // Old values are wiped before the size test, so a short file does not leave the header and
    // definitions of an earlier open behind.
    header_ = IndexFileHeader();
    for (IndexDescriptor& d : descriptors_) d = IndexDescriptor();
    if (GetSize() < kIndexDataOffset) {
      TBufferedFile::Close();
      return IndexOpenResult::kShort;
    }
    // The order matters: ReadDescriptors uses the index count to choose slots and subtracts from
    // the page size without a sign, so both must have passed CheckHeaderAtOpen first.
    ReadHeader();
    CheckHeaderAtOpen();
    ReadDescriptors();
    ResetCache();
    MakeFirstPages();
  } catch (...) {
    // A failed check must not leave the file half open, so it is closed and the first pages
    // dropped before the error goes on.
    TBufferedFile::Close();
    DropFirstPages();
    throw;
  }
  return IndexOpenResult::kOpened;
}

void TIndexFile::Open() {
  switch (TryOpen()) {
    case IndexOpenResult::kOpened: return;
    case IndexOpenResult::kMissing: RaiseFileError(KVDB_OSENOENT);
    case IndexOpenResult::kShort: RaiseFileError(KVDB_READERR);
  }
}

void TIndexFile::CheckHeaderAtOpen() {
  CheckHeaderFormat();
  if (header_.secondary_count > kMaxSecondaryIndexes) RaiseFileError(KVDB_HEADERCORRUPT);
  // The page size must be in range and a multiple of 8 (4,096 passes, 4,100 does not). next_page
  // starts at 1 in a new file, so 0 or less cannot be right.
  if (page_size_ < kMinPageSize || page_size_ > kMaxPageSize || page_size_ % 8 != 0 || header_.next_page < 1)
    RaiseFileError(KVDB_HEADERCORRUPT);
}

void TIndexFile::CreateFile() {
  TBufferedFile::CreateFile();
  StartNewHeader();
  header_.next_page = 1;
  for (IndexDescriptor& d : descriptors_) d = IndexDescriptor();
  // The blank definitions exist only in memory so far; the flag makes the next WriteDescriptors
  // write the area even without force.
  descriptors_changed_ = true;
  ResetCache();
}

void TIndexFile::Close() {
  // Changed definitions are dropped here without a write, so WriteDescriptors must have been
  // called before if they are to last.
  for (IndexDescriptor& d : descriptors_) d = IndexDescriptor();
  descriptors_changed_ = false;
  TBufferedFile::Close();
  // This works only after the base close has given the cached pages back; with a page still out,
  // DropFirstPages does nothing.
  DropFirstPages();
}

void TIndexFile::Truncate() {
  // The pages and roots go, but the index definitions and their count stay, so the indexes can be
  // filled again from empty trees.
  TBufferedFile::Truncate();
  header_.version = kTableFormatVersion;
  // The change counter keeps counting: other users compare it.
  header_.next_page = 1;
  header_.first_free_page = 0;
  header_.root.fill(0);
  header_.data_root.fill(0);
  header_.header_changed = 1;
}

void TIndexFile::ReadDescriptors() {
  uint8_t* block = ReadBlock(kIndexDescriptorAreaSize);
  if (ReadAt(kIndexHeaderSize, block, kIndexDescriptorAreaSize, true) < kIndexDescriptorAreaSize)
    RaiseFileError(KVDB_HEADERCORRUPT);
  // The area is one encryption unit, so it is decrypted whole before any slot is decoded;
  // WriteDescriptors encrypts it the same way.
  if (owner_table_ && owner_table_->IsEncrypted()) owner_table_->DecryptBuffer(block, kIndexDescriptorAreaSize);
  for (IndexDescriptor& d : descriptors_) d = IndexDescriptor();
  const uint32_t count = std::min<uint32_t>(header_.secondary_count, kMaxSecondaryIndexes);
  for (uint32_t i = 0; i < kIndexSlotCount; ++i) {
    // Only the primary, the counted secondaries and the full-text slot are taken. With a count of
    // 2 that is slots 0, 1, 2 and 31; the others stay blank whatever the file holds there.
    if (i > count && i != kFullTextIndex) continue;
    descriptors_[i].DecodeFrom(block + size_t(i) * kIndexDescriptorSize, kIndexDescriptorSize);
    const IndexDescriptor& d = descriptors_[i];
    // An undefined slot has nothing to check, and a file opened for repair must get past bad
    // definitions so that RepairHeader can mend them.
    if (d.key_size == 0 || repair_open_) continue;
    // A page of this index must hold its key and at least three entries, and
    // its format must be one the page codec knows; the B-tree relies on it.
    // The full-text definition stands in every table, also without fields.
    if (d.compression > 3 || (d.field_count == 0 && i != kFullTextIndex) || d.field_count > kMaxIndexFields ||
        uint32_t(d.key_size) + 10 > (page_size_ - kPageHeaderSize) || uint32_t(d.key_size) > kMaxKeySize + 4 + 16)
      RaiseFileError(KVDB_HEADERCORRUPT);
  }
  descriptors_changed_ = false;
}

bool TIndexFile::WriteDescriptors(bool force) {
  if (!force && !descriptors_changed_) return false;
  uint8_t* block = WriteBlock(kIndexDescriptorAreaSize);
  // Slots not in use are written as zeros, so a removed index leaves no old definition in the
  // file.
  std::memset(block, 0, kIndexDescriptorAreaSize);
  const uint32_t count = std::min<uint32_t>(header_.secondary_count, kMaxSecondaryIndexes);
  for (uint32_t i = 0; i < kIndexSlotCount; ++i) {
    if (i > count && i != kFullTextIndex) continue;
    descriptors_[i].EncodeTo(block + size_t(i) * kIndexDescriptorSize);
  }
  if (owner_table_ && owner_table_->IsEncrypted()) owner_table_->EncryptBuffer(block, kIndexDescriptorAreaSize);
  WriteAt(kIndexHeaderSize, block, kIndexDescriptorAreaSize);
  MaybeForceFlush();
  // Cleared only after the write: if an error is raised before this, the flag stays set and a
  // later call tries again.
  descriptors_changed_ = false;
  return true;
}

// ---------------------------------------------------------------------------
// Pages and the free chain

TPage* TIndexFile::AllocatePage(FileCursorServices* cursor, uint32_t kind) {
  for (;;) {
    // The head is read anew on each pass, since a null from GetBuffer starts the whole choice
    // over.
    const int32_t head = header_.first_free_page;
    if (head == 0) {
      // With no free page, asking for the number one past the last page makes the file grow.
      TBuffer* b = GetBuffer(cursor, kind, GetBufferCount() + 1);
      if (!b) continue;
      b->MarkDirty();
      return static_cast<TPage*>(b);
    }
    if (head < 0 || uint32_t(head) > GetBufferCount()) RaiseCorrupt();
    // A free page no longer belongs to an index, so it is read raw; only its link matters here.
    TBuffer* b = GetBuffer(cursor, kPageKindRaw, uint32_t(head));
    if (!b) continue;
    TPage* page = static_cast<TPage*>(b);
    const int32_t next = page->GetNextPage();
    // The link is checked before the header changes: it must lie in the file and not point at its
    // own page, which would hand out the same page again and again. On failure the pin is given
    // back first.
    if (next < 0 || uint32_t(next) > GetBufferCount() || next == head) {
      ReleaseBuffer(page);
      RaiseCorrupt();
    }
    // Taking page 9 whose link is 4 makes 4 the new head; when 4 with link 0 is taken, the head
    // becomes 0 and the next call grows the file.
    SetFreePage(next);
    page->Clear(kind);
    page->MarkDirty();
    return page;
  }
}

void TIndexFile::FreePage(TPage* page) {
  // The chain works as a stack. Freeing 4 and then 9 on an empty chain gives 9, 4, 0, and
  // AllocatePage returns 9 first. The pin is not released here, and the page must no longer be
  // linked from a tree.
  const int32_t head = header_.first_free_page;
  page->SetEntryCount(0);
  page->SetPrevPage(0);
  page->SetNextPage(head);
  page->MarkDirty();
  SetFreePage(int32_t(page->Number()));
}

// ---------------------------------------------------------------------------
// Header values and definitions

void TIndexFile::SetRootPage(uint32_t n, int32_t page) {
  // A slot out of range is ignored, and an unchanged root does not mark the header, which spares a
  // needless header write.
  if (n >= kIndexSlotCount || header_.root[n] == page) return;
  header_.root[n] = page;
  header_.header_changed = 1;
}

void TIndexFile::SetDataRootPage(uint32_t n, int32_t page) {
  if (n >= kIndexSlotCount || header_.data_root[n] == page) return;
  header_.data_root[n] = page;
  header_.header_changed = 1;
}

int32_t TIndexFile::GetFreePage() const {
  // This only looks: it names the page AllocatePage would try next and takes nothing.
  return header_.first_free_page != 0 ? header_.first_free_page : header_.next_page;
}

void TIndexFile::SetFreePage(int32_t page) {
  if (header_.first_free_page == page) return;
  header_.first_free_page = page;
  header_.header_changed = 1;
}

void TIndexFile::SetIndexCount(uint32_t n) {
  n = std::min<uint32_t>(n, kMaxSecondaryIndexes);
  if (header_.secondary_count == n) return;
  header_.secondary_count = uint8_t(n);
  header_.header_changed = 1;
}

bool TIndexFile::IsDefaultPrimaryIndex() const {
  const IndexDescriptor& d = descriptors_[0];
  // The first field alone decides; key size and further fields are not looked at.
  return d.field_count >= 1 && d.fields[0] == kRecordIdFieldNumber;
}

bool TIndexFile::IndexExists(const std::string& name) const {
  // The full-text slot lies outside this range and is not searched.
  for (uint32_t i = 0; i <= header_.secondary_count && i <= kMaxSecondaryIndexes; ++i)
    if (descriptors_[i].key_size != 0 && SameName(descriptors_[i].name, name)) return true;
  return false;
}

void TIndexFile::SetIndexDescriptor(uint32_t n, const IndexDescriptor& s) {
  if (n >= kIndexSlotCount) return;
  IndexDescriptor& d = descriptors_[n];
  d.name = s.name.substr(0, kMaxFieldNameLength);
  d.key_size = s.key_size;
  d.descending = s.descending;
  d.case_insensitive = s.case_insensitive;
  d.unique = s.unique;
  d.no_subtree_counts = s.no_subtree_counts;
  d.compression = s.compression;
  d.field_count = s.field_count;
  d.fields = s.fields;
  d.field_descending = s.field_descending;
  d.removal_mark = 0;
  // The old tree was built for other keys, so its root is dropped. The data root is left alone,
  // which is why SetPrimaryIndex and AddSecondaryIndex clear it themselves.
  header_.root[n] = 0;
  header_.header_changed = 1;
  // The descriptor area is written apart from the header and has its own flag, so both must be
  // set.
  descriptors_changed_ = true;
  // Cached pages keep the format they were read with, so pages of other
  // indexes (dirty ones among them) stay as they are.
}

void TIndexFile::UpdateIndexDescriptor(uint32_t n, const IndexDescriptor& s) {
  if (n >= kIndexSlotCount) return;
  IndexDescriptor& d = descriptors_[n];
  // Key size, field count, compression and root stay, so the existing pages remain in use. The new
  // definition must therefore name as many fields and describe the same stored keys.
  d.name = s.name.substr(0, kMaxFieldNameLength);
  d.fields = s.fields;
  d.field_descending = s.field_descending;
  descriptors_changed_ = true;
}

void TIndexFile::CheckNewIndexFields(const IndexDescriptor& d) {
  for (uint32_t i = 0; i < d.field_count && i < kMaxIndexFields; ++i) {
    // Only a field known to be a blob is refused here; a number without a descriptor passes, and
    // VerifyHeader tests for that.
    const FieldDescriptor* f = data_file_ ? data_file_->FindFieldDescriptor(d.fields[i]) : nullptr;
    if (f && f->data_type == dtBlob)
      RaiseError(KVDB_SEARCHCOLREQD,
                 {.table = GetFileName(), .field = f->name, .index = d.name, .database = GetDatabaseName()});
  }
}

void TIndexFile::SetPrimaryIndex(const IndexDescriptor& s) {
  // Only an undefined or default primary index may be replaced; another one must first be put back
  // to the default with DeleteIndex.
  if (descriptors_[0].key_size != 0 && !IsDefaultPrimaryIndex()) RaiseFileError(KVDB_PRIMARYKEYREDEFINE);
  if (s.field_count > kMaxIndexFields) RaiseFileError(KVDB_INDEXLIMIT);
  CheckNewIndexFields(s);
  IndexDescriptor d = s;
  // VerifyHeader requires a primary index to be nameless and unique, so both are forced whatever
  // the caller passed.
  d.name.clear();
  d.unique = 1;
  SetIndexDescriptor(0, d);
  header_.root[0] = 0;
  header_.data_root[0] = 0;
}

void TIndexFile::AddSecondaryIndex(const IndexDescriptor& s) {
  if (header_.secondary_count >= kMaxSecondaryIndexes || s.field_count > kMaxIndexFields)
    RaiseFileError(KVDB_INDEXLIMIT);
  // The trimmed copy serves only to tell a blank name from a real one. The casts keep bytes from
  // 128 up from counting as negative, and so as blanks, where char is signed.
  std::string trimmed = s.name;
  while (!trimmed.empty() && uint8_t(trimmed.back()) <= ' ') trimmed.pop_back();
  size_t lead = 0;
  while (lead < trimmed.size() && uint8_t(trimmed[lead]) <= ' ') ++lead;
  trimmed.erase(0, lead);
  if (trimmed.empty()) RaiseFileError(KVDB_INDEXNAMEREQUIRED);
  if (!ValidNameStart(s.name))
    RaiseError(KVDB_INVALIDINDEXNAME, {.table = GetFileName(), .index = s.name, .database = GetDatabaseName()});
  for (uint32_t i = 1; i <= header_.secondary_count; ++i)
    if (SameName(descriptors_[i].name, s.name))
      RaiseError(KVDB_INDEXEXISTS, {.table = GetFileName(), .index = s.name, .database = GetDatabaseName()});
  CheckNewIndexFields(s);
  // The new index takes the slot after the last one, keeping slots 1 to the count without gaps,
  // which reading and writing the descriptors rely on. All checks are done by now, so a refused
  // index changes nothing.
  const uint32_t slot = uint32_t(header_.secondary_count) + 1;
  SetIndexDescriptor(slot, s);
  header_.root[slot] = 0;
  header_.data_root[slot] = 0;
  header_.secondary_count = uint8_t(slot);
}

void TIndexFile::DeleteIndex(uint32_t n, bool remove) {
  if (n >= kIndexSlotCount) return;
  if (remove && n >= 1 && n <= kMaxSecondaryIndexes) {
    // Later indexes move down with their roots: with three indexes, deleting 2 puts 3 into slot 2.
    // Index numbers held elsewhere are stale afterwards. The tree's pages are not freed here, so a
    // caller who wants them back must free them first.
    for (uint32_t i = n; i < kMaxSecondaryIndexes; ++i) {
      descriptors_[i] = descriptors_[i + 1];
      header_.root[i] = header_.root[i + 1];
      header_.data_root[i] = header_.data_root[i + 1];
    }
    descriptors_[kMaxSecondaryIndexes] = IndexDescriptor();
    header_.root[kMaxSecondaryIndexes] = 0;
    header_.data_root[kMaxSecondaryIndexes] = 0;
    // The count falls only when the slot was in use.
    if (n <= header_.secondary_count && header_.secondary_count > 0) --header_.secondary_count;
  } else {
    // Without removal a secondary index keeps its definition and loses just its root. A default
    // primary index keeps its root too, while any other primary falls back to the default
    // definition with an empty tree.
    if (!(n == 0 && IsDefaultPrimaryIndex())) header_.root[n] = 0;
    if (n == 0 && !IsDefaultPrimaryIndex()) {
      descriptors_[0] = DefaultPrimaryIndex();
      header_.root[0] = 0;
    }
  }
  header_.header_changed = 1;
  descriptors_changed_ = true;
}

// ---------------------------------------------------------------------------
// Remote

void TIndexFile::SetRemoteHeader(const uint8_t* header, size_t size) {
  // Decoding goes into a local header, so a bad one leaves the current header as it was.
  IndexFileHeader h;
  if (!h.DecodeFrom(header, size) || h.secondary_count > kMaxSecondaryIndexes) RaiseFileError(KVDB_HEADERCORRUPT);
  header_ = h;
}

void TIndexFile::SetRemoteDescriptor(uint32_t slot, const uint8_t* item, size_t size) {
  // The slot is tested first, as the decode would otherwise index past the array.
  if (slot >= kIndexSlotCount || !descriptors_[slot].DecodeFrom(item, size)) RaiseFileError(KVDB_HEADERCORRUPT);
}

// ---------------------------------------------------------------------------
// Verify and repair

uint32_t TIndexFile::ComputedKeyLength(const IndexDescriptor& d, bool* field_error) const {
  uint32_t sum = 0;
  bool gap = false;
  *field_error = false;
  const uint32_t count = std::min<uint32_t>(d.field_count, kMaxIndexFields);
  for (uint32_t i = 0; i < kMaxIndexFields; ++i) {
    const int16_t number = d.fields[i];
    if (number == 0) {
      gap = true;
      continue;
    }
    // Numbers must fill the front of the list without gaps and end within field_count; a number
    // after a zero or past the count is an error.
    if (gap || i >= count) {
      *field_error = true;
      continue;
    }
    const FieldDescriptor* f = data_file_ ? data_file_->FindFieldDescriptor(number) : nullptr;
    if (!f || f->data_type == dtBlob) {
      *field_error = true;
      continue;
    }
    // Each field adds one byte to its key size: sizes 4 and 20 give 5 + 21 = 26. Fields in error
    // add nothing, so the sum counts only when field_error stays false.
    sum += 1 + DescriptorKeySize(*f);
  }
  return sum;
}

bool TIndexFile::ValidPagesFor(uint32_t n) const {
  return ValidPageNumber(header_.root[n]) && ValidPageNumber(header_.data_root[n]);
}

void TIndexFile::VerifyHeader() {
  // Checking stops with an error at the first fault and changes nothing, whereas RepairHeader goes
  // on and reports each fault it meets.
  auto fail = [&]() { RaiseFileError(KVDB_HEADERCORRUPT); };
  if (!ValidPageNumber(header_.first_free_page)) fail();
  const IndexDescriptor& p = descriptors_[0];
  if (!p.name.empty() || !p.unique || p.field_count == 0) fail();
  const uint32_t count = header_.secondary_count;
  if (count > kMaxSecondaryIndexes) fail();
  for (uint32_t i = 1; i <= count; ++i) {
    const std::string& name = descriptors_[i].name;
    if (!ValidNameStart(name) || name.size() > kMaxFieldNameLength) fail();
    for (uint32_t j = 1; j <= count; ++j)
      if (j != i && SameName(name, descriptors_[j].name)) fail();
  }
  // A key may take at most a third of the room behind the page header. The test keeps the unsigned
  // subtraction from wrapping for a tiny page size.
  const uint32_t limit = page_size_ > kPageHeaderSize ? (page_size_ - kPageHeaderSize) / 3 : 0;
  for (uint32_t i = 0; i <= count; ++i) {
    const IndexDescriptor& d = descriptors_[i];
    if (d.field_count < 1 || d.field_count > kMaxIndexFields) fail();
    bool field_error = false;
    uint32_t length = ComputedKeyLength(d, &field_error);
    if (field_error) fail();
    if (length < 1 || length > kMaxKeySize || length > limit) fail();
    if (!ValidPagesFor(i)) fail();
  }
  const IndexDescriptor& t = descriptors_[kFullTextIndex];
  // An empty full-text slot is accepted, but a defined one must match the fixed definition
  // exactly.
  if (t.key_size != 0) {
    if (t.field_count > kMaxIndexFields || t.name != kFullTextIndexName || t.key_size != kFullTextKeySize ||
        t.compression != 3 || !t.no_subtree_counts)
      fail();
    bool gap = false;
    for (uint32_t i = 0; i < kMaxIndexFields; ++i) {
      const int16_t number = t.fields[i];
      if (number == 0) {
        gap = true;
        continue;
      }
      if (gap) fail();
      const FieldDescriptor* f = data_file_ ? data_file_->FindFieldDescriptor(number) : nullptr;
      // Full-text fields must be strings or memo blobs, while ComputedKeyLength refuses blobs for
      // the other indexes.
      if (!f || !(f->data_type == dtString || (f->data_type == dtBlob && f->sub_type == dstMemo))) fail();
    }
  }
  if (!ValidPagesFor(kFullTextIndex)) fail();
}

bool TIndexFile::RepairHeader(FileCursorServices* log, bool verify_only) {
  bool ok = true;
  auto report = [&](const std::string& line) {
    // One report is enough to make the result false, also when the fault has been mended.
    ok = false;
    if (log) log->LogLine(line);
  };
  const std::string fixed = verify_only ? "" : ", error fixed";
  if (!ValidPageNumber(header_.first_free_page)) {
    report("Invalid free index page pointer" + fixed);
    // The chain is cut, so AllocatePage takes new pages at the end until pages are freed again.
    if (!verify_only) header_.first_free_page = 0;
  }
  uint32_t count = std::min<uint32_t>(header_.secondary_count, kMaxSecondaryIndexes);
  for (uint32_t i = 1; i <= count; ++i) {
    IndexDescriptor& d = descriptors_[i];
    if (!ValidNameStart(d.name)) {
      report("Invalid index name for index " + d.name + fixed);
      // The underscore goes in front and the name is cut again, so a 60-character name loses its
      // last character.
      if (!verify_only) d.name = ("_" + d.name).substr(0, kMaxFieldNameLength);
    }
    if (d.name.size() > kMaxFieldNameLength) {
      report("Invalid index name (too long) for index " + d.name + fixed);
      if (!verify_only) d.name.resize(kMaxFieldNameLength);
    }
    // Only earlier slots are compared, so the first index of a pair keeps its name and the later
    // one is changed.
    for (uint32_t j = 1; j < i; ++j) {
      if (SameName(d.name, descriptors_[j].name)) {
        report("Duplicate index name for index " + d.name + fixed);
        if (!verify_only) d.name = ("_" + d.name).substr(0, kMaxFieldNameLength);
        break;
      }
    }
  }
  IndexDescriptor& p = descriptors_[0];
  if (!p.name.empty() || !p.unique || p.field_count == 0) {
    report("Invalid primary index definition" + fixed);
    if (!verify_only) {
      // Without fields nothing is worth keeping and the default takes over; otherwise only name
      // and uniqueness are mended. This comes before the key checks because the expected key size
      // depends on unique.
      if (p.field_count == 0) {
        p = DefaultPrimaryIndex();
      } else {
        p.name.clear();
        p.unique = 1;
      }
    }
  }
  const uint32_t limit = page_size_ > kPageHeaderSize ? (page_size_ - kPageHeaderSize) / 3 : 0;
  // The full-text index passes false for key_checks: its key size is fixed and does not follow
  // from its fields.
  auto check_fields_and_pages = [&](uint32_t n, bool key_checks) {
    IndexDescriptor& d = descriptors_[n];
    const std::string& name = d.name;
    // Field numbers: a zero before a non-zero one, or a number that names no
    // field, is removed and the later ones move up.
    std::array<int16_t, kMaxIndexFields> kept{};
    std::array<uint8_t, kMaxIndexFields> kept_desc{};
    uint32_t found = 0;
    bool gap = false;
    for (uint32_t i = 0; i < kMaxIndexFields; ++i) {
      const int16_t number = d.fields[i];
      if (number == 0) {
        gap = true;
        continue;
      }
      const FieldDescriptor* f = data_file_ ? data_file_->FindFieldDescriptor(number) : nullptr;
      // A number behind a zero is dropped like an unknown one: 3, 0, 5 keeps only 3, while 3, 99,
      // 5 without a field 99 keeps 3 and 5.
      if (gap || !f) {
        report("Invalid field number " + std::to_string(number) + " in index " + name +
               (verify_only ? "" : ", error fixed and field removed from index"));
        continue;
      }
      // The direction flag moves with its field, or the later fields would take over the wrong
      // sort order.
      kept_desc[found] = d.field_descending[i];
      kept[found++] = number;
    }
    if (!verify_only) {
      d.fields = kept;
      d.field_descending = kept_desc;
    }
    if (key_checks) {
      uint32_t length = 0;
      for (uint32_t i = 0; i < found; ++i) {
        // No null test is needed: kept holds only numbers whose descriptor was found above.
        const FieldDescriptor* f = data_file_->FindFieldDescriptor(kept[i]);
        length += 1 + DescriptorKeySize(*f);
      }
      if (length == 0 || length > kMaxKeySize || length > limit) {
        report("Invalid key size of " + std::to_string(d.key_size) + " for index " + name +
               (verify_only ? "" : ", error fixed and index removed"));
        // The index is only marked here, because deleting it now would shift the slots the calling
        // loop is still walking.
        if (!verify_only) d.removal_mark = 1;
      } else {
        // An index that is not unique has 4 more bytes in its key: a single field of size 20 gives
        // 21 when unique and 25 otherwise.
        const uint32_t stored = length + (d.unique ? 0 : 4);
        if (stored != d.key_size) {
          report("Invalid key size of " + std::to_string(d.key_size) + " for index " + name + fixed);
          if (!verify_only) d.key_size = uint16_t(stored);
        }
      }
    }
    if (found != d.field_count) {
      report("Invalid key field count of " + std::to_string(d.field_count) + " for index " + name + fixed);
      if (!verify_only) d.field_count = uint8_t(found);
    }
    if (!ValidPageNumber(header_.root[n])) {
      report("Invalid root page pointer for index " + name + fixed);
      // With root 0 the index counts as empty.
      if (!verify_only) header_.root[n] = 0;
    }
    if (!ValidPageNumber(header_.data_root[n])) {
      report("Invalid data root page pointer for index " + name + fixed);
      if (!verify_only) header_.data_root[n] = 0;
    }
  };
  for (uint32_t i = 0; i <= count; ++i) check_fields_and_pages(i, true);
  IndexDescriptor& t = descriptors_[kFullTextIndex];
  if (t.key_size != 0 || t.field_count != 0) {
    if (t.name != kFullTextIndexName || t.key_size != kFullTextKeySize || t.compression != 3 || !t.no_subtree_counts) {
      report("Invalid index definition for index " + t.name + fixed);
      if (!verify_only) {
        t.name = kFullTextIndexName;
        t.key_size = kFullTextKeySize;
        t.compression = 3;
        t.no_subtree_counts = 1;
      }
    }
    check_fields_and_pages(kFullTextIndex, false);
  } else {
    if (!ValidPagesFor(kFullTextIndex)) check_fields_and_pages(kFullTextIndex, false);
    // An empty slot is how tables were written before every table stored
    // the definition: no fault, but a repair writes the definition.
    if (!verify_only) t = NormalizedFullTextIndex(t);
  }
  if (!verify_only) {
    // Going from the last slot to the first keeps the marks in place: with 2 and 4 marked,
    // deleting 4 moves only slots already visited, and 2 is still at 2.
    for (uint32_t i = count + 1; i-- > 0;) {
      if (descriptors_[i].removal_mark) {
        // Deleting slot 0 can leave its descriptor standing, so the mark must be cleared by hand
        // or it would be written to the file.
        descriptors_[i].removal_mark = 0;
        DeleteIndex(i, true);
      }
    }
    header_.version = kTableFormatVersion;
    // A repair marks both units as changed even when no fault was found, so the current version
    // and the full-text definition reach the file when the caller writes them.
    header_.header_changed = 1;
    descriptors_changed_ = true;
    // Cached pages keep the format they were read with, and key sizes may have changed above, so
    // they must be read again.
    FreeAllBuffers();
  }
  return ok;
}

}  // namespace kvdb

// Index page codec and the fixed-slot page the B-tree works on.
//
// Decoding never trusts the page: the entry count must fit the page for the
// entry size, every compressed entry's L and T must leave a key of exactly the
// index's key size, the stored bytes must lie inside the page and the used
// byte count must match what the entries take. A page that fails any of these
// is corrupt (the index file raises 8965).
#include "engine/storage/index_page.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/storage/index_file.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvdb {

namespace {
// n >= 4 bytes, in at most two overlapping moves while n is small (the keys
// of integer and date indexes), without reading or writing past n.
inline void CopyShort(uint8_t* d, const uint8_t* s, size_t n) {
  if (n <= 8) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else {
    std::memcpy(d, s, n);
  }
}

// Any n bytes, in fixed-size moves that the compiler keeps inline: the
// parts of a compressed leaf entry are a few bytes to a whole key long, and
// a library call for each part costs more than its copy.
inline void CopyPart(uint8_t* d, const uint8_t* s, size_t n) {
  if (n >= 16) {
    size_t j = 0;
    for (; j + 16 <= n; j += 16) std::memcpy(d + j, s + j, 16);
    if (j < n) std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 4) {
    CopyShort(d, s, n);
  } else {
    for (size_t j = 0; j < n; ++j) d[j] = s[j];
  }
}

// Zero bytes for CopyPart: a key's trailing zeros are at most this many.
constexpr uint8_t kZeros[kMaxPrefixLength + 1] = {};
}  // namespace

void PageHeader::EncodeTo(uint8_t* out) const {
  PutU8(out + 0, type);
  PutU16(out + 1, entry_count);
  PutI32(out + 3, prev_page);
  PutI32(out + 7, next_page);
  PutU16(out + 11, used_bytes);
}

void PageHeader::DecodeFrom(const uint8_t* bytes) {
  ByteReader in(bytes, kEncodedLength);
  type = in.U8();
  entry_count = in.U16();
  prev_page = in.I32();
  next_page = in.I32();
  used_bytes = in.U16();
}

// A page starts empty with room for its whole disk form: a load or a clear
// sizes it and writes what it keeps, so nothing is zeroed here.
TPage::TPage(TBufferedFile* owner) : TBuffer(owner, nullptr, 0) {
  if (owner) {
    format_.page_size = static_cast<TIndexFile*>(owner)->PageSize();
    data_.reserve(owner->GetBufferSize());
  }
}

TPage::TPage(TBufferedFile* owner, uint8_t* lent, size_t capacity)
    : TBuffer(owner, lent, capacity), lent_(lent), lent_capacity_(capacity) {
  if (owner) format_.page_size = static_cast<TIndexFile*>(owner)->PageSize();
}

TPage::TPage(const PageFormat& format) : TBuffer(nullptr), format_(format), standalone_(true) { SetSize(RawSize()); }

void TPage::SetFormat(const PageFormat& format) {
  Reset(format);
  SetSize(RawSize());
  std::fill(data_.begin(), data_.end(), 0);
}

void TPage::Reset(const PageFormat& format) {
  DropParked();
  lt_trusted_ = false;
  format_ = format;
  header_ = PageHeader();
  used_bytes_ = 0;
}

void TPage::Assign(const TBuffer& other) {
  const TPage& o = static_cast<const TPage&>(other);
  assert(!o.parked_);
  Reset(o.format_);
  header_ = o.header_;
  used_bytes_ = o.used_bytes_;
  SetSize(o.data_size_);
  TBuffer::Assign(other);
}

void TPage::Clear(uint32_t kind) {
  SetFormat(owner_ ? static_cast<TIndexFile*>(owner_)->FormatFor(kind) : format_);
  SetDirty(false);
}

void TPage::ClearForLoad(uint32_t kind) {
  // Decode sizes and writes every slot (or zeroes them when it fails).
  Reset(owner_ ? static_cast<TIndexFile*>(owner_)->FormatFor(kind) : format_);
  SetSizeForOverwrite(0);
  SetDirty(false);
}

bool TPage::LoadFromDisk(uint8_t* image) {
  TableFileOwner* t = owner_ ? owner_->OwnerTable() : nullptr;
  if (t && t->IsEncrypted()) t->DecryptBuffer(image, format_.page_size);
  const bool was_parked = parked_;
  DropParked();
  bool ok = Decode(image);
  SetDirty(false);
  if (was_parked) NoteExpandedAgain();
  return ok;
}

// ---------------------------------------------------------------------------
// Parking

namespace {
// A page image's worth of scratch for each thread.
uint8_t* PageScratch() {
  thread_local std::unique_ptr<uint8_t[]> scratch(new uint8_t[kMaxPageSize]);
  return scratch.get();
}
}  // namespace

bool TPage::Expands() const { return !parked_ && !standalone_ && !format_.raw && header_.type != kPageData; }

bool TPage::Park() {
  if (!Expands() || format_.page_size > kMaxPageSize) return false;
  uint8_t* image = PageScratch();
  uint32_t length = 0;
  if (!EncodeImage(image, length)) return false;
  parked_image_.reset(new uint8_t[length]);
  std::memcpy(parked_image_.get(), image, length);
  parked_length_ = length;
  data_.release();
  data_size_ = 0;
  parked_ = true;
  return true;
}

bool TPage::Unpark() {
  if (!parked_) return true;
  uint8_t* image = PageScratch();
  ParkedImageTo(image);
  if (!DecodeEntries(image)) return false;
  DropParked();
  return true;
}

void TPage::ParkedImageTo(uint8_t* image) const {
  std::memcpy(image, parked_image_.get(), parked_length_);
  std::memset(image + parked_length_, 0, format_.page_size - parked_length_);
}

void TPage::DropParked() {
  if (!parked_) return;
  parked_image_.reset();
  parked_length_ = 0;
  parked_ = false;
}

void TPage::SaveToDisk(uint8_t* image) {
  if (!Encode(image)) {
    if (owner_) owner_->RaiseCorrupt();
    std::memset(image, 0, format_.page_size);
    return;
  }
  TableFileOwner* t = owner_ ? owner_->OwnerTable() : nullptr;
  if (t && t->IsEncrypted()) t->EncryptBuffer(image, format_.page_size);
}

// ---------------------------------------------------------------------------
// Codec

bool TPage::Decode(const uint8_t* image) {
  if (DecodeEntries(image)) return true;
  // A page that does not decode holds zeros, not what a half-done decode
  // left in its slots.
  std::fill(data_.begin(), data_.end(), 0);
  return false;
}

void TPage::SizeForDecode(uint32_t count) {
  // A page brought back from its parked form has no room left: room for a
  // few more entries spares the change that brought it back (mostly one
  // added key) a move of the whole page into memory twice its size.
  constexpr uint32_t kSpareSlots = 8;
  const size_t room = size_t(count + kSpareSlots) * SlotSize();
  if (data_.capacity() < room) {
    const size_t before = data_.capacity();
    data_.reserve(room);
    if (expanded_) NoteGrowth(before);
  }
  SetSizeForOverwrite(count * SlotSize());
}

bool TPage::DecodeEntries(const uint8_t* image) {
  lt_trusted_ = false;
  const uint32_t page = format_.page_size;
  if (page < kMinPageSize || page > kMaxPageSize) return false;
  const uint32_t room = page - kPageHeaderSize;
  header_.DecodeFrom(image);
  const uint8_t* p = image + kPageHeaderSize;
  if (format_.raw || header_.type == kPageData) {
    SetSizeForOverwrite(room);
    std::memcpy(data_.data(), p, room);
    // Raw bytes have no entry slots: whatever the stored count says, none
    // may be read (a data page met where an index page belongs is damage
    // that the tree then sees as a page without entries).
    header_.entry_count = 0;
    return header_.type <= kPageData || format_.raw;
  }
  if (header_.type > kPageRootLeaf) return false;
  const uint32_t k = format_.key_size;
  if (k == 0 || k + 10 > room) return false;
  const uint32_t count = header_.entry_count;
  const uint32_t slot = SlotSize();
  if (IsLeaf() && format_.compression != 0) return DecodeLeafCompressed(p, room);
  // Fixed-size entries: key, record or child number, and on interior pages
  // the subtree count unless the format leaves it out.
  const bool counts = !IsLeaf() && !format_.no_subtree_counts;
  const uint32_t esz = k + 4 + (counts ? 4 : 0);
  if (uint64_t(count) * esz > room) return false;
  SizeForDecode(count);
  // The key and the number lie side by side in both forms (both little-
  // endian): one copy each entry.
  uint8_t* s = data_.data();
  const uint8_t* e = p;
  if (counts) {
    for (uint32_t i = 0; i < count; ++i, e += esz, s += slot) {
      CopyShort(s, e, k + 8);
      s[k + 8] = 0;
      s[k + 9] = 0;
    }
  } else {
    for (uint32_t i = 0; i < count; ++i, e += esz, s += slot) {
      CopyShort(s, e, k + 4);
      std::memset(s + k + 4, 0, 6);
    }
  }
  header_.used_bytes = 0;
  used_bytes_ = 0;
  return true;
}

bool TPage::DecodeLeafCompressed(const uint8_t* p, uint32_t room) {
  const uint32_t k = format_.key_size;
  const uint32_t count = header_.entry_count;
  const uint8_t comp = format_.compression;
  if (comp > 3) return false;
  // The smallest entry takes 5 bytes (L = K under compression 1 and 3 leaves
  // only L or L and T and R), so a count beyond room / 5 cannot be honest.
  if (uint64_t(count) * 5 > room) return false;
  const uint32_t slot = SlotSize();
  SizeForDecode(count);
  uint32_t pos = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* s = data_.data() + size_t(i) * slot;
    uint32_t l = 0, t = 0;
    if (comp == 1 || comp == 3) {
      if (pos + 1 > room) return false;
      l = p[pos++];
      if (i == 0) l = 0;
    }
    if (comp == 2 || comp == 3) {
      if (pos + 1 > room) return false;
      t = p[pos++];
    }
    if (l > kMaxPrefixLength || t > kMaxPrefixLength || l > k) return false;
    // Which bytes are stored: [l, k - t) for a unique key (or a short tail),
    // else [l, k - t - 4) and the last 4 bytes (the RecordID).
    const uint32_t rest = k - l;
    bool split = !format_.unique && rest >= 5;
    if (!format_.unique && rest < 5 && t != 0) return false;
    if (split ? (t > rest - 4) : (t > rest)) return false;
    const uint32_t body = split ? rest - t - 4 : rest - t;
    const uint32_t stored = body + (split ? 4 : 0);
    if (pos + stored + 4 > room) return false;
    if (l > 0) CopyPart(s, s - slot, l);  // the previous key's first L bytes
    CopyPart(s + l, p + pos, body);
    CopyPart(s + l + body, kZeros, t);
    if (split) std::memcpy(s + k - 4, p + pos + body, 4);
    pos += stored;
    PutI32(s + k, GetI32(p + pos));
    pos += 4;
    PutI32(s + k + 4, 0);
    s[k + 8] = uint8_t(l);
    s[k + 9] = uint8_t(t);
  }
  if (pos != header_.used_bytes) return false;
  used_bytes_ = pos;
  lt_trusted_ = true;
  return true;
}

bool TPage::Encode(uint8_t* image) const {
  uint32_t length = 0;
  if (!EncodeImage(image, length)) {
    std::memset(image, 0, format_.page_size);
    return false;
  }
  std::memset(image + length, 0, format_.page_size - length);
  return true;
}

bool TPage::EncodeImage(uint8_t* image, uint32_t& length) const {
  const uint32_t page = format_.page_size;
  if (page < kMinPageSize || page > kMaxPageSize) return false;
  const uint32_t room = page - kPageHeaderSize;
  if (parked_) {
    ParkedImageTo(image);
    length = parked_length_;
    return true;
  }
  // Only the counting bytes are written: a park keeps just those, and Encode
  // zeroes the rest of the page.
  PageHeader h = header_;
  uint8_t* p = image + kPageHeaderSize;
  if (format_.raw || header_.type == kPageData) {
    h.EncodeTo(image);
    const uint32_t raw = std::min(room, data_size_);
    std::memcpy(p, data_.data(), raw);
    std::memset(p + raw, 0, room - raw);
    length = page;
    return true;
  }
  const uint32_t k = format_.key_size;
  const uint32_t count = header_.entry_count;
  const uint32_t slot = SlotSize();
  if (!IsLeaf() || format_.compression == 0) {
    const bool counts = !IsLeaf() && !format_.no_subtree_counts;
    const uint32_t esz = k + 4 + (counts ? 4 : 0);
    if (uint64_t(count) * esz > room) return false;
    h.used_bytes = 0;
    h.EncodeTo(image);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* s = data_.data() + size_t(i) * slot;
      uint8_t* e = p + size_t(i) * esz;
      std::memcpy(e, s, k + 4);
      if (counts) std::memcpy(e + k + 4, s + k + 4, 4);
    }
    length = kPageHeaderSize + count * esz;
    return true;
  }
  const uint8_t comp = format_.compression;
  uint32_t pos = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // L and T are taken from the keys themselves, so that what is written
    // always decodes to these keys whatever the slots' bookkeeping says;
    // only slots known to describe their keys (lt_trusted_) are taken as
    // they are.
    const uint8_t* s = data_.data() + size_t(i) * slot;
    uint32_t l, t;
    if (lt_trusted_) {
      l = s[k + 8];
      t = s[k + 9];
#ifndef NDEBUG
      // They may describe the keys otherwise than a measure would (a page
      // decoded as another writer compressed it: a shorter L and then a
      // longer T), but what they claim holds: the first L bytes are the
      // previous key's and the T bytes before the stored tail are zeros.
      assert(i > 0 || l == 0);
      assert(i == 0 || std::memcmp(s, s - slot, std::min(l, k)) == 0);
      const uint32_t claimed_rest = k - std::min(l, k);
      const uint32_t claimed_end = !format_.unique && claimed_rest >= 5 ? k - 4 : k;
      for (uint32_t z = 0; z < t && z < claimed_rest && z < claimed_end; ++z) assert(s[claimed_end - 1 - z] == 0);
#endif
    } else {
      LTFor(i == 0 ? nullptr : s - slot, s, l, t);
    }
    const uint32_t rest = k - std::min(l, k);
    const bool split = !format_.unique && rest >= 5;
    if (split ? (t > rest - 4) : (t > rest)) return false;
    const uint32_t body = split ? rest - t - 4 : rest - t;
    const uint32_t size = (comp == 3 ? 2 : 1) + body + (split ? 4 : 0) + 4;
    if (pos + size > room) return false;
    if (comp == 1 || comp == 3) p[pos++] = uint8_t(l);
    if (comp == 2 || comp == 3) p[pos++] = uint8_t(t);
    CopyPart(p + pos, s + l, body);
    pos += body;
    if (split) {
      std::memcpy(p + pos, s + k - 4, 4);
      pos += 4;
    }
    std::memcpy(p + pos, s + k, 4);
    pos += 4;
  }
  h.used_bytes = uint16_t(pos);
  h.EncodeTo(image);
  length = kPageHeaderSize + pos;
  return true;
}

// ---------------------------------------------------------------------------
// Entries

void TPage::SetPageType(uint8_t type) {
  if (header_.type == type) return;
  lt_trusted_ = false;  // a leaf's slots measured as another kind's, or the reverse
  header_.type = type;
  MarkDirty();
}

void TPage::SetEntryCount(uint32_t n) {
  lt_trusted_ = false;
  n = std::min<uint32_t>(n, 0xFFFF);
  SetSizeForOverwrite(n * SlotSize());
  if (header_.entry_count != n) {
    header_.entry_count = uint16_t(n);
    MarkDirty();
  }
}

void TPage::SetPrevPage(int32_t n) {
  if (header_.prev_page == n) return;
  header_.prev_page = n;
  MarkDirty();
}

void TPage::SetNextPage(int32_t n) {
  if (header_.next_page == n) return;
  header_.next_page = n;
  MarkDirty();
}

void TPage::SetFullSize() { SetSize(format_.page_size > kPageHeaderSize ? format_.page_size - kPageHeaderSize : 0); }

uint32_t TPage::RawSize() const {
  return format_.raw && format_.page_size > kPageHeaderSize ? format_.page_size - kPageHeaderSize : 0;
}

void TPage::SetEntryKey(uint32_t n, const uint8_t* key) {
  lt_trusted_ = false;
  std::memcpy(Slot(n), key, format_.key_size);
  MarkDirty();
}

int32_t TPage::GetEntryNumber(uint32_t n) const {
  if (n == 0 || n > header_.entry_count) return 0;
  return GetI32(Slot(n) + format_.key_size);
}

void TPage::SetEntryNumber(uint32_t n, int32_t number) {
  PutI32(Slot(n) + format_.key_size, number);
  MarkDirty();
}

void TPage::InsertEntry(const uint8_t* key, uint32_t& position) {
  lt_trusted_ = false;
  const uint32_t count = header_.entry_count;
  if (count >= 0xFFFF) return;
  const uint32_t slot = SlotSize();
  if (position > count) position = count;
  SetSizeForOverwrite((count + 1) * slot);  // the new slot is written below
  uint8_t* base = data_.data();
  std::memmove(base + size_t(position + 1) * slot, base + size_t(position) * slot, size_t(count - position) * slot);
  uint8_t* s = base + size_t(position) * slot;
  std::memcpy(s, key, format_.key_size);
  std::memset(s + format_.key_size, 0, 10);
  header_.entry_count = uint16_t(count + 1);
  ++position;
  MarkDirty();
}

void TPage::InsertMeasuredEntry(const uint8_t* key, uint32_t& position, int32_t number, int32_t subtree_count) {
  const bool trusted = lt_trusted_;
  InsertEntry(key, position);
  SetEntryNumber(position, number);
  SetSubtreeCount(position, subtree_count);
  UpdateCompression(position, true);
  // The new entry and the one behind it, the only ones whose predecessor
  // changed, were measured again.
  lt_trusted_ = trusted;
}

void TPage::DeleteEntry(uint32_t& position) {
  lt_trusted_ = false;
  const uint32_t count = header_.entry_count;
  if (position == 0 || position > count) return;
  const uint32_t slot = SlotSize();
  uint8_t* base = data_.data();
  std::memmove(base + size_t(position - 1) * slot, base + size_t(position) * slot, size_t(count - position) * slot);
  header_.entry_count = uint16_t(count - 1);
  SetSize((count - 1) * slot);
  if (position > header_.entry_count) position = header_.entry_count;
  MarkDirty();
}

void TPage::DeleteEntries(const uint32_t* positions, uint32_t count) {
  // Trusted L and T stay so: each survivor that gets a new neighbour is
  // measured against it below, and the others keep theirs.
  const uint32_t n = header_.entry_count;
  if (count == 0) return;
  if (count > n) count = n;
  const uint32_t slot = SlotSize();
  uint8_t* base = data_.data();
  const bool chained = Compressed() && (format_.compression == 1 || format_.compression == 3);
  uint32_t write = 0;  // survivors kept so far
  uint32_t e = 1;      // the first entry not yet placed
  // The survivors between two deleted entries move as one block.
  auto keep = [&](uint32_t end) {  // entries e .. end - 1 survive
    if (end <= e) return;
    const uint32_t run = end - e;
    if (write + 1 != e) std::memmove(base + size_t(write) * slot, base + size_t(e - 1) * slot, size_t(run) * slot);
    // A survivor behind a deleted entry is now encoded against a new neighbour.
    if (chained && write + 1 != e) ComputeLTAgainst(write + 1, write);
    write += run;
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t p = positions[i];
    if (p < e || p > n) continue;  // not ascending or outside the page: not an entry to delete
    keep(p);
    e = p + 1;
  }
  keep(n + 1);
  header_.entry_count = uint16_t(write);
  SetSize(write * slot);
  if (Compressed()) RecalcUsedBytes();
  MarkDirty();
}

int32_t TPage::GetSubtreeCount(uint32_t n) const {
  if (IsLeaf()) return 1;
  if (n == 0 || n > header_.entry_count) return 0;
  return GetI32(Slot(n) + format_.key_size + 4);
}

void TPage::SetSubtreeCount(uint32_t n, int32_t count) {
  if (!HasCounts() || n == 0 || n > header_.entry_count) return;
  PutI32(Slot(n) + format_.key_size + 4, count);
  MarkDirty();
}

void TPage::IncSubtreeCount(uint32_t n) {
  if (!HasCounts() || n == 0 || n > header_.entry_count) return;
  SetSubtreeCount(n, int32_t(uint32_t(GetSubtreeCount(n)) + 1));
}

void TPage::DecSubtreeCount(uint32_t n) {
  if (!HasCounts() || n == 0 || n > header_.entry_count) return;
  SetSubtreeCount(n, int32_t(uint32_t(GetSubtreeCount(n)) - 1));
}

int64_t TPage::GetTotalCount() const {
  if (IsLeaf()) return header_.entry_count;
  return CountBefore(uint32_t(header_.entry_count) + 1);
}

int64_t TPage::CountBefore(uint32_t n) const {
  if (n == 0) return 0;
  if (IsLeaf()) return int64_t(n) - 1;
  if (format_.no_subtree_counts) return 0;
  const uint32_t last = std::min<uint32_t>(n - 1, header_.entry_count);
  if (last == 0) return 0;
  // Every descent through the page sums up to half of it on average: step
  // along the counts at the slot stride, four at a time into separate sums.
  const size_t stride = SlotSize();
  const uint8_t* p = Slot(1) + format_.key_size + 4;
  int64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  uint32_t i = 0;
  for (; i + 4 <= last; i += 4, p += 4 * stride) {
    s0 += GetI32(p);
    s1 += GetI32(p + stride);
    s2 += GetI32(p + 2 * stride);
    s3 += GetI32(p + 3 * stride);
  }
  for (; i < last; ++i, p += stride) s0 += GetI32(p);
  return s0 + s1 + s2 + s3;
}

uint32_t TPage::GetMaxKeys() const {
  const uint32_t room = format_.page_size > kPageHeaderSize ? format_.page_size - kPageHeaderSize : 0;
  const uint32_t esz = format_.key_size + (HasCounts() ? 8 : 4);
  return room / esz;
}

bool TPage::IsOverfull() const {
  if (Compressed()) return used_bytes_ > format_.page_size - kPageHeaderSize;
  return header_.entry_count > GetMaxKeys();
}

// ---------------------------------------------------------------------------
// Compression upkeep

uint32_t TPage::EncodedEntrySize(uint32_t n) const {
  const uint32_t k = format_.key_size;
  const uint32_t l = Slot(n)[k + 8], t = Slot(n)[k + 9];
  switch (format_.compression) {
    case 1: return k - l + 5;
    case 2: return k - t + 5;
    case 3: return k - l - t + 6;
    default: return k + 4;
  }
}

void TPage::LTFor(const uint8_t* prev, const uint8_t* key, uint32_t& l, uint32_t& t) const {
  const uint32_t k = format_.key_size;
  const uint8_t comp = format_.compression;
  l = 0;
  t = 0;
  // Sixteen bytes at a time where the processor compares them at once, then
  // eight, then byte by byte: every encode and every changed entry computes
  // these, and a full-text key holds 64 bytes before its record part.
  constexpr bool kWords = std::endian::native == std::endian::little;
  if ((comp == 1 || comp == 3) && prev != nullptr) {
    const uint32_t max = std::min<uint32_t>(k, kMaxPrefixLength);
    bool differ = false;
#if defined(__SSE2__)
    while (l + 16 <= max) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + l));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + l));
      const uint32_t same = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
      if (same != 0xFFFFu) {
        l += uint32_t(std::countr_zero(~same));
        differ = true;
        break;
      }
      l += 16;
    }
#endif
    if constexpr (kWords) {
      while (!differ && l + 8 <= max) {
        uint64_t a, b;
        std::memcpy(&a, prev + l, 8);
        std::memcpy(&b, key + l, 8);
        if (a != b) {
          l += uint32_t(std::countr_zero(a ^ b)) / 8;
          differ = true;
          break;
        }
        l += 8;
      }
    }
    while (!differ && l < max && prev[l] == key[l]) ++l;
  }
  if (comp == 2 || comp == 3) {
    const uint32_t rest = k - l;
    uint32_t span = 0;
    uint32_t end = k;
    if (format_.unique) {
      span = rest;
    } else if (rest >= 5) {
      span = rest - 4;
      end = k - 4;
    }
    span = std::min<uint32_t>(span, kMaxPrefixLength);
    bool ends = false;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (t + 16 <= span) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + end - t - 16));
      // Bit i: byte i of the sixteen below the part counted so far is not zero.
      const uint32_t set = ~uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(w, zero))) & 0xFFFFu;
      if (set != 0) {
        t += uint32_t(std::countl_zero(set)) - 16;
        ends = true;
        break;
      }
      t += 16;
    }
#endif
    if constexpr (kWords) {
      while (!ends && t + 8 <= span) {
        uint64_t w;
        std::memcpy(&w, key + end - t - 8, 8);
        if (w != 0) {
          t += uint32_t(std::countl_zero(w)) / 8;
          ends = true;
          break;
        }
        t += 8;
      }
    }
    while (!ends && t < span && key[end - 1 - t] == 0) ++t;
  }
}

void TPage::ComputeLTAgainst(uint32_t n, uint32_t prev) {
  const uint32_t k = format_.key_size;
  uint8_t* s = Slot(n);
  uint32_t l, t;
  LTFor(prev != 0 ? Slot(prev) : nullptr, s, l, t);
  s[k + 8] = uint8_t(l);
  s[k + 9] = uint8_t(t);
}

void TPage::UpdateCompression(uint32_t n, bool inserting) {
  lt_trusted_ = false;
  if (!Compressed() || n == 0 || n > header_.entry_count) return;
  const uint8_t comp = format_.compression;
  const bool chained = comp == 1 || comp == 3;
  if (inserting) {
    ComputeLTAgainst(n, n - 1);
    used_bytes_ += EncodedEntrySize(n);
    if (chained && n < header_.entry_count) {
      used_bytes_ -= std::min(used_bytes_, EncodedEntrySize(n + 1));
      ComputeLTAgainst(n + 1, n);
      used_bytes_ += EncodedEntrySize(n + 1);
    }
  } else {
    used_bytes_ -= std::min(used_bytes_, EncodedEntrySize(n));
    if (chained && n < header_.entry_count) {
      used_bytes_ -= std::min(used_bytes_, EncodedEntrySize(n + 1));
      ComputeLTAgainst(n + 1, n - 1);
      used_bytes_ += EncodedEntrySize(n + 1);
    }
  }
  header_.used_bytes = uint16_t(std::min<uint32_t>(used_bytes_, 0xFFFF));
  MarkDirty();
}

uint32_t TPage::SlotCompression(uint8_t* slot, const uint8_t* prev_slot) const {
  const uint32_t k = format_.key_size;
  if (format_.compression == 0 || format_.raw) return k + 4;
  uint32_t l, t;
  LTFor(prev_slot, slot, l, t);
  slot[k + 8] = uint8_t(l);
  slot[k + 9] = uint8_t(t);
  switch (format_.compression) {
    case 1: return k - l + 5;
    case 2: return k - t + 5;
    default: return k - l - t + 6;
  }
}

void TPage::SetEntries(const uint8_t* slots, uint32_t count) {
  count = std::min<uint32_t>(count, 0xFFFF);
  const uint32_t slot = SlotSize();
  SetSizeForOverwrite(count * slot);
  if (count > 0) std::memcpy(data_.data(), slots, size_t(count) * slot);
  header_.entry_count = uint16_t(count);
  if (Compressed() && count > 0) ComputeLTAgainst(1, 0);
#ifndef NDEBUG
  if (Compressed()) {
    for (uint32_t n = 2; n <= count; ++n) {
      uint32_t l, t;
      LTFor(Slot(n - 1), Slot(n), l, t);
      assert(Slot(n)[format_.key_size + 8] == l && Slot(n)[format_.key_size + 9] == t);
    }
  }
#endif
  lt_trusted_ = true;
  RecalcUsedBytes();
  MarkDirty();
}

void TPage::RecalcUsedBytes() {
  uint32_t sum = 0;
  if (Compressed()) {
    for (uint32_t i = 1; i <= header_.entry_count; ++i) sum += EncodedEntrySize(i);
  }
  used_bytes_ = sum;
  header_.used_bytes = uint16_t(std::min<uint32_t>(sum, 0xFFFF));
}

}  // namespace kvdb

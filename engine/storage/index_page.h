// Index pages: the compact disk form and the fixed-slot form the B-tree uses.
//
// Page on disk (page size bytes, encrypted as one unit for encrypted tables):
//   0  u8   type: 0 root, 1 interior, 2 leaf, 3 root leaf, 4 data page
//   1  u16  entry count
//   3  i32  previous page on the level      7  i32  next page (free chain link)
//   11 u16  used bytes of a compressed leaf (0 otherwise)
//   13 ...  entries (data page: raw bytes)
// Interior entry: key, i32 child, i32 subtree count (absent without counts).
// Leaf entry by compression (L leading bytes shared with the previous key,
// T trailing zeros; a non-unique key keeps its last 4 bytes, the RecordID):
//   0: key, R   1: L, key[L..], R   2: T, key less T zeros, R   3: L, T, ..., R
// In memory every entry is a slot of key size + 10 bytes: key, i32 number,
// i32 subtree count, byte L, byte T; positions are 1-based. A page the cache
// parks keeps only the header and entry bytes of its disk image until its
// next use; its slots must not be read meanwhile.
#pragma once
#include <cassert>
#include <cstdint>
#include <memory>

#include "engine/storage/buffer_cache.h"

namespace kvdb {

constexpr uint32_t kPageHeaderSize = 13;
constexpr uint32_t kMinPageSize = 1024;
constexpr uint32_t kMaxPageSize = 16384;
constexpr uint32_t kMaxKeySize = 4106;  // field part of a key
constexpr uint8_t kMaxPrefixLength = 254;

enum PageType : uint8_t { kPageRoot = 0, kPageInterior = 1, kPageLeaf = 2, kPageRootLeaf = 3, kPageData = 4 };
// Page kinds that carry no index format (free pages, physical order).
constexpr uint32_t kPageKindRaw = 128;

struct PageHeader {
  static constexpr uint32_t kEncodedLength = kPageHeaderSize;
  uint8_t type = 0;
  uint16_t entry_count = 0;
  int32_t prev_page = 0;
  int32_t next_page = 0;
  uint16_t used_bytes = 0;
  void EncodeTo(uint8_t* out) const;
  void DecodeFrom(const uint8_t* in);
};

// What an index contributes to its pages.
struct PageFormat {
  uint32_t page_size = 0;
  uint16_t key_size = 0;
  bool unique = false;
  bool no_subtree_counts = false;
  uint8_t compression = 0;  // 0 none, 1 leading, 2 trailing, 3 both
  bool raw = true;          // free or data pages: no entries
};

class TPage : public TBuffer {
 public:
  // A page of an index file (format taken from the file at Clear).
  explicit TPage(TBufferedFile* owner);
  // A page of an index file whose bytes are lent by the file (a slab).
  TPage(TBufferedFile* owner, uint8_t* lent, size_t capacity);
  // A stand-alone page with a given format (no file).
  explicit TPage(const PageFormat& format);

  void Assign(const TBuffer& other) override;
  void Clear(uint32_t kind) override;
  void ClearForLoad(uint32_t kind) override;
  bool LoadFromDisk(uint8_t* image) override;
  void SaveToDisk(uint8_t* image) override;

  // The codec, without a file: image is page size bytes. Decode validates
  // every count, length and offset and answers false for a corrupt page.
  bool Decode(const uint8_t* image);
  // False when the entries do not fit the page (an overfull page).
  bool Encode(uint8_t* image) const;
  void SetFormat(const PageFormat& format);
  const PageFormat& Format() const { return format_; }
  const PageHeader& Header() const { return header_; }

  uint8_t GetPageType() const { return header_.type; }
  void SetPageType(uint8_t type);
  bool IsLeaf() const { return header_.type == kPageLeaf || header_.type == kPageRootLeaf; }
  uint32_t GetEntryCount() const { return header_.entry_count; }
  // Resizes the slots; added slots hold undefined bytes until the caller
  // writes them (every caller fills what it adds).
  void SetEntryCount(uint32_t n);
  int32_t GetPrevPage() const { return header_.prev_page; }
  void SetPrevPage(int32_t n);
  int32_t GetNextPage() const { return header_.next_page; }
  void SetNextPage(int32_t n);
  uint32_t GetUsedBytes() const { return used_bytes_; }
  void SetFullSize();  // data pages: page size - 13 raw bytes

  const uint8_t* GetEntryKey(uint32_t n) const { return Slot(n); }
  void SetEntryKey(uint32_t n, const uint8_t* key);
  int32_t GetEntryNumber(uint32_t n) const;
  void SetEntryNumber(uint32_t n, int32_t number);
  uint8_t GetEntryPrefix(uint32_t n) const { return Slot(n)[format_.key_size + 8]; }
  uint8_t GetEntrySuffix(uint32_t n) const { return Slot(n)[format_.key_size + 9]; }
  // Shifts later slots up, copies the key into slot position + 1 and
  // advances position to it.
  void InsertEntry(const uint8_t* key, uint32_t& position);
  // InsertEntry, then the new entry's number and subtree count, and the
  // compression bytes of it and of the entry behind it measured anew: slots
  // that described their keys before still do, so an encode soon after (a
  // park) need not measure every key again.
  void InsertMeasuredEntry(const uint8_t* key, uint32_t& position, int32_t number, int32_t subtree_count);
  // Shifts later slots down; a position past the new count becomes the count.
  void DeleteEntry(uint32_t& position);
  // Deletes the entries at `positions` (ascending, distinct, 1..count) in one
  // pass; the compression counts of the entries that follow a deleted one
  // and the used bytes come out as deleting them one by one leaves them.
  void DeleteEntries(const uint32_t* positions, uint32_t count);

  int32_t GetSubtreeCount(uint32_t n) const;
  void SetSubtreeCount(uint32_t n, int32_t count);
  void IncSubtreeCount(uint32_t n);
  void DecSubtreeCount(uint32_t n);
  int64_t GetTotalCount() const;
  int64_t CountBefore(uint32_t n) const;
  uint32_t GetMaxKeys() const;
  bool IsOverfull() const;
  void UpdateCompression(uint32_t n, bool inserting);
  void RecalcUsedBytes();
  // Encoded size of entry n from its stored L and T.
  uint32_t EncodedEntrySize(uint32_t n) const;
  // Slot-form runs built outside a page (run merges of the B-tree): stores
  // in `slot` its L and T against `prev_slot` (null: the first entry of a
  // page) and answers its encoded size in a leaf of this format.
  uint32_t SlotCompression(uint8_t* slot, const uint8_t* prev_slot) const;
  // Replaces every entry with `count` slots whose L and T are already set
  // against their predecessors (an encode writes them as they are); the
  // first entry's are recomputed.
  void SetEntries(const uint8_t* slots, uint32_t count);
  // The slots for an in-place rearrangement (the page counts as changed);
  // L and T of the entries whose predecessor changed are then recomputed
  // with RecomputeCompression and the used bytes with RecalcUsedBytes.
  uint8_t* SlotsForUpdate() {
    MarkDirty();
    lt_trusted_ = false;
    return data_.data();
  }
  void RecomputeCompression(uint32_t n) {
    lt_trusted_ = false;
    if (Compressed() && n >= 1 && n <= header_.entry_count) ComputeLTAgainst(n, n - 1);
  }
  // Whether every slot's L and T describe its key against the one before it.
  bool SlotsMeasured() const { return lt_trusted_; }
  // Ends an in-place rearrangement in which every entry whose predecessor
  // changed was measured again with RecomputeCompression: the slots describe
  // their keys when they did before it began (`measured_before`).
  void EndRearrangement(bool measured_before) { lt_trusted_ = measured_before; }

  uint32_t SlotSize() const { return uint32_t(format_.key_size) + 10; }
  // Raw bytes of a data page.
  uint8_t* RawData() { return data_.data(); }

 protected:
  bool Expands() const override;
  bool Park() override;
  bool Unpark() override;

 private:
  uint8_t* Slot(uint32_t n) {
    assert(!parked_);
    return data_.data() + size_t(n - 1) * SlotSize();
  }
  const uint8_t* Slot(uint32_t n) const {
    assert(!parked_);
    return data_.data() + size_t(n - 1) * SlotSize();
  }
  // Encode that also answers how many bytes of the image count: the header
  // and the entries (the rest of the page is zeros).
  bool EncodeImage(uint8_t* image, uint32_t& length) const;
  void DropParked();
  // The parked page's whole disk image (page size bytes).
  void ParkedImageTo(uint8_t* image) const;
  // An empty page of `format`: no entries, header and parked image gone.
  void Reset(const PageFormat& format);
  uint32_t RawSize() const;
  bool HasCounts() const { return !IsLeaf() && !format_.no_subtree_counts; }
  bool Compressed() const { return IsLeaf() && format_.compression != 0 && !format_.raw; }
  void ComputeLTAgainst(uint32_t n, uint32_t prev);
  void LTFor(const uint8_t* prev, const uint8_t* key, uint32_t& l, uint32_t& t) const;
  bool DecodeLeafCompressed(const uint8_t* p, uint32_t room);
  // Sizes the slots for `count` decoded entries (their bytes written next).
  void SizeForDecode(uint32_t count);
  bool DecodeEntries(const uint8_t* image);

  PageHeader header_;
  PageFormat format_;
  uint32_t used_bytes_ = 0;  // unclamped in memory; an overfull page may pass 65535
  bool standalone_ = false;
  uint8_t* lent_ = nullptr;  // the slab bytes it was made with (nil: its own)
  size_t lent_capacity_ = 0;
  friend class TIndexFile;
  // A parked page: the counting bytes of its plain disk image.
  std::unique_ptr<uint8_t[]> parked_image_;
  uint32_t parked_length_ = 0;
  // The L and T of every slot describe its key against the one before it:
  // a decode of a compressed leaf gave them, or SetEntries was handed them
  // so, and only changes that keep them so (DeleteEntries) came since. An
  // encode then writes them as they stand instead of measuring each key
  // again, and a page parked soon after its load or its cut costs little
  // more than a copy of its entries. Every other change of the slots clears
  // it.
  bool lt_trusted_ = false;
};

}  // namespace kvdb

// The index file of a table: header, 32 index descriptors and B-tree pages.
//
// Layout (all of it encrypted with the table key for encrypted tables, each
// unit on its own): a 512-byte header; a 24,576-byte descriptor area of 32
// slots of 768 bytes (0 primary, 1-30 secondary, 31 the full-text index
// "Sys Text"); pages of the table's index page size from offset 25,088. Free
// pages form a chain through their next-page field, headed by the header.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/buffer_cache.h"
#include "engine/storage/buffer_slabs.h"
#include "engine/storage/index_page.h"

namespace kvdb {

class TDataFile;
struct FieldDescriptor;

constexpr uint32_t kIndexHeaderSize = 512;
constexpr uint32_t kIndexDescriptorSize = 768;
constexpr uint32_t kIndexSlotCount = 32;
constexpr uint32_t kIndexDescriptorAreaSize = kIndexSlotCount * kIndexDescriptorSize;  // 0x6000
constexpr int64_t kIndexDataOffset = kIndexHeaderSize + kIndexDescriptorAreaSize;      // 0x6200
constexpr uint32_t kMaxSecondaryIndexes = 30;
constexpr uint32_t kMaxIndexFields = 128;
constexpr uint16_t kFullTextKeySize = 68;
// A full-text key: the field in its first bytes, then the word (upper-cased
// and zero-filled), then the record ID.
constexpr uint16_t kFullTextWordOffset = 3;
constexpr uint16_t kFullTextWordSize = 61;
constexpr uint16_t kFullTextRecordOffset = 64;
extern const char kFullTextIndexName[];  // "Sys Text"

struct IndexFileHeader {
  static constexpr uint32_t kEncodedLength = kIndexHeaderSize;
  int32_t change_counter = 0;                        // 0
  uint8_t version = 0;                               // 8
  Digest16 signature{};                              // 9
  int32_t first_free_page = 0;                       // 25
  int32_t next_page = 1;                             // 29
  uint8_t secondary_count = 0;                       // 33
  std::array<int32_t, kIndexSlotCount> root{};       // 34
  std::array<int32_t, kIndexSlotCount> data_root{};  // 162
  uint8_t header_changed = 0;                        // 290

  void EncodeTo(uint8_t* out) const;
  bool DecodeFrom(const uint8_t* in, size_t size);
};

struct IndexDescriptor {
  static constexpr uint32_t kEncodedLength = kIndexDescriptorSize;
  std::string name;                                         // 0: length byte + 60
  uint16_t key_size = 0;                                    // 61
  uint8_t descending = 0;                                   // 126
  uint8_t case_insensitive = 0;                             // 127
  uint8_t unique = 0;                                       // 128
  uint8_t compression = 0;                                  // 129
  uint8_t field_count = 0;                                  // 130
  std::array<uint8_t, kMaxIndexFields> field_descending{};  // 131 + i
  std::array<int16_t, kMaxIndexFields> fields{};            // 259 + 2i
  uint8_t no_subtree_counts = 0;                            // 515
  uint8_t removal_mark = 0;                                 // 517: only during a header repair

  void EncodeTo(uint8_t* out) const;
  bool DecodeFrom(const uint8_t* in, size_t size);
  bool IsDefined() const { return key_size != 0; }
  PageFormat PageFormatFor(uint32_t page_size) const;
};

// The default primary index: no name, unique, RecordID, key size 5.
IndexDescriptor DefaultPrimaryIndex();
// The full-text index over the given fields.
IndexDescriptor FullTextIndexDescriptor(const std::vector<int16_t>& fields);
// The full-text definition slot 31 must hold, with the fields `d` names (up
// to its first 0): an all-zero slot of a table written before every table
// stored the definition becomes "Sys Text" without fields.
IndexDescriptor NormalizedFullTextIndex(const IndexDescriptor& d);
// Whether a table has a full-text index: its definition names a field. (The
// key size says nothing: the definition stands in every table.)
inline bool HasTextIndexFields(const IndexDescriptor& d) { return d.field_count != 0 && d.fields[0] != 0; }

// How an open of the index file went, for the open table to decide on.
enum class IndexOpenResult : uint8_t {
  kOpened,   // header and descriptors read and checked
  kMissing,  // no such file
  kShort,    // shorter than its header and descriptor area, or unreadable
};

class TIndexFile : public THeaderedFile<IndexFileHeader> {
 public:
  TIndexFile(TableFileOwner* owner, TDataFile* data_file);
  ~TIndexFile() override;

  // --- buffered-file kind ---
  std::unique_ptr<TBuffer> NewBuffer() override;
  TBuffer* CreateBuffer() override;
  void DisposeBuffer(TBuffer* b) override;
  [[noreturn]] void RaiseCorrupt() const override;
  void CheckCanGrow() override;
  void AddBuffer() override;
  uint32_t GetMaxBuffers() const override;
  uint32_t GetMaxReadAhead() const override { return 1; }
  uint32_t GetDiskBufferSize() const override { return page_size_; }
  uint32_t GetBufferSize() const override { return page_size_ > 13 ? page_size_ - 13 : 0; }
  int64_t GetDataOffset() const override { return kIndexDataOffset; }
  uint32_t GetBufferCount() const override;
  uint32_t GetScanDepth() const override { return 2; }
  uint32_t GetGrowStep() const override { return 4; }
  uint32_t GetReadAheadCount(FileCursorServices*, ReadDirection direction) override {
    return direction == ReadDirection::kNone ? 1 : kLeafReadAhead;
  }
  // A walk along the leaf chain reads ahead in its direction (ascending keys
  // leave the leaves in page order); the pages read ahead are held undecoded
  // until a step reaches them.
  static constexpr uint32_t kLeafReadAhead = 16;
  uint32_t HoldsWindowsFrom() const override { return 2; }
  bool NeighboursShareKind() const override { return false; }

  // --- life ---
  // Opens and checks; never creates. Missing or short files are reported, not
  // repaired: only the open table, holding the table exclusively, may
  // recreate the file (and says so). Corrupt contents raise.
  IndexOpenResult TryOpen();
  void Open() override;  // raises 11010 for a missing file, 9217 for a short one
  void CreateFile() override;
  void Close() override;
  void Truncate() override;
  void VerifyHeader() override;
  bool RepairHeader(FileCursorServices* log, bool verify_only) override;
  void ReadDescriptors();
  bool WriteDescriptors(bool force);

  // Open for verify or repair: descriptors are taken as found (their pages
  // are still checked as they are decoded), so the repair can mend them.
  void SetRepairOpen(bool on) { repair_open_ = on; }
  // The page size comes from the data header; set before Open or CreateFile.
  void SetPageSize(uint32_t page_size) { page_size_ = page_size; }
  uint32_t PageSize() const { return page_size_; }

  // --- pages ---
  // Page `number` of index `kind` (0-31; kPageKindRaw for free or data pages).
  TPage* GetPage(FileCursorServices* cursor, uint32_t kind, uint32_t number,
                 ReadDirection ahead = ReadDirection::kNone) {
    return static_cast<TPage*>(GetBuffer(cursor, kind, number, ahead, ahead != ReadDirection::kNone));
  }
  // A stand-alone page cleared for an index (the caller owns it).
  std::unique_ptr<TPage> CreatePageBuffer(uint32_t kind) const;
  PageFormat FormatFor(uint32_t kind) const;
  // Takes a page for new use: the free chain's head when there is one (after
  // checking the link lies inside the file), else a new page at the end.
  // The page comes back pinned and cleared for `kind`.
  TPage* AllocatePage(FileCursorServices* cursor, uint32_t kind);
  // Puts a pinned page at the head of the free chain.
  void FreePage(TPage* page);
  bool ValidPageNumber(int64_t n) const;

  // --- header and descriptors ---
  int32_t GetRootPage(uint32_t n) const { return n < kIndexSlotCount ? header_.root[n] : 0; }
  void SetRootPage(uint32_t n, int32_t page);
  int32_t GetDataRootPage(uint32_t n) const { return n < kIndexSlotCount ? header_.data_root[n] : 0; }
  void SetDataRootPage(uint32_t n, int32_t page);
  int32_t GetFreePage() const;  // chain head, else the next page number
  void SetFreePage(int32_t page);
  uint32_t GetIndexCount() const { return header_.secondary_count; }
  void SetIndexCount(uint32_t n);
  bool IsDefaultPrimaryIndex() const;
  bool IndexExists(const std::string& name) const;
  const IndexDescriptor& GetIndexDescriptor(uint32_t n) const { return descriptors_[n & 31]; }
  void SetIndexDescriptor(uint32_t n, const IndexDescriptor& d);
  void UpdateIndexDescriptor(uint32_t n, const IndexDescriptor& d);
  void SetPrimaryIndex(const IndexDescriptor& d);    // 9993, 9487, 12292
  void AddSecondaryIndex(const IndexDescriptor& d);  // 9487, 10010, 10022, 10027, 12292
  void DeleteIndex(uint32_t n, bool remove);
  bool AreDescriptorsChanged() const { return descriptors_changed_; }
  int64_t HeaderAreaSize() const { return kIndexDataOffset; }

  // --- remote tables ---
  void SetRemoteHeader(const uint8_t* header, size_t size);
  void SetRemoteDescriptor(uint32_t slot, const uint8_t* item, size_t size);

  // The page slabs held and their pages cached now (tests and statistics).
  size_t PageSlabCount() const { return page_slabs_.SlabCount(); }
  size_t SlabPagesCached() const { return page_slabs_.Lent(); }

 private:
  void CheckHeaderAtOpen();
  void CheckNewIndexFields(const IndexDescriptor& d);
  uint32_t ComputedKeyLength(const IndexDescriptor& d, bool* field_error) const;
  bool ValidPagesFor(uint32_t n) const;

  // The first pages' memory is taken (and touched) when the file opens, as
  // part of setting its cache up: a few pages in one block that serve the
  // first pages cached, again and again, until the file closes. Pages past
  // them are made one by one.
  struct PageSlot {
    alignas(TPage) unsigned char object[sizeof(TPage)];
  };
  void MakeFirstPages();
  void DropFirstPages();  // once none of them is in use
  std::unique_ptr<PageSlot[]> first_pages_;
  std::unique_ptr<uint8_t[]> first_page_bytes_;
  size_t first_page_count_ = 0;
  size_t first_page_bytes_each_ = 0;
  std::vector<size_t> free_first_pages_;

  // Pages past a quarter pool block's worth on the heap (a tree being
  // built, the pages a transaction changes) come from slabs of the process's
  // block pool, each with room for twice a page's disk form (its slots take
  // more), so that a file of hundreds of pages takes a few blocks, kept
  // between uses and made in huge pages, rather than fresh heap memory page
  // by page; a small statement takes no block. The slabs go back to the pool
  // once none of their pages is cached.
  size_t SlabPageBytes() const;  // 0: pages too large for a pool block
  BufferSlabs<TPage> page_slabs_;
  size_t live_own_pages_ = 0;  // pages made on the heap, cached now

  TDataFile* data_file_;
  bool descriptors_changed_ = false;
  std::array<IndexDescriptor, kIndexSlotCount> descriptors_{};
  uint32_t page_size_ = 4096;
  bool repair_open_ = false;
};

}  // namespace kvdb

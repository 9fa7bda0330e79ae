// The BLOB file of a table, its blocks and the in-memory BLOB buffers.
//
// Layout: a 512-byte header, then blocks of the table's BLOB block size; block
// n at 512 + (n - 1) * block size. Header and every block are encrypted as one
// unit each for encrypted tables. A stored BLOB is a chain of blocks that all
// carry the BLOB's serial; the first block holds the stored (compressed) size.
// Unused blocks form a free chain through their next link.
//
// Block: 0 i32 previous, 4 i32 next, 8 u16 used bytes, 10 u32 owner serial,
// 14 u32 BLOB size (first block only), 18 data.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base_objects.h"
#include "engine/storage/buffer_cache.h"
#include "engine/storage/buffer_slabs.h"

namespace kvdb {

struct FieldDescriptor;

constexpr uint32_t kBlobHeaderSize = 512;
constexpr uint32_t kBlockHeaderSize = 18;
// Block sizes a BLOB file may have (the structure rules hold their own copy).
constexpr uint32_t kMinBlobBlockSize = 64;
constexpr uint32_t kMaxBlobBlockSize = 65536;
// The largest BLOB the engine hands out or takes: its contents as callers see
// them, and (with room for compression's few bytes of overhead) as stored.
constexpr uint32_t kMaxBlobSize = 1u << 30;
constexpr uint32_t kMaxStoredBlobSize = kMaxBlobSize + (kMaxBlobSize >> 8);

struct BlobFileHeader {
  static constexpr uint32_t kEncodedLength = kBlobHeaderSize;
  int32_t change_counter = 0;  // 0
  uint8_t version = 0;         // 8
  Digest16 signature{};        // 9
  int32_t free_block = 0;      // 25
  int32_t next_block = 1;      // 29
  uint8_t header_changed = 0;  // 33

  void EncodeTo(uint8_t* out) const;
  bool DecodeFrom(const uint8_t* in, size_t size);
};

struct BlockHeader {
  static constexpr uint32_t kEncodedLength = kBlockHeaderSize;
  int32_t prev = 0;
  int32_t next = 0;
  uint16_t used = 0;
  uint32_t owner_serial = 0;
  uint32_t blob_size = 0;

  void EncodeTo(uint8_t* out) const;
  void DecodeFrom(const uint8_t* in);
};

class TBlock : public TBuffer {
 public:
  explicit TBlock(TBufferedFile* owner) : TBuffer(owner) {}
  // A block whose bytes are lent by its file (a slab); a clear or a load
  // sizes it.
  TBlock(TBufferedFile* owner, uint8_t* lent, size_t capacity) : TBuffer(owner, lent, capacity), lent_(lent) {}
  void Assign(const TBuffer& other) override;
  void Clear(uint32_t kind) override;
  bool LoadFromDisk(uint8_t* image) override;  // false when used > data area
  void SaveToDisk(uint8_t* image) override;

  const BlockHeader& Header() const { return header_; }
  uint32_t GetUsedSize() const { return header_.used; }
  void SetUsedSize(uint32_t n);
  uint32_t GetBlobSize() const { return header_.blob_size; }
  void SetBlobSize(uint32_t n);
  uint32_t GetOwnerSerial() const { return header_.owner_serial; }
  void SetOwnerSerial(uint32_t n);
  int32_t GetPrevBlock() const { return header_.prev; }
  void SetPrevBlock(int32_t n);
  int32_t GetNextBlock() const { return header_.next; }
  void SetNextBlock(int32_t n);
  // 10029 when count exceeds the data area; reads at most the used bytes.
  uint32_t ReadData(uint32_t offset, uint32_t count, uint8_t* target) const;
  uint32_t WriteData(uint32_t offset, uint32_t count, const uint8_t* source);

 private:
  friend class TBlobFile;
  BlockHeader header_;
  uint8_t* lent_ = nullptr;  // the slab bytes it was made with (nil: its own)
};

class TBlobFile : public THeaderedFile<BlobFileHeader> {
 public:
  explicit TBlobFile(TableFileOwner* owner);
  ~TBlobFile() override;

  // --- buffered-file kind ---
  std::unique_ptr<TBuffer> NewBuffer() override;
  TBuffer* CreateBuffer() override;
  void DisposeBuffer(TBuffer* b) override;
  [[noreturn]] void RaiseCorrupt() const override;
  void CheckCanGrow() override;
  void AddBuffer() override;
  uint32_t GetMaxBuffers() const override;
  // Up to half the cache in one read: a chain of many blocks, or BLOBs read
  // in the order they lie, cost a read per window rather than one per block.
  uint32_t GetMaxReadAhead() const override { return std::max<uint32_t>(1, CacheCapacity() / 2); }
  uint32_t GetDiskBufferSize() const override { return block_size_; }
  uint32_t GetBufferSize() const override {
    return block_size_ > kBlockHeaderSize ? block_size_ - kBlockHeaderSize : 0;
  }
  int64_t GetDataOffset() const override { return kBlobHeaderSize; }
  uint32_t GetBufferCount() const override;
  uint32_t GetScanDepth() const override { return 4; }
  uint32_t GetGrowStep() const override { return 32; }
  uint32_t GetReadAheadCount(FileCursorServices* cursor, ReadDirection direction) override;
  // BLOB blocks are read along a chain once per use, not at random again and
  // again: mapping them would only keep every block ever read resident.
  bool ReadsThroughMapping() const override { return false; }
  bool GrowsReadAhead() const override { return false; }

  // --- life ---
  void Open() override;
  void CreateFile() override;
  void Truncate() override;
  void VerifyHeader() override;
  bool RepairHeader(FileCursorServices* log, bool verify_only) override;

  // The block size comes from the data header; set before Open or CreateFile.
  void SetBlockSize(uint32_t size) { block_size_ = size; }
  uint32_t BlockSize() const { return block_size_; }

  int32_t GetFreeBlock() const;  // the free chain's head, or the next block number
  void SetFreeBlock(int32_t n);
  bool ValidBlockNumber(int64_t n) const { return n >= 1 && n <= int64_t(GetBufferCount()); }
  int64_t HeaderAreaSize() const { return kBlobHeaderSize; }
  void SetRemoteHeader(const uint8_t* header, size_t size);

  TBlock* GetBlock(FileCursorServices* cursor, uint32_t number, bool read_ahead = false) {
    return static_cast<TBlock*>(GetBuffer(cursor, 0, number, ReadDirection::kForward, read_ahead));
  }

  // --- chains (the cursor's BLOB access stands on these) ---
  // Stores bytes as a chain with `serial`, reusing the blocks of the chain at
  // `first` (0 for none) and then free blocks before growing the file;
  // surplus old blocks go to the free chain. Returns the first block (0 for
  // an empty BLOB). Links that leave the file or loop give 8963.
  int32_t WriteChain(FileCursorServices* cursor, int32_t first, uint32_t serial, const uint8_t* bytes, uint32_t size);
  // A new chain of a private in-memory file with no free blocks (a canned
  // result's BLOBs): its blocks go straight into the file's bytes past its
  // end, not through the cache. Returns the first block, or 0 when the file
  // takes its blocks through the cache (the caller writes them so then).
  int32_t AppendChainPastCache(uint32_t serial, const uint8_t* bytes, uint32_t size);
  // Reads a whole chain: 8963 for a bad link, loop or serial, 8711 when the
  // chain ends before its stored size.
  std::vector<uint8_t> ReadChain(FileCursorServices* cursor, int32_t first, uint32_t serial);
  // The stored size from the first block (8963 when it is not a chain head).
  uint32_t ChainSize(FileCursorServices* cursor, int32_t first, uint32_t serial);
  // Gives every block of a chain to the free chain.
  void FreeChain(FileCursorServices* cursor, int32_t first);
  // Gives one block to the free chain, whatever its links say (a block no
  // chain reaches, found by a repair).
  void FreeBlock(FileCursorServices* cursor, int32_t n);
  // The free chain's head as stored (0 when the chain is empty).
  int32_t FreeChainHead() const { return header_.free_block; }

  // --- chains as the cursor uses them, where another session may have
  // rewritten a chain since its record was read ---
  enum class ChainRead : uint8_t {
    kOk,         // `out` holds the stored bytes
    kRestart,    // the cache was dropped under the read: start again
    kRewritten,  // a block no longer carries the serial: the record moved on
  };
  // Reads the chain at `first` carrying `serial` into `out` (resized to the
  // stored size). 8963 for a link outside the file, a block met twice or a
  // stored size the file cannot hold; 8711 when the chain ends early.
  ChainRead LoadChain(FileCursorServices* cursor, int32_t first, uint32_t serial, std::vector<uint8_t>& out);
  // Writes `bytes` as the chain of `serial` in one pass, reusing in order the
  // blocks of the old chain at `first` as long as they still carry
  // `old_serial` (a block that does not belongs to someone else and is left
  // alone), then free blocks, then new ones; the old chain's surplus goes to
  // the free chain. Returns the first block (0 for an empty BLOB).
  int32_t RewriteChain(FileCursorServices* cursor, int32_t first, uint32_t old_serial, uint32_t serial,
                       const uint8_t* bytes, uint32_t size);
  // Gives the blocks of the chain at `first` that carry `serial` to the free
  // chain, stopping at the first block that does not or at a link outside
  // the file: what lies behind is not known to be this chain's.
  void FreeOwnedChain(FileCursorServices* cursor, int32_t first, uint32_t serial);

 private:
  void CheckHeaderAtOpen();
  // Takes a block for a chain: the free chain's head (checked) or a new one.
  // A head that already carries `writing_serial` (not 0) was handed out to
  // the chain being written: the free chain loops, which is damage.
  TBlock* TakeFreeBlock(FileCursorServices* cursor, uint32_t writing_serial = 0);
  // Pins block n for a write; a dropped cache here is damage, since writers
  // hold the table.
  TBlock* PinForWrite(FileCursorServices* cursor, int32_t n);
  // Links a pinned block into the free chain and releases it.
  void ReleaseToFreeChain(TBlock* b);
  // Frees the rest of an old chain from `next` while its blocks carry `serial`.
  void FreeChainTail(FileCursorServices* cursor, int32_t next, uint32_t serial, uint32_t steps);
  // The stored image of block `number` where it can be read in place: the
  // bytes of an in-memory file or of the held read-ahead window, while the
  // cache does not hold the block (a cached one may be newer), no savepoint
  // or spill is under way and the file is not encrypted. nullptr: read it
  // through the cache, or, with `restart` set, the cursor found the table
  // changed and must read the record again (as GetBuffer's miss does).
  const uint8_t* BlockImage(FileCursorServices* cursor, uint32_t number, bool& restart);

  uint32_t block_size_ = 512;

  // Blocks past a quarter pool block's worth on the heap (a long chain, a
  // scan of many BLOBs) come from slabs of the process's block pool, kept
  // between uses, rather than from fresh heap memory a block at a time.
  BufferSlabs<TBlock> block_slabs_;
  size_t live_own_blocks_ = 0;  // blocks made on the heap, cached now

 public:
  // The block slabs held and their blocks cached now (tests and statistics).
  size_t BlockSlabCount() const { return block_slabs_.SlabCount(); }
  size_t SlabBlocksCached() const { return block_slabs_.Lent(); }
};

// One open BLOB of a cursor's record, in memory. Handed out by handle, so it
// is a safe object: a number a caller sends is checked before it is used.
class TBlobBuffer : public TSafeObject {
 public:
  enum Mode : uint8_t { kRead = 1, kWrite = 2, kTriggerView = 3 };

  explicit TBlobBuffer(FileCursorServices* cursor) : cursor_(cursor) {}
  ~TBlobBuffer() override = default;

  void SetSize(uint32_t n);  // marks modified when it differs; new bytes zero
  void AddRef() { ++open_count_; }
  void Release() {
    if (open_count_ > 0) --open_count_;
  }
  void SaveOriginal() {
    original_ = contents_;
    original_size_ = size_;
  }
  // By the field's BLOB compression level; 0 or empty contents: nothing.
  void Compress();
  void Decompress();

  FileCursorServices* cursor_;
  bool modified_ = false;
  uint32_t serial_ = 0;
  // The serial the blocks at first_block_ carry on disk; serial_ runs ahead
  // of it between a post's new serial and the write.
  uint32_t chain_serial_ = 0;
  // The record the buffer was opened for (its record ID), so that a post
  // never gives this chain to another record.
  int32_t record_id_ = 0;
  const FieldDescriptor* field_ = nullptr;
  int32_t first_block_ = 0;
  int32_t record_number_ = 0;
  std::vector<uint8_t> contents_;
  std::vector<uint8_t> original_;
  uint32_t size_ = 0;
  uint32_t original_size_ = 0;
  uint8_t mode_ = kRead;
  uint16_t open_count_ = 0;
  bool temporary_ = false;
  uint32_t server_handle_ = 0;
};

// The stored bytes of a compressed BLOB inflated (a field's BLOB compression
// level above 0); damage raises.
std::vector<uint8_t> DecompressBlobBytes(const uint8_t* stored, size_t size);

}  // namespace kvdb

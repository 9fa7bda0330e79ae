// The buffer cache of the table files. TBufferedFile adds to an engine file
// a cache of fixed-size buffers (records, index pages, BLOB blocks) and is the
// base of the three table files; THeaderedFile adds the fixed-size header
// with its change counter. The cache has no lock of its own: the open table
// that owns the file serialises its users (one session thread at a time), and
// every seek with its read or write runs inside the file object's I/O
// section, because other tables of the process may share the file object.
//
// Buffer n of a table file lives at GetDataOffset() + (n - 1) * GetDiskBufferSize().
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/large_memory.h"
#include "engine/storage/engine_file.h"

namespace kvdb {

// The bytes of a buffer. A resize keeps what fits and leaves added bytes as
// they are: the buffers zero what must read as zero themselves and skip it
// where every byte is written at once (a load from disk, a row being
// stored). Capacity grows by doubling and is kept when the size falls.
//
// The bytes may also be lent by the owner of the buffer (a slab shared by
// many small buffers): they are used until a resize needs more, and never
// freed here.
class BufferBytes {
 public:
  BufferBytes() = default;
  BufferBytes(uint8_t* lent, size_t capacity) : ptr_(lent), capacity_(lent ? capacity : 0) {}
  uint8_t* data() { return ptr_; }
  const uint8_t* data() const { return ptr_; }
  size_t size() const { return size_; }
  uint8_t* begin() { return ptr_; }
  uint8_t* end() { return ptr_ + size_; }
  const uint8_t* begin() const { return ptr_; }
  const uint8_t* end() const { return ptr_ + size_; }
  uint8_t& operator[](size_t i) { return ptr_[i]; }
  uint8_t operator[](size_t i) const { return ptr_[i]; }
  void resize(size_t n) {
    if (n > capacity_) Grow(n);
    size_ = n;
  }
  size_t capacity() const { return capacity_; }
  // Room for n bytes; the size and the bytes held stay as they are.
  void reserve(size_t n) {
    if (n > capacity_) Grow(n);
  }
  // Gives the memory back (lent bytes go back to their lender).
  void release() {
    owned_.reset();
    ptr_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  void Grow(size_t n) {
    const size_t capacity = std::max(n, capacity_ * 2);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[capacity]);
    if (size_ > 0) std::memcpy(bytes.get(), ptr_, size_);
    owned_ = std::move(bytes);
    ptr_ = owned_.get();
    capacity_ = capacity;
  }
  std::unique_ptr<uint8_t[]> owned_;
  uint8_t* ptr_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// One cached unit of a buffered file: a record, an index page or a BLOB block.
class TBuffer {
 public:
  explicit TBuffer(TBufferedFile* owner);
  // A buffer whose bytes are lent by its file (at least `capacity` of them).
  TBuffer(TBufferedFile* owner, uint8_t* lent, size_t capacity);
  virtual ~TBuffer() = default;
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  virtual void Assign(const TBuffer& other);
  virtual void SetData(const uint8_t* source);  // data-size bytes in, dirty
  virtual void GetData(uint8_t* target) const;  // data-size bytes out
  virtual void Clear(uint32_t kind);            // zero-fill, clean
  // Clear for a buffer that LoadFromDisk fills next: the bytes may be left
  // as they are (LoadFromDisk writes every one of them, or fails and the
  // buffer is dropped).
  virtual void ClearForLoad(uint32_t kind) { Clear(kind); }
  // Buffer-size bytes from source, dirty: in place of a Clear that the
  // caller would overwrite at once (kinds that keep no format: records,
  // BLOB blocks).
  void Fill(const uint8_t* source);
  // The disk image is GetDiskBufferSize() bytes and may be decrypted in place.
  // False when the image does not decode (the file raises its corrupt error).
  virtual bool LoadFromDisk(uint8_t* image);
  virtual void SaveToDisk(uint8_t* image);
  bool EqualsBuffer(const TBuffer& other) const;
  bool EqualsData(const uint8_t* image) const;

  void SetNumber(uint32_t n) { number_ = n; }
  uint32_t Number() const { return number_; }
  // New bytes read as zero.
  void SetSize(uint32_t size);
  void Pin() { ++pin_count_; }
  void Unpin() {
    if (pin_count_ > 0) --pin_count_;
  }
  uint16_t PinCount() const { return pin_count_; }
  bool IsPinned() const { return pin_count_ != 0; }
  bool IsDirty() const { return dirty_; }
  void MarkDirty() { SetDirty(true); }
  void SetDirty(bool dirty);

  uint8_t* Data() { return data_.data(); }
  const uint8_t* Data() const { return data_.data(); }
  uint32_t DataSize() const { return data_size_; }
  TBufferedFile* Owner() const { return owner_; }

  // A buffer whose working form takes more memory than its disk form (an
  // index page's fixed slots) may be parked while nobody holds it: it then
  // keeps only its plain disk form, and GetBuffer brings it back. Flushes,
  // spills and savepoints save a parked buffer as they save any other.
  bool IsParked() const { return parked_; }

 protected:
  // Whether the buffer's working form takes more memory than its disk form.
  virtual bool Expands() const { return false; }
  // Parks the buffer; false when it cannot be now (nothing changed).
  virtual bool Park() { return false; }
  // Brings a parked buffer back; false when its image does not decode (it
  // then stays parked).
  virtual bool Unpark() { return true; }
  // For a parked buffer that a load or a clear brought back by itself.
  void NoteExpandedAgain();

  // SetSize whose new bytes the caller writes before anything reads them.
  void SetSizeForOverwrite(uint32_t size) {
    if (size != data_size_ || data_.size() != size) {
      const size_t before = data_.capacity();
      data_.resize(size);
      data_size_ = size;
      if (expanded_ && data_.capacity() != before) NoteGrowth(before);
    }
  }
  // The memory of an expanded buffer grew from `before` bytes.
  void NoteGrowth(size_t before);

  TBufferedFile* owner_;
  bool dirty_ = false;
  bool in_dirty_list_ = false;
  bool parked_ = false;
  bool expanded_ = false;     // counted among the file's expanded buffers
  bool park_queued_ = false;  // its number waits in the file's park queue
  bool referenced_ = false;   // used since the park queue last passed it
  uint16_t pin_count_ = 0;
  uint32_t number_ = 0;
  BufferBytes data_;
  uint32_t data_size_ = 0;
  TBuffer* mru_next_ = nullptr;  // towards the least recently used
  TBuffer* mru_prev_ = nullptr;  // towards the most recently used

  friend class TBufferedFile;
};

// Open-addressing map from buffer number to cached buffer. Grows only when the
// cache grows; lookups and inserts never allocate. A number above every one
// inserted since the last Clear (an append) is answered without a probe.
class BufferMap {
 public:
  TBuffer* Find(uint32_t number) const {
    if (number > highest_ || size_ == 0) return nullptr;
    return FindSlot(number);
  }
  void Insert(TBuffer* buffer);
  void Erase(uint32_t number);
  void Clear();
  void Reserve(size_t count);
  size_t Size() const { return size_; }
  // No buffer numbered above it is held.
  uint32_t Highest() const { return size_ == 0 ? 0 : highest_; }
  // Moves whenever a buffer comes in or goes out.
  uint64_t Changes() const { return changes_; }

 private:
  size_t Slot(uint32_t number) const;
  TBuffer* FindSlot(uint32_t number) const;
  std::vector<TBuffer*> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  uint32_t highest_ = 0;  // no buffer above it since the last Clear
  uint64_t changes_ = 0;
};

// Buffer number -> slot of its latest image in a spill file. The slots lie in
// pages of a table indexed by the number, made as numbers come in: a few
// bytes per buffer of the stretches spilled, rather than a node of a hash
// map per buffer, and a walk in number order.
class SpillSlots {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  uint32_t Find(uint32_t number) const {
    const size_t page = number >> kPageBits;
    return page < pages_.size() && pages_[page] ? pages_[page][number & kPageMask] : kNone;
  }
  void Set(uint32_t number, uint32_t slot) {
    const size_t page = number >> kPageBits;
    if (page >= pages_.size()) pages_.resize(page + 1);
    if (!pages_[page]) {
      pages_[page].reset(new uint32_t[kPageSize]);
      std::fill_n(pages_[page].get(), kPageSize, kNone);
    }
    uint32_t& held = pages_[page][number & kPageMask];
    if (held == kNone) ++count_;
    held = slot;
  }
  void Erase(uint32_t number) {
    const size_t page = number >> kPageBits;
    if (page >= pages_.size() || !pages_[page]) return;
    uint32_t& held = pages_[page][number & kPageMask];
    if (held == kNone) return;
    held = kNone;
    --count_;
  }
  void Clear() {
    std::vector<std::unique_ptr<uint32_t[]>>().swap(pages_);
    count_ = 0;
  }
  // f(number, slot) for every spilled buffer, in number order.
  template <class F>
  void ForEach(F f) const {
    for (size_t page = 0; page < pages_.size(); ++page) {
      if (!pages_[page]) continue;
      for (uint32_t i = 0; i < kPageSize; ++i)
        if (pages_[page][i] != kNone) f(uint32_t(page << kPageBits) | i, pages_[page][i]);
    }
  }

 private:
  static constexpr uint32_t kPageBits = 10;
  static constexpr uint32_t kPageSize = 1u << kPageBits;
  static constexpr uint32_t kPageMask = kPageSize - 1;
  std::vector<std::unique_ptr<uint32_t[]>> pages_;
  size_t count_ = 0;
};

class TBufferedFile : public TEngineFile {
 public:
  // A flush writes dirty buffers at most this many bytes apart in one write,
  // with the file's own bytes between them, and no write longer than the
  // span limit (or one buffer): its scratch block stays within that.
  static constexpr int64_t kFlushGapBytes = 8 << 10;
  static constexpr int64_t kFlushSpanBytes = 512 << 10;
  // A spill writes no run longer than this: its scratch block stays with the
  // file while the transaction holds its changed buffers, and a longer
  // write saves few system calls.
  static constexpr int64_t kSpillSpanBytes = 128 << 10;

  explicit TBufferedFile(TableFileOwner* owner);
  ~TBufferedFile() override;

  TableFileOwner* OwnerTable() const { return owner_table_; }
  std::string GetFileName() const override;
  std::string GetDatabaseName() const override;
  const TableFileSettings& Settings() const { return settings_; }
  void SetSettings(const TableFileSettings& s) { settings_ = s; }
  // The byte ranges the next FlushBuffers and header write will overwrite:
  // every dirty buffer and the header.
  void PendingWriteRegions(std::vector<std::pair<int64_t, int64_t>>& regions) const;
  virtual uint32_t HeaderSize() const = 0;

  void Open() override;
  void Close() override;
  void CreateFile() override;

  // The kinds' operations.
  virtual std::unique_ptr<TBuffer> NewBuffer() = 0;
  // Where the cache takes a new buffer from and gives a dropped one back: a
  // kind with many small buffers keeps them in slabs of its own. A file that
  // overrides these frees its buffers in its own destructor (the base one
  // would give them back the default way).
  virtual TBuffer* CreateBuffer() { return NewBuffer().release(); }
  virtual void DisposeBuffer(TBuffer* b) { delete b; }
  [[noreturn]] virtual void RaiseCorrupt() const = 0;
  virtual void CheckCanGrow() = 0;
  virtual void AddBuffer() = 0;
  virtual uint32_t GetMaxBuffers() const = 0;
  virtual uint32_t GetMaxReadAhead() const = 0;
  virtual uint32_t GetDiskBufferSize() const = 0;
  virtual uint32_t GetBufferSize() const = 0;
  virtual int64_t GetDataOffset() const = 0;
  virtual uint32_t GetBufferCount() const = 0;
  virtual int32_t GetChangeCount() const = 0;
  virtual uint32_t GetScanDepth() const = 0;
  virtual uint32_t GetGrowStep() const = 0;
  // The memory one cached buffer takes: its bytes and its bookkeeping (the
  // transaction's budget counts buffers by it).
  virtual uint32_t BufferMemory() const;
  virtual uint32_t GetReadAheadCount(FileCursorServices* cursor, ReadDirection direction);
  // Whether a read-ahead starts at one buffer and grows on sequential misses
  // (a guess at the access pattern) rather than reading all it is offered
  // (a count the cursor knows it needs, such as the rest of a BLOB chain).
  virtual bool GrowsReadAhead() const { return true; }
  // Whether misses read through the file's mapping where that is safe: for
  // a kind whose buffers are read one at a time at random places, the
  // mapping spares a system call per miss once its pages are mapped.
  virtual bool ReadsThroughMapping() const { return true; }
  virtual void ResetCache();
  virtual void ReadHeader() = 0;
  virtual bool WriteHeader(bool force) = 0;
  virtual void MarkHeaderChanged() = 0;
  virtual void Truncate();
  virtual void VerifyHeader() = 0;
  virtual bool RepairHeader(FileCursorServices* log, bool verify_only) = 0;
  virtual bool HeaderChanged() = 0;

  // The cached buffer `number`, pinned; nullptr only when the table's headers
  // changed during a miss (the caller starts its step again). Number
  // GetBufferCount() + 1 appends a zero-filled, clean buffer.
  TBuffer* GetBuffer(FileCursorServices* cursor, uint32_t kind, uint32_t number,
                     ReadDirection direction = ReadDirection::kNone, bool read_ahead = false);
  void ReleaseBuffer(TBuffer* buffer) {
    if (buffer) buffer->Unpin();
  }
  // Appends buffer GetBufferCount() + 1, pinned: zero-filled and clean, or,
  // with `fill`, holding those GetBufferSize() bytes and dirty (only for
  // kinds whose Clear keeps no format of its own: records, BLOB blocks).
  TBuffer* Append(uint32_t kind, const uint8_t* fill);
  // Writes dirty buffers in runs; a buffer is marked clean only once its run
  // is on disk. A dirty pinned buffer raises the corrupt error unless skipped.
  bool FlushBuffers(bool skip_pinned);
  void ShrinkCache();
  // Inside a transaction, for a pass that visits each page it changes once
  // and leaves it (the commit's last batch of deferred index work): the
  // file keeps no more buffers than its cache holds, the changed ones past
  // that spilled, for as long as `on` stays set. Nothing the pass leaves
  // behind is asked for again before the commit writes it, so the spill
  // costs one write and one read of each page and no read more.
  void HoldOnlyCache(bool on);
  bool HoldsOnlyCache() const { return only_cache_; }
  void FreeAllBuffers();  // dirty ones are dropped unwritten
  int64_t EndOfData() const { return GetDataOffset() + int64_t(GetBufferCount()) * int64_t(GetDiskBufferSize()); }
  int64_t BufferPosition(uint32_t number) const {
    return GetDataOffset() + int64_t(number - 1) * int64_t(GetDiskBufferSize());
  }

  // What ReadUncached did.
  enum class UncachedRead : uint8_t {
    kRead,       // the disk image is in the target
    kRefreshed,  // the table's headers changed first: the caller starts its step again
    kNotTaken,   // left to GetBuffer (it caches the buffer)
  };
  // For a buffer the cache does not hold, whose disk form is the buffer
  // (records): its first miss is read straight into `target`, after the same
  // refresh a miss of GetBuffer makes, and takes no cache slot; its second
  // miss, a read that goes on from the last window and everything a read
  // through the cache must decide (spills, savepoints, encryption, the file's
  // end) are left to GetBuffer.
  UncachedRead ReadUncached(FileCursorServices* cursor, uint32_t number, ReadDirection direction, bool read_ahead,
                            uint8_t* target);
  // Reads straight into a caller's memory since open (tests and statistics).
  uint64_t UncachedReads() const { return uncached_reads_; }

  // Cache introspection (tests and statistics).
  size_t CachedCount() const { return map_.Size(); }
  // The most buffers the cache held as one came in since the last reset
  // (tests and statistics; a hit changes no count). A reset starts from
  // nothing, so that a pass that first drops buffers counts only what it
  // holds after.
  size_t PeakCachedCount() const { return peak_cached_; }
  void ResetPeakCachedCount() { peak_cached_ = 0; }
  uint32_t CacheCapacity() const { return capacity_; }
  uint32_t ReadAheadLimit() const { return read_ahead_limit_; }
  // Whether a miss on `number` goes on forward from the last window read from
  // disk: a walk that reads its buffers in file order, one at a time.
  bool FollowsLastRead(uint32_t number) const { return number != 0 && number == ahead_next_; }
  TBuffer* FindCached(uint32_t number) const { return map_.Find(number); }
  // Buffer `number` when the cache holds it ready to read as it is (not
  // parked, no savepoint or spill under way), made the most recent as a hit
  // of GetBuffer makes it but not pinned: for a reader that takes what it
  // needs from it before the cache is used again. nullptr: GetBuffer
  // serves it.
  const TBuffer* PeekCached(uint32_t number) {
    if (savepoint_open_ || !spilled_.empty()) return nullptr;
    TBuffer* b = map_.Find(number);
    if (!b || b->parked_) return nullptr;
    MoveToHead(b);
    b->referenced_ = true;
    return b;
  }
  // Buffer `number` pinned, when the cache holds it ready to use as it is
  // (not parked, no savepoint open): GetBuffer's hit without its look at the
  // most recent buffers first. nullptr: GetBuffer serves it. Not for the
  // number GetBuffer appends.
  TBuffer* PinCached(uint32_t number) {
    if (savepoint_open_) return nullptr;
    TBuffer* b = map_.Find(number);
    if (!b || b->parked_) return nullptr;
    MoveToHead(b);
    b->referenced_ = true;
    b->Pin();
    MaybePark();
    return b;
  }
  // Dirty buffers in the cache and changed buffers held in the spill file.
  uint32_t DirtyCount() const { return dirty_count_ + uint32_t(spilled_.size()); }
  // Changed buffers held in the spill file, and spill writes since open.
  size_t SpilledCount() const { return spilled_.size(); }
  uint64_t SpillWrites() const { return spill_writes_; }
  // The most changed buffers a commit's write of the spill listed at once
  // (tests and statistics).
  size_t LongestSpillList() const { return spill_list_longest_; }
  // The longest write of the spill since open, in bytes (tests and
  // statistics).
  size_t LongestSpillWrite() const { return spill_write_longest_; }
  // More dirty buffers than the cache holds: they wait for a whole write.
  bool SpillDue() const { return dirty_count_ >= std::max<uint32_t>(1, GetMaxBuffers()); }
  // The memory of the buffers held in their larger working form, and
  // parkings since open.
  uint64_t ExpandedBytes() const { return expanded_bytes_; }
  uint64_t Parkings() const { return parkings_; }
  // System writes of buffer runs and reads of buffer windows since open.
  uint64_t RunWrites() const { return run_writes_; }
  uint64_t WindowReads() const { return window_reads_; }

  // ---- savepoint: one change that may have to be taken back ----
  // While a savepoint is open, the first GetBuffer of each buffer that
  // existed when it began keeps a copy of that buffer as it was. Restoring
  // puts every kept copy back (dirty, written as any change is), drops the
  // buffers the change added past the old end and gives the header its old
  // values (its change counter still moves on, so that every reader sees a
  // change). Without a savepoint nothing is kept; with one, a change costs a
  // copy of each buffer it touches.
  void BeginSavepoint();
  void RestoreSavepoint();
  void EndSavepoint();
  bool InSavepoint() const { return savepoint_open_; }

  // ---- read-ahead windows held out of the cache ----
  // A long read-ahead window of a kind that holds windows (records read in a
  // scan) puts only the buffer asked for into the cache and keeps the rest of
  // the window as it was read; a reader asks HeldImage for a buffer the cache
  // does not hold before it reads the disk. The window is as current as the
  // cache: it goes when the cache is dropped, when any buffer turns dirty and
  // before any write to the file.
  // The disk image of buffer `number` in the held window, or nullptr. Only
  // for a buffer the cache does not hold (a cached one may be newer).
  const uint8_t* HeldImage(uint32_t number) const {
    const uint32_t slot = number - held_first_;
    if (slot >= held_count_ || !spilled_.empty() || savepoint_open_) return nullptr;
    return held_block_.data() + size_t(slot) * GetDiskBufferSize();
  }
  void DropHeldWindow() {
    held_count_ = 0;
    gathered_.clear();
    ++write_changes_;
  }

  // ---- what a reader may keep between its steps ----
  // A reader that keeps pointers into the cache or into an in-memory file
  // between its steps (a cached leaf, a run of record images) keeps them
  // while the stamp stays: it moves whenever a buffer comes into the cache
  // or leaves it, and before every write to the file (a write may move an
  // in-memory file's bytes). The file's id tells its stamps from those of
  // any other file, one made later at the same address included.
  struct CacheStamp {
    uint64_t file = 0;
    uint64_t changes = 0;
    bool operator==(const CacheStamp&) const = default;
  };
  CacheStamp Stamp() const { return {file_id_, map_.Changes() + write_changes_}; }
  // The number above which no buffer is cached.
  uint32_t HighestCached() const { return map_.Highest(); }

  // ---- buffers gathered ahead of a walk ----
  // A walk that knows which buffers it will read next at scattered places
  // (the records of an index range) hands their numbers over; they are read
  // in file order, neighbours a little apart in one system read, and kept
  // out of the cache as their disk images, with the held window's lifetime.
  // Buffers the cache holds, numbers past the file's end and any surplus
  // over the gather budget (`image_bytes` of images) are left to their
  // ordinary reads. `numbers` is sorted in place.
  void GatherBuffers(FileCursorServices* cursor, std::vector<uint32_t>& numbers, uint32_t image_bytes = kGatherBytes);
  // For a reader that holds its table's lock (the cache is current) and is
  // about to look up buffers all over the file: a file of a kind that holds
  // windows, no longer than `max_bytes`, is read in one system read (copied
  // from the file's mapping where its head is mapped already) and held as a
  // window (taking no cache slot), so that each lookup costs a copy instead
  // of a system read. Without the lock, or where a window could not be held,
  // nothing is read.
  void HoldWholeFile(uint64_t max_bytes = kWholeFileBytes);
  // The memory of such a window taken (and touched) ahead, by a statement
  // that will hold the file whole at each execution: the executions then
  // read into memory they do not fault in. A held window is dropped.
  void ReserveWholeFile(uint64_t max_bytes = kWholeFileBytes);
  static constexpr uint64_t kWholeFileBytes = 16 << 10;
  // The disk image of gathered buffer `number`, or nullptr. Only for a
  // buffer the cache does not hold.
  const uint8_t* GatheredImage(uint32_t number) const {
    if (gathered_.empty() || !spilled_.empty() || savepoint_open_) return nullptr;
    auto it = std::lower_bound(gathered_.begin(), gathered_.end(), number);
    if (it == gathered_.end() || *it != number) return nullptr;
    return gathered_block_.data() + size_t(it - gathered_.begin()) * GetDiskBufferSize();
  }
  // Bytes of images one gather keeps at most, and the gap between two
  // wanted buffers up to which one read takes both (with what lies between):
  // a system read of a record costs about as much as copying 16 KiB more
  // from the system's cache.
  static constexpr uint32_t kGatherBytes = 256 << 10;
  // The images a walk that reads its whole index range may gather at once:
  // the more of the range's records one gather holds, the closer together
  // they lie in the file and the more of them one system read takes.
  static constexpr uint32_t kGatherWholeBytes = 1 << 20;
  static constexpr uint32_t kGatherGapBytes = 16 << 10;
  // System reads the gathers made (tests and statistics).
  uint64_t GatherReads() const { return gather_reads_; }
  // The window length from which on windows of this kind stay out of the
  // cache; 0: never.
  virtual uint32_t HoldsWindowsFrom() const { return 0; }
  // How many buffers one read-ahead window may take: a window held out of
  // the cache evicts nothing, so while windows can be held a scan reads up
  // to kHeldWindowBytes at a time (fewer system reads, lock and change
  // checks) instead of half the cache.
  static constexpr uint32_t kHeldWindowBytes = 64 << 10;
  uint32_t WindowReadAheadLimit() const;
  // Whether the buffers around one are of its kind (records, BLOB blocks),
  // so that a window may be decoded whole; an index file's pages belong to
  // different indexes, and only the page asked for is decoded.
  virtual bool NeighboursShareKind() const { return true; }

 protected:
  // The header's values when the savepoint began, and their return.
  virtual void SaveHeaderForSavepoint() {}
  virtual void RestoreHeaderFromSavepoint() {}

  const uint8_t* CurrentBytes(int64_t offset, uint32_t count, bool may_map) override;
  bool BeforeWrite(int64_t offset, int64_t length) override;
  void AfterWrite(bool own_unit, bool ok) override;
  // Writes a stretch of which only the `changed` regions differ from the
  // file's bytes (the rest was read from the file).
  void WriteSpanAt(int64_t offset, const uint8_t* block, uint32_t count,
                   const std::vector<std::pair<int64_t, int64_t>>& changed);
  // Flushes to the operating system when the session asks for it.
  void MaybeForceFlush();
  // For kinds whose buffers may be parked (index files): set at construction.
  void SetParksBuffers() { parks_buffers_ = true; }
  void MarkTableWritten();
  // Header image I/O under the I/O section, decrypting or encrypting a copy
  // when the table is encrypted and `encrypted` is asked.
  bool ReadImage(int64_t offset, uint8_t* image, uint32_t size, bool encrypted, bool allow_short);
  void WriteImage(int64_t offset, const uint8_t* image, uint32_t size, bool encrypted);
  // Scratch blocks, grown on demand and kept between uses.
  uint8_t* ReadBlock(size_t size);
  // Whether the file is one HoldWholeFile may hold whole within `max_bytes`.
  bool HoldsWholeFileOf(uint64_t max_bytes) const;
  // Reads may go through the mapping: the file is open exclusively, or the
  // table holds a lock under which nobody else can shrink it.
  bool MappedReadsSafe() const { return exclusive_ || (owner_table_ && owner_table_->HoldsReadGuard()); }
  uint8_t* WriteBlock(size_t size);
  // The block a flush fills one run in: memory the journal unit spares, else
  // WriteBlock.
  uint8_t* FlushBlock(size_t size);

  TableFileOwner* owner_table_;
  TableFileSettings settings_;

 private:
  friend class TBuffer;
  // Drops the least recently used buffers that may go until at most `limit`
  // are cached; the changed ones are written first, to the spill with
  // `spill` (inside a transaction), else to the file. The cache then holds
  // no more than the larger of `limit` and what stayed.
  void DropPast(uint32_t limit, bool spill);
  // A buffer for `number`: cleared, filled from `fill`, or (for_load) ready
  // for LoadFromDisk.
  TBuffer* AllocateBuffer(uint32_t kind, uint32_t number, const uint8_t* fill = nullptr, bool for_load = false);
  TBuffer* TakeReusable();
  // A cached buffer leaves its number (and the map) to serve another.
  void TakeOver(TBuffer* b);
  // Readies `b` for `number` (as AllocateBuffer's arguments say) and maps it.
  TBuffer* Place(TBuffer* b, uint32_t kind, uint32_t number, const uint8_t* fill, bool for_load);
  // Writes a batch of the least recently used dirty, unpinned buffers to the
  // spill file and leaves them clean in the cache; false when none went.
  bool SpillBuffers();
  // How many buffers a transaction may keep in memory before it spills.
  uint32_t TransactionCapacity() const;
  // The share of the transaction's budget a file whose buffers keep their
  // disk form (records, BLOB blocks) holds (see TransactionCapacity).
  static constexpr uint32_t kDiskFormShare = 8;
  TBuffer* LoadSpilled(uint32_t kind, uint32_t number, uint32_t slot);
  // Writes every spilled buffer the cache does not hold dirty to the table
  // file, in runs; the spill is dropped only once all are written.
  bool WriteSpilled();
  // The changed buffers WriteSpilled lists at a time (its runs are written
  // as the list passes this length).
  static constexpr size_t kWriteSpilledStretch = 4096;
  void DropSpill();
  void ReadBuffers(FileCursorServices* cursor, uint32_t kind, uint32_t number, uint32_t count, ReadDirection direction);
  void LinkHead(TBuffer* b);
  void Unlink(TBuffer* b);
  void MoveToHead(TBuffer* b);
  void DestroyBuffer(TBuffer* b);
  void NoteDirty(TBuffer* b);
  void NoteClean() {
    if (dirty_count_ > 0) --dirty_count_;
  }
  // A buffer that may now hold its larger working form (a load or a clear).
  void NoteExpanded(TBuffer* b);
  // After a clear, fill or load in place: counts the buffer as expanded or not.
  void NoteRefilled(TBuffer* b);
  uint64_t ParkBudget(uint32_t cache_buffers) const;
  // Parking: the least recently used expanded buffers beyond the budget are
  // parked, in the order they expanded, with a second chance for those used
  // since (the park queue holds buffer numbers; stale ones are skipped).
  void UnparkForUse(TBuffer* b);
  void ParkSome();
  void MaybePark() {
    if (expanded_bytes_ > park_budget_) ParkSome();
  }
  // No longer counted as expanded; `bytes`: the memory it was counted with.
  void Unexpand(TBuffer* b, size_t bytes);
  void RebuildParkQueue();
  void KeepSavepointImage(TBuffer* b, uint32_t kind);

  struct SavepointImage {
    uint32_t number;
    uint32_t kind;
    std::vector<uint8_t> data;
  };
  bool savepoint_open_ = false;
  uint32_t savepoint_count_ = 0;  // buffers in the file when it began
  std::vector<SavepointImage> savepoint_images_;
  std::unordered_set<uint32_t> savepoint_kept_;

  // Scratch bytes whose contents do not outlive a use: growth neither keeps
  // nor zeroes them (every use writes what it reads back).
  // Filled by a read as soon as it is taken. A window of up to a pool
  // block is often read short (a small file ends in it): its pages are left
  // to be touched as the read writes them. A larger one is filled whole: its
  // memory is FilledBytes', its pages made at once.
  class ScratchBytes {
   public:
    // Growth doubles the capacity, up to `most` when the caller knows that
    // no use asks for more: a block grown past it would be memory made (and
    // its pages touched) for nothing.
    uint8_t* Get(size_t size, size_t most = SIZE_MAX) {
      if (size > capacity_) {
        capacity_ = std::max(size, std::min(capacity_ * 2, most));
        Release(false);
        if (capacity_ <= kPoolBlockBytes) {
          heap_.reset(new uint8_t[capacity_]);
          bytes_ = heap_.get();
        } else {
          filled_ = FilledBytes(capacity_);
          bytes_ = filled_.get();
        }
      }
      return bytes_;
    }
    uint8_t* data() { return bytes_; }
    const uint8_t* data() const { return bytes_; }
    void swap(ScratchBytes& o) noexcept {
      heap_.swap(o.heap_);
      std::swap(filled_, o.filled_);
      std::swap(bytes_, o.bytes_);
      std::swap(capacity_, o.capacity_);
    }
    size_t Capacity() const { return capacity_; }
    void Release() { Release(true); }

   private:
    void Release(bool forget_capacity) {
      heap_.reset();
      filled_ = FilledBytes();
      bytes_ = nullptr;
      if (forget_capacity) capacity_ = 0;
    }
    std::unique_ptr<uint8_t[]> heap_;
    FilledBytes filled_;
    uint8_t* bytes_ = nullptr;
    size_t capacity_ = 0;
  };
  ScratchBytes read_block_;
  // The held read-ahead window: buffers held_first_ .. + held_count_ - 1.
  ScratchBytes held_block_;
  uint32_t held_first_ = 0;
  uint32_t held_count_ = 0;
  // The gathered buffers' numbers, ascending; their images in that order.
  std::vector<uint32_t> gathered_;
  ScratchBytes gathered_block_;
  uint64_t gather_reads_ = 0;
  // The page a walk along an index's leaf chain read last: the next one the
  // walk reads takes its place in the cache once nothing holds it, so that a
  // scan keeps one leaf cached rather than pushing every other page out.
  uint32_t walk_last_ = 0;
  TBuffer* WalkBuffer(uint32_t kind, uint32_t number);
  // One count per block of the file's mapping (kMapBlockBytes): how often
  // it was read by system reads, up to the count from which on it is read
  // through the mapping, so that a block read now and then costs system
  // reads and is never mapped.
  std::vector<uint8_t> blocks_read_;
  bool ReadBefore(int64_t offset, uint64_t length);
  // One bit per buffer: missed before, so that its next miss caches it.
  std::vector<uint64_t> missed_once_;
  uint64_t uncached_reads_ = 0;
  // Whether the blocks of the file's mapping these bytes lie in are mapped or
  // may be: no more than the settings' mapped bytes are ever mapped.
  bool MayMap(int64_t offset, uint64_t length) const;
  // The bytes of the file its reads may keep mapped now: the settings' mapped
  // bytes, a share of them inside a transaction.
  uint64_t MappedBytesAllowed() const;
  static constexpr uint32_t kTransactionMappedShare = 4;
  void ForgetPageReads();
  ScratchBytes write_block_;   // every byte of it written before it goes out
  uint32_t window_count_ = 0;  // read-ahead window in progress
  // The last window read from disk: the numbers that would continue it
  // forward and backward, and its length (read-ahead grows on these only).
  uint32_t ahead_next_ = 0;
  uint32_t ahead_prev_ = 0;
  uint32_t ahead_run_ = 1;
  // A miss that goes on from the last window (or is served from the held
  // one) belongs to a walk through the file in order. In a file larger than
  // the cache such a walk would push every other buffer out before it reused
  // one of its own, and fill the whole cache with fresh memory once: the
  // buffers it loaded are reused instead, oldest first, once more than a
  // couple of windows' worth of them are cached.
  bool streaming_ = false;
  std::deque<uint32_t> streamed_;
  uint32_t StreamKeep() const;
  TBuffer* TakeStreamed();
  int64_t window_offset_ = 0;
  TBuffer* mru_head_ = nullptr;
  TBuffer* lru_tail_ = nullptr;
  BufferMap map_;
  uint64_t write_changes_ = 0;
  const uint64_t file_id_;
  std::vector<TBuffer*> dirty_list_;  // every dirty buffer (maybe some clean)
  std::vector<TBuffer*> run_list_;
  std::vector<std::pair<int64_t, int64_t>> span_changed_;  // scratch of a flush
  uint32_t capacity_ = 1;
  bool parks_buffers_ = false;
  bool only_cache_ = false;
  size_t peak_cached_ = 0;
  uint64_t park_budget_ = UINT64_MAX;  // bytes; set with the cache's size
  uint64_t expanded_bytes_ = 0;
  uint64_t parkings_ = 0;
  std::deque<uint32_t> park_queue_;
  uint32_t read_ahead_limit_ = 1;
  uint32_t dirty_count_ = 0;
  uint64_t run_writes_ = 0;
  uint64_t window_reads_ = 0;
  // The spill: buffer number -> slot of its latest image in the spill file.
  // A spilled buffer that is also cached and clean holds the same bytes; one
  // cached and dirty is newer than its image.
  SpillSlots spilled_;
  int spill_handle_ = -1;
  uint32_t spill_slots_ = 0;
  uint64_t spill_writes_ = 0;
  size_t spill_list_longest_ = 0;
  size_t spill_write_longest_ = 0;
  std::vector<uint32_t> spill_slot_list_;  // scratch of SpillBuffers
};

// Bookkeeping a cached buffer costs beyond its data, for the cache limits.
constexpr uint32_t kBufferBookkeeping = 64;

// Every table file header opens alike: the change counter at 0, the format
// version at 8 and the engine's signature at 9 (16 bytes); a file's own
// fields start at 25.

template <class HeaderType>
void EncodeTableHeaderPrefix(const HeaderType& header, uint8_t* out) {
  PutI32(out + 0, header.change_counter);
  PutU8(out + 8, header.version);
  std::memcpy(out + 9, header.signature.data(), 16);
}

template <class HeaderType>
void DecodeTableHeaderPrefix(HeaderType& header, ByteReader& in) {
  header.change_counter = in.I32();
  in.SkipTo(8);
  header.version = in.U8();
  in.Bytes(header.signature.data(), 16);
}

// A table file that starts with a fixed-size header (`HeaderType`, encoded in
// HeaderType::kEncodedLength bytes, with a change counter and a changed flag).
// Every change moves the counter, which is how another process holding the
// table sees that its cached buffers are stale: it re-reads the header and
// compares. The counter wraps as an unsigned number.
template <class HeaderType>
class THeaderedFile : public TBufferedFile {
 public:
  int32_t GetChangeCount() const override { return header_.change_counter; }

  void ReadHeader() override {
    uint8_t image[HeaderType::kEncodedLength];
    // A plain header comes through the mapping where the file is mapped (its
    // first page stays while the file is open: it is never cut below its
    // header), without a system read.
    const uint8_t* mapped = header_encrypted_ ? nullptr : MappedHeadBytes(HeaderType::kEncodedLength);
    if (mapped) std::memcpy(image, mapped, HeaderType::kEncodedLength);
    // Whatever changed the header may have changed the file's length too.
    ForgetMappedSize();
    if (!mapped && !ReadImage(0, image, HeaderType::kEncodedLength, header_encrypted_, true))
      RaiseFileError(read_error_);
    header_.DecodeFrom(image, HeaderType::kEncodedLength);
  }

  bool WriteHeader(bool force) override {
    if (!force && !header_.header_changed) return false;
    BumpChangeCounter();
    uint8_t image[HeaderType::kEncodedLength];
    header_.EncodeTo(image);
    WriteImage(0, image, HeaderType::kEncodedLength, header_encrypted_);
    MarkTableWritten();
    header_.header_changed = 0;
    return true;
  }

  void MarkHeaderChanged() override {
    BumpChangeCounter();
    header_.header_changed = 1;
    MarkTableWritten();
  }

  uint32_t HeaderSize() const override { return HeaderType::kEncodedLength; }

  bool HeaderChanged() override {
    int32_t before = header_.change_counter;
    // The counter alone first, through the mapping (page 0 stays while the
    // file is open: it is never cut below its header); the whole header only
    // when it moved.
    if (!header_encrypted_) {
      const uint8_t* counter = MappedHeadBytes(4);
      if (counter == nullptr) counter = MappedBytes(0, 4);
      if (counter != nullptr) {
        if (GetI32(counter) == before) return false;
      }
    }
    ReadHeader();
    return header_.change_counter != before;
  }

  const HeaderType& Header() const { return header_; }
  void GetHeader(uint8_t* target) const { header_.EncodeTo(target); }
  bool IsHeaderChanged() const { return header_.header_changed != 0; }

 protected:
  // `header_encrypted`: whether the header image goes through the table's
  // cipher; `read_error`: the error a header that cannot be read raises.
  THeaderedFile(TableFileOwner* owner, bool header_encrypted, uint16_t read_error)
      : TBufferedFile(owner), header_encrypted_(header_encrypted), read_error_(read_error) {}

  void BumpChangeCounter() { header_.change_counter = int32_t(uint32_t(header_.change_counter) + 1); }

  // A fresh header for a new file: this engine's format and signature, to be
  // written. The caller sets the file's own counters.
  void StartNewHeader() {
    header_ = HeaderType();
    header_.version = kTableFormatVersion;
    header_.signature = settings_.signature_digest;
    header_.header_changed = 1;
  }

  // The format version and signature a file must carry to be opened here.
  void CheckHeaderFormat() const {
    if (uint16_t code = CheckVersionAndSignature(header_.version, header_.signature, settings_)) RaiseFileError(code);
  }

  void SaveHeaderForSavepoint() override { savepoint_header_ = header_; }
  void RestoreHeaderFromSavepoint() override {
    const int32_t counter = header_.change_counter;
    header_ = savepoint_header_;
    header_.change_counter = counter;
    MarkHeaderChanged();
  }

  HeaderType header_;

 private:
  HeaderType savepoint_header_;
  const bool header_encrypted_;
  const uint16_t read_error_;
};

}  // namespace kvdb

// File objects: the one object per file name inside the process.
//
// Every table file, lock file, backup file and temporary file is reached
// through exactly one file object per name, however many sessions have it
// open; the file registries make them and hand out numbered handles. Two
// kinds exist: TPhysicalFile over one operating-system descriptor shared by
// all its handles, and TMemoryFile for the in-memory database "Memory", whose
// contents live in fixed blocks of process memory.
//
// Each handle keeps its own position, so a seek and the read or write after
// it cannot be disturbed by another handle; ReadAt/WriteAt do both at once.
// Byte-range locks are checked against the object's own sorted list of locked
// ranges for both kinds, so two handles or sessions of one process refuse
// each other's ranges; a physical file also takes the range with an
// open-file-description lock, which other processes see.
//
// Results are numbers, never exceptions: handle ids above 0, byte counts, or
// negative engine codes (the mapped errno, saved by SaveOSError on the
// failing thread).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/large_memory.h"
#include "engine/core/os_services.h"

namespace kvdb {

// A section that many threads take for a few instructions at a time (a file
// object's lists of locked ranges and of waiters). One that finds it taken
// watches a short while before it sleeps: the holder lets go sooner than a
// sleep and its wake would take the system. Not re-entrant.
class TShortSection {
 public:
  void lock() {
    uint32_t free = kFree;
    if (!state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire)) LockSlow();
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) WakeOne();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kHeldWithSleepers = 2;
  void LockSlow();
  void WakeOne();
  std::atomic<uint32_t> state_{kFree};
};

class TBaseFile {
 public:
  explicit TBaseFile(std::string name);
  virtual ~TBaseFile();
  TBaseFile(const TBaseFile&) = delete;
  TBaseFile& operator=(const TBaseFile&) = delete;

  // Size in bytes: kept here for in-memory files, asked of the system otherwise.
  virtual int64_t GetSize();
  // A new handle on a new (or emptied) file; the handle id or a negative code.
  virtual int32_t CreateFile();
  // A new handle on the existing file; the handle id or a negative code.
  virtual int32_t OpenFile();
  // Drops a handle; an unknown one is ignored.
  virtual void CloseFile(uint32_t handle);
  // 0 or a negative code.
  virtual int32_t Rename(const std::string& new_name);
  virtual int32_t Delete();
  // Bytes read at the handle's position, which advances; 0 for an unknown
  // handle or a position at or past the end; -1 when the system read fails.
  virtual int32_t Read(uint32_t handle, void* buffer, int32_t count);
  // Bytes written at the handle's position, which advances; a count of 0
  // truncates the file at the position and returns 0; -1 on failure.
  virtual int32_t Write(uint32_t handle, const void* buffer, int32_t count);
  virtual bool Flush(uint32_t handle);
  // Origin 0 start, 1 current, 2 end; the new position, 0 for an unknown handle.
  int64_t Seek(uint32_t handle, int origin, int64_t offset);
  // Seek to `offset` and Read/Write as one step under the I/O section.
  int32_t ReadAt(uint32_t handle, int64_t offset, void* buffer, int32_t count);
  virtual int32_t WriteAt(uint32_t handle, int64_t offset, const void* buffer, int32_t count);
  // Non-blocking; false when any byte of the range is locked through this
  // object already (whichever handle or session took it) or, for a physical
  // file, by another process. With `brief`, the range is marked as held by
  // one change that lets it go when the change ends, from the moment it is
  // taken (see RangeHeldBriefly).
  virtual bool LockRange(int64_t offset, int64_t length, bool brief = false);
  // Releases the range that starts at `offset` (the length is not compared).
  virtual bool UnlockRange(int64_t offset, int64_t length);
  // True when any locked range of this object overlaps the given one.
  bool RangeIsLocked(int64_t offset, int64_t length);
  // The same, counting only ranges that a session of this process holds
  // (not those whose system lock is still being asked for).
  bool RangeHeldInProcess(int64_t offset, int64_t length);
  // True when a session of this process holds the range that starts at
  // `offset` taken as brief (or is taking it so; the system may still
  // refuse it): those of the process that wait for it know they are next
  // without telling anyone.
  bool RangeHeldBriefly(int64_t offset);
  // Takes one range over ranges its caller already holds through this object:
  // refused unless exactly `owned` ranges lie inside it (the caller's own) and
  // none reaches in from outside. The new range replaces them; the system
  // merges a descriptor's own locks, so one lock stands where there were many.
  bool LockRangeOver(int64_t offset, int64_t length, size_t owned);
  // Releases the range that starts at `offset` except the single bytes at
  // `keep` (ascending, inside the range), which stay locked, each a range of
  // its own again.
  bool UnlockRangeExcept(int64_t offset, const std::vector<int64_t>& keep);
  // Releases the ranges that start at `starts` (ascending, each one held
  // through this object), several neighbours with one system call where no
  // other range of this object lies between them. Returns how many of the
  // first ones were released: all of them unless a system call failed.
  size_t UnlockRanges(const std::vector<int64_t>& starts);

  // A session waiting for a range of this object that another session of the
  // process holds: registered before its try, woken by the release of any
  // range that overlaps it (see TRangeReleaseWait).
  struct RangeWaiter {
    int64_t start;
    int64_t end;  // inclusive
    // kReleased once released: set under the waiters' section, read outside
    // it. A sleeping waiter waits on this word itself (a futex), so that the
    // one that wakes it need not let go of the section first and the woken
    // one need not take it again before it tries. A waiter about to sleep
    // marks the word kSleeping first: a release that finds it still kArmed
    // (the waiter watching, or not yet waiting) only sets it, and spends no
    // system call on a wake nobody waits for.
    static constexpr uint32_t kArmed = 0;
    static constexpr uint32_t kReleased = 1;
    static constexpr uint32_t kSleeping = 2;
    std::atomic<uint32_t> released{kArmed};
    bool Released() const { return released.load(std::memory_order_acquire) == kReleased; }
    // Waits for the end of a want (AddWantedRange), not for a release:
    // sleeps at once and is woken by nothing else.
    bool want_only = false;
    // Whether the first in line may watch for the release a short while
    // before it sleeps (see AwaitRangeWaiter).
    bool watch = true;
  };
  void AddRangeWaiter(RangeWaiter* waiter);
  void RemoveRangeWaiter(RangeWaiter* waiter);
  // Blocks until `waiter` was released or `us` microseconds passed.
  void AwaitRangeWaiter(RangeWaiter* waiter, uint64_t us);
  // Clears the waiter's wake before its next try.
  void RearmRangeWaiter(RangeWaiter* waiter);
  // Whether another waiter for exactly the range of `waiter` (not one for
  // the end of a want) came before it.
  bool WaiterBefore(const RangeWaiter* waiter);
  // Wakes the waiters whose ranges overlap [start, end], after a release:
  // the first of those waiting for exactly that range and every other one
  // (with `exact_only`, the first for exactly that range alone). Held back
  // while the thread has a TDeferredWakes open.
  void WakeRangeWaiters(int64_t start, int64_t end, bool exact_only = false);
  // For `waiter`, waiting for the range that starts at `offset` behind a
  // brief holder: whether it may wait on. True while the holder is brief,
  // and while nobody of this process holds the range but another waiter for
  // exactly it came first (the release wakes that one); false when anything
  // else holds it, or when nothing does and this waiter is the first.
  bool StillBehindBriefHolder(int64_t offset, const RangeWaiter* waiter);
  // Wakes every waiter whose range overlaps [start, end] (not those waiting
  // for the end of a want), at once.
  void WakeEveryRangeWaiter(int64_t start, int64_t end);

  // Ranges that a session of this process waits to hold alone (a writer
  // waiting for a table's readers to leave): new shared takers of a byte
  // inside one hold back until it is taken or given up, so that a stream of
  // readers does not keep the writer, and every writer queued behind it,
  // waiting. Ending a want wakes the waiters of the range.
  void AddWantedRange(int64_t start, int64_t end);
  void RemoveWantedRange(int64_t start, int64_t end);
  bool RangeWanted(int64_t byte);

  // The I/O section: held around a seek and the transfer that follows it.
  std::recursive_mutex& IOLock() { return io_lock_; }
  const std::string& FileName() const { return file_name_; }
  uint16_t HandleCount();
  bool HasHandle(uint32_t handle);
  virtual bool InMemory() const = 0;
  // The bytes [offset, offset + count) where they lie in memory as one run,
  // for a reader that copies them before anything writes the file again;
  // nullptr otherwise (a file on disk or spilled to one, bytes past the end
  // or across two blocks).
  virtual const uint8_t* BytesInMemory(int64_t offset, uint32_t count) const { return nullptr; }
  // The longest run of bytes in memory that holds byte `offset` (within the
  // file's end): its first byte's offset in `start` and its length in
  // `length`, with the bytes as BytesInMemory gives them; nullptr when the
  // byte does not lie in memory.
  virtual const uint8_t* PieceInMemory(int64_t offset, int64_t& start, uint32_t& length) const { return nullptr; }
  // For the one handle of a file opened exclusively, whose owner lets one
  // thread at a time use it: a write that fits inside the memory the file
  // holds, done in place without the I/O section. False, with nothing
  // written, when the write must go the general way (WriteAt).
  virtual bool WriteInPlace(uint32_t handle, int64_t offset, const void* buffer, uint32_t count) { return false; }

  // Flags the registry sets before an open and reads back after it.
  bool exclusive = false;
  bool read_only = false;
  bool read_only_on_disk = false;
  bool temporary = false;
  bool hidden = false;
  // Set by the registry before a create: the name must not exist yet (a new
  // table's data file), so that a create never takes over a file already
  // there, nor goes through a link planted under the name.
  bool must_be_new = false;

 protected:
  struct HandleEntry {
    uint32_t id;
    int64_t position;
  };
  struct RangeEntry {
    int64_t start;
    int64_t end;  // inclusive
    int64_t length;
    // Taken here while the system is still being asked for it (a physical
    // file's lock): it keeps the others of the process out, but it is no
    // holder a waiter would hear letting go.
    bool pending = false;
    // Held by one change of a session that lets it go when the change ends
    // (LockRange's `brief`).
    bool brief = false;
  };

  // Handle table (caller holds the I/O section).
  uint32_t AddHandle();
  HandleEntry* FindHandle(uint32_t handle);
  // Position arithmetic of the base: clamps `count` to the size and advances
  // the position; the start position is returned through `start`.
  int32_t AdvanceRead(HandleEntry& entry, int32_t count, int64_t& start);
  int32_t AdvanceWrite(HandleEntry& entry, int32_t count, int64_t& start);
  // Range list (caller holds the lock-list section), ordered by start: a
  // transaction can hold a lock per changed record, so inserts and removals
  // must not move the whole list.
  bool RangeFree(int64_t offset, int64_t end) const;
  void InsertRange(int64_t offset, int64_t end, int64_t length, bool pending = false, bool brief = false) {
    ranges_.emplace(offset, RangeEntry{offset, end, length, pending, brief});
  }
  void StoreName(const std::string& name) { file_name_ = name; }
  // The system side of the range operations above (caller holds the
  // lock-list section); in-memory files have none.
  virtual bool SystemLockRange(int64_t offset, int64_t length) { return true; }
  virtual bool SystemUnlockRange(int64_t offset, int64_t length) { return true; }

  TShortSection lock_list_lock_;
  std::recursive_mutex io_lock_;
  TShortSection waiters_lock_;
  std::vector<RangeWaiter*> waiters_;
  std::atomic<uint32_t> waiter_count_{0};
  std::vector<std::pair<int64_t, int64_t>> wanted_;  // under waiters_lock_
  std::atomic<uint32_t> wanted_count_{0};
  friend class TRangeReleaseWait;
  template <class Wakes>
  void WakeListed(Wakes& wakes, const RangeWaiter* leaving, int64_t start, int64_t end, bool exact_only);
  // Takes the waiter off the list; with `hand_on`, wakes the first other
  // one waiting for exactly its range, under the same section.
  void LeaveRangeWaiter(RangeWaiter* waiter, bool hand_on);
  // Whether a waiter woken now could watch for a release rather than sleep.
  bool NextMayWatch();

  // Waiters spinning for a release now (see AwaitRangeWaiter).
  std::atomic<uint32_t> spinners_{0};
  std::string file_name_;
  int64_t size_ = 0;
  std::map<int64_t, RangeEntry> ranges_;
  std::vector<HandleEntry> handles_;
  uint32_t last_handle_id_ = 0;
};

// Holds back the wakes of range waiters on this thread while it lets
// several ranges go one after the other (a table's write region and then its
// transaction byte), and does them when it is closed: each wake of a sleeper
// takes the system some microseconds, and done between two releases it
// would keep the second range, and those watching for it, waiting. Wakes
// are done in the order of their releases; the waiters registered before
// their tries hear them as they would have at once.
class TDeferredWakes {
 public:
  TDeferredWakes();
  ~TDeferredWakes();
  TDeferredWakes(const TDeferredWakes&) = delete;
  TDeferredWakes& operator=(const TDeferredWakes&) = delete;
  // The one open on this thread (nullptr: none), which takes the wake.
  static bool Hold(TBaseFile* file, int64_t start, int64_t end, bool exact_only);

 private:
  struct Wake {
    TBaseFile* file;
    int64_t start;
    int64_t end;
    bool exact_only;
  };
  static constexpr size_t kMostHeld = 8;
  Wake held_[kMostHeld];
  size_t count_ = 0;
  TDeferredWakes* outer_;
};

// The signal of a lock wait on a range of a file object: registered for
// the range on construction, before the first try, and rearmed before every
// further try, so that no release after a try goes unheard; gone on
// destruction. Another session of this process releasing the range wakes
// the waiter at once; a holder in another process is only tried again after
// the wait's nap.
class TRangeReleaseWait final : public LockReleaseSignal {
 public:
  // `watch` false for a lock its holder keeps between its calls (a record, a
  // semaphore, a table's records): it is held for as long as the holder's
  // client takes to come back, and watching for its release would only
  // spend a processor another session could use.
  TRangeReleaseWait(TBaseFile* file, int64_t offset, int64_t length, bool watch = true);
  ~TRangeReleaseWait() override;
  TRangeReleaseWait(const TRangeReleaseWait&) = delete;
  TRangeReleaseWait& operator=(const TRangeReleaseWait&) = delete;

  bool HeldInProcess() override;
  void WaitForRelease(uint64_t us) override;
  // Before each try after the first.
  void Rearm();
  // A wait for the end of a want on the range instead of its release.
  void ForWantOnly() { waiter_.want_only = true; }
  // Whether a release (or a wake meant for this waiter) came since the last
  // Rearm.
  bool Released() const { return waiter_.Released(); }
  // Waiting behind a brief holder of the range (TBaseFile::StillBehindBriefHolder).
  bool StillBehindBriefHolder() { return file_ != nullptr && file_->StillBehindBriefHolder(offset_, &waiter_); }
  // Whether another waiter of this process for exactly the range came
  // before this one (its release wakes that one first).
  bool BehindAnother() { return file_ != nullptr && file_->WaiterBefore(&waiter_); }

 private:
  TBaseFile* file_;
  int64_t offset_;
  int64_t length_;
  TBaseFile::RangeWaiter waiter_;
  bool waited_ = false;
};

// How much process memory the in-memory files that share it may hold, and
// where a file goes that would pass it. A table's files share one: a canned
// result stays in memory while it is small and moves, file by file, to an
// unnamed scratch file of the spill folder once it grows past the limit.
//
// The files of a budget may keep their contents as pages with their zero
// bytes left out: a result's records and memo blocks are often mostly the
// zeros that pad their fields, and every page of memory the process takes
// costs far more than packing and unpacking one. Packing costs a little on
// every write and read, so a file whose bytes are dense stays in plain blocks.
enum class TPacking {
  kNever,
  // A file that grows past a block, whose bytes are mostly zeros and come
  // in writes long enough that packing saves more than it costs.
  kWhenSparse,
  kAlways,
};

struct TMemoryBudget {
  TMemoryBudget(int64_t limit_bytes, std::string folder, TPacking packing_files = TPacking::kNever)
      : limit(limit_bytes), spill_folder(std::move(folder)), packing(packing_files) {}
  const int64_t limit;
  const std::string spill_folder;  // empty: the system temporary folder
  const TPacking packing;
  std::atomic<int64_t> used{0};
};

class CompactPages;

// A file of the in-memory database. Its contents stay while the registry
// keeps the object, with or without handles.
class TMemoryFile final : public TBaseFile {
 public:
  static constexpr uint32_t kBlockSize = 65528;  // 0xFFF8
  explicit TMemoryFile(std::string name);
  ~TMemoryFile() override;

  // The budget this file counts its blocks against from now on (nil: none).
  // A budget that always packs makes an empty file keep its pages
  // compactly; a file with contents keeps the way it holds them.
  void SetBudget(std::shared_ptr<TMemoryBudget> budget);
  // Whether the contents went to a scratch file on disk.
  bool Spilled() const { return spill_ != kInvalidOSFileHandle; }
  // Whether the pages are kept with their zero bytes left out.
  bool Compact() const { return compact_ != nullptr; }
  // The blocks of process memory the file holds.
  int64_t BlocksHeld() const;

  int32_t CreateFile() override;
  int32_t Read(uint32_t handle, void* buffer, int32_t count) override;
  int32_t Write(uint32_t handle, const void* buffer, int32_t count) override;
  // A write that fits inside one block the file holds goes straight in.
  int32_t WriteAt(uint32_t handle, int64_t offset, const void* buffer, int32_t count) override;
  int32_t Rename(const std::string& new_name) override;
  bool InMemory() const override { return true; }
  const uint8_t* BytesInMemory(int64_t offset, uint32_t count) const override;
  const uint8_t* PieceInMemory(int64_t offset, int64_t& start, uint32_t& length) const override;
  bool WriteInPlace(uint32_t handle, int64_t offset, const void* buffer, uint32_t count) override;
  // Allocated bytes of a file kept in plain blocks: a multiple of the block
  // size, never below the size (0 for a compact file).
  int64_t Capacity() const { return int64_t(blocks_.size()) * kBlockSize; }

 private:
  // n <= 0 gives every block back; otherwise appends blocks up to n rounded
  // up to whole blocks; never shrinks except to empty. False when out of memory.
  // The bytes of a block past the size are undefined: a write beyond the end
  // and a growth of the size zero what they skip (ZeroRange).
  bool SetCapacity(int64_t n);
  // Zeroes [from, to) of the blocks held (the part past Capacity() is ignored).
  void ZeroRange(int64_t from, int64_t to);
  // Gives every block back to the process's block pool.
  void ReleaseBlocks();
  // Moves the contents to a scratch file; false (the blocks kept) when the
  // file cannot be made or written.
  bool Spill();
  // Brings a spilled file that has become small again back into memory.
  void Unspill();
  void CountBlocks(int64_t delta);
  // A write inside one block the file holds, in place; false when it is not.
  bool PutInBlock(uint32_t handle, int64_t offset, const void* buffer, uint32_t count);
  // Whether a file in plain blocks that grows should be packed from now on:
  // asked as it takes its 2nd, 4th, 8th... block, of the bytes it holds.
  bool ShouldPack() const;
  // Moves the contents from plain blocks into compact pages (left as they
  // are when memory runs out).
  void PackBlocks();
  // The general write of a compact file, past the scratch file's test.
  int32_t WriteCompact(HandleEntry& entry, const uint8_t* in, int32_t count);
  // A compact file past its budget moves to its scratch file (true then).
  bool SpillIfOverBudget();
  std::vector<PoolBlock> blocks_;
  std::unique_ptr<CompactPages> compact_;
  std::shared_ptr<TMemoryBudget> budget_;
  OSFileHandle spill_ = kInvalidOSFileHandle;
  // Writes into plain blocks and their bytes, for ShouldPack.
  int64_t writes_ = 0;
  int64_t written_ = 0;
};

// A file on disk: one descriptor for all handles, open exactly while a
// handle exists.
class TPhysicalFile : public TBaseFile {
 public:
  explicit TPhysicalFile(std::string name);
  ~TPhysicalFile() override;

  int64_t GetSize() override;
  int32_t CreateFile() override;
  int32_t OpenFile() override;
  void CloseFile(uint32_t handle) override;
  int32_t Rename(const std::string& new_name) override;
  int32_t Delete() override;
  int32_t Read(uint32_t handle, void* buffer, int32_t count) override;
  int32_t Write(uint32_t handle, const void* buffer, int32_t count) override;
  bool Flush(uint32_t handle) override;
  bool LockRange(int64_t offset, int64_t length, bool brief = false) override;
  bool UnlockRange(int64_t offset, int64_t length) override;
  bool InMemory() const override { return false; }
  OSFileHandle OSHandle() const { return os_handle_; }
  // The device and inode of the open descriptor (measured when it was
  // opened); false while none is open or the measure failed.
  bool Identity(dev_t& dev, ino_t& ino) const {
    if (os_handle_ == kInvalidOSFileHandle || os_ino_ == 0) return false;
    dev = os_dev_;
    ino = os_ino_;
    return true;
  }

 protected:
  bool SystemLockRange(int64_t offset, int64_t length) override;
  bool SystemUnlockRange(int64_t offset, int64_t length) override;

 private:
  void CloseOSHandle();
  void MeasureIdentity();
  OSFileHandle os_handle_ = kInvalidOSFileHandle;
  dev_t os_dev_ = 0;
  ino_t os_ino_ = 0;
  bool os_writable_ = false;  // how the descriptor was opened, asked once
};

}  // namespace kvdb

// The lock file of a database folder and the table locks taken in it.
//
// Processes and sessions that share a folder coordinate only through byte-range
// locks: regions counted down from the lock top of the folder's lock file guard
// the lock file itself, the transaction bytes and one read/write region per
// table slot. The lock file also stores the table names in slot order, so that
// every process numbers the tables alike (and so takes transaction bytes in the
// same order). A folder whose lock file cannot be used runs with locking off:
// every lock succeeds at once and the folder is read-only.
//
// Lock file layout (little-endian):
//   offset 0  int32  change counter, moved by every rewrite of the name list
//   offset 4  int32  block length L = 4 + sum of (1 + name length)
//   offset 8  L - 4  names in slot order, each a length byte and its characters
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"

namespace kvdb {

class TDataDirectory;
class TEngineFile;
class TDataDirectoryLocks;
class TBaseFile;
class TRangeReleaseWait;

// The lock-file locks use these fixed numbers, not the engine settings.
constexpr uint32_t kLockFileRetryCount = 32768;
constexpr uint32_t kLockFileWaitTime = 3;  // milliseconds
constexpr size_t kLockFileHeaderSize = 8;

// One table's slot in the lock file: its read, write and transaction locks.
class TDataTableLocks {
 public:
  // Held-lock flags.
  static constexpr uint8_t kReadHeld = 1;
  static constexpr uint8_t kWriteHeld = 2;
  static constexpr uint8_t kTransactionHeld = 4;

  explicit TDataTableLocks(TDataDirectoryLocks* owner);
  TDataTableLocks(const TDataTableLocks&) = delete;
  TDataTableLocks& operator=(const TDataTableLocks&) = delete;

  // False (nothing done) when the slot already holds its read lock, write lock
  // or transaction byte; else takes one random byte of the region. Raises 10225.
  bool ReadLock();
  void ReadUnlock();  // raises 10226
  // The read byte taken ahead of ReadLock, which then finds it taken and
  // does no system call: a statement takes all its tables' read bytes first
  // and looks for a crashed writer's journal once after all of them. False
  // (nothing done) when the slot holds anything. Raises 10225.
  bool TakeReadAhead();
  // Gives back a read byte taken ahead that no ReadLock took over.
  void DropReadAhead();  // raises 10226
  bool HoldsReadAhead() const { return read_ahead_; }
  // Takes the whole region, and first the transaction byte when asked and not
  // yet held. Returns whether the transaction byte was taken now. Raises 10227.
  // A writer that has to wait for a transaction marks the records it holds
  // (`held_records`, asked only then) for the time of the wait.
  bool WriteLock(bool with_transaction_byte, const std::function<std::vector<uint32_t>()>& held_records = nullptr);
  void WriteUnlock(bool with_transaction_byte);  // raises 10228 / 10230
  // True when somebody else holds the transaction byte now (one try, no
  // wait): a transaction is running on the table.
  bool TransactionByteTakenElsewhere();
  // True when the holder of record `record` of this table is marked as a
  // writer waiting for a transaction to end (one try, no wait).
  bool RecordHolderWaits(uint32_t record);
  bool LockTransaction();    // false when already held; raises 10229
  void UnlockTransaction();  // raises 10230

  void SetName(std::string_view name) { name_ = std::string(name.substr(0, 255)); }
  const std::string& GetName() const { return name_; }
  std::string GetDatabaseName() const;

  uint32_t SlotNumber() const { return slot_; }
  void SetSlotNumber(uint32_t slot) { slot_ = slot; }
  uint8_t HeldFlags() const { return held_; }
  bool HoldsAny() const { return held_ != 0; }
  bool HoldsRead() const { return (held_ & kReadHeld) != 0; }
  bool HoldsWrite() const { return (held_ & kWriteHeld) != 0; }
  bool HoldsTransaction() const { return (held_ & kTransactionHeld) != 0; }
  // The folder's database-wide locks mark every slot at once.
  void SetHeldFlag(uint8_t flag, bool on) { held_ = on ? uint8_t(held_ | flag) : uint8_t(held_ & ~flag); }

 private:
  void RestoreSuspendedRead();

  TDataDirectoryLocks* owner_;
  uint32_t slot_ = 0;
  std::string name_;
  uint8_t held_ = 0;
  uint16_t read_byte_ = 0;
  bool read_suspended_ = false;  // the read byte given up for a write lock
  bool read_ahead_ = false;      // the read byte taken for a ReadLock to come
};

// The folder's lock file: the table-name slots and the folder-wide locks.
// Belongs to one folder object of one session; no lock of its own.
class TDataDirectoryLocks {
 public:
  explicit TDataDirectoryLocks(TDataDirectory* folder);
  ~TDataDirectoryLocks();
  TDataDirectoryLocks(const TDataDirectoryLocks&) = delete;
  TDataDirectoryLocks& operator=(const TDataDirectoryLocks&) = delete;

  // Opens or creates the lock file; never raises, a failure ends in locking off.
  void OpenLockFile();
  bool LockingOff() const { return locking_off_; }

  // The slot of a table, appending its name when missing (under the lock-file
  // write lock). Raises 9480 when the 4097th name would be added.
  TDataTableLocks* FindTableSlot(std::string_view table_name);
  int IndexOfTable(std::string_view name) const;
  void CheckTableLimit() const;
  void LoadTableSlots();
  size_t SlotCount() const { return slots_.size(); }
  TDataTableLocks* Slot(size_t index) const { return slots_[index].get(); }

  void ReadLockFile();     // 10221
  void ReadUnlockFile();   // 10222
  void WriteLockFile();    // 10223
  void WriteUnlockFile();  // 10224
  void ReadTableNames();
  void WriteTableNames();

  // The lock file's object, through which the sessions of this process
  // hold their ranges (nullptr while locking is off).
  TBaseFile* LockFileObject() const;
  // Waits for a transaction byte that a write of this process holds, woken
  // by its release, and takes it for a change (a brief hold): true once
  // taken. False, with nothing taken, when the byte's holder is anything
  // else (a transaction, another process), at `give_up`, or when the
  // thread's wait was given up. `in_line` is the caller's wait for exactly
  // the byte, registered before its first try; it keeps the caller's place
  // among the waiters of the process for whatever wait follows.
  bool WaitBehindChange(uint64_t byte, std::chrono::steady_clock::time_point give_up, TRangeReleaseWait& in_line);
  // After a transaction took the bytes: the writers of this process waiting
  // behind a change for one of them wake and wait as for a transaction.
  void WakeWaitersForTransaction(uint64_t start, uint64_t length);
  // Marks this session as a writer waiting for a transaction byte (one try;
  // false when no byte could be taken) and ends the mark.
  bool MarkWaitingWriter(uint16_t& byte_holder);
  void EndWaitingWriter(uint16_t byte);
  // Before a transaction starts: lets the writers that wait for a running
  // transaction go first, for at most the time-out given.
  void LetWaitingWritersGoFirst(uint32_t retries, uint32_t wait_ms);
  // A waiting writer's mark for one record it holds: a byte of the same
  // region chosen by slot and record, so that a transaction that wants the
  // record can tell that its holder waits for a transaction. One try each;
  // the test is true when the byte is held (by that writer, or seldom by
  // another writer whose mark falls on it).
  bool MarkWaitingHolder(uint32_t slot, uint32_t record);
  void EndWaitingHolder(uint32_t slot, uint32_t record);
  bool HolderMarkedWaiting(uint32_t slot, uint32_t record);
  bool HoldsAnyTransactionByte() const;
  void LockTransaction();    // database transaction lock, 10229
  void UnlockTransaction();  // 10230
  void WriteLockAll();       // all-tables write lock, 10229
  void WriteUnlockAll();     // 10230

  // Primitives: never block in the system; bounded retries with sleeps.
  // All succeed at once when locking is off.
  bool SharedLock(uint16_t& byte_holder, uint32_t retries, uint32_t wait_ms, uint64_t region_start);
  bool SharedUnlock(uint16_t byte, uint64_t region_start);
  // Read bytes of table slots given back while a deferral is open go back
  // together when it ends, one system call for each run of them with no
  // other lock of this folder between (a statement ending the reads of all
  // its tables at once). False (nothing done) when one is open already.
  bool BeginDeferredReadUnlocks();
  void EndDeferredReadUnlocks();  // raises 10226
  bool DefersReadUnlocks() const { return defer_read_unlocks_; }
  void DeferReadUnlock(uint64_t byte) { deferred_read_unlocks_.push_back(byte); }
  // With `keep_readers_out`, sessions of this process that hold nothing in
  // the folder take no new shared byte of the range while this one waits
  // for it (see HoldBackForWriter). `in_line`: the caller's wait for exactly
  // the range, registered earlier, which keeps its place in line (nullptr:
  // one registered here). `brief`: taken for a change (TBaseFile::LockRange).
  bool ExclusiveLock(uint32_t retries, uint32_t wait_ms, uint64_t start, uint64_t length, bool keep_readers_out = false,
                     TRangeReleaseWait* in_line = nullptr, bool brief = false);
  bool ExclusiveUnlock(uint64_t start, uint64_t length);

  std::string GetDatabaseName() const;
  TDataDirectory* Folder() const { return folder_; }
  const LockLayout& Layout() const { return layout_; }
  uint32_t CachedChangeCounter() const { return cached_counter_; }

  // Table lock retries and waits.
  struct Timings {
    uint32_t read_retries = 32768, read_wait = 3;
    uint32_t write_retries = 32768, write_wait = 3;
    uint32_t trans_retries = 32768, trans_wait = 3;
  };
  // The engine's current settings (tests change them while the engine is idle).
  Timings LockTimings() const;
  std::string LockFileName() const;

 private:
  TDataTableLocks* AppendSlot(std::string_view name);
  bool HoldsNothing() const;
  void HoldBackForWriter(uint64_t region_start);
  bool LockByteRange(bool lock, uint64_t start, uint64_t length, bool brief = false);

  TDataDirectory* folder_;
  std::unique_ptr<TEngineFile> lock_file_;
  std::vector<uint8_t> name_buffer_;
  uint32_t cached_counter_ = 0;
  uint16_t lock_file_read_byte_ = 0;
  std::vector<std::unique_ptr<TDataTableLocks>> slots_;
  bool locking_off_ = false;
  bool database_transaction_held_ = false;
  bool all_tables_write_held_ = false;
  bool defer_read_unlocks_ = false;
  std::vector<uint64_t> deferred_read_unlocks_;
  LockLayout layout_;
};

}  // namespace kvdb

// The folder's lock file: slots of table names and the byte-range locks that
// keep processes and sessions apart.
//
// Every lock here is tried without waiting in the system and retried in a
// bounded loop with sleeps, so that a dead peer or a long writer ends in an
// engine error instead of a hang. Flags change only after their lock or unlock
// succeeded, so a failed unlock still counts the lock as held.
#include "engine/storage/lock_file.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/lock_wait_give_up.h"
#include "engine/core/numeric_routines.h"
#include "engine/core/os_services.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/file_object.h"

namespace kvdb {

namespace {

// Attempts at opening an existing lock file another process may be creating.
constexpr int kOpenAttempts = 11;
constexpr uint32_t kOpenRetryWait = 100;
// Longest name block a lock file can hold: every slot with a 255-character name.
constexpr uint64_t kMaxNameBlock = uint64_t(kLockTableSlots) * 256;

// Holds the file object's I/O section so that a seek and its transfer, and a
// counter check with the read that follows it, form one step.
class IOGuard {
 public:
  explicit IOGuard(TEngineFile& file) : file_(file) { file_.LockIO(); }
  ~IOGuard() { file_.UnlockIO(); }
  IOGuard(const IOGuard&) = delete;
  IOGuard& operator=(const IOGuard&) = delete;

 private:
  TEngineFile& file_;
};

}  // namespace

// ---------------------------------------------------------------------------
// TDataTableLocks

TDataTableLocks::TDataTableLocks(TDataDirectoryLocks* owner) : owner_(owner) {}

std::string TDataTableLocks::GetDatabaseName() const { return owner_->GetDatabaseName(); }

bool TDataTableLocks::ReadLock() {
  if (held_ & (kReadHeld | kWriteHeld | kTransactionHeld)) return false;
  if (read_ahead_) {
    read_ahead_ = false;
    held_ |= kReadHeld;
    return true;
  }
  const auto& t = owner_->LockTimings();
  if (!owner_->SharedLock(read_byte_, t.read_retries, t.read_wait, owner_->Layout().TableRegion(slot_).start))
    RaiseError(KVDB_READLOCK, {.table = name_, .database = GetDatabaseName()});
  held_ |= kReadHeld;
  return true;
}

bool TDataTableLocks::TakeReadAhead() {
  if (held_ != 0 || read_ahead_) return false;
  const auto& t = owner_->LockTimings();
  if (!owner_->SharedLock(read_byte_, t.read_retries, t.read_wait, owner_->Layout().TableRegion(slot_).start))
    RaiseError(KVDB_READLOCK, {.table = name_, .database = GetDatabaseName()});
  read_ahead_ = true;
  return true;
}

void TDataTableLocks::DropReadAhead() {
  if (!read_ahead_) return;
  if (!owner_->SharedUnlock(read_byte_, owner_->Layout().TableRegion(slot_).start))
    RaiseError(KVDB_READUNLOCK, {.table = name_, .database = GetDatabaseName()});
  read_ahead_ = false;
}

void TDataTableLocks::ReadUnlock() {
  if (!(held_ & kReadHeld)) return;
  const uint64_t region = owner_->Layout().TableRegion(slot_).start;
  if (owner_->DefersReadUnlocks() && read_byte_ != 0 && !owner_->LockingOff()) {
    owner_->DeferReadUnlock(region + read_byte_ - 1);
  } else if (!owner_->SharedUnlock(read_byte_, region)) {
    RaiseError(KVDB_READUNLOCK, {.table = name_, .database = GetDatabaseName()});
  }
  held_ &= uint8_t(~kReadHeld);
}

bool TDataTableLocks::WriteLock(bool with_transaction_byte,
                                const std::function<std::vector<uint32_t>()>& held_records) {
  if (held_ & kWriteHeld) return false;
  const auto& t = owner_->LockTimings();
  const LockLayout& layout = owner_->Layout();
  bool taken_now = false;
  if (with_transaction_byte && !(held_ & kTransactionHeld)) {
    const uint64_t byte = layout.TransactionByte(slot_);
    // Taken for this change alone, and marked so from the first moment: the
    // writers of this process that come to wait for it know their turn
    // comes with no transaction between (see WaitBehindChange).
    bool taken = owner_->ExclusiveLock(0, 0, byte, 1, false, nullptr, true);
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(uint64_t(t.write_retries) * t.write_wait);
    // In line for the byte from before the next try, through both waits
    // below: the writers of this process take it in the order they came.
    std::optional<TRangeReleaseWait> in_line;
    if (!taken) in_line.emplace(owner_->LockFileObject(), int64_t(byte), 1);
    // Behind another write of this process the wait needs no marks: no
    // transaction holds the byte, and the release wakes the first of the
    // process's waiters at once. Should a transaction come between, the
    // wait goes on marked below.
    if (!taken && t.write_wait > 0) taken = owner_->WaitBehindChange(byte, give_up, *in_line);
    if (!taken && std::chrono::steady_clock::now() < give_up) {
      // A transaction is in the way: wait marked as a waiting writer, so that
      // the next transaction lets this write go first. Whoever tests for
      // waiting writers holds the whole region for that moment, and a test
      // that lost the processor holds it for longer: a mark that could not
      // be set is tried again at every pause. A writer left unmarked would
      // wait while transactions of another process follow each other with
      // no gap it could ever find.
      //
      // The records this writer holds are marked as well: the transaction
      // it waits for may want one of them, and would otherwise wait its
      // whole time-out for a holder that cannot let go before it ends.
      uint16_t waiting = 0;
      bool marked = false;
      std::vector<uint32_t> records;
      if (held_records) records = held_records();
      // A few records are what an edit holds; a writer holding more is not
      // marked for the rest, and a transaction wanting one of them waits.
      constexpr size_t kMarkedRecords = 64;
      if (records.size() > kMarkedRecords) records.resize(kMarkedRecords);
      std::vector<bool> record_marked(records.size(), false);
      auto end_marks = [&] {
        if (marked) owner_->EndWaitingWriter(waiting);
        for (size_t i = 0; i < records.size(); ++i)
          if (record_marked[i]) owner_->EndWaitingHolder(slot_, records[i]);
      };
      try {
        // Each round waits up to one wait time for the byte, woken at once
        // when a transaction of this process ends; the rounds together take
        // the retries' time.
        for (;;) {
          if (!marked) marked = owner_->MarkWaitingWriter(waiting);
          bool all_marked = marked;
          for (size_t i = 0; i < records.size(); ++i) {
            if (!record_marked[i]) record_marked[i] = owner_->MarkWaitingHolder(slot_, records[i]);
            all_marked = all_marked && record_marked[i];
          }
          // Once every mark is set there is nothing to try again between the
          // rounds: the rest of the time is one wait, so that a writer keeps
          // its place among the waiters of this process instead of coming
          // back last at every round.
          uint32_t rounds = 1;
          if (all_marked && t.write_wait > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            rounds = uint32_t(std::clamp<int64_t>(left.count() / t.write_wait, 1, UINT32_MAX));
          }
          taken = owner_->ExclusiveLock(rounds, t.write_wait, byte, 1, false, &*in_line, true);
          if (taken || std::chrono::steady_clock::now() >= give_up) break;
          // A wait the thread has given up (its client left) ends here too.
          if (LockWaitGiveUp* gone = LockWaitGiveUp::Current(); gone != nullptr && gone->GaveUp()) break;
        }
      } catch (...) {
        end_marks();
        throw;
      }
      end_marks();
    }
    if (!taken) RaiseError(KVDB_WRITELOCK, {.table = name_, .database = GetDatabaseName()});
    held_ |= kTransactionHeld;
    taken_now = true;
  }
  // Our own read byte lies inside the region and would refuse the writer; the
  // writer covers every reader, so the read byte is given up for the time of
  // the write lock and taken again at its release.
  if (held_ & kReadHeld) {
    if (!owner_->SharedUnlock(read_byte_, layout.TableRegion(slot_).start)) {
      if (taken_now && owner_->ExclusiveUnlock(layout.TransactionByte(slot_), 1)) held_ &= uint8_t(~kTransactionHeld);
      RaiseError(KVDB_WRITELOCK, {.table = name_, .database = GetDatabaseName()});
    }
    held_ &= uint8_t(~kReadHeld);
    read_suspended_ = true;
  }
  LockRange region = layout.TableRegion(slot_);
  if (!owner_->ExclusiveLock(t.write_retries, t.write_wait, region.start, region.length, true)) {
    // Release only what this call took: a transaction byte held from before
    // belongs to the running transaction.
    if (taken_now && owner_->ExclusiveUnlock(layout.TransactionByte(slot_), 1)) held_ &= uint8_t(~kTransactionHeld);
    RestoreSuspendedRead();
    RaiseError(KVDB_WRITELOCK, {.table = name_, .database = GetDatabaseName()});
  }
  held_ |= kWriteHeld;
  return taken_now;
}

void TDataTableLocks::WriteUnlock(bool with_transaction_byte) {
  const LockLayout& layout = owner_->Layout();
  {
    // The sessions of this process waiting for the region or the byte are
    // woken once both are let go: the next writer, most likely watching
    // for the byte already, is not kept waiting by the wakes of the
    // region's readers.
    TDeferredWakes wakes;
    if (held_ & kWriteHeld) {
      LockRange region = layout.TableRegion(slot_);
      if (!owner_->ExclusiveUnlock(region.start, region.length))
        RaiseError(KVDB_WRITEUNLOCK, {.table = name_, .database = GetDatabaseName()});
      held_ &= uint8_t(~kWriteHeld);
    }
    if (with_transaction_byte && (held_ & kTransactionHeld)) {
      if (!owner_->ExclusiveUnlock(layout.TransactionByte(slot_), 1))
        RaiseError(KVDB_WRITEUNLOCK, {.table = name_, .database = GetDatabaseName()});
      held_ &= uint8_t(~kTransactionHeld);
    }
  }
  RestoreSuspendedRead();
}

void TDataTableLocks::RestoreSuspendedRead() {
  if (!read_suspended_ || (held_ & kWriteHeld)) return;
  read_suspended_ = false;
  if (held_ & (kReadHeld | kTransactionHeld)) return;
  const auto& t = owner_->LockTimings();
  if (!owner_->SharedLock(read_byte_, t.read_retries, t.read_wait, owner_->Layout().TableRegion(slot_).start))
    RaiseError(KVDB_READLOCK, {.table = name_, .database = GetDatabaseName()});
  held_ |= kReadHeld;
}

bool TDataTableLocks::TransactionByteTakenElsewhere() {
  if (held_ & kTransactionHeld) return false;
  const uint64_t byte = owner_->Layout().TransactionByte(slot_);
  if (!owner_->ExclusiveLock(0, 0, byte, 1)) return true;
  if (!owner_->ExclusiveUnlock(byte, 1)) RaiseError(KVDB_TRANSUNLOCK, {.database = GetDatabaseName()});
  return false;
}

bool TDataTableLocks::RecordHolderWaits(uint32_t record) { return owner_->HolderMarkedWaiting(slot_, record); }

bool TDataTableLocks::LockTransaction() {
  if (held_ & kTransactionHeld) return false;
  const auto& t = owner_->LockTimings();
  // Only before the first byte of a transaction: one that holds some already
  // could be what a waiting writer waits for.
  if (!owner_->HoldsAnyTransactionByte()) owner_->LetWaitingWritersGoFirst(t.trans_retries, t.trans_wait);
  const uint64_t byte = owner_->Layout().TransactionByte(slot_);
  if (!owner_->ExclusiveLock(t.trans_retries, t.trans_wait, byte, 1))
    RaiseError(KVDB_TRANSLOCK, {.database = GetDatabaseName()});
  held_ |= kTransactionHeld;
  owner_->WakeWaitersForTransaction(byte, 1);
  return true;
}

void TDataTableLocks::UnlockTransaction() {
  if (!(held_ & kTransactionHeld)) return;
  if (!owner_->ExclusiveUnlock(owner_->Layout().TransactionByte(slot_), 1))
    RaiseError(KVDB_TRANSUNLOCK, {.database = GetDatabaseName()});
  held_ &= uint8_t(~kTransactionHeld);
}

// ---------------------------------------------------------------------------
// TDataDirectoryLocks

TDataDirectoryLocks::TDataDirectoryLocks(TDataDirectory* folder)
    : folder_(folder), lock_file_(std::make_unique<TEngineFile>()), layout_(GetEngine()->Layout()) {}

TDataDirectoryLocks::~TDataDirectoryLocks() {
  // Other sessions of this process share the lock file's object and its list
  // of locked ranges, so whatever this folder still holds must be given back
  // now; closing our handle alone would leave them locked out for good.
  auto quietly = [](auto&& release) {
    try {
      release();
    } catch (...) {
    }
  };
  if (lock_file_ && lock_file_->IsOpen() && !locking_off_) {
    for (auto& slot : slots_) {
      TDataTableLocks* s = slot.get();
      if (s->HoldsWrite() && !all_tables_write_held_) quietly([&] { s->WriteUnlock(false); });
      if (s->HoldsTransaction() && !database_transaction_held_) quietly([&] { s->UnlockTransaction(); });
      // Last: giving up a write lock takes back a read lock it had suspended.
      if (s->HoldsRead()) quietly([&] { s->ReadUnlock(); });
    }
    if (all_tables_write_held_) quietly([&] { WriteUnlockAll(); });
    if (database_transaction_held_) quietly([&] { UnlockTransaction(); });
  }
  slots_.clear();
  if (lock_file_) lock_file_->Close();
}

TDataDirectoryLocks::Timings TDataDirectoryLocks::LockTimings() const {
  const EngineSettings& s = GetEngine()->Settings();
  Timings t;
  t.read_retries = s.TableReadLockRetryCount;
  t.read_wait = s.TableReadLockWaitTime;
  t.write_retries = s.TableWriteLockRetryCount;
  t.write_wait = s.TableWriteLockWaitTime;
  t.trans_retries = s.TableTransLockRetryCount;
  t.trans_wait = s.TableTransLockWaitTime;
  return t;
}

std::string TDataDirectoryLocks::GetDatabaseName() const { return folder_ ? folder_->GetDisplayName() : std::string(); }

std::string TDataDirectoryLocks::LockFileName() const { return lock_file_->FileName(); }

void TDataDirectoryLocks::OpenLockFile() {
  std::string path = folder_ ? folder_->Path() : std::string();
  lock_file_->SetFileName(path + GetEngine()->Settings().LockFileName);
  lock_file_->SetInMemory(folder_ && folder_->IsMemory());
  lock_file_->SetHidden(true);
  lock_file_->SetTemporary(false);

  // A new lock file: whoever creates it writes the names of the tables the
  // folder holds now. Another process may be doing the same at this moment;
  // the shared open below decides.
  if (!lock_file_->Exists()) {
    try {
      lock_file_->SetExclusive(true);
      lock_file_->SetReadOnly(false);
      lock_file_->CreateFile();
      cached_counter_ = 0;
      LoadTableSlots();
      WriteTableNames();
      lock_file_->Close();
    } catch (...) {
      lock_file_->Close();
      locking_off_ = true;
    }
  }

  lock_file_->SetExclusive(false);
  if (lock_file_->Exists()) {
    for (int attempt = 0; attempt < kOpenAttempts && lock_file_->Exists(); ++attempt) {
      try {
        lock_file_->SetReadOnly(false);
        lock_file_->Open();
        locking_off_ = lock_file_->IsReadOnly();
        if (slots_.empty()) {
          ReadLockFile();
          try {
            ReadTableNames();
          } catch (...) {
            ReadUnlockFile();
            throw;
          }
          ReadUnlockFile();
        }
        break;
      } catch (...) {
        lock_file_->Close();
        SleepMilliseconds(kOpenRetryWait);
      }
    }
    if (!lock_file_->IsOpen()) locking_off_ = true;
  } else {
    locking_off_ = true;
  }
}

int TDataDirectoryLocks::IndexOfTable(std::string_view name) const {
  for (size_t i = 0; i < slots_.size(); ++i)
    if (SameTextIgnoringCase(slots_[i]->GetName(), name)) return int(i);
  return -1;
}

void TDataDirectoryLocks::CheckTableLimit() const {
  if (slots_.size() >= kLockTableSlots) RaiseError(KVDB_DATABASEFULL, {.database = GetDatabaseName()});
}

TDataTableLocks* TDataDirectoryLocks::AppendSlot(std::string_view name) {
  auto slot = std::make_unique<TDataTableLocks>(this);
  slot->SetSlotNumber(uint32_t(slots_.size() + 1));
  slot->SetName(name);
  slots_.push_back(std::move(slot));
  return slots_.back().get();
}

void TDataDirectoryLocks::LoadTableSlots() {
  slots_.clear();
  if (!folder_) return;
  for (const std::string& name : folder_->GetTableNames()) {
    if (slots_.size() >= kLockTableSlots) break;
    AppendSlot(name);
  }
}

TDataTableLocks* TDataDirectoryLocks::FindTableSlot(std::string_view table_name) {
  WriteLockFile();
  TDataTableLocks* found = nullptr;
  try {
    ReadTableNames();
    int index = IndexOfTable(table_name);
    if (index >= 0) {
      found = slots_[size_t(index)].get();
    } else {
      CheckTableLimit();
      found = AppendSlot(table_name);
      try {
        WriteTableNames();
      } catch (...) {
        // A slot the file does not hold would number the tables differently
        // from every other process.
        slots_.pop_back();
        throw;
      }
    }
  } catch (...) {
    try {
      WriteUnlockFile();
    } catch (...) {
    }
    throw;
  }
  WriteUnlockFile();
  return found;
}

void TDataDirectoryLocks::ReadLockFile() {
  if (!SharedLock(lock_file_read_byte_, kLockFileRetryCount, kLockFileWaitTime, layout_.DirectoryRegion().start))
    RaiseError(KVDB_LOCKREADLOCK, {.database = GetDatabaseName()});
}

void TDataDirectoryLocks::ReadUnlockFile() {
  if (!SharedUnlock(lock_file_read_byte_, layout_.DirectoryRegion().start))
    RaiseError(KVDB_LOCKREADUNLOCK, {.database = GetDatabaseName()});
}

void TDataDirectoryLocks::WriteLockFile() {
  LockRange r = layout_.DirectoryRegion();
  if (!ExclusiveLock(kLockFileRetryCount, kLockFileWaitTime, r.start, r.length))
    RaiseError(KVDB_LOCKWRITELOCK, {.database = GetDatabaseName()});
}

void TDataDirectoryLocks::WriteUnlockFile() {
  LockRange r = layout_.DirectoryRegion();
  if (!ExclusiveUnlock(r.start, r.length)) RaiseError(KVDB_LOCKWRITEUNLOCK, {.database = GetDatabaseName()});
}

void TDataDirectoryLocks::ReadTableNames() {
  if (locking_off_) return;
  TEngineFile& file = *lock_file_;
  {
    IOGuard io(file);
    uint8_t head[kLockFileHeaderSize];
    uint32_t got = file.ReadAt(0, head, sizeof head, true);
    // An empty file holds no names yet; anything else short is damage.
    if (got == 0) return;
    if (got < 4) RaiseError(KVDB_HEADERCORRUPT, {.table = file.FileName(), .database = GetDatabaseName()});
    uint32_t counter = GetU32(head);
    if (counter == cached_counter_) return;
    int32_t block_length = got == kLockFileHeaderSize ? GetI32(head + 4) : -1;
    int64_t file_size = file.GetSize();
    // The stored length is untrusted: it must cover itself and fit the file.
    if (block_length < 4 || uint64_t(block_length) - 4 > kMaxNameBlock ||
        int64_t(block_length) - 4 > file_size - int64_t(kLockFileHeaderSize))
      RaiseError(KVDB_HEADERCORRUPT, {.table = file.FileName(), .database = GetDatabaseName()});
    size_t names_size = size_t(block_length) - 4;
    name_buffer_.resize(names_size);
    if (names_size > 0) file.ReadAt(int64_t(kLockFileHeaderSize), name_buffer_.data(), uint32_t(names_size));
    cached_counter_ = counter;
  }

  // Walk the stored names by their own lengths; existing slots keep their
  // names and numbers, new ones are appended.
  size_t pos = 0;
  size_t index = 0;
  while (pos < name_buffer_.size()) {
    size_t len = name_buffer_[pos];
    if (pos + 1 + len > name_buffer_.size() || index >= kLockTableSlots)
      RaiseError(KVDB_HEADERCORRUPT, {.table = lock_file_->FileName(), .database = GetDatabaseName()});
    if (index >= slots_.size())
      AppendSlot(std::string_view(reinterpret_cast<const char*>(name_buffer_.data() + pos + 1), len));
    pos += 1 + len;
    ++index;
  }
}

void TDataDirectoryLocks::WriteTableNames() {
  if (locking_off_) return;
  size_t names_size = 0;
  for (const auto& slot : slots_) names_size += 1 + std::min<size_t>(slot->GetName().size(), 255);
  std::vector<uint8_t> block(kLockFileHeaderSize + names_size);
  uint32_t counter = uint32_t(NextChangeCounter(int32_t(cached_counter_)));
  PutU32(block.data(), counter);
  PutI32(block.data() + 4, int32_t(4 + names_size));
  size_t pos = kLockFileHeaderSize;
  for (const auto& slot : slots_) {
    size_t len = std::min<size_t>(slot->GetName().size(), 255);
    block[pos] = uint8_t(len);
    std::copy_n(slot->GetName().data(), len, block.data() + pos + 1);
    pos += 1 + len;
  }
  {
    IOGuard io(*lock_file_);
    lock_file_->WriteAt(0, block.data(), uint32_t(block.size()));
    lock_file_->Flush();
  }
  cached_counter_ = counter;
}

void TDataDirectoryLocks::LockTransaction() {
  Timings t = LockTimings();
  LetWaitingWritersGoFirst(t.trans_retries, t.trans_wait);
  LockRange r = layout_.AllTransactionsRegion();
  if (!ExclusiveLock(t.trans_retries, t.trans_wait, r.start, r.length))
    RaiseError(KVDB_TRANSLOCK, {.database = GetDatabaseName()});
  database_transaction_held_ = true;
  WakeWaitersForTransaction(r.start, r.length);
  for (auto& slot : slots_) slot->SetHeldFlag(TDataTableLocks::kTransactionHeld, true);
}

void TDataDirectoryLocks::UnlockTransaction() {
  LockRange r = layout_.AllTransactionsRegion();
  if (!ExclusiveUnlock(r.start, r.length)) RaiseError(KVDB_TRANSUNLOCK, {.database = GetDatabaseName()});
  database_transaction_held_ = false;
  for (auto& slot : slots_) slot->SetHeldFlag(TDataTableLocks::kTransactionHeld, false);
}

void TDataDirectoryLocks::WriteLockAll() {
  Timings t = LockTimings();
  LockRange r = layout_.AllTablesWriteRegion();
  if (!ExclusiveLock(t.write_retries, t.write_wait, r.start, r.length))
    RaiseError(KVDB_TRANSLOCK, {.database = GetDatabaseName()});
  all_tables_write_held_ = true;
  for (auto& slot : slots_) slot->SetHeldFlag(TDataTableLocks::kWriteHeld, true);
}

void TDataDirectoryLocks::WriteUnlockAll() {
  LockRange r = layout_.AllTablesWriteRegion();
  if (!ExclusiveUnlock(r.start, r.length)) RaiseError(KVDB_TRANSUNLOCK, {.database = GetDatabaseName()});
  all_tables_write_held_ = false;
  for (auto& slot : slots_) slot->SetHeldFlag(TDataTableLocks::kWriteHeld, false);
}

bool TDataDirectoryLocks::LockByteRange(bool lock, uint64_t start, uint64_t length, bool brief) {
  return lock_file_->LockRange(lock, start, length, brief);
}

bool TDataDirectoryLocks::MarkWaitingWriter(uint16_t& byte_holder) {
  if (locking_off_) return false;
  return SharedLock(byte_holder, 8, 0, layout_.WaitingWritersRegion().start);
}

void TDataDirectoryLocks::EndWaitingWriter(uint16_t byte) {
  // A mark that cannot be ended only delays transactions up to their
  // time-out; it is no reason to fail the write that has succeeded.
  SharedUnlock(byte, layout_.WaitingWritersRegion().start);
}

namespace {
// How long a writer waiting behind a change of this process sleeps at most
// before it looks at the byte's holder again.
constexpr uint64_t kBehindChangeLookUs = 100000;
}  // namespace

TBaseFile* TDataDirectoryLocks::LockFileObject() const { return locking_off_ ? nullptr : lock_file_->FileObject(); }

bool TDataDirectoryLocks::WaitBehindChange(uint64_t byte, std::chrono::steady_clock::time_point give_up,
                                           TRangeReleaseWait& release) {
  TBaseFile* file = LockFileObject();
  if (file == nullptr || !file->RangeHeldBriefly(int64_t(byte))) return false;
  // In line from before the first try: the release that comes after it wakes
  // the first waiter of exactly this byte. Only the first in line tries
  // (one woken with all the others by a transaction is not first for
  // that), so that none takes the byte from under the one before it.
  for (;;) {
    release.Rearm();
    if (!release.BehindAnother() && LockByteRange(true, byte, 1, true)) return true;
    // Tried again only once woken: a wait that merely timed out looks at
    // the holder and waits on, so that it never takes the byte from under
    // the waiter before it that the release woke.
    while (!release.Released()) {
      if (!release.StillBehindBriefHolder()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= give_up) return false;
      if (LockWaitGiveUp* gone = LockWaitGiveUp::Current(); gone != nullptr && gone->Gone()) return false;
      // A wait someone may give up looks at that now and then.
      uint64_t left = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(give_up - now).count()) + 1;
      if (LockWaitGiveUp::Current() != nullptr) left = std::min<uint64_t>(left, 20000);
      // A transaction that takes the byte wakes us (WakeWaitersForTransaction);
      // the holder is looked at again now and then all the same.
      release.WaitForRelease(std::min<uint64_t>(left, kBehindChangeLookUs));
    }
  }
}

void TDataDirectoryLocks::WakeWaitersForTransaction(uint64_t start, uint64_t length) {
  if (TBaseFile* file = lock_file_->FileObject(); file != nullptr && !locking_off_)
    file->WakeEveryRangeWaiter(int64_t(start), int64_t(start + length - 1));
}

bool TDataDirectoryLocks::HoldsAnyTransactionByte() const {
  if (database_transaction_held_) return true;
  for (const auto& slot : slots_)
    if (slot->HoldsTransaction()) return true;
  return false;
}

void TDataDirectoryLocks::LetWaitingWritersGoFirst(uint32_t retries, uint32_t wait_ms) {
  if (locking_off_) return;
  const LockRange r = layout_.WaitingWritersRegion();
  LockWait pause(retries, wait_ms);
  TRangeReleaseWait release(lock_file_->FileObject(), int64_t(r.start), int64_t(r.length));
  for (;;) {
    release.Rearm();
    if (LockByteRange(true, r.start, r.length)) {
      LockByteRange(false, r.start, r.length);
      return;
    }
    // Waiting writers that never finish do not hold transactions back for
    // longer than a transaction lock may take.
    if (!pause.Pause(&release)) return;
  }
}

namespace {

// The byte of the waiting writers' region that marks a holder of `record`
// of the table in `slot` (1..0xFFFE, as the random marks).
uint16_t WaitingHolderByte(uint32_t slot, uint32_t record) {
  uint64_t h = (uint64_t(slot) << 32 | record) * 0x9E3779B97F4A7C15ull;
  return uint16_t(1 + (h >> 32) % 0xFFFE);
}

}  // namespace

bool TDataDirectoryLocks::MarkWaitingHolder(uint32_t slot, uint32_t record) {
  if (locking_off_) return false;
  return LockByteRange(true, layout_.WaitingWritersRegion().start + WaitingHolderByte(slot, record) - 1, 1);
}

void TDataDirectoryLocks::EndWaitingHolder(uint32_t slot, uint32_t record) {
  // As a writer's mark: one left behind only shortens transactions' waits.
  SharedUnlock(WaitingHolderByte(slot, record), layout_.WaitingWritersRegion().start);
}

bool TDataDirectoryLocks::HolderMarkedWaiting(uint32_t slot, uint32_t record) {
  if (locking_off_) return false;
  const uint64_t byte = layout_.WaitingWritersRegion().start + WaitingHolderByte(slot, record) - 1;
  if (!LockByteRange(true, byte, 1)) return true;
  LockByteRange(false, byte, 1);
  return false;
}

namespace {
// How long a reader of this process holds back at most for a writer of the
// process that waits for the readers of the table to leave; past it the
// reader goes in as any other would.
constexpr auto kMostHoldBack = std::chrono::microseconds(1000);
}  // namespace

bool TDataDirectoryLocks::HoldsNothing() const {
  if (database_transaction_held_ || all_tables_write_held_ || !deferred_read_unlocks_.empty()) return false;
  for (const auto& slot : slots_)
    if (slot->HoldsAny() || slot->HoldsReadAhead()) return false;
  return true;
}

// A writer of this process that holds the table's transaction byte and waits
// for its readers holds every other writer of the table back meanwhile; a
// reader that came later goes after it. Only a session that holds nothing
// in the folder holds back, so that no session the writer could be waiting
// for waits for it in turn; and never for long.
void TDataDirectoryLocks::HoldBackForWriter(uint64_t region_start) {
  TBaseFile* file = lock_file_->FileObject();
  TRangeReleaseWait release(file, int64_t(region_start), int64_t(kLockTableRegionSize));
  release.ForWantOnly();
  const auto until = std::chrono::steady_clock::now() + kMostHoldBack;
  for (;;) {
    if (!file->RangeWanted(int64_t(region_start))) return;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    release.WaitForRelease(uint64_t(left.count()));
    release.Rearm();
  }
}

bool TDataDirectoryLocks::SharedLock(uint16_t& byte_holder, uint32_t retries, uint32_t wait_ms, uint64_t region_start) {
  if (locking_off_) return true;
  if (TBaseFile* file = lock_file_->FileObject();
      file != nullptr && file->RangeWanted(int64_t(region_start)) && HoldsNothing())
    HoldBackForWriter(region_start);
  TDataEngine* engine = GetEngine();
  uint64_t failures = 0;
  for (;;) {
    // One byte of the region's first 0xFFFE: the last byte is never drawn.
    uint16_t r = uint16_t(std::max<uint32_t>(1, engine->RandomBelow(0xFFFF)));
    byte_holder = r;
    const uint64_t byte = region_start + r - 1;
    if (LockByteRange(true, byte, 1)) return true;
    if (++failures > retries) return false;
    // Watched, and tried once more, before the wait: a writer of this
    // process that holds the region wakes us when it lets go; one of
    // another process is tried again after the wait.
    TRangeReleaseWait release(lock_file_->FileObject(), int64_t(byte), 1);
    if (LockByteRange(true, byte, 1)) return true;
    release.WaitForRelease(uint64_t(wait_ms) * 1000);
  }
}

bool TDataDirectoryLocks::SharedUnlock(uint16_t byte, uint64_t region_start) {
  if (locking_off_) return true;
  if (byte == 0) return false;
  return LockByteRange(false, region_start + byte - 1, 1);
}

bool TDataDirectoryLocks::BeginDeferredReadUnlocks() {
  if (defer_read_unlocks_) return false;
  defer_read_unlocks_ = true;
  return true;
}

void TDataDirectoryLocks::EndDeferredReadUnlocks() {
  defer_read_unlocks_ = false;
  std::vector<uint64_t> bytes;
  bytes.swap(deferred_read_unlocks_);
  if (bytes.empty()) return;
  std::sort(bytes.begin(), bytes.end());
  bytes.erase(std::unique(bytes.begin(), bytes.end()), bytes.end());
  // The lock file's list of held ranges tells which bytes lie next to each
  // other with nothing of this folder between; a byte a run could not give
  // back goes on its own.
  bool failed = false;
  for (size_t done = lock_file_ ? lock_file_->UnlockRanges(bytes) : 0; done < bytes.size(); ++done)
    if (!LockByteRange(false, bytes[done], 1)) failed = true;
  if (failed) RaiseError(KVDB_READUNLOCK, {.database = GetDatabaseName()});
}

namespace {
// How long a lock-file lock's waiter sleeps at most while a session of this
// process holds what it waits for; its release wakes it sooner.
constexpr uint64_t kInProcessLockWaitUs = 100000;
}  // namespace

bool TDataDirectoryLocks::ExclusiveLock(uint32_t retries, uint32_t wait_ms, uint64_t start, uint64_t length,
                                        bool keep_readers_out, TRangeReleaseWait* in_line, bool brief) {
  if (locking_off_) return true;
  // A caller in line tries only as the first in line.
  auto may_try = [&] { return in_line == nullptr || !in_line->BehindAnother(); };
  if (may_try() && LockByteRange(true, start, length, brief)) return true;
  if (retries == 0 || wait_ms == 0) return false;
  struct Want {
    TBaseFile* file = nullptr;
    int64_t start = 0, end = 0;
    ~Want() {
      if (file != nullptr) file->RemoveWantedRange(start, end);
    }
  } want;
  if (keep_readers_out && length > 1 && lock_file_->FileObject() != nullptr) {
    want.file = lock_file_->FileObject();
    want.start = int64_t(start);
    want.end = int64_t(start + length - 1);
    want.file->AddWantedRange(want.start, want.end);
  }
  LockWait pause(retries, wait_ms);
  // Nothing else is looked at between the tries: a holder of this process
  // wakes the first of its waiters when it lets go, and the others sleep on.
  pause.SetInProcessWait(kInProcessLockWaitUs);
  std::optional<TRangeReleaseWait> own;
  TRangeReleaseWait& release =
      in_line != nullptr ? *in_line : own.emplace(lock_file_->FileObject(), int64_t(start), int64_t(length));
  for (;;) {
    release.Rearm();
    if (may_try() && LockByteRange(true, start, length, brief)) return true;
    if (!pause.Pause(&release)) return false;
  }
}

bool TDataDirectoryLocks::ExclusiveUnlock(uint64_t start, uint64_t length) {
  if (locking_off_) return true;
  return LockByteRange(false, start, length);
}

}  // namespace kvdb

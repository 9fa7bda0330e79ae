// One physical table opened in one database folder, shared by every cursor of
// that folder.
//
// The open table owns the table's data, index and BLOB files and keeps what is
// per table and per process: the password that unlocked it, its slot in the
// folder's lock file, the record, all-records and semaphore locks it holds in
// the data file, and its part of a transaction (changes stay in the caches
// until commit or rollback). The data header's change counter is the one
// table-wide change signal: every flush that writes any of the three files
// rewrites the data header, and readers compare it under the table read lock.
//
// A table of a remote session holds no files and takes no locks; the branch is
// IsRemote(), checked at the top of every lock and file operation.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/lock_file.h"

namespace kvdb {

class TDataDirectory;
class TDataSession;
class TDataPassword;
class TBlobFile;
class CipherContext;
class TCommitJournal;

constexpr size_t kPasswordCheckSize = 16;
constexpr uint32_t kSemaphoreCount = 1024;
constexpr size_t kDescriptorSize = 768;
using PasswordCheck = std::array<uint8_t, kPasswordCheckSize>;
// A field or index descriptor in its stored form (FieldDescriptor and
// IndexDescriptor encode and decode it).
using DescriptorImage = std::array<uint8_t, kDescriptorSize>;

// Everything CreateFiles needs to write a new table: header values, field
// descriptors and index descriptors as their stored 768-byte records.
struct TableDefinition {
  int32_t locale_id = 0;
  uint16_t user_major = 0;
  uint16_t user_minor = 0;
  int32_t last_autoinc = 0;
  uint32_t blob_block_size = 512;
  uint32_t index_page_size = 4096;
  std::string description;
  bool encrypted = false;
  std::string password;
  std::vector<DescriptorImage> fields;
  // Slot 0; all zero gives the default primary index on RecordID.
  DescriptorImage primary_index{};
  std::vector<DescriptorImage> secondary_indexes;
  // Slot 31; all zero leaves the full-text index undefined.
  DescriptorImage text_index{};
};

// A growable set of record numbers, the held and deferred record locks.
class RecordLockSet {
 public:
  explicit RecordLockSet(uint32_t initial_capacity = 8192) : bits_((initial_capacity + 63) / 64, 0) {}
  bool Contains(uint32_t n) const {
    size_t w = n / 64;
    return w < bits_.size() && ((bits_[w] >> (n % 64)) & 1) != 0;
  }
  void Add(uint32_t n);
  void Remove(uint32_t n);
  bool Empty() const { return count_ == 0; }
  uint32_t Count() const { return count_; }
  std::vector<uint32_t> Members() const;
  void Clear();

 private:
  std::vector<uint64_t> bits_;
  uint32_t count_ = 0;
};

// The memory one temporary table of the in-memory database (a canned
// result) may hold before its files move to scratch files on disk; for the
// whole process, read when the table is opened.
int64_t TemporaryTableMemory();
void SetTemporaryTableMemory(int64_t bytes);

// The files of a table a flush or a mark concerns, by kind.
struct TableFiles {
  bool data = false;
  bool index = false;
  bool blob = false;
};

// How a table's flush goes: the headers written even when nothing of their
// file changed (a counter moved), the written files synced to the disk, the
// caches trimmed afterwards.
struct TableFlushOptions {
  TableFiles force_headers;
  bool flush_to_disk = false;
  bool trim_caches = false;
};

// What dropping a table's cached buffers also does.
struct TableDiscardOptions {
  bool trim_caches = false;
  bool reread_headers = false;
  bool reread_index_descriptors = false;
};

class TDataTable : public TableFileOwner {
 public:
  explicit TDataTable(TDataDirectory* folder);
  ~TDataTable() override;
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  // ---- life ----
  void SetTableName(std::string_view name) { table_name_ = std::string(name.substr(0, 255)); }
  void SetDisplayName(std::string_view name) { display_name_ = std::string(name.substr(0, 255)); }
  const std::string& TableName() const { return table_name_; }
  void SetExclusive(bool on) { exclusive_ = on; }
  void SetTemporary(bool on) { temporary_ = on; }
  void SetCannotChange(bool on) { cannot_change_ = on; }
  // Opened for repair: the data and index files take damaged descriptors as
  // found instead of refusing to open, so that the repair can mend them.
  void SetRepairOpen(bool on) { repair_open_ = on; }
  // Opened as a query's result, whose fields may be computed (see TDataFile).
  void SetQueryResultOpen(bool on) { query_result_open_ = on; }
  bool IsExclusive() const { return exclusive_; }
  bool IsTemporary() const { return temporary_; }
  bool CannotChange() const { return cannot_change_; }
  bool OpenedReadOnly() const { return opened_read_only_; }
  bool IsOpened() const { return opened_; }
  bool IndexRebuilt() const { return index_rebuilt_; }
  bool Written() const { return written_; }

  void SetFileNames(bool open);
  // Opens the three files (a shared table under its read lock). A missing or
  // unreadable index file raises 8965 unless the table is held exclusively;
  // then it is recreated empty with the default primary index and
  // IndexRebuilt() says so, for the repair to rebuild the keys.
  void OpenFiles(bool uncounted, bool verify);
  void CloseFiles(bool discard, bool uncounted);
  // A failure removes only the files this call created. Unless
  // `replace_existing`, the data file is made with O_EXCL: the call that
  // makes it is the table's one creator.
  void CreateFiles(const TableDefinition& definition, bool replace_existing = true);
  void DeleteFiles();
  void RenameFiles(TDataDirectory* target_folder, std::string_view new_name, bool as_backup);
  void Empty();
  void EmptyIndexFile();
  void TruncateFiles();
  void BackupIndexFile(TDataDirectory* folder);
  void RestoreIndexFile(TDataDirectory* folder, bool keep_current, bool delete_copy);

  // ---- counts ----
  void IncOpenCount() {
    if (open_count_ < UINT16_MAX) ++open_count_;
  }
  void DecOpenCount() {
    if (open_count_ > 0) --open_count_;
  }
  void AddCursorRef() {
    if (cursor_count_ < UINT16_MAX) ++cursor_count_;
  }
  void ReleaseCursorRef() {
    if (cursor_count_ > 0) --cursor_count_;
  }
  uint16_t OpenCount() const { return open_count_; }
  uint16_t CursorCount() const { return cursor_count_; }

  // ---- names ----
  std::string GetName() const override { return display_name_.empty() ? table_name_ : display_name_; }
  std::string GetDatabaseName() const override;
  TDataSession* GetSession() const;
  TDataDirectory* Folder() const { return folder_; }
  bool IsRemote() const;

  // ---- table locks (nothing while the all-records lock is held or without a slot) ----
  // Both answer whether the headers had changed (the caches were dropped).
  // A lock the slot already holds is not taken again, so callers that nest
  // check LockSlot()->HoldsAny() before and release only what they took.
  bool ReadLock();
  void ReadUnlock();
  // A further cursor opening on this already open table: under the read lock
  // the headers are compared with the disk, so that the new cursor never
  // reads buffers cached before another process changed the table.
  void CatchUpForNewCursor();
  // With the slot's transaction byte outside a transaction, without inside.
  bool WriteLock();
  void WriteUnlock();
  TDataTableLocks* LockSlot() const { return slot_; }

  // ---- record, all-records and semaphore locks in the data file ----
  // Raises 10258 for record 0, a record this object holds, or when the
  // session's retries run out. Leaves the table read lock it took held: the
  // caller releases it (ReadUnlock).
  bool LockRecord(uint32_t n);  // -> headers changed
  void UnlockRecord(uint32_t n);
  bool IsRecordLocked(uint32_t n) const { return held_records_.Contains(n); }
  bool IsRecordUnlockDeferred(uint32_t n) const { return deferred_records_.Contains(n); }
  // The transaction's record locks stand merged in the all-records range.
  bool RecordLocksEscalated() const { return records_escalated_; }
  // Takes the all-records range for the running transaction at once, as the
  // escalation past the threshold does, for a caller that knows it is about
  // to lock many records. Never waits: false (the records then locked one
  // by one) when another holder is in the way, outside a transaction, or
  // with escalation turned off.
  bool EscalateRecordLocksNow();
  bool LockTable();  // -> headers changed
  void UnlockTable();
  bool TableLocked() const { return table_locked_ || table_lock_deferred_; }
  // Semaphores 1..1024; not re-entrant (a second lock by the holder is false).
  bool LockSemaphore(uint32_t n);
  bool UnlockSemaphore(uint32_t n);
  bool IsSemaphoreLocked(uint32_t n) const { return n >= 1 && n <= kSemaphoreCount && semaphores_.Contains(n); }
  void UnlockAllRecords(bool deferred_only);
  void UnlockAllSemaphores();

  // ---- savepoint of one record change ----
  // The files' savepoints together (engine_file.h): RestoreSavepoint puts
  // the three files' buffers and headers back as they were when it began;
  // the caller writes them out as after any change. No spilling may happen
  // while one is open: the kept images assume the cache holds the change.
  void BeginSavepoint();
  void RestoreSavepoint();
  void EndSavepoint();
  bool InSavepoint() const;

  // ---- transactions ----
  void BeginTransaction();
  void CommitTransaction(bool flush_to_disk, bool end);
  void RollbackTransaction();

  // ---- buffers and headers ----
  void FlushBuffers(const TableFlushOptions& options);
  void MarkHeadersChanged(TableFiles files);
  void DiscardBuffers(const TableDiscardOptions& options);
  void FlushOSBuffers();
  bool RefreshHeaders();  // -> changed
  void ReadHeaders();
  void VerifyHeaders();
  // Checks (and unless verify_only mends) the three headers, logging through
  // the cursor; each flag tells whether that file's header was sound.
  struct HeaderRepair {
    bool data_ok = true;
    bool index_ok = true;
    bool blob_ok = true;
  };
  HeaderRepair RepairHeaders(FileCursorServices* log, bool verify_only);
  // New header values of a restructured table: the definition's header part,
  // with the check value of its password when it is encrypted.
  void SetHeaderInfo(const TableDefinition& header_values);

  // ---- passwords and encryption ----
  void CheckPassword(const uint8_t* stored_check);
  PasswordCheck MakePasswordCheck(std::string_view password_text);
  void EncryptBuffer(uint8_t* buffer, uint32_t length) override;
  void DecryptBuffer(uint8_t* buffer, uint32_t length) override;
  const TDataPassword* GetPassword() const { return password_.get(); }
  bool IsEncrypted() const override;
  bool HasBlobFields() const;

  // ---- what the table files ask of their table ----
  void MarkWritten() override { written_ = true; }
  bool HasWritten() const override { return written_; }
  bool InTransaction() const override { return in_transaction_; }
  bool DefersSpills() const override;
  // The one place that decides whether the caches may spill now: inside a
  // transaction of a table on disk.
  bool CanSpill() const override;
  std::string SpillFolder() const override;
  bool ForceBufferFlush() const override;
  bool StrictChangeDetection() const override;
  bool HoldsReadGuard() const override;
  bool BeforeFileWrite(TBufferedFile& file, int64_t offset, int64_t length) override;
  bool JournalsWrites() const override { return Journal() != nullptr; }
  bool WritesAlone() const override;
  bool BeforeFileWriteRegions(TBufferedFile& file, const std::vector<std::pair<int64_t, int64_t>>& changed) override;
  uint8_t* LendHeldBytes(TBufferedFile& file, int64_t offset, uint32_t length) override;
  bool CopyHeldBytes(TBufferedFile& file, int64_t offset, uint32_t length, uint8_t* into) override;
  uint8_t* SpareHeldBytes(uint32_t length) override;
  void AfterFileWrite(bool own_unit, bool ok) override;

  // ---- the commit journal ----
  // The folder's journal when this table's writes go through it (a table on
  // disk that can change and is not temporary), else none.
  TCommitJournal* Journal() const;
  // Drops every cached buffer and re-reads the headers after the files were
  // put back by a journal rollback.
  void AfterRollback();
  bool HasDirtyBuffers() const;
  // Around each change through a cursor that holds the table exclusively
  // (no write lock, no flush per change): the cache keeps what the change
  // dirties, and once it holds more than it should, the end of a change
  // writes all of it as one journal unit, so the disk only ever holds the
  // table as it was between two changes.
  void BeginExclusiveChange() { ++exclusive_changes_; }
  void EndExclusiveChange();

  // ---- index work a transaction puts off until its commit ----
  // Keys that cursors collect during a transaction and put into the index in
  // key order once, when the transaction's changes are written. The commit
  // does it first (a failure fails the commit, which then rolls back whole);
  // a rollback drops it. Kept here, not in a cursor, so that the cursor that
  // collected it may close before the commit.
  class DeferredIndexWork {
   public:
    virtual ~DeferredIndexWork() = default;
    virtual void Apply() = 0;
  };
  DeferredIndexWork* DeferredWork() const { return deferred_work_.get(); }
  void SetDeferredWork(std::unique_ptr<DeferredIndexWork> work) { deferred_work_ = std::move(work); }
  void DropDeferredWork() { deferred_work_.reset(); }

  // ---- the three files ----
  TDataFile* DataFile() const { return data_file_.get(); }
  TIndexFile* IndexFile() const { return index_file_.get(); }
  TBlobFile* BlobFile() const { return blob_file_.get(); }

  // ---- thin forwards to the files (the BLOB ones answer 0 without BLOB fields) ----
  uint32_t GetRecordCount() const;
  void SetRecordCount(int32_t n) { data_file_->SetRecordCount(n); }
  void IncRecordCount() { data_file_->IncRecordCount(); }
  void DecRecordCount() { data_file_->DecRecordCount(); }
  uint32_t GetFieldCount() const { return data_file_->GetFieldCount(); }
  uint32_t GetBlobFieldCount() const { return data_file_->GetBlobFieldCount(); }
  uint32_t GetRecordSize() const { return data_file_->GetRecordSize(); }
  uint32_t GetBlobBlockSize() const { return data_file_->GetBlobBlockSize(); }
  uint32_t GetIndexPageSize() const { return data_file_->GetIndexPageSize(); }
  uint32_t GetLocaleID() const { return data_file_->GetLocaleID(); }
  uint16_t GetUserMajorVersion() const { return data_file_->GetUserMajorVersion(); }
  uint16_t GetUserMinorVersion() const { return data_file_->GetUserMinorVersion(); }
  const std::string& GetDescription() const { return data_file_->GetDescription(); }
  double GetLastUpdated() const { return data_file_->GetLastUpdated(); }
  const FieldDescriptor* GetFieldDescriptor(int slot) const { return data_file_->GetFieldDescriptor(slot); }
  void UpdateFieldDescriptor(int slot, const FieldDescriptor& f) { data_file_->UpdateFieldDescriptor(slot, f); }
  const FieldDescriptor* FindFieldDescriptor(int number) const { return data_file_->FindFieldDescriptor(number); }
  const FieldDescriptor* FindFieldByName(const std::string& name) const { return data_file_->FindFieldByName(name); }
  int GetFieldNumber(const std::string& name) const { return data_file_->GetFieldNumber(name); }
  uint32_t GetIndexCount() const { return index_file_->GetIndexCount(); }
  void SetIndexCount(uint32_t n) { index_file_->SetIndexCount(n); }
  bool IsDefaultPrimaryIndex() const { return index_file_->IsDefaultPrimaryIndex(); }
  const IndexDescriptor& GetIndexDescriptor(uint32_t n) const { return index_file_->GetIndexDescriptor(n); }
  void SetIndexDescriptor(uint32_t n, const IndexDescriptor& d) { index_file_->SetIndexDescriptor(n, d); }
  void UpdateIndexDescriptor(uint32_t n, const IndexDescriptor& d) { index_file_->UpdateIndexDescriptor(n, d); }
  bool IndexExists(const std::string& name) const { return index_file_->IndexExists(name); }
  void SetPrimaryIndex(const IndexDescriptor& d) { index_file_->SetPrimaryIndex(d); }
  void AddSecondaryIndex(const IndexDescriptor& d) { index_file_->AddSecondaryIndex(d); }
  void DeleteIndex(uint32_t n, bool remove) { index_file_->DeleteIndex(n, remove); }
  int32_t GetDataChangeCount() const;
  int32_t GetIndexChangeCount() const;
  int32_t GetBlobChangeCount() const;
  uint32_t GetPhysicalRecordCount() const { return data_file_->GetBufferCount(); }
  uint32_t GetIndexPageCount() const { return index_file_->GetBufferCount(); }
  uint32_t GetBlobBlockCount() const;
  int64_t GetDataFileSize() const { return data_file_->EndOfData(); }
  int64_t GetIndexFileSize() const { return index_file_->EndOfData(); }
  int64_t GetBlobFileSize() const;
  void GetDataHeader(uint8_t* target) const { data_file_->GetHeader(target); }
  void GetIndexHeader(uint8_t* target) const { index_file_->GetHeader(target); }
  void GetBlobHeader(uint8_t* target) const;
  int32_t GetRootPage(uint32_t n) const { return index_file_->GetRootPage(n); }
  void SetRootPage(uint32_t n, int32_t page) { index_file_->SetRootPage(n, page); }
  int32_t GetDataRootPage(uint32_t n) const { return index_file_->GetDataRootPage(n); }
  void SetDataRootPage(uint32_t n, int32_t page) { index_file_->SetDataRootPage(n, page); }
  int32_t GetFreeIndexPage() const { return index_file_->GetFreePage(); }
  void SetFreeIndexPage(int32_t page) { index_file_->SetFreePage(page); }
  int32_t GetLastRecordID() const { return data_file_->GetLastRecordID(); }
  void SetLastRecordID(int32_t id) { data_file_->SetLastRecordID(id); }
  int32_t NextRecordID() { return data_file_->NextRecordID(); }
  int32_t GetLastAutoInc() const { return data_file_->GetLastAutoInc(); }
  void SetLastAutoInc(int32_t v) { data_file_->SetLastAutoInc(v); }
  uint32_t NextBlobSerial() { return data_file_->NextBlobSerial(); }
  int32_t GetFreeRecord() const { return data_file_->GetFirstFreeRecord(); }
  void SetFreeRecord(int32_t n) { data_file_->SetFirstFreeRecord(n); }
  int32_t GetFreeBlock() const;
  void SetFreeBlock(int32_t n);

 private:
  ErrorArgs TableErrorArgs() const;
  // After a table lock was taken: waits while another process rolls back a
  // journal that touched this table and rolls back one whose writer died,
  // releasing and taking again the lock through the two calls when needed.
  // Answers whether a rollback changed this table.
  template <class Release, class Retake>
  bool SettleJournals(Release release, Retake retake);
  // Runs `work` as one journal unit: its writes land whole or not at all.
  template <class Work>
  void AsOneUnit(Work work);
  // Writes the dirty buffers and headers of the open files: BLOB blocks,
  // index pages, records, descriptors, then the headers, data header last.
  // Answers whether anything was written.
  bool WriteFilesInOrder(TableFiles force_headers);
  void OpenIndexFile();
  // Releases every lock and closes the files, whatever the counts say.
  void CloseNow(bool discard);
  // The open ones of the three files, in the order data, index, BLOB; made
  // without an allocation (it is asked for at every write and emptying).
  struct BufferedFiles {
    TBufferedFile* files[3] = {};
    size_t count = 0;
    TBufferedFile* const* begin() const { return files; }
    TBufferedFile* const* end() const { return files + count; }
  };
  BufferedFiles OpenBufferedFiles() const;
  bool TableLocksInactive() const;
  // Record-lock escalation: tried after a record lock of a transaction;
  // released (keeping the records still held) when the transaction ends.
  void TryEscalateRecordLocks();
  void ReleaseEscalatedRecordLocks();
  std::string IndexCopyName(TDataDirectory* folder) const;
  void AdoptPassword(const TDataPassword& found);
  // Adopts the session's password that `find(session)` answers, letting the
  // session ask for more passwords until there is one.
  template <class Find>
  void AdoptSessionPassword(Find&& find);
  CipherContext* TableKey();

  TDataDirectory* folder_;
  uint16_t open_count_ = 0;
  uint16_t cursor_count_ = 0;
  std::string table_name_;
  std::string display_name_;
  bool opened_ = false;
  bool exclusive_ = false;
  bool cannot_change_ = false;
  bool opened_read_only_ = false;
  bool temporary_ = false;
  // The memory a temporary in-memory table (a canned result) may hold
  // before its files move to scratch files on disk.
  std::shared_ptr<TMemoryBudget> memory_budget_;
  bool repair_open_ = false;
  bool query_result_open_ = false;
  TDataTableLocks* slot_ = nullptr;  // owned by the folder's lock file
  RecordLockSet held_records_;
  RecordLockSet deferred_records_;
  bool table_locked_ = false;
  bool table_lock_deferred_ = false;
  // Record-lock escalation inside a transaction: the all-records range stands
  // for every record lock (held and deferred) until the transaction ends.
  bool records_escalated_ = false;
  uint32_t next_escalation_try_ = 0;  // lock count of the next attempt
  RecordLockSet semaphores_{kSemaphoreCount + 1};
  std::unique_ptr<TDataFile> data_file_;
  std::unique_ptr<TIndexFile> index_file_;
  std::unique_ptr<TBlobFile> blob_file_;
  bool index_rebuilt_ = false;
  bool in_transaction_ = false;
  bool written_ = false;
  std::unique_ptr<TDataPassword> password_;
  bool key_ready_ = false;
  bool write_took_trans_byte_ = false;
  int exclusive_changes_ = 0;     // changes of an exclusive cursor under way
  bool write_unit_open_ = false;  // the write lock opened a journal unit  // the write lock took the transaction byte
                                  // // the password was checked against this header
  std::unique_ptr<DeferredIndexWork> deferred_work_;  // see DeferredWork
};

}  // namespace kvdb

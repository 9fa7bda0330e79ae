// One database as a session sees it: a disk folder, the in-memory database
// "Memory", or a database of a remote server.
//
// A folder keeps the sorted list of its open tables (one TDataTable per table
// name, shared by every cursor of the folder), knows the cursors and
// statements registered on it, runs transactions over its tables and performs
// backup and restore (backup.cpp). Local folders own their lock file; the
// folder itself has no lock: it belongs to one session, used by one thread at
// a time, and other sessions and processes are kept apart by the lock file.
//
// Paths use "/" on disk; "\" from users is turned into "/". A folder path
// always ends with "/" (the in-memory database may have an empty one).
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base_objects.h"
#include "engine/storage/data_directory_names.h"

namespace kvdb {

class TDataSession;
class TDataTable;
class TDataDirectoryLocks;
class TCommitJournal;
class TJournalWatch;
class TServerThread;
class DirectoryStatement;
class TEngineFile;
struct CompressionHooks;
namespace backup_detail {
class BackupInput;
struct StagedTable;
}  // namespace backup_detail
class EngineFileOutput;
struct TableDefinition;

// A table cursor as its folder sees it (the cursor implements it and
// registers itself; its destructor calls RemoveCursor). A folder that goes
// frees the cursors still registered on it, as it does its statements.
class DirectoryCursor {
 public:
  virtual ~DirectoryCursor() = default;
  // Server side: the cursor's callbacks now reach the given thread's client.
  virtual void SetCallbackThread(TServerThread* thread) = 0;
};

// How OpenTable opens a table.
struct OpenTableOptions {
  bool verify = false;         // header checks at the first open
  bool repair = false;         // repair: damaged descriptors are taken as found, to be mended
  bool uncounted = false;      // adds neither an open nor a cursor to the counts
  bool canned_result = false;  // cursor kinds of the SQL engine's results
  bool query_result = false;
  bool temporary = false;  // temporary extensions; files deleted at the last close
  bool exclusive = false;
};

constexpr size_t kDatabaseNameLimit = 60;

class TDataDirectory : public TSafeObject {
 public:
  // Step text and whole percent of a running backup or restore.
  using ProgressHandler = std::function<void(const std::string& step, int percent)>;
  using LogHandler = std::function<void(const std::string& text)>;

  // Local folders create their lock file here (a failure leaves the folder
  // read-only, never raises).
  TDataDirectory(TDataSession* session, std::string_view folder_path, std::string_view database_name);
  ~TDataDirectory() override;
  TDataDirectory(const TDataDirectory&) = delete;
  TDataDirectory& operator=(const TDataDirectory&) = delete;

  // ---- life and bookkeeping ----
  void AddRef() { ++ref_count_; }
  void Release() {
    if (ref_count_ > 0) --ref_count_;
  }
  uint16_t RefCount() const { return ref_count_; }
  void AddCursor(DirectoryCursor* cursor);
  void RemoveCursor(DirectoryCursor* cursor);
  void AddStatement(DirectoryStatement* statement);
  void RemoveStatement(DirectoryStatement* statement);
  // Frees the statements still registered here, each with its result and
  // its source cursors. A statement's cursors may live in other folders of
  // the session (the result folder, another database's), so a session that
  // ends frees every folder's statements before it frees any folder.
  void FreeStatements();
  size_t CursorCount() const { return cursors_.size(); }
  size_t StatementCount() const { return statements_.size(); }

  TDataSession* Session() const { return session_; }
  const std::string& DatabaseName() const { return name_; }
  const std::string& Path() const { return path_; }  // with a trailing "/" unless empty
  // The database name for remote folders and server sessions, else the path
  // without its trailing "/"; every error raised for the folder carries it.
  std::string GetDisplayName() const;
  bool IsMemory() const { return memory_; }
  bool IsRemote() const;
  bool ReadOnly() const { return read_only_; }
  bool KeepTablesOpen() const { return keep_tables_open_; }
  void SetKeepTablesOpen(bool on) { keep_tables_open_ = on; }
  uint64_t GetServerVersion() const;
  uint32_t GetProgressStep() const;
  uint32_t RemoteHandle() const { return remote_handle_; }
  // Filled from the server's reply when a remote folder is opened.
  void SetRemoteState(uint32_t handle, bool read_only) {
    remote_handle_ = handle;
    read_only_ = read_only;
  }
  TDataDirectoryLocks* Locks() const { return locks_.get(); }
  // The commit journal of this folder object and the watch over the other
  // writers' journals (a folder on disk that can be written; else none).
  TCommitJournal* Journal() const { return journal_.get(); }
  TJournalWatch* Watch();
  // Rolls back the journals of dead writers that touched `table`; answers
  // whether any was rolled back (the caches of its tables are dropped).
  bool RecoverJournals(const std::string& table);
  // After this folder's own journal put the files of `tables` back: their
  // open tables forget their caches.
  void AfterJournalRollback(const std::vector<std::string>& tables);
  // After a rollback of this folder's own journal failed, every read asks
  // again for it (the records stay on disk until a rollback succeeds).
  void RetryFailedRollback();
  void MarkRollbackPending() { rollback_pending_ = true; }
  // The engine's extensions and lock file name as they were when the folder opened.
  const FolderFileSettings& FileSettings() const { return files_; }
  void SetServerThread(TServerThread* thread);

  // ---- the wrapper component (owned; freed before the tables close) ----
  AttachedComponent* GetAttachedComponent() const { return attached_.get(); }
  void SetAttachedComponent(std::unique_ptr<AttachedComponent> component) { attached_ = std::move(component); }

  // ---- progress and log of backup and restore ----
  void SetProgressHandler(ProgressHandler handler) { progress_handler_ = std::move(handler); }
  void SetLogHandler(LogHandler handler) { log_handler_ = std::move(handler); }
  // A local folder reports a table file copy as "<table> (data)", " (indexes)"
  // or " (BLOBs)"; a remote folder passes the server's text as it came.
  void DoProgress(std::string_view file_name, int percent);
  void DoLog(std::string_view text);

  // ---- tables ----
  // Binary search of the open tables (trimmed, case-insensitive); `index` is
  // the position or the insertion point.
  bool FindTable(std::string_view name, size_t* index = nullptr) const;
  size_t OpenTableCount() const { return tables_.size(); }
  TDataTable* OpenTableAt(size_t index) const { return tables_[index].get(); }
  std::vector<std::string> GetTableNames();
  bool TableExists(std::string_view name, bool open_list_only = false, bool temporary = false);
  // A table name not yet used in this folder, made from the thread id, whose
  // data file is created exclusively so that no other thread or process can
  // take the same name before the caller creates the table.
  std::string GetUniqueTableName(bool temporary = false);
  // Gives back a name from GetUniqueTableName under which no table was made:
  // its reserved data file goes while it is still the empty file the
  // reservation left (no table of this folder, nobody holding it).
  void ReleaseUniqueTableName(std::string_view name, bool temporary = false);
  // Creates the table's files; the table is returned open, held exclusively.
  // With `replace_existing` off the data file must not exist yet: a name
  // taken since the caller looked (by another process, or by a planted link)
  // is refused with 11013 and nothing there is touched. On, a table (or a
  // name reserved by GetUniqueTableName) there is replaced, never through a
  // link.
  TDataTable* CreateTable(std::string_view name, const TableDefinition& definition, bool temporary = false,
                          bool replace_existing = true);
  TDataTable* OpenTable(std::string_view name, std::string_view display_name, const OpenTableOptions& options = {});
  void CloseTable(TDataTable* table, bool discard = false, bool uncounted = false, bool canned_result = false,
                  bool query_result = false);
  // Refused (11013) while the table is open anywhere: in this folder object,
  // another session of this process or another process.
  void RenameTable(std::string_view name, TDataDirectory* target_folder, bool as_backup, std::string_view new_name);
  void DeleteTable(std::string_view name);
  void CheckWritable(std::string_view name) const;
  // Puts the table `source_name` of `source_folder` (this folder or another,
  // such as a private folder on another file system) in the place of this
  // folder's table `target_name`, which need not exist. The new files are
  // first brought into this folder under a temporary table name; then the
  // old files leave the target name (data file first) and the new ones take
  // it (data file last), each by a rename within this folder. At every
  // moment one whole table exists: the old one (under the target, backup or
  // temporary names) or the new one, and the target name never shows a data
  // file with another table's index. With `keep_backup` the old files stay
  // under the backup extensions (older backups replaced), else they go.
  // Refused (11013) while either table is open anywhere.
  void ReplaceTableFiles(TDataDirectory* source_folder, std::string_view source_name, std::string_view target_name,
                         bool keep_backup);

  // ---- transactions ----
  // An empty list starts a transaction over every table of the folder; a
  // non-empty one a restricted transaction over the listed tables, locked in
  // ascending lock-file slot order.
  void StartTransaction(bool local_only = false, const std::vector<std::string>& tables = {});
  void Commit(bool flush_to_disk = true, bool end = true, bool local_only = false);
  void Rollback(bool local_only = false);
  void CommitPending();
  void CloseUnusedTables();
  bool InTransaction() const { return transaction_active_; }
  bool RestrictedTransaction() const { return restricted_transaction_; }
  const std::vector<TDataTable*>& TransactionTables() const { return transaction_tables_; }

  // ---- backup and restore (backup.cpp) ----
  // None of the three raises: failures are logged and answered with false;
  // Backup and Restore also hand the failure back through `error` when given,
  // for the caller to raise.
  bool Backup(std::string_view backup_file, std::string_view description, bool progress_wanted, bool log_wanted,
              const std::vector<std::string>& tables, uint8_t compression_level, std::exception_ptr* error = nullptr);
  bool GetBackupInfo(std::string_view backup_file, std::string& description, std::vector<std::string>& tables,
                     double& backup_time);
  bool Restore(std::string_view backup_file, const std::vector<std::string>& tables, bool progress_wanted,
               bool log_wanted, std::exception_ptr* error = nullptr);

 private:
  void BackupTableFiles(const std::string& name, EngineFileOutput& out, TEngineFile& out_file, uint8_t level,
                        const CompressionHooks& hooks);
  // The steps of Restore: one table section read (and staged when wanted),
  // one file of it unpacked, and the staged tables swapped in.
  void RestoreSection(backup_detail::BackupInput& in, const std::vector<std::string>& tables,
                      std::vector<backup_detail::StagedTable>& staged, const CompressionHooks& hooks);
  void StageRestoredFile(backup_detail::BackupInput& in, int64_t size, const std::string& stem, const std::string& ext,
                         backup_detail::StagedTable& table, const CompressionHooks& hooks);
  void SwapRestoredTables(std::vector<backup_detail::StagedTable>& staged);

  void InsertTable(size_t index, std::unique_ptr<TDataTable> table);
  void RemoveTable(TDataTable* table);
  std::string TableFilePath(std::string_view name, bool temporary) const;
  void RefuseIfHeldElsewhere(std::string_view name) const;
  void CloseKeptFiles(TDataTable* table);
  // Closes and forgets the table object of an unused table before its files
  // change under it; 11013 while it is open.
  void ForgetUnusedTable(std::string_view key);
  std::string TableFile(std::string_view name, const std::string& ext) const;
  // The two ways ReplaceTableFiles puts a staged table in place: through the
  // journal (whole at every point), or by renames that a failure puts back
  // (the in-memory database).
  void SwapInTableFiles(const std::string& staged, const std::string& target, bool keep_backup,
                        const std::vector<std::string>& staged_files);
  void ReplaceTableFilesUnjournaled(const std::string& staged, const std::string& target, bool keep_backup,
                                    const std::vector<std::string>& staged_files);

  TDataSession* session_;
  FolderFileSettings files_;  // the engine's extensions, fixed while it runs
  uint32_t remote_handle_ = 0;
  std::string name_;
  std::string path_;
  bool memory_ = false;
  bool read_only_ = false;
  bool keep_tables_open_ = false;
  std::unique_ptr<TDataDirectoryLocks> locks_;
  std::unique_ptr<TCommitJournal> journal_;
  std::unique_ptr<TJournalWatch> watch_;
  // A commit that failed and was rolled back: the transaction's changes are
  // gone, so a second Commit raises this again until Rollback ends it.
  std::exception_ptr commit_failure_;
  // The failed commit's writes stayed and nothing could undo them: Rollback
  // says so instead of answering for a state it did not restore.
  bool commit_undo_lost_ = false;
  bool rollback_pending_ = false;
  std::vector<std::unique_ptr<TDataTable>> tables_;
  std::vector<TDataTable*> transaction_tables_;
  std::vector<DirectoryCursor*> cursors_;
  std::vector<DirectoryStatement*> statements_;
  uint16_t ref_count_ = 0;
  bool transaction_active_ = false;
  bool restricted_transaction_ = false;
  ProgressHandler progress_handler_;
  LogHandler log_handler_;
  std::unique_ptr<AttachedComponent> attached_;
};

// True when the name is the in-memory database ("Memory" in any case).
bool IsMemoryDatabaseName(std::string_view name);

}  // namespace kvdb

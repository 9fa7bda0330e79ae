// Database folders: the open-table list, table creation, opening, renaming and
// deletion, and transactions over the folder's tables.
//
// A folder object belongs to one session and is used by that session's thread
// only; what other sessions and processes do to the same folder is seen only
// through the lock file and the files' share modes. That is why renaming and
// deleting a table first proves that nobody else holds its files.
#include "engine/storage/data_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/locales.h"
#include "engine/core/text_routines.h"
#include "engine/storage/commit_journal.h"
#include "engine/storage/data_directory_names.h"
#include "engine/storage/data_session.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/fault_injection.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/lock_file.h"
#include "engine/storage/open_table.h"
#include "engine/storage/sql_services.h"

namespace kvdb {

// ---------------------------------------------------------------------------
// Names

std::string CleanPath(std::string_view path) { return NormalizePathDelimiters(TrimText(path)); }

std::string IncludeTrailingSlash(std::string_view path) {
  std::string p(path);
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

int CompareTableNames(std::string_view ta, std::string_view tb) {
  const uint8_t* upper = UpperCaseTable(0);
  size_t n = std::min(ta.size(), tb.size());
  for (size_t i = 0; i < n; ++i) {
    uint8_t ca = upper[uint8_t(ta[i])], cb = upper[uint8_t(tb[i])];
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (ta.size() == tb.size()) return 0;
  return ta.size() < tb.size() ? -1 : 1;
}

bool SameTableName(std::string_view a, std::string_view b) { return CompareTableNames(TrimText(a), TrimText(b)) == 0; }

std::string TableFileName(std::string_view table_name, std::string_view data_ext, std::string_view ext) {
  return LowerCaseText(0, MakeTableFileName(table_name, data_ext, ext));
}

FolderFileSettings CurrentFolderFileSettings() {
  const EngineSettings& s = GetEngine()->Settings();
  FolderFileSettings f;
  f.data_ext = s.TableDataExtension;
  f.index_ext = s.TableIndexExtension;
  f.blob_ext = s.TableBlobExtension;
  f.data_temp_ext = s.TableDataTempExtension;
  f.index_temp_ext = s.TableIndexTempExtension;
  f.blob_temp_ext = s.TableBlobTempExtension;
  f.data_backup_ext = s.TableDataBackupExtension;
  f.index_backup_ext = s.TableIndexBackupExtension;
  f.blob_backup_ext = s.TableBlobBackupExtension;
  f.lock_file_name = s.LockFileName;
  return f;
}

bool IsMemoryDatabaseName(std::string_view name) { return SameTableName(name, "Memory"); }

bool IsEngineFileName(std::string_view file_name) {
  const size_t slash = file_name.find_last_of('/');
  const std::string name = LowerCaseText(0, slash == std::string_view::npos ? file_name : file_name.substr(slash + 1));
  const EngineSettings& s = GetEngine()->Settings();
  const std::string lock = LowerCaseText(0, s.LockFileName);
  if (!lock.empty() && name.compare(0, lock.size(), lock) == 0) return true;  // the lock file and its journals
  const std::string* extensions[] = {
      &s.TableDataExtension,        &s.TableIndexExtension,        &s.TableBlobExtension,
      &s.TableDataTempExtension,    &s.TableIndexTempExtension,    &s.TableBlobTempExtension,
      &s.TableDataUpgradeExtension, &s.TableIndexUpgradeExtension, &s.TableBlobUpgradeExtension,
      &s.TableDataBackupExtension,  &s.TableIndexBackupExtension,  &s.TableBlobBackupExtension,
  };
  for (const std::string* ext : extensions) {
    const std::string e = LowerCaseText(0, *ext);
    if (!e.empty() && name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

namespace {

// The table name a caller gave, as the folder keys it: trimmed, "\" as "/",
// without the data extension.
std::string TableKey(std::string_view name, const FolderFileSettings& files) {
  return StripFileExt(CleanPath(name), files.data_ext);
}

// A table name must name a file inside its folder.
void CheckTableNameInFolder(std::string_view key, const TDataDirectory& folder) {
  if (key.empty() || key == "." || key == ".." || key.find('/') != std::string_view::npos) {
    RaiseError(KVDB_OSEACCES, {.table = std::string(key), .database = folder.GetDisplayName()});
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Life

TDataDirectory::TDataDirectory(TDataSession* session, std::string_view folder_path, std::string_view database_name)
    : session_(session), files_(CurrentFolderFileSettings()) {
  name_ = std::string(TrimText(database_name).substr(0, kDatabaseNameLimit));
  std::string path = CleanPath(folder_path);
  path_ = path.empty() ? std::string() : IncludeTrailingSlash(path);
  if (path_.size() > 255) path_.resize(255);
  bool remote = session_ != nullptr && session_->IsRemote();
  memory_ = !remote && IsMemoryDatabaseName(name_);
  if (!remote) {
    locks_ = std::make_unique<TDataDirectoryLocks>(this);
    locks_->OpenLockFile();
    read_only_ = locks_->LockingOff();
    if (!memory_ && !read_only_) {
      journal_ = std::make_unique<TCommitJournal>(path_, files_.lock_file_name, files_);
      // A server's sessions open and close the folder again and again.
      journal_->SetReusable(GetEngine()->ServerMode());
    }
  }
}

TJournalWatch* TDataDirectory::Watch() {
  if (!journal_) return nullptr;
  if (!watch_) watch_ = std::make_unique<TJournalWatch>(path_, files_.lock_file_name, journal_->FileName(), files_);
  watch_->SetOwnJournal(journal_->FileName());
  return watch_.get();
}

bool TDataDirectory::RecoverJournals(const std::string& table) {
  TJournalWatch* watch = Watch();
  if (!watch) return false;
  std::vector<std::string> tables = watch->RecoverFor(table, locks_.get());
  if (tables.empty()) return false;
  AfterJournalRollback(tables);
  return true;
}

void TDataDirectory::RetryFailedRollback() {
  if (!rollback_pending_) return;
  TJournalWatch* watch = Watch();
  if (!watch) return;
  rollback_pending_ = false;
  std::vector<std::string> tables = watch->RecoverAll(locks_.get());
  for (const std::string& name : tables) {
    size_t index = 0;
    if (FindTable(name, &index)) tables_[index]->AfterRollback();
  }
  // Still there (the disk still fails, or its tables are busy): ask again.
  for (auto& table : tables_)
    if (watch->Check(table->TableName()) == TJournalWatch::State::kDead) rollback_pending_ = true;
}

void TDataDirectory::AfterJournalRollback(const std::vector<std::string>& tables) {
  if (journal_ && journal_->TakeGaveUp()) rollback_pending_ = true;
  for (const std::string& name : tables) {
    size_t index = 0;
    if (FindTable(name, &index)) tables_[index]->AfterRollback();
  }
}

TDataDirectory::~TDataDirectory() {
  // The wrapper database closes its datasets while the tables still exist.
  attached_.reset();
  if (!IsRemote() && transaction_active_) {
    try {
      Rollback(true);
    } catch (...) {
      // The folder goes whatever the rollback met; the tables close below.
    }
  }
  // Statements and cursors take themselves off the lists as they are freed.
  FreeStatements();
  while (!cursors_.empty()) {
    DirectoryCursor* cursor = cursors_.back();
    delete cursor;
    if (!cursors_.empty() && cursors_.back() == cursor) cursors_.pop_back();
  }
  transaction_tables_.clear();
  while (!tables_.empty()) {
    std::unique_ptr<TDataTable> table = std::move(tables_.back());
    tables_.pop_back();
    try {
      if (table->IsOpened()) table->CloseFiles(false, true);
    } catch (...) {
    }
    table.reset();
  }
  watch_.reset();
  journal_.reset();
  locks_.reset();
}

void TDataDirectory::FreeStatements() {
  while (!statements_.empty()) {
    DirectoryStatement* statement = statements_.back();
    delete statement;
    if (!statements_.empty() && statements_.back() == statement) statements_.pop_back();
  }
}

void TDataDirectory::AddCursor(DirectoryCursor* cursor) {
  if (std::find(cursors_.begin(), cursors_.end(), cursor) == cursors_.end()) cursors_.push_back(cursor);
}
void TDataDirectory::RemoveCursor(DirectoryCursor* cursor) {
  auto it = std::find(cursors_.begin(), cursors_.end(), cursor);
  if (it != cursors_.end()) cursors_.erase(it);
}
void TDataDirectory::AddStatement(DirectoryStatement* statement) {
  if (std::find(statements_.begin(), statements_.end(), statement) == statements_.end())
    statements_.push_back(statement);
}
void TDataDirectory::RemoveStatement(DirectoryStatement* statement) {
  auto it = std::find(statements_.begin(), statements_.end(), statement);
  if (it != statements_.end()) statements_.erase(it);
}

bool TDataDirectory::IsRemote() const { return session_ != nullptr && session_->IsRemote(); }

std::string TDataDirectory::GetDisplayName() const {
  if (IsRemote() || (session_ != nullptr && session_->IsServerSession())) return name_;
  if (path_.empty()) return name_;
  std::string p = path_;
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

uint64_t TDataDirectory::GetServerVersion() const { return session_ ? session_->GetServerVersion() : 0; }
uint32_t TDataDirectory::GetProgressStep() const { return session_ ? session_->GetProgressStep() : 5; }

void TDataDirectory::SetServerThread(TServerThread* thread) {
  for (DirectoryCursor* cursor : cursors_) cursor->SetCallbackThread(thread);
  for (DirectoryStatement* statement : statements_) statement->RebindCallbacks(thread);
}

void TDataDirectory::DoProgress(std::string_view file_name, int percent) {
  if (!progress_handler_) return;
  if (IsRemote()) {
    progress_handler_(std::string(file_name), percent);
    return;
  }
  const FolderFileSettings& files = files_;
  std::string name(file_name);
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  std::string table = dot == std::string::npos ? name : name.substr(0, dot);
  const char* kind = nullptr;
  if (SameTableName(ext, files.data_ext))
    kind = " (data)";
  else if (SameTableName(ext, files.index_ext))
    kind = " (indexes)";
  else if (SameTableName(ext, files.blob_ext))
    kind = " (BLOBs)";
  if (kind == nullptr) return;
  progress_handler_(table + kind, percent);
}

void TDataDirectory::DoLog(std::string_view text) {
  if (log_handler_) log_handler_(std::string(text.substr(0, 255)));
}

// ---------------------------------------------------------------------------
// Tables

bool TDataDirectory::FindTable(std::string_view name, size_t* index) const {
  std::string key = TableKey(name, files_);
  size_t lo = 0, hi = tables_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = CompareTableNames(tables_[mid]->TableName(), key);
    if (c == 0) {
      if (index) *index = mid;
      return true;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (index) *index = lo;
  return false;
}

void TDataDirectory::InsertTable(size_t index, std::unique_ptr<TDataTable> table) {
  tables_.insert(tables_.begin() + static_cast<std::ptrdiff_t>(index), std::move(table));
}

void TDataDirectory::RemoveTable(TDataTable* table) {
  auto tt = std::find(transaction_tables_.begin(), transaction_tables_.end(), table);
  while (tt != transaction_tables_.end()) {
    transaction_tables_.erase(tt);
    tt = std::find(transaction_tables_.begin(), transaction_tables_.end(), table);
  }
  auto it = std::find_if(tables_.begin(), tables_.end(),
                         [table](const std::unique_ptr<TDataTable>& t) { return t.get() == table; });
  if (it == tables_.end()) return;
  std::unique_ptr<TDataTable> owned = std::move(*it);
  tables_.erase(it);
  owned.reset();
}

std::vector<std::string> TDataDirectory::GetTableNames() {
  if (IsRemote()) return session_->Remote()->GetTableNames(*this);
  const FolderFileSettings& files = files_;
  std::vector<std::string> names;
  FileRegistry(memory_).FindFiles(path_ + "*" + files.data_ext, names, false);
  return names;
}

std::string TDataDirectory::TableFilePath(std::string_view name, bool temporary) const {
  const FolderFileSettings& files = files_;
  return path_ + TableFileName(TrimText(name), files.data_ext, temporary ? files.data_temp_ext : files.data_ext);
}

bool TDataDirectory::TableExists(std::string_view name, bool open_list_only, bool temporary) {
  if (FindTable(name)) return true;
  if (open_list_only) return false;
  if (IsRemote()) return session_->Remote()->TableExists(*this, name);
  return FileRegistry(memory_).FileExists(TableFilePath(name, temporary));
}

std::string TDataDirectory::GetUniqueTableName(bool temporary) {
  const FolderFileSettings& files = files_;
  const std::string& ext = temporary ? files.data_temp_ext : files.data_ext;
  // The registry reserves the name by creating the data file exclusively, so
  // two threads or processes never get the same name.
  for (;;) {
    std::string file = FileRegistry(memory_).MakeTempFileName(path_, ext);
    std::string name = ExtractTableName(file, ext);
    if (!FindTable(name)) return name;
  }
}

void TDataDirectory::ReleaseUniqueTableName(std::string_view name, bool temporary) {
  if (IsRemote() || name.empty() || FindTable(name)) return;
  const std::string file = TableFilePath(name, temporary);
  TFileRegistry& registry = FileRegistry(memory_);
  if (memory_) {
    TBaseFile* reserved = registry.Find(file);
    if (reserved == nullptr || reserved->HandleCount() > 0 || reserved->GetSize() != 0) return;
  } else {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return;
  }
  (void)registry.DeleteFile(file);  // refused while anyone holds it
}

void TDataDirectory::CheckWritable(std::string_view name) const {
  if (read_only_) RaiseError(KVDB_OSEACCES, {.table = std::string(name), .database = GetDisplayName()});
}

TDataTable* TDataDirectory::CreateTable(std::string_view name, const TableDefinition& definition, bool temporary,
                                        bool replace_existing) {
  const FolderFileSettings& files = files_;
  std::string key = TableKey(name, files);
  CheckWritable(key);
  CheckTableNameInFolder(key, *this);
  size_t index = 0;
  if (FindTable(key, &index)) {
    TDataTable* table = tables_[index].get();
    if (table->OpenCount() > 0 || table->InTransaction())
      RaiseError(KVDB_OSEACCES, {.table = table->GetName(), .database = GetDisplayName()});
    table->SetExclusive(true);
    table->SetTemporary(temporary);
    table->CreateFiles(definition, replace_existing);
    return table;
  }
  auto table = std::make_unique<TDataTable>(this);
  table->SetTableName(key);
  table->SetDisplayName(key);
  table->SetExclusive(true);
  table->SetTemporary(temporary);
  table->SetCannotChange(read_only_);
  table->CreateFiles(definition, replace_existing);
  TDataTable* result = table.get();
  InsertTable(index, std::move(table));
  return result;
}

TDataTable* TDataDirectory::OpenTable(std::string_view name, std::string_view display_name,
                                      const OpenTableOptions& options) {
  const FolderFileSettings& files = files_;
  std::string key = TableKey(name, files);
  CheckTableNameInFolder(key, *this);
  bool count_cursor = options.canned_result == options.query_result;
  size_t index = 0;
  if (FindTable(key, &index)) {
    TDataTable* table = tables_[index].get();
    if (options.uncounted) return table;
    // Before the cursor is counted, so that a failed lock leaves nothing open.
    table->CatchUpForNewCursor();
    bool live = table->OpenCount() > 0 || table->InTransaction() || keep_tables_open_;
    if (live) {
      if ((table->IsExclusive() || options.exclusive) && (table->OpenCount() > 0 || !table->InTransaction()))
        RaiseError(KVDB_OSEACCES, {.table = table->GetName(), .database = GetDisplayName()});
      table->SetRepairOpen(options.repair);
      table->SetQueryResultOpen(options.canned_result || options.query_result);
      table->OpenFiles(false, options.verify);
      if (count_cursor) table->AddCursorRef();
    } else {
      table->SetExclusive(options.exclusive);
      table->SetTemporary(options.temporary);
      table->SetRepairOpen(options.repair);
      table->SetQueryResultOpen(options.canned_result || options.query_result);
      table->OpenFiles(false, options.verify);
      if (count_cursor) table->AddCursorRef();
      if (transaction_active_ && !restricted_transaction_ && !options.query_result) table->BeginTransaction();
    }
    return table;
  }
  auto table = std::make_unique<TDataTable>(this);
  table->SetTableName(key);
  table->SetDisplayName(display_name.empty() ? std::string_view(key) : display_name);
  table->SetExclusive(options.exclusive);
  table->SetTemporary(options.temporary);
  table->SetCannotChange(read_only_);
  table->SetRepairOpen(options.repair);
  table->SetQueryResultOpen(options.canned_result || options.query_result);
  table->OpenFiles(options.uncounted, options.verify);
  if (!options.uncounted && count_cursor) table->AddCursorRef();
  if (transaction_active_ && !restricted_transaction_ && !options.query_result) table->BeginTransaction();
  TDataTable* result = table.get();
  InsertTable(index, std::move(table));
  return result;
}

void TDataDirectory::CloseTable(TDataTable* table, bool discard, bool uncounted, bool canned_result,
                                bool query_result) {
  auto it = std::find_if(tables_.begin(), tables_.end(),
                         [table](const std::unique_ptr<TDataTable>& t) { return t.get() == table; });
  if (it == tables_.end()) {
    RaiseError(KVDB_OSENOENT, {.table = table ? table->GetName() : std::string(), .database = GetDisplayName()});
  }
  if (uncounted) {
    table->CloseFiles(discard, true);
    if (table->OpenCount() > 0 || table->InTransaction()) return;
    RemoveTable(table);
    return;
  }
  if (table->OpenCount() > 0) table->CloseFiles(discard, false);
  if (table->OpenCount() > 0 || table->InTransaction() || (keep_tables_open_ && !table->IsExclusive())) {
    if (canned_result == query_result) table->ReleaseCursorRef();
    return;
  }
  if (table->IsOpened()) table->CloseFiles(discard, true);
  RemoveTable(table);
}

void TDataDirectory::CloseKeptFiles(TDataTable* table) {
  if (!table->IsOpened()) return;
  bool keep = keep_tables_open_;
  keep_tables_open_ = false;
  try {
    table->CloseFiles(false, true);
  } catch (...) {
    keep_tables_open_ = keep;
    throw;
  }
  keep_tables_open_ = keep;
}

// Renaming or deleting files that another session or process holds would pull
// them from under that user (or, where the system refuses, leave the table
// half renamed). Every existing file of the table is opened exclusively for a
// moment: any holder makes that fail, and the operation is refused whole.
void TDataDirectory::RefuseIfHeldElsewhere(std::string_view name) const {
  if (IsRemote()) return;
  const FolderFileSettings& files = files_;
  for (const std::string* ext : {&files.data_ext, &files.index_ext, &files.blob_ext}) {
    std::string path = path_ + TableFileName(name, files.data_ext, *ext);
    TFileRegistry& registry = FileRegistry(memory_);
    if (!registry.FileExists(path)) continue;
    bool read_only = false, read_only_on_disk = false;
    TBaseFile* file = nullptr;
    int32_t handle = registry.OpenFile(path, false, false, true, read_only, read_only_on_disk, &file);
    if (handle <= 0) {
      RaiseError(KVDB_OSEACCES, {.table = std::string(name), .database = GetDisplayName()});
    }
    registry.CloseFile(file, uint32_t(handle));
  }
}

void TDataDirectory::RenameTable(std::string_view name, TDataDirectory* target_folder, bool as_backup,
                                 std::string_view new_name) {
  const FolderFileSettings& files = files_;
  std::string key = TableKey(name, files);
  CheckWritable(key);
  CheckTableNameInFolder(key, *this);
  std::string new_key = TableKey(new_name, files);
  CheckTableNameInFolder(new_key, *this);
  if (target_folder == nullptr) target_folder = this;
  size_t index = 0;
  if (!FindTable(key, &index)) {
    RefuseIfHeldElsewhere(key);
    TDataTable transient(this);
    transient.SetTableName(key);
    transient.SetDisplayName(key);
    transient.RenameFiles(target_folder, new_key, as_backup);
    return;
  }
  TDataTable* table = tables_[index].get();
  if (table->OpenCount() > 0) RaiseError(KVDB_OSEACCES, {.table = table->GetName(), .database = GetDisplayName()});
  CloseKeptFiles(table);
  RefuseIfHeldElsewhere(key);
  table->RenameFiles(target_folder, new_key, as_backup);
  // The object takes the new name and moves to its sorted place.
  std::unique_ptr<TDataTable> owned = std::move(tables_[index]);
  tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(index));
  owned->SetTableName(new_key);
  owned->SetDisplayName(new_key);
  if (target_folder != this) return;  // the files left this folder
  size_t at = 0;
  FindTable(new_key, &at);
  InsertTable(at, std::move(owned));
}

void TDataDirectory::DeleteTable(std::string_view name) {
  const FolderFileSettings& files = files_;
  std::string key = TableKey(name, files);
  CheckWritable(key);
  CheckTableNameInFolder(key, *this);
  size_t index = 0;
  if (!FindTable(key, &index)) {
    RefuseIfHeldElsewhere(key);
    TDataTable transient(this);
    transient.SetTableName(key);
    transient.SetDisplayName(key);
    transient.DeleteFiles();
    return;
  }
  TDataTable* table = tables_[index].get();
  if (table->OpenCount() > 0) RaiseError(KVDB_OSEACCES, {.table = table->GetName(), .database = GetDisplayName()});
  CloseKeptFiles(table);
  RefuseIfHeldElsewhere(key);
  table->DeleteFiles();
  RemoveTable(table);
}

// ---------------------------------------------------------------------------
// Replacing a table's files

namespace {

// Raises the failure of a registry rename or delete for a table file.
void CheckFileResult(int32_t result, const std::string& table, const TDataDirectory& folder) {
  if (result >= 0) return;
  RaiseError(uint16_t(-result), {.table = table, .database = folder.GetDisplayName()});
}

// Makes the renames of a folder durable: a crash after the call finds the
// folder's entries as they were left.
void SyncFolder(const std::string& path, bool memory) {
  if (memory || path.empty()) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Makes a file that moved into a folder durable, as a copy made there is.
bool FlushMovedFile(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = FaultFlush(fd);
  ::close(fd);
  return flushed;
}

// Copies one file between folders (possibly between file systems or between
// the in-memory database and the disk) and makes the copy durable.
void CopyTableFile(const std::string& from, bool from_memory, const std::string& to, bool to_memory) {
  TEngineFile source;
  source.SetFileName(from);
  source.SetInMemory(from_memory);
  source.SetReadOnly(true);
  source.Open();
  TEngineFile target;
  target.SetFileName(to);
  target.SetInMemory(to_memory);
  target.CreateFile();
  std::vector<uint8_t> chunk(1u << 20);
  const int64_t size = source.GetSize();
  int64_t done = 0;
  while (done < size) {
    const uint32_t step = uint32_t(std::min<int64_t>(int64_t(chunk.size()), size - done));
    const uint32_t got = source.ReadAt(done, chunk.data(), step);
    target.WriteAt(done, chunk.data(), got);
    done += got;
  }
  if (!to_memory) target.Flush();
  target.Close();
  source.Close();
}

}  // namespace

std::string TDataDirectory::TableFile(std::string_view name, const std::string& ext) const {
  return path_ + TableFileName(name, files_.data_ext, ext);
}

void TDataDirectory::ForgetUnusedTable(std::string_view key) {
  size_t index = 0;
  if (!FindTable(key, &index)) return;
  TDataTable* table = tables_[index].get();
  if (table->OpenCount() > 0 || table->InTransaction())
    RaiseError(KVDB_OSEACCES, {.table = table->GetName(), .database = GetDisplayName()});
  CloseKeptFiles(table);
  RemoveTable(table);
}

void TDataDirectory::ReplaceTableFiles(TDataDirectory* source_folder, std::string_view source_name,
                                       std::string_view target_name, bool keep_backup) {
  // The server's files are out of this client's reach, and no request moves
  // them: whatever needs a table swapped asks the server for the whole
  // operation (alter, optimize, rename).
  if (IsRemote() || (source_folder != nullptr && source_folder->IsRemote()))
    RaiseError(KVDB_REMOTEINVREQUEST,
               {.database = GetDisplayName(), .message = "Table files cannot be replaced through a remote session"});
  if (source_folder == nullptr) source_folder = this;
  const FolderFileSettings& files = files_;
  const std::string target = TableKey(target_name, files);
  const std::string source = TableKey(source_name, source_folder->files_);
  CheckWritable(target);
  CheckTableNameInFolder(target, *this);
  CheckTableNameInFolder(source, *source_folder);
  const bool same_folder =
      source_folder == this || (source_folder->memory_ == memory_ && source_folder->path_ == path_);
  if (same_folder && SameTableName(source, target)) return;

  ForgetUnusedTable(target);
  source_folder->ForgetUnusedTable(source);
  RefuseIfHeldElsewhere(target);
  source_folder->RefuseIfHeldElsewhere(source);

  TFileRegistry& registry = FileRegistry(memory_);
  // The three files by kind: 0 data, 1 index, 2 BLOB.
  auto ext_of = [](const FolderFileSettings& f, int kind) -> const std::string& {
    return kind == 0 ? f.data_ext : kind == 1 ? f.index_ext : f.blob_ext;
  };
  auto source_file = [&](int kind) { return source_folder->TableFile(source, ext_of(source_folder->files_, kind)); };
  // The order in which the new table appears: the data file, which makes a
  // table exist, comes last.
  const int appear_order[3] = {1, 2, 0};

  // 1. The new files into this folder under a temporary table name.
  std::string staged = source;
  std::vector<std::string> staged_files;  // copies made here, removed on failure
  if (!same_folder) {
    staged = GetUniqueTableName();
    try {
      for (int kind : appear_order) {
        const std::string from = source_file(kind);
        if (!FileRegistry(source_folder->memory_).FileExists(from)) continue;
        const std::string to = TableFile(staged, ext_of(files, kind));
        // Between folders of one disk the file moves as it is; elsewhere (or
        // when the move is refused) it is copied. The reserved empty data
        // file makes way for the one that moves and is overwritten by a copy.
        bool moved = false;
        if (!source_folder->memory_ && !memory_) {
          if (kind == 0) registry.DeleteFile(to);
          moved = registry.RenameFile(from, to) >= 0;
        }
        if (!moved) CopyTableFile(from, source_folder->memory_, to, memory_);
        staged_files.push_back(to);
        if (moved && !FlushMovedFile(to)) {
          SaveOSError();
          RaiseError(KVDB_WRITEERR, {.table = target, .database = GetDisplayName()});
        }
      }
    } catch (...) {
      for (const std::string& f : staged_files) registry.DeleteFile(f);
      registry.DeleteFile(TableFile(staged, files.data_ext));
      throw;
    }
    SyncFolder(path_, memory_);
  }

  // With a journal the swap lands whole: its steps are recorded first, and a
  // process killed half way has them finished by whoever reads the table next.
  if (journal_) {
    SwapInTableFiles(staged, target, keep_backup, staged_files);
  } else {
    ReplaceTableFilesUnjournaled(staged, target, keep_backup, staged_files);
  }

  // 4. What is left over: the source's originals.
  if (!same_folder) {
    TFileRegistry& source_registry = FileRegistry(source_folder->memory_);
    for (int kind : {0, 1, 2}) {
      const std::string f = source_file(kind);
      if (source_registry.FileExists(f)) source_registry.DeleteFile(f);
    }
  }
}

void TDataDirectory::SwapInTableFiles(const std::string& staged, const std::string& target, bool keep_backup,
                                      const std::vector<std::string>& staged_files) {
  const FolderFileSettings& files = files_;
  TFileRegistry& registry = FileRegistry(memory_);
  using Swap = JournalContents::Swap;
  std::vector<Swap> steps;
  // Index and BLOB files first, the data file last, as a table appears.
  for (int kind : {1, 2, 0}) {
    const std::string& ext = kind == 0 ? files.data_ext : kind == 1 ? files.index_ext : files.blob_ext;
    const std::string& backup_ext = kind == 0   ? files.data_backup_ext
                                    : kind == 1 ? files.index_backup_ext
                                                : files.blob_backup_ext;
    const std::string fresh = TableFile(staged, ext);
    const std::string own = TableFile(target, ext);
    const std::string backup = TableFile(target, backup_ext);
    const bool has_fresh = registry.FileExists(fresh);
    const bool has_own = registry.FileExists(own);
    if (keep_backup && has_own) {
      // The previous backup goes before anything is recorded: whatever keeps
      // its name from being taken refuses the swap while nothing has moved.
      struct stat st {};
      if (::lstat(backup.c_str(), &st) == 0 && FaultUnlink(backup.c_str()) != 0) {
        SaveOSError();
        RaiseError(KVDB_OSEACCES, {.table = target, .database = GetDisplayName()});
      }
    }
    if (has_fresh) {
      // Everything the swap puts in place must be on the disk before the
      // steps are: the journal then only ever moves whole files.
      int fd = ::open(fresh.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 || !FaultFlush(fd)) {
        SaveOSError();
        if (fd >= 0) ::close(fd);
        RaiseError(KVDB_WRITEERR, {.table = target, .database = GetDisplayName()});
      }
      ::close(fd);
      if (keep_backup && has_own) steps.push_back({Swap::kKeep, own, backup, fresh, target});
      steps.push_back({Swap::kRename, fresh, own, fresh, target});
    } else if (has_own) {
      // A file of a kind the new table has not (its BLOB file).
      if (keep_backup)
        steps.push_back({Swap::kRename, own, backup, own, target});
      else
        steps.push_back({Swap::kRemove, own, std::string(), own, target});
    }
  }
  SyncFolder(path_, memory_);
  try {
    journal_->RunSwap(steps, target);
  } catch (...) {
    // When the journal stays behind, the staged files are what it puts in
    // place: they stay too, and every read here asks for the journal again.
    if (journal_->TakeGaveUp()) {
      rollback_pending_ = true;
    } else {
      for (const std::string& f : staged_files) registry.DeleteFile(f);
    }
    throw;
  }
}

void TDataDirectory::ReplaceTableFilesUnjournaled(const std::string& staged, const std::string& target,
                                                  bool keep_backup, const std::vector<std::string>& staged_files) {
  const FolderFileSettings& files = files_;
  TFileRegistry& registry = FileRegistry(memory_);
  auto ext_of = [](const FolderFileSettings& f, int kind) -> const std::string& {
    return kind == 0 ? f.data_ext : kind == 1 ? f.index_ext : f.blob_ext;
  };
  auto backup_ext_of = [](const FolderFileSettings& f, int kind) -> const std::string& {
    return kind == 0 ? f.data_backup_ext : kind == 1 ? f.index_backup_ext : f.blob_backup_ext;
  };
  const int appear_order[3] = {1, 2, 0};
  const int leave_order[3] = {0, 1, 2};
  // 2. The old files leave the target name; 3. the new ones take it.
  struct Rename {
    std::string from;
    std::string to;
  };
  std::vector<Rename> done;
  std::string parked;
  try {
    if (!keep_backup) {
      parked = GetUniqueTableName();
      // The reserved name's empty data file makes way for the parked one.
      CheckFileResult(registry.DeleteFile(TableFile(parked, files.data_ext)), target, *this);
    }
    for (int kind : leave_order) {
      const std::string from = TableFile(target, ext_of(files, kind));
      if (!registry.FileExists(from)) continue;
      std::string to;
      if (keep_backup) {
        to = TableFile(target, backup_ext_of(files, kind));
        if (registry.FileExists(to)) CheckFileResult(registry.DeleteFile(to), target, *this);
      } else {
        to = TableFile(parked, ext_of(files, kind));
      }
      CheckFileResult(registry.RenameFile(from, to), target, *this);
      done.push_back({from, to});
    }
    for (int kind : appear_order) {
      const std::string from = TableFile(staged, ext_of(files, kind));
      if (!registry.FileExists(from)) continue;
      const std::string to = TableFile(target, ext_of(files, kind));
      CheckFileResult(registry.RenameFile(from, to), target, *this);
      done.push_back({from, to});
    }
  } catch (...) {
    // Back as it was: the new files to their temporary names, the old ones home.
    for (size_t i = done.size(); i-- > 0;) registry.RenameFile(done[i].to, done[i].from);
    for (const std::string& f : staged_files) registry.DeleteFile(f);
    throw;
  }
  SyncFolder(path_, memory_);

  // The parked old files.
  if (!keep_backup) {
    for (int kind : leave_order) {
      const std::string f = TableFile(parked, ext_of(files, kind));
      if (registry.FileExists(f)) registry.DeleteFile(f);
    }
  }
}

// ---------------------------------------------------------------------------
// Transactions

void TDataDirectory::StartTransaction(bool local_only, const std::vector<std::string>& tables) {
  if (read_only_ || transaction_active_) return;
  if (IsRemote() && !local_only) session_->Remote()->StartTransaction(*this, tables);
  const FolderFileSettings& files = files_;
  if (!tables.empty()) {
    restricted_transaction_ = true;
    std::vector<std::string> keys;
    keys.reserve(tables.size());
    for (const std::string& listed : tables) {
      std::string key = ExtractTableName(CleanPath(listed), files.data_ext);
      if (key.size() > kDatabaseNameLimit) key.resize(kDatabaseNameLimit);
      keys.push_back(key);
    }
    transaction_tables_.clear();
    try {
      for (const std::string& key : keys) {
        if (!FindTable(key)) OpenTable(key, key, {.uncounted = true});
      }
      for (const std::string& key : keys) {
        size_t index = 0;
        if (FindTable(key, &index)) transaction_tables_.push_back(tables_[index].get());
      }
      // Every process takes the transaction bytes in ascending slot order
      // (slots live in the shared lock file), so two restricted transactions
      // over overlapping tables can never wait on each other in a circle.
      std::stable_sort(transaction_tables_.begin(), transaction_tables_.end(),
                       [](const TDataTable* a, const TDataTable* b) {
                         uint32_t sa = a->LockSlot() ? a->LockSlot()->SlotNumber() : 0;
                         uint32_t sb = b->LockSlot() ? b->LockSlot()->SlotNumber() : 0;
                         return sa < sb;
                       });
      for (TDataTable* table : transaction_tables_) table->BeginTransaction();
    } catch (...) {
      for (TDataTable* table : transaction_tables_) {
        try {
          table->RollbackTransaction();
        } catch (...) {
        }
      }
      transaction_active_ = false;
      restricted_transaction_ = false;
      transaction_tables_.clear();
      CloseUnusedTables();
      throw;
    }
  } else {
    restricted_transaction_ = false;
    transaction_tables_.clear();
    bool locked = false;
    try {
      if (!IsRemote()) {
        locks_->LockTransaction();
        locked = true;
      }
      for (auto& table : tables_) table->BeginTransaction();
    } catch (...) {
      for (auto& table : tables_) {
        try {
          table->RollbackTransaction();
        } catch (...) {
        }
      }
      if (locked) {
        try {
          locks_->UnlockTransaction();
        } catch (...) {
        }
      }
      throw;
    }
  }
  transaction_active_ = true;
}

void TDataDirectory::Commit(bool flush_to_disk, bool end, bool local_only) {
  if (read_only_ || !transaction_active_) return;
  if (commit_failure_) std::rethrow_exception(commit_failure_);
  if (IsRemote() && !local_only) session_->Remote()->Commit(*this, end, flush_to_disk);
  // The whole commit is one journal unit, always flushed to the disk, and
  // every table it writes stays write locked until the unit is retired, so
  // that nobody sees one table of the transaction without the other.
  std::vector<TDataTableLocks*> taken;  // write regions this commit took
  bool all_locked = false;
  auto release = [&] {
    std::exception_ptr failure;
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      try {
        (*it)->WriteUnlock(false);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    taken.clear();
    if (all_locked) {
      all_locked = false;
      try {
        locks_->WriteUnlockAll();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  };
  const bool local = !IsRemote();
  bool unit = false;
  try {
    if (restricted_transaction_) {
      if (local) {
        for (TDataTable* table : transaction_tables_) {
          TDataTableLocks* slot = table->LockSlot();
          if (!slot || slot->HoldsWrite() || table->CannotChange()) continue;
          slot->WriteLock(false);
          taken.push_back(slot);
        }
      }
    } else if (local) {
      locks_->WriteLockAll();
      all_locked = true;
    }
    if (journal_) {
      journal_->BeginUnit(true);
      unit = true;
    }
    if (restricted_transaction_) {
      for (size_t i = transaction_tables_.size(); i-- > 0;)
        transaction_tables_[i]->CommitTransaction(flush_to_disk, end);
    } else {
      for (size_t i = tables_.size(); i-- > 0;) tables_[i]->CommitTransaction(flush_to_disk, end);
    }
    if (unit) {
      unit = false;
      journal_->FinishUnit();
    }
  } catch (...) {
    if (unit || (journal_ && journal_->UnitOpen())) {
      // What was written goes back, and the tables forget what they cached
      // of it: the transaction's changes are gone. It stays active until a
      // Rollback, which then answers for the state it leaves.
      if (journal_->TakeUndoLost()) commit_undo_lost_ = true;
      AfterJournalRollback(journal_->AbortUnit());
    }
    if (restricted_transaction_) {
      for (TDataTable* table : transaction_tables_) table->AfterRollback();
    } else {
      for (auto& table : tables_) table->AfterRollback();
    }
    commit_failure_ = std::current_exception();
    try {
      release();
    } catch (...) {
    }
    throw;
  }
  release();
  if (end) {
    if (local && !restricted_transaction_) locks_->UnlockTransaction();
    transaction_active_ = false;
    restricted_transaction_ = false;
    transaction_tables_.clear();
    CloseUnusedTables();
  }
}

void TDataDirectory::Rollback(bool local_only) {
  if (read_only_ || !transaction_active_) return;
  std::exception_ptr failure;
  if (commit_undo_lost_) failure = commit_failure_;
  commit_undo_lost_ = false;
  commit_failure_ = nullptr;
  if (IsRemote() && !local_only) session_->Remote()->Rollback(*this);
  if (restricted_transaction_) {
    for (size_t i = transaction_tables_.size(); i-- > 0;) {
      try {
        transaction_tables_[i]->RollbackTransaction();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  } else {
    for (size_t i = tables_.size(); i-- > 0;) {
      try {
        tables_[i]->RollbackTransaction();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (!IsRemote()) {
      try {
        locks_->UnlockTransaction();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  }
  transaction_active_ = false;
  restricted_transaction_ = false;
  transaction_tables_.clear();
  CloseUnusedTables();
  if (failure) std::rethrow_exception(failure);
}

void TDataDirectory::CommitPending() {
  if (transaction_active_) Commit(true, true, false);
}

void TDataDirectory::CloseUnusedTables() {
  for (size_t i = tables_.size(); i-- > 0;) {
    if (i >= tables_.size()) continue;
    TDataTable* table = tables_[i].get();
    if (table->OpenCount() == 0) CloseTable(table, true, false);
  }
}

}  // namespace kvdb

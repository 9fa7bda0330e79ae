// The session-level and database-level requests of the main port: session
// settings, in-memory tables, passwords, opening and closing databases, table
// lists, transactions, backup and restore, the caller's own password and
// rights, server name and time, and server procedures.
//
// Every database handle is an id in the session's own table: a handle of
// another session, a freed one or a made-up one is the invalid-request error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/locales.h"
#include "engine/core/os_services.h"
#include "engine/core/request_names.h"
#include "engine/server/data_server.h"
#include "engine/server/server_paths.h"
#include "engine/server/server_session.h"
#include "engine/server/server_thread.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_directory_names.h"
#include "engine/storage/data_session.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/param_block.h"

namespace kvdb {

namespace {

constexpr uint16_t kRequestChangePassword = 840;
// Clients from this version on send a table list with a start-transaction request; for older ones
// it stays empty. The statement requests use the same number for the list sent back after an SQL
// transaction start.
constexpr int64_t kTableListVersion = 40600;
constexpr int64_t kKeepTablesOpenVersion = 41700;

// Sends the folder's progress and log of a running backup or restore to the
// client as notices when it asked for them, and removes both handlers again
// whatever happens in between.
class FolderCallbacks {
 public:
  // Both notices use the sub-codes and field order of the statement callbacks (step text, then a
  // 16-bit percent; or the log text alone), so a client reads them the same way from either
  // source.
  FolderCallbacks(TServerThread& thread, TDataDirectory* folder, bool progress, bool log) : folder_(folder) {
    if (progress)
      folder_->SetProgressHandler([&thread](const std::string& step, int percent) {
        ItemWriter w;
        w.Text(step);
        w.U16(uint16_t(percent));
        thread.SendNotice(4, w);
      });
    if (log)
      folder_->SetLogHandler([&thread](const std::string& text) {
        ItemWriter w;
        w.Text(text);
        thread.SendNotice(5, w);
      });
  }
  // The handlers hold a reference to the thread, while the folder may outlive the connection in a
  // session kept for a reconnect. Both are cleared even if only one was set.
  ~FolderCallbacks() {
    folder_->SetProgressHandler(nullptr);
    folder_->SetLogHandler(nullptr);
  }
  // A copy would clear the folder's handlers when it died, while the backup or restore still ran.
  FolderCallbacks(const FolderCallbacks&) = delete;
  FolderCallbacks& operator=(const FolderCallbacks&) = delete;

 private:
  TDataDirectory* folder_;
};

}  // namespace

// The lookup goes through this session's table alone, and the folder check lets callers use
// db.folder without testing it. The reference must not be used once the entry is removed.
SessionDatabase& TServerThread::DatabaseOf(uint32_t handle) {
  SessionDatabase* db = session_->databases.Find(handle);
  if (db == nullptr || db->folder == nullptr) RaiseError(KVDB_REMOTEINVREQUEST);
  return *db;
}

namespace {
// The rights of the requests that can make the in-memory database larger.
constexpr uint32_t kMemoryGrowingRights =
    kRightInsert | kRightUpdate | kRightCreate | kRightAlter | kRightMaintain | kRightRestore;
}  // namespace

// The result is what was granted at opening and is still granted now. Opened with insert and
// update, with update and delete configured since, a handle gives update only: a revoked right
// goes at once, a new one needs the database opened again. Entries not marked configured, such as
// the in-memory database, keep their stored rights.
uint32_t SessionDatabase::RightsNow(const TConfiguration& config, const std::string& user) const {
  if (!configured || folder == nullptr) return rights;
  // Read again only when the configuration may have changed since: a lock
  // every session took for every request.
  const uint64_t generation = config.Generation();
  // The generation was fetched before the rights are read. A change landing between the two leaves
  // the older number stored, so the next call reads again instead of keeping outdated rights.
  if (configured_rights_generation != generation) {
    configured_rights = config.GetDatabaseRights(user, folder->DatabaseName());
    configured_rights_generation = generation;
  }
  return rights & configured_rights;
}

uint32_t TServerThread::RightsNow(const SessionDatabase& db) {
  return db.RightsNow(server_.Configuration(), session_->user_name);
}

// The right is tested first, so a user without it gets the authorization error and not a budget
// one. Reading backup information asks for the restore right, so on the in-memory database it
// passes the budget check too.
void TServerThread::CheckRight(const SessionDatabase& db, uint32_t right_bit) {
  if ((RightsNow(db) & right_bit) == 0)
    RaiseError(KVDB_REMOTENOTAUTH, {.database = db.folder->DatabaseName(), .user = session_->user_name});
  if (db.folder != nullptr && db.folder->IsMemory() && (right_bit & kMemoryGrowingRights) != 0)
    server_.CheckMemoryDatabaseBudget(*session_);
}

// Both ways of starting a transaction, the direct request and the SQL statement, come through
// here, so they follow one rule.
void TServerThread::CheckWriteRight(const SessionDatabase& db) {
  // Any one of them will do; holding nothing adds to the in-memory database,
  // so its budget is not looked at here.
  if ((RightsNow(db) & (kRightInsert | kRightUpdate | kRightDelete)) == 0)
    RaiseError(KVDB_REMOTENOTAUTH, {.database = db.folder->DatabaseName(), .user = session_->user_name});
}

// Backup information and restore only read the archive and use this path as it is. A backup writes
// to it and goes through BackupArchivePath, which adds its own conditions.
std::string TServerThread::ArchivePath(const SessionDatabase& db, const std::string& file) {
  return ConfineToFolder(db.folder->Path(), file, {.database = db.folder->DatabaseName(), .user = session_->user_name});
}

// A backup may create a new file or replace an earlier archive, nothing else. The name is judged
// first, then the table files beside it, and last whatever already exists at the path.
std::string TServerThread::BackupArchivePath(const SessionDatabase& db, const std::string& file) {
  const std::string path = ArchivePath(db, file);
  auto refuse = [&]() {
    RaiseError(KVDB_REMOTENOTAUTH, {.database = db.folder->DatabaseName(), .user = session_->user_name});
  };
  const size_t slash = path.find_last_of('/');
  const std::string folder = path.substr(0, slash + 1);
  const std::string name = path.substr(slash + 1);
  const std::string lower = LowerCaseText(0, name);
  constexpr std::string_view kArchiveExt = ".kvb";
  // The extension is matched in any case and needs something before it: "a.kvb" passes with 5
  // characters, ".kvb" alone has 4 and is refused.
  if (lower.size() <= kArchiveExt.size() || !lower.ends_with(kArchiveExt)) refuse();
  const FolderFileSettings& files = db.folder->FileSettings();
  const std::string lock = LowerCaseText(0, files.lock_file_name);
  // The test for an empty lock name is needed because every string starts with an empty one, which
  // would refuse every archive. Names that merely begin with the lock file's name are refused as
  // well.
  if (!lock.empty() && lower.starts_with(lock)) refuse();
  // "<table>.kvb" is also the name of that table's index while its table is
  // rebuilt.
  const std::string stem = name.substr(0, name.size() - kArchiveExt.size());
  struct stat st {};
  // The table's data file is sought under the stem as typed and in lower case: "Orders.kvb" is
  // refused if either Orders or orders has one. lstat also counts a symbolic link whose target is
  // gone.
  for (const std::string& data : {folder + stem + files.data_ext, folder + LowerCaseText(0, stem + files.data_ext)})
    if (::lstat(data.c_str(), &st) == 0) refuse();
  // O_NOFOLLOW makes a symbolic link at the final name fail to open, and O_NONBLOCK keeps the open
  // from waiting forever on a pipe without a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Only a missing file means the name is free. Any other failure, such as a link or a denied
    // permission, is refused because the content can't be judged.
    if (errno != ENOENT) refuse();
    return path;
  }
  uint8_t digest[16] = {};
  // The checks run on the open descriptor, so type and signature belong to the same file. An
  // existing file shorter than 16 bytes, an empty one included, doesn't count as an archive.
  const bool archive = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       ::read(fd, digest, sizeof digest) == ssize_t(sizeof digest) &&
                       GetEngine()->AcceptsSignature(digest);
  ::close(fd);
  // The refusal raises, so it has to come after the descriptor is closed.
  if (!archive) refuse();
  return path;
}

// Fields are read strictly in the order the client wrote them, and results go to the cleared reply
// items. Errors raised by a case leave as exceptions; only a missing engine session or an
// unclaimed code is answered through InvalidRequest.
void TServerThread::HandleSessionRequest(uint16_t code, ItemReader& in, ReplyMessage& reply) {
  TDataSession* es = session_->EngineSession();
  if (es == nullptr) {
    InvalidRequest(reply);
    return;
  }
  TConfiguration& config = server_.Configuration();
  const std::string& user = session_->user_name;
  reply.code = 0;
  reply.items.Clear();
  ItemWriter& out = reply.items;

  switch (code) {
    case REQUEST_SESSIONPARAMS: {
      const uint8_t flush = in.U8();
      const uint8_t strict = in.U8();
      const uint8_t retries = in.U8();
      const uint16_t wait = in.U16();
      const uint8_t protocol = in.U8();
      const uint16_t steps = in.U16();
      es->SetForceBufferFlush(flush != 0);
      es->SetStrictChangeDetection(strict != 0);
      es->SetLockRetryCount(retries);
      es->SetLockWaitTime(wait);
      // Any value other than 1 selects pessimistic locking.
      es->SetLockProtocol(protocol == 1 ? lpOptimistic : lpPessimistic);
      es->SetProgressSteps(steps);
      return;
    }
    case REQUEST_DELALLMEMTABLES: {
      // The in-memory database belongs to this session alone; the prefix a
      // client names can only narrow what goes within it.
      const std::string prefix = in.Text();
      const std::string folder = session_->MemoryFolder();
      TFileRegistry& registry = MemoryFileRegistry();
      std::vector<std::string> names;
      // The names are gathered before the first deletion, so the registry isn't changed while it
      // is searched.
      registry.FindFiles(folder + "*", names, true);
      for (const auto& n : names) {
        // An empty prefix matches every name and clears the whole folder; "tmp" matches "TMP1" but
        // not "tm".
        if (n.size() < prefix.size() || !SameNameIgnoringCase(std::string_view(n).substr(0, prefix.size()), prefix))
          continue;
        registry.DeleteFile(folder + n);
      }
      return;
    }
    case REQUEST_ADDPASSWORD: es->AddPassword(in.Text()); return;
    case REQUEST_DELPASSWORD: es->RemovePassword(in.Text()); return;
    case REQUEST_DELALLPASSWORDS: es->RemoveAllPasswords(); return;

    case REQUEST_GETTABLENAMES: {
      SessionDatabase& db = DatabaseOf(in.U32());
      out.Names(db.folder->GetTableNames());
      return;
    }
    case REQUEST_TABLEEXISTS: {
      SessionDatabase& db = DatabaseOf(in.U32());
      const std::string name = in.Text();
      out.U8(db.folder->TableExists(name) ? 1 : 0);
      return;
    }
    case REQUEST_OPENDATADIR: {
      const std::string name = in.Text();
      const bool keep_open = client_version_ >= kKeepTablesOpenVersion ? in.U8() != 0 : false;
      TDataDirectory* folder = nullptr;
      uint32_t rights = 0;
      const bool configured = !IsMemoryDatabaseName(name);
      if (!configured) {
        if (!server_.MayUseMemoryDatabase(user)) RaiseError(KVDB_REMOTENOTAUTH, {.database = name, .user = user});
        // Keyed by the authenticated session, never by what the client says
        // of itself.
        folder = es->OpenDirectory(name, session_->MemoryFolder(), false, false, keep_open);
        // These rights are stored with configured as false, so RightsNow never looks the in-memory
        // database up in the configuration.
        rights = TConfiguration::AllRights();
      } else {
        std::string path;
        if (!config.GetDatabasePath(user, name, 255, path)) RaiseError(KVDB_REMOTENODB, {.database = name});
        folder = es->OpenDirectory(name, path, true, false, keep_open);
        rights = config.GetDatabaseRights(user, name);
      }
      try {
        uint32_t id = 0;
        // Opening a database again gives back the handle its folder already has, with the rights
        // refreshed. Borrowed entries are passed over because they vanish with their SQL result.
        // Zero stands for no handle found.
        for (auto& [existing, db] : session_->databases.Entries())
          if (db.folder == folder && !db.borrowed) id = existing;
        if (id == 0)
          id = session_->databases.Add(SessionDatabase{folder, rights, false, configured});
        else
          session_->databases.Find(id)->rights = rights;
        out.U32(id);
        out.U8(folder->ReadOnly() ? 1 : 0);
      } catch (...) {
        // Gives back the folder opened above, since the client never received a handle to close it
        // with.
        es->CloseDirectory(folder, true);
        throw;
      }
      return;
    }
    case REQUEST_CLOSEDATADIR: {
      const uint32_t id = in.U32();
      SessionDatabase& db = DatabaseOf(id);
      // An SQL result's database goes with the result.
      if (db.borrowed) RaiseError(KVDB_REMOTEINVREQUEST);
      // The folder is copied out because db refers to an entry that may be removed below.
      TDataDirectory* folder = db.folder;
      const bool last = folder->RefCount() <= 1;
      // With the folder opened twice, the first close leaves the handle valid and the second
      // removes it. Cursors and statements are forgotten before CloseDirectory because the folder
      // frees its statements as it closes, which would leave their entries pointing at freed
      // objects.
      if (last) {
        session_->databases.Remove(id);
        ForgetCursorsOf(id);
        ForgetStatementsOf(id);
      }
      es->CloseDirectory(folder, true);
      return;
    }

    case REQUEST_STARTTRANS: {
      SessionDatabase& db = DatabaseOf(in.U32());
      CheckWriteRight(db);
      std::vector<std::string> tables;
      if (client_version_ >= kTableListVersion) {
        const int32_t n = in.I32();
        // Each name takes at least 4 bytes, so 40 remaining bytes can hold no more than 10. A
        // negative or larger count is refused before the loop trusts it.
        if (n < 0 || size_t(n) > in.Remaining() / 4) RaiseError(KVDB_UNCOMPRESS);
        for (int32_t i = 0; i < n; ++i) tables.push_back(in.Text());
      }
      db.folder->StartTransaction(false, tables);
      return;
    }
    case REQUEST_COMMITTRANS: {
      // Neither commit nor rollback asks for a right, so a user whose rights are withdrawn midway
      // can still end the transaction.
      SessionDatabase& db = DatabaseOf(in.U32());
      (void)in.U8();
      // The byte before this one is read and dropped to keep the position; without that, flush
      // would take its value.
      const bool flush = in.U8() != 0;
      db.folder->Commit(flush);
      return;
    }
    case REQUEST_ROLLBACKTRANS: {
      SessionDatabase& db = DatabaseOf(in.U32());
      db.folder->Rollback();
      return;
    }

    case REQUEST_BACKUP: {
      SessionDatabase& db = DatabaseOf(in.U32());
      const std::string file = in.Text();
      const std::string description = in.Text();
      const uint8_t level = in.U8();
      const std::vector<std::string> tables = in.Names();
      const bool progress = in.U8() != 0;
      const bool log = in.U8() != 0;
      CheckRight(db, kRightBackup);
      const std::string path = BackupArchivePath(db, file);
      // Created only after the right and the path are accepted, and alive until the case returns
      // or throws, so notices flow for the whole backup.
      FolderCallbacks callbacks(*this, db.folder, progress, log);
      std::exception_ptr error;
      const bool ok = db.folder->Backup(path, description, progress, log, tables, level, &error);
      // An error captured during the backup reaches the client as that error; a plain false
      // without one is sent as 0.
      if (error) std::rethrow_exception(error);
      out.U8(ok ? 1 : 0);
      return;
    }
    case REQUEST_BACKUPINFO: {
      SessionDatabase& db = DatabaseOf(in.U32());
      const std::string file = in.Text();
      CheckRight(db, kRightRestore);
      const std::string path = ArchivePath(db, file);
      std::string description;
      std::vector<std::string> tables;
      double when = 0;
      const bool ok = db.folder->GetBackupInfo(path, description, tables, when);
      // The description, time and table list follow even when ok is false, so the reply has the
      // same layout either way.
      out.U8(ok ? 1 : 0);
      out.Text(description);
      out.F64(when);
      out.Names(tables);
      return;
    }
    case REQUEST_RESTORE: {
      SessionDatabase& db = DatabaseOf(in.U32());
      const std::string file = in.Text();
      const std::vector<std::string> tables = in.Names();
      const bool progress = in.U8() != 0;
      const bool log = in.U8() != 0;
      CheckRight(db, kRightRestore);
      const std::string path = ArchivePath(db, file);
      FolderCallbacks callbacks(*this, db.folder, progress, log);
      std::exception_ptr error;
      const bool ok = db.folder->Restore(path, tables, progress, log, &error);
      if (error) std::rethrow_exception(error);
      out.U8(ok ? 1 : 0);
      return;
    }

    case kRequestChangePassword: {
      const std::string name = in.Text();
      const std::string password = in.Text();
      // Users can change only their own password. Another user's name gets the same error as a
      // failed change, so the answer doesn't tell whether that user exists.
      if (!SameNameIgnoringCase(name, user) || !config.SetUserPassword(user, password))
        RaiseError(KVDB_REMOTENOUSER, {.user = name});
      return;
    }
    case REQUEST_GETDBNAMES: {
      std::vector<std::string> names;
      config.GetDatabaseNames(user, true, names);
      out.Names(names);
      return;
    }
    case REQUEST_GETPROCNAMES: {
      std::vector<std::string> names;
      config.GetProcedureNames(user, true, names);
      out.Names(names);
      return;
    }
    case REQUEST_GETDBUSER: {
      const std::string database = in.Text();
      const std::string name = in.Text();
      // Checked before the database is looked up, so asking about someone else gives the same
      // error whether or not the database exists.
      if (!SameNameIgnoringCase(name, user)) RaiseError(KVDB_REMOTENODBUSER, {.database = database, .user = name});
      ConfigDatabaseInfo info;
      if (!config.GetDatabase(database, info)) RaiseError(KVDB_REMOTENODB, {.database = database});
      AccessRightSet rights = 0;
      if (!config.GetDatabaseUser(database, name, rights))
        RaiseError(KVDB_REMOTENODBUSER, {.database = database, .user = name});
      out.I32(int32_t(rights));
      return;
    }
    case REQUEST_GETSERVERNAME: out.Text(server_.ServerName()); return;
    case REQUEST_GETSERVERDESC: out.Text(server_.ServerDescription()); return;
    case REQUEST_GETDATETIME: out.F64(GetLocalNow()); return;
    case REQUEST_GETUTCDATETIME: out.F64(GetUTCNow()); return;

    case REQUEST_PROCEDURE: {
      const std::string name = in.Text();
      if (!config.CanExecuteProcedure(user, name)) RaiseError(kProcedureUnknownError, {.procedure = name});
      ParamBlock block = ReadParamBlock(in);
      ServerProcedureCall call;
      call.server_session = session_;
      call.session = es;
      call.procedure_name = name;
      // The call points into block instead of copying it, so block has to live until
      // DoServerProcedure returns.
      call.params_in_record = &block.record;
      call.params_in_descriptors = &block.descriptors;
      call.params_in_blobs = &block.blobs;
      server_.Engine().DoServerProcedure(call);
      ParamBlock result;
      // The limit is applied before narrowing to 16 bits; a count of 70000 cast directly would
      // become 4464.
      result.count = uint16_t(std::min<uint32_t>(call.params_out_count, kMaxBlockParams));
      result.descriptors = std::move(call.params_out_descriptors);
      result.record = std::move(call.params_out_record);
      result.blobs = std::move(call.params_out_blobs);
      // Each output parameter needs 768 descriptor bytes, so 3 need 2304. A procedure that
      // supplied fewer is reported as an error before anything is written to the reply.
      if (result.descriptors.size() < size_t(result.count) * 768) RaiseError(KVDB_REMOTEUNKNOWN);
      WriteParamBlock(out, result);
      return;
    }

    default:
      // Each handler returns false for a code it doesn't know, so the request is invalid only when
      // both decline it.
      if (!HandleCursorRequest(code, in, out) && !HandleStatementRequest(code, in, out)) InvalidRequest(reply);
      return;
  }
}

}  // namespace kvdb

// The database component: names, connection, transactions, backup, restore.
#include "engine/components/kvdb_database.h"

#include <algorithm>
#include <memory>

#include "engine/components/kvdb_params.h"
#include "engine/components/kvdb_query.h"
#include "engine/components/kvdb_session.h"
#include "engine/core/text_routines.h"
#include "engine/storage/data_session.h"

namespace kvdb {

using db::DatabaseError;
using db::DatabaseErrorFmt;

namespace {

// Cuts the text to 255 characters and then unifies the slashes, so data/main becomes data\main.
// The setters compare after this step, so a name that differs only in its slashes counts as
// unchanged.
std::string Slashed(std::string_view text) {
  std::string s(text.substr(0, 255));
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

std::string TrimBackslashes(std::string s, bool leading) {
  while (!s.empty() && s.back() == '\\') s.pop_back();
  if (leading) {
    const size_t start = s.find_first_not_of('\\');
    s.erase(0, start == std::string::npos ? s.size() : start);
  }
  return s;
}

// Progress and log relays on the folder for the length of one backup or
// restore; removed again whatever happens.
class FolderRelays {
 public:
  // The handlers hold references to the database and its event members, not copies, so an event
  // reassigned during the operation takes effect at the next call. Both must outlive this object.
  FolderRelays(TDataDirectory* folder, TKVDBDatabase& db, const TKVDBDatabase::SteppedProgressEvent& progress,
               const TKVDBDatabase::LogEvent& log)
      : folder_(folder) {
    folder_->SetProgressHandler([&db, &progress](const std::string& step, int percent) {
      // Clamping comes before the cast because a negative percent would wrap to a large unsigned
      // value: -1 is reported as 0, and 130 as 100.
      if (progress) progress(db, step, uint16_t(std::clamp(percent, 0, 100)));
    });
    folder_->SetLogHandler([&db, &log](const std::string& text) {
      if (log) log(db, text);
    });
  }
  ~FolderRelays() {
    folder_->SetProgressHandler(nullptr);
    folder_->SetLogHandler(nullptr);
  }

 private:
  TDataDirectory* folder_;
};

}  // namespace

TKVDBDatabase::TKVDBDatabase(TKVDBSession* session, const void* owner) : owner_(owner) {
  BindTo(session ? session : DefaultSession());
  session_name_ = session_->SessionName();
}

TKVDBDatabase::~TKVDBDatabase() {
  destroying_ = true;
  try {
    DisconnectForDestroy();
  } catch (...) {
    // Going away regardless.
  }
  // Runs even when the disconnect failed, so the session's list does not keep a pointer to a
  // destroyed database.
  if (session_) session_->RemoveDatabase(this);
}

// Returns the folder's existing wrapper or makes one. The folder takes ownership of a new wrapper,
// so callers must not delete the returned pointer. Until that handover the unique_ptr frees the
// wrapper if attaching throws.
TKVDBDatabase* TKVDBDatabase::ForEngineFolder(TDataDirectory& folder) {
  if (auto* existing = dynamic_cast<TKVDBDatabase*>(folder.GetAttachedComponent())) return existing;
  TKVDBSession* session = TKVDBSession::ForEngineSession(*folder.Session());
  auto wrapper = std::make_unique<TKVDBDatabase>(session, session);
  TKVDBDatabase* raw = wrapper.get();
  raw->AttachDirectory(&folder);
  folder.SetAttachedComponent(std::move(wrapper));
  return raw;
}

// Keeps session_ and the sessions' database lists in step: the database leaves the old list before
// it joins the new one. A null session just unbinds it.
void TKVDBDatabase::BindTo(TKVDBSession* session) {
  if (session == session_) return;
  if (session_) session_->RemoveDatabase(this);
  session_ = session;
  if (session_) session_->AddDatabase(this);
}

void TKVDBDatabase::SessionRemoved() {
  try {
    Close();
  } catch (...) {
  }
  // The default session, when there still is one (a session going away with
  // the engine component has none to hand its databases to).
  TKVDBSession* fallback = (session_ && session_->engine_component_)
                               ? dynamic_cast<TKVDBSession*>(session_->engine_component_->DefaultSession())
                               : nullptr;
  // Cleared by hand so that BindTo does not call RemoveDatabase on the session that is going away.
  session_ = nullptr;
  // The name test keeps the database from binding again to the default session when that is the
  // one being removed. Without a fallback the old session name stays, and a later ValidateSession
  // looks it up again.
  if (fallback && fallback->SessionName() != session_name_) {
    session_name_.clear();
    BindTo(fallback);
    session_name_ = fallback->SessionName();
  }
}

// ---------------------------------------------------------------------------
// Checks

void TKVDBDatabase::CheckConnected() const {
  if (!Connected()) DatabaseError("Cannot perform this operation on a closed database", this);
}

void TKVDBDatabase::CheckDisconnected() const {
  if (Connected()) DatabaseError("Cannot perform this operation on an open database", this);
}

void TKVDBDatabase::CheckDatabaseName() const {
  if (database_name_.empty() && !temporary_) DatabaseError("Database name is missing", this);
}

void TKVDBDatabase::CheckDuplicateName(const std::string& name) {
  if (name.empty() || !session_) return;
  // The loop walks a copy of the list because freeing a temporary database changes the original.
  for (TKVDBDatabase* other : std::vector<TKVDBDatabase*>(session_->databases_)) {
    if (other == this || !SameTextIgnoringCase(other->database_name_, name)) continue;
    // An unused temporary database gives up its name; one in use, or a permanent one, makes the
    // name a duplicate.
    if (other->temporary_ && other->use_count_ == 0)
      session_->FreeTemporary(other);
    else
      DatabaseErrorFmt("Database name '%s' already exists", name, this);
  }
}

// Finds the session by name and binds to it. With activate false an unknown name passes silently
// and the old binding stays, so a session may be named before it exists; DoConnect passes true and
// gets the error.
void TKVDBDatabase::ValidateSession(bool activate) {
  TKVDBSession* found = dynamic_cast<TKVDBSession*>(GetEngineComponent()->FindSession(session_name_));
  if (!found) {
    if (activate) DatabaseErrorFmt("Session name '%s' is not valid", session_name_, this);
    return;
  }
  BindTo(found);
  try {
    CheckDuplicateName(database_name_);
  } catch (...) {
    // The binding to the new session stays after a clash, so the name is dropped to keep names
    // unique within that session.
    database_name_.clear();
    throw;
  }
  if (activate) found->SetActive(true);
}

// ---------------------------------------------------------------------------
// Properties

void TKVDBDatabase::SetDatabaseName(std::string_view name) {
  const std::string value = Slashed(name);
  // Tested before CheckDisconnected, so assigning the present name to an open database is
  // harmless.
  if (value == database_name_) return;
  CheckDisconnected();
  // A temporary database is exempt and may have a folder path as its name.
  if (!value.empty() && !temporary_ && IsDirectoryName(value))
    DatabaseErrorFmt("Database name '%s' is not valid", value, this);
  CheckDuplicateName(value);
  database_name_ = value;
}

void TKVDBDatabase::SetDirectoryName(std::string_view folder) {
  const std::string value = Slashed(folder);
  if (value == directory_) return;
  CheckDisconnected();
  // Leading backslashes stay because a network path such as \\server\share needs them.
  directory_ = TrimBackslashes(value, false);
}

void TKVDBDatabase::SetRemoteDatabase(std::string_view name) {
  const std::string value = TrimBackslashes(Slashed(name), true);
  if (value == remote_database_) return;
  CheckDisconnected();
  remote_database_ = value;
}

void TKVDBDatabase::SetKeepConnection(bool on) {
  keep_connection_ = on;
  // Without keep_connection_ the connection lasts only while something uses it, so turning the
  // setting off closes an idle one at once.
  if (!on && use_count_ == 0 && Connected()) Close();
}

void TKVDBDatabase::SetKeepTablesOpen(bool on) {
  // The setting is handed over when DoConnect opens the folder, so a change on an open database
  // would not reach it.
  CheckDisconnected();
  keep_tables_open_ = on;
}

std::string TKVDBDatabase::SessionName() const { return session_name_; }

void TKVDBDatabase::SetSessionName(std::string_view name) {
  if (name == session_name_) return;
  CheckDisconnected();
  session_name_ = std::string(name);
  ValidateSession(false);
}

// ---------------------------------------------------------------------------
// Connection

void TKVDBDatabase::DoConnect() {
  if (folder_) return;
  CheckDatabaseName();
  ValidateSession(true);
  // Read only after ValidateSession, which may have bound the database to another session.
  TDataSession* engine_session = session_->EngineSession();
  const std::string name = TrimBackslashes(database_name_, true);
  if (engine_session->IsRemote()) {
    // The server names its databases; the folder is the server's business.
    folder_ = engine_session->OpenDirectory(remote_database_, std::string_view(), false, false, keep_tables_open_);
  } else if (IsMemoryDatabase(database_name_)) {
    // A memory database gets its path from its name; directory_ plays no part.
    folder_ =
        engine_session->OpenDirectory(name, engine_session->ResolveDatabasePath(name), false, false, keep_tables_open_);
  } else {
    folder_ = engine_session->OpenDirectory(name, directory_, false, false, keep_tables_open_);
  }
  attached_ = false;
}

void TKVDBDatabase::DoDisconnect() {
  if (!folder_) return;
  CloseDataSets();
  TDataDirectory* folder = folder_;
  // folder_ is cleared before CloseDirectory, so the component counts as disconnected even if that
  // call throws. The datasets are closed earlier, while folder_ is still set.
  folder_ = nullptr;
  use_count_ = 0;
  // An attached folder was opened elsewhere, so it is let go here but not closed.
  if (attached_) return;
  if (session_ && session_->EngineSession()) session_->EngineSession()->CloseDirectory(folder, false);
}

// Adopts a folder that is already open and copies its name and path directly, without the setters'
// checks or their change to backslashes. The size test in the loop keeps a root path: /data/
// becomes /data, but / stays.
void TKVDBDatabase::AttachDirectory(TDataDirectory* folder) {
  folder_ = folder;
  attached_ = true;
  database_name_ = folder->DatabaseName();
  std::string path = folder->Path();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  directory_ = path;
}

// ---------------------------------------------------------------------------
// Transactions

bool TKVDBDatabase::InTransaction() const { return folder_ && folder_->InTransaction(); }

void TKVDBDatabase::StartTransaction(const std::vector<std::string>& tables) {
  CheckConnected();
  // Transactions do not nest: a second start fails instead of joining the first.
  if (InTransaction()) DatabaseErrorFmt("Database '%s' already has an active transaction", database_name_, this);
  folder_->StartTransaction(false, tables);
}

void TKVDBDatabase::Commit(bool force_flush) {
  CheckConnected();
  if (!InTransaction()) DatabaseErrorFmt("Database '%s' has no active transaction", database_name_, this);
  folder_->Commit(force_flush, true, false);
}

void TKVDBDatabase::Rollback() {
  CheckConnected();
  if (!InTransaction()) DatabaseErrorFmt("Database '%s' has no active transaction", database_name_, this);
  folder_->Rollback(false);
}

// ---------------------------------------------------------------------------
// Backup and restore

bool TKVDBDatabase::Backup(std::string_view backup_file, std::string_view description, uint8_t compression_level,
                           const std::vector<std::string>& tables) {
  CheckConnected();
  std::exception_ptr error;
  bool ok;
  {
    // The inner block removes the relays before any rethrow, so the caller handles the error with
    // no handler left on the folder.
    FolderRelays relays(folder_, *this, OnBackupProgress, OnBackupLog);
    ok = folder_->Backup(backup_file.substr(0, 255), description.substr(0, 255), bool(OnBackupProgress),
                         bool(OnBackupLog), tables, compression_level, &error);
  }
  // Failure shows in two ways: the folder's stored exception is thrown again if there is one,
  // otherwise the result is just false.
  if (!ok && error) std::rethrow_exception(error);
  return ok;
}

bool TKVDBDatabase::Restore(std::string_view backup_file, const std::vector<std::string>& tables) {
  CheckConnected();
  std::exception_ptr error;
  bool ok;
  {
    FolderRelays relays(folder_, *this, OnRestoreProgress, OnRestoreLog);
    ok = folder_->Restore(backup_file.substr(0, 255), tables, bool(OnRestoreProgress), bool(OnRestoreLog), &error);
  }
  if (!ok && error) std::rethrow_exception(error);
  return ok;
}

// ---------------------------------------------------------------------------
// SQL

int32_t TKVDBDatabase::ExecuteSQL(std::string_view sql, const TKVDBParams* params, TKVDBQuery* query) {
  // Opens the database if needed and runs one statement. A query passed in stays with the caller
  // but is rebound to this database and keeps the new SQL; with none, a local query serves and
  // dies on return, leaving just the row count.
  SetConnected(true);
  std::unique_ptr<TKVDBQuery> own;
  if (!query) {
    own = std::make_unique<TKVDBQuery>();
    query = own.get();
  }
  // A prepared query holds its database: let it go before it is bound here.
  query->Disconnect();
  query->SetSessionName(SessionName());
  query->SetDatabaseName(DatabaseName());
  query->SetSQL(sql);
  if (params) {
    TKVDBParams& target = query->Params();
    // Values go by name only if the statement has parameters and each given one is named and found
    // among them. One miss replaces the whole list instead: with a and b in the statement, giving
    // a and c leads to Assign.
    bool by_name = target.Count() > 0;
    for (int i = 0; by_name && i < params->Count(); ++i)
      by_name = !params->RawItem(i).Name().empty() && target.FindParam(params->RawItem(i).Name());
    if (by_name)
      target.AssignValues(*params);
    else
      target.Assign(*params);
  }
  query->ExecSQL();
  return query->RowsAffected();
}

}  // namespace kvdb

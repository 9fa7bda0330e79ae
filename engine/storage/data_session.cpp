// The local part of an engine session: settings, passwords, database folders
// and the handlers through which the engine asks the application.
//
// Remote sessions take the same object; each operation that has a remote form
// branches once to the session's RemoteSessionLink.
#include "engine/storage/data_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/os_services.h"
#include "engine/core/text_routines.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_directory_names.h"

namespace kvdb {

// ---------------------------------------------------------------------------
// TDataPassword

void TDataPassword::SetPassword(std::string_view text) {
  text_ = std::string(text.substr(0, 255));
  digest_ = MD5String(text_);
  key_ = std::shared_ptr<CipherContext>(GetEngine()->InitCrypto(digest_.data(), digest_.size()));
  owns_key_ = true;
}

bool TDataPassword::UnlocksDigest(const uint8_t* check_value) const {
  if (!key_ || check_value == nullptr) return false;
  uint8_t copy[16];
  std::memcpy(copy, check_value, sizeof copy);
  key_->DecryptBuffer(copy, sizeof copy);
  return SameDigest(copy, digest_.data());
}

void TDataPassword::Assign(const TDataPassword& other) {
  if (&other == this) return;
  text_ = other.text_;
  digest_ = other.digest_;
  key_ = other.key_;
  owns_key_ = false;
}

// ---------------------------------------------------------------------------
// What sessions and folders read of the engine

bool EngineIsServer(const TDataEngine* engine) { return engine != nullptr && engine->ServerMode(); }

// ---------------------------------------------------------------------------
// The private folder of the process

std::string PrivateTempFolder() {
  // This user's folder (mode 0700): temporary names chosen in it cannot be
  // taken or watched by other users, and names are reserved with O_EXCL.
  std::string folder = TempDirectory();
  return folder.empty() ? std::string() : IncludeTrailingSlash(folder);
}

// ---------------------------------------------------------------------------
// TDataSession

TDataSession::TDataSession(TDataEngine* engine) : engine_(engine) { private_dir_ = PrivateTempFolder(); }

namespace {

void FreeSession(TDataSession* session) { delete session; }
void DeactivateSession(TDataSession* session) { session->CloseAllDirectories(); }
bool SessionApplicationAccess(const TDataSession* session) { return session->ApplicationAccess(); }
void SetSessionApplicationAccess(TDataSession* session, bool on) { session->SetApplicationAccess(on); }

constexpr SessionRoutines kSessionRoutines{&FreeSession, &DeactivateSession, &SessionApplicationAccess,
                                           &SetSessionApplicationAccess};

TDataSession* MakeEngineSession(TDataEngine& engine) {
  return engine.RegisterSession(new TDataSession(&engine), kSessionRoutines);
}

// The engine makes its sessions through this factory (TDataEngine::AddSession).
struct SessionFactoryInstaller {
  SessionFactoryInstaller() { TDataEngine::SetSessionFactory(&MakeEngineSession); }
} session_factory_installer;

}  // namespace

TDataSession* TDataSession::Create(TDataEngine* engine) {
  if (engine == nullptr) engine = GetEngine();
  return MakeEngineSession(*engine);
}

void TDataSession::CloseAllDirectories() {
  // Statements first, while every folder still stands: a statement's result
  // cursor lies in the result folder and a source table of another database
  // in that database's folder, both of which may have been opened after the
  // statement's own folder and so would go before it.
  // Freeing a statement may close folders it had opened, so the list is
  // looked at afresh after each folder's statements.
  for (;;) {
    auto it = std::find_if(directories_.begin(), directories_.end(),
                           [](const std::unique_ptr<TDataDirectory>& f) { return f->StatementCount() > 0; });
    if (it == directories_.end()) break;
    (*it)->FreeStatements();
  }
  while (!directories_.empty()) {
    std::unique_ptr<TDataDirectory> folder = std::move(directories_.back());
    directories_.pop_back();
    folder.reset();
  }
}

TDataSession::~TDataSession() {
  // Folders first: their tables still use the session's password keys, and
  // their wrapper databases unbind from this session's wrapper.
  CloseAllDirectories();
  attached_.reset();
  remote_.reset();
  passwords_.clear();
  removed_passwords_.clear();
}

std::string TDataSession::GetPrivateDir() const {
  if (!private_dir_.empty()) return private_dir_;
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) return "./";
  return IncludeTrailingSlash(CleanPath(buffer));
}

void TDataSession::SetPrivateDir(std::string_view text) {
  std::string value = text.empty() ? std::string() : IncludeTrailingSlash(CleanPath(text));
  if (value.size() > 255) value.resize(255);
  private_dir_ = value;
}

void TDataSession::SettingsChanged() {
  if (remote_ && remote_->LoggedIn()) remote_->SendSessionParams();
}

void TDataSession::SetProgressSteps(uint16_t steps) {
  if (steps == progress_steps_) return;
  progress_steps_ = steps;
  SettingsChanged();
}
void TDataSession::SetForceBufferFlush(bool on) {
  if (on == force_buffer_flush_) return;
  force_buffer_flush_ = on;
  SettingsChanged();
}
void TDataSession::SetStrictChangeDetection(bool on) {
  if (on == strict_change_detection_) return;
  strict_change_detection_ = on;
  SettingsChanged();
}
void TDataSession::SetLockRetryCount(uint8_t count) {
  if (count == lock_retry_count_) return;
  lock_retry_count_ = count;
  SettingsChanged();
}
void TDataSession::SetLockWaitTime(uint16_t milliseconds) {
  if (milliseconds == lock_wait_time_) return;
  lock_wait_time_ = milliseconds;
  SettingsChanged();
}
void TDataSession::SetLockProtocol(TLockProtocol protocol) {
  if (protocol == lock_protocol_) return;
  lock_protocol_ = protocol;
  SettingsChanged();
}

void TDataSession::SetRemoteLink(std::unique_ptr<RemoteSessionLink> link) {
  if (remote_ && remote_->LoggedIn()) return;
  remote_ = std::move(link);
}

bool TDataSession::IsServerSession() const { return EngineIsServer(engine_) && !application_access_; }

void TDataSession::SetApplicationAccess(bool on) {
  if (on == application_access_) return;
  application_access_ = on;
  if (on) {
    saved_password_handler_ = password_handler_;
    password_handler_saved_ = true;
  } else if (password_handler_saved_) {
    password_handler_ = std::move(saved_password_handler_);
    saved_password_handler_ = nullptr;
    password_handler_saved_ = false;
  }
}

void TDataSession::SetServerThread(TServerThread* thread) {
  server_thread_ = thread;
  for (auto& folder : directories_) folder->SetServerThread(thread);
}

// ---- passwords ----

TDataPassword* TDataSession::TakeRemovedPassword(std::string_view text) {
  for (auto it = removed_passwords_.begin(); it != removed_passwords_.end(); ++it) {
    if ((*it)->IsPassword(text)) {
      std::unique_ptr<TDataPassword> taken = std::move(*it);
      removed_passwords_.erase(it);
      passwords_.push_back(std::move(taken));
      return passwords_.back().get();
    }
  }
  return nullptr;
}

void TDataSession::AddPassword(std::string_view text) {
  if (remote_) {
    remote_->AddPassword(text);
    return;
  }
  text = text.substr(0, 255);
  if (text.empty() || HasPassword(text)) return;
  if (TakeRemovedPassword(text) != nullptr) return;
  auto password = std::make_unique<TDataPassword>(this);
  password->SetPassword(text);  // a failure frees the new object on the way out
  passwords_.push_back(std::move(password));
}

void TDataSession::RemovePassword(std::string_view text) {
  if (remote_) {
    remote_->RemovePassword(text);
    return;
  }
  for (auto it = passwords_.begin(); it != passwords_.end(); ++it) {
    if ((*it)->IsPassword(text)) {
      // Kept, not freed: open tables may still encrypt with its key.
      removed_passwords_.push_back(std::move(*it));
      passwords_.erase(it);
      return;
    }
  }
}

void TDataSession::RemoveAllPasswords() {
  if (remote_) {
    remote_->RemoveAllPasswords();
    return;
  }
  while (!passwords_.empty()) {
    removed_passwords_.push_back(std::move(passwords_.back()));
    passwords_.pop_back();
  }
}

void TDataSession::FreeRemovedPasswords() { removed_passwords_.clear(); }

TDataPassword* TDataSession::FindPassword(std::string_view text) const {
  for (const auto& p : passwords_)
    if (p->IsPassword(text)) return p.get();
  return nullptr;
}

TDataPassword* TDataSession::FindPasswordByDigest(const uint8_t* check_value) const {
  for (const auto& p : passwords_)
    if (p->UnlocksDigest(check_value)) return p.get();
  return nullptr;
}

// ---- database folders ----

TDataDirectory* TDataSession::OpenDirectory(std::string_view database_name, std::string_view folder_path,
                                            bool match_name, bool by_name_without_request, bool keep_tables_open) {
  std::string name = TrimText(database_name);
  if (remote_) {
    for (auto& folder : directories_) {
      if (SameTableName(TrimText(folder->DatabaseName()), name)) {
        folder->AddRef();
        return folder.get();
      }
    }
    RemoteSessionLink::OpenedDirectory opened;
    if (!by_name_without_request) opened = remote_->OpenDirectory(database_name, keep_tables_open);
    auto folder = std::make_unique<TDataDirectory>(this, std::string_view(), database_name);
    folder->SetRemoteState(opened.handle, opened.read_only);
    folder->AddRef();
    folder->SetKeepTablesOpen(keep_tables_open);
    directories_.push_back(std::move(folder));
    return directories_.back().get();
  }

  std::string path = CleanPath(folder_path);
  if (IsMemoryDatabaseName(name)) {
    path = path.empty() ? std::string() : IncludeTrailingSlash(path);
  } else if (path.empty()) {
    char buffer[4096];
    path = getcwd(buffer, sizeof buffer) != nullptr ? IncludeTrailingSlash(CleanPath(buffer)) : "./";
  } else {
    path = IncludeTrailingSlash(path);
  }
  if (path.size() > 255) path.resize(255);

  for (auto& folder : directories_) {
    // Paths compare exactly, as the file system does; names ignore case.
    if (folder->Path() != path) continue;
    if (match_name && !SameTableName(TrimText(folder->DatabaseName()), name.substr(0, kDatabaseNameLimit))) continue;
    folder->AddRef();
    return folder.get();
  }
  auto folder = std::make_unique<TDataDirectory>(this, path, name);
  folder->AddRef();
  folder->SetKeepTablesOpen(keep_tables_open);
  directories_.push_back(std::move(folder));
  return directories_.back().get();
}

void TDataSession::CloseDirectory(TDataDirectory* folder, bool local_only) {
  auto it = std::find_if(directories_.begin(), directories_.end(),
                         [folder](const std::unique_ptr<TDataDirectory>& f) { return f.get() == folder; });
  if (it == directories_.end() || folder->RefCount() == 0) return;
  folder->Release();
  if (folder->RefCount() > 0) return;
  if (remote_ && !local_only) {
    try {
      remote_->CloseDirectory(folder->RemoteHandle());
    } catch (...) {
      // The folder is freed whatever the server answered.
    }
  }
  std::unique_ptr<TDataDirectory> owned = std::move(*it);
  directories_.erase(it);
  owned.reset();
}

// ---- handlers ----

bool TDataSession::DoPassword() { return password_handler_ ? password_handler_(*this) : false; }

void TDataSession::DoProcedureProgress(std::string_view status, int percent, bool& abort) {
  if (procedure_progress_) procedure_progress_(status, percent, abort);
}

void TDataSession::DoSendProgress(uint32_t bytes, uint16_t percent) {
  if (send_progress_ && !(remote_ && remote_->PingPending())) send_progress_(bytes, percent);
}

void TDataSession::DoReceiveProgress(uint32_t bytes, uint16_t percent) {
  if (receive_progress_ && !(remote_ && remote_->PingPending())) receive_progress_(bytes, percent);
}

void TDataSession::DoTrace(const TTraceRecord& record) {
  if (!trace_handler_) return;
  try {
    trace_handler_(record);
  } catch (...) {
    // A trace is a bystander: the exchange it reports goes on.
  }
}

std::string TDataSession::ResolveDatabasePath(std::string_view database_name) {
  return database_path_ ? database_path_(database_name) : std::string();
}

uint32_t TDataSession::GetDatabaseRights(std::string_view database_name) {
  return database_rights_ ? database_rights_(database_name) : 0;
}

void TDataSession::CheckDatabaseRight(std::string_view database_name, uint8_t right) {
  if (right_check_) right_check_(database_name, right);
}

}  // namespace kvdb

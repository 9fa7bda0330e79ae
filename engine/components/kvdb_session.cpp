// The session component: settings, activation, databases and passwords.
#include "engine/components/kvdb_session.h"

#include <algorithm>

#include "engine/components/kvdb_database.h"
#include "engine/core/text_routines.h"
#include "engine/storage/remote_session.h"

namespace kvdb {

using db::DatabaseError;
using db::DatabaseErrorFmt;

namespace {

// SetSessionName and SetAutoSessionName raise this text themselves, while the remote settings
// reach it through Refused and CheckInactive.
constexpr const char* kActiveText = "Cannot perform this operation on an active session";
constexpr const char* kInactiveText = "Cannot perform this operation on an inactive session";

// Gives null for a null pointer as well as for a registered session of another class, so callers
// test the result before using it.
TKVDBSession* AsSession(SessionComponentBase* s) { return dynamic_cast<TKVDBSession*>(s); }

// The limit counts bytes, not characters. A shorter text passes whole, since substr stops at the
// end of the view.
std::string Cut255(std::string_view s) { return std::string(s.substr(0, 255)); }

// The engine session's private folder for a component's setting: without a
// folder of its own the session keeps its temporary tables in the engine's
// folder of this user alone, not in whatever folder the process runs in,
// which others may read or write.
std::string EnginePrivateDir(const std::string& setting) {
  // Only the value handed to the engine is replaced here. The component's own setting stays empty,
  // so PrivateDir() still reports that no folder was chosen.
  return setting.empty() ? PrivateTempFolder() : Cut255(setting);
}

}  // namespace

TKVDBSession* DefaultSession() {
  TKVDBEngine* engine = GetEngineComponent();
  // A default session already registered is reused. The steps below run only when there is none or
  // when it is not a TKVDBSession.
  if (TKVDBSession* s = AsSession(engine->DefaultSession())) return s;
  // Registered with the engine component, which frees it at the end.
  auto* session = new TKVDBSession();
  session->SetSessionName("Default");
  engine->SetDefaultSession(session);
  return session;
}

// With an owner given, construction fails if that owner already has a session with automatic
// naming. The check comes before AddSession, so a refused object is never registered. Without an
// owner there is no such check.
TKVDBSession::TKVDBSession(const void* owner) : engine_component_(GetEngineComponent()), owner_(owner) {
  if (owner_) {
    for (SessionComponentBase* s : engine_component_->Sessions())
      if (TKVDBSession* k = AsSession(s); k && k->owner_ == owner_ && k->auto_session_name_)
        DatabaseError("This auto-session already exists");
  }
  engine_component_->AddSession(this);
}

TKVDBSession::~TKVDBSession() {
  try {
    // Closes the databases and the engine session while this object is still registered and its
    // members are intact. An OnShutdown handler runs here too if the session was active, and an
    // exception from it must not leave the destructor.
    SetActive(false);
  } catch (...) {
    // Going away regardless.
  }
  // EngineComponentGone sets this pointer to null when the engine component goes first, and then
  // there is nothing left to unregister from.
  if (engine_component_) {
    engine_component_->ReleaseAutoSessionNumber(auto_number_);
    engine_component_->RemoveSession(this);
  }
  // Databases placed by the program stay; they close and fall back to the
  // default session (or to none when this was it).
  for (TKVDBDatabase* d : std::vector<TKVDBDatabase*>(databases_)) d->SessionRemoved();
  // The list of plain pointers is emptied before the temporaries are destroyed, so it holds no
  // pointer to a freed database while their destructors run.
  databases_.clear();
  temporaries_.clear();
}

TKVDBSession* TKVDBSession::ForEngineSession(TDataSession& session) {
  // A second call for the same engine session returns the first wrapper, so settings and handlers
  // placed on it are kept.
  if (auto* existing = dynamic_cast<TKVDBSession*>(session.GetAttachedComponent())) return existing;
  auto wrapper = std::make_unique<TKVDBSession>();
  TKVDBSession* raw = wrapper.get();
  // The wrapper is attached before ownership moves to the engine session. The raw pointer is taken
  // first because the unique_ptr is empty after the move.
  raw->AttachEngineSession(&session);
  session.SetAttachedComponent(std::move(wrapper));
  return raw;
}

// False once the engine component is gone, even for the session that was the default until then.
bool TKVDBSession::IsDefault() const { return engine_component_ && engine_component_->DefaultSession() == this; }

void TKVDBSession::CheckActive() const {
  if (!Active()) DatabaseError(kInactiveText, this);
}

void TKVDBSession::CheckInactive() const {
  if (Active()) DatabaseError(kActiveText, this);
}

// ---------------------------------------------------------------------------
// Activation

void TKVDBSession::SetActive(bool active) {
  // Asking for the state the session is already in does nothing, so OnStartup and OnShutdown do
  // not run again. OpenDatabase relies on this when it activates on every call.
  if (active == Active()) return;
  if (!active) {
    Deactivate();
    return;
  }
  if (engine_component_->EngineType() == etServer && session_type_ == stRemote)
    DatabaseError("Cannot activate a remote session with the server engine", this);
  // The engine must be running before TDataSession::Create below is given it.
  engine_component_->SetActive(true);
  // The handler runs while the session still counts as inactive and before the name is checked, so
  // it can still set the session name and the remote settings that are refused later.
  if (OnStartup) OnStartup(*this);
  if (session_name_.empty()) DatabaseError("Session name is missing", this);
  // The default session is started before any other session. The IsDefault test keeps the default
  // session from calling itself without end.
  if (!IsDefault()) DefaultSession()->SetActive(true);
  // From this assignment on Active() is true, so a handler called during the rest of the
  // activation can no longer change the refused settings. A failure after this point has to go
  // through Deactivate.
  engine_session_ = TDataSession::Create(&engine_component_->Engine());
  attached_ = false;
  try {
    // The engine session's name is the component's name, an underscore and this object's address
    // in decimal, so it differs from what SessionName() returns.
    engine_session_->SetSessionName(Cut255(session_name_ + "_" + std::to_string(reinterpret_cast<uintptr_t>(this))));
    engine_session_->SetPrivateDir(EnginePrivateDir(private_dir_));
    engine_session_->SetStrictChangeDetection(strict_change_detection_);
    engine_session_->SetForceBufferFlush(force_buffer_flush_);
    engine_session_->SetLockRetryCount(lock_retry_count_);
    engine_session_->SetLockWaitTime(lock_wait_time_);
    engine_session_->SetLockProtocol(lock_protocol_);
    engine_session_->SetProgressSteps(progress_steps_);
    // Installed before any remote link exists, so local and remote sessions both answer password
    // requests through DoPassword.
    InstallPasswordHandler();
    engine_session_->SetApplicationAccess(true);
    if (session_type_ == stRemote) {
      // The values are copied into a block for the client at this moment. A later change reaches
      // the link only through the setters that call RemoteLink().
      RemoteSettings remote;
      remote.address = Cut255(remote_address_);
      remote.host = Cut255(remote_host_);
      remote.port = remote_port_;
      remote.service = Cut255(remote_service_);
      remote.user = Cut255(remote_user_);
      remote.password = Cut255(remote_password_);
      remote.encryption = remote_encryption_;
      remote.encryption_password = Cut255(remote_encryption_password_);
      remote.tls = remote_tls_;
      remote.tls_fingerprint = remote_tls_fingerprint_;
      remote.tls_ca_file = remote_tls_ca_file_;
      remote.compression = remote_compression_;
      remote.timeout_seconds = remote_timeout_;
      remote.ping = remote_ping_;
      remote.ping_interval_seconds = remote_ping_interval_;
      remote.trace = remote_trace_;
      TRemoteSession* link = TRemoteSession::Attach(*engine_session_, remote);
      // The order matters: the link connects first, then gets its handlers, and Login comes last
      // because it may need the login handler to ask for a user name and password.
      link->Connect();
      InstallRemoteHandlers(*link);
      try {
        link->Login();
      } catch (...) {
        // The login handler is removed whether or not the login succeeds, so it is attached only
        // for the length of this activation.
        link->SetLoginHandler(nullptr);
        throw;
      }
      link->SetLoginHandler(nullptr);
      // The settings above were set before the session was remote.
      link->SendSessionParams();
    }
  } catch (...) {
    // Takes back a half-finished activation: the link is logged out, the engine session removed
    // and Active() is false again. OnShutdown runs in this case too, so a handler may see it for a
    // session that never became usable.
    Deactivate();
    throw;
  }
}

void TKVDBSession::InstallPasswordHandler() {
  // The handler captures this component, so the component has to outlive the engine session's use
  // of it.
  engine_session_->SetPasswordHandler([this](TDataSession&) { return DoPassword(); });
}

TRemoteSession* TKVDBSession::RemoteLink() const {
  // Null both for an inactive session and for a local one, which lets the setters skip the live
  // update with a single test.
  return engine_session_ ? dynamic_cast<TRemoteSession*>(engine_session_->Remote()) : nullptr;
}

void TKVDBSession::InstallRemoteHandlers(TRemoteSession& link) {
  link.SetLoginHandler([this](std::string& user, std::string& password) { return DoRemoteLogin(user, password); });
  // An event not assigned at activation leaves the client's own behaviour:
  // a reply that does not come is the lost connection's error, not a silent
  // abort.
  if (OnRemoteTimeout)
    link.SetTimeoutHandler([this](bool& stay) {
      // Tested again at call time, because the program may clear the event after activation while
      // this handler stays installed. Calling an empty std::function would throw.
      if (OnRemoteTimeout) OnRemoteTimeout(*this, stay);
    });
  if (OnRemoteReconnect)
    link.SetReconnectHandler([this](bool& go_on, bool& stop_asking) {
      if (OnRemoteReconnect) OnRemoteReconnect(*this, go_on, stop_asking);
    });
  // Only the events assigned at activation listen: a session nobody watches
  // sends and receives its messages whole.
  if (OnRemoteSendProgress)
    engine_session_->SetRemoteSendProgressHandler([this](uint32_t bytes, uint16_t percent) {
      if (OnRemoteSendProgress) OnRemoteSendProgress(*this, int32_t(bytes), percent);
    });
  if (OnRemoteReceiveProgress)
    engine_session_->SetRemoteReceiveProgressHandler([this](uint32_t bytes, uint16_t percent) {
      if (OnRemoteReceiveProgress) OnRemoteReceiveProgress(*this, int32_t(bytes), percent);
    });
  if (OnRemoteTrace)
    engine_session_->SetRemoteTraceHandler([this](const TTraceRecord& record) {
      if (OnRemoteTrace) OnRemoteTrace(*this, record);
    });
  if (OnRemoteProcedureProgress)
    link.SetProcedureProgressHandler([this](std::string_view status, int percent, bool& abort) {
      // The percentage is clamped before the cast to an unsigned type: 130 is reported as 100, and
      // -5 as 0 instead of wrapping to 65531.
      if (OnRemoteProcedureProgress)
        OnRemoteProcedureProgress(*this, std::string(status), uint16_t(std::clamp(percent, 0, 100)), abort);
    });
}

bool TKVDBSession::DoRemoteLogin(std::string& user, std::string& password) {
  // No login dialog in this program: without a handler the login gives up.
  if (!OnRemoteLogin) return false;
  // Preset to true, so a handler that only fills in the user name and password lets the login go
  // on. It must set the flag to false to give up.
  bool go_on = true;
  OnRemoteLogin(*this, user, password, go_on);
  // What the handler typed is cut to the same length as the stored user and password that
  // SetActive passes on.
  user = Cut255(user);
  password = Cut255(password);
  return go_on;
}

void TKVDBSession::Deactivate() {
  // Walks backwards by index because closing or freeing a database can take entries out of the
  // list. If five entries shrink to two while the last is handled, indexes 3 and 2 are skipped and
  // the walk goes on at 1.
  for (size_t i = databases_.size(); i-- > 0;) {
    if (i >= databases_.size()) continue;
    TKVDBDatabase* d = databases_[i];
    // A temporary database is owned by this session and is destroyed. One placed by the program is
    // only closed and stays in the list for the next activation.
    if (d->temporary_)
      FreeTemporary(d);
    else
      d->Close();
  }
  if (engine_session_) {
    // The member is cleared before the teardown, so Active() is already false and DoPassword
    // refuses while the logout runs. The local pointer carries the work on.
    TDataSession* s = engine_session_;
    engine_session_ = nullptr;
    if (auto* remote = dynamic_cast<TRemoteSession*>(s->Remote())) {
      // Logout comes before the handlers are removed, so they are still in place for it. They
      // capture this component and are then detached before the engine session is removed.
      remote->Logout();
      remote->SetLoginHandler(nullptr);
      remote->SetTimeoutHandler(nullptr);
      remote->SetReconnectHandler(nullptr);
      remote->SetProcedureProgressHandler(nullptr);
      s->SetRemoteSendProgressHandler(nullptr);
      s->SetRemoteReceiveProgressHandler(nullptr);
      s->SetRemoteTraceHandler(nullptr);
    }
    // An attached engine session is left in place because this component does not own it. Without
    // an engine component there is no engine to remove it from.
    if (!attached_ && engine_component_) engine_component_->Engine().RemoveSession(s);
  }
  // Runs after everything is closed, so the handler sees an inactive session and can change the
  // settings that are refused while active.
  if (OnShutdown) OnShutdown(*this);
}

void TKVDBSession::AttachEngineSession(TDataSession* session) {
  // The members are written directly because the session counts as active from here on, and
  // SetSessionName would refuse. Copying the engine session's values makes the getters agree with
  // it. KeepConnections and the remote settings are not read from it and keep what the component
  // had.
  engine_session_ = session;
  attached_ = true;
  session_name_ = session->SessionName();
  private_dir_ = session->GetPrivateDir();
  strict_change_detection_ = session->StrictChangeDetection();
  force_buffer_flush_ = session->ForceBufferFlush();
  lock_retry_count_ = session->LockRetryCount();
  lock_wait_time_ = session->LockWaitTime();
  lock_protocol_ = session->LockProtocol();
  progress_steps_ = session->ProgressSteps();
  InstallPasswordHandler();
}

// ---------------------------------------------------------------------------
// Names

void TKVDBSession::SetSessionName(std::string_view name) {
  // This comparison is exact, while the search for duplicates below ignores case. Changing "main"
  // to "Main" therefore goes through, because the session skips itself in that search.
  if (name == session_name_) return;
  // An automatic name cannot be changed by hand. making_name_ is set only while
  // MakeAutoSessionName calls in here.
  if (auto_session_name_ && !making_name_)
    DatabaseError("Cannot perform this operation on the active auto-session", this);
  if (Active()) DatabaseError(kActiveText, this);
  for (SessionComponentBase* s : engine_component_->Sessions())
    if (s != this && SameTextIgnoringCase(s->SessionName(), name))
      DatabaseErrorFmt("Session name '%s' already exists", name, this);
  session_name_ = std::string(name);
}

void TKVDBSession::SetAutoSessionName(bool on) {
  if (on == auto_session_name_) return;
  if (on) {
    if (Active()) DatabaseError(kActiveText, this);
    // Automatic naming is refused when the owner has any other session, whether or not that one is
    // named automatically. Sessions without an owner are not compared.
    if (owner_) {
      for (SessionComponentBase* s : engine_component_->Sessions())
        if (TKVDBSession* k = AsSession(s); k && k != this && k->owner_ == owner_)
          DatabaseError("The active auto-session can be the only active session", this);
    }
    // The number is taken before the name is built, since MakeAutoSessionName puts it into the
    // name.
    auto_number_ = engine_component_->AllocAutoSessionNumber();
    auto_session_name_ = true;
    MakeAutoSessionName();
  } else {
    // Switching off gives the number back but leaves the generated name in place, and from then on
    // it can be changed by hand.
    auto_session_name_ = false;
    engine_component_->ReleaseAutoSessionNumber(auto_number_);
    auto_number_ = -1;
  }
}

void TKVDBSession::SetName(std::string_view name) {
  TComponent::SetName(name);
  // The automatic name contains the component's name, so it is rebuilt after each renaming.
  if (auto_session_name_) MakeAutoSessionName();
}

void TKVDBSession::MakeAutoSessionName() {
  // Lets SetSessionName accept the name in spite of automatic naming. It is reset on the error
  // path too, or later changes by hand would slip through.
  making_name_ = true;
  try {
    // The number counts from zero and is shown from one: a component named "Session" with number 0
    // gets the name "Session_1".
    SetSessionName(Name() + "_" + std::to_string(auto_number_ + 1));
  } catch (...) {
    making_name_ = false;
    throw;
  }
  making_name_ = false;
  // Databases of the same owner follow the name.
  if (!owner_) return;
  // Goes through the databases of every session, not just this one, since a database of the same
  // owner may still be bound elsewhere. The inner loop runs over a copy because changing a
  // database's session name can change the list it came from.
  for (SessionComponentBase* s : engine_component_->Sessions()) {
    TKVDBSession* k = AsSession(s);
    if (!k) continue;
    for (TKVDBDatabase* d : std::vector<TKVDBDatabase*>(k->databases_))
      if (d->Owner() == owner_ && !SameTextIgnoringCase(d->SessionName(), session_name_))
        d->SetSessionName(session_name_);
  }
}

// ---------------------------------------------------------------------------
// Settings

void TKVDBSession::SetForceBufferFlush(bool on) {
  // The value is kept in the component and also passed to a running engine session. While inactive
  // it only waits here, and the next SetActive hands it over. The lock, progress and change
  // detection setters work the same way.
  force_buffer_flush_ = on;
  if (engine_session_) engine_session_->SetForceBufferFlush(on);
}
void TKVDBSession::SetLockRetryCount(uint8_t n) {
  lock_retry_count_ = n;
  if (engine_session_) engine_session_->SetLockRetryCount(n);
}
void TKVDBSession::SetLockWaitTime(uint16_t ms) {
  lock_wait_time_ = ms;
  if (engine_session_) engine_session_->SetLockWaitTime(ms);
}
void TKVDBSession::SetLockProtocol(TLockProtocol p) {
  lock_protocol_ = p;
  if (engine_session_) engine_session_->SetLockProtocol(p);
}
void TKVDBSession::SetPrivateDir(std::string_view dir) {
  if (dir == private_dir_) return;
  private_dir_ = std::string(dir);
  // Goes through EnginePrivateDir as activation does, so clearing the folder on a running session
  // switches it to the user's own temporary folder.
  if (engine_session_) engine_session_->SetPrivateDir(EnginePrivateDir(private_dir_));
}
void TKVDBSession::SetProgressSteps(uint16_t steps) {
  if (steps > 100) return;
  progress_steps_ = steps;
  if (engine_session_) engine_session_->SetProgressSteps(steps);
}
void TKVDBSession::SetStrictChangeDetection(bool on) {
  strict_change_detection_ = on;
  if (engine_session_) engine_session_->SetStrictChangeDetection(on);
}
void TKVDBSession::SetSessionType(TSessionType t) {
  // Despite its name, Refused returns true when the new value may be stored. It returns false for
  // an unchanged value, even while active, and raises an error for a different value on an active
  // session. The other setters below that use it follow the same rule.
  if (Refused(session_type_, t)) session_type_ = t;
}
void TKVDBSession::SetRemoteEncryption(bool on) {
  if (Refused(remote_encryption_, on)) remote_encryption_ = on;
}
void TKVDBSession::SetRemoteEncryptionPassword(std::string_view v) {
  if (Refused(remote_encryption_password_, v)) remote_encryption_password_ = std::string(v);
}
void TKVDBSession::SetRemoteTls(bool on) {
  if (Refused(remote_tls_, on)) remote_tls_ = on;
}
void TKVDBSession::SetRemoteTlsFingerprint(std::string_view v) {
  if (Refused(remote_tls_fingerprint_, v)) remote_tls_fingerprint_ = std::string(v);
}
void TKVDBSession::SetRemoteTlsCaFile(std::string_view v) {
  if (Refused(remote_tls_ca_file_, v)) remote_tls_ca_file_ = std::string(v);
}
void TKVDBSession::SetRemoteHost(std::string_view v) {
  if (Refused(remote_host_, v)) remote_host_ = std::string(v);
}
void TKVDBSession::SetRemoteAddress(std::string_view v) {
  if (Refused(remote_address_, v)) remote_address_ = std::string(v);
}
void TKVDBSession::SetRemotePort(int32_t port) {
  if (Refused(remote_port_, port)) remote_port_ = port;
}
void TKVDBSession::SetRemoteService(std::string_view v) {
  if (Refused(remote_service_, v)) remote_service_ = std::string(v);
}
void TKVDBSession::SetRemoteUser(std::string_view v) {
  if (Refused(remote_user_, v)) remote_user_ = std::string(v);
}
void TKVDBSession::SetRemotePassword(std::string_view v) {
  if (Refused(remote_password_, v)) remote_password_ = std::string(v);
}
void TKVDBSession::SetRemoteTrace(bool on) {
  remote_trace_ = on;
  // Takes effect at once on a connected remote session. Otherwise the stored value goes out with
  // the settings block at the next activation.
  if (TRemoteSession* link = RemoteLink()) link->SetTrace(on);
}
void TKVDBSession::SetRemoteCompression(uint8_t level) {
  remote_compression_ = level;
  if (TRemoteSession* link = RemoteLink()) link->SetCompression(level);
}
void TKVDBSession::SetRemoteTimeout(uint16_t seconds) {
  // The raised value is both stored and sent, so a request for 10 seconds reads back as 60.
  remote_timeout_ = std::max<uint16_t>(seconds, 60);
  if (TRemoteSession* link = RemoteLink()) link->SetTimeout(remote_timeout_);
}
void TKVDBSession::SetRemotePing(bool on) {
  remote_ping_ = on;
  // The link takes the switch and the interval together, so each of the two setters sends the
  // other's current value along.
  if (TRemoteSession* link = RemoteLink()) link->SetPing(remote_ping_, remote_ping_interval_);
}
void TKVDBSession::SetRemotePingInterval(uint16_t seconds) {
  remote_ping_interval_ = std::max<uint16_t>(seconds, 30);
  if (TRemoteSession* link = RemoteLink()) link->SetPing(remote_ping_, remote_ping_interval_);
}

// ---------------------------------------------------------------------------
// Passwords

void TKVDBSession::AddPassword(std::string_view text) {
  // Raises an error when inactive, which is what makes the unchecked use of engine_session_ below
  // valid.
  CheckActive();
  // Cut to the same length as in RemovePassword, so an overlong text given to both calls refers to
  // the same password.
  engine_session_->AddPassword(text.substr(0, 255));
}

void TKVDBSession::RemovePassword(std::string_view text) {
  CheckActive();
  engine_session_->RemovePassword(text.substr(0, 255));
}

void TKVDBSession::RemoveAllPasswords() {
  CheckActive();
  engine_session_->RemoveAllPasswords();
}

bool TKVDBSession::DoPassword() {
  if (OnPassword) {
    bool go_on = false;
    // The count is taken before the handler runs and compared afterwards, so a handler that
    // removes one password and adds another does not count as progress. The session is tested
    // again after the call because the handler may have deactivated it.
    const size_t before = engine_session_ ? engine_session_->PasswordCount() : 0;
    OnPassword(*this, go_on);
    // Trying again with the same passwords would only ask again, for ever.
    return go_on && engine_session_ && engine_session_->PasswordCount() > before;
  }
  // No password dialog in this program; a server never asks one.
  return false;
}

// ---------------------------------------------------------------------------
// Databases

void TKVDBSession::AddDatabase(TKVDBDatabase* database) {
  // Adding a database twice keeps a single entry, so Deactivate handles it once.
  if (std::find(databases_.begin(), databases_.end(), database) == databases_.end()) databases_.push_back(database);
}

void TKVDBSession::RemoveDatabase(TKVDBDatabase* database) {
  databases_.erase(std::remove(databases_.begin(), databases_.end(), database), databases_.end());
}

TKVDBDatabase* TKVDBSession::FindDatabase(std::string_view name) const {
  // Names are kept with "\" for "/", as the database component stores them.
  std::string wanted = Cut255(name);
  // The search text gets the same form as the stored names: "data/sales" is looked up as
  // "data\sales". Case does not matter, and the first match in the order of adding wins.
  std::replace(wanted.begin(), wanted.end(), '/', '\\');
  for (TKVDBDatabase* d : databases_)
    if (SameTextIgnoringCase(d->DatabaseName(), wanted)) return d;
  return nullptr;
}

void TKVDBSession::FreeTemporary(TKVDBDatabase* database) {
  // Looks only among the databases this session owns, so a pointer to one placed by the program is
  // left alone.
  auto it = std::find_if(temporaries_.begin(), temporaries_.end(), [&](const auto& p) { return p.get() == database; });
  if (it == temporaries_.end()) return;
  // Taken out of the list before it is destroyed, so the list is already consistent if the
  // destructor calls back into this session. A nested call for the same database then finds
  // nothing and returns.
  std::unique_ptr<TKVDBDatabase> doomed = std::move(*it);
  temporaries_.erase(it);
  doomed.reset();
}

TKVDBDatabase* TKVDBSession::OpenDatabase(std::string_view name) {
  // Opening a database activates the session if needed, with the startup event and, for a remote
  // session, the login.
  SetActive(true);
  TKVDBDatabase* database = FindDatabase(name);
  bool made = false;
  if (!database) {
    // The list takes ownership before the database is configured, so FreeTemporary can clean up
    // after a failure in any of the steps below.
    temporaries_.push_back(std::make_unique<TKVDBDatabase>(this, nullptr));
    database = temporaries_.back().get();
    database->temporary_ = true;
    made = true;
    try {
      database->SetDatabaseName(name);
      // A remote session passes the name on as the database's name at the server. Locally it
      // becomes a folder only if it looks like one and does not name a memory database.
      if (session_type_ == stRemote)
        database->SetRemoteDatabase(name);
      else if (IsDirectoryName(name) && !IsMemoryDatabase(name))
        database->SetDirectoryName(name);
      database->SetKeepConnection(keep_connections_);
    } catch (...) {
      FreeTemporary(database);
      throw;
    }
  }
  try {
    database->Open();
  } catch (...) {
    // Only a database made by this call is freed after a failed open. One that was found may be in
    // use by other callers.
    if (made) FreeTemporary(database);
    throw;
  }
  // Counted only after a successful open, so a failed call leaves nothing for CloseDatabase to
  // undo.
  ++database->use_count_;
  return database;
}

void TKVDBSession::CloseDatabase(TKVDBDatabase* database) {
  if (!database) return;
  // Stops at zero, so one call too many does not wrap the count.
  if (database->use_count_ > 0) --database->use_count_;
  // With keep_connection_ set, which temporaries take from keep_connections_ (true by default),
  // the database stays open at zero and the next OpenDatabase can find it. Deactivate ends it at
  // the latest.
  if (database->use_count_ == 0 && !database->keep_connection_) {
    if (database->temporary_) {
      // A database already being destroyed may arrive here from its own teardown, and freeing it
      // again would destroy it twice.
      if (!database->destroying_) FreeTemporary(database);
    } else {
      database->Close();
    }
  }
}

void TKVDBSession::GetTableNames(std::string_view database_name, std::vector<std::string>& list) {
  list.clear();
  TKVDBDatabase* database = OpenDatabase(database_name);
  try {
    // Without a directory object the list stays empty, as cleared above, and no error is raised.
    if (database->Directory()) list = database->Directory()->GetTableNames();
  } catch (...) {
    // The use count raised by OpenDatabase is given back on the error path as well, or the
    // database would count as in use from then on.
    CloseDatabase(database);
    throw;
  }
  CloseDatabase(database);
}

}  // namespace kvdb

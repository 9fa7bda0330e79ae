// TKVDBSession: the component through which a program opens one engine
// session.
//
// It holds the session's settings, owns the engine session while active (or
// only attaches to one the engine made itself), keeps the database components
// bound to it, lends temporary databases to callers that name a database or
// folder no component names, and carries the table passwords. Every session
// registers with the engine component; the one named "Default" is the
// default session the others fall back to.
//
// Ownership: a session the program creates is its program's (or, when still
// registered at the end, the engine component's); a wrapper of an engine
// session (AttachEngineSession) belongs to that engine session alone, which
// frees it with itself.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/kvdb_engine.h"
#include "engine/core/base_objects.h"
#include "engine/storage/data_session.h"
#include "platform/db/db_common.h"

namespace kvdb {

class TKVDBDatabase;
class TRemoteSession;

enum TSessionType : uint8_t { stLocal = 0, stRemote = 1 };

class TKVDBSession : public db::TComponent, public SessionComponentBase, public AttachedComponent {
 public:
  using NotifyEvent = std::function<void(TKVDBSession&)>;
  using PasswordEvent = std::function<void(TKVDBSession&, bool& continue_)>;

  // `owner`: the component holding this one (auto-session names are unique
  // per owner); none for a session of its own.
  explicit TKVDBSession(const void* owner = nullptr);
  ~TKVDBSession() override;
  TKVDBSession(const TKVDBSession&) = delete;
  TKVDBSession& operator=(const TKVDBSession&) = delete;

  // The wrapper component of an engine session the engine made, made on
  // first need and owned by that engine session.
  static TKVDBSession* ForEngineSession(TDataSession& session);

  // ---- SessionComponentBase ----
  std::string SessionName() const override { return session_name_; }
  void SetActive(bool active) override;
  bool Attached() const override { return attached_; }
  void EngineComponentGone() override { engine_component_ = nullptr; }

  bool Active() const { return engine_session_ != nullptr; }
  TDataSession* EngineSession() const { return engine_session_; }
  bool IsDefault() const;
  void CheckActive() const;
  void CheckInactive() const;

  // ---- properties ----
  void SetSessionName(std::string_view name);
  bool AutoSessionName() const { return auto_session_name_; }
  void SetAutoSessionName(bool on);
  void SetName(std::string_view name) override;
  static constexpr std::string_view kEngineVersion = "4.25 Build 5";
  std::string EngineVersion() const { return std::string(kEngineVersion); }
  void SetEngineVersion(std::string_view) {}
  bool ForceBufferFlush() const { return force_buffer_flush_; }
  void SetForceBufferFlush(bool on);
  bool KeepConnections() const { return keep_connections_; }
  void SetKeepConnections(bool on) { keep_connections_ = on; }
  uint8_t LockRetryCount() const { return lock_retry_count_; }
  void SetLockRetryCount(uint8_t n);
  uint16_t LockWaitTime() const { return lock_wait_time_; }
  void SetLockWaitTime(uint16_t ms);
  TLockProtocol LockProtocol() const { return lock_protocol_; }
  void SetLockProtocol(TLockProtocol p);
  const std::string& PrivateDir() const { return private_dir_; }
  void SetPrivateDir(std::string_view dir);
  uint16_t ProgressSteps() const { return progress_steps_; }
  void SetProgressSteps(uint16_t steps);  // above 100 ignored
  bool StrictChangeDetection() const { return strict_change_detection_; }
  void SetStrictChangeDetection(bool on);

  // Remote settings: those refused while active are given to the remote
  // client at activation; compression, time-out and pinging also at once.
  TSessionType SessionType() const { return session_type_; }
  void SetSessionType(TSessionType t);
  bool RemoteEncryption() const { return remote_encryption_; }
  void SetRemoteEncryption(bool on);
  const std::string& RemoteEncryptionPassword() const { return remote_encryption_password_; }
  void SetRemoteEncryptionPassword(std::string_view v);
  // The connection in TLS, and how the server's certificate is trusted: a
  // pinned SHA-256 fingerprint, or else a file of CA certificates (else the
  // system's).
  bool RemoteTls() const { return remote_tls_; }
  void SetRemoteTls(bool on);
  const std::string& RemoteTlsFingerprint() const { return remote_tls_fingerprint_; }
  void SetRemoteTlsFingerprint(std::string_view v);
  const std::string& RemoteTlsCaFile() const { return remote_tls_ca_file_; }
  void SetRemoteTlsCaFile(std::string_view v);
  uint8_t RemoteCompression() const { return remote_compression_; }
  void SetRemoteCompression(uint8_t level);
  const std::string& RemoteHost() const { return remote_host_; }
  void SetRemoteHost(std::string_view v);
  const std::string& RemoteAddress() const { return remote_address_; }
  void SetRemoteAddress(std::string_view v);
  int32_t RemotePort() const { return remote_port_; }
  void SetRemotePort(int32_t port);
  const std::string& RemoteService() const { return remote_service_; }
  void SetRemoteService(std::string_view v);
  bool RemoteTrace() const { return remote_trace_; }
  void SetRemoteTrace(bool on);
  const std::string& RemoteUser() const { return remote_user_; }
  void SetRemoteUser(std::string_view v);
  const std::string& RemotePassword() const { return remote_password_; }
  void SetRemotePassword(std::string_view v);
  uint16_t RemoteTimeout() const { return remote_timeout_; }
  void SetRemoteTimeout(uint16_t seconds);  // at least 60
  bool RemotePing() const { return remote_ping_; }
  void SetRemotePing(bool on);
  uint16_t RemotePingInterval() const { return remote_ping_interval_; }
  void SetRemotePingInterval(uint16_t seconds);  // at least 30

  // ---- events ----
  NotifyEvent OnStartup, OnShutdown;
  PasswordEvent OnPassword;
  // Remote sessions: the handler's values go back to the remote client.
  // Login: user name and password in and out, continue preset true.
  using RemoteLoginEvent =
      std::function<void(TKVDBSession&, std::string& user, std::string& password, bool& continue_)>;
  // A reply that did not come within RemoteTimeout; stay connected preset false.
  using RemoteTimeoutEvent = std::function<void(TKVDBSession&, bool& stay_connected)>;
  // The connection broke and can be made again; continue preset true.
  using RemoteReconnectEvent = std::function<void(TKVDBSession&, bool& continue_, bool& stop_asking)>;
  using RemoteProcedureProgressEvent =
      std::function<void(TKVDBSession&, const std::string& status, uint16_t percent, bool& abort)>;
  // A request on its way out, a reply on its way in: the bytes so far and
  // the percent of the whole.
  using RemoteProgressEvent = std::function<void(TKVDBSession&, int32_t num_bytes, uint16_t percent_done)>;
  // One record per connect, reconnect, disconnect, request and reply while
  // RemoteTrace is set.
  using RemoteTraceEvent = std::function<void(TKVDBSession&, const TTraceRecord& record)>;
  RemoteLoginEvent OnRemoteLogin;
  RemoteTimeoutEvent OnRemoteTimeout;
  RemoteProgressEvent OnRemoteSendProgress;
  RemoteProgressEvent OnRemoteReceiveProgress;
  RemoteTraceEvent OnRemoteTrace;
  RemoteReconnectEvent OnRemoteReconnect;
  RemoteProcedureProgressEvent OnRemoteProcedureProgress;
  // Asked by the remote client when it has no user name or password, or the
  // server refused them: false gives up.
  bool DoRemoteLogin(std::string& user, std::string& password);

  // ---- passwords (active sessions only) ----
  void AddPassword(std::string_view text);
  void RemovePassword(std::string_view text);
  void RemoveAllPasswords();
  // Asked by the engine session when a table needs a password it does not
  // hold: true only when the handler said go on AND added a password, so the
  // engine never retries with nothing new.
  bool DoPassword();

  // ---- databases ----
  // An open database component for a name or folder, its use count raised.
  TKVDBDatabase* OpenDatabase(std::string_view name);
  // Lowers the use count; at 0 without KeepConnection a temporary database
  // is freed and any other closed.
  void CloseDatabase(TKVDBDatabase* database);
  TKVDBDatabase* FindDatabase(std::string_view name) const;
  void GetTableNames(std::string_view database_name, std::vector<std::string>& list);
  void AddDatabase(TKVDBDatabase* database);
  void RemoveDatabase(TKVDBDatabase* database);
  const std::vector<TKVDBDatabase*>& Databases() const { return databases_; }
  const void* Owner() const { return owner_; }

  // Takes an engine session made by the engine, without owning it.
  void AttachEngineSession(TDataSession* session);

 private:
  friend class TKVDBDatabase;
  template <class T, class U>
  bool Refused(const T& current, const U& value) {
    if (current == value) return false;
    if (Active()) CheckInactive();
    return true;
  }
  void Deactivate();
  void MakeAutoSessionName();
  void FreeTemporary(TKVDBDatabase* database);
  void InstallPasswordHandler();
  void InstallRemoteHandlers(TRemoteSession& link);
  // The remote client of the active session, none when local.
  TRemoteSession* RemoteLink() const;

  TKVDBEngine* engine_component_;
  const void* owner_;
  TDataSession* engine_session_ = nullptr;
  bool attached_ = false;
  std::vector<TKVDBDatabase*> databases_;
  std::vector<std::unique_ptr<TKVDBDatabase>> temporaries_;
  int32_t auto_number_ = -1;
  bool making_name_ = false;

  std::string session_name_;
  bool auto_session_name_ = false;
  bool force_buffer_flush_ = false;
  bool keep_connections_ = true;
  uint8_t lock_retry_count_ = 15;
  uint16_t lock_wait_time_ = 100;
  TLockProtocol lock_protocol_ = lpPessimistic;
  std::string private_dir_;
  uint16_t progress_steps_ = 20;
  bool strict_change_detection_ = false;
  TSessionType session_type_ = stLocal;
  bool remote_encryption_ = false;
  std::string remote_encryption_password_ = "twinkmarble";
  bool remote_tls_ = false;
  std::string remote_tls_fingerprint_;
  std::string remote_tls_ca_file_;
  uint8_t remote_compression_ = 0;
  std::string remote_host_;
  std::string remote_address_ = "127.0.0.1";
  int32_t remote_port_ = 12005;
  std::string remote_service_;
  bool remote_trace_ = false;
  std::string remote_user_;
  std::string remote_password_;
  uint16_t remote_timeout_ = 300;
  bool remote_ping_ = false;
  uint16_t remote_ping_interval_ = 60;
};

// The default session component "Default", made with the engine component
// on first use (the components' unit initialization).
TKVDBSession* DefaultSession();

}  // namespace kvdb

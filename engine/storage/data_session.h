// One engine session: the unit of work of one thread.
//
// A session holds the settings every table operation of that thread reads
// (lock retries, private folder, progress steps, change detection, buffer
// flushing), the passwords of encrypted tables, the database folders it opened
// (shared and reference-counted within the session) and the handlers through
// which the engine asks the application for passwords or reports progress.
//
// A session is local or remote. Everything remote goes through one seam: a
// session holds an optional RemoteSessionLink, and each operation that has a
// remote form asks it once at its top; the local code never sees a socket.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base_objects.h"
#include "engine/core/blowfish.h"
#include "engine/core/md5.h"

namespace kvdb {

class TDataEngine;
class TDataDirectory;
class TDataSession;
class TServerThread;
class RemoteCursorLink;
class RemoteStatementLink;

enum TLockProtocol : uint8_t { lpPessimistic = 0, lpOptimistic = 1 };

// What a remote session's trace handler is told about one event of its
// connection. Fields that do not belong to the event's kind are zero or empty.
enum TTraceEventKind : uint8_t { teConnect = 0, teReconnect = 1, teDisconnect = 2, teRequest = 3, teReply = 4 };
struct TTraceRecord {
  double date_time = 0;  // local date and time of the event (days since 1899-12-30)
  TTraceEventKind event_kind = teConnect;
  uint32_t duration_ms = 0;
  bool encryption = false;
  uint8_t compression = 0;
  std::string host;
  std::string address;
  int32_t port = 0;
  std::string service;
  std::string user;
  uint16_t request_code = 0;
  std::string request_name;  // REQUEST_...
  uint32_t request_length = 0;
  uint16_t result_code = 0;
  std::string result_name;  // KVDB_...
  uint32_t reply_length = 0;
};

// One password of a session: its text, the MD5 digest of the text and the
// cipher key set up from that digest. The key is shared: a password that
// adopted another one's key (Assign) keeps it alive without building its own.
class TDataPassword {
 public:
  explicit TDataPassword(TDataSession* session) : session_(session) {}
  TDataPassword(const TDataPassword&) = delete;
  TDataPassword& operator=(const TDataPassword&) = delete;

  // Text, digest and a freshly set-up key.
  void SetPassword(std::string_view text);
  // Decrypts a copy of a 16-byte check value with this key and compares it
  // with this password's digest.
  bool UnlocksDigest(const uint8_t* check_value) const;
  // Exact, byte for byte: two passwords that differ only in an accent or in
  // case are different passwords.
  bool IsPassword(std::string_view text) const { return text == text_; }
  // Takes text, digest and the other password's key (shared, not rebuilt).
  void Assign(const TDataPassword& other);

  TDataSession* Session() const { return session_; }
  const std::string& Text() const { return text_; }
  const MD5Digest& GetDigest() const { return digest_; }
  // The cipher context (its chaining block changes with every buffer, so its
  // user serialises); null before SetPassword or Assign.
  CipherContext* Key() const { return key_.get(); }
  bool OwnsKey() const { return owns_key_; }

 private:
  TDataSession* session_;
  std::string text_;
  MD5Digest digest_{};
  std::shared_ptr<CipherContext> key_;
  bool owns_key_ = false;
};

// The remote client as the session and its folders see it. Built later; a
// local session has none. One object per session; the folder and session
// operations below branch to it once, at their top.
class RemoteSessionLink {
 public:
  virtual ~RemoteSessionLink() = default;

  struct OpenedDirectory {
    uint32_t handle = 0;
    bool read_only = false;
  };

  virtual void AddPassword(std::string_view text) = 0;
  virtual void RemovePassword(std::string_view text) = 0;
  virtual void RemoveAllPasswords() = 0;
  virtual void SendSessionParams() = 0;
  virtual OpenedDirectory OpenDirectory(std::string_view database_name, bool keep_tables_open) = 0;
  virtual void CloseDirectory(uint32_t handle) = 0;  // failures are swallowed by the caller
  virtual uint64_t ServerVersion() const = 0;
  virtual bool LoggedIn() const = 0;
  // A keep-alive ping is due or under way: its bytes are nobody's progress.
  virtual bool PingPending() const { return false; }
  // The remote side of a new cursor of this session.
  virtual std::unique_ptr<RemoteCursorLink> NewCursorLink() = 0;
  // The remote side of a new SQL statement on one of the session's folders
  // (none: the client cannot run SQL on its server).
  virtual std::unique_ptr<RemoteStatementLink> NewStatementLink();

  // Folder operations; `folder` gives the handle and receives the progress and
  // log callbacks of a running backup or restore.
  virtual std::vector<std::string> GetTableNames(TDataDirectory& folder) = 0;
  virtual bool TableExists(TDataDirectory& folder, std::string_view name) = 0;
  virtual void StartTransaction(TDataDirectory& folder, const std::vector<std::string>& tables) = 0;
  virtual void Commit(TDataDirectory& folder, bool end, bool flush_to_disk) = 0;
  virtual void Rollback(TDataDirectory& folder) = 0;
  virtual bool Backup(TDataDirectory& folder, std::string_view backup_file, std::string_view description, uint8_t level,
                      const std::vector<std::string>& tables, bool progress, bool log) = 0;
  virtual bool GetBackupInfo(TDataDirectory& folder, std::string_view backup_file, std::string& description,
                             std::vector<std::string>& tables, double& backup_time) = 0;
  virtual bool Restore(TDataDirectory& folder, std::string_view backup_file, const std::vector<std::string>& tables,
                       bool progress, bool log) = 0;
};

class TDataSession {
 public:
  // Handlers: a routine with its context captured. Each asking routine does
  // nothing (or answers false) when its handler is not set.
  using PasswordHandler = std::function<bool(TDataSession&)>;  // -> try again
  using ProcedureProgressHandler = std::function<void(std::string_view status, int percent, bool& abort)>;
  using DatabasePathHandler = std::function<std::string(std::string_view database_name)>;
  using DatabaseRightsHandler = std::function<uint32_t(std::string_view database_name)>;
  using RightCheckHandler = std::function<void(std::string_view database_name, uint8_t right)>;
  // Bytes of the message moved so far and the whole percent of its length.
  using RemoteProgressHandler = std::function<void(uint32_t bytes, uint16_t percent)>;
  using RemoteTraceHandler = std::function<void(const TTraceRecord& record)>;

  // A session of its own, not in the engine's list (tests, tools). Engine
  // sessions come from Create and are freed by the engine (RemoveSession).
  explicit TDataSession(TDataEngine* engine);
  ~TDataSession();
  // A new session registered in the engine's session list.
  static TDataSession* Create(TDataEngine* engine);
  // Closes every folder with its tables and files (the engine deactivating
  // its sessions).
  void CloseAllDirectories();
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  TDataEngine* Engine() const { return engine_; }
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(std::string_view name) { session_name_ = std::string(name.substr(0, 255)); }

  // ---- settings ----
  // PrivateDir when set, else the current folder; always with a trailing "/".
  std::string GetPrivateDir() const;
  const std::string& PrivateDir() const { return private_dir_; }
  void SetPrivateDir(std::string_view text);
  uint16_t ProgressSteps() const { return progress_steps_; }
  // 100 / ProgressSteps in whole percent; 100 for 0 steps.
  uint32_t GetProgressStep() const { return progress_steps_ == 0 ? 100u : 100u / progress_steps_; }
  bool ForceBufferFlush() const { return force_buffer_flush_; }
  // The last auto-increment value an insert of this session gave (LASTAUTOINC).
  int32_t LastAutoIncValue() const { return last_autoinc_value_; }
  void SetLastAutoIncValue(int32_t value) { last_autoinc_value_ = value; }
  bool StrictChangeDetection() const { return strict_change_detection_; }
  uint8_t LockRetryCount() const { return lock_retry_count_; }
  uint16_t LockWaitTime() const { return lock_wait_time_; }
  TLockProtocol LockProtocol() const { return lock_protocol_; }
  void SetProgressSteps(uint16_t steps);
  void SetForceBufferFlush(bool on);
  void SetStrictChangeDetection(bool on);
  void SetLockRetryCount(uint8_t count);
  void SetLockWaitTime(uint16_t milliseconds);
  void SetLockProtocol(TLockProtocol protocol);

  // ---- remote seam ----
  bool IsRemote() const { return remote_ != nullptr; }
  RemoteSessionLink* Remote() const { return remote_.get(); }
  // Makes the session remote (ignored while the link reports a login).
  void SetRemoteLink(std::unique_ptr<RemoteSessionLink> link);
  uint64_t GetServerVersion() const { return remote_ ? remote_->ServerVersion() : 0; }

  // ---- server hooks ----
  bool IsServerSession() const;
  bool ApplicationAccess() const { return application_access_; }
  void SetApplicationAccess(bool on);
  // The server thread now serving the session: handlers installed by the
  // server read it here (their captured context stays fixed), and every open
  // folder passes it on to its cursors and statements.
  void SetServerThread(TServerThread* thread);
  TServerThread* ServerThread() const { return server_thread_; }

  // ---- passwords ----
  void AddPassword(std::string_view text);
  void RemovePassword(std::string_view text);
  void RemoveAllPasswords();
  void FreeRemovedPasswords();
  TDataPassword* FindPassword(std::string_view text) const;
  bool HasPassword(std::string_view text) const { return FindPassword(text) != nullptr; }
  TDataPassword* FindPasswordByDigest(const uint8_t* check_value) const;
  size_t PasswordCount() const { return passwords_.size(); }
  size_t RemovedPasswordCount() const { return removed_passwords_.size(); }

  // ---- database folders ----
  // The folder for a database name and path, shared and counted within the
  // session. "Memory" in any case is the in-memory database.
  TDataDirectory* OpenDirectory(std::string_view database_name, std::string_view folder_path, bool match_name = false,
                                bool by_name_without_request = false, bool keep_tables_open = false);
  void CloseDirectory(TDataDirectory* folder, bool local_only = false);
  size_t DirectoryCount() const { return directories_.size(); }
  TDataDirectory* DirectoryAt(size_t index) const { return directories_[index].get(); }

  // ---- the wrapper component (owned; freed after the folders) ----
  AttachedComponent* GetAttachedComponent() const { return attached_.get(); }
  void SetAttachedComponent(std::unique_ptr<AttachedComponent> component) { attached_ = std::move(component); }

  // ---- handlers ----
  void SetPasswordHandler(PasswordHandler handler) { password_handler_ = std::move(handler); }
  bool DoPassword();
  void SetProcedureProgressHandler(ProcedureProgressHandler handler) { procedure_progress_ = std::move(handler); }
  void DoProcedureProgress(std::string_view status, int percent, bool& abort);
  void SetDatabasePathHandler(DatabasePathHandler handler) { database_path_ = std::move(handler); }
  std::string ResolveDatabasePath(std::string_view database_name);
  void SetDatabaseRightsHandler(DatabaseRightsHandler handler) { database_rights_ = std::move(handler); }
  uint32_t GetDatabaseRights(std::string_view database_name);
  void SetRightCheckHandler(RightCheckHandler handler) { right_check_ = std::move(handler); }
  void CheckDatabaseRight(std::string_view database_name, uint8_t right);
  // A remote session's messages on their way, and its connection's events.
  // Progress is silent while a ping is pending; whatever the trace handler
  // raises is dropped, so that tracing never breaks an exchange.
  void SetRemoteSendProgressHandler(RemoteProgressHandler handler) { send_progress_ = std::move(handler); }
  void SetRemoteReceiveProgressHandler(RemoteProgressHandler handler) { receive_progress_ = std::move(handler); }
  void SetRemoteTraceHandler(RemoteTraceHandler handler) { trace_handler_ = std::move(handler); }
  bool HasRemoteProgressHandlers() const { return send_progress_ || receive_progress_; }
  bool HasRemoteTraceHandler() const { return bool(trace_handler_); }
  void DoSendProgress(uint32_t bytes, uint16_t percent);
  void DoReceiveProgress(uint32_t bytes, uint16_t percent);
  void DoTrace(const TTraceRecord& record);

 private:
  TDataPassword* TakeRemovedPassword(std::string_view text);
  void SettingsChanged();

  TDataEngine* engine_;
  std::string session_name_;
  int32_t last_autoinc_value_ = 0;
  std::vector<std::unique_ptr<TDataDirectory>> directories_;
  std::string private_dir_;
  uint16_t progress_steps_ = 20;
  std::vector<std::unique_ptr<TDataPassword>> passwords_;
  std::vector<std::unique_ptr<TDataPassword>> removed_passwords_;
  bool force_buffer_flush_ = false;
  bool strict_change_detection_ = false;
  uint8_t lock_retry_count_ = 15;
  uint16_t lock_wait_time_ = 100;
  TLockProtocol lock_protocol_ = lpPessimistic;
  bool application_access_ = false;
  TServerThread* server_thread_ = nullptr;
  std::unique_ptr<RemoteSessionLink> remote_;
  std::unique_ptr<AttachedComponent> attached_;

  PasswordHandler password_handler_;
  PasswordHandler saved_password_handler_;
  bool password_handler_saved_ = false;
  ProcedureProgressHandler procedure_progress_;
  DatabasePathHandler database_path_;
  DatabaseRightsHandler database_rights_;
  RightCheckHandler right_check_;
  RemoteProgressHandler send_progress_;
  RemoteProgressHandler receive_progress_;
  RemoteTraceHandler trace_handler_;
};

// The folder a fresh session uses for temporary tables: the user's private
// temporary folder (mode 0700), never the shared one.
std::string PrivateTempFolder();

}  // namespace kvdb

// The remote client of an engine session: connects to a database server over
// TCP, logs in, turns each session and folder operation into one request and
// reads its reply (answering the server's callbacks in between), keeps the
// connection alive with pings, and reconnects to the same server session when
// the connection breaks.
//
// Every exchange runs under the request lock, so a ping never interleaves
// with a request. A request that was interrupted is sent again after a
// reconnect; the server answers a request it already ran from the reply it
// kept, so nothing is applied twice. Reconnecting presents the session token
// the server handed out at connect, and gives up after a bounded number of
// attempts.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/blowfish.h"
#include "engine/core/message_frame.h"
#include "engine/core/tls_transport.h"
#include "engine/core/wire_items.h"
#include "engine/storage/data_session.h"
#include "engine/storage/param_block.h"
#include "engine/storage/remote_callbacks.h"

namespace kvdb {

struct RemoteSettings {
  std::string address = "127.0.0.1";
  std::string host;  // when set, used instead of the address
  int32_t port = 12005;
  // When set, names the server's port instead of `port`: a service name the
  // system's services list knows for TCP, or a port number as text.
  std::string service;
  std::string user;
  std::string password;
  bool encryption = false;
  std::string encryption_password = "twinkmarble";
  uint8_t compression = 0;  // 0..9
  uint16_t timeout_seconds = 300;
  bool ping = false;
  uint16_t ping_interval_seconds = 60;
  // A trace record to the session's trace handler for each connect,
  // reconnect, disconnect, request sent and reply received.
  bool trace = false;
  // How often a reconnect opens a new connection before it gives up.
  int reconnect_attempts = 3;
  int reconnect_pause_ms = 200;
  // The engine version this client announces (tests speak as older clients).
  int64_t client_version = 42500;
  // The whole connection in TLS. The server's certificate must have the
  // pinned SHA-256 fingerprint when one is given, else chain to the
  // certificates of the CA file (else to the system's trusted ones) and be
  // issued to the host or address dialled.
  bool tls = false;
  std::string tls_fingerprint;
  std::string tls_ca_file;
};

class TRemoteSession : public RemoteSessionLink {
 public:
  // user, password in and out; false declines.
  using LoginHandler = std::function<bool(std::string& user, std::string& password)>;
  // go on (preset true), stop asking.
  using ReconnectHandler = std::function<void(bool& go_on, bool& stop_asking)>;
  // stay connected (preset false).
  using TimeoutHandler = std::function<void(bool& stay_connected)>;
  using ProcedureProgressHandler = std::function<void(std::string_view status, int percent, bool& abort)>;

  TRemoteSession(TDataSession* session, RemoteSettings settings);
  ~TRemoteSession() override;
  TRemoteSession(const TRemoteSession&) = delete;
  TRemoteSession& operator=(const TRemoteSession&) = delete;

  // Makes `session` remote with a new client and answers the client.
  static TRemoteSession* Attach(TDataSession& session, RemoteSettings settings);

  RemoteSettings& Settings() { return settings_; }
  // What a live session takes at once, between two exchanges (the ping
  // thread sends frames of its own).
  void SetCompression(uint8_t level);
  void SetTimeout(uint16_t seconds);
  void SetPing(bool on, uint16_t interval_seconds);
  void SetTrace(bool on);
  void SetLoginHandler(LoginHandler h) { login_handler_ = std::move(h); }
  void SetReconnectHandler(ReconnectHandler h) { reconnect_handler_ = std::move(h); }
  void SetTimeoutHandler(TimeoutHandler h) { timeout_handler_ = std::move(h); }
  void SetProcedureProgressHandler(ProcedureProgressHandler h) { procedure_progress_ = std::move(h); }

  // ---- connection ----
  void Connect();
  void Login();
  // Connect and log in.
  void Open() {
    Connect();
    Login();
  }
  void Logout();
  void Disconnect();
  void Reconnect();
  bool IsConnected() const { return fd_ >= 0; }
  bool LoggedIn() const override { return logged_in_.load(); }
  bool PingPending() const override { return ping_pending_.load(); }
  std::unique_ptr<RemoteCursorLink> NewCursorLink() override;
  std::unique_ptr<RemoteStatementLink> NewStatementLink() override;
  uint64_t ServerVersion() const override { return uint64_t(server_version_); }
  uint32_t SessionId() const { return session_id_; }
  std::string GetRemoteName() const { return settings_.host.empty() ? settings_.address : settings_.host; }
  // Breaks the connection as a network failure would (the next request
  // reconnects).
  void BreakConnection();
  // The socket, for tests that must see what a server sends on it.
  int Socket() const { return fd_; }

  // ---- session requests ----
  void Ping();
  void AddPassword(std::string_view text) override;
  void RemovePassword(std::string_view text) override;
  void RemoveAllPasswords() override;
  void SendSessionParams() override;
  OpenedDirectory OpenDirectory(std::string_view database_name, bool keep_tables_open) override;
  void CloseDirectory(uint32_t handle) override;
  void DeleteAllMemoryTables(std::string_view prefix);
  void ChangePassword(std::string_view user, std::string_view new_password);
  std::vector<std::string> GetDatabaseNames();
  std::vector<std::string> GetProcedureNames();
  uint32_t GetDatabaseUserRights(std::string_view database, std::string_view user);
  std::string GetServerName();
  std::string GetServerDescription();
  double GetServerDateTime();
  double GetServerUTCDateTime();
  ParamBlock CallProcedure(std::string_view name, const ParamBlock& params);

  // ---- folder requests ----
  std::vector<std::string> GetTableNames(TDataDirectory& folder) override;
  bool TableExists(TDataDirectory& folder, std::string_view name) override;
  void StartTransaction(TDataDirectory& folder, const std::vector<std::string>& tables) override;
  void Commit(TDataDirectory& folder, bool end, bool flush_to_disk) override;
  void Rollback(TDataDirectory& folder) override;
  bool Backup(TDataDirectory& folder, std::string_view backup_file, std::string_view description, uint8_t level,
              const std::vector<std::string>& tables, bool progress, bool log) override;
  bool GetBackupInfo(TDataDirectory& folder, std::string_view backup_file, std::string& description,
                     std::vector<std::string>& tables, double& backup_time) override;
  bool Restore(TDataDirectory& folder, std::string_view backup_file, const std::vector<std::string>& tables,
               bool progress, bool log) override;

  // One whole exchange of any request (the request lock, a reconnect when
  // needed, one resend after a broken connection, the server's error raised).
  // Answers the reply's payload. `target` receives the server's callbacks
  // (none: every question gets its default answer).
  std::vector<uint8_t> Request(uint16_t code, const ItemWriter& items, RemoteCallbackTarget* target = nullptr);

  // Several requests of one code written together, then their replies read
  // in order: one round trip for the lot. Only for requests the server
  // answers without a question back. `each` gets each reply's index and
  // payload; the first error reply is raised once every reply was read. A
  // connection that breaks is raised, never resent: which of the requests
  // ran is known to the server only.
  void RequestGroup(uint16_t code, const std::vector<ItemWriter>& requests,
                    const std::function<void(size_t, std::vector<uint8_t>&)>& each);

  // A request sent before its answer is needed (the next block of a read
  // ahead while the client serves the present one): answers a ticket, 0
  // when it could not be sent. Any other exchange first reads its reply and
  // drops it, so what is asked for later is answered as if it never went.
  uint64_t SendAhead(uint16_t code, const ItemWriter& items);
  // The reply of the request sent ahead with `ticket`; false when it is no
  // longer there (dropped, or the connection broke) or the server refused:
  // the caller asks again the usual way.
  bool CollectAhead(uint64_t ticket, RemoteCallbackTarget* target, std::vector<uint8_t>& payload);

 private:
  struct Reply {
    uint16_t code = 0;
    std::vector<uint8_t> payload;
    // What a callback of ours raised while the server waited: the server got
    // the callback's default answer, and this is raised after the reply.
    std::exception_ptr callback_failure;
  };

  void OpenSocket();
  std::vector<uint8_t> BuildFrame(uint16_t code, const ItemWriter& items);
  void SendFrame(const std::vector<uint8_t>& frame);
  bool TrySend(const std::vector<uint8_t>& frame);
  Reply ReceiveReply(RemoteCallbackTarget* target);
  Reply ReceiveOne();
  [[noreturn]] void RaiseReplyError(const Reply& reply);
  [[noreturn]] void RaiseCommLost();
  void CheckConnected();
  void ReopenConnection(bool in_flight);
  void SendReconnect(bool in_flight);
  // Reads and drops the reply of a request sent ahead, if one is on its way.
  void DropAhead();
  void StartPing();
  void StopPing();
  void PingLoop();

  // ---- what the session's progress and trace handlers are told ----
  // Whether a message goes or comes through the observed paths below (a
  // progress or trace handler wants to hear of it).
  bool ObservesSends() const;
  bool ObservesReceives() const;
  // Sends in pieces, reporting progress by the session's step; traces the
  // request.
  bool SendObserved(const std::vector<uint8_t>& frame);
  // Reads one message through the frame reader, reporting progress; the
  // reply is traced once decoded (TraceReply).
  FrameReadResult ReceiveObserved(const FrameReadLimits& limits, std::vector<uint8_t>& frame);
  void TraceReply(uint16_t code, size_t total, std::chrono::steady_clock::time_point started);
  bool Tracing() const;
  TTraceRecord TraceRecord(TTraceEventKind kind, std::chrono::steady_clock::time_point started) const;

  TDataSession* session_;
  RemoteSettings settings_;
  LoginHandler login_handler_;
  ReconnectHandler reconnect_handler_;
  TimeoutHandler timeout_handler_;
  ProcedureProgressHandler procedure_progress_;

  std::recursive_mutex request_lock_;
  int fd_ = -1;
  // The TLS session under fd_ (then the plain end of its relay), if any.
  std::unique_ptr<TlsConnection> tls_;
  // The login challenge of this connection, when the server sent one.
  std::array<uint8_t, kLoginChallengeSize> login_challenge_{};
  bool has_login_challenge_ = false;
  // The code of the last message built, for its trace record.
  uint16_t built_code_ = 0;
  std::atomic<bool> ping_pending_{false};
  // Replies are read through it: one receive takes what has arrived.
  FrameReader reader_;
  bool handshake_ = false;
  bool stop_asking_ = false;
  std::unique_ptr<CipherContext> cipher_;
  uint32_t session_id_ = 0;
  std::array<uint8_t, 16> token_{};
  int64_t server_version_ = 0;
  int32_t server_build_ = 0;
  uint32_t client_thread_ = 0;
  std::atomic<bool> logged_in_{false};
  bool logged_out_ = false;
  // Requests answered while logged in (what the server counts too).
  int64_t completed_ = 0;
  // Requests under way on this thread (a callback handler may send one).
  int request_depth_ = 0;
  // The request sent ahead whose reply is still to be read (0: none).
  uint64_t ahead_ticket_ = 0;
  uint64_t last_ticket_ = 0;
  bool ahead_counted_ = false;

  std::thread ping_thread_;
  std::mutex ping_lock_;
  std::condition_variable ping_cv_;
  bool ping_stop_ = false;
};

}  // namespace kvdb

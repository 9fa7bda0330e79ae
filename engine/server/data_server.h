// The database server: the object that exists while the engine runs in
// server mode. It owns the two listeners (the main port for database clients,
// the administration port), the bounded pool of connection threads, the
// server configuration, the list of main-port sessions with its counters, the
// dead-session reaper and the log entry point.
//
// Many sessions run on many threads in one process:
// - each connection is served by one thread taken from a pool whose size is
//   capped; a connection that would pass the cap is closed at once;
// - connections that have not logged in are capped separately and must log
//   in within a short time, so idle or dribbling peers cannot hold the pool;
// - every handle a client names is looked up in its own session's table of
//   ids; nothing is ever read at a number a client sent;
// - the session lock guards the session list and counters only; the engine's
//   server events (connect, login, logout, ...) run outside it, so a handler
//   that calls back into the server cannot deadlock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/blowfish.h"
#include "engine/core/server_hooks.h"
#include "engine/core/tls_transport.h"
#include "engine/core/wire_items.h"
#include "engine/server/configuration.h"
#include "engine/server/listen_policy.h"
#include "engine/server/scheduled_events.h"
#include "engine/server/server_log.h"
#include "engine/server/server_session.h"

namespace kvdb {

class TDataEngine;
class TServerThread;

// Who may use the in-memory database "Memory": its tables take the server's
// memory, so by default only users who may change some database (or
// administrators) get one.
enum class MemoryDatabaseUse : uint8_t { kNobody, kWriters, kEveryone };

// What the engine component's settings do not say: the limits that keep one
// process serving many sessions sound.
struct ServerLimits {
  // Connection threads in all (both ports); a connection past it is closed.
  size_t max_connection_threads = 600;
  // Idle threads kept for reuse.
  size_t kept_idle_threads = 8;
  // Connections that have not logged in yet; past it a new one is closed.
  size_t max_unauthenticated = 256;
  // The same from one address: one peer cannot take the others' room.
  size_t max_unauthenticated_per_address = 8;
  // A connection must have logged in within this time, counted from its
  // accept: waiting for its first bytes and every message before the login
  // fall under this one deadline.
  int login_timeout_ms = 30000;
  // Before its login a connection takes messages of at most this many bytes,
  // on the wire and inflated (a connect, reconnect or login needs far less);
  // one it cannot read is closed.
  uint32_t before_login_message_size = 4096;
  // The bytes that connections' buffers may hold together past their floor,
  // for messages still arriving; a connection whose message finds no room
  // is closed.
  size_t messages_in_flight_budget = size_t(512) << 20;
  // Starts a connection thread (tests make it fail); empty: std::thread.
  std::function<std::thread(std::function<void()>)> start_thread;
  // Once a message has begun, all of it must arrive within this time.
  int frame_timeout_ms = 60000;
  // Sending a reply may take this long before the connection is dropped.
  int send_timeout_ms = 60000;
  // A question to the client is answered within this time (and never later
  // than the connection time-out), or it takes its default answer: the
  // operation asking may hold table and record locks meanwhile.
  int callback_timeout_ms = 30000;
  // Reconnects wait for the old connection in steps of this many ms, a
  // bounded number of times.
  int reattach_wait_ms = 200;
  int reattach_tries = 25;
  // Failed logins, counted per address and per user name: the n-th failure
  // in a row of either makes the next attempt wait base x 2^(n-1) ms, at
  // most max_delay.
  int login_failure_base_ms = 100;
  int login_failure_max_ms = 5000;
  // After this many failures in a row a user name is locked for a while:
  // its logins are refused, right password or not, until the time is up or
  // an administrator changes the user (0: never locked).
  int account_lock_failures = 10;
  int account_lock_ms = 15 * 60 * 1000;
  // Dead-session reaper period when the configuration's interval is used;
  // tests shorten it in ms (0: the configuration's seconds).
  int reaper_interval_ms_override = 0;
  // Scheduled events: the clock they are measured by (null: the system's;
  // tests set their own, which must outlive the server) and how often the
  // server looks for due events (0: never, the tests check by hand).
  ScheduledEventClock* event_clock = nullptr;
  uint32_t event_check_interval_ms = 60000;
  // The bcrypt cost of the passwords the configuration hashes (0: the
  // standard cost). Only tests lower it, to add users and log in faster.
  unsigned password_hash_cost = 0;
  // The in-memory database: who may open it, and the bytes its tables may
  // hold for one session and for all sessions together. A request that
  // would add to them once either is reached is refused ("The database
  // 'Memory' is full"); deleting tables makes room again. The check comes
  // before each change, so one change may pass the budget by its own size.
  MemoryDatabaseUse memory_database_use = MemoryDatabaseUse::kWriters;
  int64_t memory_database_session_bytes = int64_t(64) << 20;
  int64_t memory_database_total_bytes = int64_t(512) << 20;
};

// One main-port session as the administration port lists it.
struct AdminSessionInfo {
  uint32_t handle = 0;
  double created = 0;
  double last_connection_change = 0;
  std::string user_name;
  std::string client_address;
  bool encrypted = false;
  std::string last_client_address;
};

class TDataServer : public EngineServer {
 public:
  TDataServer(TDataEngine& engine, const ServerStartParams& params, const ServerLimits& limits = {});
  ~TDataServer() override;
  TDataServer(const TDataServer&) = delete;
  TDataServer& operator=(const TDataServer&) = delete;

  // Installs the factory through which the engine makes its server.
  static void InstallFactory(ServerLimits limits = {});

  // ---- listeners ----
  void StartAdminServer() override;
  void StartServer() override;
  void StopServer();
  void StopAdminServer();
  bool Stopped() const { return stopped_.load(); }
  // The ports actually bound (a port 0 setting gets one from the system).
  int MainPort() const { return main_.bound_port.load(); }
  int AdminPort() const { return admin_.bound_port.load(); }

  // ---- what connection threads use ----
  TDataEngine& Engine() const { return engine_; }
  TConfiguration& Configuration() { return *config_; }
  const ServerLimits& Limits() const { return limits_; }
  const std::string& ServerName() const { return name_; }
  const std::string& ServerDescription() const { return description_; }
  bool EncryptedOnly() const { return encrypted_only_; }
  // A fresh cipher context of the server key (each connection has its own:
  // the cipher keeps chaining state).
  std::unique_ptr<CipherContext> NewServerCipher() const;
  // The certificate and key that connections in TLS use (null: none named).
  const TlsServerContext* Tls() const { return tls_.get(); }
  // What the listeners and connections are held to.
  ListenPolicy Policy() const;
  // Whether the administrator still has the password every copy of the
  // program knows.
  bool AdminHasDefaultPassword() const;

  void LogEvent(const LogLine& line);
  void Log(uint8_t severity, uint8_t category, const std::string& text, const TServerThread* thread = nullptr,
           const TServerSession* session = nullptr);

  // Sessions. Every call here takes the session lock for its bookkeeping and
  // runs the engine's server events after leaving it.
  TServerSession* AddSession(TServerThread& thread, bool admin);
  void SetSessionUser(TServerSession& session, const std::string& user);
  enum class ReattachResult { kAttached, kNotFound, kRetry };
  ReattachResult ReattachSession(TServerThread& thread, uint32_t handle, const SessionToken& token, bool admin,
                                 TServerSession** attached);
  void SessionDisconnected(TServerSession& session);
  void RemoveSession(TServerSession& session);
  uint32_t GetSessionCount();
  uint32_t GetConnectedSessionCount();
  bool CanAcceptConnection();
  // Runs one pass of the dead-session reaper (also run by its timer).
  void RemoveDeadSessions();
  // Handles of the listed sessions (tests).
  std::vector<uint32_t> SessionHandles();
  // The scheduled events' runner (its timer checks once a minute).
  TScheduledEventRunner& ScheduledEvents() { return *events_; }
  // The folder the sessions keep their temporary tables in: the configured
  // one when it passes the checks of the engine's own private folder (a
  // folder, not a link, of the server's user, that no one else may write),
  // else the engine's private folder.
  std::string SessionTempDirectory();
  // Whether the user may open the in-memory database.
  bool MayUseMemoryDatabase(const std::string& user);
  // Raises "The database 'Memory' is full" when the session's in-memory
  // tables, or all sessions' together, hold their budget's bytes.
  void CheckMemoryDatabaseBudget(const TServerSession& session);
  // The in-memory folder of a listed session; empty when there is none.
  std::string MemoryFolderOf(uint32_t handle);

  // ---- what the administration port uses (admin_requests.cpp) ----
  int32_t GetLogCount();
  TLogRecordBytes GetLogRecord(int32_t number);
  // Whole seconds since the main listener started; -1 while it is stopped.
  int64_t GetUptime();
  // The main address as configured (empty: all addresses) and the admin one.
  std::string MainAddress() const;
  std::string AdminAddress() const;
  // The number-th main-port session (from 1); false past the last.
  bool GetSessionInfo(uint32_t number, AdminSessionInfo& info);
  // Takes a main-port session from its connection. A logged-in session is
  // kept for a reconnect; one that never logged in ends. The connection's
  // own thread finishes the job as it would for a broken connection, so the
  // user's connection is given back exactly once and nothing is freed under
  // a request still running. False when the handle names no main-port
  // session.
  bool DisconnectSessionByHandle(uint32_t handle);
  // Ends a main-port session, connected or not; false as above.
  bool RemoveSessionByHandle(uint32_t handle);
  // Ends every main-port session of the user (a deleted user keeps none).
  void RemoveSessionsOfUser(const std::string& user);

  // Failed logins per address and per user name. A success clears the
  // user's count only: another user's login does not clear an address.
  int LoginFailureDelayMs(const std::string& address, const std::string& user = {});
  void RecordLoginFailure(const std::string& address, const std::string& user = {});
  void ClearLoginFailures(const std::string& address, const std::string& user = {});
  // Whether the user name is locked after its failures; the administrator's
  // change of the user unlocks it.
  bool AccountLocked(const std::string& user);
  void UnlockAccount(const std::string& user);
  // One login attempt at a time from one address: waits for the attempt in
  // progress, at most `ms` (false: still busy).
  bool BeginLoginAttempt(const std::string& address, int ms);
  void EndLoginAttempt(const std::string& address);
  // Sleeps unless the server stops meanwhile.
  void PauseUnlessStopping(int ms);

  // Connections: counts of threads and of connections not logged in.
  void ConnectionLoggedIn(TServerThread& thread);
  size_t ConnectionThreadCount();
  size_t OpenConnectionCount();
  size_t UnauthenticatedCount();
  bool Stopping() const { return stopping_.load(); }
  // The budget every connection's reader grows its buffer from.
  FrameBudget& MessageBudget() { return message_budget_; }

 private:
  struct Listener {
    std::string address;
    int port = 0;
    bool admin = false;
    int fd = -1;
    int wake[2] = {-1, -1};
    std::atomic<int> bound_port{0};
    std::thread accept_thread;
    bool running = false;
  };

  void StartListener(Listener& l, const char* what);
  void StopListener(Listener& l, const char* what);
  void AcceptLoop(Listener* l);
  // Takes an accepted connection into the counts; false when a cap refuses it.
  bool AdmitConnection(TServerThread* thread);
  // Takes a connection out of the counts (it ended, or never got a thread).
  void ForgetConnection(TServerThread* thread);
  std::thread StartThread(std::function<void()> body);
  void ServeConnection(std::shared_ptr<TServerThread> thread);
  void ReaperLoop();
  // The pool: submits one connection; false when no thread may take it.
  bool SubmitConnection(std::shared_ptr<TServerThread> thread);
  void WorkerLoop(uint64_t id);
  void FreeSession(std::unique_ptr<TServerSession> session, bool fire_logout, const char* failure_text);
  uint32_t NewSessionHandle();

  TDataEngine& engine_;
  ServerLimits limits_;
  std::string name_;
  std::string description_;
  bool encrypted_only_ = false;
  std::array<uint8_t, 16> server_key_digest_{};
  std::shared_ptr<TlsServerContext> tls_;
  bool insecure_ = false;
  std::unique_ptr<TConfiguration> config_;
  std::atomic<bool> stopped_{true};
  std::atomic<bool> stopping_{false};
  double start_time_ = 0;
  Listener main_;
  Listener admin_;

  std::mutex session_lock_;
  std::vector<std::unique_ptr<TServerSession>> sessions_;
  uint32_t connected_count_ = 0;

  std::mutex log_lock_;

  std::mutex failures_lock_;
  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point locked_until;
  };
  // Keyed "a:" + address and "u:" + user name in lower case.
  std::map<std::string, Failures> login_failures_;
  std::set<std::string> login_attempts_;
  std::condition_variable login_attempts_cv_;
  int FailureDelayLocked(const std::string& key);

  // Connection pool.
  std::mutex pool_lock_;
  std::condition_variable pool_cv_;
  std::deque<std::shared_ptr<TServerThread>> pool_queue_;
  std::map<uint64_t, std::thread> pool_threads_;
  std::vector<std::thread> pool_finished_;
  uint64_t next_worker_id_ = 1;
  size_t pool_idle_ = 0;
  size_t pool_busy_ = 0;
  bool pool_stopping_ = false;
  std::set<TServerThread*> open_connections_;
  size_t unauthenticated_ = 0;
  std::map<std::string, size_t> unauthenticated_by_address_;
  FrameBudget message_budget_{limits_.messages_in_flight_budget};

  // Scheduled events: the runner reaches the application and the log
  // through the host.
  class EventHost : public ScheduledEventHost {
   public:
    explicit EventHost(TDataServer& server) : server_(server) {}
    bool RunScheduledEventAction(const std::string& event_name) override;
    void LogScheduledEvent(uint8_t severity, const std::string& text) override;

   private:
    TDataServer& server_;
  };
  EventHost event_host_{*this};
  std::unique_ptr<TScheduledEventRunner> events_;

  // Reaper.
  std::mutex stop_lock_;
  std::condition_variable stop_cv_;
  std::thread reaper_;
};

}  // namespace kvdb

// The database server object: listeners, the connection pool, the session
// list with its counters, the reaper and the log (see data_server.h).
#include "engine/server/data_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/md5.h"
#include "engine/core/os_services.h"
#include "engine/core/password_hash.h"
#include "engine/core/text_routines.h"
#include "engine/server/server_thread.h"
#include "engine/storage/commit_journal.h"
#include "engine/storage/data_session.h"
#include "engine/storage/file_registry.h"

namespace kvdb {

namespace {

// Whether sessions may keep their temporary tables in the folder: a folder
// (not a link to one) of the server's user that nobody else may write. One
// that others could only read is closed to them. The engine asks the same of
// its own private folder: in a folder others can write, they could plant or
// swap the files a session is about to make, or read what a query left there.
bool IsPrivateFolder(const std::string& path) {
  // Trailing slashes are dropped first, because with "link/" the system would follow the link
  // before O_NOFOLLOW could refuse it. A bare "/" keeps its one character.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The folder is opened once and then judged and changed through the descriptor, so the checks
  // and the fchmod act on the same folder even if the path is renamed meanwhile.
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool mine = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  // Mode 0755 has group and other bits (055) but no write bits for them, so it is narrowed to 0700
  // and accepted. Mode 0775 has the group write bit (020) and is refused untouched. A failing
  // fchmod refuses the folder too.
  if (mine && (st.st_mode & 077) != 0) mine = (st.st_mode & 022) == 0 && ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return mine;
}

constexpr const char* kDefaultWirePassword = "twinkmarble";

// An empty address, or none given, is the loopback address: a new server is
// not reachable from other machines until its configuration says so. "*" and
// "0.0.0.0" stand for every address.
std::string ListenAddressOf(const std::string& given) {
  // The text is trimmed before the test for empty, so a setting of blanks also ends up on the
  // loopback address.
  std::string a = TrimText(given);
  return a.empty() ? std::string("127.0.0.1") : a;
}

// Decides both how the address is resolved and how the log words it. "::" is not matched here: it
// goes through getaddrinfo and is logged as an ordinary address.
bool AllAddresses(const std::string& a) { return a == "*" || a == "0.0.0.0"; }

// The socket address to listen on: "*" and "0.0.0.0" every IPv4 address,
// "::" every address of both families, an IPv6 or IPv4 literal itself, and a
// name its first address.
bool ResolveListenAddress(const std::string& address, int port, sockaddr_storage& out, socklen_t& length) {
  out = {};
  if (AllAddresses(address)) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(uint16_t(port));
    length = sizeof(sockaddr_in);
    return true;
  }
  addrinfo hints{};
  // Both families are allowed, so the result decides whether StartListener makes an IPv4 or an
  // IPv6 socket.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(address.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  // sockaddr_storage is large enough for an address of either family, so the copy fits. The length
  // is kept apart because bind needs the size of the real address, not of the storage.
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  length = socklen_t(res->ai_addrlen);
  freeaddrinfo(res);
  return true;
}

// The peer's address as text; an IPv4 peer of a listener on "::" reads as
// the IPv4 address, so that address rules and counts see one spelling.
std::string PeerAddress(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET6) {
    const auto& six = reinterpret_cast<const sockaddr_in6&>(a);
    // A mapped address carries the IPv4 address in the last four of its sixteen bytes, hence the
    // offset of 12. Without this step one peer would be counted under two spellings, depending on
    // which listener it reached.
    if (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) {
      in_addr four{};
      std::memcpy(&four, six.sin6_addr.s6_addr + 12, 4);
      inet_ntop(AF_INET, &four, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &six.sin6_addr, text, sizeof text);
    }
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  }
  return text;
}

// Gives the port in host byte order. StartListener uses it on the address read back from the
// socket, which may be of either family.
int BoundPort(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

// Compares byte by byte after lowering each one. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which a plain char may hold.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Removes every in-memory file of a session's private in-memory database.
void DeleteMemoryFolder(const std::string& folder) {
  if (folder.empty()) return;
  TFileRegistry& registry = MemoryFileRegistry();
  std::vector<std::string> names;
  // The names come back without the folder in front, which is why it is added again for each
  // DeleteFile.
  registry.FindFiles(folder + "*", names, true);
  for (const auto& n : names) registry.DeleteFile(folder + n);
}

}  // namespace

std::string TServerSession::MemoryFolder() const {
  // Named by the session's token, which only the server and the session's
  // own client know: no other client can name (or guess) this folder.
  static const char* const kHex = "0123456789abcdef";
  std::string name = "kvsession-";
  for (uint8_t b : token_) {
    // The high half of the byte is written first, two digits for each byte: 0xA7 becomes "a7".
    // Equal widths keep the folder names of different tokens from being the beginning of one
    // another.
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name + "/";
}

// ---------------------------------------------------------------------------
// Creation and destruction

TDataServer::TDataServer(TDataEngine& engine, const ServerStartParams& params, const ServerLimits& limits)
    : engine_(engine), limits_(limits) {
  // Names and descriptions are cut to 255 bytes, as SetSessionUser does with user names.
  name_ = params.server_name.substr(0, 255);
  description_ = params.server_description.substr(0, 255);
  main_.address = ListenAddressOf(params.main_address);
  main_.port = params.main_port;
  admin_.address = ListenAddressOf(params.admin_address);
  admin_.port = params.admin_port;
  admin_.admin = true;
  encrypted_only_ = params.encrypted_only;
  const std::string wire_password =
      params.encryption_password.empty() ? std::string(kDefaultWirePassword) : params.encryption_password;
  // The digest is worked out once here and serves as the key of every cipher that NewServerCipher
  // makes.
  server_key_digest_ = MD5String(wire_password);
  insecure_ = params.insecure;
  // Giving neither file means no TLS and leaves tls_ null, which Policy and StartServer test.
  // Giving just one of them is an error that stops the construction.
  if (!params.tls_certificate_file.empty() || !params.tls_key_file.empty()) {
    if (params.tls_certificate_file.empty() || params.tls_key_file.empty())
      throw std::runtime_error("TLS needs both a certificate and its key");
    tls_ = TlsServerContext::Load(params.tls_certificate_file, params.tls_key_file);
  }

  config_ = std::make_unique<TConfiguration>();
  // The sink is set before the file is loaded, so that messages about the load itself reach the
  // server's log.
  config_->SetLogSink(
      [this](uint8_t severity, const std::string& text) { Log(severity, kLogCategoryConfiguration, text); });
  config_->SetPassword(params.config_password.empty() ? std::string(kDefaultConfigPassword) : params.config_password);
  config_->SetFileName(params.config_file_name);
  // Zero means no override: the configuration keeps the cost it has.
  if (limits_.password_hash_cost != 0) config_->SetPasswordHashCost(limits_.password_hash_cost);
  // A file that cannot be read raises here and the server does not start.
  config_->LoadFromFile();
  config_->CheckTempDirectory();
  const std::string temp = config_->TempDirectory();
  if (SessionTempDirectory() != temp)
    Log(1, kLogCategoryConfiguration,
        "Temporary folder " + temp + " refused (a link, another user's, or open to others); using " +
            SessionTempDirectory());

  // Started after the configuration is loaded, because ReaperLoop reads its interval from config_
  // straight away.
  reaper_ = std::thread([this] { ReaperLoop(); });
  events_ = std::make_unique<TScheduledEventRunner>(*config_, event_host_, limits_.event_clock);
  // With an interval of zero the runner exists but is not started, so the destructor can still
  // call Stop on it without a special case.
  if (limits_.event_check_interval_ms != 0) events_->Start(limits_.event_check_interval_ms);
}

bool TDataServer::EventHost::RunScheduledEventAction(const std::string& event_name) {
  // Starts as false, so an action counts as completed only when the engine's handler says so
  // through the flag.
  bool completed = false;
  server_.Engine().DoServerScheduledEvent(event_name, completed);
  return completed;
}

void TDataServer::EventHost::LogScheduledEvent(uint8_t severity, const std::string& text) {
  server_.Log(severity, kLogCategoryScheduledEvent, text);
}

// Takes the server down from the outside in: scheduled events, the reaper, the listeners, the
// connections with their worker threads, and then the sessions. Each step removes something that
// could still use what the later steps destroy, so the order must be kept.
TDataServer::~TDataServer() {
  // The scheduled events first: their runs may still use the configuration.
  if (events_) events_->Stop();
  {
    // The flag changes under stop_lock_, so that a waiter which has just tested it and is about to
    // sleep cannot miss the notification.
    std::lock_guard<std::mutex> lock(stop_lock_);
    stopping_.store(true);
  }
  stop_cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  // Each stop has its own try: a failure in one must not skip the other, and an exception leaving
  // a destructor would end the program.
  try {
    StopServer();
  } catch (...) {
  }
  try {
    StopAdminServer();
  } catch (...) {
  }
  // Every connection ends; the pool's threads finish their connections and go.
  {
    std::lock_guard<std::mutex> lock(pool_lock_);
    // Closing the connections is what makes workers busy in Serve come back. pool_stopping_ is set
    // under the same lock, so AdmitConnection and SubmitConnection take no new connection once it
    // is released.
    for (TServerThread* t : open_connections_) t->CloseConnection();
    pool_stopping_ = true;
  }
  pool_cv_.notify_all();
  // The handles are moved out under the lock but joined without it, since a worker needs
  // pool_lock_ to finish. A worker that leaves by itself meanwhile finds its entry gone and adds
  // nothing to pool_finished_. The loop ends on the first pass that finds both lists empty.
  for (;;) {
    std::vector<std::thread> joinable;
    {
      std::lock_guard<std::mutex> lock(pool_lock_);
      for (auto& [id, t] : pool_threads_) joinable.push_back(std::move(t));
      pool_threads_.clear();
      for (auto& t : pool_finished_) joinable.push_back(std::move(t));
      pool_finished_.clear();
    }
    if (joinable.empty()) break;
    for (auto& t : joinable)
      if (t.joinable()) t.join();
  }
  // Saved once the connections have ended, so changes made through them up to the last moment are
  // in the file.
  config_->SaveToFile();
  std::vector<std::unique_ptr<TServerSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(session_lock_);
    // The list is emptied in one step so that FreeSession, which calls into the engine, runs
    // without session_lock_.
    sessions.swap(sessions_);
    connected_count_ = 0;
  }
  while (!sessions.empty()) {
    // The false means that no logout event is fired for sessions that end with the server.
    FreeSession(std::move(sessions.back()), false, "Internal error removing session [");
    sessions.pop_back();
  }
  // The sessions' journal files kept for reuse go with the server.
  TCommitJournal::ReleaseRetiredFiles();
}

void TDataServer::InstallFactory(ServerLimits limits) {
  // The limits are captured by value, so each server the factory makes starts with the same ones,
  // whatever the caller later does with its own copy.
  SetServerFactory([limits](TDataEngine& engine, const ServerStartParams& params) -> std::unique_ptr<EngineServer> {
    return std::make_unique<TDataServer>(engine, params, limits);
  });
}

std::unique_ptr<CipherContext> TDataServer::NewServerCipher() const {
  return engine_.InitCrypto(server_key_digest_.data(), server_key_digest_.size());
}

// ---------------------------------------------------------------------------
// Log

void TDataServer::LogEvent(const LogLine& line) {
  // The lock is held through the engine's call, so log records from different threads are handed
  // over one at a time.
  std::lock_guard<std::mutex> lock(log_lock_);
  try {
    engine_.DoServerLogEvent(EncodeLogRecord(line, engine_.GetRequestName(line.request_code)));
  } catch (...) {
    // The application's log handler failing must not take a connection down.
  }
}

// Both thread and session may be null. The connection's details are used first, and the session
// fills in only the user name or address that is still empty, as for a session whose connection is
// gone.
void TDataServer::Log(uint8_t severity, uint8_t category, const std::string& text, const TServerThread* thread,
                      const TServerSession* session) {
  LogLine line;
  line.date_time = GetLocalNow();
  line.severity = severity;
  line.category = category;
  line.text = text;
  if (thread != nullptr) {
    line.client_version = thread->ClientVersion();
    line.client_address = thread->ClientAddress();
    line.encrypted = thread->Encrypted();
    line.request_code = thread->CurrentRequest();
    line.thread_id = thread->ThreadId();
    // A session passed by the caller wins over the one attached to the connection.
    if (session == nullptr) session = thread->Session();
    line.user_name = thread->UserName();
  }
  if (session != nullptr) {
    line.session_id = session->Handle();
    if (line.user_name.empty()) line.user_name = session->user_name;
    if (line.client_address.empty()) line.client_address = session->last_client_address;
  }
  LogEvent(line);
}

// ---------------------------------------------------------------------------
// Listeners

ListenPolicy TDataServer::Policy() const {
  // Leaves default_admin_password alone: StartListener fills it in, and only for an address that
  // is not loopback.
  ListenPolicy p;
  p.tls = tls_ != nullptr;
  p.insecure = insecure_;
  return p;
}

bool TDataServer::AdminHasDefaultPassword() const {
  return config_->CheckUserPassword(kDefaultAdminUser, kDefaultAdminPassword);
}

// Opens one listener and starts its accept thread, or throws. The caller changes its own state
// after this returns, so a failure leaves the server marked as stopped.
void TDataServer::StartListener(Listener& l, const char* what) {
  std::string port_text = std::to_string(l.port);
  // A loopback address skips the policy check altogether. The check stands before the try block,
  // so a refusal is logged once with its own text and not again as an internal error.
  if (!IsLoopbackAddress(l.address)) {
    ListenPolicy policy = Policy();
    policy.default_admin_password = AdminHasDefaultPassword();
    const std::string refusal = ListenRefusal(l.address, policy);
    if (!refusal.empty()) {
      Log(2, kLogListenerStart, std::string("Not starting ") + what + ": " + refusal);
      throw std::runtime_error(refusal);
    }
  }
  try {
    sockaddr_storage sa{};
    socklen_t sa_length = 0;
    if (!ResolveListenAddress(l.address, l.port, sa, sa_length))
      throw std::runtime_error("cannot resolve address " + l.address);
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (sa.ss_family == AF_INET6) {
      // "::" takes IPv4 peers too; a single IPv6 address only itself.
      int v6_only = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6&>(sa).sin6_addr) ? 0 : 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sa_length) != 0 || ::listen(fd, 1024) != 0) {
      // The reason is read before close, which could overwrite errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      throw std::runtime_error("cannot listen on " + l.address + ":" + port_text + ": " + why);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // Port 0 lets the system choose: if it picks 40123, getsockname gives that number, and it is
    // what the log shows here and again in StopListener.
    l.bound_port.store(BoundPort(sa));
    // The port read back, so that a port 0 setting shows what was taken.
    port_text = std::to_string(l.bound_port.load());
    Log(0, kLogListenerStart,
        AllAddresses(l.address)
            ? std::string("Starting ") + what + " on all addresses and port " + port_text
            : std::string("Starting ") + what + " on address " + l.address + " and port " + port_text);
    // AcceptLoop polls the read end of this pipe next to the listening socket. StopListener writes
    // to the other end to get it out of a poll that may have no time limit.
    if (::pipe2(l.wake, O_CLOEXEC) != 0) {
      ::close(fd);
      throw std::runtime_error("pipe failed");
    }
    // The descriptor must be in place before the thread starts, as AcceptLoop reads it at once.
    // The thread keeps a pointer to the listener, which is a member of the server and is joined in
    // StopListener.
    l.fd = fd;
    l.running = true;
    l.accept_thread = std::thread([this, &l] { AcceptLoop(&l); });
  } catch (const std::exception& e) {
    Log(2, kLogListenerStart, std::string("Internal error starting ") + what + " [" + e.what() + "]");
    throw;
  }
}

void TDataServer::StopListener(Listener& l, const char* what) {
  // Makes stopping twice, or stopping a listener that never started, do nothing. The destructor
  // relies on this.
  if (!l.running) return;
  const std::string port_text = std::to_string(l.bound_port.load());
  Log(0, kLogListenerStop,
      AllAddresses(l.address)
          ? std::string("Stopping ") + what + " on all addresses and port " + port_text
          : std::string("Stopping ") + what + " on address " + l.address + " and port " + port_text);
  const char byte = 1;
  (void)!::write(l.wake[1], &byte, 1);
  // The join comes before the closes: a closed descriptor number can be reused at once, and the
  // loop would then poll or accept on something else.
  if (l.accept_thread.joinable()) l.accept_thread.join();
  ::close(l.fd);
  ::close(l.wake[0]);
  ::close(l.wake[1]);
  l.fd = l.wake[0] = l.wake[1] = -1;
  l.running = false;
}

void TDataServer::StartServer() {
  if (!stopped_.load()) return;
  // Said at every start, so that it is not missed in a log read later.
  if (AdminHasDefaultPassword())
    Log(1, kLogListenerStart,
        std::string("The administrator \"") + kDefaultAdminUser +
            "\" has the default password, which every copy of this program knows: set one of your own "
            "(kvdb-server --set-password " +
            kDefaultAdminUser + ")");
  if (tls_ != nullptr) Log(0, kLogListenerStart, "TLS certificate fingerprint (SHA-256) " + tls_->Fingerprint());
  // If this throws, stopped_ is still true and a later call may try again. The engine's start
  // event is fired last, when the port is already open.
  StartListener(main_, "server");
  start_time_ = GetLocalNow();
  stopped_.store(false);
  engine_.DoServerStart();
}

void TDataServer::StopServer() {
  if (stopped_.load()) return;
  // Set first, so GetConnectedSessionCount reports 0 from here on. Connections already handed to
  // the pool are not closed here; the destructor does that.
  stopped_.store(true);
  StopListener(main_, "server");
  engine_.DoServerStop();
}

void TDataServer::StartAdminServer() {
  if (admin_.running) return;
  StartListener(admin_, "admin server");
}

void TDataServer::StopAdminServer() { StopListener(admin_, "admin server"); }

// Runs on the listener's own thread. Each pass polls the listener, the wake pipe and the waiting
// connections, hands those with input to the pool, drops the overdue ones and then accepts at most
// one new connection.
void TDataServer::AcceptLoop(Listener* l) {
  // Accepted connections that have sent nothing yet wait here without a
  // thread, until their first bytes come (or they hang up) or their login
  // deadline passes: a peer that connects and stays silent holds no thread.
  struct Waiting {
    // The shared pointer is the connection's owner until it moves on to the pool's queue. Letting
    // go of it destroys the thread object and so closes the socket.
    std::shared_ptr<TServerThread> thread;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Waiting> waiting;
  std::vector<pollfd> p;
  for (;;) {
    // Slot 0 is the listener, slot 1 the wake pipe, and slot 2 + i belongs to waiting[i]. The list
    // is not changed between this fill and the loop that reads the results, or the indexes would
    // no longer match.
    p.assign({{l->fd, POLLIN, 0}, {l->wake[0], POLLIN, 0}});
    auto now = std::chrono::steady_clock::now();
    // With nobody waiting there is no deadline, and -1 lets poll sleep until something happens.
    int timeout_ms = -1;
    for (const Waiting& w : waiting) {
      p.push_back({w.thread->fd_, POLLIN, 0});
      // The cast cuts off fractions, so one millisecond is added: with 0.4 ms left the timeout is
      // 1, not 0, and the loop does not spin until the deadline. A deadline 5 ms past gives -4,
      // which the clamp turns into 0. One beyond 60000 ms just costs an extra pass.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count() + 1;
      const int ms = int(std::clamp<int64_t>(left, 0, 60000));
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
    }
    int r = ::poll(p.data(), nfds_t(p.size()), timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the connections, so a stop is not held up by more accepting or submitting.
    if (p[1].revents != 0) break;
    now = std::chrono::steady_clock::now();
    std::vector<Waiting> still;
    for (size_t i = 0; i < waiting.size(); ++i) {
      // Tests for any event and not just POLLIN, so that a hang-up or an error is handed on as
      // well, instead of waking poll again and again. Input is looked at before the deadline:
      // bytes that came just in time still count.
      if (p[2 + i].revents != 0) {
        SubmitConnection(std::move(waiting[i].thread));
      } else if (now >= waiting[i].deadline) {
        ForgetConnection(waiting[i].thread.get());
      } else {
        still.push_back(std::move(waiting[i]));
      }
    }
    waiting.swap(still);
    // A pass may have been woken by a waiting connection or a deadline alone; accept4 would then
    // block the whole loop.
    if ((p[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // One connection a pass is enough: poll reports the listener again at once while more are
    // pending.
    int fd = ::accept4(l->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or a connection that went away: wait a moment
      // rather than spin.
      if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) ::poll(nullptr, 0, 10);
      continue;
    }
    // Without this option small replies could be held back to be sent together with later ones.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    std::shared_ptr<TServerThread> thread;
    try {
      thread = std::make_shared<TServerThread>(*this, fd, PeerAddress(peer), l->admin);
    } catch (...) {
      // No memory for this one: it goes, the listener stays.
      ::close(fd);
      continue;
    }
    // A refused connection is closed without a word: the thread object's
    // destructor closes its socket.
    if (!AdmitConnection(thread.get())) continue;
    try {
      waiting.push_back({std::move(thread), now + std::chrono::milliseconds(limits_.login_timeout_ms)});
    } catch (...) {
      ForgetConnection(thread.get());
    }
  }
  // Connections that never sent anything were not given to the pool, so they are taken out of its
  // counts here. Their sockets close when the list goes out of scope.
  for (Waiting& w : waiting) ForgetConnection(w.thread.get());
}

// ---------------------------------------------------------------------------
// Connection pool

bool TDataServer::AdmitConnection(TServerThread* thread) {
  // The limits are tested and the counts raised under one lock, so two listeners accepting at once
  // cannot both take the last place. Nothing is counted until every test has passed.
  std::lock_guard<std::mutex> lock(pool_lock_);
  if (pool_stopping_ || open_connections_.size() >= limits_.max_connection_threads ||
      unauthenticated_ >= limits_.max_unauthenticated)
    return false;
  auto from = unauthenticated_by_address_.find(thread->ClientAddress());
  // With a limit of 2, an address with no entry or a count of 1 gets in, and one with a count of 2
  // is turned away.
  if (from != unauthenticated_by_address_.end() && from->second >= limits_.max_unauthenticated_per_address)
    return false;
  // An address without an entry passes the test above whatever the limit, so a limit of zero needs
  // a test of its own.
  if (limits_.max_unauthenticated_per_address == 0) return false;
  open_connections_.insert(thread);
  ++unauthenticated_by_address_[thread->ClientAddress()];
  ++unauthenticated_;
  return true;
}

// Undoes AdmitConnection. It may be called twice for one connection, since the second call finds
// nothing to erase. A connection that has logged in has already left the unauthenticated counts,
// which counted_login_ records.
void TDataServer::ForgetConnection(TServerThread* thread) {
  std::lock_guard<std::mutex> lock(pool_lock_);
  if (open_connections_.erase(thread) == 0) return;
  if (thread->counted_login_) return;
  thread->counted_login_ = true;
  --unauthenticated_;
  auto from = unauthenticated_by_address_.find(thread->ClientAddress());
  // An entry goes when its count reaches 0, so the map holds only addresses that have
  // unauthenticated connections now.
  if (from != unauthenticated_by_address_.end() && --from->second == 0) unauthenticated_by_address_.erase(from);
}

std::thread TDataServer::StartThread(std::function<void()> body) {
  // A function given in the limits takes the place of std::thread. Either may throw, and
  // SubmitConnection is ready for that.
  if (limits_.start_thread) return limits_.start_thread(std::move(body));
  return std::thread(std::move(body));
}

// Queues a connection for the workers and starts another worker if too few are idle. Returns false
// if the connection was closed instead. What may take long, such as logging and joining, is put
// off until pool_lock_ is free.
bool TDataServer::SubmitConnection(std::shared_ptr<TServerThread> thread) {
  std::vector<std::thread> finished;
  std::shared_ptr<TServerThread> refused;
  {
    std::lock_guard<std::mutex> lock(pool_lock_);
    finished.swap(pool_finished_);
    if (pool_stopping_) {
      refused = std::move(thread);
    } else {
      pool_queue_.push_back(thread);
      // A worker that was notified but has not run yet still counts as idle, and its job is still
      // queued, so the two numbers are compared rather than testing for zero idle. One idle and
      // two queued starts a worker; one idle and one queued does not. At the thread limit the
      // connection waits in the queue.
      if (pool_idle_ < pool_queue_.size() && pool_threads_.size() < limits_.max_connection_threads) {
        const uint64_t id = next_worker_id_++;
        try {
          // The new worker's first act is to take pool_lock_, which is held here, so its handle is
          // stored before it can look for it.
          pool_threads_[id] = StartThread([this, id] { WorkerLoop(id); });
        } catch (...) {
          // No thread to be had (memory, the system's limit): this
          // connection is closed unless an idle thread takes it; the others
          // and the listener go on.
          pool_threads_.erase(id);
          if (pool_idle_ < pool_queue_.size()) {
            // The entry must leave the queue, or a worker would later serve a connection that has
            // been refused.
            auto it = std::find(pool_queue_.begin(), pool_queue_.end(), thread);
            if (it != pool_queue_.end()) pool_queue_.erase(it);
            refused = std::move(thread);
          }
        }
      }
      pool_cv_.notify_one();
    }
  }
  const bool taken = refused == nullptr;
  if (refused) {
    // Done after the lock is released, as ForgetConnection takes pool_lock_ itself and the mutex
    // cannot be taken twice by one thread.
    ForgetConnection(refused.get());
    Log(1, kLogRefused, "Connection closed, no thread to serve it", refused.get());
    refused.reset();
  }
  for (auto& t : finished)
    if (t.joinable()) t.join();
  return taken;
}

void TDataServer::WorkerLoop(uint64_t id) {
  // The lock is held all the time except while waiting and while serving a connection, so the idle
  // and busy counts and the queue always change together.
  std::unique_lock<std::mutex> lock(pool_lock_);
  for (;;) {
    while (pool_queue_.empty() && !pool_stopping_) {
      ++pool_idle_;
      const bool woken =
          pool_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !pool_queue_.empty() || pool_stopping_; });
      --pool_idle_;
      // This worker has already been taken off the count, so the test looks at the others. With
      // two to be kept, it leaves after ten quiet seconds if two more are idle, and stays if only
      // one is.
      if (!woken && pool_idle_ >= limits_.kept_idle_threads) {
        // Too many idle threads: this one goes; whoever comes next joins it.
        auto it = pool_threads_.find(id);
        if (it != pool_threads_.end()) {
          // A thread cannot join itself, so the handle is left for SubmitConnection or the
          // destructor.
          pool_finished_.push_back(std::move(it->second));
          pool_threads_.erase(it);
        }
        return;
      }
    }
    // Reached with an empty queue only when stopping. Jobs still queued at that time are taken
    // first, so each goes through ServeConnection and is forgotten properly.
    if (pool_queue_.empty()) return;  // stopping
    std::shared_ptr<TServerThread> job = std::move(pool_queue_.front());
    pool_queue_.pop_front();
    ++pool_busy_;
    lock.unlock();
    ServeConnection(job);
    // The reference is dropped before the lock is taken again, so that a connection's destructor
    // does not run under pool_lock_.
    job.reset();
    lock.lock();
    --pool_busy_;
  }
}

void TDataServer::ServeConnection(std::shared_ptr<TServerThread> thread) {
  if (pool_stopping_) thread->CloseConnection();
  // An exception that left a worker's function would end the whole program; here it ends one
  // connection, which is then still taken out of the counts.
  try {
    thread->Serve();
  } catch (...) {
  }
  ForgetConnection(thread.get());
}

// Moves a connection out of the unauthenticated counts, making room for another from the same
// address. It stays in open_connections_. The flag makes a repeated call, or a later
// ForgetConnection, leave the counts alone.
void TDataServer::ConnectionLoggedIn(TServerThread& thread) {
  std::lock_guard<std::mutex> lock(pool_lock_);
  if (!thread.counted_login_) {
    thread.counted_login_ = true;
    --unauthenticated_;
    auto from = unauthenticated_by_address_.find(thread.ClientAddress());
    if (from != unauthenticated_by_address_.end() && --from->second == 0) unauthenticated_by_address_.erase(from);
  }
}

size_t TDataServer::ConnectionThreadCount() {
  std::lock_guard<std::mutex> lock(pool_lock_);
  // Workers that have left but are not joined yet are included.
  return pool_threads_.size() + pool_finished_.size();
}

size_t TDataServer::OpenConnectionCount() {
  std::lock_guard<std::mutex> lock(pool_lock_);
  return open_connections_.size();
}

size_t TDataServer::UnauthenticatedCount() {
  std::lock_guard<std::mutex> lock(pool_lock_);
  return unauthenticated_;
}

// ---------------------------------------------------------------------------
// Sessions

bool TDataServer::MayUseMemoryDatabase(const std::string& user) {
  switch (limits_.memory_database_use) {
    case MemoryDatabaseUse::kNobody: return false;
    case MemoryDatabaseUse::kEveryone: return true;
    case MemoryDatabaseUse::kWriters: break;
  }
  ConfigUserInfo info;
  if (config_->GetUser(user, info) && info.administrator) return true;
  std::vector<std::string> names;
  config_->GetDatabaseNames(user, true, names);
  constexpr uint32_t kChanges = kRightInsert | kRightUpdate | kRightDelete | kRightCreate;
  for (const auto& name : names)
    if ((config_->GetDatabaseRights(user, name) & kChanges) != 0) return true;
  return false;
}

namespace {

// Bytes the files of the in-memory folder hold.
int64_t MemoryFolderBytes(const std::string& folder) {
  TFileRegistry& registry = MemoryFileRegistry();
  // Held while the sizes are read: no file of the list goes meanwhile.
  registry.Lock();
  int64_t bytes = 0;
  try {
    std::vector<std::string> names;
    registry.FindFiles(folder + "*", names, true);
    for (const auto& n : names)
      if (TBaseFile* f = registry.Find(folder + n)) bytes += f->GetSize();
  } catch (...) {
    registry.Unlock();
    throw;
  }
  registry.Unlock();
  return bytes;
}

}  // namespace

// Raises KVDB_DATABASEFULL when the session, or all ordinary sessions together, have reached their
// limit. The other folders are measured only if the session's own limit is not yet reached.
void TDataServer::CheckMemoryDatabaseBudget(const TServerSession& session) {
  const int64_t own = MemoryFolderBytes(session.MemoryFolder());
  // Reaching the limit exactly counts as full, so a limit of 0 refuses everything.
  bool full = own >= limits_.memory_database_session_bytes;
  if (!full) {
    std::vector<std::string> folders;
    {
      // Only the folder names are gathered under session_lock_. The sizes are read afterwards, so
      // that the session lock is not held while the registry's lock is awaited.
      std::lock_guard<std::mutex> lock(session_lock_);
      for (const auto& s : sessions_)
        if (!s->Admin() && s.get() != &session) folders.push_back(s->MemoryFolder());
    }
    int64_t total = own;
    // With 10 bytes of its own and others holding 30 and 25, the total is 65, and a limit of 60 is
    // exceeded although no single session is large.
    for (const auto& f : folders) total += MemoryFolderBytes(f);
    full = total >= limits_.memory_database_total_bytes;
  }
  if (full) RaiseError(KVDB_DATABASEFULL, {.database = "Memory"});
}

// The folder is checked anew at every call, so AddSession notices if its owner or mode has changed
// since the last session. One that fails the check is passed over for the engine's own folder.
std::string TDataServer::SessionTempDirectory() {
  const std::string configured = config_->TempDirectory();
  if (!configured.empty() && IsPrivateFolder(NormalizePathDelimiters(configured))) return configured;
  return kvdb::TempDirectory();
}

uint32_t TDataServer::NewSessionHandle() {
  // Caller holds the session lock.
  for (;;) {
    uint32_t h = 0;
    GetRandomBytes(&h, sizeof h);
    // Zero is never given out as a handle; another number is drawn.
    if (h == 0) continue;
    bool used = false;
    for (const auto& s : sessions_)
      if (s->Handle() == h) used = true;
    if (!used) return h;
  }
}

// Makes the session in two stages: first the entry in the list, under the lock, then the engine's
// side of it without the lock. In between, the reaper leaves the entry alone because its thread is
// already set.
TServerSession* TDataServer::AddSession(TServerThread& thread, bool admin) {
  SessionToken token{};
  // Comes first, so that a failure leaves no half-made session behind.
  if (!GetRandomBytes(token.data(), token.size())) throw std::runtime_error("no random bytes for a session token");
  TServerSession* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(session_lock_);
    // The handle is chosen under the same lock that covers the push_back, so no other thread can
    // pick the same one in between.
    auto owned = std::make_unique<TServerSession>(NewSessionHandle(), token, admin);
    s = owned.get();
    s->created = GetLocalNow();
    s->thread = &thread;
    s->client_address = s->last_client_address = thread.ClientAddress();
    s->client_identity = thread.ClientIdentity();
    s->client_thread = thread.ClientThread();
    s->encrypted = thread.Encrypted();
    s->last_connection_change = std::chrono::steady_clock::now();
    sessions_.push_back(std::move(owned));
    // Administration sessions are left out of the count, so they do not use up the places that
    // CanAcceptConnection watches.
    if (!admin) ++connected_count_;
  }
  thread.SetSession(s);
  if (!admin) {
    TDataSession* es = engine_.AddSession();
    if (es != nullptr) {
      es->SetPrivateDir(SessionTempDirectory());
      es->SetServerThread(&thread);
    }
    s->SetEngineSession(es);
    // What the engine returns here is kept and handed back with the session's later login,
    // disconnect, reconnect and logout events.
    s->user_data = engine_.DoServerConnect(thread.Encrypted(), thread.ClientAddress());
  }
  return s;
}

void TDataServer::SetSessionUser(TServerSession& session, const std::string& user) {
  {
    std::lock_guard<std::mutex> lock(session_lock_);
    session.user_name = user.substr(0, 255);
  }
  if (TDataSession* es = session.EngineSession()) {
    // The handle is added because one user may have several sessions: user "ann" with handle 1234
    // becomes "ann_1234".
    es->SetSessionName(session.user_name + "_" + std::to_string(session.Handle()));
  }
  if (!session.Admin()) engine_.DoServerLogin(session.user_name, session.user_data);
}

// Gives a kept session to a new connection. The search, the checks and the takeover happen under
// one hold of session_lock_, so the reaper cannot remove the session halfway and two connections
// cannot both take it.
TDataServer::ReattachResult TDataServer::ReattachSession(TServerThread& thread, uint32_t handle,
                                                         const SessionToken& token, bool admin,
                                                         TServerSession** attached) {
  TServerSession* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(session_lock_);
    for (const auto& candidate : sessions_)
      if (candidate->Handle() == handle && candidate->Admin() == admin) s = candidate.get();
    if (s == nullptr) return ReattachResult::kNotFound;
    const std::string_view given(reinterpret_cast<const char*>(token.data()), token.size());
    const std::string_view kept(reinterpret_cast<const char*>(s->Token().data()), s->Token().size());
    // The token decides; identity and thread number are what the client
    // says of itself and are only compared, as before.
    if (!ConstantTimeEqual(given, kept) || !SameIgnoringCase(s->client_identity, thread.ClientIdentity()) ||
        s->client_thread != thread.ClientThread() || !s->LoggedIn() || s->remove_requested)
      return ReattachResult::kNotFound;
    // Another connection still holds the session. It is told to close, and the session can be
    // taken over once SessionDisconnected has cleared its thread, so the client has to try again.
    if (s->thread != nullptr && s->thread != &thread) {
      s->thread->CloseConnection();
      return ReattachResult::kRetry;
    }
    // From here on the reaper no longer sees the session as dead.
    s->thread = &thread;
    s->client_address = s->last_client_address = thread.ClientAddress();
    s->encrypted = thread.Encrypted();
    s->last_connection_change = std::chrono::steady_clock::now();
    if (!admin) ++connected_count_;
  }
  thread.SetSession(s);
  if (TDataSession* es = s->EngineSession()) es->SetServerThread(&thread);
  if (!admin) engine_.DoServerReconnect(thread.Encrypted(), thread.ClientAddress(), s->user_data);
  *attached = s;
  return ReattachResult::kAttached;
}

// Ends the link between a session and its connection. An ordinary session that has logged in stays
// in the list for a reconnect; an administration session, one that never logged in or one marked
// for removal is freed at once.
void TDataServer::SessionDisconnected(TServerSession& session) {
  std::unique_ptr<TServerSession> freed;
  bool fire_disconnect = false;
  {
    std::lock_guard<std::mutex> lock(session_lock_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const std::unique_ptr<TServerSession>& s) { return s.get() == &session; });
    if (it == sessions_.end()) return;
    // Remembered before the thread is cleared, so a repeated call for a kept session neither
    // lowers the count again nor fires a second disconnect event.
    const bool attached = session.thread != nullptr;
    if (attached && !session.Admin() && connected_count_ > 0) --connected_count_;
    if (session.LoggedIn() && !session.Admin() && !session.remove_requested) {
      // Kept for a reconnect until the reaper removes it.
      session.thread = nullptr;
      // Only the current address is cleared. last_client_address stays for the disconnect event
      // and for the reaper's log entry.
      session.client_address.clear();
      session.encrypted = false;
      session.last_connection_change = std::chrono::steady_clock::now();
      fire_disconnect = attached;
    } else {
      freed = std::move(*it);
      sessions_.erase(it);
      freed->thread = nullptr;
    }
  }
  if (TDataSession* es = session.EngineSession(); es != nullptr && !freed) es->SetServerThread(nullptr);
  if (fire_disconnect) engine_.DoServerDisconnect(session.user_data, session.last_client_address);
  if (freed) {
    // Read before the pointer is moved: within one call the order in which arguments are evaluated
    // is not fixed, and the session might already be gone from freed.
    const bool fire_logout = !freed->Admin();
    FreeSession(std::move(freed), fire_logout, "Internal error removing session [");
  }
}

// Removes a session whatever its state and closes its connection. Whoever takes the entry out of
// the list under the lock owns it, so a second caller finds nothing and returns.
void TDataServer::RemoveSession(TServerSession& session) {
  std::unique_ptr<TServerSession> freed;
  {
    std::lock_guard<std::mutex> lock(session_lock_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const std::unique_ptr<TServerSession>& s) { return s.get() == &session; });
    if (it == sessions_.end()) return;
    freed = std::move(*it);
    sessions_.erase(it);
    freed->user_name.clear();
    if (freed->thread != nullptr && !freed->Admin() && connected_count_ > 0) --connected_count_;
  }
  if (freed->thread != nullptr) {
    // The connection lets go of the session before it is closed, so that its own ending does not
    // reach for an object about to be destroyed.
    freed->thread->SetSession(nullptr);
    freed->thread->CloseConnection();
    freed->thread = nullptr;
  }
  const bool fire_logout = !freed->Admin();
  FreeSession(std::move(freed), fire_logout, "Internal error removing session [");
}

// Takes ownership of a session that is already out of the list and destroys it on return, even if
// a step fails. The logout event comes first, while the engine session still exists.
void TDataServer::FreeSession(std::unique_ptr<TServerSession> session, bool fire_logout, const char* failure_text) {
  if (!session) return;
  // The engine's events run with no server lock held.
  if (fire_logout) {
    try {
      engine_.DoServerLogout(session->user_data);
    } catch (...) {
    }
  }
  try {
    if (TDataSession* es = session->EngineSession()) {
      // The session's open databases are let go before the engine removes the session they were
      // used through.
      session->databases.Entries().clear();
      es->SetServerThread(nullptr);
      engine_.RemoveSession(es);
      session->SetEngineSession(nullptr);
    }
    DeleteMemoryFolder(session->MemoryFolder());
  } catch (const std::exception& e) {
    Log(2, kLogConnectionClosed, std::string(failure_text) + e.what() + "]", nullptr, session.get());
  } catch (...) {
    Log(2, kLogConnectionClosed, std::string(failure_text) + "unknown]", nullptr, session.get());
  }
}

// Counts ordinary sessions, including the disconnected ones kept for a reconnect;
// GetConnectedSessionCount leaves those out.
uint32_t TDataServer::GetSessionCount() {
  std::lock_guard<std::mutex> lock(session_lock_);
  uint32_t n = 0;
  for (const auto& s : sessions_)
    if (!s->Admin()) ++n;
  return n;
}

uint32_t TDataServer::GetConnectedSessionCount() {
  if (stopped_.load()) return 0;
  std::lock_guard<std::mutex> lock(session_lock_);
  return connected_count_;
}

bool TDataServer::CanAcceptConnection() {
  const uint32_t max = config_->MaxConnections();
  std::lock_guard<std::mutex> lock(session_lock_);
  // Sessions kept without a connection take no place, because the count went down when they were
  // disconnected.
  return connected_count_ < max;
}

std::vector<uint32_t> TDataServer::SessionHandles() {
  std::lock_guard<std::mutex> lock(session_lock_);
  std::vector<uint32_t> out;
  for (const auto& s : sessions_) out.push_back(s->Handle());
  return out;
}

// Returns an empty string for an unknown handle. The name is built under the lock, since the
// session could be removed right after it.
std::string TDataServer::MemoryFolderOf(uint32_t handle) {
  std::lock_guard<std::mutex> lock(session_lock_);
  for (const auto& s : sessions_)
    if (s->Handle() == handle) return s->MemoryFolder();
  return {};
}

// Moves the sessions to be removed out of the list under the lock, after which they cannot be
// reattached, and frees them afterwards.
void TDataServer::RemoveDeadSessions() {
  const uint32_t kept_max = config_->DeadSessionsKept();
  const uint32_t expiry = config_->DeadSessionExpiry();
  std::vector<std::unique_ptr<TServerSession>> removed;
  {
    std::lock_guard<std::mutex> lock(session_lock_);
    const auto now = std::chrono::steady_clock::now();
    uint32_t dead = 0;
    // Oldest first: the oldest disconnected sessions are the ones kept.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      TServerSession& s = **it;
      if (s.Admin() || s.thread != nullptr) {
        ++it;
        continue;
      }
      ++dead;
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - s.last_connection_change).count();
      // With two to be kept and dead sessions A, B and C in list order, C is the third and goes.
      // Age is in whole seconds and must exceed the expiry: at 60, a session goes at 61. An expiry
      // of 0 sets no age limit.
      if (dead > kept_max || (expiry != 0 && age > int64_t(expiry))) {
        removed.push_back(std::move(*it));
        it = sessions_.erase(it);
        // A removed session no longer takes one of the kept places, so a later one may have it.
        --dead;
      } else {
        ++it;
      }
    }
  }
  // The logout handlers run here, after the lock is let go: a handler may
  // call back into the server.
  for (auto& s : removed) {
    // Copied now, because the session no longer exists when the log line is written after
    // FreeSession.
    const uint32_t handle = s->Handle();
    const std::string user = s->user_name;
    const std::string address = s->last_client_address;
    FreeSession(std::move(s), true, "Internal error removing dead session [");
    LogLine line;
    line.date_time = GetLocalNow();
    line.severity = 1;
    line.category = kLogDeadSession;
    line.text = "Dead session removed";
    line.session_id = handle;
    line.user_name = user;
    line.client_address = address;
    LogEvent(line);
  }
}

void TDataServer::ReaperLoop() {
  std::unique_lock<std::mutex> lock(stop_lock_);
  while (!stopping_.load()) {
    // The override is in milliseconds and wins if it is above zero. The configured interval is in
    // seconds, so 30 becomes 30000. It is read again each round, so a change takes effect after
    // the current wait.
    int interval_ms = limits_.reaper_interval_ms_override;
    if (interval_ms <= 0) interval_ms = int(config_->ReaperInterval()) * 1000;
    if (interval_ms <= 0) {
      // A zero interval stops the reaper; look again later in case it changes.
      stop_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_.load(); });
      continue;
    }
    if (stop_cv_.wait_for(lock, std::chrono::milliseconds(interval_ms), [this] { return stopping_.load(); })) break;
    // Let go during the work, so that the destructor and the pauses in PauseUnlessStopping do not
    // have to wait for a long removal.
    lock.unlock();
    try {
      RemoveDeadSessions();
    } catch (...) {
    }
    lock.lock();
  }
}

// ---------------------------------------------------------------------------
// Failed logins

namespace {

// The prefixes keep addresses and users apart in one map, so a user whose name looks like an
// address does not share its record.
std::string AddressKey(const std::string& address) { return "a:" + address; }

std::string UserKey(const std::string& user) {
  std::string key = "u:";
  // Lowered, so that "Bob" and "BOB" add to the same count.
  for (char c : user) key += char(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

// The caller holds failures_lock_. Returns the wait in milliseconds that the failures under one
// key have earned, 0 if there are none.
int TDataServer::FailureDelayLocked(const std::string& key) {
  auto it = login_failures_.find(key);
  if (it == login_failures_.end()) return 0;
  const auto now = std::chrono::steady_clock::now();
  // A record fades after 15 minutes without a failure, but not while its lock still runs, or a
  // long lock would end early.
  if (now - it->second.last > std::chrono::minutes(15) && now >= it->second.locked_until) {
    login_failures_.erase(it);
    return 0;
  }
  const int n = it->second.count;
  int64_t delay = limits_.login_failure_base_ms;
  // The first failure costs the base and each further one doubles it. With a base of 100 and a
  // maximum of 1000, the fourth gives 800 and the fifth 1600, cut to 1000. Stopping at the maximum
  // also keeps the doubling from overflowing after many failures.
  for (int i = 1; i < n && delay < limits_.login_failure_max_ms; ++i) delay *= 2;
  return int(std::min<int64_t>(delay, limits_.login_failure_max_ms));
}

int TDataServer::LoginFailureDelayMs(const std::string& address, const std::string& user) {
  std::lock_guard<std::mutex> lock(failures_lock_);
  int delay = FailureDelayLocked(AddressKey(address));
  // The larger of the two waits applies, not their sum. An empty user name has no record of its
  // own.
  if (!user.empty()) delay = std::max(delay, FailureDelayLocked(UserKey(user)));
  return delay;
}

void TDataServer::RecordLoginFailure(const std::string& address, const std::string& user) {
  std::lock_guard<std::mutex> lock(failures_lock_);
  if (login_failures_.size() > 100000) login_failures_.clear();  // bounded memory
  const auto now = std::chrono::steady_clock::now();
  Failures& by_address = login_failures_[AddressKey(address)];
  ++by_address.count;
  by_address.last = now;
  // A failure without a user name counts against the address alone.
  if (user.empty()) return;
  Failures& by_user = login_failures_[UserKey(user)];
  ++by_user.count;
  by_user.last = now;
  // The lock is set at each multiple of the limit: with 5, at the 5th, 10th and 15th failure.
  // Those in between do not prolong it. A limit of zero or less turns locking off.
  if (limits_.account_lock_failures > 0 && by_user.count >= limits_.account_lock_failures &&
      by_user.count % limits_.account_lock_failures == 0)
    by_user.locked_until = now + std::chrono::milliseconds(limits_.account_lock_ms);
}

void TDataServer::ClearLoginFailures(const std::string& /*address*/, const std::string& user) {
  // The address keeps its count: one user's success says nothing of the
  // other names tried from there. It fades with time.
  if (user.empty()) return;
  std::lock_guard<std::mutex> lock(failures_lock_);
  login_failures_.erase(UserKey(user));
}

bool TDataServer::AccountLocked(const std::string& user) {
  std::lock_guard<std::mutex> lock(failures_lock_);
  auto it = login_failures_.find(UserKey(user));
  // A lock ends by itself when its time has passed; the record and its count stay.
  return it != login_failures_.end() && std::chrono::steady_clock::now() < it->second.locked_until;
}

void TDataServer::UnlockAccount(const std::string& user) {
  std::lock_guard<std::mutex> lock(failures_lock_);
  // The whole record goes, so the delay and the count towards the next lock start over as well.
  login_failures_.erase(UserKey(user));
}

// Lets one login attempt at a time run for each address, waiting up to ms for the one before.
// After true the caller must call EndLoginAttempt; after false, from a timeout or a stopping
// server, it must not.
bool TDataServer::BeginLoginAttempt(const std::string& address, int ms) {
  std::unique_lock<std::mutex> lock(failures_lock_);
  // A negative time is treated as 0, which tests once without waiting. The address is entered
  // under the same lock as the test, so two waiters cannot both go ahead.
  if (!login_attempts_cv_.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)),
                                   [&] { return stopping_.load() || login_attempts_.count(address) == 0; }))
    return false;
  if (stopping_.load()) return false;
  login_attempts_.insert(address);
  return true;
}

void TDataServer::EndLoginAttempt(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(failures_lock_);
    login_attempts_.erase(address);
  }
  // Wakes all, because the waiters wait for different addresses: a single wake-up could reach one
  // whose address is still busy.
  login_attempts_cv_.notify_all();
}

void TDataServer::PauseUnlessStopping(int ms) {
  if (ms <= 0) return;
  std::unique_lock<std::mutex> lock(stop_lock_);
  // Sleeps on the condition that the destructor signals, so a long pause ends at once when the
  // server goes down.
  stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

}  // namespace kvdb

// A database server on 127.0.0.1 (port 0, read back) in the test process,
// with a configuration of a few users, one database and one procedure, and
// helpers for clients: the real remote client, and a raw connection that
// sends whatever bytes a test wants.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/md5.h"
#include "engine/core/message_frame.h"
#include "engine/core/password_hash.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/server/configuration.h"
#include "engine/server/data_server.h"
#include "engine/server/server_log.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/remote_session.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/test_util.h"

namespace kvdb::test {

// Short limits, so that time-outs show within a test, and cheap password
// hashes, so that adding users and logging in cost little.
ServerLimits FastServerLimits();
// The same with room for many client processes logging in at once.
ServerLimits LoadServerLimits();
// A server on port 0 for both ports, its configuration in `config_file`.
ServerStartParams LocalServerParams(const std::string& name, const std::string& config_file);

// The exit code of a child process; -1 when it was ended by a signal or had to
// be killed at the time-out.
int WaitChild(pid_t pid, int timeout_ms);

// A table "items" (ID, NAME) of `rows` rows in the folder, written through a
// local session.
void WriteItems(const std::string& folder_path, int rows);

class ServerTest : public ::testing::Test {
 public:
  // Waits until `condition` holds, at most `ms`.
  static bool WaitFor(const std::function<bool()>& condition, int ms = 15000);

 protected:
  void SetUp() override;
  void TearDown() override;

  void StartServer();
  void StopServer();
  // Restarts the server with a reaper that runs every 100 ms and keeps no
  // disconnected session, so that a dead client's session goes at once.
  void RestartReapingDeadSessions();
  // Users: alice (all rights on "main", may run "Double"), bob (read only).
  void AddTestConfiguration();
  // A remote client session; `open` connects and logs in.
  TRemoteSession* Client(const std::string& user = "alice", const std::string& password = "alice-pw", bool open = true,
                         std::function<void(RemoteSettings&)> tune = nullptr);
  TDataSession* SessionOf(TRemoteSession* client);
  // The log lines the engine received, in order.
  std::vector<std::string> LogTexts();

  TempDir dir_;
  ServerStartParams params_;
  ServerLimits limits_ = FastServerLimits();
  std::unique_ptr<TDataServer> server_;
  std::string main_folder_;
  std::vector<std::unique_ptr<TDataSession>> client_sessions_;
  std::shared_ptr<std::vector<std::string>> log_;
};

// A port that is bound but never listens: a connect to it is refused, and
// while it is held no other server in a test run that goes on beside this one
// can take it. With `port` 0 the system picks one.
class RefusingPort {
 public:
  explicit RefusingPort(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The stopped server's closed connections may still wait on the port.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  bool bound() const { return bound_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
};

// A TCP connection that speaks frames without the client's rules.
class RawConnection {
 public:
  explicit RawConnection(int port);
  // From another loopback address (all of 127/8 is this host).
  RawConnection(int port, const char* source_address);
  ~RawConnection();
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool SendBytes(const std::vector<uint8_t>& bytes);
  // A frame with the items; encrypted from offset 20 with the default key
  // when `encrypt`.
  bool SendRequest(uint16_t code, const ItemWriter& items, bool encrypt = false, uint8_t level = 0);
  // The next reply; false when none came (closed or timed out).
  bool ReadReply(DecodedFrame& reply, int timeout_ms = 30000, bool decrypt = false);
  // True when the server closed the connection within the time.
  bool ClosedByPeer(int timeout_ms = 5000);
  // Connect request items of a 4.25 client.
  static ItemWriter ConnectItems(bool encrypted = false, const std::string& identity = "rawhost1", uint32_t thread = 1,
                                 int64_t version = 42500);
  static ItemWriter LoginItems(const std::string& user, const std::string& password);

 private:
  int fd_ = -1;
};

// The result code of a reply, or -1 when none came.
int ReplyCode(RawConnection& c, int timeout_ms = 30000);

// Threads and descriptors of this process right now.
inline size_t CountThreads();
inline size_t CountFds();

// ---- definitions ----

inline ServerLimits FastServerLimits() {
  ServerLimits l;
  l.login_timeout_ms = 3000;
  l.frame_timeout_ms = 1000;
  l.send_timeout_ms = 3000;
  l.reattach_wait_ms = 50;
  l.reattach_tries = 40;
  l.login_failure_base_ms = 50;
  l.login_failure_max_ms = 400;
  l.password_hash_cost = kLowestPasswordHashCost;
  return l;
}

inline ServerLimits LoadServerLimits() {
  ServerLimits l = FastServerLimits();
  l.login_timeout_ms = 120000;
  l.frame_timeout_ms = 60000;
  // Every client process connects from 127.0.0.1.
  l.max_unauthenticated_per_address = 1024;
  return l;
}

inline ServerStartParams LocalServerParams(const std::string& name, const std::string& config_file) {
  ServerStartParams params;
  params.server_name = name;
  params.main_port = 0;
  params.admin_port = 0;
  params.config_file_name = config_file;
  return params;
}

inline int WaitChild(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A table `name` (ID, NAME) of `rows` rows written through a local session;
// with a password the table is encrypted.
inline void WriteTable(const std::string& folder_path, const std::string& name, int rows,
                       const std::string& password = {}) {
  TDataSession local(GetEngine());
  if (!password.empty()) local.AddPassword(password);
  TDataDirectory* folder = local.OpenDirectory("main", folder_path);
  TableStructure s = test::MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 20}});
  if (!password.empty()) {
    s.encrypted = true;
    s.password = password;
  }
  TDataTable* table = folder->CreateTable(name, s.ToDefinition());
  folder->CloseTable(table);
  TDataCursor c(folder);
  c.SetTableName(name);
  c.OpenCursor();
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  for (int i = 1; i <= rows; ++i) {
    c.InitRecord(r.data());
    test::SetInt(c, r.data(), 1, i);
    test::SetText(c, r.data(), 2, "row " + std::to_string(i));
    c.AppendRecord(r.data());
  }
  c.CloseCursor();
}

inline void WriteItems(const std::string& folder_path, int rows) { WriteTable(folder_path, "items", rows); }

inline std::mutex g_server_test_log_lock;

inline void ServerTest::SetUp() {
  TDataEngine* engine = GetEngine();
  engine->SetServerMode(true);
  log_ = std::make_shared<std::vector<std::string>>();
  auto log = log_;
  engine->SetOnServerLogEvent([log](const TLogRecordBytes& record) {
    std::lock_guard<std::mutex> lock(g_server_test_log_lock);
    log->push_back(DecodeLogRecord(record).text);
  });
  params_.server_name = "Test Server";
  params_.server_description = "A server of the tests";
  params_.main_port = 0;
  params_.admin_port = 0;
  params_.config_file_name = dir_.File("server.scf");
  main_folder_ = dir_.File("main");
  StartServer();
  AddTestConfiguration();
}

inline void ServerTest::TearDown() {
  for (auto& s : client_sessions_) {
    if (auto* r = dynamic_cast<TRemoteSession*>(s->Remote())) r->Logout();
  }
  client_sessions_.clear();
  StopServer();
  TDataEngine* engine = GetEngine();
  engine->SetOnServerLogEvent(nullptr);
  engine->SetOnServerProcedure(nullptr);
  engine->SetOnServerLogout(nullptr);
  engine->SetServerMode(false);
}

inline void ServerTest::StartServer() {
  server_ = std::make_unique<TDataServer>(*GetEngine(), params_, limits_);
  server_->StartAdminServer();
  server_->StartServer();
}

inline void ServerTest::StopServer() { server_.reset(); }

inline void ServerTest::RestartReapingDeadSessions() {
  StopServer();
  limits_.reaper_interval_ms_override = 100;
  StartServer();
  ConfigSettings settings = server_->Configuration().GetSettings();
  settings.dead_sessions_kept = 0;
  server_->Configuration().SetSettings(settings);
}

inline void ServerTest::AddTestConfiguration() {
  TConfiguration& c = server_->Configuration();
  bool invalid = false;
  c.AddUser("alice", "alice-pw", 100, false, "all rights on main");
  c.AddUser("bob", "bob-pw", 100, false, "reads main");
  c.AddDatabase("main", "the test database", main_folder_, invalid);
  c.AddDatabaseUser("main", "alice", TConfiguration::AllRights());
  c.AddDatabaseUser("main", "bob", kRightRead);
  c.AddProcedure("Double", "doubles its integer");
  c.AddProcedureUser("Double", "alice", kProcedureExecuteRight);
}

inline TRemoteSession* ServerTest::Client(const std::string& user, const std::string& password, bool open,
                                          std::function<void(RemoteSettings&)> tune) {
  auto session = std::make_unique<TDataSession>(GetEngine());
  RemoteSettings s;
  s.port = server_->MainPort();
  s.user = user;
  s.password = password;
  s.timeout_seconds = 20;
  if (tune) tune(s);
  TRemoteSession* client = TRemoteSession::Attach(*session, s);
  client_sessions_.push_back(std::move(session));
  if (open) client->Open();
  return client;
}

inline TDataSession* ServerTest::SessionOf(TRemoteSession* client) {
  for (auto& s : client_sessions_)
    if (s->Remote() == client) return s.get();
  return nullptr;
}

inline bool ServerTest::WaitFor(const std::function<bool()>& condition, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

inline std::vector<std::string> ServerTest::LogTexts() {
  std::lock_guard<std::mutex> lock(g_server_test_log_lock);
  return *log_;
}

// ---- raw connections ----

inline RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

inline RawConnection::RawConnection(int port, const char* source_address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_address, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

inline RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

inline bool RawConnection::SendBytes(const std::vector<uint8_t>& bytes) {
  return fd_ >= 0 && WriteAll(fd_, bytes.data(), bytes.size(), 2000);
}

inline std::unique_ptr<CipherContext> DefaultKey() {
  const MD5Digest d = MD5String("twinkmarble");
  return GetEngine()->InitCrypto(d.data(), d.size());
}

inline bool RawConnection::SendRequest(uint16_t code, const ItemWriter& items, bool encrypt, uint8_t level) {
  auto key = encrypt ? DefaultKey() : nullptr;
  return SendBytes(
      EncodeFrame(FrameSignatureDigest(), code, items.Buffer().data(), items.Buffer().size(), level, 42500, key.get()));
}

inline bool RawConnection::ReadReply(DecodedFrame& reply, int timeout_ms, bool decrypt) {
  FrameReadLimits limits;
  limits.idle_timeout_ms = timeout_ms;
  limits.frame_timeout_ms = timeout_ms;
  std::vector<uint8_t> frame;
  if (ReadFrame(fd_, limits, frame) != FrameReadResult::kReceived) return false;
  auto key = decrypt ? DefaultKey() : nullptr;
  reply = DecodeFrame(frame, key.get());
  return true;
}

inline bool RawConnection::ClosedByPeer(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      uint8_t b[256];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

inline ItemWriter RawConnection::ConnectItems(bool encrypted, const std::string& identity, uint32_t thread,
                                              int64_t version) {
  ItemWriter w;
  w.I64(version);
  w.U8(encrypted ? 1 : 0);
  w.Text(identity);
  w.U32(thread);
  return w;
}

inline ItemWriter RawConnection::LoginItems(const std::string& user, const std::string& password) {
  std::vector<uint8_t> block((2 + user.size() + password.size() + 7) / 8 * 8, 0);
  block[0] = uint8_t(user.size());
  std::memcpy(block.data() + 1, user.data(), user.size());
  block[1 + user.size()] = uint8_t(password.size());
  std::memcpy(block.data() + 2 + user.size(), password.data(), password.size());
  DefaultKey()->EncryptBuffer(block.data(), block.size());
  ItemWriter w;
  w.I32(int32_t(block.size()));
  w.Bytes(block.data(), block.size());
  return w;
}

inline int ReplyCode(RawConnection& c, int timeout_ms) {
  DecodedFrame reply;
  if (!c.ReadReply(reply, timeout_ms)) return -1;
  return reply.header.code;
}

inline size_t CountEntries(const char* path) {
  size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

inline size_t CountThreads() { return CountEntries("/proc/self/task"); }
inline size_t CountFds() { return CountEntries("/proc/self/fd"); }

}  // namespace kvdb::test

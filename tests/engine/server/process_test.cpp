// The server with real client processes: this test program started again
// with a role in its environment, or forked before the server starts. A client that logs in, pings, loses its
// connection and logs out; one killed with SIGKILL, whose session the reaper
// removes; and the load of many processes with several sessions each, after
// which every count is exact and no thread or descriptor is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/server/configuration.h"
#include "engine/server/server_log.h"
#include "tests/engine/server/server_fixture.h"

// Two ways of running clients meet here. StartClientProcess executes this same binary with a role,
// a port and an argument in its environment, so that the child ends up in the Role test, and the
// parent judges its exit status together with the server's counts and log. The load test instead
// forks copies of itself while it still has a single thread, starts the server, and only then
// sends the port through one pipe; rounds and failures come back through another. The order fork,
// serve, send, wait, read is what makes its totals comparable with the server's own log.
extern char** environ;

namespace kvdb {
namespace {

using test::RaisedCode;
using test::ServerTest;

// StartClientProcess sets this variable and the Role test reads it. Without it that test skips
// itself, so an ordinary run of the whole program does not act as a client.
constexpr const char* kRoleVariable = "KVDB_SERVER_TEST_ROLE";

// A client process: this program again, running only the role test below.
struct ClientProcess {
  // Stays -1 until a fork fills it in. The load test uses the struct too, with log_file left
  // empty.
  pid_t pid = -1;
  std::string log_file;
};

ClientProcess StartClientProcess(const std::string& role, int port, const std::string& arg,
                                 const std::string& log_file) {
  // Everything the child needs is built before the fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // The prefix is 17 characters long. Inherited variables that carry it are dropped, so the
    // three set below each occur once in the child's environment.
    if (std::strncmp(*e, "KVDB_SERVER_TEST_", 17) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back(std::string(kRoleVariable) + "=" + role);
  env_text.push_back("KVDB_SERVER_TEST_PORT=" + std::to_string(port));
  env_text.push_back("KVDB_SERVER_TEST_ARG=" + arg);
  // These pointers lead into the strings of env_text, so they are taken after its last push_back:
  // a later one could move the strings and leave the pointers dangling. The closing null is how
  // execve finds the end.
  std::vector<char*> envp;
  for (auto& t : env_text) envp.push_back(t.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=ServerClientProcess.Role";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // Opened before the fork with close-on-exec. The copies dup2 makes on 1 and 2 do not carry that
  // flag, so they survive the exec while this descriptor goes away.
  const int out = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ClientProcess p;
  p.log_file = log_file;
  p.pid = ::fork();
  // Only the child enters here. execve returns only on failure, and _exit then ends the child with
  // 127 without running exit handlers or flushing buffers copied from the parent.
  if (p.pid == 0) {
    // If the log could not be opened, the child keeps the parent's output.
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  return p;
}

std::string ReadAll(const std::string& file) { return test::ReadFile(file); }

// ---- the roles ----

RemoteSettings RoleSettings(const std::string& user, const std::string& password) {
  RemoteSettings s;
  // getenv yields null for a variable that is not set, so this belongs in a process that
  // StartClientProcess started.
  s.port = std::atoi(std::getenv("KVDB_SERVER_TEST_PORT"));
  s.user = user;
  s.password = password;
  s.timeout_seconds = 60;
  s.reconnect_attempts = 5;
  return s;
}

void RoleBasic() {
  {
    // The refused session has a scope of its own, so it is destroyed before the next one logs in.
    // This attempt is the source of the "Invalid login" line the parent looks for.
    TDataSession session(GetEngine());
    TRemoteSession* c = TRemoteSession::Attach(session, RoleSettings("alice", "wrong"));
    EXPECT_EQ(RaisedCode([&] { c->Open(); }), KVDB_REMOTEINVLOGIN);
  }
  TDataSession session(GetEngine());
  TRemoteSession* c = TRemoteSession::Attach(session, RoleSettings("alice", "alice-pw"));
  c->Open();
  ASSERT_TRUE(c->LoggedIn());
  const uint32_t id = c->SessionId();
  c->Ping();
  EXPECT_EQ(c->GetServerName(), "Test Server");
  // Nothing below reopens the connection: the next request has to find it lost and connect again
  // by itself.
  c->BreakConnection();
  EXPECT_EQ(c->GetServerName(), "Test Server") << "after a reconnect";
  // The same id shows that the server resumed the old session; a fresh login in its place would
  // not prove a reconnect.
  EXPECT_EQ(c->SessionId(), id);
  c->Ping();
  c->Logout();
  EXPECT_FALSE(c->LoggedIn());
}

// The ready file is written only after Open has returned, so a parent that reads "ready" knows the
// session exists. The sleep keeps it open without a logout until the kill, and also ends the
// process by itself should the parent fail first.
void RoleHold() {
  TDataSession session(GetEngine());
  TRemoteSession* c = TRemoteSession::Attach(session, RoleSettings("alice", "alice-pw"));
  c->Open();
  test::WriteFile(std::getenv("KVDB_SERVER_TEST_ARG"), "ready");
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// A plain TEST without the ServerTest fixture, so the child starts no server of its own and talks
// to its parent's.
TEST(ServerClientProcess, Role) {
  const char* role = std::getenv(kRoleVariable);
  if (role == nullptr) GTEST_SKIP() << "runs only as a client process of the server tests";
  const std::string r = role;
  if (r == "basic")
    RoleBasic();
  else if (r == "hold")
    RoleHold();
  else
    FAIL() << "unknown role " << r;
}

// ---- the tests ----

TEST_F(ServerTest, AClientProcessLogsInPingsReconnectsAndLogsOut) {
  ClientProcess p = StartClientProcess("basic", server_->MainPort(), "", dir_.File("basic.log"));
  EXPECT_EQ(test::WaitChild(p.pid, 60000), 0) << ReadAll(p.log_file);
  // Polled, because the child may have exited before the server has finished with its session.
  EXPECT_TRUE(WaitFor([&] { return server_->GetSessionCount() == 0; }));
  const auto log = LogTexts();
  // One line for each stage of RoleBasic: the wrong password, the right one, the broken connection
  // and the logout.
  for (const char* line : {"Invalid login", "Login", "Re-connection accepted", "Logout"})
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
}

TEST_F(ServerTest, AKilledClientsSessionIsReaped) {
  // The restart comes before MainPort is read, so the child is given the port of the server that
  // now runs.
  RestartReapingDeadSessions();
  const std::string ready = dir_.File("ready");
  ClientProcess p = StartClientProcess("hold", server_->MainPort(), ready, dir_.File("hold.log"));
  // Waits for the content and not for the file to exist, since a file can be seen between its
  // creation and the write.
  ASSERT_TRUE(WaitFor([&] { return test::ReadFile(ready) == "ready"; }, 30000)) << ReadAll(p.log_file);
  EXPECT_EQ(server_->GetSessionCount(), 1u);
  ::kill(p.pid, SIGKILL);
  EXPECT_EQ(test::WaitChild(p.pid, 10000), -1);
  // The client sent no logout, so the count can fall to 0 only by the server removing the session
  // itself.
  EXPECT_TRUE(WaitFor([&] { return server_->GetSessionCount() == 0; }));
  EXPECT_EQ(server_->GetConnectedSessionCount(), 0u);
  EXPECT_EQ(server_->Configuration().GetUserConnectionCount("alice"), 0);
  // The line follows the session's removal from the list.
  EXPECT_TRUE(WaitFor([&] {
    const auto log = LogTexts();
    return std::find(log.begin(), log.end(), "Dead session removed") != log.end();
  }));
}

// One load client process, forked before the server starts (the test
// process has one thread then): it waits for the port on `go`, runs four
// sessions on four threads until the time is up (each at least one whole
// round: log in, ping, ask, ping, log out), and writes its rounds and
// failures to `result`.
[[noreturn]] void LoadClientProcess(int go, int result, int duration_ms) {
  int32_t port = 0;
  // Blocks until the parent writes the port. Writes this small are atomic on a pipe, so each
  // process takes one whole port. If the parent is gone, the read meets end of file and the
  // process leaves with 3.
  if (::read(go, &port, sizeof port) != sizeof port) ::_exit(3);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms);
  std::atomic<int32_t> cycles{0};
  std::atomic<int32_t> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // An exception that left a thread's function would terminate the whole process. Caught here,
      // it ends only this thread's rounds and counts as one failure.
      try {
        do {
          TDataSession session(GetEngine());
          RemoteSettings settings;
          settings.port = port;
          settings.user = "load";
          settings.password = "load-pw";
          settings.timeout_seconds = 120;
          TRemoteSession* c = TRemoteSession::Attach(session, settings);
          c->Open();
          c->Ping();
          if (c->GetServerName() != "Load Server") ++failures;
          c->Ping();
          c->Logout();
          // Counted once Logout has returned, so each cycle stands for one "Login" and one
          // "Logout" line in the server's log.
          ++cycles;
        } while (std::chrono::steady_clock::now() < deadline);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "load client failed: %s\n", e.what());
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read after the joins, when the counts are final. The eight bytes go out in one write, which a
  // pipe keeps whole, so the records of different processes do not mix.
  const int32_t record[2] = {cycles.load(), failures.load()};
  (void)!::write(result, record, sizeof record);
  ::_exit(failures.load() == 0 ? 0 : 1);
}

TEST(ServerLoad, ManyClientProcessesStress) {
  const bool full = test::StressRun();
  const int processes = 64;
  const int duration_ms = full ? 30000 : 500;
  TDataEngine* engine = GetEngine();
  test::TempDir dir;
  // Counted after the engine and the directory exist, so whatever those hold open belongs to the
  // baseline.
  const size_t threads_before = test::CountThreads();
  const size_t fds_before = test::CountFds();
  // fork copies only the calling thread; a lock held by another thread would stay locked in the
  // child for good.
  ASSERT_EQ(threads_before, 1u) << "the clients are forked from a process of one thread";
  int go[2], result[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  std::vector<ClientProcess> clients;
  for (int i = 0; i < processes; ++i) {
    ClientProcess p;
    p.pid = ::fork();
    if (p.pid == 0) {
      ::close(go[1]);
      ::close(result[0]);
      // Does not return, so no child goes on to the next fork or to the server below.
      LoadClientProcess(go[0], result[1], duration_ms);
    }
    ASSERT_GT(p.pid, 0);
    clients.push_back(p);
  }
  ::close(go[0]);
  ::close(result[1]);

  engine->SetServerMode(true);
  std::atomic<int> logins{0}, logouts{0};
  // The handler may run on the server's threads, hence the atomic counters. It refers to them by
  // reference and is removed again before they go out of scope.
  engine->SetOnServerLogEvent([&](const TLogRecordBytes& record) {
    const LogLine line = DecodeLogRecord(record);
    if (line.text == "Login") ++logins;
    if (line.text == "Logout") ++logouts;
  });
  int total_cycles = 0;
  int total_failures = 0;
  {
    // The enclosing block ends the server's life before threads and descriptors are counted again.
    const ServerLimits limits = test::LoadServerLimits();
    TDataServer server(*engine, test::LocalServerParams("Load Server", dir.File("load.scf")), limits);
    server.StartAdminServer();
    server.StartServer();
    server.Configuration().AddUser("load", "load-pw", 1000, false, "load test");
    // Up to 64 x 4 = 256 sessions are open at once. The limit is raised before the port is sent,
    // because clients log in as soon as they read it.
    ConfigSettings settings = server.Configuration().GetSettings();
    settings.max_connections = 1000;
    server.Configuration().SetSettings(settings);

    const auto start = std::chrono::steady_clock::now();
    const int32_t port = server.MainPort();
    for (int i = 0; i < processes; ++i) ASSERT_EQ(::write(go[1], &port, sizeof port), ssize_t(sizeof port));
    size_t peak_threads = 0;
    for (const ClientProcess& p : clients) {
      // One sample before each wait, so this is the highest number seen, not necessarily the
      // highest reached.
      peak_threads = std::max(peak_threads, server.ConnectionThreadCount());
      EXPECT_EQ(test::WaitChild(p.pid, 300000), 0);
    }
    // All 64 records, 64 x 8 = 512 bytes, fit into the pipe, so the clients could write and exit
    // before anything was read. With every writing end closed by now, a missing record shows as
    // end of file instead of blocking.
    for (int i = 0; i < processes; ++i) {
      int32_t record[2] = {0, 0};
      if (::read(result[0], record, sizeof record) != sizeof record) {
        ADD_FAILURE() << "a client process sent no result";
        break;
      }
      total_cycles += record[0];
      total_failures += record[1];
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(total_failures, 0);
    EXPECT_GE(total_cycles, processes * 4) << "every session went round at least once";
    EXPECT_LE(peak_threads, limits.max_connection_threads);
    // Every session served and gone: the counts are exact.
    EXPECT_TRUE(ServerTest::WaitFor([&] { return server.OpenConnectionCount() == 0; }));
    EXPECT_EQ(server.GetSessionCount(), 0u);
    EXPECT_EQ(server.GetConnectedSessionCount(), 0u);
    EXPECT_EQ(server.UnauthenticatedCount(), 0u);
    EXPECT_EQ(server.Configuration().GetUserConnectionCount("load"), 0);
    EXPECT_EQ(logins.load(), total_cycles);
    EXPECT_EQ(logouts.load(), total_cycles);
    std::printf("load: %d processes x 4 sessions, %d login rounds in %lld ms, %zu connection threads at most\n",
                processes, total_cycles, static_cast<long long>(took.count()), peak_threads);
  }
  ::close(go[1]);
  ::close(result[0]);
  // The server gone, nothing of it stays behind.
  EXPECT_TRUE(ServerTest::WaitFor([&] { return test::CountThreads() == threads_before; }))
      << test::CountThreads() << " threads, " << threads_before << " before";
  EXPECT_EQ(test::CountFds(), fds_before);
  engine->SetOnServerLogEvent(nullptr);
  engine->SetServerMode(false);
}

}  // namespace
}  // namespace kvdb

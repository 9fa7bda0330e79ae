// The server with real client processes: this test program started again
// with a role in its environment. A client that logs in, pings, loses its
// connection and logs out; one killed with SIGKILL, whose session the reaper
// removes; and the load of many processes with several sessions each, after
// which every count is exact and no thread or descriptor is left behind.
#include <fcntl.h>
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

#include <gtest/gtest.h>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/server/configuration.h"
#include "engine/server/server_log.h"
#include "tests/engine/server/server_fixture.h"

extern char** environ;

namespace kvdb {
namespace {

using test::RaisedCode;
using test::ServerTest;

constexpr const char* kRoleVariable = "KVDB_SERVER_TEST_ROLE";

// A client process: this program again, running only the role test below.
struct ClientProcess {
  pid_t pid = -1;
  std::string log_file;
};

ClientProcess StartClientProcess(const std::string& role, int port, const std::string& arg,
                                 const std::string& log_file) {
  // Everything the child needs is built before the fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KVDB_SERVER_TEST_", 17) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back(std::string(kRoleVariable) + "=" + role);
  env_text.push_back("KVDB_SERVER_TEST_PORT=" + std::to_string(port));
  env_text.push_back("KVDB_SERVER_TEST_ARG=" + arg);
  std::vector<char*> envp;
  for (auto& t : env_text) envp.push_back(t.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=ServerClientProcess.Role";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const int out = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ClientProcess p;
  p.log_file = log_file;
  p.pid = ::fork();
  if (p.pid == 0) {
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

// The exit code, or -1 when the process had to be killed at the time-out
// or ended by a signal.
int WaitClientProcess(const ClientProcess& p, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(p.pid, &status, WNOHANG);
    if (r == p.pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const std::string& file) { return test::ReadFile(file); }

// ---- the roles ----

RemoteSettings RoleSettings(const std::string& user, const std::string& password) {
  RemoteSettings s;
  s.port = std::atoi(std::getenv("KVDB_SERVER_TEST_PORT"));
  s.user = user;
  s.password = password;
  s.timeout_seconds = 60;
  s.reconnect_attempts = 5;
  return s;
}

void RoleBasic() {
  {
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
  c->BreakConnection();
  EXPECT_EQ(c->GetServerName(), "Test Server") << "after a reconnect";
  EXPECT_EQ(c->SessionId(), id);
  c->Ping();
  c->Logout();
  EXPECT_FALSE(c->LoggedIn());
}

void RoleHold() {
  TDataSession session(GetEngine());
  TRemoteSession* c = TRemoteSession::Attach(session, RoleSettings("alice", "alice-pw"));
  c->Open();
  test::WriteFile(std::getenv("KVDB_SERVER_TEST_ARG"), "ready");
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// Four sessions on four threads, each logging in, pinging, asking and
// logging out until the time is up (at least once). Prints the cycles.
void RoleLoad() {
  const int duration_ms = std::atoi(std::getenv("KVDB_SERVER_TEST_ARG"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms);
  std::atomic<int> cycles{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      try {
        do {
          TDataSession session(GetEngine());
          TRemoteSession* c = TRemoteSession::Attach(session, RoleSettings("load", "load-pw"));
          c->Open();
          c->Ping();
          if (c->GetServerName() != "Load Server") ++failures;
          c->Ping();
          c->Logout();
          ++cycles;
        } while (std::chrono::steady_clock::now() < deadline);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "client failed: %s\n", e.what());
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("cycles=%d\n", cycles.load());
  EXPECT_EQ(failures.load(), 0);
}

TEST(ServerClientProcess, Role) {
  const char* role = std::getenv(kRoleVariable);
  if (role == nullptr) GTEST_SKIP() << "runs only as a client process of the server tests";
  const std::string r = role;
  if (r == "basic") RoleBasic();
  else if (r == "hold") RoleHold();
  else if (r == "load") RoleLoad();
  else FAIL() << "unknown role " << r;
}

// ---- the tests ----

TEST_F(ServerTest, AClientProcessLogsInPingsReconnectsAndLogsOut) {
  ClientProcess p = StartClientProcess("basic", server_->MainPort(), "", dir_.File("basic.log"));
  EXPECT_EQ(WaitClientProcess(p, 60000), 0) << ReadAll(p.log_file);
  EXPECT_TRUE(WaitFor([&] { return server_->GetSessionCount() == 0; }));
  const auto log = LogTexts();
  for (const char* line : {"Invalid login", "Login", "Re-connection accepted", "Logout"})
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
}

TEST_F(ServerTest, AKilledClientsSessionIsReaped) {
  StopServer();
  limits_.reaper_interval_ms_override = 100;
  StartServer();
  ConfigSettings settings = server_->Configuration().GetSettings();
  settings.dead_sessions_kept = 0;
  server_->Configuration().SetSettings(settings);
  const std::string ready = dir_.File("ready");
  ClientProcess p = StartClientProcess("hold", server_->MainPort(), ready, dir_.File("hold.log"));
  ASSERT_TRUE(WaitFor([&] { return test::ReadFile(ready) == "ready"; }, 30000)) << ReadAll(p.log_file);
  EXPECT_EQ(server_->GetSessionCount(), 1u);
  ::kill(p.pid, SIGKILL);
  EXPECT_EQ(WaitClientProcess(p, 10000), -1);
  EXPECT_TRUE(WaitFor([&] { return server_->GetSessionCount() == 0; }));
  EXPECT_EQ(server_->GetConnectedSessionCount(), 0u);
  EXPECT_EQ(server_->Configuration().GetUserConnectionCount("alice"), 0);
  // The line follows the session's removal from the list.
  EXPECT_TRUE(WaitFor([&] {
    const auto log = LogTexts();
    return std::find(log.begin(), log.end(), "Dead session removed") != log.end();
  }));
}

TEST(ServerLoad, ManyClientProcessesStress) {
  const bool full = test::StressRun();
  const int processes = 64;
  const int duration_ms = full ? 30000 : 500;
  TDataEngine* engine = GetEngine();
  engine->SetServerMode(true);
  std::atomic<int> logins{0}, logouts{0};
  engine->SetOnServerLogEvent([&](const TLogRecordBytes& record) {
    const LogLine line = DecodeLogRecord(record);
    if (line.text == "Login") ++logins;
    if (line.text == "Logout") ++logouts;
  });
  test::TempDir dir;
  const size_t threads_before = test::CountThreads();
  const size_t fds_before = test::CountFds();
  int total_cycles = 0;
  {
    ServerStartParams params;
    params.server_name = "Load Server";
    params.main_port = 0;
    params.admin_port = 0;
    params.config_file_name = dir.File("load.scf");
    ServerLimits limits = test::FastServerLimits();
    limits.login_timeout_ms = 60000;
    limits.frame_timeout_ms = 30000;
    TDataServer server(*engine, params, limits);
    server.StartAdminServer();
    server.StartServer();
    server.Configuration().AddUser("load", "load-pw", 1000, false, "load test");
    ConfigSettings settings = server.Configuration().GetSettings();
    settings.max_connections = 1000;
    server.Configuration().SetSettings(settings);

    std::vector<ClientProcess> clients;
    for (int i = 0; i < processes; ++i)
      clients.push_back(StartClientProcess("load", server.MainPort(), std::to_string(duration_ms),
                                           dir.File("load" + std::to_string(i) + ".log")));
    size_t peak_threads = 0;
    for (const ClientProcess& p : clients) {
      peak_threads = std::max(peak_threads, server.ConnectionThreadCount());
      const int code = WaitClientProcess(p, 180000);
      const std::string out = ReadAll(p.log_file);
      EXPECT_EQ(code, 0) << out;
      const size_t at = out.find("cycles=");
      if (at != std::string::npos) total_cycles += std::atoi(out.c_str() + at + 7);
    }
    EXPECT_GE(total_cycles, processes * 4) << "every session went round at least once";
    EXPECT_LE(peak_threads, limits.max_connection_threads);
    // Every session served and gone: the counts are exact.
    EXPECT_TRUE(ServerTest::WaitFor([&] { return server.OpenConnectionCount() == 0; }, 10000));
    EXPECT_EQ(server.GetSessionCount(), 0u);
    EXPECT_EQ(server.GetConnectedSessionCount(), 0u);
    EXPECT_EQ(server.UnauthenticatedCount(), 0u);
    EXPECT_EQ(server.Configuration().GetUserConnectionCount("load"), 0);
    EXPECT_EQ(logins.load(), total_cycles);
    EXPECT_EQ(logouts.load(), total_cycles);
    std::printf("load: %d processes x 4 sessions, %d login cycles, %zu connection threads at most\n", processes,
                total_cycles, peak_threads);
  }
  // The server gone, nothing of it stays behind.
  EXPECT_TRUE(ServerTest::WaitFor([&] { return test::CountThreads() == threads_before; }, 5000))
      << test::CountThreads() << " threads, " << threads_before << " before";
  EXPECT_EQ(test::CountFds(), fds_before);
  engine->SetOnServerLogEvent(nullptr);
  engine->SetServerMode(false);
}

}  // namespace
}  // namespace kvdb

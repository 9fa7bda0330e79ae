// Many client processes changing the same tables through the server: each
// adds one to a shared counter under a record lock and appends one row per
// addition, for a bounded time; at the end the counter equals the additions
// every process reports, the rows are all there, and the tables verify.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/server/configuration.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/remote_table_cursor.h"
#include "tests/engine/server/counter_clients.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

// One client process: waits for the port, then until the time is up adds one
// to the counter row under its lock and appends a row naming itself; writes
// how many additions it made and how many attempts failed for good.
[[noreturn]] void CounterClient(int go, int result, int index, int duration_ms) {
  int32_t added = 0, failures = 0;
  const bool ran = test::RunCounterClient(go, index, [&](test::CounterTables& t) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms);
    int attempts_in_a_row = 0;
    do {
      try {
        test::AddOneToCounter(t.counter, t.counter_record);
        ++added;
        test::AppendClientRow(t.rows, t.row_record, index, added);
        attempts_in_a_row = 0;
      } catch (const EKVDBEngineError& e) {
        // Another process holds the row: try again, within reason.
        if (++attempts_in_a_row > 200) {
          std::fprintf(stderr, "client %d gave up: %s\n", index, e.what());
          ++failures;
          break;
        }
      }
    } while (std::chrono::steady_clock::now() < deadline);
  });
  if (!ran) ++failures;
  const int32_t record[3] = {int32_t(index), added, failures};
  (void)!::write(result, record, sizeof record);
  ::_exit(failures == 0 ? 0 : 1);
}

TEST(ServerCursorLoad, ClientProcessesShareACounterUnderRecordLocks) {
  const int processes = 8;
  const int duration_ms = test::StressRun() ? 20000 : 1500;
  TDataEngine* engine = GetEngine();
  test::TempDir dir;
  ASSERT_EQ(test::CountThreads(), size_t(1)) << "the clients are forked from a process of one thread";
  int go[2], result[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  const std::vector<pid_t> children = test::ForkClients(
      processes, go, result,
      [&](int go_in, int result_out, int index) { CounterClient(go_in, result_out, index, duration_ms); });
  ASSERT_EQ(children.size(), size_t(processes));

  const std::string folder_path = dir.path();
  test::CreateCounterTables(folder_path);

  engine->SetServerMode(true);
  int32_t total_added = 0;
  std::vector<int32_t> per_client(processes + 1, 0);
  {
    // Logins at the standard hash cost, as before cheap hashes came: this test
    // sometimes ends with one session kept disconnected after every client
    // logged out, and more often when the clients log in faster.
    ServerLimits limits = test::LoadServerLimits();
    limits.password_hash_cost = 0;
    TDataServer server(*engine, test::LocalServerParams("Counter Server", dir.File("counter.scf")), limits);
    server.StartAdminServer();
    server.StartServer();
    bool invalid = false;
    server.Configuration().AddUser("alice", "alice-pw", 100, false, "all rights on main");
    server.Configuration().AddDatabase("main", "the test database", folder_path, invalid);
    server.Configuration().AddDatabaseUser("main", "alice", TConfiguration::AllRights());
    const int32_t port = server.MainPort();
    for (int i = 0; i < processes; ++i) ASSERT_EQ(::write(go[1], &port, sizeof port), ssize_t(sizeof port));
    for (pid_t pid : children) EXPECT_EQ(test::WaitChild(pid, 300000), 0);
    for (int i = 0; i < processes; ++i) {
      int32_t record[3] = {0, 0, 0};
      if (::read(result[0], record, sizeof record) != sizeof record) {
        ADD_FAILURE() << "a client process sent no result";
        break;
      }
      EXPECT_EQ(record[2], 0) << "client " << record[0];
      if (record[0] >= 1 && record[0] <= processes) per_client[size_t(record[0])] = record[1];
      total_added += record[1];
    }
    EXPECT_TRUE(test::ServerTest::WaitFor([&] { return server.GetSessionCount() == 0; }, 60000))
        << server.GetSessionCount() << " sessions left";
  }
  ::close(go[1]);
  ::close(result[0]);
  engine->SetServerMode(false);

  EXPECT_GT(total_added, 0);
  test::CheckCounterTables(folder_path, total_added, per_client);
  std::printf("counter: %d processes, %d additions under the record lock\n", processes, total_added);
}

}  // namespace
}  // namespace kvdb

// A client process killed while it holds a record lock on the server: the
// server ends its session, the lock goes with it, and the other client
// processes, which could not touch the row while it was held, go on adding to
// it under their own locks. At the end the counter equals the additions every
// process reports and the tables verify.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The same clock in every process.
int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes the counter row's lock, says so, and waits to be killed.
[[noreturn]] void Holder(int go, int locked) {
  const int32_t port = test::AwaitPort(go);
  try {
    TDataSession session(GetEngine());
    TRemoteSession* client = test::OpenCounterClient(session, port);
    TRemoteTableCursor counter(*client, session.OpenDirectory("main", "")->RemoteHandle());
    counter.Open("counter");
    std::vector<uint8_t> r(counter.RecordSize(), 0);
    counter.SetToBegin();
    if (counter.GetNextRecord(r.data()) != 0 || counter.GetCurRecord(r.data(), true) != 0) ::_exit(4);
    const char yes = 1;
    (void)!::write(locked, &yes, 1);
    for (;;) ::pause();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "holder failed: %s\n", e.what());
  }
  ::_exit(5);
}

// Adds one to the counter under its lock and appends a row naming itself,
// again and again for `duration_ms`; a lock it cannot get is tried again
// (for at most 30 s without any success).
[[noreturn]] void Adder(int go, int result, int index, int duration_ms) {
  int32_t added = 0, failures = 0;
  int64_t first_addition = 0;
  const bool ran = test::RunCounterClient(go, index, [&](test::CounterTables& t) {
    const auto start = std::chrono::steady_clock::now();
    auto last_success = start;
    while (std::chrono::steady_clock::now() < start + std::chrono::milliseconds(duration_ms) || added == 0) {
      try {
        test::AddOneToCounter(t.counter, t.counter_record);
        if (++added == 1) first_addition = MonotonicMs();
        test::AppendClientRow(t.rows, t.row_record, index, added);
        last_success = std::chrono::steady_clock::now();
      } catch (const EKVDBEngineError& e) {
        if (std::chrono::steady_clock::now() - last_success > std::chrono::seconds(30)) {
          std::fprintf(stderr, "client %d gave up: %s\n", index, e.what());
          ++failures;
          break;
        }
      }
    }
  });
  if (!ran) ++failures;
  const int64_t record[4] = {index, added, failures, first_addition};
  (void)!::write(result, record, sizeof record);
  ::_exit(failures == 0 ? 0 : 1);
}

TEST(ServerKilledClient, ItsRecordLocksGoAndTheOtherProcessesGoOn) {
  const int adders = 6;
  const int duration_ms = test::StressRun() ? 10000 : 1500;
  TDataEngine* engine = GetEngine();
  test::TempDir dir;
  ASSERT_EQ(test::CountThreads(), size_t(1)) << "the clients are forked from a process of one thread";
  int go[2], holder_go[2], result[2], locked[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(holder_go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(locked, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(holder_go[1]);
    ::close(locked[0]);
    Holder(holder_go[0], locked[1]);
  }
  ASSERT_GT(holder, 0);
  ::close(holder_go[0]);
  ::close(locked[1]);
  const std::vector<pid_t> children = test::ForkClients(
      adders, go, result, [&](int go_in, int result_out, int index) { Adder(go_in, result_out, index, duration_ms); });
  ASSERT_EQ(children.size(), size_t(adders));

  const std::string folder_path = dir.path();
  test::CreateCounterTables(folder_path);

  engine->SetServerMode(true);
  int32_t total_added = 0;
  std::vector<int32_t> per_client(adders + 1, 0);
  {
    ServerStartParams params;
    params.server_name = "Counter Server";
    params.main_port = 0;
    params.admin_port = 0;
    params.config_file_name = dir.File("counter.scf");
    ServerLimits limits = test::FastServerLimits();
    limits.login_timeout_ms = 120000;
    limits.frame_timeout_ms = 60000;
    limits.reaper_interval_ms_override = 100;
    // Every client process connects from 127.0.0.1.
    limits.max_unauthenticated_per_address = 1024;
    TDataServer server(*engine, params, limits);
    server.StartAdminServer();
    server.StartServer();
    bool invalid = false;
    TConfiguration& config = server.Configuration();
    config.AddUser("alice", "alice-pw", 100, false, "all rights on main");
    config.AddDatabase("main", "the test database", folder_path, invalid);
    config.AddDatabaseUser("main", "alice", TConfiguration::AllRights());
    // A session whose connection died is not kept for a reconnect.
    ConfigSettings settings = config.GetSettings();
    settings.dead_sessions_kept = 0;
    config.SetSettings(settings);
    const int32_t port = server.MainPort();

    // The holder takes the row first; the others start while it holds it.
    ASSERT_EQ(::write(holder_go[1], &port, sizeof port), ssize_t(sizeof port));
    char yes = 0;
    ASSERT_EQ(::read(locked[0], &yes, 1), 1) << "the holder locked the counter row";
    for (int i = 0; i < adders; ++i) ASSERT_EQ(::write(go[1], &port, sizeof port), ssize_t(sizeof port));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int64_t killed_at = MonotonicMs();
    ::kill(holder, SIGKILL);
    EXPECT_EQ(test::WaitChild(holder, 10000), -1) << "killed, not exited";

    for (pid_t pid : children) EXPECT_EQ(test::WaitChild(pid, 300000), 0);
    for (int i = 0; i < adders; ++i) {
      int64_t record[4] = {0, 0, 0, 0};
      if (::read(result[0], record, sizeof record) != sizeof record) {
        ADD_FAILURE() << "a client process sent no result";
        break;
      }
      EXPECT_EQ(record[2], 0) << "client " << record[0];
      // The row was locked when each began: no addition came before the
      // holder was killed, and each went on after its lock went.
      EXPECT_GT(record[1], 0) << "client " << record[0] << " went on";
      EXPECT_GE(record[3], killed_at) << "client " << record[0] << " passed a held lock";
      if (record[0] >= 1 && record[0] <= adders) per_client[size_t(record[0])] = int32_t(record[1]);
      total_added += int32_t(record[1]);
    }
    EXPECT_TRUE(test::ServerTest::WaitFor([&] { return server.GetSessionCount() == 0; }, 60000))
        << server.GetSessionCount() << " sessions left";
  }
  ::close(go[1]);
  ::close(holder_go[1]);
  ::close(result[0]);
  ::close(locked[0]);
  engine->SetServerMode(false);

  test::CheckCounterTables(folder_path, total_added, per_client);
  std::printf("killed holder: %d processes went on with %d additions\n", adders, total_added);
}

}  // namespace
}  // namespace kvdb

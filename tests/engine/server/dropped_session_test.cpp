// A client process killed while it holds what keeps other sessions waiting (a
// transaction, a record lock, a table lock, an exclusive open), on a server
// that keeps dropped sessions for a reconnect as it does by default: the
// session stays, but what it held goes with its connection, and another
// client's change gets through within a second or two.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/server/configuration.h"
#include "engine/server/data_server.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/remote_session.h"
#include "tests/engine/server/counter_clients.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

enum class Hold { kTransaction, kRecordLock, kTableLock, kExclusiveOpen };

// Takes its hold on "items" through the server, says so on `ready` and waits
// to be killed.
[[noreturn]] void Holder(Hold hold, int go, int ready) {
  const int32_t port = test::AwaitPort(go);
  try {
    TDataSession session(GetEngine());
    test::OpenCounterClient(session, port);
    TDataDirectory* db = session.OpenDirectory("main", "");
    TDataCursor c(db);
    c.SetTableName("items");
    c.SetExclusive(hold == Hold::kExclusiveOpen);
    c.OpenCursor();
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    switch (hold) {
      case Hold::kTransaction:
        db->StartTransaction();
        c.InitRecord(r.data());
        test::SetInt(c, r.data(), 1, 100);
        c.AppendRecord(r.data());
        break;
      case Hold::kRecordLock:
        c.SetToBegin();
        if (c.GetNextRecord(r.data()) != 0 || c.GetCurRecord(r.data(), true) != 0) ::_exit(4);
        break;
      case Hold::kTableLock: c.LockTable(); break;
      case Hold::kExclusiveOpen: break;
    }
    const char yes = 1;
    (void)!::write(ready, &yes, 1);
    for (;;) ::pause();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "holder failed: %s\n", e.what());
  }
  ::_exit(5);
}

bool ReadyWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char yes = 0;
  return ::poll(&p, 1, ms) == 1 && ::read(fd, &yes, 1) == 1;
}

TEST(ServerDroppedSession, WhatAKilledClientHeldGoesAtOnce) {
  struct Case {
    Hold hold;
    const char* what;
  };
  // The exclusive open first: the sessions dropped before it keep their
  // shared cursors on the table for a reconnect.
  const Case cases[] = {
      {Hold::kExclusiveOpen, "exclusive open"},
      {Hold::kTransaction, "transaction"},
      {Hold::kRecordLock, "record lock"},
      {Hold::kTableLock, "table lock"},
  };
  constexpr size_t kCases = std::size(cases);
  ASSERT_EQ(test::CountThreads(), size_t(1)) << "the holders are forked from a process of one thread";
  int go[kCases][2], ready[kCases][2];
  pid_t holders[kCases] = {};
  for (size_t i = 0; i < kCases; ++i) {
    ASSERT_EQ(::pipe2(go[i], O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ready[i], O_CLOEXEC), 0);
    holders[i] = ::fork();
    if (holders[i] == 0) {
      ::close(go[i][1]);
      ::close(ready[i][0]);
      Holder(cases[i].hold, go[i][0], ready[i][1]);
    }
    ASSERT_GT(holders[i], 0);
    ::close(go[i][0]);
    ::close(ready[i][1]);
  }

  test::TempDir dir;
  const std::string folder_path = dir.path();
  test::WriteItems(folder_path, 3);
  TDataEngine* engine = GetEngine();
  engine->SetServerMode(true);
  {
    ServerStartParams params = test::LocalServerParams("Dropped Server", dir.File("dropped.scf"));
    ServerLimits limits = test::FastServerLimits();
    limits.login_timeout_ms = 60000;
    limits.frame_timeout_ms = 60000;
    TDataServer server(*engine, params, limits);
    server.StartAdminServer();
    server.StartServer();
    bool invalid = false;
    TConfiguration& config = server.Configuration();
    config.AddUser("alice", "alice-pw", 100, false, "all rights on main");
    config.AddDatabase("main", "the test database", folder_path, invalid);
    config.AddDatabaseUser("main", "alice", TConfiguration::AllRights());
    ASSERT_GT(config.DeadSessionsKept(), 0u) << "dropped sessions are kept for a reconnect";
    const int32_t port = server.MainPort();

    // The other client gives up on a held lock after a few short tries.
    TDataSession other(GetEngine());
    TRemoteSession* other_client = test::OpenCounterClient(other, port);
    other.SetLockRetryCount(2);
    other.SetLockWaitTime(50);
    TDataDirectory* db = other.OpenDirectory("main", "");
    int32_t next_id = 1000;
    // Locks the first row, or adds one; the refusal's text when a hold stood
    // in the way.
    auto attempt = [&](Hold hold) -> std::string {
      try {
        TDataCursor c(db);
        c.SetTableName("items");
        c.OpenCursor();
        std::vector<uint8_t> r = c.CreateRecordBuffer();
        if (hold == Hold::kRecordLock) {
          c.SetToBegin();
          if (c.GetNextRecord(r.data()) != 0) return "no first row";
          if (const uint16_t status = c.GetCurRecord(r.data(), true); status != 0)
            return "status " + std::to_string(status);
          c.UnlockRecord(c.GetPhysicalRecordNumber());
        } else {
          c.InitRecord(r.data());
          test::SetInt(c, r.data(), 1, ++next_id);
          c.AppendRecord(r.data());
        }
        return {};
      } catch (const EKVDBEngineError& e) {
        return e.what();
      }
    };

    for (size_t i = 0; i < kCases; ++i) {
      SCOPED_TRACE(cases[i].what);
      ASSERT_EQ(::write(go[i][1], &port, sizeof port), ssize_t(sizeof port));
      const auto asked = std::chrono::steady_clock::now();
      ASSERT_TRUE(ReadyWithin(ready[i][0], 30000)) << "the holder took its hold";
      std::printf(
          "%s taken after %lld ms\n", cases[i].what,
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
      // The session's few lock tries show a held record or table lock at
      // once; an open against an exclusive one and a write against a
      // transaction wait for the table's own locks far longer than a test
      // should, so those two are not tried while held.
      if (cases[i].hold == Hold::kRecordLock || cases[i].hold == Hold::kTableLock)
        EXPECT_NE(attempt(cases[i].hold), "") << "the hold keeps the other client out";
      const uint32_t sessions = server.GetSessionCount();
      ::kill(holders[i], SIGKILL);
      EXPECT_EQ(test::WaitChild(holders[i], 10000), -1) << "killed, not exited";
      const auto killed = std::chrono::steady_clock::now();
      std::string refusal = "not tried";
      while (!refusal.empty() && std::chrono::steady_clock::now() - killed < std::chrono::seconds(10)) {
        refusal = attempt(cases[i].hold);
        if (!refusal.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
      EXPECT_EQ(refusal, "");
      EXPECT_LT(waited, 2500) << "ms until the other client got through";
      std::printf("killed client's %s: another client got through after %lld ms\n", cases[i].what,
                  static_cast<long long>(waited));
      EXPECT_EQ(server.GetSessionCount(), sessions) << "the dropped session is kept for a reconnect";
    }
    other_client->Logout();
  }
  for (size_t i = 0; i < kCases; ++i) {
    ::close(go[i][1]);
    ::close(ready[i][0]);
  }
  engine->SetServerMode(false);
}

}  // namespace
}  // namespace kvdb

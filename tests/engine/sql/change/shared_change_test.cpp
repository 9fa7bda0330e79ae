// Several processes change and read one table through SQL at the same time:
// inserts, deletes and updates along its indexes, and queries that walk them.
// A statement may be refused for a lock it could not get, never fail with a
// damaged page or a short read, and the table checks whole at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/engine/sql/change/shared_worker.h"
#include "tests/engine/sql/change/sql_change_fixture.h"

namespace kvdb::test {
namespace {

constexpr const char* kWorkerVariable = "KVDB_SHARED_CHANGE_WORKER";

// The worker: "<folder>|<seed>|<milliseconds>". Exit 0 when every statement
// ran or was refused a lock, 1 at the first other failure (printed).
TEST(SharedChangeWorker, RunStatements) {
  const char* arg = std::getenv(kWorkerVariable);
  if (!arg) GTEST_SKIP() << "runs only as a worker of a shared change test";
  SharedWorker worker(arg, 50, "worker");
  std::mt19937_64& rng = worker.rng;
  auto run = [&](const std::string& sql) {
    TQueryStatement s(worker.folder);
    s.Prepare(sql);
    s.Execute({}, false, nullptr);
  };
  int statements = 0;
  while (worker.TimeLeft()) {
    const uint32_t r = uint32_t(rng() % 100);
    const int k = int(rng() % 3000);
    std::string sql;
    if (r < 35) {
      sql = "INSERT INTO t VALUES (" + std::to_string(k) + ", 'name " + std::to_string(rng() % 100000) + "')";
    } else if (r < 60) {
      sql = "DELETE FROM t WHERE k BETWEEN " + std::to_string(k) + " AND " + std::to_string(k + 6);
    } else if (r < 75) {
      sql = "UPDATE t SET k = k + 11 WHERE k BETWEEN " + std::to_string(k) + " AND " + std::to_string(k + 4);
    } else {
      sql =
          "SELECT k, s FROM t WHERE k >= " + std::to_string(k) + " AND k < " + std::to_string(k + 300) + " ORDER BY k";
    }
    try {
      run(sql);
      ++statements;
    } catch (const EKVDBEngineError& e) {
      if (IsLockRefusal(e.ErrorCode())) continue;
      worker.Fail(sql + ": " + e.what());
    }
  }
  worker.Done(statements, "statements");
}

class SharedChangeStressTest : public SqlChangeFixture {};

TEST_F(SharedChangeStressTest, ProcessesChangingOneTableNeverSeeADamagedPage) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(SeedTrace(seed));
  Run("CREATE TABLE t (k INTEGER, s VARCHAR(40) INDEX PAGE SIZE 1024)");
  Run("CREATE INDEX byk ON t (k)");
  Run("CREATE INDEX bys ON t (s)");
  Run("START TRANSACTION");
  for (int i = 0; i < 1500; ++i)
    Run("INSERT INTO t VALUES (" + std::to_string(i * 2) + ", 'name " + std::to_string(i * 7919 % 100000) + "')");
  Run("COMMIT");
  const long ms = StressSize(30000, 4000);
  const int workers = 4;
  std::vector<pid_t> pids;
  for (int w = 0; w < workers; ++w) {
    const std::string value = SharedWorkerTask{ReadFolder()->Path(), seed + uint64_t(w), ms}.Text();
    pids.push_back(StartChildTest("SharedChangeWorker.RunStatements", kWorkerVariable, value));
  }
  for (pid_t pid : pids) EXPECT_EQ(WaitForChild(pid, std::chrono::milliseconds(ms + 60000)), 0);
  // The table is whole: records, indexes and counts check out.
  TDataCursor c(ReadFolder());
  c.SetTableName("t");
  c.SetExclusive(true);
  EXPECT_TRUE(c.RepairTable({.verify_only = true}));
}

}  // namespace
}  // namespace kvdb::test

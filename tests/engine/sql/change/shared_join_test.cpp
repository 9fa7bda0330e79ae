// A join read while another process commits transactions that change both of
// its tables: every answer shows each transaction whole or not at all, never
// one table before a commit and the other after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/engine/sql/change/shared_worker.h"
#include "tests/engine/sql/change/sql_change_fixture.h"

namespace kvdb::test {
namespace {

constexpr const char* kMoverVariable = "KVDB_SHARED_JOIN_MOVER";
constexpr int kRows = 300;
constexpr int kStart = 1000;  // every row's v in both tables at the start

constexpr int kLockRetries = 100;  // 5 ms apart, in the mover and the reader

void Configure(TDataSession& session) {
  session.SetLockRetryCount(kLockRetries);
  session.SetLockWaitTime(5);
}

// The mover: "<folder>|<seed>|<milliseconds>". Each transaction moves one
// unit from a row of a to the same row of b, so the sum over both tables
// never changes. Exit 0 when every transaction committed or was refused a
// lock, 1 at the first other failure (printed).
TEST(SharedJoinMover, MoveUnits) {
  const char* arg = std::getenv(kMoverVariable);
  if (!arg) GTEST_SKIP() << "runs only as the mover of a shared join test";
  SharedWorker mover(arg, kLockRetries, "mover");
  TDataDirectory* folder = mover.folder;
  int moved = 0;
  while (mover.TimeLeft()) {
    const std::string id = std::to_string(int(mover.rng() % kRows) + 1);
    try {
      folder->StartTransaction();
      for (const std::string sql :
           {"UPDATE a SET v = v - 1 WHERE id = " + id, "UPDATE b SET v = v + 1 WHERE id = " + id}) {
        TQueryStatement s(folder);
        s.Prepare(sql);
        s.Execute({}, false, nullptr);
      }
      folder->Commit(false);
      ++moved;
    } catch (const EKVDBEngineError& e) {
      try {
        if (folder->InTransaction()) folder->Rollback();
      } catch (...) {
      }
      if (IsLockRefusal(e.ErrorCode())) continue;
      mover.Fail(e.what());
    }
  }
  mover.Done(moved, "transactions");
}

class SharedJoinStressTest : public SqlChangeFixture {};

TEST_F(SharedJoinStressTest, JoinSeesEachTransactionWhole) {
  if (SqlTestsRemote()) GTEST_SKIP() << "the mover process works on the test's own folder, not the server's";
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(SeedTrace(seed));
  // a and b with an index on id, c without: a joined table is probed along
  // its index, or read into memory once.
  Run("CREATE TABLE a (id INTEGER, v INTEGER)");
  Run("CREATE TABLE b (id INTEGER, v INTEGER)");
  Run("CREATE TABLE c (id INTEGER, w INTEGER)");
  Run("CREATE INDEX bya ON a (id)");
  Run("CREATE INDEX byb ON b (id)");
  Run("START TRANSACTION");
  for (int i = 1; i <= kRows; ++i) {
    const std::string row = std::to_string(i) + ", " + std::to_string(kStart);
    Run("INSERT INTO a VALUES (" + row + ")");
    Run("INSERT INTO b VALUES (" + row + ")");
    Run("INSERT INTO c VALUES (" + row + ")");
  }
  Run("COMMIT");
  const long ms = StressSize(20000, 2500);
  const std::string value = SharedWorkerTask{folder_->Path(), seed, ms}.Text();
  const pid_t mover = StartChildTest("SharedJoinMover.MoveUnits", kMoverVariable, value);
  Configure(*session_);
  const struct {
    const char* sql;
    int64_t rows;
  } joins[] = {
      {"SELECT a.v, b.v FROM a, b WHERE a.id = b.id", kRows},
      {"SELECT a.v, b.v FROM c, a, b WHERE c.id = a.id AND a.id = b.id", kRows},
      {"SELECT a.v, b.v FROM b, a WHERE b.id = a.id AND a.v > -1000000", kRows},
  };
  int answers = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& join : joins) {
      SCOPED_TRACE(join.sql);
      TQueryStatement s(folder_);
      try {
        s.Prepare(join.sql);
        TDataCursor* c = s.Execute({}, nullptr, 0, false, nullptr);
        ASSERT_NE(c, nullptr);
        std::vector<uint8_t> record = c->CreateRecordBuffer();
        int64_t rows = 0, total = 0;
        c->SetToBegin();
        while (c->GetNextRecord(record.data()) == 0) {
          for (int32_t field : {1, 2}) {
            uint8_t v[8] = {};
            bool is_null = false;
            c->GetFieldValue(field, record.data(), is_null, v);
            total += GetI32(v);
          }
          ++rows;
        }
        ASSERT_EQ(rows, join.rows);
        ASSERT_EQ(total, int64_t(2) * kRows * kStart);
        ++answers;
      } catch (const EKVDBEngineError& e) {
        if (!IsLockRefusal(e.ErrorCode())) throw;
      }
    }
  }
  EXPECT_EQ(WaitForChild(mover, std::chrono::milliseconds(ms + 60000)), 0);
  EXPECT_GT(answers, 0);
}

}  // namespace
}  // namespace kvdb::test

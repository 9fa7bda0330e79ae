// INSERT, UPDATE and DELETE through SQL: rows changed, rows affected and
// what a rollback or another session sees, in the statement's own
// transaction or the user's, with commit intervals, an abort by the progress
// callback and a failure part-way; the walk that changes every row exactly
// once; and the record lock of another process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/sql/param_values.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/open_table.h"
#include "tests/engine/sql/change/sql_change_fixture.h"
#include "tests/engine/storage/storage_test_util.h"

namespace kvdb::test {
namespace {

class SqlChangeTest : public SqlChangeFixture {};

TEST_F(SqlChangeTest, InsertValuesAppendsOneRowWithoutATransaction) {
  Run("CREATE TABLE t (a INTEGER, b VARCHAR(10), c INTEGER DEFAULT 7)");
  EXPECT_EQ(Run("INSERT INTO t VALUES (1, 'one', 2)"), 1);
  EXPECT_EQ(Run("INSERT INTO t (b, a) VALUES ('two', 2)"), 1);
  EXPECT_FALSE(folder_->InTransaction());
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1|one|2", "2|two|7"}));
}

TEST_F(SqlChangeTest, TargetBindingErrors) {
  Run("CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER)");
  Run("CREATE TABLE u (x INTEGER)");
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"INSERT INTO t VALUES (1, 2)", "The number of columns must match match the number of values"},
      {"INSERT INTO t (a, b) VALUES (1, 2, 3)", "The number of columns must match match the number of values"},
      {"INSERT INTO t (a, zz) VALUES (1, 2)", "Expected column name"},
      {"UPDATE t SET a = 'text'", "Expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    SqlFailure f = PrepareFailure(c.sql);
    EXPECT_EQ(f.code, KVDB_SQLPARSE);
    EXPECT_NE(f.message.find(c.message), std::string::npos) << f.message;
  }
  // The extra column is named where the values ran out.
  EXPECT_EQ(PrepareFailure("INSERT INTO t VALUES (1, 2)").column, 13);
}

TEST_F(SqlChangeTest, InsertStarSkipsHiddenColumns) {
  // A table whose first field is hidden, as a canned result leaves it.
  TableStructure structure;
  structure.fields.resize(2);
  structure.fields[0].number = 1;
  structure.fields[0].name = "a";
  structure.fields[0].data_type = dtInteger;
  structure.fields[0].SetHidden(true);
  structure.fields[1].number = 2;
  structure.fields[1].name = "b";
  structure.fields[1].data_type = dtInteger;
  TDataCursor c(ReadFolder());
  c.SetTableName("t");
  c.SetExclusive(true);
  c.CreateTable(structure);
  auto s = NewStatement();
  s->Prepare("INSERT INTO t VALUES (5)");
  EXPECT_EQ(s->ParamCount(), 0);
  // The model is kept where the statement runs: here unless a server runs it.
  if (s->IsRemote()) {
    EXPECT_EQ(s->Execute({}, nullptr, 0, false, nullptr), nullptr);
    EXPECT_EQ(CountWhere("t", 2, 5), 1);
    return;
  }
  ASSERT_EQ(s->Query()->UpdateFields.size(), 1u);
  EXPECT_EQ(s->Query()->UpdateFields[0]->Name, "b");
}

TEST_F(SqlChangeTest, LongStringIsCutAtTheColumnAndTerminated) {
  Run("CREATE TABLE t (a VARCHAR(5), b VARCHAR(512))");
  const std::string long_text(600, 'x');
  EXPECT_EQ(Run("INSERT INTO t VALUES ('" + long_text + "', '" + long_text + "')"), 1);
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"xxxxx|" + std::string(512, 'x')}));
  Run("UPDATE t SET a = '" + long_text + "yy', b = 'short'");
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"xxxxx|short"}));
}

TEST_F(SqlChangeTest, MemoValuesAreStoredWithoutTheirTerminator) {
  Run("CREATE TABLE t (i INTEGER, memo MEMO)");
  Run("INSERT INTO t VALUES (1, 'memo text')");
  Run("INSERT INTO t VALUES (2, NULL)");
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1|blob:memo text", "2|blob:"}));
  Run("UPDATE t SET memo = 'x' WHERE i = 2");
  Run("UPDATE t SET memo = NULL WHERE i = 1");
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1|blob:", "2|blob:x"}));
}

TEST_F(SqlChangeTest, TypeMismatchNamesTheColumnAndTheValue) {
  Run("CREATE TABLE t (a INTEGER)");
  Run("INSERT INTO t VALUES (1)");
  // A text parameter that reads as no integer: the values are checked again
  // with each run's parameters, so the run is refused before any change.
  auto s = NewStatement();
  s->Prepare("UPDATE t SET a = ?");
  FieldDescriptor param;
  param.data_type = dtString;
  param.physical_size = 4;
  const uint8_t buffer[] = {1, 'a', 'b', 'c', 0};
  try {
    s->Execute({param}, buffer, sizeof buffer, false, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_SQLPARSE);
    EXPECT_NE(e.ErrorMessage().find("but instead found ? in UPDATE SQL statement"), std::string::npos)
        << e.ErrorMessage();
  }
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1"}));
  EXPECT_FALSE(folder_->InTransaction());
}

// Whatever index the walk stands on, a changed key neither repeats a row nor
// passes one by.
TEST_F(SqlChangeTest, UpdateOfTheKeyChangesEveryRowOnce) {
  Run("CREATE TABLE t (k INTEGER, v INTEGER)");
  Run("CREATE INDEX byk ON t (k)");
  Run("CREATE INDEX byv ON t (v)");
  for (int i = 1; i <= 50; ++i) Run("INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ")");
  EXPECT_EQ(Run("UPDATE t SET k = k + 1"), 50);
  EXPECT_EQ(Run("UPDATE t SET v = 100 - v WHERE v > 10"), 40);
  EXPECT_EQ(Run("UPDATE t SET k = k + 1000 WHERE k > 25"), 26);
  std::vector<std::string> rows = Rows("t");
  ASSERT_EQ(rows.size(), 50u);
  for (int i = 1; i <= 50; ++i) {
    const int k = i + 1 + (i + 1 > 25 ? 1000 : 0);
    const int v = i > 10 ? 100 - i : i;
    EXPECT_NE(std::find(rows.begin(), rows.end(), std::to_string(k) + "|" + std::to_string(v)), rows.end()) << i;
  }
}

TEST_F(SqlChangeTest, DeleteWithWhereAndEveryRow) {
  Run("CREATE TABLE t (k INTEGER, PRIMARY KEY (k))");
  for (int i = 1; i <= 20; ++i) Run("INSERT INTO t VALUES (" + std::to_string(i) + ")");
  EXPECT_EQ(Run("DELETE FROM t WHERE k <= 5 OR k = 20"), 6);
  EXPECT_EQ(Rows("t").size(), 14u);
  EXPECT_EQ(Run("DELETE FROM t"), 14);
  EXPECT_TRUE(Rows("t").empty());
  EXPECT_EQ(Run("DELETE FROM t"), 0);
}

// UPDATE and DELETE of rows scattered over the file, chosen by an indexed
// condition: the walk reads its records ahead in batches, and every chosen
// row is changed once with the values it held, across commit points, with
// the chosen column itself changed, and beside rows changed before.
TEST_F(SqlChangeTest, ScatteredRowsByAnIndexAreEachChangedOnce) {
  constexpr int kRows = 1500;
  auto g_of = [](int k) { return int((int64_t(k) * 7919) % kRows); };
  struct Case {
    const char* what;
    const char* sql;
    int rows_affected;
    // The row of k after the statement, or "" when it is gone.
    std::function<std::string(int k, int g)> after;
  };
  auto row = [](int k, int g, int v) { return std::to_string(k) + "|" + std::to_string(g) + "|" + std::to_string(v); };
  const Case cases[] = {
      {"update", "UPDATE t SET v = v + g WHERE g BETWEEN 100 AND 899", 800,
       [&](int k, int g) { return row(k, g, k + (g >= 100 && g <= 899 ? g : 0)); }},
      {"update with commit points", "UPDATE t SET v = v + g WHERE g BETWEEN 100 AND 899 COMMIT INTERVAL 97", 800,
       [&](int k, int g) { return row(k, g, k + (g >= 100 && g <= 899 ? g : 0)); }},
      {"update of the chosen column", "UPDATE t SET g = g + 2000, v = g WHERE g BETWEEN 100 AND 899", 800,
       [&](int k, int g) { return g >= 100 && g <= 899 ? row(k, g + 2000, g) : row(k, g, k); }},
      {"delete", "DELETE FROM t WHERE g BETWEEN 300 AND 1299", 1000,
       [&](int k, int g) { return g >= 300 && g <= 1299 ? std::string() : row(k, g, k); }},
      {"delete with commit points", "DELETE FROM t WHERE g BETWEEN 300 AND 1299 COMMIT INTERVAL 61", 1000,
       [&](int k, int g) { return g >= 300 && g <= 1299 ? std::string() : row(k, g, k); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Run("DROP TABLE IF EXISTS t");
    Run("CREATE TABLE t (k INTEGER, g INTEGER, v INTEGER, PRIMARY KEY (k))");
    Run("CREATE INDEX byg ON t (g)");
    Run("START TRANSACTION");
    for (int k = 1; k <= kRows; ++k)
      Run("INSERT INTO t VALUES (" + std::to_string(k) + ", " + std::to_string(g_of(k)) + ", " + std::to_string(k) +
          ")");
    Run("COMMIT");
    // A few rows of the range changed before, by themselves: the walk meets
    // them in the cache.
    EXPECT_EQ(Run("UPDATE t SET v = v WHERE k IN (5, 500, 1400)"), 3);
    EXPECT_EQ(Run(c.sql), c.rows_affected);
    std::vector<std::string> expected;
    for (int k = 1; k <= kRows; ++k) {
      std::string r = c.after(k, g_of(k));
      if (!r.empty()) expected.push_back(std::move(r));
    }
    EXPECT_EQ(Rows("t"), expected);
    EXPECT_FALSE(folder_->InTransaction());
  }
}

// A target row that matches several joined rows is changed once, with the
// first match, and counted once.
TEST_F(SqlChangeTest, JoinedChangesTouchEachTargetRowOnce) {
  Run("CREATE TABLE t (k INTEGER, v INTEGER)");
  Run("CREATE TABLE u (k INTEGER, w INTEGER)");
  for (int i = 1; i <= 4; ++i) Run("INSERT INTO t VALUES (" + std::to_string(i) + ", 0)");
  for (int w : {10, 20, 30}) Run("INSERT INTO u VALUES (2, " + std::to_string(w) + ")");
  Run("INSERT INTO u VALUES (3, 5)");
  EXPECT_EQ(Run("UPDATE t SET v = v + 1 FROM t, u WHERE t.k = u.k"), 2);
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1|0", "2|1", "3|1", "4|0"}));
  EXPECT_EQ(Run("UPDATE t SET v = u.w FROM t, u WHERE t.k = u.k AND u.w < 15"), 2);
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1|0", "2|10", "3|5", "4|0"}));
  EXPECT_EQ(Run("DELETE FROM t, u WHERE t.k = u.k"), 2);
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1|0", "4|0"}));
  SqlFailure f = PrepareFailure("UPDATE t SET u.w = 1 FROM t, u");
  EXPECT_NE(f.message.find("Only columns from the table being updated can be assigned a value"), std::string::npos)
      << f.message;
}

// An IN sub-query on the changed table reads the table as it was before the
// statement's first change.
TEST_F(SqlChangeTest, SubQueryOnTheChangedTableReadsItAsItWas) {
  Run("CREATE TABLE t (k INTEGER)");
  for (int i = 1; i <= 5; ++i) Run("INSERT INTO t VALUES (" + std::to_string(i) + ")");
  // Rows 2 to 5 have their predecessor in the table as it was; changing row
  // 2 must not take 2 out of the set that row 3 is tested against.
  EXPECT_EQ(Run("UPDATE t SET k = k + 10 WHERE k - 1 IN (SELECT k FROM t)"), 4);
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1", "12", "13", "14", "15"}));
  EXPECT_EQ(Run("DELETE FROM t WHERE k - 1 IN (SELECT k FROM t)"), 3);
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1", "12"}));
}

// The sub-query decides by a column the statement changes in rows it has
// already passed: every row is still tested against the table as it was, with
// or without an index on that column, in the statement's own transaction or
// the user's. (Row 14 asks for id 11, which row 11 gives up first.)
TEST_F(SqlChangeTest, SubQueryOnTheChangedTableReadsItBeforeTheFirstChange) {
  struct Case {
    const char* what;
    const char* index;
    bool user_transaction;
  };
  const Case cases[] = {
      {"no index", nullptr, false},
      {"index on the changed column", "CREATE INDEX byid ON t (id)", false},
      {"index on the tested column", "CREATE INDEX byi ON t (i)", false},
      {"inside the user's transaction", "CREATE INDEX byid ON t (id)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Run("DROP TABLE IF EXISTS t");
    Run("CREATE TABLE t (id INTEGER, i INTEGER)");
    if (c.index) Run(c.index);
    for (const char* row : {"6, 1", "7, NULL", "8, 3", "9, -1", "10, 2", "11, -1", "14, 3"})
      Run(std::string("INSERT INTO t VALUES (") + row + ")");
    if (c.user_transaction) Run("START TRANSACTION");
    EXPECT_EQ(Run("UPDATE t SET id = -1 WHERE t.i + 8 NOT IN (SELECT q.id FROM t q WHERE q.i < 3)"), 3);
    if (c.user_transaction) Run("COMMIT");
    std::vector<std::string> rows = Rows("t");
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"-1|-1", "-1|-1", "-1|NULL", "10|2", "14|3", "6|1", "8|3"}));
    // Row 14 asks for 10, which goes first.
    EXPECT_EQ(Run("DELETE FROM t WHERE t.id - 4 IN (SELECT q.id FROM t q)"), 2);
    rows = Rows("t");
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"-1|-1", "-1|-1", "-1|NULL", "6|1", "8|3"}));
  }
}

// A sub-query that names a column of the changed table is refused when it
// is prepared (it would run before the statement has a row), and nothing
// changes.
TEST_F(SqlChangeTest, SubQueryNamingTheOuterTableIsRefused) {
  Run("CREATE TABLE pp (id INTEGER, x INTEGER)");
  Run("CREATE TABLE qq (k INTEGER, y INTEGER)");
  Run("INSERT INTO pp VALUES (1, 10)");
  Run("INSERT INTO qq VALUES (1, 10)");
  const struct {
    const char* sql;
    const char* column;
  } cases[] = {
      {"SELECT id FROM pp WHERE x IN (SELECT y FROM qq WHERE qq.k = pp.id)", "pp.id"},
      {"DELETE FROM pp WHERE x IN (SELECT y FROM qq WHERE qq.k = pp.id)", "pp.id"},
      {"UPDATE pp SET x = 0 WHERE x IN (SELECT y FROM qq WHERE qq.k = pp.id)", "pp.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const SqlFailure f = PrepareFailure(c.sql);
    EXPECT_EQ(f.code, KVDB_SQLPARSE);
    EXPECT_NE(f.message.find(std::string("Expected column name but instead found ") + c.column), std::string::npos)
        << f.message;
    EXPECT_EQ(f.line, 1);
    EXPECT_EQ(f.column, int32_t(std::string(c.sql).rfind(c.column) + 1));
  }
  EXPECT_EQ(Rows("pp"), (std::vector<std::string>{"1|10"}));
}

TEST_F(SqlChangeTest, InsertSelectAppendsTheResultRows) {
  Run("CREATE TABLE s (a INTEGER, b VARCHAR(10))");
  Run("CREATE TABLE t (a INTEGER, b VARCHAR(10))");
  for (int i = 1; i <= 3; ++i) Run("INSERT INTO s VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "')");
  EXPECT_EQ(Run("INSERT INTO t SELECT * FROM s"), 3);
  EXPECT_EQ(Run("INSERT INTO t (b, a) SELECT b, a * 10 FROM s WHERE a > 1"), 2);
  EXPECT_EQ(Run("INSERT INTO t SELECT * FROM s WHERE a > 100"), 0);
  // Reading its own table, the statement reads a copy: it ends.
  EXPECT_EQ(Run("INSERT INTO t SELECT * FROM t"), 5);
  EXPECT_EQ(Rows("t").size(), 10u);
  EXPECT_EQ(Rows("t")[4], "30|n3");
}

// The data-change scenarios: 30 rows, each statement sets v = 1 on all of them.
struct Scenario {
  const char* what;
  bool user_transaction;
  const char* clause;    // appended to the statement
  int abort_at_percent;  // 0: never
  int fail_at_row;       // 0: never (a key violation at that row)
  int32_t rows_affected;
  int rows_changed_before_end;      // v = 1 in the statement's own session afterwards
  int rows_changed_after_rollback;  // user transaction only: after ROLLBACK
  bool fails;
};

TEST_F(SqlChangeTest, DataChangeScenarios) {
  const Scenario cases[] = {
      {"own, no interval", false, "", 0, 0, 30, 30, 30, false},
      {"own, interval 10", false, " COMMIT INTERVAL 10", 0, 0, 30, 30, 30, false},
      {"own, interval 10, aborted at 50%", false, " COMMIT INTERVAL 10", 50, 0, 10, 10, 10, false},
      {"own, no interval, aborted at 50%", false, "", 50, 0, 0, 0, 0, false},
      {"own, interval 10, failure at row 25", false, " COMMIT INTERVAL 10", 0, 25, 0, 20, 20, true},
      {"own, no interval, failure at row 25", false, "", 0, 25, 0, 0, 0, true},
      {"user's, no interval", true, "", 0, 0, 30, 30, 0, false},
      {"user's, interval 10", true, " COMMIT INTERVAL 10", 0, 0, 30, 30, 30, false},
      {"user's, no interval, aborted at 50%", true, "", 50, 0, 14, 14, 0, false},
      {"user's, interval 10, aborted at 50%", true, " COMMIT INTERVAL 10", 50, 0, 14, 14, 10, false},
      {"user's, no interval, failure at row 25", true, "", 0, 25, 0, 24, 0, true},
  };
  // Percent reported in steps of 10: the 50% report comes at row 15.
  session_->SetProgressSteps(10);
  for (const Scenario& c : cases) {
    SCOPED_TRACE(c.what);
    Run("DROP TABLE IF EXISTS t");
    // u is unique: setting it to 0 on row n collides with the row holding 0.
    Run("CREATE TABLE t (k INTEGER, v INTEGER, u INTEGER UNIQUE, PRIMARY KEY (k))");
    for (int i = 1; i <= 30; ++i)
      Run("INSERT INTO t VALUES (" + std::to_string(i) + ", 0, " + std::to_string(i == 30 ? 0 : i * 10) + ")");
    if (c.user_transaction) Run("START TRANSACTION");
    auto s = NewStatement();
    std::string sql = "UPDATE t SET v = 1";
    if (c.fail_at_row) sql += ", u = CASE WHEN k = " + std::to_string(c.fail_at_row) + " THEN 0 ELSE u END";
    s->Prepare(sql + c.clause);
    if (c.abort_at_percent) {
      s->SetAbortProgressCallback(nullptr, [&c](void*, uint16_t percent, bool& abort) {
        if (percent >= c.abort_at_percent) abort = true;
      });
    }
    bool failed = false;
    try {
      s->Execute({}, nullptr, 0, false, nullptr);
    } catch (const EKVDBEngineError& e) {
      failed = true;
      EXPECT_EQ(e.ErrorCode(), KVDB_KEYVIOL);
    }
    EXPECT_EQ(failed, c.fails);
    EXPECT_EQ(s->RowsAffected(), c.rows_affected);
    s.reset();
    EXPECT_EQ(CountWhere("t", 2, 1), c.rows_changed_before_end);
    if (c.user_transaction) {
      Run("ROLLBACK");
      EXPECT_EQ(CountWhere("t", 2, 1), c.rows_changed_after_rollback);
    }
    EXPECT_FALSE(folder_->InTransaction());
  }
}

TEST_F(SqlChangeTest, UserTransactionWithIntervalCommitsWithoutEnding) {
  Run("CREATE TABLE t (k INTEGER)");
  for (int i = 1; i <= 25; ++i) Run("INSERT INTO t VALUES (" + std::to_string(i) + ")");
  Run("START TRANSACTION");
  EXPECT_EQ(Run("UPDATE t SET k = k + 100 COMMIT INTERVAL 10"), 25);
  EXPECT_TRUE(folder_->InTransaction());
  Run("ROLLBACK");
  // Two interval commits stay; the last five rows are rolled back.
  int moved = 0;
  for (const std::string& r : Rows("t")) moved += std::stoi(r) > 100;
  EXPECT_EQ(moved, 20);
}

TEST_F(SqlChangeTest, RowsAffectedStartsAtZeroEachRun) {
  Run("CREATE TABLE t (k INTEGER)");
  for (int i = 0; i < 12; ++i) Run("INSERT INTO t VALUES (1)");
  auto s = NewStatement();
  s->Prepare("EMPTY TABLE IF EXISTS t");
  s->Execute({}, nullptr, 0, false, nullptr);
  EXPECT_EQ(s->RowsAffected(), 12);
  Run("DROP TABLE t");
  s->Execute({}, nullptr, 0, false, nullptr);
  EXPECT_EQ(s->RowsAffected(), 0);
}

// The plan of a data change: UPDATE and DELETE show their per-row condition
// only when a plan is asked for; INSERT ... SELECT lists its target among
// the tables involved.
TEST_F(SqlChangeTest, PlanBlocksOfDataChanges) {
  Run("CREATE TABLE t (k INTEGER, v INTEGER)");
  Run("CREATE TABLE s (k INTEGER)");
  for (int i = 1; i <= 4; ++i) Run("INSERT INTO t VALUES (" + std::to_string(i) + ", 0)");
  Run("INSERT INTO s VALUES (2)");
  const std::string scan =
      "Scan Expression Execution\r\n"
      "-------------------------\r\n"
      "\r\n"
      "The expression:\r\n"
      "\r\n"
      "k IN (SELECT k FROM s)\r\n"
      "\r\n"
      "is UN-OPTIMIZED and will be applied to each candidate row in the result set as \r\n"
      "the result set is generated\r\n";
  struct Case {
    const char* sql;
    int32_t rows;
    std::string wanted;  // in the plan
  };
  const Case cases[] = {
      {"UPDATE t SET v = 1 WHERE k IN (SELECT k FROM s)", 1, scan},
      {"DELETE FROM t WHERE k IN (SELECT k FROM s)", 1, scan},
      {"INSERT INTO t SELECT k, k FROM s", 1,
       "--------------------------------------------------------------------------------\r\n"
       "\r\n"
       "Tables Involved\r\n"
       "---------------\r\n"
       "\r\n"
       "t (t) table opened shared, has 3 rows\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto s = NewStatement();
    s->Prepare(c.sql);
    std::string plan;
    s->Execute({}, true, &plan);
    EXPECT_EQ(s->RowsAffected(), c.rows);
    EXPECT_NE(plan.find(c.wanted), std::string::npos) << plan;
    // Without a plan asked for, no line is kept.
    s->Execute({}, nullptr, 0, false, nullptr);
    EXPECT_TRUE(s->Plan().empty());
  }
}

// The values of INSERT and UPDATE are checked against their columns again
// with each run's parameter values, as the conditions are.
TEST_F(SqlChangeTest, ValuesAreCheckedAgainWithEachRunsParameters) {
  Run("CREATE TABLE t (k INTEGER, d DATE)");
  auto param = [](uint8_t type, uint16_t size, const void* bytes) {
    ParamValues v;
    v.descriptors.resize(1);
    v.descriptors[0].data_type = type;
    v.descriptors[0].physical_size = size;
    v.record.assign(size_t(size) + 1, 0);
    v.record[0] = 1;
    std::memcpy(&v.record[1], bytes, size);
    return v;
  };
  uint8_t seven[4];
  PutI32(seven, 7);
  const ParamValues number = param(dtInteger, 4, seven);
  const ParamValues text = param(dtString, 4, "abc");
  for (const char* sql : {"INSERT INTO t (k) VALUES (?)", "UPDATE t SET k = ?"}) {
    SCOPED_TRACE(sql);
    auto s = NewStatement();
    s->Prepare(sql);
    s->Execute(number, false, nullptr);
    try {
      s->Execute(text, false, nullptr);
      ADD_FAILURE() << "a text for an INTEGER column was taken";
    } catch (const EKVDBEngineError& e) {
      // The verifier's refusal, not a conversion failing half-way.
      EXPECT_EQ(e.ErrorCode(), KVDB_SQLPARSE) << e.ErrorMessage();
    }
  }
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"7|NULL"}));
}

// ---------------------------------------------------------------------------
// Another process holds a record lock.

// A statement of many rows in a transaction of its own holds every record
// of its table while it runs, so a record it has not reached yet is refused
// to another session; inside the user's transaction it locks only the rows
// it changed. Everything is free again after the statement or the rollback.
TEST_F(SqlChangeTest, ManyRowStatementOfItsOwnHoldsEveryRecordWhileItRuns) {
  if (SqlTestsRemote()) GTEST_SKIP() << "probes the statement's locks from a session of its own process";
  struct Case {
    const char* sql;
    bool user_transaction;
    uint16_t untouched_while_running;  // another session's lock of record 20
  };
  const Case cases[] = {
      {"UPDATE t SET v = 1", false, KVDB_RECLOCKFAILED},
      {"DELETE FROM t WHERE v = 0", false, KVDB_RECLOCKFAILED},
      {"UPDATE t SET v = 1", true, 0},
  };
  TDataSession other(GetEngine());
  other.SetStrictChangeDetection(true);  // the probe takes the record byte alone
  other.SetLockRetryCount(1);
  other.SetLockWaitTime(1);
  session_->SetProgressSteps(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Run("DROP TABLE IF EXISTS t");
    Run("CREATE TABLE t (k INTEGER, v INTEGER)");
    for (int i = 1; i <= 20; ++i) Run("INSERT INTO t VALUES (" + std::to_string(i) + ", 0)");
    TDataCursor probe(other.OpenDirectory("Other", ReadFolder()->Path()));
    probe.SetTableName("t");
    probe.OpenCursor();
    TDataTable* table = probe.GetTable();
    auto lock_last = [&] {
      const uint16_t code = RaisedCode([&] { table->LockRecord(20); });
      if (code == 0) table->UnlockRecord(20);
      return code;
    };
    if (c.user_transaction) Run("START TRANSACTION");
    auto s = NewStatement();
    s->Prepare(c.sql);
    int probes = 0;
    uint16_t seen = 0;
    s->SetAbortProgressCallback(nullptr, [&](void*, uint16_t percent, bool&) {
      if (percent < 20 || percent > 50 || probes > 0) return;
      ++probes;
      seen = lock_last();
    });
    s->Execute({}, nullptr, 0, false, nullptr);
    EXPECT_EQ(s->RowsAffected(), 20);
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(seen, c.untouched_while_running);
    if (c.user_transaction) Run("ROLLBACK");
    EXPECT_EQ(lock_last(), 0) << "after the statement";
  }
}

constexpr const char* kChildVariable = "KVDB_SQL_CHANGE_CHILD";

TEST(SqlChangeChild, HoldRecordLock) {
  const char* folder = std::getenv(kChildVariable);
  if (!folder) GTEST_SKIP() << "runs only as the child of a locking test";
  TDataSession session(GetEngine());
  TDataCursor c(session.OpenDirectory("Child", folder));
  c.SetTableName("t");
  c.OpenCursor();
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  c.SetToBegin();
  // The third record in natural order is locked until the parent is done.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.GetNextRecord(r.data()), kStatusOk);
  ASSERT_EQ(c.GetCurRecord(r.data(), true), kStatusOk);
  const std::string ready = std::string(folder) + "/locked";
  FILE* f = std::fopen(ready.c_str(), "w");
  if (f) std::fclose(f);
  const std::string done = std::string(folder) + "/done";
  for (int i = 0; i < 6000 && access(done.c_str(), F_OK) != 0; ++i) usleep(5000);
  c.CancelRecord();
}

TEST_F(SqlChangeTest, UpdateWaitsForAnotherProcessesRecordLockThenLeavesNothingDone) {
  Run("CREATE TABLE t (k INTEGER, v INTEGER)");
  for (int i = 1; i <= 5; ++i) Run("INSERT INTO t VALUES (" + std::to_string(i) + ", 0)");
  session_->SetLockRetryCount(4);
  session_->SetLockWaitTime(50);
  const std::string path = ReadFolder()->Path();
  const pid_t pid = test::StartChildTest("SqlChangeChild.HoldRecordLock", kChildVariable, path);
  const std::string ready = path + "/locked";
  for (int i = 0; i < 6000 && access(ready.c_str(), F_OK) != 0; ++i) usleep(5000);
  ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "the child never took its lock";
  const auto start = std::chrono::steady_clock::now();
  SqlFailure f = ExecuteFailure("UPDATE t SET v = 1");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f.code, KVDB_RECLOCKFAILED);
  EXPECT_GE(waited, std::chrono::milliseconds(4 * 50 - 20)) << "retries x wait time";
  // The two rows changed before the locked one went with the rollback.
  EXPECT_EQ(CountWhere("t", 2, 1), 0);
  EXPECT_FALSE(folder_->InTransaction());
  FILE* done = std::fopen((path + "/done").c_str(), "w");
  if (done) std::fclose(done);
  EXPECT_EQ(WaitForChild(pid, std::chrono::seconds(60), std::chrono::milliseconds(5)), 0);
  // Once the lock is gone the same statement changes every row.
  EXPECT_EQ(Run("UPDATE t SET v = 1"), 5);
}

}  // namespace
}  // namespace kvdb::test

// What a SELECT's execution does before it generates rows: WHERE conditions
// placed on their tables' cursors or left to the per-row test, and the join
// order turned round when a joined table has fewer rows left than the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_session.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/sql_fixture.h"

namespace kvdb::test {
namespace {

// Every field of every row in the result's order: a null flag and the bytes.
std::vector<std::string> AllRows(TDataCursor* c) {
  std::vector<std::string> out;
  if (!c) return out;
  std::vector<uint8_t> rec = c->CreateRecordBuffer();
  std::vector<uint8_t> value(4096);
  c->SetToBegin();
  while (c->GetNextRecord(rec.data()) == 0) {
    std::string row;
    for (size_t f = 0; f < c->FieldDescriptors().size(); ++f) {
      bool null = false;
      std::fill(value.begin(), value.end(), uint8_t(0));
      c->GetFieldValue(int32_t(f + 1), rec.data(), null, value.data());
      row += null ? 'N' : 'V';
      if (!null) row.append(reinterpret_cast<const char*>(value.data()), c->FieldDescriptors()[f].physical_size);
    }
    out.push_back(std::move(row));
  }
  return out;
}

class WherePlacementTest : public SqlTest {
 protected:
  WherePlacementTest() {
    CreateTable("big", 40);
    CreateTable("small", 3);
  }

  // id, k (indexed, 0..rows-1), y (not indexed, k % 5) and a text t.
  void CreateTable(const std::string& name, int rows) {
    const IndexShape by_k{.name = "ByK", .fields = {2}};
    CreateFilledTable(
        folder_, name,
        MakeStructure({{.name = "id"}, {.name = "k"}, {.name = "y"}, {.name = "t", .type = dtString, .size = 8}},
                      nullptr, {by_k}),
        rows, [](TDataCursor& c, uint8_t* rec, int r) {
          SetInt(c, rec, 1, r + 1);
          SetInt(c, rec, 2, r);
          SetInt(c, rec, 3, r % 5);
          SetText(c, rec, 4, r % 2 ? "abc" : "12");
        });
  }

  // Runs `reused` (prepared from `sql` earlier) beside a statement of `sql`
  // prepared afresh and expects the same rows and the same plan (without its
  // last lines, which hold the time taken); answers whether there were rows.
  bool RunsAsFresh(TQueryStatement& reused, const std::string& sql, bool want_plan) {
    auto plan = [](const std::string& text) { return text.substr(0, text.rfind("rows affected")); };
    auto fresh = NewStatement();
    fresh->Prepare(sql);
    std::string fresh_plan, reused_plan;
    const std::vector<std::string> expected = AllRows(fresh->Execute({}, nullptr, 0, want_plan, &fresh_plan));
    EXPECT_EQ(AllRows(reused.Execute({}, nullptr, 0, want_plan, &reused_plan)), expected);
    EXPECT_EQ(plan(reused_plan), plan(fresh_plan));
    return !expected.empty();
  }

  std::unique_ptr<TQueryStatement> Optimized(const std::string& sql) {
    auto s = NewStatement();
    s->Prepare(sql);
    s->Query()->OptimizeForExecution();
    return s;
  }

  static std::string Order(const TDataQuery& q) {
    std::string out;
    for (const auto& t : q.SourceTables) out += (out.empty() ? "" : ",") + t->CorrelationName;
    return out;
  }

  static size_t Filters(const TDataQuery& q, const std::string& name) {
    const TSourceTable* t = q.FindSourceTable(name);
    return t && t->Cursor ? t->Cursor->FilterCount() : 0;
  }
};

TEST_F(WherePlacementTest, TheTableWithFewerRowsDrivesTheJoin) {
  auto s = Optimized("SELECT * FROM big, small WHERE big.k = small.k");
  EXPECT_EQ(Order(*s->Query()), "small,big");
  EXPECT_TRUE(s->Query()->JoinTreeSound());
  // Its WHERE filters count: a condition that leaves big with one row makes
  // big the driver again.
  auto filtered = Optimized("SELECT * FROM small, big WHERE big.k = small.k AND big.k = 1");
  EXPECT_EQ(Order(*filtered->Query()), "big,small");
  EXPECT_EQ(Filters(*filtered->Query(), "big"), 1u);
  auto fixed = Optimized("SELECT * FROM big, small WHERE big.k = small.k NOJOINOPTIMIZE");
  EXPECT_EQ(Order(*fixed->Query()), "big,small");
  // A table with a condition of its own (here from a left outer join's ON)
  // stops the search for a better driver.
  auto outer = Optimized("SELECT * FROM big LEFT JOIN small ON big.k = small.k");
  EXPECT_EQ(Order(*outer->Query()), "big,small");
}

TEST_F(WherePlacementTest, ConditionsGoWhereAnIndexOrTheRowTestAnswersThem) {
  struct Case {
    const char* sql;
    size_t big_filters;
    bool row_condition;
    bool seek = false;
    size_t big_row_filters = 0;
  };
  const Case cases[] = {
      // One table: what an index answers at least partly is a filter, the
      // rest is left to the row test; a comparison of the index's first field
      // alone holds the walk to the keys it can pass and is tested per row.
      {"SELECT * FROM big WHERE k < 5 AND y = 1", 1, false},
      {"SELECT * FROM big WHERE k < 5", 0, true, true},
      // Inclusive bounds of the column's own type on a whole-number key: the
      // keys sought are exactly the rows that pass, and none is tested again.
      {"SELECT * FROM big WHERE k <= 5", 0, false, true},
      {"SELECT * FROM big WHERE k BETWEEN 3 AND 9", 0, false, true},
      {"SELECT * FROM big WHERE k IN (1, 4, 7)", 0, false, true},
      {"SELECT * FROM big WHERE k BETWEEN 3 AND 9.5", 0, true, true},
      {"SELECT * FROM big WHERE y = 1", 0, true},
      // Joined: an un-optimised condition of one table is tested on the rows
      // that table delivers, before the tables below it are walked for them;
      // a condition of two tables where the later of them delivers its row.
      {"SELECT * FROM small, big WHERE small.k = big.k AND big.y = 1", 0, false, false, 1},
      {"SELECT * FROM small, big WHERE small.k = big.k AND small.y + big.y = 3", 0, false, false, 1},
      // The target of a left outer join is tested on the joined rows.
      {"SELECT * FROM small LEFT JOIN big ON small.k = big.k WHERE big.k < 5", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto s = Optimized(c.sql);
    const TDataQuery& q = *s->Query();
    EXPECT_EQ(Filters(q, "big"), c.big_filters);
    EXPECT_EQ(q.Plan.ResultCondition != nullptr, c.row_condition);
    EXPECT_EQ(q.FindSourceTable("big")->SeekRange, c.seek);
    EXPECT_EQ(q.FindSourceTable("big")->RowFilters.size(), c.big_row_filters);
    // A second execution starts again from no filters.
    s->Query()->OptimizeForExecution();
    EXPECT_EQ(Filters(q, "big"), c.big_filters);
    EXPECT_EQ(q.Plan.ResultCondition != nullptr, c.row_condition);
    EXPECT_EQ(q.FindSourceTable("big")->SeekRange, c.seek);
    EXPECT_EQ(q.FindSourceTable("big")->RowFilters.size(), c.big_row_filters);
  }
}

// A prepared one-table SELECT does not refresh its table before it places
// its conditions: its walk takes in what another statement changed since
// the last execution, whether it reads every row, seeks through an index or
// answers from the record count.
TEST_F(WherePlacementTest, ARepeatedSelectSeesRowsAddedSinceItsLastExecution) {
  const char* const queries[] = {"SELECT k FROM big WHERE y = 1", "SELECT k FROM big WHERE k >= 38",
                                 "SELECT k FROM big", "SELECT COUNT(*) FROM big"};
  std::vector<std::unique_ptr<TQueryStatement>> statements;
  std::vector<int32_t> before;
  for (const char* sql : queries) {
    statements.push_back(NewStatement());
    statements.back()->Prepare(sql);
    TDataCursor* c = statements.back()->Execute({}, nullptr, 0, false, nullptr);
    ASSERT_NE(c, nullptr);
    before.push_back(c->GetRecordCount());
  }
  auto insert = NewStatement();
  insert->Prepare("INSERT INTO big VALUES (100, 41, 1, 'x')");
  insert->Execute({}, nullptr, 0, false, nullptr);
  for (size_t i = 0; i < statements.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    TDataCursor* c = statements[i]->Execute({}, nullptr, 0, false, nullptr);
    ASSERT_NE(c, nullptr);
    if (i == 3) {
      std::vector<uint8_t> rec = c->CreateRecordBuffer();
      c->SetToBegin();
      ASSERT_EQ(c->GetNextRecord(rec.data()), 0);
      bool null = false;
      uint8_t value[8] = {};
      c->GetFieldValue(1, rec.data(), null, value);
      int32_t count = 0;
      std::memcpy(&count, value, sizeof count);
      EXPECT_EQ(count, 41);
    } else {
      EXPECT_EQ(c->GetRecordCount(), before[i] + 1);
    }
  }
}

}  // namespace
}  // namespace kvdb::test

namespace kvdb::test {
namespace {

// The k values of a result's rows in its order, read through its first column.
std::vector<int32_t> FirstColumn(TDataCursor* c) {
  std::vector<int32_t> out;
  if (!c) return out;
  std::vector<uint8_t> rec = c->CreateRecordBuffer();
  c->SetToBegin();
  while (c->GetNextRecord(rec.data()) == 0) {
    bool null = false;
    uint8_t value[8] = {};
    c->GetFieldValue(1, rec.data(), null, value);
    int32_t v = 0;
    std::memcpy(&v, value, sizeof v);
    out.push_back(null ? -1 : v);
  }
  return out;
}

std::vector<int32_t> Sorted(std::vector<int32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Runs a prepared SELECT with one parameter and gives the first column of
// its rows in ascending order.
class ParamRunner {
 public:
  explicit ParamRunner(TQueryStatement& s) : s_(s), params_(1), buffer_(16, 0) {}
  std::vector<int32_t> Integer(int32_t v) { return Run(dtInteger, &v, 4); }
  std::vector<int32_t> Float(double v) { return Run(dtFloat, &v, 8); }
  std::vector<int32_t> SmallInt(int16_t v) { return Run(dtSmallInt, &v, 2); }
  std::vector<int32_t> Text(const std::string& v) { return Run(dtString, v.c_str(), uint16_t(v.size() + 1)); }
  std::vector<int32_t> Null() { return Run(dtInteger, nullptr, 4); }

 private:
  std::vector<int32_t> Run(uint8_t type, const void* value, uint16_t size) {
    params_[0] = FieldDescriptor();
    params_[0].data_type = type;
    params_[0].physical_size = size;
    std::fill(buffer_.begin(), buffer_.end(), uint8_t(0));
    buffer_[0] = value ? 1 : 0;
    if (value) std::memcpy(&buffer_[1], value, size);
    return Sorted(FirstColumn(s_.Execute(params_, buffer_.data(), size_t(size) + 1, false, nullptr)));
  }
  TQueryStatement& s_;
  std::vector<FieldDescriptor> params_;
  std::vector<uint8_t> buffer_;
};

std::vector<int32_t> Range(int32_t from, int32_t to, int32_t step = 1) {
  std::vector<int32_t> out;
  for (int32_t v = from; v <= to; v += step) out.push_back(v);
  return out;
}

// What a reused plan says is what a new statement's plan says: the verdicts
// kept from earlier executions are the ones a first execution finds.
TEST_F(WherePlacementTest, AReusedPlanWritesTheSamePlanText) {
  const char* const queries[] = {"SELECT k FROM big WHERE k = ?", "SELECT k FROM big WHERE y = ?",
                                 "SELECT k FROM big WHERE k >= ? AND y = 1", "SELECT k, t FROM big WHERE t = 'abc'"};
  std::vector<FieldDescriptor> params(1);
  params[0].data_type = dtInteger;
  params[0].physical_size = 4;
  const std::vector<uint8_t> buffer = {1, 3, 0, 0, 0};
  // The plan without its last lines, which hold the time taken.
  auto plan = [&](TQueryStatement& s) {
    std::string text;
    s.Execute(params, buffer.data(), buffer.size(), true, &text);
    return text.substr(0, text.rfind("rows affected"));
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    auto fresh = NewStatement();
    fresh->Prepare(sql);
    const std::string first = plan(*fresh);
    EXPECT_NE(first.find("The expression:"), std::string::npos);
    auto reused = NewStatement();
    reused->Prepare(sql);
    for (int i = 0; i < 3; ++i) reused->Execute(params, buffer.data(), buffer.size(), false, nullptr);
    EXPECT_EQ(plan(*reused), first);
    EXPECT_EQ(plan(*reused), first);
  }
}

// A prepared statement keeps what its planning found from one execution to
// the next. What that rests on cannot change under it: an index added or
// dropped or the table restructured needs the table exclusively, which the
// open statement refuses; its next executions give the same rows.
TEST_F(WherePlacementTest, ARepeatedSelectHoldsItsTablesAgainstStructureChanges) {
  struct Case {
    const char* sql;     // a SELECT of k with one integer parameter
    const char* change;  // tried on another handle between the executions
  };
  const Case cases[] = {
      {"SELECT k FROM big WHERE k = ?", "DROP INDEX big.ByK"},
      {"SELECT k FROM big WHERE k BETWEEN ? AND 30", "DROP INDEX big.ByK"},
      {"SELECT k FROM big WHERE y = ?", "CREATE INDEX ByY ON big (y)"},
      {"SELECT k FROM big WHERE k >= ?", "ALTER TABLE big DROP y"},
      {"SELECT big.k FROM small, big WHERE small.k = big.y AND big.k >= ?", "CREATE INDEX ByY ON big (y)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " / " + c.change);
    auto s = NewStatement();
    s->Prepare(c.sql);
    ParamRunner run(*s);
    const std::vector<int32_t> first = run.Integer(1);
    const std::vector<int32_t> second = run.Integer(2);
    auto change = NewStatement();
    try {
      change->Prepare(c.change);
      change->Execute({}, nullptr, 0, false, nullptr);
      ADD_FAILURE() << "the change was made under the open statement";
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KVDB_OSEACCES);
    }
    EXPECT_EQ(run.Integer(1), first);
    EXPECT_EQ(run.Integer(2), second);
  }
}

// The conditions are checked again whenever a parameter's type differs from
// the last execution's (a float, a NULL, a text), and what was found on them
// with the old types is found again.
TEST_F(WherePlacementTest, ARepeatedSelectFollowsItsParametersTypes) {
  const char* const queries[] = {"SELECT k FROM big WHERE k = ?", "SELECT k FROM big WHERE y = ?",
                                 "SELECT k FROM big WHERE k >= ? AND y = 1",
                                 "SELECT k FROM big WHERE k BETWEEN 30 AND ? + 32"};
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    auto s = NewStatement();
    s->Prepare(sql);
    ParamRunner run(*s);
    const std::vector<int32_t> three = run.Integer(3);
    EXPECT_FALSE(three.empty());
    EXPECT_EQ(run.Integer(3), three);
    EXPECT_EQ(run.Float(3.0), three);
    EXPECT_EQ(run.Float(3.0), three);
    EXPECT_EQ(run.SmallInt(3), three);
    EXPECT_EQ(run.Null(), std::vector<int32_t>{});
    EXPECT_EQ(run.Integer(3), three);
    // A text where a number belongs is refused by the check, as on a first run.
    EXPECT_THROW(run.Text("3"), EKVDBEngineError);
    EXPECT_EQ(run.Integer(3), three);
  }
  // The rows themselves, for one of them.
  auto s = NewStatement();
  s->Prepare("SELECT k FROM big WHERE k >= ? AND y = 1");
  ParamRunner run(*s);
  EXPECT_EQ(run.Integer(30), Range(31, 36, 5));
  EXPECT_EQ(run.Float(29.5), Range(31, 36, 5));
  EXPECT_EQ(run.Integer(0), Range(1, 36, 5));
}

// A prepared join run again and again gives the rows, in their order, of a
// statement prepared afresh for each run: with the parameter's value and
// type changed, and after another session added, changed and removed rows
// of the joined tables, emptied one and filled it again between the runs.
TEST_F(WherePlacementTest, ARepeatedJoinGivesTheRowsOfAFreshStatement) {
  const char* const queries[] = {
      "SELECT big.k, small.k FROM small, big WHERE small.k = big.y AND big.y = ?",
      "SELECT small.k, big.k, big.id FROM big, small WHERE big.y = small.k AND small.y < ? + 1 AND big.k >= 3",
      "SELECT big.k, small.id FROM small, big WHERE small.k = big.y AND big.t = 'abc' AND big.k > ? ORDER BY big.k "
      "DESC",
      "SELECT COUNT(*), SUM(big.id) FROM small, big WHERE small.k = big.y AND big.y + 0 = ?",
      "SELECT small.y, COUNT(*), MAX(big.k) FROM small, big WHERE small.k = big.y AND big.k > ? GROUP BY small.y",
      "SELECT b2.k, b1.k, small.k FROM small, big b1, big b2 WHERE small.k = b1.y AND b1.k = b2.y AND b2.k > ? "
      "AND small.y <> 7",
      "SELECT small.k, big.k FROM small LEFT JOIN big ON small.k = big.y WHERE small.y <= ? ORDER BY small.k, big.k",
  };
  struct Step {
    uint8_t type;  // of the parameter; a size of 0 is NULL
    double value;
    const char* change;  // made by another session before the run
  };
  const Step steps[] = {
      {dtInteger, 1, nullptr},
      {dtInteger, 2, nullptr},
      {dtInteger, 1, "INSERT INTO small VALUES (10, 1, 1, 'n')"},
      {dtFloat, 1, "DELETE FROM big WHERE id = 7"},
      {dtSmallInt, 2, "UPDATE big SET y = 2 WHERE k < 10"},
      {dtNull, 0, nullptr},
      {dtInteger, 1, "DELETE FROM small"},
      {dtInteger, 0, "INSERT INTO small VALUES (11, 2, 2, 'm')"},
      {dtInteger, 2, "INSERT INTO small VALUES (12, 1, 4, 'o')"},
  };
  auto run = [](TQueryStatement& s, const Step& step) {
    std::vector<FieldDescriptor> params(1);
    uint8_t buffer[16] = {};
    uint16_t size = 4;
    if (step.type == dtFloat) {
      size = 8;
      std::memcpy(buffer + 1, &step.value, 8);
    } else if (step.type == dtSmallInt) {
      size = 2;
      const int16_t v = int16_t(step.value);
      std::memcpy(buffer + 1, &v, 2);
    } else {
      const int32_t v = int32_t(step.value);
      std::memcpy(buffer + 1, &v, 4);
    }
    buffer[0] = step.type == dtNull ? 0 : 1;
    params[0].data_type = step.type == dtNull ? dtInteger : step.type;
    params[0].physical_size = size;
    return AllRows(s.Execute(params, buffer, size_t(size) + 1, false, nullptr));
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    // Each query starts from the same tables.
    for (const char* drop : {"DROP TABLE small", "DROP TABLE big"}) {
      auto r = NewStatement();
      r->Prepare(drop);
      r->Execute({}, nullptr, 0, false, nullptr);
    }
    CreateTable("big", 40);
    CreateTable("small", 3);
    auto reused = NewStatement();
    reused->Prepare(sql);
    bool some_rows = false;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.change ? step.change : "no change");
      if (step.change) {
        if (SqlTestsRemote()) {
          auto change = NewStatement();
          change->Prepare(step.change);
          change->Execute({}, nullptr, 0, false, nullptr);
        } else {
          TDataSession other_session(GetEngine());
          TDataDirectory* other = other_session.OpenDirectory("Other", dir_.path());
          {
            TQueryStatement change(other);
            change.Prepare(step.change);
            change.Execute({}, nullptr, 0, false, nullptr);
          }
          other_session.CloseDirectory(other);
        }
      }
      auto fresh = NewStatement();
      fresh->Prepare(sql);
      const std::vector<std::string> expected = run(*fresh, step);
      some_rows = some_rows || !expected.empty();
      EXPECT_EQ(run(*reused, step), expected);
    }
    EXPECT_TRUE(some_rows);
  }
}

// A join whose conditions read no parameter places them once, when it is
// prepared, and keeps the join order, its tables' filters and seeks from
// one execution to the next while its tables stay as they were. Rows
// added, removed or changed, by another session or through this one, have
// the next execution place anew, and so does a run that wants the plan.
// Every run gives the rows, in their order, and the plan of a statement
// prepared afresh.
TEST_F(WherePlacementTest, AJoinKeepsItsPlacementWhileItsTablesStay) {
  const char* const queries[] = {
      "SELECT big.k, small.k FROM small, big WHERE small.k = big.y AND big.y = 1",
      "SELECT small.k, big.k, big.id FROM big, small WHERE big.y = small.k AND small.y < 3 AND big.k >= 3",
      "SELECT big.k, small.id FROM small, big WHERE small.k = big.y AND big.t = 'abc' AND big.k > 20 ORDER BY "
      "big.k DESC",
      "SELECT COUNT(*), SUM(big.id) FROM small, big WHERE small.k = big.y",
      "SELECT small.y, COUNT(*), MAX(big.k) FROM small, big WHERE small.k = big.y AND big.k > 4 GROUP BY small.y",
      "SELECT b2.k, b1.k, small.k FROM small, big b1, big b2 WHERE small.k = b1.y AND b1.k = b2.y AND small.y <> 7",
      "SELECT small.k, big.k FROM small LEFT JOIN big ON small.k = big.y WHERE small.y <= 2 ORDER BY small.k, big.k",
  };
  struct Step {
    const char* change;  // made before the run
    bool other_session;  // by another session (else through this one)
    bool want_plan;
  };
  const Step steps[] = {
      {nullptr, false, false},
      {nullptr, false, false},
      {"INSERT INTO small VALUES (10, 1, 1, 'n')", true, false},
      {nullptr, false, false},
      {"UPDATE big SET y = 2 WHERE k < 10", true, false},
      {"UPDATE big SET k = k + 1 WHERE k > 30", false, false},
      {nullptr, false, true},
      {nullptr, false, false},
      {"DELETE FROM small", true, false},
      {"INSERT INTO small VALUES (11, 2, 2, 'm')", false, false},
      {nullptr, false, false},
      {"START TRANSACTION", false, false},
      {"UPDATE big SET y = 4 WHERE k < 20", false, false},
      {"UPDATE small SET k = 4 WHERE id = 11", false, false},
      {"ROLLBACK", false, false},
      {nullptr, false, false},
  };
  auto change = [&](const char* sql, bool other_session) {
    if (!other_session || SqlTestsRemote()) {
      auto s = NewStatement();
      s->Prepare(sql);
      s->Execute({}, nullptr, 0, false, nullptr);
      return;
    }
    TDataSession session(GetEngine());
    TDataDirectory* other = session.OpenDirectory("Other", dir_.path());
    {
      TQueryStatement s(other);
      s.Prepare(sql);
      s.Execute({}, nullptr, 0, false, nullptr);
    }
    session.CloseDirectory(other);
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    for (const char* drop : {"DROP TABLE small", "DROP TABLE big"}) change(drop, false);
    CreateTable("big", 40);
    CreateTable("small", 3);
    auto reused = NewStatement();
    reused->Prepare(sql);
    if (!SqlTestsRemote()) EXPECT_TRUE(reused->Query()->Plan.PlacementKept) << "placed when prepared";
    bool some_rows = false;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.change ? step.change : step.want_plan ? "plan wanted" : "no change");
      if (step.change) change(step.change, step.other_session);
      some_rows = RunsAsFresh(*reused, sql, step.want_plan) || some_rows;
      if (!SqlTestsRemote()) EXPECT_TRUE(reused->Query()->Plan.PlacementKept) << "kept for the next run";
    }
    EXPECT_TRUE(some_rows);
  }
}

// A chain of joins on unique keys, as a prepared report runs it again and
// again: each join looks its rows up through the key, and the way it does
// so, decided when the statement is prepared, is kept while the tables stay.
// Keys changed without a change of any table's size, rows removed and added
// back, a transaction rolled back, and a run that wants the plan: every run
// gives the rows and the plan of a statement prepared afresh.
TEST_F(WherePlacementTest, AChainOfKeyedJoinsKeepsItsLookupsWhileItsTablesStay) {
  auto create = [&](const std::string& name, int rows) {
    const IndexShape by_id{.fields = {1}, .unique = true};
    CreateFilledTable(folder_, name, MakeStructure({{.name = "id"}, {.name = "a"}, {.name = "y"}}, &by_id, {}), rows,
                      [](TDataCursor& c, uint8_t* rec, int r) {
                        SetInt(c, rec, 1, r + 1);
                        SetInt(c, rec, 2, (r * 7) % 12 + 1);
                        SetInt(c, rec, 3, r % 4);
                      });
  };
  const char* const queries[] = {
      "SELECT COUNT(*), SUM(j1.id) FROM j1, j2, j3, j4 WHERE j1.a = j2.id AND j2.a = j3.id AND j3.a = j4.id AND "
      "j1.y = 1 AND j3.y = 2",
      "SELECT j1.id, j2.id, j3.y FROM j3, j1, j2 WHERE j2.a = j3.id AND j1.a = j2.id ORDER BY j1.id",
      "SELECT j1.id, j4.id FROM j1 LEFT JOIN j4 ON j1.y = j4.id WHERE j1.a < 6 ORDER BY j1.id",
  };
  struct Step {
    const char* change;  // made before the run
    bool want_plan;
  };
  const Step steps[] = {
      {nullptr, false},
      {nullptr, false},
      {"UPDATE j3 SET id = id + 100 WHERE id = 5", false},
      {nullptr, false},
      {"UPDATE j2 SET a = 12 WHERE id < 4", false},
      {nullptr, true},
      {nullptr, false},
      {"DELETE FROM j4 WHERE id = 3", false},
      {"INSERT INTO j4 VALUES (3, 1, 2)", false},
      {nullptr, false},
      {"START TRANSACTION", false},
      {"UPDATE j2 SET id = id + 50 WHERE y = 1", false},
      {"ROLLBACK", false},
      {nullptr, false},
  };
  auto run = [&](const std::string& sql) {
    auto s = NewStatement();
    s->Prepare(sql);
    s->Execute({}, nullptr, 0, false, nullptr);
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    for (const char* name : {"j1", "j2", "j3", "j4"}) {
      run(std::string("DROP TABLE IF EXISTS ") + name);
      create(name, 12);
    }
    auto reused = NewStatement();
    reused->Prepare(sql);
    bool some_rows = false;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.change ? step.change : step.want_plan ? "plan wanted" : "no change");
      if (step.change) run(step.change);
      some_rows = RunsAsFresh(*reused, sql, step.want_plan) || some_rows;
    }
    EXPECT_TRUE(some_rows);
  }
}

}  // namespace
}  // namespace kvdb::test

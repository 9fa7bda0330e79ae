// The join walk over source tables, compared with a naive nested-loop model
// on small seeded tables with NULLs, duplicates, empty tables and keys of
// mixed types (FLOAT against INTEGER), once through join filters on the
// targets' indexes and once with the join conditions tested row by row.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/verifier.h"
#include "engine/sql/source_table.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/sql_fixture.h"

namespace kvdb::test {
namespace {

struct ModelRow {
  int32_t id;
  std::optional<int32_t> k;  // stored as the table's key type
};

// One joined table of a case: the tree parent it hangs from, the table whose
// k its ON condition compares with its own k, and the join type.
struct ModelJoin {
  int parent;
  int reads;
  uint8_t type;
  // A second comparison ANDed to the ON condition between two tables that
  // are both outside this join (-1: none).
  int also_a = -1;
  int also_b = -1;
};

struct WalkCase {
  const char* what;
  std::vector<ModelJoin> joins;  // joins[i] brings in table i + 1
  bool own_condition;            // the last table keeps only rows with id > 1
};

class SourceWalkTest : public SqlTest {
 protected:
  void CreateTable(const std::string& name, bool float_key, const std::vector<ModelRow>& rows) {
    const IndexShape by_k{.name = "ByK", .fields = {2}};
    CreateFilledTable(
        folder_, name,
        MakeStructure({{.name = "id", .type = dtInteger}, {.name = "k", .type = float_key ? dtFloat : dtInteger}},
                      nullptr, {by_k}),
        int(rows.size()), [&](TDataCursor& c, uint8_t* r, int i) {
          const ModelRow& row = rows[size_t(i)];
          SetInt(c, r, 1, row.id);
          if (!row.k) {
            SetNull(c, r, 2);
          } else if (float_key) {
            uint8_t bytes[8];
            PutF64(bytes, double(*row.k));
            c.SetFieldValue(2, r, false, false, bytes);
          } else {
            SetInt(c, r, 2, *row.k);
          }
        });
  }
};

// The model: rows of table t for the assignment so far (row index or -1 for
// a NULL row), every combination that the joins below t allow.
using Assignment = std::vector<int>;

bool KeysEqual(const std::optional<int32_t>& a, const std::optional<int32_t>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);  // NULL = NULL holds in this engine
}

void ModelSubtree(const std::vector<std::vector<ModelRow>>& tables, const WalkCase& c, int t, Assignment partial,
                  std::vector<Assignment>& out);

// Extends `partial` by the joins of table t from join index `from` on.
void ModelJoinsFrom(const std::vector<std::vector<ModelRow>>& tables, const WalkCase& c, int t, size_t from,
                    const Assignment& partial, std::vector<Assignment>& out) {
  std::vector<int> children;
  for (size_t j = 0; j < c.joins.size(); ++j)
    if (c.joins[j].parent == t) children.push_back(int(j) + 1);
  if (from == children.size()) {
    out.push_back(partial);
    return;
  }
  const int target = children[from];
  std::vector<Assignment> below;
  ModelSubtree(tables, c, target, partial, below);
  if (below.empty() && c.joins[target - 1].type == jtLeftOuter) below.push_back(partial);  // all NULL below
  for (const Assignment& a : below) ModelJoinsFrom(tables, c, t, from + 1, a, out);
}

void ModelSubtree(const std::vector<std::vector<ModelRow>>& tables, const WalkCase& c, int t, Assignment partial,
                  std::vector<Assignment>& out) {
  for (size_t r = 0; r < tables[t].size(); ++r) {
    const ModelRow& row = tables[t][r];
    if (t > 0 && c.joins[t - 1].type != jtCartesian) {
      const ModelJoin& j = c.joins[t - 1];
      const int outer = partial[j.reads];
      const std::optional<int32_t> outer_k = outer < 0 ? std::nullopt : tables[j.reads][outer].k;
      if (!KeysEqual(outer_k, row.k)) continue;
      if (j.also_a >= 0) {
        auto key = [&](int table) { return partial[table] < 0 ? std::nullopt : tables[table][partial[table]].k; };
        if (!KeysEqual(key(j.also_a), key(j.also_b))) continue;
      }
    }
    if (c.own_condition && t == int(c.joins.size()) && !(row.id > 1)) continue;
    Assignment a = partial;
    a[t] = int(r);
    ModelJoinsFrom(tables, c, t, 0, a, out);
  }
}

TEST_F(SourceWalkTest, JoinWalkStressMatchesNestedLoopModel) {
  const WalkCase cases[] = {
      {"two tables inner", {{0, 0, jtInner}}, false},
      {"two tables left outer", {{0, 0, jtLeftOuter}}, false},
      {"chain inner, left", {{0, 0, jtInner}, {1, 1, jtLeftOuter}}, false},
      {"chain left, inner below it", {{0, 0, jtLeftOuter}, {1, 1, jtInner}}, false},
      {"two joins from the driver", {{0, 0, jtInner}, {0, 0, jtInner}}, false},
      {"second sibling reads the first", {{0, 0, jtInner}, {0, 1, jtInner}}, false},
      {"sibling reads the first, left outer", {{0, 0, jtLeftOuter}, {0, 1, jtLeftOuter}}, false},
      {"four tables mixed", {{0, 0, jtInner}, {1, 0, jtLeftOuter}, {0, 2, jtInner}}, true},
      {"cartesian with a row condition", {{0, 0, jtCartesian}}, true},
      // ON compares two tables neither of which is the joined one.
      {"ON reads two outer tables", {{0, 0, jtInner}, {1, 1, jtInner, 0, 1}}, false},
      {"ON reads two earlier siblings", {{0, 0, jtLeftOuter}, {0, 0, jtInner}, {0, 0, jtInner, 1, 2}}, false},
  };
  const uint64_t seed = TestSeed();
  std::mt19937_64 random(seed);
  const int rounds = int(StressSize(60, 6));
  int table_serial = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const WalkCase& c : cases) {
      const int n = int(c.joins.size()) + 1;
      std::vector<std::vector<ModelRow>> tables(n);
      std::vector<std::string> names(n);
      for (int t = 0; t < n; ++t) {
        const int rows = int(random() % 5);  // empty tables too
        for (int r = 0; r < rows; ++r) {
          std::optional<int32_t> k;
          if (random() % 4) k = int32_t(random() % 3);  // duplicates and NULLs
          tables[t].push_back({r + 1, k});
        }
        names[t] = "t" + std::to_string(table_serial++);
        CreateTable(names[t], t % 2 == 1, tables[t]);  // FLOAT keys against INTEGER keys
      }
      std::string sql = "SELECT * FROM " + names[0] + " x0";
      for (int t = 1; t < n; ++t) sql += ", " + names[t] + " x" + std::to_string(t);
      if (c.own_condition) sql += " WHERE x" + std::to_string(n - 1) + ".id > 1";
      auto s = NewStatement();
      s->Parse(sql);
      TDataQuery& q = *s->Query();
      q.OpenSourceTables();
      TSourceColumns columns(&q);
      s->Verifier().SetColumnResolver(&columns);
      auto condition = [&](const std::string& text) {
        auto probe = NewStatement();
        probe->Parse("SELECT * FROM " + names[0] + " WHERE " + text);
        TExpToken* tree = probe->Query()->WhereCondition;
        probe->Query()->WhereCondition = nullptr;
        s->Verifier().Verify(*tree, true, false);
        return tree;
      };
      auto& st = q.SourceTables;
      for (int t = 1; t < n; ++t) {
        const ModelJoin& j = c.joins[t - 1];
        TExpToken* on = nullptr;
        if (j.type != jtCartesian) {
          std::string text = "x" + std::to_string(j.reads) + ".k = x" + std::to_string(t) + ".k";
          if (j.also_a >= 0) text += " AND x" + std::to_string(j.also_a) + ".k = x" + std::to_string(j.also_b) + ".k";
          on = condition(text);
        }
        st[j.parent]->AddJoin(j.type, on, st[t].get());
      }
      if (c.own_condition) {
        st[n - 1]->Condition = q.WhereCondition;
        q.WhereCondition = nullptr;
        s->Verifier().Verify(*st[n - 1]->Condition, true, false);
      }
      st[0]->Level = 1;
      st[0]->PropagateLevels();

      std::vector<Assignment> expected;
      ModelSubtree(tables, c, 0, Assignment(n, -1), expected);
      std::sort(expected.begin(), expected.end());
      // Through the filters, then with every join condition tested row by row.
      for (const bool filtered : {true, false}) {
        for (int t = 1; t < n; ++t)
          for (const auto& j : st[t]->Joins) j->DropFilter();
        for (const auto& j : st[0]->Joins) j->DropFilter();
        for (int t = 0; t < n; ++t)
          for (const auto& j : st[t]->Joins) j->FilterRefused = !filtered;
        std::vector<Assignment> got;
        for (bool more = st[0]->FirstJoined(); more; more = st[0]->NextJoined()) {
          Assignment a(n, -1);
          for (int t = 0; t < n; ++t) {
            bool is_null = false;
            const int32_t id = GetInt(*st[t]->Cursor, st[t]->RecordBuffer.data(), 1, &is_null);
            a[t] = is_null ? -1 : id - 1;
          }
          got.push_back(a);
          ASSERT_LE(got.size(), 1000u) << "the walk does not end";
        }
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, expected) << c.what << (filtered ? ", filtered" : ", row by row") << ", seed " << seed
                                 << ", round " << round << ": " << sql;
        // The driver's first join was entered, so its filter stands.
        if (filtered && !tables[0].empty() && st[0]->Joins[0]->JoinType != jtCartesian)
          EXPECT_NE(st[0]->Joins[0]->Filter, nullptr) << c.what;
      }
      for (int t = 0; t < n; ++t)
        for (const auto& j : st[t]->Joins) j->DropFilter();
    }
  }
}

TEST_F(SourceWalkTest, AJoinFilterUsesTheTargetsIndexAndFollowsTheOuterRow) {
  // Outer keys are FLOAT, the target's INTEGER: 2.0 finds the 2s, 2.5 finds
  // nothing, NULL finds the NULL key (NULL = NULL holds here).
  CreateTable("outer_rows", true, {{1, 2}, {2, std::nullopt}, {3, 7}});
  CreateTable("inner_rows", false, {{1, 2}, {2, 2}, {3, std::nullopt}, {4, 5}});
  struct Case {
    const char* on;
    uint8_t level;  // of the filter; 255: no filter, the row test answers
    std::vector<std::string> pairs;
  };
  const Case cases[] = {
      {"o.k = i.k", 2, {"1-1", "1-2", "2-3"}}, {"i.k = o.k", 2, {"1-1", "1-2", "2-3"}},
      {"o.k + 3 = i.k", 2, {"1-4", "2-3"}},  // NULL + 3 is NULL, which equals NULL
      {"i.k > o.k AND o.k < 5", 2, {"1-4"}},   {"i.k + o.k = 4", 255, {"1-1", "1-2"}},  // an operand mixing both tables
  };
  for (const Case& c : cases) {
    auto s = NewStatement();
    s->Parse("SELECT * FROM outer_rows o, inner_rows i");
    TDataQuery& q = *s->Query();
    q.OpenSourceTables();
    TSourceColumns columns(&q);
    s->Verifier().SetColumnResolver(&columns);
    auto probe = NewStatement();
    probe->Parse(std::string("SELECT * FROM outer_rows WHERE ") + c.on);
    TExpToken* on = probe->Query()->WhereCondition;
    probe->Query()->WhereCondition = nullptr;
    s->Verifier().Verify(*on, true, false);
    auto& st = q.SourceTables;
    st[0]->AddJoin(jtInner, on, st[1].get());
    TJoin& join = *st[0]->Joins[0];
    std::vector<std::string> pairs;
    for (bool more = st[0]->FirstJoined(); more; more = st[0]->NextJoined()) {
      pairs.push_back(std::to_string(GetInt(*st[0]->Cursor, st[0]->RecordBuffer.data(), 1)) + "-" +
                      std::to_string(GetInt(*st[1]->Cursor, st[1]->RecordBuffer.data(), 1)));
    }
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, c.pairs) << c.on;
    if (c.level == 255) {
      EXPECT_EQ(join.Filter, nullptr) << c.on;
      EXPECT_TRUE(join.FilterRefused) << c.on;
    } else {
      ASSERT_NE(join.Filter, nullptr) << c.on;
      EXPECT_EQ(join.ConditionLevel, c.level) << c.on;
    }
    join.DropFilter();
    EXPECT_EQ(join.Filter, nullptr);
    EXPECT_EQ(st[1]->Cursor->FilterCount(), 0u) << c.on;
  }
}

TEST_F(SourceWalkTest, LaterJoinsOfATableVaryFastestAndAnEmptyTargetShowsNulls) {
  CreateTable("a", false, {{1, 1}});
  CreateTable("b", false, {{1, 1}, {2, 1}});
  CreateTable("c", true, {{1, 1}, {2, 1}});
  // d's k is NULL in one row; a left outer join below a missing e must not
  // pair it with e's empty row.
  CreateTable("e", false, {{1, 5}});
  CreateTable("d", false, {{1, std::nullopt}});
  auto s = NewStatement();
  s->Parse("SELECT * FROM a, b, c, e, d");
  TDataQuery& q = *s->Query();
  q.OpenSourceTables();
  TSourceColumns columns(&q);
  s->Verifier().SetColumnResolver(&columns);
  auto on = [&](const std::string& text) {
    auto probe = NewStatement();
    probe->Parse("SELECT * FROM a WHERE " + text);
    TExpToken* tree = probe->Query()->WhereCondition;
    probe->Query()->WhereCondition = nullptr;
    s->Verifier().Verify(*tree, true, false);
    return tree;
  };
  auto& st = q.SourceTables;
  st[0]->AddJoin(jtInner, on("a.k = b.k"), st[1].get());
  st[0]->AddJoin(jtInner, on("a.k = c.k"), st[2].get());
  st[0]->AddJoin(jtLeftOuter, on("a.k = e.k"), st[3].get());
  st[3]->AddJoin(jtLeftOuter, on("e.k = d.k"), st[4].get());
  std::vector<std::string> order;
  for (bool more = st[0]->FirstJoined(); more; more = st[0]->NextJoined()) {
    bool e_null = false, d_null = false;
    GetInt(*st[3]->Cursor, st[3]->RecordBuffer.data(), 1, &e_null);
    GetInt(*st[4]->Cursor, st[4]->RecordBuffer.data(), 1, &d_null);
    EXPECT_TRUE(e_null);
    EXPECT_TRUE(d_null);  // not d's NULL-key row
    order.push_back(std::to_string(GetInt(*st[1]->Cursor, st[1]->RecordBuffer.data(), 1)) +
                    std::to_string(GetInt(*st[2]->Cursor, st[2]->RecordBuffer.data(), 1)));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"11", "12", "21", "22"}));
  // Backwards over one table.
  auto single = NewStatement();
  single->Parse("SELECT * FROM b");
  single->Query()->OpenSourceTables();
  TSourceTable& b = *single->Query()->SourceTables[0];
  std::vector<int32_t> back;
  for (bool more = b.LastJoined(); more; more = b.PriorJoined())
    back.push_back(GetInt(*b.Cursor, b.RecordBuffer.data(), 1));
  EXPECT_EQ(back, (std::vector<int32_t>{2, 1}));
  EXPECT_TRUE(b.AtBeginning);
}

TEST_F(SourceWalkTest, TheQueryWalksFromItsDriverAndSkipsAFalseConstantCondition) {
  CreateTable("items", false, {{1, 1}, {2, std::nullopt}, {3, 3}});
  struct Case {
    const char* where;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {"1 = 1", {1, 2, 3}},
      {"1 = 2", {}},
      {"id > 1", {1, 2, 3}},  // reads a column: the row loop tests it, not FirstRow
  };
  for (const Case& c : cases) {
    auto s = NewStatement();
    s->Parse(std::string("SELECT * FROM items WHERE ") + c.where);
    TDataQuery& q = *s->Query();
    q.OpenSourceTables();
    TSourceColumns columns(&q);
    s->Verifier().SetColumnResolver(&columns);
    s->Verifier().Verify(*q.WhereCondition, true, false);
    q.Plan.ScanCondition = q.WhereCondition;
    q.WhereCondition = nullptr;
    q.Plan.HasScanCondition = true;
    std::vector<int32_t> ids;
    TSourceTable& t = *q.FirstSourceTable();
    for (bool more = q.FirstRow(); more; more = q.NextRow()) ids.push_back(GetInt(*t.Cursor, t.RecordBuffer.data(), 1));
    EXPECT_EQ(ids, c.ids) << c.where;
    if (!c.ids.empty()) {
      EXPECT_TRUE(q.LastRow());
      EXPECT_EQ(GetInt(*t.Cursor, t.RecordBuffer.data(), 1), c.ids.back());
      EXPECT_TRUE(q.PriorRow());
    }
  }
}

TEST_F(SourceWalkTest, OnlyTheEndOfTheDirectionEndsAWalk) {
  TSourceTable table(nullptr);
  table.TableName = "items";
  struct Case {
    uint16_t status;
    bool forward;
    std::optional<bool> row;  // nullopt: raised
  };
  const Case cases[] = {
      {0, true, true},      {0, false, true},      {KVDB_EOF, true, false},   {KVDB_BOF, false, false},
      {KVDB_BOF, true, {}}, {KVDB_EOF, false, {}}, {KVDB_READLOCK, true, {}}, {KVDB_FILECORRUPT, false, {}},
  };
  for (const Case& c : cases) {
    if (c.row) {
      EXPECT_EQ(CheckWalkStatus(c.status, c.forward, table), *c.row) << c.status;
      continue;
    }
    try {
      CheckWalkStatus(c.status, c.forward, table);
      ADD_FAILURE() << c.status << " ended the walk";
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), c.status);
    }
  }
}

}  // namespace
}  // namespace kvdb::test

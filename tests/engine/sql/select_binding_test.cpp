// SELECT preparation: result column names, the binding errors with their
// positions, HAVING over aggregates inside function calls, star expansion,
// the ORDER BY index, and the join tree built from FROM, JOIN ... ON and the
// WHERE comparisons that link two tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/sql/source_table.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/sql_fixture.h"

namespace kvdb::test {
namespace {

class SelectBindingTest : public SqlTest {
 protected:
  SelectBindingTest() {
    // a, b, c, d alike: x, y, k (indexed) and a text column s.
    for (const char* name : {"a", "b", "c", "d"}) CreateTable(name);
  }

  void CreateTable(const std::string& name, const std::vector<FieldShape>& extra = {}) {
    std::vector<FieldShape> fields{
        {.name = "x"}, {.name = "y"}, {.name = "k"}, {.name = "s", .type = dtString, .size = 20}};
    for (const FieldShape& f : extra) fields.push_back(f);
    const IndexShape by_k{.name = "ByK", .fields = {3}};
    TDataTable* table = folder_->CreateTable(name, MakeStructure(fields, nullptr, {by_k}).ToDefinition());
    folder_->CloseTable(table);
  }

  std::unique_ptr<TQueryStatement> Prepared(const std::string& sql) {
    auto s = NewStatement();
    s->Prepare(sql);
    return s;
  }

  SqlFailure PrepareFailure(const std::string& sql) {
    auto s = NewStatement();
    try {
      s->Prepare(sql);
    } catch (const EKVDBEngineError& e) {
      return {e.ErrorCode(), e.ErrorMessage(), e.ErrorLine(), e.ErrorColumn()};
    }
    ADD_FAILURE() << "prepared without an error: " << sql;
    return {};
  }

  static std::vector<std::string> Names(const TDataQuery& q) {
    std::vector<std::string> names;
    for (const auto& f : q.ResultFields) names.push_back(f->ResultName);
    return names;
  }

  // The join tree as "a>b inner (a.x = b.y)" entries, tables in list order.
  static std::string Tree(const TDataQuery& q) {
    std::string out;
    for (const auto& t : q.SourceTables) {
      for (const auto& j : t->Joins) {
        if (!out.empty()) out += "; ";
        static const char* kTypes[] = {"cartesian", "inner", "left", "right"};
        out += t->CorrelationName + ">" + j->Target->CorrelationName + " " + kTypes[j->JoinType];
        if (j->Condition) out += " (" + ExpressionToText(j->Condition) + ")";
      }
    }
    return out;
  }

  static std::string Order(const TDataQuery& q) {
    std::string out;
    for (const auto& t : q.SourceTables) out += t->CorrelationName;
    return out;
  }
};

TEST_F(SelectBindingTest, ResultColumnNames) {
  const std::string long60(60, 'n');
  struct Case {
    std::string sql;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"SELECT x, x FROM a", {"x", "x_1"}},
      {"SELECT x, x, x AS x_1 FROM a", {"x", "x_1", "x_1_1"}},
      {"SELECT x AS RecordID, y AS recordhash FROM a", {"RecordID_1", "recordhash_1"}},
      {"SELECT x, COUNT(*), SUM(x * 2), x + 1 FROM a GROUP BY x", {"x", "Count Of *", "Sum Of Expr", "Expression"}},
      {"SELECT SUM(x), AVG(y), MIN(s), MAX(k), STDDEV(x), COUNT(y) FROM a",
       {"Sum Of x", "Average Of y", "Min Of s", "Max Of k", "StdDev Of x", "Count Of y"}},
      // An alias keeps its last 60 characters; the check for clashes comes
      // after the cut, so two aliases that differ only in what is cut away
      // still give two names.
      {"SELECT x AS A" + long60 + ", y AS B" + long60 + " FROM a", {long60, std::string(58, 'n') + "_1"}},
      // The hidden count column of AVG(y) is field 3: its name is taken.
      {"SELECT x AS Sys__Avg__Count3, AVG(y) FROM a GROUP BY x", {"Sys__Avg__Count3_1", "Average Of y"}},
      {"SELECT x AS Sys__StdDev__Sum4, STDDEV(y) FROM a GROUP BY x", {"Sys__StdDev__Sum4_1", "StdDev Of y"}},
      {"SELECT x AS Sys__Intersect__Mark2 FROM a INTERSECT SELECT y FROM b", {"Sys__Intersect__Mark2_1"}},
      // A select item over aggregates gets its hidden aggregate columns.
      {"SELECT SUM(x) + 1 FROM a", {"Expression", "Sum Of x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      auto s = Prepared(c.sql);
      EXPECT_EQ(Names(*s->Query()), c.names);
    } catch (const EKVDBEngineError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST_F(SelectBindingTest, AggregateNamesAreCutBeforeTheyAreCompared) {
  const std::string long_name = "c" + std::string(59, 'z');  // 60 characters
  CreateTable("wide", {{.name = long_name}});
  auto s = Prepared("SELECT SUM(" + long_name + "), SUM(" + long_name + ") FROM wide");
  const std::vector<std::string> names = Names(*s->Query());
  const std::string cut = ("Sum Of " + long_name).substr(0, 60);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], cut);
  EXPECT_EQ(names[1], cut.substr(2) + "_1");
  EXPECT_LE(names[1].size(), 60u);
}

TEST_F(SelectBindingTest, BindingErrors) {
  struct Case {
    std::string sql;
    std::string message;
    int32_t line;
    int32_t column;
  };
  std::string order_128, group_129;
  for (int i = 0; i < 128; ++i) order_128 += std::string(i ? ", " : "") + "x";
  for (int i = 0; i < 129; ++i) group_129 += std::string(i ? ", " : "") + "x";
  const Case cases[] = {
      {"SELECT x FROM a HAVING x > 1", "A GROUP BY clause must exist in order to use the HAVING clause", 1, 28},
      {"SELECT x, SUM(y) FROM a", "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing", 1,
       11},
      {"SELECT x, y FROM a ORDER BY 3", "Expected column number but instead found 3", 1, 29},
      {"SELECT x FROM a ORDER BY zz", "Expected column name but instead found zz", 1, 26},
      {"SELECT x FROM a ORDER BY " + order_128, "Maximum number of ORDER BY columns (127) exceeded", 1, 407},
      {"SELECT x FROM a GROUP BY " + group_129, "Maximum number of GROUP BY columns (128) exceeded", 1, 410},
      {"SELECT * INTO b FROM a, b", "The table b cannot be the INTO table of a statement that reads it", 1, 25},
      {"SELECT * INTO a FROM b WHERE x IN (SELECT x FROM a)",
       "The table a cannot be the INTO table of a statement that reads it", 1, 50},
      {"SELECT x FROM a WHERE x IN (SELECT x, y FROM b)",
       "The number of columns in an IN sub-query cannot be more than 1", 1, 39},
      {"SELECT x FROM a UNION SELECT x, y FROM b",
       "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation must match", 1, 33},
      {"SELECT a.* AS z FROM a", "Invalid use of column correlation name z", 1, 15},
      {"SELECT q.* FROM a", "Expected column name but instead found q.*", 1, 8},
      {"SELECT x, SUM(y) FROM a GROUP BY x HAVING SUM(k) > 1",
       "Expression in HAVING clause not found in source columns", 1, 43},
      {"SELECT NULL FROM a", "Invalid column expression", 1, 8},
      {"SELECT nothing FROM a", "Expected column name but instead found nothing", 1, 8},
      // A sub-query runs before the statement around it: the outer query's
      // columns are unknown names in it, at any depth.
      {"SELECT x FROM a WHERE x IN (SELECT y FROM b WHERE b.k = a.x)", "Expected column name but instead found a.x", 1,
       57},
      {"SELECT x FROM a WHERE x IN (SELECT a.y FROM b)", "Expected column name but instead found a.y", 1, 36},
      {"SELECT x FROM a WHERE x IN (SELECT y FROM b WHERE y IN (SELECT k FROM c WHERE c.s = a.s))",
       "Expected column name but instead found a.s", 1, 85},
      {"SELECT x FROM a WHERE x IN (SELECT y FROM b WHERE y IN (SELECT k FROM c WHERE k = b.x))",
       "Expected column name but instead found b.x", 1, 83},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const SqlFailure f = PrepareFailure(c.sql);
    EXPECT_EQ(f.code, KVDB_SQLPARSE);
    EXPECT_EQ(f.message, c.message + " in SELECT SQL statement");
    EXPECT_EQ(f.line, c.line);
    EXPECT_EQ(f.column, c.column);
  }
}

TEST_F(SelectBindingTest, LimitsOfOrderByAndGroupByItemsAreAccepted) {
  std::string order_127, group_128;
  for (int i = 0; i < 127; ++i) order_127 += std::string(i ? ", " : "") + "x";
  for (int i = 0; i < 128; ++i) group_128 += std::string(i ? ", " : "") + "x";
  EXPECT_EQ(Prepared("SELECT x FROM a ORDER BY " + order_127)->Query()->OrderByFields.size(), 127u);
  EXPECT_EQ(Prepared("SELECT x FROM a GROUP BY " + group_128)->Query()->GroupByFields.size(), 128u);
}

TEST_F(SelectBindingTest, HavingBindsAggregatesInsideFunctionCalls) {
  for (const char* having : {"ABS(SUM(y)) > 5", "COALESCE(SUM(y), 0) > 1", "NOT (ROUND(SUM(y), 0) > 5)"}) {
    SCOPED_TRACE(having);
    auto s = Prepared(std::string("SELECT x, SUM(y) FROM a GROUP BY x HAVING ") + having);
    const TExpToken* h = s->Query()->HavingCondition;
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(ContainsAggregate(h));
    // The sum is read from result column 2, never y from a source row.
    std::vector<const TExpToken*> work{h};
    int columns = 0;
    while (!work.empty()) {
      const TExpToken* n = work.back();
      work.pop_back();
      if (n->Kind == ekColumn) {
        ++columns;
        EXPECT_EQ(n->FieldNo, 2);
        EXPECT_EQ(n->Name, "Sum Of y");
      }
      for (const TExpToken* c : {n->Left, n->Right})
        if (c) work.push_back(c);
      for (const TExpToken* a : n->Arguments)
        if (a) work.push_back(a);
    }
    EXPECT_EQ(columns, 1);
  }
}

TEST_F(SelectBindingTest, StarsExpandInTheOrderTheTablesWereWritten) {
  auto s = Prepared("SELECT * FROM b, a WHERE a.x = b.x");
  const TDataQuery& q = *s->Query();
  ASSERT_EQ(q.ResultFields.size(), 8u);
  EXPECT_EQ(q.ResultFields[0]->TableQualifier, "b");
  EXPECT_EQ(q.ResultFields[4]->TableQualifier, "a");
  EXPECT_EQ(Names(q), (std::vector<std::string>{"x", "y", "k", "s", "x_1", "y_1", "k_1", "s_1"}));
  auto one = Prepared("SELECT a.*, b.y FROM a, b");
  EXPECT_EQ(Names(*one->Query()), (std::vector<std::string>{"x", "y", "k", "s", "y_1"}));
  EXPECT_EQ(one->Query()->ResultFields[4]->SourceFieldNumber, 2);
}

TEST_F(SelectBindingTest, TopWithOrderByUsesOnlyAnIndexOfTheDriver) {
  // k is indexed in both tables; only the driver's index can give the order.
  EXPECT_TRUE(Prepared("SELECT a.k, b.k FROM a, b WHERE a.x = b.x ORDER BY 1 TOP 3")->Query()->Plan.OrderByIndex);
  EXPECT_FALSE(Prepared("SELECT a.k, b.k FROM a, b WHERE a.x = b.x ORDER BY 2 TOP 3")->Query()->Plan.OrderByIndex);
  EXPECT_FALSE(Prepared("SELECT a.k, b.k FROM a, b WHERE a.x = b.x ORDER BY 1, 2 TOP 3")->Query()->Plan.OrderByIndex);
  // Without TOP the canned table's own index gives the order.
  EXPECT_FALSE(Prepared("SELECT a.k, b.k FROM a, b WHERE a.x = b.x ORDER BY 1")->Query()->Plan.OrderByIndex);
}

TEST_F(SelectBindingTest, JoinTreeFromWhereAndOn) {
  struct Case {
    const char* sql;
    const char* order;
    const char* tree;
    const char* where;
    const char* scan;
  };
  const Case cases[] = {
      {"SELECT * FROM a, b WHERE a.x = b.y", "ab", "a>b inner (a.x = b.y)", "-", "-"},
      {"SELECT * FROM a, b WHERE b.y = a.x", "ab", "a>b inner (a.x = b.y)", "-", "-"},
      // The joined side holds a constant: tested per row.
      {"SELECT * FROM a, b WHERE a.x = b.y + 1", "ab", "a>b cartesian", "-", "a.x = b.y + 1"},
      {"SELECT * FROM a, b WHERE a.x = 1 AND b.y = 2", "ab", "a>b cartesian", "a.x = 1 AND b.y = 2", "-"},
      // Two comparisons into c: the second turns c's other neighbour round.
      {"SELECT * FROM a, b, c WHERE a.x = c.x AND b.y = c.y", "acb", "a>c inner (a.x = c.x); c>b inner (c.y = b.y)",
       "-", "-"},
      // b to c, then a to c: the comparison of two tables the driver does not
      // reach yet waits for the one that reaches c, so that the tree holds
      // both (taken as written, b and c would be walked against a whole, the
      // comparison tested on every combination).
      {"SELECT * FROM a, b, c WHERE b.x = c.y AND a.x = c.k", "acb", "a>c inner (a.x = c.k); c>b inner (c.y = b.x)",
       "-", "-"},
      {"SELECT * FROM a RIGHT JOIN b ON a.x = b.x", "ba", "b>a left (b.x = a.x)", "-", "-"},
      {"SELECT * FROM a LEFT JOIN b ON a.x = b.x AND b.y = 3", "ab", "a>b left (a.x = b.x AND b.y = 3)", "-", "-"},
      {"SELECT * FROM a INNER JOIN b ON a.x = b.x AND b.y = 3", "ab", "a>b inner (a.x = b.x)", "b.y = 3", "-"},
      {"SELECT * FROM a LEFT JOIN b ON a.x = b.x WHERE a.y = b.y", "ab", "a>b left (a.x = b.x)", "-", "a.y = b.y"},
      // A table after ", " is joined to all before it, never below an outer
      // join's target (whose missing match would hide its rows); a WHERE
      // comparison with an outer join's target tests the finished row.
      {"SELECT * FROM a LEFT JOIN b ON a.x = b.x, c", "abc", "a>b left (a.x = b.x); a>c cartesian", "-", "-"},
      {"SELECT * FROM a LEFT JOIN b ON a.x = b.x, c WHERE b.y = c.y", "abc", "a>b left (a.x = b.x); a>c cartesian", "-",
       "b.y = c.y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto s = Prepared(c.sql);
    const TDataQuery& q = *s->Query();
    EXPECT_EQ(Order(q), c.order);
    EXPECT_EQ(Tree(q), c.tree);
    EXPECT_EQ(q.WhereCondition ? ExpressionToText(q.WhereCondition) : "-", c.where);
    EXPECT_EQ(q.Plan.ScanCondition ? ExpressionToText(q.Plan.ScanCondition) : "-", c.scan);
    EXPECT_TRUE(q.JoinTreeSound());
  }
}

TEST_F(SelectBindingTest, OnNamesOnlyEarlierTables) {
  EXPECT_EQ(PrepareFailure("SELECT * FROM a JOIN b ON a.x = c.x, c").message,
            "Table correlation name a in JOIN clause expression is invalid in SELECT SQL statement");
  EXPECT_EQ(PrepareFailure("SELECT * FROM a JOIN b ON b.x = 1").message,
            "JOIN clause expression for table b is invalid in SELECT SQL statement");
}

TEST_F(SelectBindingTest, JoinDescription) {
  auto s = Prepared("SELECT * FROM a JOIN b ON a.x = b.x, c");
  EXPECT_EQ(s->Query()->DescribeJoins(),
            "The driver table is the a table (a)\r\n\r\n"
            "The a table (a) is joined to the b table (b) with the INNER JOIN expression:\r\n\r\na.x = b.x\r\n\r\n"
            "The b table (b) is joined to the c table (c) with a CARTESIAN JOIN");
}

}  // namespace
}  // namespace kvdb::test

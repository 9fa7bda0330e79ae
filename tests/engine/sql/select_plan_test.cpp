// The execution plan of SELECTs, exact to the character with the execution
// time masked: a join the optimiser turns round, WHERE conditions of each
// optimisation level, and a sub-query.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/sql_fixture.h"

namespace kvdb::test {
namespace {

// Runs SELECTs with the plan switched on and compares the returned text with what the optimiser
// should report. The fixture fills two tables with arithmetic values, so each row estimate and row
// count in the expected text can be worked out by hand. Plan() prepares and executes a statement
// on a handle of its own and masks the elapsed time, the part that varies between runs. The first
// two tests compare whole plans; the last cuts out the sub-query block, then drives the handle
// directly to cover a live result and repeated runs.
class SelectPlanTest : public SqlTest {
 protected:
  // GoogleTest builds a new fixture for each test, so both tables are created and filled before
  // every test body. The row counts are part of the expected plans: changing 60 or 4 changes the
  // "has N rows" lines and the coverage estimates.
  SelectPlanTest() {
    // id, k (indexed, 0 upwards) and y (not indexed, k % 10): big has 60
    // rows, small 4.
    CreateTable("big", 60);
    // With fewer than 10 rows, y equals k in this table: the rows hold 0, 1, 2 and 3 in both
    // columns.
    CreateTable("small", 4);
  }

  // Both tables share this shape, so a plan differs between them only through their names and row
  // counts. Having k indexed and y not is what lets the tests reach OPTIMIZED, PARTIALLY-OPTIMIZED
  // and UN-OPTIMIZED conditions; an index on y would change those verdicts.
  void CreateTable(const std::string& name, int rows) {
    // Index fields are given by field number counted from 1, so 2 is k.
    const IndexShape by_k{.name = "ByK", .fields = {2}};
    // The callback gets a row number starting at 0 and fills one record. For example, row 12 of
    // big becomes id 13, k 12, y 2.
    CreateFilledTable(folder_, name, MakeStructure({{.name = "id"}, {.name = "k"}, {.name = "y"}}, nullptr, {by_k}),
                      rows, [](TDataCursor& c, uint8_t* rec, int r) {
                        SetInt(c, rec, 1, r + 1);
                        SetInt(c, rec, 2, r);
                        // In big each y value occurs six times: y = 1 holds for k = 1, 11, 21, 31,
                        // 41 and 51.
                        SetInt(c, rec, 3, r % 10);
                      });
  }

  // The plan as the handle gives it (entries joined with CR LF), the seconds
  // of the trailer masked.
  std::string Plan(const std::string& sql) {
    auto s = NewStatement();
    s->Prepare(sql);
    std::string plan;
    // The fourth argument asks for the plan and the last receives its text. The returned cursor is
    // ignored, because only the text matters here.
    s->Execute({}, nullptr, 0, true, &plan);
    // The character class includes e and the minus sign so that a very short time printed with an
    // exponent, such as 1e-05, is masked too.
    return std::regex_replace(plan, std::regex(" in [0-9.e-]+ seconds"), " in T seconds");
  }
};

// The WHERE clause is split at its top-level ANDs, while the parenthesised pair stays one
// expression with one verdict. That pair is only partially optimised because k has an index and y
// has none.
TEST_F(SelectPlanTest, AReorderedJoinWithConditionsOfEveryLevel) {
  // One row survives: small.k < 3 leaves k = 0, 1 and 2, and of the matching big rows only k = 1
  // has y = 1. The test big.y < 150 refuses nothing, since y never passes 9; it is there to put an
  // unindexed column into the group.
  const std::string plan = Plan(
      "SELECT big.id, small.y FROM big, small WHERE big.k = small.k AND small.k < 3 AND big.y = 1 AND "
      "(big.k >= 1 AND big.y < 150)");
  // The estimates follow from the data: small.k < 3 covers keys 0 to 2, big.k >= 1 covers 59 of
  // the 60 keys, and the unindexed big.y = 1 has to cover all 60 rows. Some wrapped lines end in a
  // space before the line break, and the last rule has no line break after it; both are part of
  // the comparison.
  EXPECT_EQ(plan,
            "================================================================================\r\n"
            "SQL statement (Executed with 4.25 Build 5)\r\n"
            "================================================================================\r\n"
            "\r\n"
            "SELECT big.id, small.y FROM big, small WHERE big.k = small.k AND small.k < 3 AND\r\n"
            "big.y = 1 AND (big.k >= 1 AND big.y < 150)\r\n"
            "\r\n"
            "Tables Involved\r\n"
            "---------------\r\n"
            "\r\n"
            "big (big) table opened shared, has 60 rows\r\n"
            "small (small) table opened shared, has 4 rows\r\n"
            "\r\n"
            "Result Set Generation\r\n"
            "---------------------\r\n"
            "\r\n"
            "Result set will be canned\r\n"
            "\r\n"
            "Result set will consist of one or more rows\r\n"
            "\r\n"
            "WHERE Clause Execution\r\n"
            "----------------------\r\n"
            "\r\n"
            "The expression:\r\n"
            "\r\n"
            "small.k < 3\r\n"
            "\r\n"
            "is OPTIMIZED, covers 3 rows or index keys, costs 37 bytes, and will be applied \r\n"
            "to the small table (small) before any joins\r\n"
            "\r\n"
            "The expression:\r\n"
            "\r\n"
            "big.k >= 1 AND big.y < 150\r\n"
            "\r\n"
            "is PARTIALLY-OPTIMIZED, covers 59 rows or index keys, costs 3103 bytes, and will\r\n"
            "be applied to the big table (big) before any joins\r\n"
            "\r\n"
            "Join Ordering\r\n"
            "-------------\r\n"
            "\r\n"
            "The driver table is the big table (big)\r\n"
            "\r\n"
            "The big table (big) is joined to the small table (small) with the INNER JOIN \r\n"
            "expression:\r\n"
            "\r\n"
            "big.k = small.k\r\n"
            "\r\n"
            "Optimizer will attempt to re-order the joins to a more optimal order\r\n"
            "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the \r\n"
            "optimizer to leave the joins in their declared order\r\n"
            "\r\n"
            "Optimized Join Ordering\r\n"
            "-----------------------\r\n"
            "\r\n"
            "The driver table is the small table (small)\r\n"
            "\r\n"
            "The small table (small) is joined to the big table (big) with the INNER JOIN \r\n"
            "expression:\r\n"
            "\r\n"
            "small.k = big.k\r\n"
            "\r\n"
            "The expression:\r\n"
            "\r\n"
            "big.y = 1\r\n"
            "\r\n"
            "is UN-OPTIMIZED, covers 60 rows or index keys, costs 2400 bytes, and will be \r\n"
            "applied to the big table (big) before any joins\r\n"
            "\r\n"
            "Join Execution\r\n"
            "--------------\r\n"
            "\r\n"
            "Costs ARE NOT being taken into account when executing this join\r\n"
            "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the \r\n"
            "optimizer to consider costs when optimizing this join\r\n"
            "\r\n"
            "The expression:\r\n"
            "\r\n"
            "small.k = big.k\r\n"
            "\r\n"
            "is OPTIMIZED\r\n"
            "\r\n"
            "================================================================================\r\n"
            ">>>>> 1 rows affected in T seconds\r\n"
            "================================================================================");
}

TEST_F(SelectPlanTest, ASubQuery) {
  // The sub-query yields 2 and 3, the y values of small above 1 being on the rows where k is the
  // same number. Two rows of big match, hence the 2 rows affected.
  const std::string plan = Plan("SELECT id FROM big WHERE k IN (SELECT k FROM small WHERE y > 1)");
  // The sub-query's own plan is nested between dashed rules ahead of the outer statement's
  // sections. The later "k = 0" is the IN test with the first outer row's value filled in, as big
  // starts at k = 0.
  EXPECT_EQ(plan,
            "================================================================================\r\n"
            "SQL statement (Executed with 4.25 Build 5)\r\n"
            "================================================================================\r\n"
            "\r\n"
            "SELECT id FROM big WHERE k IN (SELECT k FROM small WHERE y > 1)\r\n"
            "\r\n"
            "--------------------------------------------------------------------------------\r\n"
            "Sub-query\r\n"
            "--------------------------------------------------------------------------------\r\n"
            "\r\n"
            "SELECT k FROM small WHERE y > 1\r\n"
            "\r\n"
            "Tables Involved\r\n"
            "---------------\r\n"
            "\r\n"
            "small (small) table opened shared, has 4 rows\r\n"
            "\r\n"
            "Result Set Generation\r\n"
            "---------------------\r\n"
            "\r\n"
            "Result set will be live\r\n"
            "\r\n"
            "Result set will consist of one or more rows\r\n"
            "\r\n"
            "Result set will be in physical record order for the table small\r\n"
            "\r\n"
            "WHERE Clause Execution\r\n"
            "----------------------\r\n"
            "\r\n"
            "The expression:\r\n"
            "\r\n"
            "y > 1\r\n"
            "\r\n"
            "is UN-OPTIMIZED, covers 4 rows or index keys, costs 160 bytes, and will be \r\n"
            "applied to the small table (small) before any joins\r\n"
            "\r\n"
            "--------------------------------------------------------------------------------\r\n"
            "\r\n"
            "Tables Involved\r\n"
            "---------------\r\n"
            "\r\n"
            "big (big) table opened shared, has 60 rows\r\n"
            "\r\n"
            "Result Set Generation\r\n"
            "---------------------\r\n"
            "\r\n"
            "Result set will be canned\r\n"
            "\r\n"
            "Result set will consist of one or more rows\r\n"
            "\r\n"
            "Scan Expression Execution\r\n"
            "-------------------------\r\n"
            "\r\n"
            "The expression:\r\n"
            "\r\n"
            "k IN (SELECT k FROM small WHERE y > 1)\r\n"
            "\r\n"
            "is UN-OPTIMIZED and will be applied to each candidate row in the result set as \r\n"
            "the result set is generated\r\n"
            "\r\n"
            "Sub-Query Execution\r\n"
            "-------------------\r\n"
            "\r\n"
            "The expression:\r\n"
            "\r\n"
            "k = 0\r\n"
            "\r\n"
            "is OPTIMIZED and is estimated to cost 0 bytes per candidate row\r\n"
            "\r\n"
            "================================================================================\r\n"
            ">>>>> 2 rows affected in T seconds\r\n"
            "================================================================================");
}

// The sub-query's block gives the test as it stands for the first outer row
// and how the engine answers it: numbers are looked up among the sub-query's
// values (nothing read per candidate row), other values compared with each
// value in turn (their bytes per candidate row).
TEST_F(SelectPlanTest, TheSubQueryBlockSaysHowEachOuterRowIsTested) {
  // Order matters: the tables must exist before the inserts, and 'it''s' goes in first because the
  // block shows the first outer row. Its quote also checks that a text value is printed with the
  // quote doubled.
  for (const char* sql : {"CREATE TABLE names (nm VARCHAR(10))", "CREATE TABLE wanted (nm VARCHAR(10))",
                          "INSERT INTO names VALUES ('it''s')", "INSERT INTO names VALUES ('ab')",
                          "INSERT INTO wanted VALUES ('ab')", "INSERT INTO wanted VALUES ('abc')"}) {
    auto s = NewStatement();
    s->Prepare(sql);
    s->Execute({}, nullptr, 0, false, nullptr);
  }
  struct Case {
    const char* sql;
    // The expected text from just after the block's heading up to the blank line that ends it.
    const char* block;
  };
  // The block prints the comparison as an equality even for NOT IN. In the CAST case the left side
  // is named nm, the sub-query's column, with the first row's k of 0 shown as the text '0'. The 7
  // bytes are 3 for 'ab' and 4 for 'abc', each counted with its terminator.
  const Case cases[] = {
      {"SELECT id FROM big WHERE y NOT IN (SELECT y FROM small)",
       "y = 0\r\n\r\nis OPTIMIZED and is estimated to cost 0 bytes per candidate row"},
      // 'ab' and 'abc' with their terminating zeros.
      {"SELECT nm FROM names WHERE nm IN (SELECT nm FROM wanted)",
       "nm = 'it''s'\r\n\r\nis UN-OPTIMIZED and is estimated to cost 7 bytes per candidate row"},
      {"SELECT id FROM big WHERE CAST(k AS VARCHAR(10)) IN (SELECT nm FROM wanted)",
       "nm = '0'\r\n\r\nis UN-OPTIMIZED and is estimated to cost 7 bytes per candidate row"},
  };
  const std::string head = "Sub-Query Execution\r\n-------------------\r\n\r\nThe expression:\r\n\r\n";
  for (const Case& c : cases) {
    const std::string plan = Plan(c.sql);
    const size_t at = plan.find(head);
    // Stops the test here, since the offset computed below would be meaningless without a match.
    ASSERT_NE(at, std::string::npos) << c.sql;
    // The 4 extra characters are the two line breaks after the block, so the comparison also fails
    // if the engine adds anything to the block's last line.
    EXPECT_EQ(plan.substr(at + head.size(), std::string(c.block).size() + 4), c.block + std::string("\r\n\r\n"))
        << c.sql;
    EXPECT_EQ(plan.find(head, at + 1), std::string::npos) << c.sql;  // once per run, not per row
  }
  // A live result tests its rows the same way.
  {
    auto live = NewStatement();
    // Set before Prepare, as the request for a live result has to be known by the time the
    // statement is prepared.
    live->RequestLive = true;
    live->Prepare("SELECT id FROM big WHERE k IN (SELECT k FROM small WHERE y > 1)");
    std::string plan;
    TDataCursor* c = live->Execute({}, nullptr, 0, true, &plan);
    ASSERT_TRUE(c);
    // The rows with k = 2 and k = 3.
    EXPECT_EQ(c->GetRecordCount(), 2);
    EXPECT_NE(plan.find(head + "k = 0\r\n\r\nis OPTIMIZED"), std::string::npos) << plan;
  }
  // Each run of the handle writes its own block; without the plan, none.
  auto s = NewStatement();
  // The same handle serves the run without a plan and the two runs with one, so lines left over
  // from an earlier run would show up.
  s->Prepare("SELECT id FROM big WHERE k IN (SELECT k FROM small)");
  s->Execute({}, nullptr, 0, false, nullptr);
  EXPECT_TRUE(s->Plan().empty());
  for (int run = 0; run < 2; ++run) {
    std::string plan;
    s->Execute({}, nullptr, 0, true, &plan);
    // Plan() holds the plan as separate entries, and this counts entries equal to the whole
    // heading, not occurrences inside a text. If the second run added to the first run's entries,
    // the count would be 2.
    EXPECT_EQ(std::count(s->Plan().begin(), s->Plan().end(), "Sub-Query Execution"), 1) << plan;
  }
}

}  // namespace
}  // namespace kvdb::test

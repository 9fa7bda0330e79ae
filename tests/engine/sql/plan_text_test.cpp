// Plan text: wrapping of entries, the header and trailer blocks and the
// seconds of the trailer, checked to the character.
#include "engine/sql/plan_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/text_routines.h"
#include "engine/sql/query_statement.h"
#include "tests/support/sql_fixture.h"

namespace kvdb::test {
namespace {

// The two rule lines are exactly as wide as a plan line, so wrapping leaves them whole. The equals
// signs frame a whole statement, the hyphens a sub-query or an operand.
const std::string kEq(80, '=');
const std::string kDash(80, '-');

// The time of the trailer line varies from run to run.
std::string MaskSeconds(const std::string& plan) {
  // The class takes digits, dot, E and hyphen, so 0, 0.016 and 1E-5 are all masked. The words
  // around the figure are part of the pattern and are put back, so a changed wording still fails
  // the comparison.
  return std::regex_replace(plan, std::regex(" rows affected in [0-9.E-]+ seconds"), " rows affected in # seconds");
}

TEST(PlanTextTest, WrapsAtEightyColumnsAfterBlanksCommasAndHyphens) {
  struct Case {
    std::string line, wrapped;
  };
  const std::string a75(75, 'a'), a79(79, 'a'), a80(80, 'a'), x100(100, 'x');
  // A break goes after the last blank, comma or hyphen that still fits. With 75 letters and a
  // blank, column 76 ends the first line, as the ten letters after it would reach column 86. In
  // the comma case the comma itself takes column 80 and stays on the first line.
  const Case cases[] = {
      {"", ""},
      {"Result set will be canned", "Result set will be canned"},
      {a80, a80},                                      // exactly the width: untouched
      {a75 + " bbbbbbbbbb", a75 + " \r\nbbbbbbbbbb"},  // after a blank, which stays
      {a79 + ",bbbb", a79 + ",\r\nbbbb"},              // after a comma
      {a75 + "-bbbbbbbbbb", a75 + "-\r\nbbbbbbbbbb"},  // after a hyphen
      {a80 + "   b", a80 + "\r\nb"},                   // overflowing blanks are dropped
      {x100 + " y", x100 + "\r\ny"},                   // a word longer than the width
      {x100 + "," + a80, x100 + ",\r\n" + a80},
      // Breaks already in the text stay and restart the count.
      {"one\r\n\r\n" + a75 + " bbbbbbbbbb", "one\r\n\r\n" + a75 + " \r\nbbbbbbbbbb"},
      {a79 + "\n" + a79, a79 + "\n" + a79},
      {a79 + "\r" + a79, a79 + "\r" + a79},
  };
  for (const Case& c : cases) EXPECT_EQ(WrapPlanLine(c.line), c.wrapped) << c.line;
  // Every piece of a wrapped prose line fits the width.
  std::string prose;
  // Every seventh word is followed by a comma and a blank, so the prose offers both kinds of
  // break. It comes to 419 characters, too many for four lines of 80.
  for (int i = 0; i < 60; ++i) prose += "word" + std::to_string(i) + (i % 7 ? " " : ", ");
  const std::string wrapped = WrapPlanLine(prose);
  size_t start = 0, lines = 0;
  // Counts the breaks, not the lines; stepping by two skips the CR LF pair, so it is not measured
  // as part of the next piece.
  for (size_t end; (end = wrapped.find("\r\n", start)) != std::string::npos; start = end + 2, ++lines)
    EXPECT_LE(end - start, 80u);
  EXPECT_GT(lines, 3u);
  std::string rejoined = wrapped;
  // The prose holds no CR or LF of its own, so removing both characters undoes the wrapping and
  // nothing else.
  rejoined.erase(std::remove(rejoined.begin(), rejoined.end(), '\r'), rejoined.end());
  rejoined.erase(std::remove(rejoined.begin(), rejoined.end(), '\n'), rejoined.end());
  // The prose ends in a blank that wrapping may keep or drop. Cutting it here and comparing only
  // that many characters accepts either result.
  std::string unbroken = prose;
  while (unbroken.back() == ' ') unbroken.pop_back();
  EXPECT_EQ(rejoined.substr(0, unbroken.size()), unbroken);  // nothing lost but an overflowing blank
}

TEST(PlanTextTest, StatementHeaderAndTrailerGolden) {
  std::vector<std::string> plan = PlanHeaderLines(
      PlanBlockKind::Statement,
      "SELECT ItemNo, Description, Category, Location, PurchaseDate, PurchasePrice, Notes FROM Items "
      "WHERE Category = 'Power-tools' AND PurchasePrice BETWEEN 10 AND 2000 ORDER BY Description  \r\n");
  // Only the header entries are wrapped here; the trailer lines are added afterwards and are short
  // enough to stand as they are.
  for (std::string& line : plan) line = WrapPlanLine(line);
  for (const std::string& line : PlanTrailerLines(PlanBlockKind::Statement, 42, 0.016)) plan.push_back(line);
  // Six header entries (rule, title, rule, empty, text, empty) and three of the trailer (rule,
  // rows, rule). The text is therefore entry 4 and the rows line entry 7.
  ASSERT_EQ(plan.size(), 9u);
  // The first line stops after 77 characters because "Notes" would end at column 82. The second is
  // exactly 80 wide with its "AND", so the blank behind it overflows and is dropped. The blanks
  // and the line break that end the statement are gone too.
  EXPECT_EQ(plan[4],
            "SELECT ItemNo, Description, Category, Location, PurchaseDate, PurchasePrice, \r\n"
            "Notes FROM Items WHERE Category = 'Power-tools' AND PurchasePrice BETWEEN 10 AND\r\n"
            "2000 ORDER BY Description");
  // Entries are joined by CR LF with none after the last, and an empty entry shows up as a blank
  // line.
  EXPECT_EQ(MaskSeconds(JoinPlanLines(plan)), kEq + "\r\nSQL statement (Executed with 4.25 Build 5)\r\n" + kEq +
                                                  "\r\n\r\n" + plan[4] + "\r\n\r\n" + kEq +
                                                  "\r\n>>>>> 42 rows affected in # seconds\r\n" + kEq);
  // The seconds were passed in rather than measured, so here they can be compared without the
  // mask.
  EXPECT_EQ(plan[7], ">>>>> 42 rows affected in 0.016 seconds");
}

TEST(PlanTextTest, SubQueryAndOperandBlocks) {
  EXPECT_EQ(PlanHeaderLines(PlanBlockKind::SubQuery, "SELECT b FROM u "),
            (std::vector<std::string>{kDash, "Sub-query", kDash, "", "SELECT b FROM u", ""}));
  struct Case {
    uint8_t operation;
    const char* title;
  };
  const Case cases[] = {{1, "UNION query"},         {2, "UNION ALL query"}, {3, "INTERSECT query"},
                        {4, "INTERSECT ALL query"}, {5, "EXCEPT query"},    {6, "EXCEPT ALL query"}};
  for (const Case& c : cases) {
    // The title of an operand block is handed in by the caller, whereas a sub-query block needs no
    // third argument. Among the codes, each odd one is the plain operation and the even one after
    // it the ALL form.
    EXPECT_EQ(PlanHeaderLines(PlanBlockKind::SetOperand, "SELECT c FROM v", SetOperationName(c.operation)),
              (std::vector<std::string>{kDash, c.title, kDash, "", "SELECT c FROM v", ""}));
  }
  // Inner blocks close with a rule and an empty line only; the 3 rows and 1.5 seconds passed in
  // must leave no trace.
  const std::vector<std::string> closing{kDash, ""};
  EXPECT_EQ(PlanTrailerLines(PlanBlockKind::SubQuery, 3, 1.5), closing);
  EXPECT_EQ(PlanTrailerLines(PlanBlockKind::SetOperand, 3, 1.5), closing);
}

TEST(PlanTextTest, SecondsOfTheTrailer) {
  struct Case {
    uint64_t then_ms, now_ms;
    const char* text;
  };
  // Milliseconds become seconds without trailing zeros: 12505 - 5 = 12500 gives 12.5. When the
  // later reading is the smaller one the result is 0, where a plain unsigned subtraction would
  // give an enormous time.
  const Case cases[] = {
      {1000, 1000, "0"},  // under one tick
      {1000, 1016, "0.016"},    {5, 12505, "12.5"},
      {0, 1234567, "1234.567"}, {4000000000u, 100, "0"},  // the counter wrapped
      {0, 3, "0.003"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatPlanSeconds(ElapsedPlanSeconds(c.then_ms, c.now_ms)), c.text) << c.then_ms << " " << c.now_ms;
  // The binary sum is slightly above 0.3, so the formatting has to round instead of printing every
  // digit.
  EXPECT_EQ(FormatPlanSeconds(0.1 + 0.2), "0.3");
  EXPECT_EQ(FormatPlanSeconds(0.00001), "1E-5");
  EXPECT_EQ(PlanTrailerLines(PlanBlockKind::Statement, 0, 0)[1], ">>>>> 0 rows affected in 0 seconds");
}

class PlanTextStatementTest : public SqlTest {};

TEST_F(PlanTextStatementTest, TheHandleStoresEachPlanLineWrapped) {
  auto s = NewStatement();
  // The text is 89 characters long, so it needs one break, which the handle must make by itself.
  const std::string text = "SELECT ItemNo, Description, Category, Location, PurchaseDate, PurchasePrice, Notes FROM t";
  s->Parse(text);
  // The handle keeps the lines written before the error, so the failure is swallowed and the
  // stored plan is examined afterwards.
  try {
    std::string plan;
    s->Execute({}, nullptr, 0, true, &plan);
  } catch (const EKVDBEngineError&) {
    // no kind runs yet; the header is written before
  }
  ASSERT_GE(s->Plan().size(), 6u);
  EXPECT_EQ(s->Plan()[4],
            "SELECT ItemNo, Description, Category, Location, PurchaseDate, PurchasePrice, \r\nNotes FROM t");
  EXPECT_EQ(s->Plan()[5], "");
  // Lines added from outside go through the same wrapping: 90 hyphens break after the 80th,
  // leaving 10.
  s->AddPlanLine(std::string(90, '-'));
  EXPECT_EQ(s->Plan().back(), std::string(80, '-') + "\r\n" + std::string(10, '-'));
}

// Runs a prepared statement with the plan wanted; the plan text comes back
// also when the run fails, and the error's message is returned.
std::string RunWithPlan(TQueryStatement& s, std::string& plan) {
  try {
    s.Execute({}, nullptr, 0, true, &plan);
  } catch (const EKVDBEngineError& e) {
    // An empty return value stands for success, so callers compare with "" to require a run
    // without error.
    return e.ErrorMessage();
  }
  return "";
}

TEST_F(PlanTextStatementTest, TransactionStatementsWithHeaderAndTrailer) {
  auto start = NewStatement();
  start->Parse("START TRANSACTION  ");
  std::string plan;
  EXPECT_EQ(RunWithPlan(*start, plan), "");
  EXPECT_TRUE(folder_->InTransaction());
  EXPECT_EQ(MaskSeconds(plan), kEq + "\r\nSQL statement (Executed with 4.25 Build 5)\r\n" + kEq +
                                   "\r\n\r\nSTART TRANSACTION\r\n\r\n" + kEq +
                                   "\r\n>>>>> 0 rows affected in # seconds\r\n" + kEq);
  // The first run left its transaction open, so the same handle now fails; this order of runs is
  // what provokes the message.
  EXPECT_EQ(RunWithPlan(*start, plan),
            "Transaction already in progress for " + folder_->GetDisplayName() + " database");

  auto commit = NewStatement();
  commit->Parse("COMMIT");
  EXPECT_EQ(RunWithPlan(*commit, plan), "");
  EXPECT_FALSE(folder_->InTransaction());
  const std::string none = "No transaction in progress for " + folder_->GetDisplayName() + " database";
  try {
    // Run without the helper, which returns only the message, because the error code is checked as
    // well. No plan is wanted, so the plan pointer may be null.
    commit->Execute({}, nullptr, 0, false, nullptr);
    ADD_FAILURE() << "a COMMIT without a transaction ran";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_SQLEXEC);
    EXPECT_EQ(e.ErrorMessage(), none);
  }
  auto rollback = NewStatement();
  rollback->Parse("ROLLBACK");
  EXPECT_EQ(RunWithPlan(*rollback, plan), none);
  // The refused ROLLBACK leaves its handle usable. A new transaction has to be started first for
  // the same handle to succeed.
  EXPECT_EQ(RunWithPlan(*start, plan), "");
  EXPECT_EQ(RunWithPlan(*rollback, plan), "");
  EXPECT_FALSE(folder_->InTransaction());
  EXPECT_EQ(rollback->RowsAffected(), 0);
  EXPECT_GE(rollback->ExecutionTime(), 0.0);
}

TEST_F(PlanTextStatementTest, SubQueriesAndOperandsRunFirstUnderTheirOwnHeaders) {
  // These statements are parsed only: each plan stops where the first
  // SELECT finds no result table.
  struct Case {
    const char* sql;
    std::string plan;
  };
  const std::string head = kEq + "\r\nSQL statement (Executed with 4.25 Build 5)\r\n" + kEq + "\r\n\r\n";
  // The outer header already hides the password of the inner query, and the inner header hides it
  // again. Each expected plan ends in one CR LF, from the empty last entry of the inner header,
  // and has no trailer because the run stops there. In the UNION ALL case only the right operand
  // gets a header of its own.
  const Case cases[] = {
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u ENCRYPTED WITH 'pw')",
       head + "SELECT a FROM t WHERE a IN (SELECT b FROM u ENCRYPTED WITH '**')\r\n\r\n" + kDash + "\r\nSub-query\r\n" +
           kDash + "\r\n\r\nSELECT b FROM u ENCRYPTED WITH '**'\r\n"},
      {"SELECT a FROM t UNION ALL SELECT b FROM u", head + "SELECT a FROM t UNION ALL SELECT b FROM u\r\n\r\n" + kDash +
                                                        "\r\nUNION ALL query\r\n" + kDash +
                                                        "\r\n\r\nSELECT b FROM u\r\n"},
  };
  for (const Case& c : cases) {
    auto s = NewStatement();
    s->Parse(c.sql);
    std::string plan;
    EXPECT_EQ(RunWithPlan(*s, plan), "Internal error: the SELECT has no result table");
    EXPECT_EQ(plan, c.plan) << c.sql;
  }
}

}  // namespace
}  // namespace kvdb::test

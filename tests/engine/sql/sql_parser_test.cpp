// The SQL parser, table-driven: each statement text either prints as a short
// summary of its model (SummarizeQuery) or fails with a code, message, line
// and column.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/engine_error.h"
#include "tests/support/sql_fixture.h"

namespace kvdb::test {
namespace {

// These tests turn SQL text into either a one-line picture of the parsed model or a described
// error, and compare that with the expected text. Most tests hand a table of cases to one of the
// two loops in SqlParserTest, which get the actual result from Summary or Failure of the SqlTest
// fixture. Tests about limits, long names and deep nesting build their SQL in code and check the
// result themselves, because the texts are too long to write out or the error code is not the
// usual one. Wording, spacing and section order count, so a change to a parser message or to the
// printed form shows up here.
struct ParseCase {
  const char* sql;
  // Sections are joined by "; " and an absent clause prints nothing. A query in a condition or an
  // INSERT follows in sub[...], and the right-hand side of a set operation in operand[...].
  const char* summary;
};

// There is no code field because ExpectFailures puts KVDB_SQLPARSE into the expected result. An
// error with another code cannot go into these tables, which is why the column and index limits
// have a test of their own.
struct FailCase {
  const char* sql;
  // The whole text must match. Its ending names the statement only as far as the parser has
  // recognised it: "in SQL statement" for CREATE VIEW, but "in CREATE UNIQUE SQL statement" once
  // UNIQUE has been read.
  const char* message;
  int32_t line;
  // Counted from 1, like the line. When something is missing at the end of the text, the position
  // is one past the last character: "UPDATE t SET a = 1 COMMIT" has 25 characters and fails at
  // column 26.
  int32_t column;
};

class SqlParserTest : public SqlTest {
 protected:
  void ExpectSummaries(const std::vector<ParseCase>& cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong case, and the
    // streamed SQL tells which one it was.
    for (const ParseCase& c : cases) EXPECT_EQ(Summary(c.sql), c.summary) << c.sql;
  }
  void ExpectFailures(const std::vector<FailCase>& cases) {
    for (const FailCase& c : cases) {
      // The failure is compared as one value, so a right message at a wrong position still fails
      // the case.
      EXPECT_EQ(Failure(c.sql), (SqlFailure{KVDB_SQLPARSE, c.message, c.line, c.column})) << c.sql;
    }
  }
};

// Aggregates inside an expression become hidden items of their own: SUM(a) * 2 is marked expr and
// adds SUM(a) to the hidden list, while a bare COUNT(*) stays a plain item with its agg number.
// Text after the first semicolon leaves no trace, as the case with DELETE behind it shows.
TEST_F(SqlParserTest, SelectClauses) {
  // A sub-query of IN without an ORDER BY gets "implicit order 1", an order on its first column;
  // one that brings its own, like ORDER BY c, keeps that instead. Table names print without
  // folder, brackets or extension, so [items.dat] becomes items.
  ExpectSummaries({
      {"SELECT * FROM t", "SELECT; items *; select all; tables t"},
      {"select t.* from t", "SELECT; items t.* of t; tables t"},
      {"SELECT a, b AS x, c y FROM t", "SELECT; items a, b as x, c as y; tables t"},
      {"SELECT DISTINCT t.a, COUNT(*), SUM(b) AS total FROM t",
       "SELECT; distinct; items t.a as a of t, COUNT(*) agg8, SUM(b) as total agg1; tables t"},
      {"SELECT SUM(a) * 2, MAX(b) + 1 AS m FROM t",
       "SELECT; items SUM(a) * 2 expr, MAX(b) + 1 as m expr; hidden SUM(a) agg1, MAX(b) agg4; tables t"},
      {"SELECT a FROM t, u x, v EXCLUSIVE", "SELECT; items a; tables t, u x, v exclusive; joined"},
      {"SELECT * FROM t x EXCLUSIVE", "SELECT; items *; select all; tables t x exclusive"},
      {"SELECT * FROM t EXCLUSIVE", "SELECT; items *; select all; tables t exclusive"},
      {"SELECT * FROM data\\parts p, [items.dat], [\\Memory\\temp]",
       "SELECT; items *; select all; tables parts p, items, temp; joined"},
      {"SELECT a FROM t WHERE a = ? AND b IN (SELECT b FROM u)",
       "SELECT; items a; tables t; where a = ? AND b IN (SELECT b FROM u); "
       "sub[SELECT; items b; tables u; implicit order 1]"},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE b NOT IN (SELECT c FROM v ORDER BY c))",
       "SELECT; items a; tables t; where a IN (SELECT b FROM u WHERE b NOT IN (SELECT c FROM v ORDER BY c)); "
       "sub[SELECT; items b; tables u; where b NOT IN (SELECT c FROM v ORDER BY c); implicit order 1; "
       "sub[SELECT; items c; tables v; order c]]"},
      {"SELECT a, COUNT(*) FROM t GROUP BY a, 1 HAVING COUNT(*) > 1 ORDER BY 2 DESC, a NOCASE",
       "SELECT; items a, COUNT(*) agg8; tables t; group a, 1; having COUNT(*) > 1; order 2 desc, a nocase"},
      {"SELECT a FROM t TOP 10 LOCALE CODE 1033 ENCRYPTED WITH 'pw' NOJOINOPTIMIZE JOINOPTIMIZECOSTS",
       "SELECT; items a; tables t; top 10; locale 1033; encrypted 'pw'; nojoinoptimize; joinoptimizecosts"},
      {"SELECT a FROM t ENCRYPTED WITH ''", "SELECT; items a; tables t; not encrypted ''"},
      {"SELECT a INTO r FROM t", "SELECT; items a; tables t; target r; canned"},
      {"(SELECT a FROM t)", "SELECT; parenthesized; items a; tables t"},
      {"SELECT @@IDENTITY", "SELECT; @@identity"},
      {"SELECT * FROM t; DELETE FROM t", "SELECT; items *; select all; tables t"},
      {"SELECT * FROM t JOINOPTIMIZECOSTS", "SELECT; items *; select all; tables t; joinoptimizecosts"},
  });
}

// The number after "join" is the kind: 1 for JOIN and INNER JOIN, 2 for LEFT, 3 for RIGHT. The
// name after it is the joined table's correlation name where it has one, so JOIN v w prints as w.
// A comma between tables also sets "joined", without adding a join entry.
TEST_F(SqlParserTest, Joins) {
  ExpectSummaries({
      {"SELECT * FROM t LEFT OUTER JOIN u ON t.a = u.a RIGHT JOIN v w ON w.b = t.b INNER JOIN z ON z.c = t.c",
       "SELECT; items *; select all; tables t, u, v w, z; join2 u on t.a = u.a; join3 w on w.b = t.b; "
       "join1 z on z.c = t.c; joined"},
      {"SELECT * FROM (t JOIN u ON t.a = u.a), v",
       "SELECT; items *; select all; tables t, u, v; join1 u on t.a = u.a; joined"},
      {"SELECT * FROM t JOIN u AS x EXCLUSIVE ON t.a = x.a",
       "SELECT; items *; select all; tables t, u x exclusive; join1 x on t.a = x.a; joined"},
  });
}

// Operands form a flat list on the first SELECT, each with the number of the operation before it:
// 1 UNION, 2 UNION ALL, 3 INTERSECT, 5 EXCEPT.
TEST_F(SqlParserTest, SetOperations) {
  // A closing ORDER BY belongs to the whole chain and so prints on the first SELECT. TOP goes by
  // its place: after ORDER BY it joins the first SELECT (top 5), before it the last operand (top 3
  // inside operand[...]).
  ExpectSummaries({
      {"SELECT a FROM t UNION ALL SELECT b FROM u INTERSECT (SELECT c FROM v) EXCEPT DISTINCT SELECT d FROM w "
       "ORDER BY 1 TOP 5",
       "SELECT; items a; tables t; order 1; top 5; operand[SELECT; setop 2; items b; tables u]; "
       "operand[SELECT; setop 3; parenthesized; items c; tables v]; operand[SELECT; setop 5; items d; tables w]"},
      {"SELECT a FROM t UNION SELECT b FROM u TOP 3 ORDER BY 1",
       "SELECT; items a; tables t; order 1; operand[SELECT; setop 1; items b; tables u; top 3]"},
  });
}

// Syntax errors point at the offending word, but checks on a finished part point at its start.
// SUM(SUM(a)) fails at column 8, where the item begins, and a duplicate table is reported at the
// first table of the list while the message names the later one, as with T in "t, u AS T".
TEST_F(SqlParserTest, SelectErrors) {
  // Some words are refused for where they stand: a parameter is accepted in WHERE but not among
  // the items or in HAVING, INTO not inside a sub-query, and UNION not after an ORDER BY, which
  // has already closed the chain.
  ExpectFailures({
      {"SELECT a WHERE b = 1", "Expected FROM but instead found b in SELECT SQL statement", 1, 16},
      {"(DELETE FROM t)", "Expected SELECT but instead found DELETE in SQL statement", 1, 2},
      {"SELECT * FROM t, t", "Duplicate table or table correlation name t in SELECT SQL statement", 1, 15},
      {"SELECT * FROM t, u AS T", "Duplicate table or table correlation name T in SELECT SQL statement", 1, 15},
      {"SELECT * FROM t AS x EXCLUSIVE",
       "Expected end of statement but instead found EXCLUSIVE in SELECT SQL statement", 1, 22},
      {"SELECT a FROM t ORDER BY a UNION SELECT b FROM u", "Invalid expression UNION found in SELECT SQL statement", 1,
       28},
      {"SELECT a FROM t LEFT OUTER JOIN u ON t.a = u.a FULL JOIN v ON t.a = v.a",
       "Invalid expression FULL found in SELECT SQL statement", 1, 48},
      {"SELECT SUM(SUM(a)) FROM t", "Invalid nesting of aggregate functions in SELECT SQL statement", 1, 8},
      {"SELECT a + SUM(b) FROM t", "Invalid use of non-aggregated column in expression in SELECT SQL statement", 1, 8},
      {"SELECT a FROM t TOP x", "Expected Integer but instead found x in SELECT SQL statement", 1, 21},
      {"SELECT ? FROM t", "Invalid expression ? found in SELECT SQL statement", 1, 8},
      {"SELECT a FROM t GROUP BY a HAVING a = ?", "Invalid expression ? found in SELECT SQL statement", 1, 39},
      {"SELECT a FROM t WHERE b IN (SELECT c INTO x FROM u)", "Invalid expression INTO found in SELECT SQL statement",
       1, 38},
      {"SELECT a FROM t LOCALE CODE 99999", "Expected locale code but instead found 99999 in SELECT SQL statement", 1,
       29},
      {"SELECT a FROM t LOCALE Nowhere", "Expected locale constant but instead found Nowhere in SELECT SQL statement",
       1, 24},
      {"SELECT a FROM t ENCRYPTED WITH pw", "Expected String but instead found pw in SELECT SQL statement", 1, 32},
      {"SELECT a FROM t ORDER BY 'x'",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found "
       "'x' in SELECT SQL statement",
       1, 26},
      {"SELECT a FROM (t JOIN u ON t.a = u.a", "Missing ) in SELECT SQL statement", 1, 37},
      {"SELECT a FROM t UNION DELETE FROM u", "Expected SELECT but instead found DELETE in SELECT SQL statement", 1,
       23},
  });
}

// The two long word lists are the same, once as "Expected ... found" and once as "Missing" for an
// empty text. A statement word added to or taken from the parser's list must be changed in both.
TEST_F(SqlParserTest, StatementKindErrors) {
  ExpectFailures({
      {"FOO",
       "Expected SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, "
       "VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT but instead found FOO in SQL statement",
       1, 1},
      {"",
       "Missing SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, "
       "VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT in SQL statement",
       1, 1},
      {"CREATE VIEW v", "Expected TABLE, INDEX, UNIQUE, or NOCASE but instead found VIEW in SQL statement", 1, 8},
      {"DROP VIEW v", "Expected TABLE or INDEX but instead found VIEW in SQL statement", 1, 6},
      {"START WORK", "Expected TRANSACTION but instead found WORK in SQL statement", 1, 7},
      {"ALTER t", "Expected TABLE but instead found t in SQL statement", 1, 7},
      {"COMMIT WORK NOW", "Expected end of statement but instead found NOW in COMMIT SQL statement", 1, 13},
  });
}

TEST_F(SqlParserTest, MultiLinePositions) {
  ExpectFailures({
      {"SELECT a,\n  b\nFROM t\nWHERE a = = 1", "Expected expression but instead found = in SELECT SQL statement", 4,
       11},
      {"SELECT a\r\n  FROM t,\r\n       t", "Duplicate table or table correlation name t in SELECT SQL statement", 2,
       8},
      {"/* note\n */ UPDATE t\n  SET a = 1\n  COMMIT", "Missing INTERVAL and/or FLUSH in UPDATE SQL statement", 4, 9},
      {"CREATE TABLE t (\n  a INTEGER,\n  b VARCHAR(0))",
       "Length argument must be greater than 0 and less than or equal to 512 in CREATE TABLE SQL statement", 3, 13},
  });
}

// An INSERT without a column list prints "columns *", and a qualified column such as x.b is kept
// as b. The COMMIT clause after INSERT ... SELECT belongs to the INSERT, so flush prints before
// sub[...]. In UPDATE ... FROM the first source is the updated table itself, so t appears once in
// the tables.
TEST_F(SqlParserTest, DataChangeStatements) {
  ExpectSummaries({
      {"INSERT INTO t VALUES (1, 'a')", "INSERT; tables t; columns *; values 1, 'a'"},
      {"INSERT INTO t (a, b) SELECT x, y FROM u", "INSERT; tables t; columns a, b; sub[SELECT; items x, y; tables u]"},
      {"INSERT INTO t x EXCLUSIVE (a, x.b) VALUES (?, 2 + 3) COMMIT INTERVAL 100 FLUSH",
       "INSERT; tables t x exclusive; columns a, b; values ?, 2 + 3; commit interval 100; flush"},
      {"INSERT INTO t SELECT a FROM u COMMIT FLUSH",
       "INSERT; tables t; columns *; flush; sub[SELECT; items a; tables u]"},
      {"UPDATE t SET a = 1 FROM t JOIN u ON t.a = u.a",
       "UPDATE; tables t, u; join1 u on t.a = u.a; joined; columns a; values 1"},
      {"UPDATE t x SET a = x.b + 1 FROM t AS x EXCLUSIVE, u WHERE x.a = u.a",
       "UPDATE; tables t x exclusive, u; joined; columns a; values x.b + 1; where x.a = u.a"},
      {"UPDATE t SET a = 1, b = ? WHERE b IN (SELECT b FROM u) COMMIT INTERVAL 100 FLUSH NOJOINOPTIMIZE",
       "UPDATE; tables t; columns a, b; values 1, ?; where b IN (SELECT b FROM u); nojoinoptimize; "
       "commit interval 100; flush; sub[SELECT; items b; tables u; implicit order 1]"},
      {"DELETE FROM t WHERE a > 5", "DELETE; tables t; where a > 5"},
      {"DELETE FROM t, u WHERE t.a = u.a JOINOPTIMIZECOSTS",
       "DELETE; tables t, u; joined; where t.a = u.a; joinoptimizecosts"},
  });
  // The first table after FROM in an UPDATE must repeat the target, first by name and then by
  // correlation name. That is why "FROM u" and "FROM t y" fail with different messages. COMMIT
  // needs at least one of INTERVAL and FLUSH after it.
  ExpectFailures({
      {"INSERT INTO t (SELECT x FROM u)", "Expected end of statement but instead found ) in SELECT SQL statement", 1,
       31},
      {"INSERT INTO t VALUES (t.a)", "Invalid expression . found in INSERT SQL statement", 1, 24},
      {"INSERT INTO t SET a = 1", "Expected VALUES or SELECT but instead found a in INSERT SQL statement", 1, 19},
      {"UPDATE t SET a = 1 FROM u", "Expected UPDATE table name but instead found u in UPDATE SQL statement", 1, 25},
      {"UPDATE t x SET a = x.b + 1 FROM t y",
       "Expected UPDATE table correlation name but instead found y in UPDATE SQL statement", 1, 35},
      {"UPDATE t SET a = 1 COMMIT", "Missing INTERVAL and/or FLUSH in UPDATE SQL statement", 1, 26},
      {"UPDATE t SET a = 1 COMMIT INTERVAL x", "Expected Integer but instead found x in UPDATE SQL statement", 1, 36},
      {"DELETE t", "Expected FROM but instead found t in DELETE SQL statement", 1, 8},
  });
}

// Types print as numbers, with a subtype behind a slash and a length in parentheses: INTEGER is 6,
// VARCHAR(20) is 1(20), CHAR(5) is 1/31(5). Attributes on a column turn into index entries:
// PRIMARY KEY gives "key (a)" and UNIQUE gives an index named after its column.
TEST_F(SqlParserTest, DefinitionStatements) {
  // Stop words are split at blanks and a double blank adds no empty word, so 'a an  the' gives
  // three. Space characters print in code order, so '-' + #9 shows the tab first. REDEFINE takes
  // the new name before or after the type, and NOCASE and UNIQUE may come in either order.
  ExpectSummaries({
      {"CREATE TABLE IF NOT EXISTS t (a INTEGER NOT NULL PRIMARY KEY, b VARCHAR(20) DESCRIPTION 'name' DEFAULT 'x' "
       "CHARCASE UPPER, c DECIMAL(10,2) MIN -5 MAX +5, d BLOB COMPRESS 6, e MEMO NULLABLE UNIQUE, "
       "TEXT INDEX (b, e) STOP WORDS 'a an  the' SPACE CHARS '-' + #9 INCLUDE CHARS '_' DESCRIPTION 'items' "
       "INDEX PAGE SIZE 8192 BLOB BLOCK SIZE 1024 LOCALE CODE 0 ENCRYPTED WITH 'secret' USER MAJOR VERSION 2 "
       "USER MINOR VERSION 3 LAST AUTOINC 100)",
       "CREATE TABLE; locale 0; encrypted 'secret'; target t; if not exists; field a 6 not null; "
       "field b 1(20) desc 'name' default x case 2; field c 8 min -5 max +5; field d 3 compress 6; "
       "field e 3/22 nullable; key (a); index e unique (e); text key (b, e); stop words a|an|the; "
       "space chars '\t-'; include chars '_'; description 'items'; index page size 8192; blob block size 1024; "
       "major 2; minor 3; last autoinc 100"},
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a) COMPRESS FULL DESCRIPTION 'x')",
       "CREATE TABLE; target t; field a 6; key (a) compress 3; description 'x'"},
      {"CREATE TABLE t (a INTEGER INDEX PAGE SIZE 1024)", "CREATE TABLE; target t; field a 6; index page size 1024"},
      {"CREATE TABLE t (a INTEGER, b CHAR(5), CONSTRAINT pk UNIQUE NOCASE PRIMARY KEY (a DESC, b))",
       "CREATE TABLE; target t; field a 6; field b 1/31(5); key unique nocase (a desc, b)"},
      {"ALTER TABLE t ADD a INTEGER, DESCRIPTION 'x'", "ALTER TABLE; target t; field add a 6; description 'x'"},
      {"ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS a INTEGER AT 2 NOT NULL, REDEFINE b c VARCHAR(10), "
       "DROP d, DROP PRIMARY KEY, ADD PRIMARY KEY (a) NOBACKUP",
       "ALTER TABLE; target t; if exists; field add a 6 at 2 not null if not exists; field redefine b->c 1(10); "
       "field drop d; key drop (); key add (a); nobackup"},
      {"ALTER TABLE t REDEFINE a b", "ALTER TABLE; target t; field redefine a->b"},
      {"ALTER TABLE t REDEFINE a INTEGER b", "ALTER TABLE; target t; field redefine a->b 6"},
      {"CREATE NOCASE UNIQUE INDEX i ON t (a)", "CREATE INDEX; target t; index i unique nocase (a)"},
      {"CREATE UNIQUE NOCASE INDEX i ON t (a)", "CREATE INDEX; target t; index i unique nocase (a)"},
      {"CREATE INDEX IF NOT EXISTS i ON t (a DESC, b) COMPRESS DUPBYTE",
       "CREATE INDEX; target t; if not exists; index i (a desc, b) compress 1"},
  });
  // After a comma in CREATE TABLE, INDEX is read as a column name, so PAGE fails as its type;
  // without the comma the same words are a table option. In ALTER TABLE each further column needs
  // its own ADD, so a bare "b INTEGER" after the comma ends the statement.
  ExpectFailures({
      {"CREATE TABLE t (a INTEGER, INDEX PAGE SIZE 1024)",
       "Expected SQL data type but instead found PAGE in CREATE TABLE SQL statement", 1, 34},
      {"ALTER TABLE t ADD a INTEGER, b INTEGER",
       "Expected end of statement but instead found b in ALTER TABLE SQL statement", 1, 30},
      {"CREATE UNIQUE i ON t (a)", "Expected INDEX but instead found i in CREATE UNIQUE SQL statement", 1, 15},
      {"CREATE TABLE t (a INTEGER CHARCASE MIXED)",
       "Expected UPPER, LOWER, or NOCHANGE but instead found MIXED in CREATE TABLE SQL statement", 1, 36},
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a) COMPRESS SOME)",
       "Expected FULL, DUPBYTE, TRAILBYTE, or NONE but instead found SOME in CREATE TABLE SQL statement", 1, 53},
      {"CREATE TABLE t (a INTEGER DEFAULT x)",
       "Expected default expression but instead found x in CREATE TABLE SQL statement", 1, 35},
      {"CREATE TABLE t (a INTEGER USER LAST VERSION 1)",
       "Expected MAJOR or MINOR but instead found LAST in CREATE TABLE SQL statement", 1, 32},
      {"CREATE TABLE t (a INTEGER STOP WORDS 'a' + b)",
       "Expected String but instead found b in CREATE TABLE SQL statement", 1, 44},
  });
}

// A delimiter is kept as its character code however it was written: ';' prints as #59, just as #9
// stays #9. File names lose their brackets or double quotes. WORK after COMMIT or ROLLBACK changes
// nothing in the model.
TEST_F(SqlParserTest, TableAndTransactionStatements) {
  ExpectSummaries({
      {"EMPTY TABLE IF EXISTS t", "EMPTY TABLE; target t; if exists"},
      {"OPTIMIZE TABLE t ON i NOBACKUP", "OPTIMIZE TABLE; target t; nobackup; index i"},
      {"EXPORT TABLE t TO [c:\\x.txt] DELIMITER #9 WITH HEADERS",
       "EXPORT TABLE; target t; file c:\\x.txt; delimiter #9; headers"},
      {"IMPORT TABLE t EXCLUSIVE FROM \"x.csv\" DELIMITER ';' COLUMNS (a, b) DATE 'dd/mm/yyyy' TIME 'hh:mm' "
       "DECIMAL ','",
       "IMPORT TABLE; target t; file x.csv; exclusive; delimiter #59; export columns a, b; date 'dd/mm/yyyy'; "
       "time 'hh:mm'; decimal ','"},
      {"VERIFY TABLE t", "VERIFY TABLE; target t"},
      {"REPAIR TABLE t FORCEINDEXREBUILD", "REPAIR TABLE; target t; forceindexrebuild"},
      {"UPGRADE TABLE t", "UPGRADE TABLE; target t"},
      {"DROP TABLE IF EXISTS t", "DROP TABLE; target t; if exists"},
      {"RENAME TABLE t TO u", "RENAME TABLE; target t; new name u"},
      {"DROP INDEX t.i", "DROP INDEX; target t; index i"},
      {"DROP INDEX t", "DROP INDEX; target t"},
      {"START TRANSACTION WITH a, data\\b", "START TRANSACTION; with a, data\\b"},
      {"START TRANSACTION", "START TRANSACTION"},
      {"ROLLBACK WORK", "ROLLBACK"},
      {"COMMIT WORK FLUSH", "COMMIT; flush"},
      {"COMMIT;", "COMMIT"},
  });
  // Each option names the kind of value it wanted, and the position is that of the value rather
  // than of the option word: the 5 after DELIMITER fails at column 31.
  ExpectFailures({
      {"EXPORT TABLE t x", "Expected TO but instead found x in EXPORT TABLE SQL statement", 1, 16},
      {"EXPORT TABLE t TO 5", "Expected file name but instead found 5 in EXPORT TABLE SQL statement", 1, 19},
      {"EXPORT TABLE t TO x DELIMITER 5",
       "Expected NULL, FixedChar, GUID, or String expression but instead found 5 in EXPORT TABLE SQL statement", 1, 31},
      {"IMPORT TABLE t FROM x DATE 5", "Expected date format string but instead found 5 in IMPORT TABLE SQL statement",
       1, 28},
      {"OPTIMIZE TABLE t ON 5", "Expected index name but instead found 5 in OPTIMIZE TABLE SQL statement", 1, 21},
  });
}

// ---- the mended faults ----

TEST_F(SqlParserTest, JoinWordsAreNeverTableAliases) {
  // If FULL were taken as the alias of t, "t FULL JOIN u" would parse as an inner join and
  // silently lose the unmatched rows. UPDATE is tried twice because the repeated target and the
  // tables after it must both refuse the word.
  ExpectFailures({
      {"SELECT * FROM t FULL JOIN u ON t.a = u.a", "Invalid expression FULL found in SELECT SQL statement", 1, 17},
      {"SELECT * FROM t CROSS JOIN u", "Expected end of statement but instead found CROSS in SELECT SQL statement", 1,
       17},
      {"SELECT * FROM t NATURAL JOIN u", "Expected end of statement but instead found NATURAL in SELECT SQL statement",
       1, 17},
      {"SELECT * FROM t OUTER JOIN u ON t.a = u.a",
       "Expected end of statement but instead found OUTER in SELECT SQL statement", 1, 17},
      {"DELETE FROM t FULL JOIN u ON t.a = u.a", "Invalid expression FULL found in DELETE SQL statement", 1, 15},
      {"UPDATE t SET a = 1 FROM t FULL JOIN u ON t.a = u.a", "Invalid expression FULL found in UPDATE SQL statement", 1,
       27},
      {"UPDATE t SET a = 1 FROM t, u FULL JOIN v ON u.a = v.a", "Invalid expression FULL found in UPDATE SQL statement",
       1, 30},
  });
  // The refusal must not reach too far: JOINOPTIMIZECOSTS merely begins with JOIN and stays an
  // option.
  ExpectSummaries({
      {"SELECT * FROM t JOINOPTIMIZECOSTS", "SELECT; items *; select all; tables t; joinoptimizecosts"},
      {"DELETE FROM t JOINOPTIMIZECOSTS", "DELETE; tables t; joinoptimizecosts"},
      {"SELECT * FROM t [FULL]", "SELECT; items *; select all; tables t FULL"},  // a bracketed name is no keyword
  });
}

// These words stand just where a name could. Were UNIQUE read as the new name, the first case
// would rename the column to it (a->UNIQUE) and make no index. Brackets turn the word back into a
// name, as with [LAST].
TEST_F(SqlParserTest, AttributeAndOptionWordsAreNeverNames) {
  ExpectSummaries({
      {"ALTER TABLE t REDEFINE a UNIQUE", "ALTER TABLE; target t; field redefine a; index a unique (a)"},
      {"ALTER TABLE t REDEFINE a PRIMARY KEY", "ALTER TABLE; target t; field redefine a; key (a)"},
      {"CREATE TABLE t (a INTEGER, LAST AUTOINC 5)", "CREATE TABLE; target t; field a 6; last autoinc 5"},
      {"CREATE TABLE t (a INTEGER, [LAST] INTEGER)", "CREATE TABLE; target t; field a 6; field LAST 6"},
  });
}

// Numbers are checked against the range of their target before they are narrowed. Otherwise 300
// would become 44 in one byte and 70000 would become 4464 in two. The 20-digit interval does not
// even fit 64 bits, yet the message still quotes it as written.
TEST_F(SqlParserTest, EmptyAndOutOfRangeValuesAreRefused) {
  // The lower bound depends on the option: TOP may be 0, while COMMIT INTERVAL and the position
  // after AT start at 1.
  ExpectFailures({
      {"EXPORT TABLE t TO x DELIMITER ''", "Expected one character but instead found '' in EXPORT TABLE SQL statement",
       1, 31},
      {"IMPORT TABLE t FROM x DECIMAL ''", "Expected one character but instead found '' in IMPORT TABLE SQL statement",
       1, 31},
      {"CREATE TABLE t (a BLOB COMPRESS 300)",
       "Expected Integer from 0 to 9 but instead found 300 in CREATE TABLE SQL statement", 1, 33},
      {"CREATE TABLE t (a INTEGER USER MAJOR VERSION 70000)",
       "Expected Integer from 0 to 65535 but instead found 70000 in CREATE TABLE SQL statement", 1, 46},
      {"SELECT a FROM t TOP 3000000000",
       "Expected Integer from 0 to 2147483647 but instead found 3000000000 in SELECT SQL statement", 1, 21},
      {"UPDATE t SET a = 1 COMMIT INTERVAL 0",
       "Expected Integer from 1 to 2147483647 but instead found 0 in UPDATE SQL statement", 1, 36},
      {"DELETE FROM t COMMIT INTERVAL 99999999999999999999 FLUSH",
       "Expected Integer from 1 to 2147483647 but instead found 99999999999999999999 in DELETE SQL statement", 1, 31},
      {"ALTER TABLE t ADD a INTEGER AT 0",
       "Expected Integer from 1 to 1024 but instead found 0 in ALTER TABLE SQL "
       "statement",
       1, 32},
  });
}

// Each limit is tried at its largest allowed count and one above where both matter, so a bound
// shifted by one is caught from either side.
TEST_F(SqlParserTest, TooManyColumnsIndexesAndKeyFieldsAreRefusedFirst) {
  auto list = [](const char* prefix, int n, const char* suffix) {
    std::string s;
    // The comma goes before each item but the first: list("c", 2, " INTEGER") gives "c0 INTEGER,
    // c1 INTEGER". The prefix must become a std::string here, since two plain character pointers
    // cannot be added.
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::string(prefix) + std::to_string(i) + suffix;
    return s;
  };
  auto code = [&](const std::string& sql) {
    try {
      // Only Parse runs, so the limits have to be enforced on the text alone, before anything is
      // executed. A new statement for each call keeps one case from affecting the next.
      NewStatement()->Parse(sql);
    } catch (const EKVDBEngineError& e) {
      // Checked just for refused statements: the error must carry the table's name along with its
      // code.
      EXPECT_EQ(e.ErrorTableName(), "t");
      return e.ErrorCode();
    }
    // Zero means the text was accepted. The cast is needed because both returns of the lambda must
    // have the same type.
    return uint16_t(0);
  };
  EXPECT_EQ(code("CREATE TABLE t (" + list("c", 1024, " INTEGER") + ")"), 0);
  EXPECT_EQ(code("CREATE TABLE t (" + list("c", 1025, " INTEGER") + ")"), KVDB_FLDLIMIT);
  // Each UNIQUE column brings one index, so 30 columns make 30 indexes, the most one table
  // definition may ask for.
  EXPECT_EQ(code("CREATE TABLE t (" + list("c", 30, " INTEGER UNIQUE") + ")"), 0);
  EXPECT_EQ(code("CREATE TABLE t (" + list("c", 31, " INTEGER UNIQUE") + ")"), KVDB_INDEXLIMIT);
  EXPECT_EQ(code("CREATE INDEX i ON t (" + list("c", 128, "") + ")"), 0);
  // Too many fields in one index give the same code as too many indexes in a table.
  EXPECT_EQ(code("CREATE INDEX i ON t (" + list("c", 129, "") + ")"), KVDB_INDEXLIMIT);
  // The table has no columns c0 to c128, yet the count is what gets reported, so it is checked
  // before the key's fields are looked up.
  EXPECT_EQ(code("CREATE TABLE t (a INTEGER, PRIMARY KEY (" + list("c", 129, "") + "))"), KVDB_INDEXLIMIT);
  // The prefix "ADD c" repeats the verb for each column, as ALTER TABLE requires. The added
  // columns alone exceed the limit, whatever the table already holds.
  EXPECT_EQ(code("ALTER TABLE t " + list("ADD c", 1025, " INTEGER")), KVDB_FLDLIMIT);
}

TEST_F(SqlParserTest, OverLongNamesAndFoldersInNewNamesAreRefused) {
  const std::string name60(60, 'n'), name61(61, 'n');
  // Sixty characters is the longest table name accepted, and it comes through uncut.
  EXPECT_EQ(Summary("DROP TABLE " + name60), "DROP TABLE; target " + name60);
  EXPECT_EQ(Failure("DROP TABLE " + name61),
            (SqlFailure{KVDB_SQLPARSE,
                        "Expected table name of at most 60 characters but instead found " + name61 +
                            " in DROP TABLE SQL statement",
                        1, 12}));
  // The folder does not count towards the 60 characters, and the message quotes the name without
  // it.
  EXPECT_EQ(Failure("SELECT * FROM data\\" + name61).message,
            "Expected table name of at most 60 characters but instead found " + name61 + " in SELECT SQL statement");
  // 250 characters plus "/table" make 256, one over the path limit, while the name itself has only
  // five and passes its own check.
  const std::string folder(250, 'f');
  EXPECT_EQ(Failure("DROP TABLE [" + folder + "/table]").message.substr(0, 50),
            "Expected table path of at most 255 characters but ");
  // A file name has just the 255 limit; the 60 for table names does not apply to it.
  EXPECT_EQ(Failure("EXPORT TABLE t TO [" + std::string(256, 'x') + "]").message.substr(0, 45),
            "Expected file name of at most 255 characters ");
  // A new name may not carry a folder, with either kind of slash and either kind of quoting. The
  // message quotes the name with its brackets, as written.
  EXPECT_EQ(Failure("RENAME TABLE t TO [x/y]"),
            (SqlFailure{KVDB_SQLPARSE,
                        "Expected table name without a folder but instead found [x/y] in RENAME TABLE SQL statement", 1,
                        19}));
  EXPECT_EQ(Failure("RENAME TABLE t TO \"a\\b\"").message,
            "Expected table name without a folder but instead found \"a\\b\" in RENAME TABLE SQL statement");
}

TEST_F(SqlParserTest, NestingIsBoundedBeforeTheStackIs) {
  // Sub-queries inside sub-queries: each level costs the whole grammar's frames.
  auto nested = [](int levels) {
    // nested(2) gives "SELECT a FROM t WHERE a IN (SELECT a FROM t0 WHERE a IN (SELECT a FROM
    // t1))". The closing parentheses gather in tail because they can only follow the innermost
    // query.
    std::string sql = "SELECT a FROM t";
    std::string tail;
    for (int i = 0; i < levels; ++i) {
      sql += " WHERE a IN (SELECT a FROM t" + std::to_string(i);
      tail += ")";
    }
    return sql + tail;
  };
  // The outermost SELECT counts as a level, so kMaxQueryNesting - 1 sub-queries are the most that
  // fit. The first 30 characters are enough to show that the parse succeeded.
  EXPECT_EQ(Summary(nested(kMaxQueryNesting - 1)).substr(0, 30), "SELECT; items a; tables t; whe");
  // One sub-query more, and the SELECT that would open the extra level is refused as an ordinary
  // parse error.
  SqlFailure deep = Failure(nested(kMaxQueryNesting));
  EXPECT_EQ(deep.message, "Invalid expression SELECT found in SELECT SQL statement");
  // Far deeper nesting ends in the same message, so the parser stops at the limit instead of
  // descending through 5000 levels first.
  EXPECT_EQ(Failure(nested(5000)).message, deep.message);

  // Parentheses in a condition.
  EXPECT_EQ(Failure("SELECT a FROM t WHERE " + std::string(5000, '(') + "a = 1" + std::string(5000, ')')).code,
            KVDB_SQLPARSE);
  // Parentheses around the source list are counted, not followed.
  EXPECT_EQ(Failure("SELECT a FROM " + std::string(100000, '(') + "t").message, "Missing ) in SELECT SQL statement");
  // Set operations are a list, however long.
  std::string chain = "SELECT a FROM t";
  // The chain has 2001 SELECTs, far more than the nesting test's sub-query limit has to allow,
  // because operands are not nested in one another.
  for (int i = 0; i < 2000; ++i) chain += " UNION SELECT a FROM u" + std::to_string(i);
  auto s = NewStatement();
  s->Parse(chain);
  // The operands hang directly on the first query, which is not counted itself: 2000 for 2001
  // SELECTs.
  EXPECT_EQ(s->Query()->SetOperands.size(), 2000u);
}

}  // namespace
}  // namespace kvdb::test

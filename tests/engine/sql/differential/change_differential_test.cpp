// INSERT, UPDATE and DELETE against SQLite: seeded random sequences of
// INSERT ... VALUES, INSERT ... SELECT, UPDATE (also of indexed columns, also
// joined) and DELETE (also joined, also with IN sub-queries on the changed
// table), some inside START TRANSACTION ... COMMIT or ROLLBACK, some with
// COMMIT INTERVAL, run on both engines. After every statement the rows
// affected and both changed tables (as multisets) must agree. A failure
// prints the seed and the statements of the round so far.
//
// Besides the differences of the SELECT test (comparisons, IN, LIKE), the
// statements map so:
//
// | this engine                                | SQLite                                       |
// |--------------------------------------------|----------------------------------------------|
// | UPDATE t SET ... FROM t, u WHERE ...       | UPDATE t SET ... FROM u WHERE ...            |
// | DELETE FROM t, u WHERE ...                 | DELETE FROM t WHERE EXISTS (SELECT 1 FROM u  |
// |                                            | WHERE ...)                                   |
// | START TRANSACTION                          | BEGIN                                        |
// | ... COMMIT INTERVAL n (outside a           | (nothing: the statement's own transaction    |
// | transaction)                               | commits as a whole)                          |
//
// A joined UPDATE takes its values from the joined row only through u, whose
// id is unique, so no target row has two candidate values (SQLite would pick
// one at random); joins to the changed tables only decide which rows change.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "tests/engine/sql/differential/differential_support.h"
#include "tests/support/sql_fixture.h"

namespace kvdb::test {
namespace {

using namespace differential;

enum Kind { kInt, kFloat, kText };
struct Column {
  const char* name;
  Kind kind;
};
// The changed tables t0 and t1 share this structure; i and s are indexed.
constexpr Column kColumns[] = {{"id", kInt}, {"i", kInt}, {"f", kFloat}, {"s", kText}};
constexpr const char* kChanged[] = {"t0", "t1"};
constexpr int kLookupRows = 6;  // u: id 1..6 (unique), w, g; never changed

class ChangeDifferentialTest : public SqlTest {
 protected:
  ChangeDifferentialTest() {
    EXPECT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
    const bool sensitive = !MatchesLikePattern(0, "A", "a", 0);
    LiteExec(std::string("PRAGMA case_sensitive_like = ") + (sensitive ? "ON" : "OFF"));
  }
  ~ChangeDifferentialTest() override { sqlite3_close(lite_); }

  // SQLite's run: false with the message on a failure.
  bool LiteExec(const std::string& sql, std::string* error = nullptr) {
    char* message = nullptr;
    const bool ok = sqlite3_exec(lite_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    if (!ok && error) *error = message ? message : sqlite3_errmsg(lite_);
    sqlite3_free(message);
    return ok;
  }

  // The engine's run: the rows affected; false with the message on a failure.
  bool EngineExec(const std::string& sql, int32_t& affected, std::string* error = nullptr) {
    try {
      auto s = NewStatement();
      s->Prepare(sql);
      s->Execute({}, nullptr, 0, false, nullptr);
      affected = s->RowsAffected();
      return true;
    } catch (const EKVDBEngineError& e) {
      if (error) *error = "engine error " + std::to_string(e.ErrorCode()) + ": " + e.ErrorMessage();
      return false;
    }
  }

  // Every row of an engine table in the canonical text, read by a cursor.
  Rows EngineTable(const std::string& name) {
    TDataCursor c(ReadFolder());
    c.SetTableName(name);
    c.OpenCursor();
    Rows rows;
    std::vector<uint8_t> record = c.CreateRecordBuffer();
    std::vector<uint8_t> value(64);
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == 0) {
      Row r;
      for (uint32_t p = 1; p <= c.GetFieldCount(); ++p) {
        const FieldDescriptor& f = c.GetFieldDescriptorByPosition(p);
        if (p > 1) r += "|";
        bool null = false;
        std::fill(value.begin(), value.end(), uint8_t(0));
        c.GetTableFieldValue(f.number, record.data(), null, value.data());
        if (null) {
          r += "NULL";
        } else if (f.data_type == dtFloat) {
          r += Number(GetF64(value.data()));
        } else if (f.data_type == dtString) {
          r += "'" + std::string(reinterpret_cast<const char*>(value.data())) + "'";
        } else {
          r += Number(GetI32(value.data()));
        }
      }
      rows.push_back(r);
    }
    c.CloseCursor();
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  Rows LiteTable(const std::string& name) {
    Rows rows = LiteRows(lite_, "SELECT id, i, f, s FROM " + name);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  void CreateTables() {
    for (const char* t : kChanged) {
      const std::string name = t;
      Both("CREATE TABLE " + name + " (id INTEGER, i INTEGER, f FLOAT, s VARCHAR(8))",
           "CREATE TABLE " + name + " (id INTEGER, i INTEGER, f REAL, s TEXT)");
      Both("CREATE INDEX " + name + "i ON " + name + " (i)");
      Both("CREATE INDEX " + name + "s ON " + name + " (s)");
    }
    Both("CREATE TABLE u (id INTEGER, w INTEGER, g VARCHAR(8), PRIMARY KEY (id))",
         "CREATE TABLE u (id INTEGER PRIMARY KEY, w INTEGER, g TEXT)");
    static const char* kWords[] = {"a", "b", "ab", "B", "ba", "abc"};
    for (int id = 1; id <= kLookupRows; ++id) {
      const std::string row = std::to_string(id) + ", " + std::to_string(id % 4 - 1) + ", '" + kWords[id - 1] + "'";
      Both("INSERT INTO u VALUES (" + row + ")");
    }
  }
  void DropTables() {
    for (const char* t : {"t0", "t1", "u"})
      Both(std::string("DROP TABLE IF EXISTS ") + t, std::string("DROP TABLE IF EXISTS ") + t);
  }
  // Set-up statements that must work on both sides.
  void Both(const std::string& engine, const std::string& lite = {}) {
    int32_t ignored = 0;
    std::string error;
    ASSERT_TRUE(EngineExec(engine, ignored, &error)) << error << "\n  " << engine;
    ASSERT_TRUE(LiteExec(lite.empty() ? engine : lite, &error)) << error << "\n  " << (lite.empty() ? engine : lite);
  }

  // ---- generation ----

  static Sql Constant(std::mt19937_64& random, Kind kind) {
    switch (kind) {
      case kInt: return IntConstant(random);
      case kFloat: return FloatConstant(random);
      default: {
        static const char* kTexts[] = {"a", "ab", "b", "B", "c", "abc"};
        const std::string v = std::string("'") + Pick(random, kTexts) + "'";
        return {v, v};
      }
    }
  }

  // A condition on the sources (correlation names; u's columns are w and g).
  Sql Predicate(std::mt19937_64& random, const std::vector<std::string>& sources, int depth) {
    const int shape = int(random() % (depth > 0 ? 10 : 7));
    if (shape >= 7) return Compound(shape, [&] { return Predicate(random, sources, depth - 1); });
    const std::string& source = sources[random() % sources.size()];
    const bool lookup = source == "u";
    const Column c = lookup ? (random() % 2 ? Column{"w", kInt} : Column{"g", kText}) : kColumns[random() % 4];
    const std::string a = source + "." + c.name;
    static const char* kOps[] = {"=", "<>", "<", ">", "<=", ">="};
    switch (shape) {
      case 0:
      case 1: return Compare(Pick(random, kOps), a, Constant(random, c.kind).engine, c.kind == kText);
      case 2: {
        if (c.kind == kText) return Compare(Pick(random, kOps), a, source + "." + (lookup ? "g" : "s"), true);
        // Integer against float, within a row.
        return Compare(Pick(random, kOps), a, lookup ? source + ".w" : source + ".f", false);
      }
      case 3: {
        return InList(random, a, [&] { return Constant(random, c.kind); });
      }
      case 4: {
        if (c.kind != kText) return {a + " IS NULL", a + " IS NULL"};
        static const char* kPatterns[] = {"a%", "%b", "_b%", "%a%", "ab"};
        return Like(a, Pick(random, kPatterns));
      }
      case 5: {
        return NullTest(a, random() % 2);
      }
      default: {
        // IN (SELECT ...), often over a changed table: it reads the table as
        // it was before the statement's first change.
        if (lookup) return {a + " IS NOT NULL", a + " IS NOT NULL"};
        const std::string table = random() % 3 ? kChanged[random() % 2] : "t0";
        const std::string alias = "q" + std::to_string(sub_queries_++);
        const Column& inner = c.kind == kText ? kColumns[3] : kColumns[random() % 3];
        Sql where = Predicate(random, {alias}, 0);
        const bool shifted = c.kind != kText && random() % 2;  // IN (SELECT x + 1 ...)
        const std::string value = alias + "." + inner.name + (shifted ? " + 1" : "");
        const bool negated = random() % 3 == 0;
        return InSubQuery(a, value, table + " " + alias, where, negated);
      }
    }
  }

  // A value for column c of the target t (optionally reading u).
  Sql Value(std::mt19937_64& random, const std::string& t, const Column& c, bool joined) {
    const int shape = int(random() % (joined ? 6 : 5));
    if (shape == 0) return {"NULL", "NULL"};
    if (shape == 1) return Constant(random, c.kind);
    if (shape == 5) {
      const std::string v = c.kind == kText ? "u.g" : "u.w";
      return {v, v};
    }
    switch (c.kind) {
      case kInt: {
        if (shape == 2) return {t + ".i + 1", t + ".i + 1"};
        if (shape == 3) return {t + ".id", t + ".id"};
        return {t + ".i", t + ".i"};
      }
      case kFloat: {
        if (shape == 2) return {t + ".f + 0.5", t + ".f + 0.5"};
        if (shape == 3) return {t + ".i", t + ".i"};
        return {t + ".f * 2", t + ".f * 2"};
      }
      default: {
        if (shape == 2) return {"UPPER(" + t + ".s)", "UPPER(" + t + ".s)"};
        if (shape == 3) return {t + ".s", t + ".s"};
        return Constant(random, c.kind);
      }
    }
  }

  std::string Interval(std::mt19937_64& random) const {
    if (in_transaction_ || random() % 4) return {};
    return " COMMIT INTERVAL " + std::to_string(1 + random() % 3);
  }

  Sql Insert(std::mt19937_64& random) {
    const std::string t = Pick(random, kChanged);
    if (random() % 3) {
      // VALUES, all columns or a few (the rest NULL); ids stay distinct.
      const bool all = random() % 2;
      std::string names = "id", values = std::to_string(next_id_++);
      for (int k = 1; k < 4; ++k) {
        if (!all && random() % 2) continue;
        names += std::string(", ") + kColumns[k].name;
        values += ", " + (random() % 5 == 0 ? std::string("NULL") : Constant(random, kColumns[k].kind).engine);
      }
      const std::string sql = "INSERT INTO " + t + (all ? "" : " (" + names + ")") + " VALUES (" + values + ")";
      return {sql, sql};
    }
    // INSERT ... SELECT, from the same table too (it reads a copy).
    const std::string interval = Interval(random);
    if (random() % 3 == 0) {
      Sql where = Predicate(random, {"u"}, 1);
      return {"INSERT INTO " + t + " (id, i, f, s) SELECT u.id + 100, u.w, u.w, u.g FROM u WHERE " + where.engine +
                  interval,
              "INSERT INTO " + t + " (id, i, f, s) SELECT u.id + 100, u.w, u.w, u.g FROM u WHERE " + where.lite};
    }
    const std::string from = Pick(random, kChanged);
    Sql where = Predicate(random, {"x"}, 1);
    std::string select_e, select_l;
    if (random() % 2) {
      select_e = "*";
      select_l = "x.id, x.i, x.f, x.s";
    } else {
      select_e = select_l = "x.id + 1000, x.i + 1, x.f, x.s";
    }
    return {"INSERT INTO " + t + " SELECT " + select_e + " FROM " + from + " x WHERE " + where.engine + interval,
            "INSERT INTO " + t + " SELECT " + select_l + " FROM " + from + " x WHERE " + where.lite};
  }

  Sql Update(std::mt19937_64& random) {
    const std::string t = Pick(random, kChanged);
    const int join = int(random() % 4);  // 0, 1: none; 2: u (values from it); 3: the other changed table
    const std::string other = t == "t0" ? "t1" : "t0";
    std::vector<std::string> sources{t};
    Sql on;
    if (join == 2) {
      sources.push_back("u");
      on = Compare("=", t + ".i", "u.id", false);
    } else if (join == 3) {
      sources.push_back("x");
      on = Compare("=", t + ".i", "x.i", false);
    }
    std::string set_e, set_l;
    const int n = 1 + int(random() % 2);
    std::vector<int> targets;
    for (int k = 0; k < n; ++k) {
      const int col = int(random() % 4);
      if (std::find(targets.begin(), targets.end(), col) != targets.end()) continue;
      targets.push_back(col);
      Sql v = Value(random, t, kColumns[col], join == 2);
      set_e += std::string(set_e.empty() ? "" : ", ") + kColumns[col].name + " = " + v.engine;
      set_l += std::string(set_l.empty() ? "" : ", ") + kColumns[col].name + " = " + v.lite;
    }
    Sql where = random() % 4 ? Predicate(random, sources, 2) : Sql{};
    if (join >= 2) {
      where = where.engine.empty() ? on : Sql{on.engine + " AND " + where.engine, on.lite + " AND " + where.lite};
    }
    const std::string from_e = join == 2 ? " FROM " + t + ", u" : join == 3 ? " FROM " + t + ", " + other + " x" : "";
    const std::string from_l = join == 2 ? ", u" : join == 3 ? ", " + other + " x" : "";
    const std::string interval = Interval(random);
    // SQLite's rows are chosen first: a sub-query on t in its WHERE would
    // otherwise see the rows the statement changed already. Values come from
    // u's one row that matches the target row.
    return {
        "UPDATE " + t + " SET " + set_e + from_e + (where.engine.empty() ? "" : " WHERE " + where.engine) + interval,
        "UPDATE " + t + " SET " + set_l + (join == 2 ? " FROM u" : "") + " WHERE " + t + ".rowid IN (" + kTargets +
            ")" + (join == 2 ? " AND " + on.lite : ""),
        "SELECT DISTINCT " + t + ".rowid FROM " + t + from_l + (where.lite.empty() ? "" : " WHERE " + where.lite)};
  }

  Sql Delete(std::mt19937_64& random) {
    const std::string t = Pick(random, kChanged);
    const int join = int(random() % 4);  // 3: joined to u
    const std::string interval = Interval(random);
    if (join == 3) {
      Sql where = Compare("=", t + ".i", "u.id", false);
      if (random() % 2) {
        Sql more = Predicate(random, {t, "u"}, 1);
        where = {where.engine + " AND " + more.engine, where.lite + " AND " + more.lite};
      }
      return {"DELETE FROM " + t + ", u WHERE " + where.engine + interval,
              "DELETE FROM " + t + " WHERE rowid IN (" + kTargets + ")",
              "SELECT " + t + ".rowid FROM " + t + " WHERE EXISTS (SELECT 1 FROM u WHERE " + where.lite + ")"};
    }
    Sql where = join == 0 && random() % 3 == 0 ? Sql{} : Predicate(random, {t}, 2);
    return {"DELETE FROM " + t + (where.engine.empty() ? "" : " WHERE " + where.engine) + interval,
            "DELETE FROM " + t + " WHERE rowid IN (" + kTargets + ")",
            "SELECT " + t + ".rowid FROM " + t + (where.lite.empty() ? "" : " WHERE " + where.lite)};
  }

  // The next statement; transactions open and end around a few of them.
  Sql Generate(std::mt19937_64& random) {
    if (!in_transaction_ && random() % 12 == 0) {
      in_transaction_ = true;
      return {"START TRANSACTION", "BEGIN"};
    }
    if (in_transaction_ && random() % 5 == 0) {
      in_transaction_ = false;
      return random() % 2 ? Sql{"COMMIT", "COMMIT"} : Sql{"ROLLBACK", "ROLLBACK"};
    }
    switch (random() % 3) {
      case 0: return Insert(random);
      case 1: return Update(random);
      default: return Delete(random);
    }
  }

  // SQLite's statement, with its target rows named when they are chosen first.
  std::string LiteStatement(const Sql& sql) {
    if (sql.lite_targets.empty()) return sql.lite;
    std::string rowids;
    for (const Row& r : LiteRows(lite_, sql.lite_targets)) rowids += (rowids.empty() ? "" : ", ") + r;
    std::string out = sql.lite;
    out.replace(out.find(kTargets), std::string(kTargets).size(), rowids);
    return out;
  }

  // Runs one statement on both sides and compares; false (with a failure
  // added) when they differ.
  bool Step(const Sql& sql, const std::string& history) {
    int32_t affected = -1;
    std::string engine_error, lite_error;
    const bool engine_ok = EngineExec(sql.engine, affected, &engine_error);
    const bool lite_ok = LiteExec(LiteStatement(sql), &lite_error);
    const bool counted =
        sql.engine.rfind("INSERT", 0) == 0 || sql.engine.rfind("UPDATE", 0) == 0 || sql.engine.rfind("DELETE", 0) == 0;
    std::string problem;
    if (!engine_ok || !lite_ok) {
      problem = "failed: " + (engine_ok ? std::string("engine ran") : engine_error) + " / SQLite " +
                (lite_ok ? std::string("ran") : lite_error);
    } else if (counted && affected != sqlite3_changes(lite_)) {
      problem =
          "rows affected: engine " + std::to_string(affected) + ", SQLite " + std::to_string(sqlite3_changes(lite_));
    } else if (!folder_->IsRemote() || !folder_->InTransaction()) {
      // Statements run by a server change tables that are read back here
      // through a session of our own: what a transaction still open on the
      // server has changed shows once it ends.
      for (const char* t : kChanged) {
        const Rows e = EngineTable(t), l = LiteTable(t);
        if (e == l) continue;
        std::string a, b;
        for (const Row& r : l) b += "\n    " + r;
        for (const Row& r : e) a += "\n    " + r;
        problem = std::string("table ") + t + " differs\n  SQLite:" + b + "\n  engine:" + a;
        break;
      }
    }
    if (problem.empty()) return true;
    ADD_FAILURE() << problem << "\n  statement: " << sql.engine << "\n  SQLite:    " << sql.lite
                  << (sql.lite_targets.empty() ? "" : "\n  targets:   " + sql.lite_targets)
                  << "\n  statements before it in this round:" << history;
    return false;
  }

  // One round: fresh tables filled by random INSERTs, then `count` statements.
  bool Round(std::mt19937_64& random, int count) {
    DropTables();
    CreateTables();
    in_transaction_ = false;
    next_id_ = 1;
    std::string history;
    for (const char* t : kChanged) {
      const int rows = int(random() % 9);
      for (int r = 0; r < rows; ++r) {
        std::string values = std::to_string(next_id_++);
        for (int k = 1; k < 4; ++k)
          values += ", " + (random() % 5 == 0 ? std::string("NULL") : Constant(random, kColumns[k].kind).engine);
        const std::string sql = std::string("INSERT INTO ") + t + " VALUES (" + values + ")";
        if (!Step({sql, sql}, history)) return false;
        history += "\n    " + sql;
      }
    }
    for (int n = 0; n < count; ++n) {
      const Sql sql = Generate(random);
      if (!Step(sql, history)) return false;
      history += "\n    " + sql.engine;
    }
    if (in_transaction_) {
      in_transaction_ = false;
      if (!Step({"COMMIT", "COMMIT"}, history)) return false;
    }
    return true;
  }

  // A fixed sequence (statements in both dialects) on fresh tables.
  void Script(const std::vector<Sql>& statements) {
    DropTables();
    CreateTables();
    std::string history;
    for (const Sql& s : statements) {
      if (!Step(s, history)) return;
      history += "\n    " + s.engine;
    }
  }

  sqlite3* lite_ = nullptr;
  bool in_transaction_ = false;
  int next_id_ = 1;
  int sub_queries_ = 0;
};

// Sequences the random runs once found wrong, each reduced to what shows it.
TEST_F(ChangeDifferentialTest, SequencesOnceFoundWrong) {
  auto same = [](const std::string& sql) { return Sql{sql, sql}; };
  const std::vector<Sql> fill = {
      same("INSERT INTO t0 VALUES (1, 1, 1, 'B')"),      same("INSERT INTO t0 VALUES (2, 2, 0.5, 'c')"),
      same("INSERT INTO t1 VALUES (6, 1, 1.5, 'ab')"),   same("INSERT INTO t1 VALUES (7, NULL, 2, 'b')"),
      same("INSERT INTO t1 VALUES (8, 3, 2, 'c')"),      same("INSERT INTO t1 VALUES (9, -1, 1, 'B')"),
      same("INSERT INTO t1 VALUES (10, 2, NULL, NULL)"), same("INSERT INTO t1 VALUES (11, -1, 1.5, 'b')"),
      same("INSERT INTO t1 VALUES (14, 3, NULL, 'a')"),
  };
  struct Case {
    const char* what;
    Sql statement;
  };
  const Case cases[] = {
      // The IN sub-query is a live result over t0; its condition is placed
      // on an index of t0 whose field the live columns do not include (the
      // index could not be set up: "index corrupt").
      {"live sub-query filtered by an index",
       {"DELETE FROM t1 WHERE t1.s IN (SELECT q.s FROM t0 q WHERE q.s = 'B' OR q.i = 2)",
        "DELETE FROM t1 WHERE EXISTS (SELECT 1 FROM t0 q WHERE ((q.s IS 'B') OR (q.i IS 2)) AND q.s IS t1.s)"}},
      // The change takes row 8 out of the filter on t1; the walk then passed
      // row 10 by.
      {"changed row leaves the filter",
       {"UPDATE t1 SET f = t1.f * 2, s = 'm' FROM t1, u WHERE t1.i = u.id AND NOT (t1.i <= t1.f)",
        "UPDATE t1 SET f = t1.f * 2, s = 'm' FROM u WHERE (t1.i IS u.id) AND NOT (COALESCE(t1.i <= t1.f, t1.i IS NULL "
        "AND t1.f IS NULL))"}},
      {"changed rows leave an index filter",
       {"UPDATE t1 SET i = -5 WHERE t1.i >= -1", "UPDATE t1 SET i = -5 WHERE COALESCE(t1.i >= -1, 0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Sql> script = fill;
    script.push_back(c.statement);
    Script(script);
  }
}

TEST_F(ChangeDifferentialTest, RandomChangesAgreeWithSqliteStress) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(SeedTrace(seed));
  std::mt19937_64 random(seed);
  const long rounds = StressSize(400, 5);
  for (long r = 0; r < rounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    if (!Round(random, 40)) break;
  }
}

}  // namespace
}  // namespace kvdb::test

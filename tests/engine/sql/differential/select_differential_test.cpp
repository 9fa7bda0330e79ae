// SELECT against SQLite: seeded random tables (NULLs, duplicates, empty
// tables; integers, floats, texts, dates) are loaded into both engines, and
// seeded random SELECTs in the dialect both share run on both. Results are
// compared as multisets, and in order where an ORDER BY over every column
// fixes it. A failure prints the seed and the statement.
//
// Where the two dialects differ, the statement given to SQLite is
// translated, never avoided. The differences, in one place:
//
// | this engine                                   | SQLite terms used                        |
// |-----------------------------------------------|------------------------------------------|
// | comparisons are never NULL: NULL = NULL is    | a = b     -> a IS b                      |
// | True, NULL <> x is True unless both are NULL  | a <> b    -> a IS NOT b                  |
// | <, > with a NULL number are False; <=, >= are | a < b     -> COALESCE(a < b, 0)          |
// | True only when both are NULL                  | a <= b    -> COALESCE(a <= b, a IS NULL  |
// |                                               |              AND b IS NULL)              |
// | for <, >, <=, >= a NULL text is the empty     | COALESCE(a, '') < COALESCE(b, '')        |
// | text                                          |                                          |
// | BETWEEN is >= AND <= under those rules        | the two comparisons translated           |
// | IN (list) is = against each item: NULL IN     | a IS v1 OR a IS v2 ...                   |
// | (NULL) is True                                |                                          |
// | IN (SELECT ...) answers as the list of the    | EXISTS (SELECT 1 ... AND c IS a)         |
// | sub-query's values                            |                                          |
// | LIKE with a NULL operand is False             | COALESCE(a LIKE p, 0)                    |
// | LIKE compares case as the engine's locale 0   | PRAGMA case_sensitive_like as probed     |
// | does                                          |                                          |
// | AVG of integers truncates (integer division)  | CAST(AVG(x) AS INTEGER)                  |
// | JOIN ... ON names only earlier tables         | (the generator only writes such ONs)     |
// | a JOIN whose ON names an earlier table is     | the same nesting written out:            |
// | nested below it: a LEFT JOIN b ON a.x = b.x   | a LEFT JOIN (b JOIN c ON b.y = c.y)      |
// | JOIN c ON b.y = c.y keeps a's rows without b  | ON a.x = b.x                             |
// | an unqualified column found in two tables     | (the generator qualifies every column)   |
// | takes the first                               |                                          |
// | INTERSECT ALL, EXCEPT ALL                     | operands run on SQLite, the multiset     |
// |                                               | operation done here                      |
// | ORDER BY ... TOP n                            | ORDER BY ... LIMIT n                     |
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/sql/differential/differential_support.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/sql_fixture.h"

namespace kvdb::test {
namespace {

using namespace differential;

enum ColumnKind { kInt, kFloat, kText, kDate };
struct Column {
  const char* name;
  ColumnKind kind;
};
constexpr Column kColumns[] = {{"id", kInt}, {"i", kInt}, {"f", kFloat}, {"s", kText}, {"d", kDate}};
constexpr int kTables = 4;

class SelectDifferentialTest : public SqlTest {
 protected:
  SelectDifferentialTest() {
    EXPECT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
    // The engine's LIKE under locale 0: case-sensitive or not, SQLite is told the same.
    const bool sensitive = !MatchesLikePattern(0, "A", "a", 0);
    Lite(std::string("PRAGMA case_sensitive_like = ") + (sensitive ? "ON" : "OFF"));
  }
  ~SelectDifferentialTest() override { sqlite3_close(lite_); }

  void Lite(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(lite_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  }

  Rows LiteRows(const std::string& sql) { return differential::LiteRows(lite_, sql); }

  Rows EngineRows(const std::string& sql) {
    auto s = NewStatement();
    s->Prepare(sql);
    TDataCursor* c = s->Execute({}, nullptr, 0, false, nullptr);
    Rows rows;
    if (!c) return rows;
    // The columns shown: the query's own list where the statement ran here,
    // the result's visible fields where only the server knows the query.
    std::vector<int32_t> columns;
    if (const TDataQuery* q = s->Query()) {
      for (const auto& f : q->ResultFields)
        if (!f->HiddenAggregate) columns.push_back(f->ResultFieldNumber);
    } else {
      for (uint32_t n = 1; n <= c->GetFieldCount(); ++n)
        if (!c->GetFieldDescriptor(int32_t(n)).IsHidden()) columns.push_back(int32_t(n));
    }
    std::vector<uint8_t> buf = c->CreateRecordBuffer();
    std::vector<uint8_t> value(1024);
    c->SetToBegin();
    while (c->GetNextRecord(buf.data()) == 0) {
      Row r;
      bool first = true;
      for (const int32_t column : columns) {
        if (!first) r += "|";
        first = false;
        bool null = false;
        std::fill(value.begin(), value.end(), uint8_t(0));
        c->GetFieldValue(column, buf.data(), null, value.data());
        if (null) {
          r += "NULL";
          continue;
        }
        const FieldDescriptor& d = c->GetFieldDescriptor(column);
        switch (d.data_type) {
          case dtSmallInt: r += Number(int16_t(GetU16(value.data()))); break;
          case dtWord:
          case dtBoolean: r += Number(GetU16(value.data())); break;
          case dtInteger:
          case dtDate: r += Number(GetI32(value.data())); break;
          case dtLargeInt: r += Number(double(GetI64(value.data()))); break;
          case dtFloat: r += Number(GetF64(value.data())); break;
          case dtString: r += "'" + std::string(reinterpret_cast<const char*>(value.data())) + "'"; break;
          default: r += "?"; break;
        }
      }
      rows.push_back(r);
    }
    return rows;
  }

  // ---- tables ----

  void LoadTables(std::mt19937_64& random) {
    for (int t = 0; t < kTables; ++t) {
      const std::string name = "t" + std::to_string(t);
      // Made and filled through the files: a remote run reads them through the server.
      TDataDirectory* files = ReadFolder();
      Lite("CREATE TABLE " + name + " (id INTEGER, i INTEGER, f REAL, s TEXT, d INTEGER)");
      const int rows = t == 3 && random() % 3 == 0 ? 0 : int(random() % 9);  // empty tables too
      static const char* kTexts[] = {"a", "b", "ab", "B", "ba", "abc"};
      CreateFilledTable(files, name,
                        MakeStructure({{.name = "id"},
                                       {.name = "i"},
                                       {.name = "f", .type = dtFloat},
                                       {.name = "s", .type = dtString, .size = 8},
                                       {.name = "d", .type = dtDate}}),
                        rows, [&](TDataCursor& c, uint8_t* rec, int r) {
                          std::string values = std::to_string(r + 1);
                          SetInt(c, rec, 1, r + 1);
                          auto null = [&]() { return random() % 5 == 0; };
                          if (null()) {
                            SetNull(c, rec, 2);
                            values += ", NULL";
                          } else {
                            const int v = int(random() % 5) - 1;  // duplicates
                            SetInt(c, rec, 2, v);
                            values += ", " + std::to_string(v);
                          }
                          if (null()) {
                            SetNull(c, rec, 3);
                            values += ", NULL";
                          } else {
                            // Halves and whole numbers, so FLOAT = INTEGER finds matches.
                            const double v = double(int(random() % 8) - 2) / 2;
                            uint8_t bytes[8];
                            PutF64(bytes, v);
                            c.SetFieldValue(3, rec, false, false, bytes);
                            values += ", " + Number(v);
                          }
                          if (null()) {
                            SetNull(c, rec, 4);
                            values += ", NULL";
                          } else {
                            const char* v = kTexts[random() % std::size(kTexts)];
                            SetText(c, rec, 4, v);
                            values += std::string(", '") + v + "'";
                          }
                          if (null()) {
                            SetNull(c, rec, 5);
                            values += ", NULL";
                          } else {
                            const int v = 738000 + int(random() % 4);
                            SetInt(c, rec, 5, v);
                            values += ", " + std::to_string(v);
                          }
                          Lite("INSERT INTO " + name + " VALUES (" + values + ")");
                        });
    }
  }

  // ---- statements ----

  struct Source {
    int table;
    std::string alias;
  };

  static std::string Col(const Source& s, const Column& c) { return s.alias + "." + c.name; }

  static Sql Constant(std::mt19937_64& random, ColumnKind kind) {
    switch (kind) {
      case kInt: return IntConstant(random);
      case kFloat: return FloatConstant(random);
      case kText: {
        static const char* kTexts[] = {"a", "ab", "b", "B", "c"};
        const std::string v = std::string("'") + kTexts[random() % std::size(kTexts)] + "'";
        return {v, v};
      }
      default: return {"NULL", "NULL"};
    }
  }

  Sql Predicate(std::mt19937_64& random, const std::vector<Source>& sources, int depth) {
    const int shape = int(random() % (depth > 0 ? 10 : 7));
    if (shape >= 7) return Compound(shape, [&] { return Predicate(random, sources, depth - 1); });
    const Source& s = Pick(random, sources);
    const Column& c = kColumns[1 + random() % 4];
    const std::string a = Col(s, c);
    static const std::vector<std::string> kOps{"=", "<>", "<", ">", "<=", ">="};
    switch (shape) {
      case 0:
      case 1: {
        // Against a constant or a column of the same family (INTEGER with FLOAT).
        if (c.kind == kDate || random() % 2) {
          const Source& o = Pick(random, sources);
          const Column& oc = c.kind == kInt || c.kind == kFloat ? kColumns[1 + random() % 2] : c;
          return Compare(Pick(random, kOps), a, Col(o, oc), c.kind == kText);
        }
        Sql k = Constant(random, c.kind);
        Sql out = Compare(Pick(random, kOps), a, k.engine, c.kind == kText);
        return out;
      }
      case 2: {
        if (c.kind == kDate) return {a + " IS NULL", a + " IS NULL"};
        Sql lo = Constant(random, c.kind), hi = Constant(random, c.kind);
        Sql ge = Compare(">=", a, lo.engine, c.kind == kText), le = Compare("<=", a, hi.engine, c.kind == kText);
        const bool negated = random() % 3 == 0;
        Sql out{a + (negated ? " NOT" : "") + " BETWEEN " + lo.engine + " AND " + hi.engine,
                "(" + ge.lite + " AND " + le.lite + ")"};
        if (negated) out.lite = "NOT " + out.lite;
        return out;
      }
      case 3: {
        if (c.kind == kDate) return {a + " IS NOT NULL", a + " IS NOT NULL"};
        return InList(random, a, [&] { return Constant(random, c.kind); });
      }
      case 4: {
        if (c.kind != kText) return {a + " IS NULL", a + " IS NULL"};
        // The bare "%" is folded where the condition is placed as a filter,
        // and must still refuse NULL texts as the row test does.
        static const char* kPatterns[] = {"a%", "%b", "_b%", "%a%", "ab", "%"};
        return Like(a, Pick(random, kPatterns));
      }
      case 5: {
        return NullTest(a, random() % 2);
      }
      default: {
        // IN (SELECT ...) over another table, answered as the list of its values.
        const int t = int(random() % kTables);
        const Column& inner = c.kind == kInt || c.kind == kFloat ? kColumns[1 + random() % 2] : c;
        Source sub{t, "q" + std::to_string(sub_queries_++)};
        Sql where = Predicate(random, {sub}, 0);
        const bool negated = random() % 3 == 0;
        return InSubQuery(a, Col(sub, inner), "t" + std::to_string(t) + " " + sub.alias, where, negated);
      }
    }
  }

  // FROM with joins; `sources` receives the tables in order. SQLite is
  // given the joins nested as this engine nests them: a JOIN whose ON names
  // an earlier table hangs below that table (a LEFT JOIN (b JOIN c ON ...)
  // ON ...), a table after ", " is joined to everything before it.
  Sql From(std::mt19937_64& random, std::vector<Source>& sources, Sql& join_where) {
    const int n = 1 + int(random() % 4);
    struct Node {
      std::string table;
      int parent = -1;  // -1: the first table, or a table after ", "
      std::string word;
      std::string on;
    };
    std::vector<Node> nodes;
    std::string engine;
    for (int k = 0; k < n; ++k) {
      Source s{int(random() % kTables), "x" + std::to_string(k)};
      const std::string table = "t" + std::to_string(s.table) + " " + s.alias;
      Node node{table};
      if (k == 0) {
        engine = table;
      } else {
        // ON names an earlier table, also on a FLOAT = INTEGER key.
        const int earlier = int(random() % sources.size());
        const Column& a = kColumns[1 + random() % 2];
        const Column& b = kColumns[1 + random() % 2];
        Sql on = Compare("=", Col(sources[size_t(earlier)], a), Col(s, b), false);
        switch (random() % 3) {
          case 0:
            engine += " JOIN " + table + " ON " + on.engine;
            node = {table, earlier, "JOIN", on.lite};
            break;
          case 1:
            engine += " LEFT JOIN " + table + " ON " + on.engine;
            node = {table, earlier, "LEFT JOIN", on.lite};
            break;
          default:
            engine += ", " + table;
            join_where.engine += std::string(join_where.engine.empty() ? "" : " AND ") + on.engine;
            join_where.lite += std::string(join_where.lite.empty() ? "" : " AND ") + on.lite;
            break;
        }
      }
      nodes.push_back(node);
      sources.push_back(s);
    }
    std::function<std::string(int)> nested = [&](int k) {
      std::string text = nodes[size_t(k)].table;
      bool children = false;
      for (int c = k + 1; c < n; ++c) {
        if (nodes[size_t(c)].parent != k) continue;
        children = true;
        text += " " + nodes[size_t(c)].word + " " + nested(c) + " ON " + nodes[size_t(c)].on;
      }
      return children && k > 0 ? "(" + text + ")" : text;
    };
    std::string lite = nested(0);
    for (int k = 1; k < n; ++k) {
      if (nodes[size_t(k)].parent == -1) lite += " CROSS JOIN " + nested(k);
    }
    return {engine, lite};
  }

  struct Statement {
    Sql sql;
    bool ordered = false;
    // Set operations whose result is computed here from operand rows.
    std::vector<std::pair<int, std::string>> operands;  // (operation, SQLite text)
  };

  Statement Generate(std::mt19937_64& random) {
    Statement st;
    const int kind = int(random() % 4);
    if (kind == 3) {
      // A set operation over two or three one-column operands.
      const ColumnKind k = random() % 2 ? kInt : kText;
      const int count = 2 + int(random() % 2);
      std::string engine;
      for (int o = 0; o < count; ++o) {
        Source s{int(random() % kTables), "x0"};
        const Column& c = k == kInt ? kColumns[1] : kColumns[3];
        Sql where = Predicate(random, {s}, 1);
        const std::string body = "SELECT " + Col(s, c) + " FROM t" + std::to_string(s.table) + " x0 WHERE ";
        static const char* kNames[] = {"", "UNION", "UNION ALL", "INTERSECT", "INTERSECT ALL", "EXCEPT", "EXCEPT ALL"};
        const int op = o == 0 ? 0 : 1 + int(random() % 6);
        if (o) engine += std::string(" ") + kNames[op] + " ";
        engine += body + where.engine;
        st.operands.push_back({op, body + where.lite});
      }
      st.sql.engine = engine;
      return st;
    }
    std::vector<Source> sources;
    Sql join_where;
    Sql from = From(random, sources, join_where);
    Sql where = random() % 4 ? Predicate(random, sources, 2) : Sql{};
    if (!join_where.engine.empty()) {
      where = where.engine.empty() ? join_where
                                   : Sql{join_where.engine + " AND (" + where.engine + ")",
                                         join_where.lite + " AND (" + where.lite + ")"};
    }
    const std::string where_e = where.engine.empty() ? "" : " WHERE " + where.engine;
    const std::string where_l = where.lite.empty() ? "" : " WHERE " + where.lite;
    if (kind == 2) {
      // Grouping with aggregates.
      const Source& g = Pick(random, sources);
      const Column& gc = kColumns[1 + random() % 4];
      const Source& v = Pick(random, sources);
      const Column& num = kColumns[1 + random() % 2];
      const Column& any = kColumns[1 + random() % 4];
      const bool grouped = random() % 4 != 0;
      const std::string key = Col(g, gc);
      std::string sel_e = "COUNT(*), SUM(" + Col(v, num) + "), MIN(" + Col(v, any) + "), MAX(" + Col(v, any) +
                          "), COUNT(" + Col(v, any) + "), AVG(" + Col(v, num) + ")";
      std::string avg = num.kind == kInt ? "CAST(AVG(" + Col(v, num) + ") AS INTEGER)" : "AVG(" + Col(v, num) + ")";
      std::string sel_l = "COUNT(*), SUM(" + Col(v, num) + "), MIN(" + Col(v, any) + "), MAX(" + Col(v, any) +
                          "), COUNT(" + Col(v, any) + "), " + avg;
      st.sql.engine = "SELECT " + (grouped ? key + ", " : std::string()) + sel_e + " FROM " + from.engine + where_e;
      st.sql.lite = "SELECT " + (grouped ? key + ", " : std::string()) + sel_l + " FROM " + from.lite + where_l;
      if (grouped) {
        st.sql.engine += " GROUP BY " + key;
        st.sql.lite += " GROUP BY " + key;
        if (random() % 2) {
          const std::string limit = std::to_string(random() % 3);
          Sql h = random() % 2 ? Compare(">", "COUNT(*)", limit, false)
                               : Compare(">=", "SUM(" + Col(v, num) + ")", limit, false);
          st.sql.engine += " HAVING " + h.engine;
          st.sql.lite += " HAVING " + h.lite;
        }
      }
      return st;
    }
    // Plain or DISTINCT rows, sometimes fully ordered.
    std::string list;
    const int n = 1 + int(random() % 3);
    for (int k = 0; k < n; ++k) {
      list += std::string(k ? ", " : "") + Col(Pick(random, sources), kColumns[random() % 5]);
    }
    const bool distinct = kind == 1;
    st.sql.engine = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + list + " FROM " + from.engine + where_e;
    st.sql.lite = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + list + " FROM " + from.lite + where_l;
    if (random() % 3 == 0) {
      std::string order;
      for (int k = 1; k <= n; ++k)
        order += std::string(k > 1 ? ", " : "") + std::to_string(k) + (random() % 2 ? " DESC" : "");
      st.sql.engine += " ORDER BY " + order;
      st.sql.lite += " ORDER BY " + order;
      st.ordered = true;
      if (random() % 2) {
        // The first rows in that order; ties are equal rows.
        const std::string n = std::to_string(1 + random() % 4);
        st.sql.engine += " TOP " + n;
        st.sql.lite += " LIMIT " + n;
      }
    }
    return st;
  }

  Rows Expected(const Statement& st) {
    if (st.operands.empty()) return LiteRows(st.sql.lite);
    auto distinct = [](Rows r) {
      std::sort(r.begin(), r.end());
      r.erase(std::unique(r.begin(), r.end()), r.end());
      return r;
    };
    Rows result = LiteRows(st.operands[0].second);
    for (size_t o = 1; o < st.operands.size(); ++o) {
      Rows other = LiteRows(st.operands[o].second);
      const int op = st.operands[o].first;
      std::map<Row, long> count;
      switch (op) {
        case 1:
          result.insert(result.end(), other.begin(), other.end());
          result = distinct(result);
          break;
        case 2: result.insert(result.end(), other.begin(), other.end()); break;
        case 3: {
          Rows a = distinct(result), b = distinct(other), out;
          std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
          result = out;
          break;
        }
        case 4: {
          std::sort(result.begin(), result.end());
          std::sort(other.begin(), other.end());
          Rows out;
          std::set_intersection(result.begin(), result.end(), other.begin(), other.end(), std::back_inserter(out));
          result = out;
          break;
        }
        case 5: {
          Rows a = distinct(result), b = distinct(other), out;
          std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
          result = out;
          break;
        }
        default: {
          std::sort(result.begin(), result.end());
          std::sort(other.begin(), other.end());
          Rows out;
          std::set_difference(result.begin(), result.end(), other.begin(), other.end(), std::back_inserter(out));
          result = out;
          break;
        }
      }
    }
    return result;
  }

  sqlite3* lite_ = nullptr;
  int sub_queries_ = 0;  // every sub-query its own correlation name
};

TEST_F(SelectDifferentialTest, RandomSelectsAgreeWithSqliteStress) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(SeedTrace(seed));
  std::mt19937_64 random(seed);
  LoadTables(random);
  const long statements = StressSize(5000, 300);
  int failures = 0;
  for (long n = 0; n < statements && failures < 5; ++n) {
    const Statement st = Generate(random);
    Rows expected = Expected(st);
    Rows actual;
    try {
      actual = EngineRows(st.sql.engine);
    } catch (const EKVDBEngineError& e) {
      ADD_FAILURE() << "engine error " << e.ErrorCode() << ": " << e.ErrorMessage() << "\n  " << st.sql.engine;
      ++failures;
      continue;
    }
    if (!st.ordered) {
      std::sort(expected.begin(), expected.end());
      std::sort(actual.begin(), actual.end());
    }
    if (actual != expected) {
      std::string e, a;
      for (const Row& r : expected) e += "\n    " + r;
      for (const Row& r : actual) a += "\n    " + r;
      ADD_FAILURE() << "statement " << n << ":\n  " << st.sql.engine << "\n  SQLite: " << st.sql.lite
                    << "\n  expected:" << e << "\n  actual:" << a;
      ++failures;
    }
  }
}

// Joins of several tables whose answers do not depend on where a condition
// is tested or how a joined table is searched: conditions of one table and of
// two, joins that find nothing, NULLs and duplicates among the join keys (the
// tables have no index, so every equality join reads its inner table from
// memory or a filter).
TEST_F(SelectDifferentialTest, JoinPlacementCasesAgreeWithSqlite) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(SeedTrace(seed));
  std::mt19937_64 random(seed);
  LoadTables(random);
  // {engine, SQLite}; SQLite compares with IS, as the engine compares NULLs.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT x0.id, x1.id, x2.id FROM t0 x0, t1 x1, t2 x2 WHERE x0.i = x1.i AND x1.i = x2.i",
       "SELECT x0.id, x1.id, x2.id FROM t0 x0, t1 x1, t2 x2 WHERE x0.i IS x1.i AND x1.i IS x2.i"},
      {"SELECT x0.id, x1.id, x2.id FROM t0 x0, t1 x1, t2 x2 WHERE x0.i = x1.i AND x1.id = x2.i AND x0.f > 0 AND "
       "x2.s = 'a'",
       "SELECT x0.id, x1.id, x2.id FROM t0 x0, t1 x1, t2 x2 WHERE x0.i IS x1.i AND x1.id IS x2.i AND "
       "COALESCE(x0.f > 0, 0) AND x2.s IS 'a'"},
      {"SELECT COUNT(*), SUM(x0.id) FROM t0 x0, t1 x1, t2 x2 WHERE x1.i = x2.i + 100",
       "SELECT COUNT(*), SUM(x0.id) FROM t0 x0, t1 x1, t2 x2 WHERE x1.i IS x2.i + 100"},
      {"SELECT COUNT(*) FROM t0 x0, t1 x1, t2 x2, t0 x3 WHERE x1.i = x2.id AND x2.i = x3.i AND x3.i > 50",
       "SELECT COUNT(*) FROM t0 x0, t1 x1, t2 x2, t0 x3 WHERE x1.i IS x2.id AND x2.i IS x3.i AND "
       "COALESCE(x3.i > 50, 0)"},
      {"SELECT x0.id, x5.id FROM t0 x0, t1 x1, t2 x2, t3 x3, t1 x4, t2 x5 WHERE x0.id = x1.i AND x1.id = x2.i "
       "AND x2.id = x3.i AND x3.id = x4.i AND x4.id = x5.i AND x1.f >= 0 AND x4.s <> 'a'",
       "SELECT x0.id, x5.id FROM t0 x0, t1 x1, t2 x2, t3 x3, t1 x4, t2 x5 WHERE x0.id IS x1.i AND x1.id IS x2.i "
       "AND x2.id IS x3.i AND x3.id IS x4.i AND x4.id IS x5.i AND COALESCE(x1.f >= 0, 0) AND "
       "x4.s IS NOT 'a'"},
      {"SELECT x0.id, x1.id, x2.id FROM t0 x0, t1 x1, t2 x2 WHERE x0.i = x2.i AND x1.f < x2.f",
       "SELECT x0.id, x1.id, x2.id FROM t0 x0, t1 x1, t2 x2 WHERE x0.i IS x2.i AND COALESCE(x1.f < x2.f, 0)"},
      {"SELECT x0.id, x1.id FROM t0 x0 LEFT JOIN t1 x1 ON x0.i = x1.i",
       "SELECT x0.id, x1.id FROM t0 x0 LEFT JOIN t1 x1 ON x0.i IS x1.i"},
      {"SELECT x0.id, x1.id FROM t0 x0 LEFT JOIN t1 x1 ON x0.i = x1.i WHERE x1.f IS NULL",
       "SELECT x0.id, x1.id FROM t0 x0 LEFT JOIN t1 x1 ON x0.i IS x1.i WHERE x1.f IS NULL"},
      {"SELECT x0.id, x1.id, x2.id FROM t0 x0 LEFT JOIN t1 x1 ON x0.i = x1.i, t2 x2 WHERE x2.i > 50",
       "SELECT x0.id, x1.id, x2.id FROM t0 x0 LEFT JOIN t1 x1 ON x0.i IS x1.i CROSS JOIN t2 x2 WHERE "
       "COALESCE(x2.i > 50, 0)"},
      {"SELECT x0.id, x1.id, x2.id FROM t0 x0 LEFT JOIN t1 x1 ON x0.i = x1.i + 100, t2 x2 WHERE x0.i = x2.i",
       "SELECT x0.id, x1.id, x2.id FROM t0 x0 LEFT JOIN t1 x1 ON x0.i IS x1.i + 100 CROSS JOIN t2 x2 WHERE "
       "x0.i IS x2.i"},
      {"SELECT DISTINCT x0.i, x2.i FROM t0 x0, t1 x1, t2 x2 WHERE x0.i = x1.i AND x1.i = x2.i OR x0.id = x2.id",
       "SELECT DISTINCT x0.i, x2.i FROM t0 x0, t1 x1, t2 x2 WHERE x0.i IS x1.i AND x1.i IS x2.i OR x0.id IS x2.id"},
      {"SELECT x1.i, COUNT(*) FROM t0 x0, t1 x1, t2 x2 WHERE x0.id = x1.i AND x2.i = x1.i GROUP BY x1.i",
       "SELECT x1.i, COUNT(*) FROM t0 x0, t1 x1, t2 x2 WHERE x0.id IS x1.i AND x2.i IS x1.i GROUP BY x1.i"},
  };
  for (const auto& [engine, lite] : cases) {
    SCOPED_TRACE(engine);
    Rows expected = LiteRows(lite);
    Rows actual = EngineRows(engine);
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);
  }
}

// Seeded random chains of three to six tables: equality links on columns
// with NULLs and duplicates, some tables joined to everything before them,
// conditions of one table, and now and then a condition of two tables that
// no pair of rows meets.
TEST_F(SelectDifferentialTest, RandomJoinChainsAgreeWithSqliteStress) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(SeedTrace(seed));
  std::mt19937_64 random(seed);
  LoadTables(random);
  const long statements = StressSize(2000, 150);
  int failures = 0;
  for (long n = 0; n < statements && failures < 5; ++n) {
    const int count = 3 + int(random() % 4);
    std::vector<Source> sources;
    std::string from;
    std::vector<Sql> parts;
    for (int k = 0; k < count; ++k) {
      Source s{int(random() % kTables), "x" + std::to_string(k)};
      from += std::string(k ? ", " : "") + "t" + std::to_string(s.table) + " " + s.alias;
      if (k > 0 && random() % 4 != 0) {
        const Source& earlier = sources[random() % sources.size()];
        parts.push_back(Compare("=", Col(earlier, kColumns[random() % 2]), Col(s, kColumns[random() % 2]), false));
      }
      sources.push_back(s);
    }
    const int singles = int(random() % 3);
    for (int k = 0; k < singles; ++k) parts.push_back(Predicate(random, {Pick(random, sources)}, 0));
    if (random() % 3 == 0) {
      const std::string a = Col(Pick(random, sources), kColumns[1]);
      const std::string b = Col(Pick(random, sources), kColumns[1]);
      parts.push_back({a + " = " + b + " + 100", "(" + a + " IS " + b + " + 100)"});
    }
    std::string where_e, where_l;
    for (const Sql& p : parts) {
      where_e += std::string(where_e.empty() ? " WHERE " : " AND ") + p.engine;
      where_l += std::string(where_l.empty() ? " WHERE " : " AND ") + p.lite;
    }
    const std::string list = random() % 2 ? "COUNT(*), SUM(x0.id)"
                                          : Col(Pick(random, sources), kColumns[0]) + ", " +
                                                Col(Pick(random, sources), kColumns[1 + random() % 4]);
    const std::string engine = "SELECT " + list + " FROM " + from + where_e;
    const std::string lite = "SELECT " + list + " FROM " + from + where_l;
    Rows expected = LiteRows(lite);
    Rows actual;
    try {
      actual = EngineRows(engine);
    } catch (const EKVDBEngineError& e) {
      ADD_FAILURE() << "engine error " << e.ErrorCode() << ": " << e.ErrorMessage() << "\n  " << engine;
      ++failures;
      continue;
    }
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    if (actual != expected) {
      ADD_FAILURE() << "statement " << n << ":\n  " << engine << "\n  SQLite: " << lite;
      ++failures;
    }
  }
}

// Chains of ten to sixty-four small tables of different sizes, each linked
// by one equality to a table before it in a shuffled order, the links written
// in another shuffled order, with one condition of a table against a
// constant. Most links follow
// a key (a row finds at most one partner), some run against it (a row finds
// several), so the answers stay small while the order the tables are walked
// in decides whether the join finishes at all.
class ManyTableJoinTest : public SelectDifferentialTest {
 protected:
  static constexpr int kMany = 64;
  static constexpr int kValues = 12;  // a and b hold 1 to 12; a table's keys (id) run from 1 to 4..13

  void LoadManyTables(std::mt19937_64& random) {
    for (int t = 0; t < kMany; ++t) {
      const std::string name = "m" + std::to_string(t);
      Lite("CREATE TABLE " + name + " (id INTEGER, a INTEGER, b INTEGER)");
      const int rows = 4 + int(random() % 10);  // tables of fewer rows take the lead
      CreateFilledTable(ReadFolder(), name, MakeStructure({{.name = "id"}, {.name = "a"}, {.name = "b"}}), rows,
                        [&](TDataCursor& c, uint8_t* rec, int r) {
                          std::string values = std::to_string(r + 1);
                          SetInt(c, rec, 1, r + 1);
                          for (int32_t field = 2; field <= 3; ++field) {
                            if (random() % 12 == 0) {
                              SetNull(c, rec, field);
                              values += ", NULL";
                            } else {
                              const int v = 1 + int(random() % kValues);
                              SetInt(c, rec, field, v);
                              values += ", " + std::to_string(v);
                            }
                          }
                          Lite("INSERT INTO " + name + " VALUES (" + values + ")");
                        });
    }
  }

  Sql ManyTableJoin(std::mt19937_64& random, int count) {
    std::vector<int> tables(kMany);
    for (int t = 0; t < kMany; ++t) tables[size_t(t)] = t;
    std::shuffle(tables.begin(), tables.end(), random);
    tables.resize(size_t(count));
    const auto alias = [&](int k) { return "m" + std::to_string(tables[size_t(k)]); };
    std::vector<Sql> links;
    for (int k = 1; k < count; ++k) {
      const std::string earlier = alias(int(random() % uint64_t(k)));
      const std::string column = random() % 2 ? ".a" : ".b";
      if (random() % 4 == 0) {
        links.push_back(Compare("=", alias(k) + column, earlier + ".id", false));
      } else {
        links.push_back(Compare("=", earlier + column, alias(k) + ".id", false));
      }
    }
    std::shuffle(links.begin(), links.end(), random);
    const std::string constant = alias(int(random() % uint64_t(count))) + ".b";
    const std::string bound = std::to_string(2 + random() % 6);
    links.insert(links.begin() + long(random() % (links.size() + 1)), Compare(">", constant, bound, false));
    std::vector<std::string> from;
    for (int k = 0; k < count; ++k) from.push_back(alias(k));
    std::shuffle(from.begin(), from.end(), random);
    Sql out;
    const std::string list =
        random() % 2 ? "COUNT(*), SUM(" + alias(0) + ".id), SUM(" + alias(count - 1) + ".a)"
                     : alias(int(random() % uint64_t(count))) + ".id, " + alias(int(random() % uint64_t(count))) + ".b";
    out.engine = out.lite = "SELECT " + list + " FROM ";
    for (size_t k = 0; k < from.size(); ++k) {
      out.engine += (k ? ", " : "") + from[k];
      out.lite += (k ? ", " : "") + from[k];
    }
    for (size_t k = 0; k < links.size(); ++k) {
      out.engine += (k ? " AND " : " WHERE ") + links[k].engine;
      out.lite += (k ? " AND " : " WHERE ") + links[k].lite;
    }
    return out;
  }

  void CheckManyTableJoins(long statements) {
    const uint64_t seed = TestSeed();
    SCOPED_TRACE(SeedTrace(seed));
    std::mt19937_64 random(seed);
    LoadManyTables(random);
    int failures = 0;
    for (long n = 0; n < statements && failures < 5; ++n) {
      const int count = 10 + int(random() % (kMany - 9));
      const Sql sql = ManyTableJoin(random, n == 0 ? kMany : count);
      Rows expected = LiteRows(sql.lite);
      Rows actual;
      try {
        actual = EngineRows(sql.engine);
      } catch (const EKVDBEngineError& e) {
        ADD_FAILURE() << "engine error " << e.ErrorCode() << ": " << e.ErrorMessage() << "\n  " << sql.engine;
        ++failures;
        continue;
      }
      std::sort(expected.begin(), expected.end());
      std::sort(actual.begin(), actual.end());
      if (actual != expected) {
        ADD_FAILURE() << "statement " << n << ":\n  " << sql.engine << "\n  SQLite: " << sql.lite;
        ++failures;
      }
    }
  }
};

TEST_F(ManyTableJoinTest, RandomChainsOfManyTablesAgreeWithSqliteStress) { CheckManyTableJoins(StressSize(300, 12)); }

}  // namespace
}  // namespace kvdb::test

// What the differential tests share: values written as one canonical text
// on both sides, SQLite's rows read in that text, and the comparisons of
// this engine translated into SQLite's terms (the table of differences is in
// select_differential_test.cpp).
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kvdb::test::differential {

using Row = std::string;  // canonical values joined with "|"
using Rows = std::vector<Row>;

// One generated piece of SQL in both dialects. A data change whose target
// rows SQLite must choose before it changes any (see the change test) names
// them by `lite_targets`, a query of their rowids run first; its answer
// replaces kTargets in `lite`.
struct Sql {
  std::string engine;
  std::string lite;
  std::string lite_targets = {};
};
inline constexpr const char* kTargets = "{targets}";

template <typename T, size_t N>
const T& Pick(std::mt19937_64& random, const T (&from)[N]) {
  return from[random() % N];
}
template <typename T>
const T& Pick(std::mt19937_64& random, const std::vector<T>& from) {
  return from[random() % from.size()];
}

inline std::string Number(double v) {
  if (std::fabs(v) < 1e15 && v == std::floor(v)) return std::to_string(int64_t(v));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// An integer constant from -1 to 3: few values, so that rows match.
inline Sql IntConstant(std::mt19937_64& random) {
  const std::string v = std::to_string(int(random() % 5) - 1);
  return {v, v};
}

// A float constant from -1 to 2.5 in halves: whole ones too, so that
// FLOAT = INTEGER finds matches.
inline Sql FloatConstant(std::mt19937_64& random) {
  const std::string v = Number(double(int(random() % 8) - 2) / 2);
  return {v, v};
}

// Shapes 7 to 9 of a generated condition: `(l AND r)`, `(l OR r)` or
// `NOT (l)` over conditions `predicate()` makes, l first.
template <typename Predicate>
Sql Compound(int shape, Predicate&& predicate) {
  Sql l = predicate();
  if (shape == 9) return {"NOT (" + l.engine + ")", "NOT (" + l.lite + ")"};
  Sql r = predicate();
  const std::string op = shape == 7 ? " AND " : " OR ";
  return {"(" + l.engine + op + r.engine + ")", "(" + l.lite + op + r.lite + ")"};
}

// A comparison under the engine's rules and its SQLite translation.
inline Sql Compare(const std::string& op, const std::string& a, const std::string& b, bool text) {
  Sql out{a + " " + op + " " + b, ""};
  if (op == "=") {
    out.lite = "(" + a + " IS " + b + ")";
  } else if (op == "<>") {
    out.lite = "(" + a + " IS NOT " + b + ")";
  } else if (text) {
    out.lite = "(COALESCE(" + a + ", '') " + op + " COALESCE(" + b + ", ''))";
  } else if (op == "<" || op == ">") {
    out.lite = "COALESCE(" + a + " " + op + " " + b + ", 0)";
  } else {
    out.lite = "COALESCE(" + a + " " + op + " " + b + ", " + a + " IS NULL AND " + b + " IS NULL)";
  }
  return out;
}

// `a IN (k1, k2, ...)` with one to three values from `constant` (now and then
// NULL), maybe negated; SQLite compares each with IS.
template <typename Constant>
Sql InList(std::mt19937_64& random, const std::string& a, Constant&& constant) {
  std::string list, lite;
  const int n = 1 + int(random() % 3);
  for (int k = 0; k < n; ++k) {
    Sql v = random() % 6 == 0 ? Sql{"NULL", "NULL"} : constant();
    list += std::string(k ? ", " : "") + v.engine;
    lite += std::string(k ? " OR " : "") + a + " IS " + v.lite;
  }
  const bool negated = random() % 3 == 0;
  return {a + (negated ? " NOT" : "") + " IN (" + list + ")", std::string(negated ? "NOT " : "") + "(" + lite + ")"};
}

// LIKE is false for NULL here, unknown in SQLite.
inline Sql Like(const std::string& a, const std::string& pattern) {
  const std::string p = "'" + pattern + "'";
  return {a + " LIKE " + p, "COALESCE(" + a + " LIKE " + p + ", 0)"};
}

inline Sql NullTest(const std::string& a, bool negated) {
  const std::string t = a + (negated ? " IS NOT NULL" : " IS NULL");
  return {t, t};
}

// `a [NOT] IN (SELECT value FROM table alias WHERE where)`; SQLite asks
// EXISTS with IS, so that NULLs compare as the engine compares them.
inline Sql InSubQuery(const std::string& a, const std::string& value, const std::string& table_and_alias,
                      const Sql& where, bool negated) {
  return {a + (negated ? " NOT" : "") + " IN (SELECT " + value + " FROM " + table_and_alias + " WHERE " + where.engine +
              ")",
          std::string(negated ? "NOT " : "") + "EXISTS (SELECT 1 FROM " + table_and_alias + " WHERE (" + where.lite +
              ") AND " + value + " IS " + a + ")"};
}

// The rows of a SQLite query, each value in the canonical text.
inline Rows LiteRows(sqlite3* db, const std::string& sql) {
  Rows rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "SQLite refused: " << sqlite3_errmsg(db) << "\n" << sql;
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    Row r;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      if (c) r += "|";
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_NULL: r += "NULL"; break;
        case SQLITE_INTEGER: r += Number(double(sqlite3_column_int64(st, c))); break;
        case SQLITE_FLOAT: r += Number(sqlite3_column_double(st, c)); break;
        default: r += std::string("'") + reinterpret_cast<const char*>(sqlite3_column_text(st, c)) + "'"; break;
      }
    }
    rows.push_back(r);
  }
  sqlite3_finalize(st);
  return rows;
}

}  // namespace kvdb::test::differential

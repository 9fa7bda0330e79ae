// What the differential tests share: values written as one canonical text
// on both sides, SQLite's rows read in that text, and the comparisons of
// this engine translated into SQLite's terms (the table of differences is in
// select_differential_test.cpp).
#pragma once
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kvdb::test::differential {

using Row = std::string;  // canonical values joined with "|"
using Rows = std::vector<Row>;

// One generated piece of SQL in both dialects.
struct Sql {
  std::string engine;
  std::string lite;
};

inline std::string Number(double v) {
  if (std::fabs(v) < 1e15 && v == std::floor(v)) return std::to_string(int64_t(v));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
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

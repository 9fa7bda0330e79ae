// The item import from delimited text against SQLite: a generated file of
// 100,000 lines (10,000 with --quick) of name, category, quantity and colour
// is imported into a fresh database (items, the category list found or added
// by its text, a user field); SQLite inserts the same rows from the same file
// with the same reader, the categories looked up the same way, with prepared
// statements, committing at the same points as the import (every
// kImportLinesPerCommit lines). Each side in its own process.
// Durability: a commit that returned is on the disk on both sides (engine:
// journal and files flushed; SQLite: journal_mode=DELETE, synchronous=EXTRA).
#include <sqlite3.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/korvalo/data_module.h"
#include "app/korvalo/item_import.h"
#include "app/korvalo/text_source.h"
#include "bench/support/harness.h"
#include "bench/support/sqlite_db.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_table.h"

using namespace kvbench;

namespace {

// The program runs in two roles, chosen in main. The parent writes one delimited file, then for
// each repetition starts itself again as a child per side through RunSide, which passes the side,
// a folder and the file on the command line. A child imports, counts what its database holds and
// prints one line of key=value tokens. The parent parses those lines back into Result, stops with
// an error when the two sides hold different data, and summarises the times. Failures travel as
// exceptions to main, which turns them into exit code 1.
constexpr int kTimeoutSeconds = 1800;
// Two names carry the quote character and the delimiter, so both sides depend on the reader
// undoing the quoting. WriteCsv draws with modulo 7, which must stay equal to the number of
// entries.
const char* const kCategories[] = {"Tools", "Garden", "Kitchen", "Office", "Audio", "Camera \"pro\"", "Books; used"};

// The generator's seed is fixed, so the same line count gives the same file in every run.
void WriteCsv(const std::string& file, int lines) {
  std::mt19937 rng(38);
  // Binary mode keeps the CR LF line ends exactly as written.
  std::ofstream out(file, std::ios::binary);
  out << "Name;Category;Qty;Colour\r\n";
  for (int i = 1; i <= lines; ++i) {
    std::string cat = kCategories[rng() % 7];
    std::string quoted;
    // A quote inside a quoted field is doubled: Camera "pro" goes out as "Camera ""pro""".
    for (char c : cat) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    out << "\"Item " << i << "\";\"" << quoted << "\";" << (rng() % 50) << ";" << (i % 3 ? "red" : "") << "\r\n";
  }
}

// Only ms is measured; the other fields are read from the finished database after the clock stops
// and serve to compare the sides.
struct Result {
  double ms = 0;
  long items = 0;
  long categories = 0;
  long udf = 0;
  long long quantity = 0;
};

Result RunEngine(const std::string& dir, const std::string& csv) {
  // The variable belongs to the whole process and is set before the engine and the data module are
  // created, so that both start with it in place.
  setenv("KORVALO_HOME", (dir + "/home").c_str(), 1);
  std::filesystem::create_directories(dir + "/home");
  kvdb::GetEngineComponent();
  korvalo::CreateDataModule();
  // The column must exist before the mapping to Korvalo.Udf.COLOUR is used. It is added outside
  // the measured time, as SQLite's tables are.
  korvalo::dm->KVDBDatabase1.ExecuteSQL("alter table udf add column COLOUR varchar(20)");
  const QStringList targets = korvalo::ImportTargets();
  // Each mapping ties a header name of the file to an import target; where a number is given, it
  // repeats the index into targets, and the two must change together.
  const std::vector<korvalo::ImportMapping> mappings = {
      {"Name", targets[5], 5}, {"Category", targets[0], 0}, {"Qty", targets[9], 9}, {"Colour", "Korvalo.Udf.COLOUR"}};
  Result r;
  {
    korvalo::TextSource source;
    QString error;
    // Opening the file counts towards the time on both sides.
    const Clock::time_point t0 = Clock::now();
    if (!source.Open(QString::fromStdString(csv), ';', true, &error)) throw std::runtime_error(error.toStdString());
    korvalo::ItemImporter importer;
    error = importer.Run(source, mappings, nullptr);
    r.ms = MsSince(t0);
    if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
  }
  // Counting goes through fresh tables, once the source and importer are destroyed at the end of
  // the block above.
  auto items = korvalo::NewTable("ITEM");
  for (items->First(); !items->Eof(); items->Next()) {
    ++r.items;
    r.quantity += items->FieldByName("QUANTITY")->AsInteger();
  }
  auto cats = korvalo::NewTable("CATEGORY");
  for (cats->First(); !cats->Eof(); cats->Next()) ++r.categories;
  auto udf = korvalo::NewTable("UDF");
  for (udf->First(); !udf->Eof(); udf->Next()) ++r.udf;
  // The tables are released before the data module and the engine they work on are torn down.
  items.reset();
  cats.reset();
  udf.reset();
  korvalo::FreeDataModule();
  kvdb::FinalizeEngineComponent();
  return r;
}

// Gives the first column of the first row, or 0 when there is no row. A NULL, such as the sum over
// an empty table, also reads as 0.
long long Scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  long long v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_finalize(s);
  return v;
}

// Does by hand what the importer does: finds or adds the category, inserts the item, then adds a
// user row if there is a colour. The integer primary keys are SQLite's rowids, so
// sqlite3_last_insert_rowid gives the key of a new row.
Result RunSqlite(const std::string& dir, const std::string& csv) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/import.sqlite").c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  // SQLite's default (FULL) leaves the journal's deletion, which commits,
  // unflushed; EXTRA flushes it, as the engine's commit is.
  SqliteExec(db, "PRAGMA journal_mode=DELETE");
  SqliteExec(db, "PRAGMA synchronous=EXTRA");
  SqliteExec(
      db,
      "create table item (iitem integer primary key, itemname varchar(100), icategory integer, quantity integer);"
      "create table category (icategory integer primary key, category varchar(100));"
      "create table udf (iudf integer primary key, iitem integer, colour varchar(20));"
      "create index udf_item on udf(iitem);");
  Result r;
  const Clock::time_point t0 = Clock::now();
  korvalo::TextSource source;
  QString error;
  if (!source.Open(QString::fromStdString(csv), ';', true, &error)) throw std::runtime_error(error.toStdString());
  sqlite3_stmt *ins = nullptr, *cat = nullptr, *udf = nullptr;
  sqlite3_prepare_v2(db, "insert into item (itemname, icategory, quantity) values (?, ?, ?)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "insert into category (category) values (?)", -1, &cat, nullptr);
  sqlite3_prepare_v2(db, "insert into udf (iitem, colour) values (?, ?)", -1, &udf, nullptr);
  // Category text to key. It can start empty because the database is new, so each distinct text is
  // inserted once.
  std::map<std::string, long long> keys;
  SqliteExec(db, "begin");
  int in_batch = 0;
  for (; !source.Eof(); source.Next()) {
    if (++in_batch > korvalo::kImportLinesPerCommit) {
      SqliteExec(db, "commit");
      SqliteExec(db, "begin");
      in_batch = 1;
    }
    const std::string name = source.Value(0).toStdString(), category = source.Value(1).toStdString();
    const std::string colour = source.Value(3).toStdString();
    long long key = 0;
    if (auto it = keys.find(category); it != keys.end()) {
      key = it->second;
    } else {
      sqlite3_bind_text(cat, 1, category.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(cat);
      sqlite3_reset(cat);
      key = keys[category] = sqlite3_last_insert_rowid(db);
    }
    sqlite3_bind_text(ins, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 2, key);
    sqlite3_bind_int(ins, 3, source.Value(2).toInt());
    if (sqlite3_step(ins) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
    sqlite3_reset(ins);
    if (!colour.empty()) {
      // The item's key has to be read before the user row is inserted, because that insert
      // replaces the last rowid.
      sqlite3_bind_int64(udf, 1, sqlite3_last_insert_rowid(db));
      sqlite3_bind_text(udf, 2, colour.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(udf);
      sqlite3_reset(udf);
    }
  }
  // Commits the last, possibly partial, batch while the clock still runs.
  SqliteExec(db, "commit");
  r.ms = MsSince(t0);
  // sqlite3_close refuses a connection with unfinalized statements, so they go first.
  sqlite3_finalize(ins);
  sqlite3_finalize(cat);
  sqlite3_finalize(udf);
  r.items = long(Scalar(db, "select count(*) from item"));
  r.categories = long(Scalar(db, "select count(*) from category"));
  r.udf = long(Scalar(db, "select count(*) from udf"));
  r.quantity = Scalar(db, "select sum(quantity) from item");
  sqlite3_close(db);
  return r;
}

int ChildMain(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string what, dir, csv;
  // Each option needs a value after it, so the loop stops one short of the end.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--child")
      what = argv[++i];
    else if (a == "--dir")
      dir = argv[++i];
    else if (a == "--csv")
      csv = argv[++i];
  }
  std::filesystem::create_directories(dir);
  const Result r = what == "engine" ? RunEngine(dir, csv) : RunSqlite(dir, csv);
  // The token names must match those RunSide looks up.
  std::printf("ms=%.3f items=%ld categories=%ld udf=%ld quantity=%lld peak=%ld\n", r.ms, r.items, r.categories, r.udf,
              r.quantity, PeakRssKib());
  return 0;
}

Result RunSide(const std::string& side, const std::string& dir, const std::string& csv) {
  const ChildRun child = RunChild({"--child", side, "--dir", dir, "--csv", csv}, kTimeoutSeconds);
  if (!child.ok) throw std::runtime_error(side + " failed: " + child.failure);
  auto t = ParseTokens(child.output);
  if (!t.count("ms")) throw std::runtime_error(side + " gave no result: " + child.output);
  Result r;
  r.ms = std::atof(t["ms"].c_str());
  r.items = std::atol(t["items"].c_str());
  r.categories = std::atol(t["categories"].c_str());
  r.udf = std::atol(t["udf"].c_str());
  r.quantity = std::atoll(t["quantity"].c_str());
  return r;
}

int ParentMain(bool quick, int reps) {
  const int lines = quick ? 10000 : 100000;
  // Zero or less means no count was given.
  if (reps <= 0) reps = quick ? 1 : 3;
  const std::string dir = MakeTempDir(TempParent(), "korvalo-import");
  try {
    const std::string csv = dir + "/items.csv";
    WriteCsv(csv, lines);
    std::printf("The item import of a file of %d lines (name, category found or added by its text, quantity,\n", lines);
    std::printf("  a user field on two lines of three) into a fresh database; SQLite inserts the same rows from\n");
    std::printf(
        "  the same file with the same reader, both committing every %d lines. Each side in its own process,\n"
        "  %d repetition%s.\n",
        korvalo::kImportLinesPerCommit, reps, reps == 1 ? "" : "s");
    PrintTimesLegend();
    std::vector<double> e_ms, s_ms;
    for (int rep = 0; rep < reps; ++rep) {
      const std::string e_dir = dir + "/e" + std::to_string(rep), s_dir = dir + "/s" + std::to_string(rep);
      Result e, s;
      // The side that goes first alternates, so neither always profits from what the other left in
      // the system's caches.
      if (rep % 2 == 0) {
        e = RunSide("engine", e_dir, csv);
        s = RunSide("sqlite", s_dir, csv);
      } else {
        s = RunSide("sqlite", s_dir, csv);
        e = RunSide("engine", e_dir, csv);
      }
      // Checking the engine's items against the line count also covers SQLite's, as the two must
      // be equal. The quantity sum catches wrong values that row counts would miss.
      if (e.items != lines || e.items != s.items || e.categories != s.categories || e.udf != s.udf ||
          e.quantity != s.quantity)
        throw std::runtime_error(Format("the sides differ: engine %ld/%ld/%ld/%lld, SQLite %ld/%ld/%ld/%lld", e.items,
                                        e.categories, e.udf, e.quantity, s.items, s.categories, s.udf, s.quantity));
      std::printf("  [%d/%d] import: engine %9.2f ms  SQLite %9.2f ms  %ld items, %ld categories, %ld user rows\n",
                  rep + 1, reps, e.ms, s.ms, e.items, e.categories, e.udf);
      e_ms.push_back(e.ms);
      s_ms.push_back(s.ms);
      // Each repetition's databases are removed at once, so they do not pile up on the disk.
      RemoveTree(e_dir);
      RemoveTree(s_dir);
    }
    PrintSummary({{"item_import", "items imported from delimited text", &e_ms, &s_ms}}, 40);
  } catch (...) {
    RemoveTree(dir);
    throw;
  }
  RemoveTree(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Tested first, because the child's own options would end in the usage message below.
    if (IsChildRun(argc, argv)) return ChildMain(argc, argv);
    bool quick = false;
    int reps = 0;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // The empty branches accept an option without acting on it; anything unknown ends with exit
      // code 2, apart from the 1 of a failed run.
      if (ReadCommonOption(argc, argv, i, quick, reps)) {
      } else if ((a == "--mode" || a == "--only") && i + 1 < argc) {
        ++i;  // one mode, one line
      } else if (a == "--shared" || a == "--exclusive") {
      } else {
        std::fprintf(stderr, "usage: bench_korvalo_import [--quick] [--reps N]\n");
        return 2;
      }
    }
    return ParentMain(quick, reps);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_korvalo_import: FAILED: %s\n", e.what());
  }
  return 1;
}

// The table cursor against SQLite on the same work: a table of 100,000
// records with an integer primary key and a secondary index on a 40-character
// text. Each operation runs once per engine (the work is large enough to time
// on its own), in this order: bulk insert in one transaction, random point
// lookups by primary key, a full scan, a 1% range scan on the secondary index,
// a filter of 1% on the indexed text (answered from the index), the same
// filter on an unindexed copy of the text, a full-text search, an update of
// 10% and a delete of 10%. SQLite gets prepared statements, one transaction
// per changing operation, the same indexes and an FTS5 table for the words.
//
// Both engines get the same cache memory: SQLite's default page cache (2 MB),
// split between the engine's data and index caches. The engine's table is
// shared (record locks, change counters) unless --exclusive is given, which
// opens it exclusively, as SQLite's writer holds its database.
//
// After the Google Benchmark report a table prints both times and the ratio
// (engine time / SQLite time: below 1 the engine is faster).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/table_structure.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace {

using namespace kvdb;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 100000;
constexpr int kLookups = 100000;
constexpr int kRangeRecords = kRecords / 100;
constexpr int kChanged = kRecords / 10;
constexpr size_t kNameLength = 40;

// The 40-character name of record `id`: a permutation of the ids, so that
// name order differs from id order, padded with a fixed filler.
std::string NameOf(int id) {
  const uint32_t permuted = uint32_t((uint64_t(id) * 40503u) % 1000003u);
  char head[16];
  std::snprintf(head, sizeof head, "N%08u", permuted);
  std::string name(head);
  name.append(kNameLength - name.size(), 'x');
  return name;
}

// The words of record `id`: six of a vocabulary of 1,000, so that one word
// is in about 0.6% of the records.
std::string BodyOf(int id) {
  uint32_t x = uint32_t(id) * 2654435761u;
  std::string body;
  for (int i = 0; i < 6; ++i) {
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    char word[8];
    std::snprintf(word, sizeof word, "w%04u", x % 1000u);
    if (!body.empty()) body += ' ';
    body += word;
  }
  return body;
}
constexpr const char* kSearchWord = "w0123";
// The filter of about 1%: the names whose permuted number is below 10,000.
constexpr const char* kFilterBound = "N00010000";

std::vector<int> ShuffledIds(uint32_t seed, int count) {
  std::vector<int> ids(kRecords);
  for (int i = 0; i < kRecords; ++i) ids[size_t(i)] = i + 1;
  std::mt19937 rng(seed);
  std::shuffle(ids.begin(), ids.end(), rng);
  ids.resize(size_t(count));
  return ids;
}

// The names of the records in a 1% slice of name order.
std::pair<std::string, std::string> RangeBounds() {
  std::vector<std::string> names;
  names.reserve(kRecords);
  for (int i = 1; i <= kRecords; ++i) names.push_back(NameOf(i));
  std::sort(names.begin(), names.end());
  const size_t first = names.size() / 2;
  return {names[first], names[first + kRangeRecords - 1]};
}

struct Timing {
  double engine_ms = 0;
  double sqlite_ms = 0;
  long engine_rows = 0;
  long sqlite_rows = 0;
};
std::map<std::string, Timing>& Timings() {
  static std::map<std::string, Timing> t;
  return t;
}
std::vector<std::string>& Order() {
  static std::vector<std::string> o;
  return o;
}
void Record(const std::string& op, bool engine, double ms, long rows) {
  if (std::find(Order().begin(), Order().end(), op) == Order().end()) Order().push_back(op);
  Timing& t = Timings()[op];
  (engine ? t.engine_ms : t.sqlite_ms) = ms;
  (engine ? t.engine_rows : t.sqlite_rows) = rows;
}

std::string MakeTempDir(const char* tag) {
  std::string templ = (std::filesystem::temp_directory_path() / (std::string("kvbench-") + tag + "-XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) std::abort();
  return std::string(buf.data());
}

// ---------------------------------------------------------------------------
// The engine

bool exclusive_cursor = false;

struct EngineSide {
  std::string dir = MakeTempDir("engine");
  std::unique_ptr<TDataSession> session = std::make_unique<TDataSession>(GetEngine());
  TDataDirectory* folder = session->OpenDirectory("Bench", dir);
  std::unique_ptr<TDataCursor> cursor;
  std::vector<uint8_t> record;

  ~EngineSide() {
    cursor.reset();
    session.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static TableStructure Structure() {
    TableStructure s;
    FieldDescriptor id;
    id.number = 1;
    id.name = "Id";
    id.data_type = dtInteger;
    FieldDescriptor name;
    name.number = 2;
    name.name = "Name";
    name.data_type = dtString;
    name.size = uint16_t(kNameLength);
    FieldDescriptor value;
    value.number = 3;
    value.name = "Value";
    value.data_type = dtInteger;
    FieldDescriptor label = name;  // the same text, without an index
    label.number = 4;
    label.name = "Label";
    FieldDescriptor body;
    body.number = 5;
    body.name = "Body";
    body.data_type = dtString;
    body.size = 48;
    s.fields = {id, name, value, label, body};
    uint32_t offset = kRecordHeaderSize;
    for (FieldDescriptor& f : s.fields) {
      f.physical_size = uint16_t(FieldPhysicalSize(f.data_type, f.sub_type, f.size));
      f.offset = uint16_t(offset);
      offset += f.physical_size + 1u;
    }
    s.primary_index.unique = 1;
    s.primary_index.field_count = 1;
    s.primary_index.fields[0] = 1;
    s.primary_index.key_size = uint16_t(IndexFieldBytes(s.fields[0]));
    IndexDescriptor by_name;
    by_name.name = "ByName";
    by_name.field_count = 1;
    by_name.fields[0] = 2;
    by_name.key_size = uint16_t(IndexFieldBytes(s.fields[1]) + 4);
    s.secondary_indexes.push_back(by_name);
    s.text_index = FullTextIndexDescriptor({5});
    return s;
  }

  void Create() {
    cursor = std::make_unique<TDataCursor>(folder);
    cursor->SetTableName("Items");
    cursor->SetExclusive(true);
    cursor->CreateTable(Structure(), true);
    cursor->SetExclusive(exclusive_cursor);
    cursor->OpenCursor();
    record.assign(cursor->GetRecordSize(), 0);
  }

  void SetInt(int field, int32_t v) {
    uint8_t b[4];
    PutI32(b, v);
    cursor->SetFieldValue(field, record.data(), false, false, b);
  }
  void SetText(int field, const std::string& text) {
    uint8_t b[64] = {};
    std::memcpy(b, text.data(), std::min(text.size(), sizeof b - 1));
    cursor->SetFieldValue(field, record.data(), false, false, b);
  }
  int32_t GetInt(int field) {
    uint8_t b[8] = {};
    bool is_null = false;
    cursor->GetFieldValue(field, record.data(), is_null, b);
    return GetI32(b);
  }
  // Positions on the record with primary key `id`; the record lands in `record`.
  bool FindId(int id) {
    cursor->ClearRecordBuffer(record.data());
    SetInt(1, id);
    return cursor->Find(false, record.data(), record.data(), 0, false, 1);
  }
};

EngineSide* engine_side = nullptr;

void EngineInsert(benchmark::State& state) {
  for (auto _ : state) {
    delete engine_side;
    engine_side = new EngineSide;
    engine_side->Create();
    auto t0 = Clock::now();
    engine_side->folder->StartTransaction();
    for (int id = 1; id <= kRecords; ++id) {
      engine_side->cursor->InitRecord(engine_side->record.data());
      engine_side->SetInt(1, id);
      const std::string name = NameOf(id);
      engine_side->SetText(2, name);
      engine_side->SetInt(3, id % 1000);
      engine_side->SetText(4, name);
      engine_side->SetText(5, BodyOf(id));
      engine_side->cursor->AppendRecord(engine_side->record.data(), false);
    }
    engine_side->folder->Commit();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    Record("bulk insert 100,000", true, ms, engine_side->cursor->GetTotalRecordCount());
  }
}

void EngineLookups(benchmark::State& state) {
  std::vector<int> ids = ShuffledIds(1, kLookups);
  for (auto _ : state) {
    engine_side->cursor->SetIndexNumber(0);
    auto t0 = Clock::now();
    long found = 0;
    int64_t sum = 0;
    for (int id : ids) {
      if (engine_side->FindId(id)) {
        ++found;
        sum += engine_side->GetInt(3);
      }
    }
    benchmark::DoNotOptimize(sum);
    Record("100,000 point lookups", true, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), found);
  }
}

void EngineScan(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    long rows = 0;
    int64_t sum = 0;
    engine_side->cursor->SetToBegin();
    while (engine_side->cursor->GetNextRecord(engine_side->record.data()) == 0) {
      ++rows;
      sum += engine_side->GetInt(3);
    }
    benchmark::DoNotOptimize(sum);
    Record("full scan", true, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), rows);
  }
}

void EngineRange(benchmark::State& state) {
  auto [low, high] = RangeBounds();
  for (auto _ : state) {
    TDataCursor& c = *engine_side->cursor;
    c.SetIndexName("ByName");
    std::vector<uint8_t> start(c.GetRecordSize(), 0), end(c.GetRecordSize(), 0);
    uint8_t b[kNameLength + 1] = {};
    auto t0 = Clock::now();
    std::memcpy(b, low.data(), low.size());
    c.SetFieldValue(2, start.data(), false, false, b);
    std::memcpy(b, high.data(), high.size());
    c.SetFieldValue(2, end.data(), false, false, b);
    c.SetRange(false, start.data(), 1, end.data(), 1);
    long rows = 0;
    int64_t sum = 0;
    c.SetToBegin();
    while (c.GetNextRecord(engine_side->record.data()) == 0) {
      ++rows;
      sum += engine_side->GetInt(3);
    }
    benchmark::DoNotOptimize(sum);
    Record("1% range scan (text index)", true,
           std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), rows);
    c.ResetRange();
    c.SetIndexNumber(0);
  }
}

// Activates a filter, reads every record it shows, drops it.
void EngineFilter(benchmark::State& state, const std::string& op, const std::string& condition) {
  for (auto _ : state) {
    TDataCursor& c = *engine_side->cursor;
    c.SetIndexNumber(0);
    auto t0 = Clock::now();
    TFilter* f = c.AddFilter(condition);
    c.ActivateFilter(f);
    long rows = 0;
    int64_t sum = 0;
    c.SetToBegin();
    while (c.GetNextRecord(engine_side->record.data()) == 0) {
      ++rows;
      sum += engine_side->GetInt(3);
    }
    c.DropFilter(f);
    benchmark::DoNotOptimize(sum);
    Record(op, true, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), rows);
  }
}
void EngineIndexedFilter(benchmark::State& state) {
  EngineFilter(state, "1% filter, indexed text", std::string("Name < '") + kFilterBound + "'");
}
void EngineUnindexedFilter(benchmark::State& state) {
  EngineFilter(state, "1% filter, unindexed text", std::string("Label < '") + kFilterBound + "'");
}
void EngineTextSearch(benchmark::State& state) {
  EngineFilter(state, "full-text search, one word", std::string("TEXTSEARCH('") + kSearchWord + "' IN Body)");
}

void EngineUpdate(benchmark::State& state) {
  std::vector<int> ids = ShuffledIds(2, kChanged);
  for (auto _ : state) {
    TDataCursor& c = *engine_side->cursor;
    c.SetIndexNumber(0);
    auto t0 = Clock::now();
    long rows = 0;
    engine_side->folder->StartTransaction();
    for (int id : ids) {
      if (!engine_side->FindId(id)) continue;
      c.GetCurRecord(engine_side->record.data(), true);
      engine_side->SetInt(3, engine_side->GetInt(3) + 1);
      c.ModifyRecord(engine_side->record.data(), true, false, false);
      ++rows;
    }
    engine_side->folder->Commit();
    Record("update 10%", true, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), rows);
  }
}

void EngineDelete(benchmark::State& state) {
  std::vector<int> ids = ShuffledIds(3, kChanged);
  for (auto _ : state) {
    TDataCursor& c = *engine_side->cursor;
    c.SetIndexNumber(0);
    auto t0 = Clock::now();
    long rows = 0;
    engine_side->folder->StartTransaction();
    for (int id : ids) {
      if (!engine_side->FindId(id)) continue;
      c.DeleteRecord(engine_side->record.data(), false);
      ++rows;
    }
    engine_side->folder->Commit();
    Record("delete 10%", true, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), rows);
  }
  delete engine_side;
  engine_side = nullptr;
}

// ---------------------------------------------------------------------------
// SQLite

struct SqliteSide {
  std::string dir = MakeTempDir("sqlite");
  sqlite3* db = nullptr;

  SqliteSide() {
    if (sqlite3_open((dir + "/bench.db").c_str(), &db) != SQLITE_OK) std::abort();
    Exec("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, value INTEGER, label TEXT, body TEXT)");
    Exec("CREATE INDEX items_by_name ON items(name)");
    Exec("CREATE VIRTUAL TABLE items_words USING fts5(body)");
  }
  ~SqliteSide() {
    sqlite3_close(db);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
      std::abort();
    }
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    return s;
  }
};

SqliteSide* sqlite_side = nullptr;

void SqliteInsert(benchmark::State& state) {
  for (auto _ : state) {
    delete sqlite_side;
    sqlite_side = new SqliteSide;
    auto t0 = Clock::now();
    sqlite3_stmt* s = sqlite_side->Prepare("INSERT INTO items(id, name, value, label, body) VALUES(?, ?, ?, ?, ?)");
    sqlite3_stmt* w = sqlite_side->Prepare("INSERT INTO items_words(rowid, body) VALUES(?, ?)");
    sqlite_side->Exec("BEGIN");
    for (int id = 1; id <= kRecords; ++id) {
      const std::string name = NameOf(id);
      const std::string body = BodyOf(id);
      sqlite3_bind_int(s, 1, id);
      sqlite3_bind_text(s, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(s, 3, id % 1000);
      sqlite3_bind_text(s, 4, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 5, body.data(), int(body.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(s) != SQLITE_DONE) std::abort();
      sqlite3_reset(s);
      sqlite3_bind_int(w, 1, id);
      sqlite3_bind_text(w, 2, body.data(), int(body.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(w) != SQLITE_DONE) std::abort();
      sqlite3_reset(w);
    }
    sqlite_side->Exec("COMMIT");
    sqlite3_finalize(s);
    sqlite3_finalize(w);
    Record("bulk insert 100,000", false, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
           kRecords);
  }
}

void SqliteLookups(benchmark::State& state) {
  std::vector<int> ids = ShuffledIds(1, kLookups);
  for (auto _ : state) {
    sqlite3_stmt* s = sqlite_side->Prepare("SELECT name, value FROM items WHERE id = ?");
    auto t0 = Clock::now();
    long found = 0;
    int64_t sum = 0;
    for (int id : ids) {
      sqlite3_bind_int(s, 1, id);
      if (sqlite3_step(s) == SQLITE_ROW) {
        ++found;
        sum += sqlite3_column_int(s, 1);
      }
      sqlite3_reset(s);
    }
    benchmark::DoNotOptimize(sum);
    Record("100,000 point lookups", false, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
           found);
    sqlite3_finalize(s);
  }
}

void SqliteScan(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3_stmt* s = sqlite_side->Prepare("SELECT id, name, value FROM items ORDER BY id");
    auto t0 = Clock::now();
    long rows = 0;
    int64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++rows;
      sum += sqlite3_column_int(s, 2);
      benchmark::DoNotOptimize(sqlite3_column_text(s, 1));
    }
    benchmark::DoNotOptimize(sum);
    Record("full scan", false, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), rows);
    sqlite3_finalize(s);
  }
}

void SqliteRange(benchmark::State& state) {
  auto [low, high] = RangeBounds();
  for (auto _ : state) {
    sqlite3_stmt* s =
        sqlite_side->Prepare("SELECT id, name, value FROM items WHERE name BETWEEN ? AND ? ORDER BY name");
    auto t0 = Clock::now();
    sqlite3_bind_text(s, 1, low.data(), int(low.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, high.data(), int(high.size()), SQLITE_STATIC);
    long rows = 0;
    int64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++rows;
      sum += sqlite3_column_int(s, 2);
    }
    benchmark::DoNotOptimize(sum);
    Record("1% range scan (text index)", false,
           std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), rows);
    sqlite3_finalize(s);
  }
}

void SqliteQuery(benchmark::State& state, const std::string& op, const char* sql, const char* argument) {
  for (auto _ : state) {
    sqlite3_stmt* s = sqlite_side->Prepare(sql);
    auto t0 = Clock::now();
    sqlite3_bind_text(s, 1, argument, -1, SQLITE_STATIC);
    long rows = 0;
    int64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++rows;
      sum += sqlite3_column_int(s, 2);
    }
    benchmark::DoNotOptimize(sum);
    Record(op, false, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), rows);
    sqlite3_finalize(s);
  }
}
void SqliteIndexedFilter(benchmark::State& state) {
  SqliteQuery(state, "1% filter, indexed text", "SELECT id, name, value FROM items WHERE name < ?", kFilterBound);
}
void SqliteUnindexedFilter(benchmark::State& state) {
  SqliteQuery(state, "1% filter, unindexed text", "SELECT id, name, value FROM items WHERE label < ?",
              kFilterBound);
}
void SqliteTextSearch(benchmark::State& state) {
  SqliteQuery(state, "full-text search, one word",
              "SELECT i.id, i.name, i.value FROM items_words w JOIN items i ON i.id = w.rowid WHERE items_words MATCH ?",
              kSearchWord);
}

void SqliteUpdate(benchmark::State& state) {
  std::vector<int> ids = ShuffledIds(2, kChanged);
  for (auto _ : state) {
    sqlite3_stmt* s = sqlite_side->Prepare("UPDATE items SET value = value + 1 WHERE id = ?");
    auto t0 = Clock::now();
    long rows = 0;
    sqlite_side->Exec("BEGIN");
    for (int id : ids) {
      sqlite3_bind_int(s, 1, id);
      if (sqlite3_step(s) != SQLITE_DONE) std::abort();
      rows += sqlite3_changes(sqlite_side->db);
      sqlite3_reset(s);
    }
    sqlite_side->Exec("COMMIT");
    Record("update 10%", false, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), rows);
    sqlite3_finalize(s);
  }
}

void SqliteDelete(benchmark::State& state) {
  std::vector<int> ids = ShuffledIds(3, kChanged);
  for (auto _ : state) {
    sqlite3_stmt* s = sqlite_side->Prepare("DELETE FROM items WHERE id = ?");
    sqlite3_stmt* w = sqlite_side->Prepare("DELETE FROM items_words WHERE rowid = ?");
    auto t0 = Clock::now();
    long rows = 0;
    sqlite_side->Exec("BEGIN");
    for (int id : ids) {
      sqlite3_bind_int(s, 1, id);
      if (sqlite3_step(s) != SQLITE_DONE) std::abort();
      rows += sqlite3_changes(sqlite_side->db);
      sqlite3_reset(s);
      sqlite3_bind_int(w, 1, id);
      if (sqlite3_step(w) != SQLITE_DONE) std::abort();
      sqlite3_reset(w);
    }
    sqlite_side->Exec("COMMIT");
    sqlite3_finalize(w);
    Record("delete 10%", false, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), rows);
    sqlite3_finalize(s);
  }
  delete sqlite_side;
  sqlite_side = nullptr;
}

#define KV_BENCH(fn) BENCHMARK(fn)->Iterations(1)->Unit(benchmark::kMillisecond)
KV_BENCH(EngineInsert);
KV_BENCH(EngineLookups);
KV_BENCH(EngineScan);
KV_BENCH(EngineRange);
KV_BENCH(EngineIndexedFilter);
KV_BENCH(EngineUnindexedFilter);
KV_BENCH(EngineTextSearch);
KV_BENCH(EngineUpdate);
KV_BENCH(EngineDelete);
KV_BENCH(SqliteInsert);
KV_BENCH(SqliteLookups);
KV_BENCH(SqliteScan);
KV_BENCH(SqliteRange);
KV_BENCH(SqliteIndexedFilter);
KV_BENCH(SqliteUnindexedFilter);
KV_BENCH(SqliteTextSearch);
KV_BENCH(SqliteUpdate);
KV_BENCH(SqliteDelete);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exclusive") == 0) {
      exclusive_cursor = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  argc = int(args.size());
  argv = args.data();
  {
    kvdb::EngineSettings& settings = kvdb::GetEngine()->MutableSettings();
    settings.MaxTableDataBufferSize = 1u << 20;
    settings.MaxTableIndexBufferSize = 1u << 20;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nengine table %s, 1 MiB data cache + 1 MiB index cache; SQLite default 2 MB page cache\n",
              exclusive_cursor ? "opened exclusively" : "shared");
  std::printf("%-32s %12s %12s %8s %10s %10s\n", "operation", "engine ms", "SQLite ms", "ratio", "rows",
              "SQLite rows");
  for (const std::string& op : Order()) {
    const Timing& t = Timings()[op];
    const double ratio = t.sqlite_ms > 0 ? t.engine_ms / t.sqlite_ms : 0;
    std::printf("%-32s %12.2f %12.2f %8.2f %10ld %10ld\n", op.c_str(), t.engine_ms, t.sqlite_ms, ratio,
                t.engine_rows, t.sqlite_rows);
  }
  return 0;
}

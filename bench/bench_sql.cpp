// SELECT statements and data changes against SQLite doing the same work.
//
// Two tables on each side: big (100,000 rows; 10,000 with --quick) with an
// integer primary key id, an integer k under a secondary index, a group
// number grp (100 groups), a float val and a 20-character name; small
// (10,000 rows; 1,000 with --quick) with an integer primary key id and bk,
// which names a row of big. Both are loaded in one committed transaction by
// a child of their own (not measured).
//
// Every statement is prepared once on each side and then executed (the
// point SELECT once per lookup, with its parameter); every side of every
// line runs in a process of its own, warm, engine and SQLite alternating
// which goes first, three times (once with --quick). Both sides report the
// rows they read and a checksum of the first two columns of every row (as a
// multiset: results without ORDER BY may come in other orders), and the run stops
// when the two differ. The report gives minimum and median per side and the
// ratio of the medians (engine / SQLite: below 1 the engine is faster).
//
// Fairness: the same durability for the load (the engine flushes every
// changed file at commit; SQLite journal_mode=DELETE, synchronous=EXTRA), the
// same cache budget (engine data and index caches of 1 MiB each; SQLite's
// page cache 2 MiB), both sides in shared mode.
//
// The item list line reads an inventory of its own, loaded with the rest
// when the line is chosen: 10,000 items (1,000 with --quick), six lookup
// tables of 20 rows, user-defined fields for two items of three and a 20 KB
// picture for every other item, joined by eight left outer joins and
// grouped by the item, as the inventory program lists its items. Its
// checksum covers every column of every row but the purchase date.
//
// After the SELECTs, three data changes run on the same tables, each
// statement prepared once: 10,000 single-row INSERTs (1,000 with --quick)
// into a table of big's structure, each its own statement and so its own
// transaction; an UPDATE of 10% of big chosen by its indexed k; a DELETE of
// another 10% by k. Their durability is the same on both sides. A single-row
// INSERT is one change outside a transaction: without ForceBufferFlush the
// engine flushes nothing to the disk at its end, so SQLite runs the INSERTs
// with synchronous=OFF (its journal still written and deleted per
// statement). UPDATE and DELETE run in a transaction of their own, and the
// engine's transaction commit is on the disk when it returns (journal
// flushed before the table files change, table files flushed, journal
// retired and flushed), so SQLite runs them with synchronous=EXTRA (FULL
// leaves the journal's deletion, which commits, unflushed). Both
// sides report the rows affected and a checksum of the changed table read
// afterwards (not measured).
//
// The small-join lines read seven tables of 110 rows each (loaded when one of
// them is chosen; each has an integer primary key id and unindexed integers
// a, b and y): join7 runs two statements, a chain of equality joins on their
// keys with single-table conditions and a join of three whose condition no
// pair of rows meets; join7_cond and join3_none run each of the two alone;
// join5_hash joins five of them on unindexed columns; join5_none joins five
// where the last table's rows never meet their outer rows.
//
// The join64 line reads 64 tables of 10 rows each (loaded when it is
// chosen; an integer primary key id and unindexed integers a and b), all of
// them in one SELECT whose WHERE links each table by one equality to a table
// linked before it, the tables and the links written in scrambled orders,
// with one condition of a table against a constant.
//
// --rows N sets big's size (small then holds N / 10 rows); the report ends
// with the processor time of the timed spans (the process's, user and
// system: steadier than the wall clock on a busy machine) and each side's
// peak memory per line (a change's as it ends, before the read that checks
// it).
//
//   bench_sql [--quick] [--reps N] [--rows N] [--only line,line]
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/harness.h"
#include "bench/support/sqlite_db.h"
#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_structure.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace {

using namespace kvdb;
using namespace kvbench;

constexpr uint32_t kCacheBytes = 1024 * 1024;
constexpr int kTimeoutSeconds = 1800;
constexpr int kGroups = 100;

struct Scale {
  int big = 100000;
  int small = 10000;
  int lookups = 10000;
  int reps = 3;
  static Scale For(bool quick, int rows) {
    Scale s;
    if (quick) {
      s.big = 10000;
      s.small = 1000;
      s.lookups = 1000;
      s.reps = 1;
    }
    if (rows > 0) {
      s.big = rows;
      s.small = std::max(rows / 10, 1);
    }
    return s;
  }
};

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}

// The values of row `id` of big; k is a permutation of the ids.
int32_t KOf(int id, int rows) { return int32_t((uint64_t(id) * 7919u) % uint64_t(rows)) + 1; }
int32_t GroupOf(int id) { return int32_t(Mix(uint64_t(id)) % kGroups); }
double ValOf(int id) { return double(Mix(uint64_t(id) + 17) % 100000) / 100.0; }
std::string NameOf(int id) { return Format("name-%07d", int(Mix(uint64_t(id) + 3) % 10000000)); }
int32_t BkOf(int id, int big) { return int32_t(Mix(uint64_t(id) + 99) % uint64_t(big)) + 1; }

// What each line's SELECT reads; the second column of a row adds to the
// checksum as a whole number (floats times 100, rounded).
struct Query {
  const char* id;
  const char* title;
  const char* engine_sql;
  const char* sqlite_sql;
  int params;  // 0, 1 (the point lookup) or 2 (the range)
};

const Query kQueries[] = {
    {"point", "10,000 point SELECTs by primary key, one parameter", "SELECT id, val FROM big WHERE id = ?",
     "SELECT id, val FROM big WHERE id = ?", 1},
    {"range", "1% range SELECT on a secondary index", "SELECT id, k FROM big WHERE k BETWEEN ? AND ?",
     "SELECT id, k FROM big WHERE k BETWEEN ? AND ?", 2},
    {"join", "join of small to big on big's primary key", "SELECT s.id, b.val FROM small s, big b WHERE s.bk = b.id",
     "SELECT s.id, b.val FROM small s, big b WHERE s.bk = b.id", 0},
    {"group", "GROUP BY with COUNT, SUM and AVG over big",
     "SELECT grp, COUNT(*), SUM(val), AVG(val) FROM big GROUP BY grp",
     "SELECT grp, COUNT(*), SUM(val), AVG(val) FROM big GROUP BY grp", 0},
    {"top", "ORDER BY an unindexed column, TOP 100", "SELECT id, val FROM big ORDER BY val DESC, id TOP 100",
     "SELECT id, val FROM big ORDER BY val DESC, id LIMIT 100", 0},
    {"distinct", "SELECT DISTINCT of the group numbers", "SELECT DISTINCT grp, grp FROM big",
     "SELECT DISTINCT grp, grp FROM big", 0},
    {"in", "IN sub-query", "SELECT id, k FROM big WHERE id IN (SELECT bk FROM small)",
     "SELECT id, k FROM big WHERE id IN (SELECT bk FROM small)", 0},
};

// The small-join lines: each statement run once, a line's statements timed
// together.
const char* const kJoin7Cond =
    "SELECT COUNT(*), SUM(j1.id) FROM j1, j2, j3, j4, j5, j6, j7 WHERE j1.a = j2.id AND j2.a = j3.id AND "
    "j3.a = j4.id AND j4.a = j5.id AND j5.a = j6.id AND j6.a = j7.id AND j1.y = 1 AND j4.y = 2";
const char* const kJoin3None = "SELECT COUNT(*), SUM(j1.id) FROM j1, j2, j3 WHERE j2.y = j3.b + 1000";
constexpr int kChainTables = 64;
constexpr int kChainRows = 10;
int32_t ChainA(int table, int id) { return int32_t(Mix(uint64_t(table * 100 + id) + 21) % kChainRows) + 1; }
int32_t ChainB(int table, int id) { return int32_t(Mix(uint64_t(table * 100 + id) + 23) % kChainRows) + 1; }
std::string Join64Sql() {
  std::mt19937 random{64};
  std::vector<int> linked(kChainTables);
  for (int t = 0; t < kChainTables; ++t) linked[size_t(t)] = t + 1;
  std::shuffle(linked.begin(), linked.end(), random);
  std::vector<std::string> conditions;
  for (size_t k = 1; k < linked.size(); ++k) {
    const int earlier = linked[random() % k];
    conditions.push_back(Format("c%d.%s = c%d.id", earlier, random() % 2 ? "a" : "b", linked[k]));
  }
  conditions.push_back(Format("c%d.b > 3", linked[0]));
  std::shuffle(conditions.begin(), conditions.end(), random);
  std::vector<int> from = linked;
  std::shuffle(from.begin(), from.end(), random);
  std::string sql = Format("SELECT COUNT(*), SUM(c%d.a) FROM ", linked[0]);
  for (size_t k = 0; k < from.size(); ++k) sql += Format("%sc%d", k ? ", " : "", from[k]);
  for (size_t k = 0; k < conditions.size(); ++k) sql += (k ? " AND " : " WHERE ") + conditions[k];
  return sql;
}
const std::string kJoin64 = Join64Sql();

struct JoinLine {
  const char* id;
  const char* title;
  std::vector<const char*> sql;
};
const JoinLine kJoinLines[] = {
    {"join7", "joins of 7 and 3 tables of 110 rows (one matches nothing)", {kJoin7Cond, kJoin3None}},
    {"join7_cond", "7 tables of 110 rows on keys, single-table conditions", {kJoin7Cond}},
    {"join3_none", "3 tables of 110 rows, a condition nothing meets", {kJoin3None}},
    {"join5_hash",
     "5 tables of 110 rows on unindexed columns",
     {"SELECT COUNT(*), SUM(j1.id) FROM j1, j2, j3, j4, j5 WHERE j1.b = j2.b AND j2.a = j3.b AND j3.b = j4.b AND "
      "j4.y = j5.y AND j1.y = 1"}},
    {"join5_none",
     "5 tables of 110 rows, the last one matching nothing",
     {"SELECT COUNT(*), SUM(j1.id) FROM j1, j2, j3, j4, j5 WHERE j1.a = j2.id AND j3.y = 1 AND j4.y = j5.b AND "
      "j5.b > 3"}},
    {"join64", "64 tables of 10 rows chained by equalities", {kJoin64.c_str()}},
};
bool IsChainLine(const std::string& id) { return id == "join64"; }
const JoinLine* FindJoinLine(const std::string& id) {
  for (const JoinLine& l : kJoinLines)
    if (id == l.id) return &l;
  return nullptr;
}
constexpr int kJoin7Tables = 7;
constexpr int kJoin7Rows = 110;
int32_t Join7A(int table, int id) { return int32_t(Mix(uint64_t(table * 1000 + id)) % kJoin7Rows) + 1; }
int32_t Join7B(int table, int id) { return int32_t(Mix(uint64_t(table * 1000 + id) + 5) % 40); }
int32_t Join7Y(int table, int id) { return int32_t(Mix(uint64_t(table * 1000 + id) + 9) % 4); }

// The data changes; they run after every SELECT line of a repetition, in
// this order, on the tables the SELECTs read.
struct Change {
  const char* id;
  const char* title;
  const char* sql;    // the same text on both sides
  const char* table;  // read afterwards for the checksum
  int params;         // 5: one INSERT per lookup with the row's values; 2: a k range
};

const Change kChanges[] = {
    {"insert", "10,000 single-row INSERTs, each its own statement", "INSERT INTO ins VALUES (?, ?, ?, ?, ?)", "ins", 5},
    {"update", "UPDATE of 10% by an indexed condition",
     "UPDATE big SET val = val + 1, grp = grp + 1 WHERE k BETWEEN ? AND ?", "big", 2},
    {"delete", "DELETE of 10% by an indexed condition", "DELETE FROM big WHERE k BETWEEN ? AND ?", "big", 2},
};

// The k range of a change: update 10,001..20,000 of 100,000, delete
// 60,001..70,000.
std::pair<int32_t, int32_t> ChangeRange(const Scale& sc, const Change& c) {
  const int from = std::string(c.id) == "update" ? sc.big / 10 : sc.big * 6 / 10;
  return {from + 1, from + sc.big / 10};
}

std::vector<int> LookupIds(const Scale& sc) {
  std::vector<int> ids;
  std::mt19937 random{12345};
  for (int i = 0; i < sc.lookups; ++i) ids.push_back(int(random() % uint32_t(sc.big)) + 1);
  return ids;
}

struct Outcome {
  double ms = 0;
  double cpu_ms = 0;  // the process's processor time over the same span
  long faults = 0;    // the process's minor page faults over the same span
  long rows = 0;
  uint64_t sum = 0;
  // A change's peak memory, taken when it ends: the read of the changed
  // table that checks it is no part of the work.
  long peak_kib = 0;
};

// The rows as a multiset: the two sides may deliver a result without ORDER
// BY in different orders.
class RowSum {
 public:
  void Add(uint64_t first, uint64_t second) { total_ += Mix(first * 0x9e3779b97f4a7c15ull + Mix(second)); }
  uint64_t Value() const { return total_; }

 private:
  uint64_t total_ = 0;
};

// ---------------------------------------------------------------------------
// The engine's side

FieldDescriptor Field(int16_t number, const char* name, uint8_t type, uint16_t size = 0) {
  FieldDescriptor f;
  f.number = number;
  f.name = name;
  f.data_type = type;
  f.size = size;
  return f;
}

TableStructure Structure(std::vector<FieldDescriptor> fields, int16_t indexed, const char* index_name = "ByK") {
  TableStructure s;
  s.fields = std::move(fields);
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
  if (indexed > 0) {
    IndexDescriptor d;
    d.name = index_name;
    d.field_count = 1;
    d.fields[0] = indexed;
    d.key_size = uint16_t(IndexFieldBytes(s.fields[size_t(indexed) - 1]) + 4);
    s.secondary_indexes.push_back(d);
  }
  return s;
}

class EngineDb {
 public:
  explicit EngineDb(const std::string& dir) {
    EngineSettings& settings = GetEngine()->MutableSettings();
    settings.MaxTableDataBufferSize = kCacheBytes;
    settings.MaxTableIndexBufferSize = kCacheBytes;
    settings.MaxTableBlobBufferSize = kCacheBytes;
    const std::string work = dir + "/private";
    ::mkdir(work.c_str(), 0700);
    session_ = std::make_unique<TDataSession>(GetEngine());
    session_->SetPrivateDir(work);
    folder_ = session_->OpenDirectory("Bench", dir);
  }
  ~EngineDb() { session_.reset(); }
  TDataDirectory* Folder() { return folder_; }

 private:
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* folder_ = nullptr;
};

void PutInt(TDataCursor& c, uint8_t* r, int32_t field, int32_t v) {
  uint8_t b[4];
  PutI32(b, v);
  c.SetFieldValue(field, r, false, false, b);
}

void EngineLoad(const std::string& dir, const Scale& sc) {
  EngineDb db(dir);
  auto create = [&](const char* name, const TableStructure& s) {
    TDataCursor c(db.Folder());
    c.SetTableName(name);
    c.SetExclusive(true);
    c.CreateTable(s, true);
  };
  create("big", Structure({Field(1, "id", dtInteger), Field(2, "k", dtInteger), Field(3, "grp", dtInteger),
                           Field(4, "val", dtFloat), Field(5, "name", dtString, 20)},
                          2));
  create("small", Structure({Field(1, "id", dtInteger), Field(2, "bk", dtInteger)}, 0));
  create("ins", Structure({Field(1, "id", dtInteger), Field(2, "k", dtInteger), Field(3, "grp", dtInteger),
                           Field(4, "val", dtFloat), Field(5, "name", dtString, 20)},
                          2));
  db.Folder()->StartTransaction();
  {
    TDataCursor c(db.Folder());
    c.SetTableName("big");
    c.OpenCursor();
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    for (int id = 1; id <= sc.big; ++id) {
      c.InitRecord(r.data());
      PutInt(c, r.data(), 1, id);
      PutInt(c, r.data(), 2, KOf(id, sc.big));
      PutInt(c, r.data(), 3, GroupOf(id));
      uint8_t f[8];
      PutF64(f, ValOf(id));
      c.SetFieldValue(4, r.data(), false, false, f);
      uint8_t text[21] = {};
      const std::string name = NameOf(id);
      std::memcpy(text, name.data(), std::min<size_t>(name.size(), 20));
      c.SetFieldValue(5, r.data(), false, false, text);
      c.AppendRecord(r.data(), {.reposition = false});
    }
  }
  {
    TDataCursor c(db.Folder());
    c.SetTableName("small");
    c.OpenCursor();
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    for (int id = 1; id <= sc.small; ++id) {
      c.InitRecord(r.data());
      PutInt(c, r.data(), 1, id);
      PutInt(c, r.data(), 2, BkOf(id, sc.big));
      c.AppendRecord(r.data(), {.reposition = false});
    }
  }
  db.Folder()->Commit();
}

// A column of the result as a whole number for the checksum.
uint64_t EngineColumn(TDataCursor& c, const uint8_t* record, int32_t field) {
  const FieldDescriptor& d = c.GetFieldDescriptor(field);
  uint8_t value[64] = {};
  bool is_null = false;
  c.GetFieldValue(field, record, is_null, value);
  if (is_null) return 0;
  switch (d.data_type) {
    case dtFloat: return uint64_t(std::llround(GetF64(value) * 100));
    case dtLargeInt: return uint64_t(GetI64(value));
    default: return uint64_t(int64_t(GetI32(value)));
  }
}

Outcome EngineQuery(const std::string& dir, const Scale& sc, const Query& q) {
  EngineDb db(dir);
  TQueryStatement s(db.Folder());
  s.Prepare(q.engine_sql);
  std::vector<FieldDescriptor> params;
  for (int i = 0; i < q.params; ++i) {
    FieldDescriptor d;
    d.data_type = dtInteger;
    d.physical_size = 4;
    d.offset = uint16_t(i * 5);
    params.push_back(d);
  }
  std::vector<uint8_t> buffer(size_t(q.params) * 5, 0);
  auto set_param = [&](int i, int32_t v) {
    buffer[size_t(i) * 5] = 1;
    PutI32(&buffer[size_t(i) * 5 + 1], v);
  };
  Outcome o;
  RowSum sum;
  auto read_all = [&](TDataCursor* c) {
    if (!c) return;
    std::vector<uint8_t> record = c->CreateRecordBuffer();
    c->SetToBegin();
    while (c->GetNextRecord(record.data()) == 0) {
      sum.Add(EngineColumn(*c, record.data(), 1), EngineColumn(*c, record.data(), 2));
      ++o.rows;
    }
  };
  const auto t0 = Clock::now();
  const double c0 = CpuMs();
  const long f0 = MinorFaults();
  if (q.params == 1) {
    for (int id : LookupIds(sc)) {
      set_param(0, id);
      read_all(s.Execute(params, buffer.data(), buffer.size(), false, nullptr));
    }
  } else {
    if (q.params == 2) {
      set_param(0, sc.big / 2);
      set_param(1, sc.big / 2 + sc.big / 100 - 1);
    }
    read_all(s.Execute(params, buffer.data(), buffer.size(), false, nullptr));
  }
  o.ms = MsSince(t0);
  o.cpu_ms = CpuMs() - c0;
  o.faults = MinorFaults() - f0;
  o.sum = sum.Value();
  return o;
}

// The checksum of a whole table (id and val), read by SQL.
uint64_t EngineTableSum(TDataDirectory* folder, const std::string& table) {
  TQueryStatement s(folder);
  s.Prepare("SELECT id, val FROM " + table);
  TDataCursor* c = s.Execute({}, nullptr, 0, false, nullptr);
  RowSum sum;
  if (!c) return 0;
  std::vector<uint8_t> record = c->CreateRecordBuffer();
  c->SetToBegin();
  while (c->GetNextRecord(record.data()) == 0)
    sum.Add(EngineColumn(*c, record.data(), 1), EngineColumn(*c, record.data(), 2));
  return sum.Value();
}

// ---------------------------------------------------------------------------
// The item list: an inventory's items with six lookup tables, user-defined
// fields and pictures, read by the program's own query (left outer joins
// grouped by the item). Each lookup table has 20 rows; an item names a row
// that does not exist now and then (the join then gives NULLs); two items of
// three have a row of user-defined fields; every other item has one picture
// of 20 KB, which the query does not select.

constexpr int kLookupRows = 20;
constexpr size_t kPictureBytes = 20 * 1024;
const char* const kLookups[] = {"CATEGORY", "LOCATION", "WARRANTY", "STATUS", "CONDITION", "PURCHASEFROM"};

const char* const kItemListSql =
    "select I.IITEM as ID,  I.ITEMNAME,  category.category, I.SERIALNUMBER, I.MANUFACTURER,I.WEBSITE, "
    "I.CURRENTPRICE, I.MODEL, I.ENGRAVED, I.INSURED, LOCATION.LOCATION, WARRANTY.CAPTION, STATUS.STATUS, "
    "I.BARCODE, CONDITION.CONDITION, I.PURCHASEDATE, I.PURCHASEPRICE , I.QUANTITY, PURCHASEFROM.PURCHASEFROM, "
    "images.caption as imgcaption, I.DESCRIPTION, udf.*\n\n from item I\n\n"
    "left outer join category on I.icategory=Category.iCategory\n"
    "left outer join LOCATION on I.ILOCATION=LOCATION.ILOCATION\n"
    "left outer join WARRANTY on I.IWARRANTY=WARRANTY.IWARRANTY\n"
    "left outer join STATUS on I.ISTATUS=STATUS.ISTATUS\n"
    "left outer join CONDITION on I.ICONDITION=CONDITION.ICONDITION\n"
    "left outer join PURCHASEFROM on I.IPURCHASEFROM=PURCHASEFROM.IPURCHASEFROM \n"
    "left outer join udf on i.IITEM=udf.IITEM\n"
    "left outer join images on images.iitem=i.iitem\n\n"
    "group by id";
// The result column left out of the checksum (dates are stored differently
// on the two sides).
constexpr int kItemListDateColumn = 15;

int ItemCount(const Scale& sc) { return sc.small; }

// The lookup row item `id` names in lookup table `which` (0..5); a value
// above kLookupRows names no row.
int32_t LookupRef(int id, int which) {
  return int32_t(Mix(uint64_t(id) * 8 + uint64_t(which)) % (kLookupRows + 2)) + 1;
}
std::string LookupText(int which, int row) { return Format("%s %02d", kLookups[which], row); }
bool HasUdf(int id) { return id % 3 != 0; }
bool HasPicture(int id) { return id % 2 == 1; }

struct ItemValues {
  std::string name, serial, manufacturer, website, model, barcode, description;
  double current_price, purchase_price;
  int32_t quantity, date;
  bool engraved, insured;
};

ItemValues ItemOf(int id) {
  ItemValues v;
  const uint64_t m = Mix(uint64_t(id) + 1000);
  v.name = Format("Item %05d", id);
  v.serial = Format("SN-%08llx", (unsigned long long)(m & 0xffffffffu));
  v.manufacturer = Format("Maker %02d", int(m % 37));
  v.website = Format("https://example.com/items/%d", id);
  v.model = Format("M-%d", int(m % 5000));
  v.barcode = Format("%013llu", (unsigned long long)(m % 10000000000000ull));
  v.description = Format("Item %d: bought for the office, kept in its box with the manual and the receipt; ", id) +
                  std::string(size_t(100 + m % 200), char('a' + m % 26));
  v.current_price = double(m % 100000) / 100.0;
  v.purchase_price = double((m >> 20) % 100000) / 100.0;
  v.quantity = int32_t(m % 10) + 1;
  v.date = 730000 + int32_t(m % 3000);
  v.engraved = (m >> 8) % 2 == 1;
  v.insured = (m >> 9) % 3 == 1;
  return v;
}

std::vector<uint8_t> PictureOf(int id) {
  std::vector<uint8_t> bytes(kPictureBytes);
  uint64_t x = uint64_t(id);
  for (size_t i = 0; i < bytes.size(); i += 8) {
    x = Mix(x + i);
    std::memcpy(&bytes[i], &x, std::min<size_t>(8, bytes.size() - i));
  }
  return bytes;
}

// FNV-1a over every column of a row, so the two sides compare whole rows.
class RowHash {
 public:
  void Add(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h_ = (h_ ^ p[i]) * 0x100000001b3ull;
    h_ = (h_ ^ 0xff) * 0x100000001b3ull;
  }
  void Add(const std::string& s) { Add(s.data(), s.size()); }
  void AddNull() { Add("\1N", 2); }
  void AddInt(int64_t v) { Add(std::to_string(v)); }
  uint64_t Value() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ull;
};

FieldDescriptor TypedField(int16_t number, const char* name, uint8_t type, uint8_t sub_type, uint16_t size = 0) {
  FieldDescriptor f = Field(number, name, type, size);
  f.sub_type = sub_type;
  return f;
}

void PutText(TDataCursor& c, uint8_t* r, int32_t field, const std::string& text) {
  std::vector<uint8_t> b(c.GetFieldDescriptor(field).physical_size + 1u, 0);
  std::memcpy(b.data(), text.data(), std::min(text.size(), b.size() - 1));
  c.SetFieldValue(field, r, false, false, b.data());
}

void PutFloat(TDataCursor& c, uint8_t* r, int32_t field, double v) {
  uint8_t b[8];
  PutF64(b, v);
  c.SetFieldValue(field, r, false, false, b);
}

void PutBool(TDataCursor& c, uint8_t* r, int32_t field, bool v) {
  uint8_t b[2] = {uint8_t(v ? 1 : 0), 0};
  c.SetFieldValue(field, r, false, false, b);
}

void PutBytes(TDataCursor& c, uint8_t* r, int32_t field, const void* data, size_t n) {
  c.OpenBlob(field, r, {.mode = TDataCursor::kBlobWrite});
  c.TruncateBlob(field, r, false, 0);
  c.PutBlob(field, r, false, uint32_t(n), static_cast<const uint8_t*>(data), 0);
}

void EngineLoadItems(TDataDirectory* folder, const Scale& sc) {
  auto create = [&](const char* name, const TableStructure& s) {
    TDataCursor c(folder);
    c.SetTableName(name);
    c.SetExclusive(true);
    c.CreateTable(s, true);
  };
  const uint8_t kAuto = dstAutoInc;
  create("ITEM",
         Structure({TypedField(1, "IITEM", dtInteger, kAuto), Field(2, "ICATEGORY", dtInteger),
                    Field(3, "ILOCATION", dtInteger),         Field(4, "IWARRANTY", dtInteger),
                    Field(5, "ISTATUS", dtInteger),           Field(6, "ICONDITION", dtInteger),
                    Field(7, "ITEMNAME", dtString, 100),      TypedField(8, "DESCRIPTION", dtBlob, dstMemo),
                    Field(9, "SERIALNUMBER", dtString, 50),   Field(10, "MANUFACTURER", dtString, 50),
                    Field(11, "MODEL", dtString, 50),         Field(12, "QUANTITY", dtInteger),
                    Field(13, "ENGRAVED", dtBoolean),         Field(14, "INSURED", dtBoolean),
                    Field(15, "PURCHASEDATE", dtDate),        TypedField(16, "PURCHASEPRICE", dtFloat, dstMoney),
                    Field(17, "IPURCHASEFROM", dtInteger),    TypedField(18, "CURRENTPRICE", dtFloat, dstMoney),
                    Field(19, "BARCODE", dtString, 100),      Field(20, "WEBSITE", dtString, 250)},
                   0));
  for (int w = 0; w < 6; ++w) {
    const std::string key = std::string("I") + kLookups[w];
    if (w == 2)
      create(kLookups[w], Structure({TypedField(1, key.c_str(), dtInteger, kAuto), Field(2, "DAYS", dtInteger),
                                     Field(3, "CAPTION", dtString, 30)},
                                    0));
    else
      create(kLookups[w],
             Structure({TypedField(1, key.c_str(), dtInteger, kAuto), Field(2, kLookups[w], dtString, 100)},
                       w == 1 ? 0 : 2, kLookups[w]));
  }
  create("UDF", Structure({TypedField(1, "IUDF", dtInteger, kAuto), Field(2, "IITEM", dtInteger),
                           Field(3, "COLOUR", dtString, 50), Field(4, "SIZE", dtInteger), Field(5, "WEIGHT", dtFloat)},
                          2, "ITEM"));
  create("IMAGES", Structure({TypedField(1, "IIMAGE", dtInteger, kAuto), Field(2, "IMAGETYPE", dtInteger),
                              Field(3, "IITEM", dtInteger), Field(4, "CAPTION", dtString, 100),
                              Field(5, "IMAGE", dtBlob), Field(6, "DEFAULT", dtInteger)},
                             3, "ITEM"));
  folder->StartTransaction();
  for (int w = 0; w < 6; ++w) {
    TDataCursor c(folder);
    c.SetTableName(kLookups[w]);
    c.OpenCursor();
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    for (int row = 1; row <= kLookupRows; ++row) {
      c.InitRecord(r.data());
      PutInt(c, r.data(), 1, row);
      if (w == 2) {
        PutInt(c, r.data(), 2, row * 30);
        PutText(c, r.data(), 3, LookupText(w, row));
      } else {
        PutText(c, r.data(), 2, LookupText(w, row));
      }
      c.AppendRecord(r.data(), {.reposition = false});
    }
  }
  const int items = ItemCount(sc);
  {
    TDataCursor c(folder);
    c.SetTableName("ITEM");
    c.OpenCursor();
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    for (int id = 1; id <= items; ++id) {
      const ItemValues v = ItemOf(id);
      c.InitRecord(r.data());
      PutInt(c, r.data(), 1, id);
      const int ref_fields[6] = {2, 3, 4, 5, 6, 17};
      for (int w = 0; w < 6; ++w) PutInt(c, r.data(), ref_fields[w], LookupRef(id, w));
      PutText(c, r.data(), 7, v.name);
      PutBytes(c, r.data(), 8, v.description.data(), v.description.size());
      PutText(c, r.data(), 9, v.serial);
      PutText(c, r.data(), 10, v.manufacturer);
      PutText(c, r.data(), 11, v.model);
      PutInt(c, r.data(), 12, v.quantity);
      PutBool(c, r.data(), 13, v.engraved);
      PutBool(c, r.data(), 14, v.insured);
      PutInt(c, r.data(), 15, v.date);
      PutFloat(c, r.data(), 16, v.purchase_price);
      PutFloat(c, r.data(), 18, v.current_price);
      PutText(c, r.data(), 19, v.barcode);
      PutText(c, r.data(), 20, v.website);
      c.AppendRecord(r.data(), {.reposition = false});
      c.FreeRecordBlobs(r.data());
    }
  }
  {
    TDataCursor c(folder);
    c.SetTableName("UDF");
    c.OpenCursor();
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    int n = 0;
    for (int id = 1; id <= items; ++id) {
      if (!HasUdf(id)) continue;
      c.InitRecord(r.data());
      PutInt(c, r.data(), 1, ++n);
      PutInt(c, r.data(), 2, id);
      PutText(c, r.data(), 3, Format("colour %d", id % 7));
      PutInt(c, r.data(), 4, id % 40);
      PutFloat(c, r.data(), 5, double(id % 1000) / 4.0);
      c.AppendRecord(r.data(), {.reposition = false});
    }
  }
  {
    TDataCursor c(folder);
    c.SetTableName("IMAGES");
    c.OpenCursor();
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    int n = 0;
    for (int id = 1; id <= items; ++id) {
      if (!HasPicture(id)) continue;
      c.InitRecord(r.data());
      PutInt(c, r.data(), 1, ++n);
      PutInt(c, r.data(), 2, 1);
      PutInt(c, r.data(), 3, id);
      PutText(c, r.data(), 4, Format("Front of item %d", id));
      const std::vector<uint8_t> picture = PictureOf(id);
      PutBytes(c, r.data(), 5, picture.data(), picture.size());
      PutInt(c, r.data(), 6, 1);
      c.AppendRecord(r.data(), {.reposition = false});
      c.FreeRecordBlobs(r.data());
    }
  }
  folder->Commit();
}

void EngineLoadJoin7(TDataDirectory* folder) {
  for (int t = 1; t <= kJoin7Tables; ++t) {
    TDataCursor c(folder);
    c.SetTableName(Format("j%d", t));
    c.SetExclusive(true);
    c.CreateTable(Structure({Field(1, "id", dtInteger), Field(2, "a", dtInteger), Field(3, "b", dtInteger),
                             Field(4, "y", dtInteger)},
                            0),
                  true);
  }
  folder->StartTransaction();
  for (int t = 1; t <= kJoin7Tables; ++t) {
    TDataCursor c(folder);
    c.SetTableName(Format("j%d", t));
    c.OpenCursor();
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    for (int id = 1; id <= kJoin7Rows; ++id) {
      c.InitRecord(r.data());
      PutInt(c, r.data(), 1, id);
      PutInt(c, r.data(), 2, Join7A(t, id));
      PutInt(c, r.data(), 3, Join7B(t, id));
      PutInt(c, r.data(), 4, Join7Y(t, id));
      c.AppendRecord(r.data(), {.reposition = false});
    }
  }
  folder->Commit();
}

void EngineLoadChain(TDataDirectory* folder) {
  for (int t = 1; t <= kChainTables; ++t) {
    TDataCursor c(folder);
    c.SetTableName(Format("c%d", t));
    c.SetExclusive(true);
    c.CreateTable(Structure({Field(1, "id", dtInteger), Field(2, "a", dtInteger), Field(3, "b", dtInteger)}, 0), true);
  }
  folder->StartTransaction();
  for (int t = 1; t <= kChainTables; ++t) {
    TDataCursor c(folder);
    c.SetTableName(Format("c%d", t));
    c.OpenCursor();
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    for (int id = 1; id <= kChainRows; ++id) {
      c.InitRecord(r.data());
      PutInt(c, r.data(), 1, id);
      PutInt(c, r.data(), 2, ChainA(t, id));
      PutInt(c, r.data(), 3, ChainB(t, id));
      c.AppendRecord(r.data(), {.reposition = false});
    }
  }
  folder->Commit();
}

Outcome EngineJoinLine(const std::string& dir, const JoinLine& line) {
  EngineDb db(dir);
  Outcome o;
  RowSum sum;
  std::vector<std::unique_ptr<TQueryStatement>> statements;
  for (const char* sql : line.sql) {
    statements.push_back(std::make_unique<TQueryStatement>(db.Folder()));
    statements.back()->Prepare(sql);
  }
  const auto t0 = Clock::now();
  const double c0 = CpuMs();
  const long f0 = MinorFaults();
  for (auto& s : statements) {
    TDataCursor* c = s->Execute({}, nullptr, 0, false, nullptr);
    if (!c) continue;
    std::vector<uint8_t> record = c->CreateRecordBuffer();
    c->SetToBegin();
    while (c->GetNextRecord(record.data()) == 0) {
      sum.Add(EngineColumn(*c, record.data(), 1), EngineColumn(*c, record.data(), 2));
      ++o.rows;
    }
  }
  o.ms = MsSince(t0);
  o.cpu_ms = CpuMs() - c0;
  o.faults = MinorFaults() - f0;
  o.sum = sum.Value();
  return o;
}

Outcome EngineItemList(const std::string& dir) {
  EngineDb db(dir);
  TQueryStatement s(db.Folder());
  s.Prepare(kItemListSql);
  Outcome o;
  RowSum sum;
  const auto t0 = Clock::now();
  const double c0 = CpuMs();
  const long f0 = MinorFaults();
  TDataCursor* c = s.Execute({}, nullptr, 0, false, nullptr);
  if (c) {
    std::vector<uint8_t> record = c->CreateRecordBuffer();
    std::vector<uint8_t> value(512);
    std::vector<uint8_t> blob;
    const uint32_t columns = c->GetFieldCount();
    for (uint32_t i = 0; i < columns; ++i)
      value.resize(std::max<size_t>(value.size(), c->GetFieldDescriptorByPosition(i + 1).physical_size));
    c->SetToBegin();
    while (c->GetNextRecord(record.data()) == 0) {
      RowHash h;
      int64_t id = 0;
      for (uint32_t i = 0; i < columns; ++i) {
        const FieldDescriptor& d = c->GetFieldDescriptorByPosition(i + 1);
        if (d.data_type == dtBlob) {
          const uint32_t size = c->OpenBlob(d.number, record.data(), {});
          blob.resize(size);
          if (size > 0) c->GetBlob(d.number, record.data(), false, size, blob.data(), 0);
          c->FreeBlob(d.number, record.data(), false, false);
          if (int(i) != kItemListDateColumn) h.Add(blob.data(), blob.size());
          continue;
        }
        bool is_null = false;
        c->GetFieldValue(d.number, record.data(), is_null, value.data());
        if (int(i) == kItemListDateColumn) continue;
        if (is_null) {
          h.AddNull();
          continue;
        }
        // Numbers are read at up to eight bytes: a narrower field's are zero.
        if (d.physical_size < 8) std::memset(value.data() + d.physical_size, 0, 8 - d.physical_size);
        switch (d.data_type) {
          case dtString:
            h.Add(value.data(), strnlen(reinterpret_cast<const char*>(value.data()), d.physical_size));
            break;
          case dtFloat: h.AddInt(std::llround(GetF64(value.data()) * 100)); break;
          case dtBoolean: h.AddInt(value[0] || value[1] ? 1 : 0); break;
          case dtLargeInt: h.AddInt(GetI64(value.data())); break;
          default: h.AddInt(GetI32(value.data())); break;
        }
        if (i == 0) id = GetI32(value.data());
      }
      sum.Add(uint64_t(id), h.Value());
      ++o.rows;
    }
  }
  o.ms = MsSince(t0);
  o.cpu_ms = CpuMs() - c0;
  o.faults = MinorFaults() - f0;
  o.sum = sum.Value();
  return o;
}

Outcome EngineChange(const std::string& dir, const Scale& sc, const Change& ch) {
  EngineDb db(dir);
  TQueryStatement s(db.Folder());
  s.Prepare(ch.sql);
  // Parameter slots: a not-null byte and the value, at 32-byte steps.
  constexpr size_t kSlot = 32;
  std::vector<FieldDescriptor> params;
  const uint8_t types[5] = {dtInteger, dtInteger, dtInteger, dtFloat, dtString};
  for (int i = 0; i < ch.params; ++i) {
    FieldDescriptor d;
    d.data_type = ch.params == 5 ? types[i] : dtInteger;
    d.physical_size = uint16_t(d.data_type == dtFloat ? 8 : d.data_type == dtString ? 21 : 4);
    d.offset = uint16_t(size_t(i) * kSlot);
    params.push_back(d);
  }
  std::vector<uint8_t> buffer(size_t(ch.params) * kSlot, 0);
  auto slot = [&](int i) {
    buffer[size_t(i) * kSlot] = 1;
    return &buffer[size_t(i) * kSlot + 1];
  };
  Outcome o;
  const auto t0 = Clock::now();
  const double c0 = CpuMs();
  const long f0 = MinorFaults();
  if (ch.params == 5) {
    for (int n = 1; n <= sc.lookups; ++n) {
      const int id = sc.big + n;
      PutI32(slot(0), id);
      PutI32(slot(1), KOf(id, sc.big));
      PutI32(slot(2), GroupOf(id));
      PutF64(slot(3), ValOf(id));
      const std::string name = NameOf(id);
      std::memset(slot(4), 0, 21);
      std::memcpy(slot(4), name.data(), std::min<size_t>(name.size(), 20));
      s.Execute(params, buffer.data(), buffer.size(), false, nullptr);
      o.rows += s.RowsAffected();
    }
  } else {
    const auto [from, to] = ChangeRange(sc, ch);
    PutI32(slot(0), from);
    PutI32(slot(1), to);
    s.Execute(params, buffer.data(), buffer.size(), false, nullptr);
    o.rows = s.RowsAffected();
  }
  o.ms = MsSince(t0);
  o.cpu_ms = CpuMs() - c0;
  o.faults = MinorFaults() - f0;
  o.peak_kib = PeakRssKib();
  o.sum = EngineTableSum(db.Folder(), ch.table);
  return o;
}

// ---------------------------------------------------------------------------
// SQLite's side

// SQLite's page cache holds as much as the engine's data and index caches.
constexpr int kSqliteCacheKib = int(2 * kCacheBytes / 1024);

void SqliteLoad(const std::string& dir, const Scale& sc) {
  SqliteDb db(dir + "/bench.db", kSqliteCacheKib);
  db.Exec("CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER, grp INTEGER, val REAL, name TEXT)");
  db.Exec("CREATE INDEX ByK ON big (k)");
  db.Exec("CREATE TABLE small (id INTEGER PRIMARY KEY, bk INTEGER)");
  db.Exec("CREATE TABLE ins (id INTEGER PRIMARY KEY, k INTEGER, grp INTEGER, val REAL, name TEXT)");
  db.Exec("CREATE INDEX InsByK ON ins (k)");
  db.Exec("BEGIN");
  sqlite3_stmt* big = db.Prepare("INSERT INTO big VALUES (?, ?, ?, ?, ?)");
  for (int id = 1; id <= sc.big; ++id) {
    sqlite3_bind_int(big, 1, id);
    sqlite3_bind_int(big, 2, KOf(id, sc.big));
    sqlite3_bind_int(big, 3, GroupOf(id));
    sqlite3_bind_double(big, 4, ValOf(id));
    const std::string name = NameOf(id);
    sqlite3_bind_text(big, 5, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(big) != SQLITE_DONE) throw std::runtime_error("sqlite: insert failed");
    sqlite3_reset(big);
  }
  db.Finalize(big);
  sqlite3_stmt* small = db.Prepare("INSERT INTO small VALUES (?, ?)");
  for (int id = 1; id <= sc.small; ++id) {
    sqlite3_bind_int(small, 1, id);
    sqlite3_bind_int(small, 2, BkOf(id, sc.big));
    if (sqlite3_step(small) != SQLITE_DONE) throw std::runtime_error("sqlite: insert failed");
    sqlite3_reset(small);
  }
  db.Finalize(small);
  db.Exec("COMMIT");
  db.Exec("ANALYZE");
}

uint64_t SqliteColumn(sqlite3_stmt* s, int column) {
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_NULL: return 0;
    case SQLITE_FLOAT: return uint64_t(std::llround(sqlite3_column_double(s, column) * 100));
    default: return uint64_t(sqlite3_column_int64(s, column));
  }
}

Outcome SqliteQuery(const std::string& dir, const Scale& sc, const Query& q) {
  SqliteDb db(dir + "/bench.db", kSqliteCacheKib);
  sqlite3_stmt* s = db.Prepare(q.sqlite_sql);
  Outcome o;
  RowSum sum;
  auto read_all = [&] {
    while (sqlite3_step(s) == SQLITE_ROW) {
      sum.Add(SqliteColumn(s, 0), SqliteColumn(s, 1));
      ++o.rows;
    }
    sqlite3_reset(s);
  };
  const auto t0 = Clock::now();
  const double c0 = CpuMs();
  const long f0 = MinorFaults();
  if (q.params == 1) {
    for (int id : LookupIds(sc)) {
      sqlite3_bind_int(s, 1, id);
      read_all();
    }
  } else {
    if (q.params == 2) {
      sqlite3_bind_int(s, 1, sc.big / 2);
      sqlite3_bind_int(s, 2, sc.big / 2 + sc.big / 100 - 1);
    }
    read_all();
  }
  o.ms = MsSince(t0);
  o.cpu_ms = CpuMs() - c0;
  o.faults = MinorFaults() - f0;
  o.sum = sum.Value();
  db.Finalize(s);
  return o;
}

Outcome SqliteChange(const std::string& dir, const Scale& sc, const Change& ch) {
  SqliteDb db(dir + "/bench.db", kSqliteCacheKib);
  // A single-row INSERT is one change outside a transaction: the engine's
  // reaches the operating system at its end, not the disk. UPDATE and DELETE
  // commit a transaction of their own, which the engine puts on the disk.
  db.Exec(ch.params == 5 ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=EXTRA");
  sqlite3_stmt* s = db.Prepare(ch.sql);
  Outcome o;
  auto run = [&] {
    if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + ch.id + " failed");
    o.rows += sqlite3_changes(sqlite3_db_handle(s));
    sqlite3_reset(s);
  };
  const auto t0 = Clock::now();
  const double c0 = CpuMs();
  const long f0 = MinorFaults();
  if (ch.params == 5) {
    for (int n = 1; n <= sc.lookups; ++n) {
      const int id = sc.big + n;
      sqlite3_bind_int(s, 1, id);
      sqlite3_bind_int(s, 2, KOf(id, sc.big));
      sqlite3_bind_int(s, 3, GroupOf(id));
      sqlite3_bind_double(s, 4, ValOf(id));
      const std::string name = NameOf(id);
      sqlite3_bind_text(s, 5, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
      run();
    }
  } else {
    const auto [from, to] = ChangeRange(sc, ch);
    sqlite3_bind_int(s, 1, from);
    sqlite3_bind_int(s, 2, to);
    run();
  }
  o.ms = MsSince(t0);
  o.cpu_ms = CpuMs() - c0;
  o.faults = MinorFaults() - f0;
  db.Finalize(s);
  o.peak_kib = PeakRssKib();
  sqlite3_stmt* read = db.Prepare((std::string("SELECT id, val FROM ") + ch.table).c_str());
  RowSum sum;
  while (sqlite3_step(read) == SQLITE_ROW) sum.Add(SqliteColumn(read, 0), SqliteColumn(read, 1));
  db.Finalize(read);
  o.sum = sum.Value();
  return o;
}

void SqliteLoadItems(SqliteDb& db, const Scale& sc) {
  db.Exec(
      "CREATE TABLE ITEM (IITEM INTEGER PRIMARY KEY, ICATEGORY INTEGER, ILOCATION INTEGER, IWARRANTY INTEGER, "
      "ISTATUS INTEGER, ICONDITION INTEGER, ITEMNAME TEXT, DESCRIPTION TEXT, SERIALNUMBER TEXT, MANUFACTURER TEXT, "
      "MODEL TEXT, QUANTITY INTEGER, ENGRAVED INTEGER, INSURED INTEGER, PURCHASEDATE INTEGER, PURCHASEPRICE REAL, "
      "IPURCHASEFROM INTEGER, CURRENTPRICE REAL, BARCODE TEXT, WEBSITE TEXT)");
  for (int w = 0; w < 6; ++w) {
    const std::string n = kLookups[w];
    if (w == 2)
      db.Exec("CREATE TABLE WARRANTY (IWARRANTY INTEGER PRIMARY KEY, DAYS INTEGER, CAPTION TEXT)");
    else
      db.Exec("CREATE TABLE " + n + " (I" + n + " INTEGER PRIMARY KEY, " + n + " TEXT)");
    if (w != 1 && w != 2) db.Exec("CREATE INDEX " + n + "_" + n + " ON " + n + " (" + n + ")");
  }
  db.Exec("CREATE TABLE UDF (IUDF INTEGER PRIMARY KEY, IITEM INTEGER, COLOUR TEXT, SIZE INTEGER, WEIGHT REAL)");
  db.Exec("CREATE INDEX UDF_ITEM ON UDF (IITEM)");
  db.Exec(
      "CREATE TABLE IMAGES (IIMAGE INTEGER PRIMARY KEY, IMAGETYPE INTEGER, IITEM INTEGER, CAPTION TEXT, "
      "IMAGE BLOB, \"DEFAULT\" INTEGER)");
  db.Exec("CREATE INDEX IMAGES_ITEM ON IMAGES (IITEM)");
  db.Exec("BEGIN");
  for (int w = 0; w < 6; ++w) {
    const std::string sql =
        std::string("INSERT INTO ") + kLookups[w] + (w == 2 ? " VALUES (?, ?, ?)" : " VALUES (?, ?)");
    sqlite3_stmt* s = db.Prepare(sql.c_str());
    for (int row = 1; row <= kLookupRows; ++row) {
      const std::string text = LookupText(w, row);
      sqlite3_bind_int(s, 1, row);
      if (w == 2) sqlite3_bind_int(s, 2, row * 30);
      sqlite3_bind_text(s, w == 2 ? 3 : 2, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("sqlite: insert failed");
      sqlite3_reset(s);
    }
    db.Finalize(s);
  }
  const int items = ItemCount(sc);
  sqlite3_stmt* item =
      db.Prepare("INSERT INTO ITEM VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  sqlite3_stmt* udf = db.Prepare("INSERT INTO UDF VALUES (?, ?, ?, ?, ?)");
  sqlite3_stmt* image = db.Prepare("INSERT INTO IMAGES VALUES (?, 1, ?, ?, ?, 1)");
  auto text = [](sqlite3_stmt* s, int i, const std::string& t) {
    sqlite3_bind_text(s, i, t.c_str(), int(t.size()), SQLITE_TRANSIENT);
  };
  auto step = [](sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("sqlite: insert failed");
    sqlite3_reset(s);
  };
  int udfs = 0, images = 0;
  for (int id = 1; id <= items; ++id) {
    const ItemValues v = ItemOf(id);
    sqlite3_bind_int(item, 1, id);
    const int ref_columns[6] = {2, 3, 4, 5, 6, 17};
    for (int w = 0; w < 6; ++w) sqlite3_bind_int(item, ref_columns[w], LookupRef(id, w));
    text(item, 7, v.name);
    text(item, 8, v.description);
    text(item, 9, v.serial);
    text(item, 10, v.manufacturer);
    text(item, 11, v.model);
    sqlite3_bind_int(item, 12, v.quantity);
    sqlite3_bind_int(item, 13, v.engraved ? 1 : 0);
    sqlite3_bind_int(item, 14, v.insured ? 1 : 0);
    sqlite3_bind_int(item, 15, v.date);
    sqlite3_bind_double(item, 16, v.purchase_price);
    sqlite3_bind_double(item, 18, v.current_price);
    text(item, 19, v.barcode);
    text(item, 20, v.website);
    step(item);
    if (HasUdf(id)) {
      sqlite3_bind_int(udf, 1, ++udfs);
      sqlite3_bind_int(udf, 2, id);
      text(udf, 3, Format("colour %d", id % 7));
      sqlite3_bind_int(udf, 4, id % 40);
      sqlite3_bind_double(udf, 5, double(id % 1000) / 4.0);
      step(udf);
    }
    if (HasPicture(id)) {
      const std::vector<uint8_t> picture = PictureOf(id);
      sqlite3_bind_int(image, 1, ++images);
      sqlite3_bind_int(image, 2, id);
      text(image, 3, Format("Front of item %d", id));
      sqlite3_bind_blob(image, 4, picture.data(), int(picture.size()), SQLITE_TRANSIENT);
      step(image);
    }
  }
  db.Finalize(item);
  db.Finalize(udf);
  db.Finalize(image);
  db.Exec("COMMIT");
  db.Exec("ANALYZE");
}

void SqliteLoadJoin7(SqliteDb& db) {
  db.Exec("BEGIN");
  for (int t = 1; t <= kJoin7Tables; ++t) {
    db.Exec(Format("CREATE TABLE j%d (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, y INTEGER)", t));
    sqlite3_stmt* s = db.Prepare(Format("INSERT INTO j%d VALUES (?, ?, ?, ?)", t).c_str());
    for (int id = 1; id <= kJoin7Rows; ++id) {
      sqlite3_bind_int(s, 1, id);
      sqlite3_bind_int(s, 2, Join7A(t, id));
      sqlite3_bind_int(s, 3, Join7B(t, id));
      sqlite3_bind_int(s, 4, Join7Y(t, id));
      if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("sqlite: insert failed");
      sqlite3_reset(s);
    }
    db.Finalize(s);
  }
  db.Exec("COMMIT");
  db.Exec("ANALYZE");
}

void SqliteLoadChain(SqliteDb& db) {
  db.Exec("BEGIN");
  for (int t = 1; t <= kChainTables; ++t) {
    db.Exec(Format("CREATE TABLE c%d (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)", t));
    sqlite3_stmt* s = db.Prepare(Format("INSERT INTO c%d VALUES (?, ?, ?)", t).c_str());
    for (int id = 1; id <= kChainRows; ++id) {
      sqlite3_bind_int(s, 1, id);
      sqlite3_bind_int(s, 2, ChainA(t, id));
      sqlite3_bind_int(s, 3, ChainB(t, id));
      if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("sqlite: insert failed");
      sqlite3_reset(s);
    }
    db.Finalize(s);
  }
  db.Exec("COMMIT");
  db.Exec("ANALYZE");
}

Outcome SqliteJoinLine(const std::string& dir, const JoinLine& line) {
  SqliteDb db(dir + "/bench.db", kSqliteCacheKib);
  std::vector<sqlite3_stmt*> statements;
  for (const char* sql : line.sql) statements.push_back(db.Prepare(sql));
  Outcome o;
  RowSum sum;
  const auto t0 = Clock::now();
  const double c0 = CpuMs();
  const long f0 = MinorFaults();
  for (sqlite3_stmt* s : statements) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      sum.Add(SqliteColumn(s, 0), SqliteColumn(s, 1));
      ++o.rows;
    }
  }
  o.ms = MsSince(t0);
  o.cpu_ms = CpuMs() - c0;
  o.faults = MinorFaults() - f0;
  o.sum = sum.Value();
  for (sqlite3_stmt* s : statements) db.Finalize(s);
  return o;
}

Outcome SqliteItemList(const std::string& dir) {
  SqliteDb db(dir + "/bench.db", kSqliteCacheKib);
  sqlite3_stmt* s = db.Prepare(kItemListSql);
  Outcome o;
  RowSum sum;
  const auto t0 = Clock::now();
  const double c0 = CpuMs();
  const long f0 = MinorFaults();
  const int columns = sqlite3_column_count(s);
  while (sqlite3_step(s) == SQLITE_ROW) {
    RowHash h;
    for (int i = 0; i < columns; ++i) {
      const int type = sqlite3_column_type(s, i);
      if (i == kItemListDateColumn) {
        sqlite3_column_int(s, i);
        continue;
      }
      switch (type) {
        case SQLITE_NULL: h.AddNull(); break;
        case SQLITE_INTEGER: h.AddInt(sqlite3_column_int64(s, i)); break;
        case SQLITE_FLOAT: h.AddInt(std::llround(sqlite3_column_double(s, i) * 100)); break;
        default: {
          const void* data = sqlite3_column_blob(s, i);
          h.Add(data, size_t(sqlite3_column_bytes(s, i)));
          break;
        }
      }
    }
    sum.Add(uint64_t(sqlite3_column_int64(s, 0)), h.Value());
    ++o.rows;
  }
  o.ms = MsSince(t0);
  o.cpu_ms = CpuMs() - c0;
  o.faults = MinorFaults() - f0;
  o.sum = sum.Value();
  db.Finalize(s);
  return o;
}

// ---------------------------------------------------------------------------
// Children and the parent

int ChildMain(int argc, char** argv) {
  std::string line, side, dir;
  bool quick = false, items = false, join7 = false, chain = false;
  int rows = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--child" && i + 1 < argc)
      line = argv[++i];
    else if (a == "--side" && i + 1 < argc)
      side = argv[++i];
    else if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--rows" && i + 1 < argc)
      rows = std::atoi(argv[++i]);
    else if (a == "--quick")
      quick = true;
    else if (a == "--items")
      items = true;
    else if (a == "--join7")
      join7 = true;
    else if (a == "--chain")
      chain = true;
  }
  const Scale sc = Scale::For(quick, rows);
  const bool engine = side == "engine";
  if (line == "load") {
    engine ? EngineLoad(dir, sc) : SqliteLoad(dir, sc);
    if (items && engine) {
      EngineDb db(dir);
      EngineLoadItems(db.Folder(), sc);
    } else if (items) {
      SqliteDb db(dir + "/bench.db", kSqliteCacheKib);
      SqliteLoadItems(db, sc);
    }
    if (join7 && engine) {
      EngineDb db(dir);
      EngineLoadJoin7(db.Folder());
    } else if (join7) {
      SqliteDb db(dir + "/bench.db", kSqliteCacheKib);
      SqliteLoadJoin7(db);
    }
    if (chain && engine) {
      EngineDb db(dir);
      EngineLoadChain(db.Folder());
    } else if (chain) {
      SqliteDb db(dir + "/bench.db", kSqliteCacheKib);
      SqliteLoadChain(db);
    }
    std::printf("ms=0 rows=0 sum=0 peak=%ld\n", PeakRssKib());
    return 0;
  }
  for (const Query& q : kQueries) {
    if (q.id != line) continue;
    WarmFolder(dir);
    const Outcome o = engine ? EngineQuery(dir, sc, q) : SqliteQuery(dir, sc, q);
    std::printf("ms=%.3f cpu=%.3f faults=%ld rows=%ld sum=%llu peak=%ld\n", o.ms, o.cpu_ms, o.faults, o.rows,
                (unsigned long long)o.sum, PeakRssKib());
    return 0;
  }
  if (line == "item_list" || FindJoinLine(line)) {
    WarmFolder(dir);
    const JoinLine* join = FindJoinLine(line);
    const Outcome o = join ? (engine ? EngineJoinLine(dir, *join) : SqliteJoinLine(dir, *join))
                           : (engine ? EngineItemList(dir) : SqliteItemList(dir));
    std::printf("ms=%.3f cpu=%.3f faults=%ld rows=%ld sum=%llu peak=%ld\n", o.ms, o.cpu_ms, o.faults, o.rows,
                (unsigned long long)o.sum, PeakRssKib());
    return 0;
  }
  for (const Change& c : kChanges) {
    if (c.id != line) continue;
    WarmFolder(dir);
    const Outcome o = engine ? EngineChange(dir, sc, c) : SqliteChange(dir, sc, c);
    std::printf("ms=%.3f cpu=%.3f faults=%ld rows=%ld sum=%llu peak=%ld\n", o.ms, o.cpu_ms, o.faults, o.rows,
                (unsigned long long)o.sum, o.peak_kib);
    return 0;
  }
  throw std::runtime_error("no line " + line);
}

struct Run {
  double ms = 0;
  double cpu_ms = 0;
  long faults = 0;
  long rows = 0;
  std::string sum;
  long peak_kib = 0;
};

Run RunOne(const std::vector<std::string>& args, const std::string& what) {
  const ChildRun child = RunChild(args, kTimeoutSeconds);
  if (!child.ok) throw std::runtime_error(what + " failed: " + child.failure);
  auto tokens = ParseTokens(child.output);
  if (!tokens.count("ms") || !tokens.count("rows") || !tokens.count("sum"))
    throw std::runtime_error(what + " gave no result: " + child.output);
  return {std::atof(tokens["ms"].c_str()),
          tokens.count("cpu") ? std::atof(tokens["cpu"].c_str()) : 0,
          tokens.count("faults") ? std::atol(tokens["faults"].c_str()) : 0,
          std::atol(tokens["rows"].c_str()),
          tokens["sum"],
          tokens.count("peak") ? std::atol(tokens["peak"].c_str()) : 0};
}

int ParentMain(bool quick, int reps, int rows, const std::vector<std::string>& only) {
  Scale sc = Scale::For(quick, rows);
  if (reps > 0) sc.reps = reps;
  // The lines in running order: the SELECTs, then the changes.
  struct Line {
    const char* id;
    const char* title;
  };
  std::vector<Line> lines;
  auto chosen = [&](const char* id) { return only.empty() || std::find(only.begin(), only.end(), id) != only.end(); };
  for (const Query& q : kQueries)
    if (chosen(q.id)) lines.push_back({q.id, q.title});
  const bool items = chosen("item_list");
  if (items) lines.push_back({"item_list", "item list: 8 left outer joins grouped by the item"});
  bool join7 = false, chain = false;
  for (const JoinLine& l : kJoinLines) {
    if (!chosen(l.id)) continue;
    lines.push_back({l.id, l.title});
    (IsChainLine(l.id) ? chain : join7) = true;
  }
  for (const Change& c : kChanges)
    if (chosen(c.id)) lines.push_back({c.id, c.title});
  if (lines.empty()) throw std::runtime_error("--only names no line");
  const std::string root = MakeTempDir(TempParent(), "kvbench-sql");
  struct Cleanup {
    std::string root;
    ~Cleanup() { RemoveTree(root); }
  } cleanup{root};
  std::printf("SQL statements against SQLite %s: big %d rows, small %d rows, %d repetition%s of every line,\n",
              sqlite3_libversion(), sc.big, sc.small, sc.reps, sc.reps == 1 ? "" : "s");
  std::printf("  each side of each line in its own process, warm, statements prepared once.\n");
  std::printf(
      "  Changes, journal_mode=DELETE: INSERTs flush nothing to the disk on either side (engine: no\n"
      "  ForceBufferFlush; SQLite: synchronous=OFF); UPDATE and DELETE are on the disk when they return\n"
      "  on both sides (engine: its own transaction's commit flushes; SQLite: synchronous=EXTRA).\n");
  PrintTimesLegend();
  std::fflush(stdout);
  const std::string quick_arg = quick ? "--quick" : "--full";
  const std::string rows_arg = std::to_string(rows);
  std::vector<std::vector<double>> engine_ms(lines.size()), sqlite_ms(lines.size());
  std::vector<std::vector<double>> engine_cpu(lines.size()), sqlite_cpu(lines.size());
  std::vector<long> engine_peak(lines.size()), sqlite_peak(lines.size());
  std::vector<std::vector<double>> engine_faults(lines.size()), sqlite_faults(lines.size());
  for (int rep = 0; rep < sc.reps; ++rep) {
    const std::string dirs[2] = {root + "/engine-" + std::to_string(rep), root + "/sqlite-" + std::to_string(rep)};
    const char* sides[2] = {"engine", "sqlite"};
    for (int k = 0; k < 2; ++k) {
      ::mkdir(dirs[k].c_str(), 0700);
      std::vector<std::string> load = {"--child", "load",    "--side", sides[k], "--dir",
                                       dirs[k],   quick_arg, "--rows", rows_arg};
      if (items) load.push_back("--items");
      if (join7) load.push_back("--join7");
      if (chain) load.push_back("--chain");
      RunOne(load, std::string("load ") + sides[k]);
    }
    for (size_t li = 0; li < lines.size(); ++li) {
      const Line& q = lines[li];
      const bool engine_first = (size_t(rep) + li) % 2 == 0;
      Run runs[2];
      for (int k = 0; k < 2; ++k) {
        const int side = (k == 0) == engine_first ? 0 : 1;
        runs[side] =
            RunOne({"--child", q.id, "--side", sides[side], "--dir", dirs[side], quick_arg, "--rows", rows_arg},
                   Format("%s, %s, repetition %d", q.id, sides[side], rep + 1));
      }
      if (runs[0].rows != runs[1].rows || runs[0].sum != runs[1].sum) {
        throw std::runtime_error(
            Format("MISMATCH in %s, repetition %d: engine rows %ld checksum %s; SQLite rows %ld "
                   "checksum %s",
                   q.id, rep + 1, runs[0].rows, runs[0].sum.c_str(), runs[1].rows, runs[1].sum.c_str()));
      }
      engine_ms[li].push_back(runs[0].ms);
      sqlite_ms[li].push_back(runs[1].ms);
      engine_cpu[li].push_back(runs[0].cpu_ms);
      sqlite_cpu[li].push_back(runs[1].cpu_ms);
      engine_faults[li].push_back(double(runs[0].faults));
      sqlite_faults[li].push_back(double(runs[1].faults));
      engine_peak[li] = std::max(engine_peak[li], runs[0].peak_kib);
      sqlite_peak[li] = std::max(sqlite_peak[li], runs[1].peak_kib);
      std::printf("  [%d/%d] %-58s engine %10.2f ms  SQLite %10.2f ms  %ld rows\n", rep + 1, sc.reps, q.title,
                  runs[0].ms, runs[1].ms, runs[0].rows);
      std::fflush(stdout);
    }
    RemoveTree(dirs[0]);
    RemoveTree(dirs[1]);
  }
  std::vector<SummaryLine> summary;
  for (size_t li = 0; li < lines.size(); ++li)
    summary.push_back({lines[li].id, lines[li].title, &engine_ms[li], &sqlite_ms[li]});
  PrintSummary(summary, 58);
  // The same spans in processor time: steadier than the wall clock where
  // other work shares the machine.
  std::printf("\nProcessor time of the same spans (ms, median of the repetitions; user and system):\n");
  std::printf("# cpu\tengine_ms\tsqlite_ms\tratio\n");
  for (size_t li = 0; li < lines.size(); ++li) {
    const double em = Median(engine_cpu[li]), sm = Median(sqlite_cpu[li]);
    std::printf("%s\t%.2f\t%.2f\t%.2f\n", lines[li].id, em, sm, sm > 0 ? em / sm : 0.0);
  }
  // A page the process touches for the first time costs far more on some
  // machines than the instructions around it: the count explains such gaps.
  std::printf("\nMinor page faults in the same spans (median of the repetitions):\n");
  for (size_t li = 0; li < lines.size(); ++li)
    std::printf("  %-58s engine %8.0f  SQLite %8.0f\n", lines[li].title, Median(engine_faults[li]),
                Median(sqlite_faults[li]));
  std::printf("\nPeak memory of a line's process (largest of the repetitions, MiB; a change's before the read\n");
  std::printf("that checks it):\n");
  for (size_t li = 0; li < lines.size(); ++li)
    std::printf("  %-58s engine %8.1f  SQLite %8.1f\n", lines[li].title, double(engine_peak[li]) / 1024,
                double(sqlite_peak[li]) / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (IsChildRun(argc, argv)) return ChildMain(argc, argv);
    bool quick = false;
    int reps = 0, rows = 0;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (ReadCommonOption(argc, argv, i, quick, reps)) {
      } else if (a == "--rows" && i + 1 < argc) {
        rows = std::atoi(argv[++i]);
        if (rows < 100) {
          std::fprintf(stderr, "bench_sql: --rows needs at least 100\n");
          return 2;
        }
      } else if (a == "--only" && i + 1 < argc) {
        for (std::string& name : SplitList(argv[++i])) only.push_back(std::move(name));
      } else if (a == "--mode" && i + 1 < argc) {
        ++i;  // reads only: the mode changes nothing here
      } else if (a == "--shared" || a == "--exclusive") {
      } else {
        std::fprintf(stderr, "usage: bench_sql [--quick] [--reps N] [--rows N] [--only line,line]\n");
        return 2;
      }
    }
    return ParentMain(quick, reps, rows, only);
  } catch (const kvdb::EKVDBEngineError& e) {
    std::fprintf(stderr, "bench_sql: engine error %u: %s\n", unsigned(e.ErrorCode()), e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sql: FAILED: %s\n", e.what());
  }
  return 1;
}

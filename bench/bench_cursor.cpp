// The table cursor against SQLite doing the same work.
//
// The main table has 100,000 records (10,000 with --quick): an integer
// primary key, a 40-character name with a secondary index, an integer value,
// the same name again without an index, and six words of a 1,000-word
// vocabulary under a full-text index (an FTS5 table on SQLite's side). A
// picture table holds 1,000 BLOBs of 200 KB to 2 MB (100 with --quick).
//
// Every side of every line runs in a process of its own, so its peak memory
// (VmHWM) is its own and no cache of one line helps the next. Each line runs
// three times (once with --quick), engine and SQLite alternating which goes
// first; the report gives minimum and median of each side and the ratio of the
// medians (engine / SQLite: below 1 the engine is faster). Both sides report
// the rows they visited and a checksum of what they read or of the table they
// left behind, and the run stops when the two differ.
//
// Fairness: the same durability (a commit that returned is on the disk on both
// sides: the engine flushes its journal, then every changed file, then the
// journal's retirement; SQLite runs journal_mode=DELETE, synchronous=EXTRA,
// which also flushes the folder after the journal's deletion, where FULL would
// leave a commit that a power cut soon after may roll back; every change on
// either side is inside a committed transaction), the same cache budget (engine
// data, index and BLOB caches of 1 MiB each; SQLite's page cache the sum of the
// engine caches the table uses; what a transaction changes is held apart from
// the caches, within the engine's default MaxTransactionBufferSize per table
// file, where SQLite's changed pages past its cache go to the database file),
// the same order of rows, and both sides in the same mode: shared (the engine's table opened shared, SQLite in its
// normal locking mode) or exclusive (the engine's table opened exclusively, SQLite locking_mode=EXCLUSIVE). Warm lines
// read the table's files once before they open it; cold lines drop them from the system cache first (posix_fadvise
// DONTNEED, no privileges needed) and count the open in their time. A changing
// line works on a synced copy of the table. Index rebuild and ALTER TABLE need
// the engine's table to themselves in either mode, so they run in the first
// mode only.
//
//   bench_cursor [--quick] [--mode shared|exclusive|both | --shared | --exclusive] [--reps N]
//                [--only id,id]   (the named lines, with the lines that make their tables)
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/harness.h"
#include "bench/support/sqlite_db.h"
#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/table_structure.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace {

using namespace kvdb;
using namespace kvbench;

// ---------------------------------------------------------------------------
// Sizes

struct Scale {
  // Passed on to helper processes as --quick or --full, so that parent, child and helper all
  // derive the same sizes from Scale::For.
  bool quick = false;
  // Ids run from 1 to this number without gaps, which is why a shuffled id finds its record in an
  // unchanged table.
  int records = 100000;
  int lookups = 100000;
  int cold_lookups = 10000;
  // Kept at a tenth of records in both scales (10,000 of 100,000 and 1,000 of 10,000), because the
  // titles of update_10 and delete_10 say 10%.
  int changed = 10000;      // update and delete
  int transactions = 1000;  // one-row committed transactions
  int reader_lookups = 20000;
  int pictures = 1000;
  // Not reduced by --quick: 1,000 pictures make 100 commits, 100 pictures make 10.
  int pictures_per_commit = 10;
  // Used by the parent alone; --reps overrides it in the Benchmark constructor, and a child runs
  // its line once whatever stands here.
  int reps = 3;

  static Scale For(bool quick) {
    Scale s;
    if (quick) {
      s.quick = true;
      s.records = 10000;
      s.lookups = 10000;
      s.cold_lookups = 1000;
      s.changed = 1000;
      s.transactions = 100;
      s.reader_lookups = 2000;
      s.pictures = 100;
      s.reps = 1;
    }
    return s;
  }
};

// The cache budget: each engine cache, and SQLite's page cache per engine
// cache the table has (data and index; data, index and BLOB for pictures).
constexpr uint32_t kCacheBytes = 1u << 20;
// Two engine caches of 1 MiB each, given in the KiB that SQLite's cache_size is printed in: 2 *
// 1024 = 2048.
constexpr int kItemCacheKib = 2 * int(kCacheBytes / 1024);
// Three caches for the picture table, so 3072 KiB; a change of kCacheBytes moves both sides'
// budgets together.
constexpr int kPictureCacheKib = 3 * int(kCacheBytes / 1024);
constexpr uint32_t kBlobBlockSize = 4096;  // SQLite's page size
// The limit for one child process. It covers more than the reported time: warming the folder,
// opening the table and reading it back for the checksum count against it too.
constexpr int kTimeoutSeconds = 900;

// Puts a comma before a digit when the number of digits from there to the end is a multiple of
// three: for 1234567 that is at i = 1 (six left) and i = 4 (three left), giving 1,234,567. Expects
// n to be zero or more, since a minus sign would count as a digit.
std::string Thousands(long n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// The data both sides write

constexpr size_t kNameLength = 40;

// The 40-character name of record `id`: a permutation of the ids, so that
// name order differs from id order, padded with a fixed filler.
std::string NameOf(int id) {
  // 1000003 is prime and does not divide 40503, so ids below it get distinct numbers and therefore
  // distinct names. Id 1 gives 40503, id 25 gives 1012575 - 1000003 = 12572 and so sorts before
  // it. The product is taken in 64 bits because from id 106,041 on it no longer fits 32.
  const uint32_t permuted = uint32_t((uint64_t(id) * 40503u) % 1000003u);
  char head[16];
  // The zero padding to eight digits makes text order equal numeric order; without it N9 would
  // sort after N10.
  std::snprintf(head, sizeof head, "N%08u", permuted);
  std::string name(head);
  // The head is 9 characters long, so 31 fillers follow. They are the same in every name, so they
  // add key length without changing the order.
  name.append(kNameLength - name.size(), 'x');
  return name;
}

// The words of record `id`: six of a vocabulary of 1,000, so that one word
// is in about 0.6% of the records.
std::string BodyOf(int id) {
  // The multiplication wraps modulo 2^32, which is well defined for unsigned numbers. The words
  // depend on the id alone, so both sides write the same text without sharing any data.
  uint32_t x = uint32_t(id) * 2654435761u;
  std::string body;
  for (int i = 0; i < 6; ++i) {
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    char word[8];
    // Words run from w0000 to w0999, five characters each. Six of them with five blanks make 35
    // characters, which fits the Body field of 48. A word may occur twice in one body.
    std::snprintf(word, sizeof word, "w%04u", x % 1000u);
    if (!body.empty()) body += ' ';
    body += word;
  }
  return body;
}
// Must have the form BodyOf writes. A word outside the vocabulary would match nothing on both
// sides, and the comparison would still pass with zero rows.
constexpr const char* kSearchWord = "w0123";

// Gives the first `count` ids of a seeded shuffle of 1..records, so no id occurs twice, and a
// count above records yields all of them. The engine's and SQLite's version of a line must pass
// the same seed and sizes: that is what makes two separate processes visit the same records in the
// same order.
std::vector<int> ShuffledIds(uint32_t seed, int records, int count) {
  std::vector<int> ids(static_cast<size_t>(records));
  for (int i = 0; i < records; ++i) ids[size_t(i)] = i + 1;
  std::mt19937 rng(seed);
  std::shuffle(ids.begin(), ids.end(), rng);
  ids.resize(size_t(std::min(count, records)));
  return ids;
}

// Each step can be undone modulo 2^64 (adding a constant, xor with a right shift, multiplying by
// an odd number), so different inputs give different results. PictureSize and FillPicture rely on
// it for values that look random but can be recomputed from the id.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Picture `id` of generation `generation` (1 written, 2 its replacement):
// 200,000 to 2,000,000 bytes of noise, as compressed pictures are.
uint32_t PictureSize(int id, int generation) {
  // The remainder lies between 0 and 1,800,000, so both ends of the size range can occur.
  // Multiplying the id by 4 leaves room for the generation: picture 1 uses 5 and 6, picture 2 uses
  // 9 and 10, so a replacement draws its own size.
  return 200000u + uint32_t(Mix(uint64_t(id) * 4 + uint64_t(generation)) % 1800001u);
}
// Resizes the caller's buffer instead of returning a new one, so that a loop over many pictures
// reuses its memory. The picture lines call it with their stopwatch stopped.
void FillPicture(std::vector<uint8_t>& buffer, int id, int generation) {
  const uint32_t size = PictureSize(id, generation);
  buffer.resize(size);
  // The shift binds tighter than the or: picture 3 of generation 1 starts from 3 * 256 + 1 = 769.
  // Every picture and generation gets its own start and so its own bytes.
  uint64_t x = Mix(uint64_t(id) << 8 | uint64_t(generation));
  size_t i = 0;
  // Writes eight bytes at a time, each group mixed from the one before it.
  for (; i + 8 <= size; i += 8) {
    x = Mix(x);
    std::memcpy(buffer.data() + i, &x, 8);
  }
  // The remaining 0 to 7 bytes when the size is no multiple of 8; a picture of 200,003 bytes gets
  // its last 3 here.
  for (; i < size; ++i) buffer[i] = uint8_t(Mix(x + i));
}
std::string PictureName(int id) { return Format("picture-%05d.jpg", id); }

// ---------------------------------------------------------------------------
// What a child is told and what it answers

struct Task {
  // The id of a line from Lines(), or "noop", "writer" or "mixed_transactions", which ChildMain
  // handles itself.
  std::string line;
  std::string side;  // "engine" or "sqlite"
  bool exclusive = false;
  // The folder holding this side's table. The engine's table files and SQLite's bench.db are both
  // made directly in the folder named here, one folder per side.
  std::string dir;
  Scale scale;
  std::map<std::string, std::string> values;  // line arguments (bounds)
  // Throws instead of returning an empty text, because a filter or range with an empty bound would
  // still run and would measure something else.
  std::string Value(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) throw std::runtime_error("missing argument " + key);
    return it->second;
  }
};

// The answer of one side of a line. ChildMain prints it as key=value tokens and the parent
// compares rows, sum and, where present, the "changed" token between the sides.
struct Outcome {
  double ms = 0;
  long rows = 0;
  uint64_t sum = 0;
  // Only a token named "changed" must agree between the sides; counts that depend on timing, such
  // as "commits", go under other names.
  std::string extra;  // further "key=value" tokens
};

// ---------------------------------------------------------------------------
// The engine's side

constexpr int32_t kId = 1, kName = 2, kValue = 3, kLabel = 4, kBody = 5;
// Field numbers belong to one table: 3 is Value in Items and Picture in Pictures, so kValue must
// not be used on the picture table.
constexpr int32_t kPicture = 3;

// Places the fields one after the other behind the record header, each taking its physical size
// plus one byte: after a field of 4 bytes at offset p the next one starts at p + 5. It has to run
// again whenever the list of fields changes, as EngineAlter does.
void LayOut(TableStructure& s) {
  uint32_t offset = kRecordHeaderSize;
  for (FieldDescriptor& f : s.fields) {
    f.physical_size = uint16_t(FieldPhysicalSize(f.data_type, f.sub_type, f.size));
    f.offset = uint16_t(offset);
    offset += f.physical_size + 1u;
  }
}

// Leaves physical_size and offset open; LayOut fills them in once the whole list is known.
FieldDescriptor Field(int16_t number, const char* name, uint8_t type, uint16_t size = 0, uint8_t sub_type = 0) {
  FieldDescriptor f;
  f.number = number;
  f.name = name;
  f.data_type = type;
  f.size = size;
  f.sub_type = sub_type;
  return f;
}

// Expects the structure of Items with its fields laid out. Both ItemStructure and the index
// rebuild take the descriptor from here, so the rebuilt index has the same definition as the one
// it replaces.
IndexDescriptor ByNameIndex(const TableStructure& s) {
  IndexDescriptor by_name;
  by_name.name = "ByName";
  by_name.field_count = 1;
  by_name.fields[0] = kName;
  // Position 1 in the list is field number 2, the name. This secondary key is four bytes wider
  // than its field, while the primary keys below add nothing.
  by_name.key_size = uint16_t(IndexFieldBytes(s.fields[1]) + 4);
  return by_name;
}

// The counterpart of the two CREATE TABLE statements and the index in SqliteInsert; a field
// changed here must change there too, or the two sides no longer store the same data. LayOut comes
// before the key sizes, which are computed from the finished fields.
TableStructure ItemStructure() {
  TableStructure s;
  s.fields = {Field(kId, "Id", dtInteger), Field(kName, "Name", dtString, kNameLength),
              Field(kValue, "Value", dtInteger), Field(kLabel, "Label", dtString, kNameLength),
              Field(kBody, "Body", dtString, 48)};
  LayOut(s);
  s.primary_index.unique = 1;
  s.primary_index.field_count = 1;
  s.primary_index.fields[0] = kId;
  s.primary_index.key_size = uint16_t(IndexFieldBytes(s.fields[0]));
  s.secondary_indexes.push_back(ByNameIndex(s));
  // Covers Body alone, as the FTS5 table on the other side does.
  s.text_index = FullTextIndexDescriptor({kBody});
  return s;
}

TableStructure PictureStructure() {
  TableStructure s;
  // Equal to SQLite's page size, so that both sides store the pictures in blocks of the same size.
  s.blob_block_size = kBlobBlockSize;
  s.fields = {Field(kId, "Id", dtInteger), Field(kName, "Name", dtString, kNameLength),
              Field(kPicture, "Picture", dtBlob, 0, dstGraphic)};
  LayOut(s);
  s.primary_index.unique = 1;
  s.primary_index.field_count = 1;
  s.primary_index.fields[0] = kId;
  s.primary_index.key_size = uint16_t(IndexFieldBytes(s.fields[0]));
  return s;
}

// Changes the settings of the engine object that the whole process shares. ChildMain calls it
// before anything opens a table, and since helpers start through ChildMain as well, the writer
// processes run with the same budget.
void SetEngineBudget() {
  EngineSettings& settings = GetEngine()->MutableSettings();
  settings.MaxTableDataBufferSize = kCacheBytes;
  settings.MaxTableIndexBufferSize = kCacheBytes;
  settings.MaxTableBlobBufferSize = kCacheBytes;
}

// One session on the task's folder and one cursor on a table of it.
class EngineTable {
 public:
  explicit EngineTable(const std::string& dir) {
    // The private folder lies inside the task's folder and disappears with it. The result of mkdir
    // is not looked at because the folder often exists already: several lines use the same base
    // folder one after the other, and a helper shares it with its reader.
    const std::string work = dir + "/private";
    ::mkdir(work.c_str(), 0700);
    session_ = std::make_unique<TDataSession>(GetEngine());
    session_->SetPrivateDir(work);
    folder_ = session_->OpenDirectory("Bench", dir);
  }
  ~EngineTable() {
    // The cursor works on a folder that belongs to the session, so it has to go first.
    cursor_.reset();
    session_.reset();
  }

  // Uses a cursor of its own that ends with the call. The table is therefore no longer held
  // exclusively when Open takes it in the mode under test.
  void Create(const char* table, const TableStructure& s) {
    TDataCursor c(folder_);
    c.SetTableName(table);
    c.SetExclusive(true);
    c.CreateTable(s, true);
  }
  // A closed cursor on `table`.
  TDataCursor& Cursor(const char* table, bool exclusive) {
    // Replaces the previous cursor, which is destroyed here: a reference returned by an earlier
    // call of Cursor or Open must not be used afterwards.
    cursor_ = std::make_unique<TDataCursor>(folder_);
    cursor_->SetTableName(table);
    cursor_->SetExclusive(exclusive);
    return *cursor_;
  }
  TDataCursor& Open(const char* table, bool exclusive) {
    Cursor(table, exclusive).OpenCursor();
    // The record size is known once the table is open. Cursor alone leaves the buffer as it was,
    // so the Set and Get methods need a call of Open first.
    record_.assign(cursor_->GetRecordSize(), 0);
    return *cursor_;
  }
  TDataCursor& C() { return *cursor_; }
  TDataDirectory& Folder() { return *folder_; }
  uint8_t* Record() { return record_.data(); }

  // Writes into the record buffer only; the table changes when the caller appends or modifies the
  // record.
  void SetInt(int32_t field, int32_t v) {
    uint8_t b[4];
    PutI32(b, v);
    cursor_->SetFieldValue(field, record_.data(), false, false, b);
  }
  void SetText(int32_t field, const std::string& text) {
    // At most 63 bytes are copied into a zeroed buffer of 64, so a terminating zero remains.
    // Longer text would be cut; the longest written here is a name of 40.
    uint8_t b[64] = {};
    std::memcpy(b, text.data(), std::min(text.size(), sizeof b - 1));
    cursor_->SetFieldValue(field, record_.data(), false, false, b);
  }
  int32_t GetInt(int32_t field) {
    uint8_t b[8] = {};
    // The null flag is not evaluated: the integer fields read through this method, Id and Value,
    // are set in every record the lines insert.
    bool is_null = false;
    cursor_->GetFieldValue(field, record_.data(), is_null, b);
    return GetI32(b);
  }
  // The text of `field`; its length returned.
  size_t GetText(int32_t field, char* out) {
    // `out` needs room for 255 bytes and gets no terminating zero; callers go by the returned
    // length.
    uint8_t b[256] = {};
    bool is_null = false;
    cursor_->GetFieldValue(field, record_.data(), is_null, b);
    const size_t n = strnlen(reinterpret_cast<const char*>(b), sizeof b - 1);
    std::memcpy(out, b, n);
    return n;
  }
  // Positions on the record with primary key `id`; the record lands in Record().
  bool FindId(int id) {
    // The record buffer serves as search key and as result, so whatever it held before is lost
    // even when nothing is found. No index is chosen here: the cursor has to be in primary-key
    // order.
    cursor_->ClearRecordBuffer(record_.data());
    SetInt(kId, id);
    return cursor_->Find(false, record_.data(), record_.data(), 0, false, 1);
  }
  // Id, value and the name's length of the record in Record().
  void Visit(Checksum& sum) {
    // Adds the same three values in the same order as SqliteVisit. Change one and the other must
    // follow, or every reading line stops with a mismatch.
    char name[256];
    sum.Add(uint64_t(GetInt(kId)));
    sum.Add(uint64_t(GetInt(kValue)));
    sum.Add(GetText(kName, name));
  }
  // Reads every record from the current position on.
  long VisitAll(Checksum& sum) {
    long rows = 0;
    // Does not rewind, so callers set the index, range or filter and call SetToBegin first. Any
    // status other than kStatusOk ends the loop; records lost that way show up as a different row
    // count on the two sides.
    while (cursor_->GetNextRecord(record_.data()) == kStatusOk) {
      Visit(sum);
      ++rows;
    }
    return rows;
  }
  // Every record in primary-key order: id, value and name.
  Outcome State() {
    Outcome o;
    Checksum sum;
    char name[256];
    // Set explicitly because the checksum is compared with a SELECT ordered by id, whatever order
    // the line itself worked in.
    cursor_->SetIndexNumber(kPrimaryIndex);
    cursor_->SetToBegin();
    while (cursor_->GetNextRecord(record_.data()) == kStatusOk) {
      sum.Add(uint64_t(GetInt(kId)));
      sum.Add(uint64_t(GetInt(kValue)));
      // GetText fills `name` while the arguments are evaluated, which is finished before AddBytes
      // reads the buffer. Here the bytes of the name count, not just its length as in Visit, so
      // damage to a text shows.
      sum.AddBytes(name, GetText(kName, name));
      ++o.rows;
    }
    o.sum = sum.Value();
    return o;
  }
  // Adds one to the value of record `id`; false when there is none.
  bool Increment(int id) {
    if (!FindId(id)) return false;
    // Reads the record again before changing it, so that the new value is built on what this call
    // returns and not on the copy the search left in the buffer.
    cursor_->GetCurRecord(record_.data(), true);
    SetInt(kValue, GetInt(kValue) + 1);
    // Posts the change. The method neither begins nor commits a transaction: inside one it becomes
    // part of it, and the single changes of the mixed load call it with none open.
    cursor_->ModifyRecord(record_.data(), {.reposition = false});
    return true;
  }

 private:
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* folder_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  // One buffer for everything: searching, reading and preparing a new record overwrite each
  // other's contents.
  std::vector<uint8_t> record_;
};

// Callers pass MsSince(t0) as an argument, so the time is taken before State reads the whole table
// back, and the check is not part of the measurement.
Outcome WithState(EngineTable& t, double ms, long rows) {
  Outcome o = t.State();
  o.ms = ms;
  o.extra = Format("changed=%ld", rows);
  return o;
}

Outcome EngineInsert(const Task& task) {
  EngineTable t(task.dir);
  // Creating the empty table happens before the clock starts, as the CREATE statements do on
  // SQLite's side.
  t.Create("Items", ItemStructure());
  TDataCursor& c = t.Open("Items", task.exclusive);
  const auto t0 = Clock::now();
  t.Folder().StartTransaction();
  for (int id = 1; id <= task.scale.records; ++id) {
    // Prepares the buffer anew for each record, so that no field carries over from the record
    // before.
    c.InitRecord(t.Record());
    t.SetInt(kId, id);
    const std::string name = NameOf(id);
    t.SetText(kName, name);
    t.SetInt(kValue, id % 1000);
    // The label repeats the name. The filter on the label therefore selects the same records as
    // the 1% filter on the name, and the two lines differ in the index and in the order.
    t.SetText(kLabel, name);
    t.SetText(kBody, BodyOf(id));
    c.AppendRecord(t.Record(), {.reposition = false});
    // With Q4PHASE set in the environment, the insert reports on stderr the milliseconds since t0
    // after the first record, after the loop and after the commit. The results on stdout stay as
    // they are.
    if (id == 1 && getenv("Q4PHASE")) fprintf(stderr, "first=%.3f ", MsSince(t0));
  }
  if (getenv("Q4PHASE")) fprintf(stderr, "loop=%.3f ", MsSince(t0));
  t.Folder().Commit();
  if (getenv("Q4PHASE")) fprintf(stderr, "commit=%.3f\n", MsSince(t0));
  // The count comes from the table itself and must equal the number of records SqliteInsert
  // reports as changed.
  return WithState(t, MsSince(t0), c.GetTotalRecordCount());
}

Outcome EngineLookups(const Task& task, int count, uint32_t seed, bool cold) {
  // The ids are shuffled before the clock starts, in the cold case too, so only table work is
  // timed.
  const std::vector<int> ids = ShuffledIds(seed, task.scale.records, count);
  const auto t0 = Clock::now();
  EngineTable t(task.dir);
  t.Open("Items", task.exclusive);
  t.C().SetIndexNumber(kPrimaryIndex);
  // A cold run counts from before the session and the table were opened; a warm run starts with
  // the first search.
  auto start = cold ? t0 : Clock::now();
  Outcome o;
  Checksum sum;
  for (int id : ids) {
    // The ids come from 1..records, so a miss is not expected. It would lower the row count and
    // fail the comparison with SQLite.
    if (!t.FindId(id)) continue;
    t.Visit(sum);
    ++o.rows;
  }
  o.ms = MsSince(start);
  o.sum = sum.Value();
  return o;
}

Outcome EngineScan(const Task& task, bool cold) {
  const auto t0 = Clock::now();
  EngineTable t(task.dir);
  TDataCursor& c = t.Open("Items", task.exclusive);
  c.SetIndexNumber(kPrimaryIndex);
  // As in the lookups, the open counts in the cold case only. The warm and the cold scan share the
  // rest of the code and must give the same checksum.
  const auto start = cold ? t0 : Clock::now();
  Outcome o;
  Checksum sum;
  c.SetToBegin();
  o.rows = t.VisitAll(sum);
  o.ms = MsSince(start);
  o.sum = sum.Value();
  return o;
}

Outcome EngineRange(const Task& task) {
  EngineTable t(task.dir);
  TDataCursor& c = t.Open("Items", task.exclusive);
  c.SetIndexName("ByName");
  // Two whole records hold the ends of the range; of their fields only the name is filled in, and
  // SetRange is told to use one field of each.
  std::vector<uint8_t> start(c.GetRecordSize(), 0), end(c.GetRecordSize(), 0);
  const std::string low = task.Value("low"), high = task.Value("high");
  uint8_t b[kNameLength + 1] = {};
  const auto t0 = Clock::now();
  std::memcpy(b, low.data(), std::min(low.size(), kNameLength));
  c.SetFieldValue(kName, start.data(), false, false, b);
  // Reuses the buffer of the lower bound. Both bounds are names of exactly 40 characters, so the
  // old text is overwritten completely and the last byte stays zero.
  std::memcpy(b, high.data(), std::min(high.size(), kNameLength));
  c.SetFieldValue(kName, end.data(), false, false, b);
  // Both ends belong to the range, matching BETWEEN on SQLite's side; an end left out would make
  // the two row counts differ by one.
  c.SetRange(false, start.data(), 1, end.data(), 1);
  Outcome o;
  Checksum sum;
  c.SetToBegin();
  o.rows = t.VisitAll(sum);
  o.ms = MsSince(t0);
  o.sum = sum.Value();
  return o;
}

// Activates a filter in the order of `index`, reads every record it shows,
// drops it.
Outcome EngineFilter(const Task& task, const std::string& index, const std::string& condition) {
  EngineTable t(task.dir);
  TDataCursor& c = t.Open("Items", task.exclusive);
  // An empty name stands for primary-key order, used by the lines whose condition the name index
  // cannot help with.
  if (index.empty()) {
    c.SetIndexNumber(kPrimaryIndex);
  } else {
    c.SetIndexName(index);
  }
  const auto t0 = Clock::now();
  // The clock covers the filter's whole life: adding it, activating it, reading the records it
  // shows and dropping it.
  TFilter* f = c.AddFilter(condition);
  c.ActivateFilter(f);
  Outcome o;
  Checksum sum;
  c.SetToBegin();
  o.rows = t.VisitAll(sum);
  c.DropFilter(f);
  o.ms = MsSince(t0);
  o.sum = sum.Value();
  return o;
}

Outcome EngineTransactions(const Task& task) {
  // Seed 5 and the count must match SqliteTransactions, since both must change the same records to
  // leave the same table.
  const std::vector<int> ids = ShuffledIds(5, task.scale.records, task.scale.transactions);
  EngineTable t(task.dir);
  t.Open("Items", task.exclusive);
  const auto t0 = Clock::now();
  long rows = 0;
  for (int id : ids) {
    t.Folder().StartTransaction();
    // The bool counts as 0 or 1, so `rows` holds the changes that found their record.
    rows += t.Increment(id);
    t.Folder().Commit();
  }
  return WithState(t, MsSince(t0), rows);
}

Outcome EngineUpdate(const Task& task) {
  // Seed 2 is repeated in Lines(), where the SQLite side of update_10 passes it to SqliteChange.
  const std::vector<int> ids = ShuffledIds(2, task.scale.records, task.scale.changed);
  EngineTable t(task.dir);
  t.Open("Items", task.exclusive);
  const auto t0 = Clock::now();
  long rows = 0;
  t.Folder().StartTransaction();
  for (int id : ids) rows += t.Increment(id);
  t.Folder().Commit();
  return WithState(t, MsSince(t0), rows);
}

Outcome EngineDelete(const Task& task) {
  // Seed 3 has its twin in the delete_10 entry of Lines().
  const std::vector<int> ids = ShuffledIds(3, task.scale.records, task.scale.changed);
  EngineTable t(task.dir);
  TDataCursor& c = t.Open("Items", task.exclusive);
  const auto t0 = Clock::now();
  long rows = 0;
  t.Folder().StartTransaction();
  for (int id : ids) {
    if (!t.FindId(id)) continue;
    // Deletes the record FindId has just positioned on, so nothing may move the cursor in between.
    c.DeleteRecord(t.Record(), false);
    ++rows;
  }
  t.Folder().Commit();
  return WithState(t, MsSince(t0), rows);
}

// The reader: point lookups while a writer process commits one-row
// transactions; the writer starts first and is stopped after the last lookup.
Outcome ReadWhileWriting(const Task& task, const std::function<bool(int, Checksum&)>& lookup) {
  // Runs in the reader's process for either side; `lookup` does the side's own work and returns
  // whether it found the record. Both sides share this loop, so the ids, the clock and the way the
  // writer is started and stopped are the same.
  const std::vector<int> ids = ShuffledIds(6, task.scale.records, task.scale.reader_lookups);
  Helper writer = StartHelper({"--helper", "writer", "--side", task.side, "--mode", "shared", "--dir", task.dir,
                               task.scale.quick ? "--quick" : "--full"});
  std::string line;
  // The writer says "ready" after its first commit. Waiting for it means the lookups are timed
  // against a writer that has its table open and is working.
  if (!ReadLine(writer.from_helper, line) || line != "ready") {
    FinishHelper(writer, 10);
    throw std::runtime_error("the writer did not start");
  }
  Outcome o;
  Checksum sum;
  const auto t0 = Clock::now();
  for (int id : ids) o.rows += lookup(id, sum);
  // Taken before the writer is told to stop, so its last commit and its exit do not count.
  o.ms = MsSince(t0);
  o.sum = sum.Value();
  ::close(writer.to_helper);  // the writer's signal to stop
  // The descriptor is closed, and the system may give its number to another file; -1 keeps the
  // Helper from referring to that one.
  writer.to_helper = -1;
  // The writer answers the closed pipe with one line such as "commits=57". Anything else, or no
  // line, means it ended early and the reader was not measured under load.
  if (!ReadLine(writer.from_helper, line) || line.rfind("commits=", 0) != 0) {
    FinishHelper(writer, 10);
    throw std::runtime_error("the writer failed");
  }
  // Passed on whole as a token. Its name is not "changed", so the sides may differ here: a faster
  // reader leaves the writer less time.
  o.extra = line;
  if (!FinishHelper(writer, 60)) throw std::runtime_error("the writer did not end well");
  return o;
}

// The writer starts a one-row transaction every this many milliseconds (or
// at once when the last one took longer): a steady load both sides can carry,
// where a writer at full speed would starve SQLite's reader outright.
constexpr int kWriterPeriodMs = 50;

// Commits one-row updates until told to stop; "ready" after the first.
void WriteUntilStopped(const std::function<void(int)>& commit_one, int records) {
  // A permutation of all ids, so that the updates spread over the whole table; the loop below
  // starts over when it reaches the end.
  const std::vector<int> ids = ShuffledIds(7, records, records);
  long commits = 0;
  auto next = Clock::now();
  for (size_t i = 0;; i = (i + 1) % ids.size()) {
    commit_one(ids[i]);
    // Announced after the commit, not before, because the reader takes the word as proof that
    // writing works. The flush is needed since stdout to a pipe is buffered.
    if (++commits == 1) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    next += std::chrono::milliseconds(kWriterPeriodMs);
    const auto now = Clock::now();
    // Drops the delay instead of catching up. If a commit took 70 ms, the next start would have
    // been due at 50, so it becomes 70 and the wait 0; without this a slow commit would be
    // followed by a burst.
    if (next < now) next = now;
    // Waits on standard input, so one call serves as the pause and as the check for the stop
    // signal. When the other process closes its end, poll reports the hang-up at once, even in the
    // middle of a pause.
    pollfd p{0, POLLIN, 0};
    const int wait_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
    if (::poll(&p, 1, wait_ms) > 0) break;  // the reader closed our input: stop
  }
  // Printed after the loop, so no transaction is under way when the count is reported.
  std::printf("commits=%ld\n", commits);
  std::fflush(stdout);
}

Outcome EngineReaderWriter(const Task& task) {
  EngineTable t(task.dir);
  // Shared whatever the task says, because the writer process has the same table open.
  t.Open("Items", false);
  t.C().SetIndexNumber(kPrimaryIndex);
  return ReadWhileWriting(task, [&](int id, Checksum& sum) {
    if (!t.FindId(id)) return false;
    char name[256];
    // The value is left out of the checksum on purpose: the writer is changing it, and how far it
    // has come depends on timing. Id and name stay the same, so both sides and all repetitions
    // still agree.
    sum.Add(uint64_t(t.GetInt(kId)));
    sum.Add(t.GetText(kName, name));
    return true;
  });
}

void EngineWriter(const Task& task) {
  EngineTable t(task.dir);
  t.Open("Items", false);
  WriteUntilStopped(
      [&](int id) {
        t.Folder().StartTransaction();
        // The result is not needed, since the writer reports commits and not changed rows.
        t.Increment(id);
        t.Folder().Commit();
      },
      task.scale.records);
}

Outcome EngineIndexRebuild(const Task& task) {
  EngineTable t(task.dir);
  // Index changes need the table to itself, in both modes.
  TDataCursor& c = t.Open("Items", true);
  const auto t0 = Clock::now();
  // Dropping and building are timed together, as SQLite's side does both within one transaction.
  c.DeleteIndex("ByName");
  c.AddSecondaryIndex(ByNameIndex(ItemStructure()));
  // Index maintenance writes the files without flushing them (unless the
  // session forces every write to disk); SQLite's side commits with a flush,
  // so the rebuilt index goes to the disk inside the time here too.
  c.FlushOSBuffers();
  const double ms = MsSince(t0);
  Outcome o;
  Checksum sum;
  // Reads the records through the index just built, outside the time. A missing or misplaced entry
  // changes the row count or the ids' checksum.
  c.SetIndexName("ByName");
  c.SetToBegin();
  while (c.GetNextRecord(t.Record()) == kStatusOk) {
    sum.Add(uint64_t(t.GetInt(kId)));
    ++o.rows;
  }
  o.ms = ms;
  o.sum = sum.Value();
  return o;
}

Outcome EngineAlter(const Task& task, bool add) {
  // Starts from the structure the insert line created the table with and changes one field of it.
  TableStructure s = ItemStructure();
  if (add) {
    s.fields.push_back(Field(6, "Extra", dtInteger));
  } else {
    // Field numbers start at 1 and positions at 0, so Label, number 4, is at position 3. Body
    // keeps its number 5 although it moves up, and the text index, which names it by number, stays
    // valid.
    s.fields.erase(s.fields.begin() + (kLabel - 1));
  }
  // Dropping Label moves Body to a smaller offset, and an added field has none yet, so the layout
  // is computed anew.
  LayOut(s);
  EngineTable t(task.dir);
  // ALTER TABLE needs the table to itself, in both modes.
  TDataCursor& c = t.Cursor("Items", true);
  const auto t0 = Clock::now();
  // Works on a cursor that has its table name set but is not open.
  c.AlterTable(s);
  const double ms = MsSince(t0);
  // Replaces the cursor, so `c` must not be used from here on. State needs an open table and a
  // record buffer of the new size.
  t.Open("Items", task.exclusive);
  // Checks id, value and name, none of which the change touches: the line proves that the existing
  // data survived.
  Outcome o = t.State();
  o.ms = ms;
  return o;
}

Outcome EnginePictureWrite(const Task& task) {
  EngineTable t(task.dir);
  t.Create("Pictures", PictureStructure());
  TDataCursor& c = t.Open("Pictures", task.exclusive);
  std::vector<uint8_t> picture;
  // Collects the time of the engine's calls in pieces. Producing a picture of up to 2 MB would
  // otherwise be part of the result.
  Stopwatch watch;
  Outcome o;
  Checksum sum;
  for (int first = 1; first <= task.scale.pictures; first += task.scale.pictures_per_commit) {
    watch.Start();
    t.Folder().StartTransaction();
    watch.Stop();
    // The second condition ends the last group early when the number of pictures is no multiple of
    // the group size.
    for (int id = first; id < first + task.scale.pictures_per_commit && id <= task.scale.pictures; ++id) {
      FillPicture(picture, id, 1);
      watch.Start();
      c.InitRecord(t.Record());
      t.SetInt(kId, id);
      t.SetText(kName, PictureName(id));
      // The BLOB is opened for writing in the record buffer and filled before the record is
      // appended; the buffer's BLOB is let go only after the append has used it.
      c.OpenBlob(kPicture, t.Record(), {.mode = TDataCursor::kBlobWrite});
      c.PutBlob(kPicture, t.Record(), false, uint32_t(picture.size()), picture.data(), 0);
      c.AppendRecord(t.Record(), {.reposition = false});
      c.FreeRecordBlobs(t.Record());
      watch.Stop();
      sum.Add(uint64_t(id));
      // Id and size are taken from what was written, not read back; the contents are checked by
      // the blob_read line that follows.
      sum.Add(picture.size());
      ++o.rows;
    }
    watch.Start();
    t.Folder().Commit();
    watch.Stop();
  }
  o.ms = watch.Ms();
  o.sum = sum.Value();
  return o;
}

Outcome EnginePictureRead(const Task& task) {
  EngineTable t(task.dir);
  TDataCursor& c = t.Open("Pictures", task.exclusive);
  // The largest size PictureSize can give, allocated before the clock starts, so the resize in the
  // loop normally has nothing to do.
  std::vector<uint8_t> picture(2000000);
  Stopwatch watch;
  Outcome o;
  Checksum sum;
  watch.Start();
  c.SetIndexNumber(kPrimaryIndex);
  c.SetToBegin();
  while (c.GetNextRecord(t.Record()) == kStatusOk) {
    const uint32_t size = c.OpenBlob(kPicture, t.Record(), {});
    if (size > picture.size()) picture.resize(size);
    const uint32_t got = c.GetBlob(kPicture, t.Record(), false, size, picture.data(), 0);
    // Ends the use of this record's BLOB before the buffer is filled with the next record.
    c.FreeBlob(kPicture, t.Record(), false, false);
    // Stopped while the checksum runs over the bytes, which would cost both sides the same and
    // hide the difference in reading.
    watch.Stop();
    sum.Add(uint64_t(t.GetInt(kId)));
    // Uses the number of bytes actually delivered, so a short read changes the checksum.
    sum.AddBytes(picture.data(), got);
    ++o.rows;
    // Started again before the loop condition, so that fetching the next record is timed, the
    // final attempt that finds none included.
    watch.Start();
  }
  watch.Stop();
  o.ms = watch.Ms();
  o.sum = sum.Value();
  return o;
}

Outcome EnginePictureReplace(const Task& task) {
  EngineTable t(task.dir);
  TDataCursor& c = t.Open("Pictures", task.exclusive);
  std::vector<uint8_t> picture;
  Stopwatch watch;
  long rows = 0;
  for (int first = 1; first <= task.scale.pictures; first += task.scale.pictures_per_commit) {
    watch.Start();
    t.Folder().StartTransaction();
    watch.Stop();
    for (int id = first; id < first + task.scale.pictures_per_commit && id <= task.scale.pictures; ++id) {
      // Generation 2 has its own size and bytes, so the new picture may be longer or shorter than
      // the old one.
      FillPicture(picture, id, 2);
      watch.Start();
      // Finding the record is part of the time, since SQLite's UPDATE has to find its row as well.
      if (t.FindId(id)) {
        c.GetCurRecord(t.Record(), true);
        c.OpenBlob(kPicture, t.Record(), {.mode = TDataCursor::kBlobWrite});
        // Emptied first, so that a new picture shorter than the old one does not keep the old
        // one's tail.
        c.TruncateBlob(kPicture, t.Record(), false, 0);
        c.PutBlob(kPicture, t.Record(), false, uint32_t(picture.size()), picture.data(), 0);
        c.ModifyRecord(t.Record(), {.reposition = false});
        c.FreeRecordBlobs(t.Record());
        ++rows;
      }
      watch.Stop();
    }
    watch.Start();
    t.Folder().Commit();
    watch.Stop();
  }
  // The sizes the table holds afterwards.
  Outcome o;
  Checksum sum;
  c.SetIndexNumber(kPrimaryIndex);
  c.SetToBegin();
  while (c.GetNextRecord(t.Record()) == kStatusOk) {
    sum.Add(uint64_t(t.GetInt(kId)));
    // Opening the BLOB returns its size, which is compared with length(picture) on SQLite's side.
    // This pass lies outside the stopwatch.
    sum.Add(c.OpenBlob(kPicture, t.Record(), {}));
    c.FreeBlob(kPicture, t.Record(), false, false);
    ++o.rows;
  }
  o.ms = watch.Ms();
  o.sum = sum.Value();
  o.extra = Format("changed=%ld", rows);
  return o;
}

// ---------------------------------------------------------------------------
// SQLite's side

// Id, value and the name's length of a row whose columns are id, value, name.
void SqliteVisit(sqlite3_stmt* s, Checksum& sum) {
  sum.Add(uint64_t(sqlite3_column_int(s, 0)));
  sum.Add(uint64_t(sqlite3_column_int(s, 1)));
  // The text is fetched before its length is asked for, the order SQLite recommends, so that the
  // length is that of the UTF-8 text. Keep takes the otherwise unused pointer, since the engine's
  // side fetches the text too.
  Keep(sqlite3_column_text(s, 2));
  sum.Add(uint64_t(sqlite3_column_bytes(s, 2)));
}

long SqliteVisitAll(sqlite3_stmt* s, Checksum& sum) {
  long rows = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    SqliteVisit(s, sum);
    ++rows;
  }
  // Ends the read: a statement that is not reset can hold its read lock and cannot be bound again.
  sqlite3_reset(s);
  return rows;
}

// Every row in primary-key order: id, value and name.
Outcome SqliteState(SqliteDb& db) {
  Outcome o;
  Checksum sum;
  // Same columns and order as EngineTable::State. Neither label nor extra is named, so the query
  // also works after either ALTER TABLE.
  sqlite3_stmt* s = db.Prepare("SELECT id, value, name FROM items ORDER BY id");
  while (sqlite3_step(s) == SQLITE_ROW) {
    sum.Add(uint64_t(sqlite3_column_int(s, 0)));
    sum.Add(uint64_t(sqlite3_column_int(s, 1)));
    sum.AddBytes(sqlite3_column_text(s, 2), size_t(sqlite3_column_bytes(s, 2)));
    ++o.rows;
  }
  sqlite3_reset(s);
  o.sum = sum.Value();
  return o;
}

// The SQLite twin of the function above; the sides' "changed" tokens must have the same form
// because the parent compares them as text.
Outcome WithState(SqliteDb& db, double ms, long rows) {
  Outcome o = SqliteState(db);
  o.ms = ms;
  o.extra = Format("changed=%ld", rows);
  return o;
}

void BindText(sqlite3_stmt* s, int n, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary such as
  // PictureName(id) may be passed. Parameters are numbered from 1.
  sqlite3_bind_text(s, n, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

Outcome SqliteInsert(const Task& task) {
  SqliteDb db(task.dir + "/bench.db", kItemCacheKib, task.exclusive);
  db.Exec(
      "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, value INTEGER, label TEXT, "
      "body TEXT)");
  db.Exec("CREATE INDEX items_by_name ON items(name)");
  // The words live in a table of their own, tied to items by rowid = id. Unlike the engine's text
  // index it is not maintained by changes to items, so insert and delete have to address both
  // tables.
  db.Exec("CREATE VIRTUAL TABLE items_words USING fts5(body)");
  // Both statements are prepared before the clock starts and reused for all records, so parsing
  // SQL is not measured.
  sqlite3_stmt* s = db.Prepare("INSERT INTO items(id, name, value, label, body) VALUES(?, ?, ?, ?, ?)");
  sqlite3_stmt* w = db.Prepare("INSERT INTO items_words(rowid, body) VALUES(?, ?)");
  const auto t0 = Clock::now();
  db.Exec("BEGIN");
  for (int id = 1; id <= task.scale.records; ++id) {
    // Name and body are made inside the timed loop, as they are on the engine's side, so their
    // cost falls on both.
    const std::string name = NameOf(id);
    const std::string body = BodyOf(id);
    sqlite3_bind_int(s, 1, id);
    BindText(s, 2, name);
    sqlite3_bind_int(s, 3, id % 1000);
    BindText(s, 4, name);
    BindText(s, 5, body);
    db.Done(s);
    sqlite3_bind_int(w, 1, id);
    BindText(w, 2, body);
    db.Done(w);
  }
  db.Exec("COMMIT");
  return WithState(db, MsSince(t0), task.scale.records);
}

Outcome SqliteLookups(const Task& task, int count, uint32_t seed, bool cold) {
  const std::vector<int> ids = ShuffledIds(seed, task.scale.records, count);
  // The clock reading for the cold case is taken before the database is opened, at the same point
  // as in EngineLookups.
  const auto t0 = Clock::now();
  SqliteDb db(task.dir + "/bench.db", kItemCacheKib, task.exclusive);
  sqlite3_stmt* s = db.Prepare("SELECT id, value, name FROM items WHERE id = ?");
  const auto start = cold ? t0 : Clock::now();
  Outcome o;
  Checksum sum;
  for (int id : ids) {
    sqlite3_bind_int(s, 1, id);
    if (sqlite3_step(s) == SQLITE_ROW) {
      SqliteVisit(s, sum);
      ++o.rows;
    }
    // Needed after every search, found or not: a statement must be reset before its parameter can
    // be bound again.
    sqlite3_reset(s);
  }
  o.ms = MsSince(start);
  o.sum = sum.Value();
  return o;
}

// Serves every reading line that is a plain query. The SELECT must deliver id, value and name in
// this order, because SqliteVisit reads the columns by position.
Outcome SqliteQuery(const Task& task, const char* sql, const std::vector<std::string>& arguments, bool cold) {
  const auto t0 = Clock::now();
  SqliteDb db(task.dir + "/bench.db", kItemCacheKib, task.exclusive);
  sqlite3_stmt* s = db.Prepare(sql);
  const auto start = cold ? t0 : Clock::now();
  // All arguments are bound as text, which suits the names and the search word passed here; SQL
  // parameters count from 1, the vector from 0.
  for (size_t i = 0; i < arguments.size(); ++i) BindText(s, int(i + 1), arguments[i]);
  Outcome o;
  Checksum sum;
  o.rows = SqliteVisitAll(s, sum);
  o.ms = MsSince(start);
  o.sum = sum.Value();
  return o;
}

Outcome SqliteTransactions(const Task& task) {
  const std::vector<int> ids = ShuffledIds(5, task.scale.records, task.scale.transactions);
  SqliteDb db(task.dir + "/bench.db", kItemCacheKib, task.exclusive);
  sqlite3_stmt* s = db.Prepare("UPDATE items SET value = value + 1 WHERE id = ?");
  const auto t0 = Clock::now();
  long rows = 0;
  for (int id : ids) {
    sqlite3_bind_int(s, 1, id);
    // No BEGIN was issued, so SQLite commits each UPDATE by itself, which matches the engine's
    // StartTransaction and Commit around each change.
    db.Done(s);  // its own transaction
    rows += sqlite3_changes(db.Handle());
  }
  return WithState(db, MsSince(t0), rows);
}

// Runs each statement once per id, all in one transaction. Every statement must take the id as its
// only parameter.
Outcome SqliteChange(const Task& task, uint32_t seed, const std::vector<const char*>& sql) {
  const std::vector<int> ids = ShuffledIds(seed, task.scale.records, task.scale.changed);
  SqliteDb db(task.dir + "/bench.db", kItemCacheKib, task.exclusive);
  std::vector<sqlite3_stmt*> statements;
  for (const char* text : sql) statements.push_back(db.Prepare(text));
  const auto t0 = Clock::now();
  long rows = 0;
  db.Exec("BEGIN");
  for (int id : ids) {
    for (size_t i = 0; i < statements.size(); ++i) {
      sqlite3_bind_int(statements[i], 1, id);
      db.Done(statements[i]);
      // Only the first statement counts. Deleting 10,000 records runs 20,000 statements, since the
      // words go separately, but reports 10,000 changed as the engine does.
      if (i == 0) rows += sqlite3_changes(db.Handle());
    }
  }
  db.Exec("COMMIT");
  return WithState(db, MsSince(t0), rows);
}

Outcome SqliteReaderWriter(const Task& task) {
  SqliteDb db(task.dir + "/bench.db", kItemCacheKib, false);
  sqlite3_stmt* s = db.Prepare("SELECT id, name FROM items WHERE id = ?");
  return ReadWhileWriting(task, [&](int id, Checksum& sum) {
    sqlite3_bind_int(s, 1, id);
    const int rc = sqlite3_step(s);
    // With a writer at work a step can end in an error such as a busy database. That must stop the
    // run, not pass as a record that was not found.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.Handle()));
    if (rc == SQLITE_ROW) {
      sum.Add(uint64_t(sqlite3_column_int(s, 0)));
      Keep(sqlite3_column_text(s, 1));
      // Id and name length only, like EngineReaderWriter, because the value is being changed
      // meanwhile.
      sum.Add(uint64_t(sqlite3_column_bytes(s, 1)));
    }
    sqlite3_reset(s);
    return rc == SQLITE_ROW;
  });
}

void SqliteWriter(const Task& task) {
  SqliteDb db(task.dir + "/bench.db", kItemCacheKib, false);
  // Runs without BEGIN, so each step is a whole transaction, as the engine's writer commits after
  // each change.
  sqlite3_stmt* s = db.Prepare("UPDATE items SET value = value + 1 WHERE id = ?");
  WriteUntilStopped(
      [&](int id) {
        sqlite3_bind_int(s, 1, id);
        db.Done(s);
      },
      task.scale.records);
}

Outcome SqliteIndexRebuild(const Task& task) {
  SqliteDb db(task.dir + "/bench.db", kItemCacheKib, task.exclusive);
  db.Exec("SELECT count(*) FROM sqlite_schema");  // the schema read before the clock
  const auto t0 = Clock::now();
  // One transaction around both statements means one durable commit, as the engine's side flushes
  // once after dropping and rebuilding.
  db.Exec("BEGIN");
  db.Exec("DROP INDEX items_by_name");
  db.Exec("CREATE INDEX items_by_name ON items(name)");
  db.Exec("COMMIT");
  const double ms = MsSince(t0);
  Outcome o;
  Checksum sum;
  // The names are distinct, so ordering by name alone fixes the order completely and the ids'
  // checksum can be compared with the engine's.
  sqlite3_stmt* s = db.Prepare("SELECT id FROM items ORDER BY name");
  while (sqlite3_step(s) == SQLITE_ROW) {
    sum.Add(uint64_t(sqlite3_column_int(s, 0)));
    ++o.rows;
  }
  sqlite3_reset(s);
  o.ms = ms;
  o.sum = sum.Value();
  return o;
}

Outcome SqliteAlter(const Task& task, bool add) {
  SqliteDb db(task.dir + "/bench.db", kItemCacheKib, task.exclusive);
  // Makes SQLite read the schema before the clock starts, as the index rebuild does.
  db.Exec("SELECT count(*) FROM sqlite_schema");
  const auto t0 = Clock::now();
  // Outside an explicit transaction, so the statement includes its own commit and the time covers
  // it.
  db.Exec(add ? "ALTER TABLE items ADD COLUMN extra INTEGER" : "ALTER TABLE items DROP COLUMN label");
  const double ms = MsSince(t0);
  Outcome o = SqliteState(db);
  o.ms = ms;
  return o;
}

Outcome SqlitePictureWrite(const Task& task) {
  SqliteDb db(task.dir + "/bench.db", kPictureCacheKib, task.exclusive);
  db.Exec("CREATE TABLE pictures(id INTEGER PRIMARY KEY, name TEXT NOT NULL, picture BLOB)");
  sqlite3_stmt* s = db.Prepare("INSERT INTO pictures(id, name, picture) VALUES(?, ?, ?)");
  std::vector<uint8_t> picture;
  Stopwatch watch;
  Outcome o;
  Checksum sum;
  for (int first = 1; first <= task.scale.pictures; first += task.scale.pictures_per_commit) {
    watch.Start();
    db.Exec("BEGIN");
    watch.Stop();
    for (int id = first; id < first + task.scale.pictures_per_commit && id <= task.scale.pictures; ++id) {
      FillPicture(picture, id, 1);
      watch.Start();
      sqlite3_bind_int(s, 1, id);
      BindText(s, 2, PictureName(id));
      // SQLITE_STATIC spares a copy of up to 2 MB in time and peak memory. In return the buffer
      // must stay unchanged until the statement is done; FillPicture touches it only in the next
      // round.
      sqlite3_bind_blob(s, 3, picture.data(), int(picture.size()), SQLITE_STATIC);
      db.Done(s);
      watch.Stop();
      sum.Add(uint64_t(id));
      sum.Add(picture.size());
      ++o.rows;
    }
    watch.Start();
    db.Exec("COMMIT");
    watch.Stop();
  }
  o.ms = watch.Ms();
  o.sum = sum.Value();
  return o;
}

Outcome SqlitePictureRead(const Task& task) {
  SqliteDb db(task.dir + "/bench.db", kPictureCacheKib, task.exclusive);
  std::vector<uint8_t> picture(2000000);
  Stopwatch watch;
  Outcome o;
  Checksum sum;
  sqlite3_blob* blob = nullptr;
  // Goes through the ids in ascending order, which is the primary-key order in which the engine's
  // side scans its table.
  for (int id = 1; id <= task.scale.pictures; ++id) {
    watch.Start();
    // The first round opens a read-only handle (flag 0), later rounds move it to the next row,
    // which SQLite offers as the cheaper way. Both fail when the row does not exist, so a missing
    // picture stops the run.
    const int rc = blob ? sqlite3_blob_reopen(blob, id)
                        : sqlite3_blob_open(db.Handle(), "main", "pictures", "picture", id, 0, &blob);
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db.Handle()));
    const int size = sqlite3_blob_bytes(blob);
    if (size_t(size) > picture.size()) picture.resize(size_t(size));
    if (sqlite3_blob_read(blob, picture.data(), size, 0) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db.Handle()));
    watch.Stop();
    sum.Add(uint64_t(id));
    sum.AddBytes(picture.data(), size_t(size));
    ++o.rows;
  }
  // Closing belongs to the time of reading. With no pictures the handle is still null, which
  // sqlite3_blob_close accepts.
  watch.Start();
  sqlite3_blob_close(blob);
  watch.Stop();
  o.ms = watch.Ms();
  o.sum = sum.Value();
  return o;
}

Outcome SqlitePictureReplace(const Task& task) {
  SqliteDb db(task.dir + "/bench.db", kPictureCacheKib, task.exclusive);
  sqlite3_stmt* s = db.Prepare("UPDATE pictures SET picture = ? WHERE id = ?");
  std::vector<uint8_t> picture;
  Stopwatch watch;
  long rows = 0;
  for (int first = 1; first <= task.scale.pictures; first += task.scale.pictures_per_commit) {
    watch.Start();
    db.Exec("BEGIN");
    watch.Stop();
    for (int id = first; id < first + task.scale.pictures_per_commit && id <= task.scale.pictures; ++id) {
      FillPicture(picture, id, 2);
      watch.Start();
      // Not copied, as in the writing line: `picture` has to stay as it is until Done returns.
      sqlite3_bind_blob(s, 1, picture.data(), int(picture.size()), SQLITE_STATIC);
      sqlite3_bind_int(s, 2, id);
      db.Done(s);
      rows += sqlite3_changes(db.Handle());
      watch.Stop();
    }
    watch.Start();
    db.Exec("COMMIT");
    watch.Stop();
  }
  Outcome o;
  Checksum sum;
  // For a BLOB, length() counts bytes, so the sizes compare directly with those OpenBlob returns
  // on the engine's side.
  sqlite3_stmt* sizes = db.Prepare("SELECT id, length(picture) FROM pictures ORDER BY id");
  while (sqlite3_step(sizes) == SQLITE_ROW) {
    sum.Add(uint64_t(sqlite3_column_int(sizes, 0)));
    sum.Add(uint64_t(sqlite3_column_int(sizes, 1)));
    ++o.rows;
  }
  sqlite3_reset(sizes);
  o.ms = watch.Ms();
  o.sum = sum.Value();
  o.extra = Format("changed=%ld", rows);
  return o;
}

// ---------------------------------------------------------------------------
// Mixed load: pessimistic single changes beside transactions
//
// One process posts single changes, each an edit that locks its record when it
// begins and posts outside any transaction (the dataset components' way);
// another commits transactions of a few changes each, one starting every
// kMixedPeriodMs (at once when the last took longer), until told to stop.
// Both work on the same few records, so a single change often wants a record
// a running transaction holds, or the other way round. The time is that of
// the single changes; the note gives the changes per second both processes
// committed together and the changes that failed.
//
// The transactions keep a steady pace, as the reader's writer does: back to
// back they would hold SQLite's write lock all but the instants between a
// commit and the next begin, and its single changes, polling for the lock
// between sleeps, would wait seconds each (25 minutes for the line).

constexpr int kMixedHotRecords = 200;
// Ten of the 200 hot records, so a running transaction holds 5% of what the single changes pick
// from.
constexpr int kMixedTransactionRows = 10;
// One start every 20 ms, or 50 transactions and 500 changes a second while the process keeps up.
constexpr int kMixedPeriodMs = 20;

// A function and not a field of Scale, because both the line's title and the loop in MixedLoad
// need the same number.
int MixedSingles(const Scale& sc) { return sc.quick ? 100 : 1000; }

// The single changes: every attempt counts as a row (a failed one too, so that
// both sides report the same work); the transactions process runs meanwhile.
Outcome MixedLoad(const Task& task, const std::function<bool(int)>& change_one) {
  // A permutation of 1..200, the range MixedTransactions draws from as well. The 1,000 changes of
  // a full run go through it five times.
  const std::vector<int> ids = ShuffledIds(8, kMixedHotRecords, kMixedHotRecords);
  Helper tx = StartHelper({"--helper", "mixed_transactions", "--side", task.side, "--mode", "shared", "--dir", task.dir,
                           task.scale.quick ? "--quick" : "--full"});
  std::string line;
  // The other process reports after its first attempt, so the clock below starts with its table
  // open and its transactions running.
  if (!ReadLine(tx.from_helper, line) || line != "ready") {
    FinishHelper(tx, 10);
    throw std::runtime_error("the transactions process did not start");
  }
  Outcome o;
  long failed = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < MixedSingles(task.scale); ++i) {
    // A failed change is counted and not repeated; the next round goes on to the next record.
    if (!change_one(ids[size_t(i) % ids.size()])) ++failed;
    ++o.rows;
  }
  o.ms = MsSince(t0);
  ::close(tx.to_helper);  // the transactions process's signal to stop
  tx.to_helper = -1;
  if (!ReadLine(tx.from_helper, line) || line.rfind("commits=", 0) != 0) {
    FinishHelper(tx, 10);
    throw std::runtime_error("the transactions process failed");
  }
  if (!FinishHelper(tx, 60)) throw std::runtime_error("the transactions process did not end well");
  // Gives three tokens, for example "single_failed=3 commits=120 tx_failed=1". They depend on how
  // the processes met, so they appear in the notes and are not compared.
  o.extra = Format("single_failed=%ld ", failed) + line;
  return o;
}

// Commits transactions of kMixedTransactionRows changes until told to stop;
// "ready" after the first attempt. A transaction that fails is rolled back and
// counted.
void MixedTransactions(const std::function<bool(const std::vector<int>&)>& commit_rows) {
  // The fixed seed makes the transactions of both sides want the same records in the same order,
  // although the number that fit into the run differs.
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> pick(1, kMixedHotRecords);
  long commits = 0, failed = 0;
  auto next = Clock::now();
  for (bool first = true;; first = false) {
    std::vector<int> rows;
    while (rows.size() < size_t(kMixedTransactionRows)) {
      const int id = pick(rng);
      // A record drawn twice is drawn again, so a transaction changes ten different records. The
      // ids stay in random order.
      if (std::find(rows.begin(), rows.end(), id) == rows.end()) rows.push_back(id);
    }
    (commit_rows(rows) ? commits : failed)++;
    // Reported even when the first transaction failed; a failure is a normal result of this load.
    if (first) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    next += std::chrono::milliseconds(kMixedPeriodMs);
    const auto now = Clock::now();
    if (next < now) next = now;
    pollfd p{0, POLLIN, 0};
    const int wait_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
    if (::poll(&p, 1, wait_ms) > 0) break;  // the single changes closed our input: stop
  }
  std::printf("commits=%ld tx_failed=%ld\n", commits, failed);
  std::fflush(stdout);
}

Outcome EngineMixedLoad(const Task& task) {
  EngineTable t(task.dir);
  TDataCursor& c = t.Open("Items", false);
  return MixedLoad(task, [&](int id) {
    // An engine error, such as a record held by the other process, makes this one change fail.
    // Other exceptions pass through and end the child.
    try {
      return t.Increment(id);
    } catch (const EKVDBEngineError&) {
      // Gives up the edit that was begun, so that the next change does not start with this one
      // still pending.
      c.CancelRecord();
      return false;
    }
  });
}

void EngineMixedTransactions(const Task& task) {
  EngineTable t(task.dir);
  t.Open("Items", false);
  MixedTransactions([&](const std::vector<int>& rows) {
    try {
      t.Folder().StartTransaction();
      for (int id : rows) t.Increment(id);
      t.Folder().Commit();
      return true;
    } catch (const EKVDBEngineError&) {
      // Undoes the changes made before the error, so that a failed transaction leaves none of its
      // ten behind and the count of commits stays true.
      t.Folder().Rollback();
      return false;
    }
  });
}

Outcome SqliteMixedLoad(const Task& task) {
  SqliteDb db(task.dir + "/bench.db", kItemCacheKib, false);
  sqlite3_stmt* s = db.Prepare("UPDATE items SET value = value + 1 WHERE id = ?");
  return MixedLoad(task, [&](int id) {
    sqlite3_bind_int(s, 1, id);
    const int rc = sqlite3_step(s);  // its own transaction
    // Reset before the result is judged, so that all three ways out leave the statement ready for
    // the next change; `rc` keeps the outcome.
    sqlite3_reset(s);
    if (rc == SQLITE_BUSY) return false;  // given up to avoid a deadlock
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.Handle()));
    return sqlite3_changes(db.Handle()) == 1;
  });
}

void SqliteMixedTransactions(const Task& task) {
  SqliteDb db(task.dir + "/bench.db", kItemCacheKib, false);
  sqlite3_stmt* s = db.Prepare("UPDATE items SET value = value + 1 WHERE id = ?");
  MixedTransactions([&](const std::vector<int>& rows) {
    // Takes the write lock at the start. A plain BEGIN would take it at the first UPDATE, after
    // other work could have come in between. No path of this function returns false, so tx_failed
    // stays 0 on SQLite's side.
    db.Exec("BEGIN IMMEDIATE");
    for (int id : rows) {
      sqlite3_bind_int(s, 1, id);
      db.Done(s);
    }
    db.Exec("COMMIT");
    return true;
  });
}

// ---------------------------------------------------------------------------
// The lines

// Where a line's table comes from.
enum class Source {
  // The parent makes the folder before the child starts. The folder of the insert line becomes the
  // base of the later lines, that of the other becomes the picture folder.
  kNew,       // an empty folder (the line creates its table)
  kBase,      // the table this repetition's insert wrote, read only
  kCopy,      // a synced copy of that table
  kPictures,  // the picture table of this repetition
};
// Decides what ChildMain does with the folder before the line runs: read its files once or drop
// them from the system cache.
enum class Cache { kWarm, kCold };

// Which modes a line runs in.
enum class Modes {
  kBoth,
  kSharedOnly,  // a second process needs the table too
  kOnce,        // the engine opens the table exclusively in every mode: run
                // in the first mode only and shown in each
};

// One row of the report. The id also selects the line on the command line of a child and in
// --only, and names its copy of the table. Both functions must do the same work and report the
// same rows and checksum, or the run stops.
struct Line {
  std::string id;
  std::string title;
  Source source;
  Cache cache;
  Modes modes;
  std::function<Outcome(const Task&)> engine;
  std::function<Outcome(const Task&)> sqlite;
};

// Filter shares and their names.
struct FilterShare {
  const char* id;
  const char* label;
  // In thousandths because 0.5% is no whole percentage: of 100,000 records, 5 per mille are 500.
  int per_mille;
};
constexpr FilterShare kFilterShares[] = {{"filter_0.5", "0.5%", 5}, {"filter_1", "1%", 10}, {"filter_2", "2%", 20}};

// Called by the parent and again by each child that looks up its line, so both must use the same
// scale. The order matters: a line that makes a table has to come before the lines that read or
// copy it, and blob_replace, which changes the picture table in place, comes after blob_read.
std::vector<Line> Lines(const Scale& sc) {
  std::vector<Line> lines;
  const std::string records = Thousands(sc.records);
  lines.push_back({"insert", "bulk insert " + records + " records, one transaction", Source::kNew, Cache::kWarm,
                   Modes::kBoth, EngineInsert, SqliteInsert});
  // The number before the last argument is the seed: 1 here and 4 for the cold lookups, the same
  // on both sides of a line.
  lines.push_back({"lookups", Thousands(sc.lookups) + " point lookups by primary key", Source::kBase, Cache::kWarm,
                   Modes::kBoth, [](const Task& t) { return EngineLookups(t, t.scale.lookups, 1, false); },
                   [](const Task& t) { return SqliteLookups(t, t.scale.lookups, 1, false); }});
  lines.push_back(
      {"scan", "full scan in primary-key order", Source::kBase, Cache::kWarm, Modes::kBoth,
       [](const Task& t) { return EngineScan(t, false); },
       [](const Task& t) { return SqliteQuery(t, "SELECT id, value, name FROM items ORDER BY id", {}, false); }});
  lines.push_back({"range_1", "1% range of the text index, index order", Source::kBase, Cache::kWarm, Modes::kBoth,
                   EngineRange, [](const Task& t) {
                     return SqliteQuery(t, "SELECT id, value, name FROM items WHERE name BETWEEN ? AND ? ORDER BY name",
                                        {t.Value("low"), t.Value("high")}, false);
                   }});
  for (const FilterShare& f : kFilterShares) {
    // The functions capture nothing from the loop. The bound reaches them through the task, where
    // the parent put it under the line's id.
    lines.push_back({f.id, std::string(f.label) + " filter on the indexed text, index order", Source::kBase,
                     Cache::kWarm, Modes::kBoth,
                     [](const Task& t) { return EngineFilter(t, "ByName", "Name < '" + t.Value("bound") + "'"); },
                     [](const Task& t) {
                       return SqliteQuery(t, "SELECT id, value, name FROM items WHERE name < ? ORDER BY name",
                                          {t.Value("bound")}, false);
                     }});
  }
  // Asks for the same share as filter_1, but on a field without an index and in the order of the
  // ids.
  lines.push_back({"filter_unindexed_1", "1% filter on the unindexed text, key order", Source::kBase, Cache::kWarm,
                   Modes::kBoth,
                   [](const Task& t) { return EngineFilter(t, "", "Label < '" + t.Value("bound") + "'"); },
                   [](const Task& t) {
                     return SqliteQuery(t, "SELECT id, value, name FROM items WHERE label < ? ORDER BY id",
                                        {t.Value("bound")}, false);
                   }});
  lines.push_back(
      {"text_search", "full-text search for one word, key order", Source::kBase, Cache::kWarm, Modes::kBoth,
       [](const Task& t) { return EngineFilter(t, "", std::string("TEXTSEARCH('") + kSearchWord + "' IN Body)"); },
       [](const Task& t) {
         return SqliteQuery(t,
                            "SELECT i.id, i.value, i.name FROM items_words w JOIN items i ON i.id = w.rowid"
                            " WHERE items_words MATCH ? ORDER BY w.rowid",
                            {kSearchWord}, false);
       }});
  lines.push_back({"cold_lookups", Thousands(sc.cold_lookups) + " point lookups, cold cache, with the open",
                   Source::kBase, Cache::kCold, Modes::kBoth,
                   [](const Task& t) { return EngineLookups(t, t.scale.cold_lookups, 4, true); },
                   [](const Task& t) { return SqliteLookups(t, t.scale.cold_lookups, 4, true); }});
  lines.push_back(
      {"cold_scan", "full scan, cold cache, with the open", Source::kBase, Cache::kCold, Modes::kBoth,
       [](const Task& t) { return EngineScan(t, true); },
       [](const Task& t) { return SqliteQuery(t, "SELECT id, value, name FROM items ORDER BY id", {}, true); }});
  lines.push_back({"transactions", Thousands(sc.transactions) + " one-row transactions, each committed", Source::kCopy,
                   Cache::kWarm, Modes::kBoth, EngineTransactions, SqliteTransactions});
  lines.push_back(
      {"update_10", "update 10%, one transaction", Source::kCopy, Cache::kWarm, Modes::kBoth, EngineUpdate,
       [](const Task& t) { return SqliteChange(t, 2, {"UPDATE items SET value = value + 1 WHERE id = ?"}); }});
  // Two statements, because the words are in a table of their own; the engine's DeleteRecord is a
  // single call.
  lines.push_back(
      {"delete_10", "delete 10%, one transaction", Source::kCopy, Cache::kWarm, Modes::kBoth, EngineDelete,
       [](const Task& t) {
         return SqliteChange(t, 3, {"DELETE FROM items WHERE id = ?", "DELETE FROM items_words WHERE rowid = ?"});
       }});
  // The number of updates a second in the title follows from the writer's period: 1000 / 50 = 20.
  lines.push_back({"reader_writer",
                   Thousands(sc.reader_lookups) + " lookups while another process commits " +
                       std::to_string(1000 / kWriterPeriodMs) + " updates a second",
                   Source::kCopy, Cache::kWarm, Modes::kSharedOnly, EngineReaderWriter, SqliteReaderWriter});
  lines.push_back({"mixed_load", Thousands(MixedSingles(sc)) + " pessimistic single changes beside transactions",
                   Source::kCopy, Cache::kWarm, Modes::kSharedOnly, EngineMixedLoad, SqliteMixedLoad});
  // Runs on a copy because it changes the table's files, and later lines of the same repetition
  // still need the base as the insert left it.
  lines.push_back({"index_rebuild", "rebuild the name index (drop and create)", Source::kCopy, Cache::kWarm,
                   Modes::kOnce, EngineIndexRebuild, SqliteIndexRebuild});
  lines.push_back({"alter_add", "ALTER TABLE: add an integer column", Source::kCopy, Cache::kWarm, Modes::kOnce,
                   [](const Task& t) { return EngineAlter(t, true); },
                   [](const Task& t) { return SqliteAlter(t, true); }});
  lines.push_back({"alter_drop", "ALTER TABLE: drop a text column", Source::kCopy, Cache::kWarm, Modes::kOnce,
                   [](const Task& t) { return EngineAlter(t, false); },
                   [](const Task& t) { return SqliteAlter(t, false); }});
  const std::string pictures = Thousands(sc.pictures);
  lines.push_back(
      {"blob_write",
       "write " + pictures + " pictures of 200 KB-2 MB, " + std::to_string(sc.pictures_per_commit) + " a transaction",
       Source::kNew, Cache::kWarm, Modes::kBoth, EnginePictureWrite, SqlitePictureWrite});
  lines.push_back({"blob_read", "read the " + pictures + " pictures back in full", Source::kPictures, Cache::kWarm,
                   Modes::kBoth, EnginePictureRead, SqlitePictureRead});
  lines.push_back(
      {"blob_replace",
       "replace the " + pictures + " pictures, " + std::to_string(sc.pictures_per_commit) + " a transaction",
       Source::kPictures, Cache::kWarm, Modes::kBoth, EnginePictureReplace, SqlitePictureReplace});
  return lines;
}

// ---------------------------------------------------------------------------
// The child: one side of one line

Task ParseTask(int argc, char** argv) {
  // Reads the arguments made by ChildArgs and by the two StartHelper calls. Arguments it does not
  // know are skipped without a word.
  Task task;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the value following an option and moves the loop past it, so the value is not read as
    // an option itself.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value of " + a);
      return argv[++i];
    };
    if (a == "--child" || a == "--helper") {
      task.line = next();
    } else if (a == "--side") {
      task.side = next();
    } else if (a == "--mode") {
      task.exclusive = next() == "exclusive";
    } else if (a == "--dir") {
      task.dir = next();
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--full") {
      quick = false;
    } else if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      // Splits at the first equals sign and leaves out the two dashes: "--low=N0005" is stored
      // under "low", where Task::Value finds it.
      const size_t eq = a.find('=');
      task.values[a.substr(2, eq - 2)] = a.substr(eq + 1);
    }
  }
  task.scale = Scale::For(quick);
  return task;
}

// Runs in a process started for this one task. It prints a single result line, while the helpers
// follow their own exchange of "ready" and "commits=" over the same output.
int ChildMain(int argc, char** argv) {
  const Task task = ParseTask(argc, argv);
  const bool engine = task.side == "engine";
  if (engine) SetEngineBudget();
  // Measures what a process needs before it does any work; the header of the report shows it so
  // that the peaks of the lines can be judged against it.
  if (task.line == "noop") {
    if (engine) {
      TDataSession session(GetEngine());
    } else {
      sqlite3_initialize();
    }
    std::printf("ms=0 rows=0 sum=0 peak=%ld\n", PeakRssKib());
    return 0;
  }
  if (task.line == "mixed_transactions") {
    if (engine) {
      EngineMixedTransactions(task);
    } else {
      SqliteMixedTransactions(task);
    }
    return 0;
  }
  if (task.line == "writer") {
    if (engine) {
      EngineWriter(task);
    } else {
      SqliteWriter(task);
    }
    return 0;
  }
  const Scale& sc = task.scale;
  for (const Line& line : Lines(sc)) {
    if (line.id != task.line) continue;
    double cached = 0;
    // A new folder holds no table yet, so there is nothing to warm or to drop.
    if (line.source != Source::kNew) {
      if (line.cache == Cache::kCold) {
        // Returns the share of the files' pages still cached after the drop, from 0 to 1. The
        // parent adds a note to the table when it is above 0.05.
        cached = DropFolderCache(task.dir);
      } else {
        WarmFolder(task.dir);
      }
    }
    const Outcome o = engine ? line.engine(task) : line.sqlite(task);
    // The peak is read after the line has finished, so reading the table back in State is included
    // on both sides.
    std::printf("ms=%.3f rows=%ld sum=%llu peak=%ld cached=%.4f %s\n", o.ms, o.rows, (unsigned long long)o.sum,
                PeakRssKib(), cached, o.extra.c_str());
    return 0;
  }
  throw std::runtime_error("no line " + task.line);
}

// ---------------------------------------------------------------------------
// The parent

struct Run {
  double ms = 0;
  long rows = 0;
  // Kept as the text the child printed: it is compared for equality and nothing else, and so needs
  // no conversion of 64 bits.
  std::string sum;
  long peak_kib = 0;
  double cached = 0;
  std::map<std::string, std::string> tokens;
};

// Both vectors grow together, one entry per repetition, so equal positions belong to the same
// repetition.
struct LineResult {
  std::vector<Run> engine, sqlite;
};

struct Options {
  bool quick = false;
  std::vector<std::string> modes = {"shared", "exclusive"};
  int reps = 0;                   // 0: the scale's
  std::vector<std::string> only;  // line ids to run; empty: all
};

// Names in sorted order give the bounds of the range and the filters.
struct Bounds {
  std::string low, high;                      // a 1% range in the middle of name order
  std::map<std::string, std::string> filter;  // line id: the first name not shown
  std::string filter_unindexed;
};

// Computes the names of all records and sorts them, so the bounds follow from positions in the
// real data and the shares are exact, not estimated.
Bounds ComputeBounds(const Scale& sc) {
  std::vector<std::string> names;
  names.reserve(size_t(sc.records));
  for (int i = 1; i <= sc.records; ++i) names.push_back(NameOf(i));
  std::sort(names.begin(), names.end());
  Bounds b;
  const size_t range = size_t(sc.records) / 100;
  b.low = names[names.size() / 2];
  // Both ends count, hence the minus one: with 100,000 records the range runs from position 50,000
  // to 50,999, which is 1,000 names.
  b.high = names[names.size() / 2 + range - 1];
  // The name at position n has exactly n names before it, and the condition is "less than": for 5
  // per mille of 100,000 the bound is names[500] and 500 records pass.
  for (const FilterShare& f : kFilterShares) b.filter[f.id] = names[size_t(sc.records) * size_t(f.per_mille) / 1000];
  b.filter_unindexed = b.filter["filter_1"];
  return b;
}

std::string Mib(double kib) { return Format("%.1f", kib / 1024.0); }

// The run's folder, removed also when the run is interrupted.
std::string* interrupted_root = nullptr;
// Ends the process with the customary status for a signal, 130 for SIGINT. _exit runs no
// destructors, so the folder has to be removed here.
void RemoveOnSignal(int signal) {
  if (interrupted_root) RemoveTree(*interrupted_root);
  _exit(128 + signal);
}

// The parent's side: starts one child per side of each line, compares their answers and prints the
// tables. It opens no table itself. The constructor makes one temporary folder for everything, and
// the destructor removes it, also when an exception ends the run.
class Benchmark {
 public:
  explicit Benchmark(const Options& options)
      : options_(options), scale_(Scale::For(options.quick)), lines_(Lines(scale_)), bounds_(ComputeBounds(scale_)) {
    if (options.reps > 0) scale_.reps = options.reps;
    // Done before the folder is made, so a list that names no line throws with nothing to remove.
    if (!options.only.empty()) KeepOnly(options.only);
    root_ = MakeTempDir(TempParent(), "kvbench");
    // Points into this object, which therefore has to stay where it is as long as the handlers are
    // set.
    interrupted_root = &root_;
    std::signal(SIGINT, RemoveOnSignal);
    std::signal(SIGTERM, RemoveOnSignal);
  }
  ~Benchmark() {
    // The handlers go first, so that no signal can reach the pointer after it is cleared or the
    // text it points to after it is gone.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    interrupted_root = nullptr;
    RemoveTree(root_);
  }

  void RunAll() {
    PrintHeader();
    // The order of the modes matters: a line that runs once does so in the first mode, and the
    // tables of later modes take its result from there.
    for (const std::string& mode : options_.modes) RunMode(mode);
    PrintClosingTable();
  }

 private:
  std::vector<std::string> ChildArgs(const std::string& line, const std::string& side, const std::string& mode,
                                     const std::string& dir) const {
    // The scale is passed along because the child computes its own sizes and must arrive at the
    // same ones.
    std::vector<std::string> args = {
        "--child", line, "--side", side, "--mode", mode, "--dir", dir, options_.quick ? "--quick" : "--full"};
    // The bounds are computed once in the parent and handed to both sides, so neither can use a
    // bound of its own. The names after the dashes are those the lines ask Task::Value for.
    if (line == "range_1") {
      args.push_back("--low=" + bounds_.low);
      args.push_back("--high=" + bounds_.high);
    } else if (bounds_.filter.count(line)) {
      args.push_back("--bound=" + bounds_.filter.at(line));
    } else if (line == "filter_unindexed_1") {
      args.push_back("--bound=" + bounds_.filter_unindexed);
    }
    return args;
  }

  // `what` appears only in error messages. Any failure is thrown and ends the whole run: a missing
  // side leaves nothing to compare.
  Run RunOne(const std::vector<std::string>& args, const std::string& what) {
    const ChildRun child = RunChild(args, kTimeoutSeconds);
    if (!child.ok) throw std::runtime_error(what + " failed: " + child.failure);
    Run r;
    r.tokens = ParseTokens(child.output);
    // These three must be present before they are read, since the square brackets below create a
    // missing token as an empty text that would count as 0.
    if (!r.tokens.count("ms") || !r.tokens.count("rows") || !r.tokens.count("sum"))
      throw std::runtime_error(what + " gave no result: " + child.output);
    r.ms = std::atof(r.tokens["ms"].c_str());
    r.rows = std::atol(r.tokens["rows"].c_str());
    r.sum = r.tokens["sum"];
    r.peak_kib = std::atol(r.tokens["peak"].c_str());
    r.cached = std::atof(r.tokens["cached"].c_str());
    return r;
  }

  void PrintHeader() {
    // Neither a mode nor a folder is passed, because an idle child opens no table.
    const Run engine_idle = RunOne({"--child", "noop", "--side", "engine"}, "the idle engine child");
    const Run sqlite_idle = RunOne({"--child", "noop", "--side", "sqlite"}, "the idle SQLite child");
    std::printf(
        "Table cursor against SQLite %s: %s records, %d repetition%s of every line, engine and "
        "SQLite\n",
        sqlite3_libversion(), Thousands(scale_.records).c_str(), scale_.reps, scale_.reps == 1 ? "" : "s");
    std::printf("alternating, each side of each line in its own process.\n");
    std::printf(
        "Durability: a commit that returned is on the disk on both sides (engine: journal, changed "
        "files and the\n");
    std::printf(
        "  journal's retirement flushed; SQLite: journal_mode=DELETE, synchronous=EXTRA). Every "
        "change on both\n");
    std::printf("  sides is inside a committed transaction.\n");
    std::printf("Cache budget: engine data, index and BLOB caches of %u KiB each; SQLite cache_size %d KiB for\n",
                kCacheBytes / 1024, kItemCacheKib);
    std::printf(
        "  the items (data + index), %d KiB for the pictures (data + index + BLOB); BLOB block %u "
        "bytes,\n",
        kPictureCacheKib, kBlobBlockSize);
    std::printf("  SQLite page %d bytes. Inside a transaction each engine table file keeps up to %u KiB of\n", 4096,
                GetEngine()->Settings().MaxTransactionBufferSize / 1024);
    std::printf("  changed buffers (MaxTransactionBufferSize, the default) before the oldest go to a private spill\n");
    std::printf("  file; SQLite's changed pages past cache_size go to the database file.\n");
    std::printf(
        "Modes: shared = engine table opened shared, SQLite locking_mode=NORMAL; exclusive = "
        "engine table\n");
    std::printf(
        "  opened exclusively, SQLite locking_mode=EXCLUSIVE. Index rebuild and ALTER TABLE open "
        "the\n");
    std::printf(
        "  engine's table exclusively in both modes (the engine requires it), so they run in the "
        "first\n");
    std::printf("  mode only. Both sides journal what a commit overwrites before they write it.\n");
    std::printf("The engine answers a filter of at most %d%% of the records from a sorted key list\n",
                int(GetEngine()->Settings().TableFilterIndexThreshhold));
    std::printf(
        "  (TableFilterIndexThreshhold); the filters of 0.5%%, 1%% and 2%% lie below, on and above "
        "it.\n");
    std::printf(
        "Times in ms (min / median); ratio = engine median / SQLite median (below 1: engine "
        "faster);\n");
    std::printf(
        "peak = the side's process VmHWM in MiB (median). An idle child peaks at %s MiB "
        "(engine),\n",
        Mib(double(engine_idle.peak_kib)).c_str());
    std::printf("  %s MiB (SQLite).\n\n", Mib(double(sqlite_idle.peak_kib)).c_str());
    std::fflush(stdout);
  }

  // Keeps the named lines and the lines that make the tables they read.
  void KeepOnly(const std::vector<std::string>& ids) {
    // Names that match no line are ignored as long as another one matches; see the check at the
    // end.
    auto wanted = [&](const Line& l) { return std::find(ids.begin(), ids.end(), l.id) != ids.end(); };
    bool base = false, pictures = false;
    for (const Line& l : lines_) {
      if (!wanted(l)) continue;
      // Copies are taken from the base table, so they need the insert line as much as the lines
      // that read the base directly.
      base |= l.source == Source::kBase || l.source == Source::kCopy;
      pictures |= l.source == Source::kPictures;
    }
    std::vector<Line> kept;
    for (const Line& l : lines_) {
      // Two lines make tables: insert for the items and the other for the pictures. "--only
      // update_10" keeps insert and update_10, "--only blob_read" keeps blob_write and blob_read.
      const bool maker = l.source == Source::kNew && ((l.id == "insert" && base) || (l.id != "insert" && pictures));
      // Walking the full list keeps its order, so a maker still runs before the lines that depend
      // on it.
      if (wanted(l) || maker) kept.push_back(l);
    }
    if (kept.size() == 0) throw std::runtime_error("--only names no line");
    lines_ = std::move(kept);
  }

  std::string Folder(const std::string& mode, int rep, const std::string& side, const std::string& what) const {
    // For example <root>/shared-0-engine-base. Repetitions count from 0 here and from 1 in the
    // messages.
    return root_ + "/" + mode + "-" + std::to_string(rep) + "-" + side + "-" + what;
  }

  void RunMode(const std::string& mode) {
    const bool exclusive = mode == "exclusive";
    std::map<std::string, LineResult>& results = results_[mode];
    std::printf("== mode %s\n", mode.c_str());
    for (int rep = 0; rep < scale_.reps; ++rep) {
      for (size_t li = 0; li < lines_.size(); ++li) {
        const Line& line = lines_[li];
        if (line.modes == Modes::kSharedOnly && exclusive) continue;
        // Compares with the first mode of this run, not with "shared": with --mode exclusive these
        // lines run in exclusive mode.
        if (line.modes == Modes::kOnce && mode != options_.modes.front()) continue;
        const bool engine_first = (size_t(rep) + li) % 2 == 0;
        Run runs[2];
        for (int k = 0; k < 2; ++k) {
          // With engine_first true, k = 0 gives the engine and k = 1 SQLite; with false it is the
          // other way round.
          const std::string side = (k == 0) == engine_first ? "engine" : "sqlite";
          std::string dir;
          switch (line.source) {
            case Source::kNew:
              // The two names are those that the base and picture cases below look for; the folder
              // stays until the end of the repetition.
              dir = Folder(mode, rep, side, line.id == "insert" ? "base" : "pictures");
              ::mkdir(dir.c_str(), 0700);
              break;
            case Source::kBase: dir = Folder(mode, rep, side, "base"); break;
            case Source::kCopy:
              dir = Folder(mode, rep, side, line.id);
              // Each side of each changing line gets a fresh copy, made before the child starts
              // and so outside its time and its memory.
              CopyFolder(Folder(mode, rep, side, "base"), dir);
              break;
            case Source::kPictures: dir = Folder(mode, rep, side, "pictures"); break;
          }
          const std::string what =
              Format("%s %s, %s, repetition %d", mode.c_str(), line.id.c_str(), side.c_str(), rep + 1);
          // Stored by side and not by order of running, so everything below can take position 0 as
          // the engine.
          runs[side == "engine" ? 0 : 1] = RunOne(ChildArgs(line.id, side, mode, dir), what);
          // Removed at once, so at most one copy exists beside the base folders.
          if (line.source == Source::kCopy) RemoveTree(dir);
        }
        // Comes before the results are stored, because it compares this repetition with the first
        // one already in the list.
        CheckEqualWork(mode, line, rep, runs[0], runs[1]);
        LineResult& r = results[line.id];
        r.engine.push_back(runs[0]);
        r.sqlite.push_back(runs[1]);
        const auto changed = runs[0].tokens.find("changed");
        const std::string count = changed != runs[0].tokens.end()
                                      ? Thousands(std::atol(changed->second.c_str())) + " changed"
                                      : Thousands(runs[0].rows) + " rows";
        std::printf("  [%s %d/%d] %-58s engine %10.2f ms  SQLite %10.2f ms  %s\n", mode.c_str(), rep + 1, scale_.reps,
                    line.title.c_str(), runs[0].ms, runs[1].ms, count.c_str());
        std::fflush(stdout);
      }
      // The next repetition inserts into new folders, so its tables do not depend on what this one
      // left behind.
      for (const char* side : {"engine", "sqlite"}) {
        RemoveTree(Folder(mode, rep, side, "base"));
        RemoveTree(Folder(mode, rep, side, "pictures"));
      }
    }
    PrintModeTable(mode);
  }

  // Both sides visited the same rows, read the same values and left the same
  // table behind, in every repetition alike.
  void CheckEqualWork(const std::string& mode, const Line& line, int rep, const Run& engine, const Run& sqlite) {
    auto differs = [](const Run& a, const Run& b) {
      // Whether both have a "changed" token is compared first; the values are looked up only when
      // both have one, so at() cannot throw here.
      return a.rows != b.rows || a.sum != b.sum || a.tokens.count("changed") != b.tokens.count("changed") ||
             (a.tokens.count("changed") && a.tokens.at("changed") != b.tokens.at("changed"));
    };
    auto show = [](const Run& r) {
      return Format("rows %ld, checksum %s%s", r.rows, r.sum.c_str(),
                    r.tokens.count("changed") ? (", changed " + r.tokens.at("changed")).c_str() : "");
    };
    if (differs(engine, sqlite)) {
      throw std::runtime_error(Format("MISMATCH in %s %s, repetition %d: engine %s; SQLite %s", mode.c_str(),
                                      line.id.c_str(), rep + 1, show(engine).c_str(), show(sqlite).c_str()));
    }
    // Comparing the engine's runs is enough: SQLite's run has just been found equal to the
    // engine's in this repetition, as it was in the first.
    const auto& earlier = results_[mode][line.id].engine;
    if (!earlier.empty() && differs(earlier.front(), engine)) {
      throw std::runtime_error(Format("MISMATCH in %s %s: repetition %d did other work than the first: %s; then %s",
                                      mode.c_str(), line.id.c_str(), rep + 1, show(earlier.front()).c_str(),
                                      show(engine).c_str()));
    }
  }

  // The runs that stand for `line` in `mode`; null when it did not run.
  const LineResult* Results(const std::string& mode, const Line& line) {
    // A line that runs once has its results under the first mode, whichever mode asks.
    const std::string& from = line.modes == Modes::kOnce ? options_.modes.front() : mode;
    auto it = results_[from].find(line.id);
    return it == results_[from].end() ? nullptr : &it->second;
  }

  static std::vector<double> Times(const std::vector<Run>& runs) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.ms);
    return v;
  }
  static std::vector<double> Peaks(const std::vector<Run>& runs) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(double(r.peak_kib));
    return v;
  }

  void PrintModeTable(const std::string& mode) {
    const bool exclusive = mode == "exclusive";
    std::printf("\n%-58s %21s %21s %7s %15s\n", Format("mode %s", mode.c_str()).c_str(), "engine ms min / med",
                "SQLite ms min / med", "ratio", "peak MiB E / S");
    std::vector<std::string> notes;
    bool once = false;
    for (const Line& line : lines_) {
      // Has to come before Results is called, which returns null for such a line in the exclusive
      // mode.
      if (line.modes == Modes::kSharedOnly && exclusive) {
        std::printf("%-58s %21s %21s %7s %15s\n", line.title.c_str(), "-", "-", "-", "-");
        notes.push_back(line.title + ": not run; an exclusive open admits one process.");
        continue;
      }
      once = once || line.modes == Modes::kOnce;
      // Not null here: a line that gets this far ran in this mode or, if it runs once, in the
      // first mode, whose runs are complete by then.
      const LineResult& r = *Results(mode, line);
      const double em = Median(Times(r.engine)), sm = Median(Times(r.sqlite));
      // The ratio is printed as 0 when SQLite's median is 0, instead of dividing by it.
      std::printf("%-58s %10.2f / %8.2f %10.2f / %8.2f %7.2f %7s / %5s\n", line.title.c_str(), Minimum(Times(r.engine)),
                  em, Minimum(Times(r.sqlite)), sm, sm > 0 ? em / sm : 0.0, Mib(Median(Peaks(r.engine))).c_str(),
                  Mib(Median(Peaks(r.sqlite))).c_str());
      if (line.cache == Cache::kCold) {
        double worst = 0;
        for (const Run& run : r.engine) worst = std::max(worst, run.cached);
        for (const Run& run : r.sqlite) worst = std::max(worst, run.cached);
        // The worst of all runs of both sides counts: one run with more than 5% of its pages still
        // cached is enough for the note.
        if (worst > 0.05)
          notes.push_back(Format("%s: up to %.0f%% of the files' pages stayed cached after the drop.",
                                 line.title.c_str(), worst * 100));
      }
      if (line.id == "mixed_load") {
        // Changes both processes committed per second of the single changes' run.
        auto rate = [](const Run& run) {
          // Successful single changes plus ten for each committed transaction. With 1,000 rows, 20
          // failures and 100 commits in 4,000 ms that is (980 + 1,000) * 1000 / 4,000 = 495
          // changes a second.
          const double done = double(run.rows - std::atol(run.tokens.at("single_failed").c_str())) +
                              double(kMixedTransactionRows) * std::atof(run.tokens.at("commits").c_str());
          return run.ms > 0 ? done * 1000.0 / run.ms : 0.0;
        };
        // The median over the repetitions of one counter, looked up by its token name. The mixed
        // load prints the tokens on both sides, so at() finds them.
        auto failures = [](const std::vector<Run>& runs, const char* key) {
          std::vector<double> v;
          for (const Run& run : runs) v.push_back(std::atof(run.tokens.at(key).c_str()));
          return Median(v);
        };
        std::vector<double> e, s;
        for (const Run& run : r.engine) e.push_back(rate(run));
        for (const Run& run : r.sqlite) s.push_back(rate(run));
        notes.push_back(Format(
            "%s: both processes committed %.0f (engine) and %.0f (SQLite) changes a second "
            "(median); failed single changes %.0f / %.0f, failed transactions %.0f / %.0f.",
            line.title.c_str(), Median(e), Median(s), failures(r.engine, "single_failed"),
            failures(r.sqlite, "single_failed"), failures(r.engine, "tx_failed"), failures(r.sqlite, "tx_failed")));
      }
      if (line.id == "reader_writer") {
        std::vector<double> e, s;
        for (const Run& run : r.engine) e.push_back(std::atof(run.tokens.at("commits").c_str()));
        for (const Run& run : r.sqlite) s.push_back(std::atof(run.tokens.at("commits").c_str()));
        notes.push_back(
            Format("%s: the writer committed %.0f (engine) and %.0f (SQLite) transactions meanwhile "
                   "(median).",
                   line.title.c_str(), Median(e), Median(s)));
      }
    }
    notes.push_back(
        "ALTER TABLE: SQLite adds a column by changing its schema only and drops one by rewriting "
        "the table's rows; the engine rewrites the data file a block of records at a time, keeps a "
        "copy of the index file when every index keeps its keys and every record its place (the "
        "added column), and otherwise writes every index anew, the full-text index too, from the old "
        "indexes' entries where the keys stay the same (SQLite's FTS5 table is left as it is).");
    if (once) {
      notes.push_back(
          Format("index rebuild and ALTER TABLE open the engine's table exclusively in every mode: "
                 "they run once, in the %s mode, and every mode shows that run.",
                 options_.modes.front().c_str()));
    }
    for (const std::string& n : notes) std::printf("  note: %s\n", n.c_str());
    std::printf("\n");
    std::fflush(stdout);
  }

  // One line per mode and operation, for scripts.
  void PrintClosingTable() {
    std::printf("# mode\tname\tengine_ms\tsqlite_ms\tratio\tengine_peak_kib\tsqlite_peak_kib\n");
    for (const std::string& mode : options_.modes) {
      for (const Line& line : lines_) {
        const LineResult* r = Results(mode, line);
        // A line that did not run in this mode still gets its row, with dashes, so that a script
        // finds the same number of rows for every mode.
        if (r == nullptr) {
          std::printf("%s\t%s\t-\t-\t-\t-\t-\n", mode.c_str(), line.id.c_str());
          continue;
        }
        const double em = Median(Times(r->engine)), sm = Median(Times(r->sqlite));
        std::printf("%s\t%s\t%.2f\t%.2f\t%.2f\t%.0f\t%.0f\n", mode.c_str(), line.id.c_str(), em, sm,
                    sm > 0 ? em / sm : 0.0, Median(Peaks(r->engine)), Median(Peaks(r->sqlite)));
      }
    }
    std::fflush(stdout);
  }

  Options options_;
  Scale scale_;
  std::vector<Line> lines_;
  Bounds bounds_;
  std::string root_;
  // Results by mode, then by line id. Both modes are kept until the end because the closing table
  // goes through them again.
  std::map<std::string, std::map<std::string, LineResult>> results_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    for (int i = 1; i < argc; ++i) {
      // Looked for before the options are read: a child's arguments are unknown to the loop below,
      // and a child must run its task instead of starting a benchmark of its own.
      if (std::strcmp(argv[i], "--child") == 0 || std::strcmp(argv[i], "--helper") == 0) return ChildMain(argc, argv);
    }
    Options options;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--quick") {
        options.quick = true;
      } else if (a == "--mode" && i + 1 < argc) {
        const std::string m = argv[++i];
        if (m == "both") {
          options.modes = {"shared", "exclusive"};
        } else if (m == "shared" || m == "exclusive") {
          options.modes = {m};
        } else {
          std::fprintf(stderr, "bench_cursor: unknown mode %s\n", m.c_str());
          return 2;
        }
      } else if (a == "--exclusive" || a == "--shared") {  // short for --mode
        // Cuts off the dashes, leaving the mode's name. When the mode is given several times the
        // last one counts.
        options.modes = {a.substr(2)};
      } else if (a == "--reps" && i + 1 < argc) {
        // At least one repetition, also for text that is no number, which atoi turns into 0.
        // Without a run the medians would have nothing to work on.
        options.reps = std::max(1, std::atoi(argv[++i]));
      } else if (a == "--only" && i + 1 < argc) {
        // Adds to the list, so --only may be given more than once.
        for (std::string& name : SplitList(argv[++i])) options.only.push_back(std::move(name));
      } else {
        std::fprintf(stderr,
                     "usage: bench_cursor [--quick] [--mode shared|exclusive|both] [--reps N] [--only id,id]\n");
        // Status 2 stands for a wrong command line, 1 for a run that failed, a mismatch between
        // the sides included.
        return 2;
      }
    }
    // Lives inside the try block, so its destructor has removed the folder before a message below
    // is printed.
    Benchmark bench(options);
    bench.RunAll();
    return 0;
  } catch (const kvdb::EKVDBEngineError& e) {
    // Handled apart from the other exceptions so that the engine's error code is shown with the
    // text.
    std::fprintf(stderr, "bench_cursor: engine error %u: %s\n", unsigned(e.ErrorCode()), e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cursor: FAILED: %s\n", e.what());
  }
  return 1;
}

// ALTER TABLE: value conversion between field types, the choice between a
// rewrite, an index rebuild and a definitions-only change, the data-loss
// question and its answers, and what a rewritten table keeps.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/text_key_batch.h"
#include "engine/storage/index_page.h"
#include "tests/engine/cursor/restructure/restructure_test_util.h"
#include "tests/engine/cursor/text/text_test_util.h"
#include "tests/engine/storage/storage_test_util.h"

namespace kvdb::test {
namespace {

class AlterTableTest : public CursorTest {
 protected:
  AlterTableTest() {
    work_ = dir_.path() + "/work";
    ::mkdir(work_.c_str(), 0700);
    session_->SetPrivateDir(work_);
  }

  std::string TableFile(const std::string& table, const std::string& ext) const { return dir_.File(table + ext); }
  const EngineSettings& Settings() const { return GetEngine()->Settings(); }

  // A table created through the cursor, filled with `rows`.
  void MakeTable(const std::string& name, const TableStructure& s, const std::vector<std::vector<RawValue>>& rows) {
    auto c = NewCursor(name, true);
    c->CreateTable(s);
    c->OpenCursor();
    for (const auto& r : rows) AppendValues(*c, r);
    c->CloseCursor(false);
  }

  void Alter(const std::string& name, const TableStructure& s, LossLog* log = nullptr, bool no_backup = false) {
    auto c = NewCursor(name, true);
    if (log) c->SetDataLostCallback(log->Callback());
    c->AlterTable(s, {.no_backup = no_backup});
    EXPECT_FALSE(c->IsOpen());
  }

  // The table's own check finds every index and record sound.
  bool Sound(const std::string& name) { return NewCursor(name, true)->RepairTable({.verify_only = true}); }

  std::vector<Row> Rows(const std::string& name) {
    auto c = OpenCursor(name);
    return ReadRows(*c);
  }

  // Deletes every record whose ID is a multiple of `n`, so that record numbers move.
  void DeleteEvery(const std::string& name, int32_t n) {
    auto c = OpenCursor(name, true);
    std::vector<uint8_t> record = c->CreateRecordBuffer();
    c->SetToBegin();
    while (c->GetNextRecord(record.data()) == kStatusOk)
      if (TDataCursor::GetRecordID(record.data()) % n == 0) c->DeleteRecord(record.data());
  }

  // The record IDs in the order of `index`.
  std::vector<int32_t> IdsBy(const std::string& name, const std::string& index) {
    auto c = OpenCursor(name);
    c->SetIndexName(index);
    std::vector<int32_t> ids;
    for (const Row& r : ReadRows(*c)) ids.push_back(r.record_id);
    return ids;
  }

  // The full-text index's words with their records, in the index's order.
  std::vector<std::pair<std::string, int32_t>> Words(const std::string& name) {
    auto c = OpenCursor(name);
    std::vector<std::pair<std::string, int32_t>> out;
    for (const TextKey& k : AllTextKeys(*c)) out.emplace_back(k.word, k.record_id);
    return out;
  }

  // Files left in the work area (its lock file aside): none once an ALTER is over.
  std::vector<std::string> WorkFiles() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(work_.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.' && e->d_name != Settings().LockFileName) names.push_back(e->d_name);
      ::closedir(d);
    }
    return names;
  }

  std::string work_;
};

// ---------------------------------------------------------------------------
// Conversions

struct ConversionCase {
  const char* label;
  FieldShape from;
  RawValue value;
  FieldShape to;
  RawValue expected;
  bool loss;  // a dlFieldConversion question is asked
};

FieldShape F(uint8_t type, uint16_t size = 0, uint8_t sub = 0, uint8_t decimals = 0, std::string def = {}) {
  FieldShape f;
  f.name = "V";
  f.type = type;
  f.size = size;
  f.sub_type = sub;
  f.decimals = decimals;
  f.default_value = std::move(def);
  return f;
}

std::vector<ConversionCase> ConversionCases() {
  const uint8_t raw[4] = {1, 2, 3, 4};
  const std::string memo = "memo text";
  return {
      {"string to integer", F(dtString, 10), Str("123"), F(dtInteger), I32(123), false},
      {"string to integer fails", F(dtString, 10), Str("abc"), F(dtInteger), Null(), true},
      {"failed conversion keeps the default", F(dtString, 10), Str("abc"), F(dtInteger, 0, 0, 0, "7"), I32(7), true},
      {"string to float", F(dtString, 10), Str("2.5"), F(dtFloat), F64(2.5), false},
      {"string to date", F(dtString, 12), Str("2024-03-07"), F(dtDate), Date(2024, 3, 7), false},
      {"string to boolean", F(dtString, 10), Str("true"), F(dtBoolean), U16(1), false},
      {"string to time", F(dtString, 10), Str("13:05"), F(dtTime), Time(13, 5), false},
      {"string to largeint", F(dtString, 12), Str("9000000000"), F(dtLargeInt), I64(9000000000LL), false},
      {"string cut to a shorter string", F(dtString, 20), Str("hello world"), F(dtString, 5), Str("hello"), false},
      {"string to bytes", F(dtString, 10), Str("abc"), F(dtBytes, 4), Bytes("abc\0", 4), false},
      {"string to memo", F(dtString, 20), Str(memo), F(dtBlob, 0, dstMemo), Bytes(memo.data(), memo.size()), false},
      {"integer to string", F(dtInteger), I32(42), F(dtString, 10), Str("42"), false},
      {"integer to smallint keeps the low bits", F(dtInteger), I32(70000), F(dtSmallInt), I16(4464), false},
      {"integer to largeint", F(dtInteger), I32(-5), F(dtLargeInt), I64(-5), false},
      {"integer to float", F(dtInteger), I32(7), F(dtFloat), F64(7.0), false},
      {"integer to BCD", F(dtInteger), I32(3), F(dtBcd, 0, 0, 2), Bcd(30000, 2), false},
      {"integer to boolean is 0 or 1", F(dtInteger), I32(9), F(dtBoolean), U16(1), false},
      {"integer to memo fails", F(dtInteger), I32(9), F(dtBlob, 0, dstMemo), Null(), true},
      {"float to integer truncates", F(dtFloat), F64(3.75), F(dtInteger), I32(3), false},
      {"float to string", F(dtFloat), F64(2.5), F(dtString, 10), Str("2.5"), false},
      {"float to BCD", F(dtFloat), F64(1.25), F(dtBcd, 0, 0, 2), Bcd(12500, 2), false},
      {"date to string", F(dtDate), Date(2024, 3, 7), F(dtString, 12), Str("2024-03-07"), false},
      {"date to timestamp", F(dtDate), Date(2024, 3, 7), F(dtTimeStamp), Stamp(2024, 3, 7, 0, 0), false},
      {"timestamp to date", F(dtTimeStamp), Stamp(2024, 3, 7, 13, 5), F(dtDate), Date(2024, 3, 7), false},
      {"timestamp to time", F(dtTimeStamp), Stamp(2024, 3, 7, 13, 5), F(dtTime), Time(13, 5), false},
      {"boolean to string", F(dtBoolean), U16(1), F(dtString, 8), Str("True"), false},
      {"boolean to integer", F(dtBoolean), U16(1), F(dtInteger), I32(1), false},
      {"BCD to float", F(dtBcd, 0, 0, 2), Bcd(125000, 2), F(dtFloat), F64(12.5), false},
      {"BCD to integer truncates", F(dtBcd, 0, 0, 2), Bcd(125000, 2), F(dtInteger), I32(12), false},
      {"time to string", F(dtTime), Time(13, 5), F(dtString, 10), Str("13:05"), false},
      {"word to integer", F(dtWord), U16(65535), F(dtInteger), I32(65535), false},
      {"smallint to word", F(dtSmallInt), I16(-2), F(dtWord), U16(65534), false},
      {"largeint to integer keeps the low bits", F(dtLargeInt), I64(5000000000LL), F(dtInteger), I32(705032704), false},
      {"bytes to varbytes", F(dtBytes, 4), Bytes(raw, 4), F(dtVarBytes, 4), Bytes(raw, 4), false},
      {"memo to memo", F(dtBlob, 0, dstMemo), Bytes(memo.data(), memo.size()), F(dtBlob, 0, dstMemo),
       Bytes(memo.data(), memo.size()), false},
      {"memo to string fails", F(dtBlob, 0, dstMemo), Bytes(memo.data(), memo.size()), F(dtString, 20), Null(), true},
      {"NULL stays NULL", F(dtInteger), Null(), F(dtString, 10), Null(), false},
  };
}

TEST_F(AlterTableTest, ConvertsEachTypePairOrAsksAndKeepsTheDefault) {
  // One table with a field per case, all converted by one rewrite: each
  // field's conversion stands on its own.
  const auto cases = ConversionCases();
  std::vector<FieldShape> from, to;
  std::vector<RawValue> values;
  for (size_t i = 0; i < cases.size(); ++i) {
    from.push_back(cases[i].from);
    to.push_back(cases[i].to);
    from.back().name = to.back().name = "V" + std::to_string(i);
    values.push_back(cases[i].value);
  }
  MakeTable("conv", MakeStructure(from), {values});
  LossLog log;
  Alter("conv", MakeStructure(to), &log);
  const auto rows = Rows("conv");
  ASSERT_EQ(rows.size(), 1u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const ConversionCase& k = cases[i];
    SCOPED_TRACE(k.label);
    EXPECT_EQ(rows[0].values[i], k.expected);
    size_t asked = 0;
    for (const auto& a : log.asked) asked += a.first == dlFieldConversion && a.second == to[i].name ? 1 : 0;
    EXPECT_EQ(asked, k.loss ? 1u : 0u);
  }
  EXPECT_EQ(log.asked.size(), log.Count(dlFieldConversion));
  EXPECT_EQ(WorkFiles(), std::vector<std::string>());
}

// ---------------------------------------------------------------------------
// The way chosen

struct WayCase {
  const char* label;
  std::function<void(TableStructure&)> change;
  enum Way { kDefinitions, kIndexes, kRewrite } way;
};

TableStructure ItemStructure() {
  IndexShape primary{"", {1}, true};
  return MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 40}, {"QTY", dtInteger}}, &primary);
}

std::vector<std::vector<RawValue>> ItemRows(int n) {
  std::vector<std::vector<RawValue>> rows;
  for (int i = 1; i <= n; ++i) rows.push_back({I32(i), Str("item " + std::to_string(100 - i)), I32(i * 10)});
  return rows;
}

TEST_F(AlterTableTest, ChoosesRewriteIndexRebuildOrDefinitionsOnly) {
  const std::vector<WayCase> cases = {
      {"field renamed", [](TableStructure& s) { s.fields[1].name = "TITLE"; }, WayCase::kDefinitions},
      {"description changed", [](TableStructure& s) { s.fields[2].description = "units"; }, WayCase::kDefinitions},
      {"table description and versions changed",
       [](TableStructure& s) {
         s.description = "stock";
         s.user_major = 3;
         s.user_minor = 14;
       },
       WayCase::kDefinitions},
      {"secondary index added",
       [](TableStructure& s) {
         s.secondary_indexes.push_back(MakeIndex({"ByName", {2}}, s.fields));
       },
       WayCase::kIndexes},
      {"primary index changed",
       [](TableStructure& s) {
         s.primary_index = MakeIndex({"", {3, 1}, true}, s.fields);
       },
       WayCase::kIndexes},
      {"required flag set", [](TableStructure& s) { s.fields[2].required = 1; }, WayCase::kRewrite},
      {"string lengthened",
       [](TableStructure& s) {
         s.fields[1].size = 50;
         s.fields[1].physical_size = 51;
       },
       WayCase::kRewrite},
      {"default value set", [](TableStructure& s) { s.fields[2].default_value = "5"; }, WayCase::kRewrite},
      {"character case set", [](TableStructure& s) { s.fields[1].char_case = 2; }, WayCase::kRewrite},
      {"integer made auto-increment", [](TableStructure& s) { s.fields[2].sub_type = dstAutoInc; }, WayCase::kRewrite},
      {"index page size changed", [](TableStructure& s) { s.index_page_size = 8192; }, WayCase::kRewrite},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const WayCase& k = cases[i];
    SCOPED_TRACE(k.label);
    const std::string name = "way" + std::to_string(i);
    MakeTable(name, ItemStructure(), ItemRows(20));
    const auto before = Rows(name);
    const ino_t data_id = FileId(TableFile(name, Settings().TableDataExtension));
    TableStructure s = ItemStructure();
    k.change(s);
    Alter(name, s);

    const bool rewritten = FileId(TableFile(name, Settings().TableDataExtension)) != data_id;
    EXPECT_EQ(rewritten, k.way == WayCase::kRewrite);
    EXPECT_EQ(FileExists(TableFile(name, Settings().TableDataBackupExtension)), k.way == WayCase::kRewrite);
    EXPECT_EQ(FileExists(TableFile(name, Settings().TableIndexBackupExtension)), k.way != WayCase::kDefinitions);
    EXPECT_EQ(WorkFiles(), std::vector<std::string>());
    EXPECT_TRUE(Sound(name));

    auto c = OpenCursor(name);
    ASSERT_EQ(c->GetFieldCount(), 3u);
    for (uint32_t f = 1; f <= 3; ++f) {
      EXPECT_EQ(c->GetFieldDescriptor(int32_t(f)).name, s.fields[f - 1].name);
      EXPECT_EQ(c->GetFieldDescriptor(int32_t(f)).number, int16_t(f));
    }
    EXPECT_EQ(c->GetDescription(), s.description);
    EXPECT_EQ(c->GetUserMajorVersion(), s.user_major);
    EXPECT_EQ(c->GetUserMinorVersion(), s.user_minor);
    EXPECT_EQ(c->GetIndexDef(kPrimaryIndex).field_count, s.primary_index.field_count);
    EXPECT_EQ(c->GetSecondaryIndexCount(), s.secondary_indexes.size());
    std::vector<Row> after = ReadRows(*c);
    ASSERT_EQ(after.size(), before.size());
    for (size_t r = 0; r < after.size() && k.way != WayCase::kIndexes; ++r) {
      if (std::string(k.label) == "character case set") continue;
      EXPECT_EQ(after[r], before[r]);
    }
    if (k.way == WayCase::kIndexes && !s.secondary_indexes.empty()) {
      // The new index orders by name: item 80 .. item 99.
      c->SetIndexName("ByName");
      const auto by_name = ReadRows(*c);
      ASSERT_EQ(by_name.size(), 20u);
      EXPECT_EQ(by_name.front().values[1], Str("item 80"));
      EXPECT_EQ(by_name.back().values[1], Str("item 99"));
    }
  }
}

TEST_F(AlterTableTest, RemovedIndexLeavesTheOthersWhole) {
  TableStructure s = ItemStructure();
  s.secondary_indexes.push_back(MakeIndex({"ByName", {2}}, s.fields));
  s.secondary_indexes.push_back(MakeIndex({"ByQty", {3}, false, false, false, {true}}, s.fields));
  MakeTable("fewer", s, ItemRows(9));
  s.secondary_indexes.erase(s.secondary_indexes.begin());
  Alter("fewer", s);
  EXPECT_TRUE(Sound("fewer"));
  auto c = OpenCursor("fewer");
  ASSERT_EQ(c->GetSecondaryIndexCount(), 1u);
  EXPECT_EQ(c->GetIndexDef(1).name, "ByQty");
  EXPECT_FALSE(c->IndexExists("ByName"));
  c->SetIndexName("ByQty");
  const auto rows = ReadRows(*c);
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows.front().values[2], I32(90));  // descending
}

TEST_F(AlterTableTest, NoBackupLeavesNoBackupFiles) {
  MakeTable("nb1", ItemStructure(), ItemRows(5));
  TableStructure indexed = ItemStructure();
  indexed.secondary_indexes.push_back(MakeIndex({"ByName", {2}}, indexed.fields));
  Alter("nb1", indexed, nullptr, true);
  EXPECT_FALSE(FileExists(TableFile("nb1", Settings().TableIndexBackupExtension)));

  MakeTable("nb2", ItemStructure(), ItemRows(5));
  TableStructure required = ItemStructure();
  required.fields[2].required = 1;
  Alter("nb2", required, nullptr, true);
  EXPECT_FALSE(FileExists(TableFile("nb2", Settings().TableDataBackupExtension)));
  EXPECT_FALSE(FileExists(TableFile("nb2", Settings().TableIndexBackupExtension)));
  EXPECT_EQ(Rows("nb2").size(), 5u);
  EXPECT_EQ(WorkFiles(), std::vector<std::string>());
}

TEST_F(AlterTableTest, WorkAreaInTheDatabaseWhenTheEngineSaysSo) {
  // The engine's setting is back as it was however the test ends.
  struct InDatabase {
    bool saved = GetEngine()->Settings().CreateTempTablesInDatabase;
    InDatabase() { GetEngine()->MutableSettings().CreateTempTablesInDatabase = true; }
    ~InDatabase() { GetEngine()->MutableSettings().CreateTempTablesInDatabase = saved; }
  };
  {
    InDatabase in_database;
    MakeTable("here", ItemStructure(), ItemRows(5));
    TableStructure s = ItemStructure();
    s.secondary_indexes.push_back(MakeIndex({"ByName", {2}}, s.fields));
    Alter("here", s);
    s.fields[2].required = 1;
    Alter("here", s);
  }
  EXPECT_EQ(Rows("here").size(), 5u);
  EXPECT_TRUE(Sound("here"));
  // Only the table, its backups, the folder's lock file and the journal of
  // the session that has the folder open remain.
  std::vector<std::string> names;
  const std::string journals = Settings().LockFileName + "-journal-";
  if (DIR* d = ::opendir(dir_.path().c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' && e->d_name != Settings().LockFileName && std::string(e->d_name) != "work" &&
          std::string(e->d_name).compare(0, journals.size(), journals) != 0)
        names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {
      "here" + Settings().TableDataBackupExtension, "here" + Settings().TableDataExtension,
      "here" + Settings().TableIndexExtension, "here" + Settings().TableIndexBackupExtension};
  std::vector<std::string> sorted_expected = expected;
  std::sort(sorted_expected.begin(), sorted_expected.end());
  EXPECT_EQ(names, sorted_expected);
  EXPECT_EQ(WorkFiles(), std::vector<std::string>());
}

TEST_F(AlterTableTest, InMemoryTableRewritesWithoutBackupFiles) {
  TDataDirectory* memory = session_->OpenDirectory("Memory", "");
  auto make = [&] {
    auto c = std::make_unique<TDataCursor>(memory);
    c->SetTableName("mem");
    c->SetExclusive(true);
    return c;
  };
  {
    auto c = make();
    c->CreateTable(ItemStructure());
    c->OpenCursor();
    for (const auto& r : ItemRows(8)) AppendValues(*c, r);
    c->CloseCursor(false);
  }
  TableStructure s = ItemStructure();
  s.fields[2].required = 1;
  s.secondary_indexes.push_back(MakeIndex({"ByName", {2}}, s.fields));
  make()->AlterTable(s);
  auto c = make();
  c->SetExclusive(false);
  c->OpenCursor();
  EXPECT_EQ(ReadRows(*c).size(), 8u);
  EXPECT_TRUE(c->GetFieldDescriptor(3).required);
  c.reset();
  for (const std::string& ext : {Settings().TableDataBackupExtension, Settings().TableIndexBackupExtension}) {
    TEngineFile f;
    f.SetInMemory(true);
    f.SetFileName(memory->Path() + "mem" + ext);
    EXPECT_FALSE(f.Exists()) << ext;
  }
  session_->CloseDirectory(memory);
}

// An in-memory table's indexes are carried over the same way, their leaves
// read from the in-memory file.
TEST_F(AlterTableTest, InMemoryTableCarriesItsIndexesOverHoles) {
  TDataDirectory* memory = session_->OpenDirectory("Memory", "");
  IndexShape primary{"", {1}, true};
  IndexShape by_name{"ByName", {3}};
  by_name.compression = 3;
  const TableStructure s0 =
      MakeStructure({{"ID", dtInteger}, {"PAD", dtString, 100}, {"NAME", dtString, 40}}, &primary, {by_name}, 1024);
  auto make = [&] {
    auto c = std::make_unique<TDataCursor>(memory);
    c->SetTableName("carried");
    c->SetExclusive(true);
    return c;
  };
  auto ids_by_name = [&] {
    auto c = make();
    c->OpenCursor();
    c->SetIndexName("ByName");
    std::vector<int32_t> ids;
    for (const Row& r : ReadRows(*c)) ids.push_back(r.record_id);
    return ids;
  };
  {
    auto c = make();
    c->CreateTable(s0);
    c->OpenCursor();
    for (int id = 1; id <= 1500; ++id)
      AppendValues(*c, {I32(id), Str("pad"), Str("w" + std::to_string(id % 41) + " item " + std::to_string(id))});
    std::vector<uint8_t> record = c->CreateRecordBuffer();
    c->SetToBegin();
    while (c->GetNextRecord(record.data()) == kStatusOk)
      if (TDataCursor::GetRecordID(record.data()) % 7 == 0) c->DeleteRecord(record.data());
    c->CloseCursor(false);
  }
  const std::vector<int32_t> before = ids_by_name();
  ASSERT_EQ(before.size(), 1500u - 1500u / 7);
  TableStructure s = s0;
  s.fields.erase(s.fields.begin() + 1);
  make()->AlterTable(s);
  EXPECT_EQ(ids_by_name(), before);
  EXPECT_TRUE(make()->RepairTable({.verify_only = true}));
  session_->CloseDirectory(memory);
}

// ---------------------------------------------------------------------------
// The data-loss question

TEST_F(AlterTableTest, DroppedFieldIsAskedOncePerRecordUntilStopAsking) {
  MakeTable("drop", ItemStructure(), ItemRows(6));
  TableStructure s = ItemStructure();
  s.fields.erase(s.fields.begin() + 1);  // NAME goes; ID and QTY keep numbers 1 and 3
  LossLog log;
  log.answer = [](size_t n, bool&, bool& stop_asking) { stop_asking = n == 2; };
  Alter("drop", s, &log);
  ASSERT_EQ(log.asked.size(), 3u);
  for (const auto& a : log.asked) {
    EXPECT_EQ(a.first, dlFieldDeletion);
    EXPECT_EQ(a.second, "NAME");
  }
  auto c = OpenCursor("drop");
  ASSERT_EQ(c->GetFieldCount(), 2u);
  EXPECT_EQ(c->GetFieldDescriptor(2).name, "QTY");
  const auto rows = ReadRows(*c);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[5].values[1], I32(60));
}

TEST_F(AlterTableTest, ContinueFalseLeavesTheTableAsItWas) {
  // Dropping a field stops the rewrite; a duplicate in a new unique index
  // stops the rebuild. Either way nothing of the table changes.
  const std::vector<std::pair<const char*, std::function<void(TableStructure&)>>> cases = {
      {"rewrite", [](TableStructure& s) { s.fields.erase(s.fields.begin() + 1); }},
      {"index rebuild",
       [](TableStructure& s) {
         s.secondary_indexes.push_back(MakeIndex({"ByQty", {3}, true}, s.fields));
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const std::string name = "stop" + std::to_string(i);
    auto rows = ItemRows(6);
    rows[4][2] = I32(10);  // QTY 10 twice
    MakeTable(name, ItemStructure(), rows);
    const auto before = Rows(name);
    const auto data_before = ReadFileBytes<std::string>(TableFile(name, Settings().TableDataExtension));
    TableStructure s = ItemStructure();
    cases[i].second(s);
    LossLog log;
    log.answer = [](size_t, bool& go_on, bool&) { go_on = false; };
    Alter(name, s, &log);
    EXPECT_EQ(log.asked.size(), 1u);
    EXPECT_EQ(Rows(name), before);
    EXPECT_TRUE(Sound(name));
    auto c = OpenCursor(name);
    EXPECT_EQ(c->GetFieldCount(), 3u);
    EXPECT_EQ(c->GetSecondaryIndexCount(), 0u);
    c->CloseCursor();
    EXPECT_FALSE(FileExists(TableFile(name, Settings().TableDataBackupExtension)));
    EXPECT_EQ(WorkFiles(), std::vector<std::string>());
  }
}

TEST_F(AlterTableTest, UniqueIndexRefusalsLeaveRecordsOutOrDeleteThem) {
  // The same duplicates met by a rewrite (left out of the new table) and by
  // an index rebuild (deleted from the table), the callback agreeing.
  const std::vector<std::pair<const char*, bool>> cases = {{"rewrite", true}, {"index rebuild", false}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const std::string name = "dup" + std::to_string(i);
    auto rows = ItemRows(6);
    rows[3][2] = I32(10);
    rows[5][2] = I32(10);
    MakeTable(name, ItemStructure(), rows);
    TableStructure s = ItemStructure();
    if (cases[i].second) s.fields[1].required = 1;
    s.secondary_indexes.push_back(MakeIndex({"ByQty", {3}, true}, s.fields));
    LossLog log;
    Alter(name, s, &log);
    EXPECT_EQ(log.Count(dlKeyViolation), 2u);
    EXPECT_TRUE(Sound(name));
    auto c = OpenCursor(name);
    auto kept = ReadRows(*c);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0].values[0], I32(1));
    c->SetIndexName("ByQty");
    EXPECT_EQ(ReadRows(*c).size(), 4u);
  }
}

TEST_F(AlterTableTest, RefusedRecordsTakeTheirMemosAlong) {
  const IndexShape primary{"", {1}, true};
  const TableStructure s0 =
      MakeStructure({{"ID", dtInteger}, {"QTY", dtInteger}, {"NOTE", dtBlob, 0, dstMemo}}, &primary);
  const std::string long_note(3000, 'n');
  MakeTable("memos", s0,
            {{I32(1), I32(7), Bytes(long_note.data(), long_note.size())},
             {I32(2), I32(7), Bytes(long_note.data(), long_note.size())},
             {I32(3), I32(8), Bytes("short", 5)}});
  TableStructure s = s0;
  s.secondary_indexes.push_back(MakeIndex({"ByQty", {2}, true}, s.fields));
  LossLog log;
  Alter("memos", s, &log);
  EXPECT_TRUE(Sound("memos"));
  const auto rows = Rows("memos");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].values[2], Bytes(long_note.data(), long_note.size()));
  EXPECT_EQ(rows[1].values[2], Bytes("short", 5));
}

// Without a data-loss callback nobody can agree to losing data: a value the
// new field cannot hold, or a record a new unique index refuses, fails the
// alteration with the engine's error and the table stays as it was. A
// dropped field is the alteration's own intent and goes without asking.
TEST_F(AlterTableTest, WithoutACallbackNothingIsLostUnasked) {
  struct LossCase {
    const char* label;
    std::function<void(TableStructure&)> change;
    uint16_t code;  // 0: the alteration goes through
  };
  const std::vector<LossCase> cases = {
      {"value that does not convert (rewrite)",
       [](TableStructure& s) {
         s.fields[1].data_type = dtInteger;  // NAME holds "item 99" and the like
         s.fields[1].size = 0;
       },
       KVDB_INVALIDFLDTYPE},
      {"duplicates of a new unique index (rewrite)",
       [](TableStructure& s) {
         s.fields[1].required = 1;
         s.secondary_indexes.push_back(MakeIndex({"ByQty", {3}, true}, s.fields));
       },
       KVDB_KEYVIOL},
      {"duplicates of a new unique index (index rebuild)",
       [](TableStructure& s) {
         s.secondary_indexes.push_back(MakeIndex({"ByQty", {3}, true}, s.fields));
       },
       KVDB_KEYVIOL},
      {"dropped field", [](TableStructure& s) { s.fields.pop_back(); }, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const std::string name = "keep" + std::to_string(i);
    auto rows = ItemRows(4);
    rows[3][2] = I32(10);  // QTY 10 twice
    MakeTable(name, ItemStructure(), rows);
    const auto before = Rows(name);
    TableStructure s = ItemStructure();
    cases[i].change(s);
    auto c = NewCursor(name, true);
    EXPECT_EQ(RaisedCode([&] { c->AlterTable(s); }), cases[i].code);
    EXPECT_FALSE(c->IsOpen());
    c.reset();
    if (cases[i].code != 0) {
      EXPECT_EQ(Rows(name), before);
      EXPECT_EQ(OpenCursor(name)->GetSecondaryIndexCount(), 0u);
    } else {
      EXPECT_EQ(Rows(name).size(), before.size());
    }
    EXPECT_TRUE(Sound(name));
    EXPECT_EQ(WorkFiles(), std::vector<std::string>());
  }
}

TEST_F(AlterTableTest, StoppedRebuildKeepsTheRecordsItHadRefused) {
  // The first duplicate is accepted as a loss, the second stops the rebuild:
  // the old index file comes back, so the first refused record must still
  // be in the table it indexes.
  auto rows = ItemRows(6);
  rows[3][2] = I32(10);
  rows[5][2] = I32(20);
  MakeTable("half", ItemStructure(), rows);
  const auto before = Rows("half");
  TableStructure s = ItemStructure();
  s.secondary_indexes.push_back(MakeIndex({"ByQty", {3}, true}, s.fields));
  LossLog log;
  log.answer = [](size_t n, bool& go_on, bool&) { go_on = n == 0; };
  Alter("half", s, &log);
  EXPECT_EQ(log.Count(dlKeyViolation), 2u);
  EXPECT_EQ(Rows("half"), before);
  EXPECT_TRUE(Sound("half"));
}

// ---------------------------------------------------------------------------
// What a rewrite keeps

TEST_F(AlterTableTest, RewriteKeepsRecordIDsAndRenumbersFields) {
  TableStructure old_structure = ItemStructure();
  old_structure.secondary_indexes.push_back(MakeIndex({"ByQty", {3}}, old_structure.fields));
  MakeTable("ids", old_structure, ItemRows(10));
  {
    // Gaps in the record IDs: records 2, 5 and 9 deleted.
    auto c = OpenCursor("ids", true);
    std::vector<uint8_t> record = c->CreateRecordBuffer();
    c->SetToBegin();
    while (c->GetNextRecord(record.data()) == kStatusOk) {
      const int32_t id = TDataCursor::GetRecordID(record.data());
      if (id == 2 || id == 5 || id == 9) c->DeleteRecord(record.data());
    }
  }
  const auto before = Rows("ids");
  ASSERT_EQ(before.size(), 7u);

  // New order: QTY, a new NOTE field, ID; NAME dropped. The index on QTY and
  // the primary index on ID follow their fields.
  TableStructure s = old_structure;
  FieldDescriptor qty = s.fields[2], id = s.fields[0];
  FieldDescriptor note = MakeFields({{"NOTE", dtString, 10, 0, 0, false, "none"}})[0];
  note.number = 100;
  s.fields = {qty, note, id};  // the index definitions name ID and QTY by their numbers 1 and 3
  LossLog log;
  Alter("ids", s, &log);
  EXPECT_EQ(log.Count(dlFieldDeletion), 7u);

  auto c = OpenCursor("ids");
  ASSERT_EQ(c->GetFieldCount(), 3u);
  const char* names[] = {"QTY", "NOTE", "ID"};
  for (int32_t f = 1; f <= 3; ++f) {
    EXPECT_EQ(c->GetFieldDescriptor(f).name, names[f - 1]);
    EXPECT_EQ(c->GetFieldDescriptor(f).number, f);
  }
  EXPECT_EQ(c->GetIndexDef(kPrimaryIndex).fields[0], 3);
  EXPECT_EQ(c->GetIndexDef(1).fields[0], 1);
  const auto after = ReadRows(*c);
  ASSERT_EQ(after.size(), before.size());
  for (size_t r = 0; r < after.size(); ++r) {
    EXPECT_EQ(after[r].record_id, before[r].record_id);
    EXPECT_EQ(after[r].values[0], before[r].values[2]);
    EXPECT_EQ(after[r].values[1], Str("none"));
    EXPECT_EQ(after[r].values[2], before[r].values[0]);
  }
  // New records continue after the highest record ID the table gave.
  c->CloseCursor();
  c->SetExclusive(true);
  c->OpenCursor();
  AppendValues(*c, {I32(5), Str("x"), I32(99)});
  c->SetIndexName("ByQty");
  c->SetToBegin();
  std::vector<uint8_t> record = c->CreateRecordBuffer();
  ASSERT_EQ(c->GetNextRecord(record.data()), kStatusOk);
  EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 11);
}

TEST_F(AlterTableTest, FullTextIndexFollowsItsDefinitionAndStopWords) {
  KVDB_LOCAL_ONLY("searches the full-text tree of the table's own files into a bitmap");
  MakeTable("words", ItemStructure(), ItemRows(12));
  auto search = [&](const std::string& word) {
    auto c = OpenCursor("words");
    TRecordsBitmap found;
    found.SetSize(c->GetPhysicalRecordCount());
    c->TextIndexSearch(2, "NAME", word, found);
    return found.Count();
  };
  // Adding the full-text index rebuilds only the indexes.
  TableStructure s = ItemStructure();
  s.text_index = FullTextIndexDescriptor({2});
  const ino_t data_id = FileId(TableFile("words", Settings().TableDataExtension));
  Alter("words", s);
  EXPECT_EQ(FileId(TableFile("words", Settings().TableDataExtension)), data_id);
  EXPECT_EQ(search("item"), 12u);
  EXPECT_EQ(search("95"), 1u);
  EXPECT_TRUE(Sound("words"));

  // A new stop word changes nothing else but the words indexed.
  s.stop_words = std::vector<std::string>{"item"};
  Alter("words", s);
  EXPECT_EQ(search("item"), 0u);
  EXPECT_EQ(search("95"), 1u);
  {
    auto c = OpenCursor("words");
    EXPECT_EQ(c->GetTextIndexStopWords().Count(), 1u);
  }
  // A rewrite carries the index and the stop words over.
  s.fields[2].required = 1;
  Alter("words", s);
  EXPECT_NE(FileId(TableFile("words", Settings().TableDataExtension)), data_id);
  EXPECT_EQ(search("item"), 0u);
  EXPECT_EQ(search("95"), 1u);
  EXPECT_TRUE(Sound("words"));
}

// A rewrite builds the indexes that refuse no record (non-unique ones, the
// full-text words) after the copy, from their sorted keys: over many pages
// the new table verifies, keeps each index's order and finds every word.
TEST_F(AlterTableTest, RewriteBuildsLargeIndexesThatAnswerAsBefore) {
  KVDB_LOCAL_ONLY("searches the full-text tree of the table's own files into a bitmap");
  IndexShape primary{"", {1}, true};
  IndexShape by_name{"ByName", {2}};
  by_name.compression = 3;
  TableStructure s = MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 40}, {"QTY", dtInteger}}, &primary,
                                   {by_name, IndexShape{"ByQty", {3}, true}}, 1024);
  s.text_index = FullTextIndexDescriptor({2});
  std::vector<std::vector<RawValue>> rows;
  for (int i = 1; i <= 2500; ++i)
    rows.push_back(
        {I32(i), Str("w" + std::to_string(i % 97) + " item " + std::to_string((i * 7919) % 2500)), I32(5000 - i)});
  MakeTable("big", s, rows);
  auto read_by = [&](const std::string& index) {
    auto c = OpenCursor("big");
    if (!index.empty()) c->SetIndexName(index);
    return ReadRows(*c);
  };
  auto search = [&](const std::string& word) {
    auto c = OpenCursor("big");
    TRecordsBitmap found;
    found.SetSize(c->GetPhysicalRecordCount());
    c->TextIndexSearch(2, "NAME", word, found);
    return found.Count();
  };
  auto words = [&] { return Words("big"); };
  const auto by_name_before = read_by("ByName");
  const auto by_qty_before = read_by("ByQty");
  const auto words_before = words();
  const uint32_t w5 = search("w5"), item = search("item");
  ASSERT_EQ(item, 2500u);
  // The words go in whole, and in several passes (a small batch limit).
  for (size_t limit : {size_t(0), size_t(700)}) {
    SCOPED_TRACE(limit);
    TTextKeyBatch::SetLimit(limit);
    s.fields[2].required = limit == 0 ? 1 : 0;  // a rewrite each time
    Alter("big", s);
    TTextKeyBatch::SetLimit(0);
    EXPECT_TRUE(Sound("big"));
    EXPECT_EQ(read_by("ByName"), by_name_before);
    EXPECT_EQ(read_by("ByQty"), by_qty_before);
    EXPECT_EQ(words(), words_before);
    EXPECT_EQ(search("w5"), w5);
    EXPECT_EQ(search("item"), item);
    EXPECT_EQ(search("1234"), 1u);
  }
}

// A rewrite takes the entries of the indexes whose keys stay the same from
// the old indexes, each record under its new number: over deleted slots, a
// field dropped before the words' field (their keys name it by its new
// number), records left out, and word fields that change places (the words
// then come from the records).
TEST_F(AlterTableTest, RewriteCarriesUnchangedIndexesUnderTheNewRecordNumbers) {
  KVDB_LOCAL_ONLY("reads the full-text tree of the table's own files");
  IndexShape primary{"", {1}, true};
  IndexShape by_name{"ByName", {3}};
  by_name.compression = 3;
  const TableStructure s0 = MakeStructure(
      {{"ID", dtInteger}, {"LABEL", dtString, 10}, {"NAME", dtString, 40}, {"NOTE", dtString, 20}, {"QTY", dtInteger}},
      &primary, {by_name, IndexShape{"ByQty", {5}, true}}, 1024);
  struct Case {
    const char* name;
    std::function<void(TableStructure&)> change;
    std::vector<int32_t> left_out;  // record IDs
  };
  const std::vector<Case> cases = {
      {"a field before the words' fields dropped", [](TableStructure& s) { s.fields.erase(s.fields.begin() + 1); }},
      {"records left out", [](TableStructure& s) { s.fields[1].required = 1; }, {7, 302}},
      {"the words' fields change places", [](TableStructure& s) { std::swap(s.fields[2], s.fields[3]); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string name = "carry" + std::to_string(i);
    TableStructure s = s0;
    s.text_index = FullTextIndexDescriptor({3, 4});
    std::vector<std::vector<RawValue>> rows;
    for (int id = 1; id <= 400; ++id)
      rows.push_back({I32(id), id == 7 || id == 302 ? Null() : Str("l"),
                      Str("w" + std::to_string(id % 37) + " item " + std::to_string(id * 7 % 400)),
                      Str("n" + std::to_string(id % 11)), I32(1000 - id)});
    MakeTable(name, s, rows);
    DeleteEvery(name, 5);  // holes
    auto ids_by = [&](const std::string& index) { return IdsBy(name, index); };
    auto words = [&] {
      auto out = Words(name);
      std::sort(out.begin(), out.end());
      return out;
    };
    auto without = [&](auto list, auto id_of) {
      std::erase_if(list, [&](const auto& x) {
        return std::count(cases[i].left_out.begin(), cases[i].left_out.end(), id_of(x)) != 0;
      });
      return list;
    };
    const auto by_name_before = without(ids_by("ByName"), [](int32_t id) { return id; });
    const auto by_qty_before = without(ids_by("ByQty"), [](int32_t id) { return id; });
    const auto words_before = without(words(), [](const auto& w) { return w.second; });

    cases[i].change(s);
    LossLog log;
    Alter(name, s, &log);
    EXPECT_EQ(log.Count(dlValidityCheckFail), cases[i].left_out.size());
    EXPECT_TRUE(Sound(name));
    EXPECT_EQ(ids_by("ByName"), by_name_before);
    EXPECT_EQ(ids_by("ByQty"), by_qty_before);
    EXPECT_EQ(words(), words_before);
    auto c = OpenCursor(name);
    TRecordsBitmap found;
    found.SetSize(c->GetPhysicalRecordCount());
    const FieldDescriptor* name_field = nullptr;
    for (uint32_t f = 1; f <= c->GetFieldCount(); ++f)
      if (c->GetFieldDescriptor(int32_t(f)).name == "NAME") name_field = &c->GetFieldDescriptor(int32_t(f));
    ASSERT_NE(name_field, nullptr);
    c->TextIndexSearch(name_field->number, "NAME", "w5", found);
    EXPECT_EQ(found.Count(), 8u);  // IDs 5, 42, 79, ... 375, those of every fifth ID deleted
  }
}

// A rewrite writes the records into the new data file a block at a time:
// over several blocks, with records deleted before it, a field added or one
// dropped before the words' field, every value, index and word arrives. A
// field added to a table without holes keeps the index file's pages as they
// are (only the definitions are the new table's); otherwise the indexes are
// carried entry by entry.
TEST_F(AlterTableTest, RewriteInBlocksKeepsEveryRecordIndexAndWord) {
  KVDB_LOCAL_ONLY("reads the full-text tree and the index pages of the table's own files");
  IndexShape primary{"", {1}, true};
  IndexShape by_name{"ByName", {3}};
  by_name.compression = 3;
  // Records of some 570 bytes: some 460 of them fill one block.
  constexpr int kRecords = 2500;
  const TableStructure s0 =
      MakeStructure({{"ID", dtInteger}, {"PAD", dtString, 500}, {"NAME", dtString, 40}, {"QTY", dtInteger}}, &primary,
                    {by_name, IndexShape{"ByQty", {4}, true}}, 1024);
  struct Case {
    const char* name;
    bool holes;
    bool drop;               // drop PAD (else add a field at the end)
    bool keeps_index_pages;  // the old index file's pages stay as they are
  };
  const std::vector<Case> cases = {
      {"a field added", false, false, true},
      {"a field added over deleted records", true, false, false},
      {"a field before the words' field dropped", false, true, false},
  };
  const uint32_t index_ext_at = uint32_t(kIndexDataOffset);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    const std::string name = "blocks" + std::to_string(i);
    TableStructure s = s0;
    s.text_index = FullTextIndexDescriptor({3});
    std::vector<std::vector<RawValue>> rows;
    for (int id = 1; id <= kRecords; ++id)
      rows.push_back({I32(id), Str("pad " + std::to_string(id)),
                      Str("w" + std::to_string(id % 53) + " item " + std::to_string(id * 7 % kRecords)),
                      I32(9000 - id)});
    MakeTable(name, s, rows);
    if (k.holes) DeleteEvery(name, 7);
    auto ids_by = [&](const std::string& index) { return IdsBy(name, index); };
    auto words = [&] { return Words(name); };
    auto pages = [&] {
      std::vector<uint8_t> bytes = ReadFileBytes(TableFile(name, Settings().TableIndexExtension));
      bytes.erase(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), index_ext_at));
      return bytes;
    };
    std::vector<Row> before = Rows(name);
    const auto words_before = words();
    const auto pages_before = pages();
    if (k.drop) {
      s.fields.erase(s.fields.begin() + 1);
      for (Row& r : before) r.values.erase(r.values.begin() + 1);
    } else {
      FieldShape extra;
      extra.name = "EXTRA";
      extra.type = dtInteger;
      extra.default_value = "7";
      s.fields.push_back(MakeStructure({extra}).fields[0]);
      s.fields.back().number = int16_t(s.fields.size());
      for (Row& r : before) r.values.push_back(I32(7));
    }
    const auto name_order = ids_by("ByName");
    const auto qty_order = ids_by("ByQty");
    // The work area while the records are copied: the new table's index file
    // and, only when the old one is kept, the copy made of it beforehand.
    size_t index_files = 0;
    {
      auto c = NewCursor(name, true);
      c->SetProgressCallback([&](int) {
        const std::vector<std::string> files = WorkFiles();
        const size_t n = size_t(std::count_if(files.begin(), files.end(), [&](const std::string& f) {
          return f.ends_with(Settings().TableIndexExtension);
        }));
        index_files = std::max(index_files, n);
      });
      c->AlterTable(s, {});
    }
    EXPECT_EQ(index_files, k.keeps_index_pages ? 2u : 1u);
    EXPECT_TRUE(Sound(name));
    EXPECT_EQ(Rows(name), before);
    EXPECT_EQ(ids_by("ByName"), name_order);
    EXPECT_EQ(ids_by("ByQty"), qty_order);
    EXPECT_EQ(words(), words_before);
    EXPECT_EQ(pages() == pages_before, k.keeps_index_pages);
    auto c = OpenCursor(name);
    TRecordsBitmap found;
    found.SetSize(c->GetPhysicalRecordCount());
    c->TextIndexSearch(k.drop ? 2 : 3, "NAME", "w5", found);
    size_t expected = 0;
    for (int id = 5; id <= kRecords; id += 53) expected += k.holes && id % 7 == 0 ? 0 : 1;
    EXPECT_EQ(found.Count(), expected);
  }
}

// A rewrite that may keep the index file copies it before the records. When
// every record goes, the copy's pages are the table's and the old file, the
// backup, is whole; a record left out (a NULL where the new structure wants a
// value) has the indexes carried instead, and an answer that stops the
// rewrite leaves the table as it was. Nothing of the copy stays in the work
// area either way.
TEST_F(AlterTableTest, IndexFileCopiedAheadIsKeptOnlyWhenEveryRecordGoes) {
  KVDB_LOCAL_ONLY("reads the index file of the table's own files");
  struct Case {
    const char* name;
    bool null_qty;  // a record without QTY, which the new structure requires
    bool stop;      // the answer stops the rewrite
    bool in_front;  // the new field goes first: the index names its field anew
    size_t rows_after;
    bool keeps_index_pages;
  };
  const std::vector<Case> cases = {
      {"every record goes", false, false, false, 40, true},
      {"every record goes, the indexed field moved", false, false, true, 40, true},
      {"a record left out", true, false, false, 39, false},
      {"stopped by the answer", true, true, false, 40, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    const std::string name = "ahead" + std::to_string(i);
    TableStructure s0 = ItemStructure();
    s0.secondary_indexes.push_back(MakeIndex({"ByName", {2}}, s0.fields));
    auto rows = ItemRows(40);
    if (k.null_qty) rows[2][2] = Null();
    MakeTable(name, s0, rows);
    const std::string index_file = TableFile(name, Settings().TableIndexExtension);
    const auto index_before = ReadFileBytes(index_file);
    const auto name_order = IdsBy(name, "ByName");
    TableStructure s = s0;
    s.fields[2].required = 1;
    FieldShape extra;
    extra.name = "EXTRA";
    extra.type = dtInteger;
    FieldDescriptor added = MakeStructure({extra}).fields[0];
    added.number = int16_t(s.fields.size() + 1);
    s.fields.insert(k.in_front ? s.fields.begin() : s.fields.end(), added);
    LossLog log;
    log.answer = [&](size_t, bool& go_on, bool&) { go_on = !k.stop; };
    Alter(name, s, &log);
    EXPECT_TRUE(Sound(name));
    const auto rows_after = Rows(name);
    EXPECT_EQ(rows_after.size(), k.rows_after);
    std::vector<int32_t> expected_order;
    for (int32_t id : name_order)
      if (std::any_of(rows_after.begin(), rows_after.end(), [&](const Row& r) { return r.record_id == id; }))
        expected_order.push_back(id);
    EXPECT_EQ(IdsBy(name, "ByName"), expected_order);
    const auto index_after = ReadFileBytes(index_file);
    const size_t pages_at = size_t(kIndexDataOffset);
    EXPECT_EQ(index_after.size() > pages_at && index_before.size() > pages_at &&
                  std::equal(index_after.begin() + pages_at, index_after.end(), index_before.begin() + pages_at,
                             index_before.end()),
              k.keeps_index_pages);
    if (k.stop) EXPECT_EQ(index_after, index_before);
    if (!k.stop) EXPECT_EQ(ReadFileBytes(TableFile(name, Settings().TableIndexBackupExtension)), index_before);
    EXPECT_EQ(WorkFiles(), std::vector<std::string>());
  }
}

// A rewrite reads the leaves of an index it carries straight from the old
// file. A leaf chain that does not hold together (a leaf that does not link
// back to the one before it, or a chain that stops early) is no source: the
// index is built from the records instead, and answers as before.
TEST_F(AlterTableTest, RewriteBuildsFromTheRecordsWhereTheOldLeafChainIsBroken) {
  KVDB_LOCAL_ONLY("damages the index pages of the table's own files");
  IndexShape primary{"", {1}, true};
  constexpr uint32_t kPage = 1024;
  const TableStructure s0 = MakeStructure({{"ID", dtInteger}, {"PAD", dtString, 100}, {"NAME", dtString, 40}}, &primary,
                                          {IndexShape{"ByName", {3}}}, kPage);
  struct Case {
    const char* name;
    uint32_t link_at;  // the leaf header's link that is broken: 3 back, 7 on
  };
  const std::vector<Case> cases = {{"a leaf that does not link back", 3}, {"a chain that stops early", 7}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string name = "chain" + std::to_string(i);
    std::vector<std::vector<RawValue>> rows;
    for (int id = 1; id <= 1500; ++id)
      rows.push_back({I32(id), Str("pad"), Str("w" + std::to_string(id % 41) + " item " + std::to_string(id))});
    MakeTable(name, s0, rows);
    // Holes: the index file is not taken over as it is, the entries are carried.
    DeleteEvery(name, 7);
    const auto name_order = IdsBy(name, "ByName");
    std::vector<Row> before = Rows(name);

    // A leaf of the name index in the middle of its chain (its keys are
    // the names, stored as they are), its link set to nothing.
    const std::string file = TableFile(name, Settings().TableIndexExtension);
    std::vector<uint8_t> bytes = ReadFileBytes(file);
    const std::string marker = " item ";
    bool damaged = false;
    for (size_t at = size_t(kIndexDataOffset); at + kPage <= bytes.size() && !damaged; at += kPage) {
      const uint8_t* page = bytes.data() + at;
      const bool middle = page[0] == kPageLeaf && GetI32(page + 3) != 0 && GetI32(page + 7) != 0;
      if (!middle || std::search(page, page + kPage, marker.begin(), marker.end()) == page + kPage) continue;
      PutI32(bytes.data() + at + cases[i].link_at, 0);
      damaged = true;
    }
    ASSERT_TRUE(damaged);
    WriteFileBytes(file, bytes);

    TableStructure s = s0;
    s.fields.erase(s.fields.begin() + 1);
    for (Row& r : before) r.values.erase(r.values.begin() + 1);
    Alter(name, s);
    EXPECT_TRUE(Sound(name));
    EXPECT_EQ(Rows(name), before);
    EXPECT_EQ(IdsBy(name, "ByName"), name_order);
  }
}

// A rewrite takes a value that keeps its type over as the bytes it is only
// where storing it again would leave the same bytes: a text another writer
// left with a trailing space, with bytes past its end, without a terminator
// or without characters comes out as the store leaves a text, its record's
// hash computed from what was stored.
TEST_F(AlterTableTest, RewriteStoresTextsOtherWritersLeftAsTheStoreWould) {
  KVDB_LOCAL_ONLY("writes the table's data file directly");
  struct Case {
    const char* name;
    std::string stored;  // the text field's bytes after its not-null byte
    std::string kept;    // what the rewritten field holds; empty: NULL
  };
  const std::vector<Case> cases = {
      {"as the store leaves it", std::string("abc", 3), "abc"},    {"a trailing space", std::string("abc ", 4), "abc"},
      {"bytes past its end", std::string("abc\0xy", 6), "abc"},    {"no characters", std::string(), ""},
      {"no terminator", std::string(9, 'q'), std::string(8, 'q')},
  };
  const std::string name = "texts";
  TableStructure s = MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 8}, {"QTY", dtInteger}});
  std::vector<std::vector<RawValue>> rows;
  for (size_t i = 0; i < cases.size(); ++i) rows.push_back({I32(int32_t(i + 1)), Str("x"), I32(7)});
  MakeTable(name, s, rows);
  const std::string data = TableFile(name, Settings().TableDataExtension);
  // The NAME field of record `slot` in the data file of a table of `fields` fields.
  auto field_at = [&](uint32_t fields, size_t slot) {
    auto c = OpenCursor(name);
    const FieldDescriptor& f = c->GetFieldDescriptor(2);
    return std::pair<size_t, size_t>(
        kDataHeaderSize + size_t(kFieldDescriptorSize) * fields + (slot - 1) * c->GetRecordSize() + f.offset,
        f.physical_size);
  };
  std::vector<uint8_t> bytes = ReadFileBytes(data);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto [at, size] = field_at(3, i + 1);
    ASSERT_EQ(size, 9u);
    bytes[at] = 1;
    std::fill_n(bytes.begin() + std::ptrdiff_t(at + 1), size, uint8_t(0));
    std::copy(cases[i].stored.begin(), cases[i].stored.end(), bytes.begin() + std::ptrdiff_t(at + 1));
  }
  WriteFileBytes(data, bytes);

  FieldShape extra;
  extra.name = "EXTRA";
  s.fields.push_back(MakeStructure({extra}).fields[0]);
  s.fields.back().number = 4;
  Alter(name, s);
  EXPECT_TRUE(Sound(name));
  bytes = ReadFileBytes(data);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto [at, size] = field_at(4, i + 1);
    std::vector<uint8_t> expected(size + 1, 0);
    expected[0] = cases[i].kept.empty() ? 0 : 1;
    std::copy(cases[i].kept.begin(), cases[i].kept.end(), expected.begin() + 1);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + size + 1)),
              expected);
  }
}

TEST_F(AlterTableTest, EncryptionIsARewriteUnderThePassword) {
  MakeTable("secret", ItemStructure(), ItemRows(4));
  const auto before = Rows("secret");
  TableStructure s = ItemStructure();
  s.encrypted = true;
  s.password = "open sesame";
  Alter("secret", s);
  EXPECT_FALSE(session_->HasPassword("open sesame"));
  EXPECT_EQ(RaisedCode([&] { OpenCursor("secret"); }), KVDB_NOTSUFFTABLERIGHTS);
  session_->AddPassword("open sesame");
  EXPECT_EQ(Rows("secret"), before);
  // The records on disk are no longer plain text.
  EXPECT_EQ(ReadFileBytes<std::string>(TableFile("secret", Settings().TableDataExtension)).find("item 99"),
            std::string::npos);
  // Back to plain text.
  Alter("secret", ItemStructure());
  session_->RemovePassword("open sesame");
  EXPECT_EQ(Rows("secret"), before);
}

TEST_F(AlterTableTest, AutoIncrementContinuesAfterTheCarriedValues) {
  // Numbering the NULL in slot order would give it 21, which the next
  // record brings along.
  auto rows = ItemRows(6);
  rows[2][2] = Null();
  rows[3][2] = I32(21);
  MakeTable("auto", ItemStructure(), rows);
  TableStructure s = ItemStructure();
  s.fields[2].sub_type = dstAutoInc;
  Alter("auto", s);
  auto c = OpenCursor("auto", true);
  AppendValues(*c, {I32(7), Str("new"), Null()});
  const auto after = ReadRows(*c);
  ASSERT_EQ(after.size(), 7u);
  // Values carried over stay; the NULL one and the new record get fresh ones.
  EXPECT_EQ(after[0].values[2], I32(10));
  EXPECT_EQ(after[3].values[2], I32(21));
  EXPECT_EQ(after[5].values[2], I32(60));
  EXPECT_EQ(after[2].values[2], I32(61));
  EXPECT_EQ(after[6].values[2], I32(62));
}

TEST_F(AlterTableTest, RefusesBeforeChangingAnything) {
  MakeTable("bad", ItemStructure(), ItemRows(3));
  const auto before = ReadFileBytes<std::string>(TableFile("bad", Settings().TableDataExtension));
  struct BadCase {
    const char* label;
    std::function<void(TableStructure&)> change;
    uint16_t code;
  };
  const std::vector<BadCase> cases = {
      {"field limit", [](TableStructure& s) { s.fields.clear(); }, KVDB_FLDLIMIT},
      {"index page size", [](TableStructure& s) { s.index_page_size = 16385; }, KVDB_INDEXLIMIT},
      {"string too long",
       [](TableStructure& s) {
         s.fields[1].size = 513;
         s.fields[1].physical_size = 514;
       },
       KVDB_INVALIDFLDTYPE},
  };
  for (const BadCase& k : cases) {
    SCOPED_TRACE(k.label);
    TableStructure s = ItemStructure();
    k.change(s);
    EXPECT_EQ(RaisedCode([&] { Alter("bad", s); }), k.code);
    EXPECT_EQ(ReadFileBytes<std::string>(TableFile("bad", Settings().TableDataExtension)), before);
  }
  // Preconditions: the cursor must be closed and exclusive.
  auto shared = NewCursor("bad", false);
  EXPECT_EQ(RaisedCode([&] { shared->AlterTable(ItemStructure()); }), KVDB_NEEDEXCLACCESS);
  auto open = OpenCursor("bad", true);
  EXPECT_EQ(RaisedCode([&] { open->AlterTable(ItemStructure()); }), KVDB_TABLEOPEN);
}

}  // namespace
}  // namespace kvdb::test

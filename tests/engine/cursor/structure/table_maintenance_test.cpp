// Whole-table operations through a cursor: create, delete, rename, empty,
// copy and optimize, with records, and the folder's file swap that optimize
// and restructuring use to put a new table in an old one's place.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/locales.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/open_table.h"
#include "tests/engine/cursor/structure/structure_test_util.h"

namespace kvdb::test {
namespace {

class TableMaintenanceTest : public StructureTest {};

TEST_F(TableMaintenanceTest, CreateRefusesAnExistingTableUnlessReplacing) {
  ItemTable("t", {{1, "a"}, {2, "b"}}).reset();
  const auto before = ReadFileBytes(dir_.File("t.dat"));
  auto creator = NewCursor("t", true);
  EXPECT_EQ(RaisedCode([&] { creator->CreateTable(ItemStructure()); }), KVDB_TABLEEXISTS);
  EXPECT_EQ(ReadFileBytes(dir_.File("t.dat")), before);
  // A structure that breaks a rule never touches the old files either.
  TableStructure bad = ItemStructure();
  bad.fields[1].size = 600;
  EXPECT_EQ(RaisedCode([&] { creator->CreateTable(bad, true); }), KVDB_INVALIDFLDTYPE);
  EXPECT_EQ(ReadFileBytes(dir_.File("t.dat")), before);

  // Nor does one over the record size limit (65535 bytes).
  std::vector<FieldShape> many;
  for (int i = 0; i < 130; ++i) many.push_back({"F" + std::to_string(i), dtString, 512});
  EXPECT_EQ(RaisedCode([&] { creator->CreateTable(MakeStructure(many), true); }), KVDB_RECTOOBIG);
  EXPECT_EQ(ReadFileBytes(dir_.File("t.dat")), before);

  creator->CreateTable(ItemStructure(), true);
  EXPECT_FALSE(creator->IsOpen());
  auto c = OpenCursor("t");
  EXPECT_EQ(c->GetRecordCount(), 0);
}

TEST_F(TableMaintenanceTest, CreatePreconditions) {
  auto shared = NewCursor("t", false);
  EXPECT_EQ(RaisedCode([&] { shared->CreateTable(ItemStructure()); }), KVDB_NEEDEXCLACCESS);
  auto read_only = NewCursor("t", true);
  read_only->SetReadOnly(true);
  EXPECT_EQ(RaisedCode([&] { read_only->CreateTable(ItemStructure()); }), KVDB_OSEACCES);
  EXPECT_FALSE(FileExists("t.dat"));
}

TEST_F(TableMaintenanceTest, CreateWritesHeaderValuesAndStopWords) {
  TableStructure s = ItemStructure({{"ByName", {kNameField}}});
  s.description = "Items on hand";
  s.user_major = 3;
  s.user_minor = 7;
  s.index_page_size = 1020;
  s.last_autoinc = 41;
  s.stop_words = std::vector<std::string>{"the", "and", "the"};
  auto creator = NewCursor("t", true);
  creator->CreateTable(s);
  auto c = OpenCursor("t", true);
  EXPECT_EQ(c->GetDescription(), "Items on hand");
  EXPECT_EQ(c->GetUserMajorVersion(), 3);
  EXPECT_EQ(c->GetUserMinorVersion(), 7);
  EXPECT_EQ(c->GetIndexPageSize(), 1024u);
  EXPECT_EQ(c->GetLastAutoIncValue(), 41);
  EXPECT_EQ(c->GetSecondaryIndexCount(), 1u);
  TLocaleStringList words;
  CharSet space{}, include{};
  c->GetTextIndexParams(words, space, include);
  ASSERT_EQ(words.Count(), 2u);
  EXPECT_EQ(words[0], "and");
  EXPECT_EQ(words[1], "the");
}

TEST_F(TableMaintenanceTest, DeleteAndRename) {
  ItemTable("t", {{1, "a"}}).reset();
  auto c = NewCursor("t");
  c->RenameTable("u");
  EXPECT_FALSE(FileExists("t.dat"));
  EXPECT_TRUE(FileExists("u.dat"));
  EXPECT_TRUE(FileExists("u.idx"));
  auto u = OpenCursor("u");
  EXPECT_EQ(Codes(*u), (std::vector<int32_t>{1}));
  // Refused while open, here or anywhere.
  auto other = NewCursor("u");
  EXPECT_EQ(RaisedCode([&] { other->DeleteTable(); }), KVDB_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { u->DeleteTable(); }), KVDB_TABLEOPEN);
  u->CloseCursor();
  other->DeleteTable();
  EXPECT_FALSE(FileExists("u.dat"));
  EXPECT_FALSE(FileExists("u.idx"));
  // A missing table's error passes through.
  EXPECT_NE(RaisedCode([&] { other->DeleteTable(); }), 0);
}

TEST_F(TableMaintenanceTest, EmptyKeepsDefinitionsAndFullTextParameters) {
  TableStructure s = ItemStructure({{"ByName", {kNameField}}});
  s.text_index.fields[0] = kNameField;
  s.stop_words = std::vector<std::string>{"zebra"};
  s.space_chars.Add(uint8_t(0x7F));
  auto c = ItemTable("t", {{1, "a"}, {2, "b"}, {3, "c"}}, s);
  c->EmptyTable();
  EXPECT_EQ(c->GetRecordCount(), 0);
  EXPECT_TRUE(c->IsBOF());
  Add(*c, 9, "z");
  EXPECT_EQ(CodesBy(*c, 1), (std::vector<int32_t>{9}));
  c.reset();
  auto again = OpenCursor("t", true);
  EXPECT_EQ(again->GetSecondaryIndexCount(), 1u);
  TLocaleStringList words;
  CharSet space{}, include{};
  again->GetTextIndexParams(words, space, include);
  ASSERT_EQ(words.Count(), 1u);
  EXPECT_EQ(words[0], "zebra");
  EXPECT_TRUE(space.Contains(0x7F));
  EXPECT_EQ(space, s.space_chars);
  EXPECT_EQ(Codes(*again), (std::vector<int32_t>{9}));
}

// Emptied again and again, between fillings of thousands of rows (trees of
// several levels) and of few or none, the table's indexes hold exactly the
// rows of the last filling, in each index's order.
TEST_F(TableMaintenanceTest, EmptiedBetweenLargeAndSmallFillingsIndexesOnlyTheNewRows) {
  auto fill = [](int32_t count, int32_t first) {
    std::vector<std::pair<int32_t, std::string>> rows;
    for (int32_t i = 0; i < count; ++i) {
      const int32_t code = first + i;
      rows.emplace_back(code, "n" + std::to_string((code * 7919) % 100003));
    }
    return rows;
  };
  const struct { int32_t count, first; } fillings[] = {{2500, 1}, {3, 9000}, {0, 1}, {4000, 20000}, {1, 5}, {2500, 1}};
  auto c = ItemTable("t", {}, ItemStructure({{"ByName", {kNameField}}}, 1024));
  for (const auto& f : fillings) {
    SCOPED_TRACE(std::to_string(f.count) + " rows from " + std::to_string(f.first));
    c->EmptyTable();
    const auto rows = fill(f.count, f.first);
    for (const auto& [code, name] : rows) Add(*c, code, name);
    std::vector<int32_t> by_code;
    std::vector<std::pair<std::string, int32_t>> by_name;
    for (const auto& [code, name] : rows) {
      by_code.push_back(code);
      by_name.emplace_back(name, code);
    }
    std::sort(by_name.begin(), by_name.end());
    std::vector<int32_t> codes_by_name;
    for (const auto& entry : by_name) codes_by_name.push_back(entry.second);
    EXPECT_EQ(c->GetRecordCount(), f.count);
    EXPECT_EQ(CodesBy(*c, 0), by_code);
    EXPECT_EQ(CodesBy(*c, 1), codes_by_name);
  }
}

TEST_F(TableMaintenanceTest, EmptyNeedsExclusiveAccess) {
  ItemTable("t", {{1, "a"}}).reset();
  auto c = OpenCursor("t", false);
  EXPECT_EQ(RaisedCode([&] { c->EmptyTable(); }), KVDB_NEEDEXCLACCESS);
  EXPECT_EQ(c->GetRecordCount(), 1);
}

TEST_F(TableMaintenanceTest, CopyWithAndWithoutIndexes) {
  TableStructure s = ItemStructure({{"ByName", {kNameField}}});
  s.primary_index = MakeIndex({"", {kCodeField}, true}, s.fields);
  auto c = ItemTable("t", {{3, "c"}, {1, "b"}, {2, "a"}}, s);
  std::vector<int> progress;
  c->SetProgressCallback([&](int percent) { progress.push_back(percent); });
  c->CopyTable("", "withidx", true, true);
  EXPECT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  c->CopyTable("", "bare", false, false);

  auto with = OpenCursor("withidx");
  EXPECT_FALSE(with->IsDefaultPrimaryIndex());
  EXPECT_EQ(with->GetSecondaryIndexCount(), 1u);
  EXPECT_EQ(Codes(*with), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(CodesBy(*with, 1), (std::vector<int32_t>{2, 1, 3}));

  auto bare = OpenCursor("bare");
  EXPECT_TRUE(bare->IsDefaultPrimaryIndex());
  EXPECT_EQ(bare->GetSecondaryIndexCount(), 0u);
  EXPECT_EQ(bare->GetIndexDef(kFullTextIndex).field_count, 0);
  EXPECT_EQ(bare->GetRecordCount(), 3);
  // Record IDs travel with the records.
  std::vector<uint8_t> a = c->CreateRecordBuffer(), b = bare->CreateRecordBuffer();
  c->SetIndexNumber(kPhysicalOrder);
  c->SetToBegin();
  bare->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(a.data()), kStatusOk);
  ASSERT_EQ(bare->GetNextRecord(b.data()), kStatusOk);
  EXPECT_EQ(TDataCursor::GetRecordID(a.data()), TDataCursor::GetRecordID(b.data()));
}

// Hidden fields stay behind; the copy's fields are numbered by position and
// its indexes follow the fields they name.
TEST_F(TableMaintenanceTest, CopyLeavesHiddenFieldsBehind) {
  TableStructure s = MakeStructure({{"Code", dtInteger}, {"Secret", dtString, 8}, {"Name", dtString, 20}}, nullptr,
                                   {{"ByName", {3}}, {"BySecret", {2}}});
  s.fields[1].hidden = 1;
  auto creator = NewCursor("h", true);
  creator->CreateTable(s);
  auto c = OpenCursor("h", true);
  for (int i = 3; i >= 1; --i) {
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    c->InitRecord(r.data());
    SetInt(*c, r.data(), 1, i);
    SetText(*c, r.data(), 3, std::string(1, char('a' + i)));
    c->AppendRecord(r.data());
  }
  c->CopyTable("", "visible", false, true);
  auto copy = OpenCursor("visible");
  ASSERT_EQ(copy->GetFieldCount(), 2u);
  EXPECT_EQ(copy->GetFieldDescriptor(2).name, "Name");
  EXPECT_EQ(copy->GetFieldDescriptor(2).number, 2);
  ASSERT_EQ(copy->GetSecondaryIndexCount(), 1u);
  EXPECT_EQ(copy->GetIndexDef(1).name, "ByName");
  EXPECT_EQ(CodesBy(*copy, 1), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(TableMaintenanceTest, OptimizeInMemory) {
  TDataDirectory* memory = session_->OpenDirectory("Memory", "");
  {
    auto creator = std::make_unique<TDataCursor>(memory);
    creator->SetTableName("m");
    creator->SetExclusive(true);
    creator->CreateTable(ItemStructure({{"ByCode", {kCodeField}, true}}));
    auto c = std::make_unique<TDataCursor>(memory);
    c->SetTableName("m");
    c->SetExclusive(true);
    c->OpenCursor();
    for (int code : {5, 3, 9, 1}) Add(*c, code, "x");
    c->CloseCursor();
    EXPECT_EQ(c->OptimizeTable("ByCode", true), 5);
    c->OpenCursor();
    c->SetIndexNumber(kPhysicalOrder);
    EXPECT_EQ(Codes(*c), (std::vector<int32_t>{1, 3, 5, 9}));
    EXPECT_EQ(memory->GetTableNames().size(), 1u);
  }
  session_->CloseDirectory(memory);
  // Nothing reached the disk folder.
  EXPECT_FALSE(FileExists("m.dat"));
}

TEST_F(TableMaintenanceTest, CopyIntoAnotherFolderFollowsTheCursorsOrderAndRange) {
  KVDB_LOCAL_ONLY("names the destination folder by its path, where a server knows databases by name");
  ItemTable("t", {{3, "c"}, {1, "a"}, {2, "b"}}, ItemStructure({{"ByCode", {kCodeField}, true}})).reset();
  // A shared cursor copies under the table read lock.
  auto c = OpenCursor("t", false);
  c->SetIndexName("ByCode");
  TempDir other;
  c->CopyTable(other.path(), "copy", false, true);
  TDataDirectory* there = session_->OpenDirectory("Other", other.path());
  auto copy = std::make_unique<TDataCursor>(there);
  copy->SetTableName("copy");
  copy->OpenCursor();
  // Natural order of the copy is the order the source was walked in.
  copy->SetIndexNumber(kPhysicalOrder);
  EXPECT_EQ(Codes(*copy), (std::vector<int32_t>{1, 2, 3}));
  copy.reset();
  session_->CloseDirectory(there);
}

TEST_F(TableMaintenanceTest, OptimizeRewritesInIndexOrder) {
  auto c = ItemTable("t", {{3, "c"}, {1, "a"}, {4, "d"}, {2, "b"}}, ItemStructure({{"ByCode", {kCodeField}, true}}));
  // A deleted record leaves a hole that optimize closes.
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->SetIndexNumber(kPhysicalOrder);
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  c->DeleteRecord(r.data());
  c->CloseCursor();
  ASSERT_EQ(c->GetPhysicalRecordCount(), 0u);

  auto o = NewCursor("t", true);
  EXPECT_EQ(o->OptimizeTable("ByCode"), 4);
  EXPECT_FALSE(o->IsOpen());
  EXPECT_TRUE(FileExists("t.dbk"));
  EXPECT_TRUE(FileExists("t.kvb"));
  auto after = OpenCursor("t", true);
  EXPECT_EQ(after->GetPhysicalRecordCount(), 3u);
  after->SetIndexNumber(kPhysicalOrder);
  EXPECT_EQ(Codes(*after), (std::vector<int32_t>{1, 2, 4}));
  EXPECT_EQ(CodesBy(*after, 1), (std::vector<int32_t>{1, 2, 4}));
  after.reset();
  // Only the table and its backup are left in the folder (and the journal
  // of the session that has the folder open).
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("kvdb.lck-journal-", 0) == 0) continue;
    EXPECT_TRUE(name.rfind("t.", 0) == 0 || name == "kvdb.lck") << name;
    ++files;
  }
  EXPECT_EQ(files, 5u);  // t.dat, t.idx, t.dbk, t.kvb, kvdb.lck
}

// An index build copies the index file under the backup's index name; the
// backup that optimize left keeps its own index file through the build.
TEST_F(TableMaintenanceTest, IndexBuildKeepsAnOptimizeBackup) {
  ItemTable("t", {{2, "b"}, {1, "a"}}, ItemStructure({{"ByCode", {kCodeField}, true}})).reset();
  NewCursor("t", true)->OptimizeTable("ByCode");
  const auto backup_index = ReadFileBytes(dir_.File("t.kvb"));
  ASSERT_FALSE(backup_index.empty());
  auto c = OpenCursor("t", true);
  IndexDescriptor d;
  d.name = "ByName";
  d.fields[0] = kNameField;
  c->AddSecondaryIndex(d);
  EXPECT_EQ(c->GetSecondaryIndexCount(), 2u);
  EXPECT_EQ(ReadFileBytes(dir_.File("t.kvb")), backup_index);
  // A stopped build puts it back too.
  Add(*c, 3, "a");  // a second "a"
  c->SetDataLostCallback([](TDataLossCause, const std::string&, bool& go_on, bool&) { go_on = false; });
  d.name = "UniqueName";
  d.unique = 1;
  c->AddSecondaryIndex(d, {.delete_duplicates = false});
  EXPECT_EQ(c->GetSecondaryIndexCount(), 2u);
  EXPECT_EQ(ReadFileBytes(dir_.File("t.kvb")), backup_index);
  c.reset();
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    if (e.path().filename().string().rfind("kvdb.lck-journal-", 0) != 0) ++files;
  EXPECT_EQ(files, 5u);  // t.dat, t.idx, t.dbk, t.kvb, kvdb.lck
}

TEST_F(TableMaintenanceTest, OptimizeOfAnEmptyTableReturnsOne) {
  ItemTable("t", {}).reset();
  auto o = NewCursor("t", true);
  EXPECT_EQ(o->OptimizeTable("", true), 1);
  EXPECT_FALSE(FileExists("t.dbk"));
  EXPECT_TRUE(FileExists("t.dat"));
}

TEST_F(TableMaintenanceTest, OptimizePreconditionsAndUnknownIndex) {
  ItemTable("t", {{1, "a"}}).reset();
  auto shared = NewCursor("t", false);
  EXPECT_EQ(RaisedCode([&] { shared->OptimizeTable(""); }), KVDB_NEEDEXCLACCESS);
  auto o = NewCursor("t", true);
  EXPECT_EQ(RaisedCode([&] { o->OptimizeTable("Nowhere"); }), KVDB_INVALIDINDEXNAME);
  EXPECT_FALSE(o->IsOpen());
  auto open = OpenCursor("t", true);
  EXPECT_EQ(RaisedCode([&] { open->OptimizeTable(""); }), KVDB_TABLEOPEN);
  open.reset();
  // Nothing changed, and no temporary table was left behind.
  size_t tables = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    if (e.path().extension() == ".dat") ++tables;
  EXPECT_EQ(tables, 1u);
  EXPECT_EQ(Codes(*OpenCursor("t")), (std::vector<int32_t>{1}));
}

// A field list with computed fields lays them out behind the stored record,
// and the cursor's record buffers grow to hold them.
TEST_F(TableMaintenanceTest, FieldListWithComputedFields) {
  auto c = ItemTable("t", {{1, "a"}});
  const uint32_t stored = c->GetRecordSize();
  std::vector<FieldDescriptor> fields = c->FieldDescriptors();
  std::vector<FieldDescriptor> extra = MakeFields({{"Twice", dtInteger}, {"Label", dtString, 30}});
  for (FieldDescriptor& f : extra) {
    f.number = int16_t(fields.size() + 1);
    f.computed = 1;
    fields.push_back(f);
  }
  EXPECT_EQ(RaisedCode([&] { c->SetFieldDescriptors(fields, false); }), KVDB_INVALIDFLDTYPE);
  c->SetFieldDescriptors(fields, true);
  EXPECT_TRUE(c->HasComputedFields());
  ASSERT_EQ(c->GetFieldCount(), 4u);
  EXPECT_EQ(c->GetFieldDescriptor(3).offset, stored);
  EXPECT_EQ(c->GetFieldDescriptor(4).offset, stored + 5);
  EXPECT_EQ(c->GetRecordSize(), stored + 5 + 32);
  EXPECT_EQ(c->CreateRecordBuffer().size(), stored + 5 + 32);
}

// ---------------------------------------------------------------------------
// The folder's file swap

TEST_F(TableMaintenanceTest, ReplaceTableFilesFromAnotherFolder) {
  KVDB_LOCAL_ONLY("moves table files between folders, which a remote folder has no request for");
  ItemTable("t", {{1, "old"}}).reset();
  TempDir other;
  TDataDirectory* there = session_->OpenDirectory("Other", other.path());
  {
    TDataCursor creator(there);
    creator.SetTableName("fresh");
    creator.SetExclusive(true);
    creator.CreateTable(ItemStructure({{"ByName", {kNameField}}}));
    TDataCursor fill(there);
    fill.SetTableName("fresh");
    fill.SetExclusive(true);
    fill.OpenCursor();
    Add(fill, 7, "new");
    Add(fill, 8, "newer");
  }
  folder_->ReplaceTableFiles(there, "fresh", "t", true);
  session_->CloseDirectory(there);
  EXPECT_FALSE(std::filesystem::exists(other.File("fresh.dat")));
  EXPECT_TRUE(FileExists("t.dbk"));
  EXPECT_TRUE(FileExists("t.kvb"));
  auto c = OpenCursor("t");
  EXPECT_EQ(Codes(*c), (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(c->GetSecondaryIndexCount(), 1u);
  // No temporary names are left in the folder.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("kvdb.lck-journal-", 0) == 0) continue;  // the open session's journal
    EXPECT_TRUE(name.rfind("t.", 0) == 0 || name == "kvdb.lck") << name;
  }
}

TEST_F(TableMaintenanceTest, ReplaceTableFilesIsRefusedWhileATableIsOpen) {
  KVDB_LOCAL_ONLY("moves table files between folders, which a remote folder has no request for");
  ItemTable("t", {{1, "old"}}).reset();
  ItemTable("n", {{2, "new"}}).reset();
  auto holder = OpenCursor("t");
  EXPECT_EQ(RaisedCode([&] { folder_->ReplaceTableFiles(folder_, "n", "t", false); }), KVDB_OSEACCES);
  holder.reset();
  auto source_holder = OpenCursor("n");
  EXPECT_EQ(RaisedCode([&] { folder_->ReplaceTableFiles(folder_, "n", "t", false); }), KVDB_OSEACCES);
  source_holder.reset();
  EXPECT_EQ(Codes(*OpenCursor("t")), (std::vector<int32_t>{1}));
  EXPECT_EQ(Codes(*OpenCursor("n")), (std::vector<int32_t>{2}));

  folder_->ReplaceTableFiles(folder_, "n", "t", false);
  EXPECT_FALSE(FileExists("n.dat"));
  EXPECT_FALSE(FileExists("t.dbk"));
  EXPECT_EQ(Codes(*OpenCursor("t")), (std::vector<int32_t>{2}));
}

// ---------------------------------------------------------------------------
// Stored formats and the records copies write

// Verification of a closed table: whether it is valid, and its log.
std::pair<bool, std::vector<std::string>> Verify(TDataCursor& closed) {
  std::vector<std::string> log;
  closed.SetLogCallback([&](const std::string& line) { log.push_back(line); });
  const bool ok = closed.RepairTable({.verify_only = true});
  return {ok, log};
}

TEST_F(TableMaintenanceTest, EveryTableStoresTheFullTextDefinition) {
  // Slot 31 of the index file (at 512 + 31 x 768) holds "Sys Text" with key
  // size 68, compression 3 and no subtree counts, full-text fields or not;
  // a structure that hands in an empty slot gets it all the same.
  ItemTable("created", {}).reset();
  TableStructure empty_slot = ItemStructure();
  empty_slot.text_index = IndexDescriptor();
  CreateTableFiles("direct", empty_slot);
  for (const std::string name : {"created", "direct"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> idx = ReadFileBytes(dir_.File(name + ".idx"));
    ASSERT_GE(idx.size(), 512u + 32u * 768u);
    const uint8_t* slot = idx.data() + 512 + 31 * 768;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot + 1), slot[0]), "Sys Text");
    EXPECT_EQ(GetU16(slot + 61), 68);
    EXPECT_EQ(slot[129], 3);
    EXPECT_EQ(slot[130], 0);  // no fields
    EXPECT_EQ(slot[515], 1);
    auto c = NewCursor(name, true);
    EXPECT_TRUE(Verify(*c).first);
  }
}

TEST_F(TableMaintenanceTest, CopiesKeepRecordHashesOfCasedDefaults) {
  // A default text is stored with its field's case rule; copy and optimize
  // store every value again by that rule, and the copy's hashes match it.
  TableStructure s =
      MakeStructure({{.name = "Code", .type = dtInteger},
                     {.name = "Kind", .type = dtString, .size = 10, .default_value = "none", .char_case = 2}});
  CreateTableFiles("t", s);
  {
    auto c = OpenCursor("t", true);
    for (int32_t code = 1; code <= 3; ++code) {
      std::vector<uint8_t> r = c->CreateRecordBuffer();
      c->InitRecord(r.data());
      SetInt(*c, r.data(), kCodeField, code);
      c->AppendRecord(r.data());
    }
    c->CopyTable("", "copy");
    // A remote cursor holds no record buffer of its own after the copy.
    if (!c->IsRemote()) EXPECT_EQ(GetText(*c, c->GetCurrentRecordData(), 2), "NONE");
  }
  NewCursor("t", true)->OptimizeTable("", true);
  for (const std::string name : {"t", "copy"}) {
    SCOPED_TRACE(name);
    auto c = NewCursor(name, true);
    const auto [ok, log] = Verify(*c);
    EXPECT_TRUE(ok) << (log.size() > 1 ? log[1] : "");
    auto o = OpenCursor(name);
    std::vector<uint8_t> r = o->CreateRecordBuffer();
    o->SetToBegin();
    while (o->GetNextRecord(r.data()) == kStatusOk) EXPECT_EQ(GetText(*o, r.data(), 2), "NONE");
  }
}

TEST_F(TableMaintenanceTest, CopyAndOptimizeOfAnEncryptedTable) {
  TableStructure s = ItemStructure({{"ByName", {kNameField}}});
  s.encrypted = true;
  s.password = "secret";
  session_->AddPassword("secret");
  ItemTable("t", {{1, "a"}, {2, "b"}}, s)->CopyTable("", "copy");
  EXPECT_GT(NewCursor("t", true)->OptimizeTable("ByName", true), 0);
  for (const std::string name : {"t", "copy"}) {
    SCOPED_TRACE(name);
    auto c = OpenCursor(name, true);
    EXPECT_TRUE(c->GetEncrypted());
    EXPECT_EQ(Codes(*c), (std::vector<int32_t>{1, 2}));
  }
  // The copy is encrypted with the table's password: without it, it stays shut.
  session_->RemovePassword("secret");
  EXPECT_EQ(RaisedCode([&] { OpenCursor("copy"); }), KVDB_NOTSUFFTABLERIGHTS);
}

// Copy, optimize and a restructure that rewrites the table free each
// record's BLOB buffers as they go, so a table of any number of BLOBs goes
// through (a cursor holds at most 128 open BLOBs).
TEST_F(TableMaintenanceTest, ManyBlobsGoThroughCopiesStress) {
  const int count = int(StressSize(20000, 1500));
  CreateTableFiles("pics", MakeStructure({{.name = "Code", .type = dtInteger}, {.name = "Pic", .type = dtBlob}}));
  auto blob_of = [](int code) { return "picture " + std::to_string(code); };
  {
    auto c = OpenCursor("pics", true);
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    for (int code = 1; code <= count; ++code) {
      c->InitRecord(r.data());
      SetInt(*c, r.data(), 1, code);
      const std::string b = blob_of(code);
      c->OpenBlob(2, r.data(), {.temporary = true, .mode = TDataCursor::kBlobWrite});
      c->PutBlob(2, r.data(), false, uint32_t(b.size()), reinterpret_cast<const uint8_t*>(b.data()), 0);
      c->AppendRecord(r.data());
    }
    c->CopyTable("", "copy");
  }
  NewCursor("pics", true)->OptimizeTable("", true);
  {
    TableStructure wider = MakeStructure({{.name = "Code", .type = dtLargeInt}, {.name = "Pic", .type = dtBlob}});
    auto c = NewCursor("copy", true);
    c->AlterTable(wider, {.no_backup = true});
  }
  for (const std::string name : {"pics", "copy"}) {
    SCOPED_TRACE(name);
    auto c = OpenCursor(name);
    EXPECT_EQ(c->GetRecordCount(), count);
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    c->SetToBegin();
    for (int seen = 0; c->GetNextRecord(r.data()) == kStatusOk; ++seen) {
      if (seen % 97 != 0) continue;
      bool null = true;
      uint8_t code[8] = {};
      c->GetFieldValue(1, r.data(), null, code);
      const int64_t n = c->GetFieldDescriptor(1).data_type == dtLargeInt ? GetI64(code) : GetI32(code);
      const uint32_t size = c->OpenBlob(2, r.data(), {.temporary = true});
      std::string got(size, '\0');
      c->GetBlob(2, r.data(), false, size, reinterpret_cast<uint8_t*>(got.data()), 0);
      c->FreeBlob(2, r.data(), false, false);
      EXPECT_EQ(got, blob_of(int(n)));
    }
    EXPECT_EQ(c->OpenBlobCount(), 0u);
  }
}

// A swap that fails half-way puts every file back: here the old index file
// cannot take its backup name, which a folder holds, after the data file
// already took its own.
TEST_F(TableMaintenanceTest, FailedSwapLeavesTheOldTableWhole) {
  KVDB_LOCAL_ONLY("moves table files between folders, which a remote folder has no request for");
  ItemTable("t", {{1, "old"}}).reset();
  ItemTable("n", {{2, "new"}}).reset();
  std::filesystem::create_directory(dir_.File("t.kvb"));
  std::filesystem::create_directory(dir_.File("t.kvb/x"));
  EXPECT_NE(RaisedCode([&] { folder_->ReplaceTableFiles(folder_, "n", "t", true); }), 0);
  EXPECT_FALSE(FileExists("t.dbk"));
  EXPECT_EQ(Codes(*OpenCursor("t")), (std::vector<int32_t>{1}));
  EXPECT_EQ(Codes(*OpenCursor("n")), (std::vector<int32_t>{2}));
}

}  // namespace
}  // namespace kvdb::test

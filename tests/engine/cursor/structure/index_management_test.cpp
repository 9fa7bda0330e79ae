// Adding, removing and switching indexes through a cursor, with the index
// builds over existing records, the duplicates a new unique index meets, and
// the data-loss question that may stop a build.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/storage/open_table.h"
#include "tests/engine/cursor/structure/structure_test_util.h"

namespace kvdb::test {
namespace {

class IndexManagementTest : public StructureTest {
 protected:
  IndexDescriptor Index(const std::string& name, std::vector<int16_t> fields, bool unique, TDataCursor& c) const {
    IndexDescriptor d;
    d.name = name;
    d.unique = unique;
    for (size_t i = 0; i < fields.size(); ++i) d.fields[i] = fields[i];
    return d;  // field count and key size are the operation's to fill
  }
};

TEST_F(IndexManagementTest, AddedSecondaryIndexCoversEveryRecord) {
  auto c = ItemTable("t", {{3, "pear"}, {1, "apple"}, {2, "fig"}, {4, "apple"}});
  std::vector<int> progress;
  c->SetProgressCallback([&](int percent) { progress.push_back(percent); });
  c->AddSecondaryIndex(Index("ByName", {kNameField}, false, *c));
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 100), 1);
  EXPECT_EQ(c->GetSecondaryIndexCount(), 1u);
  EXPECT_TRUE(c->IndexExists("byname"));
  // The build left the cursor on the index it had, at the beginning.
  EXPECT_EQ(c->CurrentIndexNumber(), kPrimaryIndex);
  EXPECT_TRUE(c->IsBOF());
  c->SetIndexName("ByName");
  EXPECT_EQ(Codes(*c), (std::vector<int32_t>{1, 4, 2, 3}));
  // Later changes keep the new index up to date.
  Add(*c, 5, "banana");
  EXPECT_EQ(Codes(*c), (std::vector<int32_t>{1, 4, 5, 2, 3}));
}

TEST_F(IndexManagementTest, UniqueIndexDeletesTheLaterDuplicate) {
  auto c = ItemTable("t", {{5, "first"}, {7, "x"}, {5, "second"}, {9, "y"}, {7, "z"}});
  // Deleting duplicates is what was asked for: no question.
  int questions = 0;
  c->SetDataLostCallback([&](TDataLossCause, const std::string&, bool&, bool&) { ++questions; });
  c->AddSecondaryIndex(Index("ByCode", {kCodeField}, true, *c));
  EXPECT_EQ(questions, 0);
  EXPECT_EQ(c->GetRecordCount(), 3);
  c->SetIndexName("ByCode");
  EXPECT_EQ(Codes(*c), (std::vector<int32_t>{5, 7, 9}));
  // The earlier record of each pair stays.
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetText(*c, r.data(), kNameField), "first");
  // The other indexes lost the deleted records too.
  EXPECT_EQ(CodesBy(*c, kPrimaryIndex).size(), 3u);
  EXPECT_EQ(CodesBy(*c, kPhysicalOrder).size(), 3u);
}

// Many records over many pages, with random duplicates: the new unique
// index keeps the first record of every value and nothing else.
TEST_F(IndexManagementTest, UniqueIndexBuildStress) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(SeedTrace(seed));
  std::mt19937_64 random(seed);
  const long count = StressSize(100000, 3000);
  auto c = ItemTable("t", {});
  std::vector<int32_t> first_seen;
  std::set<int32_t> seen;
  for (long i = 0; i < count; ++i) {
    const int32_t code = int32_t(random() % uint64_t(count / 2 + 1));
    Add(*c, code, "r" + std::to_string(i));
    if (seen.insert(code).second) first_seen.push_back(code);
  }
  c->AddSecondaryIndex(Index("ByCode", {kCodeField}, true, *c));
  EXPECT_EQ(c->GetRecordCount(), int32_t(seen.size()));
  EXPECT_EQ(CodesBy(*c, 1), std::vector<int32_t>(seen.begin(), seen.end()));
  // Natural order keeps the first record of each value, in slot order.
  EXPECT_EQ(CodesBy(*c, kPhysicalOrder), first_seen);
  EXPECT_EQ(CodesBy(*c, kPrimaryIndex), first_seen);
}

// An index added over existing records (built from its sorted keys) and the
// same index kept up record by record give tables that both verify and
// answer alike: in index order, by record number and after further changes.
TEST_F(IndexManagementTest, BuiltIndexAnswersLikeOneKeptUpRecordByRecord) {
  for (const uint8_t compression : {uint8_t(0), uint8_t(3)}) {
    SCOPED_TRACE(int(compression));
    IndexShape shape{"ByName", {kNameField}};
    shape.compression = compression;
    const std::string suffix = std::to_string(compression);
    auto kept = ItemTable("kept" + suffix, {}, ItemStructure({shape}, 1024));
    auto built = ItemTable("built" + suffix, {}, ItemStructure({}, 1024));
    std::mt19937 random(11);
    for (int i = 0; i < 3000; ++i) {
      const int32_t code = int32_t(random() % 5000);
      const std::string name = std::string(random() % 8, 'k') + std::to_string(random() % 700);
      Add(*kept, code, name);
      Add(*built, code, name);
    }
    IndexDescriptor d = Index("ByName", {kNameField}, false, *built);
    d.compression = compression;
    built->AddSecondaryIndex(d);
    EXPECT_EQ(CodesBy(*built, 1), CodesBy(*kept, 1));
    built->SetIndexNumber(1);
    kept->SetIndexNumber(1);
    std::vector<uint8_t> a = built->CreateRecordBuffer(), b = kept->CreateRecordBuffer();
    for (int32_t n : {1, 2, 777, 2999, 3000}) {
      ASSERT_TRUE(built->SetToRecNo(n));
      ASSERT_TRUE(kept->SetToRecNo(n));
      ASSERT_EQ(built->GetCurRecord(a.data()), kStatusOk);
      ASSERT_EQ(kept->GetCurRecord(b.data()), kStatusOk);
      EXPECT_EQ(GetInt(*built, a.data(), kCodeField), GetInt(*kept, b.data(), kCodeField)) << n;
    }
    for (int i = 0; i < 200; ++i) {
      const std::string name = "n" + std::to_string(random() % 900);
      Add(*kept, 9000 + i, name);
      Add(*built, 9000 + i, name);
    }
    EXPECT_EQ(CodesBy(*built, 1), CodesBy(*kept, 1));
    built.reset();
    kept.reset();
    EXPECT_TRUE(NewCursor("built" + suffix, true)->RepairTable({.verify_only = true}));
    EXPECT_TRUE(NewCursor("kept" + suffix, true)->RepairTable({.verify_only = true}));
  }
}

// A build reads the records in large blocks straight from the data file:
// records on both sides of every block's edge and the deleted slots between
// them come out as a read through the cache gives them, for a unique index
// (which refuses the later twin) and one that refuses nothing.
TEST_F(IndexManagementTest, BuildOverManyBlocksWithDeletedSlotsCoversEachLiveRecord) {
  // Records of some 50 bytes: a block holds a few thousand of them.
  constexpr int kRecords = 16000;
  auto c = ItemTable("t", {});
  for (int i = 1; i <= kRecords; ++i) Add(*c, i % 9000, "n" + std::to_string(i * 7919 % kRecords));
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->SetIndexNumber(kPhysicalOrder);
  c->SetToBegin();
  while (c->GetNextRecord(r.data()) == kStatusOk)
    if (TDataCursor::GetRecordID(r.data()) % 7 == 0) c->DeleteRecord(r.data());
  // What the indexes must hold, from the live records in slot order.
  std::vector<std::pair<std::string, int32_t>> by_name;
  std::vector<int32_t> codes;
  std::set<int32_t> seen;
  c->SetToBegin();
  while (c->GetNextRecord(r.data()) == kStatusOk) {
    const int32_t code = GetInt(*c, r.data(), kCodeField);
    by_name.emplace_back(GetText(*c, r.data(), kNameField), code);
    if (seen.insert(code).second) codes.push_back(code);
  }
  ASSERT_EQ(by_name.size(), size_t(kRecords - kRecords / 7));
  std::stable_sort(by_name.begin(), by_name.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int32_t> name_order;
  for (const auto& [name, code] : by_name) name_order.push_back(code);

  c->AddSecondaryIndex(Index("ByName", {kNameField}, false, *c));
  EXPECT_EQ(CodesBy(*c, 1), name_order);
  c->AddSecondaryIndex(Index("ByCode", {kCodeField}, true, *c), {.delete_duplicates = true});
  EXPECT_EQ(c->GetRecordCount(), int32_t(seen.size()));
  EXPECT_EQ(CodesBy(*c, 2), std::vector<int32_t>(seen.begin(), seen.end()));
  // The unique build kept the first record of each code, in slot order.
  EXPECT_EQ(CodesBy(*c, kPhysicalOrder), codes);
  c.reset();
  EXPECT_TRUE(NewCursor("t", true)->RepairTable({.verify_only = true}));
}

TEST_F(IndexManagementTest, StopAskingDeletesFurtherDuplicatesSilently) {
  auto c = ItemTable("t", {{1, "a"}, {1, "b"}, {1, "c"}, {1, "d"}});
  int questions = 0;
  c->SetDataLostCallback([&](TDataLossCause, const std::string&, bool&, bool& stop_asking) {
    ++questions;
    stop_asking = true;
  });
  c->AddSecondaryIndex(Index("ByCode", {kCodeField}, true, *c), {.delete_duplicates = false});
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(c->GetRecordCount(), 1);
}

// A stopped build leaves table and indexes exactly as they were before, even
// though duplicates had been met (and, with the old order of work, deleted).
TEST_F(IndexManagementTest, StoppedBuildLeavesTableAndIndexesUnchanged) {
  TableStructure s = ItemStructure({{"ByName", {kNameField}}});
  auto c = ItemTable("t", {{5, "a"}, {5, "b"}, {6, "c"}, {6, "d"}, {7, "e"}}, s);
  int questions = 0;
  std::vector<TDataLossCause> causes;
  c->SetDataLostCallback([&](TDataLossCause cause, const std::string& context, bool& go_on, bool&) {
    causes.push_back(cause);
    EXPECT_NE(context.find("9729"), std::string::npos) << context;
    // Continue past the first duplicate (its record would go), stop at the second.
    go_on = ++questions < 2;
  });
  c->AddSecondaryIndex(Index("ByCode", {kCodeField}, true, *c), {.delete_duplicates = false});
  EXPECT_EQ(causes, (std::vector<TDataLossCause>{dlKeyViolation, dlKeyViolation}));
  EXPECT_EQ(questions, 2);
  EXPECT_EQ(c->GetSecondaryIndexCount(), 1u);
  EXPECT_FALSE(c->IndexExists("ByCode"));
  EXPECT_EQ(c->GetRecordCount(), 5);
  EXPECT_EQ(CodesBy(*c, kPrimaryIndex), (std::vector<int32_t>{5, 5, 6, 6, 7}));
  EXPECT_EQ(CodesBy(*c, 1), (std::vector<int32_t>{5, 5, 6, 6, 7}));
  EXPECT_EQ(CodesBy(*c, kPhysicalOrder), (std::vector<int32_t>{5, 5, 6, 6, 7}));
  EXPECT_FALSE(FileExists("t.kvb"));
  // The table survives a reopen in the same state.
  c.reset();
  auto again = OpenCursor("t", true);
  EXPECT_EQ(CodesBy(*again, 1), (std::vector<int32_t>{5, 5, 6, 6, 7}));
}

TEST_F(IndexManagementTest, KeyViolationWithoutDeleteDuplicatesAsksFirst) {
  auto c = ItemTable("t", {{1, "a"}, {1, "b"}});
  c->SetDataLostCallback([&](TDataLossCause, const std::string&, bool& go_on, bool&) { go_on = false; });
  c->AddSecondaryIndex(Index("ByCode", {kCodeField}, true, *c), {.delete_duplicates = false});
  EXPECT_EQ(c->GetRecordCount(), 2);
  EXPECT_EQ(c->GetSecondaryIndexCount(), 0u);
}

// Without a data-loss callback nobody can agree to losing a record: a
// duplicate fails the build with 9729 and the table stays as it was, for the
// primary index as for a secondary one.
TEST_F(IndexManagementTest, DuplicatesWithoutACallbackFailTheBuild) {
  for (const bool primary : {false, true}) {
    SCOPED_TRACE(primary ? "primary" : "secondary");
    const std::string name = primary ? "p" : "s";
    auto c = ItemTable(name, {{1, "a"}, {2, "b"}, {1, "c"}}, ItemStructure({{"ByName", {kNameField}}}));
    const IndexDescriptor d = Index(primary ? "" : "ByCode", {kCodeField}, true, *c);
    EXPECT_EQ(RaisedCode([&] {
                if (primary)
                  c->AddPrimaryIndex(d, {.delete_duplicates = false});
                else
                  c->AddSecondaryIndex(d, {.delete_duplicates = false});
              }),
              KVDB_KEYVIOL);
    EXPECT_EQ(c->GetRecordCount(), 3);
    EXPECT_TRUE(c->IsDefaultPrimaryIndex());
    EXPECT_EQ(c->GetSecondaryIndexCount(), 1u);
    EXPECT_EQ(CodesBy(*c, kPrimaryIndex), (std::vector<int32_t>{1, 2, 1}));
    EXPECT_EQ(CodesBy(*c, 1), (std::vector<int32_t>{1, 2, 1}));
    EXPECT_FALSE(FileExists(name + ".kvb"));
  }
}

TEST_F(IndexManagementTest, UserPrimaryIndexAndItsDeletion) {
  auto c = ItemTable("t", {{30, "c"}, {10, "a"}, {20, "b"}});
  EXPECT_TRUE(c->IsDefaultPrimaryIndex());
  c->AddPrimaryIndex(Index("ignored", {kCodeField}, false, *c));
  EXPECT_FALSE(c->IsDefaultPrimaryIndex());
  EXPECT_EQ(c->GetIndexDef(kPrimaryIndex).name, "");
  EXPECT_EQ(c->GetIndexDef(kPrimaryIndex).unique, 1);
  EXPECT_EQ(CodesBy(*c, kPrimaryIndex), (std::vector<int32_t>{10, 20, 30}));
  // A second user primary index is refused.
  EXPECT_EQ(RaisedCode([&] { c->AddPrimaryIndex(Index("", {kNameField}, true, *c)); }), KVDB_PRIMARYKEYREDEFINE);
  EXPECT_FALSE(FileExists("t.kvb"));

  // The empty name names the primary index: back to RecordID, rebuilt.
  c->DeleteIndex("  ");
  EXPECT_TRUE(c->IsDefaultPrimaryIndex());
  EXPECT_EQ(CodesBy(*c, kPrimaryIndex), (std::vector<int32_t>{30, 10, 20}));
  EXPECT_EQ(c->GetRecordCount(), 3);
}

// The default primary index's pages go back to the free chain when a user
// primary index replaces it: add and delete cycles do not grow the file.
TEST_F(IndexManagementTest, PrimaryIndexCyclesReuseFreedPages) {
  auto c = ItemTable("t", {{3, "c"}, {1, "a"}, {2, "b"}});
  uint32_t pages_after_first = 0;
  for (int cycle = 0; cycle < 4; ++cycle) {
    c->AddPrimaryIndex(Index("", {kCodeField}, true, *c));
    c->DeleteIndex("");
    if (cycle == 0) pages_after_first = c->GetIndexPageCount();
  }
  EXPECT_EQ(c->GetIndexPageCount(), pages_after_first);
  EXPECT_EQ(CodesBy(*c, kPrimaryIndex), (std::vector<int32_t>{3, 1, 2}));
}

// An index without fields would make every record after the first a
// duplicate of the first; it is refused before anything changes.
TEST_F(IndexManagementTest, IndexWithoutFieldsIsRefused) {
  auto c = ItemTable("t", {{1, "a"}, {2, "b"}, {3, "c"}});
  EXPECT_EQ(RaisedCode([&] { c->AddPrimaryIndex(Index("", {}, true, *c)); }), KVDB_INVALIDKEY);
  EXPECT_EQ(RaisedCode([&] { c->AddSecondaryIndex(Index("None", {}, true, *c)); }), KVDB_INVALIDKEY);
  EXPECT_EQ(c->GetRecordCount(), 3);
  EXPECT_TRUE(c->IsDefaultPrimaryIndex());
}

TEST_F(IndexManagementTest, DefinitionErrorsChangeNothing) {
  auto c = ItemTable("t", {{1, "a"}, {2, "b"}});
  c->AddSecondaryIndex(Index("ByName", {kNameField}, false, *c));
  struct Case {
    const char* label;
    IndexDescriptor d;
    uint16_t code;
  };
  IndexDescriptor unknown_field = Index("ByWhat", {9}, false, *c);
  const std::vector<Case> cases = {
      {"duplicate name", Index("byname", {kCodeField}, false, *c), KVDB_INDEXEXISTS},
      {"no name", Index("  ", {kCodeField}, false, *c), KVDB_INDEXNAMEREQUIRED},
      {"bad name", Index("1x", {kCodeField}, false, *c), KVDB_INVALIDINDEXNAME},
      {"unknown field", unknown_field, KVDB_INVALIDIDXDESC},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(RaisedCode([&] { c->AddSecondaryIndex(k.d); }), k.code);
    EXPECT_EQ(c->GetSecondaryIndexCount(), 1u);
    EXPECT_FALSE(FileExists("t.kvb"));
  }
  EXPECT_EQ(CodesBy(*c, 1), (std::vector<int32_t>{1, 2}));
}

TEST_F(IndexManagementTest, KeyOf4106BytesFitsA16384BytePage) {
  // Strings of n characters take n + 2 key bytes: 7 x 514 + 508 = 4106.
  std::vector<FieldShape> shapes;
  for (int i = 0; i < 7; ++i) shapes.push_back({"S" + std::to_string(i), dtString, 512});
  shapes.push_back({"Last", dtString, 506});
  shapes.push_back({"Extra", dtString, 1});
  TableStructure s = MakeStructure(shapes, nullptr, {}, 16384);
  auto creator = NewCursor("wide", true);
  creator->CreateTable(s);
  auto c = OpenCursor("wide", true);
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->InitRecord(r.data());
  c->AppendRecord(r.data());

  IndexDescriptor d;
  d.name = "Wide";
  for (int i = 0; i < 8; ++i) d.fields[size_t(i)] = int16_t(i + 1);
  c->AddSecondaryIndex(d);
  EXPECT_EQ(c->GetIndexDef(1).key_size, 4106 + 4);

  d.name = "Wider";
  d.fields[8] = 9;  // + 3 bytes
  try {
    c->AddSecondaryIndex(d);
    ADD_FAILURE() << "accepted";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_INVALIDKEY);
    EXPECT_NE(std::string(e.what()).find("Invalid key size specified in the index 'Wider' for the table 'wide'"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(c->GetSecondaryIndexCount(), 1u);
}

TEST_F(IndexManagementTest, DeleteAllIndexes) {
  TableStructure s = ItemStructure({{"A", {kCodeField}}, {"B", {kNameField}}, {"C", {kNameField, kCodeField}}});
  s.primary_index = MakeIndex({"", {kCodeField}, true}, s.fields);
  auto c = ItemTable("t", {{2, "b"}, {1, "a"}}, s);
  c->SetIndexName("B");
  c->DeleteAllIndexes();
  EXPECT_EQ(c->GetSecondaryIndexCount(), 0u);
  EXPECT_EQ(c->CurrentIndexNumber(), kPrimaryIndex);
  EXPECT_TRUE(c->IsDefaultPrimaryIndex());
  EXPECT_EQ(Codes(*c), (std::vector<int32_t>{2, 1}));
  // The freed pages are used again by later keys rather than growing the file.
  const uint32_t pages = c->GetIndexPageCount();
  c->AddSecondaryIndex(Index("Again", {kCodeField}, true, *c));
  EXPECT_EQ(c->GetIndexPageCount(), pages);
}

TEST_F(IndexManagementTest, DeleteIndexByNameMovesLaterOnesDown) {
  auto c = ItemTable("t", {{2, "a"}, {1, "b"}}, ItemStructure({{"A", {kCodeField}}, {"B", {kNameField}}}));
  c->DeleteIndex(" a ");
  EXPECT_EQ(c->GetSecondaryIndexCount(), 1u);
  EXPECT_EQ(c->GetIndexDef(1).name, "B");
  EXPECT_EQ(CodesBy(*c, 1), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(RaisedCode([&] { c->DeleteIndex("A"); }), KVDB_INVALIDINDEXNAME);
}

TEST_F(IndexManagementTest, SetIndexName) {
  auto c = ItemTable("t", {{2, "a"}, {1, "b"}, {3, "c"}}, ItemStructure({{"ByCode", {kCodeField}, true}}));
  c->SetIndexName("BYCODE");
  ASSERT_EQ(c->CurrentIndexNumber(), 1);
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  ASSERT_EQ(GetInt(*c, r.data(), kCodeField), 2);
  // The current name again: nothing moves.
  c->SetIndexName("bycode");
  ASSERT_EQ(c->GetCurRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCodeField), 2);
  // An unknown name: 10022, and the cursor stays where it was.
  try {
    c->SetIndexName("Nowhere");
    ADD_FAILURE() << "accepted";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_INVALIDINDEXNAME);
    EXPECT_NE(std::string(e.what()).find("Invalid secondary index name 'Nowhere' specified for the table 't'"),
              std::string::npos);
  }
  EXPECT_EQ(c->CurrentIndexNumber(), 1);
  ASSERT_EQ(c->GetCurRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCodeField), 2);
  // The empty name is the primary index; switching keeps the record.
  c->SetIndexName("");
  EXPECT_EQ(c->CurrentIndexNumber(), kPrimaryIndex);
  ASSERT_EQ(c->GetCurRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCodeField), 2);
}

TEST_F(IndexManagementTest, ChangesNeedExclusiveWritableCursor) {
  ItemTable("t", {{1, "a"}}).reset();
  auto shared = OpenCursor("t", false);
  EXPECT_EQ(RaisedCode([&] { shared->AddSecondaryIndex(Index("X", {kCodeField}, true, *shared)); }),
            KVDB_NEEDEXCLACCESS);
  EXPECT_EQ(RaisedCode([&] { shared->DeleteIndex(""); }), KVDB_NEEDEXCLACCESS);
  EXPECT_EQ(RaisedCode([&] { shared->DeleteAllIndexes(); }), KVDB_NEEDEXCLACCESS);
  shared.reset();
  auto read_only = NewCursor("t", true);
  read_only->SetReadOnly(true);
  read_only->OpenCursor();
  EXPECT_EQ(RaisedCode([&] { read_only->AddSecondaryIndex(Index("X", {kCodeField}, true, *read_only)); }),
            KVDB_OSEACCES);
}

TEST_F(IndexManagementTest, LostIndexFileIsRebuiltAtOpen) {
  ItemTable("t", {{3, "c"}, {1, "a"}, {2, "b"}}, ItemStructure({{"ByCode", {kCodeField}, true}})).reset();
  ASSERT_TRUE(FileExists("t.idx"));
  std::filesystem::remove(dir_.File("t.idx"));
  auto c = OpenCursor("t", true);
  EXPECT_TRUE(c->IsBOF());
  EXPECT_TRUE(c->IsDefaultPrimaryIndex());
  // Secondary definitions went with the file; the records did not.
  EXPECT_EQ(c->GetSecondaryIndexCount(), 0u);
  // The full-text definition stands again, without fields.
  EXPECT_EQ(c->GetIndexDef(kFullTextIndex).name, "Sys Text");
  EXPECT_EQ(c->GetIndexDef(kFullTextIndex).field_count, 0);
  EXPECT_EQ(Codes(*c), (std::vector<int32_t>{3, 1, 2}));
  EXPECT_EQ(c->GetRecordCount(), 3);
}

}  // namespace
}  // namespace kvdb::test

// A cursor that reads while another session of the same process changes the
// table: every step stays in key order and sees each record that nobody
// touched, with strict change detection and without, with the small caches
// that make steps meet refreshed pages. Also a table whose index file was
// lost, and navigation through a filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/error_codes.h"
#include "engine/storage/data_session.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::GetInt;
using test::IndexShape;
using test::SetInt;
using test::SetText;

constexpr int kCode = 1, kName = 2;

class FollowingTest : public test::CursorTest {
 protected:
  TableStructure Structure() {
    IndexShape primary{.name = "", .fields = {kCode}, .unique = true};
    return test::MakeStructure({{.name = "Code", .type = dtInteger}, {.name = "Name", .type = dtString, .size = 40}},
                               &primary, {{.name = "ByName", .fields = {kName}}});
  }

  static void Add(TDataCursor& c, int32_t code) {
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.InitRecord(r.data());
    SetInt(c, r.data(), kCode, code);
    SetText(c, r.data(), kName, "n" + std::to_string(code % 97) + "-" + std::to_string(code));
    c.AppendRecord(r.data(), {.reposition = false});
  }

  static bool Remove(TDataCursor& c, int32_t code) {
    std::vector<uint8_t> key = c.CreateRecordBuffer(), r = c.CreateRecordBuffer();
    SetInt(c, key.data(), kCode, code);
    if (!c.FindKeyRecord(key.data(), r.data())) return false;
    c.DeleteRecord(r.data(), false);
    return true;
  }
};

// A seed of 0 takes the run's seed (KVDB_SEED or the clock); a fixed seed
// replays a walk that once went wrong.
struct FollowingCase {
  bool strict;
  uint64_t seed;
};

class FollowingStressTest : public FollowingTest, public ::testing::WithParamInterface<FollowingCase> {};

TEST_P(FollowingStressTest, StepsStayInOrderAndSeeEveryUntouchedRecord) {
  const bool strict = GetParam().strict;
  const uint64_t seed = GetParam().seed ? GetParam().seed : test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  GetEngine()->MutableSettings().MaxTableDataBufferCount = 16;
  GetEngine()->MutableSettings().MaxTableIndexBufferCount = 8;
  struct Restore {
    EngineSettings saved = GetEngine()->Settings();
    ~Restore() { GetEngine()->MutableSettings() = saved; }
  } restore;
  CreateTableFiles("f", Structure());
  session_->SetStrictChangeDetection(strict);
  TDataSession other_session(GetEngine());
  TDataDirectory* other_folder = other_session.OpenDirectory("Test", dir_.path());
  TDataCursor writer(other_folder);
  writer.SetTableName("f");
  writer.OpenCursor();
  const int count = int(test::StressSize(4000, 800));
  std::set<int32_t> present;
  for (int i = 1; i <= count; ++i) {
    Add(writer, i * 10);
    present.insert(i * 10);
  }
  auto reader = OpenCursor("f");
  for (uint8_t index : {uint8_t(0), uint8_t(1), kPhysicalOrder}) {
    SCOPED_TRACE(int(index));
    reader->SelectIndex(index);
    reader->ResetRange();
    reader->SetToBegin();
    std::set<int32_t> touched;
    std::vector<int32_t> seen;
    std::vector<uint8_t> r = reader->CreateRecordBuffer();
    std::vector<uint8_t> last_key, key(reader->GetBookmarkSize());
    int steps = 0;
    while (reader->GetNextRecord(r.data()) == kStatusOk) {
      const int32_t code = GetInt(*reader, r.data(), kCode);
      seen.push_back(code);
      if (index != kPhysicalOrder) {
        reader->GetBookmark(key.data());
        if (!last_key.empty()) ASSERT_GT(reader->CompareBookmarks(key.data(), last_key.data()), 0) << code;
        last_key = key;
      }
      if (++steps % 7 == 0) {
        // The other session deletes one record and adds one, somewhere.
        const int32_t victim = 10 * (1 + int32_t(rng() % uint64_t(count)));
        if (present.count(victim) && Remove(writer, victim)) present.erase(victim);
        touched.insert(victim);
        const int32_t fresh = 10 * (1 + int32_t(rng() % uint64_t(count))) + 1 + int32_t(rng() % 9);
        if (!present.count(fresh)) {
          Add(writer, fresh);
          present.insert(fresh);
          touched.insert(fresh);
        }
        if (!strict && steps % 21 == 0) reader->Refresh();
      }
      ASSERT_LT(steps, count * 4) << "the scan does not end";
    }
    const std::set<int32_t> seen_set(seen.begin(), seen.end());
    EXPECT_EQ(seen_set.size(), seen.size()) << "a record came twice";
    for (int i = 1; i <= count; ++i) {
      const int32_t code = i * 10;
      if (!touched.count(code) && present.count(code)) EXPECT_TRUE(seen_set.count(code)) << code;
    }
    // After a refresh the cursor agrees with the writer again.
    reader->Refresh();
    EXPECT_EQ(reader->GetRecordCount(), int32_t(present.size()));
  }
  writer.CloseCursor();
}

INSTANTIATE_TEST_SUITE_P(Strict, FollowingStressTest,
                         ::testing::Values(FollowingCase{false, 0}, FollowingCase{true, 0}));
// The record under a strict natural-order walk is deleted and its slot stays
// free: the walk must go on with the next slot's record, not the one after it.
INSTANTIATE_TEST_SUITE_P(Replayed, FollowingStressTest, ::testing::Values(FollowingCase{true, 18219081070334u}));

TEST_F(FollowingTest, ALostIndexFileIsRebuiltAtOpenAndTheCursorStandsAtTheBeginning) {
  CreateTableFiles("lost", Structure());
  {
    auto c = OpenCursor("lost");
    for (int32_t code : {30, 10, 20}) Add(*c, code);
  }
  std::filesystem::remove(dir_.path() + "/lost.idx");
  auto c = OpenCursor("lost", true);
  EXPECT_TRUE(c->IsBOF());
  EXPECT_FALSE(c->IsEOF());
  EXPECT_EQ(c->GetRecordCount(), 3);
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  std::vector<int32_t> ids;
  while (c->GetNextRecord(r.data()) == kStatusOk) ids.push_back(TDataCursor::GetRecordID(r.data()));
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));  // the default primary index on RecordID
}

TEST_F(FollowingTest, AFilterNarrowsEveryOrder) {
  KVDB_LOCAL_ONLY("filters reach a server through the filter requests, not served yet");
  CreateTableFiles("flt", Structure());
  auto c = OpenCursor("flt");
  for (int32_t code = 1; code <= 60; ++code) Add(*c, code);
  // Deleted slots among the filtered ones.
  for (int32_t code : {3, 6, 33}) ASSERT_TRUE(Remove(*c, code));
  TFilter* f = c->AddFilter("Code > 20 AND Code < 40");
  c->ActivateFilter(f);
  std::vector<int32_t> expected;
  for (int32_t code = 21; code < 40; ++code)
    if (code != 33) expected.push_back(code);
  for (uint8_t index : {uint8_t(0), kPhysicalOrder}) {
    SCOPED_TRACE(int(index));
    c->SelectIndex(index);
    c->RefreshRangeAndFilters();
    EXPECT_EQ(c->GetRecordCount(), int32_t(expected.size()));
    EXPECT_EQ(test::GetInts(*c, kCode), expected);
    std::vector<int32_t> codes = test::GetInts(*c, kCode, true);
    std::reverse(codes.begin(), codes.end());
    EXPECT_EQ(codes, expected);
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    ASSERT_TRUE(c->SetToRecNo(5));
    ASSERT_EQ(c->GetCurRecord(r.data()), kStatusOk);
    EXPECT_EQ(GetInt(*c, r.data(), kCode), expected[4]);
    EXPECT_FALSE(c->SetToRecNo(int32_t(expected.size()) + 1));
  }
  c->DropFilter(nullptr);
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

class DeletedUnderfootTest : public FollowingTest, public ::testing::WithParamInterface<std::tuple<bool, uint8_t>> {};

// The record the cursor stands on is deleted by another session: the next
// record is the one after it, not the one after that; in key order and in
// natural order, where the freed slot stays empty.
TEST_P(DeletedUnderfootTest, TheNextRecordAfterAVanishedOneIsNotPassedBy) {
  const auto [strict, index] = GetParam();
  CreateTableFiles("u", Structure());
  session_->SetStrictChangeDetection(strict);
  auto c = OpenCursor("u");
  for (int32_t code : {10, 20, 30}) Add(*c, code);
  c->SelectIndex(index);
  TDataSession other_session(GetEngine());
  TDataCursor other(other_session.OpenDirectory("Test", dir_.path()));
  other.SetTableName("u");
  other.OpenCursor();
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  ASSERT_EQ(GetInt(*c, r.data(), kCode), 20);
  ASSERT_TRUE(Remove(other, 20));
  if (!strict) c->Refresh();
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCode), 30);
  // And backwards: the record before the vanished one.
  ASSERT_TRUE(Remove(other, 30));
  if (!strict) c->Refresh();
  ASSERT_EQ(c->GetPriorRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCode), 10);
  other.CloseCursor();
}

// Two changes seen one after the other before the next step: the neighbour
// owed after the first vanished record is still delivered, both ways.
TEST_P(DeletedUnderfootTest, ANeighbourOwedStaysOwedThroughAnotherChange) {
  const auto [strict, index] = GetParam();
  CreateTableFiles("u", Structure());
  session_->SetStrictChangeDetection(strict);
  auto c = OpenCursor("u");
  for (int32_t code : {10, 20, 30, 40, 50}) Add(*c, code);
  c->SelectIndex(index);
  TDataSession other_session(GetEngine());
  TDataCursor other(other_session.OpenDirectory("Test", dir_.path()));
  other.SetTableName("u");
  other.OpenCursor();
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  ASSERT_EQ(GetInt(*c, r.data(), kCode), 20);
  ASSERT_TRUE(Remove(other, 20));
  c->Refresh();
  ASSERT_TRUE(Remove(other, 50));
  c->Refresh();
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCode), 30);
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  ASSERT_EQ(GetInt(*c, r.data(), kCode), 40);
  ASSERT_TRUE(Remove(other, 40));
  c->Refresh();
  ASSERT_TRUE(Remove(other, 10));
  c->Refresh();
  ASSERT_EQ(c->GetPriorRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCode), 30);
  other.CloseCursor();
}

INSTANTIATE_TEST_SUITE_P(Strict, DeletedUnderfootTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(uint8_t(0), kPhysicalOrder)));

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

// A step in key order that meets the other session's change in the middle
// (a cache miss finds the table changed) starts again from the key it began
// on; it must still deliver the neighbour of a record that vanished, and a
// neighbour owed from an earlier re-positioning, in both directions.
struct RestartCase {
  const char* name;
  bool forward;
  std::vector<int32_t> deleted_before;  // then the reader refreshes
  std::vector<int32_t> deleted_during;  // then the reader's cache is dropped
  int32_t expected;
};

class StepRestartTest : public FollowingTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(StepRestartTest, AStepStartedAgainDeliversTheNeighbour) {
  const RestartCase& rc = GetParam();
  CreateTableFiles("k", Structure());
  session_->SetStrictChangeDetection(false);
  auto c = OpenCursor("k");
  for (int32_t code = 10; code <= 60; code += 10) Add(*c, code);
  c->SelectIndex(0);
  TDataSession other_session(GetEngine());
  TDataCursor other(other_session.OpenDirectory("Test", dir_.path()));
  other.SetTableName("k");
  other.OpenCursor();
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  // The reader stands on 20 coming forward, or on 60 coming backward.
  if (rc.forward) {
    c->SetToBegin();
    ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
    ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
    ASSERT_EQ(GetInt(*c, r.data(), kCode), 20);
  } else {
    c->SetToEnd();
    ASSERT_EQ(c->GetPriorRecord(r.data()), kStatusOk);
    ASSERT_EQ(GetInt(*c, r.data(), kCode), 60);
  }
  for (int32_t code : rc.deleted_before) ASSERT_TRUE(Remove(other, code));
  if (!rc.deleted_before.empty()) c->Refresh();
  for (int32_t code : rc.deleted_during) ASSERT_TRUE(Remove(other, code));
  c->DiscardBuffers({});
  ASSERT_EQ(rc.forward ? c->GetNextRecord(r.data()) : c->GetPriorRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCode), rc.expected);
  other.CloseCursor();
}

INSTANTIATE_TEST_SUITE_P(KeyOrder, StepRestartTest,
                         ::testing::Values(RestartCase{"forward_vanished", true, {}, {20}, 30},
                                           RestartCase{"backward_vanished_last", false, {}, {60}, 50},
                                           RestartCase{"forward_owed", true, {20}, {50}, 30},
                                           RestartCase{"backward_owed", false, {60}, {10}, 50}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

// A filter answered by an index is built while the reader still caches the
// root and first leaf from before another session split the leaves: the
// walk's first miss finds the table changed and drops the cache under it.
// That is no damage: the filter is built again from the table as it is.
TEST_F(FollowingTest, AFilterBuiltAcrossAnotherSessionsChangeIsBuiltAgain) {
  KVDB_LOCAL_ONLY("filters reach a server through the filter requests, not served yet");
  GetEngine()->MutableSettings().MaxTableIndexBufferCount = 8;
  struct Restore {
    EngineSettings saved = GetEngine()->Settings();
    ~Restore() { GetEngine()->MutableSettings() = saved; }
  } restore;
  IndexShape primary{.name = "", .fields = {kCode}, .unique = true};
  CreateTableFiles(
      "s", test::MakeStructure({{.name = "Code", .type = dtInteger}, {.name = "Name", .type = dtString, .size = 40}},
                               &primary, {}, 1024));
  session_->SetStrictChangeDetection(false);
  TDataSession other_session(GetEngine());
  TDataCursor writer(other_session.OpenDirectory("Test", dir_.path()));
  writer.SetTableName("s");
  writer.OpenCursor();
  std::set<int32_t> present;
  for (int32_t code = 10; code <= 8000; code += 10) {
    Add(writer, code);
    present.insert(code);
  }
  auto reader = OpenCursor("s");
  reader->SelectIndex(0);
  std::vector<uint8_t> r = reader->CreateRecordBuffer();
  reader->SetToBegin();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(reader->GetNextRecord(r.data()), kStatusOk);
  // Leaves split and vanish behind the reader's cached root.
  for (int32_t code = 2001; code <= 4000; code += 10) {
    Add(writer, code);
    present.insert(code);
  }
  for (int32_t code = 100; code <= 1500; code += 10) {
    ASSERT_TRUE(Remove(writer, code));
    present.erase(code);
  }
  TFilter* f = reader->AddFilter("Code >= 50 AND Code <= 6000");
  reader->ActivateFilter(f);
  const auto expected = std::count_if(present.begin(), present.end(), [](int32_t c) { return c >= 50 && c <= 6000; });
  EXPECT_EQ(reader->GetRecordCount(), int32_t(expected));
  reader->SetToBegin();
  ASSERT_EQ(reader->GetNextRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*reader, r.data(), kCode), 50);
  writer.CloseCursor();
}

}  // namespace
}  // namespace kvdb

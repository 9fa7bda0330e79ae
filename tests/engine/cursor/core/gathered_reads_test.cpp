// Records read ahead of a walk along an index: the entries of a key range
// are collected without reading their records, the records are then read in
// file order with few system reads, and the walk that follows finds them
// without reading the disk again, yet never sees an image older than the
// table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/coding.h"
#include "engine/storage/data_file.h"
#include "engine/storage/open_table.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::GetInt;
using test::IndexShape;
using test::SetInt;

constexpr int kId = 1, kK = 2, kNote = 3;
constexpr uint8_t kByK = 1;
constexpr int kRows = 2000;

// k is a permutation of the ids: the records of a k range lie all over the file.
int32_t KOf(int32_t id) { return int32_t((int64_t(id) * 7919) % kRows) + 1; }

class GatheredReadsTest : public test::CursorTest {
 protected:
  void SetUp() override {
    KVDB_LOCAL_ONLY("reads ahead only on the side that holds the files");
    CreateTableFiles("g", test::MakeStructure({{.name = "id", .type = dtInteger},
                                               {.name = "k", .type = dtInteger},
                                               {.name = "note", .type = dtInteger}},
                                              nullptr, {{.name = "ByK", .fields = {kK}}}));
    auto c = OpenCursor("g");
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    for (int32_t id = 1; id <= kRows; ++id) {
      c->InitRecord(r.data());
      SetInt(*c, r.data(), kId, id);
      SetInt(*c, r.data(), kK, KOf(id));
      SetInt(*c, r.data(), kNote, id * 10);
      c->AppendRecord(r.data(), {.reposition = false});
    }
    c->CloseCursor();
  }

  // A fresh cursor on ByK (nothing of the table cached).
  std::unique_ptr<TDataCursor> Walker() {
    auto c = OpenCursor("g");
    c->SelectIndex(kByK);
    return c;
  }
  std::vector<uint8_t> KeyOf(TDataCursor& c, int32_t k, bool lowest) {
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.InitRecord(r.data());
    SetInt(c, r.data(), kK, k);
    std::vector<uint8_t> key(c.KeyLength());
    c.Keys().BuildKey(r.data(), key.data());
    // The key ends with the record number: the range's ends take its extremes.
    const size_t n = key.size();
    for (size_t i = n - 4; i < n; ++i) key[i] = lowest ? 0x00 : 0xFF;
    return key;
  }
  // The record numbers (ids: records are appended in id order) whose k lies
  // in [from, to], in k order.
  static std::vector<uint32_t> IdsOf(int32_t from, int32_t to) {
    std::vector<std::pair<int32_t, uint32_t>> by_k;
    for (int32_t id = 1; id <= kRows; ++id)
      if (KOf(id) >= from && KOf(id) <= to) by_k.push_back({KOf(id), uint32_t(id)});
    std::sort(by_k.begin(), by_k.end());
    std::vector<uint32_t> out;
    for (const auto& [k, id] : by_k) out.push_back(id);
    return out;
  }
  // A step of a walk: the general one, or the one of a walk that holds its
  // table's read and changes nothing meanwhile.
  static uint16_t Step(TDataCursor& c, uint8_t* record, bool gathered) {
    return gathered ? c.GetNextGatheredRecord(record) : c.GetNextRecord(record);
  }
};

TEST_F(GatheredReadsTest, IndexEntriesOfARangeComeInKeyOrderABatchAtATime) {
  auto c = Walker();
  const std::vector<uint8_t> from = KeyOf(*c, 100, true), to = KeyOf(*c, 300, false);
  std::vector<uint8_t> last(c->KeyLength());
  const std::vector<uint32_t> all = IdsOf(100, 300);
  ASSERT_EQ(all.size(), 201u);
  struct Case {
    const char* what;
    uint32_t most;
    bool past;
    std::vector<uint32_t> first_call;  // what one call from the range's start collects
    bool full;
  };
  std::vector<uint32_t> with_past = all;
  with_past.push_back(IdsOf(301, 301).front());
  const Case cases[] = {
      {"the whole range", 1000, false, all, false},
      {"the whole range and the entry after it", 1000, true, with_past, false},
      {"a batch", 50, true, std::vector<uint32_t>(all.begin(), all.begin() + 50), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint32_t> numbers;
    EXPECT_EQ(c->CollectIndexEntries(from.data(), false, to.data(), k.most, k.past, numbers, last.data()), k.full);
    EXPECT_EQ(numbers, k.first_call);
  }
  // Batch after batch from the last key taken: the whole range, once each.
  std::vector<uint32_t> numbers;
  std::vector<uint8_t> at = from;
  bool after = false;
  while (c->CollectIndexEntries(at.data(), after, to.data(), 64, false, numbers, last.data())) {
    at = last;
    after = true;
  }
  EXPECT_EQ(numbers, all);
  // A range below every key and one above: nothing.
  for (const auto& [lo, hi] : {std::pair{-50, -10}, std::pair{kRows + 5, kRows + 9}}) {
    std::vector<uint32_t> none;
    const std::vector<uint8_t> a = KeyOf(*c, lo, true), b = KeyOf(*c, hi, false);
    EXPECT_FALSE(c->CollectIndexEntries(a.data(), false, b.data(), 10, false, none, last.data()));
    EXPECT_TRUE(none.empty()) << lo;
  }
}

// Single keys of a unique index, ascending: neighbours are found by stepping
// along the leaves, keys far apart by a descent each; a key the index does
// not hold, below its first or past its last entry, adds nothing.
TEST_F(GatheredReadsTest, EntriesOfSingleKeysComeInKeyOrderNeighboursOrFarApart) {
  // Records 4 and 1200 go: their IDs stay in the list, and find nothing.
  {
    auto w = OpenCursor("g");
    std::vector<uint8_t> r = w->CreateRecordBuffer();
    for (int32_t id : {4, 1200}) {
      w->SetToBegin();
      while (w->GetNextRecord(r.data()) == 0 && GetInt(*w, r.data(), kId) != id) {
      }
      ASSERT_EQ(GetInt(*w, r.data(), kId), id);
      w->DeleteRecord(r.data());
    }
  }
  auto c = OpenCursor("g");
  c->SelectIndex(0);  // by record ID, which is the id: records went in in id order
  const std::vector<int32_t> ids = {-3, 1, 2, 3, 4, 5, 9, 60, 61, 1199, 1200, 1201, 1900, 2000, 2001, 2600};
  // The keys one after another.
  const size_t kl = c->KeyLength();
  std::vector<uint8_t> block(ids.size() * kl);
  for (size_t i = 0; i < ids.size(); ++i) {
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    c->InitRecord(r.data());
    TDataCursor::SetRecordID(r.data(), ids[i]);
    c->Keys().BuildKey(r.data(), block.data() + i * kl);
  }
  const uint8_t* keys = block.data();
  const std::vector<uint32_t> present = {1, 2, 3, 5, 9, 60, 61, 1199, 1201, 1900, 2000};
  std::vector<uint32_t> numbers;
  EXPECT_EQ(c->CollectKeyEntries(0, ids.size(), keys, 1000, numbers), ids.size());
  EXPECT_EQ(numbers, present);
  // A batch at a time, from the first key not looked at: every entry once.
  numbers.clear();
  size_t at = 0;
  for (int calls = 0; at < ids.size(); ++calls) {
    ASSERT_LT(calls, 10);
    const size_t before = numbers.size();
    at = c->CollectKeyEntries(at, ids.size(), keys, 3, numbers);
    EXPECT_LE(numbers.size() - before, 3u);
  }
  EXPECT_EQ(numbers, present);
  // Keys past the last entry only, and none at all.
  numbers.clear();
  EXPECT_EQ(c->CollectKeyEntries(14, ids.size(), keys, 10, numbers), ids.size());
  EXPECT_EQ(c->CollectKeyEntries(3, 3, keys, 10, numbers), 3u);
  EXPECT_TRUE(numbers.empty());
}

// Both steps, the second under a held read as a statement's walk takes it.
TEST_F(GatheredReadsTest, AWalkFindsGatheredRecordsWithoutReadingThemAgain) {
  for (const bool gathered : {false, true}) {
    SCOPED_TRACE(gathered ? "held read" : "general step");
    auto c = Walker();
    TDataFile& data = *c->GetTable()->DataFile();
    const std::vector<uint8_t> from = KeyOf(*c, 500, true), to = KeyOf(*c, 899, false);
    std::vector<uint8_t> last(c->KeyLength());
    std::vector<uint32_t> numbers;
    c->CollectIndexEntries(from.data(), false, to.data(), 1000, true, numbers, last.data());
    const uint64_t gather_before = data.GatherReads();
    c->GatherRecords(numbers);
    const uint64_t gathers = data.GatherReads() - gather_before;
    // 401 records of 2,000 lie close enough together to share reads.
    EXPECT_GT(gathers, 0u);
    EXPECT_LT(gathers, 100u);
    const uint64_t reads_before = data.WindowReads();
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    if (gathered) c->BeginRead();
    // Not an exact key: the nearest entry, the range's first.
    c->SeekKey(from.data(), true);
    int32_t k = 500;
    ASSERT_EQ(c->GetCurRecord(r.data()), 0);
    for (;;) {
      ASSERT_EQ(GetInt(*c, r.data(), kK), k);
      const int32_t id = GetInt(*c, r.data(), kId);
      ASSERT_EQ(KOf(id), k);
      ASSERT_EQ(GetInt(*c, r.data(), kNote), id * 10);
      if (k == 900) break;
      ASSERT_EQ(Step(*c, r.data(), gathered), 0);
      ++k;
    }
    EXPECT_EQ(data.WindowReads(), reads_before);
    // The walk goes on past what it gathered, to a record read as before.
    ASSERT_EQ(Step(*c, r.data(), gathered), 0);
    EXPECT_EQ(GetInt(*c, r.data(), kK), 901);
    EXPECT_EQ(KOf(GetInt(*c, r.data(), kId)), 901);
    if (gathered) c->EndRead();
  }
}

// A change after the gather, through the same table or by another session,
// is what the walk sees.
TEST_F(GatheredReadsTest, AChangeAfterTheGatherWinsOverItsImages) {
  for (const auto& [other_session, gathered] :
       {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(other_session ? "another session" : "the same table");
    SCOPED_TRACE(gathered ? "held read" : "general step");
    auto c = Walker();
    const std::vector<uint8_t> from = KeyOf(*c, 1, true), to = KeyOf(*c, 200, false);
    std::vector<uint8_t> last(c->KeyLength());
    std::vector<uint32_t> numbers;
    c->CollectIndexEntries(from.data(), false, to.data(), 1000, false, numbers, last.data());
    c->GatherRecords(numbers);
    const int32_t note = other_session ? -7 : -3;
    {
      std::unique_ptr<TDataSession> session;
      TDataDirectory* folder = folder_;
      if (other_session) {
        session = std::make_unique<TDataSession>(GetEngine());
        session->SetPrivateDir(dir_.path());
        folder = session->OpenDirectory("Other", dir_.path());
      }
      TDataCursor w(folder);
      w.SetTableName("g");
      w.OpenCursor();
      std::vector<uint8_t> r = w.CreateRecordBuffer();
      // Every record of the range changes its note.
      w.SelectIndex(kByK);
      w.SeekKey(from.data(), true);
      ASSERT_EQ(w.GetCurRecord(r.data()), 0);
      for (int i = 0; i < 200; ++i) {
        SetInt(w, r.data(), kNote, note);
        w.ModifyRecord(r.data(), {.unlock_after = false});
        if (i < 199) ASSERT_EQ(w.GetNextRecord(r.data()), 0);
      }
      w.CloseCursor();
    }
    // As a statement's walk reads: one read held over the seek and the steps.
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    c->BeginRead();
    c->SeekKey(from.data(), true);
    ASSERT_EQ(c->GetCurRecord(r.data()), 0);
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(GetInt(*c, r.data(), kNote), note) << i;
      if (i < 199) ASSERT_EQ(Step(*c, r.data(), gathered), 0);
    }
    c->EndRead();
  }
}

// Records deleted from the range and records appended into it (the file
// grown past the gathered images) after the gather, by another cursor: the
// walk that follows passes over the deleted ones and finds the new ones. A
// gather of nothing then lets the images go, and the walk reads the same.
TEST_F(GatheredReadsTest, DeletesAndAppendsAfterTheGatherAreSeenAndAnEmptyGatherLetsTheImagesGo) {
  constexpr int32_t kFrom = 300, kTo = 699, kAppended = 40;
  auto c = Walker();
  TDataFile& data = *c->GetTable()->DataFile();
  const std::vector<uint8_t> from = KeyOf(*c, kFrom, true), to = KeyOf(*c, kTo, false);
  std::vector<uint8_t> last(c->KeyLength());
  std::vector<uint32_t> numbers;
  c->CollectIndexEntries(from.data(), false, to.data(), 1000, false, numbers, last.data());
  const std::vector<uint32_t> gathered = numbers;
  c->GatherRecords(numbers);
  ASSERT_NE(data.GatheredImage(gathered.front()), nullptr);
  {
    auto w = OpenCursor("g");
    std::vector<uint8_t> r = w->CreateRecordBuffer();
    // Every third record of the range goes (record numbers are the ids).
    w->SelectIndex(kPhysicalOrder);
    w->SetToBegin();
    while (w->GetNextRecord(r.data()) == 0) {
      const int32_t id = GetInt(*w, r.data(), kId);
      if (KOf(id) >= kFrom && KOf(id) <= kTo && id % 3 == 0) w->DeleteRecord(r.data());
    }
    for (int32_t i = 0; i < kAppended; ++i) {
      w->InitRecord(r.data());
      SetInt(*w, r.data(), kId, kRows + 1 + i);
      SetInt(*w, r.data(), kK, kFrom + i * 10);
      SetInt(*w, r.data(), kNote, (kRows + 1 + i) * 10);
      w->AppendRecord(r.data(), {.reposition = false});
    }
    w->CloseCursor();
  }
  // In key order; equal keys in record order, the appended ones last.
  std::vector<int32_t> expected;
  for (int32_t k = kFrom; k <= kTo; ++k) {
    for (int32_t id = 1; id <= kRows; ++id)
      if (KOf(id) == k && id % 3 != 0) expected.push_back(id);
    if ((k - kFrom) % 10 == 0 && (k - kFrom) / 10 < kAppended) expected.push_back(kRows + 1 + (k - kFrom) / 10);
  }
  auto walk = [&](bool gathered) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    c->BeginRead();
    c->SeekKey(from.data(), true);
    for (uint16_t status = c->GetCurRecord(r.data()); status == 0 && GetInt(*c, r.data(), kK) <= kTo;
         status = Step(*c, r.data(), gathered)) {
      const int32_t id = GetInt(*c, r.data(), kId);
      EXPECT_EQ(GetInt(*c, r.data(), kNote), id * 10) << id;
      ids.push_back(id);
    }
    c->EndRead();
    return ids;
  };
  EXPECT_EQ(walk(false), expected);
  EXPECT_EQ(walk(true), expected);
  std::vector<uint32_t> none;
  c->GatherRecords(none);
  for (uint32_t id : gathered) ASSERT_EQ(data.GatheredImage(id), nullptr) << id;
  EXPECT_EQ(walk(false), expected);
  EXPECT_EQ(walk(true), expected);
}

// A change walk in file order under a filter gathers the shown records
// ahead of it: the walk and the changes of its transaction take them without
// a read of their own, each step sees the records as the transaction left
// them, and a commit point in the middle (whose writes drop the images) and
// the end leave every record changed once.
TEST_F(GatheredReadsTest, AFilteredWalkInFileOrderGathersAheadAndSeesItsOwnChanges) {
  struct Case {
    const char* what;
    int commit_every;  // rows between commit points; 0: one at the end
  };
  const Case cases[] = {{"one commit", 0}, {"commit points", 37}};
  int32_t round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ++round;
    auto c = OpenCursor("g");
    TFilter* f = c->AddFilter("k >= 500 AND k <= 899");
    c->ActivateFilter(f);
    c->SelectIndex(kPhysicalOrder);
    c->RefreshRangeAndFilters();
    TDataFile& data = *c->GetTable()->DataFile();
    folder_->StartTransaction(false, {"g"});
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    c->SetToBegin();
    ASSERT_EQ(c->GetNextRecord(r.data()), 0);
    const uint64_t gathers_before = data.GatherReads();
    c->GatherShownAhead(1000);
    // 399 records after the first, close enough together to share reads.
    EXPECT_GT(data.GatherReads(), gathers_before);
    EXPECT_LT(data.GatherReads() - gathers_before, 100u);
    const uint64_t reads_before = data.WindowReads();
    std::vector<int32_t> ids;
    int changed = 0;
    for (;;) {
      const int32_t id = GetInt(*c, r.data(), kId);
      ids.push_back(id);
      // The value the previous round left.
      ASSERT_EQ(GetInt(*c, r.data(), kNote), round == 1 ? id * 10 : -id) << id;
      SetInt(*c, r.data(), kNote, round == 1 ? -id : -id - 1);
      c->ModifyRecord(r.data(), {.unlock_after = false});
      if (k.commit_every > 0 && ++changed % k.commit_every == 0) folder_->Commit(true, false);
      if (c->GetNextRecord(r.data()) != 0) break;
    }
    folder_->Commit();
    if (k.commit_every == 0) EXPECT_EQ(data.WindowReads(), reads_before);
    c->CloseCursor();
    std::vector<int32_t> expected;
    for (int32_t id = 1; id <= kRows; ++id)
      if (KOf(id) >= 500 && KOf(id) <= 899) expected.push_back(id);
    EXPECT_EQ(ids, expected);
    // Read back through a fresh cursor: every record of the range once.
    auto check = OpenCursor("g");
    check->SelectIndex(kPhysicalOrder);
    std::vector<uint8_t> m = check->CreateRecordBuffer();
    check->SetToBegin();
    while (check->GetNextRecord(m.data()) == 0) {
      const int32_t id = GetInt(*check, m.data(), kId);
      const bool in = KOf(id) >= 500 && KOf(id) <= 899;
      ASSERT_EQ(GetInt(*check, m.data(), kNote), !in ? id * 10 : round == 1 ? -id : -id - 1) << id;
    }
  }
}

// A walk in file order reads long windows and takes the records it passes
// from them: deleted slots are passed over, only a record or two of each
// window goes into the cache, and a record changed after its window was
// read is seen as changed.
TEST_F(GatheredReadsTest, AWalkInFileOrderReadsWindowsAndCachesFewRecords) {
  {
    auto w = OpenCursor("g");
    w->SelectIndex(kPhysicalOrder);
    std::vector<uint8_t> r = w->CreateRecordBuffer();
    w->SetToBegin();
    while (w->GetNextRecord(r.data()) == 0) {
      if (GetInt(*w, r.data(), kId) % 7 == 0) w->DeleteRecord(r.data());
    }
    w->CloseCursor();
  }
  auto c = OpenCursor("g");
  c->SelectIndex(kPhysicalOrder);
  TDataFile& data = *c->GetTable()->DataFile();
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->SetToBegin();
  std::vector<int32_t> ids;
  while (c->GetNextRecord(r.data()) == 0) {
    const int32_t id = GetInt(*c, r.data(), kId);
    ids.push_back(id);
    ASSERT_EQ(GetInt(*c, r.data(), kNote), id == 1002 ? -1 : id * 10) << id;
    if (id == 1000) {
      // The next records lie in the window read already: one changes.
      auto w = OpenCursor("g");
      w->SelectIndex(kPhysicalOrder);
      std::vector<uint8_t> m = w->CreateRecordBuffer();
      w->SetToBegin();
      while (w->GetNextRecord(m.data()) == 0 && GetInt(*w, m.data(), kId) != 1002) {
      }
      ASSERT_EQ(GetInt(*w, m.data(), kId), 1002);
      SetInt(*w, m.data(), kNote, -1);
      w->ModifyRecord(m.data());
      w->CloseCursor();
    }
  }
  std::vector<int32_t> expected;
  for (int32_t id = 1; id <= kRows; ++id)
    if (id % 7 != 0) expected.push_back(id);
  EXPECT_EQ(ids, expected);
  EXPECT_LT(data.CachedCount(), size_t(kRows / 4));
}

}  // namespace
}  // namespace kvdb

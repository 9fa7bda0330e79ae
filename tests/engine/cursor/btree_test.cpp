// B-tree engine: the tree's shape after inserts and deletes (root leaf, root
// split, split halves, separators, chains), searches and stepping, positions
// by record number, the checks and their bounds on damaged trees, and a
// seeded model test against a std::multimap in every page format.
#include "engine/cursor/btree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "tests/engine/cursor/btree_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::RaisedCode;

using test::NumberText;
using test::TreeConfig;
using test::TreeHarness;

// Text of value n for a field of `string_size` bytes: a run of one letter of
// n-dependent length, then the number, so keys share leading bytes and end
// in zeros of varying count.
std::string ValueTextFor(uint32_t n, uint16_t string_size) {
  const uint32_t room = string_size - 1u;
  const uint32_t run = room > 8 ? (n * 2654435761u) % (room - 8 + 1) : 0;
  return std::string(run, char('a' + n % 3)) + NumberText(n);
}

// --------------------------------------------------------------------------
// Shape

TEST(BTreeShape, FirstKeyMakesRootLeafAndLastRemovalEmptiesIndex) {
  TreeHarness h({});
  ASSERT_TRUE(h.SetupLoaded());
  EXPECT_EQ(0, h.Root());
  EXPECT_FALSE(h.Tree().FindExactKey(h.Key("A", 1).data()));
  h.Tree().InsertKey(h.Key("A", 1).data(), 7);
  ASSERT_NE(0, h.Root());
  EXPECT_EQ(kPageRootLeaf, h.Page(h.Root())->GetPageType());
  EXPECT_TRUE(h.Tree().FindExactKey(h.Key("A", 1).data()));
  EXPECT_EQ(1, h.Tree().CountKeys());
  h.Tree().RemoveKey(h.Key("A", 1).data());
  EXPECT_EQ(0, h.Root());
  EXPECT_TRUE(h.Tree().VerifyIndex(0, 10));
  // An absent key is an error and leaves the tree as it was.
  h.Tree().InsertKey(h.Key("B", 2).data(), 2);
  EXPECT_EQ(KVDB_INDEXCORRUPT, RaisedCode([&] { h.Tree().RemoveKey(h.Key("C", 3).data()); }));
  EXPECT_EQ(KVDB_INDEXCORRUPT, RaisedCode([&] { h.Tree().ReplaceKey(h.Key("C", 3).data(), h.Key("D", 3).data(), 3); }));
  EXPECT_TRUE(h.Tree().VerifyIndex(1, 10));
}

// Keys of 220 bytes give leaves of four entries on 1024-byte pages.
TreeConfig FourPerLeaf() {
  TreeConfig c;
  c.string_size = 219;
  return c;
}

TEST(BTreeShape, OverfullRootLeafSplitsIntoTwoLeavesLargerHalfFirst) {
  TreeHarness h(FourPerLeaf());
  ASSERT_TRUE(h.SetupLoaded());
  for (uint32_t i = 1; i <= 5; ++i) h.Tree().InsertKey(h.Key(NumberText(i), int32_t(i)).data(), int32_t(i));
  auto root = h.Page(h.Root());
  ASSERT_EQ(kPageRoot, root->GetPageType());
  ASSERT_EQ(2u, root->GetEntryCount());
  EXPECT_EQ(5, root->GetSubtreeCount(1) + root->GetSubtreeCount(2));
  auto left = h.Page(root->GetEntryNumber(1));
  auto right = h.Page(root->GetEntryNumber(2));
  EXPECT_EQ(kPageLeaf, left->GetPageType());
  EXPECT_EQ(3u, left->GetEntryCount());
  EXPECT_EQ(2u, right->GetEntryCount());
  EXPECT_EQ(int32_t(right->Number()), left->GetNextPage());
  EXPECT_EQ(int32_t(left->Number()), right->GetPrevPage());
  EXPECT_EQ(0, std::memcmp(root->GetEntryKey(2), right->GetEntryKey(1), h.KeyLength()));
  EXPECT_EQ(2u, h.Tree().Depth());
}

// Keys in ascending order split every non-root page at its end: the old
// page stays full, so all leaves but the last two are full. Keys in
// descending order still split in halves. Either tree empties cleanly.
TEST(BTreeShape, AscendingKeysLeaveFullPagesBehind) {
  for (const uint8_t comp : {uint8_t(0), uint8_t(3)}) {
    SCOPED_TRACE(int(comp));
    TreeConfig c = FourPerLeaf();
    c.compression = comp;
    c.unique = comp == 0;
    TreeHarness h(c);
    ASSERT_TRUE(h.SetupLoaded());
    const uint32_t n = 200;
    std::vector<std::vector<uint8_t>> keys;
    for (uint32_t i = 1; i <= n; ++i) {
      keys.push_back(h.Key(NumberText(i), int32_t(i)));
      h.Tree().InsertKey(keys.back().data(), int32_t(i));
    }
    EXPECT_GT(h.Tree().Stats().edge_splits, 0u);
    ASSERT_TRUE(h.Tree().VerifyIndex(n, n));
    BTreePosition pos;
    ASSERT_TRUE(h.Tree().First(pos));
    std::vector<uint32_t> fill;
    for (int32_t page = pos.page; page != 0;) {
      auto p = h.Page(page);
      fill.push_back(p->GetEntryCount());
      page = p->GetNextPage();
    }
    ASSERT_GE(fill.size(), 3u);
    const uint32_t full = *std::max_element(fill.begin(), fill.end());
    // The first leaf is what the root split left; the last takes the run's tail.
    for (size_t i = 1; i + 1 < fill.size(); ++i) EXPECT_EQ(full, fill[i]) << "leaf " << i;
    std::mt19937 rng(7);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (size_t i = 0; i < keys.size(); ++i) {
      h.Tree().RemoveKey(keys[i].data());
      if (i % 20 == 0) ASSERT_TRUE(h.Tree().VerifyIndex(int64_t(n - i - 1), n)) << i;
    }
    EXPECT_EQ(0, h.Root());
  }
  TreeHarness d(FourPerLeaf());
  for (uint32_t i = 40; i >= 1; --i) d.Tree().InsertKey(d.Key(NumberText(i), int32_t(i)).data(), int32_t(i));
  EXPECT_EQ(0u, d.Tree().Stats().edge_splits);
  EXPECT_TRUE(d.Tree().VerifyIndex(40, 40));
}

TEST(BTreeShape, SmallestKeyReplacesSeparatorOnEveryLevel) {
  TreeHarness h(FourPerLeaf());
  for (uint32_t i = 10; i < 80; ++i) h.Tree().InsertKey(h.Key(NumberText(i), int32_t(i)).data(), int32_t(i));
  ASSERT_GE(h.Tree().Depth(), 3u);
  const auto smallest = h.Key(NumberText(1), 1);
  h.Tree().InsertKey(smallest.data(), 1);
  int32_t page = h.Root();
  for (;;) {
    auto p = h.Page(page);
    EXPECT_EQ(0, std::memcmp(p->GetEntryKey(1), smallest.data(), h.KeyLength()));
    if (p->IsLeaf()) break;
    page = p->GetEntryNumber(1);
  }
  EXPECT_TRUE(h.Tree().VerifyIndex(71, 100));
}

TEST(BTreeShape, EmptiedMiddleLeafLeavesTheChain) {
  TreeHarness h(FourPerLeaf());
  for (uint32_t i = 1; i <= 12; ++i) h.Tree().InsertKey(h.Key(NumberText(i), int32_t(i)).data(), int32_t(i));
  BTreePosition pos;
  ASSERT_TRUE(h.Tree().First(pos));
  const int32_t first_leaf = pos.page;
  const int32_t middle = h.Page(first_leaf)->GetNextPage();
  ASSERT_NE(0, middle);
  const int32_t third = h.Page(middle)->GetNextPage();
  ASSERT_NE(0, third);
  std::vector<std::vector<uint8_t>> keys;
  {
    auto m = h.Page(middle);
    for (uint32_t i = 1; i <= m->GetEntryCount(); ++i)
      keys.emplace_back(m->GetEntryKey(i), m->GetEntryKey(i) + h.KeyLength());
  }
  for (const auto& k : keys) h.Tree().RemoveKey(k.data());
  EXPECT_EQ(third, h.Page(first_leaf)->GetNextPage());
  EXPECT_EQ(first_leaf, h.Page(third)->GetPrevPage());
  EXPECT_TRUE(h.Tree().VerifyIndex(int64_t(12 - keys.size()), 100));
}

TEST(BTreeShape, RootWithOneEntryIsReplacedByItsChild) {
  TreeHarness h(FourPerLeaf());
  for (uint32_t i = 1; i <= 5; ++i) h.Tree().InsertKey(h.Key(NumberText(i), int32_t(i)).data(), int32_t(i));
  for (uint32_t i = 4; i <= 5; ++i) h.Tree().RemoveKey(h.Key(NumberText(i), int32_t(i)).data());
  EXPECT_EQ(kPageRootLeaf, h.Page(h.Root())->GetPageType());
  EXPECT_EQ(0, h.Page(h.Root())->GetNextPage());
  EXPECT_EQ(1u, h.Tree().Depth());
  EXPECT_TRUE(h.Tree().VerifyIndex(3, 10));
}

// On 1024-byte pages the largest keys leave room for two entries a page, so
// an interior page that loses its last child is often its parent's only
// entry: its neighbours then live under other parents.
TEST(BTreeShape, DeletingUnderParentWithOneEntryKeepsTreeValid) {
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  TreeConfig c;
  c.string_size = test::LargestStringSize(1024);
  uint64_t lone = 0;
  for (int round = 0; round < 6; ++round) {
    TreeHarness h(c);
    std::mt19937_64 rng(seed + uint64_t(round));
    std::vector<uint32_t> order(96);
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i + 1;
    for (uint32_t n : order) h.Tree().InsertKey(h.Key(NumberText(n), int32_t(n)).data(), int32_t(n));
    std::shuffle(order.begin(), order.end(), rng);
    int64_t left = int64_t(order.size());
    for (uint32_t n : order) {
      h.Tree().RemoveKey(h.Key(NumberText(n), int32_t(n)).data());
      --left;
      ASSERT_TRUE(h.Tree().VerifyIndex(left, 200)) << "after removing " << n;
    }
    EXPECT_EQ(0, h.Root());
    lone += h.Tree().Stats().lone_child_rebalances;
  }
  EXPECT_GT(lone, 0u);
}

// --------------------------------------------------------------------------
// The right edge an append leaves for the next one

// Leaf pages in chain order with their entry counts: the tree's shape.
std::vector<std::pair<int32_t, uint32_t>> LeafChain(TreeHarness& h) {
  std::vector<std::pair<int32_t, uint32_t>> chain;
  BTreePosition pos;
  if (!h.Tree().First(pos)) return chain;
  for (int32_t page = pos.page; page != 0;) {
    auto p = h.Page(page);
    chain.emplace_back(page, p->GetEntryCount());
    page = p->GetNextPage();
  }
  return chain;
}

TEST(BTreeEdge, AppendsAlongTheEdgeBuildTheTreeASearchBuilds) {
  // Mostly ascending keys, as appends of counter keys give, with keys that
  // land inside, equal keys (where allowed) and removals between them. One
  // tree is changed as an append changes it (its check first, its edge
  // confirmed after each change), the other by searches alone.
  struct Case {
    const char* name;
    bool unique;
    uint8_t compression;
    bool descending;
  };
  for (const Case& k : {Case{"unique", true, 0, false}, Case{"compressed, duplicates", false, 3, false},
                        Case{"descending", true, 0, true}}) {
    SCOPED_TRACE(k.name);
    TreeConfig c = FourPerLeaf();
    c.unique = k.unique;
    c.compression = k.compression;
    c.descending = k.descending;
    TreeHarness plain(c), edged(c);
    ASSERT_TRUE(plain.SetupLoaded());
    ASSERT_TRUE(edged.SetupLoaded());
    std::mt19937 rng(11);
    // Values held with the record (and RecordID) each went in with: keys
    // of a non-unique index carry the RecordID.
    std::vector<std::pair<uint32_t, int32_t>> held;
    auto key_of = [](TreeHarness& h, uint32_t value, int32_t id) { return h.Key(NumberText(value), id); };
    uint32_t next = 1000;
    for (int32_t step = 1; step <= 600; ++step) {
      const uint32_t roll = rng() % 20;
      if (roll == 0 && !held.empty()) {
        const size_t at = rng() % held.size();
        const auto [value, id] = held[at];
        held.erase(held.begin() + std::ptrdiff_t(at));
        plain.Tree().RemoveKey(key_of(plain, value, id).data());
        edged.Tree().RemoveKey(key_of(edged, value, id).data());
        edged.Tree().ConfirmEdge();
        continue;
      }
      uint32_t value = ++next;
      if (roll == 1) value = 1 + rng() % next;                                  // inside or before
      if (roll == 2 && !held.empty()) value = held.back().first;                // the last again
      if (roll == 3 && !held.empty()) value = held[rng() % held.size()].first;  // one held
      const std::vector<uint8_t> key = key_of(edged, value, step);
      const bool there = plain.Tree().FindExactKey(key_of(plain, value, step).data());
      ASSERT_EQ(there, edged.Tree().FindExactKey(key.data())) << step;
      if (there) continue;
      plain.Tree().InsertKey(key_of(plain, value, step).data(), step);
      edged.Tree().InsertKey(key.data(), step);
      edged.Tree().ConfirmEdge();
      held.emplace_back(value, step);
    }
    ASSERT_TRUE(plain.Tree().VerifyIndex(int64_t(held.size()), 1000));
    ASSERT_TRUE(edged.Tree().VerifyIndex(int64_t(held.size()), 1000));
    test::ExpectSameEntries(plain, edged, true, int64_t(held.size()));
    EXPECT_EQ(LeafChain(plain), LeafChain(edged));
    EXPECT_EQ(plain.Tree().Depth(), edged.Tree().Depth());
    EXPECT_EQ(plain.Tree().Stats().splits, edged.Tree().Stats().splits);
    EXPECT_EQ(plain.Tree().Stats().edge_splits, edged.Tree().Stats().edge_splits);
  }
}

TEST(BTreeEdge, AnotherTreesChangeIsNotTakenForTheEdge) {
  TreeHarness h(FourPerLeaf());
  ASSERT_TRUE(h.SetupLoaded());
  for (uint32_t i = 1; i <= 30; ++i) {
    h.Tree().InsertKey(h.Key(NumberText(i * 10), int32_t(i)).data(), int32_t(i));
    h.Tree().ConfirmEdge();
  }
  // Another cursor's tree over the same index adds a key behind the edge,
  // and its change moves the file's change counter, as its flush does.
  BTreeIndex other(&h.Index(), &h.Keys(), nullptr);
  other.InsertKey(h.Key(NumberText(500), 31).data(), 31);
  h.Index().MarkHeaderChanged();
  EXPECT_TRUE(h.Tree().FindExactKey(h.Key(NumberText(500), 0).data()));
  EXPECT_FALSE(h.Tree().FindExactKey(h.Key(NumberText(400), 0).data()));
  h.Tree().InsertKey(h.Key(NumberText(400), 32).data(), 32);
  h.Tree().ConfirmEdge();
  h.Tree().InsertKey(h.Key(NumberText(600), 33).data(), 33);
  ASSERT_TRUE(h.Tree().VerifyIndex(33, 40));
  BTreePosition pos;
  ASSERT_TRUE(h.Tree().Last(pos));
  EXPECT_EQ(33, h.Tree().ReadEntry(pos, nullptr));
  ASSERT_TRUE(h.Tree().Prior(pos));
  EXPECT_EQ(31, h.Tree().ReadEntry(pos, nullptr));
  ASSERT_TRUE(h.Tree().Prior(pos));
  EXPECT_EQ(32, h.Tree().ReadEntry(pos, nullptr));
}

// --------------------------------------------------------------------------
// Searches, stepping and positions

TEST(BTreeSearch, PartialKeysFindFirstAndLastOfEqualRun) {
  TreeConfig c = FourPerLeaf();
  c.unique = false;
  TreeHarness h(c);
  int32_t id = 1;
  // Ten records each for values 100..104: equal runs span several leaves.
  for (uint32_t v = 100; v < 105; ++v)
    for (int k = 0; k < 10; ++k, ++id) h.Tree().InsertKey(h.Key(NumberText(v), id).data(), id);
  const uint16_t field = h.Keys().PartialKeyLength(1, 0);
  struct Case {
    uint32_t value;
    PageSearch mode;
    int64_t record_number;
    bool found;
  };
  const Case cases[] = {
      {102, PageSearch::kNearest, 21, true},   {102, PageSearch::kLowBound, 21, true},
      {102, PageSearch::kHighBound, 30, true}, {99, PageSearch::kNearest, 1, false},
      {105, PageSearch::kNearest, 50, false},  {104, PageSearch::kHighBound, 50, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.value);
    const auto key = h.Key(NumberText(t.value), 0);
    BTreePosition pos;
    bool found = false;
    ASSERT_TRUE(h.Tree().SeekKey(key.data(), field, t.mode, pos, found));
    EXPECT_EQ(t.record_number, pos.record_number);
    EXPECT_EQ(t.found, found);
    BTreePosition by_number;
    ASSERT_TRUE(h.Tree().GoToRecordNumber(pos.record_number, by_number));
    EXPECT_EQ(pos.page, by_number.page);
    EXPECT_EQ(pos.entry, by_number.entry);
  }
  // Whole-key exact search, and the record ID tie-break order.
  BTreePosition pos;
  EXPECT_TRUE(h.Tree().SeekExactKey(h.Key(NumberText(103), 35).data(), pos));
  EXPECT_EQ(35, pos.record_number);
  EXPECT_FALSE(h.Tree().SeekExactKey(h.Key(NumberText(103), 36000).data(), pos));
  EXPECT_FALSE(h.Tree().GoToRecordNumber(51, pos));
  EXPECT_FALSE(h.Tree().GoToRecordNumber(0, pos));
}

// Runs of equal partial keys of every length up to 40 on large pages: the
// search for the last of a run and the removal of a run's whole keys find
// the right entry however far the run reaches across the page.
TEST(BTreeSearch, EqualRunsOfEveryLengthOnLargePages) {
  TreeConfig c;
  c.page_size = 8192;
  c.unique = false;
  TreeHarness h(c);
  ASSERT_TRUE(h.SetupLoaded());
  constexpr uint32_t kRuns = 40;
  int32_t id = 1;
  std::map<uint32_t, std::pair<int64_t, int64_t>> bounds;  // value: first and last position
  for (uint32_t v = 1; v <= kRuns; ++v) {
    bounds[v] = {id, id + int32_t(v) - 1};
    for (uint32_t k = 0; k < v; ++k, ++id) h.Tree().InsertKey(h.Key(NumberText(v), id).data(), id);
  }
  const uint16_t field = h.Keys().PartialKeyLength(1, 0);
  for (const auto& [v, range] : bounds) {
    SCOPED_TRACE(v);
    const auto key = h.Key(NumberText(v), 0);
    BTreePosition pos;
    bool found = false;
    ASSERT_TRUE(h.Tree().SeekKey(key.data(), field, PageSearch::kLowBound, pos, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(range.first, pos.record_number);
    ASSERT_TRUE(h.Tree().SeekKey(key.data(), field, PageSearch::kHighBound, pos, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(range.second, pos.record_number);
  }
  // Every run loses its last record by its whole key; the others stay.
  for (const auto& [v, range] : bounds) {
    SCOPED_TRACE(v);
    const auto last = h.Key(NumberText(v), int32_t(range.second));
    EXPECT_TRUE(h.Tree().RemoveKeyIfPresent(last.data()));
    EXPECT_FALSE(h.Tree().RemoveKeyIfPresent(last.data()));
    BTreePosition pos;
    EXPECT_FALSE(h.Tree().SeekExactKey(last.data(), pos));
    if (v > 1) EXPECT_TRUE(h.Tree().SeekExactKey(h.Key(NumberText(v), int32_t(range.first)).data(), pos));
  }
}

// Keys of up to eight bytes and just over: seeks of whole and partial keys
// give the positions and matches of a sorted model of the same key bytes,
// with bytes above 0x7F ordered after the ASCII ones, on plain and
// compressed leaves.
TEST(BTreeSearch, ShortKeysSeekAsTheirBytesOrder) {
  struct Config {
    uint16_t string_size;
    bool unique;
    uint8_t compression;
  };
  const Config configs[] = {{2, true, 0}, {3, true, 0},  {4, false, 0}, {7, true, 0},
                            {8, true, 3}, {3, false, 3}, {5, false, 0}, {9, true, 0}};
  const char alphabet[] = {'\x01', 'A', 'B', 'z', '\x7f', '\x80', '\xfe', '\xff'};
  for (const Config& cfg : configs) {
    SCOPED_TRACE(testing::Message() << "string " << cfg.string_size << " unique " << cfg.unique << " compression "
                                    << int(cfg.compression));
    TreeConfig c;
    c.page_size = 1024;
    c.string_size = cfg.string_size;
    c.unique = cfg.unique;
    c.compression = cfg.compression;
    TreeHarness h(c);
    ASSERT_TRUE(h.SetupLoaded());
    ASSERT_TRUE(h.Keys().PlainBytes());
    std::mt19937 rng(cfg.string_size * 31u + cfg.compression);
    auto random_text = [&] {
      std::string text(rng() % cfg.string_size, ' ');
      for (char& ch : text) ch = alphabet[rng() % sizeof alphabet];
      return text;
    };
    std::vector<std::vector<uint8_t>> model;
    for (int32_t id = 1; id <= 3000; ++id) {
      auto key = h.Key(random_text(), id);
      if (cfg.unique && std::find(model.begin(), model.end(), key) != model.end()) continue;
      h.Tree().InsertKey(key.data(), id);
      model.push_back(std::move(key));
    }
    std::sort(model.begin(), model.end());
    const int64_t n = int64_t(model.size());
    const uint16_t lengths[] = {h.KeyLength(), h.Keys().PartialKeyLength(1, 0)};
    for (uint16_t length : lengths) {
      auto before = [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        return std::memcmp(a.data(), b.data(), length) < 0;
      };
      for (int probe = 0; probe < 400; ++probe) {
        const auto key = probe % 2 == 0 ? model[rng() % model.size()] : h.Key(random_text(), int32_t(rng() % 3000));
        const int64_t low = std::lower_bound(model.begin(), model.end(), key, before) - model.begin();
        const int64_t high = std::upper_bound(model.begin(), model.end(), key, before) - model.begin();
        SCOPED_TRACE(testing::Message() << "length " << length << " probe " << probe << " low " << low);
        BTreePosition pos;
        bool found = false;
        ASSERT_TRUE(h.Tree().SeekKey(key.data(), length, PageSearch::kLowBound, pos, found));
        EXPECT_EQ(high > low, found);
        EXPECT_EQ(std::min(low + 1, n), pos.record_number);
        if (high > low) {
          ASSERT_TRUE(h.Tree().SeekKey(key.data(), length, PageSearch::kHighBound, pos, found));
          EXPECT_TRUE(found);
          EXPECT_EQ(high, pos.record_number);
        }
        if (length == h.KeyLength()) {
          EXPECT_EQ(high > low, h.Tree().SeekExactKey(key.data(), pos));
          if (high > low) EXPECT_EQ(low + 1, pos.record_number);
        }
      }
    }
  }
}

TEST(BTreeSearch, StepsBothWaysAcrossLeavesAndStopsAtEnds) {
  TreeHarness h(FourPerLeaf());
  for (uint32_t i = 1; i <= 30; ++i) h.Tree().InsertKey(h.Key(NumberText(i), 0).data(), int32_t(i));
  BTreePosition pos;
  ASSERT_TRUE(h.Tree().Last(pos));
  EXPECT_EQ(30, pos.record_number);
  int32_t expect = 30;
  do {
    EXPECT_EQ(expect, h.Tree().ReadEntry(pos, nullptr));
    EXPECT_EQ(expect, pos.record_number);
    --expect;
  } while (h.Tree().Prior(pos));
  EXPECT_EQ(0, expect);
  EXPECT_EQ(1, pos.record_number);  // unchanged at the start
  ASSERT_TRUE(h.Tree().Last(pos));
  EXPECT_FALSE(h.Tree().Next(pos));
  EXPECT_EQ(30, pos.record_number);
}

// A walk along the leaf chain reads the leaves ahead of it in few reads,
// both ways, keeps few of them cached and decodes only the pages it
// reaches: a page read ahead is still free to be read as another index's.
TEST(BTreeSearch, LeafWalkReadsAheadAndDecodesOnlyWhatItReaches) {
  // An encrypted table's pages are never held undecoded: its walk reads one
  // leaf at a time, as it always did.
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    TreeConfig c;
    if (encrypted) c.password = "secret";
    TreeHarness t(c);
    const uint32_t n = 3000;
    for (uint32_t i = 1; i <= n; ++i) t.Tree().InsertKey(t.Key(NumberText(i), 0).data(), int32_t(i));
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "forward" : "backward");
      t.Reopen();
      BTreePosition pos;
      ASSERT_TRUE(forward ? t.Tree().First(pos) : t.Tree().Last(pos));
      const uint64_t reads = t.Index().WindowReads();
      int32_t expect = forward ? 1 : int32_t(n);
      uint32_t leaves = 1;
      int32_t page = pos.page;
      EXPECT_EQ(expect, t.Tree().ReadEntry(pos, nullptr));
      while (forward ? t.Tree().Next(pos) : t.Tree().Prior(pos)) {
        expect += forward ? 1 : -1;
        ASSERT_EQ(expect, t.Tree().ReadEntry(pos, nullptr));
        if (pos.page != page) ++leaves;
        page = pos.page;
      }
      EXPECT_EQ(forward ? int32_t(n) : 1, expect);
      ASSERT_GT(leaves, 40u);
      if (encrypted) {
        EXPECT_EQ(t.Index().WindowReads() - reads, leaves - 1);
        continue;
      }
      EXPECT_LT(t.Index().WindowReads() - reads, leaves / 4);
      // Each leaf the walk reads takes the place of the one before it: the
      // walk leaves the cache as it found it but for a leaf or two.
      EXPECT_LT(t.Index().CachedCount(), 8u);
    }
  }
  TreeHarness h(TreeConfig{});
  for (uint32_t i = 1; i <= 3000; ++i) h.Tree().InsertKey(h.Key(NumberText(i), 0).data(), int32_t(i));
  // Stop early: pages past the walk are held, not cached for this index.
  h.Reopen();
  BTreePosition pos;
  ASSERT_TRUE(h.Tree().First(pos));
  auto held_ahead = [&]() -> uint32_t {
    for (uint32_t q = uint32_t(pos.page) + 1; q < uint32_t(pos.page) + 16; ++q)
      if (h.Index().HeldImage(q) != nullptr && h.Index().FindCached(q) == nullptr) return q;
    return 0;
  };
  uint32_t ahead = 0;
  for (int i = 0; i < 1000 && !(ahead = held_ahead()); ++i) ASSERT_TRUE(h.Tree().Next(pos));
  ASSERT_NE(ahead, 0u);
  TPage* raw = h.Index().GetPage(nullptr, kPageKindRaw, ahead);
  EXPECT_TRUE(raw->Format().raw);
  h.Index().ReleaseBuffer(raw);
}

TEST(BTreeSearch, IndexWithoutSubtreeCountsKeepsOrderButNoPositions) {
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  TreeConfig c = FourPerLeaf();
  c.no_subtree_counts = true;
  c.compression = 3;
  TreeHarness h(c);
  std::vector<uint32_t> values(120);
  for (uint32_t i = 0; i < values.size(); ++i) values[i] = i * 7;
  std::mt19937_64 rng(seed);
  std::shuffle(values.begin(), values.end(), rng);
  for (uint32_t v : values) h.Tree().InsertKey(h.Key(NumberText(v), 0).data(), int32_t(v + 1));
  EXPECT_TRUE(h.Tree().VerifyIndex(120, 1000));
  EXPECT_EQ(0, h.Tree().CountKeys());
  BTreePosition pos;
  EXPECT_FALSE(h.Tree().GoToRecordNumber(1, pos));
  int32_t expect = 1;
  for (bool ok = h.Tree().First(pos); ok; ok = h.Tree().Next(pos), expect += 7) {
    EXPECT_EQ(expect, h.Tree().ReadEntry(pos, nullptr));
    EXPECT_EQ(0, pos.record_number);
  }
  EXPECT_EQ(1 + 120 * 7, expect);
  for (size_t i = 0; i < values.size(); ++i) {
    h.Tree().RemoveKey(h.Key(NumberText(values[i]), 0).data());
    if (i % 10 == 0) {
      ASSERT_TRUE(h.Tree().VerifyIndex(int64_t(values.size() - i - 1), 1000));
    }
  }
  EXPECT_EQ(0, h.Root());
}

TEST(BTreeSearch, ConsecutiveRunsAndRangeCollection) {
  TreeHarness h(FourPerLeaf());
  // Record numbers 1..12 in key order except a jump at 8 -> 20.
  for (uint32_t i = 1; i <= 12; ++i)
    h.Tree().InsertKey(h.Key(NumberText(i), 0).data(), i < 8 ? int32_t(i) : int32_t(i + 12));
  BTreePosition pos;
  ASSERT_TRUE(h.Tree().First(pos));
  EXPECT_EQ(3u, h.Tree().CountConsecutiveRecords(pos.page, 100, 1, ReadDirection::kForward));
  EXPECT_EQ(2u, h.Tree().CountConsecutiveRecords(pos.page, 2, 1, ReadDirection::kForward));
  EXPECT_EQ(3u, h.Tree().CountConsecutiveRecords(pos.page, 100, 3, ReadDirection::kBackward));

  TRecordsBitmap bits;
  bits.SetSize(40);
  const auto end = h.Key(NumberText(9), 0);
  h.Tree().CollectRangeRecords(pos.page, bits, 2, end.data(), h.KeyLength());
  std::vector<int> got;
  for (int i = 1; i <= 40; ++i)
    if (bits.IsSet(i)) got.push_back(i);
  EXPECT_EQ((std::vector<int>{2, 3, 4, 5, 6, 7, 20, 21}), got);
}

TEST(BTreeSearch, KeyViolationNamesIndexAndTable) {
  TreeHarness h({});
  try {
    h.Tree().RaiseKeyViolation("Items");
    FAIL();
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(KVDB_KEYVIOL, e.ErrorCode());
    EXPECT_THAT(e.Message(), testing::EndsWith("Duplicate key found in the index 'ByName' of the table 'Items'"));
  }
}

// --------------------------------------------------------------------------
// Damaged trees: every walk is bounded and answers 8965.

class BTreeDamage : public testing::Test {
 protected:
  void SetUp() override {
    TreeConfig c;
    c.string_size = test::LargestStringSize(1024);
    h_ = std::make_unique<TreeHarness>(c);
    for (uint32_t i = 1; i <= 40; ++i) h_->Tree().InsertKey(h_->Key(NumberText(i), 0).data(), int32_t(i));
    ASSERT_GE(h_->Tree().Depth(), 3u);
    ASSERT_TRUE(h_->Tree().VerifyIndex(40, 40));
  }
  // An interior page below the root.
  int32_t Interior() {
    auto root = h_->Page(h_->Root());
    return root->GetEntryNumber(1);
  }
  std::unique_ptr<TreeHarness> h_;
};

TEST_F(BTreeDamage, InteriorPageNamingItselfGivesCorruptNotHang) {
  const int32_t page = Interior();
  {
    auto p = h_->Page(page);
    ASSERT_EQ(kPageInterior, p->GetPageType());
    p->SetEntryNumber(1, page);
  }
  BTreeIndex& t = h_->Tree();
  const auto key = h_->Key(NumberText(1), 0);
  EXPECT_EQ(KVDB_INDEXCORRUPT, RaisedCode([&] { t.VerifyIndex(40, 40); }));
  EXPECT_EQ(KVDB_INDEXCORRUPT, RaisedCode([&] { t.FindExactKey(key.data()); }));
  EXPECT_EQ(KVDB_INDEXCORRUPT, RaisedCode([&] { t.VerifyKeyPath(key.data(), 1); }));
  BTreePosition pos;
  EXPECT_EQ(KVDB_INDEXCORRUPT, RaisedCode([&] { t.First(pos); }));
  EXPECT_EQ(KVDB_INDEXCORRUPT, RaisedCode([&] { t.InsertKey(key.data(), 1); }));
  EXPECT_EQ(KVDB_INDEXCORRUPT, RaisedCode([&] { t.FreeIndexPages(h_->Root()); }));
}

TEST_F(BTreeDamage, CyclicLeafChainGivesCorruptNotHang) {
  BTreePosition first, last;
  ASSERT_TRUE(h_->Tree().First(first));
  ASSERT_TRUE(h_->Tree().Last(last));
  h_->Page(last.page)->SetNextPage(first.page);
  EXPECT_EQ(KVDB_INDEXCORRUPT, RaisedCode([&] { h_->Tree().VerifyIndex(40, 40); }));
  TRecordsBitmap bits;
  bits.SetSize(64);
  std::vector<uint8_t> end(h_->KeyLength(), 0xFF);
  EXPECT_EQ(KVDB_INDEXCORRUPT,
            RaisedCode([&] { h_->Tree().CollectRangeRecords(first.page, bits, 1, end.data(), h_->KeyLength()); }));
}

TEST_F(BTreeDamage, BadChildNumbersAndCountsAreCaught) {
  const int32_t page = Interior();
  const int32_t child = h_->Page(page)->GetEntryNumber(1);
  struct Case {
    const char* what;
    std::function<void(TPage*)> damage;
    bool raises;
  };
  const Case cases[] = {
      {"child beyond the file", [](TPage* p) { p->SetEntryNumber(1, 1 << 30); }, false},
      {"negative child", [](TPage* p) { p->SetEntryNumber(1, -5); }, false},
      // One past the end would make the cache append a fresh page.
      {"child one past the end", [&](TPage* p) { p->SetEntryNumber(1, int32_t(h_->Index().GetBufferCount()) + 1); },
       false},
      {"child is the root", [&](TPage* p) { p->SetEntryNumber(1, h_->Root()); }, true},
      {"wrong subtree count", [](TPage* p) { p->SetSubtreeCount(1, p->GetSubtreeCount(1) + 1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t saved_number, saved_count;
    {
      auto p = h_->Page(page);
      saved_number = p->GetEntryNumber(1);
      saved_count = p->GetSubtreeCount(1);
      c.damage(p.page);
    }
    bool valid = true;
    const uint16_t code = RaisedCode([&] { valid = h_->Tree().VerifyIndex(40, 40); });
    if (c.raises) {
      EXPECT_EQ(KVDB_INDEXCORRUPT, code);
    } else {
      EXPECT_EQ(0, code);
      EXPECT_FALSE(valid);
      // Searches through the bad entry fail safely.
      const auto key = h_->Key(NumberText(1), 0);
      if (std::string(c.what) != "wrong subtree count") {
        EXPECT_EQ(KVDB_INDEXCORRUPT, RaisedCode([&] { h_->Tree().FindExactKey(key.data()); }));
      }
    }
    auto p = h_->Page(page);
    p->SetEntryNumber(1, saved_number);
    p->SetSubtreeCount(1, saved_count);
  }
  EXPECT_EQ(child, h_->Page(page)->GetEntryNumber(1));
  EXPECT_TRUE(h_->Tree().VerifyIndex(40, 40));
  // Record numbers outside the data file fail the check.
  EXPECT_FALSE(h_->Tree().VerifyIndex(40, 39));
  EXPECT_TRUE(h_->Tree().VerifyKeyPath(h_->Key(NumberText(7), 0).data(), 7));
  EXPECT_FALSE(h_->Tree().VerifyKeyPath(h_->Key(NumberText(7), 0).data(), 8));
}

TEST_F(BTreeDamage, RemovingAnAbsentKeyChangesNoCount) {
  const uint32_t pages = h_->Index().GetBufferCount();
  for (uint32_t absent : {0u, 20u, 99u}) {
    const auto key = h_->Key(NumberText(absent) + "x", 0);
    EXPECT_EQ(KVDB_INDEXCORRUPT, RaisedCode([&] { h_->Tree().RemoveKey(key.data()); }));
  }
  EXPECT_TRUE(h_->Tree().VerifyIndex(40, 40));
  EXPECT_EQ(pages, h_->Index().GetBufferCount());
}

TEST_F(BTreeDamage, FreedIndexPagesAreReusedByTheNextTree) {
  const uint32_t pages = h_->Index().GetBufferCount();
  h_->Tree().FreeIndexPages(h_->Root());
  h_->Tree().SetRootPage(0);
  for (uint32_t i = 1; i <= 40; ++i) h_->Tree().InsertKey(h_->Key(NumberText(i), 0).data(), int32_t(i));
  EXPECT_EQ(pages, h_->Index().GetBufferCount());
  EXPECT_TRUE(h_->Tree().VerifyIndex(40, 40));
}

// --------------------------------------------------------------------------
// Building from sorted keys

// A tree built bottom-up from a sorted run holds the same entries in the same
// order as one built by single inserts, passes the tree check, survives a
// reopen and takes further changes; every page format, with runs that fill
// exactly one page, one more, and many levels.
TEST(BTreeBuild, SortedRunBuildsTheSameIndex) {
  struct Case {
    TreeConfig format;
    uint32_t count;
  };
  const std::vector<Case> cases = {
      {{1024, true, 0, 219}, 4},          {{1024, true, 0, 219}, 5},
      {{1024, false, 0, 20}, 1},          {{1024, false, 0, 20}, 3000},
      {{1024, true, 1, 40}, 2500},        {{1024, false, 2, 40}, 2500},
      {{1024, false, 3, 40}, 2500},       {{16384, true, 3, 20}, 6000},
      {{1024, false, 3, 60, true}, 1500}, {{16384, false, 0, test::LargestStringSize(16384)}, 40},
  };
  for (const Case& k : cases) {
    TreeConfig c = k.format;
    SCOPED_TRACE(testing::Message() << c.page_size << (c.unique ? " unique" : " non-unique") << " comp "
                                    << int(c.compression) << " size " << c.string_size
                                    << (c.no_subtree_counts ? " no counts" : "") << " count " << k.count);
    c.cache_bytes = 16 * (c.page_size + 64);  // pages go through their disk form
    TreeHarness bulk(c);
    TreeHarness single(c);
    ASSERT_TRUE(bulk.SetupLoaded());
    SortedKeyRun run(bulk.KeyLength());
    std::mt19937 rng(k.count);
    for (uint32_t i = 1; i <= k.count; ++i) {
      // Shared prefixes and trailing zeros, in no order.
      const std::string text = ValueTextFor(rng() % (k.count * 2), c.string_size);
      auto key = bulk.Key(text, int32_t(i));
      if (c.unique && single.Tree().KeyExists(key.data())) continue;
      run.Add(key.data(), int32_t(i));
      single.Tree().InsertKey(key.data(), int32_t(i));
    }
    bulk.Tree().SortKeys(run);
    bulk.Tree().AddSortedKeys(run);
    const int64_t expected = int64_t(run.Size());
    ASSERT_TRUE(bulk.Tree().VerifyIndex(expected, k.count));
    bulk.Reopen();
    ASSERT_TRUE(bulk.Tree().VerifyIndex(expected, k.count));
    ExpectSameEntries(bulk, single, !c.no_subtree_counts, expected);
    // Full pages take further keys and give them back.
    std::vector<std::vector<uint8_t>> added;
    for (uint32_t i = 0; i < 50; ++i) {
      auto key = bulk.Key(ValueTextFor(rng() % (k.count * 2), c.string_size), int32_t(k.count + 1 + i));
      if (bulk.Tree().KeyExists(key.data())) continue;
      bulk.Tree().InsertKey(key.data(), int32_t(k.count + 1 + i));
      added.push_back(key);
    }
    ASSERT_TRUE(bulk.Tree().VerifyIndex(expected + int64_t(added.size()), k.count + 51));
    for (const auto& key : added) bulk.Tree().RemoveKey(key.data());
    for (size_t i = 0; i < run.Size(); i += 2) bulk.Tree().RemoveKey(run.Key(i));
    ASSERT_TRUE(bulk.Tree().VerifyIndex(expected / 2, k.count + 51));
  }
}

// Keys that compare as their bytes are sorted as words: the order is the
// stable byte order for every key length around the word sizes, with many
// equal keys (kept in the order they came in), keys that differ only in
// their last byte, and runs already in order, reversed, or partly kept. A
// run that came in order is left as it is; one key out of place anywhere
// (even the last) sorts the run, and so does a run whose out-of-place key
// was taken back.
TEST(BTreeBuild, ByteKeysSortAsAStableByteSort) {
  for (const uint16_t length : {1, 3, 8, 9, 12, 13, 16, 24}) {
    for (const char* shape : {"random", "ordered", "reversed", "kept", "ordered ties", "last low", "low dropped"}) {
      SCOPED_TRACE(testing::Message() << "length " << length << " " << shape);
      SortedKeyRun run(length);
      std::mt19937 rng(length);
      const uint32_t n = 700;
      for (uint32_t i = 0; i < n; ++i) {
        std::vector<uint8_t> key(length, 0);
        // Few distinct values: ties in the leading word and in the tail.
        for (uint16_t b = 0; b < length; ++b) key[b] = uint8_t(rng() % 3 == 0 ? 0xFF : rng() % 4);
        const std::string kind = shape;
        if (kind != "random" && kind != "kept") {
          // Ascending values (every key its own, or four in a row alike);
          // reversed descends.
          uint32_t v = kind == "reversed" ? n - i : kind == "ordered ties" ? i / 4 : i;
          if (kind == "last low" && i == n - 1) v = 0;
          std::fill(key.begin(), key.end(), uint8_t(0));
          for (uint16_t b = 0; b < length && b < 4; ++b) key[length - 1 - b] = uint8_t(v >> (8 * b));
        }
        run.Add(key.data(), int32_t(i + 1));
        if (std::string(shape) == "low dropped" && i == n / 2) {
          std::vector<uint8_t> low(length, 0);
          run.Add(low.data(), -1);
          run.DropLast();
        }
      }
      if (std::string(shape) == "kept") {
        std::vector<bool> keep(n);
        for (uint32_t i = 0; i < n; ++i) keep[i] = i % 3 != 1;
        run.Keep(keep);
      }
      std::vector<std::pair<std::vector<uint8_t>, int32_t>> expected;
      for (size_t i = 0; i < run.Size(); ++i)
        expected.emplace_back(std::vector<uint8_t>(run.Key(i), run.Key(i) + length), run.Number(i));
      std::stable_sort(expected.begin(), expected.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      ASSERT_TRUE(run.SortBytes());
      ASSERT_EQ(expected.size(), run.Size());
      for (size_t i = 0; i < run.Size(); ++i) {
        ASSERT_EQ(0, std::memcmp(expected[i].first.data(), run.Key(i), length)) << i;
        ASSERT_EQ(expected[i].second, run.Number(i)) << i;
      }
    }
  }
}

// A run added to an index that already holds keys goes in key by key.
TEST(BTreeBuild, SortedRunJoinsAnIndexThatHoldsKeys) {
  TreeHarness h(FourPerLeaf());
  for (uint32_t i = 1; i <= 30; i += 2) h.Tree().InsertKey(h.Key(NumberText(i), int32_t(i)).data(), int32_t(i));
  SortedKeyRun run(h.KeyLength());
  for (uint32_t i = 30; i >= 2; i -= 2) run.Add(h.Key(NumberText(i), int32_t(i)).data(), int32_t(i));
  h.Tree().SortKeys(run);
  h.Tree().AddSortedKeys(run);
  ASSERT_TRUE(h.Tree().VerifyIndex(30, 30));
  BTreePosition pos;
  int32_t expected = 1;
  for (bool ok = h.Tree().First(pos); ok; ok = h.Tree().Next(pos))
    EXPECT_EQ(expected++, h.Tree().ReadEntry(pos, nullptr));
  EXPECT_EQ(31, expected);
}

// --------------------------------------------------------------------------
// Removing a sorted run

// Two trees built alike; one loses a run of keys through RemoveKeys, the other
// the same keys one by one. Entries, positions, depth, the tree check and the
// pages given back must come out the same, in every page format and for runs
// that empty whole leaves, cross many leaves, take the first or last key,
// repeat a key or name keys the index does not hold.
TEST(BTreeRemoveRun, MatchesRemovingKeyByKey) {
  struct Format {
    const char* name;
    TreeConfig config;
    uint32_t count;
  };
  const std::vector<Format> formats = {
      {"plain", {1024, true, 0, 20}, 1200},          {"four per leaf", {1024, true, 0, 219}, 300},
      {"leading bytes", {1024, false, 1, 40}, 1500}, {"trailing bytes", {1024, false, 2, 40}, 1500},
      {"both", {1024, false, 3, 40}, 1500},          {"both, no counts", {1024, false, 3, 60, true}, 1500},
      {"big pages", {16384, true, 3, 20}, 4000},
  };
  enum class Shape { kAll, kEveryOther, kMiddleBlock, kFirst, kLast, kLeadingBlock, kRandomWithAbsent, kRepeated };
  const std::vector<std::pair<const char*, Shape>> shapes = {
      {"all", Shape::kAll},
      {"every other", Shape::kEveryOther},
      {"middle block", Shape::kMiddleBlock},
      {"first", Shape::kFirst},
      {"last", Shape::kLast},
      {"leading block", Shape::kLeadingBlock},
      {"random with absent keys", Shape::kRandomWithAbsent},
      {"repeated keys", Shape::kRepeated},
  };
  for (const Format& f : formats) {
    for (const auto& [shape_name, shape] : shapes) {
      SCOPED_TRACE(testing::Message() << f.name << ", " << shape_name);
      const TreeConfig& c = f.config;
      TreeHarness bulk(c);
      TreeHarness single(c);
      ASSERT_TRUE(bulk.SetupLoaded());
      const uint16_t len = bulk.KeyLength();
      auto less = [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        return bulk.Keys().CompareKeys(a.data(), b.data(), len) < 0;
      };
      // Keys in no order, sharing prefixes and trailing zeros; ids 1..count.
      std::vector<std::vector<uint8_t>> held;
      std::mt19937 rng(f.count);
      for (uint32_t i = 1; i <= f.count; ++i) {
        auto key = bulk.Key(ValueTextFor(i * 2, c.string_size), int32_t(i));
        if (c.unique && single.Tree().KeyExists(key.data())) continue;
        bulk.Tree().InsertKey(key.data(), int32_t(i));
        single.Tree().InsertKey(key.data(), int32_t(i));
        held.push_back(std::move(key));
      }
      std::sort(held.begin(), held.end(), less);
      const size_t n = held.size();
      std::vector<std::vector<uint8_t>> run;
      size_t present = 0;
      auto take = [&](size_t i) {
        run.push_back(held[i]);
        ++present;
      };
      switch (shape) {
        case Shape::kAll:
          for (size_t i = 0; i < n; ++i) take(i);
          break;
        case Shape::kEveryOther:
          for (size_t i = 0; i < n; i += 2) take(i);
          break;
        case Shape::kMiddleBlock:
          for (size_t i = n / 4; i < 3 * n / 4; ++i) take(i);
          break;
        case Shape::kFirst: take(0); break;
        case Shape::kLast: take(n - 1); break;
        case Shape::kLeadingBlock:
          for (size_t i = 0; i < n / 3; ++i) take(i);
          take(n - 1);
          break;
        case Shape::kRandomWithAbsent:
          for (size_t i = 0; i < n; ++i)
            if (rng() % 10 < 3) take(i);
          // Odd values were never inserted; the lowest and highest texts lie
          // before and after every key.
          for (uint32_t i = 0; i < 200; ++i)
            run.push_back(bulk.Key(ValueTextFor(uint32_t(rng() % (f.count * 2)) | 1u, c.string_size),
                                   int32_t(rng() % f.count + 1)));
          run.push_back(bulk.Key("", 1));
          run.push_back(bulk.Key(std::string(c.string_size, char(0x7E)), int32_t(f.count)));
          break;
        case Shape::kRepeated:
          for (size_t i = 0; i < n; i += 3) {
            take(i);
            run.push_back(held[i]);
          }
          break;
      }
      std::stable_sort(run.begin(), run.end(), less);
      for (const auto& key : run) single.Tree().RemoveKeyIfPresent(key.data());
      std::vector<const uint8_t*> pointers;
      for (const auto& key : run) pointers.push_back(key.data());
      EXPECT_EQ(present, bulk.Tree().RemoveKeys(pointers.data(), pointers.size()));

      const int64_t left = int64_t(n - present);
      ASSERT_TRUE(bulk.Tree().VerifyIndex(left, f.count));
      ASSERT_TRUE(single.Tree().VerifyIndex(left, f.count));
      EXPECT_EQ(single.Root() == 0, bulk.Root() == 0);
      if (bulk.Root() != 0) {
        EXPECT_EQ(single.Tree().Depth(), bulk.Tree().Depth());
      }
      EXPECT_EQ(single.Index().GetFreePage(), bulk.Index().GetFreePage());
      ASSERT_NO_FATAL_FAILURE(ExpectSameEntries(bulk, single, !c.no_subtree_counts, left));
      // Leaf by leaf the same pages, with the same compression counts.
      if (left > 0) {
        BTreePosition pa, pb;
        ASSERT_TRUE(bulk.Tree().First(pa));
        ASSERT_TRUE(single.Tree().First(pb));
        for (int32_t na = pa.page, nb = pb.page; na != 0 || nb != 0;) {
          ASSERT_EQ(nb, na);
          auto la = bulk.Page(na);
          auto lb = single.Page(nb);
          ASSERT_EQ(lb->GetEntryCount(), la->GetEntryCount());
          ASSERT_EQ(lb->GetUsedBytes(), la->GetUsedBytes()) << "leaf " << na;
          for (uint32_t e = 1; e <= la->GetEntryCount(); ++e) {
            ASSERT_EQ(lb->GetEntryPrefix(e), la->GetEntryPrefix(e)) << "leaf " << na << " entry " << e;
            ASSERT_EQ(lb->GetEntrySuffix(e), la->GetEntrySuffix(e)) << "leaf " << na << " entry " << e;
          }
          na = la->GetNextPage();
          nb = lb->GetNextPage();
        }
      }
      // The leaves' compression counts survive their disk form.
      bulk.Reopen();
      ASSERT_TRUE(bulk.Tree().VerifyIndex(left, f.count));
      // A second pass finds nothing left to remove and changes nothing.
      EXPECT_EQ(0u, bulk.Tree().RemoveKeys(pointers.data(), pointers.size()));
      ASSERT_TRUE(bulk.Tree().VerifyIndex(left, f.count));
    }
  }
}

// --------------------------------------------------------------------------
// Model test

struct ModelParam {
  uint32_t page_size;
  bool unique;
  uint8_t compression;
  bool largest;
};

std::string ParamName(const testing::TestParamInfo<ModelParam>& info) {
  const ModelParam& p = info.param;
  return "Page" + std::to_string(p.page_size) + (p.unique ? "Unique" : "NonUnique") + "Comp" +
         std::to_string(p.compression) + (p.largest ? "LargestKey" : "SmallKey");
}

class BTreeModelStress : public testing::TestWithParam<ModelParam> {};

// Random inserts, updates and deletes against a std::multimap; the tree is
// checked (order, counts, positions, the tree check) after every batch and
// emptied at the end. With `reopen` the index file is written, closed and
// opened again before the last check.
void RunModelWith(const TreeConfig& c, long ops, size_t target, bool reopen, BTreeStats* stats, uint64_t seed) {
  TreeHarness h(c);
  ASSERT_TRUE(h.SetupLoaded());
  const uint16_t len = h.KeyLength();
  const uint32_t domain = uint32_t(target * 3);
  const long batch = std::max<long>(ops / 40, 25);

  auto less = [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return h.Keys().CompareKeys(a.data(), b.data(), len) < 0;
  };
  std::multimap<std::vector<uint8_t>, int32_t, decltype(less)> model(less);
  std::vector<std::vector<uint8_t>> live;
  std::mt19937_64 rng(seed);
  int32_t next_id = 1;

  auto check = [&]() {
    BTreeIndex& tree = h.Tree();
    ASSERT_TRUE(tree.VerifyIndex(int64_t(model.size()), next_id));
    ASSERT_EQ(int64_t(model.size()), tree.CountKeys());
    auto it = model.begin();
    int64_t n = 1;
    BTreePosition pos;
    std::vector<uint8_t> key(len);
    for (bool ok = tree.First(pos); ok; ok = tree.Next(pos), ++it, ++n) {
      ASSERT_NE(model.end(), it);
      ASSERT_EQ(it->second, tree.ReadEntry(pos, key.data()));
      ASSERT_EQ(it->first, key);
      ASSERT_EQ(n, pos.record_number);
    }
    ASSERT_EQ(model.end(), it);
    if (model.empty()) return;
    for (int k = 0; k < 3; ++k) {
      const int64_t at = int64_t(rng() % model.size()) + 1;
      ASSERT_TRUE(tree.GoToRecordNumber(at, pos));
      ASSERT_EQ(std::next(model.begin(), at - 1)->second, tree.ReadEntry(pos, nullptr));
      if (tree.Prior(pos)) {
        ASSERT_EQ(at - 1, pos.record_number);
      }
    }
  };

  for (long i = 0; i < ops; ++i) {
    BTreeIndex& tree = h.Tree();
    const uint32_t r = uint32_t(rng() % 100);
    const uint32_t insert_share = live.size() < target ? 60 : 35;
    if (r < insert_share || live.empty()) {
      const int32_t id = next_id++;
      auto key = h.Key(ValueTextFor(uint32_t(rng() % domain), c.string_size), id);
      const bool exists = tree.KeyExists(key.data());
      ASSERT_EQ(model.count(key) != 0, exists);
      if (exists) continue;
      tree.InsertKey(key.data(), id);
      model.emplace(key, id);
      live.push_back(std::move(key));
    } else {
      const size_t at = size_t(rng() % live.size());
      auto found = model.find(live[at]);
      ASSERT_NE(model.end(), found);
      const int32_t id = found->second;
      if (r < 80) {
        tree.RemoveKey(live[at].data());
        model.erase(found);
        live[at] = std::move(live.back());
        live.pop_back();
      } else {
        auto key = h.Key(ValueTextFor(uint32_t(rng() % domain), c.string_size), id);
        if (model.count(key) != 0) continue;
        tree.ReplaceKey(live[at].data(), key.data(), id);
        model.erase(found);
        model.emplace(key, id);
        live[at] = std::move(key);
      }
    }
    if ((i + 1) % batch == 0) {
      ASSERT_NO_FATAL_FAILURE(check()) << "after operation " << i;
    }
  }
  const BTreeStats before = h.Tree().Stats();
  if (reopen) h.Reopen();
  ASSERT_NO_FATAL_FAILURE(check());
  // Emptying the index gives every page back.
  std::shuffle(live.begin(), live.end(), rng);
  for (const auto& k : live) h.Tree().RemoveKey(k.data());
  EXPECT_EQ(0, h.Root());
  EXPECT_TRUE(h.Tree().VerifyIndex(0, next_id));
  *stats = h.Tree().Stats();
  if (reopen) {
    stats->splits += before.splits;
    stats->lone_child_rebalances += before.lone_child_rebalances;
  }
}

// An engine error escaping the run is a failure that names the seed too.
void RunModel(const TreeConfig& c, long ops, size_t target, bool reopen, BTreeStats* stats,
              uint64_t seed = test::TestSeed()) {
  SCOPED_TRACE(test::SeedTrace(seed));
  try {
    RunModelWith(c, ops, target, reopen, stats, seed);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

TEST_P(BTreeModelStress, RandomChangesMatchModel) {
  const ModelParam p = GetParam();
  TreeConfig c;
  c.page_size = p.page_size;
  c.unique = p.unique;
  c.compression = p.compression;
  c.string_size = p.largest ? test::LargestStringSize(p.page_size) : 20;
  // Short runs still fill several pages of every format.
  const long ops = test::StressSize(100000, p.largest ? (p.page_size == 16384 ? 150 : 400) : 8000);
  // The live set hovers around a target so big keys stay within memory.
  const size_t target = p.largest ? (p.page_size == 16384 ? 300 : 1500) : 4000;
  BTreeStats stats;
  ASSERT_NO_FATAL_FAILURE(RunModel(c, ops, target, false, &stats));
  EXPECT_GT(stats.splits, 0u);
  if (p.largest && p.page_size == 1024 && test::StressRun()) {
    EXPECT_GT(stats.lone_child_rebalances, 0u);
  }
}

// A cache of a few pages sends every page through its disk form (compressed
// leaves included, one run encrypted) many times over; the tree then survives
// a reopen.
TEST(BTreeModel, SmallCacheAndReopenKeepTheTree) {
  for (uint8_t comp = 0; comp < 4; ++comp) {
    SCOPED_TRACE(int(comp));
    TreeConfig c;
    c.unique = comp % 2 == 0;
    c.compression = comp;
    c.string_size = 40;
    c.cache_bytes = 8 * (1024 + 64);
    if (comp == 3) c.password = "secret";
    BTreeStats stats;
    ASSERT_NO_FATAL_FAILURE(RunModel(c, 1500, 600, true, &stats));
    EXPECT_GT(stats.splits, 0u);
  }
}

// Layouts once found by the test above, kept as they were found. Seed
// 563190464152: a leaf walk reaches, on disk, the leaf before one appended
// and still only cached, and reads ahead into it.
TEST(BTreeModel, SmallCacheLayoutsFoundBefore) {
  const struct {
    uint8_t compression;
    uint64_t seed;
  } layouts[] = {{0, 563190464152u}};
  for (const auto& l : layouts) {
    TreeConfig c;
    c.unique = l.compression % 2 == 0;
    c.compression = l.compression;
    c.string_size = 40;
    c.cache_bytes = 8 * (1024 + 64);
    BTreeStats stats;
    ASSERT_NO_FATAL_FAILURE(RunModel(c, 1500, 600, true, &stats, l.seed));
  }
}

std::vector<ModelParam> ModelParams() {
  std::vector<ModelParam> out;
  for (uint32_t page : {1024u, 16384u})
    for (bool unique : {true, false})
      for (uint8_t comp = 0; comp < 4; ++comp)
        for (bool largest : {false, true}) out.push_back({page, unique, comp, largest});
  return out;
}

INSTANTIATE_TEST_SUITE_P(AllFormats, BTreeModelStress, testing::ValuesIn(ModelParams()), ParamName);

// --------------------------------------------------------------------------
// Parked pages

// A tree whose pages are parked in their disk form as soon as two others are
// in use answers exactly as one that keeps every page in slots: through
// inserts, removals, a savepoint taken back, and a reopen from disk, in plain,
// compressed and encrypted files.
TEST(BTreeParking, ParkedPagesAnswerAsHeldOnes) {
  struct Case {
    const char* name;
    TreeConfig format;
    const char* password;
  };
  const std::vector<Case> cases = {
      {"plain", {1024, true, 0, 20}, ""},
      {"non-unique, both compressions", {1024, false, 3, 40}, ""},
      {"4096 leading bytes, encrypted", {4096, false, 1, 30}, "secret"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TreeConfig c = k.format;
    c.password = k.password;
    TreeHarness held(c);
    c.expanded_pages = 2;
    TreeHarness parked(c);
    ASSERT_TRUE(parked.SetupLoaded());
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> keys;
    auto add = [&](uint32_t v, int32_t id) {
      auto key = held.Key(ValueTextFor(v, c.string_size), id);
      if (c.unique && held.Tree().KeyExists(key.data())) return;
      held.Tree().InsertKey(key.data(), id);
      parked.Tree().InsertKey(key.data(), id);
      keys.push_back(key);
    };
    for (int32_t id = 1; id <= 3000; ++id) add(rng() % 6000, id);
    for (size_t i = 0; i < keys.size(); i += 3) {
      held.Tree().RemoveKey(keys[i].data());
      parked.Tree().RemoveKey(keys[i].data());
    }
    const int64_t left = int64_t(keys.size() - (keys.size() + 2) / 3);
    EXPECT_GT(parked.Index().Parkings(), 0u);
    EXPECT_LT(parked.Index().ExpandedBytes(), held.Index().ExpandedBytes());
    ASSERT_TRUE(parked.Tree().VerifyIndex(left, 1000000));
    ExpectSameEntries(parked, held, true, left);

    // A change taken back leaves the pages as they were, parked or not.
    parked.Index().BeginSavepoint();
    for (int32_t id = 5000; id < 5400; ++id) {
      auto key = parked.Key(ValueTextFor(rng() % 6000, c.string_size), id);
      if (!parked.Tree().KeyExists(key.data())) parked.Tree().InsertKey(key.data(), id);
    }
    parked.Index().RestoreSavepoint();
    ASSERT_TRUE(parked.Tree().VerifyIndex(left, 1000000));
    ExpectSameEntries(parked, held, true, left);

    parked.Reopen();
    ASSERT_TRUE(parked.Tree().VerifyIndex(left, 1000000));
    ExpectSameEntries(parked, held, true, left);
  }
}

// Pages in their working form (up to eight times their size on disk) count
// against the index cache's budget: a tree many times larger than the cache,
// filled at random, keeps no more of them than the cache's bytes, but for the
// page a change holds.
TEST(BTreeParking, WorkingFormsStayWithinTheCacheBudget) {
  TreeConfig c;
  c.page_size = 1024;
  c.cache_bytes = 64 << 10;
  TreeHarness h(c);
  ASSERT_TRUE(h.SetupLoaded());
  std::mt19937 rng(11);
  for (int32_t id = 1; id <= 6000; ++id) {
    auto key = h.Key(ValueTextFor(rng() % 100000, c.string_size), id);
    if (!h.Tree().KeyExists(key.data())) h.Tree().InsertKey(key.data(), id);
  }
  EXPECT_GT(h.Index().Parkings(), 0u);
  EXPECT_LE(h.Index().ExpandedBytes(), uint64_t(c.cache_bytes) + 8 * c.page_size);
}

}  // namespace
}  // namespace kvdb

// Runs of sorted keys inserted one leaf at a time: in every page format and
// for every shape of run (behind, before, among the keys already there, one
// leaf taking thousands of keys, equal values told apart by the record ID,
// an empty index) the tree answers exactly as one built by single inserts,
// passes the tree check, survives a reopen and takes further changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "engine/cursor/btree.h"
#include "tests/engine/cursor/btree_test_util.h"

namespace kvdb {
namespace {

using test::NumberText;
using test::TreeConfig;
using test::TreeHarness;

// Which (value, record ID) pairs the index holds before the run and which
// the run brings.
struct Shape {
  const char* name;
  std::function<void(std::vector<std::pair<uint32_t, int32_t>>& before, std::vector<std::pair<uint32_t, int32_t>>& run,
                     bool unique)>
      make;
};

std::vector<Shape> Shapes() {
  return {
      {"behind every key (ascending appends)",
       [](auto& before, auto& run, bool) {
         for (uint32_t i = 1; i <= 300; ++i) before.push_back({i, int32_t(i)});
         for (uint32_t i = 301; i <= 2300; ++i) run.push_back({i, int32_t(i)});
       }},
      {"before every key (first leaf, new separators on every level)",
       [](auto& before, auto& run, bool) {
         for (uint32_t i = 1001; i <= 1600; ++i) before.push_back({i, int32_t(i)});
         for (uint32_t i = 1; i <= 700; ++i) run.push_back({i, int32_t(i)});
       }},
      {"among the keys (every other value)",
       [](auto& before, auto& run, bool) {
         for (uint32_t i = 2; i <= 2400; i += 2) before.push_back({i, int32_t(i)});
         for (uint32_t i = 1; i <= 2400; i += 2) run.push_back({i, int32_t(i)});
       }},
      {"one leaf split many times",
       [](auto& before, auto& run, bool) {
         for (uint32_t i = 0; i < 40; ++i) before.push_back({i * 100000, int32_t(i + 1)});
         for (uint32_t i = 1; i <= 3000; ++i) run.push_back({500000 + i, int32_t(100 + i)});
       }},
      {"sparse keys into a large index",
       [](auto& before, auto& run, bool) {
         std::mt19937 rng(7);
         std::set<uint32_t> used;
         for (int32_t id = 1; id <= 3000; ++id) {
           uint32_t v;
           do v = rng() % 1000000;
           while (!used.insert(v).second);
           (id <= 2500 ? before : run).push_back({v, id});
         }
       }},
      {"equal values told apart by the record ID",
       [](auto& before, auto& run, bool unique) {
         // Unique indexes hold each value once: the run then takes the values
         // between.
         int32_t id = 1;
         for (uint32_t v = 0; v < 20; ++v)
           for (uint32_t k = 0; k < (unique ? 1u : 30u); ++k) before.push_back({v * 2, id++});
         for (uint32_t v = 0; v < 20; ++v)
           for (uint32_t k = 0; k < (unique ? 1u : 60u); ++k) run.push_back({v * 2 + (unique ? 1 : 0), id++});
       }},
      {"an empty index (built bottom-up, in several windows)",
       [](auto&, auto& run, bool) {
         for (uint32_t i = 1; i <= 9000; ++i) run.push_back({(i * 7919u) % 100000, int32_t(i)});
       }},
      {"a single key",
       [](auto& before, auto& run, bool) {
         for (uint32_t i = 1; i <= 500; ++i) before.push_back({i * 2, int32_t(i)});
         run.push_back({501, 999});
       }},
  };
}

// Text of a value: a letter run of value-dependent length, then the number,
// so that keys share leading bytes and end in zeros of varying count.
std::string TextOf(uint32_t v, uint16_t string_size) {
  const uint32_t room = string_size - 1u;
  const uint32_t letters = room > 12 ? (v / 1000) % (room - 12 + 1) : 0;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09u", v);
  return std::string(letters, 'k') + digits;
}

TEST(BTreeRuns, RunInsertsAnswerAsSingleInserts) {
  const std::vector<std::pair<const char*, TreeConfig>> formats = {
      {"1024 unique raw", {1024, true, 0, 20}},
      {"1024 unique raw wide", {1024, true, 0, 219}},
      {"1024 non-unique comp 1", {1024, false, 1, 40}},
      {"1024 unique comp 2", {1024, true, 2, 40}},
      {"1024 non-unique comp 3", {1024, false, 3, 40}},
      {"1024 non-unique comp 3 no counts", {1024, false, 3, 60, true}},
      {"2048 non-unique raw descending", {2048, false, 0, 30, false, true}},
      {"4096 unique comp 3 locale", {4096, true, 3, 30, false, false, 1033}},
      {"16384 non-unique comp 3", {16384, false, 3, 20}},
  };
  for (const auto& [format_name, format] : formats) {
    for (const Shape& shape : Shapes()) {
      SCOPED_TRACE(testing::Message() << format_name << " / " << shape.name);
      TreeConfig c = format;
      c.cache_bytes = 1u << 26;  // the whole tree stays cached until the reopen
      TreeHarness single(c);
      c.expanded_pages = 16;  // and the run's tree keeps most of it parked
      TreeHarness runs(c);
      ASSERT_TRUE(runs.SetupLoaded());
      std::vector<std::pair<uint32_t, int32_t>> before, added;
      shape.make(before, added, c.unique);
      for (const auto& [v, id] : before) {
        const auto key = single.Key(TextOf(v, c.string_size), id);
        single.Tree().InsertKey(key.data(), id);
        runs.Tree().InsertKey(key.data(), id);
      }
      SortedKeyRun run(runs.KeyLength());
      for (const auto& [v, id] : added) {
        const auto key = single.Key(TextOf(v, c.string_size), id);
        single.Tree().InsertKey(key.data(), id);
        run.Add(key.data(), id);
      }
      runs.Tree().SortKeys(run);
      runs.Tree().AddSortedKeys(run);
      const int64_t total = int64_t(before.size() + added.size());
      const int64_t slots = 1000000;
      ASSERT_TRUE(runs.Tree().VerifyIndex(total, slots));
      ExpectSameEntries(runs, single, !c.no_subtree_counts, total);
      // The encoded sizes kept in memory are those the pages decode to.
      std::vector<std::pair<int32_t, uint32_t>> used;
      BTreePosition pos;
      for (bool ok = runs.Tree().First(pos); ok; ok = runs.Tree().Next(pos))
        if (used.empty() || used.back().first != pos.page)
          used.push_back({pos.page, runs.Page(pos.page)->GetUsedBytes()});
      runs.Reopen();
      for (const auto& [page, bytes] : used) ASSERT_EQ(bytes, runs.Page(page)->GetUsedBytes()) << page;
      ASSERT_TRUE(runs.Tree().VerifyIndex(total, slots));
      ExpectSameEntries(runs, single, !c.no_subtree_counts, total);
      // Every key of the run is found, and the tree gives them all back.
      for (size_t i = 0; i < run.Size(); ++i) ASSERT_TRUE(runs.Tree().FindExactKey(run.Key(i)));
      for (size_t i = 0; i < run.Size(); ++i) runs.Tree().RemoveKey(run.Key(i));
      ASSERT_TRUE(runs.Tree().VerifyIndex(int64_t(before.size()), slots));
    }
  }
}

// Keys that all land behind the last one fill their pages, as single
// ascending inserts do, batch after batch.
TEST(BTreeRuns, AppendedRunsLeaveFullPages) {
  for (uint8_t compression : {uint8_t(0), uint8_t(3)}) {
    SCOPED_TRACE(int(compression));
    TreeConfig c;
    c.compression = compression;
    c.unique = false;
    TreeHarness h(c);
    uint32_t next = 100;
    for (int batch = 0; batch < 5; ++batch) {
      SortedKeyRun run(h.KeyLength());
      for (int i = 0; i < 400; ++i, ++next) run.Add(h.Key(NumberText(next), int32_t(next)).data(), int32_t(next));
      h.Tree().SortKeys(run);
      h.Tree().AddSortedKeys(run);
    }
    ASSERT_TRUE(h.Tree().VerifyIndex(2000, 100000));
    const uint32_t room = c.page_size - kPageHeaderSize;
    const uint32_t widest = h.KeyLength() + 6;
    std::vector<int32_t> leaves;
    BTreePosition pos;
    for (bool ok = h.Tree().First(pos); ok; ok = h.Tree().Next(pos))
      if (leaves.empty() || leaves.back() != pos.page) leaves.push_back(pos.page);
    ASSERT_GT(leaves.size(), 20u);
    for (size_t i = 0; i + 1 < leaves.size(); ++i) {
      auto page = h.Page(leaves[i]);
      if (compression == 0)
        EXPECT_GE(page->GetEntryCount() + 1, page->GetMaxKeys()) << i;
      else
        EXPECT_GT(page->GetUsedBytes() + widest, room) << i;
    }
  }
}

// A run of keys compared as their bytes comes out in the order a stable
// sort of the bytes gives: equal keys in the order they came in, whatever
// the key's length, however many bytes the keys share, and after entries
// were dropped or kept.
TEST(BTreeRuns, ByteSortKeepsArrivalOrderOfEqualKeys) {
  struct Case {
    const char* name;
    uint16_t key_length;
    size_t count;
    uint32_t distinct;   // values drawn from 0 .. distinct - 1
    bool shared_prefix;  // every key starts with the same bytes
  };
  const Case cases[] = {
      {"one byte, many equal", 1, 3000, 5, false},
      {"four bytes, few equal", 4, 2000, 1u << 30, false},
      {"eight bytes, shared prefix", 8, 2500, 5000, true},
      {"eight bytes, all equal", 8, 500, 1, false},
      {"ten bytes, tail decides", 10, 2000, 300, true},
      {"twelve bytes, random", 12, 3000, 1u << 31, false},
      {"sixteen bytes, equal heads", 16, 1500, 40, true},
      // Long keys whose heads tie in large groups: sorted word by word down
      // the key, the last word only partly filled.
      {"twenty bytes, tail word decides", 20, 4000, 700, true},
      {"forty-four bytes, many equal", 44, 5000, 60, true},
      {"forty-four bytes, head and tail differ", 44, 6000, 1u << 20, false},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t kl = c.key_length;
    std::vector<std::vector<uint8_t>> keys;
    SortedKeyRun run(c.key_length);
    for (size_t i = 0; i < c.count; ++i) {
      std::vector<uint8_t> key(kl, 0xA5);
      const uint32_t v = uint32_t(random() % c.distinct);
      // The value goes into the key's last bytes (a shared prefix) or is
      // spread over all of it.
      for (size_t b = 0; b < std::min<size_t>(kl, 4); ++b) {
        const uint8_t byte = uint8_t(v >> (8 * b));
        if (c.shared_prefix)
          key[kl - 1 - b] = byte;
        else
          key[b] = byte, key[kl - 1 - b] ^= byte;
      }
      keys.push_back(key);
      run.Add(key.data(), int32_t(i + 1));
    }
    // One dropped at the end, every seventh left out: the run's order is
    // then no longer the order of its entries in memory.
    run.DropLast();
    keys.pop_back();
    std::vector<bool> keep(keys.size());
    for (size_t i = 0; i < keep.size(); ++i) keep[i] = i % 7 != 3;
    run.Keep(keep);
    std::vector<size_t> expected;
    for (size_t i = 0; i < keys.size(); ++i)
      if (keep[i]) expected.push_back(i);
    std::stable_sort(expected.begin(), expected.end(),
                     [&](size_t a, size_t b) { return std::memcmp(keys[a].data(), keys[b].data(), kl) < 0; });
    ASSERT_TRUE(run.SortBytes());
    ASSERT_EQ(run.Size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(run.Number(i), int32_t(expected[i] + 1)) << i;
      ASSERT_EQ(std::memcmp(run.Key(i), keys[expected[i]].data(), kl), 0) << i;
    }
  }
}

// A run longer than one of its chunks reads back every entry where it was
// put: in the order they came, after dropping the last entry across a
// chunk's edge, after a byte sort or a sort by a comparison, and after
// entries were left out.
TEST(BTreeRuns, LongRunsKeepEveryEntryAcrossTheirChunks) {
  struct Case {
    const char* name;
    size_t count;
    bool ascending;  // keys rising with the entries, else drawn at random
    bool byte_sort;  // SortBytes, else Sort by the keys' bytes
    bool keep_some;  // every fifth entry left out before the sort
  };
  const Case cases[] = {
      {"rising, byte sort", 10000, true, true, false},
      {"random, byte sort", 9000, false, true, false},
      {"random, compared", 9000, false, false, false},
      {"random, some left out", 12000, false, true, true},
      {"rising, some left out, compared", 8193, true, false, true},
  };
  constexpr uint16_t kKeyLength = 6;
  std::mt19937 random(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortedKeyRun run(kKeyLength);
    std::vector<std::array<uint8_t, kKeyLength>> keys;
    auto add = [&](size_t i) {
      const uint32_t v = c.ascending ? uint32_t(i) : uint32_t(random() % 5000);
      std::array<uint8_t, kKeyLength> key{};
      for (int b = 0; b < 4; ++b) key[size_t(b)] = uint8_t(v >> (24 - 8 * b));
      key[4] = uint8_t(i);
      key[5] = 0x5A;
      keys.push_back(key);
      run.Add(key.data(), int32_t(i + 1));
    };
    for (size_t i = 0; i < 4097; ++i) add(i);
    run.DropLast();  // the only entry of the second chunk
    keys.pop_back();
    for (size_t i = keys.size(); i < c.count; ++i) add(i);
    ASSERT_EQ(run.Size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(std::memcmp(run.Key(i), keys[i].data(), kKeyLength), 0) << i;
      ASSERT_EQ(run.Number(i), int32_t(i + 1)) << i;
    }
    std::vector<size_t> expected;
    std::vector<bool> keep(keys.size(), true);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (c.keep_some && i % 5 == 2) keep[i] = false;
      if (keep[i]) expected.push_back(i);
    }
    if (c.keep_some) run.Keep(keep);
    std::stable_sort(expected.begin(), expected.end(),
                     [&](size_t a, size_t b) { return std::memcmp(keys[a].data(), keys[b].data(), kKeyLength) < 0; });
    if (c.byte_sort)
      ASSERT_TRUE(run.SortBytes());
    else
      run.Sort([&](const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, kKeyLength) < 0; });
    ASSERT_EQ(run.Size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(run.Number(i), int32_t(expected[i] + 1)) << i;
      ASSERT_EQ(std::memcmp(run.Key(i), keys[expected[i]].data(), kKeyLength), 0) << i;
    }
  }
}

}  // namespace
}  // namespace kvdb

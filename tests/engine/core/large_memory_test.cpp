#include "engine/core/large_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace kvdb {
namespace {

// Writes a pattern over the whole of `n` bytes and reads it back.
bool HoldsWhatIsWritten(uint8_t* p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(seed + i * 7);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != uint8_t(seed + i * 7)) return false;
  return true;
}

TEST(LargeMemoryTest, FilledBuffersOfEverySizeHoldTheirBytes) {
  struct Case {
    size_t size;
    bool huge_aligned;
  };
  const Case cases[] = {{1, false},
                        {4096, false},
                        {(size_t(256) << 10) - 1, false},
                        {size_t(256) << 10, false},
                        {kHugePageBytes - 1, false},
                        {kHugePageBytes, true},
                        {kHugePageBytes * 2 + 12345, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto* p = static_cast<uint8_t*>(AllocateFilled(c.size));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(HoldsWhatIsWritten(p, c.size, uint8_t(c.size)));
    if (c.huge_aligned) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHugePageBytes, 0u);
    FreeFilled(p, c.size);
  }
  // A vector over the allocator grows across all three kinds and keeps its
  // elements.
  std::vector<uint32_t, FilledAllocator<uint32_t>> v;
  for (uint32_t i = 0; i < (3u << 20) / 4; ++i) v.push_back(i);
  for (uint32_t i = 0; i < v.size(); i += 4099) ASSERT_EQ(v[i], i);
}

TEST(LargeMemoryTest, PoolBlocksAreKeptForTheNextTakerUpToTheLimit) {
  const PoolCounts before = PoolBlockCounts();
  std::vector<PoolBlock> blocks;
  std::set<uint8_t*> seen;
  const size_t n = kKeptPoolBlocks + 40;
  for (size_t i = 0; i < n; ++i) {
    blocks.push_back(TakePoolBlock());
    ASSERT_TRUE(seen.insert(blocks.back().get()).second) << "a block handed out twice";
    ASSERT_EQ(reinterpret_cast<uintptr_t>(blocks.back().get()) % 4096, 0u);
  }
  // Blocks do not overlap and hold all of their bytes.
  for (size_t i = 0; i < n; i += 37) ASSERT_TRUE(HoldsWhatIsWritten(blocks[i].get(), kPoolBlockBytes, uint8_t(i)));
  EXPECT_EQ(PoolBlockCounts().out, before.out + n);

  GivePoolBlocks(blocks);
  EXPECT_TRUE(blocks.empty());
  PoolCounts after = PoolBlockCounts();
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(after.kept, kKeptPoolBlocks) << "memory beyond the kept blocks goes back";

  // Taking them again makes no new slab: kept blocks first, then the
  // addresses whose memory went back, which are usable again.
  const size_t slabs = after.slabs;
  for (size_t i = 0; i < n; ++i) {
    blocks.push_back(TakePoolBlock());
    ASSERT_TRUE(seen.count(blocks.back().get()));
  }
  for (size_t i = 0; i < n; i += 13) ASSERT_TRUE(HoldsWhatIsWritten(blocks[i].get(), kPoolBlockBytes, uint8_t(i + 1)));
  EXPECT_EQ(PoolBlockCounts().slabs, slabs);
  // A block alone goes back when its owner goes.
  blocks.pop_back();
  EXPECT_EQ(PoolBlockCounts().out, before.out + n - 1);
  blocks.clear();
  EXPECT_EQ(PoolBlockCounts().out, before.out);
}

// A process whose pool is still small cuts its blocks in small pages, but a
// taker that already holds many blocks gets its next ones from a huge page
// at once, and the small slab goes on for the other takers. Run in a process
// of its own, whose pool is fresh.
TEST(LargeMemoryTest, ATakerOfManyBlocksGetsThemInHugePagesWhileThePoolIsSmall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    int failed = 0;
    auto check = [&](bool ok) {
      ++failed;
      if (!ok) std::_Exit(failed);
    };
    check(PoolBlockCounts().slabs == 0);
    PoolBlock small = TakePoolBlock();
    check(PoolBlockCounts().slabs == 1 && PoolBlockCounts().huge_slabs == 0);
    std::vector<PoolBlock> many;
    for (size_t i = 0; i < kHugePageBytes / kPoolBlockBytes; ++i) many.push_back(TakePoolBlock(true));
    check(PoolBlockCounts().slabs == 2 && PoolBlockCounts().huge_slabs == 1);
    check(reinterpret_cast<uintptr_t>(many[0].get()) % kHugePageBytes == 0);
    for (size_t i = 1; i < many.size(); ++i) check(many[i].get() == many[0].get() + i * kPoolBlockBytes);
    check(HoldsWhatIsWritten(many.back().get(), kPoolBlockBytes, 9));
    PoolBlock next = TakePoolBlock();
    check(next.get() == small.get() + kPoolBlockBytes);
    check(PoolBlockCounts().slabs == 2);
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(LargeMemoryTest, FilledBytesComeFromThePoolOnlyWhenTheyTakeMostOfABlock) {
  const struct {
    size_t size;
    bool pooled;
  } cases[] = {{100, false},
               {kPoolBlockBytes / 4, false},
               {kPoolBlockBytes / 4 + 1, true},
               {kPoolBlockBytes, true},
               {kPoolBlockBytes + 1, false},
               {size_t(300) << 10, false},
               {size_t(3) << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const size_t out = PoolBlockCounts().out;
    FilledBytes bytes(c.size);
    EXPECT_EQ(PoolBlockCounts().out, out + (c.pooled ? 1 : 0));
    EXPECT_TRUE(HoldsWhatIsWritten(bytes.get(), c.size, 3));
    // A move hands the bytes over; the moved-from one frees nothing.
    FilledBytes moved(std::move(bytes));
    EXPECT_EQ(bytes.get(), nullptr);
    FilledBytes other(100);
    other = std::move(moved);
    EXPECT_TRUE(HoldsWhatIsWritten(other.get(), c.size, 5));
    other = FilledBytes();
    EXPECT_EQ(PoolBlockCounts().out, out);
  }
}

TEST(LargeMemoryTest, ThreadsTakeAndGiveBlocksWithoutSharingOne) {
  const size_t out = PoolBlockCounts().out;
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 50; ++round) {
        std::vector<PoolBlock> mine;
        for (int i = 0; i < 20; ++i) {
          mine.push_back(TakePoolBlock());
          std::memset(mine.back().get(), t + 1, kPoolBlockBytes);
        }
        for (const PoolBlock& b : mine)
          for (size_t at = 0; at < kPoolBlockBytes; at += 4093)
            if (b[at] != uint8_t(t + 1)) ++failures[size_t(t)];
        if (round % 2 == 0)
          GivePoolBlocks(mine);
        else
          mine.clear();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_EQ(PoolBlockCounts().out, out);
}

}  // namespace
}  // namespace kvdb

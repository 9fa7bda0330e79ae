// BLOB chains as the cursor reads and writes them: loads that notice a chain
// rewritten by another session, one-pass rewrites that reuse the old chain in
// order and never touch a block of another chain, and frees that stop where a
// chain stops being theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "engine/core/error_codes.h"
#include "engine/storage/blob_file.h"
#include "tests/engine/storage/engine_file_fixture.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::FakeCursor;
using test::FakeTable;
using test::RaisedCode;
using Read = TBlobFile::ChainRead;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13);
  return v;
}

class BlobChainTest : public testing::Test {
 protected:
  // 64-byte blocks: 46 data bytes each.
  // In memory, the file's bytes live in the process (a canned result's
  // BLOBs): blocks the cache does not hold are read where they lie.
  std::unique_ptr<TBlobFile> Create(bool in_memory = false) {
    auto f = std::make_unique<TBlobFile>(&table_);
    f->SetBlockSize(64);
    f->SetInMemory(in_memory);
    f->SetFileName(path_);
    f->CreateFile();
    f->WriteHeader(true);
    return f;
  }
  std::unique_ptr<TBlobFile> Reopen(bool in_memory = false) {
    auto f = std::make_unique<TBlobFile>(&table_);
    f->SetBlockSize(64);
    f->SetInMemory(in_memory);
    f->SetFileName(path_);
    f->Open();
    return f;
  }
  static void Save(TBlobFile& f) {
    f.FlushBuffers(false);
    f.WriteHeader(true);
  }
  static std::vector<int32_t> ChainBlocks(TBlobFile& f, int32_t first) {
    std::vector<int32_t> blocks;
    for (int32_t n = first; n != 0 && blocks.size() < 1000;) {
      blocks.push_back(n);
      TBlock* b = f.GetBlock(nullptr, uint32_t(n));
      n = b->GetNextBlock();
      f.ReleaseBuffer(b);
    }
    return blocks;
  }
  static void SetNext(TBlobFile& f, int32_t block, int32_t next) {
    TBlock* b = f.GetBlock(nullptr, uint32_t(block));
    b->SetNextBlock(next);
    f.ReleaseBuffer(b);
  }
  static std::vector<uint8_t> Load(TBlobFile& f, int32_t first, uint32_t serial) {
    std::vector<uint8_t> out;
    EXPECT_EQ(f.LoadChain(nullptr, first, serial, out), Read::kOk);
    return out;
  }

  test::TempDir dir_;
  std::string path_ = dir_.File("t.blb");
  FakeTable table_;
};

TEST_F(BlobChainTest, RewriteKeepsTheFirstBlockAndReusesTheOldChainInItsOrder) {
  auto f = Create();
  const auto three = Pattern(120, 1);
  ASSERT_EQ(f->RewriteChain(nullptr, 0, 0, 5, three.data(), 120), 1);
  f->FreeOwnedChain(nullptr, 1, 5);
  EXPECT_EQ(f->GetFreeBlock(), 3);  // freed in chain order: the last is the head
  // A new chain takes the free blocks from the head: 3, 2, 1.
  const int32_t first = f->RewriteChain(nullptr, 0, 0, 8, three.data(), 120);
  ASSERT_EQ(ChainBlocks(*f, first), (std::vector<int32_t>{3, 2, 1}));

  // Shorter: the first block stays, the other two join the free chain.
  const auto one = Pattern(40, 7);
  EXPECT_EQ(f->RewriteChain(nullptr, first, 8, 9, one.data(), 40), 3);
  EXPECT_EQ(Load(*f, 3, 9), one);
  EXPECT_EQ(f->GetFreeBlock(), 1);
  EXPECT_EQ(f->GetBufferCount(), 3u);

  // Longer: the old block first, then the free ones, then the file grows.
  const auto five = Pattern(46 * 4 + 3, 9);
  EXPECT_EQ(f->RewriteChain(nullptr, 3, 9, 10, five.data(), uint32_t(five.size())), 3);
  EXPECT_EQ(ChainBlocks(*f, 3), (std::vector<int32_t>{3, 1, 2, 4, 5}));
  Save(*f);
  f.reset();
  auto g = Reopen();
  EXPECT_EQ(Load(*g, 3, 10), five);
  std::vector<uint8_t> out;
  EXPECT_EQ(g->LoadChain(nullptr, 3, 9, out), Read::kRewritten);

  // Empty: the whole chain goes to the free chain, no first block is left.
  EXPECT_EQ(g->RewriteChain(nullptr, 3, 10, 11, nullptr, 0), 0);
  EXPECT_EQ(g->GetFreeBlock(), 5);
  EXPECT_EQ(ChainBlocks(*g, 5).size(), 5u);  // the free chain holds all five
}

TEST_F(BlobChainTest, RewriteAndFreeNeverTouchABlockOfAnotherChain) {
  auto f = Create();
  const auto a = Pattern(120, 1), b = Pattern(80, 2);
  ASSERT_EQ(f->RewriteChain(nullptr, 0, 0, 5, a.data(), 120), 1);  // 1 2 3
  ASSERT_EQ(f->RewriteChain(nullptr, 0, 0, 6, b.data(), 80), 4);   // 4 5
  // A's second block is linked into B: the rewrite stops reusing there.
  SetNext(*f, 2, 4);
  const auto longer = Pattern(46 * 4, 3);
  EXPECT_EQ(f->RewriteChain(nullptr, 1, 5, 7, longer.data(), uint32_t(longer.size())), 1);
  EXPECT_EQ(ChainBlocks(*f, 1), (std::vector<int32_t>{1, 2, 6, 7}));
  EXPECT_EQ(Load(*f, 1, 7), longer);
  EXPECT_EQ(Load(*f, 4, 6), b);

  // A first block that carries another serial is no longer the caller's
  // chain: the bytes go to a new chain and B stays as it is.
  EXPECT_EQ(f->RewriteChain(nullptr, 4, 5, 8, a.data(), 120), 8);
  EXPECT_EQ(Load(*f, 4, 6), b);

  // Freeing follows only the owner's blocks: a link into B, a loop back to
  // its own head and a link outside the file all end the walk quietly.
  SetNext(*f, 9, 4);
  f->FreeOwnedChain(nullptr, 8, 8);
  EXPECT_EQ(Load(*f, 4, 6), b);
  for (int32_t bad : {1, 44}) {
    SCOPED_TRACE(bad);
    const int32_t c = f->RewriteChain(nullptr, 0, 0, 20 + uint32_t(bad), a.data(), 120);
    const auto blocks = ChainBlocks(*f, c);
    ASSERT_EQ(blocks.size(), 3u);
    SetNext(*f, blocks[2], bad == 1 ? c : bad);
    f->FreeOwnedChain(nullptr, c, 20 + uint32_t(bad));
  }
  EXPECT_EQ(Load(*f, 4, 6), b);
  EXPECT_EQ(Load(*f, 1, 7), longer);
}

TEST_F(BlobChainTest, AFreeChainThatLoopsIsNeverWrittenAsAChain) {
  auto f = Create();
  const auto a = Pattern(3 * 46, 1);
  ASSERT_EQ(f->RewriteChain(nullptr, 0, 0, 5, a.data(), uint32_t(a.size())), 1);
  f->FreeOwnedChain(nullptr, 1, 5);  // free chain 3 -> 2 -> 1
  SetNext(*f, 2, 3);                 // now 3 -> 2 -> 3 -> ...
  EXPECT_EQ(RaisedCode([&] { f->RewriteChain(nullptr, 0, 0, 6, a.data(), uint32_t(a.size())); }), KVDB_MEMOCORRUPT);
}

TEST_F(BlobChainTest, LoadTellsRewrittenFromDamaged) {
  const auto big = Pattern(120, 1);
  struct Case {
    const char* what;
    std::function<void(TBlobFile&)> damage;
    Read read;
    uint16_t code;
  };
  const Case cases[] = {
      {"sound", [](TBlobFile&) {}, Read::kOk, 0},
      {"head rewritten",
       [](TBlobFile& f) {
         TBlock* b = f.GetBlock(nullptr, 1);
         b->SetOwnerSerial(9);
         f.ReleaseBuffer(b);
       },
       Read::kRewritten, 0},
      {"middle rewritten",
       [](TBlobFile& f) {
         TBlock* b = f.GetBlock(nullptr, 2);
         b->SetOwnerSerial(9);
         f.ReleaseBuffer(b);
       },
       Read::kRewritten, 0},
      {"loop", [](TBlobFile& f) { SetNext(f, 2, 1); }, Read::kOk, KVDB_MEMOCORRUPT},
      {"link outside the file", [](TBlobFile& f) { SetNext(f, 2, 77); }, Read::kOk, KVDB_MEMOCORRUPT},
      {"negative link", [](TBlobFile& f) { SetNext(f, 1, -2); }, Read::kOk, KVDB_MEMOCORRUPT},
      {"ends early", [](TBlobFile& f) { SetNext(f, 2, 0); }, Read::kOk, KVDB_ENDOFBLOB},
      {"size beyond the file",
       [](TBlobFile& f) {
         TBlock* b = f.GetBlock(nullptr, 1);
         b->SetBlobSize(0x7FFFFFF0u);
         f.ReleaseBuffer(b);
       },
       Read::kOk, KVDB_MEMOCORRUPT},
      {"not a head",
       [](TBlobFile& f) {
         TBlock* b = f.GetBlock(nullptr, 1);
         b->SetPrevBlock(3);
         f.ReleaseBuffer(b);
       },
       Read::kOk, KVDB_MEMOCORRUPT},
  };
  // Each case as the cache holds the damaged blocks, and read again from the
  // file's bytes with nothing cached: from disk, and in place in memory.
  for (const bool in_memory : {false, true}) {
    for (const bool reopened : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (in_memory ? ", in memory" : ", on disk") +
                     (reopened ? ", nothing cached" : ", cached"));
        path_ = dir_.File(std::string(c.what) + (in_memory ? ".mem" : "") + ".blb");
        auto f = Create(in_memory);
        ASSERT_EQ(f->RewriteChain(nullptr, 0, 0, 5, big.data(), 120), 1);
        c.damage(*f);
        if (reopened) {
          Save(*f);
          f.reset();
          f = Reopen(in_memory);
        }
        std::vector<uint8_t> out;
        Read got = Read::kOk;
        EXPECT_EQ(RaisedCode([&] { got = f->LoadChain(nullptr, 1, 5, out); }), c.code);
        if (c.code == 0) EXPECT_EQ(got, c.read);
        if (c.code == 0 && c.read == Read::kOk) EXPECT_EQ(out, big);
        // Read in place, a chain leaves the cache as it found it.
        if (in_memory && reopened) EXPECT_EQ(f->CachedCount(), 0u);
      }
    }
  }
}

TEST_F(BlobChainTest, LoadStartsAgainWhenTheCacheWasDropped) {
  const auto big = Pattern(120, 1);
  for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "in memory" : "on disk");
    path_ = dir_.File(in_memory ? "restart.mem.blb" : "restart.blb");
    {
      auto f = Create(in_memory);
      ASSERT_EQ(f->RewriteChain(nullptr, 0, 0, 5, big.data(), 120), 1);
      Save(*f);
    }
    auto f = Reopen(in_memory);
    FakeCursor cursor;
    cursor.headers_changed = true;
    std::vector<uint8_t> out;
    EXPECT_EQ(f->LoadChain(&cursor, 1, 5, out), Read::kRestart);
    cursor.headers_changed = false;
    EXPECT_EQ(f->LoadChain(&cursor, 1, 5, out), Read::kOk);
    EXPECT_EQ(out, big);
  }
}

// Random rewrites and frees of many chains: every chain reads back, no block
// belongs to two chains, and chains plus free chain cover the file exactly.
TEST_F(BlobChainTest, StressRandomRewritesKeepChainsDisjoint) {
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  auto f = Create();
  struct Chain {
    int32_t first = 0;
    uint32_t serial = 0;
    std::vector<uint8_t> bytes;
  };
  std::vector<Chain> chains(12);
  uint32_t next_serial = 1;
  const long rounds = test::StressSize(20000, 800);
  for (long round = 0; round < rounds; ++round) {
    Chain& c = chains[rng() % chains.size()];
    if (rng() % 5 == 0) {
      f->FreeOwnedChain(nullptr, c.first, c.serial);
      c = Chain();
      continue;
    }
    const size_t size = rng() % 4 == 0 ? 0 : rng() % 400;
    std::vector<uint8_t> bytes = Pattern(size, uint8_t(rng()));
    const uint32_t serial = ++next_serial;
    c.first = f->RewriteChain(nullptr, c.first, c.serial, serial, bytes.data(), uint32_t(size));
    c.serial = serial;
    c.bytes = std::move(bytes);
    if (round % 97 == 0) Save(*f);
  }
  std::set<int32_t> used;
  for (const Chain& c : chains) {
    ASSERT_EQ(Load(*f, c.first, c.serial), c.bytes);
    for (int32_t n : ChainBlocks(*f, c.first)) ASSERT_TRUE(used.insert(n).second) << "block " << n << " shared";
  }
  const int32_t head = f->Header().free_block;
  for (int32_t n : ChainBlocks(*f, head)) ASSERT_TRUE(used.insert(n).second) << "free block " << n << " in use";
  EXPECT_EQ(used.size(), f->GetBufferCount());
}

}  // namespace
}  // namespace kvdb

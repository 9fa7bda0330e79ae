// BLOB file: header and block formats, chains written, read, shortened and
// freed, reuse of freed blocks, damaged chains, verify and repair, encryption.
#include "engine/storage/blob_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/large_memory.h"
#include "engine/storage/data_file.h"
#include "tests/engine/storage/damaged_copies.h"
#include "tests/engine/storage/engine_file_fixture.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::FakeCursor;
using test::FakeTable;
using test::RaisedCode;
using test::ReadFileBytes;
using test::WriteFileBytes;

// Byte i is seed + 7 * i modulo 256. Since 7 is odd the values repeat only after 256 bytes, so
// swapped or shifted blocks show: with seed 1 the first block starts with 1 and the second, at i =
// 46, with 67.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

// Gives each test a file of small blocks in its own folder, so a few dozen bytes are enough to
// make a chain. A test that needs a password passes its own table to Create and Reopen.
class BlobFileTest : public testing::Test {
 protected:
  std::unique_ptr<TBlobFile> Create(FakeTable* table = nullptr) {
    auto f = std::make_unique<TBlobFile>(table ? table : &table_);
    f->SetBlockSize(64);  // 46 data bytes a block
    f->SetFileName(path_);
    f->CreateFile();
    f->WriteHeader(true);
    return f;
  }
  std::unique_ptr<TBlobFile> Reopen(FakeTable* table = nullptr) {
    auto f = std::make_unique<TBlobFile>(table ? table : &table_);
    // The block size comes from the caller and must match the one the file was created with; it is
    // set before Open, which checks it.
    f->SetBlockSize(64);
    f->SetFileName(path_);
    f->Open();
    return f;
  }
  void Save(TBlobFile& f) {
    // The blocks are written first and the header that counts them afterwards.
    f.FlushBuffers(false);
    f.WriteHeader(true);
  }

  test::TempDir dir_;
  // The initializer uses dir_, so dir_ has to stay declared above it.
  std::string path_ = dir_.File("t.blb");
  FakeTable table_;
};

TEST_F(BlobFileTest, HeaderAndBlockFormats) {
  auto f = Create();
  f->Close();
  const std::vector<uint8_t> bytes = ReadFileBytes(path_);
  // A new file is a 512-byte header with no blocks after it.
  ASSERT_EQ(bytes.size(), 512u);
  EXPECT_EQ(bytes[8], 6);
  // The header keeps two block numbers: the head of the free chain at 25, where 0 means none, and
  // the next block to be added at 29, which is 1 while the file is empty.
  EXPECT_EQ(GetI32(bytes.data() + 25), 0);
  EXPECT_EQ(GetI32(bytes.data() + 29), 1);
  BlobFileHeader h;
  ASSERT_TRUE(h.DecodeFrom(bytes.data(), bytes.size()));
  // The flag is carried over by hand from byte 33, so that encoding the decoded header must give
  // back all 512 bytes.
  h.header_changed = bytes[33];
  uint8_t again[512];
  h.EncodeTo(again);
  EXPECT_EQ(0, std::memcmp(again, bytes.data(), 512));

  // The five fields take 18 bytes: 32-bit values at 0 and 4, a 16-bit one at 8, and 32-bit ones at
  // 10 and 14. That is why a 64-byte block has room for 46 data bytes.
  BlockHeader b{3, 9, 46, 77, 1000};
  uint8_t raw[18];
  b.EncodeTo(raw);
  EXPECT_EQ(GetI32(raw + 4), 9);
  EXPECT_EQ(GetU16(raw + 8), 46);
  EXPECT_EQ(GetU32(raw + 14), 1000u);
  BlockHeader c;
  c.DecodeFrom(raw);
  EXPECT_EQ(c.owner_serial, 77u);
}

TEST_F(BlobFileTest, ChainsAreWrittenReadShortenedAndFreed) {
  const auto big = Pattern(120, 1);  // three blocks of 46
  {
    auto f = Create();
    // A first block of 0 asks for a new chain, and 5 is the serial that a later read must present.
    // The 120 bytes are split into 46 + 46 + 28.
    int32_t first = f->WriteChain(nullptr, 0, 5, big.data(), uint32_t(big.size()));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(f->GetBufferCount(), 3u);
    Save(*f);
  }
  // The file is opened afresh, so the chain is now read from disk and not from the buffers that
  // wrote it.
  auto f = Reopen();
  EXPECT_EQ(f->ReadChain(nullptr, 1, 5), big);
  TBlock* b = f->GetBlock(nullptr, 1);
  // The head stores the length of the whole BLOB, while the used size counts the bytes in that one
  // block.
  EXPECT_EQ(b->GetBlobSize(), 120u);
  EXPECT_EQ(b->GetNextBlock(), 2);
  EXPECT_EQ(b->GetUsedSize(), 46u);
  f->ReleaseBuffer(b);

  // Shorter: the chain keeps its first block, the rest goes to the free chain.
  const auto small = Pattern(50, 9);
  // Fifty bytes need two blocks, 46 + 4, so block 3 is left over. The rewrite also passes the
  // chain to serial 6.
  int32_t first = f->WriteChain(nullptr, 1, 6, small.data(), uint32_t(small.size()));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(f->ReadChain(nullptr, first, 6), small);
  EXPECT_EQ(f->GetFreeBlock(), 3);
  // A new BLOB takes the freed block before the file grows.
  const auto other = Pattern(40, 3);
  int32_t second = f->WriteChain(nullptr, 0, 7, other.data(), uint32_t(other.size()));
  EXPECT_EQ(second, 3);
  EXPECT_EQ(f->GetBufferCount(), 3u);
  f->FreeChain(nullptr, first);
  // The chain was 1, then 2. Each freed block becomes the new head of the free chain, so the last
  // one freed, block 2, is handed out next.
  EXPECT_EQ(f->GetFreeBlock(), 2);
  // Exactly two full blocks, 2 * 46, so the two free ones suffice and no empty third block may be
  // added.
  const auto again = Pattern(92, 4);
  int32_t third = f->WriteChain(nullptr, 0, 8, again.data(), uint32_t(again.size()));
  EXPECT_EQ(f->GetBufferCount(), 3u);
  EXPECT_EQ(f->ReadChain(nullptr, third, 8), again);
  // The chain in block 3 was in use throughout, so the reuse of 1 and 2 must not have touched it.
  EXPECT_EQ(f->ReadChain(nullptr, second, 7), other);
  EXPECT_EQ(f->WriteChain(nullptr, 0, 9, nullptr, 0), 0);  // an empty BLOB has no chain
  EXPECT_TRUE(f->ReadChain(nullptr, 0, 9).empty());
}

// Chains read in the order they lie share reads: a scan of one-block memos
// and a long chain each cost a read per window, and any order still gives
// every chain its own bytes.
TEST_F(BlobFileTest, ChainsReadInFileOrderShareWindows) {
  constexpr int kMemos = 40;
  // The long chain is written last, after forty memos of one block each, so it occupies blocks 41
  // to 60 in one run.
  const auto longest = Pattern(46 * 20, 5);  // twenty blocks
  std::vector<int32_t> firsts;
  {
    auto f = Create();
    for (int i = 0; i < kMemos; ++i) {
      const auto memo = Pattern(30, uint8_t(i));
      firsts.push_back(f->WriteChain(nullptr, 0, uint32_t(100 + i), memo.data(), uint32_t(memo.size())));
    }
    firsts.push_back(f->WriteChain(nullptr, 0, 99, longest.data(), uint32_t(longest.size())));
    Save(*f);
  }
  test::FakeCursor cursor;
  // The read-ahead allowance is set on the cursor, which is why these reads pass one instead of a
  // null pointer.
  cursor.blob_read_ahead = 1000;
  // Index kMemos stands for the long chain with serial 99; lower indexes are the memos with
  // serials from 100.
  auto read = [&](TBlobFile& f, int i) {
    std::vector<uint8_t> out;
    const uint32_t serial = i < kMemos ? uint32_t(100 + i) : 99u;
    EXPECT_EQ(f.LoadChain(&cursor, firsts[size_t(i)], serial, out), TBlobFile::ChainRead::kOk);
    EXPECT_EQ(out, i < kMemos ? Pattern(30, uint8_t(i)) : longest) << i;
  };
  {
    // A fresh object starts with an empty cache and its own count of window reads, so the three
    // parts do not help each other.
    auto f = Reopen();
    for (int i = 0; i < kMemos; ++i) read(*f, i);
    // Without shared windows the forty memos would cost forty reads.
    EXPECT_LE(f->WindowReads(), 3u);
  }
  {
    auto f = Reopen();
    read(*f, kMemos);
    EXPECT_LE(f->WindowReads(), 2u);
  }
  {
    auto f = Reopen();
    // Starts with the long chain and goes backwards in steps of three, then forwards in steps of
    // seven. The number of reads is left open here; the bytes must still be right.
    for (int i = kMemos; i >= 0; i -= 3) read(*f, i);
    for (int i = 1; i < kMemos; i += 7) read(*f, i);
  }
}

// A walk through a file larger than the cache, in file order, reuses the
// buffers it loaded before it takes fresh ones; a reused buffer never hands
// out bytes of the memo it held before, whatever the lengths. A file the
// cache holds whole keeps every block it read.
TEST_F(BlobFileTest, AWalkInFileOrderReusesItsOwnBuffers) {
  struct Case {
    const char* name;
    int memos;
    bool larger_than_cache;
  };
  // Lengths run through 1 to 150 once in every 150 memos, and such a round takes 46 * 1 + 46 * 2 +
  // 46 * 3 + 12 * 4 = 324 blocks. The 900 memos therefore fill 1,944 blocks, while 60 need at most
  // 240.
  const Case cases[] = {{"larger than the cache", 900, true}, {"held whole", 60, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lengths from one byte to a few blocks, none a multiple of the others,
    // so that each block is refilled by memos of other lengths.
    auto memo = [](int i) { return Pattern(size_t(1 + (i * 37) % 150), uint8_t(i)); };
    std::vector<int32_t> firsts;
    {
      auto f = Create();
      for (int i = 0; i < c.memos; ++i) {
        const auto m = memo(i);
        firsts.push_back(f->WriteChain(nullptr, 0, uint32_t(100 + i), m.data(), uint32_t(m.size())));
      }
      Save(*f);
    }
    test::FakeCursor cursor;
    cursor.blob_read_ahead = 1000;
    auto read = [&](TBlobFile& f, int i) {
      std::vector<uint8_t> out;
      // ASSERT returns from the lambda alone, so a failed read skips its comparison but the walk
      // goes on.
      ASSERT_EQ(f.LoadChain(&cursor, firsts[size_t(i)], uint32_t(100 + i), out), TBlobFile::ChainRead::kOk);
      EXPECT_EQ(out, memo(i)) << i;
    };
    auto f = Reopen();
    // Checks that the case still has the size its name claims; a change of the cache's capacity
    // would otherwise leave the test proving nothing.
    ASSERT_EQ(f->GetBufferCount() > f->CacheCapacity(), c.larger_than_cache);
    // The second pass begins with buffers that hold the end of the file, so stale bytes would show
    // up when the first memos are read again.
    for (int pass = 0; pass < 2; ++pass)
      for (int i = 0; i < c.memos; ++i) read(*f, i);
    if (c.larger_than_cache)
      EXPECT_LT(f->CachedCount(), f->CacheCapacity());
    else
      EXPECT_EQ(f->CachedCount(), f->GetBufferCount());
    // Out of order and backwards, through the same buffers.
    for (int i = c.memos - 1; i >= 0; i -= 2) read(*f, i);
    for (int i = 0; i < c.memos; i += 5) read(*f, i);
    // Reading out of order may take more buffers than the walk did, but never more than the
    // capacity.
    EXPECT_LE(f->CachedCount(), f->CacheCapacity());
  }
}

TEST_F(BlobFileTest, DamagedChainsAreCorruptOrEndEarly) {
  const auto big = Pattern(120, 1);
  auto f = Create();
  // Makes the chain 1, 2, 3, which the checks below address by number.
  ASSERT_EQ(f->WriteChain(nullptr, 0, 5, big.data(), uint32_t(big.size())), 1);
  EXPECT_EQ(RaisedCode([&] { f->ReadChain(nullptr, 1, 6); }), KVDB_MEMOCORRUPT);  // another serial
  EXPECT_EQ(RaisedCode([&] { f->ReadChain(nullptr, 2, 5); }), KVDB_MEMOCORRUPT);  // not a chain head
  EXPECT_EQ(RaisedCode([&] { f->ReadChain(nullptr, 9, 5); }), KVDB_MEMOCORRUPT);  // outside the file

  struct Case {
    const char* what;
    int32_t next_of_2;
    // The code expected from reading the chain; the next field is the one for both rewriting and
    // freeing it. A value of 0 means that nothing is raised.
    uint16_t read;
    uint16_t write;
  };
  const Case cases[] = {
      {"loop back to the head", 1, KVDB_MEMOCORRUPT, KVDB_MEMOCORRUPT},
      {"link outside the file", 44, KVDB_MEMOCORRUPT, KVDB_MEMOCORRUPT},
      {"chain ends early", 0, KVDB_ENDOFBLOB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works in a file of its own, while f stays open on the first one for the free chain
    // check at the end.
    path_ = dir_.File(std::string(c.what) + ".blb");
    auto g = Create();
    ASSERT_EQ(g->WriteChain(nullptr, 0, 5, big.data(), uint32_t(big.size())), 1);
    TBlock* two = g->GetBlock(nullptr, 2);
    // Damages the link in the middle, so the head still looks right and the fault is met only
    // while following the chain.
    two->SetNextBlock(c.next_of_2);
    g->ReleaseBuffer(two);
    EXPECT_EQ(RaisedCode([&] { g->ReadChain(nullptr, 1, 5); }), c.read);
    // A hundred bytes take 46 + 46 + 8, so the rewrite has to go past block 2 and meets its link.
    // Where the chain just ends there, the rewrite takes another block and succeeds.
    EXPECT_EQ(RaisedCode([&] { g->WriteChain(nullptr, 1, 5, big.data(), 100); }), c.write);
    EXPECT_EQ(RaisedCode([&] { g->FreeChain(nullptr, 1); }), c.write);
  }
  // A free chain that loops on itself.
  TBlock* three = f->GetBlock(nullptr, 3);
  three->SetNextBlock(3);
  f->ReleaseBuffer(three);
  // Block 3 is now both the head of the free chain and its own successor, so taking it would offer
  // the same block again without end.
  f->SetFreeBlock(3);
  EXPECT_EQ(RaisedCode([&] { f->WriteChain(nullptr, 0, 11, big.data(), 10); }), KVDB_MEMOCORRUPT);
}

TEST_F(BlobFileTest, SeededBlockMutationsFailCleanly) {
  std::vector<std::pair<int32_t, uint32_t>> chains;  // first block, serial
  {
    auto f = Create();
    for (uint32_t serial = 1; serial <= 4; ++serial) {
      // The lengths are 80, 130, 180 and 230 bytes, which take 2, 3, 4 and 5 blocks, 14 in all.
      const auto bytes = Pattern(30 + 50 * serial, uint8_t(serial));
      chains.push_back({f->WriteChain(nullptr, 0, serial, bytes.data(), uint32_t(bytes.size())), serial});
    }
    Save(*f);
  }
  const std::vector<uint8_t> good = ReadFileBytes(path_);
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  const int rounds = int(test::StressSize(3000, 150));
  for (int round = 0; round < rounds; ++round) {
    std::vector<uint8_t> bytes = good;
    for (int i = 0; i < 2; ++i) {
      const size_t block = rng() % ((good.size() - 512) / 64);
      // Two mutations out of three fall in the 18-byte block header, where links, lengths and
      // serials are; the rest may hit any byte of the block.
      bytes[512 + block * 64 + (rng() % 3 ? rng() % 18 : rng() % 64)] = uint8_t(rng());
    }
    if (rng() % 4 == 0) bytes[25 + rng() % 8] = uint8_t(rng());  // the header's block numbers
    WriteFileBytes(path_, bytes);
    std::unique_ptr<TBlobFile> f;
    try {
      // A damaged header may already stop the open, and then HEADERCORRUPT is the one code
      // accepted.
      f = Reopen();
    } catch (const EKVDBEngineError& e) {
      ASSERT_EQ(e.ErrorCode(), KVDB_HEADERCORRUPT);
      continue;
    }
    // After a failure the loop goes on to the next chain in the same file object, so an error must
    // leave it fit for further use.
    for (auto [first, serial] : chains) {
      try {
        // The bytes are not compared, since a mutation inside the data cannot be noticed. What
        // counts is that the calls return or raise one of the codes below; any other exception
        // ends the test.
        f->ReadChain(nullptr, first, serial);
        const auto more = Pattern(120, 7);
        f->WriteChain(nullptr, first, serial, more.data(), uint32_t(more.size()));
        f->FreeChain(nullptr, first);
      } catch (const EKVDBEngineError& e) {
        ASSERT_TRUE(e.ErrorCode() == KVDB_MEMOCORRUPT || e.ErrorCode() == KVDB_ENDOFBLOB ||
                    e.ErrorCode() == KVDB_READERR || e.ErrorCode() == KVDB_TABLEFULL)
            << e.what();
      }
    }
  }
}

TEST_F(BlobFileTest, BlockDataAccessIsBounded) {
  auto f = Create();
  TBlock* b = f->GetBlock(nullptr, 1);
  // One byte more than the 46 a block has room for.
  std::vector<uint8_t> data(47, 1), out(47);
  EXPECT_EQ(RaisedCode([&] { b->WriteData(0, 47, data.data()); }), KVDB_INVALIDBLOBLEN);
  // The length alone would fit, but 10 + 40 = 50 passes the end of the block.
  EXPECT_EQ(RaisedCode([&] { b->WriteData(10, 40, data.data()); }), KVDB_INVALIDBLOBLEN);
  EXPECT_EQ(b->WriteData(6, 20, data.data()), 20u);
  // The used size is where the write ended, 6 + 20 = 26, not the number of bytes written.
  EXPECT_EQ(b->GetUsedSize(), 26u);
  // A read within the block's room is shortened to the used bytes, whereas the 47 below go past
  // the room and raise an error.
  EXPECT_EQ(b->ReadData(0, 46, out.data()), 26u);
  EXPECT_EQ(RaisedCode([&] { b->ReadData(0, 47, out.data()); }), KVDB_INVALIDBLOBLEN);
  f->ReleaseBuffer(b);
}

TEST_F(BlobFileTest, OpenChecksVersionAndSignature) {
  Create()->Close();
  const std::vector<uint8_t> good = ReadFileBytes(path_);
  // Byte 8 is the version. An older one is told apart from an unknown one, so callers see
  // different codes for the two.
  const test::FileDamage cases[] = {
      {"older version", [](std::vector<uint8_t>& b) { b[8] = 3; }, KVDB_OLDVERSION},
      {"unknown version", [](std::vector<uint8_t>& b) { b[8] = 99; }, KVDB_BADSIGNATURE},
      {"foreign signature", [](std::vector<uint8_t>& b) { b[24] ^= 2; }, KVDB_BADSIGNATURE},
      {"truncated header", [](std::vector<uint8_t>& b) { b.resize(20); }, KVDB_HEADERCORRUPT},
  };
  test::ForEachDamagedCopy(path_, good, cases, [&](const test::FileDamage& c) {
    TBlobFile f(&table_);
    f.SetBlockSize(64);
    f.SetFileName(path_);
    EXPECT_EQ(RaisedCode([&] { f.Open(); }), c.code);
  });
  // The intact bytes go back first, so the block size is all that is wrong with this open.
  WriteFileBytes(path_, good);
  TBlobFile f(&table_);
  f.SetBlockSize(70);  // not a multiple of 8
  f.SetFileName(path_);
  EXPECT_EQ(RaisedCode([&] { f.Open(); }), KVDB_HEADERCORRUPT);
}

TEST_F(BlobFileTest, VerifyAndRepairOfBlockCountsAndTheFreePointer) {
  struct Case {
    // The number of the next block to add, so 3 stands for two blocks and 4 for three.
    int32_t next_in_header;
    std::vector<std::string> verify_lines;
  };
  const Case cases[] = {
      {3, {"BLOB blocks not aligned on even block size boundaries"}},
      {4, {"BLOB blocks not aligned on even block size boundaries", "Physical BLOB block count not correct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next_in_header);
    {
      auto f = Create();
      const auto bytes = Pattern(138, 2);  // three blocks
      f->WriteChain(nullptr, 0, 1, bytes.data(), uint32_t(bytes.size()));
      Save(*f);
    }
    std::vector<uint8_t> bytes = ReadFileBytes(path_);
    // Leaves 512 + 128 + 32 = 672 bytes. Two whole blocks agree with a next block of 3, which
    // leaves the alignment as the sole complaint; with 4 the count is wrong as well.
    bytes.resize(512 + 64 * 2 + 32);  // 2.5 blocks
    PutI32(bytes.data() + 29, c.next_in_header);
    WriteFileBytes(path_, bytes);
    auto f = Reopen();
    FakeCursor log;
    // With true the header is checked and the faults are logged without being mended. With false
    // they are mended, and the result is still false because there were faults; the last check
    // then finds none.
    EXPECT_FALSE(f->RepairHeader(&log, true));
    EXPECT_EQ(log.lines, c.verify_lines);
    log.lines.clear();
    EXPECT_FALSE(f->RepairHeader(&log, false));
    // The half block is cut off, leaving the header and two blocks, 640 bytes.
    EXPECT_EQ(f->GetSize(), 512 + 128);
    EXPECT_EQ(f->GetBufferCount(), 2u);
    EXPECT_TRUE(f->RepairHeader(&log, true));
  }
  auto f = Create();
  const auto bytes = Pattern(138, 2);
  f->WriteChain(nullptr, 0, 1, bytes.data(), uint32_t(bytes.size()));
  Save(*f);
  // The file has three blocks, so 5 points past its end.
  f->SetFreeBlock(5);
  EXPECT_EQ(RaisedCode([&] { f->VerifyHeader(); }), KVDB_HEADERCORRUPT);
  FakeCursor log;
  EXPECT_FALSE(f->RepairHeader(&log, false));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Invalid free BLOB block pointer in header, error fixed"}));
  // The pointer is set to 0, which means an empty free chain, and not to some other block.
  EXPECT_EQ(f->Header().free_block, 0);
  EXPECT_NO_THROW(f->VerifyHeader());
}

TEST_F(BlobFileTest, EncryptedHeaderAndBlocksHoldNoPlainByte) {
  FakeTable secret;
  secret.SetPassword("hush");
  // With 51 bytes the note spans two blocks, so the read at the end deciphers both of them.
  const std::string text = "a secret note that should never be seen on the disk";
  {
    auto f = Create(&secret);
    f->WriteChain(nullptr, 0, 3, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
    Save(*f);
  }
  const std::vector<uint8_t> bytes = ReadFileBytes(path_);
  EXPECT_NE(bytes[8], 6);  // the version byte is ciphered with the rest
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("secret"), std::string::npos);
  // The same table, and with it the same password, is needed to read the header back.
  auto f = Reopen(&secret);
  auto back = f->ReadChain(nullptr, 1, 3);
  EXPECT_EQ(std::string(back.begin(), back.end()), text);
}

TEST_F(BlobFileTest, BlobBufferSizeAndCompression) {
  FieldDescriptor memo;
  memo.data_type = dtBlob;
  memo.blob_compression = 6;
  TBlobBuffer buffer(nullptr);
  // The buffer keeps a pointer to the descriptor, so memo must outlive it, and the level set to 0
  // further down takes effect without another assignment.
  buffer.field_ = &memo;
  buffer.SetSize(4000);
  EXPECT_TRUE(buffer.modified_);
  // Four thousand equal bytes compress well, so the smaller size checked below is certain.
  std::fill(buffer.contents_.begin(), buffer.contents_.end(), 'z');
  const auto original = buffer.contents_;
  buffer.Compress();
  EXPECT_LT(buffer.size_, 4000u);
  buffer.Decompress();
  EXPECT_EQ(buffer.contents_, original);
  buffer.AddRef();
  buffer.Release();
  buffer.Release();
  EXPECT_EQ(buffer.open_count_, 0);
  memo.blob_compression = 0;
  // At level 0 Compress leaves the contents as they are.
  buffer.Compress();
  EXPECT_EQ(buffer.size_, 4000u);
}

// Blocks past a quarter pool block's worth on the heap come from slabs of the
// block pool: many blocks cached at once keep their own bytes, and the slabs
// go back to the pool when the cache is emptied and when the file closes.
TEST_F(BlobFileTest, ManyCachedBlocksComeFromPoolSlabsGivenBackWhenEmptied) {
  constexpr uint32_t kBlocks = 40;
  // The pool is shared with everything else in the process, so the checks compare with this
  // starting count and not with zero.
  const size_t out_before = PoolBlockCounts().out;
  auto f = std::make_unique<TBlobFile>(&table_);
  f->SetBlockSize(4096);  // 4,078 data bytes: four on the heap, sixteen to a slab
  f->SetFileName(path_);
  f->CreateFile();
  const uint32_t room = f->GetBufferSize();
  // Gets all forty blocks before releasing any, so no two may share a buffer, and reads them back
  // only once the last has been filled. The slabs are counted while the blocks are still held; 0
  // is returned on wrong bytes, which fails the comparison with 3.
  auto hold_all = [&](bool write) {
    std::vector<TBlock*> blocks;
    bool ok = true;
    for (uint32_t n = 1; n <= kBlocks; ++n) {
      TBlock* b = f->GetBlock(nullptr, n);
      const auto bytes = Pattern(room, uint8_t(n));
      if (write) {
        b->WriteData(0, room, bytes.data());
      }
      blocks.push_back(b);
    }
    for (uint32_t n = 1; n <= kBlocks && ok; ++n) {
      std::vector<uint8_t> got(room);
      ok = blocks[n - 1]->ReadData(0, room, got.data()) == room && got == Pattern(room, uint8_t(n));
    }
    const size_t slabs = f->BlockSlabCount();
    for (TBlock* b : blocks) f->ReleaseBuffer(b);
    return ok ? slabs : size_t(0);
  };
  // Four blocks are on the heap and 36 are left for slabs of sixteen, which takes three: 16 + 16 +
  // 4.
  EXPECT_EQ(hold_all(true), 3u);
  EXPECT_EQ(f->SlabBlocksCached(), kBlocks - 4);
  EXPECT_EQ(PoolBlockCounts().out, out_before + 3);
  // The passes below empty the cache, so the blocks have to be on disk to be read again.
  Save(*f);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    f->FreeAllBuffers();
    EXPECT_EQ(f->BlockSlabCount(), 0u);
    EXPECT_EQ(PoolBlockCounts().out, out_before);
    EXPECT_EQ(hold_all(false), 3u);
  }
  // The last pass left its blocks cached, so closing the file has slabs to give back.
  f->Close();
  EXPECT_EQ(f->BlockSlabCount(), 0u);
  EXPECT_EQ(PoolBlockCounts().out, out_before);
}

}  // namespace
}  // namespace kvdb

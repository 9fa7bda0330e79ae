// File objects of both kinds: handle ids, positions and sizes, in-memory
// blocks, truncation, and byte-range locks that conflict between handles of
// one process and, for disk files, with other processes.
#include "engine/storage/file_object.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/large_memory.h"
#include "engine/core/os_services.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using kvdb::test::RunInChild;
using kvdb::test::TempDir;

enum class FileKind { kDisk, kMemory, kCompact };

// Every kind of file object behind one fixture: on disk, in memory in plain
// blocks, in memory with its pages kept compactly.
class FileObjectTest : public ::testing::TestWithParam<FileKind> {
 protected:
  std::unique_ptr<TBaseFile> Make(const std::string& name) {
    if (GetParam() == FileKind::kDisk) return std::make_unique<TPhysicalFile>(dir_.File(name));
    auto file = std::make_unique<TMemoryFile>(dir_.File(name));
    if (GetParam() == FileKind::kCompact) file->SetBudget(compact_budget_);
    return file;
  }
  // A created file of `size` bytes with byte i = i mod 251.
  std::unique_ptr<TBaseFile> MakeFilled(const std::string& name, int32_t size, int32_t* handle) {
    auto file = Make(name);
    *handle = file->CreateFile();
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i) bytes[size_t(i)] = uint8_t(i % 251);
    EXPECT_EQ(file->Write(uint32_t(*handle), bytes.data(), size), size);
    return file;
  }
  TempDir dir_;
  std::shared_ptr<TMemoryBudget> compact_budget_ =
      std::make_shared<TMemoryBudget>(int64_t(1) << 30, "", TPacking::kAlways);
};

TEST_P(FileObjectTest, HandleIdsCountUpAndCloseIndependently) {
  auto file = Make("h.dat");
  int32_t created = file->CreateFile();
  EXPECT_EQ(created, 1);
  int32_t second = file->OpenFile();
  EXPECT_EQ(second, 2);
  EXPECT_EQ(file->HandleCount(), 2);
  EXPECT_EQ(file->Write(2, "abc", 3), 3);
  file->CloseFile(1);
  file->CloseFile(99);  // unknown: ignored
  EXPECT_EQ(file->HandleCount(), 1);
  char buf[4] = {};
  EXPECT_EQ(file->Seek(2, 0, 0), 0);
  EXPECT_EQ(file->Read(2, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(file->Read(1, buf, 3), 0) << "a closed handle reads nothing";
  EXPECT_EQ(file->Seek(1, 0, 5), 0);
  EXPECT_EQ(file->OpenFile(), 3) << "ids are never reused";
}

TEST_P(FileObjectTest, PositionsAndSizes) {
  int32_t h;
  auto file = MakeFilled("p.dat", 150, &h);
  EXPECT_EQ(file->GetSize(), 150);
  std::vector<uint8_t> buf(200);
  EXPECT_EQ(file->Seek(uint32_t(h), 0, 90), 90);
  EXPECT_EQ(file->Read(uint32_t(h), buf.data(), 100), 60);
  EXPECT_EQ(buf[0], 90);
  EXPECT_EQ(file->Seek(uint32_t(h), 1, 0), 150);
  EXPECT_EQ(file->Seek(uint32_t(h), 0, 200), 200);
  EXPECT_EQ(file->Read(uint32_t(h), buf.data(), 10), 0);
  EXPECT_EQ(file->Seek(uint32_t(h), 2, -10), 140);
  EXPECT_EQ(file->ReadAt(uint32_t(h), 145, buf.data(), 10), 5);
  EXPECT_EQ(buf[4], 149);
  // Handles keep their own positions.
  int32_t other = file->OpenFile();
  EXPECT_EQ(file->Seek(uint32_t(other), 0, 10), 10);
  EXPECT_EQ(file->Seek(uint32_t(h), 1, 0), 150);
  EXPECT_EQ(file->Read(uint32_t(other), buf.data(), 1), 1);
  EXPECT_EQ(buf[0], 10);
}

TEST_P(FileObjectTest, ZeroByteWriteTruncatesAndTheGapReadsAsZeros) {
  int32_t h;
  auto file = MakeFilled("t.dat", 100, &h);
  file->Seek(uint32_t(h), 0, 40);
  EXPECT_EQ(file->Write(uint32_t(h), nullptr, 0), 0);
  EXPECT_EQ(file->GetSize(), 40);
  // Writing past the end again: the bytes between must be zeros, not the
  // old contents that the truncation dropped.
  EXPECT_EQ(file->WriteAt(uint32_t(h), 80, "z", 1), 1);
  EXPECT_EQ(file->GetSize(), 81);
  std::vector<uint8_t> buf(81);
  EXPECT_EQ(file->ReadAt(uint32_t(h), 0, buf.data(), 81), 81);
  EXPECT_EQ(buf[39], 39);
  for (int i = 40; i < 80; ++i) ASSERT_EQ(buf[size_t(i)], 0) << i;
  EXPECT_EQ(buf[80], 'z');
}

// Whatever once stood past the end, bytes the size grows over read as zeros:
// a size set further out, a gap left by a write beyond the end, within the
// blocks the file had and into blocks it gains.
TEST_P(FileObjectTest, BytesTheSizeGrowsOverReadAsZeros) {
  constexpr int32_t kFar = 70000;  // past the first block of a memory file
  struct Step {
    int32_t cut_to;    // truncate here first
    int32_t grow_to;   // then set the size here (0: no)
    int32_t write_at;  // or write one byte here (0: no)
  };
  const Step steps[] = {{10, kFar, 0}, {5, 0, kFar - 1}, {60000, 0, kFar + 100}, {0, 0, 3}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.cut_to);
    int32_t h;
    auto file = MakeFilled("z.dat", kFar + 200, &h);
    file->Seek(uint32_t(h), 0, step.cut_to);
    ASSERT_EQ(file->Write(uint32_t(h), nullptr, 0), 0);
    int32_t end = step.grow_to;
    if (step.grow_to > 0) {
      file->Seek(uint32_t(h), 0, step.grow_to);
      ASSERT_EQ(file->Write(uint32_t(h), nullptr, 0), 0);
    } else {
      ASSERT_EQ(file->WriteAt(uint32_t(h), step.write_at, "w", 1), 1);
      end = step.write_at;
    }
    std::vector<uint8_t> buf(size_t(end) + 1, 0xEE);
    const int32_t size = int32_t(file->GetSize());
    ASSERT_EQ(size, step.grow_to > 0 ? end : end + 1);
    ASSERT_EQ(file->ReadAt(uint32_t(h), 0, buf.data(), size), size);
    for (int32_t i = 0; i < step.cut_to; ++i) ASSERT_EQ(buf[size_t(i)], uint8_t(i % 251)) << i;
    for (int32_t i = step.cut_to; i < end; ++i) ASSERT_EQ(buf[size_t(i)], 0) << i;
  }
}

TEST_P(FileObjectTest, RangeLocks) {
  auto file = Make("l.dat");
  ASSERT_GT(file->CreateFile(), 0);
  struct Step {
    bool lock;
    int64_t offset, length;
    bool result;
  } steps[] = {
      {true, 10, 10, true},                                 // 10..19
      {true, 15, 10, false},                                // 15..24 overlaps
      {true, 10, 1, false},                                 // same start
      {true, 5, 5, true},                                   // 5..9 touches but does not overlap
      {true, 20, 10, true},                                 // 20..29
      {true, 0, 100, false},       {false, 20, 999, true},  // unlock by start, any length
      {false, 20, 10, false},      {true, 25, 1, true},
      {true, 0, 0, false},   // empty
      {true, -1, 2, false},  // negative
      {true, INT64_MAX, 2, false}, {true, INT64_C(0xFFFFFFFF) - 5, 5, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << (s.lock ? "lock " : "unlock ") << s.offset << "+" << s.length);
    EXPECT_EQ(s.lock ? file->LockRange(s.offset, s.length) : file->UnlockRange(s.offset, s.length), s.result);
  }
  EXPECT_TRUE(file->RangeIsLocked(12, 1));
  EXPECT_FALSE(file->RangeIsLocked(30, 100));
}

TEST_P(FileObjectTest, ManyRangesStayConsistent) {
  uint64_t seed = kvdb::test::TestSeed();
  SCOPED_TRACE(kvdb::test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  auto file = Make("m.dat");
  ASSERT_GT(file->CreateFile(), 0);
  std::vector<bool> locked(4096);
  std::vector<int64_t> starts;
  long rounds = kvdb::test::StressSize(20000, 3000);
  const int64_t base = INT64_C(0xFFFFFFFF) - 4096;
  for (long r = 0; r < rounds; ++r) {
    if (starts.empty() || rng() % 3 != 0) {
      int64_t off = int64_t(rng() % 4000), len = 1 + int64_t(rng() % 16);
      bool free_range = true;
      for (int64_t i = off; i < off + len; ++i) free_range = free_range && !locked[size_t(i)];
      ASSERT_EQ(file->LockRange(base + off, len), free_range);
      if (free_range) {
        for (int64_t i = off; i < off + len; ++i) locked[size_t(i)] = true;
        starts.push_back(off);
        starts.push_back(len);
      }
    } else {
      size_t pick = (rng() % (starts.size() / 2)) * 2;
      int64_t off = starts[pick], len = starts[pick + 1];
      ASSERT_TRUE(file->UnlockRange(base + off, len));
      for (int64_t i = off; i < off + len; ++i) locked[size_t(i)] = false;
      starts.erase(starts.begin() + ptrdiff_t(pick), starts.begin() + ptrdiff_t(pick) + 2);
    }
  }
}

// Sessions on many threads share one object: a byte is held by at most one
// of them at any moment.
TEST_P(FileObjectTest, StressThreadsContendForOneByte) {
  auto file = Make("c.dat");
  ASSERT_GT(file->CreateFile(), 0);
  const int64_t byte = INT64_C(0xFFFFFFFF) - 1;
  std::atomic<int> holders{0}, overlaps{0}, acquired{0};
  long rounds = kvdb::test::StressSize(20000, 2000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (long r = 0; r < rounds; ++r) {
        if (!file->LockRange(byte, 1)) continue;
        if (holders.fetch_add(1) != 0) ++overlaps;
        ++acquired;
        holders.fetch_sub(1);
        if (!file->UnlockRange(byte, 1)) ++overlaps;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(acquired, 0);
  EXPECT_TRUE(file->LockRange(byte, 1)) << "every lock was given back";
}

// Sessions waiting for one byte that the others hold, each woken by the
// release it waits for and never by a time-out: a wake that went missing
// would leave a waiter asleep for its whole long wait.
TEST_P(FileObjectTest, StressWaitersForOneByteAreWokenByEachRelease) {
  auto file = Make("w.dat");
  ASSERT_GT(file->CreateFile(), 0);
  const int64_t byte = INT64_C(0xFFFFFFFF) - 7;
  constexpr uint64_t kLongWaitUs = 5000000;
  std::atomic<int> holders{0}, overlaps{0}, stalls{0};
  const long rounds = kvdb::test::StressSize(3000, 300);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (long r = 0; r < rounds; ++r) {
        TRangeReleaseWait release(file.get(), byte, 1);
        for (;;) {
          release.Rearm();
          if (file->LockRange(byte, 1)) break;
          const auto start = std::chrono::steady_clock::now();
          release.WaitForRelease(kLongWaitUs);
          if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) ++stalls;
        }
        if (holders.fetch_add(1) != 0) ++overlaps;
        if (r % 4 == 0) std::this_thread::yield();
        holders.fetch_sub(1);
        if (!file->UnlockRange(byte, 1)) ++overlaps;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(stalls, 0);
}

// Wakes held back while a thread lets several ranges go reach their waiters
// when the deferral closes, not before, and not at all lost.
TEST_P(FileObjectTest, DeferredWakesReachTheirWaitersWhenTheyClose) {
  auto file = Make("d.dat");
  ASSERT_GT(file->CreateFile(), 0);
  const int64_t first = 1000, second = 2000;
  ASSERT_TRUE(file->LockRange(first, 10));
  ASSERT_TRUE(file->LockRange(second, 1));
  std::atomic<int> woken{0};
  auto wait_for = [&](int64_t offset, int64_t length) {
    return std::thread([&, offset, length] {
      TRangeReleaseWait release(file.get(), offset, length);
      while (!file->LockRange(offset, length)) {
        release.WaitForRelease(10000000);
        release.Rearm();
      }
      ++woken;
    });
  };
  std::thread a = wait_for(first + 3, 1);  // a byte of the first range
  std::thread b = wait_for(second, 1);     // the whole second range
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    TDeferredWakes wakes;
    EXPECT_TRUE(file->UnlockRange(first, 10));
    EXPECT_TRUE(file->UnlockRange(second, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(woken, 0) << "a waiter went on before the wakes were done";
  }
  const auto start = std::chrono::steady_clock::now();
  a.join();
  b.join();
  EXPECT_EQ(woken, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileObjectTest,
                         ::testing::Values(FileKind::kDisk, FileKind::kMemory, FileKind::kCompact),
                         [](const auto& info) {
                           switch (info.param) {
                             case FileKind::kDisk: return "Disk";
                             case FileKind::kMemory: return "Memory";
                             default: return "Compact";
                           }
                         });

TEST(MemoryFileTest, BlocksAndCapacity) {
  TMemoryFile file("mem");
  uint32_t h = uint32_t(file.CreateFile());
  const char text[] = "0123456789ABCDEF";
  EXPECT_EQ(file.WriteAt(h, 65520, text, 16), 16);
  EXPECT_EQ(file.Capacity(), 2 * int64_t(TMemoryFile::kBlockSize)) << "the write spans two blocks";
  char back[16];
  EXPECT_EQ(file.ReadAt(h, 65520, back, 16), 16);
  EXPECT_EQ(std::memcmp(back, text, 16), 0);
  file.Seek(h, 0, 40);
  file.Write(h, nullptr, 0);
  EXPECT_EQ(file.GetSize(), 40);
  EXPECT_EQ(file.Capacity(), 2 * int64_t(TMemoryFile::kBlockSize)) << "blocks are kept";
  file.Seek(h, 0, 0);
  file.Write(h, nullptr, 0);
  EXPECT_EQ(file.Capacity(), 0) << "truncation to 0 frees the blocks";
  // Contents stay after the last handle closes.
  EXPECT_EQ(file.WriteAt(h, 0, "keep", 4), 4);
  file.CloseFile(h);
  uint32_t again = uint32_t(file.OpenFile());
  EXPECT_EQ(file.ReadAt(again, 0, back, 4), 4);
  EXPECT_EQ(std::string(back, 4), "keep");
}

// A file that has grown past a few blocks takes its further blocks in huge
// pages at once, plain or compact, while the pool is still small: in a
// process of its own, whose pool is fresh, files of twenty blocks open one
// huge slab beside the first small one, and read back what was written.
TEST(MemoryFileTest, FilesThatGrowLargeTakeHugePagesAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    const int64_t block = TMemoryFile::kBlockSize;
    std::vector<uint8_t> bytes(size_t(20 * block));
    std::mt19937 random(7);
    for (uint8_t& b : bytes) b = uint8_t(random() | 1);
    if (PoolBlockCounts().slabs != 0) std::_Exit(1);
    auto budget = std::make_shared<TMemoryBudget>(int64_t(1) << 30, "", TPacking::kAlways);
    for (const bool compact : {false, true}) {
      TMemoryFile file(compact ? "compact" : "plain");
      if (compact) file.SetBudget(budget);
      const uint32_t h = uint32_t(file.CreateFile());
      for (int64_t at = 0; at < int64_t(bytes.size()); at += block)
        if (file.WriteAt(h, at, bytes.data() + at, int32_t(block)) != int32_t(block)) std::_Exit(2);
      std::vector<uint8_t> back(bytes.size());
      if (file.ReadAt(h, 0, back.data(), int32_t(back.size())) != int32_t(back.size()) || back != bytes) std::_Exit(3);
      const PoolCounts counts = PoolBlockCounts();
      if (counts.huge_slabs != 1 || counts.slabs != 2) std::_Exit(4);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// The bytes a reader may copy in place: a run inside one block and inside
// the file's size; never a run across two blocks, past the end, of a file on
// disk, or of a file whose contents moved to its scratch file.
TEST(MemoryFileTest, BytesInMemoryOnlyWhereTheyLieAsOneRun) {
  TempDir dir;
  const int64_t block = TMemoryFile::kBlockSize;
  std::vector<uint8_t> bytes(size_t(block + 100));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i % 251);
  auto budget = std::make_shared<TMemoryBudget>(2 * block, dir.path());
  TMemoryFile file("mem");
  file.SetBudget(budget);
  const uint32_t h = uint32_t(file.CreateFile());
  ASSERT_EQ(file.WriteAt(h, 0, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
  struct Case {
    int64_t offset;
    uint32_t count;
    bool given;
  };
  const Case cases[] = {
      {0, 16, true},           {block - 16, 16, true}, {block, 100, true},
      {block - 8, 16, false},  {block + 90, 10, true}, {block + 90, 11, false},
      {block + 100, 1, false}, {-1, 4, false},         {0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    const uint8_t* at = file.BytesInMemory(c.offset, c.count);
    ASSERT_EQ(at != nullptr, c.given);
    if (at) EXPECT_EQ(std::memcmp(at, bytes.data() + c.offset, c.count), 0);
  }
  // Past the budget the contents go to the scratch file: nothing in place.
  std::vector<uint8_t> more(size_t(2 * block), 7);
  ASSERT_EQ(file.WriteAt(h, int64_t(bytes.size()), more.data(), int32_t(more.size())), int32_t(more.size()));
  ASSERT_TRUE(file.Spilled());
  EXPECT_EQ(file.BytesInMemory(0, 16), nullptr);
  TPhysicalFile disk(dir.File("disk"));
  EXPECT_EQ(disk.BytesInMemory(0, 16), nullptr);
}

// A write in place goes into memory the file already holds, inside one
// block; it leaves size, position, gap and contents as the general write
// would. Anything else (growth, a run across blocks, a scratch file, an
// unknown handle) is refused with nothing written, and WriteAt (which tries
// the same first) gives the same bytes either way.
TEST(MemoryFileTest, WritesInPlaceMatchTheGeneralWrite) {
  TempDir dir;
  const int64_t block = TMemoryFile::kBlockSize;
  struct Case {
    const char* what;
    int64_t offset;
    uint32_t count;
    bool in_place;
  };
  const Case cases[] = {
      {"over the start", 0, 16, true},
      {"at the end of the first block", block - 16, 16, true},
      {"past the size, with a gap", 300, 24, true},
      {"at the end of the size", 100, 8, true},
      {"across two blocks", block - 8, 16, false},
      {"past the blocks held", 2 * block - 4, 8, false},
      {"nothing", 10, 0, false},
      {"before the start", -1, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two files of 100 bytes with two blocks held: one written in place,
    // the other through the general write of the base file.
    TMemoryFile placed("placed"), general("general");
    const uint32_t hp = uint32_t(placed.CreateFile()), hg = uint32_t(general.CreateFile());
    std::vector<uint8_t> start(size_t(2 * block), 0xEE), text(c.count);
    for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t(i + 1);
    for (TMemoryFile* f : {&placed, &general}) {
      const uint32_t h = f == &placed ? hp : hg;
      ASSERT_EQ(f->WriteAt(h, 0, start.data(), int32_t(start.size())), int32_t(start.size()));
      f->Seek(h, 0, 100);
      f->Write(h, nullptr, 0);
      ASSERT_EQ(f->GetSize(), 100);
    }
    ASSERT_EQ(placed.WriteInPlace(hp, c.offset, text.data(), c.count), c.in_place);
    if (!c.in_place) {
      EXPECT_EQ(placed.GetSize(), 100) << "nothing written";
      continue;
    }
    ASSERT_EQ(general.TBaseFile::WriteAt(hg, c.offset, text.data(), int32_t(c.count)), int32_t(c.count));
    EXPECT_EQ(placed.GetSize(), general.GetSize());
    EXPECT_EQ(placed.Seek(hp, 1, 0), general.Seek(hg, 1, 0)) << "the position moves past the write";
    const int64_t size = placed.GetSize();
    std::vector<uint8_t> a(static_cast<size_t>(size)), b(static_cast<size_t>(size));
    ASSERT_EQ(placed.ReadAt(hp, 0, a.data(), int32_t(size)), int32_t(size));
    ASSERT_EQ(general.ReadAt(hg, 0, b.data(), int32_t(size)), int32_t(size));
    EXPECT_EQ(a, b);
    if (c.offset > 100) EXPECT_EQ(a[size_t(c.offset) - 1], 0) << "the gap reads as zeros";
  }

  // An unknown handle, and a file whose contents went to its scratch file.
  auto budget = std::make_shared<TMemoryBudget>(block, dir.path());
  TMemoryFile file("mem");
  file.SetBudget(budget);
  const uint32_t h = uint32_t(file.CreateFile());
  ASSERT_EQ(file.WriteAt(h, 0, "abcd", 4), 4);
  EXPECT_FALSE(file.WriteInPlace(h + 1, 0, "x", 1));
  std::vector<uint8_t> more(size_t(2 * block), 7);
  ASSERT_EQ(file.WriteAt(h, 4, more.data(), int32_t(more.size())), int32_t(more.size()));
  ASSERT_TRUE(file.Spilled());
  EXPECT_FALSE(file.WriteInPlace(h, 0, "x", 1));
  EXPECT_EQ(file.WriteAt(h, 0, "wxyz", 4), 4);
  char back[4];
  ASSERT_EQ(file.ReadAt(h, 0, back, 4), 4);
  EXPECT_EQ(std::string(back, 4), "wxyz");
}

// Files that share a memory budget keep their blocks while the budget
// holds them; the file that would pass it moves its contents to an unnamed
// scratch file and reads and writes there, and comes back into memory once
// it is small again. A scratch file that cannot be made leaves the file in
// memory. Contents never change on the way.
TEST(MemoryFileTest, FilesPastTheirBudgetMoveToDiskAndBack) {
  TempDir dir;
  const int64_t block = TMemoryFile::kBlockSize;
  auto pattern = [](int64_t size, int seed) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 7 + size_t(seed)) % 253);
    return bytes;
  };
  auto read_all = [](TMemoryFile& f, uint32_t h) {
    std::vector<uint8_t> back(static_cast<size_t>(f.GetSize()));
    EXPECT_EQ(f.ReadAt(h, 0, back.data(), int32_t(back.size())), int32_t(back.size()));
    return back;
  };
  auto budget = std::make_shared<TMemoryBudget>(2 * block, dir.path());
  TMemoryFile a("a"), b("b");
  a.SetBudget(budget);
  b.SetBudget(budget);
  const uint32_t ha = uint32_t(a.CreateFile()), hb = uint32_t(b.CreateFile());
  const std::vector<uint8_t> first = pattern(block + block / 2, 1);
  ASSERT_EQ(a.WriteAt(ha, 0, first.data(), int32_t(first.size())), int32_t(first.size()));
  EXPECT_FALSE(a.Spilled()) << "two blocks are within the budget";
  EXPECT_EQ(budget->used.load(), 2 * block);

  const std::vector<uint8_t> second = pattern(3 * block + 11, 2);
  ASSERT_EQ(b.WriteAt(hb, 0, second.data(), 100), 100);
  EXPECT_TRUE(b.Spilled()) << "a third block would pass the budget";
  ASSERT_EQ(b.WriteAt(hb, 100, second.data() + 100, int32_t(second.size()) - 100), int32_t(second.size()) - 100);
  EXPECT_EQ(b.GetSize(), int64_t(second.size()));
  EXPECT_EQ(read_all(b, hb), second);
  EXPECT_EQ(read_all(a, ha), first);
  EXPECT_EQ(budget->used.load(), 2 * block) << "a spilled file holds no blocks";
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the scratch file has no name";

  // Cut back while the other file still fills the budget: stays on disk.
  b.Seek(hb, 0, 2 * block);
  b.Write(hb, nullptr, 0);
  EXPECT_TRUE(b.Spilled());
  EXPECT_EQ(read_all(b, hb), std::vector<uint8_t>(second.begin(), second.begin() + 2 * block));
  // Once the budget is free and the file small, it comes back.
  a.Seek(ha, 0, 0);
  a.Write(ha, nullptr, 0);
  EXPECT_EQ(budget->used.load(), 0);
  b.Seek(hb, 0, 10);
  b.Write(hb, nullptr, 0);
  EXPECT_FALSE(b.Spilled());
  EXPECT_EQ(read_all(b, hb), std::vector<uint8_t>(second.begin(), second.begin() + 10));
  // A write past the end after the way back shows zeros in the gap.
  ASSERT_EQ(b.WriteAt(hb, 20, "z", 1), 1);
  std::vector<uint8_t> expected(second.begin(), second.begin() + 10);
  expected.resize(20, 0);
  expected.push_back('z');
  EXPECT_EQ(read_all(b, hb), expected);

  // No scratch file to be had: the file stays in memory past the budget.
  auto nowhere = std::make_shared<TMemoryBudget>(block, dir.File("missing/folder"));
  TMemoryFile c("c");
  c.SetBudget(nowhere);
  const uint32_t hc = uint32_t(c.CreateFile());
  const std::vector<uint8_t> third = pattern(2 * block + 5, 3);
  ASSERT_EQ(c.WriteAt(hc, 0, third.data(), int32_t(third.size())), int32_t(third.size()));
  EXPECT_FALSE(c.Spilled());
  EXPECT_EQ(read_all(c, hc), third);
}

// A file that goes away leaves its blocks, old bytes and all, to the next
// file that grows. Whatever a file never wrote reads as zeros however it grew
// past its end: by a write beyond it (the gap in kept and in new blocks), by
// a zero-byte write, after a cut, and when the growth moves it to disk.
TEST(MemoryFileTest, ReusedBlocksNeverShowOldBytes) {
  TempDir dir;
  const int64_t block = TMemoryFile::kBlockSize;
  struct Case {
    const char* how;
    int64_t written;  // bytes 0..written-1 hold 'a' first
    int64_t cut_to;   // then the size is cut to this (-1: not)
    int64_t grow_to;  // then the size becomes this by a zero-byte write (-1: not)
    int64_t z_at;     // then 'z' is written here (-1: not)
    bool small_budget;
  };
  const Case cases[] = {
      {"write far past the end of an empty file", 0, -1, -1, 2 * block + 100, false},
      {"write past the end into a new block", 10, -1, -1, block + 5, false},
      {"zero-byte write past the end", 10, -1, 2 * block + 3, -1, false},
      {"cut, then grown again", block + 10, 4, block + 50, -1, false},
      {"grown past the budget to disk", 10, -1, 3 * block, 3 * block + 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    {
      TMemoryFile old("old");
      const uint32_t h = uint32_t(old.CreateFile());
      const std::vector<uint8_t> dirt(static_cast<size_t>(4 * block), 0xAB);
      ASSERT_EQ(old.WriteAt(h, 0, dirt.data(), int32_t(dirt.size())), int32_t(dirt.size()));
    }
    TMemoryFile file("f");
    if (c.small_budget) file.SetBudget(std::make_shared<TMemoryBudget>(block, dir.path()));
    const uint32_t h = uint32_t(file.CreateFile());
    std::vector<uint8_t> expected(static_cast<size_t>(c.written), 'a');
    if (c.written > 0) ASSERT_EQ(file.WriteAt(h, 0, expected.data(), int32_t(c.written)), int32_t(c.written));
    if (c.cut_to >= 0) {
      file.Seek(h, 0, c.cut_to);
      ASSERT_EQ(file.Write(h, nullptr, 0), 0);
      expected.resize(size_t(c.cut_to));
    }
    if (c.grow_to >= 0) {
      file.Seek(h, 0, c.grow_to);
      ASSERT_EQ(file.Write(h, nullptr, 0), 0);
      expected.resize(size_t(c.grow_to), 0);
    }
    if (c.z_at >= 0) {
      ASSERT_EQ(file.WriteAt(h, c.z_at, "z", 1), 1);
      expected.resize(size_t(c.z_at), 0);
      expected.push_back('z');
    }
    EXPECT_EQ(file.Spilled(), c.small_budget);
    ASSERT_EQ(file.GetSize(), int64_t(expected.size()));
    std::vector<uint8_t> back(expected.size());
    ASSERT_EQ(file.ReadAt(h, 0, back.data(), int32_t(back.size())), int32_t(back.size()));
    EXPECT_TRUE(back == expected);
  }
}

// A compact file answers every read, write, cut and growth as a plain byte
// array would, whatever its pages hold (zeros, text among zeros, bytes that
// do not pack), within its budget and past it (on disk, and back in memory
// once small again); the bytes it gives in place are the file's bytes.
TEST(MemoryFileTest, CompactFileAnswersAsAByteArray) {
  TempDir dir;
  const int64_t block = TMemoryFile::kBlockSize;
  struct Case {
    const char* what;
    int64_t limit;
    bool spills;
  };
  const Case cases[] = {{"within its budget", int64_t(1) << 30, false}, {"past its budget", 2 * block, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t seed = uint32_t(test::TestSeed());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto budget = std::make_shared<TMemoryBudget>(c.limit, dir.path(), TPacking::kAlways);
    TMemoryFile file("compact");
    file.SetBudget(budget);
    ASSERT_TRUE(file.Compact());
    const uint32_t h = uint32_t(file.CreateFile());
    std::vector<uint8_t> model;
    bool spilled = false, back = false;
    // Bytes as a result's records hold them: short texts among zeros, now
    // and then a run that does not pack, or nothing but zeros.
    auto contents = [&](size_t n) {
      std::vector<uint8_t> bytes(n, 0);
      const uint32_t kind = random() % 8;
      for (size_t i = 0; i < n; ++i) {
        if (kind == 0) break;
        if (kind == 1 || (kind > 4 && i % 97 < 40 + kind)) bytes[i] = uint8_t(random() % 255 + 1);
      }
      return bytes;
    };
    for (int step = 0; step < 600 && !::testing::Test::HasFailure(); ++step) {
      const int64_t size = int64_t(model.size());
      const uint32_t op = random() % 100;
      if (op < 45) {
        // A write inside, across the end or past it (the gap reads as zeros).
        const int64_t at = int64_t(random() % uint32_t(size + 9000));
        const std::vector<uint8_t> bytes = contents(random() % 3 == 0 ? random() % 20000 + 1 : random() % 1500 + 1);
        const bool in_place = op < 10 && file.WriteInPlace(h, at, bytes.data(), uint32_t(bytes.size()));
        if (!in_place) ASSERT_EQ(file.WriteAt(h, at, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
        if (model.size() < size_t(at) + bytes.size()) model.resize(size_t(at) + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), model.begin() + at);
      } else if (op < 55) {
        // The size cut back (now and then far) or set further out.
        const int64_t to = random() % 4 == 0 ? int64_t(random() % 5000) : int64_t(random() % uint32_t(size + 30000));
        file.Seek(h, 0, to);
        ASSERT_EQ(file.Write(h, nullptr, 0), 0);
        model.resize(size_t(to), 0);
      } else if (op < 80) {
        const int64_t at = int64_t(random() % uint32_t(size + 1));
        const int32_t n = int32_t(std::min<int64_t>(size - at, int64_t(random() % 30000)));
        std::vector<uint8_t> out(static_cast<size_t>(n));
        ASSERT_EQ(file.ReadAt(h, at, out.data(), n), n);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin() + at)) << "read " << at << "+" << n;
      } else if (size > 0) {
        // In place: a run inside one page is always given while in memory.
        const int64_t at = int64_t(random() % uint32_t(size));
        const uint32_t n = uint32_t(std::min<int64_t>(size - at, int64_t(random() % 6000 + 1)));
        const uint8_t* bytes = file.BytesInMemory(at, n);
        if (!file.Spilled() && at / 4096 == (at + n - 1) / 4096) {
          EXPECT_NE(bytes, nullptr);
        }
        if (bytes) {
          ASSERT_TRUE(std::equal(bytes, bytes + n, model.begin() + at)) << "in place " << at << "+" << n;
        }
      }
      ASSERT_EQ(file.GetSize(), int64_t(model.size()));
      if (file.Spilled()) spilled = true;
      if (spilled && !file.Spilled()) back = true;
      if (!file.Spilled()) {
        EXPECT_EQ(budget->used.load(), file.BlocksHeld() * block);
      }
    }
    std::vector<uint8_t> all(model.size());
    ASSERT_EQ(file.ReadAt(h, 0, all.data(), int32_t(all.size())), int32_t(all.size()));
    EXPECT_TRUE(all == model);
    EXPECT_EQ(spilled, c.spills);
    EXPECT_EQ(back, c.spills) << "a file cut back small returns to memory";
    file.CreateFile();
    EXPECT_EQ(file.BlocksHeld(), 0);
    EXPECT_EQ(budget->used.load(), 0);
  }
}

// A budget that packs files when they are sparse leaves a file in plain
// blocks while it is small, while its bytes are dense, and while it is
// written in short pieces (small records, which would pay the packing's cost
// per write for little memory saved); a file that grows past a block in long
// sparse writes is packed, and its bytes stay as they were written.
TEST(MemoryFileTest, FilesArePackedOnlyWherePackingPays) {
  const int64_t block = TMemoryFile::kBlockSize;
  struct Case {
    const char* what;
    size_t write;     // bytes a write
    size_t non_zero;  // of them, at the start of each
    int64_t total;
    bool packed;
  };
  const Case cases[] = {
      {"long sparse writes past a block", 1408, 120, 5 * block, true},
      {"long sparse writes within a block", 1408, 120, block - 2000, false},
      {"long dense writes", 1408, 1408, 5 * block, false},
      {"short sparse writes", 40, 8, 5 * block, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto budget = std::make_shared<TMemoryBudget>(int64_t(1) << 30, "", TPacking::kWhenSparse);
    TMemoryFile file("f");
    file.SetBudget(budget);
    EXPECT_FALSE(file.Compact()) << "an empty file starts in plain blocks";
    const uint32_t h = uint32_t(file.CreateFile());
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; int64_t(expected.size()) + int64_t(c.write) <= c.total; ++i) {
      std::vector<uint8_t> piece(c.write, 0);
      for (size_t k = 0; k < c.non_zero; ++k) piece[k] = uint8_t((i + k) % 250 + 1);
      ASSERT_EQ(file.Write(h, piece.data(), int32_t(piece.size())), int32_t(piece.size()));
      expected.insert(expected.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(file.Compact(), c.packed);
    EXPECT_EQ(budget->used.load(), file.BlocksHeld() * block);
    std::vector<uint8_t> back(expected.size());
    ASSERT_EQ(file.ReadAt(h, 0, back.data(), int32_t(back.size())), int32_t(back.size()));
    EXPECT_TRUE(back == expected);
  }
}

// What the compact pages are for: records whose fields are mostly padding
// take a fraction of their size, and rewriting them over and over (a header
// written again, a changed row) leaves no growing trail of old copies.
TEST(MemoryFileTest, CompactFileHoldsLittleMoreThanItsNonZeroBytes) {
  constexpr int kRecords = 3000;
  constexpr size_t kRecord = 1408;
  auto budget = std::make_shared<TMemoryBudget>(int64_t(1) << 30, "", TPacking::kAlways);
  TMemoryFile file("records");
  file.SetBudget(budget);
  const uint32_t h = uint32_t(file.CreateFile());
  // Six text fields of 200 bytes; the texts grow from round to round, so
  // that the pages no longer fit where they were kept.
  auto text = [](int i, int round) { return "item " + std::to_string(i) + std::string(size_t(round) * 8, 'x'); };
  auto record = [&](int i, int round) {
    std::vector<uint8_t> r(kRecord, 0);
    const std::string t = text(i, round);
    for (size_t field = 0; field < 6; ++field) std::memcpy(r.data() + 1 + field * 200, t.data(), t.size());
    return r;
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    int64_t non_zero = 0;
    for (int i = 0; i < kRecords; ++i) {
      const std::vector<uint8_t> r = record(i, round);
      ASSERT_EQ(file.WriteAt(h, int64_t(i) * int64_t(kRecord), r.data(), int32_t(kRecord)), int32_t(kRecord));
      non_zero += 6 * int64_t(text(i, round).size());
    }
    const int64_t held = file.BlocksHeld() * TMemoryFile::kBlockSize;
    // The bytes, a head for each run of them, and at most as much again
    // of old copies before they are packed together.
    EXPECT_LT(held, 2 * (non_zero + 6 * 4 * kRecords) + 3 * int64_t(TMemoryFile::kBlockSize)) << "held " << held;
    if (round == 0) {
      EXPECT_LT(held, file.GetSize() / 4) << "held " << held << " of " << file.GetSize();
    }
    for (int i = 0; i < kRecords; i += 7) {
      std::vector<uint8_t> back(kRecord);
      ASSERT_EQ(file.ReadAt(h, int64_t(i) * int64_t(kRecord), back.data(), int32_t(kRecord)), int32_t(kRecord));
      ASSERT_TRUE(back == record(i, round)) << i;
    }
  }
}

TEST(PhysicalFileTest, ReadOnlyFileOnDisk) {
  TempDir dir;
  std::string name = dir.File("ro.dat");
  std::ofstream(name) << "data";
  chmod(name.c_str(), 0444);
  TPhysicalFile file(name);
  int32_t h = file.OpenFile();
  ASSERT_GT(h, 0);
  EXPECT_TRUE(file.read_only);
  EXPECT_TRUE(file.read_only_on_disk);
  char buf[4];
  EXPECT_EQ(file.ReadAt(uint32_t(h), 0, buf, 4), 4);
}

TEST(PhysicalFileTest, MissingFileGivesNotFound) {
  TempDir dir;
  TPhysicalFile file(dir.File("none.dat"));
  EXPECT_EQ(file.OpenFile(), -int32_t(KVDB_OSENOENT));
  EXPECT_EQ(file.HandleCount(), 0);
}

TEST(PhysicalFileTest, RangeLockedThroughOneHandleIsRefusedEverywhereElse) {
  TempDir dir;
  std::string name = dir.File("rec.dat");
  TPhysicalFile file(name);
  ASSERT_GT(file.CreateFile(), 0);
  file.CloseFile(1);
  ASSERT_EQ(file.OpenFile(), 2);
  ASSERT_EQ(file.OpenFile(), 3);  // a second session's handle on the same object
  const int64_t record_byte = INT64_C(0xFFFFFFFF) - 7;
  ASSERT_TRUE(file.LockRange(record_byte, 1));
  EXPECT_FALSE(file.LockRange(record_byte, 1)) << "refused inside the process";
  EXPECT_EQ(RunInChild([&] {
              OSFileHandle h = OpenOSFile(name, false, false, false, false);
              if (h < 0) return 2;
              return LockOSFileRange(h, record_byte, 1) ? 1 : 0;
            }),
            0)
      << "refused in another process";
  ASSERT_TRUE(file.UnlockRange(record_byte, 1));
  EXPECT_EQ(RunInChild([&] {
              OSFileHandle h = OpenOSFile(name, false, false, false, false);
              return h >= 0 && LockOSFileRange(h, record_byte, 1) ? 0 : 1;
            }),
            0);
  // A range over the share marker would disturb the open itself.
  EXPECT_FALSE(file.LockRange(kShareLockOffset - 1, 2));
}

// One range over the caller's own: the system merges the descriptor's locks
// into it, and giving it back can keep single bytes locked.
TEST(PhysicalFileTest, RangeOverOwnLocksAndItsReleaseKeepingBytes) {
  TempDir dir;
  std::string name = dir.File("rec.dat");
  TPhysicalFile file(name);
  ASSERT_GT(file.CreateFile(), 0);
  file.CloseFile(1);
  ASSERT_EQ(file.OpenFile(), 2);  // shared, so that another process can open it
  const int64_t top = INT64_C(0xFFFFFFFF);
  const int64_t start = top - 100, length = 100;
  ASSERT_TRUE(file.LockRange(top - 3, 1));
  ASSERT_TRUE(file.LockRange(top - 9, 1));
  // Which of the bytes top - 3, top - 9 and top - 50 another process can lock.
  auto free_elsewhere = [&](int64_t byte) {
    return RunInChild([&] {
             OSFileHandle h = OpenOSFile(name, false, false, false, false);
             return h >= 0 && LockOSFileRange(h, byte, 1) ? 0 : 1;
           }) == 0;
  };
  EXPECT_FALSE(file.LockRangeOver(start, length, 1)) << "two own ranges lie inside, not one";
  ASSERT_TRUE(file.LockRangeOver(start, length, 2));
  EXPECT_FALSE(file.LockRange(top - 50, 1)) << "the range covers every byte in the process";
  EXPECT_FALSE(free_elsewhere(top - 50)) << "and in other processes";
  ASSERT_TRUE(file.UnlockRangeExcept(start, {top - 9}));
  EXPECT_TRUE(free_elsewhere(top - 50));
  EXPECT_TRUE(free_elsewhere(top - 3));
  EXPECT_FALSE(free_elsewhere(top - 9)) << "the kept byte stays locked";
  EXPECT_FALSE(file.LockRange(top - 9, 1));
  ASSERT_TRUE(file.UnlockRange(top - 9, 1));
  EXPECT_TRUE(free_elsewhere(top - 9));
}

// Ranges of other handles or sessions of the process are never swallowed.
TEST(MemoryFileTest, RangeOverRefusesRangesItDoesNotOwn) {
  TMemoryFile file("mem");
  ASSERT_GT(file.CreateFile(), 0);
  ASSERT_TRUE(file.LockRange(95, 10));  // reaches into [100, 200) from below
  EXPECT_FALSE(file.LockRangeOver(100, 100, 0));
  ASSERT_TRUE(file.UnlockRange(95, 10));
  ASSERT_TRUE(file.LockRange(195, 10));  // reaches out of it above
  EXPECT_FALSE(file.LockRangeOver(100, 100, 1));
  ASSERT_TRUE(file.UnlockRange(195, 10));
  ASSERT_TRUE(file.LockRange(150, 1));
  EXPECT_FALSE(file.LockRangeOver(100, 100, 0)) << "a range the caller does not count is someone else's";
  ASSERT_TRUE(file.LockRangeOver(100, 100, 1));
  EXPECT_FALSE(file.UnlockRangeExcept(100, {99})) << "a kept byte outside the range";
  EXPECT_FALSE(file.UnlockRangeExcept(100, {150, 120})) << "kept bytes out of order";
  ASSERT_TRUE(file.UnlockRangeExcept(100, {120, 150}));
  EXPECT_TRUE(file.LockRange(121, 29));
  EXPECT_FALSE(file.LockRange(120, 1));
  EXPECT_FALSE(file.LockRange(150, 1));
}

// Ranges released together: one release over neighbours never frees a range
// of someone else lying between them; a start not held stops the release
// there, the ranges before it gone, the rest still held.
TEST(MemoryFileTest, RangesReleasedTogetherKeepOthersBetweenThem) {
  TMemoryFile file("mem");
  ASSERT_GT(file.CreateFile(), 0);
  for (int64_t start : {10, 11, 12, 20, 30, 40}) ASSERT_TRUE(file.LockRange(start, 1)) << start;
  EXPECT_EQ(file.UnlockRanges({10, 11, 30, 40}), 4u) << "12 and 20 are not released";
  for (int64_t byte : {10, 11, 30, 40}) EXPECT_FALSE(file.RangeIsLocked(byte, 1)) << byte;
  for (int64_t byte : {12, 20}) EXPECT_TRUE(file.RangeIsLocked(byte, 1)) << byte;
  EXPECT_EQ(file.UnlockRanges({12, 15, 20}), 1u) << "15 is held by nobody";
  EXPECT_FALSE(file.RangeIsLocked(12, 1));
  EXPECT_TRUE(file.RangeIsLocked(20, 1));
  EXPECT_EQ(file.UnlockRanges({20, 20}), 1u) << "a start twice";
  EXPECT_EQ(file.UnlockRanges({}), 0u);
}

}  // namespace
}  // namespace kvdb

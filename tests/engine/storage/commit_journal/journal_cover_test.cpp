// Recording old bytes: the regions a unit covers, in any order, overlapping
// each other or what the unit recorded before, are recorded once each, and a
// rollback puts every one of them back and cuts what the unit added.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/commit_journal.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/fault_injection.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using Regions = std::vector<std::pair<int64_t, int64_t>>;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + i / 251);
  return v;
}

std::vector<uint8_t> ReadAll(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY);
  std::vector<uint8_t> v(size_t(::lseek(fd, 0, SEEK_END)));
  EXPECT_EQ(::pread(fd, v.data(), v.size(), 0), ssize_t(v.size()));
  ::close(fd);
  return v;
}

void WriteAt(const std::string& name, int64_t offset, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
  ::close(fd);
}

TEST(JournalCoverTest, EachOldByteIsRecordedOnceAndRolledBack) {
  constexpr int64_t kSize = 3 << 19;  // the file before the unit: more than one read
  struct Case {
    const char* name;
    std::vector<Regions> calls;  // CoverRegions calls of one unit, in order
    int64_t recorded;            // old bytes the journal holds
  };
  // Records of a table scattered over a stretch: more pieces than one system
  // read takes, gaps of every size up to the one read together and beyond.
  Regions scattered;
  int64_t scattered_bytes = 0;
  for (int64_t i = 0, at = 600; i < 1500; ++i) {
    const int64_t length = 8 + i % 40;
    scattered.emplace_back(at, length);
    scattered_bytes += length;
    at += length + (i % 97 == 0 ? 3000 : 1 + (i * 37) % 300);
  }
  const std::vector<Case> cases = {
      {"scattered, unsorted, with the header last",
       {{{5000, 100}, {900, 100}, {7000, 50}, {40000, 100}, {0, 512}}},
       100 + 100 + 50 + 100 + 512},
      {"overlapping and repeated", {{{1000, 500}, {1200, 500}, {1000, 500}, {1699, 2}}}, 701},
      {"a later call over what is recorded", {{{1000, 100}, {3000, 100}}, {{900, 2300}, {1050, 10}}}, 2300},
      {"past the old end and a cut", {{{kSize - 100, 400}}, {{kSize - 50, -1}}, {{kSize + 10, 20}}}, 100},
      {"longer than one record of old bytes", {{{10, 2 << 20}}, {{0, 20}}}, kSize},
      {"many small pieces close together", {scattered}, scattered_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string file = dir.File("items.dat");
    const std::vector<uint8_t> old = Pattern(size_t(kSize));
    WriteAt(file, 0, old);
    TCommitJournal journal(dir.path() + "/", "test.lck");
    journal.BeginUnit(false);
    for (const Regions& regions : c.calls) {
      journal.CoverRegions(file, "Items", regions);
      // The unit then writes over what it covered, growing the file too.
      for (auto [offset, length] : regions) {
        const int64_t n = length < 0 ? 64 : length;
        WriteAt(file, offset, std::vector<uint8_t>(size_t(n), 0xEE));
      }
    }
    const int fd = ::open(journal.FileName().c_str(), O_RDONLY);
    const JournalContents contents = ReadJournal(fd);
    ::close(fd);
    ASSERT_EQ(contents.files.size(), 1u);
    EXPECT_EQ(contents.files[0].old_size, kSize);
    int64_t recorded = 0;
    std::vector<bool> seen(size_t(kSize), false);
    for (const JournalContents::Region& r : contents.regions) {
      recorded += int64_t(r.bytes.size());
      for (size_t i = 0; i < r.bytes.size(); ++i) {
        const size_t at = size_t(r.offset) + i;
        ASSERT_LT(at, seen.size());
        EXPECT_FALSE(seen[at]) << "recorded twice: " << at;
        seen[at] = true;
        ASSERT_EQ(r.bytes[i], old[at]) << at;
      }
    }
    EXPECT_EQ(recorded, c.recorded);
    journal.AbortUnit();
    EXPECT_EQ(ReadAll(file), old);
  }
}

// What a unit read while covering stands in for the file's bytes until a
// write of the unit replaces them: a flush that writes a stretch whole takes
// its unchanged bytes from there instead of reading them again, and never a
// byte the unit has written since, nor one after the unit.
TEST(JournalCoverTest, HeldOldBytesAreTheFilesUntilWrittenOver) {
  constexpr int64_t kSize = 200000;
  test::TempDir dir;
  const std::string file = dir.File("items.dat");
  const std::vector<uint8_t> old = Pattern(size_t(kSize));
  WriteAt(file, 0, old);
  TCommitJournal journal(dir.path() + "/", "test.lck");
  journal.BeginUnit(false);
  // A cover for one write keeps nothing: nothing would tell when that write
  // has replaced the bytes.
  journal.CoverRegions(file, "Items", {{150000, 10}, {150100, 10}});
  std::vector<uint8_t> probe(120);
  EXPECT_FALSE(journal.CopyOldBytes(file, 150000, 110, probe.data()));
  // A flush's cover ahead: records a few bytes apart, and some far away.
  journal.CoverRegions(file, "Items", {{100, 50}, {300, 50}, {600, 50}, {100000, 50}, {100100, 50}},
                       {.keep_stretches = true});
  // A write of the unit over a held stretch: covered first, as every write.
  journal.CoverRegions(file, "Items", {{300, 20}});
  WriteAt(file, 300, std::vector<uint8_t>(20, 0xEE));
  // A cut inside the far stretch.
  journal.CoverRegions(file, "Items", {{100140, -1}});
  struct Case {
    int64_t offset, length;
    bool held;
  };
  const Case cases[] = {
      {100, 200, true},      // up to the written bytes
      {320, 330, true},      // from just after them to the stretch's end
      {100, 550, false},     // over the written bytes
      {640, 20, false},      // past the stretch's end
      {150, 100000, false},  // over the bytes between the stretches, never read
      {100000, 140, true},   // the far stretch up to the cut
      {100000, 150, false},  // over the cut
      {99990, 20, false},    // partly before the far stretch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    std::vector<uint8_t> into(size_t(c.length), 0);
    ASSERT_EQ(journal.CopyOldBytes(file, c.offset, c.length, into.data()), c.held);
    if (c.held) EXPECT_TRUE(std::equal(into.begin(), into.end(), old.begin() + c.offset));
  }
  // A lent stretch is the caller's: it is handed out once.
  const uint8_t* lent = journal.LendOldBytes(file, 100000, 140);
  ASSERT_NE(lent, nullptr);
  EXPECT_TRUE(std::equal(lent, lent + 140, old.begin() + 100000));
  EXPECT_EQ(journal.LendOldBytes(file, 100000, 140), nullptr);
  EXPECT_EQ(journal.LendOldBytes(file, 100, 600), nullptr) << "not held whole";
  EXPECT_FALSE(journal.CopyOldBytes(dir.File("other.dat"), 100, 10, nullptr)) << "a file the unit never covered";
  journal.FinishUnit();
  std::vector<uint8_t> into(50);
  EXPECT_FALSE(journal.CopyOldBytes(file, 100, 50, into.data())) << "nothing held after the unit";
}

// The stretches a unit keeps fill an area as large as the unit's first cover
// needs: a later cover that finds no room there (the next file of a flush)
// gets room of its own, a stretch of hundreds of kilobytes (a block mapped on
// its own) is held like a small one, and every old byte is recorded either
// way.
TEST(JournalCoverTest, KeptStretchesFillAnAreaSizedByEachCoverThatNeedsMore) {
  constexpr int64_t kSize = 1 << 20;
  test::TempDir dir;
  const std::string file = dir.File("items.dat");
  const std::vector<uint8_t> old = Pattern(size_t(kSize));
  WriteAt(file, 0, old);
  TCommitJournal journal(dir.path() + "/", "test.lck");
  // Pieces of 50 bytes, `step` apart, from `from` over `span` bytes.
  auto pieces = [](int64_t from, int64_t span, int64_t step) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (int64_t at = from; at + 50 <= from + span; at += step) out.emplace_back(at, 50);
    return out;
  };
  struct Cover {
    int64_t from, span;
    bool held;
  };
  struct Case {
    const char* what;
    std::vector<Cover> covers;  // one unit's, in order
  };
  const Case cases[] = {
      {"a small area, then a larger cover", {{100, 400, true}, {200000, 2000, true}}},
      {"a larger first cover, then a small one", {{200000, 2000, true}, {100, 400, true}}},
      {"three covers", {{100, 400, true}, {200000, 2000, true}, {500000, 300, true}}},
      {"a stretch of a mapped block", {{300000, 400000, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    journal.BeginUnit(false);
    for (const Cover& v : c.covers)
      journal.CoverRegions(file, "Items", pieces(v.from, v.span, 100), {.keep_stretches = true});
    for (const Cover& v : c.covers) {
      const int64_t length = (v.span - 50) / 100 * 100 + 50;
      std::vector<uint8_t> into(size_t(length), 0);
      ASSERT_EQ(journal.CopyOldBytes(file, v.from, length, into.data()), v.held) << v.from;
      if (v.held) EXPECT_TRUE(std::equal(into.begin(), into.end(), old.begin() + v.from)) << v.from;
      // The unit writes over its pieces; the rollback gives every old byte back.
      for (const auto& [at, n] : pieces(v.from, v.span, 100)) WriteAt(file, at, std::vector<uint8_t>(size_t(n), 0xEE));
    }
    journal.AbortUnit();
    ASSERT_EQ(ReadAll(file), old);
  }
}

// A flush that writes dirty pages a page or two apart in one write asks the
// cover to keep such stretches whole (the gap it writes across): it then
// finds the bytes between the pages held instead of reading them again. A
// cover without the gap reads the pages alone and keeps nothing.
TEST(JournalCoverTest, AStretchGapKeepsWhatAFlushWritesAcross) {
  constexpr int64_t kPage = 4096;
  test::TempDir dir;
  const std::string file = dir.File("items.idx");
  const std::vector<uint8_t> old = Pattern(size_t(16 * kPage));
  WriteAt(file, 0, old);
  const Regions pages = {{0, 512}, {kPage, kPage}, {3 * kPage, kPage}, {8 * kPage, kPage}};
  TCommitJournal journal(dir.path() + "/", "test.lck");
  for (const int64_t gap : {int64_t(0), 2 * kPage}) {
    SCOPED_TRACE(gap);
    journal.BeginUnit(false);
    journal.CoverRegions(file, "Items", pages, {.keep_stretches = true, .stretch_gap = gap});
    std::vector<uint8_t> into(size_t(3 * kPage), 0);
    ASSERT_EQ(journal.CopyOldBytes(file, kPage, 3 * kPage, into.data()), gap > 0) << "two pages a page apart";
    if (gap > 0) EXPECT_TRUE(std::equal(into.begin(), into.end(), old.begin() + kPage));
    EXPECT_FALSE(journal.CopyOldBytes(file, 3 * kPage, 6 * kPage, into.data())) << "pages too far apart";
    // The flush writes its pages; the rollback gives every old byte back.
    for (const auto& [at, n] : pages) WriteAt(file, at, std::vector<uint8_t>(size_t(n), 0xEE));
    journal.AbortUnit();
    ASSERT_EQ(ReadAll(file), old);
  }
}

// A flush's cover keeps a file's stretches from its first on while they fit
// the budget; the first that does not ends the keeping for the file. The
// flush fills and writes a stretch not kept in memory of the unit's: a kept
// stretch's once it is spent, else one block sized for the widest stretch
// left, never memory a kept stretch still needs.
TEST(JournalCoverTest, StretchesNotKeptAreWrittenThroughMemoryTheUnitSpent) {
  constexpr int64_t kSize = 1 << 20;
  test::TempDir dir;
  const std::string file = dir.File("items.dat");
  const std::vector<uint8_t> old = Pattern(size_t(kSize));
  WriteAt(file, 0, old);
  // Records of 100 bytes, one in every 1,000, in three stretches far apart:
  // the second does not fit beside the first, the third would.
  auto records = [](int64_t from, int64_t to, Regions& out) {
    for (int64_t at = from; at + 100 <= to; at += 1000) out.emplace_back(at, 100);
  };
  struct Stretch {
    int64_t from, length;
  };
  const Stretch first = {0, 100100}, second = {200000, 450100}, third = {700000, 10100};
  Regions regions;
  for (const Stretch& s : {first, second, third}) records(s.from, s.from + s.length, regions);
  TCommitJournal journal(dir.path() + "/", "test.lck");
  journal.BeginUnit(false);
  journal.CoverRegions(file, "Items", regions, {.keep_stretches = true, .stretch_gap = 1024});
  std::vector<uint8_t> into(size_t(second.length));
  EXPECT_TRUE(journal.CopyOldBytes(file, first.from, first.length, into.data()));
  EXPECT_FALSE(journal.CopyOldBytes(file, second.from, second.length, into.data())) << "past the budget";
  EXPECT_FALSE(journal.CopyOldBytes(file, third.from, third.length, into.data())) << "after one that did not fit";

  // One block for the stretches left, apart from the kept one.
  uint8_t* block = journal.SpareBytes(size_t(second.length));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xEE, size_t(second.length));
  ASSERT_TRUE(journal.CopyOldBytes(file, first.from, first.length, into.data()));
  EXPECT_TRUE(std::equal(into.begin(), into.begin() + first.length, old.begin() + first.from));
  EXPECT_EQ(journal.SpareBytes(size_t(third.length)), block) << "the kept stretch is still needed";
  // Lent to its write, the kept stretch is spent: its memory takes what fits.
  uint8_t* lent = journal.LendOldBytes(file, first.from, first.length);
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(journal.SpareBytes(size_t(third.length)), lent);
  EXPECT_EQ(journal.SpareBytes(size_t(second.length)), block);

  // Every old byte is recorded, kept or not: the rollback gives them back.
  for (const auto& [at, n] : regions) WriteAt(file, at, std::vector<uint8_t>(size_t(n), 0xEE));
  journal.AbortUnit();
  ASSERT_EQ(ReadAll(file), old);
  EXPECT_EQ(journal.SpareBytes(1), nullptr) << "nothing spare outside a unit";
}

// The journal keeps a table file open from one unit to the next. What the
// file became in between, under the same name or as another file put in its
// place, is what the next unit records and a rollback gives back: its size
// and its bytes, never those of the file the earlier unit saw.
TEST(JournalCoverTest, AFileChangedBetweenUnitsIsRecordedAsItIsNow) {
  constexpr int64_t kSize = 20000;
  struct Case {
    const char* name;
    int64_t size_between;  // the file's size when the second unit starts
    bool another_file;     // put in place under the name, or the same file
    bool renamed;          // by a rename over the name, or removed and made anew
  };
  const Case cases[] = {
      {"the same file grown", kSize + 5000, false, false},
      {"the same file cut", kSize / 2, false, false},
      {"another file renamed over it", kSize + 300, true, true},
      {"removed and made anew", kSize - 300, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string file = dir.File("items.dat");
    WriteAt(file, 0, Pattern(size_t(kSize)));
    TCommitJournal journal(dir.path() + "/", "test.lck");
    journal.BeginUnit(false);
    journal.CoverRegions(file, "Items", {{0, 512}, {4000, 100}});
    WriteAt(file, 4000, std::vector<uint8_t>(100, 0xEE));
    journal.FinishUnit();

    std::vector<uint8_t> between = Pattern(size_t(c.size_between));
    for (auto& b : between) b = uint8_t(b ^ 0x5A);
    if (!c.another_file) {
      ASSERT_EQ(::truncate(file.c_str(), c.size_between), 0);
      WriteAt(file, 0, between);
    } else if (c.renamed) {
      const std::string other = dir.File("items.new");
      WriteAt(other, 0, between);
      ASSERT_EQ(::rename(other.c_str(), file.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(file.c_str()), 0);
      WriteAt(file, 0, between);
    }

    journal.BeginUnit(false);
    journal.CoverRegions(file, "Items", {{0, 512}, {4000, 100}, {c.size_between, 64}});
    WriteAt(file, 0, std::vector<uint8_t>(512, 0xEE));
    WriteAt(file, 4000, std::vector<uint8_t>(100, 0xEE));
    WriteAt(file, c.size_between, std::vector<uint8_t>(64, 0xEE));
    const int fd = ::open(journal.FileName().c_str(), O_RDONLY);
    const JournalContents contents = ReadJournal(fd);
    ::close(fd);
    ASSERT_EQ(contents.files.size(), 1u);
    EXPECT_EQ(contents.files[0].old_size, c.size_between);
    journal.AbortUnit();
    EXPECT_EQ(ReadAll(file), between);
  }
}

// A flush covers each of its files ahead, deferred, before it writes any of
// them; their records may wait to go out together. They are in the journal
// before the first write, whether the flush's Sync or the write's own cover
// puts them there, and a unit stopped before any write leaves the files as
// they were.
TEST(JournalCoverTest, DeferredCoversAreInTheJournalBeforeAnyWrite) {
  constexpr int64_t kSize = 30000;
  enum class Step { kSync, kWritesOwnCover, kNoWrite };
  struct Case {
    const char* name;
    Step step;
  };
  const Case cases[] = {
      {"the flush's Sync", Step::kSync},
      {"the cover of the first write", Step::kWritesOwnCover},
      {"stopped before any write", Step::kNoWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string data = dir.File("items.dat"), index = dir.File("items.idx");
    const std::vector<uint8_t> old = Pattern(size_t(kSize));
    WriteAt(data, 0, old);
    WriteAt(index, 0, old);
    const Regions data_regions = {{0, 512}, {9000, 72}, {20000, 72}}, index_regions = {{0, 512}, {4096, 4096}};
    TCommitJournal journal(dir.path() + "/", "test.lck");
    journal.BeginUnit(true);
    journal.CoverRegions(data, "Items", data_regions, {.defer_flush = true, .keep_stretches = true});
    journal.CoverRegions(index, "Items", index_regions, {.defer_flush = true, .keep_stretches = true});
    if (c.step == Step::kSync) journal.Sync();
    if (c.step != Step::kNoWrite) {
      // Every write is covered again as it happens.
      journal.CoverRegions(index, "Items", {{4096, 4096}});
      const int fd = ::open(journal.FileName().c_str(), O_RDONLY);
      const JournalContents contents = ReadJournal(fd);
      ::close(fd);
      EXPECT_EQ(contents.files.size(), 2u);
      int64_t recorded = 0;
      for (const JournalContents::Region& r : contents.regions) recorded += int64_t(r.bytes.size());
      EXPECT_EQ(recorded, 512 + 72 + 72 + 512 + 4096);
      for (auto [at, n] : index_regions) WriteAt(index, at, std::vector<uint8_t>(size_t(n), 0xEE));
      journal.CoverRegions(data, "Items", data_regions);
      for (auto [at, n] : data_regions) WriteAt(data, at, std::vector<uint8_t>(size_t(n), 0xEE));
    }
    journal.AbortUnit();
    EXPECT_EQ(ReadAll(data), old);
    EXPECT_EQ(ReadAll(index), old);
  }
}

// A new journal's name goes to the disk with its first records: the first
// Sync of a durable unit flushes the journal and its folder (an event each
// while a plan counts them) before the unit writes any table file, and the
// units after it flush the journal alone. A unit that does not flush the
// journal still flushes the folder of a new one, once.
TEST(JournalCoverTest, ANewJournalsNameIsFlushedWithItsFirstRecords) {
  struct Case {
    const char* name;
    std::vector<bool> durable;     // one unit each
    std::vector<int64_t> flushes;  // each unit's flushes at its Sync
  };
  const Case cases[] = {
      {"durable units", {true, true, true}, {2, 1, 1}},
      {"a first unit that does not flush", {false, true}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string data = dir.File("items.dat");
    WriteAt(data, 0, Pattern(8192));
    TCommitJournal journal(dir.path() + "/", "test.lck");
    ArmFaultPlan({});
    for (size_t unit = 0; unit < c.durable.size(); ++unit) {
      SCOPED_TRACE(unit);
      journal.BeginUnit(c.durable[unit]);
      journal.CoverRegions(data, "Items", {{int64_t(unit) * 1024, 512}}, {.defer_flush = true, .keep_stretches = true});
      const int64_t before = FaultEventCount();
      journal.Sync();
      // The held records' write, then the flushes.
      EXPECT_EQ(FaultEventCount() - before - 1, c.flushes[unit]);
      WriteAt(data, int64_t(unit) * 1024, std::vector<uint8_t>(512, 0xEE));
      journal.FinishUnit();
    }
    DisarmFaultPlan();
  }
}

// The file object a unit writes through stands in for the disk: old bytes
// its mapping holds are copied from there, not read, and recorded as they
// are; what it does not hold is read. A writer whose file is no longer the
// one under the name (replaced since it was opened) is never taken for it.
TEST(JournalCoverTest, OldBytesComeFromTheWritersMappingOfTheSameFile) {
  constexpr int64_t kSize = 300000;
  const int64_t block = TEngineFile::kMapBlockBytes;
  test::TempDir dir;
  const std::string file = dir.File("items.dat");
  std::vector<uint8_t> old = Pattern(size_t(kSize));
  WriteAt(file, 0, old);
  TEngineFile writer;
  writer.SetFileName(file);
  writer.Open();
  ASSERT_NE(writer.MappedBytes(0, 16), nullptr);  // its first block, as a table's header read maps it
  TCommitJournal journal(dir.path() + "/", "test.lck");
  // Covers one unit each, then writes over what it covered, checks what the
  // journal recorded and rolls back; the system reads of old bytes it made.
  auto unit = [&](const Regions& regions, TEngineFile* by) {
    const uint64_t reads = journal.OldByteReads();
    journal.BeginUnit(false);
    journal.CoverRegions(file, "Items", regions, {.writer = by});
    for (auto [offset, length] : regions) WriteAt(file, offset, std::vector<uint8_t>(size_t(length), 0xEE));
    const int fd = ::open(journal.FileName().c_str(), O_RDONLY);
    const JournalContents contents = ReadJournal(fd);
    ::close(fd);
    int64_t recorded = 0;
    for (const JournalContents::Region& r : contents.regions) {
      recorded += int64_t(r.bytes.size());
      EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), old.begin() + r.offset)) << r.offset;
    }
    int64_t covered = 0;
    for (auto [offset, length] : regions) covered += length;
    EXPECT_EQ(recorded, covered);
    journal.AbortUnit();
    EXPECT_EQ(ReadAll(file), old);
    return journal.OldByteReads() - reads;
  };
  struct Case {
    const char* what;
    Regions regions;
    bool with_writer;
    uint64_t reads;
  };
  const Case cases[] = {
      {"header and a record in the mapped block", {{0, 512}, {2000, 64}}, true, 0},
      {"a run in a block not mapped", {{0, 512}, {2 * block + 100, 64}}, true, 1},
      {"no writer named", {{0, 512}, {2000, 64}}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unit(c.regions, c.with_writer ? &writer : nullptr), c.reads);
  }
  // Another file put in place under the name: the writer still maps the old
  // one, so the new one's bytes are read.
  const std::string fresh = dir.File("fresh.dat");
  old = Pattern(size_t(kSize) + 7);
  old.resize(size_t(kSize));
  std::reverse(old.begin(), old.end());
  WriteAt(fresh, 0, old);
  ASSERT_EQ(std::rename(fresh.c_str(), file.c_str()), 0);
  EXPECT_EQ(unit({{0, 512}, {2000, 64}}, &writer), 1u);
}

}  // namespace
}  // namespace kvdb

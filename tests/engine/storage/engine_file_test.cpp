// Engine files and the buffer cache: write-back and re-read, runs of dirty
// buffers, read-ahead windows, growth when nothing can be evicted, change
// counters, and failures that must leave buffers dirty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/storage/buffer_cache.h"
#include "engine/storage/data_file.h"
#include "engine/storage/fault_injection.h"
#include "tests/engine/storage/engine_file_fixture.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::FakeCursor;
using test::FakeTable;
using test::RaisedCode;

// The one field of the test data files: a whole number stored at offset 25.
FieldDescriptor QtyField() {
  FieldDescriptor q;
  q.number = 1;
  q.name = "Qty";
  q.data_type = dtInteger;
  q.physical_size = 4;
  q.offset = 25;
  return q;
}

TEST(EngineFileTest, MissingFilesAndShortReads) {
  test::TempDir dir;
  TEngineFile f;
  f.SetFileName(dir.File("absent.bkp"));
  EXPECT_FALSE(f.Exists());
  EXPECT_EQ(RaisedCode([&] { f.Open(); }), KVDB_OSENOENT);
  f.CreateFile();
  const char text[] = "twelve bytes";
  f.Write(text, 12);
  EXPECT_EQ(f.GetSize(), 12);
  char back[20] = {};
  EXPECT_EQ(f.ReadAt(0, back, 12), 12u);
  EXPECT_EQ(RaisedCode([&] { f.ReadAt(4, back, 12); }), KVDB_READERR);
  EXPECT_EQ(f.ReadAt(4, back, 12, true), 8u);
  f.Seek(0, 5);
  f.Write(nullptr, 0);  // truncates at the position
  EXPECT_EQ(f.GetSize(), 5);
  f.Close();
  EXPECT_EQ(RaisedCode([&] { f.Read(back, 1); }), KVDB_READERR);
}

// The resident bytes of this process's mappings of the named file.
int64_t ResidentMappedBytes(const std::string& name) {
  char resolved[PATH_MAX];
  const std::string path = ::realpath(name.c_str(), resolved) ? resolved : name;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool ours = false;
  int64_t kib = 0;
  while (std::getline(smaps, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      if (ours) kib += std::atoll(line.c_str() + 4);
    } else if (!line.empty() && std::isxdigit(uint8_t(line[0])) && line.find('-') < line.find(' ')) {
      ours = line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
    }
  }
  return kib * 1024;
}

// A mapped read maps the blocks its bytes lie in and no others, however long
// the runs the system caches the file in: the resident part of the mapping
// stays within those blocks. What it shows is the file as it is (written
// through the same handle after the block was mapped too), bytes across two
// blocks come whole, bytes past the measured end are not mapped, and a file
// grown past the reserved addresses is reserved again.
TEST(EngineFileTest, MappedReadsMapOnlyTheBlocksTheyNeed) {
  test::TempDir dir;
  const uint32_t process_blocks = TEngineFile::ProcessMappedBlocks();
  TEngineFile f;
  f.SetFileName(dir.File("mapped.dat"));
  f.CreateFile();
  const int64_t block = TEngineFile::kMapBlockBytes;
  uint8_t salt = 0;
  auto pattern = [&](int64_t at) { return uint8_t((at * 131 + at / 4099 + salt) & 0xFF); };
  auto write = [&](int64_t from, int64_t to) {
    std::vector<uint8_t> bytes(size_t(to - from));
    for (int64_t i = from; i < to; ++i) bytes[size_t(i - from)] = pattern(i);
    f.WriteAt(from, bytes.data(), uint32_t(bytes.size()));
  };
  auto mapped_as_written = [&](int64_t offset, uint32_t count) {
    const uint8_t* p = f.MappedBytes(offset, count);
    if (!p) return false;
    for (uint32_t i = 0; i < count; ++i)
      if (p[i] != pattern(offset + i)) return false;
    return true;
  };
  const int64_t size = 48 * block + 100;
  write(0, size);
  std::vector<uint8_t> whole(static_cast<size_t>(size));
  f.ReadAt(0, whole.data(), uint32_t(size));  // cached whole, in runs of the system's choice

  struct Case {
    int64_t offset;
    uint32_t count;
    uint32_t blocks;  // mapped after it
  };
  for (const Case& c : {Case{0, 4, 1}, Case{block - 3, 8, 2}, Case{20 * block + 5, 100, 3},
                        Case{20 * block + 700, 16, 3}, Case{size - 10, 10, 4}}) {
    SCOPED_TRACE(testing::Message() << "at " << c.offset << ", " << c.count << " bytes");
    EXPECT_TRUE(mapped_as_written(c.offset, c.count));
    EXPECT_EQ(f.MappedBlocks(), c.blocks);
  }
  EXPECT_EQ(f.MappedBytes(size - 9, 10), nullptr);
  EXPECT_EQ(f.MappedBytes(-1, 1), nullptr);
  EXPECT_LE(ResidentMappedBytes(f.FileName()), 4 * block);

  salt = 1;  // written over through the handle: the mapped blocks show it at once
  write(20 * block, 20 * block + 4096);
  EXPECT_TRUE(mapped_as_written(20 * block + 5, 100));

  salt = 0;
  write(size, 4 * size);  // past the addresses reserved for the file
  f.ForgetMappedSize();
  EXPECT_TRUE(mapped_as_written(3 * size + 17, 64));
  EXPECT_TRUE(mapped_as_written(block - 3, 8));
  EXPECT_EQ(f.MappedBlocks(), 3u);
  EXPECT_EQ(TEngineFile::ProcessMappedBlocks(), process_blocks + 3);
  EXPECT_LE(ResidentMappedBytes(f.FileName()), 3 * block);
  f.Close();
  EXPECT_EQ(f.MappedBlocks(), 0u);
  EXPECT_EQ(TEngineFile::ProcessMappedBlocks(), process_blocks);
  EXPECT_EQ(ResidentMappedBytes(f.FileName()), 0);
}

// A write whose bytes the mapping holds goes through it: another descriptor
// of the file reads it at once, the file keeps its length, and a fault plan
// still sees (and fails) it. A write reaching past the measured end grows the
// file as a system write does.
TEST(EngineFileTest, WritesInsideTheMappingReachTheFileAndTheFaultSeam) {
  test::TempDir dir;
  TEngineFile f;
  f.SetFileName(dir.File("written.dat"));
  f.CreateFile();
  const int64_t size = 2 * TEngineFile::kMapBlockBytes + 300;
  std::vector<uint8_t> zeros(static_cast<size_t>(size), 0);
  f.WriteAt(0, zeros.data(), uint32_t(size));
  ASSERT_NE(f.MappedBytes(0, 16), nullptr);
  ASSERT_NE(f.MappedBytes(size - 16, 16), nullptr);

  const int other = ::open(f.FileName().c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  auto on_disk = [&](int64_t at, size_t count) {
    std::string bytes(count, '?');
    const ssize_t got = ::pread(other, bytes.data(), count, at);
    bytes.resize(got < 0 ? 0 : size_t(got));
    return bytes;
  };
  struct Case {
    int64_t at;
    std::string bytes;
  };
  for (const Case& c : {Case{10, "hello"}, Case{TEngineFile::kMapBlockBytes - 2, "across"}, Case{size - 5, "tail!"}}) {
    SCOPED_TRACE(c.at);
    f.WriteAt(c.at, c.bytes.data(), uint32_t(c.bytes.size()));
    EXPECT_EQ(on_disk(c.at, c.bytes.size()), c.bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.MappedBytes(c.at, uint32_t(c.bytes.size()))), c.bytes.size()),
              c.bytes);
  }
  EXPECT_EQ(f.GetSize(), size);

  FaultPlan plan;
  plan.fail_at = 1;
  ArmFaultPlan(plan);
  EXPECT_EQ(RaisedCode([&] { f.WriteAt(20, "x", 1); }), KVDB_WRITEERR);
  EXPECT_EQ(FaultEventCount(), 1);
  DisarmFaultPlan();
  EXPECT_EQ(on_disk(20, 1), std::string(1, '\0'));

  f.WriteAt(size - 2, "grown", 5);
  EXPECT_EQ(f.GetSize(), size + 3);
  EXPECT_EQ(on_disk(size - 2, 5), "grown");
  ::close(other);
}

TEST(EngineFileTest, CompressedCopyRoundTrip) {
  test::TempDir dir;
  TEngineFile f;
  f.SetFileName(dir.File("source.dat"));
  f.CreateFile();
  std::vector<uint8_t> bytes(200000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i % 251 < 100 ? 'a' : i);
  f.WriteAt(0, bytes.data(), uint32_t(bytes.size()));
  f.CopyToFile(dir.File("copy.z"), 6);
  TEngineFile g;
  g.SetFileName(dir.File("restored.dat"));
  g.CreateFile();
  g.CopyFromFile(dir.File("copy.z"));
  ASSERT_EQ(g.GetSize(), int64_t(bytes.size()));
  std::vector<uint8_t> back(bytes.size());
  g.ReadAt(0, back.data(), uint32_t(back.size()));
  EXPECT_EQ(back, bytes);
}

// A plain copy of a file on disk is made by the system, file to file, at any
// place of the target; an in-memory file or an armed fault plan (whose seam
// must see every write) leaves it to the caller, and the copy through the
// process then gives the same bytes.
TEST(EngineFileTest, PlainCopiesBetweenFilesOnDiskAreTheSystems) {
  test::TempDir dir;
  std::vector<uint8_t> bytes(300000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 1000);
  TEngineFile source;
  source.SetFileName(dir.File("source.dat"));
  source.CreateFile();
  source.WriteAt(0, bytes.data(), uint32_t(bytes.size()));
  auto read_all = [](const std::string& name) {
    TEngineFile f;
    f.SetFileName(name);
    f.Open();
    std::vector<uint8_t> back(size_t(f.GetSize()));
    if (!back.empty()) f.ReadAt(0, back.data(), uint32_t(back.size()));
    f.Close();
    return back;
  };
  struct Case {
    const char* name;
    bool armed;
    int64_t from, at, length;
    bool by_the_system;
  };
  const std::vector<Case> cases = {
      {"the whole file", false, 0, 0, int64_t(bytes.size()), true},
      {"a range into the middle of a longer target", false, 1000, 5000, 70000, true},
      {"nothing", false, 10, 10, 0, true},
      {"under an armed fault plan", true, 0, 0, int64_t(bytes.size()), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string target_name =
        dir.File(std::string("copy-") + std::to_string(k.from) + "-" + (k.armed ? "a" : "u"));
    std::vector<uint8_t> expected(size_t(std::max<int64_t>(k.at + k.length, 80000)), 'z');
    TEngineFile target;
    target.SetFileName(target_name);
    target.CreateFile();
    target.WriteAt(0, expected.data(), uint32_t(expected.size()));
    std::copy_n(bytes.begin() + k.from, k.length, expected.begin() + k.at);
    if (k.armed) ArmFaultPlan(FaultPlan());
    const bool copied = source.CopyRangeInSystem(target, k.from, k.at, k.length);
    const int64_t events = FaultEventCount();
    if (k.armed) DisarmFaultPlan();
    EXPECT_EQ(copied, k.by_the_system);
    if (k.armed) EXPECT_EQ(events, 0);  // nothing went around the seam
    target.Close();
    if (copied) EXPECT_EQ(read_all(target_name), expected);
  }
  // The whole-file copy a table's maintenance makes: the same bytes either way.
  for (const bool armed : {false, true}) {
    SCOPED_TRACE(armed ? "armed" : "unarmed");
    const std::string name = dir.File(armed ? "whole-armed" : "whole");
    if (armed) ArmFaultPlan(FaultPlan());
    source.CopyToFile(name, 0);
    if (armed) DisarmFaultPlan();
    EXPECT_EQ(read_all(name), bytes);
  }

  TEngineFile memory;
  memory.SetInMemory(true);
  memory.SetFileName(dir.File("memory.dat"));
  memory.CreateFile();
  EXPECT_FALSE(source.CopyRangeInSystem(memory, 0, 0, 100));
  EXPECT_FALSE(memory.CopyRangeInSystem(source, 0, 0, 100));
  memory.Close();
  memory.Delete();
}

TEST(EngineFileTest, InMemoryTableFilesKeepTheirContentsBetweenOpens) {
  FakeTable table;
  const std::string name = "Memory/kept.dat";
  {
    TDataFile f(&table);
    f.SetInMemory(true);
    f.SetFileName(name);
    f.CreateFile();
    f.SetDescriptors({QtyField()});
    for (uint32_t n = 1; n <= 100; ++n) {
      TBuffer* b = f.GetBuffer(nullptr, 0, n);
      PutI32(b->Data() + 26, int32_t(n * 3));
      b->MarkDirty();
      f.ReleaseBuffer(b);
    }
    f.FlushBuffers(false);
    f.WriteHeader(true);
    f.WriteDescriptors();
  }
  TDataFile g(&table);
  g.SetInMemory(true);
  g.SetFileName(name);
  g.Open();
  FakeCursor cursor;
  cursor.read_ahead = 8;
  for (uint32_t n = 1; n <= 100; ++n) {
    TBuffer* b = g.GetBuffer(&cursor, 0, n, ReadDirection::kForward, true);
    ASSERT_EQ(GetI32(b->Data() + 26), int32_t(n * 3));
    g.ReleaseBuffer(b);
  }
  g.Close();
  g.Delete();
  EXPECT_FALSE(g.Exists());
}

// Records appended past the cache of an exclusive in-memory file go into its
// bytes; the table's journal hears of each such write only when it keeps one.
TEST(EngineFileTest, RecordsAppendedPastTheCacheTellAJournalOnlyWhenThereIsOne) {
  for (const bool journals : {false, true}) {
    SCOPED_TRACE(journals ? "journaled" : "no journal");
    FakeTable table;
    TDataFile f(&table);
    f.SetInMemory(true);
    f.SetExclusive(true);
    f.SetFileName(journals ? "Memory/told.dat" : "Memory/untold.dat");
    f.CreateFile();
    f.SetDescriptors({QtyField()});
    f.WriteHeader(true);
    f.WriteDescriptors();
    table.journals = journals;
    table.journaled_writes.clear();
    std::vector<uint8_t> image(f.GetRecordSize());
    constexpr uint32_t kRecords = 300;
    for (uint32_t n = 1; n <= kRecords; ++n) {
      image[0] = 1;
      PutI32(image.data() + 26, int32_t(n * 7));
      ASSERT_EQ(f.AppendPastCache(image.data()), n);
    }
    ASSERT_EQ(f.GetBufferCount(), kRecords);
    if (journals) {
      ASSERT_EQ(table.journaled_writes.size(), size_t(kRecords));
      for (uint32_t n : {1u, 150u, kRecords})
        EXPECT_EQ(table.journaled_writes[n - 1], std::make_pair(f.BufferPosition(n), int64_t(f.GetRecordSize())));
    } else {
      EXPECT_TRUE(table.journaled_writes.empty());
    }
    EXPECT_TRUE(table.written);
    for (uint32_t n = 1; n <= kRecords; ++n) {
      const uint8_t* ready = f.ReadyRecord(n);
      ASSERT_NE(ready, nullptr) << n;
      EXPECT_EQ(GetI32(ready + 26), int32_t(n * 7)) << n;
      TBuffer* b = f.GetBuffer(nullptr, 0, n);
      EXPECT_EQ(GetI32(b->Data() + 26), int32_t(n * 7)) << n;
      f.ReleaseBuffer(b);
    }
    f.Close();
    f.Delete();
  }
}

// A data file of 32-byte records (one integer field) serves as the buffered
// file under test; record n holds n at offset 26.
class BufferCacheTest : public testing::Test {
 protected:
  void SetUp() override { path_ = dir_.File("cache.dat"); }

  std::unique_ptr<TDataFile> Make(uint32_t records, uint32_t cache_buffers) {
    auto f = std::make_unique<TDataFile>(&table_);
    TableFileSettings s = CurrentTableFileSettings();
    s.max_data_buffer_size = cache_buffers * (32 + kBufferBookkeeping);
    s.max_transaction_buffer_size = 0;  // a transaction spills past the cache itself
    f->SetSettings(s);
    f->SetFileName(path_);
    f->CreateFile();
    f->SetDescriptors({QtyField()});
    f->ResetCache();
    for (uint32_t n = 1; n <= records; ++n) {
      Put(*f, n, int32_t(n));
    }
    f->FlushBuffers(false);
    f->WriteHeader(true);
    f->WriteDescriptors();
    f->FreeAllBuffers();
    return f;
  }
  // The file Make wrote, opened again with a cache of `cache_buffers`
  // records and, when given, a budget of mapped bytes.
  std::unique_ptr<TDataFile> Reopen(uint32_t cache_buffers, std::optional<uint32_t> mapped_bytes = std::nullopt) {
    auto f = std::make_unique<TDataFile>(&table_);
    TableFileSettings s = CurrentTableFileSettings();
    s.max_data_buffer_size = cache_buffers * (32 + kBufferBookkeeping);
    if (mapped_bytes) s.mapped_bytes = *mapped_bytes;
    f->SetSettings(s);
    f->SetFileName(path_);
    f->Open();
    f->ReadHeader();
    f->ResetCache();
    return f;
  }

  // Record n of `f` holds `value`, changed through the cache.
  static void Put(TDataFile& f, uint32_t n, int32_t value) {
    TBuffer* b = f.GetBuffer(nullptr, 0, n);
    PutI32(b->Data() + 26, value);
    b->MarkDirty();
    f.ReleaseBuffer(b);
  }

  int32_t ValueOf(TDataFile& f, uint32_t n, FileCursorServices* cursor = nullptr) {
    TBuffer* b = f.GetBuffer(cursor, 0, n);
    int32_t v = GetI32(b->Data() + 26);
    f.ReleaseBuffer(b);
    return v;
  }

  test::TempDir dir_;
  std::string path_;
  FakeTable table_;
};

TEST_F(BufferCacheTest, WriteBackAndReread) {
  auto f = Make(20, 4);
  EXPECT_EQ(f->CacheCapacity(), 4u);
  for (uint32_t n = 1; n <= 20; ++n) {
    Put(*f, n, int32_t(n * 100));
  }
  EXPECT_LE(f->CachedCount(), 4u);  // evictions wrote the older ones
  f->FlushBuffers(false);
  EXPECT_EQ(f->DirtyCount(), 0u);
  f->Close();
  TDataFile g(&table_);
  g.SetFileName(path_);
  g.Open();
  for (uint32_t n = 1; n <= 20; ++n) ASSERT_EQ(ValueOf(g, n), int32_t(n * 100));
}

// Dirty buffers go out one write per run of consecutive numbers; a table
// that alone writes its files also joins runs a few buffers apart, writing
// the bytes between them back as the file holds them, up to a longest write.
TEST_F(BufferCacheTest, DirtyBuffersAreWrittenInRuns) {
  const uint32_t gap = uint32_t(TBufferedFile::kFlushGapBytes / 32);    // buffers between joined runs
  const uint32_t span = uint32_t(TBufferedFile::kFlushSpanBytes / 32);  // buffers in the longest write
  struct Case {
    const char* name;
    bool alone;
    std::vector<uint32_t> dirty;
    uint64_t writes;
  };
  const std::vector<Case> cases = {
      {"shared: runs only", false, {3, 4, 5, 9}, 2},
      {"alone: near runs join", true, {3, 4, 5, 9, 12}, 1},
      {"alone: a gap just joined", true, {2, 2 + gap + 1}, 1},
      {"alone: a gap too wide", true, {2, 2 + gap + 2, 2 + 2 * gap + 3}, 2},
      {"alone: the longest write", true, {1, 200, 400, span, span + 1}, 2},
      {"alone: the last buffers", true, {span + 2, span + 9, span + 10}, 1},
  };
  const uint32_t records = span + 10;
  auto f = Make(records, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table_.writes_alone = c.alone;
    for (uint32_t n : c.dirty) {
      TBuffer* b = f->GetBuffer(nullptr, 0, n);
      PutI32(b->Data() + 26, -int32_t(n));
      b->MarkDirty();
      f->ReleaseBuffer(b);
    }
    const uint64_t before = f->RunWrites();
    EXPECT_TRUE(f->FlushBuffers(false));
    EXPECT_EQ(f->RunWrites() - before, c.writes);
    EXPECT_FALSE(f->FlushBuffers(false));
    f->FreeAllBuffers();
    const uint32_t last = c.dirty.back() + 2 > records ? records : c.dirty.back() + 2;
    for (uint32_t n = c.dirty.front() > 2 ? c.dirty.front() - 2 : 1; n <= last; ++n) {
      const bool changed = std::find(c.dirty.begin(), c.dirty.end(), n) != c.dirty.end();
      ASSERT_EQ(ValueOf(*f, n), changed ? -int32_t(n) : int32_t(n)) << n;
    }
    // Back as Make left them, for the next case.
    for (uint32_t n : c.dirty) {
      Put(*f, n, int32_t(n));
    }
    table_.writes_alone = false;
    f->FlushBuffers(false);
  }
}

// A dirty buffer that a flush must leave (pinned) keeps its unwritten
// contents when a joined write passes over its place, and goes out later.
TEST_F(BufferCacheTest, AJoinedWriteLeavesAPinnedDirtyBufferForLater) {
  auto f = Make(20, 8);
  table_.writes_alone = true;
  TBuffer* pinned = nullptr;
  for (uint32_t n : {4u, 6u, 8u}) {
    TBuffer* b = f->GetBuffer(nullptr, 0, n);
    PutI32(b->Data() + 26, int32_t(n * 10));
    b->MarkDirty();
    if (n == 6)
      pinned = b;
    else
      f->ReleaseBuffer(b);
  }
  EXPECT_TRUE(f->FlushBuffers(true));
  EXPECT_TRUE(pinned->IsDirty());
  auto on_disk = [&](uint32_t n) {
    uint8_t bytes[4] = {};
    std::FILE* file = std::fopen(path_.c_str(), "rb");
    std::fseek(file, long(f->BufferPosition(n) + 26), SEEK_SET);
    EXPECT_EQ(std::fread(bytes, 1, 4, file), 4u);
    std::fclose(file);
    return GetI32(bytes);
  };
  EXPECT_EQ(on_disk(4), 40);
  EXPECT_EQ(on_disk(5), 5);
  EXPECT_EQ(on_disk(6), 6);
  EXPECT_EQ(on_disk(8), 80);
  f->ReleaseBuffer(pinned);
  EXPECT_TRUE(f->FlushBuffers(false));
  f->FreeAllBuffers();
  EXPECT_EQ(ValueOf(*f, 6), 60);
}

TEST_F(BufferCacheTest, AppendAndReadPastTheEnd) {
  auto f = Make(3, 8);
  TBuffer* b = f->GetBuffer(nullptr, 0, 4);
  EXPECT_EQ(f->GetBufferCount(), 4u);
  EXPECT_FALSE(b->IsDirty());
  EXPECT_EQ(GetI32(b->Data() + 26), 0);
  f->ReleaseBuffer(b);
  EXPECT_EQ(RaisedCode([&] { f->GetBuffer(nullptr, 0, 6); }), KVDB_FILECORRUPT);
  EXPECT_EQ(RaisedCode([&] { f->GetBuffer(nullptr, 0, 0); }), KVDB_FILECORRUPT);
}

// A record taken with the new row's bytes holds exactly those bytes and is
// changed, whichever buffer it came in: a fresh one, one the full cache gave
// up (which held another record), or a deleted record of the chain; after a
// flush the file holds them too.
TEST_F(BufferCacheTest, ARecordTakenWithItsBytesHoldsExactlyThem) {
  auto f = Make(6, 2);
  for (uint32_t n = 1; n <= 6; ++n) ValueOf(*f, n);  // a full cache of old records
  TRecord* freed = static_cast<TRecord*>(f->GetBuffer(nullptr, 0, 3));
  f->FreeRecord(freed);
  f->ReleaseBuffer(freed);
  const uint32_t size = f->GetBufferSize();
  struct Take {
    uint32_t number;
    bool appended;
  };
  const Take takes[] = {{3, false}, {7, true}, {8, true}};
  for (const Take& t : takes) {
    std::vector<uint8_t> row(size);
    for (uint32_t i = 0; i < size; ++i) row[i] = uint8_t(t.number * 31 + i + 1);
    bool appended = !t.appended;
    TRecord* r = f->TakeFreeRecord(nullptr, &appended, row.data());
    EXPECT_EQ(r->Number(), t.number);
    EXPECT_EQ(appended, t.appended);
    EXPECT_TRUE(r->IsDirty());
    EXPECT_TRUE(std::equal(row.begin(), row.end(), r->Data())) << t.number;
    f->ReleaseBuffer(r);
  }
  EXPECT_EQ(f->GetBufferCount(), 8u);
  f->FlushBuffers(false);
  f->WriteHeader(true);
  f->FreeAllBuffers();
  for (const Take& t : takes) {
    TBuffer* b = f->GetBuffer(nullptr, 0, t.number);
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(b->Data()[i], uint8_t(t.number * 31 + i + 1)) << t.number;
    f->ReleaseBuffer(b);
  }
}

TEST_F(BufferCacheTest, AppendingPastTheEngineLimitsIsFull) {
  auto f = Make(3, 8);
  TableFileSettings s = f->Settings();
  s.max_record_count = 3;
  f->SetSettings(s);
  EXPECT_EQ(RaisedCode([&] { f->GetBuffer(nullptr, 0, 4); }), KVDB_TABLEFULL);
  s.max_record_count = 100;
  s.max_file_size = uint64_t(f->EndOfData()) - 1;
  f->SetSettings(s);
  EXPECT_EQ(RaisedCode([&] { f->GetBuffer(nullptr, 0, 4); }), KVDB_TABLEFULL);
  EXPECT_EQ(f->GetBufferCount(), 3u);
}

// A read-ahead starts at the buffer asked for and doubles, up to what the
// cursor offers, only while each miss continues the previous window.
TEST_F(BufferCacheTest, ReadAheadGrowsOnlyOnSequentialMisses) {
  struct Step {
    uint32_t number;
    ReadDirection direction;
    uint32_t first, last;  // the window read
  };
  constexpr auto kF = ReadDirection::kForward, kB = ReadDirection::kBackward;
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"a forward scan", {{1, kF, 1, 1}, {2, kF, 2, 3}, {4, kF, 4, 7}, {8, kF, 8, 15}, {16, kF, 16, 23}}},
      {"point lookups", {{30, kF, 30, 30}, {10, kF, 10, 10}, {31, kF, 31, 31}, {50, kF, 50, 50}}},
      {"a backward scan", {{40, kB, 40, 40}, {39, kB, 38, 39}, {37, kB, 34, 37}, {33, kB, 26, 33}}},
      {"a turn restarts", {{20, kF, 20, 20}, {21, kF, 21, 22}, {19, kB, 19, 19}, {18, kB, 17, 18}}},
      {"the table's end", {{62, kF, 62, 62}, {63, kF, 63, 64}}},
  };
  auto f = Make(64, 64);
  FakeCursor cursor;
  cursor.read_ahead = 8;
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    f->FreeAllBuffers();
    for (const Step& s : steps) {
      SCOPED_TRACE(s.number);
      const uint64_t reads = f->WindowReads();
      const size_t cached = f->CachedCount();
      TBuffer* b = f->GetBuffer(&cursor, 0, s.number, s.direction, true);
      EXPECT_EQ(GetI32(b->Data() + 26), int32_t(s.number));
      f->ReleaseBuffer(b);
      EXPECT_EQ(f->WindowReads() - reads, 1u);
      // A long window (8 records and more) caches only the record asked for
      // and holds the rest.
      const bool held = s.last - s.first + 1 >= 8;
      EXPECT_EQ(f->CachedCount() - cached, held ? 1 : s.last - s.first + 1);
      for (uint32_t n = s.first; n <= s.last; ++n) {
        EXPECT_TRUE(f->FindCached(n) != nullptr || (held && f->HeldImage(n) != nullptr)) << n;
      }
    }
  }
}

// A held window evicts nothing, so a scan's windows grow past half the cache
// (up to what the cursor offers and a fixed number of bytes); where windows
// cannot be held (an open savepoint) they stay within half the cache.
TEST_F(BufferCacheTest, HeldWindowsGrowPastHalfTheCache) {
  struct Case {
    const char* name;
    bool savepoint;
    std::vector<uint32_t> windows;  // lengths of the windows of misses 1, 2, 4, ...
  };
  const std::vector<Case> cases = {
      {"windows held", false, {1, 2, 4, 8, 16, 32, 64, 128}},
      {"a savepoint open", true, {1, 2, 4, 8, 8, 8, 8, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Make(400, 16);  // half the cache: 8 records
    ASSERT_EQ(f->ReadAheadLimit(), 8u);
    FakeCursor cursor;
    cursor.read_ahead = 128;
    if (c.savepoint) f->BeginSavepoint();
    std::vector<uint8_t> row(f->GetBufferSize());
    auto value = [&](uint32_t m) {
      EXPECT_TRUE(f->CopyRecord(&cursor, m, ReadDirection::kForward, row.data(), uint32_t(row.size())));
      return GetI32(row.data() + 26);
    };
    uint32_t n = 1;
    for (uint32_t length : c.windows) {
      SCOPED_TRACE(n);
      const uint64_t reads = f->WindowReads();
      const uint64_t straight = f->UncachedReads();
      EXPECT_EQ(value(n), int32_t(n));
      EXPECT_EQ(f->WindowReads() - reads, 1u);
      // A record's first miss that starts no window is read straight into
      // the caller and not cached (an open savepoint reads it through the
      // cache): reading it again reads it once more.
      const uint64_t again = f->UncachedReads() - straight;
      EXPECT_EQ(again, n == 1 && !c.savepoint ? 1u : 0u);
      // Every other record of the window is at hand without a read.
      for (uint32_t m = n; m < n + length; ++m) {
        EXPECT_EQ(value(m), int32_t(m)) << m;
        // Windows of 8 records and more are held (the one asked for cached).
        const bool held = !c.savepoint && length >= 8 && m != n;
        if (held) EXPECT_EQ(f->FindCached(m), nullptr) << "held, not cached: " << m;
      }
      EXPECT_EQ(f->WindowReads() - reads, 1u + again);
      EXPECT_LE(f->CachedCount(), 16u);
      n += length;
    }
    if (c.savepoint) f->EndSavepoint();
  }
}

// A small file is read whole in one system read for a reader holding its
// table's lock, held as a window beside a cache smaller than the file and
// into memory taken ahead or not, and every record is then at hand without a
// read; without the lock, past the size given, with too few records to hold
// or with a change not yet written nothing is read.
TEST_F(BufferCacheTest, SmallFileHeldWholeUnderTheTableLock) {
  struct Case {
    const char* name;
    uint32_t records;
    bool lock;
    uint32_t cache_buffers;
    int64_t bytes_over;  // the size given beside the file's
    bool dirty;
    bool reserve;  // the window's memory taken ahead
    bool whole;
  };
  const std::vector<Case> cases = {
      {"under the table's lock", 40, true, 400, 0, false, false, true},
      {"its memory taken ahead", 40, true, 400, 0, false, true, true},
      {"a cache smaller than the file", 40, true, 16, 0, false, false, true},
      {"without the lock", 40, false, 400, 0, false, true, false},
      {"longer than the size given", 40, true, 400, -1, false, true, false},
      {"too few records to hold", 6, true, 400, 0, false, false, false},
      {"a change not yet written", 40, true, 400, 0, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.records, 400);
    auto f = Reopen(c.cache_buffers);
    ASSERT_EQ(f->GetDiskBufferSize(), 32u);
    const uint64_t max_bytes = uint64_t(int64_t(c.records) * 32 + c.bytes_over);
    table_.read_guard = c.lock;
    if (c.dirty) {
      TBuffer* b = f->GetBuffer(nullptr, 0, 5);
      b->MarkDirty();
      f->ReleaseBuffer(b);
    }
    FakeCursor cursor;
    const uint64_t reads = f->WindowReads();
    if (c.reserve) f->ReserveWholeFile(max_bytes);
    EXPECT_EQ(f->WindowReads() - reads, 0u);
    f->HoldWholeFile(max_bytes);
    EXPECT_EQ(f->WindowReads() - reads, c.whole ? 1u : 0u);
    // Asked again, a file held whole is not read again.
    f->HoldWholeFile(max_bytes);
    EXPECT_EQ(f->WindowReads() - reads, c.whole ? 1u : 0u);
    std::vector<uint8_t> row(f->GetBufferSize());
    for (uint32_t n = c.records; n >= 1; --n) {
      ASSERT_TRUE(f->CopyRecord(&cursor, n, ReadDirection::kNone, row.data(), uint32_t(row.size())));
      EXPECT_EQ(GetI32(row.data() + 26), int32_t(n)) << n;
    }
    if (c.whole) EXPECT_EQ(f->WindowReads() - reads, 1u);
    table_.read_guard = false;
    f->FreeAllBuffers();
  }
}

// The read system calls this process has made so far.
uint64_t SystemReads() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "syscr:") return value;
  return 0;
}

// A small file whose head is mapped already (as a table's header is read) is
// held whole by a copy from the mapping, without a system read; one whose
// head is not mapped is read as before. Either way the window holds the
// file as it is now, a record another handle wrote after the mapping was
// made included.
TEST_F(BufferCacheTest, SmallFileHeldWholeFromItsMappedHead) {
  struct Case {
    const char* name;
    bool head_mapped;
  };
  for (const Case& c : {Case{"head mapped", true}, Case{"head not mapped", false}}) {
    SCOPED_TRACE(c.name);
    Make(40, 400);
    auto f = Reopen(400);
    table_.read_guard = true;
    if (c.head_mapped) ASSERT_NE(f->MappedBytes(0, 4), nullptr);
    ASSERT_EQ(f->MappedHeadBytes(4) != nullptr, c.head_mapped);
    // Record 7 changes through a handle of its own, in place.
    {
      std::fstream other(path_, std::ios::in | std::ios::out | std::ios::binary);
      uint8_t value[4];
      PutI32(value, 700);
      other.seekp(f->BufferPosition(7) + 26);
      other.write(reinterpret_cast<const char*>(value), 4);
    }
    const uint64_t reads = f->WindowReads();
    // The look at the count reads too: what two looks in a row differ by.
    const uint64_t look = SystemReads();
    const uint64_t calls = SystemReads();
    f->HoldWholeFile(40 * 32);
    EXPECT_EQ(SystemReads() - calls - (calls - look), c.head_mapped ? 0u : 1u);
    EXPECT_EQ(f->WindowReads() - reads, 1u);
    ASSERT_NE(f->HeldImage(40), nullptr);
    FakeCursor cursor;
    std::vector<uint8_t> row(f->GetBufferSize());
    for (uint32_t n = 1; n <= 40; ++n) {
      ASSERT_TRUE(f->CopyRecord(&cursor, n, ReadDirection::kNone, row.data(), uint32_t(row.size())));
      EXPECT_EQ(GetI32(row.data() + 26), n == 7 ? 700 : int32_t(n)) << n;
    }
    EXPECT_EQ(f->WindowReads() - reads, 1u);
    table_.read_guard = false;
    f->FreeAllBuffers();
  }
}

// Records of a long forward or backward window stay out of the cache and
// are served from the window, until anything could make it stale: a record
// turning dirty, a write to the file, the cache being dropped. A record the
// cache holds wins over the window.
TEST_F(BufferCacheTest, HeldWindowServesRecordsUntilItCouldBeStale) {
  auto f = Make(60, 32);  // read-ahead up to 16 records
  FakeCursor cursor;
  cursor.read_ahead = 16;
  std::vector<uint8_t> row(f->GetBufferSize() + 8, 0xEE);
  auto value = [&](uint32_t n, ReadDirection d = ReadDirection::kForward) {
    EXPECT_TRUE(f->CopyRecord(&cursor, n, d, row.data(), uint32_t(row.size())));
    EXPECT_EQ(row.back(), 0) << "bytes past the record read as zero";
    return GetI32(row.data() + 26);
  };
  auto set = [&](uint32_t n, int32_t v) {
    TBuffer* b = f->GetBuffer(nullptr, 0, n);
    PutI32(b->Data() + 26, v);
    b->MarkDirty();
    f->ReleaseBuffer(b);
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;  // after the window 8..15 is held
    uint32_t record;              // read next, with its expected value
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, 12, 12},
      {"a record turned dirty", [&] { set(12, 1200); }, 12, 1200},
      {"a change written and evicted",
       [&] {
         set(13, 1300);
         f->FlushBuffers(false);
         for (uint32_t n = 20; n <= 60; ++n) f->ReleaseBuffer(f->GetBuffer(nullptr, 0, n));
         ASSERT_EQ(f->FindCached(13), nullptr);
       },
       13, 1300},
      {"the cache dropped", [&] { f->FreeAllBuffers(); }, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f->FreeAllBuffers();
    // Windows 1, 2..3, 4..7 and 8..15: the last one is held.
    for (uint32_t n : {1u, 2u, 4u, 8u}) EXPECT_EQ(value(n), int32_t(n));
    ASSERT_EQ(f->FindCached(9), nullptr);
    ASSERT_NE(f->HeldImage(15), nullptr);
    EXPECT_EQ(f->HeldImage(16), nullptr);
    c.spoil();
    const uint64_t reads = f->WindowReads();
    EXPECT_EQ(value(c.record), c.expected);
    EXPECT_EQ(value(c.record + 1), int32_t(c.record + 1));
    if (std::string(c.name) == "nothing")
      EXPECT_EQ(f->WindowReads(), reads) << "served from the window";
    else
      EXPECT_EQ(f->HeldImage(c.record + 2), nullptr);
  }
  // A miss of the cache that the window holds is as current as a hit: no
  // refresh, no read.
  f->FreeAllBuffers();
  for (uint32_t n : {1u, 2u, 4u, 8u}) EXPECT_EQ(value(n), int32_t(n));
  const int refreshes = cursor.refreshes;
  const uint64_t window_reads = f->WindowReads();
  EXPECT_EQ(ValueOf(*f, 11, &cursor), 11);
  EXPECT_EQ(cursor.refreshes, refreshes);
  EXPECT_EQ(f->WindowReads(), window_reads);
  // Backward: the window ends with the record asked for.
  f->FreeAllBuffers();
  for (uint32_t n : {40u, 39u, 37u, 33u}) EXPECT_EQ(value(n, ReadDirection::kBackward), int32_t(n));
  const uint64_t reads = f->WindowReads();
  for (uint32_t n = 32; n >= 26; --n) EXPECT_EQ(value(n, ReadDirection::kBackward), int32_t(n));
  EXPECT_EQ(f->WindowReads(), reads);
}

TEST_F(BufferCacheTest, BackwardReadAheadKeepsADirtyCachedRecord) {
  auto f = Make(12, 16);
  TBuffer* eight = f->GetBuffer(nullptr, 0, 8);
  PutI32(eight->Data() + 26, 888);
  eight->MarkDirty();
  f->ReleaseBuffer(eight);
  FakeCursor cursor;
  cursor.read_ahead = 4;
  for (uint32_t n : {12u, 11u}) f->ReleaseBuffer(f->GetBuffer(&cursor, 0, n, ReadDirection::kBackward, true));
  ASSERT_EQ(f->FindCached(9), nullptr);
  const uint64_t reads = f->WindowReads();
  TBuffer* nine = f->GetBuffer(&cursor, 0, 9, ReadDirection::kBackward, true);
  EXPECT_EQ(f->WindowReads() - reads, 1u);  // 6 to 9 in one read
  EXPECT_EQ(nine->Number(), 9u);
  EXPECT_EQ(GetI32(nine->Data() + 26), 9);
  f->ReleaseBuffer(nine);
  for (uint32_t n : {6u, 7u}) EXPECT_NE(f->FindCached(n), nullptr);
  EXPECT_EQ(f->FindCached(5), nullptr);
  EXPECT_EQ(ValueOf(*f, 8), 888);
  EXPECT_EQ(f->WindowReads() - reads, 1u);
}

// Buffers appended and not yet written lie past the file's end: a forward
// read-ahead that runs into them reads what the file holds, and the cached
// ones keep their contents. A buffer asked for that the file lacks is still
// a read error.
TEST_F(BufferCacheTest, ForwardReadAheadStopsAtTheFileEnd) {
  auto f = Make(8, 64);
  for (uint32_t n = 9; n <= 12; ++n) {
    Put(*f, n, int32_t(n * 10));
  }
  ASSERT_EQ(f->GetBufferCount(), 12u);
  FakeCursor cursor;
  cursor.read_ahead = 8;
  // Windows 5, 6..7, then 8..11 of which only 8 is on disk.
  for (uint32_t n : {5u, 6u, 8u}) {
    SCOPED_TRACE(n);
    TBuffer* b = f->GetBuffer(&cursor, 0, n, ReadDirection::kForward, true);
    EXPECT_EQ(GetI32(b->Data() + 26), int32_t(n));
    f->ReleaseBuffer(b);
  }
  for (uint32_t n = 9; n <= 12; ++n) EXPECT_EQ(ValueOf(*f, n), int32_t(n * 10)) << n;
  // Dropped unwritten, the appended buffers are gone from the file as well.
  f->FreeAllBuffers();
  EXPECT_EQ(RaisedCode([&] { f->GetBuffer(&cursor, 0, 10, ReadDirection::kForward, true); }), KVDB_READERR);
  EXPECT_EQ(RaisedCode([&] { f->GetBuffer(&cursor, 0, 9, ReadDirection::kBackward, true); }), KVDB_READERR);
}

TEST_F(BufferCacheTest, PinnedBuffersMakeTheCacheGrow) {
  auto f = Make(5, 2);
  ASSERT_EQ(f->CacheCapacity(), 2u);
  TBuffer* one = f->GetBuffer(nullptr, 0, 1);
  TBuffer* two = f->GetBuffer(nullptr, 0, 2);
  TBuffer* three = f->GetBuffer(nullptr, 0, 3);
  EXPECT_EQ(f->CacheCapacity(), 2u + 64u);
  EXPECT_EQ(GetI32(three->Data() + 26), 3);
  f->ReleaseBuffer(one);
  f->ReleaseBuffer(two);
  f->ReleaseBuffer(three);
  f->ShrinkCache();
  EXPECT_EQ(f->CachedCount(), 2u);
  EXPECT_EQ(f->CacheCapacity(), 2u);
}

TEST_F(BufferCacheTest, InsideATransactionAFullDirtyCacheGrows) {
  auto f = Make(6, 2);
  const uint64_t writes = f->RunWrites();
  table_.in_transaction = true;
  for (uint32_t n = 1; n <= 6; ++n) {
    TBuffer* b = f->GetBuffer(nullptr, 0, n);
    b->MarkDirty();
    f->ReleaseBuffer(b);
  }
  EXPECT_EQ(f->DirtyCount(), 6u);
  EXPECT_EQ(f->RunWrites(), writes);
  EXPECT_GE(f->CacheCapacity(), 6u);
  table_.in_transaction = false;
  f->FlushBuffers(false);
  f->ShrinkCache();
  EXPECT_EQ(f->CachedCount(), 2u);
}

// Inside a transaction that may spill, the dirty buffers the cache cannot
// hold go to a private file: the cache keeps its size, reads give the changed
// contents, the table file is untouched until the flush, which writes every
// change; dropping the buffers (a rollback) leaves the file as it was.
TEST_F(BufferCacheTest, ATransactionSpillsWhatTheCacheCannotHold) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    table_ = FakeTable();
    if (encrypted) table_.SetPassword("spill");
    const uint32_t records = 300;
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(commit ? "commit" : "rollback");
      // Shared opens, so that a second reader can look at the file.
      TableFileSettings settings;
      {
        auto made = Make(records, 8);
        settings = made->Settings();
      }
      auto f = std::make_unique<TDataFile>(&table_);
      f->SetSettings(settings);
      f->SetFileName(path_);
      f->Open();
      ASSERT_EQ(f->CacheCapacity(), 8u);
      table_.in_transaction = true;
      table_.can_spill = true;
      FakeCursor cursor;
      cursor.read_ahead = 8;
      for (uint32_t n = 1; n <= records; ++n) {
        TBuffer* b = f->GetBuffer(&cursor, 0, n, ReadDirection::kForward, true);
        PutI32(b->Data() + 26, int32_t(n * 7));
        b->MarkDirty();
        f->ReleaseBuffer(b);
        // Every change read back at once and from far behind.
        ASSERT_EQ(ValueOf(*f, n), int32_t(n * 7));
        const uint32_t back = 1 + (n * 7919 + 13) % n;
        ASSERT_EQ(ValueOf(*f, back), int32_t(back * 7));
      }
      // A second pass changes spilled buffers again.
      for (uint32_t n = records; n >= 1; n -= 3) {
        Put(*f, n, int32_t(n * 11));
        if (n < 3) break;
      }
      auto expected = [&](uint32_t n) { return int32_t((records - n) % 3 == 0 ? n * 11 : n * 7); };
      EXPECT_LE(f->CachedCount(), 8u);
      EXPECT_EQ(f->CacheCapacity(), 8u);
      EXPECT_GT(f->SpillWrites(), 0u);
      EXPECT_GE(f->SpilledCount(), records - 8u);
      std::vector<std::pair<int64_t, int64_t>> regions;
      f->PendingWriteRegions(regions);
      ASSERT_EQ(regions.size(), 2u);  // in file order: the header, and every record in one run
      EXPECT_EQ(regions[0], std::make_pair(int64_t(0), int64_t(f->HeaderSize())));
      EXPECT_EQ(regions[1], std::make_pair(f->BufferPosition(1), int64_t(records) * 32));
      {
        TDataFile reader(&table_);
        reader.SetFileName(path_);
        reader.Open();
        for (uint32_t n = 1; n <= records; ++n) ASSERT_EQ(ValueOf(reader, n), int32_t(n)) << "unchanged on disk";
      }
      for (uint32_t n = 1; n <= records; ++n) ASSERT_EQ(ValueOf(*f, n), expected(n));
      table_.in_transaction = false;
      if (commit) {
        EXPECT_TRUE(f->FlushBuffers(false));
      } else {
        f->FreeAllBuffers();
      }
      EXPECT_EQ(f->SpilledCount(), 0u);
      EXPECT_EQ(f->DirtyCount(), 0u);
      f->Close();
      TDataFile reader(&table_);
      reader.SetFileName(path_);
      reader.Open();
      for (uint32_t n = 1; n <= records; ++n) ASSERT_EQ(ValueOf(reader, n), commit ? expected(n) : int32_t(n));
    }
  }
}

// A transaction whose cache is large spills a large batch of changed buffers
// at a time, but writes it in runs no longer than the spill's span: the
// write's scratch block stays with the file for the rest of the transaction.
// Commit and rollback each leave the file exactly as they should.
TEST_F(BufferCacheTest, ASpillWritesItsBatchInRunsWithinTheSpillSpan) {
  const uint32_t cache = 40000;  // an eighth of it is a spill batch: 160,000 bytes of records
  const uint32_t records = 2 * cache;
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto f = Make(records, cache);
    TableFileSettings settings = f->Settings();
    settings.max_data_buffer_count = cache;
    f->SetSettings(settings);
    f->ResetCache();
    ASSERT_EQ(f->CacheCapacity(), cache);
    ASSERT_GT(uint64_t(cache / 8) * 32, uint64_t(TBufferedFile::kSpillSpanBytes));
    table_.in_transaction = true;
    table_.can_spill = true;
    for (uint32_t n = 1; n <= records; ++n) {
      Put(*f, n, int32_t(n * 5));
    }
    ASSERT_GT(f->SpilledCount(), 0u);
    EXPECT_GT(f->LongestSpillWrite(), 0u);
    EXPECT_LE(f->LongestSpillWrite(), size_t(TBufferedFile::kSpillSpanBytes));
    for (uint32_t n = 1; n <= records; n += 997) ASSERT_EQ(ValueOf(*f, n), int32_t(n * 5));
    table_.in_transaction = false;
    if (commit)
      EXPECT_TRUE(f->FlushBuffers(false));
    else
      f->FreeAllBuffers();
    EXPECT_EQ(f->SpilledCount(), 0u);
    EXPECT_EQ(f->DirtyCount(), 0u);
    f->Close();
    TDataFile reader(&table_);
    reader.SetFileName(path_);
    reader.Open();
    for (uint32_t n = 1; n <= records; ++n) ASSERT_EQ(ValueOf(reader, n), commit ? int32_t(n * 5) : int32_t(n));
  }
}

// A change that may be taken back inside a spilling transaction: buffers the
// transaction spilled before the change are read back from the spill file
// and still restored, and buffers the change appends are dropped.
TEST_F(BufferCacheTest, ASavepointInsideASpillingTransactionTakesBackEveryChange) {
  const uint32_t records = 120;
  auto f = Make(records, 8);
  table_.in_transaction = true;
  table_.can_spill = true;
  for (uint32_t n = 1; n <= records; ++n) {
    Put(*f, n, int32_t(n * 7));
  }
  ASSERT_GE(f->SpilledCount(), records - 8u);
  // The table keeps a change that may be taken back in memory.
  table_.can_spill = false;
  f->BeginSavepoint();
  for (uint32_t n = 1; n <= records; n += 5) {
    Put(*f, n, -1);
  }
  for (uint32_t n = records + 1; n <= records + 4; ++n) {
    TBuffer* b = f->GetBuffer(nullptr, 0, n);
    PutI32(b->Data() + 26, -2);
    b->MarkDirty();
    f->ReleaseBuffer(b);
  }
  f->RestoreSavepoint();
  table_.can_spill = true;
  EXPECT_EQ(f->GetBufferCount(), records);
  for (uint32_t n = 1; n <= records; ++n) ASSERT_EQ(ValueOf(*f, n), int32_t(n * 7)) << n;
  table_.in_transaction = false;
  EXPECT_TRUE(f->FlushBuffers(false));
  f->Close();
  TDataFile reader(&table_);
  reader.SetFileName(path_);
  reader.Open();
  EXPECT_EQ(reader.GetBufferCount(), records);
  for (uint32_t n = 1; n <= records; ++n) ASSERT_EQ(ValueOf(reader, n), int32_t(n * 7)) << n;
}

TEST_F(BufferCacheTest, AFullFlushMeetingADirtyPinnedBufferIsCorrupt) {
  auto f = Make(4, 2);
  TBuffer* one = f->GetBuffer(nullptr, 0, 1);
  one->MarkDirty();
  EXPECT_EQ(RaisedCode([&] { f->FlushBuffers(false); }), KVDB_FILECORRUPT);
  EXPECT_FALSE(f->FlushBuffers(true));  // an allocation flush skips it
  EXPECT_TRUE(one->IsDirty());
  f->ReleaseBuffer(one);
  EXPECT_TRUE(f->FlushBuffers(false));
}

TEST_F(BufferCacheTest, AFailedFlushLeavesBuffersDirty) {
  Make(4, 8)->Close();
  TDataFile f(&table_);
  f.SetFileName(path_);
  f.SetReadOnly(true);
  f.Open();
  TBuffer* b = f.GetBuffer(nullptr, 0, 2);
  PutI32(b->Data() + 26, 222);
  b->MarkDirty();
  f.ReleaseBuffer(b);
  EXPECT_EQ(RaisedCode([&] { f.FlushBuffers(false); }), KVDB_WRITEERR);
  EXPECT_TRUE(b->IsDirty());
  EXPECT_EQ(f.DirtyCount(), 1u);
  EXPECT_EQ(ValueOf(f, 2), 222);  // the change is still in the cache
}

TEST_F(BufferCacheTest, ChangeCountersSignalOtherWriters) {
  Make(3, 8)->Close();
  TDataFile reader(&table_), writer(&table_);
  reader.SetFileName(path_);
  writer.SetFileName(path_);
  reader.Open();
  writer.Open();
  const int32_t counter = reader.GetChangeCount();
  EXPECT_FALSE(reader.HeaderChanged());
  writer.IncRecordCount();
  EXPECT_TRUE(writer.WriteHeader(false));
  EXPECT_EQ(writer.GetChangeCount(), counter + 1);
  EXPECT_TRUE(reader.HeaderChanged());
  EXPECT_EQ(reader.GetChangeCount(), counter + 1);
  EXPECT_FALSE(writer.WriteHeader(false));  // nothing marked: nothing written
  writer.MarkHeaderChanged();
  EXPECT_EQ(writer.GetChangeCount(), counter + 2);
  EXPECT_TRUE(writer.WriteHeader(false));
  EXPECT_EQ(writer.GetChangeCount(), counter + 3);
}

TEST_F(BufferCacheTest, AMissAsksTheCursorAndStopsWhenHeadersMoved) {
  auto f = Make(3, 8);
  FakeCursor cursor;
  cursor.headers_changed = true;
  EXPECT_EQ(f->GetBuffer(&cursor, 0, 2), nullptr);
  EXPECT_EQ(cursor.refreshes, 1);
  table_.strict = true;  // strict detection refreshes under the read lock instead
  TBuffer* b = f->GetBuffer(&cursor, 0, 2);
  ASSERT_NE(b, nullptr);
  f->ReleaseBuffer(b);
  EXPECT_EQ(cursor.refreshes, 1);
  cursor.headers_changed = false;
  table_.strict = false;
  EXPECT_EQ(ValueOf(*f, 2, &cursor), 2);  // a hit asks nothing
  EXPECT_EQ(cursor.refreshes, 1);
}

// Records read often are read through the file's mapping; what another
// handle writes, cuts back and appends is seen once the header moved, and a
// record past the new end is an error, not a fault of the mapping.
TEST_F(BufferCacheTest, MappedReadsFollowWritesAndACutBackFile) {
  table_.read_guard = true;
  Make(400, 2)->Close();  // several pages
  auto open = [&](uint32_t cache_buffers) { return Reopen(cache_buffers); };
  auto reader = open(2);
  auto rewrite = [&](TDataFile& w, uint32_t count, int32_t factor) {
    for (uint32_t n = 1; n <= count; ++n) {
      TBuffer* b = w.GetBuffer(nullptr, 0, n);
      PutI32(b->Data() + 26, int32_t(n) * factor);
      b->MarkDirty();
      w.ReleaseBuffer(b);
    }
    w.FlushBuffers(false);
    w.WriteHeader(true);
    w.FreeAllBuffers();
  };
  auto expect_all = [&](uint32_t count, int32_t factor) {
    for (int round = 0; round < 4; ++round)  // a cache of 2: every read misses
      for (uint32_t n = 1; n <= count; ++n) ASSERT_EQ(ValueOf(*reader, n), int32_t(n) * factor) << n;
  };
  expect_all(400, 1);
  auto writer_file = open(64);
  TDataFile& writer = *writer_file;
  rewrite(writer, 400, 7);
  ASSERT_TRUE(reader->HeaderChanged());
  reader->FreeAllBuffers();
  expect_all(400, 7);
  // Cut back to nothing and five records appended: fewer pages than mapped.
  writer.Truncate();
  writer.WriteHeader(true);
  rewrite(writer, 5, 11);
  ASSERT_TRUE(reader->HeaderChanged());
  reader->FreeAllBuffers();
  ASSERT_EQ(reader->GetBufferCount(), 5u);
  expect_all(5, 11);
  EXPECT_EQ(RaisedCode([&] { reader->GetBuffer(nullptr, 0, 300); }), KVDB_FILECORRUPT);
  // The header claims more records than the file holds: a short read.
  writer.SetRecordCount(400);
  for (int i = 0; i < 395; ++i) writer.AddBuffer();
  writer.WriteHeader(true);
  ASSERT_TRUE(reader->HeaderChanged());
  EXPECT_EQ(RaisedCode([&] { reader->GetBuffer(nullptr, 0, 300); }), KVDB_READERR);
}

// A file read all over keeps no more of itself mapped than its settings
// allow; the reads past that go to the disk and see what another handle
// wrote as the mapped ones do.
TEST_F(BufferCacheTest, MappedReadsKeepToTheirBudget) {
  table_.read_guard = true;
  const uint32_t records = 6000;  // a few blocks
  Make(records, 2)->Close();
  auto open = [&](uint32_t mapped_bytes) { return Reopen(2, mapped_bytes); };
  const uint32_t block = TBufferedFile::kMapBlockBytes;
  const auto spanned = [&](const TDataFile& f) {
    return uint32_t((f.EndOfData() - 1) / block - f.BufferPosition(1) / block + 1);
  };
  auto writer = open(0);
  ASSERT_GE(spanned(*writer), 3u);
  for (int32_t factor : {1, 3}) {
    if (factor != 1) {
      for (uint32_t n = 1; n <= records; ++n) {
        TBuffer* b = writer->GetBuffer(nullptr, 0, n);
        PutI32(b->Data() + 26, int32_t(n) * factor);
        b->MarkDirty();
        writer->ReleaseBuffer(b);
      }
      writer->FlushBuffers(false);
      writer->WriteHeader(true);
    }
    struct Case {
      uint32_t mapped_bytes;
      uint32_t blocks;  // 0: as many as the records span
    };
    for (const Case& c : {Case{0, 0}, Case{block, 1}, Case{2 * block + block / 2, 2}, Case{64 * block, 0}}) {
      SCOPED_TRACE(testing::Message() << "budget " << c.mapped_bytes << ", factor " << factor);
      auto reader = open(c.mapped_bytes);
      for (int round = 0; round < 4; ++round)  // a cache of 2: every read misses
        for (uint32_t n = 1; n <= records; ++n) ASSERT_EQ(ValueOf(*reader, n), int32_t(n) * factor) << n;
      const uint32_t expected = c.mapped_bytes == 0 ? 0 : c.blocks != 0 ? c.blocks : spanned(*reader);
      EXPECT_EQ(reader->MappedBlocks(), expected);
    }
  }
}

// A gather reads its buffers in file order, neighbours a little apart in one
// read, each image as the file holds it; buffers the header counts but the
// file does not hold get no image (their ordinary read reports them).
TEST_F(BufferCacheTest, GatheredImagesAreTheFilesAndStopAtItsEnd) {
  const uint32_t records = 3000;
  auto f = Make(records, 2);
  const uint32_t gap = TBufferedFile::kGatherGapBytes / f->GetDiskBufferSize();
  ASSERT_LT(10 + 2 * gap + 3, 2000u);
  // Pairs of neighbours, buffers a gap apart and one just beyond it, and
  // runs far apart: the numbers come unsorted and twice.
  std::vector<uint32_t> wanted = {1, 2, 10, 10 + gap + 1, 10 + 2 * gap + 3, 2000, 2001, 2999, 3000};
  std::vector<uint32_t> numbers(wanted.rbegin(), wanted.rend());
  numbers.push_back(2000);
  const uint64_t before = f->GatherReads();
  f->GatherBuffers(nullptr, numbers);
  // {1, 2, 10, 10 + gap + 1}, {10 + 2 * gap + 3}, {2000, 2001}, {2999, 3000}
  EXPECT_EQ(f->GatherReads() - before, 4u);
  for (uint32_t n : wanted) {
    const uint8_t* image = f->GatheredImage(n);
    ASSERT_NE(image, nullptr) << n;
    EXPECT_EQ(GetI32(image + 26), int32_t(n));
  }
  EXPECT_EQ(f->GatheredImage(3), nullptr);
  // The header claims more buffers than the file holds.
  for (int i = 0; i < 50; ++i) f->AddBuffer();
  numbers = {2990, 2998, 3010, 3040};
  f->GatherBuffers(nullptr, numbers);
  EXPECT_EQ(GetI32(f->GatheredImage(2990) + 26), 2990);
  EXPECT_EQ(GetI32(f->GatheredImage(2998) + 26), 2998);
  EXPECT_EQ(f->GatheredImage(3010), nullptr);
  EXPECT_EQ(f->GatheredImage(3040), nullptr);
}

// The bytes between wanted buffers are read in pieces of a small block: gaps
// of a few bytes up to the largest one read through, and more pieces than
// one system read takes, still leave every image as the file holds it, in a
// few reads. Dropped images are gone; the buffers read as before.
TEST_F(BufferCacheTest, GathersOverWideGapsAndManyPiecesKeepEveryImage) {
  const uint32_t records = 6000;
  auto f = Make(records, 2);
  const uint32_t gap = TBufferedFile::kGatherGapBytes / f->GetDiskBufferSize();
  struct Case {
    const char* what;
    uint32_t first, step, count;
  };
  const Case cases[] = {
      {"neighbours", 1, 1, 900},
      {"a few buffers apart: more pieces than one read takes", 1, 3, 1500},
      {"over a piece of the block apart", 7, 8192 / 32 + 2, 20},
      {"the largest gap read through", 3, gap + 1, 11},
      {"up to the file's last buffer", records - 299 * 20, 20, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> wanted;
    for (uint32_t i = 0; i < c.count; ++i) wanted.push_back(c.first + i * c.step);
    ASSERT_LE(wanted.back(), records);
    std::vector<uint32_t> numbers = wanted;
    const uint64_t before = f->GatherReads();
    f->GatherBuffers(nullptr, numbers, uint32_t(c.count) * f->GetDiskBufferSize());
    const uint64_t reads = f->GatherReads() - before;
    EXPECT_GE(reads, 1u);
    EXPECT_LE(reads, c.count / 4 + 1);
    for (uint32_t n : wanted) {
      const uint8_t* image = f->GatheredImage(n);
      ASSERT_NE(image, nullptr) << n;
      ASSERT_EQ(GetI32(image + 26), int32_t(n));
    }
  }
  std::vector<uint32_t> none;
  f->GatherBuffers(nullptr, none);
  EXPECT_EQ(f->GatheredImage(records), nullptr);
  TBuffer* b = f->GetBuffer(nullptr, 0, records);
  EXPECT_EQ(GetI32(b->Data() + 26), int32_t(records));
  f->ReleaseBuffer(b);
}

// On a disk file one read takes buffers spread over far more of the file than
// the images' budget, as long as no gap between two of them is too wide and
// its pieces fit one system read: the bytes between go to the small block.
TEST_F(BufferCacheTest, OneVectoredReadSpansTheFileWhenItsGapsAreNarrow) {
  const uint32_t records = 20000;
  auto f = Make(records, 2);
  const uint32_t disk = f->GetDiskBufferSize();
  const uint32_t gap = TBufferedFile::kGatherGapBytes / disk;
  ASSERT_GT(uint64_t(records) * disk, 2ull * TBufferedFile::kGatherBytes);
  struct Case {
    const char* what;
    uint32_t first, step;
  };
  const Case cases[] = {
      {"every hundredth buffer", 1, 100},
      {"the widest gap read through, to the file's last buffer", records - 38 * (gap + 1), gap + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> wanted;
    for (uint32_t n = c.first; n <= records; n += c.step) wanted.push_back(n);
    ASSERT_GT(uint64_t(wanted.back() - wanted.front()) * disk, TBufferedFile::kGatherBytes);
    std::vector<uint32_t> numbers(wanted.rbegin(), wanted.rend());
    const uint64_t before = f->GatherReads();
    f->GatherBuffers(nullptr, numbers, uint32_t(wanted.size()) * disk);
    EXPECT_EQ(f->GatherReads() - before, 1u);
    for (uint32_t n : wanted) {
      const uint8_t* image = f->GatheredImage(n);
      ASSERT_NE(image, nullptr) << n;
      ASSERT_EQ(GetI32(image + 26), int32_t(n));
    }
    EXPECT_EQ(f->GatheredImage(wanted.front() + 1), nullptr);
  }
}

TEST_F(BufferCacheTest, StressRandomAccessMatchesAModel) {
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  const uint32_t records = 300;
  auto f = Make(records, 7);
  std::vector<int32_t> model(records + 1);
  for (uint32_t n = 1; n <= records; ++n) model[n] = int32_t(n);
  FakeCursor cursor;
  const long steps = test::StressSize(200000, 20000);
  for (long i = 0; i < steps; ++i) {
    uint32_t n = 1 + uint32_t(rng() % records);
    cursor.read_ahead = 1 + uint32_t(rng() % 5);
    ReadDirection dir = ReadDirection(rng() % 3);
    TBuffer* b = f->GetBuffer(&cursor, 0, n, dir, true);
    ASSERT_EQ(GetI32(b->Data() + 26), model[n]);
    if (rng() % 3 == 0) {
      model[n] = int32_t(rng());
      PutI32(b->Data() + 26, model[n]);
      b->MarkDirty();
    }
    f->ReleaseBuffer(b);
    if (rng() % 500 == 0) f->FlushBuffers(false);
    if (rng() % 2000 == 0) {
      f->FlushBuffers(false);
      f->FreeAllBuffers();
    }
  }
  f->FlushBuffers(false);
  f->FreeAllBuffers();
  for (uint32_t n = 1; n <= records; ++n) ASSERT_EQ(ValueOf(*f, n), model[n]);
}

// Two sessions of one process, each with its own table object and cache on
// the same file, write disjoint records on their own threads.
TEST_F(BufferCacheTest, StressTwoSessionsShareOneFile) {
  const uint32_t records = 200;
  Make(records, 8)->Close();
  const long rounds = test::StressSize(20000, 2000);
  auto session = [&](uint32_t parity, uint64_t seed) {
    FakeTable table;
    TDataFile f(&table);
    TableFileSettings s = CurrentTableFileSettings();
    s.max_data_buffer_size = 5 * (32 + kBufferBookkeeping);
    f.SetSettings(s);
    f.SetFileName(path_);
    f.Open();
    std::mt19937_64 rng(seed);
    for (long i = 0; i < rounds; ++i) {
      uint32_t n = 1 + uint32_t(rng() % (records / 2)) * 2 + parity;
      TBuffer* b = f.GetBuffer(nullptr, 0, n);
      PutI32(b->Data() + 26, int32_t(n + 1000 * parity + i % 7));
      b->MarkDirty();
      f.ReleaseBuffer(b);
      if (i % 17 == 0) f.FlushBuffers(false);
    }
    for (uint32_t n = 1 + parity; n <= records; n += 2) {
      TBuffer* b = f.GetBuffer(nullptr, 0, n);
      PutI32(b->Data() + 26, int32_t(n * 5));
      b->MarkDirty();
      f.ReleaseBuffer(b);
    }
    f.FlushBuffers(false);
  };
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::thread a(session, 0u, seed), b(session, 1u, seed + 1);
  a.join();
  b.join();
  TDataFile f(&table_);
  f.SetFileName(path_);
  f.Open();
  for (uint32_t n = 1; n <= records; ++n) ASSERT_EQ(ValueOf(f, n), int32_t(n * 5));
}

}  // namespace
}  // namespace kvdb

// A transaction far larger than the table caches: its changes wait in private
// spill files instead of growing the caches, another process sees none of
// them until the commit, the commit writes the same files as a transaction
// held wholly in memory, and a rollback leaves the files as they were.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::GetInt;
using test::GetText;
using test::SetInt;
using test::SetText;

constexpr int kCode = 1, kName = 2;
constexpr uint8_t kByCode = 1;
constexpr int32_t kBefore = 100;   // records committed before the transaction
constexpr int32_t kAdded = 12000;  // records the transaction appends

TableStructure LargeStructure() {
  return test::MakeStructure(
      {{.name = "Code", .type = dtInteger}, {.name = "Name", .type = dtString, .size = 40}}, nullptr,
      {{.name = "ByCode", .fields = {kCode}, .unique = true}, {.name = "ByName", .fields = {kName}}});
}

std::string NameOf(int32_t code, int round) {
  // Scattered over the name index, so that the transaction dirties most of it.
  return "item " + std::to_string((int64_t(code) * 7919) % 100003) + " round " + std::to_string(round);
}

// A table file's bytes; the data header's last-updated stamp (8 bytes at 63)
// is blanked, since it is the time of the write.
std::vector<char> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (path.ends_with(".dat") && bytes.size() >= 71) std::fill(bytes.begin() + 63, bytes.begin() + 71, 0);
  return bytes;
}

// Where two files first differ, for the failure message ("" when equal).
std::string Difference(const std::vector<char>& a, const std::vector<char>& b) {
  if (a == b) return "";
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at " +
         std::to_string(i);
}

// The codes and names a cursor reads in code order.
std::vector<std::pair<int32_t, std::string>> Contents(TDataCursor& c) {
  std::vector<std::pair<int32_t, std::string>> rows;
  c.SelectIndex(kByCode);
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  c.SetToBegin();
  while (c.GetNextRecord(r.data()) == kStatusOk)
    rows.emplace_back(GetInt(c, r.data(), kCode), GetText(c, r.data(), kName));
  return rows;
}

std::vector<std::pair<int32_t, std::string>> CommittedBefore() {
  std::vector<std::pair<int32_t, std::string>> rows;
  for (int32_t code = 1; code <= kBefore; ++code) rows.emplace_back(code, NameOf(code, 0));
  return rows;
}

// The child process: this program again on LargeTransactionChild.Sees, told
// by the environment which folder to read and how many records to expect.
constexpr const char* kChildVariable = "KVDB_LARGE_TRANSACTION_CHILD";

int RunChild(const std::string& folder, int32_t expected_records) {
  return test::RunChildTest("LargeTransactionChild.Sees", kChildVariable,
                            std::to_string(expected_records) + "|" + folder, std::chrono::seconds(120));
}

TEST(LargeTransactionChild, Sees) {
  const char* setting = std::getenv(kChildVariable);
  if (!setting) GTEST_SKIP() << "runs only as the child of a large transaction test";
  const std::string text = setting;
  const int32_t expected = std::stoi(text.substr(0, text.find('|')));
  const std::string folder = text.substr(text.find('|') + 1);
  TDataSession session(GetEngine());
  TDataCursor c(session.OpenDirectory("Child", folder));
  c.SetTableName("t");
  c.OpenCursor();
  EXPECT_EQ(c.GetTotalRecordCount(), uint32_t(expected));
  const auto rows = Contents(c);
  EXPECT_EQ(rows.size(), size_t(expected));
  if (expected == kBefore) EXPECT_EQ(rows, CommittedBefore());
}

class LargeTransactionTest : public test::CursorTest {
 protected:
  LargeTransactionTest() : saved_(GetEngine()->Settings()) {}
  ~LargeTransactionTest() override { RestoreBudgets(); }

  // Cache budgets for the table files opened from now on.
  void SetBudgets(uint32_t data_bytes, uint32_t index_bytes) {
    EngineSettings& s = GetEngine()->MutableSettings();
    s.MaxTableDataBufferSize = data_bytes;
    s.MaxTableIndexBufferSize = index_bytes;
    s.MaxTableDataBufferCount = s.MaxTableIndexBufferCount = 1u << 20;
    s.MaxTransactionBufferSize = 0;  // spill as soon as the caches are full
  }
  void RestoreBudgets() {
    EngineSettings& s = GetEngine()->MutableSettings();
    s.MaxTableDataBufferSize = saved_.MaxTableDataBufferSize;
    s.MaxTableIndexBufferSize = saved_.MaxTableIndexBufferSize;
    s.MaxTableDataBufferCount = saved_.MaxTableDataBufferCount;
    s.MaxTableIndexBufferCount = saved_.MaxTableIndexBufferCount;
    s.MaxTransactionBufferSize = saved_.MaxTransactionBufferSize;
  }

  // Ends the transaction of `c` (committed or rolled back) and checks what
  // readers see after it: nothing left spilled, this cursor's rows and
  // another process's count. `c` is closed.
  void EndTransaction(std::unique_ptr<TDataCursor>& c, bool commit) {
    TDataFile* data = c->GetTable()->DataFile();
    TIndexFile* index = c->GetTable()->IndexFile();
    if (commit) {
      folder_->Commit();
    } else {
      folder_->Rollback();
    }
    EXPECT_EQ(data->SpilledCount() + index->SpilledCount(), 0u);
    c->Refresh();
    EXPECT_EQ(Contents(*c), commit ? AfterWork() : CommittedBefore());
    EXPECT_EQ(RunChild(dir_.path(), int32_t(commit ? AfterWork().size() : kBefore)), 0);
    c.reset();
  }
  // After a rollback the data and index files are byte for byte as `before`;
  // either way the table verifies.
  void ExpectFilesAfterTransaction(bool commit, const std::string (&files)[2],
                                   const std::vector<std::vector<char>>& before) {
    if (!commit) {
      for (size_t i = 0; i < 2; ++i) EXPECT_EQ(Difference(FileBytes(dir_.File(files[i])), before[i]), "") << files[i];
    }
    std::vector<std::string> log;
    auto check = NewCursor("t", true);
    check->SetLogCallback([&](const std::string& line) { log.push_back(line); });
    const bool verified = check->RepairTable({.verify_only = true});
    EXPECT_TRUE(verified);
    if (!verified)
      for (const std::string& line : log) ADD_FAILURE() << line;
  }

  static void Add(TDataCursor& c, int32_t code, int round) {
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.InitRecord(r.data());
    SetInt(c, r.data(), kCode, code);
    SetText(c, r.data(), kName, NameOf(code, round));
    c.AppendRecord(r.data());
  }

  // The transaction's work: appends, then renames every fourth record and
  // deletes every ninth (by code). `watch` runs after every hundred changes.
  template <class Watch>
  static void Work(TDataCursor& c, Watch watch) {
    for (int32_t code = kBefore + 1; code <= kBefore + kAdded; ++code) {
      Add(c, code, 0);
      if (code % 100 == 0) watch();
    }
    c.SelectIndex(kByCode);
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.SetToBegin();
    int changes = 0;
    while (c.GetNextRecord(r.data()) == kStatusOk) {
      const int32_t code = GetInt(c, r.data(), kCode);
      if (code % 4 != 0) continue;
      c.GetCurRecord(r.data(), true);
      SetText(c, r.data(), kName, NameOf(code, 1));
      c.ModifyRecord(r.data());
      if (++changes % 100 == 0) watch();
    }
    std::vector<uint8_t> key = c.CreateRecordBuffer();
    for (int32_t code = 9; code <= kBefore + kAdded; code += 9) {
      SetInt(c, key.data(), kCode, code);
      ASSERT_TRUE(c.FindKeyRecord(key.data(), r.data())) << code;
      c.DeleteRecord(r.data());
      if (code % 900 == 0) watch();
    }
  }

  static std::vector<std::pair<int32_t, std::string>> AfterWork() {
    std::vector<std::pair<int32_t, std::string>> rows;
    for (int32_t code = 1; code <= kBefore + kAdded; ++code) {
      if (code % 9 == 0) continue;
      rows.emplace_back(code, NameOf(code, code % 4 == 0 ? 1 : 0));
    }
    return rows;
  }

  EngineSettings saved_;
};

// The same transaction runs on a table whose caches hold a few dozen records
// and pages, and on one whose caches hold all of it.
TEST_F(LargeTransactionTest, CommitAndRollbackOfATransactionFarLargerThanTheCache) {
  KVDB_LOCAL_ONLY("measures the local caches spilling inside a transaction");
  test::TempDir reference_dir;
  TDataSession reference_session(GetEngine());
  TDataDirectory* reference = reference_session.OpenDirectory("Reference", reference_dir.path());
  const std::string files[] = {"t.dat", "t.idx"};
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    // The reference: budgets that hold the whole transaction in memory.
    SetBudgets(64u << 20, 64u << 20);
    {
      for (const std::string& f : files) std::filesystem::remove(reference_dir.File(f));
      reference->CloseTable(reference->CreateTable("t", LargeStructure().ToDefinition()));
    }
    TDataCursor ref(reference);
    ref.SetTableName("t");
    ref.OpenCursor();
    for (int32_t code = 1; code <= kBefore; ++code) Add(ref, code, 0);
    reference->StartTransaction();
    Work(ref, [] {});
    ASSERT_EQ(ref.GetTable()->DataFile()->SpilledCount() + ref.GetTable()->IndexFile()->SpilledCount(), 0u);
    if (commit) {
      reference->Commit();
    } else {
      reference->Rollback();
    }
    ref.CloseCursor();

    // The small table.
    SetBudgets(8192, 32768);
    for (const std::string& f : files) std::filesystem::remove(dir_.File(f));
    CreateTableFiles("t", LargeStructure());
    auto c = OpenCursor("t");
    for (int32_t code = 1; code <= kBefore; ++code) Add(*c, code, 0);
    std::vector<std::vector<char>> before;
    for (const std::string& f : files) before.push_back(FileBytes(dir_.File(f)));
    TDataFile* data = c->GetTable()->DataFile();
    TIndexFile* index = c->GetTable()->IndexFile();
    const uint32_t data_limit = data->GetMaxBuffers(), index_limit = index->GetMaxBuffers();
    size_t data_peak = 0, index_peak = 0;
    folder_->StartTransaction();
    Work(*c, [&] {
      data_peak = std::max(data_peak, data->CachedCount());
      index_peak = std::max(index_peak, index->CachedCount());
    });
    // Far more changed than the caches hold, and the caches kept their size
    // (give or take the buffers a step holds pinned).
    EXPECT_GT(data->SpilledCount(), size_t(data_limit) * 10);
    EXPECT_GT(index->SpilledCount(), size_t(index_limit));
    EXPECT_LE(data_peak, size_t(data_limit) + 64);
    EXPECT_LE(index_peak, size_t(index_limit) + 8);
    EXPECT_LE(data->CacheCapacity(), data_limit + 64);
    EXPECT_LE(index->CacheCapacity(), index_limit + 8);
    EXPECT_EQ(Contents(*c), AfterWork()) << "the transaction reads its own changes";
    // Nothing of it has reached the files another process reads.
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(Difference(FileBytes(dir_.File(files[i])), before[i]), "") << files[i];
    EXPECT_EQ(RunChild(dir_.path(), kBefore), 0);

    EndTransaction(c, commit);
    // Byte for byte what the transaction held in memory wrote.
    for (const std::string& f : files)
      EXPECT_EQ(Difference(FileBytes(dir_.File(f)), FileBytes(reference_dir.File(f))), "") << f;
    ExpectFilesAfterTransaction(commit, files, before);
  }
}

// Inside a transaction the records it changes keep a small share of its
// budget and the index pages the rest: records spill in order and are read
// back once, at the commit, while a page spilled is read and decoded again at
// its next use. The bound holds for a transaction well past the budget, and
// its commit and its rollback still land exactly.
TEST_F(LargeTransactionTest, ChangedRecordsKeepASmallShareOfTheTransactionBudget) {
  KVDB_LOCAL_ONLY("measures the local caches spilling inside a transaction");
  constexpr uint32_t kBudget = 512u << 10;
  const std::string files[] = {"t.dat", "t.idx"};
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    SetBudgets(8192, 32768);
    GetEngine()->MutableSettings().MaxTransactionBufferSize = kBudget;
    for (const std::string& f : files) std::filesystem::remove(dir_.File(f));
    CreateTableFiles("t", LargeStructure());
    auto c = OpenCursor("t");
    for (int32_t code = 1; code <= kBefore; ++code) Add(*c, code, 0);
    std::vector<std::vector<char>> before;
    for (const std::string& f : files) before.push_back(FileBytes(dir_.File(f)));
    TDataFile* data = c->GetTable()->DataFile();
    TIndexFile* index = c->GetTable()->IndexFile();
    size_t data_peak = 0, index_peak = 0;
    folder_->StartTransaction();
    Work(*c, [&] {
      data_peak = std::max(data_peak, data->CachedCount());
      index_peak = std::max(index_peak, index->CachedCount());
    });
    // The records' bytes alone stay within an eighth of the budget (give or
    // take the buffers a step holds pinned); the whole budget would have held
    // every record the transaction touched.
    const size_t record = data->GetBufferSize();
    EXPECT_LE(data_peak, kBudget / 8 / record + 64) << "record " << record;
    EXPECT_GT(data->SpilledCount(), size_t(kAdded) / 2);
    EXPECT_GT(size_t(kAdded) * record, size_t(kBudget)) << "the transaction is larger than the budget";
    // The index pages keep the rest: no more pages than it pays for.
    EXPECT_LE(index_peak * index->GetDiskBufferSize(), size_t(kBudget) + 8 * index->GetDiskBufferSize());
    EXPECT_EQ(Contents(*c), AfterWork()) << "the transaction reads its own changes";
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(Difference(FileBytes(dir_.File(files[i])), before[i]), "") << files[i];

    EndTransaction(c, commit);
    ExpectFilesAfterTransaction(commit, files, before);
  }
}

// A transaction's index cache grows by a share of itself when every page it
// holds is changed, but never past the pages its budget pays for (each by
// its disk form and bookkeeping), give or take the pages a step holds
// pinned; once past its cache, the pages' working forms keep to three
// quarters of the cache's bytes. Budgets whose page counts a growth by a
// quarter would pass, and one it meets.
TEST_F(LargeTransactionTest, TheIndexCacheGrowsNoFurtherThanTheTransactionBudget) {
  KVDB_LOCAL_ONLY("measures the local caches spilling inside a transaction");
  for (const uint32_t budget : {420u << 10, 512u << 10, 1000u << 10}) {
    SCOPED_TRACE(budget);
    SetBudgets(8192, 32768);
    GetEngine()->MutableSettings().MaxTransactionBufferSize = budget;
    for (const char* f : {"t.dat", "t.idx"}) std::filesystem::remove(dir_.File(f));
    CreateTableFiles("t", LargeStructure());
    auto c = OpenCursor("t");
    for (int32_t code = 1; code <= kBefore; ++code) Add(*c, code, 0);
    TIndexFile* index = c->GetTable()->IndexFile();
    const size_t page = index->GetDiskBufferSize();
    const size_t cache_bytes = std::max<size_t>(index->GetMaxBuffers(), 64) * page;
    size_t capacity = 0;
    uint64_t working = 0;
    folder_->StartTransaction();
    Work(*c, [&] {
      capacity = std::max<size_t>(capacity, index->CacheCapacity());
      working = std::max(working, index->ExpandedBytes());
    });
    ASSERT_GT(index->SpilledCount(), 0u) << "the transaction is larger than the budget";
    EXPECT_LE(capacity, budget / (page + kBufferBookkeeping) + 8);
    EXPECT_LE(working, cache_bytes / 4 * 3 + 4 * 2 * page);
    EXPECT_EQ(Contents(*c), AfterWork()) << "the transaction reads its own changes";
    EndTransaction(c, true);
  }
}

// Mapped pages count as the process's memory once read, on top of the
// transaction's own budget: inside a transaction a table file's reads keep
// only a share of its mapping budget mapped. The commit lists the spilled
// changes a stretch at a time, not every one of them at once. The commit and
// the rollback still land exactly.
TEST_F(LargeTransactionTest, ReadsAndTheCommitKeepTheirMemoryWithinBounds) {
  KVDB_LOCAL_ONLY("measures the local caches inside a transaction");
  constexpr int32_t kCommitted = 20000, kAppended = 40000;
  const std::string files[] = {"t.dat", "t.idx"};
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    SetBudgets(8192, 32768);
    for (const std::string& f : files) std::filesystem::remove(dir_.File(f));
    CreateTableFiles("t", LargeStructure());
    auto c = OpenCursor("t", true);
    folder_->StartTransaction();
    for (int32_t code = 1; code <= kCommitted; ++code) Add(*c, code, 0);
    folder_->Commit();
    std::vector<std::vector<char>> before;
    for (const std::string& f : files) before.push_back(FileBytes(dir_.File(f)));
    TDataFile* data = c->GetTable()->DataFile();
    TableFileSettings settings = data->Settings();
    settings.mapped_bytes = 16 * TEngineFile::kMapBlockBytes;
    data->SetSettings(settings);
    const uint64_t file_bytes = uint64_t(kCommitted) * data->GetDiskBufferSize();
    ASSERT_GT(file_bytes, uint64_t(settings.mapped_bytes)) << "the reads could map the whole budget";

    folder_->StartTransaction();
    // Lookups all over the committed records, each block read far more
    // often than it takes to be worth mapping.
    c->SelectIndex(kByCode);
    std::vector<uint8_t> key = c->CreateRecordBuffer(), r = c->CreateRecordBuffer();
    for (int pass = 0; pass < 3; ++pass) {
      for (int32_t i = 0; i < kCommitted; ++i) {
        const int32_t code = 1 + int32_t((int64_t(i) * 7919 + pass) % kCommitted);
        SetInt(*c, key.data(), kCode, code);
        ASSERT_TRUE(c->FindKeyRecord(key.data(), r.data())) << code;
      }
    }
    // A quarter of the budget at most.
    EXPECT_LE(uint64_t(data->MappedBlocks()) * TEngineFile::kMapBlockBytes, settings.mapped_bytes / 4);
    for (int32_t code = kCommitted + 1; code <= kCommitted + kAppended; ++code) Add(*c, code, 0);
    const size_t run = size_t(TBufferedFile::kFlushSpanBytes / data->GetDiskBufferSize());
    // A stretch of 4096 buffers and the run that may still go on past it.
    const size_t bound = 4096 + run;
    ASSERT_GT(data->SpilledCount(), bound) << "the commit could list every change at once";
    if (commit) {
      folder_->Commit();
    } else {
      folder_->Rollback();
    }
    EXPECT_EQ(data->SpilledCount(), 0u);
    EXPECT_LE(data->LongestSpillList(), bound);
    c->Refresh();
    EXPECT_EQ(c->GetTotalRecordCount(), uint32_t(commit ? kCommitted + kAppended : kCommitted));
    if (commit) {
      const auto rows = Contents(*c);
      ASSERT_EQ(rows.size(), size_t(kCommitted + kAppended));
      for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].first, int32_t(i + 1));
        ASSERT_EQ(rows[i].second, NameOf(int32_t(i + 1), 0));
      }
    }
    c.reset();
    ExpectFilesAfterTransaction(commit, files, before);
  }
}

// One open table, transaction after transaction, each spilling its changes:
// a later one spills other buffers than an earlier one (renames spread over
// the table where the first appended), fewer of them and then more, and
// neither reads an image an earlier transaction left behind. A rollback
// between them leaves the files as they were.
TEST_F(LargeTransactionTest, TransactionsOneAfterAnotherEachSpillOnlyTheirOwnChanges) {
  KVDB_LOCAL_ONLY("measures the local caches spilling inside a transaction");
  const std::string files[] = {"t.dat", "t.idx"};
  SetBudgets(8192, 32768);
  for (const std::string& f : files) std::filesystem::remove(dir_.File(f));
  CreateTableFiles("t", LargeStructure());
  auto c = OpenCursor("t");
  for (int32_t code = 1; code <= kBefore; ++code) Add(*c, code, 0);
  TDataFile* data = c->GetTable()->DataFile();
  std::vector<std::pair<int32_t, std::string>> expected = CommittedBefore();
  // Renames the records whose code is a multiple of `step`, in the model too.
  const auto rename = [&](int32_t step, int round, std::vector<std::pair<int32_t, std::string>>& model) {
    c->SelectIndex(kByCode);
    std::vector<uint8_t> key = c->CreateRecordBuffer(), r = c->CreateRecordBuffer();
    for (auto& [code, name] : model) {
      if (code % step != 0) continue;
      SetInt(*c, key.data(), kCode, code);
      ASSERT_TRUE(c->FindKeyRecord(key.data(), r.data())) << code;
      SetText(*c, r.data(), kName, NameOf(code, round));
      c->ModifyRecord(r.data());
      name = NameOf(code, round);
    }
  };
  struct Round {
    const char* what;
    int32_t appended;     // records appended first
    int32_t rename_step;  // then every record whose code is a multiple of it renamed
    bool commit;
  };
  const Round rounds[] = {
      {"appends, committed", kAdded, 0, true},
      {"fewer renames all over, rolled back", 0, 7, false},
      {"renames, committed", 0, 5, true},
      {"more appends and renames than the first, committed", kAdded + kAdded / 2, 3, true},
  };
  int round = 1;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    std::vector<std::vector<char>> before;
    for (const std::string& f : files) before.push_back(FileBytes(dir_.File(f)));
    std::vector<std::pair<int32_t, std::string>> model = expected;
    const uint64_t spills = data->SpillWrites();
    folder_->StartTransaction();
    const int32_t first = model.back().first + 1;
    for (int32_t code = first; code < first + r.appended; ++code) {
      Add(*c, code, round);
      model.emplace_back(code, NameOf(code, round));
    }
    if (r.rename_step > 0) rename(r.rename_step, round, model);
    EXPECT_GT(data->SpillWrites(), spills) << "the round spilled nothing";
    EXPECT_EQ(Contents(*c), model) << "the transaction reads its own changes";
    if (r.commit) {
      folder_->Commit();
      expected = model;
    } else {
      folder_->Rollback();
      for (size_t i = 0; i < 2; ++i) EXPECT_EQ(Difference(FileBytes(dir_.File(files[i])), before[i]), "") << files[i];
    }
    EXPECT_EQ(data->SpilledCount(), 0u);
    c->Refresh();
    EXPECT_EQ(Contents(*c), expected);
    ++round;
  }
  c.reset();
  ExpectFilesAfterTransaction(true, files, {});
  auto reader = OpenCursor("t");
  EXPECT_EQ(Contents(*reader), expected);
}

}  // namespace
}  // namespace kvdb

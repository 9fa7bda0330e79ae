// Open tables: record, all-records and semaphore locks, per-table
// transactions seen from another process, change detection through the data
// header's counter, encryption, and the repair-or-refuse rules for a damaged
// index file and a failed create.
#include "engine/storage/open_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/lock_file.h"
#include "tests/engine/storage/lock_file_test_util.h"

namespace kvdb {
namespace {

using test::RaisedCode;
using test::ReadCounts;
using test::ReadFileBytes;
using test::ScriptChild;
using test::WriteFileBytes;
using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point start) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Two sessions on one folder, each with the table "Items" open (rows 1-4,
// Count = 10 x Id).
class OpenTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = MakeSession();
    b_ = MakeSession();
    fa_ = a_->OpenDirectory("Test", dir_.path());
    fb_ = b_->OpenDirectory("Test", dir_.path());
    TDataTable* created = fa_->CreateTable("Items", test::TestDefinition());
    for (int i = 1; i <= 4; ++i) test::AppendRecord(created, i, 10 * i);
    fa_->CloseTable(created);
    ta_ = fa_->OpenTable("Items", "Items");
    tb_ = fb_->OpenTable("Items", "Items");
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  std::unique_ptr<TDataSession> MakeSession() {
    auto s = std::make_unique<TDataSession>(GetEngine());
    s->SetLockRetryCount(1);
    s->SetLockWaitTime(1);
    return s;
  }
  // Takes a record lock the way a cursor does: the read lock it leaves is
  // given back at once.
  static void LockRow(TDataTable* t, uint32_t n) {
    t->LockRecord(n);
    t->ReadUnlock();
  }
  std::string File(const char* name) const { return dir_.File(name); }

  test::TempDir dir_;
  test::ShortLockRetries short_;
  std::unique_ptr<TDataSession> a_, b_;
  TDataDirectory* fa_ = nullptr;
  TDataDirectory* fb_ = nullptr;
  TDataTable* ta_ = nullptr;
  TDataTable* tb_ = nullptr;
};

TEST_F(OpenTableTest, RecordLockRefusals) {
  EXPECT_EQ(RaisedCode([&] { ta_->LockRecord(0); }), KVDB_RECLOCKFAILED);
  // Past the record limit the byte would fall into the semaphore bytes.
  EXPECT_EQ(RaisedCode([&] { ta_->LockRecord(GetEngine()->MaxRecordCount() + 1); }), KVDB_RECLOCKFAILED);
  LockRow(ta_, 3);
  EXPECT_TRUE(ta_->IsRecordLocked(3));
  EXPECT_EQ(RaisedCode([&] { ta_->LockRecord(3); }), KVDB_RECLOCKFAILED);
  EXPECT_EQ(RaisedCode([&] { ta_->UnlockRecord(4); }), KVDB_UNLOCKFAILED);
  EXPECT_EQ(RaisedCode([&] { ta_->UnlockRecord(0); }), KVDB_UNLOCKFAILED);
  ta_->UnlockRecord(3);
  EXPECT_FALSE(ta_->IsRecordLocked(3));
  EXPECT_EQ(RaisedCode([&] { ta_->UnlockRecord(3); }), KVDB_UNLOCKFAILED);
}

TEST_F(OpenTableTest, RecordLocksBetweenSessions) {
  LockRow(ta_, 3);
  EXPECT_EQ(RaisedCode([&] { LockRow(tb_, 3); }), KVDB_RECLOCKFAILED);
  EXPECT_EQ(RaisedCode([&] { LockRow(tb_, 4); }), 0);
  ta_->UnlockRecord(3);
  EXPECT_EQ(RaisedCode([&] { LockRow(tb_, 3); }), 0);
  // The failed tries gave their read lock back: a writer gets in.
  EXPECT_EQ(RaisedCode([&] { ta_->WriteLock(); }), 0);
  ta_->WriteUnlock();
}

TEST_F(OpenTableTest, RecordLockRetriesWithTheSessionsCountAndWait) {
  b_->SetLockRetryCount(3);
  b_->SetLockWaitTime(30);
  LockRow(ta_, 2);
  auto start = Clock::now();
  EXPECT_EQ(RaisedCode([&] { LockRow(tb_, 2); }), KVDB_RECLOCKFAILED);
  EXPECT_GE(ElapsedMs(start), 3 * 30 - 5);
  EXPECT_LT(ElapsedMs(start), 2000);
}

TEST_F(OpenTableTest, UnlocksInsideATransactionWaitForItsEnd) {
  fa_->StartTransaction();
  LockRow(ta_, 3);
  ta_->UnlockRecord(3);
  EXPECT_FALSE(ta_->IsRecordLocked(3));
  EXPECT_TRUE(ta_->IsRecordUnlockDeferred(3));
  EXPECT_EQ(RaisedCode([&] { LockRow(tb_, 3); }), KVDB_RECLOCKFAILED);
  // Taken back without touching the file, and deferred again.
  LockRow(ta_, 3);
  EXPECT_TRUE(ta_->IsRecordLocked(3));
  EXPECT_FALSE(ta_->IsRecordUnlockDeferred(3));
  ta_->UnlockRecord(3);
  fa_->Commit(true, true);
  EXPECT_FALSE(ta_->IsRecordUnlockDeferred(3));
  EXPECT_EQ(RaisedCode([&] { LockRow(tb_, 3); }), 0);
}

TEST_F(OpenTableTest, AllRecordsLock) {
  a_->SetLockRetryCount(15);
  a_->SetLockWaitTime(100);
  LockRow(ta_, 2);
  // Refused at once while this object holds a record lock: no retries.
  auto start = Clock::now();
  EXPECT_EQ(RaisedCode([&] { ta_->LockTable(); }), KVDB_LOCKED);
  EXPECT_LT(ElapsedMs(start), 100);
  ta_->UnlockRecord(2);

  ta_->LockTable();
  EXPECT_TRUE(ta_->TableLocked());
  EXPECT_FALSE(ta_->LockRecord(1));  // covered by the table lock
  EXPECT_EQ(RaisedCode([&] { ta_->LockTable(); }), KVDB_LOCKED);
  EXPECT_EQ(RaisedCode([&] { LockRow(tb_, 1); }), KVDB_RECLOCKFAILED);
  EXPECT_EQ(RaisedCode([&] { tb_->LockTable(); }), KVDB_LOCKED);
  ta_->UnlockTable();
  EXPECT_EQ(RaisedCode([&] { ta_->UnlockTable(); }), KVDB_UNLOCKFAILED);
  EXPECT_EQ(RaisedCode([&] { tb_->LockTable(); }), 0);
  tb_->UnlockTable();
}

// The processor time of the calling thread, in microseconds.
int64_t ThreadCpuUs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Records, semaphores and a table's records are held for as long as their
// holder's user or client takes: a session of the process that waits for
// one sleeps until it is let go or its wait time passes, without watching
// for the release first (a watch of a few hundred microseconds at each wait
// would be spent for nothing, on a processor the holder may need).
TEST_F(OpenTableTest, WaitsForLocksKeptBetweenCallsSpendNoProcessorTime) {
  constexpr uint32_t kRetries = 60;
  constexpr uint32_t kWaitMs = 2;
  struct Case {
    const char* lock;
    std::function<void()> hold, release;
    std::function<bool()> wait;  // true when the lock was refused after the waits
  } cases[] = {
      {"record", [&] { LockRow(ta_, 2); }, [&] { ta_->UnlockRecord(2); },
       [&] { return RaisedCode([&] { LockRow(tb_, 2); }) == KVDB_RECLOCKFAILED; }},
      {"semaphore", [&] { ASSERT_TRUE(ta_->LockSemaphore(7)); }, [&] { ta_->UnlockSemaphore(7); },
       [&] { return !tb_->LockSemaphore(7); }},
      {"all records", [&] { ta_->LockTable(); }, [&] { ta_->UnlockTable(); },
       [&] { return RaisedCode([&] { tb_->LockTable(); }) == KVDB_LOCKED; }},
  };
  b_->SetLockRetryCount(kRetries);
  b_->SetLockWaitTime(kWaitMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock);
    c.hold();
    // The 61 tries take some 5 ms under the sanitizers, up to 13 ms when
    // every processor is busy and 17 ms with a build running beside them;
    // watching for 300 us at each of the 60 waits would add 18 ms to them,
    // every time. A moment of a loaded machine can cost more than that once,
    // so the least of up to three waits counts.
    int64_t least_cpu_us = INT64_MAX;
    for (int attempt = 0; attempt < 3 && least_cpu_us >= 20000; ++attempt) {
      const auto start = Clock::now();
      const int64_t cpu0 = ThreadCpuUs();
      EXPECT_TRUE(c.wait());
      least_cpu_us = std::min(least_cpu_us, ThreadCpuUs() - cpu0);
      EXPECT_GE(ElapsedMs(start), long(kRetries * kWaitMs) - 5) << "the wait time keeps its meaning";
    }
    EXPECT_LT(least_cpu_us, 20000) << "processor time of the wait";
    c.release();
  }
}

// Two sessions wait for a record a third holds: each release lets the next
// waiter go on at once, though none of them is woken while another holds it.
TEST_F(OpenTableTest, WaitersForARecordTakeItInTurnAsEachLetsGo) {
  auto c = MakeSession();
  TDataDirectory* fc = c->OpenDirectory("Test", dir_.path());
  TDataTable* tc = fc->OpenTable("Items", "Items");
  for (TDataSession* s : {b_.get(), c.get()}) {
    s->SetLockRetryCount(5);
    s->SetLockWaitTime(2000);
  }
  LockRow(ta_, 2);
  std::atomic<int> holding{0}, turns{0};
  std::atomic<long> slowest_ms{0};
  Clock::time_point released;
  std::mutex order;
  auto waiter = [&](TDataTable* t) {
    LockRow(t, 2);
    long ms = 0;
    {
      std::lock_guard<std::mutex> guard(order);
      ms = ElapsedMs(released);
    }
    if (holding.fetch_add(1) != 0) ADD_FAILURE() << "two holders";
    long seen = slowest_ms.load();
    while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holding.fetch_sub(1);
    {
      std::lock_guard<std::mutex> guard(order);
      released = Clock::now();
    }
    t->UnlockRecord(2);
    ++turns;
  };
  std::thread first(waiter, tb_), second(waiter, tc);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> guard(order);
    released = Clock::now();
  }
  ta_->UnlockRecord(2);
  first.join();
  second.join();
  EXPECT_EQ(turns, 2);
  EXPECT_LT(slowest_ms.load(), 500) << "each went on within moments of the release before it";
}

// A transaction past the threshold holds every record at once: untouched
// records are locked to everybody else until it ends, when only the records a
// cursor still holds stay locked.
TEST_F(OpenTableTest, RecordLocksOfABigTransactionEscalate) {
  GetEngine()->MutableSettings().RecordLockEscalationThreshold = 3;
  LockRow(tb_, 50);  // another session's lock in the way
  fa_->StartTransaction();
  for (uint32_t n = 1; n <= 5; ++n) {
    LockRow(ta_, n);
    if (n != 5) ta_->UnlockRecord(n);
  }
  EXPECT_FALSE(ta_->RecordLocksEscalated()) << "never over a lock of someone else";
  tb_->UnlockRecord(50);
  LockRow(ta_, 6);
  ta_->UnlockRecord(6);
  ASSERT_TRUE(ta_->RecordLocksEscalated()) << "tried again once the way is free";
  EXPECT_EQ(RaisedCode([&] { LockRow(tb_, 9); }), KVDB_RECLOCKFAILED) << "an untouched record";
  EXPECT_EQ(RaisedCode([&] { tb_->LockTable(); }), KVDB_LOCKED);
  EXPECT_EQ(RaisedCode([&] { LockRow(ta_, 9); }), 0);
  ta_->UnlockRecord(9);
  fa_->Commit(true, true);
  EXPECT_FALSE(ta_->RecordLocksEscalated());
  EXPECT_TRUE(ta_->IsRecordLocked(5));
  EXPECT_EQ(RaisedCode([&] { LockRow(tb_, 5); }), KVDB_RECLOCKFAILED) << "still held by its cursor";
  for (uint32_t n : {3u, 9u, 50u}) {
    EXPECT_EQ(RaisedCode([&] { LockRow(tb_, n); }), 0) << "record " << n;
    tb_->UnlockRecord(n);
  }
  ta_->UnlockRecord(5);
  EXPECT_EQ(RaisedCode([&] { LockRow(tb_, 5); }), 0);
  tb_->UnlockRecord(5);
}

// What another process sees: the whole table locked while the escalated
// transaction runs, nothing after its rollback; a threshold of 0 never
// escalates.
TEST_F(OpenTableTest, EscalationSeenFromAnotherProcess) {
  ScriptChild child(dir_.path(),
                    "folder;open Items;ready;wait;tryrec 9;tryrec 2;wait;tryrec 9;tryrec 2;"
                    "wait;tryrec 9;tryrec 2");
  ASSERT_EQ(child.ReadLine(), "R");
  auto probe = [&] {
    child.Go();
    std::string answers = child.ReadLine();
    return answers + child.ReadLine();
  };
  for (uint32_t threshold : {3u, 0u}) {
    SCOPED_TRACE(threshold);
    GetEngine()->MutableSettings().RecordLockEscalationThreshold = threshold;
    fa_->StartTransaction();
    for (uint32_t n = 1; n <= 5; ++n) {
      LockRow(ta_, n);
      ta_->UnlockRecord(n);
    }
    EXPECT_EQ(ta_->RecordLocksEscalated(), threshold != 0);
    EXPECT_EQ(probe(), threshold != 0 ? "00" : "10") << "record 9 untouched, record 2 locked";
    fa_->Rollback();
  }
  EXPECT_EQ(probe(), "11");
}

// At a transaction's end its record locks go back together, whatever lies
// between them: a record its cursor still holds and another session's record
// stay locked, here and in another process; the rest is free to both.
TEST_F(OpenTableTest, TransactionEndReleasesItsRecordsAroundOthersLocks) {
  const uint32_t saved_threshold = GetEngine()->Settings().RecordLockEscalationThreshold;
  GetEngine()->MutableSettings().RecordLockEscalationThreshold = 0;
  ScriptChild child(dir_.path(),
                    "folder;open Items;ready;wait;tryrec 1;tryrec 2;tryrec 3;tryrec 4;tryrec 5;tryrec 7;tryrec 8;"
                    "wait;tryrec 1;tryrec 2;tryrec 3;tryrec 4;tryrec 5;tryrec 7;tryrec 8");
  ASSERT_EQ(child.ReadLine(), "R");
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    LockRow(tb_, 5);  // another session's, between the transaction's records
    fa_->StartTransaction();
    for (uint32_t n : {8u, 1u, 3u, 7u, 2u, 4u}) LockRow(ta_, n);
    for (uint32_t n : {1u, 3u, 4u, 7u, 8u}) ta_->UnlockRecord(n);  // 2 stays with its cursor
    if (commit)
      fa_->Commit(true, true);
    else
      fa_->Rollback();
    child.Go();
    std::string seen;
    for (int i = 0; i < 7; ++i) seen += child.ReadLine();
    EXPECT_EQ(seen, "1011011") << "records 1, 2, 3, 4, 5, 7, 8 from another process";
    EXPECT_TRUE(ta_->IsRecordLocked(2));
    EXPECT_EQ(RaisedCode([&] { LockRow(ta_, 5); }), KVDB_RECLOCKFAILED);
    for (uint32_t n : {1u, 3u, 4u, 7u, 8u}) {
      EXPECT_FALSE(ta_->IsRecordLocked(n)) << "record " << n;
      EXPECT_EQ(RaisedCode([&] { LockRow(tb_, n); }), 0) << "record " << n;
      tb_->UnlockRecord(n);
    }
    // The locks left behind are released as ever.
    EXPECT_EQ(RaisedCode([&] { ta_->UnlockRecord(2); }), 0);
    EXPECT_EQ(RaisedCode([&] { tb_->UnlockRecord(5); }), 0);
  }
  GetEngine()->MutableSettings().RecordLockEscalationThreshold = saved_threshold;
}

TEST_F(OpenTableTest, Semaphores) {
  struct Case {
    uint32_t n;
    bool valid;
  };
  for (Case c : {Case{0, false}, Case{1025, false}, Case{1, true}, Case{1024, true}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(ta_->LockSemaphore(c.n), c.valid);
    EXPECT_EQ(ta_->IsSemaphoreLocked(c.n), c.valid);
  }
  EXPECT_FALSE(ta_->LockSemaphore(1));  // not re-entrant
  EXPECT_FALSE(tb_->LockSemaphore(1));
  EXPECT_TRUE(tb_->LockSemaphore(2));
  EXPECT_TRUE(ta_->UnlockSemaphore(1));
  EXPECT_FALSE(ta_->UnlockSemaphore(1));
  EXPECT_FALSE(ta_->UnlockSemaphore(0));
  EXPECT_TRUE(tb_->LockSemaphore(1));
  ta_->UnlockAllSemaphores();
  EXPECT_FALSE(ta_->IsSemaphoreLocked(1024));
  EXPECT_TRUE(tb_->LockSemaphore(1024));
}

TEST_F(OpenTableTest, ChangesOfAnotherSessionRefreshTheCache) {
  EXPECT_EQ(ReadCounts(tb_), (std::vector<int32_t>{10, 20, 30, 40}));
  int32_t counter = tb_->GetDataChangeCount();
  test::SetCount(ta_, 2, 99);
  EXPECT_EQ(ReadCounts(tb_), (std::vector<int32_t>{10, 99, 30, 40}));
  EXPECT_NE(tb_->GetDataChangeCount(), counter);
}

TEST_F(OpenTableTest, WriteUnlockKeepsATransactionByteItDidNotTake) {
  // The folder's transaction lock covers every slot's byte; a table outside
  // that transaction must not try to release the byte on its own.
  fa_->Locks()->LockTransaction();
  EXPECT_EQ(RaisedCode([&] { ta_->WriteLock(); }), 0);
  EXPECT_EQ(RaisedCode([&] { ta_->WriteUnlock(); }), 0);
  EXPECT_TRUE(ta_->LockSlot()->HoldsTransaction());
  fa_->Locks()->UnlockTransaction();
  EXPECT_EQ(RaisedCode([&] { tb_->WriteLock(); }), 0);
  tb_->WriteUnlock();
}

TEST_F(OpenTableTest, FailedRenameLeavesTheTableWhole) {
  fa_->CloseTable(ta_);
  fb_->CloseTable(tb_);
  WriteFileBytes(File("moved.idx"), "taken");
  TDataTable t(fa_);
  t.SetTableName("Items");
  EXPECT_NE(RaisedCode([&] { t.RenameFiles(fa_, "Moved", false); }), 0);
  EXPECT_TRUE(std::filesystem::exists(File("items.dat")));
  EXPECT_TRUE(std::filesystem::exists(File("items.idx")));
  EXPECT_FALSE(std::filesystem::exists(File("moved.dat")));
  EXPECT_EQ(ReadFileBytes<std::string>(File("moved.idx")), "taken");
  std::filesystem::remove(File("moved.idx"));
  t.RenameFiles(fa_, "Moved", false);
  EXPECT_TRUE(std::filesystem::exists(File("moved.dat")));
  EXPECT_TRUE(std::filesystem::exists(File("moved.idx")));
  EXPECT_FALSE(std::filesystem::exists(File("items.dat")));
}

TEST_F(OpenTableTest, ConcurrentIncrementsStress) {
  // Sessions on their own threads bump random records; the write lock's
  // refresh must make every bump see the one before it.
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  const int threads = 4;
  const int bumps = int(test::StressSize(2000, 60));
  std::vector<std::thread> workers;
  std::vector<int> per_record(5, 0);
  std::vector<std::vector<int>> chosen(threads);
  for (int w = 0; w < threads; ++w) {
    std::mt19937_64 rng(seed + uint64_t(w));
    for (int i = 0; i < bumps; ++i) {
      int n = 1 + int(rng() % 4);
      chosen[size_t(w)].push_back(n);
      ++per_record[size_t(n)];
    }
  }
  // Waits long enough for the others, unlike the fixture's short retries.
  test::ShortLockRetries patient(1000000, 1);
  std::atomic<int> failures{0};
  std::atomic<int> last_code{0};
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      try {
        auto session = MakeSession();
        TDataDirectory* folder = session->OpenDirectory("Test", dir_.path());
        TDataTable* t = folder->OpenTable("Items", "Items");
        for (int n : chosen[size_t(w)]) test::BumpCount(t, uint32_t(n));
        folder->CloseTable(t);
      } catch (const EKVDBEngineError& e) {
        last_code = e.ErrorCode();
        ++failures;
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& th : workers) th.join();
  EXPECT_EQ(failures.load(), 0) << "last engine error " << last_code.load();
  std::vector<int32_t> expected;
  for (int n = 1; n <= 4; ++n) expected.push_back(10 * n + per_record[size_t(n)]);
  EXPECT_EQ(ReadCounts(tb_), expected);
}

TEST_F(OpenTableTest, IncrementsOfTwoProcessesAreNeverLost) {
  const int bumps = 40;
  test::ShortLockRetries patient(1000000, 1);
  ScriptChild child(dir_.path(), "patient;folder;open Items;ready;wait;bump 2 " + std::to_string(bumps));
  ASSERT_EQ(child.ReadLine(), "R");
  child.Go();
  for (int i = 0; i < bumps; ++i) test::BumpCount(ta_, 2);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(ReadCounts(ta_), (std::vector<int32_t>{10, 20 + 2 * bumps, 30, 40}));
}

TEST_F(OpenTableTest, ExclusiveTableTakesNoTableLocks) {
  fa_->CloseTable(ta_);
  fb_->CloseTable(tb_);
  TDataTable* t = fa_->OpenTable("Items", "Items", {.exclusive = true});
  EXPECT_EQ(t->LockSlot(), nullptr);
  EXPECT_FALSE(t->ReadLock());
  EXPECT_FALSE(t->WriteLock());
  t->WriteUnlock();
  EXPECT_FALSE(t->LockTable());
  t->UnlockTable();
  EXPECT_EQ(ReadCounts(t).size(), 4u);
  fa_->CloseTable(t);
}

// A missing or unreadable index file: a shared open reports it and leaves the
// file alone; only an exclusive open recreates it, and says so.
class DamagedIndexTest : public OpenTableTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DamagedIndexTest, RebuiltOnlyUnderExclusiveUse) {
  const bool missing = GetParam();
  fa_->CloseTable(ta_);
  fb_->CloseTable(tb_);
  const std::string index = File("items.idx");
  if (missing) {
    std::filesystem::remove(index);
  } else {
    std::filesystem::resize_file(index, 100);
  }
  EXPECT_EQ(RaisedCode([&] { fa_->OpenTable("Items", "Items"); }), KVDB_INDEXCORRUPT);
  EXPECT_EQ(fa_->OpenTableCount(), 0u);
  EXPECT_EQ(std::filesystem::exists(index), !missing);
  if (!missing) {
    EXPECT_EQ(std::filesystem::file_size(index), 100u);
  }

  TDataTable* t = fa_->OpenTable("Items", "Items", {.exclusive = true});
  EXPECT_TRUE(t->IndexRebuilt());
  EXPECT_TRUE(t->IndexFile()->IsDefaultPrimaryIndex());
  EXPECT_EQ(ReadCounts(t).size(), 4u);
  fa_->CloseTable(t);
  EXPECT_GT(std::filesystem::file_size(index), 100u);
  t = fa_->OpenTable("Items", "Items");
  EXPECT_FALSE(t->IndexRebuilt());
  fa_->CloseTable(t);
}

INSTANTIATE_TEST_SUITE_P(Index, DamagedIndexTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Missing" : "Short"; });

TEST_F(OpenTableTest, FailedOpenGivesItsReadLockBack) {
  fa_->CloseTable(ta_);
  fb_->CloseTable(tb_);
  std::string data = ReadFileBytes<std::string>(File("items.dat"));
  data[8] = 7;  // a format version this engine does not know
  WriteFileBytes(File("items.dat"), data);
  EXPECT_EQ(RaisedCode([&] { fa_->OpenTable("Items", "Items"); }), KVDB_BADSIGNATURE);
  EXPECT_EQ(fa_->OpenTableCount(), 0u);
  TDataTableLocks* slot = fb_->Locks()->FindTableSlot("Items");
  EXPECT_EQ(RaisedCode([&] { slot->WriteLock(true); }), 0);
  slot->WriteUnlock(true);
  // A table that does not exist gets no slot in the lock file.
  EXPECT_EQ(RaisedCode([&] { fa_->OpenTable("Nowhere", "Nowhere"); }), KVDB_OSENOENT);
  EXPECT_EQ(fa_->Locks()->IndexOfTable("Nowhere"), -1);
}

TEST_F(OpenTableTest, FailedCreateLeavesOtherPeoplesFilesAlone) {
  // The data file is held by the open tables: the create fails on it and
  // must not delete the table it could not replace.
  const std::string data_before = ReadFileBytes<std::string>(File("items.dat"));
  {
    TDataTable t(fa_);
    t.SetTableName("Items");
    t.SetExclusive(true);
    EXPECT_NE(RaisedCode([&] { t.CreateFiles(test::TestDefinition()); }), 0);
  }
  EXPECT_EQ(ReadFileBytes<std::string>(File("items.dat")), data_before);
  EXPECT_TRUE(std::filesystem::exists(File("items.idx")));
  EXPECT_EQ(ReadCounts(tb_).size(), 4u);

  // Only the index name is held: the data file this call made goes again,
  // the index file stays as it was.
  WriteFileBytes(File("other.idx"), "someone else's file");
  TEngineFile holder;
  holder.SetFileName(File("other.idx"));
  holder.Open();
  {
    TDataTable t(fa_);
    t.SetTableName("Other");
    t.SetExclusive(true);
    EXPECT_NE(RaisedCode([&] { t.CreateFiles(test::TestDefinition()); }), 0);
  }
  holder.Close();
  EXPECT_FALSE(std::filesystem::exists(File("other.dat")));
  EXPECT_EQ(ReadFileBytes<std::string>(File("other.idx")), "someone else's file");
}

TEST_F(OpenTableTest, EncryptedTableNeedsItsPassword) {
  TDataTable* vault = fa_->CreateTable("Vault", test::TestDefinition(false, "secret"));
  test::AppendRecord(vault, 1, 1234);
  fa_->CloseTable(vault);
  // Neither the descriptors nor the records are readable on disk.
  EXPECT_EQ(ReadFileBytes<std::string>(File("vault.dat")).find("Count"), std::string::npos);

  auto session = MakeSession();
  TDataDirectory* folder = session->OpenDirectory("Test", dir_.path());
  EXPECT_EQ(RaisedCode([&] { folder->OpenTable("Vault", "Vault"); }), KVDB_NOTSUFFTABLERIGHTS);
  session->AddPassword("wrong");
  EXPECT_EQ(RaisedCode([&] { folder->OpenTable("Vault", "Vault"); }), KVDB_NOTSUFFTABLERIGHTS);
  // The password handler is asked until a password fits or it declines.
  int asked = 0;
  session->SetPasswordHandler([&](TDataSession& s) {
    ++asked;
    s.AddPassword("secret");
    return true;
  });
  TDataTable* t = folder->OpenTable("Vault", "Vault");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(t->IsEncrypted());
  EXPECT_EQ(ReadCounts(t), (std::vector<int32_t>{1234}));
  folder->CloseTable(t);
}

TEST_F(OpenTableTest, TransactionIsSeenWholeByAnotherProcessOrNotAtAll) {
  fa_->StartTransaction();
  test::AppendRecord(ta_, 5, 50);
  test::AppendRecord(ta_, 6, 60);
  test::SetCount(ta_, 1, 11);
  ScriptChild child(dir_.path(), "folder;open Items;counts;wait;counts;wait;counts");
  EXPECT_EQ(child.ReadLine(), "10,20,30,40,");
  fa_->Commit(true, true);
  child.Go();
  EXPECT_EQ(child.ReadLine(), "11,20,30,40,50,60,");

  fa_->StartTransaction();
  test::AppendRecord(ta_, 7, 70);
  test::SetCount(ta_, 2, 22);
  fa_->Rollback();
  child.Go();
  EXPECT_EQ(child.ReadLine(), "11,20,30,40,50,60,");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(ReadCounts(ta_), (std::vector<int32_t>{11, 20, 30, 40, 50, 60}));
}

TEST_F(OpenTableTest, RestrictedTransactionsExcludeEachOtherAcrossProcesses) {
  ScriptChild child(dir_.path(), "folder;begin Items;ready;wait;rollback");
  ASSERT_EQ(child.ReadLine(), "R");
  EXPECT_EQ(RaisedCode([&] { fa_->StartTransaction(false, {"Items"}); }), KVDB_TRANSLOCK);
  EXPECT_FALSE(fa_->InTransaction());
  // A plain writer waits for the transaction byte as well.
  EXPECT_EQ(RaisedCode([&] { ta_->WriteLock(); }), KVDB_WRITELOCK);
  child.Go();
  EXPECT_EQ(child.Wait(), 0);
  fa_->StartTransaction(false, {"Items"});
  fa_->Commit(true, true);
}

TEST_F(OpenTableTest, AnotherProcessesCacheFollowsTheChangeCounter) {
  ScriptChild child(dir_.path(), "folder;open Items;counts;wait;counts;rec 2;ready;wait");
  EXPECT_EQ(child.ReadLine(), "10,20,30,40,");
  test::SetCount(ta_, 3, 33);
  child.Go();
  EXPECT_EQ(child.ReadLine(), "10,20,33,40,");
  // Record locks reach across processes too.
  ASSERT_EQ(child.ReadLine(), "R");
  EXPECT_EQ(RaisedCode([&] { LockRow(ta_, 2); }), KVDB_RECLOCKFAILED);
  EXPECT_EQ(RaisedCode([&] { ta_->LockTable(); }), KVDB_LOCKED);
  child.Go();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(RaisedCode([&] { LockRow(ta_, 2); }), 0);
}

}  // namespace
}  // namespace kvdb

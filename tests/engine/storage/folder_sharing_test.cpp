// Several processes, each with two sessions on threads of their own, sharing
// one database folder: appends and changes under table and record locks must
// each land exactly once, and transactions must be seen whole or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "engine/core/data_engine.h"
#include "engine/storage/data_directory.h"
#include "tests/engine/storage/data_directory_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::AppendRecord;
using test::IncrementRecord;
using test::ReadRecords;
using test::TestDefinition;

constexpr int kProcesses = 4;
constexpr int kSessionsPerProcess = 2;
constexpr int kBatch = 5;  // records per transaction

struct SharingSize {
  int counters;         // records changed by everybody
  int ops_per_session;  // appends and changes of each session
  int transactions;     // transactions of the transaction process
};

// Opens the folder in a session tuned for heavy contention.
TDataDirectory* OpenShared(TDataSession& session, const std::string& path) {
  session.SetLockRetryCount(255);
  session.SetLockWaitTime(2);
  return session.OpenDirectory("Shared", path);
}

// One worker process: two sessions, each on its own thread, append their own
// records and add one to randomly chosen shared records. Writes what it did
// to result-<p>: a line per increment target with its count.
int RunWorker(const std::string& path, int process, uint64_t seed, const SharingSize& size) {
  std::vector<std::map<int32_t, int>> increments(kSessionsPerProcess);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSessionsPerProcess; ++s) {
    threads.emplace_back([&, s] {
      try {
        TDataSession session(GetEngine());
        TDataDirectory* folder = OpenShared(session, path);
        TDataTable* table = folder->OpenTable("Counters", "Counters");
        std::mt19937_64 random(seed * 131 + uint64_t(process * 7 + s));
        for (int i = 0; i < size.ops_per_session; ++i) {
          if (random() % 3 == 0) {
            int32_t id = 1000000 + process * 100000 + s * 10000 + i;
            AppendRecord(table, id, 0);
          } else {
            uint32_t number = uint32_t(1 + random() % uint64_t(size.counters));
            IncrementRecord(table, number);
            ++increments[s][int32_t(number)];
          }
        }
        folder->CloseTable(table);
      } catch (const std::exception& e) {
        // The child's error output reaches the test's log.
        std::fprintf(stderr, "worker %d session %d: %s\n", process, s, e.what());
        ++failures;
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failures != 0) return 10;
  std::ofstream out(path + "/result-" + std::to_string(process));
  for (const auto& per_session : increments)
    for (const auto& [number, count] : per_session) out << number << ' ' << count << '\n';
  return out.good() ? 0 : 11;
}

// Appends batches of records in restricted transactions, committing the even
// ones and rolling back the odd ones (whose records carry Count -1).
int RunTransactions(const std::string& path, const SharingSize& size) {
  TDataSession session(GetEngine());
  TDataDirectory* folder = OpenShared(session, path);
  TDataTable* table = folder->OpenTable("Ledger", "Ledger");
  for (int t = 0; t < size.transactions; ++t) {
    folder->StartTransaction(false, {"Ledger"});
    bool commit = t % 2 == 0;
    for (int i = 0; i < kBatch; ++i) AppendRecord(table, t * kBatch + i, commit ? t : -1);
    if (commit)
      folder->Commit();
    else
      folder->Rollback();
  }
  folder->CloseTable(table);
  return 0;
}

// Reads the ledger while transactions run: every look must show whole batches
// and nothing rolled back.
int RunLedgerReader(const std::string& path, const std::atomic<bool>* stop_flag_unused, int looks) {
  TDataSession session(GetEngine());
  TDataDirectory* folder = OpenShared(session, path);
  TDataTable* table = folder->OpenTable("Ledger", "Ledger");
  for (int look = 0; look < looks; ++look) {
    table->ReadLock();
    table->RefreshHeaders();
    auto rows = ReadRecords(table);
    table->ReadUnlock();
    if (rows.size() % kBatch != 0) return 20;
    std::map<int32_t, int> per_batch;
    for (const auto& r : rows) {
      if (r.count < 0) return 21;
      ++per_batch[r.count];
    }
    for (const auto& [batch, n] : per_batch)
      if (n != kBatch) return 22;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  folder->CloseTable(table);
  return 0;
}

void RunSharedFolder(const SharingSize& size) {
  uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  test::TempDir dir;
  int32_t change_counter_before = 0;
  {
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Shared", dir.path());
    folder->CloseTable(folder->CreateTable("Counters", TestDefinition()));
    folder->CloseTable(folder->CreateTable("Ledger", TestDefinition()));
    TDataTable* counters = folder->OpenTable("Counters", "Counters");
    for (int i = 1; i <= size.counters; ++i) AppendRecord(counters, i, 0);
    change_counter_before = counters->GetDataChangeCount();
    folder->CloseTable(counters);
  }

  std::vector<std::unique_ptr<test::ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p)
    children.push_back(std::make_unique<test::ChildProcess>([&, p] { return RunWorker(dir.path(), p, seed, size); }));
  children.push_back(std::make_unique<test::ChildProcess>([&] { return RunTransactions(dir.path(), size); }));
  children.push_back(std::make_unique<test::ChildProcess>(
      [&] { return RunLedgerReader(dir.path(), nullptr, size.transactions * 4); }));
  for (auto& child : children) EXPECT_EQ(child->Wait(std::chrono::seconds(120)), 0);

  // Every change applied once: each shared record holds exactly the
  // increments the workers reported for it.
  std::map<int32_t, int> expected;
  int total_increments = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(dir.File("result-" + std::to_string(p)));
    int32_t number;
    int count;
    while (in >> number >> count) {
      expected[number] += count;
      total_increments += count;
    }
  }
  TDataSession session(GetEngine());
  TDataDirectory* folder = session.OpenDirectory("Shared", dir.path());
  TDataTable* counters = folder->OpenTable("Counters", "Counters");
  auto rows = ReadRecords(counters);
  std::multiset<int32_t> ids;
  int appended = 0;
  for (const auto& r : rows) {
    ids.insert(r.id);
    if (r.id <= size.counters) {
      EXPECT_EQ(r.count, expected[int32_t(r.number)]) << "record " << r.number;
    } else {
      ++appended;
      EXPECT_EQ(r.count, 0);
    }
  }
  // Every record is there exactly once.
  for (int32_t id : ids) EXPECT_EQ(ids.count(id), 1u) << "id " << id;
  EXPECT_EQ(int(rows.size()), size.counters + appended);
  EXPECT_EQ(int(counters->GetRecordCount()), int(rows.size()));
  EXPECT_EQ(int(counters->DataFile()->GetBufferCount()), int(rows.size()));
  // Each append or change wrote the data header once, so the change counter
  // moved exactly once per operation.
  EXPECT_EQ(counters->GetDataChangeCount() - change_counter_before, total_increments + appended);

  // A second session sees the same counters.
  TDataSession other(GetEngine());
  TDataTable* again = other.OpenDirectory("Shared", dir.path())->OpenTable("Counters", "Counters");
  EXPECT_EQ(again->GetDataChangeCount(), counters->GetDataChangeCount());
  EXPECT_EQ(again->GetRecordCount(), counters->GetRecordCount());

  // Committed transactions are there whole, rolled-back ones not at all.
  TDataTable* ledger = folder->OpenTable("Ledger", "Ledger");
  auto entries = ReadRecords(ledger);
  EXPECT_EQ(int(entries.size()), ((size.transactions + 1) / 2) * kBatch);
  for (const auto& e : entries) {
    EXPECT_EQ(e.count % 2, 0);
    EXPECT_EQ(e.id / kBatch, e.count);
  }
}

// Two processes list the same tables in opposite orders: both take the
// transaction bytes in slot order, so neither ever waits on the other in a
// circle and every transaction commits.
TEST(FolderSharing, RestrictedTransactionsInOppositeOrdersNeverDeadlock) {
  test::TempDir dir;
  {
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Shared", dir.path());
    for (const char* name : {"Left", "Right"}) {
      folder->CloseTable(folder->CreateTable(name, TestDefinition()));
      folder->CloseTable(folder->OpenTable(name, name));
    }
  }
  constexpr int kRounds = 25;
  auto run = [&](std::vector<std::string> order) {
    TDataSession session(GetEngine());
    TDataDirectory* folder = OpenShared(session, dir.path());
    TDataTable* left = folder->OpenTable("Left", "Left");
    TDataTable* right = folder->OpenTable("Right", "Right");
    for (int i = 0; i < kRounds; ++i) {
      folder->StartTransaction(false, order);
      AppendRecord(left, i, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      AppendRecord(right, i, 0);
      folder->Commit();
    }
    folder->CloseTable(left);
    folder->CloseTable(right);
    return 0;
  };
  test::ChildProcess a([&] { return run({"Left", "Right"}); });
  test::ChildProcess b([&] { return run({"Right", "Left"}); });
  EXPECT_EQ(a.Wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(b.Wait(std::chrono::seconds(60)), 0);
  TDataSession session(GetEngine());
  TDataDirectory* folder = session.OpenDirectory("Shared", dir.path());
  for (const char* name : {"Left", "Right"}) {
    TDataTable* t = folder->OpenTable(name, name);
    EXPECT_EQ(ReadRecords(t).size(), size_t(2 * kRounds)) << name;
    folder->CloseTable(t);
  }
}

TEST(FolderSharing, ProcessesShareRecordsAndTransactions) { RunSharedFolder({20, 60, 12}); }

TEST(FolderSharing, ProcessesShareRecordsAndTransactionsStress) {
  RunSharedFolder({int(test::StressSize(200, 20)), int(test::StressSize(1500, 60)), int(test::StressSize(200, 12))});
}

}  // namespace
}  // namespace kvdb

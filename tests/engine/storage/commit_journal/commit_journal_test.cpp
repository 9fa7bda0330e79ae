// All-or-nothing commits: a process stopped before any write or flush of a
// commit, a write or flush that fails, and a power cut after any flush leave
// both tables of a transaction in their old state or their new state, whole,
// verifiable, with every BLOB in place; also when the folder is opened
// afterwards by another spelling of its path, moved, or copied (a copy then
// never touches the original's files).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/os_services.h"
#include "engine/storage/data_file.h"
#include "engine/storage/fault_injection.h"
#include "engine/storage/index_file.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::GetInt;
using test::SetInt;

constexpr int32_t kId = 1;
constexpr int32_t kData = 2;
constexpr int32_t kCount = 3;
const char* const kTables[2] = {"Left", "Right"};

// One table's state as a reader sees it: id -> (count, BLOB bytes).
using TableState = std::map<int32_t, std::pair<int32_t, std::vector<uint8_t>>>;
using FolderState = std::vector<TableState>;

std::vector<uint8_t> Bytes(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

TableStructure Structure() {
  std::vector<test::FieldShape> fields(3);
  fields[0].name = "ID";
  fields[1].name = "Data";
  fields[1].type = dtBlob;
  fields[2].name = "Count";
  test::IndexShape primary{"", {kId}, true};
  TableStructure s = test::MakeStructure(fields, &primary, {test::IndexShape{"ByCount", {kCount}}});
  s.blob_block_size = 128;
  return s;
}

void WriteBlob(TDataCursor& c, uint8_t* rec, const std::vector<uint8_t>& bytes) {
  c.OpenBlob(kData, rec, {.mode = TDataCursor::kBlobWrite});
  c.TruncateBlob(kData, rec, false, 0);
  if (!bytes.empty()) c.PutBlob(kData, rec, false, uint32_t(bytes.size()), bytes.data(), 0);
}

std::vector<uint8_t> Go(TDataCursor& c, int32_t id) {
  std::vector<uint8_t> rec = c.CreateRecordBuffer();
  c.SetToBegin();
  while (c.GetNextRecord(rec.data()) == kStatusOk)
    if (GetInt(c, rec.data(), kId) == id) return rec;
  ADD_FAILURE() << "no record " << id;
  return rec;
}

TableState ReadState(TDataCursor& c) {
  TableState state;
  std::vector<uint8_t> rec = c.CreateRecordBuffer();
  c.SetToBegin();
  while (c.GetNextRecord(rec.data()) == kStatusOk) {
    const uint32_t size = c.OpenBlob(kData, rec.data(), {});
    std::vector<uint8_t> blob(size);
    if (size > 0) c.GetBlob(kData, rec.data(), false, size, blob.data(), 0);
    c.FreeBlob(kData, rec.data(), false, false);
    state[GetInt(c, rec.data(), kId)] = {GetInt(c, rec.data(), kCount), blob};
  }
  return state;
}

// The changes of one commit on one table, applied through a cursor, and the
// same changes on a model of the state.
struct Change {
  enum Kind { kAppend, kCount, kBlob, kDelete } kind;
  int32_t id;
  int value;  // count, or the seed of the BLOB bytes
};

const std::vector<Change>& Changes() {
  static const std::vector<Change> changes = {
      {Change::kAppend, 10, 700}, {Change::kAppend, 11, 701}, {Change::kCount, 1, 55},
      {Change::kBlob, 2, 900},    {Change::kDelete, 3, 0},
  };
  return changes;
}

size_t BlobSize(int seed) { return size_t(150 + (seed * 37) % 400); }

void Apply(TDataCursor& c, const Change& ch) {
  if (ch.kind == Change::kAppend) {
    std::vector<uint8_t> rec = c.CreateRecordBuffer();
    c.InitRecord(rec.data());
    SetInt(c, rec.data(), kId, ch.id);
    SetInt(c, rec.data(), kCount, ch.id);
    WriteBlob(c, rec.data(), Bytes(BlobSize(ch.value), ch.value));
    c.AppendRecord(rec.data());
    c.FreeRecordBlobs(rec.data());
  } else if (ch.kind == Change::kDelete) {
    std::vector<uint8_t> rec = Go(c, ch.id);
    c.DeleteRecord(rec.data());
  } else {
    std::vector<uint8_t> rec = Go(c, ch.id);
    ASSERT_EQ(c.GetCurRecord(rec.data(), true), kStatusOk);
    if (ch.kind == Change::kCount)
      SetInt(c, rec.data(), kCount, ch.value);
    else
      WriteBlob(c, rec.data(), Bytes(BlobSize(ch.value), ch.value));
    c.ModifyRecord(rec.data());
    c.FreeRecordBlobs(rec.data());
  }
}

void Apply(TableState& s, const Change& ch) {
  if (ch.kind == Change::kAppend)
    s[ch.id] = {ch.id, Bytes(BlobSize(ch.value), ch.value)};
  else if (ch.kind == Change::kDelete)
    s.erase(ch.id);
  else if (ch.kind == Change::kCount)
    s[ch.id].first = ch.value;
  else
    s[ch.id].second = Bytes(BlobSize(ch.value), ch.value);
}

TableState Seed() {
  TableState s;
  for (int32_t id = 1; id <= 4; ++id) s[id] = {id, Bytes(BlobSize(id), id)};
  return s;
}

// The states a reader may see: before the commit and after it. Single
// changes may also stop between two changes, each whole.
std::vector<FolderState> AllowedStates(bool transaction) {
  std::vector<FolderState> allowed;
  FolderState state{Seed(), Seed()};
  allowed.push_back(state);
  for (int t = 0; t < 2; ++t) {
    for (const Change& ch : Changes()) {
      Apply(state[size_t(t)], ch);
      if (!transaction) allowed.push_back(state);
    }
  }
  if (transaction) allowed.push_back(state);
  return allowed;
}

// How the folder is reached after the writer is gone.
enum class Reach {
  kSamePath,       // as the writer opened it
  kOtherSpelling,  // the writer by a relative path, the reader by the full one
  kMoved,          // the folder renamed before anyone looks
  kCopied,         // a copy opened first, then the original
};

std::string ReachName(Reach r) {
  switch (r) {
    case Reach::kSamePath: return "SamePath";
    case Reach::kOtherSpelling: return "OtherSpelling";
    case Reach::kMoved: return "Moved";
    case Reach::kCopied: return "Copied";
  }
  return "?";
}

// Every file of a folder, by name, with its bytes.
std::map<std::string, std::string> FolderBytes(const std::string& path) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

void CopyFolder(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

std::string LastPart(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Runs in `folder` as the current folder for one scope.
class InFolder {
 public:
  explicit InFolder(const std::string& folder) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

class CommitJournalTest : public ::testing::Test {
 protected:
  // A fresh folder with both tables seeded.
  std::string MakeFolder() {
    std::string path = dir_.File("db" + std::to_string(++folders_));
    EXPECT_TRUE(ForceDirectories(path));
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Seed", path);
    for (const char* name : kTables) {
      folder->CloseTable(folder->CreateTable(name, Structure().ToDefinition()));
      TDataCursor c(folder);
      c.SetTableName(name);
      c.OpenCursor();
      for (int32_t id = 1; id <= 4; ++id) Apply(c, {Change::kAppend, id, id});
      // Seeded counts equal the ids, as the model has them.
      c.CloseCursor();
    }
    return path;
  }

  // Runs the commit in a child process under `plan`; the exit status. With
  // `relative`, the child opens the folder by its name from its parent.
  int RunChild(const std::string& path, bool transaction, bool force_flush, const FaultPlan& plan,
               bool relative = false) {
    pid_t pid = fork();
    if (pid == 0) {
      int status = 0;
      try {
        if (relative && ::chdir(dir_.path().c_str()) != 0) _exit(4);
        if (spill_) {
          // Caches of one buffer each that never grow inside a transaction:
          // the transaction's changes wait in the session's spill files.
          EngineSettings& settings = GetEngine()->MutableSettings();
          settings.MaxTableDataBufferSize = settings.MaxTableIndexBufferSize = settings.MaxTableBlobBufferSize = 1;
          settings.MaxTransactionBufferSize = 0;
        }
        TDataSession session(GetEngine());
        session.SetForceBufferFlush(force_flush);
        TDataDirectory* folder = session.OpenDirectory("Writer", relative ? LastPart(path) : path);
        TDataCursor left(folder), right(folder);
        left.SetTableName(kTables[0]);
        right.SetTableName(kTables[1]);
        left.OpenCursor();
        right.OpenCursor();
        ArmFaultPlan(plan);
        if (transaction) folder->StartTransaction(false, {kTables[0], kTables[1]});
        for (TDataCursor* c : {&left, &right})
          for (const Change& ch : Changes()) Apply(*c, ch);
        if (spill_) {
          size_t spilled = 0;
          for (TDataCursor* c : {&left, &right})
            spilled += c->GetTable()->DataFile()->SpilledCount() + c->GetTable()->IndexFile()->SpilledCount();
          if (spilled == 0) _exit(5);  // the case under test did not happen
        }
        if (transaction) folder->Commit(true, true, false);
        DisarmFaultPlan();
      } catch (...) {
        status = 3;
      }
      _exit(status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static FolderState Observe(TDataDirectory* folder) {
    FolderState state;
    for (const char* name : kTables) {
      TDataCursor c(folder);
      c.SetTableName(name);
      c.OpenCursor();
      state.push_back(ReadState(c));
      c.CloseCursor();
    }
    return state;
  }

  static void ExpectVerifies(TDataDirectory* folder) {
    for (const char* name : kTables) {
      TDataCursor c(folder);
      c.SetTableName(name);
      c.SetExclusive(true);
      EXPECT_TRUE(c.RepairTable({.verify_only = true})) << name;
    }
  }

  static void ExpectAllowed(const FolderState& seen, bool transaction, const std::string& where) {
    std::vector<FolderState> allowed = AllowedStates(transaction);
    bool found = false;
    for (const FolderState& s : allowed) found = found || s == seen;
    std::string shown;
    for (const TableState& t : seen) {
      shown += " [";
      for (const auto& [id, v] : t)
        shown += " " + std::to_string(id) + ":" + std::to_string(v.first) + "/" + std::to_string(v.second.size());
      shown += " ]";
    }
    EXPECT_TRUE(found) << where << ": a state no commit ever made:" << shown;
  }

  // A reader of a folder the writer left: a whole state, the returned
  // commit in it, tables that verify.
  static void ExpectWhole(const std::string& path, bool transaction, int status, const std::string& where) {
    TDataSession reader(GetEngine());
    TDataDirectory* folder = reader.OpenDirectory("Reader", path);
    FolderState seen = Observe(folder);
    ExpectAllowed(seen, transaction, where);
    if (status == 0)
      EXPECT_TRUE(seen == AllowedStates(transaction).back()) << where << ": a returned commit is missing";
    ExpectVerifies(folder);
  }

  // A copy of the folder as the writer left it, opened first: whole, and
  // the original's files untouched by it.
  void ExpectCopyWhole(const std::string& path, bool transaction, int status, const std::string& where) {
    const std::string copy = path + "-copy";
    CopyFolder(path, copy);
    const auto original = FolderBytes(path);
    ExpectWhole(copy, transaction, status, where + " (the copy)");
    EXPECT_TRUE(FolderBytes(path) == original) << where << ": opening the copy changed the original";
  }

  // One point of a scenario on a fresh folder: a reader opens the folder
  // first and keeps a table open (when the folder stays where it is), the
  // writer runs under `plan`, then the reader must see a whole state and the
  // tables must verify. Answers the writer's exit status.
  int RunPoint(bool transaction, bool force_flush, const FaultPlan& plan, const std::string& where,
               Reach reach = Reach::kSamePath) {
    const std::string path = MakeFolder();
    if (reach == Reach::kMoved || reach == Reach::kCopied) {
      const int status = RunChild(path, transaction, force_flush, plan);
      if (reach == Reach::kMoved) {
        const std::string moved = path + "-moved";
        std::filesystem::rename(path, moved);
        ExpectWhole(moved, transaction, status, where + " (moved)");
      } else {
        ExpectCopyWhole(path, transaction, status, where);
        ExpectWhole(path, transaction, status, where + " (the original)");
      }
      return status;
    }
    TDataSession reader(GetEngine());
    TDataDirectory* folder = reader.OpenDirectory("Reader", path);
    // Keeps the folder, its watch and one table under test open throughout,
    // with that table's buffers cached.
    TDataCursor held(folder);
    held.SetTableName(kTables[0]);
    held.OpenCursor();
    EXPECT_EQ(Observe(folder), AllowedStates(transaction).front());
    int status = RunChild(path, transaction, force_flush, plan, reach == Reach::kOtherSpelling);
    FolderState seen = Observe(folder);
    ExpectAllowed(seen, transaction, where);
    if (status == 0)
      EXPECT_TRUE(seen == AllowedStates(transaction).back()) << where << ": a returned commit is missing";
    held.CloseCursor();
    ExpectVerifies(folder);
    return status;
  }

  test::TempDir dir_;
  int folders_ = 0;
  bool spill_ = false;  // the writer's transaction spills its changes
};

class CommitJournalReachTest : public CommitJournalTest, public ::testing::WithParamInterface<Reach> {};

// Every event in the long run; a spread of them in the normal suite (a
// thinner one for the folders reached another way).
int Stride(Reach reach = Reach::kSamePath) { return getenv("KVDB_STRESS") ? 1 : reach == Reach::kSamePath ? 7 : 19; }

std::string Where(bool transaction, bool force_flush, const char* what, int n) {
  return std::string(transaction ? "transaction" : "single changes") + (force_flush ? " (forced flush)" : "") + ", " +
         what + " " + std::to_string(n);
}

TEST_F(CommitJournalTest, WholeCommitLandsWhole) {
  for (auto [transaction, force_flush] : {std::pair{true, false}, std::pair{false, false}, std::pair{false, true}})
    EXPECT_EQ(RunPoint(transaction, force_flush, FaultPlan{}, Where(transaction, force_flush, "no fault", 0)), 0);
}

// Stops the writer just before each write and each flush of its changes.
TEST_P(CommitJournalReachTest, KilledBeforeAnyWriteOrFlushLeavesOldOrNewStateStress) {
  for (auto [transaction, force_flush] : {std::pair{true, false}, std::pair{false, false}, std::pair{false, true}}) {
    int stop = 1;
    for (; stop < 4000; stop += Stride(GetParam())) {
      std::string where = Where(transaction, force_flush, "stopped before event", stop);
      int status = RunPoint(transaction, force_flush, FaultPlan{.stop_before = stop}, where, GetParam());
      if (status == 0) break;
      ASSERT_EQ(status, kFaultStopExitCode) << where;
      if (HasFailure()) return;
    }
    EXPECT_GT(stop, 5);
  }
}

// A transaction whose changes went to its spill files before the commit:
// stopped at any write or flush, or cut off after any flush, it leaves the
// tables as they were or as it made them.
TEST_F(CommitJournalTest, SpilledTransactionStoppedOrCutAnywhereLeavesOldOrNewStateStress) {
  spill_ = true;
  for (const bool cut : {false, true}) {
    int event = 1;
    for (; event < 4000; event += Stride()) {
      const std::string where =
          std::string("spilled ") + Where(true, false, cut ? "power cut after event" : "stopped before event", event);
      const FaultPlan plan = cut ? FaultPlan{.power_cut_after = event} : FaultPlan{.stop_before = event};
      const int status = RunPoint(true, false, plan, where);
      if (status == 0) break;
      ASSERT_EQ(status, kFaultStopExitCode) << where;
      if (HasFailure()) return;
    }
    EXPECT_GT(event, 5);
  }
}

// Drops every write that no flush followed, after each flush of a durable
// commit: what a power cut leaves.
TEST_P(CommitJournalReachTest, PowerCutAfterAnyFlushLeavesOldOrNewStateStress) {
  for (auto [transaction, force_flush] : {std::pair{true, false}, std::pair{false, true}}) {
    int cut = 1;
    for (; cut < 4000; cut += Stride(GetParam())) {
      std::string where = Where(transaction, force_flush, "power cut after event", cut);
      int status = RunPoint(transaction, force_flush, FaultPlan{.power_cut_after = cut}, where, GetParam());
      if (status == 0) break;
      ASSERT_EQ(status, kFaultStopExitCode) << where;
      if (HasFailure()) return;
    }
    EXPECT_GT(cut, 5);
  }
}

// A write or flush that fails (once, or from then on; an I/O error or a full
// disk) is reported with the system's code; the transaction's Rollback then
// answers for the old state, the tables verify, and the next change through
// the same cursor writes only itself. A folder opened by a relative path has
// what its failures leave finished by a reader of the full path; a copy made
// right after the failure is whole and never touches the original.
TEST_P(CommitJournalReachTest, FailedWriteOrFlushIsReportedAndLeavesAWholeStateStress) {
  const Reach reach = GetParam();
  if (reach == Reach::kMoved) GTEST_SKIP() << "the writer keeps the folder open";
  struct Case {
    bool transaction;
    bool persistent;
    int error;
  };
  for (const Case& k :
       {Case{true, false, EIO}, Case{true, true, ENOSPC}, Case{false, false, ENOSPC}, Case{false, true, EIO}}) {
    int fail = 1;
    for (; fail < 4000; fail += Stride(reach)) {
      const std::string where =
          Where(k.transaction, false, k.persistent ? "failing from event" : "failing event", fail);
      const std::string path = MakeFolder();
      std::optional<InFolder> parent;
      if (reach == Reach::kOtherSpelling) parent.emplace(dir_.path());
      TDataSession session(GetEngine());
      TDataDirectory* folder = session.OpenDirectory("Writer", reach == Reach::kOtherSpelling ? LastPart(path) : path);
      TDataCursor left(folder), right(folder);
      left.SetTableName(kTables[0]);
      right.SetTableName(kTables[1]);
      left.OpenCursor();
      right.OpenCursor();
      ArmFaultPlan(FaultPlan{.fail_at = fail, .fail_persistent = k.persistent, .fail_errno = k.error});
      uint16_t code = 0;
      int32_t os_code = 0;
      try {
        if (k.transaction) folder->StartTransaction(false, {kTables[0], kTables[1]});
        for (TDataCursor* c : {&left, &right})
          for (const Change& ch : Changes()) Apply(*c, ch);
        if (k.transaction) folder->Commit(true, true, false);
      } catch (const EKVDBEngineError& e) {
        code = e.ErrorCode();
        os_code = e.OSErrorCode();
      }
      const int64_t events = FaultEventCount();
      DisarmFaultPlan();
      if (events < fail) break;  // past the last write and flush
      if (reach == Reach::kCopied) ExpectCopyWhole(path, k.transaction, -1, where);
      if (code == 0) {
        // The failed event was one whose failure costs nothing (the folder's
        // flush after a journal file was made): the changes went through.
        EXPECT_TRUE(Observe(folder) == AllowedStates(k.transaction).back()) << where;
        continue;
      }
      EXPECT_EQ(code, KVDB_WRITEERR) << where;
      EXPECT_EQ(os_code, k.error) << where;
      // Rollback answers for the old state, or says that it could not
      // restore it: only when every write fails from the commit's last flush
      // on, and the transaction's writes are on the disk.
      bool undo_refused = false;
      if (k.transaction) {
        // A second Commit must not pass for one that wrote the transaction.
        EXPECT_THROW(folder->Commit(true, true, false), EKVDBEngineError) << where;
        try {
          folder->Rollback(false);
        } catch (const EKVDBEngineError&) {
          undo_refused = true;
        }
      }
      FolderState seen = Observe(folder);
      ExpectAllowed(seen, k.transaction, where);
      if (undo_refused) {
        EXPECT_TRUE(k.persistent) << where << ": Rollback refused after a single failure";
        EXPECT_EQ(seen, AllowedStates(true).back()) << where << ": Rollback refused but the state is not the new one";
      } else if (k.transaction) {
        EXPECT_EQ(seen, AllowedStates(true).front()) << where << ": Rollback left changes";
      }
      // The next change through the same cursor writes only itself.
      Apply(left, {Change::kAppend, 50, 50});
      Apply(seen[0], {Change::kAppend, 50, 50});
      FolderState after = Observe(folder);
      EXPECT_TRUE(after == seen) << where;
      if (after != seen) ExpectAllowed(after, false, where + " (after the next change)");
      left.CloseCursor();
      right.CloseCursor();
      ExpectVerifies(folder);
      if (reach == Reach::kOtherSpelling) {
        // What the writer's folder object left, as a reader of the full path
        // finds it from elsewhere.
        parent.reset();
        TDataSession other(GetEngine());
        EXPECT_TRUE(Observe(other.OpenDirectory("Other", path)) == after) << where << " (by the full path)";
      }
      if (HasFailure()) return;
    }
    EXPECT_GT(fail, 3);
  }
}

// Several processes, each with several sessions, append to both tables with
// transactions and single changes while the test kills them at random. Each
// session notes an id only after its commit returned; at the end every noted
// id is there exactly once, every transaction is in both tables or in
// neither, and both tables verify without repair.
int RunStressWorker(const std::string& path, int worker, int sessions) {
  std::vector<std::thread> threads;
  for (int s = 0; s < sessions; ++s) {
    threads.emplace_back([&, s] {
      try {
        TDataSession session(GetEngine());
        session.SetLockRetryCount(2000);
        session.SetLockWaitTime(2);
        TDataDirectory* folder = session.OpenDirectory("Stress", path);
        TDataCursor left(folder), right(folder);
        left.SetTableName(kTables[0]);
        right.SetTableName(kTables[1]);
        left.OpenCursor();
        right.OpenCursor();
        std::ofstream log(path + "/log-" + std::to_string(worker) + "-" + std::to_string(s), std::ios::app);
        std::mt19937 rng(uint32_t(worker * 131 + s));
        for (int32_t n = 0; n < 2000; ++n) {
          // Odd ids are transactions over both tables, even ids single changes.
          const bool transaction = rng() % 2 == 0;
          const int32_t id = 1000000 + worker * 40000 + s * 4000 + n * 2 + (transaction ? 1 : 0);
          if (transaction) {
            folder->StartTransaction(false, {kTables[0], kTables[1]});
            try {
              Apply(left, {Change::kAppend, id, id});
              Apply(right, {Change::kAppend, id, id});
              folder->Commit(true, true, false);
            } catch (...) {
              folder->Rollback(false);
              throw;
            }
            log << "T " << id << std::endl;
          } else {
            Apply(rng() % 2 ? left : right, {Change::kAppend, id, id});
            log << "S " << id << std::endl;
          }
        }
      } catch (...) {
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

INSTANTIATE_TEST_SUITE_P(Reach, CommitJournalReachTest,
                         ::testing::Values(Reach::kSamePath, Reach::kOtherSpelling, Reach::kMoved, Reach::kCopied),
                         [](const ::testing::TestParamInfo<Reach>& info) { return ReachName(info.param); });

TEST_F(CommitJournalTest, RandomKillsLoseNoCommitStress) {
  const bool full = getenv("KVDB_STRESS") != nullptr;
  const int processes = full ? 8 : 3;
  const int sessions = full ? 4 : 2;
  const int kills = full ? 100 : 6;
  const auto run_for = std::chrono::seconds(full ? 60 : 4);
  const std::string path = MakeFolder();
  std::vector<pid_t> pids(size_t(processes), 0);
  int generation = 0;
  auto start = [&](int slot) {
    const int worker = ++generation;  // ids never repeat across restarts
    pid_t pid = fork();
    if (pid == 0) _exit(RunStressWorker(path, worker, sessions));
    pids[size_t(slot)] = pid;
  };
  for (int p = 0; p < processes; ++p) start(p);
  std::mt19937 rng(7);
  const auto begin = std::chrono::steady_clock::now();
  const auto gap = run_for / (kills + 1);
  for (int k = 0; k < kills; ++k) {
    std::this_thread::sleep_for(gap);
    const int slot = int(rng() % uint32_t(processes));
    kill(pids[size_t(slot)], SIGKILL);
    waitpid(pids[size_t(slot)], nullptr, 0);
    start(slot);
  }
  while (std::chrono::steady_clock::now() - begin < run_for) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);

  TDataSession session(GetEngine());
  TDataDirectory* folder = session.OpenDirectory("Check", path);
  FolderState state = Observe(folder);
  for (int g = 1; g <= generation; ++g) {
    for (int s = 0; s < sessions; ++s) {
      std::ifstream log(path + "/log-" + std::to_string(g) + "-" + std::to_string(s));
      std::string kind;
      int32_t id = 0;
      while (log >> kind >> id) {
        const bool in_left = state[0].count(id) != 0, in_right = state[1].count(id) != 0;
        if (kind == "T")
          EXPECT_TRUE(in_left && in_right) << "transaction " << id << " lost";
        else
          EXPECT_TRUE(in_left != in_right) << "single change " << id << " lost or doubled";
      }
    }
  }
  // No half transaction, whether its commit was noted or not.
  for (int t = 0; t < 2; ++t)
    for (const auto& [id, v] : state[size_t(t)])
      if (id >= 1000000 && id % 2 == 1) EXPECT_EQ(state[size_t(1 - t)].count(id), 1u) << "half transaction " << id;
  EXPECT_GT(state[0].size() + state[1].size(), 20u);
  ExpectVerifies(folder);
}

}  // namespace
}  // namespace kvdb

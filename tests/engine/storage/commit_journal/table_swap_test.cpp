// Work on whole tables next to the commit journal: a backup never copies a
// table another writer is half way through committing, and maintenance that
// rewrites or replaces a table's files (restore, ALTER, OPTIMIZE, REPAIR,
// UPGRADE, EMPTY) leaves every table whole when its process is stopped at
// any write, flush or rename: the table opens with the old or the new
// structure and all its records, and verifies clean.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/os_services.h"
#include "engine/storage/commit_journal.h"
#include "engine/storage/data_directory_names.h"
#include "engine/storage/fault_injection.h"
#include "tests/engine/cursor/repair/old_table_writer.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::GetInt;
using test::GetText;
using test::SetInt;
using test::SetText;

constexpr int32_t kId = 1;
constexpr int32_t kName = 2;
constexpr int32_t kMemo = 3;
constexpr int32_t kCount = 4;
constexpr int kSeeded = 24;

// id -> (name, count, memo)
using Rows = std::map<int32_t, std::tuple<std::string, int32_t, std::string>>;

std::string Memo(int id) {
  // Some empty, some of one block, some of several.
  std::string memo(size_t((id * 53) % 300), ' ');
  for (size_t k = 0; k < memo.size(); ++k) memo[k] = char('a' + (k * 5 + size_t(id)) % 26);
  return memo;
}

TableStructure Structure(bool extra_field = false) {
  std::vector<test::FieldShape> fields(4);
  fields[0].name = "ID";
  fields[1].name = "Name";
  fields[1].type = dtString;
  fields[1].size = 20;
  fields[2].name = "Memo";
  fields[2].type = dtBlob;
  fields[2].sub_type = dstMemo;
  fields[3].name = "Count";
  if (extra_field) {
    fields.emplace_back();
    fields.back().name = "Extra";
  }
  test::IndexShape primary{"", {kId}, true};
  TableStructure s = test::MakeStructure(fields, &primary, {test::IndexShape{"ByCount", {kCount}}});
  s.blob_block_size = 64;
  return s;
}

Rows Seeded() {
  Rows rows;
  for (int id = 1; id <= kSeeded; ++id) rows[id] = {"name" + std::to_string(id), (id * 7) % 10, Memo(id)};
  return rows;
}

void Append(TDataCursor& c, int32_t id, const std::tuple<std::string, int32_t, std::string>& row) {
  std::vector<uint8_t> rec = c.CreateRecordBuffer();
  c.InitRecord(rec.data());
  SetInt(c, rec.data(), kId, id);
  SetText(c, rec.data(), kName, std::get<0>(row));
  SetInt(c, rec.data(), kCount, std::get<1>(row));
  const std::string& memo = std::get<2>(row);
  if (!memo.empty()) {
    c.OpenBlob(kMemo, rec.data(), {.mode = TDataCursor::kBlobWrite});
    c.PutBlob(kMemo, rec.data(), false, uint32_t(memo.size()), reinterpret_cast<const uint8_t*>(memo.data()), 0);
  }
  c.AppendRecord(rec.data());
  c.FreeRecordBlobs(rec.data());
}

Rows ReadRows(TDataCursor& c) {
  Rows rows;
  std::vector<uint8_t> rec = c.CreateRecordBuffer();
  c.SetToBegin();
  while (c.GetNextRecord(rec.data()) == kStatusOk) {
    const uint32_t size = c.OpenBlob(kMemo, rec.data(), {});
    std::string memo(size, '\0');
    if (size > 0) c.GetBlob(kMemo, rec.data(), false, size, reinterpret_cast<uint8_t*>(memo.data()), 0);
    c.FreeBlob(kMemo, rec.data(), false, false);
    rows[GetInt(c, rec.data(), kId)] = {GetText(c, rec.data(), kName), GetInt(c, rec.data(), kCount), memo};
  }
  return rows;
}

// Every event in the long run; a spread of them in the normal suite.
int Stride(int spread = 5) { return getenv("KVDB_STRESS") ? 1 : spread; }

// Runs `work` in a child process; its exit status (the fault seam's stop
// code when the plan stopped it).
int RunChild(const std::function<void()>& work) {
  pid_t pid = fork();
  if (pid == 0) {
    int status = 0;
    try {
      work();
    } catch (...) {
      status = 3;
    }
    DisarmFaultPlan();
    _exit(status);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TableSwapTest : public ::testing::Test {
 protected:
  // A fresh folder with the seeded tables `names`.
  std::string MakeFolder(const std::vector<std::string>& names = {"Items"}) {
    std::string path = dir_.File("db" + std::to_string(++folders_));
    EXPECT_TRUE(ForceDirectories(path));
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Seed", path);
    for (const std::string& name : names) {
      folder->CloseTable(folder->CreateTable(name, Structure().ToDefinition()));
      TDataCursor c(folder);
      c.SetTableName(name);
      c.OpenCursor();
      for (const auto& [id, row] : Seeded()) Append(c, id, row);
      c.CloseCursor();
    }
    return path;
  }

  // What a new process finds: the rows and field count of a table, after its
  // verification (which must find nothing).
  struct Seen {
    Rows rows;
    uint32_t fields = 0;
  };
  static Seen Look(const std::string& path, const std::string& table, const std::string& where) {
    try {
      return LookRaising(path, table, where);
    } catch (const std::exception& e) {
      ADD_FAILURE() << where << ": " << table << ": " << e.what();
      return {};
    }
  }
  static Seen LookRaising(const std::string& path, const std::string& table, const std::string& where) {
    TDataSession session(GetEngine());
    session.SetPrivateDir(path);
    TDataDirectory* folder = session.OpenDirectory("Look", path);
    Seen seen;
    {
      TDataCursor c(folder);
      c.SetTableName(table);
      c.OpenCursor();
      seen.rows = ReadRows(c);
      seen.fields = c.GetFieldCount();
      c.CloseCursor();
    }
    TDataCursor v(folder);
    v.SetTableName(table);
    v.SetExclusive(true);
    EXPECT_TRUE(v.RepairTable({.verify_only = true})) << where << ": " << table << " does not verify";
    return seen;
  }

  // Stops a child running `op` before each event in turn until it runs to
  // its end; after every stop `check` looks at the folder.
  void EveryStop(const std::string& what, const std::function<std::string()>& make,
                 const std::function<void(const std::string& path)>& op,
                 const std::function<void(const std::string& path, const std::string& where)>& check, int spread = 5) {
    int stop = 1;
    for (; stop < 20000; stop += Stride(spread)) {
      const std::string where = what + ", stopped before event " + std::to_string(stop);
      const std::string path = make();
      const int status = RunChild([&] { op(path + "|" + std::to_string(stop)); });
      check(path, where);
      if (HasFailure()) return;
      if (status == 0) break;
      ASSERT_EQ(status, kFaultStopExitCode) << where;
    }
    EXPECT_GT(stop, 3) << what;
  }

  test::TempDir dir_;
  int folders_ = 0;
};

// The op's argument: folder path and the event to stop before.
std::pair<std::string, int64_t> SplitPoint(const std::string& arg) {
  const size_t bar = arg.rfind('|');
  return {arg.substr(0, bar), std::stoll(arg.substr(bar + 1))};
}

// A cursor on `table` in a session of its own, set up before the plan is
// armed, so that the plan counts the operation's own events only.
struct Worker {
  TDataSession session{GetEngine()};
  TDataDirectory* folder = nullptr;
  TDataCursor* cursor = nullptr;
  std::unique_ptr<TDataCursor> owned;
  Worker(const std::string& path, const std::string& table, bool exclusive = true) {
    session.SetPrivateDir(path);
    folder = session.OpenDirectory("Worker", path);
    owned = std::make_unique<TDataCursor>(folder);
    owned->SetTableName(table);
    owned->SetExclusive(exclusive);
    cursor = owned.get();
  }
};

// ---------------------------------------------------------------------------
// Backup

TEST_F(TableSwapTest, BackupWaitsForALiveJournalAndRollsBackADeadOne) {
  const std::string path = MakeFolder({"Items", "Other"});
  const std::string archive = dir_.File("archive.kvb");
  const Rows before = Seeded();

  // A writer in the middle of a commit on Items: its journal holds the old
  // bytes, the data file already has new ones, and the process waits.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = fork();
  if (writer == 0) {
    close(ready[0]);
    try {
      const EngineSettings& s = GetEngine()->Settings();
      TCommitJournal journal(path + "/", s.LockFileName);
      const std::string data = path + "/" + TableFileName("Items", s.TableDataExtension, s.TableDataExtension);
      journal.BeginUnit(true);
      journal.Cover(data, "Items", 0, -1);
      const int fd = ::open(data.c_str(), O_RDWR);
      const std::vector<uint8_t> scribble(4096, 0xEE);
      const bool written = fd >= 0 && ::pwrite(fd, scribble.data(), scribble.size(), 512) == 4096;
      const char byte = written ? 1 : 0;
      if (::write(ready[1], &byte, 1) != 1) _exit(2);
      for (;;) pause();
    } catch (const std::exception& e) {
      fprintf(stderr, "writer: %s\n", e.what());
      _exit(3);
    }
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(byte, 1);

  TDataSession session(GetEngine());
  session.SetLockRetryCount(3);
  session.SetLockWaitTime(10);
  TDataDirectory* folder = session.OpenDirectory("Backup", path);
  std::exception_ptr error;
  EXPECT_FALSE(folder->Backup(archive, "live", false, false, {"Other", "Items"}, 6, &error));
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_READLOCK);
    EXPECT_NE(e.ErrorTableName().find("Items"), std::string::npos);
  }
  EXPECT_FALSE(FileExistsOnDisk(archive)) << "a refused backup leaves no archive";
  // Nothing of a half archive beside it either.
  if (DIR* d = ::opendir(dir_.path().c_str())) {
    while (dirent* e = ::readdir(d)) EXPECT_EQ(std::string(e->d_name).find(".kvtmp"), std::string::npos) << e->d_name;
    ::closedir(d);
  }

  // The writer dies: its journal is rolled back before the table is copied.
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  error = nullptr;
  ASSERT_TRUE(folder->Backup(archive, "dead", false, false, {"Other", "Items"}, 6, &error));

  const std::string copy = dir_.File("copy");
  ASSERT_TRUE(ForceDirectories(copy));
  TDataDirectory* target = session.OpenDirectory("Copy", copy);
  ASSERT_TRUE(target->Restore(archive, {"Items", "Other"}, false, false, &error));
  for (const char* table : {"Items", "Other"}) EXPECT_EQ(Look(copy, table, "restored copy").rows, before) << table;
  EXPECT_EQ(Look(path, "Items", "rolled back").rows, before);
}

// ---------------------------------------------------------------------------
// Restore

// The restore swaps every restored table in with one journaled swap: stopped
// at any write, flush or rename, each table afterwards is the old one or the
// restored one, and both tables are on the same side.
TEST_F(TableSwapTest, RestoreStoppedAnywhereLeavesOldOrRestoredTablesStress) {
  const std::string archive = dir_.File("restore.kvb");
  Rows changed = Seeded();
  for (int id = 100; id < 110; ++id) changed[id] = {"later" + std::to_string(id), id % 10, Memo(id * 3)};
  {
    // The archive holds the seeded tables; the folder later has more rows.
    const std::string source = MakeFolder({"Items", "Other"});
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Source", source);
    std::exception_ptr error;
    ASSERT_TRUE(folder->Backup(archive, "seeded", false, false, {"Items", "Other"}, 6, &error));
  }
  auto make = [&] {
    const std::string path = MakeFolder({"Items", "Other"});
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Change", path);
    for (const char* table : {"Items", "Other"}) {
      TDataCursor c(folder);
      c.SetTableName(table);
      c.OpenCursor();
      for (int id = 100; id < 110; ++id) Append(c, id, changed[id]);
      c.CloseCursor();
    }
    return path;
  };
  auto op = [&](const std::string& arg) {
    auto [path, stop] = SplitPoint(arg);
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Restore", path);
    ArmFaultPlan(FaultPlan{.stop_before = stop});
    std::exception_ptr error;
    if (!folder->Restore(archive, {"Items", "Other"}, false, false, &error)) std::rethrow_exception(error);
  };
  auto check = [&](const std::string& path, const std::string& where) {
    const Rows items = Look(path, "Items", where).rows;
    const Rows other = Look(path, "Other", where).rows;
    EXPECT_TRUE(items == Seeded() || items == changed) << where << ": Items is neither old nor restored";
    EXPECT_EQ(items, other) << where << ": one table restored, the other not";
  };
  EveryStop("restore", make, op, check);
  // Run to its end, the restore brought back the archive's rows.
  EXPECT_EQ(Look(make(), "Items", "baseline").rows, changed);
}

// ---------------------------------------------------------------------------
// Maintenance

struct MaintenanceCase {
  const char* what;
  std::function<void(TDataCursor&)> run;
  bool may_empty;       // the new state has no records
  uint32_t new_fields;  // the field count of the new structure
};

TEST_F(TableSwapTest, MaintenanceStoppedAnywhereLeavesOldOrNewTableStress) {
  const std::vector<MaintenanceCase> cases = {
      {"optimize", [](TDataCursor& c) { c.OptimizeTable("ByCount"); }, false, 4},
      {"optimize without backup", [](TDataCursor& c) { c.OptimizeTable("", true); }, false, 4},
      {"alter", [](TDataCursor& c) { c.AlterTable(Structure(true)); }, false, 5},
      {"alter without backup", [](TDataCursor& c) { c.AlterTable(Structure(true), {.no_backup = true}); }, false, 5},
      {"repair rebuilding the indexes", [](TDataCursor& c) { c.RepairTable({.rebuild_indexes = true}); }, false, 4},
      {"empty",
       [](TDataCursor& c) {
         c.OpenCursor();
         c.EmptyTable();
       },
       true, 4},
  };
  for (const MaintenanceCase& k : cases) {
    auto op = [&](const std::string& arg) {
      auto [path, stop] = SplitPoint(arg);
      Worker w(path, "Items");
      ArmFaultPlan(FaultPlan{.stop_before = stop});
      k.run(*w.cursor);
    };
    auto check = [&](const std::string& path, const std::string& where) {
      const Seen seen = Look(path, "Items", where);
      EXPECT_TRUE(seen.fields == 4 || seen.fields == k.new_fields) << where << ": " << seen.fields << " fields";
      if (k.may_empty && seen.rows.empty()) return;
      EXPECT_EQ(seen.rows, Seeded()) << where << ": records lost or changed";
    };
    EveryStop(
        k.what, [&] { return MakeFolder(); }, op, check);
    if (HasFailure()) return;
  }
}

// An upgrade stopped anywhere leaves the old table to be upgraded again, or
// the new one; either way every record arrives.
TEST_F(TableSwapTest, UpgradeStoppedAnywhereCanBeRunToItsEndStress) {
  test::OldTableShape shape;
  shape.version = 5;
  shape.blob_block_size = 100;
  shape.fields = {{"ID", dtInteger}, {"Name", dtString, 0, 20}, {"Memo", dtBlob, dstMemo}, {"Count", dtInteger}};
  shape.primary = {"", {1}, true};
  shape.secondary = {{"ByCount", {4}}};
  for (const auto& [id, row] : Seeded()) {
    const std::string& memo = std::get<2>(row);
    shape.records.push_back({test::OldValue::Int(id), test::OldValue::Text(std::get<0>(row)),
                             memo.empty() ? test::OldValue::Null() : test::OldValue::Text(memo),
                             test::OldValue::Int(std::get<1>(row))});
  }
  auto make = [&] {
    const std::string path = dir_.File("db" + std::to_string(++folders_));
    EXPECT_TRUE(ForceDirectories(path));
    test::OldTableWriter(shape).Write(path + "/items");
    return path;
  };
  auto op = [&](const std::string& arg) {
    auto [path, stop] = SplitPoint(arg);
    Worker w(path, "Items");
    ArmFaultPlan(FaultPlan{.stop_before = stop});
    w.cursor->UpgradeTable();
  };
  auto check = [&](const std::string& path, const std::string& where) {
    {
      Worker again(path, "Items");
      try {
        again.cursor->UpgradeTable();
      } catch (const EKVDBEngineError& e) {
        // Only a table upgraded already refuses.
        EXPECT_NE(e.ErrorCode(), 0) << where;
      }
    }
    EXPECT_EQ(Look(path, "Items", where).rows, Seeded()) << where;
  };
  EveryStop("upgrade", make, op, check);
}

// ---------------------------------------------------------------------------
// Exclusive cursors

// A cursor that holds its table exclusively flushes nothing per change; what
// its cache cannot hold any more is written at the end of a change, all of
// it in one journal unit. Stopped anywhere, the table is the seeded one with
// a run of whole appended records, and it verifies.
TEST_F(TableSwapTest, ExclusiveCursorStoppedAnywhereLeavesWholeChangesStress) {
  Rows appended;
  for (int id = 200; id < 240; ++id) appended[id] = {"spill" + std::to_string(id), id % 7, Memo(id * 11)};
  auto op = [&](const std::string& arg) {
    auto [path, stop] = SplitPoint(arg);
    // A small cache, so that the appends outgrow it again and again.
    EngineSettings& settings = GetEngine()->MutableSettings();
    settings.MaxTableDataBufferCount = 3;
    settings.MaxTableIndexBufferCount = 3;
    settings.MaxTableBlobBufferCount = 3;
    Worker w(path, "Items");
    w.cursor->OpenCursor();
    ArmFaultPlan(FaultPlan{.stop_before = stop});
    for (const auto& [id, row] : appended) Append(*w.cursor, id, row);
    w.cursor->CloseCursor();
  };
  auto check = [&](const std::string& path, const std::string& where) {
    const Rows seen = Look(path, "Items", where).rows;
    Rows expected = Seeded();
    bool found = seen == expected;
    for (const auto& [id, row] : appended) {
      expected[id] = row;
      found = found || seen == expected;
    }
    EXPECT_TRUE(found) << where << ": " << seen.size() << " records, not the seeded ones and a run of whole appends";
  };
  // Many events: the normal suite takes every 19th.
  EveryStop(
      "exclusive appends", [&] { return MakeFolder(); }, op, check, 19);
}

// ---------------------------------------------------------------------------
// A full disk

// On a small file system of its own (skipped where mounting one is refused),
// changes go on until the disk is full: the failure is reported with the
// system's code, a failed transaction rolls back, the table verifies, and once
// space is freed the next change through the same cursor writes only itself.
TEST_F(TableSwapTest, FullDiskIsReportedAndLeavesAWholeTable) {
  const std::string disk = dir_.File("disk");
  ASSERT_TRUE(ForceDirectories(disk));
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=384k") != 0)
    GTEST_SKIP() << "a small file system cannot be mounted here: " << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  // Room to give back later.
  const std::string filler = disk + "/filler";
  {
    const std::vector<char> block(96 * 1024, 'x');
    FILE* f = fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(block.data(), 1, block.size(), f), block.size());
    fclose(f);
  }
  const std::string path = disk + "/db";
  ASSERT_TRUE(ForceDirectories(path));
  {
    TDataSession seed(GetEngine());
    TDataDirectory* folder = seed.OpenDirectory("Seed", path);
    folder->CloseTable(folder->CreateTable("Items", Structure().ToDefinition()));
  }
  TDataSession session(GetEngine());
  TDataDirectory* folder = session.OpenDirectory("Full", path);
  TDataCursor c(folder);
  c.SetTableName("Items");
  c.OpenCursor();
  Rows model;
  auto expect_full = [&](const std::function<void()>& work, const std::string& what) {
    try {
      work();
      return false;
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KVDB_WRITEERR) << what;
      EXPECT_EQ(e.OSErrorCode(), ENOSPC) << what;
      return true;
    }
  };
  // Single changes until the disk is full.
  int id = 1;
  bool full = false;
  for (; id < 2000 && !full; ++id) {
    const auto row = std::make_tuple("row" + std::to_string(id), id % 9, Memo(id) + std::string(1500, 'm'));
    full = expect_full([&] { Append(c, id, row); }, "single change " + std::to_string(id));
    if (!full) model[id] = row;
  }
  ASSERT_TRUE(full) << "the disk never filled";
  EXPECT_EQ(ReadRows(c), model);
  // A transaction on the full disk: its commit fails, and Rollback answers
  // for the state before it.
  folder->StartTransaction(false, {"Items"});
  bool failed = expect_full(
      [&] {
        for (int k = 0; k < 5; ++k) Append(c, 5000 + k, {"t", k, std::string(3000, 't')});
        folder->Commit(true, true, false);
      },
      "transaction");
  EXPECT_TRUE(failed) << "a transaction on a full disk committed";
  folder->Rollback(false);
  EXPECT_EQ(ReadRows(c), model);
  {
    TDataCursor v(folder);
    v.SetTableName("Items");
    v.SetExclusive(true);
    c.CloseCursor();
    EXPECT_TRUE(v.RepairTable({.verify_only = true})) << "the table does not verify after the full disk";
    c.OpenCursor();
  }
  // Space comes back: the next change writes itself and nothing of the failed ones.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  const auto row = std::make_tuple(std::string("after"), 1, std::string("freed"));
  Append(c, 9999, row);
  model[9999] = row;
  EXPECT_EQ(ReadRows(c), model);
  c.CloseCursor();
  EXPECT_EQ(Look(path, "Items", "after the full disk").rows, model);
}

}  // namespace
}  // namespace kvdb

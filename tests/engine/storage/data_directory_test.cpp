// Database folders on disk and in memory: the table list, creating, opening,
// sharing, renaming and deleting tables, unique names, and transactions with
// their lock order.
#include "engine/storage/data_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/lock_file.h"
#include "tests/engine/storage/data_directory_test_util.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::AppendRecord;
using test::RaisedCode;
using test::ReadRecords;
using test::TestDefinition;

// Each folder test runs on a disk folder and on the in-memory database.
class FolderTest : public ::testing::TestWithParam<bool> {
 protected:
  // Runs before each test, so the folder is opened through a fresh session. folder_ is a plain
  // pointer obtained from session_ and must not be used once TearDown has reset that session.
  void SetUp() override {
    session_ = std::make_unique<TDataSession>(GetEngine());
    folder_ = Open(*session_);
  }
  void TearDown() override {
    // The session ends before the clean-up below, so the in-memory files are deleted only after
    // this fixture has stopped working on them.
    session_.reset();
    // The in-memory database outlives sessions: empty it for the next test.
    if (GetParam()) {
      std::vector<std::string> names;
      // The names are collected in full before the first deletion, so the registry does not change
      // while it is being searched.
      MemoryFileRegistry().FindFiles("*", names, true);
      for (const std::string& name : names) MemoryFileRegistry().DeleteFile(name);
    }
  }
  bool memory() const { return GetParam(); }
  // Takes the session as an argument so that a test can open the same folder a second time through
  // another session. Both then meet on the same files: the same dir_ path on disk, or the one
  // in-memory registry of the process.
  TDataDirectory* Open(TDataSession& session) {
    return memory() ? session.OpenDirectory("Memory", "") : session.OpenDirectory("Test", dir_.path());
  }
  // Sorted so that expectations do not depend on the order of the listing. Names come back in
  // lower case, whatever case the table was created with.
  std::vector<std::string> SortedNames(TDataDirectory* folder) {
    std::vector<std::string> names = folder->GetTableNames();
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before session_, hence destroyed after it, since members are destroyed in reverse
  // order.
  test::TempDir dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* folder_ = nullptr;
};

TEST_P(FolderTest, CreateListOpenAndClose) {
  TDataTable* created = folder_->CreateTable("Items", TestDefinition());
  ASSERT_NE(created, nullptr);
  // A table fresh from CreateTable is open and held exclusively. That is why the other tests close
  // it at once, often in the same statement, before they open it shared.
  EXPECT_TRUE(created->IsExclusive());
  folder_->CloseTable(created);
  EXPECT_EQ(folder_->OpenTableCount(), 0u);

  EXPECT_EQ(SortedNames(folder_), (std::vector<std::string>{"items"}));
  // Lookup ignores case and accepts the data file's extension. With true as the second argument it
  // asks for an open table instead, so the closed one is not found.
  EXPECT_TRUE(folder_->TableExists("ITEMS"));
  EXPECT_TRUE(folder_->TableExists("items.dat"));
  EXPECT_FALSE(folder_->TableExists("Items", true));  // not open
  EXPECT_FALSE(folder_->TableExists("Other"));

  // Two cursors share one table object; the files close with the second close.
  TDataTable* a = folder_->OpenTable("items", "items");
  // Case and surrounding blanks are dropped before the lookup, so this finds the table already
  // open as "items" and raises its open count to 2.
  TDataTable* b = folder_->OpenTable(" ITEMS ", "ITEMS");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->OpenCount(), 2);
  EXPECT_TRUE(folder_->TableExists("Items", true));
  folder_->CloseTable(a);
  // The first close only takes the count from 2 to 1, so the object may still be used here. After
  // the second close neither a nor b is touched again.
  EXPECT_TRUE(a->IsOpened());
  folder_->CloseTable(b);
  EXPECT_EQ(folder_->OpenTableCount(), 0u);

  // Closing a table the folder does not hold.
  TDataTable stray(folder_);
  stray.SetTableName("Stray");
  EXPECT_EQ(RaisedCode([&] { folder_->CloseTable(&stray); }), KVDB_OSENOENT);
}

TEST_P(FolderTest, RecordsWrittenThroughOneSessionAreReadByAnother) {
  folder_->CloseTable(folder_->CreateTable("Stock", TestDefinition()));
  TDataTable* writer = folder_->OpenTable("Stock", "Stock");
  AppendRecord(writer, 1, 10);
  AppendRecord(writer, 2, 20);

  TDataSession other(GetEngine());
  TDataDirectory* folder = Open(other);
  TDataTable* reader = folder->OpenTable("Stock", "Stock");
  auto rows = ReadRecords(reader);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[1].count, 20);
  // Takes the record number, not the Id. The helper locks the record, rewrites Count under the
  // table write lock and flushes, so the writer's next read, through its own session, must give 20
  // + 1 = 21.
  test::IncrementRecord(reader, rows[1].number);
  EXPECT_EQ(ReadRecords(writer)[1].count, 21);
  folder->CloseTable(reader);
  folder_->CloseTable(writer);
}

TEST_P(FolderTest, ExclusiveUseConflicts) {
  folder_->CloseTable(folder_->CreateTable("Locked", TestDefinition()));
  TDataTable* shared = folder_->OpenTable("Locked", "Locked");
  EXPECT_EQ(RaisedCode([&] { folder_->OpenTable("Locked", "Locked", {.exclusive = true}); }), KVDB_OSEACCES);
  folder_->CloseTable(shared);

  TDataTable* exclusive = folder_->OpenTable("Locked", "Locked", {.exclusive = true});
  EXPECT_EQ(RaisedCode([&] { folder_->OpenTable("Locked", "Locked"); }), KVDB_OSEACCES);
  // Another session of the process is kept out by the files themselves.
  TDataSession other(GetEngine());
  // Only failure is asserted here, not a particular code, unlike the two checks within one session
  // above.
  EXPECT_NE(RaisedCode([&] { Open(other)->OpenTable("Locked", "Locked"); }), 0);
  folder_->CloseTable(exclusive);
}

TEST_P(FolderTest, KeptOpenTablesStayOpenUntilAskedForExclusively) {
  folder_->SetKeepTablesOpen(true);
  folder_->CloseTable(folder_->CreateTable("Kept", TestDefinition()));
  TDataTable* table = folder_->OpenTable("Kept", "Kept");
  folder_->CloseTable(table);
  // Stops the test if the folder let go of the table, because the next line still uses the pointer
  // after its CloseTable.
  ASSERT_EQ(folder_->OpenTableCount(), 1u);
  EXPECT_TRUE(table->IsOpened());
  // Being kept open counts as use: no caller holds the table any more, yet the exclusive open is
  // still refused.
  EXPECT_EQ(RaisedCode([&] { folder_->OpenTable("Kept", "Kept", {.exclusive = true}); }), KVDB_OSEACCES);
  // Rename and delete let go of the kept files first.
  folder_->RenameTable("Kept", nullptr, false, "Renamed");
  EXPECT_EQ(SortedNames(folder_), (std::vector<std::string>{"renamed"}));
  folder_->DeleteTable("Renamed");
  EXPECT_TRUE(SortedNames(folder_).empty());
  EXPECT_EQ(folder_->OpenTableCount(), 0u);
}

TEST_P(FolderTest, RenameAndDelete) {
  // Passing true adds the Notes BLOB field, so the field count read after the rename shows that
  // the definition moved along with the table.
  folder_->CloseTable(folder_->CreateTable("First", TestDefinition(true)));
  folder_->RenameTable("First", nullptr, false, "Second");
  EXPECT_FALSE(folder_->TableExists("First"));
  EXPECT_TRUE(folder_->TableExists("Second"));
  TDataTable* t = folder_->OpenTable("Second", "Second");
  EXPECT_EQ(t->DataFile()->GetBlobFieldCount(), 1u);
  // Open in use: refused.
  EXPECT_EQ(RaisedCode([&] { folder_->RenameTable("Second", nullptr, false, "Third"); }), KVDB_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { folder_->DeleteTable("Second"); }), KVDB_OSEACCES);
  folder_->CloseTable(t);
  folder_->DeleteTable("Second");
  EXPECT_TRUE(SortedNames(folder_).empty());
}

TEST_P(FolderTest, TableHeldByAnotherSessionIsNeitherRenamedNorDeleted) {
  folder_->CloseTable(folder_->CreateTable("Shared", TestDefinition(true)));
  TDataSession other(GetEngine());
  // folder_ itself has no table open here, so the refusals below come from the other session's use
  // alone.
  TDataTable* held = Open(other)->OpenTable("Shared", "Shared");
  EXPECT_EQ(RaisedCode([&] { folder_->DeleteTable("Shared"); }), KVDB_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { folder_->RenameTable("Shared", nullptr, false, "Moved"); }), KVDB_OSEACCES);
  // Nothing moved: every file is still there under its own name.
  EXPECT_EQ(SortedNames(folder_), (std::vector<std::string>{"shared"}));
  EXPECT_FALSE(folder_->TableExists("Moved"));
  // Closes the held table along with its folder, without a CloseTable call. From here on `held`
  // must not be used, and the delete goes through.
  other.CloseAllDirectories();
  (void)held;
  folder_->DeleteTable("Shared");
  EXPECT_TRUE(SortedNames(folder_).empty());
}

TEST_P(FolderTest, NamesOutsideTheFolderAreRefused) {
  for (const char* name : {"../escape", "a/b", "..", "\\etc\\x", ""}) {
    EXPECT_EQ(RaisedCode([&] { folder_->CreateTable(name, TestDefinition()); }), KVDB_OSEACCES) << name;
  }
  folder_->CloseTable(folder_->CreateTable("Inside", TestDefinition()));
  // The new name of a rename is held to the same rule as a created one, and the refusal leaves the
  // table under its old name.
  EXPECT_EQ(RaisedCode([&] { folder_->RenameTable("Inside", nullptr, false, "../out"); }), KVDB_OSEACCES);
  EXPECT_TRUE(folder_->TableExists("Inside"));
}

TEST_P(FolderTest, UniqueNamesAreReservedAtOnce) {
  std::string first = folder_->GetUniqueTableName();
  // Nothing is created between the two calls, so the names can differ only if the first call
  // already reserved its own.
  std::string second = folder_->GetUniqueTableName();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), second.size());
  // The name is taken the moment it is handed out.
  EXPECT_TRUE(folder_->TableExists(first));
  EXPECT_EQ(first.find('/'), std::string::npos);
  // The reservation makes TableExists answer true but does not stop CreateTable from using the
  // name.
  folder_->CloseTable(folder_->CreateTable(first, TestDefinition()));
  TDataTable* t = folder_->OpenTable(first, first);
  EXPECT_EQ(ReadRecords(t).size(), 0u);
  folder_->CloseTable(t);
}

TEST_P(FolderTest, UniqueNamesDifferAcrossThreads) {
  // Sized before the threads start and never resized while they run, so each thread writes its own
  // element without a lock.
  std::vector<std::string> names(8);
  std::vector<std::thread> threads;
  std::string path = folder_->Path();
  for (size_t i = 0; i < names.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // Each thread opens its own session and shares none of the fixture's.
    threads.emplace_back([&, i] {
      TDataSession s(GetEngine());
      TDataDirectory* f = memory() ? s.OpenDirectory("Memory", "") : s.OpenDirectory("Test", path);
      names[i] = f->GetUniqueTableName();
    });
  }
  for (auto& t : threads) t.join();
  std::sort(names.begin(), names.end());
  // std::unique compares neighbours only, hence the sort. It returns end() exactly when no name
  // occurs twice.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

TEST_P(FolderTest, TransactionsStartOnceAndEndCleanly) {
  folder_->CloseTable(folder_->CreateTable("Ledger", TestDefinition()));
  TDataTable* t = folder_->OpenTable("Ledger", "Ledger");
  folder_->StartTransaction();
  folder_->StartTransaction();  // the second start does nothing
  EXPECT_TRUE(folder_->InTransaction());
  EXPECT_TRUE(t->InTransaction());
  AppendRecord(t, 1, 1);
  // One Rollback ends the transaction despite two starts, so starts do not nest. The record is
  // gone although AppendRecord flushed the table.
  folder_->Rollback();
  EXPECT_FALSE(t->InTransaction());
  EXPECT_TRUE(ReadRecords(t).empty());

  folder_->StartTransaction();
  AppendRecord(t, 2, 2);
  folder_->Commit();
  EXPECT_FALSE(folder_->InTransaction());
  ASSERT_EQ(ReadRecords(t).size(), 1u);
  EXPECT_EQ(ReadRecords(t)[0].id, 2);
  folder_->CloseTable(t);
}

TEST_P(FolderTest, RestrictedTransactionLocksInSlotOrderAndClosesWhatItOpened) {
  for (const char* name : {"Alpha", "Beta", "Gamma"}) {
    TDataTable* t = folder_->CreateTable(name, TestDefinition());
    folder_->CloseTable(t);
    // A shared open gives the name its slot in the lock file.
    folder_->CloseTable(folder_->OpenTable(name, name));
  }
  TDataTable* beta = folder_->OpenTable("Beta", "Beta");
  // The names arrive out of slot order, in mixed case and once with an extension. Beta is already
  // open and is reused, while Alpha and Gamma are opened for the transaction, which makes three.
  folder_->StartTransaction(false, {"gamma.dat", "Alpha", "BETA"});
  EXPECT_TRUE(folder_->RestrictedTransaction());
  const auto& tables = folder_->TransactionTables();
  ASSERT_EQ(tables.size(), 3u);
  for (size_t i = 1; i < tables.size(); ++i) {
    ASSERT_NE(tables[i]->LockSlot(), nullptr);
    // Slot numbers must rise strictly. When every transaction locks in one fixed order, two of
    // them cannot each wait for a table the other already holds.
    EXPECT_LT(tables[i - 1]->LockSlot()->SlotNumber(), tables[i]->LockSlot()->SlotNumber());
  }
  // Tables no cursor had open were opened without an open count...
  EXPECT_EQ(folder_->OpenTableCount(), 3u);
  AppendRecord(beta, 5, 5);
  folder_->Commit();
  // ...and are closed again when the transaction ends.
  EXPECT_EQ(folder_->OpenTableCount(), 1u);
  EXPECT_EQ(ReadRecords(beta).size(), 1u);
  folder_->CloseTable(beta);
}

// The parameter is what memory() answers. The lambda replaces the default numeric suffix, so a
// failure names the kind of folder it ran on.
INSTANTIATE_TEST_SUITE_P(DiskAndMemory, FolderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Memory" : "Disk"; });

TEST(DataDirectory, NewFolderHasAnEmptyLockFileAndDisplaysItsPath) {
  test::TempDir dir;
  TDataSession session(GetEngine());
  TDataDirectory* folder = session.OpenDirectory("Main", dir.path());
  EXPECT_FALSE(folder->ReadOnly());
  EXPECT_EQ(folder->GetDisplayName(), dir.path());
  EXPECT_EQ(folder->Path(), dir.path() + "/");
  EXPECT_EQ(std::filesystem::file_size(dir.File("kvdb.lck")), 8u);
  EXPECT_TRUE(TSafeObject::IsValid(folder));
}

TEST(DataDirectory, FolderWithoutAUsableLockFileIsReadOnly) {
  test::TempDir dir;
  TDataSession session(GetEngine());
  // No lock file can be made in a folder that does not exist.
  TDataDirectory* folder = session.OpenDirectory("Gone", dir.File("missing"));
  // Opening the missing folder does not raise; it yields a folder that can only be read.
  EXPECT_TRUE(folder->ReadOnly());
  EXPECT_EQ(RaisedCode([&] { folder->CreateTable("T", TestDefinition()); }), KVDB_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { folder->DeleteTable("T"); }), KVDB_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { folder->RenameTable("T", nullptr, false, "U"); }), KVDB_OSEACCES);
  // Create, delete and rename raise on such a folder, but starting a transaction quietly does
  // nothing and Restore answers false, so a caller has to check InTransaction or the result.
  folder->StartTransaction();
  EXPECT_FALSE(folder->InTransaction());
  EXPECT_FALSE(folder->Restore(dir.File("none.kvb"), {"T"}, false, false));
}

TEST(DataDirectory, TableOpenInAnotherProcessIsNeitherRenamedNorDeleted) {
  test::TempDir dir;
  {
    // The inner scope ends this session before the fork, so the child does not inherit an open
    // one.
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Main", dir.path());
    folder->CloseTable(folder->CreateTable("Held", TestDefinition()));
  }
  // Two one-way pipes put the processes in step: the child reports on `ready` that it has the
  // table open, then waits on `release` before it exits.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  test::ChildProcess child([&] {
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Main", dir.path());
    folder->OpenTable("Held", "Held");
    char c = 1;
    // Distinct exit codes tell which pipe failed; ChildProcess answers 99 if the body throws.
    if (write(ready[1], &c, 1) != 1) return 2;
    if (read(release[0], &c, 1) != 1) return 3;
    return 0;
  });
  char c = 0;
  // Blocks until the child's byte arrives, which is sent only after its OpenTable, so the delete
  // and rename below are tried while the table is in use.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  TDataSession session(GetEngine());
  TDataDirectory* folder = session.OpenDirectory("Main", dir.path());
  EXPECT_EQ(RaisedCode([&] { folder->DeleteTable("Held"); }), KVDB_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { folder->RenameTable("Held", nullptr, false, "Gone"); }), KVDB_OSEACCES);
  EXPECT_TRUE(std::filesystem::exists(dir.File("held.dat")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("held.idx")));
  ASSERT_EQ(write(release[1], &c, 1), 1);
  // The child must be gone before the delete that follows, since its open table is what blocked
  // the earlier one.
  EXPECT_EQ(child.Wait(), 0);
  folder->DeleteTable("Held");
  EXPECT_FALSE(std::filesystem::exists(dir.File("held.dat")));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

}  // namespace
}  // namespace kvdb

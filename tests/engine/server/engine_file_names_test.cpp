// Files that exports and backups write through the server never take the
// place of the engine's own files: an export never names a table's file, the
// lock file or a journal and never empties a file that is not a text export;
// a backup archive ends in ".kvb", is never a table's file nor the lock file,
// and replaces only an earlier archive. Played against the server on
// 127.0.0.1 by a read-only user and by one with every right.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::RaisedCode;
using test::ServerTest;

class EngineFileNamesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ::mkdir(main_folder_.c_str(), 0700);
    alice_ = SessionOf(Client())->OpenDirectory("main", "");
    Run(alice_, "CREATE TABLE t (a INTEGER)");
    Run(alice_, "INSERT INTO t VALUES (1)");
    Run(alice_, "CREATE TABLE t3 (a INTEGER)");
    Run(alice_, "INSERT INTO t3 VALUES (1)");
    Run(alice_, "INSERT INTO t3 VALUES (2)");
  }
  static int32_t Run(TDataDirectory* db, const std::string& sql) {
    TQueryStatement s(db);
    s.Prepare(sql);
    s.Execute({}, nullptr, 0, false, nullptr);
    return s.RowsAffected();
  }
  // Rows of `table`, counted by the server (an update that changes nothing);
  // -1 when the table cannot be read.
  int32_t Rows(const std::string& table) {
    try {
      return Run(alice_, "UPDATE " + table + " SET a = a");
    } catch (const EKVDBEngineError&) {
      return -1;
    }
  }
  std::string InMain(const std::string& name) const { return main_folder_ + "/" + name; }

  TDataDirectory* alice_ = nullptr;
};

TEST_F(EngineFileNamesTest, AnExportNeverEmptiesAnEngineFileOrAFileThatIsNoExport) {
  // The attack as it was found: a read-only user's export over another
  // table's data file.
  TDataDirectory* bob = SessionOf(Client("bob", "bob-pw"))->OpenDirectory("main", "");
  EXPECT_EQ(RaisedCode([&] { Run(bob, "EXPORT TABLE t TO \"t3.dat\""); }), KVDB_OSEACCES);
  EXPECT_EQ(Rows("t3"), 2);

  const std::string binary("\x01\x00\x02\x00", 4);
  test::WriteFile(InMain("picture.bin"), binary);
  test::WriteFile(InMain("earlier.txt"), "9\n8\n");
  struct Case {
    const char* name;
    bool written;
  };
  const Case cases[] = {
      {"t3.dat", false},
      {"t3.idx", false},
      {"t3.blb", false},
      {"T3.DAT", false},
      {"t3.dbk", false},
      {"t3.bbk", false},
      {"t3.dup", false},
      {"t3.iup", false},
      {"t3.bup", false},
      {"kvdb.lck", false},
      {"kvdb.lck-journal-1", false},
      {"picture.bin", false},
      {"earlier.txt", true},
      {"fresh.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = std::string("EXPORT TABLE t TO \"") + c.name + "\"";
    if (c.written) {
      EXPECT_EQ(Run(alice_, sql), 1);
      EXPECT_EQ(test::ReadFile(InMain(c.name)), "1\r\n");
    } else {
      EXPECT_EQ(RaisedCode([&] { Run(alice_, sql); }), KVDB_OSEACCES);
    }
  }
  EXPECT_EQ(test::ReadFile(InMain("picture.bin")), binary);
  EXPECT_EQ(Rows("t3"), 2);
  EXPECT_EQ(Run(alice_, "INSERT INTO t3 VALUES (3)"), 1) << "the lock file still works";
}

TEST_F(EngineFileNamesTest, ABackupWritesOnlyArchivesAndReplacesOnlyAnArchive) {
  test::WriteFile(InMain("notes.kvb"), "not an archive\n");
  test::WriteFile(InMain("notes.txt"), "not an archive either\n");
  struct Case {
    const char* name;
    bool written;
  };
  const Case cases[] = {
      {"t3.dat", false},    {"kvdb.lck", false},   {"notes.txt", false},  {"t3.kvb", false},    {"T3.kvb", false},
      {"notes.kvb", false}, {"nightly.kvb", true}, {"nightly.kvb", true}, {"Weekly.KVB", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.written) {
      EXPECT_TRUE(alice_->Backup(c.name, "", false, false, {"t", "t3"}, 0));
    } else {
      EXPECT_EQ(RaisedCode([&] { alice_->Backup(c.name, "", false, false, {"t", "t3"}, 0); }), KVDB_REMOTENOTAUTH);
    }
  }
  EXPECT_EQ(test::ReadFile(InMain("notes.kvb")), "not an archive\n");
  EXPECT_EQ(test::ReadFile(InMain("notes.txt")), "not an archive either\n");
  EXPECT_EQ(Rows("t3"), 2) << "its data file is still a table's";
  EXPECT_EQ(Run(alice_, "INSERT INTO t VALUES (2)"), 1) << "the lock file is still a lock file";
  std::string description;
  double when = 0;
  std::vector<std::string> tables;
  EXPECT_TRUE(alice_->GetBackupInfo("nightly.kvb", description, tables, when));
  EXPECT_EQ(tables, (std::vector<std::string>{"t", "t3"}));
}

}  // namespace
}  // namespace kvdb

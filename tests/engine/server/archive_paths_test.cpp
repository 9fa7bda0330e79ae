// Backup archives named by a client stay inside the database's folder: the
// server refuses "..", absolute paths elsewhere and symbolic links, for
// backup, backup information and restore alike, after the rights.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/storage/data_directory.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::RaisedCode;
using test::ServerTest;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST_F(ServerTest, BackupArchivesStayInsideTheDatabasesFolder) {
  {
    TDataSession local(GetEngine());
    TDataDirectory* folder = local.OpenDirectory("main", main_folder_);
    folder->CloseTable(
        folder->CreateTable("items", test::MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 20}}).ToDefinition()));
  }
  const std::string outside = dir_.File("outside");
  ::mkdir(outside.c_str(), 0700);
  ::mkdir((main_folder_ + "/archives").c_str(), 0700);
  ASSERT_EQ(::symlink(outside.c_str(), (main_folder_ + "/escape").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/target.kvb").c_str(), (main_folder_ + "/link.kvb").c_str()), 0);

  TRemoteSession* alice = Client();
  TDataDirectory* db = SessionOf(alice)->OpenDirectory("main", "");

  struct Case {
    std::string given;
    std::string lands;  // where the archive is written; empty: refused
  };
  const std::vector<Case> cases = {
      {"plain.kvb", main_folder_ + "/plain.kvb"},
      {"archives/sub.kvb", main_folder_ + "/archives/sub.kvb"},
      {"archives\\back.kvb", main_folder_ + "/archives/back.kvb"},
      {main_folder_ + "/absolute.kvb", main_folder_ + "/absolute.kvb"},
      {"./archives/./dot.kvb", main_folder_ + "/archives/dot.kvb"},
      {"../up.kvb", ""},
      {"archives/../../up2.kvb", ""},
      {outside + "/abs.kvb", ""},
      {"/no-such-root-folder/abs2.kvb", ""},
      {"escape/through-link.kvb", ""},
      {"link.kvb", ""},
      {"missing-folder/x.kvb", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    if (c.lands.empty()) {
      EXPECT_EQ(RaisedCode([&] { db->Backup(c.given, "", false, false, {"items"}, 0); }), KVDB_REMOTENOTAUTH);
    } else {
      EXPECT_TRUE(db->Backup(c.given, "here", false, false, {"items"}, 0));
      EXPECT_TRUE(Exists(c.lands));
    }
  }
  EXPECT_FALSE(Exists(dir_.File("up.kvb")));
  EXPECT_FALSE(Exists(outside + "/abs.kvb"));
  EXPECT_FALSE(Exists(outside + "/through-link.kvb"));
  EXPECT_FALSE(Exists(outside + "/target.kvb"));

  // Reading archives is confined the same way: a real archive outside the
  // folder cannot be read or restored from.
  ASSERT_EQ(::rename((main_folder_ + "/plain.kvb").c_str(), (outside + "/moved.kvb").c_str()), 0);
  std::string description;
  std::vector<std::string> tables;
  double when = 0;
  EXPECT_EQ(RaisedCode([&] { db->GetBackupInfo(outside + "/moved.kvb", description, tables, when); }),
            KVDB_REMOTENOTAUTH);
  EXPECT_EQ(RaisedCode([&] { db->Restore("../outside/moved.kvb", {"items"}, false, false); }), KVDB_REMOTENOTAUTH);
  EXPECT_TRUE(db->GetBackupInfo("archives/sub.kvb", description, tables, when));
  EXPECT_EQ(description, "here");
  EXPECT_TRUE(db->Restore("archives/sub.kvb", {"items"}, false, false));

  // The rights come first: without them the path is not even looked at.
  TRemoteSession* bob = Client("bob", "bob-pw");
  TDataDirectory* bob_db = SessionOf(bob)->OpenDirectory("main", "");
  try {
    bob_db->Backup("plain2.kvb", "", false, false, {"items"}, 0);
    ADD_FAILURE() << "bob has no backup right";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_REMOTENOTAUTH);
    EXPECT_EQ(e.ErrorUserName(), "bob");
  }
  EXPECT_FALSE(Exists(main_folder_ + "/plain2.kvb"));
}

}  // namespace
}  // namespace kvdb

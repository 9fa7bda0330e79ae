// Who can reach a database's files: names planted in a folder never lead the
// engine to another file, a new table never takes over a name that is there,
// and tables, lock files, archives and restored tables are this user's alone
// unless their folder is a group's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/engine/storage/data_directory_test_util.h"
#include "tests/support/file_modes.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::ModeOf;
using test::RaisedCode;
using test::ReadFile;
using test::ScopedUmask;
using test::TestDefinition;
using test::WriteFile;

// Whoever could write the folder planted a name where the new table's files
// go: the create fails with the access error, the file the name leads to
// keeps its bytes, a link to nothing makes nothing, and the files the failed
// create had made are gone again.
TEST(FileAccess, NewTablesNeverTakeOverANameThatIsThere) {
  struct Case {
    const char* what;
    const char* planted;
    bool with_blob;
    std::function<void(const std::string& at, const std::string& victim, const std::string& absent)> plant;
  };
  const auto link_to_victim = [](const std::string& at, const std::string& victim, const std::string&) {
    ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
  };
  const Case cases[] = {
      {"data file linked to another file", "item.dat", false, link_to_victim},
      {"data file linked to nothing", "item.dat", false,
       [](const std::string& at, const std::string&, const std::string& absent) {
         ASSERT_EQ(symlink(absent.c_str(), at.c_str()), 0);
       }},
      {"data file made by another creator first", "item.dat", false,
       [](const std::string& at, const std::string&, const std::string&) { WriteFile(at, "theirs"); }},
      {"index file linked to another file", "item.idx", false, link_to_victim},
      {"BLOB file linked to another file", "item.blb", true, link_to_victim},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir, elsewhere;
    const std::string victim = elsewhere.File("victim");
    const std::string absent = elsewhere.File("absent");
    WriteFile(victim, "precious");
    c.plant(dir.File(c.planted), victim, absent);
    const std::string planted_bytes = ReadFile(dir.File(c.planted));
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Shop", dir.path());
    EXPECT_EQ(RaisedCode([&] { folder->CreateTable("item", TestDefinition(c.with_blob), false, false); }),
              KVDB_OSEACCES);
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_FALSE(std::filesystem::exists(absent));
    EXPECT_EQ(ReadFile(dir.File(c.planted)), planted_bytes);
    if (std::string(c.planted) != "item.dat") {
      EXPECT_FALSE(std::filesystem::exists(dir.File("item.dat"))) << "the failed create's own data file stays";
    }
  }
}

// Tables and the folder's lock file are opened by their own names only: a
// table whose files are links to another folder's does not open, and a lock
// file that is a link leaves the folder read-only without touching its target.
TEST(FileAccess, NeitherTablesNorLockFilesOpenThroughALink) {
  test::TempDir real, linked, locked;
  {
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Real", real.path());
    folder->CloseTable(folder->CreateTable("item", TestDefinition()));
  }
  for (const char* ext : {".dat", ".idx"})
    ASSERT_EQ(symlink(real.File(std::string("item") + ext).c_str(), linked.File(std::string("item") + ext).c_str()), 0);
  const std::string before = ReadFile(real.File("item.dat"));
  {
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Linked", linked.path());
    EXPECT_EQ(RaisedCode([&] { folder->OpenTable("item", "item"); }), KVDB_OSEACCES);
    OpenTableOptions exclusive;
    exclusive.exclusive = true;
    EXPECT_EQ(RaisedCode([&] { folder->OpenTable("item", "item", exclusive); }), KVDB_OSEACCES);
  }
  EXPECT_EQ(ReadFile(real.File("item.dat")), before);

  WriteFile(real.File("victim"), "precious");
  ASSERT_EQ(symlink(real.File("victim").c_str(), locked.File("kvdb.lck").c_str()), 0);
  TDataSession session(GetEngine());
  TDataDirectory* folder = session.OpenDirectory("Locked", locked.path());
  EXPECT_TRUE(folder->ReadOnly());
  EXPECT_EQ(RaisedCode([&] { folder->CreateTable("item", TestDefinition()); }), KVDB_OSEACCES);
  EXPECT_EQ(ReadFile(real.File("victim")), "precious");
}

// Everything the engine writes for a database takes its folder's rule, also
// under a umask that would let everyone read: this user's alone (0600) in a
// folder of one's own, the group's too (0660) in a folder shared with a
// group on purpose.
TEST(FileAccess, TablesArchivesAndRestoresFollowTheirFolder) {
  ScopedUmask umask(022);
  struct Case {
    const char* what;
    mode_t folder_mode;
    mode_t file_mode;
  };
  const Case cases[] = {
      {"a folder of one's own", 0755, 0600},
      {"a folder shared with a group", 02770, 0660},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string source = dir.File("shop"), target = dir.File("copy");
    for (const std::string& f : {source, target}) {
      ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
      ASSERT_EQ(chmod(f.c_str(), c.folder_mode), 0);
    }
    TDataSession session(GetEngine());
    TDataDirectory* folder = session.OpenDirectory("Shop", source);
    TDataTable* table = folder->CreateTable("item", TestDefinition(true));
    for (int i = 1; i <= 5; ++i) test::AppendRecord(table, i, i);
    folder->CloseTable(table);
    const std::string archive = source + "/shop.kvb";
    ASSERT_TRUE(folder->Backup(archive, "", false, false, {"item"}, 6));
    TDataDirectory* copy = session.OpenDirectory("Copy", target);
    ASSERT_TRUE(copy->Restore(archive, {"item"}, false, false));
    for (const std::string& f :
         {source + "/item.dat", source + "/item.idx", source + "/item.blb", source + "/kvdb.lck", archive,
          target + "/item.dat", target + "/item.idx", target + "/item.blb", target + "/kvdb.lck"}) {
      EXPECT_EQ(ModeOf(f), c.file_mode) << f;
    }
  }
}

}  // namespace
}  // namespace kvdb

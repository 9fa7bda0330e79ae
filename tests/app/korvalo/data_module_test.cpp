// The data module's start-up: the settings file, the data folder, the
// fourteen tables created or brought to their definitions without losing
// stored data, the item list query, and what a failed start shows.
#include "app/korvalo/data_module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/korvalo/schema.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "tests/app/korvalo/korvalo_test_support.h"
#include "tests/support/file_modes.h"

namespace korvalo::test {
namespace {

namespace fs = std::filesystem;

// Names of the stored columns, in order.
std::vector<std::string> StoredColumns(kvdb::TKVDBTable& t) {
  t.InitFieldDefs();
  std::vector<std::string> names;
  for (int i = 0; i < t.FieldDefs().Count(); ++i) names.push_back(t.FieldDefs()[i]->Name());
  return names;
}

// The times of every file below `folder` but the engine's lock file, which
// every open of a database touches.
std::map<std::string, fs::file_time_type> Mtimes(const std::string& folder) {
  std::map<std::string, fs::file_time_type> m;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename() != "kvdb.lck") m[e.path().string()] = e.last_write_time();
  return m;
}

using DataModule = KorvaloFixture;

TEST_F(DataModule, FirstStartMakesSettingsDataFolderAndTheFourteenTables) {
  ASSERT_FALSE(fs::exists(Home("settings.ini")));
  CreateDataModule();
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(ReadFile(Home("settings.ini")), "[GENERAL]\nDATABASE=Default\n");
  struct stat st {};
  ASSERT_EQ(stat(Home("settings.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dm->DataPath(), Home("DATA"));
  EXPECT_EQ(dm->CurrentDatabase(), "Default");
  EXPECT_TRUE(dm->KVDBDatabase1.Connected());
  EXPECT_TRUE(fs::exists(DefaultDb() + "/item.dat"));
  ASSERT_EQ(SchemaTables().size(), 14u);
  for (const TableDefinition& table_def : SchemaTables()) {
    SCOPED_TRACE(table_def.name);
    auto t = NewTable(table_def.name, false);
    ASSERT_TRUE(t->Exists());
    EXPECT_TRUE(StructureMatches(*t, table_def));
    // Exactly the definitions: names, types, sizes, required.
    ASSERT_EQ(t->FieldDefs().Count(), int(table_def.fields.size()));
    for (size_t i = 0; i < table_def.fields.size(); ++i) {
      const kvdb::TKVDBFieldDef& d = *t->FieldDefs()[int(i)];
      EXPECT_EQ(d.Name(), table_def.fields[i].name);
      EXPECT_EQ(d.DataType(), table_def.fields[i].type) << d.Name();
      if (table_def.fields[i].type == kvdb::db::ftString) EXPECT_EQ(d.Size(), table_def.fields[i].size) << d.Name();
      EXPECT_EQ(d.Required(), table_def.fields[i].required) << d.Name();
    }
    // The defined indexes, or the engine's default primary index alone.
    const size_t expected_indexes = table_def.indexes.empty() ? 1 : table_def.indexes.size();
    EXPECT_EQ(size_t(t->IndexDefs().Count()), expected_indexes);
  }
  // LOCATION refuses a row without its LOCATION.
  auto location = NewTable("LOCATION", false);
  location->Open();
  location->Append();
  location->FieldByName("PARENT")->SetAsInteger(1);
  EXPECT_ANY_THROW(location->Post());
  location->Cancel();
}

TEST_F(DataModule, SecondStartFindsEverythingAsDefinedAndChangesNothing) {
  CreateDataModule();
  FreeDataModule();
  const auto before = Mtimes(dir_.path());
  const std::string settings = ReadFile(Home("settings.ini"));
  CreateDataModule();
  FreeDataModule();
  EXPECT_EQ(Mtimes(dir_.path()), before);
  EXPECT_EQ(ReadFile(Home("settings.ini")), settings);
  EXPECT_TRUE((*ui_).calls.empty());
}

// A table written by an older build (lacking columns) or by a newer one
// (with columns of its own): the next start brings it to the definitions,
// keeps every stored value and every stored column.
TEST_F(DataModule, StoredTablesGainMissingColumnsAndKeepExtraOnes) {
  struct Case {
    const char* table;
    std::vector<std::string> missing;  // defined columns the stored table lacks
    std::vector<std::string> extra;    // stored string columns the definitions lack
    const char* kept_column;           // a defined column whose value must survive
  };
  const Case cases[] = {
      {"ITEM", {"WEBSITE"}, {}, "ITEMNAME"},
      {"ITEM", {"SERIALNUMBER", "WEBSITE"}, {"NEWERCOLUMN"}, "MODEL"},
      {"USER", {}, {"EMAIL", "PHONE"}, "UserName"},
      {"CATEGORY", {}, {"NOTE"}, "CATEGORY"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    kvdb::test::TempDir home;
    ScopedEnv env("KORVALO_HOME", home.path());
    fs::create_directories(home.File("DATA/Default"));
    {
      kvdb::test::SessionSide side(home.File("DATA/Default"), "OLDER" + std::to_string(++n));
      auto t = side.Table(c.table);
      DefineTable(*FindTableDefinition(c.table), *t);
      for (const std::string& m : c.missing) {
        for (int i = 0; i < t->FieldDefs().Count(); ++i)
          if (t->FieldDefs()[i]->Name() == m) {
            t->FieldDefs().Delete(i);
            break;
          }
      }
      for (const std::string& e : c.extra) t->FieldDefs().Add(e, kvdb::db::ftString, 20);
      t->CreateTable();
      t->Open();
      for (int row = 1; row <= 3; ++row) {
        t->Append();
        t->FieldByName(c.kept_column)->SetAsString("kept " + std::to_string(row));
        for (const std::string& e : c.extra) t->FieldByName(e)->SetAsString(e + std::to_string(row));
        t->Post();
      }
      t->Close();
      side.database->Close();
    }
    CreateDataModule();
    auto t = NewTable(c.table, false);
    const TableDefinition& table_def = *FindTableDefinition(c.table);
    EXPECT_TRUE(StructureMatches(*t, table_def));
    std::vector<std::string> expected;
    for (const FieldDefinition& f : table_def.fields) expected.push_back(f.name);
    for (const std::string& e : c.extra) expected.push_back(e);
    EXPECT_EQ(StoredColumns(*t), expected);
    t->Open();
    int row = 0;
    for (t->First(); !t->Eof(); t->Next()) {
      ++row;
      EXPECT_EQ(t->FieldByName(c.kept_column)->AsString(), "kept " + std::to_string(row));
      for (const std::string& m : c.missing) EXPECT_TRUE(t->FieldByName(m)->IsNull()) << m;
      for (const std::string& e : c.extra) EXPECT_EQ(t->FieldByName(e)->AsString(), e + std::to_string(row));
    }
    EXPECT_EQ(row, 3);
    t->Close();
    // Brought to its definitions once: the next start leaves it alone.
    FreeDataModule();
    const auto before = Mtimes(home.File("DATA/Default"));
    CreateDataModule();
    EXPECT_EQ(Mtimes(home.File("DATA/Default")), before);
    FreeDataModule();
  }
}

// Restructuring needs the table to itself: while another session holds it,
// the start says so once for that table, leaves it as it is, and opens.
TEST_F(DataModule, ATableHeldElsewhereIsReportedAndLeftAsItIs) {
  fs::create_directories(DefaultDb());
  kvdb::test::SessionSide other(DefaultDb(), "OTHER");
  auto t = other.Table("ITEM");
  DefineTable(*FindTableDefinition("ITEM"), *t);
  t->FieldDefs().Delete(t->FieldDefs().Count() - 1);  // no WEBSITE yet
  t->CreateTable();
  t->Open();
  CreateDataModule();
  ASSERT_EQ((*ui_).Texts("message").size(), 1u);
  EXPECT_TRUE((*ui_).Texts("message")[0].contains("'ITEM'")) << (*ui_).Texts("message")[0].toStdString();
  EXPECT_EQ(dm->CurrentDatabase(), "Default");
  auto item = NewTable("ITEM", false);
  EXPECT_FALSE(StructureMatches(*item, *FindTableDefinition("ITEM")));
  EXPECT_TRUE(StructureMatches(*NewTable("USER", false), *FindTableDefinition("USER")));
  // Once it is free, the next start brings it to its definitions.
  t->Close();
  other.database->Close();
  FreeDataModule();
  (*ui_).Clear();
  CreateDataModule();
  EXPECT_TRUE((*ui_).calls.empty());
  EXPECT_TRUE(StructureMatches(*NewTable("ITEM", false), *FindTableDefinition("ITEM")));
}

TEST_F(DataModule, TheDataFolderHasOneSpellingAndAFolderThatCannotBeMadeEndsTheStart) {
  struct Case {
    std::string settings;  // settings.ini before the start; empty for none
    std::string data_path;
    const char* error;
  };
  const std::string deep = Home("missing/deeper");
  const Case cases[] = {
      {"", Home("DATA"), nullptr},
      {"[GENERAL]\nDATAPATH=\n", Home("DATA"), nullptr},
      {"[general]\ndatapath=\ndatabase=Stock\n", Home("DATA"), nullptr},
      {"[GENERAL]\nDATAPATH=" + Home("elsewhere") + "\n", Home("elsewhere"), nullptr},
      {"[GENERAL]\nDATAPATH=" + deep + "\n", deep, "Cannot create datapath "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.empty() ? "(none)" : c.settings);
    fs::remove(Home("settings.ini"));
    if (!c.settings.empty()) WriteFile(Home("settings.ini"), c.settings);
    if (c.error) {
      try {
        CreateDataModule();
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), c.error + c.data_path);
      }
      EXPECT_EQ(dm, nullptr);
      EXPECT_FALSE(fs::exists(c.data_path));
      continue;
    }
    CreateDataModule();
    EXPECT_EQ(dm->DataPath(), c.data_path);
    EXPECT_TRUE(fs::is_directory(c.data_path + "/" + dm->CurrentDatabase()));
    FreeDataModule();
  }
  EXPECT_FALSE(fs::exists(Home("data")));
}

TEST_F(DataModule, AnOlderSettingsFileIsTakenOverOnceAndNeverOverAnother) {
  WriteFile(Home("korvalo.ini"), "[GENERAL]\nDATABASE=Shop\n");
  CreateDataModule();
  EXPECT_EQ(dm->CurrentDatabase(), "Shop");
  EXPECT_FALSE(fs::exists(Home("korvalo.ini")));
  struct stat st {};
  ASSERT_EQ(stat(Home("settings.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FreeDataModule();
  // With settings.ini there, an older file stays where it is, unread.
  WriteFile(Home("korvalo.ini"), "[GENERAL]\nDATABASE=Other\n");
  CreateDataModule();
  EXPECT_EQ(dm->CurrentDatabase(), "Shop");
  EXPECT_TRUE(fs::exists(Home("korvalo.ini")));
}

// A database name that is no folder name, or a database whose tables cannot
// be made (its name taken by a file): the start ends with the error.
TEST_F(DataModule, ADatabaseThatCannotBeMadeEndsTheStart) {
  fs::create_directories(Home("DATA"));
  WriteFile(Home("DATA/Blocked"), "a file, not a folder");
  for (const char* name : {"../outside", "a/b", "..", "a\\b", "Blocked"}) {
    WriteFile(Home("settings.ini"), std::string("[GENERAL]\nDATABASE=") + name + "\n");
    EXPECT_ANY_THROW(CreateDataModule()) << name;
    EXPECT_EQ(dm, nullptr);
    EXPECT_EQ(ReadFile(Home("settings.ini")), std::string("[GENERAL]\nDATABASE=") + name + "\n");
  }
  EXPECT_FALSE(fs::exists(Home("outside")));
  EXPECT_EQ(ReadFile(Home("DATA/Blocked")), "a file, not a folder");
}

// Items with lookups, two pictures for one item, and a user-defined column.
TEST_F(DataModule, TheItemListHasOneRowPerItemWithItsLookupTextsAndUserColumnsButNoPicture) {
  CreateDataModule();
  kvdb::TKVDBDatabase& db = dm->KVDBDatabase1;
  db.ExecuteSQL("insert into category (category) values ('Tools')");
  db.ExecuteSQL("insert into item (itemname, icategory, quantity) values ('Drill', 1, 2)");
  db.ExecuteSQL("insert into item (itemname, quantity) values ('Saw', 5)");
  db.ExecuteSQL("insert into images (iitem, caption) values (1, 'front')");
  db.ExecuteSQL("insert into images (iitem, caption) values (1, 'back')");
  db.ExecuteSQL("alter table udf add column COLOUR varchar(20)");
  db.ExecuteSQL("insert into udf (iitem, colour) values (2, 'red')");
  dm->qryMain.SetSQL(ItemListSql());  // after the change of UDF
  dm->qryMain.Open();
  std::vector<std::string> columns;
  for (int i = 0; i < dm->qryMain.FieldCount(); ++i) columns.push_back(dm->qryMain.Fields(i)->FieldName());
  const std::vector<std::string> expected = {
      "ID",           "ITEMNAME",   "category",    "SERIALNUMBER", "MANUFACTURER",  "WEBSITE",
      "CURRENTPRICE", "MODEL",      "ENGRAVED",    "INSURED",      "LOCATION",      "CAPTION",
      "STATUS",       "BARCODE",    "CONDITION",   "PURCHASEDATE", "PURCHASEPRICE", "QUANTITY",
      "PURCHASEFROM", "imgcaption", "DESCRIPTION", "IUDF",         "IITEM",         "COLOUR"};
  EXPECT_EQ(columns, expected);
  std::vector<std::string> rows;
  for (dm->qryMain.First(); !dm->qryMain.Eof(); dm->qryMain.Next()) {
    rows.push_back(dm->qryMain.FieldByName("ITEMNAME")->AsString() + "|" +
                   dm->qryMain.FieldByName("category")->AsString() + "|" +
                   dm->qryMain.FieldByName("COLOUR")->AsString());
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"Drill|Tools|", "Saw||red"}));
  dm->qryMain.Close();
  EXPECT_EQ(dm->ReadItemPicture(1).caption, "front");
  EXPECT_EQ(dm->ReadItemPicture(2).caption, "");
  // Deleting an item removes its ITEM row only.
  dm->DeleteItem(1);
  auto images = NewTable("IMAGES", false);
  images->Open();
  EXPECT_EQ(images->RecordCount(), 2);
}

}  // namespace
}  // namespace korvalo::test

namespace korvalo::test {
namespace {

using kvdb::test::ModeOf;
using kvdb::test::ScopedUmask;

// The session's temporary tables (the item list's canned result among them)
// lie in the engine's folder of this user alone: never in the shared
// temporary folder, where another user's lock file would make every item
// list fail and anyone could read the result.
TEST_F(DataModule, TheItemListIsCannedInThisUsersPrivateFolder) {
  kvdb::test::TempDir shared;
  ScopedEnv tmpdir("TMPDIR", shared.path());
  // Another user's lock file in the shared folder, which this user may only read.
  WriteFile(shared.File("kvdb.lck"), std::string(8, '\0'));
  ASSERT_EQ(chmod(shared.File("kvdb.lck").c_str(), 0444), 0);
  CreateDataModule();
  const std::string private_dir = shared.File("kvdb-" + std::to_string(geteuid())) + "/";
  EXPECT_EQ(dm->KVDBSession1.PrivateDir(), private_dir);
  EXPECT_EQ(ModeOf(private_dir), 0700u);
  dm->KVDBDatabase1.ExecuteSQL("insert into item (itemname, serialnumber) values ('Drill', 'SN-1')");
  dm->qryMain.Open();
  EXPECT_EQ(dm->qryMain.RecordCount(), 1);
  std::vector<std::string> canned;
  for (const auto& e : fs::directory_iterator(private_dir)) {
    canned.push_back(e.path().filename());
    EXPECT_EQ(ModeOf(e.path()) & 077, 0u) << e.path();
  }
  // The result itself is kept in memory (or, past its budget, in unnamed
  // scratch files of this folder), so only what the folder holds is checked.
  std::vector<std::string> in_shared;
  for (const auto& e : fs::directory_iterator(shared.path())) in_shared.push_back(e.path().filename());
  std::sort(in_shared.begin(), in_shared.end());
  EXPECT_EQ(in_shared, (std::vector<std::string>{"kvdb-" + std::to_string(geteuid()), "kvdb.lck"}));
  dm->qryMain.Close();
}

// The base, DATA and database folders and every table are this user's alone
// whatever the umask, unless the base folder is shared with a group on
// purpose; then the group keeps its access.
TEST_F(DataModule, FoldersAndTablesFollowTheFolderTheyAreMadeIn) {
  ScopedUmask umask(022);
  struct Case {
    const char* what;
    mode_t above_mode;
    mode_t folder_mode;
    mode_t file_mode;
  };
  const Case cases[] = {
      {"a home of one's own", 0755, 0700, 0600},
      {"a home shared with a group", 02770, 02770, 0660},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvdb::test::TempDir above;
    ASSERT_EQ(chmod(above.path().c_str(), c.above_mode), 0);
    const std::string home = above.File("korvalo");
    ScopedEnv env("KORVALO_HOME", home);
    InstallShippedFiles(fs::path(KORVALO_LANG_DIR).parent_path().string(), home);
    CreateDataModule();
    FreeDataModule();
    for (const std::string& folder : {home, home + "/DATA", home + "/DATA/Default"})
      EXPECT_EQ(ModeOf(folder), c.folder_mode) << folder;
    for (const std::string& file : {home + "/lang.dat", home + "/lang.idx"})
      EXPECT_EQ(ModeOf(file), c.file_mode) << file;
    size_t tables = 0;
    for (const auto& e : fs::directory_iterator(home + "/DATA/Default")) {
      EXPECT_EQ(ModeOf(e.path()), c.file_mode) << e.path();
      tables += e.path().extension() == ".dat";
    }
    EXPECT_EQ(tables, SchemaTables().size());
  }
}

// A name planted in the database folder by anyone who may write it: the start
// never writes, empties or makes the file it leads to, and says what failed
// with the engine's access error.
TEST_F(DataModule, APlantedLinkIsNeverFollowed) {
  struct Case {
    const char* planted;
    bool dangling;
    bool start_fails;  // a table that cannot be made ends the start; one that cannot be altered is reported
  };
  const Case cases[] = {
      {"item.dat", false, false},
      {"item.dat", true, false},
      {"item.idx", false, true},
      {"user.dat", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.planted) + (c.dangling ? " to nothing" : " to a file"));
    kvdb::test::TempDir home, elsewhere;
    ScopedEnv env("KORVALO_HOME", home.path());
    fs::create_directories(home.File("DATA/Default"));
    const std::string victim = elsewhere.File("victim");
    if (!c.dangling) WriteFile(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), home.File(std::string("DATA/Default/") + c.planted).c_str()), 0);
    (*ui_).calls.clear();
    if (c.start_fails) {
      try {
        CreateDataModule();
        ADD_FAILURE() << "the start went on";
      } catch (const kvdb::EKVDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), kvdb::KVDB_OSEACCES);
      }
    } else {
      CreateDataModule();
      const QStringList shown = (*ui_).Texts("message");
      ASSERT_EQ(shown.size(), 1);
      EXPECT_TRUE(shown[0].contains("11013")) << shown[0].toStdString();
      FreeDataModule();
    }
    if (c.dangling) {
      EXPECT_FALSE(fs::exists(victim));
    } else {
      EXPECT_EQ(ReadFile(victim), "precious");
    }
  }
}

}  // namespace
}  // namespace korvalo::test

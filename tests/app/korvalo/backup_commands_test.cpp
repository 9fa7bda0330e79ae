// Backup and restore of the open database: each shows what really happened,
// the engine's message on a failure, and nothing changes before the user
// agreed and chose an archive.
#include "app/korvalo/backup_commands.h"

#include <gtest/gtest.h>

#include <QFile>
#include <filesystem>
#include <fstream>

#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "tests/app/korvalo/korvalo_test_support.h"

namespace korvalo {
namespace {

// The answers of the dialogs are queued in ui_ before a command runs, and what the command showed
// is read from it afterwards. Each helper gets a table of its own, so the names come from the
// stored data and not from a dataset the window holds.
class BackupCommands : public test::WindowFixture {
 protected:
  std::unique_ptr<kvdb::TKVDBTable> Items() { return NewTable("ITEM"); }
  // The table object goes when the function returns, so a restore that follows does not meet a
  // table still held by the test.
  void AddItem(const std::string& name) {
    auto t = Items();
    t->Append();
    t->FieldByName("ITEMNAME")->SetAsString(name);
    t->Post();
  }
  std::vector<std::string> ItemNames() {
    auto t = Items();
    std::vector<std::string> names;
    for (t->First(); !t->Eof(); t->Next()) names.push_back(t->FieldByName("ITEMNAME")->AsString());
    return names;
  }
  QString Archive(const char* name) const { return QString::fromStdString(dir_.File(name)); }
};

TEST_F(BackupCommands, BackupAndRestoreRoundTrip) {
  AddItem("Laptop");
  AddItem("Desk");
  ui_->text_answers.push_back(Archive("items"));  // the extension is added
  ASSERT_TRUE(RunBackupCommand(dm->KVDBDatabase1));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("items.kvb")));
  EXPECT_EQ(ui_->Texts("message"), QStringList{"The backup was saved to " + Archive("items.kvb") + "."});
  EXPECT_TRUE(ui_->Texts("error").isEmpty());

  // Chair is newer than the backup and must be missing at the end. The query is opened so that the
  // restore has a dataset to close.
  AddItem("Chair");
  dm->qryMain.Open();
  ui_->Clear();
  // The command asks for consent first and for the archive second, so it uses one answer of each
  // kind.
  ui_->confirm_answers.push_back(true);
  ui_->text_answers.push_back(Archive("items.kvb"));
  ASSERT_TRUE(RunRestoreCommand(dm->KVDBDatabase1));
  EXPECT_EQ(ui_->Texts("confirm"), QStringList{"Restoring a backup replaces all data of this database. Continue?"});
  EXPECT_EQ(ui_->Texts("message"), QStringList{"The backup has been restored. Please restart Korvalo."});
  EXPECT_FALSE(dm->qryMain.Active());  // the datasets stay closed
  // Proves that the old contents replaced the new ones and were not merged with them.
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"Laptop", "Desk"}));
}

TEST_F(BackupCommands, FailuresShowTheEnginesMessageAndChangeNothing) {
  AddItem("Laptop");
  // A backup into a folder that does not exist.
  ui_->text_answers.push_back(Archive("missing/folder/items.kvb"));
  EXPECT_FALSE(RunBackupCommand(dm->KVDBDatabase1));
  EXPECT_TRUE(ui_->Texts("message").isEmpty());  // no success text
  ASSERT_EQ(ui_->Texts("error").size(), 1);
  const QString backup_error = ui_->Texts("error")[0];
  EXPECT_TRUE(backup_error.startsWith("The backup to " + Archive("missing/folder/items.kvb") + " failed: "))
      << backup_error.toStdString();
  // Checks that some reason follows the fixed words without tying the test to its wording. The
  // quoted text has two blanks because the path, counted separately, belongs between them.
  EXPECT_GT(backup_error.size(),
            QString("The backup to  failed: ").size() + Archive("missing/folder/items.kvb").size());

  // A restore from a file that is no backup.
  { std::ofstream(dir_.File("notes.kvb")) << "these are not the tables you are looking for"; }
  ui_->Clear();
  ui_->confirm_answers.push_back(true);
  ui_->text_answers.push_back(Archive("notes.kvb"));
  // The file has the right extension but not the right contents, so the refusal has to come from
  // reading it.
  EXPECT_FALSE(RunRestoreCommand(dm->KVDBDatabase1));
  EXPECT_TRUE(ui_->Texts("message").isEmpty());
  ASSERT_EQ(ui_->Texts("error").size(), 1);
  EXPECT_TRUE(ui_->Texts("error")[0].startsWith("Restoring from " + Archive("notes.kvb") + " failed: "))
      << ui_->Texts("error")[0].toStdString();
  EXPECT_EQ(ItemNames(), std::vector<std::string>{"Laptop"});
}

TEST_F(BackupCommands, RestoreRefusedWhileAnotherSessionHoldsATable) {
  AddItem("Laptop");
  ui_->text_answers.push_back(Archive("items.kvb"));
  ASSERT_TRUE(RunBackupCommand(dm->KVDBDatabase1));
  // Added after the backup, so a restore that got through in spite of the lock would show by its
  // loss.
  AddItem("Desk");

  // Another user of the same database holds ITEM open for itself.
  kvdb::test::SessionSide other(dm->KVDBDatabase1.DirectoryName(), "OTHER");
  auto held = other.Table("ITEM");
  // Has to be set before Open, as it decides how the table is opened.
  held->SetExclusive(true);
  held->Open();

  ui_->Clear();
  ui_->confirm_answers.push_back(true);
  ui_->text_answers.push_back(Archive("items.kvb"));
  EXPECT_FALSE(RunRestoreCommand(dm->KVDBDatabase1));
  EXPECT_TRUE(ui_->Texts("message").isEmpty());
  ASSERT_EQ(ui_->Texts("error").size(), 1);
  EXPECT_TRUE(ui_->Texts("error")[0].startsWith("Restoring from ")) << ui_->Texts("error")[0].toStdString();
  // The exclusive hold must end first, or ItemNames could not open the table either.
  held->Close();
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"Laptop", "Desk"}));
}

TEST_F(BackupCommands, CancelledStepsChangeNothing) {
  AddItem("Laptop");
  // Backup: the save dialog cancelled.
  EXPECT_FALSE(RunBackupCommand(dm->KVDBDatabase1));
  // Restore: the question answered No (no file dialog), then the file dialog cancelled.
  ui_->confirm_answers.push_back(false);
  EXPECT_FALSE(RunRestoreCommand(dm->KVDBDatabase1));
  ui_->confirm_answers.push_back(true);
  EXPECT_FALSE(RunRestoreCommand(dm->KVDBDatabase1));
  QStringList kinds;
  // The order shows how far each command got: the backup stopped at "save", the first restore at
  // "confirm", and the second went on to "open". The list has no message or error, so cancelling
  // is silent.
  for (const auto& call : ui_->calls) kinds << call.kind;
  EXPECT_EQ(kinds, (QStringList{"save", "confirm", "confirm", "open"}));
  EXPECT_EQ(ItemNames(), std::vector<std::string>{"Laptop"});
}

TEST(FormatCaption, FillsNumberedPlaceholders) {
  // The number is a position counted from zero, not the order of appearance: %1 takes "3" and %0
  // takes "10", so a translation may swap them.
  EXPECT_EQ(FormatCaption("Importing record %1:s of %0:s", {"10", "3"}), "Importing record 3 of 10");
  // A number without an argument stays in the text unchanged.
  EXPECT_EQ(FormatCaption("%0:s and %2:s", {"a"}), "a and %2:s");
  EXPECT_EQ(FormatCaption("no placeholder", {"x"}), "no placeholder");
}

}  // namespace
}  // namespace korvalo

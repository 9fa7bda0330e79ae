// The database selection: the folders under the data path are listed, one
// is opened (and recorded for the next start), new ones are made under plain
// folder names only, and the main window's title and item list follow the
// database that is open.
#include "app/korvalo/database_selection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QListWidget>
#include <filesystem>

#include "app/korvalo/main_window.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "platform/ui/grid_view.h"
#include "tests/app/korvalo/korvalo_test_support.h"

namespace korvalo {
namespace {

namespace fs = std::filesystem;

// These tests drive the selection dialog by clicking its buttons and compare the outcome in four
// places: the dialog's list, the data module, the settings file on disk and the item query.
// Answers to the name prompt are queued in ui_ before the click, and the texts shown to the user
// are read back from there. Most tests first put an item into Default, so that a row count tells
// which database the query is reading. The last test goes through the main window's menu action
// instead of building the dialog itself.
class DatabaseSelection : public test::WindowFixture {
 protected:
  std::string Data(const std::string& name) const { return dir_.File("DATA/" + name); }
  QStringList Listed(TfrmSelectDatabase& dialog) {
    QStringList names;
    for (int i = 0; i < dialog.lbDatabases->count(); ++i) names << dialog.lbDatabases->item(i)->text();
    return names;
  }
  // The row goes into whichever database is open at the time, so a caller decides its place by
  // switching first.
  void AddItem(const std::string& name) {
    auto items = NewTable("ITEM");
    items->Append();
    items->FieldByName("ITEMNAME")->SetAsString(name);
    items->Post();
  }
  // A failed ASSERT here returns from this helper only and the calling test runs on. It still
  // keeps front() from being called on an empty result.
  void Select(TfrmSelectDatabase& dialog, const QString& name) {
    const auto found = dialog.lbDatabases->findItems(name, Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1);
    dialog.lbDatabases->setCurrentItem(found.front());
  }
  // Opens the file anew by its name instead of asking the module's own settings object, so the
  // answer is what the next start would find. The fallback "<missing>" tells an absent key from an
  // empty one.
  std::string SettingsDatabase() {
    return TIniFile(dm->Settings().FileName()).ReadString("GENERAL", "DATABASE", "<missing>");
  }
};

TEST_F(DatabaseSelection, ListsTheFoldersOfTheDataPathOnly) {
  fs::create_directory(Data("Home"));
  fs::create_directory(Data("attic"));
  fs::create_directory(Data(".hidden"));
  test::WriteFile(Data("notes.txt"), "no database");
  TfrmSelectDatabase dialog;
  // The order ignores case: by byte value "attic" would come after "Home". The hidden folder and
  // the plain file are left out.
  EXPECT_EQ(Listed(dialog), (QStringList{"attic", "Default", "Home"}));
  EXPECT_EQ(dialog.lbDatabases->currentItem()->text(), "Default");
}

TEST_F(DatabaseSelection, NewMakesTheDatabaseAndKeepsTheCurrentOneOpen) {
  AddItem("Laptop");
  TfrmSelectDatabase dialog;
  // click() runs the handler before it returns, so the answer has to be queued beforehand.
  ui_->text_answers.push_back(QString("Office"));
  dialog.btnNew->click();
  EXPECT_TRUE(ui_->Texts("error").isEmpty()) << ui_->Texts("error").join("\n").toStdString();
  EXPECT_EQ(ui_->Texts("input"), QStringList{"Name of the new database:"});
  // Either spelling of the item file will do, or just a folder with something in it. If the folder
  // was not made at all, is_empty throws and the test fails that way.
  EXPECT_TRUE(fs::exists(Data("Office/item.dat")) || fs::exists(Data("Office/ITEM.dat")) ||
              !fs::is_empty(Data("Office")));
  EXPECT_EQ(Listed(dialog), (QStringList{"Default", "Office"}));
  // The title, the settings and the database component agree on Default.
  EXPECT_EQ(dm->CurrentDatabase(), "Default");
  EXPECT_EQ(SettingsDatabase(), "Default");
  EXPECT_TRUE(QString::fromStdString(dm->KVDBDatabase1.DirectoryName()).endsWith("Default"))
      << dm->KVDBDatabase1.DirectoryName();
  EXPECT_TRUE(dm->KVDBDatabase1.Connected());
  // One row is the Laptop of Default; a query that had moved to the new Office would find none.
  dm->qryMain.Open();
  EXPECT_EQ(dm->qryMain.RecordCount(), 1);

  // Again under the same name: its data stays.
  ui_->text_answers.push_back(QString("Default"));
  dialog.btnNew->click();
  EXPECT_TRUE(ui_->Texts("error").isEmpty());
  dm->qryMain.Open();
  EXPECT_EQ(dm->qryMain.RecordCount(), 1);
}

TEST_F(DatabaseSelection, NamesThatAreNoPlainFolderNameAreRefused) {
  TfrmSelectDatabase dialog;
  const QString refused =
      "That cannot be the name of a database: a name is one folder name, without \"/\", "
      "\"\\\" or control characters.";
  struct Case {
    QString name;
    QString message;
  };
  // The two dot names get a message that quotes them. "../x" contains a separator and so gets the
  // general one.
  const Case cases[] = {
      {"..", "\"..\" cannot be the name of a database: it is no folder of its own."},
      {".", "\".\" cannot be the name of a database: it is no folder of its own."},
      {"../x", refused},
      {"a/b", refused},
      {"x\\y", refused},
      {"line\nbreak", refused},
      {QString("bell") + QChar(7), refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    // Forgets the previous case's texts, so that exactly one message is expected each time.
    ui_->Clear();
    ui_->text_answers.push_back(c.name);
    dialog.btnNew->click();
    EXPECT_EQ(ui_->Texts("message"), QStringList{c.message});
    EXPECT_TRUE(ui_->Texts("error").isEmpty());
  }
  // An empty answer and Cancel do nothing.
  ui_->Clear();
  ui_->text_answers.push_back(QString());
  dialog.btnNew->click();
  // Only one answer was queued, so this second click finds none left and stands for Cancel.
  dialog.btnNew->click();
  EXPECT_TRUE(ui_->Texts("message").isEmpty());
  // "../x" taken from DATA would have landed here, one level above the databases, and "a/b" would
  // have left a folder "a" inside DATA.
  EXPECT_FALSE(fs::exists(dir_.File("x")));
  EXPECT_FALSE(fs::exists(Data("a")));
  EXPECT_EQ(Listed(dialog), QStringList{"Default"});
  EXPECT_EQ(dm->CurrentDatabase(), "Default");
}

TEST_F(DatabaseSelection, OpenSwitchesAndIsRecordedForTheNextStart) {
  AddItem("Laptop");
  TfrmSelectDatabase dialog;
  ui_->text_answers.push_back(QString("Office"));
  dialog.btnNew->click();
  // Nothing selected: nothing happens.
  dialog.lbDatabases->setCurrentItem(nullptr);
  // Qt keeps the current item and the selection apart, so both are cleared before Open is clicked.
  dialog.lbDatabases->clearSelection();
  dialog.btnOpen->click();
  EXPECT_EQ(dm->CurrentDatabase(), "Default");
  EXPECT_TRUE(ui_->Texts("error").isEmpty());

  Select(dialog, "Office");
  dialog.btnOpen->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dm->CurrentDatabase(), "Office");
  EXPECT_EQ(SettingsDatabase(), "Office");
  dm->qryMain.Open();
  EXPECT_EQ(dm->qryMain.RecordCount(), 0);

  // A fresh module can know "Office" only from the settings file, which shows that the choice was
  // really saved.
  FreeDataModule();
  CreateDataModule();
  EXPECT_EQ(dm->CurrentDatabase(), "Office");
}

TEST_F(DatabaseSelection, AFolderThatCannotBeOpenedLeavesTheCurrentDatabaseOpen) {
  AddItem("Laptop");
  // A folder whose tables cannot be made: a folder stands where a table's
  // data file goes.
  fs::create_directories(Data("Locked/item.dat"));
  // The list is filled when the dialog is built, so the folder has to exist before this.
  TfrmSelectDatabase dialog;
  Select(dialog, "Locked");
  dialog.btnOpen->click();
  EXPECT_EQ(ui_->Texts("error").size(), 1);
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dm->CurrentDatabase(), "Default");
  EXPECT_EQ(SettingsDatabase(), "Default");
  dm->qryMain.Open();
  EXPECT_EQ(dm->qryMain.RecordCount(), 1);
}

TEST_F(DatabaseSelection, TheMainWindowFollowsTheDatabase) {
  AddItem("Laptop");
  AddItem("Desk");
  TfrmMain window;
  window.show();
  EXPECT_EQ(window.windowTitle(), "Korvalo [ Default ]");
  EXPECT_EQ(window.Grid()->RecordCount(), 2);
  // trigger() returns only after the dialog has closed, so the handler that answers it is set up
  // first and stays in scope until then.
  auto make_and_open = [&](const QString& name, bool make) {
    auto answer = test::WhenModal<TfrmSelectDatabase>([&](TfrmSelectDatabase& d) {
      if (make) {
        ui_->text_answers.push_back(name);
        d.btnNew->click();
      }
      Select(d, name);
      d.btnOpen->click();
    });
    window.Action(".mnuDatabase")->trigger();
  };
  make_and_open("Office", true);
  EXPECT_TRUE(ui_->Texts("error").isEmpty()) << ui_->Texts("error").join("\n").toStdString();
  EXPECT_EQ(window.windowTitle(), "Korvalo [ Office ]");
  EXPECT_EQ(window.Grid()->RecordCount(), 0);
  // A new database starts with the first-start columns.
  EXPECT_GE(window.Grid()->ColumnOfField("ITEMNAME"), 0);
  AddItem("Chair");
  // Default holds two items and Office now one, so a list left over from the other database would
  // show in the count.
  make_and_open("Default", false);
  EXPECT_EQ(window.windowTitle(), "Korvalo [ Default ]");
  EXPECT_EQ(window.Grid()->RecordCount(), 2);
  make_and_open("Office", false);
  EXPECT_EQ(window.windowTitle(), "Korvalo [ Office ]");
  EXPECT_EQ(window.Grid()->RecordCount(), 1);

  // Closed without a choice: the title and the list stay.
  auto close = test::WhenModal<TfrmSelectDatabase>([](TfrmSelectDatabase& d) { d.btnClose->click(); });
  window.Action(".mnuDatabase")->trigger();
  EXPECT_EQ(window.windowTitle(), "Korvalo [ Office ]");
  EXPECT_EQ(window.Grid()->RecordCount(), 1);
}

}  // namespace
}  // namespace korvalo

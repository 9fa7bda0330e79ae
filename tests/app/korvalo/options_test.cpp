// The options dialog: the settings it edits (written on OK only), the users
// page (the administrator's; every password written is a hash), and the
// user-defined fields (added of every type, refused with a reason, deleted),
// which the item list then shows.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "app/korvalo/database_selection.h"
#include "app/korvalo/ftp_backup.h"
#include "app/korvalo/login_dialog.h"
#include "app/korvalo/main_window.h"
#include "app/korvalo/options_dialog.h"
#include "app/korvalo/password.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "platform/ui/data_set_grid.h"
#include "platform/ui/grid_view.h"
#include "tests/app/korvalo/korvalo_test_support.h"

namespace korvalo {
namespace {

using kvdb::db::TFieldType;

// Each test starts with Admin logged in and the USER table holding its built-in user. The helpers
// open the settings file or the table anew on each call, so a check reads what was stored and not
// what a dialog still holds.
class Options : public test::WindowFixture {
 protected:
  // The base set-up comes first because the next line already uses dm. The login has to be in
  // place before a test builds a TfrmOption, since the dialog's pages depend on who is logged in.
  void SetUp() override {
    WindowFixture::SetUp();
    dm->SetLogin("Admin", true);
    auto users = NewTable("USER");
    EnsureBuiltInUser(*users);
  }
  // Opens the same file by name through a second TIniFile. The default "<missing>" tells an absent
  // key from one stored empty: a cleared FTPPATH must come back as "" and not as "<missing>".
  std::string Setting(const char* section, const char* key) {
    return TIniFile(dm->Settings().FileName()).ReadString(section, key, "<missing>");
  }
  std::vector<std::string> UserNames() {
    std::vector<std::string> names;
    auto users = NewTable("USER");
    for (users->First(); !users->Eof(); users->Next()) names.push_back(users->FieldByName("UserName")->AsString());
    return names;
  }
  std::string PasswordOf(const std::string& user) {
    auto users = NewTable("USER");
    for (users->First(); !users->Eof(); users->Next())
      if (users->FieldByName("UserName")->AsString() == user) return users->FieldByName("Password")->AsString();
    return "<none>";
  }
  // Joins the three columns of each row with "|", in list order. A text field of size 40 gives
  // "Color|Text|40"; a type without a size leaves the last part empty, as in "Shelf|Whole
  // number|".
  QStringList ListedFields(TfrmOption& dialog) {
    QStringList rows;
    for (int i = 0; i < dialog.lvFields->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = dialog.lvFields->topLevelItem(i);
      rows << item->text(0) + "|" + item->text(1) + "|" + item->text(2);
    }
    return rows;
  }
};

TEST_F(Options, SettingsAreShownAndWrittenOnOkOnly) {
  TIniFile& ini = dm->Settings();
  ini.WriteString("GENERAL", "LANG", "Danish");
  ini.WriteString("GENERAL", "BARCODE", "EAN8");
  ini.WriteString("FTPBACKUP", "SERVER", "ftp.example.org");
  ini.WriteString("FTPBACKUP", "USERNAME", "backup");
  // The characters @ : / and % have a meaning in URLs, so any escaping or decoding between file
  // and dialog would change this value. It must appear in the edit box exactly as stored.
  ini.WriteString("FTPBACKUP", "PASSWORD", "p@ss:w/%rd");
  ini.WriteString("FTPBACKUP", "FTPPATH", "nightly");
  ini.WriteString("FTPBACKUP", "SHOWWINDOW", "1");
  {
    TfrmOption dialog;
    dialog.LoadSettings(ini);
    EXPECT_EQ(dialog.cbLanguage->currentData().toString(), "Danish");
    EXPECT_EQ(dialog.edDataPath->text(), "");  // a missing DATAPATH shows empty
    EXPECT_EQ(dialog.cbBarcode->currentText(), "EAN8");
    EXPECT_EQ(dialog.edFtpServer->text(), "ftp.example.org");
    EXPECT_EQ(dialog.edFtpUser->text(), "backup");
    EXPECT_EQ(dialog.edFtpPassword->text(), "p@ss:w/%rd");
    EXPECT_EQ(dialog.edFtpPath->text(), "nightly");
    EXPECT_TRUE(dialog.cbShowWindow->isChecked());
    EXPECT_EQ(dialog.pcOptions->currentIndex(), 0);
  }
  // The whole file is kept for comparison, so a change to any key shows, not just to the one typed
  // before Cancel.
  const std::string before = test::ReadFile(dm->Settings().FileName());

  // Cancel writes nothing, whatever was typed.
  {
    // ShowOptions blocks until the dialog closes, so the handler has to be armed before the call.
    // The returned timer must be held in a variable: as a temporary it would be destroyed before
    // the dialog appears.
    auto answer = test::WhenModal<TfrmOption>([](TfrmOption& d) {
      d.edFtpServer->setText("other.example.org");
      d.btnCancel->click();
    });
    EXPECT_FALSE(ShowOptions());
  }
  EXPECT_EQ(test::ReadFile(dm->Settings().FileName()), before);

  // OK writes every value; an unticked box writes SHOWWINDOW=0.
  {
    auto answer = test::WhenModal<TfrmOption>([](TfrmOption& d) {
      // The entry is found by its data, the column name, because the visible text is the
      // language's own name: the data "German" is shown as "Deutsch".
      d.cbLanguage->setCurrentIndex(d.cbLanguage->findData("Spanish"));
      d.edDataPath->setText("/srv/korvalo");
      d.cbBarcode->setCurrentText("Code128B");
      d.edFtpServer->setText("127.0.0.1:2121");
      d.edFtpPath->setText("");
      d.cbShowWindow->setChecked(false);
      d.btnOK->click();
    });
    EXPECT_TRUE(ShowOptions());
  }
  EXPECT_EQ(Setting("GENERAL", "LANG"), "Spanish");
  EXPECT_EQ(Setting("GENERAL", "DATAPATH"), "/srv/korvalo");
  EXPECT_EQ(Setting("GENERAL", "BARCODE"), "Code128B");
  EXPECT_EQ(Setting("FTPBACKUP", "SERVER"), "127.0.0.1:2121");
  // The handler never touched the password, so this value was loaded by ShowOptions and written
  // back by OK. A dialog that opened with empty boxes would wipe it here.
  EXPECT_EQ(Setting("FTPBACKUP", "PASSWORD"), "p@ss:w/%rd");
  EXPECT_EQ(Setting("FTPBACKUP", "FTPPATH"), "");
  EXPECT_EQ(Setting("FTPBACKUP", "SHOWWINDOW"), "0");
}

// Every language column of the table is offered by its own name; the one the
// settings hold stays chosen through OK, and a change is said to wait for the
// next start.
TEST_F(Options, EveryLanguageOfTheTableIsOfferedAndTheOneInUseIsKept) {
  TfrmOption dialog;
  QStringList offered;
  for (int i = 0; i < dialog.cbLanguage->count(); ++i) offered << dialog.cbLanguage->itemData(i).toString();
  EXPECT_EQ(offered, QStringList({"English", "Danish", "Norwegian", "Swedish", "German", "French", "Spanish"}));
  EXPECT_EQ(dialog.cbLanguage->itemText(4), "Deutsch");
  // One pass through load, optional choice and store: stored goes into LANG beforehand, written is
  // what LANG must hold afterwards, and messages counts the notices shown on the way.
  struct Case {
    const char* stored;
    const char* chosen;  // null: left as shown
    const char* written;
    int messages;
  };
  // "norwegian" finds the entry "Norwegian" in spite of its case, and storing it is no change, so
  // no notice appears. Going from "Swedish" to "French" is a change and gives one.
  const Case cases[] = {{"German", nullptr, "German", 0},
                        {"norwegian", nullptr, "Norwegian", 0},
                        {"Swedish", "French", "French", 1},
                        {"Finnish", nullptr, "Finnish", 0}};  // a column the table lacks stays set
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    dm->Settings().WriteString("GENERAL", "LANG", c.stored);
    // The dialog is shared by all cases, so the recorded messages are dropped here; otherwise the
    // notice from the Swedish case would be counted again for Finnish.
    ui_->Clear();
    dialog.LoadSettings(dm->Settings());
    // Both sides are lowered because the stored spelling may differ from the column's. For
    // "Finnish" the current entry must carry that name although the offered list above lacks it;
    // without such an entry OK would replace the setting.
    EXPECT_EQ(dialog.cbLanguage->currentData().toString().toLower(), QString(c.stored).toLower());
    if (c.chosen) dialog.cbLanguage->setCurrentIndex(dialog.cbLanguage->findData(c.chosen));
    ASSERT_TRUE(dialog.StoreSettings(dm->Settings()));
    EXPECT_EQ(QString::fromStdString(Setting("GENERAL", "LANG")).toLower(), QString(c.written).toLower());
    EXPECT_EQ(ui_->Texts("message").size(), c.messages);
    if (c.messages) EXPECT_EQ(ui_->Texts("message")[0], "The new language is used from the next start of Korvalo.");
  }
}

TEST_F(Options, ALineBreakInASettingIsRefusedAndTheDialogStays) {
  TfrmOption dialog;
  dialog.LoadSettings(dm->Settings());
  const std::string before = test::ReadFile(dm->Settings().FileName());
  // An INI entry ends with its line, so the part after a break would be read back as a line of its
  // own. Both "\n" and "\r" are tried, each with its own message.
  for (const char* path : {"a\nb", "a\rb"}) {
    ui_->Clear();
    dialog.edFtpPath->setText(QString::fromLatin1(path));
    EXPECT_FALSE(dialog.StoreSettings(dm->Settings()));
    EXPECT_EQ(ui_->Texts("message"), QStringList{"A setting cannot hold line breaks or control characters."});
  }
  EXPECT_EQ(test::ReadFile(dm->Settings().FileName()), before);
}

// The page is decided when the dialog is built, so each login gets a new one. For other users
// gridUsers and UserTable() are null, and code that uses them has to check.
TEST_F(Options, TheUserPageIsTheAdministratorsOnly) {
  {
    TfrmOption dialog;
    EXPECT_EQ(dialog.pcOptions->count(), 3);
    ASSERT_NE(dialog.gridUsers, nullptr);
    dialog.show();
    EXPECT_EQ(dialog.pcOptions->tabText(1), "Users");
    EXPECT_EQ(dialog.gridUsers->model()->headerData(0, Qt::Horizontal).toString(), "User name");
  }
  // The first dialog's scope has ended by now, so it is gone before the data module it worked with
  // is freed. The second login then starts on a new module.
  FreeDataModule();
  CreateDataModule();
  dm->SetLogin("bob", false);
  TfrmOption dialog;
  EXPECT_EQ(dialog.pcOptions->count(), 2);
  EXPECT_EQ(dialog.gridUsers, nullptr);
  EXPECT_EQ(dialog.UserTable(), nullptr);
}

// Types `password` twice into the new-password dialog once it shows, or
// cancels it when `password` is empty.
[[nodiscard]] std::unique_ptr<QTimer> TypeNewPassword(const QString& password) {
  // The password is captured by value because the handler runs after this function has returned; a
  // reference could dangle by then. The caller keeps the returned timer until the click that opens
  // the dialog is over.
  return test::WhenModal<TfrmNewPassword>([password](TfrmNewPassword& d) {
    if (password.isEmpty()) {
      QTest::mouseClick(d.btnCancel, Qt::LeftButton);
      return;
    }
    QTest::keyClicks(d.edPassword, password);
    QTest::keyClicks(d.edConfirm, password);
    QTest::mouseClick(d.btnOK, Qt::LeftButton);
  });
}

TEST_F(Options, UsersAreAddedDeletedAndResetWithHashedPasswords) {
  TfrmOption dialog;
  dialog.show();
  // This is the table the dialog's own buttons work on, so its cursor is shared with them. The
  // reference is used only while the dialog lives.
  kvdb::TKVDBTable& users = *dialog.UserTable();
  {
    // Add, cancelled at the password: no user.
    auto typed = TypeNewPassword(QString());
    dialog.btnAddUser->click();
  }
  ASSERT_EQ(users.RecordCount(), 1);
  {
    // Add: a new row with the hash of the password typed twice.
    auto typed = TypeNewPassword("b0b's secret");
    dialog.btnAddUser->click();
  }
  ASSERT_EQ(users.RecordCount(), 2);
  // Add leaves the cursor on the new row, so the edit names that row. If it stood on the first
  // one, Admin would be renamed and the list below would differ.
  users.Edit();
  users.FieldByName("UserName")->SetAsString("bob");
  users.FieldByName("FullName")->SetAsString("Bob Builder");
  users.Post();
  EXPECT_EQ(UserNames(), (std::vector<std::string>{"Admin", "bob"}));
  EXPECT_TRUE(IsPasswordHash(PasswordOf("bob")));
  EXPECT_TRUE(PasswordMatches("b0b's secret", PasswordOf("bob")));
  EXPECT_FALSE(PasswordMatches("", PasswordOf("bob")));

  // Reset: bob's password becomes the one typed, never the empty one.
  ui_->confirm_answers.push_back(true);
  {
    // The cursor is still on bob after the Post, so he is the selected user. The queued Yes
    // answers the question first, and the typed password then goes into the dialog that follows.
    auto typed = TypeNewPassword("fresh one");
    dialog.btnResetPassword->click();
  }
  EXPECT_EQ(ui_->Texts("confirm"), QStringList{"Reset the password of the selected user?"});
  EXPECT_EQ(ui_->Texts("message"), QStringList{"Done."});
  EXPECT_TRUE(IsPasswordHash(PasswordOf("bob")));
  EXPECT_TRUE(PasswordMatches("fresh one", PasswordOf("bob")));
  EXPECT_FALSE(PasswordMatches("b0b's secret", PasswordOf("bob")));

  // Delete asks; No keeps the row, Yes removes it.
  ui_->Clear();
  // Queued answers are used up one per question, so this No serves the first click and the Yes
  // pushed later serves the second. Two questions are therefore counted at the end.
  ui_->confirm_answers.push_back(false);
  dialog.btndeleteUser->click();
  EXPECT_EQ(UserNames().size(), 2u);
  ui_->confirm_answers.push_back(true);
  dialog.btndeleteUser->click();
  EXPECT_EQ(UserNames(), std::vector<std::string>{"Admin"});
  EXPECT_EQ(ui_->Texts("confirm").size(), 2);

  // With no user left, delete and reset ask nothing and fail in nothing.
  ui_->Clear();
  // With bob gone the selection is on Admin, and the built-in user can be deleted like any other,
  // which leaves the table empty.
  ui_->confirm_answers.push_back(true);
  dialog.btndeleteUser->click();
  EXPECT_TRUE(UserNames().empty());
  ui_->Clear();
  dialog.btndeleteUser->click();
  dialog.btnResetPassword->click();
  EXPECT_TRUE(ui_->calls.empty());
}

TEST_F(Options, UserFieldsOfEveryTypeBecomeColumnsOfTheItemList) {
  TfrmMain window;
  window.show();
  struct Case {
    const char* name;
    int position;  // in the add-field dialog's type list
    int size;
    TFieldType type;
    const char* listed;
  };
  const Case cases[] = {
      {"Color", 0, 40, kvdb::db::ftString, "Color|Text|40"},
      {"Bought", 1, 0, kvdb::db::ftDateTime, "Bought|Date and time|"},
      {"Shelf", 2, 0, kvdb::db::ftInteger, "Shelf|Whole number|"},
      {"Gift", 3, 0, kvdb::db::ftBoolean, "Gift|Yes/No|"},
      {"Value", 4, 20, kvdb::db::ftCurrency, "Value|Currency|"},  // the size plays no part
  };
  QStringList listed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each Add in a dialog of its own: a second one in the same run works.
    auto answer = test::WhenModal<TfrmOption>([&](TfrmOption& d) {
      // The add-field dialog is modal inside a modal one, so its handler is armed within the outer
      // handler, before the click on Add. That click returns once the inner dialog has closed.
      auto add = test::WhenModal<TfrmAddUDF>([&](TfrmAddUDF& a) {
        a.edName->setText(c.name);
        a.cbType->setCurrentIndex(c.position);
        // The size box is enabled for text alone. For "Value" the 20 is set into a disabled box,
        // and the row still ends without a size.
        EXPECT_EQ(a.edSize->isEnabled(), c.position == 0);
        a.edSize->setValue(c.size);
        a.btnOK->click();
      });
      d.btnAdd->click();
      // The expected list grows by one row per pass while the dialog is new each time, so the
      // earlier fields must have been read back from storage.
      listed << c.listed;
      EXPECT_EQ(ListedFields(d), listed);
      d.btnOK->click();
    });
    window.Action(".mnuOption")->trigger();
    EXPECT_TRUE(ui_->Texts("error").isEmpty()) << ui_->Texts("error").join("\n").toStdString();
    // The test does not reopen the query itself: closing the options dialog must already have
    // brought the new column into it. The assertion also guards the pointer used on the next line.
    ASSERT_NE(dm->qryMain.FindField(c.name), nullptr);
    EXPECT_EQ(dm->qryMain.FindField(c.name)->DataType(), c.type);
    EXPECT_GE(window.Grid()->ColumnOfField(c.name), 0);
  }
  std::vector<std::string> names;
  for (const UserField& f : ReadUserFields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Color", "Bought", "Shelf", "Gift", "Value"}));
}

TEST_F(Options, BadUserFieldsAreRefusedWithTheirReasonAndChangeNothing) {
  // The field is added before the query opens, so the open item list includes it and the cases
  // below have a name to clash with.
  AddUserField({"Color", kvdb::db::ftString, 30});
  dm->qryMain.Open();
  struct Case {
    std::string name;
    TFieldType type;
    int size;
    const char* reason;
  };
  // Names clash without regard to case, so "COLOR" is refused because of "Color". The 61 letters,
  // size 0 and size 513 each lie one step outside the limits.
  const Case cases[] = {
      {"", kvdb::db::ftString, 10, "Field name missing"},
      {"Color", kvdb::db::ftInteger, 0, "The field \"Color\" exists already."},
      {"COLOR", kvdb::db::ftInteger, 0, "The field \"COLOR\" exists already."},
      {"IITEM", kvdb::db::ftInteger, 0, "The field \"IITEM\" exists already."},
      {"ITEMNAME", kvdb::db::ftString, 10, "\"ITEMNAME\" is a column of the item list already."},
      {std::string(61, 'a'), kvdb::db::ftString, 10, "A field name may have at most 60 characters."},
      {"1st", kvdb::db::ftInteger, 0, "A field name begins with a letter or \"_\"."},
      {"Tab\there", kvdb::db::ftInteger, 0, "A field name cannot hold control characters."},
      {"Size0", kvdb::db::ftString, 0, "The size of a text field is 1 to 512 characters."},
      {"Size513", kvdb::db::ftString, 513, "The size of a text field is 1 to 512 characters."},
  };
  TfrmOption dialog;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // UserFieldProblem gives the reason as text, empty when the field is fine. AddField must
    // refuse the same input by throwing, so a caller that skipped the question still cannot add
    // it.
    EXPECT_EQ(UserFieldProblem({c.name, c.type, c.size}), c.reason);
    EXPECT_THROW(dialog.AddField({c.name, c.type, c.size}), std::exception);
    ASSERT_EQ(ReadUserFields().size(), 1u);
    EXPECT_TRUE(dm->qryMain.Active());  // the item list is open again
  }
  // A 60-character name and the sizes 1 and 512 are fine.
  EXPECT_EQ(UserFieldProblem({std::string(60, 'a'), kvdb::db::ftInteger, 0}), "");
  EXPECT_EQ(UserFieldProblem({"Short", kvdb::db::ftString, 1}), "");
  EXPECT_EQ(UserFieldProblem({"Long", kvdb::db::ftString, 512}), "");
}

TEST_F(Options, DeletingAUserFieldKeepsTheOtherColumnsValues) {
  AddUserField({"Color", kvdb::db::ftString, 30});
  AddUserField({"Shelf", kvdb::db::ftInteger, 0});
  {
    // The row is posted and the table released before the dialog deletes a column, so no handle of
    // the test is open on UDF at that time.
    auto udf = NewTable("UDF");
    udf->Append();
    udf->FieldByName("IITEM")->SetAsInteger(7);
    udf->FieldByName("Color")->SetAsString("red");
    udf->FieldByName("Shelf")->SetAsInteger(3);
    udf->Post();
  }
  TfrmOption dialog;
  ASSERT_EQ(dialog.lvFields->topLevelItemCount(), 2);
  // Fields are listed in the order they were added, so row 0 is Color and Shelf has to survive.
  dialog.lvFields->setCurrentItem(dialog.lvFields->topLevelItem(0));
  ui_->confirm_answers.push_back(false);
  dialog.btnDelete->click();
  EXPECT_EQ(ReadUserFields().size(), 2u);
  ui_->confirm_answers.push_back(true);
  dialog.btnDelete->click();
  EXPECT_TRUE(ui_->Texts("error").isEmpty()) << ui_->Texts("error").join("\n").toStdString();
  ASSERT_EQ(ReadUserFields().size(), 1u);
  EXPECT_EQ(ReadUserFields()[0].name, "Shelf");
  EXPECT_EQ(ListedFields(dialog), QStringList{"Shelf|Whole number|"});
  // The table is opened anew because its columns have changed. Values are looked up by name, since
  // removing Color may shift the positions; 7 and 3 prove that the row kept its data.
  auto udf = NewTable("UDF");
  udf->First();
  EXPECT_EQ(udf->FieldByName("IITEM")->AsInteger(), 7);
  EXPECT_EQ(udf->FieldByName("Shelf")->AsInteger(), 3);
  // Nothing selected: Delete does nothing.
  ui_->Clear();
  dialog.lvFields->setCurrentItem(nullptr);
  dialog.btnDelete->click();
  EXPECT_TRUE(ui_->calls.empty());
}

// Every text a window shows: its title, labels, buttons, group titles, tab
// captions and column headers.
QStringList ShownTexts(QWidget& window) {
  QStringList texts{window.windowTitle()};
  // The search goes through all levels of children, so pages that are not in front are read too.
  // Each cast gives null for other widget kinds, which lets one pass sort them all.
  for (QWidget* w : window.findChildren<QWidget*>()) {
    if (auto* label = qobject_cast<QLabel*>(w)) texts << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) texts << button->text();
    if (auto* group = qobject_cast<QGroupBox*>(w)) texts << group->title();
    if (auto* tabs = qobject_cast<QTabWidget*>(w))
      for (int i = 0; i < tabs->count(); ++i) texts << tabs->tabText(i);
    // A header without a model has no captions to ask for, so the loop tests the model first. Row
    // headers are read as well, through their own orientation.
    if (auto* header = qobject_cast<QHeaderView*>(w))
      for (int i = 0; header->model() != nullptr && i < header->count(); ++i)
        texts << header->model()->headerData(i, header->orientation()).toString();
  }
  return texts;
}

TEST_F(Options, EveryDialogInEveryLanguageHasItsCaptionsTranslated) {
  AddUserField({"Color", kvdb::db::ftString, 30});
  const QRegularExpression key(R"((^|\()\.[A-Za-z])");
  for (const char* language : {"English", "Danish", "Norwegian", "Swedish", "German", "French", "Spanish"}) {
    SCOPED_TRACE(language);
    // The language is set before the dialogs of this pass are built, so the texts gathered belong
    // to it.
    UseLanguage(language);
    QStringList texts;
    TfrmOption options;
    for (int i = 0; i < options.pcOptions->count(); ++i) {
      options.pcOptions->setCurrentIndex(i);
      options.show();
    }
    texts << ShownTexts(options);
    TfrmAddUDF add;
    add.show();
    texts << ShownTexts(add);
    // ShownTexts does not read the entries of drop-down lists, so the type names are added here.
    for (int i = 0; i < add.cbType->count(); ++i) texts << add.cbType->itemText(i);
    TfrmSelectDatabase databases;
    databases.show();
    texts << ShownTexts(databases);
    TfrmFTPBackup upload;
    upload.show();
    texts << ShownTexts(upload);
    for (const QString& text : texts) EXPECT_FALSE(text.contains(key)) << text.toStdString();
    // The check for keys would pass on an empty list, so a minimum number of texts proves that
    // captions were really gathered.
    EXPECT_GT(texts.size(), 30);
  }
}

}  // namespace
}  // namespace korvalo

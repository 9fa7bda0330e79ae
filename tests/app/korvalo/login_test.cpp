// The login and the password change: the built-in administrator, exact
// comparison of hashed passwords, plain-text rows of older builds replaced by
// hashes, a cancelled login, and a start that fails in the data module.
#include <QApplication>
#include <filesystem>
#include <fstream>

#include "app/korvalo/login_dialog.h"
#include "app/korvalo/password.h"
#include "app/korvalo/startup.h"
#include "tests/app/korvalo/korvalo_test_support.h"

namespace korvalo::test {
namespace {

namespace fs = std::filesystem;

// The USER rows as "UserName=Password".
std::vector<std::pair<std::string, std::string>> Users() {
  std::vector<std::pair<std::string, std::string>> rows;
  kvdb::TKVDBTable& t = dm->tblUser;
  if (!t.Active()) t.Open();
  for (t.First(); !t.Eof(); t.Next())
    rows.emplace_back(t.FieldByName("UserName")->AsString(), t.FieldByName("Password")->AsString());
  return rows;
}

void AddUser(const std::string& name, const std::string& password) {
  kvdb::TKVDBTable& t = dm->tblUser;
  if (!t.Active()) t.Open();
  t.Append();
  t.FieldByName("UserName")->SetAsString(name);
  t.FieldByName("Password")->SetAsString(password);
  t.Post();
}

class Login : public KorvaloFixture {
 protected:
  void SetUp() override {
    KorvaloFixture::SetUp();
    InstallShipped();
  }
};

TEST(Passwords, HashesAreBcryptSaltedAndComparedExactlyPlainTextByTheOldRule) {
  const std::string a = HashPassword("qopel"), b = HashPassword("qopel");
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(a.substr(0, 4), "$2b$");
  EXPECT_NE(a, b);  // salted
  EXPECT_TRUE(IsPasswordHash(a));
  const struct {
    const char* typed;
    std::string stored;
    bool matches;
  } cases[] = {
      {"qopel", a, true},       {"Qopel", a, false},          {"qopel ", a, false},
      {"", a, false},           {"", HashPassword(""), true}, {"qopel", "Qopel", true},
      {"QOPEL", "qopel", true}, {"qopel", "qope", false},     {"", "", true},
      {"x", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PasswordMatches(c.typed, c.stored), c.matches) << c.typed << " / " << c.stored;
  EXPECT_FALSE(IsPasswordHash("qopel"));
}

TEST_F(Login, TheBuiltInAdminWithThePresetsIsAcceptedAndStoredAsAHash) {
  CreateDataModule();
  auto watch = WhenModal<TfrmLogin>([](TfrmLogin& d) {
    EXPECT_EQ(d.edUserName->text(), "admin");
    EXPECT_EQ(d.edPassword->text(), "qopel");
    EXPECT_EQ(d.edPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d.windowTitle(), "Log in");
    EXPECT_EQ(d.btnOK->text(), "OK");
    d.btnOK->click();
  });
  EXPECT_TRUE(ShowLogin());
  EXPECT_EQ(dm->CurrentUser(), "admin");
  EXPECT_TRUE(dm->IsAdmin());
  const auto users = Users();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].first, "Admin");
  EXPECT_TRUE(IsPasswordHash(users[0].second));
  EXPECT_TRUE(PasswordMatches("qopel", users[0].second));
  EXPECT_TRUE((*ui_).calls.empty());
}

TEST_F(Login, OnlyAMatchingUserAndExactPasswordAreAccepted) {
  CreateDataModule();
  dm->tblUser.Open();
  EnsureBuiltInUser(dm->tblUser);
  EnsureBuiltInUser(dm->tblUser);  // once only
  AddUser("clerk", HashPassword("Counter 7"));
  ASSERT_EQ(Users().size(), 2u);
  const struct {
    const char* user;
    const char* password;
    bool accepted;
    bool admin;
  } cases[] = {
      // In order: once an administrator has logged in, IsAdmin stays true.
      {"Clerk", "Counter 7", true, false},
      {"clerk", "counter 7", false, false},
      {"ADMIN", "qopel", true, true},
      {"admin", "QOPEL", false, true},
      {"admin", "wrong", false, true},
      {"nobody", "qopel", false, true},
      {"", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    (*ui_).Clear();
    TfrmLogin dialog;
    dialog.edUserName->setText(c.user);
    dialog.edPassword->setText(c.password);
    dialog.Button1Click();
    EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted);
    EXPECT_EQ(dm->IsAdmin(), c.admin);
    if (c.accepted) {
      EXPECT_EQ(dm->CurrentUser(), c.user);
      EXPECT_TRUE((*ui_).calls.empty());
    } else {
      EXPECT_EQ((*ui_).Texts("message"), QStringList{"Unknown user name or wrong password."});
    }
  }
}

TEST_F(Login, APlainTextRowIsAcceptedByTheOldRuleOnceAndThenHoldsAHash) {
  CreateDataModule();
  AddUser("Clerk", "Secret");
  dm->tblUser.Open();
  EXPECT_TRUE(CheckUserPassword(dm->tblUser, "CLERK", "secret"));  // as older builds compared
  const auto users = Users();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_TRUE(IsPasswordHash(users[0].second));
  // From now on the comparison is exact, against what was typed.
  EXPECT_TRUE(CheckUserPassword(dm->tblUser, "clerk", "secret"));
  EXPECT_FALSE(CheckUserPassword(dm->tblUser, "clerk", "Secret"));
  EXPECT_EQ(Users()[0].second, users[0].second);  // a hash is not rewritten
}

TEST_F(Login, ACancelledLoginEndsTheStartWithoutTouchingTheSettings) {
  std::ofstream(Home("settings.ini")) << "[GENERAL]\nDATABASE=Default\nLANG=German\n";
  fs::permissions(Home("settings.ini"), fs::perms::owner_read | fs::perms::owner_write);
  CreateDataModule();  // makes the database once
  FreeDataModule();
  UnloadCaptionDictionary();
  const auto time = fs::last_write_time(Home("settings.ini"));
  for (bool by_escape : {false, true}) {
    auto watch = WhenModal<TfrmLogin>([by_escape](TfrmLogin& d) {
      EXPECT_EQ(d.btnCancel->text(), "Abbrechen");  // the language of the settings
      if (by_escape) {
        d.reject();  // what Escape and the close box do
      } else {
        d.btnCancel->click();
      }
    });
    EXPECT_EQ(StartUp(), StartResult::LoginCancelled);
    EXPECT_EQ(dm, nullptr);
    EXPECT_EQ(fs::last_write_time(Home("settings.ini")), time);
    EXPECT_EQ(ReadFile(Home("settings.ini")), "[GENERAL]\nDATABASE=Default\nLANG=German\n");
  }
  EXPECT_TRUE((*ui_).calls.empty());
}

TEST_F(Login, AFailedDataModuleIsShownAndEndsTheStartBeforeTheLogin) {
  const std::string deep = Home("missing/deeper");
  std::ofstream(Home("settings.ini")) << "[GENERAL]\nDATAPATH=" << deep << "\n";
  bool login_shown = false;
  auto watch = WhenModal<TfrmLogin>([&](TfrmLogin& d) {
    login_shown = true;
    d.reject();
  });
  EXPECT_EQ(StartUp(), StartResult::Failed);
  EXPECT_EQ(dm, nullptr);
  EXPECT_FALSE(login_shown);
  EXPECT_EQ((*ui_).Texts("error"),
            QStringList{QString::fromStdString("Cannot create datapath " + deep)});
}

TEST_F(Login, ChangingThePasswordWritesTheHashOfTheAnswerToTheCurrentUser) {
  CreateDataModule();
  TBasicFormTranslator::LoadDictionaryIfNone();  // the login has loaded it
  AddUser("Clerk", HashPassword("old"));
  dm->SetLogin("clerk", false);
  (*ui_).text_answers = {std::nullopt, QString(), QString("n3w pass")};
  EXPECT_FALSE(ChangePassword());  // cancelled
  EXPECT_FALSE(ChangePassword());  // empty
  EXPECT_TRUE(PasswordMatches("old", Users()[0].second));
  EXPECT_TRUE(ChangePassword());
  EXPECT_TRUE(PasswordMatches("n3w pass", Users()[0].second));
  EXPECT_FALSE(PasswordMatches("old", Users()[0].second));
  ASSERT_EQ((*ui_).calls.size(), 3u);
  EXPECT_EQ((*ui_).calls[0].kind, "input");
  EXPECT_EQ((*ui_).calls[0].text, "Enter the new password:");
  EXPECT_EQ((*ui_).calls[0].caption, "Password");
  // A user the table does not hold (another database) changes nothing.
  dm->SetLogin("stranger", false);
  (*ui_).text_answers = {QString("x")};
  EXPECT_FALSE(ChangePassword());
}

TEST(StartUpDisplay, WithoutADisplayTheProgramSaysWhyInsteadOfCrashing) {
  const struct {
    const char* platform;
    const char* display;
    const char* wayland;
    bool ok;
  } cases[] = {
      {"", "", "", false},          {"", ":0", "", true},         {"", "", "wayland-0", true},
      {"offscreen", "", "", true},  {"xcb", "", "", false},       {"xcb", ":1", "", true},
      {"wayland", ":1", "", false}, {"wayland", "", "w-1", true},
  };
  for (const auto& c : cases) {
    ScopedEnv p("QT_QPA_PLATFORM", c.platform), d("DISPLAY", c.display),
        w("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(DisplayProblem().empty(), c.ok) << c.platform << "|" << c.display << "|" << c.wayland;
  }
}

}  // namespace
}  // namespace korvalo::test

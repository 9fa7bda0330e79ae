// The login and the password change: the built-in administrator, exact
// comparison of hashed passwords, plain-text rows of older builds replaced by
// hashes, a cancelled login, and a start that fails in the data module.
#include <crypt.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/korvalo/login_dialog.h"
#include "app/korvalo/password.h"
#include "app/korvalo/startup.h"
#include "tests/app/korvalo/korvalo_test_support.h"
#include "tests/support/damaged_lang_table.h"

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
    // The waits after wrong tries are recorded, not slept.
    saved_delay_ = LoginDelayHook();
    LoginDelayHook() = [this](std::chrono::milliseconds wait) { waits_.push_back(int(wait.count())); };
  }
  void TearDown() override {
    LoginDelayHook() = saved_delay_;
    KorvaloFixture::TearDown();
  }
  // One try in a dialog: true when accepted.
  static bool Try(TfrmLogin& dialog, const QString& user, const QString& password) {
    dialog.setResult(0);
    dialog.edUserName->setText(user);
    dialog.edPassword->setText(password);
    dialog.Button1Click();
    return dialog.result() == QDialog::Accepted;
  }

  std::vector<int> waits_;  // ms

 private:
  std::function<void(std::chrono::milliseconds)> saved_delay_;
};

// A hash as earlier builds made it: bcrypt of the given bytes as they are
// (the Windows-1252 form of what was typed, however long).
std::string OldBuildHash(const std::string& bytes, const char* prefix = "$2b$") {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  const char* hash = crypt_rn(bytes.c_str(), setting, &data, sizeof data);
  EXPECT_TRUE(hash && hash[0] != '*');
  return hash ? hash : "";
}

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
  for (const auto& c : cases) EXPECT_EQ(PasswordMatches(c.typed, c.stored), c.matches) << c.typed << " / " << c.stored;
  EXPECT_FALSE(IsPasswordHash("qopel"));
}

TEST(Passwords, TheTextIsHashedAsTypedAndEveryByteOfALongOneCounts) {
  const std::string russian = "\u043f\u0430\u0440\u043e\u043b\u044c";  // UTF-8
  const std::string danish = "s\u00e6t \u20ac";                        // writable in Windows-1252
  const std::string p72(72, 'k'), p100 = std::string(99, 'k') + "!";
  const struct {
    const char* what;
    std::string password;  // hashed by this build
    std::string typed;
    bool matches;
  } cases[] = {
      {"outside Windows-1252", russian, russian, true},
      {"what the old conversion made of it", russian, "??????", false},
      {"in Windows-1252", danish, danish, true},
      {"72 bytes", p72, p72, true},
      {"72 bytes and more typed", p72, p72 + "x", false},
      {"100 bytes", p100, p100, true},
      {"its first 72 bytes", p100, p100.substr(0, 72), false},
      {"one byte less", p100, p100.substr(0, 99), false},
      {"its last byte changed", p100, std::string(100, 'k'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stored = HashPassword(c.password);
    EXPECT_TRUE(IsPasswordHash(stored));
    const PasswordCheck check = CheckPassword(c.typed, stored);
    EXPECT_EQ(check.matches, c.matches);
    EXPECT_FALSE(check.outdated);
  }
}

TEST(Passwords, OlderStoredFormsMatchByTheirOwnRuleAndAreMarkedForReplacing) {
  const std::string ok = HashPassword("qopel");
  std::string as_2a = OldBuildHash("qopel", "$2a$"), as_2y = OldBuildHash("qopel", "$2y$");
  const std::string cut = ok.substr(0, 40);
  const std::string long_ascii(90, 'z');
  const struct {
    const char* what;
    std::string typed;  // UTF-8
    std::string stored;
    bool matches;
    bool outdated;
  } cases[] = {
      // Hashes earlier builds made of the Windows-1252 form, whole.
      {"accented, old hash", "s\u00e6t", OldBuildHash("s\xe6t"), true, true},
      {"euro sign, old hash", "\u20ac5",
       OldBuildHash("\x80"
                    "5"),
       true, true},
      {"long, old hash", long_ascii, OldBuildHash(long_ascii), true, true},
      {"ascii, old hash", "qopel", OldBuildHash("qopel"), true, false},
      // "$2a$" and "$2y$" are hashes: the password matches, the text never.
      {"$2a$ with the password", "qopel", as_2a, true, true},
      {"$2a$ with its own text", as_2a, as_2a, false, false},
      {"$2y$ with the password", "qopel", as_2y, true, true},
      {"$2y$ with its own text", as_2y, as_2y, false, false},
      {"a hash cut short, the password", "qopel", cut, false, false},
      {"a hash cut short, its own text", cut, cut, false, false},
      {"an unknown form, its own text", "$2q$10$abc", "$2q$10$abc", false, false},
      {"the bare prefix", "$2b$", "$2b$", false, false},
      // Plain text from before the hashes: without regard to case, in
      // Windows-1252.
      {"plain, other case", "QOPEL", "qopel", true, true},
      {"plain, accented upper case", "S\u00c6T", "s\xe6t", true, true},
      {"plain, shorter", "qopel", "qope", false, false},
      {"plain, not in Windows-1252", "\u043f", "?", false, false},
      {"plain, a question mark", "?", "?", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PasswordCheck check = CheckPassword(c.typed, c.stored);
    EXPECT_EQ(check.matches, c.matches);
    EXPECT_EQ(check.outdated, c.outdated);
  }
  EXPECT_TRUE(IsHashLike(cut));
  EXPECT_TRUE(IsHashLike(as_2y));
  EXPECT_FALSE(IsHashLike("qopel"));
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
  EXPECT_EQ((*ui_).Texts("error"), QStringList{QString::fromStdString("Cannot create datapath " + deep)});
}

// Types into the new-password dialog once it is shown: the password, its
// repetition, then OK (or Cancel when `ok` is off).
// `hidden` learns whether both fields hide what is typed.
[[nodiscard]] std::unique_ptr<QTimer> AnswerNewPassword(QStringList answers, bool* hidden = nullptr) {
  return test::WhenModal<TfrmNewPassword>([answers, hidden](TfrmNewPassword& d) mutable {
    if (hidden)
      *hidden = d.edPassword->echoMode() == QLineEdit::Password && d.edConfirm->echoMode() == QLineEdit::Password;
    // Each pair is one try; a try the dialog refuses leaves it open for the next.
    while (d.isVisible() && answers.size() >= 2) {
      d.edPassword->setFocus();
      d.edPassword->selectAll();
      QTest::keyClick(d.edPassword, Qt::Key_Backspace);
      QTest::keyClicks(d.edPassword, answers.takeFirst());
      d.edConfirm->setFocus();
      d.edConfirm->clear();
      QTest::keyClicks(d.edConfirm, answers.takeFirst());
      QTest::mouseClick(d.btnOK, Qt::LeftButton);
    }
    if (d.isVisible()) QTest::mouseClick(d.btnCancel, Qt::LeftButton);
  });
}

TEST_F(Login, ChangingThePasswordAsksTwiceHiddenAndWritesTheHashToTheCurrentUser) {
  CreateDataModule();
  TBasicFormTranslator::LoadDictionaryIfNone();  // the login has loaded it
  AddUser("Clerk", HashPassword("old"));
  dm->SetLogin("clerk", false);
  {
    // Cancelled: nothing changes.
    auto answer = AnswerNewPassword({});
    EXPECT_FALSE(ChangePassword());
  }
  EXPECT_TRUE(PasswordMatches("old", Users()[0].second));
  EXPECT_TRUE(ui_->calls.empty());
  {
    // Empty, then two that differ, are refused with their reasons; then it is taken.
    bool hidden = false;
    auto answer = AnswerNewPassword({"", "", "n3w pass", "n3w pas", "n3w pass", "n3w pass"}, &hidden);
    EXPECT_TRUE(ChangePassword());
    EXPECT_TRUE(hidden);
  }
  EXPECT_TRUE(PasswordMatches("n3w pass", Users()[0].second));
  EXPECT_FALSE(PasswordMatches("old", Users()[0].second));
  EXPECT_EQ(ui_->Texts("message"),
            (QStringList{"The password must not be empty.", "The two passwords differ. Type the same password twice.",
                         "The password was changed."}));
  // A user the table does not hold (another database) changes nothing.
  dm->SetLogin("stranger", false);
  ui_->Clear();
  EXPECT_FALSE(ChangePassword());
  EXPECT_TRUE(ui_->calls.empty());
}

TEST_F(Login, APasswordOutsideWindows1252LogsInAsTypedAndNotAsQuestionMarks) {
  CreateDataModule();
  const QString russian = QString::fromUtf8("\u043f\u0430\u0440\u043e\u043b\u044c");
  const QByteArray utf8 = russian.toUtf8();
  AddUser("Ivan", HashPassword(std::string(utf8.constData(), size_t(utf8.size()))));
  TfrmLogin dialog;
  EXPECT_FALSE(Try(dialog, "ivan", "??????"));
  EXPECT_TRUE(Try(dialog, "ivan", russian));
  // The change of password hashes the text as typed too.
  dm->SetLogin("ivan", false);
  const QString other = QString::fromUtf8("\u043a\u043b\u044e\u0447 \u00e6");
  {
    auto typed = test::WhenModal<TfrmNewPassword>([&](TfrmNewPassword& d) {
      d.edPassword->setText(other);  // a keyboard of another script
      d.edConfirm->setText(other);
      d.btnOK->click();
    });
    EXPECT_TRUE(ChangePassword());
  }
  TfrmLogin again;
  EXPECT_FALSE(Try(again, "ivan", russian));
  EXPECT_FALSE(Try(again, "ivan", QString::fromUtf8("???? \u00e6")));
  EXPECT_TRUE(Try(again, "ivan", other));
}

TEST_F(Login, AnOlderBuildsRowsAreAcceptedByTheirRuleAndThenHoldThisBuildsHash) {
  CreateDataModule();
  const std::string cut = HashPassword("short").substr(0, 50);
  AddUser("S\xf8ren", OldBuildHash("s\xe6t"));  // Windows-1252, as the table keeps text
  AddUser("Olga", OldBuildHash("pw", "$2a$"));
  AddUser("Cut", cut);
  dm->tblUser.Open();
  const struct {
    const char* user;   // engine text
    const char* typed;  // UTF-8
    bool accepted;
  } tries[] = {
      {"Cut", "short", false}, {"Cut", cut.c_str(), false},  // the stored text itself
      {"olga", "$2a$", false}, {"S\xf8ren", "s\u00e6t", true}, {"OLGA", "pw", true},
  };
  for (const auto& t : tries)
    EXPECT_EQ(CheckUserPassword(dm->tblUser, t.user, t.typed), t.accepted) << t.user << " / " << t.typed;
  const auto users = Users();
  ASSERT_EQ(users.size(), 3u);
  // The accepted rows now hold this build's hash of what was typed; the
  // damaged one is left as it was.
  EXPECT_TRUE(IsPasswordHash(users[0].second));
  EXPECT_EQ(CheckPassword("s\u00e6t", users[0].second).outdated, false);
  EXPECT_TRUE(PasswordMatches("s\u00e6t", users[0].second));
  EXPECT_TRUE(IsPasswordHash(users[1].second));
  EXPECT_TRUE(PasswordMatches("pw", users[1].second));
  EXPECT_EQ(users[2].second, cut);
}

TEST_F(Login, TheBuiltInAdminIsMadeOnlyForAUserTableWithoutAnyRow) {
  CreateDataModule();
  dm->tblUser.Open();
  EnsureBuiltInUser(dm->tblUser);
  ASSERT_EQ(Users().size(), 1u);
  // The administrator adds a clerk and deletes "Admin".
  AddUser("clerk", HashPassword("c"));
  kvdb::TKVDBTable& t = dm->tblUser;
  ASSERT_TRUE(t.Locate("UserName", {kvdb::db::Value(std::string("Admin"))}, kvdb::TKVDBDataSet::loCaseInsensitive));
  t.Delete();
  FreeDataModule();
  UnloadCaptionDictionary();
  // The next starts: "Admin" with the dialog's presets stays refused.
  for (int start = 0; start < 2; ++start) {
    CreateDataModule();
    auto watch = WhenModal<TfrmLogin>([](TfrmLogin& d) {
      d.btnOK->click();  // "admin" / "qopel"
      d.reject();
    });
    EXPECT_FALSE(ShowLogin());
    EXPECT_EQ((*ui_).Texts("message"), QStringList{"Unknown user name or wrong password."});
    (*ui_).Clear();
    const auto users = Users();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].first, "clerk");
    FreeDataModule();
    UnloadCaptionDictionary();
  }
}

TEST_F(Login, WrongTriesWaitLongerEachTimeAndAnUnknownNameCostsWhatAKnownOneDoes) {
  CreateDataModule();
  AddUser("clerk", HashPassword("right"));
  AddUser("plain", "text");
  dm->tblUser.Open();
  // The cost of a wrong try is the same for every name; it depends on the
  // typed text only (an accented one is also tried as older builds hashed it).
  for (const char* typed : {"wrong", "wr\u00f8ng"}) {
    std::vector<size_t> costs;
    for (const char* user : {"clerk", "nobody", "plain", ""}) {
      const size_t before = PasswordHashChecks();
      EXPECT_FALSE(CheckUserPassword(dm->tblUser, user, typed));
      costs.push_back(PasswordHashChecks() - before);
    }
    EXPECT_EQ(costs, std::vector<size_t>(4, costs[0])) << typed;
    EXPECT_GE(costs[0], 1u);
  }
  TfrmLogin dialog;
  const struct {
    const char* user;
    const char* password;
    bool accepted;
  } tries[] = {
      {"clerk", "wrong", false}, {"nobody", "right", false}, {"clerk", "Right", false}, {"admin", "qopel", false},
      {"clerk", "", false},      {"plain", "txt", false},    {"clerk", "right", true},
  };
  for (const auto& t : tries) EXPECT_EQ(Try(dialog, t.user, t.password), t.accepted) << t.user;
  EXPECT_EQ(waits_, (std::vector<int>{500, 1000, 2000, 4000, 5000, 5000}));
  // A new dialog (the next start) begins again with a short wait.
  TfrmLogin next;
  EXPECT_FALSE(Try(next, "clerk", "wrong"));
  EXPECT_EQ(waits_.back(), 500);
}

TEST_F(Login, ADamagedLanguageTableIsShownAndTheLoginComesUpWithTheCaptionsOwnTexts) {
  ASSERT_NE(WriteDamagedLangTable(dir_.path()), 0) << "no key stands in the index file once";
  bool shown = false;
  auto watch = WhenModal<TfrmLogin>([&](TfrmLogin& d) {
    shown = true;
    EXPECT_EQ(d.btnCancel->text(), "(.btnCancel)");
    d.btnCancel->click();
  });
  EXPECT_EQ(StartUp(), StartResult::LoginCancelled);
  EXPECT_TRUE(shown);
  const QStringList errors = (*ui_).Texts("error");
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].contains("lang.dat cannot be read")) << errors[0].toStdString();
}

TEST(StartUpDisplay, WithoutADisplayTheProgramSaysWhyInsteadOfCrashing) {
  const struct {
    const char* platform;
    const char* display;
    const char* wayland;
    bool ok;
  } cases[] = {
      {"", "", "", false},    {"", ":0", "", true},    {"", "", "wayland-0", true},  {"offscreen", "", "", true},
      {"xcb", "", "", false}, {"xcb", ":1", "", true}, {"wayland", ":1", "", false}, {"wayland", "", "w-1", true},
  };
  for (const auto& c : cases) {
    ScopedEnv p("QT_QPA_PLATFORM", c.platform), d("DISPLAY", c.display), w("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(DisplayProblem().empty(), c.ok) << c.platform << "|" << c.display << "|" << c.wayland;
  }
}

}  // namespace
}  // namespace korvalo::test

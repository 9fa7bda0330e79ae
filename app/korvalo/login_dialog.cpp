// The login dialog and the password change.
#include "app/korvalo/login_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <thread>

#include "app/common/caption_translation.h"
#include "app/common/dialog_buttons.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/password.h"
#include "engine/components/kvdb_table.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

namespace {

// The login dialog's presets have to go with these two: the password exactly, the name only apart
// from case, since CheckUserPassword compares names in upper case.
constexpr const char* kBuiltInUser = "Admin";
constexpr const char* kBuiltInPassword = "qopel";

// Works byte by byte on engine text. The cast matters: toupper is undefined for the negative
// values a plain char can have for bytes above 127.
std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TfrmLogin::TfrmLogin(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("frmLogin"));
  setWindowTitle(QStringLiteral(".frmLogin"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  auto* picture = new QLabel(this);
  // Used when the desktop's icon theme has no "dialog-password", as is usual on Windows.
  const QIcon fallback = style()->standardIcon(QStyle::SP_MessageBoxInformation);
  picture->setPixmap(QIcon::fromTheme(QStringLiteral("dialog-password"), fallback).pixmap(48, 48));
  picture->setContentsMargins(0, 0, 8, 0);
  picture->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

  edUserName = new QLineEdit(QStringLiteral("admin"), this);
  edUserName->setObjectName(QStringLiteral("edUserName"));
  edPassword = new QLineEdit(QStringLiteral("qopel"), this);
  edPassword->setObjectName(QStringLiteral("edPassword"));
  edPassword->setEchoMode(QLineEdit::Password);
  edUserName->setMinimumWidth(200);

  auto* form = new QFormLayout;
  form->addRow(new QLabel(QStringLiteral(".lblUserName"), this), edUserName);
  form->addRow(new QLabel(QStringLiteral(".lblPassword"), this), edPassword);

  auto* top = new QHBoxLayout;
  top->addWidget(picture);
  top->addLayout(form, 1);

  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  auto* note = new QLabel(QStringLiteral(".lblDefaultPasswordNote"), this);

  // Assigns btnOK and btnCancel, which have no value before this call, so it has to come before
  // the connects below.
  QHBoxLayout* buttons = OkCancelRow(this, btnOK, btnCancel);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(line);
  layout->addWidget(note);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(btnOK, &QPushButton::clicked, this, kvdb::ui::Guard([this] { Button1Click(); }));
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  edUserName->setFocus();
}

// One login try. A match records the user in dm and closes the dialog; a failure counts the try,
// waits, shows the message and leaves the dialog open with both fields as typed.
void TfrmLogin::Button1Click() {
  if (!dm) return;
  // User names are engine text; the password is hashed as typed, in UTF-8.
  const std::string user = kvdb::ui::ToEngineText(edUserName->text());
  const QByteArray password = edPassword->text().toUtf8();
  if (!CheckUserPassword(dm->tblUser, user, std::string_view(password.constData(), size_t(password.size())))) {
    // Counted per dialog object, so a newly opened login starts again at the shortest wait.
    ++failed_tries_;
    // Each wrong try waits longer before the answer, so that guessing
    // through the dialog is slow.
    LoginDelayHook()(LoginDelay(failed_tries_));
    kvdb::ui::Services().ShowMessage(TranslateText(QStringLiteral(".lblUnknownPasswordOrUserName")));
    return;
  }
  // Set before accept(), so that dm already knows the user when ShowLogin returns true. The second
  // argument depends on the name alone, in any case: "admin" and "Admin" both give true. The name
  // is kept as typed, which is why ChangePassword looks it up without regard to case.
  dm->SetLogin(user, Upper(user) == "ADMIN");
  accept();
}

// Tries 1 to 4 give 500, 1000, 2000 and 4000 ms; the fifth would give 8000 and is cut to 5000, as
// is each later one. Holding the doublings at 4 also keeps the shift from overflowing at high
// counts.
std::chrono::milliseconds LoginDelay(int failed_tries) {
  if (failed_tries <= 0) return std::chrono::milliseconds(0);
  const int doublings = std::min(failed_tries - 1, 4);
  return std::min(std::chrono::milliseconds(500 << doublings), std::chrono::milliseconds(5000));
}

// Returns a reference to the one shared function, so an assignment through it stays in force for
// later calls. The default sleeps on the calling thread, so the click handler goes on only after
// the wait.
std::function<void(std::chrono::milliseconds)>& LoginDelayHook() {
  static std::function<void(std::chrono::milliseconds)> hook = [](std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
  };
  return hook;
}

// The table has to be open. What goes into the row is the hash of the built-in password, so the
// first login already takes the normal hash comparison.
void EnsureBuiltInUser(kvdb::TKVDBTable& users) {
  // Only a USER table without any row gets the built-in user: a database
  // whose administrator removed "Admin" keeps it removed.
  users.First();
  if (!users.Eof()) return;
  users.Append();
  users.FieldByName("UserName")->SetAsString(kBuiltInUser);
  users.FieldByName("Password")->SetAsString(HashPassword(kBuiltInPassword));
  users.Post();
}

// Goes through the whole table because several rows may bear the same name: a row whose password
// differs is passed over and the search goes on. On success the table is left on the matching row,
// otherwise at its end.
bool CheckUserPassword(kvdb::TKVDBTable& users, const std::string& user_name, std::string_view password) {
  const std::string wanted = Upper(user_name);
  bool hashed = false;
  for (users.First(); !users.Eof(); users.Next()) {
    if (Upper(users.FieldByName("UserName")->AsString()) != wanted) continue;
    const std::string stored = users.FieldByName("Password")->AsString();
    // Remembers whether a row of this name held a hash. A name found only with plain text values
    // has cost no hash check either, so it gets the dummy check below just like an unknown name.
    hashed = hashed || IsHashLike(stored);
    const PasswordCheck check = CheckPassword(password, stored);
    if (!check.matches) continue;
    if (check.outdated) {
      // Plain text, or a hash an earlier build made: written as this build's
      // hash of what was typed from now on.
      users.Edit();
      users.FieldByName("Password")->SetAsString(HashPassword(password));
      users.Post();
    }
    return true;
  }
  // An unknown name costs what a known one does, so that the time taken
  // does not tell which names exist.
  if (!hashed) CheckPassword(password, DummyPasswordHash());
  return false;
}

// Needs dm. The table is opened and given its first user before exec(), because the OK button
// searches it without opening it.
bool ShowLogin() {
  TfrmLogin dialog;
  dm->tblUser.Open();
  EnsureBuiltInUser(dm->tblUser);
  return dialog.exec() == QDialog::Accepted;
}

TfrmNewPassword::TfrmNewPassword(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("frmNewPassword"));
  setWindowTitle(QStringLiteral(".mnuChangePassword"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  edPassword = new QLineEdit(this);
  edPassword->setObjectName(QStringLiteral("edPassword"));
  edPassword->setEchoMode(QLineEdit::Password);
  edPassword->setMinimumWidth(220);
  edConfirm = new QLineEdit(this);
  edConfirm->setObjectName(QStringLiteral("edConfirm"));
  edConfirm->setEchoMode(QLineEdit::Password);
  auto* form = new QFormLayout;
  form->addRow(new QLabel(QStringLiteral(".lblEnterPassword"), this), edPassword);
  form->addRow(new QLabel(QStringLiteral(".lblConfirmPassword"), this), edConfirm);
  QHBoxLayout* buttons = OkCancelRow(this, btnOK, btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  connect(btnOK, &QPushButton::clicked, this, kvdb::ui::Guard([this] { OkClick(); }));
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  edPassword->setFocus();
}

// The empty test comes first, since two empty fields are equal and would pass the comparison.
// password_ is set only when both tests have passed.
void TfrmNewPassword::OkClick() {
  if (edPassword->text().isEmpty()) {
    kvdb::ui::Services().ShowMessage(TranslateText(QStringLiteral(".msgPasswordEmpty")));
    edPassword->setFocus();
    return;
  }
  if (edPassword->text() != edConfirm->text()) {
    kvdb::ui::Services().ShowMessage(TranslateText(QStringLiteral(".msgPasswordsDiffer")));
    // Only the repetition is cleared; the first entry stays, so the user can type the second again
    // or correct the first.
    edConfirm->clear();
    edConfirm->setFocus();
    return;
  }
  password_ = edPassword->text().toUtf8();
  accept();
}

// The reference points into the dialog, so the hash is made while the dialog still exists. Callers
// get only the hash, never the typed text.
std::optional<std::string> AskNewPasswordHash() {
  TfrmNewPassword dialog(QApplication::activeWindow());
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QByteArray& password = dialog.Password();
  return HashPassword(std::string_view(password.constData(), size_t(password.size())));
}

// Locate makes the user's row current before the dialog opens, and the Edit afterwards relies on
// it: nothing that runs while the dialog is up may move dm->tblUser. A user without a row gives
// false before any question is asked.
bool ChangePassword() {
  kvdb::TKVDBTable& users = dm->tblUser;
  if (!users.Active()) users.Open();
  if (!users.Locate("UserName", {kvdb::db::Value(dm->CurrentUser())}, kvdb::TKVDBDataSet::loCaseInsensitive))
    return false;
  const std::optional<std::string> hash = AskNewPasswordHash();
  if (!hash) return false;
  users.Edit();
  users.FieldByName("Password")->SetAsString(*hash);
  users.Post();
  // Comes after Post, so an exception while writing skips the message.
  kvdb::ui::Services().ShowMessage(TranslateText(QStringLiteral(".msgPasswordChanged")));
  return true;
}

}  // namespace korvalo

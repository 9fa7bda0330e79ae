// The login dialog and the password change.
#include "app/korvalo/login_dialog.h"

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

#include "app/caption_translation.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/password.h"
#include "engine/components/kvdb_table.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

namespace {

constexpr const char* kBuiltInUser = "Admin";
constexpr const char* kBuiltInPassword = "qopel";

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TfrmLogin::TfrmLogin(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("frmLogin"));
  setWindowTitle(QStringLiteral(".frmLogin"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);

  auto* picture = new QLabel(this);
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
  auto* note = new QLabel(QStringLiteral("Note: Default admin password is qopel"), this);

  btnOK = new QPushButton(QStringLiteral(".btnOK"), this);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  btnOK->setDefault(true);
  btnCancel = new QPushButton(QStringLiteral(".btnCancel"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);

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

void TfrmLogin::Button1Click() {
  if (!dm) return;
  const std::string user = kvdb::ui::ToEngineText(edUserName->text());
  const std::string password = kvdb::ui::ToEngineText(edPassword->text());
  if (!CheckUserPassword(dm->tblUser, user, password)) {
    kvdb::ui::Services().ShowMessage(
        TranslateText(QStringLiteral(".lblUnknownPasswordOrUserName")));
    return;
  }
  dm->SetLogin(user, Upper(user) == "ADMIN");
  accept();
}

void EnsureBuiltInUser(kvdb::TKVDBTable& users) {
  if (users.Locate("UserName", {kvdb::db::Value(std::string(kBuiltInUser))},
                   kvdb::TKVDBDataSet::loCaseInsensitive))
    return;
  users.Append();
  users.FieldByName("UserName")->SetAsString(kBuiltInUser);
  users.FieldByName("Password")->SetAsString(HashPassword(kBuiltInPassword));
  users.Post();
}

bool CheckUserPassword(kvdb::TKVDBTable& users, const std::string& user_name,
                       const std::string& password) {
  const std::string wanted = Upper(user_name);
  for (users.First(); !users.Eof(); users.Next()) {
    if (Upper(users.FieldByName("UserName")->AsString()) != wanted) continue;
    const std::string stored = users.FieldByName("Password")->AsString();
    if (!PasswordMatches(password, stored)) continue;
    if (!IsPasswordHash(stored)) {
      // A row from before the hashes: it is written as a hash from now on.
      users.Edit();
      users.FieldByName("Password")->SetAsString(HashPassword(password));
      users.Post();
    }
    return true;
  }
  return false;
}

bool ShowLogin() {
  TfrmLogin dialog;
  dm->tblUser.Open();
  EnsureBuiltInUser(dm->tblUser);
  return dialog.exec() == QDialog::Accepted;
}

bool ChangePassword() {
  const std::optional<QString> answer =
      kvdb::ui::Services().InputBox(TranslateText(QStringLiteral(".lblPassword")),
                                    TranslateText(QStringLiteral(".lblEnterPassword")), QString());
  if (!answer || answer->isEmpty()) return false;
  kvdb::TKVDBTable& users = dm->tblUser;
  if (!users.Active()) users.Open();
  if (!users.Locate("UserName", {kvdb::db::Value(dm->CurrentUser())},
                    kvdb::TKVDBDataSet::loCaseInsensitive))
    return false;
  users.Edit();
  users.FieldByName("Password")->SetAsString(HashPassword(kvdb::ui::ToEngineText(*answer)));
  users.Post();
  return true;
}

}  // namespace korvalo

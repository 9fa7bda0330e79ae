// The login at every start and the change of the user's own password.
//
// The login compares the typed user name (without regard to case) and
// password with the rows of USER in the open database. Passwords are stored
// as bcrypt hashes and compared exactly; a row an older build wrote (plain
// text, or a hash of another text conversion) is accepted by its old rule
// and its password replaced by this build's hash of what was typed. A USER
// table without any row gets the built-in user "Admin" (password "qopel", as
// the dialog's preset and note say); one whose "Admin" was deleted keeps it
// deleted. Every wrong try waits a little longer than the one before.
#pragma once
#include <QLineEdit>
#include <QPushButton>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/basic_form.h"

namespace kvdb {
class TKVDBTable;
}

namespace korvalo {

class TfrmLogin : public TBasicForm {
  Q_OBJECT

 public:
  explicit TfrmLogin(QWidget* parent = nullptr);

  QLineEdit* edUserName;
  QLineEdit* edPassword;
  QPushButton* btnOK;
  QPushButton* btnCancel;

  // The OK button: accepts the dialog when a user row matches, otherwise
  // shows ".lblUnknownPasswordOrUserName" and stays open for another try.
  void Button1Click();

 private:
  int failed_tries_ = 0;
};

// The wait after the `failed_tries`-th wrong try of one dialog: half a
// second, doubling with each try up to five seconds.
std::chrono::milliseconds LoginDelay(int failed_tries);
// What waits (a sleep); tests put in one that records the waits instead.
std::function<void(std::chrono::milliseconds)>& LoginDelayHook();

// Adds the built-in "Admin" row when the table (open) has no row at all.
void EnsureBuiltInUser(kvdb::TKVDBTable& users);
// Searches the open table for the first row of `user_name` (engine text)
// whose password matches `password` (UTF-8); when the row's value is not
// this build's hash of it, the value becomes that hash. True when one
// matched. An unknown name costs a hash check all the same.
bool CheckUserPassword(kvdb::TKVDBTable& users, const std::string& user_name, std::string_view password);

// Opens dm->tblUser, ensures the built-in user and shows the login dialog
// modally; true when a login was accepted (dm's CurrentUser and IsAdmin are
// then set). Cancel, Escape or closing the dialog give false.
bool ShowLogin();

// The new password of a user, typed twice into hidden fields. OK refuses an
// empty password and two texts that differ, saying so, and stays open.
class TfrmNewPassword : public TBasicForm {
  Q_OBJECT

 public:
  explicit TfrmNewPassword(QWidget* parent = nullptr);

  QLineEdit* edPassword;
  QLineEdit* edConfirm;
  QPushButton* btnOK;
  QPushButton* btnCancel;

  // The OK button.
  void OkClick();
  // The password accepted by OK (UTF-8).
  const QByteArray& Password() const { return password_; }

 private:
  QByteArray password_;
};

// Shows TfrmNewPassword modally; the bcrypt hash of the accepted password,
// nothing when it was cancelled.
std::optional<std::string> AskNewPasswordHash();

// The main window's change of password: asks for the new password twice
// (Cancel changes nothing), writes its hash into the first USER row of the
// current user and says that it was changed; true when a row was changed.
bool ChangePassword();

}  // namespace korvalo

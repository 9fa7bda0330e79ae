// The login at every start and the change of the user's own password.
//
// The login compares the typed user name (without regard to case) and
// password with the rows of USER in the open database. Passwords are stored
// as bcrypt hashes and compared exactly; a row an older build wrote in plain
// text is accepted by the old rule once and its password replaced by the
// hash of what was typed. The table always holds the built-in user "Admin"
// (password "qopel", as the dialog's preset and note say).
#pragma once
#include <QLineEdit>
#include <QPushButton>
#include <string>

#include "app/basic_form.h"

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
};

// Adds the built-in "Admin" row when the table (open) has no row of that name.
void EnsureBuiltInUser(kvdb::TKVDBTable& users);
// Searches the open table for the first row of `user_name` whose password
// matches `password`; on a plain-text match the row's password becomes the
// hash of `password`. True when one matched.
bool CheckUserPassword(kvdb::TKVDBTable& users, const std::string& user_name,
                       const std::string& password);

// Opens dm->tblUser, ensures the built-in user and shows the login dialog
// modally; true when a login was accepted (dm's CurrentUser and IsAdmin are
// then set). Cancel, Escape or closing the dialog give false.
bool ShowLogin();

// The main window's change of password: asks for the new password; an empty
// answer or Cancel changes nothing. Writes the hash into the first USER row
// of the current user; true when a row was changed.
bool ChangePassword();

}  // namespace korvalo

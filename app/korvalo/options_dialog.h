// TfrmOption: the options dialog. Its pages: the settings (language, data
// path, barcode type, the FTP backup's server, user, password and folder,
// whether the upload window shows, and Test, which connects and logs in);
// the users of the open database (the administrator only: add, delete,
// reset a password); and the user-defined fields, the user's own columns of
// UDF, which the item list and the item editor show (add, delete).
//
// The settings are written on OK only; the user and field pages change the
// database at once. The dialog and its tables go when it closes, so that UDF
// is free to be restructured by the next Add of the same run.
#pragma once
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/common/basic_form.h"
#include "platform/db/data_source.h"
#include "platform/db/db_common.h"

namespace kvdb {
class TKVDBTable;
}
namespace kvdb::ui {
class DataSetGrid;
class DataSetTableModel;
}  // namespace kvdb::ui

namespace korvalo {

class TIniFile;

// ---- user-defined fields ----

struct UserField {
  std::string name;
  kvdb::db::TFieldType type = kvdb::db::ftString;
  int size = 0;
};

// The field type of the add-field dialog's type list entry `position`
// (Text, Date and time, Whole number, Yes/No, Currency; -1 is Text).
kvdb::db::TFieldType UserFieldTypeAt(int position);
// The list text of a type (translated), empty for a type the list lacks.
QString UserFieldTypeText(kvdb::db::TFieldType type);
// UDF's columns after IUDF and IITEM, in their order.
std::vector<UserField> ReadUserFields();
// Why `field` cannot be added (engine text), or empty: the name (1 to 60
// characters, a letter or "_" first, no control characters, not a column of
// UDF or of the item list already) and, for Text, the size 1 to 512.
std::string UserFieldProblem(const UserField& field);
// Restructures UDF with the field added (or, for Delete, without the
// column), reporting its progress in percent. The item list is closed for
// it and opened again afterwards, also on failure. Raises on failure; UDF
// then keeps its columns.
void AddUserField(const UserField& field, const std::function<void(int)>& progress = {});
void DeleteUserField(const std::string& name, const std::function<void(int)>& progress = {});

class TfrmAddUDF : public TBasicForm {
  Q_OBJECT

 public:
  explicit TfrmAddUDF(QWidget* parent = nullptr);
  // The size box is for Text only.
  void cxComboBox1PropertiesCloseUp();
  UserField Field() const;

  QLineEdit* edName;
  QComboBox* cbType;
  QSpinBox* edSize;
  QPushButton* btnOK;
  QPushButton* btnCancel;
};

class TfrmOption : public TBasicForm {
  Q_OBJECT

 public:
  explicit TfrmOption(QWidget* parent = nullptr);
  ~TfrmOption() override;

  // The controls from the settings, and back (false, with the reason
  // shown, when a value cannot be stored).
  void LoadSettings(const TIniFile& settings);
  bool StoreSettings(TIniFile& settings);
  void ListUserFields();

  // Test: connects to the FTP server and logs in, off the window thread.
  void Button8Click();
  // The user page: a new user (empty password), delete, reset password.
  void Button3Click();
  void Button4Click();
  void Button6Click();
  // The field page: Add (with the add-field dialog) and Delete.
  void Button5Click();
  void Button7Click();
  // Add with the dialog's answer already given (what Button5Click does after
  // an OK).
  void AddField(const UserField& field);

  QTabWidget* pcOptions;
  QWidget* tabGeneral;
  QWidget* tabUser;
  QWidget* tabUDF;
  QComboBox* cbLanguage;
  QLineEdit* edDataPath;
  QComboBox* cbBarcode;
  QLineEdit* edFtpServer;
  QLineEdit* edFtpUser;
  QLineEdit* edFtpPassword;
  QLineEdit* edFtpPath;
  QCheckBox* cbShowWindow;
  QPushButton* btnTest;
  kvdb::ui::DataSetGrid* gridUsers = nullptr;
  QPushButton* btnAddUser = nullptr;
  QPushButton* btndeleteUser = nullptr;
  QPushButton* btnResetPassword = nullptr;
  QTreeWidget* lvFields;
  QPushButton* btnAdd;
  QPushButton* btnDelete;
  QProgressBar* pbRestructure;
  QPushButton* btnOK;
  QPushButton* btnCancel;

  kvdb::TKVDBTable* UserTable() const { return users_.get(); }

 protected:
  void done(int result) override;

 private:
  void CheckAndAccept();
  void Progress(int percent);

  std::unique_ptr<kvdb::TKVDBTable> users_;
  kvdb::db::TDataSource users_source_;
  kvdb::ui::DataSetTableModel* users_model_ = nullptr;
  QString loaded_language_ = QStringLiteral("English");  // the language the settings held
};

// Shows the dialog modally (the user page for the administrator only) and
// writes the settings on OK; true then.
bool ShowOptions();

}  // namespace korvalo

// TfrmSelectDatabase: the inventory databases side by side, one folder each
// under the data path. The dialog lists them, opens one (it becomes the
// current database, recorded in the settings for the next start) or makes a
// new one. Making one leaves the current database open: the title, the item
// list and the settings keep naming the database that is really open.
#pragma once
#include <QListWidget>
#include <QPushButton>
#include <QStringList>

#include "app/common/basic_form.h"

namespace korvalo {

class TfrmSelectDatabase : public TBasicForm {
  Q_OBJECT

 public:
  explicit TfrmSelectDatabase(QWidget* parent = nullptr);

  // The folders under the data path (hidden ones and plain files left out),
  // sorted without regard to case.
  void ListDatabases();
  // Open: the selected database becomes the current one and the dialog
  // closes; with nothing selected nothing happens. When the database cannot
  // be opened the reason is shown, the previous database is opened again
  // and the dialog stays.
  void Button4Click();
  // New: asks for a name; a name that is not one plain folder name is
  // refused with the reason. The database's folder and tables are made, and
  // the list shows it.
  void Button3Click();

  QListWidget* lbDatabases;
  QPushButton* btnNew;
  QPushButton* btnOpen;
  QPushButton* btnClose;
};

// The folder names ListDatabases shows for `data_path`.
QStringList DatabaseFolders(const QString& data_path);

// Shows the dialog modally; true when another database was opened.
bool ShowDatabases();

}  // namespace korvalo

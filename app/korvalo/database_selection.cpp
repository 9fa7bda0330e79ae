// The database selection dialog.
#include "app/korvalo/database_selection.h"

#include <QDir>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <exception>

#include "app/common/caption_translation.h"
#include "app/korvalo/data_module.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

using kvdb::ui::FromEngineText;
using kvdb::ui::Services;
using kvdb::ui::ToEngineText;

// Switches the program between databases, and makes new ones, through the shared data module `dm`.
// ListDatabases fills the list from DatabaseFolders and marks the open database; Button4Click
// opens the selected one and Button3Click makes another. Both handlers note the current name
// before they touch the connection, so that they can go back to it; if even that fails, the
// program is told to quit. ShowDatabases compares the name before and after the dialog to tell its
// caller about a switch.
QStringList DatabaseFolders(const QString& data_path) {
  // A plain file cannot hold tables: offering it would only end in an error.
  QDir folder(data_path);
  // A data path that does not exist gives an empty list here, not an error.
  return folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}

TfrmSelectDatabase::TfrmSelectDatabase(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("frmDatabases"));
  setWindowTitle(QStringLiteral(".frmDatabases"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  lbDatabases = new QListWidget(this);
  lbDatabases->setObjectName(QStringLiteral("lbDatabases"));
  lbDatabases->setSelectionMode(QAbstractItemView::SingleSelection);
  lbDatabases->setMinimumSize(260, 220);
  btnNew = new QPushButton(QStringLiteral(".btnNew"), this);
  btnNew->setObjectName(QStringLiteral("btnNew"));
  btnOpen = new QPushButton(QStringLiteral(".btnOpen"), this);
  btnOpen->setObjectName(QStringLiteral("btnOpen"));
  btnOpen->setDefault(true);
  btnClose = new QPushButton(QStringLiteral(".btnClose"), this);
  btnClose->setObjectName(QStringLiteral("btnClose"));

  auto* buttons = new QVBoxLayout;
  buttons->addWidget(btnNew);
  buttons->addWidget(btnOpen);
  buttons->addStretch(1);
  buttons->addWidget(btnClose);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(lbDatabases, 1);
  layout->addLayout(buttons);

  connect(btnOpen, &QPushButton::clicked, this, kvdb::ui::Guard([this] { Button4Click(); }));
  connect(lbDatabases, &QListWidget::itemDoubleClicked, this, kvdb::ui::Guard([this] { Button4Click(); }));
  connect(btnNew, &QPushButton::clicked, this, kvdb::ui::Guard([this] { Button3Click(); }));
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
  // Comes last because it needs lbDatabases, and `dm` must already exist when the dialog is built.
  ListDatabases();
}

void TfrmSelectDatabase::ListDatabases() {
  // Button3Click calls this again on the open dialog, so the old entries go first.
  lbDatabases->clear();
  const QString current = FromEngineText(dm->CurrentDatabase());
  for (const QString& name : DatabaseFolders(FromEngineText(dm->DataPath()))) {
    lbDatabases->addItem(name);
    // The row just added is the last one: for the third folder count() is 3 and the row is 2. If
    // no folder has the current name, no row is chosen here.
    if (name == current) lbDatabases->setCurrentRow(lbDatabases->count() - 1);
  }
}

void TfrmSelectDatabase::Button4Click() {
  QListWidgetItem* item = lbDatabases->currentItem();
  // Qt can keep a current item that is no longer selected, so both are checked.
  if (item == nullptr || !item->isSelected()) return;
  const std::string name = ToEngineText(item->text());
  const std::string previous = dm->CurrentDatabase();
  try {
    dm->OpenDatabase(name);
  } catch (...) {
    kvdb::ui::ShowException(std::current_exception());
    // The program goes on with the database it had open.
    try {
      dm->OpenDatabase(previous);
    } catch (...) {
      kvdb::ui::ShowException(std::current_exception());
      // Neither database could be opened, so there is nothing to go on with; reject() also ends
      // the dialog's own event loop.
      Services().Quit();
      reject();
    }
    return;
  }
  accept();
}

void TfrmSelectDatabase::Button3Click() {
  const std::optional<QString> answer =
      Services().InputBox(TranslateText(QStringLiteral(".lblNewDatabase")),
                          TranslateText(QStringLiteral(".lblEnterDatabaseName")), QString());
  if (!answer || answer->isEmpty()) return;
  const std::string name = ToEngineText(*answer);
  const std::string problem = DatabaseNameProblem(name);
  if (!problem.empty()) {
    Services().ShowMessage(FromEngineText(problem));
    return;
  }
  const std::string current = dm->CurrentDatabase();
  // The failure is held back, so that the current database is connected again before any message
  // about the new one appears.
  std::exception_ptr failure;
  try {
    dm->PrepareDatabase(name);
  } catch (...) {
    failure = std::current_exception();
  }
  // The new database is made, not opened: the one the title and the
  // settings name is connected again.
  try {
    dm->OpenDatabase(current);
  } catch (...) {
    kvdb::ui::ShowException(std::current_exception());
    Services().Quit();
    reject();
    return;
  }
  // Runs even after a failure, so the list matches the folders that are there now.
  ListDatabases();
  if (failure) {
    kvdb::ui::ShowException(failure);
    return;
  }
  const QList<QListWidgetItem*> made = lbDatabases->findItems(*answer, Qt::MatchExactly);
  // Selects the new entry, so that Open acts on it next.
  if (!made.isEmpty()) lbDatabases->setCurrentItem(made.front());
}

bool ShowDatabases() {
  const std::string before = dm->CurrentDatabase();
  TfrmSelectDatabase dialog;
  dialog.exec();
  // Making a database, or opening the one already open, leaves the name unchanged and gives false.
  return dm->CurrentDatabase() != before;
}

}  // namespace korvalo

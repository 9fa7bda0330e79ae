// The database and options commands of the main window.
#include "app/korvalo/option_commands.h"

#include <QMenu>
#include <QMenuBar>

#include "app/korvalo/data_module.h"
#include "app/korvalo/database_selection.h"
#include "app/korvalo/main_window.h"
#include "app/korvalo/options_dialog.h"
#include "platform/ui/text_codec.h"

namespace korvalo {

// Adds two commands that each open a dialog and then bring the main window up to date, and puts
// both at the head of the File menu if one is found.
void InstallOptionCommands(TfrmMain& window) {
  TfrmMain* w = &window;
  QAction* database = window.AddCommand(QStringLiteral(".mnuDatabase"), QString(), [w] {
    // Read before the dialog runs, since the current database may be another one afterwards.
    const QString previous = kvdb::ui::FromEngineText(dm->CurrentDatabase());
    ShowDatabases();
    w->DatabaseSwitched(previous);
  });
  QAction* options = window.AddCommand(QStringLiteral(".mnuOption"), QString(), [w] {
    ShowOptions();
    w->RefreshItemList();
  });
  QMenu* file = nullptr;
  for (QMenu* menu : window.menuBar()->findChildren<QMenu*>())
    if (menu->objectName() == QLatin1String("mnuFile")) file = menu;
  if (file == nullptr) return;
  QAction* first = file->actions().isEmpty() ? nullptr : file->actions().front();
  // In an empty menu `first` is null and both are appended; otherwise both go before it, so
  // database stays above options.
  file->insertAction(first, database);
  file->insertAction(first, options);
}

}  // namespace korvalo

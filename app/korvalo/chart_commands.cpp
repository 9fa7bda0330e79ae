// The chart, search and about commands of the main window and their places.
#include "app/korvalo/chart_commands.h"

#include <QCursor>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QToolButton>

#include "app/korvalo/about_box.h"
#include "app/korvalo/chart_window.h"
#include "app/korvalo/icons.h"
#include "app/korvalo/main_window.h"
#include "app/korvalo/search_dialogs.h"

// Q_INIT_RESOURCE must be used outside any namespace, hence this function ahead of korvalo.
static void RegisterChartIcons() { Q_INIT_RESOURCE(chart_icons); }

namespace korvalo {

namespace {

// The "Items" and "Total Cost" sub-menus, for the View menu and the tool bar.
void AddChartMenus(TfrmMain& window, QMenu* into) {
  // Called twice, for two parents: both menus share the same actions, so a command's text and
  // state agree in both. The actions are looked up by key and must have been added before.
  QMenu* items = into->addMenu(QStringLiteral(".lblItemCount"));
  items->setObjectName(QStringLiteral("ChartItems"));
  for (const char* key : {".mnuItemsPerStatus", ".mnuItemsPurchaseFrom", ".mnuPerCategory", ".mnuChartItemsPerModel"})
    items->addAction(window.Action(QString::fromLatin1(key)));
  QMenu* cost = into->addMenu(QStringLiteral(".lblTotalCost"));
  cost->setObjectName(QStringLiteral("ChartTotalCost"));
  for (const char* key : {"Total cost per category", ".mnuTotalCostPerLocation"})
    cost->addAction(window.Action(QString::fromLatin1(key)));
}

}  // namespace

// Registers the commands first, then places them, since the menus, the tool bar and the shortcut
// step fetch them with Action(). A menu or tool bar the window lacks is passed over.
void InstallChartCommands(TfrmMain& window) {
  // The static makes later calls skip the registration.
  static const bool registered = (RegisterChartIcons(), true);
  (void)registered;
  QWidget* parent = &window;
  for (const ChartCommand& command : kChartCommands) {
    // Capturing the command by reference holds because kChartCommands lives as long as the
    // program.
    QAction* action = window.AddCommand(QString::fromLatin1(command.key), QStringLiteral("chart"),
                                        [&command, parent] { ShowChart(command, parent); });
    // A plain caption is no key to name the command by.
    if (command.key[0] != '.') {
      // Only the object name and the text change; AddChartMenus still asks for this command by its
      // original key.
      action->setObjectName(QStringLiteral("mnuTotalCostPerCategory"));
      action->setText(QStringLiteral(".mnuTotalCostPerCategory"));
    }
  }
  window.AddCommand(QStringLiteral(".mnuSearch"), QStringLiteral("search"), [parent] { ShowSearch(parent); })
      ->setShortcut(Qt::Key_F3);
  window.AddCommand(QStringLiteral(".mnuBarCodeFind"), QStringLiteral("barcode"),
                    [parent] { ShowBarcodeFind(parent); });
  window.AddCommand(QStringLiteral(".mnuAbout"), QStringLiteral("about"), [parent] { ShowAbout(parent); });
  for (const char* key : {".mnuSearch", ".mnuBarCodeFind", ".mnuAbout"})
    window.Action(QString::fromLatin1(key))->setShortcutContext(Qt::WindowShortcut);

  // View: ".mnuCharts" after the reports.
  if (QMenu* view = window.MenuNamed(QStringLiteral("mnuView"))) {
    // The new menu goes before the first separator; without one this stays null and the menu goes
    // to the end.
    QAction* before = nullptr;
    for (QAction* a : view->actions())
      if (a->isSeparator()) {
        before = a;
        break;
      }
    auto* charts = new QMenu(QStringLiteral(".mnuCharts"), view);
    charts->setObjectName(QStringLiteral("mnuCharts"));
    charts->setIcon(KvIcon(QStringLiteral("chart")));
    AddChartMenus(window, charts);
    view->insertMenu(before, charts);
  }
  if (QMenu* action = window.MenuNamed(QStringLiteral("mnuAction"))) {
    // The second entry, or null when there is none; inserting before null appends. Search thus
    // becomes the second entry.
    QAction* first = action->actions().value(1);
    action->insertAction(first, window.Action(".mnuSearch"));
  }
  if (QMenu* help = window.MenuNamed(QStringLiteral("mnuHelpMenu"))) {
    help->addSeparator();
    help->addAction(window.Action(".mnuAbout"));
  }

  // Tool bar: search and barcode search after the print command, the chart
  // button (its menu opens at the mouse) before the reports.
  if (QToolBar* bar = window.MainToolBar()) {
    // Both go in front of the same action, so print, X turns into print, search, barcode, X.
    QAction* after_print = bar->actions().value(1);
    bar->insertAction(after_print, window.Action(".mnuSearch"));
    bar->insertAction(after_print, window.Action(".mnuBarCodeFind"));
    auto* menu = new QMenu(&window);
    menu->setObjectName(QStringLiteral("ChartToolMenu"));
    AddChartMenus(window, menu);
    auto* button = new QAction(KvIcon(QStringLiteral("chart")), QStringLiteral(".mnuChart"), &window);
    button->setObjectName(QStringLiteral("mnuChartButton"));
    button->setMenu(menu);
    QObject::connect(button, &QAction::triggered, menu, [menu] { menu->popup(QCursor::pos()); });
    // The report button wins wherever it stands; otherwise the first separator is taken, and with
    // neither the button goes last.
    QAction* before = nullptr;
    for (QAction* a : bar->actions())
      if (a->objectName() == QLatin1String("mnuReportButton") || (before == nullptr && a->isSeparator())) before = a;
    bar->insertAction(before, button);
    // The tool button exists only once the action is in the bar. This mode splits it: the arrow
    // opens the menu, the rest triggers the action above.
    if (auto* tool = qobject_cast<QToolButton*>(bar->widgetForAction(button)))
      tool->setPopupMode(QToolButton::MenuButtonPopup);
  }

  // These are command keys, spelled letter for letter as in kChartCommands, not captions.
  window.AddNavigationGroup(QStringLiteral(".lblChart"),
                            QStringList{".mnuPerCategory", ".mnuTotalCostPerLocation", ".mnuItemsPerStatus",
                                        ".mnuChartItemsPerManufaturer", ".mnuChartItemsPerModel"});
}

}  // namespace korvalo

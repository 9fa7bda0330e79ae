// The chart, search and about commands of the main window and their places.
#include "app/korvalo/chart_commands.h"

#include <QBoxLayout>
#include <QCursor>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QToolButton>

#include "app/korvalo/about_box.h"
#include "app/korvalo/chart_window.h"
#include "app/korvalo/icons.h"
#include "app/korvalo/main_window.h"
#include "app/korvalo/panels.h"
#include "app/korvalo/search_dialogs.h"

static void RegisterChartIcons() { Q_INIT_RESOURCE(chart_icons); }

namespace korvalo {

namespace {

QMenu* FindMenu(QWidget* parent, const QString& name) {
  for (QMenu* menu : parent->findChildren<QMenu*>())
    if (menu->objectName() == name) return menu;
  return nullptr;
}

// The "Items" and "Total Cost" sub-menus, for the View menu and the tool bar.
void AddChartMenus(TfrmMain& window, QMenu* into) {
  QMenu* items = into->addMenu(QStringLiteral("Items"));
  items->setObjectName(QStringLiteral("ChartItems"));
  for (const char* key : {".mnuItemsPerStatus", ".mnuItemsPurchaseFrom", ".mnuPerCategory", ".mnuChartItemsPerModel"})
    items->addAction(window.Action(QString::fromLatin1(key)));
  QMenu* cost = into->addMenu(QStringLiteral("Total Cost"));
  cost->setObjectName(QStringLiteral("ChartTotalCost"));
  for (const char* key : {"Total cost per category", ".mnuTotalCostPerLocation"})
    cost->addAction(window.Action(QString::fromLatin1(key)));
}

void AddNavigationGroup(TfrmMain& window) {
  QWidget* pane = window.NavigationPane();
  auto* layout = pane != nullptr ? qobject_cast<QBoxLayout*>(pane->layout()) : nullptr;
  if (layout == nullptr) return;
  // Before the online group when there is one, else before the stretch.
  int at = layout->count() - 1;
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* w = layout->itemAt(i)->widget();
    if (w != nullptr && w->objectName() == QLatin1String("lblOnline")) {
      at = i - 1;
      break;
    }
  }
  at = std::max(at, 0);
  auto* heading = new TInnNewStyleLabel(pane);
  heading->setObjectName(QStringLiteral("lblChart"));
  heading->SetLineStyle(TInnNewStyleLabel::LineStyle::Width);
  heading->SetCaption(QStringLiteral(".lblChart"));
  heading->setAutoFillBackground(false);
  layout->insertSpacing(at++, 4);
  layout->insertWidget(at++, heading);
  for (const char* key : {".mnuPerCategory", ".mnuTotalCostPerLocation", ".mnuItemsPerStatus",
                          ".mnuChartItemsPerManufaturer", ".mnuChartItemsPerModel"}) {
    auto* button = new QToolButton(pane);
    button->setDefaultAction(window.Action(QString::fromLatin1(key)));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setIconSize(QSize(20, 20));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->insertWidget(at++, button);
  }
}

}  // namespace

void InstallChartCommands(TfrmMain& window) {
  static const bool registered = (RegisterChartIcons(), true);
  (void)registered;
  QWidget* parent = &window;
  for (const ChartCommand& command : kChartCommands) {
    const QString sql = QString::fromLatin1(command.sql);
    QAction* action = window.AddCommand(QString::fromLatin1(command.key), QStringLiteral("chart"),
                                        [sql, parent] { ShowChart(sql, parent); });
    // A plain caption is no key to name the command by.
    if (command.key[0] != '.') action->setObjectName(QStringLiteral("mnuTotalCostPerCategory"));
  }
  window.AddCommand(QStringLiteral(".mnuSearch"), QStringLiteral("search"), [parent] { ShowSearch(parent); })
      ->setShortcut(Qt::Key_F3);
  window.AddCommand(QStringLiteral(".mnuBarCodeFind"), QStringLiteral("barcode"), [parent] { ShowBarcodeFind(parent); });
  window.AddCommand(QStringLiteral(".mnuAbout"), QStringLiteral("about"), [parent] { ShowAbout(parent); });
  for (const char* key : {".mnuSearch", ".mnuBarCodeFind", ".mnuAbout"})
    window.Action(QString::fromLatin1(key))->setShortcutContext(Qt::WindowShortcut);

  // View: ".mnuCharts" after the reports.
  if (QMenu* view = FindMenu(&window, QStringLiteral("mnuView"))) {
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
  if (QMenu* action = FindMenu(&window, QStringLiteral("mnuAction"))) {
    QAction* first = action->actions().value(1);
    action->insertAction(first, window.Action(".mnuSearch"));
  }
  if (QMenu* help = FindMenu(&window, QStringLiteral("mnuHelpMenu"))) {
    help->addSeparator();
    help->addAction(window.Action(".mnuAbout"));
  }

  // Tool bar: search and barcode search after the print command, the chart
  // button (its menu opens at the mouse) before the reports.
  if (QToolBar* bar = window.MainToolBar()) {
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
    QAction* before = nullptr;
    for (QAction* a : bar->actions())
      if (a->objectName() == QLatin1String("mnuReportButton") || (before == nullptr && a->isSeparator())) before = a;
    bar->insertAction(before, button);
    if (auto* tool = qobject_cast<QToolButton*>(bar->widgetForAction(button)))
      tool->setPopupMode(QToolButton::MenuButtonPopup);
  }

  AddNavigationGroup(window);
}

}  // namespace korvalo

// The report commands of the main window and their places.
#include "app/korvalo/report_commands.h"

#include <QCursor>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QToolButton>

#include "app/korvalo/icons.h"
#include "app/korvalo/main_window.h"
#include "app/korvalo/report_holder.h"

// Q_INIT_RESOURCE declares a function and must not be used inside a namespace, so this wrapper
// stands outside korvalo.
static void RegisterReportIcons() { Q_INIT_RESOURCE(report_icons); }

namespace korvalo {

namespace {

QAction* Add(TfrmMain& window, const char* key, const char* icon, std::function<void()> handler) {
  return window.AddCommand(QString::fromLatin1(key), QString::fromLatin1(icon), std::move(handler));
}

}  // namespace

void InstallReportCommands(TfrmMain& window) {
  // The static's initialiser runs once per process, so a later call for another window does not
  // register the icons again.
  static const bool registered = (RegisterReportIcons(), true);
  (void)registered;
  // An existing holder is reused. A new one is a child of the window, and the handlers below keep
  // its pointer, so they may run only while that holder lives.
  if (Form2 == nullptr) Form2 = new TForm2(&window);
  TForm2* holder = Form2;
  Add(window, ".mnuCostPerItem", "report", [holder] { holder->ShowReport(holder->frxReport2); });
  Add(window, ".mnuCostByCategory", "report", [holder] { holder->ShowReport(holder->frxReport1); });
  Add(window, ".mnuBarcodelist", "barcode", [holder] { holder->ShowReport(holder->frxReport5); });
  Add(window, ".mnuDataEntry", "report", [holder] { holder->ShowReport(holder->frxReport4); });
  Add(window, ".mnuInsured", "report", [holder] { holder->ShowInsured(true); });
  Add(window, ".mnuNotInsured", "report", [holder] { holder->ShowInsured(false); });

  // View: ".mnuReport" first, with the barcode list under ".mnuBarcode".
  if (QMenu* view = window.MenuNamed(QStringLiteral("mnuView"))) {
    // value(0) gives null for an empty menu, and inserting before null appends. Otherwise both
    // inserts go before the old first entry, which gives the order reports, separator, old first
    // entry.
    QAction* first = view->actions().value(0);
    auto* reports = new QMenu(QStringLiteral(".mnuReport"), view);
    reports->setObjectName(QStringLiteral("mnuReport"));
    reports->setIcon(KvIcon(QStringLiteral("report")));
    reports->addAction(window.Action(".mnuCostPerItem"));
    reports->addAction(window.Action(".mnuCostByCategory"));
    QMenu* barcode = reports->addMenu(KvIcon(QStringLiteral("barcode")), QStringLiteral(".mnuBarcode"));
    barcode->setObjectName(QStringLiteral("mnuBarcode"));
    barcode->addAction(window.Action(".mnuBarcodelist"));
    view->insertMenu(first, reports);
    view->insertSeparator(first);
  }

  // The tool bar's ".mnuReport": its menu opens at the mouse when clicked.
  if (QToolBar* bar = window.MainToolBar()) {
    // This second menu holds the same QAction objects as the View menu, so a change to an action
    // shows in both places. The commands must have been added before they are looked up here.
    auto* menu = new QMenu(&window);
    menu->setObjectName(QStringLiteral("ReportToolMenu"));
    for (const char* key : {".mnuCostPerItem", ".mnuCostByCategory", ".mnuDataEntry", ".mnuInsured", ".mnuNotInsured"})
      menu->addAction(window.Action(QString::fromLatin1(key)));
    QMenu* barcode = menu->addMenu(KvIcon(QStringLiteral("barcode")), QStringLiteral(".mnuBarcode"));
    barcode->setObjectName(QStringLiteral("mnuBarcodeTool"));
    barcode->addAction(window.Action(".mnuBarcodelist"));
    auto* button = new QAction(KvIcon(QStringLiteral("report")), QStringLiteral(".mnuReport"), &window);
    button->setObjectName(QStringLiteral("mnuReportButton"));
    button->setMenu(menu);
    QObject::connect(button, &QAction::triggered, menu, [menu] { menu->popup(QCursor::pos()); });
    // Last of the commands, before the web page behind the separator.
    QAction* before = nullptr;
    // The loop keeps the last separator it meets, and the button goes directly before it. With no
    // separator, before stays null and the button is appended.
    for (QAction* a : bar->actions())
      if (a->isSeparator()) before = a;
    bar->insertAction(before, button);
    // The tool button exists only once the action is in the bar. In this mode its arrow opens the
    // menu, while a click on the main part triggers the action and so the popup at the mouse.
    if (auto* tool = qobject_cast<QToolButton*>(bar->widgetForAction(button)))
      tool->setPopupMode(QToolButton::MenuButtonPopup);
  }

  window.AddNavigationGroup(QStringLiteral(".lblReports"), QStringList{".mnuCostByCategory", ".mnuCostPerItem"});
}

}  // namespace korvalo

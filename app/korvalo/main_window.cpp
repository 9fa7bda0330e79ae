// The main window: creation, the item list, the commands and the shut-down.
#include "app/korvalo/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "app/common/caption_translation.h"
#include "app/common/utilities.h"
#include "app/korvalo/backup_commands.h"
#include "app/korvalo/chart_commands.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/export_commands.h"
#include "app/korvalo/ftp_backup.h"
#include "app/korvalo/icons.h"
#include "app/korvalo/item_editor.h"
#include "app/korvalo/login_dialog.h"
#include "app/korvalo/lookup_list_editor.h"
#include "app/korvalo/option_commands.h"
#include "app/korvalo/panels.h"
#include "app/korvalo/preview_panel.h"
#include "app/korvalo/report_commands.h"
#include "platform/ui/grid_view.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

using kvdb::ui::FromEngineText;
using kvdb::ui::Guard;
using kvdb::ui::Guarded;
using kvdb::ui::Services;

namespace {

// The fields of the item list whose column captions are translated.
struct ColumnCaption {
  // The name the grid knows the column by, passed to ColumnOfField.
  const char* field;
  // The caption key given to TranslateText; the leading dot is part of the key.
  const char* key;
};
// SetItemListCaptions walks this table and skips a field the grid has no column for, so an entry
// may name a field that some databases lack. The order of the entries has no effect.
constexpr ColumnCaption kColumnCaptions[] = {{"ITEMNAME", ".lblITEMNAME"},
                                             {"Category", ".lblCategory"},
                                             {"SerialNumber", ".lblSerialNumber"},
                                             {"Location", ".lblLocation"},
                                             {"Status", ".lblStatus"},
                                             {"MANUFACTURER", ".lblMANUFACTURER"},
                                             {"MODEL", ".lblMODEL"},
                                             {"ENGRAVED", ".lblENGRAVED"},
                                             {"INSURED", ".lblINSURED"},
                                             {"CONDITION", ".lblCONDITION"},
                                             {"PURCHASEFROM", ".lblPURCHASEFROM"},
                                             {"PURCHASEDATE", ".lblPURCHASEDATE"},
                                             {"PURCHASEPRICE", ".lblPURCHASEPRICE"},
                                             {"ID", ".lblID"},
                                             {"WEBSITE", ".lblWebsite"},
                                             {"CURRENTPRICE", ".lblCurrentPrice"},
                                             {"CAPTION", ".lblWarranty"},
                                             {"BARCODE", ".lblBarcode"},
                                             {"QUANTITY", ".lblQuantity"},
                                             {"IMGCAPTION", ".lblPictureCaption"},
                                             {"DESCRIPTION", ".lblDescription"}};

// The columns a database without a stored layout shows, after ID, with the
// share of the grid's width each starts with.
struct FirstStartColumn {
  const char* field;
  int width;
};
// Only visibility and width are taken from here. RefreshItemList moves the ID column alone, so
// reordering these entries does not reorder the grid. With ID's 60 the widths add up to 820.
constexpr FirstStartColumn kFirstStartColumns[] = {
    {"ITEMNAME", 220}, {"Category", 140}, {"SerialNumber", 140}, {"Location", 140}, {"Status", 120}};

// The colour of the main window's panel frames (red 97, green 147, blue 228).
constexpr QRgb kPanelFrame = TInnPanel::kMainFrameColor;

// The order of the candidates is the order of preference: the first one found on the search path
// wins, and its full path is returned. An empty string means that none is installed.
QString FindProgram(std::initializer_list<const char*> candidates) {
  for (const char* name : candidates) {
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (!path.isEmpty()) return path;
  }
  return QString();
}

// Adding the content to the panel's layout also makes the panel its parent, so the splitters hold
// these frames and not the grid, the preview or the pane themselves. FitToCaptions therefore
// measures the frame around the navigation pane. The margin keeps the content off the panel's
// edge, where the frame is drawn.
TInnPanel* Framed(QWidget* content, QWidget* parent, int margin = 1) {
  auto* panel = new TInnPanel(parent);
  panel->DrawRect = true;
  panel->DrawRectColor = QColor(kPanelFrame);
  panel->setAutoFillBackground(false);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->addWidget(content);
  return panel;
}

}  // namespace

// An empty answer makes BuildActions leave the command out, and the Tools menu then has no entry
// for it.
QString FindCalculator() {
  return FindProgram({"gnome-calculator", "kcalc", "galculator", "mate-calc", "qalculate-gtk", "xcalc"});
}

QString FindTextEditor() {
  return FindProgram(
      {"gnome-text-editor", "gedit", "kate", "kwrite", "mousepad", "pluma", "xed", "featherpad", "leafpad"});
}

TStatusText::TStatusText(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TStatusText::setText(const QString& text) {
  // ItemAfterScroll sets the text on each move through the list; an unchanged text costs neither a
  // new layout nor a repaint.
  if (text == text_) return;
  text_ = text;
  // The size hint depends on the text, so the status bar has to ask for it again.
  updateGeometry();
  update();
}

QSize TStatusText::sizeHint() const {
  const QFontMetrics metrics(font());
  // The 12 pixels are the 6 left free on either side in paintEvent; change both together or the
  // text gets cut off.
  return QSize(metrics.horizontalAdvance(text_) + 12, metrics.height() + 4);
}

void TStatusText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect().adjusted(6, 0, -6, 0), Qt::AlignLeft | Qt::AlignVCenter, text_);
}

QString TfrmMain::LayoutKey(const QString& database) { return database + QStringLiteral("/frmMain.MainGrid"); }

// The order of the steps matters: actions come before the menus and bars that look them up, the
// navigation pane before the installers that add groups to it, and the status texts before the
// first refresh, which writes to them.
TfrmMain::TfrmMain(QWidget* parent) : TBasicMainForm(parent) {
  setObjectName("frmMain");
  setWindowIcon(KvIcon("korvalo"));
  resize(1100, 720);
  const QByteArray geometry = QSettings(QStringLiteral("Korvalo"), QStringLiteral("korvalo"))
                                  .value(QStringLiteral("frmMain/geometry"))
                                  .toByteArray();
  // Without a stored geometry the window keeps the 1100 by 720 set above.
  if (!geometry.isEmpty()) restoreGeometry(geometry);

  grid_ = new kvdb::ui::GridView(this);
  grid_->setObjectName("MainGrid");
  grid_->SetDataSource(&dm->dsMain);
  grid_->SetFitToWidth(true);
  grid_->SetGroupByBoxVisible(true);
  // The keys the user-field table joins by are no columns to choose.
  grid_->SetFieldsNotOffered({QStringLiteral("IITEM"), QStringLiteral("IUDF")});
  grid_->SetPageMargins(12.7, 5.08, 5.08);

  // The preview fetches pictures through this callback by item ID, and an item without picture
  // bytes answers nullopt instead of an empty array.
  preview_ = new PreviewPanel(
      &dm->dsMain,
      [](int32_t id) -> std::optional<QByteArray> {
        const Tdm::Picture picture = dm->ReadItemPicture(id);
        if (picture.bytes.empty()) return std::nullopt;
        // This constructor copies the bytes, which is needed because the picture is a local that
        // ends with the call.
        return QByteArray(picture.bytes.data(), qsizetype(picture.bytes.size()));
      },
      this);

  // BuildMenus and BuildToolBars find their commands through Action(), so the actions must exist
  // first.
  BuildActions();
  BuildMenus();
  BuildToolBars();

  // Must be set before the installers below run: AddNavigationGroup silently does nothing while
  // navigation_ is null.
  navigation_ = BuildNavigationPane();
  InstallReportCommands(*this);
  InstallChartCommands(*this);
  InstallOptionCommands(*this);
  InstallExportCommands(*this);
  grid_splitter_ = new QSplitter(Qt::Vertical, this);
  grid_splitter_->addWidget(Framed(grid_, grid_splitter_));
  grid_splitter_->addWidget(Framed(preview_, grid_splitter_));
  // When the window grows, the grid takes three parts of the extra height and the preview one.
  grid_splitter_->setStretchFactor(0, 3);
  grid_splitter_->setStretchFactor(1, 1);
  grid_splitter_->setChildrenCollapsible(false);
  main_splitter_ = new QSplitter(Qt::Horizontal, this);
  main_splitter_->addWidget(Framed(navigation_, main_splitter_));
  main_splitter_->addWidget(grid_splitter_);
  main_splitter_->setStretchFactor(0, 0);
  main_splitter_->setStretchFactor(1, 1);
  main_splitter_->setChildrenCollapsible(false);
  auto* central = new QWidget(this);
  auto* central_layout = new QVBoxLayout(central);
  central_layout->setContentsMargins(4, 4, 4, 0);
  central_layout->addWidget(main_splitter_);
  setCentralWidget(central);
  // Starting sizes only: 190 and 910 make up the default width of 1100, and the splitter scales
  // them to the space it really has.
  main_splitter_->setSizes({190, 910});
  grid_splitter_->setSizes({460, 220});

  // The first text holds the record position and gets the wider minimum; the last one has the
  // stretch factor and fills the rest of the bar.
  for (int i = 0; i < 3; ++i) {
    status_[i] = new TStatusText(QStringLiteral(".."), this);
    status_[i]->setObjectName(QStringLiteral("StatusText%1").arg(i));
    status_[i]->setMinimumWidth(i == 0 ? 120 : 60);
    statusBar()->addWidget(status_[i], i == 2 ? 1 : 0);
  }

  connect(grid_, &kvdb::ui::GridView::recordActivated, this, Guard([this] { OpenItem(); }));
  grid_->TreeView()->setContextMenuPolicy(Qt::CustomContextMenu);
  // For a scroll area the requested position is in viewport coordinates, so it is mapped from the
  // viewport and not from the tree view.
  connect(grid_->TreeView(), &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { grid_menu_->popup(grid_->TreeView()->viewport()->mapToGlobal(at)); });

  // Creation: the layout-missing flag is decided once, for the whole run.
  layout_missing_ = !kvdb::ui::GridView::HasStoredLayout(LayoutKey(FromEngineText(dm->CurrentDatabase())));
  // Reads layout_missing_, so the flag has to be decided before this call. list_built_ is still
  // false here, so no layout is saved first.
  RefreshItemList();
  // Hooked up after the first refresh, which updates the status text itself. The handler captures
  // this window, while the query belongs to the data module, so the destructor has to remove it.
  dm->qryMain.AfterScroll = [this](kvdb::db::TDataSet&) { ItemAfterScroll(); };
  ItemAfterScroll();
  setWindowTitle(QStringLiteral("Korvalo"));
}

// main destroys the window before it frees the data module, so the query and the data source can
// still be detached here.
TfrmMain::~TfrmMain() {
  if (dm != nullptr) {
    // After a normal shut-down FormClose has stored the grid layout already, and this call only
    // writes the window geometry again. It goes through Guarded because an exception leaving a
    // destructor would terminate the program.
    Guarded([&] { StoreLayout(); });
    dm->qryMain.AfterScroll = nullptr;
  }
  // The grid and the preview let go of the data source before the window's
  // children go.
  grid_->SetDataSource(nullptr);
}

// DatabaseSwitched calls this too, so that the window title and the print title follow the
// database now open.
void TfrmMain::OnShow() {
  setWindowTitle(QStringLiteral("Korvalo [ ") + FromEngineText(dm->CurrentDatabase()) + QStringLiteral(" ]"));
  // The printed list names its database at the head of every page.
  grid_->SetPrintTitle(windowTitle());
}

// Fitting measures the captions as they stand, so it runs after the base class has handled the
// event.
void TfrmMain::showEvent(QShowEvent* event) {
  TBasicMainForm::showEvent(event);
  FitToCaptions();
}

// Widens the navigation pane at the expense of the grid, then the window if the tool bars need it.
// With sizes of 190 and 910 and a pane that wants 240, the splitter gets 240 and 860, so the total
// stays the same.
void TfrmMain::FitToCaptions() {
  QList<int> sizes = main_splitter_->sizes();
  const int pane = main_splitter_->widget(0)->sizeHint().width();
  if (sizes.size() == 2 && sizes[0] < pane) {
    // The grid side gives up what the pane gains, but does not go below zero in a very narrow
    // window.
    sizes[1] = std::max(0, sizes[1] - (pane - sizes[0]));
    sizes[0] = pane;
    main_splitter_->setSizes(sizes);
  }
  // Keeps the user from dragging the splitter until the captions are cut off.
  main_splitter_->widget(0)->setMinimumWidth(pane);
  // The tool bars share one row; the window grows until they fit in it
  // rather than hiding commands behind the row's extension button.
  int bars = 0;
  for (QToolBar* bar : {tool_bar_, navigator_bar_}) bars += bar->sizeHint().width();
  // What the window needs beside its central widget; the tool bars have to fit in addition to it.
  const int frame = width() - centralWidget()->width();
  const int wanted = bars + frame + 2 * style()->pixelMetric(QStyle::PM_ToolBarHandleExtent) + 16;
  // The window only grows here; a wider one, such as a restored size, is left alone.
  if (width() < wanted) resize(wanted, height());
}

// The key serves three purposes: it is the caption until translation, the object name without its
// dot, and the lower-case lookup key. ".mnuRefresh" gives the object name "mnuRefresh" and the map
// key ".mnurefresh". Adding a key twice makes Action() answer the later command, while
// action_order_ keeps both.
QAction* TfrmMain::MakeAction(const QString& key, const QString& icon, const std::function<void()>& handler) {
  auto* action = new QAction(key, this);
  action->setObjectName(key.mid(1));
  if (!icon.isEmpty()) action->setIcon(KvIcon(icon));
  connect(action, &QAction::triggered, this, Guard(handler));
  actions_.insert(key.toLower(), action);
  action_order_.push_back(action);
  return action;
}

// Keys are stored in lower case, so the lookup ignores case. Null is a normal answer, for instance
// for the calculator when none is installed, and callers must expect it for such commands.
QAction* TfrmMain::Action(const QString& key) const { return actions_.value(key.toLower(), nullptr); }
QList<QAction*> TfrmMain::Actions() const { return action_order_; }

void TfrmMain::BuildActions() {
  // The record commands below copy this pointer, so the data module must stay in place as long as
  // the window lives.
  auto* data = &dm->qryMain;
  MakeAction(".mnuChangePassword", "password", [] { ChangePassword(); });
  MakeAction(".mnuClose", "close", [this] { close(); });
  MakeAction(".mnuRefresh", "refresh", [this] { RefreshItemList(); })->setShortcut(Qt::Key_F5);
  // The handler looks its action up by key when it runs, because the local variable has no value
  // yet while the lambda is being built.
  QAction* grouping = MakeAction(".mnuGrupping", "grouping",
                                 [this] { grid_->SetGroupByBoxVisible(Action(".mnuGrupping")->isChecked()); });
  grouping->setCheckable(true);
  // Matches the group-by box the constructor made visible. setChecked does not emit triggered, so
  // the handler does not run here.
  grouping->setChecked(true);
  MakeAction(".mnuFieldPicker", "columns", [this] { grid_->ShowColumnChooser(); });
  MakeAction(".mnuFirst", "first", [data] { data->First(); });
  MakeAction(".mnuNext", "next", [data] { data->Next(); });
  MakeAction(".mnuPrior", "prior", [data] { data->Prior(); });
  MakeAction(".mnuLast", "last", [data] { data->Last(); });
  MakeAction(".mnuAddNewItem", "new_item", [this] {
    NewItem();
  })->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_N), QKeySequence(Qt::Key_Insert)});
  MakeAction(".mnuOpenItem", "open_item", [this] { OpenItem(); });
  MakeAction(".mnuDeleteItem", "delete_item", [this] { DeleteItem(); })->setShortcut(Qt::Key_Delete);
  // The lookup commands pass the table and the field to edit. They usually share a name; the
  // warranty list is the exception, with the field CAPTION.
  MakeAction(".mnuCondition", "", [this] { EditLookup("CONDITION", "CONDITION"); });
  MakeAction(".mnuCategory", "", [this] { EditLookup("CATEGORY", "CATEGORY"); });
  MakeAction(".mnuLocation", "", [this] { EditLookup("LOCATION", "LOCATION"); });
  MakeAction(".mnuStatus", "", [this] { EditLookup("STATUS", "STATUS"); });
  // The key's spelling is repeated in BuildMenus. Changing it in one place only would drop the
  // entry from the menu without an error, since missing keys are skipped there.
  MakeAction(".mnuWarrenty", "", [this] { EditLookup("WARRANTY", "CAPTION"); });
  MakeAction(".mnuExportToExcel", "excel", [this] { ExportToExcel(); });
  MakeAction(".mnuGroupByCategory", "", [this] { GroupByField("Category"); });
  MakeAction(".mnuGroupByManufacturer", "", [this] { GroupByField("MANUFACTURER"); });
  MakeAction(".mnuGroupByStatus", "", [this] { GroupByField("STATUS"); });
  MakeAction(".mnuGroupByLocation", "", [this] { GroupByField("LOCATION"); });
  MakeAction(".mnuGroupByCondition", "", [this] { GroupByField("CONDITION"); });
  // Searched once while the window is built and copied into the handler, so a program installed
  // later is offered from the next start on.
  const QString calculator = FindCalculator();
  if (!calculator.isEmpty())
    MakeAction(".mnuCalculator", "", [calculator] {
      if (!Services().StartProgram(calculator, {})) Services().ShowError(QStringLiteral("Cannot start ") + calculator);
    });
  const QString editor = FindTextEditor();
  if (!editor.isEmpty())
    MakeAction(".mnuNotepad", "", [editor] {
      if (!Services().StartProgram(editor, {})) Services().ShowError(QStringLiteral("Cannot start ") + editor);
    });
  MakeAction(".mnuCreateBackup", "backup", [] { RunBackupCommand(dm->KVDBDatabase1); });
  MakeAction(".mnuRestore", "restore", [this] {
    RunRestoreCommand(dm->KVDBDatabase1);
    // The item list is closed now: the grid and the status show that.
    grid_->Reload();
    // With the query closed the status text shows record 0 of 0.
    ItemAfterScroll();
  });
  MakeAction(".mnuPrintGrid", "print", [this] { grid_->PrintPreview(); });
  MakeAction(".mnuKorvaloOnTheWEB", "web", [] { OpenURL(kProductWeb); });
  MakeAction(".mnuOnlineSupport", "web", [] { OpenURL(kProductWeb); });
  MakeAction(".mnuSendMailToSupport", "", [] { SendMail(kSupportMail); });
  MakeAction(".mnuHelp", "", [] {
    bool call_help = false;
    HtmlHelp().HelpHandler(HELP_FINDER, 0, call_help);
  })->setShortcut(Qt::Key_F1);
  // The maker's and the product's web pages are captioned with their addresses.
  auto* maker = new QAction(QString::fromLatin1(kMakerWeb), this);
  // Built without MakeAction because the caption is an address and not a caption key with a
  // leading dot.
  maker->setObjectName("mnuMakerWeb");
  connect(maker, &QAction::triggered, this, Guard([] { OpenURL(kMakerWeb); }));
  // The map key has no dot and is already in lower case; the menus and bars read it directly from
  // actions_, where the case has to match.
  actions_.insert(QStringLiteral("makerweb"), maker);
  action_order_.push_back(maker);
  auto* product = new QAction(KvIcon("web"), QString::fromLatin1(kProductWeb), this);
  product->setObjectName("mnuProductWeb");
  connect(product, &QAction::triggered, this, Guard([] { OpenURL(kProductWeb); }));
  actions_.insert(QStringLiteral("productweb"), product);
  action_order_.push_back(product);
  // Reaches the commands made so far; those added later through AddCommand do not pass through
  // this loop.
  for (QAction* a : action_order_) a->setShortcutContext(Qt::WindowShortcut);
}

// The captions set here are keys, and the object names are what MenuNamed searches for.
void TfrmMain::BuildMenus() {
  QMenuBar* bar = menuBar();
  // A command the window does not offer is left out, so optional commands need no test at each
  // place.
  auto add = [this](QMenu* menu, const char* key) {
    if (QAction* a = Action(QString::fromLatin1(key))) menu->addAction(a);
  };
  QMenu* file = bar->addMenu(QStringLiteral(".mnuFile"));
  file->setObjectName("mnuFile");
  add(file, ".mnuChangePassword");
  if (!file->isEmpty()) file->addSeparator();
  add(file, ".mnuClose");

  QMenu* view = bar->addMenu(QStringLiteral(".mnuView"));
  view->setObjectName("mnuView");
  add(view, ".mnuGrupping");
  add(view, ".mnuFieldPicker");
  view->addSeparator();
  add(view, ".mnuRefresh");

  QMenu* record = bar->addMenu(QStringLiteral(".mnuRecord"));
  record->setObjectName("mnuRecord");
  for (const char* key : {".mnuFirst", ".mnuNext", ".mnuPrior", ".mnuLast"}) add(record, key);

  QMenu* action = bar->addMenu(QStringLiteral(".mnuAction"));
  action->setObjectName("mnuAction");
  add(action, ".mnuExportToExcel");
  add(action, ".mnuDeleteItem");
  QMenu* lookups = action->addMenu(QStringLiteral(".mnuLookupItems"));
  lookups->setObjectName("mnuLookupItems");
  for (const char* key : {".mnuCondition", ".mnuCategory", ".mnuLocation", ".mnuStatus", ".mnuWarrenty"})
    add(lookups, key);

  QMenu* tools = bar->addMenu(QStringLiteral(".mnuTools"));
  tools->setObjectName("mnuTools");
  add(tools, ".mnuCalculator");
  add(tools, ".mnuNotepad");
  // With neither a calculator nor a text editor the menu is still empty, and a separator would
  // stand at its top.
  if (!tools->isEmpty()) tools->addSeparator();
  QMenu* backup = tools->addMenu(KvIcon("backup"), QStringLiteral(".mnuBackup"));
  backup->setObjectName("mnuBackup");
  add(backup, ".mnuCreateBackup");
  add(backup, ".mnuRestore");

  QMenu* help = bar->addMenu(QStringLiteral(".mnuHelp"));
  // Differs from the pattern of the other menus because "mnuHelp" is already the object name of
  // the help command.
  help->setObjectName("mnuHelpMenu");
  add(help, ".mnuHelp");
  help->addAction(actions_.value("makerweb"));
  add(help, ".mnuKorvaloOnTheWEB");
  add(help, ".mnuSendMailToSupport");

  // Hangs on no menu bar; the constructor opens it on a right-click in the grid.
  grid_menu_ = new QMenu(this);
  grid_menu_->setObjectName("GridPopupMenu");
  add(grid_menu_, ".mnuAddNewItem");
  add(grid_menu_, ".mnuOpenItem");
  add(grid_menu_, ".mnuDeleteItem");
  grid_menu_->addSeparator();
  add(grid_menu_, ".mnuExportToExcel");
  grid_menu_->addSeparator();
  QMenu* group_by = grid_menu_->addMenu(KvIcon("grouping"), QStringLiteral(".mnuGroupBy"));
  for (const char* key : {".mnuGroupByCategory", ".mnuGroupByManufacturer", ".mnuGroupByStatus", ".mnuGroupByLocation",
                          ".mnuGroupByCondition"})
    add(group_by, key);
}

void TfrmMain::BuildToolBars() {
  tool_bar_ = addToolBar(QStringLiteral("Main"));
  tool_bar_->setObjectName("MainToolBar");
  tool_bar_->setMovable(false);
  tool_bar_->setIconSize(QSize(32, 32));
  tool_bar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  // The keys used in both bars are created unconditionally in BuildActions, so these lookups do
  // not answer null.
  tool_bar_->addAction(Action(".mnuAddNewItem"));
  tool_bar_->addAction(Action(".mnuPrintGrid"));
  tool_bar_->addAction(Action(".mnuExportToExcel"));
  tool_bar_->addAction(Action(".mnuRefresh"));
  tool_bar_->addSeparator();
  tool_bar_->addAction(actions_.value("productweb"));

  // The database navigator over the item list.
  navigator_bar_ = addToolBar(QStringLiteral("Navigator"));
  navigator_bar_->setObjectName("NavigatorBar");
  navigator_bar_->setMovable(false);
  navigator_bar_->setIconSize(QSize(20, 20));
  navigator_bar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  for (const char* key : {".mnuFirst", ".mnuPrior", ".mnuNext", ".mnuLast"})
    navigator_bar_->addAction(Action(QString::fromLatin1(key)));
}

// Each insertion moves the place on by one, so the answer is the place plus two plus the number of
// commands. Two commands put in at 0 give spacing at 0, the heading at 1 and buttons at 2 and 3,
// and the answer is 4.
int TfrmMain::InsertNavigationGroup(QBoxLayout* layout, int at, const QString& heading_key,
                                    const QList<QAction*>& commands) {
  // The layout must already be installed on the pane, which becomes the parent of the heading and
  // the buttons.
  QWidget* pane = layout->parentWidget();
  auto* heading = new TInnNewStyleLabel(pane);
  heading->setObjectName(heading_key.mid(1));
  heading->SetLineStyle(TInnNewStyleLabel::LineStyle::Width);
  heading->SetCaption(heading_key);
  heading->setAutoFillBackground(false);
  layout->insertSpacing(at++, 4);
  layout->insertWidget(at++, heading);
  for (QAction* a : commands) {
    auto* button = new QToolButton(pane);
    // The button takes its text, icon and state from the action, so a later change of the action,
    // such as a translated caption, shows on the button too.
    button->setDefaultAction(a);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setIconSize(QSize(20, 20));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->insertWidget(at++, button);
  }
  return at;
}

// The pane starts with spacing at 0, the item heading at 1, its buttons at 2 and 3, the online
// spacing at 4 and its heading at 5. The first added group therefore goes in at 4; with two
// commands it moves the online heading to 9, and the next group goes in at 8. Added groups thus
// stand in the order of the calls.
void TfrmMain::AddNavigationGroup(const QString& heading_key, const QStringList& command_keys) {
  // Before the pane exists there is no layout, and the call has no effect.
  auto* layout = qobject_cast<QBoxLayout*>(navigation_ != nullptr ? navigation_->layout() : nullptr);
  if (layout == nullptr) return;
  // Before the online group's spacing when there is one, else before the stretch.
  int at = layout->count() - 1;
  for (int i = 0; i < layout->count(); ++i) {
    // Spacings and the stretch are layout items without a widget, hence the null test.
    QWidget* w = layout->itemAt(i)->widget();
    if (w != nullptr && w->objectName() == QLatin1String("lblOnline")) {
      // One back from the heading is the spacing that InsertNavigationGroup put in front of it,
      // and it has to stay with the online group.
      at = i - 1;
      break;
    }
  }
  QList<QAction*> commands;
  for (const QString& key : command_keys)
    if (QAction* a = Action(key)) commands << a;
  // An empty layout gives -1 as the place, which is raised to 0 here.
  InsertNavigationGroup(layout, std::max(at, 0), heading_key, commands);
}

// findChildren searches the whole tree of children, so submenus such as "mnuLookupItems" are found
// as well.
QMenu* TfrmMain::MenuNamed(const QString& name) const {
  for (QMenu* menu : findChildren<QMenu*>())
    if (menu->objectName() == name) return menu;
  return nullptr;
}

QWidget* TfrmMain::BuildNavigationPane() {
  auto* pane = new QWidget(this);
  pane->setObjectName("NavigationPane");
  // Without this the pane would not paint the window colour set in its palette below.
  pane->setAutoFillBackground(true);
  QPalette colors = pane->palette();
  colors.setColor(QPalette::Window, QColor(0xF4F7FC));
  pane->setPalette(colors);
  auto* layout = new QVBoxLayout(pane);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(2);
  auto group = [&](const char* caption, std::initializer_list<QAction*> entries) {
    QList<QAction*> commands;
    for (QAction* a : entries)
      if (a != nullptr) commands << a;
    // Appends at the end of the layout; a group without any command gets no heading either.
    if (!commands.isEmpty()) InsertNavigationGroup(layout, layout->count(), QString::fromLatin1(caption), commands);
  };
  group(".lblItem", {Action(".mnuAddNewItem"), Action(".mnuDeleteItem")});
  group(".lblOnline", {Action(".mnuOnlineSupport"), actions_.value("productweb")});
  // Has to stay the last item: it pushes the groups to the top, and AddNavigationGroup counts on
  // it when there is no online group.
  layout->addStretch(1);
  pane->setMinimumWidth(170);
  return pane;
}

TStatusText* TfrmMain::StatusText(int index) const { return index >= 0 && index < 3 ? status_[index] : nullptr; }

// Answers 0 when the list is closed or empty or the ID is null. DeleteItem and RefreshKeeping take
// 0 as "no item".
int32_t TfrmMain::CurrentItemId() const {
  auto& data = dm->qryMain;
  if (!data.Active() || data.IsEmpty()) return 0;
  kvdb::db::TField* id = data.FindField("ID");
  return id != nullptr && !id->IsNull() ? id->AsInteger() : 0;
}

// Saves the present columns, reopens the query, rebuilds the columns and then applies either the
// first-start columns or the stored layout. The key comes from the database open now, which is why
// DatabaseSwitched clears list_built_ before it calls this.
void TfrmMain::RefreshItemList() {
  const QString key = LayoutKey(FromEngineText(dm->CurrentDatabase()));
  // A refresh keeps what the user made of the columns in this run.
  const bool had_columns = list_built_;
  // Has to come before the rebuild; the restore further down reads the layout back under the same
  // key.
  if (had_columns) grid_->SaveLayout(key);
  grid_->BeginUpdate();
  try {
    // Closing and opening again runs the query anew, so changes made in other windows appear in
    // the list.
    dm->qryMain.Close();
    dm->qryMain.Open();
    grid_->RebuildColumns();
    // Applies to the first build only. Later refreshes have just saved a layout and restore it,
    // even though layout_missing_ stays set.
    if (layout_missing_ && !had_columns) {
      // Everything is hidden first, so that columns outside the first-start set stay out of view
      // until the user picks them.
      for (int c = 0; c < grid_->ColumnCount(); ++c) grid_->SetColumnVisible(c, false);
      if (int id = grid_->ColumnOfField("ID"); id >= 0) {
        grid_->SetColumnVisible(id, true);
        grid_->MoveColumn(id, 0);
        grid_->SetColumnWidth(id, 60);
      }
      for (const FirstStartColumn& first : kFirstStartColumns) {
        if (int c = grid_->ColumnOfField(first.field); c >= 0) {
          grid_->SetColumnVisible(c, true);
          grid_->SetColumnWidth(c, first.width);
        }
      }
    } else {
      grid_->RestoreLayout(key);
    }
    SetItemListCaptions();
    // Set only after all steps have succeeded. If the first build fails, the next refresh does not
    // save its half-built columns as the layout.
    list_built_ = true;
  } catch (...) {
    // BeginUpdate needs its counterpart on this path as well; the error then goes on to the
    // caller.
    grid_->EndUpdate();
    throw;
  }
  grid_->EndUpdate();
  // A grouped list opens at its first group.
  if (!grid_->GroupColumns().empty()) grid_->TreeView()->scrollToTop();
  // The handler on the query is not yet hooked up during the first refresh, so the status text is
  // written explicitly.
  ItemAfterScroll();
}

void TfrmMain::SetItemListCaptions() {
  for (const ColumnCaption& c : kColumnCaptions)
    if (int column = grid_->ColumnOfField(c.field); column >= 0)
      grid_->SetColumnCaption(column, TranslateText(QString::fromLatin1(c.key)));
}

// A closed or empty list shows 0 for both numbers. On the third of 25 records the caption is
// filled with "3" and "25", in that order.
void TfrmMain::ItemAfterScroll() {
  auto& data = dm->qryMain;
  int32_t number = 0;
  int32_t count = 0;
  if (data.Active() && !data.IsEmpty()) {
    number = data.RecNo();
    count = data.RecordCount();
  }
  status_[0]->setText(FormatCaption(TranslateText(QStringLiteral(".lblRecordXofY")),
                                    {QString::number(number), QString::number(count)}));
}

// The ID is tried first because the item may stand on another row after an edit. The row is only
// the fallback, and with neither the cursor stays where the refresh left it.
void TfrmMain::RefreshKeeping(int32_t id, int32_t row) {
  RefreshItemList();
  auto& data = dm->qryMain;
  if (!data.Active() || data.IsEmpty()) return;
  if (id > 0 && data.Locate("ID", {kvdb::db::Value(id)}, 0)) return;
  if (row > 0) {
    data.First();
    // Rows count from 1, so row 5 is four steps from the first. After the last of 10 items is
    // deleted, row 10 asks for nine steps and ends on the ninth, now the last.
    data.MoveBy(row - 1);
  }
}

void TfrmMain::NewItem() {
  // Read before the editor opens, since the refresh afterwards loses the position; 0 means there
  // is no row to go back to.
  const int32_t row = dm->qryMain.Active() && !dm->qryMain.IsEmpty() ? dm->qryMain.RecNo() : 0;
  // The -1 asks for a new item. A negative answer brings no new ID, and the list then returns to
  // the current item.
  const int32_t id = ShowItem(*dm, -1);
  // The list shows the new item, on its row.
  RefreshKeeping(id >= 0 ? id : CurrentItemId(), row);
}

void TfrmMain::OpenItem() {
  const int32_t id = CurrentItemId();
  const int32_t row = dm->qryMain.Active() && !dm->qryMain.IsEmpty() ? dm->qryMain.RecNo() : 0;
  ShowItem(*dm, id);
  RefreshKeeping(id, row);
}

void TfrmMain::DeleteItem() {
  // An empty list has nothing to delete: no question then.
  const int32_t id = CurrentItemId();
  if (id == 0) return;
  if (!Services().Confirm(TranslateText(QStringLiteral(".lblDeleteSelected")))) return;
  // Must be read before the deletion, while the cursor is still on the item.
  const int32_t row = dm->qryMain.RecNo();
  dm->DeleteItem(id);
  // The row that took the deleted one's place.
  RefreshKeeping(0, row);
}

void TfrmMain::EditLookup(const char* table, const char* field) {
  const int32_t id = CurrentItemId();
  const int32_t row = dm->qryMain.Active() && !dm->qryMain.IsEmpty() ? dm->qryMain.RecNo() : 0;
  EditLookupList(*dm, table, field);
  // Renamed or deleted entries show in the list at once.
  RefreshKeeping(id, row);
}

void TfrmMain::ExportToExcel() {
  auto chosen = Services().SaveFileName(TranslateText(QStringLiteral(".mnuExportToExcel")), QString(),
                                        TranslateText(QStringLiteral(".lblExcelFiles")));
  // No choice and an empty name both end the command without writing a file.
  if (!chosen || chosen->isEmpty()) return;
  QString file = *chosen;
  // Only a name without any suffix is completed: "stock" becomes "stock.xlsx", while "stock.v2"
  // stays as it is.
  if (QFileInfo(file).suffix().isEmpty()) file += QStringLiteral(".xlsx");
  grid_->ExportToXlsx(file);
}

void TfrmMain::GroupByField(const char* field) {
  const int column = grid_->ColumnOfField(field);
  // A field the item list does not contain leaves the grouping unchanged.
  if (column < 0) return;
  grid_->GroupBy(column, 0);
}

// Runs from FormClose and again from the destructor. The geometry is written each time, the grid
// layout once.
void TfrmMain::StoreLayout() {
  // The window's size and place are kept with the layout, for the next run.
  QSettings(QStringLiteral("Korvalo"), QStringLiteral("korvalo"))
      .setValue(QStringLiteral("frmMain/geometry"), saveGeometry());
  // A grid without columns is not saved, since that would replace a stored layout with an empty
  // one.
  if (layout_stored_ || grid_->ColumnCount() == 0) return;
  grid_->SaveLayout(LayoutKey(FromEngineText(dm->CurrentDatabase())));
  layout_stored_ = true;
}

void TfrmMain::FormClose() {
  // Further attempts to close the window while the shut-down is under way do nothing.
  if (closing_) return;
  closing_ = true;
  // Comes before the backup step, because that step ends the program.
  StoreLayout();
  RunFtpBackup(*this);
}

// Called when the data module is already on the new database while the grid still has the columns
// of the previous one.
void TfrmMain::DatabaseSwitched(const QString& previous_database) {
  const QString current = FromEngineText(dm->CurrentDatabase());
  if (current != previous_database) {
    // The old columns go under the old database's key; the refresh below would otherwise have no
    // chance to keep them.
    if (list_built_ && grid_->ColumnCount() > 0) grid_->SaveLayout(LayoutKey(previous_database));
    // Keeps RefreshItemList from saving the old columns under the new database's key.
    list_built_ = false;
    // Decided anew for the new database, before the refresh that chooses between first-start
    // columns and a stored layout by it.
    layout_missing_ = !kvdb::ui::GridView::HasStoredLayout(LayoutKey(current));
  }
  OnShow();
  RefreshItemList();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  // The window is never closed this way: the shut-down ends the program.
  event->ignore();
  // The Close command arrives here too, since it calls close(). The window object itself goes
  // later, when main resets it after the event loop has ended.
  Guarded([&] { FormClose(); });
}

}  // namespace korvalo

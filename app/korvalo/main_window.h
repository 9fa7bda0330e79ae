// TfrmMain: the program's main window. The item list of the open database in
// the grouping grid, the current item's preview below it, and the commands
// through the menu bar, the tool bars, the navigation pane on the left, the
// grid's pop-up menu and short-cut keys. Only commands whose windows exist
// are offered: no entry does nothing.
//
// The grid's layout is kept per database in the program's QSettings under
// "<database>/frmMain.MainGrid". A database without a stored layout starts
// with the columns ID, ITEMNAME, category, SERIALNUMBER, LOCATION and STATUS.
//
// Closing the window is the program's shut-down: the layout is stored and the
// program ends once that is done, leaving no hidden window or process.
#pragma once
#include <QAction>
#include <QMap>
#include <QString>
#include <memory>

#include "app/common/basic_form.h"

class QLabel;
class QMenu;
class QSplitter;
class QToolBar;

namespace kvdb::ui {
class GridView;
}

class QBoxLayout;

namespace korvalo {

class PreviewPanel;
class TInnPanel;

// A static text of the status bar. Not a label: its texts are no caption keys
// and the translation walk passes it by.
class TStatusText : public QWidget {
 public:
  explicit TStatusText(const QString& text, QWidget* parent = nullptr);
  QString text() const { return text_; }
  void setText(const QString& text);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

class TfrmMain : public TBasicMainForm {
  Q_OBJECT

 public:
  // FormCreate: needs the data module with its database open.
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;

  // Rebuilds the grid from a freshly opened item list.
  void RefreshItemList();
  // The status bar's record position.
  void ItemAfterScroll();
  // The translated captions of the item list's known columns.
  void SetItemListCaptions();

  // The command named by its caption key (".mnuRefresh"), or null when the
  // window does not offer it.
  QAction* Action(const QString& key) const;
  // Every command the window offers.
  QList<QAction*> Actions() const;
  // Adds a command that another unit builds (the reports).
  QAction* AddCommand(const QString& key, const QString& icon, const std::function<void()>& handler) {
    return MakeAction(key, icon, handler);
  }

  kvdb::ui::GridView* Grid() const { return grid_; }
  PreviewPanel* Preview() const { return preview_; }
  TStatusText* StatusText(int index) const;
  QMenu* GridPopupMenu() const { return grid_menu_; }
  QWidget* NavigationPane() const { return navigation_; }
  // The menu whose object name is `name` ("mnuView"), or null.
  QMenu* MenuNamed(const QString& name) const;
  // A navigation pane group of commands another unit adds (the reports, the
  // charts): a heading and a button per command, before the online group.
  void AddNavigationGroup(const QString& heading_key, const QStringList& command_keys);
  QToolBar* MainToolBar() const { return tool_bar_; }
  bool LayoutMissing() const { return layout_missing_; }
  // The QSettings key of the grid layout of the database `database`.
  static QString LayoutKey(const QString& database);

  // The addresses the Help menu and the tool bar open.
  static constexpr const char* kProductWeb = "www.korvalo.org";
  static constexpr const char* kMakerWeb = "www.korvalo.org/about";
  static constexpr const char* kSupportMail = "support@korvalo.org";

  // After the database selection: the layout of `previous_database` is
  // kept, and the title and the item list follow the database now open.
  void DatabaseSwitched(const QString& previous_database);

  // The shut-down: stores the layout, then the backup at shut-down (when an
  // FTP server is set) ends the program.
  void FormClose();

 protected:
  void OnShow() override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QAction* MakeAction(const QString& key, const QString& icon, const std::function<void()>& handler);
  void BuildActions();
  // After the captions are translated: the navigation pane as wide as its
  // widest entry and the window as wide as its tool bars.
  void FitToCaptions();
  void BuildMenus();
  void BuildToolBars();
  QWidget* BuildNavigationPane();
  // Puts a heading and a button per command at `at` of the navigation pane's
  // layout; answers the place after them.
  static int InsertNavigationGroup(QBoxLayout* layout, int at, const QString& heading_key,
                                   const QList<QAction*>& commands);
  void NewItem();
  void OpenItem();
  void DeleteItem();
  void EditLookup(const char* table, const char* field);
  // Refreshes the list and goes back to the item `id` (when it is still
  // there) or else to the row at `row` (1-based, the last when past it).
  void RefreshKeeping(int32_t id, int32_t row);
  void ExportToExcel();
  void GroupByField(const char* field);
  void StoreLayout();
  int32_t CurrentItemId() const;

  kvdb::ui::GridView* grid_ = nullptr;
  PreviewPanel* preview_ = nullptr;
  QWidget* navigation_ = nullptr;
  QToolBar* tool_bar_ = nullptr;
  QToolBar* navigator_bar_ = nullptr;
  QMenu* grid_menu_ = nullptr;
  QSplitter* main_splitter_ = nullptr;
  QSplitter* grid_splitter_ = nullptr;
  TStatusText* status_[3] = {};
  QMap<QString, QAction*> actions_;
  QList<QAction*> action_order_;
  bool layout_missing_ = false;
  bool layout_stored_ = false;
  bool list_built_ = false;  // the first refresh is done
  bool closing_ = false;
};

// The desktop's calculator and text editor, when one is installed (empty
// when none is).
QString FindCalculator();
QString FindTextEditor();

}  // namespace korvalo

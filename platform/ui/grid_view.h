// GridView: the grouping grid over a dataset (through a TDataSource).
//
// It shows one column per field of the dataset (visible or hidden, with a
// caption, a width and a place in the column order), sorts by one column
// (a click on its header; ascending, then descending; stable; numbers and
// dates by value, text by the user's locale), and groups by one or more
// columns: group rows read "<caption>: <value> (<count>)", nest one level
// per grouping column and expand and collapse. Above the grid, the group-by
// strip shows the grouping columns in their order: a header dropped there,
// or "Group by this column" in the header's menu, adds a level; a strip
// button's menu removes it or moves it. The column chooser lists the hidden
// columns and shows them again.
//
// The rows are read once per Reload through TDataSet::ForEachRecord, which
// neither moves the dataset nor tells its data links, so a reload never
// scrolls the dataset. The grid's current row follows the dataset's current
// record (expanding its group and scrolling it into view) and the dataset
// follows the grid's current row.
//
// The layout (columns, order, widths, visibility, grouping, sorting) is kept
// in QSettings under a key the caller gives; a stored layout that names
// columns the dataset no longer has is applied to the columns it does have.
// The grid prints (preview, or straight to a QPrinter/QPdfWriter) and exports
// to .xlsx as shown: visible columns in their order, groups, sorting.
#pragma once
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/data_source.h"

class QPrinter;

class QImage;
class QMenu;
class QPageLayout;
class QPagedPaintDevice;
class QPainter;
class QSettings;
class QTreeView;

namespace kvdb::ui {

class GridModel;
class GroupByStrip;

// A failure of the export or of the layout store, with its message.
class EGridError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GridView : public QWidget {
  Q_OBJECT

 public:
  explicit GridView(QWidget* parent = nullptr);
  ~GridView() override;

  // ---- data ----
  // Follows the dataset of `source` (null: none); the source must outlive
  // the grid or be taken away first.
  void SetDataSource(db::TDataSource* source);
  db::TDataSource* DataSource() const;
  db::TDataSet* DataSet() const;
  // Removes every column (the grid shows nothing until RebuildColumns).
  void ClearColumns();
  // One column per field of the open dataset, in field order, all visible,
  // captioned with the field's display label; the rows are read too.
  void RebuildColumns();
  // Reads every record again (columns, grouping and sorting stay), without
  // moving the dataset or firing its events; the current row is the
  // dataset's current record.
  void Reload();
  // While an update is open, changes of columns, grouping and sorting only
  // collect; EndUpdate builds the rows once.
  void BeginUpdate();
  void EndUpdate();

  // ---- columns (a column is numbered by its field's place in the dataset) ----
  int ColumnCount() const;
  // The column of the field `name` (compared without regard to case), or -1.
  int ColumnOfField(std::string_view name) const;
  std::string ColumnFieldName(int column) const;
  QString ColumnCaption(int column) const;
  void SetColumnCaption(int column, const QString& caption);
  bool ColumnVisible(int column) const;
  void SetColumnVisible(int column, bool visible);
  int ColumnWidth(int column) const;
  void SetColumnWidth(int column, int width);
  // The column's place among all columns (0 = leftmost).
  int ColumnPosition(int column) const;
  void MoveColumn(int column, int position);
  // The visible columns, left to right.
  std::vector<int> VisibleColumns() const;
  // Widths that fit the header captions and the cell texts (the leftmost
  // visible column also holds the group indentation); with fit-to-width the
  // columns then share the grid's width in that proportion.
  void FitColumns();
  void SetFitToWidth(bool on);
  bool FitToWidth() const;

  // ---- sorting ----
  // Sorts by `column` (-1: the dataset's own order).
  void SortBy(int column, Qt::SortOrder order = Qt::AscendingOrder);
  int SortColumn() const;
  Qt::SortOrder SortOrder() const;

  // ---- grouping ----
  // The grouping columns, outermost first.
  std::vector<int> GroupColumns() const;
  // Groups by `column` at `level` (0 = outermost; -1 or past the end: the
  // innermost); a column already grouped moves to that level.
  void GroupBy(int column, int level = -1);
  void Ungroup(int column);
  void ClearGrouping();
  void SetGroupByBoxVisible(bool visible);
  bool GroupByBoxVisible() const;
  void ExpandAll();
  void CollapseAll();

  // ---- the column chooser ----
  // Opens the (non-modal) list of hidden columns; a double click or its
  // "Show" button shows the chosen column again.
  void ShowColumnChooser();
  // Fields whose columns the chooser never lists, hidden or not: keys that
  // mean nothing to a person. Names compare without regard to case.
  void SetFieldsNotOffered(const QStringList& field_names);
  // The chooser, once it was opened (for tests), else null.
  QWidget* ColumnChooser() const;
  // The header's menu for `column` (sort, "Group by this column" or
  // "Remove grouping", hide, the chooser, the group-by box, fit columns);
  // the caller owns it.
  QMenu* CreateHeaderMenu(int column, QWidget* parent = nullptr);

  // ---- rows ----
  // The number of records shown.
  int RecordCount() const;
  // The shown lines in order (group rows and records), as the export and
  // the printout read them: for a group row its level and text, for a
  // record its level (the number of groups around it) and the texts of the
  // visible columns, left to right. Collapsed groups are included.
  struct Line {
    bool group = false;
    int level = 0;
    QString text;       // group rows
    QStringList cells;  // records
    int record = -1;    // records: the index of the record in reading order
  };
  std::vector<Line> Lines() const;
  // The index (in reading order) of the record on the grid's current row, or -1.
  int CurrentRecord() const;

  // ---- layout ----
  // Stores the layout under `key` of `settings` (or of the program's
  // QSettings), replacing what was stored there.
  void SaveLayout(QSettings& settings, const QString& key) const;
  void SaveLayout(const QString& key) const;
  // Restores a stored layout; false (and nothing changed) when none is stored.
  bool RestoreLayout(QSettings& settings, const QString& key);
  bool RestoreLayout(const QString& key);
  static bool HasStoredLayout(const QString& key);

  // ---- printing and export ----
  // Margins (mm) and header and footer heights (mm) of the printout.
  void SetPageMargins(double margins_mm, double header_mm, double footer_mm);
  // The text at the head of every printed page (none by default).
  void SetPrintTitle(const QString& title);
  // The preview dialog. A test may set a hook that receives the printer
  // instead of the dialog being shown.
  void PrintPreview();
  using PreviewHook = std::function<void(QPrinter&)>;
  static void SetPreviewHook(PreviewHook hook);
  // Draws the grid as shown, page after page, onto `device` (a QPrinter or
  // QPdfWriter); answers the number of pages.
  int Print(QPagedPaintDevice& device) const;
  // The pages as images of the page's size at `dpi` (white paper).
  std::vector<QImage> RenderPages(const QPageLayout& layout, int dpi) const;
  // Writes the grid as shown to an .xlsx file; raises EGridError with the
  // reason when the file cannot be written.
  void ExportToXlsx(const QString& path) const;

  // ---- parts ----
  QTreeView* TreeView() const;
  GroupByStrip* GroupStrip() const;

 signals:
  // A record row was double-clicked or Enter was pressed on it.
  void recordActivated();
  // Columns, grouping or sorting changed through the user.
  void layoutChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace kvdb::ui

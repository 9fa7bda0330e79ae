// The parts of the grouping grid: the tree view that draws group rows across
// the grid, the group-by strip above it and the column chooser.
#pragma once
#include <QDialog>
#include <QFrame>
#include <QPoint>
#include <QTreeView>
#include <utility>
#include <vector>

class QHBoxLayout;
class QLabel;
class QListWidget;
class QMimeData;

namespace kvdb::ui {

class GridModel;

// The drag of a grid column (from the header or from a strip button).
inline constexpr const char* kGridColumnMime = "application/x-korvalo-grid-column";
QMimeData* GridColumnMimeData(int column);
// The column a drag carries, or -1.
int GridColumnFromMime(const QMimeData* mime);

// Draws a group row as one band across every column: the expand sign at the
// group's indentation, then its text.
class GridTreeView : public QTreeView {
  Q_OBJECT

 public:
  explicit GridTreeView(QWidget* parent = nullptr);
  void SetGridModel(GridModel* model);

 signals:
  // Enter on a row, or a double click on it.
  void rowActivated(const QModelIndex& index);

 protected:
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  GridModel* grid_model_ = nullptr;
};

// The group-by strip: one button per grouping column, outermost first. A
// column dropped on it is grouped at the place of the drop; a button's menu
// removes its level or moves it.
class GroupByStrip : public QFrame {
  Q_OBJECT

 public:
  explicit GroupByStrip(QWidget* parent = nullptr);
  // The grouping columns with their captions, outermost first.
  void SetGroups(const std::vector<std::pair<int, QString>>& groups);
  // The captions shown, in order (for tests and the layout).
  QStringList Captions() const;
  // The level a drop at `x` (strip coordinates) makes.
  int LevelAt(int x) const;

 signals:
  void groupRequested(int column, int level);
  void ungroupRequested(int column);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QHBoxLayout* layout_;
  QLabel* hint_;
  std::vector<std::pair<int, QWidget*>> buttons_;
  QPoint press_;
};

// The column chooser: the hidden columns; a double click or "Show" shows
// the chosen one again; a header dropped on it hides that column.
class ColumnChooser : public QDialog {
  Q_OBJECT

 public:
  explicit ColumnChooser(QWidget* parent = nullptr);
  void SetColumns(const std::vector<std::pair<int, QString>>& hidden);
  QListWidget* List() const { return list_; }
  // Shows the column of the list's current item.
  void ShowCurrent();

 signals:
  void showRequested(int column);
  void hideRequested(int column);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QListWidget* list_;
};

}  // namespace kvdb::ui

// DataSetGrid: a table view over a DataSetTableModel that keeps the view's
// current row and the dataset's current record together. Moving to another
// row posts the row being edited; when the post is refused the error is shown
// and the view stays on the row, still in edit. Typing into an editable cell
// starts the edit at the first keystroke (which takes the record lock); Escape
// outside a cell editor cancels the record's edit.
//
// Rows are neither added nor removed from the keyboard: Insert, Ctrl+Insert
// and Ctrl+Delete do nothing unless the window allows deleting
// (SetAllowDelete), and then Ctrl+Delete asks before it deletes.
#pragma once
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>

#include "platform/ui/data_set_model.h"

namespace kvdb::ui {

class DataSetGrid : public QTableView {
  Q_OBJECT

 public:
  explicit DataSetGrid(QWidget* parent = nullptr);
  void SetDataSetModel(DataSetTableModel* model);
  DataSetTableModel* DataSetModel() const { return model_; }
  void SetAllowDelete(bool on) { allow_delete_ = on; }
  // Columns share the grid's width in proportion to their set widths.
  void SetStretchColumns(bool on);
  void SetColumnWidthWeight(int column, int width);
  // The open cell editor's text goes into the record, and the editor is
  // done (nothing happens without one).
  void CommitOpenEditor();
  void SetColumnShown(int column, bool shown) {
    setColumnHidden(column, !shown);
    FitColumns();
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void ViewRowChanged(const QModelIndex& current, const QModelIndex& previous);
  // The cell editor that is open, or null.
  QWidget* OpenEditor() const;
  void DataSetRowChanged(int row);
  void SelectRow(int row, int column);
  void FitColumns();

  DataSetTableModel* model_ = nullptr;
  bool syncing_ = false;
  bool allow_delete_ = false;
  bool stretch_ = false;
  std::map<int, int> weights_;
};

// The delegate that asks the model to start the record's edit before it
// opens a cell editor, and opens none when that fails.
class DataSetItemDelegate : public QStyledItemDelegate {
 public:
  DataSetItemDelegate(DataSetTableModel* model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void destroyEditor(QWidget* editor, const QModelIndex& index) const override;
  // The editor this delegate has open, or null.
  QWidget* Editor() const { return editor_; }

 private:
  DataSetTableModel* model_;
  mutable QPointer<QWidget> editor_;
};

}  // namespace kvdb::ui

/*
 * Ties a table view to a dataset model so that a move on either side is carried to the other. A
 * click or arrow key reaches ViewRowChanged, which has the model move the dataset; a move of the
 * dataset reaches DataSetRowChanged, which selects the row in the view. The syncing_ flag marks
 * selections made by the grid itself, so they are not sent back as user moves. The delegate
 * remembers its open editor, which lets the grid write the cell's text into the record just before
 * a post.
 */
#include "platform/ui/data_set_grid.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>

#include "platform/ui/handler_guard.h"
#include "platform/ui/ui_services.h"

namespace kvdb::ui {

QWidget* DataSetItemDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                           const QModelIndex& index) const {
  if (!model_->BeginEdit(index)) return nullptr;
  editor_ = QStyledItemDelegate::createEditor(parent, option, index);
  // A text cell takes no more characters than its field stores, and the
  // person typing sees it stop there.
  const db::TField* field = model_->FieldAt(index.column());
  // With a Size() of 20 the editor stops at 20 characters; memos and other types keep the line
  // edit's own limit.
  if (auto* line = qobject_cast<QLineEdit*>(editor_.data());
      line != nullptr && field != nullptr && field->DataType() == db::ftString && field->Size() > 0)
    line->setMaxLength(field->Size());
  return editor_;
}

void DataSetItemDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const {
  // Qt deletes the widget later, so the pointer is cleared here to stop OpenEditor from finding an
  // editor that is already finished. The comparison keeps a newer editor's pointer when an older
  // one is destroyed.
  if (editor == editor_) editor_ = nullptr;
  QStyledItemDelegate::destroyEditor(editor, index);
}

DataSetGrid::DataSetGrid(QWidget* parent) : QTableView(parent) {
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::DoubleClicked |
                  QAbstractItemView::EditKeyPressed);
  setAlternatingRowColors(true);
  setWordWrap(false);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void DataSetGrid::SetDataSetModel(DataSetTableModel* model) {
  model_ = model;
  setModel(model);
  setItemDelegate(new DataSetItemDelegate(model, this));
  // Must follow setModel, which gives the view a new selection model.
  connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this, &DataSetGrid::ViewRowChanged);
  connect(model, &DataSetTableModel::currentRowChanged, this, &DataSetGrid::DataSetRowChanged);
  connect(model, &DataSetTableModel::updateRecord, this, &DataSetGrid::CommitOpenEditor);
  // A reset drops the view's current index and may bring other columns, so both the row and the
  // widths are set again.
  connect(model, &QAbstractItemModel::modelReset, this, [this] {
    DataSetRowChanged(model_->CurrentRow());
    FitColumns();
  });
  DataSetRowChanged(model->CurrentRow());
}

void DataSetGrid::SelectRow(int row, int column) {
  syncing_ = true;
  if (row < 0) {
    selectionModel()->clearCurrentIndex();
  } else {
    const QModelIndex target = model_->index(row, column < 0 ? 0 : column);
    selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(target);
  }
  syncing_ = false;
}

void DataSetGrid::ViewRowChanged(const QModelIndex& current, const QModelIndex& previous) {
  if (syncing_ || !model_ || !current.isValid()) return;
  // MoveToRow posts the old record first, which raises updateRecord and so runs CommitOpenEditor
  // before the dataset leaves the row.
  if (!Guarded([&] { model_->MoveToRow(current.row()); })) {
    // The post was refused: back to the row that is still in edit.
    const int row = model_->CurrentRow();
    // With row 3 in edit and row 7 clicked, a refused post leaves CurrentRow at 3, and the view
    // returns there in its old column. When the dataset's record has no row (-1), the previous
    // view row is used.
    SelectRow(row >= 0 ? row : previous.row(), previous.column());
  }
}

QWidget* DataSetGrid::OpenEditor() const {
  // The grid's delegate, or one a window set for a column of its own.
  auto editor_of = [](QAbstractItemDelegate* delegate) -> QWidget* {
    // Gives null both for a column without a delegate and for a delegate of another class.
    auto* ours = dynamic_cast<DataSetItemDelegate*>(delegate);
    return ours ? ours->Editor() : nullptr;
  };
  if (QWidget* editor = editor_of(itemDelegate())) return editor;
  for (int c = 0; model_ && c < model_->columnCount(); ++c)
    if (QWidget* editor = editor_of(itemDelegateForColumn(c))) return editor;
  return nullptr;
}

void DataSetGrid::CommitOpenEditor() {
  // The record is about to be posted: the cell's text goes into it, and the
  // editor is done.
  if (QWidget* editor = OpenEditor()) {
    // Committing goes through the model's setData into the field, so it has to come before the
    // editor is closed.
    commitData(editor);
    closeEditor(editor, QAbstractItemDelegate::NoHint);
  }
}

void DataSetGrid::DataSetRowChanged(int row) {
  if (syncing_ || !model_) return;
  const QModelIndex current = currentIndex();
  // Also ends the round trip of a move begun in the view, whose current row is already the new
  // one.
  if (current.isValid() && current.row() == row) return;
  // The dataset moved by itself: what the editor held went into the record
  // when the record was posted, and must not follow it to the new one.
  if (QWidget* editor = OpenEditor()) closeEditor(editor, QAbstractItemDelegate::NoHint);
  SelectRow(row, current.isValid() ? current.column() : -1);
}

void DataSetGrid::keyPressEvent(QKeyEvent* event) {
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  if (event->key() == Qt::Key_Insert || (ctrl && event->key() == Qt::Key_Delete)) {
    if (ctrl && event->key() == Qt::Key_Delete && allow_delete_ && model_ && model_->DataSet()) {
      Guarded([&] {
        db::TDataSet* ds = model_->DataSet();
        if (ds->Active() && !ds->IsEmpty() && Services().Confirm(QStringLiteral("Delete record?"))) {
          ds->Delete();
          // The model does not remove rows itself, so the deleted record's row goes only when all
          // are read again.
          model_->Reload();
        }
      });
    }
    event->accept();
    return;
  }
  // While a cell is being edited, Escape is left to the base class; outside one it cancels the
  // whole record.
  if (event->key() == Qt::Key_Escape && state() != QAbstractItemView::EditingState && model_ && model_->DataSet()) {
    db::TDataSet* ds = model_->DataSet();
    if (ds->State() == db::dsEdit || ds->State() == db::dsInsert) {
      Guarded([&] { ds->Cancel(); });
      event->accept();
      return;
    }
  }
  // The last row's Down arrow stays on it: it never appends.
  QTableView::keyPressEvent(event);
}

void DataSetGrid::SetStretchColumns(bool on) {
  stretch_ = on;
  FitColumns();
}

void DataSetGrid::SetColumnWidthWeight(int column, int width) {
  weights_[column] = width;
  FitColumns();
}

void DataSetGrid::FitColumns() {
  if (!stretch_ || !model_) return;
  const int available = viewport()->width();
  if (available <= 0) return;
  int total = 0;
  for (int c = 0; c < model_->columnCount(); ++c) {
    if (isColumnHidden(c)) continue;
    auto it = weights_.find(c);
    total += it == weights_.end() ? 100 : it->second;
  }
  if (total <= 0) return;
  int used = 0;
  int last = -1;
  for (int c = 0; c < model_->columnCount(); ++c) {
    if (isColumnHidden(c)) continue;
    auto it = weights_.find(c);
    // Multiplies before dividing to keep precision: 500 pixels over three columns of the default
    // weight 100 give 500 * 100 / 300 = 166 each.
    const int width = available * (it == weights_.end() ? 100 : it->second) / total;
    setColumnWidth(c, width);
    used += width;
    last = c;
  }
  // The last visible column takes what rounding left over: 500 - 498 = 2, so it becomes 168 wide.
  if (last >= 0) setColumnWidth(last, columnWidth(last) + available - used);
}

void DataSetGrid::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  FitColumns();
}

void DataSetGrid::showEvent(QShowEvent* event) {
  QTableView::showEvent(event);
  FitColumns();
}

}  // namespace kvdb::ui

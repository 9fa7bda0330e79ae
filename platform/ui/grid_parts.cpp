/*
 * Provides the widgets of the grouping grid: a tree that paints group rows as bands, a strip of
 * buttons for the grouping columns, and a dialog listing hidden columns. Columns are dragged
 * between widgets as a column number in the drag's data, written by GridColumnMimeData and read by
 * GridColumnFromMime. The strip and the dialog do not change the grid themselves: they emit a
 * request signal and show a new state when SetGroups or SetColumns is called. The tree asks its
 * GridModel whether a row is a group or a record, toggles groups itself and emits rowActivated for
 * records.
 */
#include "platform/ui/grid_parts.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/ui/grid_model.h"
#include "platform/ui/handler_guard.h"

namespace kvdb::ui {

// Stores the number as decimal text, so column 12 travels as "12". The caller owns the result
// until it hands it to a QDrag.
QMimeData* GridColumnMimeData(int column) {
  auto* mime = new QMimeData;
  mime->setData(QString::fromLatin1(kGridColumnMime), QByteArray::number(column));
  return mime;
}

// Returns -1 for a null pointer, for data of another kind and for text that is not a number. The
// drop handlers take any negative value as "not a column".
int GridColumnFromMime(const QMimeData* mime) {
  if (!mime || !mime->hasFormat(QString::fromLatin1(kGridColumnMime))) return -1;
  bool ok = false;
  const int column = mime->data(QString::fromLatin1(kGridColumnMime)).toInt(&ok);
  return ok ? column : -1;
}

// ---------------------------------------------------------------------------
// GridTreeView

GridTreeView::GridTreeView(QWidget* parent) : QTreeView(parent) {
  // Spares the view from measuring each row, on the condition that all rows, group bands included,
  // have the same height.
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // mouseDoubleClickEvent toggles groups itself.
  setExpandsOnDoubleClick(false);
  // The alternate colour marks the group bands in drawRow, so striped records would look like
  // groups.
  setAlternatingRowColors(false);
  // The order comes from the model's SetSort and Rebuild, not from the view's own sorting.
  setSortingEnabled(false);
}

// Keeps a typed pointer beside the view's own, to look up nodes. Neither takes ownership, so the
// model has to outlive its use here.
void GridTreeView::SetGridModel(GridModel* model) {
  grid_model_ = model;
  setModel(model);
}

// Leaves record rows to Qt and paints a group row as one band over all columns, in this order:
// background, branch marker, text.
void GridTreeView::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  if (!grid_model_ || grid_model_->NodeOf(index).record >= 0) {
    QTreeView::drawRow(painter, option, index);
    return;
  }
  const GridModel::Node& node = grid_model_->NodeOf(index);
  const QRect row = option.rect;
  painter->save();
  const bool current = selectionModel() && selectionModel()->isRowSelected(index.row(), index.parent());
  const QPalette& pal = option.palette;
  painter->fillRect(row, current ? pal.brush(QPalette::Highlight) : pal.brush(QPalette::AlternateBase));
  painter->setPen(pal.color(QPalette::Mid));
  painter->drawLine(row.bottomLeft(), row.bottomRight());
  // The band starts where the tree column starts.
  int tree_column = treePosition();
  // A negative tree position stands for the first column on screen. After columns have been moved,
  // that is not necessarily logical column 0, so the header is asked.
  if (tree_column < 0 || tree_column >= header()->count()) tree_column = header()->logicalIndex(0);
  const int x = columnViewportPosition(tree_column);
  // Space for the branch lines and the expand marker. With an indentation of 20, level 1 and a
  // decorated root this is 40, and the text starts 4 pixels after it.
  const int indent = indentation() * (node.level + (rootIsDecorated() ? 1 : 0));
  // Restored here so that drawBranches gets the painter as the view passed it, without the line's
  // pen.
  painter->restore();
  drawBranches(painter, QRect(x, row.y(), indent, row.height()), index);
  painter->save();
  QFont font = option.font;
  font.setBold(true);
  painter->setFont(font);
  painter->setPen(current ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text));
  const QRect text_rect(x + indent + 4, row.y(), std::max(0, row.right() - x - indent - 4), row.height());
  painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter, node.text);
  painter->restore();
}

void GridTreeView::keyPressEvent(QKeyEvent* event) {
  // The validity test has to come first: NodeOf maps an invalid index to the root, which would
  // pass for a group.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
    const QModelIndex index = currentIndex();
    if (grid_model_ && grid_model_->NodeOf(index).record < 0) {
      // The tree keeps the expanded state on column 0, while the current index may lie in any
      // column.
      setExpanded(index.siblingAtColumn(0), !isExpanded(index.siblingAtColumn(0)));
    } else {
      emit rowActivated(index);
    }
    // Accepted so that the key does not travel on to a parent, such as a dialog with a default
    // button.
    event->accept();
    return;
  }
  QTreeView::keyPressEvent(event);
}

// A double click on a group toggles it and skips the base handler; on a record the base handler
// runs first, then rowActivated is emitted.
void GridTreeView::mouseDoubleClickEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  if (index.isValid() && grid_model_ && grid_model_->NodeOf(index).record < 0) {
    setExpanded(index.siblingAtColumn(0), !isExpanded(index.siblingAtColumn(0)));
    return;
  }
  QTreeView::mouseDoubleClickEvent(event);
  if (index.isValid()) emit rowActivated(index);
}

// ---------------------------------------------------------------------------
// GroupByStrip

GroupByStrip::GroupByStrip(QWidget* parent) : QFrame(parent) {
  setAcceptDrops(true);
  setFrameShape(QFrame::StyledPanel);
  setBackgroundRole(QPalette::Mid);
  layout_ = new QHBoxLayout(this);
  layout_->setContentsMargins(6, 4, 6, 4);
  layout_->setSpacing(6);
  hint_ = new QLabel(tr("Drag a column header here to group by that column"), this);
  hint_->setForegroundRole(QPalette::PlaceholderText);
  layout_->addWidget(hint_);
  layout_->addStretch(1);
  // Taken from the hint's height, so the strip keeps room for drops while the hint is hidden.
  setMinimumHeight(hint_->sizeHint().height() + 14);
}

// Rebuilds all buttons from (column, caption) pairs, outermost group first. The hint shows when
// there are none.
void GroupByStrip::SetGroups(const std::vector<std::pair<int, QString>>& groups) {
  // The old buttons go once the event that may have come from one is over.
  for (auto& [column, button] : buttons_) {
    layout_->removeWidget(button);
    // Deletion waits for the event loop, so the old button is hidden at once to keep it from
    // showing beside the new ones.
    button->hide();
    button->deleteLater();
  }
  buttons_.clear();
  hint_->setVisible(groups.empty());
  // Buttons go in at positions 0, 1, 2 and so on, which keeps the hint and the stretch behind
  // them.
  int at = 0;
  for (size_t level = 0; level < groups.size(); ++level) {
    const int column = groups[level].first;
    auto* button = new QToolButton(this);
    button->setText(groups[level].second);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // The button is the menu's parent and deletes it, since setMenu does not take ownership.
    auto* menu = new QMenu(button);
    QAction* left = menu->addAction(tr("Move left"));
    left->setEnabled(level > 0);
    // Column and level are captured by value. The level stays right because any new order comes
    // through SetGroups, which replaces the buttons and their actions.
    connect(left, &QAction::triggered, this,
            Guard([this, column, level] { emit groupRequested(column, int(level) - 1); }));
    QAction* right = menu->addAction(tr("Move right"));
    right->setEnabled(level + 1 < groups.size());
    connect(right, &QAction::triggered, this,
            Guard([this, column, level] { emit groupRequested(column, int(level) + 1); }));
    menu->addSeparator();
    connect(menu->addAction(tr("Remove grouping")), &QAction::triggered, this,
            Guard([this, column] { emit ungroupRequested(column); }));
    button->setMenu(menu);
    // eventFilter reads this number back when the button is dragged.
    button->setProperty("gridColumn", column);
    button->installEventFilter(this);
    layout_->insertWidget(at++, button);
    buttons_.emplace_back(column, button);
  }
}

QStringList GroupByStrip::Captions() const {
  QStringList out;
  for (const auto& [column, button] : buttons_) out << static_cast<QToolButton*>(button)->text();
  return out;
}

// Counts the buttons whose centre lies left of x. With centres at 30 and 90, x = 50 gives level 1;
// a strip without buttons gives 0.
int GroupByStrip::LevelAt(int x) const {
  int level = 0;
  for (const auto& [column, button] : buttons_)
    if (button->geometry().center().x() < x) ++level;
  return level;
}

void GroupByStrip::dragEnterEvent(QDragEnterEvent* event) {
  // A drag that is not accepted here brings no drop, so files or text from elsewhere are turned
  // away.
  if (GridColumnFromMime(event->mimeData()) >= 0) event->acceptProposedAction();
}

void GroupByStrip::dragMoveEvent(QDragMoveEvent* event) {
  if (GridColumnFromMime(event->mimeData()) >= 0) event->acceptProposedAction();
}

void GroupByStrip::dropEvent(QDropEvent* event) {
  const int column = GridColumnFromMime(event->mimeData());
  if (column < 0) return;
  event->acceptProposedAction();
  // Worked out before the signal goes out, because a receiver may call SetGroups and replace the
  // buttons being measured.
  const int level = LevelAt(event->position().toPoint().x());
  Guarded([&] { emit groupRequested(column, level); });
}

bool GroupByStrip::eventFilter(QObject* watched, QEvent* event) {
  // A strip button dragged elsewhere on the strip changes the group order.
  auto* button = qobject_cast<QToolButton*>(watched);
  if (button && event->type() == QEvent::MouseButtonPress) {
    // Kept in the button's coordinates, the same as the move position it is compared with below.
    press_ = static_cast<QMouseEvent*>(event)->position().toPoint();
  } else if (button && event->type() == QEvent::MouseMove &&
             (static_cast<QMouseEvent*>(event)->buttons() & Qt::LeftButton)) {
    const QPoint p = static_cast<QMouseEvent*>(event)->position().toPoint();
    // Movement shorter than the platform's drag distance counts as an unsteady click, not a drag.
    if ((p - press_).manhattanLength() >= QApplication::startDragDistance()) {
      auto* drag = new QDrag(button);
      drag->setMimeData(GridColumnMimeData(button->property("gridColumn").toInt()));
      drag->setPixmap(button->grab());
      // Runs until the drop or a cancel. The move event is then reported as handled, so the button
      // does not see it.
      drag->exec(Qt::MoveAction);
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// ColumnChooser

ColumnChooser::ColumnChooser(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Customize"));
  setWindowFlag(Qt::Tool);
  setAcceptDrops(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(tr("Hidden columns:"), this));
  list_ = new QListWidget(this);
  // Sorted by caption, so a row's place says nothing about its column; each item carries its
  // column number in UserRole.
  list_->setSortingEnabled(true);
  layout->addWidget(list_, 1);
  auto* buttons = new QHBoxLayout;
  auto* show = new QPushButton(tr("Show"), this);
  auto* close = new QPushButton(tr("Close"), this);
  buttons->addStretch(1);
  buttons->addWidget(show);
  buttons->addWidget(close);
  layout->addLayout(buttons);
  connect(show, &QPushButton::clicked, this, Guard([this] { ShowCurrent(); }));
  connect(close, &QPushButton::clicked, this, &QDialog::close);
  connect(list_, &QListWidget::itemDoubleClicked, this, Guard([this] { ShowCurrent(); }));
  resize(220, 300);
}

// Replaces the whole list. clear() deletes the old items, and the list owns the new ones through
// their constructor.
void ColumnChooser::SetColumns(const std::vector<std::pair<int, QString>>& hidden) {
  list_->clear();
  for (const auto& [column, caption] : hidden) {
    auto* item = new QListWidgetItem(caption, list_);
    item->setData(Qt::UserRole, column);
  }
}

// Without a current item nothing happens. The item stays listed until SetColumns is called with
// the new set.
void ColumnChooser::ShowCurrent() {
  QListWidgetItem* item = list_->currentItem();
  if (item) emit showRequested(item->data(Qt::UserRole).toInt());
}

void ColumnChooser::dragEnterEvent(QDragEnterEvent* event) {
  if (GridColumnFromMime(event->mimeData()) >= 0) event->acceptProposedAction();
}

// The counterpart of Show: a column dropped on the dialog is requested to be hidden.
void ColumnChooser::dropEvent(QDropEvent* event) {
  const int column = GridColumnFromMime(event->mimeData());
  if (column < 0) return;
  event->acceptProposedAction();
  Guarded([&] { emit hideRequested(column); });
}

}  // namespace kvdb::ui

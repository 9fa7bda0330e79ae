/*
 * Keeps a tree-shaped grid in step with a dataset: the model holds column state and records,
 * `order` holds the shown left-to-right sequence as model column indexes, and the header is made
 * to match both. Dataset notices arrive through Link; opening leads to BindColumns and Reload, a
 * move or change of the current record to CurrentChanged. Sorting and grouping are set on the
 * model and take effect through Rebuild. Reload and Rebuild share Refill, which keeps groups
 * expanded and then runs ApplyColumns, UpdateParts and SyncCurrent. The flags `applying` and
 * `syncing` keep the signals these steps cause from being taken for user actions.
 */
#include "platform/ui/grid_view.h"

#include <QApplication>
#include <QDrag>
#include <QHeaderView>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QSettings>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "platform/ui/grid_view_impl.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/text_codec.h"

namespace kvdb::ui {

// The grid's ears on the dataset.
class GridView::Impl::Link : public db::TDataLink {
 public:
  explicit Link(Impl& d) : d_(d) {}

 protected:
  void ActiveChanged() override { Opened(); }
  void LayoutChanged() override { Opened(); }
  // The current record's cells may have changed, so they are read again; a plain scroll below just
  // moves the selection.
  void DataSetChanged() override {
    Guarded([this] { d_.CurrentChanged(true); });
  }
  void DataSetScrolled(int) override {
    Guarded([this] { d_.CurrentChanged(false); });
  }
  // A notice without a field is passed over; with one, the whole current record is reread, not
  // just that field.
  void RecordChanged(db::TField* field) override {
    if (field) Guarded([this] { d_.CurrentChanged(true); });
  }
  // Inside BeginUpdate the flag stays set, and EndUpdate runs the reload instead.
  void EditingChanged() override {
    // A reload asked for during an edit runs once the edit is over.
    if (!Editing() && d_.pending_reload && d_.update_depth == 0) Guarded([this] { d_.Reload(); });
  }

 private:
  // The count goes up before any work, so SetDataSource can compare it and tell whether this path
  // has already handled the new dataset.
  void Opened() {
    ++d_.link_opened;
    Guarded([this] {
      db::TDataSet* ds = DataSet();
      // Closed: the fields are about to go; the columns keep their state.
      if (!ds || !ds->Active()) {
        // The columns outlive the dataset's fields, so their pointers are cleared here;
        // BindColumns finds the fields again by name at the next opening.
        for (GridColumn& c : d_.model->Columns()) c.field = nullptr;
        d_.model->ClearRecords();
        d_.ApplyColumns();
        return;
      }
      // Columns come first: Reload ends in ApplyColumns, which needs the new columns and their
      // order in place.
      d_.BindColumns(true);
      d_.Reload();
    });
  }
  Impl& d_;
};

// ---------------------------------------------------------------------------
// Columns

void GridView::Impl::BindColumns(bool keep) {
  // Rebuilds the column list from the dataset's fields. With `keep`, captions, widths, visibility,
  // order, grouping and sorting carry over by field name; without it the columns start afresh in
  // field order.
  db::TDataSet* ds = link->DataSet();
  std::vector<GridColumn>& old = model->Columns();
  std::vector<GridColumn> columns;
  std::vector<std::string> group_names, order_names;
  // Grouping, order and sorting are held as column indexes, which mean nothing in the new list, so
  // they are turned into names first. With old columns ID, Name, City and grouping {2}, a dataset
  // with City, ID turns the grouping into {0}.
  for (int g : model->Grouping()) group_names.push_back(old[size_t(g)].field_name);
  for (int c : order) order_names.push_back(old[size_t(c)].field_name);
  const std::string sort_name = model->SortColumn() >= 0 ? old[size_t(model->SortColumn())].field_name : std::string();
  const Qt::SortOrder sort_order = model->SortOrder();

  // With automatic columns off and no old columns there is nothing to match, so the list stays
  // empty.
  if (ds && ds->Active() && (auto_columns || !old.empty())) {
    for (int i = 0; i < ds->FieldCount(); ++i) {
      db::TField* f = ds->Fields(i);
      if (!auto_columns) {
        // After ClearColumns only the columns the program made come back.
        if (std::none_of(old.begin(), old.end(),
                         [&](const GridColumn& c) { return db::SameName(c.field_name, f->FieldName()); }))
          continue;
      }
      GridColumn c;
      c.field_name = f->FieldName();
      c.field = f;
      c.kind = GridModel::KindOf(f->DataType());
      c.caption = FromEngineText(f->DisplayLabel());
      // The field pointer and kind come from the dataset in either case; what the user or program
      // can set is taken from the old column.
      if (keep) {
        for (const GridColumn& o : old) {
          if (!db::SameName(o.field_name, c.field_name)) continue;
          c.caption = o.caption;
          c.visible = o.visible;
          c.width = o.width;
        }
      }
      columns.push_back(std::move(c));
    }
  }
  auto find = [&](const std::string& name) {
    for (size_t i = 0; i < columns.size(); ++i)
      if (db::SameName(columns[i].field_name, name)) return int(i);
    return -1;
  };
  std::vector<int> groups, new_order;
  int sort = -1;
  // Names whose field is gone drop out here; a lost sort column leaves `sort` at -1, which means
  // unsorted.
  if (keep) {
    for (const std::string& n : group_names)
      if (int c = find(n); c >= 0) groups.push_back(c);
    for (const std::string& n : order_names)
      if (int c = find(n); c >= 0) new_order.push_back(c);
    if (!sort_name.empty()) sort = find(sort_name);
  }
  // Columns new to the grid go to the right.
  std::vector<bool> placed(columns.size(), false);
  // For four columns and a kept order of {2, 0}, columns 1 and 3 are unplaced and the result is
  // {2, 0, 1, 3}.
  for (int c : new_order) placed[size_t(c)] = true;
  for (size_t i = 0; i < columns.size(); ++i)
    if (!placed[i]) new_order.push_back(int(i));
  model->SetColumns(std::move(columns));
  model->SetGrouping(groups);
  model->SetSort(sort, sort_order);
  order = std::move(new_order);
}

// First in shown order, not in model order; -1 when every column is hidden, which callers must
// check before using it as an index.
int GridView::Impl::FirstVisible() const {
  for (int c : order)
    if (model->Columns()[size_t(c)].visible) return c;
  return -1;
}

int GridView::Impl::LeastWidth(int column) const {
  // A column shows its caption whole and, for whole numbers (the ID among
  // them), its widest value whole: a number cut to "..." says nothing. The
  // column that holds the tree also makes room for the group indents.
  const QHeaderView* header = view->header();
  const GridColumn& col = model->Columns()[size_t(column)];
  // The style's margin on both sides of the text, plus 8 pixels to spare.
  const int padding = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header) + 8;
  int least = header->fontMetrics().horizontalAdvance(col.caption) + padding;
  if (model->SortColumn() == column) least += header->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header);
  // The text with the most characters stands for the widest, so one text is measured rather than
  // every record's. Records with too few cells are skipped.
  if (col.kind == CellKind::kInteger) {
    const QString* widest = nullptr;
    for (const GridModel::Record& r : model->Records())
      if (size_t(column) < r.cells.size() && (!widest || r.cells[size_t(column)].text.size() > widest->size()))
        widest = &r.cells[size_t(column)].text;
    if (widest) least = std::max(least, view->fontMetrics().horizontalAdvance(*widest) + padding);
  }
  // One step for each group level and one more for the record under them: with an indentation of
  // 20 and two grouping columns this adds 60 pixels.
  if (column == FirstVisible() && !model->Grouping().empty())
    least += view->indentation() * int(model->Grouping().size() + 1);
  return least;
}

// Turns the set widths into header pixels. The set widths themselves are not changed here; `scale`
// records the ratio so that a resize by hand can be turned back into a set width.
void GridView::Impl::FitShownWidths() {
  QHeaderView* header = view->header();
  const std::vector<GridColumn>& cols = model->Columns();
  std::vector<int> shown;
  int total = 0;
  // A width below 1 counts as 1, so such a column still gets a share and `total` is above zero
  // whenever a column is shown.
  for (int c : order)
    if (cols[size_t(c)].visible) shown.push_back(c), total += std::max(1, cols[size_t(c)].width);
  if (!fit || total <= 0) {
    // Without fitting, set widths are pixels. No column goes below 8, and whole-number columns
    // also keep their least width.
    scale = 1;
    for (int c : shown) {
      const int least = cols[size_t(c)].kind == CellKind::kInteger ? LeastWidth(c) : 8;
      header->resizeSection(c, std::max({8, least, cols[size_t(c)].width}));
    }
    return;
  }
  // With set widths 100 and 300 and a viewport of 800, the scale is 2 and the columns aim for 200
  // and 600.
  const int available = std::max(40, view->viewport()->width());
  scale = double(available) / total;
  // Every column gets at least its least width; the rest of the width goes
  // in proportion to the set widths. When the least widths alone do not fit,
  // the grid scrolls sideways rather than cut them.
  std::vector<int> least(shown.size());
  int least_total = 0;
  for (size_t i = 0; i < shown.size(); ++i) least_total += least[i] = LeastWidth(shown[i]);
  int used = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    const int c = shown[i];
    int w = std::max(8, int(std::lround(std::max(1, cols[size_t(c)].width) * scale)));
    // The last column takes what is left, so rounding in the earlier ones leaves no gap or
    // overhang at the right edge.
    if (i + 1 == shown.size()) w = available - used;
    w = std::max(w, least[i]);
    // Columns after this one still need their least widths.
    int rest = 0;
    for (size_t j = i + 1; j < shown.size(); ++j) rest += least[j];
    // For example 300 pixels, set widths 200 and 100, least widths 50 and 150: the first aims for
    // 200, but 200 + 150 exceeds 300, so it shrinks to 150 and the last gets its 150.
    if (least_total <= available && used + w + rest > available) w = std::max(least[i], available - used - rest);
    header->resizeSection(c, std::max(8, w));
    used += w;
  }
}

// Pushes order, visibility, widths and sort sign from the model and `order` to the header. While
// `applying` is set, the header's click, move and resize handlers return at once; otherwise they
// would write these half-done states back.
void GridView::Impl::ApplyColumns() {
  QHeaderView* header = view->header();
  // Until the header has as many sections as the model has columns, indexes of one do not fit the
  // other, so nothing is applied.
  if (header->count() != int(model->Columns().size())) return;
  applying = true;
  const std::vector<GridColumn>& cols = model->Columns();
  // Places sections from left to right. A move to `pos` shifts just the sections from there to the
  // right, so those already placed stay put. For order {2, 0, 1}, moving section 2 to the front
  // leaves the other two in place.
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const int from = header->visualIndex(order[pos]);
    if (from != int(pos)) header->moveSection(from, int(pos));
  }
  for (size_t c = 0; c < cols.size(); ++c) header->setSectionHidden(int(c), !cols[c].visible);
  FitShownWidths();
  const int first = FirstVisible();
  // The expand signs follow the leftmost shown column, which need not be model column 0.
  if (first >= 0) view->setTreePosition(first);
  // A flat list needs no room for expand signs.
  view->setRootIsDecorated(!model->Grouping().empty());
  header->setSortIndicatorShown(model->SortColumn() >= 0);
  if (model->SortColumn() >= 0) header->setSortIndicator(model->SortColumn(), model->SortOrder());
  applying = false;
}

// ---------------------------------------------------------------------------
// Rows

void GridView::Impl::Reload() {
  // Rereads the records, or sets a flag when it can't be done now. EndUpdate picks the flag up
  // after a batch, and the link's EditingChanged after an edit.
  if (update_depth > 0) {
    pending_reload = true;
    return;
  }
  db::TDataSet* ds = link->DataSet();
  if (ds && ds->Active() && ds->State() != db::dsBrowse) {
    // The walk needs browse state; the edit's end reloads.
    pending_reload = true;
    return;
  }
  // A full read covers a waiting regroup too, so both flags are cleared, and before the work
  // starts.
  pending_reload = pending_rebuild = false;
  Refill([&] {
    if (ds && ds->Active())
      model->ReadRecords(*ds);
    else
      model->ClearRecords();
  });
}

void GridView::Impl::Rebuild() {
  // Sorts and groups the records already held, without reading the dataset; this is why it needs
  // no check for browse state.
  if (update_depth > 0) {
    pending_rebuild = true;
    return;
  }
  pending_rebuild = false;
  Refill([&] { model->Rebuild(); });
}

void GridView::Impl::Refill(const std::function<void()>& fill) {
  // Node numbers do not survive a refill, so expanded groups are remembered by their path. Node 0
  // is the root and is skipped; a negative `record` marks a group.
  std::set<QString> expanded;
  for (size_t n = 1; n < model->Nodes().size(); ++n)
    if (model->Nodes()[n].record < 0 && view->isExpanded(model->IndexOfNode(int(n))))
      expanded.insert(model->GroupPath(int(n)));
  // From here the old node numbers and model indexes must not be used.
  fill();
  ApplyColumns();
  if (!expanded.empty()) {
    for (size_t n = 1; n < model->Nodes().size(); ++n)
      if (model->Nodes()[n].record < 0 && expanded.count(model->GroupPath(int(n))))
        view->setExpanded(model->IndexOfNode(int(n)), true);
  }
  UpdateParts();
  // Last, since it expands the parents of the current record and scrolls to it, which needs the
  // new nodes and the restored expansion.
  SyncCurrent();
}

// Brings the strip and the chooser in line with the model. The chooser is made on first use, so it
// may not exist yet; ShowColumnChooser calls this again once it does.
void GridView::Impl::UpdateParts() {
  std::vector<std::pair<int, QString>> groups;
  for (int g : model->Grouping()) groups.emplace_back(g, model->Columns()[size_t(g)].caption);
  strip->SetGroups(groups);
  if (chooser) {
    std::vector<std::pair<int, QString>> hidden;
    for (size_t c = 0; c < model->Columns().size(); ++c)
      if (!model->Columns()[c].visible &&
          !not_offered.contains(FromEngineText(model->Columns()[c].field_name), Qt::CaseInsensitive))
        hidden.emplace_back(int(c), model->Columns()[c].caption);
    chooser->SetColumns(hidden);
  }
}

// Dataset to view: selects the row of the dataset's current record. ViewCurrentChanged goes the
// other way.
void GridView::Impl::SyncCurrent() {
  db::TDataSet* ds = link->DataSet();
  if (!ds || !ds->Active()) return;
  const int record = model->RecordOfBookmark(ds->GetBookmark());
  const int node = model->NodeOfRecord(record);
  // Setting the current index fires currentChanged; the flag makes ViewCurrentChanged ignore it,
  // so the selection does not move the dataset in turn.
  syncing = true;
  // Node 0 is the root, not a row, so zero and below both mean that the current record has no row
  // to select.
  if (node <= 0) {
    view->selectionModel()->clearSelection();
  } else {
    // With all columns hidden FirstVisible gives -1, and column 0 is used so that the index stays
    // valid.
    const QModelIndex index = model->IndexOfNode(node, std::max(0, FirstVisible()));
    // A row under a collapsed group can't be scrolled to, so the groups above it are opened, from
    // the innermost outwards.
    for (QModelIndex p = index.parent(); p.isValid(); p = p.parent()) view->setExpanded(p, true);
    view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    view->scrollTo(index);
  }
  syncing = false;
}

// `reread` refreshes the cells of the current record before the selection follows. Other records
// keep what the last reload read.
void GridView::Impl::CurrentChanged(bool reread) {
  db::TDataSet* ds = link->DataSet();
  if (!ds || !ds->Active() || update_depth > 0) return;
  // During an insert no listed record is refreshed, and a bookmark that matches no record is
  // skipped as well.
  if (reread && ds->State() != db::dsInsert) {
    const int record = model->RecordOfBookmark(ds->GetBookmark());
    if (record >= 0) model->UpdateRecord(record, *ds);
  }
  // When the move began in the view, the selection is already on the row, and ViewCurrentChanged
  // deals with a failure itself.
  if (!syncing) SyncCurrent();
}

// View to dataset: a newly current row moves the dataset to its record. A group row has no record
// and leaves the dataset where it is.
void GridView::Impl::ViewCurrentChanged(const QModelIndex& current) {
  if (syncing || !current.isValid()) return;
  const GridModel::Node& node = model->NodeOf(current);
  db::TDataSet* ds = link->DataSet();
  if (node.record < 0 || !ds || !ds->Active()) return;
  const db::TBookmark& bookmark = model->Records()[size_t(node.record)].bookmark;
  syncing = true;
  const bool ok = Guarded([&] {
    // Going to the record the dataset is already on is skipped, as a move can force a pending edit
    // to be posted.
    if (ds->GetBookmark() != bookmark) ds->GotoBookmark(bookmark);
  });
  syncing = false;
  // A refused move (the edit could not be posted) leaves the row where the
  // dataset is.
  if (!ok) SyncCurrent();
}

// ---------------------------------------------------------------------------
// GridView

GridView::GridView(QWidget* parent) : QWidget(parent), d_(std::make_unique<Impl>()) {
  // The link keeps a reference to the Impl, so it is made from the finished object.
  d_->q = this;
  d_->link = std::make_unique<Impl::Link>(*d_);
  d_->model = new GridModel(this);
  d_->strip = new GroupByStrip(this);
  d_->strip->setVisible(false);
  d_->view = new GridTreeView(this);
  d_->view->SetGridModel(d_->model);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(d_->strip);
  layout->addWidget(d_->view, 1);

  QHeaderView* header = d_->view->header();
  header->setSectionsMovable(true);
  header->setSectionsClickable(true);
  header->setStretchLastSection(false);
  header->setContextMenuPolicy(Qt::CustomContextMenu);
  // Two viewports are watched, both in eventFilter: the header's for column drags, the view's for
  // resizes.
  header->viewport()->installEventFilter(this);
  d_->view->viewport()->installEventFilter(this);

  connect(header, &QHeaderView::sectionClicked, this, [this](int section) {
    // Both flags mean that the click is not the user's.
    if (d_->applying || d_->ending_drag) return;
    Guarded([&] {
      // A click on the column already sorted ascending turns it to descending; any other click
      // sorts ascending, so repeated clicks alternate.
      const Qt::SortOrder order =
          SortColumn() == section && SortOrder() == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
      SortBy(section, order);
      emit layoutChanged();
    });
  });
  connect(header, &QHeaderView::sectionMoved, this, [this](int, int, int) {
    if (d_->applying) return;
    QHeaderView* h = d_->view->header();
    // The header has already moved the section, so the whole order is read back from it. Hidden
    // columns are included and keep their places.
    d_->order.clear();
    for (int v = 0; v < h->count(); ++v) d_->order.push_back(h->logicalIndex(v));
    const int first = d_->FirstVisible();
    if (first >= 0) d_->view->setTreePosition(first);
    emit layoutChanged();
  });
  connect(header, &QHeaderView::sectionResized, this, [this](int section, int, int size) {
    if (d_->applying || section < 0 || size_t(section) >= d_->model->Columns().size()) return;
    // Hiding a section reports a size of 0, which must not replace the width the column gets back
    // when it is shown again.
    if (d_->view->header()->isSectionHidden(section) || size <= 0) return;
    // Divided by the scale, because fitted sections show a multiple of their set width: at scale 2
    // a column dragged to 300 pixels stores 150.
    d_->model->Columns()[size_t(section)].width = std::max(8, int(std::lround(size / d_->scale)));
  });
  connect(header, &QHeaderView::customContextMenuRequested, this, [this](const QPoint& pos) {
    QHeaderView* h = d_->view->header();
    const int column = h->logicalIndexAt(pos);
    // Owned here and deleted after `exec` returns, so menus do not pile up under the grid.
    std::unique_ptr<QMenu> menu(CreateHeaderMenu(column, this));
    menu->exec(h->viewport()->mapToGlobal(pos));
  });
  connect(d_->view->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) { d_->ViewCurrentChanged(current); });
  connect(d_->view, &GridTreeView::rowActivated, this, [this](const QModelIndex& index) {
    // Enter or a double click on a group row is not passed on.
    if (d_->model->NodeOf(index).record >= 0) emit recordActivated();
  });
  connect(d_->strip, &GroupByStrip::groupRequested, this, [this](int column, int level) {
    GroupBy(column, level);
    emit layoutChanged();
  });
  connect(d_->strip, &GroupByStrip::ungroupRequested, this, [this](int column) {
    Ungroup(column);
    emit layoutChanged();
  });
}

// Detaches while the Impl and the child widgets still exist, so a notice caused by the detaching
// still finds them.
GridView::~GridView() { d_->link->SetDataSource(nullptr); }

void GridView::SetDataSource(db::TDataSource* source) {
  // Compared after the switch: if the count has moved, Opened has done the work and doing it again
  // would read all records twice.
  const int opened = d_->link_opened;
  d_->link->SetDataSource(source);
  // The link reads the dataset when it sees it open (or closed); from one
  // open dataset to another it sees no change, and the grid reads here.
  if (opened != d_->link_opened) return;
  if (!source || !DataSet() || !DataSet()->Active()) {
    for (GridColumn& c : d_->model->Columns()) c.field = nullptr;
    d_->model->ClearRecords();
    d_->ApplyColumns();
    return;
  }
  d_->BindColumns(true);
  d_->Reload();
}

db::TDataSource* GridView::DataSource() const { return d_->link->DataSource(); }
db::TDataSet* GridView::DataSet() const { return d_->link->DataSet(); }

void GridView::ClearColumns() {
  // From now on BindColumns makes no columns of its own accord, until RebuildColumns turns this on
  // again.
  d_->auto_columns = false;
  // Grouping and sorting refer to columns by index, so they are cleared while those columns still
  // exist.
  d_->model->SetGrouping({});
  d_->model->SetSort(-1, Qt::AscendingOrder);
  // The shown order goes first: a resize while the model resets must not
  // measure columns that are gone.
  d_->order.clear();
  d_->model->SetColumns({});
  d_->UpdateParts();
}

void GridView::RebuildColumns() {
  d_->auto_columns = true;
  d_->model->SetGrouping({});
  d_->model->SetSort(-1, Qt::AscendingOrder);
  // Passing false drops earlier captions, widths, visibility and order.
  d_->BindColumns(false);
  d_->Reload();
}

void GridView::Reload() { d_->Reload(); }

// Calls nest: work is put off while the depth is above zero, so each BeginUpdate needs its own
// EndUpdate.
void GridView::BeginUpdate() { ++d_->update_depth; }

void GridView::EndUpdate() {
  // A surplus call does nothing, as the depth is tested before it is lowered. With two nested
  // pairs the first call goes from 2 to 1 and returns; the second reaches 0 and goes on.
  if (d_->update_depth == 0 || --d_->update_depth > 0) return;
  // A reload comes first because it includes the regrouping. With neither waiting, ApplyColumns
  // still runs, since the column setters skipped it during the batch.
  if (d_->pending_reload)
    d_->Reload();
  else if (d_->pending_rebuild)
    d_->Rebuild();
  else
    d_->ApplyColumns();
}

// ---- columns ----

int GridView::ColumnCount() const { return int(d_->model->Columns().size()); }

int GridView::ColumnOfField(std::string_view name) const {
  const auto& cols = d_->model->Columns();
  for (size_t i = 0; i < cols.size(); ++i)
    if (db::SameName(cols[i].field_name, name)) return int(i);
  return -1;
}

namespace {
// Getters answer an index outside the range with an empty value, zero or false, and setters ignore
// it, so -1 from ColumnOfField can be passed straight on.
bool Valid(const std::vector<GridColumn>& cols, int column) { return column >= 0 && size_t(column) < cols.size(); }
}  // namespace

std::string GridView::ColumnFieldName(int column) const {
  return Valid(d_->model->Columns(), column) ? d_->model->Columns()[size_t(column)].field_name : std::string();
}

QString GridView::ColumnCaption(int column) const {
  return Valid(d_->model->Columns(), column) ? d_->model->Columns()[size_t(column)].caption : QString();
}

void GridView::SetColumnCaption(int column, const QString& caption) {
  if (!Valid(d_->model->Columns(), column)) return;
  d_->model->Columns()[size_t(column)].caption = caption;
  // The header paints captions from the model and has to be told, as the column is changed
  // directly.
  emit d_->model->headerDataChanged(Qt::Horizontal, column, column);
  // Group rows and the strip show captions too.
  if (std::find(d_->model->Grouping().begin(), d_->model->Grouping().end(), column) != d_->model->Grouping().end())
    d_->Rebuild();
  else
    d_->UpdateParts();
}

bool GridView::ColumnVisible(int column) const {
  return Valid(d_->model->Columns(), column) && d_->model->Columns()[size_t(column)].visible;
}

void GridView::SetColumnVisible(int column, bool visible) {
  if (!Valid(d_->model->Columns(), column)) return;
  d_->model->Columns()[size_t(column)].visible = visible;
  if (d_->update_depth == 0) d_->ApplyColumns();
  // Runs even inside a batch, so the chooser's list follows at once while the header waits for
  // EndUpdate.
  d_->UpdateParts();
}

int GridView::ColumnWidth(int column) const {
  return Valid(d_->model->Columns(), column) ? d_->model->Columns()[size_t(column)].width : 0;
}

void GridView::SetColumnWidth(int column, int width) {
  if (!Valid(d_->model->Columns(), column)) return;
  // Under fit-to-width this is a share rather than a pixel count: the shown size is this width
  // times the scale.
  d_->model->Columns()[size_t(column)].width = std::max(8, width);
  if (d_->update_depth == 0) d_->ApplyColumns();
}

int GridView::ColumnPosition(int column) const {
  auto it = std::find(d_->order.begin(), d_->order.end(), column);
  return it == d_->order.end() ? -1 : int(it - d_->order.begin());
}

void GridView::MoveColumn(int column, int position) {
  auto it = std::find(d_->order.begin(), d_->order.end(), column);
  if (it == d_->order.end()) return;
  d_->order.erase(it);
  // The position counts without the moved column: from {0, 1, 2, 3}, moving column 0 to position 2
  // gives {1, 2, 0, 3}. Positions outside the range go to the nearer end.
  position = std::clamp(position, 0, int(d_->order.size()));
  d_->order.insert(d_->order.begin() + position, column);
  if (d_->update_depth == 0) d_->ApplyColumns();
}

std::vector<int> GridView::VisibleColumns() const {
  std::vector<int> out;
  for (int c : d_->order)
    if (d_->model->Columns()[size_t(c)].visible) out.push_back(c);
  return out;
}

// Sets widths from the captions and the cell texts. With fit-to-width on, the results serve as
// proportions, as other set widths do.
void GridView::FitColumns() {
  const QFontMetrics text(d_->view->font());
  QFont bold = d_->view->header()->font();
  // Captions are measured in bold, so that a header drawn in bold still has room.
  bold.setBold(true);
  const QFontMetrics head(bold);
  const int padding = 2 * d_->view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, d_->view) + 12;
  const int first = d_->FirstVisible();
  const auto& records = d_->model->Records();
  for (size_t c = 0; c < d_->model->Columns().size(); ++c) {
    GridColumn& col = d_->model->Columns()[c];
    // Only the longest texts can be the widest: measure a few of them.
    std::vector<const QString*> longest;
    for (const auto& r : records) {
      const QString& t = r.cells[c].text;
      // A heap of at most eight texts with the shortest in front, thanks to the reversed
      // comparison. Once it is full, a text longer than the front replaces it: with lengths 3 to
      // 10 held, one of 12 pushes out the 3.
      if (longest.size() < 8) {
        longest.push_back(&t);
        std::push_heap(longest.begin(), longest.end(), [](auto a, auto b) { return a->size() > b->size(); });
      } else if (t.size() > longest.front()->size()) {
        std::pop_heap(longest.begin(), longest.end(), [](auto a, auto b) { return a->size() > b->size(); });
        longest.back() = &t;
        std::push_heap(longest.begin(), longest.end(), [](auto a, auto b) { return a->size() > b->size(); });
      }
    }
    int w = head.horizontalAdvance(col.caption) + padding + 16;  // the sort sign
    for (const QString* t : longest) w = std::max(w, text.horizontalAdvance(*t) + padding);
    if (int(c) == first)
      w += d_->view->indentation() * (int(d_->model->Grouping().size()) + (d_->view->rootIsDecorated() ? 1 : 0));
    // One very long text must not take over the grid, so the width stops at 480.
    col.width = std::min(w, 480);
  }
  d_->ApplyColumns();
}

void GridView::SetFitToWidth(bool on) {
  d_->fit = on;
  // Fitted columns fill the width exactly; only columns too many to show
  // whole make the grid scroll sideways.
  d_->view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  d_->ApplyColumns();
}

bool GridView::FitToWidth() const { return d_->fit; }

// ---- sorting ----

void GridView::SortBy(int column, Qt::SortOrder order) {
  // An unknown column clears the sorting, which is how SortBy(-1) works.
  if (!Valid(d_->model->Columns(), column)) column = -1;
  d_->model->SetSort(column, order);
  d_->Rebuild();
}

int GridView::SortColumn() const { return d_->model->SortColumn(); }
Qt::SortOrder GridView::SortOrder() const { return d_->model->SortOrder(); }

// ---- grouping ----

std::vector<int> GridView::GroupColumns() const { return d_->model->Grouping(); }

void GridView::GroupBy(int column, int level) {
  if (!Valid(d_->model->Columns(), column)) return;
  std::vector<int> groups = d_->model->Grouping();
  // The column is taken out first, so regrouping moves it rather than doubling it, and `level`
  // counts without it. With groups {3, 5}, GroupBy(3, 1) leaves {5} and then gives {5, 3}. A level
  // out of range means innermost.
  groups.erase(std::remove(groups.begin(), groups.end(), column), groups.end());
  if (level < 0 || level > int(groups.size())) level = int(groups.size());
  groups.insert(groups.begin() + level, column);
  d_->model->SetGrouping(groups);
  d_->Rebuild();
}

void GridView::Ungroup(int column) {
  std::vector<int> groups = d_->model->Grouping();
  groups.erase(std::remove(groups.begin(), groups.end(), column), groups.end());
  d_->model->SetGrouping(groups);
  d_->Rebuild();
}

void GridView::ClearGrouping() {
  d_->model->SetGrouping({});
  d_->Rebuild();
}

void GridView::SetGroupByBoxVisible(bool visible) { d_->strip->setVisible(visible); }
// isHidden rather than isVisible: the latter is also false while the grid itself is not on screen.
bool GridView::GroupByBoxVisible() const { return !d_->strip->isHidden(); }
void GridView::ExpandAll() { d_->view->expandAll(); }
void GridView::CollapseAll() {
  d_->view->collapseAll();
  // Opens the groups above the current record again, so its row stays in view after a collapse.
  d_->SyncCurrent();
}

// ---- the column chooser ----

void GridView::ShowColumnChooser() {
  if (!d_->chooser) {
    // The `ui::` is needed because inside GridView the plain name means the member function
    // ColumnChooser.
    d_->chooser = new ui::ColumnChooser(this);
    connect(d_->chooser, &ui::ColumnChooser::showRequested, this, [this](int column) {
      SetColumnVisible(column, true);
      emit layoutChanged();
    });
    connect(d_->chooser, &ui::ColumnChooser::hideRequested, this, [this](int column) {
      SetColumnVisible(column, false);
      emit layoutChanged();
    });
  }
  d_->UpdateParts();
  d_->chooser->show();
  d_->chooser->raise();
}

QWidget* GridView::ColumnChooser() const { return d_->chooser.data(); }

void GridView::SetFieldsNotOffered(const QStringList& field_names) {
  d_->not_offered = field_names;
  d_->UpdateParts();
}

// `column` may be -1, for a click beside the headers; the entries that need a column are then
// disabled. The caller disposes of the menu, or leaves it to `parent`.
QMenu* GridView::CreateHeaderMenu(int column, QWidget* parent) {
  auto* menu = new QMenu(parent);
  const bool valid = Valid(d_->model->Columns(), column);
  auto add = [&](const QString& text, bool enabled, auto handler) {
    QAction* a = menu->addAction(text);
    a->setEnabled(enabled);
    // Each entry reports a layout change after its action, whether or not anything changed. Guard
    // wraps the pair, so a handler that throws skips the signal.
    connect(a, &QAction::triggered, this, Guard([this, handler] {
              handler();
              emit layoutChanged();
            }));
    return a;
  };
  add(tr("Sort Ascending"), valid, [this, column] { SortBy(column, Qt::AscendingOrder); });
  add(tr("Sort Descending"), valid, [this, column] { SortBy(column, Qt::DescendingOrder); });
  add(tr("Clear Sorting"), SortColumn() >= 0, [this] { SortBy(-1); });
  menu->addSeparator();
  const auto& groups = d_->model->Grouping();
  if (valid && std::find(groups.begin(), groups.end(), column) != groups.end())
    add(tr("Remove grouping"), true, [this, column] { Ungroup(column); });
  else
    add(tr("Group by this column"), valid, [this, column] { GroupBy(column); });
  QAction* box = add(tr("Group-by box"), true, [this] { SetGroupByBoxVisible(!GroupByBoxVisible()); });
  box->setCheckable(true);
  box->setChecked(GroupByBoxVisible());
  menu->addSeparator();
  // The last shown column can't be hidden from here; with no headers left there would be none to
  // click for this menu.
  add(tr("Hide this column"), valid && VisibleColumns().size() > 1,
      [this, column] { SetColumnVisible(column, false); });
  add(tr("Column chooser"), true, [this] { ShowColumnChooser(); });
  add(tr("Fit columns"), true, [this] { FitColumns(); });
  menu->addSeparator();
  add(tr("Expand all"), !groups.empty(), [this] { ExpandAll(); });
  add(tr("Collapse all"), !groups.empty(), [this] { CollapseAll(); });
  return menu;
}

// ---- rows ----

int GridView::RecordCount() const { return int(d_->model->Records().size()); }

// Lists group and record rows from top to bottom as if every group were expanded; what the view
// has collapsed plays no part. Cells follow the shown column order.
std::vector<GridView::Line> GridView::Lines() const {
  std::vector<Line> lines;
  const auto& nodes = d_->model->Nodes();
  const auto& records = d_->model->Records();
  const std::vector<int> shown = VisibleColumns();
  lines.reserve(nodes.size());
  // A depth-first walk with its own stack. Children go on in reverse, so the first comes off
  // first: with root children {1, 4} and node 1 holding {2, 3}, the lines come out as 1, 2, 3, 4.
  std::vector<int> stack(nodes[0].children.rbegin(), nodes[0].children.rend());
  while (!stack.empty()) {
    const int id = stack.back();
    stack.pop_back();
    const GridModel::Node& n = nodes[size_t(id)];
    Line line;
    line.level = n.level;
    if (n.record < 0) {
      line.group = true;
      line.text = n.text;
      stack.insert(stack.end(), n.children.rbegin(), n.children.rend());
    } else {
      line.record = n.record;
      line.cells.reserve(qsizetype(shown.size()));
      for (int c : shown) line.cells << records[size_t(n.record)].cells[size_t(c)].text;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

int GridView::CurrentRecord() const {
  const QModelIndex current = d_->view->currentIndex();
  // A group row has a negative `record`, so a group and no current row both read as no record.
  return current.isValid() ? d_->model->NodeOf(current).record : -1;
}

// ---- layout ----

namespace {
// The program's settings (the user's configuration folder).
std::unique_ptr<QSettings> ProgramSettings() {
  return std::make_unique<QSettings>(QStringLiteral("Korvalo"), QStringLiteral("korvalo"));
}
}  // namespace

void GridView::SaveLayout(QSettings& settings, const QString& key) const {
  const auto& cols = d_->model->Columns();
  // Clears the old entry first, so nothing of an earlier layout with more columns stays behind.
  settings.remove(key);
  settings.beginGroup(key);
  settings.setValue(QStringLiteral("Version"), 1);
  // The array follows the shown order, so a column's place in it is its position. Columns are
  // stored by field name, as indexes can differ the next time.
  settings.beginWriteArray(QStringLiteral("Columns"), int(d_->order.size()));
  for (size_t i = 0; i < d_->order.size(); ++i) {
    const GridColumn& c = cols[size_t(d_->order[i])];
    settings.setArrayIndex(int(i));
    settings.setValue(QStringLiteral("Field"), FromEngineText(c.field_name));
    settings.setValue(QStringLiteral("Width"), c.width);
    settings.setValue(QStringLiteral("Visible"), c.visible);
  }
  settings.endArray();
  QStringList groups;
  for (int g : d_->model->Grouping()) groups << FromEngineText(cols[size_t(g)].field_name);
  settings.setValue(QStringLiteral("GroupBy"), groups);
  const int sort = d_->model->SortColumn();
  settings.setValue(QStringLiteral("SortField"), sort >= 0 ? FromEngineText(cols[size_t(sort)].field_name) : QString());
  settings.setValue(QStringLiteral("SortOrder"),
                    d_->model->SortOrder() == Qt::AscendingOrder ? QStringLiteral("asc") : QStringLiteral("desc"));
  settings.endGroup();
  // Writes now instead of later, so that a failure shows in the status and can be reported to the
  // caller.
  settings.sync();
  if (settings.status() != QSettings::NoError)
    throw EGridError("The grid layout could not be stored in " + settings.fileName().toStdString());
}

// The temporary settings object lives until the call is finished, so the reference stays good
// throughout.
void GridView::SaveLayout(const QString& key) const { SaveLayout(*ProgramSettings(), key); }

bool GridView::RestoreLayout(QSettings& settings, const QString& key) {
  settings.beginGroup(key);
  // The version entry marks a stored layout. Without it nothing in the grid has been touched yet,
  // and the caller gets false.
  if (!settings.contains(QStringLiteral("Version"))) {
    settings.endGroup();
    return false;
  }
  auto& cols = d_->model->Columns();
  std::vector<int> order;
  std::vector<bool> placed(cols.size(), false);
  const int n = settings.beginReadArray(QStringLiteral("Columns"));
  for (int i = 0; i < n; ++i) {
    settings.setArrayIndex(i);
    // A column the dataset no longer has is passed over.
    const int c = ColumnOfField(ToEngineText(settings.value(QStringLiteral("Field")).toString()));
    // A field listed twice counts at its first place; a second entry would put the column into the
    // order twice.
    if (c < 0 || placed[size_t(c)]) continue;
    placed[size_t(c)] = true;
    order.push_back(c);
    bool ok = false;
    const int width = settings.value(QStringLiteral("Width")).toInt(&ok);
    // A missing, unreadable or non-positive width leaves the column's present one, and a huge one
    // is cut to 4000.
    if (ok && width > 0) cols[size_t(c)].width = std::min(width, 4000);
    cols[size_t(c)].visible = settings.value(QStringLiteral("Visible"), true).toBool();
  }
  settings.endArray();
  // Columns the stored layout does not know stay as they are, to the right.
  for (int c : d_->order)
    if (!placed[size_t(c)]) order.push_back(c);
  d_->order = order;
  std::vector<int> groups;
  for (const QString& name : settings.value(QStringLiteral("GroupBy")).toStringList()) {
    const int c = ColumnOfField(ToEngineText(name));
    // Unknown fields and repeats are left out, so a level can vanish while the others keep their
    // sequence.
    if (c >= 0 && std::find(groups.begin(), groups.end(), c) == groups.end()) groups.push_back(c);
  }
  // A field that is not found gives -1, and the grid is then unsorted.
  const int sort = ColumnOfField(ToEngineText(settings.value(QStringLiteral("SortField")).toString()));
  const bool desc = settings.value(QStringLiteral("SortOrder")).toString() == QStringLiteral("desc");
  settings.endGroup();
  d_->model->SetGrouping(groups);
  d_->model->SetSort(sort, desc ? Qt::DescendingOrder : Qt::AscendingOrder);
  // This also brings the restored order, widths and visibility to the header, through Refill and
  // ApplyColumns. Inside a batch it waits for EndUpdate.
  d_->Rebuild();
  return true;
}

bool GridView::RestoreLayout(const QString& key) { return RestoreLayout(*ProgramSettings(), key); }

bool GridView::HasStoredLayout(const QString& key) {
  return ProgramSettings()->contains(key + QStringLiteral("/Version"));
}

// ---- parts ----

QTreeView* GridView::TreeView() const { return d_->view; }
GroupByStrip* GridView::GroupStrip() const { return d_->strip; }

bool GridView::eventFilter(QObject* watched, QEvent* event) {
  QHeaderView* header = d_->view->header();
  if (watched == d_->view->viewport() && event->type() == QEvent::Resize) {
    // Fitted widths depend on the viewport's width, so they are worked out again on each resize;
    // the event still goes on to the view.
    if (d_->fit) d_->ApplyColumns();
    return false;
  }
  if (watched != header->viewport()) return QWidget::eventFilter(watched, event);
  // A header pulled up or down out of the header starts a column drag (to
  // the group-by strip or the column chooser); sideways the header moves it.
  if (event->type() == QEvent::MouseButtonPress) {
    auto* e = static_cast<QMouseEvent*>(event);
    d_->press = e->position().toPoint();
    d_->press_section = -1;
    const int section = header->logicalIndexAt(d_->press);
    if (e->button() == Qt::LeftButton && section >= 0) {
      const int left = header->sectionViewportPosition(section);
      const int right = left + header->sectionSize(section);
      // The outer 5 pixels on either side are left to the header for resizing. A section from 100
      // to 200 starts a drag from x = 106 to 194.
      if (d_->press.x() - left > 5 && right - d_->press.x() > 5) d_->press_section = section;
    }
  } else if (event->type() == QEvent::MouseMove && d_->press_section >= 0) {
    auto* e = static_cast<QMouseEvent*>(event);
    const QPoint p = e->position().toPoint();
    // Eight pixels of slack above and below keep a slightly slanted sideways move with the header.
    if ((e->buttons() & Qt::LeftButton) && (p.y() < -8 || p.y() > header->viewport()->height() + 8)) {
      const int column = d_->press_section;
      // Cleared before the release is sent, because that event passes through this filter as well.
      d_->press_section = -1;
      // The header ends its own move where it began.
      QMouseEvent release(QEvent::MouseButtonRelease, QPointF(d_->press), e->globalPosition(), Qt::LeftButton,
                          Qt::NoButton, Qt::NoModifier);
      // (Its release would also count as a click on the header: no sorting.)
      d_->ending_drag = true;
      QApplication::sendEvent(header->viewport(), &release);
      d_->ending_drag = false;
      auto* drag = new QDrag(this);
      drag->setMimeData(GridColumnMimeData(column));
      const QRect r(header->sectionViewportPosition(column), 0, header->sectionSize(column), header->height());
      drag->setPixmap(header->viewport()->grab(r));
      // Returns when the drag is over; the drop target has acted by then through its own signals.
      // The move is then kept from the header, which has already seen its release.
      drag->exec(Qt::MoveAction);
      return true;
    }
  } else if (event->type() == QEvent::MouseButtonRelease) {
    d_->press_section = -1;
    // A column resized by hand: under fit-to-width the others make room
    // once the header is done with the release.
    if (d_->fit) QTimer::singleShot(0, this, [this] { d_->ApplyColumns(); });
  }
  return QWidget::eventFilter(watched, event);
}

void GridView::SetPrintTitle(const QString& title) { d_->print_title = title; }

void GridView::SetPageMargins(double margins_mm, double header_mm, double footer_mm) {
  d_->margins_mm = margins_mm;
  d_->header_mm = header_mm;
  d_->footer_mm = footer_mm;
}

}  // namespace kvdb::ui

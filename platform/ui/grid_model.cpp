/*
 * Turns a dataset into a table or a tree of groups for a Qt view, working from its own copy of the
 * records. ReadRecords copies the cells as display text plus a number to sort by; Rebuild then
 * sorts record indices and lays out groups and records as a flat array of nodes. Qt's model calls
 * are answered from that array, a node's position in it being the internal id of its index. Three
 * numberings run side by side: the record's place in the copy, its place in the sorted order and
 * its node. SetColumns has to come before reading, as without columns no records are copied.
 */
#include "platform/ui/grid_model.h"

#include <QBrush>
#include <QColor>
#include <QLocale>
#include <algorithm>
#include <cmath>

#include "platform/ui/cell_text.h"
#include "platform/ui/text_codec.h"

namespace kvdb::ui {

// Node 0 is a root that is never shown. It must exist from the start, because index() and
// rowCount() look up a parent node even before any record is read.
GridModel::GridModel(QObject* parent) : QAbstractItemModel(parent), collator_(QLocale()) {
  group_font_.setBold(true);
  nodes_.resize(1);
  nodes_[0].level = -1;
}

CellKind GridModel::KindOf(db::TFieldType type) {
  using namespace db;
  switch (type) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint: return CellKind::kInteger;
    case ftFloat: return CellKind::kFloat;
    case ftCurrency:
    case ftBCD:
    case ftFMTBcd: return CellKind::kCurrency;
    case ftDate: return CellKind::kDate;
    case ftTime: return CellKind::kTime;
    case ftDateTime:
    case ftTimeStamp: return CellKind::kDateTime;
    case ftBoolean: return CellKind::kBoolean;
    // Memos are named here so that they come out as text, whatever IsBlobType says of them in the
    // default case.
    case ftMemo:
    case ftFmtMemo: return CellKind::kText;
    default: return IsBlobType(type) ? CellKind::kBlob : CellKind::kText;
  }
}

// Cells are stored by column position, so the copied records go when the columns change. Grouping
// and sorting survive by position too: with three new columns, a grouping on column 3 is dropped
// and one on column 2 stays.
void GridModel::SetColumns(std::vector<GridColumn> columns) {
  beginResetModel();
  columns_ = std::move(columns);
  records_.clear();
  record_of_.clear();
  text_keys_.clear();
  order_.clear();
  nodes_.assign(1, Node{});
  nodes_[0].level = -1;
  node_of_record_.clear();
  group_columns_.erase(std::remove_if(group_columns_.begin(), group_columns_.end(),
                                      [&](int c) { return c < 0 || size_t(c) >= columns_.size(); }),
                       group_columns_.end());
  if (sort_column_ >= int(columns_.size())) sort_column_ = -1;
  endResetModel();
}

QString GridModel::CellText(const GridColumn& column, const db::TField& field, GridCell& cell) {
  // One read of the value gives both the text and the number.
  if (column.kind == CellKind::kBlob) {
    // A blob shows its type's name in brackets instead of its content, so blobs of one type tie
    // when sorted.
    cell.null = field.IsNull();
    return cell.null ? QString() : QStringLiteral("(%1)").arg(QString::fromLatin1(db::FieldTypeName(field.DataType())));
  }
  QString text;
  const bool numeric = column.kind == CellKind::kInteger || column.kind == CellKind::kBoolean;
  // When the quick read declines, the value is fetched in full below. Both ways have to set the
  // null flag, since sorting and grouping test it before the text or number.
  if (ReadPlainCell(field, text, cell.null, numeric ? &cell.number : nullptr)) return text;
  const db::Value v = field.GetValue();
  cell.null = v.IsNull();
  if (cell.null) return QString();
  switch (column.kind) {
    case CellKind::kInteger: cell.number = double(v.AsLargeInt()); return QString::number(v.AsLargeInt());
    case CellKind::kFloat: cell.number = v.AsFloat(); return QString::fromStdString(db::FloatText(cell.number));
    // The text is rounded but the number is not: 1.229 and 1.234 both read 1.23, yet they sort
    // apart.
    case CellKind::kCurrency: cell.number = v.AsCurrency(); return QLocale().toString(cell.number, 'f', 2);
    case CellKind::kBoolean:
      cell.number = v.AsBoolean() ? 1 : 0;
      return cell.number != 0 ? QStringLiteral("True") : QStringLiteral("False");
    case CellKind::kDate:
    case CellKind::kTime:
    case CellKind::kDateTime:
      cell.number = v.AsDateTime();
      return QString::fromStdString(
          db::DateTimeText(cell.number, column.kind != CellKind::kTime, column.kind != CellKind::kDate));
    default: return FromEngineText(v.AsString());
  }
}

void GridModel::ReadCells(db::TDataSet&, std::vector<GridCell>& cells) const {
  cells.resize(columns_.size());
  for (size_t c = 0; c < columns_.size(); ++c) {
    const GridColumn& col = columns_[c];
    GridCell& cell = cells[c];
    // UpdateRecord passes in cells that are already filled, so each starts blank again; a text
    // column, for one, sets no number. A column without a field keeps this blank cell.
    cell = GridCell{};
    if (col.field) cell.text = CellText(col, *col.field, cell);
  }
}

void GridModel::ClearRecords() {
  records_.clear();
  record_of_.clear();
  text_keys_.clear();
  Rebuild();
}

void GridModel::ReadRecords(db::TDataSet& data_set) {
  records_.clear();
  record_of_.clear();
  text_keys_.clear();
  if (data_set.Active() && !columns_.empty()) {
    data_set.ForEachRecord([&](db::TDataSet& ds) {
      Record r;
      r.bookmark = ds.GetBookmark();
      ReadCells(ds, r.cells);
      // Taken before the push_back, the size is the index this record is about to get. Should a
      // bookmark come twice, emplace keeps the first index.
      record_of_.emplace(r.bookmark, int(records_.size()));
      records_.push_back(std::move(r));
      return true;
    });
  }
  Rebuild();
}

// Reads one record's cells again in place. Its position and the group captions stay as they were
// until the next Rebuild, though the cached sort keys go at once because they were made from the
// old texts.
void GridModel::UpdateRecord(int index, db::TDataSet& data_set) {
  if (index < 0 || size_t(index) >= records_.size()) return;
  ReadCells(data_set, records_[size_t(index)].cells);
  text_keys_.clear();
  const int node = NodeOfRecord(index);
  if (node > 0 && !columns_.empty())
    emit dataChanged(IndexOfNode(node, 0), IndexOfNode(node, int(columns_.size()) - 1));
}

// The result is an index into the copied records, not a row in the view; -1 when the bookmark is
// unknown.
int GridModel::RecordOfBookmark(const db::TBookmark& bookmark) const {
  auto it = record_of_.find(bookmark);
  return it == record_of_.end() ? -1 : it->second;
}

// Makes a column's collation keys on first use, one per record in reading order. They go stale
// with the texts, so whatever changes the cells must clear the cache.
const std::vector<QCollatorSortKey>& GridModel::TextKeys(int column) {
  auto it = text_keys_.find(column);
  if (it != text_keys_.end()) return it->second;
  std::vector<QCollatorSortKey>& keys = text_keys_[column];
  keys.reserve(records_.size());
  for (const Record& r : records_) keys.push_back(collator_.sortKey(r.cells[size_t(column)].text));
  return keys;
}

namespace {
bool IsTextKind(CellKind k) { return k == CellKind::kText || k == CellKind::kBlob; }
}  // namespace

void GridModel::Rebuild() {
  beginResetModel();
  // The keys of every column the order depends on: the grouping columns,
  // each ascending unless it is the sort column, then the sort column.
  struct Key {
    int column;
    bool text;
    int direction;
    // Points into the key cache, which therefore must not be cleared while the sort or the
    // grouping runs.
    const std::vector<QCollatorSortKey>* keys;
  };
  std::vector<Key> keys;
  auto add_key = [&](int column, int direction) {
    const bool text = IsTextKind(columns_[size_t(column)].kind);
    keys.push_back({column, text, direction, text ? &TextKeys(column) : nullptr});
  };
  const int sort_dir = sort_order_ == Qt::AscendingOrder ? 1 : -1;
  for (int g : group_columns_) add_key(g, g == sort_column_ ? sort_dir : 1);
  if (sort_column_ >= 0 &&
      std::find(group_columns_.begin(), group_columns_.end(), sort_column_) == group_columns_.end())
    add_key(sort_column_, sort_dir);

  auto compare = [&](const Key& k, int a, int b) {
    const GridCell& x = records_[size_t(a)].cells[size_t(k.column)];
    const GridCell& y = records_[size_t(b)].cells[size_t(k.column)];
    // Nulls equal each other and come before any value; a descending sort puts them last.
    if (x.null || y.null) return x.null == y.null ? 0 : (x.null ? -1 : 1);
    if (k.text) return (*k.keys)[size_t(a)].compare((*k.keys)[size_t(b)]);
    return x.number < y.number ? -1 : (x.number > y.number ? 1 : 0);
  };

  order_.resize(records_.size());
  for (size_t i = 0; i < order_.size(); ++i) order_[i] = int(i);
  if (!keys.empty()) {
    // Records that tie on all keys stay in the order they were read.
    std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) {
      for (const Key& k : keys) {
        const int c = compare(k, a, b);
        // With direction -1, a larger value gives 1 * -1 = -1, so it goes first.
        if (c != 0) return c * k.direction < 0;
      }
      return false;
    });
  }

  nodes_.assign(1, Node{});
  nodes_[0].level = -1;
  nodes_.reserve(records_.size() + 1);
  node_of_record_.assign(records_.size(), -1);
  // Group boundaries: where a grouping column's value changes.
  std::vector<Key> group_keys(keys.begin(), keys.begin() + long(group_columns_.size()));
  // Splits a sorted range into runs of equal value, one group per run, and recurses into each for
  // the next column. Nodes refer to each other by id, as push_back may move the array. Grouping A,
  // A, B by one column gives group A id 1, its records 2 and 3, group B id 4 and its record 5.
  std::function<void(size_t, int, size_t, size_t)> build = [&](size_t level, int parent, size_t begin, size_t end) {
    if (level == group_keys.size()) {
      for (size_t i = begin; i < end; ++i) {
        Node n;
        n.parent = parent;
        n.row = int(nodes_[size_t(parent)].children.size());
        n.level = int(level);
        n.record = order_[i];
        const int id = int(nodes_.size());
        nodes_.push_back(std::move(n));
        nodes_[size_t(parent)].children.push_back(id);
        node_of_record_[size_t(order_[i])] = id;
      }
      return;
    }
    const Key& k = group_keys[level];
    const GridColumn& col = columns_[size_t(k.column)];
    size_t i = begin;
    while (i < end) {
      // Sorting has put equal values side by side, so the run ends at the first record that
      // differs.
      size_t j = i + 1;
      while (j < end && compare(k, order_[i], order_[j]) == 0) ++j;
      Node g;
      g.parent = parent;
      g.row = int(nodes_[size_t(parent)].children.size());
      g.level = int(level);
      g.column = k.column;
      g.count = int(j - i);
      g.value = records_[size_t(order_[i])].cells[size_t(k.column)].text;
      // An empty value shows no value: "Category: (3)".
      g.text = g.value.isEmpty() ? QStringLiteral("%1: (%2)").arg(col.caption).arg(g.count)
                                 : QStringLiteral("%1: %2 (%3)").arg(col.caption, g.value).arg(g.count);
      const int id = int(nodes_.size());
      nodes_.push_back(std::move(g));
      nodes_[size_t(parent)].children.push_back(id);
      build(level + 1, id, i, j);
      i = j;
    }
  };
  build(0, 0, 0, order_.size());
  endResetModel();
}

// Names a group by its columns and values, outermost first, so the name does not depend on node
// ids, which each Rebuild hands out afresh. Value B of column 2 inside value A of column 0 gives
// "0=A" and "2=B", each closed by the separator character.
QString GridModel::GroupPath(int node) const {
  QString path;
  for (int n = node; n > 0; n = nodes_[size_t(n)].parent) {
    const Node& g = nodes_[size_t(n)];
    // Starting from a record gives the path of the group that holds it.
    if (g.record >= 0) continue;
    path.prepend(QString::number(g.column) + QLatin1Char('=') + g.value + QChar(0x1f));
  }
  return path;
}

QModelIndex GridModel::IndexOfNode(int node, int column) const {
  if (node <= 0 || size_t(node) >= nodes_.size()) return {};
  return createIndex(nodes_[size_t(node)].row, column, quintptr(node));
}

QModelIndex GridModel::index(int row, int column, const QModelIndex& parent) const {
  const Node& p = nodes_[size_t(NodeId(parent))];
  if (row < 0 || size_t(row) >= p.children.size() || column < 0 || size_t(column) >= columns_.size()) return {};
  return createIndex(row, column, quintptr(p.children[size_t(row)]));
}

QModelIndex GridModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  const int p = nodes_[size_t(child.internalId())].parent;
  // Top-level nodes have the hidden root as parent, which Qt expects as an invalid index.
  return p <= 0 ? QModelIndex() : createIndex(nodes_[size_t(p)].row, 0, quintptr(p));
}

int GridModel::rowCount(const QModelIndex& parent) const {
  // Children hang from column 0, matching the index that parent() builds.
  if (parent.isValid() && parent.column() != 0) return 0;
  return int(nodes_[size_t(NodeId(parent))].children.size());
}

int GridModel::columnCount(const QModelIndex&) const { return int(columns_.size()); }

bool GridModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

QVariant GridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const Node& n = nodes_[size_t(index.internalId())];
  // A negative record marks a group, which gives its caption in whichever column is asked for.
  if (n.record < 0) {
    switch (role) {
      case Qt::DisplayRole: return n.text;
      case Qt::FontRole: return group_font_;
      default: return {};
    }
  }
  const GridCell& cell = records_[size_t(n.record)].cells[size_t(index.column())];
  switch (role) {
    case Qt::DisplayRole: return cell.text;
    case Qt::TextAlignmentRole: {
      const CellKind k = columns_[size_t(index.column())].kind;
      const bool right = k == CellKind::kInteger || k == CellKind::kFloat || k == CellKind::kCurrency;
      return QVariant::fromValue(Qt::Alignment((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
    }
    // Lets a view get from a row back to the copied record, whatever the sorting.
    case Qt::UserRole: return n.record;
    default: return {};
  }
}

QVariant GridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || size_t(section) >= columns_.size()) return {};
  if (role == Qt::DisplayRole) return columns_[size_t(section)].caption;
  return {};
}

Qt::ItemFlags GridModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (nodes_[size_t(index.internalId())].record >= 0) f |= Qt::ItemNeverHasChildren;
  return f;
}

}  // namespace kvdb::ui

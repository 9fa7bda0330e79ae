// GridModel: the rows of the grouping grid. It keeps the columns (one per
// field), the records read from the dataset (bookmark and cells), and the
// tree the grid shows: group rows nested one level per grouping column over
// the records in sorted order. Qt's tree view reads it as an item model.
#pragma once
#include <QAbstractItemModel>
#include <QCollator>
#include <QFont>
#include <QString>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/db/data_set.h"

namespace kvdb::ui {

// How a column's values sort, align and export.
enum class CellKind : uint8_t { kText, kInteger, kFloat, kCurrency, kDate, kTime, kDateTime, kBoolean, kBlob };

struct GridColumn {
  std::string field_name;
  db::TField* field = nullptr;  // null while the dataset has no such field
  CellKind kind = CellKind::kText;
  QString caption;
  bool visible = true;
  int width = 100;  // the set width; fit-to-width shares the grid's width in proportion
};

struct GridCell {
  QString text;
  double number = 0;  // numbers, booleans, and dates as days since 30 December 1899
  bool null = true;
};

class GridModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  struct Record {
    db::TBookmark bookmark;
    std::vector<GridCell> cells;  // one per column
  };
  struct Node {
    int parent = -1;  // node index; the root is node 0
    int row = 0;      // place among its parent's children
    int level = 0;    // groups around it (root: -1)
    int record = -1;  // records: index into Records()
    int column = -1;  // groups: the grouping column
    int count = 0;    // groups: records inside
    QString text;     // groups: "<caption>: <value> (<count>)"
    QString value;    // groups: the value's text
    std::vector<int> children;
  };

  explicit GridModel(QObject* parent = nullptr);

  // ---- columns ----
  std::vector<GridColumn>& Columns() { return columns_; }
  const std::vector<GridColumn>& Columns() const { return columns_; }
  // Replaces the columns (and drops the records).
  void SetColumns(std::vector<GridColumn> columns);
  static CellKind KindOf(db::TFieldType type);

  // ---- records ----
  const std::vector<Record>& Records() const { return records_; }
  // Reads every record of `data_set` through ForEachRecord (the dataset
  // does not move) and builds the tree.
  void ReadRecords(db::TDataSet& data_set);
  void ClearRecords();
  // Reads the dataset's current record into record `index` again.
  void UpdateRecord(int index, db::TDataSet& data_set);
  int RecordOfBookmark(const db::TBookmark& bookmark) const;

  // ---- order and grouping ----
  void SetGrouping(std::vector<int> columns) { group_columns_ = std::move(columns); }
  const std::vector<int>& Grouping() const { return group_columns_; }
  void SetSort(int column, Qt::SortOrder order) { sort_column_ = column, sort_order_ = order; }
  int SortColumn() const { return sort_column_; }
  Qt::SortOrder SortOrder() const { return sort_order_; }
  // Sorts and groups the records again (a model reset).
  void Rebuild();

  // ---- the tree ----
  const std::vector<Node>& Nodes() const { return nodes_; }
  const Node& NodeOf(const QModelIndex& index) const { return nodes_[NodeId(index)]; }
  int NodeId(const QModelIndex& index) const { return index.isValid() ? int(index.internalId()) : 0; }
  QModelIndex IndexOfNode(int node, int column = 0) const;
  // The node of record `record`, or -1.
  int NodeOfRecord(int record) const {
    return record >= 0 && size_t(record) < node_of_record_.size() ? node_of_record_[size_t(record)] : -1;
  }
  // A key naming a group by its values from the outermost level down (to
  // keep groups expanded across a rebuild).
  QString GroupPath(int node) const;
  // The display text of a record cell.
  static QString CellText(const GridColumn& column, const db::TField& field, GridCell& cell);

  // ---- QAbstractItemModel ----
  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  void ReadCells(db::TDataSet& data_set, std::vector<GridCell>& cells) const;
  // Collation keys of a text column, made when it first sorts or groups.
  const std::vector<QCollatorSortKey>& TextKeys(int column);

  std::vector<GridColumn> columns_;
  std::vector<Record> records_;
  std::map<db::TBookmark, int> record_of_;
  std::vector<int> group_columns_;
  int sort_column_ = -1;
  Qt::SortOrder sort_order_ = Qt::AscendingOrder;
  QCollator collator_;
  std::map<int, std::vector<QCollatorSortKey>> text_keys_;
  std::vector<int> order_;  // record indexes in shown order
  std::vector<Node> nodes_;
  std::vector<int> node_of_record_;
  QFont group_font_;
};

}  // namespace kvdb::ui

// DataSetTableModel: a Qt table model over a dataset, one row per record,
// kept by bookmark. The rows are read once when the dataset opens and on
// Reload (BLOB contents are not read: their cells show the field's kind);
// the row of the current record is read again whenever the dataset changes
// it, so an edit in progress shows at once.
//
// The current row follows the dataset (a scroll emits currentRowChanged) and
// the dataset follows the view (MoveToRow). Where the window allows editing,
// BeginEdit (the editor's first keystroke) puts the dataset in edit, which
// under pessimistic locking takes the record lock, setData writes the field,
// and MoveToRow posts the row before it leaves it. Rows are never inserted
// or removed through the model.
#pragma once
#include <QAbstractTableModel>
#include <QColor>
#include <QHash>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/data_source.h"
#include "platform/ui/cell_text.h"

namespace kvdb::ui {

class DataSetTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // Follows the dataset of `source`; the source must outlive the model.
  explicit DataSetTableModel(db::TDataSource* source, QObject* parent = nullptr);
  ~DataSetTableModel() override;

  db::TDataSet* DataSet() const;

  // The columns: the fields named, in that order; empty (the default) means
  // every field of the dataset when it opens.
  void SetFieldNames(const std::vector<std::string>& names);
  db::TField* FieldAt(int column) const;
  int ColumnOfField(const std::string& name) const;

  // Whether the window allows editing at all; read-only columns never edit.
  void SetEditable(bool on) { editable_ = on; }
  bool Editable() const { return editable_; }
  void SetColumnReadOnly(int column, bool on);
  bool ColumnReadOnly(int column) const;
  void SetColumnBackground(int column, const QColor& color);

  // Reads every row again (after a refresh, or when rows came or went). In
  // edit or insert state nothing is read: the walk would post the record.
  void Reload();
  // The row of the dataset's current record, or -1.
  int CurrentRow() const;
  int RowOfBookmark(const db::TBookmark& bookmark) const;
  const db::TBookmark& BookmarkOfRow(int row) const { return bookmarks_.at(size_t(row)); }
  // Makes `row` the dataset's current record, posting (or cancelling, when
  // nothing changed) an edit of the record it leaves. Raises what the post
  // raises; the dataset then stays in edit on its row.
  void MoveToRow(int row);
  // The start of an edit in a cell: moves to its row and puts the dataset
  // in edit. A failure (the record lock refused) is shown in the error box
  // and answers false.
  bool BeginEdit(const QModelIndex& index);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 signals:
  // The dataset's current record is on another row (-1: none).
  void currentRowChanged(int row);
  // The dataset went into or out of edit, or opened or closed.
  void stateChanged();
  // The dataset is about to post: views write what their open editors hold.
  void updateRecord();

 private:
  class Link;
  friend class Link;
  static size_t HashOf(const db::TBookmark& b);
  // Makes `row` (the last one read) found by its bookmark.
  void IndexRow(int row);
  void PlaceRow(int row);
  void RebuildColumns();
  // The current record's cells, in column order, into `out`.
  void ReadCurrentValues(QVariant* out) const;
  // The dataset changed its current record's contents or position.
  void CurrentChanged();
  void EmitCurrentRow();

  std::unique_ptr<Link> link_;
  std::vector<std::string> field_names_;
  std::vector<db::TField*> columns_;
  std::vector<QString> captions_;
  std::vector<bool> read_only_;
  std::map<int, QColor> backgrounds_;
  // The cells of row `row` (columnCount() of them, side by side).
  QVariant* RowCells(size_t row) const {
    return chunks_[row / kChunkRows].get() + (row % kChunkRows) * columns_.size();
  }
  // Adds a row of empty cells and answers them.
  QVariant* AddRow();

  // The rows' cells, row after row, in chunks of kChunkRows rows: a long
  // list grows without moving the cells it has.
  static constexpr size_t kChunkRows = 256;
  std::vector<db::TBookmark> bookmarks_;
  std::vector<std::unique_ptr<QVariant[]>> chunks_;
  // The rows by bookmark: open addressing over the rows' numbers (-1: a free
  // slot), at least twice as many slots as rows; of rows with the same
  // bookmark the last one read is found.
  std::vector<int> row_slots_;
  // How each column's cells are read, fixed when the columns are.
  enum class CellRead : uint8_t { kPlain, kCurrency, kMemo, kBlob };
  std::vector<CellRead> reads_;
  // What a BLOB column that is not a memo shows, by column ("(Graphic)").
  std::vector<QString> blob_texts_;
  // The texts each column has shown (cells that show the same text share it).
  mutable std::vector<CellTextCache> texts_;
  bool editable_ = false;
  bool walking_ = false;
  int last_row_ = -1;
};

}  // namespace kvdb::ui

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
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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
  // Rows read in ascending order of this field's value (dates and numbers;
  // NULL first, equal values in the dataset's order) rather than in the
  // dataset's; empty: the dataset's order.
  void SetSortField(const std::string& name) { sort_field_ = name; }
  // The row of the dataset's current record, or -1.
  int CurrentRow() const;
  int RowOfBookmark(const db::TBookmark& bookmark) const;
  // Raises std::out_of_range for a row the model does not have.
  db::TBookmark BookmarkOfRow(int row) const;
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
  static size_t HashOf(std::span<const uint8_t> b);
  size_t RowsRead() const { return bookmark_ends_.size(); }
  // The bookmark of row `row`, in place.
  std::span<const uint8_t> RowBookmark(size_t row) const {
    const size_t from = row == 0 ? 0 : bookmark_ends_[row - 1];
    return {bookmark_bytes_.data() + from, bookmark_ends_[row] - from};
  }
  static bool SameBookmark(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  // Makes `row` (the last one read) found by its bookmark.
  void IndexRow(int row);
  void PlaceRow(int row);
  void RebuildColumns();
  // A cell: 0 for NULL, else a text, told by its two low bits (CellKind)
  // with the rest numbering it.
  using CellRef = uint32_t;
  // The current record's cells, in column order, into `out`; a cell whose
  // text has not changed keeps its place.
  void ReadCurrentValues(CellRef* out);
  // The cell of column `column` showing the engine text `bytes`, in place of
  // `old` (0: none).
  CellRef KeepText(size_t column, std::string_view bytes, CellRef old);
  QString CellText(size_t column, CellRef cell) const;
  // The dataset changed its current record's contents or position.
  void CurrentChanged();
  void EmitCurrentRow();

  // Puts the rows read into the order of `keys` (one per row).
  void SortRows(const std::vector<double>& keys);

  std::unique_ptr<Link> link_;
  std::string sort_field_;
  std::vector<std::string> field_names_;
  std::vector<db::TField*> columns_;
  std::vector<QString> captions_;
  std::vector<bool> read_only_;
  std::map<int, QColor> backgrounds_;
  // The cells of row `row` (columnCount() of them, side by side).
  CellRef* RowCells(size_t row) const { return chunks_[row / kChunkRows].get() + (row % kChunkRows) * columns_.size(); }
  // The cells of the row after the last, to be read over.
  CellRef* AddRow();

  // The rows' cells, row after row, in chunks of kChunkRows rows: a long
  // list grows without moving the cells it has. A reading (Reload, the
  // dataset opened again) reads the rows into the chunks and text blocks of
  // the last one; they go when the model does, the chunks also when the
  // number of columns changes.
  static constexpr size_t kChunkRows = 256;
  size_t chunk_columns_ = 0;  // the columns the chunks were made for
  // The rows' bookmarks, one after the other, and where each ends.
  std::vector<uint8_t> bookmark_bytes_;
  std::vector<size_t> bookmark_ends_;
  std::vector<std::unique_ptr<CellRef[]>> chunks_;
  // The rows by bookmark: open addressing over the rows' numbers (-1: a free
  // slot), at least twice as many slots as rows; of rows with the same
  // bookmark the last one read is found.
  std::vector<int> row_slots_;
  // How each column's cells are read, fixed when the columns are.
  enum class CellRead : uint8_t { kPlain, kCurrency, kMemo, kBlob };
  std::vector<CellRead> reads_;
  // Where the dataset's records keep each column's value, for the columns
  // whose cells are read straight from the record (placed_); the others go
  // through their field.
  std::vector<db::TDataSet::TFieldPlace> places_;
  enum Placed : uint8_t { kUnplaced = 0, kPlacedNull = 1, kPlacedRead = 2 };  // NULL test only, or the value too
  std::vector<uint8_t> placed_;
  std::vector<db::TFieldType> types_;
  // What a BLOB column that is not a memo shows, by column ("(Graphic)"),
  // as engine text.
  std::vector<std::string> blob_texts_;
  // The texts each column has shown (cells that show the same text share
  // it): a cell of kind kShared numbers one of its column's.
  std::vector<CellTextCache> texts_;
  // Other texts are kept side by side in blocks of kBlockChars characters,
  // each a length, the characters and a terminating zero (a cell of kind
  // kStored holds the block's number and the text's offset in it); a cell's
  // string shares its block's memory instead of a copy. A text too long
  // for a block, or past the last block a cell can number, keeps a string
  // of its own (kind kOwn, numbering own_texts_).
  enum CellKind : CellRef { kNull = 0, kShared = 1, kStored = 2, kOwn = 3 };
  static constexpr size_t kBlockBits = 15;
  static constexpr size_t kBlockChars = size_t(1) << kBlockBits;
  static constexpr size_t kMaxBlocks = size_t(1) << (30 - kBlockBits);
  // A block is a string of kBlockChars characters whose memory the cells'
  // strings share: a reading writes over a block only while no string
  // handed out still shares it, and takes a new one otherwise.
  std::vector<QString> blocks_;
  // The characters of a block, written in place (never through the
  // string, which would copy them away from the strings that share them).
  static char16_t* BlockChars(QString& block) { return block.data_ptr().data(); }
  static QString NewBlock();
  // The text of kind kStored `cell`: its block and where it lies there.
  const QString& StoredBlock(CellRef cell) const { return blocks_[cell >> (kBlockBits + 2)]; }
  static size_t StoredOffset(CellRef cell) { return (cell >> 2) & (kBlockChars - 1); }
  QStringView StoredText(CellRef cell) const {
    const char16_t* at = StoredBlock(cell).data_ptr().data() + StoredOffset(cell);
    return QStringView(at + 1, qsizetype(at[0]));
  }
  size_t block_ = 0;       // the block being filled
  size_t block_used_ = 0;  // its characters taken
  std::vector<QString> own_texts_;
  bool editable_ = false;
  bool walking_ = false;
  int last_row_ = -1;
};

}  // namespace kvdb::ui

#include "platform/ui/data_set_model.h"

#include <QBrush>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "engine/core/os_services.h"
#include "platform/ui/cell_text.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/text_codec.h"

namespace kvdb::ui {

// The model's ears on the dataset.
class DataSetTableModel::Link : public db::TDataLink {
 public:
  explicit Link(DataSetTableModel& model) : model_(model) {}

 protected:
  void ActiveChanged() override {
    model_.RebuildColumns();
    model_.Reload();
    emit model_.stateChanged();
  }
  void EditingChanged() override { emit model_.stateChanged(); }
  void DataSetChanged() override { model_.CurrentChanged(); }
  void DataSetScrolled(int) override { model_.CurrentChanged(); }
  void RecordChanged(db::TField*) override { model_.CurrentChanged(); }
  void LayoutChanged() override {
    model_.RebuildColumns();
    model_.Reload();
  }
  void UpdateData() override { emit model_.updateRecord(); }

 private:
  DataSetTableModel& model_;
};

DataSetTableModel::DataSetTableModel(db::TDataSource* source, QObject* parent)
    : QAbstractTableModel(parent), link_(std::make_unique<Link>(*this)) {
  link_->SetDataSource(source);
}

DataSetTableModel::~DataSetTableModel() { link_->SetDataSource(nullptr); }

db::TDataSet* DataSetTableModel::DataSet() const { return link_->DataSet(); }

void DataSetTableModel::SetFieldNames(const std::vector<std::string>& names) {
  field_names_ = names;
  RebuildColumns();
  Reload();
}

void DataSetTableModel::RebuildColumns() {
  beginResetModel();
  columns_.clear();
  db::TDataSet* ds = DataSet();
  if (ds && ds->Active()) {
    if (field_names_.empty()) {
      for (int i = 0; i < ds->FieldCount(); ++i) columns_.push_back(ds->Fields(i));
    } else {
      for (const std::string& name : field_names_) columns_.push_back(ds->FieldByName(name));
    }
  }
  // Captions set by the window survive a reopen; new columns take the
  // field's label.
  captions_.resize(columns_.size());
  read_only_.resize(columns_.size(), false);
  for (size_t i = 0; i < columns_.size(); ++i)
    if (captions_[i].isEmpty()) captions_[i] = FromEngineText(columns_[i]->DisplayLabel());
  // One text per BLOB column, shared by all its cells.
  blob_texts_.assign(columns_.size(), std::string());
  texts_.assign(columns_.size(), CellTextCache());
  reads_.assign(columns_.size(), CellRead::kPlain);
  places_.assign(columns_.size(), db::TDataSet::TFieldPlace{});
  placed_.assign(columns_.size(), 0);
  types_.assign(columns_.size(), db::ftUnknown);
  for (size_t i = 0; i < columns_.size(); ++i) {
    const db::TField* f = columns_[i];
    const db::TFieldType type = f->DataType();
    types_[i] = type;
    if (f->IsBlob() && type != db::ftMemo) {
      reads_[i] = CellRead::kBlob;
      blob_texts_[i] = std::string("(") + db::FieldTypeName(type) + ")";
    } else if (f->IsBlob()) {
      reads_[i] = CellRead::kMemo;
    } else if (type == db::ftCurrency) {
      reads_[i] = CellRead::kCurrency;
    }
    // Every placed column's NULL test reads the record. A cell read from
    // it whole needs the whole native value of a number (a text may be
    // stored shorter: its end reads as zeros); other values (dates, floats,
    // memos) are read the general way.
    const std::optional<db::TDataSet::TFieldPlace> place = ds->FieldPlace(*f);
    if (!place) continue;
    const bool text = type == db::ftString || type == db::ftFixedChar || type == db::ftGuid;
    const bool whole = place->size == f->DataSize();
    bool read = false;
    switch (reads_[i]) {
      case CellRead::kPlain: read = IsPlainCellType(type) && (text || whole); break;
      case CellRead::kCurrency: read = whole && place->size == 8; break;
      case CellRead::kMemo: break;
      case CellRead::kBlob: read = true; break;
    }
    placed_[i] = read ? kPlacedRead : kPlacedNull;
    places_[i] = *place;
  }
  bookmark_bytes_.clear();
  bookmark_ends_.clear();
  // The chunks and text blocks stay for the next reading: a refresh closes
  // and opens the dataset, and reading the rows into memory this process
  // has touched before costs far less than into fresh pages. Chunks are
  // sized by the columns: another number of columns needs others.
  if (!columns_.empty() && chunk_columns_ != columns_.size()) {
    chunks_.clear();
    chunk_columns_ = columns_.size();
  }
  block_ = block_used_ = 0;
  row_slots_.clear();
  endResetModel();
}

db::TField* DataSetTableModel::FieldAt(int column) const {
  return column >= 0 && size_t(column) < columns_.size() ? columns_[size_t(column)] : nullptr;
}

int DataSetTableModel::ColumnOfField(const std::string& name) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (db::SameName(columns_[i]->FieldName(), name)) return int(i);
  return -1;
}

void DataSetTableModel::SetColumnReadOnly(int column, bool on) {
  if (column < 0) return;
  if (size_t(column) >= read_only_.size()) read_only_.resize(size_t(column) + 1, false);
  read_only_[size_t(column)] = on;
}

bool DataSetTableModel::ColumnReadOnly(int column) const {
  return column >= 0 && size_t(column) < read_only_.size() && read_only_[size_t(column)];
}

void DataSetTableModel::SetColumnBackground(int column, const QColor& color) { backgrounds_[column] = color; }

size_t DataSetTableModel::HashOf(std::span<const uint8_t> b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t byte : b) h = (h ^ byte) * 0x100000001b3ull;
  return size_t(h ^ (h >> 29));
}

void DataSetTableModel::PlaceRow(int row) {
  const size_t mask = row_slots_.size() - 1;
  const std::span<const uint8_t> bookmark = RowBookmark(size_t(row));
  for (size_t i = HashOf(bookmark) & mask;; i = (i + 1) & mask) {
    int& slot = row_slots_[i];
    if (slot < 0 || SameBookmark(RowBookmark(size_t(slot)), bookmark)) {
      slot = row;
      return;
    }
  }
}

void DataSetTableModel::IndexRow(int row) {
  if ((size_t(row) + 1) * 2 > row_slots_.size()) {
    // Twice the slots, every row placed again in the order read.
    row_slots_.assign(std::max<size_t>(64, row_slots_.size() * 2), -1);
    for (int r = 0; r < row; ++r) PlaceRow(r);
  }
  PlaceRow(row);
}

namespace {

// The engine text of a value read from a field, as the model shows it.
std::string ValueText(const db::TField& f, const db::Value& value) {
  if (value.Kind() != db::ValueKind::kDateTime) return value.AsString();
  // Dates, times and timestamps as the field's own text gives them.
  const double d = value.AsDateTime();
  const bool date = f.DataType() != db::ftTime;
  const bool time = f.DataType() != db::ftDate;
  return db::DateTimeText(d, date, time);
}

}  // namespace

// A block of texts, or a chunk of cells, is filled from end to end: its
// pages are made present in one step rather than one fault at a time.
QString DataSetTableModel::NewBlock() {
  QString block(qsizetype(kBlockChars), Qt::Uninitialized);
  PopulatePages(BlockChars(block), kBlockChars * sizeof(char16_t));
  return block;
}

DataSetTableModel::CellRef DataSetTableModel::KeepText(size_t column, std::string_view bytes, CellRef old) {
  const int shared = texts_[column].Index(bytes);
  if (shared >= 0) return CellRef(shared) << 2 | kShared;
  // A row read again (the current record) keeps the place of a text that
  // did not change: scrolling does not make the texts grow.
  switch (old & 3) {
    case kStored:
      if (StoredText(old) == FromEngineText(bytes)) return old;
      break;
    case kOwn:
      if (own_texts_[old >> 2] == FromEngineText(bytes)) return old;
      break;
    default: break;
  }
  // The length, the characters and a zero after them (a string's data
  // ends in one).
  const size_t need = bytes.size() + 2;
  if (bytes.size() <= 0xFFFF && need <= kBlockChars) {
    if (block_used_ + need > kBlockChars) ++block_, block_used_ = 0;
    if (block_ < kMaxBlocks) {
      if (block_ == blocks_.size()) {
        blocks_.push_back(NewBlock());
      } else if (block_used_ == 0 && blocks_[block_].data_ptr().isShared()) {
        // A string from the last reading still shows a text of it.
        blocks_[block_] = NewBlock();
      }
      char16_t* at = BlockChars(blocks_[block_]) + block_used_;
      at[0] = char16_t(bytes.size());
      WriteEngineText(bytes, at + 1);
      at[1 + bytes.size()] = u'\0';
      const CellRef cell = CellRef(block_ << kBlockBits | block_used_) << 2 | kStored;
      block_used_ += need;
      return cell;
    }
  }
  own_texts_.push_back(FromEngineText(bytes));
  return CellRef(own_texts_.size() - 1) << 2 | kOwn;
}

QString DataSetTableModel::CellText(size_t column, CellRef cell) const {
  switch (cell & 3) {
    case kShared: return texts_[column].TextAt(int(cell >> 2));
    case kStored: {
      // The block's memory, shared: the string holds a reference to the
      // block, so the text stays while the string lives, and the string
      // copies it before any change.
      QString::DataPointer text = StoredBlock(cell).data_ptr();
      const char16_t* at = text.data() + StoredOffset(cell);
      text.ptr = const_cast<char16_t*>(at + 1);
      text.size = qsizetype(at[0]);
      return QString(std::move(text));
    }
    case kOwn: return own_texts_[cell >> 2];
    default: return {};
  }
}

void DataSetTableModel::ReadCurrentValues(CellRef* out) {
  CellBytes read;
  // The record the fields read, where it shows the record's own values:
  // the placed columns' cells come straight from it.
  const uint8_t* record = nullptr;
  if (db::TDataSet* ds = DataSet()) {
    const db::TDataSetState state = ds->State();
    if (state != db::dsOldValue && state != db::dsNewValue && state != db::dsCurValue) record = ds->FieldRecord();
  }
  for (size_t i = 0; i < columns_.size(); ++i) {
    db::TField* f = columns_[i];
    CellRef& cell = out[i];
    if (record && placed_[i]) {
      const db::TDataSet::TFieldPlace& place = places_[i];
      if (record[place.flag] == 0) {
        cell = kNull;
        continue;
      }
      const uint8_t* native = record + place.value;
      if (placed_[i] == kPlacedRead) {
        switch (reads_[i]) {
          case CellRead::kPlain:
            PlainCellBytesOf(types_[i], native, place.size, read);
            cell = KeepText(i, read.bytes, cell);
            continue;
          case CellRead::kCurrency:
            if (!CurrencyCellBytesOf(native, read)) break;
            cell = KeepText(i, read.bytes, cell);
            continue;
          case CellRead::kBlob: cell = KeepText(i, blob_texts_[i], cell); continue;
          case CellRead::kMemo: break;
        }
      }
    }
    bool null = true;
    switch (reads_[i]) {
      case CellRead::kBlob: cell = f->IsNull() ? kNull : KeepText(i, blob_texts_[i], cell); continue;
      case CellRead::kMemo: {
        // A memo is read once, straight into its text: the read answers the
        // NULL test too.
        const std::optional<std::vector<uint8_t>> memo = f->DataSet()->GetBlobData(*f);
        cell = !memo ? kNull
                     : KeepText(i, std::string_view(reinterpret_cast<const char*>(memo->data()), memo->size()), cell);
        continue;
      }
      case CellRead::kCurrency:
        if (!ReadCurrencyCellBytes(*f, read, null)) break;
        cell = null ? kNull : KeepText(i, read.bytes, cell);
        continue;
      case CellRead::kPlain:
        if (!ReadPlainCellBytes(*f, read, null)) break;
        cell = null ? kNull : KeepText(i, read.bytes, cell);
        continue;
    }
    // One read of the field answers the NULL test and gives the text.
    const db::Value value = f->GetValue();
    cell = value.IsNull() ? kNull : KeepText(i, ValueText(*f, value), cell);
  }
}

// The cells of the row after the last, in place (a row read before that did
// not count is read over).
DataSetTableModel::CellRef* DataSetTableModel::AddRow() {
  const size_t row = RowsRead();
  if (row / kChunkRows == chunks_.size()) {
    chunks_.push_back(std::make_unique_for_overwrite<CellRef[]>(kChunkRows * columns_.size()));
    PopulatePages(chunks_.back().get(), kChunkRows * columns_.size() * sizeof(CellRef));
  }
  CellRef* cells = RowCells(row);
  std::fill_n(cells, columns_.size(), kNull);
  return cells;
}

void DataSetTableModel::Reload() {
  db::TDataSet* ds = DataSet();
  if (ds && ds->Active() && ds->State() != db::dsBrowse) return;
  beginResetModel();
  bookmark_bytes_.clear();
  bookmark_ends_.clear();
  row_slots_.clear();
  // The texts are read again into the blocks they were in.
  block_ = block_used_ = 0;
  own_texts_.clear();
  if (ds && ds->Active() && !columns_.empty()) {
    // The walk neither moves the dataset nor tells its links (no scroll
    // events for the window while the rows are read).
    walking_ = true;
    const db::TField* sort = sort_field_.empty() ? nullptr : ds->FindField(sort_field_);
    std::vector<double> keys;
    try {
      ds->ForEachRecord([&](db::TDataSet& d) {
        // The row counts once its cells are read (a failed read leaves
        // the rows read before it).
        const db::TBookmark bookmark = d.GetBookmark();
        const double key = sort == nullptr || sort->IsNull() ? -HUGE_VAL : sort->AsFloat();
        ReadCurrentValues(AddRow());
        bookmark_bytes_.insert(bookmark_bytes_.end(), bookmark.begin(), bookmark.end());
        bookmark_ends_.push_back(bookmark_bytes_.size());
        IndexRow(int(RowsRead()) - 1);
        keys.push_back(key);
        return true;
      });
    } catch (...) {
      // A record that went away under the walk: what was read stays.
      ShowException(std::current_exception());
    }
    walking_ = false;
    if (sort != nullptr) SortRows(keys);
  }
  last_row_ = -2;
  endResetModel();
  EmitCurrentRow();
}

void DataSetTableModel::SortRows(const std::vector<double>& keys) {
  // A walk cut short by a failure keeps the order it read.
  if (keys.size() != RowsRead()) return;
  const size_t rows = keys.size();
  std::vector<size_t> order(rows);
  for (size_t i = 0; i < rows; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  const size_t width = columns_.size();
  std::vector<CellRef> cells(rows * width);
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;
  bytes.reserve(bookmark_bytes_.size());
  for (size_t r = 0; r < rows; ++r) {
    std::copy_n(RowCells(order[r]), width, cells.data() + r * width);
    const std::span<const uint8_t> bookmark = RowBookmark(order[r]);
    bytes.insert(bytes.end(), bookmark.begin(), bookmark.end());
    ends.push_back(bytes.size());
  }
  for (size_t r = 0; r < rows; ++r) std::copy_n(cells.data() + r * width, width, RowCells(r));
  bookmark_bytes_ = std::move(bytes);
  bookmark_ends_ = std::move(ends);
  row_slots_.clear();
  for (size_t r = 0; r < rows; ++r) IndexRow(int(r));
}

db::TBookmark DataSetTableModel::BookmarkOfRow(int row) const {
  if (row < 0 || size_t(row) >= RowsRead()) throw std::out_of_range("no such row");
  const std::span<const uint8_t> bookmark = RowBookmark(size_t(row));
  return db::TBookmark(bookmark.begin(), bookmark.end());
}

int DataSetTableModel::RowOfBookmark(const db::TBookmark& bookmark) const {
  if (row_slots_.empty()) return -1;
  const size_t mask = row_slots_.size() - 1;
  const std::span<const uint8_t> wanted(bookmark.data(), bookmark.size());
  for (size_t i = HashOf(wanted) & mask;; i = (i + 1) & mask) {
    const int slot = row_slots_[i];
    if (slot < 0) return -1;
    if (SameBookmark(RowBookmark(size_t(slot)), wanted)) return slot;
  }
}

int DataSetTableModel::CurrentRow() const {
  db::TDataSet* ds = DataSet();
  if (!ds || !ds->Active() || ds->IsEmpty()) return -1;
  return RowOfBookmark(ds->GetBookmark());
}

void DataSetTableModel::EmitCurrentRow() {
  const int row = CurrentRow();
  if (row != last_row_) {
    last_row_ = row;
    emit currentRowChanged(row);
  }
}

void DataSetTableModel::CurrentChanged() {
  if (walking_) return;
  db::TDataSet* ds = DataSet();
  if (!ds || !ds->Active()) return;
  const db::TBookmark bookmark = ds->GetBookmark();
  if (bookmark.empty()) return;  // a record being inserted has no row yet
  const int row = RowOfBookmark(bookmark);
  if (row < 0) {
    // A record the rows do not know (posted here or by another process):
    // read them again once the dataset has finished what it is doing.
    if (ds->State() == db::dsBrowse) QMetaObject::invokeMethod(this, &DataSetTableModel::Reload, Qt::QueuedConnection);
    return;
  }
  ReadCurrentValues(RowCells(size_t(row)));
  emit dataChanged(index(row, 0), index(row, columnCount() - 1));
  EmitCurrentRow();
}

void DataSetTableModel::MoveToRow(int row) {
  db::TDataSet* ds = DataSet();
  if (!ds || !ds->Active() || row < 0 || size_t(row) >= RowsRead()) return;
  if (row == CurrentRow()) return;
  ds->CheckBrowseMode();
  ds->GotoBookmark(BookmarkOfRow(row));
}

bool DataSetTableModel::BeginEdit(const QModelIndex& index) {
  if (!(flags(index) & Qt::ItemIsEditable)) return false;
  return Guarded([&] {
    MoveToRow(index.row());
    db::TDataSet* ds = DataSet();
    if (ds->State() == db::dsBrowse) ds->Edit();
  });
}

int DataSetTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(RowsRead()); }

int DataSetTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(columns_.size());
}

QVariant DataSetTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || size_t(index.row()) >= RowsRead() || size_t(index.column()) >= columns_.size()) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: {
      const CellRef cell = RowCells(size_t(index.row()))[index.column()];
      // A shared text straight into the variant, not through a copy.
      if ((cell & 3) == kShared) return QVariant(texts_[size_t(index.column())].TextAt(int(cell >> 2)));
      return cell == kNull ? QVariant() : QVariant(CellText(size_t(index.column()), cell));
    }
    case Qt::BackgroundRole: {
      auto it = backgrounds_.find(index.column());
      if (it != backgrounds_.end()) return QBrush(it->second);
      return {};
    }
    default: return {};
  }
}

bool DataSetTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable)) return false;
  db::TField* field = FieldAt(index.column());
  return Guarded([&] {
    MoveToRow(index.row());
    db::TDataSet* ds = DataSet();
    if (ds->State() == db::dsBrowse) ds->Edit();
    const QString text = value.isNull() ? QString() : value.toString();
    // An empty cell is NULL: text fields store no empty text apart from it.
    if (text.isEmpty()) {
      field->Clear();
    } else {
      field->SetAsString(ToStoredEngineText(text, field->FieldName()));
    }
  });
}

QVariant DataSetTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && size_t(section) < captions_.size())
    return captions_[size_t(section)];
  return QAbstractTableModel::headerData(section, orientation, role);
}

bool DataSetTableModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role) {
  if (orientation != Qt::Horizontal || (role != Qt::EditRole && role != Qt::DisplayRole) || section < 0 ||
      size_t(section) >= captions_.size())
    return false;
  captions_[size_t(section)] = value.toString();
  emit headerDataChanged(orientation, section, section);
  return true;
}

Qt::ItemFlags DataSetTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
  db::TField* field = FieldAt(index.column());
  db::TDataSet* ds = DataSet();
  if (editable_ && field && !ColumnReadOnly(index.column()) && !field->ReadOnly() &&
      !(field->IsBlob() && field->DataType() != db::ftMemo) && field->DataType() != db::ftAutoInc && ds &&
      ds->CanModify())
    f |= Qt::ItemIsEditable;
  return f;
}

}  // namespace kvdb::ui

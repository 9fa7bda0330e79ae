#include "platform/ui/data_set_model.h"

#include <QBrush>
#include <algorithm>
#include <optional>
#include <string_view>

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
  blob_texts_.assign(columns_.size(), QString());
  texts_.assign(columns_.size(), CellTextCache());
  reads_.assign(columns_.size(), CellRead::kPlain);
  for (size_t i = 0; i < columns_.size(); ++i) {
    const db::TField* f = columns_[i];
    if (f->IsBlob() && f->DataType() != db::ftMemo) {
      reads_[i] = CellRead::kBlob;
      blob_texts_[i] = QStringLiteral("(%1)").arg(db::FieldTypeName(f->DataType()));
    } else if (f->IsBlob()) {
      reads_[i] = CellRead::kMemo;
    } else if (f->DataType() == db::ftCurrency) {
      reads_[i] = CellRead::kCurrency;
    }
  }
  bookmarks_.clear();
  chunks_.clear();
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

size_t DataSetTableModel::HashOf(const db::TBookmark& b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t byte : b) h = (h ^ byte) * 0x100000001b3ull;
  return size_t(h ^ (h >> 29));
}

void DataSetTableModel::PlaceRow(int row) {
  const size_t mask = row_slots_.size() - 1;
  const db::TBookmark& bookmark = bookmarks_[size_t(row)];
  for (size_t i = HashOf(bookmark) & mask;; i = (i + 1) & mask) {
    int& slot = row_slots_[i];
    if (slot < 0 || bookmarks_[size_t(slot)] == bookmark) {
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

// The text of a value read from a field, as the model shows it.
QString ValueText(const db::TField& f, const db::Value& value) {
  if (value.Kind() != db::ValueKind::kDateTime) return FromEngineText(value.AsString());
  // Dates, times and timestamps as the field's own text gives them.
  const double d = value.AsDateTime();
  const bool date = f.DataType() != db::ftTime;
  const bool time = f.DataType() != db::ftDate;
  return FromEngineText(db::DateTimeText(d, date, time));
}

}  // namespace

void DataSetTableModel::ReadCurrentValues(QVariant* out) const {
  QString text;
  for (size_t i = 0; i < columns_.size(); ++i) {
    db::TField* f = columns_[i];
    QVariant& cell = out[i];
    bool null = true;
    switch (reads_[i]) {
      case CellRead::kBlob: cell = f->IsNull() ? QVariant() : QVariant(blob_texts_[i]); continue;
      case CellRead::kMemo: {
        // A memo is read once, straight into its text: the read answers the
        // NULL test too.
        const std::optional<std::vector<uint8_t>> memo = f->DataSet()->GetBlobData(*f);
        cell =
            !memo
                ? QVariant()
                : QVariant(texts_[i].Text(std::string_view(reinterpret_cast<const char*>(memo->data()), memo->size())));
        continue;
      }
      case CellRead::kCurrency:
        if (!ReadCurrencyCell(*f, text, null, &texts_[i])) break;
        cell = null ? QVariant() : QVariant(std::move(text));
        continue;
      case CellRead::kPlain:
        if (!ReadPlainCell(*f, text, null, nullptr, &texts_[i])) break;
        cell = null ? QVariant() : QVariant(std::move(text));
        continue;
    }
    // One read of the field answers the NULL test and gives the text.
    const db::Value value = f->GetValue();
    cell = value.IsNull() ? QVariant() : QVariant(ValueText(*f, value));
  }
}

// The cells of the row after the last, in place (a row read before that did
// not count is read over).
QVariant* DataSetTableModel::AddRow() {
  const size_t row = bookmarks_.size();
  if (row % kChunkRows == 0) chunks_.push_back(std::make_unique<QVariant[]>(kChunkRows * columns_.size()));
  return RowCells(row);
}

void DataSetTableModel::Reload() {
  db::TDataSet* ds = DataSet();
  if (ds && ds->Active() && ds->State() != db::dsBrowse) return;
  beginResetModel();
  bookmarks_.clear();
  chunks_.clear();
  row_slots_.clear();
  if (ds && ds->Active() && !columns_.empty()) {
    // The walk neither moves the dataset nor tells its links (no scroll
    // events for the window while the rows are read).
    walking_ = true;
    try {
      ds->ForEachRecord([&](db::TDataSet& d) {
        // The row counts once its cells are read (a failed read leaves
        // the rows read before it).
        db::TBookmark bookmark = d.GetBookmark();
        ReadCurrentValues(AddRow());
        bookmarks_.push_back(std::move(bookmark));
        IndexRow(int(bookmarks_.size()) - 1);
        return true;
      });
    } catch (...) {
      // A record that went away under the walk: what was read stays.
      ShowException(std::current_exception());
    }
    walking_ = false;
  }
  last_row_ = -2;
  endResetModel();
  EmitCurrentRow();
}

int DataSetTableModel::RowOfBookmark(const db::TBookmark& bookmark) const {
  if (row_slots_.empty()) return -1;
  const size_t mask = row_slots_.size() - 1;
  for (size_t i = HashOf(bookmark) & mask;; i = (i + 1) & mask) {
    const int slot = row_slots_[i];
    if (slot < 0) return -1;
    if (bookmarks_[size_t(slot)] == bookmark) return slot;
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
  if (!ds || !ds->Active() || row < 0 || size_t(row) >= bookmarks_.size()) return;
  if (row == CurrentRow()) return;
  ds->CheckBrowseMode();
  ds->GotoBookmark(bookmarks_[size_t(row)]);
}

bool DataSetTableModel::BeginEdit(const QModelIndex& index) {
  if (!(flags(index) & Qt::ItemIsEditable)) return false;
  return Guarded([&] {
    MoveToRow(index.row());
    db::TDataSet* ds = DataSet();
    if (ds->State() == db::dsBrowse) ds->Edit();
  });
}

int DataSetTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(bookmarks_.size());
}

int DataSetTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(columns_.size());
}

QVariant DataSetTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || size_t(index.row()) >= bookmarks_.size() || size_t(index.column()) >= columns_.size())
    return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: return RowCells(size_t(index.row()))[index.column()];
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

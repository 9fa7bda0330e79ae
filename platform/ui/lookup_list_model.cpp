/*
 * Copies the key and list fields of a lookup dataset into rows in memory and serves them to Qt
 * views. A data link calls Reload on active and layout changes, and Reload replaces the rows
 * inside one model reset.
 */
#include "platform/ui/lookup_list_model.h"

#include <QCollator>
#include <algorithm>

#include "platform/ui/text_codec.h"

namespace kvdb::ui {

class LookupListModel::Link : public db::TDataLink {
 public:
  explicit Link(LookupListModel& model) : model_(model) {}

 protected:
  void ActiveChanged() override { model_.Reload(); }
  void LayoutChanged() override { model_.Reload(); }

 private:
  LookupListModel& model_;
};

LookupListModel::LookupListModel(db::TDataSource* source, std::string key_field, std::string list_field,
                                 QObject* parent)
    : QAbstractListModel(parent),
      link_(std::make_unique<Link>(*this)),
      key_field_(std::move(key_field)),
      list_field_(std::move(list_field)) {
  link_->SetDataSource(source);
}

// link_ is declared before rows_ and so destroyed after it; detaching here means a callback still
// finds the rows alive.
LookupListModel::~LookupListModel() { link_->SetDataSource(nullptr); }

void LookupListModel::Reload() {
  // A link event raised during the walk would otherwise clear rows_ while it is being filled.
  if (walking_) return;
  beginResetModel();
  rows_.clear();
  db::TDataSet* ds = link_->DataSet();
  if (ds && ds->Active() && ds->State() == db::dsBrowse) {
    walking_ = true;
    try {
      db::TField* key = ds->FieldByName(key_field_);
      db::TField* text = ds->FieldByName(list_field_);
      ds->ForEachRecord([&](db::TDataSet&) {
        rows_.push_back({key->GetValue(), FromEngineText(text->AsString())});
        return true;
      });
    } catch (...) {
      // Without these two steps later reloads would do nothing and views would stay in an open
      // reset.
      walking_ = false;
      endResetModel();
      throw;
    }
    walking_ = false;
    if (sorted_) {
      QCollator collator;
      collator.setCaseSensitivity(Qt::CaseInsensitive);
      // Rows with equal texts keep the dataset's order.
      std::stable_sort(rows_.begin(), rows_.end(),
                       [&](const Row& a, const Row& b) { return collator.compare(a.text, b.text) < 0; });
    }
  }
  endResetModel();
}

void LookupListModel::SetSorted(bool on) {
  if (sorted_ == on) return;
  sorted_ = on;
  Reload();
}

int LookupListModel::RowOfKey(const db::Value& key) const {
  if (key.IsNull()) return -1;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const db::Value& k = rows_[i].key;
    // The text comparison lets an integer key 7 match the string 7; the first match wins.
    if (k == key || (!k.IsNull() && k.AsString() == key.AsString())) return int(i);
  }
  return -1;
}

int LookupListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant LookupListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || size_t(index.row()) >= rows_.size()) return {};
  const Row& row = rows_[size_t(index.row())];
  if (role == Qt::DisplayRole || role == Qt::EditRole) return row.text;
  if (role == KeyRole) return FromEngineText(row.key.AsString());
  return {};
}

}  // namespace kvdb::ui

// LookupListModel: a read-only list over a lookup table (categories,
// locations, ...): each row shows the list field and carries the key field.
// The rows are read when the dataset opens and on Reload.
#pragma once
#include <QAbstractListModel>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/data_source.h"

namespace kvdb::ui {

class LookupListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  static constexpr int KeyRole = Qt::UserRole;

  LookupListModel(db::TDataSource* source, std::string key_field, std::string list_field, QObject* parent = nullptr);
  ~LookupListModel() override;

  void Reload();
  // Whether the rows are in the order of their texts (the user's locale,
  // without regard to case) rather than the dataset's order.
  void SetSorted(bool on);
  // The row whose key equals `key`, or -1.
  int RowOfKey(const db::Value& key) const;
  db::Value KeyOfRow(int row) const { return rows_.at(size_t(row)).key; }
  QString TextOfRow(int row) const { return rows_.at(size_t(row)).text; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  class Link;
  struct Row {
    db::Value key;
    QString text;
  };
  std::unique_ptr<Link> link_;
  std::string key_field_, list_field_;
  std::vector<Row> rows_;
  bool walking_ = false;
  bool sorted_ = false;
};

}  // namespace kvdb::ui

// The report layer's view of a dataset of the dataset framework: opening it
// (closed first, so the database is read afresh), walking its rows and its
// field values as Qt values.
#pragma once
#include <functional>

#include "platform/db/data_set.h"
#include "platform/report/report.h"

namespace kvdb::report {

class DataSetSource : public ReportDataSet {
 public:
  // `before_open` runs before each open (setting parameters, SQL text).
  explicit DataSetSource(kvdb::db::TDataSet& data, std::function<void()> before_open = {})
      : data_(data), before_open_(std::move(before_open)) {}
  void Open() override;
  void Close() override { data_.Close(); }
  bool Eof() override { return !data_.Active() || data_.Eof(); }
  void Next() override { data_.Next(); }
  QVariant Value(const QString& field) override;
  int RecordCount() override;
  kvdb::db::TDataSet& DataSet() { return data_; }

 private:
  kvdb::db::TDataSet& data_;
  std::function<void()> before_open_;
};

// A field's value: NULL as an invalid QVariant, dates as QDate, date-times as
// QDateTime, money and floats as double, texts from the engine's encoding,
// BLOBs as bytes.
QVariant FieldValue(const kvdb::db::TField& field);

}  // namespace kvdb::report

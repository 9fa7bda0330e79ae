// Datasets as report data.
#include "platform/report/dataset_source.h"

#include <QDate>
#include <QDateTime>
#include <cmath>

#include "platform/db/field.h"
#include "platform/ui/text_codec.h"

namespace kvdb::report {

using namespace kvdb::db;

// Closing comes before the hook, so parameters or SQL text set there take effect in this open.
// First() then puts the cursor on the first row, where a loop over Eof, Value and Next begins.
void DataSetSource::Open() {
  data_.Close();
  if (before_open_) before_open_();
  data_.Open();
  data_.First();
}

int DataSetSource::RecordCount() {
  if (!data_.Active()) return 0;
  return data_.RecordCount();
}

// A closed dataset, a cursor past the last row and an unknown field all give the same invalid
// QVariant as a NULL field.
QVariant DataSetSource::Value(const QString& field) {
  if (!data_.Active() || data_.Eof()) return QVariant();
  const TField* f = data_.FindField(kvdb::ui::ToEngineText(field));
  return f != nullptr ? FieldValue(*f) : QVariant();
}

namespace {

// 2.25 gives whole = 2, which is 1 January 1900, and 21600000 ms, which is 06:00. A fraction that
// rounds up to a full day rolls into the next date, because the milliseconds are added to
// midnight.
QDateTime FromDays(double days) {
  // Days since 30 December 1899, the fraction the time of day.
  const double whole = std::floor(days);
  const QDate date = QDate(1899, 12, 30).addDays(qint64(whole));
  const qint64 ms = qint64(std::llround((days - whole) * 86400000.0));
  return QDateTime(date, QTime(0, 0)).addMSecs(ms);
}

}  // namespace

QVariant FieldValue(const TField& field) {
  if (field.IsNull()) return QVariant();
  switch (field.DataType()) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc: return QVariant(field.AsInteger());
    case ftLargeint: return QVariant(qlonglong(field.AsLargeInt()));
    case ftBoolean: return QVariant(field.AsBoolean());
    case ftFloat:
    case ftBCD:
    case ftFMTBcd: return QVariant(field.AsFloat());
    case ftCurrency: return QVariant(field.AsCurrency());
    case ftDate: return QVariant(FromDays(field.AsDateTime()).date());
    case ftTime:
    case ftDateTime:
    case ftTimeStamp: return QVariant(FromDays(field.AsDateTime()));
    case ftBlob:
    case ftGraphic:
    case ftBytes:
    case ftVarBytes:
    case ftTypedBinary: {
      // QByteArray copies the bytes, so the result outlives this local vector.
      const std::vector<uint8_t> bytes = field.AsBytes();
      return QVariant(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    }
    default: return QVariant(kvdb::ui::FromEngineText(field.AsString()));
  }
}

}  // namespace kvdb::report

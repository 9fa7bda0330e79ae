// Fields: native value formats and the typed accessors over them.
#include "platform/db/field.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "engine/core/coding.h"
#include "engine/core/date_routines.h"
#include "engine/core/inline_bytes.h"
#include "engine/core/numeric_routines.h"
#include "platform/db/data_set.h"
#include "platform/db/native_sizes.h"

namespace kvdb::db {

namespace {
// Room on the stack for a field's native value; longer values go to the heap.
constexpr size_t kFieldScratchBytes = 256;
}  // namespace

// Moves a column's value between the dataset's native bytes and typed Values. Reads go through
// GetValue, which takes the bytes straight from the record when the dataset has told where they
// lie, or else asks the dataset, and then decodes them with NativeToValue. Writes go through
// SetValue, which encodes with ValueToNative and hands the bytes to the dataset through SetData; a
// few typed setters encode directly. BLOB contents bypass the native format, and the place of the
// value is cached per layout serial.
TField::TField(TDataSet* data_set, std::string_view field_name, TFieldType type, int32_t size)
    : data_set_(data_set), field_name_(field_name), data_type_(type), size_(size) {
  SetName(field_name);
}

TField::~TField() = default;

uint32_t TField::NativeSize(TFieldType type, int32_t size) {
  // Types with a fixed width are settled first; only the rest depend on the declared size. A
  // string of size 10 takes 11 bytes, a wide string of size 10 takes 21.
  if (const uint32_t fixed = FixedNativeSize(type)) return fixed;
  const uint32_t n = size < 0 ? 0 : uint32_t(size);
  switch (type) {
    case ftString:
    case ftFixedChar: return n + 1;
    case ftGuid: return 39;
    case ftWideString: return 2 * n + 1;
    case ftBytes:
    case ftVarBytes: return n;
    default: return IsBlobType(type) ? 8 : 0;
  }
}

uint32_t TField::DataSize() const { return NativeSize(data_type_, size_); }

bool TField::GetData(uint8_t* buffer) const { return data_set_->GetFieldData(*this, buffer); }

void TField::SetData(const uint8_t* buffer) { data_set_->SetFieldData(*this, buffer); }

void TField::Changed() {
  if (OnChange) OnChange(*this);
}

// In these three states the value belongs to a version of the record that the dataset picks, so
// IsNull and GetValue must not read the record buffer directly.
bool TField::IsStateValue() const {
  const TDataSetState state = data_set_->State();
  return state == dsOldValue || state == dsNewValue || state == dsCurValue;
}

int TField::ReadPlaced(uint8_t* native) const {
  // Where the value lies is asked once while the dataset stays open, not
  // once per record.
  const uint64_t serial = data_set_->FieldLayoutSerial();
  if (place_serial_ != serial) {
    const std::optional<TDataSet::TFieldPlace> place = data_set_->FieldPlace(*this);
    // A missing place is remembered as well: until the serial changes, later calls answer -1
    // without asking the dataset again.
    placed_ = place.has_value();
    if (placed_) {
      place_flag_ = place->flag;
      place_value_ = place->value;
      // Callers size their buffer from DataSize(), so the copy below must not exceed it even if
      // the dataset reports a larger place.
      place_size_ = std::min(place->size, DataSize());
    }
    place_serial_ = serial;
  }
  if (!placed_) return -1;
  const uint8_t* record = data_set_->FieldRecord();
  // Having no record at all counts as NULL, the same as a zero flag byte.
  if (record == nullptr || record[place_flag_] == 0) return 0;
  if (native != nullptr) std::memcpy(native, record + place_value_, place_size_);
  return 1;
}

bool TField::IsNull() const {
  if (IsBlob()) return data_set_->IsBlobNull(*this);
  if (!IsStateValue()) {
    // Passing null reads only the flag byte and copies no value; a result of -1 falls through to
    // the slower GetData.
    const int placed = ReadPlaced(nullptr);
    if (placed >= 0) return placed == 0;
  }
  // Asked once per cell a view draws: the usual field needs no allocation.
  const size_t size = DataSize() + 1;
  InlineBytes<kFieldScratchBytes> scratch(size);
  std::memset(scratch.data(), 0, size);
  return !GetData(scratch.data());
}

Value TField::NativeToValue(const uint8_t* p) const {
  switch (data_type_) {
    case ftString:
    case ftFixedChar:
    case ftGuid: {
      const size_t cap = DataSize();
      // strnlen stops at the field's size, so a value without a terminator is not read past its
      // bytes.
      return Value(std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), cap)));
    }
    case ftWideString: {
      // UTF-16LE; characters beyond Windows-1252's single bytes read as "?".
      std::string s;
      for (int32_t i = 0; i < size_; ++i) {
        const uint16_t c = GetU16(p + 2 * i);
        if (c == 0) break;
        s += c < 256 ? char(c) : '?';
      }
      return Value(std::move(s));
    }
    case ftSmallint: return Value(int32_t(GetI16(p)));
    case ftWord: return Value(int32_t(GetU16(p)));
    case ftBoolean: return Value(GetU16(p) != 0);
    case ftInteger:
    case ftAutoInc: return Value(GetI32(p));
    // Native dates count from 0001-01-01 as day 1, Values from 30 December 1899 as day 0. Native
    // day kDateTimeEpochDay + 2 therefore becomes 2.0, which is 1 January 1900.
    case ftDate: return Value::FromDateTime(double(GetI32(p) - kDateTimeEpochDay));
    // Milliseconds become a fraction of a day: 43200000 / 86400000 gives 0.5, noon.
    case ftTime: return Value::FromDateTime(double(GetI32(p)) / double(kMsecsPerDay));
    case ftDateTime: return Value::FromDateTime(GetF64(p) / double(kMsecsPerDay) - kDateTimeEpochDay);
    case ftFloat: return Value(GetF64(p));
    case ftCurrency: return Value::FromCurrency(GetF64(p));
    case ftLargeint: return Value(GetI64(p));
    case ftBCD: return Value(Value::Currency{BcdToCurrency(p)});
    case ftBytes:
    case ftVarBytes: return Value(std::vector<uint8_t>(p, p + DataSize()));
    default: return Value::Null();
  }
}

// Encodes a value that is not NULL, since SetValue handles NULL beforehand. Each successful case
// returns; a break or a caught conversion error leads to the single raise at the end, so that
// failures carry the field's display name. The buffer must hold DataSize() bytes and is already
// zeroed when the error is raised.
void TField::ValueToNative(const Value& value, uint8_t* p) const {
  const uint32_t n = DataSize();
  std::memset(p, 0, n);
  try {
    switch (data_type_) {
      case ftString:
      case ftFixedChar:
      case ftGuid: {
        const std::string s = value.AsString();
        // Cutting at n - 1 keeps the last zero as terminator: with size 5, n is 6 and "ABCDEFG" is
        // stored as "ABCDE".
        std::memcpy(p, s.data(), std::min<size_t>(s.size(), n - 1));
        return;
      }
      case ftWideString: {
        const std::string s = value.AsString();
        // The cast to uint8_t prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
        for (size_t i = 0; i < s.size() && i < size_t(size_); ++i) PutU16(p + 2 * i, uint8_t(s[i]));
        return;
      }
      case ftSmallint: {
        const int32_t v = value.AsInteger();
        // Checked before narrowing, because a cast would silently wrap: 40000 would be stored as
        // -25536.
        if (v < INT16_MIN || v > INT16_MAX) break;
        PutI16(p, int16_t(v));
        return;
      }
      case ftWord: {
        const int32_t v = value.AsInteger();
        if (v < 0 || v > UINT16_MAX) break;
        PutU16(p, uint16_t(v));
        return;
      }
      case ftBoolean: PutU16(p, value.AsBoolean() ? 1 : 0); return;
      case ftInteger:
      case ftAutoInc: PutI32(p, value.AsInteger()); return;
      case ftDate: {
        // The time of day is dropped, so 2.75 is stored as day 2.
        const double d = std::floor(value.AsDateTime());
        PutI32(p, int32_t(d) + kDateTimeEpochDay);
        return;
      }
      case ftTime: {
        const TimeStamp ts = DateTimeToTimeStamp(value.AsDateTime());
        PutI32(p, ts.time);
        return;
      }
      case ftDateTime: {
        const TimeStamp ts = DateTimeToTimeStamp(value.AsDateTime());
        PutF64(p, double(ts.date) * double(kMsecsPerDay) + double(ts.time));
        return;
      }
      case ftFloat: PutF64(p, value.AsFloat()); return;
      case ftCurrency: PutF64(p, value.AsCurrency()); return;
      case ftLargeint: PutI64(p, value.AsLargeInt()); return;
      case ftBCD: CurrencyToBcd(int(size_), value.AsCurrencyUnits()).EncodeTo(p); return;
      case ftBytes:
      case ftVarBytes: {
        const std::vector<uint8_t> b = value.AsBytes();
        std::memcpy(p, b.data(), std::min<size_t>(b.size(), n));
        return;
      }
      default: break;
    }
  } catch (const EDatabaseError&) {
  }
  DatabaseErrorFmt("Invalid value for field '%s'", DisplayName());
}

Value TField::GetValue() const {
  if (IsBlob()) {
    auto bytes = data_set_->GetBlobData(*this);
    if (!bytes) return Value::Null();
    // Text BLOBs come back as strings; the other BLOB kinds stay byte arrays.
    if (data_type_ == ftMemo || data_type_ == ftFmtMemo || data_type_ == ftOraClob)
      return Value(std::string(bytes->begin(), bytes->end()));
    return Value(std::move(*bytes));
  }
  if (IsStateValue()) return data_set_->GetStateFieldValue(data_set_->State(), *this);
  // Read once per field of every record a loop or a view visits: the usual
  // field needs no allocation.
  const size_t size = DataSize() + 1;
  InlineBytes<kFieldScratchBytes> native(size);
  // Zeroed first because ReadPlaced may copy fewer bytes than DataSize(); the remainder then
  // decodes as zeros.
  std::memset(native.data(), 0, size);
  const int placed = ReadPlaced(native.data());
  // A result of 1 means the bytes are already in place; GetData is called only for -1.
  if (placed == 0 || (placed < 0 && !GetData(native.data()))) return Value::Null();
  return NativeToValue(native.data());
}

void TField::SetValue(const Value& value) {
  if (IsBlob()) {
    if (value.IsNull()) {
      data_set_->SetBlobData(*this, nullptr);
    } else {
      // A BLOB takes the value's raw bytes, with no cut to a field size.
      const std::vector<uint8_t> bytes = value.AsBytes();
      data_set_->SetBlobData(*this, &bytes);
    }
    return;
  }
  if (value.IsNull()) {
    SetData(nullptr);
    return;
  }
  // On the stack for the usual field: a value set per field of every record
  // of an import allocates nothing.
  const size_t size = size_t(DataSize()) + 1;
  InlineBytes<512> native(size);
  std::memset(native.data(), 0, size);
  ValueToNative(value, native.data());
  SetData(native.data());
}

// Names the old-value state in the call itself, so the dataset need not be in that state.
Value TField::OldValue() const { return data_set_->GetStateFieldValue(dsOldValue, *this); }

std::string TField::AsString() const {
  const Value v = GetValue();
  if (v.Kind() == ValueKind::kDateTime) {
    const double d = v.AsDateTime();
    // NativeToValue gives dates, times and date-times the same kind of Value, so only the field's
    // type tells which parts to show.
    if (data_type_ == ftDate) return DateTimeText(d, true, false);
    if (data_type_ == ftTime) return DateTimeText(d, false, true);
    return DateTimeText(d, true, true);
  }
  return v.AsString();
}
void TField::SetAsString(std::string_view text) {
  // An empty text clears every field but a text field.
  if (text.empty() && !IsTextType(data_type_) && !IsBlob()) {
    Clear();
    return;
  }
  if (data_type_ == ftString || data_type_ == ftFixedChar || data_type_ == ftGuid) {
    // The text's bytes as SetValue stores a text value (cut to the field,
    // zeros behind), without making a value of it first.
    const uint32_t n = DataSize();
    InlineBytes<512> native(size_t(n) + 1);
    std::memset(native.data(), 0, size_t(n) + 1);
    if (n > 0) std::memcpy(native.data(), text.data(), std::min<size_t>(text.size(), n - 1));
    SetData(native.data());
    return;
  }
  // Wide strings, BLOBs and non-text fields come here. For the non-BLOB ones ValueToNative
  // converts the text, and a conversion that raises EDatabaseError is reported as an invalid value
  // for this field.
  SetValue(Value(std::string(text)));
}
int32_t TField::AsInteger() const { return GetValue().AsInteger(); }
void TField::SetAsInteger(int32_t v) {
  if (data_type_ == ftInteger || data_type_ == ftAutoInc) {
    // The number as SetValue stores an integer value, without making one.
    uint8_t native[8] = {};
    PutI32(native, v);
    SetData(native);
    return;
  }
  // Other types need the conversion and its range checks: 70000 set on a smallint field raises the
  // invalid value error.
  SetValue(Value(v));
}
int64_t TField::AsLargeInt() const { return GetValue().AsLargeInt(); }
void TField::SetAsLargeInt(int64_t v) { SetValue(Value(v)); }
double TField::AsFloat() const { return GetValue().AsFloat(); }
void TField::SetAsFloat(double v) { SetValue(Value(v)); }
double TField::AsCurrency() const { return GetValue().AsCurrency(); }
void TField::SetAsCurrency(double v) { SetValue(Value::FromCurrency(v)); }
bool TField::AsBoolean() const { return GetValue().AsBoolean(); }
void TField::SetAsBoolean(bool v) { SetValue(Value(v)); }
double TField::AsDateTime() const { return GetValue().AsDateTime(); }
// Marked as a date-time, whereas SetAsFloat passes its double as a plain number.
void TField::SetAsDateTime(double d) { SetValue(Value::FromDateTime(d)); }
std::vector<uint8_t> TField::AsBytes() const { return GetValue().AsBytes(); }
void TField::SetAsBytes(const std::vector<uint8_t>& b) { SetValue(Value(b)); }

}  // namespace kvdb::db

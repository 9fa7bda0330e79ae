// Parameters: values in the native formats, sharing by name, the engine's
// descriptor and value-record form, and the reading of ":name" markers.
#include "engine/components/kvdb_params.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/components/field_type_map.h"
#include "engine/components/kvdb_data_set.h"
#include "engine/core/coding.h"
#include "engine/core/data_types.h"
#include "engine/core/date_routines.h"
#include "engine/core/locales.h"
#include "engine/core/numeric_routines.h"
#include "engine/expr/wide_text.h"
#include "platform/db/memory_stream.h"
#include "platform/db/native_sizes.h"

namespace kvdb {

using namespace db;

namespace {

// Longest text that travels as a string; longer ones go as memos.
constexpr size_t kMaxStringParam = 512;
// Wide strings are stored as 16-bit units; a slot holds 256 of them.
constexpr size_t kMaxWideStringParam = 256;
// Longer names are cut to this many bytes in the descriptors; the parameter itself keeps its full
// name.
constexpr size_t kMaxParamNameLength = 60;
// Descriptor offsets are 16-bit: the value record cannot grow past them.
constexpr uint64_t kMaxParamRecordSize = 65535;

bool IsWideText(TFieldType t) { return t == ftWideString; }
bool IsNarrowText(TFieldType t) { return t == ftString || t == ftFixedChar || t == ftGuid || t == ftMemo; }
bool IsByteArray(TFieldType t) { return t == ftBytes || t == ftVarBytes; }
// The BLOB kinds of the engine's form: ftBlob to ftTypedBinary.
bool IsEngineBlob(TFieldType t) { return t >= ftBlob && t <= ftTypedBinary; }

// UTF-16 units as wide fields keep them: 2 x length + 1 bytes, the units
// cut at `size` bytes, then zero bytes.
void PutWideUnits(std::u16string_view units, uint8_t* p, uint32_t size) {
  // Writes only the units and relies on the caller having zeroed the buffer. With 3 units and a
  // size of 7, size / 2 is 3, so bytes 0 to 5 are filled and byte 6 stays zero.
  const size_t n = std::min<size_t>(units.size(), size / 2);
  for (size_t i = 0; i < n; ++i) PutU16(p + 2 * i, uint16_t(units[i]));
}

std::u16string TrimTrailingBlanks(std::u16string units) {
  while (!units.empty() && units.back() == u' ') units.pop_back();
  return units;
}

std::string BytesUpToZero(const uint8_t* bytes, uint32_t size) {
  // Searches the full size, so unlike TextUpToZero below it keeps a last byte that is not zero.
  const void* zero = std::memchr(bytes, 0, size);
  const size_t n = zero ? size_t(static_cast<const uint8_t*>(zero) - bytes) : size;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

// The last byte of a text slot is its terminator.
std::string TextUpToZero(const uint8_t* bytes, uint32_t size) {
  // The last byte is left out whatever it holds: the five bytes "abcde" read as "abcd". The test
  // keeps an unsigned size of 0 from wrapping round.
  if (size > 0) --size;
  const void* zero = std::memchr(bytes, 0, size);
  const size_t n = zero ? size_t(static_cast<const uint8_t*>(zero) - bytes) : size;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

std::string_view TrimTrailingBlanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Takes an unsigned byte because plain char may be signed, and the range from 128 would then miss.
// Byte 255 is not a name character.
bool IsNameChar(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '!' ||
         c == '$' || c == '@' || (c >= 128 && c <= 254);
}

}  // namespace

// ---------------------------------------------------------------------------
// TKVDBParam

TKVDBParam::TKVDBParam(TKVDBParams* collection, std::string_view name, TFieldType type)
    : collection_(collection), name_(name), data_type_(type) {}

void TKVDBParam::SetName(std::string_view name) {
  // The comparison is exact, so a change of case alone also counts as a new name. A new name can
  // change which parameter this one shares with, hence the dropped links.
  if (name_ == name) return;
  name_ = std::string(name);
  if (collection_) collection_->Changed();
}

std::string TKVDBParam::DisplayName() const { return name_.empty() ? "TKVDBParam" : name_; }

// Resolves on first use and keeps the result in ref_ until Changed resets it. In a list named "A",
// "b", "a" the third resolves to the first, so both read and write one value. A parameter without
// a list or a name resolves to itself, so nameless ones do not share.
TKVDBParam& TKVDBParam::Ref() const {
  if (!ref_) {
    TKVDBParam* found = nullptr;
    if (collection_ && !name_.empty()) found = collection_->FindParam(name_);
    ref_ = found ? found : const_cast<TKVDBParam*>(this);
  }
  return *ref_;
}

void TKVDBParam::SetDataType(TFieldType type) {
  TKVDBParam& r = Ref();
  r.data_type_ = type;
  // The old value may not fit the new type, so it goes too. Code that wants to retype a value it
  // has just stored must write data_type_ directly.
  r.Clear();
}

void TKVDBParam::SetValue(const db::Value& value) {
  TKVDBParam& r = Ref();
  // An unassigned value turns Bound off, while NULL counts as assigned and leaves the parameter
  // bound.
  r.bound_ = !value.IsUnassigned();
  r.null_ = value.IsNull();
  // A type that is already set wins over the kind of the value; the As... conversions in GetData
  // bridge the difference later. Currency becomes ftBCD here, whose native form has four decimals,
  // whereas ftCurrency travels as a double.
  if (r.data_type_ == ftUnknown) {
    switch (value.Kind()) {
      case ValueKind::kInteger: r.data_type_ = ftInteger; break;
      case ValueKind::kFloat: r.data_type_ = ftFloat; break;
      case ValueKind::kCurrency: r.data_type_ = ftBCD; break;
      case ValueKind::kDateTime: r.data_type_ = ftDateTime; break;
      case ValueKind::kString: r.data_type_ = ftString; break;
      case ValueKind::kBoolean: r.data_type_ = ftBoolean; break;
      case ValueKind::kLargeInt: r.data_type_ = ftLargeint; break;
      default: break;
    }
  }
  r.value_ = value;
  // The UTF-16 copy belongs to the previous value. Left in place, GetAsWideText would go on
  // answering the old text.
  r.wide_.clear();
  r.has_wide_ = false;
}

bool TKVDBParam::IsNull() const {
  const TKVDBParam& r = Ref();
  return r.null_ || r.value_.IsNull();
}

// The data type stays, so a cleared parameter can still be described to the engine as a NULL of
// its type.
void TKVDBParam::Clear() {
  TKVDBParam& r = Ref();
  r.null_ = true;
  r.value_ = db::Value();
  r.wide_.clear();
  r.has_wide_ = false;
}

void TKVDBParam::SetAsBoolean(bool v) {
  // The type goes first here and in the setters below: SetDataType clears the value, so the
  // reverse order would lose it, and with a known type SetValue has nothing to derive.
  SetDataType(ftBoolean);
  SetValue(db::Value(v));
}
void TKVDBParam::SetAsFloat(double v) {
  SetDataType(ftFloat);
  SetValue(db::Value(v));
}
void TKVDBParam::SetAsCurrency(double v) {
  SetDataType(ftCurrency);
  SetValue(db::Value::FromCurrency(v));
}
// Holds the same kind of value as SetAsCurrency; the field type alone decides that GetData writes
// a BCD instead of a double.
void TKVDBParam::SetAsBCD(double v) {
  SetDataType(ftBCD);
  SetValue(db::Value::FromCurrency(v));
}
void TKVDBParam::SetAsInteger(int32_t v) {
  SetDataType(ftInteger);
  SetValue(db::Value(v));
}
void TKVDBParam::SetAsLargeInt(int64_t v) {
  SetDataType(ftLargeint);
  SetValue(db::Value(v));
}
void TKVDBParam::SetAsWord(uint16_t v) {
  SetDataType(ftWord);
  // Words and small integers are held as 32-bit integers. The field type remembers the width, and
  // GetData narrows the value again.
  SetValue(db::Value(int32_t(v)));
}
void TKVDBParam::SetAsSmallInt(int16_t v) {
  SetDataType(ftSmallint);
  SetValue(db::Value(int32_t(v)));
}
void TKVDBParam::SetAsDate(double d) {
  SetDataType(ftDate);
  // The number is kept as given, with any time of day in it; GetData picks the date part when it
  // writes the native value.
  SetValue(db::Value::FromDateTime(d));
}
void TKVDBParam::SetAsTime(double d) {
  SetDataType(ftTime);
  SetValue(db::Value::FromDateTime(d));
}
void TKVDBParam::SetAsDateTime(double d) {
  SetDataType(ftDateTime);
  SetValue(db::Value::FromDateTime(d));
}
void TKVDBParam::SetAsString(std::string_view t) {
  SetDataType(ftString);
  SetValue(db::Value(std::string(t)));
}
void TKVDBParam::SetAsWideString(std::string_view t) {
  SetDataType(ftWideString);
  SetValue(db::Value(std::string(t)));
}
void TKVDBParam::SetAsWideText(std::u16string_view t) {
  SetDataType(ftWideString);
  SetValue(db::Value(NarrowText(t)));
  // The UTF-16 text must be stored after SetValue, which drops any wide text. value_ holds the
  // narrow form for the getters that know nothing of wide_.
  TKVDBParam& r = Ref();
  r.wide_ = std::u16string(t);
  r.has_wide_ = true;
}
std::u16string TKVDBParam::GetAsWideText() const {
  if (IsNull()) return {};
  const TKVDBParam& r = Ref();
  // The stored units come first because widening the narrow form could not bring back characters
  // it has replaced.
  if (r.has_wide_) return r.wide_;
  return WidenText(GetAsString());
}
void TKVDBParam::SetAsMemo(std::string_view t) {
  SetDataType(ftMemo);
  SetValue(db::Value(std::string(t)));
}
void TKVDBParam::SetAsBlob(std::string_view b) {
  SetDataType(ftBlob);
  SetValue(db::Value(std::string(b)));
}
void TKVDBParam::SetBlobData(const uint8_t* bytes, size_t length) {
  SetDataType(ftBlob);
  // A null pointer gives an empty byte array whatever the length says, so nothing is read through
  // it.
  SetValue(db::Value(std::vector<uint8_t>(bytes, bytes + (bytes ? length : 0))));
}
void TKVDBParam::SetAsBytes(const std::vector<uint8_t>& bytes) {
  SetDataType(ftBytes);
  SetValue(db::Value(bytes));
}

bool TKVDBParam::GetAsBoolean() const { return IsNull() ? false : Value().AsBoolean(); }
double TKVDBParam::GetAsFloat() const { return IsNull() ? 0.0 : Value().AsFloat(); }
double TKVDBParam::GetAsCurrency() const { return IsNull() ? 0.0 : Value().AsCurrency(); }
int32_t TKVDBParam::GetAsInteger() const { return IsNull() ? 0 : Value().AsInteger(); }
int64_t TKVDBParam::GetAsLargeInt() const { return IsNull() ? 0 : Value().AsLargeInt(); }
double TKVDBParam::GetAsDateTime() const { return IsNull() ? 0.0 : Value().AsDateTime(); }
std::string TKVDBParam::GetAsString() const {
  if (IsNull()) return std::string();
  // The words are fixed here and do not depend on how Value would spell a boolean; SaveToStream
  // writes them too.
  if (DataType() == ftBoolean) return Value().AsBoolean() ? "True" : "False";
  return Value().AsString();
}

void TKVDBParam::LoadFromStream(TStream& stream, TFieldType blob_type) {
  SetDataType(blob_type);
  const int64_t size = stream.Size();
  std::string bytes(size_t(std::max<int64_t>(size, 0)), '\0');
  // Reading starts at the beginning wherever the stream stood before.
  stream.SetPosition(0);
  const int64_t got = bytes.empty() ? 0 : stream.Read(bytes.data(), int64_t(bytes.size()));
  // A short read cuts the buffer to the bytes that arrived, so no zero padding becomes part of the
  // value; a negative result counts as nothing read.
  bytes.resize(size_t(std::max<int64_t>(got, 0)));
  SetValue(db::Value(std::move(bytes)));
}

void TKVDBParam::SaveToStream(TStream& stream) const {
  const std::string s = GetAsString();
  stream.SetPosition(0);
  if (!s.empty()) stream.Write(s.data(), int64_t(s.size()));
}

void TKVDBParam::TypeError(const char* message) const {
  DatabaseErrorFmt(message, DisplayName(), collection_ ? collection_->Owner() : nullptr);
}

uint32_t TKVDBParam::GetDataSize() const {
  const TFieldType t = DataType();
  // Types of fixed size answer here even for NULL; the sizes below depend on the value held.
  if (const uint32_t fixed = FixedNativeSize(t)) return fixed;
  if (t == ftUnknown) TypeError("Field '%s' is of an unknown type");
  // A memo's native value is a text with its terminator, as a string's.
  if (IsWideText(t)) return uint32_t(2 * GetAsWideText().size() + 1);
  // The extra byte is the terminator, so "abc" takes 4 bytes and a NULL text takes 1.
  if (IsNarrowText(t)) return uint32_t(GetAsString().size() + 1);
  if (IsByteArray(t) || IsEngineBlob(t)) {
    if (IsNull()) return 0;
    const ValueKind k = Value().Kind();
    // A byte array answers a size only for a value that already is bytes or text; another kind,
    // such as a number, counts as empty.
    if (IsByteArray(t) && k != ValueKind::kBytes && k != ValueKind::kString) return 0;
    return uint32_t(std::min<size_t>(Value().AsBytes().size(), UINT32_MAX));
  }
  TypeError("Field '%s' is of an unsupported type");
}

// The buffer must hold GetDataSize bytes. It is zeroed first, which supplies the terminators of
// texts and turns a NULL of fixed size into zeros.
void TKVDBParam::GetData(uint8_t* p) const {
  const TFieldType t = DataType();
  const uint32_t size = GetDataSize();
  if (size > 0) std::memset(p, 0, size);
  // NULL texts may go on, since their getters answer an empty text and leave just the terminator.
  // For the other types the conversions below would run on a missing value.
  if (IsNull() && !IsNarrowText(t) && !IsWideText(t)) return;
  const db::Value& v = Value();
  switch (t) {
    case ftSmallint: PutI16(p, int16_t(v.AsInteger())); return;
    case ftWord: PutU16(p, uint16_t(v.AsInteger())); return;
    // A boolean takes a 16-bit word. This writes 1 or 0, while SetData accepts any non-zero word
    // as true.
    case ftBoolean: PutU16(p, v.AsBoolean() ? 1 : 0); return;
    case ftInteger:
    case ftAutoInc: PutI32(p, v.AsInteger()); return;
    case ftDate: PutI32(p, DateTimeToTimeStamp(v.AsDateTime()).date); return;
    case ftTime: PutI32(p, DateTimeToTimeStamp(v.AsDateTime()).time); return;
    case ftFloat: PutF64(p, v.AsFloat()); return;
    case ftCurrency: PutF64(p, v.AsCurrency()); return;
    case ftDateTime: {
      const TimeStamp ts = DateTimeToTimeStamp(v.AsDateTime());
      // One number of milliseconds carries both parts: day 2 at noon is 2 x 86400000 + 43200000 =
      // 216000000. SetData splits it again.
      PutF64(p, double(ts.date) * double(kMsecsPerDay) + double(ts.time));
      return;
    }
    case ftLargeint: PutI64(p, v.AsLargeInt()); return;
    // Four decimals match the scale of currency values and the decimals that WriteEngineValues
    // puts in the descriptor.
    case ftBCD: CurrencyToBcd(4, v.AsCurrencyUnits()).EncodeTo(p); return;
    default: break;
  }
  if (IsWideText(t)) {
    PutWideUnits(GetAsWideText(), p, size);
  } else if (IsNarrowText(t)) {
    const std::string s = GetAsString();
    std::memcpy(p, s.data(), std::min<size_t>(s.size(), size));
  } else if (size > 0) {
    const std::vector<uint8_t> b = v.AsBytes();
    std::memcpy(p, b.data(), std::min<size_t>(b.size(), size));
  }
}

void TKVDBParam::SetData(const uint8_t* p, uint32_t size) {
  const TFieldType t = DataType();
  // Checks the bytes available before a fixed-size value is read, so a short buffer raises an
  // error and leaves the parameter unchanged.
  auto need = [&](uint32_t n) {
    if (size < n) TypeError("Field '%s' is of an unsupported type");
  };
  switch (t) {
    case ftSmallint:
      need(2);
      SetAsSmallInt(GetI16(p));
      return;
    case ftWord:
      need(2);
      SetAsWord(GetU16(p));
      return;
    case ftBoolean:
      need(2);
      SetAsBoolean(GetU16(p) != 0);
      return;
    case ftInteger:
      need(4);
      SetAsInteger(GetI32(p));
      return;
    case ftAutoInc:
      need(4);
      // Set by hand because SetAsInteger would turn the type into ftInteger.
      SetDataType(ftAutoInc);
      SetValue(db::Value(GetI32(p)));
      return;
    case ftDate:
      need(4);
      SetAsDate(TimeStampToDateTime(TimeStamp{GetI32(p), 0}));
      return;
    case ftTime:
      need(4);
      // A bare time has no date of its own, so it is placed on the epoch day of date-times.
      SetAsTime(TimeStampToDateTime(TimeStamp{kDateTimeEpochDay, GetI32(p)}));
      return;
    case ftFloat:
      need(8);
      SetAsFloat(GetF64(p));
      return;
    case ftCurrency:
      need(8);
      SetAsCurrency(GetF64(p));
      return;
    case ftDateTime: {
      need(8);
      // Milliseconds of a time stamp: whole days and the time of that day.
      const double ms = GetF64(p);
      double days = 0;
      // Anything not finite or too large becomes 0 days. The bound keeps the casts in range:
      // 1.8e17 / 86400000 is about 2083333333 days, which still fits 32 bits.
      if (std::isfinite(ms) && std::fabs(ms) < 1.8e17) {
        const int64_t total = int64_t(ms);
        int64_t day = total / kMsecsPerDay, time = total % kMsecsPerDay;
        // Division rounds toward zero, so a moment before day 0 leaves a negative time. For -1 ms,
        // day 0 and time -1 become day -1 and time 86399999.
        if (time < 0) {
          time += kMsecsPerDay;
          --day;
        }
        days = TimeStampToDateTime(TimeStamp{int32_t(day), int32_t(time)});
      }
      SetAsDateTime(days);
      return;
    }
    case ftLargeint:
      need(8);
      SetAsLargeInt(GetI64(p));
      return;
    case ftBCD: {
      need(uint32_t(Bcd::kSize));
      SetDataType(ftBCD);
      // Stores the currency converted from the BCD directly, without passing through the double
      // that SetAsBCD takes.
      SetValue(db::Value(db::Value::Currency{BcdToCurrency(p)}));
      return;
    }
    case ftMemo: SetAsMemo(TextUpToZero(p, size)); return;
    case ftWideString: SetAsWideText(ReadWideUnits(p, size)); return;
    default: break;
  }
  if (IsNarrowText(t)) {
    // Keeps the particular type, such as ftFixedChar or ftGuid, which SetAsString would replace by
    // ftString.
    SetDataType(t);
    SetValue(db::Value(TextUpToZero(p, size)));
  } else if (IsByteArray(t)) {
    SetDataType(t);
    SetValue(db::Value(std::vector<uint8_t>(p, p + size)));
  } else if (IsEngineBlob(t)) {
    SetDataType(t);
    // Binary data with a zero byte inside would be cut at that byte, so the readers of stored
    // lists and engine values set BLOBs without this method.
    SetValue(db::Value(BytesUpToZero(p, size)));
  } else if (t == ftUnknown) {
    TypeError("Field '%s' is of an unknown type");
  } else {
    TypeError("Field '%s' is of an unsupported type");
  }
}

// Depends on the value as well as the type: 512 characters still travel in the slot, 513 go as a
// BLOB, and for wide text the step is from 256 to 257 units. The three engine getters all ask
// this, so read them without changing the value in between.
bool TKVDBParam::TravelsAsBlob() const {
  const TFieldType t = DataType();
  if (IsEngineBlob(t)) return true;
  if (t == ftString || t == ftFixedChar) return GetAsString().size() > kMaxStringParam;
  if (IsWideText(t)) return GetAsWideText().size() > kMaxWideStringParam;
  if (IsByteArray(t)) return GetDataSize() > kMaxStringParam;
  return false;
}

uint8_t TKVDBParam::GetEngineType() const {
  // WriteEngineValues takes a type of 0 to mean that the engine has none for this field type, and
  // refuses the parameter.
  return TravelsAsBlob() ? uint8_t(dtBlob) : FieldTypeToEngine(DataType()).type;
}

uint8_t TKVDBParam::GetEngineSubType() const {
  const TFieldType t = DataType();
  if (!TravelsAsBlob()) return FieldTypeToEngine(t).sub_type;
  if (IsEngineBlob(t)) return FieldTypeToEngine(t).sub_type;
  // A long wide text stays UTF-16: a BLOB of its units, of the wide subtype.
  if (IsWideText(t)) return dstWideChar;
  // A long string is marked as a memo so that it stays readable as text; long byte arrays carry no
  // such mark.
  return IsByteArray(t) ? uint8_t(dstNone) : uint8_t(dstMemo);
}

// A BLOB slot has the same size however long the value is, since it holds a length and an index
// into the BLOB list and not the bytes.
uint32_t TKVDBParam::GetEngineSize() const { return TravelsAsBlob() ? kParamBlobSlotSize : GetDataSize(); }

void TKVDBParam::SetEngineType(uint8_t type, uint8_t sub_type) { SetDataType(EngineToFieldType(type, sub_type)); }

void TKVDBParam::Assign(const TKVDBParam& source) {
  // Resolved under the present name, so whatever shares that name takes the new value. The name
  // changes last, because SetName drops the links.
  TKVDBParam& r = Ref();
  r.data_type_ = source.DataType();
  if (source.IsNull()) {
    r.Clear();
  } else {
    r.value_ = source.Value();
    r.null_ = false;
    r.wide_ = source.Ref().wide_;
    r.has_wide_ = source.Ref().has_wide_;
  }
  r.bound_ = source.Bound();
  SetName(source.Name());
}

void TKVDBParam::AssignField(const TField& field) {
  TFieldType type = field.DataType();
  if (type == ftMemo && field.Size() > int32_t(kMaxStringParam)) type = ftString;
  TKVDBParam& r = Ref();
  r.data_type_ = type;
  const db::Value v = field.GetValue();
  if (v.IsNull()) {
    r.Clear();
  } else {
    r.value_ = v;
    r.null_ = false;
  }
  // A field that is NULL still counts as assigned; Clear leaves this flag alone, so it is set here
  // for both cases.
  r.bound_ = true;
  SetName(field.FieldName());
}

void TKVDBParam::AssignToField(TField& field) const {
  if (IsNull())
    field.Clear();
  else
    field.SetValue(Value());
}

void TKVDBParam::Assign(const std::vector<std::string>& lines) {
  std::string text;
  // The last line gets its ending too: "a" and "b" become "a", CR LF, "b", CR LF. An empty list
  // gives an empty memo.
  for (const std::string& line : lines) text += line + "\r\n";
  SetAsMemo(text);
}

void TKVDBParam::Assign(TKVDBDataSet& data_set) {
  TMemoryStream stream;
  data_set.SaveToStream(stream);
  SetBlobData(stream.Bytes().data(), stream.Bytes().size());
}

void TKVDBParam::Assign(const TStreamPersist& object) {
  TMemoryStream stream;
  object.SaveToStream(stream);
  SetBlobData(stream.Bytes().data(), stream.Bytes().size());
  // SetBlobData has set ftBlob. The type is written directly because SetDataType would clear the
  // bytes just stored.
  Ref().data_type_ = ftGraphic;
}

void TKVDBParam::AssignTo(TKVDBDataSet& data_set) const {
  TMemoryStream stream;
  if (!IsNull()) {
    const std::vector<uint8_t> bytes = Value().AsBytes();
    stream.Write(bytes.data(), int64_t(bytes.size()));
  }
  // Writing leaves the position at the end, so the stream is rewound before loading. For NULL the
  // data set loads from an empty stream.
  stream.SetPosition(0);
  data_set.LoadFromStream(stream);
}

bool TKVDBParam::IsEqual(const TKVDBParam& other) const {
  if (Value().Kind() != other.Value().Kind()) return false;
  // Two unassigned values count as equal and are not passed to the comparison.
  if (!Value().IsUnassigned() && !(Value() == other.Value())) return false;
  if (Ref().has_wide_ != other.Ref().has_wide_ || Ref().wide_ != other.Ref().wide_) return false;
  // Names must match in case here, although lookups in a list ignore it.
  return Name() == other.Name() && DataType() == other.DataType() && IsNull() == other.IsNull() &&
         Bound() == other.Bound();
}

// ---------------------------------------------------------------------------
// TKVDBParams

TKVDBParam& TKVDBParams::Items(int index) const { return items_.at(size_t(index))->Ref(); }

// Answers the new item itself and not the one it shares with. The reference stays good while the
// list grows, because the vector holds pointers and the parameters do not move.
TKVDBParam& TKVDBParams::Add(std::string_view name, TFieldType type) {
  items_.push_back(std::make_unique<TKVDBParam>(this, name, type));
  Changed();
  return *items_.back();
}

// No links need dropping, as the items that held them are gone; references handed out earlier end
// here too.
void TKVDBParams::Clear() { items_.clear(); }

void TKVDBParams::Delete(int index) {
  // The index must lie between 0 and Count - 1. Other items may link to the one removed, so their
  // links have to go at once. If it was the first of its name, the shared value goes with it and
  // the next of that name uses its own.
  items_.erase(items_.begin() + index);
  Changed();
}

void TKVDBParams::Changed() {
  for (auto& p : items_) p->ref_ = nullptr;
}

TKVDBParam* TKVDBParams::FindParam(std::string_view name) const {
  // Looks at the items themselves: Ref calls this method to resolve a link, so going through Ref
  // here would recurse.
  for (const auto& p : items_)
    if (SameName(p->Name(), name)) return p.get();
  return nullptr;
}

TKVDBParam& TKVDBParams::ParamByName(std::string_view name) const {
  TKVDBParam* p = FindParam(name);
  if (!p) DatabaseErrorFmt("Parameter '%s' not found", name, owner_);
  return p->Ref();
}

void TKVDBParams::AssignValues(const TKVDBParams& source) {
  for (const auto& s : source.items_) {
    // Source parameters without a counterpart are passed over, and own ones that the source lacks
    // keep their values.
    if (TKVDBParam* own = FindParam(s->Name())) own->Assign(s->Ref());
  }
}

void TKVDBParams::Assign(const TKVDBParams& source) {
  // Copying a list onto itself would empty it before anything was read.
  if (&source == this) return;
  items_.clear();
  for (const auto& s : source.items_) {
    TKVDBParam& p = Add(s->Name());
    p.data_type_ = s->data_type_;
    p.value_ = s->value_;
    p.null_ = s->null_;
    p.bound_ = s->bound_;
  }
  Changed();
}

void TKVDBParams::ReadStoredData(const uint8_t* bytes, size_t size) {
  RaisingReader in(bytes, size, [] { DatabaseError("Stream read error"); });
  // At least 4 + 1 + 1 + 1 = 7 bytes are needed for each item, so with 70 bytes left a count of 11
  // is refused before the loop starts.
  const int32_t count = in.I32();
  // Each parameter takes at least its name length, type, null and bound.
  in.Check(count >= 0 && size_t(count) <= in.remaining() / 7);
  // Everything is read into this separate list and taken over at the end, so an error halfway does
  // not touch the present one.
  TKVDBParams read(owner_);
  for (int32_t i = 0; i < count; ++i) {
    const std::string_view name = in.Text(in.U32());
    TKVDBParam& p = read.Add(name);
    const uint8_t type = in.U8();
    // Checked before the byte is cast to TFieldType below.
    in.Check(type < kFieldTypeCount);
    if (type != ftUnknown) {
      const uint32_t value_size = in.U32();
      const uint8_t* value = in.Take(value_size);
      p.SetDataType(TFieldType(type));
      if (IsBlobType(TFieldType(type))) {
        // SetData would cut a BLOB kind at its first zero byte, so the raw bytes are set here and
        // the type is put back afterwards without clearing them.
        p.SetBlobData(value, value_size);
        p.Ref().data_type_ = TFieldType(type);
      } else {
        // A zero-length value still reads from a valid buffer.
        std::vector<uint8_t> copy(value, value + value_size);
        copy.push_back(0);
        p.SetData(copy.data(), value_size);
      }
    }
    // The null byte overrides a value that was stored with it. Bound comes last because setting
    // the value has already changed it.
    if (in.U8()) p.Clear();
    p.SetBound(in.U8() != 0);
  }
  Assign(read);
}

bool TKVDBParams::IsEqual(const TKVDBParams& other) const {
  if (items_.size() != other.items_.size()) return false;
  // Items are compared in order, so the same parameters in another sequence are not equal.
  for (size_t i = 0; i < items_.size(); ++i)
    if (!items_[i]->IsEqual(*other.items_[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Reading statements

std::string TKVDBParams::ParseSQL(std::string_view sql, size_t& position, int32_t& line, int32_t& column,
                                  int32_t& statement_line, int32_t& statement_column, bool create) {
  // With position 1 and column 1, "a=:x;b" gives "a=?;", one parameter x, and position and column
  // 6, the place of "b". Repeated calls walk through a script; past its end they answer an empty
  // text and leave the position alone.
  if (create) Clear();
  statement_line = line;
  statement_column = column;
  std::string out;
  const size_t n = sql.size();
  // position is 1-based, and 0 is taken as the start as well.
  const size_t start = position == 0 ? 0 : position - 1;
  size_t i = start;
  bool line_broken = false;
  size_t line_start = start;  // index of the first character of the current line
  // Copies sql[i] and counts a line break once (CR LF is one break).
  auto copy = [&]() {
    const char c = sql[i];
    out += c;
    ++i;
    if (c == '\r' && i < n && sql[i] == '\n') {
      out += '\n';
      ++i;
    }
    if (c == '\r' || c == '\n') {
      ++line;
      line_broken = true;
      line_start = i;
    }
  };
  // Answers a zero character past the end, so looking ahead needs no bounds test of its own.
  auto at = [&](size_t k) -> char { return k < n ? sql[k] : '\0'; };
  // A comment starting at i, copied whole (an unclosed one runs to the end).
  auto copy_comment = [&]() -> bool {
    // Stops before the line break, which the main loop then copies and counts.
    if (sql[i] == '-' && at(i + 1) == '-') {
      while (i < n && sql[i] != '\r' && sql[i] != '\n') copy();
      return true;
    }
    if (sql[i] == '/' && at(i + 1) == '*') {
      copy();
      copy();
      while (i < n && !(sql[i] == '*' && at(i + 1) == '/')) copy();
      if (i < n) {
        copy();
        copy();
      }
      return true;
    }
    return false;
  };
  while (i < n) {
    const char c = sql[i];
    // Comments are tried before quotes, so an apostrophe inside a comment does not open a string.
    if (copy_comment()) continue;
    if (c == '\'' || c == '"') {
      copy();
      while (i < n) {
        if (sql[i] == c) {
          // A doubled quote is part of the text: in 'it''s' both are copied and the string goes
          // on. Colons and semicolons inside are passed over, and an unclosed string runs to the
          // end.
          if (at(i + 1) == c) {
            copy();
            copy();
            continue;
          }
          copy();
          break;
        }
        copy();
      }
      continue;
    }
    // The first closing bracket ends the name; doubling has no meaning here.
    if (c == '[') {
      while (i < n && sql[i] != ']') copy();
      if (i < n) copy();
      continue;
    }
    if (c == ':') {
      // The marker's name: in double quotes (a doubled mark is one), in
      // brackets, or a run of name characters.
      size_t k = i + 1;
      std::string name;
      bool found = false;
      if (at(k) == '"') {
        ++k;
        while (k < n) {
          if (sql[k] == '"') {
            if (at(k + 1) == '"') {
              name += '"';
              k += 2;
              continue;
            }
            ++k;
            break;
          }
          name += sql[k++];
        }
        found = true;
      } else if (at(k) == '[') {
        ++k;
        while (k < n && sql[k] != ']') name += sql[k++];
        if (k < n) ++k;
        found = true;
      } else {
        while (k < n && IsNameChar(uint8_t(sql[k]))) name += sql[k++];
        found = !name.empty();
      }
      // A ":" without a name is no marker: it stays as it is, so the values
      // bind to the markers they were meant for.
      if (!found || name.empty()) {
        copy();
        continue;
      }
      // Marker text holds no line break except inside a quoted name.
      while (i < k) {
        // copy is used for its line counting, since a quoted name may span lines; the text it
        // appends is cut off again.
        const size_t before = out.size();
        copy();
        out.resize(before);
      }
      out += '?';
      // Repeated names are added again, so the list follows the order of the "?" marks: ":a+:a"
      // gives "?+?" and two parameters that share one value through Ref.
      if (create) Add(name);
      continue;
    }
    if (c == ';') {
      copy();
      // Blanks and comments after the end still belong to this statement.
      while (i < n) {
        // The cast keeps bytes from 128 up from counting as negative, and so as blanks, where char
        // is signed.
        if (uint8_t(sql[i]) < 33) {
          copy();
        } else if (!copy_comment()) {
          break;
        }
      }
      break;
    }
    copy();
  }
  position = i + 1;
  // After a line break the column counts from the start of the last line: for "a", LF, "bc;" the
  // end is at index 5 and the line starts at 2, giving 5 - 2 + 1 = 4. Without a break the old
  // column moves on by the characters read.
  column = line_broken ? int32_t(i - line_start + 1) : column + int32_t(i - start);
  return out;
}

// ---------------------------------------------------------------------------
// The engine's form

int TKVDBParams::WriteEngineValues(ParamValues& out) const {
  // Works in two passes: the first fixes descriptors and offsets, the second fills the slots of a
  // record whose size is then known.
  out = ParamValues{};
  if (items_.size() > kMaxParamCount)
    DatabaseError("Too many parameters: at most " + std::to_string(kMaxParamCount) + " are allowed", owner_);
  uint64_t record_size = 0;
  out.descriptors.resize(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) {
    const TKVDBParam& raw = *items_[i];
    // Name and number come from the item itself, type and value from the one it shares with, so a
    // repeated name gets its own descriptor and its own copy of the value.
    const TKVDBParam& p = raw.Ref();
    const uint8_t type = p.GetEngineType();
    if (type == 0) DatabaseErrorFmt("No parameter type for parameter '%s'", raw.DisplayName(), owner_);
    const uint32_t size = p.GetEngineSize();
    FieldDescriptor& d = out.descriptors[i];
    d.number = int16_t(i + 1);
    d.name = raw.Name().substr(0, kMaxParamNameLength);
    d.data_type = type;
    d.sub_type = p.GetEngineSubType();
    d.physical_size = uint16_t(size);
    if (type == dtBcd) d.decimals = d.physical_decimals = 4;
    // A slot is one marker byte plus the value, so after a four-byte value at offset 0 the next
    // slot starts at 5. The sum is taken in 64 bits, and the check also refuses sizes that the
    // 16-bit cast above would have cut.
    if (record_size + 1 + size > kMaxParamRecordSize)
      DatabaseError("The parameter values do not fit one value record", owner_);
    d.offset = uint16_t(record_size);
    record_size += 1 + size;
  }
  // A marker byte of 0 means NULL, so zeroing the record makes each slot NULL until the loop below
  // fills it.
  out.record.assign(size_t(record_size), 0);
  for (size_t i = 0; i < items_.size(); ++i) {
    const TKVDBParam& p = items_[i]->Ref();
    const FieldDescriptor& d = out.descriptors[i];
    uint8_t* slot = out.record.data() + d.offset;
    if (p.IsNull()) continue;
    if (d.data_type == dtBlob && d.sub_type == dstWideChar) {
      const std::u16string units = TrimTrailingBlanks(p.GetAsWideText());
      // As with short wide texts, one that is empty after trimming travels as NULL.
      if (units.empty()) continue;
      std::vector<uint8_t> bytes(2 * units.size(), 0);
      PutWideUnits(units, bytes.data(), uint32_t(bytes.size()));
      slot[0] = 1;
      PutU32(slot + 1, uint32_t(bytes.size()));
      // The slot holds the marker, the length at byte 1 and the BLOB's index at byte 5. The index
      // is the list size before the append, so it must be written first.
      PutU32(slot + 5, uint32_t(out.blobs.size()));
      out.blobs.push_back(std::move(bytes));
      continue;
    }
    if (d.data_type == dtBlob) {
      // These bytes go out without trimming, so trailing blanks in a long narrow text are kept.
      const std::vector<uint8_t> bytes = p.Value().AsBytes();
      slot[0] = 1;
      PutU32(slot + 1, uint32_t(bytes.size()));
      PutU32(slot + 5, uint32_t(out.blobs.size()));
      out.blobs.push_back(bytes);
      continue;
    }
    if (d.data_type == dtString) {
      // Texts go without trailing blanks (fixed-character ones keep them);
      // nothing left is NULL.
      if (d.sub_type == dstWideChar) {
        const std::u16string units = TrimTrailingBlanks(p.GetAsWideText());
        if (units.empty()) continue;
        // The size was measured before trimming; the bytes of the removed blanks stay zero from
        // the cleared record.
        PutWideUnits(units, slot + 1, d.physical_size);
        slot[0] = 1;
        continue;
      }
      std::string text = p.GetAsString();
      if (d.sub_type != dstFixedChar) text = std::string(TrimTrailingBlanks(text));
      if (text.empty()) continue;
      std::memcpy(slot + 1, text.data(), std::min<size_t>(text.size(), d.physical_size));
      slot[0] = 1;
      continue;
    }
    // Outside the BLOB case GetEngineSize equals GetDataSize, so the value fills exactly the space
    // reserved behind the marker.
    p.GetData(slot + 1);
    slot[0] = 1;
  }
  return int(items_.size());
}

void TKVDBParams::ReadEngineValues(const ParamValues& values) {
  std::string why;
  // Runs before Clear, so a refused form leaves the present list intact.
  if (!CheckParamValues(values, &why)) DatabaseError(why, owner_);
  Clear();
  for (size_t i = 0; i < values.descriptors.size(); ++i) {
    const FieldDescriptor& d = values.descriptors[i];
    ParamValueView v;
    ReadParamValue(values, i, v);
    // Add drops the links of the earlier items, including the self-links made below, which is
    // harmless because those items already have their values.
    TKVDBParam& p = Add(d.name);
    // Each takes its own value, also when an earlier one has its name; the
    // list shares them by name afterwards.
    p.ref_ = &p;
    if (d.sub_type == dstWideChar && (d.data_type == dtString || d.data_type == dtBlob)) {
      // UTF-16 units, in the slot or (a long text) in the BLOB list.
      p.SetDataType(ftWideString);
      // For NULL, SetDataType has already left the parameter cleared, so nothing more is needed.
      if (!v.is_null) p.SetAsWideText(ReadWideUnits(v.bytes, v.size));
      continue;
    }
    p.SetEngineType(d.data_type, d.sub_type);
    if (v.is_null) {
      p.Clear();
      continue;
    }
    // Set through SetValue because SetData would stop binary data at a zero byte and drop the last
    // byte of a memo as its terminator.
    if (v.blob) {
      // A BLOB keeps the type it came with: a memo stays a text.
      TKVDBParam& r = p.Ref();
      if (r.DataType() == ftMemo)
        r.SetValue(db::Value(std::string(reinterpret_cast<const char*>(v.bytes), v.size)));
      else
        r.SetValue(db::Value(std::vector<uint8_t>(v.bytes, v.bytes + v.size)));
      continue;
    }
    p.SetData(v.bytes, v.size);
  }
  // Drops the last self-link. From here on a later item with a repeated name reads the value of
  // the first one.
  Changed();
}

}  // namespace kvdb

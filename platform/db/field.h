// TField: one column of a dataset's current record.
//
// A field reads and writes its value in the record buffer of its dataset in
// the engine's own value format (native format), so that a dataset over a
// cursor copies records without converting them:
//   string, fixed char, GUID   size + 1 bytes, zero-terminated Windows-1252
//   wide string                2 x size + 1 bytes, UTF-16LE
//   smallint / word / boolean  16-bit (boolean 0 or 1)
//   integer, autoinc           signed 32-bit
//   date                       signed 32-bit day number (0001-01-01 is day 1)
//   time                       signed 32-bit milliseconds since midnight
//   float, currency            IEEE double
//   date-time                  IEEE double: days x 86400000 + milliseconds
//   largeint                   signed 64-bit
//   BCD                        the 34-byte packed decimal
//   bytes, varbytes            size bytes
//   BLOB kinds                 8 bytes that only the dataset interprets
// In the record each field has a null-flag byte (nonzero: a value is present)
// at its offset, its value right after it. BLOB contents go through the
// dataset (GetBlobData / SetBlobData).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db_common.h"
#include "platform/db/value.h"

namespace kvdb::db {

class TDataSet;

class TField : public TComponent {
 public:
  using FieldEvent = std::function<void(TField&)>;

  TField(TDataSet* data_set, std::string_view field_name, TFieldType type, int32_t size = 0);
  ~TField() override;

  TDataSet* DataSet() const { return data_set_; }
  const std::string& FieldName() const { return field_name_; }
  TFieldType DataType() const { return data_type_; }
  int32_t Size() const { return size_; }
  // Bytes of the native value (without the null-flag byte).
  uint32_t DataSize() const;
  static uint32_t NativeSize(TFieldType type, int32_t size);
  int32_t FieldNo() const { return field_no_; }
  void SetFieldNo(int32_t n) { field_no_ = n; }
  TFieldKind FieldKind() const { return kind_; }
  void SetFieldKind(TFieldKind kind) { kind_ = kind; }
  // Offset of the null-flag byte in the record buffer.
  uint32_t Offset() const { return offset_; }
  void SetOffset(uint32_t offset) { offset_ = offset; }
  bool IsBlob() const { return IsBlobType(data_type_); }

  bool Required() const { return required_; }
  void SetRequired(bool on) { required_ = on; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool on) { read_only_ = on; }
  bool Visible() const { return visible_; }
  void SetVisible(bool on) { visible_ = on; }
  const std::string& DisplayLabel() const { return display_label_.empty() ? field_name_ : display_label_; }
  void SetDisplayLabel(std::string_view text) { display_label_ = std::string(text); }
  const std::string& DisplayName() const { return DisplayLabel(); }
  const std::string& Origin() const { return origin_; }
  void SetOrigin(std::string_view text) { origin_ = std::string(text); }
  // A BLOB field whose contents were written since the record was read.
  bool Modified() const { return modified_; }
  void SetModified(bool on) { modified_ = on; }

  // ---- native value ----
  // Copies the native value into `buffer` (DataSize bytes); false when NULL.
  bool GetData(uint8_t* buffer) const;
  // Writes the native value (null: NULL) through the dataset.
  void SetData(const uint8_t* buffer);

  // ---- typed access ----
  bool IsNull() const;
  void Clear() { SetData(nullptr); }
  Value GetValue() const;
  void SetValue(const Value& value);
  // The value before the current edit (old-value state).
  Value OldValue() const;
  std::string AsString() const;
  void SetAsString(std::string_view text);
  int32_t AsInteger() const;
  void SetAsInteger(int32_t value);
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t value);
  double AsFloat() const;
  void SetAsFloat(double value);
  double AsCurrency() const;
  void SetAsCurrency(double value);
  bool AsBoolean() const;
  void SetAsBoolean(bool value);
  double AsDateTime() const;  // days since 30 December 1899
  void SetAsDateTime(double days);
  std::vector<uint8_t> AsBytes() const;
  void SetAsBytes(const std::vector<uint8_t>& bytes);

  // Native bytes <-> value, for datasets and parameters.
  Value NativeToValue(const uint8_t* native) const;
  // Raises "Invalid value for field '%s'" when the value does not fit.
  void ValueToNative(const Value& value, uint8_t* native) const;

  FieldEvent OnValidate;
  FieldEvent OnChange;

  // Called by the dataset after the value changed (validation ran before).
  void Changed();
  void Validate() {
    if (OnValidate) OnValidate(*this);
  }

 private:
  // Whether the dataset answers the value from the state (old, new or
  // current value) rather than from a record.
  bool IsStateValue() const;
  // The value straight from the place the dataset's records keep it in:
  // 1 with its native bytes copied to `native` (null: not copied), 0 for
  // NULL, -1 when the dataset keeps it in no such place (GetData reads it).
  int ReadPlaced(uint8_t* native) const;

  TDataSet* data_set_;
  std::string field_name_;
  TFieldType data_type_;
  int32_t size_;
  int32_t field_no_ = 0;
  TFieldKind kind_ = fkData;
  uint32_t offset_ = 0;
  bool required_ = false;
  bool read_only_ = false;
  bool visible_ = true;
  bool modified_ = false;
  std::string display_label_;
  std::string origin_;
  // Where the dataset's records keep the value, as the dataset answered
  // while its field layout had the serial `place_serial_` (0: not asked).
  mutable uint64_t place_serial_ = 0;
  mutable bool placed_ = false;
  mutable uint32_t place_flag_ = 0;
  mutable uint32_t place_value_ = 0;
  mutable uint32_t place_size_ = 0;
};

}  // namespace kvdb::db

// Engine values: the typed value buffer every expression node, parameter,
// default value and custom-function argument computes with, the conversions
// between every pair of engine data types, and the canonical (locale-free)
// text forms of dates, times, timestamps, booleans and numbers.
//
// A value is DataType, SubType, Size, Scale, a NULL flag and its bytes. The
// buffer is at least 1016 bytes and grows whenever a value needs more room, so
// no conversion ever works through a fixed scratch that a long text could
// overrun or cut short.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/core/data_types.h"
#include "engine/core/numeric_routines.h"

namespace kvdb {

// Smallest value buffer; a request for 1..1016 bytes gets exactly this.
constexpr uint32_t kMinValueCapacity = 1016;
// Buffer size an empty string, BLOB, bytes or varbytes value is given.
constexpr uint32_t kDefaultStringSize = 513;
// Longest text a CAST may declare, and the longest string passed to a custom
// function as a string rather than as a memo.
constexpr uint32_t kMaxCastLength = 512;
constexpr uint32_t kBcdSize = 34;
constexpr uint32_t kGuidTextSize = 39;
// Milliseconds per day; timestamps are day number x this + milliseconds.
constexpr int64_t kMSecsPerDay = 86400000;
// Timestamps beyond this magnitude have no 32-bit day number; they are read
// as invalid instead of being cut.
constexpr double kMaxTimestampMSecs = 1.8e17;
// Day number of 1899-12-30, the platform's date-time origin.
constexpr int32_t kDateDelta = 693594;

// Raised by the canonical text readers ("'%s' is not a valid date", ...).
// ConvertValue catches it; the verifier turns it into its type error.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value buffer. Plain data with public fields named as the system names
// them; TExpToken derives from it so that operators and conversions work on
// nodes and on free-standing values alike.
class EngineValue {
 public:
  EngineValue();
  EngineValue(const EngineValue& other);
  EngineValue& operator=(const EngineValue& other);
  // A moved-from value is left without a buffer (capacity 0), never with a
  // capacity that its missing buffer does not have.
  EngineValue(EngineValue&& other) noexcept;
  EngineValue& operator=(EngineValue&& other) noexcept;
  ~EngineValue() = default;

  uint8_t DataType = dtNull;
  uint8_t SubType = dstNone;
  uint32_t Size = 0;  // bytes of the value; strings count their terminating zero
  uint8_t Scale = 0;  // decimal places (BCD)
  bool IsNull = false;
  bool Truncated = false;  // a folded constant had to be shortened

  uint8_t* data() { return buf_.get(); }
  const uint8_t* data() const { return buf_.get(); }
  uint32_t ValueCapacity() const { return capacity_; }

  // 0 releases the buffer; 1..1016 gives exactly 1016 bytes (a larger buffer
  // shrinks back); above 1016 grows to n and never shrinks. New bytes are zero.
  void SetValueCapacity(uint32_t n);
  // When n differs from Size: capacity for n, then Size = n.
  void SetValueSize(uint32_t n);
  // Grows (never shrinks) so that n bytes fit; keeps the bytes held.
  void EnsureCapacity(uint32_t n);
  // Copies capacity, bytes, IsNull, Truncated, DataType, SubType, Size, Scale.
  void AssignValue(const EngineValue& other);
  // Zeroes the first Size bytes (bounded by the capacity).
  void ZeroValue();
  // Sets type, subtype, scale and size (growing the buffer) and zeroes the bytes.
  void SetType(uint8_t type, uint8_t sub_type, uint32_t size, uint8_t scale = 0);

  // The text of a string or memo value: bytes up to the first zero, never past
  // Size or the capacity.
  std::string_view Text() const;
  // Stores a text as a string value of Size length + 1 (type left as it is).
  void SetText(std::string_view text);

  int16_t GetInt16() const;
  uint16_t GetUInt16() const;
  int32_t GetInt32() const;
  int64_t GetInt64() const;
  double GetDouble() const;
  void SetInt16(int16_t v);
  void SetUInt16(uint16_t v);
  void SetInt32(int32_t v);
  void SetInt64(int64_t v);
  void SetDouble(double v);

 private:
  std::unique_ptr<uint8_t[]> buf_;
  uint32_t capacity_ = 0;
};

// Buffer size an empty value of a type takes (string 513, wide char 256, GUID
// 39, ...); defined with the engine's settings (data_engine.cpp).
uint32_t DataTypeSize(uint8_t type, uint8_t subtype);

// 0 and 1 stay, any other value becomes 1.
inline uint16_t NormalizeBoolean(uint16_t v) { return v == 0 ? 0 : 1; }
inline int CompareSign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

bool IsIntegerType(uint8_t type);  // smallint, integer, word, largeint
bool IsNumericType(uint8_t type);  // integer types, float, BCD
bool IsTextType(uint8_t type);     // string or BLOB

// Numeric reads used by the functions: ValueAsInteger gives smallint, integer,
// word and largeint (low 32 bits), 0 otherwise; ValueAsFloat also float and BCD.
int32_t ValueAsInteger(uint8_t type, const uint8_t* value);
long double ValueAsFloat(uint8_t type, const uint8_t* value);
// The exact 64-bit value of an integer-family value (word unsigned); 0 otherwise.
int64_t ValueAsInt64(uint8_t type, const uint8_t* value);
// Its inverse: writes an integer-family value from a 64-bit one, cut to the
// type's width; other types are left alone.
void PutIntegral(uint8_t* buf, uint8_t type, int64_t v);

// BCD bytes through currency (numeric_routines.h): precision 32, `decimals` places.
int64_t BcdBytesToCurrency(const uint8_t* bcd34);
void CurrencyToBcdBytes(int64_t currency, uint8_t decimals, uint8_t* bcd34);

// ---- Conversions.

// Converts the value in `buf` in place from one type to another. `buf` must
// hold max(source_size, target_size) bytes, and a fixed-size target's own
// size (8 for a float, 34 for a BCD); nothing past that is written, so a text
// longer than the target is cut at target_size - 1. Never raises: a failure
// returns false and leaves a zero (or 1899-12-30 for date and time targets of
// a text) that callers discard.
bool ConvertValue(uint8_t source_type, uint32_t source_size, uint8_t source_scale, uint8_t* buf, uint8_t target_scale,
                  uint32_t target_size, uint8_t target_type);
// The same on a value buffer, grown to the larger size first.
bool ConvertValue(uint8_t source_type, uint32_t source_size, uint8_t source_scale, EngineValue& buf,
                  uint8_t target_scale, uint32_t target_size, uint8_t target_type);

// Gives `target` the source's value converted to the target's own type, size
// and scale; a value that does not convert makes the target NULL.
void AssignConvertedValue(EngineValue& target, const EngineValue& source);

// The saturating numeric conversion of constant folding. Returns false (target
// untouched) for a pair it does not cover; `clamped` reports saturation.
bool ConvertNumericValue(uint8_t source_type, const uint8_t* source, uint8_t target_type, bool& clamped,
                         uint8_t* target, uint8_t target_scale);

// Local clock: today's day number (1 = 0001-01-01) and milliseconds since midnight.
int32_t CurrentDayNumber();
int32_t CurrentTimeMSecs();

// ---- Canonical text forms. Dates, times and timestamps take and give the
// platform date-time number; readers raise ConversionError on bad text.
std::string DateToText(double date_time);
double TextToDate(std::string_view text);
std::string TimeToText(bool hours24, double date_time);
double TextToTime(std::string_view text);
std::string TimestampToText(bool hours24, double date_time);
double TextToTimestamp(std::string_view text);
std::string BooleanToText(bool flag);
bool TextToBoolean(std::string_view text);
std::string FloatToText(double value);
double TextToFloat(std::string_view text);
std::string CurrencyToText(int64_t currency);
int64_t TextToCurrency(std::string_view text);

// Engine-value forms built on the above (day numbers and milliseconds).
std::string DayNumberToText(int32_t day_number);
std::string TimeMSecsToText(bool hours24, int32_t msecs);
std::string TimestampMSecsToText(bool hours24, double msecs);
int32_t TextToDayNumber(std::string_view text);
int32_t TextToTimeMSecs(std::string_view text);
double TextToTimestampMSecs(std::string_view text);

}  // namespace kvdb

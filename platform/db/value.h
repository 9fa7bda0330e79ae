// Value: the framework's variant. It holds NULL or one value of a kind that
// covers every engine type: boolean, 32- and 64-bit integers, float,
// currency (a 64-bit count of ten-thousandths, the engine's money), date-time
// (days since 30 December 1899, the fraction the time of day), text
// (Windows-1252 bytes) and bytes. Unassigned is a state of its own: a
// parameter that was never given a value is unassigned, not NULL.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kvdb::db {

enum class ValueKind : uint8_t {
  kUnassigned,
  kNull,
  kBoolean,
  kInteger,
  kLargeInt,
  kFloat,
  kCurrency,
  kDateTime,
  kString,
  kBytes
};

class Value {
 public:
  struct Currency {
    int64_t ten_thousandths = 0;
    bool operator==(const Currency&) const = default;
  };
  struct DateTime {
    double days = 0;
    bool operator==(const DateTime&) const = default;
  };

  Value() = default;  // unassigned
  static Value Null() {
    Value v;
    v.data_ = NullTag{};
    return v;
  }
  Value(bool b) : data_(b) {}
  Value(int32_t i) : data_(i) {}
  Value(int64_t i) : data_(i) {}
  Value(double d) : data_(d) {}
  Value(Currency c) : data_(c) {}
  Value(DateTime d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::vector<uint8_t> b) : data_(std::move(b)) {}
  static Value FromCurrency(double amount);
  static Value FromDateTime(double days) { return Value(DateTime{days}); }

  ValueKind Kind() const { return ValueKind(data_.index()); }
  bool IsUnassigned() const { return Kind() == ValueKind::kUnassigned; }
  // NULL or unassigned.
  bool IsNull() const { return Kind() <= ValueKind::kNull; }

  // Conversions; each raises EDatabaseError ("Could not convert variant of
  // type (%s) into type (%s)") when the value has no such form. NULL reads
  // as 0, False or the empty text.
  bool AsBoolean() const;
  int32_t AsInteger() const;
  int64_t AsLargeInt() const;
  double AsFloat() const;
  double AsCurrency() const;        // the amount as a float
  int64_t AsCurrencyUnits() const;  // ten-thousandths
  double AsDateTime() const;
  std::string AsString() const;
  std::vector<uint8_t> AsBytes() const;

  bool operator==(const Value& other) const { return data_ == other.data_; }

  const char* KindName() const;

 private:
  struct Unassigned {
    bool operator==(const Unassigned&) const = default;
  };
  struct NullTag {
    bool operator==(const NullTag&) const = default;
  };
  [[noreturn]] void ConvertError(const char* target) const;
  std::variant<Unassigned, NullTag, bool, int32_t, int64_t, double, Currency, DateTime, std::string,
               std::vector<uint8_t>>
      data_;
};

// Text forms the framework uses for dates, times and floats (no locale:
// ISO date "YYYY-MM-DD", time "HH:MM:SS", shortest float that reads back).
std::string DateTimeText(double days, bool date, bool time);
std::string FloatText(double value);
// The text of an amount in ten-thousandths: FloatText of the amount as a float.
std::string CurrencyText(int64_t units);
// CurrencyText written into `out` (room for kCurrencyTextRoom bytes), its
// length answered; 0 for an amount whose text only FloatText writes (past
// 15 significant digits), which CurrencyText then gives.
constexpr size_t kCurrencyTextRoom = 32;
size_t WriteCurrencyText(int64_t units, char* out);
// Parses the forms above; false when the text is not one.
bool ParseDateTimeText(std::string_view text, double& days);

}  // namespace kvdb::db

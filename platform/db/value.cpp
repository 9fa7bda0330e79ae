// Value conversions and the framework's text forms of dates and numbers.
#include "platform/db/value.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/core/date_routines.h"
#include "engine/core/numeric_routines.h"
#include "platform/db/db_common.h"

namespace kvdb::db {

namespace {
// Converts a Value from the kind it holds to the one asked for, and writes dates and numbers as
// text. The number conversions lean on each other: AsInteger narrows AsLargeInt, while AsBoolean,
// AsLargeInt and AsCurrencyUnits hand the number kinds they don't treat themselves to AsFloat. A
// kind or text with no such form ends in ConvertError, which throws. AsString goes through
// FloatText, CurrencyText and DateTimeText, and CurrencyText turns to FloatText when
// WriteCurrencyText declines an amount.
constexpr const char* kKindNames[] = {"Empty",  "Null",     "Boolean", "Integer", "Int64",
                                      "Double", "Currency", "Date",    "String",  "Array Byte"};

bool ParseNumber(const std::string& s, double& out) { return ParseFloatText(s, out); }
}  // namespace

// Kind() is the variant's index, so kKindNames, ValueKind and the variant's alternatives must keep
// one order.
const char* Value::KindName() const { return kKindNames[size_t(Kind())]; }

void Value::ConvertError(const char* target) const {
  throw EDatabaseError(std::string("Could not convert variant of type (") + KindName() + ") into type (" + target +
                       ")");
}

Value Value::FromCurrency(double amount) {
  kvdb::Currency c = 0;
  if (!DoubleToCurrency(amount, c)) throw EDatabaseError("Floating point overflow");
  return Value(Currency{c});
}

// Numbers and dates are true when AsFloat is not 0, so a NaN is true and a date of 0 days is
// false.
bool Value::AsBoolean() const {
  switch (Kind()) {
    case ValueKind::kUnassigned:
    case ValueKind::kNull: return false;
    case ValueKind::kBoolean: return std::get<bool>(data_);
    case ValueKind::kString: {
      bool b = false;
      if (ParseBooleanText(std::get<std::string>(data_), b)) return b;
      break;
    }
    case ValueKind::kBytes: break;
    default: return AsFloat() != 0;
  }
  ConvertError("Boolean");
}

int64_t Value::AsLargeInt() const {
  switch (Kind()) {
    case ValueKind::kUnassigned:
    case ValueKind::kNull: return 0;
    // True is -1 here and in AsFloat, so AsInteger gives -1 too.
    case ValueKind::kBoolean: return std::get<bool>(data_) ? -1 : 0;
    case ValueKind::kInteger: return std::get<int32_t>(data_);
    case ValueKind::kLargeInt: return std::get<int64_t>(data_);
    case ValueKind::kString: {
      int64_t v = 0;
      // Whole-number text is tried first because a double would lose digits: 9007199254740993
      // would come back as 9007199254740992.
      if (ParseLargeIntText(std::get<std::string>(data_), v)) return v;
      double d = 0;
      // The bound lies just under 2^63 (about 9.223e18), so the rounded number fits; a NaN fails
      // the comparison. llround takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
      if (ParseNumber(std::get<std::string>(data_), d) && std::fabs(d) < 9.2e18) return int64_t(std::llround(d));
      break;
    }
    case ValueKind::kBytes: break;
    default: {
      const double d = AsFloat();
      if (std::isfinite(d) && std::fabs(d) < 9.2e18) return int64_t(std::llround(d));
      break;
    }
  }
  ConvertError("Int64");
}

int32_t Value::AsInteger() const {
  const int64_t v = AsLargeInt();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) ConvertError("Integer");
  return int32_t(v);
}

double Value::AsFloat() const {
  switch (Kind()) {
    case ValueKind::kUnassigned:
    case ValueKind::kNull: return 0;
    case ValueKind::kBoolean: return std::get<bool>(data_) ? -1 : 0;
    case ValueKind::kInteger: return std::get<int32_t>(data_);
    case ValueKind::kLargeInt: return double(std::get<int64_t>(data_));
    case ValueKind::kFloat: return std::get<double>(data_);
    case ValueKind::kCurrency: return CurrencyToDouble(std::get<Currency>(data_).ten_thousandths);
    case ValueKind::kDateTime: return std::get<DateTime>(data_).days;
    case ValueKind::kString: {
      double d = 0;
      if (ParseNumber(std::get<std::string>(data_), d)) return d;
      break;
    }
    case ValueKind::kBytes: break;
  }
  ConvertError("Double");
}

int64_t Value::AsCurrencyUnits() const {
  // A currency value hands out its count as it is, since a double holds every whole number exactly
  // only up to 2^53.
  if (Kind() == ValueKind::kCurrency) return std::get<Currency>(data_).ten_thousandths;
  if (Kind() == ValueKind::kString) {
    kvdb::Currency c = 0;
    // Text that fails here gets a second chance as a plain number through AsFloat, which raises if
    // that fails too.
    if (ParseCurrencyText(std::get<std::string>(data_), c)) return c;
  }
  kvdb::Currency c = 0;
  if (!DoubleToCurrency(AsFloat(), c)) ConvertError("Currency");
  return c;
}

double Value::AsCurrency() const { return CurrencyToDouble(AsCurrencyUnits()); }

// Text must parse as a date; it is not retried as a number of days. Other kinds take their AsFloat
// value as days, so NULL gives 0.
double Value::AsDateTime() const {
  if (Kind() == ValueKind::kString) {
    double d = 0;
    if (ParseDateTimeText(std::get<std::string>(data_), d)) return d;
    ConvertError("Date");
  }
  return AsFloat();
}

std::string Value::AsString() const {
  switch (Kind()) {
    case ValueKind::kUnassigned:
    case ValueKind::kNull: return std::string();
    case ValueKind::kBoolean: return std::get<bool>(data_) ? "True" : "False";
    case ValueKind::kInteger: return std::to_string(std::get<int32_t>(data_));
    case ValueKind::kLargeInt: return std::to_string(std::get<int64_t>(data_));
    case ValueKind::kFloat: return FloatText(std::get<double>(data_));
    case ValueKind::kCurrency: return CurrencyText(std::get<Currency>(data_).ten_thousandths);
    case ValueKind::kDateTime: {
      const double d = std::get<DateTime>(data_).days;
      // The time is written only when the day has a fraction: 1.5 days gives "1899-12-31
      // 12:00:00", 1.0 only the date.
      const double whole = std::floor(d);
      return DateTimeText(d, true, d != whole);
    }
    case ValueKind::kString: return std::get<std::string>(data_);
    case ValueKind::kBytes: {
      const auto& b = std::get<std::vector<uint8_t>>(data_);
      return std::string(b.begin(), b.end());
    }
  }
  return std::string();
}

// Anything but bytes and NULL goes through its text, so the integer 12 gives the two characters 1
// and 2, not a binary number.
std::vector<uint8_t> Value::AsBytes() const {
  if (Kind() == ValueKind::kBytes) return std::get<std::vector<uint8_t>>(data_);
  if (IsNull()) return {};
  const std::string s = AsString();
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string FloatText(double value) {
  // The shortest of 15, 16 or 17 significant digits that reads back as the
  // same number, written as printf's "%g" writes it; grids write thousands
  // of these, so without printf's and strtod's locale lookups.
  char buffer[40];
  char* end = buffer;
  // 0.1 reads back at 15 digits and stops there; 0.1 + 0.2 needs all 17 and gives
  // 0.30000000000000004. A NaN never equals itself, so it runs through all three and keeps the
  // last text.
  for (int precision = 15; precision <= 17; ++precision) {
    end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision).ptr;
    double back = 0;
    const auto read = std::from_chars(buffer, end, back);
    if (read.ec == std::errc() && back == value) break;
  }
  std::string text(buffer, end);
  // The decimal point as the process's locale writes it, as printf would.
  const char* point = std::localeconv()->decimal_point;
  // This must follow the loop, as from_chars reads only a '.' as the point.
  if (point && std::strcmp(point, ".") != 0) {
    const size_t at = text.find('.');
    if (at != std::string::npos) text.replace(at, 1, point);
  }
  return text;
}

std::string CurrencyText(int64_t units) {
  char text[kCurrencyTextRoom];
  const size_t size = WriteCurrencyText(units, text);
  return size != 0 ? std::string(text, size) : FloatText(CurrencyToDouble(units));
}

size_t WriteCurrencyText(int64_t units, char* out) {
  const double value = CurrencyToDouble(units);
  // Below 10^15 ten-thousandths an amount has at most 15 significant digits,
  // so "%.15g" of the float nearest it is its exact decimal (trailing zeros
  // dropped), and that decimal reads back as the float: FloatText's answer,
  // written straight from the whole number. Any other amount, or a float
  // that is not the nearest (a double rounding), takes the long way.
  constexpr int64_t kExact = 1000000000000000;
  if (units <= -kExact || units >= kExact || value != double(units) / double(kCurrencyScale)) return 0;
  // The range check above has already turned away the lowest int64_t, whose negation would
  // overflow. For -1234500 units the magnitude splits into whole 123 and fraction 4500, and the
  // text becomes "-123.45".
  const uint64_t magnitude = units < 0 ? uint64_t(-units) : uint64_t(units);
  uint64_t whole = magnitude / uint64_t(kCurrencyScale);
  uint32_t fraction = uint32_t(magnitude % uint64_t(kCurrencyScale));
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  // The loop runs at least once so that 5000 units start with a 0: "0.5".
  do {
    *--p = char('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  if (units < 0) *--p = '-';
  size_t size = size_t(end - p);
  std::memcpy(out, p, size);
  if (fraction != 0) {
    // The point as the C library writes it (FloatText's): a character, at
    // most a few bytes of one.
    const char* point = std::localeconv()->decimal_point;
    if (!point) point = ".";
    // At most 1 sign, 11 digits, 8 bytes of point and 4 places make 24 bytes, within
    // kCurrencyTextRoom.
    const size_t point_size = strnlen(point, 8);
    std::memcpy(out + size, point, point_size);
    size += point_size;
    char places[4];
    int count = 4;
    // Filled from the right so that zeros in front stay: a fraction of 50 is "0050", cut to "005".
    // The trimming ends because the fraction is not 0.
    for (int i = 3; i >= 0; --i, fraction /= 10) places[i] = char('0' + fraction % 10);
    while (places[count - 1] == '0') --count;
    std::memcpy(out + size, places, size_t(count));
    size += size_t(count);
  }
  return size;
}

std::string DateTimeText(double days, bool date, bool time) {
  const TimeStamp ts = DateTimeToTimeStamp(days);
  char buffer[40];
  std::string out;
  if (date) {
    int y = 0, m = 0, d = 0;
    DecodeDayNumber(ts.date, y, m, d);
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", y, m, d);
    out = buffer;
  }
  if (time) {
    // Milliseconds since midnight: 45296789 gives 12:34:56 and, further down, .789.
    const int32_t ms = ts.time;
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
    if (!out.empty()) out += ' ';
    out += buffer;
    if (ms % 1000) {
      std::snprintf(buffer, sizeof buffer, ".%03d", ms % 1000);
      out += buffer;
    }
  }
  return out;
}

bool ParseDateTimeText(std::string_view text, double& days) { return ParseCanonicalTimestamp(text, days); }

}  // namespace kvdb::db

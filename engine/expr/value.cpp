// Engine values, conversions between engine data types and canonical texts.
//
// Every conversion reads its source in place and writes the target into the
// same bytes; a text target is cut to its declared size, never written past
// it. Numbers go through one locale-free form ("." as the decimal point,
// whatever the user's settings), so a value written on one machine reads back
// the same on any other.
#include "engine/expr/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "engine/core/coding.h"
#include "engine/core/text_routines.h"
#include "engine/expr/wide_text.h"

namespace kvdb {

// ---------------------------------------------------------------------------
// EngineValue

EngineValue::EngineValue() { SetValueCapacity(kMinValueCapacity); }

// Members start from their defaults without the constructor's minimum buffer; the assignment
// allocates one of the source's capacity.
EngineValue::EngineValue(const EngineValue& other) { *this = other; }

// A deep copy: the two values share no buffer afterwards. Assigning a value to itself is skipped.
EngineValue& EngineValue::operator=(const EngineValue& other) {
  if (this != &other) AssignValue(other);
  return *this;
}

EngineValue::EngineValue(EngineValue&& other) noexcept { *this = std::move(other); }

// Takes the buffer over and leaves the source with no buffer, capacity 0 and Size 0, while its
// type fields stay. Before typed data goes into a moved-from value it needs a buffer again,
// through EnsureCapacity or SetValueSize.
EngineValue& EngineValue::operator=(EngineValue&& other) noexcept {
  if (this == &other) return *this;
  DataType = other.DataType;
  SubType = other.SubType;
  Size = other.Size;
  Scale = other.Scale;
  IsNull = other.IsNull;
  Truncated = other.Truncated;
  buf_ = std::move(other.buf_);
  capacity_ = other.capacity_;
  other.capacity_ = 0;
  other.Size = 0;
  return *this;
}

// Sets the room, not the Size. Zero frees the buffer. A request up to the minimum gives exactly
// the minimum, so a larger buffer is dropped for a small one; a request above the minimum can only
// grow it. Contents are kept as far as they fit.
void EngineValue::SetValueCapacity(uint32_t n) {
  if (n == 0) {
    buf_.reset();
    capacity_ = 0;
    return;
  }
  uint32_t want = n <= kMinValueCapacity ? kMinValueCapacity : n;
  if (n <= kMinValueCapacity && capacity_ == kMinValueCapacity) return;
  if (n > kMinValueCapacity && capacity_ >= want) return;  // never shrinks above the minimum
  // The trailing () zero-fills the new block, so bytes past the copied part hold no leftovers.
  std::unique_ptr<uint8_t[]> fresh(new uint8_t[want]());
  if (buf_) std::memcpy(fresh.get(), buf_.get(), std::min(capacity_, want));
  buf_ = std::move(fresh);
  capacity_ = want;
}

// Changing the size goes through SetValueCapacity, so a small new size gives back a large buffer
// and a new size of 0 frees it. The same size keeps the bytes and just makes sure a buffer exists.
// Pointers and views into the value may dangle afterwards.
void EngineValue::SetValueSize(uint32_t n) {
  if (n == Size) {
    EnsureCapacity(n);
    return;
  }
  SetValueCapacity(n);
  Size = n;
}

// Grows or creates the buffer and never shrinks it, unlike SetValueCapacity. Existing bytes
// survive, but a pointer from data() taken earlier may not. Size is left alone.
void EngineValue::EnsureCapacity(uint32_t n) {
  if (n > capacity_ || !buf_) SetValueCapacity(std::max(n, kMinValueCapacity));
}

// Copies the whole capacity, not just Size bytes, so the copy matches the source beyond its
// declared size too. The buffer is reused when the capacities agree; a source without a buffer
// leaves this value without one.
void EngineValue::AssignValue(const EngineValue& other) {
  if (other.capacity_ != capacity_ || !buf_) {
    buf_.reset(other.capacity_ ? new uint8_t[other.capacity_]() : nullptr);
    capacity_ = other.capacity_;
  }
  if (capacity_) std::memcpy(buf_.get(), other.buf_.get(), capacity_);
  IsNull = other.IsNull;
  Truncated = other.Truncated;
  DataType = other.DataType;
  SubType = other.SubType;
  Size = other.Size;
  Scale = other.Scale;
}

// Size can be larger than the buffer, so the smaller of the two limits the fill. Without a buffer
// nothing happens.
void EngineValue::ZeroValue() {
  if (buf_) std::memset(buf_.get(), 0, std::min(Size, capacity_));
}

// The size must be set before zeroing, because ZeroValue clears as many bytes as Size says. IsNull
// and Truncated keep their old state, so a caller reusing a value sets them itself.
void EngineValue::SetType(uint8_t type, uint8_t sub_type, uint32_t size, uint8_t scale) {
  DataType = type;
  SubType = sub_type;
  Scale = scale;
  SetValueSize(size);
  ZeroValue();
}

// The text ends at the first zero byte or at Size, whichever comes first, so an unterminated value
// is still bounded. The view points into the buffer and is valid until the value is resized,
// assigned or destroyed.
std::string_view EngineValue::Text() const {
  if (!buf_) return std::string_view("", 0);
  uint32_t limit = std::min(Size, capacity_);
  const char* p = reinterpret_cast<const char*>(buf_.get());
  const void* z = std::memchr(p, 0, limit);
  return std::string_view(p, z ? size_t(static_cast<const char*>(z) - p) : limit);
}

// Size becomes the text length plus one for the zero byte: "abc" gives Size 4. The text must not
// point into this value's own buffer, since the resize may free it before the copy. DataType and
// IsNull are not touched.
void EngineValue::SetText(std::string_view text) {
  // The cap keeps n + 1 from wrapping round to 0 in 32 bits.
  uint32_t n = text.size() >= UINT32_MAX - 1 ? UINT32_MAX - 2 : uint32_t(text.size());
  SetValueSize(n + 1);
  std::memcpy(buf_.get(), text.data(), n);
  buf_[n] = 0;
}

// The typed getters and setters go straight to the start of the buffer and check neither its
// presence, its capacity nor DataType. The caller makes sure there is room for the width used.
int16_t EngineValue::GetInt16() const { return GetI16(buf_.get()); }
uint16_t EngineValue::GetUInt16() const { return GetU16(buf_.get()); }
int32_t EngineValue::GetInt32() const { return GetI32(buf_.get()); }
int64_t EngineValue::GetInt64() const { return GetI64(buf_.get()); }
double EngineValue::GetDouble() const { return GetF64(buf_.get()); }
void EngineValue::SetInt16(int16_t v) { PutI16(buf_.get(), v); }
void EngineValue::SetUInt16(uint16_t v) { PutU16(buf_.get(), v); }
void EngineValue::SetInt32(int32_t v) { PutI32(buf_.get(), v); }
void EngineValue::SetInt64(int64_t v) { PutI64(buf_.get(), v); }
void EngineValue::SetDouble(double v) { PutF64(buf_.get(), v); }

// ---------------------------------------------------------------------------
// Types

bool IsIntegerType(uint8_t t) { return t == dtSmallInt || t == dtInteger || t == dtWord || t == dtLargeInt; }
// Booleans, dates and times are not numeric here, although they are stored as numbers.
bool IsNumericType(uint8_t t) { return IsIntegerType(t) || t == dtFloat || t == dtBcd; }
bool IsTextType(uint8_t t) { return t == dtString || t == dtBlob; }

// Widens by the type's own signedness: the bytes FF FF give -1 as dtSmallInt and 65535 as dtWord.
// A type that is not an integer gives 0, which looks like a real zero, so callers check the type
// first.
int64_t ValueAsInt64(uint8_t type, const uint8_t* v) {
  switch (type) {
    case dtSmallInt: return GetI16(v);
    case dtWord: return GetU16(v);
    case dtInteger: return GetI32(v);
    case dtLargeInt: return GetI64(v);
    default: return 0;
  }
}

// Writes just the width of the type (2, 4 or 8 bytes) and keeps the low bits without a range
// check: 70000 stored as dtSmallInt becomes 70000 - 65536 = 4464. ConvertNumericValue is the
// routine that limits values to the range instead.
void PutIntegral(uint8_t* buf, uint8_t type, int64_t v) {
  switch (type) {
    case dtSmallInt:
    case dtWord: PutU16(buf, static_cast<uint16_t>(static_cast<uint64_t>(v))); break;
    case dtInteger: PutU32(buf, static_cast<uint32_t>(static_cast<uint64_t>(v))); break;
    case dtLargeInt: PutI64(buf, v); break;
    default: break;
  }
}

// Keeps the low 32 bits of a dtLargeInt, so 4294967297 gives 1. The casts through unsigned types
// make the cut explicit.
int32_t ValueAsInteger(uint8_t type, const uint8_t* v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ValueAsInt64(type, v))));
}

// A BCD arrives as a count of ten-thousandths, so 12345 becomes 1.2345. Types that are not numeric
// give 0.
long double ValueAsFloat(uint8_t type, const uint8_t* v) {
  switch (type) {
    case dtSmallInt:
    case dtWord:
    case dtInteger:
    case dtLargeInt: return static_cast<long double>(ValueAsInt64(type, v));
    case dtFloat: return GetF64(v);
    case dtBcd: return static_cast<long double>(BcdBytesToCurrency(v)) / 10000.0L;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// BCD

int64_t BcdBytesToCurrency(const uint8_t* bcd) { return BcdToCurrency(bcd); }

// The currency is a 64-bit count of ten-thousandths, 15000 for 1.5. The output needs room for
// kBcdSize bytes.
void CurrencyToBcdBytes(int64_t currency, uint8_t decimals, uint8_t* out) {
  CurrencyToBcd(decimals, currency).EncodeTo(out);
}

namespace {

// Checks a product or sum made in 128 bits before it is narrowed to a 64-bit currency.
bool FitsInt64(__int128 v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

}  // namespace

// ---------------------------------------------------------------------------
// Calendar

namespace {

// Day numbers count from 1 for 0001-01-01, so this constant moves between them and days since
// 1970.
constexpr int32_t kUnixEpochDay = 719163;  // day number of 1970-01-01

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly; TryEncodeDate tests it before
// calling.
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeapYear(y)) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end, where it shifts no other month.
  y -= m <= 2;
  // An era is 400 years, after which the calendar repeats. Subtracting 399 turns the truncating
  // division into a floor for negative years.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // The day within the March-based year. (153 * m + 2) / 5 gives the days before month m counted
  // from March as 0: April gives 155 / 5 = 31, May 308 / 5 = 61.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // the sum is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Accepts years 1 to 9999. The month is tested before DaysInMonth uses it, and day_number is
// written on success alone, which lets callers preset a default.
bool TryEncodeDate(int year, int month, int day, int32_t& day_number) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  day_number = static_cast<int32_t>(DaysFromCivil(year, month, day) + kUnixEpochDay);
  return true;
}

// The reverse of DaysFromCivil. It takes any day number, also those TryEncodeDate would not
// produce: 0 decodes to 0000-12-31.
void DecodeDayNumberParts(int32_t day_number, int& year, int& month, int& day) {
  // Rebased to days since 0000-03-01, the start of an era in the March-based calendar.
  int64_t z = static_cast<int64_t>(day_number) - kUnixEpochDay + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would come to 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the March-based year before, so they move to the next
  // civil year here.
  year = static_cast<int>(y + (month <= 2));
}

// A second of 60 is refused. The largest result is 86399999 for 23:59:59.999, and msecs is left
// alone on failure.
bool TryEncodeTime(int hour, int minute, int second, int msec, int32_t& msecs) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
    return false;
  msecs = ((hour * 60 + minute) * 60 + second) * 1000 + msec;
  return true;
}

// The whole part counts days from kDateDelta and the fraction is the time of day as a magnitude.
// Before day zero the time is therefore subtracted: day -1 at 06:00 is -1.25, not -0.75.
double DayNumberToDateTime(int32_t day_number, int32_t msecs = 0) {
  double d = static_cast<double>(static_cast<int64_t>(day_number) - kDateDelta);
  double t = static_cast<double>(msecs) / static_cast<double>(kMSecsPerDay);
  return d >= 0 ? d + t : d - t;
}

// The reverse of DayNumberToDateTime. Values that are not finite or lie beyond three million days
// either way give day 0 and time 0, which also keeps the casts below in range.
void DateTimeToDayNumber(double dt, int32_t& day_number, int32_t& msecs) {
  if (!std::isfinite(dt) || dt > 3e6 || dt < -3e6) {
    day_number = 0;
    msecs = 0;
    return;
  }
  // Truncation, not floor, matches the sign rule of the encoding: -1.25 splits into day -1 and a
  // quarter of a day.
  double whole = std::trunc(dt);
  double frac = std::fabs(dt - whole);
  int64_t ms = std::llround(frac * static_cast<double>(kMSecsPerDay));
  // A fraction that rounds up to a full day is held at its last millisecond, so the time stays
  // below kMSecsPerDay and the date does not move.
  if (ms >= kMSecsPerDay) ms = kMSecsPerDay - 1;
  day_number = static_cast<int32_t>(static_cast<int64_t>(whole) + kDateDelta);
  msecs = static_cast<int32_t>(ms);
}

}  // namespace

// Today in the local time zone of the process, not in UTC.
int32_t CurrentDayNumber() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  int32_t dn = 0;
  TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, dn);
  return dn;
}

// Milliseconds since local midnight as the wall clock shows it; they can jump when the clock is
// set or daylight saving changes.
int32_t CurrentTimeMSecs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  return static_cast<int32_t>(((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 + ts.tv_nsec / 1000000);
}

// ---------------------------------------------------------------------------
// Canonical texts

namespace {

// Replaces each %s by hand instead of calling printf, so percent signs inside the text are copied
// as they are and its length has no limit.
std::string Quoted(const char* format, std::string_view text) {
  std::string t(text);
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += t;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// The throwing half of the text readers. ConvertFromString catches ConversionError and reports
// false; other callers of the TextTo functions see the exception.
[[noreturn]] void RaiseConvert(const char* format, std::string_view text) {
  throw ConversionError(Quoted(format, text));
}

// Decimal integer with optional blanks around it, an optional sign and an
// optional hexadecimal "$" or "0x" prefix, as the platform's integer reader.
bool ParseInt64(std::string_view s, int64_t& out) {
  s = TrimBlanks(s);
  if (s.empty()) return false;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s.front() == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  // The 128-bit accumulator is checked after each digit and stopped just past 2^64, so even a very
  // long run of digits cannot overflow it.
  unsigned __int128 v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * base + d;
    if (v > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  if (base == 16) {
    // Hexadecimal texts name the bit pattern.
    if (v > std::numeric_limits<uint64_t>::max()) return false;
    uint64_t bits = static_cast<uint64_t>(v);
    // A sign on a hexadecimal text negates the pattern modulo 2^64: -$1 gives -1, and so does
    // $FFFFFFFFFFFFFFFF without a sign.
    out = negative ? static_cast<int64_t>(0 - bits) : static_cast<int64_t>(bits);
    return true;
  }
  if (negative) {
    // The negative side reaches one further than the positive, so -9223372036854775808 is
    // accepted; the negation is done in 128 bits because that magnitude has no positive 64-bit
    // form.
    if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = static_cast<int64_t>(-static_cast<__int128>(v));
  } else {
    if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

bool ParseInt32(std::string_view s, int32_t& out) {
  int64_t v;
  if (!ParseInt64(s, v)) return false;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    // A hexadecimal text may name a 32-bit pattern such as $FFFFFFFF.
    std::string_view t = TrimBlanks(s);
    // Decimal and hexadecimal texts part here: $FFFFFFFF becomes -1, while the decimal 4294967295
    // is refused as too large.
    bool hex = t.find('$') != std::string_view::npos || t.find("0x") != std::string_view::npos ||
               t.find("0X") != std::string_view::npos;
    if (!(hex && v >= 0 && v <= 0xFFFFFFFFLL)) return false;
    out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  out = static_cast<int32_t>(v);
  return true;
}

// Reads the whole text or fails, and writes the output on success alone. The sign is taken off by
// hand because from_chars does not accept a leading plus.
bool ParseDouble(std::string_view s, double& out) {
  s = TrimBlanks(s);
  if (s.empty()) return false;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Letting through just these characters keeps out the words "inf" and "nan", which from_chars
  // would accept.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  // from_chars would take a minus sign itself, so a second sign as in "+-5" must be refused here.
  if (s.front() == '+' || s.front() == '-') return false;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // A number followed by leftovers, such as "1.5.2", stops early and is refused, as is one out of
  // the range of a double.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (!std::isfinite(v)) return false;
  out = negative ? -v : v;
  return true;
}

// Fills with zeros on the left up to the width and never cuts: 7 in width 2 gives "07", 123 gives
// "123".
std::string Pad(int64_t v, int width) {
  char b[32];
  std::snprintf(b, sizeof b, "%0*lld", width, static_cast<long long>(v));
  return b;
}

}  // namespace

// Gives year-month-day with zeros filled in, so 719163 becomes "1970-01-01".
std::string DayNumberToText(int32_t day_number) {
  int y, m, d;
  DecodeDayNumberParts(day_number, y, m, d);
  return Pad(y, 4) + "-" + Pad(m, 2) + "-" + Pad(d, 2);
}

// A negative time is shown as midnight, and a time of a day or more wraps round into one day.
// Seconds are left out when they are zero.
std::string TimeMSecsToText(bool hours24, int32_t msecs) {
  if (msecs < 0) msecs = 0;
  int64_t t = msecs % kMSecsPerDay;
  int hour = static_cast<int>(t / 3600000);
  int minute = static_cast<int>(t / 60000 % 60);
  int second = static_cast<int>(t / 1000 % 60);
  int msec = static_cast<int>(t % 1000);
  bool pm = false;
  if (!hours24) {
    // In the 12-hour form hour 0 becomes 12 AM, 12 stays 12 PM and 13 becomes 1 PM.
    if (hour > 11) {
      hour -= 12;
      pm = true;
    }
    if (hour == 0) hour = 12;
  }
  std::string out = Pad(hour, 2) + ":" + Pad(minute, 2);
  if (second != 0) {
    out += ":" + Pad(second, 2);
    // The number after the dot is a count of milliseconds without filling, not a decimal fraction:
    // 5 milliseconds are written as ".5" and 500 as ".500".
    if (msec != 0) out += "." + std::to_string(msec);
  }
  if (!hours24) out += pm ? " PM" : " AM";
  return out;
}

// The argument counts milliseconds from day number 0. A value that is not finite or reaches
// kMaxTimestampMSecs is shown as day 0 at midnight rather than raising an error.
std::string TimestampMSecsToText(bool hours24, double msecs) {
  int32_t day = 0, ms = 0;
  if (std::isfinite(msecs) && std::fabs(msecs) < kMaxTimestampMSecs) {
    // Floor keeps the time of day from going negative for values below zero; the two limits after
    // it absorb what floating-point rounding may leave over.
    double d = std::floor(msecs / static_cast<double>(kMSecsPerDay));
    day = static_cast<int32_t>(d);
    ms = static_cast<int32_t>(msecs - d * static_cast<double>(kMSecsPerDay));
    if (ms < 0) ms = 0;
    if (ms >= kMSecsPerDay) ms = kMSecsPerDay - 1;
  }
  return DayNumberToText(day) + " " + TimeMSecsToText(hours24, ms);
}

namespace {

// The canonical grammar lives in the core; fields read here use the
// conversion's own integer syntax (blanks on both sides, 32-bit hex patterns).
bool ReadTextField(std::string_view text, int64_t& value) {
  int32_t v;
  if (!ParseInt32(text, v)) return false;
  value = v;
  return true;
}

// Fields are 64 bits wide, and the narrowing casts below would otherwise turn a huge value into
// one that looks valid.
bool FitsInt(int64_t v) { return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max(); }

// Splitting, range and calendar checks all report false rather than throw, and the day is left
// untouched then.
bool TryTextToDay(std::string_view text, int32_t& day) {
  CanonicalDateFields f;
  if (!SplitCanonicalDate(text, ReadTextField, f)) return false;
  if (!FitsInt(f.year) || !FitsInt(f.month) || !FitsInt(f.day)) return false;
  return TryEncodeDate(static_cast<int>(f.year), static_cast<int>(f.month), static_cast<int>(f.day), day);
}

bool TryTextToTime(std::string_view text, int32_t& msecs) {
  CanonicalTimeFields f;
  if (!SplitCanonicalTime(text, ReadTextField, f)) return false;
  if (!FitsInt(f.hour) || !FitsInt(f.minute) || !FitsInt(f.second) || !FitsInt(f.msec)) return false;
  return TryEncodeTime(static_cast<int>(f.hour), static_cast<int>(f.minute), static_cast<int>(f.second),
                       static_cast<int>(f.msec), msecs);
}

}  // namespace

// The throwing form of TryTextToDay. The error message carries the text as it was given.
int32_t TextToDayNumber(std::string_view text) {
  int32_t day;
  if (!TryTextToDay(text, day)) RaiseConvert("'%s' is not a valid date", text);
  return day;
}

int32_t TextToTimeMSecs(std::string_view text) {
  int32_t ms;
  if (!TryTextToTime(text, ms)) RaiseConvert("'%s' is not a valid time", text);
  return ms;
}

double TextToTimestampMSecs(std::string_view text) {
  // These defaults stand for a missing part: a time alone falls on day kDateDelta, a date alone
  // means midnight. A part that is present but wrong fails the whole text.
  int32_t day = kDateDelta, ms = 0;
  CanonicalTimestampParts parts = SplitCanonicalTimestamp(text);
  bool ok = (!parts.date || TryTextToDay(*parts.date, day)) && (!parts.time || TryTextToTime(*parts.time, ms));
  if (!ok) RaiseConvert("'%s' is not a valid date and time", text);
  return static_cast<double>(day) * static_cast<double>(kMSecsPerDay) + ms;
}

std::string DateToText(double dt) {
  int32_t d, ms;
  DateTimeToDayNumber(dt, d, ms);
  return DayNumberToText(d);
}

// A date alone has no time part, so the result is a whole number of days from kDateDelta.
double TextToDate(std::string_view text) { return DayNumberToDateTime(TextToDayNumber(text)); }

std::string TimeToText(bool hours24, double dt) {
  int32_t d, ms;
  DateTimeToDayNumber(dt, d, ms);
  return TimeMSecsToText(hours24, ms);
}

// Day kDateDelta is the zero of the encoding, so the result is the bare fraction of a day: noon
// gives 0.5.
double TextToTime(std::string_view text) { return DayNumberToDateTime(kDateDelta, TextToTimeMSecs(text)); }

std::string TimestampToText(bool hours24, double dt) {
  int32_t d, ms;
  DateTimeToDayNumber(dt, d, ms);
  return DayNumberToText(d) + " " + TimeMSecsToText(hours24, ms);
}

// Goes through milliseconds and splits with floor, so the time handed on is not negative;
// DayNumberToDateTime then applies the sign rule.
double TextToTimestamp(std::string_view text) {
  double ms = TextToTimestampMSecs(text);
  double day = std::floor(ms / static_cast<double>(kMSecsPerDay));
  return DayNumberToDateTime(static_cast<int32_t>(day),
                             static_cast<int32_t>(ms - day * static_cast<double>(kMSecsPerDay)));
}

std::string BooleanToText(bool flag) { return flag ? "True" : "False"; }

bool TextToBoolean(std::string_view text) {
  bool value;
  if (!ParseBooleanText(text, value)) RaiseConvert("'%s' is not a valid boolean", text);
  return value;
}

// Writes up to 15 significant digits without trailing zeros: plain notation for decimal exponents
// -5 to 14, an E form outside them. A value needing 17 digits does not read back bit for bit.
std::string FloatToText(double value) {
  // The words for NaN and the infinities are for display: ParseDouble refuses them on the way
  // back.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // Negative zero compares equal to 0 as well, so it is written without its sign.
  if (value == 0) return "0";
  // to_chars ignores the C locale, so no user setting can put a comma here.
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, value, std::chars_format::scientific, 14);
  std::string s(b, r.ptr);  // d.ddddddddddddddde±XX: 15 significant digits
  bool negative = s[0] == '-';
  if (negative) s.erase(0, 1);
  size_t e = s.find('e');
  int exponent = std::atoi(s.c_str() + e + 1);
  // Joins the digit before the point with those between the point and the "e". From here the
  // digits and the exponent alone decide the layout.
  std::string digits = s.substr(0, 1) + s.substr(2, e - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // 1e15 becomes "1E15" and 0.0000015 becomes "1.5E-6", while 0.00001, with exponent -5, is still
  // written in full.
  if (exponent >= 15 || exponent < -5) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exponent);
  } else if (exponent >= 0) {
    // With few digits the integer is filled up with zeros: 1200 has the digits "12" and exponent
    // 3, so 4 - 2 = 2 zeros follow. Otherwise the point goes after exponent + 1 digits, as in 12.5
    // from "125" and exponent 1.
    if (digits.size() <= size_t(exponent) + 1) {
      out += digits + std::string(size_t(exponent) + 1 - digits.size(), '0');
    } else {
      out += digits.substr(0, size_t(exponent) + 1) + "." + digits.substr(size_t(exponent) + 1);
    }
  } else {
    // The first digit stands at place -exponent after the point: 0.05 has exponent -2 and gets one
    // zero before its 5.
    out += "0." + std::string(size_t(-exponent - 1), '0') + digits;
  }
  return out;
}

double TextToFloat(std::string_view text) {
  double v;
  if (!ParseDouble(text, v)) RaiseConvert("'%s' is not a valid floating point value", text);
  return v;
}

std::string CurrencyToText(int64_t currency) {
  bool negative = currency < 0;
  // Negating as unsigned gives the right magnitude even for the smallest 64-bit value, whose
  // positive form does not fit int64_t.
  uint64_t mag = negative ? 0 - static_cast<uint64_t>(currency) : static_cast<uint64_t>(currency);
  std::string out = negative ? "-" : "";
  out += std::to_string(mag / 10000);
  uint64_t frac = mag % 10000;
  if (frac) {
    // The fraction needs its leading zeros before the trailing ones go: 10500 leaves 500, padded
    // to "0500" and shortened to "05", giving "1.05".
    std::string f = Pad(static_cast<int64_t>(frac), 4);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

int64_t TextToCurrency(std::string_view text) {
  // Read exactly when the text is plain decimal digits; an exponent form goes
  // through a double. Beyond four decimals the value rounds half away from zero.
  std::string_view s = TrimBlanks(text);
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Plain means digits with at most one point after the sign. Anything else, including an empty
  // text, is left to ParseDouble to accept or refuse.
  bool plain = !body.empty();
  size_t dots = 0, digits = 0;
  for (char c : body) {
    if (c == '.')
      ++dots;
    else if (c >= '0' && c <= '9')
      ++digits;
    else
      plain = false;
  }
  if (plain && dots <= 1 && digits > 0) {
    __int128 v = 0;
    // Counts the digits after the point; -1 means no point has been met yet.
    int frac = -1;
    int round_digit = -1;
    for (char c : body) {
      if (c == '.') {
        frac = 0;
        continue;
      }
      // Past four decimals the digits no longer enter the value, and the fifth alone decides the
      // rounding: "1.23456" collects 12345, sees the 6 and ends as 12346, that is 1.2346.
      if (frac >= 4) {
        if (frac == 4) round_digit = c - '0';
        ++frac;
        continue;
      }
      v = v * 10 + (c - '0');
      if (frac >= 0) ++frac;
      // The limit stops long digit runs well before 128 bits overflow and leaves room for the
      // scaling by up to 10000 below.
      if (v > (static_cast<__int128>(1) << 80)) RaiseConvert("'%s' is not a valid floating point value", text);
    }
    int places = frac < 0 ? 0 : std::min(frac, 4);
    // Brings the number to ten-thousandths: "1.5" has collected 15 with one decimal, so three
    // steps make it 15000.
    for (int i = places; i < 4; ++i) v *= 10;
    // Rounding comes before the sign, on the magnitude, which is what makes it go away from zero:
    // "-0.00005" gives -1 ten-thousandth.
    if (round_digit >= 5) ++v;
    if (negative) v = -v;
    if (!FitsInt64(v)) RaiseConvert("'%s' is not a valid floating point value", text);
    return static_cast<int64_t>(v);
  }
  double d;
  if (!ParseDouble(s, d)) RaiseConvert("'%s' is not a valid floating point value", text);
  long double c = std::round(static_cast<long double>(d) * 10000.0L);
  if (!(c >= -9223372036854775807.0L && c <= 9223372036854775807.0L))
    RaiseConvert("'%s' is not a valid floating point value", text);
  return static_cast<int64_t>(c);
}

// ---------------------------------------------------------------------------
// ConvertValue

namespace {

// Writes a text target: cut to target_size - 1 characters, zero-terminated and
// zero-filled so that the stored bytes do not depend on what the buffer held.
void PutText(uint8_t* buf, uint32_t target_size, std::string_view text) {
  if (target_size == 0) return;
  // One byte is kept for the terminating zero, so "12345" into a target of 5 bytes is stored as
  // "1234".
  size_t n = std::min<size_t>(text.size(), target_size - 1);
  std::memmove(buf, text.data(), n);
  std::memset(buf + n, 0, target_size - n);
}

// Drops the fraction toward zero, so -2.9 gives -2. The upper test includes 2^63 because that
// value itself does not fit, while -2^63 does.
bool FloatToInt64(long double x, int64_t& out) {
  if (!std::isfinite(x)) return false;
  long double t = std::trunc(x);
  if (t < -9223372036854775808.0L || t >= 9223372036854775808.0L) return false;
  out = static_cast<int64_t>(t);
  return true;
}

// Rounds to ten-thousandths, with halves going away from zero, and fails instead of limiting when
// the result leaves 64 bits.
bool FloatToCurrency(long double x, int64_t& out) {
  if (!std::isfinite(x)) return false;
  long double c = std::round(x * 10000.0L);
  if (c < -9223372036854775808.0L || c >= 9223372036854775808.0L) return false;
  out = static_cast<int64_t>(c);
  return true;
}

void RawCopy(uint8_t* buf, uint32_t source_size, uint32_t target_size) {
  // In place the source bytes are already there; what lies past the source
  // is zeroed so the target holds nothing stale.
  if (target_size > source_size) std::memset(buf + source_size, 0, target_size - source_size);
}

// Returns false for a text that does not parse, after writing a neutral value of the target type.
// Integer targets handle that on the spot; the others get there through the ConversionError caught
// below.
bool ConvertFromString(uint32_t source_size, uint8_t* buf, uint8_t target_scale, uint32_t target_size,
                       uint8_t target_type) {
  const char* p = reinterpret_cast<const char*>(buf);
  // The text is copied out first because the result is written over the same bytes it is read
  // from.
  std::string text(p, strnlen(p, source_size));
  try {
    switch (target_type) {
      case dtDate: PutI32(buf, TextToDayNumber(text)); return true;
      case dtBoolean: PutU16(buf, TextToBoolean(text) ? 1 : 0); return true;
      case dtSmallInt:
      case dtWord:
      case dtInteger: {
        int32_t v;
        // The 16-bit types are parsed as 32-bit integers as well, so a hexadecimal pattern is read
        // the same way for all three.
        if (!ParseInt32(text, v)) {
          std::memset(buf, 0, target_type == dtInteger ? 4 : 2);
          return false;
        }
        PutIntegral(buf, target_type, v);
        return true;
      }
      case dtLargeInt: {
        int64_t v;
        if (!ParseInt64(text, v)) {
          std::memset(buf, 0, 8);
          return false;
        }
        PutI64(buf, v);
        return true;
      }
      case dtFloat: PutF64(buf, TextToFloat(text)); return true;
      case dtBcd: CurrencyToBcdBytes(TextToCurrency(text), target_scale, buf); return true;
      case dtTime: PutI32(buf, TextToTimeMSecs(text)); return true;
      case dtTimeStamp: PutF64(buf, TextToTimestampMSecs(text)); return true;
      case dtBytes:
      case dtVarBytes: RawCopy(buf, source_size, target_size); return true;
      default: return false;
    }
  } catch (const ConversionError&) {
    // The neutral values are kDateDelta for dates, midnight of that day for timestamps, and zero
    // or False for the rest. A caller must go by the result, since these look like ordinary
    // values.
    switch (target_type) {
      case dtDate: PutI32(buf, kDateDelta); break;
      case dtTime: PutI32(buf, 0); break;
      case dtTimeStamp: PutF64(buf, static_cast<double>(kDateDelta) * kMSecsPerDay); break;
      case dtBcd: std::memset(buf, 0, kBcdSize); break;
      case dtFloat: PutF64(buf, 0); break;
      case dtBoolean: PutU16(buf, 0); break;
      default: break;
    }
    return false;
  }
}

// The source is read in full before the target is written over it. Targets with no rule here, such
// as a date, return false with the bytes untouched.
bool ConvertFromIntegral(uint8_t source_type, uint32_t source_size, uint8_t* buf, uint8_t target_scale,
                         uint32_t target_size, uint8_t target_type) {
  int64_t v = ValueAsInt64(source_type, buf);
  switch (target_type) {
    case dtString: PutText(buf, target_size, std::to_string(v)); return true;
    // True is stored as 0xFFFF here, while a text converted to a Boolean gives 1;
    // AssignConvertedValue passes both through NormalizeBoolean.
    case dtBoolean: PutU16(buf, v == 0 ? 0 : 0xFFFF); return true;
    case dtSmallInt:
    case dtWord:
    case dtInteger:
    case dtLargeInt: PutIntegral(buf, target_type, v); return true;
    case dtFloat: PutF64(buf, static_cast<double>(v)); return true;
    case dtBcd: {
      // The product is made in 128 bits because whole numbers beyond 922337203685477 no longer fit
      // a 64-bit count of ten-thousandths.
      __int128 c = static_cast<__int128>(v) * 10000;
      if (!FitsInt64(c)) {
        std::memset(buf, 0, kBcdSize);
        return false;
      }
      CurrencyToBcdBytes(static_cast<int64_t>(c), target_scale, buf);
      return true;
    }
    case dtBytes:
    case dtVarBytes: RawCopy(buf, source_size, target_size); return true;
    default: return false;
  }
}

}  // namespace

// Converts in place, so buf must hold the source and also the full width of the target type,
// whatever target_size says: a BCD target writes kBcdSize bytes. False means the pair has no
// conversion or the value did not fit.
bool ConvertValue(uint8_t source_type, uint32_t source_size, uint8_t source_scale, uint8_t* buf, uint8_t target_scale,
                  uint32_t target_size, uint8_t target_type) {
  (void)source_scale;  // a BCD source carries its own places
  if (source_type == target_type) {
    // Text to text needs no change except when the target is shorter: the zero then ends it inside
    // its declared size.
    if (source_type == dtString && target_size < source_size && target_size > 0) buf[target_size - 1] = 0;
    return true;
  }
  switch (source_type) {
    case dtString: return ConvertFromString(source_size, buf, target_scale, target_size, target_type);
    case dtDate: {
      int32_t d = GetI32(buf);
      switch (target_type) {
        case dtString: PutText(buf, target_size, DayNumberToText(d)); return true;
        // A timestamp is day number times milliseconds per day, so a date becomes its own
        // midnight.
        case dtTimeStamp: PutF64(buf, static_cast<double>(d) * kMSecsPerDay); return true;
        case dtBytes:
        case dtVarBytes: RawCopy(buf, source_size, target_size); return true;
        default: return false;
      }
    }
    case dtBoolean: {
      bool b = GetU16(buf) != 0;
      switch (target_type) {
        case dtString: PutText(buf, target_size, BooleanToText(b)); return true;
        case dtSmallInt:
        case dtInteger:
        case dtWord:
        case dtLargeInt: PutIntegral(buf, target_type, b ? 1 : 0); return true;
        case dtFloat: PutF64(buf, b ? 1.0 : 0.0); return true;
        case dtBcd: CurrencyToBcdBytes(b ? 10000 : 0, target_scale, buf); return true;
        case dtBytes:
        case dtVarBytes: RawCopy(buf, source_size, target_size); return true;
        default: return false;
      }
    }
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt: return ConvertFromIntegral(source_type, source_size, buf, target_scale, target_size, target_type);
    case dtFloat: {
      double f = GetF64(buf);
      switch (target_type) {
        case dtString: PutText(buf, target_size, FloatToText(f)); return true;
        case dtBoolean: PutU16(buf, f != 0 ? 0xFFFF : 0); return true;
        case dtSmallInt:
        case dtInteger:
        case dtWord:
        case dtLargeInt: {
          int64_t v;
          if (!FloatToInt64(f, v)) {
            // Clears 8 bytes even for the 2-byte and 4-byte integer types, so the buffer needs at
            // least that much room.
            std::memset(buf, 0, 8);
            return false;
          }
          PutIntegral(buf, target_type, v);
          return true;
        }
        case dtBcd: {
          int64_t c;
          if (!FloatToCurrency(f, c)) {
            std::memset(buf, 0, kBcdSize);
            return false;
          }
          CurrencyToBcdBytes(c, target_scale, buf);
          return true;
        }
        case dtBytes:
        case dtVarBytes: RawCopy(buf, source_size, target_size); return true;
        default: return false;
      }
    }
    case dtBcd: {
      int64_t c = BcdBytesToCurrency(buf);
      switch (target_type) {
        case dtString: PutText(buf, target_size, CurrencyToText(c)); return true;
        case dtBoolean: PutU16(buf, c != 0 ? 0xFFFF : 0); return true;
        case dtSmallInt:
        case dtInteger:
        case dtWord:
        // The integer division drops the decimals toward zero: -15000, which is -1.5, gives -1.
        case dtLargeInt: PutIntegral(buf, target_type, c / 10000); return true;
        case dtFloat: PutF64(buf, static_cast<double>(static_cast<long double>(c) / 10000.0L)); return true;
        case dtBytes:
        case dtVarBytes: RawCopy(buf, source_size, target_size); return true;
        default: return false;
      }
    }
    case dtTime: {
      int32_t ms = GetI32(buf);
      switch (target_type) {
        case dtString: PutText(buf, target_size, TimeMSecsToText(true, ms)); return true;
        // A time carries no date, so today's local date is added, and the same time gives another
        // timestamp on another day.
        case dtTimeStamp: PutF64(buf, static_cast<double>(CurrentDayNumber()) * kMSecsPerDay + ms); return true;
        case dtBytes:
        case dtVarBytes: RawCopy(buf, source_size, target_size); return true;
        default: return false;
      }
    }
    case dtTimeStamp: {
      double ts = GetF64(buf);
      switch (target_type) {
        case dtString: PutText(buf, target_size, TimestampMSecsToText(true, ts)); return true;
        case dtDate:
        case dtTime: {
          if (!std::isfinite(ts) || std::fabs(ts) > kMaxTimestampMSecs) {
            PutI32(buf, 0);
            return false;
          }
          // Floor puts an instant before day 0 on the day it belongs to: one millisecond before
          // zero is day -1 with the last millisecond of that day, not day 0 with a negative time.
          double day = std::floor(ts / static_cast<double>(kMSecsPerDay));
          double ms = ts - day * static_cast<double>(kMSecsPerDay);
          if (target_type == dtDate)
            PutI32(buf, static_cast<int32_t>(day));
          else
            PutI32(buf, static_cast<int32_t>(ms));
          return true;
        }
        case dtBytes:
        case dtVarBytes: RawCopy(buf, source_size, target_size); return true;
        default: return false;
      }
    }
    case dtBytes:
    case dtVarBytes:
      if (target_type == dtBlob) return false;
      // The bytes are not interpreted, whatever the target type; a shorter target just gets a zero
      // in its last byte.
      if (target_size < source_size && target_size > 0) buf[target_size - 1] = 0;
      return true;
    default: return true;  // BLOB, untyped and unknown codes stay as they are
  }
}

bool ConvertValue(uint8_t source_type, uint32_t source_size, uint8_t source_scale, EngineValue& buf,
                  uint8_t target_scale, uint32_t target_size, uint8_t target_type) {
  // Fixed-size targets (a BCD is 34 bytes) may need more than either size says.
  uint32_t need = std::max({source_size, target_size, kBcdSize, uint32_t(8)});
  // Growing keeps the source bytes, but it may move the buffer, so data() is fetched after this
  // call.
  buf.EnsureCapacity(need);
  return ConvertValue(source_type, source_size, source_scale, buf.data(), target_scale, target_size, target_type);
}

// ---------------------------------------------------------------------------
// AssignConvertedValue

namespace {

// A conversion with a wide text on either side: a wide target takes the
// source's text widened (any other type through its narrow text form), cut at
// the target's size without splitting a surrogate pair; a narrow target takes
// the wide source narrowed and then converted as narrow text.
void AssignWideConverted(EngineValue& target, const EngineValue& source) {
  // Works on UTF-16 units. Both branches come back to AssignConvertedValue with a narrow text
  // between, so numbers and dates follow the same rules as in narrow conversions.
  if (IsWideValue(target)) {
    std::u16string units;
    if (source.DataType == dtString || source.DataType == dtBlob) {
      // A memo's bytes end at its size or at a zero byte, as its text does.
      units = IsWideValue(source) ? WideUnitsOf(source) : WidenText(source.Text());
    } else {
      EngineValue narrow;
      narrow.SetType(dtString, dstNone, kDefaultStringSize);
      AssignConvertedValue(narrow, source);
      // The source could not be put into text, so the target becomes null with its bytes cleared.
      // Capacity comes first because ZeroValue clears just what is allocated.
      if (narrow.IsNull) {
        target.EnsureCapacity(target.Size);
        target.ZeroValue();
        target.IsNull = true;
        return;
      }
      units = WidenText(narrow.Text());
    }
    // Size counts bytes including a two-byte terminator: 12 bytes leave (12 - 1) / 2 = 5 units.
    const size_t room = target.Size > 0 ? (target.Size - 1) / 2 : 0;
    const size_t n = WideCutLength(units, room);
    // With an odd Size the units and the terminator can need one byte more than Size: 11 bytes
    // still hold 5 units, which take 12 with the terminator.
    target.EnsureCapacity(std::max<uint32_t>(target.Size, uint32_t(2 * n + 2)));
    target.ZeroValue();
    WriteWideUnits(std::u16string_view(units).substr(0, n), target.data());
    target.IsNull = false;
    return;
  }
  EngineValue narrow;
  narrow.DataType = dtString;
  // SetText sizes the temporary to the whole text, so nothing is cut before the real conversion
  // sees it.
  narrow.SetText(NarrowText(WideUnitsOf(source)));
  narrow.IsNull = false;
  AssignConvertedValue(target, narrow);
}

}  // namespace

// Stores the source's value in the target's own type, size and scale; a BLOB target takes over the
// source's size instead. A conversion that fails makes the target null rather than throwing.
void AssignConvertedValue(EngineValue& target, const EngineValue& source) {
  if (!source.IsNull && (IsWideValue(target) || IsWideValue(source))) {
    AssignWideConverted(target, source);
    return;
  }
  if (source.IsNull) {
    target.IsNull = true;
    // A null BLOB keeps one byte, which gives back the memory of a long value held before.
    if (target.DataType == dtBlob) target.SetValueSize(1);
    target.EnsureCapacity(target.Size);
    target.ZeroValue();
  } else if (source.DataType == dtBlob || target.DataType == dtBlob) {
    target.IsNull = false;
    if (target.DataType == dtString) {
      target.EnsureCapacity(target.Size);
      // A BLOB goes into a text byte by byte without conversion, cut to the target's size, and the
      // last byte is made zero.
      uint32_t n = std::min(source.Size, target.Size);
      std::memcpy(target.data(), source.data(), n);
      if (target.Size > 0) target.data()[target.Size - 1] = 0;
    } else {
      // A BLOB target receives the raw bytes of the source whatever its type, so a number is not
      // turned into text here.
      target.SetValueSize(source.Size);
      std::memcpy(target.data(), source.data(), source.Size);
    }
  } else {
    // The scratch grows with the value; one per thread keeps evaluation free
    // of allocations once it has seen the longest value.
    thread_local EngineValue scratch;
    // ConvertValue overwrites its input and the source is const, so the work is done in the
    // scratch. It must hold either value as well as the widest fixed-size type.
    uint32_t need = std::max({source.Size, target.Size, kBcdSize, uint32_t(8)});
    scratch.EnsureCapacity(need);
    // The scratch still holds the previous conversion, and bytes past the new source would
    // otherwise reach the target.
    std::memset(scratch.data(), 0, need);
    std::memcpy(scratch.data(), source.data(), source.Size);
    target.EnsureCapacity(target.Size);
    if (ConvertValue(source.DataType, source.Size, source.Scale, scratch.data(), target.Scale, target.Size,
                     target.DataType)) {
      std::memcpy(target.data(), scratch.data(), target.Size);
      if (target.DataType == dtString && target.Size > 0) target.data()[target.Size - 1] = 0;
      target.IsNull = false;
    } else {
      // ConvertValue leaves a neutral value behind on failure; it is dropped in favour of null.
      target.ZeroValue();
      target.IsNull = true;
    }
    // A rare huge value should not pin its memory to the thread.
    if (scratch.ValueCapacity() > (1u << 20)) scratch.SetValueCapacity(kMinValueCapacity);
  }
  // Conversions store True as 1 or as 0xFFFF depending on the source, so every Boolean target that
  // passed through the branches above is brought to one form here.
  if (target.DataType == dtBoolean && target.Size >= 2) target.SetUInt16(NormalizeBoolean(target.GetUInt16()));
}

// ---------------------------------------------------------------------------
// ConvertNumericValue

namespace {

// Sets the flag but never clears it, so a limit already reported by TruncatedSource is not lost
// when its result passes through here unchanged.
int64_t Clamp(int64_t v, int64_t lo, int64_t hi, bool& clamped) {
  if (v < lo) {
    clamped = true;
    return lo;
  }
  if (v > hi) {
    clamped = true;
    return hi;
  }
  return v;
}

// Float and BCD sources truncated toward zero, saturating at the 64-bit range.
int64_t TruncatedSource(uint8_t type, const uint8_t* src, bool& clamped) {
  if (type == dtBcd) return BcdBytesToCurrency(src) / 10000;
  if (type == dtFloat) {
    double f = GetF64(src);
    // NaN has no nearest integer, so it becomes 0 and counts as clamped.
    if (std::isnan(f)) {
      clamped = true;
      return 0;
    }
    // The constant rounds to 2^63 as a double, the first value that does not fit; casting it to
    // int64_t would be undefined.
    if (f >= 9223372036854775807.0) {
      clamped = true;
      return std::numeric_limits<int64_t>::max();
    }
    if (f <= -9223372036854775808.0) {
      clamped = true;
      return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(std::trunc(f));
  }
  return ValueAsInt64(type, src);
}

}  // namespace

// Unlike ConvertValue this reads and writes separate buffers and limits out-of-range values: 70000
// to dtSmallInt gives 32767 with clamped set and still returns true. False means the pair of types
// is not supported, and dst is then unwritten.
bool ConvertNumericValue(uint8_t st, const uint8_t* src, uint8_t tt, bool& clamped, uint8_t* dst,
                         uint8_t target_scale) {
  clamped = false;
  const bool s_int = IsIntegerType(st);
  switch (tt) {
    case dtDate:
      if (st != dtTimeStamp) return false;
      {
        double ts = GetF64(src);
        double day = std::isfinite(ts) ? std::floor(ts / kMSecsPerDay) : 0;
        // Limits the day to 32 bits before the cast, which would be undefined for a larger double.
        day = std::clamp(day, -2147483648.0, 2147483647.0);
        PutI32(dst, static_cast<int32_t>(day));
      }
      return true;
    case dtTimeStamp:
      if (st != dtDate) return false;
      PutF64(dst, static_cast<double>(GetI32(src)) * kMSecsPerDay);
      return true;
    case dtBoolean:
      if (!s_int) return false;
      // Any nonzero integer is stored as 1 here, not as the 0xFFFF that ConvertValue writes.
      PutU16(dst, ValueAsInt64(st, src) != 0 ? 1 : 0);
      return true;
    case dtSmallInt:
      if (st == dtBoolean) {
        PutI16(dst, GetU16(src) ? 1 : 0);
        return true;
      }
      if (st == dtWord) {
        // A word cannot be negative, so just the upper limit can take effect: 40000 becomes 32767.
        PutI16(dst, static_cast<int16_t>(Clamp(GetU16(src), 0, 32767, clamped)));
        return true;
      }
      if (st == dtInteger || st == dtFloat || st == dtBcd || st == dtLargeInt) {
        // Limits in two steps: a float of 1e30 first becomes the largest 64-bit integer and then
        // 32767. Losing a fraction is not clamping: 2.9 gives 2 with the flag still clear.
        PutI16(dst, static_cast<int16_t>(Clamp(TruncatedSource(st, src, clamped), -32768, 32767, clamped)));
        return true;
      }
      return false;
    case dtInteger:
      if (st == dtBoolean) {
        PutI32(dst, GetU16(src) ? 1 : 0);
        return true;
      }
      if (st == dtSmallInt || st == dtWord) {
        // Both 16-bit types fit in 32 bits, so no limit is needed.
        PutI32(dst, static_cast<int32_t>(ValueAsInt64(st, src)));
        return true;
      }
      if (st == dtFloat || st == dtBcd || st == dtLargeInt) {
        PutI32(dst, static_cast<int32_t>(Clamp(TruncatedSource(st, src, clamped), INT32_MIN, INT32_MAX, clamped)));
        return true;
      }
      return false;
    case dtFloat:
      if (s_int) {
        // Integers beyond 2^53 may be rounded to the nearest double, which does not set clamped.
        PutF64(dst, static_cast<double>(ValueAsInt64(st, src)));
        return true;
      }
      if (st == dtBcd) {
        PutF64(dst, static_cast<double>(static_cast<long double>(BcdBytesToCurrency(src)) / 10000.0L));
        return true;
      }
      return false;
    case dtBcd: {
      int64_t c;
      if (s_int) {
        // Multiplied in 128 bits so that a large dtLargeInt can be recognised as out of range and
        // limited by its sign, instead of overflowing.
        __int128 v = static_cast<__int128>(ValueAsInt64(st, src)) * 10000;
        if (!FitsInt64(v)) {
          clamped = true;
          v = v < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        }
        c = static_cast<int64_t>(v);
      } else if (st == dtFloat) {
        if (!FloatToCurrency(GetF64(src), c)) {
          clamped = true;
          c = GetF64(src) < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        }
      } else {
        return false;
      }
      CurrencyToBcdBytes(c, target_scale, dst);
      return true;
    }
    case dtWord:
      if (st == dtBoolean) {
        PutU16(dst, GetU16(src) ? 1 : 0);
        return true;
      }
      if (st == dtSmallInt) {
        PutU16(dst, GetU16(src));
        return true;
      }
      if (st == dtInteger || st == dtFloat || st == dtBcd || st == dtLargeInt) {
        // Negative values become 0 and larger ones 65535, both with clamped set: -5 gives 0.
        PutU16(dst, static_cast<uint16_t>(Clamp(TruncatedSource(st, src, clamped), 0, 65535, clamped)));
        return true;
      }
      return false;
    case dtLargeInt:
      if (st == dtBoolean) {
        PutI64(dst, GetU16(src) ? 1 : 0);
        return true;
      }
      if (st == dtSmallInt || st == dtInteger || st == dtWord) {
        PutI64(dst, ValueAsInt64(st, src));
        return true;
      }
      if (st == dtFloat || st == dtBcd) {
        // The target is as wide as the intermediate, so the limits inside TruncatedSource are
        // enough.
        PutI64(dst, TruncatedSource(st, src, clamped));
        return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace kvdb

// Rounding and truncation, currency and BCD, number probes and small bit and
// counter helpers.
//
// Rounding scales by an exact power of ten in 80-bit extended precision (10^20
// is exact there), so a double that lies just below a decimal half rounds down
// and an exact half rounds away from zero; the whole part is taken in floating
// point, never through a 64-bit integer, so 19 or 20 decimals cannot overflow.
// Currency rounding is exact integer arithmetic.
#include "engine/core/numeric_routines.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/date_routines.h"
#include "engine/core/locales.h"
#include "engine/core/text_routines.h"

namespace kvdb {

namespace {

// Multiplies up from 1, so 0 or less gives 1. The callers cap n at 20 first, which keeps each
// product exact in a 64-bit significand.
long double PowerOfTen(int n) {
  long double p = 1.0L;
  for (int i = 0; i < n; ++i) p *= 10.0L;
  return p;
}

// A negative count acts as 0 decimals. The result is therefore always from 0 to cap, which the
// loops over powers of ten rely on.
int CapDecimals(int decimals, int cap) {
  if (decimals < 0) return 0;
  return decimals > cap ? cap : decimals;
}

// Above this magnitude an extended value has no fractional bits left.
constexpr long double kNoFraction = 18446744073709551616.0L;  // 2^64

// Callers pass 0 to 4. Beyond 18 the product would overflow int64.
int64_t Pow10i(int n) {
  int64_t p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

}  // namespace

// Writes exactly kSize (34) bytes, so `out` must have room for them. The layout is the one
// DecodeFrom reads back.
void Bcd::EncodeTo(uint8_t* out) const {
  out[0] = precision;
  out[1] = sign_places;
  std::memcpy(out + 2, digits, 32);
}

// Copies the 34 bytes as they are. A precision above 64 or a nibble above 9 gets through here and
// is dealt with in BcdToCurrency.
Bcd Bcd::DecodeFrom(const uint8_t* in) {
  Bcd b;
  b.precision = in[0];
  b.sign_places = in[1];
  std::memcpy(b.digits, in + 2, 32);
  return b;
}

// Shifts the wanted decimals in front of the point, cuts there and shifts back. With 2 decimals,
// -1.239 scales to about -123.9, is cut to -123 and gives -1.23.
double TruncateFloat(int decimals, double x) {
  if (x == 0.0) return 0.0;
  int n = CapDecimals(decimals, 20);
  long double scaled = (long double)x * PowerOfTen(n);
  // NaN and infinity come back unchanged. So does a value whose scaled form has no fractional
  // bits, since there is nothing to cut and scaling back could only add error.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= kNoFraction) return x;
  long double whole = std::trunc(scaled);
  return double(n == 0 ? whole : whole / PowerOfTen(n));
}

// Same path as TruncateFloat, with half a unit added away from zero before the cut. With 2
// decimals, 0.125 scales to 12.5, becomes 13 and gives 0.13, while 1.005 is stored slightly below
// its half and gives 1.0.
double RoundFloat(int decimals, double x) {
  if (x == 0.0) return 0.0;
  int n = CapDecimals(decimals, 20);
  long double scaled = (long double)x * PowerOfTen(n);
  if (!std::isfinite(scaled) || std::fabs(scaled) >= kNoFraction) return x;
  long double whole = std::trunc(x > 0 ? scaled + 0.5L : scaled - 0.5L);
  return double(n == 0 ? whole : whole / PowerOfTen(n));
}

// Repeated multiplication in extended precision, narrowed to double once at the end. An exponent
// of 0 or less gives 1, not a reciprocal, and one above 255 acts as 255.
double FloatPower(int n, double x) {
  if (n <= 0) return 1.0;
  if (n == 1 || x == 0.0) return x;
  long double r = x;
  for (int i = 1; i < n && i < 255; ++i) r *= x;
  return double(r);
}

double FloatTrunc(double x) { return std::trunc(x); }

// Integer division drops the unwanted digits toward zero for both signs. With 2 decimals the
// factor is 100, so 123456 (12.3456) becomes 1234 * 100 = 123400. The magnitude never grows, so
// this cannot overflow.
Currency TruncateCurrency(int decimals, Currency c) {
  if (c == 0) return 0;
  int64_t factor = Pow10i(4 - CapDecimals(decimals, 4));
  return (c / factor) * factor;
}

// Splits c into quotient and remainder by the weight of the last kept decimal, then moves the
// quotient one step away from zero when the remainder is at least half. With 2 decimals, 123450
// gives q 1234 and r 50, hence 123500; -123450 gives -123500.
Currency RoundCurrency(int decimals, Currency c) {
  if (c == 0) return 0;
  int64_t factor = Pow10i(4 - CapDecimals(decimals, 4));
  int64_t q = c / factor;
  int64_t r = c % factor;
  // |r| * 2 >= factor, written so neither side can overflow.
  int64_t abs_r = r < 0 ? -r : r;
  if (factor > 1 && abs_r >= factor - abs_r) {
    // The step itself cannot overflow because factor is at least 10 here; the product at the end
    // could. MaxCurrency with 3 decimals leaves remainder 7, but q + 1 would exceed MaxCurrency /
    // 10, so q stays.
    int64_t bumped = c > 0 ? q + 1 : q - 1;
    // Rounding away from zero past the currency range keeps the truncated value.
    if (bumped <= MaxCurrency / factor && bumped >= MinCurrency / factor) q = bumped;
  }
  return q * factor;
}

// Multiplies in scaled integers and divides the scale out after each step: 1.5 squared is 15000 *
// 15000 / 10000 = 22500, or 2.25. An exponent of 0 or less gives 1.0000, and one above 255 acts as
// 255.
Currency CurrencyPower(int n, Currency c) {
  if (n <= 0) return kCurrencyScale;
  if (n == 1 || c == 0) return c;
  __int128 r = c;
  for (int i = 1; i < n && i < 255; ++i) {
    // Both factors lie within the int64 range, as r is checked before it is stored, so the product
    // is at most 2^126 and fits in 128 bits.
    __int128 p = r * c;
    // Each product rounded to four decimals, halves away from zero.
    __int128 q = p / kCurrencyScale, rem = p % kCurrencyScale;
    if (rem < 0) rem = -rem;
    if (rem * 2 >= kCurrencyScale) q += (p < 0 ? -1 : 1);
    if (q > MaxCurrency) return MaxCurrency;
    if (q < MinCurrency) return MinCurrency;
    r = q;
  }
  return Currency(r);
}

// The remainder takes the sign of c, so subtracting it moves toward zero: -15000 - (-5000) =
// -10000.
Currency CurrencyTrunc(Currency c) { return c - c % kCurrencyScale; }

// Rounds the magnitude to the wanted places, turns it into decimal digits and packs them from the
// right. For -1.2350 with 2 places, 12350 rounds to 124; byte 15 becomes 0x24, byte 14 becomes
// 0x01 and sign_places becomes 0x82.
void CurrencyToBcd(int decimals, Bcd& bcd, Currency c) {
  // Clears whatever the caller's Bcd held. The loop below writes just the significant nibbles, so
  // the leading and appended zeros come from this reset.
  bcd = Bcd();
  int places = decimals < 0 ? 0 : (decimals > 32 ? 32 : decimals);
  // The magnitude scaled to `places` decimals (rounded half away from zero when
  // fewer than four); more than four append zeros.
  unsigned __int128 mag = c < 0 ? (unsigned __int128)(-(__int128)c) : (unsigned __int128)c;
  if (places < 4) {
    unsigned __int128 f = (unsigned __int128)Pow10i(4 - places);
    unsigned __int128 q = mag / f, r = mag % f;
    if (r * 2 >= f) ++q;
    mag = q;
  }
  const bool negative = c < 0 && mag != 0;  // no negative zero after rounding
  char text[64];
  int len = 0;
  // Collects the digits lowest first. Testing at the end makes a zero amount still yield one
  // digit.
  do {
    text[len++] = char('0' + int(mag % 10));
    mag /= 10;
  } while (mag);
  // Digits for places beyond four are zeros appended on the right.
  int extra = places > 4 ? places - 4 : 0;
  bcd.precision = 32;
  bcd.sign_places = uint8_t(places | (negative ? 0x80 : 0));
  // Digits right-aligned in the 32 nibbles: the last nibble is the last decimal.
  int pos = 31 - extra;
  for (int i = 0; i < len && pos >= 0; ++i, --pos) {
    uint8_t d = uint8_t(text[i] - '0');
    uint8_t& byte = bcd.digits[pos / 2];
    // An even position is the high nibble of its byte and an odd one the low nibble. The mask
    // keeps the neighbour already written.
    byte = (pos % 2 == 0) ? uint8_t((byte & 0x0F) | (d << 4)) : uint8_t((byte & 0xF0) | d);
  }
}

Bcd CurrencyToBcd(int decimals, Currency c) {
  Bcd b;
  CurrencyToBcd(decimals, b, c);
  return b;
}

// Reads the digits into a 128-bit integer scaled to four decimals, rounds by the next digit, and
// applies the sign last. With precision 6 and 5 places, the digits 123456 (1.23456) keep 5 digits
// as 12345, and the dropped 6 makes 12346.
Currency BcdToCurrency(const Bcd& bcd) {
  // The 32 digit bytes hold 64 nibbles, so a larger precision would read past them.
  int precision = bcd.precision > 64 ? 64 : bcd.precision;
  if (precision == 0) return 0;
  int places = bcd.places();
  // Keeps the count of integer digits, precision - places, from going negative.
  if (places > precision) places = precision;
  // Integer digits and the first four decimals make the currency value; the
  // first dropped digit decides the rounding.
  int keep = precision - places + (places < 4 ? places : 4);
  __int128 v = 0;
  bool saturated = false;
  int k = 0;
  for (; k < keep; ++k) {
    uint8_t byte = bcd.digits[k / 2];
    int d = (k % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
    if (d > 9) d = 9;
    v = v * 10 + d;
    // The clamp value is 2^63, the magnitude of MinCurrency, so a saturated negative value ends
    // exactly at MinCurrency. Holding v there also keeps long digit runs from overflowing.
    if (v > (__int128)MaxCurrency + 1) saturated = true, v = (__int128)MaxCurrency + 1;
  }
  // With fewer than four decimals stored, the missing ones are supplied as zeros to reach the
  // currency scale.
  for (int i = places; i < 4; ++i) {
    v *= 10;
    if (v > (__int128)MaxCurrency + 1) saturated = true, v = (__int128)MaxCurrency + 1;
  }
  // Digits are left over just when there are more than four decimals. The first of them alone
  // decides, which is enough for rounding halves away from zero.
  if (k < precision) {
    uint8_t byte = bcd.digits[k / 2];
    int d = (k % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
    if (d >= 5 && !saturated) ++v;
  }
  if (bcd.negative()) {
    v = -v;
    if (v < MinCurrency) v = MinCurrency;
  } else if (v > MaxCurrency) {
    v = MaxCurrency;
  }
  return Currency(v);
}

// The caller must supply at least 34 readable bytes.
Currency BcdToCurrency(const uint8_t* bcd34) { return BcdToCurrency(Bcd::DecodeFrom(bcd34)); }

// Goes through text so that ParseCurrencyText does the scaling, rounding and range check. 12342
// has scale 2 and digits 1234, so it reads as "12.34" and gives 123400.
Currency ScaledDigitsToCurrency(int64_t v) {
  std::string text = std::to_string(v);
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.erase(0, 1);
  }
  size_t scale = size_t(text.back() - '0');
  text.pop_back();
  // Pads with zeros so that the point has enough digits to its right: 53 has scale 3 and digit 5,
  // becomes "005" and then "0.005".
  if (text.size() < scale) text.insert(0, scale - text.size(), '0');
  text.insert(text.size() - scale, ".");
  if (text[0] == '.') text.insert(0, "0");
  if (negative) text.insert(0, "-");
  Currency c = 0;
  // Digits past the currency range saturate instead of reading as zero.
  if (!ParseCurrencyText(text, c)) c = negative ? MinCurrency : MaxCurrency;
  return c;
}

// Extended precision holds each int64 exactly, so rounding enters only with the division and the
// narrowing to double.
double CurrencyToDouble(Currency c) { return double((long double)c / kCurrencyScale); }

bool DoubleToCurrency(double x, Currency& out) {
  if (!std::isfinite(x)) return false;
  long double scaled = (long double)x * kCurrencyScale;
  long double r = std::trunc(scaled > 0 ? scaled + 0.5L : scaled - 0.5L);
  // The bounds are asymmetric because 2^63 does not fit in int64 but -2^63 does. The test must
  // precede the cast, which is undefined for values out of range; `out` is left alone on failure.
  if (r >= 9223372036854775808.0L || r < -9223372036854775808.0L) return false;
  out = Currency(r);
  return true;
}

// ---- probes ----

namespace {

// The platform's integer syntax: leading blanks, a sign, then decimal digits or
// hexadecimal ones after "$" or "0x"; nothing may follow. The magnitude
// saturates one above the int64 range.
bool ParseInteger(std::string_view text, __int128& out) {
  std::string_view t = text;
  while (!t.empty() && uint8_t(t.front()) <= ' ') t.remove_prefix(1);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (!t.empty() && t[0] == '$') {
    base = 16;
    t.remove_prefix(1);
  } else if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  // A sign or a base prefix with nothing after it, such as "-", "$" or "0x", is no number.
  if (t.empty()) return false;
  __int128 v = 0;
  // Any other character fails the whole text, trailing blanks included. Hexadecimal digits give a
  // plain magnitude, so "$FFFFFFFF" is 4294967295, not -1.
  for (char ch : t) {
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      d = ch - 'A' + 10;
    } else {
      return false;
    }
    v = v * base + d;
    // Stopping at 2^64 keeps the next multiplication within 128 bits, while the value stays
    // outside the ranges the callers test, with either sign.
    if (v > ((__int128)1 << 64)) v = (__int128)1 << 64;
  }
  out = negative ? -v : v;
  return true;
}

// Digits with one optional "." and an optional exponent. Returns the pieces.
struct NumberParts {
  bool negative = false;
  std::string digits;  // integer and fraction digits, no point
  int point = 0;       // digits before the point
  long exponent = 0;
};

// "-12.5e3" gives negative, digits "125", point 2 and exponent 3. At least one digit is needed,
// before or after the point, so "5." and ".5" pass and "." fails. `parts` must arrive freshly
// made, since digits and point are added to.
bool SplitNumber(std::string_view text, NumberParts& parts) {
  std::string_view t = TrimBlanks(text);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) parts.negative = t[i++] == '-';
  bool any = false, seen_point = false;
  for (; i < t.size(); ++i) {
    char ch = t[i];
    if (ch >= '0' && ch <= '9') {
      parts.digits += ch;
      if (!seen_point) ++parts.point;
      any = true;
    } else if (ch == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    if (i >= t.size()) return false;
    long e = 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      // The exponent stops growing below 1,000,000, so a very long one cannot overflow; the digits
      // are still checked.
      if (e < 100000) e = e * 10 + (t[i] - '0');
    }
    parts.exponent = eneg ? -e : e;
  }
  // Anything left after the number or its exponent makes the text invalid.
  return i == t.size();
}

// Whether the text is an integer from `lo` to `hi`.
bool IsIntegerTextIn(std::string_view text, __int128 lo, __int128 hi) {
  __int128 v;
  return ParseInteger(text, v) && v >= lo && v <= hi;
}

// Whether `parse` reads the text; the value it reads is dropped.
template <class Value>
bool Parses(bool (*parse)(std::string_view, Value&), std::string_view text) {
  Value v;
  return parse(text, v);
}

}  // namespace

// The value is range-checked in 128 bits before it is narrowed, and `out` is set only on success.
bool ParseLargeIntText(std::string_view text, int64_t& out) {
  __int128 v;
  if (!ParseInteger(text, v)) return false;
  if (v > MaxLargeInt || v < MinLargeInt) return false;
  out = int64_t(v);
  return true;
}

// Checks the grammar with SplitNumber and hands strtod a rebuilt text, so forms that strtod alone
// would take, such as "inf", "nan" or hexadecimal, never reach it.
bool ParseFloatText(std::string_view text, double& out) {
  NumberParts parts;
  if (!SplitNumber(text, parts)) return false;
  std::string canonical = (parts.negative ? "-" : "") + parts.digits.substr(0, parts.point) + "." +
                          parts.digits.substr(parts.point) + "e" + std::to_string(parts.exponent);
  // Gives a number without integer digits a leading zero, after any sign: "-.5" becomes "-0.5e0".
  if (parts.point == 0) canonical.insert(parts.negative ? 1 : 0, "0");
  char* end = nullptr;
  double v = std::strtod(canonical.c_str(), &end);
  // An overflowing number such as "1e999" comes back infinite and is refused.
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

// Works on the decimal digits alone, so no binary rounding enters. "12.34567" has 7 digits and
// point 2, so shift is -1: the first six give 123456 and the dropped 7 makes 123457. "1.5e2" has
// shift 5, and 15 becomes 1500000.
bool ParseCurrencyText(std::string_view text, Currency& out) {
  NumberParts parts;
  if (!SplitNumber(text, parts)) return false;
  long point = parts.point + parts.exponent;
  // Value = digits x 10^(point - digits) ; scaled by 10^4.
  long shift = point - long(parts.digits.size()) + 4;
  unsigned __int128 v = 0;
  const unsigned __int128 limit = (unsigned __int128)1 << 64;
  size_t n = parts.digits.size();
  long keep = long(n) + (shift < 0 ? shift : 0);  // digits that survive the scaling
  for (long k = 0; k < keep && k < long(n); ++k) {
    v = v * 10 + unsigned(parts.digits[k] - '0');
    // The limit lies above the currency range but far below 128 bits, so it stops growth early and
    // leaves the exact range test to the end.
    if (v > limit) return false;
  }
  for (long k = 0; k < shift; ++k) {
    // Zero stays zero under any exponent, so a large one need not be looped through.
    if (v == 0) break;
    v *= 10;
    if (v > limit) return false;
  }
  // When keep is 0 the first digit still decides the rounding. When keep is negative the value is
  // below a tenth of the last decimal and stays 0.
  if (shift < 0 && keep >= 0 && keep < long(n) && parts.digits[keep] >= '5') ++v;
  if (parts.negative) {
    // The negative side reaches one further than the positive, so the magnitude 2^63 is allowed
    // here.
    if (v > (unsigned __int128)1 << 63) return false;
    out = Currency(-(__int128)v);
  } else {
    if (v > (unsigned __int128)MaxCurrency) return false;
    out = Currency(v);
  }
  return true;
}

// These integer probes share ParseInteger's syntax, so hexadecimal text such as "$FF" passes as
// well.
bool IsWordText(std::string_view text) { return IsIntegerTextIn(text, 0, MaxWord); }
bool IsIntegerText(std::string_view text) { return IsIntegerTextIn(text, MinInteger, MaxInteger); }
bool IsSmallIntText(std::string_view text) { return IsIntegerTextIn(text, MinSmallInt, MaxSmallInt); }
bool IsLargeIntText(std::string_view text) { return Parses(ParseLargeIntText, text); }

// Only letters of `text` are raised to upper case, so the words compared must be written in
// capitals. `value` is untouched when neither matches.
bool ParseBooleanText(std::string_view text, bool& value) {
  auto same = [&](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      char c = text[i];
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (same("TRUE")) {
    value = true;
    return true;
  }
  if (same("FALSE")) {
    value = false;
    return true;
  }
  return false;
}

bool IsBooleanText(std::string_view text) { return Parses(ParseBooleanText, text); }
bool IsFloatText(std::string_view text) { return Parses(ParseFloatText, text); }
bool IsCurrencyText(std::string_view text) { return Parses(ParseCurrencyText, text); }

// ---- canonical and local date and time texts ----

namespace {

// The 32-bit limit is what CanonicalFieldReader promises, and the twelve-hour shift in
// SplitCanonicalTime depends on it.
bool ParseIntPart(std::string_view text, int64_t& out) {
  __int128 v;
  if (!ParseInteger(text, v) || v > MaxInteger || v < MinInteger) return false;
  out = int64_t(v);
  return true;
}

// The day number is taken relative to the epoch day, so 1899-12-30 is 0 and earlier dates are
// negative.
bool DateOf(int64_t y, int64_t m, int64_t d, double& date_time) {
  int32_t n;
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  if (!EncodeDayNumber(int(y), int(m), int(d), n)) return false;
  date_time = double(n - kDateTimeEpochDay);
  return true;
}

// Gives the time as a fraction of a day. The largest time accepted is 23:59:59.999; 24:00 and a
// second of 60 are refused.
bool TimeOf(int64_t h, int64_t m, int64_t s, int64_t ms, double& date_time) {
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59 || ms < 0 || ms > 999) return false;
  date_time = double(((h * 60 + m) * 60 + s) * 1000 + ms) / double(kMsecsPerDay);
  return true;
}

// Changes bytes in place without altering the length, so a position found in the result is valid
// in the source text too. SplitCanonicalTime relies on that.
std::string UpperAscii(std::string_view t) {
  std::string u(t);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return u;
}

}  // namespace

// Cuts at the first two hyphens; the rest of the text, further hyphens included, goes to the day's
// reader. Fields read before a failure keep their new values.
bool SplitCanonicalDate(std::string_view text, CanonicalFieldReader read_field, CanonicalDateFields& fields) {
  size_t a = text.find('-');
  if (a == std::string_view::npos) return false;
  size_t b = text.find('-', a + 1);
  if (b == std::string_view::npos) return false;
  return read_field(text.substr(0, a), fields.year) && read_field(text.substr(a + 1, b - a - 1), fields.month) &&
         read_field(text.substr(b + 1), fields.day);
}

bool SplitCanonicalTime(std::string_view text, CanonicalFieldReader read_field, CanonicalTimeFields& fields) {
  std::string t(text);
  std::string upper = UpperAscii(t);
  bool twelve = false, pm = false;
  size_t pos = upper.find("AM");
  if (pos != std::string::npos) {
    t.erase(pos, 2);
    twelve = true;
  } else if ((pos = upper.find("PM")) != std::string::npos) {
    t.erase(pos, 2);
    twelve = pm = true;
  }
  // `v` and the pieces cut from it are views into `t`, so `t` must not change from here on.
  std::string_view v = TrimBlanks(t);
  size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  // Seconds and milliseconds are optional in the text, so a reused struct must not keep its old
  // ones.
  fields.second = 0;
  fields.msec = 0;
  if (!read_field(v.substr(0, colon), fields.hour)) return false;
  std::string_view rest = v.substr(colon + 1);
  size_t second = rest.find(':');
  if (second != std::string_view::npos) {
    if (!read_field(rest.substr(0, second), fields.minute)) return false;
    std::string_view secs = rest.substr(second + 1);
    size_t dot = secs.find('.');
    if (dot != std::string_view::npos) {
      if (!read_field(secs.substr(0, dot), fields.second) || !read_field(secs.substr(dot + 1), fields.msec))
        return false;
    } else if (!read_field(secs, fields.second)) {
      return false;
    }
  } else if (!read_field(rest, fields.minute)) {
    return false;
  }
  // Field readers give 32-bit values, so the twelve-hour shift cannot overflow.
  if (twelve) {
    // 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes 13. An hour of 13 with PM becomes 25, which
    // TimeOf then refuses.
    if (fields.hour == 12) {
      fields.hour = pm ? 12 : 0;
    } else if (pm) {
      fields.hour += 12;
    }
  }
  return true;
}

// At least one part is set in every case, which ParseCanonicalTimestamp needs for its last line.
// The parts are views, so the text must outlive them.
CanonicalTimestampParts SplitCanonicalTimestamp(std::string_view text) {
  CanonicalTimestampParts parts;
  size_t blank = text.find(' ');
  if (blank != std::string_view::npos) {
    parts.date = text.substr(0, blank);
    parts.time = text.substr(blank + 1);
  } else if (text.find(':') != std::string_view::npos) {
    parts.time = text;
  } else {
    parts.date = text;
  }
  return parts;
}

bool ParseCanonicalDate(std::string_view text, double& date_time) {
  CanonicalDateFields f;
  return SplitCanonicalDate(text, ParseIntPart, f) && DateOf(f.year, f.month, f.day, date_time);
}

bool ParseCanonicalTime(std::string_view text, double& date_time) {
  CanonicalTimeFields f;
  return SplitCanonicalTime(text, ParseIntPart, f) && TimeOf(f.hour, f.minute, f.second, f.msec, date_time);
}

bool ParseCanonicalTimestamp(std::string_view text, double& date_time) {
  CanonicalTimestampParts parts = SplitCanonicalTimestamp(text);
  if (parts.date && parts.time) {
    double date, time;
    if (!ParseCanonicalDate(*parts.date, date) || !ParseCanonicalTime(*parts.time, time)) return false;
    // Before the epoch the time is subtracted, so the whole part still names the day: day -1 at
    // 06:00 is -1.25, not -0.75.
    date_time = date < 0 ? date - time : date + time;
    return true;
  }
  if (parts.time) return ParseCanonicalTime(*parts.time, date_time);
  return ParseCanonicalDate(*parts.date, date_time);
}

bool IsDateText(std::string_view text) { return Parses(ParseCanonicalDate, text); }
bool IsTimeText(std::string_view text) { return Parses(ParseCanonicalTime, text); }
bool IsTimeStampText(std::string_view text) { return Parses(ParseCanonicalTimestamp, text); }

namespace {

// The order of day, month and year in a short date format ("dd.MM.yyyy" gives DMY).
std::string DateOrder(const std::string& format) {
  std::string order;
  for (char c : format) {
    char l = char(c | 0x20);
    if ((l == 'd' || l == 'm' || l == 'y') && order.find(l) == std::string::npos) order += l;
  }
  // Falling back to "mdy" guarantees that each of the three letters is present, so LocalDate can
  // use their positions as indexes.
  return order.size() == 3 ? order : "mdy";
}

// Numbers separated by `separator` (blanks around them allowed).
bool SplitNumbers(std::string_view text, char separator, std::vector<int64_t>& numbers) {
  numbers.clear();
  std::string_view rest = TrimBlanks(text);
  if (rest.empty()) return false;
  // When no separator is left, substr takes the whole remainder as the last number. An empty piece
  // fails, so doubled or trailing separators are refused.
  for (;;) {
    size_t p = rest.find(separator);
    int64_t v;
    if (!ParseIntPart(TrimBlanks(rest.substr(0, p)), v)) return false;
    numbers.push_back(v);
    if (p == std::string_view::npos) return true;
    rest = rest.substr(p + 1);
  }
}

bool LocalDate(std::string_view text, const FormatSettings& f) {
  std::vector<int64_t> n;
  if (!SplitNumbers(text, f.date_separator, n) || n.size() < 2 || n.size() > 3) return false;
  std::string order = DateOrder(f.short_date_format);
  // The year used when the text has none. 2000 is a leap year, so 29 February passes.
  int64_t y = 2000, m, d;
  if (n.size() == 2) {
    // Day and month alone take the current year; only their relative order matters.
    bool day_first = order.find('d') < order.find('m');
    d = day_first ? n[0] : n[1];
    m = day_first ? n[1] : n[0];
  } else {
    y = n[order.find('y')];
    m = n[order.find('m')];
    d = n[order.find('d')];
    if (y >= 0 && y < 100) y += 2000;
  }
  double dt;
  return DateOf(y, m, d, dt);
}

bool LocalTime(std::string_view text, const FormatSettings& f) {
  std::string t = UpperAscii(text);
  // The configured suffixes are tried before the plain ones, and just the first match is removed.
  // Only validity is wanted, so the hour is not shifted.
  for (const std::string& suffix : {f.time_am_string, f.time_pm_string, std::string("AM"), std::string("PM")}) {
    std::string u = UpperAscii(suffix);
    // An empty suffix would be found at position 0 and end the search before the others were
    // tried.
    size_t p = u.empty() ? std::string::npos : t.find(u);
    if (p != std::string::npos) {
      t.erase(p, u.size());
      break;
    }
  }
  std::string_view v = TrimBlanks(t);
  // Milliseconds follow the decimal separator, unless it is the time separator too.
  size_t dot = f.decimal_separator == f.time_separator ? std::string_view::npos : v.find(f.decimal_separator);
  int64_t ms = 0;
  if (dot != std::string_view::npos) {
    if (!ParseIntPart(v.substr(dot + 1), ms)) return false;
    v = v.substr(0, dot);
  }
  std::vector<int64_t> n;
  if (!SplitNumbers(v, f.time_separator, n) || n.size() < 2 || n.size() > 3) return false;
  double dt;
  return TimeOf(n[0], n[1], n.size() > 2 ? n[2] : 0, ms, dt);
}

}  // namespace

bool IsLocalDateText(std::string_view text) {
  FormatSettings f;
  SaveFormatSettings(f);
  return LocalDate(text, f);
}

bool IsLocalTimeText(std::string_view text) {
  FormatSettings f;
  SaveFormatSettings(f);
  return LocalTime(text, f);
}

bool IsLocalDateTimeText(std::string_view text) {
  FormatSettings f;
  SaveFormatSettings(f);
  std::string_view t = TrimBlanks(text);
  size_t blank = t.find(' ');
  // A text without a blank may be either a date or a time.
  if (blank == std::string_view::npos) return LocalDate(t, f) || LocalTime(t, f);
  return LocalDate(t.substr(0, blank), f) && LocalTime(t.substr(blank + 1), f);
}

// ---- small helpers ----

bool IsBitSet(uint32_t value, uint32_t n) { return (value >> (n & 31)) & 1u; }

void SetBitState(uint32_t& value, uint32_t n, bool on) {
  // Reducing n modulo 32 keeps the shift defined, as shifting a 32-bit value by 32 or more is not.
  uint32_t mask = 1u << (n & 31);
  value = on ? (value | mask) : (value & ~mask);
}

// For 1000 and block 512 the quotient 1 is raised to 2, giving 1024. The next multiple must fit in
// 64 bits, or the product wraps.
uint64_t RoundUpToMultiple(uint64_t n, uint64_t block) {
  if (block == 0 || n % block == 0) return n;
  return (n / block + 1) * block;
}

int32_t NextChangeCounter(int32_t value) {
  // The limit is tested before adding, since signed overflow is undefined. A negative counter
  // restarts at 1.
  if (value >= MaxInteger || value < 0) return 1;
  return value + 1;
}

// Subtracting as unsigned makes the wrap well defined: MinInteger maps to itself.
int32_t NegateHandle(int32_t x) { return int32_t(0u - uint32_t(x)); }

void ScrambleBytes(uint8_t* buffer, size_t length, uint8_t low, uint8_t high) {
  // The old formats count with a 16-bit loop counter: such lengths stayed plain.
  if ((length & 0xFFFF) == 0) return;
  for (size_t i = 0; i < length; ++i) {
    // The key byte depends on the seeds and the position, not on the data, which is why a second
    // pass undoes the first. Seeds low 1 and high 5 give keys 4, then 2 ^ 4 = 6. A buffer must be
    // processed in one call, as each call starts again from its seeds.
    buffer[i] = uint8_t(buffer[i] ^ high ^ low);
    low = uint8_t(low + 1);
    high = uint8_t(high - 1);
  }
}

}  // namespace kvdb

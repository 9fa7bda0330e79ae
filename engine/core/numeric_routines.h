// Numeric routines shared by storage, keys and expressions: rounding and
// truncation of floats and currency, currency and BCD conversions, text probes,
// type limits, bit helpers, the change-counter step and the byte scramble of
// old formats.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace kvdb {

// Currency: a signed 64-bit integer holding the value x 10,000.
using Currency = int64_t;
constexpr int64_t kCurrencyScale = 10000;

// The platform's 34-byte packed decimal: precision (0 = empty value), a byte with
// the sign (bit 7) and the number of decimals (low 6 bits), 32 bytes of digit
// pairs, most significant first, high nibble first.
struct Bcd {
  uint8_t precision = 0;
  uint8_t sign_places = 0;
  uint8_t digits[32] = {};

  static constexpr size_t kSize = 34;
  bool negative() const { return (sign_places & 0x80) != 0; }
  uint8_t places() const { return sign_places & 0x3F; }
  void EncodeTo(uint8_t* out) const;
  static Bcd DecodeFrom(const uint8_t* in);
};

// Rounding and powers. Decimals above 20 (floats) or 4 (currency) act as 20 or 4.
// They work on the stored double: a decimal half that a double cannot hold
// exactly rounds by the value actually stored.
double TruncateFloat(int decimals, double x);
double RoundFloat(int decimals, double x);
double FloatPower(int n, double x);
double FloatTrunc(double x);
Currency TruncateCurrency(int decimals, Currency c);
Currency RoundCurrency(int decimals, Currency c);
Currency CurrencyPower(int n, Currency c);
Currency CurrencyTrunc(Currency c);

// BCD with precision 32 and the given decimals (0..4 meaningful; more pad zeros).
void CurrencyToBcd(int decimals, Bcd& bcd, Currency c);
Bcd CurrencyToBcd(int decimals, Currency c);
// 0 for an empty BCD; digits beyond the fourth decimal are rounded half away from
// zero; a value outside the currency range saturates.
Currency BcdToCurrency(const Bcd& bcd);
Currency BcdToCurrency(const uint8_t* bcd34);
// Old tables' decimal storage: the last decimal digit is the scale.
Currency ScaledDigitsToCurrency(int64_t v);
// Currency <-> double and canonical text ("." as decimal point, no exponent).
double CurrencyToDouble(Currency c);
// Rounded to four decimals; false when out of range or not finite.
bool DoubleToCurrency(double x, Currency& out);

// Text probes: true when the text converts; never raise.
bool IsWordText(std::string_view text);
bool IsIntegerText(std::string_view text);
bool IsSmallIntText(std::string_view text);
bool IsLargeIntText(std::string_view text);
bool IsBooleanText(std::string_view text);
bool IsFloatText(std::string_view text);
bool IsCurrencyText(std::string_view text);
// A date, time or timestamp in the engine's canonical text forms
// (2024-03-07, 13:05:07.250, 01:30 PM, "2024-03-07 13:05").
bool IsDateText(std::string_view text);
bool IsTimeText(std::string_view text);
bool IsTimeStampText(std::string_view text);
// The one canonical date and time grammar ("yyyy-mm-dd", "hh:mm[:ss[.zzz]]"
// with an optional AM or PM anywhere, a date and a time joined by one blank),
// split into numeric fields. Each field goes through `read_field`, so every
// caller keeps its own integer syntax; a reader gives only 32-bit values, and
// the ranges of the fields are the caller's to check. A twelve-hour time comes back on the 24-hour clock.
using CanonicalFieldReader = bool (*)(std::string_view text, int64_t& value);
struct CanonicalDateFields {
  int64_t year = 0, month = 0, day = 0;
};
struct CanonicalTimeFields {
  int64_t hour = 0, minute = 0, second = 0, msec = 0;
};
bool SplitCanonicalDate(std::string_view text, CanonicalFieldReader read_field, CanonicalDateFields& fields);
bool SplitCanonicalTime(std::string_view text, CanonicalFieldReader read_field, CanonicalTimeFields& fields);
// Which parts a timestamp text holds: a blank splits date from time, a text
// with a colon is a time alone, any other a date alone.
struct CanonicalTimestampParts {
  std::optional<std::string_view> date, time;
};
CanonicalTimestampParts SplitCanonicalTimestamp(std::string_view text);
// The same readers as pure parses into a date-time (days since 1899-12-30).
bool ParseCanonicalDate(std::string_view text, double& date_time);
bool ParseCanonicalTime(std::string_view text, double& date_time);
bool ParseCanonicalTimestamp(std::string_view text, double& date_time);
// A date, time or date and time in the process's current format settings
// (SaveFormatSettings of locales.h).
bool IsLocalDateText(std::string_view text);
bool IsLocalTimeText(std::string_view text);
bool IsLocalDateTimeText(std::string_view text);
// Parses a number with "." as decimal point and an optional exponent; blanks
// around it are allowed. The same grammar as the probes above.
bool ParseFloatText(std::string_view text, double& out);
bool ParseLargeIntText(std::string_view text, int64_t& out);
// Exact decimal to currency (rounded half away from zero beyond four decimals).
bool ParseCurrencyText(std::string_view text, Currency& out);
// "TRUE" or "FALSE" in any ASCII case, nothing around it.
bool ParseBooleanText(std::string_view text, bool& value);

// Limits per type.
constexpr int32_t MaxInteger = std::numeric_limits<int32_t>::max();
constexpr int32_t MinInteger = std::numeric_limits<int32_t>::min();
constexpr int64_t MaxLargeInt = std::numeric_limits<int64_t>::max();
constexpr int64_t MinLargeInt = std::numeric_limits<int64_t>::min();
constexpr uint16_t MaxWord = 65535;
constexpr uint16_t MinWord = 0;
constexpr int16_t MaxSmallInt = 32767;
constexpr int16_t MinSmallInt = -32768;
constexpr Currency MaxCurrency = std::numeric_limits<int64_t>::max();
constexpr Currency MinCurrency = std::numeric_limits<int64_t>::min();
constexpr double MaxFloat = 1.7976931348623157e308;
constexpr double MinFloat = -1.7976931348623157e308;
constexpr uint8_t MaxByte = 255;

// Bit n (taken modulo 32) of a 32-bit value.
bool IsBitSet(uint32_t value, uint32_t n);
void SetBitState(uint32_t& value, uint32_t n, bool on);
// n when a multiple of block, else the next multiple; block 0 gives n.
uint64_t RoundUpToMultiple(uint64_t n, uint64_t block);
// value + 1, wrapping from 2,147,483,647 to 1: never 0 or negative.
int32_t NextChangeCounter(int32_t value);
// The 32-bit value negated (wrapping), mapping a handle number to its id and back.
int32_t NegateHandle(int32_t x);
// XOR with two running seed bytes; applying it twice restores the data. A length
// whose low 16 bits are zero leaves the buffer unchanged.
void ScrambleBytes(uint8_t* buffer, size_t length, uint8_t low, uint8_t high);

}  // namespace kvdb

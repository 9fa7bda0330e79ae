// Rounding, truncation, currency and BCD conversions, probes and small helpers.
#include "engine/core/numeric_routines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "engine/core/locales.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

TEST(NumericRoutinesTest, FloatRoundingGivesTheDocumentedFigures) {
  struct Case {
    int decimals;
    double x;
    double expected;
  } cases[] = {
      {1, 2.25, 2.3},
      {1, -2.25, -2.3},
      {0, 2.5, 3.0},
      {0, -2.5, -3.0},
      {1, 0.15, 0.1},
      {2, 1.005, 1.0},
      {2, 0.0, 0.0},
      {3, 1.23456, 1.235},
      {25, 1.5, 1.5},
      {20, 0.123456789, 0.123456789},
      {19, 1e10, 1e10},
      {20, 1.5e30, 1.5e30},
      {20, -123456789.5, -123456789.5},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(RoundFloat(c.decimals, c.x), c.expected) << c.decimals << ", " << c.x;
}

// Doubles that are exact binary fractions k / 2^m have an exactly known decimal
// expansion, so the rounding decision can be checked with integers.
TEST(NumericRoutinesTest, FloatRoundingDecidesOnTheStoredValue) {
  uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 2000; ++i) {
    int m = int(rng() % 12);
    int64_t k = int64_t(rng() % (uint64_t(1) << 40)) - (int64_t(1) << 39);
    int n = int(rng() % 7);
    if (k == 0) continue;
    double x = std::ldexp(double(k), -m);
    __int128 p10 = 1;
    for (int j = 0; j < n; ++j) p10 *= 10;
    // |x| x 10^n = |k| x 10^n / 2^m; halves away from zero.
    __int128 num = (__int128)(k < 0 ? -k : k) * p10;
    __int128 den = (__int128)1 << m;
    __int128 rounded = (2 * num + den) / (2 * den);
    __int128 truncated = num / den;
    double sign = k < 0 ? -1.0 : 1.0;
    auto value = [&](__int128 q) { return sign * double((long double)(int64_t)q / (long double)(int64_t)p10); };
    ASSERT_EQ(RoundFloat(n, x), value(rounded)) << x << " to " << n;
    ASSERT_EQ(TruncateFloat(n, x), value(truncated)) << x << " to " << n;
  }
}

TEST(NumericRoutinesTest, FloatTruncationGivesTheDocumentedFigures) {
  struct Case {
    int decimals;
    double x;
    double expected;
  } cases[] = {
      {1, -1.99, -1.9},
      {0, -1.99, -1.0},
      {2, 3.14159, 3.14},
      {0, 0.0, 0.0},
      // 19 and more decimals, and values past the 64-bit range, must not overflow.
      {19, 2.5, 2.5},
      {20, 123.0, 123.0},
      {30, 1.25, 1.25},
      {0, 1e30, 1e30},
      {5, -9e18, -9e18},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(TruncateFloat(c.decimals, c.x), c.expected) << c.decimals << ", " << c.x;
  EXPECT_EQ(FloatTrunc(-2.7), -2.0);
  EXPECT_EQ(FloatPower(0, 5.0), 1.0);
  EXPECT_EQ(FloatPower(1, 5.0), 5.0);
  EXPECT_EQ(FloatPower(3, 2.0), 8.0);
  EXPECT_EQ(FloatPower(7, 0.0), 0.0);
}

TEST(NumericRoutinesTest, CurrencyRoundingIsExact) {
  struct Case {
    int decimals;
    Currency c;
    Currency expected;
  } cases[] = {
      {2, 10050, 10100},    // 1.005 -> 1.01
      {0, -15000, -20000},  // -1.5 -> -2
      {0, 25000, 30000},
      {1, 12345, 12000},
      {9, 12345, 12345},
      {3, -12345, -12350},
      {0, MaxCurrency, MaxCurrency - MaxCurrency % 10000},  // rounding up would leave the range
      {0, MinCurrency, MinCurrency - MinCurrency % 10000},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundCurrency(c.decimals, c.c), c.expected) << c.decimals << ", " << c.c;
  EXPECT_EQ(TruncateCurrency(0, -15000), -10000);
  EXPECT_EQ(TruncateCurrency(2, 12399), 12300);
  EXPECT_EQ(TruncateCurrency(7, 12399), 12399);
  EXPECT_EQ(CurrencyTrunc(-15000), -10000);
  EXPECT_EQ(CurrencyPower(0, 30000), 10000);
  EXPECT_EQ(CurrencyPower(2, 15000), 22500);  // 1.5^2
  EXPECT_EQ(CurrencyPower(3, 1), 0);          // each product rounded to four decimals
  EXPECT_EQ(CurrencyPower(40, 100000000), MaxCurrency);
}

TEST(NumericRoutinesTest, BcdRoundTripsThroughCurrency) {
  for (Currency c : {Currency(0), Currency(1), Currency(-1), Currency(12345678), Currency(-987654321012), MaxCurrency,
                     MinCurrency + 1}) {
    for (int places : {4, 6}) {
      Bcd b = CurrencyToBcd(places, c);
      EXPECT_EQ(b.precision, 32);
      EXPECT_EQ(b.places(), places);
      EXPECT_EQ(BcdToCurrency(b), c) << c;
    }
  }
  Bcd two = CurrencyToBcd(2, Currency(12355));  // 1.2355 at two places: 1.24
  EXPECT_EQ(BcdToCurrency(two), 12400);
  EXPECT_FALSE(CurrencyToBcd(2, Currency(-1)).negative());  // -0.0001 at two places is zero
  EXPECT_EQ(BcdToCurrency(Bcd()), 0);
  uint8_t raw[34];
  CurrencyToBcd(4, Currency(-5)).EncodeTo(raw);
  EXPECT_EQ(BcdToCurrency(raw), -5);
}

TEST(NumericRoutinesTest, DamagedBcdStaysInRange) {
  Bcd b;
  b.precision = 255;  // claims more digits than the record holds
  b.sign_places = 0xFF;
  std::memset(b.digits, 0xFF, sizeof b.digits);
  Currency c = BcdToCurrency(b);
  EXPECT_LE(c, 0);
  b.sign_places = 0;
  EXPECT_EQ(BcdToCurrency(b), MaxCurrency);
}

TEST(NumericRoutinesTest, ScaledDigits) {
  EXPECT_EQ(ScaledDigitsToCurrency(123452), 1234500);
  EXPECT_EQ(ScaledDigitsToCurrency(-52), -500);
  EXPECT_EQ(ScaledDigitsToCurrency(1230), 1230000);
  EXPECT_EQ(ScaledDigitsToCurrency(0), 0);
  EXPECT_EQ(ScaledDigitsToCurrency(123456789), 123);  // 12345678 at nine places: 0.012345678
  EXPECT_EQ(ScaledDigitsToCurrency(9223372036854775800), MaxCurrency);
  EXPECT_EQ(ScaledDigitsToCurrency(-9223372036854775800), MinCurrency);
}

TEST(NumericRoutinesTest, Probes) {
  struct Case {
    const char* text;
    bool word, integer, smallint, largeint, floating;
  } cases[] = {
      {"65535", true, true, false, true, true},
      {"65536", false, true, false, true, true},
      {"-1", false, true, true, true, true},
      {"-32768", false, true, true, true, true},
      {"2147483648", false, false, false, true, true},
      {"-9223372036854775808", false, false, false, true, true},
      {"9223372036854775808", false, false, false, false, true},
      {"1.5", false, false, false, false, true},
      {"1e3", false, false, false, false, true},
      {"1,5", false, false, false, false, false},
      {"", false, false, false, false, false},
      {"abc", false, false, false, false, false},
      {" 12", true, true, true, true, true},
      {"12 ", false, false, false, false, true},  // the integer syntax allows leading blanks only
      {"$FF", true, true, true, true, false},
      {"0x10000", false, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsWordText(c.text), c.word);
    EXPECT_EQ(IsIntegerText(c.text), c.integer);
    EXPECT_EQ(IsSmallIntText(c.text), c.smallint);
    EXPECT_EQ(IsLargeIntText(c.text), c.largeint);
    EXPECT_EQ(IsFloatText(c.text), c.floating);
  }
  EXPECT_TRUE(IsBooleanText("tRuE"));
  EXPECT_TRUE(IsBooleanText("FALSE"));
  EXPECT_FALSE(IsBooleanText("yes"));
  EXPECT_TRUE(IsCurrencyText("922337203685477.5807"));
  EXPECT_FALSE(IsCurrencyText("922337203685478"));
  EXPECT_FALSE(IsFloatText("1e999"));
  Currency c;
  ASSERT_TRUE(ParseCurrencyText("-1.00005", c));
  EXPECT_EQ(c, -10001);
}

TEST(NumericRoutinesTest, DateAndTimeProbes) {
  struct Case {
    const char* text;
    bool date, time, timestamp;
  } cases[] = {
      {"2024-03-07", true, false, true},
      {"2024-02-30", false, false, false},
      {"2024-3-7", true, false, true},
      {"2024/03/07", false, false, false},
      {"13:05", false, true, true},
      {"13:05:07.250", false, true, true},
      {"01:30 PM", false, true, false},  // as a timestamp the blank splits off a date
      {"12:00 am", false, true, false},
      {"2024-03-07 01:30 PM", false, false, true},
      {"13:30 PM", false, false, false},
      {"24:00", false, false, false},
      {"13", false, false, false},
      {"2024-03-07 13:05:07", false, false, true},
      {"2024-03-07 25:00", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsDateText(c.text), c.date);
    EXPECT_EQ(IsTimeText(c.text), c.time);
    EXPECT_EQ(IsTimeStampText(c.text), c.timestamp);
  }
  double t;
  ASSERT_TRUE(ParseCanonicalTime("12:30 AM", t));
  EXPECT_DOUBLE_EQ(t, 30.0 / 1440.0);
  ASSERT_TRUE(ParseCanonicalTimestamp("1899-12-31 12:00", t));
  EXPECT_DOUBLE_EQ(t, 1.5);
}

TEST(NumericRoutinesTest, LocalDateAndTimeProbesFollowTheFormatSettings) {
  std::lock_guard<std::recursive_mutex> lock(FormatSettingsLock());
  FormatSettings saved, german;
  SaveFormatSettings(saved);
  GetLocaleSettings(0x0407, german);
  ApplyFormatSettings(german);
  EXPECT_TRUE(IsLocalDateText("31.12.2004"));
  EXPECT_FALSE(IsLocalDateText("12/31/2004"));
  EXPECT_FALSE(IsLocalDateText("31.13.2004"));
  EXPECT_TRUE(IsLocalTimeText("23:59:59"));
  EXPECT_FALSE(IsLocalTimeText("23-59"));
  EXPECT_TRUE(IsLocalDateTimeText("31.12.2004 23:59"));
  ApplyFormatSettings(saved);
  EXPECT_TRUE(IsLocalDateText("2004-12-31"));
}

TEST(NumericRoutinesTest, SmallHelpers) {
  EXPECT_EQ(NextChangeCounter(2147483647), 1);
  EXPECT_EQ(NextChangeCounter(0), 1);
  EXPECT_EQ(NextChangeCounter(41), 42);
  EXPECT_EQ(NegateHandle(5), -5);
  EXPECT_EQ(NegateHandle(MinInteger), MinInteger);
  EXPECT_EQ(RoundUpToMultiple(16, 8), 16u);
  EXPECT_EQ(RoundUpToMultiple(17, 8), 24u);
  uint32_t v = 0;
  SetBitState(v, 33, true);
  EXPECT_EQ(v, 2u);
  EXPECT_TRUE(IsBitSet(v, 1));
  SetBitState(v, 1, false);
  EXPECT_EQ(v, 0u);
}

TEST(NumericRoutinesTest, ScrambleIsItsOwnInverse) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31);
  std::vector<uint8_t> copy = data;
  ScrambleBytes(data.data(), data.size(), 0x5A, 0xC3);
  EXPECT_NE(data, copy);
  ScrambleBytes(data.data(), data.size(), 0x5A, 0xC3);
  EXPECT_EQ(data, copy);
  std::vector<uint8_t> big(65536, 9);
  ScrambleBytes(big.data(), big.size(), 1, 2);
  EXPECT_EQ(big, std::vector<uint8_t>(65536, 9));
}

}  // namespace
}  // namespace kvdb

// Aggregate accumulators: every kind over the engine's value types, NULL
// handling, the widened sums and the overflow of a column too narrow for its
// finished value.
#include "engine/sql/aggregates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "engine/sql/data_query.h"

namespace kvdb::test {
namespace {

// A test value: type and the number it holds (NULL when absent); strings in `text`.
struct V {
  uint8_t type;
  // Stays empty for strings even when they hold a value: {dtString, kNull, "pear"} is a string,
  // {dtString, kNull} is a NULL.
  std::optional<double> number;
  const char* text = nullptr;
};
const std::nullopt_t kNull = std::nullopt;

// Sets type and size first, so a NULL still carries its type, and writes the payload only for a
// real value. The scale matters for dtBcd alone.
EngineValue MakeValue(const V& v, uint8_t scale = 2) {
  EngineValue e;
  switch (v.type) {
    // The size matches the 21 that Accumulate hands the accumulator for a dtString result, so MIN
    // and MAX get arguments as wide as their column.
    case dtString: e.SetType(dtString, dstNone, 21); break;
    case dtBcd: e.SetType(dtBcd, dstNone, kBcdSize, scale); break;
    case dtSmallInt:
    case dtWord: e.SetType(v.type, dstNone, 2); break;
    case dtInteger:
    case dtDate:
    case dtTime: e.SetType(v.type, dstNone, 4); break;
    default: e.SetType(v.type, dstNone, 8); break;
  }
  e.IsNull = !v.number && !v.text;
  if (e.IsNull) return e;
  const double n = v.number.value_or(0);
  switch (v.type) {
    case dtString: e.SetText(v.text); break;
    case dtSmallInt: e.SetInt16(int16_t(n)); break;
    case dtWord: e.SetUInt16(uint16_t(n)); break;
    case dtInteger:
    case dtDate:
    case dtTime: e.SetInt32(int32_t(n)); break;
    case dtLargeInt: e.SetInt64(int64_t(n)); break;
    case dtBcd: {
      Currency c = 0;
      // Currency counts ten-thousandths, so 1.25 passes through as 12500 before it is packed as
      // BCD with the given scale.
      DoubleToCurrency(n, c);
      CurrencyToBcdBytes(c, scale, e.data());
      break;
    }
    // dtTimeStamp lands here with dtFloat: both hold a double, which is why the average of 1000
    // and 2001 can come out as 1500.5.
    default: e.SetDouble(n); break;
  }
  return e;
}

// The finished value as a number (BCD through currency), or the text.
std::string Describe(const EngineValue& e) {
  if (e.IsNull) return "NULL";
  switch (e.DataType) {
    case dtString: return "'" + std::string(e.Text()) + "'";
    case dtSmallInt: return std::to_string(e.GetInt16());
    case dtWord: return std::to_string(e.GetUInt16());
    case dtInteger:
    case dtDate:
    case dtTime: return std::to_string(e.GetInt32());
    case dtLargeInt: return std::to_string(e.GetInt64());
    // Prints the raw ten-thousandths and then the scale, so a wrong scale fails a case as surely
    // as a wrong value: 3.75 at scale 2 gives 37500e-4/2.
    case dtBcd: return std::to_string(BcdBytesToCurrency(e.data())) + "e-4/" + std::to_string(e.Scale);
    default: {
      char buffer[40];
      std::snprintf(buffer, sizeof buffer, "%.10g", e.GetDouble());
      return buffer;
    }
  }
}

// Runs one accumulator over the values in order and returns the finished value as text. The scale
// serves the BCD arguments and the result column alike; the two pointers may be null.
std::string Accumulate(uint8_t aggregate, uint8_t result_type, const std::vector<V>& values, uint8_t scale = 2,
                       bool* overflow = nullptr, uint8_t* type_out = nullptr) {
  TAggregateAccumulator acc(aggregate, result_type, result_type == dtString ? 21 : 0, scale);
  for (const V& v : values) acc.Add(MakeValue(v, scale));
  EngineValue out;
  const bool over = acc.Finish(out) == TAggregateAccumulator::Status::kOverflow;
  if (overflow) *overflow = over;
  if (type_out) *type_out = out.DataType;
  return over ? "OVERFLOW" : Describe(out);
}

TEST(AggregatesTest, EachKindOverTheValueTypes) {
  struct Case {
    const char* what;
    // The result type is the column's and can be wider than the arguments: two dtSmallInt of
    // -30000 sum to -60000 in a dtInteger.
    uint8_t aggregate, result_type;
    std::vector<V> values;
    const char* expected;
  };
  // Two worked rows: the BCD average is 0.02 / 3 = 0.00667, which rounds to 0.01 at scale 2 and
  // prints 100e-4. The eight deviation values have mean 5 and squared distances adding up to 32;
  // divided by n - 1 = 7 the root is 2.138089935, where dividing by 8 would give 2.
  const Case cases[] = {
      // COUNT counts the non-NULL values and starts at 0.
      {"count", agCount, dtInteger, {{dtInteger, 1}, {dtInteger, kNull}, {dtInteger, 7}}, "2"},
      {"count of nothing", agCount, dtInteger, {}, "0"},
      {"count of all NULL", agCount, dtInteger, {{dtFloat, kNull}, {dtFloat, kNull}}, "0"},
      // SUM starts at the first non-NULL value, wherever it stands.
      {"sum after NULL", agSum, dtLargeInt, {{dtInteger, kNull}, {dtInteger, 5}, {dtInteger, -2}}, "3"},
      {"sum of all NULL", agSum, dtLargeInt, {{dtInteger, kNull}}, "NULL"},
      {"sum of nothing", agSum, dtFloat, {}, "NULL"},
      {"sum float", agSum, dtFloat, {{dtFloat, 1.25}, {dtFloat, 2.5}}, "3.75"},
      {"sum smallint", agSum, dtInteger, {{dtSmallInt, -30000}, {dtSmallInt, -30000}}, "-60000"},
      {"sum word", agSum, dtInteger, {{dtWord, 65535}, {dtWord, 65535}}, "131070"},
      {"sum bcd", agSum, dtBcd, {{dtBcd, 1.25}, {dtBcd, kNull}, {dtBcd, 2.5}}, "37500e-4/2"},
      {"runsum", agRunSum, dtLargeInt, {{dtInteger, 4}, {dtInteger, 6}}, "10"},
      // AVG divides by the count of non-NULL values: truncating for whole
      // numbers, dates and times, rounded to the nearest for BCD.
      {"avg integer", agAvg, dtLargeInt, {{dtInteger, 1}, {dtInteger, 2}}, "1"},
      {"avg negative", agAvg, dtLargeInt, {{dtInteger, -1}, {dtInteger, -2}}, "-1"},
      {"avg after NULL", agAvg, dtLargeInt, {{dtInteger, kNull}, {dtInteger, 4}, {dtInteger, 8}}, "6"},
      {"avg float", agAvg, dtFloat, {{dtFloat, 1.0}, {dtFloat, 2.0}}, "1.5"},
      {"avg bcd at the column's scale", agAvg, dtBcd, {{dtBcd, 0.01}, {dtBcd, 0.01}, {dtBcd, 0.0}}, "100e-4/2"},
      {"avg date", agAvg, dtDate, {{dtDate, 739000}, {dtDate, 739003}}, "739001"},
      {"avg timestamp", agAvg, dtTimeStamp, {{dtTimeStamp, 1000}, {dtTimeStamp, 2001}}, "1500.5"},
      {"avg of nothing", agAvg, dtFloat, {}, "NULL"},
      {"avg of all NULL", agAvg, dtLargeInt, {{dtInteger, kNull}}, "NULL"},
      // MIN and MAX keep the argument's type.
      {"min integer", agMin, dtInteger, {{dtInteger, kNull}, {dtInteger, 5}, {dtInteger, -3}, {dtInteger, 9}}, "-3"},
      {"max integer", agMax, dtInteger, {{dtInteger, 5}, {dtInteger, kNull}, {dtInteger, 9}}, "9"},
      {"min word", agMin, dtWord, {{dtWord, 65535}, {dtWord, 2}}, "2"},
      {"max largeint", agMax, dtLargeInt, {{dtLargeInt, -1e15}, {dtLargeInt, 4e15}}, "4000000000000000"},
      {"min float", agMin, dtFloat, {{dtFloat, 2.5}, {dtFloat, -0.5}}, "-0.5"},
      {"max bcd", agMax, dtBcd, {{dtBcd, 10.5}, {dtBcd, 9.99}}, "105000e-4/2"},
      {"min bcd", agMin, dtBcd, {{dtBcd, 10.5}, {dtBcd, -9.99}}, "-99900e-4/2"},
      {"min string",
       agMin,
       dtString,
       {{dtString, kNull, "pear"}, {dtString, kNull, "apple"}, {dtString, kNull}},
       "'apple'"},
      {"max string", agMax, dtString, {{dtString, kNull, "pear"}, {dtString, kNull, "apple"}}, "'pear'"},
      {"min date", agMin, dtDate, {{dtDate, 739003}, {dtDate, 739000}}, "739000"},
      {"max of all NULL", agMax, dtTime, {{dtTime, kNull}}, "NULL"},
      // STDDEV is the sample deviation.
      {"stddev",
       agStdDev,
       dtFloat,
       {{dtInteger, 2},
        {dtInteger, 4},
        {dtInteger, 4},
        {dtInteger, 4},
        {dtInteger, 5},
        {dtInteger, 5},
        {dtInteger, 7},
        {dtInteger, 9}},
       "2.138089935"},
      {"stddev one value", agStdDev, dtFloat, {{dtFloat, kNull}, {dtFloat, 3.5}}, "0"},
      {"stddev equal values", agStdDev, dtFloat, {{dtFloat, 0.1}, {dtFloat, 0.1}, {dtFloat, 0.1}}, "0"},
      {"stddev of nothing", agStdDev, dtFloat, {}, "NULL"},
      {"stddev bcd", agStdDev, dtFloat, {{dtBcd, 1}, {dtBcd, 3}}, "1.414213562"},
      // Values far from zero with a small spread keep their precision.
      {"stddev large", agStdDev, dtFloat, {{dtFloat, 1e9 + 1}, {dtFloat, 1e9 + 2}, {dtFloat, 1e9 + 3}}, "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Accumulate(c.aggregate, c.result_type, c.values), c.expected) << c.what;
}

TEST(AggregatesTest, BcdAverageRoundsToTheNearest) {
  // At scale 4 the sum is 2 ten-thousandths; 2 / 3 = 0.67 rounds to 1, where truncation would give
  // 0.
  EXPECT_EQ(Accumulate(agAvg, dtBcd, {{dtBcd, 0.0001}, {dtBcd, 0.0001}, {dtBcd, 0.0}}, 4), "1e-4/4");
  // The negative mirror: -0.67 goes to -1. Adding a half and truncating, which works for positive
  // values, would give 0 here.
  EXPECT_EQ(Accumulate(agAvg, dtBcd, {{dtBcd, -0.0001}, {dtBcd, -0.0001}, {dtBcd, 0.0}}, 4), "-1e-4/4");
  EXPECT_EQ(Accumulate(agAvg, dtBcd, {{dtBcd, 0.0001}, {dtBcd, 0.0}, {dtBcd, 0.0}}, 4), "0e-4/4");
  EXPECT_EQ(Accumulate(agAvg, dtBcd, {{dtBcd, 0.0003}, {dtBcd, 0.0}}, 4), "2e-4/4");  // a half goes up
}

TEST(AggregatesTest, CountOfRowsCountsNullRowsToo) {
  TAggregateAccumulator acc(agCount, dtInteger);
  acc.AddRow();
  acc.AddRow();
  EngineValue out;
  ASSERT_EQ(acc.Finish(out), TAggregateAccumulator::Status::kOk);
  EXPECT_EQ(out.DataType, dtInteger);
  EXPECT_EQ(out.GetInt32(), 2);
}

TEST(AggregatesTest, WideSumsAndOverflowOfTheResultColumn) {
  // Thousands of dates and afternoon times: their sum leaves 32 bits, their
  // average does not.
  std::vector<V> dates(3000, V{dtDate, 739000.0});
  // 3000 * 739000 = 2217000000 is already above 2147483647. The extra date leaves a remainder of
  // 300 over 3001 values, which the truncating average drops.
  dates.push_back({dtDate, 739300.0});
  EXPECT_EQ(Accumulate(agAvg, dtDate, dates), "739000");
  // 50 * 82800000 = 4140000000 also passes the signed 32-bit limit, while the average is a single
  // time again.
  std::vector<V> times(50, V{dtTime, 23 * 3600000.0});
  EXPECT_EQ(Accumulate(agAvg, dtTime, times), std::to_string(23 * 3600000));
  // SMALLINT and WORD sums that a 32-bit column holds, although each step
  // would leave 16 bits.
  std::vector<V> small(40000, V{dtSmallInt, 32767.0});
  EXPECT_EQ(Accumulate(agSum, dtInteger, small), std::to_string(int64_t(40000) * 32767));
  EXPECT_EQ(Accumulate(agAvg, dtInteger, small), "32767");
  // ... and those it does not: an error, never a wrapped value.
  std::vector<V> words(70000, V{dtWord, 65535.0});
  bool overflow = false;
  uint8_t type = 0;
  EXPECT_EQ(Accumulate(agSum, dtInteger, words, 2, &overflow, &type), "OVERFLOW");
  EXPECT_TRUE(overflow);
  EXPECT_EQ(type, dtInteger);
  // The same values that overflow SUM average without error, because the range check falls on the
  // finished value and not on the running sum.
  EXPECT_EQ(Accumulate(agAvg, dtInteger, words), "65535");
  // Each value fits 64 bits, their sum of 1.8e19 doesn't: the signed limit is about 9.22e18.
  EXPECT_EQ(Accumulate(agSum, dtLargeInt, {{dtLargeInt, 9e18}, {dtLargeInt, 9e18}}), "OVERFLOW");
  // In ten-thousandths each is 9e18, so here too the sum passes the signed 64-bit limit.
  EXPECT_EQ(Accumulate(agSum, dtBcd, {{dtBcd, 9e14}, {dtBcd, 9e14}}), "OVERFLOW");
  // A double ends near 1.8e308; the sum of 3e308 would be infinity and has to be reported as an
  // overflow.
  EXPECT_EQ(Accumulate(agSum, dtFloat, {{dtFloat, 1.5e308}, {dtFloat, 1.5e308}}), "OVERFLOW");
  EXPECT_EQ(AggregateOverflowMessage("Sum Of Qty"), "Numeric overflow in Sum Of Qty");
}

}  // namespace
}  // namespace kvdb::test

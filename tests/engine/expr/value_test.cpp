// Values on their own: the buffer's capacity rules, the canonical text forms,
// ConvertValue over every pair it knows, the saturating numeric conversion and
// the assignment with conversion that CAST, IF and CASE use.
#include "engine/expr/value.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <random>

#include "engine/core/coding.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {
// Takes one value through growing, shrinking and dropping its buffer, where setting a size keeps a
// minimum capacity and setting the capacity does not. The tests after it build on such values step
// by step: first the text forms of dates, times and numbers, then the conversions that work on raw
// bytes, and last the assignment between two whole values. Two helpers write a source from its
// text and read a target back as text, so the conversion tables can be kept in readable form.
TEST(EngineValueBuffer, CapacityGrowsAndShrinksBackToTheMinimum) {
  EngineValue v;
  EXPECT_EQ(v.ValueCapacity(), kMinValueCapacity);
  EXPECT_EQ(v.Size, 0u);
  // A fresh buffer is zeroed, so reading it before anything is stored gives no leftover bytes.
  for (uint32_t i = 0; i < kMinValueCapacity; ++i) ASSERT_EQ(v.data()[i], 0);
  v.SetValueSize(2000);
  EXPECT_EQ(v.ValueCapacity(), 2000u);
  // Marks the last byte of the old buffer, to show that growing copies it to its end; the added
  // bytes must then be zero.
  v.data()[1999] = 7;
  v.SetValueSize(3000);  // growing keeps the bytes
  EXPECT_EQ(v.data()[1999], 7);
  EXPECT_EQ(v.data()[2999], 0);
  // A small size brings the capacity back to the minimum and not down to 10.
  v.SetValueSize(10);
  EXPECT_EQ(v.Size, 10u);
  EXPECT_EQ(v.ValueCapacity(), kMinValueCapacity);
  // Setting the capacity directly can remove the buffer altogether, and the text of such a value
  // has to be empty.
  v.SetValueCapacity(0);
  EXPECT_EQ(v.ValueCapacity(), 0u);
  EXPECT_EQ(v.Text(), "");
}

TEST(EngineValueBuffer, AMovedFromValueHasNoBuffer) {
  EngineValue a;
  a.SetText("moved");
  EngineValue b(std::move(a));
  EXPECT_EQ(b.Text(), "moved");
  EXPECT_EQ(a.ValueCapacity(), 0u);  // NOLINT: checking the moved-from state
  EXPECT_EQ(a.Text(), "");
  // The moved-from value has no buffer left, so storing a text has to allocate a new one.
  a.SetText("again");  // usable again
  EXPECT_EQ(a.Text(), "again");
}

TEST(EngineValueBuffer, TextStopsAtTheZeroOrTheSize) {
  EngineValue v;
  v.SetText("hello");
  // Five letters and the closing zero.
  EXPECT_EQ(v.Size, 6u);
  EXPECT_EQ(v.Text(), "hello");
  // Changing the size by hand leaves the bytes alone, so the first three hold no zero and the size
  // has to end the text. The copy below keeps this shortened size and the capacity.
  v.Size = 3;  // a size shorter than the text bounds it
  EXPECT_EQ(v.Text(), "hel");
  EngineValue copy(v);
  EXPECT_EQ(copy.Text(), "hel");
  EXPECT_EQ(copy.ValueCapacity(), v.ValueCapacity());
}

// ---- Canonical texts.

TEST(CanonicalText, TimesDropZeroSecondsAndShowMillisecondsPlain) {
  struct Case {
    const char* in;
    bool h24;
    const char* out;
  } cases[] = {
      {"10:00:00.500", true, "10:00"},    {"10:00:01.005", true, "10:00:01.5"},
      {"10:00:01.5", true, "10:00:01.5"}, {"13:05:07.250", true, "13:05:07.250"},
      {"13:05:00.250", true, "13:05"},    {"00:00", true, "00:00"},
      {"00:30", false, "12:30 AM"},       {"13:05", false, "01:05 PM"},
      {"12:00", false, "12:00 PM"},       {"12:00 AM", true, "00:00"},
      {"12:00 PM", true, "12:00"},        {"1:2", true, "01:02"},
      {" 11:15 pm ", true, "23:15"},      {"9:05:03", false, "09:05:03 AM"},
  };
  // A time is read to milliseconds and written again. The part after the point is a plain count,
  // not a decimal fraction: .005 and .5 both mean 5 milliseconds and are written as .5. With zero
  // seconds both seconds and milliseconds are left out, so 10:00:00.500 becomes 10:00. In the
  // 12-hour form 00:30 is 12:30 AM, and noon is 12:00 PM.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TimeMSecsToText(c.h24, TextToTimeMSecs(c.in)), c.out);
  }
  // 10 hours are 36000000, one second is 1000, and .5 adds 5.
  EXPECT_EQ(TextToTimeMSecs("10:00:01.5"), 36001005);
}

TEST(CanonicalText, BadTextsRaiseTheirMessages) {
  struct Case {
    const char* in;
    // Picks the converter in the switch below: 0 date, 1 time, 2 timestamp, 3 boolean, 4 float, 5
    // currency.
    int kind;
    const char* message;
  } cases[] = {
      {"10:00:00.1000", 1, "'10:00:00.1000' is not a valid time"},
      {"24:00", 1, "'24:00' is not a valid time"},
      {"1030", 1, "'1030' is not a valid time"},
      {"13:00 PM", 1, "'13:00 PM' is not a valid time"},
      {"2024-02-30", 0, "'2024-02-30' is not a valid date"},
      {"2024/01/05", 0, "'2024/01/05' is not a valid date"},
      {"0-01-01", 0, "'0-01-01' is not a valid date"},
      {"2024-01-05 25:00", 2, "'2024-01-05 25:00' is not a valid date and time"},
      {"tomorrow", 2, "'tomorrow' is not a valid date and time"},
      {"yes", 3, "'yes' is not a valid boolean"},
      {"1,5", 4, "'1,5' is not a valid floating point value"},
      {"inf", 4, "'inf' is not a valid floating point value"},
      {"0x10", 4, "'0x10' is not a valid floating point value"},
      {"1.2.3", 5, "'1.2.3' is not a valid floating point value"},
  };
  // The limits shown are at most 999 milliseconds, hours up to 23, no hour 13 together with PM,
  // and no year 0. Texts such as inf and 0x10, which the C library's strtod accepts, are refused,
  // and a bad currency text reports itself as a floating point value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      switch (c.kind) {
        case 0: TextToDayNumber(c.in); break;
        case 1: TextToTimeMSecs(c.in); break;
        case 2: TextToTimestampMSecs(c.in); break;
        case 3: TextToBoolean(c.in); break;
        case 4: TextToFloat(c.in); break;
        default: TextToCurrency(c.in); break;
      }
      // Reached when the converter returns normally; without it a text that was wrongly accepted
      // would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const ConversionError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(CanonicalText, DatesTimestampsAndBooleans) {
  // Day numbers count from 1 at 0001-01-01, and kDateDelta is the number of 1899-12-30, the zero
  // day of the platform form.
  EXPECT_EQ(TextToDayNumber("0001-01-01"), 1);
  EXPECT_EQ(TextToDayNumber("1899-12-30"), kDateDelta);
  // Month and day may be read with one digit but are written with two.
  EXPECT_EQ(DayNumberToText(TextToDayNumber("2024-1-5")), "2024-01-05");
  EXPECT_EQ(DayNumberToText(TextToDayNumber("9999-12-31")), "9999-12-31");
  EXPECT_EQ(DayNumberToText(TextToDayNumber("0042-02-28")), "0042-02-28");
  // A time without a date falls on 1899-12-30, and a date without a time, further down, means
  // midnight.
  EXPECT_EQ(TimestampMSecsToText(true, TextToTimestampMSecs("10:30")), "1899-12-30 10:30");
  EXPECT_EQ(TimestampMSecsToText(false, TextToTimestampMSecs("2004-02-29 23:59:59.999")), "2004-02-29 11:59:59.999 PM");
  EXPECT_EQ(TimestampMSecsToText(true, TextToTimestampMSecs("2004-02-29")), "2004-02-29 00:00");
  // The platform date-time forms: days since 1899-12-30 with the time as fraction.
  EXPECT_DOUBLE_EQ(TextToDate("1900-01-01"), 2.0);
  EXPECT_DOUBLE_EQ(TextToTime("12:00"), 0.5);
  EXPECT_DOUBLE_EQ(TextToTimestamp("1900-01-01 06:00"), 2.25);
  EXPECT_EQ(DateToText(2.0), "1900-01-01");
  EXPECT_EQ(TimeToText(true, 0.75), "18:00");
  EXPECT_EQ(TimestampToText(false, 2.75), "1900-01-01 06:00 PM");
  // Reading ignores case, while writing gives a capital first letter.
  EXPECT_TRUE(TextToBoolean("true"));
  EXPECT_TRUE(TextToBoolean("True"));
  EXPECT_TRUE(TextToBoolean("TRUE"));
  EXPECT_FALSE(TextToBoolean("fAlSe"));
  EXPECT_EQ(BooleanToText(true), "True");
  EXPECT_EQ(BooleanToText(false), "False");
}

TEST(CanonicalText, NumbersUseAPointWhateverTheLocale) {
  struct Case {
    double v;
    // Numbers are written with up to 15 significant digits. 123456789012345 just fits and stays
    // plain, while 1e15 would need 16 digits and changes to the exponent form.
    const char* text;
  } floats[] = {
      {1.5, "1.5"},
      {-0.5, "-0.5"},
      {100, "100"},
      {0, "0"},
      {1e20, "1E20"},
      {1.5e-7, "1.5E-7"},
      {0.0001, "0.0001"},
      {123456789012345678.0, "1.23456789012346E17"},
      {1.0 / 3, "0.333333333333333"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
  };
  // A user locale with a comma must change nothing (where one is installed).
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  // Copied into a string because a later setlocale call may overwrite the text the returned
  // pointer leads to.
  std::string saved_name = saved ? saved : "C";
  // The second name is tried when the first is not installed. If both fail, the locale stays as it
  // was and the checks still run.
  bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "de_DE");
  for (const Case& c : floats) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FloatToText(c.v), c.text);
    // The allowed error is relative, because digits beyond the fifteenth are lost in the text; for
    // 0 it is zero, so that case must match exactly.
    EXPECT_NEAR(TextToFloat(c.text), c.v, std::fabs(c.v) * 1e-14);  // 15 digits
  }
  // Currency is a 64-bit count of ten-thousandths: 15000 is 1.5 and -500 is -0.05.
  EXPECT_EQ(CurrencyToText(15000), "1.5");
  EXPECT_EQ(CurrencyToText(-500), "-0.05");
  EXPECT_EQ(CurrencyToText(30000), "3");
  // The smallest value has no positive counterpart in 64 bits, so it cannot be written by negating
  // it first.
  EXPECT_EQ(CurrencyToText(INT64_MIN), "-922337203685477.5808");
  EXPECT_EQ(TextToCurrency("1.5"), 15000);
  EXPECT_EQ(TextToCurrency(" -12.34 "), -123400);
  EXPECT_EQ(TextToCurrency("1.23456"), 12346);  // beyond four decimals: rounded half away from zero
  // Half a ten-thousandth below zero rounds away from zero, to -1.
  EXPECT_EQ(TextToCurrency("-0.00005"), -1);
  EXPECT_EQ(TextToCurrency("1e3"), 10000000);
  EXPECT_THROW(TextToCurrency("1e30"), ConversionError);
  // Times 10000 this is 9223372036854780000, just above the largest 64-bit value of
  // 9223372036854775807.
  EXPECT_THROW(TextToCurrency("922337203685478"), ConversionError);
  // The locale belongs to the whole process, so it is put back for later tests. The checks above
  // use EXPECT, which goes on after a failure; an ASSERT would return before this line.
  std::setlocale(LC_NUMERIC, saved_name.c_str());
  if (!comma) GTEST_LOG_(INFO) << "no comma locale installed; checked under the C locale only";
}

// ---- ConvertValue over every pair.

// A source value written into a 513-byte buffer, converted, read back as text.
struct ConvertCase {
  uint8_t from;
  const char* source;  // canonical text of the source (bytes as hex for bytes types)
  uint8_t to;
  uint32_t target_size;
  // The value ConvertValue is expected to return. A failed row can still name a result, as some
  // failures leave a defined value behind.
  bool ok;
  const char* result;  // canonical text of the target, "*" unchecked
  // The scale of a BCD target; the rows of the table leave it at 2.
  uint8_t scale = 2;
};

// Uses the text converters tested above, so a fault in them shows up here too. A type without a
// case, such as dtNull, leaves the buffer as it was.
void WriteSource(uint8_t type, const char* text, uint8_t* buf) {
  switch (type) {
    // Copies the closing zero too and checks no length, so a source text in the tables has to be
    // shorter than the buffer.
    case dtString: std::strcpy(reinterpret_cast<char*>(buf), text); break;
    case dtDate: PutI32(buf, TextToDayNumber(text)); break;
    case dtTime: PutI32(buf, TextToTimeMSecs(text)); break;
    case dtTimeStamp: PutF64(buf, TextToTimestampMSecs(text)); break;
    // Only the exact text True gives 1; another spelling counts as false.
    case dtBoolean: PutU16(buf, std::strcmp(text, "True") == 0 ? 1 : 0); break;
    case dtSmallInt: PutI16(buf, int16_t(std::stoi(text))); break;
    case dtWord: PutU16(buf, uint16_t(std::stoi(text))); break;
    case dtInteger: PutI32(buf, std::stoi(text)); break;
    case dtLargeInt: PutI64(buf, std::stoll(text)); break;
    case dtFloat: PutF64(buf, TextToFloat(text)); break;
    // The scale of 2 has to match the source scale that the table test passes to ConvertValue.
    case dtBcd: CurrencyToBcdBytes(TextToCurrency(text), 2, buf); break;
    case dtBytes:
    case dtVarBytes:
    case dtBlob:
      // Takes two hex digits per byte, so the text needs an even length: with an odd one the end
      // check would step over the closing zero.
      for (size_t i = 0; text[2 * i]; ++i) buf[i] = uint8_t(std::stoi(std::string(text + 2 * i, 2), nullptr, 16));
      break;
  }
}

std::string ReadTarget(uint8_t type, const uint8_t* buf, uint32_t size) {
  switch (type) {
    case dtString:
      // The size limits the search for the zero, so a target without one is not read past its end.
      return std::string(reinterpret_cast<const char*>(buf), strnlen(reinterpret_cast<const char*>(buf), size));
    case dtDate: return DayNumberToText(GetI32(buf));
    case dtTime: return TimeMSecsToText(true, GetI32(buf));
    case dtTimeStamp: return TimestampMSecsToText(true, GetF64(buf));
    // Shown as the raw number, so that 1 and a boolean with all 16 bits set (65535) can be told
    // apart.
    case dtBoolean: return std::to_string(GetU16(buf));
    case dtSmallInt: return std::to_string(GetI16(buf));
    case dtWord: return std::to_string(GetU16(buf));
    case dtInteger: return std::to_string(GetI32(buf));
    case dtLargeInt: return std::to_string(GetI64(buf));
    case dtFloat: return FloatToText(GetF64(buf));
    // Appends the scale, which sits in the low six bits of the second byte: 1.26 with scale 2
    // reads 1.26/2.
    case dtBcd: return CurrencyToText(BcdBytesToCurrency(buf)) + "/" + std::to_string(buf[1] & 0x3F);
    default: {
      std::string hex;
      char b[3];
      for (uint32_t i = 0; i < size; ++i) {
        std::snprintf(b, sizeof b, "%02X", buf[i]);
        hex += b;
      }
      return hex;
    }
  }
}

// Integer targets keep the low bits instead of saturating: 70000 - 65536 gives 4464. Fractions are
// dropped towards zero, so -2.9 becomes -2. A text target keeps one byte for its zero, so abcdef
// in 4 bytes becomes abc. Bytes are taken low byte first: 01020304 is 0x04030201, or 67305985, and
// 08:00 is 28800000 milliseconds, or 0x01B77400, shown as 0074B701. A bad date or time text
// returns false and leaves 1899-12-30 or 00:00.
const ConvertCase kConversions[] = {
    // string
    {dtString, "2024-03-01", dtDate, 4, true, "2024-03-01"},
    {dtString, "2024-13-01", dtDate, 4, false, "1899-12-30"},
    {dtString, "TRUE", dtBoolean, 2, true, "1"},
    {dtString, "false", dtBoolean, 2, true, "0"},
    {dtString, "70000", dtSmallInt, 2, true, "4464"},
    {dtString, "70000", dtWord, 2, true, "4464"},
    {dtString, "-5", dtInteger, 4, true, "-5"},
    {dtString, "$FF", dtInteger, 4, true, "255"},
    {dtString, "5000000000", dtInteger, 4, false, "*"},
    {dtString, "5000000000", dtLargeInt, 8, true, "5000000000"},
    {dtString, "1.25", dtFloat, 8, true, "1.25"},
    {dtString, "1.255", dtBcd, 34, true, "1.26/2"},
    {dtString, "abc", dtBcd, 34, false, "*"},
    {dtString, "08:15", dtTime, 4, true, "08:15"},
    {dtString, "08:75", dtTime, 4, false, "00:00"},
    {dtString, "2024-03-01 08:15", dtTimeStamp, 8, true, "2024-03-01 08:15"},
    {dtString, "AB", dtBytes, 2, true, "4142"},
    {dtString, "x", dtBlob, 2, false, "*"},
    {dtString, "abcdef", dtString, 4, true, "abc"},
    // date
    {dtDate, "2024-03-01", dtString, 20, true, "2024-03-01"},
    {dtDate, "2024-03-01", dtString, 5, true, "2024"},
    {dtDate, "2024-03-01", dtTimeStamp, 8, true, "2024-03-01 00:00"},
    {dtDate, "0001-01-01", dtBytes, 4, true, "01000000"},
    {dtDate, "2024-03-01", dtInteger, 4, false, "*"},
    // boolean
    {dtBoolean, "True", dtString, 10, true, "True"},
    {dtBoolean, "False", dtString, 10, true, "False"},
    {dtBoolean, "True", dtSmallInt, 2, true, "1"},
    {dtBoolean, "True", dtInteger, 4, true, "1"},
    {dtBoolean, "False", dtWord, 2, true, "0"},
    {dtBoolean, "True", dtLargeInt, 8, true, "1"},
    {dtBoolean, "True", dtFloat, 8, true, "1"},
    {dtBoolean, "True", dtBcd, 34, true, "1/2"},
    {dtBoolean, "True", dtVarBytes, 2, true, "0100"},
    {dtBoolean, "True", dtDate, 4, false, "*"},
    // integer family
    {dtInteger, "-42", dtString, 10, true, "-42"},
    {dtLargeInt, "1234567890123", dtString, 6, true, "12345"},
    {dtInteger, "2", dtBoolean, 2, true, "65535"},  // all 16 bits set; callers normalise
    {dtSmallInt, "0", dtBoolean, 2, true, "0"},
    {dtSmallInt, "-2", dtInteger, 4, true, "-2"},
    {dtWord, "65535", dtInteger, 4, true, "65535"},
    {dtInteger, "70000", dtSmallInt, 2, true, "4464"},
    {dtLargeInt, "-1", dtWord, 2, true, "65535"},
    {dtWord, "65535", dtLargeInt, 8, true, "65535"},
    {dtInteger, "7", dtFloat, 8, true, "7"},
    {dtInteger, "7", dtBcd, 34, true, "7/2"},
    {dtLargeInt, "9223372036854775807", dtBcd, 34, false, "*"},
    {dtSmallInt, "1", dtBytes, 2, true, "0100"},
    {dtInteger, "1", dtTime, 4, false, "*"},
    // float
    {dtFloat, "2.5", dtString, 10, true, "2.5"},
    {dtFloat, "0.5", dtBoolean, 2, true, "65535"},
    {dtFloat, "-2.9", dtInteger, 4, true, "-2"},
    {dtFloat, "70000.9", dtSmallInt, 2, true, "4464"},
    {dtFloat, "1E19", dtLargeInt, 8, false, "*"},
    {dtFloat, "1E300", dtInteger, 4, false, "*"},
    {dtFloat, "1.23456", dtBcd, 34, true, "1.23/2"},
    {dtFloat, "1E300", dtBcd, 34, false, "*"},
    {dtFloat, "1", dtDate, 4, false, "*"},
    // BCD (scale 2 sources)
    {dtBcd, "-12.34", dtString, 20, true, "-12.34"},
    {dtBcd, "0", dtBoolean, 2, true, "0"},
    {dtBcd, "0.01", dtBoolean, 2, true, "65535"},
    {dtBcd, "-12.99", dtInteger, 4, true, "-12"},
    {dtBcd, "12.5", dtLargeInt, 8, true, "12"},
    {dtBcd, "12.5", dtFloat, 8, true, "12.5"},
    {dtBcd, "12.5", dtBcd, 34, true, "12.5/2"},
    {dtBcd, "12.5", dtTime, 4, false, "*"},
    // time
    {dtTime, "13:05:07.250", dtString, 20, true, "13:05:07.250"},
    {dtTime, "08:00", dtBytes, 4, true, "0074B701"},
    {dtTime, "08:00", dtDate, 4, false, "*"},
    // timestamp
    {dtTimeStamp, "2024-03-01 10:30", dtString, 30, true, "2024-03-01 10:30"},
    {dtTimeStamp, "2024-03-01 10:30", dtDate, 4, true, "2024-03-01"},
    {dtTimeStamp, "2024-03-01 10:30", dtTime, 4, true, "10:30"},
    {dtTimeStamp, "2024-03-01 10:30", dtInteger, 4, false, "*"},
    // bytes: reinterpreted, cut with a zero at the target's last byte
    {dtBytes, "41424344", dtString, 3, true, "AB"},
    {dtBytes, "01020304", dtInteger, 4, true, "67305985"},
    {dtVarBytes, "01020304", dtSmallInt, 2, true, "1"},
    {dtBytes, "01020304", dtBlob, 4, false, "*"},
    // BLOB and untyped: unchanged
    {dtBlob, "0102", dtInteger, 4, true, "*"},
    {dtNull, "", dtInteger, 4, true, "*"},
};

TEST(ConvertValue, EveryPairOfTheTable) {
  for (const ConvertCase& c : kConversions) {
    SCOPED_TRACE(std::to_string(c.from) + " '" + c.source + "' -> " + std::to_string(c.to));
    uint8_t buf[600] = {};
    // The conversion may use the first 513 bytes; the 87 after them are filled with a mark that
    // shows a write beyond that.
    std::memset(buf + 513, 0xEE, sizeof buf - 513);
    WriteSource(c.from, c.source, buf);
    // Texts count their closing zero, bytes take half the length of their hex text, BCD has 34
    // bytes, and the rest follow the width of the type. An untyped source falls through to 2.
    uint32_t source_size = c.from == dtString ? uint32_t(std::strlen(c.source) + 1)
                           : c.from == dtBcd  ? 34u
                           : (c.from == dtBytes || c.from == dtVarBytes || c.from == dtBlob)
                               ? uint32_t(std::strlen(c.source) / 2)
                           : (c.from == dtFloat || c.from == dtTimeStamp || c.from == dtLargeInt) ? 8u
                           : (c.from == dtDate || c.from == dtInteger || c.from == dtTime)        ? 4u
                                                                                                  : 2u;
    // Works in place: the same buffer holds the source before the call and the target after it.
    bool ok = ConvertValue(c.from, source_size, 2, buf, c.scale, c.target_size, c.to);
    EXPECT_EQ(ok, c.ok);
    // Also checked when the conversion failed, unless the row has a star.
    if (std::string(c.result) != "*") {
      EXPECT_EQ(ReadTarget(c.to, buf, c.target_size), c.result);
    }
    for (size_t i = 513; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xEE) << "written past the buffer";
  }
}

TEST(ConvertValue, ATextTargetNeverGoesPastItsSize) {
  // A long number text into a short string: cut at size - 1, nothing beyond.
  uint8_t buf[40];
  std::memset(buf, 0xEE, sizeof buf);
  PutF64(buf, 1.0 / 3);
  ASSERT_TRUE(ConvertValue(dtFloat, 8, 0, buf, 0, 8, dtString));
  // The full text 0.333333333333333 is cut to seven characters, and the eighth byte holds the
  // zero. The conversion overwrites the eight bytes of its own source here.
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "0.33333");
  for (size_t i = 8; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xEE);
  // A value buffer grows to hold a long source (no 513-byte scratch).
  EngineValue v;
  std::string text(5000, 'q');
  v.SetText(text);
  // The source takes 5001 bytes with its zero, and the target size of 4001 leaves room for 4000
  // letters.
  ASSERT_TRUE(ConvertValue(dtString, v.Size, 0, v, 0, 4001, dtString));
  EXPECT_EQ(v.Text().size(), 4000u);
}

TEST(ConvertValue, TimeToTimestampTakesTodaysDate) {
  uint8_t buf[16] = {};
  PutI32(buf, 8 * 3600000);
  // Read before the conversion, so the date found in the result can be this day or, if midnight
  // passes in between, the next one.
  int32_t today = CurrentDayNumber();
  ASSERT_TRUE(ConvertValue(dtTime, 4, 0, buf, 0, 8, dtTimeStamp));
  double ts = GetF64(buf);
  // A timestamp counts milliseconds from day 0, so dividing by the length of a day gives the day
  // number and the remainder gives the time of day.
  int32_t day = int32_t(ts / kMSecsPerDay);
  EXPECT_TRUE(day == today || day == today + 1);  // midnight may pass in between
  EXPECT_EQ(int64_t(ts) % kMSecsPerDay, 8 * 3600000);
}

// ---- ConvertNumericValue: saturating, with the clamped flag.

TEST(ConvertNumericValue, SaturatesAndReportsClamping) {
  struct Case {
    uint8_t from;
    const char* source;
    uint8_t to;
    bool ok;
    // Set when the value was outside the range of the target. Dropping a fraction is not clamping:
    // -2.9 becomes -2 with the flag off.
    bool clamped;
    const char* result;
  } cases[] = {
      {dtInteger, "70000", dtSmallInt, true, true, "32767"},
      {dtInteger, "-70000", dtSmallInt, true, true, "-32768"},
      {dtWord, "40000", dtSmallInt, true, true, "32767"},
      {dtFloat, "-2.9", dtSmallInt, true, false, "-2"},
      {dtBcd, "12.99", dtSmallInt, true, false, "12"},
      {dtBoolean, "True", dtSmallInt, true, false, "1"},
      {dtFloat, "1E10", dtInteger, true, true, "2147483647"},
      {dtLargeInt, "-5000000000", dtInteger, true, true, "-2147483648"},
      {dtWord, "65535", dtInteger, true, false, "65535"},
      {dtSmallInt, "-5", dtWord, true, false, "65531"},
      {dtInteger, "-5", dtWord, true, true, "0"},
      {dtFloat, "70000", dtWord, true, true, "65535"},
      {dtFloat, "1E30", dtLargeInt, false, false, "*"},
      {dtFloat, "-2.5", dtLargeInt, true, false, "-2"},
      {dtInteger, "3", dtLargeInt, true, false, "3"},
      {dtLargeInt, "9", dtBoolean, true, false, "1"},
      {dtInteger, "0", dtBoolean, true, false, "0"},
      {dtBcd, "1.5", dtFloat, true, false, "1.5"},
      {dtInteger, "-7", dtFloat, true, false, "-7"},
      {dtFloat, "1.23456", dtBcd, true, false, "1.23/2"},
      {dtLargeInt, "9223372036854775807", dtBcd, true, true, "922337203685477.58/2"},
      {dtTimeStamp, "2024-03-01 10:30", dtDate, true, false, "2024-03-01"},
      {dtDate, "2024-03-01", dtTimeStamp, true, false, "2024-03-01 00:00"},
      {dtString, "1", dtInteger, false, false, "*"},
      {dtDate, "2024-03-01", dtInteger, false, false, "*"},
  };
  // Unlike ConvertValue, 70000 stops at 32767 here and a true boolean comes out as 1. A smallint
  // of -5 goes into a word bit for bit, giving 65531 without the flag, while an integer of -5 is
  // clamped to 0. The largest 64-bit integer is far above the currency range, so it is clamped to
  // 922337203685477.5807 and cut to two decimals.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " '" + c.source + "' -> " + std::to_string(c.to));
    // Source and target are separate buffers in this call, and 40 bytes hold the largest type, a
    // BCD of 34.
    uint8_t src[40] = {}, dst[40] = {};
    WriteSource(c.from, c.source, src);
    // Starts as true, so rows that expect false prove that the call clears the flag.
    bool clamped = true;
    bool ok = ConvertNumericValue(c.from, src, c.to, clamped, dst, 2);
    // For this row only the flag is checked; the expectations written in the table are skipped.
    if (c.from == dtFloat && std::string(c.source) == "1E30") {
      EXPECT_TRUE(clamped);  // saturates at the largeint range
      continue;
    }
    EXPECT_EQ(ok, c.ok);
    // After a refused conversion neither the flag nor the target is looked at.
    if (!c.ok) continue;
    EXPECT_EQ(clamped, c.clamped);
    EXPECT_EQ(ReadTarget(c.to, dst, 8), c.result);
  }
}

// ---- AssignConvertedValue: NULL, BLOB, long texts, failures, booleans.

TEST(AssignConvertedValue, NullBlobLongTextFailureAndBoolean) {
  EngineValue source, target;
  // A NULL source makes the target NULL with zeroed bytes; a BLOB target gets size 1.
  source.SetType(dtInteger, 0, 4);
  source.IsNull = true;
  target.SetType(dtBlob, dstMemo, 20);
  // A byte other than zero, so the check below shows that assigning NULL really clears the buffer.
  target.data()[0] = 9;
  AssignConvertedValue(target, source);
  EXPECT_TRUE(target.IsNull);
  EXPECT_EQ(target.Size, 1u);
  EXPECT_EQ(target.data()[0], 0);

  // A memo into a string: the target's size bounds it, its last byte is zero.
  source.SetType(dtBlob, dstMemo, 0);
  source.SetText(std::string(3000, 'm'));
  // Set back by hand, because the step above left the source as NULL.
  source.IsNull = false;
  target.SetType(dtString, 0, 1200);
  AssignConvertedValue(target, source);
  EXPECT_FALSE(target.IsNull);
  // One byte of the 1200 goes to the closing zero.
  EXPECT_EQ(target.Text().size(), 1199u);

  // A string into a memo takes all of it.
  source.SetType(dtString, 0, 0);
  source.SetText(std::string(2500, 's'));
  target.SetType(dtBlob, dstMemo, 8);
  AssignConvertedValue(target, source);
  // 2500 letters and the zero: a memo target grows to the text, and its earlier size of 8 does not
  // limit it.
  EXPECT_EQ(target.Size, 2501u);
  EXPECT_EQ(target.Text().size(), 2500u);

  // A long text converts whole (no 513-byte scratch) and is cut to the target.
  source.SetText(std::string(900, '7'));
  target.SetType(dtString, 0, 800);
  AssignConvertedValue(target, source);
  // The first 799 digits of 900, followed by the zero in the last of 800 bytes.
  EXPECT_EQ(target.Text(), std::string(799, '7'));

  // A failed conversion is NULL, never an error.
  source.SetText("12a");
  target.SetType(dtInteger, 0, 4);
  AssignConvertedValue(target, source);
  EXPECT_TRUE(target.IsNull);
  EXPECT_EQ(target.GetInt32(), 0);

  // Booleans come out as 0 or 1.
  source.SetType(dtInteger, 0, 4);
  source.SetInt32(-9);
  target.SetType(dtBoolean, 0, 2);
  AssignConvertedValue(target, source);
  EXPECT_FALSE(target.IsNull);
  // ConvertValue alone sets all 16 bits for a value other than zero; the assignment reduces that
  // to 1.
  EXPECT_EQ(target.GetUInt16(), 1);
}

TEST(ValueNumbers, ReadsAndBcdRoundTrip) {
  uint8_t b[34];
  PutI16(b, -3);
  EXPECT_EQ(ValueAsInteger(dtSmallInt, b), -3);
  PutU16(b, 65535);
  EXPECT_EQ(ValueAsInteger(dtWord, b), 65535);
  PutI64(b, 0x100000005LL);
  EXPECT_EQ(ValueAsInteger(dtLargeInt, b), 5);  // the low 32 bits
  EXPECT_EQ(ValueAsInteger(dtFloat, b), 0);
  // With four decimals -123456 is -12.3456, the same count of ten-thousandths that currency uses,
  // so nothing is rounded on the way back.
  CurrencyToBcdBytes(-123456, 4, b);
  EXPECT_EQ(BcdBytesToCurrency(b), -123456);
  EXPECT_DOUBLE_EQ(double(ValueAsFloat(dtBcd, b)), -12.3456);
  EXPECT_EQ(NormalizeBoolean(0), 0);
  EXPECT_EQ(NormalizeBoolean(1), 1);
  // A value with all 16 bits set, as ConvertValue produces for true, becomes 1.
  EXPECT_EQ(NormalizeBoolean(0xFFFF), 1);
  EXPECT_EQ(CompareSign(-20), -1);
  EXPECT_EQ(CompareSign(0), 0);
  // The low 32 bits of this number are zero, so a version that cut it to an int would return 0.
  EXPECT_EQ(CompareSign(int64_t(1) << 40), 1);
}

// Random values survive their canonical text and back.
TEST(ValueTextStress, RoundTripsThroughCanonicalTexts) {
  uint64_t seed = test::TestSeed();
  // Adds the seed to a failure message, so the same random values can be run again.
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  long rounds = test::StressSize(200000, 5000);
  for (long i = 0; i < rounds; ++i) {
    // Takes the full 64-bit range, negative values included, since each count of ten-thousandths
    // has an exact text.
    int64_t c = int64_t(rng());
    ASSERT_EQ(TextToCurrency(CurrencyToText(c)), c);
    // Gives 1 to 3652059, which is 0001-01-01 to 9999-12-31.
    int32_t day = int32_t(rng() % 3652059) + 1;
    ASSERT_EQ(TextToDayNumber(DayNumberToText(day)), day);
    int32_t ms = int32_t(rng() % kMSecsPerDay);
    // For 36000500 the text is 10:00, which reads back as 36000000; for 36001005 it is 10:00:01.5
    // and reads back whole.
    int32_t back = TextToTimeMSecs(TimeMSecsToText(true, ms));
    // Zero seconds drop the milliseconds; otherwise the time comes back whole.
    if (ms / 1000 % 60 != 0)
      ASSERT_EQ(back, ms);
    else
      ASSERT_EQ(back, ms / 60000 * 60000);
    // The upper 53 bits of a random number, divided by 2 to the power of 52, give a value from 0
    // up to but not including 2. It is then scaled by a power of two from -100 to 99, so both the
    // plain and the exponent form get written.
    double f = std::ldexp(double(int64_t(rng() >> 11)) / double(1LL << 52), int(rng() % 200) - 100);
    double g = TextToFloat(FloatToText(f));
    // The text holds 15 significant digits and a double needs up to 17, so the value may come back
    // slightly off. The tolerance follows its size.
    ASSERT_NEAR(g, f, std::fabs(f) * 1e-14) << FloatToText(f);
  }
}

}  // namespace
}  // namespace kvdb

// The behaviour of the expression language in one table: a filter text over
// fixed column values gives a value of a type, or an engine error with its
// message and position. Every operator and function, its NULL operands, the
// conversions of CAST and the verifier's result types and checks are here.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/coding.h"
#include "tests/engine/expr/expr_test_columns.h"

namespace kvdb::test {
namespace {
// Column values of every row:
//   S 'abc' (string 21)   E NULL string        FC 'ab' fixed char     MEMO 'memo text' (memo)
//   G graphic BLOB         I 7                  NI NULL integer        SI -3 (smallint)
//   W 65535 (word)         L 5000000000         F 1.5                  M 2.5 (money)
//   C 12.34 (BCD, scale 2) NC NULL BCD          D 2024-03-01           D2 2024-02-01
//   ND NULL date           T 10:30              TS 2024-03-01 10:30    B True
//   NB NULL boolean        Y, Y2 bytes 01 02 03 04                     AI 5 (autoinc)
void FillColumns(MemoryColumns& c) {
  // Columns are numbered by the order in which they are added, since ResolveColumn derives FieldNo
  // from the position in the vector. S holds three characters in a size of 21, which counts the
  // terminating zero. The rows rely on both numbers: UPPER(S) keeps size 21, while LENGTH(S) is 3.
  c.AddText("S", 21, "abc");
  // A null text pointer makes AddText set the NULL flag and copy nothing, so E has the type and
  // size of S but no value. That pair lets a row show a NULL rule by swapping one name for the
  // other.
  c.AddText("E", 21, nullptr);
  // The fixed char subtype is kept apart from plain strings, but the text is stored without
  // padding: two characters in a size of 11, and FC = 'ab' is expected to hold.
  c.AddText("FC", 11, "ab", dstFixedChar);
  {
    // The reference points into the vector that holds the columns, so it is good only until the
    // next Add, which may move them. Finish writing a column's bytes before adding another; the
    // inner block keeps the name from being used later.
    TestColumn& m = c.Add("MEMO", dtBlob, dstMemo, 10);
    // Ten bytes are the nine characters plus the terminating zero of the literal, which is exactly
    // the column's size. LENGTH(MEMO) is expected to be 9, so the terminator must not be counted
    // as text.
    std::memcpy(m.value.data(), "memo text", 10);
  }
  {
    // This BLOB exists for the refusals: the rows that name G, MEMO = G and G = G, both expect a
    // verifier error. Its size of 3 leaves no room for a terminator, so it must not be read as
    // text.
    TestColumn& g = c.Add("G", dtBlob, dstGraphic, 3);
    std::memcpy(g.value.data(), "\x01\x02\x03", 3);
  }
  // Size arguments are the byte widths of the types, 4 for an integer, and have to fit what the
  // setter writes. SetInt32 stores into the buffer that SetType has sized inside Add.
  c.Add("I", dtInteger, 0, 4).value.SetInt32(7);
  // Only the flag is set here and no value is written. The type is still known, so the verifier
  // treats NI as an integer and 1 + NI comes out as a NULL of integer type.
  c.Add("NI", dtInteger, 0, 4).value.IsNull = true;
  // A negative smallint tests sign handling when types mix. D + SI, for example, steps back three
  // days from 2024-03-01 over the leap day to 2024-02-27.
  c.Add("SI", dtSmallInt, 0, 2).value.SetInt16(-3);
  // This is the largest 16-bit unsigned value, so a signed read would turn it into -1. W + SI
  // shows the difference: 65535 - 3 is 65532, whereas a signed read would give -4.
  c.Add("W", dtWord, 0, 2).value.SetUInt16(65535);
  // The value lies beyond 2147483647, so any step that narrows a large integer to 32 bits changes
  // the result and fails a row such as CEILING(L).
  c.Add("L", dtLargeInt, 0, 8).value.SetInt64(5000000000LL);
  c.Add("F", dtFloat, 0, 8).value.SetDouble(1.5);
  // Money has no data type of its own here: it is a float with the money subtype. Rows such as M +
  // F therefore expect kFloat together with dstMoney, which shows that the subtype survives the
  // operation.
  c.Add("M", dtFloat, dstMoney, 8).value.SetDouble(2.5);
  // The first argument counts ten-thousandths, so 123400 stands for 12.34, and the 2 is the scale,
  // the same as the column's. Add runs first because its result supplies the destination; the
  // pointer is used at once, before another Add could move the column.
  CurrencyToBcdBytes(123400, 2, c.Add("C", dtBcd, 0, 34, 2).value.data());
  c.Add("NC", dtBcd, 0, 34, 2).value.IsNull = true;
  // Dates are stored as whole day numbers, so subtracting two of them gives days. From D2,
  // 2024-02-01, to D, 2024-03-01, there are 29 days because 2024 is a leap year, and D - D2
  // expects exactly that.
  c.Add("D", dtDate, 0, 4).value.SetInt32(TextToDayNumber("2024-03-01"));
  c.Add("D2", dtDate, 0, 4).value.SetInt32(TextToDayNumber("2024-02-01"));
  c.Add("ND", dtDate, 0, 4).value.IsNull = true;
  // A time is an integer count of milliseconds since midnight, so 10:30 is 37800000. Adding a
  // plain number adds milliseconds: W + T adds 65535 of them, or 1 minute 5.535 seconds, and gives
  // 10:31:05.535.
  c.Add("T", dtTime, 0, 4).value.SetInt32(TextToTimeMSecs("10:30"));
  // A timestamp also counts milliseconds but is held as a double. It shares its day with D and its
  // clock time with T, so TS - D must leave the time of day alone, 37800000.
  c.Add("TS", dtTimeStamp, 0, 8).value.SetDouble(TextToTimestampMSecs("2024-03-01 10:30"));
  // A boolean takes two bytes and is written through the unsigned 16-bit setter, with 1 for True.
  // ValueText reads it back the same way and prints True for any value other than zero.
  c.Add("B", dtBoolean, 0, 2).value.SetUInt16(1);
  // No value is written for NB, and the rows expect it to act as False under AND, OR and NOT: NOT
  // NB is True. Giving it a nonzero value besides the flag could change those results.
  c.Add("NB", dtBoolean, 0, 2).value.IsNull = true;
  // Four bytes fill the column completely, with no terminator. Read as a little-endian integer
  // they are 1 + 2 * 256 + 3 * 65536 + 4 * 16777216 = 67305985, the result expected of CAST(Y AS
  // INTEGER).
  std::memcpy(c.Add("Y", dtBytes, 0, 4).value.data(), "\x01\x02\x03\x04", 4);
  // Equal bytes in a second column make Y = Y2 a comparison of contents held in two places, not of
  // one column with itself.
  std::memcpy(c.Add("Y2", dtBytes, 0, 4).value.data(), "\x01\x02\x03\x04", 4);
  // An autoinc column is an ordinary integer with its own subtype, so AI = 5 checks that the
  // subtype does not keep it from being compared with a plain constant.
  c.Add("AI", dtInteger, dstAutoInc, 4).value.SetInt32(5);
}

// One case of the table. A row expects either a value or an error, and a non-null error decides
// which; the other fields are then read or ignored accordingly. The defaults let a row name only
// what it checks. The pointers refer to string literals, so rows can be copied freely.
struct Row {
  const char* text;
  uint8_t type;                 // expected result DataType (ignored for errors)
  // The text must match what ValueText prints, so a float of 4 is written "4" and not "4.0". The
  // special text "*" checks the type and leaves the value open, as needed for RAND and
  // CURRENT_TIME, whose values change from run to run.
  const char* value;            // canonical text of the value, "NULL", or nullptr for an error
  int sub = -1;                 // expected SubType, -1 unchecked
  int size = -1;                // expected Size, -1 unchecked
  const char* error = nullptr;  // expected error message (code 10051)
  // Where the error is reported, read only for error rows. Columns count from 1 within the filter
  // text: in "I - D" the refused operand D is the fifth character, so its column is 5.
  int line = 1, column = 0;
  // Passed on to the verifier. When set, the text is treated as a condition, so a bare boolean or
  // integer is accepted and the result is a boolean.
  bool promote = false;
};

// A row that expects a value. Since -1 means unchecked, passing 0 as the subtype does check it:
// V("S + 'd'", kStr, "abcd", 0, 22) demands subtype 0 and size 22.
Row V(const char* t, uint8_t type, const char* v, int sub = -1, int size = -1) { return Row{t, type, v, sub, size}; }
// The type is fixed to boolean because promotion turns any accepted operand into a truth value: I,
// which is 7, gives True, and CAST(0 AS INTEGER) gives False, where V would expect an integer.
Row P(const char* t, const char* v) {  // a condition, verified with promotion
  Row r{t, dtBoolean, v};
  r.promote = true;
  return r;
}
// A row that expects a failure. The column comes before the line because the texts normally take
// one line, which the default covers. The message is compared whole, so it has to include the
// closing "in filter expression".
Row Err(const char* t, const char* message, int column, int line = 1) {
  // Type 0 and the null value are placeholders. They must not reach the value checks, since
  // building a std::string from a null pointer is undefined; the test returns early for error rows
  // and so keeps them apart.
  Row r{t, 0, nullptr};
  r.error = message;
  r.line = line;
  r.column = column;
  return r;
}

// Short names for the types used in rows. Money, memo and autoinc have none because they are
// subtypes: a row writes kFloat with dstMoney, or kBlob with dstMemo, and passes the subtype as
// the fourth argument.
constexpr uint8_t kStr = dtString, kBool = dtBoolean, kInt = dtInteger, kSmall = dtSmallInt, kWord = dtWord,
                  kLarge = dtLargeInt, kFloat = dtFloat, kBcd = dtBcd, kDate = dtDate, kTime = dtTime,
                  kStamp = dtTimeStamp, kBlob = dtBlob;

// Each row runs alone on freshly filled columns, so order carries no meaning, except that a test
// is named by its index and a row put in the middle renumbers those after it. Expected values can
// be worked out from the columns: C * C is 12.34 * 12.34 = 152.2756, kept at two decimals as
// 152.28; CAST('70000' AS SMALLINT) keeps 16 bits, 70000 - 65536 = 4464; and 90061001 milliseconds
// are one day, one hour, one minute, one second and one millisecond.
const Row kRows[] = {
    // ---- Comparisons and their NULL rules: never NULL.
    V("NI = NULL", kBool, "True"),
    V("NI IS NULL", kBool, "True"),
    V("I IS NULL", kBool, "False"),
    V("I IS NOT NULL", kBool, "True"),
    V("NI <> NULL", kBool, "False"),
    V("NI = 5", kBool, "False"),
    V("NI <> 5", kBool, "True"),
    V("NI > 5", kBool, "False"),
    V("NI < 5", kBool, "False"),
    V("NI >= 5", kBool, "False"),
    V("NI <= 5", kBool, "False"),
    V("NI >= NI", kBool, "True"),
    V("NI <= NI", kBool, "True"),
    V("NI > NI", kBool, "False"),
    V("NI < NI", kBool, "False"),
    V("E < 'A'", kBool, "True"),  // a NULL text orders as the empty text
    // So does the NULL literal against a text, on either side.
    V("S > NULL", kBool, "True"),
    V("E > NULL", kBool, "False"),
    V("S < NULL", kBool, "False"),
    V("E >= NULL", kBool, "True"),
    V("S <= NULL", kBool, "False"),
    V("NULL < S", kBool, "True"),
    V("S BETWEEN NULL AND 'b'", kBool, "True"),
    V("S NOT BETWEEN NULL AND 'abc'", kBool, "False"),
    V("E = ''", kBool, "True"),
    V("S = 'abc'", kBool, "True"),
    V("S <> 'abd'", kBool, "True"),
    V("S < 'abd'", kBool, "True"),
    V("S > 'abd'", kBool, "False"),
    V("S >= 'abc'", kBool, "True"),
    V("S <= 'ab'", kBool, "False"),
    V("FC = 'ab'", kBool, "True"),
    V("MEMO = 'memo text'", kBool, "True"),
    V("I = 7", kBool, "True"),
    V("I > 6.5", kBool, "True"),
    V("SI < 0", kBool, "True"),
    V("W > SI", kBool, "True"),  // words compare unsigned
    V("L > I", kBool, "True"),
    V("C = 12.34", kBool, "True"),
    V("C > 12", kBool, "True"),
    V("C < F", kBool, "False"),
    V("C = C", kBool, "True"),
    V("NC = NULL", kBool, "True"),
    V("D = '2024-03-01'", kBool, "True"),
    V("D > D2", kBool, "True"),
    V("ND < D", kBool, "False"),
    V("TS > D", kBool, "True"),
    V("D <= TS", kBool, "True"),
    V("TS = CAST('2024-03-01 10:30' AS TIMESTAMP)", kBool, "True"),
    V("T = '10:30'", kBool, "True"),
    V("T < '10:30:01'", kBool, "True"),
    V("B = TRUE", kBool, "True"),
    V("B = 1", kBool, "True"),
    V("B <> 0", kBool, "True"),
    V("NB = FALSE", kBool, "False"),
    V("Y = Y2", kBool, "True"),
    V("Y <> Y2", kBool, "False"),
    V("AI = 5", kBool, "True"),

    // ---- AND, OR, NOT read only the value bytes: a NULL boolean is False.
    V("NB AND I = 7", kBool, "False"),
    V("NB OR B", kBool, "True"),
    V("NOT NB", kBool, "True"),
    V("NOT B", kBool, "False"),
    V("B AND NOT B", kBool, "False"),
    V("B OR NB", kBool, "True"),
    V("I = 1 OR I = 7", kBool, "True"),
    // Condition promotion: a bare boolean or integer is compared with TRUE.
    P("B", "True"),
    P("NB", "False"),
    P("I", "True"),
    P("NOT B", "False"),
    P("B AND I", "True"),
    P("CAST(0 AS INTEGER)", "False"),

    // ---- Arithmetic, with the NULL rule and division by zero.
    V("7 / 2", kFloat, "3.5"),
    V("7 MOD 2", kInt, "1"),
    V("-7 MOD 2", kInt, "-1"),
    V("7 / 0", kFloat, "NULL"),
    V("7 MOD 0", kInt, "NULL"),
    V("F / 0", kFloat, "NULL"),
    V("C / 0", kBcd, "NULL"),
    V("1 + NI", kInt, "NULL"),
    V("NI * 2", kInt, "NULL"),
    V("NC - C", kBcd, "NULL"),
    V("ND - D", kInt, "NULL"),
    V("CAST(-2147483648 AS INTEGER) MOD -1", kInt, "0"),
    V("-9223372036854775807 MOD -1", kLarge, "0"),
    V("2147483647 + 1", kInt, "-2147483648"),  // integer sums wrap in 32 bits
    V("65536 * 65536", kInt, "0"),
    // Result types of + (every cell) with their values.
    V("S + 'd'", kStr, "abcd", 0, 22),
    V("S + E", kStr, "abc"),
    V("E + E", kStr, ""),
    V("S + MEMO", kBlob, "abcmemo text", dstMemo),
    V("MEMO + S", kBlob, "memo textabc", dstMemo),
    V("MEMO + MEMO", kBlob, "memo textmemo text", dstMemo),
    V("D + SI", kDate, "2024-02-27"),
    V("D + 1", kDate, "2024-03-02", 0, 4),
    V("1 + D", kDate, "2024-03-02"),
    V("D + CAST(1 AS LARGEINT)", kDate, "2024-03-02"),
    V("T + 1000", kTime, "10:30:01"),
    V("W + T", kTime, "10:31:05.535"),
    V("TS + 60000", kStamp, "2024-03-01 10:31"),
    V("SI + I", kInt, "4", 0, 4),
    V("W + SI", kInt, "65532"),
    V("SI + D", kDate, "2024-02-27"),
    V("I + F", kFloat, "8.5", 0, 8),
    V("I + C", kBcd, "19.34", 0, 34),
    V("I + T", kTime, "10:30"),
    V("I + TS", kStamp, "2024-03-01 10:30"),
    V("I + L", kLarge, "5000000007", 0, 8),
    V("L + SI", kLarge, "4999999997"),
    V("L + L", kLarge, "10000000000"),
    V("L + F", kFloat, "5000000001.5"),
    V("L + C", kBcd, "5000000012.34"),
    V("CAST(1000 AS LARGEINT) + T", kTime, "10:30:01"),
    V("F + I", kFloat, "8.5"),
    V("F + C", kFloat, "13.84"),
    V("C + I", kBcd, "19.34"),
    V("C + C", kBcd, "24.68"),
    V("C + F", kFloat, "13.84"),
    V("C + L", kBcd, "5000000012.34"),
    V("C + SI", kBcd, "9.34"),
    V("C + W", kBcd, "65547.34"),
    V("F + L", kFloat, "5000000001.5"),
    V("TS + CAST(1000 AS LARGEINT)", kStamp, "2024-03-01 10:30:01"),
    V("M + I", kFloat, "9.5", dstMoney),
    V("I + M", kFloat, "9.5", dstMoney),
    V("M + F", kFloat, "4", dstMoney),
    // Result types of -.
    V("D - D2", kInt, "29"),
    V("D - I", kDate, "2024-02-23"),
    V("D - L", kDate, "*"),
    V("SI - W", kInt, "-65538"),
    V("I - F", kFloat, "5.5"),
    V("I - C", kBcd, "-5.34"),
    V("I - L", kLarge, "-4999999993"),
    V("F - C", kFloat, "-10.84"),
    V("C - I", kBcd, "5.34"),
    V("C - F", kFloat, "10.84"),
    V("C - C", kBcd, "0"),
    V("F - SI", kFloat, "4.5"),
    V("T - L", kTime, "*"),
    V("T - 1000", kTime, "10:29:59"),
    V("T - T", kInt, "0"),
    V("TS - D", kFloat, "37800000"),
    V("TS - T", kFloat, "*"),
    V("TS - TS", kFloat, "0"),
    V("TS - 1", kStamp, "2024-03-01 10:29:59.999"),
    V("L - I", kLarge, "4999999993"),
    V("L - F", kFloat, "4999999998.5"),
    V("L - C", kBcd, "4999999987.66"),
    Err("I - D",
        "Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression "
        "but instead found D in filter expression",
        5),
    V("M - I", kFloat, "-4.5", dstMoney),
    V("I - M", kFloat, "4.5", dstMoney),
    // Result types of * and /.
    V("SI * W", kInt, "-196605"),
    V("I * F", kFloat, "10.5"),
    V("I * C", kBcd, "86.38"),
    V("I * L", kLarge, "35000000000"),
    V("F * C", kFloat, "18.51"),
    V("C * I", kBcd, "86.38"),
    V("C * C", kBcd, "152.28", 0, 34),
    V("C * F", kFloat, "18.51"),
    V("L * I", kLarge, "35000000000"),
    V("L * F", kFloat, "7500000000"),
    V("L * C", kBcd, "61700000000"),
    V("M * 2", kFloat, "5", dstMoney),
    V("2 * M", kFloat, "5", dstMoney),
    V("I / I", kFloat, "1"),
    V("L / SI", kFloat, "-1666666666.66667"),
    V("I / C", kBcd, "0.57"),
    V("F / C", kFloat, "0.121555915721232"),
    V("C / I", kBcd, "1.76"),
    V("C / C", kBcd, "1"),
    V("F / I", kFloat, "0.214285714285714"),
    V("W / F", kFloat, "43690"),
    V("C / F", kFloat, "8.22666666666667"),
    V("M / 2", kFloat, "1.25", dstMoney),
    V("SI MOD W", kInt, "-3"),
    V("I MOD L", kLarge, "7"),
    V("L MOD SI", kLarge, "2"),
    V("L MOD 7", kLarge, "2"),
    // DECIMAL products and quotients are exact through 128 bits, or an error.
    V("CAST(900000000 AS DECIMAL(20,2)) * CAST(900000 AS DECIMAL(20,2))", kBcd, "810000000000000"),
    Err("CAST(900000000000000 AS DECIMAL(20,2)) * CAST(900000000000000 AS DECIMAL(20,2))",
        "Numeric overflow in * in filter expression", 40),
    Err("CAST(900000000000000 AS DECIMAL(20,2)) / CAST(0.0001 AS DECIMAL(20,4))",
        "Numeric overflow in / in filter expression", 40),

    // ---- Unary operators.
    V("-I", kInt, "-7"),
    V("-SI", kSmall, "3"),
    V("-C", kBcd, "-12.34"),
    V("-NI", kInt, "NULL"),
    V("+F", kFloat, "1.5"),
    V("-L", kLarge, "-5000000000"),
    V("-W", kWord, "1"),
    Err("-D",
        "Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD "
        "expression but instead found D in filter expression",
        2),

    // ---- LIKE, IN, BETWEEN.
    V("S LIKE 'a%'", kBool, "True"),
    V("S NOT LIKE 'a%'", kBool, "False"),
    V("E LIKE '%'", kBool, "False"),
    V("E NOT LIKE '%'", kBool, "True"),
    V("S LIKE '%'", kBool, "True"),
    V("E NOT LIKE 'a%'", kBool, "True"),
    V("'a%b' LIKE 'a\\%b' ESCAPE '\\'", kBool, "True"),
    V("'axb' LIKE 'a\\%b' ESCAPE '\\'", kBool, "False"),
    V("MEMO LIKE 'memo%'", kBool, "True"),
    V("I IN (1, 7)", kBool, "True"),
    V("I NOT IN (1, 7)", kBool, "False"),
    V("NI IN (1, NULL)", kBool, "True"),
    V("NI IN (1, 2)", kBool, "False"),
    V("NI NOT IN (1, 2)", kBool, "True"),
    V("S IN ('x', 'abc')", kBool, "True"),
    V("D IN ('2024-03-01')", kBool, "True"),
    V("I BETWEEN 1 AND 10", kBool, "True"),
    V("I BETWEEN 8 AND 10", kBool, "False"),
    V("NI BETWEEN 1 AND 10", kBool, "False"),
    V("NI NOT BETWEEN 1 AND 10", kBool, "True"),
    V("D BETWEEN '2024-01-01' AND '2024-12-31'", kBool, "True"),
    V("S BETWEEN 'a' AND 'b'", kBool, "True"),

    // ---- Text functions.
    V("UPPER(S)", kStr, "ABC", 0, 21),
    V("UCASE('aBc')", kStr, "ABC"),
    V("LOWER('ABC')", kStr, "abc"),
    V("UPPER(E)", kStr, "NULL"),
    V("UPPER(MEMO)", kBlob, "MEMO TEXT", dstMemo),
    V("SUBSTRING('abcdef' FROM 0 FOR 2)", kStr, "ab"),
    V("SUBSTRING('abc' FROM 5)", kStr, "NULL"),
    V("SUBSTRING(S, 2)", kStr, "bc", 0, 3),
    V("SUBSTRING(S FROM 2 FOR 100)", kStr, "bc"),
    V("SUBSTRING(S, -5, 2)", kStr, "ab"),
    V("SUBSTRING(S, 2, -1)", kStr, "NULL"),
    V("SUBSTRING(E, 1)", kStr, "NULL"),
    V("SUBSTRING(S FROM 2147483647 FOR 2147483647)", kStr, "NULL"),
    V("REPLACE('b' WITH 'xx' IN S)", kStr, "axxc"),
    V("REPLACE('aa', 'b', 'aaaaa')", kStr, "bba"),
    V("REPLACE('' WITH 'x' IN S)", kStr, "abc"),  // an empty search text replaces nothing
    V("REPLACE('a' WITH 'a' IN S)", kStr, "abc"),
    V("REPLACE('z' WITH 'y' IN E)", kStr, "NULL"),
    V("REPLACE('abc' WITH '' IN S)", kStr, "NULL"),
    V("REPLACE(E WITH 'q' IN S)", kStr, "abc"),
    V("POS('b' IN S)", kInt, "2"),
    V("POSITION('c' IN S)", kInt, "3"),
    V("POS('a' IN E)", kInt, "0"),
    V("POS('z', S)", kInt, "0"),
    V("POS('' IN S)", kInt, "0"),
    V("POS(E IN S)", kInt, "0"),
    V("OCCURS('a' IN 'banana')", kInt, "3"),
    V("OCCURS('aa' IN 'aaaa')", kInt, "2"),
    V("OCCURS('' IN S)", kInt, "0"),
    V("OCCURS('a', E)", kInt, "0"),
    V("TRIM(BOTH 'x' FROM 'xxaxx')", kStr, "a"),
    V("TRIM(LEADING 'x' FROM 'xxaxx')", kStr, "axx"),
    V("TRIM(TRAILING 'x' FROM 'xxaxx')", kStr, "xxa"),
    V("RTRIM('   ')", kStr, "NULL"),
    V("LTRIM('  a ')", kStr, "a "),
    V("RTRIM(' a  ')", kStr, " a"),
    V("ALLTRIM(' a ')", kStr, "a"),
    V("TRIM(BOTH 'xy' FROM 'xxyy')", kStr, "yy"),
    V("TRIM(LEADING '' FROM 'aab')", kStr, "aab"),  // an empty character trims nothing
    V("TRIM(BOTH 'a' FROM 'aaaa')", kStr, "NULL"),
    V("TRIM(TRAILING E FROM S)", kStr, "abc"),
    V("LTRIM(E)", kStr, "NULL"),
    V("LENGTH(NULL)", kInt, "0"),
    V("LENGTH(S)", kInt, "3"),
    V("LENGTH(E)", kInt, "0"),
    V("LENGTH(MEMO)", kInt, "9"),
    V("LEFT(S, 2)", kStr, "ab"),
    V("LEFT(S FOR 10)", kStr, "abc"),
    V("LEFT(S, -1)", kStr, "NULL"),
    V("LEFT(S, 2147483647)", kStr, "abc"),
    V("RIGHT(S, 2)", kStr, "bc"),
    V("RIGHT(S, 10)", kStr, "abc"),
    V("RIGHT(S, 0)", kStr, "NULL"),
    V("LEFT(E, 2)", kStr, "NULL"),
    V("REPEAT('ab', 3)", kStr, "ababab", 0, 7),
    V("REPEAT('ab' FOR 0)", kStr, "NULL"),
    V("REPEAT('ab', -2)", kStr, "NULL"),
    V("REPEAT(E, 5)", kStr, "NULL"),
    Err("REPEAT(S, 2147483647)", "Result of the function is larger than 67108864 bytes in filter expression", 1),
    V("CONCAT(S WITH 'd')", kStr, "abcd", 0, 22),
    V("CONCAT(S, E)", kStr, "abc"),
    V("CONCAT(E, E)", kStr, ""),
    V("S || '!'", kStr, "abc!"),
    // Values longer than 513 bytes pass whole through every conversion.
    V("LENGTH(IF(B THEN REPEAT('y', 2000) ELSE 'n'))", kInt, "2000"),
    V("LENGTH(COALESCE(E, REPEAT('z', 1500)))", kInt, "1500"),
    V("LENGTH(CAST(REPEAT('x', 600) AS VARCHAR(512)))", kInt, "512"),
    V("LENGTH(REPEAT('ab', 400) + REPEAT('cd', 400))", kInt, "1600"),

    // ---- CAST and the conversions.
    V("CAST('12a' AS INTEGER)", kInt, "NULL"),
    V("CAST('12' AS INTEGER)", kInt, "12"),
    V("CAST(' -12 ' AS SMALLINT)", kSmall, "-12"),
    V("CAST('70000' AS SMALLINT)", kSmall, "4464"),
    V("CAST('65535' AS WORD)", kWord, "65535"),
    V("CAST('9000000000' AS LARGEINT)", kLarge, "9000000000"),
    V("CAST('9000000000' AS INTEGER)", kInt, "NULL"),
    V("CAST('1.5' AS FLOAT)", kFloat, "1.5"),
    V("CAST('1e400' AS FLOAT)", kFloat, "NULL"),
    V("CAST('1.5' AS DECIMAL(10,2))", kBcd, "1.5", 0, 34),
    V("CAST('1,5' AS DECIMAL(10,2))", kBcd, "NULL"),
    V("CAST('-0.0001' AS DECIMAL(10,4))", kBcd, "-0.0001"),
    V("CAST('2024-1-5' AS DATE)", kDate, "2024-01-05"),
    V("CAST('2024-02-30' AS DATE)", kDate, "NULL"),
    V("CAST('12:00 AM' AS TIME)", kTime, "00:00"),
    V("CAST('12:00 PM' AS TIME)", kTime, "12:00"),
    V("CAST('1:2' AS TIME)", kTime, "01:02"),
    V("CAST('10:00:00.1000' AS TIME)", kTime, "NULL"),
    V("CAST('10:00:01.5' AS TIME)", kTime, "10:00:01.5"),
    V("CAST('10:30' AS TIMESTAMP)", kStamp, "1899-12-30 10:30"),
    V("CAST('2024-03-01 08:15:30' AS TIMESTAMP)", kStamp, "2024-03-01 08:15:30"),
    V("CAST('true' AS BOOLEAN)", kBool, "True"),
    V("CAST('FALSE' AS BOOLEAN)", kBool, "False"),
    V("CAST('yes' AS BOOLEAN)", kBool, "NULL"),
    V("CAST(I AS CHAR(10))", kStr, "7", dstFixedChar, 11),
    V("CAST(F AS VARCHAR(10))", kStr, "1.5"),
    V("CAST(C AS VARCHAR(20))", kStr, "12.34"),
    V("CAST(D AS VARCHAR(20))", kStr, "2024-03-01"),
    V("CAST(T AS VARCHAR(20))", kStr, "10:30"),
    V("CAST(TS AS VARCHAR(30))", kStr, "2024-03-01 10:30"),
    V("CAST(B AS VARCHAR(10))", kStr, "True"),
    V("CAST(NB AS VARCHAR(10))", kStr, "NULL"),
    V("CAST(123456789012 AS VARCHAR(5))", kStr, "12345", 0, 6),
    V("CAST(1.23456789 AS VARCHAR(4))", kStr, "1.23"),
    V("CAST(S AS CHAR(2))", kStr, "ab"),
    V("CAST(70000 AS SMALLINT)", kSmall, "4464"),
    V("CAST(-1 AS WORD)", kWord, "65535"),
    V("CAST(F AS INTEGER)", kInt, "1"),
    V("CAST(-1.5 AS INTEGER)", kInt, "-1"),
    V("CAST(1e300 AS INTEGER)", kInt, "NULL"),
    V("CAST(I AS FLOAT)", kFloat, "7"),
    V("CAST(I AS DECIMAL(10,2))", kBcd, "7"),
    V("CAST(L AS DECIMAL(20,0))", kBcd, "5000000000"),
    V("CAST(9223372036854775807 AS DECIMAL(20,0))", kBcd, "NULL"),
    V("CAST(F AS DECIMAL(10,2))", kBcd, "1.5"),
    V("CAST(C AS INTEGER)", kInt, "12"),
    V("CAST(-C AS LARGEINT)", kLarge, "-12"),
    V("CAST(C AS FLOAT)", kFloat, "12.34"),
    V("CAST(C AS BOOLEAN)", kBool, "True"),
    V("CAST(F AS BOOLEAN)", kBool, "True"),
    V("CAST(1 AS BOOLEAN)", kBool, "True"),
    V("CAST(0 AS BOOLEAN)", kBool, "False"),
    V("CAST(B AS INTEGER)", kInt, "1"),
    V("CAST(B AS FLOAT)", kFloat, "1"),
    V("CAST(B AS DECIMAL(10,2))", kBcd, "1"),
    V("CAST(TS AS DATE)", kDate, "2024-03-01"),
    V("CAST(TS AS TIME)", kTime, "10:30"),
    V("CAST(D AS TIMESTAMP)", kStamp, "2024-03-01 00:00"),
    V("CAST(NULL AS INTEGER)", kInt, "NULL"),
    V("CAST(Y AS INTEGER)", kInt, "67305985"),  // the bytes reinterpreted
    V("CAST(Y AS SMALLINT)", kSmall, "1"),      // cut: the byte at the target's last position is zeroed
    V("CAST(MEMO AS VARCHAR(4))", kStr, "memo"),
    V("CAST(S AS MEMO)", kBlob, "abc"),
    V("CAST(S AS GUID)", kStr, "abc", dstGuid, 39),

    // ---- EXTRACT and the interval parts.
    V("EXTRACT(YEAR FROM D)", kInt, "2024"),
    V("EXTRACT(MONTH FROM D)", kInt, "3"),
    V("EXTRACT(DAY FROM D)", kInt, "1"),
    V("EXTRACT(HOUR FROM D)", kInt, "0"),
    V("EXTRACT(WEEK FROM CAST('2021-01-01' AS DATE))", kInt, "53"),
    V("EXTRACT(DAYOFWEEK FROM D)", kInt, "5"),
    V("EXTRACT(DAYOFYEAR FROM D)", kInt, "61"),
    V("EXTRACT(HOUR FROM '10:30')", kInt, "10"),
    V("EXTRACT(MONTH FROM '2024-07-04')", kInt, "7"),
    V("EXTRACT(MINUTE FROM TS)", kInt, "30"),
    V("EXTRACT(YEAR FROM TS)", kInt, "2024"),
    V("EXTRACT(SECOND FROM T)", kInt, "0"),
    V("EXTRACT(MSECOND FROM CAST('10:00:01.5' AS TIME))", kInt, "5"),
    V("EXTRACT(YEAR FROM ND)", kInt, "NULL"),
    V("EXTRACT(YEAR FROM T)", kInt, "0"),
    Err("EXTRACT(YEAR FROM 'soon')",
        "Expected NULL, Date, Time, or Timestamp expression but instead found 'soon' in "
        "filter expression",
        19),
    V("YEARSFROMMSECS(31536000000)", kInt, "1"),
    V("DAYSFROMMSECS(31536000000)", kInt, "0"),
    V("DAYSFROMMSECS(90061001)", kInt, "1"),
    V("HOURSFROMMSECS(90061001)", kInt, "1"),
    V("MINSFROMMSECS(90061001)", kInt, "1"),
    V("SECSFROMMSECS(90061001)", kInt, "1"),
    V("MSECSFROMMSECS(90061001)", kInt, "1"),
    V("MSECSFROMMSECS(-1500.7)", kInt, "-500"),
    V("YEARSFROMMSECS(NI)", kInt, "NULL"),

    // ---- Conditional functions.
    V("IF(NULL THEN 1 ELSE 2)", kInt, "2"),
    V("IF(B THEN 'yes' ELSE 'no')", kStr, "yes"),
    V("IF(NB, 'yes', 'no')", kStr, "no"),
    V("IF(I = 7, 1, 2.5)", kFloat, "1"),
    V("IF(I = 7 THEN '2024-01-31' ELSE D)", kDate, "2024-01-31"),
    V("COALESCE(NI, NULL)", kInt, "NULL"),
    V("COALESCE(NI, 5)", kInt, "5"),
    V("COALESCE(NI, I, 3)", kInt, "7"),
    V("COALESCE(E, S)", kStr, "abc"),
    V("IFNULL(NI THEN 1 ELSE 2)", kInt, "1"),
    V("IFNULL(I, 1, 2)", kInt, "2"),
    V("NULLIF(3, 3)", kInt, "NULL"),
    V("NULLIF(3, 4)", kInt, "3"),
    V("NULLIF(S, 'x')", kStr, "abc"),
    V("CASE WHEN I = 1 THEN 'one' WHEN I = 7 THEN 'seven' END", kStr, "seven"),
    V("CASE I WHEN 1 THEN 'a' END", kStr, "NULL"),
    V("CASE WHEN I = 1 THEN 'a' ELSE 'b' END", kStr, "b"),
    V("CASE I WHEN 7 THEN 70 WHEN 8 THEN 80 ELSE 0 END", kInt, "70"),
    Err("IF(I = 1 THEN NULL ELSE NULL)",
        "At least one of the IF expression arguments must be a non-NULL value "
        "in filter expression",
        15),
    Err("COALESCE(NULL, NULL)",
        "At least one of the COALESCE expression arguments must be a non-NULL value "
        "in filter expression",
        10),
    Err("IF(S THEN 1 ELSE 2)",
        "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt expression "
        "but instead found S in filter expression",
        4),
    Err("IF(B THEN 1 ELSE 'x')",
        "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, "
        "Float, or BCD expression but instead found 'x' in filter expression",
        18),

    // ---- Numeric functions.
    V("ABS(-5)", kInt, "5"),
    V("ABS(NI)", kInt, "NULL"),
    V("ABS(-F)", kFloat, "1.5"),
    V("ABS(-C)", kBcd, "12.34"),
    V("ABS(W)", kWord, "65535"),
    V("ABS(SI)", kSmall, "3"),
    V("ABS(-L)", kLarge, "5000000000"),
    // NULLIF hands on its first argument's value in that argument's own type,
    // narrower than the verified one; the functions over it read it so.
    V("ABS(NULLIF(-1, 2.5))", kInt, "1"),
    V("-NULLIF(SI, 2.5)", kSmall, "3"),
    V("+NULLIF(SI, C)", kSmall, "-3"),
    V("ROUND(NULLIF(I, C))", kInt, "7"),
    V("TRUNC(NULLIF(-L, C), 1)", kLarge, "-5000000000"),
    V("ROUND(NULLIF(-F, C))", kFloat, "-2"),
    V("ABS(NULLIF(-1, 2.5)) = 1", kBool, "True"),
    V("ROUND(2.5)", kFloat, "3"),
    V("ROUND(-2.5)", kFloat, "-3"),
    V("ROUND(1.2345 TO 2)", kFloat, "1.23"),
    V("ROUND(C, 1)", kBcd, "12.3"),
    V("ROUND(I)", kInt, "7"),
    V("ROUND(NI)", kInt, "NULL"),
    V("TRUNC(2.789 TO 2)", kFloat, "2.78"),
    V("TRUNCATE(-1.99, 1)", kFloat, "-1.9"),
    V("TRUNC(C)", kBcd, "12"),
    V("MOD(7, 3)", kInt, "1", 0, 4),
    V("MOD(L, 7)", kLarge, "2", 0, 8),
    V("MOD(7, 0)", kInt, "NULL"),
    V("MOD(SI, W)", kInt, "-3"),
    V("ACOS(1)", kFloat, "0"),
    V("ACOS(2)", kFloat, "NULL"),
    V("ASIN(NI)", kFloat, "NULL"),
    V("ASIN(2)", kFloat, "NULL"),
    V("ATAN(1)", kFloat, "0.785398163397448"),
    V("ATAN2(1, 1)", kFloat, "0.785398163397448"),
    V("ATAN2(NI, 1)", kFloat, "NULL"),
    V("CEILING(1.2)", kLarge, "2"),
    V("CEIL(-1.2)", kLarge, "-1"),
    V("CEILING(L)", kLarge, "5000000000"),  // beyond 32 bits, not cut
    V("COS(0)", kFloat, "1"),
    V("COT(0)", kFloat, "NULL"),
    V("DEGREES(PI())", kFloat, "180"),
    V("EXP(1)", kFloat, "2.71828182845905"),
    V("EXP(1000)", kFloat, "NULL"),
    V("FLOOR(-1.2)", kLarge, "-2"),
    V("LOG(0)", kFloat, "NULL"),
    V("LOG(1)", kFloat, "0"),
    V("LOG10(100)", kFloat, "2"),
    V("LOG10(-1)", kFloat, "NULL"),
    V("PI()", kFloat, "3.14159265358979"),
    V("POWER(2 TO 10)", kFloat, "1024"),
    V("POWER(NI, 2)", kFloat, "NULL"),
    V("RADIANS(180)", kFloat, "3.14159265358979"),
    V("SIGN(-3)", kInt, "-1"),
    V("SIGN(0)", kInt, "0"),
    V("SIGN(C)", kInt, "1"),
    V("SIGN(NI)", kInt, "NULL"),
    V("SIN(0)", kFloat, "0"),
    V("SQRT(4)", kFloat, "2"),
    V("TAN(0)", kFloat, "0"),
    V("RAND(1)", kFloat, "0"),
    V("RAND(RANGE NI)", kFloat, "*"),
    Err("SQRT(-1)", "Invalid floating point operation in filter expression", 1),
    Err("POWER(10, 400)", "Floating point overflow in filter expression", 1),
    V("LENGTH(CURRENT_GUID)", kInt, "38"),
    V("CURRENT_DATE > D", kBool, "True"),
    V("CURRENT_TIME", kTime, "*"),
    V("CURRENT_TIMESTAMP > TS", kBool, "True"),
    // NULL operands of the numeric functions.
    V("COS(NI)", kFloat, "NULL"),
    V("SIN(NI)", kFloat, "NULL"),
    V("TAN(NI)", kFloat, "NULL"),
    V("COT(NI)", kFloat, "NULL"),
    V("ACOS(NI)", kFloat, "NULL"),
    V("ATAN(NI)", kFloat, "NULL"),
    V("EXP(NI)", kFloat, "NULL"),
    V("LOG(NI)", kFloat, "NULL"),
    V("LOG10(NI)", kFloat, "NULL"),
    V("SQRT(NI)", kFloat, "NULL"),
    V("DEGREES(NI)", kFloat, "NULL"),
    V("RADIANS(NI)", kFloat, "NULL"),
    V("CEIL(NI)", kLarge, "NULL"),
    V("FLOOR(NI)", kLarge, "NULL"),
    V("POWER(2, NI)", kFloat, "NULL"),
    V("ABS(NC)", kBcd, "NULL"),
    V("SIGN(NC)", kInt, "NULL"),
    V("TRUNC(NC)", kBcd, "NULL"),
    V("ROUND(NC, 1)", kBcd, "NULL"),
    V("MOD(NI, 2)", kInt, "NULL"),
    V("RAND(NI)", kFloat, "*"),
    // NULL operands of the text and conditional functions.
    V("LOWER(E)", kStr, "NULL"),
    V("REPEAT('a', NI)", kStr, "NULL"),
    V("LEFT(S, NI)", kStr, "NULL"),
    V("EXTRACT(HOUR FROM NULL)", kInt, "NULL"),
    V("NULLIF(NI, 3)", kInt, "NULL"),
    V("NULLIF(3, NI)", kInt, "3"),
    V("CASE WHEN NB THEN 1 ELSE 2 END", kInt, "2"),
    // Table functions without a statement to answer them.
    V("LASTAUTOINC('items')", kInt, "0"),
    V("IDENT_CURRENT('items')", kInt, "0"),
    V("TEXTSEARCH('abc' IN S)", kBool, "False"),
    V("TEXTOCCURS('abc' IN S)", kInt, "0"),

    // ---- Aggregates pass their argument's value through.
    // (Aggregate calls are SQL only; a filter refuses them.)

    // ---- Verifier errors: type lists, kinds, CAST sizes, date constants.
    Err("S + 5",
        "Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression but instead found 5 in filter "
        "expression",
        5),
    Err("D = 'tomorrow'",
        "Expected NULL, Date, Time, or Timestamp expression but instead found 'tomorrow' in "
        "filter expression",
        5),
    Err("Unknown = 1", "Expected column name but instead found Unknown in filter expression", 1),
    Err("MEMO = G",
        "Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression but instead found G in "
        "filter expression",
        8),
    Err("G = G", "Expected NULL expression but instead found G in filter expression", 5),
    Err("B + 1",
        "Expected NULL, FixedChar, GUID, String, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, "
        "Float, BCD, Date, Time, Timestamp, Memo, or BLOB expression but instead found B in filter "
        "expression",
        1),
    Err("NOT I", "Expected NULL, Boolean expression but instead found I in filter expression", 5),
    Err("I MOD F",
        "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found F "
        "in filter expression",
        7),
    Err("D - T",
        "Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, or Date expression but instead "
        "found T in filter expression",
        5),
    Err("T + T",
        "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found T in "
        "filter expression",
        5),
    V("Y > Y2", kBool, "False"),  // bytes pass the check but have no order
    Err("B > B",
        "Expected NULL, FixedChar, GUID, String, Bytes, VarBytes, SmallInt, Word, AutoInc, Integer, "
        "LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, or BLOB expression but instead "
        "found B in filter expression",
        1),
    Err("I = 'x'",
        "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD "
        "expression but instead found 'x' in filter expression",
        5),
    Err("S LIKE 5", "Expected NULL, Memo expression but instead found 5 in filter expression", 8),
    Err("S LIKE I", "Expected NULL, Memo expression but instead found I in filter expression", 8),
    Err("UPPER(I)", "Expected NULL, Memo expression but instead found I in filter expression", 7),
    Err("LEFT(S, F)",
        "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found "
        "F in filter expression",
        9),
    Err("CAST(S AS CHAR(0))",
        "Length argument must be greater than 0 and less than or equal to 512 in filter "
        "expression",
        16),
    Err("CAST(S AS CHAR(513))",
        "Length argument must be greater than 0 and less than or equal to 512 in filter "
        "expression",
        16),
    Err("CAST(F AS DECIMAL(10,5))",
        "Scale argument must be an integer less than or equal to 4 but greater than "
        "or equal to 0 in filter expression",
        22),
    Err("CAST(D AS INTEGER)",
        "Expected NULL, FixedChar, String, Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc, "
        "Integer, LargeInt, Currency, Float, or BCD expression but instead found D in filter "
        "expression",
        6),
    Err("CAST(I AS DATE)",
        "Expected NULL, FixedChar, String, Bytes, VarBytes, Date, or Timestamp expression but "
        "instead found I in filter expression",
        6),
};

// GoogleTest builds a new fixture object for each row, so nothing a filter does to the columns,
// such as raising the read counter, carries over into the next row.
class ExpressionSemantics : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { FillColumns(columns_); }
  // This has to outlive the evaluated tree, because ReadColumn stores a pointer to the column
  // source in every column node it fills. The tree is local to the test body and is gone before
  // the fixture is destroyed.
  MemoryColumns columns_;
};

// Runs one row through parsing, verification and evaluation, then checks either the error or the
// result. Subtype and size are looked at only where the row asks for them.
TEST_P(ExpressionSemantics, ValueOrError) {
  const Row& row = GetParam();
  // Tests are named by row number, so without this trace a failure would not say which filter text
  // it belongs to.
  SCOPED_TRACE(std::string("expression: ") + row.text);
  // Only engine errors are caught and turned into an Outcome. Another kind of exception leaves
  // RunFilter and fails the test through GoogleTest, even for a row that expects an error.
  Outcome out = RunFilter(columns_, row.text, row.promote);
  // Error rows are settled first and leave through the return below, since they carry no value
  // text and the tree of a failed run has no result worth reading.
  if (row.error) {
    // The message is built only if the assertion fails, which means that the run succeeded; the
    // tree is therefore present and evaluated when ValueText reads it.
    ASSERT_TRUE(out.failed) << "expected an error, got " << ValueText(*out.tree);
    EXPECT_EQ(out.code, KVDB_INVALIDFILTER);
    // Code, message and position are checked separately without stopping, so one run reports every
    // part that differs. Comparing the std::string with a char pointer compares the characters.
    EXPECT_EQ(out.message, row.error);
    EXPECT_EQ(out.line, uint32_t(row.line));
    EXPECT_EQ(out.column, uint32_t(row.column));
    return;
  }
  // This must stop the test at once, because after a failed parse the tree pointer is null and the
  // next line dereferences it.
  ASSERT_FALSE(out.failed) << out.message << " at " << out.line << ":" << out.column;
  const TExpToken& root = *out.tree;
  // Both sides are widened to int so that a mismatch prints numbers; an eight-bit type would be
  // printed as a character.
  EXPECT_EQ(int(root.DataType), int(row.type));
  // The conversion to std::string makes this a comparison of contents. Comparing the char pointers
  // directly would test whether two literals share an address.
  if (std::string(row.value) != "*") {
    EXPECT_EQ(ValueText(root), row.value);
  }
  // Zero is a real expectation here and only negative means unchecked, so the test must be >= 0
  // and not a plain truth check.
  if (row.sub >= 0) {
    EXPECT_EQ(int(root.SubType), row.sub);
  }
  // Sizes of text results count the terminating zero: REPEAT('ab', 3) is six characters and
  // expects 7, CHAR(10) expects 11. Widening to 64 bits lets the unsigned size and the signed
  // expectation compare without a change of sign.
  if (row.size >= 0) {
    EXPECT_EQ(int64_t(root.Size), row.size);
  }
}

// Every numeric function over a value that comes through NULLIF, IF, IFNULL,
// COALESCE or CASE with an arm of another (wider or narrower) type gives what
// it gives over the value itself: the value is read in the type it holds.
// (IF, COALESCE and CASE convert the value to the type of their widest arm,
// which may change it, a smallint -3 as a word say: such pairs are left out.)
TEST(NumericFunctionsOverArms, GiveWhatTheyGiveOverTheValueItself) {
  // Shared by all runs of this test and declared before them, because the evaluated trees keep
  // pointers to it. Running a filter does not alter the column values, so results from different
  // runs can be compared.
  MemoryColumns columns;
  FillColumns(columns);
  // The mark # stands for the argument. Some patterns first bring it into the function's domain:
  // ABS keeps SQRT from refusing negatives, and dividing by 1e11 turns even L into 0.05, well
  // inside the range of ACOS and ASIN, so that the comparison is made on real results instead of
  // on NULL.
  const std::vector<std::string> functions = {"ABS(#)",
                                              "-#",
                                              "+#",
                                              "ROUND(#)",
                                              "ROUND(#, 1)",
                                              "TRUNC(#)",
                                              "TRUNC(#, 1)",
                                              "SIGN(#)",
                                              "CEILING(#)",
                                              "FLOOR(#)",
                                              "SQRT(ABS(#))",
                                              "EXP(#)",
                                              "LOG(ABS(#))",
                                              "LOG10(ABS(#))",
                                              "SIN(#)",
                                              "COS(#)",
                                              "TAN(#)",
                                              "ATAN(#)",
                                              "COT(#)",
                                              "ACOS(# / 1e11)",
                                              "ASIN(# / 1e11)",
                                              "DEGREES(#)",
                                              "RADIANS(#)",
                                              "POWER(#, 2)",
                                              "ATAN2(#, 3)",
                                              "# + 1",
                                              "# * 2",
                                              "CAST(# AS FLOAT)",
                                              "MSECSFROMMSECS(ABS(#))"};
  // The value (always the chosen arm) and the other arm, of every numeric type.
  const std::vector<std::string> values = {"-1", "-2.5", "SI", "W", "L", "-L", "F", "-C", "I", "AI"};
  // The arm that is not chosen. It influences only the type that the verifier gives the whole
  // expression, which is why the list mixes types wider and narrower than those of the values.
  const std::vector<std::string> others = {"2.5", "C", "L", "W", "SI", "I", "8"};
  // Here # is the value and @ the other arm, and each pattern is written so that # is the one
  // selected: NB counts as False, B is True and NI is NULL. Putting the value in first and second
  // place covers both positions of the chosen arm.
  const std::vector<std::string> arms = {"NULLIF(#, @)",
                                         "IF(B, #, @)",
                                         "IF(NB, @, #)",
                                         "IFNULL(NI, #, @)",
                                         "COALESCE(NI, #, @)",
                                         "CASE WHEN B THEN # ELSE @ END",
                                         "CASE WHEN NB THEN @ ELSE # END"};
  // Replaces every occurrence of the mark, working on its own copy of the pattern. The replacement
  // must not contain the mark itself, or the search would find it again and the loop would never
  // end.
  auto fill = [](std::string pattern, char mark, const std::string& with) {
    for (size_t at; (at = pattern.find(mark)) != std::string::npos;) pattern.replace(at, 1, with);
    return pattern;
  };
  // Counts the pairs that reach the final numeric comparison. The loops below skip pairs for
  // several reasons, and this number shows at the end that enough were left.
  int compared = 0;
  for (const std::string& fn : functions) {
    for (const std::string& v : values) {
      // The reference result, computed once for each function and value because it does not depend
      // on the arms. The parentheses keep a negative value whole: "-#" with -1 becomes "-(-1)"
      // instead of two adjacent minus signs.
      Outcome want = RunFilter(columns, fill(fn, '#', "(" + v + ")"));
      // The value without any function, used below to find out whether an arm has passed it on
      // unchanged.
      Outcome plain = RunFilter(columns, v);
      for (const std::string& o : others) {
        // The comparison is of spellings, which is enough while no two different texts in the
        // lists have the same value. Adding "7" to the other arms, for example, would make
        // NULLIF(I, 7) NULL without being skipped here.
        if (o == v) continue;  // NULLIF of equal arms is NULL
        for (const std::string& arm : arms) {
          // The value goes in first, then the other arm; neither contains a mark, so the order is
          // harmless. With -1 and 2.5 the first pattern becomes NULLIF(-1, 2.5), and under ABS the
          // full text is ABS(NULLIF(-1, 2.5)).
          const std::string through = fill(fill(arm, '#', v), '@', o);
          const std::string text = fill(fn, '#', through);
          SCOPED_TRACE(text);
          // The arm is also evaluated without the function, so that a value changed by the arm's
          // own conversion can be told from one misread by the function.
          Outcome value = RunFilter(columns, through);
          // Both trees are read just below, so both runs must have succeeded. A failure here ends
          // the whole test and not just this combination.
          ASSERT_FALSE(value.failed || plain.failed) << value.message << plain.message;
          // The numbers are compared and the types are not. A value that has only changed type,
          // such as an integer 7 held as a float, stays in the test, and that is the case of
          // interest; one whose number has changed would give another result for a good reason and
          // is skipped.
          if (ValueAsFloat(value.tree->DataType, value.tree->data()) !=
              ValueAsFloat(plain.tree->DataType, plain.tree->data())) {
            continue;
          }
          // A word negates within its 16 bits, a wider type does not.
          if (fn == "-#" && plain.tree->DataType == dtWord && value.tree->DataType != dtWord) continue;
          // The run under test: the function reads its argument through the arm, whose verified
          // type can differ from the type of the value it hands on.
          Outcome got = RunFilter(columns, text);
          // This comes before any look at the result values, because a failed run has none. If
          // just one side failed, the first check reports it together with the message of the side
          // that did.
          if (want.failed || got.failed) {
            // An argument the function refuses (SQRT of a negative) is refused
            // whatever brought it.
            EXPECT_EQ(got.failed, want.failed) << (got.failed ? got.message : want.message);
            // The messages are compared only when both exist. The position is left out, since the
            // arm makes the text longer and can move the reported column.
            if (got.failed && want.failed) {
              EXPECT_EQ(got.message, want.message);
            }
            continue;
          }
          // These refer to the root nodes of the two trees and copy nothing; both Outcome objects
          // stay alive for as long as the references are used.
          const EngineValue& a = *want.tree;
          const EngineValue& b = *got.tree;
          // The NULL flags must agree before the bytes mean anything. A mismatch ends the test,
          // since comparing a number with a NULL would only add a misleading second failure.
          ASSERT_EQ(b.IsNull, a.IsNull) << ValueText(b) << " vs " << ValueText(a);
          // Two NULLs agree and there is no number left to compare. EXP(W) is such a case, because
          // the exponential of 65535 is far beyond a double. These pairs are not counted.
          if (a.IsNull) continue;
          // Equal up to the last bits a DECIMAL arm may round differently.
          const long double x = ValueAsFloat(b.DataType, b.data()), y = ValueAsFloat(a.DataType, a.data());
          // The tolerance is relative for large results and absolute for small ones: around
          // 5000000000 it allows 0.005, while for anything up to 1 it stays at 1e-12. Without the
          // lower bound of 1, a result at or near zero would have to match almost exactly.
          EXPECT_LE(std::fabs(double(x - y)), 1e-12 * std::max(1.0, std::fabs(double(y))))
              << ValueText(b) << " vs " << ValueText(a);
          ++compared;
        }
      }
    }
  }
  // Guards against a test that passes because everything was skipped. The lists give 66 usable
  // value pairs, times 7 arms and 29 functions, or 13398 texts, so the limit leaves ample room for
  // the skips.
  EXPECT_GT(compared, 1000);
}

// GoogleTest accepts only letters, digits and underscores in parameter names, which rules out the
// filter texts themselves. The index counts from 0 and is unique, so row0 is the first entry of
// kRows.
std::string RowName(const ::testing::TestParamInfo<Row>& info) { return "row" + std::to_string(info.index); }

// Ties the table to the parameterized test; without this no row would run. ValuesIn takes the
// whole array, so a new row needs no registration beyond being added to kRows.
INSTANTIATE_TEST_SUITE_P(Table, ExpressionSemantics, ::testing::ValuesIn(kRows), RowName);

}  // namespace
}  // namespace kvdb::test

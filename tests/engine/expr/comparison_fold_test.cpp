// A comparison of a column with a constant of another numeric type, restated
// in the column's own type: the restated comparison lets exactly the values
// through that the original lets through, NULL included, for every column
// type an index folds for and constants inside, between and beyond its values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/expr/operators.h"
#include "engine/expr/value.h"

namespace kvdb {
namespace {

// Builds a non-null integer value of any of the integer types. `type` must be set first because it
// fixes which setter matches the stored width; any type not listed goes through the 64-bit setter.
// The casts cut `v` down silently, so the caller must pass a number that fits: 65535 as dtSmallInt
// would become -1.
EngineValue Integer(uint8_t type, int64_t v) {
  EngineValue x;
  x.SetType(type, dstNone, DataTypeSize(type, dstNone), 0);
  switch (type) {
    case dtSmallInt: x.SetInt16(int16_t(v)); break;
    case dtWord: x.SetUInt16(uint16_t(v)); break;
    case dtInteger: x.SetInt32(int32_t(v)); break;
    default: x.SetInt64(v); break;
  }
  return x;
}

EngineValue Float(double v) {
  EngineValue x;
  x.SetType(dtFloat, dstNone, 8, 0);
  x.SetDouble(v);
  return x;
}

// `currency` counts ten-thousandths, whatever `scale` says: 25000 is 2.5 and -1 is -0.0001.
// `scale` is the number of decimal places handed to the type and the conversion, so 25000 with
// scale 1 is still 2.5.
EngineValue Decimal(int64_t currency, uint8_t scale = 4) {
  EngineValue x;
  x.SetType(dtBcd, dstNone, kBcdSize, scale);
  CurrencyToBcdBytes(currency, scale, x.data());
  return x;
}

// Text for failure messages. A decimal is shown in its ten-thousandths, so 2.5 reads "25000
// units", the same figure the tests pass to Decimal().
std::string Describe(const EngineValue& v) {
  if (v.IsNull) return "NULL";
  switch (v.DataType) {
    case dtFloat: return std::to_string(v.GetDouble());
    case dtBcd: return std::to_string(BcdBytesToCurrency(v.data())) + " units";
    case dtWord: return std::to_string(v.GetUInt16());
    case dtSmallInt: return std::to_string(v.GetInt16());
    case dtInteger: return std::to_string(v.GetInt32());
    default: return std::to_string(v.GetInt64());
  }
}

// Whether a column value passes the folded comparison.
bool Passes(const FoldedComparison& f, const EngineValue& column) {
  // kNone and kAll answer without looking at the column value, so a NULL column fails the one and
  // passes the other. A fold may therefore choose them only where the original comparison treats
  // NULL the same way; otherwise it has to give kCompare, which leaves NULL to CompareValues.
  switch (f.kind) {
    case FoldedComparisonKind::kNone: return false;
    case FoldedComparisonKind::kAll: return true;
    default: return CompareValues(f.op, column, f.value, 0);
  }
}

// Uses CompareValues on the unconverted pair as the reference and runs every column type against
// every constant, operator and column value. It checks only which values get through, not which
// form the fold chose; the table in the next test pins that down.
TEST(ComparisonFold, TheRestatedComparisonLetsTheSameValuesThrough) {
  const uint8_t column_types[] = {dtSmallInt, dtWord, dtInteger, dtLargeInt, dtBcd};
  const int64_t i64_min = std::numeric_limits<int64_t>::min(), i64_max = std::numeric_limits<int64_t>::max();
  // Constants of every numeric type: whole and not, near 0, at and beyond
  // the bounds of each column type.
  std::vector<EngineValue> constants;
  // Besides the bounds of the integer types, 922337203685477 is the largest whole number whose
  // ten-thousandths fit in 64 bits (9223372036854770000); 922337203685478 no longer fits, which
  // matters for the decimal column.
  for (int64_t v : {int64_t(0), int64_t(-1), int64_t(3), int64_t(-3), int64_t(32767), int64_t(32768), int64_t(-32768),
                    int64_t(-32769), int64_t(65535), int64_t(65536), int64_t(2147483647), int64_t(2147483648LL),
                    int64_t(-2147483649LL), int64_t(922337203685477LL), int64_t(922337203685478LL), i64_min, i64_max}) {
    constants.push_back(Integer(dtLargeInt, v));
  }
  for (int64_t v : {0, -1, 3, 32767, -32768}) constants.push_back(Integer(dtSmallInt, v));
  for (int64_t v : {0, 3, 65535}) constants.push_back(Integer(dtWord, v));
  for (int64_t v : {0, -1, 100000, -100000, 2147483647}) constants.push_back(Integer(dtInteger, v));
  // 2.00004 is 20000.4 ten-thousandths and 2.00005 lies about halfway between two of them, so both
  // exercise rounding against a decimal column. 9.3e18 is just beyond the 64-bit integers, and the
  // halves such as 32767.5 fall between a type's last value and the first one outside it.
  for (double v : {0.0,
                   -0.0,
                   2.5,
                   -2.5,
                   3.0,
                   -3.0,
                   0.25,
                   -0.25,
                   2.00004,
                   2.00005,
                   -2.00005,
                   32767.5,
                   -32768.5,
                   65535.5,
                   -0.5,
                   2147483647.5,
                   -2147483648.5,
                   9.3e18,
                   -9.3e18,
                   1e300,
                   -1e300,
                   std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    constants.push_back(Float(v));
  }
  // In ten-thousandths: 327675000 is 32767.5 and -327685000 is -32768.5, each half a step outside
  // the dtSmallInt range.
  for (int64_t c : {int64_t(0), int64_t(25000), int64_t(-25000), int64_t(30000), int64_t(-30000), int64_t(1),
                    int64_t(-1), int64_t(327675000), int64_t(-327685000), i64_min, i64_max}) {
    constants.push_back(Decimal(c));
  }

  for (uint8_t type : column_types) {
    // Column values: around 0, around each constant's whole neighbours and the type's bounds.
    std::vector<EngineValue> values;
    // The same number means different things by column type: 20001 is a whole 20001 for an integer
    // column but 2.0001 for a decimal one. Integers outside the column's range are dropped, since
    // Integer() would wrap them into some other value.
    auto add = [&](int64_t v) {
      if (type == dtBcd) {
        values.push_back(Decimal(v, 4));
        return;
      }
      int64_t lo = type == dtSmallInt ? -32768 : type == dtWord ? 0 : type == dtInteger ? INT32_MIN : i64_min;
      int64_t hi = type == dtSmallInt ? 32767 : type == dtWord ? 65535 : type == dtInteger ? INT32_MAX : i64_max;
      if (v >= lo && v <= hi) values.push_back(Integer(type, v));
    };
    for (int64_t v : {int64_t(0),      int64_t(1),     int64_t(-1),     int64_t(2),         int64_t(3),
                      int64_t(-2),     int64_t(-3),    int64_t(32766),  int64_t(32767),     int64_t(-32768),
                      int64_t(-32767), int64_t(65534), int64_t(65535),  int64_t(INT32_MAX), int64_t(INT32_MIN),
                      int64_t(20000),  int64_t(20001), int64_t(-20000), int64_t(-20001),    int64_t(25000),
                      int64_t(-25000), i64_min,        i64_max,         i64_min + 1,        i64_max - 1}) {
      add(v);
    }
    // The value gets its column type before it is marked NULL, so the comparison sees a typed
    // NULL, as from a column, and not an untyped one.
    EngineValue null_value = type == dtBcd ? Decimal(0) : Integer(type, 0);
    null_value.IsNull = true;
    values.push_back(null_value);

    for (const EngineValue& constant : constants) {
      // The operator codes run 3 to 8: =, <>, >, <, >=, <=.
      for (uint8_t op = 3; op <= 8; ++op) {
        SCOPED_TRACE("column type " + std::to_string(type) + " op " + std::to_string(op) + " constant " +
                     Describe(constant) + " of type " + std::to_string(constant.DataType));
        FoldedComparison folded;
        // Each constant here is non-null and numeric, so a refusal to fold is a failure. The
        // assertion ends the test because `folded` would hold nothing to compare with.
        ASSERT_TRUE(FoldComparisonConstant(op, type, constant, folded));
        // Only kCompare carries a constant. It must have the column's own type and not be NULL, or
        // the restatement would still be a comparison across types.
        if (folded.kind == FoldedComparisonKind::kCompare) {
          ASSERT_EQ(folded.value.DataType, type);
          ASSERT_FALSE(folded.value.IsNull);
        }
        for (const EngineValue& v : values) {
          EXPECT_EQ(Passes(folded, v), CompareValues(op, v, constant, 0)) << "value " << Describe(v);
        }
      }
    }
  }
}

// Pins the exact form of the result: the kind, the operator and the constant.
TEST(ComparisonFold, RestatesOutOfTypeConstants) {
  struct Case {
    const char* what;
    uint8_t op;
    uint8_t column_type;
    EngineValue constant;
    FoldedComparisonKind kind;
    uint8_t folded_op;
    // Like `folded_op`, read only when `kind` is kCompare; the other rows hold 0 in both.
    int64_t folded_units;  // the folded constant: the integer, or currency units of a DECIMAL
  };
  const FoldedComparisonKind kCompare = FoldedComparisonKind::kCompare, kNone = FoldedComparisonKind::kNone,
                             kAll = FoldedComparisonKind::kAll;
  // A fractional constant moves to the nearest whole number on the side that passes, and the
  // operator then includes it: I > 2.5 starts at 3, I < 2.5 ends at 2. For I <= -2.5 that is -3;
  // cutting the fraction off would give -2 and wrongly let -2 through. A constant beyond the
  // type's range becomes the type's bound if values can pass, as 100000 becomes 32767, or kNone if
  // they can't.
  const std::vector<Case> cases = {
      {"I >= 2.5 is I >= 3", 7, dtInteger, Float(2.5), kCompare, 7, 3},
      {"I > 2.5 is I >= 3", 5, dtInteger, Float(2.5), kCompare, 7, 3},
      {"I < 2.5 is I <= 2", 6, dtInteger, Float(2.5), kCompare, 8, 2},
      {"I <= -2.5 is I <= -3", 8, dtInteger, Float(-2.5), kCompare, 8, -3},
      {"I = 2.5 holds for nothing", 3, dtInteger, Float(2.5), kNone, 0, 0},
      {"I <> 2.5 holds for everything", 4, dtInteger, Float(2.5), kAll, 0, 0},
      {"I = 3.0 is I = 3", 3, dtInteger, Float(3.0), kCompare, 3, 3},
      {"SI < 100000 is SI <= 32767", 6, dtSmallInt, Integer(dtInteger, 100000), kCompare, 8, 32767},
      {"SI > 100000 holds for nothing", 5, dtSmallInt, Integer(dtInteger, 100000), kNone, 0, 0},
      {"W > -1 is W >= 0", 5, dtWord, Integer(dtInteger, -1), kCompare, 7, 0},
      {"W < -1 holds for nothing", 6, dtWord, Integer(dtInteger, -1), kNone, 0, 0},
      {"L < 1e19 is L <= its largest", 6, dtLargeInt, Float(1e19), kCompare, 8, std::numeric_limits<int64_t>::max()},
      {"I >= DECIMAL 2.5 is I >= 3", 7, dtInteger, Decimal(25000, 1), kCompare, 7, 3},
      {"I > DECIMAL -0.0001 is I >= 0", 5, dtInteger, Decimal(-1), kCompare, 7, 0},
      // A DECIMAL meets a float in whole currency units, the float rounded.
      {"DECIMAL = 2.00004 is = 2.0000", 3, dtBcd, Float(2.00004), kCompare, 3, 20000},
      {"DECIMAL > 1e300 holds for nothing", 5, dtBcd, Float(1e300), kNone, 0, 0},
      {"DECIMAL <> 1e300 holds for everything", 4, dtBcd, Float(1e300), kAll, 0, 0},
      {"DECIMAL < largest LARGEINT is <= its largest", 6, dtBcd,
       Integer(dtLargeInt, std::numeric_limits<int64_t>::max()), kCompare, 8, std::numeric_limits<int64_t>::max()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FoldedComparison folded;
    ASSERT_TRUE(FoldComparisonConstant(k.op, k.column_type, k.constant, folded));
    ASSERT_EQ(folded.kind, k.kind);
    // kNone and kAll are complete answers, with no operator or constant left to check.
    if (k.kind != kCompare) continue;
    EXPECT_EQ(folded.op, k.folded_op);
    ASSERT_EQ(folded.value.DataType, k.column_type);
    // The bytes are decoded by the expected column type, which is why the type is asserted first.
    // Decimals come back in ten-thousandths, so 2.0000 is compared as 20000.
    const int64_t units = k.column_type == dtBcd ? BcdBytesToCurrency(folded.value.data())
                                                 : ValueAsInt64(k.column_type, folded.value.data());
    EXPECT_EQ(units, k.folded_units);
  }
}

// Here false means that no restatement exists and the original comparison has to stand. `folded`
// is shared by the calls and read only after the last one, which succeeds.
TEST(ComparisonFold, LeavesWhatItCannotRestate) {
  FoldedComparison folded;
  EngineValue null_constant = Float(2.5);
  null_constant.IsNull = true;
  EXPECT_FALSE(FoldComparisonConstant(3, dtInteger, null_constant, folded));
  EXPECT_FALSE(FoldComparisonConstant(3, dtInteger, EngineValue(), folded));  // the NULL literal
  // NaN has no whole neighbour above or below it, so there is no bound to move to.
  EXPECT_FALSE(FoldComparisonConstant(5, dtInteger, Float(std::nan("")), folded));
  EXPECT_FALSE(FoldComparisonConstant(5, dtFloat, Integer(dtLargeInt, 5), folded));  // a float column
  EXPECT_FALSE(FoldComparisonConstant(5, dtDate, Integer(dtInteger, 5), folded));
  EXPECT_FALSE(FoldComparisonConstant(10, dtInteger, Float(2.5), folded));  // not a comparison
  // A constant of the column's type stays as it is.
  ASSERT_TRUE(FoldComparisonConstant(6, dtInteger, Integer(dtInteger, 7), folded));
  EXPECT_EQ(folded.kind, FoldedComparisonKind::kCompare);
  // The operator stays < with 7 and isn't turned into the equivalent <= 6; only constants that
  // need converting change it.
  EXPECT_EQ(folded.op, 6);
  EXPECT_EQ(folded.value.GetInt32(), 7);
}

}  // namespace
}  // namespace kvdb

// Operators of the expression language.
//
// Comparisons pick one domain per operand pair (texts by collation, dates and
// times by their numbers, integers exactly, BCD in currency units, floats as
// extended floats) and never yield NULL. Arithmetic wraps where the language
// says it wraps (32- and 64-bit integer sums and products) and is computed
// exactly everywhere else: BCD products and quotients go through 128-bit
// intermediates, so a result that fits the currency range is always right and
// one that does not is reported instead of being silently wrong.
#include "engine/expr/operators.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/core/coding.h"
#include "engine/core/locales.h"
#include "engine/expr/wide_text.h"

namespace kvdb {

namespace {

// Evaluates comparisons, arithmetic and concatenation on typed values, and rewrites a comparison
// between a column and a constant into the column's own type. Operand types are first reduced to
// families, and the pair of families selects the rule that applies. The binary entry point deals
// with comparisons, logic, text joining, NULL operands and zero divisors in that order, so the
// arithmetic routines behind it can count on real values and a nonzero divisor. Results pass
// through a few store helpers that convert to the type already set on the result, or give it the
// natural type if it has none. Constant folding must give the same answers as the general
// comparison, including for rows whose column is NULL.
enum Family : uint8_t { fNone, fText, fDate, fBool, fInt, fFloat, fBcd, fBytes, fTime, fStamp };

// BLOBs count as text and all integer widths share one family, so the operators need one rule per
// pair of families rather than per pair of types. The untyped NULL has no family.
Family FamilyOf(uint8_t type) {
  switch (type) {
    case dtString:
    case dtBlob: return fText;
    case dtDate: return fDate;
    case dtBoolean: return fBool;
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt: return fInt;
    case dtFloat: return fFloat;
    case dtBcd: return fBcd;
    case dtBytes:
    case dtVarBytes: return fBytes;
    case dtTime: return fTime;
    case dtTimeStamp: return fStamp;
    default: return fNone;
  }
}

// The text of a string or BLOB operand; a NULL one, or the untyped NULL
// literal, reads as empty.
std::string_view TextOf(const EngineValue& v) {
  return v.IsNull || v.DataType == dtNull ? std::string_view("", 0) : v.Text();
}

// Two texts under a locale; a wide one on either side compares both as UTF-16.
int CompareTexts(const EngineValue& l, const EngineValue& r, uint32_t locale) {
  if (IsWideValue(l) || IsWideValue(r))
    return CompareSign(CompareWideText(locale, WideTextOf(l), WideTextOf(r), false));
  return CompareSign(CompareLocaleText(locale, TextOf(l), TextOf(r), false));
}

// Widens an integer of any width to 64 bits; only for operands of the integer family.
int64_t IntOf(const EngineValue& v) { return ValueAsInt64(v.DataType, v.data()); }
// Currency is a 64-bit count of ten-thousandths, so 12.34 is 123400. BCD arithmetic in these
// routines works on this count.
int64_t CurrencyOf(const EngineValue& v) { return BcdBytesToCurrency(v.data()); }

template <typename T>
int Sign3(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Turns a three-way result into the answer for one operator: 3 is equal, 4 not equal, 5 greater, 6
// less, 7 greater or equal, 8 less or equal.
bool ApplyComparison(uint8_t op, int cmp) {
  switch (op) {
    case 3: return cmp == 0;
    case 4: return cmp != 0;
    case 5: return cmp > 0;
    case 6: return cmp < 0;
    case 7: return cmp >= 0;
    case 8: return cmp <= 0;
    default: return false;
  }
}

// Compares two non-NULL values of a pair the language orders or equates.
// False when the pair has no domain (or only equality and op asks for order).
bool CompareDomain(uint8_t op, const EngineValue& l, const EngineValue& r, uint32_t locale, int& cmp) {
  Family a = FamilyOf(l.DataType), b = FamilyOf(r.DataType);
  const bool equality = op == 3 || op == 4;
  if (a == fText && b == fText) {
    cmp = CompareTexts(l, r, locale);
    return true;
  }
  if (a == fDate && b == fDate) {
    cmp = Sign3(l.GetInt32(), r.GetInt32());
    return true;
  }
  if ((a == fDate && b == fStamp) || (a == fStamp && b == fDate)) {
    // A date counts days and a timestamp milliseconds, so the date is scaled up and stands for
    // midnight: it equals a timestamp only at the very start of that day.
    double x = a == fDate ? static_cast<double>(l.GetInt32()) * kMSecsPerDay : l.GetDouble();
    double y = b == fDate ? static_cast<double>(r.GetInt32()) * kMSecsPerDay : r.GetDouble();
    cmp = Sign3(x, y);
    return true;
  }
  if (a == fStamp && b == fStamp) {
    cmp = Sign3(l.GetDouble(), r.GetDouble());
    return true;
  }
  if (a == fTime && b == fTime) {
    cmp = Sign3(l.GetInt32(), r.GetInt32());
    return true;
  }
  if (a == fInt && b == fInt) {
    cmp = Sign3(IntOf(l), IntOf(r));
    return true;
  }
  // Two integers were handled above, so at least one side is a float here. Keeping that order
  // matters, as large integers must not lose digits in a float comparison.
  if ((a == fInt || a == fFloat) && (b == fInt || b == fFloat)) {
    cmp = Sign3(ValueAsFloat(l.DataType, l.data()), ValueAsFloat(r.DataType, r.data()));
    return true;
  }
  if ((a == fBcd && (b == fInt || b == fFloat || b == fBcd)) || (b == fBcd && (a == fInt || a == fFloat))) {
    // Floats meet BCD in whole currency units, rounded as a conversion to
    // BCD rounds them, so 12.34 equals a DECIMAL 12.34.
    auto units = [](const EngineValue& v, Family f) -> long double {
      if (f == fBcd) return static_cast<long double>(CurrencyOf(v));
      if (f == fInt) return static_cast<long double>(IntOf(v)) * 10000.0L;
      // Rounding to whole units absorbs the binary error of the float: 12.34 times 10,000 may fall
      // just beside 123400 and is brought back to it.
      return std::roundl(static_cast<long double>(v.GetDouble()) * 10000.0L);
    };
    if (a == fBcd && b == fBcd)
      cmp = Sign3(CurrencyOf(l), CurrencyOf(r));
    else if (a == fInt || b == fInt) {
      // Exact: an integer times 10,000 may leave the 64-bit range.
      __int128 x = a == fBcd ? __int128(CurrencyOf(l)) : __int128(IntOf(l)) * 10000;
      __int128 y = b == fBcd ? __int128(CurrencyOf(r)) : __int128(IntOf(r)) * 10000;
      cmp = Sign3(x, y);
    } else {
      cmp = Sign3(units(l, a), units(r, b));
    }
    return true;
  }
  if (equality && ((a == fBool && (b == fBool || b == fInt)) || (b == fBool && a == fInt))) {
    // Any nonzero integer counts as true, so TRUE equals 5 as well as 1. The result 1 below means
    // only "different", which is why this branch is closed to ordering operators.
    bool x = a == fBool ? l.GetUInt16() != 0 : IntOf(l) != 0;
    bool y = b == fBool ? r.GetUInt16() != 0 : IntOf(r) != 0;
    cmp = x == y ? 0 : 1;
    return true;
  }
  if (equality && a == fBytes && b == fBytes) {
    uint32_t n = std::min(l.Size, std::min(l.ValueCapacity(), r.ValueCapacity()));
    int c = std::memcmp(l.data(), r.data(), n);
    cmp = CompareSign(c);
    return true;
  }
  return false;
}

// Keeps the result's type and marks it NULL. The buffer is given at least 8 bytes before it is
// cleared, so code that reads the raw number without looking at the flag finds zero.
void MakeNull(EngineValue& result) {
  result.IsNull = true;
  result.EnsureCapacity(std::max<uint32_t>(result.Size, 8));
  result.ZeroValue();
}

// Stores a computed number in the result. The verifier's result type wins;
// when the node is untyped it takes the natural type of the operation.
void Store(EngineValue& result, uint8_t natural, const uint8_t* bytes) {
  uint32_t natural_size = DataTypeSize(natural, dstNone);
  if (result.DataType == dtNull) {
    result.DataType = natural;
    result.SetValueSize(natural_size);
  }
  // Room is made for the larger of the two sizes, since the bytes are written either converted or,
  // if the conversion is refused, in their natural form.
  result.EnsureCapacity(std::max(result.Size, natural_size));
  if (result.DataType == natural) {
    std::memcpy(result.data(), bytes, natural_size);
    return;
  }
  bool clamped = false;
  // A refused conversion changes the result to the natural type instead of failing, so after a
  // store the caller has to read the type from the result.
  if (!ConvertNumericValue(natural, bytes, result.DataType, clamped, result.data(), result.Scale)) {
    result.DataType = natural;
    result.SetValueSize(natural_size);
    std::memcpy(result.data(), bytes, natural_size);
  }
}

// Takes the raw 32 bits rather than a signed number, so callers can compute in unsigned
// arithmetic, where wrapping is defined. The type may be a date or time, which are stored in the
// same four bytes.
void StoreInt32(EngineValue& r, uint8_t type, uint32_t bits) {
  uint8_t b[8];
  PutU32(b, bits);
  Store(r, type, b);
}
void StoreInt64(EngineValue& r, uint64_t bits) {
  uint8_t b[8];
  PutU64(b, bits);
  Store(r, dtLargeInt, b);
}
// Callers compute in long double and the value is narrowed to 64 bits here, once, at the end.
void StoreDouble(EngineValue& r, uint8_t type, long double v) {
  uint8_t b[8];
  PutF64(b, static_cast<double>(v));
  Store(r, type, b);
}
OperatorStatus StoreCurrency(EngineValue& r, __int128 c, uint8_t scale) {
  // The range is tested while the value is still 128 bits wide, because the cast below would
  // silently drop the high bits. On overflow the result is left untouched.
  if (c < std::numeric_limits<int64_t>::min() || c > std::numeric_limits<int64_t>::max())
    return OperatorStatus::kOverflow;
  uint8_t b[kBcdSize];
  CurrencyToBcdBytes(static_cast<int64_t>(c), scale, b);
  Store(r, dtBcd, b);
  return OperatorStatus::kOk;
}

// Rounds a quotient half away from zero.
__int128 DivRound(__int128 num, __int128 den) {
  __int128 q = num / den, rem = num % den;
  __int128 ar = rem < 0 ? -rem : rem, ad = den < 0 ? -den : den;
  if (2 * ar >= ad) q += ((num < 0) != (den < 0)) ? -1 : 1;
  return q;
}

// Guards division and modulo. Types that are not numbers report false.
bool IsZero(const EngineValue& v) {
  switch (FamilyOf(v.DataType)) {
    case fInt: return IntOf(v) == 0;
    case fFloat: return v.GetDouble() == 0.0;
    case fBcd: return CurrencyOf(v) == 0;
    default: return false;
  }
}

bool IsLarge(const EngineValue& v) { return v.DataType == dtLargeInt; }

// Joins two texts, reading a NULL operand as empty, so 'ab' plus NULL is 'ab' and not NULL. If
// either side is a BLOB, an untyped result becomes a BLOB.
OperatorStatus Concatenate(const EngineValue& l, const EngineValue& r, EngineValue& result) {
  if (result.DataType == dtNull) result.DataType = (l.DataType == dtBlob || r.DataType == dtBlob) ? dtBlob : dtString;
  if ((IsWideValue(l) || IsWideValue(r)) && result.DataType == dtString) {
    // Wide and narrow join as UTF-16; the result's own size does not cut it.
    std::u16string joined = WideTextOf(l);
    joined += WideTextOf(r);
    // The result's NULL flag is saved and put back around the call, so joining wide texts leaves
    // it as it was, like the narrow path below.
    const bool was_null = result.IsNull;
    SetWideValue(result, joined);
    result.IsNull = was_null;
    return OperatorStatus::kOk;
  }
  std::string narrow_a, narrow_b;
  std::string_view a = TextOf(l), b = TextOf(r);
  // The converted text lives in a local string because the view only points at it and must stay
  // valid until the copy.
  if (IsWideValue(l)) a = narrow_a = NarrowText(WideUnitsOf(l));
  if (IsWideValue(r)) b = narrow_b = NarrowText(WideUnitsOf(r));
  // One byte is added for a closing zero. 'ab' and 'cde' want 6 bytes: 2 and 3 are copied and the
  // last is cleared. The sum is taken in 64 bits so two long texts cannot wrap it.
  uint64_t want = uint64_t(a.size()) + b.size() + 1;
  if (result.Size < want && want < UINT32_MAX) result.SetValueSize(static_cast<uint32_t>(want));
  result.EnsureCapacity(result.Size);
  // The operands may be the result's own buffer only through distinct nodes, so
  // plain copies are safe; the text is cut to the result's size.
  uint32_t room = result.Size ? result.Size - 1 : 0;
  size_t na = std::min<size_t>(a.size(), room);
  size_t nb = std::min<size_t>(b.size(), room - na);
  std::memmove(result.data(), a.data(), na);
  std::memmove(result.data() + na, b.data(), nb);
  // Clears everything behind the text, so no bytes of an earlier, longer value remain in the
  // buffer.
  std::memset(result.data() + na + nb, 0, result.Size - na - nb);
  return OperatorStatus::kOk;
}

// Adds numbers, or moves a date, time or timestamp by an integer in its own unit: days for a date,
// milliseconds for a timestamp. The integer may stand on either side.
OperatorStatus Add(const EngineValue& l, const EngineValue& r, EngineValue& res) {
  Family a = FamilyOf(l.DataType), b = FamilyOf(r.DataType);
  // Keeps the low 32 bits as unsigned, so integer sums wrap in a defined way: 2147483647 + 1 gives
  // -2147483648.
  auto low32 = [](const EngineValue& v) { return static_cast<uint32_t>(static_cast<uint64_t>(IntOf(v))); };
  if (a == fDate && b == fInt) {
    StoreInt32(res, dtDate, static_cast<uint32_t>(l.GetInt32()) + low32(r));
    return OperatorStatus::kOk;
  }
  if (a == fInt && b == fDate) {
    StoreInt32(res, dtDate, static_cast<uint32_t>(r.GetInt32()) + low32(l));
    return OperatorStatus::kOk;
  }
  if (a == fTime && b == fInt) {
    StoreInt32(res, dtTime, static_cast<uint32_t>(l.GetInt32()) + low32(r));
    return OperatorStatus::kOk;
  }
  if (a == fInt && b == fTime) {
    StoreInt32(res, dtTime, static_cast<uint32_t>(r.GetInt32()) + low32(l));
    return OperatorStatus::kOk;
  }
  if (a == fStamp && b == fInt) {
    StoreDouble(res, dtTimeStamp, static_cast<long double>(l.GetDouble()) + IntOf(r));
    return OperatorStatus::kOk;
  }
  if (a == fInt && b == fStamp) {
    StoreDouble(res, dtTimeStamp, static_cast<long double>(r.GetDouble()) + IntOf(l));
    return OperatorStatus::kOk;
  }
  if (a == fInt && b == fInt) {
    // One 64-bit operand is enough to make the sum 64 bits wide; otherwise it stays at 32 bits and
    // wraps there.
    if (IsLarge(l) || IsLarge(r))
      StoreInt64(res, static_cast<uint64_t>(IntOf(l)) + static_cast<uint64_t>(IntOf(r)));
    else
      StoreInt32(res, dtInteger, low32(l) + low32(r));
    return OperatorStatus::kOk;
  }
  if ((a == fInt || a == fFloat) && (b == fInt || b == fFloat)) {
    StoreDouble(res, dtFloat, ValueAsFloat(l.DataType, l.data()) + ValueAsFloat(r.DataType, r.data()));
    return OperatorStatus::kOk;
  }
  if ((a == fBcd && (b == fInt || b == fBcd)) || (a == fInt && b == fBcd)) {
    // Both sides are brought to currency units in 128 bits, where neither the scaling nor the sum
    // can overflow: 1.50 + 2 is 15000 + 20000 = 35000, or 3.50.
    __int128 x = a == fBcd ? __int128(CurrencyOf(l)) : __int128(IntOf(l)) * 10000;
    __int128 y = b == fBcd ? __int128(CurrencyOf(r)) : __int128(IntOf(r)) * 10000;
    // The scale sits in the low six bits of the second BCD byte. It is taken from the left operand
    // when that is BCD, otherwise from the right.
    return StoreCurrency(res, x + y, a == fBcd ? l.data()[1] & 0x3F : r.data()[1] & 0x3F);
  }
  if (a == fBcd && b == fFloat) {
    // The float is scaled up to currency units and the sum divided once at the end, so the BCD
    // side enters the sum as an exact whole number.
    StoreDouble(res, dtFloat, (CurrencyOf(l) + static_cast<long double>(r.GetDouble()) * 10000.0L) / 10000.0L);
    return OperatorStatus::kOk;
  }
  if (a == fFloat && b == fBcd) {
    StoreDouble(res, dtFloat, (static_cast<long double>(l.GetDouble()) * 10000.0L + CurrencyOf(r)) / 10000.0L);
    return OperatorStatus::kOk;
  }
  return OperatorStatus::kOk;
}

// Unlike addition, the order of the operands decides the type: two dates give an integer number of
// days, a date minus an integer gives a date, and a timestamp minus a date, time or timestamp
// gives a float in milliseconds.
OperatorStatus Subtract(const EngineValue& l, const EngineValue& r, EngineValue& res) {
  Family a = FamilyOf(l.DataType), b = FamilyOf(r.DataType);
  auto low32 = [](const EngineValue& v) { return static_cast<uint32_t>(static_cast<uint64_t>(IntOf(v))); };
  if (a == fDate && b == fDate) {
    StoreInt32(res, dtInteger, static_cast<uint32_t>(l.GetInt32()) - static_cast<uint32_t>(r.GetInt32()));
    return OperatorStatus::kOk;
  }
  if (a == fDate && b == fInt) {
    StoreInt32(res, dtDate, static_cast<uint32_t>(l.GetInt32()) - low32(r));
    return OperatorStatus::kOk;
  }
  if (a == fTime && b == fTime) {
    StoreInt32(res, dtInteger, static_cast<uint32_t>(l.GetInt32()) - static_cast<uint32_t>(r.GetInt32()));
    return OperatorStatus::kOk;
  }
  if (a == fTime && b == fInt) {
    StoreInt32(res, dtTime, static_cast<uint32_t>(l.GetInt32()) - low32(r));
    return OperatorStatus::kOk;
  }
  if (a == fStamp) {
    long double x = l.GetDouble();
    if (b == fDate) {
      StoreDouble(res, dtFloat, x - static_cast<long double>(r.GetInt32()) * kMSecsPerDay);
      return OperatorStatus::kOk;
    }
    if (b == fTime) {
      StoreDouble(res, dtFloat, x - r.GetInt32());
      return OperatorStatus::kOk;
    }
    if (b == fStamp) {
      StoreDouble(res, dtFloat, x - r.GetDouble());
      return OperatorStatus::kOk;
    }
    if (b == fInt) {
      // Taking an integer from a timestamp gives another timestamp, while the differences above
      // are plain floats.
      StoreDouble(res, dtTimeStamp, x - IntOf(r));
      return OperatorStatus::kOk;
    }
  }
  if (a == fInt && (b == fDate || b == fTime || b == fStamp)) {
    // A number minus a date or time names no point in time; the language
    // gives it the date's type but no value, so it is NULL.
    MakeNull(res);
    return OperatorStatus::kOk;
  }
  if (a == fInt && b == fInt) {
    if (IsLarge(l) || IsLarge(r))
      StoreInt64(res, static_cast<uint64_t>(IntOf(l)) - static_cast<uint64_t>(IntOf(r)));
    else
      StoreInt32(res, dtInteger, low32(l) - low32(r));
    return OperatorStatus::kOk;
  }
  if ((a == fInt || a == fFloat) && (b == fInt || b == fFloat)) {
    StoreDouble(res, dtFloat, ValueAsFloat(l.DataType, l.data()) - ValueAsFloat(r.DataType, r.data()));
    return OperatorStatus::kOk;
  }
  if ((a == fBcd && (b == fInt || b == fBcd)) || (a == fInt && b == fBcd)) {
    __int128 x = a == fBcd ? __int128(CurrencyOf(l)) : __int128(IntOf(l)) * 10000;
    __int128 y = b == fBcd ? __int128(CurrencyOf(r)) : __int128(IntOf(r)) * 10000;
    return StoreCurrency(res, x - y, a == fBcd ? l.data()[1] & 0x3F : r.data()[1] & 0x3F);
  }
  if (a == fBcd && b == fFloat) {
    StoreDouble(res, dtFloat, (CurrencyOf(l) - static_cast<long double>(r.GetDouble()) * 10000.0L) / 10000.0L);
    return OperatorStatus::kOk;
  }
  if (a == fFloat && b == fBcd) {
    StoreDouble(res, dtFloat, (static_cast<long double>(l.GetDouble()) * 10000.0L - CurrencyOf(r)) / 10000.0L);
    return OperatorStatus::kOk;
  }
  return OperatorStatus::kOk;
}

// Multiplies numbers. Only one factor of 10,000 may remain in a currency result, so the BCD cases
// differ in whether they divide it out.
OperatorStatus Multiply(const EngineValue& l, const EngineValue& r, EngineValue& res) {
  Family a = FamilyOf(l.DataType), b = FamilyOf(r.DataType);
  if (a == fInt && b == fInt) {
    if (IsLarge(l) || IsLarge(r))
      StoreInt64(res, static_cast<uint64_t>(IntOf(l)) * static_cast<uint64_t>(IntOf(r)));
    else
      StoreInt32(res, dtInteger,
                 static_cast<uint32_t>(static_cast<uint64_t>(IntOf(l))) *
                     static_cast<uint32_t>(static_cast<uint64_t>(IntOf(r))));
    return OperatorStatus::kOk;
  }
  if ((a == fInt || a == fFloat) && (b == fInt || b == fFloat)) {
    StoreDouble(res, dtFloat, ValueAsFloat(l.DataType, l.data()) * ValueAsFloat(r.DataType, r.data()));
    return OperatorStatus::kOk;
  }
  if ((a == fBcd && b == fFloat) || (a == fFloat && b == fBcd)) {
    const EngineValue& c = a == fBcd ? l : r;
    const EngineValue& f = a == fBcd ? r : l;
    StoreDouble(res, dtFloat, static_cast<long double>(CurrencyOf(c)) * f.GetDouble() / 10000.0L);
    return OperatorStatus::kOk;
  }
  if ((a == fBcd && b == fInt) || (a == fInt && b == fBcd)) {
    const EngineValue& c = a == fBcd ? l : r;
    const EngineValue& n = a == fBcd ? r : l;
    // The integer carries no scale, so the product is already in currency units: 1.25 times 3 is
    // 12500 * 3 = 37500, or 3.75.
    return StoreCurrency(res, __int128(CurrencyOf(c)) * IntOf(n), c.data()[1] & 0x3F);
  }
  if (a == fBcd && b == fBcd) {
    // Both factors carry 10,000, so one is divided out: 1.25 times 1.25 is 12500 * 12500 =
    // 156250000, then 15625, or 1.5625.
    return StoreCurrency(res, DivRound(__int128(CurrencyOf(l)) * CurrencyOf(r), 10000), l.data()[1] & 0x3F);
  }
  return OperatorStatus::kOk;
}

// The divisor must already be known to be nonzero; EvaluateBinaryOperator turns a zero divisor
// into NULL before coming here. Two integers give a float, so 7 / 2 is 3.5.
OperatorStatus Divide(const EngineValue& l, const EngineValue& r, EngineValue& res) {
  Family a = FamilyOf(l.DataType), b = FamilyOf(r.DataType);
  if ((a == fInt || a == fFloat) && (b == fInt || b == fFloat)) {
    StoreDouble(res, dtFloat, ValueAsFloat(l.DataType, l.data()) / ValueAsFloat(r.DataType, r.data()));
    return OperatorStatus::kOk;
  }
  if (a == fInt && b == fBcd) {
    // n / value, with value = currency / 10^4: n x 10^8 / currency currency units.
    return StoreCurrency(res, DivRound(__int128(IntOf(l)) * 100000000, CurrencyOf(r)), r.data()[1] & 0x3F);
  }
  if (a == fBcd && b == fInt) {
    // The divisor has no scale, so no factor is needed: 10.00 / 3 is 100000 / 3 = 33333, or
    // 3.3333.
    return StoreCurrency(res, DivRound(CurrencyOf(l), IntOf(r)), l.data()[1] & 0x3F);
  }
  if (a == fBcd && b == fBcd) {
    // The two scales cancel, so the left side is multiplied by 10,000 once more: 2.00 / 3.00 is
    // 200000000 / 30000, which rounds to 6667, or 0.6667.
    return StoreCurrency(res, DivRound(__int128(CurrencyOf(l)) * 10000, CurrencyOf(r)), l.data()[1] & 0x3F);
  }
  if (a == fBcd && b == fFloat) {
    StoreDouble(res, dtFloat, static_cast<long double>(CurrencyOf(l)) / r.GetDouble() / 10000.0L);
    return OperatorStatus::kOk;
  }
  if (a == fFloat && b == fBcd) {
    StoreDouble(res, dtFloat, static_cast<long double>(l.GetDouble()) / CurrencyOf(r) * 10000.0L);
    return OperatorStatus::kOk;
  }
  return OperatorStatus::kOk;
}

OperatorStatus Modulo(const EngineValue& l, const EngineValue& r, EngineValue& res) {
  if (FamilyOf(l.DataType) != fInt || FamilyOf(r.DataType) != fInt) return OperatorStatus::kOk;
  // The remainder takes the sign of the left operand, as in C++: -7 modulo 3 is -1. Zero divisors
  // have been answered with NULL earlier.
  int64_t x = IntOf(l), y = IntOf(r);
  if (IsLarge(l) || IsLarge(r)) {
    // The one quotient that overflows (minimum by -1) has remainder 0.
    StoreInt64(res, static_cast<uint64_t>(y == -1 ? 0 : x % y));
  } else {
    int32_t a = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x)));
    int32_t b = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(y)));
    // The same guard as for 64 bits: the smallest 32-bit integer by -1 would overflow the
    // division, though the remainder is simply 0.
    StoreInt32(res, dtInteger, static_cast<uint32_t>(b == -1 ? 0 : a % b));
  }
  return OperatorStatus::kOk;
}

}  // namespace

void SetBoolean(EngineValue& result, bool v) {
  if (result.DataType == dtNull) {
    result.DataType = dtBoolean;
    result.SetValueSize(2);
  }
  result.EnsureCapacity(2);
  result.SetUInt16(v ? 1 : 0);
}

// True for two texts, or a text against the untyped NULL literal. CompareValues uses it to let
// ordering operators treat NULL as the empty text.
bool OrdersAsText(uint8_t left_type, uint8_t right_type) {
  const Family a = FamilyOf(left_type), b = FamilyOf(right_type);
  return (a == fText && (b == fText || right_type == dtNull)) || (b == fText && left_type == dtNull);
}

// Gives the answers of CompareValues for two narrow texts without needing EngineValue objects, so
// a change to the NULL rules in one has to be made in the other.
bool CompareNarrowTexts(uint8_t op, std::string_view left, bool left_null, std::string_view right, bool right_null,
                        uint32_t locale) {
  op &= 0x7F;
  if ((op == 3 || op == 4) && (left_null || right_null)) {
    const bool both = left_null && right_null;
    return op == 3 ? both : !both;
  }
  if (left_null) left = std::string_view("", 0);
  if (right_null) right = std::string_view("", 0);
  return ApplyComparison(op, CompareSign(CompareLocaleText(locale, left, right, false)));
}

bool CompareValues(uint8_t op, const EngineValue& l, const EngineValue& r, uint32_t locale) {
  op &= 0x7F;
  const bool equality = op == 3 || op == 4;
  // Equality is left out on purpose of the rule: NULL >= '' is true because both order as empty,
  // yet NULL = '' is false and NULL <> '' is true.
  if (!equality && OrdersAsText(l.DataType, r.DataType)) {
    // Texts order whatever their NULL flags: a NULL text, and the NULL
    // literal set against a text, is the empty text.
    return ApplyComparison(op, CompareTexts(l, r, locale));
  }
  if (l.IsNull || r.IsNull) {
    bool both = l.IsNull && r.IsNull;
    // Outside text ordering, NULL equals only NULL. Two NULLs also satisfy the operators that
    // include equality, and a single NULL satisfies only "not equal".
    switch (op) {
      case 3: return both;
      case 4: return !both;
      case 7:
      case 8: return both;
      default: return false;
    }
  }
  if (l.DataType == dtNull || r.DataType == dtNull) return op == 4;
  int cmp = 0;
  // A pair of types without a common domain, such as a date and a text, answers false for every
  // operator, "not equal" included.
  if (!CompareDomain(op, l, r, locale, cmp)) return false;
  return ApplyComparison(op, cmp);
}

// Only the low seven bits of op choose the operator. The order of the steps carries the NULL
// rules: comparisons and logic always give a boolean, text joining reads NULL as empty, and only
// then does a NULL operand make the result NULL.
OperatorStatus EvaluateBinaryOperator(uint8_t op, const EngineValue& left, const EngineValue& right,
                                      EngineValue& result, uint32_t locale) {
  op &= 0x7F;
  switch (op) {
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8: SetBoolean(result, CompareValues(op, left, right, locale)); return OperatorStatus::kOk;
    // Logic reads the stored number and not the NULL flag, so a NULL operand whose bytes are zero,
    // as MakeNull leaves them, acts as false.
    case 10: SetBoolean(result, left.GetUInt16() != 0 && right.GetUInt16() != 0); return OperatorStatus::kOk;
    case 11: SetBoolean(result, left.GetUInt16() != 0 || right.GetUInt16() != 0); return OperatorStatus::kOk;
    default: break;
  }
  const bool text = FamilyOf(left.DataType) == fText && FamilyOf(right.DataType) == fText;
  // Operator 17 is both addition and concatenation. It joins only when both sides are text, and
  // must do so before the NULL test below, which would turn 'ab' + NULL into NULL.
  if (op == 17 && text) return Concatenate(left, right, result);
  if (left.IsNull || right.IsNull || left.DataType == dtNull || right.DataType == dtNull) {
    MakeNull(result);
    return OperatorStatus::kOk;
  }
  // Division and modulo by zero give NULL rather than an error. The test also covers floats, which
  // would otherwise yield infinity or NaN.
  if ((op == 20 || op == 72) && IsZero(right)) {
    MakeNull(result);
    return OperatorStatus::kOk;
  }
  switch (op) {
    case 17: return Add(left, right, result);
    case 18: return Subtract(left, right, result);
    case 19: return Multiply(left, right, result);
    case 20: return Divide(left, right, result);
    case 72: return Modulo(left, right, result);
    default: return OperatorStatus::kOk;
  }
}

void TakeTypeOf(EngineValue& result, const EngineValue& operand) {
  // When operand and result are the same object there is nothing to copy, and resizing could
  // disturb the value about to be read.
  if (&result == &operand) return;
  result.DataType = operand.DataType;
  result.SubType = operand.SubType;
  result.Scale = operand.Scale;
  result.SetValueSize(operand.Size);
  result.EnsureCapacity(std::max({operand.Size, kBcdSize, 8u}));
}

// Handles logical not (9), negation (15) and unary plus (16). The operand may be the result
// itself, so each case reads its value before writing.
void EvaluateUnaryOperator(uint8_t op, const EngineValue& v, EngineValue& result) {
  op &= 0x7F;
  if (op == 9) {
    SetBoolean(result, v.GetUInt16() == 0);
    return;
  }
  if (op != 15 && op != 16) return;
  if (v.IsNull || v.DataType == dtNull) {
    MakeNull(result);
    return;
  }
  const bool negate = op == 15;
  TakeTypeOf(result, v);
  uint8_t* out = result.data();
  switch (v.DataType) {
    case dtDate:
    case dtInteger:
    case dtTime: {
      uint32_t x = static_cast<uint32_t>(v.GetInt32());
      // Subtracting from unsigned zero negates without signed overflow; the smallest integer,
      // -2147483648, comes out unchanged.
      PutU32(out, negate ? 0u - x : x);
      break;
    }
    case dtSmallInt:
    case dtWord: {
      uint16_t x = v.GetUInt16();
      PutU16(out, negate ? static_cast<uint16_t>(0u - x) : x);
      break;
    }
    case dtFloat:
    case dtTimeStamp: PutF64(out, negate ? -v.GetDouble() : v.GetDouble()); break;
    case dtLargeInt: {
      uint64_t x = static_cast<uint64_t>(v.GetInt64());
      PutU64(out, negate ? 0 - x : x);
      break;
    }
    case dtBcd: {
      int64_t c = CurrencyOf(v);
      // The one currency without a negation saturates to the largest.
      int64_t n = negate ? (c == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -c) : c;
      CurrencyToBcdBytes(n, v.data()[1] & 0x3F, out);
      break;
    }
    default:
      if (&v != &result) std::memcpy(out, v.data(), std::min(v.Size, result.ValueCapacity()));
      break;
  }
}

// Tests equality (or inequality for op 4) of two texts, cut to compare_length when it is positive;
// zero or less compares them whole. Note that right comes before left in the parameters. The
// result is always a boolean: two NULLs are equal, and a NULL differs from any value.
void EvaluatePrefixComparison(uint8_t op, int32_t compare_length, bool ignore_case, uint32_t locale,
                              EngineValue& result, const EngineValue& right, const EngineValue& left) {
  op &= 0x7F;
  bool equal;
  if (left.IsNull != right.IsNull && left.DataType != dtNull && right.DataType != dtNull) {
    equal = false;
  } else if (left.IsNull && right.IsNull) {
    equal = true;
  } else if (left.DataType == dtNull) {
    equal = right.IsNull;
  } else if (right.DataType == dtNull) {
    equal = left.IsNull;
  } else {
    if (IsWideValue(left) || IsWideValue(right)) {
      std::u16string a = WideTextOf(left), b = WideTextOf(right);
      if (compare_length > 0) {
        a.resize(WideUnitOffset(a, size_t(compare_length)));
        b.resize(WideUnitOffset(b, size_t(compare_length)));
      }
      SetBoolean(result, (CompareWideText(locale, a, b, ignore_case) == 0) == (op != 4));
      return;
    }
    std::string_view a = TextOf(left), b = TextOf(right);
    if (compare_length > 0) {
      // The length counts bytes here, and a text shorter than it is used whole: with length 3,
      // 'abcd' equals 'abcx' but not 'ab'.
      a = a.substr(0, std::min<size_t>(a.size(), size_t(compare_length)));
      b = b.substr(0, std::min<size_t>(b.size(), size_t(compare_length)));
    }
    equal = CompareLocaleText(locale, a, b, ignore_case) == 0;
  }
  SetBoolean(result, op == 4 ? !equal : equal);
}

namespace {

// Beyond the values of every column type: constants larger than this are
// all the same to a fold.
constexpr __int128 kFoldHuge = __int128(1) << 100;

// The values of a column type in the units it compares in: integers as
// themselves, a DECIMAL in currency units.
bool ColumnUnitBounds(uint8_t type, __int128& lo, __int128& hi) {
  switch (type) {
    case dtSmallInt:
      lo = std::numeric_limits<int16_t>::min();
      hi = std::numeric_limits<int16_t>::max();
      return true;
    case dtWord:
      lo = 0;
      hi = std::numeric_limits<uint16_t>::max();
      return true;
    case dtInteger:
      lo = std::numeric_limits<int32_t>::min();
      hi = std::numeric_limits<int32_t>::max();
      return true;
    case dtLargeInt:
    case dtBcd:
      lo = std::numeric_limits<int64_t>::min();
      hi = std::numeric_limits<int64_t>::max();
      return true;
    // Columns of other types, floats among them, have no whole units to step by and are not
    // folded.
    default: return false;
  }
}

// Converting a long double outside the range of the integer type is undefined, so huge values and
// infinities are cut off first. NaN passes both tests and has to be excluded by the caller.
__int128 ClampHuge(long double x) {
  if (x >= static_cast<long double>(kFoldHuge)) return kFoldHuge;
  if (x <= -static_cast<long double>(kFoldHuge)) return -kFoldHuge;
  return static_cast<__int128>(x);
}

// The constant in the column's units, as the whole units at or below it
// (floor) and at or above it (ceil). False for a constant the column's type
// does not compare with by number, and for NaN.
bool ConstantUnits(uint8_t column_type, const EngineValue& c, __int128& floor_units, __int128& ceil_units) {
  const Family f = FamilyOf(c.DataType);
  if (column_type == dtBcd) {
    switch (f) {
      case fInt: floor_units = ceil_units = __int128(IntOf(c)) * 10000; return true;
      case fBcd: floor_units = ceil_units = CurrencyOf(c); return true;
      case fFloat: {
        // As CompareValues meets a float with a DECIMAL: rounded to whole units.
        long double u = std::roundl(static_cast<long double>(c.GetDouble()) * 10000.0L);
        if (std::isnan(u)) return false;
        floor_units = ceil_units = ClampHuge(u);
        return true;
      }
      default: return false;
    }
  }
  switch (f) {
    case fInt: floor_units = ceil_units = IntOf(c); return true;
    case fBcd: {
      const int64_t cur = CurrencyOf(c);
      __int128 q = cur / 10000, r = cur % 10000;
      // Division truncates toward zero, so a negative remainder lowers the floor and a positive
      // one raises the ceiling: -12.34 gives quotient -12 and remainder -3400, hence -13 and -12.
      floor_units = r < 0 ? q - 1 : q;
      ceil_units = r > 0 ? q + 1 : q;
      return true;
    }
    case fFloat: {
      const long double x = c.GetDouble();
      if (std::isnan(x)) return false;
      floor_units = ClampHuge(std::floor(x));
      ceil_units = ClampHuge(std::ceil(x));
      return true;
    }
    default: return false;
  }
}

// The units must already lie within the column's bounds, because the casts below would drop higher
// bits without notice.
void StoreUnits(uint8_t type, __int128 units, EngineValue& value) {
  value.IsNull = false;
  value.Truncated = false;
  if (type == dtBcd) {
    // Four places keep every currency unit the key is built from.
    value.SetType(dtBcd, dstNone, kBcdSize, 4);
    value.EnsureCapacity(kBcdSize);
    CurrencyToBcdBytes(static_cast<int64_t>(units), 4, value.data());
    return;
  }
  value.SetType(type, dstNone, DataTypeSize(type, dstNone), 0);
  value.EnsureCapacity(8);
  switch (type) {
    case dtSmallInt: value.SetInt16(static_cast<int16_t>(units)); break;
    case dtWord: value.SetUInt16(static_cast<uint16_t>(units)); break;
    case dtInteger: value.SetInt32(static_cast<int32_t>(units)); break;
    default: value.SetInt64(static_cast<int64_t>(units)); break;
  }
}

}  // namespace

// Rewrites "column op constant" so the constant has the column's type. The outcome is a
// comparison, possibly with another operator, or the finding that no row or every row matches.
// False means the pair cannot be folded and must be compared in the general way.
bool FoldComparisonConstant(uint8_t op, uint8_t column_type, const EngineValue& constant, FoldedComparison& folded) {
  if (op < 3 || op > 8 || constant.IsNull || constant.DataType == dtNull) return false;
  __int128 lo = 0, hi = 0;
  if (!ColumnUnitBounds(column_type, lo, hi)) return false;
  // A constant already of the column's type needs no change of operator or value.
  if (constant.DataType == column_type) {
    folded.kind = FoldedComparisonKind::kCompare;
    folded.op = op;
    folded.value.AssignValue(constant);
    return true;
  }
  __int128 fl = 0, ce = 0;
  if (!ConstantUnits(column_type, constant, fl, ce)) return false;
  const bool whole = fl == ce;
  auto compare = [&](uint8_t new_op, __int128 units) {
    folded.kind = FoldedComparisonKind::kCompare;
    folded.op = new_op;
    StoreUnits(column_type, units, folded.value);
    return true;
  };
  auto none = [&] {
    folded.kind = FoldedComparisonKind::kNone;
    return true;
  };
  // (column >= k) and (column <= k), with k brought within the column's values.
  auto at_least = [&](__int128 k) { return k > hi ? none() : compare(7, std::max(k, lo)); };
  auto at_most = [&](__int128 k) { return k < lo ? none() : compare(8, std::min(k, hi)); };
  // A whole constant within range keeps its operator, so the switch below sees only fractions and
  // constants outside the column's values.
  if (whole && fl >= lo && fl <= hi) return compare(op, fl);
  switch (op) {
    case 3: return none();
    // "Not equal" can be answered for every row, NULL columns included, since CompareValues also
    // says true for a NULL against a value.
    case 4: folded.kind = FoldedComparisonKind::kAll; return true;
    // A strict bound becomes an inclusive one on the next whole unit. For an INTEGER column, > 2.5
    // has ceiling 3 and becomes >= 3; a whole constant outside the range moves up by one.
    case 5: return at_least(whole ? fl + 1 : ce);
    // The mirror case: < 2.5 becomes <= 2. For a SMALLINT column, < 100000 gives 99999, which is
    // then brought down to <= 32767.
    case 6: return at_most(whole ? fl - 1 : fl);
    case 7: return at_least(ce);
    default: return at_most(fl);
  }
}

}  // namespace kvdb

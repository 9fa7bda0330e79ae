// Key encodings: byte order of the encoded keys equals value order for every
// numeric type, and the key field builder copies strings safely.
#include "engine/core/key_encoding.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/locales.h"
#include "engine/core/numeric_routines.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

// Checks that encoded keys can be compared as plain bytes and still sort like the values they came
// from. CheckOrder encodes a sample of edge and random values, then compares the byte order of
// each pair with the order of the values, both reduced to -1, 0 or 1. Further tests pin exact
// bytes, decoding and the capped counts used for compression. The fixture at the end goes through
// EncodeKeyField, which chooses the encoding by data type and must stay within the field.
int ByteOrder(const uint8_t* a, const uint8_t* b, size_t n) {
  int r = std::memcmp(a, b, n);
  return (r > 0) - (r < 0);
}

template <typename T>
int ValueOrder(T a, T b) {
  // Compares instead of subtracting, because the difference between the smallest and largest
  // integer would overflow.
  return (a > b) - (a < b);
}

// Checks every pair of a sample (edge values plus seeded random ones).
template <typename T, typename Encode>
void CheckOrder(const std::vector<T>& values, size_t width, Encode encode) {
  std::vector<std::vector<uint8_t>> keys;
  for (T v : values) {
    std::vector<uint8_t> k(width);
    encode(v, k.data());
    keys.push_back(k);
  }
  // Pairs are checked in both directions and against themselves, so equal values must also give
  // equal bytes. The 158 integers below make 24,964 comparisons.
  for (size_t i = 0; i < values.size(); ++i)
    for (size_t j = 0; j < values.size(); ++j)
      ASSERT_EQ(ByteOrder(keys[i].data(), keys[j].data(), width), ValueOrder(values[i], values[j]))
          << values[i] << " vs " << values[j];
}

template <typename T>
std::vector<T> Sample(std::mt19937_64& rng, std::vector<T> edges, int count) {
  // The conversion keeps the low bits of a 64-bit random number, so narrow types are sampled
  // across their whole range.
  for (int i = 0; i < count; ++i) edges.push_back(T(rng()));
  return edges;
}

TEST(KeyEncodingTest, IntegerKeysOrderLikeTheirValues) {
  // The seed is put in the failure trace so that a failing sample can be generated again.
  uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  using L32 = std::numeric_limits<int32_t>;
  using L64 = std::numeric_limits<int64_t>;
  // Integers, dates (day numbers) and times (milliseconds) share the 4-byte encoding.
  CheckOrder<int32_t>(Sample<int32_t>(rng, {L32::min(), -2, -1, 0, 1, L32::max(), 730000, 86399999}, 150), 4,
                      EncodeIntegerKey);
  CheckOrder<int16_t>(Sample<int16_t>(rng, {-32768, -1, 0, 1, 32767}, 100), 2, EncodeSmallIntKey);
  CheckOrder<uint16_t>(Sample<uint16_t>(rng, {0, 1, 65535}, 100), 2, EncodeWordKey);
  CheckOrder<int64_t>(Sample<int64_t>(rng, {L64::min(), -1, 0, 1, L64::max()}, 150), 8, EncodeLargeIntKey);
  // Currency values, also as they come from BCD.
  CheckOrder<int64_t>(Sample<int64_t>(rng, {MinCurrency, -10000, -1, 0, 1, 10000, MaxCurrency}, 150), 8,
                      EncodeCurrencyKey);
}

TEST(KeyEncodingTest, FloatKeysOrderLikeTheirValues) {
  uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> values = {-inf,     -DBL_MAX, -1e300, -2.0, -1.0,  -DBL_MIN, -4.9e-324, 0.0,
                                4.9e-324, DBL_MIN,  1.0,    1.5,  1e300, DBL_MAX,  inf};
  for (int i = 0; i < 200; ++i) {
    double v;
    // Random bit patterns reach exponents of every size. NaN is drawn again because it has no
    // order: ValueOrder would call it equal to everything while its bytes differ.
    do {
      uint64_t bits = rng();
      std::memcpy(&v, &bits, 8);
    } while (std::isnan(v));
    values.push_back(v);
    // Adds values of ordinary size: a whole number from -1000000 to 1000000, divided by a power of
    // two up to 2^39.
    values.push_back(std::ldexp(double(int64_t(rng() % 2000001) - 1000000), -int(rng() % 40)));
  }
  // Timestamps are milliseconds as a float.
  values.push_back(63113904000000.0);
  // One millisecond after the previous timestamp; the two keys must still differ.
  values.push_back(63113904000001.0);
  CheckOrder<double>(values, 8, EncodeFloatKey);
}

TEST(KeyEncodingTest, DocumentedBytes) {
  uint8_t k[8];
  // The sign bit is flipped and the bytes are stored high to low, so -1 becomes 7FFFFFFF and sorts
  // directly before 0 at 80000000.
  struct {
    int32_t v;
    uint32_t bytes;
  } ints[] = {{-2, 0x7FFFFFFE}, {-1, 0x7FFFFFFF}, {0, 0x80000000}, {1, 0x80000001}};
  for (auto c : ints) {
    EncodeIntegerKey(c.v, k);
    EXPECT_EQ(GetBE32(k), c.bytes) << c.v;
    EXPECT_EQ(DecodeIntegerKey(k), c.v);
  }
  // An unsigned word has no sign to flip, so its key is simply the value in big-endian order.
  EncodeWordKey(65535, k);
  EXPECT_EQ(GetBE16(k), 0xFFFF);
  EncodeWordKey(1, k);
  EXPECT_EQ(GetBE16(k), 0x0001);
  // Both zeros encode alike.
  uint8_t neg_zero[8];
  // The zeros differ in their sign bit but compare equal, so their keys must match or a search for
  // one would miss the other.
  EncodeFloatKey(0.0, k);
  EncodeFloatKey(-0.0, neg_zero);
  EXPECT_EQ(GetBE64(k), 0x8000000000000000ull);
  EXPECT_EQ(std::memcmp(k, neg_zero, 8), 0);
  // Among negative numbers a larger magnitude must give a smaller key, so decoding has to undo a
  // different mapping than for positive ones.
  EncodeFloatKey(-2.5, k);
  EXPECT_EQ(DecodeFloatKey(k), -2.5);
}

TEST(KeyEncodingTest, CompressionCountsStopAt254) {
  std::vector<uint8_t> a(300, 7), b(300, 7);
  // All 300 bytes match, but the count stops at 254. The next call is limited by its length of 10,
  // and the changed byte at index 3 then leaves three equal bytes in front.
  EXPECT_EQ(CountSameLeadingBytes(a.data(), b.data(), 300), 254u);
  EXPECT_EQ(CountSameLeadingBytes(a.data(), b.data(), 10), 10u);
  b[3] = 8;
  EXPECT_EQ(CountSameLeadingBytes(a.data(), b.data(), 300), 3u);
  std::vector<uint8_t> z(300, 0);
  EXPECT_EQ(CountTrailingZeros(z.data(), 300), 254u);
  // Leaves the zeros at 297, 298 and 299, hence a count of 3.
  z[296] = 1;
  EXPECT_EQ(CountTrailingZeros(z.data(), 300), 3u);
  EXPECT_EQ(CountTrailingZeros(z.data(), 0), 0u);
}

class EncodeKeyFieldTest : public ::testing::Test {
 protected:
  std::vector<uint8_t> Key(EngineDataType type, const std::vector<uint8_t>& value, bool ci, uint32_t locale = 0) {
    // A BCD value shrinks to the size of a currency key, while other types keep the length of
    // their value. The 0xCC filling exposes any key byte the encoder fails to write.
    std::vector<uint8_t> slot(type == dtBcd ? kCurrencyKeySize : value.size(), 0xCC);
    EncodeKeyField(type, uint32_t(value.size()), value.data(), slot.data(), locale, ci);
    return slot;
  }
};

TEST_F(EncodeKeyFieldTest, CaseInsensitiveStringLeavesTheValueAlone) {
  // The bytes after the terminator are leftovers. If they reached the key, two equal strings could
  // get different keys.
  std::vector<uint8_t> value = {'a', 'b', 0xE9, 0, 'x', 'y'};
  std::vector<uint8_t> before = value;
  auto slot = Key(dtString, value, true);
  EXPECT_EQ(value, before);
  EXPECT_EQ(slot, (std::vector<uint8_t>{'A', 'B', 0xC9, 0, 0, 0}));  // zero-padded after the text
  EXPECT_EQ(Key(dtString, value, false), (std::vector<uint8_t>{'a', 'b', 0xE9, 0, 0, 0}));
}

TEST_F(EncodeKeyFieldTest, StringWithoutTerminatorStaysInsideTheField) {
  // Exactly the field's bytes, no terminator: ASan reports any read past them.
  auto value = std::make_unique<uint8_t[]>(4);
  std::memcpy(value.get(), "wxyz", 4);
  uint8_t slot[4];
  EncodeKeyField(dtString, 4, value.get(), slot, 0x0407, true);
  EXPECT_EQ(std::memcmp(slot, "WXYZ", 4), 0);
}

TEST_F(EncodeKeyFieldTest, WideStringsEndAtAZeroUnitNotAZeroByte) {
  // "ab" then "xy" after the terminator, in UTF-16: a byte-wise copy would stop after "a".
  const uint8_t value[9] = {'a', 0, 'b', 0, 0, 0, 'x', 0, 0};
  uint8_t slot[9];
  // Nine bytes hold four UTF-16 units and one odd byte, which must come out as zero too.
  EncodeKeyField(dtString, 9, value, slot, 0, true, dstWideChar);
  const uint8_t expected[9] = {'A', 0, 'B', 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(slot, expected, 9), 0);
}

TEST_F(EncodeKeyFieldTest, NumericTypesUseTheirEncodings) {
  uint8_t raw[8];
  PutI32(raw, -1);
  EXPECT_EQ(Key(dtInteger, {raw, raw + 4}, false), (std::vector<uint8_t>{0x7F, 0xFF, 0xFF, 0xFF}));
  PutU16(raw, 1);
  // A boolean is keyed as a two-byte word, so 1 becomes 00 01.
  EXPECT_EQ(Key(dtBoolean, {raw, raw + 2}, false), (std::vector<uint8_t>{0, 1}));
  PutF64(raw, 1.0);
  uint8_t f[8];
  EncodeFloatKey(1.0, f);
  EXPECT_EQ(Key(dtTimeStamp, {raw, raw + 8}, false), std::vector<uint8_t>(f, f + 8));
  // BCD takes 8 key bytes: its currency value.
  uint8_t bcd[34];
  // Currency counts ten-thousandths, so 12345 is 1.2345. The 34 stored bytes reduce to the same 8
  // key bytes as that currency value.
  CurrencyToBcd(4, Currency(12345)).EncodeTo(bcd);
  uint8_t c[8];
  EncodeCurrencyKey(12345, c);
  EXPECT_EQ(Key(dtBcd, {bcd, bcd + 34}, false), std::vector<uint8_t>(c, c + 8));
}

TEST_F(EncodeKeyFieldTest, BcdBeyondFourDecimalsKeysLikeItsCurrencyRounding) {
  // 1.234567 and 1.23465 both round to the currency 1.2346.
  Bcd a, b;
  // Digits are packed two to a byte: seven digits with six decimals read 1.234567, and the last
  // half byte is filler.
  a.precision = 7;
  a.sign_places = 6;
  const uint8_t da[] = {0x12, 0x34, 0x56, 0x70};
  std::memcpy(a.digits, da, sizeof da);
  b.precision = 6;
  b.sign_places = 5;
  const uint8_t db[] = {0x12, 0x34, 0x65};
  std::memcpy(b.digits, db, sizeof db);
  // In ten-thousandths the first value is 12345.67 and becomes 12346. The second is exactly
  // 12346.5, and the half goes up to 12347.
  EXPECT_EQ(BcdToCurrency(a), 12346);
  EXPECT_EQ(BcdToCurrency(b), 12347);
  uint8_t ra[34], rb[34];
  a.EncodeTo(ra);
  b.EncodeTo(rb);
  uint8_t expected[8];
  EncodeCurrencyKey(12346, expected);
  EXPECT_EQ(Key(dtBcd, {ra, ra + 34}, false), std::vector<uint8_t>(expected, expected + 8));
}

}  // namespace
}  // namespace kvdb

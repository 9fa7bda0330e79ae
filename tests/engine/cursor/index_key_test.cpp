// Index keys: building from record buffers by type, order by type, NULLs,
// descending fields and the RecordID tie-break, partial lengths, case folding,
// collation of a real locale, bound widening and the full-text key.
#include "engine/cursor/index_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/key_encoding.h"
#include "engine/core/locales.h"
#include "engine/core/numeric_routines.h"

namespace kvdb {
namespace {

// Checks key building and key comparison over one table of eight field types, one type per field
// number. The fixture holds a single record buffer and a single key builder: Load describes an
// index and hands it to the builder, the setters change the buffer, Build turns it into a key and
// Compare orders two keys under the loaded index. Load has to come first, because Build sizes its
// result from the loaded key length. Field values stay in the buffer until they are overwritten,
// so keys built in a row differ only in what was set between them. The last tests bypass Load and
// pass the builder ready-made or deliberately broken descriptors.
enum : int16_t { kName = 1, kQty, kSmall, kPrice, kBig, kCount, kFlag, kAmount };

// Lays the fields out one after another behind the record header, each as one presence byte
// followed by its physical bytes. The list must stay in field number order without gaps, because
// Field() finds number n at position n - 1.
std::vector<FieldDescriptor> TableFields() {
  const struct {
    int16_t number;
    uint8_t type;
    uint16_t physical;
  } defs[] = {
      {kName, dtString, 11}, {kQty, dtInteger, 4}, {kSmall, dtSmallInt, 2}, {kPrice, dtFloat, 8},
      {kBig, dtLargeInt, 8}, {kCount, dtWord, 2},  {kFlag, dtBoolean, 2},   {kAmount, dtBcd, 34},
  };
  std::vector<FieldDescriptor> out;
  uint16_t offset = kRecordHeaderSize;
  for (const auto& d : defs) {
    FieldDescriptor f;
    f.number = d.number;
    f.name = "F" + std::to_string(d.number);
    f.data_type = d.type;
    f.physical_size = d.physical;
    // A string keeps one physical byte beyond its declared size, so 11 bytes hold 10 characters.
    // The other types declare size 0.
    f.size = d.type == dtString ? uint16_t(d.physical - 1) : 0;
    f.offset = offset;
    // The extra 1 is the presence byte: Qty takes 1 + 4 bytes, so the next field starts 5 bytes
    // later.
    offset = uint16_t(offset + d.physical + 1);
    out.push_back(f);
  }
  return out;
}

// Well above what the fields need: their 71 value bytes and 8 presence bytes come to 79, plus the
// header.
constexpr uint32_t kRecordSize = 400;

class IndexKeyTest : public testing::Test {
 protected:
  // The buffer starts zeroed, so a field nobody has set has presence byte 0 and reads as NULL.
  IndexKeyTest() : fields_(TableFields()), record_(kRecordSize, 0) {}

  // An index over `numbers`, with per-field descending flags.
  bool Load(std::vector<int16_t> numbers, std::vector<bool> descending = {}, bool unique = true,
            bool case_insensitive = false) {
    IndexDescriptor d;
    d.name = "Idx";
    d.unique = unique ? 1 : 0;
    d.case_insensitive = case_insensitive ? 1 : 0;
    d.field_count = uint8_t(numbers.size());
    uint32_t bytes = 0;
    for (size_t i = 0; i < numbers.size(); ++i) {
      d.fields[i] = numbers[i];
      // A direction list shorter than the field list leaves the remaining fields ascending.
      d.field_descending[i] = i < descending.size() && descending[i] ? 1 : 0;
      if (numbers[i] == kRecordIdFieldNumber)
        bytes += 5;
      else
        bytes += FieldKeySize(Field(numbers[i]).data_type, Field(numbers[i]).physical_size) + 1;
    }
    // The size has to agree with what the builder works out, or the setup is refused. Each field
    // adds its key bytes and a leading presence byte, and a non-unique index adds 4 for the record
    // ID: Qty alone gives 4 + 1 = 5 when unique and 9 when not.
    d.key_size = uint16_t(bytes + (unique ? 0 : 4));
    return keys_.LoadIndexSetup(1, d, fields_, kRecordSize);
  }

  const FieldDescriptor& Field(int16_t n) const { return fields_[size_t(n - 1)]; }
  // Asking for the address already marks the field as not NULL, so call this only to write a
  // value. The pointer skips the presence byte.
  uint8_t* Value(int16_t n) {
    record_[Field(n).offset] = 1;
    return record_.data() + Field(n).offset + 1;
  }
  // Clears the value bytes too, so nothing of the earlier value is left behind the presence byte.
  void SetNull(int16_t n) {
    record_[Field(n).offset] = 0;
    std::memset(record_.data() + Field(n).offset + 1, 0, Field(n).physical_size);
  }
  void SetText(const std::string& s) {
    uint8_t* v = Value(kName);
    std::memset(v, 0, 11);
    // Copies at most 10 bytes, which keeps the eleventh zero. The clearing before it removes the
    // tail of a longer earlier text.
    std::memcpy(v, s.data(), std::min<size_t>(s.size(), 10));
  }
  void SetId(int32_t id) { PutI32(record_.data() + 5, id); }

  std::vector<uint8_t> Build() {
    std::vector<uint8_t> key(keys_.KeyLength());
    keys_.BuildKey(record_.data(), key.data());
    return key;
  }
  // A negative length means the whole key. Otherwise it counts key bytes from the start, presence
  // byte included.
  int Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int length = -1) {
    return keys_.CompareKeys(a.data(), b.data(), uint16_t(length < 0 ? keys_.KeyLength() : length));
  }

  std::vector<FieldDescriptor> fields_;
  std::vector<uint8_t> record_;
  IndexKeys keys_;
};

// Values of each type in ascending order: their keys must sort the same way,
// and the other way round on a descending field.
TEST_F(IndexKeyTest, KeysOrderByTypeAndDescendingReverses) {
  using Writer = std::function<void(uint8_t*)>;
  struct Case {
    int16_t field;
    std::vector<Writer> ascending;
  };
  // The writers store raw record values, not key bytes; the encoding under test happens later in
  // Build.
  auto i32 = [](int32_t v) { return Writer([v](uint8_t* p) { PutI32(p, v); }); };
  auto i16 = [](int16_t v) { return Writer([v](uint8_t* p) { PutU16(p, uint16_t(v)); }); };
  auto u16 = [](uint16_t v) { return Writer([v](uint8_t* p) { PutU16(p, v); }); };
  auto i64 = [](int64_t v) { return Writer([v](uint8_t* p) { PutU64(p, uint64_t(v)); }); };
  auto f64 = [](double v) { return Writer([v](uint8_t* p) { std::memcpy(p, &v, 8); }); };
  auto bcd = [](Currency c) { return Writer([c](uint8_t* p) { CurrencyToBcd(4, c).EncodeTo(p); }); };
  auto text = [](const char* s) {
    return Writer([s](uint8_t* p) {
      std::memset(p, 0, 11);
      std::memcpy(p, s, std::strlen(s));
    });
  };
  // The values sit where a wrong encoding would show: negatives next to zero for the sign, 65535
  // last for an unsigned type, and 255 before 256, whose two bytes would sort the other way round
  // if read in the wrong order.
  const Case cases[] = {
      {kName, {text(""), text("A"), text("AB"), text("B"), text("a")}},
      {kQty, {i32(INT32_MIN), i32(-5), i32(0), i32(3), i32(INT32_MAX)}},
      {kSmall, {i16(-300), i16(-1), i16(0), i16(7)}},
      {kPrice, {f64(-1e300), f64(-2.5), f64(-0.0), f64(0.25), f64(1e10)}},
      {kBig, {i64(INT64_MIN), i64(-(int64_t(1) << 40)), i64(0), i64(int64_t(1) << 40)}},
      {kCount, {u16(0), u16(1), u16(255), u16(256), u16(65535)}},
      {kFlag, {u16(0), u16(1)}},
      {kAmount, {bcd(-15000), bcd(0), bcd(1), bcd(20000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    for (bool descending : {false, true}) {
      ASSERT_TRUE(Load({c.field}, {descending}));
      std::vector<std::vector<uint8_t>> keys;
      for (const Writer& w : c.ascending) {
        // Value() marks the field as present before the writer fills it in.
        w(Value(c.field));
        keys.push_back(Build());
      }
      for (size_t i = 0; i + 1 < keys.size(); ++i) {
        // Comparing neighbours is enough to pin the whole order. Every key here belongs to the
        // setup loaded for this direction, so ascending and descending keys are never mixed.
        EXPECT_EQ(descending ? 1 : -1, Compare(keys[i], keys[i + 1])) << "value " << i;
        EXPECT_EQ(0, Compare(keys[i], keys[i]));
      }
    }
  }
}

TEST_F(IndexKeyTest, NullsSortFirstAscendingAndLastDescending) {
  for (bool descending : {false, true}) {
    ASSERT_TRUE(Load({kQty}, {descending}));
    // The smallest integer is the hardest neighbour for NULL: only the presence byte can put NULL
    // before it.
    PutI32(Value(kQty), INT32_MIN);
    const auto value = Build();
    SetNull(kQty);
    const auto null1 = Build();
    const auto null2 = Build();
    EXPECT_EQ(0, Compare(null1, null2));
    EXPECT_EQ(descending ? 1 : -1, Compare(null1, value));
  }
}

TEST_F(IndexKeyTest, EqualValuesOrderByRecordIdWhateverTheDirection) {
  for (bool descending : {false, true}) {
    ASSERT_TRUE(Load({kQty}, {descending}, /*unique=*/false));
    EXPECT_EQ(4u + 5u, keys_.KeyLength());
    PutI32(Value(kQty), 42);
    // Only the record ID differs between the two keys. 9 sorts before 10 on the descending pass as
    // well, so the tie-break does not follow the field's direction.
    SetId(9);
    const auto a = Build();
    SetId(10);
    const auto b = Build();
    EXPECT_EQ(-1, Compare(a, b));
    // Over the field bytes alone they are equal.
    EXPECT_EQ(0, Compare(a, b, 5));
  }
}

TEST_F(IndexKeyTest, PartialLengthsCompareOnlyTheirBytes) {
  // The key is 17 bytes: 1 + 11 for the name, then 1 + 4 for Qty.
  ASSERT_TRUE(Load({kName, kQty}));
  SetText("ABC");
  PutI32(Value(kQty), 1);
  const auto abc1 = Build();
  SetText("ABD");
  PutI32(Value(kQty), 0);
  const auto abd0 = Build();
  SetText("ABC");
  const auto abc0 = Build();
  // Three bytes cover the presence byte and "AB", which both keys share. The fourth byte brings in
  // C against D.
  EXPECT_EQ(0, Compare(abc1, abd0, 1 + 2));
  EXPECT_EQ(-1, Compare(abc1, abd0, 1 + 3));
  EXPECT_EQ(0, Compare(abc1, abc0, 12));  // ends right after the name
  // With equal names the whole key falls through to Qty, 1 against 0.
  EXPECT_EQ(1, Compare(abc1, abc0));
  // The arguments are a number of whole fields and a number of characters of the next one: one
  // field gives 12, two characters give 1 + 2 = 3, and a field count beyond the index stops at the
  // full 17.
  EXPECT_EQ(12, keys_.PartialKeyLength(1, 0));
  EXPECT_EQ(3, keys_.PartialKeyLength(0, 2));
  EXPECT_EQ(17, keys_.PartialKeyLength(5, 0));
  EXPECT_EQ(17, keys_.GetBookmarkSize());
  uint8_t scratch[64];
  // The record still holds "ABC" and 0 from the last setters, so it matches abc0 and not abc1.
  EXPECT_TRUE(keys_.RecordMatchesKey(record_.data(), abc0.data(), 17, scratch));
  EXPECT_FALSE(keys_.RecordMatchesKey(record_.data(), abc1.data(), 17, scratch));
  keys_.ClearIndexSetup();
  // With no index loaded a bookmark shrinks from the 17 key bytes to 4.
  EXPECT_EQ(4, keys_.GetBookmarkSize());
}

TEST_F(IndexKeyTest, CaseInsensitiveIndexFoldsCaseWhenBuilding) {
  ASSERT_TRUE(Load({kName}, {}, true, /*case_insensitive=*/true));
  SetText("abc");
  const auto lower = Build();
  SetText("ABC");
  EXPECT_EQ(0, Compare(lower, Build()));
  ASSERT_TRUE(Load({kName}));
  SetText("abc");
  const auto sensitive = Build();
  SetText("ABC");
  EXPECT_EQ(1, Compare(sensitive, Build()));  // byte order: 'a' > 'A'
}

TEST_F(IndexKeyTest, RealLocaleOrdersTextByCollation) {
  constexpr uint32_t kEnglish = 0x0409;
  ASSERT_TRUE(IsValidLocale(kEnglish));
  struct Case {
    uint32_t locale;
    bool descending;
    const char* a;
    const char* b;
    int expect;
  };
  // In byte order "B" (0x42) comes before "a" (0x61), while English collation puts a before B. The
  // descending case turns that result round once more.
  const Case cases[] = {
      {0, false, "B", "a", -1},           {kEnglish, false, "B", "a", 1},
      {kEnglish, true, "B", "a", -1},     {kEnglish, false, "apple", "Banana", -1},
      {kEnglish, false, "ab", "abc", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    // The locale is set before the index is loaded, and both keys of a case are built and compared
    // under it.
    keys_.SetTableLocale(c.locale);
    ASSERT_TRUE(Load({kName, kQty}, {c.descending}));
    // The same Qty in both keys leaves the decision to the text.
    PutI32(Value(kQty), 5);
    SetText(c.a);
    const auto a = Build();
    SetText(c.b);
    const auto b = Build();
    EXPECT_EQ(c.expect, Compare(a, b));
    EXPECT_EQ(-c.expect, Compare(b, a));
  }
  // A length ending inside the text compares only that many characters.
  keys_.SetTableLocale(kEnglish);
  ASSERT_TRUE(Load({kName}));
  SetText("abX");
  const auto x = Build();
  SetText("abY");
  EXPECT_EQ(0, Compare(x, Build(), 3));
  EXPECT_EQ(-1, Compare(x, Build(), 4));
}

TEST_F(IndexKeyTest, BoundsEncloseEveryKeyWithThePrefix) {
  for (bool descending : {false, true}) {
    SCOPED_TRACE(descending);
    ASSERT_TRUE(Load({kName, kQty}, {false, descending}, /*unique=*/false));
    const uint16_t length = keys_.PartialKeyLength(0, 2);  // "AB" and nothing more
    SetText("AB");
    auto low = Build();
    // Both bounds start as copies of the "AB" key. Only what lies beyond the first 3 bytes may be
    // widened.
    auto high = low;
    keys_.FillKeyLowBound(low.data(), length);
    keys_.FillKeyHighBound(high.data(), length);
    // The last bytes belong to the record ID, which sorts ascending in both passes, so the low
    // bound ends in 0x00 and the high bound in 0xFF even when Qty is descending.
    EXPECT_EQ(0xFF, high.back());
    EXPECT_EQ(0x00, low.back());
    // The texts run from nothing after the prefix to the highest byte after it, and Qty covers
    // both ends of its range, since either end can come first depending on the direction.
    for (const char* t : {"AB", "ABZ", "AB\xFF"}) {
      for (int32_t q : {INT32_MIN, 0, INT32_MAX}) {
        SetText(t);
        PutI32(Value(kQty), q);
        SetId(q == 0 ? 1 : 77);
        const auto k = Build();
        EXPECT_LE(Compare(low, k), 0) << t << " " << q;
        EXPECT_GE(Compare(high, k), 0) << t << " " << q;
      }
      // NULL sorts outside all integers, first or last by direction, and must still fall between
      // the bounds.
      SetNull(kQty);
      EXPECT_LE(Compare(low, Build()), 0);
      EXPECT_GE(Compare(high, Build()), 0);
    }
    // The high bound must not reach into the next prefix: "AC" already differs at the third byte.
    SetText("AC");
    EXPECT_LT(Compare(high, Build()), 0);
  }
}

TEST_F(IndexKeyTest, DefaultPrimaryKeyIsNotNullAndRecordId) {
  ASSERT_TRUE(keys_.LoadIndexSetup(0, DefaultPrimaryIndex(), fields_, kRecordSize));
  SetId(1234);
  const auto key = Build();
  ASSERT_EQ(5u, key.size());
  // The first byte marks the value as present and the encoded ID fills the other four.
  uint8_t expect[5] = {1};
  EncodeIntegerKey(1234, expect + 1);
  EXPECT_EQ(0, std::memcmp(expect, key.data(), 5));
}

TEST_F(IndexKeyTest, FullTextKeysCompareFieldThenWordByCollationThenRecord) {
  keys_.SetTableLocale(0x0409);
  ASSERT_TRUE(keys_.LoadIndexSetup(kFullTextIndex, FullTextIndexDescriptor({kName}), fields_, kRecordSize));
  // Builds a key by hand, without a record: the presence byte, the field number high byte first,
  // the word from byte 3 padded with zeros, and the record ID at byte 64.
  auto word = [](uint16_t field, const char* w, int32_t id) {
    std::vector<uint8_t> k(kFullTextKeySize, 0);
    k[0] = 1;
    k[1] = uint8_t(field >> 8);
    k[2] = uint8_t(field);
    std::memcpy(k.data() + 3, w, std::strlen(w));
    EncodeIntegerKey(id, k.data() + 64);
    return k;
  };
  EXPECT_EQ(-1, Compare(word(1, "ZEBRA", 1), word(2, "APPLE", 1)));
  // The larger record ID, 9, is on the smaller word, so this holds only if the word is compared
  // before the ID, and by collation rather than by byte, where "a" would follow "B".
  EXPECT_EQ(-1, Compare(word(1, "apple", 9), word(1, "BANANA", 1)));
  EXPECT_EQ(-1, Compare(word(1, "APPLE", 1), word(1, "APPLE", 2)));
  auto low = word(1, "APP", 0);
  auto high = low;
  // The length 4 is not a plain byte offset here: "APP" occupies bytes 3 to 5, and all three
  // letters must survive the widening for the high bound to stay below "APQ".
  keys_.FillKeyLowBound(low.data(), 4);
  keys_.FillKeyHighBound(high.data(), 4);
  EXPECT_LE(Compare(low, word(1, "APPLE", 5)), 0);
  EXPECT_GE(Compare(high, word(1, "APPLE", 5)), 0);
  EXPECT_LT(Compare(high, word(1, "APQ", 0)), 0);
}

TEST_F(IndexKeyTest, DamagedDefinitionsAreRefused) {
  // Each attempt breaks one thing in an otherwise valid descriptor, so a refusal can be traced to
  // that one fault.
  IndexDescriptor d;
  d.key_size = 5;
  d.unique = 1;
  d.field_count = 1;
  d.fields[0] = 99;  // no such field
  EXPECT_FALSE(keys_.LoadIndexSetup(1, d, fields_, kRecordSize));
  // A refused setup leaves no key length behind.
  EXPECT_EQ(0, keys_.KeyLength());
  d.fields[0] = kQty;
  d.key_size = 4;  // does not match the field's 5 bytes
  EXPECT_FALSE(keys_.LoadIndexSetup(1, d, fields_, kRecordSize));
  d.key_size = 5;
  EXPECT_TRUE(keys_.LoadIndexSetup(1, d, fields_, kRecordSize));
  // A field must lie inside the record with its type's size: keys are built
  // by its offset without further checks.
  const uint32_t end = Field(kQty).offset + 5u;
  // The field's presence byte and 4 value bytes may end exactly at the record's end. One byte less
  // is refused.
  EXPECT_TRUE(keys_.LoadIndexSetup(1, d, fields_, end));
  EXPECT_FALSE(keys_.LoadIndexSetup(1, d, fields_, end - 1));
  std::vector<FieldDescriptor> damaged = fields_;
  damaged[kQty - 1].offset = 3;  // inside the record header
  EXPECT_FALSE(keys_.LoadIndexSetup(1, d, damaged, kRecordSize));
  damaged = fields_;
  damaged[kQty - 1].physical_size = 1;  // an integer read from one byte
  EXPECT_FALSE(keys_.LoadIndexSetup(1, d, damaged, kRecordSize));
  // The record ID occupies bytes 5 to 8, so a record of 8 bytes is one too short for it.
  EXPECT_FALSE(keys_.LoadIndexSetup(0, DefaultPrimaryIndex(), fields_, 8));
}

}  // namespace
}  // namespace kvdb

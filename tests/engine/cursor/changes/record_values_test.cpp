// Defaults, constraints, counter steps and record hashes, checked on record
// buffers laid out from field lists, without any table.
#include "engine/cursor/record_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/core/numeric_routines.h"
#include "engine/expr/value.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using record_values::RecordClock;
using test::FieldShape;
using test::MakeFields;

// Runs the record_values functions on buffers built by Record, which turns a field list into
// zeroed bytes in which each field starts out null. Most tests walk a table of cases: they build a
// Record from the case's FieldShape, put a value in or let the function under test do it, then
// compare bytes, null flags or error codes. Time comes in through kNow, so defaults such as
// current_date have one exact expected value. The hash tests compare digests with each other
// rather than with stored constants, so they hold for any field layout.
constexpr RecordClock kNow{738000, 3723004};  // a fixed "now": day 738000, 01:02:03.004

struct Record {
  // The size is the furthest end of any field, counting its flag byte, rounded up to a multiple of
  // 8: an end of 21 gives 24, and 24 stays 24. Starting from the header size keeps the header
  // inside the buffer even for an empty field list.
  explicit Record(const std::vector<FieldDescriptor>& f) : fields(f) {
    uint32_t end = kRecordHeaderSize;
    for (const FieldDescriptor& d : fields) end = std::max<uint32_t>(end, d.offset + 1u + d.physical_size);
    bytes.assign((end + 7u) & ~7u, 0);
  }
  // A field takes one flag byte at its offset and then its value, hence the + 1. That leaves
  // values without any promised alignment, so the tests read and write them through GetI32, PutI32
  // and the like instead of casting the pointer.
  uint8_t* Value(size_t i) { return bytes.data() + fields[i].offset + 1; }
  // The flag byte alone decides null: zero means null, whatever the value bytes hold.
  bool NotNull(size_t i) const { return bytes[fields[i].offset] != 0; }
  void SetNotNull(size_t i, bool on) { bytes[fields[i].offset] = on ? 1 : 0; }
  // Reads up to the first zero byte, so the field must hold a terminator. It does not suit wide
  // text, where the zero high byte of the first Latin letter would end the string after one
  // character.
  std::string Text(size_t i) { return reinterpret_cast<const char*>(Value(i)); }
  uint32_t Size() const { return uint32_t(bytes.size()); }
  // A copy, so a Record may be built straight from the temporary list that MakeFields returns. The
  // constructor reads this member to size the buffer.
  std::vector<FieldDescriptor> fields;
  std::vector<uint8_t> bytes;
};

// ---- counters ----

TEST(RecordValuesCounters, StepWrapsOnceAfterTheLargestValue) {
  // Zero is the state before any value was given out, so the first value is 1.
  EXPECT_EQ(record_values::NextCounterValue(0), 1);
  EXPECT_EQ(record_values::NextCounterValue(41), 42);
  EXPECT_EQ(record_values::NextCounterValue(MaxInteger), 1);
  EXPECT_EQ(record_values::NextCounterValue(-5), 1);  // a damaged counter starts again

  // After the write the counter is the larger value, but the value that
  // stepped over the wrap is taken, so counting goes on 1, 2, 3 ...
  EXPECT_EQ(record_values::CounterAfterWrite(10, 11), 11);
  // An explicit value above the counter moves it up, so the next generated value would be 501; the
  // 3 on the next line is below 10 and leaves the counter alone.
  EXPECT_EQ(record_values::CounterAfterWrite(10, 500), 500);
  EXPECT_EQ(record_values::CounterAfterWrite(10, 3), 10);
  // Taking the larger value here would keep the counter at MaxInteger, and each later step would
  // give 1 again. The pair of MaxInteger and 1 is therefore the exception to the larger-value
  // rule.
  EXPECT_EQ(record_values::CounterAfterWrite(MaxInteger, 1), 1);
  EXPECT_EQ(record_values::CounterAfterWrite(1, 2), 2);
  // Starting one short of the limit makes the loop cross it: the first step gives MaxInteger, the
  // second wraps to 1, and the last two show that counting really goes on from there.
  int32_t last = MaxInteger - 1;
  std::vector<int32_t> given;
  for (int i = 0; i < 4; ++i) {
    const int32_t v = record_values::NextCounterValue(last);
    given.push_back(v);
    // The written value is fed back as a table would do after storing the record; without this
    // each round would give the same number.
    last = record_values::CounterAfterWrite(last, v);
  }
  EXPECT_EQ(given, (std::vector<int32_t>{MaxInteger, 1, 2, 3}));
}

// ---- defaults ----

struct DefaultCase {
  const char* name;
  // The shape of the field under test; the loop puts it at index 1, which is also the index handed
  // to check.
  FieldShape field;
  // Checks the stored value bytes.
  std::function<void(Record&, size_t)> check;
};

// Keywords are written in differing case in the table, so matching must ignore case. The BCD case
// reads its value back as currency in units of 1/10000, which makes 12.34 come out as 123400.
TEST(RecordValuesDefaults, EveryTypeOfTheTable) {
  const std::vector<DefaultCase> cases = {
      {"text",
       {.name = "T", .type = dtString, .size = 10, .default_value = "abc"},
       [](Record& r, size_t i) { EXPECT_EQ(r.Text(i), "abc"); }},
      {"text cut to the field",
       {.name = "T", .type = dtString, .size = 3, .default_value = "abcdef"},
       [](Record& r, size_t i) { EXPECT_EQ(r.Text(i), "abc"); }},
      {"date",
       {.name = "D", .type = dtDate, .default_value = "2020-02-29"},
       [](Record& r, size_t i) { EXPECT_EQ(GetI32(r.Value(i)), TextToDayNumber("2020-02-29")); }},
      {"current date",
       {.name = "D", .type = dtDate, .default_value = "current_date"},
       [](Record& r, size_t i) { EXPECT_EQ(GetI32(r.Value(i)), kNow.day); }},
      {"boolean",
       {.name = "B", .type = dtBoolean, .default_value = "TRUE"},
       [](Record& r, size_t i) { EXPECT_EQ(GetU16(r.Value(i)), 1); }},
      {"false boolean",
       {.name = "B", .type = dtBoolean, .default_value = "false"},
       [](Record& r, size_t i) { EXPECT_EQ(GetU16(r.Value(i)), 0); }},
      {"smallint",
       {.name = "S", .type = dtSmallInt, .default_value = "-300"},
       [](Record& r, size_t i) { EXPECT_EQ(GetI16(r.Value(i)), -300); }},
      {"integer",
       {.name = "I", .type = dtInteger, .default_value = "123456"},
       [](Record& r, size_t i) { EXPECT_EQ(GetI32(r.Value(i)), 123456); }},
      {"word",
       {.name = "W", .type = dtWord, .default_value = "65535"},
       [](Record& r, size_t i) { EXPECT_EQ(GetU16(r.Value(i)), 65535); }},
      {"float",
       {.name = "F", .type = dtFloat, .default_value = "2.5"},
       [](Record& r, size_t i) { EXPECT_EQ(GetF64(r.Value(i)), 2.5); }},
      {"bcd",
       {.name = "M", .type = dtBcd, .decimals = 2, .default_value = "12.34"},
       [](Record& r, size_t i) { EXPECT_EQ(BcdBytesToCurrency(r.Value(i)), 123400); }},
      {"time",
       {.name = "H", .type = dtTime, .default_value = "13:14:15.016"},
       [](Record& r, size_t i) { EXPECT_EQ(GetI32(r.Value(i)), TextToTimeMSecs("13:14:15.016")); }},
      {"current time",
       {.name = "H", .type = dtTime, .default_value = "Current_Time"},
       [](Record& r, size_t i) { EXPECT_EQ(GetI32(r.Value(i)), kNow.msecs); }},
      {"timestamp",
       {.name = "S", .type = dtTimeStamp, .default_value = "2001-02-03 04:05:06.007"},
       [](Record& r, size_t i) { EXPECT_EQ(GetF64(r.Value(i)), TextToTimestampMSecs("2001-02-03 04:05:06.007")); }},
      {"current timestamp",
       {.name = "S", .type = dtTimeStamp, .default_value = "CURRENT_TIMESTAMP"},
       [](Record& r, size_t i) {
         // A timestamp is a double counting milliseconds: 738000 days of 86400000 plus 3723004
         // (3600000 + 120000 + 3000 + 4) gives 63763203723004. The day is widened to 64 bits first
         // because the product does not fit in 32, and a double holds a whole number of this size
         // exactly, so plain equality works.
         EXPECT_EQ(GetF64(r.Value(i)), double(int64_t(kNow.day) * kMSecsPerDay + kNow.msecs));
       }},
      {"timestamp of current date",
       {.name = "S", .type = dtTimeStamp, .default_value = "CURRENT_DATE"},
       [](Record& r, size_t i) { EXPECT_EQ(GetF64(r.Value(i)), double(int64_t(kNow.day) * kMSecsPerDay)); }},
      {"timestamp of current time",
       {.name = "S", .type = dtTimeStamp, .default_value = "current_time"},
       [](Record& r, size_t i) { EXPECT_EQ(GetF64(r.Value(i)), double(kNow.msecs)); }},
      {"largeint",
       {.name = "L", .type = dtLargeInt, .default_value = "-9000000000"},
       [](Record& r, size_t i) { EXPECT_EQ(GetI64(r.Value(i)), INT64_C(-9000000000)); }},
      {"bytes with a default",
       {.name = "Y", .type = dtBytes, .size = 4, .default_value = "x"},
       [](Record& r, size_t i) { EXPECT_EQ(GetU32(r.Value(i)), 0u); }},
  };
  for (const DefaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A field without a default in front, so the defaulted one is not first.
    Record r(MakeFields({{.name = "Plain", .type = dtInteger}, c.field}));
    record_values::ApplyDefaults(r.fields, r.Size(), r.bytes.data(), kNow, 0);
    // A field without a default must stay null; only the field behind it may change its flag.
    EXPECT_FALSE(r.NotNull(0));
    // This holds for the false boolean and the bytes case too, whose value bytes are all zero:
    // only the flag tells such a stored value from a null.
    EXPECT_TRUE(r.NotNull(1));
    c.check(r, 1);
  }
}

// A default that cannot be stored leaves its field null and does not stop the others. 40000 is a
// valid number but above the smallint limit of 32767, and the date has month 13 and day 45.
TEST(RecordValuesDefaults, GuidBlobAndTextsThatDoNotConvert) {
  Record r(MakeFields({
      {.name = "G", .type = dtString, .size = 38, .default_value = "Current_Guid"},
      {.name = "Memo", .type = dtBlob, .sub_type = dstMemo, .default_value = "ignored"},
      {.name = "BadInt", .type = dtInteger, .default_value = "twelve"},
      {.name = "TooBig", .type = dtSmallInt, .default_value = "40000"},
      {.name = "BadDate", .type = dtDate, .default_value = "2020-13-45"},
  }));
  record_values::ApplyDefaults(r.fields, r.Size(), r.bytes.data(), kNow, 0);
  const std::string guid = r.Text(0);
  // 38 characters are 32 hex digits, 4 hyphens and 2 braces. The assertion stops the test here
  // because the checks below index into the text.
  ASSERT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), '{');
  EXPECT_EQ(guid.back(), '}');
  // Index 0 is the brace and 1 to 8 are the first group of digits, so the first hyphen is at 9.
  EXPECT_EQ(guid[9], '-');
  EXPECT_FALSE(r.NotNull(1)) << "a default on a BLOB field is ignored";
  EXPECT_EQ(GetU64(r.Value(1)), 0u);
  for (size_t i = 2; i < 5; ++i) {
    SCOPED_TRACE(r.fields[i].name);
    EXPECT_FALSE(r.NotNull(i));
    // The value bytes must stay untouched as well. Had 40000 been cut to 16 bits, it would show
    // here as -25536 behind a null flag.
    EXPECT_EQ(GetU16(r.Value(i)), 0u);
  }
  // Two records get two GUIDs.
  Record second(r.fields);
  record_values::ApplyDefaults(second.fields, second.Size(), second.bytes.data(), kNow, 0);
  // Both calls get the same kNow, so the difference cannot come from the clock value passed in.
  EXPECT_NE(second.Text(0), guid);
}

// ---- text values ----

// UTF-16LE bytes of an ASCII text, with its zero unit.
std::vector<uint8_t> Wide(const std::string& text) {
  // Two bytes for each character and two for the closing zero unit, so "abc" gives 8 bytes. Only
  // the low bytes are filled in below, which is right for ASCII alone.
  std::vector<uint8_t> out(2 * text.size() + 2, 0);
  for (size_t i = 0; i < text.size(); ++i) out[2 * i] = uint8_t(text[i]);
  return out;
}

// StoreTextValue is handed the value bytes and not the flag, so its return value is how it reports
// whether the field is now null. Text that is empty, or blank once trimmed, counts as null; fixed
// text is not trimmed.
TEST(RecordValuesText, StoredByTheFieldsRules) {
  struct TextCase {
    const char* name;
    FieldShape field;
    std::vector<uint8_t> value;
    std::vector<uint8_t> stored;  // the value bytes as far as given; zeros after
    bool not_null;
  };
  // Takes a std::string so that a zero byte appended with + '\0' counts as part of the value.
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // The size of a wide field counts characters, not bytes: size 5 keeps "abcde", which takes ten
  // bytes before the zero unit.
  const FieldShape wide{.name = "W", .type = dtString, .size = 5, .sub_type = dstWideChar};
  FieldShape wide_upper = wide;
  // A char_case of 2 stores upper case; 1, used in the table below, stores lower case.
  wide_upper.char_case = 2;
  const std::vector<TextCase> cases = {
      // Every Latin letter has a zero high byte: the text ends at a zero unit.
      {"wide text", wide, Wide("abc"), Wide("abc"), true},
      {"wide text cut to the field's units", wide, Wide("abcdefgh"), Wide("abcde"), true},
      {"wide trailing blanks", wide, Wide("ab  "), Wide("ab"), true},
      {"wide upper case", wide_upper, Wide("abc"), Wide("ABC"), true},
      {"wide empty text is null", wide, Wide(""), Wide(""), false},
      {"text lower case without trailing blanks",
       {.name = "S", .type = dtString, .size = 10, .char_case = 1},
       bytes(std::string("MiXed  ") + '\0'),
       bytes("mixed"),
       true},
      {"fixed text keeps its blanks",
       {.name = "F", .type = dtString, .size = 6, .sub_type = dstFixedChar},
       bytes(std::string("ab  ") + '\0'),
       bytes("ab  "),
       true},
      {"blanks only are null", {.name = "S", .type = dtString, .size = 6}, bytes(std::string("   ") + '\0'), {}, false},
      // No terminator within the field: its characters fill it, less the
      // terminator's byte.
      {"text cut to the field's size",
       {.name = "S", .type = dtString, .size = 4},
       bytes("abcdefgh"),
       bytes("abcd"),
       true},
      {"text that fills the field",
       {.name = "S", .type = dtString, .size = 4},
       bytes(std::string("abcd") + '\0'),
       bytes("abcd"),
       true},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Record r(MakeFields({c.field}));
    const FieldDescriptor& f = r.fields[0];
    std::vector<uint8_t> value = c.value;
    // Short inputs are extended with zeros past the field's physical size, so a read up to the
    // field's width stays inside the vector. Longer inputs are left as they are, which keeps the
    // unterminated case unterminated.
    value.resize(std::max<size_t>(value.size(), f.physical_size + 2), 0);
    EXPECT_EQ(record_values::StoreTextValue(f, value.data(), r.Value(0), 0), c.not_null);
    // The whole physical width is compared, not just the text. The record starts zeroed, so a
    // blank that should have been trimmed, or a character past the cut, shows up as a mismatch.
    std::vector<uint8_t> want(f.physical_size, 0);
    // The smaller length guards the copy when the expected bytes, with their zero unit, are longer
    // than the field.
    std::copy_n(c.stored.begin(), std::min(c.stored.size(), want.size()), want.begin());
    EXPECT_EQ(std::vector<uint8_t>(r.Value(0), r.Value(0) + f.physical_size), want);
  }
}

TEST(RecordValuesDefaults, TextDefaultsAreStoredAsAnyTextValue) {
  // A default is stored as a value set into the field would be: a copy of the
  // record that sets each value again then keeps the bytes, and its hash.
  Record r(MakeFields({
      {.name = "Upper", .type = dtString, .size = 10, .default_value = "none", .char_case = 2},
      {.name = "Trail", .type = dtString, .size = 10, .default_value = "x  "},
      {.name = "W", .type = dtString, .size = 5, .sub_type = dstWideChar, .default_value = "abc"},
  }));
  record_values::ApplyDefaults(r.fields, r.Size(), r.bytes.data(), kNow, 0);
  // The default "none" goes through the field's upper-case rule on its way in.
  EXPECT_EQ(r.Text(0), "NONE");
  EXPECT_EQ(r.Text(1), "x");
  const std::vector<uint8_t> wide = Wide("abc");
  // Compared as bytes, zero units included, because Text would stop after the first letter.
  EXPECT_EQ(std::vector<uint8_t>(r.Value(2), r.Value(2) + wide.size()), wide);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(r.NotNull(i));
}

// ---- constraints ----

struct ConstraintCase {
  const char* name;
  FieldShape field;
  bool null;
  std::function<void(uint8_t*)> set;  // the value, when not null
  // The error code CheckConstraints should report, or 0 when the record passes.
  uint16_t expected;
};

// Three rules meet here: a missing required value is reported before any limit is tried, limits
// include their own value, and a null is exempt from limits unless it is text, which compares as
// an empty string. Limits are given as text and must be compared by the field's type: as text, "9"
// would not be below "10".
TEST(RecordValuesConstraints, RequiredBeforeLimitsAndNullTextAsEmpty) {
  // Returns a setter that keeps its own copy of v, so it can still run after the table has been
  // built.
  auto i32 = [](int32_t v) { return [v](uint8_t* p) { PutI32(p, v); }; };
  // Copies the characters without a terminator; the loop clears the field before calling the
  // setter, and that supplies the zero.
  auto text = [](const char* s) { return [s](uint8_t* p) { std::memcpy(p, s, std::strlen(s)); }; };
  const std::vector<ConstraintCase> cases = {
      {"required null", {.name = "F", .required = true}, true, {}, KVDB_REQDERR},
      {"required null with a failing minimum",
       {.name = "F", .type = dtString, .size = 5, .required = true, .min_value = "b"},
       true,
       {},
       KVDB_REQDERR},
      {"required present", {.name = "F", .required = true}, false, i32(0), 0},
      {"below minimum", {.name = "F", .min_value = "10"}, false, i32(9), KVDB_MINVALERR},
      {"at minimum", {.name = "F", .min_value = "10"}, false, i32(10), 0},
      {"at maximum", {.name = "F", .max_value = "20"}, false, i32(20), 0},
      {"above maximum", {.name = "F", .min_value = "10", .max_value = "20"}, false, i32(21), KVDB_MAXVALERR},
      {"null number ignores limits", {.name = "F", .min_value = "10"}, true, {}, 0},
      {"null text is empty against a minimum",
       {.name = "F", .type = dtString, .size = 5, .min_value = "a"},
       true,
       {},
       KVDB_MINVALERR},
      {"null text passes a maximum", {.name = "F", .type = dtString, .size = 5, .max_value = "a"}, true, {}, 0},
      {"text below", {.name = "F", .type = dtString, .size = 5, .min_value = "bb"}, false, text("ba"), KVDB_MINVALERR},
      {"text above", {.name = "F", .type = dtString, .size = 5, .max_value = "bb"}, false, text("bc"), KVDB_MAXVALERR},
      {"date",
       {.name = "F", .type = dtDate, .min_value = "2020-01-01"},
       false,
       [](uint8_t* p) { PutI32(p, TextToDayNumber("2019-12-31")); },
       KVDB_MINVALERR},
      {"time",
       {.name = "F", .type = dtTime, .max_value = "12:00:00"},
       false,
       [](uint8_t* p) { PutI32(p, TextToTimeMSecs("12:00:01")); },
       KVDB_MAXVALERR},
      {"timestamp",
       {.name = "F", .type = dtTimeStamp, .max_value = "2020-01-01 00:00:00"},
       false,
       [](uint8_t* p) { PutF64(p, TextToTimestampMSecs("2020-01-01 00:00:00")); },
       0},
      {"boolean false below true",
       {.name = "F", .type = dtBoolean, .min_value = "TRUE"},
       false,
       [](uint8_t* p) { PutU16(p, 0); },
       KVDB_MINVALERR},
      {"smallint",
       {.name = "F", .type = dtSmallInt, .min_value = "-5"},
       false,
       [](uint8_t* p) { PutI16(p, -6); },
       KVDB_MINVALERR},
      {"word",
       {.name = "F", .type = dtWord, .max_value = "100"},
       false,
       [](uint8_t* p) { PutU16(p, 60000); },
       KVDB_MAXVALERR},
      {"largeint",
       {.name = "F", .type = dtLargeInt, .max_value = "5000000000"},
       false,
       [](uint8_t* p) { PutI64(p, INT64_C(5000000001)); },
       KVDB_MAXVALERR},
      {"float",
       {.name = "F", .type = dtFloat, .min_value = "0.5"},
       false,
       [](uint8_t* p) { PutF64(p, 0.25); },
       KVDB_MINVALERR},
      {"bcd as currency",
       {.name = "F", .type = dtBcd, .decimals = 2, .max_value = "10.00"},
       false,
       [](uint8_t* p) { CurrencyToBcdBytes(100100, 2, p); },
       KVDB_MAXVALERR},
  };
  for (const ConstraintCase& c : cases) {
    SCOPED_TRACE(c.name);
    Record r(MakeFields({{.name = "Free", .type = dtInteger}, c.field}));
    // A null value's bytes are left dirty: a null must not be read as a value.
    std::memset(r.Value(1), 'z', r.fields[1].physical_size - (c.field.type == dtString ? 1 : 0));
    // For a null text the dirty bytes would read as a run of z, which would pass the minimum "a"
    // and break the maximum "a". Both cases expect the opposite, so they fail if the flag is
    // ignored.
    if (!c.null) {
      // The dirty bytes must go before the setter runs, since a text setter writes only its own
      // characters and leftovers would lengthen the value.
      std::memset(r.Value(1), 0, r.fields[1].physical_size);
      c.set(r.Value(1));
      r.SetNotNull(1, true);
    }
    const auto failure = record_values::CheckConstraints(r.fields, r.Size(), 0, r.bytes.data());
    EXPECT_EQ(failure.code, c.expected);
    if (c.expected != 0) {
      // Stops before the next line would follow a null pointer.
      ASSERT_NE(failure.field, nullptr);
      EXPECT_EQ(failure.field->name, "F");
    }
  }
}

// Both fields break a rule at first: A holds 6 against a maximum of 5, and B is required but null.
// The limit on A is reported because A comes first, so a required field does not jump ahead of an
// earlier field's failure.
TEST(RecordValuesConstraints, FirstFailingFieldInFieldOrder) {
  Record r(MakeFields({{.name = "A", .max_value = "5"}, {.name = "B", .required = true}}));
  // Without the flag A would be a null number, which is exempt from its maximum, and B would be
  // reported instead.
  r.SetNotNull(0, true);
  PutI32(r.Value(0), 6);
  auto failure = record_values::CheckConstraints(r.fields, r.Size(), 0, r.bytes.data());
  EXPECT_EQ(failure.code, KVDB_MAXVALERR);
  EXPECT_EQ(failure.field->name, "A");
  // Exactly at the maximum is allowed, so the check now moves on to B.
  PutI32(r.Value(0), 5);
  failure = record_values::CheckConstraints(r.fields, r.Size(), 0, r.bytes.data());
  EXPECT_EQ(failure.code, KVDB_REQDERR);
  EXPECT_EQ(failure.field->name, "B");
}

// ---- record hash ----

TEST(RecordValuesHash, MaskLeavesOutBlobAndHiddenFields) {
  std::vector<FieldDescriptor> fields = MakeFields({
      {.name = "N", .type = dtInteger},
      {.name = "Memo", .type = dtBlob, .sub_type = dstMemo},
      {.name = "Aux", .type = dtInteger},
  });
  // Set on the descriptor after layout, so the field keeps its place in the record and only its
  // part in the hash changes.
  fields[2].hidden = 1;
  EXPECT_TRUE(record_values::HashNeedsMask(fields, false));
  EXPECT_FALSE(record_values::HashNeedsMask(MakeFields({{.name = "N"}}), false));
  // With the second argument true a mask is needed even for a field list that has no BLOB or
  // hidden field.
  EXPECT_TRUE(record_values::HashNeedsMask(MakeFields({{.name = "N"}}), true));

  Record r(fields);
  std::vector<uint8_t> scratch(r.Size());
  r.SetNotNull(0, true);
  PutI32(r.Value(0), 7);
  Digest16 base{}, other{};
  // The base is taken while Memo and Aux are still null. The equality below therefore shows that
  // their flag bytes are masked out along with their values.
  record_values::ComputeRecordHash(fields, r.Size(), true, r.bytes.data(), scratch.data(), base);

  // A new BLOB reference or a hidden column does not change the masked hash.
  r.SetNotNull(1, true);
  PutI32(r.Value(1), 1234);
  r.SetNotNull(2, true);
  PutI32(r.Value(2), 99);
  r.bytes[9] ^= 0xFF;  // nor does the header
  record_values::ComputeRecordHash(fields, r.Size(), true, r.bytes.data(), scratch.data(), other);
  EXPECT_EQ(base, other);

  // A stored field does, and so does everything after the header unmasked.
  PutI32(r.Value(0), 8);
  // N went from 7 to 8, so a mask that covered too much would be caught here.
  record_values::ComputeRecordHash(fields, r.Size(), true, r.bytes.data(), scratch.data(), other);
  EXPECT_NE(base, other);
  Digest16 plain_a{}, plain_b{};
  record_values::ComputeRecordHash(fields, r.Size(), false, r.bytes.data(), scratch.data(), plain_a);
  // Only the hidden field changes between the two plain hashes, from 99 to 100, so their
  // difference must come from it.
  PutI32(r.Value(2), 100);
  record_values::ComputeRecordHash(fields, r.Size(), false, r.bytes.data(), scratch.data(), plain_b);
  EXPECT_NE(plain_a, plain_b);
}

// The single-record function, checked by the test above, serves as the reference for the batch.
// The fields include a long text, a BLOB and a hidden field, so the masked and plain runs hash
// different bytes.
TEST(RecordValuesHash, BatchGivesEachRecordsOwnHash) {
  std::vector<FieldDescriptor> fields = MakeFields({
      {.name = "N", .type = dtInteger},
      {.name = "Memo", .type = dtBlob, .sub_type = dstMemo},
      {.name = "Name", .type = dtString, .size = 90},
      {.name = "Aux", .type = dtInteger},
  });
  fields[3].hidden = 1;
  const uint32_t size = Record(fields).Size();
  // Records a little apart, as in a block with room between them; more
  // than one batch and not a whole number of lanes.
  const size_t stride = size + 8, count = 70;
  std::vector<uint8_t> block(stride * count, 0);
  for (size_t i = 0; i < count; ++i) {
    Record r(fields);
    // Moves the nulls from record to record: record 0 has fields 0 and 3 null, record 1 has field
    // 2 null. Values are written below regardless, so null fields also carry nonzero bytes.
    for (size_t f = 0; f < fields.size(); ++f) r.SetNotNull(f, (i + f) % 3 != 0);
    PutI32(r.Value(0), int32_t(i * 7919));
    PutI32(r.Value(1), int32_t(i));
    // The square varies the text, from "name 0" to "name 4761", well within the 90 bytes of the
    // field.
    std::snprintf(reinterpret_cast<char*>(r.Value(2)), 90, "name %zu", i * i);
    PutI32(r.Value(3), int32_t(i + 1));
    r.bytes[9] = uint8_t(i);  // the header is never hashed
    // Copies only the record's own bytes; the 8 bytes up to the next stride stay zero and belong
    // to no record.
    std::copy(r.bytes.begin(), r.bytes.end(), block.begin() + std::ptrdiff_t(i * stride));
  }
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "plain");
    // Starts empty and is passed as a vector, whereas the single-record call takes a pointer to a
    // buffer the caller has already sized to one record.
    std::vector<uint8_t> scratch;
    std::vector<Digest16> digests(count);
    record_values::ComputeRecordHashes(fields, size, masked, block.data(), stride, count, scratch, digests.data());
    std::vector<uint8_t> one(size);
    for (size_t i = 0; i < count; ++i) {
      Digest16 expected{};
      record_values::ComputeRecordHash(fields, size, masked, block.data() + i * stride, one.data(), expected);
      // An expectation rather than an assertion, so one run lists each record that differs; a
      // pattern in the numbers can point to a lane or to the leftover records at the end.
      EXPECT_EQ(digests[i], expected) << "record " << i;
    }
  }
}

}  // namespace
}  // namespace kvdb

// Index keys of wide-string (UTF-16) fields under a table locale: every
// character of the key counts, so texts that share their first character
// still sort apart and are found by their whole key.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/locales.h"
#include "engine/cursor/filter.h"
#include "engine/expr/wide_text.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::IndexShape;
using test::SetInt;

constexpr int kId = 1, kWide = 2;
constexpr uint8_t kByWide = 1, kByWideCI = 2;
constexpr uint32_t kEnglish = 0x0409;

class WideKeyTest : public test::CursorTest {
 protected:
  void Create(uint32_t locale, const std::vector<std::u16string>& values) {
    CreateTableFiles(
        "w",
        test::MakeStructure(
            {{.name = "Id", .type = dtInteger}, {.name = "W", .type = dtString, .size = 12, .sub_type = dstWideChar}},
            nullptr,
            {{.name = "ByW", .fields = {kWide}}, {.name = "ByWCI", .fields = {kWide}, .case_insensitive = true}}, 4096,
            locale));
    c_ = OpenCursor("w");
    int32_t id = 0;
    for (const std::u16string& v : values) c_->AppendRecord(Record(++id, v).data(), {.reposition = false});
  }

  std::vector<uint8_t> Record(int32_t id, const std::u16string& wide) {
    std::vector<uint8_t> r = c_->CreateRecordBuffer();
    c_->InitRecord(r.data());
    SetInt(*c_, r.data(), kId, id);
    std::vector<uint8_t> units(2 * wide.size() + 2, 0);
    WriteWideUnits(wide, units.data());
    c_->SetFieldValue(kWide, r.data(), false, false, units.data());
    return r;
  }

  std::u16string WideOf(const uint8_t* record) {
    bool is_null = false;
    std::vector<uint8_t> bytes(64, 0);
    c_->GetFieldValue(kWide, record, is_null, bytes.data());
    return ReadWideUnits(bytes.data(), bytes.size());
  }

  // The texts in the order of the index.
  std::vector<std::u16string> Walk(uint8_t index) {
    c_->SelectIndex(index);
    c_->ResetRange();
    c_->SetToBegin();
    std::vector<std::u16string> out;
    std::vector<uint8_t> r = c_->CreateRecordBuffer();
    while (c_->GetNextRecord(r.data()) == kStatusOk) out.push_back(WideOf(r.data()));
    return out;
  }

  std::unique_ptr<TDataCursor> c_;
};

// Texts equal in their first character (and in their first byte, the low
// half of that character) that differ later, beyond Windows-1252 included.
const std::vector<std::u16string> kValues{u"ab", u"a\u0142", u"aa", u"Ab", u"a\U0001F600", u"a", u"a\u00e9z", u"af"};

TEST_F(WideKeyTest, WideKeysUnderALocaleSortByEveryCharacter) {
  Create(kEnglish, kValues);
  std::vector<std::u16string> sorted = kValues;
  std::sort(sorted.begin(), sorted.end(), [](const std::u16string& a, const std::u16string& b) {
    return CompareLocaleWideText(kEnglish, a, b, false) < 0;
  });
  const std::vector<std::u16string> walked = Walk(kByWide);
  EXPECT_EQ(walked, sorted);
  // The locale's order, not the code units': "a" first, and "aéz" (its
  // accent not counting) before "af", where U+00E9 would follow "f".
  ASSERT_EQ(walked.size(), kValues.size());
  EXPECT_EQ(walked.front(), u"a");
  auto at = [&](const std::u16string& v) { return std::find(walked.begin(), walked.end(), v) - walked.begin(); };
  EXPECT_LT(at(u"ab"), at(u"a\u00e9z"));
  EXPECT_LT(at(u"a\u00e9z"), at(u"af"));
}

TEST_F(WideKeyTest, AWholeWideKeyFindsItsOwnRecordOnly) {
  Create(kEnglish, kValues);
  struct Case {
    uint8_t index;
    std::u16string sought;
    bool found;
    std::u16string expected;
  } cases[] = {
      {kByWide, u"ab", true, u"ab"},
      {kByWide, u"a\u0142", true, u"a\u0142"},
      {kByWide, u"a\U0001F600", true, u"a\U0001F600"},
      {kByWide, u"a\u00e9z", true, u"a\u00e9z"},
      {kByWide, u"ac", false, u""},
      {kByWide, u"a\u0143", false, u""},
      // Upper-cased keys on both sides: "AB" finds the first of "ab" and "Ab".
      {kByWideCI, u"AB", true, u"ab"},
      {kByWideCI, u"A\u0141", true, u"a\u0142"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(NarrowText(c.sought)));
    c_->SelectIndex(c.index);
    c_->ResetRange();
    c_->SetToBegin();
    std::vector<uint8_t> rec = Record(0, c.sought), out = c_->CreateRecordBuffer();
    const bool found = c_->Find(false, rec.data(), out.data(), 0, false, 1);
    EXPECT_EQ(found, c.found);
    if (!found || !c.found) continue;
    std::u16string got = WideOf(out.data());
    if (c.index == kByWideCI) got = WideUpperCase(got);
    EXPECT_EQ(got, c.index == kByWideCI ? WideUpperCase(c.expected) : c.expected);
  }
}

TEST_F(WideKeyTest, AValueLongerThanItsFieldIsCutBeforeAPairItWouldSplit) {
  Create(0, {});
  const std::u16string eleven = u"abcdefghijk";
  struct Case {
    std::u16string value;
    std::u16string stored;
  } cases[] = {
      {eleven + u"\U0001F600", eleven},                    // the pair would take units 12 and 13
      {eleven + u"l\U0001F600", eleven + u"l"},            // twelve units fit exactly
      {u"abcdefghij\U0001F600", u"abcdefghij\U0001F600"},  // a pair in the last two units stays
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(NarrowText(k.value));
    const std::vector<uint8_t> r = Record(1, k.value);
    EXPECT_EQ(WideOf(r.data()), k.stored);
  }
}

TEST_F(WideKeyTest, FiltersReadWideColumnsWhole) {
  KVDB_LOCAL_ONLY("filters reach a server through the filter requests, not served yet");
  Create(kEnglish, kValues);
  struct Case {
    const char* text;
    std::vector<std::u16string> passing;
  } cases[] = {
      {"W = 'ab'", {u"ab"}},
      {"W LIKE 'a_'", {u"ab", u"a\u0142", u"aa", u"a\U0001F600", u"af"}},  // a pair is one character
      {"LENGTH(W) = 3", {u"a\u00e9z"}},
      {"UPPER(W) = 'AB'", {u"ab", u"Ab"}},
      {"W + 'x' = 'afx'", {u"af"}},
      {"SUBSTRING(W FROM 2) = '\xE9z'", {u"a\u00e9z"}},
  };
  c_->SelectIndex(kByWide);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    TFilter* f = c_->AddFilter(k.text);
    c_->ActivateFilter(f);
    std::vector<std::u16string> got;
    c_->SetToBegin();
    std::vector<uint8_t> r = c_->CreateRecordBuffer();
    while (c_->GetNextRecord(r.data()) == kStatusOk) got.push_back(WideOf(r.data()));
    c_->DropFilter(f);
    std::vector<std::u16string> want = k.passing;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace kvdb

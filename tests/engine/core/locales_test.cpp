// Locales and collation: byte order and plain casing for locale 0, the orders
// ICU gives Danish, German, German phone book and French (pinned, since index
// order depends on them), collation tables, the locale list, format settings and
// the locale string list.
#include "engine/core/locales.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kvdb {
namespace {

// Pins how text is ordered, cased and looked up under several locales, with non-ASCII letters
// written as single Windows-1252 bytes. Locale 0 follows byte values, while the others follow
// language rules that ignore accents but, unless told otherwise, not case. The same comparison
// underlies the sort helper, the collation table checks and the string list, whose binary search
// holds only while its items are sorted by its current locale. An expected order that changes here
// means that stored orders would change as well.
constexpr uint32_t kDanish = 0x0406;
constexpr uint32_t kGerman = 0x0407;
constexpr uint32_t kGermanPhoneBook = 0x10407;
constexpr uint32_t kFrench = 0x040C;

int Cmp(uint32_t locale, const std::string& a, const std::string& b, bool ignore_case = false) {
  return CompareLocaleText(locale, a.c_str(), b.c_str(), ignore_case);
}

std::vector<std::string> Sorted(uint32_t locale, std::vector<std::string> words) {
  // A stable sort leaves words that compare equal in their input order, so the result for such
  // words depends on the list passed in.
  std::stable_sort(words.begin(), words.end(), [locale](const std::string& a, const std::string& b) {
    return CompareLocaleText(locale, a, b, false) < 0;
  });
  return words;
}

TEST(LocaleCompareTest, AnsiStandardIsByteOrder) {
  // With case ignored the third letters decide, c before d. The limit of 2 in the next check
  // leaves "ab" against "AB", which are equal.
  EXPECT_EQ(Cmp(0, "abc", "ABD", true), -1);
  EXPECT_EQ(CompareLocaleText(0, "abc", "ABD", true, 2), 0);
  // Byte order puts capitals first: 'a' is 0x61 and 'A' is 0x41.
  EXPECT_EQ(Cmp(0, "a", "A"), 1);
  EXPECT_EQ(Cmp(0, "ab", "abc"), -1);
  EXPECT_EQ(Cmp(0, "\xE9", "f"), 1);  // accented letters after ASCII
  EXPECT_EQ(Cmp(0, "\xE9t\xE9", "\xC9T\xC9", true), 0);
  EXPECT_EQ(CompareLocaleChars(0, 'a', 'b'), -1);
  EXPECT_EQ(CompareBytes("ab", "ac", 2), -1);
  // The extra true turns the answer around, from -1 to 1.
  EXPECT_EQ(CompareBytes("ab", "ac", 2, true), 1);
  EXPECT_EQ(CompareBytes("ab", "ac", 0), 0);
  // A null first text comes after a real one, even at length 0, where two real texts would be
  // equal.
  EXPECT_EQ(CompareBytes(nullptr, "ac", 2), 1);
  EXPECT_EQ(CompareBytes(nullptr, "ac", 0), 1);
}

TEST(LocaleCompareTest, LimitedComparisonStaysInsideBothTexts) {
  // Key slots without a terminator: ASan reports any read past their bytes.
  for (uint32_t locale : {0u, kGerman}) {
    SCOPED_TRACE(locale);
    auto a = std::make_unique<char[]>(3);
    auto b = std::make_unique<char[]>(3);
    std::memcpy(a.get(), "abc", 3);
    std::memcpy(b.get(), "abd", 3);
    // The texts differ in their last byte, so the answer -1 needs the full three bytes of both
    // blocks and nothing beyond them.
    EXPECT_EQ(CompareLocaleText(locale, a.get(), b.get(), false, 3), -1);
    EXPECT_EQ(CompareLocaleText(locale, a.get(), b.get(), true, 3), -1);
    EXPECT_EQ(CompareLocaleText(locale, a.get(), b.get(), false, 2), 0);
    // A limit past a terminator stops at the terminator.
    EXPECT_EQ(CompareLocaleText(locale, "ab", "ab\0zz", false, 100), 0);
    EXPECT_EQ(CompareLocaleText(locale, "ab", "abc", false, 100), -1);
  }
}

TEST(LocaleCompareTest, AccentsNeverCountCaseCountsUnlessIgnored) {
  // An accent alone makes no difference, so these two count as equal, and an index under this
  // locale would treat them as the same key. Case does count, as the next check shows.
  EXPECT_EQ(Cmp(kFrench, "c\xF4t\xE9", "cote"), 0);
  EXPECT_NE(Cmp(kFrench, "Cote", "cote"), 0);
  EXPECT_EQ(Cmp(kFrench, "Cote", "c\xF4t\xE9", true), 0);
  EXPECT_EQ(CompareLocaleChars(kFrench, 0xE9, 'e'), 0);
  EXPECT_NE(CompareLocaleChars(kFrench, 'E', 'e'), 0);
  // Short texts are compared without regard to case.
  EXPECT_EQ(CompareShortText("Customer", "CUSTOMER"), 0);
  EXPECT_EQ(CompareShortText("a", "B"), -1);
}

TEST(LocaleCompareTest, LocaleConventions) {
  // Danish: the three extra letters follow z, and "aa" is the letter "å".
  EXPECT_EQ(Cmp(kDanish, "\xE5", "z"), 1);
  EXPECT_EQ(Cmp(kDanish, "\xE6", "\xF8"), -1);
  EXPECT_EQ(Cmp(kDanish, "\xF8", "\xE5"), -1);
  EXPECT_EQ(Cmp(kDanish, "aarhus", "\xE5rhus"), 0);
  // German: "ä" is an "a"; the phone book spells it "ae".
  EXPECT_EQ(Cmp(kGerman, "\xE4", "ab"), -1);
  // Plain German reads the letter as "u", and "Mul" comes after "Mue". The phone book reads it as
  // "ue", which makes the two names equal.
  EXPECT_EQ(Cmp(kGerman, "M\xFCller", "Mueller"), 1);
  EXPECT_EQ(Cmp(kGermanPhoneBook, "M\xFCller", "Mueller"), 0);
  // Spelled "ae", the letter falls between "ad" and "af".
  EXPECT_EQ(Cmp(kGermanPhoneBook, "\xE4", "ad"), 1);
  EXPECT_EQ(Cmp(kGermanPhoneBook, "\xE4", "af"), -1);
}

TEST(LocaleCompareTest, PinnedOrders) {
  const std::vector<std::string> words = {"zebra", "\xE5l",   "\xE6ngel", "\xF8l",  "abe", "Zoo",  "M\xFCller",
                                          "Mumm",  "Mueller", "\xE4rger", "Aerger", "arg", "coop", "co-op",
                                          "10",    "9",       "_a",       "b",      "B"};
  // The same words move with the locale: "M\xFCller" follows "Mumm" in Danish, where the letter
  // sorts late, but comes before it in German. Byte order puts capitals ahead of small letters and
  // accented first letters at the end.
  struct Case {
    uint32_t locale;
    std::vector<std::string> order;
  } cases[] = {
      {0,
       {"10", "9", "Aerger", "B", "Mueller", "Mumm", "M\xFCller", "Zoo", "_a", "abe", "arg", "b", "co-op", "coop",
        "zebra", "\xE4rger", "\xE5l", "\xE6ngel", "\xF8l"}},
      {kDanish,
       {"_a", "10", "9", "abe", "Aerger", "arg", "B", "b", "co-op", "coop", "Mueller", "Mumm", "M\xFCller", "zebra",
        "Zoo", "\xE6ngel", "\xE4rger", "\xF8l", "\xE5l"}},
      {kGerman,
       {"_a", "10", "9", "abe", "\xE6ngel", "Aerger", "\xE5l", "arg", "\xE4rger", "b", "B", "co-op", "coop", "Mueller",
        "M\xFCller", "Mumm", "\xF8l", "zebra", "Zoo"}},
      {kGermanPhoneBook,
       {"_a", "10", "9", "abe", "\xE6ngel", "\xE4rger", "Aerger", "\xE5l", "arg", "b", "B", "co-op", "coop",
        "M\xFCller", "Mueller", "Mumm", "\xF8l", "zebra", "Zoo"}},
      {kFrench,
       {"_a", "10", "9", "abe", "\xE6ngel", "Aerger", "\xE5l", "arg", "\xE4rger", "b", "B", "co-op", "coop", "Mueller",
        "M\xFCller", "Mumm", "\xF8l", "zebra", "Zoo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // The full order can be pinned because the input order is fixed. In the phone book "M\xFCller"
    // and "Mueller" are equal and stay in the order in which they were given.
    EXPECT_EQ(Sorted(c.locale, words), c.order);
    // The same from another starting order.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    std::vector<std::string> again = Sorted(c.locale, reversed);
    // Reversed input may swap equal words, so this checks that neighbours never descend instead of
    // expecting the identical list.
    for (size_t i = 0; i + 1 < again.size(); ++i)
      EXPECT_LE(CompareLocaleText(c.locale, again[i], again[i + 1], false), 0);
  }
}

TEST(CollationTableTest, FollowsTheLocaleOrder) {
  for (uint32_t locale : {0u, kDanish, kGerman, kGermanPhoneBook, kFrench}) {
    SCOPED_TRACE(locale);
    uint8_t t[256];
    // The table lists byte values in sorted order: the index is the rank and the entry is the
    // byte.
    GetCollationTable(locale, t);
    // The control bytes 0 to 30 keep their own places in each of these locales.
    for (int i = 0; i <= 30; ++i) EXPECT_EQ(t[i], i);
    // Marks each byte that occurs. 256 marks from 256 entries mean that none is missing or
    // repeated.
    std::vector<bool> seen(256);
    for (int i = 0; i < 256; ++i) seen[t[i]] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
    // Ends one short of the last entry because each step also reads its right-hand neighbour.
    for (int i = 31; i < 255; ++i) {
      EXPECT_LE(CompareLocaleChars(locale, t[i], t[i + 1]), 0) << i;
      if (locale == 0) {
        EXPECT_EQ(t[i], i);
      }
    }
  }
  uint8_t t[256];
  GetCollationTable(kDanish, t);
  // Searches the table for a byte and gives its rank, the reverse of indexing it.
  auto pos = [&](uint8_t c) { return std::find(t, t + 256, c) - t; };
  EXPECT_GT(pos(0xE5), pos('z'));
  EXPECT_GT(pos(0xE5), pos(0xF8));
  GetCollationTable(0x7777, t);  // unknown id: identity
  for (int i = 0; i < 256; ++i) EXPECT_EQ(t[i], i);
}

TEST(CaseMappingTest, PlainWindows1252Casing) {
  // 0xFF, 0x9A, 0x9C and 0x9E have capitals that are not found by one fixed offset from the small
  // letter. The division sign 0xF7, sharp s 0xDF and micro sign 0xB5 must stay as they are;
  // subtracting 0x20 from 0xF7 would turn it into a multiplication sign.
  std::string s = "abc\xE0\xE9\xFF\x9A\x9C\x9E\xF7\xDF\xB5 xyz";
  UpperCaseLocale(0, s);
  EXPECT_EQ(s, "ABC\xC0\xC9\x9F\x8A\x8C\x8E\xF7\xDF\xB5 XYZ");
  LowerCaseLocale(0, s);
  EXPECT_EQ(s, "abc\xE0\xE9\xFF\x9A\x9C\x9E\xF7\xDF\xB5 xyz");
  // The literal is split because a hexadecimal escape takes in every hex digit that follows, so
  // the "e" would become part of it.
  char z[] =
      "stra\xDF"
      "e";
  UpperCaseLocale(kGerman, z);
  EXPECT_STREQ(z,
               "STRA\xDF"
               "E");                                         // sharp s stays one character
  EXPECT_EQ(UpperCaseText(0x041F, "istanbul"), "ISTANBUL");  // no dotted capital in this code page
  EXPECT_EQ(LowerCaseText(kFrench, "\xC9T\xC9"), "\xE9t\xE9");
}

TEST(LocaleListTest, NamesAndIds) {
  const auto& list = LocaleList();
  ASSERT_GT(list.size(), 10u);
  EXPECT_EQ(list[0]->id(), 0u);
  EXPECT_EQ(list[0]->name(), "ANSI Standard");
  EXPECT_EQ(list[0]->abbreviation(), "ANSI");
  // Starts by comparing entries 1 and 2, since entry 0 is fixed in front and not part of the
  // sorted names. The strict comparison also rules out two equal names.
  for (size_t i = 2; i < list.size(); ++i)
    EXPECT_LT(CompareLocaleText(kUserDefaultLocale, list[i - 1]->name(), list[i]->name(), false), 0);
  EXPECT_EQ(FindLocaleId("ansi standard"), 0u);
  EXPECT_TRUE(LocaleNameExists("ansi standard"));
  // An unknown name gives 0, which is also the id of "ANSI Standard", so LocaleNameExists is
  // needed to tell them apart.
  EXPECT_EQ(FindLocaleId("no such locale"), 0u);
  EXPECT_FALSE(LocaleNameExists("no such locale"));
  EXPECT_EQ(FindLocaleId("DANISH"), kDanish);
  EXPECT_EQ(FindLocaleId("German (Germany)"), kGerman);
  EXPECT_EQ(FindLocaleId("German (German Phone Book)"), kGermanPhoneBook);
  EXPECT_TRUE(IsValidLocale(0));
  EXPECT_TRUE(IsValidLocale(kGermanPhoneBook));
  EXPECT_FALSE(IsValidLocale(0x7777));
  EXPECT_EQ(IcuLocaleName(kGermanPhoneBook), "de_DE@collation=phonebook");
  // The primary language fills the low ten bits, the sublanguage the six above, and the sort order
  // starts at bit 16: 7 and 1 make 0x0407, and sort order 1 makes it 0x10407.
  EXPECT_EQ(MakeLocaleId(MakeLanguageId(7, 1), 1), kGermanPhoneBook);
  // 0x0C0A splits into 0x0A in the low ten bits and 3 above them.
  EXPECT_EQ(PrimaryLanguageId(0x0C0A), 0x0A);
  EXPECT_EQ(SubLanguageId(0x0C0A), 3);
}

TEST(LocaleSettingsTest, AnsiStandardIsFixedAndLocalesHaveTheirOwn) {
  FormatSettings s;
  GetLocaleSettings(0, s);
  EXPECT_EQ(s.short_date_format, "yyyy-mm-dd");
  EXPECT_EQ(s.date_separator, '-');
  EXPECT_EQ(s.long_month_names[0], "January");
  EXPECT_EQ(s.short_day_names[0], "Sun");
  // The same object is filled again, so values from the previous locale must be overwritten.
  GetLocaleSettings(kGerman, s);
  EXPECT_EQ(s.short_date_format, "dd.MM.yyyy");
  EXPECT_EQ(s.decimal_separator, ',');
  EXPECT_EQ(s.long_month_names[0], "Januar");
  EXPECT_EQ(s.long_time_format, "hh:mm:ss");
  GetLocaleSettings(0x0409, s);
  EXPECT_EQ(s.short_time_format, "h:mm AMPM");

  // The lock is held from saving to restoring, because applying settings changes state that other
  // threads can see.
  std::lock_guard<std::recursive_mutex> lock(FormatSettingsLock());
  FormatSettings saved;
  SaveFormatSettings(saved);
  ApplyFormatSettings(s);
  FormatSettings now;
  SaveFormatSettings(now);
  EXPECT_EQ(now.short_date_format, "M/d/yyyy");
  // Puts the earlier settings back for later tests. The check above does not leave the test on
  // failure, so this line is still reached.
  ApplyFormatSettings(saved);
}

TEST(LocaleStringListTest, FindWithDuplicatesPrefixAndWildcard) {
  TLocaleStringList list(kGerman);
  list.SetSorted(true);
  list.SetDuplicates(TLocaleStringList::Duplicates::kAccept);
  // Sorted without regard to case, these become "abcdef", "Alpha", three forms of "beta" at 2 to
  // 4, and "gamma" at 5.
  for (const char* s : {"beta", "Alpha", "BETA", "gamma", "Beta", "abcdef"}) list.Add(s);
  size_t index = 99;
  ASSERT_TRUE(list.Find("beta", index));
  EXPECT_EQ(index, 2u);  // the first of three equal items
  EXPECT_FALSE(list.Find("delta", index));
  // When nothing is found, the index is the place where the text would be inserted: after the last
  // "beta" and before "gamma".
  EXPECT_EQ(index, 5u);
  index = 0;
  // Only the first three characters have to match, so "abcxyz" finds "abcdef".
  EXPECT_TRUE(list.FindPrefix("abcxyz", index, 3));
  EXPECT_EQ(list[index], "abcdef");

  TLocaleStringList masks(0);
  masks.SetSorted(true);
  for (const char* s : {"192.168.*", "10.0.0.1", "*"}) masks.Add(s);
  // The mask "*" matches this address too and sorts first, yet the more specific mask must be the
  // answer.
  EXPECT_TRUE(masks.FindWildcard("192.168.1.7", index));
  EXPECT_EQ(masks[index], "192.168.*");
  EXPECT_TRUE(masks.FindWildcard("10.0.0.1", index));

  TLocaleStringList ignore(0);
  ignore.SetSorted(true);
  // A new list ignores duplicates: adding "X" answers the index of the "x" already there and
  // stores nothing.
  EXPECT_EQ(ignore.Add("x"), 0);
  EXPECT_EQ(ignore.Add("X"), 0);
  EXPECT_EQ(ignore.Count(), 1u);
  ignore.SetDuplicates(TLocaleStringList::Duplicates::kError);
  // With kError a duplicate is refused, and Add answers -1.
  EXPECT_EQ(ignore.Add("x"), -1);
}

// A sorted list filled in its own order (as a stored list is read back) and
// out of it ends the same, with each word's index and duplicates as the
// list's setting says.
TEST(LocaleStringListTest, WordsAddedInOrderOrNotGiveOneSortedList) {
  const struct {
    TLocaleStringList::Duplicates duplicates;
    std::vector<const char*> words;
    std::vector<long> indexes;  // what each Add answers
    std::vector<std::string> list;
  } cases[] = {
      {TLocaleStringList::Duplicates::kIgnore, {"and", "but", "or", "the"}, {0, 1, 2, 3}, {"and", "but", "or", "the"}},
      {TLocaleStringList::Duplicates::kIgnore,
       {"and", "the", "THE", "but", "zoo"},
       {0, 1, 1, 1, 3},
       {"and", "but", "the", "zoo"}},
      // Equal words (case aside) go before the first of theirs.
      {TLocaleStringList::Duplicates::kAccept, {"a", "b", "B", "c", "a"}, {0, 1, 1, 3, 0}, {"a", "a", "B", "b", "c"}},
      {TLocaleStringList::Duplicates::kError, {"a", "b", "b", "c"}, {0, 1, -1, 2}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    TLocaleStringList list(0);
    list.SetSorted(true);
    list.SetDuplicates(c.duplicates);
    std::vector<long> indexes;
    // Add answers the index at that moment, and later insertions can shift it. In the second case
    // "the" is added at 1, "THE" finds it there, "but" then takes 1 and pushes it to 2, and "zoo"
    // lands at 3.
    for (const char* w : c.words) indexes.push_back(list.Add(w));
    EXPECT_EQ(indexes, c.indexes) << c.words.front() << "... " << c.words.size();
    std::vector<std::string> items;
    for (size_t i = 0; i < list.Count(); ++i) items.push_back(list[i]);
    EXPECT_EQ(items, c.list);
  }
}

TEST(LocaleStringListTest, ChangingTheLocaleResortsASortedList) {
  TLocaleStringList list(0);
  for (const char* s : {"\xE5l", "zebra", "abe"}) list.Add(s);
  EXPECT_EQ(list.IndexOf("ZEBRA"), 1);  // unsorted: a linear search, ignoring case
  // Turning sorting on reorders the items already in the list, not just later additions.
  list.SetSorted(true);
  EXPECT_EQ(list[0], "abe");
  EXPECT_EQ(list[2], "\xE5l");  // byte order
  // A change of locale has to sort again, since Find would otherwise search a list ordered by the
  // old rules. German gives "abe", "\xE5l", "zebra".
  list.SetLocale(kGerman);
  EXPECT_EQ(list[1], "\xE5l");  // "\xE5" is an "a" in German
  list.SetLocale(kDanish);
  EXPECT_EQ(list[2], "\xE5l");  // and a letter after "z" in Danish
  size_t index;
  EXPECT_TRUE(list.Find("\xC5L", index));
  EXPECT_EQ(index, 2u);
  list.Delete(0);
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.IndexOf("abe"), -1);
}

TEST(LocaleCompareTest, ThreadsShareCollatorsFromTheFirstUse) {
  // Locales not used by the other tests, so the collators are built here, racing.
  std::vector<std::thread> threads;
  // Each thread writes to its own element, and the main thread reads them after joining, so no
  // lock is needed.
  std::vector<int> failures(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 300; ++i) {
        // Alternating between the two locales lets the threads meet on both collators. In both
        // languages 0xE5 is a separate letter after "z", so the comparison must answer 1.
        uint32_t locale = (i % 2) ? 0x041D : 0x040B;  // Swedish, Finnish
        if (CompareLocaleText(locale, "\xE5", "z", false) != 1) ++failures[t];
        if (CompareLocaleChars(locale, 'a', 'b') != -1) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace kvdb

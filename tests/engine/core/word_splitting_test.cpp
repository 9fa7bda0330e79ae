// Word splitting for text indexes: the default settings, the split against
// worked cases and a plain word-by-word reference, the filter hooks, and
// texts that are long, binary or hold zero bytes.
#include "engine/core/word_splitting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using WordCounts = std::vector<std::pair<std::string, int>>;

WordCounts Contents(const TLocaleStringList& list) {
  WordCounts out;
  for (size_t i = 0; i < list.Count(); ++i) out.emplace_back(list[i], int(list.Object(i)));
  return out;
}

WordCounts Split(std::string_view text, bool wildcards = false, const CharSet& include = DefaultIncludeChars(),
                 const CharSet& space = DefaultSpaceChars(), uint32_t locale = 0) {
  TDataEngine engine;
  TLocaleStringList list(locale);
  // Through the engine object, as the full-text index calls it.
  engine.ExtractTextWords("items", "notes", wildcards, include, space, list, text.size(), text.data());
  return Contents(list);
}

// The split as the engine describes it, one occurrence at a time into the list.
WordCounts ReferenceSplit(std::string_view text, bool wildcards, const CharSet& include, const CharSet& space,
                          uint32_t locale, const std::function<bool(const std::string&)>& keep) {
  TLocaleStringList list(locale);
  list.SetSorted(true);
  std::string word;
  auto finish = [&] {
    if (keep && !keep(word)) return;
    size_t i;
    if (list.Find(word, i))
      list.SetObject(i, std::min<intptr_t>(list.Object(i) + 1, 65535));
    else
      list.Add(word, 1);
  };
  for (char ch : text) {
    const uint8_t c = uint8_t(ch);
    const bool wild = wildcards && ch == '*';
    if (space.Contains(c) && !wild) {
      if (!word.empty()) finish();
      word.clear();
    } else if (include.Contains(c) || wild) {
      if (word.size() < 61) word += ch;
    }
  }
  if (!word.empty()) finish();
  return Contents(list);
}

TEST(WordSplittingDefaults, StopWordsInTheirOrder) {
  TLocaleStringList stop_words;  // unsorted, so the order added is kept
  CharSet space, include;
  GetDefaultTextIndexSettings(stop_words, space, include);
  const std::vector<std::string> expected = {"A",   "AN",   "AND",  "BE",    "FOR",  "HOW", "IN",   "IS",
                                             "IT",  "OF",   "ON",   "OR",    "THAT", "THE", "THIS", "TO",
                                             "WAS", "WHAT", "WHEN", "WHICH", "WHY",  "WILL"};
  ASSERT_EQ(stop_words.Count(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(stop_words[i], expected[i]);
  EXPECT_EQ(space, DefaultSpaceChars());
  EXPECT_EQ(include, DefaultIncludeChars());
  CharSet alone;
  GetDefaultSpaceChars(alone);
  EXPECT_EQ(alone, space);
  GetDefaultIncludeChars(alone);
  EXPECT_EQ(alone, include);

  TDataEngine engine;
  TLocaleStringList engine_words;
  CharSet engine_space, engine_include;
  engine.GetDefaultTextIndexSettings(engine_words, engine_space, engine_include);
  EXPECT_EQ(engine_words.Count(), expected.size());
  EXPECT_EQ(engine_space, space);
  EXPECT_EQ(engine_include, include);
}

TEST(WordSplittingDefaults, EveryCodeHasItsClass) {
  const CharSet space = DefaultSpaceChars(), include = DefaultIncludeChars();
  const std::string space_marks = "*+,-./:;<=>\\`";
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const bool want_include = alnum || c == '_' || (c >= 128 && c <= 254);
    const bool want_space = (c >= 1 && c <= 32) || (c != 0 && space_marks.find(char(c)) != std::string::npos);
    EXPECT_EQ(include.Contains(uint8_t(c)), want_include) << c;
    EXPECT_EQ(space.Contains(uint8_t(c)), want_space) << c;
  }
  // What is in neither set: 0, 127, 255 and the marks that drop out of words.
  for (char c : std::string("!\"#$%&'()?@[]^{|}~\x7F\xFF"))
    EXPECT_FALSE(space.Contains(uint8_t(c)) || include.Contains(uint8_t(c))) << int(uint8_t(c));
}

struct SplitCase {
  const char* name;
  std::string text;
  bool wildcards;
  WordCounts expected;  // in list order: locale 0, ignoring case
};

TEST(WordSplitting, WorkedCases) {
  const std::string seventy(70, 'q');
  const std::vector<SplitCase> cases = {
      {"case forms count towards the first", "The cat, the CAT", false, {{"cat", 2}, {"The", 2}}},
      {"wildcard kept", "data*", true, {{"data*", 1}}},
      {"star ends a word", "data*", false, {{"data", 1}}},
      {"star inside a search word", "da*ta *", true, {{"*", 1}, {"da*ta", 1}}},
      {"dropped marks join", "don't (stop)", false, {{"dont", 1}, {"stop", 1}}},
      {"long run cut at 61", seventy, false, {{std::string(61, 'q'), 1}}},
      {"61 letters exactly", std::string(61, 'r') + " r", false, {{"r", 1}, {std::string(61, 'r'), 1}}},
      {"wildcard after 61 letters dropped", seventy + "*", true, {{std::string(61, 'q'), 1}}},
      {"empty text", "", false, {}},
      {"only spaces", " ,;.\t\r\n-+ ", false, {}},
      {"only dropped marks", "!?()'\"", false, {}},
      {"zero byte neither ends nor joins", std::string("ab\0cd ef", 8), false, {{"abcd", 1}, {"ef", 1}}},
      {"zero bytes after a short value", std::string("cat\0\0\0\0", 7), false, {{"cat", 1}}},
      {"upper codes belong to words", "caf\xE9 CAF\xC9", false, {{"caf\xE9", 2}}},
      {"digits and underscore", "a_1 A_1 2b", false, {{"2b", 1}, {"a_1", 2}}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split(c.text, c.wildcards), c.expected);
  }
}

TEST(WordSplitting, CountsStopAt65535) {
  std::string text;
  for (int i = 0; i < 70000; ++i) text += (i % 2) ? "Go " : "go ";
  text += "other";
  EXPECT_EQ(Split(text), (WordCounts{{"go", 65535}, {"other", 1}}));
}

TEST(WordSplitting, OwnCharacterSets) {
  CharSet letters;
  for (char c = 'a'; c <= 'z'; ++c) letters.Add(uint8_t(c));
  CharSet comma;
  comma.Add(',');
  // No space characters: the whole text is one word of its include characters.
  EXPECT_EQ(Split("ab cd,ef", false, letters, CharSet()), (WordCounts{{"abcdef", 1}}));
  EXPECT_EQ(Split("ab cd,ef", false, letters, comma), (WordCounts{{"abcd", 1}, {"ef", 1}}));
  // A character in both sets ends words.
  CharSet both = letters;
  both.Add(',');
  EXPECT_EQ(Split("ab,cd", false, both, comma), (WordCounts{{"ab", 1}, {"cd", 1}}));
  // The wildcard is a word character whatever the sets say.
  CharSet star;
  star.Add('*');
  EXPECT_EQ(Split("ab*cd", true, letters, star), (WordCounts{{"ab*cd", 1}}));
  EXPECT_EQ(Split("ab*cd", false, letters, star), (WordCounts{{"ab", 1}, {"cd", 1}}));
}

// Without include characters no text would have a word, and a search with no
// words matches every record; such parameters stand for the defaults.
TEST(WordSplitting, EmptyIncludeSetMeansDefaults) {
  EXPECT_EQ(Split("The cat, the CAT", false, CharSet(), CharSet()), (WordCounts{{"cat", 2}, {"The", 2}}));
  EXPECT_EQ(Split("data*", true, CharSet(), CharSet()), (WordCounts{{"data*", 1}}));
}

TEST(WordSplitting, LocaleDecidesWhichWordsAreOne) {
  // German: case is ignored beyond ASCII, and the first form met stays.
  const uint32_t german = 0x0407;
  ASSERT_TRUE(IsValidLocaleId(german));
  EXPECT_EQ(Split("\xFC"
                  "ber \xDC"
                  "BER \xDC"
                  "ber",
                  false, DefaultIncludeChars(), DefaultSpaceChars(), german),
            (WordCounts{{"\xFC"
                         "ber",
                         3}}));
  // The list is handed back sorted and ignoring duplicates, with the caller's locale.
  TDataEngine engine;
  TLocaleStringList list(german);
  list.Add("stale");
  ExtractTextWords(engine, "t", "f", false, DefaultIncludeChars(), DefaultSpaceChars(), list, "zebra Apfel apfel");
  EXPECT_TRUE(list.sorted());
  EXPECT_EQ(list.GetLocale(), german);
  EXPECT_EQ(Contents(list), (WordCounts{{"Apfel", 2}, {"zebra", 1}}));
  size_t at;
  EXPECT_TRUE(list.Find("APFEL", at));
  EXPECT_EQ(TextWordCount(list, at), 2);
}

// Random character sets: any character may be in either or both, and 'a'
// always makes words.
void RandomCharSets(std::mt19937_64& rng, CharSet& include, CharSet& space) {
  for (int c = 0; c < 256; ++c) {
    if (rng() % 3 == 0) include.Add(uint8_t(c));
    if (rng() % 4 == 0) space.Add(uint8_t(c));
  }
  include.Add('a');
}

TEST(WordSplitting, MatchesWordByWordReference) {
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  static const char kAlphabet[] = "aAbBcC \t,.*'!\0\xE4\xC4\xFF";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  const uint32_t locales[] = {0, 0x0409, 0x0407};
  const long rounds = test::StressSize(20000, 600);
  for (long round = 0; round < rounds; ++round) {
    CharSet include, space;
    RandomCharSets(rng, include, space);
    const bool wildcards = rng() % 2;
    const uint32_t locale = locales[rng() % 3];
    // Short words repeat in their case forms; now and then a run outgrows a word.
    std::string text;
    const size_t length = rng() % 200;
    for (size_t i = 0; i < length; ++i)
      text += (rng() % 50 == 0) ? std::string(40 + rng() % 40, 'b') : std::string(1, alphabet[rng() % alphabet.size()]);
    const bool filter = rng() % 3 == 0;
    auto keep = [](const std::string& w) { return w.size() % 3 != 1; };

    TDataEngine engine;
    if (filter)
      engine.SetOnTextIndexTokenFilter([&](std::string_view, std::string_view, std::string_view word,
                                           bool& include_word) { include_word = keep(std::string(word)); });
    TLocaleStringList list(locale);
    ExtractTextWords(engine, "t", "f", wildcards, include, space, list, text);
    ASSERT_EQ(Contents(list), ReferenceSplit(text, wildcards, include, space, locale,
                                             filter ? std::function<bool(const std::string&)>(keep) : nullptr))
        << "round " << round << " locale " << locale << " wildcards " << wildcards;
  }
}

// The full-text index gathers words by upper-cased form where the tables
// say that is exact: it must give the word list's words, upper-cased, in the
// list's order, with and without the stop words.
TEST(WordSplitting, KeyWordsMatchTheWordList) {
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  static const char kAlphabet[] = "aAbBzZ \t,.*'!\0\xE4\xC4\xE9\xC9\xFF\x9F\x9A\x8A\xDF";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  const long rounds = test::StressSize(20000, 600);
  const uint8_t* upper = UpperCaseTable(0);
  TextKeyWordTables tables;
  TextKeyWordList keys;
  for (long round = 0; round < rounds; ++round) {
    CharSet include, space;
    RandomCharSets(rng, include, space);
    auto random_word = [&](size_t max) {
      std::string w;
      for (size_t n = 1 + rng() % max; w.size() < n;) w += alphabet[rng() % alphabet.size()];
      return w;
    };
    TLocaleStringList stop(0);
    stop.SetSorted(true);
    for (int n = int(rng() % 6); n > 0; --n) stop.Add(random_word(4));
    if (rng() % 4 == 0) stop.Add(std::string(61, 'b'));
    std::string text;
    const size_t length = rng() % 200;
    for (size_t i = 0; i < length; ++i)
      text += (rng() % 50 == 0) ? std::string(55 + rng() % 15, 'b') : std::string(1, alphabet[rng() % alphabet.size()]);

    tables.Build(0, include, space, stop);
    // A zero byte inside a word ends it for the list, not for the key.
    // (A space character wins; an empty include set stands for both defaults.)
    const bool defaults = include.Empty();
    const bool zero_joins = (defaults ? DefaultIncludeChars() : include).Contains(0) &&
                            !(defaults ? DefaultSpaceChars() : space).Contains(0);
    ASSERT_EQ(tables.Exact(), !zero_joins);
    if (!tables.Exact()) continue;
    TDataEngine engine;
    TLocaleStringList list(0);
    ExtractTextWords(engine, "t", "f", false, include, space, list, text);
    for (const bool keep_stop : {false, true}) {
      std::vector<std::string> want;
      for (size_t i = 0; i < list.Count(); ++i) {
        size_t at = 0;
        if (!keep_stop && stop.Find(list[i], at)) continue;
        std::string u = list[i];
        for (char& c : u) c = char(upper[uint8_t(c)]);
        want.push_back(u);
      }
      keys.Split(tables, text, keep_stop);
      std::vector<std::string> got;
      for (size_t i = 0; i < keys.Count(); ++i) {
        got.emplace_back(keys[i]);
        ASSERT_EQ(std::string(keys.Padded(i), TextKeyWordList::kPaddedWordSize),
                  got.back() + std::string(TextKeyWordList::kPaddedWordSize - got.back().size(), '\0'));
      }
      ASSERT_EQ(got, want) << "round " << round << " stop words kept " << keep_stop;
    }
  }
  // A collating locale's list makes words one that the case table keeps apart.
  tables.Build(0x0409, DefaultIncludeChars(), DefaultSpaceChars(), TLocaleStringList());
  EXPECT_FALSE(tables.Exact());
}

TEST(WordSplittingHooks, TokenFilterDecidesEachOccurrence) {
  TDataEngine engine;
  std::vector<std::string> seen;
  engine.SetOnTextIndexTokenFilter(
      [&](std::string_view table, std::string_view field, std::string_view word, bool& include) {
        EXPECT_EQ(table, "items");
        EXPECT_EQ(field, "notes");
        EXPECT_TRUE(include);  // set before the hook runs
        seen.emplace_back(word);
        include = word != "cat";  // exact bytes: CAT still counts
      });
  TLocaleStringList list;
  ExtractTextWords(engine, "items", "notes", false, DefaultIncludeChars(), DefaultSpaceChars(), list,
                   "cat dog CAT cat");
  EXPECT_EQ(seen, (std::vector<std::string>{"cat", "dog", "CAT", "cat"}));
  EXPECT_EQ(Contents(list), (WordCounts{{"CAT", 1}, {"dog", 1}}));
}

TEST(WordSplittingHooks, FailingTokenFilterKeepsEveryWord) {
  TDataEngine engine;
  engine.SetOnTextIndexTokenFilter([](std::string_view, std::string_view, std::string_view, bool& include) {
    include = false;
    throw std::runtime_error("filter failed");
  });
  TLocaleStringList list;
  ExtractTextWords(engine, "t", "f", false, DefaultIncludeChars(), DefaultSpaceChars(), list, "The cat, the CAT");
  EXPECT_EQ(Contents(list), (WordCounts{{"cat", 2}, {"The", 2}}));
}

TEST(WordSplittingHooks, TokenFilterMaySplitTextItself) {
  TDataEngine engine, plain;  // the inner split has no filter, or it would never end
  engine.SetOnTextIndexTokenFilter([&](std::string_view, std::string_view, std::string_view word, bool& include) {
    TLocaleStringList inner;
    ExtractTextWords(plain, "t", "g", false, DefaultIncludeChars(), DefaultSpaceChars(), inner, "keep keep drop");
    include = inner.Count() == 2 && word != "drop";
  });
  TLocaleStringList list;
  ExtractTextWords(engine, "t", "f", false, DefaultIncludeChars(), DefaultSpaceChars(), list, "alpha drop beta alpha");
  EXPECT_EQ(Contents(list), (WordCounts{{"alpha", 2}, {"beta", 1}}));
}

TEST(WordSplittingHooks, TextFilter) {
  TDataEngine engine;
  const std::string value = "Hello World";
  std::string scratch;
  // No filter: the value itself, not a copy.
  std::string_view out = FilterTextForIndex(engine, "t", "f", value, scratch);
  EXPECT_EQ(out.data(), value.data());

  engine.SetOnTextIndexFilter([](std::string_view table, std::string_view field, std::string& text) {
    EXPECT_EQ(table, "t");
    EXPECT_EQ(field, "f");
    text = "<" + text + ">";
  });
  out = FilterTextForIndex(engine, "t", "f", value, scratch);
  EXPECT_EQ(out, "<Hello World>");
  EXPECT_EQ(value, "Hello World");

  // A failing filter leaves the text as it was, even after changing it.
  engine.SetOnTextIndexFilter([](std::string_view, std::string_view, std::string& text) {
    text = "changed";
    throw std::runtime_error("filter failed");
  });
  out = FilterTextForIndex(engine, "t", "f", value, scratch);
  EXPECT_EQ(out, "Hello World");
}

// Sessions on many threads split at once through one engine.
TEST(WordSplitting, ThreadsSplitIndependently) {
  TDataEngine engine;
  engine.SetOnTextIndexTokenFilter(
      [](std::string_view, std::string_view, std::string_view word, bool& include) { include = word != "skip"; });
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::string own = "w" + std::to_string(t);
      const std::string text = own + " skip shared " + own + " SHARED";
      for (int i = 0; i < 300; ++i) {
        TLocaleStringList list(t % 2 ? 0x0409 : 0);
        ExtractTextWords(engine, "t", "f", false, DefaultIncludeChars(), DefaultSpaceChars(), list, text);
        if (Contents(list) != WordCounts{{"shared", 2}, {own, 2}}) ++failures[size_t(t)];
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(WordSplitting, CountedFormWithoutText) {
  TDataEngine engine;
  TLocaleStringList list;
  list.Add("stale");
  ExtractTextWords(engine, "t", "f", false, DefaultIncludeChars(), DefaultSpaceChars(), list, 10, nullptr);
  EXPECT_EQ(list.Count(), 0u);
  ExtractTextWords(engine, "t", "f", false, DefaultIncludeChars(), DefaultSpaceChars(), list, 3, "abcdef");
  EXPECT_EQ(Contents(list), (WordCounts{{"abc", 1}}));
}

TEST(WordSplittingStress, LongBinaryTextsStayInBounds) {
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  TDataEngine engine;
  const long size = test::StressSize(16L << 20, 1L << 20);
  // Exactly sized heap blocks without a terminator, so a read past the end is caught.
  for (int pass = 0; pass < 3; ++pass) {
    auto block = std::make_unique<char[]>(size_t(size));
    for (long i = 0; i < size; ++i) {
      switch (pass) {
        case 0: block[size_t(i)] = char(rng()); break;  // every code
        case 1: {                                       // zero bytes between short words
          const unsigned r = unsigned(rng() % 8);
          block[size_t(i)] = r == 0 ? '\0' : r == 1 ? ' ' : char('a' + r % 3);
          break;
        }
        default: block[size_t(i)] = 'x'; break;  // one endless word
      }
    }
    TLocaleStringList list;
    ExtractTextWords(engine, "t", "f", pass == 0, DefaultIncludeChars(), DefaultSpaceChars(), list, size_t(size),
                     block.get());
    const CharSet include = DefaultIncludeChars();
    size_t previous = 0;
    for (size_t i = 0; i < list.Count(); ++i) {
      const std::string& word = list[i];
      ASSERT_FALSE(word.empty());
      ASSERT_LE(word.size(), kMaxTextWordLength);
      for (char c : word) ASSERT_TRUE(include.Contains(uint8_t(c)) || (pass == 0 && c == '*'));
      ASSERT_GE(TextWordCount(list, i), 1);
      if (i > 0) {
        ASSERT_LT(CompareLocaleListItems(0, list[previous], word), 0);
      }
      previous = i;
    }
    if (pass == 2) {
      EXPECT_EQ(Contents(list), (WordCounts{{std::string(61, 'x'), 1}}));
    }
    // The scratch space the long text left behind serves a short one cleanly.
    EXPECT_EQ(Split("b a B"), (WordCounts{{"a", 1}, {"b", 2}}));
  }
}

}  // namespace
}  // namespace kvdb

// Text, path and pattern routines: tables of the edge cases that matter.
#include "engine/core/text_routines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kvdb {
namespace {

// Pins down the edge cases of pattern matching, text cutting, character sets, path handling and
// name lookup. The larger groups run from tables whose failure message shows the text and pattern,
// so a new case is one more row. The counted routines take and return strings, while the
// zero-terminated ones edit an array in place or write into a buffer the caller must make large
// enough. Positions count from 1 throughout, and 0 means not found.
TEST(LikePatternTest, Cases) {
  struct Case {
    const char* text;
    const char* pattern;
    // Zero means no escape character. With one set, an escaped "%" or "_" matches only itself, and
    // a pattern that ends in a lone escape matches nothing.
    char escape;
    bool match;
  } cases[] = {
      {"", "%", 0, true},
      {"a", "a%", 0, true},
      {"", "%a", 0, false},
      {"abc", "a_c", 0, true},
      {"ac", "a_c", 0, false},
      {"xayb", "%a%b", 0, true},
      {"ab%", "ab\\%", '\\', true},
      {"abc", "ab\\%", '\\', false},
      {"a", "A", 0, false},
      {"abc", "abc%%", 0, false},
      {"abc", "abc%", 0, true},
      {"abc", "abc", 0, true},
      {"abcd", "abc", 0, false},
      {"aXbXc", "a%c", 0, true},
      {"aaab", "%ab", 0, true},
      {"ab", "ab\\", '\\', false},
      {"a_b", "a\\_b", '\\', true},
      {"axb", "a\\_b", '\\', false},
      {"mississippi", "%ss%pi", 0, true},
      {"mississippi", "m%s_p%", 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesLikePattern(0, c.text, c.pattern, c.escape), c.match)
        << "'" << c.text << "' LIKE '" << c.pattern << "'";
}

TEST(LikePatternTest, LocaleIgnoresAccentsButKeepsCase) {
  EXPECT_TRUE(MatchesLikePattern(0x040C, "caf\xE9", "cafe", 0));
  // Locale 0 compares the bytes as they are, so the accented letter and the plain one differ.
  EXPECT_FALSE(MatchesLikePattern(0, "caf\xE9", "cafe", 0));
  EXPECT_FALSE(MatchesLikePattern(0x040C, "Cafe", "cafe", 0));
  EXPECT_TRUE(MatchesLikePattern(0x040C, "r\xE9sum\xE9", "res%", 0));
  // Under a locale a control character after the last "%" counts for nothing.
  EXPECT_TRUE(MatchesLikePattern(0x040C, "abc", "a%\x01", 0));
  // With locale 0 the control character is ordinary and needs a match of its own, which "abc"
  // cannot give.
  EXPECT_FALSE(MatchesLikePattern(0, "abc", "a%\x01", 0));
}

TEST(WildcardTest, Cases) {
  struct Case {
    const char* text;
    const char* pattern;
    // Chooses the wildcard alphabet: "*" when false, "%" and "_" when true. That is why "a_c"
    // matches "abc" in only one of the two modes.
    bool sql;
    // A string here, unlike the single character of the LIKE matcher; empty means no escape.
    const char* escape;
    bool case_sensitive;
    bool match;
  } cases[] = {
      {"", "*", false, "", false, true},
      {"customer.dat", "*.dat", false, "", false, true},
      {"CUSTOMER.DAT", "*.dat", false, "", false, true},
      {"CUSTOMER.DAT", "*.dat", false, "", true, false},
      {"abc", "a_c", false, "", false, false},
      {"a_c", "a_c", false, "", false, true},
      {"abc", "a_c", true, "", false, true},
      {"abc", "abc**", false, "", false, false},
      {"abc", "abc*", false, "", false, true},
      {"abc", "%", true, "", false, true},
      {"a%c", "a\\%c", true, "\\", false, true},
      {"abc", "a\\%c", true, "\\", false, false},
      {"192.168.1.20", "192.168.*", false, "", false, true},
      {"10.0.0.1", "192.168.*", false, "", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesWildcard(c.text, c.pattern, c.sql, c.escape, c.case_sensitive), c.match)
        << "'" << c.text << "' ~ '" << c.pattern << "'";
}

TEST(WildcardTest, ManyStarsStayFast) {
  std::string text(255, 'a');
  std::string pattern;
  // The text holds no "b", so the match must fail. A matcher that retried every earlier star would
  // try an astronomical number of placements of 60 letters among 255, and the test would in effect
  // never end.
  for (int i = 0; i < 60; ++i) pattern += "*a";
  pattern += "*b";
  EXPECT_FALSE(MatchesWildcard(text, pattern, false, "", true));
}

TEST(CountedTextTest, SplitCutAndSearch) {
  std::vector<std::string> list;
  // A trailing delimiter adds no empty item, but a leading one does. Each call replaces what the
  // list held before.
  SplitText("a;b;", ";", list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  SplitText(";a", ";", list);
  EXPECT_EQ(list, (std::vector<std::string>{"", "a"}));
  // Empty text gives no items at all, not one empty item.
  SplitText("", ";", list);
  EXPECT_TRUE(list.empty());
  std::string text = "key=value=x", token;
  // Only the first delimiter cuts, and it is dropped from both halves.
  CutFirstToken(text, "=", token);
  EXPECT_EQ(token, "key");
  EXPECT_EQ(text, "value=x");
  // Without a delimiter the whole text becomes the token and nothing is left, so a loop can run
  // until the text is empty.
  CutFirstToken(text, ";", token);
  EXPECT_EQ(token, "value=x");
  EXPECT_EQ(text, "");
  EXPECT_EQ(PosText("b", "abcb"), 2u);
  EXPECT_EQ(LastPosText("b", "abcb"), 4u);
  EXPECT_EQ(PosText("B", "abcb"), 0u);
  EXPECT_EQ(PadLeft("7", 3, '0'), "007");
  // Text already longer than the width is kept whole, never cut.
  EXPECT_EQ(PadLeft("1234", 3, '0'), "1234");
  EXPECT_EQ(RepeatText("ab", 3), "ababab");
  EXPECT_EQ(RepeatText("ab", -1), "");
  EXPECT_EQ(LeftText("abc", 5), "abc");
  EXPECT_EQ(RightText("abc", 2), "bc");
  // The start counts from 1, so 2 with length 3 takes letters 2 to 4. A start past the end gives
  // empty text.
  EXPECT_EQ(MidText("abcdef", 2, 3), "bcd");
  EXPECT_EQ(MidText("abc", 9, 3), "");
  EXPECT_EQ(RemoveLineBreaks("a\r\nb\n"), "ab");
  // Four quotes are two doubled pairs, and each pair becomes one quote.
  EXPECT_EQ(UndoubleQuotes('"', "\"\"\"\""), "\"\"");
  EXPECT_EQ(UndoubleQuotes('"', "it''s"), "it''s");
  // Quote 0 folds doubled single and double quotes alike; a named quote leaves the other kind
  // alone.
  EXPECT_EQ(UndoubleQuotes(0, "it''s \"\"x\"\""), "it's \"x\"");
  EXPECT_TRUE(SameStringLists(0, {"a", "B"}, {"A", "b"}));
  EXPECT_FALSE(SameStringLists(0, {"a"}, {"a", "b"}));
}

TEST(ZeroTerminatedTextTest, InPlaceAndIntoBuffers) {
  // An array, not a pointer to a literal, because the trim writes into it.
  char t[] = "xxabcxx";
  TrimCharBoth(t, 'x');
  EXPECT_STREQ(t, "abc");
  char l[] = "  ab ";
  TrimCharLeft(l, ' ');
  EXPECT_STREQ(l, "ab ");
  TrimCharRight(l, ' ');
  EXPECT_STREQ(l, "ab");
  // No size is passed to the routines below, so the buffer must hold the longest result plus its
  // terminator.
  char dest[64];
  CopyLeftChars("abcdef", 3, dest);
  EXPECT_STREQ(dest, "abc");
  CopyLeftChars("ab", 9, dest);
  EXPECT_STREQ(dest, "ab");
  CopyTrailingChars("abcdef", 2, dest);
  EXPECT_STREQ(dest, "ef");
  CopyTrailingChars("abc", 10, dest);  // never before the start
  EXPECT_STREQ(dest, "abc");
  RepeatChars("ab", 3, dest);
  EXPECT_STREQ(dest, "ababab");
  EXPECT_EQ(PosChars("c", "abc"), 3u);
  // An empty search text counts as not found, not as found at 1.
  EXPECT_EQ(PosChars("", "abc"), 0u);
  EXPECT_EQ(PosChars("a", ""), 0u);
  // Matches do not overlap: the pairs at 1 and 3 count, and the fifth letter is left over.
  EXPECT_EQ(CountOccurrences("aa", "aaaaa"), 2u);
  EXPECT_EQ(CountOccurrences("", "abc"), 0u);
  // Six letters, three of them growing by two: 6 + 3 * 2 = 12. The terminator is not included, so
  // a buffer needs 13.
  EXPECT_EQ(ReplacedLength("a", "xyz", "banana"), 12u);
  ReplaceAllChars("a", "xyz", "banana", dest);
  EXPECT_STREQ(dest, "bxyznxyznxyz");
  // Replacement runs from the left without overlap: aa, aa, a becomes b, b, a.
  ReplaceAllChars("aa", "b", "aaaaa", dest);
  EXPECT_STREQ(dest, "bba");
}

TEST(CharSetTest, ClassesAndSets) {
  EXPECT_TRUE(IsIdentStartChar('_'));
  EXPECT_TRUE(IsIdentStartChar(200));
  EXPECT_FALSE(IsIdentStartChar(255));
  EXPECT_FALSE(IsIdentStartChar('1'));
  EXPECT_TRUE(IsIdentChar('1'));
  EXPECT_TRUE(IsIdentExtraChar('@'));
  EXPECT_FALSE(IsIdentExtraChar('#'));
  for (char c : std::string("*+,-./:;<=>\\`")) EXPECT_TRUE(IsDefaultSpaceChar(uint8_t(c))) << c;
  // A blank is not among these marks, although the default space set used for word splitting does
  // hold codes 1 to 32.
  EXPECT_FALSE(IsDefaultSpaceChar(' '));
  EXPECT_FALSE(IsDefaultSpaceChar(0));
  // The set forgets the order of insertion, so "cab" comes back in code order as "abc".
  CharSet set = TextToCharSet("cab\xFF");
  set.Add(0);
  EXPECT_TRUE(set.Contains('a'));
  EXPECT_EQ(set.bits['a' / 8], 0x0E);        // bits 1, 2 and 3 of byte 12: a, b, c
  EXPECT_EQ(CharSetToText(set), "abc\xFF");  // code 0 is never written
  EXPECT_TRUE(CharSet().Empty());
}

TEST(PathTest, Cases) {
  // The dot belongs to a directory, so it starts no extension.
  EXPECT_EQ(StripFileExt("c:\\data.old\\table"), "c:\\data.old\\table");
  // A given extension is removed only if the name ends in it, ignoring case; another one stays.
  EXPECT_EQ(StripFileExt("table.DAT", ".dat"), "table");
  EXPECT_EQ(StripFileExt("table.DAT", ".idx"), "table.DAT");
  EXPECT_EQ(StripFileExt("dir/table.dat"), "dir/table");
  EXPECT_EQ(MakeTableFileName("  table  ", ".dat", ".idx"), "table.idx");
  EXPECT_EQ(MakeTableFileName("table.dat", ".dat", ".idx"), "table.idx");
  // An extension other than the old one is taken as part of the name, and the new one is appended.
  EXPECT_EQ(MakeTableFileName("table.txt", ".dat", ".idx"), "table.txt.idx");
  EXPECT_TRUE(IsMemoryDatabase("\\memory\\"));
  EXPECT_TRUE(IsMemoryDatabase(" MEMORY "));
  // The whole name must match once blanks, delimiters and case are set aside.
  EXPECT_FALSE(IsMemoryDatabase("memory2"));
  EXPECT_TRUE(IsDirectoryName("c:data"));
  EXPECT_TRUE(IsDirectoryName("/srv/data"));
  EXPECT_FALSE(IsDirectoryName("sales"));
  EXPECT_EQ(NormalizePathDelimiters("a\\b/c"), "a/b/c");
  EXPECT_EQ(IncludeTrailingDelimiter(" /data "), "/data/");
  EXPECT_EQ(IncludeTrailingDelimiter("data\\"), "data\\");
  // Empty stays empty; adding a delimiter would turn it into the root directory.
  EXPECT_EQ(IncludeTrailingDelimiter(""), "");
  // The Exclude forms remove one delimiter, while the Trim forms below remove a whole run, blanks
  // included.
  EXPECT_EQ(ExcludeTrailingDelimiter("/data//"), "/data/");
  EXPECT_EQ(ExcludeLeadingDelimiter("//data"), "/data");
  EXPECT_EQ(TrimLeadingDelimiters(" / \\ data/"), "data/");
  EXPECT_EQ(TrimTrailingDelimiters("data / / "), "data");
  EXPECT_EQ(TrimDelimiters("\\\\x\\\\"), "x");
  EXPECT_EQ(ExtractTableName("/srv/db/Items.dat"), "Items");
  EXPECT_EQ(ExtractTableName("c:\\db\\Items.dat", ".idx"), "Items.dat");
  EXPECT_EQ(ExtractTableName("Items.DAT", ".dat"), "Items");
}

TEST(NamesTest, PlanAndTypeNames) {
  EXPECT_EQ(OptimizationLevelName(1), "PARTIALLY-OPTIMIZED");
  // A code without a name gives empty text, as the last row of the type table also expects.
  EXPECT_EQ(OptimizationLevelName(3), "");
  EXPECT_EQ(JoinTypeName(2), "LEFT OUTER JOIN");
  EXPECT_EQ(SetOperationName(6), "EXCEPT ALL");
  EXPECT_EQ(SetOperationName(0), "");
  struct Case {
    int type, subtype;
    // Character types count one place beyond the shown length, so 11 gives CHAR(10); byte types
    // show the size unchanged, so 16 gives BYTES(16).
    uint32_t size;
    int scale;
    const char* name;
  } cases[] = {
      {1, 31, 11, 0, "CHAR(10)"},     {1, 0, 31, 0, "VARCHAR(30)"},
      {1, 32, 21, 0, "WIDECHAR(20)"}, {1, 50, 39, 0, "GUID"},
      {8, 0, 34, 2, "DECIMAL(0,2)"},  {3, 22, 0, 0, "MEMO"},
      {3, 26, 0, 0, "GRAPHIC"},       {3, 0, 0, 0, "BLOB"},
      {6, 29, 4, 0, "AUTOINC"},       {7, 21, 8, 0, "MONEY"},
      {9, 0, 16, 0, "BYTES(16)"},     {15, 0, 100, 0, "VARBYTES(100)"},
      {18, 0, 8, 0, "LARGEINT"},      {13, 0, 0, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SQLTypeName(c.type, c.subtype, c.size, c.scale), c.name);
}

TEST(ConvertErrorTest, MessageIsFilledFromTheArguments) {
  try {
    RaiseConvertError("'%s' is not a valid date", {"2024-13-01"});
    // Reached only if nothing was thrown; FAIL returns from the test, so a missing exception
    // cannot pass unnoticed.
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'2024-13-01' is not a valid date");
  }
}

}  // namespace
}  // namespace kvdb

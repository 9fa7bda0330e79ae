// Text, path and pattern routines.
//
// Engine text is Windows-1252, a single-byte code page: no character has a lead
// byte, so every "character" step below is one byte.
#include "engine/core/text_routines.h"

#include <cstring>
#include <vector>

#include "engine/core/locales.h"

namespace kvdb {

// ---- counted texts ----

std::string PadLeft(std::string_view text, size_t width, char fill) {
  // A text already wide enough is returned whole, never cut. This test also keeps the unsigned
  // subtraction below from wrapping.
  if (text.size() >= width) return std::string(text);
  return std::string(width - text.size(), fill) + std::string(text);
}

std::string RepeatText(std::string_view text, long n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(text.size() * size_t(n));
  for (long i = 0; i < n; ++i) out += text;
  return out;
}

std::string LeftText(std::string_view text, long n) {
  if (n <= 0) return {};
  return std::string(text.substr(0, size_t(n)));
}

std::string RightText(std::string_view text, long n) {
  if (n <= 0) return {};
  // The count is capped at the text's length, so asking for more characters than there are gives
  // the whole text.
  size_t k = std::min(text.size(), size_t(n));
  return std::string(text.substr(text.size() - k));
}

std::string MidText(std::string_view text, long start, long n) {
  // Positions count from 1. A start below 1 moves to 1 without shortening n: start -2 and n 3 on
  // "abcdef" give "abc".
  if (start < 1) start = 1;
  if (n <= 0 || size_t(start) > text.size()) return {};
  return std::string(text.substr(size_t(start - 1), size_t(n)));
}

size_t PosText(std::string_view sub, std::string_view text) {
  // Zero means "not found" and is also the answer for an empty sub, which find would otherwise
  // report at the first position.
  if (sub.empty()) return 0;
  size_t p = text.find(sub);
  return p == std::string_view::npos ? 0 : p + 1;
}

size_t LastPosText(std::string_view sub, std::string_view text) {
  if (sub.empty()) return 0;
  size_t p = text.rfind(sub);
  return p == std::string_view::npos ? 0 : p + 1;
}

// Moves the part before the first separator into token and leaves the part after it in text.
// Without a separator, or with an empty one, the whole text becomes the token and text ends up
// empty, which is what ends SplitText's loop.
void CutFirstToken(std::string& text, std::string_view separator, std::string& token) {
  size_t p = separator.empty() ? std::string::npos : text.find(separator);
  if (p == std::string::npos) {
    token = std::move(text);
    text.clear();
    return;
  }
  token = text.substr(0, p);
  text.erase(0, p + separator.size());
}

void SplitText(std::string_view text, std::string_view separator, std::vector<std::string>& list) {
  list.clear();
  std::string rest(text), token;
  // Empty tokens at the start or in the middle are kept, but one after a final separator is not:
  // "a,,b," gives "a", "" and "b". An empty text gives an empty list.
  while (!rest.empty()) {
    CutFirstToken(rest, separator, token);
    list.push_back(token);
  }
}

std::string RemoveLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string UndoubleQuotes(char quote, std::string_view text) {
  // A quote argument of '"' or '\'' limits the work to that character; with another value both
  // kinds collapse, though a pair must still be two of the same kind.
  auto is_quote = [quote](char c) {
    if (quote == '"' || quote == '\'') return c == quote;
    return c == '"' || c == '\'';
  };
  std::string s(text);
  // From the end, so each pair collapses once: four quotes become two.
  for (size_t i = s.size(); i >= 2; --i) {
    if (is_quote(s[i - 1]) && s[i - 2] == s[i - 1]) {
      s.erase(i - 1, 1);
      // Together with the loop's own step this skips the quote that was kept, so it cannot pair
      // again with the one before it. Three quotes in a row thus become two.
      --i;
    }
  }
  return s;
}

// Compares position by position, so the same texts in another order count as different.
bool SameStringLists(uint32_t locale, const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (CompareLocaleText(locale, a[i], b[i], true) != 0) return false;
  return true;
}

// ---- zero-terminated texts ----

void TrimCharLeft(char* text, char c) {
  size_t n = std::strlen(text), i = 0;
  while (i < n && text[i] == c) ++i;
  // The extra byte moves the terminator along with the text. The move overlaps itself, so memcpy
  // would not do.
  if (i) std::memmove(text, text + i, n - i + 1);
}

void TrimCharRight(char* text, char c) {
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == c) --n;
  text[n] = 0;
}

void TrimCharBoth(char* text, char c) {
  // The right end goes first, so the left trim has fewer bytes to move.
  TrimCharRight(text, c);
  TrimCharLeft(text, c);
}

void CopyLeftChars(const char* text, size_t n, char* dest) {
  // At most n bytes are examined, so text needs no terminator within them. dest must hold the
  // copied bytes plus the terminator, n + 1 at the most.
  size_t k = strnlen(text, n);
  std::memmove(dest, text, k);
  dest[k] = 0;
}

void CopyTrailingChars(const char* text, size_t n, char* dest) {
  size_t len = std::strlen(text);
  size_t k = n < len ? n : len;
  std::memmove(dest, text + (len - k), k);
  dest[k] = 0;
}

// dest needs n times the text's length plus one byte, and must not overlap text. With n of 0 it
// becomes the empty text.
void RepeatChars(const char* text, size_t n, char* dest) {
  size_t len = std::strlen(text);
  for (size_t i = 0; i < n; ++i) std::memcpy(dest + i * len, text, len);
  dest[n * len] = 0;
}

size_t PosChars(const char* sub, const char* text) {
  if (!*sub || !*text) return 0;
  const char* p = std::strstr(text, sub);
  return p ? size_t(p - text) + 1 : 0;
}

size_t CountOccurrences(const char* sub, const char* text) {
  size_t n = std::strlen(sub);
  if (!n) return 0;
  size_t count = 0;
  // The search resumes behind each hit, so overlapping hits count once: "aa" occurs twice in
  // "aaaa". ReplaceAllText steps the same way, which ReplacedLength relies on.
  for (const char* p = std::strstr(text, sub); p; p = std::strstr(p + n, sub)) ++count;
  return count;
}

size_t ReplacedLength(const char* sub, const char* replacement, const char* text) {
  size_t count = CountOccurrences(sub, text);
  // Adding before subtracting keeps the unsigned sum from passing below zero. Turning "," into ",
  // " in "a,b,c" gives 5 + 4 - 2 = 7; the terminator is not included.
  return std::strlen(text) + count * std::strlen(replacement) - count * std::strlen(sub);
}

std::string ReplaceAllText(std::string_view sub, std::string_view replacement, std::string_view text) {
  // An empty sub would be found at each position without moving pos, so the loop below would not
  // end.
  if (sub.empty() || sub == replacement) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t p = text.find(sub); p != std::string_view::npos; p = text.find(sub, pos)) {
    out.append(text.substr(pos, p - pos));
    out.append(replacement);
    // The search goes on in the original text, so an inserted replacement is never searched
    // itself, even when it contains sub.
    pos = p + sub.size();
  }
  out.append(text.substr(pos));
  return out;
}

void ReplaceAllChars(const char* sub, const char* replacement, const char* text, char* dest) {
  // The result is complete before dest is written, so dest may be the buffer of text itself. It
  // needs ReplacedLength plus one bytes.
  std::string out = ReplaceAllText(sub, replacement, text);
  std::memcpy(dest, out.c_str(), out.size() + 1);
}

// ---- character classes and sets ----

bool IsIdentStartChar(uint8_t c) {
  // Bytes 128 to 254 all count as identifier starts, whether or not they are letters; 255 does
  // not.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}
bool IsDigitChar(uint8_t c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(uint8_t c) { return IsIdentStartChar(c) || IsDigitChar(c); }
bool IsIdentExtraChar(uint8_t c) { return c == '!' || c == '$' || c == '@'; }
// strchr also finds the terminator of its list, so without the first test a zero byte would count
// as a member.
bool IsDefaultSpaceChar(uint8_t c) { return c != 0 && std::strchr("*+,-./:;<=>\\`", c) != nullptr; }

bool CharSet::Empty() const {
  for (uint8_t b : bits)
    if (b) return false;
  return true;
}

std::string CharSetToText(const CharSet& set) {
  std::string out;
  // c is an int because an 8-bit counter would wrap before reaching 256. Zero is left out, and the
  // characters come in byte order, whatever the order in which they were added.
  for (int c = 1; c < 256; ++c)
    if (set.Contains(uint8_t(c))) out += char(c);
  return out;
}

CharSet TextToCharSet(std::string_view text) {
  CharSet set;
  // Only the first 255 characters are taken, as many as CharSetToText can return; repeated ones
  // have no further effect.
  for (char c : text.substr(0, std::min<size_t>(text.size(), 255))) set.Add(uint8_t(c));
  return set;
}

// ---- paths and database names ----

std::string_view PathDelimiter() { return "/"; }
std::string_view AltPathDelimiter() { return "\\"; }
std::string_view DriveDelimiter() { return ":"; }
std::string_view ExtensionDelimiter() { return "."; }

// Every byte up to the space counts as blank, control characters and zero included. The casts keep
// characters from 128 up from looking negative and so blank. The result points into the caller's
// text and must not outlive it.
std::string_view TrimBlanks(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && uint8_t(text[b]) <= ' ') ++b;
  while (e > b && uint8_t(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

std::string TrimText(std::string_view text) { return std::string(TrimBlanks(text)); }

std::string NormalizePathDelimiters(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes must agree too, so a comparison result of zero between texts of different length is
  // not taken as equality.
  return CompareLocaleText(0, a, b, true) == 0 && a.size() == b.size();
}

// Position of the extension's dot, or npos when the file-name part has none.
size_t ExtensionDot(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return dot;
  // A dot before the last delimiter belongs to a directory: "data.old/orders" has no extension.
  size_t delim = name.find_last_of("/\\:");
  if (delim != std::string_view::npos && delim > dot) return std::string_view::npos;
  return dot;
}

}  // namespace

std::string StripFileExt(std::string_view name, std::string_view ext) {
  size_t dot = ExtensionDot(name);
  if (dot == std::string_view::npos) return std::string(name);
  // ext is compared with its dot, as in ".dat". An empty ext removes whatever extension there is,
  // while one that differs leaves the name whole.
  if (!ext.empty() && !SameIgnoringCase(name.substr(dot), ext)) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string MakeTableFileName(std::string_view name, std::string_view data_ext, std::string_view ext) {
  std::string trimmed = TrimText(name);
  size_t dot = ExtensionDot(trimmed);
  // Only the data extension is replaced; another one is taken as part of the name. With ".dat" and
  // ".idx", "orders.dat" becomes "orders.idx", but "orders.v2" becomes "orders.v2.idx".
  if (dot != std::string::npos && !data_ext.empty() &&
      SameIgnoringCase(std::string_view(trimmed).substr(dot), data_ext))
    return trimmed.substr(0, dot) + std::string(ext);
  return trimmed + std::string(ext);
}

std::string IncludeTrailingDelimiter(std::string_view path) {
  std::string s = TrimText(path);
  // A blank path stays empty; adding a delimiter would turn it into the root directory.
  if (!s.empty() && !IsPathDelimiterChar(s.back())) s += '/';
  return s;
}

std::string ExcludeTrailingDelimiter(std::string_view path) {
  std::string s = TrimText(path);
  // Removes a single delimiter, so "a//" becomes "a/"; TrimTrailingDelimiters removes the whole
  // run.
  if (!s.empty() && IsPathDelimiterChar(s.back())) s.pop_back();
  return s;
}

std::string ExcludeLeadingDelimiter(std::string_view path) {
  std::string s = TrimText(path);
  if (!s.empty() && IsPathDelimiterChar(s.front())) s.erase(0, 1);
  return s;
}

std::string TrimLeadingDelimiters(std::string_view path) {
  std::string s = TrimText(path);
  while (!s.empty() && IsPathDelimiterChar(s.front())) s = TrimText(std::string_view(s).substr(1));
  return s;
}

std::string TrimTrailingDelimiters(std::string_view path) {
  std::string s = TrimText(path);
  while (!s.empty() && IsPathDelimiterChar(s.back())) s = TrimText(std::string_view(s).substr(0, s.size() - 1));
  return s;
}

std::string TrimDelimiters(std::string_view path) { return TrimTrailingDelimiters(TrimLeadingDelimiters(path)); }

bool IsDirectoryName(std::string_view name) { return name.find_first_of(":/\\") != std::string_view::npos; }

// Surrounding blanks and delimiters and the letter case do not matter, so " /MEMORY/ " is
// accepted.
bool IsMemoryDatabase(std::string_view name) { return SameIgnoringCase(TrimDelimiters(name), "Memory"); }

std::string ExtractTableName(std::string_view path, std::string_view ext) {
  // The colon counts as a delimiter as well, so "C:orders.dat" with ".dat" gives "orders".
  size_t delim = path.find_last_of("/\\:");
  std::string_view file = delim == std::string_view::npos ? path : path.substr(delim + 1);
  return StripFileExt(file, ext);
}

// ---- names for plan and SQL texts ----

std::string OptimizationLevelName(int level) {
  // An unlisted number gives an empty text rather than an error, as in the other name functions
  // here.
  switch (level) {
    case 0: return "UN-OPTIMIZED";
    case 1: return "PARTIALLY-OPTIMIZED";
    case 2: return "OPTIMIZED";
    default: return {};
  }
}

std::string JoinTypeName(int kind) {
  switch (kind) {
    case 0: return "CARTESIAN JOIN";
    case 1: return "INNER JOIN";
    case 2: return "LEFT OUTER JOIN";
    default: return {};
  }
}

std::string SetOperationName(int kind) {
  switch (kind) {
    case 1: return "UNION";
    case 2: return "UNION ALL";
    case 3: return "INTERSECT";
    case 4: return "INTERSECT ALL";
    case 5: return "EXCEPT";
    case 6: return "EXCEPT ALL";
    default: return {};
  }
}

std::string SQLTypeName(int type, int subtype, uint32_t size, int scale) {
  auto n = [](int64_t v) { return std::to_string(v); };
  switch (type) {
    case 1:
      if (subtype == 50) return "GUID";
      // Character types show one less than the size, so 21 gives "CHAR(20)". Widening first makes
      // a size of 0 print as -1 instead of wrapping; the byte types below show the size unchanged.
      if (subtype == 31) return "CHAR(" + n(int64_t(size) - 1) + ")";
      if (subtype == 32) return "WIDECHAR(" + n(int64_t(size) - 1) + ")";
      return "VARCHAR(" + n(int64_t(size) - 1) + ")";
    case 2: return "DATE";
    case 3:
      if (subtype == 22) return "MEMO";
      if (subtype == 26) return "GRAPHIC";
      return "BLOB";
    case 4: return "BOOLEAN";
    case 5: return "SMALLINT";
    case 6: return subtype == 29 ? "AUTOINC" : "INTEGER";
    case 7: return subtype == 21 ? "MONEY" : "FLOAT";
    case 8: return "DECIMAL(0," + n(scale) + ")";
    case 9: return "BYTES(" + n(size) + ")";
    case 10: return "TIME";
    case 11: return "TIMESTAMP";
    case 12: return "WORD";
    case 15: return "VARBYTES(" + n(size) + ")";
    case 18: return "LARGEINT";
    default: return {};
  }
}

// ---- pattern matching ----

namespace {

// One character of text against one of the pattern (both already past any
// escape): byte equality, or under a locale equal with accents ignored.
inline bool SameChar(uint32_t locale, uint8_t a, uint8_t b) {
  return a == b || (locale != 0 && CompareLocaleChars(locale, a, b) == 0);
}

// The rest of the pattern is just "%". Under a locale the rest compares equal
// to "%" also when everything after it is ignorable (control characters and
// the like, which compare equal to nothing at all).
inline bool RestIsPercent(uint32_t locale, const char* p) {
  if (p[0] != '%') return false;
  if (locale == 0) return p[1] == 0;
  for (const char* q = p + 1; *q; ++q)
    if (CompareLocaleChars(locale, uint8_t(*q), 0) != 0) return false;
  return true;
}

}  // namespace

// Walks both texts without recursion and remembers just the latest "%". On a mismatch that "%"
// takes in one more character and the walk resumes there; earlier ones need no second try, since
// the latest can absorb anything they could.
bool MatchesLikePattern(uint32_t locale, const char* text, const char* pattern, char escape) {
  const char* t = text;
  const char* p = pattern;
  const char* star_p = nullptr;  // the remembered "%"
  const char* star_t = nullptr;  // the text position where it was met
  for (;;) {
    // Tested before the end of the text, so a final "%" also matches nothing at all: "ab" fits
    // "ab%".
    if (RestIsPercent(locale, p)) return true;
    bool mismatch = false;
    if (*t == 0) {
      if (*p == 0) return true;
      // The escape is tested ahead of "%" and "_", so an escaped one is compared as an ordinary
      // character.
      mismatch = true;
    } else if (escape != 0 && *p == escape) {
      // The escaped character is a literal; an escape at the very end matches nothing.
      if (p[1] != 0 && SameChar(locale, uint8_t(*t), uint8_t(p[1]))) {
        p += 2;
        ++t;
      } else {
        mismatch = true;
      }
    } else if (*p == '%') {
      star_p = p;
      star_t = t;
      ++p;
    } else if (*p != 0 && (*p == '_' || SameChar(locale, uint8_t(*t), uint8_t(*p)))) {
      ++p;
      ++t;
    } else {
      mismatch = true;
    }
    if (mismatch) {
      if (!star_p) return false;
      p = star_p;
      // Matching "abc" with "%c" fails at "a", then at "b", and succeeds at "c". star_t was set on
      // a character before the terminator, so this step cannot pass the end.
      t = star_t + 1;
      // Forgetting the "%" lets the loop meet it again and record the new position. If the text
      // has ended by then, nothing is remembered and the match fails.
      star_p = star_t = nullptr;
    }
  }
}

namespace {

// Matches by recursion over pairs of text and pattern positions, storing each answer. It holds
// views only, so both texts must outlive it.
class WildcardMatcher {
 public:
  WildcardMatcher(std::string_view text, std::string_view pattern, bool sql_style, std::string_view escape,
                  bool case_sensitive)
      : text_(text),
        pattern_(pattern),
        star_(sql_style ? '%' : '*'),
        sql_(sql_style),
        escape_(escape.size() == 1 ? escape[0] : 0),
        has_escape_(escape.size() == 1),
        case_sensitive_(case_sensitive),
        memo_((text.size() + 1) * (pattern.size() + 1), kUnknown) {}

  bool Match(size_t ti, size_t pi) {
    // One row per text position, each with a cell for every pattern position and its end. The
    // reference survives the recursion in Decide because memo_ is never resized.
    uint8_t& m = memo_[ti * (pattern_.size() + 1) + pi];
    if (m == kUnknown) m = Decide(ti, pi) ? kYes : kNo;
    return m == kYes;
  }

 private:
  static constexpr uint8_t kUnknown = 0, kYes = 1, kNo = 2;

  bool SameChar(char a, char b) const {
    if (a == b) return true;
    if (case_sensitive_) return false;
    // Bytes are compared through the upper-case table of the user's default locale; the casts keep
    // the index from being negative.
    const uint8_t* up = UpperCaseTable(kUserDefaultLocale);
    return up[uint8_t(a)] == up[uint8_t(b)];
  }

  // The rules in order, the first that applies decides; the memo keeps the
  // many "*" of a hostile pattern from costing more than text x pattern steps.
  bool Decide(size_t ti, size_t pi) {
    size_t prest = pattern_.size() - pi;
    size_t trest = text_.size() - ti;
    // This comes before the end-of-text test so that a final star can match nothing.
    if (prest == 1 && pattern_[pi] == star_) return true;
    if (trest == 0) return prest == 0;
    if (prest == 0) return false;
    char pc = pattern_[pi];
    // An escape that ends the pattern has nothing to protect, so it falls through to the rules
    // below.
    if (has_escape_ && pc == escape_ && prest >= 2)
      return SameChar(text_[ti], pattern_[pi + 1]) && Match(ti + 1, pi + 2);
    // The star either matches nothing more or takes one character and stays. Each call advances
    // one of the two positions, so the recursion ends.
    if (pc == star_) return Match(ti, pi + 1) || Match(ti + 1, pi);
    if (sql_ && pc == '_') return Match(ti + 1, pi + 1);
    return SameChar(text_[ti], pc) && Match(ti + 1, pi + 1);
  }

  std::string_view text_, pattern_;
  char star_;
  bool sql_;
  char escape_;
  // Kept apart from escape_, where 0 could be either a real escape byte or none. An escape text of
  // any length but one turns escaping off.
  bool has_escape_;
  bool case_sensitive_;
  std::vector<uint8_t> memo_;
};

}  // namespace

bool MatchesWildcard(std::string_view text, std::string_view pattern, bool sql_style, std::string_view escape,
                     bool case_sensitive) {
  // Short texts: at most 255 characters each.
  text = text.substr(0, std::min<size_t>(text.size(), 255));
  // The cuts bound the memo at 256 x 256 cells and the recursion at about 510 levels. Characters
  // past the limit are ignored, not treated as a mismatch.
  pattern = pattern.substr(0, std::min<size_t>(pattern.size(), 255));
  WildcardMatcher m(text, pattern, sql_style, escape, case_sensitive);
  return m.Match(0, 0);
}

void RaiseConvertError(std::string_view format, std::initializer_list<std::string_view> arguments) {
  std::string message;
  auto arg = arguments.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      // Each "%s" takes the next argument. With none left it vanishes from the message, and
      // surplus arguments are dropped; a "%" before another character is copied as it stands.
      if (arg != arguments.end()) message += *arg++;
      ++i;
    } else {
      message += format[i];
    }
  }
  throw EConvertError(message);
}

int CompareCollationChars(uint32_t locale, uint8_t a, uint8_t b) { return CompareLocaleChars(locale, a, b); }

}  // namespace kvdb

// The engine's shared text routines: counted and zero-terminated texts (the SQL
// string functions work on the latter in value buffers), the LIKE and wildcard
// matchers, character classes and 256-bit character sets, path and
// database-name routines, and the fixed names of plan and SQL texts.
//
// Paths: "/" is the delimiter on disk; "\" from users and SQL is accepted
// everywhere a delimiter is looked for and turned into "/" by
// NormalizePathDelimiters.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvdb {

// ---- counted texts ----
std::string PadLeft(std::string_view text, size_t width, char fill);
std::string RepeatText(std::string_view text, long n);
std::string LeftText(std::string_view text, long n);
std::string RightText(std::string_view text, long n);
std::string MidText(std::string_view text, long start, long n);  // 1-based start
size_t PosText(std::string_view sub, std::string_view text);     // 1-based, 0 absent
size_t LastPosText(std::string_view sub, std::string_view text);
// Token before the first separator; the text keeps what follows. Without the
// separator the token is the whole text and the text becomes empty.
void CutFirstToken(std::string& text, std::string_view separator, std::string& token);
void SplitText(std::string_view text, std::string_view separator, std::vector<std::string>& list);
std::string RemoveLineBreaks(std::string_view text);
// Collapses adjacent pairs of the quote ('"' or '\'', any other value: both kinds).
std::string UndoubleQuotes(char quote, std::string_view text);
// Same count and items equal in order by the locale, ignoring case.
bool SameStringLists(uint32_t locale, const std::vector<std::string>& a, const std::vector<std::string>& b);

// ---- zero-terminated texts (in place, or into a caller's large-enough buffer) ----
void TrimCharLeft(char* text, char c);
void TrimCharRight(char* text, char c);
void TrimCharBoth(char* text, char c);
void CopyLeftChars(const char* text, size_t n, char* dest);
void CopyTrailingChars(const char* text, size_t n, char* dest);
void RepeatChars(const char* text, size_t n, char* dest);
// 1-based byte position of the first occurrence; matches never start on the
// trail byte of a multi-byte pair (none exist in Windows-1252).
size_t PosChars(const char* sub, const char* text);
size_t CountOccurrences(const char* sub, const char* text);
size_t ReplacedLength(const char* sub, const char* replacement, const char* text);
void ReplaceAllChars(const char* sub, const char* replacement, const char* text, char* dest);
// Counted forms of the two above, for callers holding std::string.
std::string ReplaceAllText(std::string_view sub, std::string_view replacement, std::string_view text);

// ---- character classes and sets ----
bool IsIdentStartChar(uint8_t c);
bool IsDigitChar(uint8_t c);
bool IsIdentChar(uint8_t c);
bool IsIdentExtraChar(uint8_t c);
bool IsDefaultSpaceChar(uint8_t c);

// 256 bits; bit c mod 8 of byte c div 8 stands for character c. Stored as 32 bytes.
struct CharSet {
  uint8_t bits[32] = {};
  bool Contains(uint8_t c) const { return (bits[c >> 3] >> (c & 7)) & 1; }
  void Add(uint8_t c) { bits[c >> 3] = uint8_t(bits[c >> 3] | (1u << (c & 7))); }
  void Remove(uint8_t c) { bits[c >> 3] = uint8_t(bits[c >> 3] & ~(1u << (c & 7))); }
  bool Empty() const;
  bool operator==(const CharSet&) const = default;
};
// Members 1..255 in ascending order (code 0 is never written), at most 255 of them.
std::string CharSetToText(const CharSet& set);
CharSet TextToCharSet(std::string_view text);

// ---- paths and database names ----
std::string_view PathDelimiter();       // "/"
std::string_view AltPathDelimiter();    // "\"
std::string_view DriveDelimiter();      // ":"
std::string_view ExtensionDelimiter();  // "."
inline bool IsPathDelimiterChar(char c) { return c == '/' || c == '\\'; }
std::string NormalizePathDelimiters(std::string_view path);  // every "\" becomes "/"
// Without its extension (from the last "." after the last delimiter); with a
// non-empty `ext` (dot included) only an extension equal to it ignoring case.
std::string StripFileExt(std::string_view name, std::string_view ext = {});
std::string MakeTableFileName(std::string_view name, std::string_view data_ext, std::string_view ext);
std::string IncludeTrailingDelimiter(std::string_view path);
std::string ExcludeTrailingDelimiter(std::string_view path);
std::string ExcludeLeadingDelimiter(std::string_view path);
std::string TrimLeadingDelimiters(std::string_view path);
std::string TrimTrailingDelimiters(std::string_view path);
std::string TrimDelimiters(std::string_view path);
bool IsDirectoryName(std::string_view name);
bool IsMemoryDatabase(std::string_view name);
std::string ExtractTableName(std::string_view path, std::string_view ext = {});
// Trimmed of blanks (spaces and control characters) on both sides.
std::string TrimText(std::string_view text);
std::string_view TrimBlanks(std::string_view text);

// ---- names for plan and SQL texts ----
std::string OptimizationLevelName(int level);
std::string JoinTypeName(int kind);
std::string SetOperationName(int kind);
std::string SQLTypeName(int type, int subtype, uint32_t size, int scale);

// ---- pattern matching ----
// SQL LIKE over zero-terminated texts; escape 0 = none. Case-sensitive; under a
// locale accented and plain letters are equal.
bool MatchesLikePattern(uint32_t locale, const char* text, const char* pattern, char escape);
// Wildcards over short texts: file style knows "*", SQL style "%" and "_";
// `escape` empty = none. Characters compare by the user's default locale.
bool MatchesWildcard(std::string_view text, std::string_view pattern, bool sql_style, std::string_view escape,
                     bool case_sensitive);

// The platform's conversion error: what the canonical value readers raise on
// bad text. Not an engine error (GetErrorCode counts it as any other exception).
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Raises EConvertError with `format`, each "%s" replaced by the next argument
// ("'%s' is not a valid date").
[[noreturn]] void RaiseConvertError(std::string_view format, std::initializer_list<std::string_view> arguments = {});

// Two characters by CompareLocaleChars, for the cursor's collation routines.
int CompareCollationChars(uint32_t locale, uint8_t a, uint8_t b);

}  // namespace kvdb

// Token types and character classes of the expression and SQL text scanner.
// The scanner itself is the lower layer of TExpressionParser (parser.h): the
// SQL statement parser drives the same object token by token.
#pragma once
#include <cstdint>

namespace kvdb {

// ExpressionTokenType. Any value not listed is the character code of a
// one-character token ("=", "<", "(", ",", "?", ...).
enum ExpressionTokenType : int {
  ttEnd = 0,
  ttIdentifier = 1,
  ttBracketName = 2,  // [name]
  ttString = 3,       // 'string'
  ttQuotedName = 4,   // "name"
  ttCharacter = 5,    // #65
  ttInteger = 6,
  ttReal = 7,
};

// Parse flags: the forms an expression may contain.
enum ParseFlags : uint8_t {
  pfAggregates = 1,       // SUM, RUNSUM, AVG, STDDEV, MIN, MAX, COUNT
  pfStar = 2,             // COUNT(*), t.*, a bare *
  pfExtended = 4,         // BETWEEN, LIKE, IN, their NOT forms, IS [NOT] NULL
  pfParameters = 8,       // ? markers
  pfSubQueries = 16,      // IN (SELECT ...)
  pfQualifiedNames = 32,  // t.col
};
// What a filter condition allows.
constexpr uint8_t kFilterParseFlags = pfExtended;

inline bool IsExpIdentStart(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}
inline bool IsExpDigit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool IsExpIdentChar(uint8_t c) {
  return IsExpIdentStart(c) || IsExpDigit(c) || c == '!' || c == '$' || c == '@';
}
inline bool IsExpBlank(uint8_t c) { return c >= 1 && c <= 32; }

}  // namespace kvdb

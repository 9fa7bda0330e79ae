// TExpressionParser: the scanner and recursive-descent parser of filter
// conditions and SQL expressions. One object holds a private copy of the text,
// the current token and the positions errors are reported at; the SQL
// statement parser drives the same object token by token and calls the
// expression entry points for the expressions inside its statements.
//
// Every error raises an engine error with the owner's code (10051 filters,
// 11949 SQL), a line and a column. Nesting deeper than kMaxParseNesting, or a
// tree deeper than kMaxExpressionDepth, is refused with the same error
// ("Invalid expression <token> found in ...") instead of exhausting the stack.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/error_codes.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/function_syntax.h"
#include "engine/expr/tokenizer.h"

namespace kvdb {

// Deepest nesting of parentheses, calls and sub-queries the parser follows
// (each level costs several stack frames); deeper text is refused.
constexpr int kMaxParseNesting = 256;

class TExpressionParser {
 public:
  explicit TExpressionParser(ExpressionStatement* owner = nullptr);
  virtual ~TExpressionParser();
  TExpressionParser(const TExpressionParser&) = delete;
  TExpressionParser& operator=(const TExpressionParser&) = delete;

  // Set by the owner before parsing.
  ExpressionStatement* Owner = nullptr;
  uint16_t ErrorCode = KVDB_INVALIDFILTER;
  std::string DatabaseName;
  std::string TableName;
  std::string ContextName = "filter expression";
  ExpressionStatement* Statement = nullptr;  // what new nodes record as SubQuery
  // Custom functions (by default the engine's; nil: none) and the data file
  // extension qualifiers lose (by default the engine's TableDataExtension).
  const CustomFunctionTable* CustomFunctions = &EngineCustomFunctions();
  std::string TableDataExtension;

  // ---- Scanner.
  void SetText(std::string_view text, int32_t first_line = 1, int32_t column_base = 1);
  void Clear();
  int NextToken();
  int TokenType() const { return token_type_; }
  std::string GetTokenText() const;
  std::string_view GetRawTokenText() const;
  std::string_view GetMarkedText() const;
  std::string_view GetText() const { return std::string_view(text_.data(), length_); }
  bool IsNameToken() const {
    return token_type_ == ttIdentifier || token_type_ == ttBracketName || token_type_ == ttQuotedName;
  }
  bool IsStringToken() const { return token_type_ == ttString; }
  bool IsKeyword(std::string_view word) const;
  bool IsTokenType(int type) const { return token_type_ == type; }
  void RequireTokenType(int type);
  void ExpectTokenType(int type);
  bool AcceptTokenType(int type);
  void RequireKeyword(std::string_view word);
  void MarkNodeStart();
  void MarkStatementStart() { statement_start_ = token_start_; }
  void MarkClauseStart() { clause_start_ = token_start_; }
  std::string GetStatementText() const;
  // Where the current token starts in the text, and the text from such a
  // position to the end of the previous token: the SQL parser keeps its own
  // starts, since sub-queries move the statement and clause marks.
  size_t GetTokenStart() const { return token_start_; }
  size_t GetPreviousEnd() const { return previous_end_; }
  std::string GetTextSince(size_t start) const;
  std::string GetClauseText() const;
  int32_t GetTokenColumn() const { return int32_t(token_start_ - line_start_) + column_base_; }
  int32_t GetMarkedColumn() const { return int32_t(marked_start_ - marked_line_start_) + column_base_; }
  int32_t GetLine() const { return line_; }
  TExpToken* CreateToken();

  [[noreturn]] void RaiseExpectedChar(char ch);
  [[noreturn]] void RaiseExpected(std::string_view what, bool use_marked = false);
  [[noreturn]] void RaiseInvalidExpression(bool use_marked = false);
  // The Expected error for a token read earlier, at its own line and column.
  [[noreturn]] void RaiseExpectedAt(std::string_view what, std::string_view found, int32_t line, int32_t column);

  // ---- Grammar entry points; each returns a new tree the caller owns.
  TExpToken* ParseExpression(uint8_t flags);
  TExpToken* ParseAdditive(uint8_t flags);
  TExpToken* ParsePrimary(uint8_t flags);
  // Reads an SQL type name into the node's DataType and SubType (length,
  // precision and scale go to arguments 1 and 2). False, with nothing read,
  // when the word is no type name and `optional` is set.
  bool ParseDataType(TExpToken* node, uint8_t flags, bool optional = false);

  // A whole text that must be one expression and nothing more: SetText,
  // the first token, ParseExpression, then the end of the text is required
  // (anything after a complete expression raises the invalid-expression error
  // at it).
  TExpToken* ParseText(std::string_view text, uint8_t flags);

 private:
  TExpToken* ParseOr(uint8_t flags);
  TExpToken* ParseAnd(uint8_t flags);
  // `operand (word operand)*`, the operations linked to the left.
  TExpToken* ParseBooleanChain(uint8_t flags, const char* word, uint8_t op,
                               TExpToken* (TExpressionParser::*operand)(uint8_t));
  TExpToken* ParseNot(uint8_t flags);
  TExpToken* ParseComparison(uint8_t flags);
  TExpToken* ParseAdditiveNode(uint8_t flags);
  TExpToken* ParseMultiplicative(uint8_t flags);
  TExpToken* ParseUnary(uint8_t flags);
  TExpToken* ParsePrimaryNode(uint8_t flags);  // counts the nesting
  TExpToken* ParsePrimaryInner(uint8_t flags);
  TExpToken* ParseColumn(uint8_t flags);
  TExpToken* ParseNumber();
  TExpToken* ParseExtended(uint8_t op, ExpressionPtr left, uint8_t flags);
  void ParseExtendedTail(TExpToken* node, uint8_t flags);
  void ParseInList(TExpToken* node, bool negated, uint8_t flags);
  void CheckNotStar(const TExpToken* node);
  TExpToken* StartBinaryNode(const TExpToken* left, uint8_t op, uint8_t data_type);
  void SkipBlanksAndComments();
  void CountLineBreak();
  // Function syntax (function_syntax.cpp).
  TExpToken* ParseBuiltInWord(const BuiltInWord& word, uint8_t flags);
  TExpToken* ParseCase(uint8_t flags);
  TExpToken* ParseCustomFunction(const CustomFunctionSignature& signature, uint8_t flags);
  void ExpectWordOrComma(std::string_view word);
  // Refuses a finished tree deeper than kMaxExpressionDepth (freeing it).
  TExpToken* CheckTreeDepth(TExpToken* tree);
  [[noreturn]] void Raise(const std::string& message, int32_t line, int32_t column);

  std::string text_;   // private copy, zero-terminated
  size_t length_ = 0;  // characters before the first zero
  size_t pos_ = 0;     // scan position
  size_t token_start_ = 0;
  size_t token_end_ = 0;
  int token_type_ = ttEnd;
  size_t marked_start_ = 0;
  int32_t marked_line_ = 0;
  size_t marked_line_start_ = 0;
  size_t statement_start_ = 0;
  size_t clause_start_ = 0;
  size_t previous_end_ = 0;
  int32_t line_ = 0;
  size_t line_start_ = 0;
  int32_t column_base_ = 1;
  // Line state of the previous token, for the error of an unterminated comment.
  int32_t token_line_ = 0;
  size_t token_line_start_ = 0;
  int32_t token_column_base_ = 1;
  int depth_ = 0;       // nesting of ParsePrimary calls now running
  int tree_level_ = 0;  // depth_ at which the current tree's entry point runs

  friend class ParserDepthGuard;
};

// A filter condition as a cursor parses it: flags 4, code 10051, context
// "filter expression", the table name as error context, the whole text.
TExpToken* ParseFilterText(std::string_view text, std::string_view table_name,
                           const CustomFunctionTable* custom_functions = &EngineCustomFunctions());

}  // namespace kvdb

// The scanner half of TExpressionParser: tokens, line and column positions,
// the texts the SQL parser takes back (statement, clause, marked node) and
// the positioned errors every layer of the parser raises.
#include <algorithm>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/expr/parser.h"

namespace kvdb {

// Cuts one text into tokens for a parser that looks at a single current token. SetText loads the
// text with no token read yet, so NextToken has to run once before the current token can be
// tested. The current token is the span from token_start_ to pos_; the require and accept methods
// test its type, and its text and the error messages come from that span. MarkNodeStart sets a
// second start, from which CreateToken and the marked errors take their text and position. Errors
// end in RaiseError, which does not return.
TExpressionParser::TExpressionParser(ExpressionStatement* owner)
    : Owner(owner), Statement(owner), TableDataExtension(GetEngine()->Settings().TableDataExtension) {}

TExpressionParser::~TExpressionParser() { Clear(); }

void TExpressionParser::SetText(std::string_view text, int32_t first_line, int32_t column_base) {
  Clear();
  text_.assign(text.data(), text.size());
  // The added zero lets the scanner look one character past pos_ without a length check: at the
  // last character the lookahead sees the zero.
  text_.push_back('\0');
  // The scanner stops at the first zero, as the engine's zero-terminated copy did.
  const void* zero = std::memchr(text_.data(), 0, text_.size());
  length_ = size_t(static_cast<const char*>(zero) - text_.data());
  pos_ = token_start_ = token_end_ = line_start_ = 0;
  token_type_ = ttEnd;
  marked_start_ = marked_line_start_ = statement_start_ = clause_start_ = previous_end_ = 0;
  line_ = marked_line_ = first_line;
  // The caller's base holds for the first line only; CountLineBreak puts it back to 1.
  column_base_ = column_base;
  depth_ = tree_level_ = 0;
}

void TExpressionParser::Clear() {
  if (text_.empty()) return;
  text_.clear();
  text_.shrink_to_fit();
  length_ = pos_ = token_start_ = token_end_ = 0;
  marked_start_ = marked_line_start_ = statement_start_ = clause_start_ = previous_end_ = 0;
  line_start_ = 0;
  token_type_ = ttEnd;
  line_ = 0;
}

void TExpressionParser::CountLineBreak() {
  // CR, LF or CR LF: one new line whose first column is 1.
  if (text_[pos_] == '\r' && text_[pos_ + 1] == '\n') {
    pos_ += 2;
  } else {
    pos_ += 1;
  }
  ++line_;
  column_base_ = 1;
  line_start_ = pos_;
}

void TExpressionParser::SkipBlanksAndComments() {
  for (;;) {
    uint8_t c = uint8_t(text_[pos_]);
    if (pos_ < length_ && IsExpBlank(c)) {
      if (c == '\r' || c == '\n') {
        CountLineBreak();
      } else {
        ++pos_;
      }
    } else if (c == '-' && text_[pos_ + 1] == '-') {
      while (pos_ < length_ && text_[pos_] != '\r' && text_[pos_] != '\n') ++pos_;
    } else if (c == '/' && text_[pos_ + 1] == '*') {
      pos_ += 2;
      for (;;) {
        if (pos_ >= length_) {
          // The error shows the token before the comment, which is still current.
          pos_ = std::max(token_end_, token_start_);
          // These were saved before the blanks were skipped, so the error names the line of that
          // token and not the last line of the text.
          line_ = token_line_;
          line_start_ = token_line_start_;
          column_base_ = token_column_base_;
          RaiseExpectedChar('/');
        }
        if (text_[pos_] == '*' && text_[pos_ + 1] == '/') {
          pos_ += 2;
          break;
        }
        if (text_[pos_] == '\r' || text_[pos_] == '\n') {
          CountLineBreak();
        } else {
          ++pos_;
        }
      }
    } else {
      return;
    }
  }
}

int TExpressionParser::NextToken() {
  // Taken before blanks are skipped, so it is the end of the token now being left.
  // GetStatementText, GetTextSince and GetClauseText cut here and so leave out the token read
  // ahead.
  previous_end_ = pos_;
  token_line_ = line_;
  token_line_start_ = line_start_;
  token_column_base_ = column_base_;
  SkipBlanksAndComments();
  token_start_ = pos_;
  if (pos_ >= length_) {
    token_type_ = ttEnd;
    token_end_ = pos_;
    return token_type_;
  }
  const char* t = text_.data();
  uint8_t c = uint8_t(t[pos_]);
  if (IsExpIdentStart(c)) {
    while (pos_ < length_ && IsExpIdentChar(uint8_t(t[pos_]))) ++pos_;
    token_type_ = ttIdentifier;
  } else if (c == '#') {
    ++pos_;
    while (pos_ < length_ && IsExpDigit(uint8_t(t[pos_]))) ++pos_;
    token_type_ = ttCharacter;
  } else if (c == '\'' || c == '"' || c == '[') {
    // A line break ends the search for the closing character, so no literal or name spans two
    // lines. A bracket name has no doubled form: its first "]" ends it.
    char close = c == '[' ? ']' : char(c);
    ++pos_;
    for (;;) {
      if (pos_ >= length_ || t[pos_] == '\r' || t[pos_] == '\n') {
        if (c != '[') {
          // The found text is the literal up to the line end less its last character.
          token_end_ = pos_;
          pos_ = pos_ > token_start_ ? pos_ - 1 : pos_;
        }
        token_type_ = c == '\'' ? ttString : (c == '"' ? ttQuotedName : ttBracketName);
        RaiseExpectedChar(close);
      }
      if (t[pos_] == close) {
        if (c != '[' && t[pos_ + 1] == close) {  // a doubled quote belongs to the literal
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      ++pos_;
    }
    token_type_ = c == '\'' ? ttString : (c == '"' ? ttQuotedName : ttBracketName);
  } else if (IsExpDigit(c) || (c == '.' && IsExpDigit(uint8_t(t[pos_ + 1])))) {
    bool real = c == '.';
    bool seen_point = c == '.';
    if (c == '.') ++pos_;
    while (pos_ < length_ && IsExpDigit(uint8_t(t[pos_]))) ++pos_;
    // The closing zero ends this loop, so it needs no length check. "1.5.2" is taken whole as one
    // real, while ".5.2" gives ".5" and then ".2"; "12E+5" takes the one sign after the E.
    for (;;) {
      uint8_t d = uint8_t(t[pos_]);
      if (IsExpDigit(d)) {
        ++pos_;
      } else if (d == '.' && !(c == '.' && seen_point)) {
        // After a leading "." a second point ends the token; after digits
        // every point is taken and the number fails to read.
        seen_point = true;
        real = true;
        ++pos_;
      } else if (d == 'E' || d == 'e') {
        real = true;
        ++pos_;
        if (t[pos_] == '+' || t[pos_] == '-') ++pos_;
      } else {
        break;
      }
    }
    token_type_ = real ? ttReal : ttInteger;
  } else {
    ++pos_;
    // Codes 1 to 32 were skipped as blanks and 0 ends the text, so the code here is 33 or more and
    // cannot meet the named types 0 to 7.
    token_type_ = c;
  }
  token_end_ = pos_;
  return token_type_;
}

// The view points into text_, so the next SetText or Clear ends its life. It stops at pos_, not
// token_end_, and the errors for an open comment or literal move pos_ to choose what is shown.
std::string_view TExpressionParser::GetRawTokenText() const {
  if (text_.empty() || pos_ < token_start_) return {};
  return std::string_view(text_.data() + token_start_, pos_ - token_start_);
}

// Runs from the mark to the end of the current token. CreateToken copies it into the node, so
// calling that after a further NextToken would take in the token read ahead.
std::string_view TExpressionParser::GetMarkedText() const {
  if (text_.empty() || pos_ < marked_start_) return {};
  return std::string_view(text_.data() + marked_start_, pos_ - marked_start_);
}

std::string TExpressionParser::GetTokenText() const {
  std::string_view raw = GetRawTokenText();
  if (token_type_ == ttBracketName || token_type_ == ttString || token_type_ == ttQuotedName) {
    raw = raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string_view();
  }
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char ch = raw[i];
    // In a string only two single quotes make a pair: 'it''s' gives it's, and 'a""b' keeps both
    // double quotes. In the other types a pair of either quote becomes one.
    bool collapse = token_type_ == ttString ? ch == '\'' : (ch == '\'' || ch == '"');
    if (collapse && i + 1 < raw.size() && raw[i + 1] == ch) ++i;
    out.push_back(ch);
  }
  return out;
}

// A word in brackets or double quotes has another token type, so it never counts as a keyword.
bool TExpressionParser::IsKeyword(std::string_view word) const {
  // Identifiers hold no quotes, so the raw text is the token text.
  return token_type_ == ttIdentifier && SameNameText(GetRawTokenText(), word);
}

void TExpressionParser::RequireTokenType(int type) {
  if (token_type_ != type) RaiseExpectedChar(char(type));
}

void TExpressionParser::ExpectTokenType(int type) {
  RequireTokenType(type);
  NextToken();
}

// Moves on only after a match; otherwise the current token stays for the next test.
bool TExpressionParser::AcceptTokenType(int type) {
  if (token_type_ != type) return false;
  NextToken();
  return true;
}

void TExpressionParser::RequireKeyword(std::string_view word) {
  if (!IsKeyword(word)) RaiseExpected(word, false);
}

// Keeps the line as well as the offset, since a node may run over several lines and its errors
// show where it starts.
void TExpressionParser::MarkNodeStart() {
  marked_start_ = token_start_;
  marked_line_ = line_;
  marked_line_start_ = line_start_;
}

std::string TExpressionParser::GetStatementText() const {
  if (previous_end_ <= statement_start_ || text_.empty()) return {};
  return text_.substr(statement_start_, previous_end_ - statement_start_);
}

std::string TExpressionParser::GetTextSince(size_t start) const {
  if (previous_end_ <= start || text_.empty()) return {};
  return text_.substr(start, previous_end_ - start);
}

std::string TExpressionParser::GetClauseText() const {
  std::string out;
  if (previous_end_ <= clause_start_ || text_.empty()) return out;
  // Line breaks are left out with nothing in their place; other blanks and comments stay as
  // written.
  for (size_t i = clause_start_; i < previous_end_; ++i) {
    if (text_[i] != '\r' && text_[i] != '\n') out.push_back(text_[i]);
  }
  return out;
}

TExpToken* TExpressionParser::CreateToken() {
  auto* node = new TExpToken();
  node->Text.assign(GetMarkedText());
  node->Line = marked_line_;
  node->Column = GetMarkedColumn();
  node->SubQuery = Statement;
  return node;
}

void TExpressionParser::Raise(const std::string& message, int32_t line, int32_t column) {
  ErrorArgs args;
  args.table = TableName;
  args.database = DatabaseName;
  args.message = message.size() > 255 ? message.substr(0, 255) : message;
  // A negative position becomes 0; cast straight to unsigned, -1 would be 4294967295.
  args.line = uint32_t(std::max(line, 0));
  args.column = uint32_t(std::max(column, 0));
  RaiseError(ErrorCode, args);
}

void TExpressionParser::RaiseExpectedChar(char ch) {
  char first = token_start_ < text_.size() ? text_[token_start_] : '\0';
  // With RequireTokenType(')'), the text "(a" gives "Missing ) in ..." and "(a b" gives "Expected
  // ) but instead found b in ...".
  bool at_end = token_start_ >= length_ || first == '\r' || first == '\n';
  std::string message;
  if (at_end) {
    message = "Missing " + std::string(1, ch) + " in " + ContextName;
  } else {
    message = "Expected " + std::string(1, ch) + " but instead found " + std::string(GetRawTokenText()) + " in " +
              ContextName;
  }
  Raise(message, line_, GetTokenColumn());
}

// use_marked shows the text and position of the marked node instead of the current token's; at the
// end of the text it changes only the position.
void TExpressionParser::RaiseExpected(std::string_view what, bool use_marked) {
  std::string message;
  if (token_type_ == ttEnd) {
    message = "Missing " + std::string(what) + " in " + ContextName;
  } else {
    message = "Expected " + std::string(what) + " but instead found " +
              std::string(use_marked ? GetMarkedText() : GetRawTokenText()) + " in " + ContextName;
  }
  if (use_marked) {
    Raise(message, marked_line_, GetMarkedColumn());
  }
  Raise(message, line_, GetTokenColumn());
}

// For a place the scanner has already passed: the found text and the position come from the
// caller.
void TExpressionParser::RaiseExpectedAt(std::string_view what, std::string_view found, int32_t line, int32_t column) {
  Raise("Expected " + std::string(what) + " but instead found " + std::string(found) + " in " + ContextName, line,
        column);
}

void TExpressionParser::RaiseInvalidExpression(bool use_marked) {
  std::string message = "Invalid expression " + std::string(use_marked ? GetMarkedText() : GetRawTokenText()) +
                        " found in " + ContextName;
  if (use_marked) {
    Raise(message, marked_line_, GetMarkedColumn());
  }
  Raise(message, line_, GetTokenColumn());
}

}  // namespace kvdb

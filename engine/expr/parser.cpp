// The operator levels of the expression grammar, lowest precedence first:
// OR, AND, NOT, comparisons (with BETWEEN, LIKE, IN, IS NULL), + - ||,
// * / MOD, signs, primaries. Left-associative levels loop instead of
// recursing, so a long chain costs no stack; every recursive path passes
// ParsePrimary, which bounds the nesting.
#include "engine/expr/parser.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/text_routines.h"

namespace kvdb {

namespace {

// Clears the permission to accept a "*". A leftmost operand keeps the caller's flags, because only
// the token after it shows whether it stands alone or belongs to an operator; right operands,
// signed operands and bracketed expressions are never a whole select item, so they are parsed with
// the flag cleared.
constexpr uint8_t WithoutStar(uint8_t flags) { return uint8_t(flags & ~pfStar); }

// A name as a node keeps it: trimmed, at most 255 characters.
std::string TrimmedName(std::string_view s) { return std::string(TrimBlanks(s).substr(0, 255)); }

}  // namespace

// Counts the parser's nesting for the life of one ParsePrimary call.
class ParserDepthGuard {
 public:
  explicit ParserDepthGuard(TExpressionParser& parser) : parser_(parser) {
    // Checked before the increment: a constructor that throws runs no destructor, so counting
    // first would leave depth_ one too high for good.
    if (parser_.depth_ >= kMaxParseNesting) parser_.RaiseInvalidExpression(false);
    ++parser_.depth_;
  }
  ~ParserDepthGuard() { --parser_.depth_; }
  ParserDepthGuard(const ParserDepthGuard&) = delete;
  ParserDepthGuard& operator=(const ParserDepthGuard&) = delete;

 private:
  TExpressionParser& parser_;
};

// Takes ownership of the tree and hands it back if it is shallow enough; otherwise frees it and
// raises. The nesting guard alone is not enough, because the looping levels build left-deep trees
// without nesting: 1 + 2 + 3 + 4 adds a level for each operator while depth_ returns to the same
// value after each operand.
TExpToken* TExpressionParser::CheckTreeDepth(TExpToken* tree) {
  if (ExpressionDepth(tree) <= kMaxExpressionDepth) return tree;
  // From here on the tree is freed on every way out, including an exception while the work list
  // grows.
  ExpressionPtr owned(tree);
  // Report the first node past the limit, where the nesting became too deep.
  std::vector<std::pair<const TExpToken*, int>> work{{tree, 1}};
  const TExpToken* culprit = tree;
  while (!work.empty()) {
    auto [n, d] = work.back();
    work.pop_back();
    if (d > kMaxExpressionDepth) {
      culprit = n;
      break;
    }
    // The work list is a stack, so children are pushed in reverse: Left is visited first, then
    // Right, then the arguments from first to last.
    for (auto it = n->Arguments.rbegin(); it != n->Arguments.rend(); ++it) {
      if (*it) work.emplace_back(*it, d + 1);
    }
    if (n->Right) work.emplace_back(n->Right, d + 1);
    if (n->Left) work.emplace_back(n->Left, d + 1);
  }
  // The text and position are copied out first, because culprit points into the tree that the
  // reset below frees.
  std::string message = "Invalid expression " + culprit->Text + " found in " + ContextName;
  int32_t line = culprit->Line, column = culprit->Column;
  owned.reset();
  Raise(message, line, column);
}

// Parses from the lowest precedence level. depth_ equals tree_level_ only when the call does not
// come from inside a primary, so a tree is measured once, from its root, and not again for each
// nested part. The levels in this file call ParseOr and the ...Node methods directly, which skip
// the measurement.
TExpToken* TExpressionParser::ParseExpression(uint8_t flags) {
  bool whole_tree = depth_ == tree_level_;
  TExpToken* tree = ParseOr(flags);
  return whole_tree ? CheckTreeDepth(tree) : tree;
}

// Entry for a value without comparison or boolean operators: parsing stops in front of a word such
// as AND or a sign such as "=", which is left as the current token for the caller.
TExpToken* TExpressionParser::ParseAdditive(uint8_t flags) {
  bool whole_tree = depth_ == tree_level_;
  TExpToken* tree = ParseAdditiveNode(flags);
  return whole_tree ? CheckTreeDepth(tree) : tree;
}

TExpToken* TExpressionParser::ParsePrimary(uint8_t flags) {
  bool whole_tree = depth_ == tree_level_;
  TExpToken* tree = ParsePrimaryNode(flags);
  return whole_tree ? CheckTreeDepth(tree) : tree;
}

// The grammar methods expect their first token to be loaded already and leave the token after the
// expression as the current one. Hence the NextToken before parsing and the ttEnd test after it:
// "A = 1 B" parses A = 1 and then fails on B. The caller owns the returned tree.
TExpToken* TExpressionParser::ParseText(std::string_view text, uint8_t flags) {
  SetText(text, 1, 1);
  NextToken();
  ExpressionPtr tree(ParseExpression(flags));
  // Text after a complete expression is an error, not something to ignore.
  if (token_type_ != ttEnd) RaiseInvalidExpression(false);
  return tree.release();
}

// Sets the parser's context before any token is read, since errors raised during parsing draw on
// it. The parser lives only for this call; the returned tree belongs to the caller.
TExpToken* ParseFilterText(std::string_view text, std::string_view table_name,
                           const CustomFunctionTable* custom_functions) {
  TExpressionParser parser;
  parser.ErrorCode = KVDB_INVALIDFILTER;
  parser.TableName.assign(table_name.substr(0, 255));
  parser.ContextName = "filter expression";
  parser.CustomFunctions = custom_functions;
  return parser.ParseText(text, kFilterParseFlags);
}

void TExpressionParser::CheckNotStar(const TExpToken* node) {
  // Matches both a plain "*" and "T.*", as ParseColumn also stores "*" in Name for the qualified
  // form.
  if (node && node->Kind == ekColumn && node->Name == "*") RaiseInvalidExpression(true);
}

// The operator node of a binary operation at the current token, which it
// consumes; the caller links the operands.
TExpToken* TExpressionParser::StartBinaryNode(const TExpToken* left, uint8_t op, uint8_t data_type) {
  CheckNotStar(left);
  MarkNodeStart();
  ExpressionPtr node(CreateToken());
  node->Kind = ekBinary;
  node->Op = op;
  node->DataType = data_type;
  NextToken();
  return node.release();
}

// Builds a left-deep chain: A OR B OR C becomes (A OR B) OR C. The operand method is the next
// tighter level, which is what makes A OR B AND C group as A OR (B AND C).
TExpToken* TExpressionParser::ParseBooleanChain(uint8_t flags, const char* word, uint8_t op,
                                                TExpToken* (TExpressionParser::*operand)(uint8_t)) {
  ExpressionPtr a((this->*operand)(flags));
  while (IsKeyword(word)) {
    ExpressionPtr node(StartBinaryNode(a.get(), op, dtBoolean));
    // The left side is linked before the right side is parsed, so an error in the right operand
    // frees everything built so far through node.
    node->Left = a.release();
    node->Right = (this->*operand)(WithoutStar(flags));
    a = std::move(node);
  }
  return a.release();
}

TExpToken* TExpressionParser::ParseOr(uint8_t flags) {
  return ParseBooleanChain(flags, "OR", opOr, &TExpressionParser::ParseAnd);
}

TExpToken* TExpressionParser::ParseAnd(uint8_t flags) {
  return ParseBooleanChain(flags, "AND", opAnd, &TExpressionParser::ParseNot);
}

// The operand is a whole comparison, so NOT A = 1 AND B means (NOT (A = 1)) AND B.
TExpToken* TExpressionParser::ParseNot(uint8_t flags) {
  if (!IsKeyword("NOT")) return ParseComparison(flags);
  MarkNodeStart();
  ExpressionPtr node(CreateToken());
  node->Kind = ekUnary;
  node->Op = opNot;
  node->DataType = dtBoolean;
  NextToken();
  node->Left = ParseComparison(WithoutStar(flags));
  return node.release();
}

// Argument 0 already holds the tested value. A list appends its elements after it, so A IN (1, 2)
// ends with the arguments A, 1, 2; a sub-query instead becomes a single column node in argument 1
// that carries the child statement.
void TExpressionParser::ParseInList(TExpToken* node, bool negated, uint8_t flags) {
  ExpectTokenType('(');
  if (IsKeyword("SELECT")) {
    if (!(flags & pfSubQueries)) RaiseInvalidExpression(false);
    node->Op = negated ? opNotInSubQuery : opInSubQuery;
    MarkNodeStart();
    ExpressionPtr column(CreateToken());
    column->Kind = ekColumn;
    // Sub-queries need an Owner to create their statement; without one they are an error even if
    // the flags permit them.
    ExpressionStatement* child = Owner ? Owner->CreateSubQuery(Statement) : nullptr;
    if (!child) RaiseInvalidExpression(false);
    column->SubQuery = child;
    // The sub-query is read by this same parser, so Statement and tree_level_ are switched for its
    // duration and must be put back on success and on error alike. In (A IN (SELECT ...)),
    // starting from depth 0, depth_ is 1 here; with tree_level_ left at 0, expressions parsed at
    // that depth would not count as whole trees and would go unmeasured.
    ExpressionStatement* saved_statement = Statement;
    int saved_level = tree_level_;
    Statement = child;
    tree_level_ = depth_;  // the sub-query's trees are whole trees of their own
    try {
      child->ParseSubQuery(*this, saved_statement);
    } catch (...) {
      Statement = saved_statement;
      tree_level_ = saved_level;
      throw;
    }
    Statement = saved_statement;
    tree_level_ = saved_level;
    column->Text = child->SubQueryText();
    node->SetArgument(1, column.release());
    ExpectTokenType(')');
    return;
  }
  node->Op = negated ? opNotIn : opIn;
  // At least one element is required: for IN () the ")" reaches ParsePrimaryInner, which raises.
  for (;;) {
    node->Arguments.push_back(nullptr);  // linked before parsing, so an error frees it
    node->Arguments.back() = ParseAdditiveNode(flags);
    if (!AcceptTokenType(',')) break;
  }
  ExpectTokenType(')');
}

// The BETWEEN, LIKE or IN node `op` (or its NOT form) over `left`, the
// current token the operation's word.
TExpToken* TExpressionParser::ParseExtended(uint8_t op, ExpressionPtr left, uint8_t flags) {
  ExpressionPtr node(CreateToken());
  node->Kind = ekExtended;
  node->Op = op;
  node->DataType = dtBoolean;
  node->SetArgument(0, left.release());
  NextToken();
  ParseExtendedTail(node.get(), flags);
  return node.release();
}

void TExpressionParser::ParseExtendedTail(TExpToken* node, uint8_t flags) {
  // The node's Op is preset to BETWEEN, LIKE or IN (or their NOT forms).
  bool negated = node->Op == opNotBetween || node->Op == opNotLike || node->Op == opNotIn;
  if (node->Op == opBetween || node->Op == opNotBetween) {
    // Bounds are parsed at the additive level, which stops at AND. In A BETWEEN 1 AND 2 AND B the
    // first AND is therefore taken here as the separator, and the second is left for ParseAnd.
    node->SetArgument(1, ParseAdditiveNode(flags));
    RequireKeyword("AND");
    NextToken();
    node->SetArgument(2, ParseAdditiveNode(flags));
  } else if (node->Op == opLike || node->Op == opNotLike) {
    node->SetArgument(1, ParseAdditiveNode(flags));
    // Argument 2 is set only when ESCAPE is written.
    if (IsKeyword("ESCAPE")) {
      NextToken();
      node->SetArgument(2, ParsePrimaryNode(flags));
    }
  } else {
    ParseInList(node, negated, flags);
  }
}

// Takes at most one comparison and does not loop: after A = B a second "=" stays unread, and
// ParseText rejects it as trailing text. Without any operator the operand is returned as it is.
TExpToken* TExpressionParser::ParseComparison(uint8_t flags) {
  ExpressionPtr a(ParseAdditiveNode(flags));
  const uint8_t inner = WithoutStar(flags);
  int t = token_type_;
  if (t == '=' || t == '<' || t == '>') {
    CheckNotStar(a.get());
    MarkNodeStart();
    ExpressionPtr node(CreateToken());
    node->Kind = ekBinary;
    node->DataType = dtBoolean;
    NextToken();
    if (t == '=') {
      node->Op = opEqual;
    } else {
      // The second character is a token of its own; the node's text covers both.
      int second = token_type_;
      uint8_t two = 0;
      if (t == '<' && second == '>') two = opNotEqual;
      if (t == '<' && second == '=') two = opLessEqual;
      if (t == '>' && second == '<') two = opNotEqual;
      if (t == '>' && second == '=') two = opGreaterEqual;
      // Only a two-character operator consumes the second token. In A < 5 that token is the 5, the
      // start of the right operand, and must stay current.
      if (two) {
        node->Op = two;
        node->Text.assign(GetMarkedText());
        NextToken();
      } else {
        node->Op = t == '<' ? opLess : opGreater;
      }
    }
    node->Left = a.release();
    node->Right = ParseAdditiveNode(inner);
    return node.release();
  }
  // A NOT after an operand can only introduce BETWEEN, LIKE or IN; the prefix NOT is handled by
  // ParseNot before any operand is read.
  if (IsKeyword("NOT")) {
    MarkNodeStart();
    NextToken();
    uint8_t op = IsKeyword("BETWEEN") ? opNotBetween
                 : IsKeyword("LIKE")  ? opNotLike
                 : IsKeyword("IN")    ? opNotIn
                                      : opNone;
    if (op == opNone) RaiseExpected("expression");
    if (!(flags & pfExtended)) RaiseInvalidExpression(true);
    return ParseExtended(op, std::move(a), inner);
  }
  uint8_t op = IsKeyword("BETWEEN") ? opBetween : IsKeyword("LIKE") ? opLike : IsKeyword("IN") ? opIn : opNone;
  if (op != opNone) {
    if (!(flags & pfExtended)) RaiseInvalidExpression(false);
    MarkNodeStart();
    return ParseExtended(op, std::move(a), inner);
  }
  // IS NULL and IS NOT NULL become plain = and <> against a NULL constant. This works because
  // comparisons here yield true or false even for NULL operands.
  if (IsKeyword("IS")) {
    MarkNodeStart();
    NextToken();
    uint8_t is_op;
    if (IsKeyword("NULL")) {
      is_op = opEqual;
    } else if (IsKeyword("NOT")) {
      NextToken();
      if (!IsKeyword("NULL")) RaiseExpected("NULL");
      is_op = opNotEqual;
    } else {
      RaiseExpected("NULL or NOT");
    }
    if (!(flags & pfExtended)) RaiseInvalidExpression(true);
    ExpressionPtr node(CreateToken());
    node->Kind = ekBinary;
    node->Op = is_op;
    node->DataType = dtBoolean;
    node->Left = a.release();
    // No token is read for this constant, so its position and statement are filled in by hand. Its
    // data type is left unset, making it an untyped NULL.
    auto* null_value = new TExpToken();
    null_value->Kind = ekConstant;
    null_value->IsNull = true;
    null_value->Line = node->Line;
    null_value->Column = node->Column;
    null_value->SubQuery = Statement;
    node->Right = null_value;
    NextToken();
    return node.release();
  }
  return a.release();
}

// Loops to the left, so 10 - 4 - 3 is (10 - 4) - 3 = 3 and not 10 - (4 - 3) = 9. "||" shares opAdd
// with "+".
TExpToken* TExpressionParser::ParseAdditiveNode(uint8_t flags) {
  ExpressionPtr a(ParseMultiplicative(flags));
  for (;;) {
    int t = token_type_;
    if (t != '+' && t != '-' && t != '|') break;
    ExpressionPtr node(StartBinaryNode(a.get(), t == '-' ? opSubtract : opAdd, a->DataType));
    if (t == '|') {
      // StartBinaryNode consumed the first bar; a single "|" is no operator and raises here.
      RequireTokenType('|');
      node->Text.assign(GetMarkedText());  // "||", so the text reads back
      NextToken();
    }
    node->Left = a.release();
    node->Right = ParseMultiplicative(WithoutStar(flags));
    a = std::move(node);
  }
  return a.release();
}

TExpToken* TExpressionParser::ParseMultiplicative(uint8_t flags) {
  ExpressionPtr a(ParseUnary(flags));
  for (;;) {
    // A "*" that follows an operand is always multiplication; the star that stands for columns is
    // recognised only where an operand may begin.
    uint8_t op = token_type_ == '*' ? opMultiply : token_type_ == '/' ? opDivide : IsKeyword("MOD") ? opMod : opNone;
    if (op == opNone) break;
    ExpressionPtr node(StartBinaryNode(a.get(), op, a->DataType));
    node->Left = a.release();
    node->Right = ParseUnary(WithoutStar(flags));
    a = std::move(node);
  }
  return a.release();
}

// Accepts one sign, which binds tighter than "*": -2 * 3 is (-2) * 3. A second sign, as in -+5,
// reaches ParsePrimaryInner and raises.
TExpToken* TExpressionParser::ParseUnary(uint8_t flags) {
  if (token_type_ != '+' && token_type_ != '-') return ParsePrimaryNode(flags);
  MarkNodeStart();
  ExpressionPtr node(CreateToken());
  node->Kind = ekUnary;
  node->Op = token_type_ == '-' ? opNegate : opPlus;
  NextToken();
  node->Left = ParsePrimaryNode(WithoutStar(flags));
  node->DataType = node->Left->DataType;
  node->Text += node->Left->Text;
  return node.release();
}

TExpToken* TExpressionParser::ParsePrimaryNode(uint8_t flags) {
  // Brackets, signs and the operator levels all reach their operands through this method, so one
  // guard here bounds the recursion for all of them.
  ParserDepthGuard guard(*this);
  return ParsePrimaryInner(flags);
}

// The first name is stored as the column name and is moved to TableName only if a dot follows.
TExpToken* TExpressionParser::ParseColumn(uint8_t flags) {
  MarkNodeStart();
  ExpressionPtr node(CreateToken());
  node->Kind = ekColumn;
  node->Name = TrimmedName(GetTokenText());
  NextToken();
  if (token_type_ != '.') return node.release();
  if (!(flags & pfQualifiedNames)) RaiseInvalidExpression(false);
  NextToken();
  if (token_type_ == '*') {
    if (!(flags & pfStar)) RaiseInvalidExpression(false);
  } else if (!IsNameToken()) {
    RaiseExpected("identifier");
  }
  // The marked text runs up to the current token, so it is taken before the NextToken that leaves
  // the column's name.
  node->Text.assign(GetMarkedText());
  // The qualifier may name the table's file: drop its folder and data extension.
  std::string qualifier = node->Name;
  size_t slash = qualifier.find_last_of("/\\");
  if (slash != std::string::npos) qualifier.erase(0, slash + 1);
  const std::string& ext = TableDataExtension;
  // The strict size test keeps a qualifier that consists of the extension alone from becoming
  // empty. With an extension of ".dat", "data/Orders.dat" becomes "Orders".
  if (!ext.empty() && qualifier.size() > ext.size() &&
      SameNameText(std::string_view(qualifier).substr(qualifier.size() - ext.size()), ext)) {
    qualifier.resize(qualifier.size() - ext.size());
  }
  node->TableName = qualifier.substr(0, 255);
  node->Name = token_type_ == '*' ? std::string("*") : TrimmedName(GetTokenText());
  NextToken();
  return node.release();
}

// Picks the narrowest type from the magnitude: 2147483647 is INTEGER, 2147483648 is LARGEINT and
// 9223372036854775808 falls through to FLOAT. The sign is a separate node, so -2147483648 is a
// negated LARGEINT.
TExpToken* TExpressionParser::ParseNumber() {
  MarkNodeStart();
  ExpressionPtr node(CreateToken());
  node->Kind = ekConstant;
  std::string_view raw = GetRawTokenText();
  if (token_type_ == ttInteger) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (ec == std::errc() && end == raw.data() + raw.size() && v <= uint64_t(INT64_MAX)) {
      if (v <= uint64_t(INT32_MAX)) {
        node->DataType = dtInteger;
        node->SetValueSize(4);
        PutI32(node->Value(), int32_t(v));
      } else {
        node->DataType = dtLargeInt;
        node->SetValueSize(8);
        PutI64(node->Value(), int64_t(v));
      }
      NextToken();
      return node.release();
    }
  }
  double d = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  // The whole token must be consumed and the value must be finite; 1e999 is out of range and
  // raises instead of becoming infinity.
  if (ec != std::errc() || end != raw.data() + raw.size() || !std::isfinite(d)) {
    RaiseExpected("numeric expression");
  }
  node->DataType = dtFloat;
  node->SetValueSize(8);
  PutF64(node->Value(), d);
  NextToken();
  return node.release();
}

TExpToken* TExpressionParser::ParsePrimaryInner(uint8_t flags) {
  const uint8_t inner = WithoutStar(flags);
  switch (token_type_) {
    case ttIdentifier: {
      std::string_view word = GetRawTokenText();
      // Built-in words win over custom functions, and those over columns. A column that shares
      // such a name must be written in brackets or quotes, which bypass this lookup.
      if (const BuiltInWord* built_in = FindBuiltInWord(word)) return ParseBuiltInWord(*built_in, flags);
      CustomFunctionSignature signature;
      if (CustomFunctions && CustomFunctions->FindCustomFunction(word, signature)) {
        return ParseCustomFunction(signature, flags);
      }
      return ParseColumn(flags);
    }
    case ttBracketName:
    case ttQuotedName: return ParseColumn(flags);
    case ttString: {
      MarkNodeStart();
      ExpressionPtr node(CreateToken());
      node->Kind = ekConstant;
      std::string text = GetTokenText();
      node->SetStringValue(text);
      // An empty string literal is a NULL constant, so comparing with '' is comparing with NULL.
      node->IsNull = text.empty();
      NextToken();
      return node.release();
    }
    case ttCharacter: {
      std::string_view digits = GetRawTokenText().substr(1);
      // More than three digits can never name a code from 0 to 255.
      unsigned code = 256;
      // code keeps its invalid start value of 256 for no digits or too many. For "65" it runs 6,
      // 65; for "300" it runs 3, 30, 300 and is rejected below.
      if (!digits.empty() && digits.size() <= 3) {
        code = 0;
        for (char ch : digits) code = code * 10 + unsigned(ch - '0');
      }
      if (code > 255) RaiseExpected("character constant");
      MarkNodeStart();
      ExpressionPtr node(CreateToken());
      node->Kind = ekConstant;
      node->DataType = dtString;
      // One byte for the character and one for the terminating zero.
      node->SetValueSize(2);
      node->Value()[0] = uint8_t(code);
      node->Value()[1] = 0;
      NextToken();
      return node.release();
    }
    case ttInteger:
    case ttReal: return ParseNumber();
    case '(': {
      NextToken();
      // Brackets leave no node of their own; the shape of the tree alone carries the grouping.
      ExpressionPtr node(ParseOr(inner));
      ExpectTokenType(')');
      return node.release();
    }
    case '*': {
      if (!(flags & pfStar)) RaiseInvalidExpression(false);
      MarkNodeStart();
      ExpressionPtr node(CreateToken());
      node->Kind = ekColumn;
      node->Name = "*";
      NextToken();
      return node.release();
    }
    case '?': {
      if (!(flags & pfParameters)) RaiseInvalidExpression(false);
      MarkNodeStart();
      ExpressionPtr node(CreateToken());
      node->Kind = ekConstant;
      // A parameter starts as a NULL constant. The owner is given a bare pointer to it, while the
      // tree keeps ownership of the node.
      node->IsNull = true;
      NextToken();
      if (Owner) Owner->AddParameter(node.get());
      return node.release();
    }
    // Reached when an operand is missing, for example at the end of the text or at a ")" or ",".
    default: RaiseExpected("expression");
  }
}

}  // namespace kvdb

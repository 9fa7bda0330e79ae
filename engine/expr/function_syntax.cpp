// The call syntax of every built-in word, custom-function calls and the SQL
// type names. Words are looked up once per identifier in a table sorted by
// name; most calls share a handful of shapes, the odd ones (CASE, TRIM,
// EXTRACT, RAND, CAST) have their own code.
#include <algorithm>
#include <array>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/expr/parser.h"

namespace kvdb {

namespace {

// Finds built-in words by binary search in a constant table and turns each call into a tree of
// TExpToken nodes, with the call shape in the word's row choosing the branch that reads the
// arguments. The parse routines start with the word as the current token and leave the parser on
// the token after the construct. An owning pointer holds the root node and arguments are linked
// below it as they are read, so a raised error frees the partial tree. The star flag is stripped
// from the caller's flags before arguments are read, and COUNT alone gets it back. CAST reads its
// target type through the same routine that serves other callers needing an SQL type name.
constexpr uint8_t WithoutStar(uint8_t flags) { return uint8_t(flags & ~pfStar); }

using S = CallShape;

// Sorted by word (upper case, byte order) for binary search.
constexpr BuiltInWord kWords[] = {
    {"ABS", opAbs, 0, 0, S::kOneArg, nullptr},
    {"ACOS", opACos, dtFloat, 8, S::kOneArg, nullptr},
    {"ALLTRIM", opTrimBoth, dtString, 0, S::kTrimShort, nullptr},
    {"ASIN", opASin, dtFloat, 8, S::kOneArg, nullptr},
    {"ATAN", opATan, dtFloat, 8, S::kOneArg, nullptr},
    {"ATAN2", opATan2, dtFloat, 8, S::kCommaPair, nullptr},
    {"AVG", opAvg, 0, 0, S::kAggregate, nullptr},
    {"CASE", opCase, 0, 0, S::kCase, nullptr},
    {"CAST", opCast, 0, 0, S::kCast, "AS"},
    {"CEIL", opCeiling, dtLargeInt, 8, S::kOneArg, nullptr},
    {"CEILING", opCeiling, dtLargeInt, 8, S::kOneArg, nullptr},
    {"COALESCE", opCoalesce, 0, 0, S::kCoalesce, nullptr},
    {"CONCAT", opConcat, dtString, 0, S::kTwoArgs, "WITH"},
    {"COS", opCos, dtFloat, 8, S::kOneArg, nullptr},
    {"COT", opCot, dtFloat, 8, S::kOneArg, nullptr},
    {"COUNT", opCount, 0, 0, S::kAggregate, nullptr},
    {"CURRENT_DATE", opCurrentDate, dtDate, 4, S::kNoArgs, nullptr},
    {"CURRENT_GUID", opCurrentGuid, dtString, 39, S::kNoArgs, nullptr},
    {"CURRENT_TIME", opCurrentTime, dtTime, 4, S::kNoArgs, nullptr},
    {"CURRENT_TIMESTAMP", opCurrentTimestamp, dtTimeStamp, 8, S::kNoArgs, nullptr},
    {"DAYSFROMMSECS", opDaysFromMSecs, dtInteger, 4, S::kOneArg, nullptr},
    {"DEGREES", opDegrees, dtFloat, 8, S::kOneArg, nullptr},
    {"EXP", opExp, dtFloat, 8, S::kOneArg, nullptr},
    {"EXTRACT", opExtractYear, dtInteger, 4, S::kExtract, "FROM"},
    {"FALSE", 0, dtBoolean, 2, S::kFalse, nullptr},
    {"FLOOR", opFloor, dtLargeInt, 8, S::kOneArg, nullptr},
    {"HOURSFROMMSECS", opHoursFromMSecs, dtInteger, 4, S::kOneArg, nullptr},
    {"IDENT_CURRENT", opIdentCurrent, dtInteger, 4, S::kTableName, nullptr},
    {"IF", opIf, 0, 0, S::kIf, nullptr},
    {"IFNULL", opIfNull, 0, 0, S::kIfNull, nullptr},
    {"LASTAUTOINC", opLastAutoInc, dtInteger, 4, S::kTableName, nullptr},
    {"LCASE", opLower, dtString, 0, S::kOneArg, nullptr},
    {"LEFT", opLeft, dtString, 0, S::kTwoArgs, "FOR"},
    {"LENGTH", opLength, dtInteger, 4, S::kOneArg, nullptr},
    {"LOG", opLog, dtFloat, 8, S::kOneArg, nullptr},
    {"LOG10", opLog10, dtFloat, 8, S::kOneArg, nullptr},
    {"LOWER", opLower, dtString, 0, S::kOneArg, nullptr},
    {"LTRIM", opTrimLeading, dtString, 0, S::kTrimShort, nullptr},
    {"MAX", opMax, 0, 0, S::kAggregate, nullptr},
    {"MIN", opMin, 0, 0, S::kAggregate, nullptr},
    {"MINSFROMMSECS", opMinsFromMSecs, dtInteger, 4, S::kOneArg, nullptr},
    {"MOD", opMod, 0, 0, S::kCommaPair, nullptr},
    {"MSECSFROMMSECS", opMSecsFromMSecs, dtInteger, 4, S::kOneArg, nullptr},
    {"NULL", 0, 0, 0, S::kNull, nullptr},
    {"NULLIF", opNullIf, 0, 0, S::kNullIf, nullptr},
    {"OCCURS", opOccurs, dtInteger, 4, S::kTwoArgs, "IN"},
    {"PI", opPi, dtFloat, 8, S::kNoArgs, nullptr},
    {"POS", opPos, dtInteger, 4, S::kTwoArgs, "IN"},
    {"POSITION", opPos, dtInteger, 4, S::kTwoArgs, "IN"},
    {"POWER", opPower, dtFloat, 8, S::kTwoArgs, "TO"},
    {"RADIANS", opRadians, dtFloat, 8, S::kOneArg, nullptr},
    {"RAND", opRand, dtFloat, 8, S::kRand, nullptr},
    {"REPEAT", opRepeat, dtString, 0, S::kTwoArgs, "FOR"},
    {"REPLACE", opReplace, dtString, 0, S::kReplace, nullptr},
    {"RIGHT", opRight, dtString, 0, S::kTwoArgs, "FOR"},
    {"ROUND", opRound, 0, 0, S::kOptionalTo, nullptr},
    {"RTRIM", opTrimTrailing, dtString, 0, S::kTrimShort, nullptr},
    {"RUNSUM", opRunSum, 0, 0, S::kAggregate, nullptr},
    {"SECSFROMMSECS", opSecsFromMSecs, dtInteger, 4, S::kOneArg, nullptr},
    {"SIGN", opSign, dtInteger, 4, S::kOneArg, nullptr},
    {"SIN", opSin, dtFloat, 8, S::kOneArg, nullptr},
    {"SQRT", opSqrt, dtFloat, 8, S::kOneArg, nullptr},
    {"STDDEV", opStdDev, 0, 0, S::kAggregate, nullptr},
    {"SUBSTRING", opSubstring, dtString, 0, S::kSubstring, nullptr},
    {"SUM", opSum, 0, 0, S::kAggregate, nullptr},
    {"TAN", opTan, dtFloat, 8, S::kOneArg, nullptr},
    {"TEXTOCCURS", opTextOccurs, dtWord, 2, S::kArgInColumn, nullptr},
    {"TEXTSEARCH", opTextSearch, dtBoolean, 2, S::kArgInColumn, nullptr},
    {"TRIM", opTrimBoth, dtString, 0, S::kTrim, nullptr},
    {"TRUE", 0, dtBoolean, 2, S::kTrue, nullptr},
    {"TRUNC", opTruncate, 0, 0, S::kOptionalTo, nullptr},
    {"TRUNCATE", opTruncate, 0, 0, S::kOptionalTo, nullptr},
    {"UCASE", opUpper, dtString, 0, S::kOneArg, nullptr},
    {"UPPER", opUpper, dtString, 0, S::kOneArg, nullptr},
    {"YEARSFROMMSECS", opYearsFromMSecs, dtInteger, 4, S::kOneArg, nullptr},
};

// Sizes the copy buffer in FindBuiltInWord and also serves as its length limit, so it must grow
// along with the table if a longer word is added; otherwise that word would be turned away before
// the search.
constexpr size_t kLongestWord = 17;  // CURRENT_TIMESTAMP

// The position of a name is its distance from opExtractYear: MONTH at index 1 is opExtractYear +
// 1. Both the parser and ExtractPartName rely on this, so the order must follow the op numbers.
constexpr const char* kExtractParts[] = {"YEAR",      "MONTH", "WEEK",   "DAY",    "DAYOFWEEK",
                                         "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND", "MSECOND"};

}  // namespace

const BuiltInWord* FindBuiltInWord(std::string_view word) {
  // The length test must come before the copy, because the buffer holds no more than kLongestWord
  // characters.
  if (word.empty() || word.size() > kLongestWord) return nullptr;
  char upper[kLongestWord + 1];
  // The table is in upper case, so the identifier is folded first and the search can compare plain
  // bytes.
  for (size_t i = 0; i < word.size(); ++i) upper[i] = char(UpperChar1252(uint8_t(word[i])));
  std::string_view key(upper, word.size());
  // The search relies on the table's byte order; a row out of place can become impossible to find
  // even though it is present.
  auto it = std::lower_bound(std::begin(kWords), std::end(kWords), key,
                             [](const BuiltInWord& w, std::string_view k) { return std::string_view(w.word) < k; });
  // lower_bound gives the first row not less than the key, which need not be a match: LEF lands on
  // LEFT and is rejected here.
  if (it != std::end(kWords) && std::string_view(it->word) == key) return &*it;
  return nullptr;
}

namespace {

class EngineFunctionTable : public CustomFunctionTable {
 public:
  // Copies the result type and argument count out of the engine's entry. When the name is unknown
  // the signature is left as it was, so callers must test the return value before using it.
  bool FindCustomFunction(std::string_view name, CustomFunctionSignature& signature) const override {
    const CustomFunctionEntry* entry = GetEngine()->FindCustomFunction(name);
    if (!entry) return false;
    signature.DataType = entry->result_type;
    signature.SubType = entry->result_subtype;
    signature.ArgumentCount = entry->param_count;
    return true;
  }
};

}  // namespace

const CustomFunctionTable& EngineCustomFunctions() {
  // The table has no state of its own and asks for the engine at each lookup, so one shared
  // instance, built on first use, is enough.
  static const EngineFunctionTable table;
  return table;
}

std::string_view ExtractPartName(uint8_t op) {
  // The check keeps the subtraction below within the name array; an op that is no EXTRACT part
  // gives an empty name.
  if (!IsExtractOp(op)) return {};
  return kExtractParts[op - opExtractYear];
}

// Consumes exactly one separator, so LEFT(s FOR 3) and LEFT(s, 3) build the same arguments.
// Anything else raises an error naming both choices, such as "FOR or ,".
void TExpressionParser::ExpectWordOrComma(std::string_view word) {
  if (token_type_ == ',' || IsKeyword(word)) {
    NextToken();
    return;
  }
  RaiseExpected(std::string(word) + " or ,");
}

// Builds the node for a built-in word that is the current token. Constants and words without a
// mandatory argument list return early; the other shapes share the opening and closing parenthesis
// around the switch. The caller owns the returned node.
TExpToken* TExpressionParser::ParseBuiltInWord(const BuiltInWord& word, uint8_t flags) {
  const uint8_t a_flags = WithoutStar(flags);  // A, E and P arguments
  // Raised before a node exists, so an aggregate in a place that does not allow one is refused
  // whatever its arguments are.
  if (word.shape == S::kAggregate && !(flags & pfAggregates)) RaiseInvalidExpression(false);
  if (word.shape == S::kCase) return ParseCase(flags);
  MarkNodeStart();
  ExpressionPtr node(CreateToken());
  if (word.shape == S::kTrue || word.shape == S::kFalse || word.shape == S::kNull) {
    node->Kind = ekConstant;
    // NULL gets no data type here, only the flag, while TRUE and FALSE are complete two-byte
    // values holding 1 or 0.
    if (word.shape == S::kNull) {
      node->IsNull = true;
    } else {
      node->DataType = dtBoolean;
      node->SetValueSize(2);
      PutU16(node->Value(), word.shape == S::kTrue ? 1 : 0);
    }
    NextToken();
    return node.release();
  }
  node->Kind = ekFunction;
  node->Op = word.op;
  node->DataType = word.data_type;
  // A zero size in the row means no preset, so the node keeps the size it was created with.
  if (word.size) node->SetValueSize(word.size);
  TExpToken* n = node.get();
  auto add = [n](TExpToken* arg) { n->Arguments.push_back(arg); };
  // Each argument is linked into the node as soon as it exists, so an error
  // later in the call frees it with the node.
  auto additive = [&]() {
    // The empty slot is added before parsing because growing the list may throw; doing so
    // afterwards could lose the argument just returned as a raw pointer.
    n->Arguments.push_back(nullptr);
    n->Arguments.back() = ParseAdditiveNode(a_flags);
  };
  auto expression = [&](uint8_t f) {
    n->Arguments.push_back(nullptr);
    n->Arguments.back() = ParseOr(f);
  };
  auto primary = [&]() {
    n->Arguments.push_back(nullptr);
    n->Arguments.back() = ParsePrimaryNode(a_flags);
  };
  NextToken();

  if (word.shape == S::kNoArgs) {
    // The parentheses are optional but must be empty: PI and PI() build the same node, while PI(1)
    // fails at the closing parenthesis.
    if (AcceptTokenType('(')) ExpectTokenType(')');
    return node.release();
  }
  if (word.shape == S::kRand) {
    if (AcceptTokenType('(')) {
      if (!AcceptTokenType(')')) {
        // RANGE is a filler word that leaves no trace in the tree, so RAND(RANGE 100) and
        // RAND(100) both give one argument. RAND and RAND() give none.
        if (IsKeyword("RANGE")) NextToken();
        additive();
        ExpectTokenType(')');
      }
    }
    return node.release();
  }
  ExpectTokenType('(');
  switch (word.shape) {
    case S::kAggregate:
      n->Arguments.push_back(nullptr);
      // Only COUNT may take a star as its argument; for the other aggregates the flag stays
      // cleared even if the caller had set it.
      n->Arguments.back() = ParseAdditiveNode(word.op == opCount ? uint8_t(a_flags | pfStar) : a_flags);
      break;
    case S::kOneArg: additive(); break;
    case S::kTwoArgs:
      additive();
      // Rows of this shape must name a word in their last column, since a null pointer cannot be
      // turned into the string_view passed here.
      ExpectWordOrComma(word.between);
      additive();
      break;
    case S::kSubstring:
      additive();
      ExpectWordOrComma("FROM");
      additive();
      // The length is optional. SUBSTRING(s FROM 2) leaves two arguments and SUBSTRING(s, 2, 5)
      // leaves three, so the argument count tells the forms apart.
      if (token_type_ == ',' || IsKeyword("FOR")) {
        NextToken();
        additive();
      }
      break;
    case S::kReplace:
      additive();
      ExpectWordOrComma("WITH");
      additive();
      ExpectWordOrComma("IN");
      additive();
      break;
    case S::kCast:
      // The expression must be read first to take slot 0. ParseDataType then writes the type into
      // this same node and puts any length or precision in slots 1 and 2: CAST(x AS DECIMAL(10,2))
      // ends with x, 10 and 2.
      expression(a_flags);
      ExpectWordOrComma("AS");
      ParseDataType(n, a_flags, false);
      break;
    case S::kTrim: {
      uint8_t mode = IsKeyword("LEADING")    ? opTrimLeading
                     : IsKeyword("TRAILING") ? opTrimTrailing
                     : IsKeyword("BOTH")     ? opTrimBoth
                                             : opNone;
      // The mode word is mandatory in TRIM, so the table's preset op does not act as a default; it
      // is replaced by the op of the word found.
      if (mode == opNone) RaiseExpected("LEADING, TRAILING, or BOTH");
      n->Op = mode;
      NextToken();
      primary();
      ExpectWordOrComma("FROM");
      additive();
      break;
    }
    case S::kTrimShort: {
      // LTRIM(x) takes the same argument layout as TRIM(LEADING ' ' FROM x): the characters to
      // trim first, then the text. The blank has no token of its own, so its position is borrowed
      // from the call.
      auto* blank = new TExpToken();
      add(blank);
      blank->Kind = ekConstant;
      blank->Text = "' '";  // reads back as the same constant
      blank->Line = n->Line;
      blank->Column = n->Column;
      blank->SubQuery = Statement;
      blank->SetStringValue(" ");
      additive();
      break;
    }
    case S::kExtract: {
      uint8_t part = opNone;
      for (size_t i = 0; i < std::size(kExtractParts); ++i) {
        // The part names are distinct, so at most one matches and the loop needs no early exit.
        if (IsKeyword(kExtractParts[i])) part = uint8_t(opExtractYear + i);
      }
      if (part == opNone) {
        RaiseExpected("YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND");
      }
      n->Op = part;
      NextToken();
      ExpectWordOrComma("FROM");
      additive();
      break;
    }
    case S::kOptionalTo:
      additive();
      // Without the second part the node keeps a single argument, so ROUND(x) and ROUND(x TO 2)
      // differ in argument count, not in op.
      if (token_type_ == ',' || IsKeyword("TO")) {
        NextToken();
        primary();
      }
      break;
    case S::kCommaPair:
      additive();
      ExpectTokenType(',');
      additive();
      break;
    case S::kIf:
      // All three parts of IF are read with the extended flag added; the similar IFNULL below
      // passes the caller's flags on without adding it.
      expression(uint8_t(a_flags | pfExtended));
      ExpectWordOrComma("THEN");
      expression(uint8_t(a_flags | pfExtended));
      ExpectWordOrComma("ELSE");
      expression(uint8_t(a_flags | pfExtended));
      break;
    case S::kIfNull:
      expression(a_flags);
      ExpectWordOrComma("THEN");
      expression(a_flags);
      ExpectWordOrComma("ELSE");
      expression(a_flags);
      break;
    case S::kNullIf:
      expression(a_flags);
      if (token_type_ != ',') RaiseExpected(",");
      NextToken();
      expression(a_flags);
      break;
    // The loop body runs before the first comma test, so at least one argument is required and
    // COALESCE() is an error.
    case S::kCoalesce: do { expression(a_flags);
      } while (AcceptTokenType(','));
      break;
    case S::kArgInColumn:
      additive();
      ExpectWordOrComma("IN");
      primary();
      break;
    case S::kTableName: primary(); break;
    default: break;
  }
  ExpectTokenType(')');
  return node.release();
}

// Reads both CASE forms into one layout: argument 0 lists the conditions, argument 1 the results,
// paired by index. The result list is always one longer, its last entry being the ELSE value or a
// NULL constant. Two WHEN branches therefore give two conditions and three results.
TExpToken* TExpressionParser::ParseCase(uint8_t flags) {
  const uint8_t e_flags = WithoutStar(flags);
  MarkNodeStart();
  ExpressionPtr node(CreateToken());
  node->Kind = ekFunction;
  node->Op = opCase;
  auto make_list = [&](uint8_t op) {
    auto* list = new TExpToken();
    list->Kind = ekFunction;
    list->Op = op;
    list->Line = node->Line;
    list->Column = node->Column;
    list->SubQuery = Statement;
    return list;
  };
  node->SetArgument(0, make_list(opCaseConditions));
  node->SetArgument(1, make_list(opCaseResults));
  TExpToken* conditions = node->Arguments[0];
  TExpToken* results = node->Arguments[1];
  NextToken();
  ExpressionPtr operand;  // freed at the end, also on an error
  // An expression between CASE and WHEN selects the short form, in which each WHEN value is
  // compared with it.
  if (!IsKeyword("WHEN")) operand.reset(ParseOr(e_flags));
  RequireKeyword("WHEN");
  NextToken();
  for (;;) {
    if (operand) {
      auto* equal = new TExpToken();
      // Linked into the list before its fields are filled, so an error while parsing the WHEN
      // value frees it with the tree.
      conditions->Arguments.push_back(equal);
      equal->Kind = ekBinary;
      equal->Op = opEqual;
      equal->DataType = dtBoolean;  // as a written comparison, so the two forms compare equal
      equal->Text = "=";
      equal->Line = operand->Line;
      equal->Column = operand->Column;
      equal->SubQuery = Statement;
      // Each comparison needs its own copy because a node owns its children. CASE x WHEN 1 ...
      // WHEN 2 ... becomes x = 1 and x = 2 with two separate copies of x, and the original is
      // freed on return.
      equal->Left = CopyExpression(operand.get());
      equal->Right = ParseOr(e_flags);
    } else {
      conditions->Arguments.push_back(nullptr);
      conditions->Arguments.back() = ParseOr(e_flags);
    }
    RequireKeyword("THEN");
    NextToken();
    results->Arguments.push_back(nullptr);
    results->Arguments.back() = ParseOr(e_flags);
    if (!IsKeyword("WHEN")) break;
    NextToken();
  }
  if (IsKeyword("ELSE")) {
    NextToken();
    results->Arguments.push_back(nullptr);
    results->Arguments.back() = ParseOr(e_flags);
  } else {
    auto* null_value = new TExpToken();
    results->Arguments.push_back(null_value);
    null_value->Kind = ekConstant;
    null_value->Text = "NULL";
    null_value->IsNull = true;
    // The implied NULL takes the position of the current token, which is where ELSE could have
    // stood.
    null_value->Line = line_;
    null_value->Column = GetTokenColumn();
    null_value->SubQuery = Statement;
  }
  RequireKeyword("END");
  NextToken();
  return node.release();
}

// Reads a call to a function registered with the engine, taking the result type from the
// signature. Exactly ArgumentCount arguments must follow: one too few fails at the comma, one too
// many at the closing parenthesis. With no arguments the empty parentheses are still required.
TExpToken* TExpressionParser::ParseCustomFunction(const CustomFunctionSignature& signature, uint8_t flags) {
  const uint8_t e_flags = WithoutStar(flags);
  MarkNodeStart();
  ExpressionPtr node(CreateToken());
  node->Kind = ekFunction;
  node->Op = opCustomFunction;
  node->DataType = signature.DataType;
  node->SubType = signature.SubType;
  node->SetValueSize(DataTypeSize(signature.DataType, signature.SubType));
  NextToken();
  ExpectTokenType('(');
  for (uint32_t i = 0; i < signature.ArgumentCount; ++i) {
    if (i > 0) ExpectTokenType(',');
    node->Arguments.push_back(nullptr);
    node->Arguments.back() = ParseOr(e_flags);
  }
  ExpectTokenType(')');
  return node.release();
}

// Reads an SQL type name into the node's type, subtype and arguments. With optional set, an
// unknown word returns false before anything is consumed or changed, so the caller can try
// something else; otherwise it raises an error.
bool TExpressionParser::ParseDataType(TExpToken* node, uint8_t flags, bool optional) {
  enum Args { kNone, kOptionalPair, kRequiredLength };
  struct TypeName {
    const char* word;
    uint8_t type;
    int sub_type;  // -1 leaves the node's subtype
    Args args;
  };
  static constexpr TypeName kTypes[] = {
      {"SMALLINT", dtSmallInt, -1, kNone},
      {"WORD", dtWord, -1, kNone},
      {"INTEGER", dtInteger, -1, kNone},
      {"INT", dtInteger, -1, kNone},
      {"LARGEINT", dtLargeInt, -1, kNone},
      {"AUTOINC", dtInteger, dstAutoInc, kNone},
      {"DECIMAL", dtBcd, -1, kOptionalPair},
      {"NUMERIC", dtBcd, -1, kOptionalPair},
      {"FLOAT", dtFloat, -1, kOptionalPair},
      {"MONEY", dtFloat, dstMoney, kNone},
      {"CHARACTER", dtString, dstFixedChar, kRequiredLength},
      {"CHAR", dtString, dstFixedChar, kRequiredLength},
      {"VARCHAR", dtString, dstNone, kRequiredLength},
      {"WIDECHAR", dtString, dstWideChar, kRequiredLength},
      {"GUID", dtString, dstGuid, kNone},
      {"BYTES", dtBytes, -1, kRequiredLength},
      {"BINARY", dtBytes, -1, kRequiredLength},
      {"VARBYTES", dtVarBytes, -1, kRequiredLength},
      {"VARBINARY", dtVarBytes, -1, kRequiredLength},
      {"DATE", dtDate, -1, kNone},
      {"TIME", dtTime, -1, kNone},
      {"TIMESTAMP", dtTimeStamp, -1, kNone},
      {"BOOLEAN", dtBoolean, -1, kNone},
      {"BOOL", dtBoolean, -1, kNone},
      {"BIT", dtBoolean, -1, kNone},
      {"BLOB", dtBlob, dstNone, kNone},
      {"LONGVARBINARY", dtBlob, dstNone, kNone},
      {"LONGVARCHAR", dtBlob, dstMemo, kNone},
      {"MEMO", dtBlob, dstMemo, kNone},
      {"GRAPHIC", dtBlob, dstGraphic, kNone},
  };
  const TypeName* found = nullptr;
  for (const TypeName& t : kTypes) {
    if (IsKeyword(t.word)) {
      found = &t;
      break;
    }
  }
  if (!found) {
    if (optional) return false;
    RaiseExpected("SQL data type");
  }
  const uint8_t p_flags = WithoutStar(flags);
  node->DataType = found->type;
  // A row with -1 keeps the subtype the node already has, whereas dstNone, as for VARCHAR,
  // overwrites it.
  if (found->sub_type >= 0) node->SubType = uint8_t(found->sub_type);
  NextToken();
  // Only INTEGER and INT pass this test, because AUTOINC already carries a subtype. INTEGER
  // IDENTITY thus ends up the same as AUTOINC.
  if (found->type == dtInteger && found->sub_type < 0 && IsKeyword("IDENTITY")) {
    node->SubType = dstAutoInc;
    NextToken();
  }
  if (found->args == kRequiredLength) {
    ExpectTokenType('(');
    // Slot 1 is used even when slot 0 is empty, since slot 0 belongs to the expression of a CAST.
    node->SetArgument(1, ParsePrimaryNode(p_flags));
    ExpectTokenType(')');
  } else if (found->args == kOptionalPair && AcceptTokenType('(')) {
    node->SetArgument(1, ParsePrimaryNode(p_flags));
    ExpectTokenType(',');
    node->SetArgument(2, ParsePrimaryNode(p_flags));
    ExpectTokenType(')');
  }
  return true;
}

}  // namespace kvdb

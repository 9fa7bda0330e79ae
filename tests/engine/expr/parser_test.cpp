// The expression parser: operators and precedence, literals, every built-in
// function's call syntax, SQL type names, and the exact errors (code, message,
// line, column) of filters and SQL expressions.
#include "engine/expr/parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/engine/expr/parser_test_util.h"

namespace kvdb {
namespace {

using test::Dump;
using test::kSqlFlags;
using test::TryParse;

// The shape is the tree as Dump prints it: an operator as its number followed by its operands, a
// function as F, its number and, where the type is already known, a colon and the data type.
// UPPER(a) gives (F31:1 a), with 1 for dtString.
struct ShapeCase {
  const char* text;
  uint8_t flags;
  const char* shape;
};

// Parses in SQL mode even when the flags are those of a filter; the flags alone decide which
// syntax is allowed. A failed parse ends this table at once, because there is no tree to dump, but
// the calling test carries on.
void ExpectShapes(const std::vector<ShapeCase>& cases) {
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = TryParse(c.text, c.flags, true);
    ASSERT_FALSE(out.failed) << out.message;
    EXPECT_EQ(Dump(out.tree.get()), c.shape);
  }
}

// Different spellings share one operator number: "<>", "< >" and "><" all give 4, and IS NULL
// becomes an equality (3) with a NULL right side. Nesting shows precedence: a OR b AND c puts the
// AND (10) inside the OR (11), while a - b - c groups to the left. The first AND after BETWEEN
// separates the bounds and is no logical operator.
TEST(ExpressionParser, OperatorsAndPrecedence) {
  const uint8_t f = kFilterParseFlags;
  ExpectShapes({
      {"a<>b", f, "(4 a b)"},
      {"a < > b", f, "(4 a b)"},
      {"a >< b", f, "(4 a b)"},
      {"a <= b", f, "(8 a b)"},
      {"a >= b", f, "(7 a b)"},
      {"a < b", f, "(6 a b)"},
      {"a > b", f, "(5 a b)"},
      {"a = b", f, "(3 a b)"},
      {"a OR b AND c", f, "(11 a (10 b c))"},
      {"a AND b OR c AND d", f, "(11 (10 a b) (10 c d))"},
      {"NOT a = 1 AND b", f, "(10 (9 (3 a 1)) b)"},
      {"(a OR b) AND c", f, "(10 (11 a b) c)"},
      {"a + b * c - d", f, "(18 (17 a (19 b c)) d)"},
      {"a - b - c", f, "(18 (18 a b) c)"},
      {"a / b MOD 3", f, "(72 (20 a b) 3)"},
      {"a || b", f, "(17 a b)"},
      {"-a * 2", f, "(19 (15 a) 2)"},
      {"+a", f, "(16 a)"},
      {"-(a + b)", f, "(15 (17 a b))"},
      {"x BETWEEN 1 AND 5", f, "(33 x 1 5)"},
      {"x NOT BETWEEN 1 + 1 AND 5", f, "(34 x (17 1 1) 5)"},
      {"x LIKE 'a%'", f, "(28 x 'a%')"},
      {"x NOT LIKE 'a!%%' ESCAPE '!'", f, "(35 x 'a!%%' '!')"},
      {"x IN (1, 2, 3)", f, "(29 x 1 2 3)"},
      {"x NOT IN ('a')", f, "(36 x 'a')"},
      {"x IS NULL", f, "(3 x NULL)"},
      {"x IS NOT NULL", f, "(4 x NULL)"},
      {"a = 1 AND b LIKE 'x' OR c IS NULL", f, "(11 (10 (3 a 1) (28 b 'x')) (3 c NULL))"},
  });
}

// A whole number takes the smallest form that holds it: 2147483647 stays plain, 2147483648 gets
// the L form, and twenty nines, too big for 64 bits, become a floating-point R value. In 12-3 the
// minus is an operator, not the sign of a second number.
TEST(ExpressionParser, Literals) {
  const uint8_t f = kFilterParseFlags;
  ExpectShapes({
      {"'It''s'", f, "'It's'"},
      {"#65", f, "'A'"},
      {"1e5", f, "R100000"},
      {"1.5E-3", f, "R0.0015"},
      {".5", f, "R0.5"},
      {"2147483647", f, "2147483647"},
      {"2147483648", f, "L2147483648"},
      {"99999999999999999999", f, "R1e+20"},
      {"12-3", f, "(18 12 3)"},
      {"TRUE", f, "T"},
      {"false", f, "F"},
      {"NULL", f, "NULL"},
      {"[My Col] = \"Other \"\"x\"\"\"", f, "(3 My Col Other \"x\")"},
      {"a -- comment\n= 1", f, "(3 a 1)"},
      {"a /* block\n comment */ = 1", f, "(3 a 1)"},
      {"Name!$@ = _x", f, "(3 Name!$@ _x)"},
  });
  // The empty string is a NULL string; the character constant holds its code.
  auto empty = TryParse("''", kFilterParseFlags);
  ASSERT_FALSE(empty.failed);
  EXPECT_EQ(empty.tree->DataType, dtString);
  EXPECT_TRUE(empty.tree->IsNull);
  // String sizes count one more than the characters: 1 for the empty string here, 2 for the single
  // character below.
  EXPECT_EQ(empty.tree->Size, 1u);
  auto ch = TryParse("#0", kFilterParseFlags);
  ASSERT_FALSE(ch.failed);
  // Character zero is still a character, so the constant is not NULL and its size is that of a
  // one-character string.
  EXPECT_EQ(ch.tree->Size, 2u);
  EXPECT_FALSE(ch.tree->IsNull);
}

// Covers what Dump leaves out: the source text a node keeps and the place its first token starts.
TEST(ExpressionParser, NodeTextsAndPositions) {
  auto out = TryParse("a  <\n >  b AND\r\n  x IS  NOT NULL", kFilterParseFlags);
  ASSERT_FALSE(out.failed) << out.message;
  const TExpToken* ne = out.tree->Left;
  // An operator made of two tokens keeps the source between them, line break included, and its
  // position is that of the first token.
  EXPECT_EQ(ne->Text, "<\n >");
  EXPECT_EQ(ne->Line, 1);
  EXPECT_EQ(ne->Column, 4);
  // The b stands behind " >  " on the second line, hence column 5. The break restarts the column
  // count.
  EXPECT_EQ(ne->Right->Line, 2);
  EXPECT_EQ(ne->Right->Column, 5);
  const TExpToken* is = out.tree->Right;
  EXPECT_EQ(is->Text, "IS  NOT NULL");
  EXPECT_EQ(is->Line, 3);
  EXPECT_EQ(is->Column, 5);
  auto neg = TryParse("- x", kFilterParseFlags);
  // A sign is joined to its operand without the blank, whereas the qualified name below keeps its
  // blanks.
  EXPECT_EQ(neg.tree->Text, "-x");
  auto qualified = TryParse("t . col", pfQualifiedNames);
  EXPECT_EQ(qualified.tree->Text, "t . col");
  EXPECT_EQ(qualified.tree->TableName, "t");
  auto path = TryParse("[c:\\data\\Items.DAT].Name", pfQualifiedNames);
  // A path in brackets serves as a qualifier too: the directory and the extension are dropped, so
  // c:\data\Items.DAT leaves Items.
  EXPECT_EQ(path.tree->TableName, "Items");
  EXPECT_EQ(path.tree->Name, "Name");
}

TEST(ExpressionParser, FirstLineColumnBase) {
  // A second line's first token has column 1 whatever column base the first line had.
  TExpressionParser parser;
  // The last two arguments are the line and column of the first character, for text that is cut
  // out of a larger one.
  parser.SetText("a =\n  (b", 5, 20);
  // SetText does not read a token. ParseExpression starts at the current one, so one NextToken has
  // to come between them.
  parser.NextToken();
  EXPECT_EQ(parser.GetTokenColumn(), 20);
  try {
    ExpressionPtr tree(parser.ParseExpression(kFilterParseFlags));
    // Reached only if nothing was thrown; without it a parser that accepts the open parenthesis
    // would pass unnoticed.
    FAIL();
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.Context().args.line, 6u);
    EXPECT_EQ(e.Context().args.column, 5u);
  }
}

// The keyword form and the comma form of a call must give the same tree, and so must synonyms such
// as UCASE and UPPER. Words that only select a variant vanish into the function number:
// EXTRACT(YEAR FROM d) is F51 with the single argument d, and LTRIM(a) is F42 with a blank filled
// in as the first argument.
TEST(ExpressionParser, BuiltInFunctions) {
  const uint8_t f = kFilterParseFlags;
  // CASE becomes F106 over two lists, the conditions in F107 and the results in F108. With an
  // operand, WHEN 1 turns into the comparison (3 x 1), and a missing ELSE adds a NULL result, so
  // there is one more result than conditions. The IF row with flags 0 shows that LIKE is allowed
  // in an IF condition even where a bare LIKE is refused. A bracketed [Left] is a column and not
  // the function.
  ExpectShapes({
      {"UPPER(a)", f, "(F31:1 a)"},
      {"UCASE(a)", f, "(F31:1 a)"},
      {"lower(a)", f, "(F32:1 a)"},
      {"LCASE(a)", f, "(F32:1 a)"},
      {"LEFT(a FOR 2)", f, "(F46:1 a 2)"},
      {"LEFT(a, 2)", f, "(F46:1 a 2)"},
      {"RIGHT(a, 2)", f, "(F47:1 a 2)"},
      {"REPEAT(a FOR 3)", f, "(F48:1 a 3)"},
      {"CONCAT(a WITH b)", f, "(F49:1 a b)"},
      {"CONCAT(a, b)", f, "(F49:1 a b)"},
      {"LENGTH(a)", f, "(F45:6 a)"},
      {"SUBSTRING(a FROM 2 FOR 3)", f, "(F38:1 a 2 3)"},
      {"SUBSTRING(a, 2, 3)", f, "(F38:1 a 2 3)"},
      {"SUBSTRING(a FROM 2)", f, "(F38:1 a 2)"},
      {"REPLACE(a WITH b IN c)", f, "(F39:1 a b c)"},
      {"REPLACE(a, b, c)", f, "(F39:1 a b c)"},
      {"POS(a IN b)", f, "(F40:6 a b)"},
      {"POSITION(a, b)", f, "(F40:6 a b)"},
      {"OCCURS(a IN b)", f, "(F41:6 a b)"},
      {"CAST(a AS INTEGER)", f, "(F50:6 a)"},
      {"CAST(a, CHAR(10))", f, "(F50:1 a 10)"},
      {"TRIM(BOTH ' ' FROM a)", f, "(F44:1 ' ' a)"},
      {"TRIM(LEADING 'x', a)", f, "(F42:1 'x' a)"},
      {"TRIM(TRAILING #32 FROM a)", f, "(F43:1 ' ' a)"},
      {"ALLTRIM(a)", f, "(F44:1 ' ' a)"},
      {"LTRIM(a)", f, "(F42:1 ' ' a)"},
      {"RTRIM(a)", f, "(F43:1 ' ' a)"},
      {"EXTRACT(YEAR FROM d)", f, "(F51:6 d)"},
      {"EXTRACT(MONTH, d)", f, "(F52:6 d)"},
      {"EXTRACT(WEEK FROM d)", f, "(F53:6 d)"},
      {"EXTRACT(DAY FROM d)", f, "(F54:6 d)"},
      {"EXTRACT(DAYOFWEEK FROM d)", f, "(F55:6 d)"},
      {"EXTRACT(DAYOFYEAR FROM d)", f, "(F56:6 d)"},
      {"EXTRACT(HOUR FROM d)", f, "(F57:6 d)"},
      {"EXTRACT(MINUTE FROM d)", f, "(F58:6 d)"},
      {"EXTRACT(SECOND FROM d)", f, "(F59:6 d)"},
      {"EXTRACT(MSECOND FROM d)", f, "(F60:6 d)"},
      {"YEARSFROMMSECS(a)", f, "(F61:6 a)"},
      {"DAYSFROMMSECS(a)", f, "(F62:6 a)"},
      {"HOURSFROMMSECS(a)", f, "(F63:6 a)"},
      {"MINSFROMMSECS(a)", f, "(F64:6 a)"},
      {"SECSFROMMSECS(a)", f, "(F65:6 a)"},
      {"MSECSFROMMSECS(a)", f, "(F66:6 a)"},
      {"ABS(a)", f, "(F70 a)"},
      {"ROUND(a)", f, "(F71 a)"},
      {"ROUND(a TO 2)", f, "(F71 a 2)"},
      {"ROUND(a, 2)", f, "(F71 a 2)"},
      {"MOD(a, 2)", f, "(F72 a 2)"},
      {"ACOS(a)", f, "(F73:7 a)"},
      {"ASIN(a)", f, "(F74:7 a)"},
      {"ATAN(a)", f, "(F75:7 a)"},
      {"ATAN2(a, b)", f, "(F76:7 a b)"},
      {"CEILING(a)", f, "(F77:18 a)"},
      {"CEIL(a)", f, "(F77:18 a)"},
      {"COS(a)", f, "(F78:7 a)"},
      {"COT(a)", f, "(F79:7 a)"},
      {"DEGREES(a)", f, "(F80:7 a)"},
      {"EXP(a)", f, "(F81:7 a)"},
      {"FLOOR(a)", f, "(F82:18 a)"},
      {"LOG(a)", f, "(F83:7 a)"},
      {"LOG10(a)", f, "(F84:7 a)"},
      {"PI", f, "(F85:7)"},
      {"PI()", f, "(F85:7)"},
      {"POWER(a TO 2)", f, "(F86:7 a 2)"},
      {"POWER(a, 2)", f, "(F86:7 a 2)"},
      {"RADIANS(a)", f, "(F87:7 a)"},
      {"RAND", f, "(F88:7)"},
      {"RAND()", f, "(F88:7)"},
      {"RAND(5)", f, "(F88:7 5)"},
      {"RAND(RANGE 5)", f, "(F88:7 5)"},
      {"SIGN(a)", f, "(F89:6 a)"},
      {"SIN(a)", f, "(F90:7 a)"},
      {"SQRT(a)", f, "(F91:7 a)"},
      {"TAN(a)", f, "(F92:7 a)"},
      {"TRUNCATE(a)", f, "(F93 a)"},
      {"TRUNC(a, 1)", f, "(F93 a 1)"},
      {"TRUNC(a TO 1)", f, "(F93 a 1)"},
      {"IF(a = 1 THEN 'x' ELSE 'y')", f, "(F67 (3 a 1) 'x' 'y')"},
      {"IF(a LIKE 'x%', 1, 2)", 0, "(F67 (28 a 'x%') 1 2)"},
      {"IFNULL(a THEN 1 ELSE 2)", f, "(F69 a 1 2)"},
      {"IFNULL(a, 1, 2)", f, "(F69 a 1 2)"},
      {"NULLIF(a, 1)", f, "(F105 a 1)"},
      {"COALESCE(a, b, 1)", f, "(F68 a b 1)"},
      {"COALESCE(a)", f, "(F68 a)"},
      {"TEXTSEARCH('x' IN a)", f, "(F94:4 'x' a)"},
      {"TEXTOCCURS('x', a)", f, "(F95:12 'x' a)"},
      {"LASTAUTOINC(items)", f, "(F96:6 items)"},
      {"IDENT_CURRENT(items)", f, "(F97:6 items)"},
      {"CURRENT_DATE", f, "(F99:2)"},
      {"CURRENT_TIME()", f, "(F100:10)"},
      {"CURRENT_TIMESTAMP", f, "(F101:11)"},
      {"CURRENT_GUID", f, "(F102:1)"},
      {"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", f, "(F106 (F107 (3 x 1) (3 x 2)) (F108 'a' 'b' NULL))"},
      {"CASE WHEN a > 1 THEN 2 ELSE 3 END", f, "(F106 (F107 (5 a 1)) (F108 2 3))"},
      {"[Left] = 1", f, "(3 Left 1)"},
  });
}

// Some results have a size the parser can set at once, such as 4 for LENGTH and 39 for
// CURRENT_GUID. UPPER stays at 0, since its size is not settled by the call alone.
TEST(ExpressionParser, PresetSizesAndCaseCopies) {
  struct SizeCase {
    const char* text;
    uint32_t size;
  };
  for (const SizeCase& c : std::vector<SizeCase>{{"LENGTH(a)", 4},
                                                 {"ACOS(a)", 8},
                                                 {"CEIL(a)", 8},
                                                 {"CURRENT_DATE", 4},
                                                 {"CURRENT_TIMESTAMP", 8},
                                                 {"CURRENT_GUID", 39},
                                                 {"TEXTOCCURS('x', a)", 2},
                                                 {"TRUE", 2},
                                                 {"UPPER(a)", 0}}) {
    SCOPED_TRACE(c.text);
    auto out = TryParse(c.text, kFilterParseFlags);
    ASSERT_FALSE(out.failed);
    EXPECT_EQ(out.tree->Size, c.size);
  }
  // Each WHEN of an operand CASE has its own copy of the operand.
  auto out = TryParse("CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", kFilterParseFlags);
  const TExpToken* conditions = out.tree->Arguments[0];
  // Compares the pointers because the dumped text is the same for one shared operand and for two
  // copies.
  EXPECT_NE(conditions->Arguments[0]->Left, conditions->Arguments[1]->Left);
}

// The rows turn on just the flags they need, which shows that these are enough: COUNT(*) works
// without pfStar, while a bare * needs it. A parameter has no value yet and so prints as NULL.
TEST(ExpressionParser, AggregatesStarAndFlags) {
  ExpectShapes({
      {"SUM(x)", pfAggregates, "(F21 x)"},
      {"RUNSUM(x)", pfAggregates, "(F22 x)"},
      {"AVG(x)", pfAggregates, "(F26 x)"},
      {"STDDEV(x)", pfAggregates, "(F27 x)"},
      {"MIN(x)", pfAggregates, "(F24 x)"},
      {"MAX(x)", pfAggregates, "(F25 x)"},
      {"COUNT(*)", pfAggregates, "(F23 *)"},
      {"*", pfStar, "*"},
      {"t.*", pfStar | pfQualifiedNames, "t.*"},
      {"t.col = ?", pfQualifiedNames | pfParameters, "(3 t.col NULL)"},
  });
}

// An owner that only counts the parameter markers the parser reports to it.
class CountingStatement : public ExpressionStatement {
 public:
  void AddParameter(TExpToken* marker) override { ++parameters; }
  int parameters = 0;
};

// The parser is built with an owning statement here, and ParseText takes the text and its flags in
// one call, without SetText or NextToken.
TEST(ExpressionParser, ParametersReachTheOwner) {
  CountingStatement owner;
  TExpressionParser parser(&owner);
  ExpressionPtr tree(parser.ParseText("a = ? AND b = ?", pfParameters));
  EXPECT_EQ(owner.parameters, 2);
  // The path leads from the AND to its first comparison and on to the marker on its right side. A
  // marker stores its owner in the SubQuery field, the same field that holds the nested statement
  // for a sub-query.
  EXPECT_EQ(tree->Left->Right->SubQuery, &owner);
}

// A stand-in for the SQL engine: the sub-query reads tokens up to its ")".
class SubQueryStatement : public ExpressionStatement {
 public:
  // Returns the address of a member and not a new object, so the child lives as long as this
  // statement and the test can recognise it by address.
  ExpressionStatement* CreateSubQuery(ExpressionStatement* current) override {
    parent_seen = current;
    return &child_;
  }
  struct Child : ExpressionStatement {
    void ParseSubQuery(TExpressionParser& parser, ExpressionStatement* parent) override {
      // The mark must be set while SELECT is still the current token. The loop leaves the closing
      // parenthesis unread for the caller, and its check for ttEnd stops it when the text has no
      // such parenthesis, because NextToken goes on returning ttEnd there.
      parser.MarkStatementStart();
      while (parser.TokenType() != ')' && parser.TokenType() != ttEnd) parser.NextToken();
      // The statement text ends before the current token, so the closing parenthesis is not part
      // of it.
      text = parser.GetStatementText();
    }
    std::string SubQueryText() const override { return text; }
    std::string text;
  };
  ExpressionStatement* parent_seen = nullptr;
  Child child_;
};

// Follows one sub-query through the owner: the parser asks for a child, lets it read its own
// tokens and then takes over again for the rest, here AND y = 1.
TEST(ExpressionParser, SubQueriesGoThroughTheStatementSeam) {
  SubQueryStatement owner;
  TExpressionParser parser(&owner);
  parser.ErrorCode = KVDB_SQLPARSE;
  ExpressionPtr tree(parser.ParseText("x NOT IN (SELECT id FROM t) AND y = 1", kSqlFlags));
  const TExpToken* in = tree->Left;
  EXPECT_EQ(in->Op, opNotInSubQuery);
  // The sub-query sits in the argument list as a column node that points to the child statement
  // and carries its source text.
  EXPECT_EQ(in->Arguments[1]->Kind, ekColumn);
  EXPECT_EQ(in->Arguments[1]->SubQuery, &owner.child_);
  EXPECT_EQ(in->Arguments[1]->Text, "SELECT id FROM t");
  EXPECT_EQ(parser.Statement, &owner);  // switched back
  // An owner without sub-queries refuses them like a missing flag.
  auto out = TryParse("x IN (SELECT id FROM t)", kSqlFlags, true);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.message, "Invalid expression SELECT found in SQL statement");
}

// A lookup table with a single function of two arguments. The parser learns the result type and
// the argument count from the signature.
class OneCustomFunction : public CustomFunctionTable {
 public:
  bool FindCustomFunction(std::string_view name, CustomFunctionSignature& s) const override {
    // The lookup ignores case, so the test's myfunc finds MyFunc. Returning false tells the parser
    // that the word is no function.
    if (!SameNameText(name, "MyFunc")) return false;
    s.DataType = dtString;
    s.ArgumentCount = 2;
    return true;
  }
};

TEST(ExpressionParser, CustomFunctions) {
  OneCustomFunction functions;
  auto out = TryParse("myfunc(a, 1 + 2) = 'x'", kFilterParseFlags, false, &functions);
  ASSERT_FALSE(out.failed) << out.message;
  EXPECT_EQ(Dump(out.tree.get()), "(3 (F98:1 a (17 1 2)) 'x')");
  // The node keeps the name as it was typed, not as the table spells it.
  EXPECT_EQ(out.tree->Left->Text, "myfunc");
  // The signature gives no length, so a string result gets this preset size.
  EXPECT_EQ(out.tree->Left->Size, 513u);
  auto missing = TryParse("MyFunc(a)", kFilterParseFlags, false, &functions);
  // The count in the signature is binding: after one argument the parser wants a comma and finds
  // the closing parenthesis.
  EXPECT_EQ(missing.message, "Expected , but instead found ) in filter expression");
  // Without the table the word is a column.
  auto column = TryParse("MyFunc = 1", kFilterParseFlags);
  EXPECT_EQ(Dump(column.tree.get()), "(3 MyFunc 1)");
}

// The operand of the CAST is the first argument, and numbers in the type name follow it. CHAR(5)
// therefore gives 2 arguments, NUMERIC(10,2) gives 3, and a type without numbers 1.
TEST(ExpressionParser, SqlTypeNames) {
  struct TypeCase {
    const char* name;
    uint8_t type, sub_type;
    size_t arguments;
  };
  const std::vector<TypeCase> cases = {
      {"SMALLINT", dtSmallInt, 0, 1},
      {"WORD", dtWord, 0, 1},
      {"INTEGER", dtInteger, 0, 1},
      {"INT IDENTITY", dtInteger, dstAutoInc, 1},
      {"LARGEINT", dtLargeInt, 0, 1},
      {"AUTOINC", dtInteger, dstAutoInc, 1},
      {"DECIMAL", dtBcd, 0, 1},
      {"NUMERIC(10,2)", dtBcd, 0, 3},
      {"FLOAT(8, 2)", dtFloat, 0, 3},
      {"MONEY", dtFloat, dstMoney, 1},
      {"CHARACTER(5)", dtString, dstFixedChar, 2},
      {"CHAR(5)", dtString, dstFixedChar, 2},
      {"VARCHAR(20)", dtString, 0, 2},
      {"WIDECHAR(3)", dtString, dstWideChar, 2},
      {"GUID", dtString, dstGuid, 1},
      {"BYTES(4)", dtBytes, 0, 2},
      {"BINARY(4)", dtBytes, 0, 2},
      {"VARBYTES(4)", dtVarBytes, 0, 2},
      {"VARBINARY(4)", dtVarBytes, 0, 2},
      {"DATE", dtDate, 0, 1},
      {"TIME", dtTime, 0, 1},
      {"TIMESTAMP", dtTimeStamp, 0, 1},
      {"BOOLEAN", dtBoolean, 0, 1},
      {"BOOL", dtBoolean, 0, 1},
      {"BIT", dtBoolean, 0, 1},
      {"BLOB", dtBlob, 0, 1},
      {"LONGVARBINARY", dtBlob, 0, 1},
      {"LONGVARCHAR", dtBlob, dstMemo, 1},
      {"MEMO", dtBlob, dstMemo, 1},
      {"GRAPHIC", dtBlob, dstGraphic, 1},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Flags of 0 are enough, so type names do not depend on optional syntax.
    auto out = TryParse(std::string("CAST(x AS ") + c.name + ")", 0, true);
    ASSERT_FALSE(out.failed) << out.message;
    EXPECT_EQ(out.tree->DataType, c.type);
    EXPECT_EQ(out.tree->SubType, c.sub_type);
    EXPECT_EQ(out.tree->Arguments.size(), c.arguments);
  }
  // Optional: an unknown word is left unread.
  TExpressionParser parser;
  parser.SetText("FOO", 1, 1);
  parser.NextToken();
  TExpToken node;
  // The last argument makes the type optional: the call returns false instead of raising the error
  // that CAST(x AS FOO) gives in FilterErrors.
  EXPECT_FALSE(parser.ParseDataType(&node, 0, true));
  // FOO is still the current token, so a caller can go on to try it as something else.
  EXPECT_TRUE(parser.IsKeyword("foo"));
}

// The message is the short one, without the prefix and position that the full text adds. Lines and
// columns count from 1.
struct ErrorCase {
  const char* text;
  uint8_t flags;
  const char* message;
  uint32_t line, column;
};

// The mode decides both the error code and the ending of the message, "in SQL statement" or "in
// filter expression".
void ExpectErrors(const std::vector<ErrorCase>& cases, bool sql) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = TryParse(c.text, c.flags, sql);
    // The dump is evaluated only if the parse succeeded against expectation, when there is a tree
    // to show.
    ASSERT_TRUE(out.failed) << Dump(out.tree.get());
    EXPECT_EQ(out.code, sql ? KVDB_SQLPARSE : KVDB_INVALIDFILTER);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.line, c.line);
    EXPECT_EQ(out.column, c.column);
  }
}

// An unexpected token is reported where it starts, and something missing at the end just behind
// the text: "(a + b" has six characters, so its column is 7. Rows with flags 0 check that
// switched-off syntax is refused by name, with the blanks as typed, as in NOT  LIKE. An unclosed
// quote or bracket points to where it was opened.
TEST(ExpressionParser, FilterErrors) {
  const uint8_t f = kFilterParseFlags;
  ExpectErrors(
      {
          {"(a + b", f, "Missing ) in filter expression", 1, 7},
          {"a +", f, "Missing expression in filter expression", 1, 4},
          {"x LIKE 'a%'", 0, "Invalid expression LIKE found in filter expression", 1, 3},
          {"x NOT  LIKE 'a'", 0, "Invalid expression NOT  LIKE found in filter expression", 1, 3},
          {"x IS NULL", 0, "Invalid expression IS NULL found in filter expression", 1, 3},
          {"#256", f, "Expected character constant but instead found #256 in filter expression", 1, 1},
          {"a = #", f, "Expected character constant but instead found # in filter expression", 1, 5},
          {"1.2.3", f, "Expected numeric expression but instead found 1.2.3 in filter expression", 1, 1},
          {"x = 1E", f, "Expected numeric expression but instead found 1E in filter expression", 1, 5},
          {"SUBSTRING(Name 2)", f, "Expected FROM or , but instead found 2 in filter expression", 1, 16},
          {"LEFT(Name 2)", f, "Expected FOR or , but instead found 2 in filter expression", 1, 11},
          {"CONCAT(a b)", f, "Expected WITH or , but instead found b in filter expression", 1, 10},
          {"POS(a b)", f, "Expected IN or , but instead found b in filter expression", 1, 7},
          {"POWER(a b)", f, "Expected TO or , but instead found b in filter expression", 1, 9},
          {"IF(a b)", f, "Expected THEN or , but instead found b in filter expression", 1, 6},
          {"IF(a, b c)", f, "Expected ELSE or , but instead found c in filter expression", 1, 9},
          {"CAST(x y)", f, "Expected AS or , but instead found y in filter expression", 1, 8},
          {"CAST(x AS FOO)", f, "Expected SQL data type but instead found FOO in filter expression", 1, 11},
          {"CAST(x AS DECIMAL(10))", f, "Expected , but instead found ) in filter expression", 1, 21},
          {"CAST(x AS CHAR)", f, "Expected ( but instead found ) in filter expression", 1, 15},
          {"SUM(x)", f, "Invalid expression SUM found in filter expression", 1, 1},
          {"'abc", f, "Expected ' but instead found 'ab in filter expression", 1, 1},
          {"a = \"abc", f, "Expected \" but instead found \"ab in filter expression", 1, 5},
          {"[abc", f, "Expected ] but instead found [abc in filter expression", 1, 1},
          {"a /* never closed", f, "Expected / but instead found a in filter expression", 1, 1},
          {"Qty != 5", f, "Invalid expression ! found in filter expression", 1, 5},
          {"a = b = c", f, "Invalid expression = found in filter expression", 1, 7},
          {"a b", f, "Invalid expression b found in filter expression", 1, 3},
          {"x IS 5", f, "Expected NULL or NOT but instead found 5 in filter expression", 1, 6},
          {"x IS NOT 5", f, "Expected NULL but instead found 5 in filter expression", 1, 10},
          {"a NOT b", f, "Expected expression but instead found b in filter expression", 1, 7},
          {"x BETWEEN 1 OR 2", f, "Expected AND but instead found OR in filter expression", 1, 13},
          {"x IN 1", f, "Expected ( but instead found 1 in filter expression", 1, 6},
          {"x IN (1, 2", f, "Missing ) in filter expression", 1, 11},
          {"a = 1 AND\n  (b", f, "Missing ) in filter expression", 2, 5},
          {"CASE x WHEN 1 'a' END", f, "Expected THEN but instead found 'a' in filter expression", 1, 15},
          {"CASE x 1", f, "Expected WHEN but instead found 1 in filter expression", 1, 8},
          {"CASE WHEN a THEN 1", f, "Missing END in filter expression", 1, 19},
          {"TRIM(FOO ' ' FROM x)", f, "Expected LEADING, TRAILING, or BOTH but instead found FOO in filter expression",
           1, 6},
          {"EXTRACT(CENTURY FROM d)", f,
           "Expected YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND "
           "but instead found CENTURY in filter expression",
           1, 9},
          {"NULLIF(a b)", f, "Expected , but instead found b in filter expression", 1, 10},
          {"MOD(a b)", f, "Expected , but instead found b in filter expression", 1, 7},
          {"LEFT = 1", f, "Expected ( but instead found = in filter expression", 1, 6},
          {"a = ?", f, "Invalid expression ? found in filter expression", 1, 5},
          {"t.col = 1", f, "Invalid expression . found in filter expression", 1, 2},
          {"t.* = 1", pfQualifiedNames, "Invalid expression * found in filter expression", 1, 3},
          {"t.'x'", pfQualifiedNames, "Expected identifier but instead found 'x' in filter expression", 1, 3},
          {"t.5", pfQualifiedNames, "Invalid expression .5 found in filter expression", 1, 2},
          {"*", f, "Invalid expression * found in filter expression", 1, 1},
          {"* = 1", pfStar, "Invalid expression * = found in filter expression", 1, 1},
          {"--a\n--b", f, "Missing expression in filter expression", 2, 4},
          {"- - a", f, "Expected expression but instead found - in filter expression", 1, 3},
          {"", f, "Missing expression in filter expression", 1, 1},
      },
      false);
}

// The wording for SQL statements, and then the full messages of both modes, which wrap the short
// message between a prefix for the error code and the position. Only the filter prefix names a
// table.
TEST(ExpressionParser, SqlErrorsAndFullMessages) {
  ExpectErrors(
      {
          {"(a + b", kSqlFlags, "Missing ) in SQL statement", 1, 7},
          {"a IN (SELECT x)", kSqlFlags & ~pfSubQueries, "Invalid expression SELECT found in SQL statement", 1, 7},
      },
      true);
  auto sql = TryParse("(a + b", kSqlFlags, true);
  EXPECT_EQ(sql.full, "SQL parsing error - Missing ) in SQL statement at line 1, column 7");
  auto filter = TryParse("(a + b", kFilterParseFlags);
  EXPECT_EQ(filter.full, "Filter error for the table 'items' - Missing ) in filter expression at line 1, column 7");
}

// Nesting beyond kMaxParseNesting must end as an ordinary error at the token that goes too deep,
// and never exhaust the stack.
TEST(ExpressionParser, DeepNestingIsRefusedNotOverflowed) {
  // Parentheses, signs inside functions, and a long chain that costs no
  // recursion to parse but would make every later walk deep.
  std::string parens(100000, '(');
  parens += "a";
  auto deep = TryParse(parens, kFilterParseFlags);
  ASSERT_TRUE(deep.failed);
  EXPECT_EQ(deep.code, KVDB_INVALIDFILTER);
  EXPECT_EQ(deep.message, "Invalid expression ( found in filter expression");
  // A parenthesis takes one column and one level, so the first one past the limit stands in column
  // kMaxParseNesting + 1.
  EXPECT_EQ(deep.column, uint32_t(kMaxParseNesting + 1));

  std::string calls;
  // The calls are never closed, but the depth error must come first; reading to the end would
  // report a missing expression instead.
  for (int i = 0; i < 5000; ++i) calls += "ABS(";
  auto deep_calls = TryParse(calls, kFilterParseFlags);
  ASSERT_TRUE(deep_calls.failed);
  EXPECT_EQ(deep_calls.message, "Invalid expression ABS found in filter expression");

  std::string chain = "a = 0";
  // OR groups to the left, so the tree gets one level deeper with each of the 2999 additions
  // although the parser reads them in a loop.
  for (int i = 1; i < 3000; ++i) chain += " OR a = " + std::to_string(i);
  auto long_chain = TryParse(chain, kFilterParseFlags);
  ASSERT_TRUE(long_chain.failed);
  EXPECT_EQ(long_chain.message, "Invalid expression OR found in filter expression");

  // Just inside the limit is fine.
  std::string ok(size_t(kMaxParseNesting - 1), '(');
  ok += "a" + std::string(size_t(kMaxParseNesting - 1), ')');
  auto fine = TryParse(ok, kFilterParseFlags);
  EXPECT_FALSE(fine.failed) << fine.message;
  std::string ok_calls;
  // Two levels each: the SUBSTRING argument and the CASE condition.
  for (int i = 1; i < kMaxParseNesting / 2; ++i) ok_calls += "SUBSTRING(CASE WHEN ";
  ok_calls += "a";
  for (int i = 1; i < kMaxParseNesting / 2; ++i) ok_calls += " THEN 1 END FROM 1)";
  auto fine_calls = TryParse(ok_calls, kFilterParseFlags);
  EXPECT_FALSE(fine_calls.failed) << fine_calls.message;
}

// ParseFilterText goes from text to tree in one call. Its second argument is the table name, which
// shows up only in the text of an error.
TEST(ExpressionParser, FilterTextEntryPoint) {
  ExpressionPtr tree(ParseFilterText("Qty = 5 AND Name LIKE 'a%'", "items"));
  EXPECT_EQ(Dump(tree.get()), "(10 (3 Qty 5) (28 Name 'a%'))");
  try {
    ExpressionPtr bad(ParseFilterText("Qty != 5", "items"));
    FAIL();
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_INVALIDFILTER);
    // The exception carries the parts of the message, and FormatErrorMessage puts them together.
    EXPECT_EQ(FormatErrorMessage(e.Context()),
              "Filter error for the table 'items' - Invalid expression ! found in filter expression at line 1, "
              "column 5");
  }
  // The SQL parser reads on after an expression: ParseExpression stops at the first foreign token.
  TExpressionParser parser;
  parser.SetText("a + 1 FROM t", 1, 1);
  parser.NextToken();
  ExpressionPtr expression(parser.ParseExpression(0));
  // FROM has been read but not used, so it is the current token and the caller can continue with
  // its own clause.
  EXPECT_TRUE(parser.IsKeyword("FROM"));
}

// Case folding works on single bytes above 127 as well: E9 matches its capital C9. It does not
// strip accents, so a plain E is a different letter.
TEST(ExpressionParser, KeywordsIgnoreCaseOfAccentedLetters) {
  TExpressionParser parser;
  parser.SetText("caf\xE9", 1, 1);
  parser.NextToken();
  EXPECT_EQ(parser.TokenType(), ttIdentifier);
  EXPECT_TRUE(parser.IsKeyword("CAF\xC9"));
  EXPECT_FALSE(parser.IsKeyword("CAFE"));
}

// A server parses for many sessions at once: parsers share nothing but the
// engine's tables, and every thread gets its own trees and its own errors.
TEST(ExpressionParser, ParsersOnManyThreads) {
  // The threads only count mismatches, and the one assertion runs after the joins. The counter is
  // atomic because all four threads add to it.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop variable changes while the threads
    // run. The counter can be a reference because the joins come before it goes out of scope.
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 300; ++i) {
        std::string good = "a" + std::to_string(t) + " = " + std::to_string(i) + " AND UPPER(b) LIKE 'X%'";
        auto ok = TryParse(good, kFilterParseFlags);
        // Left->Right is the number in the first comparison, an integer of 4 bytes. The check of
        // failed has to come first, as a failed parse has no tree to follow.
        if (ok.failed || ok.tree->Left->Right->Size != 4) ++wrong;
        auto bad = TryParse("(x" + std::to_string(i), kFilterParseFlags);
        // The column depends on the digits of i: "(x17" has four characters, so the error is at 3
        // + 2 = 5. An error mixed up with another thread's can show as a wrong column.
        if (!bad.failed || bad.column != 3 + std::to_string(i).size()) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Walks one text token by token, so the order of the calls matters: the marks and texts refer to
// whatever token is current at that moment.
TEST(ExpressionParser, TokenizerServices) {
  TExpressionParser parser;
  parser.SetText("SELECT  a,\r\n b FROM [t x] WHERE 'it''s' = \"q\"\"\"", 1, 1);
  parser.NextToken();
  // Marks the statement at SELECT; the clause mark below is set one token later, at a, and the two
  // are kept separately.
  parser.MarkStatementStart();
  EXPECT_TRUE(parser.IsKeyword("select"));
  parser.NextToken();
  parser.MarkClauseStart();
  parser.NextToken();
  parser.NextToken();
  parser.NextToken();  // FROM
  // The clause text folds the line break and blank after the comma into one space, while the
  // statement text keeps the source as it is. Both stop before FROM, the current token.
  EXPECT_EQ(parser.GetClauseText(), "a, b");
  EXPECT_EQ(parser.GetStatementText(), "SELECT  a,\r\n b");
  EXPECT_EQ(parser.GetLine(), 2);
  parser.NextToken();
  EXPECT_EQ(parser.TokenType(), ttBracketName);
  // The brackets are removed from the token text, and the token type tells that they were there.
  EXPECT_EQ(parser.GetTokenText(), "t x");
  EXPECT_TRUE(parser.IsNameToken());
  parser.NextToken();
  parser.NextToken();
  EXPECT_TRUE(parser.IsStringToken());
  // The token text has its doubled quote reduced to one; the raw text keeps the quotes as typed.
  EXPECT_EQ(parser.GetTokenText(), "it's");
  EXPECT_EQ(parser.GetRawTokenText(), "'it''s'");
  // A match consumes the token and moves to "=". The failed attempt after it must leave "=" in
  // place, or the ExpectTokenType below would not find it.
  EXPECT_TRUE(parser.AcceptTokenType(ttString));
  EXPECT_FALSE(parser.AcceptTokenType(','));
  parser.ExpectTokenType('=');
  EXPECT_EQ(parser.TokenType(), ttQuotedName);
  EXPECT_EQ(parser.GetTokenText(), "q\"");
  parser.NextToken();
  EXPECT_EQ(parser.TokenType(), ttEnd);
  // Reading past the end is allowed and keeps giving ttEnd, which loops that skip tokens rely on.
  EXPECT_EQ(parser.NextToken(), ttEnd);
  parser.Clear();
  EXPECT_EQ(parser.GetText(), "");
}

}  // namespace
}  // namespace kvdb

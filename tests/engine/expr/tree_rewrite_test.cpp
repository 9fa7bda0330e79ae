// Tree rewriting: constant folding (prefix comparisons, narrowing that keeps
// every answer exact), comparison rewrites, predicates over trees, and the
// SQL text of trees reading back as equal trees.
#include "engine/expr/tree_rewrite.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/core/coding.h"
#include "engine/expr/evaluator.h"
#include "tests/engine/expr/parser_test_util.h"

namespace kvdb {
namespace {

using test::Dump;

// Parses a text with a parser of its own and hands the caller a tree to own; the parser is gone on
// return, so the tree has to stand without it. The folding tests then give the column nodes their
// types, fold the tree, and check either the Dump of the result or that the input tree and the
// folded one give the same answer for the same column value.
ExpressionPtr Parse(const std::string& text, uint8_t flags = test::kSqlFlags) {
  TExpressionParser parser;
  parser.ErrorCode = KVDB_SQLPARSE;
  parser.ContextName = "SQL statement";
  return ExpressionPtr(parser.ParseText(text, flags));
}

// Columns of a small test table: their types and the current record's values.
class TestColumns : public ExpressionColumnSource {
 public:
  // The size is the width the value takes in a token, and the bytes are its coded form. Shorter
  // bytes are padded with zeros when read: "Smith" in a width of 21 is followed by 16 zeros.
  struct Column {
    uint8_t type;
    uint32_t size;
    std::string bytes;  // empty: NULL
  };
  std::map<std::string, Column> columns;

  // An unknown name gives false and leaves the token as it was. A known one gets the type and size
  // that constants compared with it may be converted to.
  bool ResolveColumn(TExpToken& column) override {
    auto it = columns.find(column.Name);
    if (it == columns.end()) return false;
    column.DataType = it->second.type;
    column.SetValueSize(it->second.size);
    return true;
  }
  // Evaluation fetches the current value here, so a test changes the record by writing new bytes
  // into the map between two evaluations. The record pointer is ignored, and a name missing from
  // the map makes at() throw.
  void ReadColumn(TExpToken& column, const uint8_t*) override {
    const Column& c = columns.at(column.Name);
    column.DataType = c.type;
    column.SetValueSize(c.size);
    // The size is set first so that the buffer has room. Clearing the full width then keeps bytes
    // of an earlier value out of the tail of a shorter one.
    std::memset(column.Value(), 0, c.size);
    column.IsNull = c.bytes.empty();
    std::memcpy(column.Value(), c.bytes.data(), std::min<size_t>(c.bytes.size(), c.size));
  }
  // Types every column node of a tree, as the verifier would.
  void TypeColumns(TExpToken* n) {
    // Ends the recursion at missing children and lets callers pass an empty tree.
    if (!n) return;
    if (n->Kind == ekColumn) ResolveColumn(*n);
    TypeColumns(n->Left);
    TypeColumns(n->Right);
    // Operands can hang here as well as in Left and Right; without this loop their columns would
    // reach the folder without a type.
    for (TExpToken* a : n->Arguments) TypeColumns(a);
  }
};

// ReadColumn copies these bytes unchanged into the token, so they need the same coding that the
// evaluator reads.
std::string I16(int16_t v) {
  std::string s(2, '\0');
  PutI16(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}
std::string I32(int32_t v) {
  std::string s(4, '\0');
  PutI32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

// The settings point at this object's own columns, so a copied Fixture would still look at the
// columns of the first one. The tests keep one local object and change it in place.
struct Fixture {
  TestColumns columns;
  FoldSettings settings;
  Fixture() {
    columns.columns["Name"] = {dtString, 21, "Smith"};
    columns.columns["Small"] = {dtSmallInt, 2, I16(0)};
    columns.columns["Qty"] = {dtInteger, 4, I32(0)};
    columns.columns["Amount"] = {dtFloat, 8, std::string(8, '\0')};
    columns.columns["Day"] = {dtDate, 4, I32(738000)};
    settings.columns = &columns;
  }
  // Columns are typed before folding because the type of a column decides what its constants
  // become. Both flags are written on each call, so a flag given to one call does not carry over
  // to the next. The input tree is freed on return, and the result is a tree of its own.
  ExpressionPtr Fold(const std::string& text, bool no_partial = false, bool case_insensitive = false) {
    auto tree = Parse(text);
    columns.TypeColumns(tree.get());
    settings.no_partial_compare = no_partial;
    settings.case_insensitive = case_insensitive;
    return ExpressionPtr(FoldConstantSubtrees(tree.get(), settings));
  }
};

TEST(ConstantFolding, StarPatternsBecomePrefixComparisons) {
  Fixture f;
  auto prefix = f.Fold("Name = 'Sm*'");
  // In the dumps 3 stands for =, 4 for <> and 28 for LIKE; the number after the slash is the
  // length of the prefix that is compared.
  EXPECT_EQ(Dump(prefix.get()), "(P3/2 Name 'Sm')");
  // Two letters and the closing zero: the star is gone from the value itself, not just skipped by
  // the comparison.
  EXPECT_EQ(prefix->Right->Size, 3u);
  auto whole = f.Fold("Name = 'Sm*'", /*no_partial=*/true);
  EXPECT_EQ(Dump(whole.get()), "(P3 Name 'Sm*')");
  // A pattern of stars alone leaves no prefix to compare, so the test turns into TRUE = TRUE, and
  // with <> into TRUE <> TRUE, which is false.
  EXPECT_EQ(Dump(f.Fold("Name = '*'").get()), "(3 T T)");
  EXPECT_EQ(Dump(f.Fold("Name <> '**'").get()), "(4 T T)");
  // A star before the end is an ordinary character, so the text is compared whole.
  EXPECT_EQ(Dump(f.Fold("Name = 'S*m'").get()), "(3 Name 'S*m')");
  // Only texts compare by prefix.
  EXPECT_EQ(Dump(f.Fold("Qty = 'Sm*'").get()), "(3 Qty 'Sm*')");
  EXPECT_EQ(Dump(f.Fold("Qty LIKE '1%'").get()), "(28 Qty '1%')");
  // The setting marks the comparison node and leaves the letters of the constant as they were
  // written.
  auto insensitive = f.Fold("Name = 'abc'", false, /*case_insensitive=*/true);
  EXPECT_EQ(Dump(insensitive.get()), "(P3 Name 'abc')");
  EXPECT_TRUE(insensitive->IgnoreCase);
}

TEST(ConstantFolding, LikePrefixes) {
  Fixture f;
  struct Case {
    const char* text;
    const char* folded;
  };
  for (const Case& c : std::vector<Case>{
           {"Name LIKE 'ab%'", "(P3/2 Name 'ab')"},
           {"Name NOT LIKE 'ab%%'", "(P4/2 Name 'ab')"},
           {"Name LIKE 'a_c%'", "(28 Name 'a_c%')"},
           {"Name LIKE '%b'", "(28 Name '%b')"},
           {"Name LIKE 'a%b%'", "(28 Name 'a%b%')"},
           {"Name LIKE 'ab\\%%' ESCAPE '\\'", "(P3/3 Name 'ab%')"},
           {"Name LIKE '\\%' ESCAPE '\\'", "(28 Name '\\%' '\\')"},
           {"Name LIKE 'a\\b%' ESCAPE '\\'", "(28 Name 'a\\b%' '\\')"},
           // Only NULL fails a bare "%": the test becomes IS NOT NULL (IS NULL).
           {"Name LIKE '%'", "(4 Name NULL)"},
           {"Name NOT LIKE '%%'", "(3 Name NULL)"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Dump(f.Fold(c.text).get()), c.folded);
  }
}

TEST(ConstantFolding, ColumnFreeSubtreesBecomeConstants) {
  Fixture f;
  EXPECT_EQ(Dump(f.Fold("NOT (1 = 2)").get()), "T");
  // The product takes the type of the column beside it: a plain 6 for an integer, R6 for a float,
  // and in the next case S5 for a smallint.
  EXPECT_EQ(Dump(f.Fold("Qty > 2 * 3").get()), "(5 Qty 6)");
  EXPECT_EQ(Dump(f.Fold("Amount > 2 * 3").get()), "(5 Amount R6)");
  EXPECT_EQ(Dump(f.Fold("Small = 5").get()), "(3 Small S5)");
  // List elements fold one by one, so 2 + 3 becomes 5 while its neighbour stays 1.
  EXPECT_EQ(Dump(f.Fold("Qty IN (1, 2 + 3)").get()), "(29 Qty 1 5)");
  // UPPER around the column becomes the IgnoreCase mark on the comparison, and the constant side
  // is evaluated to its upper-case text.
  auto ci = f.Fold("UPPER(Name) = UPPER('smith')");
  EXPECT_TRUE(ci->IgnoreCase);
  EXPECT_EQ(Dump(ci->Right), "'SMITH'");
  // Folding leaves the input's structure as it was.
  auto tree = Parse("Qty > 2 * 3");
  f.columns.TypeColumns(tree.get());
  // The tests below evaluate the input tree and the folded one side by side, which works only as
  // long as folding builds a separate tree.
  ExpressionPtr folded(FoldConstantSubtrees(tree.get(), f.settings));
  EXPECT_EQ(Dump(tree.get()), "(5 Qty (19 2 3))");
}

// The fault this guards: a constant cut to the column's type changed answers
// (Small = 100000 became = 32767, Qty >= 2.5 became >= 2).
TEST(ConstantFolding, NarrowingNeverChangesAnAnswer) {
  Fixture f;
  // 100000 is above 32767, the largest smallint, so the constant keeps its integer type and shows
  // no S.
  EXPECT_EQ(Dump(f.Fold("Small = 100000").get()), "(3 Small 100000)");
  // 2.5 has no exact integer form and stays a float, whereas 2.0 equals 2 and may take the type of
  // the column.
  EXPECT_EQ(Dump(f.Fold("Qty >= 2.5").get()), "(7 Qty R2.5)");
  EXPECT_EQ(Dump(f.Fold("Qty >= 2.0").get()), "(7 Qty 2)");
  EXPECT_FALSE(f.Fold("Small = 100000")->Right->Truncated);

  const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
  // A mix of constants outside the 16-bit range, exactly on its bounds, inside it, with a
  // fraction, and whole but too large (40000.0).
  const char* constants[] = {"100000", "-100000", "32767", "-32768", "5", "2.5", "-0.5", "40000.0"};
  // Both bounds of the type, and neighbours of the fractions: 2 and 3 around 2.5, -1 and 0 around
  // -0.5. Small = 2 shows why: 2 >= 2.5 is false, but with the constant cut to 2 it would be true.
  const int16_t values[] = {-32768, -1, 0, 2, 3, 5, 32767};
  for (const char* op : ops) {
    for (const char* constant : constants) {
      std::string text = std::string("Small ") + op + " " + constant;
      auto tree = Parse(text);
      f.columns.TypeColumns(tree.get());
      ExpressionPtr folded(FoldConstantSubtrees(tree.get(), f.settings));
      for (int16_t v : values) {
        SCOPED_TRACE(text + " with Small = " + std::to_string(v));
        // Both trees read the column afresh when evaluated, so one pair of trees serves all the
        // values.
        f.columns.columns["Small"].bytes = I16(v);
        EvaluateExpression(*tree, nullptr, nullptr, &f.columns, 0);
        EvaluateExpression(*folded, nullptr, nullptr, &f.columns, 0);
        // The answer is the 16-bit boolean that evaluation leaves in the root node.
        EXPECT_EQ(GetU16(tree->Value()), GetU16(folded->Value()));
      }
    }
  }
}

// Lists and ranges are folded with the tested value as their type node too.
TEST(ConstantFolding, NarrowingInListsAndRangesKeepsAnswers) {
  Fixture f;
  // The list is not narrowed as a whole: 1 fits and becomes a smallint, 100000 does not and stays
  // an integer.
  EXPECT_EQ(Dump(f.Fold("Small IN (1, 100000)").get()), "(29 Small S1 100000)");
  const char* texts[] = {"Small IN (1, 100000)", "Small NOT IN (32767, 40000)", "Small BETWEEN -100000 AND 100000",
                         "Small BETWEEN 2.5 AND 3.5", "Small NOT BETWEEN 0.5 AND 32767"};
  // The bounds catch a cut constant: if 100000 became 32767, a Small of 32767 would be found in
  // the first list. Likewise 0 lies outside 0.5 to 32767, but would lie inside if 0.5 became 0.
  const int16_t values[] = {-32768, 0, 1, 3, 32767};
  for (const char* text : texts) {
    auto tree = Parse(text);
    f.columns.TypeColumns(tree.get());
    ExpressionPtr folded(FoldConstantSubtrees(tree.get(), f.settings));
    for (int16_t v : values) {
      SCOPED_TRACE(std::string(text) + " with Small = " + std::to_string(v));
      f.columns.columns["Small"].bytes = I16(v);
      EvaluateExpression(*tree, nullptr, nullptr, &f.columns, 0);
      EvaluateExpression(*folded, nullptr, nullptr, &f.columns, 0);
      EXPECT_EQ(GetU16(tree->Value()), GetU16(folded->Value()));
    }
  }
}

// A timestamp with a time of day compared with a date keeps its time.
TEST(ConstantFolding, TimestampAgainstDateKeepsItsTime) {
  Fixture f;
  const int32_t day = 738000;
  for (double msecs : {0.0, 3600000.0}) {
    const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
    for (const char* op : ops) {
      // The literal 0 merely provides a constant node, whose type, size and bytes are replaced
      // below by those of a timestamp.
      auto tree = Parse(std::string("Day ") + op + " 0");
      f.columns.TypeColumns(tree.get());
      TExpToken* stamp = tree->Right;
      stamp->DataType = dtTimeStamp;
      stamp->SetValueSize(8);
      PutF64(stamp->Value(), double(day) * 86400000.0 + msecs);
      ExpressionPtr folded(FoldConstantSubtrees(tree.get(), f.settings));
      // A timestamp at midnight is exactly a date and may be narrowed. One hour later it may not:
      // with Day on the same day, Day < stamp is true, but it would be false once the hour was
      // lost.
      EXPECT_EQ(folded->Right->DataType, msecs == 0 ? dtDate : dtTimeStamp);
      for (int32_t d : {day - 1, day, day + 1}) {
        SCOPED_TRACE(std::string(op) + " day " + std::to_string(d) + " msecs " + std::to_string(msecs));
        f.columns.columns["Day"].bytes = I32(d);
        EvaluateExpression(*tree, nullptr, nullptr, &f.columns, 0);
        EvaluateExpression(*folded, nullptr, nullptr, &f.columns, 0);
        EXPECT_EQ(GetU16(tree->Value()), GetU16(folded->Value()));
      }
    }
  }
}

TEST(ConstantFolding, EvaluateToConstantConvertsToTheTypeNode) {
  Fixture f;
  auto tree = Parse("Small = 100000");
  f.columns.TypeColumns(tree.get());
  // The first argument only gives the type, here the smallint column; the second is the value to
  // work out.
  ExpressionPtr constant(EvaluateToConstant(tree->Left, tree->Right, f.settings));
  EXPECT_EQ(constant->Kind, ekConstant);
  EXPECT_EQ(constant->DataType, dtSmallInt);
  // The constant points back into the input tree, so that tree has to live as long as the link is
  // used. It is declared first and therefore destroyed last.
  EXPECT_EQ(constant->OuterValue, tree->Right);
  EXPECT_TRUE(constant->Truncated);  // a caller that wants the cut value is told of it
  EXPECT_EQ(GetI16(constant->Value()), 32767);
}

TEST(TreeRewrite, ComparisonsTurnRound) {
  auto tree = Parse("5 < a");
  ReverseComparison(tree.get());
  // The leading 5 is the code of >, the last one is the constant. Swapping the operands alone
  // would change the meaning, so < becomes > along with it.
  EXPECT_EQ(Dump(tree.get()), "(5 a 5)");
  struct Case {
    uint8_t op, mirrored;
  };
  for (Case c : std::vector<Case>{{opGreater, opLess},
                                  {opLess, opGreater},
                                  {opGreaterEqual, opLessEqual},
                                  {opLessEqual, opGreaterEqual},
                                  {opEqual, opEqual},
                                  {opNotEqual, opNotEqual},
                                  {opAnd, opAnd}}) {
    // A bare node without operands is enough, as mirroring touches the operator. Equality reads
    // the same both ways, and AND, which is no comparison, stays.
    TExpToken node;
    node.Op = c.op;
    MirrorComparison(&node);
    EXPECT_EQ(node.Op, c.mirrored);
  }
}

TEST(TreeRewrite, ExchangeSubtreesAndAppend) {
  auto tree = Parse("(a + b) * (c - d)");
  TExpToken* plus = tree->Left;
  TExpToken* minus = tree->Right;
  // An exchange finds the places to change through the Parent links, so the test sets them by hand
  // for the two levels it moves nodes in.
  plus->Parent = minus->Parent = tree.get();
  plus->Left->Parent = plus->Right->Parent = plus;
  minus->Left->Parent = minus->Right->Parent = minus;
  ExchangeSubtrees(plus, minus);  // two children of one node stay where they are
  EXPECT_EQ(Dump(tree.get()), "(19 (17 a b) (18 c d))");
  TExpToken* a = plus->Left;
  TExpToken* d = minus->Right;
  // The pointers follow the nodes, not the places: afterwards a hangs below the minus and d below
  // the plus.
  ExchangeSubtrees(a, d);
  EXPECT_EQ(Dump(tree.get()), "(19 (17 d b) (18 c a))");
  EXPECT_EQ(a->Parent, minus);
  EXPECT_EQ(d->Parent, plus);
  // A second exchange of a moved subtree goes through its new parent.
  ExchangeSubtrees(a, plus->Right);
  EXPECT_EQ(Dump(tree.get()), "(19 (17 d a) (18 c b))");
  // A subtree and a part of it stay as they are.
  ExchangeSubtrees(plus, a);
  // Exchanging a node with its own descendant would hang the plus below itself, so the tree has to
  // come out unchanged.
  EXPECT_EQ(Dump(tree.get()), "(19 (17 d a) (18 c b))");

  TExpToken* conditions = nullptr;
  // The tree is released because the condition list takes it over. With an empty list the
  // condition itself becomes the root, without an AND around it.
  AppendAndCondition(conditions, Parse("a = 1").release());
  EXPECT_EQ(Dump(conditions), "(3 a 1)");
  // The caller's pointer now leads to a new AND node with the old root on its left and the added
  // condition on its right.
  AppendAndCondition(conditions, Parse("b = 2").release());
  EXPECT_EQ(Dump(conditions), "(10 (3 a 1) (3 b 2))");
  EXPECT_EQ(conditions->Text, "AND");
  EXPECT_EQ(conditions->DataType, dtBoolean);
  // The list is held by a raw pointer, so it is freed by hand.
  FreeExpression(conditions);
}

TEST(TreeRewrite, Predicates) {
  struct Case {
    const char* text;
    bool column, constant, not_op, text_search, aggregate, outside;
  };
  // COUNT(*) counts as a column reference, but not as one outside an aggregate. A column outside
  // is reported for SUM(a) + b because of b, and not for SUM(a) > 1. A NOT below a unary minus is
  // not reported, while one in an argument of IF is.
  for (const Case& c : std::vector<Case>{
           {"1 + 2", false, true, false, false, false, false},
           {"a = 1", true, true, false, false, false, true},
           {"NOT a", true, false, true, false, false, true},
           {"-(NOT a)", true, false, false, false, false, true},
           {"TEXTSEARCH('x' IN a)", true, true, false, true, false, true},
           {"SUM(a) > 1", true, true, false, false, true, false},
           {"SUM(a) + b", true, false, false, false, true, true},
           {"COUNT(*)", true, false, false, false, true, false},
           {"IF(NOT y, 1, 2)", true, true, true, false, false, true},
       }) {
    SCOPED_TRACE(c.text);
    auto tree = Parse(c.text);
    EXPECT_EQ(ReferencesColumn(tree.get()), c.column);
    EXPECT_EQ(ContainsConstant(tree.get()), c.constant);
    EXPECT_EQ(ContainsNotOperator(tree.get()), c.not_op);
    EXPECT_EQ(ContainsTextSearch(tree.get()), c.text_search);
    EXPECT_EQ(ContainsAggregate(tree.get()), c.aggregate);
    EXPECT_EQ(HasColumnOutsideAggregate(tree.get()), c.outside);
  }
  auto tree = Parse("1 + UPPER(b) = c");
  // The search goes from left to right and into function arguments, so b inside UPPER comes before
  // c.
  EXPECT_EQ(FindFirstColumn(tree.get())->Name, "b");
  EXPECT_EQ(FindFirstColumn(static_cast<TExpToken*>(nullptr)), nullptr);
  EXPECT_TRUE(IsCaseFunctionOfColumn(tree->Left->Right));
  auto of_constant = Parse("LOWER('x')");
  // The first test looks at the function alone; the second also wants a column as its argument,
  // which 'x' is not.
  EXPECT_TRUE(IsCaseFunction(of_constant.get()));
  EXPECT_FALSE(IsCaseFunctionOfColumn(of_constant.get()));
}

TEST(TreeRewrite, TrailingWildcardPatterns) {
  struct Case {
    const char* text;
    int escape;
    bool qualifies;
  };
  for (const Case& c : std::vector<Case>{{"", -1, false},
                                         {"*", -1, true},
                                         {"***", -1, true},
                                         {"ab*", -1, true},
                                         {"ab**", -1, true},
                                         {"*ab*", -1, false},
                                         {"a*b*", -1, false},
                                         {"ab", -1, false},
                                         {"ab\\*", '\\', false},
                                         {"a\\*b*", '\\', true},
                                         {"a\\*b*", -1, false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsTrailingWildcardPattern(c.text, '*', c.escape), c.qualifies);
  }
}

TEST(ExpressionText, WrittenFormsOfTheNodes) {
  struct Case {
    const char* text;
    const char* sql;
  };
  // Several spellings share one written form: FROM and FOR become commas, ALLTRIM becomes
  // TRIM(BOTH ' ',...), and CASE x WHEN 1 becomes a search for x = 1 with ELSE NULL added.
  // Parentheses stay where the tree needs them, since a - (b - c) is not a - b - c.
  for (const Case& c : std::vector<Case>{
           {"x BETWEEN 1 AND 5", "x BETWEEN 1 AND 5"},
           {"x IN (1, 2)", "x IN (1 , 2)"},
           {"EXTRACT(YEAR FROM d)", "EXTRACT(YEAR,d)"},
           {"SUBSTRING(a FROM 2 FOR 3)", "SUBSTRING(a,2,3)"},
           {"a LIKE 'x%' ESCAPE '!'", "a LIKE 'x%' ESCAPE '!'"},
           {"NOT a = 1", "NOT a = 1"},
           {"(a OR b) AND c", "(a OR b) AND c"},
           {"a - (b - c)", "a - (b - c)"},
           {"-(a + b)", "-(a + b)"},
           {"ALLTRIM(a)", "TRIM(BOTH ' ',a)"},
           {"CASE x WHEN 1 THEN 'a' END", "CASE WHEN x = 1 THEN 'a' ELSE NULL END"},
           {"CAST(a AS CHAR(10))", "CAST(a,CHAR(10))"},
           {"a || b", "a || b"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExpressionToText(Parse(c.text).get()), c.sql);
  }
  EXPECT_EQ(ExpressionToText(nullptr), "");
}

// Every form the grammar knows, written out and read back.
TEST(ExpressionText, ReadsBackAsAnEqualTree) {
  // The trees are compared, not the texts, because the written form may differ from the input, as
  // ALLTRIM(a) does.
  const char* texts[] = {
      "a<>b",
      "a < > b",
      "a >< b",
      "a <= b",
      "a >= b",
      "a < b",
      "a > b",
      "a OR b AND c",
      "(a OR b) AND (c OR d)",
      "NOT (a OR b)",
      "NOT a = 1 AND b",
      "a + b * c - d",
      "(a + b) * (c - d)",
      "a - (b - c)",
      "a / (b * c)",
      "a MOD (b MOD c)",
      "a || 'x' || b",
      "-a * 2",
      "+a",
      "-(a + b)",
      "-ABS(a)",
      "x BETWEEN 1 AND 5",
      "x NOT BETWEEN 1 + 1 AND 5",
      "x LIKE 'a%'",
      "x NOT LIKE 'a!%%' ESCAPE '!'",
      "x IN (1, 2, 3)",
      "x NOT IN ('a')",
      "x IS NULL",
      "x IS NOT NULL",
      "(a = 1) = (b = 2)",
      "(a = b) IS NULL",
      "(x LIKE 'a') = TRUE",
      "'It''s'",
      "#65",
      "1e5",
      ".5",
      "2147483648",
      "TRUE",
      "FALSE",
      "NULL",
      "[My Col] = \"Other\"",
      "t.col = ?",
      "t.*",
      "COUNT(*)",
      "SUM(a) + MAX(b) / AVG(c)",
      "UPPER(a) = LCASE(b)",
      "LEFT(a FOR 2)",
      "RIGHT(a, 2)",
      "REPEAT(a FOR 3)",
      "CONCAT(a WITH b)",
      "LENGTH(a)",
      "SUBSTRING(a FROM 2 FOR 3)",
      "SUBSTRING(a, 2)",
      "REPLACE(a WITH b IN c)",
      "POS(a IN b)",
      "OCCURS(a IN b)",
      "CAST(a AS INTEGER)",
      "CAST(a AS CHAR(10))",
      "CAST(a AS DECIMAL(10,2))",
      "CAST(a AS DECIMAL)",
      "CAST(a AS MEMO)",
      "CAST(a AS INT IDENTITY)",
      "TRIM(BOTH ' ' FROM a)",
      "TRIM(LEADING 'x', a)",
      "ALLTRIM(a)",
      "LTRIM(a)",
      "RTRIM(a || b)",
      "EXTRACT(YEAR FROM d)",
      "EXTRACT(MSECOND, d)",
      "YEARSFROMMSECS(a)",
      "MSECSFROMMSECS(a)",
      "ABS(a - 1)",
      "ROUND(a TO 2)",
      "ROUND(a)",
      "MOD(a, 2)",
      "ATAN2(a, b)",
      "CEIL(a)",
      "FLOOR(a)",
      "LOG10(a)",
      "PI",
      "PI()",
      "POWER(a TO 2)",
      "RAND",
      "RAND(RANGE 5)",
      "SIGN(a)",
      "TRUNC(a, 1)",
      "IF(a = 1 THEN 'x' ELSE 'y')",
      "IF(a LIKE 'x%' OR b, 1, 2)",
      "IFNULL(a THEN 1 ELSE 2)",
      "NULLIF(a, 1)",
      "COALESCE(a, b, 1)",
      "TEXTSEARCH('x' IN a)",
      "TEXTOCCURS('x', a)",
      "LASTAUTOINC(items)",
      "IDENT_CURRENT(items)",
      "CURRENT_DATE",
      "CURRENT_TIME()",
      "CURRENT_TIMESTAMP",
      "CURRENT_GUID",
      "CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END",
      "CASE WHEN a > 1 THEN 2 ELSE 3 END",
      "UPPER(a + b)",
      "LENGTH((a = b))",
      "a = 1 AND b = 2 AND c = 3 OR d = 4",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto tree = Parse(text);
    std::string sql = ExpressionToText(tree.get());
    // Added to the first trace, so a failure shows both the input and the text written from it.
    SCOPED_TRACE(sql);
    // Declared outside the macro, which runs its statement in a block of its own. A text that does
    // not parse ends the test there, as no second tree exists to compare.
    ExpressionPtr again;
    ASSERT_NO_THROW(again = Parse(sql));
    EXPECT_TRUE(ExpressionsEqual(tree.get(), again.get())) << Dump(tree.get()) << " vs " << Dump(again.get());
  }
}

}  // namespace
}  // namespace kvdb

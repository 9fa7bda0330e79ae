// The evaluator's seams and limits: column reads and short-circuits, the
// statement seam for sub-queries and table functions, custom functions
// through the engine's table, the depth limit, and the verifier's rewriting of
// bare conditions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/expr/operators.h"
#include "tests/engine/expr/expr_test_columns.h"
#include "tests/engine/expr/parser_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb::test {
namespace {
// The digits in Text are what an error message quotes, as in "instead found 4". The value size is
// set before SetInt32, so there are four bytes to hold the number. The caller takes over the raw
// pointer, either in an ExpressionPtr or by hanging it in a tree.
TExpToken* Constant(int32_t v) {
  auto* n = new TExpToken();
  n->Kind = ekConstant;
  n->Text = std::to_string(v);
  n->DataType = dtInteger;
  n->SetValueSize(4);
  n->SetInt32(v);
  return n;
}

// Text carries the quotes because messages show a literal as it was written, for example 'x'. The
// NULL flag is set after the string value, and an empty text counts as NULL here.
TExpToken* TextConstant(const std::string& text) {
  auto* n = new TExpToken();
  n->Kind = ekConstant;
  n->Text = "'" + text + "'";
  n->SetStringValue(text);
  n->IsNull = text.empty();
  return n;
}

// Only the name is set. Type and field number stay open for the verifier to fill from its column
// resolver, so a test that evaluates without verifying may have to set FieldNo by hand.
TExpToken* Column(const std::string& name) {
  auto* n = new TExpToken();
  n->Kind = ekColumn;
  n->Name = name;
  n->Text = name;
  return n;
}

class EvaluatorTest : public ::testing::Test {
 protected:
  // The three texts differ in how they treat blanks: Name has blanks to trim, Blank has nothing
  // else, and Code is fixed length and must keep them. Name is added first, which matches the
  // FieldNo 1 that the table function test writes into its nodes.
  void SetUp() override {
    columns_.AddText("Name", 21, "Lamp  ");
    columns_.AddText("Blank", 21, "   ");
    columns_.AddText("Code", 11, "ab  ", dstFixedChar);
    columns_.Add("Qty", dtInteger, 0, 4).value.SetInt32(3);
    columns_.Add("Active", dtBoolean, 0, 2).value.SetUInt16(1);
    columns_.Add("Missing", dtBoolean, 0, 2).value.IsNull = true;
  }
  // Its reads counter is how the tests see a short-circuit. It keeps counting across runs, so a
  // test sets it back to 0 before each new expression it wants to measure.
  MemoryColumns columns_;
};

TEST_F(EvaluatorTest, AndOrSkipTheRightOperandWhenTheLeftDecides) {
  // Missing is a NULL Boolean, yet the AND ends as False and not as NULL, and it does so on the
  // left operand alone. Had the right side been evaluated too, the counter would show 2.
  Outcome a = RunFilter(columns_, "Missing AND Qty = 3");
  ASSERT_FALSE(a.failed) << a.message;
  EXPECT_EQ(ValueText(*a.tree), "False");
  EXPECT_EQ(columns_.reads, 1);  // Qty never read
  columns_.reads = 0;
  Outcome o = RunFilter(columns_, "Active OR Qty = 3", true);
  ASSERT_FALSE(o.failed) << o.message;
  EXPECT_EQ(ValueText(*o.tree), "True");
  EXPECT_EQ(columns_.reads, 1);
  columns_.reads = 0;
  // The probe Qty costs the single read and gives 3. The literal 3 matches at once, so neither of
  // the two Qty entries behind it is touched; a walk through the whole list would count 3 reads.
  Outcome in = RunFilter(columns_, "Qty IN (3, Qty, Qty)");
  EXPECT_EQ(ValueText(*in.tree), "True");
  EXPECT_EQ(columns_.reads, 1);  // the list stops at the first match
}

TEST_F(EvaluatorTest, AColumnWithoutASourceIsAnInternalError) {
  ExpressionPtr tree(Column("Qty"));
  try {
    // The fourth argument is the column source, passed as null here. With no context given, the
    // error carries the SQL parse code, and its position is 0, 0 because the node built by hand
    // was given no line or column.
    EvaluateExpression(*tree, nullptr, nullptr, nullptr, 0);
    FAIL() << "no error";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_SQLPARSE);
    EXPECT_EQ(e.Context().args.message, "Internal error: Column \"Qty\" specified illegally");
    EXPECT_EQ(e.Context().args.line, 0u);
    EXPECT_EQ(e.Context().args.column, 0u);
  }
}

TEST_F(EvaluatorTest, DeepTreesAreRefusedWithAnEngineError) {
  // Built by hand: deeper than any parser would hand over.
  TExpToken* tree = Constant(1);
  // The loop wraps the constant in 50 negations more than the limit of 1000, so the evaluator has
  // to give up on the way down, before it reaches the value at the bottom.
  for (int i = 0; i < kMaxExpressionDepth + 50; ++i) {
    auto* neg = new TExpToken();
    neg->Kind = ekUnary;
    neg->Op = opNegate;
    neg->Text = "-";
    neg->Line = 1;
    neg->Column = 1;
    neg->DataType = dtInteger;
    neg->SetValueSize(4);
    neg->Left = tree;
    tree = neg;
  }
  ExpressionPtr owner(tree);
  // The context supplies what the error reports: its code, the table name and the words after
  // "deep in". The assertions below check that each of the three arrives in the exception.
  EvaluationContext context;
  context.error_code = KVDB_INVALIDFILTER;
  context.table_name = "items";
  context.context_name = "filter expression";
  try {
    EvaluateExpression(*owner, context);
    FAIL() << "no error";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_INVALIDFILTER);
    EXPECT_EQ(e.Context().args.message, "Expression nested more than 1000 levels deep in filter expression");
    EXPECT_EQ(e.Context().args.table, "items");
  }
  // The depth counter lives in the context and is raised on the way down. It must return to 0 even
  // when an exception leaves the recursion, or a reused context would reach the limit too early.
  EXPECT_EQ(context.depth, 0);  // unwound
  TExpressionVerifier verifier;
  EXPECT_THROW(verifier.Verify(*owner, false, true), EKVDBEngineError);
  // Just below the limit evaluates.
  TExpToken* ok = Constant(5);
  // 999 negations plus the constant make exactly 1000 levels, the deepest tree still accepted. The
  // odd number of sign changes turns 5 into -5. These nodes are given no type or size, and the
  // result still reads as an integer.
  for (int i = 0; i < kMaxExpressionDepth - 1; ++i) {
    auto* neg = new TExpToken();
    neg->Kind = ekUnary;
    neg->Op = opNegate;
    neg->Left = ok;
    ok = neg;
  }
  ExpressionPtr fine(ok);
  EvaluateExpression(*fine, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(fine->GetInt32(), -5);  // 999 negations
}

// The statement seam: sub-queries and the table functions.
class FakeStatement : public ExpressionStatement {
 public:
  bool SubQueryContains(const TExpToken& probe, bool& contains) override {
    ++sub_queries;
    // The evaluator hands over the IN node itself as the probe, so its Op tells the statement
    // which form was asked for. Recording it lets the test check that both forms arrive unchanged.
    seen_op = probe.Op;
    // The answer says only whether the value is in the sub-query's result, for both operators.
    // Turning it round for NOT IN is the evaluator's work.
    contains = answer;
    return true;
  }
  // The return value tells the evaluator whether result was filled in. False means this statement
  // has no answer for the function, which is a different thing from an answer of 0.
  bool TableFunction(const TExpToken& call, TExpToken& result) override {
    if (call.Op == opLastAutoInc) {
      result.SetInt32(42);
      return true;
    }
    if (call.Op == opTextSearch) {
      // Only the first argument, the text searched for, is looked at. The column is ignored, so a
      // 1 proves that the call came through the statement and not that any row was searched.
      result.SetUInt16(call.GetArgument(0)->ValueText() == "lamp" ? 1 : 0);
      return true;
    }
    return false;
  }
  bool answer = true;
  int sub_queries = 0;
  uint8_t seen_op = 0;
};

TEST_F(EvaluatorTest, SubQueriesAndTableFunctionsGoThroughTheStatement) {
  FakeStatement statement;
  // The fake keeps answering true for both rounds, so IN must give 1 and NOT IN must give 0. The
  // same constant answer with opposite results shows where the negation happens.
  for (uint8_t op : {opInSubQuery, opNotInSubQuery}) {
    auto* in = new TExpToken();
    ExpressionPtr tree(in);
    in->Kind = ekExtended;
    in->Op = op;
    in->DataType = dtBoolean;
    in->SetValueSize(2);
    in->Arguments.push_back(Constant(3));
    // The second argument is a nameless column node that serves only to carry the SubQuery
    // pointer. The evaluator finds the statement there and not in the context.
    TExpToken* holder = Column("");
    holder->SubQuery = &statement;
    in->Arguments.push_back(holder);
    EvaluateExpression(*tree, nullptr, nullptr, &columns_, 0);
    EXPECT_EQ(tree->GetUInt16(), op == opInSubQuery ? 1 : 0);
    EXPECT_EQ(statement.seen_op, op);
    holder->SubQuery = nullptr;  // no statement: an engine error, not a guess
    EXPECT_THROW(EvaluateExpression(*tree, nullptr, nullptr, &columns_, 0), EKVDBEngineError);
  }
  // One call for each operator. The two evaluations with a null SubQuery threw before they reached
  // the statement, so they add nothing to the count.
  EXPECT_EQ(statement.sub_queries, 2);

  auto make_call = [](uint8_t op, uint8_t type, std::vector<TExpToken*> args) {
    auto* call = new TExpToken();
    call->Kind = ekFunction;
    call->Op = op;
    call->DataType = type;
    call->SetValueSize(type == dtBoolean ? 2 : 4);
    call->Arguments = std::move(args);
    return call;
  };
  ExpressionPtr last(make_call(opLastAutoInc, dtInteger, {TextConstant("items")}));
  EvaluationContext context;
  // A table function can find its statement in two ways: through the owner of the context, as
  // here, or through SubQuery on the call node, as the text search below does.
  context.owner = &statement;
  EvaluateExpression(*last, context);
  EXPECT_EQ(last->GetInt32(), 42);
  // The same node still holds 42 from the run before. Getting 0 shows that the evaluator
  // overwrites the old result when there is no statement, and does not leave it standing.
  EvaluateExpression(*last, nullptr, nullptr, nullptr, 0);  // no statement: 0
  EXPECT_EQ(last->GetInt32(), 0);

  ExpressionPtr search(make_call(opTextSearch, dtBoolean, {TextConstant("lamp"), Column("Name")}));
  search->GetArgument(1)->FieldNo = 1;
  search->SubQuery = &statement;
  EvaluateExpression(*search, nullptr, nullptr, &columns_, 0);
  EXPECT_EQ(search->GetUInt16(), 1);
  search->SubQuery = nullptr;
  EvaluateExpression(*search, nullptr, nullptr, &columns_, 0);
  EXPECT_EQ(search->GetUInt16(), 0);  // without a source: False
  ExpressionPtr occurs(make_call(opTextOccurs, dtWord, {TextConstant("lamp"), Column("Name")}));
  occurs->GetArgument(1)->FieldNo = 1;
  EvaluateExpression(*occurs, nullptr, nullptr, &columns_, 0);
  EXPECT_EQ(occurs->GetInt32(), 0);
}

// Custom functions through the engine's table and hook.
class CustomFunctions : public EvaluatorTest {
 protected:
  // The base columns are set up first. The engine is shared with other tests, so whatever is
  // installed here has to be taken out again in TearDown.
  void SetUp() override {
    EvaluatorTest::SetUp();
    engine_ = GetEngine();
    engine_->SetFunctionListHandler([](std::vector<CustomFunctionEntry>& table, size_t) {
      CustomFunctionEntry twice;
      twice.name = "Twice";
      twice.result_type = dtInteger;
      twice.param_count = 1;
      twice.param_types[0] = dtInteger;
      table.push_back(twice);
      CustomFunctionEntry echo;
      echo.name = "Echo";
      echo.result_type = dtString;
      echo.param_count = 2;
      echo.param_types[0] = dtString;
      echo.param_types[1] = dtString;
      table.push_back(echo);
    });
    // The handler only describes the functions; this call is what runs it and fills the engine's
    // table. It must come after SetFunctionListHandler, or Twice and Echo would be unknown to the
    // evaluator.
    engine_->LoadFunctionList();
    // The hook captures the fixture and writes into its members, so it must not outlive the test.
    // Names and flags are cleared on each call and describe the last one, while calls keeps
    // growing.
    engine_->SetOnCustomFunction([this](const CustomFunctionCall& call, std::vector<uint8_t>& result) {
      calls.push_back(std::string(call.name));
      names.clear();
      not_null.clear();
      for (const CustomParamDescriptor& p : call.params) {
        names.push_back(p.name);
        // Every parameter starts at its offset with a byte that is 0 for NULL, and the value
        // follows it. The first parameter starts at offset 0, which is why the code below reads
        // its flag at 0 and its value from 1.
        not_null.push_back(call.param_record[p.offset]);
      }
      if (call.name == "TWICE") {
        if (!call.param_record[0]) return false;  // NULL in, no result
        int32_t v = GetI32(call.param_record + 1);
        // Throwing on a negative number lets a test see what becomes of an exception inside a
        // custom function: the evaluator turns it into a NULL result and lets nothing escape.
        if (v < 0) throw std::runtime_error("negative");
        result.resize(4);
        PutI32(result.data(), v * 2);
        return true;
      }
      // A memo has its length in bytes 1 to 4 and the place of its text in bytes 5 to 8, counted
      // from the start of the record. The text has to be copied by length, without looking for an
      // end mark.
      if (call.params[0].data_type == dtBlob) {  // a memo: length and offset of its bytes
        uint32_t length = GetU32(call.param_record + 1);
        uint32_t at = GetU32(call.param_record + 5);
        std::string memo(reinterpret_cast<const char*>(call.param_record + at), length);
        result.assign(memo.begin(), memo.end());
        result.push_back(0);
        return true;
      }
      // A short text lies in the record itself and ends with a zero byte, so it can be read as a C
      // string. Echo returns only its first argument; the second is there for its NULL flag.
      std::string joined(reinterpret_cast<const char*>(call.param_record + 1));
      result.assign(joined.begin(), joined.end());
      // A string result is handed back with its closing zero byte, just as the integer result
      // above is handed back as four raw bytes.
      result.push_back(0);
      return true;
    });
  }
  void TearDown() override {
    // The hook goes first because it points into this fixture. Then the handler is removed and the
    // list loaded once more, so that the two test functions do not stay in the table for later
    // tests.
    engine_->SetOnCustomFunction(nullptr);
    engine_->SetFunctionListHandler(nullptr);
    engine_->LoadFunctionList();
  }
  // Text holds the function's name, and its case does not matter: "twice" finds the entry "Twice".
  // Strings get room for 100 bytes, so a test that expects a longer answer must raise the value
  // size itself.
  TExpToken* Call(const std::string& name, uint8_t type, std::vector<TExpToken*> args) {
    auto* call = new TExpToken();
    call->Kind = ekFunction;
    call->Op = opCustomFunction;
    call->Text = name;
    call->DataType = type;
    call->SetValueSize(type == dtString ? 100 : 4);
    call->Arguments = std::move(args);
    return call;
  }
  TDataEngine* engine_ = nullptr;
  std::vector<std::string> calls, names;
  std::vector<uint8_t> not_null;
};

TEST_F(CustomFunctions, ArgumentsTravelNamedAndTheAnswerBecomesTheValue) {
  ExpressionPtr tree(Call("twice", dtInteger, {Column("Qty")}));
  TExpressionVerifier verifier;
  verifier.SetColumnResolver(&columns_);
  verifier.Verify(*tree, false, true);
  EvaluateExpression(*tree, nullptr, nullptr, &columns_, 0);
  EXPECT_FALSE(tree->IsNull);
  // Qty is 3, so the hook gets 3 and answers 6. The verifier has run first with the columns as
  // resolver, which is how the column node gets its type for the parameter.
  EXPECT_EQ(tree->GetInt32(), 6);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "TWICE");   // the name in upper case
  EXPECT_EQ(names[0], "_Qty_1");  // a column: table part, name, position
  // The table part was empty in the first call, hence the leading underscore. The tree is
  // evaluated again without being verified again, so the parameter name must be built at each
  // evaluation.
  columns_.table_name = "items";
  EvaluateExpression(*tree, nullptr, nullptr, &columns_, 0);
  EXPECT_EQ(names[0], "items_Qty_1");
  ExpressionPtr constant(Call("Twice", dtInteger, {Constant(-1)}));
  EvaluateExpression(*constant, nullptr, nullptr, nullptr, 0);
  EXPECT_TRUE(constant->IsNull);  // the function raised: NULL, no error
  EXPECT_EQ(names[0], "Param_1");
}

TEST_F(CustomFunctions, BlankTextsArriveAsNullAndFixedCharsKeepTheirBlanks) {
  ExpressionPtr tree(Call("ECHO", dtString, {Column("Name"), Column("Blank")}));
  TExpressionVerifier verifier;
  verifier.SetColumnResolver(&columns_);
  verifier.Verify(*tree, false, true);
  EvaluateExpression(*tree, nullptr, nullptr, &columns_, 0);
  EXPECT_EQ(tree->ValueText(), "Lamp");  // trailing blanks removed from the copy
  // "Blank" holds only blanks. Trimming leaves nothing, and an empty text travels as NULL, so its
  // flag is 0 while that of Name is 1.
  EXPECT_EQ(not_null, (std::vector<uint8_t>{1, 0}));
  ExpressionPtr fixed(Call("ECHO", dtString, {Column("Code"), TextConstant("")}));
  verifier.Verify(*fixed, false, true);
  EvaluateExpression(*fixed, nullptr, nullptr, &columns_, 0);
  EXPECT_EQ(fixed->ValueText(), "ab  ");
  EXPECT_EQ(not_null, (std::vector<uint8_t>{1, 0}));
}

TEST_F(CustomFunctions, LongTextsTravelAsMemosInsideTheRecord) {
  std::string long_text(700, 'k');
  long_text += "end";
  ExpressionPtr tree(Call("ECHO", dtString, {TextConstant(long_text), TextConstant("short")}));
  // The text has 700 + 3 = 703 characters, far above the 100 bytes that Call provides. Without the
  // larger size the answer could not come back whole and the comparison would fail.
  tree->SetValueSize(1000);
  EvaluateExpression(*tree, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(tree->ValueText(), long_text);
  EXPECT_EQ(names, (std::vector<std::string>{"Param_1", "Param_2"}));
  EXPECT_EQ(not_null, (std::vector<uint8_t>{1, 1}));
}

TEST_F(CustomFunctions, UnknownNamesLeaveTheNodeAndWrongArgumentsAreRefused) {
  ExpressionPtr tree(Call("Nothing", dtInteger, {Constant(1)}));
  // 77 is a mark to look for afterwards. A function that is missing from the table must neither
  // change the node's value nor reach the hook, and the empty calls list proves the second part.
  tree->SetInt32(77);
  EvaluateExpression(*tree, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(tree->GetInt32(), 77);
  EXPECT_TRUE(calls.empty());
  ExpressionPtr wrong(Call("Twice", dtInteger, {TextConstant("x")}));
  TExpressionVerifier verifier;
  try {
    verifier.Verify(*wrong, false, true);
    FAIL() << "no error";
  } catch (const EKVDBEngineError& e) {
    // The verifier refuses a text where the table asks for an Integer, before any call is made.
    // The message lists every numeric type and Boolean, so those are accepted. "filter expression"
    // is the verifier's wording when no context name is set.
    EXPECT_EQ(e.Context().args.message,
              "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD "
              "expression but instead found 'x' in filter expression");
  }
}

// Condition promotion rewrites the tree itself.
TEST_F(EvaluatorTest, BareConditionsBecomeComparisonsWithTrue) {
  // Each shape is the tree in prefix form after the rewriting. A bare integer such as Qty is
  // promoted like a Boolean, NOT has its operand rewritten and not itself, and an existing
  // comparison stays as it is.
  struct Case {
    const char* text;
    const char* shape;
  } cases[] = {
      {"Active", "(= Active TRUE)"},
      {"Qty", "(= Qty TRUE)"},
      {"NOT Active", "(NOT (= Active TRUE))"},
      {"Active AND Qty = 3", "(AND (= Active TRUE) (= Qty 3))"},
      {"Qty = 3", "(= Qty 3)"},
  };
  // A std::function is used because the lambda calls itself. Every unary node prints as NOT, which
  // is enough for these cases; a case with a minus sign would need its own branch.
  std::function<std::string(const TExpToken*)> shape = [&](const TExpToken* n) -> std::string {
    if (!n) return "nil";
    if (n->Kind == ekColumn) return n->Name;
    if (n->Kind == ekConstant) return n->Text;
    if (n->Kind == ekUnary) return "(NOT " + shape(n->Left) + ")";
    return "(" + std::string(n->Op == opAnd ? "AND" : n->Text) + " " + shape(n->Left) + " " + shape(n->Right) + ")";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome out = RunFilter(columns_, c.text, true);
    ASSERT_FALSE(out.failed) << out.message;
    EXPECT_EQ(shape(out.tree.get()), c.shape);
    // Rewriting puts a new comparison above the old node. The child's Parent has to be moved along
    // with Left, or code that walks upwards would end in the wrong place.
    if (out.tree->Left) {
      EXPECT_EQ(out.tree->Left->Parent, out.tree.get());
    }
  }
}

TEST(VerifierTexts, TypeAndKindLists) {
  using namespace type_sets;
  // NULL leads each type list, even the empty set. Two entries are joined by a plain comma, and
  // "or" appears from three entries on, whereas the kind lists below use it for two as well.
  EXPECT_EQ(TypeListText(kBool), "NULL, Boolean");
  EXPECT_EQ(TypeListText(kDateTime), "NULL, Date, Time, or Timestamp");
  EXPECT_EQ(TypeListText(kStrMemo), "NULL, FixedChar, GUID, String, Memo, or BLOB");
  EXPECT_EQ(TypeListText(kBlobAny), "NULL, Memo, Graphic, or BLOB");
  EXPECT_EQ(TypeListText(kEmpty), "NULL");
  EXPECT_EQ(KindListText({ekColumn}), "column name");
  EXPECT_EQ(KindListText({ekColumn, ekConstant}), "column name, or constant value");
  // The set is given with the function first, yet the text names it last. The wording follows a
  // fixed order of kinds and not the order in which the caller lists them.
  EXPECT_EQ(KindListText({ekFunction, ekUnary, ekBinary}), "unary operator, binary operator, or function name");
}

TEST(VerifierChecks, ColumnAndConstantRequirements) {
  TExpressionVerifier verifier;
  verifier.ErrorCode = KVDB_SQLPARSE;
  verifier.ContextName = "SQL statement";
  ExpressionPtr c(Constant(4));
  c->Line = 2;
  c->Column = 9;
  try {
    verifier.RequireColumnName(*c);
    FAIL() << "no error";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_SQLPARSE);
    EXPECT_EQ(e.Context().args.message, "Expected column name but instead found 4 in SQL statement");
    EXPECT_EQ(e.Context().args.line, 2u);
    EXPECT_EQ(e.Context().args.column, 9u);
  }
  EXPECT_NO_THROW(verifier.RequireConstantValue(*c));
  EXPECT_NO_THROW(verifier.RequireColumnOrConstant(*c));
  EXPECT_NO_THROW(verifier.RequireIntegerOperand(*c));
  EXPECT_THROW(verifier.RequireBlobOperand(*c), EKVDBEngineError);
  ExpressionPtr last(new TExpToken());
  last->Kind = ekFunction;
  last->Op = opLastAutoInc;
  last->Text = "LASTAUTOINC";
  last->Arguments.push_back(Column("items"));
  // The argument is typed as a string by hand, so its type gives no cause for complaint. What
  // remains wrong is its kind, a column where the table name must be a constant, and that is the
  // error expected.
  last->GetArgument(0)->DataType = dtString;
  try {
    verifier.Verify(*last, false, true);
    FAIL() << "no error";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.Context().args.message, "Expected constant value but instead found items in SQL statement");
  }
}

}  // namespace
}  // namespace kvdb::test

namespace kvdb::test {
namespace {
// Random expressions over every function and operator, with NULLs, extremes
// and odd counts: each ends in a value or an engine error, never a crash, a
// hang, an overrun or another exception.
std::string RandomExpression(std::mt19937_64& rng, int depth) {
  // The names among the leaves must match the columns that the stress test adds. The rest are
  // literals at the edges: integer limits, a huge float, a leap day, an empty text and NULL.
  static const char* kLeaves[] = {"S",          "E",           "I",
                                  "NI",         "SI",          "W",
                                  "L",          "F",           "C",
                                  "NC",         "D",           "T",
                                  "TS",         "B",           "NB",
                                  "MEMO",       "0",           "-1",
                                  "2147483647", "-2147483648", "9223372036854775807",
                                  "1.5",        "1e308",       "''",
                                  "'a'",        "' x '",       "'2024-02-29'",
                                  "'10:30'",    "NULL",        "TRUE"};
  static const char* kUnary[] = {"UPPER(%)",
                                 "LOWER(%)",
                                 "LENGTH(%)",
                                 "ABS(%)",
                                 "SIGN(%)",
                                 "ROUND(%)",
                                 "TRUNC(% TO 3)",
                                 "CEIL(%)",
                                 "FLOOR(%)",
                                 "SQRT(%)",
                                 "LOG(%)",
                                 "EXP(%)",
                                 "LTRIM(%)",
                                 "RTRIM(%)",
                                 "ALLTRIM(%)",
                                 "-%",
                                 "NOT %",
                                 "EXTRACT(YEAR FROM %)",
                                 "EXTRACT(WEEK FROM %)",
                                 "CAST(% AS VARCHAR(7))",
                                 "CAST(% AS INTEGER)",
                                 "CAST(% AS DECIMAL(20,4))",
                                 "CAST(% AS DATE)",
                                 "CAST(% AS BOOLEAN)",
                                 "YEARSFROMMSECS(%)",
                                 "MSECSFROMMSECS(%)",
                                 "% IS NULL"};
  static const char* kBinary[] = {"% + %",
                                  "% - %",
                                  "% * %",
                                  "% / %",
                                  "% MOD %",
                                  "% = %",
                                  "% <> %",
                                  "% < %",
                                  "% >= %",
                                  "% AND %",
                                  "% OR %",
                                  "LEFT(%, %)",
                                  "RIGHT(%, %)",
                                  "REPEAT(%, %)",
                                  "SUBSTRING(% FROM %)",
                                  "POS(% IN %)",
                                  "OCCURS(% IN %)",
                                  "CONCAT(%, %)",
                                  "MOD(%, %)",
                                  "POWER(%, %)",
                                  "ATAN2(%, %)",
                                  "COALESCE(%, %)",
                                  "NULLIF(%, %)",
                                  "% LIKE %",
                                  "% IN (%, 1)",
                                  "TRIM(BOTH % FROM %)",
                                  "IF(% THEN 1 ELSE 2)"};
  static const char* kTernary[] = {"REPLACE(% WITH % IN %)",    "IF(% THEN % ELSE %)",
                                   "IFNULL(% THEN % ELSE %)",   "% BETWEEN % AND %",
                                   "SUBSTRING(% FROM % FOR %)", "CASE WHEN % THEN % ELSE % END"};
  // Depth bounds the nesting, and a chance of one in four ends a branch early, so short and long
  // expressions both occur. A whole expression is a single leaf in a quarter of the rounds.
  if (depth <= 0 || rng() % 4 == 0) return kLeaves[rng() % std::size(kLeaves)];
  const char* shape;
  // The group is drawn first and the template second. Each of the 6 ternary shapes is therefore
  // drawn more often than each of the 27 unary ones, 1 in 18 against 1 in 81.
  switch (rng() % 3) {
    case 0: shape = kUnary[rng() % std::size(kUnary)]; break;
    case 1: shape = kBinary[rng() % std::size(kBinary)]; break;
    default: shape = kTernary[rng() % std::size(kTernary)]; break;
  }
  std::string out;
  for (const char* p = shape; *p; ++p) {
    // The parentheses keep each operand whole whatever operators surround it. "% * %" with a sum
    // on the left becomes "((I) + (F)) * (W)", not a product bound to F alone. A template cannot
    // contain a literal percent sign.
    if (*p == '%')
      out += "(" + RandomExpression(rng, depth - 1) + ")";
    else
      out += *p;
  }
  return out;
}

TEST(ExpressionStress, RandomExpressionsEndInAValueOrAnEngineError) {
  uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  MemoryColumns columns;
  // The columns hold limits of their types where that is likely to hurt: -32768, 65535, INT64_MIN
  // and the last millisecond of a day. E, NI, NC and NB bring NULL in as text, integer, decimal
  // and Boolean.
  columns.AddText("S", 21, "abc");
  columns.AddText("E", 21, nullptr);
  columns.AddText("MEMO", 30, "memo text");
  columns.Add("I", dtInteger, 0, 4).value.SetInt32(7);
  columns.Add("NI", dtInteger, 0, 4).value.IsNull = true;
  columns.Add("SI", dtSmallInt, 0, 2).value.SetInt16(-32768);
  columns.Add("W", dtWord, 0, 2).value.SetUInt16(65535);
  columns.Add("L", dtLargeInt, 0, 8).value.SetInt64(INT64_MIN);
  columns.Add("F", dtFloat, 0, 8).value.SetDouble(-1e300);
  // The bytes are written straight into the column's value. A currency number has four implied
  // decimals, so INT64_MAX stands for 922337203685477.5807, which the scale of 4 keeps in full.
  CurrencyToBcdBytes(INT64_MAX, 4, columns.Add("C", dtBcd, 0, 34, 4).value.data());
  columns.Add("NC", dtBcd, 0, 34, 2).value.IsNull = true;
  columns.Add("D", dtDate, 0, 4).value.SetInt32(1);
  columns.Add("T", dtTime, 0, 4).value.SetInt32(86399999);
  columns.Add("TS", dtTimeStamp, 0, 8).value.SetDouble(1e17);
  columns.Add("B", dtBoolean, 0, 2).value.SetUInt16(1);
  columns.Add("NB", dtBoolean, 0, 2).value.IsNull = true;
  long rounds = test::StressSize(100000, 3000);
  long values = 0;
  for (long i = 0; i < rounds; ++i) {
    std::string text = RandomExpression(rng, 4);
    SCOPED_TRACE(text);
    try {
      Outcome out = RunFilter(columns, text, rng() % 2 == 0);
      if (!out.failed) {
        ++values;
        // Evaluating a second time gives the same answer (nodes are reused).
        std::string first = ValueText(*out.tree);
        EvaluationContext context;
        context.columns = &columns;
        EvaluateExpression(*out.tree, context);
        ASSERT_EQ(ValueText(*out.tree), first);
      } else {
        ASSERT_TRUE(out.code == KVDB_INVALIDFILTER || out.code == KVDB_SQLPARSE) << out.code;
      }
    } catch (const EKVDBEngineError&) {
      // the second evaluation may raise what the first raised
    } catch (const std::exception& e) {
      FAIL() << "unexpected exception: " << e.what();
    }
  }
  // At least one round in twenty must end in a value, more than 150 out of 3000. Without this
  // bound the test could pass while every expression was refused and no operator ran.
  EXPECT_GT(values, rounds / 20);
}

}  // namespace
}  // namespace kvdb::test

namespace kvdb::test {
namespace {
// The prefix comparison constant folding makes: = and <> over at most
// CompareLength characters, optionally without regard to case.
TEST(PrefixComparison, ComparesALeadingPartWithItsNullRules) {
  // Length 3 compares "abcdef" with "abc" as equal, while length 0 sets no limit and compares
  // whole texts, so "abcd" differs from "abc". Two NULLs are equal, and NULL differs from any
  // text.
  struct Case {
    const char* left;
    const char* right;
    int length;
    bool ignore_case;
    uint8_t op;
    bool expected;
  } cases[] = {
      {"abcdef", "abc", 3, false, opEqual, true},     {"abcdef", "abd", 3, false, opEqual, false},
      {"ABCdef", "abc", 3, true, opEqual, true},      {"ABCdef", "abc", 3, false, opEqual, false},
      {"abc", "abc", 0, false, opEqual, true},        {"abcd", "abc", 0, false, opEqual, false},
      {"abcdef", "abc", 3, false, opNotEqual, false}, {nullptr, "abc", 3, false, opEqual, false},
      {nullptr, nullptr, 3, false, opEqual, true},    {nullptr, nullptr, 3, false, opNotEqual, false},
      {"abc", nullptr, 3, false, opNotEqual, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left ? c.left : "NULL") + " vs " + (c.right ? c.right : "NULL"));
    auto make = [](const char* text) {
      TExpToken* n = TextConstant(text ? text : "");
      // The flag is set from the pointer and replaces what TextConstant chose, so a null pointer
      // in the table is the one way to get a NULL operand.
      n->IsNull = text == nullptr;
      return n;
    };
    ExpressionPtr node(new TExpToken());
    node->Kind = ekPrefixCompare;
    node->Op = c.op;
    node->DataType = dtBoolean;
    node->SetValueSize(2);
    node->CompareLength = c.length;
    node->IgnoreCase = c.ignore_case;
    node->Left = make(c.left);
    node->Right = make(c.right);
    EvaluateExpression(*node, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(node->GetUInt16(), c.expected ? 1 : 0);
    // Even with NULL operands the answer is a plain True or False, unlike a comparison that passes
    // NULL on.
    EXPECT_FALSE(node->IsNull);
  }
}

TEST_F(EvaluatorTest, DecimalResultsKeepTheScaleOfTheirDecimalOperand) {
  MemoryColumns columns;
  // The first argument counts ten-thousandths: 15000 is 1.5 and 123456 is 12.3456. The second is
  // the scale to store, 2 for Price and 4 for Rate.
  CurrencyToBcdBytes(15000, 2, columns.Add("Price", dtBcd, 0, 34, 2).value.data());
  CurrencyToBcdBytes(123456, 4, columns.Add("Rate", dtBcd, 0, 34, 4).value.data());
  struct Case {
    const char* text;
    const char* value;
    int scale;
  } cases[] = {
      {"Price * 2", "3", 2},   {"2 * Price", "3", 2},    {"Price + Rate", "13.85", 2},   {"Rate + Price", "13.8456", 4},
      {"Price / 3", "0.5", 2}, {"-Rate", "-12.3456", 4}, {"Rate * Rate", "152.4138", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome out = RunFilter(columns, c.text);
    ASSERT_FALSE(out.failed) << out.message;
    EXPECT_EQ(ValueText(*out.tree), c.value);
    // The low six bits of the second BCD byte hold the scale. It is checked apart from the text
    // because "3" looks the same at any scale.
    EXPECT_EQ(out.tree->data()[1] & 0x3F, c.scale);
  }
}

}  // namespace
}  // namespace kvdb::test

namespace kvdb::test {
namespace {
// Aggregate calls (SQL only): the verifier's result types, and evaluation
// passing the argument's value through for the SQL engine to accumulate.
TEST(Aggregates, ResultTypesAndPassThrough) {
  MemoryColumns columns;
  columns.Add("SI", dtSmallInt, 0, 2).value.SetInt16(-3);
  columns.Add("I", dtInteger, 0, 4).value.SetInt32(7);
  columns.Add("AI", dtInteger, dstAutoInc, 4).value.SetInt32(5);
  columns.Add("F", dtFloat, 0, 8).value.SetDouble(1.5);
  columns.Add("D", dtDate, 0, 4).value.SetInt32(TextToDayNumber("2024-03-01"));
  columns.AddText("S", 21, "abc");
  struct Case {
    const char* text;
    uint8_t type;
    uint8_t sub;
    uint32_t size;
    const char* value;
  } cases[] = {
      {"SUM(SI)", dtInteger, 0, 4, "-3"},   {"SUM(I)", dtLargeInt, 0, 8, "7"},      {"RUNSUM(F)", dtFloat, 0, 8, "1.5"},
      {"SUM(NULL)", dtFloat, 0, 8, "NULL"}, {"AVG(D)", dtDate, 0, 4, "2024-03-01"}, {"COUNT(*)", dtInteger, 0, 4, "*"},
      {"COUNT(I)", dtInteger, 0, 4, "7"},   {"MIN(AI)", dtInteger, 0, 4, "5"},      {"MAX(S)", dtString, 0, 21, "abc"},
      {"STDDEV(I)", dtFloat, 0, 8, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParseOutcome parsed = TryParse(c.text, kSqlFlags, true);
    ASSERT_FALSE(parsed.failed) << parsed.message;
    TExpressionVerifier verifier;
    verifier.ErrorCode = KVDB_SQLPARSE;
    verifier.ContextName = "SQL statement";
    verifier.SetColumnResolver(&columns);
    verifier.Verify(*parsed.tree, false, true);
    EXPECT_EQ(parsed.tree->DataType, c.type);
    EXPECT_EQ(parsed.tree->SubType, c.sub);
    EXPECT_EQ(parsed.tree->Size, c.size);
    EvaluateExpression(*parsed.tree, nullptr, nullptr, &columns, 0);
    // The star marks COUNT(*), which has no argument whose value could be passed through. Only its
    // type, subtype and size are checked.
    if (std::string(c.value) != "*") {
      EXPECT_EQ(ValueText(*parsed.tree), c.value);
    }
  }
  // The parser accepts the call because it knows nothing of column types. The refusal has to come
  // from the verifier, once the resolver has told it that S is a text.
  ParseOutcome bad = TryParse("SUM(S)", kSqlFlags, true);
  ASSERT_FALSE(bad.failed);
  TExpressionVerifier verifier;
  verifier.SetColumnResolver(&columns);
  EXPECT_THROW(verifier.Verify(*bad.tree, false, true), EKVDBEngineError);
}

}  // namespace
}  // namespace kvdb::test

namespace kvdb::test {
namespace {

// Trees read from a client are untrusted: a missing operand or argument is an
// engine error in the verifier and the evaluator alike, never a crash.
TEST(MalformedTrees, MissingOperandsAndArgumentsAreEngineErrors) {
  auto node = [](uint8_t kind, uint8_t op) {
    auto* n = new TExpToken();
    n->Kind = kind;
    n->Op = op;
    n->Text = "x";
    return n;
  };
  std::vector<TExpToken*> trees;
  trees.push_back(node(ekUnary, opNegate));  // no operand
  TExpToken* half = node(ekBinary, opAdd);   // no right operand
  half->Left = Constant(1);
  trees.push_back(half);
  trees.push_back(node(ekFunction, opSubstring));  // no arguments
  TExpToken* gap = node(ekFunction, opCoalesce);   // an empty argument slot
  // Filling slot 1 leaves slot 0 empty, so the argument count looks right and only a check of the
  // slot itself finds the gap.
  gap->SetArgument(1, Constant(2));
  trees.push_back(gap);
  TExpToken* like = node(ekExtended, opLike);  // LIKE with one argument
  like->Arguments.push_back(TextConstant("a"));
  trees.push_back(like);
  TExpToken* cas = node(ekFunction, opCase);  // CASE without its lists
  trees.push_back(cas);
  for (TExpToken* t : trees) {
    // Each tree gets its owner only when its turn comes. The checks are EXPECT and not ASSERT, so
    // a failure does not leave the loop and strand the remaining raw pointers.
    ExpressionPtr owner(t);
    SCOPED_TRACE(int(t->Kind) * 1000 + t->Op);
    TExpressionVerifier verifier;
    EXPECT_THROW(verifier.Verify(*t, true, true), EKVDBEngineError);
    // The evaluator is tested on the tree that the verifier has just refused. It must make its own
    // checks and cannot count on a verified tree.
    EXPECT_THROW(EvaluateExpression(*t, nullptr, nullptr, nullptr, 0), EKVDBEngineError);
  }
}

}  // namespace
}  // namespace kvdb::test

namespace kvdb::test {
namespace {

// Every operator over every pair of types with extreme values and NULL flags,
// typed or not by the verifier's table: no undefined behaviour, no overrun.
TEST(OperatorStress, EveryPairOfTypesWithExtremeValues) {
  uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  const uint8_t types[] = {dtNull, dtString, dtDate, dtBlob,      dtBoolean, dtSmallInt, dtInteger, dtFloat,
                           dtBcd,  dtBytes,  dtTime, dtTimeStamp, dtWord,    dtVarBytes, dtLargeInt};
  const uint8_t ops[] = {3, 4, 5, 6, 7, 8, 10, 11, 17, 18, 19, 20, 72};
  const int64_t extremes[] = {0, 1, -1, INT64_MIN, INT64_MAX, INT32_MIN, INT32_MAX, 10000, -10000};
  auto fill = [&](EngineValue& v, uint8_t type) {
    // Texts and byte types get a random size from 1 to 40, and the others their own size but at
    // least 1, so every value has a byte behind it. One in four also carries the money subtype.
    v.SetType(type, rng() % 4 == 0 ? dstMoney : 0,
              type == dtString || type == dtBlob || type == dtBytes || type == dtVarBytes
                  ? uint32_t(rng() % 40 + 1)
                  : std::max<uint32_t>(DataTypeSize(type, 0), 1));
    int64_t x = rng() % 2 ? extremes[rng() % std::size(extremes)] : int64_t(rng());
    switch (type) {
      case dtFloat:
      case dtTimeStamp: {
        const double specials[] = {0.0, -0.0, 1e308, -1e308, 1e-308, double(x)};
        v.SetDouble(specials[rng() % std::size(specials)]);
        break;
      }
      case dtBcd: CurrencyToBcdBytes(x, uint8_t(rng() % 5), v.data()); break;
      default:
        // Raw random bytes fill the whole value, so a text may lack a closing zero or hold one in
        // the middle. Operators must go by the size, not by an end mark.
        for (uint32_t i = 0; i < v.Size; ++i) v.data()[i] = uint8_t(rng());
        break;
    }
    v.IsNull = rng() % 5 == 0;
  };
  long rounds = test::StressSize(2000000, 40000);
  EngineValue l, r, result;
  for (long i = 0; i < rounds; ++i) {
    uint8_t lt = types[rng() % std::size(types)], rt = types[rng() % std::size(types)];
    uint8_t op = ops[rng() % std::size(ops)];
    fill(l, lt);
    fill(r, rt);
    // Half the rounds use the result type the verifier would choose, and half use any type at all,
    // so operators also meet results that do not suit their operands.
    uint8_t type = rng() % 2 ? BinaryResultType(op, lt, rt) : uint8_t(types[rng() % std::size(types)]);
    // A text or BLOB result gets the size of both operands together, enough for joining them. The
    // value is reused from round to round, so its NULL flag has to be cleared as well.
    result.SetType(type, 0, type == dtString || type == dtBlob ? l.Size + r.Size : DataTypeSize(type, 0), 2);
    result.IsNull = false;
    (void)EvaluateBinaryOperator(op, l, r, result, 0);
    if (IsComparisonOp(op)) {
      ASSERT_LE(result.GetUInt16(), 1);
    }
    // This overwrites the same result, so it must come after the comparison check. Its value is
    // not looked at; the operator only has to finish within bounds on whatever l holds.
    EvaluateUnaryOperator(uint8_t(rng() % 2 ? opNegate : opNot), l, result);
  }
}

}  // namespace
}  // namespace kvdb::test

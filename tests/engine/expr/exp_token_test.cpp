// The expression node on its own (value buffer, assign, node equality,
// arguments, the custom-function parameter view) and the structural helpers
// over whole trees (copy, free, equality, last positioned token).
#include "engine/expr/exp_token.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/coding.h"
#include "engine/expr/tree_rewrite.h"
#include "tests/engine/expr/parser_test_util.h"

namespace kvdb {
namespace {

ExpressionPtr Parse(const std::string& text, uint8_t flags = kFilterParseFlags) {
  TExpressionParser parser;
  return ExpressionPtr(parser.ParseText(text, flags));
}

TEST(ExpToken, ValueBufferCapacity) {
  TExpToken node;
  EXPECT_EQ(node.ValueCapacity(), 1016u);
  EXPECT_EQ(node.Size, 0u);
  for (uint32_t i = 0; i < 1016; ++i) ASSERT_EQ(node.Value()[i], 0);
  node.SetValueSize(2000);
  EXPECT_EQ(node.ValueCapacity(), 2000u);
  node.SetValueSize(10);
  EXPECT_EQ(node.Size, 10u);
  EXPECT_EQ(node.ValueCapacity(), 1016u);
}

TEST(ExpToken, SameAsComparesNodesNotOperands) {
  auto a = Parse("a");
  auto upper_a = Parse("A");
  EXPECT_TRUE(a->SameAs(*upper_a));
  auto one = Parse("1");
  auto one_real = Parse("1.0");
  EXPECT_FALSE(one->SameAs(*one_real));
  auto two = Parse("2");
  EXPECT_FALSE(one->SameAs(*two));
  // Operands are the caller's business: a = 1 and a = 2 are the same node.
  auto eq1 = Parse("a = 1");
  auto eq2 = Parse("b = 2");
  EXPECT_TRUE(eq1->SameAs(*eq2));
  EXPECT_FALSE(ExpressionsEqual(eq1.get(), eq2.get()));
  auto s1 = Parse("'x'");
  auto s2 = Parse("'x'");
  EXPECT_TRUE(s1->SameAs(*s2));
}

TEST(ExpToken, ArgumentsAndAssign) {
  TExpToken node;
  EXPECT_EQ(node.GetArgument(0), nullptr);
  TExpToken* child = new TExpToken();
  node.SetArgument(3, child);
  ASSERT_EQ(node.Arguments.size(), 4u);
  EXPECT_EQ(node.GetArgument(0), nullptr);
  EXPECT_EQ(node.GetArgument(2), nullptr);
  EXPECT_EQ(node.GetArgument(3), child);
  EXPECT_EQ(node.GetArgument(4), nullptr);
  TExpToken copy;
  node.Text = "f";
  node.Line = 7;
  node.SetStringValue("abc");
  copy.Assign(node);
  EXPECT_EQ(copy.Text, "f");
  EXPECT_EQ(copy.Line, 0);  // positions are not assigned
  EXPECT_EQ(copy.ValueText(), "abc");
  EXPECT_EQ(copy.Arguments[3], child);  // shared, not copied
  copy.Arguments.clear();
  delete child;
  node.Arguments.clear();
}

TEST(ExpToken, LinksSetBothSides) {
  // Every setter makes the child's Parent the node that holds it; a nil child
  // clears the operand or leaves an empty argument slot.
  ExpressionPtr node(new TExpToken());
  TExpToken* left = new TExpToken();
  TExpToken* right = new TExpToken();
  TExpToken* first = new TExpToken();
  TExpToken* third = new TExpToken();
  node->SetLeft(left);
  node->SetRight(right);
  node->AddArgument(first);
  node->AddArgument(nullptr);
  node->SetArgument(2, third);
  EXPECT_EQ(node->Left, left);
  EXPECT_EQ(node->Right, right);
  ASSERT_EQ(node->Arguments.size(), 3u);
  EXPECT_EQ(node->Arguments[1], nullptr);
  for (TExpToken* child : {left, right, first, third}) EXPECT_EQ(child->Parent, node.get());

  // A copy shares the operands; adopting them makes it their parent.
  ExpressionPtr copy(new TExpToken());
  copy->Assign(*node);
  copy->AdoptChildren();
  for (TExpToken* child : {left, right, first, third}) EXPECT_EQ(child->Parent, copy.get());
  copy->Left = copy->Right = nullptr;
  copy->Arguments.clear();

  // A subtree taken out is a root; clearing an operand leaves the old child alone.
  node->SetLeft(nullptr);
  EXPECT_EQ(node->Left, nullptr);
  ExpressionPtr taken(left);
  taken->Detach();
  EXPECT_EQ(taken->Parent, nullptr);
}

TEST(ExpToken, CustomFunctionParameterView) {
  TExpToken s512;
  s512.SetStringValue(std::string(512, 'x'));
  EXPECT_FALSE(s512.IsParamMemo());
  EXPECT_EQ(s512.GetParamDataType(), dtString);
  EXPECT_EQ(s512.GetParamSize(), 513u);
  TExpToken s513;
  s513.SetStringValue(std::string(513, 'y'));
  EXPECT_TRUE(s513.IsParamMemo());
  EXPECT_EQ(s513.GetParamDataType(), dtBlob);
  EXPECT_EQ(s513.GetParamSubType(), dstMemo);
  EXPECT_EQ(s513.GetParamSize(), 8u);
  uint8_t record[8] = {0};
  s513.GetParamValue(record);
  EXPECT_EQ(GetU32(record), 513u);
  EXPECT_EQ(s513.GetParamMemo().size(), 513u);
}

TEST(ExpressionTree, CopyIsDeepAndEqual) {
  auto tree = Parse("CASE x WHEN 1 THEN UPPER(a) ELSE 'z' END = 'A' AND y BETWEEN 1 AND 2");
  ExpressionPtr copy(CopyExpression(tree.get()));
  EXPECT_TRUE(ExpressionsEqual(tree.get(), copy.get()));
  EXPECT_NE(copy->Left, tree->Left);
  EXPECT_EQ(copy->Line, tree->Line);
  // A change below the root makes them differ.
  PutI32(copy->Right->Arguments[2]->Value(), 3);
  EXPECT_FALSE(ExpressionsEqual(tree.get(), copy.get()));
  EXPECT_EQ(CopyExpression(nullptr), nullptr);
  EXPECT_TRUE(ExpressionsEqual(nullptr, nullptr));
  EXPECT_FALSE(ExpressionsEqual(tree.get(), nullptr));
  // Argument lists of different length differ; a missing entry equals only a missing one.
  auto f2 = Parse("COALESCE(a, b)");
  auto f3 = Parse("COALESCE(a, b, c)");
  EXPECT_FALSE(ExpressionsEqual(f2.get(), f3.get()));
  TExpToken* gone = f3->Arguments[2];
  f3->Arguments[2] = nullptr;
  ExpressionPtr holes(CopyExpression(f3.get()));
  EXPECT_TRUE(ExpressionsEqual(f3.get(), holes.get()));
  f3->Arguments[2] = gone;
  EXPECT_FALSE(ExpressionsEqual(f3.get(), holes.get()));
}

TEST(ExpressionTree, WalksOfVeryDeepTreesDoNotRecurse) {
  // A hand-built chain far beyond what the parser accepts.
  TExpToken* root = nullptr;
  for (int i = 0; i < 20000; ++i) {
    auto* node = new TExpToken();
    node->Kind = ekUnary;
    node->Op = opNegate;
    node->Left = root;
    root = node;
  }
  EXPECT_EQ(ExpressionDepth(root), 20000);
  TExpToken* copy = CopyExpression(root);
  EXPECT_TRUE(ExpressionsEqual(root, copy));
  EXPECT_NE(LastPositionedToken(root), nullptr);
  FreeExpression(copy);
  FreeExpression(root);
  EXPECT_EQ(root, nullptr);
}

TEST(ExpressionTree, WalksOfWideTreesVisitEveryNode) {
  // More waiting nodes than a walk keeps at hand: a function of 100
  // arguments, each a comparison of two constants, with a column only in
  // the last one.
  auto* root = new TExpToken();
  root->Kind = ekFunction;
  for (int i = 0; i < 100; ++i) {
    auto* comparison = new TExpToken();
    comparison->Kind = ekBinary;
    comparison->Op = opEqual;
    comparison->Left = new TExpToken();
    comparison->Left->Kind = ekConstant;
    comparison->Right = new TExpToken();
    comparison->Right->Kind = i == 99 ? ekColumn : ekConstant;
    root->Arguments.push_back(comparison);
  }
  EXPECT_TRUE(ReferencesColumn(root));
  TExpToken* copy = CopyExpression(root);
  EXPECT_TRUE(ExpressionsEqual(root, copy));
  copy->Arguments[99]->Right->Kind = ekConstant;
  EXPECT_FALSE(ReferencesColumn(copy));
  EXPECT_FALSE(ExpressionsEqual(root, copy));
  copy->Arguments[99]->Right->Kind = ekColumn;
  copy->Arguments[3]->Op = opNotEqual;
  EXPECT_FALSE(ExpressionsEqual(root, copy));
  FreeExpression(copy);
  FreeExpression(root);
  EXPECT_EQ(root, nullptr);
}

TEST(ExpressionTree, LastPositionedToken) {
  auto tree = Parse("a = 1 AND\n b");
  EXPECT_EQ(LastPositionedToken(tree.get())->Text, "b");
  auto same_line = Parse("(x + y) > z");
  EXPECT_EQ(LastPositionedToken(same_line.get())->Text, "z");
  auto unary = Parse("NOT a");
  EXPECT_EQ(LastPositionedToken(unary.get())->Text, "a");
  auto function = Parse("UPPER(a)");
  EXPECT_EQ(LastPositionedToken(function.get()), function.get());
  // Neither side later: the right side wins.
  TExpToken* l = new TExpToken();
  TExpToken* r = new TExpToken();
  TExpToken* b = new TExpToken();
  b->Kind = ekBinary;
  b->Left = l;
  b->Right = r;
  EXPECT_EQ(LastPositionedToken(b), r);
  FreeExpression(b);
}

}  // namespace
}  // namespace kvdb

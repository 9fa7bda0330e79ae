// The serialized expression tree: record layout and offsets, round trips,
// the old kind numbering, and blocks that are cut short or altered.
#include "engine/expr/serialized_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "tests/engine/expr/parser_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

// Parses with the full set of SQL flags so that texts such as COUNT(*), ? parameters and CASE are
// accepted. Unlike TryParse it catches nothing, so a text that fails to parse ends the test with
// the engine's exception.
ExpressionPtr Parse(const std::string& text) {
  TExpressionParser parser;
  parser.ErrorCode = KVDB_SQLPARSE;
  return ExpressionPtr(parser.ParseText(text, test::kSqlFlags));
}

// Starts from an empty vector, so the count the writer returns must match the block's whole size.
std::vector<uint8_t> Write(const TExpToken* tree) {
  std::vector<uint8_t> block;
  size_t n = WriteExpressionTree(tree, block);
  EXPECT_EQ(n, block.size());
  return block;
}

// The items of the record at `offset`: each item's length and where its bytes start.
struct Items {
  std::vector<uint32_t> length;
  std::vector<size_t> at;
};
// Walks one record by its length prefixes: each item is a 4-byte length followed by that many
// bytes, so the next item starts 4 + n further on. Nothing is bounds-checked, so use it on intact
// blocks with the offset of a record's start.
Items ReadItems(const std::vector<uint8_t>& block, size_t offset) {
  Items items;
  for (int i = 0; i < 19; ++i) {
    uint32_t n = GetU32(&block[offset]);
    items.length.push_back(n);
    // For an item of length 0 this is already the position of the next item's length field, so
    // check the length before reading bytes here.
    items.at.push_back(offset + 4);
    offset += 4 + n;
  }
  return items;
}
// Reads four bytes whatever the item's stored length is, so it suits only items that hold a 32-bit
// number.
uint32_t Item32(const std::vector<uint8_t>& block, const Items& items, int i) {
  return GetU32(&block[items.at[size_t(i)]]);
}

TEST(SerializedTree, SingleConstantRecord) {
  auto tree = Parse("5");
  auto block = Write(tree.get());
  // Of the fixed 111 bytes, 19 * 4 = 76 are length prefixes and the other 35 are fixed-size items.
  ASSERT_EQ(block.size(), 116u);  // 111 + text 1 + name 0 + value 4
  EXPECT_EQ(tree->WireSize(), 116u);
  Items items = ReadItems(block, 0);
  EXPECT_EQ(items.length[0], 1u);
  EXPECT_EQ(block[items.at[0]], '5');
  EXPECT_EQ(block[items.at[1]], ekConstant);
  EXPECT_EQ(items.length[4], 0u);
  // Item 6 holds the value's size as a number, and it has to agree with the length prefix of item
  // 7, the value itself.
  EXPECT_EQ(Item32(block, items, 6), 4u);
  EXPECT_EQ(GetI32(&block[items.at[7]]), 5);
  EXPECT_EQ(block[items.at[12]], dtInteger);
  // A leaf has no left or right offset, no argument count and no argument offset. Zero can mean
  // "absent" because the root record occupies offset 0, so no child can start there.
  for (int i = 15; i < 19; ++i) EXPECT_EQ(Item32(block, items, i), 0u) << i;
}

TEST(SerializedTree, OffsetsFollowPreOrder) {
  auto eq = Parse("a = 5");
  auto block = Write(eq.get());
  Items root = ReadItems(block, 0);
  // WireSize covers one node's own record without its children, so the left child starts right
  // behind the root and the right child behind the left subtree.
  EXPECT_EQ(Item32(block, root, 15), eq->WireSize());
  EXPECT_EQ(Item32(block, root, 16), eq->WireSize() + eq->Left->WireSize());
  EXPECT_EQ(block.size(), eq->WireSize() + eq->Left->WireSize() + eq->Right->WireSize());

  auto call = Parse("SUBSTRING(a + b, 2, 3)");
  block = Write(call.get());
  // The positions found in the previous block do not apply to this one, so the items are read
  // afresh.
  root = ReadItems(block, 0);
  EXPECT_EQ(Item32(block, root, 17), 3u);
  const size_t first = call->WireSize();
  EXPECT_EQ(Item32(block, root, 18), first);
  // The second argument follows the first argument's whole subtree.
  const TExpToken* plus = call->Arguments[0];
  // a + b takes three records (plus, a, b), and the argument 2 starts after all of them. Only the
  // first argument's offset is checked in the root record.
  size_t second = first + plus->WireSize() + plus->Left->WireSize() + plus->Right->WireSize();
  Items second_items = ReadItems(block, second);
  EXPECT_EQ(GetI32(&block[second_items.at[7]]), 2);
}

TEST(SerializedTree, RoundTripsGiveEqualTrees) {
  const char* texts[] = {
      "a = 5",
      "NOT (a OR b) AND c <> 'x'",
      "x BETWEEN 1 AND 5",
      "x NOT IN (1, 2, 3)",
      "x LIKE 'a%' ESCAPE '!'",
      "x IS NULL",
      "-a * 2.5 + 2147483648",
      "COUNT(*)",
      "[t x] = ?",
      "CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END",
      "CAST(a AS CHAR(10))",
      "TRIM(BOTH ' ' FROM a)",
      "EXTRACT(YEAR FROM d)",
      "[a long column name] = #65",
      "COALESCE(a, b, c, d, e)",
      "RAND",
      "''",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto tree = Parse(text);
    // These fields get non-default values on the root so that losing one on the way can show up;
    // the negative FieldNo also covers the sign.
    tree->CompareLength = 7;
    tree->IgnoreCase = 1;
    tree->ReservedFlag = 1;
    tree->OptimizeLevel = 2;
    tree->FieldNo = -3;
    auto block = Write(tree.get());
    ExpressionPtr back(ReadExpressionTree(block.data(), block.size()));
    EXPECT_TRUE(ExpressionsEqual(tree.get(), back.get()));
    EXPECT_NO_THROW(CheckExpressionShape(back.get()));
    EXPECT_EQ(back->Text, tree->Text);
    EXPECT_EQ(back->OptimizeLevel, 2);
    EXPECT_EQ(back->FieldNo, -3);
    EXPECT_EQ(back->Line, 0);  // positions do not travel
    // Writing the copy again gives the same bytes.
    EXPECT_EQ(Write(back.get()), block);
  }
  // Empty input is not an error: it reads as a null tree, and a null tree writes no bytes.
  EXPECT_EQ(ReadExpressionTree(nullptr, 0), nullptr);
  std::vector<uint8_t> none;
  EXPECT_EQ(WriteExpressionTree(nullptr, none), 0u);
  EXPECT_TRUE(none.empty());
}

TEST(SerializedTree, KindNumberingOfOldPeers) {
  auto tree = Parse("a IN (1, 2) AND UPPER(b) = 'X' AND -c > 0");
  // The renumbering changes the tree in place, so the copy for the final comparison has to be
  // taken first.
  ExpressionPtr original(CopyExpression(tree.get()));
  ExpressionKindsToWire(tree.get());
  EXPECT_EQ(tree->Kind, ekBinary);
  // AND groups to the left, giving ((IN AND =) AND >). IN is therefore Left->Left, UPPER(b) is the
  // left side of Left->Right, and -c is the left side of Right.
  EXPECT_EQ(tree->Left->Left->Kind, 12);               // extended
  EXPECT_EQ(tree->Left->Left->Arguments[0]->Kind, 4);  // column
  EXPECT_EQ(tree->Left->Left->Arguments[1]->Kind, 5);  // constant
  EXPECT_EQ(tree->Left->Right->Left->Kind, 10);        // function
  EXPECT_EQ(tree->Right->Left->Kind, ekUnary);
  auto block = Write(tree.get());
  ExpressionPtr back(ReadExpressionTree(block.data(), block.size()));
  // The reader passes the old numbers through unchanged. They must be mapped back before a shape
  // check, which refuses kind 12 as unknown.
  ExpressionKindsFromWire(back.get());
  EXPECT_TRUE(ExpressionsEqual(original.get(), back.get()));
  ExpressionKindsToWire(nullptr);
  ExpressionKindsFromWire(nullptr);
}

// Expects the one error code the reader uses for bad input. FAIL returns only from this helper, so
// a caller's loop goes on; an exception of another type escapes and fails the test.
void ExpectRefused(const std::vector<uint8_t>& block) {
  try {
    ExpressionPtr tree(ReadExpressionTree(block.data(), block.size()));
    FAIL() << "read a bad block";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_REMOTEINVREQUEST);
  }
}

TEST(SerializedTree, BadBlocksRaiseEngineErrors) {
  auto tree = Parse("a = 5 AND COALESCE(b, 'xyz', 3) > 2");
  auto block = Write(tree.get());
  // Every cut-short block.
  for (size_t n = 1; n < block.size(); ++n) {
    SCOPED_TRACE(n);
    ExpectRefused(std::vector<uint8_t>(block.begin(), block.begin() + std::ptrdiff_t(n)));
  }
  // A byte too many.
  auto longer = block;
  longer.push_back(0);
  ExpectRefused(longer);

  Items root = ReadItems(block, 0);
  struct Alteration {
    const char* what;
    int item;  // whose length field (-1: the item's first value bytes)
    uint32_t value;
    // True overwrites the item's length prefix, false the first four of its bytes.
    bool length;
  };
  // The root is the AND, which has two operands and no arguments. A count of 1 thus contradicts
  // its zero argument offset, and a right offset of 4 points inside the root's own record.
  // 0xFFFFFFF0 is close enough to the 32-bit limit that adding 16 wraps to 0.
  for (const Alteration& a : std::vector<Alteration>{
           {"text longer than the block", 0, 0x7FFFFFFF, true},
           {"kind of two bytes", 1, 2, true},
           {"name of 300 characters", 4, 300, true},
           {"value size beyond the block", 6, 0xFFFFFFF0, false},
           {"value length unlike its size", 7, 3, true},
           {"huge argument count", 17, 0x40000000, false},
           {"arguments without an offset", 17, 1, false},
           {"left subtree elsewhere", 15, 9999, false},
           {"right subtree elsewhere", 16, 4, false},
       }) {
    SCOPED_TRACE(a.what);
    auto bad = block;
    // The prefix sits in the four bytes just before the item's data. Overwriting in place keeps
    // the block's size, so the refusal comes from the altered field and not from a wrong total.
    size_t at = a.length ? root.at[size_t(a.item)] - 4 : root.at[size_t(a.item)];
    PutU32(&bad[at], a.value);
    ExpectRefused(bad);
  }
}

// A block can be well formed and still describe a tree no evaluator could
// walk; the shape check refuses those before anything evaluates them.
TEST(SerializedTree, ShapesThatCannotBeEvaluatedAreRefused) {
  struct Case {
    const char* what;
    const char* text;
    // Damages a parsed tree in place. The cases that free a child without removing its slot count
    // on FreeExpression leaving that pointer null.
    std::function<void(TExpToken*)> damage;
  };
  const std::vector<Case> cases = {
      {"binary without right side", "a = 1", [](TExpToken* t) { FreeExpression(t->Right); }},
      {"unary with a binary op", "NOT a", [](TExpToken* t) { t->Op = opAdd; }},
      {"unknown function", "ABS(a)", [](TExpToken* t) { t->Op = 103; }},
      {"too few arguments", "SUBSTRING(a, 2)",
       [](TExpToken* t) {
         // The vector holds raw pointers, so the argument is freed before pop_back drops the last
         // reference to it.
         FreeExpression(t->Arguments[1]);
         t->Arguments.pop_back();
       }},
      {"empty argument", "COALESCE(a, b)", [](TExpToken* t) { FreeExpression(t->Arguments[0]); }},
      {"BETWEEN without a high bound", "a BETWEEN 1 AND 2",
       [](TExpToken* t) {
         // The arguments are the tested value, the low bound and the high bound, so index 2 is the
         // 2 in this text.
         FreeExpression(t->Arguments[2]);
         t->Arguments.pop_back();
       }},
      {"CASE results short", "CASE WHEN a THEN 1 END",
       [](TExpToken* t) {
         // The results form a node of their own under Arguments[1]. Emptying it leaves one WHEN
         // with no matching THEN.
         TExpToken* results = t->Arguments[1];
         for (TExpToken*& r : results->Arguments) FreeExpression(r);
         results->Arguments.clear();
       }},
      {"unknown kind", "a", [](TExpToken* t) { t->Kind = 12; }},
      {"column with an operand", "a", [](TExpToken* t) { t->Left = new TExpToken(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tree = Parse(c.text);
    // The undamaged tree must pass first, so that a later refusal can only be due to the damage.
    EXPECT_NO_THROW(CheckExpressionShape(tree.get()));
    c.damage(tree.get());
    try {
      CheckExpressionShape(tree.get());
      ADD_FAILURE() << "accepted";
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KVDB_REMOTEINVREQUEST);
    }
  }
}

TEST(SerializedTree, NestingBeyondTheLimitIsRefused) {
  // Builds from the inside out: depth 3 gives NOT(NOT(NOT(null))). The innermost NOT has no
  // operand, which the reader accepts, since missing operands are left to the shape check.
  auto build = [](int depth) {
    TExpToken* root = nullptr;
    for (int i = 0; i < depth; ++i) {
      auto* node = new TExpToken();
      node->Kind = ekUnary;
      node->Op = opNot;
      node->Left = root;
      root = node;
    }
    return ExpressionPtr(root);
  };
  auto ok = build(kMaxExpressionDepth);
  auto block = Write(ok.get());
  ExpressionPtr back(ReadExpressionTree(block.data(), block.size()));
  EXPECT_EQ(ExpressionDepth(back.get()), kMaxExpressionDepth);
  auto deep = build(kMaxExpressionDepth + 1);
  // The writer does not enforce the limit, so the block one level too deep can be produced and the
  // refusal comes from the reader.
  ExpectRefused(Write(deep.get()));
}

TEST(SerializedTree, StressMutatedBlocksNeverCrash) {
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  auto tree = Parse("a = 5 AND (b LIKE 'x%' OR c IN (1, 2)) AND SUM(e) > 0");
  const auto block = Write(tree.get());
  const long rounds = test::StressSize(200000, 10000);
  long read_back = 0;
  for (long r = 0; r < rounds; ++r) {
    auto bad = block;
    int changes = 1 + int(rng() % 4);
    for (int c = 0; c < changes; ++c) {
      size_t at = rng() % bad.size();
      switch (rng() % 3) {
        case 0: bad[at] = uint8_t(rng()); break;
        case 1: bad[at] ^= uint8_t(1u << (rng() % 8)); break;
        // Cuts the block to between 0 and size - 1 bytes.
        default: bad.resize(at); break;
      }
      // The break above leaves only the switch. Without this one, a further change to an emptied
      // block would compute rng() modulo zero.
      if (bad.empty()) break;
    }
    try {
      // A block that still reads is fine whatever tree it gives; ExpressionPtr then frees it, so
      // releasing altered trees is exercised too. Only engine errors are caught, and anything else
      // fails the test.
      ExpressionPtr t(ReadExpressionTree(bad.data(), bad.size()));
      ++read_back;
    } catch (const EKVDBEngineError&) {
    }
  }
  EXPECT_GT(read_back, 0);  // value bytes may change freely
}

}  // namespace
}  // namespace kvdb

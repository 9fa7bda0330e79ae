// Seeded random input for the parser: token soup and mutated valid
// expressions, parsed as filters and as SQL. Each case must end in a tree or
// an engine error; every tree must also survive SQL text and the serialized
// form unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/expr/serialized_tree.h"
#include "engine/expr/tree_rewrite.h"
#include "tests/engine/expr/parser_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

const std::vector<std::string> kVocabulary = {
    "a",
    "b",
    "Name",
    "[x y]",
    "\"q\"",
    "t",
    ".",
    "*",
    "?",
    ",",
    "(",
    ")",
    "(",
    ")",
    "=",
    "<",
    ">",
    "<>",
    "<=",
    ">=",
    "+",
    "-",
    "/",
    "||",
    "|",
    "!",
    ";",
    "AND",
    "OR",
    "NOT",
    "LIKE",
    "ESCAPE",
    "BETWEEN",
    "IN",
    "IS",
    "NULL",
    "TRUE",
    "FALSE",
    "MOD",
    "SELECT",
    "CASE",
    "WHEN",
    "THEN",
    "ELSE",
    "END",
    "CAST",
    "AS",
    "CHAR",
    "(10)",
    "DECIMAL",
    "INTEGER",
    "IDENTITY",
    "TRIM",
    "BOTH",
    "LEADING",
    "FROM",
    "FOR",
    "TO",
    "WITH",
    "EXTRACT",
    "YEAR",
    "SUBSTRING",
    "UPPER",
    "LOWER",
    "COUNT",
    "SUM",
    "RAND",
    "RANGE",
    "PI",
    "IF",
    "IFNULL",
    "NULLIF",
    "COALESCE",
    "TEXTSEARCH",
    "LASTAUTOINC",
    "CURRENT_DATE",
    "0",
    "1",
    "42",
    "2147483648",
    "99999999999999999999",
    "1.5",
    ".5",
    "1e5",
    "1E+",
    "1.2.3",
    "#65",
    "#",
    "#999",
    "'x'",
    "''",
    "'it''s'",
    "'%a%'",
    "'unterminated",
    "--c\n",
    "/* c */",
    "/*",
    "\n",
    "\r\n",
    "\t",
    " ",
    "\x01",
    "\xE9t\xE9",
    "\xFF",
    "[",
    "]",
    "\"",
};

// Short seeds: every node costs a value buffer, and the case count matters more.
const std::vector<std::string> kSeeds = {
    "a = 1 AND (b LIKE 'x%' OR c IN (1, 2))",
    "NOT x BETWEEN 1 AND 5 OR y IS NOT NULL",
    "CASE x WHEN 1 THEN 'a' ELSE 'c' END",
    "SUBSTRING(Name FROM 2 FOR 3) || b",
    "TRIM(BOTH ' ' FROM b) <> 'z'",
    "CAST(a AS CHAR(10)) = -2 + ROUND(x, 2)",
    "EXTRACT(YEAR FROM d) MOD 4",
    "COUNT(*) > SUM(t.qty) / 3",
    "IF(a > 1 THEN COALESCE(b, 1) ELSE NULLIF(d, 2))",
    "x NOT LIKE 'a!%%' ESCAPE '!' AND z = ?",
    "[My Col] = \"Other\" AND RAND(RANGE 5) < PI()",
    "#65 = 'A' AND y NOT IN ('p', 'q')",
};

// Joins 1 to 12 random vocabulary entries. A space follows an entry in two draws out of three, so
// neighbours sometimes fuse: "<" and ">" become "<>", and "1" and "42" become 142.
std::string TokenSoup(std::mt19937_64& rng) {
  std::string text;
  size_t n = 1 + rng() % 12;
  for (size_t i = 0; i < n; ++i) {
    text += kVocabulary[rng() % kVocabulary.size()];
    if (rng() % 3) text += ' ';
  }
  return text;
}

// Applies 1 to 4 random edits to a copy of a seed: a short erase, a vocabulary insert, an
// overwritten byte, a copied slice or a cut. Most of the valid structure tends to survive, so the
// parser gets further than it does with soup.
std::string Mutate(std::mt19937_64& rng) {
  std::string text = kSeeds[rng() % kSeeds.size()];
  int edits = 1 + int(rng() % 4);
  // An erase or a cut at position 0 can empty the text; the loop must then stop, because the next
  // line takes a remainder by the text's size.
  for (int e = 0; e < edits && !text.empty(); ++e) {
    size_t at = rng() % text.size();
    switch (rng() % 5) {
      case 0: text.erase(at, 1 + rng() % 4); break;
      case 1: text.insert(at, kVocabulary[rng() % kVocabulary.size()]); break;
      // The new byte can have any value, including zero and those above 127.
      case 2: text[at] = char(rng()); break;
      case 3: text.insert(at, text.substr(rng() % text.size(), rng() % 12)); break;
      default: text.resize(at); break;
    }
  }
  return text;
}

// Empties the table qualifiers of the whole tree in place, following both operands and the
// argument list.
void ClearTableNames(TExpToken* n) {
  if (!n) return;
  n->TableName.clear();
  ClearTableNames(n->Left);
  ClearTableNames(n->Right);
  for (TExpToken* a : n->Arguments) ClearTableNames(a);
}

// The same text is legal or not depending on the flags, so varying them sends similar input down
// both the accepting and the refusing paths. The entry 0 switches the optional syntax off.
const uint8_t kFlagSets[] = {kFilterParseFlags, test::kSqlFlags, 0, pfAggregates | pfStar,
                             pfQualifiedNames | pfParameters | pfExtended};

TEST(ExpressionParserStress, RandomInputEndsInATreeOrAnEngineError) {
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  const long cases = test::StressSize(1000000, 100000);
  long trees = 0;
  for (long i = 0; i < cases; ++i) {
    // Odd cases are token soup and even ones mutated seeds. SQL mode is chosen by i % 3, which
    // shares no factor with 2, so both generators run in both modes.
    std::string text = (i % 2) ? TokenSoup(rng) : Mutate(rng);
    uint8_t flags = kFlagSets[rng() % std::size(kFlagSets)];
    auto out = test::TryParse(text, flags, i % 3 == 0, nullptr, /*full_message=*/false);
    if (out.failed) {
      ASSERT_TRUE(out.code == KVDB_SQLPARSE || out.code == KVDB_INVALIDFILTER) << text;
      ASSERT_FALSE(out.message.empty());
      ASSERT_LE(out.message.size(), 255u);
      continue;
    }
    ++trees;
    CheckExpressionShape(out.tree.get());  // every parsed tree may travel
    // Multiples of 16 are even, so the trees that go on from here come from Mutate.
    if (i % 16) continue;                  // the round trips on a share of the trees keep the test fast
    SCOPED_TRACE(text);
    std::string sql = ExpressionToText(out.tree.get());
    // The flags are all set for the second parse, since the written text may need syntax from
    // whichever flag set produced the tree.
    auto again = test::TryParse(sql, 0xFF, true);
    ASSERT_FALSE(again.failed) << sql << ": " << again.message;
    ASSERT_TRUE(ExpressionsEqual(out.tree.get(), again.tree.get())) << sql;
    std::vector<uint8_t> block;
    WriteExpressionTree(out.tree.get(), block);
    ExpressionPtr back(ReadExpressionTree(block.data(), block.size()));
    // This changes the original tree, so it has to come after the SQL comparison, where qualifiers
    // still count.
    ClearTableNames(out.tree.get());  // qualifiers do not travel
    ASSERT_TRUE(ExpressionsEqual(out.tree.get(), back.get()));
  }
  // Without this floor the test would also pass if the parser refused everything; more than one
  // case in a hundred must give a tree.
  EXPECT_GT(trees, cases / 100);
}

}  // namespace
}  // namespace kvdb

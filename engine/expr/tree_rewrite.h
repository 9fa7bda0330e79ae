// Rewriting of expression trees before filters and the SQL engine use them:
// constant folding (column-free subtrees become constants, string equality
// with patterns becomes index-friendly prefix comparisons), turning
// comparisons round, joining conditions with AND, searches over trees, and
// the SQL text of a tree. Rewrites build new trees the caller owns (free them
// with FreeExpression) unless they say they change the tree they are given.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/expr/evaluator.h"
#include "engine/expr/exp_token.h"

namespace kvdb {

// What constant folding needs besides the tree.
struct FoldSettings {
  ExpressionStatement* owner = nullptr;       // the filter's cursor or the statement
  ExpressionColumnSource* columns = nullptr;  // for the evaluator; folding reads no column
  bool no_partial_compare = false;            // '*' patterns compare whole texts (the SQL engine sets it)
  bool case_insensitive = false;              // string equality becomes a case-insensitive prefix comparison
  uint32_t locale = 0;
  // Error context of evaluation failures (filters: 10051, the table, "filter expression").
  uint16_t error_code = KVDB_SQLPARSE;
  std::string table_name;
  std::string context_name = "SQL statement";
};

// A copy of `node` with every column-free subtree replaced by its value. The
// input keeps its structure (its column-free nodes are left holding values).
// A comparison whose constant does not fit the column's type is folded so that
// it answers exactly as the uncut comparison would.
TExpToken* FoldConstantSubtrees(TExpToken* node, const FoldSettings& settings);

// A new constant holding the subtree's value (evaluated without a record)
// converted to the type of `type_node`; OuterValue refers to the subtree.
TExpToken* EvaluateToConstant(const TExpToken* type_node, TExpToken* subtree, const FoldSettings& settings);

// > and < exchange, >= and <= exchange; every other op stays.
void MirrorComparison(TExpToken* node);
// Exchanges Left and Right.
void SwapOperands(TExpToken* node);
// MirrorComparison then SwapOperands: 5 < a becomes a > 5.
void ReverseComparison(TExpToken* node);
// Exchanges two subtrees through their parents' links (Parent must be set) and
// swaps their Parent references; two children of one node stay where they are.
void ExchangeSubtrees(TExpToken* a, TExpToken* b);
// An empty tree becomes the condition; otherwise tree = (tree AND condition).
void AppendAndCondition(TExpToken*& tree, TExpToken* condition);

bool ReferencesColumn(const TExpToken* node);
bool ContainsConstant(const TExpToken* node);
bool ContainsNotOperator(const TExpToken* node);
bool ContainsTextSearch(const TExpToken* node);
bool ContainsAggregate(const TExpToken* node);
bool HasColumnOutsideAggregate(const TExpToken* node);
// First column node in depth-first order (operand; left, right; arguments), or nil.
TExpToken* FindFirstColumn(TExpToken* node);
const TExpToken* FindFirstColumn(const TExpToken* node);
// UPPER or LOWER call; the same applied to exactly one column.
bool IsCaseFunction(const TExpToken* node);
bool IsCaseFunctionOfColumn(const TExpToken* node);

// SQL text of a tree (an empty text for nil). Parentheses are added where the
// tree's shape differs from what the operator precedence would read, so the
// text parses back to an equal tree.
std::string ExpressionToText(const TExpToken* node);

// Whether a pattern is "prefix then wildcards": not empty, and either all
// wildcards, or ending in an unescaped wildcard with every other wildcard
// escaped or directly followed by another wildcard. escape < 0: none.
bool IsTrailingWildcardPattern(std::string_view text, char wildcard, int escape);

}  // namespace kvdb

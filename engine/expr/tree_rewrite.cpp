// Constant folding, comparison rewrites, tree searches and SQL text of trees.
//
// Folding narrows a constant to the type of the column it is compared with,
// so that an index can answer the comparison. A narrowing that changes the
// value (100000 into a SMALLINT, 2.5 into an INTEGER, a timestamp into a
// date) would change the answer, so such a constant keeps its own type and
// the comparison is decided on the uncut value, exactly as before folding.
// An index still answers it: the condition optimiser restates it in the
// column's type (FoldComparisonConstant, operators.h).
#include "engine/expr/tree_rewrite.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/text_routines.h"
#include "engine/expr/function_syntax.h"
#include "engine/expr/value.h"
#include "engine/expr/wide_text.h"

namespace kvdb {

namespace {

// Turns a parsed tree into one that is cheaper to evaluate, and answers questions about trees.
// FoldConstantSubtrees runs a Folder, which builds a new tree: Fold sends a subtree with a column
// to Rewrite and computes one without a column through EvaluateToConstant, while Rewrite copies a
// node and folds below it. Text equalities and LIKE patterns may come out as prefix comparisons or
// NULL tests. The mirror, exchange and AND helpers change a tree in place. The searches share
// AnyNode, and TextWriter prints a tree as SQL, setting brackets by the strengths that Level
// gives.
bool IsCaseOp(uint8_t op) { return op == opUpper || op == opLower; }

// Prefix comparisons compare texts; any other operand keeps its own comparison.
bool IsTextOperand(const TExpToken* n) { return n && (n->DataType == dtString || n->DataType == dtBlob); }

// Follows the Parent links upwards. A node is not its own ancestor, which is why ExchangeSubtrees
// tests for equality separately.
bool IsAncestor(const TExpToken* ancestor, const TExpToken* node) {
  for (const TExpToken* p = node ? node->Parent : nullptr; p; p = p->Parent) {
    if (p == ancestor) return true;
  }
  return false;
}

TExpToken* NewBooleanConstant(bool value) {
  auto* node = new TExpToken();
  node->Kind = ekConstant;
  node->DataType = dtBoolean;
  // The value is a 16-bit 1 or 0, hence the size of 2.
  node->SetValueSize(2);
  PutU16(node->Value(), value ? 1 : 0);
  return node;
}

// A copy of one node without its operands and arguments.
TExpToken* ShallowCopy(const TExpToken* node) {
  auto* copy = new TExpToken();
  copy->Assign(*node);
  copy->Line = node->Line;
  copy->Column = node->Column;
  // Cleared whatever Assign put there, so that the copy and its source do not hold the same
  // operand and each can be freed on its own. The argument list keeps its length with null
  // entries, so callers can fill it by index.
  copy->Left = nullptr;
  copy->Right = nullptr;
  copy->Arguments.assign(node->Arguments.size(), nullptr);
  return copy;
}

// One Folder serves one call of FoldConstantSubtrees. Copies under construction are held in an
// ExpressionPtr, so an error raised deeper down frees them. The settings are kept by reference and
// must outlive the object.
class Folder {
 public:
  explicit Folder(const FoldSettings& settings) : settings_(settings) {}

  // A subtree: rewritten when it references a column, else its value.
  TExpToken* Fold(TExpToken* node, const TExpToken* type_node = nullptr) {
    if (!node) return nullptr;
    // Asked again at each level on the way down, so the largest column-free subtree is computed as
    // a whole: in Col + (2 * 3) the right side becomes the constant 6.
    if (ReferencesColumn(node)) return Rewrite(node);
    return Evaluate(type_node ? type_node : node, node);
  }

  // Each level of rewriting comes through here, directly or from Fold, so depth_ bounds the
  // recursion.
  TExpToken* Rewrite(TExpToken* node) {
    if (!node) return nullptr;
    if (++depth_ > kMaxExpressionDepth) {
      --depth_;
      RaiseDepth(node);
    }
    TExpToken* result = RewriteNode(node);
    --depth_;
    return result;
  }

 private:
  [[noreturn]] void RaiseDepth(const TExpToken* node) {
    ErrorArgs args;
    args.table = settings_.table_name;
    args.message = "Invalid expression " + node->Text + " found in " + settings_.context_name;
    args.line = uint32_t(std::max(node->Line, 0));
    args.column = uint32_t(std::max(node->Column, 0));
    RaiseError(settings_.error_code, args);
  }

  // The constant of a column-free subtree, narrowed to the type node's type
  // only when that keeps the value exactly.
  TExpToken* Evaluate(const TExpToken* type_node, TExpToken* subtree) {
    // With the subtree as its own type node no conversion takes place, so this is the exact value.
    // A NULL, a text or a value already of the wanted type is finished; otherwise the narrowing
    // works on a copy, and the exact constant is returned if it fails.
    ExpressionPtr exact(EvaluateToConstant(subtree, subtree, settings_));
    if (type_node == subtree || exact->IsNull || exact->DataType == dtString ||
        exact->DataType == type_node->DataType) {
      return exact.release();
    }
    ExpressionPtr narrowed(ShallowCopy(exact.get()));
    if (!NarrowExactly(*narrowed, *type_node)) return exact.release();
    return narrowed.release();
  }

  // Converts `value` to the type node's type; false when the conversion is not
  // covered or the value does not survive the round trip unchanged.
  static bool NarrowExactly(TExpToken& value, const TExpToken& type_node) {
    // Zero-filled, because the copy at the end may take more bytes than the conversion wrote.
    uint8_t there[64] = {0};
    uint8_t back[64] = {0};
    bool clamped = false;
    const uint8_t source_type = value.DataType;
    // The value goes out and back: FLOAT 3.0 becomes INTEGER 3 and returns as 3.0, so it is
    // narrowed, while 7.25 does not return as 7.25. A clamp in either direction is a refusal. The
    // node is left untouched until both checks have passed.
    if (!ConvertNumericValue(source_type, value.Value(), type_node.DataType, clamped, there, type_node.Scale) ||
        clamped) {
      return false;
    }
    bool clamped_back = false;
    if (!ConvertNumericValue(type_node.DataType, there, source_type, clamped_back, back, value.Scale) || clamped_back) {
      return false;
    }
    // Compare the bytes the type holds (an unverified node may carry no Size).
    uint32_t n = std::min<uint32_t>(DataTypeSize(source_type, value.SubType), sizeof(back));
    // A size of 0 leaves nothing to compare and counts as a failure, not as a match.
    if (n == 0 || std::memcmp(back, value.Value(), n) != 0) return false;
    uint32_t size = type_node.Size ? type_node.Size : DataTypeSize(type_node.DataType, type_node.SubType);
    value.DataType = type_node.DataType;
    value.SubType = type_node.SubType;
    value.Scale = type_node.Scale;
    value.SetValueSize(size);
    value.EnsureCapacity(size);
    std::memcpy(value.Value(), there, std::min<uint32_t>(size, sizeof(there)));
    return true;
  }

  // Left is UPPER/LOWER of one column and every other operand an UPPER/LOWER
  // call with the same id.
  static bool CaseInsensitivePair(const TExpToken* left, const TExpToken* right) {
    // UPPER(Name) = UPPER('ab') is such a pair; UPPER(Name) = LOWER('ab') and UPPER(Name) = 'AB'
    // are not.
    return IsCaseFunctionOfColumn(left) && right && right->Kind == ekFunction && right->Op == left->Op;
  }

  // A string equality against a "*" pattern, or any string equality when the
  // filter is case-insensitive, becomes a prefix comparison.
  void MakePrefixComparison(TExpToken* node) {
    // Expects a string constant on the right, a text on the left and = or <> as the operator;
    // RewriteNode tests this before the call.
    TExpToken* constant = node->Right;
    std::string_view text = constant->ValueText();
    // A wide constant holds UTF-16: its "*" is no byte of the narrow text.
    bool pattern = !IsWideValue(*constant) && IsTrailingWildcardPattern(text, '*', -1);
    if (!settings_.case_insensitive && !pattern) return;
    node->Kind = ekPrefixCompare;
    node->IgnoreCase = settings_.case_insensitive;
    node->CompareLength = 0;
    // CompareLength stays 0 when there is no pattern or partial comparison is off, and the
    // constant is then left whole, stars included.
    if (!pattern || settings_.no_partial_compare) return;
    size_t keep = text.size();
    while (keep > 0 && text[keep - 1] == '*') --keep;
    if (keep == 0) {
      // This frees the constant that `text` looks into, so neither may be used afterwards.
      MakeAlwaysTrueOperands(node);
      return;
    }
    // 'abc*' and 'abc**' both keep 3: CompareLength is 3, the value size 4, and byte 3 becomes the
    // closing zero. That byte held a star, so it lies inside the buffer.
    node->CompareLength = int32_t(keep);
    constant->SetValueSize(uint32_t(keep + 1));
    constant->Value()[keep] = 0;
  }

  // An equality with nothing but wildcards holds for every record, its
  // inequality for none: both operands become TRUE.
  static void MakeAlwaysTrueOperands(TExpToken* node) {
    node->Kind = ekBinary;
    node->CompareLength = 0;
    node->IgnoreCase = 0;
    // These operands belong to the copy under construction, not to the source tree. The operator
    // can stay: = holds for two TRUE values and <> fails.
    FreeExpression(node->Left);
    FreeExpression(node->Right);
    node->Left = NewBooleanConstant(true);
    node->Right = NewBooleanConstant(true);
  }

  // A LIKE whose pattern is nothing but "%" holds for every value but NULL,
  // which a LIKE never matches: it becomes IS NOT NULL (NOT LIKE: IS NULL),
  // written as the parser writes those tests.
  static void MakeNullTest(TExpToken* node, bool is_null) {
    node->Kind = ekBinary;
    node->Op = is_null ? opEqual : opNotEqual;
    node->CompareLength = 0;
    node->IgnoreCase = 0;
    auto* null_value = new TExpToken();
    null_value->Kind = ekConstant;
    null_value->IsNull = true;
    // Position and sub-query are read from the old right operand, so it is freed only after this.
    null_value->Line = node->Right->Line;
    null_value->Column = node->Right->Column;
    null_value->SubQuery = node->Right->SubQuery;
    FreeExpression(node->Right);
    node->Right = null_value;
  }

  TExpToken* RewriteNode(TExpToken* node) {
    switch (node->Kind) {
      case ekUnary: {
        // Rewrite may be called straight on a column-free operand, such as the left side of a
        // comparison. A sign or NOT is then computed here, so -5 becomes one constant.
        if (!ReferencesColumn(node->Left)) return Evaluate(node, node);
        ExpressionPtr copy(ShallowCopy(node));
        copy->Left = Fold(node->Left);
        return copy.release();
      }
      case ekBinary:
      case ekPrefixCompare: {
        ExpressionPtr copy(ShallowCopy(node));
        if (!IsComparisonOp(node->Op)) {
          copy->Left = Fold(node->Left);
          copy->Right = Fold(node->Right);
          return copy.release();
        }
        // Tested on the source nodes, because Fold below turns a column-free UPPER call on the
        // right into a plain constant.
        if (CaseInsensitivePair(node->Left, node->Right)) copy->IgnoreCase = 1;
        // The left side is rewritten, not folded, so 1 + 2 = Col keeps its addition and only the
        // two numbers are folded. The right side is folded towards the type of the left: beside a
        // SMALLINT column, INTEGER 5 becomes SMALLINT 5.
        copy->Left = Rewrite(node->Left);
        copy->Right = node->Left ? Fold(node->Right, node->Left) : Fold(node->Right);
        TExpToken* right = copy->Right;
        // Looks at the folded right side, so a pattern that appears only on computing, such as
        // UPPER('ab*'), counts too.
        if (right && right->Kind == ekConstant && right->DataType == dtString && IsTextOperand(copy->Left) &&
            (copy->Op == opEqual || copy->Op == opNotEqual)) {
          MakePrefixComparison(copy.get());
        }
        return copy.release();
      }
      case ekExtended: return RewriteExtended(node);
      case ekColumn:
      case ekConstant: return ShallowCopy(node);
      case ekFunction: {
        ExpressionPtr copy(ShallowCopy(node));
        // Arguments are folded in their own types, since there is no compared column to give them
        // another.
        for (size_t i = 0; i < node->Arguments.size(); ++i) copy->Arguments[i] = Fold(node->Arguments[i]);
        return copy.release();
      }
      default: return nullptr;
    }
  }

  TExpToken* RewriteExtended(TExpToken* node) {
    // The source node is read throughout and only the copy is written, so the tests for UPPER and
    // LOWER still see the calls that folding replaces.
    ExpressionPtr copy(ShallowCopy(node));
    TExpToken* value = node->GetArgument(0);
    const size_t count = node->Arguments.size();
    switch (node->Op) {
      case opLike:
      case opNotLike: {
        if (CaseInsensitivePair(value, node->GetArgument(1))) copy->IgnoreCase = 1;
        copy->Arguments[0] = Rewrite(value);
        if (count > 1) copy->Arguments[1] = value ? Fold(node->Arguments[1], value) : Fold(node->Arguments[1]);
        // The escape is not narrowed to the value's type. TryLikePrefix needs it as a constant;
        // one that remains a call leaves the LIKE as it is.
        if (count > 2) copy->Arguments[2] = Rewrite(node->Arguments[2]);
        TryLikePrefix(copy.get());
        return copy.release();
      }
      case opIn:
      case opNotIn:
      case opBetween:
      case opNotBetween: {
        bool all_case = IsCaseFunctionOfColumn(value) && count > 1;
        // Each list item or bound must match: UPPER(Name) IN (UPPER('a'), 'B') leaves the flag
        // alone. The test for more than one argument keeps an empty list from passing with nothing
        // to check.
        for (size_t i = 1; i < count && all_case; ++i) all_case = CaseInsensitivePair(value, node->Arguments[i]);
        if (all_case) copy->IgnoreCase = 1;
        if (count > 0) copy->Arguments[0] = Rewrite(value);
        for (size_t i = 1; i < count; ++i) {
          // Items are narrowed one by one: in IN (1, 2.5) on a SMALLINT column, 1 becomes a
          // SMALLINT even though 2.5 keeps its own type.
          copy->Arguments[i] = value ? Fold(node->Arguments[i], value) : Fold(node->Arguments[i]);
        }
        return copy.release();
      }
      default:  // IN and NOT IN with a sub-query
        for (size_t i = 0; i < count; ++i) copy->Arguments[i] = Rewrite(node->Arguments[i]);
        return copy.release();
    }
  }

  // value LIKE 'prefix%' becomes a prefix comparison an index can answer.
  void TryLikePrefix(TExpToken* node) {
    // The returns from here down to the building of the prefix leave the node untouched, and it
    // stays a LIKE.
    TExpToken* pattern = node->GetArgument(1);
    if (!pattern || pattern->Kind != ekConstant || pattern->DataType != dtString || pattern->IsNull) return;
    // A wide pattern is matched as UTF-16 by LIKE itself.
    if (IsWideValue(*pattern)) return;
    if (!IsTextOperand(node->GetArgument(0))) return;
    int escape = -1;
    if (TExpToken* e = node->GetArgument(2)) {
      if (e->Kind != ekConstant || e->DataType != dtString || IsWideValue(*e)) return;
      std::string_view et = e->ValueText();
      if (!et.empty()) escape = uint8_t(et[0]);
    }
    std::string_view text = pattern->ValueText();
    // An underscore ends the attempt even when it is escaped.
    if (text.find('_') != std::string_view::npos) return;
    if (!IsTrailingWildcardPattern(text, '%', escape)) return;
    // Only an escaped "%" has a meaning the prefix can keep; any other use of
    // the escape character is left to the LIKE matcher.
    if (escape >= 0) {
      for (size_t i = 0; i < text.size(); ++i) {
        if (uint8_t(text[i]) == escape) {
          if (i + 1 >= text.size() || text[i + 1] != '%') return;
          ++i;
        }
      }
    }
    size_t keep = text.size();
    while (keep > 0 && text[keep - 1] == '%' && !(keep >= 2 && escape >= 0 && uint8_t(text[keep - 2]) == escape)) {
      --keep;
    }
    // Built in a string of its own, because `text` looks into the pattern's buffer, which
    // SetStringValue rewrites.
    std::string prefix;
    prefix.reserve(keep);
    for (size_t i = 0; i < keep; ++i) {
      if (escape >= 0 && uint8_t(text[i]) == escape && i + 1 < keep && text[i + 1] == '%') {
        prefix.push_back('%');
        ++i;
      } else {
        prefix.push_back(text[i]);
      }
    }
    TExpToken* value = node->Arguments[0];
    TExpToken* escape_node = node->Arguments.size() > 2 ? node->Arguments[2] : nullptr;
    // Value and pattern move from the argument list to Left and Right, so the list is emptied:
    // each must have a single owner. The escape has no place in the new form and is freed.
    node->Arguments.clear();
    FreeExpression(escape_node);
    node->Left = value;
    node->Right = pattern;
    node->Op = node->Op == opLike ? opEqual : opNotEqual;
    node->Kind = ekPrefixCompare;
    if (prefix.empty()) {
      // LIKE has just become opEqual, so only NOT LIKE passes true here and turns into IS NULL.
      MakeNullTest(node, node->Op == opNotEqual);
      return;
    }
    uint8_t data_type = pattern->DataType;
    pattern->SetStringValue(prefix);
    pattern->DataType = data_type;
    node->CompareLength = int32_t(prefix.size());
  }

  const FoldSettings& settings_;
  int depth_ = 0;
};

// Generic search over a tree, with per-kind rules for which links are followed.
template <typename Match, typename Descend>
bool AnyNode(const TExpToken* root, Match match, Descend descend) {
  if (!root) return false;
  // An explicit stack keeps a deep tree from using up the call stack. Later operands are pushed
  // first, so nodes come out in reading order, which FindFirstColumn relies on.
  NodeStack<const TExpToken*> work;
  work.push(root);
  while (!work.empty()) {
    const TExpToken* n = work.pop();
    if (match(n)) return true;
    // The match comes before the descent rule, so a node whose operands are skipped is still
    // tested itself.
    if (!descend(n)) continue;
    switch (n->Kind) {
      case ekUnary:
        if (n->Left) work.push(n->Left);
        break;
      case ekBinary:
      case ekPrefixCompare:
        if (n->Right) work.push(n->Right);
        if (n->Left) work.push(n->Left);
        break;
      case ekExtended:
      case ekFunction:
        for (auto it = n->Arguments.rbegin(); it != n->Arguments.rend(); ++it) {
          if (*it) work.push(*it);
        }
        break;
      default: break;
    }
  }
  return false;
}

auto Always = [](const TExpToken*) { return true; };

}  // namespace

// Evaluates the subtree in place, so the value lands in the subtree's own root, and then copies it
// into a new constant. Unlike the narrowing in Folder, a conversion to the type node's type may
// change the value here, and a clamped one is marked Truncated. A null type node means no
// conversion.
TExpToken* EvaluateToConstant(const TExpToken* type_node, TExpToken* subtree, const FoldSettings& settings) {
  ExpressionPtr result(new TExpToken());
  result->Kind = ekConstant;
  result->OuterValue = subtree;
  EvaluationContext context;
  context.owner = settings.owner;
  context.columns = settings.columns;
  context.locale = settings.locale;
  context.error_code = settings.error_code;
  context.table_name = settings.table_name;
  context.context_name = settings.context_name;
  EvaluateExpression(*subtree, context);
  result->AssignValue(*subtree);
  if (result->DataType == dtString || !type_node || result->DataType == type_node->DataType) {
    return result.release();
  }
  // A NULL has no value to convert and simply takes on the type.
  if (!result->IsNull) {
    uint8_t converted[64] = {0};
    bool clamped = false;
    if (!ConvertNumericValue(result->DataType, result->Value(), type_node->DataType, clamped, converted,
                             type_node->Scale)) {
      return result.release();  // a pair the conversion does not cover keeps its type
    }
    uint32_t size = type_node->Size ? type_node->Size : DataTypeSize(type_node->DataType, type_node->SubType);
    result->SetValueSize(size);
    result->EnsureCapacity(size);
    std::memcpy(result->Value(), converted, std::min<uint32_t>(size, sizeof(converted)));
    result->Truncated = clamped;
  }
  result->DataType = type_node->DataType;
  result->SubType = type_node->SubType;
  result->Scale = type_node->Scale;
  if (type_node->Size) result->SetValueSize(type_node->Size);
  return result.release();
}

// Returns a new tree for the caller to own; the given tree is not freed. Null gives null, and a
// tree without a column comes back as one constant.
TExpToken* FoldConstantSubtrees(TExpToken* node, const FoldSettings& settings) {
  Folder folder(settings);
  return folder.Fold(node);
}

// Gives the operator that fits exchanged operands, not the negation: < becomes >, not >=. Equality
// and inequality read the same either way and stay.
void MirrorComparison(TExpToken* node) {
  if (!node) return;
  switch (node->Op) {
    case opGreater: node->Op = opLess; break;
    case opLess: node->Op = opGreater; break;
    case opGreaterEqual: node->Op = opLessEqual; break;
    case opLessEqual: node->Op = opGreaterEqual; break;
    default: break;
  }
}

void SwapOperands(TExpToken* node) {
  if (node) std::swap(node->Left, node->Right);
}

// Both steps together keep the meaning: 5 < Col becomes Col > 5.
void ReverseComparison(TExpToken* node) {
  MirrorComparison(node);
  SwapOperands(node);
}

// Does nothing for a null, for the same node twice or when one subtree holds the other. The
// nesting test goes by the Parent links, so these must be right before the call.
void ExchangeSubtrees(TExpToken* a, TExpToken* b) {
  // A subtree cannot trade places with a part of itself: that would make a cycle.
  if (!a || !b || a == b || IsAncestor(a, b) || IsAncestor(b, a)) return;
  a->ReplaceWith(b);
  b->ReplaceWith(a);
  // The parent links follow the exchange, so that a later exchange of either
  // subtree finds the link that really points to it.
  if (a->Parent != b->Parent) std::swap(a->Parent, b->Parent);
}

// The tree takes over the condition. Conditions added in turn lean left: A, then B, then C give (A
// AND B) AND C. The first one becomes the tree without an AND.
void AppendAndCondition(TExpToken*& tree, TExpToken* condition) {
  if (!tree) {
    tree = condition;
    return;
  }
  auto* node = new TExpToken();
  node->Text = "AND";
  node->Kind = ekBinary;
  node->Op = opAnd;
  node->DataType = dtBoolean;
  node->Left = tree;
  node->Right = condition;
  tree = node;
}

bool ReferencesColumn(const TExpToken* node) {
  return AnyNode(
      node, [](const TExpToken* n) { return n->Kind == ekColumn; }, Always);
}

bool ContainsConstant(const TExpToken* node) {
  return AnyNode(
      node, [](const TExpToken* n) { return n->Kind == ekConstant; }, Always);
}

// The search stops at a unary node, so a NOT below a sign is not found.
bool ContainsNotOperator(const TExpToken* node) {
  return AnyNode(
      node, [](const TExpToken* n) { return n->Kind == ekUnary && n->Op == opNot; },
      [](const TExpToken* n) { return n->Kind != ekUnary; });
}

bool ContainsTextSearch(const TExpToken* node) {
  return AnyNode(
      node, [](const TExpToken* n) { return n->Kind == ekFunction && n->Op == opTextSearch; }, Always);
}

// Operands of a prefix comparison are not searched; an aggregate nested in another function is
// found.
bool ContainsAggregate(const TExpToken* node) {
  return AnyNode(
      node, [](const TExpToken* n) { return n->Kind == ekFunction && IsAggregateOp(n->Op); },
      [](const TExpToken* n) { return n->Kind != ekPrefixCompare; });
}

// The arguments of an aggregate are skipped: SUM(A) gives false, while SUM(A) + B gives true
// because of B.
bool HasColumnOutsideAggregate(const TExpToken* node) {
  return AnyNode(
      node, [](const TExpToken* n) { return n->Kind == ekColumn; },
      [](const TExpToken* n) { return !(n->Kind == ekFunction && IsAggregateOp(n->Op)); });
}

// First in reading order: for B + A it is the node of B. The result points into the tree and is
// null when there is no column.
const TExpToken* FindFirstColumn(const TExpToken* node) {
  const TExpToken* found = nullptr;
  AnyNode(
      node,
      [&found](const TExpToken* n) {
        if (n->Kind != ekColumn) return false;
        found = n;
        return true;
      },
      Always);
  return found;
}

// The cast only gives back the write access the argument came in with.
TExpToken* FindFirstColumn(TExpToken* node) {
  return const_cast<TExpToken*>(FindFirstColumn(static_cast<const TExpToken*>(node)));
}

bool IsCaseFunction(const TExpToken* node) { return node && node->Kind == ekFunction && IsCaseOp(node->Op); }

// UPPER(Name) counts; UPPER(TRIM(Name)) does not, because the argument must be the column itself.
bool IsCaseFunctionOfColumn(const TExpToken* node) {
  return IsCaseFunction(node) && node->Arguments.size() == 1 && node->Arguments[0] &&
         node->Arguments[0]->Kind == ekColumn;
}

// True when wildcards stand only at the end, or when there is nothing else: ab** passes, while ab,
// *ab and a*b* fail. An escape of -1 means there is none. An escaped wildcard is an ordinary
// character, so it may stand inside the text but cannot serve as the closing wildcard.
bool IsTrailingWildcardPattern(std::string_view text, char wildcard, int escape) {
  if (text.empty()) return false;
  if (text.find_first_not_of(wildcard) == std::string_view::npos) return true;
  if (text.front() == wildcard) return false;
  const size_t last = text.size() - 1;
  auto escaped = [&](size_t i) { return escape >= 0 && i > 0 && uint8_t(text[i - 1]) == uint8_t(escape); };
  if (text[last] != wildcard || escaped(last)) return false;
  for (size_t i = 0; i < last; ++i) {
    if (text[i] != wildcard) continue;
    // A wildcard before the end must be followed by another, so a run that starts inside has to
    // reach the last character. The loop stops before `last`, so i + 1 is within the text.
    if (!escaped(i) && text[i + 1] != wildcard) return false;
  }
  return true;
}

// ---- SQL text ----

namespace {

// Binding strength of a node as the grammar reads it; 8 for primaries.
int Level(const TExpToken* n) {
  // A missing operand counts as a primary, so no empty brackets are written for it.
  if (!n) return 8;
  switch (n->Kind) {
    case ekUnary: return n->Op == opNot ? 3 : 7;
    case ekBinary:
      if (n->Op == opOr) return 1;
      if (n->Op == opAnd) return 2;
      if (IsComparisonOp(n->Op)) return 4;
      if (n->Op == opAdd || n->Op == opSubtract) return 5;
      return 6;
    case ekPrefixCompare:
    case ekExtended: return 4;
    default: return 8;
  }
}

const char* OpText(uint8_t op) {
  switch (op) {
    case opEqual: return "=";
    case opNotEqual: return "<>";
    case opGreater: return ">";
    case opLess: return "<";
    case opGreaterEqual: return ">=";
    case opLessEqual: return "<=";
    case opNot: return "NOT";
    case opAnd: return "AND";
    case opOr: return "OR";
    case opNegate:
    case opSubtract: return "-";
    case opPlus:
    case opAdd: return "+";
    case opMultiply: return "*";
    case opDivide: return "/";
    case opMod: return "MOD";
    default: return "";
  }
}

// The first five types are named without a length, because CAST writes length and scale from its
// own arguments behind the name.
std::string BaseTypeName(const TExpToken& n) {
  switch (n.DataType) {
    case dtString: return n.SubType == dstFixedChar ? "CHAR" : n.SubType == dstWideChar ? "WIDECHAR" : "VARCHAR";
    case dtBytes: return "BYTES";
    case dtVarBytes: return "VARBYTES";
    case dtBcd: return "DECIMAL";
    case dtFloat: return "FLOAT";
    default: return SQLTypeName(n.DataType, n.SubType, n.Size, n.Scale);
  }
}

class TextWriter {
 public:
  std::string out;

  void Write(const TExpToken* n, int depth = 0) {
    if (!n) return;
    if (depth > 4 * kMaxExpressionDepth) {  // only hand-built trees get here
      out += "...";
      return;
    }
    ++depth;
    switch (n->Kind) {
      case ekUnary:
        if (n->Op == opNegate || n->Op == opPlus) {
          out += n->Op == opNegate ? "-" : "+";
          // Anything but a primary is bracketed. For a sign below a sign this is vital: -(-A)
          // without brackets would be --A, and the scanner reads -- as the start of a comment.
          Operand(n->Left, Level(n->Left) < 8, depth);
        } else {
          out += NodeText(n);
          out += ' ';
          // NOT A = B needs no brackets because the comparison binds tighter; AND, OR and another
          // NOT get them.
          Operand(n->Left, Level(n->Left) < 4, depth);
        }
        return;
      case ekBinary:
      case ekPrefixCompare: {
        int level = Level(n);
        // Equal strength needs no brackets on the left but does on the right: A - B - C against A
        // - (B - C). Comparisons are bracketed on the left as well, as in (A = B) = C.
        bool left_parens = Level(n->Left) < level || (level == 4 && Level(n->Left) == 4);
        Operand(n->Left, left_parens, depth);
        out += ' ';
        out += NodeText(n);
        out += ' ';
        Operand(n->Right, Level(n->Right) <= level, depth);
        return;
      }
      case ekExtended: WriteExtended(n, depth); return;
      case ekFunction: WriteFunction(n, depth); return;
      case ekColumn:
        // The text as written comes first; the names serve a column that has none.
        if (!n->Text.empty()) {
          out += n->Text;
        } else {
          if (!n->TableName.empty()) out += n->TableName + ".";
          out += n->Name;
        }
        return;
      default: out += n->Text; return;
    }
  }

 private:
  static std::string NodeText(const TExpToken* n) { return n->Text.empty() ? OpText(n->Op) : n->Text; }

  void Operand(const TExpToken* n, bool parens, int depth) {
    if (parens) out += '(';
    Write(n, depth);
    if (parens) out += ')';
  }

  void WriteExtended(const TExpToken* n, int depth) {
    // Conditions are bracketed as arguments, so an AND inside a bound cannot be taken for the AND
    // that BETWEEN writes between its bounds.
    auto arg = [&](size_t i) { Operand(n->GetArgument(i), Level(n->GetArgument(i)) <= 4, depth); };
    arg(0);
    out += ' ';
    out += n->Text.empty() ? ExtendedName(n->Op) : n->Text;
    switch (n->Op) {
      case opLike:
      case opNotLike:
        out += ' ';
        arg(1);
        if (n->GetArgument(2)) {
          out += " ESCAPE ";  // without the keyword the text would not read back
          Operand(n->GetArgument(2), Level(n->GetArgument(2)) < 8, depth);
        }
        return;
      case opInSubQuery:
      case opNotInSubQuery: {
        const TExpToken* sub = n->GetArgument(1);
        out += " (";
        // The sub-query is printed from its own text; the walk does not enter it.
        if (sub) out += sub->Text;
        out += ')';
        return;
      }
      case opIn:
      case opNotIn:
        out += " (";
        for (size_t i = 1; i < n->Arguments.size(); ++i) {
          if (i > 1) out += " , ";
          arg(i);
        }
        out += ')';
        return;
      default:  // BETWEEN, NOT BETWEEN
        out += ' ';
        arg(1);
        for (size_t i = 2; i < n->Arguments.size(); ++i) {
          out += " AND ";
          arg(i);
        }
        return;
    }
  }

  static const char* ExtendedName(uint8_t op) {
    switch (op) {
      case opLike: return "LIKE";
      case opNotLike: return "NOT LIKE";
      case opIn:
      case opInSubQuery: return "IN";
      case opNotIn:
      case opNotInSubQuery: return "NOT IN";
      case opBetween: return "BETWEEN";
      default: return "NOT BETWEEN";
    }
  }

  void WriteFunction(const TExpToken* n, int depth) {
    // A = additive argument (bracketed when it is a condition), E = whole
    // expression, P = primary (bracketed unless it is one).
    auto a_arg = [&](size_t i) { Operand(n->GetArgument(i), Level(n->GetArgument(i)) <= 4, depth); };
    auto e_arg = [&](size_t i) { Write(n->GetArgument(i), depth); };
    auto p_arg = [&](size_t i) { Operand(n->GetArgument(i), Level(n->GetArgument(i)) < 8, depth); };
    if (n->Op == opCase) {
      WriteCase(n, depth);
      return;
    }
    if (n->Op == opTrimLeading || n->Op == opTrimTrailing || n->Op == opTrimBoth) {
      // LTRIM and friends are written in TRIM's form, which reads back the same.
      out += "TRIM(";
      out += n->Op == opTrimLeading ? "LEADING" : n->Op == opTrimTrailing ? "TRAILING" : "BOTH";
      out += ' ';
      p_arg(0);
      out += ',';
      a_arg(1);
      out += ')';
      return;
    }
    out += n->Text;
    out += '(';
    if (n->Op == opCast) {
      e_arg(0);
      out += ',';
      // Length and scale come from the arguments when the CAST has them; otherwise SQLTypeName is
      // given the node's Size and Scale, and a DECIMAL is written bare.
      if (n->GetArgument(1)) {
        out += BaseTypeName(*n) + "(";
        Write(n->GetArgument(1), depth);
        if (n->GetArgument(2)) {
          out += ',';
          Write(n->GetArgument(2), depth);
        }
        out += ')';
      } else if (n->DataType == dtBcd) {
        out += "DECIMAL";
      } else {
        out += SQLTypeName(n->DataType, n->SubType, n->Size, n->Scale);
      }
    } else if (IsExtractOp(n->Op)) {
      out += ExtractPartName(n->Op);
      out += ',';
      a_arg(0);
    } else {
      // These functions take whole expressions, so a condition such as A = B goes in without
      // brackets: the commas already set it apart.
      bool whole =
          n->Op == opIf || n->Op == opIfNull || n->Op == opNullIf || n->Op == opCoalesce || n->Op == opCustomFunction;
      for (size_t i = 0; i < n->Arguments.size(); ++i) {
        if (i) out += ',';
        bool primary =
            (i == 1 && (n->Op == opRound || n->Op == opTruncate || n->Op == opTextSearch || n->Op == opTextOccurs)) ||
            (i == 0 && (n->Op == opLastAutoInc || n->Op == opIdentCurrent));
        if (whole) {
          e_arg(i);
        } else if (primary) {
          p_arg(i);
        } else {
          a_arg(i);
        }
      }
    }
    out += ')';
  }

  void WriteCase(const TExpToken* n, int depth) {
    // Conditions and results are two lists, held in arguments 0 and 1 and paired by index. A
    // result beyond the conditions is the ELSE: with 2 conditions and 3 results, the third follows
    // ELSE.
    const TExpToken* conditions = n->GetArgument(0);
    const TExpToken* results = n->GetArgument(1);
    out += "CASE";
    size_t count = conditions ? conditions->Arguments.size() : 0;
    for (size_t i = 0; i < count; ++i) {
      out += " WHEN ";
      Write(conditions->GetArgument(i), depth);
      out += " THEN ";
      Write(results ? results->GetArgument(i) : nullptr, depth);
    }
    if (results && results->Arguments.size() > count) {
      out += " ELSE ";
      Write(results->GetArgument(count), depth);
    }
    out += " END";
  }
};

}  // namespace

// A null tree gives an empty text.
std::string ExpressionToText(const TExpToken* node) {
  TextWriter writer;
  writer.Write(node);
  // The move is spelled out because a plain return would copy a member of a local object.
  return std::move(writer.out);
}

}  // namespace kvdb

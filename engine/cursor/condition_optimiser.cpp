// The condition optimiser: optimisation levels, row and cost estimates, the
// reordering of AND chains, the choice of an index for a column and the key
// ranges of a comparison with a constant.
//
// A range answers exactly what the evaluator answers record by record: a
// NULL number equals only NULL (and is unequal to every value); a NULL text,
// and the NULL literal compared with a text, orders as the empty text but is
// equal only to NULL. So every comparison is the union of a range over the
// non-NULL keys and, when NULL passes it, the range of the NULL keys. A
// number that is no value of the field's type (I >= 2.5, SI < 100000) is
// first restated as the comparison in the field's type that passes the same
// records (I >= 3, SI <= 32767).
#include "engine/cursor/condition_optimiser.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/key_encoding.h"
#include "engine/core/locales.h"
#include "engine/cursor/filter_evaluation.h"
#include "engine/expr/operators.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/expr/wide_text.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

int32_t ClampRows(int64_t rows) {
  if (rows < 0) return 0;
  return rows > INT32_MAX ? INT32_MAX : int32_t(rows);
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  return a + b;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  if (a > INT64_MAX / b) return INT64_MAX;
  return a * b;
}

bool IsOrderingOp(uint8_t op) { return op >= opGreater && op <= opLessEqual; }

// Whether the empty text compared with `value` by `op` holds: how a NULL
// text fares in an ordering comparison.
bool EmptyTextPasses(uint8_t op, const TExpToken* value, uint32_t locale) {
  std::string_view text = value ? value->ValueText() : std::string_view("", 0);
  if (text.data() == nullptr) text = std::string_view("", 0);
  int c = CompareLocaleText(locale, std::string_view("", 0), text, false);
  switch (op) {
    case opGreater: return c > 0;
    case opLess: return c < 0;
    case opGreaterEqual: return c >= 0;
    case opLessEqual: return c <= 0;
    default: return false;
  }
}

bool IsNullValue(const TExpToken* value) { return value == nullptr || value->IsNull || value->DataType == dtNull; }

}  // namespace

ConditionOptimiser::ConditionOptimiser(TDataCursor& cursor) : cursor_(cursor) {
  physical_ = cursor.table_ ? int64_t(cursor.table_->GetPhysicalRecordCount()) : 0;
  record_size_ = cursor.record_size_;
}

// ---------------------------------------------------------------------------
// Levels and estimates

uint8_t TDataCursor::GetAndOptimizeLevel(uint8_t a, uint8_t b) {
  if (a > 2 || b > 2) return 0;
  if (a == 2 && b == 2) return 2;
  if (a == 0 && b == 0) return 0;
  return 1;
}

uint8_t TDataCursor::GetOrOptimizeLevel(uint8_t a, uint8_t b) {
  if (a > 2 || b > 2) return 0;
  if (a == 2 && b == 2) return 2;
  if (a >= 1 && b >= 1) return 1;
  return 0;
}

namespace {

// Estimates count keys, which reads pages; the caller runs them inside one
// read operation, so that the first miss takes the table read lock and keeps
// it to the end and no page is read while another process writes it. A miss
// that finds the table changed drops the cache under the count, which then
// starts over. The flag stays set for a caller whose own step began before.
template <class Work>
auto StartingOverOnRefresh(bool& refreshed, Work&& work) -> decltype(work()) {
  const bool outer = refreshed;
  for (int attempt = 0;; ++attempt) {
    refreshed = false;
    try {
      auto result = work();
      refreshed = refreshed || outer;
      return result;
    } catch (const EKVDBEngineError& e) {
      if (!refreshed || attempt >= 8 || e.ErrorCode() != KVDB_INDEXCORRUPT) {
        refreshed = refreshed || outer;
        throw;
      }
    }
  }
}

}  // namespace

uint8_t TDataCursor::EstimateCondition(TExpToken* node, bool estimate) {
  if (!estimate || !open_ || IsRemote()) return ConditionOptimiser(*this).Estimate(node, estimate);
  ReadScope scope(this);
  return StartingOverOnRefresh(refreshed_, [&] { return ConditionOptimiser(*this).Estimate(node, estimate); });
}

bool TDataCursor::ReorderAndOperands(TExpToken* root, bool estimate) {
  if (!estimate || !open_ || IsRemote()) return ConditionOptimiser(*this).ReorderAndOperands(root, estimate);
  ReadScope scope(this);
  return StartingOverOnRefresh(refreshed_,
                               [&] { return ConditionOptimiser(*this).ReorderAndOperands(root, estimate); });
}

bool TDataCursor::ChooseIndexForField(int32_t field_no, bool case_insensitive, bool any_case) {
  ConditionOptimiser optimiser(*this);
  ChosenIndex index = optimiser.ChooseIndex(field_no, case_insensitive, any_case);
  if (!index.Found()) return false;
  SelectIndex(index.number);
  return true;
}

int64_t ConditionOptimiser::Overhead(const ChosenIndex& index, int64_t bytes) const {
  const bool compressed = index.keys && index.keys->Setup().compression != 0;
  return SaturatingAdd(bytes,
                       compressed ? bytes / 10 * 3 + (bytes % 10) * 3 / 10 : bytes / 10 * 4 + (bytes % 10) * 4 / 10);
}

void ConditionOptimiser::SetDefaults(TExpToken* node) const {
  node->EstimatedRows = ClampRows(physical_);
  node->EstimatedCost = SaturatingMul(physical_, record_size_);
}

uint8_t ConditionOptimiser::Estimate(TExpToken* node, bool estimate) {
  if (node == nullptr) return 0;
  if (!ReferencesColumn(node)) {
    node->OptimizeLevel = 2;
    if (estimate) SetDefaults(node);
    return 2;
  }
  uint8_t level = 0;
  if (estimate) SetDefaults(node);
  switch (node->Kind) {
    case ekUnary: {
      TExpToken* operand = node->Left;
      uint8_t l = Estimate(operand, estimate);
      if (operand == nullptr) break;
      if (node->Op == opNot) {
        if (l == 1 || l == 2) {
          level = 1;
          if (estimate) {
            node->EstimatedRows = operand->EstimatedRows;
            node->EstimatedCost =
                SaturatingAdd(operand->EstimatedCost, SaturatingMul(operand->EstimatedRows, record_size_));
          }
        }
      } else {
        level = l;
        if (estimate) {
          node->EstimatedRows = operand->EstimatedRows;
          node->EstimatedCost = operand->EstimatedCost;
        }
      }
      break;
    }
    case ekBinary:
      if (node->Op == opAnd || node->Op == opOr) {
        TExpToken* left = node->Left;
        TExpToken* right = node->Right;
        uint8_t l = Estimate(left, estimate);
        uint8_t r = Estimate(right, estimate);
        if (left == nullptr || right == nullptr) break;
        if (!estimate) {
          level = node->Op == opAnd ? TDataCursor::GetAndOptimizeLevel(l, r) : TDataCursor::GetOrOptimizeLevel(l, r);
          break;
        }
        if (node->Op == opAnd) {
          auto demote = [this](TExpToken* cheap, TExpToken* dear) {
            if (SaturatingMul(cheap->EstimatedRows, record_size_) < dear->EstimatedCost) {
              dear->OptimizeLevel = 0;
              dear->EstimatedRows = cheap->EstimatedRows;
              dear->EstimatedCost = SaturatingMul(cheap->EstimatedRows, record_size_);
            }
          };
          if (left->EstimatedCost < right->EstimatedCost) {
            demote(left, right);
            node->EstimatedCost = SaturatingAdd(left->EstimatedCost, right->EstimatedCost);
          } else if (left->EstimatedCost == right->EstimatedCost) {
            node->EstimatedCost = left->EstimatedCost;
          } else {
            demote(right, left);
            node->EstimatedCost = SaturatingAdd(left->EstimatedCost, right->EstimatedCost);
          }
          node->EstimatedRows = std::min(left->EstimatedRows, right->EstimatedRows);
          level = TDataCursor::GetAndOptimizeLevel(left->OptimizeLevel, right->OptimizeLevel);
        } else {
          level = TDataCursor::GetOrOptimizeLevel(l, r);
          if (level != 0) {
            node->EstimatedRows = ClampRows(int64_t(left->EstimatedRows) + right->EstimatedRows);
            node->EstimatedCost = SaturatingAdd(left->EstimatedCost, right->EstimatedCost);
          }
        }
        break;
      }
      if (IsComparisonOp(node->Op)) level = EstimateComparison(node, estimate);
      break;
    case ekPrefixCompare: level = EstimateComparison(node, estimate); break;
    case ekExtended: level = EstimateExtended(node, estimate); break;
    default: break;
  }
  node->OptimizeLevel = level;
  return level;
}

const TExpToken* ConditionOptimiser::IndexableColumn(const TExpToken* operand, bool ignore_case, bool& wrapped) {
  wrapped = false;
  if (operand == nullptr) return nullptr;
  if (operand->Kind == ekColumn && operand->FieldNo != 0) return operand;
  if (ignore_case && IsCaseFunctionOfColumn(operand)) {
    const TExpToken* column = operand->GetArgument(0);
    if (column == nullptr || column->Kind != ekColumn || column->FieldNo == 0) return nullptr;
    wrapped = true;
    return column;
  }
  return nullptr;
}

bool ConditionOptimiser::PrefixFitsIndex(const ChosenIndex& index, uint32_t prefix_length) {
  if (prefix_length == 0) return true;
  // Under a collation the texts that begin with a prefix are no contiguous
  // run of keys (contractions, expansions, case and accent ties decided
  // after the prefix), so only byte order answers a prefix from a range.
  return index.Found() && index.keys->TableLocale() == 0;
}

bool ConditionOptimiser::OpFitsIndex(const ChosenIndex& index, uint8_t op) {
  if (!index.Found() || index.keys->Setup().fields.empty()) return false;
  if (op == opEqual || op == opNotEqual || op == opIn || op == opNotIn) return true;
  // The language compares booleans and byte strings for equality only; an
  // ordering of them holds for no value, whatever their keys' order.
  const uint8_t type = index.keys->Setup().fields[0].data_type;
  return type != dtBoolean && type != dtBytes && type != dtVarBytes;
}

bool ConditionOptimiser::ValueFitsIndex(const ChosenIndex& index, const TExpToken* value) {
  if (!index.Found() || index.keys->Setup().fields.empty()) return false;
  if (value == nullptr || value->Kind != ekConstant) return false;
  if (IsNullValue(value)) return true;
  const IndexKeyField& f = index.keys->Setup().fields[0];
  if (value->Truncated) return false;
  if (value->DataType != f.data_type) {
    // A number of another type is answered in the field's type (the fold
    // does not depend on the operator).
    FoldedComparison probe;
    return FoldComparisonConstant(opEqual, f.data_type, *value, probe);
  }
  if (f.data_type == dtString) {
    // Wide texts do not collate as their bytes, in the field or in the
    // value (a wide value against a narrow field); a text longer than the
    // field can never equal a stored one, which its cut key would.
    if (f.sub_type == dstWideChar || IsWideValue(*value)) return false;
    if (f.key_size == 0 || value->ValueText().size() > size_t(f.key_size) - 1) return false;
  } else if (value->Size < f.physical_size && value->ValueCapacity() < f.physical_size) {
    return false;
  }
  return true;
}

uint8_t ConditionOptimiser::EstimateComparison(TExpToken* node, bool estimate) {
  TExpToken* left = node->Left;
  TExpToken* right = node->Right;
  if (left == nullptr || right == nullptr) return 0;
  if (left->Kind == ekFunction && left->Op == opTextSearch) {
    const TExpToken* column = left->GetArgument(1);
    const TExpToken* words = left->GetArgument(0);
    if (node->Kind != ekBinary || right->Kind != ekConstant || column == nullptr || column->Kind != ekColumn ||
        words == nullptr || !cursor_.IsTextIndexField(column->FieldNo))
      return 0;
    if (estimate) {
      ChosenIndex text = IndexByNumber(kFullTextIndex);
      int64_t rows = 0;
      if (text.Found() && !text.keys->Setup().no_subtree_counts) {
        TRecordsBitmap found;
        found.SetSize(uint32_t(physical_));
        cursor_.TextIndexSearch(column->FieldNo, column->Name,
                                words->IsNull ? std::string_view("", 0) : words->ValueText(), found);
        rows = found.Count();
      }
      node->EstimatedRows = ClampRows(rows);
      node->EstimatedCost = Overhead(text, SaturatingMul(rows, text.Found() ? text.keys->KeyLength() : 0));
    }
    return 2;
  }
  bool wrapped = false;
  const TExpToken* column = IndexableColumn(left, node->IgnoreCase != 0, wrapped);
  if (column == nullptr || right->Kind != ekConstant) return 0;
  // Keys hold upper-cased texts: their order is that of UPPER, not of LOWER.
  if (wrapped && left->Op == opLower && IsOrderingOp(node->Op)) return 0;
  const bool case_insensitive = wrapped || node->IgnoreCase != 0;
  ChosenIndex index = ChooseIndex(column->FieldNo, case_insensitive, false);
  if (!index.Found() || !OpFitsIndex(index, node->Op) || !ValueFitsIndex(index, right)) return 0;
  const bool prefix_node = node->Kind == ekPrefixCompare;
  const uint32_t prefix = prefix_node && node->CompareLength > 0 ? uint32_t(node->CompareLength) : 0;
  if (!PrefixFitsIndex(index, prefix)) return 0;
  const uint8_t level = prefix_node && node->Op == opNotEqual && prefix != 0 ? 1 : 2;
  if (estimate) {
    int64_t rows = EstimateRows(index, node->Op, prefix, right);
    node->EstimatedRows = ClampRows(rows);
    int64_t cost = Overhead(index, SaturatingMul(rows, index.keys->KeyLength()));
    if (level == 1) cost = SaturatingAdd(cost, SaturatingMul(rows, record_size_));
    node->EstimatedCost = cost;
  }
  return level;
}

uint8_t ConditionOptimiser::EstimateExtended(TExpToken* node, bool estimate) {
  const uint8_t op = node->Op;
  const bool in_list = op == opIn || op == opNotIn;
  const bool between = op == opBetween || op == opNotBetween;
  if (!in_list && !between) return 0;
  if (node->ArgumentCount() < (between ? 3u : 2u)) return 0;
  bool wrapped = false;
  const TExpToken* value = node->GetArgument(0);
  const TExpToken* column = IndexableColumn(value, node->IgnoreCase != 0, wrapped);
  if (column == nullptr) return 0;
  if (wrapped && value->Op == opLower && between) return 0;
  ChosenIndex index = ChooseIndex(column->FieldNo, wrapped || node->IgnoreCase != 0, false);
  if (!index.Found() || !OpFitsIndex(index, op)) return 0;
  for (size_t i = 1; i < node->ArgumentCount(); ++i)
    if (!ValueFitsIndex(index, node->GetArgument(i))) return 0;
  if (estimate) {
    int64_t rows = 0;
    if (in_list) {
      for (size_t i = 1; i < node->ArgumentCount(); ++i)
        rows = SaturatingAdd(rows, EstimateRows(index, op == opIn ? opEqual : opNotEqual, 0, node->GetArgument(i)));
    } else {
      rows = std::min(EstimateRows(index, opGreaterEqual, 0, node->GetArgument(1)),
                      EstimateRows(index, opLessEqual, 0, node->GetArgument(2)));
    }
    node->EstimatedRows = ClampRows(rows);
    node->EstimatedCost = Overhead(index, SaturatingMul(rows, index.keys->KeyLength()));
  }
  return 2;
}

// ---------------------------------------------------------------------------
// AND chains

bool ConditionOptimiser::ReorderAndOperands(TExpToken* root, bool estimate) { return Reorder(root, estimate, 0); }

bool ConditionOptimiser::Reorder(TExpToken* node, bool estimate, int depth) {
  if (node == nullptr) return false;
  node->ChainDepth = 1;
  if (node->Kind != ekBinary || node->Op != opAnd || node->Left == nullptr || node->Right == nullptr) return false;
  if (depth > kMaxExpressionDepth) return false;
  bool changed = false;
  node->Left->ChainDepth = node->ChainDepth + 1;
  node->Right->ChainDepth = node->ChainDepth + 1;
  // Exchanges go through the parent links: every node of the chain gets its
  // holder as its parent before one is made.
  node->AdoptChildren();
  TExpToken* l = BestInChain(node->Left, estimate);
  TExpToken* r = BestInChain(node->Right, estimate);
  TExpToken* best = PreferCondition(l, r, estimate);
  if (best == l && l != node->Left) {
    if (r->ChainDepth < l->ChainDepth) {
      ExchangeSubtrees(l, r);
      SwapOperands(node);
      changed = true;
    }
  } else if (best == r && r != l) {
    if (l->ChainDepth < r->ChainDepth)
      ExchangeSubtrees(l, r);
    else
      SwapOperands(node);
    changed = true;
  }
  bool left_changed = Reorder(node->Left, estimate, depth + 1);
  bool right_changed = Reorder(node->Right, estimate, depth + 1);
  return changed || left_changed || right_changed;
}

TExpToken* ConditionOptimiser::BestInChain(TExpToken* node, bool estimate) {
  if (node->Kind == ekBinary && node->Op == opAnd && node->Left && node->Right) {
    node->AdoptChildren();
    node->Left->ChainDepth = node->ChainDepth + 1;
    node->Right->ChainDepth = node->ChainDepth + 1;
    return PreferCondition(BestInChain(node->Left, estimate), BestInChain(node->Right, estimate), estimate);
  }
  return node;
}

TExpToken* ConditionOptimiser::PreferCondition(TExpToken* a, TExpToken* b, bool estimate) {
  if (estimate && a->EstimatedCost != b->EstimatedCost) {
    if (b->EstimatedCost < a->EstimatedCost && (b->OptimizeLevel != 0 || a->OptimizeLevel == 0)) return b;
    return a;
  }
  if ((a->OptimizeLevel == 0 && (b->OptimizeLevel == 1 || b->OptimizeLevel == 2)) ||
      (a->OptimizeLevel == 1 && b->OptimizeLevel == 2))
    return b;
  return a;
}

// ---------------------------------------------------------------------------
// Index choice

ChosenIndex ConditionOptimiser::IndexByNumber(uint8_t number) {
  ChosenIndex chosen;
  TDataTable* table = cursor_.table_;
  if (table == nullptr || number >= kIndexSlotCount) return chosen;
  if (!table->GetIndexDescriptor(number).IsDefined()) return chosen;
  TDataCursor::IndexAccess& access = cursor_.Access(number);
  if (!access.tree || access.keys.KeyLength() == 0) return chosen;
  chosen.number = number;
  chosen.keys = &access.keys;
  chosen.tree = access.tree.get();
  return chosen;
}

ChosenIndex ConditionOptimiser::ChooseIndex(int32_t field_no, bool case_insensitive, bool any_case) {
  ChosenIndex best;
  TDataTable* table = cursor_.table_;
  if (table == nullptr || field_no == 0) return best;
  const uint32_t secondary = std::min<uint32_t>(table->GetIndexCount(), kFullTextIndex - 1);
  uint16_t best_length = 0;
  for (uint32_t n = 0; n <= secondary; ++n) {
    const IndexDescriptor& d = table->GetIndexDescriptor(n);
    if (!d.IsDefined() || d.field_count == 0 || d.fields[0] != field_no) continue;
    ChosenIndex candidate = IndexByNumber(uint8_t(n));
    if (!candidate.Found()) continue;
    const IndexSetup& setup = candidate.keys->Setup();
    if (setup.fields.empty() || setup.fields[0].number != field_no) continue;
    const bool qualifies =
        any_case || setup.case_insensitive == case_insensitive || setup.fields[0].data_type != dtString;
    if (!qualifies) continue;
    if (!best.Found() || setup.key_length < best_length) {
      best = candidate;
      best_length = setup.key_length;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// Key ranges

void ConditionOptimiser::MakeKey(const ChosenIndex& index, const TExpToken* value, uint8_t not_null, uint16_t keep,
                                 bool high, std::vector<uint8_t>& key) const {
  const IndexKeys& keys = *index.keys;
  const IndexSetup& setup = keys.Setup();
  key.assign(setup.key_length, 0);
  key[0] = not_null;
  if (value != nullptr && !IsNullValue(value) && !setup.fields.empty()) {
    const IndexKeyField& f = setup.fields[0];
    if (f.number == kRecordIdFieldNumber) {
      EncodeIntegerKey(value->GetInt32(), key.data() + 1);
    } else if (f.number == kRecordHashFieldNumber) {
      std::memcpy(key.data() + 1, value->Value(), std::min<uint32_t>(16, value->ValueCapacity()));
    } else {
      EncodeKeyField(EngineDataType(f.data_type), f.physical_size, value->Value(), key.data() + 1, keys.TableLocale(),
                     setup.case_insensitive, EngineDataSubType(f.sub_type));
    }
  }
  if (high)
    keys.FillKeyHighBound(key.data(), keep);
  else
    keys.FillKeyLowBound(key.data(), keep);
}

// A range over the non-NULL keys between two values of the first field
// (null: unbounded), in value order; a descending field turns it round.
void ConditionOptimiser::AddValueRange(const ChosenIndex& index, const TExpToken* low, bool low_exclusive,
                                       const TExpToken* high, bool high_exclusive, uint16_t significant,
                                       std::vector<KeyRange>& ranges) const {
  const bool descending = index.keys->Setup().fields[0].descending;
  if (descending) {
    std::swap(low, high);
    std::swap(low_exclusive, high_exclusive);
  }
  KeyRange& r = ranges.emplace_back();
  MakeKey(index, low, 1, low ? significant : 1, false, r.start.key);
  if (low && low_exclusive) r.start.exclusive_length = significant;
  if (high != nullptr && high == low) {
    // One value at both ends (an equality, a key of an IN list): the high
    // bound differs from the low one only past the significant bytes.
    r.end.key = r.start.key;
    index.keys->FillKeyHighBound(r.end.key.data(), significant);
  } else {
    MakeKey(index, high, 1, high ? significant : 1, true, r.end.key);
  }
  if (high && high_exclusive) r.end.exclusive_length = significant;
}

uint16_t ConditionOptimiser::EqualitySignificant(const ChosenIndex& index) {
  return uint16_t(index.keys->Setup().fields[0].key_size + 1);
}

void ConditionOptimiser::EqualityLowKey(const ChosenIndex& index, const TExpToken* value,
                                        std::vector<uint8_t>& key) const {
  MakeKey(index, value, 1, EqualitySignificant(index), false, key);
}

void ConditionOptimiser::EqualityLowKeyOfStored(const ChosenIndex& index, const uint8_t* stored, uint8_t* key) const {
  const IndexKeys& keys = *index.keys;
  const IndexSetup& setup = keys.Setup();
  const IndexKeyField& f = setup.fields[0];
  std::memset(key, 0, setup.key_length);
  key[0] = 1;
  EncodeKeyField(EngineDataType(f.data_type), f.physical_size, stored, key + 1, keys.TableLocale(),
                 setup.case_insensitive, EngineDataSubType(f.sub_type));
  keys.FillKeyLowBound(key, EqualitySignificant(index));
}

void ConditionOptimiser::AddNullRange(const ChosenIndex& index, std::vector<KeyRange>& ranges) const {
  KeyRange& r = ranges.emplace_back();
  MakeKey(index, nullptr, 0, 1, false, r.start.key);
  MakeKey(index, nullptr, 0, 1, true, r.end.key);
}

void ConditionOptimiser::ComparisonRanges(const ChosenIndex& index, uint8_t op, uint32_t prefix_length,
                                          const TExpToken* value, std::vector<KeyRange>& ranges) {
  if (!index.Found() || index.keys->Setup().fields.empty()) return;
  const IndexKeyField& f = index.keys->Setup().fields[0];
  const bool is_text = f.data_type == dtString;
  uint32_t significant = prefix_length != 0 ? prefix_length + 1 : uint32_t(f.key_size) + 1;
  significant = std::min<uint32_t>(significant, uint32_t(f.key_size) + 1);
  const uint16_t s = uint16_t(significant);
  const uint32_t locale = index.keys->TableLocale();

  // Made only when needed: a token allocates its value, and an IN list or
  // sub-query of many keys comes through here once per key.
  std::optional<TExpToken> empty_text;
  std::optional<TExpToken> folded_value;
  if (!IsNullValue(value) && value->DataType != f.data_type) {
    // A constant of another type: the same comparison in the field's type.
    FoldedComparison folded;
    if (!FoldComparisonConstant(op, f.data_type, *value, folded)) return;
    if (folded.kind == FoldedComparisonKind::kNone) return;
    if (folded.kind == FoldedComparisonKind::kAll) {
      AddValueRange(index, nullptr, false, nullptr, false, s, ranges);
      AddNullRange(index, ranges);
      return;
    }
    op = folded.op;
    folded_value.emplace();
    folded_value->AssignValue(folded.value);
    value = &*folded_value;
  }
  if (IsNullValue(value)) {
    // Against a text column a NULL (typed or the NULL literal) orders as the
    // empty text, as the evaluator has it; it is equal only to NULL.
    const bool text_null = is_text && value != nullptr && OrdersAsText(f.data_type, value->DataType);
    if (op == opEqual || (!text_null && (op == opGreaterEqual || op == opLessEqual))) {
      AddNullRange(index, ranges);
      return;
    }
    if (op == opNotEqual) {
      AddValueRange(index, nullptr, false, nullptr, false, s, ranges);
      return;
    }
    if (!text_null) return;  // > and < NULL hold for no number
    // A NULL text orders as the empty text.
    empty_text.emplace();
    empty_text->DataType = dtString;
    empty_text->SetStringValue("");
    value = &*empty_text;
  }
  switch (op) {
    case opEqual: AddValueRange(index, value, false, value, false, s, ranges); break;
    case opNotEqual:
      AddValueRange(index, nullptr, false, value, true, s, ranges);
      AddValueRange(index, value, true, nullptr, false, s, ranges);
      break;
    case opGreater: AddValueRange(index, value, true, nullptr, false, s, ranges); break;
    case opLess: AddValueRange(index, nullptr, false, value, true, s, ranges); break;
    case opGreaterEqual: AddValueRange(index, value, false, nullptr, false, s, ranges); break;
    case opLessEqual: AddValueRange(index, nullptr, false, value, false, s, ranges); break;
    default: return;
  }
  const bool nulls_pass = op == opNotEqual || (is_text && IsOrderingOp(op) && EmptyTextPasses(op, value, locale));
  if (nulls_pass) AddNullRange(index, ranges);
}

void ConditionOptimiser::BetweenRanges(const ChosenIndex& index, uint8_t op, const TExpToken* low,
                                       const TExpToken* high, std::vector<KeyRange>& ranges) {
  if (!index.Found() || index.keys->Setup().fields.empty()) return;
  const IndexKeyField& f = index.keys->Setup().fields[0];
  const bool is_text = f.data_type == dtString;
  const uint16_t s = uint16_t(f.key_size + 1);
  const uint32_t locale = index.keys->TableLocale();
  // BETWEEN is (value >= low AND value <= high), NOT BETWEEN its negation.
  // A bound of another type is first restated in the field's type; one that
  // no value reaches leaves BETWEEN empty (a NULL value fails it too).
  TExpToken folded_low;
  TExpToken folded_high;
  bool empty = false;
  auto fold_bound = [&](const TExpToken*& bound, uint8_t op_of_bound, TExpToken& holder) {
    if (IsNullValue(bound) || bound->DataType == f.data_type) return;
    FoldedComparison folded;
    if (!FoldComparisonConstant(op_of_bound, f.data_type, *bound, folded) ||
        folded.kind != FoldedComparisonKind::kCompare) {
      empty = true;
      return;
    }
    holder.AssignValue(folded.value);
    bound = &holder;
  };
  fold_bound(low, opGreaterEqual, folded_low);
  fold_bound(high, opLessEqual, folded_high);
  if (empty) {
    if (op == opNotBetween) {
      AddValueRange(index, nullptr, false, nullptr, false, s, ranges);
      AddNullRange(index, ranges);
    }
    return;
  }
  TExpToken empty_low;
  TExpToken empty_high;
  bool values_possible = true;  // some non-NULL value can pass both tests
  const bool low_text = is_text && low != nullptr && OrdersAsText(f.data_type, low->DataType);
  const bool high_text = is_text && high != nullptr && OrdersAsText(f.data_type, high->DataType);
  const bool low_null = IsNullValue(low);
  const bool high_null = IsNullValue(high);
  if (low_null) {
    if (low_text) {
      empty_low.DataType = dtString;
      empty_low.SetStringValue("");
      low = &empty_low;
    } else {
      values_possible = false;
    }
  }
  if (high_null) {
    if (high_text) {
      empty_high.DataType = dtString;
      empty_high.SetStringValue("");
      high = &empty_high;
    } else {
      values_possible = false;
    }
  }
  // A NULL value passes a test against a text bound as the empty text does,
  // against any other bound only when that bound is NULL too.
  const bool null_passes_low = low_text ? EmptyTextPasses(opGreaterEqual, low, locale) : low_null;
  const bool null_passes_high = high_text ? EmptyTextPasses(opLessEqual, high, locale) : high_null;
  const bool null_passes = null_passes_low && null_passes_high;
  if (op == opBetween) {
    if (values_possible) AddValueRange(index, low, false, high, false, s, ranges);
    if (null_passes) AddNullRange(index, ranges);
    return;
  }
  if (!values_possible) {
    AddValueRange(index, nullptr, false, nullptr, false, s, ranges);
  } else if (index.keys->CompareKeys(KeyOf(index, low, s, false).data(), KeyOf(index, high, s, false).data(), s) *
                 (f.descending ? -1 : 1) >
             0) {
    // An empty BETWEEN: every value is outside it.
    AddValueRange(index, nullptr, false, nullptr, false, s, ranges);
  } else {
    AddValueRange(index, nullptr, false, low, true, s, ranges);
    AddValueRange(index, high, true, nullptr, false, s, ranges);
  }
  if (!null_passes) AddNullRange(index, ranges);
}

std::vector<uint8_t> ConditionOptimiser::KeyOf(const ChosenIndex& index, const TExpToken* value, uint16_t keep,
                                               bool high) const {
  std::vector<uint8_t> key;
  MakeKey(index, value, 1, keep, high, key);
  return key;
}

int64_t ConditionOptimiser::CountRanges(const ChosenIndex& index, const std::vector<KeyRange>& ranges) {
  int64_t total = 0;
  for (const KeyRange& r : ranges) total = SaturatingAdd(total, CountKeyRange(index, r));
  return total;
}

int64_t ConditionOptimiser::CountKeyRange(const ChosenIndex& index, const KeyRange& range) {
  if (!index.Found()) return 0;
  const uint16_t kl = index.keys->KeyLength();
  if (index.keys->CompareKeys(range.start.key.data(), range.end.key.data(), kl) > 0) return 0;
  FilterEvaluator evaluator(cursor_);
  BTreePosition first;
  BTreePosition last;
  if (!evaluator.FindFirstKey(index, range.start, first)) return 0;
  if (!evaluator.FindLastKey(index, range.end, last)) return 0;
  if (first.record_number <= 0 || last.record_number <= 0) return 0;
  return last.record_number >= first.record_number ? last.record_number - first.record_number + 1 : 0;
}

int64_t ConditionOptimiser::EstimateRows(const ChosenIndex& index, uint8_t op, uint32_t prefix_length,
                                         const TExpToken* value) {
  std::vector<KeyRange> ranges;
  ComparisonRanges(index, op, prefix_length, value, ranges);
  return CountRanges(index, ranges);
}

}  // namespace kvdb

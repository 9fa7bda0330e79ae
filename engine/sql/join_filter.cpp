// Join filters: the condition of a join as a filter on the target's cursor,
// so the target's indexes answer it for each outer row (an index nested-loop
// join). Values read from outer rows become constants that remember the
// expression they came from; the filter re-evaluates them whenever the join
// is entered again, so a filter never narrows the target by stale outer rows.
//
// The join's condition is still tested on every row the target delivers, so
// the filter only has to let through every row the condition passes; where
// it cannot say so exactly (an operand mixing the target with other tables)
// no filter is built and the per-row test does all the work.
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>

#include "engine/core/coding.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/os_services.h"
#include "engine/core/zero_bytes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/expr/value.h"
#include "engine/sql/data_query.h"
#include "engine/sql/result_rows.h"
#include "engine/sql/source_table.h"
#include "engine/storage/buffer_cache.h"
#include "engine/storage/index_file.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

enum TableUse : uint8_t { kNone = 0, kTarget = 1, kOther = 2, kMixed = 3 };

uint8_t TablesRead(const TExpToken* node, const TSourceTable* target) {
  if (!node) return kNone;
  uint8_t use = kNone;
  if (node->Kind == ekColumn) use = node->Source == target ? kTarget : kOther;
  // A sub-query is answered by the statement, never by the target's fields.
  if (node->Kind == ekExtended && (node->Op == opInSubQuery || node->Op == opNotInSubQuery)) use |= kOther;
  use |= TablesRead(node->Left, target) | TablesRead(node->Right, target);
  for (const TExpToken* a : node->Arguments) use |= TablesRead(a, target);
  return use;
}

class FilterBuilder {
 public:
  FilterBuilder(const TSourceTable* target, const FoldSettings& fold) : target_(target), fold_(fold) {}

  // Nil when the node cannot be stated over the target's columns alone.
  TExpToken* Build(TExpToken* node) {
    const uint8_t use = TablesRead(node, target_);
    if (use == kNone || use == kTarget) return FoldConstantSubtrees(node, fold_);
    if (node->Kind == ekUnary && node->Op == opNot) {
      ExpressionPtr operand(Build(node->Left));
      if (!operand) return nullptr;
      return Join(node, operand.release(), nullptr);
    }
    if (node->Kind == ekBinary && (node->Op == opAnd || node->Op == opOr)) {
      ExpressionPtr left(Build(node->Left));
      if (!left) return nullptr;
      ExpressionPtr right(Build(node->Right));
      if (!right) return nullptr;
      return Join(node, left.release(), right.release());
    }
    if (node->Kind == ekBinary && IsComparisonOp(node->Op)) return BuildComparison(node);
    if (node->Kind == ekExtended && use == kOther &&
        (node->Op == opBetween || node->Op == opNotBetween || node->Op == opLike || node->Op == opNotLike ||
         node->Op == opIn || node->Op == opNotIn)) {
      // Nothing of the target: every argument is a value of the outer rows.
      ExpressionPtr copy(Shell(node));
      for (TExpToken* a : node->Arguments) {
        TExpToken* c = a ? EvaluateToConstant(a, a, fold_) : nullptr;
        copy->AddArgument(c);
      }
      return copy.release();
    }
    return nullptr;
  }

 private:
  TExpToken* Shell(const TExpToken* node) {
    auto* copy = new TExpToken();
    copy->Assign(*node);
    copy->Left = copy->Right = nullptr;
    copy->Arguments.clear();
    return copy;
  }

  TExpToken* Join(const TExpToken* node, TExpToken* left, TExpToken* right) {
    TExpToken* copy = Shell(node);
    copy->SetLeft(left);
    copy->SetRight(right);
    return copy;
  }

  TExpToken* BuildComparison(TExpToken* node) {
    const uint8_t left = TablesRead(node->Left, target_);
    const uint8_t right = TablesRead(node->Right, target_);
    if (left == kMixed || right == kMixed) return nullptr;
    if (left != kTarget && right != kTarget) {
      // Two outer operands (one table or two, neither the target): both are
      // values of the outer rows, re-evaluated with them.
      ExpressionPtr l(EvaluateToConstant(node->Left, node->Left, fold_));
      ExpressionPtr r(EvaluateToConstant(node->Right, node->Right, fold_));
      return Join(node, l.release(), r.release());
    }
    // The target's side stands left, the outer side becomes its constant.
    const bool swap = right == kTarget;
    TExpToken* target_side = swap ? node->Right : node->Left;
    TExpToken* outer_side = swap ? node->Left : node->Right;
    ExpressionPtr column(FoldConstantSubtrees(target_side, fold_));
    // The outer value keeps its own type: an index of the target's type is
    // probed through the exact restatement of the comparison (INTEGER = 2.5
    // holds for no key), never through a value cut to fit. Only a widening
    // that loses nothing is done here.
    const bool widen =
        target_side->DataType == dtFloat &&
        (outer_side->DataType == dtSmallInt || outer_side->DataType == dtInteger || outer_side->DataType == dtWord);
    ExpressionPtr value(EvaluateToConstant(widen ? target_side : outer_side, outer_side, fold_));
    TExpToken* copy = Join(node, column.release(), value.release());
    if (swap) MirrorComparison(copy);
    if (IsCaseFunctionOfColumn(node->Left) && IsCaseFunctionOfColumn(node->Right) &&
        node->Left->Op == node->Right->Op) {
      copy->IgnoreCase = 1;
    }
    return copy;
  }

  const TSourceTable* target_;
  const FoldSettings& fold_;
};

FoldSettings OuterFoldSettings(TDataQuery* query, TSourceColumns& columns) {
  FoldSettings fold;
  fold.owner = query;
  fold.columns = &columns;
  fold.no_partial_compare = true;
  fold.locale = uint32_t(query->LocaleId);
  return fold;
}

const char* LevelName(uint8_t level) {
  return level >= 2 ? "OPTIMIZED" : level == 1 ? "PARTIALLY-OPTIMIZED" : "UN-OPTIMIZED";
}

}  // namespace

TExpToken* TJoin::BuildFilterExpression() {
  TDataQuery* query = Source->Query;
  TSourceColumns columns(query);
  FoldSettings fold = OuterFoldSettings(query, columns);
  return FilterBuilder(Target, fold).Build(Condition);
}

void TJoin::ApplyFilter() {
  if (!Condition || !Target->Cursor) return;
  TDataQuery* query = Source->Query;
  TSourceColumns columns(query);
  if (Filter) {
    Target->Cursor->ReevaluateFilter(Filter, OuterFoldSettings(query, columns));
    return;
  }
  if (FilterRefused) return;
  ExpressionPtr tree(BuildFilterExpression());
  if (!tree) {
    FilterRefused = true;
    return;
  }
  const bool case_insensitive = tree->IgnoreCase != 0;
  TExpToken* owned = tree.release();
  Filter = Target->Cursor->AddFilter({}, {.no_partial_compare = true,
                                          .case_insensitive = case_insensitive,
                                          .estimate = query->JoinOptimizeCosts,
                                          .late = Target->Cursor->FilterCount() > 0,
                                          .owns_expression = true,
                                          .expression = owned});
  ConditionLevel = Filter->Level;
  if (query->WantPlan()) {
    if (ContainsTextSearch(Condition)) {
      query->AddPlanLine(
          "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for any I/O costs");
      query->AddPlanLine({});
    }
    if (ContainsNotOperator(Condition)) {
      query->AddPlanLine(
          "NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due to the "
          "need for an additional record scan to remove deleted records");
      query->AddPlanLine({});
    }
    query->AddPlanLine("The expression:");
    query->AddPlanLine({});
    query->AddPlanLine(ExpressionToText(Condition));
    query->AddPlanLine({});
    std::string verdict =
        std::string(Filter->Rewritten ? "has been rewritten and is " : "is ") + LevelName(Filter->Level);
    if (query->JoinOptimizeCosts)
      verdict += " and is estimated to cost " +
                 std::to_string(Filter->Expression ? Filter->Expression->EstimatedCost : 0) +
                 " bytes per candidate row";
    query->AddPlanLine(verdict);
    query->AddPlanLine({});
  }
  Target->Cursor->ActivateFilter(Filter);
}

// ---- index probes ----

namespace {

bool IsWholeNumberType(uint8_t type) {
  return type == dtSmallInt || type == dtInteger || type == dtWord || type == dtLargeInt;
}

// The first conjunct of the condition that equates a column of the target
// with a column of another table of the same whole-number type.
const TExpToken* FindProbeEquality(const TExpToken* node, const TSourceTable* target) {
  if (!node) return nullptr;
  if (node->Kind == ekBinary && node->Op == opAnd) {
    if (const TExpToken* e = FindProbeEquality(node->Left, target)) return e;
    return FindProbeEquality(node->Right, target);
  }
  if (node->Kind != ekBinary || node->Op != opEqual || !node->Left || !node->Right) return nullptr;
  const TExpToken* l = node->Left;
  const TExpToken* r = node->Right;
  if (l->Kind != ekColumn || r->Kind != ekColumn || !l->Source || !r->Source) return nullptr;
  if ((l->Source == target) == (r->Source == target)) return nullptr;
  if (l->DataType != r->DataType || !IsWholeNumberType(l->DataType)) return nullptr;
  return node;
}

// Whether an operand is plain arithmetic on columns and constants: what it
// gives depends on the rows it reads alone, and it raises nothing but an
// overflow.
bool IsPlainArithmetic(const TExpToken* node) {
  if (!node) return false;
  switch (node->Kind) {
    case ekColumn: return node->Source != nullptr;
    case ekConstant: return true;
    case ekUnary: return node->Op == opNegate && IsPlainArithmetic(node->Left);
    case ekBinary:
      return (node->Op == opAdd || node->Op == opSubtract || node->Op == opMultiply) && IsPlainArithmetic(node->Left) &&
             IsPlainArithmetic(node->Right);
    default: return false;
  }
}

// The first conjunct that equates arithmetic on the target's columns alone
// with arithmetic on other tables' columns alone (such as y = b + 1000),
// where at least one side is more than a column; its sides in `target_side`
// and `outer_side`.
const TExpToken* FindArithmeticEquality(const TExpToken* node, const TSourceTable* target,
                                        const TExpToken*& target_side, const TExpToken*& outer_side) {
  if (!node) return nullptr;
  if (node->Kind == ekBinary && node->Op == opAnd) {
    if (const TExpToken* e = FindArithmeticEquality(node->Left, target, target_side, outer_side)) return e;
    return FindArithmeticEquality(node->Right, target, target_side, outer_side);
  }
  if (node->Kind != ekBinary || node->Op != opEqual || !IsPlainArithmetic(node->Left) ||
      !IsPlainArithmetic(node->Right))
    return nullptr;
  if (node->Left->Kind == ekColumn && node->Right->Kind == ekColumn) return nullptr;
  const uint8_t left = TablesRead(node->Left, target), right = TablesRead(node->Right, target);
  if (left == kTarget && right == kOther) {
    target_side = node->Left;
    outer_side = node->Right;
    return node;
  }
  if (left == kOther && right == kTarget) {
    target_side = node->Right;
    outer_side = node->Left;
    return node;
  }
  return nullptr;
}

// An evaluated operand as a whole-number key; false for NULL or a value of
// another type, which no key stands for.
bool WholeNumberKey(const TExpToken& value, int64_t& key) {
  if (value.IsNull || !IsWholeNumberType(value.DataType)) return false;
  key = ValueAsInt64(value.DataType, value.data());
  return true;
}

// A whole number as it stands in a record: its not-null byte, then its
// value; false for NULL.
bool StoredWholeNumber(const uint8_t* at, uint8_t type, uint32_t size, int64_t& key) {
  if (at[0] == 0) return false;
  switch (type) {
    case dtSmallInt: key = int16_t(GetU16(at + 1)); break;
    case dtWord: key = GetU16(at + 1); break;
    case dtInteger: key = GetI32(at + 1); break;
    default: {
      uint8_t value[8] = {};
      std::memcpy(value, at + 1, std::min<size_t>(size, sizeof value));
      std::memcpy(&key, value, sizeof key);
      break;
    }
  }
  return true;
}

}  // namespace

bool TJoin::UseProbe() {
  if (ProbeStatus != kProbeUndecided) {
    if (ProbeStatus == kProbeRefused) return false;
    // Filters placed on the target since leave the probe to the filter walk.
    TDataCursor& c = *Target->Cursor;
    if (c.FiltersActive() || c.RangeActive()) {
      ProbeStatus = kProbeRefused;
      return false;
    }
    // The first use of an execution that kept the decision counts no
    // probe, as the decision's own first use does not.
    if (probe_restarted_) {
      probe_restarted_ = false;
      return true;
    }
    // Records mapped by key are taken without a search: nothing to spare.
    if (probe_map_status_ == kProbeUsable) return true;
    if (++probe_count_ == ProbesBeforeHash()) {
      // A target probed for many outer rows is read once into memory, in
      // the probed index's order (so the rows of one key keep the order the
      // probe gives them); each later outer row then finds its rows there
      // without a descent of the index. A target the rows cannot be kept
      // of goes on being probed.
      c.SelectIndex(probe_index_);
      if (UseHash()) {
        ProbeStatus = kProbeRefused;
        return false;
      }
    }
    return true;
  }
  probe_count_ = 0;
  ProbeStatus = kProbeRefused;
  TDataQuery* query = Source->Query;
  // A plan describes the join's filter; it is built as before.
  if (!Condition || !Target->Cursor || !Target->Cursor->GetTable() || Target->Cursor->IsRemote() || Filter ||
      query->WantPlan())
    return false;
  TDataCursor& c = *Target->Cursor;
  if (c.FiltersActive() || c.RangeActive()) return false;
  const TExpToken* equality = FindProbeEquality(Condition, Target);
  if (!equality) return false;
  const bool target_left = equality->Left->Source == Target;
  const TExpToken* column = target_left ? equality->Left : equality->Right;
  const TExpToken* outer = target_left ? equality->Right : equality->Left;
  const FieldDescriptor* field = c.GetTableFieldDescriptor(column->FieldNo);
  const auto* outer_table = static_cast<const TSourceTable*>(outer->Source);
  if (!field || field->data_type != column->DataType || !outer_table->Cursor) return false;
  const FieldDescriptor* outer_field = outer_table->Cursor->GetTableFieldDescriptor(outer->FieldNo);
  if (!outer_field || outer_field->data_type != field->data_type) return false;
  // An index whose first field is the column; the first found (the primary
  // index before the secondary ones) is taken.
  const TDataTable& table = *c.GetTable();
  for (uint32_t n = 0; n < kIndexSlotCount; ++n) {
    const IndexDescriptor& d = table.GetIndexDescriptor(n);
    if (!d.IsDefined() || d.name == kFullTextIndexName || d.field_count == 0 || d.fields[0] != column->FieldNo)
      continue;
    c.SelectIndex(uint8_t(n));
    probe_index_ = uint8_t(n);
    probe_field_ = column->FieldNo;
    probe_outer_ = outer;
    // A join on this equality alone: the rows found under a key that is not
    // NULL meet the condition without a test.
    probe_key_decides_ = equality == Condition;
    probe_key_length_ = c.Keys().PartialKeyLength(1, 0);
    probe_unique_ = d.unique != 0 && d.field_count == 1 && probe_key_length_ == c.KeyLength();
    probe_record_ = c.CreateRecordBuffer();
    probe_key_.assign(c.KeyLength(), 0);
    // Probes are found in batches only where the target has more records
    // than its data cache keeps: the records of a smaller one are read from
    // memory after their first probe anyway.
    const TDataFile& data = *c.GetTable()->DataFile();
    probe_batched_ = probe_unique_ && data.GetBufferCount() > data.GetMaxBuffers();
    // Batched probes read the outer value as a number: they keep that path.
    probe_direct_ = !probe_batched_ && IsWholeNumberType(field->data_type) && field->number > 0 &&
                    outer_field->number > 0 && !field->computed && !outer_field->computed &&
                    field->physical_size == outer_field->physical_size && field->physical_size <= 8 &&
                    size_t(field->offset) + 1 + field->physical_size <= probe_record_.size();
    probe_offset_ = field->offset;
    probe_outer_offset_ = outer_field->offset;
    probe_size_ = field->physical_size;
    ProbeStatus = kProbeUsable;
    return true;
  }
  return false;
}

uint32_t TJoin::ProbesBeforeHash() const {
  // A probe descends the index and copies a record; reading the target
  // whole costs about a record's copy per row. Below this many probes a
  // small or rarely probed target is not worth reading whole.
  constexpr uint32_t kFewestProbes = 32;
  const int64_t rows = Target->Cursor->GetTotalRecordCount();
  return uint32_t(std::clamp<int64_t>(rows / 4, kFewestProbes, INT32_MAX));
}

void TJoin::MapProbeRecords(bool ordered_allowed) {
  probe_map_status_ = kProbeRefused;
  probe_map_.clear();
  probe_map_ordered_ = 0;
  // No more records than this are mapped (their numbers fit the table's
  // 16 bits): a larger target is probed.
  constexpr uint32_t kMostRecords = 4096;
  TDataCursor& c = *Target->Cursor;
  // Only under the walk's read of the table: nobody changes what the table
  // built here stands for while it is used.
  if (!probe_unique_ || !probe_direct_ || probe_batched_ || Source->Query->Kind != skSelect || !c.GetTable() ||
      !c.ReadHeld())
    return;
  TDataFile* data = c.GetTable()->DataFile();
  if (!data) return;
  const uint32_t count = data->GetBufferCount();
  if (count == 0 || count > kMostRecords) return;
  const uint32_t offset = probe_offset_, size = probe_size_;
  uint32_t stride = 0;
  const uint8_t* whole = data->WholeFileInMemory(stride);
  // One pass over the records gathers each live record's key (NULL ones
  // left out) and their span; the table over that span is then filled from
  // the keys gathered, without a second look at the records. The key's type
  // is fixed for each reader, so the walk reads the keys without deciding it
  // again for each record.
  auto image_of = [&](uint32_t n) {
    return whole && !data->FindCached(n) ? whole + size_t(n - 1) * stride : data->RecordInMemory(n);
  };
  auto build = [&](auto read) {
    // A table filled in key order, one key apart, needs no table: record n
    // holds the first key + n - 1. Its two ends are looked at here; each
    // probe's record is checked for the key as it is taken, and the first
    // that does not carry it has the table built after all.
    if (ordered_allowed) {
      const uint8_t* first = image_of(1);
      const uint8_t* last = image_of(count);
      int64_t low = 0, high = 0;
      if (first && last && first[0] == kRecordActive && last[0] == kRecordActive && read(first + offset, low) &&
          read(last + offset, high) && high >= low && uint64_t(high) - uint64_t(low) == count - 1) {
        probe_map_min_ = low;
        probe_map_ordered_ = count;
        probe_map_status_ = kProbeUsable;
        return;
      }
    }
    probe_map_keys_.clear();
    probe_map_keys_.reserve(count);
    int64_t low = INT64_MAX, high = INT64_MIN;
    for (uint32_t n = 1; n <= count; ++n) {
      const uint8_t* image = image_of(n);
      if (!image) return;
      int64_t key = 0;
      if (image[0] != kRecordActive || !read(image + offset, key)) continue;
      low = std::min(low, key);
      high = std::max(high, key);
      probe_map_keys_.push_back({key, n});
    }
    if (low > high) {
      probe_map_min_ = 0;
      probe_map_status_ = kProbeUsable;
      return;
    }
    const uint64_t span = uint64_t(high) - uint64_t(low);
    if (span >= std::max<uint64_t>(64, uint64_t(count) * 4)) return;
    probe_map_min_ = low;
    probe_map_.assign(size_t(span) + 1, 0);
    uint16_t* map = probe_map_.data();
    for (const auto& [key, n] : probe_map_keys_) {
      uint16_t& slot = map[size_t(uint64_t(key) - uint64_t(low))];
      // Two live records of one key in a unique index: the index decides.
      if (slot != 0) {
        probe_map_.clear();
        return;
      }
      slot = uint16_t(n);
    }
    probe_map_status_ = kProbeUsable;
  };
  switch (probe_outer_->DataType) {
    case dtSmallInt:
      build([](const uint8_t* at, int64_t& key) { return StoredWholeNumber(at, dtSmallInt, 2, key); });
      break;
    case dtWord: build([](const uint8_t* at, int64_t& key) { return StoredWholeNumber(at, dtWord, 2, key); }); break;
    case dtInteger:
      build([](const uint8_t* at, int64_t& key) { return StoredWholeNumber(at, dtInteger, 4, key); });
      break;
    default: {
      const uint8_t type = probe_outer_->DataType;
      build([type, size](const uint8_t* at, int64_t& key) { return StoredWholeNumber(at, type, size, key); });
      break;
    }
  }
}

int TJoin::ProbeStored(uint8_t* record) {
  const auto* outer_table = static_cast<const TSourceTable*>(probe_outer_->Source);
  if (outer_table->RecordBuffer.empty()) return -1;
  const uint8_t* stored = outer_table->RecordBuffer.data() + probe_outer_offset_;
  if (stored[0] == 0) return -1;
  // The outer value's bytes become the probe record's: the rest of that
  // record stays as it was made, all NULL.
  TDataCursor& c = *Target->Cursor;
  probe_value_.IsNull = false;
  uint8_t* at = probe_record_.data() + probe_offset_;
  at[0] = 1;
  std::memcpy(at + 1, stored + 1, probe_size_);
  if (probe_map_status_ == kProbeUndecided) MapProbeRecords(true);
  if (probe_map_status_ == kProbeUsable) {
    int64_t value = 0;
    StoredWholeNumber(stored, probe_outer_->DataType, probe_size_, value);
    const uint64_t place = uint64_t(value) - uint64_t(probe_map_min_);
    uint32_t number = 0;
    if (probe_map_ordered_ == 0) {
      number = place < probe_map_.size() ? probe_map_[size_t(place)] : 0;
      if (number == 0) return 0;
    } else if (place < probe_map_ordered_) {
      number = uint32_t(place + 1);
    }
    if (number != 0) {
      // The one field of the unique index makes the key: the record carries
      // the probed key when it carries the field as the probe record does.
      // Nothing else moves the target's cursor between probes: its index
      // stays selected, and the record is taken where the held read keeps
      // it, the key built from it, not from the probe record.
      if (c.CurrentIndexNumber() != probe_index_) c.SelectIndex(probe_index_);
      if (c.TakeHeldRecord(int32_t(number), at, uint16_t(probe_offset_), uint16_t(probe_size_ + 1), record)) return 1;
      c.SelectIndex(probe_index_);
      c.BuildKey(probe_record_.data(), probe_key_.data());
      if (c.TakeKeyedRecord(probe_key_.data(), int32_t(number), record, at, uint16_t(probe_offset_),
                            uint16_t(probe_size_ + 1)))
        return 1;
    }
    if (probe_map_ordered_ != 0) {
      // The records do not stand in key order after all: the table of their
      // keys (or the index, where none can be built) answers this probe and
      // the later ones.
      MapProbeRecords(false);
      return ProbeStored(record);
    }
  }
  c.SelectIndex(probe_index_);
  c.BuildKey(probe_record_.data(), probe_key_.data());
  return c.Find(true, probe_key_.data(), record, 0, false, 1) ? 1 : 0;
}

bool TJoin::ProbeFirst(uint8_t* record) {
  if (probe_direct_) {
    const int found = ProbeStored(record);
    if (found >= 0) return found != 0;
  }
  TDataCursor& c = *Target->Cursor;
  const auto* outer_table = static_cast<const TSourceTable*>(probe_outer_->Source);
  if (outer_table->RecordBuffer.empty()) {
    probe_value_.IsNull = true;
  } else {
    ReadTableField(*outer_table->Cursor, probe_outer_->FieldNo, outer_table->RecordBuffer.data(), probe_value_);
  }
  c.SelectIndex(probe_index_);
  // A NULL outer value probes for the NULL key: two NULLs are equal.
  std::fill(probe_record_.begin(), probe_record_.end(), uint8_t(0));
  if (!probe_value_.IsNull) c.SetTableFieldValue(probe_field_, probe_record_.data(), false, true, probe_value_.data());
  c.BuildKey(probe_record_.data(), probe_key_.data());
  if (probe_batched_ && !probe_value_.IsNull && outer_table->AheadCount() != 0) {
    if (outer_table->AheadGeneration() != probe_generation_) FindProbeBatch(*outer_table);
    const int64_t value = ValueAsInt64(probe_value_.DataType, probe_value_.data());
    // The values stand in the order of the batch's keys, ascending or not.
    const bool up = probe_values_.size() < 2 || probe_values_.front() < probe_values_.back();
    auto it = up ? std::lower_bound(probe_values_.begin(), probe_values_.end(), value)
                 : std::lower_bound(probe_values_.begin(), probe_values_.end(), value, std::greater<int64_t>());
    const size_t at = size_t(it - probe_values_.begin());
    if (at < probe_batch_.size() && *it == value && probe_batch_[at] != 0 &&
        c.TakeKeyedRecord(probe_key_.data(), int32_t(probe_batch_[at]), record))
      return true;
  }
  // The key just built is handed over as it is: the search need not build
  // it again from the record.
  return c.Find(true, probe_key_.data(), record, 0, false, 1);
}

bool TJoin::ProbeKeyHolds() const {
  const TDataCursor& c = *Target->Cursor;
  return c.CurrentIndexNumber() == probe_index_ &&
         c.Keys().CompareKeys(c.GetCurrentKey(), probe_key_.data(), probe_key_length_) == 0;
}

// ---- hashed rows ----

namespace {

// A packed row is its count of runs, then each run of bytes that are not
// zero after its head (the count of zeros before it and its length); two
// runs that only a few zeros part are one. A row that would not get smaller
// is kept as it is, after the count kRawRow.
constexpr uint16_t kRawRow = 0xFFFF;
constexpr uint32_t kJoinedZeros = 4;

uint16_t RowU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void PutRowU16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Makes the pages of `v`'s room past its end a stretch at a time, before
// `more` elements are appended: the appends that fill the room then fault
// no page each. `at` and `made` remember the buffer and how much of it is
// made (a new buffer after a growth starts again).
template <typename T>
void MakeRoomAhead(std::vector<T>& v, size_t more, const T*& at, size_t& made) {
  constexpr size_t kStretch = size_t(64) << 10;
  if (v.data() != at) {
    at = v.data();
    made = v.size() * sizeof(T);
  }
  const size_t need = (v.size() + more) * sizeof(T);
  const size_t room = v.capacity() * sizeof(T);
  if (need <= made || need > room) return;
  const size_t to = std::min(room, std::max(need, made + kStretch));
  PopulatePages(reinterpret_cast<uint8_t*>(v.data()) + made, to - made);
  made = to;
}

}  // namespace

void AppendPackedRow(const uint8_t* record, size_t size, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  out.resize(start + 2 + size);
  out.resize(start + PackRow(record, size, out.data() + start));
}

size_t PackRow(const uint8_t* record, size_t size, uint8_t* to) {
  // Bit i of word w: byte 64 * w + i is not zero (none past the end).
  const size_t words = (size + 63) / 64;
  uint64_t few[16];
  std::vector<uint64_t> many;
  uint64_t* set = few;
  if (words > std::size(few)) {
    many.resize(words);
    set = many.data();
  }
  for (size_t w = 0; w < words; ++w) {
    const size_t from = w * 64;
    const uint8_t* bytes = record + from;
    uint8_t tail[64];
    if (size - from < 64) {
      // The last bytes, with zeros after them.
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, bytes, size - from);
      bytes = tail;
    }
    set[w] = NonZeroBytes(bytes);
  }
  // The first byte at or past `at` that is (not) zero; `size` when none is.
  auto next = [&](size_t at, bool nonzero) {
    if (at >= size) return size;
    size_t w = at / 64;
    uint64_t bits = (nonzero ? set[w] : ~set[w]) & (~uint64_t(0) << (at % 64));
    while (bits == 0) {
      if (++w == words) return size;
      bits = nonzero ? set[w] : ~set[w];
    }
    return std::min(size, w * 64 + size_t(__builtin_ctzll(bits)));
  };
  size_t n = 2;
  uint32_t runs = 0;
  bool packs = size < kRawRow;
  for (size_t at = next(0, true), done = 0; packs && at < size;) {
    size_t end = next(at, false);
    for (;;) {
      const size_t after = next(end, true);
      if (after >= size || after - end > kJoinedZeros) break;
      end = next(after, false);
    }
    if (n + 4 + (end - at) >= size + 2 || runs + 1 >= kRawRow) {
      packs = false;
      break;
    }
    PutRowU16(to + n, uint32_t(at - done));
    PutRowU16(to + n + 2, uint32_t(end - at));
    std::memcpy(to + n + 4, record + at, end - at);
    n += 4 + (end - at);
    ++runs;
    done = end;
    at = next(end, true);
  }
  if (!packs) {
    PutRowU16(to, kRawRow);
    std::memcpy(to + 2, record, size);
    return size + 2;
  }
  PutRowU16(to, runs);
  return n;
}

void UnpackRow(const uint8_t* in, size_t size, uint8_t* record) {
  if (size == 0) return;
  const uint32_t runs = RowU16(in);
  in += 2;
  if (runs == kRawRow) {
    std::memcpy(record, in, size);
    return;
  }
  std::memset(record, 0, size);
  size_t at = 0;
  for (uint32_t r = 0; r < runs; ++r) {
    at += RowU16(in);
    const uint32_t length = RowU16(in + 2);
    std::memcpy(record + at, in + 4, length);
    at += length;
    in += 4 + length;
  }
}

namespace {

// More than this of the target's rows stays on disk and is filtered there.
constexpr size_t kHashBudgetBytes = size_t(64) << 20;

// A whole-number field as a 64-bit key; false for NULL.
bool ReadWholeNumber(const TDataCursor& cursor, int32_t field_no, uint8_t type, const uint8_t* record, int64_t& key) {
  uint8_t value[16] = {};
  bool is_null = false;
  cursor.GetTableFieldValue(field_no, record, is_null, value);
  if (is_null) return false;
  switch (type) {
    case dtSmallInt: {
      int16_t v;
      std::memcpy(&v, value, sizeof v);
      key = v;
      break;
    }
    case dtWord: {
      uint16_t v;
      std::memcpy(&v, value, sizeof v);
      key = v;
      break;
    }
    case dtInteger: {
      int32_t v;
      std::memcpy(&v, value, sizeof v);
      key = v;
      break;
    }
    default: std::memcpy(&key, value, sizeof key); break;
  }
  return true;
}

// The same for a plain column whose descriptor is at hand: its not-null
// byte and its value read where they stand in the record.
bool ReadWholeNumberField(const TDataCursor& cursor, const FieldDescriptor& f, const uint8_t* record, int64_t& key) {
  if (f.number <= 0) return ReadWholeNumber(cursor, f.number, f.data_type, record, key);
  const uint8_t* at = record + f.offset;
  if (at[0] == 0) return false;
  switch (f.data_type) {
    case dtSmallInt: key = int16_t(GetU16(at + 1)); break;
    case dtWord: key = GetU16(at + 1); break;
    case dtInteger: key = GetI32(at + 1); break;
    default: {
      uint8_t value[8] = {};
      std::memcpy(value, at + 1, std::min<size_t>(f.physical_size, sizeof value));
      std::memcpy(&key, value, sizeof key);
      break;
    }
  }
  return true;
}

}  // namespace

bool TJoin::UseHash() {
  if (HashStatus != kProbeUndecided) return HashStatus == kProbeUsable;
  HashStatus = kProbeRefused;
  TDataQuery* query = Source->Query;
  // Rows read into memory stay as they were read: only a SELECT, which
  // changes nothing while it walks, may keep them for its whole run. A plan
  // describes the join's filter; it is built as before.
  if (!Target->Cursor || !Target->Cursor->GetTable() || Target->Cursor->IsRemote() || Filter || query->WantPlan() ||
      query->Kind != skSelect)
    return false;
  TDataCursor& c = *Target->Cursor;
  // A join without a condition (every row of the target for every outer
  // row) keeps all the rows it reads under one key.
  const TExpToken* outer = nullptr;
  const FieldDescriptor* field = nullptr;
  // An equality of arithmetic: the key of each target row is its side of
  // the equality, evaluated once when the rows are read.
  const TExpToken* target_side = nullptr;
  // The key of an equality in `condition`: two columns of one whole-number
  // type, or arithmetic on each side.
  hash_key_decides_ = false;
  auto key_of = [&](const TExpToken* condition) {
    if (const TExpToken* equality = FindProbeEquality(condition, Target)) {
      const bool target_left = equality->Left->Source == Target;
      const TExpToken* column = target_left ? equality->Left : equality->Right;
      const TExpToken* other = target_left ? equality->Right : equality->Left;
      const FieldDescriptor* f = c.GetTableFieldDescriptor(column->FieldNo);
      const auto* outer_table = static_cast<const TSourceTable*>(other->Source);
      if (!f || f->data_type != column->DataType || !outer_table->Cursor) return false;
      const FieldDescriptor* outer_field = outer_table->Cursor->GetTableFieldDescriptor(other->FieldNo);
      if (!outer_field || outer_field->data_type != f->data_type) return false;
      field = f;
      outer = other;
      // A join on this equality alone: the rows of a key that is not NULL
      // meet the condition without a test.
      hash_key_decides_ = equality == Condition;
      return true;
    }
    const TExpToken *target_part = nullptr, *outer_part = nullptr;
    if (!FindArithmeticEquality(condition, Target, target_part, outer_part)) return false;
    // A column of the target that leads an index is left to the join's
    // filter: the index finds each outer row's value without reading every row.
    if (target_part->Kind == ekColumn) {
      const TDataTable& table = *c.GetTable();
      for (uint32_t n = 0; n < kIndexSlotCount; ++n) {
        const IndexDescriptor& d = table.GetIndexDescriptor(n);
        if (d.IsDefined() && d.name != kFullTextIndexName && d.field_count > 0 && d.fields[0] == target_part->FieldNo)
          return false;
      }
    }
    target_side = target_part;
    outer = outer_part;
    return true;
  };
  if (Condition) {
    if (!key_of(Condition)) return false;
  } else {
    // A join of every row (FROM a, b) whose WHERE equates the target with
    // the outer rows tests that as a row filter of the target: the rows are
    // kept under its key. Only outer rows are there to read when it is
    // tested (never the tables joined below the target).
    std::vector<const TSourceTable*> below;
    std::vector<const TSourceTable*> pending{Target};
    while (!pending.empty()) {
      const TSourceTable* t = pending.back();
      pending.pop_back();
      below.push_back(t);
      for (const auto& j : t->Joins) pending.push_back(j->Target);
    }
    auto reads_below = [&](const TExpToken* node, auto& self) -> bool {
      if (!node) return false;
      if (node->Kind == ekColumn && std::find(below.begin(), below.end(), node->Source) != below.end()) return true;
      if (self(node->Left, self) || self(node->Right, self)) return true;
      return std::any_of(node->Arguments.begin(), node->Arguments.end(),
                         [&](const TExpToken* a) { return self(a, self); });
    };
    for (const ExpressionPtr& filter : Target->RowFilters) {
      if (!key_of(filter.get())) continue;
      if (!reads_below(outer, reads_below)) break;
      outer = nullptr;
      field = nullptr;
      target_side = nullptr;
    }
  }
  if (Target->RecordBuffer.empty()) Target->AllocRecordBuffer();
  const size_t size = Target->RecordBuffer.size();
  if (uint64_t(c.GetTotalRecordCount()) * size > kHashBudgetBytes || size > PackedRowBlocks::kLongestRow) return false;
  hash_entries_.clear();
  // Room for every row's entry at once: grown a step at a time, the copies
  // would touch about twice the memory, and every fresh page costs a fault.
  // A large target whose own filters may keep few of its rows reserves no
  // more than a few megabytes ahead.
  constexpr size_t kReserveBytes = size_t(4) << 20;
  const size_t expected = std::min<size_t>(size_t(c.GetTotalRecordCount()), kReserveBytes / std::max<size_t>(size, 1));
  hash_entries_.reserve(expected);
  hash_rows_.Start(expected * size);
  bool fits = true;
  TSourceColumns columns(query);
  auto* side = const_cast<TExpToken*>(target_side);
  const HashEntry* entries_at = nullptr;
  size_t entries_made = 0;
  Target->WalkCursorRows(
      [&](const uint8_t* record) {
        if (hash_rows_.Bytes() + size + 2 > kHashBudgetBytes) {
          fits = false;
          return false;
        }
        HashEntry e{0, 0, false};
        if (field) e.is_null = !ReadWholeNumber(c, field->number, field->data_type, record, e.key);
        if (side) {
          // The side reads the target's columns from its current row.
          std::memcpy(Target->RecordBuffer.data(), record, size);
          try {
            EvaluateExpression(*side, nullptr, query, &columns, uint32_t(query->LocaleId));
          } catch (const EKVDBEngineError&) {
            // An overflow: left to the row-by-row test, which meets it
            // only where an outer row asks for this row.
            fits = false;
            return false;
          }
          // A value no whole number stands for leaves the join to its filter.
          if (!side->IsNull && !WholeNumberKey(*side, e.key)) {
            fits = false;
            return false;
          }
          e.is_null = side->IsNull;
        }
        MakeRoomAhead(hash_entries_, 1, entries_at, entries_made);
        e.row = hash_rows_.Append(record, size);
        hash_entries_.push_back(e);
        return true;
      },
      true);
  if (!fits) {
    DropHash();
    return false;
  }
  // Rows of one key keep the order the cursor gave them (their row numbers
  // rise in that order). Rows read in key order need no sort, nor its
  // scratch memory.
  if (!std::is_sorted(hash_entries_.begin(), hash_entries_.end()))
    std::sort(hash_entries_.begin(), hash_entries_.end(),
              [](const HashEntry& a, const HashEntry& b) { return a < b || (!(b < a) && a.row < b.row); });
  hash_dense_.clear();
  const size_t keyed =
      size_t(std::find_if(hash_entries_.begin(), hash_entries_.end(), [](const HashEntry& e) { return e.is_null; }) -
             hash_entries_.begin());
  if (keyed > 0 && outer) {
    const int64_t low = hash_entries_.front().key;
    const uint64_t span = uint64_t(hash_entries_[keyed - 1].key) - uint64_t(low);
    if (span < std::max<uint64_t>(64, uint64_t(keyed) * 4)) {
      hash_min_ = low;
      hash_dense_.assign(size_t(span) + 2, uint32_t(keyed));
      for (size_t i = keyed; i-- > 0;)
        hash_dense_[size_t(uint64_t(hash_entries_[i].key) - uint64_t(low))] = uint32_t(i);
      // A key without rows starts where the next key does.
      for (size_t i = size_t(span) + 1; i-- > 0;) hash_dense_[i] = std::min(hash_dense_[i], hash_dense_[i + 1]);
    }
  }
  hash_outer_ = outer;
  HashStatus = kProbeUsable;
  return true;
}

bool TJoin::HashFirst(uint8_t* record) {
  hash_key_null_ = true;
  if (!hash_outer_) {
    hash_at_ = 0;
    hash_end_ = hash_entries_.size();
    return HashNext(record);
  }
  HashEntry probe{0, 0, true};
  if (hash_outer_->Kind != ekColumn || !IsWholeNumberType(hash_outer_->DataType)) {
    // Arithmetic on the outer rows (or a column of another type against
    // the target's arithmetic): a value no whole number stands for looks at
    // every row, and the condition decides.
    auto* outer = const_cast<TExpToken*>(hash_outer_);
    TDataQuery* query = Source->Query;
    TSourceColumns columns(query);
    bool keyed = false;
    try {
      EvaluateExpression(*outer, nullptr, query, &columns, uint32_t(query->LocaleId));
      keyed = outer->IsNull || WholeNumberKey(*outer, probe.key);
      probe.is_null = outer->IsNull;
    } catch (const EKVDBEngineError&) {
      // The condition meets the same error on the first row it tests.
    }
    if (!keyed) {
      hash_at_ = 0;
      hash_end_ = hash_entries_.size();
      return HashNext(record);
    }
  } else {
    const auto* outer_table = static_cast<const TSourceTable*>(hash_outer_->Source);
    if (!outer_table->RecordBuffer.empty()) {
      const FieldDescriptor* f = outer_table->Cursor->GetTableFieldDescriptor(hash_outer_->FieldNo);
      probe.is_null =
          !f || !ReadWholeNumberField(*outer_table->Cursor, *f, outer_table->RecordBuffer.data(), probe.key);
    }
  }
  hash_key_null_ = probe.is_null;
  if (probe.is_null) probe.key = 0;
  if (!probe.is_null && !hash_dense_.empty()) {
    const uint64_t place = uint64_t(probe.key) - uint64_t(hash_min_);
    if (probe.key < hash_min_ || place + 1 >= hash_dense_.size()) {
      hash_at_ = hash_end_ = 0;
      return false;
    }
    hash_at_ = hash_dense_[size_t(place)];
    hash_end_ = hash_dense_[size_t(place) + 1];
    return HashNext(record);
  }
  // A NULL outer value finds the NULL keys: the join's condition, tested on
  // every row, decides what NULL compares equal to.
  auto [from, to] =
      std::equal_range(hash_entries_.begin(), hash_entries_.end(), probe, [](const HashEntry& a, const HashEntry& b) {
        if (a.is_null != b.is_null) return a.is_null < b.is_null;
        return !a.is_null && a.key < b.key;
      });
  hash_at_ = size_t(from - hash_entries_.begin());
  hash_end_ = size_t(to - hash_entries_.begin());
  return HashNext(record);
}

bool TJoin::HashNext(uint8_t* record) {
  if (hash_at_ >= hash_end_) return false;
  const size_t size = Target->RecordBuffer.size();
  UnpackRow(hash_rows_.Row(hash_entries_[hash_at_].row), size, record);
  ++hash_at_;
  return true;
}

void TJoin::DropHash() {
  hash_entries_ = {};
  hash_rows_.Clear();
  hash_dense_ = {};
  hash_at_ = hash_end_ = 0;
  hash_outer_ = nullptr;
}

void TJoin::DropFilter() {
  probe_restarted_ = false;
  probe_map_status_ = kProbeUndecided;
  probe_map_.clear();
  probe_map_ordered_ = 0;
  probe_batch_.clear();
  probe_values_.clear();
  probe_generation_ = 0;
  FilterRefused = false;
  ProbeStatus = kProbeUndecided;
  Probing = false;
  HashStatus = kProbeUndecided;
  Hashing = false;
  DropHash();
  Independence = kProbeUndecided;
  SiblingReads = kProbeUndecided;
  KnownEmpty = false;
  if (!Filter) return;
  TFilter* f = Filter;
  Filter = nullptr;
  if (Target && Target->Cursor) Target->Cursor->DropFilter(f);
}

void TJoin::ExplainTargetCondition() {
  if (!Target->Condition || TargetConditionExplained) return;
  TDataQuery* query = Source->Query;
  if (query && query->WantPlan()) {
    query->AddPlanLine("The expression:");
    query->AddPlanLine({});
    query->AddPlanLine(ExpressionToText(Target->Condition));
    query->AddPlanLine({});
    query->AddPlanLine("is UN-OPTIMIZED");
    query->AddPlanLine({});
  }
  TargetConditionExplained = true;
}

// ---- probes in batches ----

bool TJoin::BatchesProbes() const {
  return probe_batched_ && probe_outer_ && probe_outer_->Source == Source && Source->Cursor &&
         !Source->Cursor->IsRemote();
}

uint32_t TJoin::ProbeBatchMost() const {
  constexpr uint32_t kMostRows = 16384;
  const uint32_t record = std::max<uint32_t>(1, Target->Cursor->GetTable()->DataFile()->GetDiskBufferSize());
  return std::clamp<uint32_t>(Source->GatherBytes() / record, 2, kMostRows);
}

void TJoin::FindProbeBatch(const TSourceTable& outer) {
  probe_generation_ = outer.AheadGeneration();
  probe_batch_.clear();
  probe_values_.clear();
  TDataCursor& c = *Target->Cursor;
  const FieldDescriptor* f = outer.Cursor->GetTableFieldDescriptor(probe_outer_->FieldNo);
  if (!f || f->number <= 0 || c.IsRemote()) return;
  for (size_t i = 0; i < outer.AheadCount(); ++i) {
    int64_t v = 0;
    if (ReadWholeNumberField(*outer.Cursor, *f, outer.AheadRow(i), v)) probe_values_.push_back(v);
  }
  std::sort(probe_values_.begin(), probe_values_.end());
  probe_values_.erase(std::unique(probe_values_.begin(), probe_values_.end()), probe_values_.end());
  // One probe costs one search either way.
  if (probe_values_.size() < 2) {
    probe_values_.clear();
    return;
  }
  // The keys one after another, in the index's own order: whole numbers in
  // ascending order give ascending keys (descending ones for an index kept
  // in descending order, whose keys are then taken from the last).
  const uint16_t kl = c.KeyLength();
  const IndexKeys& keys = c.Keys();
  probe_keys_.resize(probe_values_.size() * kl);
  uint8_t value[16] = {};
  for (size_t i = 0; i < probe_values_.size(); ++i) {
    std::fill(probe_record_.begin(), probe_record_.end(), uint8_t(0));
    PutIntegral(value, f->data_type, probe_values_[i]);
    c.SetTableFieldValue(probe_field_, probe_record_.data(), false, true, value);
    c.BuildKey(probe_record_.data(), probe_keys_.data() + i * kl);
  }
  const size_t count = probe_values_.size();
  auto ordered = [&]() {
    for (size_t i = 1; i < count; ++i)
      if (keys.CompareKeys(probe_keys_.data() + (i - 1) * kl, probe_keys_.data() + i * kl, kl) >= 0) return false;
    return true;
  };
  if (!ordered()) {
    std::reverse(probe_values_.begin(), probe_values_.end());
    for (size_t i = 0, j = count - 1; i < j; ++i, --j)
      std::swap_ranges(probe_keys_.data() + i * kl, probe_keys_.data() + (i + 1) * kl, probe_keys_.data() + j * kl);
    // Keys in no order of the values: each outer row searches its own.
    if (!ordered()) {
      probe_values_.clear();
      return;
    }
  }
  probe_numbers_.clear();
  probe_found_.clear();
  for (size_t at = 0; at < count;) {
    const size_t next =
        c.CollectKeyEntries(at, count, probe_keys_.data(), uint32_t(count), probe_numbers_, &probe_found_);
    if (next <= at) break;
    at = next;
  }
  probe_batch_.assign(count, 0);
  for (size_t k = 0; k < probe_numbers_.size() && k < probe_found_.size(); ++k)
    probe_batch_[probe_found_[k]] = probe_numbers_[k];
  // The records are read in file order ahead of the probes that take them.
  c.GatherRecords(probe_numbers_, Source->GatherBytes());
}

}  // namespace kvdb

// TFilter: creation (levels estimated and AND chains reordered for a local
// cursor), the build of its bitmap, the re-check of one record, and the
// re-folding of constants taken from an outer record.
#include "engine/cursor/filter.h"

#include <vector>

#include "engine/cursor/filter_evaluation.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/storage/open_table.h"

namespace kvdb {

// A callback takes precedence over the expression: the constructor returns early with Level 0,
// OwnsExpression stays false, and the filter neither keeps nor frees `expression`.
TFilter::TFilter(TDataCursor* cursor, Callback callback, bool estimate, bool late, bool owns_expression,
                 TExpToken* expression)
    : Cursor(cursor), Late(late) {
  if (callback) {
    CallbackRoutine = std::move(callback);
    IsCallback = true;
    Level = 0;
    return;
  }
  OwnsExpression = owns_expression;
  Expression = expression;
  if (!cursor->IsRemote() && Expression != nullptr) {
    Level = cursor->EstimateCondition(Expression, estimate);
    Rewritten = cursor->ReorderAndOperands(Expression, estimate);
    // The reordering changed the tree, so Level is taken again from the tree in its new order.
    if (Rewritten) Level = cursor->EstimateCondition(Expression, estimate);
  }
}

TFilter::~TFilter() {
  if (OwnsExpression) FreeExpression(Expression);
  Active = false;
  Level = 0;
}

void TFilter::BuildBitmap(uint8_t hint) {
  FilterEvaluator evaluator(*Cursor);
  if (IsCallback) {
    Level = 0;
    evaluator.ScanRecords(Bitmap, nullptr, &CallbackRoutine, hint);
  } else {
    evaluator.EvaluateIntoBitmap(this, Bitmap, Expression, hint);
  }
}

void TFilter::EvaluateIntoBitmap(TRecordsBitmap& bitmap, TExpToken* node, uint8_t hint) {
  FilterEvaluator evaluator(*Cursor);
  evaluator.EvaluateIntoBitmap(this, bitmap, node, hint);
}

bool TFilter::RecheckRecord(int32_t rec_no, const uint8_t* record) {
  TDataTable* table = Cursor->GetTable();
  // The bitmap is sized to the table's current record count first, so that a record added since
  // the last build has a bit of its own.
  Bitmap.SetSize(table ? table->GetPhysicalRecordCount() : 0);
  // EvaluateRecord only clears bits, so the bit has to be set before the test; a failing record
  // then loses it again.
  Bitmap.Include(rec_no);
  FilterEvaluator evaluator(*Cursor);
  return evaluator.EvaluateRecord(record, rec_no, IsCallback ? &CallbackRoutine : nullptr, Expression, &Bitmap);
}

void TFilter::ReevaluateOuterValues(const FoldSettings& outer) {
  if (Expression == nullptr) return;
  // An explicit stack takes the place of recursion, so a long condition does not use up call
  // stack.
  std::vector<TExpToken*> pending{Expression};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node->Kind == ekConstant && node->OuterValue != nullptr) {
      // The constant is computed anew from its kept OuterValue. When that yields no value, the
      // node keeps the one it had.
      ExpressionPtr value(EvaluateToConstant(node, node->OuterValue, outer));
      if (value) node->AssignValue(*value);
    }
    if (node->Left) pending.push_back(node->Left);
    if (node->Right) pending.push_back(node->Right);
    for (TExpToken* a : node->Arguments)
      if (a) pending.push_back(a);
  }
}

}  // namespace kvdb

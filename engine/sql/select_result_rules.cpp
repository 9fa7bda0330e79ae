// The rules by which a SELECT's result takes its form, as preparation asks
// them: whether the result can be the driver's own cursor (live), and
// whether a single MIN, MAX or COUNT is answered from an index. The result
// table itself (locating, creating, the live field list) belongs to the
// result side; until that side is in, a SELECT is bound and its join tree
// built, but no result table is made.
#include "engine/cursor/data_cursor.h"
#include "engine/sql/data_query.h"

namespace kvdb {

bool TDataQuery::CanBeLive() const {
  if (!RequestLive || !TargetTable.empty()) return false;
  if (Distinct || Joined || SourceTables.size() != 1 || !JoinExpressions.empty()) return false;
  if (HasGroupBy || HasHaving) return false;
  if (HasOrderBy && (!OrderByIndex || OrderByExpression)) return false;
  if (HasBlobExpression || TopCount != -1) return false;
  if (!SetOperands.empty() || !SubQueries.empty()) return false;
  switch (SubQueryRole) {
    case sqrStatement:
      return SetOperation == soNone;
    case sqrInSubQuery:
      return !HasExpressionItems;
    case sqrInsertSelect:
      return Parent && Parent->FirstSourceTable() && !ReadsTable(*Parent->FirstSourceTable());
    default:
      return false;
  }
}

bool TDataQuery::IsIndexAggregate() {
  AggregateIndexNumber = 0;
  if (!SubQueries.empty() || SourceTables.size() != 1 || ResultFields.size() != 1) return false;
  const TResultField& r = *ResultFields.front();
  if (r.CountRows) return true;
  if ((r.Aggregate != agMin && r.Aggregate != agMax) || r.IsExpression) return false;
  TSourceTable* driver = FirstSourceTable();
  if (!driver || !driver->Cursor) return false;
  const int16_t field = int16_t(r.SourceFieldNumber);
  uint8_t index_no = 0;
  if (!driver->Cursor->FindIndexForFields(1, &field, index_no, false, false)) return false;
  AggregateIndexNumber = index_no;
  return true;
}

void TDataQuery::AllocRecordBuffers() {
  for (const auto& t : SourceTables) t->AllocRecordBuffer();
}

void TDataQuery::OpenResultTable() {}
void TDataQuery::CreateResultTable() {}
void TDataQuery::SetLiveResultFields() {}

}  // namespace kvdb

// Running a prepared statement tree: the plan's header, the sub-queries and
// set operands first, then the statement's own kind, the time it took and
// the plan's trailer.
#include <string>

#include "engine/core/os_services.h"
#include "engine/core/text_routines.h"
#include "engine/expr/evaluator.h"
#include "engine/sql/data_query.h"
#include "engine/sql/plan_text.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"

namespace kvdb {

PlanBlockKind TDataQuery::PlanBlock() const {
  if (SetOperation != soNone) return PlanBlockKind::SetOperand;
  if (SubQueryRole != sqrStatement || Parent) return PlanBlockKind::SubQuery;
  return PlanBlockKind::Statement;
}

bool TDataQuery::Execute(TDataCursor*& result_cursor) {
  result_cursor = nullptr;
  const uint32_t started = GetTicks();
  const PlanBlockKind block = PlanBlock();
  if (WantPlan()) {
    for (const std::string& line : PlanHeaderLines(block, MaskedStatementText(), SetOperationName(SetOperation)))
      AddPlanLine(line);
  }
  for (auto* children : {&SubQueries, &SetOperands}) {
    for (const auto& child : *children) {
      TDataCursor* ignored = nullptr;
      if (!child->Execute(ignored)) return false;
    }
  }
  const bool completed = RunKind(result_cursor);
  ExecutionTime = ElapsedPlanSeconds(started, GetTicks());
  if (WantPlan()) {
    for (const std::string& line : PlanTrailerLines(block, RowsAffected, ExecutionTime)) AddPlanLine(line);
  }
  return completed;
}

namespace {

bool ReadsAnyColumn(const TExpToken* node) {
  if (!node) return false;
  if (node->Kind == ekColumn) return true;
  if (ReadsAnyColumn(node->Left) || ReadsAnyColumn(node->Right)) return true;
  for (const TExpToken* a : node->Arguments)
    if (ReadsAnyColumn(a)) return true;
  return false;
}

}  // namespace

bool TDataQuery::FirstRow() {
  TSourceTable* driver = FirstSourceTable();
  if (!driver) return false;
  for (TExpToken* c : {HasScanCondition ? ScanCondition : nullptr, HasResultCondition ? ResultCondition : nullptr}) {
    if (!c || ReadsAnyColumn(c)) continue;
    EvaluateExpression(*c, nullptr, this, nullptr, uint32_t(LocaleId));
    if (c->IsNull || c->GetUInt16() == 0) return false;
  }
  return driver->FirstJoined();
}

bool TDataQuery::NextRow() { return FirstSourceTable() && FirstSourceTable()->NextJoined(); }
bool TDataQuery::LastRow() { return FirstSourceTable() && FirstSourceTable()->LastJoined(); }
bool TDataQuery::PriorRow() { return FirstSourceTable() && FirstSourceTable()->PriorJoined(); }
bool TDataQuery::RowAfterDelete() { return FirstSourceTable() && FirstSourceTable()->ContinueJoined(); }

bool TDataQuery::RunKind(TDataCursor*& result_cursor) {
  TDataDirectory* database = GetDirectory();
  const std::string display = Statement ? Statement->GetDisplayName() : std::string();
  switch (Kind) {
    case skSelect: {
      const bool completed = RunSelect();
      result_cursor = ResultCursor;
      return completed;
    }
    case skStartTransaction:
      if (database->InTransaction()) RaiseError("Transaction already in progress for " + display + " database");
      database->StartTransaction(false, TransactionTables ? *TransactionTables : std::vector<std::string>{});
      return true;
    case skRollback:
      if (!database->InTransaction()) RaiseError("No transaction in progress for " + display + " database");
      database->Rollback();
      return true;
    case skCommit:
      if (!database->InTransaction()) RaiseError("No transaction in progress for " + display + " database");
      database->Commit(CommitFlush, true);
      return true;
    default:
      // Data changes, definitions and maintenance (change_execute.cpp).
      if (Kind >= skInsert && Kind <= skDropIndex) return RunChangeKind();
      (void)result_cursor;
      RaiseError(std::string(StatementKindWords(Kind)) +
                 " statements cannot be executed by this version of the engine");
  }
}

}  // namespace kvdb

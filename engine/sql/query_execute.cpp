// Running a prepared statement tree: the plan's header, the sub-queries and
// set operands first, then the statement's own kind, the time it took and
// the plan's trailer.
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/os_services.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/tree_rewrite.h"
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
  SubQueryAborted = false;
  for (auto* children : {&SubQueries, &SetOperands}) {
    for (const auto& child : *children) {
      // An IN sub-query whose values become this statement's seek keys is
      // run by the placement, straight into those keys.
      child->ValuesDeferred = children == &SubQueries && child->ValuesGatheredBy(*this);
      if (child->ValuesDeferred) {
        child->Executed = false;
        continue;
      }
      TDataCursor* ignored = nullptr;
      if (!child->Execute(ignored)) return false;
    }
  }
  bool completed = RunKind(result_cursor);
  if (SubQueryAborted) {
    // Stopped in a sub-query: no result, as when it ran first.
    result_cursor = nullptr;
    completed = false;
  }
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
  for (TExpToken* c : {Plan.HasScanCondition ? Plan.ScanCondition : nullptr,
                       Plan.HasResultCondition ? Plan.ResultCondition : nullptr}) {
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

// ---------------------------------------------------------------------------
// The start of every execution

namespace {

// Types whose verification depends on nothing but the type: a text can be
// read as a date, a time or a number by the comparison it stands in.
bool ShapeDecidesVerification(uint8_t data_type) {
  switch (data_type) {
    case dtBoolean:
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
    case dtFloat:
    case dtBcd:
    case dtDate:
    case dtTime:
    case dtTimeStamp: return true;
    default: return false;
  }
}

// Whether the marker is an operand of an operator, whose verification reads
// its type alone. A function's or a cast's may read the value (a length, a
// count), and a marker standing as a condition of its own is rewritten.
bool StandsAsOperand(const TExpToken& m) {
  const TExpToken* p = m.Parent;
  if (m.Kind != ekConstant || !p) return false;
  if (p->Kind == ekBinary || p->Kind == ekUnary) return true;
  return p->Kind == ekExtended && (p->Op == opBetween || p->Op == opIn);
}

// One parameter marker as bound, to tell whether a verification changed it.
struct BoundParam {
  ParamShape shape;
  uint32_t size;
  std::vector<uint8_t> bytes;
  explicit BoundParam(const TExpToken& m)
      : shape{m.DataType, m.SubType, m.Scale, m.IsNull}, size(m.Size), bytes(m.Value(), m.Value() + m.Size) {}
  bool Same(const TExpToken& m) const {
    return m.Kind == ekConstant && shape == ParamShape{m.DataType, m.SubType, m.Scale, m.IsNull} && size == m.Size &&
           (size == 0 || std::memcmp(bytes.data(), m.Value(), size) == 0);
  }
};

}  // namespace

void TDataQuery::VerifyExecutionConditions() {
  const std::vector<TExpToken*>& markers = Statement->Params();
  std::vector<ParamShape> shapes;
  shapes.reserve(markers.size());
  bool decided = true;
  for (const TExpToken* m : markers) {
    shapes.push_back({m->DataType, m->SubType, m->Scale, m->IsNull});
    if (!m->IsNull && !ShapeDecidesVerification(m->DataType)) decided = false;
    if (!StandsAsOperand(*m)) decided = false;
  }
  // Verified with these types before, and that verification changed no
  // value: the trees stand as it left them, and it would leave them so again.
  if (decided && Plan.ParamsVerified && Plan.VerifiedParams == shapes) return;
  Plan.ParamsVerified = false;
  Plan.ForgetTrees();
  std::vector<BoundParam> bound;
  bound.reserve(markers.size());
  for (const TExpToken* m : markers) bound.emplace_back(*m);
  VerifyWhere();
  VerifyScanCondition();
  VerifyJoinConditions();
  for (size_t i = 0; i < markers.size(); ++i)
    if (!bound[i].Same(*markers[i])) decided = false;
  if (!decided) return;
  Plan.ParamsVerified = true;
  Plan.VerifiedParams = std::move(shapes);
}

void TDataQuery::BeginExecution() {
  // One canned table's placement verdicts depend on nothing an execution
  // changes (no join order moves what its cursor holds when they are found),
  // unless one of them could not be found on the last execution's values.
  const bool keepable =
      Kind == skSelect && !ResultLive && !Plan.AggregateFromIndex && !Joined && SourceTables.size() == 1;
  Plan.KeepPlacementLevels = Plan.KeepPlacementLevels && keepable;
  Plan.BeginExecution();
  Plan.KeepPlacementLevels = keepable;
  DropFilters();
  FreeExpression(Plan.ResultCondition);
  Plan.HasResultCondition = false;
  // New parameter values can change the types the conditions were checked with.
  if (Statement && Statement->ParamCount() > 0) VerifyExecutionConditions();
  ExplainTablesInvolved();
  RefreshIdentityTables();
}

void TDataQuery::PlaceExecutionConditions() {
  if (ResultLive) {
    RunDeferredSubQueries();
    if (HasWhere) {
      ExplainWhereHeader();
      PlaceWhere(0);
    }
    return;
  }
  // Folds the first pass made that the second did not take.
  struct FoldsTaken {
    TDataQuery& q;
    ~FoldsTaken() {
      if (!q.Plan.FoldedAhead.empty()) q.DropFoldedAhead();
    }
  } folds{*this};
  // An earlier execution's join order rested on the record counts it saw:
  // this one places its conditions and searches from the declared joins, as
  // a new statement does, so that its rows come in the order a new
  // statement gives them.
  if (DeclaredJoins) RestoreDeclaredJoins();
  if (HasWhere) {
    ExplainWhereHeader();
    PlaceWhere(1);
  }
  if (Joined && !Plan.OrderByIndex) OptimizeJoinOrder();
  if (HasWhere) PlaceWhere(0);
  PlaceScanSeek();
  RunDeferredSubQueries();
  PlaceRowFilters();
}

void TDataQuery::OptimizeForExecution() {
  BeginExecution();
  PlaceExecutionConditions();
}

}  // namespace kvdb

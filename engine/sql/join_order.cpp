// Join ordering at every execution: the table with the fewest rows left
// after its WHERE filters drives the join, unless the move would make the
// join conditions less optimised or have a condition read a table that is
// joined later. Also the plan's description of the join tree.
//
// An estimate that fails (a conversion of an outer value read before any
// row is current) counts as un-optimised; it never fails the statement.
#include <string>

#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/sql/data_query.h"
#include "engine/sql/join_tree_internal.h"
#include "engine/sql/query_statement.h"

namespace kvdb {

namespace {

constexpr const char* kCrLf = "\r\n";

std::string JoinTypeName(uint8_t type) { return type == jtLeftOuter ? "LEFT OUTER JOIN" : "INNER JOIN"; }

bool ColumnsAtMost(const TExpToken* node, const TDataQuery& q, uint16_t level) {
  if (!node) return true;
  if (node->Kind == ekColumn && node->Source && !node->Name.empty()) {
    for (const auto& t : q.SourceTables) {
      if (t.get() == node->Source && t->Level > level) return false;
    }
  }
  if (!ColumnsAtMost(node->Left, q, level) || !ColumnsAtMost(node->Right, q, level)) return false;
  for (const TExpToken* a : node->Arguments)
    if (!ColumnsAtMost(a, q, level)) return false;
  return true;
}

}  // namespace

uint8_t TDataQuery::JoinOptimizationLevel() {
  uint8_t level = 2;
  for (const auto& t : SourceTables) {
    for (const auto& j : t->Joins) {
      if (!j->Condition) continue;
      uint8_t l = 0;
      try {
        ExpressionPtr tree(j->BuildFilterExpression());
        if (tree && j->Target->Cursor) l = j->Target->Cursor->EstimateCondition(tree.get(), false);
      } catch (const EKVDBEngineError&) {
        l = 0;
      }
      j->ConditionLevel = l;
      level = TDataCursor::GetAndOptimizeLevel(level, l);
    }
  }
  return level;
}

bool TDataQuery::JoinConditionsValid() const {
  for (const auto& t : SourceTables) {
    for (const auto& j : t->Joins) {
      if (!ColumnsAtMost(j->Condition, *this, j->Target->Level)) return false;
    }
  }
  return true;
}

TSourceTable* TDataQuery::BestDriverCandidate(bool stop_at_condition) {
  // The changed table of UPDATE and DELETE stays the driver.
  if (Kind != skSelect) return nullptr;
  TSourceTable* best = nullptr;
  int32_t best_count = 0;
  for (const auto& tp : SourceTables) {
    TSourceTable* c = tp.get();
    if (stop_at_condition && c->Condition) return nullptr;
    TSourceTable* source = FindJoinSource(jtInner, c);
    if (!source || IsUnderJoin(jtLeftOuter, source)) continue;
    if (std::find(Plan.JoinOrder.begin(), Plan.JoinOrder.end(), c) != Plan.JoinOrder.end()) continue;
    if (!c->Cursor) continue;
    const int32_t count = c->Cursor->GetRecordCount();
    if (!best || count < best_count) {
      best = c;
      best_count = count;
    }
  }
  return best;
}

bool TDataQuery::HasBetterDriver() {
  if (NoJoinOptimize) return false;
  TSourceTable* driver = FirstSourceTable();
  TSourceTable* best = BestDriverCandidate(true);
  if (!best || best == driver || !driver || !driver->Cursor) return false;
  return best->Cursor->GetRecordCount() < driver->Cursor->GetRecordCount();
}

TSourceTable* TDataQuery::PromoteBestDriver() {
  TSourceTable* old = FirstSourceTable();
  TSourceTable* best = BestDriverCandidate(false);
  if (best && old && best != old && best->Cursor->GetRecordCount() < old->Cursor->GetRecordCount()) {
    RerootJoin(jtInner, best);
    NumberSourceTables();
  }
  return old;
}

void TDataQuery::RestoreDriver(TSourceTable* old_driver) {
  RerootJoin(jtInner, old_driver);
  NumberSourceTables();
}

std::string TDataQuery::DescribeJoins() const {
  const TSourceTable* driver = FirstSourceTable();
  if (!driver) return {};
  std::string text = "The driver table is the " + driver->TableName + " table (" + driver->CorrelationName + ")";
  for (const auto& s : SourceTables) {
    for (const auto& j : s->Joins) {
      const TSourceTable& t = *j->Target;
      text += kCrLf;
      text += kCrLf;
      const std::string head = "The " + s->TableName + " table (" + s->CorrelationName + ") is joined to the " +
                               t.TableName + " table (" + t.CorrelationName + ")";
      if (j->JoinType == jtCartesian) {
        text += head + " with a " + "CARTESIAN JOIN";
      } else if (j->Condition || t.Condition) {
        text += head + " with the " + JoinTypeName(j->JoinType) + " expression:" + kCrLf + kCrLf;
        if (j->Condition) {
          text += ExpressionToText(j->Condition);
          if (t.Condition) text += std::string(" ") + "AND" + " " + ExpressionToText(t.Condition);
        } else {
          text += ExpressionToText(t.Condition);
        }
      }
    }
  }
  return text;
}

void TDataQuery::RestoreDeclaredJoins() {
  if (DeclaredJoins) DeclaredJoins->RestoreCopy(*this);
}

void TDataQuery::OptimizeJoinOrder() {
  const bool plan = WantPlan();
  // The level of the declared order matters only to an attempt, which most
  // executions (no candidate with fewer rows than the driver) never make:
  // estimating every join condition costs a filter tree built and an index
  // chosen per join.
  int a = -1;
  if (plan) {
    AddPlanLine("Join Ordering");
    AddPlanLine("-------------");
    AddPlanLine("");
    AddPlanLine(DescribeJoins());
    AddPlanLine("");
    if (!NoJoinOptimize) {
      AddPlanLine("Optimizer will attempt to re-order the joins to a more optimal order");
      AddPlanLine(
          "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the optimizer to leave the joins in "
          "their declared order");
      AddPlanLine("");
    }
  }
  Plan.JoinOrder.clear();
  bool attempted = false;
  bool accepted = false;
  for (size_t n = 0; n < SourceTables.size() && !accepted; ++n) {
    // Nothing changes until an attempt is made: a search that finds no
    // better driver finds none on the later rounds either.
    if (!HasBetterDriver()) break;
    attempted = true;
    if (a < 0) a = JoinOptimizationLevel();
    // The order before the attempt, to go back to whole when it is rejected.
    auto before = std::make_shared<JoinSnapshot>(*this);
    PromoteBestDriver();
    Plan.JoinOrder.push_back(FirstSourceTable());
    const uint8_t b = JoinOptimizationLevel();
    const bool lowered = (a == 2 && b < 2) || (a == 1 && b == 0);
    if (!lowered && JoinConditionsValid() && JoinTreeSound()) {
      accepted = true;
      // Before the first reorder the tree stood as declared.
      if (!DeclaredJoins) DeclaredJoins = std::move(before);
    } else {
      before->Restore(*this);
      JoinOptimizationLevel();
    }
  }
  if (!plan) return;
  if (accepted) {
    AddPlanLine("Optimized Join Ordering");
    AddPlanLine("-----------------------");
    AddPlanLine("");
    AddPlanLine(DescribeJoins());
    AddPlanLine("");
  } else if (attempted || !NoJoinOptimize) {
    AddPlanLine("The joins are already in optimal order and cannot be optimized any further");
    AddPlanLine("");
  } else {
    AddPlanLine("The joins have not been attempted to be optimized due to the inclusion of the NOJOINOPTIMIZE clause");
    AddPlanLine("");
  }
}

}  // namespace kvdb

// What the planner decides while one execution of a statement is prepared,
// kept apart from the statement as parsed and bound (TDataQuery): the drivers
// the join-order search has tried, the verdict on each WHERE condition of the
// first placement pass, and the cost of the filters placed so far. Every
// execution starts it afresh; the join tree it reorders stays reordered, so
// the next execution's search starts from the order the last one found.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

namespace kvdb {

class TExpToken;
class TSourceTable;

struct TQueryPlan {
  // The tables made the driver by this execution's join-order search, in the
  // order tried (refers, owns nothing).
  std::vector<TSourceTable*> JoinOrder;
  // Each WHERE condition's optimisation level on its table's cursor, as the
  // first pass estimated it; the second pass acts on the same verdict.
  std::vector<std::pair<const TExpToken*, uint8_t>> PlacementLevels;
  // Whether any filter has been placed, and the sum of their estimated costs:
  // an un-optimised filter that would cost more is tested per row instead.
  bool CostAccumulated = false;
  int64_t AccumulatedCost = 0;

  void Reset() {
    JoinOrder.clear();
    PlacementLevels.clear();
    CostAccumulated = false;
    AccumulatedCost = 0;
  }
};

}  // namespace kvdb

// What the planner decides for a statement, kept apart from the statement as
// parsed and bound (TDataQuery): the conditions left to be tested on each row,
// the indexes that answer the order and the aggregate, the drivers the
// join-order search has tried, the verdict on each WHERE condition and the
// cost of the filters placed so far.
//
// A prepared statement runs many times. The conditions' trees stand as the
// last verification left them for as long as the parameters keep their types
// (the tables cannot change their structure under an open statement: that
// needs them exclusively), so what was found on those trees (each
// condition's tables, each condition's optimisation level) is kept from one
// execution to the next and found again only when a parameter's type
// changed. What depends on the parameters' values (the folded conditions,
// the key ranges, the filters) is placed anew by every execution; a join
// that reads no parameter keeps that too, while its tables stay as they were
// (PlacementKept below).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvdb {

class TExpToken;
class TFilter;
class TSourceTable;

// The type of one parameter value as it reached the verification.
struct ParamShape {
  uint8_t data_type = 0;
  uint8_t sub_type = 0;
  uint8_t scale = 0;
  bool is_null = false;
  bool operator==(const ParamShape&) const = default;
};

struct TQueryPlan {
  // Decided at preparation (the trees are owned by the statement, which
  // frees them).
  // Conditions tested on each joined row (parts of the WHERE clause that
  // span tables without being a join).
  TExpToken* ScanCondition = nullptr;
  bool HasScanCondition = false;
  // The index of the driver that gives the ORDER BY order, and the one that
  // answers a single MIN or MAX.
  bool OrderByIndex = false;
  uint8_t OrderIndexNumber = 0;
  bool AggregateFromIndex = false;
  uint8_t AggregateIndexNumber = 0;

  // Decided by each execution.
  // Conditions placed by this execution that are tested on each candidate row.
  TExpToken* ResultCondition = nullptr;
  bool HasResultCondition = false;
  // The filter an IN sub-query installed on its own result, refolded for
  // each outer row (lives on the result cursor).
  TFilter* ScanFilter = nullptr;
  // The scan condition is one IN sub-query whose values became the driver's
  // seek keys, each key standing for exactly one value: every row the seek
  // delivers passes it, and no other row can.
  bool ScanAnsweredBySeek = false;
  // The tables made the driver by this execution's join-order search, in the
  // order tried (refers, owns nothing).
  std::vector<TSourceTable*> JoinOrder;
  // Whether any filter has been placed, and the sum of their estimated costs:
  // an un-optimised filter that would cost more is tested per row instead.
  bool CostAccumulated = false;
  int64_t AccumulatedCost = 0;
  // Conditions the first pass folded and left to the second: a fold reads
  // no row, so the second pass takes this one instead of folding again.
  // Owned here until taken; the placement frees what no pass took.
  std::vector<std::pair<const TExpToken*, TExpToken*>> FoldedAhead;

  // Found on the verified trees, kept while they stand.
  // Each WHERE condition's optimisation level on its table's cursor, as the
  // first pass estimated it; the second pass acts on the same verdict.
  std::vector<std::pair<const TExpToken*, uint8_t>> PlacementLevels;
  // Whether the levels above outlive the execution that found them (one
  // table: no join order changes what its cursor holds when they are found).
  bool KeepPlacementLevels = false;
  // The tables each WHERE condition reads (its reference set, and whether it
  // spans tables in a way placed part by part).
  struct References {
    const TExpToken* node;
    std::string set;
    bool complex;
  };
  std::vector<References> TableReferences;
  // The parameters' types at the last verification, when that verification
  // left every parameter's value as it was bound (a conversion it made, a
  // text coerced to a date, is made again by the next one).
  bool ParamsVerified = false;
  std::vector<ParamShape> VerifiedParams;

  // A join whose conditions read no parameter, no function and no
  // sub-query places them once (at preparation, or at the execution that
  // finds the last placement stale) and keeps what it placed: the join
  // order, the filters on the tables' cursors, the row filters and the
  // seeks. The placement reads nothing but the verified trees and the
  // tables, so while no table changed (each one's record count and change
  // counters as the placement saw them, read under the run's locks) it
  // would find the same again; an execution that wants a plan places anew,
  // to write it.
  struct PlacedTable {
    uint32_t records;
    uint32_t slots;
    int32_t data_changes;
    int32_t index_changes;
    bool operator==(const PlacedTable&) const = default;
  };
  bool PlacementKept = false;
  std::vector<PlacedTable> PlacedTables;

  // Starts an execution: what the last one placed goes.
  void BeginExecution() {
    JoinOrder.clear();
    ScanAnsweredBySeek = false;
    CostAccumulated = false;
    AccumulatedCost = 0;
    if (!KeepPlacementLevels) PlacementLevels.clear();
  }
  // The trees have been verified again: nothing found on them holds.
  void ForgetTrees() {
    PlacementLevels.clear();
    TableReferences.clear();
  }
  void Reset() {
    BeginExecution();
    ForgetTrees();
    PlacementKept = false;
    PlacedTables.clear();
    ParamsVerified = false;
    VerifiedParams.clear();
  }
};

}  // namespace kvdb

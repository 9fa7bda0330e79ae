// Helpers shared by the code that builds the join tree at preparation and
// the code that reorders it at execution.
#pragma once
#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "engine/sql/data_query.h"

namespace kvdb {

// The joins of every table, kept aside while a change to the tree is tried;
// the conditions are copies, so a failed attempt is undone whole.
struct JoinSnapshot {
  struct Entry {
    TSourceTable* source;
    TSourceTable* target;
    uint8_t type;
    TExpToken* condition;
  };
  std::vector<Entry> joins;
  std::vector<TSourceTable*> order;
  std::vector<uint16_t> levels;

  explicit JoinSnapshot(TDataQuery& q) {
    for (const auto& t : q.SourceTables) {
      order.push_back(t.get());
      levels.push_back(t->Level);
      for (const auto& j : t->Joins) joins.push_back({t.get(), j->Target, j->JoinType, CopyExpression(j->Condition)});
    }
  }
  ~JoinSnapshot() {
    for (Entry& e : joins) FreeExpression(e.condition);
  }
  void Restore(TDataQuery& q) { Rebuild(q, false); }
  // The same with copies of the conditions: the snapshot can be restored
  // again.
  void RestoreCopy(TDataQuery& q) { Rebuild(q, true); }

 private:
  void Rebuild(TDataQuery& q, bool copies) {
    for (const auto& t : q.SourceTables) t->ClearJoins();
    std::vector<std::unique_ptr<TSourceTable>> sorted;
    for (TSourceTable* t : order) {
      for (auto& p : q.SourceTables) {
        if (p.get() == t) sorted.push_back(std::move(p));
      }
    }
    q.SourceTables = std::move(sorted);
    for (size_t i = 0; i < order.size(); ++i) order[i]->Level = levels[i];
    for (Entry& e : joins) {
      TExpToken* condition = copies ? CopyExpression(e.condition) : e.condition;
      e.source->Joins.push_back(std::make_unique<TJoin>(e.source, e.target, condition, e.type));
      if (!copies) e.condition = nullptr;
    }
  }
};

// Tables in the order of the tree, parents before children (the root, when
// there is one, first); tables the tree does not reach keep their order at
// the end.
inline void OrderByTree(TDataQuery& q) {
  const size_t n = q.SourceTables.size();
  if (n < 2) return;
  // A cartesian join into a table that a typed join reaches is redundant:
  // only the typed one places the table in the tree.
  std::unordered_set<const TSourceTable*> targeted, typed;
  for (const auto& t : q.SourceTables) {
    for (const auto& j : t->Joins) {
      targeted.insert(j->Target);
      if (j->JoinType != jtCartesian) typed.insert(j->Target);
    }
  }
  TSourceTable* root = nullptr;
  for (const auto& t : q.SourceTables) {
    if (!targeted.count(t.get())) {
      root = t.get();
      break;
    }
  }
  if (!root) return;
  std::vector<TSourceTable*> order;
  std::unordered_set<const TSourceTable*> seen;
  std::function<void(TSourceTable*)> visit = [&](TSourceTable* t) {
    if (!seen.insert(t).second) return;
    order.push_back(t);
    for (const auto& j : t->Joins) {
      if (j->JoinType == jtCartesian && typed.count(j->Target)) continue;
      visit(j->Target);
    }
  };
  visit(root);
  for (const auto& t : q.SourceTables)
    if (!seen.count(t.get())) order.push_back(t.get());
  std::vector<std::unique_ptr<TSourceTable>> sorted;
  for (TSourceTable* t : order) {
    for (auto& p : q.SourceTables)
      if (p.get() == t) sorted.push_back(std::move(p));
  }
  q.SourceTables = std::move(sorted);
}

}  // namespace kvdb

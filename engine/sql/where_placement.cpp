// The join tree of a statement and the placement of its WHERE conditions.
//
// At preparation the FROM list, the JOIN ... ON clauses and the WHERE
// comparisons that link two tables become one tree of joins rooted at the
// driver. A comparison is turned into a join only when the tree stays one
// rooted tree that reaches every table once (and, for UPDATE and DELETE,
// keeps the changed table as its root); otherwise it stays a condition
// tested on each joined row.
//
// At every execution each WHERE condition is placed on the cursor of its
// table as a filter when an index answers it, or left to the per-row test.
// A condition's level is estimated once per execution and remembered, so
// the two placement passes can never both pass it by; an estimate that
// fails counts as un-optimised.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/core/engine_error.h"
#include "engine/cursor/condition_optimiser.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/expr/value.h"
#include "engine/expr/verifier.h"
#include "engine/sql/data_query.h"
#include "engine/sql/join_tree_internal.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/result_rows.h"

namespace kvdb {

namespace {

const char* LevelName(uint8_t level) {
  return level >= 2 ? "OPTIMIZED" : level == 1 ? "PARTIALLY-OPTIMIZED" : "UN-OPTIMIZED";
}

// The column that stands for an IN sub-query: nameless, its SubQuery the
// sub-query (every other node names the query it was parsed for there).
bool IsSubQueryHolder(const TExpToken* node) {
  return node && node->Kind == ekColumn && node->Name.empty() && node->SubQuery;
}

bool BothSidesReadColumns(const TExpToken* node) {
  return node->Kind == ekBinary && IsComparisonOp(node->Op) && node->Left && node->Right &&
         ReferencesColumn(node->Left) && ReferencesColumn(node->Right);
}

bool OneSideReadsColumns(const TExpToken* node) {
  return node->Kind == ekBinary && IsComparisonOp(node->Op) && node->Left && node->Right &&
         ReferencesColumn(node->Left) != ReferencesColumn(node->Right);
}

bool IsExtendedOrFunction(const TExpToken* node) { return node->Kind == ekExtended || node->Kind == ekFunction; }

std::vector<std::string> SplitSet(const std::string& set) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= set.size()) {
    size_t end = set.find(';', start);
    if (end == std::string::npos) end = set.size();
    if (end > start) names.push_back(set.substr(start, end - start));
    start = end + 1;
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string ua = a, ub = b;
    for (char& c : ua) c = char(UpperChar1252(uint8_t(c)));
    for (char& c : ub) c = char(UpperChar1252(uint8_t(c)));
    return ua < ub;
  });
  return names;
}

bool ContainsName(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names)
    if (SameNameText(n, name)) return true;
  return false;
}

// Detaches a subtree from its parent's links so it can be owned elsewhere.
void Detach(TExpToken* node) {
  if (node) node->Detach();
}

}  // namespace

// ---------------------------------------------------------------------------
// Table references

namespace {

// The source table of this query a column reads; nil for a column of
// another query (a constant as far as this query is concerned) or none.
TSourceTable* ColumnTable(TDataQuery& q, TExpToken* column) {
  if (!column || column->Kind != ekColumn || IsSubQueryHolder(column) || column->Name.empty()) return nullptr;
  if (column->Source) {
    for (const auto& t : q.SourceTables)
      if (t.get() == column->Source) return t.get();
    return nullptr;
  }
  int32_t field_no = 0;
  TSourceTable* t = q.FindColumnTable(column->TableName, column->Name, field_no, false);
  if (!t) return nullptr;
  column->Source = t;
  column->FieldNo = int16_t(field_no);
  column->TableName = t->CorrelationName;
  return t;
}

}  // namespace

bool TDataQuery::CombineTableReferences(const std::string& a, const std::string& b, std::string& set) {
  if (a.empty()) {
    set = b;
    return false;
  }
  if (b.empty()) {
    set = a;
    return false;
  }
  if (a.find(';') == std::string::npos && b.find(';') == std::string::npos) {
    if (SameNameText(a, b)) {
      set = a;
      return false;
    }
    set = a + ";" + b;
    return true;
  }
  const std::vector<std::string> la = SplitSet(a), lb = SplitSet(b);
  auto contains_all = [](const std::vector<std::string>& big, const std::vector<std::string>& small) {
    for (const auto& n : small)
      if (!ContainsName(big, n)) return false;
    return true;
  };
  if (contains_all(la, lb) && contains_all(lb, la)) {
    set = a;
    return false;
  }
  if (contains_all(la, lb)) {
    set = a;
    return false;
  }
  if (contains_all(lb, la)) {
    set = b;
    return false;
  }
  set.clear();
  return true;
}

bool TDataQuery::GetTableReferences(std::string& set, TExpToken* tree) {
  set.clear();
  if (!tree) return false;
  switch (tree->Kind) {
    case ekUnary: return GetTableReferences(set, tree->Left);
    case ekBinary:
    case ekPrefixCompare: {
      std::string l, r;
      const bool lc = GetTableReferences(l, tree->Left);
      const bool rc = GetTableReferences(r, tree->Right);
      if (lc || rc) {
        set.clear();
        return true;
      }
      const bool mixed = CombineTableReferences(l, r, set);
      if (IsComparisonOp(tree->Op) && ReferencesColumn(tree->Left) && ReferencesColumn(tree->Right)) return false;
      return mixed;
    }
    case ekExtended:
    case ekFunction: {
      if (tree->Op == opInSubQuery || tree->Op == opNotInSubQuery) return true;
      std::string first;
      for (TExpToken* a : tree->Arguments) {
        std::string as;
        if (GetTableReferences(as, a)) {
          set.clear();
          return true;
        }
        if (first.empty()) first = as;
        std::string combined;
        const bool mixed = CombineTableReferences(first.empty() ? set : first, as, combined);
        set = combined;
        if (mixed) return true;
      }
      return false;
    }
    case ekColumn: {
      TSourceTable* t = ColumnTable(*this, tree);
      if (t) set = t->CorrelationName;
      return false;
    }
    case ekConstant: set = tree->Source ? std::string() : std::string(); return false;
    default: return false;
  }
}

bool TDataQuery::HasJoinComparison(TExpToken* tree) {
  if (!tree) return false;
  if (tree->Kind == ekBinary && (tree->Op == opAnd || tree->Op == opOr))
    return HasJoinComparison(tree->Left) || HasJoinComparison(tree->Right);
  if (tree->Kind == ekUnary && tree->Op == opNot) return HasJoinComparison(tree->Left);
  if (BothSidesReadColumns(tree)) {
    std::string l, r, c;
    GetTableReferences(l, tree->Left);
    GetTableReferences(r, tree->Right);
    return CombineTableReferences(l, r, c);
  }
  return false;
}

void TDataQuery::AddWhereCondition(TExpToken* tree) {
  if (!tree) return;
  Detach(tree);
  AppendAndCondition(WhereCondition, tree);
  HasWhere = true;
}

void TDataQuery::AddScanCondition(TExpToken* tree) {
  if (!tree) return;
  Detach(tree);
  AppendAndCondition(Plan.ScanCondition, tree);
  Plan.HasScanCondition = true;
}

void TDataQuery::AddRowCondition(TExpToken* tree) {
  if (!tree) return;
  Detach(tree);
  AppendAndCondition(Plan.ResultCondition, tree);
  Plan.HasResultCondition = true;
}

// ---------------------------------------------------------------------------
// The join tree's shape

TSourceTable* TDataQuery::FindJoinSource(uint8_t join_type, const TSourceTable* table) const {
  for (const auto& t : SourceTables) {
    for (const auto& j : t->Joins) {
      if (j->JoinType == join_type && j->Target == table) return t.get();
    }
  }
  return nullptr;
}

TSourceTable* TDataQuery::FindJoinRoot(TSourceTable* table) const {
  std::unordered_set<const TSourceTable*> seen;
  while (table && seen.insert(table).second) {
    TSourceTable* up = FindJoinSource(jtInner, table);
    if (!up) up = FindJoinSource(jtLeftOuter, table);
    if (!up) up = FindJoinSource(jtRightOuter, table);
    if (!up) return table;
    table = up;
  }
  return table;
}

// Runs for every candidate of every join-order attempt, so it keeps no set of
// the tables seen: a walk up a tree with a cycle has met every table of it
// after as many steps as there are tables, and stops there.
bool TDataQuery::IsUnderJoin(uint8_t join_type, const TSourceTable* table) const {
  // Most statements have no join of the kind asked about: one look at the
  // joins answers without a walk up the tree.
  const bool any = std::any_of(SourceTables.begin(), SourceTables.end(), [&](const auto& t) {
    return std::any_of(t->Joins.begin(), t->Joins.end(), [&](const auto& j) { return j->JoinType == join_type; });
  });
  if (!any) return false;
  for (size_t steps = 0; table && steps <= SourceTables.size(); ++steps) {
    if (FindJoinSource(join_type, table)) return true;
    table = FindJoinSource(jtInner, table);
  }
  return false;
}

bool TDataQuery::IsOtherJoinTarget(const TJoin* join, const TSourceTable* table) const {
  for (const auto& t : SourceTables) {
    for (const auto& j : t->Joins) {
      if (j.get() != join && j->JoinType != jtCartesian && j->Target == table) return true;
    }
  }
  return false;
}

bool TDataQuery::JoinReaches(const TSourceTable* a, const TSourceTable* b) const {
  std::vector<const TSourceTable*> work{a};
  std::unordered_set<const TSourceTable*> seen{a};
  while (!work.empty()) {
    const TSourceTable* t = work.back();
    work.pop_back();
    for (const auto& j : t->Joins) {
      if (j->JoinType == jtCartesian) continue;
      if (j->Target == b) return true;
      if (seen.insert(j->Target).second) work.push_back(j->Target);
    }
  }
  return false;
}

bool TDataQuery::JoinTreeSound() const {
  const size_t n = SourceTables.size();
  if (n == 0) return true;
  std::unordered_map<const TSourceTable*, size_t> index;
  for (size_t i = 0; i < n; ++i) index[SourceTables[i].get()] = i;
  std::vector<int> typed_in(n, 0), cartesian_in(n, 0);
  std::vector<int> typed_parent(n, -1), cartesian_parent(n, -1);
  for (size_t i = 0; i < n; ++i) {
    for (const auto& j : SourceTables[i]->Joins) {
      auto it = index.find(j->Target);
      if (it == index.end()) return false;
      if (j->JoinType == jtCartesian) {
        ++cartesian_in[it->second];
        cartesian_parent[it->second] = int(i);
      } else {
        ++typed_in[it->second];
        typed_parent[it->second] = int(i);
      }
    }
  }
  // A cartesian join into a table that a typed join reaches is redundant.
  std::vector<int> parent(n, -1);
  int root = -1;
  for (size_t i = 0; i < n; ++i) {
    if (typed_in[i] > 1) return false;
    if (typed_in[i] == 1) {
      parent[i] = typed_parent[i];
    } else if (cartesian_in[i] > 1) {
      return false;
    } else if (cartesian_in[i] == 1) {
      parent[i] = cartesian_parent[i];
    } else {
      if (root >= 0) return false;
      root = int(i);
    }
  }
  if (root < 0) return false;
  if (Kind != skSelect) {
    // The changed table is the one written first; it must stay the driver.
    for (size_t i = 0; i < n; ++i) {
      if (SourceTables[i]->Position < SourceTables[size_t(root)]->Position) return false;
    }
  }
  std::vector<char> reached(n, 0);
  reached[size_t(root)] = 1;
  size_t count = 1;
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < n; ++i) {
      if (!reached[i] && parent[i] >= 0 && reached[size_t(parent[i])]) {
        reached[i] = 1;
        ++count;
        grew = true;
      }
    }
  }
  return count == n;
}

size_t TDataQuery::SourceIndex(const TSourceTable* table) const {
  for (size_t i = 0; i < SourceTables.size(); ++i)
    if (SourceTables[i].get() == table) return i;
  return SourceTables.size();
}

void TDataQuery::MoveSourceTable(TSourceTable* x, TSourceTable* p, bool several) {
  const size_t xi = SourceIndex(x), pi = SourceIndex(p);
  if (xi >= SourceTables.size() || pi >= SourceTables.size()) RaiseError("Internal error: join optimization error");
  if (!several) {
    std::swap(SourceTables[xi], SourceTables[pi]);
    return;
  }
  auto moved = std::move(SourceTables[xi]);
  SourceTables.erase(SourceTables.begin() + long(xi));
  const size_t at = SourceIndex(p);
  SourceTables.insert(SourceTables.begin() + long(at), std::move(moved));
}

namespace {

// Whether a comparison of the condition (or of the conditions below the
// target) reads `table` with the first column of one of its operands.
bool ReferencesTable(const TExpToken* node, const TSourceTable* table) {
  if (!node) return false;
  if (node->Kind == ekBinary && IsComparisonOp(node->Op)) {
    const TExpToken* l = FindFirstColumn(node->Left);
    const TExpToken* r = FindFirstColumn(node->Right);
    if ((l && l->Source == table) || (r && r->Source == table)) return true;
  }
  if (ReferencesTable(node->Left, table) || ReferencesTable(node->Right, table)) return true;
  for (const TExpToken* a : node->Arguments)
    if (ReferencesTable(a, table)) return true;
  return false;
}

bool SubtreeReferences(const TJoin& join, const TSourceTable* table) {
  if (ReferencesTable(join.Condition, table)) return true;
  for (const auto& j : join.Target->Joins)
    if (SubtreeReferences(*j, table)) return true;
  return false;
}

}  // namespace

void TDataQuery::RerootJoin(uint8_t join_type, TSourceTable* x, bool through_cartesian) {
  if (!x) return;
  // Rerooting walks up the tree; a tree has no more levels than tables.
  std::vector<TSourceTable*> path{x};
  for (size_t guard = 0; guard <= SourceTables.size(); ++guard) {
    TSourceTable* t = path.back();
    TSourceTable* p = FindJoinSource(join_type, t);
    if (!p && join_type == jtRightOuter) p = FindJoinSource(jtInner, t);
    if (!p && through_cartesian) p = FindJoinSource(jtCartesian, t);
    if (!p) break;
    if (std::find(path.begin(), path.end(), p) != path.end()) RaiseError("Internal error: join optimization error");
    path.push_back(p);
  }
  // From the top down: each parent in turn hands its join to its child.
  for (size_t k = path.size(); k-- > 1;) {
    TSourceTable* p = path[k];
    TSourceTable* c = path[k - 1];
    auto it = std::find_if(p->Joins.begin(), p->Joins.end(), [&](const auto& j) { return j->Target == c; });
    if (it == p->Joins.end()) RaiseError("Internal error: join optimization error");
    const bool several = p->Joins.size() > 1;
    std::unique_ptr<TJoin> join = std::move(*it);
    p->Joins.erase(it);
    if (join->Target->Inbound == join.get()) join->Target->Inbound = nullptr;
    join->DropFilter();
    join->Source = c;
    join->Target = p;
    if (join->Condition) {
      // Every comparison's sides change places: the outer side stays left.
      std::vector<TExpToken*> work{join->Condition};
      while (!work.empty()) {
        TExpToken* n = work.back();
        work.pop_back();
        if (n->Kind == ekBinary && IsComparisonOp(n->Op)) {
          ReverseComparison(n);
          continue;
        }
        if (n->Left) work.push_back(n->Left);
        if (n->Right) work.push_back(n->Right);
      }
    }
    if (join->JoinType == jtRightOuter) join->JoinType = jtLeftOuter;
    size_t at = 0;
    for (size_t i = 0; i < c->Joins.size(); ++i) {
      if (SubtreeReferences(*join, c->Joins[i]->Target) || ReferencesTable(join->Condition, c->Joins[i]->Target))
        at = i + 1;
    }
    c->Joins.insert(c->Joins.begin() + long(at), std::move(join));
    MoveSourceTable(c, p, several);
  }
  OrderByTree(*this);
}

void TDataQuery::NumberSourceTables() {
  for (size_t i = 0; i < SourceTables.size(); ++i) SourceTables[i]->Level = uint16_t(i + 1);
}

void TDataQuery::SortSourceTables() {
  std::stable_sort(SourceTables.begin(), SourceTables.end(),
                   [](const auto& a, const auto& b) { return a->Level < b->Level; });
  // The driver first, each table after the one it is joined from.
  OrderByTree(*this);
}

// ---------------------------------------------------------------------------
// Building the tree

void TDataQuery::ChainSourceTables() {
  for (size_t i = 0; i + 1 < SourceTables.size(); ++i) {
    SourceTables[i]->AddJoin(jtCartesian, nullptr, SourceTables[i + 1].get());
  }
}

bool TDataQuery::UnderOuterJoin(const TSourceTable* table) const {
  std::unordered_set<const TSourceTable*> seen;
  while (table && seen.insert(table).second) {
    const TSourceTable* up = nullptr;
    for (const auto& t : SourceTables) {
      for (const auto& j : t->Joins) {
        if (j->Target != table) continue;
        if (j->JoinType == jtLeftOuter || j->JoinType == jtRightOuter) return true;
        // A typed join places the table; a cartesian one only when no typed one does.
        if (!up || j->JoinType != jtCartesian) up = t.get();
      }
    }
    table = up;
  }
  return false;
}

void TDataQuery::LiftCartesianJoins() {
  TSourceTable* root = nullptr;
  for (const auto& t : SourceTables) {
    bool targeted = false;
    for (const auto& s : SourceTables)
      for (const auto& j : s->Joins) targeted |= j->Target == t.get();
    if (!targeted) {
      root = t.get();
      break;
    }
  }
  if (!root) return;
  for (const auto& t : SourceTables) {
    if (t.get() == root || !UnderOuterJoin(t.get())) continue;
    for (size_t k = 0; k < t->Joins.size();) {
      TJoin* j = t->Joins[k].get();
      // Only a cartesian join that alone places its target is moved; one that
      // a typed join makes redundant goes with the redundant joins.
      if (j->JoinType != jtCartesian || IsOtherJoinTarget(j, j->Target)) {
        ++k;
        continue;
      }
      std::unique_ptr<TJoin> moved = std::move(t->Joins[k]);
      t->Joins.erase(t->Joins.begin() + long(k));
      moved->Source = root;
      root->Joins.push_back(std::move(moved));
    }
  }
}

TSourceTable* TDataQuery::FindJoinOwner(TExpToken* tree, TSourceTable* target) {
  if (!tree) return nullptr;
  if (tree->Kind == ekUnary && tree->Op == opNot) return FindJoinOwner(tree->Left, target);
  if (tree->Kind == ekBinary && (tree->Op == opAnd || tree->Op == opOr)) {
    TSourceTable* l = FindJoinOwner(tree->Left, target);
    TSourceTable* r = FindJoinOwner(tree->Right, target);
    if (l && r) return l->Level > r->Level ? l : r;
    return l ? l : r;
  }
  if (BothSidesReadColumns(tree)) {
    TSourceTable* l = ColumnTable(*this, FindFirstColumn(tree->Left));
    TSourceTable* r = ColumnTable(*this, FindFirstColumn(tree->Right));
    if (l && l != target) return l;
    if (r && r != target) {
      if (l == target) ReverseComparison(tree);
      return r;
    }
    return nullptr;
  }
  if (IsExtendedOrFunction(tree) && !tree->Arguments.empty() && ReferencesColumn(tree->Arguments[0])) {
    for (TExpToken* a : tree->Arguments) {
      if (!a || !ReferencesColumn(a)) continue;
      TSourceTable* t = ColumnTable(*this, FindFirstColumn(a));
      if (t && t != target) return t;
    }
  }
  return nullptr;
}

bool TDataQuery::ColumnsVisibleAt(const TExpToken* tree, uint16_t level) const {
  if (!tree) return true;
  if (tree->Kind == ekColumn && !IsSubQueryHolder(tree)) {
    TSourceTable* t = ColumnTable(const_cast<TDataQuery&>(*this), const_cast<TExpToken*>(tree));
    if (!t) {
      // A column of the query around a sub-query is a value here.
      return tree->Source != nullptr;
    }
    return t->Level <= level;
  }
  if (!ColumnsVisibleAt(tree->Left, level) || !ColumnsVisibleAt(tree->Right, level)) return false;
  for (const TExpToken* a : tree->Arguments)
    if (!ColumnsVisibleAt(a, level)) return false;
  return true;
}

void TDataQuery::AddJoinExpressions() {
  for (const auto& e : JoinExpressions) {
    TSourceTable* t = e->Table;
    TExpToken* x = e->Expression;
    if (!t || !x) continue;
    TSourceTable* s = FindJoinOwner(x, t);
    if (!s) Verifier().RaiseErrorAtNode(*x, "JOIN clause expression for table " + t->CorrelationName + " is invalid");
    if (s->Level >= t->Level || !ColumnsVisibleAt(x, t->Level)) {
      Verifier().RaiseErrorAtNode(
          *x, "Table correlation name " + s->CorrelationName + " in JOIN clause " + "expression is invalid");
    }
    s->AddJoin(e->JoinType, e->TakeExpression(), t);
    Joined = true;
  }
}

void TDataQuery::ReverseRightJoins() {
  for (size_t guard = 0; guard <= SourceTables.size() * SourceTables.size() + 1; ++guard) {
    TSourceTable* t = nullptr;
    for (const auto& s : SourceTables) {
      if (IsUnderJoin(jtRightOuter, s.get())) {
        t = s.get();
        break;
      }
    }
    if (!t) return;
    // Climb to the table that is itself the right outer join's target.
    while (!FindJoinSource(jtRightOuter, t)) {
      TSourceTable* up = FindJoinSource(jtInner, t);
      if (!up) break;
      t = up;
    }
    if (Kind != skSelect && FindJoinRoot(t) == FirstSourceTable()) {
      Verifier().RaiseErrorAt(t->Line, t->Column,
                              t->TableName + " table cannot be the " + "target of a RIGHT OUTER JOIN");
    }
    RerootJoin(jtRightOuter, t);
    NumberSourceTables();
  }
}

int TDataQuery::AttachJoinComparison(TExpToken* node, TSourceTable* t1, TSourceTable* t2) {
  if (node->Right && node->Right->Kind != ekConstant && ContainsConstant(node->Right)) return 1;
  Detach(node);
  t1->AddJoin(jtInner, node, t2);
  Joined = true;
  return 2;
}

int TDataQuery::ExtractNode(TExpToken* node) {
  std::string set;
  if (node->Kind == ekUnary && node->Op == opNot) {
    if (GetTableReferences(set, node) || HasJoinComparison(node->Left)) return 1;
    return 0;
  }
  if (node->Kind == ekBinary && node->Op == opOr) {
    if (GetTableReferences(set, node) || HasJoinComparison(node->Left) || HasJoinComparison(node->Right)) return 1;
    return 0;
  }
  if (node->Kind == ekBinary && node->Op == opAnd) return -1;  // walked by the caller
  if (BothSidesReadColumns(node)) {
    if (GetTableReferences(set, node)) return 1;
    std::string l, r;
    GetTableReferences(l, node->Left);
    GetTableReferences(r, node->Right);
    if (l.empty() || r.empty() || !CombineTableReferences(l, r, set)) return 0;
    TSourceTable* t1 = FindSourceTable(l);
    TSourceTable* t2 = FindSourceTable(r);
    if (!t1 || !t2)
      Verifier().RaiseErrorAtNode(*node, "Internal error: cannot validate table correlation names involved in join");
    // A comparison with a table that an outer join may fill with NULLs
    // tests the joined row as it finally stands; as a join it would move
    // the table below the outer join and change what the outer join keeps.
    if (UnderOuterJoin(t1) || UnderOuterJoin(t2)) return 1;
    if (t1->Level > t2->Level) {
      ReverseComparison(node);
      std::swap(t1, t2);
    }
    // The change is tried on the tree and undone when the tree would no
    // longer be one rooted tree over every table.
    JoinSnapshot before(*this);
    ExpressionPtr kept(CopyExpression(node));
    int outcome;
    if (t1->HasJoin(jtInner, t2)) {
      outcome = AttachJoinComparison(node, t1, t2);
    } else if (t1->HasJoin(jtLeftOuter, t2) || t2->HasJoin(jtLeftOuter, t1)) {
      return 1;
    } else if (t2->HasJoin(jtInner, t1)) {
      ReverseComparison(node);
      outcome = AttachJoinComparison(node, t2, t1);
    } else if (IsInnerJoinTarget(t2)) {
      if (JoinReaches(t1, t2) || IsInnerJoinTarget(t1)) return 1;
      if (Kind == skSelect || t1 != FirstSourceTable()) {
        ReverseComparison(node);
        std::swap(t1, t2);
        t2->Level = uint16_t(t1->Level + 1);
        t2->PropagateLevels();
        outcome = AttachJoinComparison(node, t1, t2);
      } else {
        // The changed table stays the driver: the other part of the tree is
        // turned to hang from t2, which is then joined to the driver.
        RerootJoin(jtInner, t2, false);
        outcome = AttachJoinComparison(node, t1, t2);
      }
    } else {
      outcome = AttachJoinComparison(node, t1, t2);
    }
    if (outcome == 2 && !JoinTreeSound()) {
      // The node now belongs to a join that the restore frees; the copy goes
      // to the per-row test in its place.
      before.Restore(*this);
      AddScanCondition(kept.release());
      return 3;
    }
    return outcome;
  }
  if (OneSideReadsColumns(node)) {
    if (!ReferencesColumn(node->Left)) ReverseComparison(node);
    return GetTableReferences(set, node) ? 1 : 0;
  }
  if (IsExtendedOrFunction(node)) return GetTableReferences(set, node) ? 1 : 0;
  return 0;
}

namespace {

// Walks an AND tree; `decide` answers each other node: 0 keep, 1 move (the
// callback has not taken it yet), 2 or 3 taken already. Returns what stays.
TExpToken* WalkAndTree(TExpToken* node, const std::function<int(TExpToken*)>& decide,
                       const std::function<void(TExpToken*)>& move) {
  if (!node) return nullptr;
  int d = decide(node);
  if (d == -1) {
    TExpToken* l = WalkAndTree(node->Left, decide, move);
    TExpToken* r = WalkAndTree(node->Right, decide, move);
    node->Left = node->Right = nullptr;
    if (l && r) {
      node->SetLeft(l);
      node->SetRight(r);
      return node;
    }
    FreeExpression(node);
    TExpToken* kept = l ? l : r;
    Detach(kept);
    return kept;
  }
  if (d == 0) return node;
  if (d == 1) move(node);
  return nullptr;
}

}  // namespace

bool TDataQuery::JoinCandidateTables(TExpToken* node, TSourceTable*& a, TSourceTable*& b) {
  if (!BothSidesReadColumns(node)) return false;
  std::string set, l, r;
  if (GetTableReferences(set, node)) return false;
  GetTableReferences(l, node->Left);
  GetTableReferences(r, node->Right);
  if (l.empty() || r.empty() || !CombineTableReferences(l, r, set)) return false;
  a = FindSourceTable(l);
  b = FindSourceTable(r);
  return a && b && !UnderOuterJoin(a) && !UnderOuterJoin(b);
}

std::vector<const TSourceTable*> TDataQuery::TablesReachedFromDriver() const {
  std::vector<const TSourceTable*> reached;
  if (SourceTables.empty()) return reached;
  reached.push_back(FindJoinRoot(SourceTables.front().get()));
  for (size_t k = 0; k < reached.size(); ++k) {
    for (const auto& j : reached[k]->Joins) {
      if (j->JoinType != jtCartesian && std::find(reached.begin(), reached.end(), j->Target) == reached.end())
        reached.push_back(j->Target);
    }
  }
  return reached;
}

void TDataQuery::ExtractJoinConditions() {
  if (!WhereCondition) return;
  // The comparisons are taken in the order written, except that one between
  // two tables the driver's part of the tree does not reach yet waits until
  // it does reach one of them. Taken as written, the links of a long chain
  // would each start a part of the tree of their own, and parts rooted
  // apart cannot always be joined later: their tables would be walked
  // against each other whole, row by row, with the comparison tested on
  // every combination.
  std::vector<const TSourceTable*> reached = TablesReachedFromDriver();
  std::unordered_set<const TExpToken*> waiting;
  auto reaches = [&](const TSourceTable* t) { return std::find(reached.begin(), reached.end(), t) != reached.end(); };
  auto extract = [&](TExpToken* n) {
    const int outcome = ExtractNode(n);
    if (outcome == 2 && SourceTables.size() > 2) reached = TablesReachedFromDriver();
    return outcome;
  };
  auto walk = [&](const std::function<int(TExpToken*)>& decide) {
    TExpToken* tree = WhereCondition;
    WhereCondition = nullptr;
    WhereCondition = WalkAndTree(tree, decide, [this](TExpToken* n) { AddScanCondition(n); });
    Detach(WhereCondition);
  };
  walk([&](TExpToken* n) {
    TSourceTable *a = nullptr, *b = nullptr;
    if (SourceTables.size() > 2 && JoinCandidateTables(n, a, b) && !reaches(a) && !reaches(b)) {
      waiting.insert(n);
      return 0;
    }
    return extract(n);
  });
  // Each round takes the waiting comparisons that now reach the tree; those
  // that never do are taken as written at the end.
  for (bool last = false; !waiting.empty();) {
    const size_t before = waiting.size();
    walk([&](TExpToken* n) {
      if (n->Kind == ekBinary && n->Op == opAnd) return -1;
      if (!waiting.count(n)) return 0;
      TSourceTable *a = nullptr, *b = nullptr;
      if (!last && JoinCandidateTables(n, a, b) && !reaches(a) && !reaches(b)) return 0;
      waiting.erase(n);
      return extract(n);
    });
    if (last) break;
    last = waiting.size() == before;
  }
  HasWhere = WhereCondition != nullptr;
}

void TDataQuery::RemoveRedundantJoins() {
  for (const auto& t : SourceTables) {
    for (size_t k = t->Joins.size(); k-- > 0;) {
      TJoin* j = t->Joins[k].get();
      if (IsOtherJoinTarget(j, j->Target)) {
        if (j->JoinType == jtCartesian) {
          t->Joins.erase(t->Joins.begin() + long(k));
          continue;
        }
        const std::string m = "Table correlation name " + j->Target->CorrelationName + " is the target of multiple " +
                              "join conditions in the WHERE or JOIN clause";
        if (j->Condition) Verifier().RaiseErrorAtNode(*j->Condition, m);
        Verifier().RaiseErrorAt(j->Target->Line, j->Target->Column, m);
      }
      if (j->JoinType == jtCartesian && j->Target->Level == 1) t->Joins.erase(t->Joins.begin() + long(k));
    }
  }
}

int TDataQuery::SplitNode(TJoin& join, TExpToken* node, bool under_or) {
  std::string set;
  const bool to_where = join.JoinType == jtInner && !under_or;
  auto complex = [&](TExpToken* n) { return GetTableReferences(set, n); };
  if (node->Kind == ekUnary && node->Op == opNot) {
    if (complex(node)) return 1;
    if (to_where && !HasJoinComparison(node->Left)) return 2;
    return 0;
  }
  if (node->Kind == ekBinary && (node->Op == opAnd || node->Op == opOr)) {
    if (node->Op == opOr && complex(node)) return 1;
    if (to_where && !HasJoinComparison(node->Left) && !HasJoinComparison(node->Right)) return 2;
    return node->Op == opAnd ? -1 : 0;
  }
  if (BothSidesReadColumns(node)) return complex(node) ? 1 : 0;
  if (OneSideReadsColumns(node)) {
    if (!ReferencesColumn(node->Left)) ReverseComparison(node);
    if (complex(node)) return 1;
    return to_where ? 2 : 0;
  }
  if (IsExtendedOrFunction(node)) {
    if (complex(node)) return 1;
    return to_where ? 2 : 0;
  }
  return 0;
}

void TDataQuery::SplitJoinCondition(TJoin& join) {
  if (!join.Condition) return;
  TExpToken* tree = join.Condition;
  join.Condition = nullptr;
  TSourceTable* target = join.Target;
  std::function<TExpToken*(TExpToken*)> walk = [&](TExpToken* node) -> TExpToken* {
    if (!node) return nullptr;
    const int d = SplitNode(join, node, false);
    if (d == -1) {
      TExpToken* l = walk(node->Left);
      TExpToken* r = walk(node->Right);
      node->Left = node->Right = nullptr;
      if (l && r) {
        node->SetLeft(l);
        node->SetRight(r);
        return node;
      }
      FreeExpression(node);
      TExpToken* kept = l ? l : r;
      Detach(kept);
      return kept;
    }
    if (d == 1) {
      Detach(node);
      AppendAndCondition(target->Condition, node);
      return nullptr;
    }
    if (d == 2) {
      AddWhereCondition(node);
      return nullptr;
    }
    return node;
  };
  join.Condition = walk(tree);
  Detach(join.Condition);
}

void TDataQuery::SplitJoinConditions() {
  std::vector<TJoin*> joins;
  for (const auto& t : SourceTables)
    for (const auto& j : t->Joins) joins.push_back(j.get());
  for (TJoin* j : joins) SplitJoinCondition(*j);
}

// ---------------------------------------------------------------------------
// Every execution

void TDataQuery::ExplainTablesInvolved() {
  const bool plan = WantPlan();
  if (plan) {
    AddPlanLine("Tables Involved");
    AddPlanLine("---------------");
    AddPlanLine("");
  }
  // A canned SELECT of one table needs none of its counts before the walk,
  // and every read of the walk takes in what another session changed (the
  // walk holds the table's read lock, which checks first): the lock and
  // check of a refresh would be one more per execution for nothing. Join
  // ordering, live results, answers from the record count, data changes and
  // the plan read the counts, so they refresh.
  const bool refresh = plan || Kind != skSelect || ResultLive || Plan.AggregateFromIndex || SourceTables.size() != 1;
  for (const auto& t : SourceTables) {
    if (!t->Cursor) continue;
    if (refresh) t->Cursor->Refresh();
    if (plan) {
      AddPlanLine(t->TableName + " (" + t->CorrelationName + ") table opened " +
                  (t->Exclusive ? "exclusive" : "shared") + ", has " +
                  std::to_string(t->Cursor->GetTotalRecordCount()) + " rows");
    }
  }
  if (plan) AddPlanLine("");
}

void TDataQuery::RefreshIdentityTables() {
  for (const auto& t : IdentityTables) {
    if (!t->Cursor) RaiseError("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
    t->Cursor->Refresh();
  }
}

void TDataQuery::ExplainWhereHeader() {
  if (!WantPlan()) return;
  AddPlanLine("WHERE Clause Execution");
  AddPlanLine("----------------------");
  AddPlanLine("");
  if (ContainsTextSearch(WhereCondition)) {
    AddPlanLine(
        "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for any I/O costs");
    AddPlanLine("");
  }
  if (ContainsNotOperator(WhereCondition)) {
    AddPlanLine(
        "NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due to the need for "
        "an additional record scan to remove deleted records");
    AddPlanLine("");
  }
}

void TDataQuery::DropFilters() {
  for (const auto& t : SourceTables) {
    for (const auto& j : t->Joins) {
      j->DropFilter();
      j->TargetConditionExplained = false;
    }
  }
  for (const auto& t : SourceTables) {
    if (t->SeekRange) {
      t->SeekRange = false;
      t->SeekRanges.clear();
      t->SeekKeys.clear();
      t->SeekKeyLength = 0;
      if (t->Cursor) t->Cursor->SelectIndex(t->SeekSavedIndex);
    }
    // Without filters there is nothing to drop, and the cursor need not
    // count and position itself again.
    if (t->Cursor && t->Cursor->FilterCount() > 0) t->Cursor->DropFilter(nullptr);
    t->NarrowedField = 0;
    t->ClearRowFilters();
    t->EmptyShown = false;
    t->AtEnd = false;
    t->AtBeginning = false;
  }
  Plan.ScanFilter = nullptr;
}

void TDataQuery::PlaceWhere(uint8_t pass) {
  if (!WhereCondition) return;
  PlaceConditions(pass, WhereCondition);
}

void TDataQuery::PlaceConditions(uint8_t pass, TExpToken* node) {
  if (!node) return;
  // The tables a condition reads follow from the verified tree alone: found
  // once, and again only after the tree is verified again.
  const TQueryPlan::References* found = nullptr;
  for (const TQueryPlan::References& r : Plan.TableReferences) {
    if (r.node == node) {
      found = &r;
      break;
    }
  }
  if (!found) {
    std::string tables;
    const bool spans = GetTableReferences(tables, node);
    Plan.TableReferences.push_back({node, std::move(tables), spans});
    found = &Plan.TableReferences.back();
  }
  const std::string& set = found->set;
  const bool complex = found->complex;
  if (complex) {
    if (IsExtendedOrFunction(node)) RaiseError("Internal error: table filter error");
    // An AND over conditions of different tables: each placed on its own.
    PlaceConditions(pass, node->Left);
    PlaceConditions(pass, node->Right);
    return;
  }
  if (set.find(';') != std::string::npos && node->Kind == ekBinary && node->Op == opAnd) {
    PlaceConditions(pass, node->Left);
    PlaceConditions(pass, node->Right);
    return;
  }
  TSourceTable* table = FindSourceTable(set);
  if (!table) {
    RaiseError("Internal error: table correlation name " + set + " referenced in WHERE clause is " +
               "not defined in the FROM clause");
  }
  PlaceCondition(pass, node, *table);
}

void TDataQuery::ExplainPlacedFilter(const TExpToken* node, TSourceTable& table, const TFilter& filter) {
  if (!WantPlan()) return;
  const TExpToken* f = filter.Expression;
  AddPlanLine("The expression:");
  AddPlanLine("");
  AddPlanLine(ExpressionToText(node));
  AddPlanLine("");
  AddPlanLine(std::string(filter.Rewritten ? "has been rewritten and is " : "is ") + LevelName(filter.Level) +
              ", covers " + std::to_string(f ? f->EstimatedRows : 0) + " rows or index keys, costs " +
              std::to_string(f ? f->EstimatedCost : 0) + " bytes, and will be applied " + "to the " + table.TableName +
              " table (" + table.CorrelationName + ") before any joins");
  AddPlanLine("");
}

void TDataQuery::ExplainPerRow(const TExpToken* node, TSourceTable& table, uint8_t level) {
  if (!WantPlan()) return;
  AddPlanLine("The expression:");
  AddPlanLine("");
  AddPlanLine(ExpressionToText(node));
  AddPlanLine("");
  AddPlanLine(std::string("is ") + LevelName(level) + " and will be applied to each candidate row in the " +
              table.TableName + " table (" + table.CorrelationName + ") as the result set is generated");
  AddPlanLine("");
}

void TDataQuery::ExplainOuterJoin(const TExpToken* node, TSourceTable& table) {
  if (!WantPlan()) return;
  AddPlanLine("The expression:");
  AddPlanLine("");
  AddPlanLine(ExpressionToText(node));
  AddPlanLine("");
  AddPlanLine("will be applied to each candidate row in the result set as the result set is generated due to the " +
              table.TableName + " table (" + table.CorrelationName + ") being the target of an OUTER join");
  AddPlanLine("");
}

namespace {

// Whether the walk reaches the table from the driver through inner and
// cartesian joins only: a row it refuses there removes exactly the joined
// rows that the condition refuses at the end of the row. Below an outer join
// it would bring the outer join's NULL row instead.
bool ReachedThroughInnerJoins(const TDataQuery& q, const TSourceTable& table) {
  const TSourceTable* t = &table;
  for (size_t steps = 0; steps <= q.SourceTables.size(); ++steps) {
    const TJoin* inbound = nullptr;
    for (const auto& s : q.SourceTables)
      for (const auto& j : s->Joins)
        if (j->Target == t) inbound = j.get();
    if (!inbound) return true;
    if (inbound->JoinType != jtInner && inbound->JoinType != jtCartesian) return false;
    t = inbound->Source;
  }
  return false;  // a cycle is no tree to place anything in
}

FoldSettings PlacementFold(TDataQuery& q, TSourceColumns& columns) {
  FoldSettings fold;
  fold.owner = &q;
  fold.columns = &columns;
  fold.no_partial_compare = true;
  fold.locale = uint32_t(q.LocaleId);
  return fold;
}

}  // namespace

// Whether the rows of a walk of `table` may come in any order without the
// result changing: one table, nothing that keeps the first rows walked (TOP,
// a row limit) or the first of equal rows (DISTINCT, grouping), and a result
// ordered by the driver's whole primary key or by the driver's record IDs.
bool TDataQuery::WalkOrderIsFree(const TSourceTable& table) const {
  if (Distinct || HasGroupBy || HasOrderBy || TopCount != -1 || MaxRowCount >= 0 || !SetOperands.empty() ||
      SourceTables.size() != 1 || SourceTables[0].get() != &table || !ResultCursor || !ResultCursor->GetTable() ||
      !table.Cursor || !table.Cursor->GetTable())
    return false;
  const IndexDescriptor& result_key = ResultCursor->GetTable()->GetIndexDescriptor(0);
  if (result_key.field_count == 1 && result_key.fields[0] == kRecordIdFieldNumber) return true;
  const IndexDescriptor& key = table.Cursor->GetTable()->GetIndexDescriptor(0);
  if (!key.IsDefined() || !key.unique || key.field_count == 0) return false;
  for (uint32_t i = 0; i < key.field_count && i < kMaxIndexFields; ++i) {
    const bool shown = std::any_of(ResultFields.begin(), ResultFields.end(), [&](const auto& r) {
      return !r->IsExpression && r->Aggregate == agNone && r->SourceTable == &table &&
             r->SourceFieldNumber == key.fields[i];
    });
    if (!shown) return false;
  }
  return true;
}

// A canned SELECT of one table whose condition compares a column with
// constants (a comparison, BETWEEN, an IN list or an IN sub-query): where key
// ranges of an index whose first field is that column hold every row that
// can pass, the walk seeks through those ranges, so its cost follows the
// rows found, not the table's size. Only where the walk then still delivers
// its rows in an order the result does not show.
bool TDataQuery::PlaceIndexRange(const TExpToken* condition, TSourceTable& table, bool* exact) {
  if (exact) *exact = false;
  if (!condition || WantPlan() || Kind != skSelect || ResultLive || Plan.AggregateFromIndex || Joined ||
      SourceTables.size() != 1 || table.SeekRange || !table.Cursor || condition->IgnoreCase)
    return false;
  TDataCursor& cursor = *table.Cursor;
  if (cursor.IsRemote() || !cursor.GetTable() || cursor.RangeActive() || cursor.FiltersActive() || cursor.HasKeyList())
    return false;
  const TExpToken* column = condition->Kind == ekBinary ? condition->Left : condition->GetArgument(0);
  if (!column || column->Kind != ekColumn || column->FieldNo <= 0 || column->Source != &table) return false;
  ConditionOptimiser optimiser(cursor);
  const ChosenIndex index = optimiser.ChooseIndex(column->FieldNo, false, false);
  if (!index.Found() ||
      !ConditionOptimiser::OpFitsIndex(index, condition->Op == opInSubQuery ? uint8_t(opEqual) : condition->Op))
    return false;
  auto fits = [&](const TExpToken* value) {
    return value && value->Kind == ekConstant && !value->IsNull && value->DataType != dtNull &&
           ConditionOptimiser::ValueFitsIndex(index, value);
  };
  // More keys to seek than one in two records: the whole walk costs less.
  const int64_t most = std::max<int64_t>(int64_t(cursor.GetTotalRecordCount()) / 2, 16);
  std::vector<KeyRange> ranges;
  bool seek_exact = false;
  // A whole-number key field holds its value exactly, and a constant of the
  // column's and the key's own type is encoded without a conversion: ranges
  // whose bounds are all inclusive then hold exactly the rows that pass.
  const IndexKeyField& key_field = index.keys->Setup().fields[0];
  const bool whole_key = key_field.data_type == dtSmallInt || key_field.data_type == dtInteger ||
                         key_field.data_type == dtWord || key_field.data_type == dtLargeInt;
  const bool whole_column =
      whole_key && key_field.number != kRecordHashFieldNumber && column->DataType == key_field.data_type;
  auto whole_constant = [&](const TExpToken* value) { return whole_column && value->DataType == key_field.data_type; };
  bool constants_exact = false;
  if (condition->Kind == ekBinary && IsComparisonOp(condition->Op)) {
    if (!fits(condition->Right)) return false;
    optimiser.ComparisonRanges(index, condition->Op, 0, condition->Right, ranges);
    constants_exact = whole_constant(condition->Right);
  } else if (condition->Kind == ekExtended && condition->Op == opBetween && condition->ArgumentCount() >= 3) {
    if (!fits(condition->GetArgument(1)) || !fits(condition->GetArgument(2))) return false;
    optimiser.BetweenRanges(index, condition->Op, condition->GetArgument(1), condition->GetArgument(2), ranges);
    constants_exact = whole_constant(condition->GetArgument(1)) && whole_constant(condition->GetArgument(2));
  } else if (condition->Kind == ekExtended && condition->Op == opIn && condition->ArgumentCount() >= 2) {
    if (int64_t(condition->ArgumentCount()) - 1 > most) return false;
    constants_exact = true;
    for (size_t i = 1; i < condition->ArgumentCount(); ++i) {
      if (!fits(condition->GetArgument(i))) return false;
      optimiser.ComparisonRanges(index, opEqual, 0, condition->GetArgument(i), ranges);
      if (!whole_constant(condition->GetArgument(i))) constants_exact = false;
    }
  } else if (condition->Kind == ekExtended && condition->Op == opInSubQuery && condition->ArgumentCount() >= 2) {
    const TExpToken* holder = condition->GetArgument(1);
    auto* sub = holder ? dynamic_cast<TDataQuery*>(holder->SubQuery) : nullptr;
    if (sub && sub->ValuesDeferred) {
      sub->ValuesDeferred = false;
      bool aborted = false;
      if (condition == Plan.ScanCondition && GatherKeyBlock(*sub, index, most, table, aborted)) {
        if (exact) *exact = true;
        return true;
      }
      TDataCursor* ignored = nullptr;
      if (aborted || !sub->Execute(ignored)) {
        SubQueryAborted = true;
        return false;
      }
    }
    // The sub-query ran before this statement; its result holds the values.
    if (!sub || !sub->Executed || !sub->ResultCursor || sub->ResultCursor->IsRemote()) return false;
    TDataCursor& values = *sub->ResultCursor;
    if (int64_t(values.GetRecordCount()) > most) return false;
    ranges.reserve(size_t(values.GetRecordCount()));
    bool values_exact = whole_key && key_field.number != kRecordHashFieldNumber;
    int32_t field = 1;
    if (sub->ResultLive && !sub->ResultFields.empty()) field = int16_t(sub->ResultFields.front()->SourceFieldNumber);
    std::vector<uint8_t> record = values.CreateRecordBuffer();
    TExpToken value;
    bool usable = true;
    // Values all of a whole-number key's own type: their keys are gathered in
    // one block, put in key order and made distinct there, and each distinct
    // key becomes its range, already in the walk's order. A value of another
    // type takes the general way below.
    if (values_exact) {
      const uint16_t kl = index.keys->KeyLength();
      std::vector<uint8_t> block;
      block.reserve(size_t(values.GetRecordCount()) * kl);
      std::vector<uint8_t> key;
      bool direct = true;
      // A stored value of the key field's own type and size is encoded
      // straight from the record.
      const FieldDescriptor* stored = values.GetTableFieldDescriptor(field);
      if (!stored || stored->number < 0 || key_field.number < 0 || stored->data_type != key_field.data_type ||
          stored->sub_type != key_field.sub_type || stored->physical_size != key_field.physical_size ||
          uint64_t(stored->offset) + 1 + stored->physical_size > values.GetRecordSize())
        stored = nullptr;
      values.SetToBegin();
      while (values.GetNextRecord(record.data()) == 0) {
        if (TDataCursor::GetRecordStatus(record.data()) != kRecordActive) continue;
        if (stored) {
          // A NULL among the values: see below.
          if (record[stored->offset] == 0) {
            usable = false;
            break;
          }
          block.resize(block.size() + kl);
          optimiser.EqualityLowKeyOfStored(index, record.data() + stored->offset + 1, block.data() + block.size() - kl);
          continue;
        }
        ReadTableField(values, field, record.data(), value);
        value.Kind = ekConstant;
        if (!fits(&value)) {
          usable = false;
          break;
        }
        if (value.DataType != key_field.data_type) {
          direct = false;
          break;
        }
        optimiser.EqualityLowKey(index, &value, key);
        if (key.size() != kl) return false;
        block.insert(block.end(), key.begin(), key.end());
      }
      if (!usable) return false;
      if (direct) {
        if (!PlaceKeyBlock(index, block, most, table)) return false;
        if (exact) *exact = true;
        return true;
      }
    }
    values.SetToBegin();
    while (usable && values.GetNextRecord(record.data()) == 0) {
      if (TDataCursor::GetRecordStatus(record.data()) != kRecordActive) continue;
      ReadTableField(values, field, record.data(), value);
      value.Kind = ekConstant;
      // A NULL among the values matches NULL outer values, which no range of
      // the key's values holds.
      if (!fits(&value)) {
        usable = false;
        break;
      }
      if (value.DataType != key_field.data_type) values_exact = false;
      optimiser.ComparisonRanges(index, opEqual, 0, &value, ranges);
      if (int64_t(ranges.size()) > most) usable = false;
    }
    values.SetToBegin();
    if (!usable) return false;
    seek_exact = values_exact;
  } else {
    return false;
  }
  const uint8_t walked = cursor.CurrentIndexNumber();
  if (index.number != walked && !WalkOrderIsFree(table)) return false;
  // Key order, and overlapping or touching ranges joined, so that the walk
  // delivers every record once.
  const IndexKeys& keys = *index.keys;
  const uint16_t kl = keys.KeyLength();
  for (const KeyRange& r : ranges)
    if (r.start.key.size() != kl || r.end.key.size() != kl) return false;
  if (constants_exact) {
    seek_exact = std::all_of(ranges.begin(), ranges.end(), [](const KeyRange& r) {
      return r.start.exclusive_length == 0 && r.end.exclusive_length == 0;
    });
  }
  std::vector<uint32_t> order(ranges.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&](uint32_t a, uint32_t b) {
    return keys.CompareKeys(ranges[a].start.key.data(), ranges[b].start.key.data(), kl) < 0;
  };
  // An IN sub-query's values come in its result's order, which is mostly the
  // index's own: one pass finds that out, where a sort compares many times.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  std::vector<KeyRange> merged;
  merged.reserve(order.size());
  for (uint32_t i : order) {
    KeyRange& r = ranges[i];
    if (keys.CompareKeys(r.start.key.data(), r.end.key.data(), kl) > 0) continue;  // holds no key
    if (!merged.empty() && keys.CompareKeys(r.start.key.data(), merged.back().end.key.data(), kl) <= 0) {
      if (keys.CompareKeys(r.end.key.data(), merged.back().end.key.data(), kl) > 0)
        merged.back().end = std::move(r.end);
      continue;
    }
    merged.push_back(std::move(r));
  }
  // The bounds are taken as inclusive: the condition itself is tested on
  // every row the walk delivers.
  for (KeyRange& r : merged) r.start.exclusive_length = r.end.exclusive_length = 0;
  cursor.SelectIndex(index.number);
  table.SeekRange = true;
  table.SeekSavedIndex = walked;
  table.SeekRanges = std::move(merged);
  // A range of one whole key of a unique index holds one record at most:
  // the walk then seeks the next range without reading past it.
  table.SeekUniqueKeys = keys.Setup().unique;
  table.SeekKeys.clear();
  table.SeekKeyLength = 0;
  table.SeekSingleKeys = table.SeekUniqueKeys;
  for (const KeyRange& r : table.SeekRanges)
    if (keys.CompareKeys(r.start.key.data(), r.end.key.data(), kl) != 0) table.SeekSingleKeys = false;
  if (table.SeekSingleKeys && kl > 0) {
    table.SeekKeys.resize(table.SeekRanges.size() * kl);
    for (size_t i = 0; i < table.SeekRanges.size(); ++i)
      std::memcpy(table.SeekKeys.data() + i * kl, table.SeekRanges[i].start.key.data(), kl);
    table.SeekKeyLength = kl;
    table.SeekRanges.clear();
  }
  if (exact) *exact = seek_exact;
  return true;
}

// A deferred IN sub-query's values taken straight from its walk into the
// seek keys of `table`, where each value's key stands for exactly that value:
// a column of the key field's own type and size, stored as the key holds it,
// and no NULL among the values. False (the sub-query then runs as any other)
// where that does not hold; `aborted` where a progress callback stopped it.
bool TDataQuery::GatherKeyBlock(TDataQuery& sub, const ChosenIndex& index, int64_t most, TSourceTable& table,
                                bool& aborted) {
  aborted = false;
  const IndexKeyField& key_field = index.keys->Setup().fields[0];
  const bool whole_key = key_field.data_type == dtSmallInt || key_field.data_type == dtInteger ||
                         key_field.data_type == dtWord || key_field.data_type == dtLargeInt;
  if (!whole_key || key_field.number == kRecordHashFieldNumber || key_field.number < 0) return false;
  const TSourceTable& source = *sub.SourceTables.front();
  if (!source.Cursor || source.Cursor->IsRemote() || !sub.ResultCursor) return false;
  // The result's column and the source column both as the key stores its
  // field: the value goes over unchanged.
  auto same_shape = [&](const FieldDescriptor* d, uint32_t record_size) {
    return d && d->number >= 0 && d->data_type == key_field.data_type && d->sub_type == key_field.sub_type &&
           d->physical_size == key_field.physical_size && uint64_t(d->offset) + 1 + d->physical_size <= record_size;
  };
  const FieldDescriptor* stored = source.Cursor->GetTableFieldDescriptor(sub.ResultFields.front()->SourceFieldNumber);
  if (!same_shape(stored, source.Cursor->GetRecordSize()) ||
      !same_shape(sub.ResultCursor->GetTableFieldDescriptor(1), sub.ResultCursor->GetRecordSize()))
    return false;
  const uint8_t walked = table.Cursor->CurrentIndexNumber();
  if (index.number != walked && !WalkOrderIsFree(table)) return false;
  ConditionOptimiser optimiser(*table.Cursor);
  const uint16_t kl = index.keys->KeyLength();
  const uint32_t at = stored->offset;
  // Keys of up to eight bytes that order by their bytes are sorted as one
  // big-endian word each; other keys beside their value as a number, which
  // sorts far faster than keys compare (PlaceKeyBlock sorts them by the
  // index's comparison where that order is not the index's).
  const IndexKeys& keys = *index.keys;
  const bool words = keys.PlainBytes() && kl > 0 && kl <= 8;
  auto word_of = [](const uint8_t* key, uint16_t length) {
    uint64_t w = 0;
    std::memcpy(&w, key, length);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  };
  std::vector<uint8_t> block;
  std::vector<uint64_t> key_words;
  std::vector<std::pair<int64_t, uint32_t>> values;
  const size_t expected = size_t(std::min<int64_t>(int64_t(source.Cursor->GetRecordCount()), most));
  if (words) {
    key_words.reserve(expected);
  } else {
    block.reserve(expected * kl);
    values.reserve(expected);
  }
  std::vector<uint8_t> key(kl);
  int64_t taken = 0;
  bool usable = true;
  const bool completed = sub.WalkValueRows([&](const uint8_t* record) {
    // A NULL among the values matches NULL outer values, which no key holds;
    // more values than the seek is worth: the whole walk costs less.
    if (record[at] == 0 || taken >= most) {
      usable = false;
      return false;
    }
    ++taken;
    if (words) {
      optimiser.EqualityLowKeyOfStored(index, record + at + 1, key.data());
      key_words.push_back(word_of(key.data(), kl));
      return true;
    }
    values.emplace_back(ValueAsInt64(key_field.data_type, record + at + 1), uint32_t(block.size() / kl));
    block.resize(block.size() + kl);
    optimiser.EqualityLowKeyOfStored(index, record + at + 1, block.data() + block.size() - kl);
    return true;
  });
  if (!completed) {
    aborted = true;
    return false;
  }
  if (!usable) return false;
  std::vector<uint8_t> ordered;
  if (words) {
    // Key order; repeats left out.
    if (!std::is_sorted(key_words.begin(), key_words.end())) std::sort(key_words.begin(), key_words.end());
    key_words.erase(std::unique(key_words.begin(), key_words.end()), key_words.end());
    ordered.resize(key_words.size() * kl);
    for (size_t i = 0; i < key_words.size(); ++i) {
      uint64_t w = key_words[i];
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
      std::memcpy(ordered.data() + i * kl, &w, kl);
    }
    return PlaceKeyBlock(index, ordered, most, table);
  }
  // The distinct values in order: the index's own order, or its reverse
  // for a descending field.
  if (!std::is_sorted(values.begin(), values.end())) std::sort(values.begin(), values.end());
  ordered.reserve(block.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && values[i].first == values[i - 1].first) continue;
    const uint8_t* k = block.data() + size_t(values[i].second) * kl;
    ordered.insert(ordered.end(), k, k + kl);
  }
  const size_t count = ordered.size() / kl;
  if (count > 1 && keys.CompareKeys(ordered.data(), ordered.data() + (count - 1) * kl, kl) > 0) {
    for (size_t a = 0, b = count - 1; a < b; ++a, --b)
      std::swap_ranges(ordered.begin() + std::ptrdiff_t(a * kl), ordered.begin() + std::ptrdiff_t((a + 1) * kl),
                       ordered.begin() + std::ptrdiff_t(b * kl));
  }
  return PlaceKeyBlock(index, ordered, most, table);
}

// The walk of `table` set to seek the keys equal to each low key in `block`
// (whole keys of `index`, one after another, in any order, repeats allowed).
bool TDataQuery::PlaceKeyBlock(const ChosenIndex& index, const std::vector<uint8_t>& block, int64_t most,
                               TSourceTable& table) {
  TDataCursor& cursor = *table.Cursor;
  const IndexKeys& keys = *index.keys;
  const uint16_t kl = keys.KeyLength();
  const size_t count = kl == 0 ? 0 : block.size() / kl;
  if (int64_t(count) > most) return false;
  const uint8_t walked = cursor.CurrentIndexNumber();
  if (index.number != walked && !WalkOrderIsFree(table)) return false;
  const uint8_t* base = block.data();
  auto before = [&](uint32_t a, uint32_t b) {
    return keys.CompareKeys(base + size_t(a) * kl, base + size_t(b) * kl, kl) < 0;
  };
  // A sub-query's values come in its result's order, which is mostly the
  // index's own, or were put in it as they were gathered: one pass finds
  // out, where a sort compares many times. Keys ascending and apart are
  // taken as they stand.
  bool apart = true;
  for (uint32_t i = 1; i < count && apart; ++i) apart = before(i - 1, i);
  std::vector<uint32_t> order;
  if (!apart) {
    order.resize(count);
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  }
  // Two different values' ranges never meet: only repeats are left out.
  // The high key differs from the low one where the key goes on past the
  // value (more fields, a record ID); else each range is its one key, and
  // the keys are kept one after another.
  const uint16_t significant = ConditionOptimiser::EqualitySignificant(index);
  const bool single = keys.Setup().unique && (count == 0 || significant >= kl);
  std::vector<KeyRange> ranges;
  std::vector<uint8_t> singles;
  if (single) {
    singles.reserve(count * kl);
  } else {
    ranges.reserve(count);
  }
  const uint8_t* last = nullptr;
  for (uint32_t n = 0; n < count; ++n) {
    const uint8_t* k = base + size_t(apart ? n : order[n]) * kl;
    if (!apart && last && keys.CompareKeys(k, last, kl) == 0) continue;
    last = k;
    if (single) {
      singles.insert(singles.end(), k, k + kl);
      continue;
    }
    KeyRange& r = ranges.emplace_back();
    r.start.key.assign(k, k + kl);
    r.end.key = r.start.key;
    keys.FillKeyHighBound(r.end.key.data(), significant);
  }
  cursor.SelectIndex(index.number);
  table.SeekRange = true;
  table.SeekSavedIndex = walked;
  table.SeekRanges = std::move(ranges);
  table.SeekKeys = std::move(singles);
  table.SeekKeyLength = single ? kl : 0;
  table.SeekUniqueKeys = keys.Setup().unique;
  table.SeekSingleKeys = single;
  return true;
}

// The IN sub-queries among the conditions tested on every row: the first
// that key ranges can answer narrows the walk (when no WHERE condition did).
void TDataQuery::PlaceScanSeek() {
  if (!Plan.HasScanCondition || !Plan.ScanCondition || Joined || SourceTables.size() != 1) return;
  std::function<bool(const TExpToken*)> walk = [&](const TExpToken* n) -> bool {
    if (!n) return false;
    if (n->Kind == ekBinary && n->Op == opAnd) return walk(n->Left) || walk(n->Right);
    if (n->Kind != ekExtended || n->Op != opInSubQuery) return false;
    bool exact = false;
    if (!PlaceIndexRange(n, *SourceTables[0], &exact)) return false;
    // The whole condition answered by the seek: the per-row test (a lookup
    // among the sub-query's values) is left out.
    Plan.ScanAnsweredBySeek = exact && n == Plan.ScanCondition;
    return true;
  };
  walk(Plan.ScanCondition);
}

TExpToken* TDataQuery::TakeFoldedAhead(const TExpToken* node) {
  for (auto it = Plan.FoldedAhead.begin(); it != Plan.FoldedAhead.end(); ++it) {
    if (it->first != node) continue;
    TExpToken* f = it->second;
    Plan.FoldedAhead.erase(it);
    return f;
  }
  return nullptr;
}

void TDataQuery::DropFoldedAhead() {
  for (auto& [node, f] : Plan.FoldedAhead) FreeExpression(f);
  Plan.FoldedAhead.clear();
}

void TDataQuery::PlaceCondition(uint8_t pass, TExpToken* node, TSourceTable& table) {
  TSourceColumns columns(this);
  const FoldSettings fold = PlacementFold(*this, columns);
  TDataCursor& cursor = *table.Cursor;

  // A fold can fail (a conversion of a value that is not yet current): the
  // condition is then left to the per-row test, which sees real rows.
  auto fold_node = [&]() -> TExpToken* {
    try {
      return FoldConstantSubtrees(node, fold);
    } catch (const EKVDBEngineError&) {
      return nullptr;
    }
  };
  auto install = [&](TExpToken* f) {
    TFilter* filter =
        cursor.AddFilter({}, {.no_partial_compare = true, .estimate = true, .owns_expression = true, .expression = f});
    Plan.CostAccumulated = true;
    Plan.AccumulatedCost += filter->Expression ? filter->Expression->EstimatedCost : 0;
    ExplainPlacedFilter(node, table, *filter);
    cursor.ActivateFilter(filter);
  };

  if (ResultLive || Plan.AggregateFromIndex) {
    if (pass == 0 && !ResultLive) {
      // The aggregate shortcut places everything in its first pass.
      for (const auto& [n, l] : Plan.PlacementLevels)
        if (n == node) return;
    }
    Plan.PlacementLevels.push_back({node, 2});
    TExpToken* f = fold_node();
    if (!f) f = CopyExpression(node);
    install(f);
    return;
  }

  // The level is estimated in the first pass and remembered; the second
  // pass acts on the same verdict.
  uint8_t level = 0;
  bool known = false;
  for (const auto& [n, l] : Plan.PlacementLevels) {
    if (n == node) {
      level = l;
      known = true;
    }
  }
  // A verdict that leaves the condition to the other pass needs no fold.
  if (known && (level >= 1 ? pass == 0 : pass == 1)) return;
  ExpressionPtr f(Plan.FoldedAhead.empty() ? nullptr : TakeFoldedAhead(node));
  if (!f) f.reset(fold_node());
  if (!known) {
    bool sound = f != nullptr;
    if (f) {
      try {
        level = cursor.EstimateCondition(f.get(), false);
      } catch (const EKVDBEngineError&) {
        level = 0;  // an estimate that fails is no verdict against the statement
        sound = false;
      }
    }
    // A fold or estimate that failed on these values may not on the next:
    // the next execution judges again.
    if (!sound) Plan.KeepPlacementLevels = false;
    Plan.PlacementLevels.push_back({node, level});
  }
  const bool outer_target = Joined && IsUnderJoin(jtLeftOuter, &table);
  if (level >= 1) {
    if (pass == 0) return;
    if (outer_target) {
      AddRowCondition(f ? f.release() : CopyExpression(node));
      ExplainOuterJoin(node, table);
      return;
    }
    if (level == 2 && !table.NarrowedField && !table.SeekRange) {
      // A comparison, BETWEEN or IN whose operand is a column of the table.
      TExpToken* column = node->Left;
      if ((!column || column->Kind != ekColumn) && node->ArgumentCount() > 0) column = node->GetArgument(0);
      if (ColumnTable(*this, column) == &table && column->FieldNo > 0) table.NarrowedField = column->FieldNo;
    }
    bool exact = false;
    if (f && PlaceIndexRange(f.get(), table, &exact)) {
      // The range narrows the walk; the condition itself is tested on every
      // row it delivers unless the range holds exactly the rows it passes.
      table.NarrowedField = 0;
      if (!exact) AddRowCondition(f.release());
      return;
    }
    install(f ? f.release() : CopyExpression(node));
    return;
  }
  if (pass == 1) {
    if (f) Plan.FoldedAhead.emplace_back(node, f.release());
    return;
  }
  if (!f) f.reset(CopyExpression(node));
  if (!Joined) {
    bool exact = false;
    PlaceIndexRange(f.get(), table, &exact);
    if (!exact) AddRowCondition(f.release());
    ExplainPerRow(node, table, level);
    return;
  }
  if (outer_target) {
    AddRowCondition(f.release());
    ExplainOuterJoin(node, table);
    return;
  }
  if (Kind == skSelect && !WantPlan() && ReachedThroughInnerJoins(*this, table)) {
    // No index answers it: a filter would read the whole table now, and the
    // walk reads the rows once more. Tested on each row the table delivers
    // (and on the rows a joined table keeps in memory as it reads them), it
    // refuses the same rows before any table below is walked for them. A
    // plan describes the filter; it is built as before.
    table.AddRowFilter(f.release());
    return;
  }
  TFilter* filter = cursor.AddFilter(
      {}, {.no_partial_compare = true, .estimate = true, .owns_expression = true, .expression = f.release()});
  const int64_t cost = filter->Expression ? filter->Expression->EstimatedCost : 0;
  if (Plan.CostAccumulated && cost > Plan.AccumulatedCost) {
    cursor.DropFilter(filter);
    TExpToken* again = fold_node();
    AddRowCondition(again ? again : CopyExpression(node));
    ExplainPerRow(node, table, level);
    return;
  }
  Plan.CostAccumulated = true;
  Plan.AccumulatedCost += cost;
  ExplainPlacedFilter(node, table, *filter);
  cursor.ActivateFilter(filter);
}

// ---------------------------------------------------------------------------
// Row conditions tested where they cost least

namespace {

// The source tables a tree reads, into `tables`; false when it reads
// anything else (a sub-query, a column of another statement or none
// resolved), which stays with the statement's own test.
bool CollectReadTables(const TExpToken* node, const TDataQuery& q, std::vector<TSourceTable*>& tables) {
  if (!node) return true;
  if (node->Kind == ekExtended && (node->Op == opInSubQuery || node->Op == opNotInSubQuery)) return false;
  if (node->Kind == ekColumn) {
    auto* t = static_cast<TSourceTable*>(node->Source);
    const bool ours =
        std::any_of(q.SourceTables.begin(), q.SourceTables.end(), [&](const auto& s) { return s.get() == t; });
    if (!ours) return false;
    if (std::find(tables.begin(), tables.end(), t) == tables.end()) tables.push_back(t);
  }
  if (!CollectReadTables(node->Left, q, tables) || !CollectReadTables(node->Right, q, tables)) return false;
  for (const TExpToken* a : node->Arguments)
    if (!CollectReadTables(a, q, tables)) return false;
  return true;
}

}  // namespace

void TDataQuery::PlaceRowFilters() {
  if (!Joined || ResultLive || SourceTables.size() < 2) return;
  // Who leads to each table in the walk, and by which kind of join (the
  // first join met that targets it). A join has a handful of tables: plain
  // lists searched end to end cost less than hashing them.
  std::vector<std::pair<const TSourceTable*, const TJoin*>> inbound;
  inbound.reserve(SourceTables.size());
  auto inbound_of = [&](const TSourceTable* t) -> const TJoin* {
    for (const auto& [target, join] : inbound)
      if (target == t) return join;
    return nullptr;
  };
  for (const auto& t : SourceTables)
    for (const auto& j : t->Joins)
      if (!inbound_of(j->Target)) inbound.emplace_back(j->Target, j.get());
  // A table reached from the driver through inner and cartesian joins only:
  // a row it refuses removes exactly the joined rows that the whole
  // condition would refuse at the end. Below an outer join it would bring
  // the outer join's NULL row instead, so such tables are left alone.
  std::vector<const TSourceTable*> above;
  auto path = [&](const TSourceTable* t) {
    above.clear();
    const TSourceTable* const start = t;
    for (;;) {
      const TJoin* join = inbound_of(t);
      if (!join) return true;
      if (join->JoinType != jtInner && join->JoinType != jtCartesian) return false;
      t = join->Source;
      // Back at a table met on the way up: a cycle, no walk from a driver.
      if (t == start || std::find(above.begin(), above.end(), t) != above.end()) return false;
      above.push_back(t);
    }
  };
  std::vector<TSourceTable*> tables;
  auto place = [&](auto& self, const TExpToken* node) -> void {
    if (!node) return;
    if (node->Kind == ekBinary && node->Op == opAnd) {
      self(self, node->Left);
      self(self, node->Right);
      return;
    }
    tables.clear();
    if (!CollectReadTables(node, *this, tables) || tables.empty()) return;
    // The table that the walk reaches last among those read: every other
    // one stands above it.
    for (TSourceTable* t : tables) {
      if (!path(t)) continue;
      const bool covers = std::all_of(tables.begin(), tables.end(), [&](const TSourceTable* o) {
        return o == t || std::find(above.begin(), above.end(), o) != above.end();
      });
      if (!covers) continue;
      t->AddRowFilter(CopyExpression(node));
      return;
    }
  };
  if (Plan.HasScanCondition) place(place, Plan.ScanCondition);
  if (Plan.HasResultCondition) place(place, Plan.ResultCondition);
}

}  // namespace kvdb

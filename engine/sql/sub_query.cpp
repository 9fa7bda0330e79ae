// IN (SELECT ...) and NOT IN (SELECT ...): the sub-query runs before the
// statement that holds it, and each test asks whether the outer value is
// among the values of the sub-query's first column.
//
// The answer is the one the same test against a list of those values gives,
// NULL rules included: a NULL outer value is found exactly when the
// sub-query gave a NULL (NULL = NULL holds in this engine), a NULL among the
// values matches nothing else, and NOT IN is the inverse. The values are read
// once per run of the sub-query; numbers are then looked up by value.
#include <cmath>
#include <unordered_set>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/operators.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/expr/value.h"
#include "engine/expr/wide_text.h"
#include "engine/sql/data_query.h"
#include "engine/sql/result_rows.h"

namespace kvdb {

struct TDataQuery::SubQueryValues {
  std::vector<std::unique_ptr<TExpToken>> values;  // non-NULL values, once values_read
  bool values_read = false;
  int32_t field = 1;  // the result's field of the first column
  bool has_null = false;
  // Every value is a whole number or a float: they are looked up by value.
  bool numeric = true;
  std::unordered_set<long double> numbers;
  bool plan_written = false;  // the plan's block for this run
};

namespace {

bool IsLookupNumber(uint8_t type) {
  return type == dtSmallInt || type == dtInteger || type == dtWord || type == dtLargeInt || type == dtFloat;
}

// Exact for every integer and float these types hold.
long double NumberOf(const EngineValue& v) {
  if (v.DataType == dtFloat) return v.GetDouble();
  return (long double)ValueAsInt64(v.DataType, v.data());
}

// The outer value as the literal that stands for it in the plan text.
std::string LiteralText(const TExpToken& v) {
  if (v.IsNull) return "NULL";
  const bool quoted = !IsLookupNumber(v.DataType) && v.DataType != dtBcd;
  std::string text;
  if (IsWideValue(v)) {
    text = NarrowText(WideTextOf(v));
  } else if (v.DataType == dtString) {
    text = std::string(v.ValueText());
  } else {
    EngineValue converted;
    converted.AssignValue(v);
    if (!ConvertValue(v.DataType, v.Size, v.Scale, converted, 0, 256, dtString)) return "?";
    text = std::string(converted.Text());
  }
  if (!quoted) return text;
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void TDataQuery::ExplainSubQueryExecution(const TExpToken& outer, bool by_value, int64_t cost) {
  // The test as it stands for the current outer row: the sub-query's column
  // equal to the outer value.
  auto column = std::make_unique<TExpToken>();
  column->Kind = ekColumn;
  if (!ResultFields.empty())
    column->Name =
        ResultFields.front()->ResultName.empty() ? ResultFields.front()->Name : ResultFields.front()->ResultName;
  auto value = std::make_unique<TExpToken>();
  value->Kind = ekConstant;
  value->Text = LiteralText(outer);
  ExpressionPtr equality(new TExpToken());
  equality->Kind = ekBinary;
  equality->Op = opEqual;
  equality->SetLeft(column.release());
  equality->SetRight(value.release());
  const std::string text = ExpressionToText(equality.get());
  for (std::string_view line : {"Sub-Query Execution", "-------------------"}) AddPlanLine(line);
  AddPlanLine({});
  AddPlanBlockLine("The expression:");
  AddPlanBlockLine(text);
  // Numbers are looked up in the set of the sub-query's values, read once
  // per run: a candidate row reads nothing. Other values are compared with
  // each value in turn.
  AddPlanBlockLine(std::string("is ") + (by_value ? "OPTIMIZED" : "UN-OPTIMIZED") + " and is estimated to cost " +
                   std::to_string(cost) + " bytes per candidate row");
}

bool TDataQuery::ValuesGatheredBy(const TDataQuery& holder) const {
  if (SubQueryRole != sqrInSubQuery || ResultLive || !ResultCursor || ResultCursor->IsRemote() || WantPlan() ||
      !SubQueries.empty() || !SetOperands.empty() || Joined || SourceTables.size() != 1 || HasGroupBy || HasHaving ||
      TopCount != -1 || MaxRowCount >= 0 || SelectIdentity || HasAggregateItems || ResultFields.size() != 1)
    return false;
  // Every row is taken: the order (an IN sub-query's own ORDER BY 1, or one
  // by its one column) changes nothing.
  for (const auto& o : OrderByFields)
    if (o->ResultFieldNumber != 1) return false;
  const TResultField& f = *ResultFields.front();
  if (f.IsExpression || f.Aggregate != agNone || f.HasAggregates || f.SourceTable != SourceTables.front().get() ||
      f.SourceFieldNumber == 0)
    return false;
  if (holder.Kind != skSelect || holder.ResultLive || holder.WantPlan() || holder.Joined ||
      holder.SourceTables.size() != 1 || !holder.Plan.HasScanCondition)
    return false;
  const TExpToken* c = holder.Plan.ScanCondition;
  const TExpToken* h =
      c && c->Kind == ekExtended && c->Op == opInSubQuery && c->ArgumentCount() >= 2 ? c->GetArgument(1) : nullptr;
  return h && h->SubQuery == this;
}

void TDataQuery::RunDeferredSubQueries() {
  for (const auto& child : SubQueries) {
    if (!child->ValuesDeferred) continue;
    child->ValuesDeferred = false;
    TDataCursor* ignored = nullptr;
    if (!child->Execute(ignored)) {
      SubQueryAborted = true;
      return;
    }
  }
}

bool TDataQuery::SubQueryContains(const TExpToken& probe, bool& contains) {
  contains = false;
  const TExpToken* outer = probe.GetArgument(0);
  if (!outer || !ResultCursor) return false;
  // Never met: the holder's placement runs a deferred sub-query before any
  // row is tested, unless its seek answers the test.
  if (ValuesDeferred) {
    ValuesDeferred = false;
    TDataCursor* ignored = nullptr;
    Execute(ignored);
  }
  if (!SubQueryCache) {
    auto cache = std::make_shared<SubQueryValues>();
    TDataCursor& c = *ResultCursor;
    // A live result shows the select list as its fields; its first column
    // is a column of the table.
    int32_t field = 1;
    if (ResultLive && !ResultFields.empty()) field = int16_t(ResultFields.front()->SourceFieldNumber);
    std::vector<uint8_t> record = c.CreateRecordBuffer();
    // Numbers need only their set, read through one value; the values
    // themselves are read when a test needs them.
    TExpToken value;
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == 0) {
      if (TDataCursor::GetRecordStatus(record.data()) != kRecordActive) continue;
      ReadTableField(c, field, record.data(), value);
      if (value.IsNull) {
        cache->has_null = true;
        continue;
      }
      if (!IsLookupNumber(value.DataType) || (value.DataType == dtFloat && std::isnan(value.GetDouble()))) {
        cache->numeric = false;
        cache->numbers.clear();
      } else if (cache->numeric) {
        cache->numbers.insert(NumberOf(value));
      }
    }
    cache->field = field;
    c.SetToBegin();
    SubQueryCache = std::move(cache);
  }
  SubQueryValues& values = *SubQueryCache;
  // (The plan's cost of a NULL first test counts the values too.)
  if (!values.values_read && (!outer->IsNull || (WantPlan() && !values.plan_written)) &&
      !(values.numeric && IsLookupNumber(outer->DataType))) {
    // A value compared by the general rules: the values themselves, each kept.
    TDataCursor& c = *ResultCursor;
    std::vector<uint8_t> record = c.CreateRecordBuffer();
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == 0) {
      if (TDataCursor::GetRecordStatus(record.data()) != kRecordActive) continue;
      auto kept = std::make_unique<TExpToken>();
      ReadTableField(c, values.field, record.data(), *kept);
      if (kept->IsNull) continue;
      values.values.push_back(std::move(kept));
    }
    c.SetToBegin();
    values.values_read = true;
  }
  if (WantPlan() && !values.plan_written) {
    values.plan_written = true;
    const bool by_value = values.numeric && IsLookupNumber(outer->DataType);
    int64_t cost = 0;
    if (!by_value)
      for (const auto& v : values.values) cost += v->Size;
    ExplainSubQueryExecution(*outer, by_value, cost);
  }
  if (outer->IsNull) {
    contains = values.has_null;
    return true;
  }
  if (values.numeric && IsLookupNumber(outer->DataType)) {
    contains = values.numbers.count(NumberOf(*outer)) != 0;
    return true;
  }
  for (const auto& v : values.values) {
    if (CompareValues(opEqual, *outer, *v, uint32_t(LocaleId))) {
      contains = true;
      break;
    }
  }
  return true;
}

}  // namespace kvdb

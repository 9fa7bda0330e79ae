// An in-memory column source for the expression tests: a handful of typed
// columns, each with a value or NULL, resolved by name without regard to case,
// and a helper that parses, verifies and evaluates a filter text against them.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/parser.h"
#include "engine/expr/value.h"
#include "engine/expr/verifier.h"

namespace kvdb::test {

struct TestColumn {
  std::string name;
  EngineValue value;  // type, subtype, size, scale, NULL flag and bytes
};

class MemoryColumns : public ExpressionColumnSource {
 public:
  // Adds a column; `init` writes the value bytes (nothing for a NULL column).
  TestColumn& Add(const std::string& name, uint8_t type, uint8_t sub_type, uint32_t size, uint8_t scale = 0) {
    TestColumn& c = columns_.emplace_back();
    c.name = name;
    c.value.SetType(type, sub_type, size, scale);
    return c;
  }
  void AddText(const std::string& name, uint32_t size, const char* text, uint8_t sub_type = dstNone) {
    TestColumn& c = Add(name, dtString, sub_type, size);
    if (!text) {
      c.value.IsNull = true;
      return;
    }
    std::memcpy(c.value.data(), text, std::min<size_t>(std::strlen(text), size - 1));
  }
  TestColumn* Find(std::string_view name) {
    for (TestColumn& c : columns_)
      if (SameNameText(c.name, name)) return &c;
    return nullptr;
  }

  bool ResolveColumn(TExpToken& column) override {
    TestColumn* c = Find(column.Name);
    if (!c) return false;
    column.FieldNo = static_cast<int16_t>(c - columns_.data() + 1);
    column.TableName.clear();
    column.DataType = c->value.DataType;
    column.SubType = c->value.SubType;
    column.SetValueSize(c->value.Size);
    column.Scale = c->value.Scale;
    return true;
  }
  void ReadColumn(TExpToken& column, const uint8_t*) override {
    ++reads;
    const TestColumn& c = columns_.at(size_t(column.FieldNo - 1));
    column.SetValueSize(c.value.Size);
    std::memcpy(column.data(), c.value.data(), c.value.Size);
    column.IsNull = c.value.IsNull;
    column.Source = this;
  }

  std::string ColumnTableName(const TExpToken& column) override {
    return table_name.empty() ? column.TableName : table_name;
  }

  int reads = 0;
  std::string table_name;  // the table a custom function sees its columns in

 private:
  std::vector<TestColumn> columns_;
};

// The outcome of one filter text: its value or the engine error it raised.
struct Outcome {
  ExpressionPtr tree;
  bool failed = false;
  uint16_t code = 0;
  std::string message;  // the error's context message
  uint32_t line = 0, column = 0;
};

// Parses as a filter of the table "items", verifies and evaluates.
inline Outcome RunFilter(MemoryColumns& columns, const std::string& text, bool promote = false) {
  Outcome out;
  try {
    out.tree.reset(ParseFilterText(text, "items"));
    TExpressionVerifier verifier;
    verifier.TableName = "items";
    verifier.SetColumnResolver(&columns);
    verifier.Verify(*out.tree, promote, true);
    EvaluationContext context;
    context.columns = &columns;
    context.error_code = KVDB_INVALIDFILTER;
    context.table_name = "items";
    context.context_name = "filter expression";
    EvaluateExpression(*out.tree, context);
  } catch (const EKVDBEngineError& e) {
    out.failed = true;
    out.code = e.ErrorCode();
    out.message = e.Context().args.message;
    out.line = e.Context().args.line;
    out.column = e.Context().args.column;
  }
  return out;
}

// A value in the canonical text forms, "NULL" for a NULL value.
inline std::string ValueText(const EngineValue& v) {
  if (v.IsNull) return "NULL";
  switch (v.DataType) {
    case dtString:
    case dtBlob: return std::string(v.Text());
    case dtBoolean: return v.GetUInt16() ? "True" : "False";
    case dtSmallInt: return std::to_string(v.GetInt16());
    case dtWord: return std::to_string(v.GetUInt16());
    case dtInteger: return std::to_string(v.GetInt32());
    case dtLargeInt: return std::to_string(v.GetInt64());
    case dtFloat: return FloatToText(v.GetDouble());
    case dtBcd: return CurrencyToText(BcdBytesToCurrency(v.data()));
    case dtDate: return DayNumberToText(v.GetInt32());
    case dtTime: return TimeMSecsToText(true, v.GetInt32());
    case dtTimeStamp: return TimestampMSecsToText(true, v.GetDouble());
    default: return "?type " + std::to_string(v.DataType);
  }
}

}  // namespace kvdb::test

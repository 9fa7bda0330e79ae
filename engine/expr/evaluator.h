// The evaluator: computes a verified expression tree for one record, in place
// (every node keeps its last value in its own buffer), with the built-in
// functions, EXTRACT, CAST and the engine's custom functions.
//
// Column values come in through ExpressionColumnSource, which the table cursor
// and the SQL engine implement; sub-queries and the table functions
// (LASTAUTOINC, IDENT_CURRENT, TEXTSEARCH, TEXTOCCURS) go out through the
// statement seam of exp_token.h. A tree is evaluated by one thread at a time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/error_codes.h"
#include "engine/expr/exp_token.h"

namespace kvdb {

// Where columns come from. The verifier resolves names through it, the
// evaluator reads values through it; the cursor implements it over its record
// buffer and field descriptors, the SQL engine over its source tables.
class ExpressionColumnSource {
 public:
  virtual ~ExpressionColumnSource() = default;
  // Verifier: fills the column node's FieldNo, TableName, DataType, SubType,
  // Size (through SetValueSize) and Scale; false for a name it does not know.
  virtual bool ResolveColumn(TExpToken& column) = 0;
  // Evaluator: fills the column node's value bytes, Size and IsNull from the
  // current record (opaque here) and sets its Source. A NULL value leaves
  // zeroed bytes (an empty text for strings).
  virtual void ReadColumn(TExpToken& column, const uint8_t* record) = 0;
  // The table part of a column's name as a custom function sees it: the
  // cursor's table, or the column's own source table in a query. By default
  // the column's qualifier.
  virtual std::string ColumnTableName(const TExpToken& column) { return column.TableName; }
};

// Everything passed down a whole evaluation.
struct EvaluationContext {
  const uint8_t* record = nullptr;       // the current record, opaque here
  ExpressionStatement* owner = nullptr;  // the filter's cursor or the query
  ExpressionColumnSource* columns = nullptr;
  uint32_t locale = 0;  // string comparisons, LIKE, case; 0 = byte order
  // Errors raised while evaluating carry the owner's code and context, like the
  // parser's and verifier's (filters: 10051, the table, "filter expression").
  uint16_t error_code = KVDB_SQLPARSE;
  std::string table_name;
  std::string database_name;
  std::string context_name = "SQL statement";
  int depth = 0;  // current nesting, checked against kMaxExpressionDepth
};

// Evaluates the subtree of `node` and leaves the result in it. Engine errors
// (sub-queries, table functions, arithmetic overflow, too deep a tree, invalid
// floating-point operations) propagate.
void EvaluateExpression(TExpToken& node, EvaluationContext& context);
void EvaluateExpression(TExpToken& node, const uint8_t* record, ExpressionStatement* owner,
                        ExpressionColumnSource* columns, uint32_t locale);

// EXTRACT part `op` (51..60) of an evaluated operand into `result` (integer).
void EvaluateExtract(uint8_t op, const EngineValue& operand, EngineValue& result);
// A custom-function node: arguments evaluated and passed to the engine's table.
// Each argument's slot in the parameter record is a not-null byte and the
// value; a string of more than 512 characters or a BLOB travels as a memo whose
// 8 value bytes are its length (32 bits) and the offset (32 bits) in the same
// record where its bytes follow, zero-terminated, after all the slots.
void EvaluateCustomFunction(TExpToken& node, EvaluationContext& context);

// "SUM" 21, "RUNSUM" 22, "COUNT" 23, "MIN" 24, "MAX" 25, "AVG" 26, "STDDEV" 27
// (without regard to case); 0 for any other name.
uint8_t AggregateFunctionId(std::string_view name);

// Largest value a text function may build (REPEAT and friends): beyond it the
// evaluation fails with an engine error instead of exhausting memory.
constexpr uint32_t kMaxComputedValueSize = 64u << 20;

}  // namespace kvdb

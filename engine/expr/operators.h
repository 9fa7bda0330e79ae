// The operators of the expression language: comparisons with their NULL
// rules, AND/OR/NOT, arithmetic and concatenation, the prefix comparison that
// constant folding makes, and the comparisons LIKE, IN and BETWEEN are built on.
//
// They work on evaluated values (an expression node is one) and write the
// result into the result value, whose DataType the verifier has set. Nothing
// here allocates: results go into the result's existing buffer.
#pragma once
#include <cstdint>

#include "engine/expr/value.h"

namespace kvdb {

// Outcome of an operator that can fail. Arithmetic whose exact result does not
// fit its type (a DECIMAL product beyond the currency range, say) reports
// kOverflow rather than wrapping silently; the evaluator raises it as an engine
// error at the node.
enum class OperatorStatus : uint8_t { kOk = 0, kOverflow = 1 };

// op: 3..8 comparisons, 10 AND, 11 OR, 17 +, 18 -, 19 *, 20 /, 72 MOD (low
// seven bits are used). Strings compare under `locale` (0 = byte order).
// The result's NULL flag must be clear on entry; arithmetic sets it.
OperatorStatus EvaluateBinaryOperator(uint8_t op, const EngineValue& left, const EngineValue& right,
                                      EngineValue& result, uint32_t locale);

// 9 NOT, 15 unary minus, 16 unary plus.
void EvaluateUnaryOperator(uint8_t op, const EngineValue& operand, EngineValue& result);

// Stores a boolean result in its 16-bit form; a result still untyped becomes
// BOOLEAN. The evaluator's functions store theirs the same way.
void SetBoolean(EngineValue& result, bool v);

// = or <> of a string or BLOB left operand over at most compare_length
// characters (0 = whole texts), optionally ignoring case.
void EvaluatePrefixComparison(uint8_t op, int32_t compare_length, bool ignore_case, uint32_t locale,
                              EngineValue& result, const EngineValue& right,
                              const EngineValue& left);

// A comparison (op 3..8) with the NULL rules: never NULL, true or false.
bool CompareValues(uint8_t op, const EngineValue& left, const EngineValue& right, uint32_t locale);

}  // namespace kvdb

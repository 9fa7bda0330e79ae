// The operators of the expression language: comparisons with their NULL
// rules, AND/OR/NOT, arithmetic and concatenation, the prefix comparison that
// constant folding makes, and the comparisons LIKE, IN and BETWEEN are built on.
//
// They work on evaluated values (an expression node is one) and write the
// result into the result value, whose DataType the verifier has set. Nothing
// here allocates: results go into the result's existing buffer.
#pragma once
#include <cstdint>
#include <string_view>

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
                              EngineValue& result, const EngineValue& right, const EngineValue& left);

// Whether an ordering comparison (>, <, >=, <=) of values of these types
// compares texts: both are strings or BLOBs, or one is and the other is the
// untyped NULL literal. A NULL text then orders as the empty text, so that
// Name > NULL holds for every non-empty name and Name < NULL for none. The
// condition optimiser builds its index ranges by the same rule.
bool OrdersAsText(uint8_t left_type, uint8_t right_type);

// A comparison (op 3..8) with the NULL rules: never NULL, true or false.
bool CompareValues(uint8_t op, const EngineValue& left, const EngineValue& right, uint32_t locale);
// The same for two narrow texts given as bytes and NULL flags (a text column
// tested against a text constant where the record lies).
bool CompareNarrowTexts(uint8_t op, std::string_view left, bool left_null, std::string_view right, bool right_null,
                        uint32_t locale);

// Gives `result` the type its operand's value is stored in (type, subtype,
// size and scale) and room for the value. The functions whose result is their
// operand's own (ABS, ROUND, TRUNCATE, unary minus and plus) compute in that
// type: an operand may hold a narrower type than the verifier foresaw (NULLIF
// hands on its first argument's value and type), and its bytes mean something
// only in the type they were stored in.
void TakeTypeOf(EngineValue& result, const EngineValue& operand);

// ---- A comparison with a constant restated in its column's type.
//
// A comparison of a column with a constant that is no value of the column's
// type (I = 2.5, SI < 100000, W > -1) is decided on the constant's own value.
// An index holds keys of the column's type only, so to answer such a
// comparison from an index it is restated as the comparison in the column's
// type that lets exactly the same values through: I >= 2.5 is I >= 3, I < 2.5
// is I <= 2, SI < 100000 is SI <= 32767 (every value), W > -1 is W >= 0, and
// I = 2.5 holds for no value. Filters use it for comparisons, IN lists and
// BETWEEN; the SQL engine's join filters and sub-query probes are built on it
// too.

enum class FoldedComparisonKind : uint8_t {
  kCompare,  // the column compared by `op` with `value`, a value of its type
  kNone,     // no record passes, one with a NULL column value included
  kAll,      // every record passes, one with a NULL column value included
};

struct FoldedComparison {
  FoldedComparisonKind kind = FoldedComparisonKind::kCompare;
  uint8_t op = 0;     // kCompare: 3..8
  EngineValue value;  // kCompare: the constant as a value of the column's type
};

// Restates (column op constant), op 3..8, for a column of type SMALLINT,
// INTEGER, WORD, LARGEINT or DECIMAL and a non-NULL numeric constant
// (SMALLINT, INTEGER, WORD, LARGEINT, FLOAT or DECIMAL), with the comparison
// rules of CompareValues: integers against floats and DECIMALs exactly, a
// DECIMAL against a float in whole currency units (the float rounded to four
// decimals). A NULL column value passes the result exactly when it passes the
// original: only "<>" with a constant outside the column's values lets it
// through, and that is kAll. A constant already of the column's type is
// returned unchanged. False for anything else (a NULL or NaN constant, other
// types): such a comparison is left to be decided value by value.
bool FoldComparisonConstant(uint8_t op, uint8_t column_type, const EngineValue& constant, FoldedComparison& folded);

}  // namespace kvdb

// The type verifier: walks a freshly parsed expression tree bottom-up,
// resolves column names, checks operand types against fixed type sets and
// writes DataType, SubType, Size and Scale into every node. It also turns a
// bare boolean or integer condition into value = TRUE, reads string constants
// compared with dates and times as those types, and checks CAST lengths and
// scales. Filters and SQL statements verify every tree before it is rewritten
// or evaluated.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/core/error_codes.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/exp_token.h"

namespace kvdb {

// One check's allowed data types and subtypes (bit n = code n; types go up to
// 18, subtypes up to 50).
struct TypeSet {
  uint32_t types = 0;
  uint64_t subtypes = 0;
  constexpr bool HasType(uint8_t t) const { return t < 32 && (types >> t & 1u) != 0; }
  constexpr bool HasSubType(uint8_t s) const { return s < 64 && (subtypes >> s & 1u) != 0; }
};

constexpr TypeSet MakeTypeSet(std::initializer_list<uint8_t> types, std::initializer_list<uint8_t> subtypes) {
  TypeSet s;
  for (uint8_t t : types) s.types |= 1u << t;
  for (uint8_t t : subtypes) s.subtypes |= uint64_t(1) << t;
  return s;
}

// The named sets of the verifier's checks.
namespace type_sets {
inline constexpr TypeSet kAny =
    MakeTypeSet({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 18}, {0, 21, 22, 26, 29, 31, 32, 50});
inline constexpr TypeSet kOrdered =
    MakeTypeSet({1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 15, 18}, {0, 21, 22, 29, 31, 32, 50});
inline constexpr TypeSet kPlusLeft = MakeTypeSet({1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 18}, {0, 21, 22, 29, 31, 32, 50});
inline constexpr TypeSet kMinusLeft = MakeTypeSet({2, 5, 6, 7, 8, 10, 11, 12, 18}, {0, 21, 29});
inline constexpr TypeSet kNum = MakeTypeSet({5, 6, 7, 8, 12, 18}, {0, 21, 29});
inline constexpr TypeSet kNumBool = MakeTypeSet({4, 5, 6, 7, 8, 12, 18}, {0, 21, 29});
inline constexpr TypeSet kInt = MakeTypeSet({5, 6, 12, 18}, {0, 29});
inline constexpr TypeSet kIntBool = MakeTypeSet({4, 5, 6, 12, 18}, {0, 29});
inline constexpr TypeSet kBool = MakeTypeSet({4}, {0});
inline constexpr TypeSet kStr = MakeTypeSet({1}, {0, 31, 32, 50});
inline constexpr TypeSet kStrMemo = MakeTypeSet({1, 3}, {0, 22, 31, 32, 50});
inline constexpr TypeSet kMemo = MakeTypeSet({3}, {22});
inline constexpr TypeSet kBlobAny = MakeTypeSet({3}, {0, 22, 26});
inline constexpr TypeSet kDates = MakeTypeSet({2, 11}, {0});
inline constexpr TypeSet kTimeOnly = MakeTypeSet({10}, {0});
inline constexpr TypeSet kByteSet = MakeTypeSet({9, 15}, {0});
inline constexpr TypeSet kDateTime = MakeTypeSet({2, 10, 11}, {0});
inline constexpr TypeSet kNumDate = MakeTypeSet({2, 5, 6, 7, 8, 10, 11, 12, 18}, {0, 21, 29});
inline constexpr TypeSet kMinMax = MakeTypeSet({1, 2, 5, 6, 7, 8, 10, 11, 12, 18}, {0, 21, 29, 31, 32, 50});
inline constexpr TypeSet kEmpty = {};
}  // namespace type_sets

// "NULL, FixedChar, GUID, String, Memo, or BLOB": the names of a set's members.
std::string TypeListText(const TypeSet& set);
// "column name, or constant value": node kinds 1..6 and 8 by name.
std::string KindListText(std::initializer_list<uint8_t> kinds);

// Result type of binary operator op for a pair of operand types, with the
// reversed lookup; 0 when the pair has none.
uint8_t BinaryResultType(uint8_t op, uint8_t left, uint8_t right);
uint8_t BinaryResultSubType(uint8_t op, uint8_t left_type, uint8_t left_sub, uint8_t right_type, uint8_t right_sub);

class TExpressionVerifier {
 public:
  explicit TExpressionVerifier(ExpressionStatement* owner = nullptr) : Owner(owner) {}

  ExpressionStatement* Owner = nullptr;  // the statement or cursor that owns it
  uint16_t ErrorCode = KVDB_INVALIDFILTER;
  std::string DatabaseName;
  std::string TableName;
  std::string ContextName = "filter expression";

  // The source the verifier resolves column nodes through; nil leaves them
  // unresolved (their names are not checked).
  void SetColumnResolver(ExpressionColumnSource* resolver) { resolver_ = resolver; }

  // Verifies the tree in place. `promote` turns bare boolean and integer
  // conditions into value = TRUE; `allow_nulls` lets untyped NULLs pass every
  // type check. Filters pass both true.
  void Verify(TExpToken& root, bool promote, bool allow_nulls);

  // The checks, also used by the SQL engine.
  void CheckOperandType(const TExpToken& node, const TypeSet& set, bool allow_nulls);
  void CheckCompatibleOperand(const TExpToken& first, const TExpToken& second, bool allow_nulls);
  void RequireStringOrMemo(const TExpToken& node, bool allow_nulls);
  void RequireBlobOperand(const TExpToken& node, bool allow_nulls = true);
  void RequireIntegerOperand(const TExpToken& node, bool allow_nulls = true);
  void RequireColumnName(const TExpToken& node);
  void RequireConstantValue(const TExpToken& node);
  void RequireColumnOrConstant(const TExpToken& node);
  // Sets a CAST node's size from its length, precision and scale arguments.
  void CheckTypeSize(TExpToken& cast);
  // When `typed` is a date, time or timestamp and `other` a string constant,
  // reads the constant as that type (or raises the type error at it).
  void CoerceDateTimeConstant(const TExpToken& typed, TExpToken& other);

  [[noreturn]] void RaiseExpected(const TExpToken& node, std::string_view text);
  [[noreturn]] void RaiseExpectedKind(const TExpToken& node, std::initializer_list<uint8_t> kinds);
  [[noreturn]] void RaiseErrorAt(int32_t line, int32_t column, std::string_view message);
  [[noreturn]] void RaiseErrorAtNode(const TExpToken& node, std::string_view message);

 private:
  void VerifyNode(TExpToken& node, int depth);
  void VerifyBinary(TExpToken& node);
  void VerifyExtended(TExpToken& node);
  void VerifyFunction(TExpToken& node);
  void CheckRightOperand(uint8_t op, const TExpToken& left, const TExpToken& right);
  void ResultArms(TExpToken& node, std::string_view name, size_t first);
  void FromArgument(TExpToken& node, const TExpToken& arg);
  void CheckCast(TExpToken& cast);
  void Promote(TExpToken& node);

  ExpressionColumnSource* resolver_ = nullptr;
  bool promote_ = false;
  bool allow_nulls_ = true;
};

}  // namespace kvdb

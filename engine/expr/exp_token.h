// The expression node: one TExpToken per operator, function, column or constant
// of a filter condition, computed value or SQL expression, with its own value
// buffer. Also the structural helpers every tree user needs (copy, free,
// compare, last positioned token) and the seam through which a tree reaches the
// statement or cursor it was parsed for.
//
// Ownership: a node owns Left, Right and its Arguments; Parent, Source,
// SubQuery and OuterValue are plain references.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/expr/value.h"

namespace kvdb {

class TExpToken;
class TExpressionParser;

// Node kinds (TExpToken::Kind).
enum ExpTokenKind : uint8_t {
  ekNone = 0,
  ekUnary = 1,          // Left; NOT, unary minus, unary plus
  ekBinary = 2,         // Left, Right; comparisons, AND, OR, arithmetic, IS [NOT] NULL
  ekPrefixCompare = 3,  // Left, Right, CompareLength; only made by constant folding
  ekExtended = 4,       // Arguments; LIKE, IN, BETWEEN and their NOT forms
  ekColumn = 5,         // Name, TableName, FieldNo
  ekConstant = 6,       // the value buffer
  ekWireOnly = 7,       // only in trees read from their serialized form
  ekFunction = 8,       // Op = function id, Arguments
};

// Operator and function ids (TExpToken::Op).
enum ExpOp : uint8_t {
  opNone = 0,
  opEqual = 3,
  opNotEqual = 4,
  opGreater = 5,
  opLess = 6,
  opGreaterEqual = 7,
  opLessEqual = 8,
  opNot = 9,
  opAnd = 10,
  opOr = 11,
  opNegate = 15,
  opPlus = 16,
  opAdd = 17,
  opSubtract = 18,
  opMultiply = 19,
  opDivide = 20,
  opSum = 21,
  opRunSum = 22,
  opCount = 23,
  opMin = 24,
  opMax = 25,
  opAvg = 26,
  opStdDev = 27,
  opLike = 28,
  opIn = 29,
  opInSubQuery = 30,
  opUpper = 31,
  opLower = 32,
  opBetween = 33,
  opNotBetween = 34,
  opNotLike = 35,
  opNotIn = 36,
  opNotInSubQuery = 37,
  opSubstring = 38,
  opReplace = 39,
  opPos = 40,
  opOccurs = 41,
  opTrimLeading = 42,
  opTrimTrailing = 43,
  opTrimBoth = 44,
  opLength = 45,
  opLeft = 46,
  opRight = 47,
  opRepeat = 48,
  opConcat = 49,
  opCast = 50,
  opExtractYear = 51,
  opExtractMonth = 52,
  opExtractWeek = 53,
  opExtractDay = 54,
  opExtractDayOfWeek = 55,
  opExtractDayOfYear = 56,
  opExtractHour = 57,
  opExtractMinute = 58,
  opExtractSecond = 59,
  opExtractMSecond = 60,
  opYearsFromMSecs = 61,
  opDaysFromMSecs = 62,
  opHoursFromMSecs = 63,
  opMinsFromMSecs = 64,
  opSecsFromMSecs = 65,
  opMSecsFromMSecs = 66,
  opIf = 67,
  opCoalesce = 68,
  opIfNull = 69,
  opAbs = 70,
  opRound = 71,
  opMod = 72,
  opACos = 73,
  opASin = 74,
  opATan = 75,
  opATan2 = 76,
  opCeiling = 77,
  opCos = 78,
  opCot = 79,
  opDegrees = 80,
  opExp = 81,
  opFloor = 82,
  opLog = 83,
  opLog10 = 84,
  opPi = 85,
  opPower = 86,
  opRadians = 87,
  opRand = 88,
  opSign = 89,
  opSin = 90,
  opSqrt = 91,
  opTan = 92,
  opTruncate = 93,
  opTextSearch = 94,
  opTextOccurs = 95,
  opLastAutoInc = 96,
  opIdentCurrent = 97,
  opCustomFunction = 98,
  opCurrentDate = 99,
  opCurrentTime = 100,
  opCurrentTimestamp = 101,
  opCurrentGuid = 102,
  opNullIf = 105,
  opCase = 106,
  opCaseConditions = 107,
  opCaseResults = 108,
};

inline bool IsComparisonOp(uint8_t op) { return op >= opEqual && op <= opLessEqual; }
inline bool IsAggregateOp(uint8_t op) { return op >= opSum && op <= opStdDev; }
inline bool IsExtractOp(uint8_t op) { return op >= opExtractYear && op <= opExtractMSecond; }

// The deepest tree the engine builds, reads or walks. Deeper input is refused
// with an engine error instead of exhausting the stack.
constexpr int kMaxExpressionDepth = 1000;

// The statement or cursor a tree is parsed for (TExpToken::SubQuery, the
// parser's Owner and Statement). The SQL engine's statements and the cursor
// implement it; the expression layer only calls through it. This is the one
// seam for everything that runs above the expression language: sub-queries,
// parameters, and the table functions LASTAUTOINC, IDENT_CURRENT, TEXTSEARCH
// and TEXTOCCURS. The defaults answer "not available here".
class ExpressionStatement {
 public:
  virtual ~ExpressionStatement() = default;

  // Parsing. "?" was read while this statement is the parser's Owner.
  virtual void AddParameter(TExpToken* marker) {}
  // IN (SELECT ...: called on the parser's Owner. Creates a child statement
  // owned by this one, registered as a sub-query of `current`; nullptr when
  // this owner cannot hold sub-queries (the parser then refuses them).
  virtual ExpressionStatement* CreateSubQuery(ExpressionStatement* current) { return nullptr; }
  // Called on the child: reads its SELECT from the parser's token stream.
  virtual void ParseSubQuery(TExpressionParser& parser, ExpressionStatement* parent) {}
  // The sub-query's SQL text (the text of the column node that holds it).
  virtual std::string SubQueryText() const { return {}; }

  // Evaluation. Each returns false when the host cannot answer; the evaluator
  // then raises its error.
  // IN (SELECT ...), called on the sub-query: is the value held by `probe`
  // among the sub-query's rows?
  virtual bool SubQueryContains(const TExpToken& probe, bool& contains) { return false; }
  // LASTAUTOINC / IDENT_CURRENT of a table, TEXTSEARCH / TEXTOCCURS over a
  // column: the call node's value goes to `result` (type, size, bytes, NULL).
  virtual bool TableFunction(const TExpToken& call, TExpToken& result) { return false; }
};

// One expression node. It is an engine value (DataType, SubType, Size, Scale,
// IsNull, Truncated and the value buffer, with its capacity rules) plus the
// node's own fields, public as in the engine's other records. The node's
// source text `Text` hides EngineValue::Text(); use ValueText() for the value.
class TExpToken : public EngineValue {
 public:
  TExpToken();
  ~TExpToken();
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  std::string Text;  // source text as written
  uint8_t Kind = ekNone;
  uint8_t Op = opNone;
  uint8_t OptimizeLevel = 0;  // 0 not, 1 partly, 2 fully optimised
  int32_t EstimatedRows = 0;
  int64_t EstimatedCost = 0;
  int32_t ChainDepth = 0;
  std::string Name;                         // column name (at most 255 characters) or "*"
  int16_t FieldNo = 0;                      // resolved field number, 0 when unresolved
  std::string TableName;                    // qualifier of a column (at most 255 characters)
  void* Source = nullptr;                   // where a column's value is read from (not owned)
  ExpressionStatement* SubQuery = nullptr;  // statement parsed for / sub-query (not owned)
  int32_t CompareLength = 0;                // prefix length of a prefix comparison; 0 = whole value
  uint8_t IgnoreCase = 0;
  uint8_t ReservedFlag = 0;
  int32_t Line = 0;
  int32_t Column = 0;
  TExpToken* Parent = nullptr;
  TExpToken* Left = nullptr;
  TExpToken* Right = nullptr;
  TExpToken* OuterValue = nullptr;  // a constant's source expression, for re-folding (not owned)
  std::vector<TExpToken*> Arguments;
  int32_t LeftOffset = 0;
  int32_t RightOffset = 0;
  int32_t ArgumentsOffset = 0;

  // The value buffer (EngineValue::data()).
  uint8_t* Value() { return data(); }
  const uint8_t* Value() const { return data(); }
  // The value of a string node up to its terminating zero.
  std::string_view ValueText() const { return EngineValue::Text(); }
  // Makes the node a string constant value: type string, the bytes and a zero, Size = length + 1.
  void SetStringValue(std::string_view s);

  // All attributes but Line, Column, OuterValue and the serializer fields; the
  // Left, Right and argument references are shared, not copied.
  void Assign(const TExpToken& other);
  // (AssignValue, from EngineValue, copies only the value.)
  // Node equality (operands and arguments are compared by the caller).
  bool SameAs(const TExpToken& other) const;

  // Links. A node owns Left, Right and its Arguments, and each child's Parent
  // is the node that holds it; these set both sides at once. A nil child
  // clears the operand (an argument slot stays, empty).
  void SetLeft(TExpToken* child);
  void SetRight(TExpToken* child);
  void AddArgument(TExpToken* child);
  // Makes the node a root (no parent), for a subtree taken out to be owned
  // elsewhere; the old parent's operand is the caller's to clear.
  void Detach() { Parent = nullptr; }
  // Puts `other` in the operand of this node's parent that holds this node
  // (its Left when it does, else its Right). Parent links stay as they are:
  // whoever moves whole subtrees sets them once every link is in place (see
  // ExchangeSubtrees).
  void ReplaceWith(TExpToken* other) const;
  // Gives every present child this node as its parent again: after Assign
  // shared another node's operands, or after links were moved by hand.
  void AdoptChildren();

  TExpToken* GetArgument(size_t i) const { return i < Arguments.size() ? Arguments[i] : nullptr; }
  // Extends the list with empty entries when i is past its end; links the
  // node's Parent like the setters above.
  void SetArgument(size_t i, TExpToken* node);
  size_t ArgumentCount() const { return Arguments.size(); }

  // The view a custom function gets of this value: strings longer than 512
  // characters and BLOBs are presented as memos (type 3, subtype 22, size 8).
  bool IsParamMemo() const;
  uint8_t GetParamDataType() const;
  uint8_t GetParamSubType() const;
  uint32_t GetParamSize() const;
  // Copies Size bytes (not a memo); for a memo the 32-bit length and nothing else,
  // since a memo's bytes are handed over by reference (GetParamMemo).
  void GetParamValue(uint8_t* dest) const;
  std::string_view GetParamMemo() const;

  // The serialized node record (serialized_tree.h has the block format).
  size_t WireSize() const;
  size_t WriteToWire(uint8_t* block, size_t offset) const;
};

// Structural helpers over whole trees. All of them walk without recursion, so
// no tree is too deep for them.

// The nodes a walk has still to visit, last in first out: the first few stay
// in the object (most trees are shallow, and a walk then allocates nothing),
// the rest go to the heap.
template <typename T>
class NodeStack {
 public:
  bool empty() const { return size_ == 0 && more_.empty(); }
  void push(T node) {
    if (more_.empty() && size_ < kFew)
      few_[size_++] = node;
    else
      more_.push_back(node);
  }
  T pop() {
    if (more_.empty()) return few_[--size_];
    T node = more_.back();
    more_.pop_back();
    return node;
  }

 private:
  static constexpr size_t kFew = 32;
  T few_[kFew];
  size_t size_ = 0;
  std::vector<T> more_;
};

// Deep copy; nil gives nil. Parent, Source and SubQuery references are kept; a
// sub-query statement is shared, not copied.
TExpToken* CopyExpression(const TExpToken* node);
// Frees Left, Right, every argument subtree and the node; sets the reference to nil.
void FreeExpression(TExpToken*& node);
// Structural equality by TExpToken::SameAs; two nil trees are equal.
bool ExpressionsEqual(const TExpToken* a, const TExpToken* b);
// The node whose position the verifier reports for a subtree.
const TExpToken* LastPositionedToken(const TExpToken* node);
// Height of a tree: 0 for nil, 1 for a single node.
int ExpressionDepth(const TExpToken* node);

// Owns a tree for the length of a scope (parsing, tests, rewriting helpers).
struct ExpressionDeleter {
  void operator()(TExpToken* node) const { FreeExpression(node); }
};
using ExpressionPtr = std::unique_ptr<TExpToken, ExpressionDeleter>;

// Case-insensitive comparison of engine names (Windows-1252, locale-free case table).
bool SameNameText(std::string_view a, std::string_view b);
// Windows-1252 upper case of one byte.
uint8_t UpperChar1252(uint8_t c);

}  // namespace kvdb

// The type verifier: operand checks, result types and sizes, condition
// promotion, date and time constants and CAST sizes.
//
// A tree is verified once after parsing, children before their parent, so a
// parent reads its operands' final types. Every error names what was expected
// and the text that was found, at the position of the offending node.
#include "engine/expr/verifier.h"

#include <algorithm>
#include <limits>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/expr/value.h"

namespace kvdb {

using namespace type_sets;

namespace {

// Also takes in dtLargeInt, so use this for "is it a whole number at all" and IsSmallFamily where
// the width of the result matters.
bool IsIntFamily(uint8_t t) { return t == dtSmallInt || t == dtInteger || t == dtWord || t == dtLargeInt; }
// Leaves out dtLargeInt: in the tables below two operands of this family usually give dtInteger,
// while one dtLargeInt beside them widens the result to dtLargeInt.
bool IsSmallFamily(uint8_t t) { return t == dtSmallInt || t == dtInteger || t == dtWord; }
bool IsNumeric(uint8_t t) { return IsIntFamily(t) || t == dtFloat || t == dtBcd; }
bool IsTemporal(uint8_t t) { return t == dtDate || t == dtTime || t == dtTimeStamp; }
// A dtBlob counts as text only with the dstMemo subtype. CheckRightOperand relies on this to tell
// memos from other BLOBs, which it then holds to the kEmpty set.
bool IsStringOrMemoNode(const TExpToken& n) {
  return n.DataType == dtString || (n.DataType == dtBlob && n.SubType == dstMemo);
}

// The size that goes with a type when no operand supplies one. dtBlob is answered here with 8
// instead of being passed on to FixedTypeSize.
uint32_t SizeForType(uint8_t type) {
  switch (type) {
    case dtBlob: return 8;
    default: return FixedTypeSize(type);
  }
}

// One direction of the result-type table.
uint8_t ResultOneWay(uint8_t op, uint8_t l, uint8_t r) {
  // Returns 0 when this order of the operands has no row. BinaryResultType then asks again with
  // the two swapped, so a pair that gives the same type both ways needs listing only once.
  switch (op) {
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 10:
    // Boolean whatever the operands are, so such a node has a type even beside a dtNull operand.
    // Whether the operands fit each other is left to CheckRightOperand.
    case 11: return dtBoolean;
    case 17:
      if (l == dtString && r == dtString) return dtString;
      if (l == dtString && r == dtBlob) return dtBlob;
      if (l == dtBlob && (r == dtString || r == dtBlob)) return dtBlob;
      // A date, time or timestamp keeps its type when an integer is added, also when the integer
      // comes first: dtInteger with dtDate is answered by the next rows, which return r.
      if (IsTemporal(l) && IsIntFamily(r)) return l;
      if (IsSmallFamily(l) && IsSmallFamily(r)) return dtInteger;
      if (IsSmallFamily(l) &&
          (r == dtDate || r == dtFloat || r == dtBcd || r == dtTime || r == dtTimeStamp || r == dtLargeInt))
        return r;
      if (l == dtLargeInt && IsIntFamily(r)) return dtLargeInt;
      if (l == dtLargeInt && (r == dtDate || r == dtFloat || r == dtBcd || r == dtTime || r == dtTimeStamp)) return r;
      if (l == dtFloat && IsNumeric(r)) return dtFloat;
      if (l == dtBcd && (IsIntFamily(r) || r == dtBcd)) return dtBcd;
      // Float wins over BCD in both orders: dtFloat on the left is caught two rows up, dtBcd on
      // the left here.
      if (l == dtBcd && r == dtFloat) return dtFloat;
      return 0;
    case 18:
      if (l == dtDate && r == dtDate) return dtInteger;
      if (l == dtDate && IsIntFamily(r)) return dtDate;
      if (l == dtTime && IsIntFamily(r)) return dtTime;
      if (l == dtTime && r == dtTime) return dtInteger;
      // Timestamps are held as milliseconds in a double, and their difference stays a dtFloat: 25
      // days are 2,160,000,000 milliseconds, already more than a 32-bit integer holds. A date on
      // the left of a timestamp finds this row in the swapped pass.
      if (l == dtTimeStamp && (r == dtDate || r == dtTime || r == dtTimeStamp)) return dtFloat;
      if (l == dtTimeStamp && IsIntFamily(r)) return dtTimeStamp;
      // A number less a number follows the rules of multiplication.
      [[fallthrough]];
    case 19:
      if (IsSmallFamily(l)) {
        if (IsSmallFamily(r)) return dtInteger;
        if (r == dtFloat || r == dtBcd || r == dtLargeInt) return r;
        // Stops here for a small integer beside a type not listed, so a later row cannot pick the
        // pair up. The swapped order is still tried by the caller.
        return 0;
      }
      if (l == dtFloat && IsNumeric(r)) return dtFloat;
      if (l == dtBcd && (IsIntFamily(r) || r == dtBcd)) return dtBcd;
      if (l == dtBcd && r == dtFloat) return dtFloat;
      if (l == dtLargeInt && IsIntFamily(r)) return dtLargeInt;
      if (l == dtLargeInt && (r == dtFloat || r == dtBcd)) return r;
      return 0;
    case 20:
      // Two integers give dtFloat here, unlike the case above, so a fractional result has a type
      // that can hold it.
      if (IsIntFamily(l) && (IsIntFamily(r) || r == dtFloat)) return dtFloat;
      if (IsIntFamily(l) && r == dtBcd) return dtBcd;
      if (l == dtFloat && IsNumeric(r)) return dtFloat;
      if (l == dtBcd && (IsIntFamily(r) || r == dtBcd)) return dtBcd;
      if (l == dtBcd && r == dtFloat) return dtFloat;
      return 0;
    case 72:
      // Only integer types have rows for this operator. A float or BCD operand ends in 0 in both
      // orders.
      if (IsSmallFamily(l) && IsSmallFamily(r)) return dtInteger;
      if (IsSmallFamily(l) && r == dtLargeInt) return dtLargeInt;
      if (l == dtLargeInt && IsIntFamily(r)) return dtLargeInt;
      return 0;
    default: return 0;
  }
}

// L and R are the operand types, l and r their subtypes. The answer 0 means that no rule matched,
// which makes BinaryResultSubType try once more with l and r exchanged.
uint8_t SubTypePass(uint8_t op, uint8_t L, uint8_t l, uint8_t R, uint8_t r) {
  switch (op) {
    case 17:
      // A text joined with a BLOB, in either order, is a memo, in step with the dtBlob that
      // ResultOneWay gives for the same pair.
      if (L == dtString && R == dtBlob) return dstMemo;
      if (L == dtBlob) return dstMemo;
      // Wide text joined with any text stays wide.
      if (L == dtString && R == dtString && l == dstWideChar) return dstWideChar;
      // Money is kept when the other operand has no subtype of its own or, by the next row, when
      // the money operand stands beside a numeric type.
      if (l == 0 && r == dstMoney) return dstMoney;
      if (l == dstMoney && IsNumeric(R)) return dstMoney;
      return 0;
    case 18:
    // Only a money subtype in l is looked at. Money on the right is found in the second pass,
    // where it arrives as l.
    case 20: return (l == dstMoney && IsNumeric(R)) ? dstMoney : 0;
    case 19:
      if (l == 0 && r == dstMoney) return dstMoney;
      if (l == dstMoney && IsNumeric(R)) return dstMoney;
      return 0;
    default: return 0;
  }
}

// Goes by the NULL flag, not by DataType, so a NULL constant that already carries a type still
// counts. Columns and functions never do, whatever they may yield for a row.
bool IsNullConstant(const TExpToken& n) { return n.Kind == ekConstant && n.IsNull; }

// The size of two texts joined: both sizes less one terminator; a wide result
// counts the characters of both (a narrow one's bytes, a wide one's units) in
// units, with the field form's one terminating byte.
uint32_t JoinedTextSize(const TExpToken& node, const TExpToken& a, const TExpToken& b) {
  // Reads the type and subtype of node, so the caller must have set both before asking for the
  // size. Example: a wide text of Size 11 (5 characters) joined with a narrow one of Size 4 (3
  // characters) gives 2 x 8 + 1 = 17.
  if (node.DataType == dtString && node.SubType == dstWideChar) {
    auto chars = [](const TExpToken& x) -> uint64_t {
      // Size is unsigned: without the test for 0 an operand of no size would wrap to a huge count.
      const uint64_t n = x.Size ? x.Size - 1 : 0;
      return x.DataType == dtString && x.SubType == dstWideChar ? n / 2 : n;
    };
    return static_cast<uint32_t>(std::min<uint64_t>(2 * (chars(a) + chars(b)) + 1, UINT32_MAX));
  }
  // Added in 64 bits so that two large memo sizes are capped instead of wrapping to a small one.
  // Sizes 6 and 4 give 9: 5 + 3 characters and one terminator. Two zero sizes stay 0.
  const uint64_t size = uint64_t(a.Size) + b.Size;
  return static_cast<uint32_t>(std::min<uint64_t>(size ? size - 1 : 0, UINT32_MAX));
}

// Stores `text` read as a value of the date, time or timestamp `type` in the
// constant `x`, whose type the caller sets; raises ConversionError, leaving
// `x` as it was, when the text does not read as one.
void StoreDateTimeText(TExpToken& x, uint8_t type, const std::string& text) {
  // The text is read in full before the buffer is touched. That order is what lets a caller catch
  // ConversionError and go on with the constant intact, as the EXTRACT branch of VerifyFunction
  // does. Pass a copy of the text, not a view into x, since the new number overwrites those bytes.
  if (type == dtDate || type == dtTime) {
    const int32_t v = type == dtDate ? TextToDayNumber(text) : TextToTimeMSecs(text);
    x.SetValueSize(4);
    x.SetInt32(v);
  } else {
    // Milliseconds counted through the day number need 8 bytes, where a date or a time alone fits
    // in the 4 bytes of the branch above.
    const double ts = TextToTimestampMSecs(text);
    x.SetValueSize(8);
    x.SetDouble(ts);
  }
}

// The names as a list in words: "a", "a, or b", "a, b, or c".
std::string ListText(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? ", or " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

uint8_t BinaryResultType(uint8_t op, uint8_t left, uint8_t right) {
  // The order as written is tried first, so a row for it takes precedence over a row for the
  // swapped pair. 0 is returned when neither order has one.
  uint8_t t = ResultOneWay(op, left, right);
  return t ? t : ResultOneWay(op, right, left);
}

uint8_t BinaryResultSubType(uint8_t op, uint8_t L, uint8_t l, uint8_t R, uint8_t r) {
  // The second pass exchanges the subtypes but leaves the types in place. Example: a plain string
  // plus a wide string matches nothing at first, then dstWideChar arrives as l with both types
  // still dtString, and the result is wide.
  uint8_t s = SubTypePass(op, L, l, R, r);
  return s ? s : SubTypePass(op, L, r, R, l);
}

std::string TypeListText(const TypeSet& set) {
  std::vector<const char*> names;
  // Type and subtype are looked up separately, just as CheckOperandType does, so a set holding
  // dtString, dtFloat, dstNone and dstMoney is worded as String, Currency and Float.
  auto sub = [&](uint8_t type, uint8_t subtype, const char* name) {
    if (set.HasType(type) && set.HasSubType(subtype)) names.push_back(name);
  };
  auto type = [&](uint8_t t, const char* name) {
    if (set.HasType(t)) names.push_back(name);
  };
  // The order of these calls is the order of the names in the error text.
  sub(dtString, dstFixedChar, "FixedChar");
  sub(dtString, dstGuid, "GUID");
  sub(dtString, dstNone, "String");
  type(dtBytes, "Bytes");
  type(dtVarBytes, "VarBytes");
  type(dtBoolean, "Boolean");
  type(dtSmallInt, "SmallInt");
  type(dtWord, "Word");
  sub(dtInteger, dstAutoInc, "AutoInc");
  sub(dtInteger, dstNone, "Integer");
  type(dtLargeInt, "LargeInt");
  sub(dtFloat, dstMoney, "Currency");
  sub(dtFloat, dstNone, "Float");
  type(dtBcd, "BCD");
  type(dtDate, "Date");
  type(dtTime, "Time");
  type(dtTimeStamp, "Timestamp");
  sub(dtBlob, dstMemo, "Memo");
  sub(dtBlob, dstGraphic, "Graphic");
  sub(dtBlob, dstNone, "BLOB");
  // NULL is put in front after the list is worded, so ListText does not count it: one name reads
  // "NULL, Boolean", two read "NULL, String, or Memo".
  return names.empty() ? "NULL" : "NULL, " + ListText(names);
}

std::string KindListText(std::initializer_list<uint8_t> kinds) {
  static const std::pair<uint8_t, const char*> kNames[] = {
      {1, "unary operator"}, {2, "binary operator"}, {3, "compare operator"}, {4, "extended binary operator"},
      {5, "column name"},    {6, "constant value"},  {8, "function name"}};
  std::vector<const char*> names;
  // Walks the table, not the argument, so names come out in table order and once each. A kind
  // without a row adds nothing to the text.
  for (const auto& [kind, name] : kNames)
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) names.push_back(name);
  return ListText(names);
}

// ---------------------------------------------------------------------------
// Errors

void TExpressionVerifier::RaiseErrorAt(int32_t line, int32_t column, std::string_view message) {
  // Every error of the verifier ends here. The code after a failed check goes on to dereference
  // the operand it tested, so RaiseError must not return.
  std::string text(message);
  text += " in ";
  text += ContextName;
  // The limit covers the context too: with a long message it is the end, the name of the context,
  // that is lost.
  if (text.size() > 255) text.resize(255);
  RaiseError(ErrorCode, {.table = TableName,
                         .database = DatabaseName,
                         .message = text,
                         .line = static_cast<uint32_t>(std::max(line, 0)),
                         .column = static_cast<uint32_t>(std::max(column, 0))});
}

void TExpressionVerifier::RaiseErrorAtNode(const TExpToken& node, std::string_view message) {
  // Looks for a token with a position through LastPositionedToken and falls back on the node
  // itself when there is none. RaiseExpected, in contrast, reports the node's own position.
  const TExpToken* at = LastPositionedToken(&node);
  if (!at) at = &node;
  RaiseErrorAt(at->Line, at->Column, message);
}

void TExpressionVerifier::RaiseExpected(const TExpToken& node, std::string_view text) {
  std::string m = "Expected ";
  m += text;
  m += " but instead found ";
  // Quotes the node's own token, so for an operator the user sees the operator and not the whole
  // operand below it.
  m += node.Text;
  RaiseErrorAt(node.Line, node.Column, m);
}

void TExpressionVerifier::RaiseExpectedKind(const TExpToken& node, std::initializer_list<uint8_t> kinds) {
  RaiseExpected(node, KindListText(kinds));
}

// ---------------------------------------------------------------------------
// Checks

void TExpressionVerifier::CheckOperandType(const TExpToken& node, const TypeSet& set, bool allow_nulls) {
  // Must come before the set test, as NULL is not looked up in the set when it is allowed. With
  // allow_nulls false a dtNull operand has to pass the set like any other type.
  if (allow_nulls && node.DataType == dtNull) return;
  // The two tests are independent: a set cannot say that a subtype belongs to one type only. Where
  // that matters, callers choose a narrower set by the operand's type, as RequireStringOrMemo
  // does.
  if (set.HasType(node.DataType) && set.HasSubType(node.SubType)) return;
  RaiseExpected(node, TypeListText(set) + " expression");
}

void TExpressionVerifier::RequireStringOrMemo(const TExpToken& node, bool allow_nulls) {
  // One set with dtString, dtBlob, dstNone and dstMemo would also accept a dtBlob with dstNone, so
  // strings and everything else are tested against separate sets. An operand that is neither is
  // refused with the kMemo names in the message.
  CheckOperandType(node, node.DataType == dtString ? kStr : kMemo, allow_nulls);
}

void TExpressionVerifier::RequireBlobOperand(const TExpToken& node, bool allow_nulls) {
  CheckOperandType(node, kBlobAny, allow_nulls);
}

void TExpressionVerifier::RequireIntegerOperand(const TExpToken& node, bool allow_nulls) {
  CheckOperandType(node, kInt, allow_nulls);
}

void TExpressionVerifier::RequireColumnName(const TExpToken& node) {
  // Tests how the operand is written, not its type: a function or CAST that yields a fitting type
  // is still refused.
  if (node.Kind != ekColumn) RaiseExpectedKind(node, {ekColumn});
}

void TExpressionVerifier::RequireConstantValue(const TExpToken& node) {
  if (node.Kind != ekConstant) RaiseExpectedKind(node, {ekConstant});
}

void TExpressionVerifier::RequireColumnOrConstant(const TExpToken& node) {
  if (node.Kind != ekColumn && node.Kind != ekConstant) RaiseExpectedKind(node, {ekColumn, ekConstant});
}

// The check of a right operand by the left operand's type.
void TExpressionVerifier::CheckRightOperand(uint8_t op, const TExpToken& left, const TExpToken& right) {
  // Judges the right operand only, and takes the left one as already checked. A left type that no
  // branch names, dtNull among them, lets the right operand through unchecked.
  const uint8_t L = left.DataType;
  const bool string_like = IsStringOrMemoNode(left);
  const bool blob_like = L == dtBlob && !string_like;
  // The set depends on the right operand's own type, because subtypes are matched apart from
  // types.
  auto string_rule = [&]() { CheckOperandType(right, right.DataType == dtString ? kStr : kStrMemo, allow_nulls_); };
  switch (op) {
    case 3:
    // Also the general "do these two go together" rule: CheckCompatibleOperand and the IN and
    // BETWEEN checks come here with opEqual even though no comparison was written.
    case 4:
      if (string_like)
        string_rule();
      else if (blob_like)
        CheckOperandType(right, kEmpty, allow_nulls_);
      else if (L == dtDate || L == dtTimeStamp)
        CheckOperandType(right, kDates, allow_nulls_);
      else if (L == dtBoolean)
        CheckOperandType(right, kIntBool, allow_nulls_);
      else if (IsIntFamily(L))
        CheckOperandType(right, kNumBool, allow_nulls_);
      else if (L == dtFloat || L == dtBcd)
        CheckOperandType(right, kNum, allow_nulls_);
      else if (L == dtBytes || L == dtVarBytes)
        CheckOperandType(right, kByteSet, allow_nulls_);
      else if (L == dtTime)
        CheckOperandType(right, kTimeOnly, allow_nulls_);
      return;
    case 5:
    case 6:
    case 7:
    // Has no branch for booleans or byte values, unlike the cases above. VerifyBinary tests the
    // left operand against kOrdered before it gets here.
    case 8:
      if (string_like)
        string_rule();
      else if (blob_like)
        CheckOperandType(right, kEmpty, allow_nulls_);
      else if (L == dtDate || L == dtTimeStamp)
        CheckOperandType(right, kDates, allow_nulls_);
      else if (IsNumeric(L))
        CheckOperandType(right, kNum, allow_nulls_);
      else if (L == dtTime)
        CheckOperandType(right, kTimeOnly, allow_nulls_);
      return;
    case 10:
    case 11:
      if (L == dtBoolean) CheckOperandType(right, kBool, allow_nulls_);
      return;
    case 17:
      // Temporal types are tested before the numeric ones and take integers only, in line with the
      // rows of ResultOneWay that keep the temporal type.
      if (IsTemporal(L))
        CheckOperandType(right, kInt, allow_nulls_);
      else if (string_like)
        string_rule();
      else if (blob_like)
        CheckOperandType(right, kEmpty, allow_nulls_);
      else if (IsIntFamily(L))
        CheckOperandType(right, kMinusLeft, allow_nulls_);
      else if (L == dtFloat || L == dtBcd)
        CheckOperandType(right, kNum, allow_nulls_);
      return;
    // Each temporal type has a set of its own here, because what may be subtracted differs for a
    // date, a time and a timestamp.
    case 18:
      if (L == dtDate)
        CheckOperandType(right, MakeTypeSet({2, 5, 6, 12, 18}, {0, 29}), allow_nulls_);
      else if (IsNumeric(L))
        CheckOperandType(right, kNum, allow_nulls_);
      else if (L == dtTime)
        CheckOperandType(right, MakeTypeSet({5, 6, 10, 12, 18}, {0, 29}), allow_nulls_);
      else if (L == dtTimeStamp)
        CheckOperandType(right, MakeTypeSet({2, 5, 6, 10, 11, 12, 18}, {0, 29}), allow_nulls_);
      return;
    case 19:
    case 20:
      if (IsNumeric(L)) CheckOperandType(right, kNum, allow_nulls_);
      return;
    case 72:
      if (IsIntFamily(L)) CheckOperandType(right, kInt, allow_nulls_);
      return;
    default: return;
  }
}

void TExpressionVerifier::CheckCompatibleOperand(const TExpToken& first, const TExpToken& second, bool allow_nulls) {
  // CheckRightOperand reads the member and not a parameter, so the caller's NULL rule is swapped
  // in for this one check and put back on both ways out. If an error left it changed, a later
  // check on the same verifier would run under the wrong rule.
  bool saved = allow_nulls_;
  allow_nulls_ = allow_nulls;
  try {
    CheckRightOperand(opEqual, first, second);
  } catch (...) {
    allow_nulls_ = saved;
    throw;
  }
  allow_nulls_ = saved;
}

void TExpressionVerifier::CoerceDateTimeConstant(const TExpToken& typed, TExpToken& other) {
  // Only constants can be rewritten at this stage; a string column beside a date is left for the
  // type checks to judge. Once converted, a constant is no longer dtString, so calling this for
  // both orders of a pair never converts it twice.
  if (!IsTemporal(typed.DataType) || other.Kind != ekConstant || other.DataType != dtString) return;
  // Copied because StoreDateTimeText writes the number into the buffer the text lives in.
  std::string text(other.ValueText());
  try {
    StoreDateTimeText(other, typed.DataType, text);
  } catch (const ConversionError&) {
    RaiseExpected(other, TypeListText(kDateTime) + " expression");
  }
  // Set only after the text has been read, so a constant that does not convert is reported while
  // it is still a string.
  other.DataType = typed.DataType;
  other.SubType = dstNone;
  // The constant takes over the size of the value it is compared with, and the standard size of
  // the type when that node has none yet.
  other.SetValueSize(typed.Size ? typed.Size : SizeForType(typed.DataType));
  other.Scale = typed.Scale;
  other.IsNull = false;
}

// ---------------------------------------------------------------------------
// Verification

void TExpressionVerifier::Verify(TExpToken& root, bool promote, bool allow_nulls) {
  // Both settings stay in force for the whole walk. Detaching the root below clears its parent,
  // which is how Promote recognises the top of a condition.
  promote_ = promote;
  allow_nulls_ = allow_nulls;
  // The tree is checked as a whole of its own, whatever holds it.
  root.Detach();
  VerifyNode(root, 0);
}

// Turns a bare boolean or integer that stands as a condition into the comparison "node = TRUE".
// The node is rewritten in place and its old content moves into a new left operand, so the
// parent's pointer and any reference a caller holds stay valid.
void TExpressionVerifier::Promote(TExpToken& node) {
  if (!promote_) return;
  const uint8_t t = node.DataType;
  if (!(t == dtBoolean || IsIntFamily(t))) return;
  const TExpToken* p = node.Parent;
  // A condition is the root, the operand of NOT, or a side of AND or OR. In "a = 5" neither side
  // qualifies, since the parent is another operator.
  bool condition =
      !p || (p->Kind == ekUnary && p->Op == opNot) || (p->Kind == ekBinary && (p->Op == opAnd || p->Op == opOr));
  if (!condition) return;
  auto* copy = new TExpToken();
  copy->Assign(node);
  copy->Line = node.Line;
  copy->Column = node.Column;
  copy->OuterValue = node.OuterValue;
  // The children must name the copy as their parent; otherwise they would still point at the node
  // that is about to become the comparison.
  copy->AdoptChildren();
  auto* truth = new TExpToken();
  truth->Kind = ekConstant;
  truth->Text = "TRUE";
  truth->DataType = dtBoolean;
  // Booleans take 2 bytes and are written as a 16-bit 1. The size comes first so that the buffer
  // has room for it.
  truth->SetValueSize(2);
  truth->SetUInt16(1);
  truth->Line = node.Line;
  truth->Column = node.Column;
  truth->SubQuery = node.SubQuery;
  // From here on node sheds what it was: arguments, names and field number now belong to the copy,
  // and only the comparison's own fields remain.
  node.Arguments.clear();
  node.Kind = ekBinary;
  node.Op = opEqual;
  node.Text = "=";
  node.Name.clear();
  node.TableName.clear();
  node.FieldNo = 0;
  node.DataType = dtBoolean;
  node.SubType = dstNone;
  node.Scale = 0;
  node.SetValueSize(2);
  node.IsNull = false;
  node.SetLeft(copy);
  node.SetRight(truth);
  // The link went to the copy above. The comparison yields its own result and must not keep it.
  node.OuterValue = nullptr;
}

void TExpressionVerifier::VerifyNode(TExpToken& node, int depth) {
  // The root is depth 0, so a node at exactly kMaxExpressionDepth still passes. The limit bounds
  // this recursion and with it the stack a deeply nested text can use.
  if (depth > kMaxExpressionDepth)
    RaiseErrorAt(node.Line, node.Column,
                 "Expression nested more than " + std::to_string(kMaxExpressionDepth) + " levels deep");
  // Whoever built the tree may have linked operands by hand: each node gives
  // its children their parent before they are checked (promotion reads it).
  node.AdoptChildren();
  switch (node.Kind) {
    case ekUnary: {
      if (!node.Left) RaiseExpected(node, "expression");
      // Verified before its type is read, as the operand may be promoted on the way: with
      // promotion on, an integer column below NOT is already a boolean "column = TRUE" when the
      // check below sees it.
      VerifyNode(*node.Left, depth + 1);
      TExpToken& x = *node.Left;
      if (node.Op == opNot) {
        CheckOperandType(x, kBool, allow_nulls_);
        node.DataType = dtBoolean;
        node.SubType = dstNone;
      } else {
        CheckOperandType(x, kNum, allow_nulls_);
        node.DataType = x.DataType;
        node.SubType = x.SubType;
      }
      // NOT yields a 2-byte boolean; the other unary operators keep the size, type and scale of
      // their operand.
      node.SetValueSize(node.Op == opNot ? 2 : x.Size);
      node.Scale = x.Scale;
      return;
    }
    case ekBinary:
    case ekPrefixCompare:
      if (!node.Left || !node.Right) RaiseExpected(node, "expression");
      VerifyNode(*node.Left, depth + 1);
      VerifyNode(*node.Right, depth + 1);
      VerifyBinary(node);
      return;
    case ekExtended:
      for (size_t i = 0; i < node.ArgumentCount(); ++i) {
        TExpToken* a = node.GetArgument(i);
        // Tested before the sub-query exception below, so even an argument that is not verified
        // here must be present.
        if (!a) RaiseExpected(node, "expression");
        // The column that holds a sub-query is typed by the SQL engine.
        if ((node.Op == opInSubQuery || node.Op == opNotInSubQuery) && i == 1) continue;
        VerifyNode(*a, depth + 1);
      }
      VerifyExtended(node);
      return;
    case ekColumn:
      // "*" stands for no single column and is left alone. Without a resolver a column keeps the
      // type it came with.
      if (node.Name != "*" && resolver_) {
        if (!resolver_->ResolveColumn(node)) RaiseExpectedKind(node, {ekColumn});
      }
      // Has to follow the resolving, since Promote decides by the column's type.
      Promote(node);
      return;
    case ekConstant: Promote(node); return;
    case ekFunction:
      for (size_t i = 0; i < node.ArgumentCount(); ++i) {
        TExpToken* a = node.GetArgument(i);
        // A missing argument is passed over here because some are optional. VerifyFunction raises
        // the error for those the function needs.
        if (a) VerifyNode(*a, depth + 1);
      }
      VerifyFunction(node);
      return;
    default: return;
  }
}

void TExpressionVerifier::VerifyBinary(TExpToken& node) {
  TExpToken& l = *node.Left;
  TExpToken& r = *node.Right;
  // Must come before the checks: a text constant beside a date would otherwise be refused as a
  // string. Both orders are tried because the constant may stand on either side.
  CoerceDateTimeConstant(l, r);
  CoerceDateTimeConstant(r, l);
  const uint8_t op = node.Op;
  switch (op) {
    case 3:
    case 4: CheckOperandType(l, kAny, allow_nulls_); break;
    case 5:
    case 6:
    case 7:
    case 8: CheckOperandType(l, kOrdered, allow_nulls_); break;
    case 10:
    case 11: CheckOperandType(l, kBool, allow_nulls_); break;
    case 17: CheckOperandType(l, kPlusLeft, allow_nulls_); break;
    case 18: CheckOperandType(l, kMinusLeft, allow_nulls_); break;
    case 19:
    case 20: CheckOperandType(l, kNum, allow_nulls_); break;
    case 72: CheckOperandType(l, kInt, allow_nulls_); break;
    default: break;
  }
  // A NULL on the left gives no type to judge the right operand by.
  if (l.DataType != dtNull) CheckRightOperand(op, l, r);
  const uint8_t type = BinaryResultType(op, l.DataType, r.DataType);
  node.DataType = type;
  node.SubType = BinaryResultSubType(op, l.DataType, l.SubType, r.DataType, r.SubType);
  node.Scale = 0;
  const bool texts =
      (l.DataType == dtString || l.DataType == dtBlob) && (r.DataType == dtString || r.DataType == dtBlob);
  // The operator is tested as well as the operands, because comparing two texts yields a 2-byte
  // boolean, not a joined text.
  if (op == opAdd && texts) {
    node.SetValueSize(JoinedTextSize(node, l, r));
  } else if (type == dtString) {
    node.SetValueSize(std::max(l.Size, r.Size));
  } else {
    node.SetValueSize(SizeForType(type));
    // The larger of the two scales: 2 and 4 decimal places give 4. Results of other types keep
    // scale 0.
    if (type == dtBcd) node.Scale = std::max(l.Scale, r.Scale);
  }
}

void TExpressionVerifier::VerifyExtended(TExpToken& node) {
  // BETWEEN needs the value and both bounds, the others a value and at least one more. The loops
  // below count on this and do not test the arguments again.
  const size_t needed = (node.Op == opBetween || node.Op == opNotBetween) ? 3 : 2;
  if (node.ArgumentCount() < needed) RaiseExpected(node, "expression");
  switch (node.Op) {
    case opLike:
    case opNotLike:
      // A third argument is optional and has to be a text as well when given.
      for (size_t i = 0; i < std::min<size_t>(node.ArgumentCount(), 3); ++i)
        RequireStringOrMemo(*node.GetArgument(i), allow_nulls_);
      break;
    case opIn:
    case opNotIn:
    case opBetween:
    case opNotBetween:
    case opInSubQuery:
    case opNotInSubQuery: {
      if (node.ArgumentCount() == 0) RaiseExpected(node, "expression");
      TExpToken& v = *node.GetArgument(0);
      for (size_t i = 1; i < node.ArgumentCount(); ++i) {
        TExpToken& a = *node.GetArgument(i);
        // The column that holds a sub-query was not verified by VerifyNode; while it has no type
        // there is nothing to compare with.
        if ((node.Op == opInSubQuery || node.Op == opNotInSubQuery) && a.DataType == dtNull) continue;
        // Both ways again, so a text constant being tested takes the type of a date item. From
        // then on v is temporal, and text constants later in the list are converted to match it.
        CoerceDateTimeConstant(v, a);
        CoerceDateTimeConstant(a, v);
        if (v.DataType != dtNull) CheckRightOperand(opEqual, v, a);
      }
      break;
    }
    default: break;
  }
  node.DataType = dtBoolean;
  node.SubType = dstNone;
  node.Scale = 0;
  node.SetValueSize(2);
}

// Gives a function the type, scale and size of one of its arguments. Callers that want a different
// scale or size must set it afterwards.
void TExpressionVerifier::FromArgument(TExpToken& node, const TExpToken& arg) {
  node.DataType = arg.DataType;
  node.SubType = arg.SubType;
  node.Scale = arg.Scale;
  node.SetValueSize(arg.Size);
  // Any BLOB result is a memo, whatever subtype the argument had.
  if (arg.DataType == dtBlob) node.SubType = dstMemo;
}

void TExpressionVerifier::ResultArms(TExpToken& node, std::string_view name, size_t first) {
  const size_t count = node.ArgumentCount();
  // Tested before the loops below, which would otherwise find no arm and report that all of them
  // are NULL.
  if (first >= count) RaiseExpected(node, "expression");
  for (size_t i = first; i < count; ++i)
    if (!node.GetArgument(i)) RaiseExpected(node, "expression");
  bool all_null = true;
  for (size_t i = first; i < count; ++i)
    if (!IsNullConstant(*node.GetArgument(i))) all_null = false;
  // With nothing but NULL constants there is no arm to take a result type from.
  if (all_null)
    RaiseErrorAtNode(*node.GetArgument(first),
                     "At least one of the " + std::string(name) + " expression arguments must be a non-NULL value");
  // Arms are matched with their neighbour, not all with the first. NULL arms are accepted here
  // whatever the verifier's own setting is.
  for (size_t i = first; i + 1 < count; ++i) {
    TExpToken& a = *node.GetArgument(i);
    TExpToken& b = *node.GetArgument(i + 1);
    CoerceDateTimeConstant(a, b);
    CoerceDateTimeConstant(b, a);
    CheckCompatibleOperand(a, b, true);
  }
  const TExpToken& f = *node.GetArgument(first);
  node.DataType = f.DataType;
  node.SubType = f.SubType;
  node.Scale = f.Scale;
  uint32_t size = f.Size;
  for (size_t i = first; i < count; ++i) {
    const TExpToken& a = *node.GetArgument(i);
    // Type, subtype, scale and size are taken together from one arm so that they stay matched.
    // Example: a 4-byte dtInteger followed by an 8-byte dtLargeInt gives dtLargeInt with size 8.
    // On a tie the earlier arm stays.
    if (a.Size > size || a.Scale > node.Scale) {
      node.DataType = a.DataType;
      node.SubType = a.SubType;
      node.Scale = a.Scale;
      size = a.Size;
    }
  }
  // A text result with a wide arm is wide, long enough for the longest arm.
  bool wide = false;
  // Counts characters, since sizes of narrow and wide arms do not compare directly. A wide arm of
  // Size 11 has 5 characters and a narrow one of Size 9 has 8, so the result needs 2 x 8 + 1 = 17
  // bytes.
  uint64_t chars = 0;
  for (size_t i = first; i < count && node.DataType == dtString; ++i) {
    const TExpToken& a = *node.GetArgument(i);
    if (a.DataType != dtString) continue;
    const bool arm_wide = a.SubType == dstWideChar;
    wide = wide || arm_wide;
    chars = std::max<uint64_t>(chars, a.Size ? (arm_wide ? (a.Size - 1) / 2 : a.Size - 1) : 0);
  }
  if (wide) {
    node.SubType = dstWideChar;
    size = static_cast<uint32_t>(std::min<uint64_t>(2 * chars + 1, UINT32_MAX));
  }
  node.SetValueSize(size);
  Promote(node);
}

void TExpressionVerifier::CheckCast(TExpToken& cast) {
  TExpToken* source = cast.GetArgument(0);
  if (!source) RaiseExpected(cast, "expression");
  // Here the node is checked itself: its type is the target of the CAST, and NULL is refused so
  // that a target type is required.
  CheckOperandType(cast, kAny, false);
  // A NULL constant may be cast to any target type, so its own type is not looked at.
  if (!IsNullConstant(*source)) {
    switch (cast.DataType) {
      case dtDate: CheckOperandType(*source, MakeTypeSet({1, 2, 9, 11, 15}, {0, 31}), allow_nulls_); break;
      case dtBoolean:
      case dtSmallInt:
      case dtInteger:
      case dtFloat:
      case dtBcd:
      case dtWord:
      case dtLargeInt:
        CheckOperandType(*source, MakeTypeSet({1, 4, 5, 6, 7, 8, 9, 12, 15, 18}, {0, 21, 29, 31}), allow_nulls_);
        break;
      case dtTime: CheckOperandType(*source, MakeTypeSet({1, 9, 10, 11, 15}, {0, 31}), allow_nulls_); break;
      case dtTimeStamp: CheckOperandType(*source, MakeTypeSet({1, 2, 9, 10, 11, 15}, {0, 31}), allow_nulls_); break;
      // Targets without a case, such as dtString, dtBytes and dtBlob, accept a source of any type.
      default: break;
    }
  }
  CheckTypeSize(cast);
  // After the size is settled, because promotion copies the finished CAST into the left operand of
  // the comparison.
  Promote(cast);
}

void TExpressionVerifier::CheckTypeSize(TExpToken& cast) {
  TExpToken* source = cast.GetArgument(0);
  TExpToken* length = cast.GetArgument(1);
  TExpToken* scale = cast.GetArgument(2);
  const std::string length_message =
      "Length argument must be greater than 0 and less than or equal to " + std::to_string(kMaxCastLength);
  auto length_value = [&](TExpToken& arg) -> int64_t {
    // Type first: ValueAsInt64 gives 0 for anything but an integer, which would then be reported
    // as a length out of range.
    CheckOperandType(arg, kInt, false);
    return ValueAsInt64(arg.DataType, arg.data());
  };
  switch (cast.DataType) {
    case dtString:
      if (cast.SubType == dstGuid) {
        cast.SetValueSize(kGuidTextSize);
      } else if (length) {
        int64_t n = length_value(*length);
        // The limit is meant in bytes: 256 wide characters take 512, and the terminating byte
        // makes the largest Size 513 for narrow and wide text alike.
        int64_t limit = cast.SubType == dstWideChar ? kMaxCastLength / 2 : kMaxCastLength;
        if (n < 1 || n > limit) RaiseErrorAtNode(*length, length_message);
        // A wide text's n characters are 2 x n bytes, as in a wide field.
        cast.SetValueSize(static_cast<uint32_t>(cast.SubType == dstWideChar ? 2 * n : n) + 1);
      } else if (cast.SubType == dstWideChar && source &&
                 !(source->DataType == dtString && source->SubType == dstWideChar)) {
        // As many wide characters as the source has bytes of text.
        cast.SetValueSize(
            static_cast<uint32_t>(std::min<uint64_t>(2ull * (source->Size ? source->Size - 1 : 0) + 1, UINT32_MAX)));
      } else {
        // Without a length the text is as long as the source's declared size allows.
        cast.SetValueSize(source ? source->Size : 10);
      }
      break;
    case dtBytes:
    case dtVarBytes: {
      // The source's size stands in for a missing length and must meet the same limits: casting a
      // 600-byte source without a length is an error, reported at the CAST itself.
      int64_t n = length ? length_value(*length) : (source ? source->Size : 10);
      if (n < 1 || n > kMaxCastLength) RaiseErrorAtNode(length ? *length : cast, length_message);
      // Byte values have no terminator, so the size is the length and not one more.
      cast.SetValueSize(static_cast<uint32_t>(n));
      break;
    }
    case dtBcd:
      cast.SetValueSize(kBcdSize);
      // The third argument counts only together with the second. Otherwise the scale stays as it
      // was preset.
      if (length && scale) {
        int64_t s = (CheckOperandType(*scale, kInt, false), ValueAsInt64(scale->DataType, scale->data()));
        if (s < 0 || s > 4)
          RaiseErrorAtNode(*scale,
                           "Scale argument must be an integer less than or equal to 4 but "
                           "greater than or equal to 0");
        cast.Scale = static_cast<uint8_t>(s);
      }
      break;
    case dtBlob: cast.SetValueSize(source ? source->Size : 0); break;
    default: cast.SetValueSize(SizeForType(cast.DataType)); break;
  }
}

void TExpressionVerifier::VerifyFunction(TExpToken& node) {
  const uint8_t op = node.Op;
  // For arguments a function cannot do without: a missing one raises an error instead of giving a
  // null reference. Optional arguments are read through GetArgument and tested first.
  auto arg = [&](size_t i) -> TExpToken& {
    TExpToken* a = node.GetArgument(i);
    if (!a) RaiseExpected(node, "expression");
    return *a;
  };
  // Clears subtype and scale too, so a subtype that should survive has to be set after this call.
  auto set_type = [&](uint8_t type, uint32_t size) {
    node.DataType = type;
    node.SubType = dstNone;
    node.Scale = 0;
    node.SetValueSize(size);
  };
  auto string_or_memo = [&](size_t i) { RequireStringOrMemo(arg(i), allow_nulls_); };
  auto check = [&](size_t i, const TypeSet& set) { CheckOperandType(arg(i), set, allow_nulls_); };

  switch (op) {
    case opSum:
    case opRunSum:
    case opAvg: {
      TExpToken* x = node.GetArgument(0);
      if (x) check(0, op == opAvg ? kNumDate : kNum);
      uint8_t t = x ? x->DataType : uint8_t(dtNull);
      // Totals get the next wider integer type: smallint and word become dtInteger, dtInteger
      // becomes dtLargeInt. Other types keep the argument's own type and size.
      if (t == dtSmallInt || t == dtWord)
        set_type(dtInteger, 4);
      else if (t == dtInteger)
        set_type(dtLargeInt, 8);
      else if (t == dtNull)
        set_type(dtFloat, 8);
      else
        FromArgument(node, *x);
      return;
    }
    case opCount: set_type(dtInteger, 4); return;
    case opMin:
    case opMax: {
      TExpToken* x = node.GetArgument(0);
      if (x) check(0, kMinMax);
      if (!x || x->DataType == dtNull) {
        set_type(dtFloat, 8);
      } else {
        FromArgument(node, *x);
        // The smallest or largest value of an auto-increment column is an ordinary integer.
        if (node.SubType == dstAutoInc) node.SubType = dstNone;
      }
      return;
    }
    case opStdDev:
      if (node.GetArgument(0)) check(0, kNum);
      set_type(dtFloat, 8);
      return;
    case opUpper:
    case opLower:
      string_or_memo(0);
      FromArgument(node, arg(0));
      node.Scale = 0;
      return;
    case opSubstring:
      string_or_memo(0);
      check(1, kInt);
      if (node.GetArgument(2)) check(2, kInt);
      FromArgument(node, arg(0));
      return;
    case opReplace:
      string_or_memo(0);
      string_or_memo(1);
      string_or_memo(2);
      // Type and size come from the third argument here, and from the second in the trim functions
      // below, not from the first.
      FromArgument(node, arg(2));
      return;
    case opPos:
    case opOccurs:
      string_or_memo(0);
      string_or_memo(1);
      set_type(dtInteger, 4);
      return;
    case opTrimLeading:
    case opTrimTrailing:
    case opTrimBoth:
      string_or_memo(0);
      string_or_memo(1);
      FromArgument(node, arg(1));
      return;
    case opLength:
      string_or_memo(0);
      set_type(dtInteger, 4);
      return;
    case opLeft:
    case opRight:
      string_or_memo(0);
      check(1, kInt);
      FromArgument(node, arg(0));
      return;
    case opRepeat: {
      string_or_memo(0);
      check(1, kInt);
      FromArgument(node, arg(0));
      TExpToken& n = arg(1);
      // Only a constant count is known at this point; with any other the declared size stays that
      // of the text.
      if (n.Kind == ekConstant && IsIntFamily(n.DataType)) {
        // A negative count repeats nothing and leaves just the terminator, size 1. Three
        // characters (Size 4) repeated 5 times give 3 x 5 + 1 = 16.
        int64_t count = std::max<int64_t>(0, ValueAsInt64(n.DataType, n.data()));
        uint64_t chars = arg(0).Size > 0 ? arg(0).Size - 1 : 0;
        // Bounded so that a huge count cannot wrap the declared size.
        uint64_t size = std::min<uint64_t>(chars * uint64_t(std::min<int64_t>(count, kMaxComputedValueSize)) + 1,
                                           kMaxComputedValueSize);
        node.SetValueSize(static_cast<uint32_t>(size));
      }
      return;
    }
    case opConcat: {
      string_or_memo(0);
      string_or_memo(1);
      TExpToken& a = arg(0);
      TExpToken& b = arg(1);
      node.DataType = BinaryResultType(opAdd, a.DataType, b.DataType);
      node.SubType = BinaryResultSubType(opAdd, a.DataType, a.SubType, b.DataType, b.SubType);
      node.Scale = 0;
      // Last, because the size depends on the type and subtype just stored in the node.
      // VerifyBinary follows the same order for opAdd.
      node.SetValueSize(JoinedTextSize(node, a, b));
      return;
    }
    case opCast: CheckCast(node); return;
    case opYearsFromMSecs:
    case opDaysFromMSecs:
    case opHoursFromMSecs:
    case opMinsFromMSecs:
    case opSecsFromMSecs:
    case opMSecsFromMSecs:
      check(0, kNum);
      set_type(dtInteger, 4);
      return;
    case opIf:
      // Integers are accepted beside booleans because the condition's parent is a function, where
      // Promote leaves it as it is.
      check(0, kIntBool);
      ResultArms(node, "IF", 1);
      return;
    case opCoalesce: ResultArms(node, "COALESCE", 0); return;
    // The arms start at the second argument: the first neither shapes the result type nor is
    // matched with the others.
    case opIfNull: ResultArms(node, "IFNULL", 1); return;
    case opAbs:
      check(0, kNum);
      FromArgument(node, arg(0));
      return;
    case opRound:
    case opTruncate:
      check(0, kNum);
      if (node.GetArgument(1)) check(1, kInt);
      FromArgument(node, arg(0));
      return;
    case opMod: {
      check(0, kInt);
      check(1, kInt);
      TExpToken& a = arg(0);
      TExpToken& b = arg(1);
      uint8_t t = BinaryResultType(opMod, a.DataType, b.DataType);
      set_type(t, t == dtLargeInt ? 8 : (t == dtInteger ? 4 : 2));
      // After set_type, which would have cleared the subtype.
      node.SubType = BinaryResultSubType(opMod, a.DataType, a.SubType, b.DataType, b.SubType);
      return;
    }
    case opACos:
    case opASin:
    case opATan:
    case opCos:
    case opCot:
    case opDegrees:
    case opExp:
    case opLog:
    case opLog10:
    case opRadians:
    case opSin:
    case opSqrt:
    case opTan:
      check(0, kNum);
      set_type(dtFloat, 8);
      return;
    case opATan2:
    case opPower:
      check(0, kNum);
      check(1, kNum);
      set_type(dtFloat, 8);
      return;
    case opCeiling:
    case opFloor:
      check(0, kNum);
      set_type(dtLargeInt, 8);
      return;
    case opPi: set_type(dtFloat, 8); return;
    case opRand:
      if (node.GetArgument(0)) check(0, kInt);
      set_type(dtFloat, 8);
      return;
    case opSign:
      check(0, kNum);
      set_type(dtInteger, 4);
      return;
    case opTextSearch:
    case opTextOccurs:
      string_or_memo(0);
      string_or_memo(1);
      // The text check alone would let a constant or an expression through; the second argument
      // has to be a column itself.
      RequireColumnName(arg(1));
      if (op == opTextSearch) {
        set_type(dtBoolean, 2);
        Promote(node);
      } else {
        set_type(dtInteger, 4);
      }
      return;
    case opLastAutoInc:
    case opIdentCurrent:
      string_or_memo(0);
      RequireConstantValue(arg(0));
      set_type(dtInteger, 4);
      return;
    case opCustomFunction: {
      const CustomFunctionEntry* entry = GetEngine()->FindCustomFunction(node.Text);
      // An unknown name raises no error here, and the node keeps the type it already had.
      if (entry) {
        // Only the arguments that both sides have are compared, which also keeps the index inside
        // the declared parameters.
        size_t n = std::min<size_t>(entry->param_count, node.ArgumentCount());
        for (size_t i = 0; i < n; ++i) {
          TExpToken& a = arg(i);
          // A temporary node with the declared type plays the left operand, so an argument is
          // accepted if it could be compared with the parameter for equality. NULL always passes.
          TExpToken parameter;
          parameter.DataType = entry->param_types[i];
          parameter.SubType = entry->param_subtypes[i];
          parameter.Text = a.Text;
          parameter.Line = a.Line;
          parameter.Column = a.Column;
          CheckCompatibleOperand(parameter, a, true);
        }
      }
      Promote(node);
      return;
    }
    case opNullIf: {
      ResultArms(node, "NULLIF", 0);
      // The evaluator's working space for the hidden comparison.
      TExpToken* hidden = node.GetArgument(2);
      // Kept from an earlier pass if it is there, otherwise created.
      if (!hidden) hidden = new TExpToken();
      node.SetArgument(2, hidden);
      hidden->Kind = ekConstant;
      hidden->DataType = dtBoolean;
      hidden->SubType = dstNone;
      hidden->SetValueSize(2);
      hidden->Line = node.Line;
      hidden->Column = node.Column;
      return;
    }
    case opCase:
      // Called only to raise the error when the conditions are missing.
      arg(0);
      // The results list is a child node and was typed by ResultArms before this runs, so CASE
      // simply takes over its type and size.
      FromArgument(node, arg(1));
      return;
    case opCaseConditions:
      for (size_t i = 0; i < node.ArgumentCount(); ++i) check(i, kIntBool);
      return;
    case opCaseResults: ResultArms(node, "CASE..THEN", 0); return;
    default:
      if (IsExtractOp(op)) {
        TExpToken& x = arg(0);
        // A string that is not a constant has no text to read yet and is left for the kDateTime
        // check to judge.
        if (x.DataType == dtString && x.Kind == ekConstant) {
          std::string text(x.ValueText());
          // The first of date, time and timestamp the text reads as.
          bool done = false;
          for (const uint8_t type : {dtDate, dtTime, dtTimeStamp}) {
            try {
              // A failed attempt leaves both the constant and the copied text unchanged, so the
              // next type starts from the same state.
              StoreDateTimeText(x, type, text);
              x.DataType = type;
              done = true;
              break;
            } catch (const ConversionError&) {
            }
          }
          if (!done) RaiseExpected(x, TypeListText(kDateTime) + " expression");
          x.SubType = dstNone;
          x.Scale = 0;
          x.IsNull = false;
        }
        // Runs on the converted constant, whose type is a date, time or timestamp by now.
        check(0, kDateTime);
        set_type(dtInteger, 4);
      }
      // CURRENT_DATE and its kind keep the type the parser preset.
      return;
  }
}

}  // namespace kvdb

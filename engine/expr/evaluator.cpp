// Node evaluation and the built-in functions.
//
// Operands are evaluated into their own nodes, then the node computes from
// their buffers into its own. Text functions bound every count by the text
// they work on (LEFT, RIGHT and SUBSTRING never read past it; REPLACE and
// OCCURS with an empty search text and TRIM with an empty character do
// nothing), sizes are computed in 64 bits and refused above
// kMaxComputedValueSize, and the tree depth is bounded so that no input can
// exhaust the stack.
#include "engine/expr/evaluator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/date_routines.h"
#include "engine/core/engine_error.h"
#include "engine/core/locales.h"
#include "engine/core/numeric_routines.h"
#include "engine/core/os_services.h"
#include "engine/core/text_routines.h"
#include "engine/expr/operators.h"
#include "engine/expr/value.h"
#include "engine/expr/wide_text.h"

namespace kvdb {

namespace {

// Appends " in " and the context's name, then cuts the whole message to 255 bytes, so with a long
// message it is the context name that is lost first. Negative positions become 0, because the
// error fields are unsigned and -1 would turn into a huge line number.
[[noreturn]] void RaiseAt(const EvaluationContext& ctx, int32_t line, int32_t column, std::string message) {
  message += " in ";
  message += ctx.context_name;
  if (message.size() > 255) message.resize(255);
  RaiseError(ctx.error_code, {.table = ctx.table_name,
                              .database = ctx.database_name,
                              .message = message,
                              .line = static_cast<uint32_t>(std::max(line, 0)),
                              .column = static_cast<uint32_t>(std::max(column, 0))});
}

[[noreturn]] void RaiseAtNode(const EvaluationContext& ctx, const TExpToken& node, std::string message) {
  RaiseAt(ctx, node.Line, node.Column, std::move(message));
}

// Counts one tree level for as long as the guard lives. The count sits in the context and not in
// the evaluator, so a second Evaluator on the same context, as EvaluateCustomFunction makes, goes
// on from the depth already reached.
struct DepthGuard {
  EvaluationContext& ctx;
  DepthGuard(EvaluationContext& c, const TExpToken& node) : ctx(c) {
    if (++ctx.depth > kMaxExpressionDepth) {
      // A constructor that throws gets no destructor call, so the level just counted has to be
      // given back here. Without it the context would stay one level deeper after each such error.
      --ctx.depth;
      RaiseAtNode(ctx, node, "Expression nested more than " + std::to_string(kMaxExpressionDepth) + " levels deep");
    }
  }
  ~DepthGuard() { --ctx.depth; }
};

// A string or memo value as a zero-terminated text for the C-style routines.
// The buffer always has a terminator within its capacity after this.
char* TerminatedText(EngineValue& v) {
  std::string_view t = v.Text();
  // The room may have to grow for the terminator, so the buffer is asked for again through data()
  // afterwards and just the length of the earlier view is used.
  v.EnsureCapacity(static_cast<uint32_t>(t.size()) + 1);
  v.data()[t.size()] = 0;
  return reinterpret_cast<char*>(v.data());
}

// Reads NULL as an empty text, which is why the text functions need no NULL test of their own for
// a search text or a trim character: both cases end in the same "empty" branch.
std::string_view TextOf(const EngineValue& v) { return v.IsNull ? std::string_view("", 0) : v.Text(); }

constexpr int32_t kMaxDayNumber = 3652059;  // 9999-12-31

bool IsStringOrBlob(const EngineValue& v) { return v.DataType == dtString || v.DataType == dtBlob; }

// A computed value (a text result, a concatenation) may not pass the limit.
void CheckComputedSize(const EvaluationContext& ctx, const TExpToken& node, uint64_t size) {
  // The size comes in as 64 bits and has to be checked before it is narrowed to the 32 bits of
  // SetValueSize; narrowed first, a result just past 4 GB would look small and pass.
  if (size > kMaxComputedValueSize)
    RaiseAtNode(ctx, node, "Result of the function is larger than " + std::to_string(kMaxComputedValueSize) + " bytes");
}

// Sets a text result: the node's size becomes the text's length + 1; an empty
// text makes the node NULL.
void SetTextResult(const EvaluationContext& ctx, TExpToken& node, std::string_view text) {
  // "abc" gives size 4 with the zero at index 3; an empty text gives size 1, just the zero, and
  // the NULL flag. The functions that end here therefore return NULL and not an empty text, for
  // example LEFT with a count of 0.
  CheckComputedSize(ctx, node, uint64_t(text.size()) + 1);
  if (node.DataType == dtNull) node.DataType = dtString;
  node.SetValueSize(static_cast<uint32_t>(text.size()) + 1);
  if (!text.empty()) std::memmove(node.data(), text.data(), text.size());
  node.data()[text.size()] = 0;
  node.IsNull = text.empty();
}

// Sizes the result of joining two texts: both sizes less one terminator,
// within the computed value limit.
void SizeConcatenation(const EvaluationContext& ctx, TExpToken& node, const EngineValue& a, const EngineValue& b) {
  uint64_t size = uint64_t(a.Size) + b.Size;
  // Each size counts its own terminator and the result needs one. "ab" (size 3) and "cde" (size 4)
  // give 3 + 4 - 1 = 6, five characters and a zero. Two sizes of 0 stay 0, as the subtraction
  // would wrap around.
  size = size > 0 ? size - 1 : 0;
  CheckComputedSize(ctx, node, size);
  node.SetValueSize(static_cast<uint32_t>(size));
  node.Scale = 0;
}

// Leaves zeroed data behind the NULL flag, with room for at least 8 bytes, because some readers go
// straight to the data: LEFT and REPEAT, for instance, take their count from data() without
// looking at IsNull.
void SetNull(TExpToken& node) {
  node.IsNull = true;
  node.EnsureCapacity(std::max<uint32_t>(node.Size, 8));
  node.ZeroValue();
}

// A result node keeps the type the verifier gave it; one still untyped takes
// `type` and `size`. The value's room becomes at least `room` bytes.
void PrepareResult(EngineValue& node, uint8_t type, uint32_t size, uint32_t room) {
  // Nodes are evaluated again for further rows. The first call gives an untyped node its type and
  // size; later calls find it typed and just make sure of the room.
  if (node.DataType == dtNull) {
    node.DataType = type;
    node.SetValueSize(size);
  }
  node.EnsureCapacity(room);
}

void SetInteger(TExpToken& node, int32_t v) {
  // Stored as 32 bits whatever the declared type (TEXTOCCURS is typed word).
  PrepareResult(node, dtInteger, 4, 8);
  node.SetInt32(v);
}

void SetLargeInt(TExpToken& node, int64_t v) {
  PrepareResult(node, dtLargeInt, 8, 8);
  node.SetInt64(v);
}

void SetFloat(TExpToken& node, double v) {
  PrepareResult(node, dtFloat, 8, 8);
  node.SetDouble(v);
}

// A float result that the platform would report as an error (not finite).
void SetFloatOrNull(TExpToken& node, double v) {
  if (!std::isfinite(v))
    SetNull(node);
  else
    SetFloat(node, v);
}

// The strict counterpart of SetFloatOrNull: SQRT(-1) is not a number and raises the first error,
// POWER(10, 400) is infinite as a double and raises the second.
void SetFloatOrRaise(const EvaluationContext& ctx, TExpToken& node, double v) {
  if (std::isnan(v)) RaiseAtNode(ctx, node, "Invalid floating point operation");
  if (std::isinf(v)) RaiseAtNode(ctx, node, "Floating point overflow");
  SetFloat(node, v);
}

// Converting a float outside the range of int64_t is undefined in C++, so the ends are cut off
// before the cast: 1e30 becomes the largest value and not a number, which fails x == x, becomes 0.
int64_t ClampToInt64(long double x) {
  if (!(x == x)) return 0;
  if (x >= 9223372036854775807.0L) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0L) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// One generator per thread, seeded at the thread's first use, so RAND needs no lock. The sequence
// cannot be repeated from run to run.
std::mt19937_64& RandomEngine() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// The day number and milliseconds of a date, time or timestamp value.
bool SplitTemporal(const EngineValue& v, bool& has_date, bool& has_time, int32_t& day, int32_t& msecs) {
  has_date = has_time = false;
  day = msecs = 0;
  switch (v.DataType) {
    case dtDate:
      has_date = true;
      day = v.GetInt32();
      return true;
    case dtTime:
      has_time = true;
      msecs = v.GetInt32();
      return true;
    case dtTimeStamp: {
      double ts = v.GetDouble();
      if (!std::isfinite(ts) || std::fabs(ts) > kMaxTimestampMSecs) return false;
      // Rounds down, not towards zero, so that the milliseconds stay within the day for negative
      // values too: a timestamp of -1 gives day -1 and its last millisecond, not day 0 and -1.
      double d = std::floor(ts / static_cast<double>(kMSecsPerDay));
      day = static_cast<int32_t>(d);
      msecs = static_cast<int32_t>(ts - d * static_cast<double>(kMSecsPerDay));
      has_date = has_time = true;
      return true;
    }
    default: return false;
  }
}

// Walks the tree with no state of its own beyond the reference to the context. Results live in the
// nodes, so a reference returned by EvalArg or Operand stays usable while the parent computes,
// until that same node is evaluated again.
class Evaluator {
 public:
  explicit Evaluator(EvaluationContext& ctx) : ctx_(ctx) {}

  void Eval(TExpToken& node);

 private:
  TExpToken& Arg(TExpToken& node, size_t i) {
    TExpToken* a = node.GetArgument(i);
    if (!a) RaiseAtNode(ctx_, node, "Missing argument " + std::to_string(i + 1) + " of " + node.Text);
    return *a;
  }
  // Evaluates the argument at each call, so a function should call it once per argument and keep
  // the reference. A second call would repeat the work, and for RAND it would change the value.
  TExpToken& EvalArg(TExpToken& node, size_t i) {
    TExpToken& a = Arg(node, i);
    Eval(a);
    return a;
  }
  TExpToken& Operand(TExpToken& node, TExpToken* operand) {
    if (!operand) RaiseAtNode(ctx_, node, "Missing operand of " + node.Text);
    Eval(*operand);
    return *operand;
  }
  // Turns an overflow into an error at the node's position. Other statuses pass without notice,
  // and the node stays as the operator left it.
  void CheckStatus(OperatorStatus s, const TExpToken& node) {
    if (s == OperatorStatus::kOverflow) RaiseAtNode(ctx_, node, "Numeric overflow in " + node.Text);
  }
  // A sub-query attached to the node itself comes before the statement that owns the expression.
  ExpressionStatement* StatementOf(const TExpToken& node) { return node.SubQuery ? node.SubQuery : ctx_.owner; }

  // Kept out of line so that Eval, which recurses once per tree level, stays a
  // small frame: a deep tree then costs little stack and a shallow one little time.
  [[gnu::noinline]] void EvalBinary(TExpToken& node);
  [[gnu::noinline]] void EvalExtended(TExpToken& node);
  [[gnu::noinline]] void EvalFunction(TExpToken& node);
  [[gnu::noinline]] void EvalTextFunction(TExpToken& node);
  // The text functions with a wide text argument, computed in UTF-16 with
  // character (code point) positions and counts. False, with nothing
  // evaluated, when no text argument is typed wide (the narrow forms run).
  [[gnu::noinline]] bool EvalWideTextFunction(TExpToken& node);
  [[gnu::noinline]] void EvalMathFunction(TExpToken& node);

  EvaluationContext& ctx_;
};

// Clears what the last evaluation left in the node before the new one begins: a NULL from the
// previous row would otherwise stick to this one. Constants keep their value and flag untouched,
// and a column's flag is left to the column source.
void Evaluator::Eval(TExpToken& node) {
  DepthGuard guard(ctx_, node);
  node.Truncated = false;
  switch (node.Kind) {
    case ekUnary: {
      node.IsNull = false;
      TExpToken& x = Operand(node, node.Left);
      EvaluateUnaryOperator(node.Op, x, node);
      return;
    }
    case ekBinary:
      node.IsNull = false;
      EvalBinary(node);
      return;
    case ekPrefixCompare: {
      node.IsNull = false;
      TExpToken& l = Operand(node, node.Left);
      TExpToken& r = Operand(node, node.Right);
      // The compare length and the case flag matter just for texts. With any other left operand
      // this is the plain comparison of the two values. Note that the text form takes the right
      // operand before the left.
      if (IsStringOrBlob(l))
        EvaluatePrefixComparison(node.Op, node.CompareLength, node.IgnoreCase != 0, ctx_.locale, node, r, l);
      else
        CheckStatus(EvaluateBinaryOperator(node.Op, l, r, node, ctx_.locale), node);
      return;
    }
    case ekExtended:
      node.IsNull = false;
      EvalExtended(node);
      return;
    case ekColumn:
      if (!ctx_.columns)
        RaiseError(KVDB_SQLPARSE, {.message = "Internal error: Column \"" + node.Name + "\" specified illegally"});
      ctx_.columns->ReadColumn(node, ctx_.record);
      return;
    case ekConstant: return;
    case ekFunction:
      node.IsNull = false;
      EvalFunction(node);
      return;
    default: return;
  }
}

void Evaluator::EvalBinary(TExpToken& node) {
  if (node.Op == opAnd || node.Op == opOr) {
    TExpToken& l = Operand(node, node.Left);
    bool left_true = l.GetUInt16() != 0;
    // The right side is needed when AND has a true left or OR has a false one. Otherwise the left
    // value already is the answer: false AND x gives false, true OR x gives true. The right side
    // is then not evaluated, so an error in it does not come up.
    if ((node.Op == opAnd) == left_true) {
      TExpToken& r = Operand(node, node.Right);
      CheckStatus(EvaluateBinaryOperator(node.Op, l, r, node, ctx_.locale), node);
    } else {
      SetBoolean(node, left_true);
    }
    return;
  }
  TExpToken& l = Operand(node, node.Left);
  TExpToken& r = Operand(node, node.Right);
  // The joined size depends on the operands' current sizes, so it can be set no earlier than here,
  // after both are evaluated, and it has to pass the limit before the operator joins the texts.
  if (node.Op == opAdd && IsStringOrBlob(l) && IsStringOrBlob(r)) {
    SizeConcatenation(ctx_, node, l, r);
  }
  CheckStatus(EvaluateBinaryOperator(node.Op, l, r, node, ctx_.locale), node);
}

void Evaluator::EvalExtended(TExpToken& node) {
  switch (node.Op) {
    case opLike:
    case opNotLike: {
      TExpToken& v = EvalArg(node, 0);
      TExpToken& p = EvalArg(node, 1);
      // The escape argument is read from its node without being evaluated, which fits a constant:
      // Eval does nothing for those.
      TExpToken* e = node.GetArgument(2);
      bool match = false;
      // One wide side is enough to compare both as UTF-16. Either way a NULL value or pattern
      // leaves the match false, so LIKE gives false and NOT LIKE gives true; the result itself is
      // not NULL.
      if (IsWideValue(v) || IsWideValue(p) || (e && IsWideValue(*e))) {
        char16_t escape = 0;
        if (e) {
          const std::u16string units = WideTextOf(*e);
          if (!units.empty()) escape = units.front();
        }
        if (!v.IsNull && !p.IsNull) match = MatchesWideLikePattern(ctx_.locale, WideTextOf(v), WideTextOf(p), escape);
      } else {
        const char escape = e ? static_cast<char>(e->data()[0]) : char(0);
        if (!v.IsNull && !p.IsNull)
          match = MatchesLikePattern(ctx_.locale, TerminatedText(v), TerminatedText(p), escape);
      }
      SetBoolean(node, node.Op == opLike ? match : !match);
      return;
    }
    case opIn:
    case opNotIn: {
      TExpToken& v = EvalArg(node, 0);
      bool found = false;
      // Stops at the first equal item, so the items after it are not evaluated and errors in them
      // do not show.
      for (size_t i = 1; i < node.ArgumentCount() && !found; ++i) {
        TExpToken& item = EvalArg(node, i);
        found = CompareValues(opEqual, v, item, ctx_.locale);
      }
      SetBoolean(node, node.Op == opIn ? found : !found);
      return;
    }
    case opInSubQuery:
    case opNotInSubQuery: {
      // The outer value is evaluated here, with this row's columns; the
      // sub-query only compares it with its values.
      EvalArg(node, 0);
      TExpToken& holder = Arg(node, 1);
      bool contains = false;
      // The call has two answers: its return value says whether the sub-query could run, and
      // `contains` whether the value was found. Just the first one raises.
      if (!holder.SubQuery || !holder.SubQuery->SubQueryContains(node, contains))
        RaiseAtNode(ctx_, node, "Sub-query cannot be run here");
      SetBoolean(node, node.Op == opInSubQuery ? contains : !contains);
      return;
    }
    case opBetween:
    case opNotBetween: {
      TExpToken& v = EvalArg(node, 0);
      TExpToken& low = EvalArg(node, 1);
      TExpToken& high = EvalArg(node, 2);
      // Both bounds are included and they are not swapped when given the wrong way round: 3
      // BETWEEN 5 AND 1 is false, as 3 is below 5.
      bool in = CompareValues(opGreaterEqual, v, low, ctx_.locale) && CompareValues(opLessEqual, v, high, ctx_.locale);
      SetBoolean(node, node.Op == opBetween ? in : !in);
      return;
    }
    default: return;
  }
}

void Evaluator::EvalFunction(TExpToken& node) {
  const uint8_t op = node.Op;
  // For an aggregate this step just fetches the row's input: the argument is evaluated and copied
  // into the node, and no summing or counting happens here. The "*" of COUNT(*) is no real column
  // and is not read, so the node simply keeps the non-NULL flag that Eval set.
  if (IsAggregateOp(op)) {
    TExpToken* x = node.GetArgument(0);
    if (x && !(x->Kind == ekColumn && x->Name == "*")) {
      Eval(*x);
      node.AssignValue(*x);
    }
    return;
  }
  // These range tests depend on the numeric order of the operator codes. A code added inside a
  // range is sent to that range's method, which does nothing for a code it has no case for.
  if ((op >= opUpper && op <= opLower) || (op >= opSubstring && op <= opConcat)) {
    EvalTextFunction(node);
    return;
  }
  if (IsExtractOp(op)) {
    TExpToken& x = EvalArg(node, 0);
    EvaluateExtract(op, x, node);
    return;
  }
  if (op >= opYearsFromMSecs && op <= opMSecsFromMSecs) {
    TExpToken& x = EvalArg(node, 0);
    if (x.IsNull) {
      SetNull(node);
      return;
    }
    // The fraction is dropped towards zero and the rest is clamped to 64 bits before it is taken
    // apart, so 1999.9 counts as 1999 milliseconds.
    int64_t ms = ClampToInt64(std::trunc(ValueAsFloat(x.DataType, x.data())));
    int64_t part = 0;
    switch (op) {
      case opYearsFromMSecs: part = MsecsToYears(ms); break;
      case opDaysFromMSecs: part = MsecsToDaysPart(ms); break;
      case opHoursFromMSecs: part = MsecsToHoursPart(ms); break;
      case opMinsFromMSecs: part = MsecsToMinutesPart(ms); break;
      case opSecsFromMSecs: part = MsecsToSecondsPart(ms); break;
      default: part = MsecsToMillisPart(ms); break;
    }
    SetInteger(node, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(part))));
    return;
  }
  switch (op) {
    case opCast: {
      TExpToken& x = EvalArg(node, 0);
      AssignConvertedValue(node, x);
      return;
    }
    case opIf: {
      TExpToken& c = EvalArg(node, 0);
      // A NULL condition counts as false. Just the chosen branch is evaluated, so the other one
      // may hold an expression that would raise for this row.
      bool yes = !c.IsNull && c.GetUInt16() != 0;
      TExpToken& chosen = EvalArg(node, yes ? 1 : 2);
      AssignConvertedValue(node, chosen);
      return;
    }
    case opCoalesce: {
      // Arguments after the first one that is not NULL are left unevaluated; with none found the
      // result is NULL.
      for (size_t i = 0; i < node.ArgumentCount(); ++i) {
        TExpToken& a = EvalArg(node, i);
        if (!a.IsNull) {
          AssignConvertedValue(node, a);
          return;
        }
      }
      SetNull(node);
      return;
    }
    case opIfNull: {
      TExpToken& x = EvalArg(node, 0);
      // Takes three arguments: the tested value, the result when it is NULL, and the result when
      // it is not. The tested value itself is not returned.
      TExpToken& chosen = EvalArg(node, x.IsNull ? 1 : 2);
      AssignConvertedValue(node, chosen);
      return;
    }
    case opNullIf: {
      TExpToken& a = EvalArg(node, 0);
      TExpToken& b = EvalArg(node, 1);
      bool equal = CompareValues(opEqual, a, b, ctx_.locale);
      // When the node carries a third argument, the outcome of the comparison is also stored
      // there, as a boolean.
      if (TExpToken* hidden = node.GetArgument(2)) SetBoolean(*hidden, equal);
      if (equal) {
        SetNull(node);
      } else {
        node.AssignValue(a);
      }
      return;
    }
    case opCase: {
      // The two arguments are lists: the conditions, and the results in the same order. The lists
      // are not evaluated as a whole; their items are taken one at a time, so conditions after the
      // first true one and results not chosen stay untouched.
      TExpToken& when = Arg(node, 0);
      TExpToken& then = Arg(node, 1);
      size_t pairs = when.ArgumentCount();
      for (size_t i = 0; i < pairs; ++i) {
        TExpToken& c = EvalArg(when, i);
        if (!c.IsNull && c.GetUInt16() != 0) {
          AssignConvertedValue(node, EvalArg(then, i));
          return;
        }
      }
      // The ELSE value is the extra item at the end of the result list. With two WHEN parts the
      // results sit at 0 and 1 and ELSE at 2; without it CASE gives NULL.
      if (TExpToken* otherwise = then.GetArgument(pairs)) {
        Eval(*otherwise);
        AssignConvertedValue(node, *otherwise);
      } else {
        SetNull(node);
      }
      return;
    }
    case opCaseConditions:
    case opCaseResults:
      for (size_t i = 0; i < node.ArgumentCount(); ++i) EvalArg(node, i);
      return;
    case opMod: {
      TExpToken& a = EvalArg(node, 0);
      TExpToken& b = EvalArg(node, 1);
      CheckStatus(EvaluateBinaryOperator(opMod, a, b, node, ctx_.locale), node);
      return;
    }
    case opTextSearch:
    case opTextOccurs:
    case opLastAutoInc:
    case opIdentCurrent: {
      if (op == opTextSearch || op == opTextOccurs) {
        EvalArg(node, 0);
        EvalArg(node, 1);
      }
      ExpressionStatement* host = StatementOf(node);
      // The statement writes its answer into the node itself. Where no statement is there, or it
      // declines, the search counts as not found and the numeric functions give 0.
      if (host && host->TableFunction(node, node)) return;
      if (op == opTextSearch)
        SetBoolean(node, false);
      else
        SetInteger(node, 0);
      return;
    }
    case opCustomFunction: EvaluateCustomFunction(node, ctx_); return;
    case opCurrentDate:
    case opCurrentTime:
    case opCurrentTimestamp: {
      // The date is read before the time, then once more to compare. Read at 23:59:59.999 and then
      // at 0:00, the pair would otherwise name the start of the old day, almost 24 hours back.
      int32_t day = CurrentDayNumber();
      int32_t ms = CurrentTimeMSecs();
      if (CurrentDayNumber() != day) {  // midnight passed between the two readings
        day = CurrentDayNumber();
        ms = CurrentTimeMSecs();
      }
      if (op == opCurrentDate) {
        if (node.DataType == dtNull) {
          node.DataType = dtDate;
          node.SetValueSize(4);
        }
        node.SetInt32(day);
      } else if (op == opCurrentTime) {
        if (node.DataType == dtNull) {
          node.DataType = dtTime;
          node.SetValueSize(4);
        }
        node.SetInt32(ms);
      } else {
        if (node.DataType == dtNull) {
          node.DataType = dtTimeStamp;
          node.SetValueSize(8);
        }
        node.SetDouble(static_cast<double>(day) * kMSecsPerDay + ms);
      }
      return;
    }
    case opCurrentGuid: {
      if (node.DataType == dtNull) node.DataType = dtString;
      std::string guid = NewGUIDText();
      node.SetValueSize(kGuidTextSize);
      std::memset(node.data(), 0, kGuidTextSize);
      // Copies at most one byte less than the size, so the last byte stays the zero written above,
      // whatever the length of the text.
      std::memcpy(node.data(), guid.data(), std::min<size_t>(guid.size(), kGuidTextSize - 1));
      return;
    }
    default: EvalMathFunction(node); return;
  }
}

void Evaluator::EvalTextFunction(TExpToken& node) {
  const uint8_t op = node.Op;
  // Asks the wide form first; it returns false before evaluating an argument, so the code below
  // does not evaluate them twice. CONCAT skips this step and goes through the add operator.
  if (op != opConcat && EvalWideTextFunction(node)) return;
  switch (op) {
    case opUpper:
    case opLower: {
      TExpToken& x = EvalArg(node, 0);
      if (node.DataType == dtNull) node.DataType = x.DataType;
      node.SetValueSize(x.Size);
      // Takes over the source's whole buffer and then changes the case in the copy, so the
      // argument keeps its own spelling and the result has the source's size.
      std::memcpy(node.data(), x.data(), x.Size);
      node.IsNull = x.IsNull;
      if (!node.IsNull) {
        char* text = TerminatedText(node);
        if (op == opUpper)
          UpperCaseLocale(ctx_.locale, text);
        else
          LowerCaseLocale(ctx_.locale, text);
      }
      return;
    }
    case opSubstring: {
      TExpToken& x = EvalArg(node, 0);
      TExpToken& s = EvalArg(node, 1);
      TExpToken* n = node.GetArgument(2);
      if (n) Eval(*n);
      std::string_view text = TextOf(x);
      int64_t start = ValueAsInteger(s.DataType, s.data());
      // Positions count from 1. A start below 1 is moved to 1 without shortening the length, so
      // SUBSTRING of "hello" from -1 for 3 gives "hel".
      if (start < 1) start = 1;
      // First the bytes left from the start on, then the asked length if it is smaller. "hello"
      // from 2 for 3: 5 - 2 + 1 = 4 are left, 3 are wanted, and substr(1, 3) gives "ell".
      int64_t length = static_cast<int64_t>(text.size()) - start + 1;
      if (n) length = std::min<int64_t>(length, ValueAsInteger(n->DataType, n->data()));
      if (length < 0) length = 0;
      // A start past the end has made the length 0 by now. It must not reach substr, which throws
      // for a position beyond the text; the result is an empty text and so NULL.
      std::string_view part = length > 0 ? text.substr(size_t(start - 1), size_t(length)) : std::string_view();
      SetTextResult(ctx_, node, part);
      return;
    }
    case opReplace: {
      // REPLACE(a WITH b IN c): evaluated c, b, a.
      TExpToken& c = EvalArg(node, 2);
      TExpToken& b = EvalArg(node, 1);
      TExpToken& a = EvalArg(node, 0);
      std::string_view text = TextOf(c), search = TextOf(a), with = TextOf(b);
      // A NULL search text is empty here as well. Searching for an empty text would match at the
      // same position without end, so the source is returned as it is.
      if (search.empty() || search == with) {
        SetTextResult(ctx_, node, std::string(text));
        return;
      }
      std::string out;
      size_t pos = 0;
      // The search goes on behind the match in the source, not in the output, so inserted text is
      // not replaced again. Replacing "a" with "aa" in "banana" ends with "baanaanaa".
      for (size_t at; (at = text.find(search, pos)) != std::string_view::npos; pos = at + search.size()) {
        out.append(text.substr(pos, at - pos));
        out.append(with);
        // From here on the size check in SetTextResult is certain to raise, so there is no use in
        // building the rest of the text.
        if (out.size() > kMaxComputedValueSize) break;
      }
      out.append(text.substr(std::min(pos, text.size())));
      SetTextResult(ctx_, node, out);
      return;
    }
    case opPos:
    case opOccurs: {
      TExpToken& a = EvalArg(node, 0);
      TExpToken& b = EvalArg(node, 1);
      int32_t result = 0;
      std::string_view search = TextOf(a), text = TextOf(b);
      if (!b.IsNull && !search.empty()) {
        if (op == opPos) {
          size_t at = text.find(search);
          // Byte position counted from 1, leaving 0 for "not found": "lo" is found in "hello" at
          // offset 3 and gives 4.
          result = at == std::string_view::npos ? 0 : static_cast<int32_t>(at + 1);
        } else {
          // Matches do not overlap, since each search begins behind the last match: "aa" occurs
          // once in "aaa" and twice in "aaaa".
          for (size_t at = text.find(search); at != std::string_view::npos; at = text.find(search, at + search.size()))
            ++result;
        }
      }
      SetInteger(node, result);
      return;
    }
    case opTrimLeading:
    case opTrimTrailing:
    case opTrimBoth: {
      TExpToken& c = EvalArg(node, 0);
      TExpToken& x = EvalArg(node, 1);
      std::string_view chars = TextOf(c), text = TextOf(x);
      if (!chars.empty()) {
        // Just the first character of the trim argument counts; TRIM with "xy" removes x and
        // leaves y alone.
        char ch = chars.front();
        if (op != opTrimTrailing)
          while (!text.empty() && text.front() == ch) text.remove_prefix(1);
        if (op != opTrimLeading)
          while (!text.empty() && text.back() == ch) text.remove_suffix(1);
      }
      // The node keeps x's size; the trimmed text is moved to its front.
      if (node.DataType == dtNull) node.DataType = x.DataType;
      uint32_t size = std::max<uint32_t>(x.Size, static_cast<uint32_t>(text.size()) + 1);
      node.SetValueSize(size);
      if (!text.empty()) std::memmove(node.data(), text.data(), text.size());
      // Clears what follows the moved text up to the full size, which also sets the terminator.
      // Trimming a leading "x" from "xxab" (size 5) leaves "ab" and three zero bytes.
      std::memset(node.data() + text.size(), 0, size - text.size());
      node.IsNull = text.empty();
      return;
    }
    case opLength: {
      TExpToken& x = EvalArg(node, 0);
      // Narrow text is counted in bytes. NULL has length 0; the result is a number and not NULL.
      SetInteger(node, x.IsNull ? 0 : static_cast<int32_t>(x.ValueText().size()));
      return;
    }
    case opLeft:
    case opRight: {
      TExpToken& x = EvalArg(node, 0);
      TExpToken& n = EvalArg(node, 1);
      std::string_view text = TextOf(x);
      int64_t count = ValueAsInteger(n.DataType, n.data());
      if (count < 0) count = 0;
      // Cuts the count to the text before anything is read. RIGHT("hello", 2) takes 2 and begins
      // at 5 - 2 = 3, giving "lo"; a count of 9 gives the whole text.
      size_t take = std::min<size_t>(text.size(), static_cast<size_t>(count));
      SetTextResult(ctx_, node, op == opLeft ? text.substr(0, take) : text.substr(text.size() - take));
      return;
    }
    case opRepeat: {
      TExpToken& x = EvalArg(node, 0);
      TExpToken& n = EvalArg(node, 1);
      std::string_view text = TextOf(x);
      int64_t count = ValueAsInteger(n.DataType, n.data());
      if (count < 0) count = 0;
      uint64_t total = static_cast<uint64_t>(count) * text.size();
      // Checked before the buffer is sized, so an oversized count raises an error and does not ask
      // for the memory. REPEAT("ab", 3) has a total of 6, size 7 and its terminator at index 6.
      CheckComputedSize(ctx_, node, total + 1);
      if (node.DataType == dtNull) node.DataType = dtString;
      node.SetValueSize(static_cast<uint32_t>(total) + 1);
      for (int64_t i = 0; i < count; ++i) std::memcpy(node.data() + size_t(i) * text.size(), text.data(), text.size());
      node.data()[total] = 0;
      node.IsNull = total == 0;
      return;
    }
    case opConcat: {
      TExpToken& a = EvalArg(node, 0);
      TExpToken& b = EvalArg(node, 1);
      SizeConcatenation(ctx_, node, a, b);
      CheckStatus(EvaluateBinaryOperator(opAdd, a, b, node, ctx_.locale), node);
      return;
    }
    default: return;
  }
}

bool Evaluator::EvalWideTextFunction(TExpToken& node) {
  const uint8_t op = node.Op;
  // Decided on the arguments' types before they are evaluated, so that a
  // narrow call evaluates them once, in its own code.
  size_t text_args = 1;
  // Counts the leading arguments that are texts. The others are numbers, such as the start and
  // length of SUBSTRING, and do not decide between wide and narrow.
  if (op == opReplace)
    text_args = 3;
  else if (op == opPos || op == opOccurs || (op >= opTrimLeading && op <= opTrimBoth))
    text_args = 2;
  bool any_wide = false;
  for (size_t i = 0; i < text_args; ++i)
    if (const TExpToken* a = node.GetArgument(i)) any_wide = any_wide || IsWideValue(*a);
  if (!any_wide) return false;
  // Text arguments by function; REPLACE evaluates c, b, a as its narrow form does.
  std::vector<TExpToken*> texts;
  switch (op) {
    case opUpper:
    case opLower:
    case opSubstring:
    case opLength:
    case opLeft:
    case opRight:
    case opRepeat: texts = {&EvalArg(node, 0)}; break;
    // A braced list is evaluated from left to right, which a function call would not promise, so
    // the order written here is the order of evaluation. Afterwards texts[0] is the source,
    // texts[1] the replacement and texts[2] the search text.
    case opReplace: texts = {&EvalArg(node, 2), &EvalArg(node, 1), &EvalArg(node, 0)}; break;
    case opPos:
    case opOccurs:
    case opTrimLeading:
    case opTrimTrailing:
    case opTrimBoth: texts = {&EvalArg(node, 0), &EvalArg(node, 1)}; break;
    default: return false;
  }
  auto count_arg = [&](size_t i) -> int64_t {
    TExpToken& n = EvalArg(node, i);
    return ValueAsInteger(n.DataType, n.data());
  };
  auto set_text = [&](std::u16string_view units) {
    // Two bytes for each UTF-16 unit and two more for a terminator, so the limit holds in bytes
    // just as it does for narrow text.
    CheckComputedSize(ctx_, node, 2 * uint64_t(units.size()) + 2);
    SetWideValue(node, units);
  };
  switch (op) {
    case opUpper:
    case opLower: {
      const TExpToken& x = *texts[0];
      const std::u16string units = WideTextOf(x);
      set_text(op == opUpper ? WideUpperCase(units) : WideLowerCase(units));
      // Has to come after set_text: the NULL flag follows the source, whatever storing the text
      // did to it.
      node.IsNull = x.IsNull;
      return true;
    }
    case opSubstring: {
      const std::u16string text = WideTextOf(*texts[0]);
      int64_t start = count_arg(1);
      if (start < 1) start = 1;
      // Character positions are turned into unit offsets, as a character outside the basic plane
      // takes two units. With such a character in front, a start of 2 gives offset 2 and not 1, so
      // the pair is not cut in half.
      const size_t from = WideUnitOffset(text, size_t(start - 1));
      size_t to = text.size();
      if (node.GetArgument(2)) {
        const int64_t length = count_arg(2);
        // The length is counted in characters from the start found above, so the offset is taken
        // on the remaining text and added to that start.
        to = length <= 0 ? from : from + WideUnitOffset(std::u16string_view(text).substr(from), size_t(length));
      }
      set_text(std::u16string_view(text).substr(from, to - from));
      return true;
    }
    case opReplace: {
      const std::u16string text = WideTextOf(*texts[0]), with = WideTextOf(*texts[1]), search = WideTextOf(*texts[2]);
      if (search.empty() || search == with) {
        set_text(text);
        return true;
      }
      std::u16string out;
      size_t pos = 0;
      for (size_t at; (at = text.find(search, pos)) != std::u16string::npos; pos = at + search.size()) {
        out.append(text, pos, at - pos);
        out.append(with);
        // The output is counted in units and the limit in bytes, hence the factor 2. Past it
        // set_text raises in any case.
        if (2 * out.size() > kMaxComputedValueSize) break;
      }
      out.append(text, std::min(pos, text.size()));
      set_text(out);
      return true;
    }
    case opPos:
    case opOccurs: {
      const std::u16string search = WideTextOf(*texts[0]), text = WideTextOf(*texts[1]);
      int32_t result = 0;
      if (!texts[1]->IsNull && !search.empty()) {
        if (op == opPos) {
          const size_t at = text.find(search);
          // Turns the unit offset back into a character position by counting the characters in
          // front of the match. Behind one surrogate pair the offset is 2, the count 1 and the
          // result 2.
          result =
              at == std::u16string::npos ? 0 : int32_t(WideCharacterCount(std::u16string_view(text).substr(0, at)) + 1);
        } else {
          for (size_t at = text.find(search); at != std::u16string::npos; at = text.find(search, at + search.size()))
            ++result;
        }
      }
      SetInteger(node, result);
      return true;
    }
    case opTrimLeading:
    case opTrimTrailing:
    case opTrimBoth: {
      const std::u16string chars = WideTextOf(*texts[0]);
      const std::u16string whole = WideTextOf(*texts[1]);
      std::u16string_view text = whole;
      if (!chars.empty()) {
        // The first character, a surrogate pair included.
        const std::u16string_view ch = std::u16string_view(chars).substr(0, WideUnitOffset(chars, 1));
        if (op != opTrimTrailing)
          while (!text.empty() && text.substr(0, ch.size()) == ch) text.remove_prefix(ch.size());
        // The size test is needed at this end: with a text shorter than the character the
        // subtraction would wrap around and substr would throw. At the front, substr(0, n) just
        // returns less and compares unequal.
        if (op != opTrimLeading)
          while (text.size() >= ch.size() && text.substr(text.size() - ch.size()) == ch) text.remove_suffix(ch.size());
      }
      set_text(text);
      return true;
    }
    case opLength:
      SetInteger(node, texts[0]->IsNull ? 0 : int32_t(WideCharacterCount(WideTextOf(*texts[0]))));
      return true;
    case opLeft:
    case opRight: {
      const std::u16string text = WideTextOf(*texts[0]);
      int64_t count = count_arg(1);
      if (count < 0) count = 0;
      const size_t total = WideCharacterCount(text);
      const size_t take = std::min<size_t>(total, size_t(count));
      if (op == opLeft)
        set_text(std::u16string_view(text).substr(0, WideUnitOffset(text, take)));
      else
        set_text(std::u16string_view(text).substr(WideUnitOffset(text, total - take)));
      return true;
    }
    case opRepeat: {
      const std::u16string text = WideTextOf(*texts[0]);
      int64_t count = count_arg(1);
      if (count < 0) count = 0;
      // Has to come before the reserve below, which would otherwise ask for the memory of a result
      // that is refused anyway.
      CheckComputedSize(ctx_, node, 2 * uint64_t(count) * text.size() + 2);
      std::u16string out;
      out.reserve(size_t(count) * text.size());
      for (int64_t i = 0; i < count; ++i) out += text;
      set_text(out);
      return true;
    }
    default: return false;
  }
}

void Evaluator::EvalMathFunction(TExpToken& node) {
  const uint8_t op = node.Op;
  // PI has no argument and that of RAND may be left out, so both are dealt with before the first
  // argument is fetched, which raises when it is missing.
  if (op == opPi) {
    SetFloat(node, 3.141592653589793);
    return;
  }
  if (op == opRand) {
    TExpToken* n = node.GetArgument(0);
    if (n) Eval(*n);
    if (!n || n->IsNull) {
      SetFloat(node, std::uniform_real_distribution<double>(0.0, 1.0)(RandomEngine()));
    } else {
      int64_t range = ValueAsInteger(n->DataType, n->data());
      // RAND(6) gives a whole number from 0 to 5, stored as a float. The distribution needs a
      // lower bound no greater than its upper one, so a range of 1 or less gives 0 directly.
      int64_t v = range <= 1 ? 0 : std::uniform_int_distribution<int64_t>(0, range - 1)(RandomEngine());
      SetFloat(node, static_cast<double>(v));
    }
    return;
  }
  TExpToken& x = EvalArg(node, 0);
  if (op == opATan2 || op == opPower) {
    TExpToken& y = EvalArg(node, 1);
    if (x.IsNull || y.IsNull) {
      SetNull(node);
      return;
    }
    double a = static_cast<double>(ValueAsFloat(x.DataType, x.data()));
    double b = static_cast<double>(ValueAsFloat(y.DataType, y.data()));
    if (op == opATan2)
      SetFloatOrRaise(ctx_, node, std::atan2(a, b));
    else
      SetFloatOrRaise(ctx_, node, std::pow(a, b));
    return;
  }
  if (x.IsNull) {
    SetNull(node);
    return;
  }
  // Kept beside the double: where long double is the wider type, large 64-bit integers keep their
  // low digits in it, which matters to FLOOR, CEILING and SIGN. The library functions below work
  // on the double.
  const long double v = ValueAsFloat(x.DataType, x.data());
  const double d = static_cast<double>(v);
  switch (op) {
    case opAbs: {
      TakeTypeOf(node, x);
      switch (x.DataType) {
        case dtSmallInt: {
          uint16_t u = x.GetUInt16();
          node.SetUInt16(x.GetInt16() < 0 ? uint16_t(0u - u) : u);
          break;
        }
        case dtInteger: {
          uint32_t u = uint32_t(x.GetInt32());
          node.SetInt32(int32_t(x.GetInt32() < 0 ? 0u - u : u));
          break;
        }
        case dtLargeInt: {
          uint64_t u = uint64_t(x.GetInt64());
          node.SetInt64(int64_t(x.GetInt64() < 0 ? 0 - u : u));
          break;
        }
        case dtFloat: node.SetDouble(std::fabs(x.GetDouble())); break;
        case dtWord: node.SetUInt16(x.GetUInt16()); break;
        case dtBcd: {
          int64_t c = BcdBytesToCurrency(x.data());
          // The lowest value has no positive counterpart in 64 bits, so negating it would
          // overflow; it raises here instead.
          if (c == std::numeric_limits<int64_t>::min()) RaiseAtNode(ctx_, node, "Numeric overflow in " + node.Text);
          // The scale comes from the low six bits of the source's second byte, so the result keeps
          // the source's own number of places.
          CurrencyToBcdBytes(c < 0 ? -c : c, x.data()[1] & 0x3F, node.data());
          break;
        }
        default: std::memcpy(node.data(), x.data(), x.Size); break;
      }
      return;
    }
    case opRound:
    case opTruncate: {
      // Without a second argument the result has no decimal places, and a negative count is
      // treated as 0, so ROUND(1234.5, -2) does not round to hundreds. Types other than float and
      // BCD are copied unchanged.
      int32_t places = 0;
      if (TExpToken* n = node.GetArgument(1)) {
        Eval(*n);
        places = ValueAsInteger(n->DataType, n->data());
      }
      if (places < 0) places = 0;
      TakeTypeOf(node, x);
      if (x.DataType == dtFloat) {
        node.SetDouble(op == opRound ? RoundFloat(places, x.GetDouble()) : TruncateFloat(places, x.GetDouble()));
      } else if (x.DataType == dtBcd) {
        int64_t c = BcdBytesToCurrency(x.data());
        c = op == opRound ? RoundCurrency(places, c) : TruncateCurrency(places, c);
        // ROUND writes the scale of the result node, TRUNCATE keeps the scale stored in the source
        // value.
        CurrencyToBcdBytes(c, op == opRound ? node.Scale : (x.data()[1] & 0x3F), node.data());
      } else {
        std::memcpy(node.data(), x.data(), x.Size);
      }
      return;
    }
    case opACos: SetFloatOrNull(node, std::acos(d)); return;
    case opASin: SetFloatOrNull(node, std::asin(d)); return;
    case opATan: SetFloat(node, std::atan(d)); return;
    case opCos: SetFloatOrRaise(ctx_, node, std::cos(d)); return;
    case opSin: SetFloatOrRaise(ctx_, node, std::sin(d)); return;
    case opTan: SetFloatOrRaise(ctx_, node, std::tan(d)); return;
    case opCot: {
      double t = std::tan(d);
      // Where the tangent is 0 the division is replaced by infinity, which SetFloatOrNull stores
      // as NULL: COT(0) is NULL and not an error.
      SetFloatOrNull(node, t == 0 ? std::numeric_limits<double>::infinity() : 1.0 / t);
      return;
    }
    case opDegrees: SetFloatOrRaise(ctx_, node, static_cast<double>(v * 180.0L / 3.14159265358979323846L)); return;
    case opRadians: SetFloatOrRaise(ctx_, node, static_cast<double>(v * 3.14159265358979323846L / 180.0L)); return;
    // An exponential too large for a double becomes NULL, unlike POWER, which raises an overflow
    // for the same kind of result.
    case opExp: SetFloatOrNull(node, std::exp(d)); return;
    // Zero and negative numbers have no logarithm; they are passed on as not a number and so
    // become NULL, with no call to the library for them.
    case opLog: SetFloatOrNull(node, d > 0 ? std::log(d) : std::numeric_limits<double>::quiet_NaN()); return;
    case opLog10: SetFloatOrNull(node, d > 0 ? std::log10(d) : std::numeric_limits<double>::quiet_NaN()); return;
    case opSqrt: SetFloatOrRaise(ctx_, node, std::sqrt(d)); return;
    case opCeiling:
    case opFloor: {
      long double r = op == opCeiling ? std::ceil(v) : std::floor(v);
      // The limits differ on purpose: 2^63 is the first value too large for 64 bits, while -2^63
      // still fits. Testing before the cast matters, as casting a value outside the range is
      // undefined.
      if (!std::isfinite(r) || r >= 9223372036854775808.0L || r < -9223372036854775808.0L)
        RaiseAtNode(ctx_, node, "Numeric overflow in " + node.Text);
      SetLargeInt(node, static_cast<int64_t>(r));
      return;
    }
    case opSign: SetInteger(node, v < 0 ? -1 : (v > 0 ? 1 : 0)); return;
    default: return;
  }
}

}  // namespace

void EvaluateExpression(TExpToken& node, EvaluationContext& context) { Evaluator(context).Eval(node); }

// Builds a context for this one call from loose arguments. The table, database and context names
// and the error code keep the defaults of EvaluationContext, so errors raised this way carry no
// more than those.
void EvaluateExpression(TExpToken& node, const uint8_t* record, ExpressionStatement* owner,
                        ExpressionColumnSource* columns, uint32_t locale) {
  EvaluationContext context;
  context.record = record;
  context.owner = owner;
  context.columns = columns;
  context.locale = locale;
  EvaluateExpression(node, context);
}

void EvaluateExtract(uint8_t op, const EngineValue& x, EngineValue& result) {
  auto store = [&](int32_t v) {
    PrepareResult(result, dtInteger, 4, 4);
    result.SetInt32(v);
  };
  // NULL in gives NULL out, with the value zeroed and room for the 4 bytes of an integer. A value
  // that is not NULL but has no such part gives 0, as the branches below show.
  if (x.IsNull) {
    result.IsNull = true;
    result.EnsureCapacity(std::max<uint32_t>(result.Size, 4));
    result.ZeroValue();
    return;
  }
  bool has_date, has_time;
  int32_t day, ms;
  if (!SplitTemporal(x, has_date, has_time, day, ms)) {
    store(0);
    return;
  }
  // Only days of the calendar (years 1 to 9999) have parts; arithmetic can
  // carry a date far outside it, and such a date gives 0.
  if (has_date && (day < 1 || day > kMaxDayNumber)) has_date = false;
  int year = 0, month = 0, mday = 0;
  if (has_date) DecodeDayNumber(day, year, month, mday);
  double dt = has_date ? TimeStampToDateTime(TimeStamp{day, ms}) : 0.0;
  int32_t part = 0;
  switch (op) {
    case opExtractYear: part = has_date ? year : 0; break;
    case opExtractMonth: part = has_date ? month : 0; break;
    case opExtractDay: part = has_date ? mday : 0; break;
    case opExtractWeek: part = has_date ? IsoWeekOfYear(dt) : 0; break;
    case opExtractDayOfWeek: part = has_date ? IsoDayOfWeek(dt) : 0; break;
    case opExtractDayOfYear: part = has_date ? DayOfTheYear(dt) : 0; break;
    // The time parts are cut from the milliseconds of the day. 49530250 is 13:45:30.250: divided
    // by 3600000 it gives 13, by 60000 it gives 825 and modulo 60 that is 45, by 1000 it gives
    // 49530 and so 30, and the rest is 250.
    case opExtractHour: part = has_time ? ms / 3600000 : 0; break;
    case opExtractMinute: part = has_time ? ms / 60000 % 60 : 0; break;
    case opExtractSecond: part = has_time ? ms / 1000 % 60 : 0; break;
    case opExtractMSecond: part = has_time ? ms % 1000 : 0; break;
    default: break;
  }
  store(part);
}

// Packs the arguments into one byte record, passes it to the engine and copies the returned bytes
// into the node. The record is built in two passes: the first evaluates the arguments and lays out
// the slots, the second fills them, since memo bytes begin behind the last slot.
void EvaluateCustomFunction(TExpToken& node, EvaluationContext& ctx) {
  TDataEngine* engine = GetEngine();
  const CustomFunctionEntry* entry = engine ? engine->FindCustomFunction(node.Text) : nullptr;
  if (!entry) return;
  // Arguments beyond the declared parameters are neither evaluated nor passed; with fewer
  // arguments than parameters just the given ones travel.
  size_t count = std::min<size_t>(entry->param_count, node.ArgumentCount());
  std::vector<CustomParamDescriptor> params(count);
  std::vector<TExpToken*> args(count);
  std::vector<std::unique_ptr<TExpToken>> wide_args;  // stand-ins for wide arguments
  Evaluator evaluator(ctx);
  uint64_t record_size = 0;
  for (size_t i = 0; i < count; ++i) {
    TExpToken* a = node.GetArgument(i);
    if (!a) return;
    evaluator.Eval(*a);
    args[i] = a;
    if (IsWideValue(*a) && !a->IsNull) {
      // Wide text travels as UTF-16 units without trailing blanks, as the
      // field holds it (2 x units + 1 bytes); a text longer than a wide field
      // goes as a memo of its Windows-1252 form.
      std::u16string units = WideUnitsOf(*a);
      while (!units.empty() && units.back() == u' ') units.pop_back();
      auto& stand_in = wide_args.emplace_back(std::make_unique<TExpToken>());
      if (units.size() <= kMaxCastLength / 2) {
        SetWideValue(*stand_in, units);
        stand_in->SetValueSize(uint32_t(2 * units.size() + 1));
      } else {
        stand_in->DataType = dtString;
        stand_in->SetText(NarrowText(units));
      }
      stand_in->IsNull = units.empty();
      args[i] = stand_in.get();
    }
    CustomParamDescriptor& p = params[i];
    std::string number = std::to_string(i + 1);
    if (a->Kind == ekColumn)
      p.name = (ctx.columns ? ctx.columns->ColumnTableName(*a) : a->TableName) + "_" + a->Name + "_" + number;
    else
      p.name = "Param_" + number;
    if (p.name.size() > 60) p.name.resize(60);
    p.data_type = args[i]->GetParamDataType();
    p.sub_type = args[i]->GetParamSubType();
    p.size = args[i]->GetParamSize();
    // A slot is one presence byte followed by the value. With sizes 4 and 21 the slots begin at 0
    // and 5, and memo bytes can begin at 27.
    p.offset = static_cast<uint32_t>(record_size);
    record_size += uint64_t(p.size) + 1;
  }
  // Memo arguments travel after the slots: a slot holds the memo's length and
  // the offset of its bytes in this record (an offset, never an address).
  const uint64_t slots_size = record_size;
  for (TExpToken* a : args)
    if (a->IsParamMemo()) record_size += uint64_t(a->GetParamMemo().size()) + 1;
  if (record_size > kMaxComputedValueSize) RaiseAtNode(ctx, node, "Too many or too large arguments of " + node.Text);
  // Starts out zeroed, and the code below relies on it: the byte counted behind each memo is not
  // written again and serves as its terminator.
  std::vector<uint8_t> record(static_cast<size_t>(record_size), 0);
  uint64_t memo_at = slots_size;
  for (size_t i = 0; i < count; ++i) {
    TExpToken& a = *args[i];
    CustomParamDescriptor& p = params[i];
    uint8_t* slot = record.data() + p.offset;
    bool present = !a.IsNull;
    if (a.IsParamMemo()) {
      std::string_view memo = a.GetParamMemo();
      if (a.DataType == dtString) {
        // Cuts a text memo to its value and drops trailing blanks, except for fixed-char text. An
        // empty text is then marked as not present, while an empty blob that is not NULL stays
        // present.
        memo = memo.substr(0, std::min(memo.size(), a.ValueText().size()));
        if (a.SubType != dstFixedChar)
          while (!memo.empty() && memo.back() == ' ') memo.remove_suffix(1);
        present = present && !memo.empty();
      }
      // The slot of a memo holds the presence byte, the length in bytes 1 to 4 and the offset in
      // bytes 5 to 8. The offset counts from the start of the record.
      PutU32(slot + 1, static_cast<uint32_t>(memo.size()));
      PutU32(slot + 5, static_cast<uint32_t>(memo_at));
      if (!memo.empty()) std::memcpy(record.data() + memo_at, memo.data(), memo.size());
      // The memo may have been shortened above, so this moves on by no more than the first pass
      // counted, and the last memo still ends within the record.
      memo_at += memo.size() + 1;
    } else {
      // Bounded by the slot and by the argument's buffer, so neither is overrun when the two sizes
      // differ.
      std::memcpy(slot + 1, a.data(), std::min(p.size, a.ValueCapacity()));
      if (IsWideValue(a)) {
        present = present && !a.IsNull;
      } else if (a.DataType == dtString) {
        // Texts travel without trailing blanks (fixed-char ones keep them); an
        // empty text counts as NULL.
        std::string_view t = a.ValueText();
        if (a.SubType != dstFixedChar) {
          size_t n = t.size();
          while (n > 0 && t[n - 1] == ' ') --n;
          // The copy above brought the blanks along, so the slot is cleared from the end of the
          // kept text on. For "ab" and blanks in a slot of 10 the last 8 value bytes become zero.
          std::memset(slot + 1 + n, 0, p.size - std::min<size_t>(n, p.size));
          t = t.substr(0, n);
        }
        present = present && !t.empty();
      }
    }
    slot[0] = present ? 1 : 0;
  }
  std::string upper(node.Text);
  for (char& c : upper) c = static_cast<char>(UpperChar1252(static_cast<uint8_t>(c)));
  CustomFunctionCall call;
  call.name = upper;
  call.param_count = static_cast<uint32_t>(count);
  call.result_type = node.DataType;
  // The call refers to the record by address, so the record has to stay unchanged and alive until
  // CallCustomFunction returns.
  call.param_record = record.data();
  call.param_record_size = record.size();
  call.params = params;
  std::vector<uint8_t> result;
  bool has_result = false;
  try {
    has_result = engine->CallCustomFunction(call, result);
  } catch (...) {
    has_result = false;  // a failing function yields NULL, never an error
  }
  if (!has_result || result.empty()) {
    SetNull(node);
    return;
  }
  // Stands outside the try block on purpose of effect: raised inside, this error would be caught
  // there and turned into NULL.
  if (result.size() > kMaxComputedValueSize) RaiseAtNode(ctx, node, "Result of " + node.Text + " is too large");
  node.SetValueSize(static_cast<uint32_t>(result.size()));
  // The bytes are taken over without conversion, so the function has to return them in the layout
  // of the result type named in the call.
  std::memcpy(node.data(), result.data(), result.size());
  node.IsNull = false;
}

// Returns 0 for a name that is not in the table, so callers can use the result as a test as well
// as an operator code.
uint8_t AggregateFunctionId(std::string_view name) {
  static const struct {
    const char* word;
    uint8_t id;
  } kIds[] = {{"SUM", opSum}, {"RUNSUM", opRunSum}, {"COUNT", opCount},  {"MIN", opMin},
              {"MAX", opMax}, {"AVG", opAvg},       {"STDDEV", opStdDev}};
  for (const auto& e : kIds)
    if (SameNameText(name, e.word)) return e.id;
  return 0;
}

}  // namespace kvdb

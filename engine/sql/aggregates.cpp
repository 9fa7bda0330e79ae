// Aggregate accumulators. See aggregates.h for why the sums are kept wider
// than the columns they end up in.
#include "engine/sql/aggregates.h"

#include <cmath>
#include <limits>

#include "engine/expr/exp_token.h"
#include "engine/expr/operators.h"
#include "engine/sql/data_query.h"

namespace kvdb {

namespace {

// Types that Add and Finish keep as exact 64-bit whole numbers. Dates and times belong here
// because they are read as 32-bit integers; dtBoolean does not, so a sum with that result type
// ends up on Path::kNone.
bool IsWholeType(uint8_t type) {
  return type == dtSmallInt || type == dtWord || type == dtInteger || type == dtLargeInt || type == dtDate ||
         type == dtTime;
}

// The exact value of an integer-family, date or time value.
int64_t WholeValue(const EngineValue& v) {
  if (v.DataType == dtDate || v.DataType == dtTime) return v.GetInt32();
  return ValueAsInt64(v.DataType, v.data());
}

// Whole numbers reach the default branch and become doubles, so those beyond 2^53 may lose their
// last digits.
double FloatValue(const EngineValue& v) {
  switch (v.DataType) {
    case dtFloat:
    case dtTimeStamp: return v.GetDouble();
    case dtBcd: return CurrencyToDouble(BcdBytesToCurrency(v.data()));
    case dtDate:
    case dtTime: return double(v.GetInt32());
    default: return double(ValueAsInt64(v.DataType, v.data()));
  }
}

// False when the value has no currency form.
bool CurrencyValue(const EngineValue& v, Currency& out) {
  // Taken directly, without a detour through double, so decimal amounts stay exact.
  if (v.DataType == dtBcd) {
    out = BcdBytesToCurrency(v.data());
    return true;
  }
  if (IsWholeType(v.DataType)) {
    // The builtin returns true on overflow, hence the negation: a whole number too large once
    // scaled is reported as having no currency form.
    return !__builtin_mul_overflow(WholeValue(v), kCurrencyScale, &out);
  }
  return DoubleToCurrency(FloatValue(v), out);
}

// Whether a whole number fits a column of the type.
bool FitsWholeType(int64_t v, uint8_t type) {
  // The default covers dtInteger, dates and times, all held in 32 bits. For example, 40000 fits
  // dtWord but not dtSmallInt.
  switch (type) {
    case dtSmallInt: return v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max();
    case dtWord: return v >= 0 && v <= std::numeric_limits<uint16_t>::max();
    case dtLargeInt: return true;
    default: return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
  }
}

// The casts cut off high bits silently, so the value must have passed FitsWholeType for the same
// type first, as Finish ensures.
void StoreWhole(EngineValue& out, int64_t v) {
  switch (out.DataType) {
    case dtSmallInt: out.SetInt16(int16_t(v)); break;
    case dtWord: out.SetUInt16(uint16_t(v)); break;
    case dtLargeInt: out.SetInt64(v); break;
    default: out.SetInt32(int32_t(v)); break;
  }
}

// Zero means the type has no fixed size; SetResultType then uses the size given to the
// constructor.
uint32_t FixedSize(uint8_t type) {
  switch (type) {
    case dtSmallInt:
    case dtWord:
    case dtBoolean: return 2;
    case dtInteger:
    case dtDate:
    case dtTime: return 4;
    case dtFloat:
    case dtTimeStamp:
    case dtLargeInt: return 8;
    case dtBcd: return kBcdSize;
    default: return 0;
  }
}

}  // namespace

TAggregateAccumulator::TAggregateAccumulator(uint8_t aggregate, uint8_t result_type, uint32_t result_size,
                                             uint8_t result_scale, uint32_t locale)
    : aggregate_(aggregate),
      result_type_(result_type),
      result_size_(result_size),
      result_scale_(result_scale),
      locale_(locale),
      path_(PathFor(aggregate, result_type)) {}

// The result type, not the type of the values added, picks the running total, so Add converts each
// value to suit the path.
TAggregateAccumulator::Path TAggregateAccumulator::PathFor(uint8_t aggregate, uint8_t result_type) {
  switch (aggregate) {
    case agCount: return Path::kCount;
    case agMin:
    case agMax: return Path::kExtreme;
    case agStdDev: return Path::kDeviation;
    case agSum:
    case agRunSum:
    case agAvg:
      if (IsWholeType(result_type)) return Path::kInteger;
      if (result_type == dtFloat || result_type == dtTimeStamp) return Path::kFloat;
      if (result_type == dtBcd) return Path::kCurrency;
      return Path::kNone;
    default: return Path::kNone;
  }
}

// Nulls leave before the count is raised, so they neither count nor weigh in an average.
void TAggregateAccumulator::Add(const EngineValue& value) {
  if (value.IsNull) return;
  switch (path_) {
    case Path::kNone: return;
    case Path::kCount: break;
    case Path::kInteger: {
      // A fraction is dropped from each value before it is added: 2.7 and 2.7 sum to 4, not 5.
      int64_t v = IsWholeType(value.DataType) ? WholeValue(value) : int64_t(FloatValue(value));
      // The builtin stores the wrapped sum, so the flag must stay set even if later values bring
      // the total back into range.
      if (__builtin_add_overflow(integer_sum_, v, &integer_sum_)) overflow_ = true;
      break;
    }
    case Path::kFloat: float_sum_ += FloatValue(value); break;
    case Path::kCurrency: {
      Currency c = 0;
      if (!CurrencyValue(value, c) || __builtin_add_overflow(currency_sum_, c, &currency_sum_)) overflow_ = true;
      break;
    }
    case Path::kDeviation: {
      // Running mean and sum of squared deviations, so no values need keeping. count_ is raised
      // only after the switch, hence the + 1. For 2, 4, 9 the mean goes 2, 3, 5 and squares_ goes
      // 0, 2, 26.
      const double x = FloatValue(value);
      const double delta = x - mean_;
      mean_ += delta / double(count_ + 1);
      squares_ += delta * (x - mean_);
      break;
    }
    case Path::kExtreme:
      // The first value is taken without a comparison; later ones must be strictly better, so the
      // earliest of equal values stays.
      if (count_ == 0 || !extreme_) {
        if (!extreme_) extreme_.emplace();
        extreme_->AssignValue(value);
      } else {
        const uint8_t op = aggregate_ == agMin ? opLess : opGreater;
        if (value.DataType == dtBcd && extreme_->DataType == dtBcd) {
          const Currency a = BcdBytesToCurrency(value.data()), b = BcdBytesToCurrency(extreme_->data());
          if (op == opLess ? a < b : a > b) extreme_->AssignValue(value);
        } else if (CompareValues(op, value, *extreme_, locale_)) {
          extreme_->AssignValue(value);
        }
      }
      break;
  }
  // A value that overflowed is counted too, so Finish cannot mistake the group for an empty one.
  ++count_;
}

// Also clears the null flag, so null_result in Finish must set it afterwards.
void TAggregateAccumulator::SetResultType(EngineValue& out) const {
  uint32_t size = FixedSize(result_type_);
  if (size == 0) size = result_size_;
  out.SetType(result_type_, dstNone, size, result_scale_);
  out.IsNull = false;
}

// Const, so a running sum can be read after each Add. An overflow yields a null of the result type
// along with kOverflow.
TAggregateAccumulator::Status TAggregateAccumulator::Finish(EngineValue& out) const {
  auto null_result = [&] {
    SetResultType(out);
    out.IsNull = true;
  };
  auto overflow = [&] {
    null_result();
    return Status::kOverflow;
  };
  // Handled before the empty check because a count of nothing is 0, while the other aggregates
  // give null.
  if (path_ == Path::kCount) {
    SetResultType(out);
    if (!FitsWholeType(count_, result_type_ == dtLargeInt ? dtLargeInt : dtInteger)) return overflow();
    if (result_type_ == dtLargeInt) {
      out.SetInt64(count_);
    } else {
      out.SetInt32(int32_t(count_));
    }
    return Status::kOk;
  }
  if (count_ == 0 || path_ == Path::kNone) {
    null_result();
    return Status::kOk;
  }
  if (overflow_) return overflow();
  const bool average = aggregate_ == agAvg;
  switch (path_) {
    case Path::kInteger: {
      // Integer division truncates toward zero, as the column's own division does.
      const int64_t v = average ? integer_sum_ / count_ : integer_sum_;
      // The average is checked, not the sum behind it: 30000 and 30000 average to a valid
      // dtSmallInt, though their sum would overflow one.
      if (!FitsWholeType(v, result_type_)) return overflow();
      SetResultType(out);
      StoreWhole(out, v);
      return Status::kOk;
    }
    case Path::kFloat: {
      const double v = average ? float_sum_ / double(count_) : float_sum_;
      if (!std::isfinite(v)) return overflow();
      SetResultType(out);
      out.SetDouble(v);
      return Status::kOk;
    }
    case Path::kCurrency: {
      Currency v = currency_sum_;
      if (average) {
        // Rounded to the nearest, halves away from zero.
        const __int128 sum = currency_sum_, n = count_;
        // Half the count is added away from zero before the truncating division: 7 / 2 becomes (7
        // + 1) / 2 = 4, and -7 / 2 becomes (-7 - 1) / 2 = -4. The 128-bit type leaves room for
        // that addition near the 64-bit limits.
        v = Currency((sum + (sum < 0 ? -n / 2 : n / 2)) / n);
      }
      SetResultType(out);
      CurrencyToBcdBytes(v, result_scale_, out.data());
      return Status::kOk;
    }
    // Sample deviation, dividing by one less than the count: 2, 4, 9 give 26 / 2 = 13, and a root
    // of about 3.61. A single value gives 0 instead of a division by zero.
    case Path::kDeviation: {
      // A rounding error can leave the sum of squares a hair below zero.
      const double variance = count_ > 1 ? std::max(0.0, squares_) / double(count_ - 1) : 0.0;
      const double v = std::sqrt(variance);
      if (!std::isfinite(v)) return overflow();
      SetResultType(out);
      out.SetDouble(v);
      return Status::kOk;
    }
    case Path::kExtreme:
      if (!extreme_) {
        null_result();
        return Status::kOk;
      }
      out.AssignValue(*extreme_);
      return Status::kOk;
    default: null_result(); return Status::kOk;
  }
}

std::string AggregateOverflowMessage(std::string_view column_name) {
  return "Numeric overflow in " + std::string(column_name);
}

}  // namespace kvdb

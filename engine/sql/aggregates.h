// The accumulators of a SELECT's aggregate columns: one per aggregate column
// and group, fed with the column's value from every row of the group and
// finished into the value the result column stores.
//
// Sums are kept wider than the result column (64-bit integers for the integer
// types, dates and times, currency for BCD, doubles for floats and
// timestamps), so a group of many SMALLINT, WORD, DATE or TIME values cannot
// wrap on the way; only the finished value must fit the column, and one that
// does not is reported as an overflow instead of being stored cut. NULL values
// are skipped: a group's accumulator starts with its first non-NULL value.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/numeric_routines.h"
#include "engine/expr/value.h"

namespace kvdb {

class TAggregateAccumulator {
 public:
  enum class Status : uint8_t { kOk, kOverflow };

  // `aggregate` is the result column's SqlAggregate code; the result type,
  // size and scale are the result column's (SUM of SMALLINT an INTEGER, SUM
  // of INTEGER a LARGEINT, STDDEV a FLOAT, COUNT an INTEGER, MIN and MAX the
  // argument's own). Strings of MIN and MAX compare by `locale`.
  TAggregateAccumulator(uint8_t aggregate, uint8_t result_type, uint32_t result_size = 0, uint8_t result_scale = 0,
                        uint32_t locale = 0);

  // Adds one value of the group; a NULL value changes nothing.
  void Add(const EngineValue& value);
  // COUNT(*): counts the row whatever its values.
  void AddRow() { ++count_; }
  // Non-NULL values (for COUNT(*), rows) added so far.
  int64_t Count() const { return count_; }

  // The group's value in the result column's type: COUNT the count (0 for a
  // group without values); SUM, MIN and MAX NULL for a group without values;
  // AVG the sum divided by the count (truncating for integer, date and time
  // columns, rounded to the nearest for BCD) and NULL without values; STDDEV
  // the sample standard deviation (0 for one value, NULL without values).
  // kOverflow when the value does not fit the column; `out` is then NULL.
  Status Finish(EngineValue& out) const;

  uint8_t Aggregate() const { return aggregate_; }

 private:
  enum class Path : uint8_t { kInteger, kFloat, kCurrency, kExtreme, kCount, kDeviation, kNone };
  static Path PathFor(uint8_t aggregate, uint8_t result_type);
  void SetResultType(EngineValue& out) const;

  uint8_t aggregate_;
  uint8_t result_type_;
  uint32_t result_size_;
  uint8_t result_scale_;
  uint32_t locale_;
  Path path_;
  int64_t count_ = 0;
  bool overflow_ = false;  // the wide sum itself left its range
  int64_t integer_sum_ = 0;
  double float_sum_ = 0;
  Currency currency_sum_ = 0;
  // STDDEV: running mean and sum of squared distances from it, which keeps
  // its precision where a sum of squares minus a squared sum cancels out.
  double mean_ = 0;
  double squares_ = 0;
  // MIN and MAX: the value kept so far, made with the first one (a value
  // holds a buffer of a kilobyte, which a group's other aggregates never use).
  std::optional<EngineValue> extreme_;
};

// The text of the overflow error for a result column.
std::string AggregateOverflowMessage(std::string_view column_name);

}  // namespace kvdb

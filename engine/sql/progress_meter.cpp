// The percent is kept within 0..100: the record count taken at the start can
// be 0, and other sessions can append records while the loop runs.
#include "engine/sql/progress_meter.h"

#include <utility>

namespace kvdb {

TProgressMeter::TProgressMeter(int64_t total, uint16_t step, Report report)
    : total_(total), step_(step), report_(std::move(report)) {}

bool TProgressMeter::Row(int64_t physical_record) {
  if (aborted_) return false;
  if (seen_ && *seen_ == physical_record) return true;
  seen_ = physical_record;
  const int64_t percent = total_ <= 0 || counter_ >= total_ ? 100 : counter_ * 100 / total_;
  if (percent >= int64_t(step_) + last_) {
    if (report_) report_(uint16_t(percent), aborted_);
    last_ = uint16_t(percent);
  }
  ++counter_;
  return !aborted_;
}

void TProgressMeter::Finish() {
  if (aborted_ || last_ == 100) return;
  bool ignored = false;
  if (report_) report_(100, ignored);
  last_ = 100;
}

}  // namespace kvdb

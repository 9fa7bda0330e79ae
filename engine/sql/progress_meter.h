// Progress of a statement's row loops: the share of the driver's records
// walked so far, reported in steps through the statement's abort-progress
// callback, which may ask the loop to stop.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

namespace kvdb {

class TProgressMeter {
 public:
  // (percent, abort): the callback sets abort to stop the loop.
  using Report = std::function<void(uint16_t percent, bool& abort)>;

  // `total` is the driver's record count when the loop starts; a percent is
  // reported once it is at least `step` above the last one reported.
  TProgressMeter(int64_t total, uint16_t step, Report report);

  // One joined row whose driver stands on `physical_record`; the driver's
  // records count once however many rows the joins make of them. False once
  // the callback asked to stop.
  bool Row(int64_t physical_record);
  // After a loop that was not stopped: 100, unless that was reported already.
  void Finish();

  bool Aborted() const { return aborted_; }
  uint16_t LastReported() const { return last_; }

 private:
  int64_t total_;
  uint16_t step_;
  Report report_;
  int64_t counter_ = 1;
  uint16_t last_ = 0;
  bool aborted_ = false;
  std::optional<int64_t> seen_;
};

}  // namespace kvdb

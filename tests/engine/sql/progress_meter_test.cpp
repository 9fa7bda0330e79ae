// Progress of the row loops: steps, driver records counted once, the stop
// request, and percents that stay within 0..100 whatever the record count.
#include "engine/sql/progress_meter.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvdb::test {
namespace {

TEST(ProgressMeterTest, ReportsStepsOfTheDriversRecords) {
  struct Case {
    const char* what;
    int64_t total;
    uint16_t step;
    std::vector<int64_t> records;  // the driver's physical record of each joined row
    std::vector<uint16_t> reported;
  };
  const Case cases[] = {
      {"quarters", 4, 25, {1, 2, 3, 4}, {25, 50, 75, 100}},
      {"thirds in steps of ten", 3, 10, {7, 8, 9}, {33, 66, 100}},
      {"a step not reached until the end", 10, 50, {1, 2, 3}, {100}},
      {"joined rows of one driver record", 2, 10, {1, 1, 1, 2, 2}, {50, 100}},
      {"no records counted at the start", 0, 10, {1, 2}, {100}},
      {"more records than counted", 2, 10, {1, 2, 3, 4}, {50, 100}},
      {"no rows at all", 5, 10, {}, {100}},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> got;
    TProgressMeter meter(c.total, c.step, [&](uint16_t percent, bool&) { got.push_back(percent); });
    for (int64_t r : c.records) EXPECT_TRUE(meter.Row(r)) << c.what;
    meter.Finish();
    EXPECT_EQ(got, c.reported) << c.what;
    for (uint16_t p : got) EXPECT_LE(p, 100) << c.what;
  }
}

TEST(ProgressMeterTest, TheCallbackStopsTheLoop) {
  std::vector<uint16_t> got;
  TProgressMeter meter(4, 25, [&](uint16_t percent, bool& abort) {
    got.push_back(percent);
    abort = percent >= 50;
  });
  EXPECT_TRUE(meter.Row(1));
  EXPECT_FALSE(meter.Row(2));
  EXPECT_TRUE(meter.Aborted());
  EXPECT_FALSE(meter.Row(3));
  meter.Finish();  // nothing after a stop
  EXPECT_EQ(got, (std::vector<uint16_t>{25, 50}));
  TProgressMeter silent(3, 10, nullptr);
  EXPECT_TRUE(silent.Row(1));
  silent.Finish();
  EXPECT_EQ(silent.LastReported(), 100);
}

}  // namespace
}  // namespace kvdb::test

// Calendar and interval arithmetic: the edge cases of weeks, weekdays and
// millisecond intervals.
#include "engine/core/date_routines.h"

#include <gtest/gtest.h>

#include <limits>

namespace kvdb {
namespace {

// Checks date values held as doubles, where the whole part counts days from 30 December 1899 and
// the fraction is the time of day. The two builders here turn calendar parts into such values, and
// the tests pass them to the weekday, week, difference and recurrence routines; the last test
// works on plain millisecond counts instead. Nearly every expectation rests on EncodeDate being
// right, so a fault there shows up in several tests at once. The tests share no state and can run
// in any order.
double D(int y, int m, int d) { return EncodeDate(y, m, d); }
// The time is summed as integer milliseconds, at most 86399999 for a valid time, which fits a
// 32-bit int. The double divisor matters: integer division would turn every time of day into 0.
double DT(int y, int m, int d, int hh, int mm, int ss, int ms) {
  return D(y, m, d) + (((hh * 60 + mm) * 60 + ss) * 1000 + ms) / 86400000.0;
}

TEST(DateRoutinesTest, CalendarBasics) {
  EXPECT_EQ(D(1899, 12, 30), 0.0);
  int32_t n;
  ASSERT_TRUE(EncodeDayNumber(1, 1, 1, n));
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(EncodeDayNumber(1899, 12, 30, n));
  EXPECT_EQ(n, kDateTimeEpochDay);
  EXPECT_FALSE(EncodeDayNumber(2003, 2, 29, n));
  // Round trip from day number to date and back. Days 365 and 366 sit on either side of the first
  // year end, and 693594 is 30 December 1899, the zero of the double form.
  for (int32_t day : {1, 365, 366, 693594, 730000, 731000, 2958465}) {
    int y, m, d;
    DecodeDayNumber(day, y, m, d);
    int32_t back;
    // ASSERT rather than EXPECT, because back has no value to compare if encoding fails.
    ASSERT_TRUE(EncodeDayNumber(y, m, d, back)) << day;
    EXPECT_EQ(back, day);
  }
  // One Sunday under both numberings: DayOfWeek runs from Sunday = 1, IsoDayOfWeek from Monday = 1
  // to Sunday = 7.
  EXPECT_EQ(DayOfWeek(D(2004, 3, 7)), 1);  // a Sunday
  EXPECT_EQ(IsoDayOfWeek(D(2004, 3, 7)), 7);
  EXPECT_EQ(IsoDayOfWeek(D(2004, 3, 1)), 1);
  EXPECT_EQ(DayOfTheYear(D(2004, 12, 31)), 366);
  // 23:00 must still count as day 1; rounding to the nearest day would give 2.
  EXPECT_EQ(DayOfTheYear(DT(2005, 1, 1, 23, 0, 0, 0)), 1);
  // 1900 / 86400000 has no exact double form, so the milliseconds must be rounded; cutting them
  // off could give 1899.
  TimeStamp ts = DateTimeToTimeStamp(DT(2004, 1, 1, 0, 0, 1, 900));
  EXPECT_EQ(ts.time, 1900);
}

TEST(DateRoutinesTest, DamagedDateTimesAreClampedNotConverted) {
  // NaN fails every ordered comparison, so it slips past a plain "too small or too large" check,
  // and converting an out-of-range double to an integer is undefined in C++. Only the result
  // ranges are checked, not exact values, and week 0 is accepted here.
  for (double v : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    TimeStamp ts = DateTimeToTimeStamp(v);
    EXPECT_GE(ts.time, 0);
    EXPECT_LT(ts.time, 86400000);
    int week = IsoWeekOfYear(v);
    EXPECT_GE(week, 0);
    EXPECT_LE(week, 53);
    EXPECT_GE(DayOfWeek(v), 1);
    EXPECT_LE(DayOfWeek(v), 7);
  }
}

TEST(DateRoutinesTest, Between) {
  // The values are 1.9 seconds apart. Differences are first minus second, cut toward zero, so they
  // give 1 and -1; rounding down would give -2 for the second.
  double a = DT(2004, 1, 1, 0, 0, 1, 900), b = DT(2004, 1, 1, 0, 0, 0, 0);
  EXPECT_EQ(SecondsBetween(a, b), 1);
  EXPECT_EQ(SecondsBetween(b, a), -1);
  EXPECT_EQ(HoursBetween(DT(2004, 1, 1, 10, 59, 0, 0), DT(2004, 1, 1, 10, 0, 0, 0)), 0);
  // 24 + 1 hours. 10/24 is not exact in binary, so the raw difference may fall a hair below 25 and
  // must not be cut to 24.
  EXPECT_EQ(HoursBetween(DT(2004, 1, 2, 10, 0, 0, 0), DT(2004, 1, 1, 9, 0, 0, 0)), 25);
  // The calendar dates differ, but only 23 hours 59 minutes have passed, so no full day is
  // counted.
  EXPECT_EQ(DaysBetween(DT(2004, 3, 2, 0, 0, 0, 0), DT(2004, 3, 1, 0, 1, 0, 0)), 0);
  EXPECT_EQ(DaysBetween(D(2005, 3, 1), D(2004, 3, 1)), 365);
  EXPECT_EQ(WeeksBetween(D(2004, 3, 14), D(2004, 3, 1)), 1);
  EXPECT_EQ(WeeksBetween(D(2004, 3, 1), D(2004, 3, 15)), -2);
}

TEST(DateRoutinesTest, IsoWeeks) {
  // Week 1 is the Monday-based week that holds 4 January, so an ISO year can start in the previous
  // December.
  EXPECT_EQ(IsoYearStart(2004), D(2003, 12, 29));
  EXPECT_EQ(IsoYearStart(2009), D(2008, 12, 29));
  // Dates around year ends, where the ISO year and calendar year differ. Week 1 of 2004 starts on
  // 29 December 2003; 52 weeks later is 27 December 2004, so both 31 December 2004 and 1 January
  // 2005 fall in week 53.
  struct Case {
    int y, m, d, week;
  } cases[] = {{2004, 12, 31, 53}, {2005, 1, 1, 53}, {2008, 12, 29, 1}, {2004, 1, 4, 1},
               {2004, 1, 5, 2},    {2010, 1, 3, 53}, {2010, 1, 4, 1},   {2021, 1, 1, 53}};
  for (const Case& c : cases) EXPECT_EQ(IsoWeekOfYear(D(c.y, c.m, c.d)), c.week) << c.y << "-" << c.m << "-" << c.d;
}

TEST(DateRoutinesTest, NthWeekdayOfMonth) {
  // Weekdays use the DayOfWeek numbering, with Sunday as 1.
  const int kMonday = 2;
  // In these rows 32 matches the first such weekday of the month, 33 the second, 35 the fourth and
  // 36 the last. March 2004 has Mondays on 1, 8, 15, 22 and 29, so 36 accepts the 29th and rejects
  // the 22nd. Codes 31 and 37, just outside that run, must match nothing even on dates that 32 and
  // 36 accept.
  struct Case {
    int occurrence, weekday, y, m, d;
    bool expected;
  } cases[] = {
      {32, kMonday, 2004, 3, 1, true},   {32, kMonday, 2004, 3, 8, false},
      {33, kMonday, 2004, 3, 8, true},   {36, kMonday, 2004, 3, 29, true},
      {36, kMonday, 2004, 3, 22, false}, {35, 1, 2004, 2, 22, true},  // the fourth and last Sunday of February 2004
      {35, kMonday, 2004, 3, 22, true},  {31, kMonday, 2004, 3, 1, false},
      {37, kMonday, 2004, 3, 29, false}, {36, 1, 2004, 12, 26, true},  // December rolls over into January
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed values tell which row failed.
  for (const Case& c : cases)
    EXPECT_EQ(IsNthWeekdayOfMonth(c.occurrence, c.weekday, D(c.y, c.m, c.d)), c.expected)
        << c.occurrence << " " << c.y << "-" << c.m << "-" << c.d;
}

TEST(DateRoutinesTest, IntervalParts) {
  // A year here is a fixed 365 days: 365 * 86400000 = 31536000000. Exactly one year therefore
  // leaves a days part of 0, not 365. The count needs 64 bits.
  EXPECT_EQ(MsecsToYears(31536000000), 1);
  EXPECT_EQ(MsecsToDaysPart(31536000000), 0);
  // 86400000 + 3600000 + 60000 + 1000 + 1, so each part should come out as 1 and a part taken with
  // the wrong divisor or remainder stands out.
  const int64_t v = 90061001;  // 1 day, 1 hour, 1 minute, 1 second, 1 ms
  EXPECT_EQ(MsecsToDaysPart(v), 1);
  EXPECT_EQ(MsecsToHoursPart(v), 1);
  EXPECT_EQ(MsecsToMinutesPart(v), 1);
  EXPECT_EQ(MsecsToSecondsPart(v), 1);
  EXPECT_EQ(MsecsToMillisPart(v), 1);
  // Negative intervals cut toward zero and each part keeps the sign; rounding down would give -2
  // days here.
  EXPECT_EQ(MsecsToDaysPart(-v), -1);
  EXPECT_EQ(MsecsToMillisPart(-v), -1);
  // INT64_MIN has no positive counterpart, so code that negates first and divides later would
  // overflow. Direct division gives -292471208.
  EXPECT_EQ(MsecsToYears(INT64_MIN), INT64_MIN / 31536000000);
}

}  // namespace
}  // namespace kvdb

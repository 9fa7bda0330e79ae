// Calendar and interval arithmetic over the proleptic Gregorian calendar.
// Day numbers count from 0001-01-01 (day 1, a Monday); a date-time is a day
// count since 1899-12-30 with the time of day as its fraction.
#include "engine/core/date_routines.h"

#include <cmath>

namespace kvdb {

namespace {

// Days before January 1 of a year, counted from 0001-01-01 (so year 1 gives 0).
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Whole days before January 1 of the year. FloorDiv rounds down rather than toward zero, so year 0
// and negative years work too: year 0 has y = -1 and gives -365 - 1 + 1 - 1 = -366, the length of
// a leap year.
int64_t DaysBeforeYear(int64_t year) {
  int64_t y = year - 1;
  return y * 365 + FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400);
}

// Row 1 serves leap years. Column 0 is filler so that months 1 to 12 index directly.
constexpr int kDaysBeforeMonth[2][13] = {{0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
                                         {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};

// Date-times come from records and expressions: a value that is not finite or
// lies outside the 32-bit day range is clamped rather than converted blindly.
int64_t WholeDays(double date_time) {
  // NaN and infinities become day 0, 1899-12-30.
  if (!std::isfinite(date_time)) return 0;
  double whole = std::trunc(date_time);
  // The upper limit leaves room for the epoch day that DayNumberOf adds, so the sum is at most
  // 2147483647 and fits its int32_t.
  if (whole > 2147483647.0 - kDateTimeEpochDay) return int64_t(2147483647) - kDateTimeEpochDay;
  if (whole < -2147483647.0) return -2147483647;
  return int64_t(whole);
}

int32_t DayNumberOf(double date_time) { return int32_t(WholeDays(date_time) + kDateTimeEpochDay); }

double DateTimeOfDay(int32_t day_number) { return double(day_number - kDateTimeEpochDay); }

// A date of any year of the proleptic calendar as a date-time, for the week and
// weekday walks, which must stay sound for the clamped extremes too.
double CalendarDate(int64_t year, int month, int day) {
  int leap = ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0;
  return double(DaysBeforeYear(year) + kDaysBeforeMonth[leap][month] + day - kDateTimeEpochDay);
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// An invalid month gives 0 days, so loops over its days do not run and EncodeDayNumber rejects any
// day in it.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month];
}

// On failure day_number keeps its old value. The checks come first because the month indexes the
// table below.
bool EncodeDayNumber(int year, int month, int day, int32_t& day_number) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  // For 1899-12-30 this is 693230 + 334 + 30 = 693594, which is kDateTimeEpochDay.
  day_number = int32_t(DaysBeforeYear(year) + kDaysBeforeMonth[IsLeapYear(year)][month] + day);
  return true;
}

void DecodeDayNumber(int32_t day_number, int& year, int& month, int& day) {
  // Widened to 64 bits before subtracting, so the smallest day number does not overflow, nor does
  // n * 400 below.
  int64_t n = int64_t(day_number) - 1;  // days since 0001-01-01
  // An estimate from the mean year length, then at most a step or two either way.
  int64_t y = 1 + FloorDiv(n * 400, 146097);
  while (DaysBeforeYear(y) > n) --y;
  while (DaysBeforeYear(y + 1) <= n) ++y;
  // Day 693594 has n = 693593. The year settles at 1899, which has 693230 days before it, so doy
  // is 363. December starts at 334, which gives day 363 - 334 + 1 = 30.
  int64_t doy = n - DaysBeforeYear(y);  // 0-based day of the year
  int leap = IsLeapYear(int(y)) ? 1 : 0;
  int m = 12;
  while (m > 1 && kDaysBeforeMonth[leap][m] > doy) --m;
  year = int(y);
  month = m;
  day = int(doy - kDaysBeforeMonth[leap][m] + 1);
}

// An invalid date gives 0.0, which is also the value of 1899-12-30. Callers that must tell the two
// apart use EncodeDayNumber.
double EncodeDate(int year, int month, int day) {
  int32_t n = 0;
  if (!EncodeDayNumber(year, month, day, n)) return 0.0;
  return DateTimeOfDay(n);
}

void DecodeDate(double date_time, int& year, int& month, int& day) {
  DecodeDayNumber(DayNumberOf(date_time), year, month, day);
}

// Day 1 is a Monday, so a remainder of 1 becomes 2 and a Sunday's remainder of 0 becomes 1. Day
// 693594 leaves 6 and gives 7, Saturday.
int DayOfWeek(double date_time) {
  int64_t n = DayNumberOf(date_time);
  int64_t r = n % 7;
  if (r < 0) r += 7;
  return int(r) + 1;
}

TimeStamp DateTimeToTimeStamp(double date_time) {
  TimeStamp ts;
  // WholeDays copes with such values by itself, but the fraction below would become NaN, which has
  // no valid conversion to int32_t.
  if (!std::isfinite(date_time)) date_time = 0;
  int64_t days = WholeDays(date_time);
  // The fraction is a time of day even before the epoch, so its sign is dropped: -1.25 is 06:00 on
  // 1899-12-29, with date 693593 and time 21600000.
  double ms = std::round(std::fabs(date_time - std::trunc(date_time)) * double(kMsecsPerDay));
  int64_t date = days + kDateTimeEpochDay;
  // Rounding can reach a full day, which time must not hold. A positive value a hair below 2
  // becomes day 2 with time 0.
  if (ms >= double(kMsecsPerDay)) {
    ms -= double(kMsecsPerDay);
    if (date < INT32_MAX && date > INT32_MIN) date += date_time < 0 ? -1 : 1;
  }
  ts.date = int32_t(date);
  ts.time = int32_t(ms);
  return ts;
}

// Reverses the split. Before the epoch the time is subtracted, as it adds to the magnitude: day -1
// with 21600000 ms gives -1.25.
double TimeStampToDateTime(const TimeStamp& ts) {
  double days = double(int64_t(ts.date) - kDateTimeEpochDay);
  double frac = double(ts.time) / double(kMsecsPerDay);
  return days < 0 ? days - frac : days + frac;
}

namespace {
// Exact difference in milliseconds.
int64_t MsecsDifference(double first, double second) {
  TimeStamp a = DateTimeToTimeStamp(first), b = DateTimeToTimeStamp(second);
  // Negative when first is the earlier. Working on rounded milliseconds keeps the inexact binary
  // fractions of the doubles from costing a whole unit in the divisions below.
  return (int64_t(a.date) - b.date) * kMsecsPerDay + (int64_t(a.time) - b.time);
}
}  // namespace

// This and the next three count completed units, truncating toward zero: 90 minutes are 1 hour,
// and -90 minutes are -1.
int64_t SecondsBetween(double first, double second) { return MsecsDifference(first, second) / 1000; }
int64_t HoursBetween(double first, double second) { return MsecsDifference(first, second) / 3600000; }
int64_t DaysBetween(double first, double second) { return MsecsDifference(first, second) / kMsecsPerDay; }
int64_t WeeksBetween(double first, double second) { return MsecsDifference(first, second) / (7 * kMsecsPerDay); }

// Finds the day of the month on which the occurrence falls, then compares it with the date's own
// day. In December 1899 the Saturdays were 2, 9, 16, 23 and 30, so for weekday 7 occurrence 35
// matches the 23rd and 36 the 30th.
bool IsNthWeekdayOfMonth(int occurrence, int weekday, double date_time) {
  if (occurrence < 32 || occurrence > 36) return false;
  int year, month, day;
  DecodeDate(date_time, year, month, day);
  int last = DaysInMonth(year, month);
  int found = 0;
  if (occurrence == 36) {
    for (int d = last; d >= 1; --d) {
      if (DayOfWeek(CalendarDate(year, month, d)) == weekday) {
        found = d;
        break;
      }
    }
  } else {
    int wanted = occurrence - 31, count = 0;
    for (int d = 1; d <= last; ++d) {
      // The count advances only on a matching weekday, because && skips the increment otherwise.
      if (DayOfWeek(CalendarDate(year, month, d)) == weekday && ++count == wanted) {
        found = d;
        break;
      }
    }
  }
  // A weekday outside 1 to 7 leaves found at 0 and gives false.
  return found != 0 && found == day;
}

int IsoDayOfWeek(double date_time) {
  int64_t r = (int64_t(DayNumberOf(date_time)) - 1) % 7;
  if (r < 0) r += 7;
  return int(r) + 1;
}

int DayOfTheYear(double date_time) {
  int year, month, day;
  DecodeDate(date_time, year, month, day);
  return int(WholeDays(date_time) - WholeDays(CalendarDate(year, 1, 1))) + 1;
}

// ISO week 1 is the week containing January 4. The loop finds the first Monday from January 1 on;
// if that is past the 4th, week 1 began seven days earlier. For 2020 the Monday is January 6, so
// the result is 2019-12-30.
double IsoYearStart(int year) {
  double d = CalendarDate(year, 1, 1);
  while (IsoDayOfWeek(d) != 1) d += 1;
  return d <= CalendarDate(year, 1, 4) ? d : d - 7;
}

int IsoWeekOfYear(double date_time) {
  int year, month, day;
  DecodeDate(date_time, year, month, day);
  // The time of day is dropped so that the comparisons and offsets below work on whole days.
  double date = double(WholeDays(date_time));
  double s = IsoYearStart(year), p = IsoYearStart(year - 1), n = IsoYearStart(year + 1);
  double offset;
  // The last days of December can belong to week 1 of the next year: 2019-12-30 gives offset 1.
  if (date >= n) {
    offset = date - n + 1;
  } else if (date >= s) {
    offset = date - s + 1;
  } else {
    // Early January days before this year's week 1 count from the previous ISO year's start.
    // 2021-01-01 lies 368 days after 2019-12-30, so the offset is 369 and the week 53.
    offset = date - p + 1;
  }
  uint16_t d = uint16_t(int64_t(offset));
  // Rounds up: days 1 to 7 are week 1, day 8 starts week 2.
  return d % 7 != 0 ? d / 7 + 1 : d / 7;
}

namespace {
// A fixed 365 days; an interval has no calendar position, so leap days are not counted.
constexpr int64_t kMsecsPerYear = 31536000000;
constexpr int64_t kMsecsPerHour = 3600000;
constexpr int64_t kMsecsPerMinute = 60000;
}  // namespace

int64_t MsecsToYears(int64_t interval) { return interval / kMsecsPerYear; }

// Each part routine removes the larger units and truncates what remains, so the parts add up to
// the interval again. A negative interval gives parts that are zero or negative.
int64_t MsecsToDaysPart(int64_t interval) { return (interval - MsecsToYears(interval) * kMsecsPerYear) / kMsecsPerDay; }

int64_t MsecsToHoursPart(int64_t interval) {
  return (interval - MsecsToYears(interval) * kMsecsPerYear - MsecsToDaysPart(interval) * kMsecsPerDay) / kMsecsPerHour;
}

int64_t MsecsToMinutesPart(int64_t interval) {
  return (interval - MsecsToYears(interval) * kMsecsPerYear - MsecsToDaysPart(interval) * kMsecsPerDay -
          MsecsToHoursPart(interval) * kMsecsPerHour) /
         kMsecsPerMinute;
}

int64_t MsecsToSecondsPart(int64_t interval) {
  return (interval - MsecsToYears(interval) * kMsecsPerYear - MsecsToDaysPart(interval) * kMsecsPerDay -
          MsecsToHoursPart(interval) * kMsecsPerHour - MsecsToMinutesPart(interval) * kMsecsPerMinute) /
         1000;
}

// 90061001 ms splits into 0 years, 1 day, 1 hour, 1 minute, 1 second and 1 millisecond.
int64_t MsecsToMillisPart(int64_t interval) {
  return interval - MsecsToYears(interval) * kMsecsPerYear - MsecsToDaysPart(interval) * kMsecsPerDay -
         MsecsToHoursPart(interval) * kMsecsPerHour - MsecsToMinutesPart(interval) * kMsecsPerMinute -
         MsecsToSecondsPart(interval) * 1000;
}

}  // namespace kvdb

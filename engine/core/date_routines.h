// Calendar and interval arithmetic shared by the expression functions (EXTRACT
// of weekday, day of year and week, and the parts of a millisecond interval) and
// the server's scheduled events. All routines are pure.
//
// Date-time: a floating-point day count since 1899-12-30 (fraction = time of
// day). The between-routines split it into a day number since 0001-01-01 and
// the milliseconds of the day.
#pragma once
#include <cstdint>

namespace kvdb {

// Day number (0001-01-01 is day 1) of 1899-12-30, the date-time epoch.
constexpr int32_t kDateTimeEpochDay = 693594;
constexpr int64_t kMsecsPerDay = 86400000;

struct TimeStamp {
  int32_t date = 0;  // days since 0001-01-01 (day 1)
  int32_t time = 0;  // milliseconds of the day
};
// Splits a date-time, rounding to the nearest millisecond.
TimeStamp DateTimeToTimeStamp(double date_time);
double TimeStampToDateTime(const TimeStamp& ts);

// Calendar helpers (proleptic Gregorian).
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
// Day number (day 1 = 0001-01-01); false for an invalid date.
bool EncodeDayNumber(int year, int month, int day, int32_t& day_number);
void DecodeDayNumber(int32_t day_number, int& year, int& month, int& day);
double EncodeDate(int year, int month, int day);  // as a date-time
void DecodeDate(double date_time, int& year, int& month, int& day);
// Platform day of week: 1 = Sunday .. 7 = Saturday.
int DayOfWeek(double date_time);

int64_t SecondsBetween(double first, double second);
int64_t HoursBetween(double first, double second);
int64_t DaysBetween(double first, double second);
int64_t WeeksBetween(double first, double second);

// Occurrence 32..35 first..fourth, 36 last; weekday 1 = Sunday .. 7.
bool IsNthWeekdayOfMonth(int occurrence, int weekday, double date_time);
int IsoDayOfWeek(double date_time);
int DayOfTheYear(double date_time);
double IsoYearStart(int year);
int IsoWeekOfYear(double date_time);

int64_t MsecsToYears(int64_t interval);
int64_t MsecsToDaysPart(int64_t interval);
int64_t MsecsToHoursPart(int64_t interval);
int64_t MsecsToMinutesPart(int64_t interval);
int64_t MsecsToSecondsPart(int64_t interval);
int64_t MsecsToMillisPart(int64_t interval);

}  // namespace kvdb

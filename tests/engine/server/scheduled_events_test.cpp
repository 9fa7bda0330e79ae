// Scheduled events: the due rules as a table of cases with fixed times, and
// the runner with an injected clock and a recording host.
#include "engine/server/scheduled_events.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "engine/core/date_routines.h"
#include "engine/core/os_services.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

// Builds a moment as a day number plus a fraction of a day, so 08:30 adds 30600 / 86400. Minutes
// past 59 simply carry over: minute 60 of hour 8 gives 09:00, which the loops further down rely
// on.
double At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return EncodeDate(y, mo, d) + (h * 3600.0 + mi * 60.0 + s) / 86400.0;
}
// Same fraction as in At but without a date, the form the window bounds take. 08:00 is one third
// of a day and has no exact binary form, so the time part taken back out of a full date may differ
// from this value in its last bits.
double Time(int h, int mi, int s = 0) { return (h * 3600.0 + mi * 60.0 + s) / 86400.0; }

// A schedule over all of 2026 to 2028, window 08:00 to 09:00, every flag set.
ConfigEventInfo Event(EventRunKind kind) {
  // last_run and running are not set here and keep the struct's defaults; the runner tests count
  // on a new event being one that has not completed.
  ConfigEventInfo e;
  e.run_kind = uint8_t(kind);
  e.start_date = EncodeDate(2026, 1, 1);
  e.end_date = EncodeDate(2028, 12, 31);
  e.start_time = Time(8, 0);
  e.end_time = Time(9, 0);
  e.interval = 1;
  e.day_flags.fill(1);
  e.month_flags.fill(1);
  e.day_of_month = 1;
  e.weekday = 1;
  return e;
}

struct DueCase {
  const char* what;
  ConfigEventInfo event;
  double now;
  bool due;
};

// The schedule above with its kind's own settings; `last_run` 0 is never.
ConfigEventInfo Once(double last_run = 0) {
  ConfigEventInfo e = Event(EventRunKind::kOnce);
  e.last_run = last_run;
  return e;
}
// Hourly; `all_day` widens the window to the whole day.
ConfigEventInfo Hourly(uint16_t interval, double last_run, bool all_day = false) {
  // The widened window is needed by the year-end case, whose check falls at 00:30, outside 08:00
  // to 09:00.
  ConfigEventInfo e = Event(EventRunKind::kHourly);
  e.interval = interval;
  e.last_run = last_run;
  if (all_day) {
    e.start_time = 0;
    e.end_time = Time(23, 59, 59);
  }
  return e;
}
ConfigEventInfo Daily(double last_run, uint16_t interval = 1) {
  ConfigEventInfo e = Event(EventRunKind::kDaily);
  e.interval = interval;
  e.last_run = last_run;
  return e;
}
// Weekly on the flagged days (Sunday first).
ConfigEventInfo Weekly(std::array<uint8_t, 7> days, double last_run = 0) {
  // Index 0 is Sunday, so {0, 1, 0, 1, 0, 0, 0} flags Monday and Wednesday.
  ConfigEventInfo e = Event(EventRunKind::kWeekly);
  e.day_flags = days;
  e.last_run = last_run;
  return e;
}
// Monthly: a day 1..31, or 32..35 the nth and 36 the last `weekday` (1 Sunday).
ConfigEventInfo Monthly(uint8_t day, uint8_t weekday = 1, double last_run = 0) {
  ConfigEventInfo e = Event(EventRunKind::kMonthly);
  e.day_of_month = day;
  e.weekday = weekday;
  e.last_run = last_run;
  return e;
}
ConfigEventInfo WithoutMonth(ConfigEventInfo e, int month) {
  // Months count from 1 and the flags from 0, so July clears index 6. The event is taken by value,
  // leaving the caller's copy as it was.
  e.month_flags[size_t(month - 1)] = 0;
  return e;
}
ConfigEventInfo InWindow(ConfigEventInfo e, double start, double end) {
  e.start_time = start;
  e.end_time = end;
  return e;
}

TEST(ScheduledEventDue, TableOfCases) {
  // Codes 32 to 35 are the first to fourth weekday of the month, so 34 is the third. July 2026 has
  // Fridays on 3, 10, 17, 24 and 31: the third is the 17th, and the last is the 31st, a fifth
  // Friday that none of the nth codes reaches.
  constexpr uint8_t kLast = 36, kThird = 34, kFriday = 6;
  constexpr std::array<uint8_t, 7> kMondayWednesday = {0, 1, 0, 1, 0, 0, 0};
  const ConfigEventInfo short_window = InWindow(Monthly(1), Time(10, 0, 10), Time(10, 0, 40));
  // Everything else in this event would be due at the time checked, so only the kind can make the
  // answer false.
  ConfigEventInfo unknown_kind = Once();
  unknown_kind.run_kind = 9;
  // Both window ends are inclusive, and a window whose end lies before its start matches nothing
  // instead of wrapping past midnight. Weekly needs a flagged day and also a week since the last
  // run: after Monday 1 June, Wednesday the 3rd is too early, Monday the 8th is due, and Tuesday
  // the 9th is late enough but unflagged. A monthly day the month lacks is skipped, not moved to
  // the month's last day, so the 31st gives nothing on 30 June.
  const DueCase cases[] = {
      // Once: never completed, inside the window.
      {"once, in window", Once(), At(2026, 6, 1, 8, 30), true},
      {"once, window start", Once(), At(2026, 6, 1, 8, 0), true},
      {"once, window end", Once(), At(2026, 6, 1, 9, 0), true},
      {"once, before window", Once(), At(2026, 6, 1, 7, 59, 59), false},
      {"once, after window", Once(), At(2026, 6, 1, 9, 0, 1), false},
      {"once, before start date", Once(), At(2025, 12, 31, 8, 30), false},
      {"once, after end date", Once(), At(2029, 1, 1, 8, 30), false},
      {"once, completed", Once(At(2026, 5, 1, 8)), At(2026, 6, 1, 8, 30), false},
      // Hourly.
      {"hourly interval 0, just ran", Hourly(0, At(2026, 6, 1, 8, 29)), At(2026, 6, 1, 8, 30), true},
      {"hourly interval 2, 1h59m", Hourly(2, At(2026, 6, 1, 6, 31), true), At(2026, 6, 1, 8, 30), false},
      {"hourly interval 2, 2h", Hourly(2, At(2026, 6, 1, 6, 30), true), At(2026, 6, 1, 8, 30), true},
      {"hourly across the year end", Hourly(1, At(2026, 12, 31, 23, 30), true), At(2027, 1, 1, 0, 30), true},
      {"hourly never completed", Hourly(1, 0), At(2026, 6, 1, 8, 1), true},
      // Daily.
      {"daily, ran yesterday", Daily(At(2026, 6, 1, 8)), At(2026, 6, 2, 8, 0), true},
      {"daily, ran today", Daily(At(2026, 6, 2, 8)), At(2026, 6, 2, 8, 30), false},
      {"daily interval 3, two days", Daily(At(2026, 6, 1, 8), 3), At(2026, 6, 3, 8, 30), false},
      {"daily, end before start", InWindow(Daily(0), Time(9, 0), Time(8, 0)), At(2026, 6, 2, 8, 30), false},
      {"daily across the year end", Daily(At(2026, 12, 31, 8)), At(2027, 1, 1, 8, 30), true},
      {"daily across the month end", Daily(At(2026, 2, 28, 8)), At(2026, 3, 1, 8, 30), true},
      // Weekly, Monday and Wednesday, ran Monday 1 June 2026.
      {"weekly, Wednesday after", Weekly(kMondayWednesday, At(2026, 6, 1, 8)), At(2026, 6, 3, 8, 30), false},
      {"weekly, next Monday", Weekly(kMondayWednesday, At(2026, 6, 1, 8)), At(2026, 6, 8, 8, 30), true},
      {"weekly, unflagged Tuesday", Weekly(kMondayWednesday, At(2026, 6, 1, 8)), At(2026, 6, 9, 8, 30), false},
      {"weekly, never completed, flagged day", Weekly({0, 0, 0, 1, 0, 0, 0}), At(2026, 6, 3, 8, 30), true},
      // Monthly.
      {"monthly 31st in July", Monthly(31), At(2026, 7, 31, 8, 30), true},
      {"monthly 31st, June 30th", Monthly(31), At(2026, 6, 30, 8, 30), false},
      {"monthly 31st, December (year end)", Monthly(31), At(2026, 12, 31, 8, 30), true},
      {"monthly 31st, month unflagged", WithoutMonth(Monthly(31), 7), At(2026, 7, 31, 8, 30), false},
      {"monthly 29th, leap February", Monthly(29), At(2028, 2, 29, 8, 30), true},
      {"monthly last Friday", Monthly(kLast, kFriday), At(2026, 7, 31, 8, 30), true},
      {"monthly last Friday, other Friday", Monthly(kLast, kFriday), At(2026, 7, 24, 8, 30), false},
      {"monthly last Friday of June", Monthly(kLast, kFriday), At(2026, 6, 26, 8, 30), true},
      {"monthly third Friday", Monthly(kThird, kFriday), At(2026, 7, 17, 8, 30), true},
      {"monthly code 0", Monthly(0), At(2026, 7, 1, 8, 30), false},
      {"monthly code 37", Monthly(37), At(2026, 7, 1, 8, 30), false},
      {"monthly, already ran today", Monthly(31, 1, At(2026, 7, 31, 8)), At(2026, 7, 31, 8, 45), false},
      {"monthly, ran last month", Monthly(31, 1, At(2026, 5, 31, 8)), At(2026, 7, 31, 8, 45), true},
      // A window shorter than a minute.
      {"short window, inside", short_window, At(2026, 7, 1, 10, 0, 20), true},
      {"short window, before", short_window, At(2026, 7, 1, 10, 0, 0), false},
      {"short window, after", short_window, At(2026, 7, 1, 10, 1, 0), false},
      {"unknown run kind", unknown_kind, At(2026, 6, 1, 8, 30), false},
  };
  // The expectation is non-fatal, so one wrong case does not hide the others, and its label names
  // it in the output.
  for (const DueCase& c : cases) EXPECT_EQ(IsScheduledEventDue(c.event, c.now), c.due) << c.what;
}

// The time is atomic because a test may set it while the runner reads it from another thread.
class FakeClock : public ScheduledEventClock {
 public:
  double Now() override { return now.load(); }
  std::atomic<double> now{0};
};

// Records log lines and runs; the action's result, a failure to raise, and a
// gate that holds runs until opened are set by each test.
class RecordingHost : public ScheduledEventHost {
 public:
  // Counts itself in, wakes WaitInside, then blocks until the gate is open. Waiting releases the
  // mutex, so other runs can enter and log lines can be recorded meanwhile. The count drops before
  // the throw, and unwinding releases the lock. The tests set complete and fail without the mutex,
  // which is sound only while no run is active.
  bool RunScheduledEventAction(const std::string& name) override {
    std::unique_lock<std::mutex> lock(mutex);
    runs.push_back(name);
    ++inside;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    --inside;
    if (!fail.empty()) throw std::runtime_error(fail);
    return complete;
  }
  void LogScheduledEvent(uint8_t severity, const std::string& text) override {
    std::lock_guard<std::mutex> guard(mutex);
    log.push_back(std::to_string(severity) + " " + text);
  }
  // Close the gate before the check that starts the runs; otherwise a run may enter and leave
  // before this looks, and the exact count is missed. A timeout fails the test, but the assertion
  // returns only from this helper, so the test body goes on.
  void WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside == n; }));
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
    // Runs at the gate and a test in WaitInside share one condition variable, so all waiters must
    // be woken. The gate stays open for later runs.
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> runs;
  std::vector<std::string> log;
  bool complete = true;
  bool open = true;
  int inside = 0;
  std::string fail;
};

class ScheduledEventRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration file lives in the fixture's own temporary directory, so tests do not share
    // one.
    config.SetFileName(dir.File("events.scf"));
    config.SetDefaults();
  }
  void Add(const std::string& name, const ConfigEventInfo& e) { ASSERT_TRUE(config.AddEvent(name, e)); }
  // One check at `now`, waiting for the runs it started.
  std::vector<std::string> CheckAt(double now) {
    // Use this only with the gate open: with it closed, the wait below would not end, since the
    // run is itself waiting for Open. Once it returns, no run is active, and the tests read the
    // host's lists without the mutex.
    clock.now = now;
    auto started = runner.CheckScheduledEvents();
    runner.WaitForRuns();
    return started;
  }

  test::TempDir dir;
  TConfiguration config;
  FakeClock clock;
  RecordingHost host;
  // Declared last so that it is destroyed first, while the configuration, host and clock it was
  // given still exist.
  TScheduledEventRunner runner{config, host, &clock};
};

using Names = std::vector<std::string>;

// A run that returns false leaves the event due, so it starts again at 08:01 and 08:02; the first
// success ends it for good.
TEST_F(ScheduledEventRunnerTest, OnceRunsUntilItCompletes) {
  Add("Nightly", Event(EventRunKind::kOnce));
  host.complete = false;
  EXPECT_EQ(CheckAt(At(2026, 6, 1, 8, 0)), Names{"Nightly"});
  EXPECT_EQ(CheckAt(At(2026, 6, 1, 8, 1)), Names{"Nightly"});
  host.complete = true;
  EXPECT_EQ(CheckAt(At(2026, 6, 1, 8, 2)), Names{"Nightly"});
  EXPECT_EQ(CheckAt(At(2026, 6, 1, 8, 3)), Names{});
  const std::vector<std::string> expected_log = {
      "0 Scheduled event Nightly started", "1 Scheduled event Nightly did not complete",
      "0 Scheduled event Nightly started", "1 Scheduled event Nightly did not complete",
      "0 Scheduled event Nightly started", "0 Scheduled event Nightly completed"};
  EXPECT_EQ(host.log, expected_log);
  ConfigEventInfo e;
  // Added as "Nightly" and found as "nightly": lookup ignores case.
  ASSERT_TRUE(config.GetEvent("nightly", e));
  EXPECT_EQ(e.last_run, At(2026, 6, 1, 8, 0));  // the scheduled time, not the run's
  EXPECT_FALSE(e.running);
}

TEST_F(ScheduledEventRunnerTest, HourlyWithIntervalZeroRunsAtEveryCheckOnceThePreviousEnded) {
  ConfigEventInfo e = Event(EventRunKind::kHourly);
  e.interval = 0;
  Add("Poll", e);
  // The closed gate keeps the first run active across the second check.
  host.open = false;
  clock.now = At(2026, 6, 1, 8, 0);
  EXPECT_EQ(runner.CheckScheduledEvents(), Names{"Poll"});
  host.WaitInside(1);
  clock.now = At(2026, 6, 1, 8, 1);
  EXPECT_EQ(runner.CheckScheduledEvents(), Names{}) << "running: not started twice";
  host.Open();
  runner.WaitForRuns();
  EXPECT_EQ(CheckAt(At(2026, 6, 1, 8, 2)), Names{"Poll"});
  EXPECT_EQ(CheckAt(At(2026, 6, 1, 8, 3)), Names{"Poll"});
  // The runs of 08:00, 08:02 and 08:03; the check at 08:01 started nothing.
  EXPECT_EQ(host.runs.size(), 3u);
}

TEST_F(ScheduledEventRunnerTest, MonthlyRunsOnceThatDay) {
  ConfigEventInfo e = Event(EventRunKind::kMonthly);
  e.day_of_month = 31;
  Add("Invoice", e);
  // Makes 61 checks, from 08:00 to 09:00 inclusive. The first one runs the event, and the other 60
  // find it already run that day.
  for (int minute = 0; minute <= 60; ++minute) CheckAt(At(2026, 7, 31, 8, minute));
  EXPECT_EQ(host.runs.size(), 1u);
  // The next 31st.
  EXPECT_EQ(CheckAt(At(2026, 8, 31, 8, 5)), Names{"Invoice"});
  // Not completed: due again at the next check within the window.
  host.complete = false;
  EXPECT_EQ(CheckAt(At(2026, 10, 31, 8, 5)), Names{"Invoice"});
  EXPECT_EQ(CheckAt(At(2026, 10, 31, 8, 6)), Names{"Invoice"});
}

TEST_F(ScheduledEventRunnerTest, WindowShorterThanAMinute) {
  ConfigEventInfo e = Event(EventRunKind::kMonthly);
  e.start_time = Time(10, 0, 10);
  e.end_time = Time(10, 0, 40);
  Add("Short", e);
  // Checks on the whole minute miss it on 1 July.
  for (int minute = 0; minute < 3; ++minute) CheckAt(At(2026, 7, 1, 9, 59 + minute));
  EXPECT_TRUE(host.runs.empty());
  // Checks at 30 seconds past catch it once on 1 August.
  for (int minute = 0; minute < 3; ++minute) {
    // Now they fall at 09:59:30, 10:00:30 and 10:01:30, and only the middle one is inside the
    // window.
    clock.now = At(2026, 8, 1, 9, 59 + minute, 30);
    runner.CheckScheduledEvents();
    runner.WaitForRuns();
  }
  EXPECT_EQ(host.runs.size(), 1u);
}

// The exception is raised on the run's side and must end there as a severity 2 log line. Like an
// incomplete run, it leaves last_run at 0, and running must be cleared or the event could not
// start again at 08:01.
TEST_F(ScheduledEventRunnerTest, AFailingActionIsLoggedAndStaysDue) {
  Add("Broken", Event(EventRunKind::kDaily));
  host.fail = "disk gone";
  EXPECT_EQ(CheckAt(At(2026, 6, 1, 8, 0)), Names{"Broken"});
  EXPECT_EQ(host.log.back(), "2 Scheduled event Broken error [disk gone]");
  EXPECT_EQ(CheckAt(At(2026, 6, 1, 8, 1)), Names{"Broken"});
  ConfigEventInfo e;
  ASSERT_TRUE(config.GetEvent("Broken", e));
  EXPECT_EQ(e.last_run, 0);
  EXPECT_FALSE(e.running);
}

TEST_F(ScheduledEventRunnerTest, DeletingAnEventWhileItRuns) {
  Add("Gone", Event(EventRunKind::kDaily));
  host.open = false;
  clock.now = At(2026, 6, 1, 8, 0);
  runner.CheckScheduledEvents();
  host.WaitInside(1);
  // The event disappears from the configuration while its action is held at the gate. The run must
  // still finish and log, and recording its result must not bring the event back.
  ASSERT_TRUE(config.DeleteEvent("Gone"));
  host.Open();
  runner.WaitForRuns();
  EXPECT_EQ(host.log.back(), "0 Scheduled event Gone completed");
  Names names;
  config.GetEventNames(names);
  EXPECT_TRUE(names.empty());
}

TEST_F(ScheduledEventRunnerTest, EventsRunSideBySide) {
  Add("A", Event(EventRunKind::kDaily));
  Add("B", Event(EventRunKind::kDaily));
  host.open = false;
  clock.now = At(2026, 6, 1, 8, 0);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. The order is checked for the returned names only, as the two runs may reach the host
  // in either order.
  EXPECT_EQ(runner.CheckScheduledEvents(), (Names{"A", "B"}));
  host.WaitInside(2);  // both at once, neither waiting for the other
  EXPECT_EQ(runner.ActiveRuns(), 2u);
  host.Open();
  runner.WaitForRuns();
  EXPECT_EQ(runner.ActiveRuns(), 0u);
}

TEST_F(ScheduledEventRunnerTest, TheTimerChecksUntilStopped) {
  // The clock stands still in this test, so only interval 0 lets the event come due again and
  // again.
  Add("Poll", Hourly(0, 0));
  clock.now = At(2026, 6, 1, 8, 30);
  runner.Start(10);
  EXPECT_TRUE(runner.Running());
  // Polls for up to about five seconds and leaves early after three runs. The lock is dropped
  // before each sleep, since a run needs the mutex to record itself.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> guard(host.mutex);
      if (host.runs.size() >= 3) break;
    }
    SleepMilliseconds(10);
  }
  runner.Stop();
  EXPECT_FALSE(runner.Running());
  EXPECT_EQ(runner.ActiveRuns(), 0u);
  size_t runs;
  {
    // This guard needs its own scope: the mutex is not recursive and is locked again below, and
    // holding it through the sleep would block a late run and hide it.
    std::lock_guard<std::mutex> guard(host.mutex);
    runs = host.runs.size();
  }
  EXPECT_GE(runs, 3u);
  SleepMilliseconds(50);
  std::lock_guard<std::mutex> guard(host.mutex);
  EXPECT_EQ(host.runs.size(), runs) << "no check after Stop";
}

}  // namespace
}  // namespace kvdb

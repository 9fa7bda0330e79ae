// Scheduled events: the due rules as a table of cases with fixed times, and
// the runner with an injected clock and a recording host.
#include "engine/server/scheduled_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "engine/core/date_routines.h"
#include "engine/core/os_services.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

double At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return EncodeDate(y, mo, d) + (h * 3600.0 + mi * 60.0 + s) / 86400.0;
}
double Time(int h, int mi, int s = 0) { return (h * 3600.0 + mi * 60.0 + s) / 86400.0; }

// A schedule over all of 2026 to 2028, window 08:00 to 09:00, every flag set.
ConfigEventInfo Event(EventRunKind kind) {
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

template <class F>
ConfigEventInfo With(EventRunKind kind, F change) {
  ConfigEventInfo e = Event(kind);
  change(e);
  return e;
}

TEST(ScheduledEventDue, TableOfCases) {
  using K = EventRunKind;
  const DueCase cases[] = {
      // Once: never completed, inside the window.
      {"once, in window", Event(K::kOnce), At(2026, 6, 1, 8, 30), true},
      {"once, window start", Event(K::kOnce), At(2026, 6, 1, 8, 0), true},
      {"once, window end", Event(K::kOnce), At(2026, 6, 1, 9, 0), true},
      {"once, before window", Event(K::kOnce), At(2026, 6, 1, 7, 59, 59), false},
      {"once, after window", Event(K::kOnce), At(2026, 6, 1, 9, 0, 1), false},
      {"once, before start date", Event(K::kOnce), At(2025, 12, 31, 8, 30), false},
      {"once, after end date", Event(K::kOnce), At(2029, 1, 1, 8, 30), false},
      {"once, completed", With(K::kOnce, [](auto& e) { e.last_run = At(2026, 5, 1, 8); }), At(2026, 6, 1, 8, 30),
       false},
      // Hourly.
      {"hourly interval 0, just ran",
       With(K::kHourly,
            [](auto& e) {
              e.interval = 0;
              e.last_run = At(2026, 6, 1, 8, 29);
            }),
       At(2026, 6, 1, 8, 30), true},
      {"hourly interval 2, 1h59m",
       With(K::kHourly,
            [](auto& e) {
              e.interval = 2;
              e.start_time = 0;
              e.end_time = Time(23, 59, 59);
              e.last_run = At(2026, 6, 1, 6, 31);
            }),
       At(2026, 6, 1, 8, 30), false},
      {"hourly interval 2, 2h",
       With(K::kHourly,
            [](auto& e) {
              e.interval = 2;
              e.start_time = 0;
              e.end_time = Time(23, 59, 59);
              e.last_run = At(2026, 6, 1, 6, 30);
            }),
       At(2026, 6, 1, 8, 30), true},
      {"hourly across the year end",
       With(K::kHourly,
            [](auto& e) {
              e.start_time = 0;
              e.end_time = Time(23, 59, 59);
              e.last_run = At(2026, 12, 31, 23, 30);
            }),
       At(2027, 1, 1, 0, 30), true},
      {"hourly never completed", Event(K::kHourly), At(2026, 6, 1, 8, 1), true},
      // Daily.
      {"daily, ran yesterday", With(K::kDaily, [](auto& e) { e.last_run = At(2026, 6, 1, 8); }), At(2026, 6, 2, 8, 0),
       true},
      {"daily, ran today", With(K::kDaily, [](auto& e) { e.last_run = At(2026, 6, 2, 8); }), At(2026, 6, 2, 8, 30),
       false},
      {"daily interval 3, two days",
       With(K::kDaily,
            [](auto& e) {
              e.interval = 3;
              e.last_run = At(2026, 6, 1, 8);
            }),
       At(2026, 6, 3, 8, 30), false},
      {"daily, end before start",
       With(K::kDaily,
            [](auto& e) {
              e.start_time = Time(9, 0);
              e.end_time = Time(8, 0);
            }),
       At(2026, 6, 2, 8, 30), false},
      {"daily across the year end", With(K::kDaily, [](auto& e) { e.last_run = At(2026, 12, 31, 8); }),
       At(2027, 1, 1, 8, 30), true},
      {"daily across the month end", With(K::kDaily, [](auto& e) { e.last_run = At(2026, 2, 28, 8); }),
       At(2026, 3, 1, 8, 30), true},
      // Weekly, Monday and Wednesday, ran Monday 1 June 2026.
      {"weekly, Wednesday after",
       With(K::kWeekly,
            [](auto& e) {
              e.day_flags = {0, 1, 0, 1, 0, 0, 0};
              e.last_run = At(2026, 6, 1, 8);
            }),
       At(2026, 6, 3, 8, 30), false},
      {"weekly, next Monday",
       With(K::kWeekly,
            [](auto& e) {
              e.day_flags = {0, 1, 0, 1, 0, 0, 0};
              e.last_run = At(2026, 6, 1, 8);
            }),
       At(2026, 6, 8, 8, 30), true},
      {"weekly, unflagged Tuesday",
       With(K::kWeekly,
            [](auto& e) {
              e.day_flags = {0, 1, 0, 1, 0, 0, 0};
              e.last_run = At(2026, 6, 1, 8);
            }),
       At(2026, 6, 9, 8, 30), false},
      {"weekly, never completed, flagged day", With(K::kWeekly, [](auto& e) { e.day_flags = {0, 0, 0, 1, 0, 0, 0}; }),
       At(2026, 6, 3, 8, 30), true},
      // Monthly.
      {"monthly 31st in July", With(K::kMonthly, [](auto& e) { e.day_of_month = 31; }), At(2026, 7, 31, 8, 30), true},
      {"monthly 31st, June 30th", With(K::kMonthly, [](auto& e) { e.day_of_month = 31; }), At(2026, 6, 30, 8, 30),
       false},
      {"monthly 31st, December (year end)", With(K::kMonthly, [](auto& e) { e.day_of_month = 31; }),
       At(2026, 12, 31, 8, 30), true},
      {"monthly 31st, month unflagged",
       With(K::kMonthly,
            [](auto& e) {
              e.day_of_month = 31;
              e.month_flags[6] = 0;
            }),
       At(2026, 7, 31, 8, 30), false},
      {"monthly 29th, leap February", With(K::kMonthly, [](auto& e) { e.day_of_month = 29; }), At(2028, 2, 29, 8, 30),
       true},
      {"monthly last Friday",
       With(K::kMonthly,
            [](auto& e) {
              e.day_of_month = 36;
              e.weekday = 6;
            }),
       At(2026, 7, 31, 8, 30), true},
      {"monthly last Friday, other Friday",
       With(K::kMonthly,
            [](auto& e) {
              e.day_of_month = 36;
              e.weekday = 6;
            }),
       At(2026, 7, 24, 8, 30), false},
      {"monthly last Friday of June",
       With(K::kMonthly,
            [](auto& e) {
              e.day_of_month = 36;
              e.weekday = 6;
            }),
       At(2026, 6, 26, 8, 30), true},
      {"monthly third Friday",
       With(K::kMonthly,
            [](auto& e) {
              e.day_of_month = 34;
              e.weekday = 6;
            }),
       At(2026, 7, 17, 8, 30), true},
      {"monthly code 0", With(K::kMonthly, [](auto& e) { e.day_of_month = 0; }), At(2026, 7, 1, 8, 30), false},
      {"monthly code 37", With(K::kMonthly, [](auto& e) { e.day_of_month = 37; }), At(2026, 7, 1, 8, 30), false},
      {"monthly, already ran today",
       With(K::kMonthly,
            [](auto& e) {
              e.day_of_month = 31;
              e.last_run = At(2026, 7, 31, 8);
            }),
       At(2026, 7, 31, 8, 45), false},
      {"monthly, ran last month",
       With(K::kMonthly,
            [](auto& e) {
              e.day_of_month = 31;
              e.last_run = At(2026, 5, 31, 8);
            }),
       At(2026, 7, 31, 8, 45), true},
      // A window shorter than a minute.
      {"short window, inside",
       With(K::kMonthly,
            [](auto& e) {
              e.start_time = Time(10, 0, 10);
              e.end_time = Time(10, 0, 40);
            }),
       At(2026, 7, 1, 10, 0, 20), true},
      {"short window, before",
       With(K::kMonthly,
            [](auto& e) {
              e.start_time = Time(10, 0, 10);
              e.end_time = Time(10, 0, 40);
            }),
       At(2026, 7, 1, 10, 0, 0), false},
      {"short window, after",
       With(K::kMonthly,
            [](auto& e) {
              e.start_time = Time(10, 0, 10);
              e.end_time = Time(10, 0, 40);
            }),
       At(2026, 7, 1, 10, 1, 0), false},
      {"unknown run kind", With(K::kOnce, [](auto& e) { e.run_kind = 9; }), At(2026, 6, 1, 8, 30), false},
  };
  for (const DueCase& c : cases) EXPECT_EQ(IsScheduledEventDue(c.event, c.now), c.due) << c.what;
}

class FakeClock : public ScheduledEventClock {
 public:
  double Now() override { return now.load(); }
  std::atomic<double> now{0};
};

// Records log lines and runs; the action's result, a failure to raise, and a
// gate that holds runs until opened are set by each test.
class RecordingHost : public ScheduledEventHost {
 public:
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
  void WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside == n; }));
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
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
    config.SetFileName(dir.File("events.scf"));
    config.SetDefaults();
  }
  void Add(const std::string& name, const ConfigEventInfo& e) { ASSERT_TRUE(config.AddEvent(name, e)); }
  // One check at `now`, waiting for the runs it started.
  std::vector<std::string> CheckAt(double now) {
    clock.now = now;
    auto started = runner.CheckScheduledEvents();
    runner.WaitForRuns();
    return started;
  }

  test::TempDir dir;
  TConfiguration config;
  FakeClock clock;
  RecordingHost host;
  TScheduledEventRunner runner{config, host, &clock};
};

using Names = std::vector<std::string>;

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
  ASSERT_TRUE(config.GetEvent("nightly", e));
  EXPECT_EQ(e.last_run, At(2026, 6, 1, 8, 0));  // the scheduled time, not the run's
  EXPECT_FALSE(e.running);
}

TEST_F(ScheduledEventRunnerTest, HourlyWithIntervalZeroRunsAtEveryCheckOnceThePreviousEnded) {
  ConfigEventInfo e = Event(EventRunKind::kHourly);
  e.interval = 0;
  Add("Poll", e);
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
  EXPECT_EQ(host.runs.size(), 3u);
}

TEST_F(ScheduledEventRunnerTest, MonthlyRunsOnceThatDay) {
  ConfigEventInfo e = Event(EventRunKind::kMonthly);
  e.day_of_month = 31;
  Add("Invoice", e);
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
    clock.now = At(2026, 8, 1, 9, 59 + minute, 30);
    runner.CheckScheduledEvents();
    runner.WaitForRuns();
  }
  EXPECT_EQ(host.runs.size(), 1u);
}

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
  EXPECT_EQ(runner.CheckScheduledEvents(), (Names{"A", "B"}));
  host.WaitInside(2);  // both at once, neither waiting for the other
  EXPECT_EQ(runner.ActiveRuns(), 2u);
  host.Open();
  runner.WaitForRuns();
  EXPECT_EQ(runner.ActiveRuns(), 0u);
}

TEST_F(ScheduledEventRunnerTest, TheTimerChecksUntilStopped) {
  Add("Poll", With(EventRunKind::kHourly, [](auto& e) { e.interval = 0; }));
  clock.now = At(2026, 6, 1, 8, 30);
  runner.Start(10);
  EXPECT_TRUE(runner.Running());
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

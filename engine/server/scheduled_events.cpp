// Scheduled events: the due test, the timer and the runs.
#include "engine/server/scheduled_events.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/core/date_routines.h"
#include "engine/core/os_services.h"

namespace kvdb {

double SystemScheduledEventClock::Now() { return GetLocalNow(); }

namespace {
bool InWindow(const ConfigEventInfo& e, const TimeStamp& now) {
  const TimeStamp start_time = DateTimeToTimeStamp(e.start_time);
  const TimeStamp end_time = DateTimeToTimeStamp(e.end_time);
  const TimeStamp start_date = DateTimeToTimeStamp(e.start_date);
  const TimeStamp end_date = DateTimeToTimeStamp(e.end_date);
  return now.time >= start_time.time && now.time <= end_time.time && now.date >= start_date.date &&
         now.date <= end_date.date;
}
}  // namespace

bool IsScheduledEventDue(const ConfigEventInfo& e, double now) {
  const TimeStamp at = DateTimeToTimeStamp(now);
  switch (EventRunKind(e.run_kind)) {
    case EventRunKind::kOnce: return e.last_run == 0 && InWindow(e, at);
    case EventRunKind::kHourly: return HoursBetween(now, e.last_run) >= e.interval && InWindow(e, at);
    case EventRunKind::kDaily: return DaysBetween(now, e.last_run) >= e.interval && InWindow(e, at);
    case EventRunKind::kWeekly:
      return WeeksBetween(now, e.last_run) >= e.interval && e.day_flags[size_t(DayOfWeek(now) - 1)] && InWindow(e, at);
    case EventRunKind::kMonthly: {
      if (!InWindow(e, at)) return false;
      int year, month, day;
      DecodeDate(now, year, month, day);
      if (!e.month_flags[size_t(month - 1)]) return false;
      if (e.day_of_month >= 1 && e.day_of_month <= 31) {
        if (day != e.day_of_month) return false;
      } else if (!IsNthWeekdayOfMonth(e.day_of_month, e.weekday, now)) {
        return false;
      }
      // A completed run's scheduled time lies on the day it ran for: once that
      // day is done, the rest of its window is not a reason to start again.
      return e.last_run == 0 || DateTimeToTimeStamp(e.last_run).date != at.date;
    }
  }
  return false;
}

TScheduledEventRunner::TScheduledEventRunner(TConfiguration& configuration, ScheduledEventHost& host,
                                             ScheduledEventClock* clock)
    : configuration_(configuration), host_(host), clock_(clock ? clock : &system_clock_) {}

TScheduledEventRunner::~TScheduledEventRunner() { Stop(); }

void TScheduledEventRunner::Start(uint32_t interval_ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (timer_.joinable()) return;
  stopping_ = false;
  timer_ = std::thread([this, interval_ms] { TimerLoop(interval_ms); });
}

void TScheduledEventRunner::Stop() {
  std::thread timer;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    timer.swap(timer_);
  }
  changed_.notify_all();
  if (timer.joinable()) timer.join();
  WaitForRuns();
}

bool TScheduledEventRunner::Running() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return timer_.joinable();
}

void TScheduledEventRunner::TimerLoop(uint32_t interval_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (changed_.wait_for(lock, std::chrono::milliseconds(interval_ms), [this] { return stopping_; })) break;
    lock.unlock();
    try {
      CheckScheduledEvents();
    } catch (...) {
      // The check raises nothing of its own; a failure to start a thread waits
      // for the next minute.
    }
    lock.lock();
  }
}

std::vector<std::string> TScheduledEventRunner::CheckScheduledEvents() {
  ReapFinished();
  std::vector<std::string> names, started;
  configuration_.GetEventNames(names);
  const double now = clock_->Now();
  for (const std::string& name : names) {
    ConfigEventInfo event;
    if (!configuration_.GetEvent(name, event) || event.running) continue;
    if (!IsScheduledEventDue(event, now)) continue;
    RunScheduledEvent(name);
    started.push_back(name);
  }
  return started;
}

void TScheduledEventRunner::RunScheduledEvent(const std::string& name) {
  // Marked running here, before the thread exists, so that a check that comes
  // before the thread gets going does not start the event a second time.
  configuration_.SetEventRunning(name, true, clock_->Now());
  bool started = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto run = std::make_unique<Run>();
    Run* slot = run.get();
    try {
      run->thread = std::thread([this, name, slot] {
        ExecuteRun(name);
        {
          std::lock_guard<std::mutex> g(mutex_);
          slot->finished = true;
          --active_;
        }
        changed_.notify_all();
      });
      ++active_;
      runs_.push_back(std::move(run));
      started = true;
    } catch (const std::system_error&) {
    }
  }
  // No thread: the event is free again for the next check. The configuration
  // is never called with the runner's own lock held.
  if (!started) {
    configuration_.SetEventRunning(name, false, clock_->Now());
    host_.LogScheduledEvent(2, "Scheduled event " + name + " error [no thread to run it]");
  }
}

void TScheduledEventRunner::ExecuteRun(const std::string& name) {
  // Runs yield to the threads that serve clients: one step of niceness below
  // the process's, for this thread alone (Linux keeps it per thread).
  const pid_t tid = pid_t(syscall(SYS_gettid));
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, id_t(tid));
  if (errno == 0) setpriority(PRIO_PROCESS, id_t(tid), nice + 1);
  host_.LogScheduledEvent(0, "Scheduled event " + name + " started");
  try {
    if (host_.RunScheduledEventAction(name)) {
      configuration_.SetEventCompleted(name);
      host_.LogScheduledEvent(0, "Scheduled event " + name + " completed");
    } else {
      host_.LogScheduledEvent(1, "Scheduled event " + name + " did not complete");
    }
  } catch (const std::exception& e) {
    host_.LogScheduledEvent(2, "Scheduled event " + name + " error [" + e.what() + "]");
  } catch (...) {
    host_.LogScheduledEvent(2, "Scheduled event " + name + " error [unknown failure]");
  }
  configuration_.SetEventRunning(name, false, clock_->Now());
}

void TScheduledEventRunner::ReapFinished() {
  std::vector<std::unique_ptr<Run>> done;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& run : done)
    if (run->thread.joinable()) run->thread.join();
}

void TScheduledEventRunner::WaitForRuns() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return active_ == 0; });
  }
  ReapFinished();
}

size_t TScheduledEventRunner::ActiveRuns() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return active_;
}

}  // namespace kvdb

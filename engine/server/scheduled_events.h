// Scheduled events: once a minute the runner looks through the configuration's
// events, and starts each one that is due on a thread of its own. The work of
// an event is the application's; the runner reaches it, and the server log,
// only through ScheduledEventHost, so that it needs no server object, and it
// reads the time only through ScheduledEventClock, so that tests set it.
//
// An event never runs twice at once: the check skips running events and a run
// marks its event running before anything else. Only a completed run moves the
// event's last run forward.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/configuration.h"

namespace kvdb {

// What the runner needs of the server.
class ScheduledEventHost {
 public:
  virtual ~ScheduledEventHost() = default;
  // Runs the application's work for the event; true when it completed. May
  // raise: the run logs the failure and the event stays due.
  virtual bool RunScheduledEventAction(const std::string& event_name) = 0;
  // One line of the server log: severity 0 information, 1 warning, 2 error;
  // category kLogCategoryScheduledEvent.
  virtual void LogScheduledEvent(uint8_t severity, const std::string& text) = 0;
};

// The present local date and time as a date-time (days since 30 December 1899).
class ScheduledEventClock {
 public:
  virtual ~ScheduledEventClock() = default;
  virtual double Now() = 0;
};

// The system clock.
class SystemScheduledEventClock : public ScheduledEventClock {
 public:
  double Now() override;
};

// Whether `event` is due at `now` (the check's test, without the running flag).
bool IsScheduledEventDue(const ConfigEventInfo& event, double now);

class TScheduledEventRunner {
 public:
  // The clock defaults to the system clock. Both references must outlive the
  // runner.
  TScheduledEventRunner(TConfiguration& configuration, ScheduledEventHost& host, ScheduledEventClock* clock = nullptr);
  ~TScheduledEventRunner();  // Stop()
  TScheduledEventRunner(const TScheduledEventRunner&) = delete;
  TScheduledEventRunner& operator=(const TScheduledEventRunner&) = delete;

  // Starts the timer thread, which checks every `interval_ms` (60000 by
  // default). Starting a started runner does nothing.
  void Start(uint32_t interval_ms = 60000);
  // Stops the timer and waits for every run under way to end.
  void Stop();
  bool Running() const;

  // One check: starts every due event on its own thread and returns their
  // names, without waiting for them.
  std::vector<std::string> CheckScheduledEvents();
  // Starts one run of the event on its own thread.
  void RunScheduledEvent(const std::string& name);
  // Waits until no run is under way.
  void WaitForRuns();
  // How many runs are under way.
  size_t ActiveRuns() const;

 private:
  void ExecuteRun(const std::string& name);
  void TimerLoop(uint32_t interval_ms);
  void ReapFinished();

  TConfiguration& configuration_;
  ScheduledEventHost& host_;
  SystemScheduledEventClock system_clock_;
  ScheduledEventClock* clock_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread timer_;
  struct Run {
    std::thread thread;
    bool finished = false;
  };
  std::vector<std::unique_ptr<Run>> runs_;
  size_t active_ = 0;
};

}  // namespace kvdb

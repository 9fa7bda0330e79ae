// Scheduled events: the due test, the timer and the runs.
#include "engine/server/scheduled_events.h"

#include "engine/core/os_services.h"

namespace kvdb {

double SystemScheduledEventClock::Now() { return GetLocalNow(); }

bool IsScheduledEventDue(const ConfigEventInfo&, double) { return false; }

TScheduledEventRunner::TScheduledEventRunner(TConfiguration& configuration,
                                             ScheduledEventHost& host, ScheduledEventClock* clock)
    : configuration_(configuration), host_(host), clock_(clock ? clock : &system_clock_) {}
TScheduledEventRunner::~TScheduledEventRunner() { Stop(); }
void TScheduledEventRunner::Start(uint32_t) {}
void TScheduledEventRunner::Stop() {}
bool TScheduledEventRunner::Running() const { return false; }
std::vector<std::string> TScheduledEventRunner::CheckScheduledEvents() { return {}; }
void TScheduledEventRunner::RunScheduledEvent(const std::string&) {}
void TScheduledEventRunner::WaitForRuns() {}
size_t TScheduledEventRunner::ActiveRuns() const { return 0; }

}  // namespace kvdb

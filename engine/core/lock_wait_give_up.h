// A thread may stop wanting the locks it waits for: a database server's
// thread whose client has gone would otherwise wait out the whole lock
// time-out and then carry the request out for nobody. While one of these
// stands on a thread, that thread's lock waits (LockWait, os_services.h) nap
// in short slices, ask `gone` before and after each, and end as a time-out
// does once it answers true.
#pragma once
#include <functional>

namespace kvdb {

class LockWaitGiveUp {
 public:
  explicit LockWaitGiveUp(std::function<bool()> gone);
  ~LockWaitGiveUp();
  LockWaitGiveUp(const LockWaitGiveUp&) = delete;
  LockWaitGiveUp& operator=(const LockWaitGiveUp&) = delete;
  // Whether a lock wait of this thread ended because `gone` said so.
  bool GaveUp() const { return gave_up_; }

  // The one standing on the calling thread, if any.
  static LockWaitGiveUp* Current();
  // Asks `gone` (once it said yes, it is not asked again).
  bool Gone();

 private:
  std::function<bool()> gone_;
  LockWaitGiveUp* outer_;
  bool gave_up_ = false;
};

}  // namespace kvdb

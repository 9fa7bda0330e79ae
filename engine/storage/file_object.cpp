// File objects: handle tables, per-handle positions, in-memory contents in
// fixed blocks, operating-system files over one shared descriptor, and the
// sorted list of locked ranges that makes two sessions of one process
// conflict as two processes do.
#include "engine/storage/file_object.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/large_memory.h"
#include "engine/core/os_services.h"
#include "engine/core/zero_bytes.h"
#include "engine/storage/fault_injection.h"

namespace kvdb {

namespace {

// Keeps errno across the cleanup after a failed system call, for the caller
// that reports it.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }

 private:
  int saved_;
};

constexpr size_t kInitialHandleCapacity = 64;
constexpr size_t kMaxHandles = 65535;  // the handle count is 16 bits

// The failing call's errno as the pending OS error of this thread, and the
// negated engine code that file objects return for it.
int32_t FailWithOSError() { return -int32_t(SaveOSError()); }

// A range [offset, offset + length) in 64-bit signed arithmetic without
// overflow; false for an empty or negative one.
bool RangeEnd(int64_t offset, int64_t length, int64_t& end) {
  if (offset < 0 || length < 1 || offset > INT64_MAX - (length - 1)) return false;
  end = offset + (length - 1);
  return true;
}

// The share marker must lie above any data and below every lock region, in
// both file-size modes, or an open would collide with a record or table lock.
constexpr bool ShareMarkerClearOf(const LockLayout& l) {
  uint64_t marker = uint64_t(kShareLockOffset);
  return l.max_file_size < marker && l.AllTablesWriteRegion().start > marker &&
         l.SemaphoreByte(kLockSemaphoreCount) > marker && l.AllRecordsRegion().start > marker;
}
static_assert(ShareMarkerClearOf(LockLayout::For(true)));
static_assert(uint64_t(kShareLockOffset) > LockLayout::For(false).lock_top);

}  // namespace

// ---------------------------------------------------------------- TBaseFile

TBaseFile::TBaseFile(std::string name) : file_name_(std::move(name)) { handles_.reserve(kInitialHandleCapacity); }

TBaseFile::~TBaseFile() = default;

int64_t TBaseFile::GetSize() {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  return size_;
}

uint32_t TBaseFile::AddHandle() {
  if (handles_.size() >= kMaxHandles) return 0;
  ++last_handle_id_;
  if (last_handle_id_ > uint32_t(INT32_MAX)) return 0;  // ids travel as positive 32-bit results
  handles_.push_back({last_handle_id_, 0});
  return last_handle_id_;
}

TBaseFile::HandleEntry* TBaseFile::FindHandle(uint32_t handle) {
  for (auto& entry : handles_)
    if (entry.id == handle) return &entry;
  return nullptr;
}

int32_t TBaseFile::CreateFile() {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  uint32_t id = AddHandle();
  if (id == 0) return -int32_t(KVDB_OSEMFILE);
  size_ = 0;
  return int32_t(id);
}

int32_t TBaseFile::OpenFile() {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  uint32_t id = AddHandle();
  if (id == 0) return -int32_t(KVDB_OSEMFILE);
  return int32_t(id);
}

void TBaseFile::CloseFile(uint32_t handle) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  auto it = std::find_if(handles_.begin(), handles_.end(), [handle](const HandleEntry& e) { return e.id == handle; });
  if (it != handles_.end()) handles_.erase(it);
}

int32_t TBaseFile::Rename(const std::string& new_name) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  StoreName(new_name);
  return 0;
}

int32_t TBaseFile::Delete() { return 0; }

int32_t TBaseFile::AdvanceRead(HandleEntry& entry, int32_t count, int64_t& start) {
  start = entry.position;
  int64_t size = size_;
  if (count <= 0 || start < 0 || start >= size) return 0;
  if (size - start < count) count = int32_t(size - start);
  entry.position = start + count;
  return count;
}

int32_t TBaseFile::AdvanceWrite(HandleEntry& entry, int32_t count, int64_t& start) {
  start = entry.position;
  if (count == 0) {
    size_ = start < 0 ? 0 : start;
    return 0;
  }
  if (count < 0 || start < 0 || start > INT64_MAX - count) return -1;
  int64_t end = start + count;
  if (end > size_) size_ = end;
  entry.position = end;
  return count;
}

int32_t TBaseFile::Read(uint32_t handle, void* buffer, int32_t count) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  HandleEntry* entry = FindHandle(handle);
  if (entry == nullptr) return 0;
  int64_t start;
  return AdvanceRead(*entry, count, start);
}

int32_t TBaseFile::Write(uint32_t handle, const void* buffer, int32_t count) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  HandleEntry* entry = FindHandle(handle);
  if (entry == nullptr) return 0;
  int64_t start;
  return AdvanceWrite(*entry, count, start);
}

bool TBaseFile::Flush(uint32_t handle) { return true; }

int64_t TBaseFile::Seek(uint32_t handle, int origin, int64_t offset) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  HandleEntry* entry = FindHandle(handle);
  if (entry == nullptr) return 0;
  int64_t base = 0;
  if (origin == 1) {
    base = entry->position;
  } else if (origin == 2) {
    base = GetSize();
    if (base < 0) return entry->position;
  } else if (origin != 0) {
    return entry->position;
  }
  // A position that would overflow leaves the handle where it was.
  if ((offset > 0 && base > INT64_MAX - offset) || (offset < 0 && base < INT64_MIN - offset)) return entry->position;
  entry->position = base + offset;
  return entry->position;
}

int32_t TBaseFile::ReadAt(uint32_t handle, int64_t offset, void* buffer, int32_t count) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  HandleEntry* entry = FindHandle(handle);
  if (entry == nullptr) return 0;
  entry->position = offset;
  return Read(handle, buffer, count);
}

int32_t TBaseFile::WriteAt(uint32_t handle, int64_t offset, const void* buffer, int32_t count) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  HandleEntry* entry = FindHandle(handle);
  if (entry == nullptr) return 0;
  entry->position = offset;
  return Write(handle, buffer, count);
}

uint16_t TBaseFile::HandleCount() {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  return uint16_t(handles_.size());
}

bool TBaseFile::HasHandle(uint32_t handle) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  return FindHandle(handle) != nullptr;
}

bool TBaseFile::RangeFree(int64_t offset, int64_t end) const {
  auto it = ranges_.lower_bound(offset);
  if (it != ranges_.end() && it->second.start <= end) return false;                // same start or starts inside
  if (it != ranges_.begin() && std::prev(it)->second.end >= offset) return false;  // previous reaches in
  return true;
}

void TBaseFile::AddRangeWaiter(RangeWaiter* waiter) {
  std::lock_guard<TShortSection> guard(waiters_lock_);
  waiters_.push_back(waiter);
  waiter_count_.fetch_add(1);
}

void TBaseFile::RemoveRangeWaiter(RangeWaiter* waiter) { LeaveRangeWaiter(waiter, false); }

namespace {
// How long the first waiter for a range watches for its release before it
// sleeps, and how many waiters of one file watch at a time.
constexpr auto kRangeSpin = std::chrono::microseconds(300);
constexpr uint32_t kMostSpinners = 2;

// Whether a processor stands idle for a waiter to watch on: the system's
// count of threads ready to run at this moment (the fourth field of
// /proc/loadavg, "ready/all", the reader among them), looked at again at
// most every few milliseconds. With every processor busy a watcher takes
// processor time from the others, the holder it waits for among them, and
// sleeps instead.
bool ProcessorStandsIdle() {
  static std::atomic<int64_t> next_look{0};
  static std::atomic<bool> idle{true};
  static const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t due = next_look.load(std::memory_order_relaxed);
  if (now < due || !next_look.compare_exchange_strong(due, now + 5000000, std::memory_order_relaxed))
    return idle.load(std::memory_order_relaxed);
  char text[128];
  ssize_t got = -1;
  if (int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC); fd >= 0) {
    got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
  }
  if (got <= 0) return idle.load(std::memory_order_relaxed);
  text[got] = 0;
  const char* p = text;
  for (int field = 0; field < 3 && p != nullptr; ++field) {
    p = std::strchr(p, ' ');
    if (p != nullptr) ++p;
  }
  if (p == nullptr) return idle.load(std::memory_order_relaxed);
  const bool now_idle = std::strtol(p, nullptr, 10) < processors;
  idle.store(now_idle, std::memory_order_relaxed);
  return now_idle;
}

using Waiter = TBaseFile::RangeWaiter;

// Sleeps while the waiter's word is not released, up to `us` microseconds
// (woken early, or for nothing: the caller looks at the word again). The
// word is marked sleeping first, so that the release knows to wake it.
void SleepUntilReleased(std::atomic<uint32_t>& word, uint64_t us) {
  uint32_t seen = Waiter::kArmed;
  if (!word.compare_exchange_strong(seen, Waiter::kSleeping, std::memory_order_acq_rel) && seen != Waiter::kSleeping)
    return;  // released meanwhile
  timespec t{};
  t.tv_sec = time_t(us / 1000000);
  t.tv_nsec = long(us % 1000000) * 1000;
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, Waiter::kSleeping, &t, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Releases waiters' words under the waiters' section (while a waiter cannot
// leave and its word go) and has the system wake those that sleep once the
// section is let go: a wake takes the system microseconds, every session
// waiting or letting go of a range of the file needs the section, and one
// that finds it taken sleeps in turn. Declared before the section's guard,
// so that it wakes after the guard let go. A word whose waiter has left
// meanwhile is harmless: a wake of a private word touches no memory, and
// another waiter sleeping on a word at the same place looks at its word
// again and sleeps on.
class SleeperWakes {
 public:
  SleeperWakes() = default;
  SleeperWakes(const SleeperWakes&) = delete;
  SleeperWakes& operator=(const SleeperWakes&) = delete;
  ~SleeperWakes() {
    for (size_t i = 0; i < count_; ++i) FutexWake(words_[i]);
  }
  void Release(std::atomic<uint32_t>& word) {
    if (word.exchange(Waiter::kReleased, std::memory_order_acq_rel) != Waiter::kSleeping) return;
    if (count_ < kMost)
      words_[count_++] = &word;
    else
      FutexWake(&word);  // still under the section: the waiter is there
  }

 private:
  static constexpr size_t kMost = 16;
  std::atomic<uint32_t>* words_[kMost];
  size_t count_ = 0;
};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

namespace {
// How many times a thread looks at a taken short section before it sleeps.
constexpr int kSectionSpins = 100;
}  // namespace

void TShortSection::LockSlow() {
  for (int i = 0; i < kSectionSpins; ++i) {
    uint32_t seen = state_.load(std::memory_order_relaxed);
    if (seen == kFree && state_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire)) return;
    CpuRelax();
  }
  // Marked as having sleepers from now on: whoever lets go next wakes one.
  while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kHeldWithSleepers, nullptr, nullptr,
              0);
}

void TShortSection::WakeOne() {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void TBaseFile::AwaitRangeWaiter(RangeWaiter* waiter, uint64_t us) {
  const bool may_spin = us > 0 && waiter->watch && !waiter->want_only && ProcessorStandsIdle();
  // The first in line for exactly its range watches for the release a short
  // while instead of sleeping at once: a session holds a table for about as
  // long as waking a sleeping thread takes, and a sleeper would leave the
  // range unused for that time after every release. The others sleep; the
  // one that takes the range wakes the next in line (~TRangeReleaseWait), so
  // that it is watching by the time the range comes free again. A range
  // whose holder keeps it between its calls (a record) is not watched: its
  // release comes after a round trip to the holder's client at the soonest.
  // Only a waiter that may watch looks for its place in line: a sleeper
  // needs no section, the word tells it of a release.
  if (waiter->Released()) return;
  bool first = may_spin;
  if (first) {
    std::lock_guard<TShortSection> guard(waiters_lock_);
    for (RangeWaiter* w : waiters_) {
      if (w == waiter) break;
      if (w->start == waiter->start && w->end == waiter->end && !w->want_only) {
        first = false;
        break;
      }
    }
  }
  bool spin = first;
  if (spin && spinners_.fetch_add(1, std::memory_order_relaxed) >= kMostSpinners) {
    spinners_.fetch_sub(1, std::memory_order_relaxed);
    spin = false;
  }
  const auto start = std::chrono::steady_clock::now();
  if (spin) {
    const auto spin_for = std::min<std::chrono::microseconds>(kRangeSpin, std::chrono::microseconds(us));
    const auto until = start + spin_for;
    bool seen = false;
    for (uint32_t round = 1; !(seen = waiter->Released()); ++round) {
      CpuRelax();
      if ((round & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    spinners_.fetch_sub(1, std::memory_order_relaxed);
    if (seen) return;
  }
  // The word is looked at by the system before it sleeps: a release between
  // the look above and the sleep is not missed.
  const auto until = start + std::chrono::microseconds(us);
  while (!waiter->Released()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    SleepUntilReleased(waiter->released,
                       uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(until - now).count()) + 1);
  }
}

// Called with the range already gone from the list: a waiter registered
// before its failed try is counted here, because the try and the release
// both ran under the lock-list section, the try first.
//
// Of those that wait for exactly the range released (a record, a semaphore,
// a transaction byte, a table's whole region) only the first to come is
// woken: the range can have one holder, and waking all would have all but
// one go back to sleep at every release. A woken waiter that leaves without
// the range hands the wake on (~TRangeReleaseWait). Those that wait for
// part of it (a reader's byte in a writer's region) are all woken: they can
// all go on together.
void TBaseFile::WakeRangeWaiters(int64_t start, int64_t end, bool exact_only) {
  if (waiter_count_.load() == 0) return;
  if (TDeferredWakes::Hold(this, start, end, exact_only)) return;
  SleeperWakes wakes;
  std::lock_guard<TShortSection> guard(waiters_lock_);
  WakeListed(wakes, nullptr, start, end, exact_only);
}

void TBaseFile::WakeEveryRangeWaiter(int64_t start, int64_t end) {
  if (waiter_count_.load() == 0) return;
  SleeperWakes wakes;
  std::lock_guard<TShortSection> guard(waiters_lock_);
  for (RangeWaiter* w : waiters_)
    if (!w->want_only && w->start <= end && w->end >= start && !w->Released()) wakes.Release(w->released);
}

// Under the waiters' section: the wakes of WakeRangeWaiters, `leaving`
// (a waiter leaving the list) passed over.
template <class Wakes>
void TBaseFile::WakeListed(Wakes& wakes, const RangeWaiter* leaving, int64_t start, int64_t end, bool exact_only) {
  bool woke_exact = false;
  for (RangeWaiter* w : waiters_) {
    if (w == leaving || w->start > end || w->end < start || w->want_only) continue;
    const bool exact = w->start == start && w->end == end;
    if (exact ? woke_exact : exact_only) continue;
    if (exact) woke_exact = true;
    if (w->Released()) continue;
    wakes.Release(w->released);
  }
}

void TBaseFile::LeaveRangeWaiter(RangeWaiter* waiter, bool hand_on) {
  SleeperWakes wakes;
  std::lock_guard<TShortSection> guard(waiters_lock_);
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it == waiters_.end()) return;
  if (hand_on) WakeListed(wakes, waiter, waiter->start, waiter->end, true);
  // Erased in place: the list keeps the order of arrival.
  waiters_.erase(it);
  waiter_count_.fetch_sub(1);
}

bool TBaseFile::NextMayWatch() {
  return spinners_.load(std::memory_order_relaxed) < kMostSpinners && ProcessorStandsIdle();
}

namespace {
thread_local TDeferredWakes* t_deferred_wakes = nullptr;
}  // namespace

TDeferredWakes::TDeferredWakes() : outer_(t_deferred_wakes) { t_deferred_wakes = this; }

TDeferredWakes::~TDeferredWakes() {
  // Closed first: a wake held here goes to the scope outside, or is done at once.
  t_deferred_wakes = outer_;
  for (size_t i = 0; i < count_; ++i)
    held_[i].file->WakeRangeWaiters(held_[i].start, held_[i].end, held_[i].exact_only);
}

bool TDeferredWakes::Hold(TBaseFile* file, int64_t start, int64_t end, bool exact_only) {
  TDeferredWakes* d = t_deferred_wakes;
  if (d == nullptr || d->count_ == kMostHeld) return false;
  d->held_[d->count_++] = Wake{file, start, end, exact_only};
  return true;
}

void TBaseFile::AddWantedRange(int64_t start, int64_t end) {
  std::lock_guard<TShortSection> guard(waiters_lock_);
  wanted_.emplace_back(start, end);
  wanted_count_.fetch_add(1);
}

void TBaseFile::RemoveWantedRange(int64_t start, int64_t end) {
  {
    std::lock_guard<TShortSection> guard(waiters_lock_);
    auto it = std::find(wanted_.begin(), wanted_.end(), std::make_pair(start, end));
    if (it == wanted_.end()) return;
    wanted_.erase(it);
    wanted_count_.fetch_sub(1);
  }
  // Every one held back goes on.
  if (waiter_count_.load() == 0) return;
  SleeperWakes wakes;
  std::lock_guard<TShortSection> guard(waiters_lock_);
  for (RangeWaiter* w : waiters_) {
    if (!w->want_only || w->start > end || w->end < start || w->Released()) continue;
    wakes.Release(w->released);
  }
}

bool TBaseFile::RangeWanted(int64_t byte) {
  if (wanted_count_.load() == 0) return false;
  std::lock_guard<TShortSection> guard(waiters_lock_);
  for (const auto& [start, end] : wanted_)
    if (start <= byte && byte <= end) return true;
  return false;
}

void TBaseFile::RearmRangeWaiter(RangeWaiter* waiter) {
  // No section needed: a release that the next try misses comes after the
  // try in the lock-list section, so after this store too, and sets it again.
  waiter->released.store(RangeWaiter::kArmed);
}

bool TBaseFile::WaiterBefore(const RangeWaiter* waiter) {
  std::lock_guard<TShortSection> guard(waiters_lock_);
  for (RangeWaiter* w : waiters_) {
    if (w == waiter) break;
    if (w->start == waiter->start && w->end == waiter->end && !w->want_only) return true;
  }
  return false;
}

TRangeReleaseWait::TRangeReleaseWait(TBaseFile* file, int64_t offset, int64_t length, bool watch)
    : file_(file), offset_(offset), length_(length) {
  waiter_.watch = watch;
  waiter_.start = offset;
  waiter_.end = length > 0 && offset <= INT64_MAX - (length - 1) ? offset + (length - 1) : offset;
  if (file_ != nullptr) file_->AddRangeWaiter(&waiter_);
}

TRangeReleaseWait::~TRangeReleaseWait() {
  if (file_ == nullptr) return;
  // Woken as the one for this range but leaving without it (given up): the
  // next waiter for the same range gets the turn. Leaving with it after a
  // wait, the next in line is woken too when it may watch: it finds the
  // range taken and comes back to watch for its release as the first in
  // line, while this session works. One that would only sleep again, or
  // does not watch at all, is woken by the release itself: while the range
  // is held in the process (by this session, most likely), waking it would
  // only have it try and sleep again, at the price of two switches of the
  // processor. A wait for the end of a want hands nothing on.
  bool hand_on = !waiter_.want_only && (waiter_.Released() || waited_);
  if (hand_on && file_->RangeHeldInProcess(offset_, length_)) hand_on = waiter_.watch && file_->NextMayWatch();
  file_->LeaveRangeWaiter(&waiter_, hand_on);
}

void TRangeReleaseWait::Rearm() {
  if (file_ != nullptr) file_->RearmRangeWaiter(&waiter_);
}

bool TRangeReleaseWait::HeldInProcess() { return file_ != nullptr && file_->RangeHeldInProcess(offset_, length_); }

void TRangeReleaseWait::WaitForRelease(uint64_t us) {
  if (file_ == nullptr) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    return;
  }
  waited_ = true;
  file_->AwaitRangeWaiter(&waiter_, us);
}

bool TBaseFile::LockRange(int64_t offset, int64_t length, bool brief) {
  int64_t end;
  if (!RangeEnd(offset, length, end)) return false;
  std::lock_guard<TShortSection> guard(lock_list_lock_);
  if (!RangeFree(offset, end)) return false;
  InsertRange(offset, end, length, false, brief);
  return true;
}

bool TBaseFile::UnlockRange(int64_t offset, int64_t length) {
  std::lock_guard<TShortSection> guard(lock_list_lock_);
  auto it = ranges_.find(offset);
  if (it == ranges_.end()) return false;
  const RangeEntry entry = it->second;
  ranges_.erase(it);
  WakeRangeWaiters(entry.start, entry.end);
  return true;
}

bool TBaseFile::RangeIsLocked(int64_t offset, int64_t length) {
  int64_t end;
  if (!RangeEnd(offset, length, end)) return false;
  std::lock_guard<TShortSection> guard(lock_list_lock_);
  return !RangeFree(offset, end);
}

bool TBaseFile::RangeHeldInProcess(int64_t offset, int64_t length) {
  int64_t end;
  if (!RangeEnd(offset, length, end)) return false;
  std::lock_guard<TShortSection> guard(lock_list_lock_);
  auto it = ranges_.lower_bound(offset);
  if (it != ranges_.begin() && std::prev(it)->second.end >= offset && !std::prev(it)->second.pending) return true;
  for (; it != ranges_.end() && it->second.start <= end; ++it)
    if (!it->second.pending) return true;
  return false;
}

bool TBaseFile::RangeHeldBriefly(int64_t offset) {
  std::lock_guard<TShortSection> guard(lock_list_lock_);
  auto it = ranges_.find(offset);
  return it != ranges_.end() && it->second.brief;
}

bool TBaseFile::StillBehindBriefHolder(int64_t offset, const RangeWaiter* waiter) {
  {
    std::lock_guard<TShortSection> guard(lock_list_lock_);
    if (auto it = ranges_.find(offset); it != ranges_.end()) return it->second.brief;
  }
  // Free here: between a release and the take of the waiter it wakes (the
  // wake may still be held back), or held by another process. Only the
  // first in line looks into it; those behind it keep their places.
  return WaiterBefore(waiter);
}

bool TBaseFile::LockRangeOver(int64_t offset, int64_t length, size_t owned) {
  int64_t end;
  if (!RangeEnd(offset, length, end)) return false;
  std::lock_guard<TShortSection> guard(lock_list_lock_);
  auto first = ranges_.lower_bound(offset);
  if (first != ranges_.begin() && std::prev(first)->second.end >= offset) return false;
  auto last = first;
  size_t inside = 0;
  for (; last != ranges_.end() && last->second.start <= end; ++last) {
    if (last->second.end > end) return false;  // reaches out: not one of the caller's
    if (++inside > owned) return false;
  }
  if (inside != owned) return false;
  if (!SystemLockRange(offset, length)) return false;
  ranges_.erase(first, last);
  InsertRange(offset, end, length);
  return true;
}

bool TBaseFile::UnlockRangeExcept(int64_t offset, const std::vector<int64_t>& keep) {
  std::lock_guard<TShortSection> guard(lock_list_lock_);
  auto it = ranges_.find(offset);
  if (it == ranges_.end()) return false;
  const RangeEntry entry = it->second;
  for (size_t i = 0; i < keep.size(); ++i) {
    if (keep[i] < entry.start || keep[i] > entry.end || (i > 0 && keep[i] <= keep[i - 1])) return false;
  }
  // The gaps between the kept bytes go back to the system, lowest first.
  int64_t from = entry.start;
  for (int64_t byte : keep) {
    if (byte > from && !SystemUnlockRange(from, byte - from)) return false;
    from = byte + 1;
  }
  if (from <= entry.end && !SystemUnlockRange(from, entry.end - from + 1)) return false;
  ranges_.erase(it);
  for (int64_t byte : keep) InsertRange(byte, byte, 1);
  WakeRangeWaiters(entry.start, entry.end);
  return true;
}

size_t TBaseFile::UnlockRanges(const std::vector<int64_t>& starts) {
  std::lock_guard<TShortSection> guard(lock_list_lock_);
  size_t done = 0;
  while (done < starts.size()) {
    auto first = ranges_.find(starts[done]);
    if (first == ranges_.end() || (done > 0 && starts[done] <= starts[done - 1])) return done;
    // The run: the caller's ranges that follow each other in the list, so
    // that one release over them touches no range of anyone else; never over
    // the share marker, which belongs to the open itself.
    auto last = first;
    size_t end = done + 1;
    for (;;) {
      auto next = std::next(last);
      if (end == starts.size() || next == ranges_.end() || next->first != starts[end]) break;
      if (first->second.start <= kShareLockOffset && next->second.end >= kShareLockOffset) break;
      last = next;
      ++end;
    }
    const int64_t from = first->second.start, to = last->second.end;
    if (!SystemUnlockRange(from, to - from + 1)) return done;
    ranges_.erase(first, std::next(last));
    WakeRangeWaiters(from, to);
    done = end;
  }
  return done;
}

// ---------------------------------------------------------------- TMemoryFile

namespace {

// The blocks of in-memory files come from the process's block pool: a
// result read again takes the memory the last one gave back, and fresh
// blocks come in huge pages.
using MemoryBlock = PoolBlock;
static_assert(TMemoryFile::kBlockSize <= kPoolBlockBytes);

uint32_t GetU16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
void PutU16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

}  // namespace

// The pages of a compact in-memory file. Each page of the file is kept
// packed in an arena of pool blocks: its runs of zero bytes left out, every
// run of other bytes after a four-byte head (the count of zeros before it and
// its length); a page that does not pack is kept as it is, a page of zeros
// not at all. A few pages at a time lie unpacked in frames, page p in frame
// p % kFrames: writes go there, and a changed frame is packed again when
// another page takes it. A read unpacks straight into the caller's buffer.
// The bytes past the file's size are zeros in every frame and packed page,
// so that growth needs nothing written.
class CompactPages {
 public:
  static constexpr uint32_t kPage = 4096;
  static constexpr uint32_t kFrames = TMemoryFile::kBlockSize / kPage;

  explicit CompactPages(TMemoryBudget* budget) : budget(budget) { frame_page_.fill(-1); }
  ~CompactPages() { Clear(); }

  // Pool blocks held: the arena's and the frames'.
  int64_t Held() const { return int64_t(arena_.size()) + (frames_ ? 1 : 0); }

  // Bytes [at, at + n) into `out`.
  void Read(int64_t at, uint8_t* out, int64_t n) {
    while (n > 0) {
      const int64_t page = at / kPage;
      const uint32_t within = uint32_t(at % kPage);
      const uint32_t piece = uint32_t(std::min<int64_t>(kPage - within, n));
      const uint32_t slot = uint32_t(page % kFrames);
      if (frames_ && frame_page_[slot] == page)
        std::memcpy(out, frames_.get() + size_t(slot) * kPage + within, piece);
      else
        Unpack(page, out, within, within + piece);
      at += piece;
      out += piece;
      n -= piece;
    }
  }

  // Bytes [at, at + n) from `in`; std::bad_alloc when memory runs out.
  void Write(int64_t at, const uint8_t* in, int64_t n) {
    while (n > 0) {
      const int64_t page = at / kPage;
      const uint32_t within = uint32_t(at % kPage);
      const uint32_t piece = uint32_t(std::min<int64_t>(kPage - within, n));
      uint8_t* frame = Frame(page, piece != kPage);
      std::memcpy(frame + within, in, piece);
      dirty_[size_t(page % kFrames)] = true;
      at += piece;
      in += piece;
      n -= piece;
    }
  }

  // Bytes [at, at + n) unpacked one after another in the frames, valid until
  // the next read or write; nullptr when they do not lie in consecutive
  // frames or memory runs out.
  const uint8_t* Window(int64_t at, uint32_t n) {
    const int64_t first = at / kPage;
    const int64_t last = (at + int64_t(n) - 1) / kPage;
    if (last - first >= kFrames || first % kFrames > last % kFrames) return nullptr;
    try {
      for (int64_t page = first; page <= last; ++page) Frame(page, true);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return frames_.get() + size_t(first % kFrames) * kPage + size_t(at % kPage);
  }

  // The file cut back to `size` bytes: later pages go, the rest of the last
  // one becomes zeros.
  void Cut(int64_t size) {
    if (size <= 0) {
      Clear();
      return;
    }
    const int64_t pages = (size + kPage - 1) / kPage;
    for (uint32_t slot = 0; slot < kFrames; ++slot) {
      if (frame_page_[slot] >= pages) {
        frame_page_[slot] = -1;
        dirty_[slot] = false;
      }
    }
    for (size_t page = size_t(pages); page < dir_.size(); ++page) Drop(page);
    if (dir_.size() > size_t(pages)) dir_.resize(size_t(pages));
    const uint32_t tail = uint32_t(size % kPage);
    const int64_t last = pages - 1;
    const uint32_t slot = uint32_t(last % kFrames);
    const bool held =
        (frames_ && frame_page_[slot] == last) || (size_t(last) < dir_.size() && dir_[size_t(last)].Stored());
    if (tail != 0 && held) {
      uint8_t* frame = Frame(last, true);
      std::memset(frame + tail, 0, kPage - tail);
      dirty_[slot] = true;
    }
  }

  // Every block back to the pool.
  void Clear() {
    std::vector<MemoryBlock> blocks = std::move(arena_);
    arena_.clear();
    if (frames_) blocks.push_back(std::move(frames_));
    Count(-int64_t(blocks.size()));
    GivePoolBlocks(blocks);
    std::vector<PageRef>().swap(dir_);
    frame_page_.fill(-1);
    dirty_.fill(false);
    fill_ = 0;
    live_ = 0;
    garbage_ = 0;
  }

  // The bytes [bytes, bytes + n) would take packed (a part page as it is).
  static int64_t PackedSize(const uint8_t* bytes, uint32_t n) {
    uint8_t packed[kPage];
    int64_t total = 0;
    for (uint32_t at = 0; at + kPage <= n; at += kPage) total += Pack(bytes + at, packed);
    return total + (n % kPage);
  }

  TMemoryBudget* budget = nullptr;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // Where a packed page lies; `length` kPage: kept as it is.
  struct PageRef {
    uint32_t block = kNone;
    uint16_t offset = 0;
    uint16_t length = 0;
    bool Stored() const { return block != kNone; }
  };

  void Count(int64_t blocks) {
    if (budget && blocks != 0) budget->used += blocks * int64_t(TMemoryFile::kBlockSize);
  }
  MemoryBlock Take() {
    MemoryBlock block = TakePoolBlock(arena_.size() >= kManyPoolBlocks);
    Count(1);
    return block;
  }

  // Page `page` in its frame, unpacked when `load` (else left for the caller
  // to write whole); the page the frame held before is packed if changed.
  uint8_t* Frame(int64_t page, bool load) {
    if (!frames_) {
      frames_ = Take();
      frame_page_.fill(-1);
      dirty_.fill(false);
    }
    const uint32_t slot = uint32_t(page % kFrames);
    uint8_t* frame = frames_.get() + size_t(slot) * kPage;
    if (frame_page_[slot] == page) return frame;
    if (frame_page_[slot] >= 0 && dirty_[slot]) Store(frame_page_[slot], frame);
    frame_page_[slot] = -1;
    dirty_[slot] = false;
    if (load) Unpack(page, frame, 0, kPage);
    frame_page_[slot] = page;
    return frame;
  }

  // Bytes [from, to) of page `page` into `out`.
  void Unpack(int64_t page, uint8_t* out, uint32_t from, uint32_t to) const {
    const PageRef* ref = size_t(page) < dir_.size() ? &dir_[size_t(page)] : nullptr;
    if (!ref || !ref->Stored()) {
      std::memset(out, 0, to - from);
      return;
    }
    const uint8_t* in = arena_[ref->block].get() + ref->offset;
    if (ref->length == kPage) {
      std::memcpy(out, in + from, to - from);
      return;
    }
    const uint8_t* end = in + ref->length;
    if (from == 0 && to == kPage) {
      // The whole page: zeros first, then the runs over them.
      std::memset(out, 0, kPage);
      for (uint32_t at = 0; in < end;) {
        at += GetU16(in);
        const uint32_t length = GetU16(in + 2);
        std::memcpy(out + at, in + 4, length);
        at += length;
        in += 4 + length;
      }
      return;
    }
    uint32_t at = 0;  // the page's byte that `in` stands for
    while (in < end && at < to) {
      const uint32_t zeros = GetU16(in);
      const uint32_t length = GetU16(in + 2);
      in += 4;
      const uint32_t lo = std::max(at, from), hi = std::min(at + zeros, to);
      if (lo < hi) std::memset(out + (lo - from), 0, hi - lo);
      at += zeros;
      const uint32_t clo = std::max(at, from), chi = std::min(at + length, to);
      if (clo < chi) std::memcpy(out + (clo - from), in + (clo - at), chi - clo);
      at += length;
      in += length;
    }
    if (std::max(at, from) < to) std::memset(out + (std::max(at, from) - from), 0, to - std::max(at, from));
  }

  // Packs a page into `out`: its length, 0 for a page of zeros, kPage when
  // it does not pack (the page is then kept as it is). Zeros between two
  // runs are kept with them when they are fewer than a run's head and a
  // little more: fewer runs unpack faster.
  static uint32_t Pack(const uint8_t* page, uint8_t* out) {
    constexpr uint32_t kWords = kPage / 64;
    constexpr uint32_t kJoined = 8;
    // The runs from the edges between zero and other bytes: a run starts at
    // an odd edge and ends at the next. A run that starts close after the
    // last one ended joins it.
    uint32_t n = 0, done = 0;
    uint32_t from = 0, to = 0;
    bool open = false, pending = false;
    auto emit = [&]() {
      const uint32_t length = to - from;
      if (n + 4 + length >= kPage) return false;
      PutU16(out + n, from - done);
      PutU16(out + n + 2, length);
      std::memcpy(out + n + 4, page + from, length);
      n += 4 + length;
      done = to;
      return true;
    };
    uint64_t carry = 0;  // whether the byte before the word is not zero
    for (uint32_t w = 0; w < kWords; ++w) {
      const uint64_t set = NonZeroBytes(page + size_t(w) * 64);
      uint64_t edges = set ^ ((set << 1) | carry);
      carry = set >> 63;
      while (edges != 0) {
        const uint32_t at = w * 64 + uint32_t(__builtin_ctzll(edges));
        edges &= edges - 1;
        if (open) {
          to = at;
        } else if (!pending || at - to > kJoined) {
          if (pending && !emit()) return kPage;
          from = at;
          pending = true;
        }
        open = !open;
      }
    }
    if (open) to = kPage;
    if (pending && !emit()) return kPage;
    return n;
  }

  void Drop(size_t page) {
    if (page >= dir_.size() || !dir_[page].Stored()) return;
    live_ -= dir_[page].length;
    garbage_ += dir_[page].length;
    dir_[page] = PageRef();
  }

  // Packs page `page` from `bytes` into the arena.
  void Store(int64_t page, const uint8_t* bytes) {
    uint8_t packed[kPage];
    const uint32_t length = Pack(bytes, packed);
    const uint8_t* from = length == kPage ? bytes : packed;
    if (dir_.size() <= size_t(page)) dir_.resize(size_t(page) + 1);
    PageRef& ref = dir_[size_t(page)];
    if (length == 0) {
      Drop(size_t(page));
      return;
    }
    if (ref.Stored() && length <= ref.length) {
      std::memcpy(arena_[ref.block].get() + ref.offset, from, length);
      live_ -= ref.length - length;
      garbage_ += ref.length - length;
      ref.length = uint16_t(length);
      return;
    }
    if (arena_.empty() || fill_ + length > TMemoryFile::kBlockSize) {
      arena_.reserve(arena_.size() + 1);
      arena_.push_back(Take());
      fill_ = 0;
    }
    Drop(size_t(page));
    std::memcpy(arena_.back().get() + fill_, from, length);
    ref = PageRef{uint32_t(arena_.size() - 1), uint16_t(fill_), uint16_t(length)};
    fill_ += length;
    live_ += length;
    if (garbage_ > live_ && garbage_ >= 4 * int64_t(TMemoryFile::kBlockSize)) Repack();
  }

  // Packs the arena's live pages together again (kept as it is when memory
  // runs out on the way).
  void Repack() {
    std::vector<MemoryBlock> blocks;
    std::vector<PageRef> dir;
    uint32_t fill = 0;
    try {
      dir = dir_;
      for (PageRef& ref : dir) {
        if (!ref.Stored()) continue;
        if (blocks.empty() || fill + ref.length > TMemoryFile::kBlockSize) {
          blocks.reserve(blocks.size() + 1);
          blocks.push_back(Take());
          fill = 0;
        }
        std::memcpy(blocks.back().get() + fill, arena_[ref.block].get() + ref.offset, ref.length);
        ref.block = uint32_t(blocks.size() - 1);
        ref.offset = uint16_t(fill);
        fill += ref.length;
      }
    } catch (const std::bad_alloc&) {
      Count(-int64_t(blocks.size()));
      GivePoolBlocks(blocks);
      return;
    }
    Count(-int64_t(arena_.size()));
    GivePoolBlocks(arena_);
    arena_ = std::move(blocks);
    dir_ = std::move(dir);
    fill_ = arena_.empty() ? 0 : fill;
    garbage_ = 0;
  }

  std::vector<MemoryBlock> arena_;
  uint32_t fill_ = 0;  // bytes used of the arena's last block
  std::vector<PageRef> dir_;
  MemoryBlock frames_;
  std::array<int64_t, kFrames> frame_page_{};
  std::array<bool, kFrames> dirty_{};
  int64_t live_ = 0;
  int64_t garbage_ = 0;
};

TMemoryFile::TMemoryFile(std::string name) : TBaseFile(std::move(name)) {}

TMemoryFile::~TMemoryFile() {
  ReleaseBlocks();
  compact_.reset();
  if (spill_ != kInvalidOSFileHandle) CloseOSFile(spill_);
}

void TMemoryFile::ReleaseBlocks() {
  CountBlocks(-int64_t(blocks_.size()));
  GivePoolBlocks(blocks_);
  if (compact_) compact_->Clear();
}

int64_t TMemoryFile::BlocksHeld() const { return int64_t(blocks_.size()) + (compact_ ? compact_->Held() : 0); }

void TMemoryFile::ZeroRange(int64_t from, int64_t to) {
  to = std::min(to, Capacity());
  while (from < to) {
    const size_t block = size_t(from / kBlockSize);
    const uint32_t within = uint32_t(from % kBlockSize);
    const int64_t piece = std::min<int64_t>(kBlockSize - within, to - from);
    std::memset(blocks_[block].get() + within, 0, size_t(piece));
    from += piece;
  }
}

void TMemoryFile::SetBudget(std::shared_ptr<TMemoryBudget> budget) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  if (budget == budget_) return;
  CountBlocks(-BlocksHeld());
  budget_ = std::move(budget);
  // The way of keeping the pages changes only while there is nothing kept.
  const TPacking packing = budget_ ? budget_->packing : TPacking::kNever;
  const bool empty = size_ == 0 && BlocksHeld() == 0 && spill_ == kInvalidOSFileHandle;
  if (packing == TPacking::kAlways && !compact_ && empty) compact_ = std::make_unique<CompactPages>(budget_.get());
  if (packing == TPacking::kNever && compact_ && empty) compact_.reset();
  if (compact_) compact_->budget = budget_.get();
  CountBlocks(BlocksHeld());
}

void TMemoryFile::CountBlocks(int64_t delta) {
  if (budget_) budget_->used += delta * int64_t(kBlockSize);
}

bool TMemoryFile::SetCapacity(int64_t n) {
  if (n <= 0) {
    ReleaseBlocks();
    return true;
  }
  if (spill_ != kInvalidOSFileHandle || compact_) return true;  // these grow by themselves
  uint64_t needed = (uint64_t(n) + kBlockSize - 1) / kBlockSize;
  if (budget_ && needed > blocks_.size() &&
      budget_->used + int64_t(needed - blocks_.size()) * int64_t(kBlockSize) > budget_->limit && Spill())
    return true;
  try {
    blocks_.reserve(needed);
    while (blocks_.size() < needed) {
      blocks_.push_back(TakePoolBlock(blocks_.size() >= kManyPoolBlocks));
      CountBlocks(1);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool TMemoryFile::Spill() {
  OSFileHandle fd = CreateUnnamedOSFile(budget_->spill_folder);
  if (fd == kInvalidOSFileHandle) return false;
  if (compact_) {
    std::vector<MemoryBlock> buffer;
    try {
      buffer.push_back(TakePoolBlock());
    } catch (const std::bad_alloc&) {
      CloseOSFile(fd);
      return false;
    }
    bool written = true;
    for (int64_t at = 0; at < size_ && written; at += kBlockSize) {
      const int32_t piece = int32_t(std::min<int64_t>(kBlockSize, size_ - at));
      compact_->Read(at, buffer[0].get(), piece);
      written = WriteOSFileAt(fd, at, buffer[0].get(), piece) == piece;
    }
    GivePoolBlocks(buffer);
    if (!written || !SetOSFileSize(fd, size_)) {
      CloseOSFile(fd);
      return false;
    }
    spill_ = fd;
    ReleaseBlocks();
    return true;
  }
  for (size_t b = 0; b < blocks_.size() && int64_t(b) * kBlockSize < size_; ++b) {
    const int64_t at = int64_t(b) * kBlockSize;
    const int32_t piece = int32_t(std::min<int64_t>(kBlockSize, size_ - at));
    if (WriteOSFileAt(fd, at, blocks_[b].get(), piece) != piece) {
      CloseOSFile(fd);
      return false;
    }
  }
  if (!SetOSFileSize(fd, size_)) {
    CloseOSFile(fd);
    return false;
  }
  spill_ = fd;
  ReleaseBlocks();
  return true;
}

void TMemoryFile::Unspill() {
  if (spill_ == kInvalidOSFileHandle || !budget_) return;
  // Only what fits well inside the budget comes back, so a file near the
  // limit does not go back and forth.
  if (size_ > budget_->limit / 4 || budget_->used + size_ > budget_->limit / 2) return;
  if (compact_) {
    std::vector<MemoryBlock> buffer;
    bool read = true;
    try {
      buffer.push_back(TakePoolBlock());
      for (int64_t at = 0; at < size_ && read; at += kBlockSize) {
        const int32_t piece = int32_t(std::min<int64_t>(kBlockSize, size_ - at));
        read = ReadOSFileAt(spill_, at, buffer[0].get(), piece) == piece;
        if (read) compact_->Write(at, buffer[0].get(), piece);
      }
    } catch (const std::bad_alloc&) {
      read = false;
    }
    GivePoolBlocks(buffer);
    if (!read) {
      compact_->Clear();
      return;
    }
    CloseOSFile(spill_);
    spill_ = kInvalidOSFileHandle;
    return;
  }
  std::vector<MemoryBlock> blocks;
  try {
    const uint64_t needed = (uint64_t(size_) + kBlockSize - 1) / kBlockSize;
    while (blocks.size() < needed) blocks.push_back(TakePoolBlock(blocks.size() >= kManyPoolBlocks));
  } catch (const std::bad_alloc&) {
    GivePoolBlocks(blocks);
    return;
  }
  for (size_t b = 0; b < blocks.size(); ++b) {
    const int64_t at = int64_t(b) * kBlockSize;
    const int32_t piece = int32_t(std::min<int64_t>(kBlockSize, size_ - at));
    if (ReadOSFileAt(spill_, at, blocks[b].get(), piece) != piece) {
      GivePoolBlocks(blocks);
      return;
    }
  }
  blocks_ = std::move(blocks);
  CountBlocks(int64_t(blocks_.size()));
  CloseOSFile(spill_);
  spill_ = kInvalidOSFileHandle;
}

int32_t TMemoryFile::CreateFile() {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  SetCapacity(0);
  writes_ = 0;
  written_ = 0;
  if (spill_ != kInvalidOSFileHandle) {
    CloseOSFile(spill_);
    spill_ = kInvalidOSFileHandle;
  }
  return TBaseFile::CreateFile();
}

int32_t TMemoryFile::Rename(const std::string& new_name) { return TBaseFile::Rename(new_name); }

int32_t TMemoryFile::Read(uint32_t handle, void* buffer, int32_t count) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  HandleEntry* entry = FindHandle(handle);
  if (entry == nullptr) return 0;
  int64_t start;
  int32_t n = AdvanceRead(*entry, count, start);
  auto* out = static_cast<uint8_t*>(buffer);
  if (spill_ != kInvalidOSFileHandle) {
    if (n <= 0) return n;
    const int32_t got = ReadOSFileAt(spill_, start, out, n);
    if (got < 0) {
      entry->position = start;
      SaveOSError();
      return -1;
    }
    // The scratch file is never shorter than the size kept here.
    if (got < n) std::memset(out + got, 0, size_t(n - got));
    return n;
  }
  if (compact_) {
    if (n > 0) compact_->Read(start, out, n);
    return n;
  }
  int32_t done = 0;
  while (done < n) {
    uint64_t at = uint64_t(start) + uint64_t(done);
    size_t block = size_t(at / kBlockSize);
    uint32_t within = uint32_t(at % kBlockSize);
    uint32_t piece = std::min<uint32_t>(kBlockSize - within, uint32_t(n - done));
    std::memcpy(out + done, blocks_[block].get() + within, piece);
    done += int32_t(piece);
  }
  return n;
}

const uint8_t* TMemoryFile::BytesInMemory(int64_t offset, uint32_t count) const {
  if (spill_ != kInvalidOSFileHandle || offset < 0 || count == 0 || offset > size_ - int64_t(count)) return nullptr;
  if (compact_) {
    // Unpacked into the frames, which the next read or write may take.
    std::lock_guard<std::recursive_mutex> guard(const_cast<std::recursive_mutex&>(io_lock_));
    return compact_->Window(offset, count);
  }
  const uint64_t at = uint64_t(offset);
  const size_t block = size_t(at / kBlockSize);
  const uint32_t within = uint32_t(at % kBlockSize);
  if (block >= blocks_.size() || count > kBlockSize - within) return nullptr;
  return blocks_[block].get() + within;
}

const uint8_t* TMemoryFile::PieceInMemory(int64_t offset, int64_t& start, uint32_t& length) const {
  // A compact file's pages lie unpacked only until the next read.
  if (spill_ != kInvalidOSFileHandle || offset < 0 || offset >= size_ || compact_) return nullptr;
  const size_t block = size_t(uint64_t(offset) / kBlockSize);
  if (block >= blocks_.size()) return nullptr;
  start = int64_t(block) * kBlockSize;
  length = uint32_t(std::min<int64_t>(kBlockSize, size_ - start));
  return blocks_[block].get();
}

int32_t TMemoryFile::Write(uint32_t handle, const void* buffer, int32_t count) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  HandleEntry* entry = FindHandle(handle);
  if (entry == nullptr) return 0;
  int64_t old_size = size_;
  if (count == 0) {
    int64_t start;
    AdvanceWrite(*entry, 0, start);
    if (spill_ != kInvalidOSFileHandle) {
      if (!SetOSFileSize(spill_, size_)) {
        size_ = old_size;
        SaveOSError();
        return -1;
      }
      Unspill();
      return 0;
    }
    if (compact_) {
      if (size_ < old_size) {
        try {
          compact_->Cut(size_);
        } catch (const std::bad_alloc&) {
          size_ = old_size;
          errno = ENOMEM;
          SaveOSError();
          return -1;
        }
      }
      return 0;
    }
    // A longer file shows zeros past the old end, as a disk file does;
    // they are written before a spill copies the blocks.
    if (size_ > old_size) ZeroRange(old_size, size_);
    const int64_t old_capacity = Capacity();
    if (!SetCapacity(size_)) {
      // The size may never pass what the blocks hold.
      size_ = old_size;
      errno = ENOMEM;
      SaveOSError();
      return -1;
    }
    if (spill_ != kInvalidOSFileHandle) return SetOSFileSize(spill_, size_) ? 0 : -1;
    if (size_ > old_capacity) ZeroRange(old_capacity, size_);
    return 0;
  }
  if (count < 0 || entry->position < 0 || entry->position > INT64_MAX - count) {
    errno = EINVAL;
    SaveOSError();
    return -1;
  }
  if (!compact_) {
    ++writes_;
    written_ += count;
    if (entry->position + count > Capacity() && ShouldPack()) PackBlocks();
  }
  if (compact_ && !SpillIfOverBudget()) return WriteCompact(*entry, static_cast<const uint8_t*>(buffer), count);
  int64_t end = entry->position + count;
  // A write past the end leaves zeros in the gap, as a disk file does.
  const int64_t gap_from = size_;
  const int64_t gap_to = entry->position;
  if (spill_ == kInvalidOSFileHandle && gap_to > gap_from) ZeroRange(gap_from, gap_to);
  const int64_t old_capacity = Capacity();
  if (spill_ == kInvalidOSFileHandle && end > Capacity() && !SetCapacity(end)) {
    errno = ENOMEM;
    SaveOSError();
    return -1;
  }
  if (spill_ == kInvalidOSFileHandle && gap_to > old_capacity) ZeroRange(std::max(gap_from, old_capacity), gap_to);
  const auto* in = static_cast<const uint8_t*>(buffer);
  if (spill_ != kInvalidOSFileHandle) {
    const int64_t at = entry->position;
    if (WriteOSFileAt(spill_, at, in, count) != count) {
      SaveOSError();
      return -1;
    }
    int64_t start;
    return AdvanceWrite(*entry, count, start);
  }
  int64_t start;
  int32_t n = AdvanceWrite(*entry, count, start);
  int32_t done = 0;
  while (done < n) {
    uint64_t at = uint64_t(start) + uint64_t(done);
    size_t block = size_t(at / kBlockSize);
    uint32_t within = uint32_t(at % kBlockSize);
    uint32_t piece = std::min<uint32_t>(kBlockSize - within, uint32_t(n - done));
    std::memcpy(blocks_[block].get() + within, in + done, piece);
    done += int32_t(piece);
  }
  return n;
}

bool TMemoryFile::ShouldPack() const {
  const size_t held = blocks_.size();
  if (compact_ || spill_ != kInvalidOSFileHandle || !budget_ || budget_->packing != TPacking::kWhenSparse ||
      held == 0 || (held & (held - 1)) != 0)
    return false;
  // The last block the file fills, as it would pack.
  const size_t sampled = int64_t(held) * kBlockSize <= size_ ? held - 1 : held - 2;
  if (sampled >= held) return false;
  // Packing costs about the same on every write and read, and saves in
  // proportion to the bytes written: short writes (small records) save too
  // little for it.
  constexpr int64_t kShortWrite = 512;
  if (writes_ == 0 || written_ < writes_ * kShortWrite) return false;
  const int64_t packed = CompactPages::PackedSize(blocks_[sampled].get(), kBlockSize);
  return packed * 3 < int64_t(kBlockSize) * 2;
}

void TMemoryFile::PackBlocks() {
  auto pages = std::make_unique<CompactPages>(budget_.get());
  try {
    for (size_t b = 0; b < blocks_.size() && int64_t(b) * kBlockSize < size_; ++b) {
      const int64_t at = int64_t(b) * kBlockSize;
      pages->Write(at, blocks_[b].get(), std::min<int64_t>(kBlockSize, size_ - at));
    }
  } catch (const std::bad_alloc&) {
    return;  // the pages give their blocks back as they go
  }
  CountBlocks(-int64_t(blocks_.size()));
  GivePoolBlocks(blocks_);
  compact_ = std::move(pages);
}

bool TMemoryFile::SpillIfOverBudget() {
  if (spill_ != kInvalidOSFileHandle) return true;
  // A write may take a block more.
  if (!budget_ || budget_->used + int64_t(kBlockSize) <= budget_->limit) return false;
  return Spill();
}

int32_t TMemoryFile::WriteCompact(HandleEntry& entry, const uint8_t* in, int32_t count) {
  // A write past the end leaves zeros in the gap: past the size every page
  // holds zeros already.
  try {
    compact_->Write(entry.position, in, count);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    SaveOSError();
    return -1;
  }
  int64_t start;
  return AdvanceWrite(entry, count, start);
}

bool TMemoryFile::PutInBlock(uint32_t handle, int64_t offset, const void* buffer, uint32_t count) {
  if (compact_) {
    if (count == 0 || offset < 0 || offset > INT64_MAX - int64_t(count) || spill_ != kInvalidOSFileHandle ||
        (budget_ && budget_->used + int64_t(kBlockSize) > budget_->limit))
      return false;
    HandleEntry* entry = FindHandle(handle);
    if (entry == nullptr) return false;
    const int64_t position = entry->position;
    entry->position = offset;
    if (WriteCompact(*entry, static_cast<const uint8_t*>(buffer), int32_t(count)) == int32_t(count)) return true;
    entry->position = position;
    return false;
  }
  if (count == 0 || offset < 0 || spill_ != kInvalidOSFileHandle || offset > Capacity() - int64_t(count)) return false;
  const uint64_t at = uint64_t(offset);
  const uint32_t within = uint32_t(at % kBlockSize);
  if (count > kBlockSize - within) return false;
  HandleEntry* entry = FindHandle(handle);
  if (entry == nullptr) return false;
  // A write past the end leaves zeros in the gap, as a disk file does.
  if (offset > size_) ZeroRange(size_, offset);
  std::memcpy(blocks_[size_t(at / kBlockSize)].get() + within, buffer, count);
  ++writes_;
  written_ += count;
  const int64_t end = offset + int64_t(count);
  entry->position = end;
  if (end > size_) size_ = end;
  return true;
}

int32_t TMemoryFile::WriteAt(uint32_t handle, int64_t offset, const void* buffer, int32_t count) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  if (count > 0 && PutInBlock(handle, offset, buffer, uint32_t(count))) return count;
  // Growth, a write across blocks or into a scratch file.
  return TBaseFile::WriteAt(handle, offset, buffer, count);
}

bool TMemoryFile::WriteInPlace(uint32_t handle, int64_t offset, const void* buffer, uint32_t count) {
  return PutInBlock(handle, offset, buffer, count);
}

// ---------------------------------------------------------------- TPhysicalFile

TPhysicalFile::TPhysicalFile(std::string name) : TBaseFile(std::move(name)) {}

TPhysicalFile::~TPhysicalFile() {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  CloseOSHandle();
}

void TPhysicalFile::CloseOSHandle() {
  std::lock_guard<TShortSection> list_guard(lock_list_lock_);
  if (os_handle_ >= 0) {
    CloseOSFile(os_handle_);
    os_handle_ = kInvalidOSFileHandle;
  }
  // The system drops every range lock of the descriptor with it.
  if (!ranges_.empty()) {
    ranges_.clear();
    WakeRangeWaiters(INT64_MIN, INT64_MAX);
  }
}

int64_t TPhysicalFile::GetSize() {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  if (os_handle_ < 0) return 0;
  int64_t size = GetOSFileSize(os_handle_);
  if (size < 0) {
    SaveOSError();
    return 0;
  }
  return size;
}

void TPhysicalFile::MeasureIdentity() {
  struct stat st {};
  if (::fstat(os_handle_, &st) == 0) {
    os_dev_ = st.st_dev;
    os_ino_ = st.st_ino;
  } else {
    os_dev_ = 0;
    os_ino_ = 0;
  }
}

int32_t TPhysicalFile::CreateFile() {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  if (!handles_.empty()) return -int32_t(KVDB_OSEACCES);
  CloseOSHandle();
  OSFileHandle fd = must_be_new ? CreateNewOSFile(file_name_) : CreateOSFile(file_name_, temporary, hidden);
  if (fd < 0) return FailWithOSError();
  {
    std::lock_guard<TShortSection> list_guard(lock_list_lock_);
    os_handle_ = fd;
    os_writable_ = true;
    MeasureIdentity();
  }
  read_only = false;
  read_only_on_disk = false;
  int32_t id = TBaseFile::CreateFile();
  if (id < 0) CloseOSHandle();
  return id;
}

int32_t TPhysicalFile::OpenFile() {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  if (handles_.empty()) {
    read_only_on_disk = false;
    uint8_t attr = FileIsReadOnly(file_name_);
    if (attr == 255) return FailWithOSError();
    if (attr == 1) {
      read_only = true;
      read_only_on_disk = true;
    }
    CloseOSHandle();
    OSFileHandle fd = OpenOSFile(file_name_, read_only, exclusive, temporary, hidden);
    if (fd < 0 && !read_only && errno != EBUSY) {
      fd = OpenOSFile(file_name_, true, exclusive, temporary, hidden);
      if (fd >= 0) read_only = true;
    }
    if (fd < 0) return FailWithOSError();
    std::lock_guard<TShortSection> list_guard(lock_list_lock_);
    os_handle_ = fd;
    os_writable_ = OSFileIsWritable(fd);
    MeasureIdentity();
  }
  int32_t id = TBaseFile::OpenFile();
  if (id < 0 && handles_.empty()) CloseOSHandle();
  return id;
}

void TPhysicalFile::CloseFile(uint32_t handle) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  TBaseFile::CloseFile(handle);
  if (handles_.empty()) CloseOSHandle();
}

int32_t TPhysicalFile::Rename(const std::string& new_name) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  if (!FaultFolderChange() || !RenameOSFile(file_name_, new_name)) return FailWithOSError();
  StoreName(new_name);
  return 0;
}

int32_t TPhysicalFile::Delete() {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  if (!FaultFolderChange() || !DeleteOSFile(file_name_)) return FailWithOSError();
  return 0;
}

int32_t TPhysicalFile::Read(uint32_t handle, void* buffer, int32_t count) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  HandleEntry* entry = FindHandle(handle);
  if (entry == nullptr || os_handle_ < 0) return 0;
  if (count <= 0 || entry->position < 0) return 0;
  int32_t n = ReadOSFileAt(os_handle_, entry->position, buffer, count);
  if (n < 0) {
    SaveOSError();
    return -1;
  }
  entry->position += n;
  return n;
}

int32_t TPhysicalFile::Write(uint32_t handle, const void* buffer, int32_t count) {
  std::lock_guard<std::recursive_mutex> guard(io_lock_);
  HandleEntry* entry = FindHandle(handle);
  if (entry == nullptr || os_handle_ < 0) return 0;
  if (count == 0) {
    if (!FaultTruncate(os_handle_, entry->position < 0 ? 0 : entry->position)) {
      SaveOSError();
      return -1;
    }
    return 0;
  }
  int32_t n = FaultWrite(os_handle_, entry->position, buffer, count);
  if (n < 0) {
    SaveOSError();
    return -1;
  }
  entry->position += n;
  return n;
}

bool TPhysicalFile::Flush(uint32_t handle) {
  // The flush waits for the disk, which takes milliseconds: other sessions'
  // reads and writes of the file go on meanwhile. The descriptor stays open,
  // since it closes only with the last handle and the caller holds one.
  OSFileHandle fd;
  {
    std::lock_guard<std::recursive_mutex> guard(io_lock_);
    if (os_handle_ < 0) return false;
    fd = os_handle_;
  }
  if (!FaultFlush(fd)) {
    SaveOSError();
    return false;
  }
  return true;
}

bool TPhysicalFile::LockRange(int64_t offset, int64_t length, bool brief) {
  int64_t end;
  if (!RangeEnd(offset, length, end)) return false;
  // The share marker belongs to the open itself; a range over it would
  // change or drop the descriptor's share lock.
  if (offset <= kShareLockOffset && end >= kShareLockOffset) return false;
  // The range goes into the list first and the system is asked outside the
  // lock-list section: every session of the process locks through this one
  // list, and a system call made inside it would hold all the others back
  // (the more so the longer the system's list of the file's locks). Until
  // the system answers, the range counts as taken here.
  OSFileHandle fd;
  bool writable;
  {
    std::lock_guard<TShortSection> guard(lock_list_lock_);
    if (os_handle_ < 0) return false;
    if (!RangeFree(offset, end)) return false;
    InsertRange(offset, end, length, true, brief);
    fd = os_handle_;
    writable = os_writable_;
  }
  // The descriptor stays open: it closes only with the last handle, and the
  // caller holds one.
  const bool taken = LockOSFileRange(fd, offset, length, writable);
  ErrnoKeeper keep;
  std::lock_guard<TShortSection> guard(lock_list_lock_);
  auto it = ranges_.find(offset);
  if (taken) {
    if (it != ranges_.end()) it->second.pending = false;
    return true;
  }
  // Another process holds it: the sessions here that met the entry meanwhile
  // took it for no holder of theirs and are trying again after a nap (or,
  // taken as brief, look at it again after theirs).
  if (it != ranges_.end()) ranges_.erase(it);
  return false;
}

bool TPhysicalFile::SystemLockRange(int64_t offset, int64_t length) {
  // Never over the share marker, which belongs to the open itself.
  if (offset <= kShareLockOffset && offset + (length - 1) >= kShareLockOffset) return false;
  return os_handle_ >= 0 && LockOSFileRange(os_handle_, offset, length, os_writable_);
}

bool TPhysicalFile::SystemUnlockRange(int64_t offset, int64_t length) {
  return os_handle_ >= 0 && UnlockOSFileRange(os_handle_, offset, length);
}

bool TPhysicalFile::UnlockRange(int64_t offset, int64_t length) {
  RangeEntry entry;
  OSFileHandle fd;
  {
    std::lock_guard<TShortSection> guard(lock_list_lock_);
    auto it = ranges_.find(offset);
    if (it == ranges_.end()) return false;
    entry = it->second;
    fd = os_handle_;
  }
  // The system lock goes first, outside the lock-list section, and the entry
  // after it: while the entry stands no session of this process takes the
  // range, so this release can never undo another session's system lock
  // (all of them are the one descriptor's). The stored length, not the
  // caller's: the list and the system must agree.
  const bool released = fd >= 0 && UnlockOSFileRange(fd, entry.start, entry.length);
  ErrnoKeeper keep;
  {
    std::lock_guard<TShortSection> guard(lock_list_lock_);
    ranges_.erase(offset);
  }
  // Woken outside the lock-list section, which the woken try needs: a
  // waiter registers before its try, so one whose try failed while the
  // entry stood is still there to hear it.
  WakeRangeWaiters(entry.start, entry.end);
  return released;
}

}  // namespace kvdb

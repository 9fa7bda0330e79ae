// Fault injection under the file layer: counting, failing, stopping and the
// power-cut model (unflushed writes are undone, newest first).
#include "engine/storage/fault_injection.h"

#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "engine/core/os_services.h"

namespace kvdb {

namespace {

std::atomic<bool> g_armed{false};
std::mutex g_mutex;
FaultPlan g_plan;
int64_t g_events = 0;
bool g_failing = false;  // a persistent failure has started

// What a write replaced, for the power-cut model: the old bytes of the range
// that existed and the file's size before it.
struct UndoEntry {
  int fd;
  int64_t offset;
  int64_t old_size;
  std::vector<uint8_t> old_bytes;
};
// By file (device and inode): a flush through any descriptor of a file
// flushes every write to it.
using FileKey = std::pair<uint64_t, uint64_t>;
std::map<FileKey, std::vector<UndoEntry>> g_unflushed;

FileKey KeyOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, uint64_t(fd)};
  return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

int64_t FileSizeOf(int fd) {
  int64_t size = GetOSFileSize(fd);
  return size < 0 ? 0 : size;
}

void RememberBeforeChange(int fd, int64_t offset, int64_t length) {
  if (g_plan.power_cut_after == 0) return;
  UndoEntry entry{fd, offset, FileSizeOf(fd), {}};
  int64_t present = std::max<int64_t>(0, std::min(entry.old_size, offset + length) - offset);
  if (present > 0) {
    entry.old_bytes.resize(size_t(present));
    if (ReadOSFileAt(fd, offset, entry.old_bytes.data(), int32_t(present)) != int32_t(present)) entry.old_bytes.clear();
  }
  g_unflushed[KeyOf(fd)].push_back(std::move(entry));
}

[[noreturn]] void CutPower() {
  for (auto& [key, entries] : g_unflushed) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (!it->old_bytes.empty())
        WriteOSFileAt(it->fd, it->offset, it->old_bytes.data(), int32_t(it->old_bytes.size()));
      SetOSFileSize(it->fd, it->old_size);
    }
  }
  ::_exit(kFaultStopExitCode);
}

// Counts one event; answers whether it must fail (errno set then).
bool NextEvent(bool is_write) {
  std::lock_guard<std::mutex> guard(g_mutex);
  const int64_t n = ++g_events;
  if (g_plan.stop_before == n) ::_exit(kFaultStopExitCode);
  const bool kind_asked = is_write ? g_plan.fail_writes : g_plan.fail_flushes;
  if (g_plan.fail_at != 0 && kind_asked && (n == g_plan.fail_at || (g_failing && n > g_plan.fail_at))) {
    if (g_plan.fail_persistent) g_failing = true;
    errno = g_plan.fail_errno;
    return true;
  }
  return false;
}

}  // namespace

void ArmFaultPlan(const FaultPlan& plan) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_plan = plan;
  g_events = 0;
  g_failing = false;
  g_unflushed.clear();
  g_armed.store(true, std::memory_order_release);
}

void DisarmFaultPlan() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_armed.store(false, std::memory_order_release);
  g_plan = FaultPlan();
  g_unflushed.clear();
}

namespace {
// When the process last flushed a file, on the coarse monotonic clock.
std::atomic<int64_t> g_last_flush_ns{INT64_MIN / 2};
constexpr int64_t kFlushesLately = 1000000000;  // a second

int64_t CoarseNowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void NoteFlush() { g_last_flush_ns.store(CoarseNowNs(), std::memory_order_relaxed); }
}  // namespace

bool MappedWritesPay() {
  return !g_armed.load(std::memory_order_acquire) &&
         CoarseNowNs() - g_last_flush_ns.load(std::memory_order_relaxed) >= kFlushesLately;
}

bool FaultPlanArmed() { return g_armed.load(std::memory_order_acquire); }

int64_t FaultEventCount() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_events;
}

int32_t FaultWrite(int fd, int64_t offset, const void* buffer, int32_t count) {
  if (g_armed.load(std::memory_order_acquire)) {
    if (NextEvent(true)) return -1;
    std::lock_guard<std::mutex> guard(g_mutex);
    RememberBeforeChange(fd, offset, count);
  }
  return WriteOSFileAt(fd, offset, buffer, count);
}

bool FaultTruncate(int fd, int64_t size) {
  if (g_armed.load(std::memory_order_acquire)) {
    if (NextEvent(true)) return false;
    std::lock_guard<std::mutex> guard(g_mutex);
    int64_t old_size = FileSizeOf(fd);
    RememberBeforeChange(fd, std::min(size, old_size), old_size > size ? old_size - size : 0);
  }
  return SetOSFileSize(fd, size);
}

bool FaultFlush(int fd) {
  NoteFlush();
  if (!g_armed.load(std::memory_order_acquire)) return FlushOSFile(fd);
  if (NextEvent(false)) return false;
  bool ok = FlushOSFile(fd);
  std::lock_guard<std::mutex> guard(g_mutex);
  if (ok) g_unflushed.erase(KeyOf(fd));
  if (g_plan.power_cut_after != 0 && g_events >= g_plan.power_cut_after) CutPower();
  return ok;
}

namespace {

// One flush on a helper thread. The thread takes no heap memory (its file
// and its answer live in the caller's frame): a thread that frees memory
// makes its own malloc arena, which costs its exit several system calls.
struct FlushJob {
  int fd = -1;
  int error = 0;
  pthread_t thread{};
  bool started = false;
};

void* RunFlushJob(void* arg) {
  auto* job = static_cast<FlushJob*>(arg);
  job->error = FlushOSFile(job->fd) ? 0 : (errno ? errno : EIO);
  return nullptr;
}

// Helpers need little stack; a small one is also a cheap one to map.
constexpr size_t kFlushJobStack = size_t(64) << 10;

}  // namespace

int FaultFlushAll(const int* fds, int count, void (*meanwhile)()) {
  NoteFlush();
  if ((count <= 1 && !meanwhile) || count <= 0 || g_armed.load(std::memory_order_acquire)) {
    if (meanwhile) meanwhile();
    for (int i = 0; i < count; ++i)
      if (!FaultFlush(fds[i])) return i;
    return -1;
  }
  // With work of its own to do meanwhile, the caller flushes nothing itself;
  // otherwise it flushes the first file and each other goes to a helper.
  const int first_helped = meanwhile ? 0 : 1;
  std::vector<FlushJob> jobs(static_cast<size_t>(count));
  pthread_attr_t attr;
  const bool have_attr = pthread_attr_init(&attr) == 0;
  if (have_attr) pthread_attr_setstacksize(&attr, std::max<size_t>(kFlushJobStack, size_t(PTHREAD_STACK_MIN)));
  for (int i = 0; i < count; ++i) {
    FlushJob& job = jobs[size_t(i)];
    job.fd = fds[i];
    if (i >= first_helped)
      job.started = pthread_create(&job.thread, have_attr ? &attr : nullptr, RunFlushJob, &job) == 0;
  }
  if (have_attr) pthread_attr_destroy(&attr);
  if (meanwhile) meanwhile();
  // Whatever no helper took (none to be had) is flushed here.
  for (FlushJob& job : jobs)
    if (!job.started) RunFlushJob(&job);
  for (FlushJob& job : jobs)
    if (job.started) pthread_join(job.thread, nullptr);
  for (int i = 0; i < count; ++i) {
    if (jobs[size_t(i)].error != 0) {
      errno = jobs[size_t(i)].error;
      return i;
    }
  }
  return -1;
}

// A swap's folder changes are not part of the power-cut model (a cut after a
// flush keeps them): the swap flushes the folder before it retires its journal.
int FaultRename(const char* from, const char* to) {
  if (g_armed.load(std::memory_order_acquire) && NextEvent(true)) return -1;
  return ::rename(from, to);
}

int FaultLink(const char* from, const char* to) {
  if (g_armed.load(std::memory_order_acquire) && NextEvent(true)) return -1;
  return ::link(from, to);
}

bool FaultFolderChange() { return !(g_armed.load(std::memory_order_acquire) && NextEvent(true)); }

int FaultUnlink(const char* name) {
  if (g_armed.load(std::memory_order_acquire) && NextEvent(true)) return -1;
  return ::unlink(name);
}

}  // namespace kvdb

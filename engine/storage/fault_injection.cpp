// Fault injection under the file layer: counting, failing, stopping and the
// power-cut model (unflushed writes are undone, newest first).
#include "engine/storage/fault_injection.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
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

int FaultFlushAll(const int* fds, int count) {
  NoteFlush();
  if (count <= 1 || g_armed.load(std::memory_order_acquire)) {
    for (int i = 0; i < count; ++i)
      if (!FaultFlush(fds[i])) return i;
    return -1;
  }
  // The first on this thread, each other on one of its own.
  std::vector<int> errors(size_t(count), 0);
  std::vector<std::thread> others;
  others.reserve(size_t(count - 1));
  for (int i = 1; i < count; ++i) {
    try {
      others.emplace_back([&errors, fds, i] { errors[size_t(i)] = FlushOSFile(fds[i]) ? 0 : (errno ? errno : EIO); });
    } catch (const std::system_error&) {
      errors[size_t(i)] = FlushOSFile(fds[i]) ? 0 : (errno ? errno : EIO);  // no thread to be had
    }
  }
  errors[0] = FlushOSFile(fds[0]) ? 0 : (errno ? errno : EIO);
  for (std::thread& t : others) t.join();
  for (int i = 0; i < count; ++i) {
    if (errors[size_t(i)] != 0) {
      errno = errors[size_t(i)];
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

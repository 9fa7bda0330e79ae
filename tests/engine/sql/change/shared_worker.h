// What the shared-table tests' child processes have in common: the word
// they are started with, their session, seed and time, and the refusals that
// they may meet and go on after.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace kvdb::test {

// A lock another process held: the statement or transaction is refused and
// may be tried again; anything else is a failure.
inline bool IsLockRefusal(uint16_t code) {
  switch (code) {
    case KVDB_READLOCK:
    case KVDB_WRITELOCK:
    case KVDB_TRANSLOCK:
    case KVDB_LOCKED:
    case KVDB_RECLOCKFAILED:
    case KVDB_LOCKREADLOCK:
    case KVDB_LOCKWRITELOCK: return true;
    default: return false;
  }
}

// A worker's task, passed as "<folder>|<seed>|<milliseconds>".
struct SharedWorkerTask {
  std::string folder_path;
  uint64_t seed = 0;
  long ms = 0;

  std::string Text() const { return folder_path + "|" + std::to_string(seed) + "|" + std::to_string(ms); }
  static SharedWorkerTask Parse(const std::string& text) {
    const size_t a = text.find('|'), b = text.find('|', a + 1);
    SharedWorkerTask task;
    task.folder_path = text.substr(0, a);
    task.seed = std::strtoull(text.substr(a + 1, b - a - 1).c_str(), nullptr, 10);
    task.ms = std::strtol(text.substr(b + 1).c_str(), nullptr, 10);
    return task;
  }
};

// A worker process's side of its task: a session on the task's folder that
// tries a refused lock again `lock_retries` times 5 ms apart, random numbers
// from the task's seed, and the task's time from when the folder is open.
// `who` names the worker in what it prints.
struct SharedWorker {
  SharedWorker(const std::string& task_text, int lock_retries, const char* who_name)
      : task(SharedWorkerTask::Parse(task_text)), who(who_name), rng(task.seed), session(GetEngine()) {
    session.SetLockRetryCount(lock_retries);
    session.SetLockWaitTime(5);
    folder = session.OpenDirectory("Shared", task.folder_path);
    until = std::chrono::steady_clock::now() + std::chrono::milliseconds(task.ms);
  }

  bool TimeLeft() const { return std::chrono::steady_clock::now() < until; }
  // Says what failed and ends the process with 1.
  [[noreturn]] void Fail(const std::string& what) const {
    std::fprintf(stderr, "%s %llu: %s\n", who, static_cast<unsigned long long>(task.seed), what.c_str());
    std::_Exit(1);
  }
  // Says how much it did, as "<count> <what>".
  void Done(int count, const char* what) const {
    std::fprintf(stderr, "%s %llu: %d %s\n", who, static_cast<unsigned long long>(task.seed), count, what);
  }

  const SharedWorkerTask task;
  const char* const who;
  std::mt19937_64 rng;
  TDataSession session;
  TDataDirectory* folder = nullptr;
  std::chrono::steady_clock::time_point until;
};

}  // namespace kvdb::test

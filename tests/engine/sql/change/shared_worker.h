// What the shared-table tests' child processes have in common: the word
// they are started with and the refusals that they may meet and go on after.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/error_codes.h"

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

}  // namespace kvdb::test

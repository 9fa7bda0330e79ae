// Helpers of the lock file and open table tests: short lock retries for the
// time of a test, and a second process that runs a small script of lock and
// table operations.
//
// The second process is this test program started again (not a bare fork),
// so that it has file registries and open file descriptions of its own; a
// forked child would share the parent's descriptors and so its locks.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/storage/data_file.h"
#include "engine/storage/open_table.h"
#include "tests/engine/storage/data_directory_test_util.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb::test {

// Table lock retries shortened for one test, restored afterwards.
class ShortLockRetries {
 public:
  ShortLockRetries(uint32_t retries = 2, uint16_t wait_ms = 1) : saved_(GetEngine()->Settings()) {
    EngineSettings& s = GetEngine()->MutableSettings();
    s.TableReadLockRetryCount = s.TableWriteLockRetryCount = s.TableTransLockRetryCount = retries;
    s.TableReadLockWaitTime = s.TableWriteLockWaitTime = s.TableTransLockWaitTime = wait_ms;
  }
  ~ShortLockRetries() { GetEngine()->MutableSettings() = saved_; }

 private:
  EngineSettings saved_;
};

// Overwrites a record's Count under the table write lock.
inline void SetCount(TDataTable* table, uint32_t number, int32_t count) {
  table->WriteLock();
  TDataFile* file = table->DataFile();
  TBuffer* b = file->GetBuffer(nullptr, 0, number);
  std::vector<uint8_t> image(b->Data(), b->Data() + b->DataSize());
  PutI32(image.data() + kCountOffset + 1, count);
  b->SetData(image.data());
  file->ReleaseBuffer(b);
  table->FlushBuffers({.force_headers = {.data = true}});
  table->WriteUnlock();
}

// Adds one to a record's Count (IncrementRecord), trying a record lock that
// stays taken again.
inline void BumpCount(TDataTable* table, uint32_t number) {
  for (;;) {
    try {
      table->LockRecord(number);
      break;
    } catch (const EKVDBEngineError& e) {
      if (e.ErrorCode() != KVDB_RECLOCKFAILED) throw;
    }
  }
  IncrementLockedRecord(table, number);
}

// Counts of the active records in record order, read under the read lock
// (which brings the cache up to date with other processes' changes).
inline std::vector<int32_t> ReadCounts(TDataTable* table) {
  std::vector<int32_t> counts;
  for (const TestRecord& r : ReadRecords(table)) counts.push_back(r.count);
  return counts;
}

// Environment names through which the parent hands the script to the child.
inline constexpr const char* kScriptVar = "KVDB_TABLES_SCRIPT";
inline constexpr const char* kFolderVar = "KVDB_TABLES_FOLDER";
inline constexpr const char* kInVar = "KVDB_TABLES_IN";
inline constexpr const char* kOutVar = "KVDB_TABLES_OUT";
// The test that runs a script in the child (skipped in a normal run).
inline constexpr const char* kChildFilter = "--gtest_filter=LockFileChild.RunScript";

// A second process running a script (commands separated by ";"). The child
// writes one line per "ready", "count" or "val" and waits at each "wait"
// until Go() is called.
class ScriptChild {
 public:
  ScriptChild(const std::string& folder, const std::string& script) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    std::string exe = SelfExe();
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      setenv(kScriptVar, script.c_str(), 1);
      setenv(kFolderVar, folder.c_str(), 1);
      setenv(kInVar, std::to_string(to_child[0]).c_str(), 1);
      setenv(kOutVar, std::to_string(from_child[1]).c_str(), 1);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 1);
      execl(exe.c_str(), exe.c_str(), kChildFilter, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~ScriptChild() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ScriptChild(const ScriptChild&) = delete;
  ScriptChild& operator=(const ScriptChild&) = delete;

  // The child's next line, empty after the time-out or when it ended.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string();
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return std::string();
      char c;
      if (read(out_, &c, 1) != 1) return std::string();
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  void Go() {
    char c = 'g';
    if (write(in_, &c, 1) != 1) {
    }
  }
  // Exit code, -1 when it had to be killed after the time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    reaped_ = true;
    return WaitForChild(pid_, timeout, std::chrono::milliseconds(2));
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

}  // namespace kvdb::test

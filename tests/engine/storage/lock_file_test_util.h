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

// The engine error code an action raised, 0 when it raised none.
template <class F>
uint16_t RaisedCode(F&& action) {
  try {
    action();
  } catch (const EKVDBEngineError& e) {
    return e.ErrorCode();
  }
  return 0;
}

// A two-field table: Id and Count, both integers (record size 40).
inline constexpr uint16_t kIdAt = 25;
inline constexpr uint16_t kCountAt = 30;

inline DescriptorImage IntegerField(int16_t number, const char* name, uint16_t offset) {
  FieldDescriptor f;
  f.number = number;
  f.name = name;
  f.data_type = dtInteger;
  f.physical_size = 4;
  f.offset = offset;
  DescriptorImage image{};
  f.EncodeTo(image.data());
  return image;
}

inline TableDefinition CountTable(const std::string& password = {}) {
  TableDefinition d;
  d.fields = {IntegerField(1, "Id", kIdAt), IntegerField(2, "Count", kCountAt)};
  d.index_page_size = 1024;
  if (!password.empty()) {
    d.encrypted = true;
    d.password = password;
  }
  return d;
}

// Appends a record under the table write lock (buffered inside a transaction).
inline uint32_t AppendRow(TDataTable* table, int32_t id, int32_t count) {
  table->WriteLock();
  TDataFile* file = table->DataFile();
  bool appended = false;
  TRecord* record = file->TakeFreeRecord(nullptr, &appended);
  std::vector<uint8_t> image(record->DataSize(), 0);
  image[0] = kRecordActive;
  PutI32(image.data() + 5, file->NextRecordID());
  image[kIdAt] = 1;
  PutI32(image.data() + kIdAt + 1, id);
  image[kCountAt] = 1;
  PutI32(image.data() + kCountAt + 1, count);
  record->SetData(image.data());
  uint32_t number = record->Number();
  file->ReleaseBuffer(record);
  file->IncRecordCount();
  table->FlushBuffers(false, true, false, false, false);
  table->WriteUnlock();
  return number;
}

// Overwrites a record's Count under the table write lock.
inline void SetCount(TDataTable* table, uint32_t number, int32_t count) {
  table->WriteLock();
  TDataFile* file = table->DataFile();
  TBuffer* b = file->GetBuffer(nullptr, 0, number);
  std::vector<uint8_t> image(b->Data(), b->Data() + b->DataSize());
  PutI32(image.data() + kCountAt + 1, count);
  b->SetData(image.data());
  file->ReleaseBuffer(b);
  table->FlushBuffers(false, true, false, false, false);
  table->WriteUnlock();
}

// Adds one to a record's Count the way a record change does: record lock,
// then the table write lock (which brings the cache up to date), released in
// reverse order. A record lock that stays taken is tried again.
inline void BumpCount(TDataTable* table, uint32_t number) {
  for (;;) {
    try {
      table->LockRecord(number);
      break;
    } catch (const EKVDBEngineError& e) {
      if (e.ErrorCode() != KVDB_RECLOCKFAILED) throw;
    }
  }
  table->ReadUnlock();
  table->WriteLock();
  TDataFile* file = table->DataFile();
  TBuffer* b = file->GetBuffer(nullptr, 0, number);
  std::vector<uint8_t> image(b->Data(), b->Data() + b->DataSize());
  PutI32(image.data() + kCountAt + 1, GetI32(image.data() + kCountAt + 1) + 1);
  b->SetData(image.data());
  file->ReleaseBuffer(b);
  table->FlushBuffers(false, true, false, false, false);
  table->WriteUnlock();
  table->UnlockRecord(number);
}

// Counts of the active records in record order, read under the read lock
// (which brings the cache up to date with other processes' changes).
inline std::vector<int32_t> ReadCounts(TDataTable* table) {
  bool took = table->LockSlot() != nullptr && !table->LockSlot()->HoldsAny();
  if (took) table->ReadLock();
  std::vector<int32_t> counts;
  TDataFile* file = table->DataFile();
  for (uint32_t n = 1; n <= file->GetBufferCount(); ++n) {
    TBuffer* b = file->GetBuffer(nullptr, 0, n);
    if (b == nullptr) continue;
    if (b->Data()[0] == kRecordActive) counts.push_back(GetI32(b->Data() + kCountAt + 1));
    file->ReleaseBuffer(b);
  }
  if (took) table->ReadUnlock();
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
    auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

}  // namespace kvdb::test

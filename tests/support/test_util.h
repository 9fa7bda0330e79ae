// Helpers shared by the test suites: temporary folders, environment
// variables, whole files, seeds, stress sizes, the engine error an action
// raises.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/core/engine_error.h"

namespace kvdb::test {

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

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for one scope and puts back what was there
// (or removes it) when the scope ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Makes `folder` the process's current folder for one scope and goes back
// afterwards: for tests of what the engine does in the current folder (a
// database without a folder), which must never be the folder a run starts in.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::string& folder);
  ~ScopedCurrentDir();
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::string old_;
};

// A file's whole contents, read as bytes ("" when it cannot be read).
std::string ReadFile(const std::string& name);
// Writes `text` as the file's whole contents.
void WriteFile(const std::string& name, const std::string& text);

// The seed for a random test: $KVDB_SEED when set, otherwise from the clock.
// Record it with SCOPED_TRACE(SeedTrace(seed)) so a failure prints it.
uint64_t TestSeed();
std::string SeedTrace(uint64_t seed);

// True when the stress label runs the test at full size (KVDB_STRESS=1).
bool StressRun();
// `full` under the stress label, `short_form` in the normal suite.
inline long StressSize(long full, long short_form) { return StressRun() ? full : short_form; }

// Path of the running test program, for tests that start it again as a child.
std::string SelfExe();

// Waits for a child to end, polling every `step`: its exit code, -1 when it
// had to be killed after the time-out, -2 when it died of a signal.
int WaitForChild(pid_t pid, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds step = std::chrono::milliseconds(5));

// Starts this test program again on the test `filter` with the environment
// variable `variable` set to `value` (the child reads what to do from it).
pid_t StartChildTest(const std::string& filter, const char* variable, const std::string& value);
// The same, waited for: the child's exit code as WaitForChild answers it.
int RunChildTest(const std::string& filter, const char* variable, const std::string& value,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace kvdb::test

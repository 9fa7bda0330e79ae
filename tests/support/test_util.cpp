/*
 * Gives tests scoped changes to the file system, environment and current folder, and runs single
 * tests in child processes. The scope classes act in the constructor and undo it in the
 * destructor, so nested scopes unwind in reverse order. A child run goes from RunChildTest to
 * StartChildTest, which forks and executes this same program under a filter, and then to
 * WaitForChild, which reaps it and turns its status into one number.
 */
#include "tests/support/test_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kvdb::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset, as it would otherwise put the folder in the
  // root.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvdb-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // The value is copied because the setenv below may invalidate the pointer getenv returned.
  if (had_) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_, old_.c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

ScopedCurrentDir::ScopedCurrentDir(const std::string& folder) {
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) != nullptr) old_ = buffer;
  if (chdir(folder.c_str()) != 0) ADD_FAILURE() << "cannot change to " << folder;
}

ScopedCurrentDir::~ScopedCurrentDir() {
  if (!old_.empty() && chdir(old_.c_str()) != 0) ADD_FAILURE() << "cannot change back to " << old_;
}

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }

uint64_t TestSeed() {
  if (const char* s = std::getenv("KVDB_SEED")) return std::strtoull(s, nullptr, 10);
  return uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::string SeedTrace(uint64_t seed) { return "seed " + std::to_string(seed) + " (KVDB_SEED)"; }

bool StressRun() {
  const char* s = std::getenv("KVDB_STRESS");
  return s && *s == '1';
}

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

int WaitForChild(pid_t pid, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      // The killed child still has to be reaped, or it would stay behind as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(step);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

pid_t StartChildTest(const std::string& filter, const char* variable, const std::string& value) {
  const std::string exe = SelfExe();
  const std::string filter_arg = "--gtest_filter=" + filter;
  const pid_t pid = fork();
  if (pid == 0) {
    setenv(variable, value.c_str(), 1);
    execl(exe.c_str(), exe.c_str(), filter_arg.c_str(), static_cast<char*>(nullptr));
    // Reached when execl fails. _exit ends the forked copy without running the parent's exit
    // handlers or flushing its buffered output twice; the waiting parent sees 127.
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

int RunChildTest(const std::string& filter, const char* variable, const std::string& value,
                 std::chrono::milliseconds timeout) {
  return WaitForChild(StartChildTest(filter, variable, value), timeout);
}

}  // namespace kvdb::test

// Small helpers every storage test shares: the engine error an action raises,
// whole files read and written as bytes (to damage them on purpose), and a
// child process waited for with a time-out.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/core/engine_error.h"
#include "tests/support/test_util.h"

namespace kvdb::test {

// A whole file as bytes (std::vector<uint8_t> or std::string); empty when it
// cannot be read.
template <class Bytes = std::vector<uint8_t>>
Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces a file's contents.
inline void WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  WriteFileBytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Runs `body` in a forked child: its exit code, or -1 when it died or had to
// be killed after ten seconds.
inline int RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int code = WaitForChild(pid, std::chrono::seconds(10), std::chrono::milliseconds(5));
  return code == -2 ? -1 : code;
}

}  // namespace kvdb::test

// File permissions in tests: the umask set for one scope, and the mode bits a
// path has.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace kvdb::test {

// Sets the umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of `path` itself (a link is not followed), 07777 when
// there is nothing there.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

}  // namespace kvdb::test

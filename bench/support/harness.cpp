/*
 * Runs benchmark processes and supplies the file, text and timing helpers around them. RunChild
 * and StartHelper both start this same program again through SelfPath and ArgVector: the first
 * collects the child's output until it ends, the second leaves two pipes open for a line-by-line
 * exchange that FinishHelper must close. WaitFor reaps the process in both cases. The folder
 * functions copy, warm, evict and measure data files, working from the sorted list that
 * RegularFiles builds. Failures of setup steps mostly throw through Fail, while a child's failure
 * comes back as a result.
 */
#include "bench/support/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kvbench {

namespace {

// Reads errno, so it has to be called before another library call can overwrite the failed call's
// value.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Lists full paths of the regular files directly inside the folder. Subfolders are not entered,
// and lstat keeps symbolic links out because it describes the link itself. Sorting gives callers a
// stable order, which readdir does not promise.
std::vector<std::string> RegularFiles(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = ::opendir(dir.c_str());
  if (!d) Fail("cannot list " + dir);
  while (dirent* e = ::readdir(d)) {
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One write may accept only part of the data, so the pointer and the remaining size move on by
// what was taken until nothing is left.
void WriteAll(int fd, const char* data, size_t size, const std::string& what) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("cannot write " + what);
    data += n;
    size -= size_t(n);
  }
}

// The array only borrows its pointers: `args` must outlive it, while the program path lives in a
// static string. Callers build it before forking, so a SelfPath failure throws in the parent.
std::vector<char*> ArgVector(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(SelfPath().c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for `pid`, killing it once `timeout_seconds` have passed.
bool WaitFor(pid_t pid, int timeout_seconds, std::string* failure) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  for (;;) {
    // WNOHANG makes this return 0 while the child still runs, which leads to the deadline check
    // and a 2 ms sleep before the next look.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      if (failure) *failure = "lost the child process";
      return false;
    }
    // After the kill, a blocking waitpid collects the child so that no zombie stays behind.
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      if (failure) *failure = "timed out";
      return false;
    }
    ::usleep(2000);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (failure) {
    *failure = WIFSIGNALED(status) ? Format("killed by signal %d", WTERMSIG(status))
                                   : Format("exit status %d", WEXITSTATUS(status));
  }
  return false;
}

}  // namespace

// Mixes 32-byte blocks in four independent lanes, then feeds the lanes, the leftover bytes and the
// size to Add. With 70 bytes, two blocks cover 64 and the last 6 go in singly. The lanes and size
// are added on each call, so hashing data in two calls does not match hashing it in one.
void Checksum::AddBytes(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Different starting values keep lanes that see the same words from ending up equal.
  uint64_t lanes[4] = {1, 2, 3, 4};
  size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    for (int k = 0; k < 4; ++k) {
      uint64_t w;
      // memcpy allows input at any alignment; the word takes the machine's byte order.
      std::memcpy(&w, p + i + 8 * k, 8);
      lanes[k] = (lanes[k] ^ w) * 0x100000001b3ull;
    }
  }
  for (uint64_t lane : lanes) Add(lane);
  for (; i < size; ++i) Add(p[i]);
  Add(size);
}

long PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The 6 skips the label; strtol then passes over the blanks and stops at the unit. Without
    // such a line the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::string TempParent() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string MakeTempDir(const std::string& parent, const std::string& tag) {
  std::string templ = parent + "/" + tag + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) Fail("cannot create a folder under " + parent);
  return std::string(buf.data());
}

void RemoveTree(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are gathered and the folder closed before anything is deleted, so removal does not
  // disturb the listing and recursion holds no open folder per level.
  std::vector<std::string> entries;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.push_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : entries) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat makes a link to a folder count as a plain entry: the link is unlinked and its target
    // stays untouched.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      RemoveTree(path);
    } else {
      ::unlink(path.c_str());
    }
  }
  ::rmdir(dir.c_str());
}

// Copies only the regular files at the top level. An existing target folder is accepted: files of
// the same name are overwritten and others stay.
void CopyFolder(const std::string& from, const std::string& to) {
  if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) Fail("cannot create " + to);
  std::vector<char> buffer(1 << 20);
  for (const std::string& source : RegularFiles(from)) {
    const std::string target = to + "/" + BaseName(source);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) Fail("cannot open " + source);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) Fail("cannot create " + target);
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail("cannot read " + source);
      if (n == 0) break;
      WriteAll(out, buffer.data(), size_t(n), target);
    }
    // Syncing here puts the write-out cost inside the copy instead of leaving dirty pages to be
    // flushed during later work.
    if (::fsync(out) != 0) Fail("cannot sync " + target);
    ::close(in);
    ::close(out);
  }
  // Syncing the folder itself makes the new file names durable too; if it cannot be opened, this
  // step is skipped.
  const int d = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

// Reads each file to its end and discards the data, purely to bring it into the page cache.
void WarmFolder(const std::string& dir) {
  std::vector<char> buffer(64 << 10);
  for (const std::string& file : RegularFiles(dir)) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

// Returns the share of pages still cached after the eviction request, which the kernel may not
// fully honour. With 5 of 200 pages resident the result is 0.025; with no pages counted it is 0.
double DropFolderCache(const std::string& dir) {
  uint64_t pages = 0, cached = 0;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  for (const std::string& file : RegularFiles(dir)) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) Fail("cannot open " + file);
    // Dirty pages cannot be dropped: written out first.
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    struct stat st {};
    ::fstat(fd, &st);
    if (st.st_size > 0) {
      // Mapping alone loads nothing, so mincore can report residency without bringing pages back.
      // Empty files are passed over because a zero-length mapping is an error.
      void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        // Rounds up to whole pages: 10000 bytes with 4096-byte pages gives 3.
        const size_t count = (size_t(st.st_size) + size_t(page_size) - 1) / size_t(page_size);
        std::vector<unsigned char> resident(count);
        if (::mincore(map, size_t(st.st_size), resident.data()) == 0) {
          pages += count;
          // Only the lowest bit of each entry tells whether the page is resident.
          for (unsigned char r : resident) cached += r & 1;
        }
        ::munmap(map, size_t(st.st_size));
      }
    }
    ::close(fd);
  }
  return pages == 0 ? 0.0 : double(cached) / double(pages);
}

uint64_t FolderBytes(const std::string& dir) {
  uint64_t total = 0;
  for (const std::string& file : RegularFiles(dir)) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) total += uint64_t(st.st_size);
  }
  return total;
}

const std::string& SelfPath() {
  // Resolved once and kept; if the lookup throws, the next call tries again.
  static const std::string path = [] {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) Fail("cannot find this program's file");
    // readlink adds no terminator, so the returned length sets the end of the string.
    return std::string(buf, size_t(n));
  }();
  return path;
}

ChildRun RunChild(const std::vector<std::string>& args, int timeout_seconds) {
  ChildRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) Fail("cannot make a pipe");
  std::vector<char*> argv = ArgVector(args);
  // Text already buffered goes out before the child can write to the streams it shares.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) Fail("cannot start a child process");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers copied from the parent, which
    // then sees exit status 127.
    _exit(127);
  }
  ::close(out[1]);
  // With the parent's copy of the write end closed, read returns 0 once the last writer has gone,
  // and that ends the loop.
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  char buffer[4096];
  bool timed_out = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const int r = ::poll(&p, 1, 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      run.output.append(buffer, size_t(n));
    } else if (Clock::now() > deadline) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(out[0]);
  std::string failure;
  // After a timeout the child has already been sent SIGKILL, so this wait mainly reaps it, and the
  // run counts as failed whatever the status says.
  run.ok = WaitFor(pid, timed_out ? 5 : timeout_seconds, &failure) && !timed_out;
  if (!run.ok) run.failure = timed_out ? "timed out" : failure;
  return run;
}

// `in` and `out` are named from the helper's side. dup2 copies lose the close-on-exec flag and
// survive execv, while the original pipe ends close there, so the helper does not hold its own
// input open. The caller owns both returned descriptors until FinishHelper.
Helper StartHelper(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Fail("cannot make a pipe");
  std::vector<char*> argv = ArgVector(args);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) Fail("cannot start a helper process");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  Helper h;
  h.pid = pid;
  h.to_helper = in[1];
  h.from_helper = out[0];
  return h;
}

// Reads a byte at a time so that nothing beyond the newline is taken from the pipe. An empty line
// returns true; at the end of input, a last line without a newline still counts, and false means
// nothing was left.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
  }
}

bool FinishHelper(Helper& helper, int timeout_seconds) {
  // Closing the pipes comes before the wait, since a helper reading its input needs to see the end
  // of it to finish.
  if (helper.to_helper >= 0) ::close(helper.to_helper);
  if (helper.from_helper >= 0) ::close(helper.from_helper);
  helper.to_helper = helper.from_helper = -1;
  if (helper.pid < 0) return false;
  const bool ok = WaitFor(helper.pid, timeout_seconds, nullptr);
  // Clearing the pid makes a repeated call return false instead of waiting on a number the system
  // may have reused.
  helper.pid = -1;
  return ok;
}

bool IsChildRun(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--child") == 0) return true;
  return false;
}

// Returns false for anything it does not take, including `--reps` without a value, leaving `i`
// unchanged. When a value is taken, `i` moves onto it so the caller's loop skips it; text that is
// not a number gives 1.
bool ReadCommonOption(int argc, char** argv, int& i, bool& quick, int& reps) {
  const std::string a = argv[i];
  if (a == "--quick") {
    quick = true;
  } else if (a == "--reps" && i + 1 < argc) {
    reps = std::max(1, std::atoi(argv[++i]));
  } else {
    return false;
  }
  return true;
}

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= list.size();) {
    // At the last name find returns npos, which min turns into the list's length. "a,,b" yields
    // "a" and "b": the empty piece at index 2 is dropped, and `at` becomes 5, past the length 4.
    const size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) names.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return names;
}

void PrintTimesLegend() {
  std::printf("Times in ms (min / median); ratio = engine median / SQLite median (below 1: engine faster).\n\n");
}

// Prints an aligned table for people, then the same medians tab-separated under a `#` header.
// Medians of 3 and 4 ms give a ratio of 0.75; a zero SQLite median prints 0 instead of dividing.
void PrintSummary(const std::vector<SummaryLine>& lines, int title_width) {
  std::printf("\n%-*s %21s %21s %7s\n", title_width, "line", "engine ms min / med", "SQLite ms min / med", "ratio");
  for (const SummaryLine& l : lines) {
    const double em = Median(*l.engine), sm = Median(*l.sqlite);
    std::printf("%-*s %10.2f / %8.2f %10.2f / %8.2f %7.2f\n", title_width, l.title, Minimum(*l.engine), em,
                Minimum(*l.sqlite), sm, sm > 0 ? em / sm : 0.0);
  }
  std::printf("# name\tengine_ms\tsqlite_ms\tratio\n");
  for (const SummaryLine& l : lines) {
    const double em = Median(*l.engine), sm = Median(*l.sqlite);
    std::printf("%s\t%.2f\t%.2f\t%.2f\n", l.id, em, sm, sm > 0 ? em / sm : 0.0);
  }
  std::fflush(stdout);
}

std::map<std::string, std::string> ParseTokens(const std::string& line) {
  std::map<std::string, std::string> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\n')) ++i;
    size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != '\n') ++end;
    const std::string token = line.substr(i, end - i);
    const size_t eq = token.find('=');
    // Splits at the first equals sign, so "a=1=2" stores "1=2" under "a". A repeated key keeps its
    // last value, and tokens without the sign are ignored.
    if (eq != std::string::npos) tokens[token.substr(0, eq)] = token.substr(eq + 1);
    i = end;
  }
  return tokens;
}

double Minimum(std::vector<double> v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 4, 1, 3, 2 gives 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Results longer than 1023 characters are cut to fit the buffer.
std::string Format(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return std::string(buf);
}

}  // namespace kvbench

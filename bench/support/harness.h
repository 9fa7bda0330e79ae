// What the benchmark programs share: each side of each measured line runs in
// a process of its own (the program started again with arguments), so that
// its peak memory is its own and no cache of one line helps the next; the
// parent collects one result line per run, checks that both sides did the
// same work and prints minimum, median and the ratio of the medians.
//
// Files: table folders are copied and synced before a changing line, so that
// a commit's flush writes only what the line changed; a cold line first
// drops the folder's files from the operating system's cache.
#pragma once
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace kvbench {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The processor time of the whole process so far (all its threads, user and
// system), in ms: on a busy machine a steadier figure than the wall clock.
inline double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The page faults the process has taken so far that needed no disk read:
// where a fresh page costs microseconds, a figure beside the processor time.
inline long MinorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// Sums the time of the spans between Start and Stop only, so that work both
// sides share (generating or hashing BLOB contents) stays out of the figure.
class Stopwatch {
 public:
  void Start() { t0_ = Clock::now(); }
  void Stop() { total_ += MsSince(t0_); }
  double Ms() const { return total_; }

 private:
  Clock::time_point t0_{};
  double total_ = 0;
};

// An order-sensitive 64-bit checksum of the values a line visited.
class Checksum {
 public:
  void Add(uint64_t v) {
    h_ ^= v + 0x9e3779b97f4a7c15ull + (h_ << 6) + (h_ >> 2);
    h_ *= 0x100000001b3ull;
  }
  void AddBytes(const void* data, size_t size);  // word by word, in four lanes
  uint64_t Value() const { return h_; }

 private:
  uint64_t h_ = 1469598103934665603ull;
};

// A keeps-the-optimiser-honest sink.
template <typename T>
inline void Keep(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

// The peak resident set of this process (VmHWM) in KiB; 0 when unknown.
long PeakRssKib();

// ---- files ----
// Where the benchmarks make their folders: $TMPDIR, or /tmp when unset.
std::string TempParent();
// A new folder under `parent` (mkdtemp).
std::string MakeTempDir(const std::string& parent, const std::string& tag);
void RemoveTree(const std::string& dir);
// The regular files of `from` copied into `to` (created), each synced.
void CopyFolder(const std::string& from, const std::string& to);
// Every regular file of the folder read once (warm cache).
void WarmFolder(const std::string& dir);
// Every regular file of the folder synced and dropped from the operating
// system's cache; returns the share (0..1) of its pages still cached.
double DropFolderCache(const std::string& dir);
// Total bytes of the folder's regular files.
uint64_t FolderBytes(const std::string& dir);

// ---- processes ----
// This program's own file, for starting it again.
const std::string& SelfPath();

struct ChildRun {
  bool ok = false;
  std::string output;   // what the child wrote to its standard output
  std::string failure;  // why it is not ok
};
// Runs this program with `args` (stderr passes through) and waits for it,
// killing it after `timeout_seconds`.
ChildRun RunChild(const std::vector<std::string>& args, int timeout_seconds);

// A helper process of a child: this program with `args`, its standard input
// and output as pipes.
struct Helper {
  pid_t pid = -1;
  int to_helper = -1;    // its standard input
  int from_helper = -1;  // its standard output
};
Helper StartHelper(const std::vector<std::string>& args);
// Reads one line (without its newline) from the helper; false at end.
bool ReadLine(int fd, std::string& line);
// Closes the pipes and waits for the helper; false unless it exited with 0.
bool FinishHelper(Helper& helper, int timeout_seconds);

// ---- arguments and results ----
// Whether this run is a child (--child among the arguments).
bool IsChildRun(int argc, char** argv);
// Reads an option every benchmark takes at argv[i] (--quick; --reps N, at
// least 1) and steps `i` past its value; false for any other argument.
bool ReadCommonOption(int argc, char** argv, int& i, bool& quick, int& reps);

// The non-empty names of a comma-separated list ("a,,b" gives a and b).
std::vector<std::string> SplitList(const std::string& list);

// "key=value" tokens of one line.
std::map<std::string, std::string> ParseTokens(const std::string& line);

double Minimum(std::vector<double> v);
double Median(std::vector<double> v);

// The legend above a run's progress lines.
void PrintTimesLegend();

// One measured line of the closing summary: the times of every repetition on
// each side.
struct SummaryLine {
  const char* id;
  const char* title;
  const std::vector<double>* engine;
  const std::vector<double>* sqlite;
};
// The closing table (title, min / median of each side, ratio of the medians)
// with titles `title_width` wide, then the same medians as "# name" rows of
// tab-separated values for scripts.
void PrintSummary(const std::vector<SummaryLine>& lines, int title_width);

// A formatted string (printf rules).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kvbench

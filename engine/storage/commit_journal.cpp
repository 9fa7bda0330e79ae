// The commit journal: recording old bytes before a commit, retiring, rolling
// back, and finding the journals of writers that died.
#include "engine/storage/commit_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <random>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/large_memory.h"
#include "engine/core/os_services.h"
#include "engine/core/text_routines.h"
#include "engine/storage/data_directory_names.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/fault_injection.h"
#include "engine/storage/lock_file.h"

namespace kvdb {

namespace {

// Records of this build: "KVJ2", checked by a word-wise hash. Records of
// older builds ("KVJR", checked by a byte-wise FNV-1a) are still read, so
// that their journals are rolled back.
constexpr uint32_t kRecordMagic = 0x324A564B;     // "KVJ2"
constexpr uint32_t kOldRecordMagic = 0x524A564B;  // "KVJR"
constexpr uint32_t kFileRecord = 1;
constexpr uint32_t kRegionRecord = 2;
constexpr uint32_t kSwapRecord = 3;
constexpr uint32_t kSwapEndRecord = 4;
constexpr size_t kRecordHead = 4 + 4 + 4 + 8;
constexpr size_t kRecordTail = 8;
constexpr uint32_t kMaxPayload = 64u << 20;
// Old bytes are read and recorded in pieces of at most this much: a cover
// holds its records in memory up to a piece past the write chunk (below).
constexpr int64_t kRegionPiece = 512 << 10;

uint64_t OldChecksum(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

inline uint64_t Rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

inline uint64_t Word(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// A 64-bit hash eight bytes at a time in four independent lanes: old page
// bytes go through it at the speed of memory. It has to catch a record torn
// by a crash or left over from an earlier unit, not a forger.
uint64_t Checksum(const uint8_t* p, size_t n) {
  constexpr uint64_t k1 = 0x9E3779B97F4A7C15ull;
  constexpr uint64_t k2 = 0xC2B2AE3D27D4EB4Full;
  uint64_t lane[4] = {0x243F6A8885A308D3ull ^ n, 0x13198A2E03707344ull, 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
  size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int l = 0; l < 4; ++l) lane[l] = Rotl(lane[l] + Word(p + i + 8 * size_t(l)) * k2, 31) * k1;
  uint64_t h = Rotl(lane[0], 1) + Rotl(lane[1], 7) + Rotl(lane[2], 12) + Rotl(lane[3], 18);
  for (; i + 8 <= n; i += 8) h = Rotl(h ^ (Word(p + i) * k2), 27) * k1 + 0x52DCE729ull;
  if (i < n) {
    uint8_t tail[8] = {};
    std::memcpy(tail, p + i, n - i);
    h = Rotl(h ^ (Word(tail) * k2), 27) * k1 + 0x52DCE729ull;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

uint64_t RecordChecksum(uint32_t magic, const uint8_t* p, size_t n) {
  return magic == kOldRecordMagic ? OldChecksum(p, n) : Checksum(p, n);
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void PutText(std::vector<uint8_t>& out, const std::string& s) {
  uint16_t n = uint16_t(std::min<size_t>(s.size(), 4096));
  PutU16(out, n);
  out.insert(out.end(), s.begin(), s.begin() + n);
}

uint64_t ReadU(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

int OpenRetrying(const char* name, int flags, mode_t mode = 0) {
  // Never through a symbolic link, and never waiting on a special file.
  flags |= O_NOFOLLOW | O_NONBLOCK;
  for (;;) {
    int fd = ::open(name, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool SetJournalLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// True when another open file description holds a lock on the journal.
bool JournalHeldElsewhere(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // unknown: assume alive
  return fl.l_type != F_UNLCK;
}

void SyncFolder(const std::string& folder) {
  int fd = OpenRetrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  FaultFlush(fd);
  ::close(fd);
}

// Retires a journal in place: its first record no longer checks, so nothing
// after it is read. The file keeps its length, so that the next unit's
// records and their flush change no file metadata.
bool Invalidate(int fd) {
  const uint8_t zero[4] = {0, 0, 0, 0};
  return FaultWrite(fd, 0, zero, 4) == 4;
}

// Whether a journal starts with a record at all (one small read).
bool MayHoldRecords(int fd) {
  uint8_t head[4];
  if (ReadOSFileAt(fd, 0, head, 4) != 4) return false;
  const uint32_t magic = uint32_t(ReadU(head, 4));
  return magic == kRecordMagic || magic == kOldRecordMagic;
}

uint64_t NewNonce() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t base = [] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd() ^ uint64_t(::getpid());
  }();
  uint64_t n = base + 0x9E3779B97F4A7C15ull * (++counter);
  return n == 0 ? 1 : n;
}

}  // namespace

// ---------------------------------------------------------------------------
// this process's own journals

namespace {

class LiveJournals;

// The process id, kept current across a fork without a system call per look,
// and the list of the process's own journals. A forked child starts a list
// of its own: what it inherited are its parent's files, and a lock some
// thread of the parent held at the fork would never be let go in the child.
std::atomic<pid_t> current_pid{0};
std::atomic<LiveJournals*> live_list{nullptr};

void WatchForks();

pid_t CurrentPid() {
  WatchForks();
  return current_pid.load(std::memory_order_relaxed);
}

}  // namespace

namespace {

// How many journals of this process note each table now, counted by a hash
// of the table's name as the folder compares names: a table whose count is
// 0 has no records in any of them, which a session's check of a table lock
// can tell without asking each journal of the process in turn (a server has
// one per session, and each asks at every lock).
constexpr size_t kNotedTableCounts = 256;
std::atomic<int32_t> noted_table_counts[kNotedTableCounts];
// Moves whenever a journal of the process stops answering for its file: a
// check that counted on the process's answers asks again.
std::atomic<uint64_t> journals_left{0};

std::atomic<int32_t>& NotedTableCount(std::string_view table) {
  const uint8_t* upper = UpperCaseTable(0);
  uint32_t h = 2166136261u;
  for (char c : TrimBlanks(table)) h = (h ^ upper[uint8_t(c)]) * 16777619u;
  return noted_table_counts[h % kNotedTableCounts];
}

}  // namespace

// One of this process's journal files, as the process knows it. Every check
// of a table lock asks each journal of the folder whether it holds records
// for the table, and a server has a journal per session: reading the first
// bytes of each, under the lock just taken, made every lock cost a system
// call per session. The sessions of the process ask this instead. The writer
// notes a table before the first record that names it goes to the file and
// forgets its tables only once the file is retired, so what it says is never
// less than what the file holds. A file the process gives up (its records
// left for whoever looks next), and every file seen from a forked child, is
// read like any other writer's.
class LiveJournal {
 public:
  enum class Holds { kUnknown, kNo, kYes };
  LiveJournal(dev_t dev, ino_t ino) : dev_(dev), ino_(ino), owner_(CurrentPid()) {}
  dev_t Dev() const { return dev_; }
  ino_t Ino() const { return ino_; }
  // The owner is looked at first: a forked child never takes the lock.
  bool Ours() {
    if (owner_ != CurrentPid()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
  }
  // Whether the file may hold records of `table` (of any table when null).
  Holds HoldsRecordsOf(const std::string* table) {
    if (owner_ != CurrentPid()) return Holds::kUnknown;
    // Asked by every session at every table lock: a file that holds nothing
    // answers without its section, which each asker would otherwise take in
    // turn on every journal of the process.
    if (clear_.load(std::memory_order_acquire)) return Holds::kNo;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return Holds::kUnknown;
    if (tables_.empty()) return Holds::kNo;
    if (table == nullptr) return Holds::kYes;
    for (const std::string& t : tables_)
      if (SameTableName(t, *table)) return Holds::kYes;
    return Holds::kNo;
  }
  void Note(const std::string& table) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& t : tables_)
      if (SameTableName(t, table)) return;
    NotedTableCount(table).fetch_add(1, std::memory_order_acq_rel);
    tables_.push_back(table);
    clear_.store(false, std::memory_order_release);
  }
  void Retired() {
    std::lock_guard<std::mutex> lock(mutex_);
    Unnote();
    clear_.store(active_, std::memory_order_release);
  }
  // The file is no longer this process's to answer for.
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_) journals_left.fetch_add(1, std::memory_order_acq_rel);
    active_ = false;
    clear_.store(false, std::memory_order_release);
    Unnote();
  }
  ~LiveJournal() { Unnote(); }

 private:
  const dev_t dev_;
  const ino_t ino_;
  // Under the section (or at the end): the tables leave the counts.
  void Unnote() {
    for (const std::string& t : tables_) NotedTableCount(t).fetch_sub(1, std::memory_order_acq_rel);
    tables_.clear();
  }

  const pid_t owner_;
  std::mutex mutex_;
  bool active_ = true;
  std::vector<std::string> tables_;
  // active_ with no table noted, written under the section.
  std::atomic<bool> clear_{true};
};

namespace {

class LiveJournals {
 public:
  std::shared_ptr<LiveJournal> Add(dev_t dev, ino_t ino) {
    auto live = std::make_shared<LiveJournal>(dev, ino);
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(items_, [](const std::weak_ptr<LiveJournal>& w) { return w.expired(); });
    items_.push_back(live);
    return live;
  }
  std::shared_ptr<LiveJournal> Find(dev_t dev, ino_t ino) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::weak_ptr<LiveJournal>& w : items_) {
      std::shared_ptr<LiveJournal> live = w.lock();
      if (live && live->Dev() == dev && live->Ino() == ino && live->Ours()) return live;
    }
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<LiveJournal>> items_;
};

void WatchForks() {
  static const bool watched = [] {
    current_pid.store(::getpid());
    live_list.store(new LiveJournals);  // outlives every journal at exit
    ::pthread_atfork(nullptr, nullptr, [] {
      current_pid.store(::getpid());
      live_list.store(new LiveJournals);
    });
    return true;
  }();
  (void)watched;
}

LiveJournals& live_journals() {
  WatchForks();
  return *live_list.load();
}

void LeaveLive(std::shared_ptr<LiveJournal>& live) {
  if (live) live->Leave();
  live.reset();
}

}  // namespace

std::string JournalNamePrefix(const std::string& lock_file_name) { return lock_file_name + "-journal-"; }
std::string RefusedJournalPrefix(const std::string& lock_file_name) { return lock_file_name + "-refused-"; }

// ---------------------------------------------------------------------------
// reading and applying

JournalContents ReadJournal(int fd) {
  JournalContents out;
  int64_t size = GetOSFileSize(fd);
  if (size <= 0) return out;
  int64_t pos = 0;
  uint64_t nonce = 0;
  std::vector<uint8_t> record;
  while (pos + int64_t(kRecordHead + kRecordTail) <= size) {
    uint8_t head[kRecordHead];
    if (ReadOSFileAt(fd, pos, head, int32_t(kRecordHead)) != int32_t(kRecordHead)) break;
    uint32_t magic = uint32_t(ReadU(head, 4));
    uint32_t type = uint32_t(ReadU(head + 4, 4));
    uint32_t length = uint32_t(ReadU(head + 8, 4));
    uint64_t record_nonce = ReadU(head + 12, 8);
    if ((magic != kRecordMagic && magic != kOldRecordMagic) || length > kMaxPayload) break;
    if (nonce != 0 && record_nonce != nonce) break;
    const int64_t total = int64_t(kRecordHead) + length + int64_t(kRecordTail);
    if (pos + total > size) break;
    record.resize(size_t(total));
    if (ReadOSFileAt(fd, pos, record.data(), int32_t(total)) != int32_t(total)) break;
    if (RecordChecksum(magic, record.data(), size_t(total) - kRecordTail) !=
        ReadU(record.data() + total - kRecordTail, 8))
      break;
    nonce = record_nonce;
    const uint8_t* p = record.data() + kRecordHead;
    const uint8_t* end = p + length;
    if (type == kFileRecord) {
      if (end - p < 4 + 8 + 2) break;
      uint32_t index = uint32_t(ReadU(p, 4));
      if (index != out.files.size()) break;
      JournalContents::File f;
      f.old_size = int64_t(ReadU(p + 4, 8));
      p += 12;
      uint16_t n = uint16_t(ReadU(p, 2));
      p += 2;
      if (end - p < n + 2) break;
      f.name.assign(reinterpret_cast<const char*>(p), n);
      p += n;
      uint16_t t = uint16_t(ReadU(p, 2));
      p += 2;
      if (end - p < t) break;
      f.table.assign(reinterpret_cast<const char*>(p), t);
      out.files.push_back(std::move(f));
    } else if (type == kRegionRecord) {
      if (end - p < 4 + 8 + 4) break;
      JournalContents::Region r;
      r.file = uint32_t(ReadU(p, 4));
      r.offset = int64_t(ReadU(p + 4, 8));
      uint32_t n = uint32_t(ReadU(p + 12, 4));
      p += 16;
      if (r.file >= out.files.size() || uint64_t(end - p) != n || r.offset < 0) break;
      r.bytes.assign(p, end);
      out.regions.push_back(std::move(r));
    } else if (type == kSwapRecord) {
      if (end - p < 1) break;
      JournalContents::Swap step;
      step.kind = *p++;
      if (step.kind < JournalContents::Swap::kRename || step.kind > JournalContents::Swap::kRemove) break;
      bool whole = true;
      for (std::string* text : {&step.from, &step.to, &step.guard, &step.table}) {
        if (end - p < 2) {
          whole = false;
          break;
        }
        const uint16_t n = uint16_t(ReadU(p, 2));
        p += 2;
        if (end - p < n) {
          whole = false;
          break;
        }
        text->assign(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      if (!whole || step.from.empty()) break;
      out.swaps.push_back(std::move(step));
    } else if (type == kSwapEndRecord) {
      out.swaps_complete = true;
    } else {
      break;
    }
    pos += total;
  }
  return out;
}

namespace {

// The last part of a path.
std::string LastPart(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A name that can only mean a file of the folder itself.
bool IsPlainName(const std::string& name, const FolderFileSettings& files) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return false;
  if (name == files.lock_file_name) return false;
  for (const std::string& prefix :
       {JournalNamePrefix(files.lock_file_name), RefusedJournalPrefix(files.lock_file_name)})
    if (name.compare(0, prefix.size(), prefix) == 0) return false;
  return true;
}

// One of the three files of `table`.
bool IsTableFile(const std::string& name, const std::string& table, const FolderFileSettings& files) {
  if (TrimText(table).empty()) return false;
  const std::string lower = LowerCaseText(0, name);
  for (const std::string* ext : {&files.data_ext, &files.index_ext, &files.blob_ext})
    if (lower == TableFileName(TrimText(table), files.data_ext, *ext)) return true;
  return false;
}

}  // namespace

bool PlainJournalNames(JournalContents& contents, const FolderFileSettings& files, std::string* refused) {
  auto refuse = [&](const std::string& name) {
    if (refused) *refused = name;
    return false;
  };
  for (JournalContents::File& f : contents.files) {
    const std::string plain = LastPart(f.name);
    if (!IsPlainName(plain, files) || !IsTableFile(plain, f.table, files)) return refuse(f.name);
    f.name = plain;
  }
  for (JournalContents::Swap& step : contents.swaps) {
    for (std::string* name : {&step.from, &step.to, &step.guard}) {
      if (name->empty() && name != &step.from) continue;
      const std::string plain = LastPart(*name);
      if (!IsPlainName(plain, files)) return refuse(*name);
      *name = plain;
    }
  }
  return true;
}

bool JournalContents::Touches(const std::string& table) const {
  for (const File& f : files)
    if (SameTableName(f.table, table)) return true;
  for (const Swap& s : swaps)
    if (SameTableName(s.table, table)) return true;
  return false;
}

std::vector<std::string> JournalContents::Tables() const {
  std::vector<std::string> tables;
  auto add = [&](const std::string& t) {
    for (const std::string& s : tables)
      if (SameTableName(s, t)) return;
    tables.push_back(t);
  };
  for (const File& f : files) add(f.table);
  for (const Swap& s : swaps) add(s.table);
  return tables;
}

namespace {

bool PathExists(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

// Flushes a folder's entries; false (errno set) when the flush failed.
bool FlushFolder(const std::string& folder) {
  int fd = OpenRetrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool ok = FaultFlush(fd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace

bool ApplySwaps(const std::string& folder, const std::vector<JournalContents::Swap>& steps) {
  using Swap = JournalContents::Swap;
  bool moved = false;
  for (const Swap& plain : steps) {
    const std::string from = folder + plain.from;
    const std::string to = folder + plain.to;
    if (!plain.guard.empty() && !PathExists(folder + plain.guard)) continue;  // done before
    if (!PathExists(from)) continue;
    moved = true;
    if (plain.kind == Swap::kRename) {
      if (FaultRename(from.c_str(), to.c_str()) != 0) return false;
    } else if (plain.kind == Swap::kKeep) {
      if (FaultUnlink(to.c_str()) != 0 && errno != ENOENT) return false;
      if (FaultLink(from.c_str(), to.c_str()) != 0) {
        // A file system without hard links: the old file moves to its backup
        // name, and its name stays empty until the step after puts the new
        // one there (a reader of that moment finds the journal first).
        if (errno != EPERM && errno != ENOTSUP && errno != EXDEV) return false;
        if (FaultRename(from.c_str(), to.c_str()) != 0) return false;
      }
    } else {
      if (FaultUnlink(from.c_str()) != 0 && errno != ENOENT) return false;
    }
  }
  return !moved || FlushFolder(folder);
}

bool ApplyJournal(const std::string& folder, const JournalContents& contents) {
  bool ok = true;
  int first_errno = 0;
  auto fail = [&] {
    if (ok) first_errno = errno;
    ok = false;
  };
  std::vector<int> fds(contents.files.size(), -1);
  for (size_t i = 0; i < contents.files.size(); ++i) {
    fds[i] = OpenRetrying((folder + contents.files[i].name).c_str(), O_RDWR);
    // A file that is gone was removed by maintenance after the journal was
    // written; there is nothing of it to put back.
    if (fds[i] < 0 && errno != ENOENT) fail();
    struct stat st {};
    if (fds[i] >= 0 && (::fstat(fds[i], &st) != 0 || !S_ISREG(st.st_mode))) {
      errno = EINVAL;  // a table file's name on something else
      fail();
      ::close(fds[i]);
      fds[i] = -1;
    }
  }
  // Newest first: a region recorded twice ends with its oldest bytes.
  for (auto it = contents.regions.rbegin(); it != contents.regions.rend(); ++it) {
    int fd = fds[it->file];
    if (fd < 0) continue;
    if (FaultWrite(fd, it->offset, it->bytes.data(), int32_t(it->bytes.size())) != int32_t(it->bytes.size())) fail();
  }
  for (size_t i = 0; i < contents.files.size(); ++i) {
    if (fds[i] < 0) continue;
    if (GetOSFileSize(fds[i]) != contents.files[i].old_size && !FaultTruncate(fds[i], contents.files[i].old_size))
      fail();
    if (!FaultFlush(fds[i])) fail();
    ::close(fds[i]);
  }
  // A swap goes forward once all its steps were recorded; before that none of
  // them was carried out.
  if (ok && contents.swaps_complete && !ApplySwaps(folder, contents.swaps)) fail();
  if (!ok) errno = first_errno;
  return ok;
}

// ---------------------------------------------------------------------------
// the writer's journal

namespace {

// Retired journal files of this process that wait for the next journal of
// their folder, each still locked through its own descriptor: to every
// other reader it is a living writer's journal with nothing in it.
struct RetiredJournal {
  std::string folder;
  std::string prefix;
  std::string name;
  int fd = -1;
  mode_t mode = 0;
  pid_t owner = 0;  // a forked child does not share its parent's files
  std::shared_ptr<LiveJournal> live;
};

constexpr size_t kMostRetiredPerFolder = 8;

class RetiredJournals {
 public:
  ~RetiredJournals() {
    closed_.store(true);
    Release();
  }
  // Takes `j`; false when it is not wanted (the caller removes the file).
  bool Offer(RetiredJournal j) {
    if (closed_.load()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    size_t same_folder = 0;
    for (const RetiredJournal& r : items_) same_folder += r.folder == j.folder && r.prefix == j.prefix;
    if (same_folder >= kMostRetiredPerFolder) return false;
    items_.push_back(std::move(j));
    return true;
  }
  bool Take(const std::string& folder, const std::string& prefix, RetiredJournal& out) {
    if (closed_.load()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const pid_t self = ::getpid();
    for (size_t i = items_.size(); i-- > 0;) {
      if (items_[i].owner != self) {
        // Inherited through a fork: the parent's file, not ours to use or remove.
        items_[i].live.reset();
        ::close(items_[i].fd);
        items_.erase(items_.begin() + ptrdiff_t(i));
        continue;
      }
      if (items_[i].folder != folder || items_[i].prefix != prefix) continue;
      out = std::move(items_[i]);
      items_.erase(items_.begin() + ptrdiff_t(i));
      return true;
    }
    return false;
  }
  void Release() {
    std::vector<RetiredJournal> items;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items.swap(items_);
    }
    const pid_t self = ::getpid();
    // The name goes before the lock, as with any retired journal.
    for (RetiredJournal& r : items) {
      if (r.owner == self) {
        LeaveLive(r.live);
        ::unlink(r.name.c_str());
      }
      ::close(r.fd);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<RetiredJournal> items_;
  std::atomic<bool> closed_{false};
};

// Constant-initialised, so it outlives every object destroyed at exit that
// may still hand it a journal; once it is gone, journals remove their files.
constinit RetiredJournals retired_journals;

}  // namespace

void TCommitJournal::ReleaseRetiredFiles() { retired_journals.Release(); }

TCommitJournal::TCommitJournal(std::string folder_path, std::string lock_file_name, FolderFileSettings files)
    : folder_(std::move(folder_path)), prefix_(JournalNamePrefix(lock_file_name)), files_(std::move(files)) {
  files_.lock_file_name = lock_file_name;
}

TCommitJournal::~TCommitJournal() {
  if (unit_started_) AbortUnit();
  DropJournalMap();
  CloseTouched();
  for (const KeptFile& k : kept_) ::close(k.fd);
  kept_.clear();
  // A journal taken again counts its name as on the disk.
  if (fd_ >= 0 && reusable_ && !unit_started_ && name_unsynced_) {
    SyncFolder(folder_);
    name_unsynced_ = false;
  }
  if (fd_ >= 0 && reusable_ && !unit_started_ &&
      retired_journals.Offer({folder_, prefix_, name_, fd_, mode_, ::getpid(), live_})) {
    fd_ = -1;
    return;
  }
  if (fd_ >= 0) {
    // Retired: nothing in it. The name goes first, then the lock with the
    // descriptor, so nobody meets an unlocked journal of a living writer.
    LeaveLive(live_);
    ::unlink(name_.c_str());
    ::close(fd_);
    fd_ = -1;
  }
}

void TCommitJournal::RaiseJournalError(const std::string& table) const {
  SaveOSError();
  RaiseError(KVDB_WRITEERR, {.table = table.empty() ? name_ : table, .database = folder_});
}

void TCommitJournal::EnsureFile() {
  if (fd_ >= 0) return;
  if (reusable_) {
    RetiredJournal r;
    while (retired_journals.Take(folder_, prefix_, r)) {
      // Still the file under its name (its lock kept every other process
      // from removing it): its name is on the disk already.
      struct stat by_fd {
      }, by_name{};
      if (::fstat(r.fd, &by_fd) == 0 && ::lstat(r.name.c_str(), &by_name) == 0 && by_fd.st_ino == by_name.st_ino &&
          by_fd.st_dev == by_name.st_dev) {
        fd_ = r.fd;
        name_ = std::move(r.name);
        mode_ = r.mode;
        live_ = r.live ? std::move(r.live) : live_journals().Add(by_fd.st_dev, by_fd.st_ino);
        return;
      }
      LeaveLive(r.live);
      ::close(r.fd);
    }
  }
  for (int attempt = 0; attempt < 1000; ++attempt) {
    static std::atomic<uint32_t> sequence{0};
    std::string name = folder_ + prefix_ + std::to_string(::getpid()) + "-" + std::to_string(++sequence);
    // Nobody else's until the first unit gives it its tables' permissions.
    int fd = OpenRetrying(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      RaiseJournalError(std::string());
    }
    // Locked, and still under its name: between the create and the lock a
    // reader may have taken it for a dead writer's empty journal and removed
    // it (which it only does holding the lock).
    struct stat by_fd {
    }, by_name{};
    if (!SetJournalLock(fd, F_WRLCK) || ::fstat(fd, &by_fd) != 0 || ::lstat(name.c_str(), &by_name) != 0 ||
        by_fd.st_ino != by_name.st_ino || by_fd.st_dev != by_name.st_dev) {
      ::close(fd);
      continue;
    }
    fd_ = fd;
    name_ = name;
    mode_ = by_fd.st_mode & 07777;
    live_ = live_journals().Add(by_fd.st_dev, by_fd.st_ino);
    // The new name must survive a power cut with the records written later:
    // the folder is flushed at the journal's first flush, before any table
    // file is written (see Sync).
    name_unsynced_ = true;
    return;
  }
  errno = EEXIST;
  RaiseJournalError(std::string());
}

void TCommitJournal::BeginUnit(bool durable) {
  if (depth_ == 0) durable_ = false;
  durable_ = durable_ || durable;
  ++depth_;
}

bool TCommitJournal::UnitCovers(const std::string& table) const {
  for (const Touched& t : touched_)
    if (SameTableName(t.table, table)) return true;
  return false;
}

std::vector<std::string> TCommitJournal::TouchedTables() const {
  std::vector<std::string> tables;
  for (const Touched& t : touched_) {
    bool seen = false;
    for (const std::string& s : tables) seen = seen || SameTableName(s, t.table);
    if (!seen) tables.push_back(t.table);
  }
  return tables;
}

void TCommitJournal::StartUnitRecords() {
  if (unit_started_) return;
  EnsureFile();
  nonce_ = NewNonce();
  end_ = 0;
  unit_started_ = true;
}

void TCommitJournal::AppendRecord(uint32_t type, const std::vector<uint8_t>& payload, Buffer& out) {
  const size_t start = out.size();
  out.resize(start + kRecordHead + payload.size() + kRecordTail);
  uint8_t* p = out.data() + start;
  kvdb::PutU32(p, kRecordMagic);
  kvdb::PutU32(p + 4, type);
  kvdb::PutU32(p + 8, uint32_t(payload.size()));
  kvdb::PutU64(p + 12, nonce_);
  if (!payload.empty()) std::memcpy(p + kRecordHead, payload.data(), payload.size());
  kvdb::PutU64(p + kRecordHead + payload.size(), Checksum(p, kRecordHead + payload.size()));
}

void TCommitJournal::WriteOut(const Buffer& bytes, bool defer_flush) {
  // Records held back by a flush's cover go first, in their place.
  if (out_held_ && &bytes != &out_) WriteHeld();
  if (!bytes.empty()) {
    if (PutJournal(end_, bytes.data(), int32_t(bytes.size())) != int32_t(bytes.size()))
      RaiseJournalError(std::string());
    end_ += int64_t(bytes.size());
    unsynced_ = true;
  }
  if (!defer_flush) Sync();
}

namespace {
// The head of a journal file that a writer maps: a single change's records
// fit in it, and the file keeps its length from one unit to the next.
constexpr int64_t kJournalMapBytes = int64_t(64) << 10;
}  // namespace

int32_t TCommitJournal::PutJournal(int64_t offset, const void* bytes, int32_t count) {
  // A write through the mapping costs no system call; while a fault plan
  // counts the writes or the process flushes its files, every write is a
  // system write (see MappedWritesPay).
  if (count > 0 && offset >= 0 && offset + count <= kJournalMapBytes && fd_ >= 0 && MappedWritesPay()) {
    if (known_length_ < 0) {
      struct stat st {};
      if (::fstat(fd_, &st) == 0) known_length_ = int64_t(st.st_size);
    }
    if (offset + count <= known_length_) {
      if (head_map_ == nullptr && !head_map_failed_) {
        void* p = ::mmap(nullptr, size_t(kJournalMapBytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED) {
          head_map_failed_ = true;
        } else {
          head_map_ = static_cast<uint8_t*>(p);
        }
      }
      if (head_map_ != nullptr) {
        std::memcpy(head_map_ + offset, bytes, size_t(count));
        return count;
      }
    }
  }
  const int32_t put = FaultWrite(fd_, offset, bytes, count);
  if (put > 0 && known_length_ >= 0) known_length_ = std::max(known_length_, offset + put);
  return put;
}

bool TCommitJournal::InvalidateJournal() {
  const uint8_t zero[4] = {0, 0, 0, 0};
  return PutJournal(0, zero, 4) == 4;
}

bool TCommitJournal::RevalidateJournal() {
  const int saved = errno;
  uint8_t magic[4];
  kvdb::PutU32(magic, kRecordMagic);
  const bool ok = PutJournal(0, magic, 4) == 4;
  errno = saved;
  return ok;
}

void TCommitJournal::DropJournalMap() {
  if (head_map_ != nullptr) ::munmap(head_map_, size_t(kJournalMapBytes));
  head_map_ = nullptr;
  head_map_failed_ = false;
  known_length_ = -1;
}

void TCommitJournal::WriteHeld() {
  if (!out_held_) return;
  out_held_ = false;
  WriteOut(out_, true);
  out_.clear();
}

void TCommitJournal::Sync() {
  WriteHeld();
  if (fd_ < 0) return;
  if (name_unsynced_) {
    if (durable_ && unsynced_) {
      // The name and the first records go to the disk side by side: each
      // flush waits for the disk, and neither needs the other done first.
      // Both are done before any table file is written.
      const int folder = OpenRetrying(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY);
      if (folder >= 0) {
        const int fds[2] = {fd_, folder};
        const int failed = FaultFlushAll(fds, 2);
        ::close(folder);
        ++flushes_;
        if (failed == 0) RaiseJournalError(std::string());
        name_unsynced_ = false;
        unsynced_ = false;
        return;
      }
    }
    SyncFolder(folder_);
    name_unsynced_ = false;
  }
  if (!unsynced_) return;
  if (durable_) {
    ++flushes_;
    if (!FaultFlush(fd_)) RaiseJournalError(std::string());
  }
  unsynced_ = false;
}

TCommitJournal::Touched& TCommitJournal::Touch(const std::string& file_name, const std::string& table) {
  for (Touched& t : touched_)
    if (t.name == file_name) return t;
  Touched t;
  t.name = file_name;
  t.table = table;
  // The descriptor an earlier unit opened serves while the name still leads
  // to the same file: a file replaced under its name since is opened anew.
  struct stat st {};
  KeptFile* kept = nullptr;
  for (KeptFile& k : kept_)
    if (k.name == file_name) kept = &k;
  if (kept && !(::lstat(file_name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == kept->dev &&
                st.st_ino == kept->ino)) {
    ::close(kept->fd);
    kept_.erase(kept_.begin() + (kept - kept_.data()));
    kept = nullptr;
  }
  if (kept) {
    t.fd = kept->fd;
    t.plain = kept->plain;
  } else {
    t.plain = PlainName(file_name, table);
    t.fd = OpenRetrying(file_name.c_str(), O_RDWR);
    if (t.fd < 0) RaiseJournalError(table);
    if (::fstat(t.fd, &st) != 0) {
      ::close(t.fd);
      RaiseJournalError(table);
    }
    kept_.push_back({file_name, t.plain, t.fd, st.st_dev, st.st_ino});
  }
  t.old_size = int64_t(st.st_size);
  t.mode = st.st_mode & 07777;
  t.dev = st.st_dev;
  t.ino = st.st_ino;
  // Before any record of the file goes out.
  if (live_) live_->Note(table);
  touched_.push_back(std::move(t));
  return touched_.back();
}

std::string TCommitJournal::PlainName(const std::string& file_name, const std::string& table) const {
  const std::string plain = LastPart(file_name);
  if (file_name.size() != folder_.size() + plain.size() || file_name.compare(0, folder_.size(), folder_) != 0 ||
      !IsPlainName(plain, files_)) {
    errno = EINVAL;
    RaiseJournalError(table);
  }
  return plain;
}

void TCommitJournal::TakeMode(mode_t mode, bool first_of_unit, const std::string& table) {
  // The writer itself must always be able to read and write it back.
  mode = (mode & 0666) | 0600;
  unit_mode_ = first_of_unit ? mode : (unit_mode_ & mode);
  if (unit_mode_ == mode_) return;
  // What earlier units left past this one's records must not become
  // readable to more users than before: the file starts empty.
  if (first_of_unit && (unit_mode_ & ~mode_) != 0) {
    known_length_ = -1;
    if (::ftruncate(fd_, 0) != 0) RaiseJournalError(table);
  }
  if (::fchmod(fd_, unit_mode_) != 0) RaiseJournalError(table);
  mode_ = unit_mode_;
}

void TCommitJournal::Cover(const std::string& file_name, const std::string& table, int64_t offset, int64_t length) {
  CoverRegions(file_name, table, {{offset, length}});
}

namespace {
// The records a cover holds in memory go out once they reach this much: with
// one piece of old bytes on top they stay below a huge page, so a large
// commit's journal costs little more memory than a small one's.
constexpr size_t kJournalWriteChunk = size_t(256) << 10;
// Buffers up to this size stay with the journal between units.
constexpr size_t kKeptBuffer = size_t(256) << 10;
// Pieces of old bytes at most this far apart are read in one system read.
constexpr int64_t kCoverReadGap = 2 << 10;
// A cover of at most this many old bytes may map its file's blocks to read them.
constexpr int64_t kSmallCoverBytes = 64 << 10;
// What a unit keeps of the stretches it read, for the flush that follows
// (what it cannot keep, the flush reads again).
constexpr size_t kHeldImageBytes = size_t(512) << 10;
}  // namespace

namespace {

// Reads from `offset` into the areas `iov` names, one after the other in the
// file; false (errno set) on a failure or when the file ends first.
bool ReadScattered(int fd, int64_t offset, struct iovec* iov, size_t count) {
  while (count > 0 && iov->iov_len == 0) ++iov, --count;
  while (count > 0) {
    const ssize_t got = ::preadv(fd, iov, int(std::min<size_t>(count, IOV_MAX)), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = EIO;
      return false;
    }
    offset += got;
    size_t left = size_t(got);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov, --count;
    }
    if (left > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
    while (count > 0 && iov->iov_len == 0) ++iov, --count;
  }
  return true;
}

}  // namespace

bool TCommitJournal::AppendRegionRecords(Touched& t, TEngineFile* writer, uint32_t index,
                                         const std::pair<int64_t, int64_t>* pieces, size_t count, bool keep_stretch,
                                         bool may_map, Buffer& out) {
  // Old bytes the writer's mapping holds are the file's bytes now (the unit
  // holds the table's write lock, and the mapping shares the system's cache
  // of the file): copied from there, they cost no system read.
  const bool mapped = writer != nullptr && writer->IsFile(t.dev, t.ino);
  auto mapped_at = [&](int64_t from, size_t length) -> const uint8_t* {
    return mapped && length <= UINT32_MAX ? writer->CurrentBytes(from, uint32_t(length), may_map) : nullptr;
  };
  const size_t start = out.size();
  size_t total = 0;
  size_t widest_gap = 0;
  for (size_t k = 0; k < count; ++k) {
    total += kRecordHead + 16 + size_t(pieces[k].second - pieces[k].first) + kRecordTail;
    if (k + 1 < count) widest_gap = std::max(widest_gap, size_t(pieces[k + 1].first - pieces[k].second));
  }
  const int64_t stretch_from = pieces[0].first;
  const size_t stretch = size_t(pieces[count - 1].second - stretch_from);
  // A stretch with bytes between its pieces is what a flush reads again to
  // write it whole: it is kept while the budget lasts. The first that does
  // not fit ends the keeping for its file, so that what is kept is the
  // file's first stretches, which its flush spends first.
  const bool keepable = keep_stretch && widest_gap > 0;
  if (keepable && stretch > area_room_) t.kept_all = true;
  const bool keep = keepable && !t.kept_all;
  out.resize(start + total);
  // Sized before any area points into it.
  if (!keep && gap_.size() < widest_gap) gap_.resize(widest_gap);
  // The record heads first, then one read puts every piece's old bytes in
  // place behind its head (or the stretch into its image, the pieces copied
  // from there), then the checksums.
  std::vector<struct iovec>& iov = iov_;
  iov.clear();
  uint8_t* p = out.data() + start;
  for (size_t k = 0; k < count; ++k) {
    const uint32_t length = uint32_t(pieces[k].second - pieces[k].first);
    kvdb::PutU32(p, kRecordMagic);
    kvdb::PutU32(p + 4, kRegionRecord);
    kvdb::PutU32(p + 8, 16 + length);
    kvdb::PutU64(p + 12, nonce_);
    kvdb::PutU32(p + 20, index);
    kvdb::PutU64(p + 24, uint64_t(pieces[k].first));
    kvdb::PutU32(p + 32, length);
    if (!keep) {
      iov.push_back({p + 36, length});
      if (k + 1 < count && pieces[k + 1].first > pieces[k].second)
        iov.push_back({gap_.data(), size_t(pieces[k + 1].first - pieces[k].second)});
    }
    p += kRecordHead + 16 + length + kRecordTail;
  }
  if (keep) {
    Image image;
    image.from = stretch_from;
    image.bytes = area_free_;
    image.size = stretch;
    struct iovec whole = {image.bytes, stretch};
    if (const uint8_t* m = mapped_at(stretch_from, stretch)) {
      std::memcpy(image.bytes, m, stretch);
    } else if (++old_byte_reads_, !ReadScattered(t.fd, stretch_from, &whole, 1)) {
      out.resize(start);
      return false;
    }
    p = out.data() + start;
    for (size_t k = 0; k < count; ++k) {
      const size_t length = size_t(pieces[k].second - pieces[k].first);
      std::memcpy(p + 36, image.bytes + (pieces[k].first - stretch_from), length);
      p += kRecordHead + 16 + length + kRecordTail;
    }
    held_bytes_ += stretch;
    area_free_ += stretch;
    area_room_ -= stretch;
    t.images.push_back(std::move(image));
  } else if (const uint8_t* m = mapped_at(pieces[0].first, size_t(pieces[count - 1].second - pieces[0].first))) {
    p = out.data() + start;
    for (size_t k = 0; k < count; ++k) {
      const size_t length = size_t(pieces[k].second - pieces[k].first);
      std::memcpy(p + 36, m + (pieces[k].first - pieces[0].first), length);
      p += kRecordHead + 16 + length + kRecordTail;
    }
  } else if (++old_byte_reads_, !ReadScattered(t.fd, pieces[0].first, iov.data(), iov.size())) {
    out.resize(start);
    return false;
  }
  p = out.data() + start;
  for (size_t k = 0; k < count; ++k) {
    const size_t body = kRecordHead + 16 + size_t(pieces[k].second - pieces[k].first);
    kvdb::PutU64(p + body, Checksum(p, body));
    p += body + kRecordTail;
  }
  return true;
}

int64_t TCommitJournal::Image::ValidEnd(int64_t at) const {
  const int64_t to = from + int64_t(size);
  if (at < from || at >= to) return at;
  int64_t end = to;
  for (auto [w_from, w_to] : written) {
    if (w_from <= at && at < w_to) return at;
    if (w_from > at) end = std::min(end, w_from);
  }
  return end;
}

bool TCommitJournal::Image::Spent() {
  if (spent) return true;
  const int64_t to = from + int64_t(size);
  for (int64_t at = from; at < to;) {
    int64_t next = at;
    for (auto [w_from, w_to] : written)
      if (w_from <= at && at < w_to) next = std::max(next, w_to);
    if (next == at) return false;
    at = next;
  }
  spent = true;
  return true;
}

TCommitJournal::Touched* TCommitJournal::FindTouched(const std::string& file_name) {
  for (Touched& t : touched_)
    if (t.name == file_name) return &t;
  return nullptr;
}

uint8_t* TCommitJournal::LendOldBytes(const std::string& file_name, int64_t offset, int64_t length) {
  Touched* t = unit_started_ && length > 0 ? FindTouched(file_name) : nullptr;
  if (!t) return nullptr;
  for (Image& image : t->images) {
    if (image.ValidEnd(offset) < offset + length) continue;
    // The caller writes its own bytes in: they are not the file's any more.
    image.written.emplace_back(offset, offset + length);
    return image.bytes + (offset - image.from);
  }
  return nullptr;
}

uint8_t* TCommitJournal::SpareBytes(size_t size) {
  if (!unit_started_) return nullptr;
  if (image_area_.size() >= size) {
    // The first stretch of the area's memory, in address order, that no
    // stretch still needed takes.
    uint8_t* const area = image_area_.data();
    uint8_t* const area_end = area + image_area_.size();
    std::vector<std::pair<uint8_t*, uint8_t*>>& taken = spare_scan_;
    taken.clear();
    for (Touched& t : touched_)
      for (Image& image : t.images)
        if (image.bytes >= area && image.bytes < area_end && !image.Spent())
          taken.emplace_back(image.bytes, image.bytes + image.size);
    std::sort(taken.begin(), taken.end());
    uint8_t* free_from = area;
    for (auto [from, to] : taken) {
      if (size_t(from - free_from) >= size) return free_from;
      free_from = std::max(free_from, to);
    }
    if (size_t(area_end - free_from) >= size) return free_from;
  }
  // Else one block of the unit's takes each run in turn, whichever file it
  // belongs to: made once, as wide as the widest stretch the covers read
  // without keeping it, or the run asked for when that is wider.
  if (spare_area_.size() < size) {
    Buffer().swap(spare_area_);
    spare_area_.resize(std::max(size, spare_need_));
    spare_made_ = std::max(spare_made_, spare_area_.size());
  }
  return spare_area_.data();
}

bool TCommitJournal::CopyOldBytes(const std::string& file_name, int64_t offset, int64_t length, uint8_t* into) {
  Touched* t = unit_started_ && length > 0 ? FindTouched(file_name) : nullptr;
  if (!t || t->images.empty()) return false;
  const int64_t end = offset + length;
  // First only whether the whole range is held, so that nothing is copied
  // for a range the caller reads from the file after all.
  std::vector<std::pair<const Image*, int64_t>> parts;  // image, end of its part
  for (int64_t at = offset; at < end;) {
    const Image* best = nullptr;
    int64_t best_end = at;
    for (const Image& image : t->images) {
      const int64_t e = image.ValidEnd(at);
      if (e > best_end) best = &image, best_end = e;
    }
    if (!best) return false;
    best_end = std::min(best_end, end);
    parts.emplace_back(best, best_end);
    at = best_end;
  }
  int64_t at = offset;
  for (auto [image, part_end] : parts) {
    std::memcpy(into + (at - offset), image->bytes + (at - image->from), size_t(part_end - at));
    at = part_end;
  }
  return true;
}

void TCommitJournal::CoverRegions(const std::string& file_name, const std::string& table,
                                  const std::vector<std::pair<int64_t, int64_t>>& regions,
                                  const JournalCoverOptions& options) {
  if (depth_ == 0) BeginUnit(false);  // a write outside any unit opens one
  StartUnitRecords();
  const bool first_touch = FindTouched(file_name) == nullptr;
  Touched& t = Touch(file_name, table);
  // What an earlier cover of the flush held back is written with this one.
  Buffer& out = out_;
  if (!out_held_) out.clear();
  out_held_ = false;
  if (first_touch) {
    TakeMode(t.mode, touched_.size() == 1, table);
    std::vector<uint8_t> payload;
    PutU32(payload, uint32_t(touched_.size() - 1));
    PutU64(payload, uint64_t(t.old_size));
    PutText(payload, t.plain);
    PutText(payload, t.table);
    AppendRecord(kFileRecord, payload, out);
  }
  const uint32_t index = uint32_t(&t - touched_.data());
  // Every cover precedes a write of its regions: what the kept stretches
  // hold of them is about to be replaced.
  if (!t.images.empty()) {
    for (auto [offset, length] : regions) {
      const int64_t to = length < 0 ? INT64_MAX : offset + length;
      for (Image& image : t.images)
        if (offset < image.from + int64_t(image.size) && to > image.from) image.written.emplace_back(offset, to);
    }
  }

  // Only what existed before the unit has old bytes (what lies past the old
  // end goes with the cut to the old length), and only what this unit has
  // not recorded yet: the regions become disjoint pieces in file order.
  std::vector<std::pair<int64_t, int64_t>> wanted;  // [from, to)
  wanted.reserve(regions.size());
  for (auto [offset, length] : regions) {
    const int64_t from = std::max<int64_t>(0, offset);
    const int64_t to = length < 0 ? t.old_size : std::min(t.old_size, offset + length);
    if (from < to) wanted.emplace_back(from, to);
  }
  // A flush's regions come in file order but for its header.
  if (!std::is_sorted(wanted.begin(), wanted.end())) std::sort(wanted.begin(), wanted.end());
  std::vector<std::pair<int64_t, int64_t>> pieces;
  pieces.reserve(wanted.size());
  int64_t done = 0;  // everything before this is in `pieces` or covered
  for (auto [from, to] : wanted) {
    from = std::max(from, done);
    while (from < to) {
      auto it = t.covered.upper_bound(from);
      if (it != t.covered.begin()) {
        auto prev = std::prev(it);
        if (prev->second > from) {
          from = prev->second;
          continue;
        }
      }
      int64_t piece_end = std::min(to, from + kRegionPiece);
      if (it != t.covered.end() && it->first < piece_end) piece_end = it->first;
      if (!pieces.empty() && pieces.back().second == from && from - pieces.back().first < kRegionPiece)
        pieces.back().second = std::min(piece_end, pieces.back().first + kRegionPiece);
      else
        pieces.emplace_back(from, piece_end);
      from = pieces.back().second;
    }
    done = std::max(done, to);
  }
  int64_t recorded = 0;
  for (auto [from, to] : pieces) recorded += to - from;
  // Room for what goes out before the first write (the rest reuses it).
  // The records held stay below a write chunk and one piece more, whatever
  // an earlier cover of the flush left for this one to write: room taken
  // for that much already is not taken again (the growth would hold the
  // old room and the new at once).
  const int64_t framed = recorded + int64_t(pieces.size() * (kRecordHead + 16 + kRecordTail));
  out.reserve(std::min(out.size() + size_t(framed), std::max(out.size(), kJournalWriteChunk) + size_t(kRegionPiece)));

  // Neighbouring pieces are read together: one read of a stretch (the few
  // bytes between them going to a scratch area) costs less than a read per
  // piece, and each piece lands in its record without a copy.
  const int64_t read_gap = options.keep_stretches ? std::max(kCoverReadGap, options.stretch_gap) : kCoverReadGap;
  auto run_end = [&](size_t i) {
    size_t j = i + 1;
    while (j < pieces.size() && pieces[j].first - pieces[j - 1].second <= read_gap &&
           pieces[j].second - pieces[i].first <= kRegionPiece)
      ++j;
    return j;
  };
  if (options.keep_stretches && held_bytes_ < kHeldImageBytes) {
    // The area for the stretches kept is as large as this cover needs,
    // within the budget: a small unit fills no megabytes it does not use.
    // A file's stretches are kept from its first on, while each fits: the
    // flush writes them first and spends them, and their memory then takes
    // the stretches it reads again (SpareBytes), else one block made once
    // for the widest of those.
    const size_t budget = kHeldImageBytes - held_bytes_;
    size_t need = 0;
    size_t widest_left = 0;  // of the stretches not kept
    bool fits = !t.kept_all;
    for (size_t i = 0, j; i < pieces.size(); i = j) {
      j = run_end(i);
      if (j - i == 1) continue;
      const size_t stretch = size_t(pieces[j - 1].second - pieces[i].first);
      if (fits && need + stretch <= budget) {
        need += stretch;
      } else {
        fits = false;
        widest_left = std::max(widest_left, stretch);
      }
    }
    spare_need_ = std::max(spare_need_, widest_left);
    if (held_bytes_ == 0) {
      if (image_area_.size() < need) {
        Buffer().swap(image_area_);
        image_area_.resize(need);
      }
      area_free_ = image_area_.data();
      area_room_ = image_area_.size();
    } else if (area_room_ < need) {
      // A later file of the unit (the index after the records): the
      // stretches kept so far stay where they are.
      more_areas_.emplace_back().resize(need);
      area_free_ = more_areas_.back().data();
      area_room_ = need;
    }
  }
  // A small cover (a single change's) may map the blocks its old bytes lie
  // in; a large one reads what is not mapped yet, so that a large commit
  // adds no mapped pages to the process.
  int64_t cover_bytes = 0;
  for (auto [from, to] : pieces) cover_bytes += to - from;
  const bool may_map = cover_bytes <= kSmallCoverBytes;
  size_t i = 0;
  while (i < pieces.size()) {
    const size_t j = run_end(i);
    if (!AppendRegionRecords(t, options.writer, index, pieces.data() + i, j - i, options.keep_stretches, may_map, out))
      RaiseJournalError(table);
    // A large unit goes out in pieces: its old bytes never sit in memory
    // whole (the records are appended in order either way).
    if (out.size() >= kJournalWriteChunk) {
      WriteOut(out, true);
      out.clear();
    }
    i = j;
  }

  // Merge into the covered set.
  for (auto [from, to] : pieces) {
    int64_t start = from, end = to;
    auto left = t.covered.upper_bound(start);
    if (left != t.covered.begin() && std::prev(left)->second >= start) {
      --left;
      start = left->first;
    }
    auto right = left;
    while (right != t.covered.end() && right->first <= end) {
      end = std::max(end, right->second);
      ++right;
    }
    t.covered.erase(left, right);
    t.covered.emplace_hint(right, start, end);
  }
  // A flush covers its files one after the other before it writes any of
  // them: their records go out together, in one write, at its Sync or at
  // the first write that follows, whichever comes first.
  if (options.defer_flush && !out.empty() && out.size() < kJournalWriteChunk) {
    out_held_ = true;
    if (gap_.capacity() > kKeptBuffer) Buffer().swap(gap_);
    return;
  }
  WriteOut(out, options.defer_flush);
  // Kept for the next unit while small; a large unit's buffers go.
  for (Buffer* b : {&out_, &gap_}) {
    if (b->capacity() > kKeptBuffer)
      Buffer().swap(*b);
    else
      b->clear();
  }
}

void TCommitJournal::CloseTouched() {
  // The descriptors of the files the recent units touched stay open for the
  // next units, which mostly touch the same files (a session changing two
  // tables in turn would otherwise open and close one's files at every
  // change); the others close.
  ++unit_count_;
  for (KeptFile& k : kept_)
    for (const Touched& t : touched_)
      if (t.fd == k.fd) k.last_unit = unit_count_;
  while (!kept_.empty()) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                   [](const KeptFile& a, const KeptFile& b) { return a.last_unit < b.last_unit; });
    if (kept_.size() <= kMostKeptFiles && unit_count_ - oldest->last_unit < kKeptUnits) break;
    ::close(oldest->fd);
    kept_.erase(oldest);
  }
  touched_.clear();
  held_bytes_ = 0;
  area_free_ = nullptr;
  area_room_ = 0;
  more_areas_.clear();
  // A large unit's areas go with it, as its record buffers do (the area of
  // its kept stretches with them, when it wrote through a block as well).
  if (image_area_.size() + spare_made_ > kKeptBuffer) Buffer().swap(image_area_);
  if (spare_area_.size() > kKeptBuffer) Buffer().swap(spare_area_);
  spare_need_ = 0;
  spare_made_ = 0;
}

void TCommitJournal::FinishUnit() {
  if (depth_ == 0) return;
  // The writes of this level are done: a large block they filled goes
  // before the flush waits for the disk, not after.
  if (spare_area_.size() > kKeptBuffer) Buffer().swap(spare_area_);
  if (depth_ > 1) {
    --depth_;
    return;
  }
  // Records still held back cover no write: nothing was written after them.
  out_held_ = false;
  void (*trim)() = nullptr;
  if (trim_heap_) trim = [] { ::malloc_trim(0); };
  trim_heap_ = false;
  if (unit_started_) {
    if (durable_) {
      std::vector<int> fds;
      fds.reserve(touched_.size());
      for (const Touched& t : touched_) fds.push_back(t.fd);
      // The heap's trim costs the commit nothing while the disk works.
      const int failed = FaultFlushAll(fds.data(), int(fds.size()), trim);
      trim = nullptr;
      flushes_ += failed >= 0 ? uint64_t(failed) + 1 : uint64_t(fds.size());
      if (failed >= 0) RaiseJournalError(touched_[size_t(failed)].table);
    }
    // Retired: the first record is spoiled. A reader that finds no record
    // there has nothing to do.
    if (!InvalidateJournal()) RaiseJournalError(std::string());
    if (durable_) {
      ++flushes_;
      if (!FaultFlush(fd_)) {
        // The retirement may not be on the disk while the tables are, so the
        // commit is not done: its first record goes back, and the rollback
        // that follows the error finds the unit whole.
        if (!RevalidateJournal()) undo_lost_ = true;
        RaiseJournalError(std::string());
      }
    }
    unit_started_ = false;
    unsynced_ = false;
    end_ = 0;
    if (live_) live_->Retired();
    CloseTouched();
  }
  if (trim) trim();
  depth_ = 0;
  durable_ = false;
}

void TCommitJournal::GiveUpFile() {
  // The records stay on disk for whoever looks next; the lock goes with the
  // descriptor, which shows the journal as one without a living writer.
  LeaveLive(live_);
  DropJournalMap();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  name_.clear();
  name_unsynced_ = false;
  gave_up_ = true;
}

std::vector<std::string> TCommitJournal::AbortUnit() {
  std::vector<std::string> tables = TouchedTables();
  if (trim_heap_) ::malloc_trim(0);
  trim_heap_ = false;
  // Held-back records cover nothing written yet: their files are as they were.
  out_held_ = false;
  if (unit_started_) {
    bool ok = ApplyJournal(folder_, ReadJournal(fd_));
    if (ok) ok = InvalidateJournal() && FaultFlush(fd_);
    if (!ok) GiveUpFile();
    if (ok && live_) live_->Retired();
    unsynced_ = false;
    unit_started_ = false;
    end_ = 0;
  }
  CloseTouched();
  depth_ = 0;
  durable_ = false;
  return tables;
}

void TCommitJournal::RunSwap(const std::vector<JournalContents::Swap>& steps, const std::string& table) {
  std::vector<JournalContents::Swap> plain_steps = steps;
  for (JournalContents::Swap& step : plain_steps)
    for (std::string* name : {&step.from, &step.to, &step.guard})
      if (!name->empty()) *name = PlainName(*name, table);
  BeginUnit(true);
  try {
    StartUnitRecords();
    Buffer out;
    for (const JournalContents::Swap& step : plain_steps) {
      std::vector<uint8_t> payload;
      payload.push_back(step.kind);
      for (const std::string* text : {&step.from, &step.to, &step.guard, &step.table}) PutText(payload, *text);
      AppendRecord(kSwapRecord, payload, out);
    }
    AppendRecord(kSwapEndRecord, {}, out);
    if (live_) {
      live_->Note(table);
      for (const JournalContents::Swap& step : plain_steps) live_->Note(step.table);
    }
    WriteOut(out, false);
  } catch (...) {
    // Nothing was moved: the steps without their end are never carried out.
    AbortUnit();
    throw;
  }
  // From here the swap only goes forward.
  bool done = ApplySwaps(folder_, plain_steps);
  if (done) {
    try {
      FinishUnit();
      return;
    } catch (...) {
    }
  }
  const int saved = errno;
  // Once more from the journal (the steps done are skipped); when that fails
  // too the journal stays for whoever looks next.
  AbortUnit();
  if (gave_up_) {
    errno = saved;
    SaveOSError();
    RaiseError(KVDB_WRITEERR, {.table = table, .database = folder_});
  }
}

// ---------------------------------------------------------------------------
// other writers' journals

TJournalWatch::TJournalWatch(std::string folder_path, std::string lock_file_name, std::string own_journal,
                             FolderFileSettings files)
    : folder_(std::move(folder_path)),
      prefix_(JournalNamePrefix(lock_file_name)),
      files_(std::move(files)),
      own_(std::move(own_journal)) {
  files_.lock_file_name = lock_file_name;
}

TJournalWatch::~TJournalWatch() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
  for (auto& [name, j] : journals_)
    if (j.fd >= 0) ::close(j.fd);
}

void TJournalWatch::Refuse(const std::string& name, int fd) {
  // Kept for whoever looks into it, under a name no journal has.
  const std::string entry = name.substr(folder_.size());
  const std::string aside_base = folder_ + RefusedJournalPrefix(files_.lock_file_name) + entry.substr(prefix_.size());
  std::string aside = aside_base;
  struct stat st {};
  for (int n = 2; ::lstat(aside.c_str(), &st) == 0 && n < 1000; ++n) aside = aside_base + "-" + std::to_string(n);
  if (::rename(name.c_str(), aside.c_str()) != 0) aside = name;
  refused_.push_back(aside);
  if (fd >= 0) ::close(fd);
}

void TJournalWatch::Rescan() {
  only_live_ = false;
  const char* path = folder_.empty() ? "." : folder_.c_str();
  if (folder_fd_ < 0) folder_fd_ = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat folder_st {};
  const bool folder_known = folder_fd_ >= 0 && ::fstat(folder_fd_, &folder_st) == 0;
  std::map<std::string, Foreign> found;
  DIR* dir = ::opendir(path);
  if (dir != nullptr) {
    while (struct dirent* e = ::readdir(dir)) {
      std::string entry = e->d_name;
      if (entry.compare(0, prefix_.size(), prefix_) != 0) continue;
      std::string name = folder_ + entry;
      Foreign j;
      auto it = journals_.find(name);
      if (it != journals_.end()) {
        j = it->second;
        journals_.erase(it);
        // One of this process made since the last scan may have been seen
        // before its writer noted it.
        struct stat st {};
        if (j.fd >= 0 && !j.live && ::fstat(j.fd, &st) == 0) j.live = live_journals().Find(st.st_dev, st.st_ino);
      } else {
        j.fd = OpenRetrying(name.c_str(), O_RDWR);
        if (j.fd < 0) {
          // A link or something else that is no journal's file.
          if (errno == ELOOP || errno == ENXIO || errno == ENODEV) Refuse(name, -1);
          continue;
        }
        // Only the folder's owner and this process's user write journals
        // that this process acts on.
        struct stat st {};
        if (::fstat(j.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            (st.st_uid != ::geteuid() && (!folder_known || st.st_uid != folder_st.st_uid))) {
          Refuse(name, j.fd);
          continue;
        }
        j.live = live_journals().Find(st.st_dev, st.st_ino);
      }
      // A dead writer's retired journal: nothing to finish, so it goes. Its
      // lock is taken first and the name checked to be this file still, as a
      // new writer checks its name once it holds the lock.
      if (name != own_ && !j.live && !MayHoldRecords(j.fd) && !JournalHeldElsewhere(j.fd) &&
          SetJournalLock(j.fd, F_WRLCK)) {
        struct stat by_name {
        }, by_fd{};
        const bool same = ::lstat(name.c_str(), &by_name) == 0 && ::fstat(j.fd, &by_fd) == 0 &&
                          by_name.st_ino == by_fd.st_ino && by_name.st_dev == by_fd.st_dev;
        if (same && !MayHoldRecords(j.fd) && ::unlink(name.c_str()) == 0) {
          ::close(j.fd);
          continue;
        }
        SetJournalLock(j.fd, F_UNLCK);
        if (!same) {
          ::close(j.fd);
          continue;
        }
      }
      found.emplace(name, j);
    }
    ::closedir(dir);
  }
  for (auto& [name, j] : journals_)
    if (j.fd >= 0) ::close(j.fd);
  journals_ = std::move(found);
}

bool TJournalWatch::NamesPass(const std::string& name, int fd, JournalContents& contents) {
  if (PlainJournalNames(contents, files_, nullptr)) return true;
  // A dead writer's journal that names what is not its tables' files: it is
  // never carried out.
  struct stat by_name {
  }, by_fd{};
  if (::lstat(name.c_str(), &by_name) == 0 && ::fstat(fd, &by_fd) == 0 && by_name.st_ino == by_fd.st_ino)
    Refuse(name, -1);
  return false;
}

bool TJournalWatch::BeginSharedLook(std::vector<std::string> tables) {
  look_tables_ = std::move(tables);
  look_taken_ = Look() && std::none_of(journals_.begin(), journals_.end(), [this](auto& j) {
                  return j.first != own_ && j.second.fd >= 0 && MayHold(j.second, nullptr);
                });
  if (!look_taken_) look_tables_.clear();
  return look_taken_;
}

void TJournalWatch::EndSharedLook() {
  look_tables_.clear();
  look_taken_ = false;
}

bool TJournalWatch::Look() {
  // The folder's times through a handle kept open: no walk of the path on
  // every look.
  const char* path = folder_.empty() ? "." : folder_.c_str();
  if (folder_fd_ < 0) folder_fd_ = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (folder_fd_ >= 0 ? ::fstat(folder_fd_, &st) != 0 : ::stat(path, &st) != 0) return false;
  // A change of the folder (a journal made or removed) shows in its times; a
  // time within the last moment may hide a second change in the same tick.
  const bool moved = !scanned_ || st.st_mtim.tv_sec != seen_mtime_.tv_sec ||
                     st.st_mtim.tv_nsec != seen_mtime_.tv_nsec || st.st_ino != seen_ino_;
  if (moved) {
    Rescan();
    // The scan's own removals changed the folder: its times after them.
    if (folder_fd_ >= 0) ::fstat(folder_fd_, &st);
    seen_mtime_ = st.st_mtim;
    seen_ino_ = st.st_ino;
    scanned_ = true;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const int64_t seen_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (now_ns - seen_ns < 20000000) scanned_ = false;  // look again next time
  }
  return true;
}

TJournalWatch::State TJournalWatch::Check(const std::string& table) {
  // A table of the shared look: no journal of another writer was in the
  // folder when it was taken, after this table's lock.
  if (look_taken_ && std::find(look_tables_.begin(), look_tables_.end(), table) != look_tables_.end())
    return State::kClear;
  if (!Look()) return State::kClear;
  return Checked(table);
}

bool TJournalWatch::MayHold(Foreign& j, const std::string* table) {
  if (j.live) {
    const LiveJournal::Holds holds = j.live->HoldsRecordsOf(table);
    if (holds != LiveJournal::Holds::kUnknown) return holds == LiveJournal::Holds::kYes;
    j.live.reset();
  }
  return MayHoldRecords(j.fd);
}

TJournalWatch::State TJournalWatch::Checked(const std::string& table) {
  // Every journal known is this process's own, none has left since they
  // were all asked, and none notes the table: nothing to ask each of them.
  const uint64_t left = journals_left.load(std::memory_order_acquire);
  if (only_live_ && left == left_seen_ && owner_pid_ == CurrentPid() &&
      NotedTableCount(table).load(std::memory_order_acquire) == 0)
    return State::kClear;
  only_live_ = false;
  State result = State::kClear;
  bool only_live = true;
  for (auto& [name, j] : journals_) {
    if (name == own_ || j.fd < 0) continue;
    if (j.live) {
      // A journal of this process: its writer lives as long as we do.
      const LiveJournal::Holds holds = j.live->HoldsRecordsOf(&table);
      if (holds == LiveJournal::Holds::kYes) result = State::kBusy;
      if (holds != LiveJournal::Holds::kUnknown) continue;
      j.live.reset();
    }
    only_live = false;
    if (!MayHoldRecords(j.fd)) continue;
    JournalContents contents = ReadJournal(j.fd);
    if (!contents.Touches(table)) continue;
    if (JournalHeldElsewhere(j.fd)) {
      result = State::kBusy;
      continue;
    }
    if (!SetJournalLock(j.fd, F_WRLCK)) {
      result = State::kBusy;
      continue;
    }
    const bool pass = NamesPass(name, j.fd, contents);
    SetJournalLock(j.fd, F_UNLCK);
    if (pass) return State::kDead;
    ::close(j.fd);
    j.fd = -1;
  }
  only_live_ = only_live;
  left_seen_ = left;
  owner_pid_ = CurrentPid();
  return result;
}

std::vector<std::string> TJournalWatch::RecoverFor(const std::string& table, TDataDirectoryLocks* locks) {
  return Recover(&table, locks);
}

std::vector<std::string> TJournalWatch::RecoverAll(TDataDirectoryLocks* locks) {
  Rescan();
  return Recover(nullptr, locks);
}

std::vector<std::string> TJournalWatch::Recover(const std::string* table, TDataDirectoryLocks* locks) {
  std::vector<std::string> rolled_back;
  for (auto& [name, j] : journals_) {
    if (name == own_ || j.fd < 0) continue;
    // Claim it: the one who takes the journal's lock rolls it back.
    if (!SetJournalLock(j.fd, F_WRLCK)) continue;
    bool refused = false;
    {
      struct ClaimRelease {
        int fd;
        ~ClaimRelease() { SetJournalLock(fd, F_UNLCK); }
      } release{j.fd};
      // The name must still be this file, and the file must still hold records:
      // a journal rolled back by someone else has its first record spoiled first.
      struct stat by_name {
      }, by_fd{};
      if (::lstat(name.c_str(), &by_name) != 0 || ::fstat(j.fd, &by_fd) != 0 || by_name.st_ino != by_fd.st_ino ||
          !MayHoldRecords(j.fd))
        continue;
      JournalContents contents = ReadJournal(j.fd);
      if (table != nullptr && !contents.Touches(*table)) continue;
      if (!NamesPass(name, j.fd, contents)) {
        refused = true;
      } else {
        RecoverClaimed(name, j.fd, contents, locks, rolled_back);
      }
    }
    if (refused) {
      ::close(j.fd);
      j.fd = -1;
    }
  }
  return rolled_back;
}

void TJournalWatch::RecoverClaimed(const std::string& name, int fd, const JournalContents& contents,
                                   TDataDirectoryLocks* locks, std::vector<std::string>& rolled_back) {
  // The write region of every table the journal touched, in slot order.
  struct Held {
    TDataTableLocks* slot;
    bool taken;
    bool read_suspended;
  };
  std::vector<Held> held;
  bool locked = true;
  if (locks != nullptr && !locks->LockingOff()) {
    std::vector<TDataTableLocks*> slots;
    try {
      for (const std::string& t : contents.Tables()) {
        if (t.empty()) continue;
        TDataTableLocks* slot = locks->FindTableSlot(t);
        if (std::find(slots.begin(), slots.end(), slot) == slots.end()) slots.push_back(slot);
      }
    } catch (...) {
      locked = false;
    }
    std::sort(slots.begin(), slots.end(),
              [](const TDataTableLocks* a, const TDataTableLocks* b) { return a->SlotNumber() < b->SlotNumber(); });
    for (TDataTableLocks* slot : slots) {
      if (!locked) break;
      if (slot->HoldsWrite()) {
        held.push_back({slot, false, false});
        continue;
      }
      bool suspended = false;
      try {
        if (slot->HoldsRead()) {
          slot->ReadUnlock();
          suspended = true;
        }
      } catch (...) {
        locked = false;
        break;
      }
      LockRange region = locks->Layout().TableRegion(slot->SlotNumber());
      if (!locks->ExclusiveLock(2000, 3, region.start, region.length)) {
        if (suspended) {
          try {
            slot->ReadLock();
          } catch (...) {
          }
        }
        locked = false;
        break;
      }
      held.push_back({slot, true, suspended});
    }
  }
  if (locked) {
    if (ApplyJournal(folder_, contents) && Invalidate(fd) && FaultFlush(fd)) {
      ::unlink(name.c_str());
      SyncFolder(folder_);
      for (const std::string& t : contents.Tables()) {
        bool seen = false;
        for (const std::string& s : rolled_back) seen = seen || SameTableName(s, t);
        if (!seen) rolled_back.push_back(t);
      }
    }
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->taken) {
      LockRange region = locks->Layout().TableRegion(it->slot->SlotNumber());
      locks->ExclusiveUnlock(region.start, region.length);
    }
    if (it->read_suspended) {
      try {
        it->slot->ReadLock();
      } catch (...) {
      }
    }
  }
}

}  // namespace kvdb

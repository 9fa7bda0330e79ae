// System services over POSIX. Each routine maps onto a few system calls and
// reports failure by its result with errno left as the failing call set it.
//
// Sharing rules are kept with one marker byte (kShareLockOffset) that every
// descriptor of a file locks with an open-file-description lock: a shared
// open takes a read lock on it, an exclusive open or a create a write lock.
// OFD locks conflict between descriptors even inside one process and vanish
// with the descriptor, so a crashed holder never leaves a file blocked.
#include "engine/core/os_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "engine/core/error_codes.h"
#include "engine/core/lock_wait_give_up.h"

namespace kvdb {

namespace {

// Keeps errno across cleanup calls that may change it.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }

 private:
  int saved_;
};

bool SetOFDLock(int fd, short type, int64_t offset, int64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  fl.l_pid = 0;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// True when another descriptor holds a lock of the share byte that a lock of
// `type` would meet.
bool ShareByteHeldElsewhere(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareLockOffset;
  fl.l_len = 1;
  fl.l_pid = 0;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Takes the share marker for an open: exclusive opens a write lock (or, on a
// read-only descriptor, a read lock and a check that nobody else holds it),
// shared opens a read lock. EBUSY when the marker is held the other way.
bool TakeShareLock(int fd, bool exclusive, bool writable) {
  short type = (exclusive && writable) ? F_WRLCK : F_RDLCK;
  if (!SetOFDLock(fd, type, kShareLockOffset, 1)) {
    if (errno == EAGAIN || errno == EACCES) errno = EBUSY;
    return false;
  }
  if (exclusive && !writable && ShareByteHeldElsewhere(fd, F_WRLCK)) {
    errno = EBUSY;
    return false;
  }
  return true;
}

// After the share lock is held, the name must still lead to the same file:
// a delete or rename between our open and our lock would otherwise go unseen.
// The name itself is compared (lstat): a link put in its place since the
// open is a different entry, not the file it points to.
bool SameFileAsName(int fd, const std::string& name) {
  struct stat by_fd {
  }, by_name{};
  if (fstat(fd, &by_fd) != 0) return false;
  if (lstat(name.c_str(), &by_name) != 0) return false;
  if (by_fd.st_dev != by_name.st_dev || by_fd.st_ino != by_name.st_ino) {
    errno = ENOENT;
    return false;
  }
  return true;
}

// Opens without ever blocking on a pipe or device that stands where a file
// should be, and never through a symbolic link (ELOOP); the descriptor is
// back in blocking mode when it is returned.
int OpenWithRetry(const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(name, flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, mode);
    if (fd >= 0) {
      int fl = fcntl(fd, F_GETFL);
      if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      return fd;
    }
    if (errno != EINTR) return fd;
  }
}

// Only plain files are engine files; a folder answers EISDIR, anything else
// (pipes, sockets, devices) EACCES, as the system refuses them to a file open.
bool IsPlainFile(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
  return false;
}

void CloseKeepingErrno(int fd) {
  ErrnoKeeper keep;
  ::close(fd);
}

// What OpenForExclusiveCheck answers for names that have no holders.
constexpr int kNoHolderFolder = -2;
constexpr int kNoHolderLink = -3;

// Opens `name` for a check that nobody holds it; -1 when it cannot be opened.
// A held file gives -1 with EBUSY. Folders pass (kNoHolderFolder), and so do
// symbolic links (kNoHolderLink): no engine file is ever opened through one,
// and a delete or rename then acts on the link itself, never on its target.
int OpenForExclusiveCheck(const std::string& name) {
  int fd = OpenWithRetry(name.c_str(), O_RDWR);
  bool writable = true;
  if (fd < 0 && errno == EISDIR) return kNoHolderFolder;
  if (fd < 0 && errno == ELOOP) return kNoHolderLink;
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = OpenWithRetry(name.c_str(), O_RDONLY);
    writable = false;
    if (fd < 0 && errno == EISDIR) return kNoHolderFolder;
    if (fd < 0 && errno == ELOOP) return kNoHolderLink;
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return kNoHolderFolder;
  }
  if (!S_ISREG(st.st_mode)) return fd;  // a pipe or device has no share marker to test
  if (!TakeShareLock(fd, true, writable)) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

bool MaskCharEqual(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// File-mask matching with "*" and "?", ignoring case; iterative with one
// back-tracking point, so it never recurses deeply on hostile masks.
bool MatchFileMask(const char* mask, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*mask == '*') {
      star = mask++;
      resume = name;
    } else if (*mask == '?' || (*mask && MaskCharEqual(*mask, *name))) {
      ++mask;
      ++name;
    } else if (star) {
      mask = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*mask == '*') ++mask;
  return *mask == 0;
}

}  // namespace

// ---------------------------------------------------------------- files

OSFileHandle OpenOSFile(const std::string& name, bool read_only, bool exclusive, bool temporary, bool hidden) {
  (void)temporary;
  (void)hidden;
  int fd = OpenWithRetry(name.c_str(), read_only ? O_RDONLY : O_RDWR);
  if (fd < 0) return kInvalidOSFileHandle;
  if (!IsPlainFile(fd) || !TakeShareLock(fd, exclusive, !read_only) || !SameFileAsName(fd, name)) {
    CloseKeepingErrno(fd);
    return kInvalidOSFileHandle;
  }
  return fd;
}

OSFileHandle CreateOSFile(const std::string& name, bool temporary, bool hidden) {
  (void)temporary;
  (void)hidden;
  const std::string folder = FolderOfPath(name);
  const mode_t mode = mode_t(NewFileMode(folder));
  // A new file is made with O_EXCL, so that this call knows it made it; an
  // existing one is opened without O_TRUNC and emptied only once the share
  // lock shows nobody holds it. A name that vanishes between the two tries
  // again.
  int fd = kInvalidOSFileHandle;
  bool made = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    fd = OpenWithRetry(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      made = true;
      break;
    }
    if (errno != EEXIST) return kInvalidOSFileHandle;
    fd = OpenWithRetry(name.c_str(), O_RDWR);
    if (fd >= 0 || errno != ENOENT) break;
  }
  if (fd < 0) return kInvalidOSFileHandle;
  if (!IsPlainFile(fd) || !TakeShareLock(fd, true, true) || !SameFileAsName(fd, name)) {
    CloseKeepingErrno(fd);
    return kInvalidOSFileHandle;
  }
  struct stat st {};
  if (!made && (fstat(fd, &st) != 0 || st.st_nlink > 1)) {
    // Emptying a file with another name would empty it under that name too.
    if (st.st_nlink > 1) errno = EACCES;
    CloseKeepingErrno(fd);
    return kInvalidOSFileHandle;
  }
  if (ftruncate(fd, 0) != 0) {
    CloseKeepingErrno(fd);
    return kInvalidOSFileHandle;
  }
  // Made now, or made anew for this user: the rule's mode, whatever the
  // umask or an earlier life of the file gave it.
  if ((made || st.st_uid == ::geteuid()) && ::fchmod(fd, mode) != 0 && made) {
    CloseKeepingErrno(fd);
    return kInvalidOSFileHandle;
  }
  return fd;
}

OSFileHandle CreateNewOSFile(const std::string& name) {
  const std::string folder = FolderOfPath(name);
  const mode_t mode = mode_t(NewFileMode(folder));
  int fd = OpenWithRetry(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  if (fd < 0) return kInvalidOSFileHandle;
  if (::fchmod(fd, mode) != 0 || !TakeShareLock(fd, true, true)) {
    CloseKeepingErrno(fd);
    return kInvalidOSFileHandle;
  }
  return fd;
}

OSFileHandle CreateUnnamedOSFile(const std::string& folder) {
  std::string dir = folder.empty() ? TempDirectory() : folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) dir = ".";
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // ENOENT and EACCES hold for any file in the folder; anything else may be
  // a file system (or kernel) without unnamed files.
  if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return kInvalidOSFileHandle;
#endif
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint8_t random[8];
    if (!GetRandomBytes(random, sizeof random)) return kInvalidOSFileHandle;
    char name[32];
    std::snprintf(name, sizeof name, "/.kv%02x%02x%02x%02x%02x%02x%02x%02x.tmp", random[0], random[1], random[2],
                  random[3], random[4], random[5], random[6], random[7]);
    const std::string path = dir + name;
    int named = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (named < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return kInvalidOSFileHandle;
    }
    if (::unlink(path.c_str()) != 0) {
      const int saved = errno;
      ::close(named);
      errno = saved;
      return kInvalidOSFileHandle;
    }
    return named;
  }
  errno = EEXIST;
  return kInvalidOSFileHandle;
}

bool CloseOSFile(OSFileHandle handle) {
  if (handle < 0) {
    errno = EBADF;
    return false;
  }
  // Linux releases the descriptor even when close reports EINTR; never retry.
  return ::close(handle) == 0 || errno == EINTR;
}

bool DeleteOSFile(const std::string& name) {
  int fd = OpenForExclusiveCheck(name);
  if (fd == -1) return false;
  if (fd == kNoHolderFolder) {
    errno = EISDIR;
    return false;
  }
  bool ok = ::unlink(name.c_str()) == 0;
  CloseKeepingErrno(fd);
  return ok;
}

bool RenameOSFile(const std::string& old_name, const std::string& new_name) {
  int fd = OpenForExclusiveCheck(old_name);
  if (fd == -1) return false;
  int rc;
  do {
    rc = static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, old_name.c_str(), AT_FDCWD, new_name.c_str(), 1u /* RENAME_NOREPLACE */));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: a hard link never replaces
    // either, and the old name goes once the new one exists.
    if (::link(old_name.c_str(), new_name.c_str()) == 0) {
      rc = ::unlink(old_name.c_str());
    }
  }
  if (fd >= 0) CloseKeepingErrno(fd);
  return rc == 0;
}

namespace {

// Repeats a system read or write until `count` bytes have moved, since either
// may move fewer: an interruption by a signal is retried, a read stops at the
// end of the file, and a write that moves nothing fails with ENOSPC.
// `step(done)` moves bytes from `done` on and answers what the call did.
template <class Step>
int32_t TransferFully(int32_t count, bool writing, Step step) {
  int32_t done = 0;
  while (done < count) {
    ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      if (!writing) break;
      errno = ENOSPC;
      return -1;
    }
    done += int32_t(n);
  }
  return done;
}

}  // namespace

int32_t ReadOSFile(OSFileHandle handle, void* buffer, int32_t count) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  auto* p = static_cast<uint8_t*>(buffer);
  return TransferFully(count, false, [&](int32_t done) { return ::read(handle, p + done, size_t(count - done)); });
}

int32_t WriteOSFile(OSFileHandle handle, const void* buffer, int32_t count) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  auto* p = static_cast<const uint8_t*>(buffer);
  return TransferFully(count, true, [&](int32_t done) { return ::write(handle, p + done, size_t(count - done)); });
}

int32_t ReadOSFileAt(OSFileHandle handle, int64_t offset, void* buffer, int32_t count) {
  if (count < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  auto* p = static_cast<uint8_t*>(buffer);
  return TransferFully(count, false, [&](int32_t done) -> ssize_t {
    if (offset > INT64_MAX - done) return 0;  // nothing lies past the largest offset
    return ::pread(handle, p + done, size_t(count - done), offset + done);
  });
}

int32_t WriteOSFileAt(OSFileHandle handle, int64_t offset, const void* buffer, int32_t count) {
  if (count < 0 || offset < 0 || offset > INT64_MAX - count) {
    errno = EINVAL;
    return -1;
  }
  auto* p = static_cast<const uint8_t*>(buffer);
  return TransferFully(count, true,
                       [&](int32_t done) { return ::pwrite(handle, p + done, size_t(count - done), offset + done); });
}

int64_t SeekOSFile(OSFileHandle handle, int origin, int64_t distance) {
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) {
    errno = EINVAL;
    return -1;
  }
  off_t r = ::lseek(handle, distance, whence);
  return r < 0 ? -1 : int64_t(r);
}

bool TruncateOSFile(OSFileHandle handle) {
  off_t pos = ::lseek(handle, 0, SEEK_CUR);
  if (pos < 0) return false;
  return SetOSFileSize(handle, pos);
}

bool SetOSFileSize(OSFileHandle handle, int64_t size) {
  if (size < 0) {
    errno = EINVAL;
    return false;
  }
  for (;;) {
    if (::ftruncate(handle, size) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool FlushOSFile(OSFileHandle handle) {
  for (;;) {
    if (::fdatasync(handle) == 0) return true;
    if (errno != EINTR) return false;
  }
}

int64_t GetOSFileSize(OSFileHandle handle) {
  struct stat st {};
  if (fstat(handle, &st) != 0) return -1;
  return int64_t(st.st_size);
}

bool OSFileIsWritable(OSFileHandle handle) {
  int flags = fcntl(handle, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_ACCMODE) != O_RDONLY;
}

bool LockOSFileRange(OSFileHandle handle, int64_t offset, int64_t length) {
  return LockOSFileRange(handle, offset, length, OSFileIsWritable(handle));
}

bool LockOSFileRange(OSFileHandle handle, int64_t offset, int64_t length, bool writable) {
  if (offset < 0 || length < 1 || offset > INT64_MAX - (length - 1)) {
    errno = EINVAL;
    return false;
  }
  short type = writable ? F_WRLCK : F_RDLCK;
  if (SetOFDLock(handle, type, offset, length)) return true;
  if (errno == EACCES) errno = EAGAIN;
  return false;
}

bool UnlockOSFileRange(OSFileHandle handle, int64_t offset, int64_t length) {
  if (offset < 0 || length < 1 || offset > INT64_MAX - (length - 1)) {
    errno = EINVAL;
    return false;
  }
  return SetOFDLock(handle, F_UNLCK, offset, length);
}

// ---------------------------------------------------------------- attributes, listings, folders

uint8_t FileIsReadOnly(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    errno = ENOENT;
    return 255;
  }
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? 1 : 0;
}

int32_t GetFileDosDateTime(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return -1;
  time_t t = st.st_mtime;
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return -1;
  int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return -1;
  uint32_t date = (uint32_t(year - 1980) << 9) | (uint32_t(local.tm_mon + 1) << 5) | uint32_t(local.tm_mday);
  uint32_t time = (uint32_t(local.tm_hour) << 11) | (uint32_t(local.tm_min) << 5) | uint32_t(local.tm_sec / 2);
  return static_cast<int32_t>((date << 16) | time);
}

bool FileExistsOnDisk(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExistsOnDisk(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(const std::string& name) {
  if (name.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string path = name;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string parent = FolderOfPath(path);
  const mode_t mode = mode_t(NewFolderMode(parent));
  if (::mkdir(path.c_str(), mode) != 0) return errno == EEXIST && DirectoryExistsOnDisk(path);
  // Exactly the rule's bits, whatever the umask took away; the set-group-id
  // bit that a shared parent hands down stays, so the group keeps owning
  // what is made below.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return DirectoryExistsOnDisk(path);
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && ::fchmod(fd, mode | (st.st_mode & S_ISGID)) == 0;
  CloseKeepingErrno(fd);
  return ok;
}

bool ForceDirectories(const std::string& name) {
  if (name.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string path = name;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (DirectoryExistsOnDisk(path)) return true;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (!ForceDirectories(path.substr(0, slash))) return false;
  }
  return MakeDirectory(path);
}

// ---------------------------------------------------------------- who may reach what the engine makes

bool FolderSharedWithGroup(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & S_IWGRP) != 0 && (st.st_mode & S_IWOTH) == 0;
}

uint32_t NewFileMode(const std::string& folder) { return FolderSharedWithGroup(folder) ? 0660 : 0600; }

uint32_t NewFolderMode(const std::string& parent) { return FolderSharedWithGroup(parent) ? 0770 : 0700; }

std::string FolderOfPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

bool ApplyNewFileMode(OSFileHandle handle, const std::string& folder) {
  return ::fchmod(handle, mode_t(NewFileMode(folder))) == 0;
}

bool ApplyNewFileMode(const std::string& name, const std::string& folder) {
  int fd = OpenWithRetry(name.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = IsPlainFile(fd) && ApplyNewFileMode(fd, folder);
  CloseKeepingErrno(fd);
  return ok;
}

bool RemoveOSDirectory(const std::string& name) { return ::rmdir(name.c_str()) == 0; }

void ListFiles(std::vector<std::string>& list, const std::string& mask, bool with_extensions) {
  list.clear();
  std::string folder;
  std::string pattern = mask;
  size_t slash = mask.find_last_of('/');
  if (slash != std::string::npos) {
    folder = mask.substr(0, slash + 1);
    pattern = mask.substr(slash + 1);
  }
  if (pattern.empty() || pattern == "*.*") pattern = "*";
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = ::readdir(dir)) {
    const char* file = entry->d_name;
    if (file[0] == '.') continue;
    if (!MatchFileMask(pattern.c_str(), file)) continue;
    // A symbolic link is no engine file: it is never opened.
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::lstat((folder + file).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular) continue;
    std::string item = file;
    if (!with_extensions) {
      size_t dot = item.find_last_of('.');
      if (dot != std::string::npos) item.resize(dot);
    }
    list.push_back(std::move(item));
  }
  ErrnoKeeper keep;
  ::closedir(dir);
}

std::string CurrentDirectory() {
  char buffer[PATH_MAX + 1];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

namespace {

// This user's private folder in `base`, or empty when none can be had there.
std::string PrivateFolderIn(std::string base) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  // A folder of this user alone: names made in it cannot be taken, swapped,
  // watched or read by other users, as they could in the shared folder. A
  // name someone else took first only moves us on to the next one.
  const uid_t uid = ::geteuid();
  constexpr int kCandidates = 16;
  for (int n = 0; n < kCandidates; ++n) {
    std::string own = base + "/kvdb-" + std::to_string(uid);
    if (n > 0) own += "-" + std::to_string(n);
    if (own.size() >= 254) break;
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) break;
    int fd = ::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // a link or a file in the way
    struct stat st {};
    bool mine = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
    // Ours but opened up: one that others could write may hold what they
    // put there and is passed over; one they could only read is closed again.
    if (mine && (st.st_mode & 077) != 0) mine = (st.st_mode & 022) == 0 && ::fchmod(fd, 0700) == 0;
    CloseKeepingErrno(fd);
    if (mine) return own + "/";
  }
  return {};
}

}  // namespace

std::string TempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != 0) {
    std::string own = PrivateFolderIn(tmp);
    if (!own.empty()) return own;
  }
  std::string own = PrivateFolderIn(P_tmpdir);
  if (own.empty()) errno = EACCES;
  return own;
}

std::string ComputerName() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  std::string name = buffer;
  if (name.size() > 15) return {};
  return name;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

int64_t GetOSVersion() {
  struct utsname info {};
  if (::uname(&info) != 0) return 0;
  unsigned major = 0, minor = 0;
  if (std::sscanf(info.release, "%u.%u", &major, &minor) < 1) return 0;
  if (major > 100000 || minor > 9999) return 0;
  int64_t fraction = minor;
  // The minor number stands after a decimal separator: 5.1 is 5.1000, 5.15 is 5.1500.
  while (fraction != 0 && fraction < 1000) fraction *= 10;
  return int64_t(major) * 10000 + fraction;
}

uint32_t GetOSPlatform() { return 2; }

// ---------------------------------------------------------------- clocks, ids

uint32_t GetTicks() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

uint64_t GetPerformanceCounter() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

double GetUTCNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // 25569 days lie between 1899-12-30 and 1970-01-01.
  double seconds = double(ts.tv_sec) + double(ts.tv_nsec / 1000000) / 1000.0;
  return 25569.0 + seconds / 86400.0;
}

double GetLocalNow() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // The offset from UTC is looked up once a second: a table header written
  // at every execution of a statement asks for the time each time.
  thread_local time_t offset_second = -1;
  thread_local long offset = 0;
  const time_t seconds = now.tv_sec;
  if (seconds != offset_second) {
    struct tm local {};
    localtime_r(&seconds, &local);
    offset = local.tm_gmtoff;
    offset_second = seconds;
  }
  double local_seconds = double(seconds) + double(offset) + double(now.tv_nsec) / 1e9;
  return local_seconds / 86400.0 + 25569.0;  // 1970-01-01 is day 25569
}

void SleepMilliseconds(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

LockWait::LockWait(uint32_t retries, uint32_t wait_ms)
    : budget_us_(uint64_t(retries) * wait_ms * 1000),
      longest_us_(std::max<uint32_t>(wait_ms, 1) * 1000),
      in_process_us_(longest_us_) {}

namespace {

thread_local LockWaitGiveUp* t_lock_wait_give_up = nullptr;

// The longest nap of a wait that someone may give up: the give-up is seen
// within it.
constexpr uint32_t kGiveUpSliceUs = 20000;

}  // namespace

LockWaitGiveUp::LockWaitGiveUp(std::function<bool()> gone) : gone_(std::move(gone)), outer_(t_lock_wait_give_up) {
  t_lock_wait_give_up = this;
}

LockWaitGiveUp::~LockWaitGiveUp() { t_lock_wait_give_up = outer_; }

LockWaitGiveUp* LockWaitGiveUp::Current() { return t_lock_wait_give_up; }

bool LockWaitGiveUp::Gone() {
  if (!gave_up_ && gone_ && gone_()) gave_up_ = true;
  return gave_up_;
}

bool LockWait::Pause(LockReleaseSignal* signal) {
  if (slept_us_ >= budget_us_) return false;
  LockWaitGiveUp* give_up = LockWaitGiveUp::Current();
  if (give_up != nullptr && give_up->Gone()) return false;
  // The time really waited counts, so an oversleeping scheduler does not
  // stretch the time-out, and a wait that a release ended early leaves the
  // rest of the time-out for the next try. A wait someone may give up is
  // cut into slices, so the give-up is seen within one.
  uint64_t left = budget_us_ - slept_us_;
  if (give_up != nullptr) left = std::min<uint64_t>(left, kGiveUpSliceUs);
  const uint32_t nap = uint32_t(std::min<uint64_t>({nap_us_, longest_us_, left}));
  const auto start = std::chrono::steady_clock::now();
  if (signal != nullptr && signal->HeldInProcess()) {
    // The holder is a session of this process: no polling, its release
    // wakes us. One wait time at most unless the caller said otherwise, so
    // that it looks again at what else may have changed (a holder that came
    // to wait for it).
    signal->WaitForRelease(std::min<uint64_t>(left, in_process_us_));
  } else {
    if (signal != nullptr)
      signal->WaitForRelease(nap);
    else
      std::this_thread::sleep_for(std::chrono::microseconds(nap));
    nap_us_ = std::min<uint32_t>(nap_us_ * 2, longest_us_);
  }
  slept_us_ +=
      uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  // Asked again after the wait: the lock may be free now, and taking it would
  // start the work nobody waits for.
  return give_up == nullptr || !give_up->Gone();
}

bool GetRandomBytes(void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::getrandom(p + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

std::string NewGUIDText() {
  uint8_t b[16];
  if (!GetRandomBytes(b, sizeof b)) {
    // Without the random source the GUID still has to be unique in practice.
    uint64_t a = GetPerformanceCounter() ^ (uint64_t(CurrentThreadId()) << 32);
    uint64_t c = uint64_t(std::time(nullptr)) * 0x9E3779B97F4A7C15ull ^ CurrentProcessId();
    std::memcpy(b, &a, 8);
    std::memcpy(b + 8, &c, 8);
  }
  // Version 4 (random) and the standard variant, as the system's GUIDs have.
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(38);
  text += '{';
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[b[i] >> 4];
    text += kHex[b[i] & 15];
  }
  text += '}';
  return text;
}

// ---------------------------------------------------------------- errors

int GetLastOSError() { return errno; }

uint16_t LastOSErrorToCode(int os_error) {
  switch (os_error) {
    case ENOENT:
    case ENOTDIR: return KVDB_OSENOENT;
    case EMFILE:
    case ENFILE: return KVDB_OSEMFILE;
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
    case EEXIST:
    case EROFS:
    case EISDIR:
    case ENOTEMPTY:
    case ELOOP:  // a symbolic link where an engine file should be
      return KVDB_OSEACCES;
    case EBADF: return KVDB_OSEBADF;
    case ENOMEM: return KVDB_OSENOMEM;
    case ENODEV:
    case ENXIO: return KVDB_OSENODEV;
    case EXDEV: return KVDB_OSENOTSAM;
    default: return KVDB_OSUNKNOWN;
  }
}

// ---------------------------------------------------------------- memory blocks

bool ResizeBuffer(int64_t new_size, uint8_t*& block, int64_t& size, bool allow_shrink) {
  if (new_size <= 0) {
    FreeAndNilMem(block);
    size = 0;
    return true;
  }
  if (uint64_t(new_size) > SIZE_MAX) {
    errno = ENOMEM;
    return false;
  }
  if (block == nullptr || size <= 0) {
    auto* fresh = static_cast<uint8_t*>(std::calloc(size_t(new_size), 1));
    if (fresh == nullptr) {
      errno = ENOMEM;
      return false;
    }
    std::free(block);
    block = fresh;
    size = new_size;
    return true;
  }
  if (new_size == size || (new_size < size && !allow_shrink)) return true;
  auto* moved = static_cast<uint8_t*>(std::realloc(block, size_t(new_size)));
  if (moved == nullptr) {
    errno = ENOMEM;
    return false;
  }
  if (new_size > size) std::memset(moved + size, 0, size_t(new_size - size));
  block = moved;
  size = new_size;
  return true;
}

void FreeAndNilMem(uint8_t*& block) {
  if (block == nullptr) return;
  std::free(block);
  block = nullptr;
}

void PopulatePages(void* start, size_t length) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = 4096;
  // The pages that hold the range's first and last bytes are made too (they
  // are mapped, and a populate keeps what they hold): a block from the heap
  // then leaves no page of its own to a fault.
  if (length == 0) return;
  const uintptr_t from = reinterpret_cast<uintptr_t>(start) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(start) + length + kPage - 1) & ~(kPage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)start;
  (void)length;
#endif
}

TMemoryBlock& TMemoryBlock::operator=(TMemoryBlock&& other) noexcept {
  if (this != &other) {
    FreeAndNilMem(data_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

// ---------------------------------------------------------------- events

void TSignal::Set() {
  std::lock_guard<std::mutex> guard(mutex_);
  set_ = true;
  cv_.notify_all();
}

void TSignal::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  set_ = false;
}

void TSignal::Pulse() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++pulses_;
  set_ = false;
  cv_.notify_all();
}

int TSignal::Wait(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t pulses = pulses_;
  auto ready = [&] { return set_ || pulses_ != pulses; };
  if (milliseconds == UINT32_MAX) {
    cv_.wait(lock, ready);
    return kSignalled;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready) ? kSignalled : kTimeout;
}

}  // namespace kvdb

// System services: the one place where the engine reaches the operating system
// for files, byte-range locks, attributes, listings, folders, identities,
// clocks, GUIDs and growable memory blocks.
//
// Every routine reports failure by its result and leaves errno as the failing
// system call set it, so that a caller can hand it to SaveOSError() right away.
// Nothing here raises and nothing here keeps state of its own.
//
// Files follow the sharing rules the engine was built on: an exclusive open
// keeps every other open out and the reverse, a create never truncates a file
// that someone holds, a delete or rename of a held file is refused, a rename
// never replaces an existing name, and byte-range locks never wait and
// conflict between every pair of descriptors (open-file-description locks), so
// two opens in one process refuse each other's ranges as two processes do.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kvdb {

// ---------------------------------------------------------------- files

// An operating-system file descriptor; a negative value is the invalid handle.
using OSFileHandle = int;
constexpr OSFileHandle kInvalidOSFileHandle = -1;

// Byte offset of the share-mode marker that every open holds (shared opens a
// read lock, exclusive opens and creates a write lock). It sits above any
// data a table can hold and below every region of the byte-range lock layout
// in both file-size modes, so it never meets a record, table or folder lock.
constexpr int64_t kShareLockOffset = INT64_C(0x7FFFFFFF00000000);

// Engine files are reached by their own names only: a symbolic link where a
// file should be is refused (ELOOP), never followed, so a name planted in a
// folder cannot send a create, open, truncate or write to another file.

// Opens an existing file. Read-only gives read access, otherwise read and
// write. Exclusive refuses (and is refused by) any other open of the file, in
// this process or another; a shared open is refused while an exclusive one is
// held. Temporary and hidden are hints without effect on this system.
// Returns kInvalidOSFileHandle on failure; a sharing conflict sets EBUSY.
OSFileHandle OpenOSFile(const std::string& name, bool read_only, bool exclusive, bool temporary, bool hidden);
// Creates a file, or empties an existing one, for exclusive read and write.
// A file that another open holds is left untouched and the create fails
// (EBUSY); so is a file with more than one name (EACCES), which an emptying
// would reach through its other names too. The file gets the mode of
// NewFileMode for its folder (an emptied file too, when it is this user's).
OSFileHandle CreateOSFile(const std::string& name, bool temporary, bool hidden);
// Creates a file that must not exist yet (O_EXCL), exclusive read and write,
// with the mode of NewFileMode for its folder; EEXIST when the name is taken
// (by a symbolic link too). New tables and reserved temporary names.
OSFileHandle CreateNewOSFile(const std::string& name);
// Creates a file without a name in `folder` (the temporary folder when
// empty), readable and writable by this user only (mode 0600), for scratch
// data that must never be found by name: O_TMPFILE where the file system
// offers it, otherwise a fresh random name made with O_EXCL and unlinked at
// once. The file disappears with its last descriptor.
OSFileHandle CreateUnnamedOSFile(const std::string& folder);
bool CloseOSFile(OSFileHandle handle);
// Refused (EBUSY) while any open of the file exists anywhere.
bool DeleteOSFile(const std::string& name);
// Renames or moves a file (or folder) within one file system. Never replaces
// an existing name (EEXIST); refused (EBUSY) while the file is open anywhere.
bool RenameOSFile(const std::string& old_name, const std::string& new_name);

// Reads through the descriptor's own file position: bytes read, fewer at the
// end of the file (0 there), -1 on failure.
int32_t ReadOSFile(OSFileHandle handle, void* buffer, int32_t count);
int32_t WriteOSFile(OSFileHandle handle, const void* buffer, int32_t count);
// The same at an explicit offset, leaving the file position alone; the hot
// path of the file objects, one system call per transfer.
int32_t ReadOSFileAt(OSFileHandle handle, int64_t offset, void* buffer, int32_t count);
int32_t WriteOSFileAt(OSFileHandle handle, int64_t offset, const void* buffer, int32_t count);
// Origin 0 start, 1 current position, 2 end. The new position, -1 on failure.
int64_t SeekOSFile(OSFileHandle handle, int origin, int64_t distance);
// The file ends at the current position.
bool TruncateOSFile(OSFileHandle handle);
// The file ends at `size`.
bool SetOSFileSize(OSFileHandle handle, int64_t size);
bool FlushOSFile(OSFileHandle handle);
// Current size in bytes, -1 on failure.
int64_t GetOSFileSize(OSFileHandle handle);
// True when the descriptor was opened for writing.
bool OSFileIsWritable(OSFileHandle handle);

// Non-blocking byte-range lock between descriptors (open-file-description
// locks). Ranges past the end of the file are fine. A write lock where the
// descriptor allows it, else a read lock (which still keeps out writers).
// False (EAGAIN) when another descriptor holds any byte of the range; EINVAL
// for a negative offset, a length below 1 or a range past the largest offset.
// Locks of one descriptor do not conflict with each other: the file objects
// keep their own list of ranges for that.
bool LockOSFileRange(OSFileHandle handle, int64_t offset, int64_t length);
// The same for a caller that knows how its descriptor was opened: one system
// call per lock instead of two.
bool LockOSFileRange(OSFileHandle handle, int64_t offset, int64_t length, bool writable);
bool UnlockOSFileRange(OSFileHandle handle, int64_t offset, int64_t length);

// ---------------------------------------------------------------- attributes, listings, folders

// ---------------------------------------------------------------- who may reach what the engine makes
//
// One rule gives the permission bits of every file and folder the engine
// (and the programs on it) make: what is made in a folder is this user's
// alone (files 0600, folders 0700), unless the folder is shared with its
// group on purpose, which it is when its group may write it and others may
// not; then the group keeps its access (files 0660, folders 0770, and a
// folder keeps the set-group-id bit its parent passes on). Others never get
// any access. The bits are set exactly, whatever the umask, so that a shared
// folder stays usable by the whole group. A folder that cannot be examined
// counts as not shared.
bool FolderSharedWithGroup(const std::string& folder);
// The mode of a file made in `folder` ("" is the current folder): 0600 or 0660.
uint32_t NewFileMode(const std::string& folder);
// The mode of a folder made in `parent`: 0700 or 0770.
uint32_t NewFolderMode(const std::string& parent);
// The folder part of a path ("." for a bare name, "/" for a name in the root).
std::string FolderOfPath(const std::string& path);
// Gives a file this user made the rule's mode for `folder`; false (errno
// set) when the change is refused.
bool ApplyNewFileMode(OSFileHandle handle, const std::string& folder);
// The same for the file named `name` (never through a symbolic link: ELOOP),
// for a file made elsewhere that is moved into `folder`.
bool ApplyNewFileMode(const std::string& name, const std::string& folder);

// 1 when the file has no write permission bit (the read-only attribute),
// 0 when it has one, 255 when it cannot be examined (errno ENOENT then).
// A symbolic link is examined itself, not what it points to.
uint8_t FileIsReadOnly(const std::string& name);
// Last-write time in local time packed as DOS date (high 16 bits) and DOS
// time (low 16 bits); -1 for a missing name, a folder or a time DOS cannot hold.
int32_t GetFileDosDateTime(const std::string& name);
// True for a file (not a folder) of that name; a symbolic link counts, as it
// takes the name, whatever it points to.
bool FileExistsOnDisk(const std::string& name);
bool DirectoryExistsOnDisk(const std::string& name);
// Creates one folder with the mode of NewFolderMode for its parent; true
// when it exists afterwards (made now or there before). Nothing above it is made.
bool MakeDirectory(const std::string& name);
// Creates a folder and every missing folder above it, each as MakeDirectory
// does; true when it exists afterwards.
bool ForceDirectories(const std::string& name);
// Removes an empty folder.
bool RemoveOSDirectory(const std::string& name);
// Clears `list`, then adds the name of every plain file matching `mask` (a
// folder followed by a file mask with "*" and "?", compared ignoring case as
// file masks are; "*.*" matches every name). Hidden files (a leading dot),
// folders and special files are skipped. Without extensions each name loses
// its last extension. Order is the directory's.
void ListFiles(std::vector<std::string>& list, const std::string& mask, bool with_extensions);

// Current folder; empty when it cannot be read.
std::string CurrentDirectory();
// Folder for temporary files with a trailing "/": this user's private
// folder "kvdb-<uid>" (mode 0700) in $TMPDIR or the system default, made
// when missing. A name there that is not a real folder of this user's
// alone (another user's folder, a symbolic link, a file) is passed over for
// "kvdb-<uid>-1", "kvdb-<uid>-2" and so on; the shared folder itself is
// never used. Empty (errno set) when no private folder can be had.
std::string TempDirectory();
// Host name; empty when it does not fit 15 characters or cannot be read.
std::string ComputerName();
uint32_t CurrentProcessId();
// The kernel's id of the calling thread.
uint32_t CurrentThreadId();
// Kernel version as a currency value scaled by 10000: 6.1 gives 61000.
int64_t GetOSVersion();
// The platform id of the NT family (2); the Windows 95 family (1) never occurs.
uint32_t GetOSPlatform();

// ---------------------------------------------------------------- clocks, ids

// Milliseconds of a monotonic clock, 32 bits, wrapping.
uint32_t GetTicks();
// later - earlier in 32-bit arithmetic, so one wrap of the counter is harmless.
inline uint32_t TicksBetween(uint32_t earlier, uint32_t later) { return later - earlier; }
// Nanoseconds of a monotonic clock, for seeds and fine timings.
uint64_t GetPerformanceCounter();
// Current UTC date and time as a date-time value: days since 1899-12-30 with
// the time of day as the fraction.
double GetUTCNow();
// Current local date and time the same way (what files and backups stamp).
double GetLocalNow();
// Sleeps the calling thread; the waits of lock retry loops.
void SleepMilliseconds(uint32_t milliseconds);

// What a lock wait can be woken by: the range it waits for, watched inside
// this process, so that another session of the process that lets it go
// wakes the waiter at once (the storage layer's file objects provide it).
class LockReleaseSignal {
 public:
  virtual ~LockReleaseSignal() = default;
  // True when a session of this process holds the range now, so that its
  // release will wake the waiter; false when the holder, if any, is another
  // process, which nothing here hears letting go.
  virtual bool HeldInProcess() = 0;
  // Blocks up to `us` microseconds, or less when the range has been released
  // inside this process since the signal was set up.
  virtual void WaitForRelease(uint64_t us) = 0;
};

// The wait of a lock that another session holds: a time-out of `retries`
// waits of `wait_ms` each. A holder in another process is tried again after
// short naps that grow to `wait_ms`, so that one that lets go after a few
// milliseconds is followed within a few milliseconds; a holder in this
// process wakes the waiter when it lets go (given a signal). Either way the
// time-out stays what the two settings make it: the time really waited
// counts. Pause() waits once and answers false when the time-out is spent
// (at once when it is zero).
class LockWait {
 public:
  LockWait(uint32_t retries, uint32_t wait_ms);
  bool Pause(LockReleaseSignal* signal = nullptr);
  // A holder in this process is waited for up to `us` at a time instead of
  // one wait time: for a caller with nothing else to look at between its
  // tries, whose waits then end only when the holder lets go (or the
  // time-out is spent). Many sessions waiting for one lock would otherwise
  // each wake at every wait time to try and fail.
  void SetInProcessWait(uint64_t us) { in_process_us_ = std::max<uint64_t>(us, longest_us_); }

 private:
  uint64_t budget_us_;
  uint64_t slept_us_ = 0;
  uint32_t nap_us_ = 500;
  uint32_t longest_us_;
  uint64_t in_process_us_;
};
// A new random GUID in its 38-character text form,
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
std::string NewGUIDText();
// Fills a buffer from the system's random source; false only when it fails.
bool GetRandomBytes(void* buffer, size_t count);

// ---------------------------------------------------------------- errors

// The calling thread's last operating-system error number (errno).
int GetLastOSError();
// The engine code that an operating-system error number stands for:
// missing file or path 11010, too many open files 11012, access denied,
// sharing violation or existing name 11013, bad descriptor 11014,
// out of memory 11016, no such device 11023, not the same device 11025,
// anything else 11047.
uint16_t LastOSErrorToCode(int os_error);
inline uint16_t LastOSErrorToCode() { return LastOSErrorToCode(GetLastOSError()); }

// ---------------------------------------------------------------- memory blocks

// Grows `block` of `size` bytes to `new_size` with the new bytes zeroed (a
// new block when size is 0); shrinks only when `allow_shrink` and the new size
// is smaller; a new size of 0 or less frees the block and sets size to 0.
// False (block and size unchanged) when memory runs out.
// The block is from malloc; free it with FreeAndNilMem.
bool ResizeBuffer(int64_t new_size, uint8_t*& block, int64_t& size, bool allow_shrink);
// Frees a block and clears the reference; nothing when it is already clear.
void FreeAndNilMem(uint8_t*& block);
// Has the system make the whole pages within [start, start + length) at
// once, for memory that is about to be written: one call instead of a page
// fault each. Nothing where the system has no such call.
void PopulatePages(void* start, size_t length);

// A growable memory block that owns its bytes: the form to use in new code.
class TMemoryBlock {
 public:
  TMemoryBlock() = default;
  explicit TMemoryBlock(int64_t size) { Resize(size); }
  ~TMemoryBlock() { FreeAndNilMem(data_); }
  TMemoryBlock(const TMemoryBlock&) = delete;
  TMemoryBlock& operator=(const TMemoryBlock&) = delete;
  TMemoryBlock(TMemoryBlock&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  TMemoryBlock& operator=(TMemoryBlock&& other) noexcept;

  // As ResizeBuffer on this block.
  bool Resize(int64_t new_size, bool allow_shrink = false) {
    return ResizeBuffer(new_size, data_, size_, allow_shrink);
  }
  void Free() {
    FreeAndNilMem(data_);
    size_ = 0;
  }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
};

// ---------------------------------------------------------------- events

// A manual-reset event: once set it stays set until reset, and releases every
// waiter. Pulse wakes the present waiters and leaves it clear.
class TSignal {
 public:
  enum WaitResult : int { kSignalled = 1, kAbandoned = 0, kTimeout = 2, kFailed = 3 };
  void Set();
  void Reset();
  void Pulse();
  // Waits up to `milliseconds` (UINT32_MAX waits for ever).
  int Wait(uint32_t milliseconds);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
  uint64_t pulses_ = 0;
};

}  // namespace kvdb

// Fault injection under the engine's file layer, for tests.
//
// Every system write and flush of a file on disk (table files, journals, lock
// file, backups) passes through FaultWrite/FaultFlush, and the renames of a
// journaled file swap through FaultRename/FaultLink/FaultUnlink. Nothing is armed in
// normal use and the only cost is one relaxed atomic load per call. A test
// arms a plan that counts the writes and flushes from then on ("events",
// numbered from 1) and at a chosen event:
//   - stops the process at once, before the event happens (a killed process);
//   - fails a write or flush with an errno, once or from then on (a failed
//     write, a full disk);
//   - after a flush, drops every write that no flush of its file followed and
//     stops the process (a power cut: what the system had not yet flushed is
//     gone).
#pragma once
#include <cstdint>

namespace kvdb {

struct FaultPlan {
  // Stop the process (_exit with kFaultStopExitCode) just before this event.
  int64_t stop_before = 0;
  // Fail this event (and, when persistent, every later one of the kinds asked).
  int64_t fail_at = 0;
  bool fail_persistent = false;
  bool fail_writes = true;
  bool fail_flushes = true;
  int fail_errno = 5;  // EIO
  // At the first flush from this event on, once it is done, undo every
  // unflushed write and stop the process.
  int64_t power_cut_after = 0;
};

constexpr int kFaultStopExitCode = 86;

// Arms a plan and starts counting at 0. Tracking of unflushed writes for a
// power cut only runs while a plan with power_cut_after is armed.
void ArmFaultPlan(const FaultPlan& plan);
void DisarmFaultPlan();
// Whether a write may go around the seam, through a file's mapping: not while
// a plan is armed (every write is counted then), nor while the process flushes
// files (a flush makes the pages written through a mapping read-only again,
// and the next write to each then costs a fault dearer than a system write).
bool MappedWritesPay();
// Whether a plan is armed: no write may then go around the seam at all (a
// copy the system makes from file to file is then made through it).
bool FaultPlanArmed();
// Events counted since the plan was armed (also while a plan with nothing to
// do is armed: a dry run that counts a commit's writes and flushes).
int64_t FaultEventCount();

// The seam. Both return the system call's result convention: FaultWrite the
// bytes written or -1 (errno set); FaultFlush true or false (errno set).
int32_t FaultWrite(int fd, int64_t offset, const void* buffer, int32_t count);
bool FaultTruncate(int fd, int64_t size);
bool FaultFlush(int fd);
// Flushes `fds` and answers the place of the first that failed (errno set),
// or -1. Unarmed, the flushes run at the same time, so that a commit of many
// files waits for the slowest rather than for their sum; armed, one after the
// other in their order, so that the events keep their numbers. `meanwhile`,
// when given, runs on the calling thread while the flushes wait for the disk
// (armed, before the first of them).
int FaultFlushAll(const int* fds, int count, void (*meanwhile)() = nullptr);
// Folder changes of a file swap, each one event like a write: rename (which
// replaces the target), hard link and unlink. The system call's convention:
// 0 or -1 with errno set.
int FaultRename(const char* from, const char* to);
int FaultLink(const char* from, const char* to);
int FaultUnlink(const char* name);
// One event for a rename or delete the caller makes itself (the file
// registry's); false, with errno set, when it must fail.
bool FaultFolderChange();

}  // namespace kvdb

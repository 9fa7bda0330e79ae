// The commit journal: all-or-nothing writes of the table files.
//
// A commit (a transaction's, or one change outside a transaction) overwrites
// records, index pages, BLOB blocks and headers in place, in three files per
// table and possibly several tables. Before any byte of a table file is
// overwritten, the old bytes of that region, and the old length of every file
// the commit touches, are recorded in the writer's journal; only when that is
// in the journal (and, for a durable commit, on the disk) does the table file
// change. When the commit's writes are done (and flushed, for a durable
// commit) the journal is retired by spoiling its first record in place (its
// length stays, so the next unit's flush changes no file metadata). A journal that is
// found with records in it, while its writer is gone, is rolled back: the old
// bytes go back and grown files are cut to their old length, so the tables
// are as they were before the commit began.
//
// A journal names files by their plain names in its folder, never by a path:
// whoever rolls it back joins them to the folder it opened, so a folder that
// was moved, copied or opened by another spelling of its path rolls back its
// own files and no other. A journal whose owner is neither the folder's nor
// the reader's user, or that names anything but a plain file name of the
// folder (a file record: one of its table's own files), is refused: renamed
// aside, untouched, and reported. The journal takes the permissions of the
// table files whose old bytes it holds.
//
// One journal per writer: every database folder object of a session has its
// own journal file, so restricted transactions of different processes (or
// sessions) that commit different tables never wait for each other. Its name
// is the folder's lock file name followed by "-journal-", the process id and a
// number; it has no extension of its own, so no table extension a user sets
// can ever name it. The writer holds an open-file-description write lock on
// the journal's first byte for as long as it has the file: a journal whose
// lock can be taken has a dead writer. A dead writer's journal is removed by
// whoever finishes it: rolled back, or found retired.
//
// Journal records (little-endian): [u32 magic][u32 type][u32 payload length]
// [u64 unit nonce][payload][u64 checksum of everything before]. A unit's
// records share one nonce; reading stops at the first record that does not
// check, which can only be one written after the last table write began.
// The checksum is a word-wise hash under the magic "KVJ2"; records of older
// builds, under "KVJR", carry a byte-wise FNV-1a and are still read.
//   type 1, file:   u32 file index, i64 old length, u16 name length, name
//                   (the file's name in the folder; older builds wrote a
//                   whole path), u16 table name length, table name
//   type 2, region: u32 file index, i64 offset, u32 length, old bytes
//   type 3, swap step: u8 step kind, u16 length + from, u16 length + to,
//                   u16 length + guard (names in the folder), u16 length +
//                   table
//   type 4, swap end: no payload; the steps before it are complete
//
// A file swap (maintenance putting a rebuilt table in place, a restore) goes
// forward, not back: its steps are recorded, ended by the end record, and made
// durable before the first rename; whoever finds the journal of a writer that
// died in between carries out the steps not yet done. Each step is done only
// while its guard file exists (the new file not yet in place), so doing the
// steps again after a part of them is harmless. Steps without their end
// record are never carried out.
#pragma once
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/large_memory.h"
#include "engine/storage/data_directory_names.h"

namespace kvdb {

class TDataDirectoryLocks;
class TEngineFile;
// What this process knows of one of its own journal files (see
// commit_journal.cpp): other sessions of the process read it instead of the
// file.
class LiveJournal;

// The records of a journal file as read back for a rollback.
struct JournalContents {
  struct File {
    std::string name;
    std::string table;
    int64_t old_size = 0;
  };
  struct Region {
    uint32_t file = 0;
    int64_t offset = 0;
    std::vector<uint8_t> bytes;
  };
  // One step of a file swap.
  struct Swap {
    enum Kind : uint8_t {
      kRename = 1,  // from replaces to (rename), while guard exists
      kKeep = 2,    // to becomes a second name of from (the old file kept as a
                    // backup while from is replaced), while guard exists
      kRemove = 3,  // from goes, while guard exists
    };
    uint8_t kind = kRename;
    std::string from;
    std::string to;
    std::string guard;
    std::string table;
  };
  std::vector<File> files;
  std::vector<Region> regions;
  std::vector<Swap> swaps;
  bool swaps_complete = false;  // the swap's end record was read
  bool Empty() const { return files.empty() && regions.empty() && swaps.empty(); }
  // Whether the journal touched a file of `table`, or swaps its files.
  bool Touches(const std::string& table) const;
  // The tables it touched, each once.
  std::vector<std::string> Tables() const;
};

// Reads the valid records of a journal file (by descriptor).
JournalContents ReadJournal(int fd);
// Turns the names read back into plain file names of the journal's folder
// (a journal of an older build holds whole paths: their last part counts) and
// checks them: every file record one of its table's own files, every swap
// name a plain name that is neither the lock file nor a journal. False, with
// the first name refused in `refused`, when one is not.
bool PlainJournalNames(JournalContents& contents, const FolderFileSettings& files, std::string* refused);
// Puts the old bytes back and cuts grown files of `folder` (ending with "/",
// or empty for the current folder), then flushes them. False when any step
// failed (errno of the first failure kept).
bool ApplyJournal(const std::string& folder, const JournalContents& contents);
// Carries out the steps of a swap not yet done, then flushes the folder.
// False when a step failed (errno kept).
bool ApplySwaps(const std::string& folder, const std::vector<JournalContents::Swap>& steps);

struct JournalCoverOptions {
  // The flush of a durable unit waits for Sync.
  bool defer_flush = false;
  // A flush covers ahead what it is about to write, every write of it
  // covered again when it happens: the stretches read stay for it (see
  // LendOldBytes). Only then are they kept, since nothing else announces
  // each of its writes.
  bool keep_stretches = false;
  // Kept stretches also join pieces this many bytes apart: the flush writes
  // across such gaps in one write, and then finds the bytes between them
  // held instead of reading them again.
  int64_t stretch_gap = 0;
  // The file object the unit writes through: old bytes its mapping holds
  // already are copied from there instead of read from the disk (it is
  // checked to be the very file the journal names).
  TEngineFile* writer = nullptr;
};

class TCommitJournal {
 public:
  // `folder_path` ends with "/"; `lock_file_name` names the folder's lock file;
  // `files` gives the table extensions.
  TCommitJournal(std::string folder_path, std::string lock_file_name, FolderFileSettings files = {});
  ~TCommitJournal();
  TCommitJournal(const TCommitJournal&) = delete;
  TCommitJournal& operator=(const TCommitJournal&) = delete;

  // A unit groups the writes that must land together. Units nest: only the
  // outermost one retires the journal. `durable`: the journal and the table
  // files are flushed to the disk (a transaction commit, ForceBufferFlush).
  void BeginUnit(bool durable);
  bool InUnit() const { return depth_ > 0; }
  bool UnitOpen() const { return unit_started_; }
  // True while the running unit touched a file of `table`.
  bool UnitCovers(const std::string& table) const;
  // Records the old bytes of [offset, offset + length) of the named table
  // file unless recorded already in this unit; a negative length covers
  // everything from offset to the file's end (a truncation). The records are
  // written (and flushed when the unit is durable) before this returns.
  // Raises the engine's write error when the journal cannot be written.
  void Cover(const std::string& file_name, const std::string& table, int64_t offset, int64_t length);
  // Several regions of one file with one journal write.
  void CoverRegions(const std::string& file_name, const std::string& table,
                    const std::vector<std::pair<int64_t, int64_t>>& regions, const JournalCoverOptions& options = {});
  // Writes what deferred covers held back, and flushes it (durable units
  // only). Any cover that is not deferred writes held records too.
  void Sync();
  // Ends one level; the outermost flushes the touched files (durable unit)
  // and retires the journal. Raises when a flush or the retirement fails; the
  // unit is then still open and the caller rolls it back.
  void FinishUnit();
  // Hands the heap's free memory back to the system (malloc_trim) as the
  // outermost unit ends: while its durable flush waits for the disk, else
  // at once there. A unit's caller whose transaction held more than its
  // caches asks for it; without a unit it is the caller's to do.
  void TrimHeapAtFinish() { trim_heap_ = true; }
  // Rolls the open unit back: old bytes in, grown files cut, flushed, then
  // the journal retired. When the rollback itself fails the journal file is
  // given up (its lock released) so that the next process that looks rolls it
  // back, and this object starts a new file for its next unit. Never raises.
  // Returns the tables the unit touched.
  std::vector<std::string> AbortUnit();
  // True once after a rollback that failed and left its records behind.
  // Whether the last unit's writes are on disk with nothing left to undo them
  // (a retirement whose flush failed while no write could put it back).
  bool TakeUndoLost() {
    bool v = undo_lost_;
    undo_lost_ = false;
    return v;
  }
  bool TakeGaveUp() {
    bool v = gave_up_;
    gave_up_ = false;
    return v;
  }
  // Tables the open unit touched.
  std::vector<std::string> TouchedTables() const;

  // Replaces files of this folder (named by their paths, which must lie in
  // it) by a swap that lands whole: the steps are recorded and
  // flushed, carried out, the folder flushed, and only then is the journal
  // retired. Outside any unit. Raises the engine's write error (with the
  // system's code) when the steps could not be recorded, the old files then
  // in place; a step that fails is tried again at once, and when it still
  // fails the journal is left for the next one who looks, who finishes it.
  void RunSwap(const std::vector<JournalContents::Swap>& steps, const std::string& table);

  // The bytes of [offset, offset + length) of a file this unit covered, as
  // they are in the file now, when the unit read them while covering and no
  // write of the unit has replaced them since: a flush that writes a stretch
  // whole (its unchanged bytes with its changed ones) need not read them
  // again. Lend hands out the kept stretch itself, when one holds the range
  // whole: the caller may write into it, and it is no longer the file's.
  // Null / false when not held.
  uint8_t* LendOldBytes(const std::string& file_name, int64_t offset, int64_t length);
  bool CopyOldBytes(const std::string& file_name, int64_t offset, int64_t length, uint8_t* into);
  // At least `size` bytes for a flush to fill and write a run in that no
  // kept stretch holds: memory of this unit's kept stretches from which
  // nothing will be taken any more (each stretch in it lent or written over
  // since), made already, else one block of the unit's for every file it
  // writes, sized once for the widest stretch the unit's covers read without
  // keeping it (or a wider run). The caller is done with it before the next
  // call. Null outside a unit.
  uint8_t* SpareBytes(size_t size);

  const std::string& FileName() const { return name_; }
  // A reusable journal's retired file is not removed when this object goes:
  // it waits, locked, for the next journal of the same folder in this
  // process, which then needs no new file and no flush of the folder (a
  // server whose sessions come and go).
  void SetReusable(bool reusable) { reusable_ = reusable; }
  // Removes the retired journal files that wait for reuse.
  static void ReleaseRetiredFiles();
  // Journal writes and flushes since this object was made (statistics).
  uint64_t Flushes() const { return flushes_; }
  // Reads of old bytes from the disk (statistics): those the writer's
  // mapping held were copied from there instead.
  uint64_t OldByteReads() const { return old_byte_reads_; }

 private:
  void EnsureFile();
  void StartUnitRecords();
  // Bytes that are always written over before they are read: growing one
  // leaves the new part as it is, not zeroed. Blocks of a quarter megabyte or
  // more are mapped on their own, in huge pages where the system has them: a
  // large unit fills megabytes once, and a page fault for every 4 KiB of them
  // costs more than the copies.
  using Buffer = std::vector<uint8_t, FilledAllocator<uint8_t>>;
  // A stretch of a file as the unit found it, read whole while covering
  // (old bytes and the bytes between them), kept so that the flush that
  // follows takes the bytes it does not change from memory. What a write of
  // the unit has replaced since is noted and never handed out.
  struct Image {
    int64_t from = 0;
    uint8_t* bytes = nullptr;  // in image_area_ or more_areas_
    size_t size = 0;
    std::vector<std::pair<int64_t, int64_t>> written;  // [from, to)
    // The end of the bytes from `at` on that still hold the file's bytes
    // (`at` itself when none does).
    int64_t ValidEnd(int64_t at) const;
    // Whether none of its bytes is the file's any more (and never will be
    // again in this unit).
    bool Spent();
    bool spent = false;
  };
  struct Touched {
    std::string name;   // as the caller gave it
    std::string plain;  // within the folder
    std::string table;
    int fd = -1;
    mode_t mode = 0;  // its permissions
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t old_size = 0;
    std::map<int64_t, int64_t> covered;  // start -> end, disjoint
    std::vector<Image> images;
    // A stretch did not fit: no later one of the file is kept.
    bool kept_all = false;
  };
  // A table file's descriptor, open from one unit to the next.
  struct KeptFile {
    std::string name;
    std::string plain;  // within the folder
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t last_unit = 0;  // the last unit that touched it
  };
  // Descriptors kept: at most this many, each touched within the last
  // kKeptUnits units.
  static constexpr size_t kMostKeptFiles = 16;
  static constexpr uint64_t kKeptUnits = 256;
  uint64_t unit_count_ = 0;
  Touched& Touch(const std::string& file_name, const std::string& table);
  Touched* FindTouched(const std::string& file_name);
  void AppendRecord(uint32_t type, const std::vector<uint8_t>& payload, Buffer& out);
  // The region records of `count` pieces of one stretch of a file (in file
  // order, at most a read gap apart), their old bytes read from the file in
  // one read: into an image of the stretch when it is kept and the unit's
  // budget for images lasts, else straight into place. False (errno set, `out` as it
  // was) when the read fails.
  bool AppendRegionRecords(Touched& t, TEngineFile* writer, uint32_t index, const std::pair<int64_t, int64_t>* pieces,
                           size_t count, bool keep_stretch, bool may_map, Buffer& out);
  void WriteOut(const Buffer& bytes, bool defer_flush);
  // Writes to the journal file (FaultWrite's convention): through a mapping
  // of its head where the file is that long already, else a system write.
  int32_t PutJournal(int64_t offset, const void* bytes, int32_t count);
  // Spoils or restores the first record (a retired journal, or a retirement
  // taken back).
  bool InvalidateJournal();
  bool RevalidateJournal();
  void DropJournalMap();
  // Writes the records a flush's cover held back (see out_held_).
  void WriteHeld();
  void CloseTouched();
  void GiveUpFile();
  // The file's name within the folder; raises for a file elsewhere.
  std::string PlainName(const std::string& file_name, const std::string& table) const;
  // The journal's permissions become `mode` before old bytes with it go in.
  void TakeMode(mode_t mode, bool first_of_unit, const std::string& table);
  [[noreturn]] void RaiseJournalError(const std::string& table) const;

  std::string folder_;
  std::string prefix_;
  FolderFileSettings files_;
  std::string name_;
  int fd_ = -1;
  // The head of the journal file mapped for writing, and the file's length
  // as this writer knows it (-1: not measured): only this writer changes it.
  uint8_t* head_map_ = nullptr;
  bool head_map_failed_ = false;
  int64_t known_length_ = -1;
  bool reusable_ = false;
  mode_t mode_ = 0;       // the journal file's permissions
  mode_t unit_mode_ = 0;  // what the running unit's files allow
  int depth_ = 0;
  bool durable_ = false;
  bool trim_heap_ = false;  // TrimHeapAtFinish asked for it
  bool unit_started_ = false;
  uint64_t nonce_ = 0;
  int64_t end_ = 0;               // bytes of the journal written in this unit
  std::vector<Touched> touched_;  // their descriptors are kept_'s
  std::vector<KeptFile> kept_;
  Buffer out_;  // the records of one cover, before they are written
  // out_ holds records of a flush's covers not written yet: the next cover
  // adds its own to them, and Sync or the next write puts them out.
  bool out_held_ = false;
  Buffer gap_;  // the bytes between pieces read together, thrown away
  // The stretches a unit keeps, one after the other: filled again by every
  // unit, so that they cost no fresh memory after the first.
  Buffer image_area_;
  // Areas of a unit whose later files needed more than the first area has
  // left; they go at the unit's end.
  std::vector<Buffer> more_areas_;
  uint8_t* area_free_ = nullptr;  // where the next kept stretch goes
  size_t area_room_ = 0;          // free bytes there
  // SpareBytes' list of the memory the stretches still needed take.
  std::vector<std::pair<uint8_t*, uint8_t*>> spare_scan_;
  // The widest stretch a cover of the unit read but did not keep, and the
  // block SpareBytes hands out when the area has no room.
  size_t spare_need_ = 0;
  Buffer spare_area_;
  size_t spare_made_ = 0;  // the largest block made in the unit
  std::vector<struct iovec> iov_;
  // The file as this process knows it, for the watches of its other
  // sessions; null while there is no file.
  std::shared_ptr<LiveJournal> live_;
  uint64_t flushes_ = 0;
  uint64_t old_byte_reads_ = 0;
  size_t held_bytes_ = 0;  // in the images of the running unit
  bool gave_up_ = false;
  bool undo_lost_ = false;
  bool unsynced_ = false;
  // A new journal file whose name the folder has not flushed yet: the
  // journal's first flush takes the folder's with it, side by side.
  bool name_unsynced_ = false;
};

// What another writer's journals look like from here: every check of a table
// lock asks whether a journal that touched the table waits for a rollback.
class TJournalWatch {
 public:
  TJournalWatch(std::string folder_path, std::string lock_file_name, std::string own_journal,
                FolderFileSettings files = {});
  ~TJournalWatch();
  TJournalWatch(const TJournalWatch&) = delete;
  TJournalWatch& operator=(const TJournalWatch&) = delete;

  enum class State { kClear, kBusy, kDead };
  // Whether a journal of another writer that touched `table` still holds
  // records: kBusy while its owner (or a process rolling it back) lives,
  // kDead when nobody holds it. Costs one stat of the folder and one fstat
  // per journal file while nothing changes.
  State Check(const std::string& table);
  // The checks of `tables`, whose locks were all taken before this call,
  // answered by one look at the folder taken now: a journal that touched one
  // of them was made before its writer gave its lock up, so before this
  // look. Only when no journal of another writer in the folder holds records
  // (false: nothing shared, each check looks for itself); until EndSharedLook.
  bool BeginSharedLook(std::vector<std::string> tables);
  void EndSharedLook();
  // Rolls back the dead journals that touched `table`, taking the write
  // region of each table they touched through `locks` (a region the folder
  // holds already is used as it is). Returns the tables rolled back; raises
  // nothing (a journal whose rollback fails stays for the next one).
  std::vector<std::string> RecoverFor(const std::string& table, TDataDirectoryLocks* locks);
  // Every dead journal of the folder, whatever it touched (backup, open).
  std::vector<std::string> RecoverAll(TDataDirectoryLocks* locks);
  void SetOwnJournal(const std::string& name) { own_ = name; }
  // The journals refused since the last call, each by the name it was kept
  // aside under (or its own name, when it could not be moved).
  std::vector<std::string> TakeRefused() {
    std::vector<std::string> v;
    v.swap(refused_);
    return v;
  }

 private:
  struct Foreign {
    int fd = -1;
    // Set when the journal is one of this process's own: its state is then
    // known without reading the file.
    std::shared_ptr<LiveJournal> live;
  };
  void Rescan();
  // Takes the folder's times, and scans it again when they moved; false when
  // the folder cannot be looked at.
  bool Look();
  // The journals known now that touched `table`, as Check tells them.
  State Checked(const std::string& table);
  // Whether a journal may hold records (of `table`, of any table when null):
  // this process's own are asked, others read.
  bool MayHold(Foreign& j, const std::string* table);
  // Renames a journal aside and notes it; its descriptor is closed.
  void Refuse(const std::string& name, int fd);
  // Whether a dead journal's names pass; refuses it (claimed) when not.
  bool NamesPass(const std::string& name, int fd, JournalContents& contents);
  // Rolls back a journal this object holds the claim of.
  void RecoverClaimed(const std::string& name, int fd, const JournalContents& contents, TDataDirectoryLocks* locks,
                      std::vector<std::string>& rolled_back);
  std::vector<std::string> Recover(const std::string* table, TDataDirectoryLocks* locks);

  std::string folder_;
  std::string prefix_;
  FolderFileSettings files_;
  std::string own_;
  std::vector<std::string> refused_;
  struct timespec seen_mtime_ {};
  ino_t seen_ino_ = 0;
  int folder_fd_ = -1;
  bool scanned_ = false;
  std::map<std::string, Foreign> journals_;
  // Whether every journal known was this process's own at the last full
  // check, with the process's count of journals that had left then and
  // the process it was (see Checked).
  bool only_live_ = false;
  uint64_t left_seen_ = 0;
  pid_t owner_pid_ = 0;
  // The tables of the shared look, and whether its look was taken.
  std::vector<std::string> look_tables_;
  bool look_taken_ = false;
};

// The prefix of every journal file name of a folder with this lock file.
std::string JournalNamePrefix(const std::string& lock_file_name);
// The prefix a refused journal is kept aside under (no journal has it).
std::string RefusedJournalPrefix(const std::string& lock_file_name);

}  // namespace kvdb

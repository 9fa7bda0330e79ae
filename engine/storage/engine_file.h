// Engine files: TEngineFile binds one file name to one handle of the
// process-wide file object and turns the object's numeric results into engine
// errors; the stream adapters read and write an open one at positions of
// their own. The cache of the table files built on it is in buffer_cache.h.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/compression.h"
#include "engine/storage/file_services.h"

namespace kvdb {

class TBaseFile;  // one file name inside the process (file_object.h)
struct TMemoryBudget;

class TEngineFile {
 public:
  TEngineFile();
  virtual ~TEngineFile();
  TEngineFile(const TEngineFile&) = delete;
  TEngineFile& operator=(const TEngineFile&) = delete;

  // Set before Open or CreateFile.
  void SetFileName(const std::string& name);
  void SetInMemory(bool v) { in_memory_ = v; }
  void SetExclusive(bool v) { exclusive_ = v; }
  void SetReadOnly(bool v) { read_only_ = v; }
  void SetTemporary(bool v) { temporary_ = v; }
  void SetHidden(bool v) { hidden_ = v; }
  // In-memory files only: the memory budget the file counts against.
  void SetMemoryBudget(std::shared_ptr<TMemoryBudget> budget) { memory_budget_ = std::move(budget); }
  // CreateFile refuses (11013) a name that exists already instead of
  // emptying what is there.
  void SetMustBeNew(bool v) { must_be_new_ = v; }

  const std::string& FileName() const { return file_name_; }
  // The name used in messages; the table files give their table's name.
  virtual std::string GetFileName() const { return file_name_; }
  virtual std::string GetDatabaseName() const { return std::string(); }
  bool IsInMemory() const { return in_memory_; }
  bool IsExclusive() const { return exclusive_; }
  bool IsReadOnly() const { return read_only_; }
  bool IsReadOnlyOnDisk() const { return read_only_on_disk_; }
  bool IsOpen() const { return open_; }
  bool IsTemporary() const { return temporary_; }
  bool IsHidden() const { return hidden_; }
  uint32_t HandleId() const { return handle_; }

  // Whether the named file exists (in-memory registry, open files or disk).
  bool Exists() const;
  virtual void Open();        // 11010 when missing; else the registry's code
  virtual void CreateFile();  // creates or overwrites
  virtual void Close();
  void Delete();
  void Rename(const std::string& new_name);

  // At the current position. Read raises 9217 on a short read unless allowed.
  uint32_t Read(void* buffer, uint32_t count, bool allow_short = false);
  void Write(const void* buffer, uint32_t count);  // count 0 truncates here; 9218
  int64_t Seek(int origin, int64_t offset);        // 0 start, 1 current, 2 end
  int64_t GetSize();
  void Flush();  // to the disk; 9218 when the system flush fails
  // Has the system begin writing this file's changed pages to the disk
  // without waiting for them; nothing is durable until a Flush.
  void StartWriteback();
  bool LockRange(bool lock, uint64_t offset, uint64_t length, bool brief = false);
  // One range over `owned` ranges the caller holds inside it, and its release
  // that keeps single bytes (file object's LockRangeOver / UnlockRangeExcept).
  bool LockRangeOver(uint64_t offset, uint64_t length, size_t owned);
  bool UnlockRangeExcept(uint64_t offset, const std::vector<uint64_t>& keep);
  // Releases ranges held through this file (ascending starts), neighbours
  // together; how many of the first ones went (file object's UnlockRanges).
  size_t UnlockRanges(const std::vector<uint64_t>& starts);
  void LockIO();
  void UnlockIO();
  // Seek and read (or write) as one step under the I/O section.
  uint32_t ReadAt(int64_t offset, void* buffer, uint32_t count, bool allow_short = false);
  void WriteAt(int64_t offset, const void* buffer, uint32_t count);

  // Compressed copies through the engine's compressed streams (level 0 copies
  // plainly). The stored size is the length of the stream in the source.
  void CopyToFile(const std::string& target, uint8_t level, const StreamProgress* progress = nullptr);
  void CopyFromFile(const std::string& source, const StreamProgress* progress = nullptr);
  // Copies `length` bytes at `offset` of this file to `target_offset` of
  // `target` inside the system, never through the process's memory: both
  // files on disk and no fault plan counting the writes. False when the
  // system does not copy them so (what it copied by then may stand in the
  // target); the caller then copies them its own way.
  bool CopyRangeInSystem(TEngineFile& target, int64_t offset, int64_t target_offset, int64_t length);
  // Appends this whole file to `target` at its position; returns the bytes written.
  int64_t CopyToOpenFile(TEngineFile& target, uint8_t level, const StreamProgress* progress = nullptr);
  // Replaces this file's contents by the stream of stored_size bytes at the
  // source's position (the source is left behind it).
  void CopyFromOpenFile(TEngineFile& source, int64_t stored_size, const StreamProgress* progress = nullptr);
  void SkipCopyInOpenFile(TEngineFile& source, int64_t stored_size);

  // Raises code with this file's name (table files: table and database names).
  [[noreturn]] void RaiseFileError(uint16_t code) const;

  TBaseFile* FileObject() const { return file_; }

  // The bytes [offset, offset + count) through a read-only mapping of the
  // file, or nullptr where they must be read (an in-memory file, a mapping
  // that failed, the process's mapped blocks all taken, or bytes past the end
  // the file had when last measured). The file is mapped a block of
  // kMapBlockBytes at a time, each when first asked for, inside one reserved
  // stretch of addresses: the system maps no page of a block nobody asked for
  // (a fault maps whole runs of cached pages where it may), so the resident
  // memory of the mapping follows the blocks read and not the file's size.
  // The caller makes sure the file cannot shrink below what was measured
  // while it reads: it holds a table lock that keeps writers out, or the file
  // is open exclusively. Anything that may have cut the file back forgets the
  // measure (ForgetMappedSize), and the next mapped read measures again.
  const uint8_t* MappedBytes(int64_t offset, uint32_t count) {
    if (offset >= 0 && int64_t(count) <= map_size_ - offset && BlocksMapped(uint64_t(offset), count))
      return map_base_ + offset;
    return MapSlow(offset, count);
  }
  // The first `count` bytes (at most a page: the header) where the file's
  // first block is mapped already, or nullptr: the first page of a table
  // file stays while it is open, since no file is ever cut below its header,
  // so they need no measure of the file's length.
  const uint8_t* MappedHeadBytes(uint32_t count) const {
    return count <= 4096 && map_base_ != nullptr && BlockMapped(0) ? map_base_ : nullptr;
  }
  // The same bytes where the mapping holds them already (their blocks mapped,
  // within the size last measured), or nullptr: this maps and measures
  // nothing, so it costs no system call and no new resident page tables.
  const uint8_t* MappedBytesIfMapped(int64_t offset, uint32_t count) const {
    return offset >= 0 && int64_t(count) <= map_size_ - offset && BlocksMapped(uint64_t(offset), count)
               ? map_base_ + offset
               : nullptr;
  }
  // The file's bytes [offset, offset + count) as they are now, for a writer
  // holding the file's write lock who keeps the old bytes of what it is about
  // to overwrite: through the mapping where this file may use it (with
  // `may_map`, mapping the blocks they lie in), or nullptr (the caller reads
  // them).
  virtual const uint8_t* CurrentBytes(int64_t offset, uint32_t count, bool may_map) {
    return MappedBytesIfMapped(offset, count);
  }
  // Whether this file's open descriptor is the file with this device and inode.
  bool IsFile(dev_t dev, ino_t ino) const;
  static constexpr uint32_t kMapBlockBytes = 64 << 10;
  // Blocks of this file mapped now, of those [offset, offset + count) lies
  // in the ones not mapped yet, and the blocks mapped by the whole process.
  uint32_t MappedBlocks() const { return map_block_count_; }
  uint32_t BlocksToMap(int64_t offset, uint64_t count) const;
  static uint32_t ProcessMappedBlocks();
  void ForgetMappedSize() { map_size_ = -1; }
  // The bytes [offset, offset + count) of an in-memory file where they lie
  // as one run (see TBaseFile::BytesInMemory), or nullptr.
  const uint8_t* BytesInMemory(int64_t offset, uint32_t count) const;
  // The run of an in-memory file's bytes that holds byte `offset` (see
  // TBaseFile::PieceInMemory), or nullptr.
  const uint8_t* PieceInMemory(int64_t offset, int64_t& start, uint32_t& length) const;

 protected:
  // Around every write; table files hand them to their table's journal.
  virtual bool BeforeWrite(int64_t offset, int64_t length) { return false; }
  virtual void AfterWrite(bool own_unit, bool ok) {}
  // Writes [offset, offset + count) with the file object's convention (the
  // bytes written, or -1): through the file's mapping where it holds every
  // byte already and may be written, else with a system write.
  int32_t PutAt(int64_t offset, const void* buffer, int32_t count);
  void ApplyMemoryBudget();

  bool in_memory_ = false;
  std::shared_ptr<TMemoryBudget> memory_budget_;
  TBaseFile* file_ = nullptr;
  std::string file_name_;
  uint32_t handle_ = 0;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool read_only_on_disk_ = false;
  bool open_ = false;
  bool temporary_ = false;
  bool hidden_ = false;
  bool must_be_new_ = false;

 private:
  const uint8_t* MapSlow(int64_t offset, uint32_t count);
  void Unmap();

  bool BlockMapped(uint64_t block) const {
    return (block >> 6) < map_blocks_.size() && ((map_blocks_[block >> 6] >> (block & 63)) & 1) != 0;
  }
  static uint64_t LastBlock(uint64_t offset, uint64_t count) {
    return (offset + count - (count != 0 ? 1 : 0)) >> kMapBlockShift;
  }
  bool BlocksMapped(uint64_t offset, uint32_t count) const {
    const uint64_t last = LastBlock(offset, count);
    for (uint64_t b = offset >> kMapBlockShift; b <= last; ++b)
      if (!BlockMapped(b)) return false;
    return true;
  }
  static constexpr uint32_t kMapBlockShift = 16;
  static_assert(kMapBlockBytes == uint32_t(1) << kMapBlockShift);

  // The reserved stretch (no access where no block is mapped) and its length,
  // a whole number of blocks; one bit per block mapped over it.
  const uint8_t* map_base_ = nullptr;
  size_t map_length_ = 0;
  std::vector<uint64_t> map_blocks_;
  uint32_t map_block_count_ = 0;
  int64_t map_size_ = -1;  // the file's size when last measured; -1 unknown
  bool map_failed_ = false;
  // Every block mapped so far may be written through: the descriptor they
  // came from was open for writing, and this file was not opened read-only.
  bool map_writable_ = false;
};

// Stream adapters over an open engine file, each at a position of its own (the
// file's position is left alone). The input gives at most `limit` bytes from
// `start` (a negative limit: up to the end), each read possibly short; the
// output writes from `start` on.
class EngineFileInput : public StreamInput {
 public:
  explicit EngineFileInput(TEngineFile& file, int64_t start = 0, int64_t limit = -1)
      : file_(file), pos_(start), end_(limit >= 0 ? start + limit : INT64_MAX) {}
  size_t Read(uint8_t* buffer, size_t count) override;
  int64_t Position() override { return pos_; }
  void Seek(int64_t position) override { pos_ = position; }

 private:
  TEngineFile& file_;
  int64_t pos_;
  int64_t end_;
};

class EngineFileOutput : public StreamOutput {
 public:
  explicit EngineFileOutput(TEngineFile& file, int64_t start = 0) : file_(file), pos_(start) {}
  void Write(const uint8_t* buffer, size_t count) override;
  int64_t Position() const { return pos_; }

 private:
  TEngineFile& file_;
  int64_t pos_;
};

}  // namespace kvdb

// Engine files over the file registries: opening, reading and writing
// through the process-wide file object, the read-only mapping, copies between
// files, and the engine settings the table files read.
#include "engine/storage/engine_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/md5.h"
#include "engine/core/os_services.h"
#include "engine/storage/fault_injection.h"
#include "engine/storage/file_object.h"
#include "engine/storage/file_registry.h"

namespace kvdb {

// ---------------------------------------------------------------------------
// TEngineFile

TEngineFile::TEngineFile() = default;

TEngineFile::~TEngineFile() {
  Unmap();
  if (open_) {
    try {
      TEngineFile::Close();
    } catch (...) {
    }
  }
}

void TEngineFile::SetFileName(const std::string& name) { file_name_ = name.size() > 255 ? name.substr(0, 255) : name; }

void TEngineFile::RaiseFileError(uint16_t code) const {
  RaiseError(code, {.table = GetFileName(), .database = GetDatabaseName()});
}

bool TEngineFile::Exists() const { return FileRegistry(in_memory_).FileExists(file_name_); }

void TEngineFile::Open() {
  Unmap();
  if (!Exists()) RaiseFileError(KVDB_OSENOENT);
  bool read_only = read_only_;
  bool read_only_on_disk = false;
  TBaseFile* file = nullptr;
  int32_t result = FileRegistry(in_memory_)
                       .OpenFile(file_name_, hidden_, temporary_, exclusive_, read_only, read_only_on_disk, &file);
  if (result < 0 || file == nullptr) RaiseFileError(uint16_t(-(result < 0 ? result : -KVDB_OSENOENT)));
  file_ = file;
  handle_ = uint32_t(result);
  ApplyMemoryBudget();
  read_only_ = read_only;
  read_only_on_disk_ = read_only_on_disk;
  open_ = true;
}

void TEngineFile::CreateFile() {
  Unmap();
  TBaseFile* file = nullptr;
  int32_t result = FileRegistry(in_memory_).CreateFile(file_name_, hidden_, temporary_, &file, must_be_new_);
  if (result < 0 || file == nullptr) RaiseFileError(uint16_t(-(result < 0 ? result : -KVDB_WRITEERR)));
  file_ = file;
  handle_ = uint32_t(result);
  ApplyMemoryBudget();
  read_only_ = false;
  read_only_on_disk_ = false;
  open_ = true;
}

void TEngineFile::ApplyMemoryBudget() {
  if (!in_memory_ || !memory_budget_) return;
  if (auto* memory = dynamic_cast<TMemoryFile*>(file_)) memory->SetBudget(memory_budget_);
}

void TEngineFile::Close() {
  Unmap();
  if (!open_) return;
  TBaseFile* file = file_;
  uint32_t handle = handle_;
  file_ = nullptr;
  handle_ = 0;
  open_ = false;
  FileRegistry(in_memory_).CloseFile(file, handle);
}

void TEngineFile::Delete() {
  int32_t result = FileRegistry(in_memory_).DeleteFile(file_name_);
  if (result < 0) RaiseFileError(uint16_t(-result));
}

void TEngineFile::Rename(const std::string& new_name) {
  int32_t result = FileRegistry(in_memory_).RenameFile(file_name_, new_name);
  if (result < 0) RaiseFileError(uint16_t(-result));
  SetFileName(new_name);
}

uint32_t TEngineFile::Read(void* buffer, uint32_t count, bool allow_short) {
  if (!open_ || count > uint32_t(INT32_MAX)) RaiseFileError(KVDB_READERR);
  int32_t got = file_->Read(handle_, buffer, int32_t(count));
  if (got < 0) RaiseFileError(KVDB_READERR);
  if (uint32_t(got) < count && !allow_short) RaiseFileError(KVDB_READERR);
  return uint32_t(got);
}

void TEngineFile::Write(const void* buffer, uint32_t count) {
  if (!open_ || count > uint32_t(INT32_MAX)) RaiseFileError(KVDB_WRITEERR);
  const int64_t at = file_->Seek(handle_, 1, 0);
  const bool own_unit = BeforeWrite(at, count == 0 ? -1 : int64_t(count));
  if (count == 0) ForgetMappedSize();
  int32_t put = file_->Write(handle_, buffer, int32_t(count));
  const bool ok = put >= 0 && uint32_t(put) == count;
  AfterWrite(own_unit, ok);
  if (!ok) RaiseFileError(KVDB_WRITEERR);
}

uint32_t TEngineFile::ReadAt(int64_t offset, void* buffer, uint32_t count, bool allow_short) {
  if (!open_ || count > uint32_t(INT32_MAX) || offset < 0) RaiseFileError(KVDB_READERR);
  int32_t got = file_->ReadAt(handle_, offset, buffer, int32_t(count));
  if (got < 0) RaiseFileError(KVDB_READERR);
  if (uint32_t(got) < count && !allow_short) RaiseFileError(KVDB_READERR);
  return uint32_t(got);
}

void TEngineFile::WriteAt(int64_t offset, const void* buffer, uint32_t count) {
  if (!open_ || count > uint32_t(INT32_MAX) || offset < 0) RaiseFileError(KVDB_WRITEERR);
  const bool own_unit = BeforeWrite(offset, count == 0 ? -1 : int64_t(count));
  if (count == 0) ForgetMappedSize();
  // Nobody else has a handle on an in-memory file opened exclusively.
  int32_t put = in_memory_ && exclusive_ && file_->WriteInPlace(handle_, offset, buffer, count)
                    ? int32_t(count)
                    : PutAt(offset, buffer, int32_t(count));
  const bool ok = put >= 0 && uint32_t(put) == count;
  AfterWrite(own_unit, ok);
  if (!ok) RaiseFileError(KVDB_WRITEERR);
}

int32_t TEngineFile::PutAt(int64_t offset, const void* buffer, int32_t count) {
  // A write through the mapping costs no system call. It goes only where the
  // mapping holds the bytes already, inside the size last measured, which is
  // where the writer may read them from as well (see MappedBytes); a write
  // that makes the file longer is a system write. So is a long one: each page
  // it writes first would cost a fault, dearer than its share of one system
  // write. So is every write while a fault plan counts them or while the
  // process flushes its files (see MappedWritesPay).
  constexpr int32_t kMappedWriteMost = 16 << 10;
  if (count > 0 && count <= kMappedWriteMost && map_writable_) {
    const uint8_t* at = MappedBytesIfMapped(offset, uint32_t(count));
    if (at != nullptr && MappedWritesPay()) {
      std::memcpy(const_cast<uint8_t*>(at), buffer, size_t(count));
      file_->Seek(handle_, 0, offset + count);
      return count;
    }
  }
  return file_->WriteAt(handle_, offset, buffer, count);
}

namespace {
// Blocks mapped by all the files of the process. Each block apart from its
// neighbours is an area of its own for the system, which allows a process a
// limited number of them: past this many blocks, reads are system reads.
constexpr uint32_t kMaxProcessMappedBlocks = 8192;
std::atomic<uint32_t> process_mapped_blocks{0};
}  // namespace

uint32_t TEngineFile::ProcessMappedBlocks() { return process_mapped_blocks.load(std::memory_order_relaxed); }

uint32_t TEngineFile::BlocksToMap(int64_t offset, uint64_t count) const {
  if (offset < 0) return 0;
  const uint64_t last = LastBlock(uint64_t(offset), count);
  uint32_t fresh = 0;
  for (uint64_t b = uint64_t(offset) >> kMapBlockShift; b <= last; ++b) fresh += BlockMapped(b) ? 0 : 1;
  return fresh;
}

void TEngineFile::Unmap() {
  map_failed_ = false;
  if (map_base_) ::munmap(const_cast<uint8_t*>(map_base_), map_length_);
  process_mapped_blocks.fetch_sub(map_block_count_, std::memory_order_relaxed);
  map_base_ = nullptr;
  map_length_ = 0;
  std::vector<uint64_t>().swap(map_blocks_);
  map_block_count_ = 0;
  map_size_ = -1;
  map_writable_ = false;
}

const uint8_t* TEngineFile::BytesInMemory(int64_t offset, uint32_t count) const {
  return in_memory_ && file_ ? file_->BytesInMemory(offset, count) : nullptr;
}

const uint8_t* TEngineFile::PieceInMemory(int64_t offset, int64_t& start, uint32_t& length) const {
  return in_memory_ && file_ ? file_->PieceInMemory(offset, start, length) : nullptr;
}

bool TEngineFile::IsFile(dev_t dev, ino_t ino) const {
  auto* physical = dynamic_cast<const TPhysicalFile*>(file_);
  dev_t own_dev = 0;
  ino_t own_ino = 0;
  return physical && physical->Identity(own_dev, own_ino) && own_dev == dev && own_ino == ino;
}

const uint8_t* TEngineFile::MapSlow(int64_t offset, uint32_t count) {
  if (!open_ || in_memory_ || map_failed_ || offset < 0) return nullptr;
  auto* physical = dynamic_cast<TPhysicalFile*>(file_);
  if (!physical || physical->OSHandle() < 0) return nullptr;
  const int fd = physical->OSHandle();
  if (int64_t(count) > map_size_ - offset) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const int64_t size = int64_t(st.st_size);
    if (size > int64_t(map_length_)) {
      // Room to grow: blocks past the end are mapped only once the file
      // reaches them, and a growing file is seldom reserved again.
      const uint64_t want = (uint64_t(size) + uint64_t(size) / 2 + (uint64_t(1) << 20) + kMapBlockBytes - 1) &
                            ~uint64_t(kMapBlockBytes - 1);
      Unmap();
      if (want > (uint64_t(1) << 40)) {
        map_failed_ = true;
        return nullptr;
      }
      void* p = ::mmap(nullptr, size_t(want), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) {
        map_failed_ = true;
        return nullptr;
      }
      map_base_ = static_cast<const uint8_t*>(p);
      map_length_ = size_t(want);
      // The blocks of a file open for writing are mapped writable, so that
      // a writer's small writes land through the mapping.
      const int flags = read_only_ ? -1 : ::fcntl(fd, F_GETFL);
      map_writable_ = flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
    }
    map_size_ = size;
    if (int64_t(count) > map_size_ - offset) return nullptr;
  }
  const uint64_t first = uint64_t(offset) >> kMapBlockShift;
  const uint64_t last = LastBlock(uint64_t(offset), count);
  if (map_blocks_.size() <= (last >> 6)) map_blocks_.resize(size_t(last >> 6) + 1, 0);
  for (uint64_t b = first; b <= last; ++b) {
    uint64_t& word = map_blocks_[b >> 6];
    const uint64_t bit = uint64_t(1) << (b & 63);
    if (word & bit) continue;
    if (process_mapped_blocks.fetch_add(1, std::memory_order_relaxed) >= kMaxProcessMappedBlocks) {
      process_mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    uint8_t* at = const_cast<uint8_t*>(map_base_) + b * kMapBlockBytes;
    void* p = ::mmap(at, kMapBlockBytes, map_writable_ ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED | MAP_FIXED, fd,
                     off_t(b * kMapBlockBytes));
    if (p == MAP_FAILED) {
      process_mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
      // The stretch stays reserved (should the failed call have left a gap,
      // it is reserved again), and the file's reads are system reads until
      // it is opened again.
      void* gap = ::mmap(at, kMapBlockBytes, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
      if (gap != MAP_FAILED && gap != at) ::munmap(gap, kMapBlockBytes);
      map_failed_ = true;
      return nullptr;
    }
    word |= bit;
    ++map_block_count_;
  }
  return map_base_ + offset;
}

int64_t TEngineFile::Seek(int origin, int64_t offset) {
  if (!open_) return 0;
  return file_->Seek(handle_, origin, offset);
}

int64_t TEngineFile::GetSize() {
  if (!open_) return 0;
  return file_->GetSize();
}

void TEngineFile::Flush() {
  if (!open_) return;
  // A flush that did not reach the disk must not pass for one that did.
  if (!file_->Flush(handle_)) RaiseFileError(KVDB_WRITEERR);
}

void TEngineFile::StartWriteback() {
  if (!open_ || in_memory_) return;
  auto* physical = dynamic_cast<TPhysicalFile*>(file_);
  if (physical == nullptr || physical->OSHandle() == kInvalidOSFileHandle) return;
  // Only a hint: the disk starts on what is written so far while the writer
  // goes on, and the flush that makes it durable later waits for less. A
  // refusal changes nothing, so its result is not asked.
  (void)::sync_file_range(physical->OSHandle(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool TEngineFile::LockRange(bool lock, uint64_t offset, uint64_t length, bool brief) {
  if (!open_ || offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX)) return false;
  return lock ? file_->LockRange(int64_t(offset), int64_t(length), brief)
              : file_->UnlockRange(int64_t(offset), int64_t(length));
}

bool TEngineFile::LockRangeOver(uint64_t offset, uint64_t length, size_t owned) {
  if (!open_ || offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX)) return false;
  return file_->LockRangeOver(int64_t(offset), int64_t(length), owned);
}

bool TEngineFile::UnlockRangeExcept(uint64_t offset, const std::vector<uint64_t>& keep) {
  if (!open_ || offset > uint64_t(INT64_MAX)) return false;
  std::vector<int64_t> bytes;
  bytes.reserve(keep.size());
  for (uint64_t b : keep) {
    if (b > uint64_t(INT64_MAX)) return false;
    bytes.push_back(int64_t(b));
  }
  return file_->UnlockRangeExcept(int64_t(offset), bytes);
}

size_t TEngineFile::UnlockRanges(const std::vector<uint64_t>& starts) {
  if (!open_) return 0;
  std::vector<int64_t> offsets;
  offsets.reserve(starts.size());
  for (uint64_t s : starts) {
    if (s > uint64_t(INT64_MAX)) break;
    offsets.push_back(int64_t(s));
  }
  return file_->UnlockRanges(offsets);
}

void TEngineFile::LockIO() {
  if (file_) file_->IOLock().lock();
}

void TEngineFile::UnlockIO() {
  if (file_) file_->IOLock().unlock();
}

size_t EngineFileInput::Read(uint8_t* buffer, size_t count) {
  int64_t room = end_ - pos_;
  if (room <= 0) return 0;
  uint32_t n = uint32_t(std::min<int64_t>({int64_t(count), room, int64_t(1) << 30}));
  uint32_t got = file_.ReadAt(pos_, buffer, n, true);
  pos_ += got;
  return got;
}

void EngineFileOutput::Write(const uint8_t* buffer, size_t count) {
  while (count > 0) {
    uint32_t n = uint32_t(std::min<size_t>(count, size_t(1) << 30));
    file_.WriteAt(pos_, buffer, n);
    pos_ += n;
    buffer += n;
    count -= n;
  }
}

bool TEngineFile::CopyRangeInSystem(TEngineFile& target, int64_t offset, int64_t target_offset, int64_t length) {
  if (!open_ || !target.open_ || in_memory_ || target.in_memory_ || target.read_only_ || offset < 0 ||
      target_offset < 0 || length < 0)
    return false;
  // Every write of a fault plan is counted (and may be undone) at the seam,
  // which a copy inside the system goes around.
  if (FaultPlanArmed()) return false;
  auto* from = dynamic_cast<TPhysicalFile*>(file_);
  auto* to = dynamic_cast<TPhysicalFile*>(target.file_);
  if (from == nullptr || to == nullptr || from == to || from->OSHandle() < 0 || to->OSHandle() < 0) return false;
  if (length == 0) return true;
  const bool own_unit = target.BeforeWrite(target_offset, length);
  bool ok = true;
  {
    std::lock_guard<std::recursive_mutex> source_guard(file_->IOLock());
    std::lock_guard<std::recursive_mutex> target_guard(target.file_->IOLock());
    loff_t in = offset, out = target_offset;
    for (int64_t left = length; left > 0 && ok;) {
      const ssize_t n = ::copy_file_range(from->OSHandle(), &in, to->OSHandle(), &out,
                                          size_t(std::min<int64_t>(left, int64_t(1) << 30)), 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ok = false;  // refused, or the source ended early
        break;
      }
      left -= n;
    }
  }
  target.AfterWrite(own_unit, ok);
  return ok;
}

int64_t TEngineFile::CopyToOpenFile(TEngineFile& target, uint8_t level, const StreamProgress* progress) {
  int64_t size = GetSize();
  int64_t start = target.Seek(1, 0);
  // A plain copy without anyone watching its progress is the system's.
  if (level == 0 && progress == nullptr && CopyRangeInSystem(target, 0, start, size)) {
    target.Seek(0, start + size);
    return size;
  }
  EngineFileInput in(*this, 0, size);
  EngineFileOutput out(target, start);
  WriteCompressedStream(in, uint64_t(size), out, level, nullptr, progress);
  target.Seek(0, out.Position());
  return out.Position() - start;
}

void TEngineFile::CopyFromOpenFile(TEngineFile& source, int64_t stored_size, const StreamProgress* progress) {
  int64_t start = source.Seek(1, 0);
  EngineFileInput in(source, start, stored_size);
  EngineFileOutput out(*this, 0);
  WriteAt(0, nullptr, 0);  // truncate first: the stream rewrites the whole file
  // The copy can hold no more than its stored bytes inflate to, and no more
  // than a table file may grow to.
  const uint64_t inflated = uint64_t(std::max<int64_t>(stored_size, 0)) * kMaxInflateRatio;
  ReadCompressedFile(in, uint64_t(stored_size), out, nullptr, progress,
                     std::min<uint64_t>(inflated, GetEngine()->MaxFileSize()));
  source.Seek(0, start + stored_size);
}

void TEngineFile::SkipCopyInOpenFile(TEngineFile& source, int64_t stored_size) { source.Seek(1, stored_size); }

void TEngineFile::CopyToFile(const std::string& target, uint8_t level, const StreamProgress* progress) {
  TEngineFile out;
  out.SetFileName(target);
  out.SetInMemory(in_memory_);
  out.CreateFile();
  CopyToOpenFile(out, level, progress);
  out.Close();
}

void TEngineFile::CopyFromFile(const std::string& source, const StreamProgress* progress) {
  TEngineFile in;
  in.SetFileName(source);
  in.SetInMemory(in_memory_);
  in.SetReadOnly(true);
  in.Open();
  CopyFromOpenFile(in, in.GetSize(), progress);
  in.Close();
}

TableFileSettings CurrentTableFileSettings() {
  TableFileSettings s;
  const TDataEngine* engine = GetEngine();
  const EngineSettings& es = engine->Settings();
  s.signature_digest = engine->SignatureDigest();
  s.default_signature_digest = MD5String(kDefaultEngineSignature);
  s.max_file_size = engine->MaxFileSize();
  s.max_record_count = engine->MaxRecordCount();
  s.lock_top = engine->Layout().lock_top;
  s.max_data_buffer_size = es.MaxTableDataBufferSize;
  s.max_data_buffer_count = es.MaxTableDataBufferCount;
  s.max_index_buffer_size = es.MaxTableIndexBufferSize;
  s.max_index_buffer_count = es.MaxTableIndexBufferCount;
  s.max_blob_buffer_size = es.MaxTableBlobBufferSize;
  s.max_blob_buffer_count = es.MaxTableBlobBufferCount;
  s.max_transaction_buffer_size = es.MaxTransactionBufferSize;
  return s;
}

uint16_t CheckVersionAndSignature(uint8_t version, const Digest16& signature, const TableFileSettings& settings) {
  if (version != kTableFormatVersion)
    return GetEngine()->IsKnownVersion(version) && version < kTableFormatVersion ? KVDB_OLDVERSION : KVDB_BADSIGNATURE;
  if (signature != settings.signature_digest && signature != settings.default_signature_digest)
    return KVDB_BADSIGNATURE;
  return 0;
}

}  // namespace kvdb

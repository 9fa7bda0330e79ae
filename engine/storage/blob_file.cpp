// The BLOB file: header and block codecs, open checks, chains of blocks with
// their free chain, verify and repair, and BLOB buffer compression.
//
// Chains are untrusted: every link must name a block of the file, a walk may
// not take more steps than the file has blocks (so a loop ends in 8963), every
// block must carry the chain's serial and its used count must fit the block.
#include "engine/storage/blob_file.h"

#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/compression.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/storage/data_file.h"
#include "engine/storage/file_object.h"

namespace kvdb {

// ---------------------------------------------------------------------------
// Codecs

void BlobFileHeader::EncodeTo(uint8_t* out) const {
  std::memset(out, 0, kEncodedLength);
  EncodeTableHeaderPrefix(*this, out);
  PutI32(out + 25, free_block);
  PutI32(out + 29, next_block);
  PutU8(out + 33, header_changed);
}

bool BlobFileHeader::DecodeFrom(const uint8_t* bytes, size_t size) {
  if (size < kEncodedLength) return false;
  ByteReader in(bytes, kEncodedLength);
  DecodeTableHeaderPrefix(*this, in);
  free_block = in.I32();
  next_block = in.I32();
  header_changed = 0;
  return true;
}

void BlockHeader::EncodeTo(uint8_t* out) const {
  PutI32(out + 0, prev);
  PutI32(out + 4, next);
  PutU16(out + 8, used);
  PutU32(out + 10, owner_serial);
  PutU32(out + 14, blob_size);
}

void BlockHeader::DecodeFrom(const uint8_t* bytes) {
  ByteReader in(bytes, kEncodedLength);
  prev = in.I32();
  next = in.I32();
  used = in.U16();
  owner_serial = in.U32();
  blob_size = in.U32();
}

// ---------------------------------------------------------------------------
// TBlock

void TBlock::Assign(const TBuffer& other) {
  TBuffer::Assign(other);
  header_ = static_cast<const TBlock&>(other).header_;
}

void TBlock::Clear(uint32_t kind) {
  TBuffer::Clear(kind);
  header_ = BlockHeader();
}

bool TBlock::LoadFromDisk(uint8_t* image) {
  const uint32_t disk = owner_ ? owner_->GetDiskBufferSize() : data_size_ + kBlockHeaderSize;
  TableFileOwner* t = owner_ ? owner_->OwnerTable() : nullptr;
  if (t && t->IsEncrypted()) t->DecryptBuffer(image, disk);
  header_.DecodeFrom(image);
  std::memcpy(data_.data(), image + kBlockHeaderSize, data_size_);
  SetDirty(false);
  return header_.used <= data_size_;
}

void TBlock::SaveToDisk(uint8_t* image) {
  const uint32_t disk = owner_ ? owner_->GetDiskBufferSize() : data_size_ + kBlockHeaderSize;
  header_.EncodeTo(image);
  std::memcpy(image + kBlockHeaderSize, data_.data(), data_size_);
  TableFileOwner* t = owner_ ? owner_->OwnerTable() : nullptr;
  if (t && t->IsEncrypted()) t->EncryptBuffer(image, disk);
}

void TBlock::SetUsedSize(uint32_t n) {
  n = std::min(n, data_size_);
  if (header_.used == n) return;
  header_.used = uint16_t(n);
  MarkDirty();
}

void TBlock::SetBlobSize(uint32_t n) {
  if (header_.blob_size == n) return;
  header_.blob_size = n;
  MarkDirty();
}

void TBlock::SetOwnerSerial(uint32_t n) {
  if (header_.owner_serial == n) return;
  header_.owner_serial = n;
  MarkDirty();
}

void TBlock::SetPrevBlock(int32_t n) {
  if (header_.prev == n) return;
  header_.prev = n;
  MarkDirty();
}

void TBlock::SetNextBlock(int32_t n) {
  if (header_.next == n) return;
  header_.next = n;
  MarkDirty();
}

namespace {
[[noreturn]] void RaiseBlobLength(const TBufferedFile* f) {
  RaiseError(KVDB_INVALIDBLOBLEN,
             {.table = f ? f->GetFileName() : std::string(), .database = f ? f->GetDatabaseName() : std::string()});
}
}  // namespace

uint32_t TBlock::ReadData(uint32_t offset, uint32_t count, uint8_t* target) const {
  if (count > data_size_) RaiseBlobLength(owner_);
  if (offset >= header_.used) return 0;
  count = std::min<uint32_t>(count, header_.used - offset);
  std::memcpy(target, data_.data() + offset, count);
  return count;
}

uint32_t TBlock::WriteData(uint32_t offset, uint32_t count, const uint8_t* source) {
  if (count > data_size_ || offset > data_size_ - count) RaiseBlobLength(owner_);
  std::memcpy(data_.data() + offset, source, count);
  header_.used = uint16_t(offset + count);
  MarkDirty();
  return count;
}

// ---------------------------------------------------------------------------
// TBlobFile: kind

TBlobFile::TBlobFile(TableFileOwner* owner) : THeaderedFile(owner, /*header_encrypted=*/true, KVDB_HEADERCORRUPT) {}
// The blocks go back to their slabs here: the base destructor would free
// them one by one.
TBlobFile::~TBlobFile() { FreeAllBuffers(); }

std::unique_ptr<TBuffer> TBlobFile::NewBuffer() { return std::make_unique<TBlock>(this); }

TBuffer* TBlobFile::CreateBuffer() {
  const size_t bytes_each = (size_t(GetBufferSize()) + 15) / 16 * 16;
  block_slabs_.Size(bytes_each);
  const bool slab = bytes_each != 0 && bytes_each <= kPoolBlockBytes / 4 &&
                    (block_slabs_.HasFree() || (live_own_blocks_ + 1) * bytes_each > kPoolBlockBytes / 4);
  if (!slab) {
    TBuffer* b = NewBuffer().release();
    ++live_own_blocks_;
    return b;
  }
  return block_slabs_.Make(this);
}

void TBlobFile::DisposeBuffer(TBuffer* b) {
  TBlock* block = static_cast<TBlock*>(b);
  if (uint8_t* lent = block->lent_) return block_slabs_.Give(block, lent);
  delete b;
  if (live_own_blocks_ > 0) --live_own_blocks_;
}

void TBlobFile::RaiseCorrupt() const { RaiseFileError(KVDB_MEMOCORRUPT); }

uint32_t TBlobFile::GetBufferCount() const { return header_.next_block > 0 ? uint32_t(header_.next_block) - 1 : 0; }

void TBlobFile::CheckCanGrow() {
  if (EndOfData() > int64_t(settings_.max_file_size)) RaiseFileError(KVDB_TABLEFULL);
}

void TBlobFile::AddBuffer() {
  header_.next_block = int32_t(uint32_t(header_.next_block) + 1);
  header_.header_changed = 1;
}

uint32_t TBlobFile::GetMaxBuffers() const {
  uint32_t per = GetBufferSize();
  if (per == 0) return std::max<uint32_t>(1, settings_.max_blob_buffer_count);
  uint32_t n = settings_.max_blob_buffer_size / (per + kBufferBookkeeping);
  return std::clamp<uint32_t>(n, 1, std::max<uint32_t>(1, settings_.max_blob_buffer_count));
}

uint32_t TBlobFile::GetReadAheadCount(FileCursorServices* cursor, ReadDirection) {
  if (!cursor) return 1;
  return std::clamp<uint32_t>(cursor->GetBlobReadAheadCount(), 1, ReadAheadLimit());
}

// ---------------------------------------------------------------------------
// Life

void TBlobFile::Open() {
  TBufferedFile::Open();
  try {
    header_ = BlobFileHeader();
    ReadHeader();
    CheckHeaderAtOpen();
    ResetCache();
  } catch (...) {
    TBufferedFile::Close();
    throw;
  }
}

void TBlobFile::CheckHeaderAtOpen() {
  CheckHeaderFormat();
  if (block_size_ < kMinBlobBlockSize || block_size_ > kMaxBlobBlockSize || block_size_ % 8 != 0 ||
      header_.next_block < 1)
    RaiseFileError(KVDB_HEADERCORRUPT);
}

void TBlobFile::CreateFile() {
  TBufferedFile::CreateFile();
  StartNewHeader();
  header_.next_block = 1;
  ResetCache();
}

void TBlobFile::Truncate() {
  TBufferedFile::Truncate();
  header_.version = kTableFormatVersion;
  // The change counter keeps counting: other users compare it.
  header_.next_block = 1;
  header_.free_block = 0;
  header_.header_changed = 1;
}

int32_t TBlobFile::GetFreeBlock() const { return header_.free_block != 0 ? header_.free_block : header_.next_block; }

void TBlobFile::SetFreeBlock(int32_t n) {
  if (header_.free_block == n) return;
  header_.free_block = n;
  header_.header_changed = 1;
}

void TBlobFile::SetRemoteHeader(const uint8_t* header, size_t size) {
  if (!header_.DecodeFrom(header, size)) RaiseFileError(KVDB_HEADERCORRUPT);
}

void TBlobFile::VerifyHeader() {
  const int32_t f = header_.free_block;
  if (f != 0 && !ValidBlockNumber(f)) RaiseFileError(KVDB_HEADERCORRUPT);
}

bool TBlobFile::RepairHeader(FileCursorServices* log, bool verify_only) {
  bool ok = true;
  auto report = [&](const char* line) {
    ok = false;
    if (log) log->LogLine(std::string(line) + (verify_only ? "" : ", error fixed"));
  };
  int64_t size = GetSize();
  const int64_t bs = block_size_;
  if (bs > 0 && size > kBlobHeaderSize && (size - kBlobHeaderSize) % bs != 0) {
    report("BLOB blocks not aligned on even block size boundaries");
    if (!verify_only) {
      size -= (size - kBlobHeaderSize) % bs;
      WriteAt(size, nullptr, 0);
      MaybeForceFlush();
    }
  }
  const int64_t blocks = (bs > 0 && size > kBlobHeaderSize) ? (size - kBlobHeaderSize) / bs : 0;
  if (int64_t(header_.next_block) != blocks + 1) {
    report("Physical BLOB block count not correct");
    if (!verify_only) header_.next_block = int32_t(blocks + 1);
  }
  const int32_t f = header_.free_block;
  if (f != 0 && !(f >= 1 && f < header_.next_block && f <= blocks)) {
    report("Invalid free BLOB block pointer in header");
    if (!verify_only) header_.free_block = 0;
  }
  if (!verify_only) {
    header_.version = kTableFormatVersion;
    header_.header_changed = 1;
    FreeAllBuffers();
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Chains

TBlock* TBlobFile::TakeFreeBlock(FileCursorServices* cursor, uint32_t writing_serial) {
  for (;;) {
    const int32_t head = header_.free_block;
    if (head == 0) {
      TBuffer* b = GetBuffer(cursor, 0, GetBufferCount() + 1);
      if (!b) continue;
      return static_cast<TBlock*>(b);
    }
    if (!ValidBlockNumber(head)) RaiseCorrupt();
    TBlock* b = GetBlock(cursor, uint32_t(head));
    if (!b) continue;
    const int32_t next = b->GetNextBlock();
    if (next < 0 || (next != 0 && !ValidBlockNumber(next)) || next == head ||
        (writing_serial != 0 && b->GetOwnerSerial() == writing_serial)) {
      ReleaseBuffer(b);
      RaiseCorrupt();
    }
    SetFreeBlock(next);
    b->Clear(0);
    b->MarkDirty();
    return b;
  }
}

int32_t TBlobFile::WriteChain(FileCursorServices* cursor, int32_t first, uint32_t serial, const uint8_t* bytes,
                              uint32_t size) {
  const uint32_t room = GetBufferSize();
  if (room == 0) RaiseCorrupt();
  // Walk the old chain once, collecting its blocks; a link out of the file or
  // a walk longer than the file has blocks (a loop) is corruption.
  std::vector<int32_t> old;
  for (int32_t n = first; n != 0;) {
    if (!ValidBlockNumber(n) || old.size() >= GetBufferCount()) RaiseCorrupt();
    old.push_back(n);
    TBlock* b = GetBlock(cursor, uint32_t(n));
    if (!b) RaiseCorrupt();
    n = b->GetNextBlock();
    ReleaseBuffer(b);
  }
  std::sort(old.begin(), old.end());
  if (std::adjacent_find(old.begin(), old.end()) != old.end()) RaiseCorrupt();
  // Reuse in ascending order, so a rewritten chain reads forward on disk.
  size_t reuse = 0;
  int32_t head = 0;
  TBlock* prev = nullptr;
  uint32_t done = 0;
  while (done < size) {
    TBlock* b;
    if (reuse < old.size()) {
      b = GetBlock(cursor, uint32_t(old[reuse++]));
      if (!b) RaiseCorrupt();
      b->Clear(0);
      b->MarkDirty();
    } else {
      b = TakeFreeBlock(cursor);
    }
    const uint32_t n = std::min(room, size - done);
    b->WriteData(0, n, bytes + done);
    b->SetOwnerSerial(serial);
    b->SetBlobSize(head == 0 ? size : 0);
    b->SetPrevBlock(prev ? int32_t(prev->Number()) : 0);
    b->SetNextBlock(0);
    b->MarkDirty();
    if (prev) {
      prev->SetNextBlock(int32_t(b->Number()));
      ReleaseBuffer(prev);
    } else {
      head = int32_t(b->Number());
    }
    prev = b;
    done += n;
  }
  if (prev) ReleaseBuffer(prev);
  // Surplus old blocks join the free chain.
  for (size_t i = reuse; i < old.size(); ++i) {
    TBlock* b = GetBlock(cursor, uint32_t(old[i]));
    if (!b) RaiseCorrupt();
    b->Clear(0);
    b->SetNextBlock(header_.free_block);
    b->MarkDirty();
    SetFreeBlock(int32_t(b->Number()));
    ReleaseBuffer(b);
  }
  return head;
}

uint32_t TBlobFile::ChainSize(FileCursorServices* cursor, int32_t first, uint32_t serial) {
  if (first == 0) return 0;
  if (!ValidBlockNumber(first)) RaiseCorrupt();
  TBlock* b = GetBlock(cursor, uint32_t(first));
  if (!b) RaiseCorrupt();
  const bool bad = b->GetOwnerSerial() != serial || b->GetPrevBlock() != 0;
  const uint32_t size = b->GetBlobSize();
  ReleaseBuffer(b);
  if (bad) RaiseCorrupt();
  return size;
}

std::vector<uint8_t> TBlobFile::ReadChain(FileCursorServices* cursor, int32_t first, uint32_t serial) {
  const uint32_t size = ChainSize(cursor, first, serial);
  const uint32_t room = GetBufferSize();
  // The stored size must be reachable within the file's blocks, and the
  // contents grow with the blocks actually read, never with the size claimed.
  if (room == 0 || uint64_t(size) > uint64_t(GetBufferCount()) * room || size > kMaxStoredBlobSize) RaiseCorrupt();
  std::vector<uint8_t> out;
  out.reserve(std::min<uint32_t>(size, 1u << 20));
  std::vector<int32_t> walked;
  uint32_t done = 0;
  int32_t n = first;
  while (done < size) {
    if (n == 0) RaiseFileError(KVDB_ENDOFBLOB);
    if (!ValidBlockNumber(n) || walked.size() >= GetBufferCount()) RaiseCorrupt();
    walked.push_back(n);
    TBlock* b = GetBlock(cursor, uint32_t(n), true);
    if (!b) RaiseCorrupt();
    if (b->GetOwnerSerial() != serial) {
      ReleaseBuffer(b);
      RaiseCorrupt();
    }
    const uint32_t want = std::min(room, size - done);
    out.resize(size_t(done) + want);
    const uint32_t got = b->ReadData(0, want, out.data() + done);
    n = b->GetNextBlock();
    ReleaseBuffer(b);
    if (got == 0 && want != 0) RaiseCorrupt();
    done += got;
    out.resize(done);
  }
  // A block met twice in one walk means the chain loops.
  std::sort(walked.begin(), walked.end());
  if (std::adjacent_find(walked.begin(), walked.end()) != walked.end()) RaiseCorrupt();
  return out;
}

void TBlobFile::FreeChain(FileCursorServices* cursor, int32_t first) {
  // Collect first and change nothing until the whole chain proved sound.
  std::vector<int32_t> blocks;
  for (int32_t n = first; n != 0;) {
    if (!ValidBlockNumber(n) || blocks.size() >= GetBufferCount()) RaiseCorrupt();
    blocks.push_back(n);
    TBlock* b = GetBlock(cursor, uint32_t(n));
    if (!b) RaiseCorrupt();
    n = b->GetNextBlock();
    ReleaseBuffer(b);
  }
  std::vector<int32_t> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) RaiseCorrupt();
  for (int32_t n : blocks) {
    TBlock* b = GetBlock(cursor, uint32_t(n));
    if (!b) RaiseCorrupt();
    b->Clear(0);
    b->SetNextBlock(header_.free_block);
    b->MarkDirty();
    SetFreeBlock(n);
    ReleaseBuffer(b);
  }
}

void TBlobFile::FreeBlock(FileCursorServices* cursor, int32_t n) {
  if (!ValidBlockNumber(n)) RaiseCorrupt();
  ReleaseToFreeChain(PinForWrite(cursor, n));
}

// ---------------------------------------------------------------------------
// Chains as the cursor uses them

TBlock* TBlobFile::PinForWrite(FileCursorServices* cursor, int32_t n) {
  TBlock* b = GetBlock(cursor, uint32_t(n));
  if (!b) RaiseCorrupt();
  return b;
}

void TBlobFile::ReleaseToFreeChain(TBlock* b) {
  // Only the header changes: a free block's data are not meaningful, and
  // serial 0 (never given to a BLOB) keeps every reader off it.
  b->SetPrevBlock(0);
  b->SetUsedSize(0);
  b->SetBlobSize(0);
  b->SetOwnerSerial(0);
  b->SetNextBlock(header_.free_block);
  b->MarkDirty();
  SetFreeBlock(int32_t(b->Number()));
  ReleaseBuffer(b);
}

const uint8_t* TBlobFile::BlockImage(FileCursorServices* cursor, uint32_t number, bool& restart) {
  restart = false;
  if (InSavepoint() || SpilledCount() > 0 || FindCached(number)) return nullptr;
  TableFileOwner* owner = OwnerTable();
  if (owner && owner->IsEncrypted()) return nullptr;
  // The held window is as current as the cache.
  if (const uint8_t* held = HeldImage(number)) return held;
  if (!in_memory_) return nullptr;
  // An in-memory file's bytes stand in for a read from it: what such a read
  // checks first is checked here.
  if (cursor && !(owner && owner->StrictChangeDetection()) && cursor->RefreshTable()) {
    restart = true;
    return nullptr;
  }
  if (FindCached(number)) return nullptr;
  return BytesInMemory(BufferPosition(number), GetDiskBufferSize());
}

TBlobFile::ChainRead TBlobFile::LoadChain(FileCursorServices* cursor, int32_t first, uint32_t serial,
                                          std::vector<uint8_t>& out) {
  out.clear();
  if (first == 0) return ChainRead::kOk;
  const uint32_t room = GetBufferSize();
  if (room == 0 || !ValidBlockNumber(first)) RaiseCorrupt();
  // Each block is read in place where its stored image lies in memory (a
  // canned result's BLOBs, a held window), else through the cache. BLOBs
  // read in the order they were written (a scan's memos) lie one after the
  // other: a chain that starts where the last read ended takes the blocks
  // after it in the same read, so such a walk costs a read per window, not
  // one per BLOB.
  struct Step {
    const uint8_t* image = nullptr;
    TBlock* block = nullptr;
    BlockHeader header;
  };
  auto take = [&](uint32_t number, bool read_ahead, Step& step) {
    bool restart = false;
    step.image = BlockImage(cursor, number, restart);
    if (restart) return false;
    if (step.image) {
      step.header.DecodeFrom(step.image);
      if (step.header.used > room) RaiseCorrupt();
      return true;
    }
    step.block = GetBlock(cursor, number, read_ahead);
    if (!step.block) return false;
    step.header = step.block->Header();
    return true;
  };
  auto release = [&](Step& step) {
    if (step.block) ReleaseBuffer(step.block);
    step.block = nullptr;
  };
  Step b;
  if (!take(uint32_t(first), FollowsLastRead(uint32_t(first)), b)) return ChainRead::kRestart;
  if (b.header.owner_serial != serial) {
    release(b);
    return ChainRead::kRewritten;
  }
  const uint32_t size = b.header.blob_size;
  // The stored size must fit in the file's blocks before anything is sized by it.
  if (b.header.prev != 0 || uint64_t(size) > uint64_t(GetBufferCount()) * room) {
    release(b);
    RaiseCorrupt();
  }
  out.resize(size);
  // Every step but the last takes a whole block, so the walk is bounded by
  // the stored size; the blocks met are checked for repeats at the end (a
  // chain of one block has none, and keeps no list).
  std::vector<int32_t> walked;
  int32_t number = first;
  uint32_t done = 0;
  for (bool at_head = true;; at_head = false) {
    if (!at_head) {
      if (walked.empty()) {
        walked.reserve(size / room + 1);
        walked.push_back(first);
      }
      walked.push_back(number);
    }
    const uint32_t want = std::min(room, size - done);
    uint32_t got = 0;
    if (b.image) {
      got = std::min<uint32_t>(want, b.header.used);
      std::memcpy(out.data() + done, b.image + kBlockHeaderSize, got);
    } else {
      try {
        got = want != 0 ? b.block->ReadData(0, want, out.data() + done) : 0;
      } catch (...) {
        release(b);
        throw;
      }
    }
    done += got;
    const int32_t next = b.header.next;
    release(b);
    if (got < want || done >= size || next == 0) break;
    if (!ValidBlockNumber(next)) RaiseCorrupt();
    number = next;
    if (!take(uint32_t(next), true, b)) return ChainRead::kRestart;
    if (b.header.owner_serial != serial) {
      release(b);
      return ChainRead::kRewritten;
    }
  }
  if (done < size) RaiseFileError(KVDB_ENDOFBLOB);
  if (!walked.empty()) {
    std::sort(walked.begin(), walked.end());
    if (std::adjacent_find(walked.begin(), walked.end()) != walked.end()) RaiseCorrupt();
  }
  return ChainRead::kOk;
}

void TBlobFile::FreeChainTail(FileCursorServices* cursor, int32_t next, uint32_t serial, uint32_t steps) {
  // A damaged link ends the walk: what lies behind it is no longer known to
  // be this chain's, and freeing a stranger's block would corrupt its BLOB.
  while (next != 0 && serial != 0) {
    if (!ValidBlockNumber(next) || ++steps > GetBufferCount()) return;
    TBlock* b = PinForWrite(cursor, next);
    if (b->GetOwnerSerial() != serial) {
      ReleaseBuffer(b);
      return;
    }
    next = b->GetNextBlock();
    ReleaseToFreeChain(b);
  }
}

void TBlobFile::FreeOwnedChain(FileCursorServices* cursor, int32_t first, uint32_t serial) {
  FreeChainTail(cursor, first, serial, 0);
}

int32_t TBlobFile::AppendChainPastCache(uint32_t serial, const uint8_t* bytes, uint32_t size) {
  if (size == 0 || !in_memory_ || !exclusive_ || !open_ || header_.free_block != 0) return 0;
  if (InSavepoint() || SpilledCount() > 0) return 0;
  // Nothing of a transaction's: what it writes must be able to go back.
  const TableFileOwner* owner = OwnerTable();
  if (owner && (owner->IsEncrypted() || owner->JournalsWrites() || owner->InTransaction())) return 0;
  const uint32_t room = GetBufferSize();
  if (room == 0) RaiseCorrupt();
  const uint32_t first = GetBufferCount() + 1;
  const uint32_t blocks = (size - 1) / room + 1;
  if (first == 0 || first + blocks < first) RaiseCorrupt();
  // A buffer left cached under one of those numbers (from before the file
  // was cut back) would hide the bytes written here.
  for (uint32_t n = first; n < first + blocks; ++n)
    if (FindCached(n)) return 0;
  DropHeldWindow();
  std::vector<uint8_t> image(block_size_);
  uint32_t done = 0;
  for (uint32_t n = first; n < first + blocks; ++n) {
    CheckCanGrow();
    const uint32_t count = std::min(room, size - done);
    BlockHeader h;
    h.prev = n == first ? 0 : int32_t(n - 1);
    h.next = n + 1 < first + blocks ? int32_t(n + 1) : 0;
    h.used = uint16_t(count);
    h.owner_serial = serial;
    h.blob_size = n == first ? size : 0;
    h.EncodeTo(image.data());
    std::memcpy(image.data() + kBlockHeaderSize, bytes + done, count);
    std::memset(image.data() + kBlockHeaderSize + count, 0, block_size_ - kBlockHeaderSize - count);
    const int64_t at = BufferPosition(n);
    if (!file_->WriteInPlace(HandleId(), at, image.data(), block_size_)) WriteAt(at, image.data(), block_size_);
    AddBuffer();
    done += count;
  }
  MarkTableWritten();
  return int32_t(first);
}

int32_t TBlobFile::RewriteChain(FileCursorServices* cursor, int32_t first, uint32_t old_serial, uint32_t serial,
                                const uint8_t* bytes, uint32_t size) {
  if (first == 0) {
    if (const int32_t head = AppendChainPastCache(serial, bytes, size)) return head;
  }
  // Blocks written here carry the new serial, so a loop in the old chain
  // shows as a block that no longer carries the old one; that needs them to
  // differ.
  if (old_serial == serial && first != 0) return WriteChain(cursor, first, serial, bytes, size);
  const uint32_t room = GetBufferSize();
  if (room == 0) RaiseCorrupt();
  int32_t old_next = old_serial != 0 ? first : 0;
  uint32_t steps = 0;
  // The next block of the old chain that is still ours, pinned, or none.
  auto take_old = [&]() -> TBlock* {
    if (old_next == 0) return nullptr;
    if (!ValidBlockNumber(old_next) || ++steps > GetBufferCount()) {
      old_next = 0;  // a damaged old tail is abandoned, the new bytes still go in
      return nullptr;
    }
    TBlock* b = PinForWrite(cursor, old_next);
    if (b->GetOwnerSerial() != old_serial) {
      ReleaseBuffer(b);
      old_next = 0;
      return nullptr;
    }
    old_next = b->GetNextBlock();
    return b;
  };
  int32_t head = 0;
  TBlock* prev = nullptr;
  uint32_t done = 0;
  try {
    while (done < size) {
      TBlock* b = take_old();
      if (!b) b = TakeFreeBlock(cursor, serial);
      const uint32_t n = std::min(room, size - done);
      b->WriteData(0, n, bytes + done);
      b->SetOwnerSerial(serial);
      b->SetBlobSize(head == 0 ? size : 0);
      b->SetPrevBlock(prev ? int32_t(prev->Number()) : 0);
      b->SetNextBlock(0);
      if (prev) {
        prev->SetNextBlock(int32_t(b->Number()));
        ReleaseBuffer(prev);
      } else {
        head = int32_t(b->Number());
      }
      prev = b;
      done += n;
    }
  } catch (...) {
    ReleaseBuffer(prev);
    throw;
  }
  ReleaseBuffer(prev);
  FreeChainTail(cursor, old_next, old_serial, steps);
  return head;
}

// ---------------------------------------------------------------------------
// TBlobBuffer

void TBlobBuffer::SetSize(uint32_t n) {
  if (n == size_) return;
  modified_ = true;
  contents_.resize(n, 0);
  size_ = n;
}

void TBlobBuffer::Compress() {
  const uint8_t level = field_ ? field_->blob_compression : 0;
  if (level == 0 || size_ == 0) return;
  contents_ = GetEngine()->CompressBuffer(contents_.data(), size_, level);
  size_ = uint32_t(contents_.size());
}

void TBlobBuffer::Decompress() {
  const uint8_t level = field_ ? field_->blob_compression : 0;
  if (level == 0 || size_ == 0) return;
  contents_ = DecompressBlobBytes(contents_.data(), size_);
  size_ = uint32_t(contents_.size());
}

std::vector<uint8_t> DecompressBlobBytes(const uint8_t* stored, size_t size) {
  // No BLOB is larger than the engine hands out, and zlib's stored bytes
  // cannot stand for more than their ratio allows: output past either is
  // damage, refused before it is allocated.
  uint64_t limit = kMaxBlobSize;
  if (!GetEngine()->Hooks()->OnDecompress) limit = std::min<uint64_t>(limit, uint64_t(size) * kMaxInflateRatio);
  return GetEngine()->DecompressBuffer(stored, size, size_t(limit));
}

}  // namespace kvdb

// The buffer cache of table files: a hash map from buffer number to buffer for
// lookups, one intrusive most-recently-used chain for eviction, and a list of
// the buffers that became dirty so that a flush touches only those. Nothing is
// allocated per access; buffers are made only while the cache grows and are
// reused afterwards.
#include "engine/storage/buffer_cache.h"

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/inline_bytes.h"
#include "engine/core/os_services.h"
#include "engine/storage/file_object.h"
#include "engine/storage/file_registry.h"

namespace kvdb {

namespace {

// The longest read-ahead window, in bytes.
constexpr uint64_t kLongestWindowBytes = 32 * 1024;

// The largest spill file a commit keeps open for the table's next
// transaction.
constexpr int64_t kKeptSpillBytes = 32 << 20;

// How much a commit writes of its spilled buffers between the hints that
// have the disk start on them.
constexpr int64_t kSpillWritebackBytes = 2 << 20;

// Calls run(i, j) for each stretch [i, j) of n sorted items in which every
// item j after the first continues the stretch that item i began
// (joins(i, j), with j - 1 already in it). A run that answers false stops.
template <class Joins, class Run>
bool ForEachRun(size_t n, Joins joins, Run run) {
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && joins(i, j)) ++j;
    if (!run(i, j)) return false;
    i = j;
  }
  return true;
}
// Items in ascending order of their buffer numbers (distinct, as a file's
// buffers are). Many are sorted by the numbers' bytes, least significant
// first, one pass per byte the largest of them uses (a table of a million
// records takes three), rather than by comparisons: a commit sorts every
// buffer its transaction changed. A few thousand are sorted in place, where
// the scratch the passes take would cost more in fresh pages than it saves.
template <typename T, typename Number>
void SortByNumber(std::vector<T>& items, Number number) {
  constexpr size_t kFewNumbers = 4096;
  const size_t n = items.size();
  if (n < kFewNumbers) {
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return number(a) < number(b); });
    return;
  }
  uint32_t bits = 0;
  for (const T& v : items) bits |= number(v);
  std::vector<T> other(n);
  uint32_t count[256];
  for (uint32_t shift = 0; shift < 32 && (bits >> shift) != 0; shift += 8) {
    std::fill(std::begin(count), std::end(count), 0u);
    for (const T& v : items) ++count[(number(v) >> shift) & 0xff];
    uint32_t sum = 0;
    for (uint32_t& c : count) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (const T& v : items) other[count[(number(v) >> shift) & 0xff]++] = v;
    items.swap(other);
  }
}

void SortNumbers(std::vector<uint32_t>& numbers) {
  SortByNumber(numbers, [](uint32_t v) { return v; });
}

// Buffers in ascending order of their numbers; those that turned dirty in
// file order (appended records) need no sort at all.
void SortBuffers(std::vector<TBuffer*>& buffers) {
  auto by_number = [](const TBuffer* a, const TBuffer* b) { return a->Number() < b->Number(); };
  if (!std::is_sorted(buffers.begin(), buffers.end(), by_number))
    SortByNumber(buffers, [](const TBuffer* b) { return b->Number(); });
}

}  // namespace

// ---------------------------------------------------------------------------
// TBuffer

TBuffer::TBuffer(TBufferedFile* owner) : owner_(owner) {
  if (owner_) SetSize(owner_->GetBufferSize());
}

// Made by the cache for a place it fills at once (a clear, a fill or a load
// sizes it): its bytes are not zeroed first.
TBuffer::TBuffer(TBufferedFile* owner, uint8_t* lent, size_t capacity) : owner_(owner), data_(lent, capacity) {}

void TBuffer::SetDirty(bool dirty) {
  if (dirty == dirty_) return;
  dirty_ = dirty;
  if (owner_) {
    // A clean buffer holds the file's bytes; a reader of those bytes must
    // learn that it no longer does.
    if (dirty) ++owner_->write_changes_;
    if (dirty)
      owner_->NoteDirty(this);
    else
      owner_->NoteClean();
  }
}

void TBuffer::NoteGrowth(size_t before) {
  if (owner_) owner_->expanded_bytes_ += data_.capacity() - before;
}

void TBuffer::NoteExpandedAgain() {
  if (owner_) owner_->NoteExpanded(this);
}

void TBuffer::SetSize(uint32_t size) {
  if (size != data_size_ || data_.size() != size) {
    const size_t old = data_.size();
    const size_t before = data_.capacity();
    data_.resize(size);
    if (size > old) std::memset(data_.data() + old, 0, size - old);
    data_size_ = size;
    if (expanded_ && data_.capacity() != before) NoteGrowth(before);
  }
}

void TBuffer::Assign(const TBuffer& other) {
  SetDirty(other.dirty_);
  number_ = other.number_;
  std::memcpy(data_.data(), other.data_.data(), std::min(data_size_, other.data_size_));
}

void TBuffer::SetData(const uint8_t* source) {
  std::memcpy(data_.data(), source, data_size_);
  MarkDirty();
}

void TBuffer::GetData(uint8_t* target) const { std::memcpy(target, data_.data(), data_size_); }

void TBuffer::Clear(uint32_t) {
  if (owner_) SetSize(owner_->GetBufferSize());
  std::fill(data_.begin(), data_.end(), 0);
  SetDirty(false);
}

void TBuffer::Fill(const uint8_t* source) {
  if (owner_) SetSizeForOverwrite(owner_->GetBufferSize());
  std::memcpy(data_.data(), source, data_size_);
  MarkDirty();
}

bool TBuffer::LoadFromDisk(uint8_t* image) {
  std::memcpy(data_.data(), image, data_size_);
  SetDirty(false);
  return true;
}

void TBuffer::SaveToDisk(uint8_t* image) { std::memcpy(image, data_.data(), data_size_); }

bool TBuffer::EqualsBuffer(const TBuffer& other) const {
  return data_size_ == other.data_size_ && std::memcmp(data_.data(), other.data_.data(), data_size_) == 0;
}

bool TBuffer::EqualsData(const uint8_t* image) const { return std::memcmp(data_.data(), image, data_size_) == 0; }

// ---------------------------------------------------------------------------
// BufferMap

size_t BufferMap::Slot(uint32_t number) const {
  return size_t((uint64_t(number) * 0x9E3779B97F4A7C15ULL) >> 32) & mask_;
}

TBuffer* BufferMap::FindSlot(uint32_t number) const {
  for (size_t i = Slot(number);; i = (i + 1) & mask_) {
    TBuffer* b = slots_[i];
    if (b == nullptr) return nullptr;
    if (b->Number() == number) return b;
  }
}

void BufferMap::Reserve(size_t count) {
  size_t want = 16;
  while (want < count * 2) want <<= 1;
  if (want <= slots_.size()) return;
  std::vector<TBuffer*> old;
  old.swap(slots_);
  slots_.assign(want, nullptr);
  mask_ = want - 1;
  size_ = 0;
  for (TBuffer* b : old)
    if (b) Insert(b);
}

void BufferMap::Insert(TBuffer* buffer) {
  if ((size_ + 1) * 2 > slots_.size()) Reserve(size_ + 1);
  size_t i = Slot(buffer->Number());
  while (slots_[i] != nullptr) {
    if (slots_[i] == buffer) return;
    i = (i + 1) & mask_;
  }
  slots_[i] = buffer;
  ++size_;
  ++changes_;
  highest_ = std::max(highest_, buffer->Number());
}

void BufferMap::Erase(uint32_t number) {
  if (size_ == 0 || number > highest_) return;
  size_t i = Slot(number);
  while (slots_[i] != nullptr && slots_[i]->Number() != number) i = (i + 1) & mask_;
  if (slots_[i] == nullptr) return;
  slots_[i] = nullptr;
  --size_;
  ++changes_;
  // Backward-shift the cluster behind the hole so probes stay unbroken.
  size_t hole = i;
  for (size_t j = (i + 1) & mask_; slots_[j] != nullptr; j = (j + 1) & mask_) {
    size_t home = Slot(slots_[j]->Number());
    bool movable = (hole <= j) ? (home <= hole || home > j) : (home <= hole && home > j);
    if (movable) {
      slots_[hole] = slots_[j];
      slots_[j] = nullptr;
      hole = j;
    }
  }
}

void BufferMap::Clear() {
  // Erase leaves no marks behind: an empty map's slots are all null already.
  if (size_ != 0) std::fill(slots_.begin(), slots_.end(), nullptr);
  size_ = 0;
  highest_ = 0;
  ++changes_;
}

// ---------------------------------------------------------------------------
// TBufferedFile

namespace {
std::atomic<uint64_t> next_file_id{1};
}  // namespace

TBufferedFile::TBufferedFile(TableFileOwner* owner)
    : owner_table_(owner), settings_(CurrentTableFileSettings()), file_id_(next_file_id.fetch_add(1)) {}

TBufferedFile::~TBufferedFile() { FreeAllBuffers(); }

std::string TBufferedFile::GetFileName() const { return owner_table_ ? owner_table_->GetName() : file_name_; }

std::string TBufferedFile::GetDatabaseName() const {
  return owner_table_ ? owner_table_->GetDatabaseName() : std::string();
}

void TBufferedFile::Open() {
  if (!open_) TEngineFile::Open();
}

void TBufferedFile::ForgetPageReads() { std::vector<uint8_t>().swap(blocks_read_); }

void TBufferedFile::Close() {
  FreeAllBuffers();
  ForgetPageReads();
  TEngineFile::Close();
}

void TBufferedFile::CreateFile() {
  FreeAllBuffers();
  ForgetPageReads();
  TEngineFile::CreateFile();
}

uint32_t TBufferedFile::GetReadAheadCount(FileCursorServices* cursor, ReadDirection direction) { return 1; }

uint32_t TBufferedFile::WindowReadAheadLimit() const {
  const uint32_t disk = GetDiskBufferSize();
  if (HoldsWindowsFrom() == 0 || disk == 0 || savepoint_open_ || !spilled_.empty() ||
      (owner_table_ && owner_table_->IsEncrypted()))
    return read_ahead_limit_;
  return std::max(read_ahead_limit_, kHeldWindowBytes / disk);
}

void TBufferedFile::ResetCache() {
  capacity_ = std::max<uint32_t>(1, GetMaxBuffers());
  park_budget_ = ParkBudget(capacity_);
  read_ahead_limit_ = std::max<uint32_t>(1, GetMaxReadAhead());
  map_.Reserve(std::min<uint32_t>(capacity_, 64));  // the map grows with the cache
}

bool TBufferedFile::BeforeWrite(int64_t offset, int64_t length) {
  DropHeldWindow();
  return owner_table_ ? owner_table_->BeforeFileWrite(*this, offset, length) : false;
}

void TBufferedFile::AfterWrite(bool own_unit, bool ok) {
  if (owner_table_) owner_table_->AfterFileWrite(own_unit, ok);
}

void TBufferedFile::WriteSpanAt(int64_t offset, const uint8_t* block, uint32_t count,
                                const std::vector<std::pair<int64_t, int64_t>>& changed) {
  if (!open_ || count > uint32_t(INT32_MAX) || offset < 0) RaiseFileError(KVDB_WRITEERR);
  DropHeldWindow();
  // Only the changed regions need their old bytes kept: the rest of the
  // stretch is written with the bytes it holds.
  const bool own_unit = owner_table_ ? owner_table_->BeforeFileWriteRegions(*this, changed) : false;
  int32_t put = PutAt(offset, block, int32_t(count));
  const bool ok = put >= 0 && uint32_t(put) == count;
  AfterWrite(own_unit, ok);
  if (!ok) RaiseFileError(KVDB_WRITEERR);
}

void TBufferedFile::PendingWriteRegions(std::vector<std::pair<int64_t, int64_t>>& regions) const {
  const int64_t disk = GetDiskBufferSize();
  // The header first: the regions come in file order.
  regions.emplace_back(0, HeaderSize());
  std::vector<uint32_t> numbers;
  numbers.reserve(dirty_list_.size() + spilled_.size());
  for (const TBuffer* b : dirty_list_)
    if (b->dirty_) numbers.push_back(b->number_);
  spilled_.ForEach([&](uint32_t number, uint32_t) { numbers.push_back(number); });
  if (!std::is_sorted(numbers.begin(), numbers.end())) SortNumbers(numbers);
  ForEachRun(
      numbers.size(), [&](size_t, size_t j) { return numbers[j] <= numbers[j - 1] + 1; },
      [&](size_t i, size_t j) {
        regions.emplace_back(BufferPosition(numbers[i]), int64_t(numbers[j - 1] - numbers[i] + 1) * disk);
        return true;
      });
}

void TBufferedFile::MaybeForceFlush() {
  if (owner_table_ && owner_table_->ForceBufferFlush()) Flush();
}

void TBufferedFile::MarkTableWritten() {
  if (owner_table_) owner_table_->MarkWritten();
}

void TBufferedFile::Truncate() {
  FreeAllBuffers();
  WriteAt(GetDataOffset(), nullptr, 0);
  MaybeForceFlush();
  MarkTableWritten();
}

uint8_t* TBufferedFile::ReadBlock(size_t size) { return read_block_.Get(size); }

uint8_t* TBufferedFile::WriteBlock(size_t size) {
  // A write takes one run at a time, and a run spans at most a flush's span
  // and one buffer.
  return write_block_.Get(size, size_t(kFlushSpanBytes) + GetDiskBufferSize());
}

uint8_t* TBufferedFile::FlushBlock(size_t size) {
  // The commit journal's unit has memory made already for the runs of all
  // the files it writes (old bytes it read and needs no more, or one block
  // for them all); a block of each file's own would be fresh pages.
  if (uint8_t* spare = owner_table_ && size <= UINT32_MAX ? owner_table_->SpareHeldBytes(uint32_t(size)) : nullptr) {
    // The file's own block (a spill's, earlier) has no use left: it goes, as
    // a growth to this size would have let it go.
    write_block_.Release();
    return spare;
  }
  return WriteBlock(size);
}

bool TBufferedFile::ReadImage(int64_t offset, uint8_t* image, uint32_t size, bool encrypted, bool allow_short) {
  uint32_t got = ReadAt(offset, image, size, allow_short);
  if (got < size) {
    std::memset(image + got, 0, size - got);
    return false;
  }
  if (encrypted && owner_table_ && owner_table_->IsEncrypted()) owner_table_->DecryptBuffer(image, size);
  return true;
}

void TBufferedFile::WriteImage(int64_t offset, const uint8_t* image, uint32_t size, bool encrypted) {
  if (encrypted && owner_table_ && owner_table_->IsEncrypted()) {
    // Headers are encrypted in a copy: the image in memory stays plain.
    InlineBytes<512> copy(size);
    std::memcpy(copy.data(), image, size);
    owner_table_->EncryptBuffer(copy.data(), size);
    WriteAt(offset, copy.data(), size);
  } else {
    WriteAt(offset, image, size);
  }
}

// --- the chain and the dirty list ---

void TBufferedFile::LinkHead(TBuffer* b) {
  b->mru_prev_ = nullptr;
  b->mru_next_ = mru_head_;
  if (mru_head_) mru_head_->mru_prev_ = b;
  mru_head_ = b;
  if (!lru_tail_) lru_tail_ = b;
}

void TBufferedFile::Unlink(TBuffer* b) {
  if (b->mru_prev_)
    b->mru_prev_->mru_next_ = b->mru_next_;
  else
    mru_head_ = b->mru_next_;
  if (b->mru_next_)
    b->mru_next_->mru_prev_ = b->mru_prev_;
  else
    lru_tail_ = b->mru_prev_;
  b->mru_prev_ = b->mru_next_ = nullptr;
}

void TBufferedFile::MoveToHead(TBuffer* b) {
  if (mru_head_ == b) return;
  Unlink(b);
  LinkHead(b);
}

void TBufferedFile::NoteDirty(TBuffer* b) {
  // Gathered images stay: a dirtied buffer is cached, and the cache wins
  // over them until a write of the file drops them.
  held_count_ = 0;
  ++dirty_count_;
  if (!b->in_dirty_list_) {
    b->in_dirty_list_ = true;
    dirty_list_.push_back(b);
  }
}

void TBufferedFile::DestroyBuffer(TBuffer* b) {
  Unlink(b);
  map_.Erase(b->number_);
  if (b->dirty_) NoteClean();
  if (b->expanded_) Unexpand(b, b->data_.capacity());
  if (b->in_dirty_list_) {
    auto it = std::find(dirty_list_.begin(), dirty_list_.end(), b);
    if (it != dirty_list_.end()) dirty_list_.erase(it);
  }
  b->owner_ = nullptr;  // no bookkeeping calls from the dying buffer
  DisposeBuffer(b);
}

void TBufferedFile::FreeAllBuffers() {
  ForgetMappedSize();
  DropHeldWindow();
  TBuffer* b = mru_head_;
  while (b) {
    TBuffer* next = b->mru_next_;
    b->owner_ = nullptr;
    DisposeBuffer(b);
    b = next;
  }
  mru_head_ = lru_tail_ = nullptr;
  map_.Clear();
  streamed_.clear();
  dirty_list_.clear();
  run_list_.clear();
  dirty_count_ = 0;
  expanded_bytes_ = 0;
  park_queue_.clear();
  DropSpill();
}

// --- parking ---

uint64_t TBufferedFile::ParkBudget(uint32_t cache_buffers) const {
  const uint32_t buffers =
      settings_.expanded_buffers != 0 ? settings_.expanded_buffers : std::max<uint32_t>(cache_buffers, 64);
  return uint64_t(buffers) * GetDiskBufferSize();
}

void TBufferedFile::NoteExpanded(TBuffer* b) {
  if (!b->expanded_) {
    b->expanded_ = true;
    expanded_bytes_ += b->data_.capacity();
  }
  if (!b->park_queued_) {
    b->park_queued_ = true;
    park_queue_.push_back(b->number_);
    // Numbers of buffers destroyed or reused since pile up: start afresh
    // from the cache itself once they outnumber it.
    if (park_queue_.size() > 2 * size_t(map_.Size()) + 64) RebuildParkQueue();
  }
}

void TBufferedFile::Unexpand(TBuffer* b, size_t bytes) {
  b->expanded_ = false;
  expanded_bytes_ -= std::min<uint64_t>(expanded_bytes_, bytes);
}

void TBufferedFile::RebuildParkQueue() {
  park_queue_.clear();
  for (TBuffer* b = lru_tail_; b; b = b->mru_prev_) {
    b->park_queued_ = b->expanded_;
    if (b->expanded_) park_queue_.push_back(b->number_);
  }
}

void TBufferedFile::UnparkForUse(TBuffer* b) {
  if (!b->Unpark()) RaiseCorrupt();
  NoteExpanded(b);
}

void TBufferedFile::ParkSome() {
  // Each number is looked at once at most per call: pinned buffers and those
  // used since they were queued go to the back (the latter lose their mark).
  for (size_t tries = park_queue_.size(); expanded_bytes_ > park_budget_ && tries > 0; --tries) {
    const uint32_t number = park_queue_.front();
    park_queue_.pop_front();
    TBuffer* b = map_.Find(number);
    if (!b || !b->park_queued_ || b->number_ != number) continue;
    b->park_queued_ = false;
    if (!b->expanded_) continue;
    const size_t held = b->data_.capacity();
    if (!b->Expands()) {
      Unexpand(b, held);
      continue;
    }
    if (b->pin_count_ == 0 && !b->referenced_ && b->Park()) {
      Unexpand(b, held);
      ++parkings_;
      continue;
    }
    // Held now, used lately, or (an overfull page in the middle of a
    // change) not to be encoded yet.
    b->referenced_ = false;
    b->park_queued_ = true;
    park_queue_.push_back(number);
  }
}

TBuffer* TBufferedFile::TakeReusable() {
  // Buffers that cannot go now (pinned, or dirty inside a transaction) are
  // moved to the head on the way, so that the next search does not walk them
  // again: a long transaction would otherwise make every miss scan all the
  // buffers it dirtied.
  // When every cached buffer is dirty none can go, and the walk is skipped:
  // inside a transaction that appends, that is the common case.
  if (dirty_count_ >= map_.Size()) return nullptr;
  size_t left = map_.Size();
  for (TBuffer* b = lru_tail_; b && left > 0; --left) {
    TBuffer* prev = b->mru_prev_;
    if (!b->dirty_ && b->pin_count_ == 0) return b;
    if (b != mru_head_) MoveToHead(b);
    b = prev;
  }
  return nullptr;
}

uint32_t TBufferedFile::BufferMemory() const { return GetDiskBufferSize() + kBufferBookkeeping; }

namespace {
// Past its cache, the working forms of a file's pages keep to all but this
// share of the cache's bytes.
constexpr uint64_t kHeldWorkingShare = 4;
}  // namespace

uint32_t TBufferedFile::TransactionCapacity() const {
  // A change spread over an index uses its pages again and again: a page
  // that is spilled comes back (read and decoded) at its next use, so the
  // index files keep the whole budget (half of it made a bulk insert of
  // 100,000 records some 40% slower, its pages read back again and again).
  // Buffers that keep their disk form (records, BLOB blocks) are mostly
  // changed once each, appended in order: spilling one costs a part of one
  // write and of one read at the commit, and the memory they would hold
  // counts for more than that. Such a file keeps a small share.
  if (only_cache_) return std::max<uint32_t>(1, GetMaxBuffers());
  uint32_t budget = settings_.max_transaction_buffer_size;
  if (!parks_buffers_) budget /= kDiskFormShare;
  return std::max(GetMaxBuffers(), budget / std::max<uint32_t>(1, BufferMemory()));
}

uint32_t TBufferedFile::StreamKeep() const {
  // Two of the longest windows, within a quarter of the cache.
  const uint32_t longest = uint32_t(kLongestWindowBytes / std::max<uint32_t>(1, GetDiskBufferSize()));
  return std::max<uint32_t>(16, std::min<uint32_t>(2 * longest, capacity_ / 4));
}

TBuffer* TBufferedFile::TakeStreamed() {
  const uint32_t keep = StreamKeep();
  // Never one of the window being read (the one asked for comes last).
  const size_t kept = size_t(keep) + window_count_;
  if (streamed_.size() <= kept || savepoint_open_ || GetBufferCount() <= capacity_) return nullptr;
  while (streamed_.size() > kept) {
    TBuffer* b = map_.Find(streamed_.front());
    streamed_.pop_front();
    if (b && b->pin_count_ == 0 && !b->dirty_ && !b->parked_) {
      TakeOver(b);
      return b;
    }
  }
  return nullptr;
}

TBuffer* TBufferedFile::AllocateBuffer(uint32_t kind, uint32_t number, const uint8_t* fill, bool for_load) {
  TBuffer* b = nullptr;
  if (streaming_ && for_load && !fill) {
    b = TakeStreamed();
    // Numbers of buffers dropped meanwhile are only skipped when met.
    if (streamed_.size() >= 4 * (size_t(StreamKeep()) + window_count_)) streamed_.pop_front();
    streamed_.push_back(number);
    if (b) return Place(b, kind, number, fill, for_load);
  }
  if (map_.Size() >= capacity_) {
    b = TakeReusable();
    if (!b) {
      if (!(owner_table_ && owner_table_->DefersSpills())) {
        FlushBuffers(true);
        b = TakeReusable();
      } else if (capacity_ >= TransactionCapacity() && owner_table_->CanSpill() && SpillBuffers()) {
        b = TakeReusable();
      }
    }
    if (b) {
      TakeOver(b);
    } else {
      // Everything is pinned or (inside a transaction) dirty: grow, by a
      // share of the cache so that a large transaction searches rarely,
      // but not past what a transaction that may spill holds before it
      // does (a quarter more would keep that much more memory to the
      // commit).
      uint32_t grown = capacity_ + std::max<uint32_t>(GetGrowStep(), capacity_ / 4);
      const uint32_t held = TransactionCapacity();
      if (capacity_ < held && owner_table_ && owner_table_->DefersSpills() && owner_table_->CanSpill())
        grown = std::min(grown, held);
      capacity_ = grown;
      // The budget counts a page by its disk form, which the pages held
      // past the cache keep (parked) while unused: the working forms, which
      // take more, keep to a share of the cache's bytes, so that what the
      // pages take stays near the budget.
      const uint32_t cache = std::max<uint32_t>(1, GetMaxBuffers());
      if (parks_buffers_ && settings_.expanded_buffers == 0 && capacity_ > cache)
        park_budget_ = ParkBudget(cache) / kHeldWorkingShare * (kHeldWorkingShare - 1);
    }
  }
  if (!b) {
    b = CreateBuffer();
    LinkHead(b);
  }
  return Place(b, kind, number, fill, for_load);
}

void TBufferedFile::TakeOver(TBuffer* b) {
  map_.Erase(b->number_);
  MoveToHead(b);
  // Its place in the park queue went with its old number.
  b->park_queued_ = false;
  b->referenced_ = false;
}

TBuffer* TBufferedFile::Place(TBuffer* b, uint32_t kind, uint32_t number, const uint8_t* fill, bool for_load) {
  if (fill)
    b->Fill(fill);
  else if (for_load)
    b->ClearForLoad(kind);
  else
    b->Clear(kind);
  b->number_ = number;
  map_.Insert(b);
  peak_cached_ = std::max(peak_cached_, map_.Size());
  if (parks_buffers_) NoteRefilled(b);
  return b;
}

void TBufferedFile::NoteRefilled(TBuffer* b) {
  if (b->Expands())
    NoteExpanded(b);
  else if (b->expanded_)
    Unexpand(b, b->data_.capacity());
}

TBuffer* TBufferedFile::GetBuffer(FileCursorServices* cursor, uint32_t kind, uint32_t number, ReadDirection direction,
                                  bool read_ahead) {
  if (number == 0) RaiseCorrupt();
  uint32_t count = GetBufferCount();
  if (count < UINT32_MAX && number == count + 1) return Append(kind, nullptr);
  // The most recent few first, then the map.
  TBuffer* hit = nullptr;
  uint32_t depth = GetScanDepth();
  for (TBuffer* b = mru_head_; b && depth > 0; b = b->mru_next_, --depth) {
    if (b->number_ == number) {
      hit = b;
      break;
    }
  }
  if (!hit) hit = map_.Find(number);
  if (hit) {
    MoveToHead(hit);
    if (hit->parked_) UnparkForUse(hit);
    hit->referenced_ = true;
    hit->Pin();
    if (savepoint_open_ && number <= savepoint_count_) KeepSavepointImage(hit, kind);
    MaybePark();
    return hit;
  }
  if (!spilled_.empty()) {
    // Only a transaction of this table spills, and its image is the newest.
    const uint32_t slot = spilled_.Find(number);
    if (slot != SpillSlots::kNone) {
      TBuffer* b = LoadSpilled(kind, number, slot);
      if (savepoint_open_ && number <= savepoint_count_) KeepSavepointImage(b, kind);
      MaybePark();
      return b;
    }
  }
  // A buffer of the held window is taken from it alone, as current as a
  // cached one (no refresh), and the read-ahead run goes on from the
  // window's end.
  const bool in_held = HeldImage(number) != nullptr;
  if (!in_held && owner_table_ && (exclusive_ || owner_table_->InTransaction())) {
    // Inside a transaction (or alone on the table) a gathered image is as
    // current as the held window: a change walk that gathered its records
    // ahead pins each of them without a read.
    if (const uint8_t* gathered = GatheredImage(number)) {
      TBuffer* b = AllocateBuffer(kind, number, nullptr, true);
      // The allocation may have written other buffers; the images stay in
      // memory, and this one's place on disk was not written.
      if (!b->LoadFromDisk(const_cast<uint8_t*>(gathered))) {
        DestroyBuffer(b);
        RaiseCorrupt();
      }
      b->Pin();
      if (savepoint_open_ && number <= savepoint_count_) KeepSavepointImage(b, kind);
      MaybePark();
      return b;
    }
  }
  if (!in_held && cursor && !(owner_table_ && owner_table_->StrictChangeDetection())) {
    if (cursor->RefreshTable()) return nullptr;
  }
  count = GetBufferCount();
  if (number > count) RaiseCorrupt();
  uint32_t c = 1;
  bool follows = false;
  if (read_ahead && direction != ReadDirection::kNone && !in_held) {
    // The window starts at one buffer and doubles only while the misses
    // follow on from the previous window in the same direction: a point
    // lookup reads its own buffer, a scan soon reads long runs.
    follows = direction == ReadDirection::kBackward ? number == ahead_prev_ : number == ahead_next_;
    uint32_t grown = follows ? (ahead_run_ >= (UINT32_MAX >> 1) ? UINT32_MAX : ahead_run_ * 2) : 1;
    if (!GrowsReadAhead()) grown = UINT32_MAX;
    if (grown > 1) {
      uint32_t wanted = std::max<uint32_t>(1, GetReadAheadCount(cursor, direction));
      uint32_t room = direction == ReadDirection::kBackward ? number : count - number + 1;
      // Past a few dozen kilobytes a longer window saves no system time, and
      // a window that stays that size reuses the same memory: every fresh
      // page a longer one touches costs a page fault.
      const uint32_t longest =
          std::max<uint32_t>(1, uint32_t(kLongestWindowBytes / std::max<uint32_t>(1, GetDiskBufferSize())));
      c = std::min({wanted, room, grown, longest});
    }
  }
  {
    struct StreamGuard {
      bool& flag;
      ~StreamGuard() { flag = false; }
    } stream_guard{streaming_};
    streaming_ = follows || in_held;
    ReadBuffers(cursor, kind, number, c, direction);
  }
  if (!in_held) {
    const uint32_t first = direction == ReadDirection::kBackward ? number - c + 1 : number;
    // A window cut short (the end of a leaf's run) does not restart the growth.
    ahead_run_ = follows ? std::max(c, ahead_run_) : c;
    ahead_next_ = first + c;
    ahead_prev_ = first - 1;
  }
  TBuffer* b = map_.Find(number);
  if (!b || b->number_ != number) RaiseCorrupt();
  b->Pin();
  if (savepoint_open_ && number <= savepoint_count_) KeepSavepointImage(b, kind);
  MaybePark();
  return b;
}

TBuffer* TBufferedFile::Append(uint32_t kind, const uint8_t* fill) {
  const uint32_t number = GetBufferCount() + 1;
  if (number == 0) RaiseCorrupt();
  CheckCanGrow();
  // A buffer left from before the file was cut back must not stay twice.
  if (!spilled_.empty()) spilled_.Erase(number);
  TBuffer* b = map_.Find(number);
  if (b) {
    if (b->pin_count_ != 0) RaiseCorrupt();
    MoveToHead(b);
    if (fill)
      b->Fill(fill);
    else
      b->Clear(kind);
    if (parks_buffers_) NoteRefilled(b);
  } else {
    b = AllocateBuffer(kind, number, fill);
  }
  b->Pin();
  AddBuffer();
  MaybePark();
  return b;
}

// A buffer is kept in its disk form: that holds all of it (an index page's
// decoded header and format too), and loading it back is what a read does.
void TBufferedFile::KeepSavepointImage(TBuffer* b, uint32_t kind) {
  if (!savepoint_kept_.insert(b->number_).second) return;
  std::vector<uint8_t> image(GetDiskBufferSize(), 0);
  b->SaveToDisk(image.data());
  savepoint_images_.push_back({b->number_, kind, std::move(image)});
}

void TBufferedFile::BeginSavepoint() {
  EndSavepoint();
  savepoint_open_ = true;
  savepoint_count_ = GetBufferCount();
  SaveHeaderForSavepoint();
}

void TBufferedFile::RestoreSavepoint() {
  if (!savepoint_open_) return;
  // Reading the buffers back keeps nothing more.
  savepoint_open_ = false;
  ++write_changes_;
  for (SavepointImage& image : savepoint_images_) {
    TBuffer* b = nullptr;
    while (!(b = GetBuffer(nullptr, image.kind, image.number))) {
    }
    // The kind first: a page the change gave to another index takes back
    // its own format.
    b->Clear(image.kind);
    const bool loaded = image.data.size() == GetDiskBufferSize() && b->LoadFromDisk(image.data.data());
    ReleaseBuffer(b);
    if (!loaded) {
      DestroyBuffer(b);
      RaiseCorrupt();
    }
    b->MarkDirty();
  }
  // What the change appended leaves the cache; the header's old count no
  // longer reaches it.
  std::vector<TBuffer*> added;
  for (TBuffer* b = mru_head_; b; b = b->mru_next_)
    if (b->number_ > savepoint_count_) added.push_back(b);
  for (TBuffer* b : added) {
    if (b->pin_count_ != 0) RaiseCorrupt();
    DestroyBuffer(b);
  }
  RestoreHeaderFromSavepoint();
  EndSavepoint();
}

void TBufferedFile::EndSavepoint() {
  savepoint_open_ = false;
  savepoint_count_ = 0;
  savepoint_images_.clear();
  savepoint_kept_.clear();
}

namespace {
constexpr uint64_t kMappedReadLimit = 16384;
// Mapping a block costs about as much as twenty-five system reads on some
// machines (the call that maps it, the fault that brings its pages in, its
// share of the unmapping): a block is mapped once system reads of it have
// cost that much, so that a block read now and then is never mapped and
// one read often costs at most about twice what the best choice would.
constexpr uint8_t kReadsBeforeMapping = 24;
}  // namespace

bool TBufferedFile::ReadBefore(int64_t offset, uint64_t length) {
  const uint64_t first = uint64_t(offset) / kMapBlockBytes, last = (uint64_t(offset) + length - 1) / kMapBlockBytes;
  if (last >= (uint64_t(1) << 24)) return false;
  if (blocks_read_.size() <= last) blocks_read_.resize(size_t(last) + 1 + size_t(last) / 2, 0);
  bool all = true;
  for (uint64_t b = first; b <= last; ++b) {
    if (blocks_read_[b] < kReadsBeforeMapping) {
      ++blocks_read_[b];
      all = false;
    }
  }
  return all;
}

bool TBufferedFile::MayMap(int64_t offset, uint64_t length) const {
  const uint32_t fresh = BlocksToMap(offset, length);
  return fresh == 0 || (uint64_t(MappedBlocks()) + fresh) * kMapBlockBytes <= MappedBytesAllowed();
}

uint64_t TBufferedFile::MappedBytesAllowed() const {
  // Mapped pages count as the process's memory once touched. A transaction
  // holds its changes within its own budget, and its reads map no more than
  // a share of the file's mapping on top of that: a change spread over the
  // file reads each block a few dozen times at most, where a system read
  // each costs about what mapping the block would.
  const uint64_t allowed = settings_.mapped_bytes;
  return owner_table_ && owner_table_->InTransaction() ? allowed / kTransactionMappedShare : allowed;
}

const uint8_t* TBufferedFile::CurrentBytes(int64_t offset, uint32_t count, bool may_map) {
  if (const uint8_t* mapped = MappedBytesIfMapped(offset, count)) return mapped;
  if (!may_map || in_memory_ || count > kMappedReadLimit || !ReadsThroughMapping() || !MayMap(offset, count))
    return nullptr;
  return MappedBytes(offset, count);
}

TBufferedFile::UncachedRead TBufferedFile::ReadUncached(FileCursorServices* cursor, uint32_t number,
                                                        ReadDirection direction, bool read_ahead, uint8_t* target) {
  const uint32_t disk = GetDiskBufferSize();
  if (in_memory_ || !open_ || disk == 0 || disk != GetBufferSize() || !NeighboursShareKind() || !spilled_.empty() ||
      savepoint_open_ || (owner_table_ && (owner_table_->IsEncrypted() || owner_table_->InTransaction())))
    return UncachedRead::kNotTaken;
  if (number == 0 || number > GetBufferCount() || map_.Find(number) || HeldImage(number) || GatheredImage(number))
    return UncachedRead::kNotTaken;
  // A walk that reads on from its last window reads ahead through the cache.
  if (read_ahead && direction != ReadDirection::kNone &&
      (direction == ReadDirection::kBackward ? number == ahead_prev_ : number == ahead_next_))
    return UncachedRead::kNotTaken;
  // Buffers past 2^26 are read through the cache: the bits stay small.
  if (number >= (uint32_t(1) << 26)) return UncachedRead::kNotTaken;
  const size_t word = number / 64;
  const uint64_t bit = uint64_t(1) << (number % 64);
  if (missed_once_.size() <= word) missed_once_.resize(word + 1 + word / 2, 0);
  if (missed_once_[word] & bit) return UncachedRead::kNotTaken;
  if (cursor && !(owner_table_ && owner_table_->StrictChangeDetection())) {
    if (cursor->RefreshTable()) return UncachedRead::kRefreshed;
  }
  if (number > GetBufferCount()) RaiseCorrupt();
  missed_once_[word] |= bit;
  const int64_t offset = BufferPosition(number);
  const uint8_t* mapped = disk <= kMappedReadLimit && ReadsThroughMapping() && MappedReadsSafe() &&
                                  ReadBefore(offset, disk) && MayMap(offset, disk)
                              ? MappedBytes(offset, disk)
                              : nullptr;
  if (mapped) {
    std::memcpy(target, mapped, disk);
  } else {
    const bool allow_short =
        owner_table_ && (exclusive_ || owner_table_->InTransaction()) && owner_table_->HasWritten();
    const uint32_t got = ReadAt(offset, target, disk, allow_short);
    // Short only where the cache may hold the file's tail: it holds none of it here.
    if (got < disk) RaiseCorrupt();
  }
  ++window_reads_;
  ++uncached_reads_;
  // As a miss of one buffer read through the cache leaves the read-ahead.
  ahead_run_ = 1;
  ahead_next_ = number + 1;
  ahead_prev_ = number - 1;
  return UncachedRead::kRead;
}

TBuffer* TBufferedFile::WalkBuffer(uint32_t kind, uint32_t number) {
  TBuffer* b = walk_last_ != 0 ? map_.Find(walk_last_) : nullptr;
  if (!b || b->pin_count_ != 0 || b->dirty_ || savepoint_open_) return AllocateBuffer(kind, number, nullptr, true);
  // The reuse of a clean buffer, as an allocation from a full cache does it.
  TakeOver(b);
  return Place(b, kind, number, nullptr, true);
}

bool TBufferedFile::HoldsWholeFileOf(uint64_t max_bytes) const {
  const uint32_t disk = GetDiskBufferSize();
  const uint32_t count = GetBufferCount();
  const uint32_t hold_from = HoldsWindowsFrom();
  return open_ && !in_memory_ && hold_from != 0 && disk != 0 && count >= hold_from && count != UINT32_MAX &&
         uint64_t(count) * disk <= max_bytes && !(owner_table_ && owner_table_->IsEncrypted());
}

void TBufferedFile::HoldWholeFile(uint64_t max_bytes) {
  if (!HoldsWholeFileOf(max_bytes) || !MappedReadsSafe() || savepoint_open_ || !spilled_.empty() || dirty_count_ != 0)
    return;
  const uint32_t disk = GetDiskBufferSize();
  const uint32_t count = GetBufferCount();
  if (held_count_ != 0 && held_first_ == 1 && held_count_ >= count) return;
  DropHeldWindow();
  const uint32_t window = count * disk;
  uint8_t* block = held_block_.Get(window);
  // A file whose head is mapped already (its header is read there) is
  // copied from the mapping: its pages are the system's cached ones, which
  // the fault that mapped the head mapped around it, so the copy costs no
  // system read. The lock taken keeps the file from shrinking under it.
  const uint8_t* mapped =
      ReadsThroughMapping() && MappedHeadBytes(1) != nullptr ? MappedBytes(BufferPosition(1), window) : nullptr;
  uint32_t got = window;
  if (mapped)
    std::memcpy(block, mapped, window);
  else
    got = ReadAt(BufferPosition(1), block, window, true);
  ++window_reads_;
  held_first_ = 1;
  held_count_ = got / disk;
}

void TBufferedFile::ReserveWholeFile(uint64_t max_bytes) {
  if (!HoldsWholeFileOf(max_bytes) || held_block_.Capacity() >= max_bytes) return;
  DropHeldWindow();
  std::memset(held_block_.Get(size_t(max_bytes)), 0, size_t(max_bytes));
}

void TBufferedFile::ReadBuffers(FileCursorServices* cursor, uint32_t kind, uint32_t number, uint32_t count,
                                ReadDirection direction) {
  const uint32_t disk = GetDiskBufferSize();
  if (disk == 0) RaiseCorrupt();
  const uint32_t first = direction == ReadDirection::kBackward ? number - count + 1 : number;
  const uint64_t window = uint64_t(count) * disk;
  if (window > uint64_t(INT32_MAX)) RaiseCorrupt();
  // The window memory of the thread's reads: a window read from disk is
  // needed only while this read decodes it (or holds it, in place of the
  // window held before), so the files a thread reads in turn pass one block
  // between them rather than each making its own. The memory moves by swaps
  // and has one owner at a time.
  static thread_local ScratchBytes shared_window;
  struct WindowGuard {
    TBufferedFile* f;
    ~WindowGuard() {
      f->window_count_ = 0;
      f->window_offset_ = 0;
      if (f->read_block_.Capacity() > shared_window.Capacity()) f->read_block_.swap(shared_window);
    }
  } guard{this};
  if (shared_window.Capacity() > read_block_.Capacity()) read_block_.swap(shared_window);
  window_offset_ = BufferPosition(first);
  window_count_ = count;
  bool allow_short = owner_table_ && (exclusive_ || owner_table_->InTransaction()) && owner_table_->HasWritten();
  uint8_t* block = nullptr;
  uint32_t got = 0;
  // Buffers the held window has are taken from it: it is as current as the
  // cache (the caller refreshed the table before this miss).
  const bool from_held = HeldImage(first) != nullptr && count <= held_count_ - (first - held_first_);
  if (from_held) {
    block = held_block_.data() + size_t(first - held_first_) * disk;
    got = uint32_t(window);
  } else {
    block = ReadBlock(size_t(window));
    // A point read goes through the mapping; a long window is one system
    // read, cheaper than the page faults of a first pass through mapped pages.
    const uint8_t* mapped = window <= kMappedReadLimit && ReadsThroughMapping() && MappedReadsSafe() &&
                                    ReadBefore(window_offset_, window) && MayMap(window_offset_, window)
                                ? MappedBytes(window_offset_, uint32_t(window))
                                : nullptr;
    if (mapped) {
      std::memcpy(block, mapped, size_t(window));
      got = uint32_t(window);
    } else {
      // Buffers read ahead may lie past the file's end: appended ones that
      // are still only cached (they win over the disk anyway). Only what
      // reaches the buffer asked for has to be there.
      const uint64_t needed = uint64_t(number - first + 1) * disk;
      got = ReadAt(window_offset_, block, uint32_t(window), allow_short || count > 1);
      if (got < needed && !allow_short) RaiseFileError(KVDB_READERR);
    }
    ++window_reads_;
  }
  uint32_t whole = got / disk;
  bool target_ok = false;
  // A window taken from the held one, or a long one of a kind that holds
  // windows: only the buffer asked for goes into the cache (decoded for its
  // kind; an index file's neighbours may belong to other indexes), the rest
  // stays in the block. Cached buffers, dirty or not, are newer than the
  // block or the same, and win over it.
  const uint32_t hold_from = HoldsWindowsFrom();
  const bool hold = !from_held && hold_from != 0 && count >= hold_from && direction != ReadDirection::kNone &&
                    !savepoint_open_ && spilled_.empty() && !(owner_table_ && owner_table_->IsEncrypted()) &&
                    number - first < whole;
  if (from_held || hold || (count > 1 && !NeighboursShareKind())) {
    if (number - first >= whole) RaiseCorrupt();
    uint8_t* image = block + size_t(number - first) * disk;
    TBuffer* b = map_.Find(number);
    if (!b || (b->pin_count_ == 0 && !b->dirty_)) {
      if (!b) b = NeighboursShareKind() ? AllocateBuffer(kind, number, nullptr, true) : WalkBuffer(kind, number);
      if (!b->LoadFromDisk(image)) {
        DestroyBuffer(b);
        RaiseCorrupt();
      }
    }
    if (!NeighboursShareKind()) walk_last_ = number;
    if (hold) {
      // Held only now: the allocation above may have written dirty buffers,
      // which drops a window held.
      held_block_.swap(read_block_);
      held_first_ = first;
      held_count_ = whole;
    }
    return;
  }
  // Forward blocks are handed out from the last number down and backward ones
  // from the first up, so that the buffer asked for is the most recent.
  for (uint32_t step = 0; step < count; ++step) {
    uint32_t m = direction == ReadDirection::kBackward ? first + step : first + (count - 1 - step);
    uint32_t slot = m - first;
    if (slot >= whole) continue;
    uint8_t* image = block + size_t(slot) * disk;
    // The disk holds an older image of a spilled buffer.
    if (m != number && !spilled_.empty() && spilled_.Find(m) != SpillSlots::kNone) continue;
    TBuffer* b = map_.Find(m);
    if (b) {
      if (b->pin_count_ != 0 || b->dirty_) {
        if (m == number) target_ok = true;
        continue;
      }
    } else {
      b = AllocateBuffer(kind, m, nullptr, true);
    }
    if (!b->LoadFromDisk(image)) {
      // A buffer that does not decode leaves the cache; only the one asked
      // for is an error now.
      DestroyBuffer(b);
      if (m == number) RaiseCorrupt();
      continue;
    }
    if (m == number) target_ok = true;
  }
  if (!target_ok) RaiseCorrupt();
}

namespace {
// Pieces one vectored read fills at most.
constexpr size_t kMostPiecesPerRead = 1024;
// The bytes between two wanted buffers go into one small block, a piece of
// at most this length at a time: a block on the reader's stack, whose pages
// a process has long touched, instead of fresh memory the size of the gap.
constexpr size_t kSkipPieceBytes = 8192;

// One vectored read of consecutive file bytes from `offset` into `pieces`,
// under the file object's I/O section: the bytes read (fewer at the file's
// end), or -1 when the read failed.
int64_t ReadPieces(TPhysicalFile* file, int64_t offset, const std::vector<iovec>& pieces) {
  std::lock_guard<std::recursive_mutex> guard(file->IOLock());
  if (file->OSHandle() < 0) return -1;
  ssize_t got;
  do {
    got = ::preadv(file->OSHandle(), pieces.data(), int(pieces.size()), offset);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : int64_t(got);
}
}  // namespace

void TBufferedFile::GatherBuffers(FileCursorServices* cursor, std::vector<uint32_t>& numbers, uint32_t image_bytes) {
  gathered_.clear();
  // No numbers: a walk done with what it gathered. The images' memory goes
  // back to the heap, where what the reader builds next takes it up instead
  // of fresh pages.
  if (numbers.empty()) {
    gathered_block_.Release();
    return;
  }
  const uint32_t disk = GetDiskBufferSize();
  // Images stand in for buffers only where the disk form is the buffer.
  if (disk == 0 || numbers.size() < 2 || !NeighboursShareKind() || !spilled_.empty() || savepoint_open_ ||
      (owner_table_ && owner_table_->IsEncrypted()))
    return;
  // As before any miss: the table brought up to date, so that the images
  // are as current as the cache (a change elsewhere drops both).
  if (cursor && !(owner_table_ && owner_table_->StrictChangeDetection())) cursor->RefreshTable();
  const uint32_t count = GetBufferCount();
  SortNumbers(numbers);
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  numbers.erase(std::remove_if(numbers.begin(), numbers.end(),
                               [&](uint32_t n) { return n == 0 || n > count || map_.Find(n) || HeldImage(n); }),
                numbers.end());
  const size_t most = std::max<size_t>(1, image_bytes / disk);
  if (numbers.size() > most) numbers.resize(most);
  if (numbers.size() < 2) return;  // one buffer costs one read either way
  const size_t had = gathered_block_.Capacity();
  uint8_t* images = gathered_block_.Get(numbers.size() * size_t(disk));
  // A block just taken from the system is filled by the reads below: its
  // pages are made in one call rather than a fault each.
  if (gathered_block_.Capacity() != had) PopulatePages(images, numbers.size() * size_t(disk));
  const uint32_t gap = kGatherGapBytes / disk;
  const uint32_t span = std::max<uint32_t>(1, kGatherBytes / disk);
  // On a disk file one vectored read puts each wanted image in its place and
  // the bytes between them into a small scratch block: nothing is copied
  // twice, and no block of the run's whole length is touched.
  auto* physical = in_memory_ ? nullptr : dynamic_cast<TPhysicalFile*>(FileObject());
  const bool vectored = physical && physical->OSHandle() >= 0;
  alignas(64) uint8_t between[kSkipPieceBytes];
  auto skip_pieces = [&](size_t bytes) { return (bytes + kSkipPieceBytes - 1) / kSkipPieceBytes; };
  std::vector<iovec> pieces;
  if (vectored) pieces.reserve(std::min(kMostPiecesPerRead, numbers.size() * 2));
  size_t run_pieces = 0;
  ForEachRun(
      numbers.size(),
      [&](size_t i, size_t j) {
        if (j == i + 1) run_pieces = 1;
        if (numbers[j] - numbers[j - 1] - 1 > gap) return false;
        // A read into one block holds the run's whole length; a vectored
        // read touches no more than its pieces, and so takes as many as one
        // call may fill.
        if (!vectored) return numbers[j] - numbers[i] < span;
        run_pieces += 1 + skip_pieces(size_t(numbers[j] - numbers[j - 1] - 1) * disk);
        return run_pieces <= kMostPiecesPerRead;
      },
      [&](size_t i, size_t j) {
        const uint32_t first = numbers[i];
        const uint32_t length = (numbers[j - 1] - first + 1) * disk;
        uint8_t* const into = images + gathered_.size() * size_t(disk);
        uint8_t* block = nullptr;
        int64_t got = 0;
        if (vectored) {
          pieces.clear();
          for (size_t k = i; k < j; ++k) {
            if (k > i)
              for (size_t skip = size_t(numbers[k] - numbers[k - 1] - 1) * disk; skip > 0;) {
                const size_t piece = std::min(skip, kSkipPieceBytes);
                pieces.push_back({between, piece});
                skip -= piece;
              }
            pieces.push_back({into + (k - i) * size_t(disk), disk});
          }
          got = ReadPieces(physical, BufferPosition(first), pieces);
          if (got < 0) return false;  // the ordinary read of each buffer reports it
        } else {
          block = ReadBlock(length);
          try {
            got = ReadAt(BufferPosition(first), block, length, true);
          } catch (const EKVDBEngineError&) {
            return false;
          }
        }
        ++gather_reads_;
        for (size_t k = i; k < j; ++k) {
          const size_t at = size_t(numbers[k] - first) * disk;
          if (at + disk > uint64_t(got)) break;
          if (block) std::memcpy(into + (k - i) * size_t(disk), block + at, disk);
          gathered_.push_back(numbers[k]);
        }
        return true;
      });
}

bool TBufferedFile::FlushBuffers(bool skip_pinned) {
  // The spilled buffers go first: a cached dirty one is newer and is then
  // written over its image's place by the runs below.
  const bool spill_wrote = !spilled_.empty() && window_count_ == 0 && WriteSpilled();
  if (dirty_count_ == 0) {
    // Whatever the list still names is clean (spilled, or written with the
    // spill): it goes now, or each buffer destroyed later (a commit's trim
    // of the cache) would search it and close its gap, for every buffer.
    for (TBuffer* b : dirty_list_) b->in_dirty_list_ = false;
    dirty_list_.clear();
    return spill_wrote;
  }
  const uint32_t disk = GetDiskBufferSize();
  if (!skip_pinned) {
    for (TBuffer* b : dirty_list_)
      if (b->dirty_ && b->pin_count_ != 0) RaiseCorrupt();
  }
  const int64_t win_start = window_offset_;
  const int64_t win_end = window_offset_ + int64_t(window_count_) * disk;
  run_list_.clear();
  size_t keep = 0;
  for (TBuffer* b : dirty_list_) {
    if (!b->dirty_) {
      b->in_dirty_list_ = false;
      continue;
    }
    dirty_list_[keep++] = b;
    if (b->pin_count_ != 0) continue;
    if (window_count_ != 0) {
      int64_t pos = BufferPosition(b->number_);
      if (pos >= win_start && pos < win_end) continue;
    }
    run_list_.push_back(b);
  }
  dirty_list_.resize(keep);
  if (run_list_.empty()) return spill_wrote;
  SortBuffers(run_list_);
  // One write per stretch: dirty buffers a few buffers apart go out
  // together with the unchanged bytes between them (read from the file and
  // written back as they are), which costs less than a write per buffer.
  const uint32_t gap_limit = owner_table_ && owner_table_->WritesAlone() ? uint32_t(kFlushGapBytes / disk) : 0;
  const uint32_t span_limit = std::max<uint32_t>(1, uint32_t(kFlushSpanBytes / disk));
  auto joins = [&](size_t i, size_t j) {
    return run_list_[j]->number_ - run_list_[i]->number_ < span_limit &&
           run_list_[j]->number_ - run_list_[j - 1]->number_ - 1 <= gap_limit;
  };
  ForEachRun(run_list_.size(), joins, [&](size_t i, size_t j) {
    const uint32_t first = run_list_[i]->number_;
    const uint32_t count = run_list_[j - 1]->number_ - first + 1;
    const int64_t at = BufferPosition(first);
    if (count == j - i) {
      uint8_t* block = FlushBlock(size_t(count) * disk);
      for (size_t k = i; k < j; ++k) run_list_[k]->SaveToDisk(block + size_t(run_list_[k]->number_ - first) * disk);
      WriteAt(at, block, count * disk);
    } else {
      // The bytes between the dirty buffers are the file's: the commit
      // journal has mostly just read them, else they are read here. What
      // lies past the file's end reads as zeros, as it would after the
      // write anyway.
      const uint32_t size = count * disk;
      uint8_t* block = owner_table_ ? owner_table_->LendHeldBytes(*this, at, size) : nullptr;
      if (!block) {
        block = FlushBlock(size);
        if (!owner_table_ || !owner_table_->CopyHeldBytes(*this, at, size, block)) {
          const uint32_t got = ReadAt(at, block, size, true);
          if (got < size) std::memset(block + got, 0, size - got);
        }
      }
      span_changed_.clear();
      for (size_t k = i; k < j; ++k) {
        const uint32_t number = run_list_[k]->number_;
        run_list_[k]->SaveToDisk(block + size_t(number - first) * disk);
        if (k > i && number == run_list_[k - 1]->number_ + 1)
          span_changed_.back().second += disk;
        else
          span_changed_.emplace_back(BufferPosition(number), int64_t(disk));
      }
      WriteSpanAt(at, block, count * disk, span_changed_);
    }
    ++run_writes_;
    // Clean only once the run is on disk: a failed write leaves them dirty.
    for (size_t k = i; k < j; ++k) run_list_[k]->SetDirty(false);
    MarkTableWritten();
    return true;
  });
  run_list_.clear();
  // A large flush leaves no large scratch block behind (its growth stops at
  // the longest run: a block past half of that is a large flush's).
  if (write_block_.Capacity() > size_t(kFlushSpanBytes) / 2) write_block_.Release();
  // Drop the entries the writes cleaned.
  keep = 0;
  for (TBuffer* b : dirty_list_) {
    if (b->dirty_)
      dirty_list_[keep++] = b;
    else
      b->in_dirty_list_ = false;
  }
  dirty_list_.resize(keep);
  return true;
}

// --- the spill ---

bool TBufferedFile::SpillBuffers() {
  const uint32_t disk = GetDiskBufferSize();
  if (disk == 0) return false;
  if (spill_handle_ < 0) {
    spill_handle_ = CreateUnnamedOSFile(owner_table_ ? owner_table_->SpillFolder() : std::string());
    // Without a spill file the cache grows, as it would without spilling.
    if (spill_handle_ < 0) return false;
  }
  // An eighth of the cache at a time: the next misses find clean buffers at
  // the tail without another walk.
  const size_t batch = std::max<size_t>(1, std::min<size_t>(capacity_ / 8, (size_t(INT32_MAX) / disk) / 2));
  run_list_.clear();
  size_t left = map_.Size();
  for (TBuffer* b = lru_tail_; b && left > 0 && run_list_.size() < batch; b = b->mru_prev_, --left)
    if (b->dirty_ && b->pin_count_ == 0) run_list_.push_back(b);
  if (run_list_.empty()) return false;
  SortBuffers(run_list_);
  // A buffer spilled before keeps its slot; new ones take fresh slots in
  // number order, so that the commit later reads them back in runs.
  spill_slot_list_.resize(run_list_.size());
  uint32_t fresh = spill_slots_;
  for (size_t k = 0; k < run_list_.size(); ++k) {
    const uint32_t slot = spilled_.Find(run_list_[k]->number_);
    spill_slot_list_[k] = slot != SpillSlots::kNone ? slot : fresh++;
  }
  // Runs of slots in a row go out in one write each, within the spill's span.
  const size_t span_limit = std::max<size_t>(1, size_t(kSpillSpanBytes / disk));
  const bool written = ForEachRun(
      run_list_.size(),
      [&](size_t i, size_t j) { return j - i < span_limit && spill_slot_list_[j] == spill_slot_list_[j - 1] + 1; },
      [&](size_t i, size_t j) {
        const size_t n = j - i;
        uint8_t* block = WriteBlock(n * disk);
        for (size_t k = 0; k < n; ++k) run_list_[i + k]->SaveToDisk(block + k * disk);
        const int64_t at = int64_t(spill_slot_list_[i]) * disk;
        if (WriteOSFileAt(spill_handle_, at, block, int32_t(n * disk)) != int32_t(n * disk)) return false;
        ++spill_writes_;
        spill_write_longest_ = std::max(spill_write_longest_, n * disk);
        return true;
      });
  if (!written) {
    // Nothing is counted as spilled: the buffers stay dirty in the cache
    // (an image written already is older than, or equal to, its buffer).
    run_list_.clear();
    return false;
  }
  spill_slots_ = fresh;
  for (size_t k = 0; k < run_list_.size(); ++k) {
    spilled_.Set(run_list_[k]->number_, spill_slot_list_[k]);
    run_list_[k]->SetDirty(false);
  }
  run_list_.clear();
  return true;
}

TBuffer* TBufferedFile::LoadSpilled(uint32_t kind, uint32_t number, uint32_t slot) {
  const uint32_t disk = GetDiskBufferSize();
  TBuffer* b = AllocateBuffer(kind, number, nullptr, true);
  uint8_t* image = ReadBlock(disk);
  if (ReadOSFileAt(spill_handle_, int64_t(slot) * disk, image, int32_t(disk)) != int32_t(disk)) {
    DestroyBuffer(b);
    RaiseFileError(KVDB_READERR);
  }
  // Clean: the spill image stays the buffer's copy until it changes again.
  if (!b->LoadFromDisk(image)) {
    DestroyBuffer(b);
    RaiseCorrupt();
  }
  b->Pin();
  return b;
}

bool TBufferedFile::WriteSpilled() {
  const uint32_t disk = GetDiskBufferSize();
  // The spilled buffers and the dirty ones the cache holds go out together,
  // in stretches as a flush writes them (a few buffers apart, with the
  // file's bytes between, no longer than a flush's span): a change spread
  // over the file spills its buffers a batch at a time, each batch from all
  // over it, and writing them apart from the cached ones would take a write
  // for every few buffers where the changes held in memory take one for
  // hundreds. A cached dirty buffer is newer than its image, which is then
  // left out; a pinned one stays for the flush that follows.
  struct Item {
    uint32_t number;
    uint32_t slot;  // SpillSlots::kNone: `buffer` holds it
    TBuffer* buffer;
  };
  // The cached dirty buffers are few (the cache's share of the budget); the
  // spilled ones may be millions, and are walked in number order with the
  // cached ones merged in, a bounded stretch of the list at a time rather
  // than a list (and its sorting scratch) of every changed buffer at once.
  std::vector<Item> cached;
  cached.reserve(dirty_count_);
  for (TBuffer* b : dirty_list_)
    if (b->dirty_ && b->pin_count_ == 0) cached.push_back({b->number_, SpillSlots::kNone, b});
  SortByNumber(cached, [](const Item& e) { return e.number; });
  const uint32_t gap_limit = owner_table_ && owner_table_->WritesAlone() ? uint32_t(kFlushGapBytes / disk) : 0;
  const uint32_t span_limit = std::max<uint32_t>(1, uint32_t(kFlushSpanBytes / disk));
  std::vector<Item> list;
  list.reserve(std::min<size_t>(kWriteSpilledStretch, spilled_.size() + cached.size()) + 1);
  auto joins = [&](size_t i, size_t j) {
    return list[j].number - list[i].number < span_limit && list[j].number - list[j - 1].number - 1 <= gap_limit;
  };
  const size_t read_capacity = read_block_.Capacity();
  std::vector<size_t> spilled_items;
  // The disk starts on the runs written so far every few megabytes, while
  // the rest are read from the spill and written: the flush that makes the
  // commit durable then waits for less.
  int64_t since_writeback = 0;
  auto write_run = [&](size_t i, size_t j) {
    const uint32_t first = list[i].number;
    const uint32_t count = list[j - 1].number - first + 1;
    const uint32_t size = count * disk;
    const int64_t at = BufferPosition(first);
    const bool whole = count == j - i;
    uint8_t* block = whole || !owner_table_ ? nullptr : owner_table_->LendHeldBytes(*this, at, size);
    if (!block) {
      block = FlushBlock(size);
      if (!whole && (!owner_table_ || !owner_table_->CopyHeldBytes(*this, at, size, block))) {
        // Past the file's end reads as zeros, as after the write anyway.
        const uint32_t got = ReadAt(at, block, size, true);
        if (got < size) std::memset(block + got, 0, size - got);
      }
    }
    spilled_items.clear();
    for (size_t k = i; k < j; ++k) {
      if (list[k].buffer)
        list[k].buffer->SaveToDisk(block + size_t(list[k].number - first) * disk);
      else
        spilled_items.push_back(k);
    }
    // The images of neighbouring slots in one read each (a batch spilled
    // its buffers to slots in number order).
    std::sort(spilled_items.begin(), spilled_items.end(),
              [&](size_t a, size_t b) { return list[a].slot < list[b].slot; });
    ForEachRun(
        spilled_items.size(),
        [&](size_t k, size_t e) { return list[spilled_items[e]].slot == list[spilled_items[e - 1]].slot + 1; },
        [&](size_t k, size_t e) {
          const size_t n = e - k;
          // A batch gave its buffers slots in number order: where their
          // numbers follow on too, the images are read straight into place.
          const uint32_t from = list[spilled_items[k]].number;
          bool in_place = true;
          for (size_t m = 1; m < n && in_place; ++m) in_place = list[spilled_items[k + m]].number == from + m;
          uint8_t* into = in_place ? block + size_t(from - first) * disk : ReadBlock(n * disk);
          const int32_t bytes = int32_t(n * disk);
          if (ReadOSFileAt(spill_handle_, int64_t(list[spilled_items[k]].slot) * disk, into, bytes) != bytes)
            RaiseFileError(KVDB_READERR);
          if (!in_place)
            for (size_t m = 0; m < n; ++m)
              std::memcpy(block + size_t(list[spilled_items[k + m]].number - first) * disk, into + m * disk, disk);
          return true;
        });
    if (whole) {
      WriteAt(at, block, size);
    } else {
      span_changed_.clear();
      for (size_t k = i; k < j; ++k) {
        if (k > i && list[k].number == list[k - 1].number + 1)
          span_changed_.back().second += disk;
        else
          span_changed_.emplace_back(BufferPosition(list[k].number), int64_t(disk));
      }
      WriteSpanAt(at, block, size, span_changed_);
    }
    ++run_writes_;
    since_writeback += size;
    if (since_writeback >= kSpillWritebackBytes) {
      StartWriteback();
      since_writeback = 0;
    }
    // Clean only once the run is on disk: a failed write leaves them dirty.
    for (size_t k = i; k < j; ++k)
      if (list[k].buffer) list[k].buffer->SetDirty(false);
    MarkTableWritten();
    return true;
  };
  // The runs gathered so far are written once the stretch is long, but for
  // the last one, which items still to come may join (a run is never longer
  // than the span limit, so the stretch stays bounded).
  size_t last_run = 0;  // where the last run of `list` starts
  bool any = false;
  auto add = [&](const Item& item) {
    list.push_back(item);
    any = true;
    spill_list_longest_ = std::max(spill_list_longest_, list.size());
    if (list.size() > 1 && !joins(last_run, list.size() - 1)) last_run = list.size() - 1;
    if (list.size() >= kWriteSpilledStretch && last_run > 0) {
      ForEachRun(last_run, joins, write_run);
      list.erase(list.begin(), list.begin() + std::ptrdiff_t(last_run));
      last_run = 0;
    }
  };
  size_t next_cached = 0;
  spilled_.ForEach([&](uint32_t number, uint32_t slot) {
    while (next_cached < cached.size() && cached[next_cached].number < number) add(cached[next_cached++]);
    // A cached dirty buffer is newer than its image; a pinned one stays
    // dirty for the flush that follows, and so does its image.
    const TBuffer* held = map_.Find(number);
    if (!held || !held->dirty_) add({number, slot, nullptr});
  });
  while (next_cached < cached.size()) add(cached[next_cached++]);
  ForEachRun(list.size(), joins, write_run);
  // A large commit leaves no large scratch block behind (as a flush does).
  if (write_block_.Capacity() > size_t(kFlushSpanBytes) / 2) write_block_.Release();
  if (read_block_.Capacity() > read_capacity) read_block_.Release();
  // Cached clean copies now equal the disk. A spill file of moderate size
  // stays for the table's next transaction, whose spills then write over
  // pages the system holds already rather than make a new file and give its
  // pages back at every commit; a larger one goes.
  if (int64_t(spill_slots_) * disk <= kKeptSpillBytes) {
    spilled_.Clear();
    spill_slots_ = 0;
  } else {
    DropSpill();
  }
  return any;
}

void TBufferedFile::DropSpill() {
  spilled_.Clear();
  spill_slots_ = 0;
  if (spill_handle_ >= 0) {
    CloseOSFile(spill_handle_);
    spill_handle_ = -1;
  }
}

void TBufferedFile::DropPast(uint32_t limit, bool spill) {
  while (map_.Size() > limit) {
    TBuffer* b = TakeReusable();
    if (!b) {
      if (spill) {
        if (SpillBuffers()) b = TakeReusable();
      } else {
        FlushBuffers(true);
        b = TakeReusable();
      }
    }
    if (!b) break;
    DestroyBuffer(b);
  }
  capacity_ = std::max<uint32_t>(uint32_t(map_.Size()), limit);
}

void TBufferedFile::HoldOnlyCache(bool on) {
  only_cache_ = on;
  if (!on) return;
  const uint32_t limit = TransactionCapacity();
  if (capacity_ <= limit || !owner_table_ || !owner_table_->CanSpill()) return;
  // The oldest buffers go first, the changed ones through the spill: the
  // pages the pass reads most (the tree's upper levels) were used last.
  DropPast(limit, true);
}

void TBufferedFile::ShrinkCache() {
  const uint32_t limit = std::max<uint32_t>(1, GetMaxBuffers());
  DropPast(limit, false);
  park_budget_ = ParkBudget(limit);
}

}  // namespace kvdb

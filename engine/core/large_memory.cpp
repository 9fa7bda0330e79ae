#include "engine/core/large_memory.h"

#include <sys/mman.h>

#include <mutex>
#include <new>

#include "engine/core/os_services.h"

namespace kvdb {

namespace {

// Blocks from this size on are mapped on their own.
constexpr size_t kMappedBlock = size_t(256) << 10;
constexpr size_t kSmallPage = 4096;

size_t WholePages(size_t size) { return (size + kSmallPage - 1) / kSmallPage * kSmallPage; }
size_t WholeHugePages(size_t size) { return (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes; }

// `length` bytes (whole huge pages) mapped on a huge-page boundary and
// advised as huge pages; nullptr when the system has no room.
uint8_t* MapHuge(size_t length) {
  // Mapped with a huge page more, so that the block can start on one; the
  // ends outside it go back.
  const size_t mapped = length + kHugePageBytes;
  void* m = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(m);
  auto* aligned =
      reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
  if (aligned > base) ::munmap(base, size_t(aligned - base));
  const size_t tail = size_t(base + mapped - (aligned + length));
  if (tail > 0) ::munmap(aligned + length, tail);
#ifdef MADV_HUGEPAGE
  ::madvise(aligned, length, MADV_HUGEPAGE);
#endif
  return aligned;
}

// `length` bytes in small pages; nullptr when the system has no room.
uint8_t* MapSmall(size_t length) {
  void* m = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
}

// The pool of in-memory files' blocks. Blocks are cut from slabs of
// kHugePageBytes advised as huge pages, but for the first few megabytes: a
// process whose pool stays small (a result of a few rows, the record slabs
// of a table's caches) keeps to small pages, made a block at a time, and
// does not have the system clear (and count as the process's) a whole huge
// page for a few blocks of it. A taker that already holds many blocks gets
// huge pages from the start: where each small page made costs microseconds
// (virtual machines above all), a result of some megabytes would otherwise
// spend more on its pages than on its rows, and the huge slab it opens is
// mostly its own. A slab is never unmapped: a block given back beyond the
// kept ones only loses its memory.
class BlockPool {
 public:
  static constexpr size_t kPerSlab = kHugePageBytes / kPoolBlockBytes;
  static constexpr size_t kFirstSlabBlocks = 8;
  // Slabs in small pages (the first of kFirstSlabBlocks, the others whole).
  static constexpr size_t kSmallSlabs = 3;

  uint8_t* Take(bool many) {
    uint8_t* block = nullptr;
    bool made = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!kept_.empty()) {
        block = kept_.back();
        kept_.pop_back();
        made = true;
      } else if (!emptied_.empty()) {
        block = emptied_.back();
        emptied_.pop_back();
      } else {
        const bool small_left = small_.next != nullptr && small_.carved < small_.blocks;
        Slab& slab = !many && (small_left || small_slabs_ < kSmallSlabs) ? small_ : huge_;
        if (slab.next == nullptr || slab.carved == slab.blocks) {
          const bool huge = &slab == &huge_;
          const bool first = !huge && small_slabs_ == 0;
          uint8_t* m =
              huge ? MapHuge(kHugePageBytes) : MapSmall(first ? kFirstSlabBlocks * kPoolBlockBytes : kHugePageBytes);
          if (m == nullptr) throw std::bad_alloc();
          slab.next = m;
          slab.blocks = first ? kFirstSlabBlocks : kPerSlab;
          slab.carved = 0;
          if (!huge) ++small_slabs_;
          ++slabs_;
        }
        block = slab.next + slab.carved * kPoolBlockBytes;
        ++slab.carved;
      }
      ++out_;
    }
    // A block is written soon, from its start: its pages are made in one
    // call, not a fault each (the first call in a slab makes its huge page,
    // the later ones find it).
    if (!made) PopulatePages(block, kPoolBlockBytes);
    return block;
  }

  void Give(uint8_t* const* blocks, size_t n) {
    if (n == 0) return;
    size_t at = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      out_ -= n;
      while (at < n && kept_.size() < kKeptPoolBlocks) kept_.push_back(blocks[at++]);
    }
    if (at == n) return;
    // Beyond the kept ones the memory goes back to the system; the
    // addresses are noted for later blocks.
    for (size_t i = at; i < n; ++i) ::madvise(blocks[i], kPoolBlockBytes, MADV_DONTNEED);
    std::lock_guard<std::mutex> guard(lock_);
    emptied_.insert(emptied_.end(), blocks + at, blocks + n);
  }

  PoolCounts Counts() {
    std::lock_guard<std::mutex> guard(lock_);
    return {out_, kept_.size(), slabs_, slabs_ - small_slabs_};
  }

 private:
  std::mutex lock_;
  std::vector<uint8_t*> kept_;
  std::vector<uint8_t*> emptied_;
  // The slab blocks are being cut from: one in small pages while there are
  // fewer than kSmallSlabs of those, one in huge pages.
  struct Slab {
    uint8_t* next = nullptr;
    size_t blocks = 0;
    size_t carved = 0;
  };
  Slab small_;
  Slab huge_;
  size_t small_slabs_ = 0;
  size_t slabs_ = 0;
  size_t out_ = 0;
};

// Never destroyed: files can go away during the process's exit.
BlockPool& Pool() {
  static BlockPool* pool = new BlockPool;
  return *pool;
}

}  // namespace

void* AllocateFilled(size_t size) {
  if (size <= kPoolBlockBytes / 4) return ::operator new(size);
  if (size <= kPoolBlockBytes) return Pool().Take(false);
  if (size < kMappedBlock) {
    void* p = ::operator new(size);
    PopulatePages(p, size);
    return p;
  }
  if (size < kHugePageBytes) {
    // Below a huge page a block takes small pages, made in one call: a huge
    // page would have the system clear megabytes the block never uses.
    const size_t pages = WholePages(size);
    uint8_t* m = MapSmall(pages);
    if (m == nullptr) throw std::bad_alloc();
    PopulatePages(m, pages);
    return m;
  }
  uint8_t* block = MapHuge(WholeHugePages(size));
  if (block == nullptr) throw std::bad_alloc();
  PopulatePages(block, WholePages(size));
  return block;
}

void FreeFilled(void* p, size_t size) {
  if (p == nullptr) return;
  if (size <= kPoolBlockBytes / 4 || (size > kPoolBlockBytes && size < kMappedBlock)) {
    ::operator delete(p);
  } else if (size <= kPoolBlockBytes) {
    auto* block = static_cast<uint8_t*>(p);
    Pool().Give(&block, 1);
  } else if (size < kHugePageBytes) {
    ::munmap(p, WholePages(size));
  } else {
    ::munmap(p, WholeHugePages(size));
  }
}

void PoolBlockReturn::operator()(uint8_t* block) const noexcept {
  if (block != nullptr) Pool().Give(&block, 1);
}

PoolBlock TakePoolBlock(bool many) { return PoolBlock(Pool().Take(many)); }

void GivePoolBlocks(std::vector<PoolBlock>& blocks) {
  std::vector<uint8_t*> raw;
  raw.reserve(blocks.size());
  for (PoolBlock& block : blocks)
    if (block) raw.push_back(block.release());
  std::vector<PoolBlock>().swap(blocks);
  Pool().Give(raw.data(), raw.size());
}

FilledBytes& FilledBytes::operator=(FilledBytes&& other) noexcept {
  if (this != &other) {
    FreeFilled(bytes_, size_);
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PoolCounts PoolBlockCounts() { return Pool().Counts(); }

}  // namespace kvdb

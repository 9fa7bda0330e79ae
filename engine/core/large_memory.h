// Memory for buffers that are written soon after they are taken. A page
// fault for every 4 KiB of fresh memory costs more than the bytes' copy on
// many machines (virtual ones above all), so large buffers are mapped in
// 2 MiB pages where the system gives them, and the blocks of in-memory files
// are cut from 2 MiB slabs: one fault and one clear then stand for 512 small
// ones.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvdb {

constexpr size_t kHugePageBytes = size_t(2) << 20;

// `size` bytes, about to be written from their start; their pages are
// made at once, not a fault each. Up to a quarter of a pool block (below)
// the heap's; up to a pool block a block of the pool, kept between uses;
// below a quarter megabyte the heap's again; up to a huge page small pages
// mapped alone; from a huge page on, mapped alone on a huge-page boundary
// and advised as huge pages. Throws std::bad_alloc. Only FreeFilled gives
// it back, with the same size.
void* AllocateFilled(size_t size);
void FreeFilled(void* p, size_t size);

// A standard allocator over AllocateFilled whose construct without
// arguments leaves the element as it is: a growth of a vector of it leaves
// the new part unwritten, for its owner to fill.
template <class T>
struct FilledAllocator {
  using value_type = T;
  FilledAllocator() = default;
  template <class U>
  FilledAllocator(const FilledAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateFilled(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { FreeFilled(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const FilledAllocator<U>&) const noexcept {
    return true;
  }
};

// Text or keys end to end in a string whose growth takes AllocateFilled's
// memory.
using FilledString = std::basic_string<char, std::char_traits<char>, FilledAllocator<char>>;

// The blocks of in-memory files: kPoolBlockBytes each, taken from and given
// back to one pool of the process. A block goes back to the pool when its
// PoolBlock is destroyed. The pool keeps up to kKeptPoolBlocks blocks that
// were given back, with their memory, for the next file that grows; beyond
// that their memory goes back to the system (their addresses stay the
// pool's, for later blocks).
constexpr size_t kPoolBlockBytes = size_t(64) << 10;
constexpr size_t kKeptPoolBlocks = 512;  // 32 MiB

struct PoolBlockReturn {
  void operator()(uint8_t* block) const noexcept;
};
using PoolBlock = std::unique_ptr<uint8_t[], PoolBlockReturn>;

// A block whose pages are made; its bytes are undefined. Throws
// std::bad_alloc. A taker that holds kManyPoolBlocks or more already (a file
// that has grown large, and likely grows further) says so with `many`: its
// block then comes from a huge page even while the pool's first slabs are
// cut in small pages.
constexpr size_t kManyPoolBlocks = 8;
PoolBlock TakePoolBlock(bool many = false);
// Gives every block of `blocks` back at once and empties it (its room too).
void GivePoolBlocks(std::vector<PoolBlock>& blocks);

// AllocateFilled's bytes, owned.
class FilledBytes {
 public:
  FilledBytes() = default;
  explicit FilledBytes(size_t size) : bytes_(static_cast<uint8_t*>(AllocateFilled(size))), size_(size) {}
  FilledBytes(FilledBytes&& other) noexcept { *this = std::move(other); }
  FilledBytes& operator=(FilledBytes&& other) noexcept;
  FilledBytes(const FilledBytes&) = delete;
  FilledBytes& operator=(const FilledBytes&) = delete;
  ~FilledBytes() { FreeFilled(bytes_, size_); }
  uint8_t* get() const { return bytes_; }

 private:
  uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
};

// What the pool holds, for tests: blocks handed out, blocks kept with their
// memory, and slabs made (and of those, the ones in huge pages).
struct PoolCounts {
  size_t out = 0;
  size_t kept = 0;
  size_t slabs = 0;
  size_t huge_slabs = 0;
};
PoolCounts PoolBlockCounts();

}  // namespace kvdb

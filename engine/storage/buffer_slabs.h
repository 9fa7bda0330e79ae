// Cached buffers carved from the process's block pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "engine/core/large_memory.h"

namespace kvdb {

// Buffers of one size, each an object of type T and a run of bytes lent to
// it, cut from slabs of one pool block each: a file that caches hundreds of
// buffers takes a few blocks, kept between uses and made in huge pages,
// rather than fresh heap memory buffer by buffer. T is made as
// T(args..., bytes, bytes_each). The slabs go back to the pool once none of
// their buffers is lent.
template <typename T>
class BufferSlabs {
 public:
  // The size of the buffers to come; slabs of another size are dropped
  // when nothing of them is lent (and kept until then).
  void Size(size_t bytes_each) {
    if (live_ == 0 && bytes_each_ != bytes_each) {
      Drop();
      bytes_each_ = bytes_each;
    }
  }
  size_t BytesEach() const { return bytes_each_; }
  bool HasFree() const { return !free_.empty(); }
  size_t SlabCount() const { return slabs_.size(); }
  size_t Lent() const { return live_; }

  template <typename... Args>
  T* Make(Args&&... args) {
    if (free_.empty()) {
      const size_t per_slab = kPoolBlockBytes / bytes_each_;
      if (slabs_.empty() || slabs_.back().used == per_slab) {
        Slab fresh;
        fresh.objects.reset(new Slot[per_slab]);
        fresh.bytes = FilledBytes(kPoolBlockBytes);
        slabs_.push_back(std::move(fresh));
      }
      Slab& last = slabs_.back();
      const size_t i = last.used++;
      free_.push_back({last.objects[i].object, last.bytes.get() + i * bytes_each_});
    }
    const Free slot = free_.back();
    T* made = new (slot.object) T(std::forward<Args>(args)..., slot.bytes, bytes_each_);
    free_.pop_back();
    ++live_;
    return made;
  }
  // Takes back a buffer Make handed out, with the bytes lent to it.
  void Give(T* made, uint8_t* bytes) {
    void* object = made;
    made->~T();
    free_.push_back({object, bytes});
    if (--live_ == 0) Drop();
  }

 private:
  struct Slot {
    alignas(T) unsigned char object[sizeof(T)];
  };
  struct Slab {
    std::unique_ptr<Slot[]> objects;
    FilledBytes bytes;
    size_t used = 0;  // slots handed out at least once
  };
  struct Free {
    void* object;
    uint8_t* bytes;
  };
  void Drop() {
    free_.clear();
    slabs_.clear();
  }
  std::vector<Slab> slabs_;
  std::vector<Free> free_;
  size_t bytes_each_ = 0;
  size_t live_ = 0;
};

}  // namespace kvdb

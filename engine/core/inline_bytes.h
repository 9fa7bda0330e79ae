// Scratch bytes for a copy made once per record or per reply: on the stack
// while they fit in `Small`, on the heap beyond, so that the usual size costs
// no allocation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvdb {

template <size_t Small>
class InlineBytes {
 public:
  explicit InlineBytes(size_t size) {
    if (size > Small) {
      large_.resize(size);
      data_ = large_.data();
    }
  }
  InlineBytes(const InlineBytes&) = delete;
  InlineBytes& operator=(const InlineBytes&) = delete;

  uint8_t* data() { return data_; }

 private:
  uint8_t small_[Small];
  std::vector<uint8_t> large_;
  uint8_t* data_ = small_;
};

}  // namespace kvdb

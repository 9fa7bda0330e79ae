// TMemoryStream: a stream over a growable block of memory (table streams,
// BLOB contents held in memory).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/db/db_common.h"
#include "platform/db/stream.h"

namespace kvdb::db {

// Keeps the stream's contents in data_ and one position that Read, Write and Seek share. Seek may
// leave the position beyond the end: Read then gives 0 bytes, and the next Write fills the gap
// with zeros. SetSize cuts or zero-extends the contents and pulls a position beyond the new end
// back to it.
class TMemoryStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override {
    if (count <= 0 || position_ >= Size()) return 0;
    const int64_t n = std::min<int64_t>(count, Size() - position_);
    std::memcpy(buffer, data_.data() + position_, size_t(n));
    position_ += n;
    return n;
  }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    // With 4 bytes held and the position at 10, writing 2 bytes makes 12, of which bytes 4 to 9
    // are zero.
    if (position_ + count > Size()) data_.resize(size_t(position_ + count), 0);
    std::memcpy(data_.data() + position_, buffer, size_t(count));
    position_ += count;
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : Size();
    const int64_t next = base + offset;
    if (next < 0) DatabaseError("Stream seek error");
    position_ = next;
    return position_;
  }
  void SetSize(int64_t new_size) override {
    if (new_size < 0) DatabaseError("Stream write error");
    data_.resize(size_t(new_size), 0);
    position_ = std::min(position_, new_size);
  }
  int64_t Size() override { return int64_t(data_.size()); }
  const std::vector<uint8_t>& Bytes() const { return data_; }

 private:
  std::vector<uint8_t> data_;
  int64_t position_ = 0;
};

}  // namespace kvdb::db

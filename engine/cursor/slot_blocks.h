// A pass over every slot of a data file in order, reading the records a
// block at a time straight from the file rather than through the cache.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/storage/data_file.h"

namespace kvdb {

// The records of a data file read a block at a time straight from the file,
// for one pass over its slots in order while nothing changes them. The file
// must hold what the cache holds (nothing of it changed and unwritten) and
// keep its records as they are (no key of the table's to decrypt them).
class SlotBlocks {
 public:
  // A pass over `slots` slots when the file allows one (nothing of it
  // unwritten, records stored as they are), else none: the caller then reads
  // through the cache.
  static std::unique_ptr<SlotBlocks> For(TDataFile& file, bool encrypted, uint32_t slots, size_t block_bytes) {
    if (encrypted || file.DirtyCount() != 0 || file.GetRecordSize() == 0 || file.GetBufferCount() < slots)
      return nullptr;
    return std::make_unique<SlotBlocks>(file, block_bytes);
  }

  SlotBlocks(TDataFile& file, size_t block_bytes)
      : file_(file),
        size_(file.GetRecordSize()),
        per_block_(std::max<uint32_t>(1, uint32_t(block_bytes / std::max<uint32_t>(1, size_)))) {}

  // The image of record `slot` (file.GetRecordSize() bytes).
  const uint8_t* Image(uint32_t slot) {
    if (slot < first_ || slot >= first_ + count_) {
      const uint32_t slots = file_.GetBufferCount();
      if (slot == 0 || slot > slots) file_.RaiseCorrupt();
      count_ = std::min<uint32_t>(per_block_, slots - slot + 1);
      block_.resize(size_t(count_) * size_);
      file_.ReadAt(file_.BufferPosition(slot), block_.data(), count_ * size_);
      first_ = slot;
    }
    return block_.data() + size_t(slot - first_) * size_;
  }

  // Record `slot` into `record` as a read through the cache leaves it: the
  // first `size` bytes, zeros where the file's record does not reach; true
  // when the slot holds a live record.
  bool Copy(uint32_t slot, uint8_t* record, uint32_t size) {
    const uint32_t n = std::min(size, size_);
    std::memcpy(record, Image(slot), n);
    if (n < size) std::memset(record + n, 0, size - n);
    return size > 0 && record[0] == kRecordActive;
  }

 private:
  TDataFile& file_;
  uint32_t size_;
  uint32_t per_block_;
  std::vector<uint8_t> block_;
  uint32_t first_ = 0, count_ = 0;
};

}  // namespace kvdb

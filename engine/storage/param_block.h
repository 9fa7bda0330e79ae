// The parameter block of a server procedure or an SQL statement as it
// travels in a request and its reply: an int16 count n, n field descriptors
// of 768 bytes (one item each), then per parameter its value: a BLOB as one
// item of 9 bytes (the not-null byte, the int32 length, 4 spare bytes)
// followed by one item with its bytes; any other type as one item of its
// physical size + 1 bytes (the not-null byte and the value).
//
// In memory the values sit in a record at their descriptors' offsets. A
// BLOB's slot there holds the not-null byte, its length and the index of its
// bytes in the block's BLOB list (never an address: a block read from a peer
// can only name bytes that came with it).
//
// A descriptor whose slot does not fit the record, whose value item is not
// exactly its slot's width, or a BLOB slot that names no list entry of its
// length is refused.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/core/wire_items.h"

namespace kvdb {

struct ParamBlock {
  uint16_t count = 0;
  std::vector<uint8_t> descriptors;         // count x 768 bytes, as stored
  std::vector<uint8_t> record;              // values at the descriptors' offsets
  std::vector<std::vector<uint8_t>> blobs;  // BLOB contents, named by their slots
};

// Offsets of the descriptor fields the block reads.
constexpr size_t kParamDescTypeOffset = 164;
constexpr size_t kParamDescPhysicalSizeOffset = 169;
constexpr size_t kParamDescRecordOffset = 172;
constexpr uint16_t kMaxBlockParams = 1023;
// The engine's BLOB type, and the value bytes of its slot (length, index).
constexpr uint8_t kParamBlobType = 3;
constexpr uint32_t kParamBlobValueBytes = 8;

void WriteParamBlock(ItemWriter& out, const ParamBlock& block);
// Raises 15002 for a malformed block.
ParamBlock ReadParamBlock(ItemReader& in);

}  // namespace kvdb

// The parameter block of a server procedure as it travels in a request and
// its reply: an int16 count n, n field descriptors of 768 bytes (one item
// each), then per parameter one item of its physical size + 1 bytes (the
// not-null byte and the value). The values sit in a record at their
// descriptors' offsets.
//
// Parameters of the BLOB type are not carried by this block: a block that
// names one is refused, as is any descriptor whose slot does not fit the
// record or whose value item is not exactly its slot's width.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/core/wire_items.h"

namespace kvdb {

struct ParamBlock {
  uint16_t count = 0;
  std::vector<uint8_t> descriptors;  // count x 768 bytes, as stored
  std::vector<uint8_t> record;       // values at the descriptors' offsets
};

// Offsets of the descriptor fields the block reads.
constexpr size_t kParamDescTypeOffset = 164;
constexpr size_t kParamDescPhysicalSizeOffset = 169;
constexpr size_t kParamDescRecordOffset = 172;
constexpr uint16_t kMaxBlockParams = 1023;

void WriteParamBlock(ItemWriter& out, const ParamBlock& block);
// Raises 15002 for a malformed block.
ParamBlock ReadParamBlock(ItemReader& in);

}  // namespace kvdb

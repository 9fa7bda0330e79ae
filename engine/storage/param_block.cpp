// Reading and writing the procedure parameter block (see param_block.h).
#include "engine/storage/param_block.h"

#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/storage/data_file.h"

namespace kvdb {

namespace {

struct Slot {
  uint8_t type;
  uint32_t offset;
  uint32_t width;  // not-null byte + value
};

Slot SlotOf(const uint8_t* descriptor) {
  return Slot{descriptor[kParamDescTypeOffset], GetU16(descriptor + kParamDescRecordOffset),
              uint32_t(GetU16(descriptor + kParamDescPhysicalSizeOffset)) + 1};
}

}  // namespace

void WriteParamBlock(ItemWriter& out, const ParamBlock& block) {
  out.U16(block.count);
  for (uint16_t i = 0; i < block.count; ++i)
    out.Bytes(block.descriptors.data() + size_t(i) * kFieldDescriptorSize, kFieldDescriptorSize);
  for (uint16_t i = 0; i < block.count; ++i) {
    const Slot s = SlotOf(block.descriptors.data() + size_t(i) * kFieldDescriptorSize);
    if (uint64_t(s.offset) + s.width > block.record.size()) RaiseError(KVDB_UNCOMPRESS);
    out.Bytes(block.record.data() + s.offset, s.width);
  }
}

ParamBlock ReadParamBlock(ItemReader& in) {
  ParamBlock block;
  block.count = in.U16();
  if (block.count > kMaxBlockParams) RaiseError(KVDB_UNCOMPRESS);
  block.descriptors.resize(size_t(block.count) * kFieldDescriptorSize);
  size_t record_size = 0;
  for (uint16_t i = 0; i < block.count; ++i) {
    uint8_t* d = block.descriptors.data() + size_t(i) * kFieldDescriptorSize;
    in.Fixed(d, kFieldDescriptorSize);
    const Slot s = SlotOf(d);
    if (s.type == 3) RaiseError(KVDB_UNCOMPRESS);  // BLOB parameters do not travel here
    record_size = std::max<size_t>(record_size, size_t(s.offset) + s.width);
  }
  block.record.assign(record_size, 0);
  for (uint16_t i = 0; i < block.count; ++i) {
    const Slot s = SlotOf(block.descriptors.data() + size_t(i) * kFieldDescriptorSize);
    in.Fixed(block.record.data() + s.offset, s.width);
  }
  return block;
}

}  // namespace kvdb

// Reading and writing the parameter block (see param_block.h).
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

// Where one parameter's value lies in the block's record, worked out from its descriptor on both
// the write and the read path.
struct Slot {
  uint8_t type;
  uint32_t offset;
  uint32_t width;  // not-null byte + value
};

// The width is the stored physical size plus the not-null byte, so a size of 4 gives 5. The BLOB
// check lets both callers reach the length at byte 1 and the index at byte 5 without leaving the
// slot.
Slot SlotOf(const uint8_t* descriptor) {
  const Slot s{descriptor[kParamDescTypeOffset], GetU16(descriptor + kParamDescRecordOffset),
               uint32_t(GetU16(descriptor + kParamDescPhysicalSizeOffset)) + 1};
  // A BLOB's slot is its length and list index, whatever else it claims.
  if (s.type == kParamBlobType && s.width != kParamBlobValueBytes + 1) RaiseError(KVDB_UNCOMPRESS);
  return s;
}

}  // namespace

// Sends the count, then all descriptors, then the values in the same order, since the reader needs
// every descriptor before it can size its record. An error among the values leaves the earlier
// items already in `out`.
void WriteParamBlock(ItemWriter& out, const ParamBlock& block) {
  if (block.descriptors.size() < size_t(block.count) * kFieldDescriptorSize) RaiseError(KVDB_UNCOMPRESS);
  out.U16(block.count);
  for (uint16_t i = 0; i < block.count; ++i)
    out.Bytes(block.descriptors.data() + size_t(i) * kFieldDescriptorSize, kFieldDescriptorSize);
  for (uint16_t i = 0; i < block.count; ++i) {
    const Slot s = SlotOf(block.descriptors.data() + size_t(i) * kFieldDescriptorSize);
    // A slot at offset 10 with width 5 needs a record of at least 15 bytes.
    if (uint64_t(s.offset) + s.width > block.record.size()) RaiseError(KVDB_UNCOMPRESS);
    const uint8_t* slot = block.record.data() + s.offset;
    if (s.type != kParamBlobType) {
      out.Bytes(slot, s.width);
      continue;
    }
    const bool present = slot[0] != 0;
    const std::vector<uint8_t>* bytes = nullptr;
    if (present) {
      const uint32_t length = GetU32(slot + 1);
      const uint32_t index = GetU32(slot + 5);
      if (index >= block.blobs.size() || block.blobs[index].size() != length) RaiseError(KVDB_UNCOMPRESS);
      bytes = &block.blobs[index];
    }
    // The list index has meaning only within this block, so zeros go out in its place.
    uint8_t head[kParamBlobValueBytes + 1] = {};
    head[0] = slot[0];
    PutU32(head + 1, bytes != nullptr ? uint32_t(bytes->size()) : 0);
    out.Bytes(head, sizeof head);
    static const uint8_t kNone = 0;
    // A null BLOB still sends an empty item, because the reader takes one after every BLOB slot.
    out.Bytes(bytes != nullptr && !bytes->empty() ? bytes->data() : &kNone, bytes != nullptr ? bytes->size() : 0);
  }
}

ParamBlock ReadParamBlock(ItemReader& in) {
  ParamBlock block;
  block.count = in.U16();
  // Checked before the count sizes the descriptor buffer.
  if (block.count > kMaxBlockParams) RaiseError(KVDB_UNCOMPRESS);
  block.descriptors.resize(size_t(block.count) * kFieldDescriptorSize);
  size_t record_size = 0;
  for (uint16_t i = 0; i < block.count; ++i) {
    uint8_t* d = block.descriptors.data() + size_t(i) * kFieldDescriptorSize;
    in.Fixed(d, kFieldDescriptorSize);
    const Slot s = SlotOf(d);
    // The furthest slot end, not the sum of widths: slots 0+5 and 5+9 give 14.
    record_size = std::max<size_t>(record_size, size_t(s.offset) + s.width);
  }
  block.record.assign(record_size, 0);
  for (uint16_t i = 0; i < block.count; ++i) {
    const Slot s = SlotOf(block.descriptors.data() + size_t(i) * kFieldDescriptorSize);
    uint8_t* slot = block.record.data() + s.offset;
    in.Fixed(slot, s.width);
    if (s.type != kParamBlobType) continue;
    // The spare bytes are the sender's; here they name the bytes that follow.
    const std::string_view bytes = in.Item();
    const bool present = slot[0] != 0;
    if (!present) {
      // A null value's bytes, if a peer sends any, mean nothing.
      std::memset(slot + 1, 0, kParamBlobValueBytes);
      continue;
    }
    if (GetU32(slot + 1) != bytes.size()) RaiseError(KVDB_UNCOMPRESS);
    // Taken before the append, so it is the new entry's position; for BLOBs set, null, set the
    // indexes are 0, none, 1.
    PutU32(slot + 5, uint32_t(block.blobs.size()));
    block.blobs.emplace_back(bytes.begin(), bytes.end());
  }
  return block;
}

}  // namespace kvdb

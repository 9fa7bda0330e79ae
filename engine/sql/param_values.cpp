// The checked reader of parameter value sets.
#include "engine/sql/param_values.h"

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"

namespace kvdb {

// Turns a descriptor and its bytes in the value record into a view that points at the value
// without copying it. ReadParamValue gets the expected size from ParamValueSizeOf, then checks the
// size, the slot's place in the record and, for a BLOB, the list entry it names; a failed check
// ends in Fail. CheckParamValues limits the count and runs the same reader over the whole set,
// stopping at the first failure.
uint32_t ParamValueSizeOf(uint8_t data_type) {
  switch (data_type) {
    case dtString:
    case dtBytes:
    case dtVarBytes: return 0;
    case dtBlob: return kParamBlobSlotSize;
    default: {
      const uint32_t fixed = FixedTypeSize(data_type);
      return fixed ? fixed : UINT32_MAX;
    }
  }
}

namespace {

// Messages count parameters from 1, so index 0 gives "The value of parameter 1 is missing".
bool Fail(std::string* why, size_t index, const char* text) {
  if (why) *why = "The value of parameter " + std::to_string(index + 1) + " " + text;
  return false;
}

}  // namespace

bool ReadParamValue(const ParamValues& values, size_t index, ParamValueView& out, std::string* why) {
  out = ParamValueView{};
  if (index >= values.descriptors.size()) return Fail(why, index, "is missing");
  const FieldDescriptor& d = values.descriptors[index];
  const uint32_t wanted = ParamValueSizeOf(d.data_type);
  if (wanted == UINT32_MAX) return Fail(why, index, "has a data type the engine does not know");
  const uint32_t size = d.physical_size;
  // Byte arrays have no terminator: 512 bytes at most.
  const uint32_t limit = d.data_type == dtString ? kMaxParamValueSize : kMaxParamValueSize - 1;
  if (wanted == 0 ? size > limit : size != wanted)
    return Fail(why, index, "has a size that does not fit its data type");
  if (d.data_type == dtBcd && d.physical_decimals > 32) return Fail(why, index, "has too many decimal places");
  // 64-bit sums: an offset near the top cannot wrap round to a small one.
  if (uint64_t(d.offset) + 1 + size > values.record.size()) return Fail(why, index, "lies outside its buffer");
  // A slot at offset 100 with size 20 covers bytes 100 to 120, so the record must hold at least
  // 121 bytes to get here.
  const uint8_t* slot = values.record.data() + d.offset;
  out.data_type = d.data_type;
  out.sub_type = d.sub_type;
  out.scale = d.data_type == dtBcd ? d.physical_decimals : 0;
  out.is_null = slot[0] == 0;
  // A null value still yields the slot's bytes and size here; callers must look at is_null.
  if (d.data_type != dtBlob) {
    out.bytes = slot + 1;
    out.size = size;
    return true;
  }
  out.blob = true;
  // A null BLOB returns before its length and index are read, leaving bytes null and size 0.
  if (out.is_null) return true;
  const uint32_t length = GetU32(slot + 1);
  const uint32_t list_index = GetU32(slot + 5);
  if (list_index >= values.blobs.size()) return Fail(why, index, "names no entry of the BLOB list");
  const std::vector<uint8_t>& bytes = values.blobs[list_index];
  if (length != bytes.size()) return Fail(why, index, "differs in length from its entry of the BLOB list");
  out.bytes = bytes.data();
  out.size = length;
  return true;
}

bool CheckParamValues(const ParamValues& values, std::string* why) {
  if (values.descriptors.size() > kMaxParamCount) {
    if (why) *why = "More than " + std::to_string(kMaxParamCount) + " parameters";
    return false;
  }
  ParamValueView view;
  for (size_t i = 0; i < values.descriptors.size(); ++i)
    if (!ReadParamValue(values, i, view, why)) return false;
  return true;
}

}  // namespace kvdb

// Parameter values as they travel to the engine: one 768-byte field
// descriptor per parameter, one value record and the list of BLOB contents.
//
// Value record: per parameter a slot at its descriptor's offset, one not-null
// byte (nonzero: a value is present) and the value in the engine's own format
// (physical size bytes). A BLOB slot holds 8 bytes: the content length
// (32-bit) and the index (32-bit) of its bytes in the BLOB list. Slots never
// carry an address: the list travels with the record, so a record that came
// from a client can only name bytes that came with it.
//
// The reader trusts nothing: every offset, size, type and BLOB index is
// checked against the record and the list before a byte is read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/data_file.h"

namespace kvdb {

// At most this many parameters travel in one set.
constexpr size_t kMaxParamCount = 1023;
// Bytes of a BLOB slot's value: length and list index.
constexpr uint32_t kParamBlobSlotSize = 8;
// Largest value a non-BLOB slot holds (a text of 512 characters and its
// terminating zero, or 256 wide characters); longer values go as BLOBs.
constexpr uint32_t kMaxParamValueSize = 513;

struct ParamValues {
  std::vector<FieldDescriptor> descriptors;
  std::vector<uint8_t> record;
  std::vector<std::vector<uint8_t>> blobs;
};

// One parameter's value, read through the checks. `bytes` points into the
// record (or, for a BLOB, into its list entry) and lives as long as they do.
struct ParamValueView {
  uint8_t data_type = 0;
  uint8_t sub_type = 0;
  uint8_t scale = 0;
  bool is_null = true;
  bool blob = false;
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
};

// The value size a non-BLOB engine type must have (0: any size up to
// kMaxParamValueSize, for texts and byte arrays; UINT32_MAX: no such type).
uint32_t ParamValueSizeOf(uint8_t data_type);

// Reads parameter `index` of `values`. False, with the reason in `why`, when
// its descriptor does not fit the record, the list or the engine's types.
bool ReadParamValue(const ParamValues& values, size_t index, ParamValueView& out, std::string* why = nullptr);

// Checks the whole set (count and every parameter); false with the reason.
bool CheckParamValues(const ParamValues& values, std::string* why = nullptr);

}  // namespace kvdb

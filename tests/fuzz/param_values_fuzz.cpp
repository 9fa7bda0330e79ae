// libFuzzer target of the reader of parameter descriptors, value records and
// BLOB lists (what a server receives from its clients with a statement's
// execute). Any input must be read or refused with a database error; a set
// that was read must write back into a set the reader accepts, with the same
// types.
//
// Input: a flags byte, a descriptor count (1 byte), the descriptors, a BLOB
// count (1 byte), the BLOBs (a length byte and the bytes each), and the rest
// is the value record. With flag bit 0 each descriptor is a whole 768-byte
// record; otherwise a short form: type, subtype, physical size (2),
// physical decimals and offset (2).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/components/kvdb_params.h"
#include "engine/core/coding.h"
#include "engine/core/engine_error.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t left;
  bool Take(size_t n, const uint8_t*& out) {
    if (n > left) return false;
    out = p;
    p += n;
    left -= n;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvdb;
  Reader r{data, size};
  const uint8_t* b;
  if (!r.Take(2, b)) return 0;
  const bool whole = b[0] & 1;
  const size_t count = b[1];
  ParamValues values;
  for (size_t i = 0; i < count; ++i) {
    FieldDescriptor d;
    if (whole) {
      if (!r.Take(FieldDescriptor::kEncodedLength, b)) return 0;
      if (!d.DecodeFrom(b, FieldDescriptor::kEncodedLength)) return 0;
    } else {
      if (!r.Take(7, b)) return 0;
      d.name = "p" + std::to_string(i);
      d.data_type = b[0];
      d.sub_type = b[1];
      d.physical_size = GetU16(b + 2);
      d.physical_decimals = b[4];
      d.offset = GetU16(b + 5);
    }
    values.descriptors.push_back(d);
  }
  if (!r.Take(1, b)) return 0;
  const size_t blobs = b[0];
  for (size_t i = 0; i < blobs; ++i) {
    if (!r.Take(1, b)) return 0;
    const size_t n = b[0];
    if (!r.Take(n, b)) return 0;
    values.blobs.emplace_back(b, b + n);
  }
  values.record.assign(r.p, r.p + r.left);

  ParamValueView view;
  for (size_t i = 0; i < values.descriptors.size(); ++i) {
    if (!ReadParamValue(values, i, view)) continue;
    // What the reader hands out lies inside what it was given.
    if (view.size > 0) {
      const uint8_t* end = view.bytes + view.size;
      bool inside = view.bytes >= values.record.data() && end <= values.record.data() + values.record.size();
      for (const auto& blob : values.blobs)
        inside = inside || (view.bytes >= blob.data() && end <= blob.data() + blob.size());
      if (!inside) std::abort();
    }
  }
  TKVDBParams params;
  try {
    params.ReadEngineValues(values);
  } catch (const EDatabaseError&) {
    // Refused: a descriptor that does not fit, or a value its type cannot
    // hold (a money value beyond the currency range).
    return 0;
  }
  if (!CheckParamValues(values)) std::abort();  // read only what the checks accept
  ParamValues again;
  try {
    params.WriteEngineValues(again);
  } catch (const EDatabaseError&) {
    return 0;  // a parameter without an engine type (such as a bytes value of a word's size)
  }
  if (!CheckParamValues(again)) std::abort();
  TKVDBParams back;
  back.ReadEngineValues(again);
  if (back.Count() != params.Count()) std::abort();
  for (int i = 0; i < params.Count(); ++i)
    if (back[i].DataType() != params[i].DataType()) std::abort();
  return 0;
}

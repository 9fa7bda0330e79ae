// Custom functions: arguments in, Result out.
#include "engine/components/kvdb_function_adapter.h"

#include <algorithm>
#include <cstring>

#include "engine/components/kvdb_params.h"
#include "engine/core/coding.h"
#include "engine/core/data_types.h"
#include "engine/core/date_routines.h"
#include "engine/core/numeric_routines.h"
#include "engine/expr/value.h"

namespace kvdb {

using namespace db;

namespace {

// A text result travels as a string of at most this many characters.
constexpr size_t kMaxTextResult = 512;
// The buffer an intermediate value is converted in.
constexpr size_t kResultBufferSize = 1024;

}  // namespace

void ReadFunctionArguments(const CustomFunctionCall& call, TKVDBParams& params) {
  // The evaluator lays a memo argument out as its length and the offset of
  // its bytes in the same record. The arguments are copied into the
  // parameter form (memo bytes into the BLOB list) with every offset and
  // length checked, then read through the parameter checks.
  const size_t record_size = call.param_record ? call.param_record_size : 0;
  const size_t count = std::min<size_t>(call.param_count, call.params.size());
  if (count > kMaxCustomFunctionParams) DatabaseError("Too many function arguments");
  ParamValues values;
  values.descriptors.resize(count);
  uint64_t size = 0;
  for (size_t i = 0; i < count; ++i) {
    const CustomParamDescriptor& a = call.params[i];
    const uint32_t slot = a.data_type == dtBlob ? kParamBlobSlotSize : a.size;
    if (uint64_t(a.offset) + 1 + slot > record_size) DatabaseError("A function argument lies outside its record");
    size += 1 + uint64_t(slot);
  }
  if (size > UINT16_MAX) DatabaseError("The function arguments are too large");
  values.record.assign(size_t(size), 0);
  uint32_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const CustomParamDescriptor& a = call.params[i];
    const uint8_t* from = call.param_record + a.offset;
    FieldDescriptor& d = values.descriptors[i];
    d.number = int16_t(i + 1);
    d.name = a.name;
    d.data_type = a.data_type;
    d.sub_type = a.sub_type;
    d.offset = uint16_t(at);
    uint8_t* slot = values.record.data() + at;
    if (a.data_type == dtBlob) {
      d.physical_size = uint16_t(kParamBlobSlotSize);
      slot[0] = from[0];
      const uint32_t length = GetU32(from + 1);
      const uint32_t bytes_at = GetU32(from + 5);
      if (from[0] != 0) {
        if (uint64_t(bytes_at) + length > record_size) DatabaseError("A function argument lies outside its record");
        PutU32(slot + 1, length);
        PutU32(slot + 5, uint32_t(values.blobs.size()));
        values.blobs.emplace_back(call.param_record + bytes_at, call.param_record + bytes_at + length);
      }
      at += 1 + kParamBlobSlotSize;
    } else {
      d.physical_size = uint16_t(std::min<uint32_t>(a.size, UINT16_MAX));
      std::memcpy(slot, from, size_t(1) + a.size);
      at += 1 + a.size;
    }
  }
  params.ReadEngineValues(values);
}

bool ConvertFunctionResult(const Value& result, uint8_t result_type, std::vector<uint8_t>& out) {
  out.clear();
  if (result.IsNull()) return false;
  if (result_type == dtBlob) {
    if (result.Kind() != ValueKind::kString && result.Kind() != ValueKind::kBytes) return false;
    out = result.AsBytes();
    out.push_back(0);
    return true;
  }
  std::vector<uint8_t> buf(kResultBufferSize, 0);
  uint8_t type = 0;
  uint32_t size = 0;
  uint8_t scale = 0;
  switch (result.Kind()) {
    case ValueKind::kInteger:
      type = dtInteger;
      size = 4;
      PutI32(buf.data(), result.AsInteger());
      break;
    case ValueKind::kLargeInt:
      type = dtLargeInt;
      size = 8;
      PutI64(buf.data(), result.AsLargeInt());
      break;
    case ValueKind::kFloat:
      type = dtFloat;
      size = 8;
      PutF64(buf.data(), result.AsFloat());
      break;
    case ValueKind::kCurrency:
      type = dtBcd;
      size = kBcdSize;
      scale = 4;
      CurrencyToBcd(4, result.AsCurrencyUnits()).EncodeTo(buf.data());
      break;
    case ValueKind::kDateTime: {
      type = dtTimeStamp;
      size = 8;
      const TimeStamp ts = DateTimeToTimeStamp(result.AsDateTime());
      PutF64(buf.data(), double(ts.date) * double(kMsecsPerDay) + double(ts.time));
      break;
    }
    case ValueKind::kBoolean:
      type = dtBoolean;
      size = 2;
      PutU16(buf.data(), result.AsBoolean() ? 1 : 0);
      break;
    case ValueKind::kString: {
      // A text longer than a string value holds is cut, never written past it.
      const std::string s = result.AsString();
      const size_t n = std::min(s.size(), kMaxTextResult);
      type = dtString;
      size = uint32_t(n + 1);
      std::memcpy(buf.data(), s.data(), n);
      break;
    }
    default:
      // Bytes and whatever else the engine has no value for: NULL.
      return false;
  }
  const uint32_t target_size = DataTypeSize(result_type, 0);
  if (target_size == 0) return false;
  const uint8_t target_scale = result_type == dtBcd ? 4 : 0;
  if (!ConvertValue(type, size, scale, buf.data(), target_scale, target_size, result_type)) return false;
  uint32_t n = target_size;
  if (result_type == dtString) n = uint32_t(strnlen(reinterpret_cast<const char*>(buf.data()), target_size - 1)) + 1;
  out.assign(buf.begin(), buf.begin() + n);
  return true;
}

bool DoCustomFunction(TKVDBEngine& engine, const CustomFunctionHandler& handler, const CustomFunctionCall& call,
                      std::vector<uint8_t>& result) {
  result.clear();
  TKVDBParams params;
  ReadFunctionArguments(call, params);
  Value value = Value::Null();
  handler(engine, std::string(call.name), params, value);
  return ConvertFunctionResult(value, call.result_type, result);
}

}  // namespace kvdb

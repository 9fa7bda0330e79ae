// What the restructuring and import/export tests share: tables filled with
// records, field values as raw bytes, and the questions a cursor asked.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_types.h"
#include "engine/core/date_routines.h"
#include "engine/core/engine_error.h"
#include "engine/expr/value.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb::test {

// A field value as the record keeps it: NULL, or its bytes (a memo's text).
struct RawValue {
  bool null = true;
  std::vector<uint8_t> bytes;
  bool operator==(const RawValue&) const = default;
};

// Shown as "NULL" or its bytes in hexadecimal when a comparison fails.
inline void PrintTo(const RawValue& v, std::ostream* os) {
  if (v.null) {
    *os << "NULL";
    return;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  for (uint8_t b : v.bytes) *os << kDigits[b >> 4] << kDigits[b & 15];
}

inline RawValue Null() { return {}; }
inline RawValue Bytes(const void* p, size_t n) {
  RawValue v;
  v.null = false;
  v.bytes.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  return v;
}
inline RawValue I16(int16_t x) {
  uint8_t b[2];
  PutU16(b, uint16_t(x));
  return Bytes(b, 2);
}
inline RawValue U16(uint16_t x) {
  uint8_t b[2];
  PutU16(b, x);
  return Bytes(b, 2);
}
inline RawValue I32(int32_t x) {
  uint8_t b[4];
  PutI32(b, x);
  return Bytes(b, 4);
}
inline RawValue I64(int64_t x) {
  uint8_t b[8];
  PutU64(b, uint64_t(x));
  return Bytes(b, 8);
}
inline RawValue F64(double x) {
  uint8_t b[8];
  PutF64(b, x);
  return Bytes(b, 8);
}
// A string as its characters and terminating zero.
inline RawValue Str(const std::string& s) { return Bytes(s.c_str(), s.size() + 1); }
inline RawValue Bcd(int64_t currency, uint8_t decimals) {
  uint8_t b[kBcdSize] = {};
  CurrencyToBcdBytes(currency, decimals, b);
  return Bytes(b, kBcdSize);
}
inline int32_t Day(int y, int m, int d) {
  int32_t n = 0;
  EncodeDayNumber(y, m, d, n);
  return n;
}
inline RawValue Date(int y, int m, int d) { return I32(Day(y, m, d)); }
inline RawValue Time(int h, int m, int s = 0) { return I32(((h * 60 + m) * 60 + s) * 1000); }
inline RawValue Stamp(int y, int mo, int d, int h, int mi) {
  return F64(double(Day(y, mo, d)) * double(kMSecsPerDay) + double((h * 60 + mi) * 60000));
}

// Stores a value into a record; a BLOB field gets the bytes as its contents.
inline void PutValue(TDataCursor& c, uint8_t* record, int32_t field, const RawValue& v) {
  const FieldDescriptor& f = c.GetFieldDescriptor(field);
  if (v.null) {
    c.SetFieldValue(field, record, false, false, nullptr);
    return;
  }
  if (f.data_type == dtBlob) {
    c.OpenBlob(field, record, {.mode = TDataCursor::kBlobWrite});
    c.PutBlob(field, record, false, uint32_t(v.bytes.size()), v.bytes.data(), 0);
    return;
  }
  std::vector<uint8_t> buffer(std::max<size_t>(f.physical_size, v.bytes.size()) + 1, 0);
  std::memcpy(buffer.data(), v.bytes.data(), v.bytes.size());
  c.SetFieldValue(field, record, false, false, buffer.data());
}

// A value as read back: strings up to their zero (kept), other types their
// physical bytes, BLOBs their contents.
inline RawValue ReadValue(TDataCursor& c, uint8_t* record, int32_t field) {
  const FieldDescriptor& f = c.GetFieldDescriptor(field);
  std::vector<uint8_t> buffer(size_t(f.physical_size) + 16, 0);
  bool null = false;
  c.GetFieldValue(field, record, null, buffer.data());
  if (null) return Null();
  if (f.data_type == dtBlob) {
    const uint32_t size = c.OpenBlob(field, record, {});
    std::vector<uint8_t> contents(size);
    if (size) c.GetBlob(field, record, false, size, contents.data(), 0);
    c.FreeBlob(field, record, false, false);
    return Bytes(contents.data(), contents.size());
  }
  if (f.data_type == dtString) {
    const size_t n = strnlen(reinterpret_cast<const char*>(buffer.data()), f.physical_size);
    return Bytes(buffer.data(), n + 1);
  }
  return Bytes(buffer.data(), f.physical_size);
}

// One record as read in the cursor's current order.
struct Row {
  int32_t record_id = 0;
  std::vector<RawValue> values;
  bool operator==(const Row&) const = default;
};

inline std::vector<Row> ReadRows(TDataCursor& c) {
  std::vector<Row> rows;
  std::vector<uint8_t> record = c.CreateRecordBuffer();
  c.SetToBegin();
  while (c.GetNextRecord(record.data()) == kStatusOk) {
    Row row;
    row.record_id = TDataCursor::GetRecordID(record.data());
    for (uint32_t f = 1; f <= c.GetFieldCount(); ++f) row.values.push_back(ReadValue(c, record.data(), int32_t(f)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Appends one record of values (by position) through an open cursor.
inline void AppendValues(TDataCursor& c, const std::vector<RawValue>& values) {
  std::vector<uint8_t> record = c.CreateRecordBuffer();
  c.InitRecord(record.data());
  for (size_t i = 0; i < values.size(); ++i) PutValue(c, record.data(), int32_t(i + 1), values[i]);
  c.AppendRecord(record.data());
}

// The data-loss questions a cursor asked, answered by a script.
struct LossLog {
  std::vector<std::pair<TDataLossCause, std::string>> asked;
  // Answers by question number (0-based): continue and stop asking.
  std::function<void(size_t n, bool& go_on, bool& stop_asking)> answer;
  DataLostCallback Callback() {
    return [this](TDataLossCause cause, const std::string& context, bool& go_on, bool& stop_asking) {
      asked.emplace_back(cause, context);
      if (answer) answer(asked.size() - 1, go_on, stop_asking);
    };
  }
  size_t Count(TDataLossCause cause) const {
    size_t n = 0;
    for (const auto& a : asked) n += a.first == cause ? 1 : 0;
    return n;
  }
};

inline bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

inline ino_t FileId(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace kvdb::test

// Byte codecs for every on-disk and on-wire format.
//
// Formats are little-endian; index keys are big-endian so that byte order is
// sort order. Never reinterpret a buffer as a struct: read and write through
// these helpers, which compile to plain loads and stores.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kvdb {

inline void PutU8(uint8_t* p, uint8_t v) { p[0] = v; }
inline uint8_t GetU8(const uint8_t* p) { return p[0]; }

inline void PutU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void PutU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint16_t GetU16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t GetU32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t GetU64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

inline void PutI16(uint8_t* p, int16_t v) { PutU16(p, static_cast<uint16_t>(v)); }
inline void PutI32(uint8_t* p, int32_t v) { PutU32(p, static_cast<uint32_t>(v)); }
inline void PutI64(uint8_t* p, int64_t v) { PutU64(p, static_cast<uint64_t>(v)); }
inline int16_t GetI16(const uint8_t* p) { return static_cast<int16_t>(GetU16(p)); }
inline int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(GetU32(p)); }
inline int64_t GetI64(const uint8_t* p) { return static_cast<int64_t>(GetU64(p)); }

inline void PutF64(uint8_t* p, double v) { std::memcpy(p, &v, 8); }
inline double GetF64(const uint8_t* p) { double v; std::memcpy(&v, p, 8); return v; }

// Big-endian, for index keys.
inline void PutBE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void PutBE64(uint8_t* p, uint64_t v) {
  PutBE32(p, uint32_t(v >> 32)); PutBE32(p + 4, uint32_t(v));
}
inline uint16_t GetBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t GetBE64(const uint8_t* p) {
  return (uint64_t(GetBE32(p)) << 32) | GetBE32(p + 4);
}

// Short text: a length byte followed by room for `capacity` characters
// (the field takes 1 + capacity bytes). Writing truncates to the capacity,
// reading clamps a stored length that claims more than the room.
inline void PutShortText(uint8_t* p, size_t capacity, std::string_view s) {
  size_t n = std::min({s.size(), capacity, size_t(255)});
  p[0] = uint8_t(n);
  std::memcpy(p + 1, s.data(), n);
  std::memset(p + 1 + n, 0, capacity - n);
}
inline std::string GetShortText(const uint8_t* p, size_t capacity) {
  size_t n = std::min<size_t>(p[0], capacity);
  return std::string(reinterpret_cast<const char*>(p + 1), n);
}

// Sequential reader over an untrusted buffer: every read is bounds-checked and
// a short buffer sets ok() to false instead of reading past the end.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool ok() const { return ok_; }
  size_t remaining() const { return size_t(end_ - p_); }
  const uint8_t* pos() const { return p_; }
  bool Skip(size_t n) { if (!Need(n)) return false; p_ += n; return true; }
  uint8_t U8() { return Need(1) ? *p_++ : 0; }
  uint16_t U16() { uint16_t v = 0; if (Need(2)) { v = GetU16(p_); p_ += 2; } return v; }
  uint32_t U32() { uint32_t v = 0; if (Need(4)) { v = GetU32(p_); p_ += 4; } return v; }
  uint64_t U64() { uint64_t v = 0; if (Need(8)) { v = GetU64(p_); p_ += 8; } return v; }
  int16_t I16() { return static_cast<int16_t>(U16()); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  double F64() { double v = 0; if (Need(8)) { v = GetF64(p_); p_ += 8; } return v; }
  bool Bytes(void* out, size_t n) {
    if (!Need(n)) return false;
    std::memcpy(out, p_, n); p_ += n; return true;
  }

 private:
  bool Need(size_t n) {
    if (!ok_ || size_t(end_ - p_) < n) { ok_ = false; return false; }
    return true;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

// Growing writer for variable-length encodings.
class ByteWriter {
 public:
  void U8(uint8_t v) { buf_.push_back(char(v)); }
  void U16(uint16_t v) { uint8_t b[2]; PutU16(b, v); Raw(b, 2); }
  void U32(uint32_t v) { uint8_t b[4]; PutU32(b, v); Raw(b, 4); }
  void U64(uint64_t v) { uint8_t b[8]; PutU64(b, v); Raw(b, 8); }
  void I16(int16_t v) { U16(uint16_t(v)); }
  void I32(int32_t v) { U32(uint32_t(v)); }
  void I64(int64_t v) { U64(uint64_t(v)); }
  void F64(double v) { uint8_t b[8]; PutF64(b, v); Raw(b, 8); }
  void Raw(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
  const std::string& data() const { return buf_; }
  std::string& data() { return buf_; }

 private:
  std::string buf_;
};

}  // namespace kvdb

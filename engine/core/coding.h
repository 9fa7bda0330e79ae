// Byte codecs for every on-disk and on-wire format.
//
// Formats are little-endian; index keys are big-endian so that byte order is
// sort order. Never reinterpret a buffer as a struct: read and write through
// these helpers, which compile to plain loads and stores.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace kvdb {

inline void PutU8(uint8_t* p, uint8_t v) { p[0] = v; }
inline uint8_t GetU8(const uint8_t* p) { return p[0]; }

inline void PutU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void PutU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint16_t GetU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void PutI16(uint8_t* p, int16_t v) { PutU16(p, static_cast<uint16_t>(v)); }
inline void PutI32(uint8_t* p, int32_t v) { PutU32(p, static_cast<uint32_t>(v)); }
inline void PutI64(uint8_t* p, int64_t v) { PutU64(p, static_cast<uint64_t>(v)); }
inline int16_t GetI16(const uint8_t* p) { return static_cast<int16_t>(GetU16(p)); }
inline int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(GetU32(p)); }
inline int64_t GetI64(const uint8_t* p) { return static_cast<int64_t>(GetU64(p)); }

inline void PutF64(uint8_t* p, double v) { std::memcpy(p, &v, 8); }
inline double GetF64(const uint8_t* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

// Big-endian, for index keys.
inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void PutBE64(uint8_t* p, uint64_t v) {
  PutBE32(p, uint32_t(v >> 32));
  PutBE32(p + 4, uint32_t(v));
}
inline uint16_t GetBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t GetBE64(const uint8_t* p) { return (uint64_t(GetBE32(p)) << 32) | GetBE32(p + 4); }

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

// Sequential reader over untrusted bytes: a block read from a file, a
// serialized tree, a wire item received from a socket. Every read is checked
// against what is left; nothing is ever read past the end.
//
// What a short read does depends on the flavour. The plain reader remembers
// it: ok() turns false, that read and every later one yield zeros (or a null
// view), and the decoder looks at ok() once at the end. RaisingReader (below)
// instead calls the decoder's own raise, so a damaged file or request is
// answered with that file's corruption error at the first bad length.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : begin_(data), p_(data), end_(data + size) {}
  explicit ByteReader(std::string_view bytes)
      : ByteReader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}
  virtual ~ByteReader() = default;
  ByteReader(const ByteReader&) = default;
  ByteReader& operator=(const ByteReader&) = default;

  bool ok() const { return ok_; }
  size_t remaining() const { return size_t(end_ - p_); }
  size_t position() const { return size_t(p_ - begin_); }
  size_t size() const { return size_t(end_ - begin_); }
  const uint8_t* pos() const { return p_; }
  // True when n more bytes are there; reads nothing and changes nothing.
  bool Has(size_t n) const { return ok_ && remaining() >= n; }

  bool Skip(size_t n) { return Take(n) != nullptr; }
  uint8_t U8() {
    const uint8_t* p = Take(1);
    return p ? *p : 0;
  }
  uint16_t U16() {
    const uint8_t* p = Take(2);
    return p ? GetU16(p) : 0;
  }
  uint32_t U32() {
    const uint8_t* p = Take(4);
    return p ? GetU32(p) : 0;
  }
  uint64_t U64() {
    const uint8_t* p = Take(8);
    return p ? GetU64(p) : 0;
  }
  int16_t I16() { return static_cast<int16_t>(U16()); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  double F64() {
    const uint8_t* p = Take(8);
    return p ? GetF64(p) : 0;
  }
  uint16_t BE16() {
    const uint8_t* p = Take(2);
    return p ? GetBE16(p) : 0;
  }
  uint32_t BE32() {
    const uint8_t* p = Take(4);
    return p ? GetBE32(p) : 0;
  }
  uint64_t BE64() {
    const uint8_t* p = Take(8);
    return p ? GetBE64(p) : 0;
  }

  // The next n bytes in place (valid as long as the buffer), or nullptr when
  // fewer are left. n may be 0: a valid pointer, nothing consumed.
  const uint8_t* Take(size_t n) {
    if (!Need(n)) return nullptr;
    const uint8_t* p = p_;
    p_ += n;
    return p;
  }
  bool Bytes(void* out, size_t n) {
    const uint8_t* p = Take(n);
    if (!p) return false;
    if (n) std::memcpy(out, p, n);
    return true;
  }
  // n bytes as text; empty when short.
  std::string_view Text(size_t n) {
    const uint8_t* p = Take(n);
    return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
  }
  // A length byte and that many characters.
  std::string_view ShortText() { return Text(U8()); }
  // A text field of fixed width in a fixed layout: a length byte and room for
  // `capacity` characters, all of it consumed; a length past the room is cut
  // to it.
  std::string_view FixedShortText(size_t capacity) {
    const uint8_t* p = Take(capacity + 1);
    if (!p) return std::string_view();
    return std::string_view(reinterpret_cast<const char*>(p + 1), std::min<size_t>(p[0], capacity));
  }
  // Moves on to the field at `offset` of a fixed layout, passing over the
  // bytes before it; an offset behind the present position is a short read.
  bool SkipTo(size_t offset) { return offset >= position() ? Skip(offset - position()) : Need(SIZE_MAX); }
  // The next n bytes as a reader of their own (a length-prefixed item); a
  // short read in it does what one in this reader does, so this reader must
  // outlive it. This reader moves past the n bytes.
  ByteReader Sub(size_t n) {
    const uint8_t* p = Take(n);
    ByteReader sub(p ? p : end_, p ? n : 0);
    sub.outer_ = this;
    if (!p) sub.ok_ = false;
    return sub;
  }

 protected:
  // Called at a short read, after ok() turned false: the plain reader hands
  // it to the reader it was cut from, a raising flavour throws.
  virtual void ShortRead() const {
    if (outer_) outer_->ShortRead();
  }

 private:
  bool Need(size_t n) {
    if (ok_ && size_t(end_ - p_) >= n) return true;
    ok_ = false;
    ShortRead();
    return false;
  }
  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
  const ByteReader* outer_ = nullptr;  // the reader a Sub was cut from
};

// The raising flavour: a short read calls `raise` (which throws the file's or
// the request's own corruption error) instead of yielding zeros, so a decoder
// reads field after field without checking each. Bounds a decoder checks
// itself (a count against what is left, a size against a limit) raise the
// same way through Corrupt().
template <typename Raise>
class RaisingReader : public ByteReader {
 public:
  RaisingReader(const uint8_t* data, size_t size, Raise raise) : ByteReader(data, size), raise_(std::move(raise)) {}
  RaisingReader(std::string_view bytes, Raise raise)
      : RaisingReader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), std::move(raise)) {}

  [[noreturn]] void Corrupt() const {
    raise_();
    std::abort();  // a raise that returns is a fault of the decoder, never a read past the end
  }
  // The check a decoder makes of a bound it knows: raises when it fails.
  void Check(bool condition) const {
    if (!condition) Corrupt();
  }

 private:
  void ShortRead() const override { Corrupt(); }
  Raise raise_;
};

// Growing writer for variable-length encodings.
class ByteWriter {
 public:
  void U8(uint8_t v) { buf_.push_back(char(v)); }
  void U16(uint16_t v) {
    uint8_t b[2];
    PutU16(b, v);
    Raw(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    PutU32(b, v);
    Raw(b, 4);
  }
  void U64(uint64_t v) {
    uint8_t b[8];
    PutU64(b, v);
    Raw(b, 8);
  }
  void I16(int16_t v) { U16(uint16_t(v)); }
  void I32(int32_t v) { U32(uint32_t(v)); }
  void I64(int64_t v) { U64(uint64_t(v)); }
  void F64(double v) {
    uint8_t b[8];
    PutF64(b, v);
    Raw(b, 8);
  }
  void Raw(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
  const std::string& data() const { return buf_; }
  std::string& data() { return buf_; }

 private:
  std::string buf_;
};

}  // namespace kvdb

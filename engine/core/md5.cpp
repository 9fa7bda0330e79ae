// MD5 as RFC 1321 defines it. The round constants are the integer parts of
// 2^32 x |sin(i)|, written out once here.
#include "engine/core/md5.h"

#include <cstring>
#include <utility>

#include "engine/core/coding.h"

namespace kvdb {

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr uint8_t kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                                14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                                4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Step I of the 64: the four words take turns as the one that changes (a in
// steps 0, 4, ...; d in 1, 5, ...; c in 2, 6, ...; b in 3, 7, ...), so that
// no words move between steps. Every index is a constant: the compiler
// lays the steps out one after another.
template <int I>
inline void Step(uint32_t* v, const uint32_t* x) {
  constexpr int r = I & 3;
  uint32_t& a = v[(4 - r) & 3];
  const uint32_t b = v[(5 - r) & 3], c = v[(6 - r) & 3], d = v[(7 - r) & 3];
  if constexpr (I < 16) {
    a = b + Rotl(a + kSine[I] + x[I] + (d ^ (b & (c ^ d))), kShift[I]);
  } else if constexpr (I < 32) {
    // The two halves of (b & d) | (c & ~d) never share a bit, so they may be
    // added: the half without b is ready before b is.
    a = b + Rotl(a + kSine[I] + x[(5 * I + 1) & 15] + (c & ~d) + (b & d), kShift[I]);
  } else if constexpr (I < 48) {
    a = b + Rotl(a + kSine[I] + x[(3 * I + 5) & 15] + (b ^ (c ^ d)), kShift[I]);
  } else {
    a = b + Rotl(a + kSine[I] + x[(7 * I) & 15] + (c ^ (b | ~d)), kShift[I]);
  }
}

template <int... I>
inline void Steps(uint32_t* v, const uint32_t* x, std::integer_sequence<int, I...>) {
  (Step<I>(v, x), ...);
}

void Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = GetU32(block + 4 * i);
  uint32_t v[4] = {state[0], state[1], state[2], state[3]};
  Steps(v, x, std::make_integer_sequence<int, 64>());
  state[0] += v[0];
  state[1] += v[1];
  state[2] += v[2];
  state[3] += v[3];
}

}  // namespace

void MD5Init(MD5Context& context) {
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
  context.bit_count = 0;
  std::memset(context.buffer, 0, sizeof context.buffer);
}

void MD5Update(MD5Context& context, const void* bytes, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  size_t used = size_t(context.bit_count >> 3) & 63;
  context.bit_count += uint64_t(count) << 3;
  if (used) {
    size_t take = std::min(count, 64 - used);
    std::memcpy(context.buffer + used, p, take);
    used += take;
    p += take;
    count -= take;
    if (used < 64) return;
    Transform(context.state, context.buffer);
  }
  while (count >= 64) {
    Transform(context.state, p);
    p += 64;
    count -= 64;
  }
  if (count) std::memcpy(context.buffer, p, count);
}

void MD5Final(MD5Context& context, uint8_t digest[16]) {
  uint8_t length[8];
  PutU64(length, context.bit_count);
  static const uint8_t kPadding[64] = {0x80};
  size_t used = size_t(context.bit_count >> 3) & 63;
  MD5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  MD5Update(context, length, 8);
  for (int i = 0; i < 4; ++i) PutU32(digest + 4 * i, context.state[i]);
  std::memset(&context, 0, sizeof context);
}

MD5Digest MD5Final(MD5Context& context) {
  MD5Digest d;
  MD5Final(context, d.data());
  return d;
}

void MD5Buffer(const void* bytes, size_t count, uint8_t digest[16]) {
  MD5Context c;
  MD5Init(c);
  MD5Update(c, bytes, count);
  MD5Final(c, digest);
}

MD5Digest MD5Buffer(const void* bytes, size_t count) {
  MD5Digest d;
  MD5Buffer(bytes, count, d.data());
  return d;
}

void MD5String(std::string_view text, uint8_t digest[16]) { MD5Buffer(text.data(), text.size(), digest); }

MD5Digest MD5String(std::string_view text) { return MD5Buffer(text.data(), text.size()); }

bool SameDigest(const uint8_t* first, const uint8_t* second) { return std::memcmp(first, second, 16) == 0; }

}  // namespace kvdb

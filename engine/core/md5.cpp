// MD5 as RFC 1321 defines it. The round constants are the integer parts of
// 2^32 x |sin(i)|, written out once here.
#include "engine/core/md5.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/core/coding.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KV_MD5_LANES 1
#endif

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

#if KV_MD5_LANES
namespace {

// The blocks one message of a batch passes through the rounds: its whole
// blocks where they lie, then its last bytes with the padding and the length
// in one or two blocks of its own.
struct LaneBlocks {
  const uint8_t* data;
  size_t whole;
  size_t total;
  uint8_t tail[128];

  void Start(const MD5Message& m) {
    data = static_cast<const uint8_t*>(m.bytes);
    whole = m.count / 64;
    const size_t rest = m.count % 64;
    const size_t tail_blocks = rest < 56 ? 1 : 2;
    std::memset(tail, 0, sizeof tail);
    if (rest) std::memcpy(tail, data + 64 * whole, rest);
    tail[rest] = 0x80;
    PutU64(tail + 64 * tail_blocks - 8, uint64_t(m.count) << 3);
    total = whole + tail_blocks;
  }
  const uint8_t* Block(size_t b) const { return b < whole ? data + 64 * b : tail + 64 * (b - whole); }
};

constexpr uint32_t kInitial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// The message word step I reads.
constexpr int WordOf(int i) {
  return i < 16 ? i : i < 32 ? (5 * i + 1) & 15 : i < 48 ? (3 * i + 5) & 15 : (7 * i) & 15;
}

// The vector code below is compiled for its instruction set function by
// function, so that the rest of the program runs on any x86-64 and the
// batch picks its width from what the CPU reports at run time.
#define KV_MD5_AVX2 __attribute__((target("avx2")))
#define KV_MD5_AVX512 __attribute__((target("avx512f")))

// Eight rows of eight words in, eight columns out: column k holds word k of
// every row. Unpacking pairs, then quads, then swapping 128-bit halves.
KV_MD5_AVX2 inline void Transpose8(const __m256i* row, __m256i* column) {
  const __m256i t0 = _mm256_unpacklo_epi32(row[0], row[1]), t1 = _mm256_unpackhi_epi32(row[0], row[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(row[2], row[3]), t3 = _mm256_unpackhi_epi32(row[2], row[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(row[4], row[5]), t5 = _mm256_unpackhi_epi32(row[4], row[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(row[6], row[7]), t7 = _mm256_unpackhi_epi32(row[6], row[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  column[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  column[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  column[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  column[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  column[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  column[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  column[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  column[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Block `b` of eight lanes as sixteen vectors: x[k] holds word k of every
// lane (the words are little-endian, as the CPU's own).
KV_MD5_AVX2 inline void LoadWords8(const LaneBlocks* lanes, size_t b, __m256i* x) {
  __m256i low[8], high[8];
  for (int j = 0; j < 8; ++j) {
    const uint8_t* p = lanes[j].Block(b);
    low[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    high[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  }
  Transpose8(low, x);
  Transpose8(high, x + 8);
}

// Step I as the scalar Step, in eight lanes.
template <int I>
KV_MD5_AVX2 inline void Step8(__m256i* v, const __m256i* x) {
  constexpr int r = I & 3;
  __m256i& a = v[(4 - r) & 3];
  const __m256i b = v[(5 - r) & 3], c = v[(6 - r) & 3], d = v[(7 - r) & 3];
  __m256i f;
  if constexpr (I < 16) {
    f = _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
  } else if constexpr (I < 32) {
    f = _mm256_or_si256(_mm256_and_si256(b, d), _mm256_andnot_si256(d, c));
  } else if constexpr (I < 48) {
    f = _mm256_xor_si256(b, _mm256_xor_si256(c, d));
  } else {
    f = _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
  }
  const __m256i t =
      _mm256_add_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(int(kSine[I]))), _mm256_add_epi32(x[WordOf(I)], f));
  constexpr int s = kShift[I];
  a = _mm256_add_epi32(b, _mm256_or_si256(_mm256_slli_epi32(t, s), _mm256_srli_epi32(t, 32 - s)));
}

template <int... I>
KV_MD5_AVX2 inline void Steps8(__m256i* v, const __m256i* x, std::integer_sequence<int, I...>) {
  (Step8<I>(v, x), ...);
}

// The first `blocks` blocks of eight lanes; each lane's state afterwards.
KV_MD5_AVX2 void Rounds8(const LaneBlocks* lanes, size_t blocks, uint32_t (*state)[4]) {
  __m256i v[4];
  for (int k = 0; k < 4; ++k) v[k] = _mm256_set1_epi32(int(kInitial[k]));
  for (size_t b = 0; b < blocks; ++b) {
    __m256i x[16];
    LoadWords8(lanes, b, x);
    const __m256i before[4] = {v[0], v[1], v[2], v[3]};
    Steps8(v, x, std::make_integer_sequence<int, 64>());
    for (int k = 0; k < 4; ++k) v[k] = _mm256_add_epi32(v[k], before[k]);
  }
  alignas(32) uint32_t words[4][8];
  for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(words[k]), v[k]);
  for (int j = 0; j < 8; ++j)
    for (int k = 0; k < 4; ++k) state[j][k] = words[k][j];
}

// The truth table of a function of three words, as the ternary-logic
// instruction takes it: bit (a << 2 | b << 1 | c) is f(a, b, c).
template <class F>
constexpr int TruthTable(F f) {
  return f(0xf0, 0xcc, 0xaa) & 0xff;
}

template <int I>
KV_MD5_AVX512 inline void Step16(__m512i* v, const __m512i* x) {
  constexpr int r = I & 3;
  __m512i& a = v[(4 - r) & 3];
  const __m512i b = v[(5 - r) & 3], c = v[(6 - r) & 3], d = v[(7 - r) & 3];
  constexpr int table = I < 16   ? TruthTable([](int b, int c, int d) { return (b & c) | (~b & d); })
                        : I < 32 ? TruthTable([](int b, int c, int d) { return (b & d) | (c & ~d); })
                        : I < 48 ? TruthTable([](int b, int c, int d) { return b ^ c ^ d; })
                                 : TruthTable([](int b, int c, int d) { return c ^ (b | ~d); });
  const __m512i f = _mm512_ternarylogic_epi32(b, c, d, table);
  const __m512i t =
      _mm512_add_epi32(_mm512_add_epi32(a, _mm512_set1_epi32(int(kSine[I]))), _mm512_add_epi32(x[WordOf(I)], f));
  a = _mm512_add_epi32(b, _mm512_maskz_rol_epi32(__mmask16(0xffff), t, kShift[I]));
}

template <int... I>
KV_MD5_AVX512 inline void Steps16(__m512i* v, const __m512i* x, std::integer_sequence<int, I...>) {
  (Step16<I>(v, x), ...);
}

// The zero-masked forms of the rotate and the insert, with every lane set,
// are the plain instructions; the plain forms' header passes an undefined
// source that draws a false warning of an uninitialised value.

// Sixteen lanes as two halves of eight: each half's words transposed as in
// the eight-lane rounds, then joined into one vector per word.
KV_MD5_AVX512 void Rounds16(const LaneBlocks* lanes, size_t blocks, uint32_t (*state)[4]) {
  __m512i v[4];
  for (int k = 0; k < 4; ++k) v[k] = _mm512_set1_epi32(int(kInitial[k]));
  for (size_t b = 0; b < blocks; ++b) {
    __m256i low[16], high[16];
    LoadWords8(lanes, b, low);
    LoadWords8(lanes + 8, b, high);
    __m512i x[16];
    for (int k = 0; k < 16; ++k)
      x[k] = _mm512_maskz_inserti64x4(__mmask8(0xff), _mm512_castsi256_si512(low[k]), high[k], 1);
    const __m512i before[4] = {v[0], v[1], v[2], v[3]};
    Steps16(v, x, std::make_integer_sequence<int, 64>());
    for (int k = 0; k < 4; ++k) v[k] = _mm512_add_epi32(v[k], before[k]);
  }
  alignas(64) uint32_t words[4][16];
  for (int k = 0; k < 4; ++k) _mm512_store_si512(words[k], v[k]);
  for (int j = 0; j < 16; ++j)
    for (int k = 0; k < 4; ++k) state[j][k] = words[k][j];
}

// Up to `width` messages through the lanes: the blocks every lane has go
// through the vector rounds together; a longer message's further blocks go
// through the one-message rounds. Lanes without a message of their own
// repeat the first one, and their digest is dropped.
void HashGroup(MD5Message* messages, size_t count, size_t width) {
  LaneBlocks lanes[16];
  size_t common = SIZE_MAX;
  for (size_t j = 0; j < width; ++j) {
    if (j < count) {
      lanes[j].Start(messages[j]);
      common = std::min(common, lanes[j].total);
    } else {
      lanes[j] = lanes[0];
    }
  }
  uint32_t state[16][4];
  if (width == 16) {
    Rounds16(lanes, common, state);
  } else {
    Rounds8(lanes, common, state);
  }
  for (size_t j = 0; j < count; ++j) {
    for (size_t b = common; b < lanes[j].total; ++b) Transform(state[j], lanes[j].Block(b));
    for (int k = 0; k < 4; ++k) PutU32(messages[j].digest + 4 * k, state[j][k]);
  }
}

}  // namespace
#endif

MD5Lanes MD5LanesAvailable() {
#if KV_MD5_LANES
  static const MD5Lanes available = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return MD5Lanes::kSixteen;
    if (__builtin_cpu_supports("avx2")) return MD5Lanes::kEight;
    return MD5Lanes::kOne;
  }();
  return available;
#else
  return MD5Lanes::kOne;
#endif
}

void MD5Many(MD5Message* messages, size_t count) { MD5Many(messages, count, MD5LanesAvailable()); }

void MD5Many(MD5Message* messages, size_t count, MD5Lanes lanes) {
  lanes = std::min(lanes, MD5LanesAvailable());
  size_t i = 0;
  while (i < count) {
#if KV_MD5_LANES
    // Sixteen lanes for more than eight messages, eight for two or more: a
    // vector step costs little more than a scalar one, so even a half-empty
    // group is ahead of hashing its messages one by one.
    const size_t left = count - i;
    const size_t width = lanes == MD5Lanes::kSixteen && left > 8 ? 16 : lanes != MD5Lanes::kOne && left >= 2 ? 8 : 1;
    if (width > 1) {
      const size_t n = std::min(left, width);
      HashGroup(messages + i, n, width);
      i += n;
      continue;
    }
#endif
    MD5Buffer(messages[i].bytes, messages[i].count, messages[i].digest);
    ++i;
  }
}

bool SameDigest(const uint8_t* first, const uint8_t* second) { return std::memcmp(first, second, 16) == 0; }

}  // namespace kvdb

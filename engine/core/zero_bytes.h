// Where the zero bytes of a buffer lie, 64 bytes at a time: what the packing
// of sparse pages and rows looks up to find the runs worth keeping.
#pragma once
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvdb {

// Bit i: byte i of the 64 at `at` is not zero.
inline uint64_t NonZeroBytes(const uint8_t* at) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  uint64_t zeros = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k * 16));
    zeros |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) << (16 * k);
  }
  return ~zeros;
#else
  uint64_t set = 0;
  for (uint32_t k = 0; k < 64; ++k) set |= uint64_t(at[k] != 0) << k;
  return set;
#endif
}

}  // namespace kvdb

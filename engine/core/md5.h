// MD5 digests (RFC 1321): the engine signature, passwords, the compressed-stream
// marker and record hashes all become 16-byte digests through these routines.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvdb {

using MD5Digest = std::array<uint8_t, 16>;

// The RFC 1321 context; cleared once the digest has been produced.
struct MD5Context {
  uint32_t state[4];
  uint64_t bit_count;
  uint8_t buffer[64];
};

void MD5Init(MD5Context& context);
void MD5Update(MD5Context& context, const void* bytes, size_t count);
void MD5Final(MD5Context& context, uint8_t digest[16]);
MD5Digest MD5Final(MD5Context& context);

// Digest of the text's characters (no terminator, no length byte).
MD5Digest MD5String(std::string_view text);
void MD5String(std::string_view text, uint8_t digest[16]);
MD5Digest MD5Buffer(const void* bytes, size_t count);
void MD5Buffer(const void* bytes, size_t count, uint8_t digest[16]);

// All 16 bytes equal.
bool SameDigest(const uint8_t* first, const uint8_t* second);

}  // namespace kvdb

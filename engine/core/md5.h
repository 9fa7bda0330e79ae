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

// One message of a batch and where its digest goes.
struct MD5Message {
  const void* bytes;
  size_t count;
  uint8_t* digest;  // 16 bytes
};

// How many messages the batch digest takes through the rounds side by side:
// one, eight in AVX2 lanes, or sixteen in AVX-512 lanes.
enum class MD5Lanes : uint8_t { kOne, kEight, kSixteen };

// The widest the CPU this runs on offers.
MD5Lanes MD5LanesAvailable();

// The digest of every message, each the same as MD5Buffer gives. MD5 is
// serial within a message, so many messages (a table's records) are hashed
// at once in vector lanes where the CPU has them; messages of unequal
// lengths share the lanes for their common blocks and finish one by one.
// `lanes` narrows the width below what the CPU offers (never above it).
void MD5Many(MD5Message* messages, size_t count);
void MD5Many(MD5Message* messages, size_t count, MD5Lanes lanes);

// All 16 bytes equal.
bool SameDigest(const uint8_t* first, const uint8_t* second);

}  // namespace kvdb

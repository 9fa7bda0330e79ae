// Password hashing through libxcrypt.
#include "engine/core/password_hash.h"

#include <crypt.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace kvdb {

namespace {
// bcrypt reads this many bytes at most; an input this long has no terminator
// among them, so it is the first length at which two texts can share a hash.
constexpr size_t kBcryptInputBytes = 72;

// Counts BcryptMatches calls, those with a malformed stored hash included; HashPassword leaves it
// alone. It is atomic, so checks on several threads lose no count.
std::atomic<size_t> hash_checks{0};

constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie in 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void Sha256Block(uint32_t h[8], const uint8_t* p) {
  uint32_t w[64];
  // The block is read as big-endian words whatever the host's byte order. The casts come before
  // the shifts because a bare byte would promote to a signed int, which a shift by 24 can
  // overflow.
  for (int i = 0; i < 16; ++i)
    w[i] =
        uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | uint32_t(p[4 * i + 3]);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The variables shift down from last to first, so each takes its neighbour's old value;
    // another order would overwrite values still needed.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}
}  // namespace

std::array<uint8_t, 32> Sha256(const void* data, size_t size) {
  uint32_t h[8];
  memcpy(h, kSha256Init, sizeof h);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t rest = size;
  for (; rest >= 64; rest -= 64, p += 64) Sha256Block(h, p);
  // Room for two blocks: the remaining bytes, the 0x80 mark, zeros, and the bit length in the last
  // eight bytes.
  uint8_t tail[128] = {};
  if (rest) memcpy(tail, p, rest);
  tail[rest] = 0x80;
  // The mark and the length need 9 bytes. With 55 bytes left they fit into one block (55 + 9 =
  // 64); with 56 they need a second.
  const size_t tail_size = rest + 9 <= 64 ? 64 : 128;
  const uint64_t bits = uint64_t(size) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = uint8_t(bits >> (8 * i));
  Sha256Block(h, tail);
  if (tail_size == 128) Sha256Block(h, tail + 64);
  std::array<uint8_t, 32> digest;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) digest[size_t(4 * i + j)] = uint8_t(h[i] >> (24 - 8 * j));
  return digest;
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    // Absent bytes of the last group count as zero, and '=' replaces the characters that would
    // hold nothing else: one byte gives two characters and "==", two bytes give three and "=".
    const uint32_t n = uint32_t(data[i]) << 16 | (i + 1 < size ? uint32_t(data[i + 1]) << 8 : 0) |
                       (i + 2 < size ? uint32_t(data[i + 2]) : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  // A length difference is recorded up front, and the loop still runs over the longer text with
  // zeros for the shorter one. Differences are only gathered, so there is no early exit to show
  // where the first one lies.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::string BcryptInput(std::string_view password) {
  // A zero byte would end the text bcrypt reads, as length would.
  if (password.size() < kBcryptInputBytes && password.find('\0') == std::string_view::npos)
    return std::string(password);
  // The base64 step keeps zero bytes of the digest out of the text, and its 44 characters stay
  // below the 72-byte limit. Changing this form would invalidate stored hashes of such passwords.
  const auto digest = Sha256(password.data(), password.size());
  return Base64Encode(digest.data(), digest.size());
}

bool BcryptMatches(const std::string& input, std::string_view stored) {
  ++hash_checks;
  auto data = std::make_unique<crypt_data>();
  // crypt_rn needs a terminated setting, which a view does not promise. The whole stored hash
  // serves as the setting, since its start holds the cost and the salt.
  const std::string setting(stored);
  const char* hash = crypt_rn(input.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // Failure shows as null or as a text starting with '*'; neither may count as a match, even if
  // the stored text looks the same.
  const bool same = hash && hash[0] != '*' && ConstantTimeEqual(hash, stored);
  explicit_bzero(data.get(), sizeof(crypt_data));
  return same;
}

std::string HashPassword(std::string_view password, unsigned cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libxcrypt draws the salt from the system itself, so equal
  // passwords get different hashes.
  if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting))
    throw std::runtime_error("Cannot make a password hash: no salt");
  auto data = std::make_unique<crypt_data>();
  std::string phrase = BcryptInput(password);
  const char* hash = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  explicit_bzero(phrase.data(), phrase.size());
  if (!hash || hash[0] == '*') throw std::runtime_error("Cannot make a password hash");
  // The hash lies inside the crypt_data block, so it is copied out before that block is wiped.
  std::string result(hash);
  explicit_bzero(data.get(), sizeof(crypt_data));
  return result;
}

// Tests length and prefix only; the cost, salt and digest characters are not looked at.
bool IsPasswordHash(std::string_view stored) { return stored.size() == 60 && stored.substr(0, 4) == "$2b$"; }

// The third character is free, so "$2a$" and "$2y$" pass as well as "$2b$", at any length from
// four up.
bool IsHashLike(std::string_view stored) {
  return stored.size() >= 4 && stored[0] == '$' && stored[1] == '2' && stored[3] == '$';
}

size_t PasswordHashChecks() { return hash_checks.load(); }

const std::string& DummyPasswordHash() {
  // The "10" here has to follow kPasswordHashCost; otherwise a check against this hash would take
  // a different time from one against a real hash.
  static const std::string hash = "$2b$10$VkD8Y157iguK3Q8/wUYEYeGWeeEoUuYw3fIArs2rL9JA3GpUjiWGy";
  return hash;
}

}  // namespace kvdb

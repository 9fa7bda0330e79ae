// MD5 digests against the RFC 1321 test suite.
#include "engine/core/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/core/hex_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::Hex;

TEST(MD5Test, Rfc1321Suite) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    MD5Digest d = MD5String(c.text);
    EXPECT_EQ(Hex(d.data(), 16), c.digest) << '"' << c.text << '"';
  }
}

TEST(MD5Test, PiecewiseUpdatesGiveTheWholeDigest) {
  uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> data(1000);
  for (auto& b : data) b = uint8_t(rng());
  MD5Digest whole = MD5Buffer(data.data(), data.size());
  for (int round = 0; round < 20; ++round) {
    MD5Context c;
    MD5Init(c);
    size_t pos = 0;
    while (pos < data.size()) {
      size_t n = std::min<size_t>(rng() % 130, data.size() - pos);
      MD5Update(c, data.data() + pos, n);
      pos += n;
    }
    EXPECT_EQ(MD5Final(c), whole);
  }
  uint8_t other[16];
  std::memcpy(other, whole.data(), 16);
  EXPECT_TRUE(SameDigest(other, whole.data()));
  other[15] ^= 1;
  EXPECT_FALSE(SameDigest(other, whole.data()));
}

}  // namespace
}  // namespace kvdb

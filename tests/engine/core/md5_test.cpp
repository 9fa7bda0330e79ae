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

// Every width the CPU offers, the narrower ones too.
std::vector<MD5Lanes> WidthsHere() {
  std::vector<MD5Lanes> widths{MD5Lanes::kOne};
  if (MD5LanesAvailable() >= MD5Lanes::kEight) widths.push_back(MD5Lanes::kEight);
  if (MD5LanesAvailable() >= MD5Lanes::kSixteen) widths.push_back(MD5Lanes::kSixteen);
  return widths;
}

// The batch's digests against the one-message routine's, message by message.
void ExpectBatchMatches(const std::vector<std::vector<uint8_t>>& texts, MD5Lanes width) {
  std::vector<MD5Digest> got(texts.size());
  std::vector<MD5Message> batch;
  for (size_t i = 0; i < texts.size(); ++i) batch.push_back({texts[i].data(), texts[i].size(), got[i].data()});
  MD5Many(batch.data(), batch.size(), width);
  for (size_t i = 0; i < texts.size(); ++i)
    ASSERT_EQ(Hex(got[i].data(), 16), Hex(MD5Buffer(texts[i].data(), texts[i].size()).data(), 16))
        << "message " << i << " of " << texts.size() << ", " << texts[i].size() << " bytes, width " << int(width);
}

TEST(MD5Test, BatchGivesTheRfc1321SuiteInEveryLane) {
  // The suite's texts, repeated so that each sits in every lane of a group
  // of sixteen beside texts of other lengths.
  const char* texts[] = {"",
                         "a",
                         "abc",
                         "message digest",
                         "abcdefghijklmnopqrstuvwxyz",
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                         "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};
  const char* digests[] = {"d41d8cd98f00b204e9800998ecf8427e", "0cc175b9c0f1b6a831c399e269772661",
                           "900150983cd24fb0d6963f7d28e17f72", "f96b697d7cb7938d525a2f31aaf161d0",
                           "c3fcd3d76192e4007dfb496cca67e13b", "d174ab98d277d9f5a5611c2c9f419d9f",
                           "57edf4a22be3c955ac49da2e2107b67a"};
  for (MD5Lanes width : WidthsHere()) {
    std::vector<MD5Digest> got(7 * 16);
    std::vector<MD5Message> batch;
    for (size_t i = 0; i < got.size(); ++i) batch.push_back({texts[i % 7], std::strlen(texts[i % 7]), got[i].data()});
    MD5Many(batch.data(), batch.size(), width);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(Hex(got[i].data(), 16), digests[i % 7]) << "message " << i << ", width " << int(width);
  }
}

TEST(MD5Test, BatchMatchesOneByOneForEveryLaneCountAndLength) {
  uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  auto random_text = [&](size_t length) {
    std::vector<uint8_t> t(length);
    for (auto& b : t) b = uint8_t(rng());
    return t;
  };
  for (MD5Lanes width : WidthsHere()) {
    SCOPED_TRACE("width " + std::to_string(int(width)));
    // Every batch size from one message to past two groups of sixteen, all
    // of one length (a table's records): the lengths round the block edges
    // where the padding takes a second block (55, 56, 63, 64, 119, 120).
    for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 200, 1000}) {
      for (size_t count = 1; count <= 35; ++count) {
        std::vector<std::vector<uint8_t>> texts;
        for (size_t i = 0; i < count; ++i) texts.push_back(random_text(length));
        ExpectBatchMatches(texts, width);
      }
    }
    // Thousands of random lengths, mixed in one batch: lanes that end at
    // different blocks finish on their own.
    for (int round = 0; round < 40; ++round) {
      std::vector<std::vector<uint8_t>> texts;
      const size_t count = 1 + rng() % 100;
      const size_t longest = round % 2 ? 300 : 3000;
      for (size_t i = 0; i < count; ++i) texts.push_back(random_text(rng() % longest));
      ExpectBatchMatches(texts, width);
    }
  }
}

TEST(MD5Test, BatchOfNoMessagesWritesNothing) {
  MD5Many(nullptr, 0);
  uint8_t digest[16] = {};
  MD5Message one{nullptr, 0, digest};
  MD5Many(&one, 1);
  EXPECT_EQ(Hex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace kvdb

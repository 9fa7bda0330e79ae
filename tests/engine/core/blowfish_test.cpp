// The Blowfish cipher against the published vectors, and cipher contexts:
// whole blocks chained within one buffer, tails left plain, hooks in place of
// Blowfish.
#include "engine/core/blowfish.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/md5.h"
#include "tests/engine/core/hex_test_util.h"

namespace kvdb {
namespace {

using test::Hex;

// Takes the digits two at a time, so "4ef9" becomes 0x4e, 0xf9. The bound i + 1 < h.size() drops
// an odd last digit and gives an empty vector for empty text, where size() - 1 would wrap round.
std::vector<uint8_t> Unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Eric Young's ECB test vectors: key, plain text, cipher text.
TEST(BlowfishTest, PublishedEcbVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"1111111111111111", "0123456789abcdef", "7d0cc630afda1ec7"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
      {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
      {"0131d9619dc1376e", "5cd54ca83def57da", "b1b8cc0b250f09a0"},
      {"07a1133e4a0b2686", "0248d43806f67172", "1730e5778bea1da4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto key = Unhex(c.key), plain = Unhex(c.plain);
    // A new context for each vector, so no key schedule carries over from the case before. The
    // cipher text is compared as well as the round trip, which alone would pass for a wrong cipher
    // that merely inverts itself.
    auto ctx = std::make_unique<BlowfishContext>();
    BlowfishInit(*ctx, key.data(), key.size());
    uint8_t out[8], back[8];
    BlowfishEncryptBlock(*ctx, plain.data(), out);
    EXPECT_EQ(Hex(out, 8), c.cipher);
    BlowfishDecryptBlock(*ctx, out, back);
    EXPECT_EQ(Hex(back, 8), c.plain);
  }
}

TEST(BlowfishTest, VariableLengthKey) {
  auto ctx = std::make_unique<BlowfishContext>();
  const char* key = "abcdefghijklmnopqrstuvwxyz";
  // strlen leaves the terminating zero out, so the key is 26 bytes long. Counting the zero in
  // would give another key schedule and another cipher text.
  BlowfishInit(*ctx, reinterpret_cast<const uint8_t*>(key), std::strlen(key));
  uint8_t out[8];
  BlowfishEncryptBlock(*ctx, reinterpret_cast<const uint8_t*>("BLOWFISH"), out);
  EXPECT_EQ(Hex(out, 8), "324ed0fef413a203");
}

class CipherContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = MD5String("secret");
    ctx_ = CipherContext::Create(key_.data(), key_.size());
  }
  MD5Digest key_;
  std::unique_ptr<CipherContext> ctx_;
};

TEST_F(CipherContextTest, WholeBlocksChainedPerBufferAndTailLeftPlain) {
  std::vector<uint8_t> plain(20);
  // Runs 1, 8, 15 up to 134 without wrapping, so the twenty bytes all differ and a moved byte
  // shows.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 + 1);
  std::vector<uint8_t> buf = plain;
  // Twenty bytes are two blocks of 8 and a tail of 4, hence the comparisons over 16 and then 4
  // bytes.
  ctx_->EncryptBuffer(buf.data(), buf.size());
  EXPECT_NE(std::memcmp(buf.data(), plain.data(), 16), 0);
  EXPECT_EQ(std::memcmp(buf.data() + 16, plain.data() + 16, 4), 0) << "tail changed";

  // The first 16 bytes are those of encrypting only these 16 bytes.
  std::vector<uint8_t> head(plain.begin(), plain.begin() + 16);
  ctx_->EncryptBuffer(head.data(), head.size());
  EXPECT_EQ(std::memcmp(buf.data(), head.data(), 16), 0);

  // The chaining restarts: the same buffer encrypts alike twice.
  std::vector<uint8_t> again = plain;
  ctx_->EncryptBuffer(again.data(), again.size());
  EXPECT_EQ(again, buf);

  ctx_->DecryptBuffer(buf.data(), buf.size());
  EXPECT_EQ(buf, plain);
}

TEST_F(CipherContextTest, ShortBufferUnchangedAndFirstBlockIsPlainBlowfish) {
  uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  uint8_t copy[7];
  std::memcpy(copy, seven, 7);
  ctx_->EncryptBuffer(seven, 7);
  EXPECT_EQ(std::memcmp(seven, copy, 7), 0);

  auto bf = std::make_unique<BlowfishContext>();
  BlowfishInit(*bf, key_.data(), key_.size());
  uint8_t block[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  uint8_t expected[8];
  // Must run before EncryptBuffer, which overwrites block in place. Only the first 8 bytes are
  // compared afterwards, since the second block also depends on the first through the chaining.
  BlowfishEncryptBlock(*bf, block, expected);
  ctx_->EncryptBuffer(block, 16);
  EXPECT_EQ(std::memcmp(block, expected, 8), 0);
  EXPECT_EQ(ctx_->size(), kBlowfishContextSize);
}

TEST(CipherHooksTest, HooksReplaceBlowfishAndResetFollowsARaisingBlock) {
  int resets = 0, blocks = 0;
  CipherHooks hooks;
  hooks.init = [](const uint8_t* key, uint32_t n) { return std::vector<uint8_t>(key, key + n); };
  // The second call throws before it touches its block. The counter is captured by reference and
  // keeps running across buffers, so the later 8-byte call is the third one and succeeds.
  hooks.encrypt_block = [&](std::vector<uint8_t>& c, uint8_t* b) {
    if (++blocks == 2) throw std::runtime_error("hook failed");
    for (int i = 0; i < 8; ++i) b[i] ^= c[0];
  };
  hooks.decrypt_block = hooks.encrypt_block;
  hooks.reset = [&](std::vector<uint8_t>&) { ++resets; };
  const uint8_t key[3] = {0xFF, 1, 2};
  auto ctx = CipherContext::Create(key, 3, &hooks);
  EXPECT_EQ(ctx->size(), 3u);
  // Three blocks of zeros: the first becomes 0 ^ 0xFF = 0xFF and stays so after the throw, the
  // second raises, and the third is not reached.
  uint8_t buf[24] = {};
  EXPECT_THROW(ctx->EncryptBuffer(buf, sizeof buf), std::runtime_error);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(buf[0], 0xFF);
  ctx->EncryptBuffer(buf, 8);
  // One reset for each EncryptBuffer call, whether it returned or raised, which leaves the context
  // usable after a failed hook.
  EXPECT_EQ(resets, 2);
}

}  // namespace
}  // namespace kvdb

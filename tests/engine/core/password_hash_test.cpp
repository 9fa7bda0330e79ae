// The bcrypt helper: digests that older hashes depend on, and what counts in
// a password.
#include "engine/core/password_hash.h"

#include <gtest/gtest.h>

namespace kvdb {
namespace {

// Checks the digest, Base64 and bcrypt helpers against fixed answers. Raw digests are written as
// lower-case hex, high half of a byte first, so 0xe3 reads e3 and can be compared as text. A
// password is hashed by HashPassword, while a later attempt goes through BcryptInput before
// BcryptMatches holds it against the stored hash.
std::string Hex(const std::array<uint8_t, 32>& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(PasswordHash, Sha256AndBase64MatchTheirStandards) {
  // Hashes of long passwords stored by earlier builds went through these.
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The length is printed on failure instead of the input, so the million-letter case does not
  // flood the log.
  for (const Case& c : cases) EXPECT_EQ(Hex(Sha256(c.input.data(), c.input.size())), c.hex) << c.input.size();
  struct B64 {
    std::string in, out;
  } b64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const B64& c : b64) EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.out);
}

TEST(PasswordHash, EveryByteOfAPasswordCounts) {
  const std::string base(80, 'x');
  std::string last_differs = base;
  // Bcrypt itself reads at most 72 bytes and this is the 80th, so the passwords differ only where
  // plain bcrypt would not look.
  last_differs.back() = 'y';
  const std::string hash = HashPassword(base);
  EXPECT_TRUE(IsPasswordHash(hash));
  EXPECT_TRUE(BcryptMatches(BcryptInput(base), hash));
  EXPECT_FALSE(BcryptMatches(BcryptInput(last_differs), hash));
  // The explicit length keeps the zero byte and what follows it; the literal alone would give just
  // "pass".
  const std::string with_zero("pass\0word", 9);
  const std::string zero_hash = HashPassword(with_zero);
  EXPECT_TRUE(BcryptMatches(BcryptInput(with_zero), zero_hash));
  EXPECT_FALSE(BcryptMatches(BcryptInput("pass"), zero_hash));
  // A malformed or empty hash yields false, not an exception.
  EXPECT_FALSE(BcryptMatches(BcryptInput("anything"), "$2b$garbage"));
  EXPECT_FALSE(BcryptMatches(BcryptInput(""), ""));
}

TEST(PasswordHash, ConstantTimeEqualComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ABC"));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0", 2), "a"));
}

}  // namespace
}  // namespace kvdb

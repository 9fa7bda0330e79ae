// Password hashing through libxcrypt.
#include "app/korvalo/password.h"

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace korvalo {

namespace {
// bcrypt's cost: 2^10 rounds, a tenth of a second or less per login.
constexpr unsigned long kCost = 10;

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
}  // namespace

std::string HashPassword(std::string_view password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kCost, nullptr, 0, setting, sizeof setting))
    throw std::runtime_error("Cannot make a password hash: no salt");
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* hash = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (!hash || hash[0] == '*') throw std::runtime_error("Cannot make a password hash");
  std::string result(hash);
  explicit_bzero(data.get(), sizeof(crypt_data));
  return result;
}

bool IsPasswordHash(std::string_view stored) {
  return stored.size() == 60 && stored.substr(0, 4) == "$2b$";
}

bool PasswordMatches(std::string_view typed, std::string_view stored) {
  if (IsPasswordHash(stored)) {
    auto data = std::make_unique<crypt_data>();
    const std::string phrase(typed), setting(stored);
    const char* hash = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    const bool same = hash && hash[0] != '*' && ConstantTimeEqual(hash, stored);
    explicit_bzero(data.get(), sizeof(crypt_data));
    return same;
  }
  return typed.size() == stored.size() &&
         std::equal(typed.begin(), typed.end(), stored.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace korvalo

// Password hashing through libxcrypt.
#include "app/korvalo/password.h"

#include <crypt.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QString>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "engine/core/locales.h"

namespace korvalo {

namespace {
// bcrypt's cost: 2^10 rounds, a tenth of a second or less per login.
constexpr unsigned long kCost = 10;
// bcrypt reads this many bytes at most; an input this long has no terminator
// among them, so it is the first length at which two texts can share a hash.
constexpr size_t kBcryptInputBytes = 72;

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The time depends on the lengths only.
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// What bcrypt is handed for the UTF-8 text `password`.
std::string BcryptInput(std::string_view password) {
  if (password.size() < kBcryptInputBytes) return std::string(password);
  const QByteArray digest = QCryptographicHash::hash(
      QByteArrayView(password.data(), qsizetype(password.size())), QCryptographicHash::Sha256);
  return digest.toBase64().toStdString();
}

// The Windows-1252 bytes of the UTF-8 text, as earlier builds hashed and
// stored it; none when a character has no place in Windows-1252.
std::optional<std::string> Windows1252Form(std::string_view utf8) {
  const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
  std::string out;
  for (char32_t c : text.toUcs4()) {
    const uint8_t b = kvdb::UnicodeToWindows1252(c);
    if (b == '?' && c != U'?') return std::nullopt;
    out.push_back(char(b));
  }
  // Text that was not UTF-8 does not come back the same.
  if (text.toUtf8() != QByteArray(utf8.data(), qsizetype(utf8.size()))) return std::nullopt;
  return out;
}

std::atomic<size_t> hash_checks{0};

// The bcrypt of `input` with the salt and form of `stored` equals `stored`.
bool HashMatches(const std::string& input, std::string_view stored) {
  ++hash_checks;
  auto data = std::make_unique<crypt_data>();
  const std::string setting(stored);
  const char* hash = crypt_rn(input.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  const bool same = hash && hash[0] != '*' && ConstantTimeEqual(hash, stored);
  explicit_bzero(data.get(), sizeof(crypt_data));
  return same;
}

std::string UpperWindows1252(std::string_view text) {
  const uint8_t* upper = kvdb::UpperCaseTable(0);
  std::string out(text);
  for (char& c : out) c = char(upper[uint8_t(c)]);
  return out;
}

}  // namespace

std::string HashPassword(std::string_view password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kCost, nullptr, 0, setting, sizeof setting))
    throw std::runtime_error("Cannot make a password hash: no salt");
  auto data = std::make_unique<crypt_data>();
  std::string phrase = BcryptInput(password);
  const char* hash = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  explicit_bzero(phrase.data(), phrase.size());
  if (!hash || hash[0] == '*') throw std::runtime_error("Cannot make a password hash");
  std::string result(hash);
  explicit_bzero(data.get(), sizeof(crypt_data));
  return result;
}

bool IsPasswordHash(std::string_view stored) {
  return stored.size() == 60 && stored.substr(0, 4) == "$2b$";
}

bool IsHashLike(std::string_view stored) {
  return stored.size() >= 4 && stored[0] == '$' && stored[1] == '2' && stored[3] == '$';
}

PasswordCheck CheckPassword(std::string_view typed, std::string_view stored) {
  PasswordCheck check;
  const std::optional<std::string> old_form = Windows1252Form(typed);
  if (IsHashLike(stored)) {
    const std::string input = BcryptInput(typed);
    check.matches = HashMatches(input, stored);
    if (check.matches) {
      check.outdated = !IsPasswordHash(stored);
    } else if (old_form && *old_form != input) {
      // As earlier builds hashed it: whole, in Windows-1252.
      check.matches = HashMatches(*old_form, stored);
      check.outdated = check.matches;
    }
    return check;
  }
  // An old plain-text row, as older builds compared it.
  check.matches =
      old_form && ConstantTimeEqual(UpperWindows1252(*old_form), UpperWindows1252(stored));
  check.outdated = check.matches;
  return check;
}

bool PasswordMatches(std::string_view typed, std::string_view stored) {
  return CheckPassword(typed, stored).matches;
}

size_t PasswordHashChecks() { return hash_checks.load(); }

const std::string& DummyPasswordHash() {
  static const std::string hash = "$2b$10$VkD8Y157iguK3Q8/wUYEYeGWeeEoUuYw3fIArs2rL9JA3GpUjiWGy";
  return hash;
}

}  // namespace korvalo

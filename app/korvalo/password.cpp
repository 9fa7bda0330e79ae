// The program users' passwords: the text conversions of this program around
// the engine's bcrypt helper.
#include "app/korvalo/password.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

#include "engine/core/locales.h"
#include "engine/core/password_hash.h"

namespace korvalo {

namespace {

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

std::string UpperWindows1252(std::string_view text) {
  const uint8_t* upper = kvdb::UpperCaseTable(0);
  std::string out(text);
  for (char& c : out) c = char(upper[uint8_t(c)]);
  return out;
}

}  // namespace

std::string HashPassword(std::string_view password) { return kvdb::HashPassword(password); }
bool IsPasswordHash(std::string_view stored) { return kvdb::IsPasswordHash(stored); }
bool IsHashLike(std::string_view stored) { return kvdb::IsHashLike(stored); }
size_t PasswordHashChecks() { return kvdb::PasswordHashChecks(); }
const std::string& DummyPasswordHash() { return kvdb::DummyPasswordHash(); }

PasswordCheck CheckPassword(std::string_view typed, std::string_view stored) {
  PasswordCheck check;
  const std::optional<std::string> old_form = Windows1252Form(typed);
  if (IsHashLike(stored)) {
    const std::string input = kvdb::BcryptInput(typed);
    check.matches = kvdb::BcryptMatches(input, stored);
    if (check.matches) {
      check.outdated = !IsPasswordHash(stored);
    } else if (old_form && *old_form != input) {
      // As earlier builds hashed it: whole, in Windows-1252.
      check.matches = kvdb::BcryptMatches(*old_form, stored);
      check.outdated = check.matches;
    }
    return check;
  }
  // An old plain-text row, as older builds compared it.
  check.matches = old_form && kvdb::ConstantTimeEqual(UpperWindows1252(*old_form), UpperWindows1252(stored));
  check.outdated = check.matches;
  return check;
}

bool PasswordMatches(std::string_view typed, std::string_view stored) { return CheckPassword(typed, stored).matches; }

}  // namespace korvalo

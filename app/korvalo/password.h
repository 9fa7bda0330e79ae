// The program users' passwords: stored as bcrypt hashes ("$2b$", 60
// characters, made by the engine's helper in engine/core/password_hash.h,
// which the database server shares) of the UTF-8 of what was typed, and
// compared exactly.
//
// bcrypt reads at most 72 bytes, and a 72-byte input carries no terminator,
// so every longer text would share its hash with its first 72 bytes. A
// password of 72 UTF-8 bytes or more is therefore hashed through its SHA-256
// digest (in base64, 44 characters): every byte of it counts, and nothing is
// refused.
//
// Earlier builds hashed the Windows-1252 form of the text (characters outside
// it became "?") and handed bcrypt the whole text; a hash of theirs still
// matches a password that Windows-1252 can write, and the login then replaces
// it by the hash this build makes. Any stored value that begins like a bcrypt
// hash ("$2" + one character + "$") is a hash, whole or not; only any other
// value is an old plain-text password, compared by the old rule (without
// regard to case) and replaced by its hash at the login.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace korvalo {

// A fresh bcrypt hash of the UTF-8 text `password` with a random salt. Raises
// std::runtime_error when the system cannot make one.
std::string HashPassword(std::string_view password);
// True when `stored` is a hash of the form this build writes.
bool IsPasswordHash(std::string_view stored);
// True when `stored` is to be read as a bcrypt hash (well formed or not),
// false for an old plain-text password.
bool IsHashLike(std::string_view stored);

struct PasswordCheck {
  bool matches = false;
  // The stored value is not what this build would write for the password
  // (plain text, an older hash form or an older build's text conversion).
  bool outdated = false;
};
// Whether the UTF-8 text `typed` is the password `stored` stands for. Against
// a hash it costs one or two bcrypt runs, by the typed text alone.
PasswordCheck CheckPassword(std::string_view typed, std::string_view stored);
bool PasswordMatches(std::string_view typed, std::string_view stored);
// A hash of no one's password, of the cost this build writes: checking a
// password against it costs what a check against a user's hash costs.
const std::string& DummyPasswordHash();
// How many bcrypt checks CheckPassword has run in this process: what a login
// costs, for its tests.
size_t PasswordHashChecks();

}  // namespace korvalo

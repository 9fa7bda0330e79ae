// Password hashes: bcrypt ("$2b$", 60 characters) through libxcrypt, for the
// program's users and the database server's users alike.
//
// bcrypt reads at most 72 bytes, and a 72-byte input carries no terminator,
// so every longer text would share its hash with its first 72 bytes. An input
// of 72 bytes or more (or holding a zero byte, where bcrypt would stop) is
// therefore hashed through its SHA-256 digest (in
// base64, 44 characters): every byte counts and nothing is refused.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvdb {

// The bcrypt cost every stored password is hashed with: 2^10 rounds, a tenth
// of a second or less per check.
constexpr unsigned kPasswordHashCost = 10;
// The lowest cost bcrypt accepts; only tests that hash many passwords use it.
constexpr unsigned kLowestPasswordHashCost = 4;

// A fresh bcrypt hash of `password` (its bytes as they stand) with a random
// salt. Raises std::runtime_error when the system cannot make one.
std::string HashPassword(std::string_view password, unsigned cost = kPasswordHashCost);
// True when `stored` is a hash of the form HashPassword writes.
bool IsPasswordHash(std::string_view stored);
// True when `stored` is to be read as a bcrypt hash (well formed or not):
// "$2" + one character + "$" at its start.
bool IsHashLike(std::string_view stored);
// What bcrypt is handed for `password`.
std::string BcryptInput(std::string_view password);
// True when the bcrypt of `input` (already BcryptInput's form) with the salt of
// `stored` is `stored`. A malformed hash matches nothing.
bool BcryptMatches(const std::string& input, std::string_view stored);
// Equal bytes, in a time that depends on the lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// A hash of no one's password, of the cost HashPassword writes: checking a
// password against it costs what a check against a real hash costs.
const std::string& DummyPasswordHash();
// How many bcrypt checks have run in this process (what a login costs).
size_t PasswordHashChecks();

// SHA-256 (FIPS 180-4) and standard base64 with padding.
std::array<uint8_t, 32> Sha256(const void* data, size_t size);
std::string Base64Encode(const uint8_t* data, size_t size);

}  // namespace kvdb

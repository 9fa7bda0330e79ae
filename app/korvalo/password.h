// The program users' passwords: stored as bcrypt hashes ("$2b$", 60
// characters, through libxcrypt) and compared exactly. A row written by an
// older build holds its password as plain text; it is still accepted, by the
// old rule (without regard to case), and the login then replaces it by the
// hash of what was typed.
#pragma once
#include <string>
#include <string_view>

namespace korvalo {

// A fresh bcrypt hash of `password` with a random salt. Raises
// std::runtime_error when the system cannot make one.
std::string HashPassword(std::string_view password);
// True when `stored` is a hash this program writes (and not plain text).
bool IsPasswordHash(std::string_view stored);
// Whether `typed` is the password `stored` stands for: against a hash,
// exactly; against an old plain-text value, without regard to case.
bool PasswordMatches(std::string_view typed, std::string_view stored);

}  // namespace korvalo

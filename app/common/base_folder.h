// The base folder at start: made when missing, and given what ships beside
// the program (the language table, the help pages) that it lacks. A file
// that is there is never overwritten: the user's table keeps its
// translations and the keys the program appended.
#pragma once
#include <string>

namespace korvalo {

// Copies from `shipped_dir` (the folder holding lang/ and help/) into
// `base_dir`, making it when missing. The language table is copied only when
// none of its files is in the base folder, so that a table is never made of
// two different copies. The folders and copies made follow the engine's rule
// for who may reach them (this user alone, unless the folder above is shared
// with a group). Raises std::filesystem errors.
void InstallShippedFiles(const std::string& shipped_dir, const std::string& base_dir);

// The value of `key` in `section` of an ini file, compared without regard to
// case; `fallback` when the file, the section or the key is missing.
std::string ReadIniValue(const std::string& file, const std::string& section, const std::string& key,
                         const std::string& fallback);

}  // namespace korvalo

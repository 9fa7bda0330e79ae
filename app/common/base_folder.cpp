/*
 * Fills a user's folder with the files shipped beside the program and reads single values from ini
 * files. InstallShippedFiles makes the folder, then takes the language files, the page template
 * and the help pages in turn and hands what is lacking to CopyNew. The first error leaves as an
 * exception and ends the run of copies. ReadIniValue shares only the text helpers Trim and
 * SameText with the rest.
 */
#include "app/common/base_folder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "engine/core/os_services.h"

namespace korvalo {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLangFiles[] = {"lang.dat", "lang.idx", "lang.blb"};

std::string Trim(std::string s) {
  const auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t start = 0;
  while (start < s.size() && blank(s[start])) ++start;
  return s.substr(start);
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void MakeFolder(const fs::path& folder) {
  if (!kvdb::ForceDirectories(folder.string()))
    throw fs::filesystem_error("cannot create the folder", folder, std::error_code(errno, std::generic_category()));
}

// Copies a file to a name that must be free, made with the rule's mode from
// the start: the copy is never readable by others, not even for a moment,
// and never written through a link standing at the name.
void CopyNew(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read", from, std::make_error_code(std::errc::io_error));
  const kvdb::OSFileHandle fd = kvdb::CreateNewOSFile(to.string());
  if (fd < 0) throw fs::filesystem_error("cannot create", to, std::error_code(errno, std::generic_category()));
  bool ok = true;
  char buffer[1 << 16];
  // The last read usually comes up short and sets eof and fail together, so its bytes are written
  // before the stream is tested again.
  while (ok && in) {
    in.read(buffer, sizeof buffer);
    const auto got = int32_t(in.gcount());
    if (got > 0) ok = kvdb::WriteOSFile(fd, buffer, got) == got;
  }
  // A read error also ends the loop with `ok` still true; only a stop at the end of the file
  // counts as a whole copy.
  ok = ok && in.eof() && kvdb::FlushOSFile(fd);
  // Taken before the close and the unlink, which may change errno; zero becomes EIO below.
  const int error = errno;
  kvdb::CloseOSFile(fd);
  if (!ok) {
    ::unlink(to.c_str());
    throw fs::filesystem_error("cannot copy", from, to, std::error_code(error ? error : EIO, std::generic_category()));
  }
}

}  // namespace

void InstallShippedFiles(const std::string& shipped_dir, const std::string& base_dir) {
  const fs::path base(base_dir);
  const fs::path shipped(shipped_dir);
  MakeFolder(base);

  bool table_there = false;
  // symlink_status looks at the name itself, so a link that leads nowhere counts as there too:
  // CopyNew needs a free name.
  for (const char* name : kLangFiles) table_there = table_there || fs::exists(fs::symlink_status(base / name));
  if (!table_there) {
    for (const char* name : kLangFiles)
      if (fs::exists(shipped / "lang" / name)) CopyNew(shipped / "lang" / name, base / name);
  }

  // The HTML export's page template: the user's own edits are kept. It is
  // copied like every other shipped file, readable by its owner only.
  if (fs::exists(shipped / "itemtemplate.htm") && !fs::exists(fs::symlink_status(base / "itemtemplate.htm")))
    CopyNew(shipped / "itemtemplate.htm", base / "itemtemplate.htm");

  if (fs::is_directory(shipped / "help")) {
    MakeFolder(base / "help");
    for (const fs::directory_entry& page : fs::directory_iterator(shipped / "help"))
      if (page.is_regular_file() && !fs::exists(fs::symlink_status(base / "help" / page.path().filename())))
        CopyNew(page.path(), base / "help" / page.path().filename());
  }
}

std::string ReadIniValue(const std::string& file, const std::string& section, const std::string& key,
                         const std::string& fallback) {
  // A file that cannot be opened makes the first getline fail, which leads straight to the
  // fallback.
  std::ifstream in(file);
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // "[ General ]" gives " General " and then "General", which matches the section "GENERAL".
      in_section = SameText(Trim(line.substr(1, line.size() - 2)), section);
      continue;
    }
    const size_t eq = line.find('=');
    // Only the first "=" splits the line, so "a = b=c" has the value "b=c". The first matching
    // line answers even when its value is empty; the fallback is not used then.
    if (in_section && eq != std::string::npos && SameText(Trim(line.substr(0, eq)), key))
      return Trim(line.substr(eq + 1));
  }
  return fallback;
}

}  // namespace korvalo

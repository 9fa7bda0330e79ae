// Confinement of client-named files to a database's folder (see server_paths.h).
#include "engine/server/server_paths.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "engine/core/error_codes.h"

namespace kvdb {

namespace {

// Fails when any part of the path does not exist, and then leaves `out` untouched.
bool RealPath(const std::string& path, std::string& out) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return false;
  out = buffer;
  return true;
}

// Compares text only, so both paths must already be resolved. The added slash keeps "/data/db2"
// from counting as inside "/data/db"; the root already ends in one.
bool Inside(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  const std::string prefix = folder == "/" ? folder : folder + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string ConfineToFolder(const std::string& folder, const std::string& given, const ErrorArgs& refusal) {
  // Leaves by exception, which the code below relies on: text[0] and parts.back() need the earlier
  // checks to have stopped empty input.
  auto refuse = [&]() { RaiseError(KVDB_REMOTENOTAUTH, refusal); };
  std::string text = given;
  for (char& c : text)
    if (c == '\\') c = '/';
  // An embedded NUL would end the C string early, so the system would see a shorter name than the
  // one checked here.
  if (text.empty() || text.find('\0') != std::string::npos) refuse();
  const bool absolute = text[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    const std::string part = text.substr(start, slash - start);
    if (part == "..") refuse();
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  if (parts.empty()) refuse();
  std::string real_folder;
  if (folder.empty() || !RealPath(folder, real_folder)) refuse();

  std::string parent = absolute ? std::string() : real_folder;
  // The last part stays out, since a new file cannot be resolved yet: "sub\x.bak" in "/srv/db"
  // gives the parent "/srv/db/sub".
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent += "/" + parts[i];
  if (parent.empty()) parent = "/";
  std::string real_parent;
  if (!RealPath(parent, real_parent) || !Inside(real_parent, real_folder)) refuse();
  const std::string full = (real_parent == "/" ? std::string() : real_parent) + "/" + parts.back();
  struct stat st {};
  // lstat looks at the link itself, not its target; a missing file passes.
  if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) refuse();
  return full;
}

}  // namespace kvdb

// The settings file: read once, kept in memory, written whole at each change.
#include "app/korvalo/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace korvalo {

namespace {

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// The carriage return counts as blank because Reload opens the file in binary mode, where lines
// that end in CR LF keep the CR.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Reads errno for its message, so a caller that cleans up first must save errno and put it back
// before the call.
[[noreturn]] void Fail(const std::string& what, const std::string& file) {
  throw std::runtime_error("Cannot write " + file + ": " + what + ": " + std::strerror(errno));
}

}  // namespace

TIniFile::TIniFile(std::string file_name) : file_name_(std::move(file_name)) { Reload(); }

// Replaces everything in memory with what the file holds. A file that is missing or cannot be
// opened yields no lines, which leaves the settings empty, and each read then returns its
// fallback.
void TIniFile::Reload() {
  sections_.clear();
  preamble_.clear();
  std::ifstream in(file_name_, std::ios::binary);
  std::string line;
  Section* current = nullptr;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    // Blank lines are not kept; Save puts one between sections itself.
    if (t.empty()) continue;
    if (t.front() == '[' && t.back() == ']') {
      const std::string name = Trim(std::string_view(t).substr(1, t.size() - 2));
      // A section header that occurs again continues the earlier section, so a name occurs only
      // once in memory.
      current = FindSection(name);
      if (!current) {
        sections_.push_back({name, {}});
        // Adding a section can move the whole vector, so the pointer is taken after the push_back
        // and never kept from before it.
        current = &sections_.back();
      }
      continue;
    }
    // The first "=" divides the line: "Path=a=b" gives the key Path and the value "a=b".
    const size_t eq = t.find('=');
    std::string key = eq == std::string::npos ? std::string() : Trim(std::string_view(t).substr(0, eq));
    if (!current || key.empty() || t.front() == ';') {
      // No key=value line (a comment, a line without "=" or with nothing
      // before it): kept as it stands, so that no write can turn it into a
      // key or a section header.
      (current ? current->entries : preamble_).push_back({std::string(), line});
      continue;
    }
    current->entries.push_back({std::move(key), Trim(std::string_view(t).substr(eq + 1))});
  }
}

TIniFile::Section* TIniFile::FindSection(std::string_view name) {
  for (Section& s : sections_)
    if (SameText(s.name, name)) return &s;
  return nullptr;
}

const TIniFile::Section* TIniFile::FindSection(std::string_view name) const {
  for (const Section& s : sections_)
    if (SameText(s.name, name)) return &s;
  return nullptr;
}

// Entries without a key are kept comment lines and are passed over. When a key occurs twice in a
// section the first one counts, and it is also the one that WriteString changes.
std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view fallback) const {
  if (const Section* s = FindSection(section))
    for (const Entry& e : s->entries)
      if (!e.key.empty() && SameText(e.key, key)) return e.value;
  return std::string(fallback);
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  if (const Section* s = FindSection(section))
    for (const Entry& e : s->entries)
      if (!e.key.empty() && SameText(e.key, key)) return true;
  return false;
}

bool TIniFile::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // The change is made on a copy that replaces sections_ only after Save returns. If Save throws,
  // memory still agrees with the file. DeleteKey and EraseSection do the same.
  std::vector<Section> next = sections_;
  Section* s = nullptr;
  for (Section& candidate : next)
    if (SameText(candidate.name, section)) s = &candidate;
  if (!s) {
    next.push_back({std::string(section), {}});
    s = &next.back();
  }
  // A value on one line: a line break would make a second key.
  std::string clean(value);
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  std::replace(clean.begin(), clean.end(), '\r', ' ');
  bool found = false;
  for (Entry& e : s->entries) {
    if (e.key.empty() || !SameText(e.key, key)) continue;
    if (e.value == clean) return;  // nothing changes: the file stays as it is
    e.value = clean;
    found = true;
    break;
  }
  if (!found) s->entries.push_back({std::string(key), clean});
  Save(next);
  sections_ = std::move(next);
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
  std::vector<Section> next = sections_;
  for (Section& s : next) {
    if (!SameText(s.name, section)) continue;
    auto it = std::find_if(s.entries.begin(), s.entries.end(),
                           [&](const Entry& e) { return !e.key.empty() && SameText(e.key, key); });
    // A missing key leaves the file unwritten, as a missing section does.
    if (it == s.entries.end()) return;
    s.entries.erase(it);
    Save(next);
    sections_ = std::move(next);
    return;
  }
}

void TIniFile::EraseSection(std::string_view section) {
  std::vector<Section> next = sections_;
  auto it = std::find_if(next.begin(), next.end(), [&](const Section& s) { return SameText(s.name, section); });
  if (it == next.end()) return;
  // The lines kept inside the section, comments included, go with it.
  next.erase(it);
  Save(next);
  sections_ = std::move(next);
}

// Writes the sections it is given, not sections_, which still holds the old state at this point;
// only the preamble comes from the member. Any failure up to the rename throws, with the old file
// still in place.
void TIniFile::Save(const std::vector<Section>& sections) const {
  std::string text;
  for (const Entry& e : preamble_) text += e.value + "\n";
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) text += "\n";
    text += "[" + sections[i].name + "]\n";
    // An entry without a key holds its whole original line in the value, so it goes back without
    // "=".
    for (const Entry& e : sections[i].entries) text += e.key.empty() ? e.value + "\n" : e.key + "=" + e.value + "\n";
  }
  // The temporary file beside the file, so that the rename stays on one
  // file system and replaces the file in one step.
  std::string temp = file_name_ + ".XXXXXX";
  // Fills in the X characters in place, so temp now holds the real name that the later unlink and
  // rename need.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);  // made with mode 0600
  if (fd < 0) Fail("cannot create a temporary file", file_name_);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal interrupted the call before anything was written, so the same part is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too; otherwise the loop could go on for ever without progress.
    if (n <= 0) {
      // close and unlink may change errno, so the cause of the failure is saved for the message.
      const int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = e;
      Fail("write failed", file_name_);
    }
    // A write may take only part of the text; the next round goes on from there.
    done += size_t(n);
  }
  // The contents must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = e;
    Fail("flush failed", file_name_);
  }
  ::close(fd);
  if (::rename(temp.c_str(), file_name_.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    errno = e;
    Fail("rename failed", file_name_);
  }
  // The rename itself reaches the disk with the folder.
  const size_t slash = file_name_.find_last_of('/');
  // "settings.ini" gives ".", "/settings.ini" gives "/", and "/a/b/settings.ini" gives "/a/b".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file_name_.substr(0, slash);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is no error here: the new file is already in place, and only
  // the flush of its name is left out.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace korvalo

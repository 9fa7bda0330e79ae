// TIniFile: the program's settings file. Sections and keys compare without
// regard to case; every write reaches the file at once and atomically (a
// temporary file in the same folder, flushed, then renamed over the file),
// so a crash never leaves half a file. The file is created readable and
// writable by its owner only, since it holds the FTP password. A write that
// would change nothing leaves the file untouched.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace korvalo {

class TIniFile {
 public:
  // Reads the file; a missing file reads as empty.
  explicit TIniFile(std::string file_name);

  const std::string& FileName() const { return file_name_; }
  std::string ReadString(std::string_view section, std::string_view key, std::string_view fallback) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  bool SectionExists(std::string_view section) const;
  // Raises std::runtime_error with the system's reason when the file cannot
  // be written; the settings in memory then stay as they were.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);
  // Reads the file again.
  void Reload();

 private:
  struct Entry {
    std::string key;    // empty for a line that is no key=value line
    std::string value;  // such a line whole, as the file has it
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  Section* FindSection(std::string_view name);
  const Section* FindSection(std::string_view name) const;
  void Save(const std::vector<Section>& sections) const;

  std::string file_name_;
  std::vector<Entry> preamble_;  // the lines before the first section
  std::vector<Section> sections_;
};

}  // namespace korvalo

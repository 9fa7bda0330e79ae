// The shipped language table: its captions file, read strictly, and the table
// "lang" written from it through the engine.
//
// The captions file is UTF-8 text. Lines that begin with "#" and empty lines
// are skipped. The first other line is the header "Key", "English", "Danish",
// "Norwegian", "Swedish", "German", "French", "Spanish", tab-separated; each
// later line is one caption key (without its leading ".") and its texts in
// those languages. The table stores text in Windows-1252, so every text must
// be writable in it.
#pragma once
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo {

// The text columns of the table after iLang, in order; the captions file's
// header names the same columns, with "Key" in place of "OrgString".
inline constexpr std::array<const char*, 7> kLanguageColumns = {"English", "Danish", "Norwegian", "Swedish",
                                                                "German",  "French", "Spanish"};
inline constexpr size_t kLanguageCount = kLanguageColumns.size();

// Widths of the text columns in bytes. OrgString also takes the keys the
// program appends for captions the table lacks, so it is wider than any
// shipped key.
inline constexpr uint16_t kOrgStringSize = 128;
inline constexpr uint16_t kLanguageTextSize = 255;

struct CaptionRow {
  int line = 0;                                   // line of the captions file, from 1
  std::string key;                                // OrgString
  std::array<std::string, kLanguageCount> texts;  // Windows-1252 bytes
};

// A captions file that breaks a rule; the message starts with "line N: ".
class CaptionFileError : public std::runtime_error {
 public:
  CaptionFileError(int line, const std::string& message);
  int line() const { return line_; }

 private:
  int line_;
};

// The rows of a captions file, in the file's order. Refuses, naming the line:
// a missing or wrong header, a row without exactly eight fields, an empty or
// malformed key, a key that an earlier row has in any case, an empty English
// text, a text with blanks at either end or control characters, text that is
// not UTF-8 or not writable in Windows-1252, and a text longer than its column.
std::vector<CaptionRow> ParseCaptionFile(std::string_view contents);

// Creates the table "lang" in `folder` (replacing lang.dat and lang.idx when
// there) with the rows in order. The files appear only once they are whole.
void WriteLangTable(const std::string& folder, const std::vector<CaptionRow>& rows);

// UTF-8 to Windows-1252; false when the text is not UTF-8 or holds a
// character that Windows-1252 cannot write.
bool Utf8ToWindows1252(std::string_view utf8, std::string& out);

}  // namespace korvalo

// Reads the captions file and writes the language table "lang" from it.
#include "tools/lang_table.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/locales.h"
#include "engine/core/os_services.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_structure.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace korvalo {
namespace {

// Turns the text of a captions file into checked rows and stores them as an engine table.
// ParseCaptionFile splits and checks one line at a time and throws at the first broken rule, so
// the rows it returns already hold Windows-1252 text that fits the columns. LangStructure lays out
// the table, and WriteTableIn fills it by the same field numbers: the two must change together.
// WriteLangTable wraps that in a work folder and moves the finished files into place.
std::string LineMessage(int line, const std::string& message) {
  return "line " + std::to_string(line) + ": " + message;
}

// Keeps empty fields, so that an untranslated text still counts as a column: "a", two tabs and "b"
// give "a", "" and "b". An empty line gives one empty field, and a tab at the end adds an empty
// last one.
std::vector<std::string> SplitTabs(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

// Compares ASCII ranges directly, so the answer does not depend on the locale and bytes of
// non-ASCII letters are refused.
bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Changes ASCII letters only, which is enough for keys, as IsKeyChar has admitted nothing else by
// the time this is called.
std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return upper;
}

// The Windows-1252 byte of each code point the code page can write.
const std::map<char32_t, uint8_t>& Windows1252Bytes() {
  // Built on the first call and kept for the later ones, since each text of each row is looked up
  // here.
  static const std::map<char32_t, uint8_t> bytes = [] {
    std::map<char32_t, uint8_t> m;
    for (int b = 0; b < 256; ++b) m.emplace(char32_t(kvdb::Windows1252ToUnicode(uint8_t(b))), uint8_t(b));
    return m;
  }();
  return bytes;
}

}  // namespace

CaptionFileError::CaptionFileError(int line, const std::string& message)
    : std::runtime_error(LineMessage(line, message)), line_(line) {}

// Decodes one code point at a time and looks up its byte. For "é" the bytes C3 A9 give 3, then (3
// << 6) | 0x29 = 0xE9, which is written as the single byte E9. On failure out keeps what was
// converted before the bad character, so callers must go by the result.
bool Utf8ToWindows1252(std::string_view utf8, std::string& out) {
  out.clear();
  const auto& bytes = Windows1252Bytes();
  size_t i = 0;
  while (i < utf8.size()) {
    const uint8_t lead = uint8_t(utf8[i]);
    char32_t cp;
    size_t extra;
    if (lead < 0x80) {
      cp = lead;
      extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // The range starts at C2 because C0 and C1 could only begin overlong forms of ASCII
      // characters.
      cp = lead & 0x1F;
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0F;
      extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07;
      extra = 3;
    } else {
      // A continuation byte with no lead before it, C0, C1, or F5 and above.
      return false;
    }
    // Guards the reads of utf8[i + k] below against a sequence cut off at the end. The subtraction
    // cannot wrap, as i is less than the size here.
    if (utf8.size() - i - 1 < extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t c = uint8_t(utf8[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    // C1 controls stand for Windows-1252's unused codes, not for text.
    if (cp >= 0x80 && cp <= 0x9F) return false;
    // A valid character outside the code page, such as a Greek capital delta, has no entry and
    // fails the whole text; nothing is replaced by a question mark.
    const auto found = bytes.find(cp);
    if (found == bytes.end()) return false;
    out.push_back(char(found->second));
    i += extra + 1;
  }
  return true;
}

std::vector<CaptionRow> ParseCaptionFile(std::string_view contents) {
  std::vector<CaptionRow> rows;
  std::map<std::string, int> seen;  // upper-cased key -> line
  bool header_read = false;
  int line_no = 0;
  size_t pos = 0;
  while (pos < contents.size()) {
    size_t end = contents.find('\n', pos);
    // The last line may lack its line feed; pos then passes the end and the loop stops.
    if (end == std::string_view::npos) end = contents.size();
    std::string_view line = contents.substr(pos, end - pos);
    pos = end + 1;
    // Counts comments and empty lines too, so that messages give the line number an editor shows.
    ++line_no;
    // Accepts CRLF files. This comes before the empty test, so that a line holding only a carriage
    // return is skipped as well.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    const std::vector<std::string> fields = SplitTabs(line);
    // Checked before anything else, because the code below indexes fields up to kLanguageCount
    // without testing.
    if (fields.size() != kLanguageCount + 1)
      throw CaptionFileError(line_no, "expected " + std::to_string(kLanguageCount + 1) +
                                          " tab-separated fields, found " + std::to_string(fields.size()));
    if (!header_read) {
      bool header_ok = fields[0] == "Key";
      for (size_t i = 0; i < kLanguageCount; ++i) header_ok = header_ok && fields[i + 1] == kLanguageColumns[i];
      if (!header_ok)
        throw CaptionFileError(line_no,
                               "the header must be Key, English, Danish, Norwegian, Swedish, German, French, Spanish");
      header_read = true;
      continue;
    }

    CaptionRow row;
    row.line = line_no;
    row.key = fields[0];
    // Needs a test of its own: all_of is true for an empty key.
    if (row.key.empty()) throw CaptionFileError(line_no, "the key is empty");
    if (!std::all_of(row.key.begin(), row.key.end(), IsKeyChar))
      throw CaptionFileError(
          line_no, "the key \"" + row.key + "\" may hold only letters, digits and \"_\" (write it without its \".\")");
    if (row.key.size() > kOrgStringSize)
      throw CaptionFileError(line_no, "the key is longer than " + std::to_string(kOrgStringSize) + " characters");
    // emplace leaves an existing entry alone, so earlier gives the line where the key first stood.
    // "Save" and "SAVE" both become "SAVE" and clash.
    const auto [earlier, inserted] = seen.emplace(UpperAscii(row.key), line_no);
    if (!inserted)
      throw CaptionFileError(line_no, "the key \"" + row.key + "\" is already on line " +
                                          std::to_string(earlier->second) + " (keys ignore case)");

    for (size_t i = 0; i < kLanguageCount; ++i) {
      const std::string& text = fields[i + 1];
      const std::string language = kLanguageColumns[i];
      // English alone is required; an empty text in another language is accepted and stored as
      // empty.
      if (i == 0 && text.empty()) throw CaptionFileError(line_no, "the English text is empty");
      if (!text.empty() && (text.front() == ' ' || text.back() == ' '))
        throw CaptionFileError(line_no, "the " + language + " text begins or ends with a blank");
      // The cast matters where char is signed: the bytes of a non-ASCII character would otherwise
      // be negative and pass for control characters.
      if (std::any_of(text.begin(), text.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7F; }))
        throw CaptionFileError(line_no, "the " + language + " text holds a control character");
      if (!Utf8ToWindows1252(text, row.texts[i]))
        throw CaptionFileError(line_no, "the " + language + " text is not UTF-8 that Windows-1252 can write");
      // Measured after the conversion, as the column width counts Windows-1252 bytes: 200 times
      // "é" is 400 bytes of UTF-8 but only 200 here, and fits.
      if (row.texts[i].size() > kLanguageTextSize)
        throw CaptionFileError(
            line_no, "the " + language + " text is longer than " + std::to_string(kLanguageTextSize) + " characters");
    }
    rows.push_back(std::move(row));
  }
  // line_no is the last line read, or 0 for an empty file.
  if (!header_read) throw CaptionFileError(line_no, "the header line is missing");
  return rows;
}

namespace {

// Leaves the physical size and the offset to LangStructure, which sets them once the field list is
// complete.
kvdb::FieldDescriptor TextField(int16_t number, const char* name, uint16_t size) {
  kvdb::FieldDescriptor f;
  f.number = number;
  f.name = name;
  f.data_type = kvdb::dtString;
  f.size = size;
  return f;
}

// Field 1 is iLang, 2 is OrgString and the languages follow from 3 in the order of
// kLanguageColumns, which makes Spanish (i = 6) field 9.
kvdb::TableStructure LangStructure() {
  kvdb::TableStructure s;
  kvdb::FieldDescriptor id;
  id.number = 1;
  id.name = "iLang";
  id.data_type = kvdb::dtInteger;
  id.sub_type = kvdb::dstAutoInc;
  s.fields.push_back(id);
  s.fields.push_back(TextField(2, "OrgString", kOrgStringSize));
  for (size_t i = 0; i < kLanguageCount; ++i)
    s.fields.push_back(TextField(int16_t(3 + i), kLanguageColumns[i], kLanguageTextSize));
  // Fields lie one after another behind the record header, with one extra byte after each: a
  // 4-byte field at offset 100 would put the next at 105.
  uint32_t offset = kvdb::kRecordHeaderSize;
  for (kvdb::FieldDescriptor& f : s.fields) {
    f.physical_size = uint16_t(kvdb::FieldPhysicalSize(f.data_type, f.sub_type, f.size));
    f.offset = uint16_t(offset);
    offset += f.physical_size + 1u;
  }
  // The primary index is on iLang: the row's own counter, so that an append
  // that sets only OrgString always finds a key of its own.
  s.primary_index.unique = 1;
  s.primary_index.field_count = 1;
  // This is the field number, counted from 1, while s.fields[0] on the next line is the position
  // of the same field in the vector.
  s.primary_index.fields[0] = 1;
  s.primary_index.key_size = uint16_t(kvdb::IndexFieldBytes(s.fields[0]));
  return s;
}

void SetText(kvdb::TDataCursor& cursor, uint8_t* record, int32_t field, const std::string& text) {
  const kvdb::FieldDescriptor& f = cursor.GetFieldDescriptor(field);
  // The zero-filled buffer has the field's full physical size, because SetFieldValue gets a
  // pointer and no length. Shorter text is followed by zeros, and min keeps the copy inside the
  // buffer.
  std::vector<uint8_t> value(size_t(f.physical_size), 0);
  std::memcpy(value.data(), text.data(), std::min(text.size(), value.size()));
  cursor.SetFieldValue(field, record, false, false, value.data());
}

// The session and its cursors are local, so they are destroyed before WriteLangTable sets the
// modes and moves the files.
void WriteTableIn(const std::string& folder_path, const std::vector<CaptionRow>& rows) {
  kvdb::TDataSession session(kvdb::GetEngine());
  kvdb::TDataDirectory* folder = session.OpenDirectory("lang", folder_path);
  {
    // In a scope of its own, so that this exclusive cursor is gone before the next one opens the
    // same table exclusively.
    kvdb::TDataCursor creator(folder);
    creator.SetTableName("lang");
    creator.SetExclusive(true);
    creator.CreateTable(LangStructure(), true);
  }
  kvdb::TDataCursor cursor(folder);
  cursor.SetTableName("lang");
  cursor.SetExclusive(true);
  cursor.OpenCursor();
  std::vector<uint8_t> record = cursor.CreateRecordBuffer();
  for (const CaptionRow& row : rows) {
    // One buffer serves all rows, so it is initialised again for each. iLang is not set, as it is
    // an auto-increment field.
    cursor.InitRecord(record.data());
    SetText(cursor, record.data(), 2, row.key);
    for (size_t i = 0; i < kLanguageCount; ++i) SetText(cursor, record.data(), int32_t(3 + i), row.texts[i]);
    cursor.AppendRecord(record.data());
  }
  cursor.CloseCursor(false);
}

}  // namespace

void WriteLangTable(const std::string& folder, const std::vector<CaptionRow>& rows) {
  namespace fs = std::filesystem;
  // Built in a private folder beside the target and moved in when whole, so
  // that a failed run never leaves a lang.dat that looks up to date.
  std::string pattern = (fs::path(folder) / ".lang-XXXXXX").string();
  // mkdtemp replaces the X's in pattern in place, so the path can be taken from it only
  // afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a work folder in " + folder);
  const fs::path work(pattern);
  try {
    WriteTableIn(work.string(), rows);
    // Made in the private work folder, the files take the rule of the
    // folder they end in (this user's alone unless it is a group's).
    for (const char* name : {"lang.idx", "lang.dat"}) {
      if (!kvdb::ApplyNewFileMode((work / name).string(), folder))
        throw std::runtime_error("cannot set the mode of " + (work / name).string());
    }
    // A rename works only within one file system, which the work folder inside the target ensures,
    // and it replaces an older file of that name. lang.dat goes last, so that the new one appears
    // only when its index is there.
    fs::rename(work / "lang.idx", fs::path(folder) / "lang.idx");
    fs::rename(work / "lang.dat", fs::path(folder) / "lang.dat");
  } catch (...) {
    // The error_code form does not throw, so a failed clean-up cannot hide the exception that is
    // passed on.
    std::error_code ignored;
    fs::remove_all(work, ignored);
    throw;
  }
  std::error_code ignored;
  // Both files have been moved by now, so trouble in removing the work folder does not make the
  // run fail.
  fs::remove_all(work, ignored);
}

}  // namespace korvalo

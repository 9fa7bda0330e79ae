// Caption translation: the caption dictionary, loaded once per run from the
// language table "lang" in the program folder, and TranslateText.
//
// A caption key is a text that begins with "."; the rest names a row of the
// table. The dictionary maps names, compared without regard to case, to the
// text of the chosen language column; the first entry made for a name is the
// one that answers. Every lookup of a key adds the entry "KEY = key", so a key
// the table lacks shows as "(.key)" the first time in a run and as "key"
// later; a row whose language column is empty made the first entry, so its
// key shows in parentheses every time. Keys the table lacks are appended to
// it (OrgString only) for the translation editor to offer.
#pragma once
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kvdb {
class TKVDBTable;
}

namespace korvalo {

class CaptionDictionary {
 public:
  // The value for `name`, or null.
  const std::string* Find(std::string_view name) const;
  // Adds the entry unless one for the same name exists: the first entry
  // answers, as in a list searched from its top.
  void Add(std::string_view name, std::string_view value);
  size_t Size() const { return entries_.size(); }
  void Clear() { entries_.clear(); }

 private:
  std::unordered_map<std::string, std::string> entries_;  // by case-folded name
};

// Loads the dictionary from the table "lang" in `folder`, taking the texts of
// the column `language`, and keeps the table open for appending missing
// keys. A table that cannot be opened raises the engine's error and leaves no
// dictionary; a row that cannot be read (no such column) is skipped. A table
// that opens but cannot be read through (a damaged index, a read error)
// gives an empty dictionary and no table to append to, so that every caption
// shows its own text; the reason (engine text) is returned to be shown.
std::optional<std::string> LoadCaptionDictionary(const std::string& folder, const std::string& language);
bool CaptionDictionaryLoaded();
// Closes the table and drops the dictionary (the program's end; tests).
void UnloadCaptionDictionary();
const CaptionDictionary& Captions();
// The language column in use ("English" until a dictionary is loaded).
const std::string& CaptionLanguage();
// The language columns of the table, in its column order (every column but
// iLang and OrgString); the seven shipped ones when no table is open.
std::vector<std::string> LanguageColumns();

// The translation of one text (engine text, Windows-1252). Never raises.
std::string TranslateText(std::string_view text);
QString TranslateText(const QString& text);
// A report memo's text: blanks and control characters around it are dropped
// first, so ".lblTotalCost " is the key ".lblTotalCost".
QString TranslateMemoText(const QString& text);

}  // namespace korvalo

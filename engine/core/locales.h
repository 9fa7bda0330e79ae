// Locales and collation: the fixed table of Windows locale ids the engine knows
// (each mapped to an ICU locale), text comparison and case mapping by locale,
// the 256-entry collation tables, locale format settings and the locale-ordered
// string list.
//
// Locale 0 ("ANSI Standard") is byte order and a fixed Windows-1252 case table.
// Any other id compares Windows-1252 text through an ICU collator of its locale,
// with the strength that gives the Windows flags' meaning: accents never count
// (non-spacing marks ignored), case counts unless the caller ignores it.
// Collators are built once per locale and flag set and shared by all threads.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kvdb {

constexpr uint32_t kAnsiStandardLocale = 0;
// The user's default locale, where the original took it from the platform
// (short-text comparison, wildcard characters, locale name order): English (United States).
constexpr uint32_t kUserDefaultLocale = 0x0409;

// Locale id: low 16 bits the language id (low 10 bits primary language, next 6
// the sub-language), bits 16 and up the sort id.
constexpr uint32_t MakeLocaleId(uint16_t language, uint16_t sort) { return (uint32_t(sort) << 16) | language; }
constexpr uint16_t MakeLanguageId(uint8_t primary, uint8_t sub) { return uint16_t((uint16_t(sub) << 10) | primary); }
constexpr uint16_t PrimaryLanguageId(uint16_t language) { return language & 0x3FF; }
constexpr uint16_t SubLanguageId(uint16_t language) { return language >> 10; }
// True for an id of the locale table (the ids this system reports as installed);
// 0 is not an installed locale (the engine's IsValidLocale adds it).
bool IsValidLocaleId(uint32_t locale);

// ---- comparisons (each -1, 0 or 1) ----

// Unsigned bytes over count; signs exchanged when descending; an absent first
// buffer compares as 1.
int CompareBytes(const void* a, const void* b, uint16_t count, bool descending = false);
// One character each; with a locale accents are ignored and case kept.
int CompareLocaleChars(uint32_t locale, uint8_t a, uint8_t b);
// Zero-terminated texts. `limit` 0 compares whole texts; otherwise at most
// `limit` characters of each, never reading past a terminator or the limit, so
// key slots without a terminator are safe.
int CompareLocaleText(uint32_t locale, const char* a, const char* b, bool ignore_case, uint32_t limit = 0);
// Counted texts (embedded zero bytes end the text as for the zero-terminated form).
int CompareLocaleText(uint32_t locale, std::string_view a, std::string_view b, bool ignore_case);
// UTF-16 texts (wide-string fields and values). Locale 0 compares code units
// (case folded unit by unit when ignoring case); any other locale compares
// through the same collator as its Windows-1252 texts, every character
// counting. The views end where they end: no terminator is looked for.
int CompareLocaleWideText(uint32_t locale, std::u16string_view a, std::u16string_view b, bool ignore_case);
// Case-insensitive comparison with the user's default locale.
int CompareShortText(std::string_view a, std::string_view b);
// Exact byte equality: passwords must never be matched blind to accents or case.
bool SamePasswordText(std::string_view a, std::string_view b);

// ---- case mapping (Windows-1252, one byte to one byte) ----

// In place, up to the terminator.
void UpperCaseLocale(uint32_t locale, char* text);
void LowerCaseLocale(uint32_t locale, char* text);
// In place over a counted text.
void UpperCaseLocale(uint32_t locale, std::string& text);
void LowerCaseLocale(uint32_t locale, std::string& text);
std::string UpperCaseText(uint32_t locale, std::string_view text);
std::string LowerCaseText(uint32_t locale, std::string_view text);
// The byte-to-byte tables behind the routines above (256 entries each; locale 0
// gives the platform's plain Windows-1252 casing).
const uint8_t* UpperCaseTable(uint32_t locale);
const uint8_t* LowerCaseTable(uint32_t locale);

// The Unicode code point of a Windows-1252 byte (undefined codes map to
// themselves, as the system's conversion does).
char16_t Windows1252ToUnicode(uint8_t c);
// The Windows-1252 byte of a code point, "?" for one the code page lacks.
uint8_t UnicodeToWindows1252(char32_t c);

// ---- locale list ----

// One locale a table may use.
class TDataLocale {
 public:
  TDataLocale(uint32_t id, std::string name, std::string abbreviation);
  uint32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& abbreviation() const { return abbreviation_; }
  // Entry k is the character at place k of the locale's order: 0..30 in code
  // order, 31..255 sorted by CompareLocaleChars (ties by code). Built once.
  void BuildCollationTable(uint8_t table[256]);

 private:
  uint32_t id_;
  std::string name_;
  std::string abbreviation_;
  std::once_flag once_;
  uint8_t table_[256] = {};
};

// The process's locale list: entry 0 "ANSI Standard" (id 0, "ANSI"), the rest
// sorted by name. Filled once, read-only afterwards.
const std::vector<std::unique_ptr<TDataLocale>>& LocaleList();
bool IsValidLocale(uint32_t locale);  // 0 or an installed id
bool LocaleNameExists(std::string_view name);
uint32_t FindLocaleId(std::string_view name);  // 0 when none
// The entry's collation table, or the identity table of "ANSI Standard".
void GetCollationTable(uint32_t locale, uint8_t table[256]);
// The ICU locale name behind an id ("" for 0 or an unknown id).
std::string IcuLocaleName(uint32_t locale);
// The ANSI code page the system gives a locale (1252 for 0 or unknown ids).
uint16_t LocaleCodePage(uint32_t locale);

// ---- format settings ----

struct FormatSettings {
  std::string currency_string;
  uint8_t currency_format = 0;
  uint8_t negative_currency_format = 0;
  char thousand_separator = ',';
  char decimal_separator = '.';
  uint8_t currency_decimals = 2;
  char date_separator = '-';
  std::string short_date_format;
  std::string long_date_format;
  char time_separator = ':';
  std::string time_am_string;
  std::string time_pm_string;
  std::string short_time_format;
  std::string long_time_format;
  std::string short_month_names[12];
  std::string long_month_names[12];
  std::string short_day_names[7];  // Sunday first
  std::string long_day_names[7];
};

// The formats of a locale (id 0: fixed values, yyyy-mm-dd and "-").
void GetLocaleSettings(uint32_t locale, FormatSettings& settings);
// The process's current formats; a caller that takes them over temporarily holds
// FormatSettingsLock() from saving the old ones to restoring them.
void SaveFormatSettings(FormatSettings& settings);
void ApplyFormatSettings(const FormatSettings& settings);
std::recursive_mutex& FormatSettingsLock();

// ---- locale string list ----

// A string list whose order and search follow a locale, ignoring case.
class TLocaleStringList {
 public:
  enum class Duplicates { kIgnore, kAccept, kError };

  explicit TLocaleStringList(uint32_t locale = 0) : locale_(locale) {}
  uint32_t GetLocale() const { return locale_; }
  void SetLocale(uint32_t locale);  // re-sorts a sorted list
  bool sorted() const { return sorted_; }
  void SetSorted(bool sorted);
  Duplicates duplicates() const { return duplicates_; }
  void SetDuplicates(Duplicates d) { duplicates_ = d; }

  size_t Count() const { return items_.size(); }
  const std::string& operator[](size_t i) const { return items_[i].text; }
  const std::string& Get(size_t i) const { return items_[i].text; }
  intptr_t Object(size_t i) const { return items_[i].object; }
  void SetObject(size_t i, intptr_t object) { items_[i].object = object; }
  // Index of the new (or, ignoring duplicates, the existing) item; -1 when a
  // duplicate is refused with Duplicates::kError.
  long Add(std::string text, intptr_t object = 0);
  void Insert(size_t index, std::string text, intptr_t object = 0);
  void Delete(size_t index);
  void Clear() { items_.clear(); }
  long IndexOf(std::string_view text) const;

  void Sort();
  // Binary search (sorted lists): the index of an equal item (the first one when
  // duplicates are accepted) or where the text would be inserted.
  bool Find(std::string_view text, size_t& index) const;
  // Like Find; an item ending in "*" matches every text beginning with what precedes it.
  bool FindWildcard(std::string_view text, size_t& index) const;
  // From `index` on, comparing only the first `length` characters (0 = whole texts).
  bool FindPrefix(std::string_view text, size_t& index, uint32_t length) const;

 private:
  struct Item {
    std::string text;
    intptr_t object = 0;
  };
  int CompareItems(std::string_view a, std::string_view b) const;
  uint32_t locale_;
  bool sorted_ = false;
  Duplicates duplicates_ = Duplicates::kIgnore;
  std::vector<Item> items_;
};

// The list's sort comparison: two items by the locale, ignoring case.
int CompareLocaleListItems(uint32_t locale, std::string_view a, std::string_view b);

}  // namespace kvdb

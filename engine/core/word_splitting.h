// Word splitting for text indexes: cuts a text into words with a table's two
// character sets (space characters end a word, include characters make it up,
// every other character is dropped where it stands), counts each word's
// occurrences in a locale-ordered list, and supplies the default full-text
// settings of a new table (22 stop words and the two sets).
//
// The full-text index and the text-search functions run this on every insert,
// change and search of an indexed text, so the splitter classifies characters
// through a 256-entry table built once per set of parameters and gathers
// words in buffers kept from text to text. The full-text index gathers them
// by upper-cased form when the locale allows (TextKeyWordTables): one pass,
// no allocation once the buffers have grown.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/locales.h"
#include "engine/core/text_routines.h"

namespace kvdb {

class TDataEngine;

// A word holds at most this many characters; the full-text key's word area is
// exactly this wide, so no split word can overflow a key.
constexpr size_t kMaxTextWordLength = 61;
// Occurrence counts are 16-bit and stop growing here.
constexpr uint16_t kMaxTextWordCount = 65535;
// The wildcard that may end a search word.
constexpr char kTextWordWildcard = '*';
constexpr size_t kDefaultStopWordCount = 22;

// The 22 default stop words, in their order ("A", "AN", ... "WILL").
const char* const* DefaultStopWords();

// Default space characters: codes 1 to 32 and * + , - . / : ; < = > \ `.
CharSet DefaultSpaceChars();
// Default include characters: A-Z, a-z, 0-9, "_" and codes 128 to 254.
CharSet DefaultIncludeChars();
void GetDefaultSpaceChars(CharSet& set);
void GetDefaultIncludeChars(CharSet& set);
// Adds the 22 stop words to `stop_words` and returns the two default sets.
void GetDefaultTextIndexSettings(TLocaleStringList& stop_words, CharSet& space_chars, CharSet& include_chars);

// The character classes of one split, built once from the two sets.
// An include set with no member would make every text wordless, so that a
// search for anything matched every record: such parameters are taken as
// missing and both default sets stand in for them.
class TextWordClasses {
 public:
  enum : uint8_t { kDrop = 0, kSpace = 1, kInclude = 2 };
  TextWordClasses(const CharSet& include_chars, const CharSet& space_chars, bool wildcards_allowed);
  // Every character dropped, until assigned.
  TextWordClasses() : classes_{} {}
  uint8_t ClassOf(uint8_t c) const { return classes_[c]; }

 private:
  uint8_t classes_[256];
};

// Calls `on_word(std::string_view word)` for every word of `text` in order
// (a zero byte does not end the text). The view is valid only during the call.
template <typename OnWord>
void ForEachTextWord(const TextWordClasses& classes, std::string_view text, OnWord&& on_word) {
  char word[kMaxTextWordLength];
  size_t length = 0;
  for (char ch : text) {
    switch (classes.ClassOf(uint8_t(ch))) {
      case TextWordClasses::kSpace:
        if (length != 0) {
          on_word(std::string_view(word, length));
          length = 0;
        }
        break;
      case TextWordClasses::kInclude:
        if (length < kMaxTextWordLength) word[length++] = ch;
        break;
      default: break;
    }
  }
  if (length != 0) on_word(std::string_view(word, length));
}

// Fills `words` with the words of `text`, each with its occurrence count
// (capped at kMaxTextWordCount) as the item's object. The list is cleared and
// made sorted with duplicates ignored; its locale is the caller's (the
// table's). Words equal to an earlier one ignoring case (by the list's
// locale) count towards the form met first. Each occurrence is offered to the
// engine's token filter with the table and field names; a refused occurrence
// does not count.
void ExtractTextWords(const TDataEngine& engine, std::string_view table_name, std::string_view field_name,
                      bool wildcards_allowed, const CharSet& include_chars, const CharSet& space_chars,
                      TLocaleStringList& words, std::string_view text);
// The counted form: `text_length` bytes must be readable at `text` (a caller
// splitting a column over its declared size passes the field's own buffer).
inline void ExtractTextWords(const TDataEngine& engine, std::string_view table_name, std::string_view field_name,
                             bool wildcards_allowed, const CharSet& include_chars, const CharSet& space_chars,
                             TLocaleStringList& words, size_t text_length, const char* text) {
  ExtractTextWords(engine, table_name, field_name, wildcards_allowed, include_chars, space_chars, words,
                   text_length == 0 || text == nullptr ? std::string_view() : std::string_view(text, text_length));
}

// The classes of a split over the table's two sets, reused from split to split.
void ExtractTextWords(const TDataEngine& engine, std::string_view table_name, std::string_view field_name,
                      const TextWordClasses& classes, TLocaleStringList& words, std::string_view text);

// What the full-text index needs of one table's word parameters, prepared
// once: the character classes of a split with and without wildcards, the
// locale's upper-case table and the stop words by their upper-cased form.
//
// Under locale 0 a word list compares words by their upper-cased bytes, so
// two words are one list item exactly when their upper-cased forms are equal,
// the item's key is that form, and the list's order is the forms' byte order.
// There the index's words can be gathered by upper-cased form directly, in
// one pass and without the list (`Exact`). A collating locale makes words one
// that the case table keeps apart (accents), and a zero byte that may stand
// inside a word ends it for a comparison but not for the key: those tables
// are not exact and the index takes its words from the list.
class TextKeyWordTables {
 public:
  TextKeyWordTables();
  void Build(uint32_t locale, const CharSet& include_chars, const CharSet& space_chars,
             const TLocaleStringList& stop_words);
  uint32_t Locale() const { return locale_; }
  bool Exact() const { return exact_; }
  const TextWordClasses& Classes() const { return classes_; }
  const TextWordClasses& SearchClasses() const { return search_classes_; }
  const uint8_t* Upper() const { return upper_; }
  // Whether an upper-cased word (with its WordHash) is a stop word; exact tables only.
  bool IsStopWord(std::string_view upper_word, uint32_t hash) const;

  static uint32_t WordHash(std::string_view word) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (char c : word) h = (h ^ uint8_t(c)) * 16777619u;
    return h;
  }

 private:
  uint32_t locale_ = 0;
  bool exact_ = false;
  TextWordClasses classes_;
  TextWordClasses search_classes_;
  const uint8_t* upper_ = nullptr;
  std::string stop_bytes_;
  struct StopWord {
    uint32_t offset;
    uint32_t length;
    uint32_t hash;
  };
  std::vector<StopWord> stop_words_;
  std::vector<uint32_t> stop_slots_;  // stop word index + 1; 0 is empty; a power of two
};

// The distinct words of one text by their upper-cased forms, in byte order
// (the index's order of the words under locale 0), from exact tables. The
// buffers are kept from text to text.
class TextKeyWordList {
 public:
  // With `keep_stop_words` false the stop words are left out.
  void Split(const TextKeyWordTables& tables, std::string_view text, bool keep_stop_words);
  // Each word is held zero-filled to kPaddedWordSize bytes: a key takes its
  // word area with one fixed-size copy.
  static constexpr size_t kPaddedWordSize = 64;
  size_t Count() const { return order_.size(); }
  std::string_view operator[](size_t i) const { return View(forms_[order_[i]]); }
  const char* Padded(size_t i) const { return bytes_.data() + forms_[order_[i]].offset; }

 private:
  struct Form {
    uint32_t offset;
    uint32_t length;
    uint32_t hash;
    uint32_t slot;
  };
  std::string_view View(const Form& form) const { return std::string_view(bytes_.data() + form.offset, form.length); }
  void Reset();
  // `word` is zero-filled to kPaddedWordSize bytes.
  void Add(const TextKeyWordTables& tables, const char* word, size_t length, uint32_t hash, bool keep_stop_words);
  void Grow();
  std::string bytes_;
  std::vector<Form> forms_;
  std::vector<uint32_t> order_;
  std::vector<uint32_t> slots_;  // form index + 1; 0 is empty; a power of two
};

// The text to index for a field value: `text` itself when no text filter is
// installed (no copy), else the filtered text held in `scratch` (a failing
// filter leaves the text as it was).
std::string_view FilterTextForIndex(const TDataEngine& engine, std::string_view table_name, std::string_view field_name,
                                    std::string_view text, std::string& scratch);

// The occurrence count an ExtractTextWords list holds for item `index`.
inline uint16_t TextWordCount(const TLocaleStringList& words, size_t index) { return uint16_t(words.Object(index)); }

}  // namespace kvdb

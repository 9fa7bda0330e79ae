// The full-text index state of one cursor and the keys of its words.
//
// A TDataCursor owns one TextIndexState. It holds the table's full-text
// parameters as the cursor loaded or was given them, what is derived from
// them (the word tables, the split words of the last text search), and the
// scratch lists and buffers that one record's upkeep reuses. The cursor's
// full-text operations (cursor_text_index.cpp) keep it; closing and
// restructuring forget the parameters.
//
// Key of one word (kFullTextKeySize bytes): 1, the field number as a
// big-endian word key, the word upper-cased by the table's locale and
// zero-filled to kFullTextWordSize bytes, the record's RecordID in the
// integer key encoding.
//
// Invariants:
//   - `stop_words` is sorted, ignores duplicates and compares in the locale
//     it was last reset in (ResetStopWords).
//   - `params_loaded` says the three parameters hold the table's (or the
//     engine's defaults); `params_changed` says they differ from what the
//     table stores, so that closing writes them.
//   - The word tables and the search cache are derived from the parameters:
//     every change of the parameters voids both (DropDerived). The word
//     tables also belong to the locale they were built in.
//   - `key_sink` is set only while one record's words are collected for a
//     rebuild in key order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/locales.h"
#include "engine/core/text_routines.h"
#include "engine/core/word_splitting.h"

namespace kvdb {

class TTextKeyBatch;

class TextIndexState {
 public:
  // ---- the parameters ----
  TLocaleStringList stop_words;
  CharSet space_chars{};
  CharSet include_chars{};
  bool params_loaded = false;
  bool params_changed = false;

  // Empties the stop-word list and sets it up for `locale`.
  void ResetStopWords(uint32_t locale);
  // The parameters given: loaded, changed, and what was derived dropped.
  void SetParams(uint32_t locale, const TLocaleStringList& words, const CharSet& space, const CharSet& include);
  // The parameters are to be read again from the table on next use.
  void ForgetParams() {
    params_loaded = false;
    params_changed = false;
  }
  void DropDerived() {
    search_cached_ = false;
    word_tables_ready_ = false;
  }
  // Only the word tables (the search cache stays).
  void DropWordTables() { word_tables_ready_ = false; }
  // The word parameters prepared for splitting in `locale`, built on first
  // use after the parameters or the locale changed.
  const TextKeyWordTables& WordTables(uint32_t locale);

  // ---- the words of the last text search ----
  // The cached words when they are those of `search` in field `field_name`,
  // else null.
  const TLocaleStringList* CachedSearch(std::string_view field_name, std::string_view search) const;
  // Void the cache while `search_words` is being refilled; then Keep marks
  // the list as the words of `search` in `field_name`.
  void BeginSearch() { search_cached_ = false; }
  const TLocaleStringList& KeepSearch(std::string_view field_name, std::string_view search);
  TLocaleStringList search_words;

  // ---- scratch of one record's upkeep ----
  TLocaleStringList old_words;
  TLocaleStringList new_words;
  TextKeyWordList old_keys;
  TextKeyWordList new_keys;
  std::string filter_old;
  std::string filter_new;
  std::vector<uint8_t> record_scratch;
  std::vector<uint8_t> blob_scratch;
  // Keys CheckTextWords found in place since the count was last cleared: a
  // verification compares it with the keys the index holds.
  uint64_t keys_checked = 0;
  // While set, words go into this run instead of the tree.
  TTextKeyBatch* key_sink = nullptr;

  // ---- keys ----
  // The whole key of `word` (upper-cased by `locale`'s table).
  static void BuildKey(uint32_t locale, int32_t field_no, std::string_view word, int32_t record_id, uint8_t* key);
  // A key's parts but its word: the not-null byte, the field and the record ID.
  static void StartUpperKey(int32_t field_no, int32_t record_id, uint8_t* key);
  // Puts word i of the list, upper-cased and zero-filled, into the key.
  static void PutUpperKeyWord(const TextKeyWordList& words, size_t i, uint8_t* key);

 private:
  TextKeyWordTables word_tables_;
  bool word_tables_ready_ = false;
  std::string search_key_;  // field name, zero, search text of search_words
  bool search_cached_ = false;
};

}  // namespace kvdb

/*
 * Keeps the full-text parameters and builds what is derived from them only when asked. SetParams
 * replaces the parameters and voids the word tables and the cached search, which WordTables and
 * the next search then refill. Keys are written whole by BuildKey, or in two steps by
 * StartUpperKey and PutUpperKeyWord.
 */
#include "engine/cursor/text_index_state.h"

#include <algorithm>
#include <cstring>

#include "engine/core/key_encoding.h"
#include "engine/storage/index_file.h"

namespace kvdb {

void TextIndexState::ResetStopWords(uint32_t locale) {
  stop_words.SetSorted(true);
  stop_words.SetDuplicates(TLocaleStringList::Duplicates::kIgnore);
  stop_words.SetLocale(locale);
  stop_words.Clear();
}

void TextIndexState::SetParams(uint32_t locale, const TLocaleStringList& words, const CharSet& space,
                               const CharSet& include) {
  ResetStopWords(locale);
  // The reset has emptied stop_words by now, so `words` must be a different list.
  for (size_t i = 0; i < words.Count(); ++i) stop_words.Add(words[i]);
  space_chars = space;
  include_chars = include;
  params_loaded = true;
  params_changed = true;
  DropDerived();
}

const TextKeyWordTables& TextIndexState::WordTables(uint32_t locale) {
  // The locale is checked too: an upgrade lends the cursor another one for a while.
  if (!word_tables_ready_ || word_tables_.Locale() != locale) {
    word_tables_.Build(locale, include_chars, space_chars, stop_words);
    word_tables_ready_ = true;
  }
  return word_tables_;
}

const TLocaleStringList* TextIndexState::CachedSearch(std::string_view field_name, std::string_view search) const {
  // Field "Note" and search "cat" make 4 + 1 + 3 = 8 bytes. Comparing the length first keeps the
  // index of the zero byte inside search_key_.
  const size_t key_size = field_name.size() + 1 + search.size();
  if (search_cached_ && search_key_.size() == key_size &&
      std::string_view(search_key_).substr(0, field_name.size()) == field_name &&
      search_key_[field_name.size()] == '\0' && std::string_view(search_key_).substr(field_name.size() + 1) == search)
    return &search_words;
  return nullptr;
}

const TLocaleStringList& TextIndexState::KeepSearch(std::string_view field_name, std::string_view search) {
  search_key_.assign(field_name);
  search_key_.push_back('\0');
  search_key_.append(search);
  search_cached_ = true;
  return search_words;
}

void TextIndexState::BuildKey(uint32_t locale, int32_t field_no, std::string_view word, int32_t record_id,
                              uint8_t* key) {
  std::memset(key, 0, kFullTextKeySize);
  key[0] = 1;
  EncodeWordKey(uint16_t(field_no), key + 1);
  const uint8_t* upper = UpperCaseTable(locale);
  // A longer word is cut, so words alike in their first kFullTextWordSize bytes share one key
  // within a record and field.
  const size_t n = std::min<size_t>(word.size(), kFullTextWordSize);
  for (size_t i = 0; i < n; ++i) key[kFullTextWordOffset + i] = upper[uint8_t(word[i])];
  EncodeIntegerKey(record_id, key + kFullTextRecordOffset);
}

// Leaves the word's bytes as they were. PutUpperKeyWord overwrites all of them, so one started key
// can serve a record's words in turn.
void TextIndexState::StartUpperKey(int32_t field_no, int32_t record_id, uint8_t* key) {
  key[0] = 1;
  EncodeWordKey(uint16_t(field_no), key + 1);
  EncodeIntegerKey(record_id, key + kFullTextRecordOffset);
}

void TextIndexState::PutUpperKeyWord(const TextKeyWordList& words, size_t i, uint8_t* key) {
  static_assert(kFullTextWordSize <= TextKeyWordList::kPaddedWordSize);
  std::memcpy(key + kFullTextWordOffset, words.Padded(i), kFullTextWordSize);
}

}  // namespace kvdb

// Word splitting for text indexes: the default full-text settings and the
// splitter that fills a table's word list.
//
// A text's words are first gathered by their exact bytes in a small hash table
// over one scratch buffer (reused by the thread), counting occurrences; only
// the distinct forms then meet the locale's collation, once, in one sort. That
// gives the list the words and counts that adding every occurrence in turn
// would give (the first form met of a word is kept, later forms equal to it
// ignoring case count towards it) at a fraction of the collation work.
#include "engine/core/word_splitting.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/hash_slots.h"

namespace kvdb {

namespace {

constexpr const char* kStopWords[kDefaultStopWordCount] = {"A",   "AN",   "AND",  "BE",    "FOR",  "HOW", "IN",   "IS",
                                                           "IT",  "OF",   "ON",   "OR",    "THAT", "THE", "THIS", "TO",
                                                           "WAS", "WHAT", "WHEN", "WHICH", "WHY",  "WILL"};

CharSet BuildDefaultSpaceChars() {
  CharSet set;
  for (int c = 1; c <= 32; ++c) set.Add(uint8_t(c));
  for (char c : std::string_view("*+,-./:;<=>\\`")) set.Add(uint8_t(c));
  return set;
}

CharSet BuildDefaultIncludeChars() {
  CharSet set;
  for (int c = 'A'; c <= 'Z'; ++c) set.Add(uint8_t(c));
  for (int c = 'a'; c <= 'z'; ++c) set.Add(uint8_t(c));
  for (int c = '0'; c <= '9'; ++c) set.Add(uint8_t(c));
  set.Add('_');
  for (int c = 128; c <= 254; ++c) set.Add(uint8_t(c));
  return set;
}

const CharSet& DefaultSpaceSet() {
  static const CharSet set = BuildDefaultSpaceChars();
  return set;
}

const CharSet& DefaultIncludeSet() {
  static const CharSet set = BuildDefaultIncludeChars();
  return set;
}

// The distinct exact forms of one text, in the order each was first counted.
struct WordForm {
  size_t offset;  // in the scratch buffer
  uint32_t length;
  uint32_t hash;
  uint32_t count;  // saturates at kMaxTextWordCount
};

class WordGatherer {
 public:
  void Reset() {
    // Only slots the last text used are dirty; what a large text needed is not
    // kept for the small ones that follow.
    if (slots_.size() > 256) {
      slots_ = std::vector<uint32_t>();
    } else if (!forms_.empty()) {
      std::fill(slots_.begin(), slots_.end(), 0u);
    }
    if (bytes_.capacity() > (1u << 16)) bytes_ = std::string();
    if (forms_.capacity() > 1024) forms_ = std::vector<WordForm>();
    bytes_.clear();
    forms_.clear();
  }

  void Count(std::string_view word) {
    if ((forms_.size() + 1) * 2 > slots_.size()) Grow();
    const uint32_t hash = Hash(word);
    const size_t mask = slots_.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const uint32_t entry = slots_[slot];
      if (entry == 0) {
        slots_[slot] = uint32_t(forms_.size() + 1);
        forms_.push_back({bytes_.size(), uint32_t(word.size()), hash, 1});
        bytes_.append(word);
        return;
      }
      WordForm& form = forms_[entry - 1];
      if (form.hash == hash && View(form) == word) {
        if (form.count < kMaxTextWordCount) ++form.count;
        return;
      }
    }
  }

  size_t FormCount() const { return forms_.size(); }
  const WordForm& Form(size_t i) const { return forms_[i]; }
  std::string_view View(const WordForm& form) const {
    return std::string_view(bytes_.data() + form.offset, form.length);
  }

 private:
  static uint32_t Hash(std::string_view word) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (char c : word) h = (h ^ uint8_t(c)) * 16777619u;
    return h;
  }

  void Grow() {
    RebuildSlots(slots_, slots_.empty() ? 64 : slots_.size() * 2, forms_.size(),
                 [&](size_t i) { return forms_[i].hash; });
  }

  std::string bytes_;
  std::vector<WordForm> forms_;
  std::vector<uint32_t> slots_;  // form index + 1; 0 is empty; size a power of two
};

// One gatherer per thread, reused from text to text; a token filter that
// splits text itself (re-entry on the same thread) gets a fresh one.
struct GathererLease {
  GathererLease() {
    if (!in_use_) {
      in_use_ = true;
      owned_ = true;
      gatherer_ = &shared_;
    } else {
      gatherer_ = &local_;
    }
    gatherer_->Reset();
  }
  ~GathererLease() {
    if (owned_) in_use_ = false;
  }
  WordGatherer& operator*() { return *gatherer_; }

 private:
  static thread_local WordGatherer shared_;
  static thread_local bool in_use_;
  WordGatherer local_;
  WordGatherer* gatherer_ = nullptr;
  bool owned_ = false;
};

thread_local WordGatherer GathererLease::shared_;
thread_local bool GathererLease::in_use_ = false;

}  // namespace

const char* const* DefaultStopWords() { return kStopWords; }

CharSet DefaultSpaceChars() { return DefaultSpaceSet(); }
CharSet DefaultIncludeChars() { return DefaultIncludeSet(); }
void GetDefaultSpaceChars(CharSet& set) { set = DefaultSpaceSet(); }
void GetDefaultIncludeChars(CharSet& set) { set = DefaultIncludeSet(); }

void GetDefaultTextIndexSettings(TLocaleStringList& stop_words, CharSet& space_chars, CharSet& include_chars) {
  for (const char* word : kStopWords) stop_words.Add(word);
  space_chars = DefaultSpaceSet();
  include_chars = DefaultIncludeSet();
}

TextWordClasses::TextWordClasses(const CharSet& include_chars, const CharSet& space_chars, bool wildcards_allowed) {
  const bool missing = include_chars.Empty();
  const CharSet& include = missing ? DefaultIncludeSet() : include_chars;
  const CharSet& space = missing ? DefaultSpaceSet() : space_chars;
  for (int c = 0; c < 256; ++c) {
    const uint8_t ch = uint8_t(c);
    // A space character wins over an include character, as the split tests it first.
    classes_[c] = space.Contains(ch) ? kSpace : include.Contains(ch) ? kInclude : kDrop;
  }
  if (wildcards_allowed) classes_[uint8_t(kTextWordWildcard)] = kInclude;
}

void ExtractTextWords(const TDataEngine& engine, std::string_view table_name, std::string_view field_name,
                      bool wildcards_allowed, const CharSet& include_chars, const CharSet& space_chars,
                      TLocaleStringList& words, std::string_view text) {
  if (text.empty()) {
    words.Clear();
    words.SetDuplicates(TLocaleStringList::Duplicates::kIgnore);
    words.SetSorted(true);
    return;
  }
  const TextWordClasses classes(include_chars, space_chars, wildcards_allowed);
  ExtractTextWords(engine, table_name, field_name, classes, words, text);
}

void ExtractTextWords(const TDataEngine& engine, std::string_view table_name, std::string_view field_name,
                      const TextWordClasses& classes, TLocaleStringList& words, std::string_view text) {
  words.Clear();
  words.SetDuplicates(TLocaleStringList::Duplicates::kIgnore);
  words.SetSorted(true);
  if (text.empty()) return;

  // The hook set is taken once: it is replaced as a whole, never changed in place.
  const bool filtered = bool(engine.Hooks()->OnTextIndexTokenFilter);
  GathererLease lease;
  WordGatherer& gatherer = *lease;
  ForEachTextWord(classes, text, [&](std::string_view word) {
    if (filtered && !engine.FilterIndexToken(table_name, field_name, word)) return;
    gatherer.Count(word);
  });

  const size_t count = gatherer.FormCount();
  if (count == 0) return;
  const uint32_t locale = words.GetLocale();
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  auto view = [&](uint32_t i) { return gatherer.View(gatherer.Form(i)); };
  // Stable, so within a run of equal words the first form met leads.
  if (count > 1)
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return CompareLocaleListItems(locale, view(a), view(b)) < 0; });
  for (size_t i = 0; i < count;) {
    const uint32_t lead = order[i];
    uint32_t total = gatherer.Form(lead).count;
    size_t j = i + 1;
    for (; j < count && CompareLocaleListItems(locale, view(lead), view(order[j])) == 0; ++j)
      total = std::min<uint32_t>(total + gatherer.Form(order[j]).count, kMaxTextWordCount);
    // Appending in sorted order keeps the list sorted without a search per word.
    words.Insert(words.Count(), std::string(view(lead)), intptr_t(total));
    i = j;
  }
}

// ---- the full-text index's words ----

TextKeyWordTables::TextKeyWordTables() : upper_(UpperCaseTable(0)) {}

void TextKeyWordTables::Build(uint32_t locale, const CharSet& include_chars, const CharSet& space_chars,
                              const TLocaleStringList& stop_words) {
  locale_ = locale;
  classes_ = TextWordClasses(include_chars, space_chars, false);
  search_classes_ = TextWordClasses(include_chars, space_chars, true);
  upper_ = UpperCaseTable(locale);
  exact_ = locale == 0 && classes_.ClassOf(0) != TextWordClasses::kInclude;
  stop_bytes_.clear();
  stop_words_.clear();
  stop_slots_.clear();
  if (!exact_) return;
  for (size_t i = 0; i < stop_words.Count(); ++i) {
    // As the list compares: up to a zero byte, ignoring case.
    std::string_view w = stop_words[i];
    w = w.substr(0, std::min(w.size(), w.find('\0')));
    // No word is empty or longer than a word can be.
    if (w.empty() || w.size() > kMaxTextWordLength) continue;
    const uint32_t offset = uint32_t(stop_bytes_.size());
    for (char c : w) stop_bytes_.push_back(char(upper_[uint8_t(c)]));
    const std::string_view upper(stop_bytes_.data() + offset, w.size());
    stop_words_.push_back({offset, uint32_t(w.size()), WordHash(upper)});
  }
  size_t slots = 16;
  while (slots < stop_words_.size() * 2) slots *= 2;
  stop_slots_.assign(slots, 0u);
  for (size_t i = 0; i < stop_words_.size(); ++i) {
    const StopWord& s = stop_words_[i];
    const std::string_view w(stop_bytes_.data() + s.offset, s.length);
    size_t slot = s.hash & (slots - 1);
    bool duplicate = false;
    for (; stop_slots_[slot] != 0; slot = (slot + 1) & (slots - 1)) {
      const StopWord& t = stop_words_[stop_slots_[slot] - 1];
      if (t.hash == s.hash && std::string_view(stop_bytes_.data() + t.offset, t.length) == w) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) stop_slots_[slot] = uint32_t(i + 1);
  }
}

bool TextKeyWordTables::IsStopWord(std::string_view upper_word, uint32_t hash) const {
  if (stop_slots_.empty()) return false;
  const size_t mask = stop_slots_.size() - 1;
  for (size_t slot = hash & mask; stop_slots_[slot] != 0; slot = (slot + 1) & mask) {
    const StopWord& s = stop_words_[stop_slots_[slot] - 1];
    if (s.hash == hash && s.length == upper_word.size() &&
        std::memcmp(stop_bytes_.data() + s.offset, upper_word.data(), s.length) == 0)
      return true;
  }
  return false;
}

void TextKeyWordList::Reset() {
  // What a large text needed is not kept for the small ones that follow.
  if (slots_.size() > 8192) {
    slots_ = std::vector<uint32_t>();
    forms_ = std::vector<Form>();
    order_ = std::vector<uint32_t>();
    bytes_ = std::string();
  } else {
    for (const Form& f : forms_) slots_[f.slot] = 0;
  }
  bytes_.clear();
  forms_.clear();
  order_.clear();
}

void TextKeyWordList::Grow() {
  RebuildSlots(
      slots_, slots_.empty() ? 32 : slots_.size() * 2, forms_.size(), [&](size_t i) { return forms_[i].hash; },
      [&](size_t i, size_t slot) { forms_[i].slot = uint32_t(slot); });
}

inline void TextKeyWordList::Add(const TextKeyWordTables& tables, const char* word, size_t length, uint32_t hash,
                                 bool keep_stop_words) {
  if ((forms_.size() + 1) * 2 > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  size_t slot = hash & mask;
  for (uint32_t entry; (entry = slots_[slot]) != 0; slot = (slot + 1) & mask) {
    const Form& f = forms_[entry - 1];
    if (f.hash == hash && std::memcmp(bytes_.data() + f.offset, word, kPaddedWordSize) == 0) return;
  }
  const uint32_t index = uint32_t(forms_.size());
  slots_[slot] = index + 1;
  forms_.push_back({uint32_t(bytes_.size()), uint32_t(length), hash, uint32_t(slot)});
  bytes_.append(word, kPaddedWordSize);
  if (keep_stop_words || !tables.IsStopWord(std::string_view(word, length), hash)) order_.push_back(index);
}

void TextKeyWordList::Split(const TextKeyWordTables& tables, std::string_view text, bool keep_stop_words) {
  Reset();
  const TextWordClasses& classes = tables.Classes();
  const uint8_t* upper = tables.Upper();
  static_assert(kMaxTextWordLength < kPaddedWordSize);
  char word[kPaddedWordSize] = {};
  size_t length = 0;
  uint32_t hash = 2166136261u;
  for (char ch : text) {
    const uint8_t c = uint8_t(ch);
    const uint8_t cls = classes.ClassOf(c);
    if (cls == TextWordClasses::kInclude) {
      if (length < kMaxTextWordLength) {
        const uint8_t u = upper[c];
        word[length++] = char(u);
        hash = (hash ^ u) * 16777619u;
      }
    } else if (cls == TextWordClasses::kSpace && length != 0) {
      Add(tables, word, length, hash, keep_stop_words);
      std::memset(word, 0, kPaddedWordSize);
      length = 0;
      hash = 2166136261u;
    }
  }
  if (length != 0) Add(tables, word, length, hash, keep_stop_words);
  if (order_.size() > 1)
    std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) {
      // Each word is held zero-filled: its first eight bytes read as one
      // number decide most comparisons, and where they differ they order as
      // the words do (a word that ends first is the smaller).
      const Form& fa = forms_[a];
      const Form& fb = forms_[b];
      const uint64_t ha = GetBE64(reinterpret_cast<const uint8_t*>(bytes_.data() + fa.offset));
      const uint64_t hb = GetBE64(reinterpret_cast<const uint8_t*>(bytes_.data() + fb.offset));
      if (ha != hb) return ha < hb;
      return View(fa) < View(fb);
    });
}

std::string_view FilterTextForIndex(const TDataEngine& engine, std::string_view table_name, std::string_view field_name,
                                    std::string_view text, std::string& scratch) {
  if (!engine.Hooks()->OnTextIndexFilter) return text;
  scratch.assign(text);
  engine.FilterIndexText(table_name, field_name, scratch);
  return scratch;
}

}  // namespace kvdb

// The full-text index of a table cursor: the table's full-text parameters
// (stop words, space and include characters) kept in a chain of raw index
// pages, the keys of each record's words in index 31, and the text tests of
// TEXTSEARCH and TEXTOCCURS.
//
// Parameter block, in data pages (type 4) chained through the next-page link,
// the first named by the index header's data root of index 31; each page
// carries page size - 13 bytes after its header. Values, none split across
// pages (a value that does not fit the rest of a page starts the next one):
//   int32 stop-word count n; n times int32 length L and L characters;
//   int32 32 and the space set; int32 32 and the include set.
//
// Key of one word (68 bytes): 1, the field number as a big-endian word key,
// the word upper-cased by the table's locale and zero-filled to 61 bytes, the
// record's RecordID in the integer key encoding. A key names the record's
// physical number. Stop words are not indexed.
#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/key_encoding.h"
#include "engine/core/word_splitting.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/text_key_batch.h"
#include "engine/expr/wide_text.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/lock_file.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

constexpr uint32_t kCharSetBytes = 32;

bool EndsWithWildcard(std::string_view word) { return !word.empty() && word.back() == kTextWordWildcard; }

// Whether `word` begins with `prefix` as the word lists compare (the table's
// locale, ignoring case).
bool WordHasPrefix(uint32_t locale, std::string_view word, std::string_view prefix) {
  if (word.size() < prefix.size()) return false;
  return CompareLocaleListItems(locale, word.substr(0, prefix.size()), prefix) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The index and its fields

bool TDataCursor::HasTextIndex() const {
  if (!table_ || IsRemote()) return false;
  return HasTextIndexFields(table_->GetIndexDescriptor(kFullTextIndex));
}

bool TDataCursor::IsTextIndexField(int32_t field_no) const {
  if (!table_) return false;
  const IndexDescriptor& d = table_->GetIndexDescriptor(kFullTextIndex);
  if (!HasTextIndexFields(d)) return false;
  for (int16_t f : d.fields) {
    if (f == 0) break;
    if (f == field_no) return true;
  }
  return false;
}

const FieldDescriptor* TDataCursor::TextIndexFieldDescriptor(int32_t field_no) const {
  // Field numbers equal positions in an ordinary table; look by number first
  // so that a table whose numbers were kept through a restructure still works.
  if (field_no >= 1 && uint32_t(field_no) <= fields_.size() && fields_[size_t(field_no) - 1].number == field_no)
    return &fields_[size_t(field_no) - 1];
  for (const FieldDescriptor& f : fields_)
    if (f.number == field_no) return &f;
  return nullptr;
}

BTreeIndex& TDataCursor::TextTreeAsIs() {
  IndexAccess& access = Access(kFullTextIndex);
  if (!access.tree) RaiseError(KVDB_INDEXCORRUPT, NameArgs());
  return *access.tree;
}

BTreeIndex& TDataCursor::TextTree() {
  BTreeIndex& tree = TextTreeAsIs();
  // A search inside the transaction finds the transaction's own words.
  if (TTextKeyBatch* batch = TextKeyBatch(false); batch && !batch->Empty()) batch->Apply();
  return tree;
}

// ---------------------------------------------------------------------------
// Keys collected by a transaction

TTextKeyBatch* TDataCursor::TextKeyBatch(bool create) {
  if (!table_ || IsRemote() || !table_->InTransaction()) return nullptr;
  // Asked for every record a transaction indexes: the batch's class has no
  // descendants, so its type alone tells it, without a walk of the hierarchy.
  TDataTable::DeferredIndexWork* work = table_->DeferredWork();
  auto* batch = work && typeid(*work) == typeid(TTextKeyBatch) ? static_cast<TTextKeyBatch*>(work) : nullptr;
  if (batch || !create) return batch;
  auto made = MakeTextKeyBatch();
  batch = made.get();
  table_->SetDeferredWork(std::move(made));
  return batch;
}

void TDataCursor::TextKeyTarget::Put(const uint8_t* key, int32_t record_number, int32_t record_id) {
  if (!batch_ && !tree_) {
    batch_ = cursor_.text_.key_sink ? cursor_.text_.key_sink : cursor_.TextKeyBatch(true);
    if (!batch_) tree_ = &cursor_.TextTreeAsIs();
  }
  if (batch_)
    batch_->Add(key, record_number, record_id);
  else
    tree_->InsertKey(key, record_number);
}

std::unique_ptr<TTextKeyBatch> TDataCursor::MakeTextKeyBatch() {
  return std::make_unique<TTextKeyBatch>(table_->IndexFile(), Access(kFullTextIndex).keys);
}

void TDataCursor::CollectRecordTextWords(TTextKeyBatch& sink, int32_t slot, const uint8_t* record) {
  text_.key_sink = &sink;
  try {
    RebuildRecordTextWords(slot, record);
  } catch (...) {
    text_.key_sink = nullptr;
    throw;
  }
  text_.key_sink = nullptr;
  if (sink.Full()) sink.Apply();
}

void TDataCursor::PrepareTextKeyBatch() {
  if (TTextKeyBatch* batch = TextKeyBatch(false); batch && batch->Full()) batch->Apply();
}

bool TDataCursor::RemoveTextKey(const uint8_t* key, int32_t record_id, bool must_exist) {
  // Every key is in the batch or in the tree, never in both.
  TTextKeyBatch* batch = TextKeyBatch(!must_exist);
  if (batch && !must_exist) {
    // Removed with the others in key order; an absent key is passed over then.
    batch->RemoveLater(key, record_id);
    return true;
  }
  if (batch && batch->MayHold(record_id) && batch->Remove(key)) return true;
  // A key that must be there may have been removed already.
  if (batch && batch->MayRemove(record_id)) batch->ApplyRemovals();
  BTreeIndex& tree = TextTreeAsIs();
  if (!must_exist) return tree.RemoveKeyIfPresent(key);
  tree.RemoveKey(key);
  return true;
}

std::string_view TDataCursor::TextFieldValue(const FieldDescriptor& field, const uint8_t* record, bool& is_null,
                                             std::string& wide_scratch) const {
  const size_t start = size_t(field.offset) + 1;
  if (field.offset < 25 || start + field.physical_size > record_size_ || record[field.offset] == 0) {
    is_null = true;
    return {};
  }
  is_null = false;
  if (field.sub_type == dstWideChar) {
    // Words are cut from Windows-1252 text: a wide column is read as the
    // characters its UTF-16 units hold, not as bytes that end at the high
    // half of its first Latin letter.
    wide_scratch = NarrowText(ReadWideUnits(record + start, field.physical_size));
    return wide_scratch;
  }
  const char* text = reinterpret_cast<const char*>(record + start);
  return std::string_view(text, strnlen(text, field.physical_size));
}

TBlobBuffer* TDataCursor::ModifiedTextBlob(const FieldDescriptor& field, int32_t record_number, const uint8_t* record,
                                           bool any_of_slot) const {
  // The record names its open buffer by a negative handle, and a post writes
  // exactly the buffers its record names: appends and changes look no
  // further. A delete may open its temporary buffers without naming them.
  const size_t start = size_t(field.offset) + 1;
  if (field.offset >= 25 && start + 4 <= record_size_) {
    // An emptied buffer may leave the field NULL and still be named.
    const int32_t reference = GetI32(record + start);
    if (reference < 0) {
      TBlobBuffer* b = FindBlobByReference(reference);
      return b && b->modified_ ? b : nullptr;
    }
  }
  if (!any_of_slot) return nullptr;
  TBlobBuffer* any = nullptr;
  for (size_t i = 0; i < blob_set_.Count(); ++i) {
    TBlobBuffer* b = &blob_set_.At(i);
    if (!b->modified_ || !b->field_ || b->field_->number != field.number) continue;
    if (record_number > 0 && b->record_number_ == record_number) return b;
    if (!any) any = b;
  }
  return record_number > 0 ? nullptr : any;
}

// ---------------------------------------------------------------------------
// Parameters

void TDataCursor::LoadTextIndexParams() {
  if (text_.params_loaded) return;
  if (auto* r = Remote()) {
    // The server's parameters, as the stop-word list and the two sets' texts.
    std::vector<std::string> words;
    std::string space, include;
    r->GetTextIndexParams(*this, words, space, include);
    text_.ResetStopWords(locale_id_);
    for (const std::string& w : words) text_.stop_words.Add(w);
    text_.space_chars = TextToCharSet(space);
    text_.include_chars = TextToCharSet(include);
    text_.DropWordTables();
    text_.params_loaded = true;
    return;
  }
  ReadTextIndexParams();
  text_.params_loaded = true;
}

void TDataCursor::ReadTextIndexParams() {
  text_.ResetStopWords(locale_id_);
  text_.space_chars = CharSet();
  text_.include_chars = CharSet();
  text_.DropDerived();
  text_.params_changed = false;
  // A remote table's pages are the server's: until the parameters travel
  // with their own request, a remote cursor works with the defaults.
  if (!table_ || IsRemote() || table_->GetDataRootPage(kFullTextIndex) == 0) {
    GetDefaultTextIndexSettings(text_.stop_words, text_.space_chars, text_.include_chars);
    return;
  }
  TIndexFile* file = table_->IndexFile();
  const uint32_t usable = file->PageSize() - kPageHeaderSize;
  TDataTableLocks* slot = table_->LockSlot();
  const bool held_before = slot && slot->HoldsAny();
  auto corrupt = [&]() { RaiseError(KVDB_INDEXCORRUPT, NameArgs()); };
  // Page reads may take the read lock (and drop the caches when the table
  // changed, in which case the walk starts again); whatever lock they took is
  // released when the walk ends.
  struct Walk {
    TIndexFile* file;
    TDataCursor* cursor;
    TPage* page = nullptr;
    uint32_t pos = 0;
    uint32_t pages = 0;
    ~Walk() { Release(); }
    void Release() {
      if (page) file->ReleaseBuffer(page);
      page = nullptr;
    }
  };
  try {
    for (int attempt = 0;; ++attempt) {
      if (attempt > 8) corrupt();
      text_.stop_words.Clear();
      Walk walk{file, this};
      bool restart = false;
      auto load = [&](int32_t number) {
        walk.Release();
        if (number <= 0 || !file->ValidPageNumber(number) || ++walk.pages > file->GetBufferCount()) corrupt();
        walk.page = file->GetPage(this, kPageKindRaw, uint32_t(number));
        if (!walk.page) {
          restart = true;
          return;
        }
        if (walk.page->GetPageType() != kPageData || walk.page->DataSize() < usable) corrupt();
        walk.pos = 0;
      };
      // Moves to the next page when `n` bytes do not fit the rest of this one.
      auto room = [&](uint32_t n) {
        if (n > usable) corrupt();
        if (walk.pos + n > usable) load(walk.page->GetNextPage());
      };
      auto read_length = [&]() -> int32_t {
        room(4);
        if (restart) return 0;
        int32_t v = GetI32(walk.page->RawData() + walk.pos);
        walk.pos += 4;
        return v;
      };
      load(table_->GetDataRootPage(kFullTextIndex));
      if (restart) continue;
      const int32_t count = read_length();
      if (restart) continue;
      if (count < 0) corrupt();
      for (int32_t i = 0; i < count && !restart; ++i) {
        const int32_t length = read_length();
        if (restart) break;
        if (length < 0) corrupt();
        room(uint32_t(length));
        if (restart) break;
        std::string word(reinterpret_cast<const char*>(walk.page->RawData() + walk.pos), size_t(length));
        walk.pos += uint32_t(length);
        text_.stop_words.Add(std::move(word));
      }
      if (restart) continue;
      for (CharSet* set : {&text_.space_chars, &text_.include_chars}) {
        const int32_t length = read_length();
        if (restart) break;
        // The stored length must be the set's own: anything else is damage,
        // not a shorter or longer set.
        if (length != int32_t(kCharSetBytes)) corrupt();
        room(kCharSetBytes);
        if (restart) break;
        std::memcpy(set->bits, walk.page->RawData() + walk.pos, kCharSetBytes);
        walk.pos += kCharSetBytes;
      }
      if (restart) continue;
      break;
    }
  } catch (...) {
    if (!held_before && slot && slot->HoldsRead() && !slot->HoldsWrite()) table_->ReadUnlock();
    throw;
  }
  if (!held_before && slot && slot->HoldsRead() && !slot->HoldsWrite()) table_->ReadUnlock();
}

void TDataCursor::GetTextIndexParams(TLocaleStringList& stop_words, CharSet& space_chars, CharSet& include_chars) {
  LoadTextIndexParams();
  stop_words = text_.stop_words;
  space_chars = text_.space_chars;
  include_chars = text_.include_chars;
}

void TDataCursor::SetTextIndexParams(const TLocaleStringList& stop_words, const CharSet& space_chars,
                                     const CharSet& include_chars) {
  // Nothing would ever write them: a server's table takes its full-text
  // parameters with its structure (create, alter), never from a cursor.
  if (IsRemote())
    RaiseError(
        KVDB_REMOTEINVREQUEST,
        {.table = table_name_, .message = "The full-text parameters of a remote table are set by its structure"});
  text_.SetParams(locale_id_, stop_words, space_chars, include_chars);
}

void TDataCursor::WriteTextIndexParams() {
  if (!text_.params_changed || !table_ || IsRemote() || cannot_change_ || read_only_) return;
  TIndexFile* file = table_->IndexFile();
  if (!file || !file->IsOpen()) return;
  const uint32_t usable = file->PageSize() - kPageHeaderSize;
  // An exclusive cursor takes no table locks (nor would the re-read of the
  // headers that a lock brings be safe over its unwritten changes).
  TDataTableLocks* slot = table_->LockSlot();
  const bool took_lock = !exclusive_ && !(slot && slot->HoldsWrite());
  if (took_lock) table_->WriteLock();
  TPage* page = nullptr;
  uint32_t pos = 0;
  auto release = [&]() {
    if (page) file->ReleaseBuffer(page);
    page = nullptr;
  };
  auto fresh_page = [&]() -> TPage* {
    TPage* p = file->AllocatePage(this, kPageKindRaw);
    p->SetPageType(kPageData);
    p->SetFullSize();
    p->SetNextPage(0);
    p->MarkDirty();
    return p;
  };
  auto existing_page = [&](int32_t number) -> TPage* {
    if (number <= 0 || !file->ValidPageNumber(number)) RaiseError(KVDB_INDEXCORRUPT, NameArgs());
    TPage* p = file->GetPage(this, kPageKindRaw, uint32_t(number));
    if (!p) RaiseError(KVDB_INDEXCORRUPT, NameArgs());
    if (p->GetPageType() != kPageData) {
      file->ReleaseBuffer(p);
      RaiseError(KVDB_INDEXCORRUPT, NameArgs());
    }
    p->SetFullSize();
    return p;
  };
  uint32_t pages = 0;
  auto reserve = [&](uint32_t n) {
    if (pos + n <= usable) return;
    if (++pages > file->GetBufferCount() + 1) RaiseError(KVDB_INDEXCORRUPT, NameArgs());
    const int32_t next = page->GetNextPage();
    TPage* p = next != 0 ? existing_page(next) : fresh_page();
    page->SetNextPage(int32_t(p->Number()));
    release();
    page = p;
    pos = 0;
  };
  auto put_bytes = [&](const void* bytes, uint32_t n) {
    reserve(n);
    std::memcpy(page->RawData() + pos, bytes, n);
    page->MarkDirty();
    pos += n;
  };
  auto put_i32 = [&](int32_t v) {
    uint8_t b[4];
    PutI32(b, v);
    put_bytes(b, 4);
  };
  try {
    const int32_t first = table_->GetDataRootPage(kFullTextIndex);
    if (first != 0) {
      page = existing_page(first);
    } else {
      page = fresh_page();
      table_->SetDataRootPage(kFullTextIndex, int32_t(page->Number()));
    }
    put_i32(int32_t(std::min<size_t>(text_.stop_words.Count(), INT32_MAX)));
    for (size_t i = 0; i < text_.stop_words.Count(); ++i) {
      const std::string& w = text_.stop_words[i];
      const uint32_t length = uint32_t(std::min<size_t>(w.size(), usable));
      put_i32(int32_t(length));
      put_bytes(w.data(), length);
    }
    put_i32(int32_t(kCharSetBytes));
    put_bytes(text_.space_chars.bits, kCharSetBytes);
    put_i32(int32_t(kCharSetBytes));
    put_bytes(text_.include_chars.bits, kCharSetBytes);
    release();
    table_->FlushBuffers({.force_headers = {.index = true}});
  } catch (...) {
    release();
    if (took_lock) table_->WriteUnlock();
    throw;
  }
  if (took_lock) table_->WriteUnlock();
  text_.params_changed = false;
}

const TLocaleStringList& TDataCursor::GetTextIndexStopWords() {
  LoadTextIndexParams();
  return text_.stop_words;
}

CharSet TDataCursor::GetTextIndexSpaceChars() {
  LoadTextIndexParams();
  return text_.space_chars;
}

CharSet TDataCursor::GetTextIndexIncludeChars() {
  LoadTextIndexParams();
  return text_.include_chars;
}

bool TDataCursor::IsTextStopWord(std::string_view word) {
  LoadTextIndexParams();
  size_t i = 0;
  return text_.stop_words.Find(word, i);
}

// ---------------------------------------------------------------------------
// Words and keys

const TextKeyWordTables& TDataCursor::TextWordTables() {
  LoadTextIndexParams();
  return text_.WordTables(locale_id_);
}

const TextKeyWordTables* TDataCursor::ExactTextWordTables() {
  const TextKeyWordTables& tables = TextWordTables();
  // A token filter judges each occurrence in the form it was written.
  if (!tables.Exact() || GetEngine()->Hooks()->OnTextIndexTokenFilter) return nullptr;
  return &tables;
}

void TDataCursor::ExtractWords(std::string_view field_name, bool wildcards_allowed, TLocaleStringList& words,
                               std::string_view text) {
  const TextKeyWordTables& tables = TextWordTables();
  words.SetLocale(locale_id_);
  kvdb::ExtractTextWords(*GetEngine(), table_name_, field_name,
                         wildcards_allowed ? tables.SearchClasses() : tables.Classes(), words, text);
}

void TDataCursor::BuildTextKey(int32_t field_no, std::string_view word, int32_t record_id, uint8_t* key) const {
  TextIndexState::BuildKey(locale_id_, field_no, word, record_id, key);
}

// The keys of a text's split words: byte order, no stop words, each key once.
template <class Visit>
bool TDataCursor::ForEachTextWordKey(int32_t field_no, int32_t record_id, const TextKeyWordList& words,
                                     const TextKeyWordList* keeps, Visit&& visit) {
  uint8_t key[kFullTextKeySize];
  TextIndexState::StartUpperKey(field_no, record_id, key);
  for (size_t i = 0, j = 0; i < words.Count(); ++i) {
    if (keeps) {
      while (j < keeps->Count() && (*keeps)[j] < words[i]) ++j;
      if (j < keeps->Count() && (*keeps)[j] == words[i]) continue;
    }
    TextIndexState::PutUpperKeyWord(words, i, key);
    if (!visit(static_cast<const uint8_t*>(key))) return false;
  }
  return true;
}

// The keys of a word list's words. A word's count is never 0 in a list that
// ExtractWords made: 0 marks a word that keeps its key.
template <class Visit>
bool TDataCursor::ForEachTextWordKey(int32_t field_no, int32_t record_id, const TLocaleStringList& words,
                                     Visit&& visit) {
  uint8_t key[kFullTextKeySize];
  uint8_t previous[kFullTextKeySize];
  bool have_previous = false;
  size_t stop = 0;
  for (size_t i = 0; i < words.Count(); ++i) {
    if (words.Object(i) == 0 || text_.stop_words.Find(words[i], stop)) continue;
    BuildTextKey(field_no, words[i], record_id, key);
    // Two list words that differ only where the collation sees a difference
    // the upper-case table does not make the same key: it stands once.
    if (have_previous && std::memcmp(key, previous, kFullTextKeySize) == 0) continue;
    if (!visit(static_cast<const uint8_t*>(key))) return false;
    std::memcpy(previous, key, kFullTextKeySize);
    have_previous = true;
  }
  return true;
}

void TDataCursor::AddTextWords(int32_t field_no, std::string_view field_name, int32_t record_number, int32_t record_id,
                               std::string_view text) {
  std::string_view filtered = FilterTextForIndex(*GetEngine(), table_name_, field_name, text, text_.filter_new);
  // A rebuild collects its keys for one sorted build; a transaction batches
  // its words for the commit.
  TextKeyTarget target(*this);
  auto put = [&](const uint8_t* key) {
    target.Put(key, record_number, record_id);
    return true;
  };
  // Exact tables give each key's word once and no stop word; otherwise the
  // word list's words are keyed.
  if (const TextKeyWordTables* exact = ExactTextWordTables()) {
    text_.new_keys.Split(*exact, filtered, false);
    ForEachTextWordKey(field_no, record_id, text_.new_keys, nullptr, put);
  } else {
    ExtractWords(field_name, false, text_.new_words, filtered);
    ForEachTextWordKey(field_no, record_id, text_.new_words, put);
  }
}

bool TDataCursor::ModifyTextWords(int32_t field_no, std::string_view field_name, int32_t record_number,
                                  int32_t old_record_id, int32_t new_record_id, std::string_view old_text,
                                  std::string_view new_text) {
  const bool same_id = old_record_id == new_record_id;
  if (same_id && old_text == new_text) return false;
  TDataEngine& engine = *GetEngine();
  std::string_view new_filtered = FilterTextForIndex(engine, table_name_, field_name, new_text, text_.filter_new);
  const TextKeyWordTables* exact = ExactTextWordTables();
  if (exact) {
    std::string_view old_filtered = FilterTextForIndex(engine, table_name_, field_name, old_text, text_.filter_old);
    text_.new_keys.Split(*exact, new_filtered, false);
    text_.old_keys.Split(*exact, old_filtered, false);
  } else {
    ExtractWords(field_name, false, text_.new_words, new_filtered);
    std::string_view old_filtered = FilterTextForIndex(engine, table_name_, field_name, old_text, text_.filter_old);
    ExtractWords(field_name, false, text_.old_words, old_filtered);
    // Split words are compared as they are walked; in word lists a word both
    // texts hold is marked by setting its count to 0.
    if (same_id) {
      size_t i = 0, j = 0;
      while (i < text_.old_words.Count() && j < text_.new_words.Count()) {
        const int c = CompareLocaleListItems(locale_id_, text_.old_words[i], text_.new_words[j]);
        if (c < 0) {
          ++i;
        } else if (c > 0) {
          ++j;
        } else {
          text_.old_words.SetObject(i++, 0);
          text_.new_words.SetObject(j++, 0);
        }
      }
    }
  }
  // Under one record ID the words both texts hold keep their keys. The keys
  // of the old words go under the old ID, which is what they were inserted
  // under; those of the new words come in under the new ID.
  bool changed = false;
  TextKeyTarget target(*this);
  auto remove_old = [&](const uint8_t* key) {
    RemoveTextKey(key, old_record_id, true);
    return changed = true;
  };
  auto put_new = [&](const uint8_t* key) {
    target.Put(key, record_number, new_record_id);
    return changed = true;
  };
  if (exact) {
    ForEachTextWordKey(field_no, old_record_id, text_.old_keys, same_id ? &text_.new_keys : nullptr, remove_old);
    ForEachTextWordKey(field_no, new_record_id, text_.new_keys, same_id ? &text_.old_keys : nullptr, put_new);
  } else {
    ForEachTextWordKey(field_no, old_record_id, text_.old_words, remove_old);
    ForEachTextWordKey(field_no, new_record_id, text_.new_words, put_new);
  }
  return changed;
}

void TDataCursor::DeleteTextWords(int32_t field_no, std::string_view field_name, int32_t record_id,
                                  std::string_view text) {
  std::string_view filtered = FilterTextForIndex(*GetEngine(), table_name_, field_name, text, text_.filter_old);
  if (const TextKeyWordTables* exact = ExactTextWordTables()) {
    // Stop words too, as below.
    text_.old_keys.Split(*exact, filtered, true);
    uint8_t key[kFullTextKeySize];
    TextIndexState::StartUpperKey(field_no, record_id, key);
    for (size_t i = 0; i < text_.old_keys.Count(); ++i) {
      TextIndexState::PutUpperKeyWord(text_.old_keys, i, key);
      RemoveTextKey(key, record_id, false);
    }
    return;
  }
  ExtractWords(field_name, false, text_.old_words, filtered);
  if (text_.old_words.Count() == 0) return;
  uint8_t key[kFullTextKeySize];
  // Stop words too: the list may have changed since the record was indexed.
  for (size_t i = 0; i < text_.old_words.Count(); ++i) {
    BuildTextKey(field_no, text_.old_words[i], record_id, key);
    RemoveTextKey(key, record_id, false);
  }
}

bool TDataCursor::CheckTextWords(int32_t field_no, std::string_view field_name, int32_t record_number,
                                 int32_t record_id, std::string_view text) {
  std::string_view filtered = FilterTextForIndex(*GetEngine(), table_name_, field_name, text, text_.filter_new);
  const TextKeyWordTables* exact = ExactTextWordTables();
  if (exact)
    text_.new_keys.Split(*exact, filtered, false);
  else
    ExtractWords(field_name, false, text_.new_words, filtered);
  if ((exact ? text_.new_keys.Count() : text_.new_words.Count()) == 0) return true;
  BTreeIndex& tree = TextTree();
  // Counted as AddTextWords inserts them: one key for words that build the same one.
  auto in_place = [&](const uint8_t* key) {
    if (!tree.VerifyKeyPath(key, record_number)) return false;
    ++text_.keys_checked;
    return true;
  };
  return exact ? ForEachTextWordKey(field_no, record_id, text_.new_keys, nullptr, in_place)
               : ForEachTextWordKey(field_no, record_id, text_.new_words, in_place);
}

// ---------------------------------------------------------------------------
// Record upkeep

// Visits the fields of the full-text index: a text field's value, unless it
// is NULL, through `on_text(number, field, text)`, a memo through
// `on_memo(number, field)`. A visitor answering false ends the walk, which
// then answers false.
template <class OnText, class OnMemo>
bool TDataCursor::ForEachTextIndexField(const uint8_t* record, OnText&& on_text, OnMemo&& on_memo) {
  const IndexDescriptor& d = table_->GetIndexDescriptor(kFullTextIndex);
  for (int16_t f : d.fields) {
    if (f == 0) break;
    const FieldDescriptor* field = TextIndexFieldDescriptor(f);
    if (!field) continue;
    if (field->data_type == dtString) {
      bool is_null = false;
      std::string wide;
      const std::string_view text = TextFieldValue(*field, record, is_null, wide);
      if (!is_null && !on_text(f, *field, text)) return false;
    } else if (field->data_type == dtBlob && field->sub_type == dstMemo) {
      if (!on_memo(f, *field)) return false;
    }
  }
  return true;
}

void TDataCursor::AddRecordTextWords(int32_t record_number, const uint8_t* record) {
  AddRecordWords(record_number, record, false);
}

void TDataCursor::AddRecordWords(int32_t record_number, const uint8_t* record, bool stored_memos) {
  if (!HasTextIndex()) return;
  PrepareTextKeyBatch();
  const int32_t id = RecordIdOf(record);
  ForEachTextIndexField(
      record,
      [&](int16_t f, const FieldDescriptor& field, std::string_view text) {
        AddTextWords(f, field.name, record_number, id, text);
        return true;
      },
      [&](int16_t f, const FieldDescriptor& field) {
        if (stored_memos) {
          // AddTextWords reuses the scratch buffers; keep the memo apart.
          const std::string memo(ReadTextMemo(field, record));
          if (!memo.empty()) AddTextWords(f, field.name, record_number, id, memo);
        } else if (TBlobBuffer* b = ModifiedTextBlob(field, record_number, record)) {
          const size_t size = std::min<size_t>(b->size_, b->contents_.size());
          AddTextWords(f, field.name, record_number, id,
                       std::string_view(reinterpret_cast<const char*>(b->contents_.data()), size));
        }
        return true;
      });
}

bool TDataCursor::ModifyRecordTextWords(int32_t record_number, const uint8_t* old_record, const uint8_t* new_record) {
  if (!HasTextIndex()) return false;
  PrepareTextKeyBatch();
  const IndexDescriptor& d = table_->GetIndexDescriptor(kFullTextIndex);
  const int32_t old_id = RecordIdOf(old_record);
  const int32_t new_id = RecordIdOf(new_record);
  bool changed = false;
  for (int16_t f : d.fields) {
    if (f == 0) break;
    const FieldDescriptor* field = TextIndexFieldDescriptor(f);
    if (!field) continue;
    if (field->data_type == dtString) {
      // A text whose stored bytes stay, under the same record ID, keeps its words.
      const size_t stored = size_t(field->physical_size) + 1;
      if (old_id == new_id && size_t(field->offset) + stored <= record_size_ &&
          std::memcmp(old_record + field->offset, new_record + field->offset, stored) == 0)
        continue;
      bool old_null = false, new_null = false;
      std::string old_wide, new_wide;
      std::string_view old_text = TextFieldValue(*field, old_record, old_null, old_wide);
      std::string_view new_text = TextFieldValue(*field, new_record, new_null, new_wide);
      if (old_null && new_null) continue;
      if (ModifyTextWords(f, field->name, record_number, old_id, new_id, old_text, new_text)) changed = true;
    } else if (field->data_type == dtBlob && field->sub_type == dstMemo) {
      // The record holding the open buffer is the changed one; a change
      // being undone passes the records the other way round.
      auto reference = [&](const uint8_t* r) {
        const size_t at = size_t(field->offset) + 1;
        return field->offset >= 25 && at + 4 <= record_size_ ? GetI32(r + at) : 0;
      };
      const bool reversed = reference(new_record) >= 0 && reference(old_record) < 0;
      TBlobBuffer* b = ModifiedTextBlob(*field, record_number, reversed ? old_record : new_record);
      if (!b) {
        // An unchanged memo costs nothing, unless the record's ID changed:
        // its keys then move from the old ID to the new one.
        if (old_id == new_id) continue;
        std::string_view stored = ReadTextMemo(*field, old_record);
        if (stored.empty()) continue;
        std::string memo(stored);
        if (ModifyTextWords(f, field->name, record_number, old_id, new_id, memo, memo)) changed = true;
        continue;
      }
      const std::string_view opened(reinterpret_cast<const char*>(b->original_.data()),
                                    std::min<size_t>(b->original_size_, b->original_.size()));
      const std::string_view current(reinterpret_cast<const char*>(b->contents_.data()),
                                     std::min<size_t>(b->size_, b->contents_.size()));
      if (ModifyTextWords(f, field->name, record_number, old_id, new_id, reversed ? current : opened,
                          reversed ? opened : current))
        changed = true;
    }
  }
  return changed;
}

void TDataCursor::DeleteRecordTextWords(int32_t record_number, const uint8_t* record) {
  if (!HasTextIndex()) return;
  PrepareTextKeyBatch();
  const int32_t id = RecordIdOf(record);
  ForEachTextIndexField(
      record,
      [&](int16_t f, const FieldDescriptor& field, std::string_view text) {
        DeleteTextWords(f, field.name, id, text);
        return true;
      },
      [&](int16_t f, const FieldDescriptor& field) {
        if (TBlobBuffer* b = ModifiedTextBlob(field, record_number, record, true)) {
          // The contents as opened are the stored words; the current contents
          // are those an append being undone has just added. Keys are the
          // record's own, so removing both sets can take nothing of another.
          const size_t size = std::min<size_t>(b->original_size_, b->original_.size());
          DeleteTextWords(f, field.name, id,
                          std::string_view(reinterpret_cast<const char*>(b->original_.data()), size));
          const size_t now = std::min<size_t>(b->size_, b->contents_.size());
          if (now != 0)
            DeleteTextWords(f, field.name, id,
                            std::string_view(reinterpret_cast<const char*>(b->contents_.data()), now));
        } else {
          // No buffer opened for the delete: the words are those of the memo
          // as stored, which must be read before its blocks are given back.
          const std::string memo(ReadTextMemo(field, record));
          if (!memo.empty()) DeleteTextWords(f, field.name, id, memo);
        }
        return true;
      });
}

std::string_view TDataCursor::ReadTextMemo(const FieldDescriptor& field, const uint8_t* record) {
  text_.blob_scratch.clear();
  if (field.offset < 25 || size_t(field.offset) + 1 + 4 > record_size_ || record[field.offset] == 0) return {};
  // OpenBlob may write a handle into the record: work on a copy.
  text_.record_scratch.assign(record, record + record_size_);
  uint8_t* copy = text_.record_scratch.data();
  const int32_t field_no = int32_t(&field - fields_.data()) + 1;
  OpenBlob(field_no, copy, {.no_request = true});
  try {
    const uint32_t size = GetBlobSize(field_no, copy, false);
    text_.blob_scratch.resize(size);
    if (size != 0) {
      const uint32_t got = GetBlob(field_no, copy, false, size, text_.blob_scratch.data(), 0);
      text_.blob_scratch.resize(std::min(got, size));
    }
  } catch (...) {
    FreeBlob(field_no, copy, false, false);
    throw;
  }
  FreeBlob(field_no, copy, false, false);
  return std::string_view(reinterpret_cast<const char*>(text_.blob_scratch.data()), text_.blob_scratch.size());
}

void TDataCursor::RebuildRecordTextWords(int32_t record_number, const uint8_t* record) {
  AddRecordWords(record_number, record, true);
}

bool TDataCursor::CheckRecordTextWords(int32_t record_number, const uint8_t* record) {
  if (!HasTextIndex()) return true;
  const int32_t id = RecordIdOf(record);
  return ForEachTextIndexField(
      record,
      [&](int16_t f, const FieldDescriptor& field, std::string_view text) {
        return CheckTextWords(f, field.name, record_number, id, text);
      },
      [&](int16_t f, const FieldDescriptor& field) {
        const std::string memo(ReadTextMemo(field, record));
        return memo.empty() || CheckTextWords(f, field.name, record_number, id, memo);
      });
}

// ---------------------------------------------------------------------------
// Text tests

const TLocaleStringList& TDataCursor::TextSearchWords(std::string_view field_name, std::string_view search) {
  // A filter scan asks the same question of every record: split it once.
  LoadTextIndexParams();
  if (const TLocaleStringList* cached = text_.CachedSearch(field_name, search)) return *cached;
  text_.BeginSearch();
  ExtractWords(field_name, true, text_.search_words, search);
  return text_.KeepSearch(field_name, search);
}

bool TDataCursor::TextSearch(int32_t, std::string_view field_name, std::string_view text, std::string_view search) {
  const TLocaleStringList& wanted = TextSearchWords(field_name, search);
  if (wanted.Count() == 0) return true;
  std::string_view filtered = FilterTextForIndex(*GetEngine(), table_name_, field_name, text, text_.filter_new);
  ExtractWords(field_name, false, text_.new_words, filtered);
  size_t at = 0;
  for (size_t i = 0; i < wanted.Count(); ++i) {
    std::string_view w = wanted[i];
    if (EndsWithWildcard(w)) {
      std::string_view prefix = w.substr(0, w.size() - 1);
      bool present = false;
      for (size_t k = 0; k < text_.new_words.Count() && !present; ++k)
        present = WordHasPrefix(locale_id_, text_.new_words[k], prefix);
      if (!present) return false;
    } else if (!text_.stop_words.Find(w, at) && !text_.new_words.Find(w, at)) {
      return false;
    }
  }
  return true;
}

uint32_t TDataCursor::TextOccurs(int32_t, std::string_view field_name, std::string_view text, std::string_view search) {
  const TLocaleStringList& wanted = TextSearchWords(field_name, search);
  if (wanted.Count() == 0) return 0;
  std::string_view filtered = FilterTextForIndex(*GetEngine(), table_name_, field_name, text, text_.filter_new);
  ExtractWords(field_name, false, text_.new_words, filtered);
  uint64_t total = 0;
  size_t at = 0;
  for (size_t i = 0; i < wanted.Count(); ++i) {
    std::string_view w = wanted[i];
    if (EndsWithWildcard(w)) {
      // Every word with the prefix counts, wherever the collation put it:
      // a binary search stops at any match, not the first one.
      std::string_view prefix = w.substr(0, w.size() - 1);
      for (size_t k = 0; k < text_.new_words.Count(); ++k)
        if (WordHasPrefix(locale_id_, text_.new_words[k], prefix)) total += TextWordCount(text_.new_words, k);
    } else if (!text_.stop_words.Find(w, at) && text_.new_words.Find(w, at)) {
      total += TextWordCount(text_.new_words, at);
    }
  }
  return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

void TDataCursor::CollectTextWordRecords(int32_t field_no, std::string_view word, TRecordsBitmap& bitmap) {
  const bool prefix = EndsWithWildcard(word);
  if (prefix) word.remove_suffix(1);
  uint8_t low[kFullTextKeySize];
  uint8_t high[kFullTextKeySize];
  BuildTextKey(field_no, word, 0, low);
  std::memcpy(high, low, kFullTextKeySize);
  IndexAccess& access = Access(kFullTextIndex);
  if (prefix) {
    const uint16_t length = uint16_t(std::min<size_t>(word.size(), kFullTextWordSize) + 1);
    access.keys.FillKeyLowBound(low, length);
    access.keys.FillKeyHighBound(high, length);
  } else {
    std::memset(low + kFullTextRecordOffset, 0x00, kFullTextKeySize - kFullTextRecordOffset);
    std::memset(high + kFullTextRecordOffset, 0xFF, kFullTextKeySize - kFullTextRecordOffset);
  }
  BTreeIndex& tree = TextTree();
  BTreePosition pos;
  bool found = false;
  if (!tree.SeekKey(low, kFullTextKeySize, PageSearch::kLowBound, pos, found) || !pos.Valid()) return;
  // The search lands on the last entry when every key is smaller.
  uint8_t entry[kFullTextKeySize];
  tree.ReadEntry(pos, entry);
  if (access.keys.CompareKeys(entry, low, kFullTextKeySize) < 0) return;
  tree.CollectRangeRecords(pos.page, bitmap, pos.entry, high, kFullTextKeySize);
}

void TDataCursor::TextIndexSearch(int32_t field_no, std::string_view field_name, std::string_view search,
                                  TRecordsBitmap& result) {
  const uint32_t slots = table_ ? table_->GetPhysicalRecordCount() : 0;
  result.SetSize(slots);
  result.ClearAll();
  if (!IsTextIndexField(field_no)) return;
  // Copy: the word list is reused by the splitter below.
  TLocaleStringList words = TextSearchWords(field_name, search);
  TRecordsBitmap one;
  bool first = true;
  size_t at = 0;
  for (size_t i = 0; i < words.Count(); ++i) {
    if (text_.stop_words.Find(words[i], at)) continue;
    TRecordsBitmap& target = first ? result : one;
    if (!first) {
      one.SetSize(slots);
      one.ClearAll();
    }
    CollectTextWordRecords(field_no, words[i], target);
    if (!first) result.AndWith(one);
    first = false;
    if (result.IsEmpty()) return;
  }
}

}  // namespace kvdb

// The full-text index: its parameter pages, the keys of record words kept
// over appends, changes and deletes, the text tests of TEXTSEARCH and
// TEXTOCCURS, and the index answer to TEXTSEARCH checked against a plain
// word split of random texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/locales.h"
#include "engine/core/word_splitting.h"
#include "engine/storage/open_table.h"
#include "tests/engine/cursor/text/text_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb::test {
namespace {

class TextIndexTest : public CursorTest {
 protected:
  // ID, Body (string 100), Notes (memo); Body and Notes are text-indexed.
  void MakeNotes(uint32_t page_size = 4096, uint32_t locale = 0) {
    TableStructure s = MakeStructure({{"ID", dtInteger}, {"Body", dtString, 100}, {"Notes", dtBlob, 0, dstMemo}},
                                     nullptr, {}, page_size, locale);
    s.text_index = FullTextIndexDescriptor({2, 3});
    CreateTableFiles("notes", s);
  }

  void Append(TDataCursor& c, int32_t id, const std::string& body, const std::string* memo = nullptr) {
    std::vector<uint8_t> rec = c.CreateRecordBuffer();
    c.InitRecord(rec.data());
    SetInt(c, rec.data(), 1, id);
    if (!body.empty()) SetText(c, rec.data(), 2, body);
    if (memo) {
      c.OpenBlob(3, rec.data(), {.mode = TDataCursor::kBlobWrite});
      c.PutBlob(3, rec.data(), false, uint32_t(memo->size()), reinterpret_cast<const uint8_t*>(memo->data()), 0);
    }
    c.AppendRecord(rec.data());
  }

  void ModifyBody(TDataCursor& c, int32_t id, const std::string& body) {
    std::vector<uint8_t> rec;
    ASSERT_TRUE(GoToId(c, id, rec));
    c.GetCurRecord(rec.data(), true);
    SetText(c, rec.data(), 2, body);
    c.ModifyRecord(rec.data());
  }

  void Delete(TDataCursor& c, int32_t id) {
    std::vector<uint8_t> rec;
    ASSERT_TRUE(GoToId(c, id, rec));
    c.DeleteRecord(rec.data());
  }

  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// ---- parameters ----

TEST_F(TextIndexTest, ParametersDefaultToTheEngineSettingsAndSurviveReopening) {
  KVDB_LOCAL_ONLY(
      "sets the full-text parameters straight on the cursor and reads their pages; a server's table gets them through "
      "create and alter");
  MakeNotes(1024);
  auto c = OpenCursor("notes", true);
  EXPECT_EQ(c->GetTextIndexStopWords().Count(), kDefaultStopWordCount);
  EXPECT_TRUE(c->GetTextIndexSpaceChars() == DefaultSpaceChars());
  EXPECT_TRUE(c->GetTextIndexIncludeChars() == DefaultIncludeChars());
  EXPECT_EQ(c->GetTable()->GetDataRootPage(kFullTextIndex), 0);

  // Enough stop words of varying length to need several 1024-byte pages.
  TLocaleStringList words;
  words.SetSorted(true);
  std::set<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    std::string w = "W" + std::to_string(i) + std::string(size_t(i % 13), 'Q');
    words.Add(w);
    expected.insert(w);
  }
  CharSet space = DefaultSpaceChars();
  space.Add('#');
  CharSet include = DefaultIncludeChars();
  include.Remove('_');
  c->SetTextIndexParams(words, space, include);
  c->CloseCursor();

  auto d = OpenCursor("notes", true);
  const TLocaleStringList& read = d->GetTextIndexStopWords();
  std::set<std::string> got;
  for (size_t i = 0; i < read.Count(); ++i) got.insert(read[i]);
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(d->GetTextIndexSpaceChars() == space);
  EXPECT_TRUE(d->GetTextIndexIncludeChars() == include);

  // The block continued on chained data pages.
  TIndexFile* file = d->GetTable()->IndexFile();
  int32_t page_no = d->GetTable()->GetDataRootPage(kFullTextIndex);
  int pages = 0;
  while (page_no != 0 && pages < 100) {
    TPage* p = file->GetPage(nullptr, kPageKindRaw, uint32_t(page_no));
    EXPECT_EQ(p->GetPageType(), kPageData);
    page_no = p->GetNextPage();
    file->ReleaseBuffer(p);
    ++pages;
  }
  EXPECT_GE(pages, 3);

  // A shorter block rewritten over the same chain reads back alone.
  TLocaleStringList few;
  few.SetSorted(true);
  few.Add("ONLY");
  d->SetTextIndexParams(few, space, include);
  d->CloseCursor();
  auto e = OpenCursor("notes", true);
  ASSERT_EQ(e->GetTextIndexStopWords().Count(), 1u);
  EXPECT_EQ(e->GetTextIndexStopWords()[0], "ONLY");
}

// Damaged parameter blocks: each is refused as index corruption, and none
// is read past its page.
TEST_F(TextIndexTest, DamagedParameterPagesAreCorruption) {
  KVDB_LOCAL_ONLY("damages the index file's pages");
  struct Case {
    const char* what;
    std::function<void(uint8_t* data, TPage* page, uint32_t usable)> damage;
  };
  const std::vector<Case> cases = {
      {"negative count", [](uint8_t* d, TPage*, uint32_t) { PutI32(d, -1); }},
      {"word longer than a page", [](uint8_t* d, TPage*, uint32_t usable) { PutI32(d + 4, int32_t(usable + 1)); }},
      {"negative word length", [](uint8_t* d, TPage*, uint32_t) { PutI32(d + 4, -7); }},
      {"count running past the chain", [](uint8_t* d, TPage*, uint32_t) { PutI32(d, 100000); }},
      {"short space set", [](uint8_t* d, TPage*, uint32_t) { PutI32(d + 4 + 4 + 3, 31); }},
      {"long include set", [](uint8_t* d, TPage*, uint32_t) { PutI32(d + 4 + 4 + 3 + 4 + 32, 33); }},
      {"data page of another type", [](uint8_t*, TPage* p, uint32_t) { p->SetPageType(kPageLeaf); }},
  };
  MakeNotes(1024);
  {
    auto c = OpenCursor("notes", true);
    TLocaleStringList one;
    one.SetSorted(true);
    one.Add("FOO");
    c->SetTextIndexParams(one, DefaultSpaceChars(), DefaultIncludeChars());
    c->CloseCursor();
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The first cursor keeps the table open, so the second sees the damaged page.
    auto holder = OpenCursor("notes");
    TIndexFile* file = holder->GetTable()->IndexFile();
    const int32_t first = holder->GetTable()->GetDataRootPage(kFullTextIndex);
    ASSERT_NE(first, 0);
    TPage* page = file->GetPage(nullptr, kPageKindRaw, uint32_t(first));
    std::vector<uint8_t> saved(page->RawData(), page->RawData() + page->DataSize());
    const uint8_t type = page->GetPageType();
    k.damage(page->RawData(), page, file->PageSize() - kPageHeaderSize);
    auto reader = OpenCursor("notes");
    EXPECT_EQ(RaisedCode([&] { reader->GetTextIndexStopWords(); }), KVDB_INDEXCORRUPT);
    std::memcpy(page->RawData(), saved.data(), saved.size());
    page->SetPageType(type);
    file->ReleaseBuffer(page);
  }
}

// ---- keys of record words ----

TEST_F(TextIndexTest, KeysFollowAppendModifyAndDelete) {
  KVDB_LOCAL_ONLY("reads the keys of the full-text tree in the table's own files");
  MakeNotes();
  auto c = OpenCursor("notes");
  Append(*c, 1, "the cat and the dog");
  std::vector<uint8_t> rec;
  ASSERT_TRUE(GoToId(*c, 1, rec));
  const int32_t id = TDataCursor::GetRecordID(rec.data());
  const int32_t slot = TDataCursor::GetRecordNumberField(rec.data());
  EXPECT_EQ(Sorted(WordsOfRecord(*c, id)), (std::vector<std::string>{"CAT", "DOG"}));
  for (const TextKey& k : AllTextKeys(*c)) {
    EXPECT_EQ(k.field, 2);
    EXPECT_EQ(k.record_number, slot);
  }

  ModifyBody(*c, 1, "the cat and the bird");
  EXPECT_EQ(Sorted(WordsOfRecord(*c, id)), (std::vector<std::string>{"BIRD", "CAT"}));

  // A NULL body has no words; giving it text again adds them.
  ASSERT_TRUE(GoToId(*c, 1, rec));
  c->GetCurRecord(rec.data(), true);
  SetNull(*c, rec.data(), 2);
  c->ModifyRecord(rec.data());
  EXPECT_TRUE(AllTextKeys(*c).empty());
  ModifyBody(*c, 1, "Mouse mouse MOUSE");
  EXPECT_EQ(WordsOfRecord(*c, id), (std::vector<std::string>{"MOUSE"}));

  Append(*c, 2, "another mouse");
  Delete(*c, 1);
  for (const TextKey& k : AllTextKeys(*c)) EXPECT_NE(k.record_id, id);
  EXPECT_EQ(AllTextKeys(*c).size(), 2u);
}

TEST_F(TextIndexTest, ChangingTheRecordIDMovesEveryOldKeyToTheNewID) {
  KVDB_LOCAL_ONLY("reads the keys of the full-text tree in the table's own files");
  // With kept record IDs a change may give the record another ID: the old
  // keys were inserted under the old ID and must be removed under it.
  MakeNotes();
  auto c = OpenCursor("notes");
  Append(*c, 1, "alpha beta gamma");
  std::vector<uint8_t> rec;
  ASSERT_TRUE(GoToId(*c, 1, rec));
  const int32_t old_id = TDataCursor::GetRecordID(rec.data());
  c->SetKeepRecordIDs(true);
  c->GetCurRecord(rec.data(), true);
  TDataCursor::SetRecordID(rec.data(), old_id + 500);
  SetText(*c, rec.data(), 2, "beta gamma delta");
  c->ModifyRecord(rec.data());
  c->SetKeepRecordIDs(false);
  EXPECT_TRUE(WordsOfRecord(*c, old_id).empty());
  EXPECT_EQ(Sorted(WordsOfRecord(*c, old_id + 500)), (std::vector<std::string>{"BETA", "DELTA", "GAMMA"}));

  // An unchanged memo's keys move with the ID too (the upkeep alone: a
  // record with a stored BLOB cannot change its ID through a modify).
  const std::string memo = "memo words";
  Append(*c, 2, "", &memo);
  ASSERT_TRUE(GoToId(*c, 2, rec));
  const int32_t memo_id = TDataCursor::GetRecordID(rec.data());
  std::vector<uint8_t> renamed = rec;
  TDataCursor::SetRecordID(renamed.data(), memo_id + 500);
  EXPECT_TRUE(c->ModifyRecordTextWords(TDataCursor::GetRecordNumberField(rec.data()), rec.data(), renamed.data()));
  EXPECT_TRUE(WordsOfRecord(*c, memo_id).empty());
  EXPECT_EQ(Sorted(WordsOfRecord(*c, memo_id + 500)), (std::vector<std::string>{"MEMO", "WORDS"}));
}

TEST_F(TextIndexTest, DeletingToleratesMissingKeysAndLongWordsAreCut) {
  KVDB_LOCAL_ONLY("reads the keys of the full-text tree in the table's own files");
  MakeNotes();
  auto c = OpenCursor("notes");
  const std::string long_word(70, 'x');
  Append(*c, 1, "kept " + long_word);
  std::vector<uint8_t> rec;
  ASSERT_TRUE(GoToId(*c, 1, rec));
  const int32_t id = TDataCursor::GetRecordID(rec.data());
  EXPECT_EQ(Sorted(WordsOfRecord(*c, id)), (std::vector<std::string>{"KEPT", std::string(61, 'X')}));

  // Lose one key behind the cursor's back: the delete still goes through.
  uint8_t key[kFullTextKeySize];
  c->BuildTextKey(2, "kept", id, key);
  CursorTestAccess::TextTree(*c).RemoveKey(key);
  Delete(*c, 1);
  EXPECT_TRUE(AllTextKeys(*c).empty());
}

// The keys of one record as the word list gives them: each list word that
// is not a stop word, upper-cased by the locale's table, once per key.
std::set<std::string> ListKeysOf(uint32_t locale, const TLocaleStringList& stop, const CharSet& include,
                                 const CharSet& space, int field, int32_t id, const std::string& text,
                                 bool with_stop_words = false) {
  TDataEngine engine;
  TLocaleStringList words(locale);
  ExtractTextWords(engine, "notes", "f", false, include, space, words, text);
  std::set<std::string> keys;
  const uint8_t* upper = UpperCaseTable(locale);
  for (size_t i = 0; i < words.Count(); ++i) {
    size_t at = 0;
    if (!with_stop_words && stop.Find(words[i], at)) continue;
    uint8_t key[kFullTextKeySize] = {1};
    EncodeWordKey(uint16_t(field), key + 1);
    for (size_t k = 0; k < std::min<size_t>(words[i].size(), 61); ++k) key[3 + k] = upper[uint8_t(words[i][k])];
    EncodeIntegerKey(id, key + 64);
    keys.insert(std::string(reinterpret_cast<const char*>(key), kFullTextKeySize));
  }
  return keys;
}

std::set<std::string> RawKeysOf(TDataCursor& c, int32_t id) {
  std::set<std::string> keys;
  BTreeIndex& tree = CursorTestAccess::TextTree(c);
  BTreePosition pos;
  if (!tree.First(pos)) return keys;
  uint8_t key[kFullTextKeySize];
  do {
    tree.ReadEntry(pos, key);
    if (int32_t(GetBE32(key + 64) ^ 0x80000000u) == id)
      keys.insert(std::string(reinterpret_cast<const char*>(key), kFullTextKeySize));
  } while (tree.Next(pos));
  return keys;
}

// Odd texts keep exactly the keys the word list gives, whatever the locale
// and the parameters: accents and case, digits, punctuation that joins or
// drops, words at and past the 61-character limit, zero bytes, empty texts.
class TextIndexWordKeysTest : public TextIndexTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TextIndexWordKeysTest, KeysAreThoseOfTheWordList) {
  KVDB_LOCAL_ONLY("reads the keys of the full-text tree in the table's own files");
  const uint32_t locale = GetParam();
  const std::string a61(61, 'a');
  const std::vector<std::string> texts = {
      "",
      "The cat, the CAT",
      "caf\xe9 CAF\xc9 Caf\xc9 cafe na\xefve NA\xcfVE r\xe9sum\xe9 RESUME",
      "route 66 R2D2 007 3.14 1,000 -5",
      "don't (stop) me-now! a@b #tag $5 100% [x] {y} ~z~ ^q| \"quoted\"",
      a61 + " " + a61 + "b " + std::string(60, 'A') + "\xe9 " + std::string(75, 'Z') + " z",
      "stra\xdf"
      "e STRASSE \xff\x9f \x9a\x8a \x9c\x8c \x9e\x8e \xb5 \xd7\xf7 \xaa\xba",
      "The AND of tHiS ab abc AB",
      "\x7f\x01tab\there\r\nline\x80\x81\xfe\xff end",
      "x",
      "   ,,, ... ---   ",
  };
  // The memo of record i: its body's text with zero bytes in and between words.
  auto memo_of = [&](size_t i) {
    std::string m = texts[i];
    for (size_t k = 3; k < m.size(); k += 7) m[k] = '\0';
    return m + std::string("ab\0c ", 5) + std::string(1, '\0');
  };

  struct Params {
    const char* name;
    CharSet include, space;
    std::vector<std::string> stop;
  };
  std::vector<Params> params;
  params.push_back({"defaults",
                    DefaultIncludeChars(),
                    DefaultSpaceChars(),
                    {"the", "AND", "of", "cafe", std::string("ab\0x", 4), std::string(61, 'A') + "b"}});
  {
    // "-" and "'" join words, zero bytes are part of them, "e" is in both
    // sets (a space wins), "#" ends words.
    Params p{"own sets", DefaultIncludeChars(), DefaultSpaceChars(), {"ME-NOW", "R2D2", "\xe9t\xe9"}};
    p.include.Add('-');
    p.include.Add('\'');
    p.include.Add(0);
    p.space.Remove('-');
    p.space.Add('e');
    p.space.Add('#');
    params.push_back(p);
  }
  for (size_t n = 0; n < params.size(); ++n) {
    const Params& p = params[n];
    SCOPED_TRACE(p.name);
    const std::string table = "words" + std::to_string(n);
    TableStructure st = MakeStructure({{"ID", dtInteger}, {"Body", dtString, 100}, {"Notes", dtBlob, 0, dstMemo}},
                                      nullptr, {}, 4096, locale);
    st.text_index = FullTextIndexDescriptor({2, 3});
    CreateTableFiles(table, st);
    TLocaleStringList stop(locale);
    stop.SetSorted(true);
    for (const std::string& w : p.stop) stop.Add(w);
    {
      auto e = OpenCursor(table, true);
      e->SetTextIndexParams(stop, p.space, p.include);
      e->CloseCursor();
    }
    auto c = OpenCursor(table);
    ASSERT_EQ(c->GetLocaleID(), locale);
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string memo = memo_of(i);
      Append(*c, int32_t(i + 1), texts[i], i % 3 == 2 ? nullptr : &memo);
    }
    auto expect_keys = [&](const char* step) {
      SCOPED_TRACE(step);
      size_t total = 0;
      std::vector<uint8_t> rec;
      for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_TRUE(GoToId(*c, int32_t(i + 1), rec));
        const int32_t id = TDataCursor::GetRecordID(rec.data());
        bool null_body = false;
        const std::string body = GetText(*c, rec.data(), 2, &null_body);
        std::set<std::string> want = ListKeysOf(locale, stop, p.include, p.space, 2, id, body);
        if (i % 3 != 2) want.merge(ListKeysOf(locale, stop, p.include, p.space, 3, id, memo_of(i)));
        const std::set<std::string> got = RawKeysOf(*c, id);
        EXPECT_EQ(got, want) << "record " << i + 1;
        total += got.size();
      }
      EXPECT_EQ(AllTextKeys(*c).size(), total);
    };
    expect_keys("appended");
    // Every body becomes another's (the memos stay), once in a transaction.
    for (int round = 0; round < 2; ++round) {
      if (round == 1) folder_->StartTransaction();
      for (size_t i = 0; i < texts.size(); ++i)
        ModifyBody(*c, int32_t(i + 1), texts[(i + 3 + size_t(round)) % texts.size()]);
      if (round == 1) folder_->Commit();
      expect_keys(round == 0 ? "modified" : "modified in a transaction");
    }
    for (size_t i = 0; i < texts.size(); ++i) Delete(*c, int32_t(i + 1));
    EXPECT_TRUE(AllTextKeys(*c).empty());
    c->CloseCursor();
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, TextIndexWordKeysTest, ::testing::Values(0u, 0x0409u, 0x0407u));

TEST_F(TextIndexTest, MemoWordsAreIndexedFromTheBlobBuffers) {
  KVDB_LOCAL_ONLY("reads the keys of the full-text tree in the table's own files");
  MakeNotes();
  auto c = OpenCursor("notes");
  const std::string memo = "first memo words; more words here";
  Append(*c, 1, "", &memo);
  std::vector<uint8_t> rec;
  ASSERT_TRUE(GoToId(*c, 1, rec));
  const int32_t id = TDataCursor::GetRecordID(rec.data());
  std::vector<std::string> fields3;
  for (const TextKey& k : AllTextKeys(*c))
    if (k.field == 3 && k.record_id == id) fields3.push_back(k.word);
  EXPECT_EQ(Sorted(fields3), (std::vector<std::string>{"FIRST", "HERE", "MEMO", "MORE", "WORDS"}));

  // Rewriting the memo replaces its words.
  ASSERT_TRUE(GoToId(*c, 1, rec));
  c->GetCurRecord(rec.data(), true);
  c->OpenBlob(3, rec.data(), {.mode = TDataCursor::kBlobWrite});
  c->TruncateBlob(3, rec.data(), false, 0);
  const std::string next = "second memo";
  c->PutBlob(3, rec.data(), false, uint32_t(next.size()), reinterpret_cast<const uint8_t*>(next.data()), 0);
  c->ModifyRecord(rec.data());
  EXPECT_EQ(Sorted(WordsOfRecord(*c, id)), (std::vector<std::string>{"MEMO", "SECOND"}));

  // Rebuilding reads the stored memo; checking finds every key.
  ASSERT_TRUE(GoToId(*c, 1, rec));
  const int32_t slot = TDataCursor::GetRecordNumberField(rec.data());
  EXPECT_TRUE(c->CheckRecordTextWords(slot, rec.data()));
  // Rebuilding (into an emptied index, as repair does) restores the keys.
  uint8_t key[kFullTextKeySize];
  for (const char* w : {"second", "memo"}) {
    c->BuildTextKey(3, w, id, key);
    CursorTestAccess::TextTree(*c).RemoveKey(key);
    EXPECT_FALSE(c->CheckRecordTextWords(slot, rec.data()));
  }
  c->RebuildRecordTextWords(slot, rec.data());
  EXPECT_TRUE(c->CheckRecordTextWords(slot, rec.data()));
  EXPECT_EQ(Sorted(WordsOfRecord(*c, id)), (std::vector<std::string>{"MEMO", "SECOND"}));

  // Emptying the memo removes its words.
  ASSERT_TRUE(GoToId(*c, 1, rec));
  c->GetCurRecord(rec.data(), true);
  c->OpenBlob(3, rec.data(), {.mode = TDataCursor::kBlobWrite});
  c->TruncateBlob(3, rec.data(), false, 0);
  c->ModifyRecord(rec.data());
  EXPECT_TRUE(WordsOfRecord(*c, id).empty());

  Delete(*c, 1);
  EXPECT_TRUE(AllTextKeys(*c).empty());
}

// A change that fails after its words were written undoes them with the
// records swapped (modify) or by deleting the new record's words (append);
// memo words come from the open buffer either way.
TEST_F(TextIndexTest, MemoWordUpkeepCanBeUndone) {
  KVDB_LOCAL_ONLY("reads the keys of the full-text tree in the table's own files");
  MakeNotes();
  auto c = OpenCursor("notes", true);
  const std::string memo = "one two";
  Append(*c, 1, "", &memo);
  std::vector<uint8_t> stored;
  ASSERT_TRUE(GoToId(*c, 1, stored));
  const int32_t id = TDataCursor::GetRecordID(stored.data());
  const int32_t slot = TDataCursor::GetRecordNumberField(stored.data());

  std::vector<uint8_t> changed = stored;
  c->OpenBlob(3, changed.data(), {.mode = TDataCursor::kBlobWrite});
  c->TruncateBlob(3, changed.data(), false, 0);
  const std::string next = "three";
  c->PutBlob(3, changed.data(), false, uint32_t(next.size()), reinterpret_cast<const uint8_t*>(next.data()), 0);
  EXPECT_TRUE(c->ModifyRecordTextWords(slot, stored.data(), changed.data()));
  EXPECT_EQ(WordsOfRecord(*c, id), (std::vector<std::string>{"THREE"}));
  EXPECT_TRUE(c->ModifyRecordTextWords(slot, changed.data(), stored.data()));
  EXPECT_EQ(Sorted(WordsOfRecord(*c, id)), (std::vector<std::string>{"ONE", "TWO"}));
  c->FreeAllBlobs(true);

  std::vector<uint8_t> fresh = c->CreateRecordBuffer();
  c->InitRecord(fresh.data());
  TDataCursor::SetRecordID(fresh.data(), id + 1);
  c->OpenBlob(3, fresh.data(), {.mode = TDataCursor::kBlobWrite});
  const std::string added = "four five";
  c->PutBlob(3, fresh.data(), false, uint32_t(added.size()), reinterpret_cast<const uint8_t*>(added.data()), 0);
  c->AddRecordTextWords(slot + 1, fresh.data());
  EXPECT_EQ(Sorted(WordsOfRecord(*c, id + 1)), (std::vector<std::string>{"FIVE", "FOUR"}));
  c->DeleteRecordTextWords(slot + 1, fresh.data());
  EXPECT_TRUE(WordsOfRecord(*c, id + 1).empty());
  EXPECT_EQ(AllTextKeys(*c).size(), 2u);
  c->FreeAllBlobs(true);
}

// ---- text tests ----

TEST_F(TextIndexTest, TextSearchAndTextOccursOnOneValue) {
  MakeNotes();
  auto c = OpenCursor("notes");
  struct Case {
    const char* text;
    const char* search;
    bool found;
    uint32_t occurs;
  };
  const Case cases[] = {
      {"database", "data*", true, 1},
      {"database", "data", false, 0},
      {"the the", "the", true, 0},  // a stop word is present, counts nothing
      {"cat CAT cat", "cat", true, 3},
      {"red car", "red car*", true, 2},
      {"red bus", "red car*", false, 1},
      {"anything", "", true, 0},  // no search words
      {"", "cat", false, 0},
      // Every word with the prefix counts, however many there are.
      {"car cart carton carbon care cargo caravan carp cars carat", "car*", true, 10},
      {"carbon carbon CARBON car", "CAR*", true, 4},
      {"don't", "dont", true, 1},  // dropped characters vanish
      {"x-ray", "ray", true, 1},   // "-" ends a word by default
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.text) + " / " + k.search);
    EXPECT_EQ(c->TextSearch(2, "Body", k.text, k.search), k.found);
    EXPECT_EQ(c->TextOccurs(2, "Body", k.text, k.search), k.occurs);
  }
  // Zero bytes are neither space nor include characters: the padding after
  // a shorter column value drops out, and so does a zero inside a text.
  const std::string padded = std::string("cat dog") + std::string(20, '\0');
  EXPECT_TRUE(c->TextSearch(2, "Body", padded, "dog"));
  EXPECT_EQ(c->TextOccurs(2, "Body", padded, "cat"), 1u);
  const std::string joined = std::string("cat") + std::string(3, '\0') + "dog";
  EXPECT_TRUE(c->TextSearch(2, "Body", joined, "catdog"));
  EXPECT_FALSE(c->TextSearch(2, "Body", joined, "cat"));
}

// ---- the index answer against a plain split ----

// A plain word split with the table's sets, upper-cased, with counts.
std::map<std::string, int> SplitWords(const std::string& text, const CharSet& space, const CharSet& include,
                                      bool wildcards, uint32_t locale) {
  std::map<std::string, int> words;
  const uint8_t* upper = UpperCaseTable(locale);
  std::string w;
  auto finish = [&] {
    if (!w.empty()) ++words[w];
    w.clear();
  };
  for (char ch : text) {
    const uint8_t u = uint8_t(ch);
    const bool star = wildcards && ch == '*';
    if (space.Contains(u) && !star) {
      finish();
    } else if (include.Contains(u) || star) {
      if (w.size() < 61) w.push_back(char(upper[u]));
    }
  }
  finish();
  return words;
}

struct Model {
  uint32_t locale = 0;
  CharSet space, include;
  std::set<std::string> stop;
  bool IsStop(const std::string& w) const { return stop.count(w) != 0; }
  static bool HasPrefix(const std::map<std::string, int>& words, const std::string& p) {
    for (const auto& [w, n] : words)
      if (w.compare(0, p.size(), p) == 0 && w.size() >= p.size()) return true;
    return false;
  }
  bool Search(const std::string& text, const std::string& query) const {
    auto words = SplitWords(text, space, include, false, locale);
    for (const auto& [q, n] : SplitWords(query, space, include, true, locale)) {
      if (q.back() == '*') {
        if (!HasPrefix(words, q.substr(0, q.size() - 1))) return false;
      } else if (!IsStop(q) && !words.count(q)) {
        return false;
      }
    }
    return true;
  }
  uint32_t Occurs(const std::string& text, const std::string& query) const {
    auto words = SplitWords(text, space, include, false, locale);
    uint32_t total = 0;
    for (const auto& [q, n] : SplitWords(query, space, include, true, locale)) {
      if (q.back() == '*') {
        const std::string p = q.substr(0, q.size() - 1);
        for (const auto& [w, k] : words)
          if (w.compare(0, p.size(), p) == 0) total += uint32_t(k);
      } else if (!IsStop(q) && words.count(q)) {
        total += uint32_t(words.at(q));
      }
    }
    return total;
  }
  // The index holds no stop words: a record passes when it holds every
  // other search word; with none left nothing passes.
  bool IndexPasses(const std::string& text, const std::string& query) const {
    auto words = SplitWords(text, space, include, false, locale);
    for (const std::string& s : stop) words.erase(s);
    bool any = false;
    for (const auto& [q, n] : SplitWords(query, space, include, true, locale)) {
      if (IsStop(q)) continue;
      any = true;
      if (q.back() == '*' ? !HasPrefix(words, q.substr(0, q.size() - 1)) : !words.count(q)) return false;
    }
    return any;
  }
};

// Byte order and a collating locale (the word part of a key compares by it).
class TextIndexRandomTest : public TextIndexTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TextIndexRandomTest, RandomTextsAgainstAPlainSplitStress) {
  KVDB_LOCAL_ONLY("searches the full-text tree of the table's own files into a bitmap");
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(SeedTrace(seed));
  std::mt19937_64 rng(seed);
  MakeNotes(1024, GetParam());

  Model model;
  model.locale = GetParam();
  model.space = DefaultSpaceChars();
  model.include = DefaultIncludeChars();
  // "-" joins words here and "#" separates them.
  model.space.Remove('-');
  model.include.Add('-');
  model.space.Add('#');
  model.stop = {"THE", "AND", "ZED", "OF"};
  {
    auto c = OpenCursor("notes", true);
    TLocaleStringList stop;
    stop.SetSorted(true);
    for (const char* w : {"the", "And", "ZED", "of"}) stop.Add(w);
    c->SetTextIndexParams(stop, model.space, model.include);
    c->CloseCursor();
  }

  const std::vector<std::string> vocabulary = {
      "apple", "Apricot", "application", "apply", "banana", "band",        "bandana",
      "cat",   "catalog", "Category",    "dog",   "dot",    "the",         "and",
      "ZED",   "zebra",   "x-ray",       "don't", "e-mail", "data",        "database",
      "datum", "caf\xe9", "CAF\xc9S",    "of",    "a#b",    "mississippi", std::string(64, 'm'),
      "q",     "Q"};
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  auto random_text = [&]() {
    std::string t;
    const size_t words = 1 + pick(7);
    for (size_t i = 0; i < words; ++i) {
      if (!t.empty()) t += pick(4) == 0 ? ", " : " ";
      t += vocabulary[pick(vocabulary.size())];
    }
    return t.substr(0, 59);  // the field holds 59 characters
  };
  auto random_query = [&]() {
    std::string q;
    const size_t words = 1 + pick(3);
    for (size_t i = 0; i < words; ++i) {
      if (!q.empty()) q += " ";
      std::string w = vocabulary[pick(vocabulary.size())];
      if (pick(3) == 0) w = w.substr(0, 1 + pick(std::min<size_t>(4, w.size()))) + "*";
      q += w;
    }
    return q;
  };

  auto c = OpenCursor("notes");
  ASSERT_EQ(c->GetLocaleID(), GetParam());
  std::map<int32_t, std::string> texts;  // by ID
  int32_t next_id = 1;
  auto check = [&](TDataCursor& cur) {
    // The stored texts by physical record number.
    std::map<int32_t, std::string> by_slot;
    std::vector<uint8_t> rec(cur.GetRecordSize());
    cur.SetToBegin();
    while (cur.GetNextRecord(rec.data()) == kStatusOk)
      by_slot[TDataCursor::GetRecordNumberField(rec.data())] = GetText(cur, rec.data(), 2);
    ASSERT_EQ(by_slot.size(), texts.size());
    for (int q = 0; q < 25; ++q) {
      const std::string query = random_query();
      SCOPED_TRACE(query);
      TRecordsBitmap got;
      cur.TextIndexSearch(2, "Body", query, got);
      for (const auto& [slot, text] : by_slot) {
        ASSERT_EQ(got.IsSet(slot), model.IndexPasses(text, query)) << text;
        ASSERT_EQ(cur.TextSearch(2, "Body", text, query), model.Search(text, query)) << text;
        ASSERT_EQ(cur.TextOccurs(2, "Body", text, query), model.Occurs(text, query)) << text;
      }
      std::set<int32_t> slots;
      for (const auto& [slot, text] : by_slot) slots.insert(slot);
      for (uint32_t n = 0; got.FindNext(n);) ASSERT_TRUE(slots.count(int32_t(n))) << n;
    }
  };

  const long records = StressSize(3000, 150);
  for (long i = 0; i < records; ++i) {
    const std::string t = random_text();
    Append(*c, next_id, t);
    texts[next_id++] = t;
  }
  check(*c);
  for (int round = 0; round < 3; ++round) {
    // The middle round runs in a transaction: its words are collected, and
    // removed and added in the index's order when searched and at the commit.
    const bool in_transaction = round == 1;
    if (in_transaction) folder_->StartTransaction();
    for (long i = 0; i < records / 3; ++i) {
      const size_t what = pick(6);
      auto it = texts.begin();
      std::advance(it, pick(texts.size()));
      if (what < 3) {
        const std::string t = random_text();
        ModifyBody(*c, it->first, t);
        it->second = t;
      } else if (what < 4) {
        Delete(*c, it->first);
        texts.erase(it);
      } else {
        const std::string t = random_text();
        Append(*c, next_id, t);
        texts[next_id++] = t;
      }
      if (in_transaction && i == records / 6) check(*c);
    }
    if (in_transaction) folder_->Commit();
    check(*c);
  }
  // Another cursor reads the same parameters from the pages.
  c->CloseCursor();
  auto d = OpenCursor("notes");
  check(*d);
}

INSTANTIATE_TEST_SUITE_P(Locales, TextIndexRandomTest, ::testing::Values(0u, 0x0409u, 0x0407u));

// TEXTSEARCH and TEXTOCCURS in filter expressions reach the index and the
// text tests of the cursor.
TEST_F(TextIndexTest, FilterExpressionsUseTheTextIndex) {
  MakeNotes();
  auto c = OpenCursor("notes");
  Append(*c, 1, "red car in the garage");
  Append(*c, 2, "red carpet");
  Append(*c, 3, "blue car car car");
  Append(*c, 4, "the and of");
  struct Case {
    const char* filter;
    int32_t count;
  };
  const Case cases[] = {
      {"TEXTSEARCH('red car*' IN Body)", 2},       {"TEXTSEARCH('car' IN Body)", 2},
      {"TEXTOCCURS('car' IN Body) >= 3", 1},       {"TEXTOCCURS('car*' IN Body) = 1", 2},
      {"ID > 1 AND TEXTSEARCH('red' IN Body)", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.filter);
    TFilter* f = c->AddFilter(k.filter);
    c->ActivateFilter(f);
    EXPECT_EQ(c->GetRecordCount(), k.count);
    c->DropFilter(f);
  }
  // The index answer follows a change.
  ModifyBody(*c, 3, "red car");
  TFilter* f = c->AddFilter("TEXTSEARCH('red car' IN Body)");
  c->ActivateFilter(f);
  EXPECT_EQ(c->GetRecordCount(), 2);
  c->DropFilter(f);
}

TEST_F(TextIndexTest, AWideColumnIsIndexedByItsCharacters) {
  // Body holds UTF-16: read as bytes it would end at the zero high half of
  // its first letter and index one-letter words.
  TableStructure s = MakeStructure({{"ID", dtInteger}, {"Body", dtString, 40, dstWideChar}});
  s.text_index = FullTextIndexDescriptor({2});
  CreateTableFiles("wide", s);
  auto c = OpenCursor("wide");
  const FieldDescriptor body = c->GetFieldDescriptor(2);
  auto put = [&](std::vector<uint8_t>& rec, const std::u16string& text) {
    rec[body.offset] = 1;
    std::fill(rec.begin() + body.offset + 1, rec.begin() + body.offset + 1 + body.physical_size, 0);
    for (size_t i = 0; i < text.size(); ++i) PutU16(rec.data() + body.offset + 1 + 2 * i, uint16_t(text[i]));
  };
  for (const auto& [id, text] : std::vector<std::pair<int32_t, std::u16string>>{
           {1, u"red car in the garage"}, {2, u"blue \u00E9t\u00E9 car"}, {3, u"green"}}) {
    std::vector<uint8_t> rec = c->CreateRecordBuffer();
    c->InitRecord(rec.data());
    SetInt(*c, rec.data(), 1, id);
    put(rec, text);
    c->AppendRecord(rec.data());
  }
  // The keys are read from the table's own files, which only a local cursor
  // has; the searches below hold through a server too.
  auto words = [&](int32_t id) {
    std::vector<uint8_t> rec;
    if (RemoteCursors() || !GoToId(*c, id, rec)) return std::vector<std::string>{};
    return Sorted(WordsOfRecord(*c, TDataCursor::GetRecordID(rec.data())));
  };
  if (!RemoteCursors()) {
    EXPECT_EQ(words(1), Sorted({"RED", "CAR", "GARAGE"}));
    EXPECT_EQ(words(2), Sorted({"BLUE", "\xC9T\xC9", "CAR"}));
  }
  const struct {
    const char* filter;
    int32_t count;
  } cases[] = {
      {"TEXTSEARCH('car' IN Body)", 2}, {"TEXTSEARCH('garage' IN Body)", 1}, {"TEXTOCCURS('car' IN Body) = 1", 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.filter);
    TFilter* f = c->AddFilter(k.filter);
    c->ActivateFilter(f);
    EXPECT_EQ(c->GetRecordCount(), k.count);
    c->DropFilter(f);
  }
  // A change moves the record's words.
  std::vector<uint8_t> rec;
  ASSERT_TRUE(GoToId(*c, 3, rec));
  c->GetCurRecord(rec.data(), true);
  put(rec, u"yellow car");
  c->ModifyRecord(rec.data());
  if (!RemoteCursors()) EXPECT_EQ(words(3), Sorted({"YELLOW", "CAR"}));
  TFilter* yellow = c->AddFilter("TEXTSEARCH('yellow' IN Body)");
  c->ActivateFilter(yellow);
  EXPECT_EQ(c->GetRecordCount(), 1);
  c->DropFilter(yellow);
}

}  // namespace
}  // namespace kvdb::test

// Words of records changed inside a transaction: collected and put into the
// full-text index in key order at the commit, found by the transaction's own
// searches before that, dropped by a rollback, and a commit that cannot put
// them in fails and rolls back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/text_key_batch.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/open_table.h"
#include "tests/engine/cursor/text/text_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb::test {
namespace {

class TransactionWordsTest : public CursorTest {
 protected:
  ~TransactionWordsTest() override { TTextKeyBatch::SetLimit(0); }

  // ID, Body (string 100), the full-text index over Body.
  void MakeNotes(const std::string& name = "notes", uint32_t page_size = 4096, uint32_t locale = 0) {
    TableStructure s = MakeStructure({{"ID", dtInteger}, {"Body", dtString, 100}}, nullptr, {}, page_size, locale);
    s.text_index = FullTextIndexDescriptor({2});
    CreateTableFiles(name, s);
  }

  static void Append(TDataCursor& c, int32_t id, const std::string& body) {
    std::vector<uint8_t> rec = c.CreateRecordBuffer();
    c.InitRecord(rec.data());
    SetInt(c, rec.data(), 1, id);
    SetText(c, rec.data(), 2, body);
    c.AppendRecord(rec.data());
  }

  static void ModifyBody(TDataCursor& c, int32_t id, const std::string& body) {
    std::vector<uint8_t> rec;
    ASSERT_TRUE(GoToId(c, id, rec));
    c.GetCurRecord(rec.data(), true);
    SetText(c, rec.data(), 2, body);
    c.ModifyRecord(rec.data());
  }

  static void Delete(TDataCursor& c, int32_t id) {
    std::vector<uint8_t> rec;
    ASSERT_TRUE(GoToId(c, id, rec));
    c.DeleteRecord(rec.data());
  }

  // The IDs of the records an index-answered TEXTSEARCH finds.
  static std::vector<int32_t> Found(TDataCursor& c, const std::string& words) {
    TFilter* f = c.AddFilter("TEXTSEARCH('" + words + "' IN Body)");
    c.ActivateFilter(f);
    EXPECT_EQ(f->Level, 2) << "answered by the index";
    std::vector<int32_t> ids = GetInts(c, 1);
    c.DropFilter(f);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Keys as (word, record ID) pairs, for comparing runs with each other.
  static std::vector<std::pair<std::string, int32_t>> Keys(TDataCursor& c) {
    std::vector<std::pair<std::string, int32_t>> out;
    for (const TextKey& k : AllTextKeys(c)) out.emplace_back(k.word, k.record_id);
    return out;
  }

  // Verifies the table, which needs it closed, and opens `c` again.
  bool Verifies(std::unique_ptr<TDataCursor>& c, const std::string& name = "notes") {
    c.reset();
    std::vector<std::string> log;
    auto check = NewCursor(name, true);
    check->SetLogCallback([&](const std::string& line) { log.push_back(line); });
    const bool ok = check->RepairTable({.verify_only = true});
    check.reset();
    c = OpenCursor(name);
    if (!ok)
      for (const std::string& line : log) ADD_FAILURE() << line;
    return ok;
  }
};

// One script of appends, changes and deletes, some of records whose words are
// still collected, run outside a transaction and inside one with batches of
// several sizes: the index ends the same, and sound. With a collating locale
// the words' order differs from their bytes' (accented letters among the
// plain ones). The early records' words lie far behind the latest collected
// ones when they change.
TEST_F(TransactionWordsTest, ChangesInsideATransactionLeaveTheSameKeysAsSingleChanges) {
  KVDB_LOCAL_ONLY("reads the keys of the full-text tree in the table's own files");
  constexpr int32_t kRecords = 150;
  const std::vector<std::string> extra = {"\xE9cole", "ecole", "faux", "\xC4pfel", "apfel", "zebra", "\xF6l", "ol"};
  auto script = [&](TDataCursor& c) {
    for (int32_t id = 1; id <= kRecords; ++id)
      Append(c, id,
             "word" + std::to_string(id % 7) + " common item" + std::to_string(id) + " the " +
                 extra[size_t(id) % extra.size()] + " " + extra[size_t(id * 3) % extra.size()]);
    for (int32_t id = 5; id <= kRecords; id += 5)
      ModifyBody(c, id, "changed word" + std::to_string(id % 3) + " common");
    for (int32_t id = 3; id <= kRecords; id += 9) Delete(c, id);
    Append(c, kRecords + 1, "late common arrival");
    ModifyBody(c, kRecords + 1, "late departure");
  };
  for (uint32_t locale : {0u, 0x0407u}) {
    SCOPED_TRACE(locale);
    const std::string tag = std::to_string(locale);
    MakeNotes("single" + tag, 4096, locale);
    std::vector<std::pair<std::string, int32_t>> expected;
    {
      auto c = OpenCursor("single" + tag);
      script(*c);
      expected = Keys(*c);
    }
    ASSERT_FALSE(expected.empty());
    for (size_t limit : {size_t(1), size_t(4), size_t(0)}) {
      SCOPED_TRACE(limit);
      const std::string name = "batch" + std::to_string(limit) + "_" + tag;
      MakeNotes(name, 4096, locale);
      TTextKeyBatch::SetLimit(limit);
      auto c = OpenCursor(name);
      folder_->StartTransaction();
      script(*c);
      folder_->Commit();
      EXPECT_EQ(Keys(*c), expected);
      EXPECT_TRUE(Verifies(c, name));
    }
  }
}

TEST_F(TransactionWordsTest, TheTransactionFindsItsOwnWordsAndOthersDoNot) {
  MakeNotes();
  auto c = OpenCursor("notes");
  Append(*c, 1, "old apple");
  folder_->StartTransaction();
  Append(*c, 2, "new apple");
  Append(*c, 3, "new pear");
  // The same cursor and a second one on the same table see the uncommitted words.
  EXPECT_EQ(Found(*c, "new"), (std::vector<int32_t>{2, 3}));
  auto second = OpenCursor("notes");
  EXPECT_EQ(Found(*second, "apple"), (std::vector<int32_t>{1, 2}));
  // Words collected after a search are found as well.
  Append(*c, 4, "new plum");
  EXPECT_EQ(Found(*second, "new"), (std::vector<int32_t>{2, 3, 4}));
  folder_->Commit();
  EXPECT_EQ(Found(*c, "new apple"), (std::vector<int32_t>{2}));
  second.reset();
  EXPECT_TRUE(Verifies(c));
}

TEST_F(TransactionWordsTest, ARollbackDropsTheCollectedWords) {
  MakeNotes();
  auto c = OpenCursor("notes");
  Append(*c, 1, "kept word");
  const auto before = Keys(*c);
  folder_->StartTransaction();
  Append(*c, 2, "dropped word");
  ModifyBody(*c, 1, "changed word");
  folder_->Rollback();
  EXPECT_EQ(Keys(*c), before);
  EXPECT_EQ(Found(*c, "word"), (std::vector<int32_t>{1}));
  EXPECT_TRUE(Found(*c, "dropped").empty());
  EXPECT_TRUE(Verifies(c));
  // The next transaction starts with nothing collected.
  folder_->StartTransaction();
  Append(*c, 3, "fresh word");
  folder_->Commit();
  EXPECT_EQ(Found(*c, "word"), (std::vector<int32_t>{1, 3}));
}

TEST_F(TransactionWordsTest, ACommitThatCannotIndexTheWordsRollsBackWhole) {
  KVDB_LOCAL_ONLY("damages the full-text root in the table's own index file");
  MakeNotes();
  auto c = OpenCursor("notes");
  Append(*c, 1, "committed text");
  const auto before = Keys(*c);
  folder_->StartTransaction();
  Append(*c, 2, "lost text");
  Append(*c, 3, "more lost words");
  // The index's root now names a page beyond the file: putting the collected
  // words in fails at the commit.
  TDataTable* table = c->GetTable();
  table->IndexFile()->SetRootPage(kFullTextIndex, int32_t(table->GetIndexPageCount() + 50));
  EXPECT_EQ(RaisedCode([&] { folder_->Commit(); }), KVDB_INDEXCORRUPT);
  folder_->Rollback();
  EXPECT_EQ(c->GetTotalRecordCount(), 1);
  EXPECT_EQ(Keys(*c), before);
  EXPECT_EQ(Found(*c, "text"), (std::vector<int32_t>{1}));
  EXPECT_TRUE(Verifies(c));
}

// Records deleted inside a transaction: their words are gone for the
// transaction's own searches at once (also for words collected after a
// search), and the commit leaves the keys that deleting them one by one
// outside a transaction leaves, with batches of several sizes.
TEST_F(TransactionWordsTest, DeletedWordsAreGoneInsideTheTransactionAndAfterIt) {
  auto fill = [](TDataCursor& c) {
    for (int32_t id = 1; id <= 60; ++id)
      Append(c, id, "common word" + std::to_string(id % 5) + " item" + std::to_string(id));
  };
  auto first_deletes = [](TDataCursor& c) {
    for (int32_t id = 2; id <= 60; id += 4) Delete(c, id);
  };
  auto second_deletes = [](TDataCursor& c) {
    for (int32_t id = 1; id <= 60; id += 6) Delete(c, id);
    Delete(c, 60);
  };
  std::vector<int32_t> left;
  for (int32_t id = 1; id <= 60; ++id)
    if ((id - 2) % 4 != 0 && (id - 1) % 6 != 0 && id != 60) left.push_back(id);
  MakeNotes("single");
  std::vector<std::pair<std::string, int32_t>> expected;
  {
    auto c = OpenCursor("single");
    fill(*c);
    first_deletes(*c);
    second_deletes(*c);
    expected = Keys(*c);
  }
  for (size_t limit : {size_t(1), size_t(7), size_t(0)}) {
    SCOPED_TRACE(limit);
    const std::string name = "batch" + std::to_string(limit);
    MakeNotes(name);
    TTextKeyBatch::SetLimit(limit);
    auto c = OpenCursor(name);
    fill(*c);
    folder_->StartTransaction();
    first_deletes(*c);
    auto second = OpenCursor(name);
    EXPECT_EQ(Found(*second, "word2"), (std::vector<int32_t>{7, 12, 17, 27, 32, 37, 47, 52, 57}));
    second_deletes(*c);
    EXPECT_EQ(Found(*c, "common"), left);
    EXPECT_TRUE(Found(*second, "item60").empty());
    folder_->Commit();
    second.reset();
    EXPECT_EQ(Keys(*c), expected);
    EXPECT_EQ(Found(*c, "common"), left);
    EXPECT_TRUE(Verifies(c, name));
  }
}

// Under a collating locale the words' order in the index is not their byte
// order (accents, joined words, words the collation may hold equal): the
// keys collected by a transaction go in in that order, and the removals it
// collects still find every key of the deleted records, over many small
// pages.
TEST_F(TransactionWordsTest, DeletedWordsFollowTheCollationOrder) {
  const std::vector<std::string> vocabulary = {"co-op", "coop", "coat", "cafe",  "caf\xe9", "caff", "CAF\xc9S",
                                               "don't", "dont", "done", "x-ray", "xray",    "xerox"};
  auto fill = [&](TDataCursor& c) {
    // Hyphens and apostrophes join words.
    TLocaleStringList stop;
    CharSet space, include;
    c.GetTextIndexParams(stop, space, include);
    space.Remove('-');
    space.Remove('\'');
    include.Add('-');
    include.Add('\'');
    // A server's table takes its parameters with its structure only: through
    // a server both tables split their words at the defaults.
    if (!c.IsRemote()) c.SetTextIndexParams(stop, space, include);
    for (int32_t id = 1; id <= 400; ++id) {
      std::string body = "item" + std::to_string(id);
      for (size_t w = 0; w < 4; ++w) body += " " + vocabulary[(size_t(id) * 7 + w * 5) % vocabulary.size()];
      Append(c, id, body);
    }
  };
  auto deletes = [](TDataCursor& c) {
    for (int32_t id = 1; id <= 400; ++id)
      if (id % 3 != 0) Delete(c, id);
  };
  for (uint32_t locale : {0x0409u, 0x0407u}) {
    SCOPED_TRACE(locale);
    const std::string single = "single" + std::to_string(locale), batched = "batched" + std::to_string(locale);
    MakeNotes(single, 1024, locale);
    MakeNotes(batched, 1024, locale);
    std::vector<std::pair<std::string, int32_t>> expected;
    {
      auto c = OpenCursor(single);
      fill(*c);
      deletes(*c);
      expected = Keys(*c);
    }
    auto c = OpenCursor(batched);
    fill(*c);
    folder_->StartTransaction();
    deletes(*c);
    folder_->Commit();
    EXPECT_EQ(Keys(*c), expected);
    EXPECT_TRUE(Verifies(c, batched));
    // The words collected by appends go in in the same order, whole or in
    // batches that end among words the collation holds equal.
    for (size_t limit : {size_t(7), size_t(0)}) {
      SCOPED_TRACE(limit);
      const std::string both = "both" + std::to_string(limit) + "_" + std::to_string(locale);
      MakeNotes(both, 1024, locale);
      TTextKeyBatch::SetLimit(limit);
      auto b = OpenCursor(both);
      folder_->StartTransaction();
      fill(*b);
      folder_->Commit();
      folder_->StartTransaction();
      deletes(*b);
      folder_->Commit();
      EXPECT_EQ(Keys(*b), expected);
      EXPECT_TRUE(Verifies(b, both));
    }
  }
}

TEST_F(TransactionWordsTest, ARollbackKeepsTheWordsOfDeletedRecords) {
  MakeNotes();
  auto c = OpenCursor("notes");
  for (int32_t id = 1; id <= 20; ++id) Append(*c, id, "kept word" + std::to_string(id));
  const auto before = Keys(*c);
  folder_->StartTransaction();
  for (int32_t id = 1; id <= 20; id += 2) Delete(*c, id);
  EXPECT_EQ(Found(*c, "kept").size(), 10u);
  for (int32_t id = 2; id <= 20; id += 2) Delete(*c, id);
  folder_->Rollback();
  EXPECT_EQ(Keys(*c), before);
  EXPECT_EQ(Found(*c, "kept").size(), 20u);
  EXPECT_TRUE(Verifies(c));
}

TEST_F(TransactionWordsTest, ACommitThatCannotRemoveTheWordsRollsBackWhole) {
  KVDB_LOCAL_ONLY("damages the full-text root in the table's own index file");
  MakeNotes();
  auto c = OpenCursor("notes");
  for (int32_t id = 1; id <= 10; ++id) Append(*c, id, "stored text" + std::to_string(id));
  const auto before = Keys(*c);
  folder_->StartTransaction();
  for (int32_t id = 1; id <= 10; id += 3) Delete(*c, id);
  // Only removals are collected; the index's root now names a page beyond
  // the file, so removing them fails at the commit.
  TDataTable* table = c->GetTable();
  const int32_t root = table->IndexFile()->GetRootPage(kFullTextIndex);
  table->IndexFile()->SetRootPage(kFullTextIndex, int32_t(table->GetIndexPageCount() + 50));
  EXPECT_EQ(RaisedCode([&] { folder_->Commit(); }), KVDB_INDEXCORRUPT);
  folder_->Rollback();
  EXPECT_EQ(table->IndexFile()->GetRootPage(kFullTextIndex), root);
  EXPECT_EQ(c->GetTotalRecordCount(), 10);
  EXPECT_EQ(Keys(*c), before);
  EXPECT_EQ(Found(*c, "stored").size(), 10u);
  EXPECT_TRUE(Verifies(c));
}

// The order of collected removals and adds of one key: removed and added
// again it ends present (the removals go first), added and removed it ends
// absent, and removing a key the index does not hold changes nothing.
TEST_F(TransactionWordsTest, ARemovedKeyAddedAgainEndsPresent) {
  KVDB_LOCAL_ONLY("reads the keys of the full-text tree in the table's own files");
  MakeNotes();
  auto c = OpenCursor("notes");
  Append(*c, 1, "alpha beta");
  const auto before = Keys(*c);
  ASSERT_EQ(before.size(), 2u);
  TDataTable* table = c->GetTable();
  IndexKeys keys;
  ASSERT_TRUE(keys.LoadIndexSetup(kFullTextIndex, table->GetIndexDescriptor(kFullTextIndex), c->FieldDescriptors(),
                                  c->GetRecordSize()));
  auto key_of = [](const std::string& word, int32_t id) {
    std::vector<uint8_t> key(kFullTextKeySize, 0);
    key[0] = 1;
    EncodeWordKey(2, key.data() + 1);
    std::copy(word.begin(), word.end(), key.begin() + 3);
    EncodeIntegerKey(id, key.data() + 64);
    return key;
  };
  int32_t record_number = 0;
  for (const TextKey& k : AllTextKeys(*c)) record_number = k.record_number;
  const auto alpha = key_of("ALPHA", 1), gamma = key_of("GAMMA", 1), delta = key_of("DELTA", 1);
  folder_->StartTransaction();
  {
    TTextKeyBatch batch(table->IndexFile(), keys);
    batch.RemoveLater(alpha.data(), 1);
    batch.Add(alpha.data(), record_number, 1);
    batch.Add(gamma.data(), record_number, 1);
    batch.RemoveLater(gamma.data(), 1);
    batch.RemoveLater(delta.data(), 1);
    EXPECT_EQ(batch.Count(), 1u);
    EXPECT_EQ(batch.RemovalCount(), 2u);
    batch.Apply();
    EXPECT_TRUE(batch.Empty());
  }
  EXPECT_EQ(Keys(*c), before);
  {
    // Removed, added and removed again: absent.
    TTextKeyBatch batch(table->IndexFile(), keys);
    batch.RemoveLater(alpha.data(), 1);
    batch.Add(alpha.data(), record_number, 1);
    batch.RemoveLater(alpha.data(), 1);
    batch.Apply();
  }
  EXPECT_EQ(Keys(*c), (std::vector<std::pair<std::string, int32_t>>{{"BETA", 1}}));
  folder_->Rollback();
  EXPECT_EQ(Keys(*c), before);
}

// A batch holds room for no more keys and removals than its limit (and the
// rest of the record that filled it) however often it fills: a growth past
// the limit would take twice a full batch's memory. The words land as they
// do with the default limit, and a rollback leaves the index as it was.
TEST_F(TransactionWordsTest, ABatchKeepsItsRoomWithinItsLimit) {
  KVDB_LOCAL_ONLY("measures the batch the local table collects");
  constexpr size_t kLimit = 1100;  // well away from a doubling of the first room
  constexpr int32_t kCommitted = 400, kAppended = 1500;
  auto body = [](int32_t id) {
    std::string words;
    for (int w = 0; w < 6; ++w) words += "w" + std::to_string((id * 31 + w * 977) % 5000) + " ";
    return words;
  };
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    const std::string name = commit ? "kept" : "taken_back";
    MakeNotes(name);
    auto c = OpenCursor(name);
    for (int32_t id = 1; id <= kCommitted; ++id) Append(*c, id, body(id));
    const auto before = Keys(*c);
    TTextKeyBatch::SetLimit(kLimit);
    folder_->StartTransaction();
    size_t entry_room = 0, removal_room = 0;
    auto watch = [&] {
      if (auto* batch = dynamic_cast<TTextKeyBatch*>(c->GetTable()->DeferredWork())) {
        entry_room = std::max(entry_room, batch->EntryRoom());
        removal_room = std::max(removal_room, batch->RemovalRoom());
      }
    };
    for (int32_t id = 1; id <= kCommitted; id += 2) {
      Delete(*c, id);
      watch();
    }
    for (int32_t id = kCommitted + 1; id <= kCommitted + kAppended; ++id) {
      Append(*c, id, body(id));
      watch();
    }
    EXPECT_GT(entry_room, 0u);
    EXPECT_LE(entry_room, kLimit + TTextKeyBatch::kRecordKeysSlack);
    EXPECT_LE(removal_room, kLimit + TTextKeyBatch::kRecordKeysSlack);
    if (commit) {
      folder_->Commit();
    } else {
      folder_->Rollback();
    }
    TTextKeyBatch::SetLimit(0);
    if (commit) {
      // The same work under the default limit gives the same keys.
      MakeNotes("reference");
      auto ref = OpenCursor("reference");
      for (int32_t id = 1; id <= kCommitted; ++id) Append(*ref, id, body(id));
      folder_->StartTransaction();
      for (int32_t id = 1; id <= kCommitted; id += 2) Delete(*ref, id);
      for (int32_t id = kCommitted + 1; id <= kCommitted + kAppended; ++id) Append(*ref, id, body(id));
      folder_->Commit();
      EXPECT_EQ(Keys(*c), Keys(*ref));
    } else {
      EXPECT_EQ(Keys(*c), before);
    }
    EXPECT_TRUE(Verifies(c, name));
  }
}

// The commit puts the collected words in with one pass through the index in
// key order, and nothing reads the pages that pass leaves behind before the
// commit writes them: the index keeps no more pages than its cache meanwhile
// (the changed ones past that spilled), where the transaction's budget would
// hold every page the pass changes. The words end as the same work leaves
// them outside a transaction; a rollback leaves them as they were.
TEST_F(TransactionWordsTest, TheCommitsPassThroughTheIndexKeepsToItsCache) {
  KVDB_LOCAL_ONLY("measures the local index cache at the commit");
  constexpr int32_t kCommitted = 3000;
  auto body = [](int32_t id, int round) {
    std::string words;
    for (int w = 0; w < 6; ++w) words += "w" + std::to_string((id * 31 + w * 977 + round * 13) % 4000) + " ";
    return words;
  };
  auto work = [&](TDataCursor& c) {
    for (int32_t id = 1; id <= kCommitted; id += 3) Delete(c, id);
    for (int32_t id = 2; id <= kCommitted; id += 3) ModifyBody(c, id, body(id, 1));
  };
  EngineSettings& settings = GetEngine()->MutableSettings();
  const EngineSettings saved = settings;
  struct Restore {
    EngineSettings& s;
    const EngineSettings& saved;
    ~Restore() { s = saved; }
  } restore{settings, saved};
  auto fill = [&](TDataCursor& c) {
    folder_->StartTransaction();
    for (int32_t id = 1; id <= kCommitted; ++id) Append(c, id, body(id, 0));
    folder_->Commit();
  };
  // The reference: the same work with caches that hold all of it.
  MakeNotes("reference", 1024);
  {
    auto ref = OpenCursor("reference");
    fill(*ref);
    folder_->StartTransaction();
    work(*ref);
    folder_->Commit();
  }
  // A cache of a few dozen pages; the transaction's budget holds all of the
  // index.
  settings.MaxTableIndexBufferSize = 16384;
  settings.MaxTransactionBufferSize = 16u << 20;
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    const std::string name = commit ? "kept" : "taken_back";
    MakeNotes(name, 1024);
    auto c = OpenCursor(name);
    fill(*c);
    const auto before = Keys(*c);
    TIndexFile* index = c->GetTable()->IndexFile();
    const size_t limit = index->GetMaxBuffers();
    folder_->StartTransaction();
    work(*c);
    ASSERT_GT(index->GetBufferCount(), 4 * limit) << "the pass could change no more pages than the cache holds";
    index->ResetPeakCachedCount();
    if (commit) {
      folder_->Commit();
      // Pinned pages of the pass's path may come on top.
      EXPECT_LE(index->PeakCachedCount(), limit + 8);
      EXPECT_EQ(Keys(*c), Keys(*OpenCursor("reference")));
    } else {
      folder_->Rollback();
      EXPECT_EQ(Keys(*c), before);
    }
    EXPECT_EQ(index->SpilledCount(), 0u);
    EXPECT_TRUE(Verifies(c, name));
  }
}

// A batch sorts its keys within their own room, with a place for each key
// (a third of a key's memory) rather than a second copy of them all, and
// does not keep the scratch of a merge that filled many leaves at once (the
// first batch into an empty index) for the batches after it. Commit and
// rollback leave the index as the same work does without a transaction, and
// as it was.
TEST_F(TransactionWordsTest, ABatchSortsInPlaceAndKeepsNoLargeMergeScratch) {
  KVDB_LOCAL_ONLY("measures the batch the local table collects");
  constexpr size_t kLimit = 12000;
  constexpr int32_t kAppended = 5000;
  auto body = [](int32_t id) {
    std::string words;
    for (int w = 0; w < 6; ++w) words += "w" + std::to_string((id * 31 + w * 977) % 700) + " ";
    return words;
  };
  MakeNotes("reference");
  {
    auto ref = OpenCursor("reference");
    Append(*ref, 0, "first");
    for (int32_t id = 1; id <= kAppended; ++id) Append(*ref, id, body(id));
  }
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    const std::string name = commit ? "kept" : "taken_back";
    MakeNotes(name);
    auto c = OpenCursor(name);
    Append(*c, 0, "first");
    const auto before = Keys(*c);
    TTextKeyBatch::SetLimit(kLimit);
    folder_->StartTransaction();
    size_t sort_scratch = 0, run_scratch = 0, applied = 0;
    for (int32_t id = 1; id <= kAppended; ++id) {
      Append(*c, id, body(id));
      auto* batch = dynamic_cast<TTextKeyBatch*>(c->GetTable()->DeferredWork());
      if (!batch || batch->Count() > 6) continue;
      // Just applied: what the batch keeps until its next one.
      ++applied;
      sort_scratch = std::max(sort_scratch, batch->SortScratchBytes());
      run_scratch = std::max(run_scratch, batch->RunScratchBytes());
    }
    EXPECT_GE(applied, 2u);
    EXPECT_GT(sort_scratch, 0u);
    EXPECT_LE(sort_scratch, (kLimit + TTextKeyBatch::kRecordKeysSlack) * sizeof(uint32_t));
    EXPECT_LE(run_scratch, size_t(64) << 10);
    if (commit)
      folder_->Commit();
    else
      folder_->Rollback();
    TTextKeyBatch::SetLimit(0);
    if (commit) {
      auto ref = OpenCursor("reference");
      auto expected = Keys(*ref);
      std::sort(expected.begin(), expected.end());
      auto got = Keys(*c);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected);
    } else {
      EXPECT_EQ(Keys(*c), before);
    }
    EXPECT_TRUE(Verifies(c, name));
  }
}

}  // namespace
}  // namespace kvdb::test

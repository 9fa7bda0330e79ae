// The dataset over a cursor on real tables: opening, navigation at both
// ends, bookmarks, the edit cycle, and BLOB fields through their streams.
#include "engine/components/kvdb_data_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/components/kvdb_blob_stream.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/blob_file.h"
#include "tests/support/cursor_data_set.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/damaged_index.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::RaisedCode;

using db::EAbort;
using db::TField;

// Field numbers count from 1 in the order in which the fixture defines the fields. Cursor calls
// take these numbers, whereas Fields() on the dataset counts from 0.
constexpr int32_t kId = 1;
constexpr int32_t kName = 2;
constexpr int32_t kData = 3;

// The same size and seed give the same bytes, so a test can build the expected contents again
// instead of keeping them. Each byte is the low eight bits of one generator value.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Gives each test an empty table "items" with a primary key, a required text field and a BLOB
// field, plus helpers that write and read rows through the dataset itself.
class DataSetTest : public test::CursorTest {
 protected:
  DataSetTest() {
    // ID (primary key), Name (string 20, required), Data (BLOB).
    std::vector<test::FieldShape> fields(3);
    fields[0].name = "ID";
    fields[1].name = "Name";
    fields[1].type = dtString;
    fields[1].size = 20;
    fields[1].required = true;
    fields[2].name = "Data";
    fields[2].type = dtBlob;
    test::IndexShape primary{"", {kId}, true};
    TableStructure s = test::MakeStructure(fields, &primary);
    // With blocks of 512 bytes, BLOBs of 511, 512 and 513 bytes fall on both sides of a block
    // boundary.
    s.blob_block_size = 512;
    CreateTableFiles("items", s);
  }

  // The dataset gets its cursor from this function, which refers to the fixture, so the dataset
  // must not outlive the test object. Several datasets and cursors may be open on the table at
  // once.
  std::unique_ptr<CursorDataSet> NewDataSet() {
    return std::make_unique<CursorDataSet>([this] { return OpenCursor("items"); });
  }

  // Appends rows through the dataset: ID, Name and optional BLOB contents.
  static void AddRow(TKVDBDataSet& ds, int32_t id, const std::string& name,
                     const std::vector<uint8_t>* data = nullptr) {
    ds.Append();
    ds.FieldByName("ID")->SetAsInteger(id);
    ds.FieldByName("Name")->SetAsString(name);
    // Without data no stream is made and the field stays null, which differs from passing an empty
    // vector, where a stream is written with zero bytes. The block ends the stream's life before
    // Post is called.
    if (data) {
      auto s = ds.CreateBlobStream(*ds.FieldByName("Data"), bmWrite);
      s->Write(data->data(), int64_t(data->size()));
    }
    ds.Post();
  }

  // Sizes the buffer from the stream and expects a single Read to fill it. An empty BLOB skips the
  // read and gives an empty vector.
  static std::vector<uint8_t> ReadAll(TKVDBDataSet& ds) {
    auto s = ds.CreateBlobStream(*ds.FieldByName("Data"), bmRead);
    std::vector<uint8_t> out(size_t(s->Size()));
    if (!out.empty()) {
      EXPECT_EQ(s->Read(out.data(), int64_t(out.size())), int64_t(out.size()));
    }
    return out;
  }

  static int32_t Id(TKVDBDataSet& ds) { return ds.FieldByName("ID")->AsInteger(); }
};

// ---------------------------------------------------------------------------
// The dataset

TEST_F(DataSetTest, OpensOnAnEmptyTableWithBothEndsSetAndFieldsFromTheCursor) {
  auto ds = NewDataSet();
  ds->Open();
  // With no records there is nothing to stand on, so both flags are set at once, unlike in a table
  // with rows, where reaching one end clears the other.
  EXPECT_TRUE(ds->Bof());
  EXPECT_TRUE(ds->Eof());
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_EQ(ds->RecordCount(), 0);
  ASSERT_EQ(ds->FieldCount(), 3);
  EXPECT_EQ(ds->Fields(0)->DataType(), db::ftInteger);
  EXPECT_EQ(ds->Fields(1)->DataType(), db::ftString);
  EXPECT_EQ(ds->Fields(1)->Size(), 20);
  EXPECT_EQ(ds->Fields(2)->DataType(), db::ftBlob);
  // Index 2 in the field list is field number 3, as the list counts from 0 and field numbers from
  // 1.
  EXPECT_EQ(ds->Fields(2)->FieldNo(), kData);
  ds->Close();
  EXPECT_EQ(ds->Handle(), nullptr);
}

TEST_F(DataSetTest, NavigatesBothWaysAndStaysOnTheLastRecordAtEof) {
  auto ds = NewDataSet();
  ds->Open();
  // The rows are added out of key order, so the walk 1, 2, 3 shows that navigation follows the
  // primary key and not the order of insertion.
  for (int32_t id : {3, 1, 2}) AddRow(*ds, id, "n" + std::to_string(id));
  EXPECT_EQ(ds->RecordCount(), 3);

  ds->First();
  EXPECT_TRUE(ds->Bof());
  EXPECT_EQ(Id(*ds), 1);
  std::vector<int32_t> seen;
  // Eof is set by the Next that fails to leave record 3, not by arriving there, so the loop sees
  // the last record exactly once.
  while (!ds->Eof()) {
    seen.push_back(Id(*ds));
    ds->Next();
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(Id(*ds), 3);  // Eof keeps the last record
  // Although Eof is set, the dataset still stands on 3, so one step back gives 2 and does not
  // deliver 3 again.
  ds->Prior();
  EXPECT_EQ(Id(*ds), 2);
  ds->Last();
  EXPECT_TRUE(ds->Eof());
  EXPECT_EQ(Id(*ds), 3);
  // From record 3 the first two steps reach 2 and 1. The third finds nothing before 1, sets Bof
  // and leaves 1 current.
  ds->Prior();
  ds->Prior();
  ds->Prior();
  EXPECT_TRUE(ds->Bof());
  EXPECT_EQ(Id(*ds), 1);
  EXPECT_EQ(ds->FieldByName("Name")->AsString(), "n1");
}

TEST_F(DataSetTest, BookmarksReturnToTheirRecord) {
  auto ds = NewDataSet();
  ds->Open();
  for (int32_t id = 1; id <= 4; ++id) AddRow(*ds, id, "x");
  ds->First();
  ds->Next();
  const db::TBookmark two = ds->GetBookmark();
  ds->Last();
  const db::TBookmark four = ds->GetBookmark();
  // Bookmarks compare by position, so the one for record 2 is below the one for record 4. An empty
  // bookmark sorts after a set one: it gives 1 on the left side and -1 on the right.
  EXPECT_LT(ds->CompareBookmarks(two, four), 0);
  EXPECT_EQ(ds->CompareBookmarks(two, two), 0);
  EXPECT_EQ(ds->CompareBookmarks({}, four), 1);
  EXPECT_EQ(ds->CompareBookmarks(two, {}), -1);
  ds->GotoBookmark(two);
  EXPECT_EQ(Id(*ds), 2);
  EXPECT_TRUE(ds->BookmarkValid(four));
}

// A posted append shows the record as the table holds it and stands in its
// place of the index: the steps from it reach its neighbours, and its
// bookmark leads back to it.
TEST_F(DataSetTest, APostedAppendStandsOnItsRecordInIndexOrder) {
  struct Case {
    int32_t id;
    int32_t prior;  // 0: none
    int32_t next;
  };
  // The table grows from row to row and is not reset. After 5, 1 and 9, posting 3 puts it between
  // 1 and 5; posting 7 then puts it between 5 and 9. The first two rows also cover an append at
  // both ends and at the start only.
  const Case cases[] = {{5, 0, 0}, {1, 0, 5}, {9, 5, 0}, {3, 1, 5}, {7, 5, 9}};
  auto ds = NewDataSet();
  ds->Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The BLOB sizes run from 300 to 2700 bytes, so some fit in one 512-byte block and others need
    // several.
    const std::vector<uint8_t> data = Pattern(size_t(c.id) * 300, uint32_t(c.id));
    AddRow(*ds, c.id, "n" + std::to_string(c.id), &data);
    EXPECT_EQ(Id(*ds), c.id);
    EXPECT_EQ(ds->FieldByName("Name")->AsString(), "n" + std::to_string(c.id));
    EXPECT_EQ(ReadAll(*ds), data);
    // The bookmark is needed because Prior has moved the dataset or set Bof. Returning by it lets
    // Next be measured from the posted record again.
    const db::TBookmark here = ds->GetBookmark();
    ds->Prior();
    EXPECT_EQ(ds->Bof() ? 0 : Id(*ds), c.prior);
    ds->GotoBookmark(here);
    EXPECT_EQ(Id(*ds), c.id);
    ds->Next();
    EXPECT_EQ(ds->Eof() ? 0 : Id(*ds), c.next);
  }
}

// A walk over the records through the cursor: every record the dataset
// shows (a filter applies), the BLOB contents readable, and the dataset, its
// cursor position and its events untouched.
TEST_F(DataSetTest, ForEachRecordWalksTheShownRecordsAndLeavesTheDatasetOnItsRecord) {
  auto ds = NewDataSet();
  ds->Open();
  const std::vector<uint8_t> blob = Pattern(700, 7);
  // Only record 4 carries a BLOB. Its ID is even, so it passes the filter too and the same size
  // check holds for both cases.
  for (int32_t id = 1; id <= 6; ++id) AddRow(*ds, id, id % 2 ? "odd" : "even", id == 4 ? &blob : nullptr);
  struct Case {
    const char* name;
    const char* filter;  // null: none
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {"all records", nullptr, {1, 2, 3, 4, 5, 6}},
      {"a filter", "Name = 'even'", {2, 4, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filtering is switched off first so that no case inherits the filter of the one before it.
    ds->SetFiltered(false);
    if (c.filter) {
      ds->SetFilterText(c.filter);
      ds->SetFiltered(true);
    }
    // The walk starts from the second shown record, 2 without the filter and 4 with it. That is
    // neither end, so a walk that failed to restore the position, or set Bof or Eof, would be
    // noticed.
    ds->First();
    ds->Next();
    const int32_t here = Id(*ds);
    int events = 0;
    ds->BeforeScroll = ds->AfterScroll = [&](db::TDataSet&) { ++events; };
    std::vector<int32_t> seen;
    size_t blob_size = 0;
    // The callback reads through the dataset it is given, whose fields follow the walk. Returning
    // true asks for the next record; returning false stops the walk.
    ds->ForEachRecord([&](db::TDataSet& d) {
      const int32_t id = d.FieldByName("ID")->AsInteger();
      seen.push_back(id);
      if (id == 4) blob_size = d.GetBlobData(*d.FieldByName("Data")).value_or(std::vector<uint8_t>{}).size();
      return true;
    });
    // The handlers refer to the counter of this pass, so they are taken off before the Next below
    // scrolls and before the counter goes out of scope.
    ds->BeforeScroll = ds->AfterScroll = nullptr;
    EXPECT_EQ(seen, c.ids);
    EXPECT_EQ(blob_size, blob.size());
    EXPECT_EQ(events, 0);
    EXPECT_EQ(Id(*ds), here);
    EXPECT_FALSE(ds->Bof() || ds->Eof());
    // The cursor is under the current record again.
    ds->Next();
    // One step from the second shown record must give the third: 3 without the filter, 6 with it.
    // A cursor left at the end of the walk would give something else.
    EXPECT_EQ(Id(*ds), c.ids[2]);
  }
}

// Changes one key in the index file so that two entries share it, then walks the table in three
// ways. Each walk must deliver the records up to the damage and then raise the index error,
// neither looping nor skipping a record silently.
TEST_F(DataSetTest, AWalkOverAUniqueIndexWhoseTwoEntriesShareAKeyFailsInsteadOfGoingRound) {
  constexpr int32_t kRows = 12;
  {
    // The dataset lives in its own block so that its cursor is closed before the session ends and
    // the file is changed.
    auto ds = NewDataSet();
    ds->Open();
    for (int32_t id = 1; id <= kRows; ++id) AddRow(*ds, id, "row " + std::to_string(id));
  }
  // A fresh session, so that nothing of the table is held from before.
  session_.reset();
  // The result is the ID whose entry was changed, or 0 when no suitable key was found. The
  // expected lists below are built from it, so the test does not depend on which key gets picked.
  const int32_t damaged = test::DuplicateSomeIntegerKey(dir_.File("items.idx"), 4, kRows - 2);
  ASSERT_NE(damaged, 0) << "no key of the index stands in its file once";
  // The session and the folder have to be opened again before NewDataSet, since opening a cursor
  // on the table needs them.
  session_ = std::make_unique<TDataSession>(GetEngine());
  folder_ = session_->OpenDirectory("Test", dir_.path());
  auto ds = NewDataSet();
  ds->Open();
  // Each walk is bounded, so that a walk that goes round fails the test
  // rather than hanging it.
  const struct {
    const char* name;
    bool backward;
    std::function<void(std::vector<int32_t>&)> walk;
  } walks[] = {
      {"First and Next", false,
       [&](std::vector<int32_t>& seen) {
         for (ds->First(); !ds->Eof() && seen.size() < 100; ds->Next()) seen.push_back(Id(*ds));
       }},
      {"ForEachRecord", false,
       [&](std::vector<int32_t>& seen) {
         ds->First();
         ds->ForEachRecord([&](db::TDataSet& d) {
           seen.push_back(d.FieldByName("ID")->AsInteger());
           return seen.size() < 100;
         });
       }},
      // Backwards the damaged entry comes after the sound one of its key: its
      // record is delivered, and going on from it by its key would land on
      // the other record of that key and step past it.
      {"Last and Prior", true,
       [&](std::vector<int32_t>& seen) {
         for (ds->Last(); !ds->Bof() && seen.size() < 100; ds->Prior()) seen.push_back(Id(*ds));
       }},
  };
  // If the damaged ID were 5, the forward walks would deliver 1 to 4 and fail on reaching the
  // damaged entry, while the backward walk would deliver 12 down to 5 and fail on the step after
  // it.
  std::vector<int32_t> forward, backward;
  for (int32_t id = 1; id < damaged; ++id) forward.push_back(id);
  for (int32_t id = kRows; id >= damaged; --id) backward.push_back(id);
  for (const auto& w : walks) {
    SCOPED_TRACE(w.name);
    std::vector<int32_t> seen;
    // The list is passed by reference, so the IDs collected before the error is raised are still
    // there to compare.
    EXPECT_EQ(test::RaisedCode([&] { w.walk(seen); }), KVDB_INDEXCORRUPT);
    EXPECT_EQ(seen, w.backward ? backward : forward);
  }
}

TEST_F(DataSetTest, EditPostCancelAndDeleteReachTheTable) {
  {
    auto ds = NewDataSet();
    ds->Open();
    for (int32_t id = 1; id <= 3; ++id) AddRow(*ds, id, "old");
    ds->First();
    ds->Edit();
    ds->FieldByName("Name")->SetAsString("new");
    ds->Post();
    ds->Next();
    ds->Edit();
    ds->FieldByName("Name")->SetAsString("dropped");
    ds->Cancel();
    EXPECT_EQ(ds->FieldByName("Name")->AsString(), "old");
    ds->Last();
    ds->Delete();
    EXPECT_EQ(ds->RecordCount(), 2);
  }
  // Read back by a cursor of its own: what the dataset wrote is in the table.
  auto c = OpenCursor("items");
  std::vector<uint8_t> rec = c->CreateRecordBuffer();
  // The cursor is placed before the first record, so the first GetNextRecord delivers row 1.
  c->SetToBegin();
  std::vector<std::string> names;
  while (c->GetNextRecord(rec.data()) == kStatusOk) names.push_back(test::GetText(*c, rec.data(), kName));
  // Row 1 has the posted name, row 2 kept its old one because its edit was cancelled, and row 3 is
  // gone.
  EXPECT_EQ(names, (std::vector<std::string>{"new", "old"}));
}

TEST_F(DataSetTest, ReadsRowsThatTheCursorWrote) {
  {
    auto c = OpenCursor("items");
    std::vector<uint8_t> rec = c->CreateRecordBuffer();
    // Row 7 is written before row 5, and the dataset must still open on 5, the lowest key. Open
    // alone stands on the first record; no call to First is needed.
    for (int32_t id : {7, 5}) {
      c->InitRecord(rec.data());
      test::SetInt(*c, rec.data(), kId, id);
      test::SetText(*c, rec.data(), kName, "c" + std::to_string(id));
      c->AppendRecord(rec.data());
    }
  }
  auto ds = NewDataSet();
  ds->Open();
  EXPECT_EQ(Id(*ds), 5);
  EXPECT_EQ(ds->FieldByName("Name")->AsString(), "c5");
  // The cursor never set the BLOB field after InitRecord, so it reads as null.
  EXPECT_TRUE(ds->FieldByName("Data")->IsNull());
  ds->Next();
  EXPECT_EQ(Id(*ds), 7);
}

TEST_F(DataSetTest, EditOfARecordLockedElsewhereFailsWithTheEngineError) {
  auto ds = NewDataSet();
  ds->Open();
  AddRow(*ds, 1, "a");
  // A second cursor on the same table plays the other user. It must first read the record to stand
  // on it, and only then asks for the same record with a lock.
  auto other = OpenCursor("items");
  std::vector<uint8_t> rec = other->CreateRecordBuffer();
  other->SetToBegin();
  ASSERT_EQ(other->GetNextRecord(rec.data()), kStatusOk);
  ASSERT_EQ(other->GetCurRecord(rec.data(), true), kStatusOk);  // holds the record lock
  // Only the fact of an engine error is checked, not its code. The dataset must stay in browse
  // state, as no edit has begun.
  const uint16_t code = RaisedCode([&] { ds->Edit(); });
  EXPECT_NE(code, 0);
  EXPECT_EQ(ds->State(), db::dsBrowse);
  // Giving up the record releases the lock, after which the same Edit goes through; so the lock
  // was what stopped it, not some lasting state of the dataset.
  other->CancelRecord();
  ds->Edit();
  EXPECT_EQ(ds->State(), db::dsEdit);
  ds->Cancel();
}

// The edit cycle's events, in order, over a real table; each case starts on
// a table with the rows 1 and 2, positioned on row 1.
struct EventCase {
  const char* name;
  std::function<void(TKVDBDataSet&)> act;
  // The log holds only events that fired while act ran. An operation that fails halfway shows the
  // events up to the failure and none after it.
  std::vector<std::string> events;
  std::vector<int32_t> rows_after;  // the IDs in the table afterwards
  std::string error;                // the database error the act raises
};

TEST_F(DataSetTest, EditCycleFiresItsEventsInOrder) {
  auto set_name = [](TKVDBDataSet& d, const char* v) { d.FieldByName("Name")->SetAsString(v); };
  const std::vector<EventCase> cases = {
      {"edit and post",
       [&](TKVDBDataSet& d) {
         d.Edit();
         set_name(d, "z");
         d.Post();
       },
       {"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost"},
       {1, 2},
       ""},
      {"edit and cancel",
       [&](TKVDBDataSet& d) {
         d.Edit();
         d.Cancel();
       },
       {"BeforeEdit", "AfterEdit", "BeforeCancel", "AfterCancel"},
       {1, 2},
       ""},
      {"append and post",
       [&](TKVDBDataSet& d) {
         // Append moves to a new record, so it scrolls as well. OnNewRecord fires between the two
         // scroll events, after BeforeInsert and before AfterInsert, which lets a handler fill in
         // defaults before the insert is announced.
         d.Append();
         d.FieldByName("ID")->SetAsInteger(9);
         set_name(d, "n");
         d.Post();
       },
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll", "BeforePost", "AfterPost"},
       {1, 2, 9},
       ""},
      {"delete",
       [&](TKVDBDataSet& d) { d.Delete(); },
       {"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"},
       {2},
       ""},
      {"navigation posts a modified edit",
       [&](TKVDBDataSet& d) {
         // Next must first store the modified edit, so both post events come before the scroll
         // events. Leaving row 1 this way does not need an explicit Post.
         d.Edit();
         set_name(d, "z");
         d.Next();
       },
       {"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost", "BeforeScroll", "AfterScroll"},
       {1, 2},
       ""},
      {"required field checked at post",
       [&](TKVDBDataSet& d) {
         // Name is left unset on purpose. The check comes after BeforePost, so a handler could
         // still supply the value, and before AfterPost, which therefore is missing from the log.
         d.Append();
         d.FieldByName("ID")->SetAsInteger(9);
         d.Post();
       },
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll", "BeforePost"},
       {1, 2},
       "Field 'Name' must have a value"},
      {"abort from BeforePost writes nothing",
       [&](TKVDBDataSet& d) {
         // This replaces the logging handler, so BeforePost is absent from the expected log even
         // though it runs. Aborting in it stops the post before anything is written.
         d.BeforePost = [](db::TDataSet&) { db::Abort(); };
         d.Edit();
         set_name(d, "z");
         d.Post();
       },
       {"BeforeEdit", "AfterEdit"},
       {1, 2},
       "Operation aborted"},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The table is emptied for each case, and the cursor is closed by the end of the block,
      // before the dataset opens.
      auto c0 = OpenCursor("items", true);
      c0->EmptyTable();
    }
    auto ds = NewDataSet();
    ds->Open();
    // The two rows are added before the handlers are attached, so the log contains nothing from
    // the preparation.
    AddRow(*ds, 1, "a");
    AddRow(*ds, 2, "b");
    ds->First();
    std::vector<std::string> log;
    // Makes a handler that appends its own event name. The name is captured by value because it is
    // a parameter of the outer function, while the log is shared by all handlers.
    auto note = [&log](const char* n) { return [&log, n](db::TDataSet&) { log.push_back(n); }; };
    ds->BeforeEdit = note("BeforeEdit");
    ds->AfterEdit = note("AfterEdit");
    ds->BeforeInsert = note("BeforeInsert");
    ds->AfterInsert = note("AfterInsert");
    ds->BeforePost = note("BeforePost");
    ds->AfterPost = note("AfterPost");
    ds->BeforeCancel = note("BeforeCancel");
    ds->AfterCancel = note("AfterCancel");
    ds->BeforeDelete = note("BeforeDelete");
    ds->AfterDelete = note("AfterDelete");
    ds->BeforeScroll = note("BeforeScroll");
    ds->AfterScroll = note("AfterScroll");
    ds->OnNewRecord = note("OnNewRecord");
    // Stays empty when act succeeds, which matches the empty error text of those cases.
    std::string error;
    try {
      c.act(*ds);
    } catch (const EAbort& e) {
      error = e.what();
    } catch (const EDatabaseError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(log, c.events);
    // A failed post leaves the dataset editing or inserting. That has to be cancelled before the
    // walk below, since navigation would try to post the same record and fail again.
    if (ds->State() != db::dsBrowse) {
      ds->BeforeCancel = ds->AfterCancel = nullptr;
      ds->Cancel();
    }
    std::vector<int32_t> ids;
    ds->BeforeScroll = ds->AfterScroll = nullptr;
    // Reading the IDs back shows what reached the table: a refused or aborted post must add no
    // row.
    for (ds->First(); !ds->Eof(); ds->Next()) ids.push_back(Id(*ds));
    EXPECT_EQ(ids, c.rows_after);
  }
}

TEST_F(DataSetTest, EditOnAnEmptyTableInsertsAndRecNoFollowsTheCursor) {
  auto ds = NewDataSet();
  ds->Open();
  // There is no record to edit, so Edit starts an insert instead. RecNo is -1 as long as the new
  // record has no place in the table.
  ds->Edit();
  EXPECT_EQ(ds->State(), db::dsInsert);
  EXPECT_EQ(ds->RecNo(), -1);
  ds->FieldByName("ID")->SetAsInteger(4);
  ds->FieldByName("Name")->SetAsString("first");
  ds->Post();
  // Row 2 is added after row 4 but comes first by key. Record numbers follow the index order, so
  // ID 4 ends up as record 2.
  AddRow(*ds, 2, "x");
  ds->First();
  EXPECT_EQ(ds->RecNo(), 1);
  ds->Next();
  EXPECT_EQ(ds->RecNo(), 2);
  EXPECT_EQ(Id(*ds), 4);
}

// ---------------------------------------------------------------------------
// BLOB streams

TEST_F(DataSetTest, BlobContentsOfEverySizeSurviveThePostAndAReopen) {
  // Covers the empty BLOB, a single byte, both sides of the 512-byte block, a BLOB of many blocks,
  // and one of 8 MiB.
  const std::vector<size_t> sizes = {0, 1, 511, 512, 513, 70000, size_t(8) << 20};
  {
    auto ds = NewDataSet();
    ds->Open();
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::vector<uint8_t> data = Pattern(sizes[i], uint32_t(i));
      // IDs are given in the order of the size list, so the walk after the reopen meets the sizes
      // in that order. The index also serves as seed, which lets the expected bytes be made again
      // there.
      AddRow(*ds, int32_t(i + 1), "b", &data);
    }
  }
  auto ds = NewDataSet();
  ds->Open();
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    ASSERT_FALSE(ds->Eof());
    EXPECT_EQ(ReadAll(*ds), Pattern(sizes[i], uint32_t(i)));
    EXPECT_EQ(ds->FieldByName("Data")->AsBytes(), Pattern(sizes[i], uint32_t(i)));
    EXPECT_EQ(ds->Handle()->OpenBlobCount(), 0u);  // read streams free their buffer
    ds->Next();
  }
}

TEST_F(DataSetTest, StreamTruncatesGrowsAndSeeksAtTheEdges) {
  auto ds = NewDataSet();
  ds->Open();
  const std::vector<uint8_t> data = Pattern(1000, 9);
  AddRow(*ds, 1, "b", &data);
  TField& field = *ds->FieldByName("Data");

  ds->Edit();
  {
    // The stream ends with its block; the field and dataset are checked as modified after that,
    // and Post comes last.
    auto s = ds->CreateBlobStream(field, bmReadWrite);
    EXPECT_EQ(s->Size(), 1000);
    EXPECT_EQ(s->Seek(0, db::soEnd), 1000);
    // Moving back 10 from the end of 1000 bytes gives position 990; Seek returns the new position
    // counted from the start.
    EXPECT_EQ(s->Seek(-10, db::soCurrent), 990);
    EXPECT_EQ(s->Seek(0, db::soBeginning), 0);
    s->SetSize(1000);  // same size: nothing changes
    EXPECT_FALSE(s->Modified());

    uint8_t byte = 0;
    EXPECT_EQ(s->Seek(5000, db::soBeginning), 5000);  // beyond the end is allowed
    EXPECT_EQ(s->Read(&byte, 1), 0);
    EXPECT_EQ(s->Seek(1000, db::soBeginning), 1000);
    EXPECT_EQ(s->Read(&byte, 1), 0);

    s->SetSize(400);
    EXPECT_EQ(s->Size(), 400);
    s->SetSize(600);  // grows with zeros
    EXPECT_EQ(s->Size(), 600);
    // Truncate cuts at the current position, so the size drops from 600 to 300.
    s->Seek(300, db::soBeginning);
    s->Truncate();
    EXPECT_EQ(s->Size(), 300);
    s->Seek(350, db::soBeginning);  // a write past the end fills the gap with zeros
    const uint8_t tail[2] = {0xAA, 0xBB};
    EXPECT_EQ(s->Write(tail, 2), 2);
    // The two bytes go to positions 350 and 351, which makes the size 352.
    EXPECT_EQ(s->Size(), 352);
    EXPECT_TRUE(s->Modified());
  }
  EXPECT_TRUE(field.Modified());
  EXPECT_TRUE(ds->Modified());
  ds->Post();
  EXPECT_FALSE(field.Modified());

  // The first 300 bytes are the original ones, then come 50 zeros and the two written bytes. The
  // original contents had other data at 300 to 349, so cut bytes that came back would show up
  // here.
  std::vector<uint8_t> expected(data.begin(), data.begin() + 300);
  expected.resize(350, 0);
  expected.push_back(0xAA);
  expected.push_back(0xBB);
  EXPECT_EQ(ReadAll(*ds), expected);
}

TEST_F(DataSetTest, StreamRefusesNegativePositionsAndSizesBeyondTheBlobLimit) {
  auto ds = NewDataSet();
  ds->Open();
  const std::vector<uint8_t> data = Pattern(100, 3);
  AddRow(*ds, 1, "b", &data);
  ds->Edit();
  auto s = ds->CreateBlobStream(*ds->FieldByName("Data"), bmReadWrite);
  // From position 40 in a BLOB of 100 bytes, -41 from the current position and -101 from the end
  // both land on -1, the nearest refused position. A refused Seek must leave the position at 40.
  s->Seek(40, db::soBeginning);

  struct SeekCase {
    int64_t offset;
    db::TSeekOrigin origin;
  };
  for (const SeekCase& c : {SeekCase{-1, db::soBeginning}, SeekCase{-41, db::soCurrent}, SeekCase{-101, db::soEnd},
                            SeekCase{INT64_MIN, db::soEnd}}) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(DatabaseMessage([&] { s->Seek(c.offset, c.origin); }), "Invalid BLOB stream position");
    EXPECT_EQ(s->Position(), 40);
  }

  const uint8_t byte = 1;
  const int64_t limit = kMaxBlobSize;
  // Positions past the limit are refused when they would make the BLOB
  // larger, among them those that a 32-bit position would wrap to a small one.
  for (int64_t position : {limit, limit + 1, (int64_t(1) << 32) + 5}) {
    SCOPED_TRACE(position);
    s->Seek(position, db::soBeginning);
    EXPECT_EQ(RaisedCode([&] { s->Write(&byte, 1); }), KVDB_INVALIDBLOBLEN);
    // Truncate at exactly the limit would not exceed it, so only positions beyond it are expected
    // to fail.
    if (position > limit) {
      EXPECT_EQ(RaisedCode([&] { s->Truncate(); }), KVDB_INVALIDBLOBLEN);
    }
    EXPECT_EQ(s->Size(), 100);
  }
  EXPECT_EQ(RaisedCode([&] { s->SetSize(limit + 1); }), KVDB_INVALIDBLOBLEN);
  EXPECT_EQ(DatabaseMessage([&] { s->SetSize(-1); }), "Invalid BLOB stream position");
  EXPECT_EQ(DatabaseMessage([&] { s->Write(&byte, -1); }), "Invalid BLOB stream position");
  EXPECT_EQ(s->Size(), 100);
  // The stream is released before the post. As each oversized or negative request was refused
  // before it changed anything, the stored contents must still be the original 100 bytes.
  s.reset();
  ds->Post();
  EXPECT_EQ(ReadAll(*ds), data);
}

TEST_F(DataSetTest, StreamModesFollowTheDatasetState) {
  auto ds = NewDataSet();
  ds->Open();
  const std::vector<uint8_t> data = Pattern(50, 4);
  AddRow(*ds, 1, "b", &data);
  TField& field = *ds->FieldByName("Data");

  // Writing needs an edit or insert in progress, while a reading stream, as used below, works in
  // browse state too.
  EXPECT_EQ(DatabaseMessage([&] { ds->CreateBlobStream(field, bmWrite); }), "Table is not in edit or insert mode");
  {
    // A reading stream changes nothing and says so.
    auto s = ds->CreateBlobStream(field, bmRead);
    const uint8_t byte = 1;
    // A write on a reading stream reports 0 bytes taken instead of raising an error, and SetSize
    // is ignored, so the size stays 50.
    EXPECT_EQ(s->Write(&byte, 1), 0);
    s->SetSize(0);
    EXPECT_EQ(s->Size(), 50);
    EXPECT_FALSE(s->Modified());
  }
  EXPECT_FALSE(field.Modified());
  EXPECT_EQ(ds->Handle()->OpenBlobCount(), 0u);

  ds->Edit();
  {
    // Write mode replaces the whole contents.
    auto s = ds->CreateBlobStream(field, bmWrite);
    EXPECT_EQ(s->Size(), 0);
    const std::vector<uint8_t> ten = Pattern(10, 5);
    s->Write(ten.data(), 10);
  }
  EXPECT_TRUE(field.Modified());
  {
    // A second stream shares the pending buffer.
    auto s = ds->CreateBlobStream(field, bmRead);
    EXPECT_EQ(s->Size(), 10);
  }
  // The field value reads the pending contents as well, not the 50 bytes still stored in the
  // table.
  EXPECT_EQ(field.AsBytes(), Pattern(10, 5));
  ds->Cancel();  // the written contents go with the edit
  EXPECT_FALSE(field.Modified());
  EXPECT_EQ(ReadAll(*ds), data);
  EXPECT_EQ(ds->Handle()->OpenBlobCount(), 0u);

  field.SetReadOnly(true);
  // The dataset is put in edit state first, so the refusal comes from the field being read-only
  // and not from the dataset's state.
  ds->Edit();
  EXPECT_EQ(DatabaseMessage([&] { ds->CreateBlobStream(field, bmReadWrite); }), "Field 'Data' cannot be modified");
  ds->Cancel();
}

TEST_F(DataSetTest, PostedBlobsGiveBackTheirCursorBuffers) {
  // More posts than the cursor has BLOB slots.
  auto ds = NewDataSet();
  ds->Open();
  // If a post kept its BLOB open, the slots of the cursor would run out before the last row, both
  // in the loop of appends and in the loop of edits.
  const uint32_t rows = TDataCursor::kMaxOpenBlobs + 10;
  const std::vector<uint8_t> data = Pattern(20, 8);
  for (uint32_t id = 1; id <= rows; ++id) AddRow(*ds, int32_t(id), "b", &data);
  EXPECT_EQ(ds->Handle()->OpenBlobCount(), 0u);
  ds->First();
  for (uint32_t id = 1; id <= rows; ++id) {
    ds->Edit();
    // Each row gets a size and seed equal to its ID, so the last record must hold the pattern for
    // the final row number.
    ds->FieldByName("Data")->SetAsBytes(Pattern(id, id));
    ds->Post();
    ds->Next();
  }
  EXPECT_EQ(ds->Handle()->OpenBlobCount(), 0u);
  ds->Last();
  EXPECT_EQ(ReadAll(*ds), Pattern(rows, rows));
}

TEST_F(DataSetTest, BlobFieldValuesGoThroughTheStreams) {
  auto ds = NewDataSet();
  ds->Open();
  AddRow(*ds, 1, "b");
  TField& field = *ds->FieldByName("Data");
  EXPECT_TRUE(field.IsNull());
  ds->Edit();
  field.SetAsBytes(Pattern(3000, 6));
  ds->Post();
  EXPECT_EQ(field.AsBytes(), Pattern(3000, 6));
  ds->Edit();
  // Clearing the field and posting leaves no contents: the 3000 bytes stored before are gone and
  // the value reads as an empty vector.
  field.Clear();
  ds->Post();
  EXPECT_EQ(field.AsBytes(), std::vector<uint8_t>{});
}

}  // namespace
}  // namespace kvdb

// Table cursors of a remote session (TDataCursor over the server): the kept
// reply of a read-ahead and what ends it, the position the server takes back
// after reading ahead, what a read-only user's cursor learns, passwords that
// never travel, and the checks of the numbers the newer cursor requests carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/remote_table_cursor.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::RaisedCode;
using test::ServerTest;
using test::WriteTable;

class RemoteDataCursorTest : public ServerTest {
 protected:
  TDataDirectory* Folder(TRemoteSession* client) { return SessionOf(client)->OpenDirectory("main", ""); }
  std::unique_ptr<TDataCursor> Open(TRemoteSession* client, const std::string& table) {
    auto c = std::make_unique<TDataCursor>(Folder(client));
    c->SetTableName(table);
    c->OpenCursor();
    return c;
  }
  static uint64_t Sent(TDataCursor& c) { return static_cast<TRemoteCursor*>(c.Remote())->RequestsSent(); }
  // The sample table with a unique index "ByID" on its id, written locally.
  void WriteTableWithIdIndex(TDataDirectory* folder, int rows) {
    WriteTable(main_folder_, "items", rows);
    TDataCursor c(folder);
    c.SetTableName("items");
    c.SetExclusive(true);
    c.OpenCursor();
    c.AddSecondaryIndex(test::MakeIndex({.name = "ByID", .fields = {1}, .unique = true}, c.FieldDescriptors()));
    c.CloseCursor();
  }
};

TEST_F(RemoteDataCursorTest, TheKeptReplyServesReadsUntilARequestMovesTheCursor) {
  WriteTable(main_folder_, "items", 8);
  auto c = Open(Client(), "items");
  c->SetRecordsPerRemoteBlock(3);
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  auto next_id = [&] {
    EXPECT_EQ(c->GetNextRecord(r.data()), 0);
    return test::GetInt(*c, r.data(), 1);
  };

  // Three reads, one request; the fourth asks again.
  c->SetToBegin();
  uint64_t before = Sent(*c);
  EXPECT_EQ(next_id(), 1);
  EXPECT_EQ(next_id(), 2);
  EXPECT_EQ(next_id(), 3);
  EXPECT_EQ(Sent(*c) - before, 1u);
  EXPECT_EQ(next_id(), 4);
  EXPECT_EQ(Sent(*c) - before, 2u);

  // Between the first read of a kept reply and the next one: requests that
  // leave the position keep it, requests that move the cursor end it.
  struct Case {
    const char* name;
    std::function<void()> between;
    bool asks_again;
    int next;
  };
  const Case cases[] = {
      {"lock a semaphore", [&] { EXPECT_TRUE(c->LockSemaphore(7)); }, false, 2},
      {"unlock it", [&] { EXPECT_TRUE(c->UnlockSemaphore(7)); }, false, 2},
      {"flush", [&] { c->FlushBuffers({}); }, false, 2},
      {"set to begin", [&] { c->SetToBegin(); }, true, 1},
      {"read the current record", [&] { EXPECT_EQ(c->GetCurRecord(r.data()), 0); }, true, 2},
      {"set to the end", [&] { c->SetToEnd(); }, true, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c->SetToBegin();
    EXPECT_EQ(next_id(), 1);
    k.between();
    before = Sent(*c);
    if (k.next < 0) {
      EXPECT_EQ(c->GetNextRecord(r.data()), KVDB_EOF);
    } else {
      EXPECT_EQ(next_id(), k.next);
    }
    EXPECT_EQ(Sent(*c) - before, k.asks_again ? 1u : 0u);
  }
}

TEST_F(RemoteDataCursorTest, TheServerComesBackToWhereItsClientStandsAfterReadingAhead) {
  WriteTable(main_folder_, "items", 6);
  auto c = Open(Client(), "items");
  c->SetRecordsPerRemoteBlock(4);
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  // The server read four records; the client stands on the second.
  EXPECT_EQ(c->GetRecordNumber(), 2);
  ASSERT_EQ(c->GetCurRecord(r.data(), true), 0);
  EXPECT_EQ(test::GetInt(*c, r.data(), 1), 2);
  test::SetText(*c, r.data(), 2, "changed");
  c->ModifyRecord(r.data());
  EXPECT_EQ(c->GetPriorRecord(r.data()), 0);
  EXPECT_EQ(test::GetInt(*c, r.data(), 1), 1);
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  EXPECT_EQ(test::GetText(*c, r.data(), 2), "changed");
  EXPECT_EQ(c->GetRecordCount(), 6);
  EXPECT_EQ(c->GetTotalRecordCount(), 6u);
}

// Replies of a thousand records, each larger than a piece of a send, bring
// every record with its own number and bookmark, whether they travel as they
// were built, compressed or encrypted; walking back reads them again.
TEST_F(RemoteDataCursorTest, LargeReadAheadRepliesBringEveryRecordWithItsPlace) {
  constexpr int kRows = 2500;
  WriteTable(main_folder_, "items", kRows);
  struct Case {
    const char* name;
    std::function<void(RemoteSettings&)> tune;
  };
  const Case cases[] = {
      {"plain", nullptr},
      {"compressed", [](RemoteSettings& s) { s.compression = 6; }},
      {"encrypted", [](RemoteSettings& s) { s.encryption = true; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Open(Client("alice", "alice-pw", true, k.tune), "items");
    c->SetRecordsPerRemoteBlock(1000);
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    std::vector<uint8_t> bookmark_of_1234(c->GetBookmarkSize());
    c->SetToBegin();
    const uint64_t before = Sent(*c);
    for (int i = 1; i <= kRows; ++i) {
      ASSERT_EQ(c->GetNextRecord(r.data()), 0) << i;
      ASSERT_EQ(test::GetInt(*c, r.data(), 1), i);
      ASSERT_EQ(c->GetRecordNumber(), i);
      ASSERT_EQ(c->GetPhysicalRecordNumber(), i);
      if (i == 1234) c->GetBookmark(bookmark_of_1234.data());
    }
    EXPECT_EQ(c->GetNextRecord(r.data()), KVDB_EOF);
    EXPECT_EQ(c->GetRecordCount(), kRows);
    EXPECT_EQ(c->GetTotalRecordCount(), uint32_t(kRows));
    EXPECT_LE(Sent(*c) - before, 4u);
    for (int i = kRows; i >= 1; --i) {
      ASSERT_EQ(c->GetPriorRecord(r.data()), 0) << i;
      ASSERT_EQ(test::GetInt(*c, r.data(), 1), i);
    }
    EXPECT_EQ(c->GetPriorRecord(r.data()), KVDB_BOF);
    ASSERT_TRUE(c->SetToBookmark(bookmark_of_1234.data()));
    ASSERT_EQ(c->GetCurRecord(r.data()), 0);
    EXPECT_EQ(test::GetInt(*c, r.data(), 1), 1234);
  }
}

// A key lookup through the server brings the record's place in the index,
// counted past the records deleted before it, on an index of several levels;
// the walk on from it counts on.
TEST_F(RemoteDataCursorTest, AKeyLookupBringsItsRecordsPlaceInTheIndex) {
  constexpr int kRows = 5000;
  const std::vector<int32_t> deleted = {2, 3, 1000, 2500, 4999};
  {
    TDataSession local(GetEngine());
    TDataDirectory* folder = local.OpenDirectory("main", main_folder_);
    WriteTableWithIdIndex(folder, kRows);
    TDataCursor c(folder);
    c.SetTableName("items");
    c.SetExclusive(true);
    c.OpenCursor();
    c.SetIndexName("ByID");
    std::vector<uint8_t> key = c.CreateRecordBuffer(), r = c.CreateRecordBuffer();
    for (int32_t id : deleted) {
      test::SetInt(c, key.data(), 1, id);
      ASSERT_TRUE(c.Find(false, key.data(), r.data(), 0, false, 1)) << id;
      c.DeleteRecord(r.data());
    }
  }
  auto place_of = [&](int32_t id) {
    return id - int32_t(std::count_if(deleted.begin(), deleted.end(), [&](int32_t d) { return d < id; }));
  };
  auto c = Open(Client(), "items");
  c->SetIndexName("ByID");
  std::vector<uint8_t> key = c->CreateRecordBuffer(), r = c->CreateRecordBuffer();
  struct Case {
    int32_t key;
    bool nearest;
    bool found;
    int32_t id;  // the record the cursor stands on
  };
  const Case cases[] = {
      {1, false, true, 1},       {4, false, true, 4},       {3, true, false, 4},       {1001, false, true, 1001},
      {2500, true, false, 2501}, {3777, false, true, 3777}, {4998, false, true, 4998}, {5000, false, true, 5000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    test::SetInt(*c, key.data(), 1, k.key);
    EXPECT_EQ(c->Find(false, key.data(), r.data(), 0, k.nearest, 1), k.found);
    ASSERT_EQ(c->GetCurRecord(r.data()), 0);
    EXPECT_EQ(test::GetInt(*c, r.data(), 1), k.id);
    EXPECT_EQ(c->GetRecordNumber(), place_of(k.id));
    if (k.id == kRows) continue;
    ASSERT_EQ(c->GetNextRecord(r.data()), 0);
    const int32_t next = test::GetInt(*c, r.data(), 1);
    EXPECT_EQ(c->GetRecordNumber(), place_of(next));
  }
  EXPECT_EQ(c->GetRecordCount(), kRows - int32_t(deleted.size()));
}

// A read-ahead takes the records its reply can from the server's cache and
// steps over deleted ones, in the index's order and the file's; what another
// client changes before a block is asked for shows in it.
TEST_F(RemoteDataCursorTest, AReadAheadPassesDeletedRecordsAndShowsLaterChanges) {
  for (const char* index : {"", "ByID"}) {
    SCOPED_TRACE(*index ? index : "physical order");
    const std::string table = *index ? "by_id" : "physical";
    WriteTable(main_folder_, table, 40);
    {
      TDataSession local(GetEngine());
      TDataCursor c(local.OpenDirectory("main", main_folder_));
      c.SetTableName(table);
      c.SetExclusive(true);
      c.OpenCursor();
      c.AddSecondaryIndex(test::MakeIndex({.name = "ByID", .fields = {1}, .unique = true}, c.FieldDescriptors()));
      std::vector<uint8_t> r = c.CreateRecordBuffer();
      c.SetToBegin();
      while (c.GetNextRecord(r.data()) == 0) {
        const int32_t id = test::GetInt(c, r.data(), 1);
        if (id == 5 || id == 6 || id == 17) c.DeleteRecord(r.data());
      }
    }
    TRemoteSession* client = Client();
    SessionOf(client)->SetStrictChangeDetection(true);
    auto c = Open(client, table);
    if (*index) c->SetIndexName(index);
    c->SetRecordsPerRemoteBlock(7);
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    std::vector<int32_t> ids;
    std::string name_of_33;
    c->SetToBegin();
    while (c->GetNextRecord(r.data()) == 0) {
      const int32_t id = test::GetInt(*c, r.data(), 1);
      ids.push_back(id);
      if (id == 33) name_of_33 = test::GetText(*c, r.data(), 2);
      if (id != 3) continue;
      // Far past the block in hand and the one asked for ahead: record 33
      // changes and record 36 goes.
      auto other = Open(Client(), table);
      std::vector<uint8_t> o = other->CreateRecordBuffer();
      other->SetToBegin();
      while (other->GetNextRecord(o.data()) == 0) {
        const int32_t other_id = test::GetInt(*other, o.data(), 1);
        if (other_id == 33) {
          ASSERT_EQ(other->GetCurRecord(o.data(), true), 0);
          test::SetText(*other, o.data(), 2, "changed");
          other->ModifyRecord(o.data());
        } else if (other_id == 36) {
          other->DeleteRecord(o.data());
        }
      }
    }
    std::vector<int32_t> expected;
    for (int32_t id = 1; id <= 40; ++id)
      if (id != 5 && id != 6 && id != 17 && id != 36) expected.push_back(id);
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(name_of_33, "changed");
  }
}

TEST_F(RemoteDataCursorTest, AReadOnlyUserGetsAReadOnlyCursorAndNoChange) {
  WriteTable(main_folder_, "items", 2);
  auto c = Open(Client("bob", "bob-pw"), "items");
  EXPECT_TRUE(c->IsReadOnly());
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->InitRecord(r.data());
  test::SetInt(*c, r.data(), 1, 3);
  EXPECT_NE(RaisedCode([&] { c->AppendRecord(r.data()); }), 0);
  EXPECT_EQ(c->GetRecordCount(), 2);
}

TEST_F(RemoteDataCursorTest, ATablesPasswordNeverTravels) {
  WriteTable(main_folder_, "secret", 1, "open-sesame");
  TRemoteSession* client = Client();
  client->AddPassword("open-sesame");
  auto c = Open(client, "secret");
  EXPECT_EQ(c->GetRecordCount(), 1);
  // The header of the open table and the data header of a closed one.
  EXPECT_EQ(c->GetTable()->DataFile()->TablePassword(), "");
  auto closed = std::make_unique<TDataCursor>(Folder(client));
  closed->SetTableName("secret");
  uint8_t header[kDataHeaderSize];
  std::string password = "unset";
  closed->GetDataHeader(header, &password);
  EXPECT_EQ(password, "");
}

// Numbers in the search, range, positioning and read requests are checked
// before they reach the server's cursor.
TEST_F(RemoteDataCursorTest, SearchRangeAndPositionNumbersAreChecked) {
  WriteTable(main_folder_, "items", 3);
  TRemoteSession* client = Client();
  TRemoteSession* other = Client();
  TRemoteTableCursor c(*client, Folder(client)->RemoteHandle());
  c.Open("items");
  // A second cursor of the session standing on a record, and a freed one.
  TRemoteTableCursor second(*client, Folder(client)->RemoteHandle());
  second.Open("items");
  second.SetToBegin();
  std::vector<uint8_t> record(second.RecordSize(), 0);
  ASSERT_EQ(second.GetNextRecord(record.data()), 0);
  uint32_t freed = 0;
  {
    TRemoteTableCursor gone(*client, Folder(client)->RemoteHandle());
    freed = gone.Handle();
  }

  const size_t key = c.BookmarkSize();
  const std::vector<uint8_t> zeros(std::max<size_t>(key, c.RecordSize()), 0);
  auto position = [&](ItemWriter& w) {
    w.Bytes(zeros.data(), key);
    w.U8(1);
    w.U8(0);
  };
  auto find = [&](int32_t fields, uint16_t partial) {
    ItemWriter w;
    position(w);
    w.Bytes(zeros.data(), key);
    w.I32(fields);
    w.U8(1);
    w.U16(partial);
    w.U8(1);
    return RaisedCode([&] { c.Send(REQUEST_FIND, w); });
  };
  // The search of a whole record's key, the record given after the flag.
  auto find_record = [&](size_t record_size) {
    ItemWriter w;
    position(w);
    w.Bytes(zeros.data(), key);
    w.I32(0);
    w.U8(0);
    w.U16(0);
    w.U8(1);
    w.U8(1);
    w.Bytes(zeros.data(), record_size);
    return RaisedCode([&] { c.Send(REQUEST_FIND, w); });
  };
  auto range = [&](int32_t start_fields, int32_t end_fields) {
    ItemWriter w;
    position(w);
    w.Bytes(zeros.data(), key);
    w.I32(start_fields);
    w.Bytes(zeros.data(), key);
    w.I32(end_fields);
    return RaisedCode([&] { c.Send(REQUEST_SETRANGE, w); });
  };
  auto to_cursor = [&](uint32_t handle) {
    ItemWriter w;
    position(w);
    w.U32(handle);
    position(w);
    return RaisedCode([&] { c.Send(REQUEST_SETTOCURSOR, w); });
  };
  auto read_ahead = [&](int32_t count) {
    ItemWriter w;
    position(w);
    w.I32(count);
    return RaisedCode([&] { c.Send(REQUEST_GETNEXTRECORD, w); });
  };
  struct Case {
    const char* name;
    std::function<uint16_t()> send;
    uint16_t error;
  };
  const Case cases[] = {
      {"find on the whole key", [&] { return find(0, 0); }, 0},
      {"find on the index's one field", [&] { return find(1, 0); }, 0},
      {"find with a field beyond the index", [&] { return find(2, 0); }, KVDB_REMOTEINVREQUEST},
      {"find with a negative field count", [&] { return find(-1, 0); }, KVDB_REMOTEINVREQUEST},
      {"find with a partial length past the key", [&] { return find(0, uint16_t(key + 1)); }, KVDB_REMOTEINVREQUEST},
      {"find from a whole record", [&] { return find_record(c.RecordSize()); }, 0},
      {"find from a record cut short", [&] { return find_record(c.RecordSize() - 1); }, KVDB_UNCOMPRESS},
      {"range on the index's field", [&] { return range(1, 1); }, 0},
      {"range with a field beyond the index", [&] { return range(1, 5); }, KVDB_REMOTEINVREQUEST},
      {"range with a negative count", [&] { return range(-3, 1); }, KVDB_REMOTEINVREQUEST},
      {"to a cursor of the same session", [&] { return to_cursor(second.Handle()); }, 0},
      {"to a made-up cursor", [&] { return to_cursor(0xBADC0DE); }, KVDB_REMOTEINVREQUEST},
      {"to a freed cursor", [&] { return to_cursor(freed); }, KVDB_REMOTEINVREQUEST},
      {"read ahead 2^31 - 1", [&] { return read_ahead(INT32_MAX); }, KVDB_REMOTEINVREQUEST},
      {"read ahead 2^31", [&] { return read_ahead(INT32_MIN); }, KVDB_REMOTEINVREQUEST},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.send(), k.error);
  }
  // Through the remote cursor, a Locate of more than 128 fields is refused
  // before anything is sent.
  auto d = Open(other, "items");
  std::vector<int16_t> fields(129, 1);
  std::vector<uint8_t> r = d->CreateRecordBuffer();
  EXPECT_EQ(RaisedCode([&] { d->Locate(129, fields.data(), r.data(), nullptr, 0, false); }), KVDB_REMOTEINVREQUEST);
}

// Positioning, search, ranges and indexes of a remote cursor, checked
// against what the table holds.
TEST_F(RemoteDataCursorTest, PositioningSearchAndRangesGoThroughTheServer) {
  {
    TDataSession local(GetEngine());
    WriteTableWithIdIndex(local.OpenDirectory("main", main_folder_), 5);
  }
  TRemoteSession* client = Client();
  auto c = Open(client, "items");
  c->SetIndexName("ByID");
  std::vector<uint8_t> r = c->CreateRecordBuffer(), key = c->CreateRecordBuffer();
  test::SetInt(*c, key.data(), 1, 4);
  ASSERT_TRUE(c->FindKeyRecord(key.data(), r.data()));
  EXPECT_EQ(test::GetInt(*c, r.data(), 1), 4);
  EXPECT_EQ(c->GetRecordNumber(), 4);
  std::vector<uint8_t> bookmark(c->GetBookmarkSize());
  c->GetBookmark(bookmark.data());

  EXPECT_TRUE(c->SetToRecNo(2));
  ASSERT_EQ(c->GetCurRecord(r.data()), 0);
  EXPECT_EQ(test::GetInt(*c, r.data(), 1), 2);
  EXPECT_TRUE(c->SetToBookmark(bookmark.data()));
  ASSERT_EQ(c->GetCurRecord(r.data()), 0);
  EXPECT_EQ(test::GetInt(*c, r.data(), 1), 4);

  auto other = Open(client, "items");
  other->SetIndexName("ByID");
  other->SetToCursor(*c);
  ASSERT_EQ(other->GetCurRecord(r.data()), 0);
  EXPECT_EQ(test::GetInt(*other, r.data(), 1), 4);

  std::vector<uint8_t> low = c->CreateRecordBuffer(), high = c->CreateRecordBuffer();
  test::SetInt(*c, low.data(), 1, 2);
  test::SetInt(*c, high.data(), 1, 3);
  c->SetRange(false, low.data(), 0, high.data(), 0);
  EXPECT_EQ(test::GetInts(*c, 1), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(c->GetRecordCount(), 2);
  c->ResetRange();
  EXPECT_EQ(test::GetInts(*c, 1, true), (std::vector<int32_t>{5, 4, 3, 2, 1}));
  c->SelectIndex(kPhysicalOrder);
  EXPECT_EQ(c->GetBookmarkSize(), 4);
  EXPECT_EQ(test::GetInts(*c, 1), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_GT(c->GetTableSize(), 0u);
  c->LockTable();
  c->UnlockTable();
  c->Refresh();
  EXPECT_EQ(c->GetRecordCount(), 5);
}

// A key search from a record looks at the index alone, locally and through
// a server alike: neither the range nor the filter hides the record it asks
// for, and a miss leaves the caller's buffer as it was.
TEST_F(RemoteDataCursorTest, AKeySearchFromARecordSeesPastRangeAndFilter) {
  TDataSession local(GetEngine());
  TDataDirectory* local_folder = local.OpenDirectory("main", main_folder_);
  WriteTableWithIdIndex(local_folder, 6);
  TRemoteSession* client = Client();
  auto local_cursor = std::make_unique<TDataCursor>(local_folder);
  local_cursor->SetTableName("items");
  local_cursor->OpenCursor();
  struct Side {
    const char* name;
    TDataCursor* cursor;
  };
  auto remote_cursor = Open(client, "items");
  for (const Side& side : {Side{"local", local_cursor.get()}, Side{"remote", remote_cursor.get()}}) {
    SCOPED_TRACE(side.name);
    TDataCursor& c = *side.cursor;
    c.SetIndexName("ByID");
    std::vector<uint8_t> low = c.CreateRecordBuffer(), high = c.CreateRecordBuffer();
    test::SetInt(c, low.data(), 1, 2);
    test::SetInt(c, high.data(), 1, 4);
    c.SetRange(false, low.data(), 0, high.data(), 0);
    TFilter* f = c.AddFilter("ID <> 3");
    c.ActivateFilter(f);
    ASSERT_EQ(test::GetInts(c, 1), (std::vector<int32_t>{2, 4}));
    const struct {
      int32_t id;
      bool found;
    } cases[] = {{4, true}, {3, true}, {6, true}, {1, true}, {9, false}};
    std::vector<uint8_t> key = c.CreateRecordBuffer(), r = c.CreateRecordBuffer();
    for (const auto& k : cases) {
      SCOPED_TRACE(k.id);
      test::SetInt(c, key.data(), 1, k.id);
      test::SetInt(c, r.data(), 1, -1);
      ASSERT_EQ(c.FindKeyRecord(key.data(), r.data()), k.found);
      EXPECT_EQ(test::GetInt(c, r.data(), 1), k.found ? k.id : -1);
      if (!k.found) continue;
      EXPECT_EQ(test::GetText(c, r.data(), 2), "row " + std::to_string(k.id));
      if (k.id == 4) {  // the one shown: the cursor stands on it
        ASSERT_EQ(c.GetCurRecord(r.data()), 0);
        EXPECT_EQ(test::GetInt(c, r.data(), 1), k.id);
      }
    }
    c.DropFilter(f);
    c.ResetRange();
  }
}

// What has no remote form says so instead of doing nothing: a table's files
// are swapped by the server's own operations only, and the full-text
// parameters of a server's table come with its structure.
TEST_F(RemoteDataCursorTest, OperationsWithoutARemoteFormAreRefused) {
  WriteTable(main_folder_, "items", 3);
  WriteTable(main_folder_, "spare", 1);
  TRemoteSession* client = Client();
  TDataDirectory* folder = Folder(client);
  auto c = Open(client, "items");
  TLocaleStringList words(c->LocaleID());
  words.Add("the");
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"replace table files", [&] { folder->ReplaceTableFiles(folder, "spare", "items", false); }},
      {"set full-text parameters", [&] { c->SetTextIndexParams(words, CharSet{}, CharSet{}); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(RaisedCode(k.call), KVDB_REMOTEINVREQUEST);
  }
  // Both tables are as they were.
  EXPECT_EQ(test::GetInts(*c, 1), (std::vector<int32_t>{1, 2, 3}));
  auto spare = Open(client, "spare");
  EXPECT_EQ(test::GetInts(*spare, 1), (std::vector<int32_t>{1}));
}

// Blocks read from a record number or from a bookmark, and a block of
// records read again by their bookmarks with a status for each.
TEST_F(RemoteDataCursorTest, AbsoluteBookmarkAndRefreshBlocks) {
  WriteTable(main_folder_, "items", 6);
  TRemoteSession* client = Client();
  TRemoteTableCursor c(*client, Folder(client)->RemoteHandle());
  c.Open("items");
  const size_t rs = c.RecordSize(), bs = c.BookmarkSize();
  RemoteRecordBlock all = c.ReadRecordBlock(REQUEST_READFIRSTRECORDBLOCK, 10);
  ASSERT_EQ(all.count, 6);
  auto bookmark_of = [&](int id) {
    return std::vector<uint8_t>(all.bookmarks.begin() + long(bs) * (id - 1), all.bookmarks.begin() + long(bs) * id);
  };
  struct Reply {
    uint16_t status = 0;
    std::vector<int> ids;
  };
  auto read = [&](uint16_t code, const ItemWriter& items) {
    const std::vector<uint8_t> payload = c.Send(code, items);
    ItemReader in(payload);
    Reply r;
    r.status = in.U16();
    for (int i = 0; i < 10; ++i) in.Item();
    const int32_t n = in.I32();
    const std::string_view records = in.Item();
    EXPECT_EQ(records.size(), size_t(n) * rs);
    for (int32_t i = 0; i < n; ++i)
      r.ids.push_back(c.GetInt32(reinterpret_cast<const uint8_t*>(records.data()) + size_t(i) * rs, "ID"));
    return r;
  };
  auto absolute = [&](int32_t rec_no, int32_t n) {
    ItemWriter w;
    w.I32(rec_no);
    w.I32(n);
    return read(REQUEST_READABSOLUTERECORDBLOCK, w);
  };
  auto from_bookmark = [&](int32_t offset, const std::vector<uint8_t>& bookmark, int32_t n) {
    ItemWriter w;
    w.I32(offset);
    w.Bytes(bookmark.data(), bookmark.size());
    w.U8(1);
    w.I32(n);
    return read(REQUEST_READBOOKMARKRECORDBLOCK, w);
  };
  struct Case {
    const char* name;
    std::function<Reply()> send;
    std::vector<int> ids;
    uint16_t status;
  };
  const std::vector<uint8_t> nowhere(bs, 0xEE);
  const Case cases[] = {
      {"after record 2, three", [&] { return absolute(2, 3); }, {3, 4, 5}, 0},
      {"after record 4, ten", [&] { return absolute(4, 10); }, {5, 6}, KVDB_EOF},
      {"one after the bookmark of 2", [&] { return from_bookmark(1, bookmark_of(2), 2); }, {3, 4}, 0},
      {"three after the bookmark of 2", [&] { return from_bookmark(3, bookmark_of(2), 2); }, {5, 6}, 0},
      {"from the bookmark of 5 itself", [&] { return from_bookmark(0, bookmark_of(5), 5); }, {5, 6}, KVDB_EOF},
      {"a bookmark of no record", [&] { return from_bookmark(1, nowhere, 3); }, {}, KVDB_EOF},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Reply r = k.send();
    EXPECT_EQ(r.ids, k.ids);
    EXPECT_EQ(r.status, k.status);
  }

  // Refresh records 2 and 4 after another session changed 2 and deleted 4.
  {
    TRemoteSession* other = Client();
    TRemoteTableCursor o(*other, Folder(other)->RemoteHandle());
    o.Open("items");
    RemoteRecordBlock ob = o.ReadRecordBlock(REQUEST_READFIRSTRECORDBLOCK, 10);
    std::vector<uint8_t> two(ob.records.begin() + long(rs), ob.records.begin() + long(2 * rs)), outcome;
    o.SetText(two.data(), "NAME", "changed");
    ASSERT_TRUE(o.UpdateRecordBlock(two.data(), ob.bookmarks.data() + bs, outcome));
    std::vector<uint8_t> four(ob.records.begin() + long(3 * rs), ob.records.begin() + long(4 * rs));
    ASSERT_EQ(o.DeleteRecordBlock(1, four.data(), ob.bookmarks.data() + 3 * bs, outcome), 1);
  }
  ItemWriter w;
  w.I32(2);
  std::vector<uint8_t> records(2 * rs, 0), bookmarks;
  for (int id : {2, 4}) {
    const std::vector<uint8_t> b = bookmark_of(id);
    bookmarks.insert(bookmarks.end(), b.begin(), b.end());
  }
  w.Bytes(records.data(), records.size());
  w.Bytes(bookmarks.data(), bookmarks.size());
  const std::vector<uint8_t> payload = c.Send(REQUEST_REFRESHRECORDBLOCK, w);
  ItemReader in(payload);
  for (int i = 0; i < 10; ++i) in.Item();
  const std::string_view back = in.Item();
  ASSERT_EQ(back.size(), 2 * rs);
  const auto* first = reinterpret_cast<const uint8_t*>(back.data());
  EXPECT_EQ(TDataCursor::GetRecordStatus(first), 0);
  EXPECT_EQ(c.GetText(first, "NAME"), "changed");
  int32_t code = 0;
  std::memcpy(&code, first + rs + 1, 4);
  EXPECT_EQ(TDataCursor::GetRecordStatus(first + rs), 1);
  EXPECT_EQ(code, KVDB_KEYORRECDELETED);
  // Items that are not count x size are refused.
  ItemWriter bad;
  bad.I32(2);
  bad.Bytes(records.data(), rs);
  bad.Bytes(bookmarks.data(), bookmarks.size());
  EXPECT_EQ(RaisedCode([&] { c.Send(REQUEST_REFRESHRECORDBLOCK, bad); }), KVDB_REMOTEINVREQUEST);
}

// Record-block appends written many at a time: every row's outcome comes
// back in its place (a duplicate key fails alone, its neighbours are added)
// over groups larger than one write; a user without the insert right gets
// the server's error once every reply was read, and the connection stays in
// step for the next request.
TEST_F(RemoteDataCursorTest, RecordBlockAppendsTravelManyAtATime) {
  {
    TDataSession local(GetEngine());
    TDataDirectory* folder = local.OpenDirectory("main", main_folder_);
    const test::IndexShape primary{"", {1}, true};
    const TableStructure s = test::MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 20}}, &primary);
    folder->CloseTable(folder->CreateTable("many", s.ToDefinition()));
  }
  constexpr int kRows = 700;
  constexpr int kDuplicate = 350;  // this row repeats the first row's ID
  auto c = Open(Client(), "many");
  auto* link = static_cast<TRemoteCursor*>(c->Remote());
  const size_t size = c->GetRecordSize();
  std::vector<uint8_t> rows(size * kRows);
  for (int i = 0; i < kRows; ++i) {
    uint8_t* row = rows.data() + size * size_t(i);
    c->InitRecord(row);
    test::SetInt(*c, row, 1, i == kDuplicate ? 1 : i + 1);
    test::SetText(*c, row, 2, "row " + std::to_string(i + 1));
  }
  std::vector<uint8_t> outcomes;
  EXPECT_EQ(link->AddRecordBlocks(*c, rows.data(), kRows, &outcomes), kRows - 1);
  ASSERT_EQ(outcomes.size(), rows.size());
  for (int i = 0; i < kRows; ++i) {
    const uint8_t* outcome = outcomes.data() + size * size_t(i);
    int32_t code = 0;
    std::memcpy(&code, outcome + 1, 4);
    SCOPED_TRACE(i);
    EXPECT_EQ(TDataCursor::GetRecordStatus(outcome), i == kDuplicate ? 2 : 0);
    EXPECT_EQ(code, i == kDuplicate ? KVDB_KEYVIOL : 0);
  }
  c->SetRecordsPerRemoteBlock(100);
  c->SetToBegin();
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  int expected = 1;
  while (c->GetNextRecord(r.data()) == 0) {
    if (expected == kDuplicate + 1) ++expected;
    EXPECT_EQ(test::GetInt(*c, r.data(), 1), expected);
    ++expected;
  }
  EXPECT_EQ(expected, kRows + 1);

  auto reader = Open(Client("bob", "bob-pw"), "many");
  EXPECT_EQ(RaisedCode([&] {
              static_cast<TRemoteCursor*>(reader->Remote())->AddRecordBlocks(*reader, rows.data(), kRows, nullptr);
            }),
            KVDB_REMOTENOTAUTH);
  EXPECT_EQ(reader->GetRecordCount(), kRows - 1);
  reader->SetToEnd();
  ASSERT_EQ(reader->GetPriorRecord(r.data()), 0);
  EXPECT_EQ(test::GetInt(*reader, r.data(), 1), kRows);
}

// While a kept reply is served, the block after it is already asked for;
// whatever else the session asks meanwhile drops that block, so what is
// read next is read after that request, as it would be without asking
// ahead: a change made through another cursor shows, a turn backwards
// starts from where the client stands, and every record comes once.
TEST_F(RemoteDataCursorTest, TheBlockAskedForAheadNeverHidesWhatHappenedMeanwhile) {
  WriteTable(main_folder_, "items", 10);
  TRemoteSession* client = Client();
  auto c = Open(client, "items");
  auto other = Open(client, "items");
  c->SetRecordsPerRemoteBlock(3);
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  auto next = [&] {
    EXPECT_EQ(c->GetNextRecord(r.data()), 0);
    return std::make_pair(test::GetInt(*c, r.data(), 1), test::GetText(*c, r.data(), 2));
  };
  c->SetToBegin();
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(next().first, id);
  // Record 5 changes through the other cursor of the same session.
  std::vector<uint8_t> o = other->CreateRecordBuffer();
  other->SetToBegin();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(other->GetNextRecord(o.data()), 0);
  ASSERT_EQ(other->GetCurRecord(o.data(), true), 0);
  test::SetText(*other, o.data(), 2, "changed");
  other->ModifyRecord(o.data());
  EXPECT_EQ(next(), std::make_pair(4, std::string("row 4")));
  EXPECT_EQ(next(), std::make_pair(5, std::string("changed")));
  // Turning back from the middle of a block.
  ASSERT_EQ(c->GetPriorRecord(r.data()), 0);
  EXPECT_EQ(test::GetInt(*c, r.data(), 1), 4);
  ASSERT_EQ(c->GetPriorRecord(r.data()), 0);
  EXPECT_EQ(test::GetInt(*c, r.data(), 1), 3);
  for (int id = 4; id <= 10; ++id) EXPECT_EQ(next().first, id);
  EXPECT_EQ(c->GetNextRecord(r.data()), KVDB_EOF);
  EXPECT_EQ(c->GetRecordCount(), 10);
}

// A client that reads a table through in blocks asks for each block from
// where the last one ended. Each block is what the table holds when its
// request comes, however long the server had before it: a change another
// client made between two requests shows, and a request of another kind goes
// on from where the last reply left the server's cursor. (The reader asks for
// strict change detection, under which every read sees what other sessions
// changed before it.)
TEST_F(RemoteDataCursorTest, BlocksReadInTurnShowEachChangeAndLeaveTheCursorAfterTheLastReply) {
  WriteTable(main_folder_, "items", 40);
  TRemoteSession* client = Client();
  SessionOf(client)->SetStrictChangeDetection(true);
  const uint32_t db = Folder(client)->RemoteHandle();
  TRemoteTableCursor c(*client, db);
  c.Open("items");
  c.SetReadAhead(5);
  std::vector<uint8_t> r(c.RecordSize(), 0);
  auto next = [&] {
    EXPECT_EQ(c.GetNextRecord(r.data()), 0);
    return std::make_pair(c.GetInt32(r.data(), "ID"), c.GetText(r.data(), "NAME"));
  };
  // Time for whatever the server does between two requests.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  c.SetToBegin();
  for (int id = 1; id <= 6; ++id) EXPECT_EQ(next().first, id);
  settle();
  // Another client changes record 13, in the block after the one the reader is in.
  {
    TRemoteSession* second = Client();
    TRemoteTableCursor other(*second, Folder(second)->RemoteHandle());
    other.Open("items");
    std::vector<uint8_t> o(other.RecordSize(), 0);
    other.SetToBegin();
    for (int i = 0; i < 13; ++i) ASSERT_EQ(other.GetNextRecord(o.data()), 0);
    ASSERT_EQ(other.GetCurRecord(o.data(), true), 0);
    other.SetText(o.data(), "NAME", "changed");
    other.ModifyRecord(o.data());
  }
  for (int id = 7; id <= 12; ++id) EXPECT_EQ(next().first, id);
  EXPECT_EQ(next(), std::make_pair(13, std::string("changed")));
  for (int id = 14; id <= 16; ++id) EXPECT_EQ(next().first, id);
  settle();
  // The last reply ended at 20; a record block goes on from there.
  const RemoteRecordBlock block = c.ReadRecordBlock(REQUEST_READNEXTRECORDBLOCK, 2);
  ASSERT_EQ(block.count, 2);
  std::vector<int32_t> ids;
  for (int i = 0; i < block.count; ++i)
    ids.push_back(c.GetInt32(block.records.data() + size_t(i) * c.RecordSize(), "ID"));
  EXPECT_EQ(ids, (std::vector<int32_t>{21, 22}));
}

// Pessimistic edits of one client beside another client's back-to-back
// transactions that change the same record: both run as threads of the one
// server process. An edit that holds its record and waits for a transaction
// makes a transaction that wants the record give up at once, so the edit goes
// through; none fails and no change of either side is lost.
TEST_F(RemoteDataCursorTest, EditsBesideAnotherClientsTransactionsAllGoThrough) {
  constexpr int32_t kId = 1, kQty = 2;
  {
    TDataSession local(GetEngine());
    TDataDirectory* folder = local.OpenDirectory("main", main_folder_);
    folder->CloseTable(
        folder->CreateTable("cnt", test::MakeStructure({{"ID", dtInteger}, {"QTY", dtInteger}}).ToDefinition()));
    TDataCursor c(folder);
    c.SetTableName("cnt");
    c.OpenCursor();
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    for (int32_t id : {1, 2}) {
      c.InitRecord(r.data());
      test::SetInt(c, r.data(), kId, id);
      test::SetInt(c, r.data(), kQty, 0);
      c.AppendRecord(r.data());
    }
  }
  auto seek = [](TDataCursor& c, std::vector<uint8_t>& r, int32_t id) {
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0)
      if (test::GetInt(c, r.data(), kId) == id) return true;
    return false;
  };
  TRemoteSession* transacting = Client();
  SessionOf(transacting)->SetLockRetryCount(100);  // a give-up by time-out would take seconds
  auto t = Open(transacting, "cnt");
  TDataDirectory* t_folder = Folder(transacting);
  std::atomic<bool> stop{false};
  std::atomic<int> committed{0};
  std::atomic<bool> stream_failed{false};
  std::thread stream([&] {
    std::vector<uint8_t> r = t->CreateRecordBuffer();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop.load() && std::chrono::steady_clock::now() < end) {
      try {
        t_folder->StartTransaction();
        try {
          for (int32_t id : {2, 1}) {
            if (!seek(*t, r, id) || t->GetCurRecord(r.data(), true) != 0) throw std::runtime_error("no record");
            test::SetInt(*t, r.data(), kQty, test::GetInt(*t, r.data(), kQty) + 1);
            t->ModifyRecord(r.data());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
          }
          t_folder->Commit();
          ++committed;
        } catch (const EKVDBEngineError&) {
          t_folder->Rollback();
        }
      } catch (...) {
        stream_failed = true;
        return;
      }
    }
  });
  ASSERT_TRUE(WaitFor([&] { return committed.load() > 0 || stream_failed.load(); }));

  auto c = Open(Client(), "cnt");
  constexpr int kEdits = 30;
  const int done = test::MakePessimisticEdits(*c, kEdits, kQty, [&] {
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    if (!seek(*c, r, 1)) r.clear();
    return r;
  });
  stop = true;
  stream.join();
  EXPECT_FALSE(stream_failed.load());
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->Refresh();
  ASSERT_TRUE(seek(*c, r, 2));
  EXPECT_EQ(test::GetInt(*c, r.data(), kQty), committed.load());
  ASSERT_TRUE(seek(*c, r, 1));
  EXPECT_EQ(test::GetInt(*c, r.data(), kQty), done + committed.load());
}

}  // namespace
}  // namespace kvdb

// Cursors on the database server through the real remote client: life,
// navigation with the kept reply of a read-ahead, single-record changes,
// record blocks both ways, semaphores, and the checks of what a client sends
// (handles, counts, semaphore numbers, block sizes, rights).
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/remote_table_cursor.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::RaisedCode;
using test::ServerTest;
using test::WriteItems;

// The IDs and names of the table as a local session reads them.
std::vector<std::pair<int, std::string>> ReadItems(const std::string& folder_path) {
  TDataSession local(GetEngine());
  TDataDirectory* folder = local.OpenDirectory("main", folder_path);
  TDataCursor c(folder);
  c.SetTableName("items");
  c.OpenCursor();
  std::vector<std::pair<int, std::string>> rows;
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  c.SetToBegin();
  while (c.GetNextRecord(r.data()) == 0) rows.emplace_back(test::GetInt(c, r.data(), 1), test::GetText(c, r.data(), 2));
  c.CloseCursor();
  return rows;
}

class RemoteCursorTest : public ServerTest {
 protected:
  // The "main" database of a client as the server knows it.
  uint32_t Database(TRemoteSession* client) { return SessionOf(client)->OpenDirectory("main", "")->RemoteHandle(); }
  std::unique_ptr<TRemoteTableCursor> OpenItems(TRemoteSession* client) {
    auto c = std::make_unique<TRemoteTableCursor>(*client, Database(client));
    c->Open("items");
    return c;
  }
};

TEST_F(RemoteCursorTest, OpensReadsAndKeepsTheReadAheadReply) {
  WriteItems(main_folder_, 5);
  TRemoteSession* client = Client();
  auto c = OpenItems(client);
  EXPECT_FALSE(c->ReadOnly());
  EXPECT_EQ(c->Fields().size(), 2u);
  EXPECT_EQ(c->State().record_count, 5);
  std::vector<uint8_t> r(c->RecordSize(), 0);

  c->SetReadAhead(3);
  c->SetToBegin();
  const uint64_t before = c->RequestsSent();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(c->GetNextRecord(r.data()), 0);
    EXPECT_EQ(c->GetInt32(r.data(), "ID"), i);
    EXPECT_EQ(c->GetText(r.data(), "NAME"), "row " + std::to_string(i));
    EXPECT_EQ(c->State().record_number, i);
  }
  EXPECT_EQ(c->RequestsSent() - before, 1u) << "three reads from one request";

  // A semaphore does not move the cursor: the kept reply stays.
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  const uint64_t kept_from = c->RequestsSent();
  EXPECT_TRUE(c->LockSemaphore(7));
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  EXPECT_EQ(c->GetInt32(r.data(), "ID"), 2);
  EXPECT_EQ(c->RequestsSent() - kept_from, 1u) << "only the semaphore went to the server";
  EXPECT_TRUE(c->UnlockSemaphore(7));

  // Repositioning drops it: the next read asks again and starts at the top.
  c->SetToBegin();
  const uint64_t dropped_from = c->RequestsSent();
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  EXPECT_EQ(c->GetInt32(r.data(), "ID"), 1);
  EXPECT_EQ(c->RequestsSent() - dropped_from, 1u);

  // The server went ahead of the client; the current record is still the
  // client's.
  std::vector<uint8_t> cur(c->RecordSize(), 0);
  ASSERT_EQ(c->GetCurRecord(cur.data()), 0);
  EXPECT_EQ(c->GetInt32(cur.data(), "ID"), 1);

  // To the end and back; reads past the ends give the navigation statuses.
  std::vector<int> backwards;
  c->SetToEnd();
  while (c->GetPriorRecord(r.data()) == 0) backwards.push_back(c->GetInt32(r.data(), "ID"));
  EXPECT_EQ(backwards, (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_EQ(c->GetPriorRecord(r.data()), KVDB_BOF);
  c->SetToEnd();
  EXPECT_EQ(c->GetNextRecord(r.data()), KVDB_EOF);

  c->Close();
  c->Free();
  EXPECT_EQ(c->Handle(), 0u);
}

TEST_F(RemoteCursorTest, AppendModifyDeleteNeedTheirRights) {
  WriteItems(main_folder_, 2);
  TRemoteSession* client = Client();
  auto c = OpenItems(client);
  std::vector<uint8_t> r(c->RecordSize(), 0);
  c->SetInt32(r.data(), "ID", 3);
  c->SetText(r.data(), "NAME", "added");
  c->AppendRecord(r.data());
  EXPECT_EQ(c->State().total_record_count, 3);

  // A lock starts an edit of the record as the client read it.
  ASSERT_EQ(c->GetCurRecord(r.data()), 0);
  EXPECT_EQ(c->GetInt32(r.data(), "ID"), 3);
  ASSERT_EQ(c->GetCurRecord(r.data(), true), 0);
  c->SetText(r.data(), "NAME", "changed");
  ASSERT_EQ(RaisedCode([&] { c->ModifyRecord(r.data()); }), 0);

  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  ASSERT_EQ(RaisedCode([&] { c->DeleteRecord(r.data()); }), 0);
  EXPECT_EQ(ReadItems(main_folder_), (std::vector<std::pair<int, std::string>>{{2, "row 2"}, {3, "changed"}}));

  // A reader may read, and is told the table is read-only to it.
  TRemoteSession* bob = Client("bob", "bob-pw");
  auto b = OpenItems(bob);
  EXPECT_TRUE(b->ReadOnly());
  std::vector<uint8_t> br(b->RecordSize(), 0);
  b->SetToBegin();
  ASSERT_EQ(b->GetNextRecord(br.data()), 0);
  EXPECT_EQ(RaisedCode([&] { b->AppendRecord(br.data()); }), KVDB_REMOTENOTAUTH);
  EXPECT_EQ(RaisedCode([&] { b->ModifyRecord(br.data()); }), KVDB_REMOTENOTAUTH);
  EXPECT_EQ(RaisedCode([&] { b->DeleteRecord(br.data()); }), KVDB_REMOTENOTAUTH);
  EXPECT_EQ(ReadItems(main_folder_).size(), 2u);
}

TEST_F(RemoteCursorTest, RecordBlockReads) {
  WriteItems(main_folder_, 5);
  TRemoteSession* client = Client();
  auto c = OpenItems(client);
  std::vector<uint8_t> r(c->RecordSize(), 0);
  auto ids = [&](const RemoteRecordBlock& b) {
    std::vector<int> out;
    for (int32_t i = 0; i < b.count; ++i)
      out.push_back(c->GetInt32(b.records.data() + size_t(i) * c->RecordSize(), "ID"));
    return out;
  };
  struct Case {
    const char* name;
    int before_next;  // single reads from the top first; -1: none
    uint16_t code;
    int32_t count;
    std::vector<int> ids;
    uint16_t status;
  };
  const Case cases[] = {
      {"first 10 of 5", -1, REQUEST_READFIRSTRECORDBLOCK, 10, {1, 2, 3, 4, 5}, KVDB_EOF},
      {"first 2", -1, REQUEST_READFIRSTRECORDBLOCK, 2, {1, 2}, 0},
      {"next 2 after the second", 2, REQUEST_READNEXTRECORDBLOCK, 2, {3, 4}, 0},
      {"prior 10 from the fifth", 5, REQUEST_READPRIORRECORDBLOCK, 10, {1, 2, 3, 4}, KVDB_BOF},
      {"last 2", -1, REQUEST_READLASTRECORDBLOCK, 2, {4, 5}, 0},
      {"last 9 of 5", -1, REQUEST_READLASTRECORDBLOCK, 9, {1, 2, 3, 4, 5}, KVDB_BOF},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c->SetToBegin();
    for (int i = 0; i < k.before_next; ++i) ASSERT_EQ(c->GetNextRecord(r.data()), 0);
    const RemoteRecordBlock b = c->ReadRecordBlock(k.code, k.count);
    EXPECT_EQ(ids(b), k.ids);
    EXPECT_EQ(b.status, k.status);
    EXPECT_EQ(b.bookmarks.size(), size_t(b.count) * c->BookmarkSize());
  }
}

// The records of one reply are read under one table lock, which the reply
// releases: a writer of another session gets its lock at once, on its first
// try, and the next reply shows what it wrote.
TEST_F(RemoteCursorTest, AReplyOfManyRecordsLeavesTheTableUnlocked) {
  WriteItems(main_folder_, 30);
  TRemoteSession* client = Client();
  auto c = OpenItems(client);
  std::vector<uint8_t> r(c->RecordSize(), 0);
  TDataSession writer_session(GetEngine());
  writer_session.SetLockRetryCount(1);
  writer_session.SetLockWaitTime(1);
  TDataCursor writer(writer_session.OpenDirectory("main", main_folder_));
  writer.SetTableName("items");
  writer.OpenCursor();
  std::vector<uint8_t> row = writer.CreateRecordBuffer();
  int32_t next_id = 31;
  const auto append = [&] {
    writer.InitRecord(row.data());
    writer.SetFieldValue(1, row.data(), false, false, reinterpret_cast<const uint8_t*>(&next_id));
    writer.AppendRecord(row.data());
    ++next_id;
  };
  struct Case {
    const char* what;
    std::function<int()> read_many;  // answers how many records the reply brought
  };
  const Case cases[] = {
      {"read-ahead",
       [&] {
         c->SetReadAhead(25);
         c->SetToBegin();
         EXPECT_EQ(c->GetNextRecord(r.data()), 0);
         c->SetReadAhead(1);
         return 25;
       }},
      {"record block", [&] { return c->ReadRecordBlock(REQUEST_READFIRSTRECORDBLOCK, 25).count; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.read_many(), 25);
    EXPECT_NO_THROW(append());
    const RemoteRecordBlock all = c->ReadRecordBlock(REQUEST_READFIRSTRECORDBLOCK, 100);
    EXPECT_EQ(all.count, next_id - 1);
  }
}

TEST_F(RemoteCursorTest, RecordBlockChanges) {
  WriteItems(main_folder_, 3);
  TRemoteSession* client = Client();
  auto c = OpenItems(client);
  std::vector<uint8_t> r(c->RecordSize(), 0), outcome;
  c->SetInt32(r.data(), "ID", 10);
  c->SetText(r.data(), "NAME", "from a block");
  EXPECT_TRUE(c->AddRecordBlock(r.data(), outcome));
  EXPECT_EQ(TDataCursor::GetRecordStatus(outcome.data()), 0);

  // Update by bookmark: the client's copy must be the record it read.
  RemoteRecordBlock all = c->ReadRecordBlock(REQUEST_READFIRSTRECORDBLOCK, 10);
  ASSERT_EQ(all.count, 4);
  const size_t rs = c->RecordSize(), bs = c->BookmarkSize();
  std::vector<uint8_t> first(all.records.begin(), all.records.begin() + long(rs));
  c->SetText(first.data(), "NAME", "updated");
  EXPECT_TRUE(c->UpdateRecordBlock(first.data(), all.bookmarks.data(), outcome));
  // The same stale copy again: the record changed since it was read.
  EXPECT_FALSE(c->UpdateRecordBlock(first.data(), all.bookmarks.data(), outcome));
  EXPECT_EQ(TDataCursor::GetRecordStatus(outcome.data()), 2);

  // Delete rows 2 and 3; row 3 deleted by another session first reports
  // not found and the block goes on.
  {
    TRemoteSession* other = Client();
    auto o = OpenItems(other);
    RemoteRecordBlock ob = o->ReadRecordBlock(REQUEST_READFIRSTRECORDBLOCK, 10);
    std::vector<uint8_t> third(ob.records.begin() + long(2 * rs), ob.records.begin() + long(3 * rs));
    std::vector<uint8_t> bm(ob.bookmarks.begin() + long(2 * bs), ob.bookmarks.begin() + long(3 * bs));
    EXPECT_EQ(o->DeleteRecordBlock(1, third.data(), bm.data(), outcome), 1);
  }
  std::vector<uint8_t> records(all.records.begin() + long(rs), all.records.begin() + long(3 * rs));
  std::vector<uint8_t> bookmarks(all.bookmarks.begin() + long(bs), all.bookmarks.begin() + long(3 * bs));
  EXPECT_EQ(c->DeleteRecordBlock(2, records.data(), bookmarks.data(), outcome), 1);
  ASSERT_EQ(outcome.size(), 2 * rs);
  int32_t code = 0;
  std::memcpy(&code, outcome.data() + rs + 1, 4);
  EXPECT_EQ(TDataCursor::GetRecordStatus(outcome.data() + rs), 1);
  EXPECT_EQ(code, KVDB_KEYORRECDELETED);
  EXPECT_EQ(ReadItems(main_folder_), (std::vector<std::pair<int, std::string>>{{1, "updated"}, {10, "from a block"}}));
}

TEST_F(RemoteCursorTest, RecordBlocksCheckRightsAndSizes) {
  WriteItems(main_folder_, 3);
  TRemoteSession* bob = Client("bob", "bob-pw");
  auto b = OpenItems(bob);
  RemoteRecordBlock all = b->ReadRecordBlock(REQUEST_READFIRSTRECORDBLOCK, 3);
  ASSERT_EQ(all.count, 3);
  std::vector<uint8_t> outcome;
  std::vector<uint8_t> row(all.records.begin(), all.records.begin() + long(b->RecordSize()));
  EXPECT_EQ(RaisedCode([&] { b->AddRecordBlock(row.data(), outcome); }), KVDB_REMOTENOTAUTH);
  EXPECT_EQ(RaisedCode([&] { b->UpdateRecordBlock(row.data(), all.bookmarks.data(), outcome); }), KVDB_REMOTENOTAUTH);
  EXPECT_EQ(RaisedCode([&] { b->DeleteRecordBlock(3, all.records.data(), all.bookmarks.data(), outcome); }),
            KVDB_REMOTENOTAUTH);
  EXPECT_EQ(ReadItems(main_folder_).size(), 3u);

  TRemoteSession* client = Client();
  auto c = OpenItems(client);
  // Items that are not count x size.
  {
    ItemWriter w;
    w.I32(3);
    w.Bytes(all.records.data(), all.records.size() - 1);
    w.Bytes(all.bookmarks.data(), all.bookmarks.size());
    EXPECT_EQ(RaisedCode([&] { c->Send(REQUEST_DELETERECORDBLOCK, w); }), KVDB_REMOTEINVREQUEST);
    ItemWriter big;
    big.I32(1000);
    big.Bytes(all.records.data(), all.records.size());
    big.Bytes(all.bookmarks.data(), all.bookmarks.size());
    EXPECT_EQ(RaisedCode([&] { c->Send(REQUEST_DELETERECORDBLOCK, big); }), KVDB_REMOTEINVREQUEST);
  }
  // Counts outside what one reply can carry, and semaphore numbers outside
  // the table's.
  for (int32_t count : {0, -1, INT_MIN, INT_MAX, 1 << 24}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(RaisedCode([&] { c->ReadRecordBlock(REQUEST_READNEXTRECORDBLOCK, count); }), KVDB_REMOTEINVREQUEST);
    c->SetReadAhead(count);
    c->SetToBegin();
    std::vector<uint8_t> r(c->RecordSize(), 0);
    if (count > 0) EXPECT_EQ(RaisedCode([&] { c->GetNextRecord(r.data()); }), KVDB_REMOTEINVREQUEST);
  }
  for (int32_t n : {0, -1, 1025, INT_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(RaisedCode([&] { c->LockSemaphore(n); }), KVDB_REMOTEINVREQUEST);
  }
  // Locate: the count names 1..128 numbers, each a field of the cursor.
  std::vector<uint8_t> key(c->RecordSize(), 0), found(c->RecordSize(), 0);
  c->SetInt32(key.data(), "ID", 2);
  EXPECT_TRUE(c->Locate({1}, key.data(), found.data()));
  EXPECT_EQ(c->GetInt32(found.data(), "ID"), 2);
  EXPECT_EQ(c->State().record_number, 2);
  c->SetInt32(key.data(), "ID", 99);
  EXPECT_FALSE(c->Locate({1}, key.data(), nullptr));
  const std::vector<std::vector<int16_t>> bad_numbers = {{}, std::vector<int16_t>(129, 1), {3}, {0}, {-3}, {1, 7}};
  for (const auto& numbers : bad_numbers) {
    SCOPED_TRACE(numbers.size());
    EXPECT_EQ(RaisedCode([&] { c->Locate(numbers, key.data(), nullptr); }), KVDB_REMOTEINVREQUEST);
  }

  // A semaphore is held by one session at a time.
  EXPECT_TRUE(c->LockSemaphore(1024));
  auto second = OpenItems(Client());
  EXPECT_FALSE(second->LockSemaphore(1024));
  EXPECT_TRUE(c->UnlockSemaphore(1024));
  EXPECT_TRUE(second->LockSemaphore(1024));
}

TEST_F(RemoteCursorTest, CursorHandlesFreedMadeUpOrOfAnotherSession) {
  WriteItems(main_folder_, 1);
  TRemoteSession* a = Client();
  TRemoteSession* b = Client();
  auto ca = OpenItems(a);
  const uint32_t a_handle = ca->Handle();
  auto request = [](TRemoteSession* client, uint16_t code, uint32_t handle) {
    ItemWriter w;
    w.U32(handle);
    return RaisedCode([&] { client->Request(code, w); });
  };
  EXPECT_EQ(request(b, REQUEST_SETTOBEGIN, a_handle), KVDB_REMOTEINVREQUEST);
  EXPECT_EQ(request(b, REQUEST_FREECURSOR, a_handle), KVDB_REMOTEINVREQUEST);
  EXPECT_EQ(request(a, REQUEST_SETTOBEGIN, 0xDEADBEEF), KVDB_REMOTEINVREQUEST);
  EXPECT_EQ(request(a, REQUEST_CLOSECURSOR, 0), KVDB_REMOTEINVREQUEST);
  ca->Free();
  EXPECT_EQ(request(a, REQUEST_SETTOBEGIN, a_handle), KVDB_REMOTEINVREQUEST);
  EXPECT_EQ(request(a, REQUEST_FREECURSOR, a_handle), KVDB_REMOTEINVREQUEST);
  // A database handle of another session makes no cursor.
  const uint32_t b_db = Database(b);
  EXPECT_EQ(RaisedCode([&] { TRemoteTableCursor(*a, b_db + 1000); }), KVDB_REMOTEINVREQUEST);

  // Closing the database frees its cursors: their handles name nothing.
  auto cb = OpenItems(b);
  const uint32_t b_handle = cb->Handle();
  EXPECT_EQ(request(b, REQUEST_CLOSEDATADIR, b_db), 0);
  while (request(b, REQUEST_CLOSEDATADIR, b_db) == 0) {
  }
  EXPECT_EQ(request(b, REQUEST_SETTOBEGIN, b_handle), KVDB_REMOTEINVREQUEST);
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

// Sessions of the server's process wait for each other's locks without
// polling: a waiter whose wait time between tries is two seconds goes on
// within a few milliseconds of the holder letting go, not at its next try.
// Record locks and semaphores alike; the wait still ends in a refusal once
// the retries are spent.
TEST_F(RemoteCursorTest, AWaiterGoesOnAsSoonAsAnotherSessionLetsItsLockGo) {
  using Clock = std::chrono::steady_clock;
  WriteItems(main_folder_, 1);
  struct Case {
    const char* what;
    std::function<bool(TRemoteTableCursor&, std::vector<uint8_t>&)> take;  // false when refused
    std::function<void(TRemoteTableCursor&, std::vector<uint8_t>&)> release;
  };
  const Case cases[] = {
      {"record lock",
       [](TRemoteTableCursor& c, std::vector<uint8_t>& r) {
         return RaisedCode([&] { c.GetCurRecord(r.data(), true); }) == 0;
       },
       [](TRemoteTableCursor& c, std::vector<uint8_t>&) { c.CancelRecord(); }},
      {"semaphore", [](TRemoteTableCursor& c, std::vector<uint8_t>&) { return c.LockSemaphore(7); },
       [](TRemoteTableCursor& c, std::vector<uint8_t>&) { c.UnlockSemaphore(7); }},
  };
  TRemoteSession* holder = Client();
  TRemoteSession* waiter = Client();
  auto h = OpenItems(holder);
  auto w = OpenItems(waiter);
  std::vector<uint8_t> hr(h->RecordSize(), 0), wr(w->RecordSize(), 0);
  h->SetToBegin();
  ASSERT_EQ(h->GetNextRecord(hr.data()), 0);
  w->SetToBegin();
  ASSERT_EQ(w->GetNextRecord(wr.data()), 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Five tries two seconds apart: a poll would next look at 1 s after the
    // start of the wait, half a second after the release.
    SessionOf(waiter)->SetLockRetryCount(5);
    SessionOf(waiter)->SetLockWaitTime(2000);
    ASSERT_TRUE(k.take(*h, hr));
    bool taken = false;
    Clock::time_point asked, got;
    std::thread wait([&] {
      asked = Clock::now();
      taken = k.take(*w, wr);
      got = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(550));
    const Clock::time_point released = Clock::now();
    k.release(*h, hr);
    wait.join();
    EXPECT_TRUE(taken);
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_GE(ms(got - asked), 500) << "it waited for the holder";
    EXPECT_LT(ms(got - released), 150) << "woken by the release";

    // Now the waiter holds it: the holder's try is refused after its retries.
    SessionOf(holder)->SetLockRetryCount(2);
    SessionOf(holder)->SetLockWaitTime(20);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(k.take(*h, hr));
    EXPECT_GE(ms(Clock::now() - start), 35) << "the two tries' wait";
    k.release(*w, wr);
  }
}

TEST_F(RemoteCursorTest, RecordLocksOfAClientWhoseConnectionDiedAreReleased) {
  RestartReapingDeadSessions();
  WriteItems(main_folder_, 1);

  TRemoteSession* holder = Client();
  auto h = OpenItems(holder);
  std::vector<uint8_t> r(h->RecordSize(), 0);
  h->SetToBegin();
  ASSERT_EQ(h->GetNextRecord(r.data()), 0);
  ASSERT_EQ(h->GetCurRecord(r.data(), true), 0);

  TRemoteSession* waiter = Client();
  auto w = OpenItems(waiter);
  std::vector<uint8_t> wr(w->RecordSize(), 0);
  w->SetToBegin();
  ASSERT_EQ(w->GetNextRecord(wr.data()), 0);
  EXPECT_NE(RaisedCode([&] { w->GetCurRecord(wr.data(), true); }), 0) << "the holder has it";

  // The holder's process dies: its connection ends without a logout.
  ::shutdown(holder->Socket(), SHUT_RDWR);
  ASSERT_TRUE(WaitFor([&] { return server_->GetSessionCount() == 1; }, 30000));
  EXPECT_EQ(RaisedCode([&] { w->GetCurRecord(wr.data(), true); }), 0);
  w->SetInt32(wr.data(), "ID", 42);
  w->ModifyRecord(wr.data());
  EXPECT_EQ(ReadItems(main_folder_), (std::vector<std::pair<int, std::string>>{{42, "row 1"}}));
}

}  // namespace
}  // namespace kvdb

// BLOB buffers and filters of cursors on the database server, and the
// callbacks of a cursor's operations: BLOB contents written with an append or
// a modify and read back, reads beyond a BLOB, bad BLOB blocks; expression
// filters sent as text and as trees, a callback filter judged by the client,
// bad filter handles; a cursor freed while its callback waits; a data-loss
// question nobody answers; a load error handed to the client's cursor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/remote_cursor.h"
#include "engine/expr/serialized_tree.h"
#include "engine/server/server_session.h"
#include "engine/server/server_thread.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/param_block.h"
#include "engine/storage/remote_table_cursor.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::RaisedCode;

// What a request's callbacks reach on the client, recorded.
class RecordingTarget : public RemoteCallbackTarget {
 public:
  // Left unset, this rejects the record, so a test that forgets to set it sees a count of 0 rather
  // than an unfiltered table.
  std::function<bool(const uint8_t*, uint32_t, int32_t)> filter;
  // Left unset, both flags go back with the values they came in with, so the recorder itself adds
  // no answer of its own.
  std::function<void(uint8_t, const std::string&, bool&, bool&)> data_lost;
  bool FilterRecord(const uint8_t* record, uint32_t size, int32_t record_number) override {
    return filter ? filter(record, size, record_number) : false;
  }
  void DataLost(uint8_t cause, const std::string& context, bool& go_on, bool& stop_asking) override {
    if (data_lost) data_lost(cause, context, go_on, stop_asking);
  }
};

class RemoteBlobFilterTest : public test::ServerTest {
 protected:
  // The 400 ms are the floor that the unanswered data-loss question is later timed against. Tests
  // whose target answers at once do not wait for it. Raising the value lengthens that test and
  // must stay well below its upper bound of 10 seconds.
  RemoteBlobFilterTest() { limits_.callback_timeout_ms = 400; }

  // "notes" (ID, MEMO) empty, and "items" (ID) with IDs 1..rows.
  void WriteTables(int rows) {
    // Both tables are made in a local session on the same engine, without the server. CreateTable
    // hands back an open table, which is closed before a cursor opens it by name. With rows 0 the
    // loop does not run and "items" stays empty as well.
    TDataSession local(GetEngine());
    TDataDirectory* folder = local.OpenDirectory("main", main_folder_);
    folder->CloseTable(folder->CreateTable(
        "notes", test::MakeStructure({{"ID", dtInteger}, {"MEMO", dtBlob, 0, dstMemo}}).ToDefinition()));
    folder->CloseTable(folder->CreateTable("items", test::MakeStructure({{"ID", dtInteger}}).ToDefinition()));
    TDataCursor c(folder);
    c.SetTableName("items");
    c.OpenCursor();
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    for (int i = 1; i <= rows; ++i) {
      c.InitRecord(r.data());
      test::SetInt(c, r.data(), 1, i);
      c.AppendRecord(r.data());
    }
  }
  // The memo of every note, by ID, as a local session reads them.
  std::vector<std::pair<int, std::string>> ReadNotes() {
    // Reads past the server's cursors through a session of its own, so a test sees what was really
    // stored and not what a remote cursor still holds in its buffers.
    TDataSession local(GetEngine());
    TDataDirectory* folder = local.OpenDirectory("main", main_folder_);
    TDataCursor c(folder);
    c.SetTableName("notes");
    c.OpenCursor();
    std::vector<std::pair<int, std::string>> notes;
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0) {
      std::vector<uint8_t> memo;
      bool is_null = false;
      uint8_t value[8];
      c.GetFieldValue(2, r.data(), is_null, value);
      // The null flag is tested before the BLOB is read, and a null field is reported as "<null>".
      // A memo that is stored but empty would come back as "", so the two cases stay apart in the
      // comparisons.
      if (!is_null) c.ReadWholeBlob(2, r.data(), false, memo);
      notes.emplace_back(test::GetInt(c, r.data(), 1), is_null ? "<null>" : std::string(memo.begin(), memo.end()));
    }
    return notes;
  }
  uint32_t Database(TRemoteSession* client) { return SessionOf(client)->OpenDirectory("main", "")->RemoteHandle(); }
  std::unique_ptr<TRemoteTableCursor> Open(TRemoteSession* client, const char* table) {
    auto c = std::make_unique<TRemoteTableCursor>(*client, Database(client));
    c->Open(table);
    return c;
  }
  // Writes the client's position as bookmark, then bof, then eof. Append, modify and the filter
  // requests carry it ahead of their own items, so it has to be written first and in this order.
  static void AddPosition(const TRemoteTableCursor& c, ItemWriter& w) {
    w.Bytes(c.State().bookmark.data(), c.State().bookmark.size());
    w.U8(c.State().bof ? 1 : 0);
    w.U8(c.State().eof ? 1 : 0);
  }
  // Opens the MEMO of `record` on the server; `record` then names the buffer.
  static std::string OpenMemo(TRemoteTableCursor& c, std::vector<uint8_t>& record, uint8_t mode) {
    // The request names field 2, which is MEMO in the "notes" table, and carries the whole record.
    // The reply holds the record again, then the size, then the contents. The record is copied
    // over the caller's buffer, and MemoHandle depends on that: before this call the field does
    // not name a server buffer.
    ItemWriter w;
    w.U16(2);
    w.Bytes(record.data(), record.size());
    w.U8(mode);
    w.U8(0);
    w.U8(1);
    const std::vector<uint8_t> reply = c.Send(REQUEST_OPENBLOB, w);
    ItemReader in(reply);
    in.Fixed(record.data(), record.size());
    const int32_t size = in.I32();
    const std::string_view contents = in.Item();
    EXPECT_EQ(size_t(size), contents.size());
    return std::string(contents);
  }
  static int32_t MemoHandle(const TRemoteTableCursor& c, const std::vector<uint8_t>& record) {
    // The handle sits one byte into the field and is stored negated: a stored -5 gives handle 5.
    // Requests take the positive form, and the negative one is refused, as the bad-block test
    // shows.
    return -GetI32(record.data() + c.Field("MEMO").offset + 1);
  }
  // The record BLOB block of one BLOB.
  static void AddBlobBlock(ItemWriter& w, int32_t handle, const std::string& contents) {
    // Layout: the count of BLOBs, then for each its handle, a byte of 1, its size and its bytes.
    // "changed" is sent as 1, handle, 1, 7 and the seven bytes. With empty contents the size 0
    // ends the block and no item follows, so a reader must not expect one.
    w.I32(1);
    w.I32(handle);
    w.U8(1);
    w.I32(int32_t(contents.size()));
    if (!contents.empty()) w.Bytes(contents.data(), contents.size());
  }
  // Activates `filter` (0: all) and answers the record count it leaves.
  static int32_t Activate(TRemoteSession* client, TRemoteTableCursor& c, uint32_t filter,
                          RemoteCallbackTarget* target = nullptr) {
    // Goes through the session and not through the cursor's Send, because a callback target can be
    // passed along here. The cursor handle, which FilterRequest does not write when it uses Send
    // for the same code, therefore has to be put in front by hand.
    ItemWriter w;
    w.U32(c.Handle());
    AddPosition(c, w);
    w.U32(filter);
    const std::vector<uint8_t> reply = client->Request(REQUEST_ACTIVATEFILTER, w, target);
    ItemReader in(reply);
    // The reader moves strictly forward, so the double and the two integers ahead of the count
    // must be consumed even though their values are not used.
    EXPECT_GE(in.F64(), 0.0);
    in.I32();
    in.I32();
    return in.I32();
  }
  static void FilterRequest(TRemoteTableCursor& c, uint16_t code, uint32_t filter) {
    // Serves activate, deactivate and drop, which share one layout. Filter 0 stands for all
    // filters of the cursor, as in Activate; the reply is ignored, and a refusal comes out of Send
    // as an exception.
    ItemWriter w;
    AddPosition(c, w);
    w.U32(filter);
    c.Send(code, w);
  }
  static uint32_t AddTextFilter(TRemoteTableCursor& c, const std::string& text) {
    ItemWriter w;
    // A tree length of 0 with an empty item marks the expression as text, which then follows the
    // three option bytes. AddTreeFilter is the counterpart: it fills in the length and tree and
    // ends after the options.
    w.I32(0);
    w.Bytes(nullptr, 0);
    w.U8(1);
    w.U8(0);
    w.U8(0);
    w.Bytes(text.data(), text.size());
    w.U8(0);
    w.U8(0);
    const std::vector<uint8_t> reply = c.Send(REQUEST_ADDEXPRFILTER, w);
    ItemReader in(reply);
    return in.U32();
  }
  static uint32_t AddTreeFilter(TRemoteTableCursor& c, const std::vector<uint8_t>& tree) {
    ItemWriter w;
    w.I32(int32_t(tree.size()));
    w.Bytes(tree.data(), tree.size());
    w.U8(1);
    w.U8(0);
    w.U8(0);
    const std::vector<uint8_t> reply = c.Send(REQUEST_ADDEXPRFILTER, w);
    ItemReader in(reply);
    return in.U32();
  }
  static uint32_t AddCallbackFilter(TRemoteTableCursor& c) {
    // No expression is sent, just two option bytes. The server gets a handle to ask about, and the
    // judging is left to the target given with the later request that reads records.
    ItemWriter w;
    w.U8(0);
    w.U8(0);
    const std::vector<uint8_t> reply = c.Send(REQUEST_ADDCALLBACKFILTER, w);
    ItemReader in(reply);
    return in.U32();
  }
};

TEST_F(RemoteBlobFilterTest, BlobContentsTravelWithAppendAndModifyAndReadBack) {
  WriteTables(0);
  TRemoteSession* client = Client();
  auto c = Open(client, "notes");
  const size_t rs = c->RecordSize();

  // A new record's empty BLOB, opened for writing, filled and appended.
  std::vector<uint8_t> record(rs, 0);
  c->SetInt32(record.data(), "ID", 1);
  // The open has to come before the append is built: it puts the buffer's handle into the record,
  // and AddBlobBlock below takes the handle from there. A record of zeros has no stored BLOB,
  // hence the empty contents.
  EXPECT_EQ(OpenMemo(*c, record, TDataCursor::kBlobWrite), "");
  const std::string first(3000, 'a');
  {
    ItemWriter w;
    AddPosition(*c, w);
    w.Bytes(record.data(), rs);
    w.U8(1);
    AddBlobBlock(w, MemoHandle(*c, record), first);
    c->Send(REQUEST_APPENDRECORD, w);
  }
  // A second record whose changed BLOB is empty: a null field.
  std::vector<uint8_t> second(rs, 0);
  c->SetInt32(second.data(), "ID", 2);
  OpenMemo(*c, second, TDataCursor::kBlobWrite);
  {
    ItemWriter w;
    AddPosition(*c, w);
    w.Bytes(second.data(), rs);
    w.U8(1);
    // The buffer is open and listed in the block, but with size 0. This differs from leaving the
    // BLOB out of the block, and the server stores the field as null.
    AddBlobBlock(w, MemoHandle(*c, second), "");
    c->Send(REQUEST_APPENDRECORD, w);
  }
  EXPECT_EQ(ReadNotes(), (std::vector<std::pair<int, std::string>>{{1, first}, {2, "<null>"}}));

  // Read back through the server, then changed by a modify.
  c->SetToBegin();
  // After the append `record` still names the write buffer of that append. Fetching the row
  // replaces this with the stored field, so the next open finds the saved memo.
  ASSERT_EQ(c->GetNextRecord(record.data()), 0);
  ASSERT_EQ(c->GetCurRecord(record.data(), true), 0);
  EXPECT_EQ(OpenMemo(*c, record, TDataCursor::kBlobWrite), first);
  {
    ItemWriter w;
    AddPosition(*c, w);
    w.Bytes(record.data(), rs);
    w.U8(1);
    // A modify has one byte more than an append between the record and the BLOB block. Dropping it
    // would shift the reading of everything behind it.
    w.U8(1);
    AddBlobBlock(w, MemoHandle(*c, record), "changed");
    c->Send(REQUEST_MODIFYRECORD, w);
  }
  // Note 2 is compared too, to show that the modify touched the row it was positioned on and left
  // the neighbour's null alone.
  EXPECT_EQ(ReadNotes(), (std::vector<std::pair<int, std::string>>{{1, "changed"}, {2, "<null>"}}));
}

TEST_F(RemoteBlobFilterTest, ReadsBeyondTheBlobAndBadBlobBlocks) {
  WriteTables(0);
  {
    TDataSession local(GetEngine());
    TDataDirectory* folder = local.OpenDirectory("main", main_folder_);
    TDataCursor n(folder);
    n.SetTableName("notes");
    n.OpenCursor();
    std::vector<uint8_t> r = n.CreateRecordBuffer();
    n.InitRecord(r.data());
    test::SetInt(n, r.data(), 1, 1);
    // The buffer is opened and filled before AppendRecord, since the append takes the memo from
    // the buffer that the record names. The result is a ten-byte memo, which the offsets in the
    // table of reads are measured against.
    n.OpenBlob(2, r.data(), {.temporary = true, .mode = TDataCursor::kBlobWrite});
    n.PutBlob(2, r.data(), false, 10, reinterpret_cast<const uint8_t*>("0123456789"), 0);
    n.AppendRecord(r.data());
  }
  TRemoteSession* client = Client();
  auto c = Open(client, "notes");
  std::vector<uint8_t> record(c->RecordSize(), 0);
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(record.data()), 0);
  ASSERT_EQ(OpenMemo(*c, record, TDataCursor::kBlobRead), "0123456789");

  // An error of 0 means that the read succeeds and returns `bytes`; otherwise it is the code
  // raised, and no reply is examined.
  struct Read {
    int32_t offset, length;
    uint16_t error;
    std::string bytes;
  };
  // The memo has 10 bytes, so a read at 6 can give at most 10 - 6 = 4, whatever length is asked
  // for. The two large cases also probe the arithmetic: 6 + INT_MAX does not fit in 32 signed
  // bits, and 2^30 + 2^30 is 2^31, one more than INT_MAX. Starting at or past the end is an empty
  // result and no error, while a negative offset or length is refused.
  const Read reads[] = {
      {0, 4, 0, "0123"},
      {6, INT_MAX, 0, "6789"},  // no buffer of the length asked for
      {10, 5, 0, ""},           // at the end
      {1 << 30, 1 << 30, 0, ""},
      {-1, 4, KVDB_INVALIDBLOBOFFSET, ""},
      {0, -4, KVDB_INVALIDBLOBLEN, ""},
  };
  for (const Read& r : reads) {
    ItemWriter w;
    w.U16(2);
    w.Bytes(record.data(), record.size());
    w.I32(r.offset);
    w.I32(r.length);
    w.U8(0);
    std::vector<uint8_t> reply;
    EXPECT_EQ(RaisedCode([&] { reply = c->Send(REQUEST_GETBLOB, w); }), r.error) << r.offset << " " << r.length;
    if (r.error != 0) continue;
    ItemReader in(reply);
    EXPECT_EQ(in.I32(), int32_t(r.bytes.size()));
    EXPECT_EQ(std::string(in.Item()), r.bytes);
  }

  // Record BLOB blocks naming what is no writable buffer of this cursor.
  const int32_t read_handle = MemoHandle(*c, record);
  struct Block {
    const char* what;
    int32_t count, handle, size;
  };
  // Each size matches the single byte "x" sent with it, so a refusal must come from the handle or
  // the count. The negated handle is the form in which the record stores it, which a request may
  // not use.
  const Block blocks[] = {
      {"a made-up handle", 1, 987654, 1},
      {"a buffer open for reading", 1, read_handle, 1},
      {"more BLOBs than are open", 5, read_handle, 1},
      {"a negative handle", 1, -read_handle, 1},
  };
  for (const Block& b : blocks) {
    ItemWriter w;
    AddPosition(*c, w);
    std::vector<uint8_t> fresh(c->RecordSize(), 0);
    w.Bytes(fresh.data(), fresh.size());
    w.U8(1);
    // The block is written item by item because AddBlobBlock fixes the count at 1 and derives the
    // size from the contents, and these cases need to vary them freely.
    w.I32(b.count);
    w.I32(b.handle);
    w.U8(1);
    w.I32(b.size);
    w.Bytes("x", 1);
    EXPECT_EQ(RaisedCode([&] { c->Send(REQUEST_APPENDRECORD, w); }), KVDB_REMOTEINVREQUEST) << b.what;
  }
  // A write buffer whose contents are shorter than the size claimed.
  std::vector<uint8_t> fresh(c->RecordSize(), 0);
  OpenMemo(*c, fresh, TDataCursor::kBlobWrite);
  ItemWriter w;
  AddPosition(*c, w);
  w.Bytes(fresh.data(), fresh.size());
  w.U8(1);
  w.I32(1);
  w.I32(MemoHandle(*c, fresh));
  w.U8(1);
  // Handle and mode are valid this time. The one thing wrong is the length: 100 bytes are claimed
  // and 5 are sent, and the server must notice instead of storing a short or padded memo.
  w.I32(100);
  w.Bytes("short", 5);
  EXPECT_EQ(RaisedCode([&] { c->Send(REQUEST_APPENDRECORD, w); }), KVDB_REMOTEINVREQUEST);
  EXPECT_EQ(ReadNotes().size(), 1u) << "nothing was appended";
}

TEST_F(RemoteBlobFilterTest, AnOpenTakesTheChainTheStoredRecordNames) {
  WriteTables(0);
  {
    TDataSession local(GetEngine());
    TDataCursor n(local.OpenDirectory("main", main_folder_));
    n.SetTableName("notes");
    n.OpenCursor();
    std::vector<uint8_t> r = n.CreateRecordBuffer();
    // The first letter picks the ID: "first" becomes record 1 and "second" becomes record 2, in
    // that order in the table.
    for (const char* memo : {"first", "second"}) {
      n.InitRecord(r.data());
      test::SetInt(n, r.data(), 1, memo[0] == 'f' ? 1 : 2);
      n.OpenBlob(2, r.data(), {.temporary = true, .mode = TDataCursor::kBlobWrite});
      n.PutBlob(2, r.data(), false, uint32_t(std::strlen(memo)), reinterpret_cast<const uint8_t*>(memo), 0);
      n.AppendRecord(r.data());
    }
  }
  TRemoteSession* client = Client();
  auto c = Open(client, "notes");
  std::vector<uint8_t> first(c->RecordSize(), 0), second(c->RecordSize(), 0);
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(first.data()), 0);
  ASSERT_EQ(c->GetNextRecord(second.data()), 0);
  // The second record made to name the first one's chain: opening it for
  // writing must not hand out (and a post then share) the first one's chain.
  const uint32_t at = c->Field("MEMO").offset;
  // Nine bytes from the field's offset are copied, while the record number and record ID remain
  // those of the second record. Getting "second" back shows that the server finds the stored row
  // by those two and takes the chain from there, not from the bytes the client sent.
  std::vector<uint8_t> forged = second;
  std::memcpy(forged.data() + at, first.data() + at, 9);
  EXPECT_EQ(OpenMemo(*c, forged, TDataCursor::kBlobWrite), "second");
  // A record whose slot holds another record (or none) is gone.
  std::vector<uint8_t> other = first;
  // The record number still points at the first slot, but the ID no longer matches the record in
  // it. The server must treat this as a deleted record rather than open whatever the slot holds
  // now.
  TDataCursor::SetRecordID(other.data(), TDataCursor::GetRecordID(first.data()) + 100);
  EXPECT_EQ(RaisedCode([&] { OpenMemo(*c, other, TDataCursor::kBlobRead); }), KVDB_KEYORRECDELETED);
  // Now the number itself is past the two records of the table, so there is no slot to compare
  // with, and the answer is the same code.
  TDataCursor::SetRecordNumberField(other.data(), 999);
  EXPECT_EQ(RaisedCode([&] { OpenMemo(*c, other, TDataCursor::kBlobRead); }), KVDB_KEYORRECDELETED);
}

TEST_F(RemoteBlobFilterTest, ExpressionFiltersAsTextAndAsTreesAndBadHandles) {
  WriteTables(10);
  TRemoteSession* client = Client();
  auto c = Open(client, "items");
  auto other = Open(client, "items");

  const uint32_t text = AddTextFilter(*c, "ID > 7");
  // Of the IDs 1 to 10, the values 8, 9 and 10 pass, which makes 3. The filter is then deactivated
  // but not dropped; left active, it would also cut the count of the tree filter below.
  EXPECT_EQ(Activate(client, *c, text), 3);
  FilterRequest(*c, REQUEST_DEACTIVATEFILTER, text);

  // A tree made by a local cursor of the same table, sent serialized.
  std::vector<uint8_t> tree;
  {
    TDataSession local(GetEngine());
    TDataCursor l(local.OpenDirectory("main", main_folder_));
    l.SetTableName("items");
    l.OpenCursor();
    // The tree becomes plain bytes here, so it outlives the local cursor and session it was made
    // with.
    WriteExpressionTree(l.AddFilter("ID <= 2")->Expression, tree);
  }
  const uint32_t from_tree = AddTreeFilter(*c, tree);
  EXPECT_EQ(Activate(client, *c, from_tree), 2);
  // Handle 0 turns on both filters. They combine with "and", and no ID is above 7 and at most 2 at
  // once.
  EXPECT_EQ(Activate(client, *c, 0), 0) << "both filters active";
  FilterRequest(*c, REQUEST_DROPFILTER, text);

  // What the server refuses.
  std::vector<uint8_t> cut(tree.begin(), tree.begin() + long(tree.size() / 2));
  std::vector<uint8_t> noise(200, 0x5A);
  // The two sorts of failure have different codes. Bytes that do not form a tree make the request
  // invalid, while text that does not parse, names an unknown column or yields a number instead of
  // a condition is an invalid filter.
  EXPECT_EQ(RaisedCode([&] { AddTreeFilter(*c, cut); }), KVDB_REMOTEINVREQUEST);
  EXPECT_EQ(RaisedCode([&] { AddTreeFilter(*c, noise); }), KVDB_REMOTEINVREQUEST);
  EXPECT_EQ(RaisedCode([&] { AddTextFilter(*c, "ID >"); }), KVDB_INVALIDFILTER);
  EXPECT_EQ(RaisedCode([&] { AddTextFilter(*c, "NOSUCH = 1"); }), KVDB_INVALIDFILTER);
  EXPECT_EQ(RaisedCode([&] { AddTextFilter(*c, "ID + 1"); }), KVDB_INVALIDFILTER);
  // Filter handles belong to one cursor. `from_tree` is live on `c` at this point, yet unknown to
  // `other`, although both are open on the same table. The dropped handle must not be accepted
  // again either.
  const struct {
    const char* what;
    TRemoteTableCursor* cursor;
    uint32_t handle;
  } bad[] = {
      {"dropped", c.get(), text},
      {"made up", c.get(), 4711},
      {"of another cursor", other.get(), from_tree},
  };
  for (const auto& b : bad) {
    for (uint16_t code : {REQUEST_ACTIVATEFILTER, REQUEST_DEACTIVATEFILTER, REQUEST_DROPFILTER})
      EXPECT_EQ(RaisedCode([&] { FilterRequest(*b.cursor, code, b.handle); }), KVDB_NOSUCHFILTER) << b.what;
  }
  // Dropping all filters leaves every row, and the handles go with them.
  FilterRequest(*c, REQUEST_DROPFILTER, 0);
  EXPECT_EQ(Activate(client, *c, 0), 10);
  EXPECT_EQ(RaisedCode([&] { FilterRequest(*c, REQUEST_ACTIVATEFILTER, from_tree); }), KVDB_NOSUCHFILTER);
}

TEST_F(RemoteBlobFilterTest, ACallbackFilterIsJudgedByTheClient) {
  WriteTables(10);
  TRemoteSession* client = Client();
  auto c = Open(client, "items");
  const uint32_t filter = AddCallbackFilter(*c);
  std::vector<int32_t> asked;
  RecordingTarget target;
  target.filter = [&](const uint8_t* record, uint32_t size, int32_t record_number) {
    EXPECT_EQ(size, c->RecordSize());
    asked.push_back(record_number);
    return c->GetInt32(record, "ID") % 2 == 0;
  };
  // The even IDs 2, 4, 6, 8 and 10 pass. The questions arrive while this request is still waiting
  // for its reply, and the target answers them inside the call.
  EXPECT_EQ(Activate(client, *c, filter, &target), 5);
  // Every record once, in slot order, then the one the cursor settles on.
  ASSERT_GE(asked.size(), 10u);
  EXPECT_EQ(std::vector<int32_t>(asked.begin(), asked.begin() + 10),
            (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // Without a target nobody answers for the client: no record passes. A
  // target that raises still answers (the default), the reply is read, then
  // the exception comes; the connection stays in step.
  EXPECT_EQ(Activate(client, *c, filter), 0);
  RecordingTarget raising;
  int raised = 0;
  raising.filter = [&](const uint8_t*, uint32_t, int32_t) -> bool {
    ++raised;
    throw std::runtime_error("judge unwell");
  };
  EXPECT_THROW(Activate(client, *c, filter, &raising), std::runtime_error);
  EXPECT_EQ(raised, 1) << "the later questions got the default without asking again";
  // A plain request on the same connection gets its own reply. Had the failed activation left a
  // question or a reply unread, this call would pick that up instead.
  EXPECT_EQ(client->GetServerName(), "Test Server");
  EXPECT_EQ(Activate(client, *c, filter, &target), 5);
}

TEST_F(RemoteBlobFilterTest, FreeingACursorWhileItsCallbackWaitsIsRefused) {
  WriteTables(3);
  TRemoteSession* client = Client();
  auto c = Open(client, "items");
  const uint32_t filter = AddCallbackFilter(*c);
  std::vector<uint16_t> refused;
  RecordingTarget target;
  target.filter = [&](const uint8_t*, uint32_t, int32_t) {
    // Both requests are sent from inside the callback, on the connection whose activation is still
    // running. Two codes for each of three records give the six refusals or more expected below.
    for (uint16_t code : {REQUEST_FREECURSOR, REQUEST_CLOSECURSOR}) {
      ItemWriter w;
      w.U32(c->Handle());
      refused.push_back(RaisedCode([&] { client->Request(code, w); }));
    }
    return true;
  };
  EXPECT_EQ(Activate(client, *c, filter, &target), 3);
  ASSERT_GE(refused.size(), 6u);
  EXPECT_EQ(refused, std::vector<uint16_t>(refused.size(), KVDB_REMOTECALLBACKERR));
  // Nothing was freed or closed.
  FilterRequest(*c, REQUEST_DEACTIVATEFILTER, filter);
  std::vector<uint8_t> record(c->RecordSize(), 0);
  c->SetToBegin();
  EXPECT_EQ(c->GetNextRecord(record.data()), 0);
}

// The server's data-loss question and load-error question of a cursor
// operation, run here by a server procedure on the connection's thread.
TEST_F(RemoteBlobFilterTest, ADataLossQuestionNobodyAnswersGetsTheDefault) {
  WriteTables(1);
  // The procedure runs on the server's thread while the test reads the results on its own, hence
  // the atomics. The -1 means that the procedure has not run; afterwards the values are 0 or 1.
  std::atomic<int> answered_go_on{-1}, answered_stop{-1};
  GetEngine()->SetOnServerProcedure([&](ServerProcedureCall& call) {
    TDataCursor cursor(call.session->OpenDirectory("main", main_folder_));
    TServerThread::CursorCallbackWish wish;
    wish.data_loss = true;
    call.server_session->thread->InstallCursorCallbacks(cursor, wish);
    // The starting values let the two runs be told apart. The client's answer turns stop into
    // true, and the unanswered question turns go_on into false while stop keeps its false.
    bool go_on = true, stop = false;
    cursor.DoDataLost(dlKeyViolation, "key 7 twice", go_on, stop);
    answered_go_on = go_on;
    answered_stop = stop;
    call.params_out_count = 0;
  });
  ItemWriter procedure;
  // The procedure set above does not look at the name, so any call that reaches it runs the
  // data-loss question.
  procedure.Text("Double");
  WriteParamBlock(procedure, ParamBlock{});

  // A client that answers: its answer is the operation's.
  TRemoteSession* client = Client();
  RecordingTarget target;
  target.data_lost = [](uint8_t cause, const std::string& context, bool& go_on, bool& stop) {
    EXPECT_EQ(cause, dlKeyViolation);
    EXPECT_EQ(context, "key 7 twice");
    go_on = true;
    stop = true;
  };
  client->Request(REQUEST_PROCEDURE, procedure, &target);
  EXPECT_EQ(answered_go_on.load(), 1);
  EXPECT_EQ(answered_stop.load(), 1);

  // A client that never answers: after the callback time-out the operation
  // stops, and the request still gets its reply.
  test::RawConnection raw(server_->MainPort());
  ASSERT_TRUE(raw.SendRequest(REQUEST_CONNECTPARAMS, test::RawConnection::ConnectItems()));
  ASSERT_EQ(test::ReplyCode(raw), 0);
  ASSERT_TRUE(raw.SendRequest(REQUEST_LOGIN, test::RawConnection::LoginItems("alice", "alice-pw")));
  ASSERT_EQ(test::ReplyCode(raw), 0);
  // The clock starts before the request is sent, so the measured time covers the whole wait and
  // cannot come out shorter than the time-out.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(raw.SendRequest(REQUEST_PROCEDURE, procedure));
  DecodedFrame question;
  ASSERT_TRUE(raw.ReadReply(question));
  ASSERT_EQ(question.header.code, KVDB_REMOTECALLBACK);
  ItemReader q(question.payload);
  EXPECT_EQ(q.U16(), 6);
  EXPECT_EQ(q.U8(), dlKeyViolation);
  EXPECT_EQ(q.Text(), "key 7 twice");
  // The question is read but not answered. The next frame on the wire is therefore the reply to
  // the procedure request itself, which arrives once the wait has run out.
  EXPECT_EQ(test::ReplyCode(raw), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(limits_.callback_timeout_ms));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(answered_go_on.load(), 0);
  EXPECT_EQ(answered_stop.load(), 0) << "stop asking stays as it was";
}

TEST_F(RemoteBlobFilterTest, ALoadErrorReachesTheClientsCursorWithItsError) {
  WriteTables(1);
  std::atomic<int> action{-1};
  GetEngine()->SetOnServerProcedure([&](ServerProcedureCall& call) {
    TDataCursor cursor(call.session->OpenDirectory("main", main_folder_));
    cursor.SetTableName("items");
    cursor.OpenCursor();
    TServerThread::CursorCallbackWish wish;
    wish.load_error = true;
    call.server_session->thread->InstallCursorCallbacks(cursor, wish);
    // The two records get different fill bytes so that a swap of the new record and the one before
    // it would show on the client.
    std::vector<uint8_t> stream_record(cursor.GetRecordSize(), 0x11), before(cursor.GetRecordSize(), 0x22);
    std::exception_ptr error;
    try {
      // A real engine error is raised and caught to obtain the exception pointer. Its table is
      // given as a full path on purpose: the client should see "items" without the folder and the
      // extension.
      RaiseError(KVDB_KEYVIOL, {.table = main_folder_ + "/items.dat", .field = "ID"});
    } catch (...) {
      error = std::current_exception();
    }
    // The action starts at 9, which nobody answers with. Ending at 2 proves that the client's
    // choice came back through the server to the running operation.
    uint8_t a = 9;
    cursor.DoLoadError(77, stream_record.data(), a, true, LoadErrorOperation::kUpdate, error, before.data());
    action = a;
    call.params_out_count = 0;
  });

  // The client's cursor of the same table takes the question.
  TDataSession local(GetEngine());
  TDataCursor mine(local.OpenDirectory("main", main_folder_));
  mine.SetTableName("items");
  mine.OpenCursor();
  // The defaults differ from the expected values, for example kAppend against kUpdate and false
  // against true, so a callback that never ran cannot pass the checks.
  struct Seen {
    int32_t number = 0;
    uint8_t stream_byte = 0, before_byte = 0;
    bool retry = false;
    LoadErrorOperation operation = LoadErrorOperation::kAppend;
    uint16_t code = 0;
    std::string table, field;
  } seen;
  mine.SetLoadErrorCallback([&](int32_t number, const uint8_t* record, uint8_t& a, bool retry,
                                LoadErrorOperation operation, const std::exception_ptr& error, const uint8_t* before) {
    seen.number = number;
    // The last byte is taken, not the first, so a record that was cut short on the way would be
    // noticed.
    seen.stream_byte = record[mine.GetRecordSize() - 1];
    seen.before_byte = before[mine.GetRecordSize() - 1];
    seen.retry = retry;
    seen.operation = operation;
    try {
      // The error arrives as an exception pointer, so it has to be rethrown to read its code,
      // table and field. It is caught here and does not leave the callback.
      std::rethrow_exception(error);
    } catch (const EKVDBEngineError& e) {
      seen.code = e.ErrorCode();
      seen.table = e.ErrorTableName();
      seen.field = e.ErrorFieldName();
    }
    a = 2;
  });
  // Wraps the local cursor as a callback target. The load-error question that comes in during the
  // request is passed on to the callback set on `mine`.
  CursorCallbacks callbacks(mine);
  TRemoteSession* client = Client();
  ItemWriter procedure;
  procedure.Text("Double");
  WriteParamBlock(procedure, ParamBlock{});
  client->Request(REQUEST_PROCEDURE, procedure, &callbacks);
  EXPECT_EQ(action.load(), 2);
  EXPECT_EQ(seen.number, 77);
  EXPECT_EQ(seen.stream_byte, 0x11);
  EXPECT_EQ(seen.before_byte, 0x22);
  EXPECT_TRUE(seen.retry);
  EXPECT_EQ(seen.operation, LoadErrorOperation::kUpdate);
  EXPECT_EQ(seen.code, KVDB_KEYVIOL);
  EXPECT_EQ(seen.table, "items") << "no server folder reaches the client";
  EXPECT_EQ(seen.field, "ID");
}

// The client's side of a cursor's callbacks and BLOB block, on a cursor of
// its own.
TEST_F(RemoteBlobFilterTest, TheClientCursorsFilterAndBlobBlock) {
  WriteTables(2);
  TDataSession local(GetEngine());
  TDataDirectory* folder = local.OpenDirectory("main", main_folder_);
  TDataCursor items(folder);
  items.SetTableName("items");
  items.OpenCursor();
  CursorCallbacks callbacks(items);
  std::vector<uint8_t> r = items.CreateRecordBuffer();
  test::SetInt(items, r.data(), 1, 4);
  EXPECT_FALSE(callbacks.FilterRecord(r.data(), uint32_t(r.size()), 1)) << "no callback filter";
  // An expression filter stands beside the callback filter. ID 4 satisfies both, while ID 5
  // satisfies "ID > 0" but not the callback and is still refused, so the callback's verdict
  // counts.
  items.AddFilter("ID > 0");
  items.AddFilter(
      {}, {.callback = [&](uint32_t, const uint8_t* rec, int32_t) { return test::GetInt(items, rec, 1) == 4; }});
  EXPECT_TRUE(callbacks.FilterRecord(r.data(), uint32_t(r.size()), 1));
  EXPECT_FALSE(callbacks.FilterRecord(r.data(), uint32_t(r.size()) - 1, 1)) << "a record of another size";
  test::SetInt(items, r.data(), 1, 5);
  EXPECT_FALSE(callbacks.FilterRecord(r.data(), uint32_t(r.size()), 1));

  // The BLOB block: the changed buffers with their server handles.
  TDataCursor notes(folder);
  notes.SetTableName("notes");
  notes.OpenCursor();
  std::vector<uint8_t> a = notes.CreateRecordBuffer(), b = notes.CreateRecordBuffer();
  // With no BLOB buffer open, the block is reduced to its count of 0. It is still written, since
  // the reader expects a count.
  ItemWriter none;
  WriteRecordBlobs(notes, a.data(), none);
  ItemReader empty(none.Buffer());
  EXPECT_EQ(empty.I32(), 0);
  notes.InitRecord(a.data());
  notes.OpenBlob(2, a.data(), {.temporary = true, .mode = TDataCursor::kBlobWrite});
  notes.PutBlob(2, a.data(), false, 3, reinterpret_cast<const uint8_t*>("abc"), 0);
  // No server opened this buffer, so the handle it would have assigned is set by hand. The block
  // must carry this number and not the local index 0.
  notes.BlobBuffers().At(0).server_handle_ = 31;
  ItemWriter one;
  WriteRecordBlobs(notes, a.data(), one);
  ItemReader block(one.Buffer());
  EXPECT_EQ(block.I32(), 1);
  EXPECT_EQ(block.I32(), 31);
  EXPECT_EQ(block.U8(), 1);
  EXPECT_EQ(block.I32(), 3);
  EXPECT_EQ(block.Item(), "abc");
  // A changed BLOB of another record (an edit cancelled, say) is never sent
  // with this one, nor this one's with that record.
  notes.InitRecord(b.data());
  // The record number 9 sets `b` apart from `a`. Both are otherwise freshly initialised records,
  // and the buffers are matched to the record they were opened for.
  TDataCursor::SetRecordNumberField(b.data(), 9);
  notes.OpenBlob(2, b.data(), {.temporary = true, .mode = TDataCursor::kBlobWrite});
  notes.PutBlob(2, b.data(), false, 1, reinterpret_cast<const uint8_t*>("z"), 0);
  // The buffer of `a` is still open at index 0, which puts this one at index 1.
  notes.BlobBuffers().At(1).server_handle_ = 32;
  for (const auto& [record, handle] : {std::pair{a.data(), 31}, std::pair{b.data(), 32}}) {
    ItemWriter two;
    WriteRecordBlobs(notes, record, two);
    ItemReader sent(two.Buffer());
    EXPECT_EQ(sent.I32(), 1);
    EXPECT_EQ(sent.I32(), handle);
  }
  // Called once the record has been posted. It clears the buffers of both records, not just the
  // ones sent last, so no earlier handle can turn up in a later block.
  RecordBlobsPosted(notes);
  EXPECT_EQ(notes.OpenBlobCount(), 0u) << "the temporary buffers are freed";
}

}  // namespace
}  // namespace kvdb

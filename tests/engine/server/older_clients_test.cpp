// Clients of older engine versions, spoken byte by byte against the real
// server: each reads and writes only the items its version knows, so every
// item a later version added is left out for it, in requests and replies.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/core/message_frame.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::ServerTest;
using test::WriteItems;

// The items of a reply, as views into its payload.
std::vector<std::string_view> ItemsOf(const DecodedFrame& reply) {
  std::vector<std::string_view> items;
  ItemReader in(reply.payload);
  while (!in.AtEnd()) items.push_back(in.Item());
  return items;
}

int32_t I32Of(std::string_view item) {
  EXPECT_EQ(item.size(), 4u);
  return item.size() == 4 ? GetI32(reinterpret_cast<const uint8_t*>(item.data())) : 0;
}

// A change set for the table of ID (integer) and NAME (string 8) that
// TableOfUniqueNames writes: per record its slot, ID, hash, status (2 changes
// or appends) and values.
class ChangeSet {
 public:
  ChangeSet() {
    Raw(GetEngine()->SignatureDigest().data(), 16);
    Put(int64_t(42500));
    Put(int16_t(2));
    Field(dtInteger, 4, "ID");
    Field(dtString, 9, "NAME");
  }
  void Append(int32_t id, const std::string& name) {
    Put(int32_t(0));
    Put(int32_t(0));
    const uint8_t hash[16] = {};
    Raw(hash, sizeof hash);
    Put(uint8_t(2));
    Put(uint8_t(1));
    Put(id);
    Put(uint8_t(1));
    std::string t = name;
    t.resize(9, '\0');
    Raw(t.data(), 9);
  }
  const std::vector<uint8_t>& Bytes() const { return b_; }

 private:
  void Raw(const void* p, size_t n) {
    const auto* q = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), q, q + n);
  }
  template <class T>
  void Put(T v) {
    Raw(&v, sizeof v);
  }
  void Field(uint8_t type, uint16_t size, const std::string& name) {
    Put(type);
    Put(size);
    Put(uint8_t(0));
    Put(uint8_t(name.size()));
    Raw(name.data(), name.size());
  }
  std::vector<uint8_t> b_;
};

// The table "unique" of ID and NAME, its names unique, holding "r1".
void TableOfUniqueNames(const std::string& folder_path) {
  TDataSession writer(GetEngine());
  TDataCursor c(writer.OpenDirectory("writer", folder_path));
  c.SetTableName("unique");
  c.SetExclusive(true);
  const test::IndexShape by_name{"ByName", {2}, true};
  c.CreateTable(test::MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 8}}, nullptr, {by_name}), true);
  c.OpenCursor();
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  c.InitRecord(r.data());
  test::SetInt(c, r.data(), 1, 1);
  test::SetText(c, r.data(), 2, "r1");
  c.AppendRecord(r.data());
  c.CloseCursor();
}

// A raw connection that announces `version`, logged in as alice.
class OlderClient {
 public:
  OlderClient(int port, int64_t version) : version_(version), c_(port) {
    EXPECT_TRUE(c_.SendRequest(REQUEST_CONNECTPARAMS, test::RawConnection::ConnectItems(
                                                          false, "oldhost" + std::to_string(version), 1, version)));
    EXPECT_EQ(test::ReplyCode(c_), 0);
    EXPECT_EQ(Ask(REQUEST_LOGIN, test::RawConnection::LoginItems("alice", "alice-pw")).header.code, 0);
  }
  DecodedFrame Ask(uint16_t code, const ItemWriter& items) {
    DecodedFrame reply;
    EXPECT_TRUE(c_.SendRequest(code, items));
    EXPECT_TRUE(c_.ReadReply(reply, 10000));
    return reply;
  }
  int32_t OpenMain() {
    ItemWriter w;
    w.Text("main");
    if (version_ >= 41700) w.U8(0);
    const DecodedFrame reply = Ask(REQUEST_OPENDATADIR, w);
    EXPECT_EQ(reply.header.code, 0);
    const auto items = ItemsOf(reply);
    return items.empty() ? 0 : I32Of(items[0]);
  }
  // A cursor on `table`; the bookmark of its position comes back in
  // `bookmark`, the open's reply items in `items`.
  int32_t OpenCursor(int32_t db, const std::string& table, bool exclusive, std::string* bookmark,
                     std::vector<std::string>* items = nullptr) {
    ItemWriter create;
    create.I32(db);
    DecodedFrame reply = Ask(REQUEST_CREATECURSOR, create);
    EXPECT_EQ(reply.header.code, 0);
    const auto created = ItemsOf(reply);
    if (created.empty()) return 0;
    const int32_t cursor = I32Of(created[0]);
    ItemWriter open;
    open.I32(cursor);
    open.Text(table);
    open.U8(exclusive ? 1 : 0);
    open.U8(0);
    reply = Ask(REQUEST_OPENCURSOR, open);
    EXPECT_EQ(reply.header.code, 0);
    const auto opened = ItemsOf(reply);
    if (opened.size() < 11) return 0;
    // The state block (ten items, its bookmark the eighth) and the index.
    *bookmark = std::string(opened[opened.size() - 4]);
    if (items) items->assign(opened.begin(), opened.end());
    return cursor;
  }

 private:
  int64_t version_;
  test::RawConnection c_;
};

TEST_F(ServerTest, EachOlderClientGetsTheItemsOfItsVersion) {
  WriteItems(main_folder_, 2);
  struct Case {
    int64_t version;
    size_t error_items;           // ten from 4.09: line and column
    bool transaction_table_list;  // from 4.06
    bool filter_build_time;       // from 4.06
    bool table_password_item;     // from 4.16
    bool load_retry_mark;         // from 4.19 (stream loads that ask from 4.17)
  };
  TableOfUniqueNames(main_folder_);
  const Case cases[] = {
      {40100, 8, false, false, false, false}, {40500, 8, false, false, false, false},
      {40600, 8, true, true, false, false},   {40800, 8, true, true, false, false},
      {40900, 10, true, true, false, false},  {41500, 10, true, true, false, false},
      {41600, 10, true, true, true, false},   {41700, 10, true, true, true, false},
      {41800, 10, true, true, true, false},   {41900, 10, true, true, true, true},
      {42500, 10, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("client version " + std::to_string(c.version));
    OlderClient client(server_->MainPort(), c.version);

    // Error replies: the engine's error and the invalid request alike.
    ItemWriter unknown;
    unknown.Text("nowhere");
    if (c.version >= 41700) unknown.U8(0);
    DecodedFrame reply = client.Ask(REQUEST_OPENDATADIR, unknown);
    EXPECT_EQ(reply.header.code, KVDB_REMOTENODB);
    EXPECT_EQ(ItemsOf(reply).size(), c.error_items);
    reply = client.Ask(REQUEST_GETFILTEROPTIMIZELEVEL, ItemWriter());
    EXPECT_EQ(reply.header.code, KVDB_REMOTEINVREQUEST);
    EXPECT_EQ(ItemsOf(reply).size(), c.error_items);

    const int32_t db = client.OpenMain();
    ASSERT_NE(db, 0);

    // A transaction: before 4.06 the handle alone, on every table.
    ItemWriter start;
    start.I32(db);
    reply = client.Ask(REQUEST_STARTTRANS, start);
    if (c.transaction_table_list) {
      EXPECT_EQ(reply.header.code, KVDB_UNCOMPRESS) << "the table count is missing";
      start.I32(0);
      reply = client.Ask(REQUEST_STARTTRANS, start);
    }
    EXPECT_EQ(reply.header.code, 0);
    ItemWriter rollback;
    rollback.I32(db);
    EXPECT_EQ(client.Ask(REQUEST_ROLLBACKTRANS, rollback).header.code, 0) << "a transaction was running";

    // The table headers: the table's password item from 4.16 (never the
    // password itself), after the data file's header.
    std::string bookmark;
    std::vector<std::string> headers;
    const int32_t cursor = client.OpenCursor(db, "items", false, &bookmark, &headers);
    ASSERT_GT(headers.size(), 14u);
    EXPECT_EQ(headers[2].size(), 512u) << "the data file's header";
    EXPECT_EQ(headers[3].size(), c.table_password_item ? 0u : 768u);

    // Activating the filters: their build time first from 4.06.
    ItemWriter activate;
    activate.I32(cursor);
    activate.Bytes(bookmark.data(), bookmark.size());
    activate.U8(1);
    activate.U8(0);
    activate.I32(0);
    reply = client.Ask(REQUEST_ACTIVATEFILTER, activate);
    EXPECT_EQ(reply.header.code, 0);
    const auto activated = ItemsOf(reply);
    EXPECT_EQ(activated.size(), c.filter_build_time ? 11u : 10u);
    if (c.filter_build_time && !activated.empty()) {
      EXPECT_EQ(activated[0].size(), 8u) << "a float64 of seconds";
    }
    // A record of a stream load that fails is asked about from 4.17, with
    // the load's retry mark from 4.19.
    if (c.version < 41700) continue;
    const int32_t loading = client.OpenCursor(db, "unique", true, &bookmark);
    ASSERT_NE(loading, 0);
    ChangeSet changes;
    changes.Append(7, "r1");
    ItemWriter load;
    load.I32(loading);
    load.Bytes(bookmark.data(), bookmark.size());
    load.U8(1);
    load.U8(0);
    load.I32(int32_t(changes.Bytes().size()));
    load.Bytes(changes.Bytes().data(), changes.Bytes().size());
    load.U8(2);  // the load mode that asks
    load.U8(0);
    load.U8(1);
    reply = client.Ask(REQUEST_LOADFROMSTREAM, load);
    ASSERT_EQ(reply.header.code, KVDB_REMOTECALLBACK);
    // The sub-code, the two records, the record's ID, the step, the mark,
    // the error's items, and the error's code (which older clients never
    // read: it comes last).
    const auto question = ItemsOf(reply);
    EXPECT_EQ(question.size(), size_t(5 + (c.load_retry_mark ? 1 : 0) + c.error_items + 1));
    ASSERT_GT(question.size(), 5u);
    EXPECT_EQ(question[4].size(), 1u) << "the step";
    if (c.load_retry_mark) {
      EXPECT_EQ(question[5].size(), 1u) << "the retry mark";
    }
    ItemWriter answer;
    answer.U8(0);  // fail the load
    reply = client.Ask(REQUEST_CALLBACKRESPONSE, answer);
    EXPECT_NE(reply.header.code, 0) << "the failure ends the load";
    EXPECT_EQ(ItemsOf(reply).size(), c.error_items);
    ItemWriter close;
    close.I32(loading);
    EXPECT_EQ(client.Ask(REQUEST_CLOSECURSOR, close).header.code, 0);
  }
}

}  // namespace
}  // namespace kvdb

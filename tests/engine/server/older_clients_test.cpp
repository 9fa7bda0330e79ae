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
#include "tests/engine/server/server_fixture.h"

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
  };
  const Case cases[] = {
      {40100, 8, false, false, false}, {40500, 8, false, false, false}, {40600, 8, true, true, false},
      {40800, 8, true, true, false},   {40900, 10, true, true, false},  {41500, 10, true, true, false},
      {41600, 10, true, true, true},   {42500, 10, true, true, true},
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
    ItemWriter create;
    create.I32(db);
    reply = client.Ask(REQUEST_CREATECURSOR, create);
    ASSERT_EQ(reply.header.code, 0);
    const int32_t cursor = I32Of(ItemsOf(reply).at(0));
    ItemWriter open;
    open.I32(cursor);
    open.Text("items");
    open.U8(0);
    open.U8(0);
    reply = client.Ask(REQUEST_OPENCURSOR, open);
    ASSERT_EQ(reply.header.code, 0);
    const auto headers = ItemsOf(reply);
    ASSERT_GT(headers.size(), 14u);
    EXPECT_EQ(headers[2].size(), 512u) << "the data file's header";
    EXPECT_EQ(headers[3].size(), c.table_password_item ? 0u : 768u);
    // The state block (ten items, its bookmark the eighth) and the index.
    const std::string bookmark(headers[headers.size() - 4]);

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
    if (c.filter_build_time && !activated.empty()) EXPECT_EQ(activated[0].size(), 8u) << "a float64 of seconds";
  }
}

}  // namespace
}  // namespace kvdb

// Questions the server asks the client while a request runs: the password a
// table needs, answered after the client added it; requests that could free
// what the waiting operation uses are refused while it waits; a client
// callback that raises still answers; a client that answers too late gets the
// default answer and its connection stays in step.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/open_table.h"
#include "engine/storage/remote_table_cursor.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::RaisedCode;

class ServerCallbackTest : public test::ServerTest {
 protected:
  ServerCallbackTest() { limits_.callback_timeout_ms = 400; }

  // An encrypted table "vault" with the password "secret".
  void WriteVault() {
    TDataSession local(GetEngine());
    TDataDirectory* folder = local.OpenDirectory("main", main_folder_);
    TableDefinition d = test::MakeStructure({{"ID", dtInteger}}).ToDefinition();
    d.encrypted = true;
    d.password = "secret";
    folder->CloseTable(folder->CreateTable("vault", d));
  }
  uint32_t Database(TRemoteSession* client) { return SessionOf(client)->OpenDirectory("main", "")->RemoteHandle(); }
};

TEST_F(ServerCallbackTest, APasswordAddedWhileTheServerWaitsOpensTheTable) {
  WriteVault();
  TRemoteSession* client = Client();
  TDataSession* session = SessionOf(client);
  TRemoteTableCursor other(*client, Database(client));
  const uint32_t other_handle = other.Handle();
  int asked = 0;
  uint16_t refused = 0;
  session->SetPasswordHandler([&](TDataSession& s) {
    ++asked;
    // Freeing a cursor while the server waits is refused; a password is not.
    ItemWriter w;
    w.U32(other_handle);
    refused = RaisedCode([&] { client->Request(REQUEST_FREECURSOR, w); });
    s.AddPassword("secret");
    return true;
  });
  TRemoteTableCursor c(*client, Database(client));
  c.Open("vault");
  EXPECT_TRUE(c.IsOpen());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(refused, KVDB_REMOTECALLBACKERR);
  // The refused cursor is still there.
  other.Open("vault");
  EXPECT_TRUE(other.IsOpen());
}

TEST_F(ServerCallbackTest, ARaisingCallbackStillAnswersAndTheConnectionStaysInStep) {
  WriteVault();
  TRemoteSession* client = Client();
  TDataSession* session = SessionOf(client);
  session->SetPasswordHandler([](TDataSession&) -> bool { throw std::runtime_error("no password today"); });
  TRemoteTableCursor c(*client, Database(client));
  EXPECT_THROW(c.Open("vault"), std::runtime_error);
  // The server got its answer and its reply was read: the next exchanges
  // are the client's own.
  EXPECT_EQ(client->GetServerName(), "Test Server");
  session->SetPasswordHandler([](TDataSession& s) {
    s.AddPassword("secret");
    return true;
  });
  c.Open("vault");
  EXPECT_TRUE(c.IsOpen());
}

TEST_F(ServerCallbackTest, AnAnswerTooLateGetsTheDefault) {
  WriteVault();
  TRemoteSession* client = Client();
  TDataSession* session = SessionOf(client);
  session->SetPasswordHandler([](TDataSession&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return true;  // would have retried, had it come in time
  });
  TRemoteTableCursor c(*client, Database(client));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(RaisedCode([&] { c.Open("vault"); }), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(c.IsOpen());
  // The late answer was dropped, not answered: replies still pair up.
  EXPECT_EQ(client->GetServerName(), "Test Server");
  session->SetPasswordHandler([](TDataSession& s) {
    s.AddPassword("secret");
    return true;
  });
  c.Open("vault");
  EXPECT_TRUE(c.IsOpen());
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

TEST_F(ServerCallbackTest, TheTablePasswordNeverTravels) {
  WriteVault();
  TRemoteSession* client = Client();
  SessionOf(client)->AddPassword("secret");
  const uint32_t db = Database(client);
  ItemWriter create;
  create.U32(db);
  const std::vector<uint8_t> created_reply = client->Request(REQUEST_CREATECURSOR, create);
  ItemReader created(created_reply);
  const uint32_t handle = created.U32();
  // The headers of the open: both flags, the data header, then the password.
  ItemWriter open;
  open.U32(handle);
  open.Text("vault");
  open.U8(0);
  open.U8(0);
  const std::vector<uint8_t> reply = client->Request(REQUEST_OPENCURSOR, open);
  ItemReader in(reply);
  in.U8();
  in.U8();
  EXPECT_EQ(in.Item().size(), 512u);
  EXPECT_EQ(in.Text(), "");
  // The data header request of the same table.
  ItemWriter header;
  header.U32(handle);
  header.Text("vault");
  const std::vector<uint8_t> header_reply = client->Request(REQUEST_GETDATAHEADER, header);
  ItemReader h(header_reply);
  EXPECT_EQ(h.Item().size(), 512u);
  EXPECT_EQ(h.Text(), "");
}

}  // namespace
}  // namespace kvdb

// The database server with the real remote client in this process: connect,
// login, ping, reconnect, logout, handles, the in-memory database, backup and
// restore, server procedures, restarts, and the faults of an exposed server
// (bad frames, guessable reconnects, unbounded waits, failed logins).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/os_services.h"
#include "engine/core/request_names.h"
#include "engine/cursor/data_cursor.h"
#include "engine/server/configuration.h"
#include "engine/storage/data_directory.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::RaisedCode;
using test::RawConnection;
using test::RefusingPort;
using test::ReplyCode;
using test::ServerTest;
using test::WriteItems;

using Clock = std::chrono::steady_clock;

// The steady clock keeps these measurements free of changes to the system time. duration_cast
// drops the fraction, so 149.9 ms reads as 149 and would fail a check for at least 150.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Reads the folder through a session of its own with no remote client attached, so the count comes
// from the stored table and not from anything the server answers. The cursor is declared after the
// session and is therefore destroyed before it.
int CountItems(const std::string& folder_path) {
  TDataSession local(GetEngine());
  TDataDirectory* folder = local.OpenDirectory("main", folder_path);
  TDataCursor c(folder);
  c.SetTableName("items");
  c.OpenCursor();
  const int n = c.GetRecordCount();
  c.CloseCursor();
  return n;
}

// Sends a request as the real client would and reduces the outcome to a number: 0 when nothing was
// raised, otherwise the engine's error code. The reply's payload is dropped, so callers that need
// it use Request directly.
uint16_t RequestCode(TRemoteSession* client, uint16_t code, const ItemWriter& items) {
  return RaisedCode([&] { client->Request(code, items); });
}

// Builds the items of a request that carries nothing but a handle, written as a 32-bit value. The
// width matters: BadFramesAndItems sends a 16-bit handle and expects it to be refused.
ItemWriter Handle(uint32_t h) {
  ItemWriter w;
  w.U32(h);
  return w;
}

TEST_F(ServerTest, ConnectLoginPingLogout) {
  TRemoteSession* client = Client();
  EXPECT_TRUE(client->LoggedIn());
  EXPECT_NE(client->SessionId(), 0u);
  EXPECT_EQ(client->ServerVersion(), 42500u);
  EXPECT_EQ(server_->GetSessionCount(), 1u);
  EXPECT_EQ(server_->GetConnectedSessionCount(), 1u);
  client->Ping();
  EXPECT_EQ(client->GetServerName(), "Test Server");
  EXPECT_EQ(client->GetServerDescription(), "A server of the tests");
  EXPECT_GT(client->GetServerUTCDateTime(), 40000.0);
  EXPECT_GT(client->GetServerDateTime(), 40000.0);
  client->Logout();
  EXPECT_FALSE(client->LoggedIn());
  // A request after the logout (a cursor freed late, say) is refused and
  // brings no session back to life with the old token.
  try {
    client->GetServerName();
    ADD_FAILURE() << "a request after the logout went through";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_REMOTENOLOGIN);
  }
  // Logout may return on the client before the server has dropped the session, so the count is
  // polled. Reading the log only after this wait gives the server time to write its lines too.
  EXPECT_TRUE(WaitFor([&] { return server_->GetSessionCount() == 0; }));
  EXPECT_EQ(server_->GetConnectedSessionCount(), 0u);
  const auto log = LogTexts();
  // Only the presence of each line is checked, not its order or how often it occurs. The
  // comparison is with the whole text of a line.
  for (const char* line : {"Connection accepted", "Login", "Logout"})
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
}

TEST_F(ServerTest, WrongPasswordsAreRefusedWithAGrowingDelay) {
  // Three refused attempts raise 11287; each failure from the address makes
  // the next answer wait longer.
  TRemoteSession* client = Client("alice", "wrong", false);
  int asked = 0;
  client->SetLoginHandler([&](std::string& user, std::string& password) {
    ++asked;
    user = "alice";
    password = "still wrong";
    return true;
  });
  client->Connect();
  const auto start = Clock::now();
  EXPECT_EQ(RaisedCode([&] { client->Login(); }), KVDB_REMOTEINVLOGIN);
  // The first attempt uses the password from the settings, so the handler is asked only before the
  // second and the third: three attempts, two questions.
  EXPECT_EQ(asked, 2);
  // 0 + 50 + 100 ms of delay at the least.
  EXPECT_GE(MsSince(start), 150);
  EXPECT_FALSE(client->IsConnected());

  // A handler that gives the right password on the second attempt logs in.
  TRemoteSession* second = Client("alice", "wrong", false);
  second->SetLoginHandler([](std::string& user, std::string& password) {
    user = "alice";
    password = "alice-pw";
    return true;
  });
  // This login comes from the same address as the three failures above, so its answers are delayed
  // as well. The fixture sets the longest failure delay to 400 ms, well inside the client's
  // 20-second time-out.
  second->Open();
  EXPECT_TRUE(second->LoggedIn());
  const auto log = LogTexts();
  EXPECT_NE(std::find(log.begin(), log.end(), "Invalid login"), log.end());
}

TEST_F(ServerTest, UserNamesIgnoreCasePasswordsDoNot) {
  EXPECT_TRUE(Client("ALICE", "alice-pw")->LoggedIn());
  // Client() stores the session in client_sessions_ before it opens the connection, so a login
  // that raises still leaves the session there for TearDown to clean up. An unknown user and a
  // wrong password give the same code, so the answer does not tell which of the two was wrong.
  EXPECT_EQ(RaisedCode([&] { Client("alice", "ALICE-PW"); }), KVDB_REMOTEINVLOGIN);
  EXPECT_EQ(RaisedCode([&] { Client("nobody", "alice-pw"); }), KVDB_REMOTEINVLOGIN);
}

TEST_F(ServerTest, HandlesOfOtherSessionsFreedOrMadeUpAreInvalid) {
  TRemoteSession* a = Client();
  TRemoteSession* b = Client();
  const auto opened = a->OpenDirectory("main", false);
  ASSERT_NE(opened.handle, 0u);
  // The handle is proved good in its own session first; otherwise the refusals below could have
  // some other cause.
  EXPECT_EQ(RequestCode(a, REQUEST_GETTABLENAMES, Handle(opened.handle)), 0);
  struct Case {
    const char* what;
    TRemoteSession* client;
    uint32_t handle;
  };
  // Both clients are logged in as alice with the same rights, so the first case can fail only
  // because the handle belongs to another session. Each bad handle is tried with a read and with a
  // close.
  const Case cases[] = {
      {"a handle of another session", b, opened.handle},
      {"made up", a, 0xDEADBEEFu},
      {"zero", a, 0},
      {"one past the last", a, opened.handle + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RequestCode(c.client, REQUEST_GETTABLENAMES, Handle(c.handle)), KVDB_REMOTEINVREQUEST);
    EXPECT_EQ(RequestCode(c.client, REQUEST_CLOSEDATADIR, Handle(c.handle)), KVDB_REMOTEINVREQUEST);
  }
  // Opening the same database twice gives the same handle and takes two closes.
  EXPECT_EQ(a->OpenDirectory("main", false).handle, opened.handle);
  a->CloseDirectory(opened.handle);
  EXPECT_EQ(RequestCode(a, REQUEST_GETTABLENAMES, Handle(opened.handle)), 0);
  a->CloseDirectory(opened.handle);
  EXPECT_EQ(RequestCode(a, REQUEST_GETTABLENAMES, Handle(opened.handle)), KVDB_REMOTEINVREQUEST) << "a freed handle";
}

TEST_F(ServerTest, DatabasesOutsideTheUsersRightsDoNotExist) {
  TRemoteSession* bob = Client("bob", "bob-pw");
  EXPECT_EQ(RaisedCode([&] { bob->OpenDirectory("nowhere", false); }), KVDB_REMOTENODB);
  // carol is added while the server runs and gets no entry for "main". She can log in, but the
  // database is missing from her list, and opening it gives the same code as bob's attempt at a
  // name that does not exist.
  server_->Configuration().AddUser("carol", "carol-pw", 10, false, "");
  TRemoteSession* carol = Client("carol", "carol-pw");
  EXPECT_EQ(RaisedCode([&] { carol->OpenDirectory("main", false); }), KVDB_REMOTENODB)
      << "no read right answers like an unknown database";
  EXPECT_EQ(bob->GetDatabaseNames(), std::vector<std::string>{"main"});
  EXPECT_TRUE(carol->GetDatabaseNames().empty());
  EXPECT_EQ(bob->GetDatabaseUserRights("main", "bob"), uint32_t(kRightRead));
  // alice does have rights on "main", yet bob is told there is no such database user. He can read
  // his own rights only, and the answer does not confirm that the other entry exists.
  EXPECT_EQ(RaisedCode([&] { bob->GetDatabaseUserRights("main", "alice"); }), KVDB_REMOTENODBUSER);
  EXPECT_EQ(RaisedCode([&] { bob->GetDatabaseUserRights("elsewhere", "bob"); }), KVDB_REMOTENODB);
}

TEST_F(ServerTest, TheMemoryDatabaseBelongsToTheSession) {
  // Two sessions of one client process, with the same client identity.
  TRemoteSession* a = Client();
  TRemoteSession* b = Client();
  // The two spellings show that the name of the in-memory database ignores case. What sets the two
  // databases apart is the folder the server keeps for each session, not the name the client
  // gives.
  const uint32_t ha = a->OpenDirectory("Memory", false).handle;
  const uint32_t hb = b->OpenDirectory("MEMORY", false).handle;
  const std::string folder_a = server_->MemoryFolderOf(a->SessionId());
  const std::string folder_b = server_->MemoryFolderOf(b->SessionId());
  ASSERT_FALSE(folder_a.empty());
  EXPECT_NE(folder_a, folder_b);
  {
    // The server runs in this process on the same engine, so a local session that opens the
    // server's folder name reaches the very tables the remote session sees. That lets the test
    // create a table without going through the client.
    TDataSession local(GetEngine());
    TDataDirectory* mem = local.OpenDirectory("Memory", folder_a);
    TDataTable* t = mem->CreateTable("scratch", test::MakeStructure({{"ID", dtInteger}}).ToDefinition());
    mem->CloseTable(t);
  }
  // Asks for the table names with a plain request on the handle and decodes the list itself, so
  // the result is what the server sent for exactly that handle.
  auto names = [](TRemoteSession* c, uint32_t h) {
    std::vector<uint8_t> payload = c->Request(REQUEST_GETTABLENAMES, Handle(h));
    ItemReader in(payload);
    return in.Names();
  };
  EXPECT_EQ(names(a, ha), std::vector<std::string>{"scratch"});
  EXPECT_TRUE(names(b, hb).empty()) << "another session cannot see, or name, the first one's tables";
  // Its own tables go with the prefix request, and with the session.
  a->DeleteAllMemoryTables("");
  EXPECT_TRUE(names(a, ha).empty());
}

TEST_F(ServerTest, DeletingMemoryTablesByPrefixTouchesOnlyTheCallersOwn) {
  TRemoteSession* a = Client();
  TRemoteSession* b = Client();
  const uint32_t ha = a->OpenDirectory("Memory", false).handle;
  const uint32_t hb = b->OpenDirectory("Memory", false).handle;
  // Creates the tables locally in the in-memory folder the server holds for this client's session.
  // The client must already be logged in, since the folder is looked up by its session id.
  auto create = [&](TRemoteSession* c, const std::vector<std::string>& tables) {
    TDataSession local(GetEngine());
    TDataDirectory* mem = local.OpenDirectory("Memory", server_->MemoryFolderOf(c->SessionId()));
    for (const std::string& name : tables)
      mem->CloseTable(mem->CreateTable(name, test::MakeStructure({{"ID", dtInteger}}).ToDefinition()));
  };
  auto names = [](TRemoteSession* c, uint32_t h) {
    std::vector<uint8_t> payload = c->Request(REQUEST_GETTABLENAMES, Handle(h));
    ItemReader in(payload);
    std::vector<std::string> list = in.Names();
    // Sorting frees the comparison from the order in which the server lists the tables; the
    // expected lists below are therefore written in alphabetical order.
    std::sort(list.begin(), list.end());
    return list;
  };
  using Names = std::vector<std::string>;
  create(a, {"scratch", "scrap", "other"});
  create(b, {"scratch", "scrap", "sums"});
  // Each step deletes with a prefix in one session; the other session's
  // tables stay whatever the prefix, the empty one included.
  struct Step {
    TRemoteSession* caller;
    const char* prefix;
    Names left_a, left_b;
  };
  // The steps build on each other and must stay in this order. "SCR" removes scratch and scrap
  // from `a`, ignoring case, and leaves other. "s" then matches nothing in `a`, although three
  // tables in `b` begin with it. "scrat" removes scratch from `b` but keeps scrap, which shares
  // only its first four letters. The two empty prefixes clear one session each.
  const Step steps[] = {
      {a, "SCR", {"other"}, {"scrap", "scratch", "sums"}},
      {a, "s", {"other"}, {"scrap", "scratch", "sums"}},
      {a, "", {}, {"scrap", "scratch", "sums"}},
      {b, "scrat", {}, {"scrap", "sums"}},
      {b, "", {}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.caller == a ? "a" : "b") + " deletes \"" + step.prefix + "\"");
    step.caller->DeleteAllMemoryTables(step.prefix);
    EXPECT_EQ(names(a, ha), step.left_a);
    EXPECT_EQ(names(b, hb), step.left_b);
  }
}

TEST_F(ServerTest, RequestsBeforeConnectAndBeforeLogin) {
  struct Case {
    const char* what;
    bool connect_first;
    uint16_t code;
    ItemWriter items;
    int expected;
  };
  ItemWriter none;
  // The login case carries a valid credential block, so it is refused for its place in the
  // sequence and not for its content. Opening a database with no items likewise gives the
  // invalid-request code and not the one for unreadable items: the state of the connection is
  // checked before the items are read.
  const Case cases[] = {
      {"login before connect", false, REQUEST_LOGIN, RawConnection::LoginItems("alice", "alice-pw"),
       KVDB_REMOTEINVREQUEST},
      {"a request before connect", false, REQUEST_GETSERVERNAME, none, KVDB_REMOTEINVREQUEST},
      {"a request before login", true, REQUEST_GETSERVERNAME, none, KVDB_REMOTEINVREQUEST},
      {"open a database before login", true, REQUEST_OPENDATADIR, none, KVDB_REMOTEINVREQUEST},
      {"a callback answer outside a callback", true, REQUEST_CALLBACKRESPONSE, none, KVDB_REMOTEINVREQUEST},
      {"an unknown code", true, 4321, none, KVDB_REMOTEINVREQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a connection of its own, so that no case depends on what an earlier one left
    // behind.
    RawConnection raw(server_->MainPort());
    ASSERT_TRUE(raw.connected());
    if (c.connect_first) {
      ASSERT_TRUE(raw.SendRequest(REQUEST_CONNECTPARAMS, RawConnection::ConnectItems()));
      ASSERT_EQ(ReplyCode(raw), 0);
    }
    ASSERT_TRUE(raw.SendRequest(c.code, c.items));
    EXPECT_EQ(ReplyCode(raw), c.expected);
  }
}

TEST_F(ServerTest, BadFramesAndItems) {
  // Each case runs on a fresh connection that has connected (and, where the
  // case says, logged in); the server either answers with an error code or
  // closes the connection without a word.
  constexpr int kClosed = -1;
  // A bare 27-byte header: the digest in bytes 0 to 15, the total length at 16, and zeros for the
  // rest. All 27 bytes are sent whatever total is written into them, so the total is the only
  // thing wrong when the digest is good.
  auto header = [](uint32_t total, bool good_digest) {
    std::vector<uint8_t> b(27, 0);
    if (good_digest) {
      auto d = FrameSignatureDigest();
      std::memcpy(b.data(), d.data(), 16);
    }
    PutU32(b.data() + 16, total);
    return b;
  };
  // An uncompressed, unencrypted frame with a correct digest and lengths. The cases below start
  // from it and damage one thing at a time, in the header or in the items.
  auto frame_of = [](uint16_t code, const ItemWriter& items) {
    return EncodeFrame(FrameSignatureDigest(), code, items.Buffer().data(), items.Buffer().size(), 0, 42500, nullptr);
  };
  // Overwrites four bytes of the frame's header. The frame is taken by value, so the caller's
  // bytes stay as they were. The case below uses offset 23, where the payload length stands.
  auto with = [](std::vector<uint8_t> f, size_t at, uint32_t v) {
    PutU32(f.data() + at, v);
    return f;
  };
  ItemWriter open_db;
  open_db.Text("main");
  open_db.U8(0);
  // The item itself is well formed, with a length that matches its 300 bytes. It is refused
  // because the server reads it as a text, and a text may hold at most 255 characters.
  ItemWriter long_name;
  long_name.Bytes(std::string(300, 'x').data(), 300);
  long_name.U8(0);
  // The first item is a plausible block size of 16. The length of the second is appended straight
  // to the buffer, past the writer, because the writer would put a true length there: four 0xFF
  // bytes are -1 as a signed 32-bit number.
  ItemWriter negative_item;
  negative_item.I32(16);
  negative_item.Buffer().insert(negative_item.Buffer().end(), {0xFF, 0xFF, 0xFF, 0xFF});
  // Here the second item's length claims far more than the three bytes that follow it, so a reader
  // that believed it would run past the end of the payload.
  ItemWriter oversized_item;
  oversized_item.I32(16);
  oversized_item.Buffer().insert(oversized_item.Buffer().end(), {0x00, 0x00, 0x10, 0x00, 1, 2, 3});
  // A credential block whose inner lengths claim more than it holds.
  ItemWriter short_block;
  {
    std::vector<uint8_t> block(8, 0);
    block[0] = 200;
    short_block.I32(8);
    short_block.Bytes(block.data(), block.size());
  }
  // Two bytes where Handle() writes four. The item is complete in itself, so only a check of its
  // width against the expected type can catch it.
  ItemWriter wide_handle;
  wide_handle.U16(1);
  std::vector<uint8_t> bomb;
  {
    // The zeros are 4096 bytes longer than the largest payload allowed, and they pack into far
    // less. The header gives the true packed size, so the frame's own lengths agree; the limit is
    // crossed only while the payload is being inflated, and that is where it has to be enforced.
    std::vector<uint8_t> zeros(size_t(kMaxPayloadSize) + 4096, 0);
    std::vector<uint8_t> packed = GetEngine()->CompressBuffer(zeros.data(), zeros.size(), 1);
    MessageHeader h;
    h.digest = FrameSignatureDigest();
    h.total_length = FrameTotalFor(packed.size());
    h.compression = 1;
    h.code = REQUEST_GETSERVERNAME;
    h.payload_length = uint32_t(packed.size());
    // The buffer starts as zeros, so any bytes of the total beyond the header and the packed
    // payload are defined.
    bomb.assign(h.total_length, 0);
    h.EncodeTo(bomb.data());
    std::memcpy(bomb.data() + kFrameHeaderSize, packed.data(), packed.size());
  }
  auto garbage_compressed = frame_of(REQUEST_GETSERVERNAME, long_name);
  // Byte 20 of the header is the compression level. Setting it makes the server treat the plain
  // items as compressed data, and they do not inflate.
  garbage_compressed[20] = 99;

  struct Case {
    const char* what;
    bool login;
    std::vector<uint8_t> bytes;
    int expected;
  };
  // The expected results fall into two groups. When the total or the digest is unusable, the
  // server cannot tell where a message ends and closes without a reply. When the frame can be
  // delimited but its contents cannot be read, it answers with an error code.
  const Case cases[] = {
      {"total under 27", false, header(20, true), kClosed},
      {"total 26", false, header(26, true), kClosed},
      {"huge total", false, header(0x7FFFFFF8u, true), kClosed},
      {"wrong digest", false, header(32, false), kClosed},
      {"payload length beyond the total", false, with(frame_of(REQUEST_GETSERVERNAME, open_db), 23, 4096),
       KVDB_UNCOMPRESS},
      {"compression byte 99 over bytes that are no deflate stream", true, garbage_compressed, KVDB_UNCOMPRESS},
      {"decompression bomb", true, bomb, KVDB_UNCOMPRESS},
      {"negative item length", false, frame_of(REQUEST_LOGIN, negative_item), KVDB_UNCOMPRESS},
      {"oversized item length", false, frame_of(REQUEST_LOGIN, oversized_item), KVDB_UNCOMPRESS},
      {"credential block shorter than its inner lengths", false, frame_of(REQUEST_LOGIN, short_block),
       KVDB_REMOTEINVLOGIN},
      {"text over 255 characters", true, frame_of(REQUEST_OPENDATADIR, long_name), KVDB_UNCOMPRESS},
      {"a handle item of the wrong width", true, frame_of(REQUEST_GETTABLENAMES, wide_handle), KVDB_UNCOMPRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection raw(server_->MainPort());
    ASSERT_TRUE(raw.SendRequest(REQUEST_CONNECTPARAMS, RawConnection::ConnectItems()));
    ASSERT_EQ(ReplyCode(raw), 0);
    if (c.login) {
      ASSERT_TRUE(raw.SendRequest(REQUEST_LOGIN, RawConnection::LoginItems("alice", "alice-pw")));
      ASSERT_EQ(ReplyCode(raw), 0);
    }
    // The result of the send is not checked, because the verdict lies in what the server does
    // next: a close or a reply.
    raw.SendBytes(c.bytes);
    if (c.expected == kClosed) {
      EXPECT_TRUE(raw.ClosedByPeer(3000));
    } else {
      // Inflating a bomb up to the cap takes a while on a busy machine.
      EXPECT_EQ(ReplyCode(raw, 60000), c.expected);
      // Two kinds of case go past this block: those that are logged in, and the bad credential
      // block, which gets the invalid-login code and keeps its connection.
      if (!c.login && c.expected == KVDB_UNCOMPRESS) {
        // Before the login a message that cannot be read ends the connection.
        EXPECT_TRUE(raw.ClosedByPeer(3000));
        continue;
      }
      // The connection stays usable after an error reply.
      ASSERT_TRUE(raw.SendRequest(REQUEST_PING, ItemWriter()));
      ASSERT_TRUE(raw.SendRequest(REQUEST_GETSERVERNAME, ItemWriter()));
      EXPECT_EQ(ReplyCode(raw), c.login ? 0 : KVDB_REMOTEINVREQUEST);
    }
  }
}

TEST_F(ServerTest, VersionsAndEncryptionOfTheHandshake) {
  struct Case {
    const char* what;
    int64_t version;
    int expected;
  };
  // 42500 is the version this server reports and the default in ConnectItems. The last case shows
  // that an older 4.x client is accepted too, while the neighbouring major versions are refused
  // and disconnected.
  const Case cases[] = {
      {"3.x", 39000, KVDB_REMOTEVERSION},
      {"5.x", 50000, KVDB_REMOTEVERSION},
      {"4.01", 40100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection raw(server_->MainPort());
    ASSERT_TRUE(raw.SendRequest(REQUEST_CONNECTPARAMS, RawConnection::ConnectItems(false, "h", 1, c.version)));
    EXPECT_EQ(ReplyCode(raw), c.expected);
    if (c.expected != 0) {
      EXPECT_TRUE(raw.ClosedByPeer(2000));
    }
  }
  // The first request and its reply are plain; from the second on both ways
  // are encrypted.
  RawConnection raw(server_->MainPort());
  // The argument only sets the encryption flag inside the items; the frame itself goes out plain.
  // Encryption starts once the server has seen that flag, which is why the next SendRequest and
  // ReadReply pass true.
  ASSERT_TRUE(raw.SendRequest(REQUEST_CONNECTPARAMS, RawConnection::ConnectItems(true)));
  DecodedFrame reply;
  ASSERT_TRUE(raw.ReadReply(reply));
  EXPECT_EQ(reply.header.code, 0);
  ASSERT_TRUE(raw.SendRequest(REQUEST_LOGIN, RawConnection::LoginItems("alice", "alice-pw"), true));
  ASSERT_TRUE(raw.ReadReply(reply, 30000, true));
  EXPECT_EQ(reply.header.code, 0);
  // Compression level 6 and encryption together in one request, to show that the server undoes
  // both.
  ASSERT_TRUE(raw.SendRequest(REQUEST_GETSERVERNAME, ItemWriter(), true, 6));
  ASSERT_TRUE(raw.ReadReply(reply, 30000, true));
  ASSERT_EQ(reply.header.code, 0);
  ItemReader in(reply.payload);
  EXPECT_EQ(in.Text(), "Test Server");
  // The real client with encryption and compression on.
  TRemoteSession* client = Client("alice", "alice-pw", true, [](RemoteSettings& s) {
    s.encryption = true;
    s.compression = 6;
  });
  EXPECT_EQ(client->GetServerName(), "Test Server");
  EXPECT_EQ(client->GetDatabaseNames(), std::vector<std::string>{"main"});
}

TEST_F(ServerTest, ReconnectAfterTheConnectionIsCut) {
  TRemoteSession* client = Client();
  const uint32_t session = client->SessionId();
  const uint32_t h = client->OpenDirectory("main", false).handle;
  // Cuts the connection without a logout, so the server keeps the session and its handles. The
  // client notices only on the next request, which is why the old handle `h` and the session id
  // must still hold after it.
  client->BreakConnection();
  EXPECT_EQ(RequestCode(client, REQUEST_GETTABLENAMES, Handle(h)), 0) << "reconnected and resent";
  EXPECT_EQ(client->SessionId(), session);
  EXPECT_EQ(server_->GetSessionCount(), 1u);
  EXPECT_TRUE(WaitFor([&] { return server_->GetConnectedSessionCount() == 1; }));
  const auto log = LogTexts();
  EXPECT_NE(std::find(log.begin(), log.end(), "Re-connection accepted"), log.end());
}

TEST_F(ServerTest, ReconnectNeedsTheSessionToken) {
  TRemoteSession* victim = Client();
  const uint32_t handle = victim->SessionId();
  struct Case {
    const char* what;
    bool with_token;
    std::string identity;
  };
  // The victim's identity is this computer and process; an attacker can
  // know it, and the handle, but not the token.
  const Case cases[] = {
      {"no token", false, ""},
      {"a guessed token", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection raw(server_->MainPort());
    // The items of a reconnect by hand: version, session handle, the encryption flag, the client
    // identity, the thread id and then the token. The identity is the victim's real one, since
    // both run in this process; the token is thus the only item that does not fit.
    ItemWriter w;
    w.I64(42500);
    w.U32(handle);
    w.U8(0);
    w.Text(ComputerName() + std::to_string(CurrentProcessId()));
    w.U32(CurrentThreadId());
    // Without a token the item is left out altogether, so the server meets a request that ends
    // early. With one, it gets 16 bytes of the right length and the wrong value. Both must give
    // the same code and a close.
    if (c.with_token) {
      std::array<uint8_t, 16> guess{};
      guess.fill(0x5A);
      w.Bytes(guess.data(), guess.size());
    }
    ASSERT_TRUE(raw.SendRequest(REQUEST_RECONNECT, w));
    EXPECT_EQ(ReplyCode(raw), KVDB_REMOTECONNECT);
    EXPECT_TRUE(raw.ClosedByPeer(2000));
  }
  // The victim's connection was never touched.
  EXPECT_EQ(victim->GetServerName(), "Test Server");
}

TEST_F(ServerTest, AResentRequestIsNotRunTwice) {
  // The server runs the procedure, then the client's connection breaks before
  // the reply arrives; the client reconnects and sends the request again,
  // and gets the first run's answer instead of a second run.
  std::atomic<int> runs{0};
  TRemoteSession* client = Client();
  // The handler runs on a thread of the server while the client waits for its reply, hence the
  // atomic counter. Breaking the connection in here makes sure that the procedure has run and that
  // its reply cannot arrive over the old connection.
  GetEngine()->SetOnServerProcedure([&](ServerProcedureCall& call) {
    ++runs;
    client->BreakConnection();
    call.params_out_count = 0;
  });
  ParamBlock none;
  client->CallProcedure("Double", none);
  EXPECT_EQ(runs.load(), 1);
  // A later request of the same kind does run.
  GetEngine()->SetOnServerProcedure([&](ServerProcedureCall&) { ++runs; });
  client->CallProcedure("Double", none);
  // This call has the same name and parameters as the first one and still runs. A resend is
  // therefore recognised as the same request and not by equal content, which would wrongly swallow
  // a deliberate second call.
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(ServerTest, ServerProcedureWithAParameterBlock) {
  // A failed ASSERT in this lambda only leaves the lambda. The test body goes on and then fails on
  // its own checks of the output block.
  GetEngine()->SetOnServerProcedure([](ServerProcedureCall& call) {
    ASSERT_EQ(call.params_in_descriptors->size(), size_t(kFieldDescriptorSize));
    FieldDescriptor d;
    ASSERT_TRUE(d.DecodeFrom(call.params_in_descriptors->data(), kFieldDescriptorSize));
    // In the record, each field starts with a byte that is 1 when a value is present; the value
    // follows at offset + 1. The same layout is built by hand further down for the input.
    const int32_t n = GetI32(call.params_in_record->data() + d.offset + 1);
    bool abort = false;
    // The progress call goes to the client and comes back with its answer before the procedure
    // continues, so `abort` is settled when the result is written: n * 2, or -1 if the client
    // asked to stop.
    call.session->DoProcedureProgress("halfway", 50, abort);
    call.params_out_descriptors = *call.params_in_descriptors;
    call.params_out_record = *call.params_in_record;
    PutI32(call.params_out_record.data() + d.offset + 1, abort ? -1 : n * 2);
    call.params_out_count = 1;
  });
  TRemoteSession* client = Client();
  std::vector<std::string> statuses;
  client->SetProcedureProgressHandler([&](std::string_view status, int percent, bool& abort) {
    statuses.push_back(std::string(status) + " " + std::to_string(percent));
  });
  const std::vector<FieldDescriptor> fields = test::MakeFields({{"N", dtInteger}});
  ParamBlock in;
  in.count = 1;
  in.descriptors.resize(kFieldDescriptorSize);
  fields[0].EncodeTo(in.descriptors.data());
  // Room for the presence byte and the value of the single field. With 21 stored, the procedure
  // doubles it and the client must find 42 at the same place in the output record.
  in.record.assign(fields[0].offset + 1 + fields[0].physical_size, 0);
  in.record[fields[0].offset] = 1;
  PutI32(in.record.data() + fields[0].offset + 1, 21);
  ParamBlock out = client->CallProcedure("Double", in);
  ASSERT_EQ(out.count, 1);
  EXPECT_EQ(GetI32(out.record.data() + fields[0].offset + 1), 42);
  EXPECT_EQ(statuses, std::vector<std::string>{"halfway 50"});
  EXPECT_EQ(client->GetProcedureNames(), std::vector<std::string>{"Double"});
  // Another user may not run it: it does not exist for him.
  TRemoteSession* bob = Client("bob", "bob-pw");
  EXPECT_TRUE(bob->GetProcedureNames().empty());
  EXPECT_EQ(RaisedCode([&] { bob->CallProcedure("Double", in); }), 11300);
}

// BLOB parameters reach a procedure with their bytes and come back from it;
// a procedure that names bytes it did not give gets an error, not a reply.
TEST_F(ServerTest, ServerProcedureBlobParametersTravelBothWays) {
  // One descriptor serves both parameters; only its offset changes before each encoding. A BLOB
  // slot takes 9 bytes: the presence byte, a 32-bit length at 1 and a 32-bit index into the
  // block's list of BLOBs at 5. Two slots therefore start at 0 and 9 and fill a record of 18
  // bytes.
  FieldDescriptor blob;
  blob.data_type = dtBlob;
  blob.physical_size = 8;
  bool spoil = false;
  GetEngine()->SetOnServerProcedure([&](ServerProcedureCall& call) {
    // Each BLOB comes back reversed, a null one stays null.
    call.params_out_descriptors = *call.params_in_descriptors;
    call.params_out_record = *call.params_in_record;
    call.params_out_count = 2;
    for (size_t i = 0; i < 2; ++i) {
      FieldDescriptor d;
      ASSERT_TRUE(d.DecodeFrom(call.params_in_descriptors->data() + i * kFieldDescriptorSize, kFieldDescriptorSize));
      uint8_t* slot = call.params_out_record.data() + d.offset;
      // A null slot has no length or index worth reading, so it is passed over and its copied
      // presence byte stays 0.
      if (slot[0] == 0) continue;
      ASSERT_LT(GetU32(slot + 5), call.params_in_blobs->size());
      std::vector<uint8_t> bytes = (*call.params_in_blobs)[GetU32(slot + 5)];
      ASSERT_EQ(GetU32(slot + 1), bytes.size());
      std::reverse(bytes.begin(), bytes.end());
      // The index is taken from the size of the list before the push, so it names the entry about
      // to be added. With `spoil` it is 5 too high: the single BLOB sits at index 0 and the slot
      // points to 5, past the end of the list.
      PutU32(slot + 5, uint32_t(call.params_out_blobs.size()) + (spoil ? 5 : 0));
      call.params_out_blobs.push_back(std::move(bytes));
    }
  });
  TRemoteSession* client = Client();
  ParamBlock in;
  in.count = 2;
  in.descriptors.resize(2 * kFieldDescriptorSize);
  in.record.assign(18, 0);
  for (size_t i = 0; i < 2; ++i) {
    blob.offset = uint16_t(9 * i);
    blob.EncodeTo(in.descriptors.data() + i * kFieldDescriptorSize);
  }
  // 70000 bytes do not fit a 16-bit length, so a field of that width on the way would show.
  const std::vector<uint8_t> sent(70000, 0);
  in.blobs.push_back(sent);
  // The one byte that is not zero stands first, so after the reversal it must be the last. That
  // proves the bytes travelled to the procedure and back and were not just echoed by the client.
  in.blobs.back()[0] = 1;
  in.record[0] = 1;
  PutU32(in.record.data() + 1, uint32_t(sent.size()));
  PutU32(in.record.data() + 5, 0);
  ParamBlock out = client->CallProcedure("Double", in);
  ASSERT_EQ(out.count, 2);
  ASSERT_EQ(out.record[0], 1);
  ASSERT_LT(GetU32(out.record.data() + 5), out.blobs.size());
  const std::vector<uint8_t>& back = out.blobs[GetU32(out.record.data() + 5)];
  ASSERT_EQ(back.size(), sent.size());
  EXPECT_EQ(back.back(), 1);
  EXPECT_EQ(out.record[9], 0);

  // The bad index is found on the server, which sends an error in place of the output block. The
  // call after it must work again, so the error may not damage the connection or the session.
  spoil = true;
  EXPECT_EQ(RaisedCode([&] { client->CallProcedure("Double", in); }), KVDB_UNCOMPRESS);
  // The session goes on.
  spoil = false;
  EXPECT_EQ(client->CallProcedure("Double", in).count, 2);
}

TEST_F(ServerTest, BackupAndRestoreThroughTheServer) {
  WriteItems(main_folder_, 3);
  TRemoteSession* client = Client();
  TDataSession* session = SessionOf(client);
  // The session has a remote client attached, so "main" is looked up in the server's configuration
  // and the path stays empty. Without the attachment this would be a local folder.
  TDataDirectory* db = session->OpenDirectory("main", "");
  ASSERT_TRUE(db->IsRemote());
  std::vector<std::string> steps, lines;
  db->SetProgressHandler([&](const std::string& step, int percent) { steps.push_back(step); });
  db->SetLogHandler([&](const std::string& text) { lines.push_back(text); });
  const std::string file = main_folder_ + "/main.kvb";
  EXPECT_TRUE(db->Backup(file, "nightly", true, true, {"items"}, 6));
  EXPECT_FALSE(steps.empty()) << "progress reached the client before the reply";
  std::string description;
  std::vector<std::string> tables;
  double when = 0;
  EXPECT_TRUE(db->GetBackupInfo(file, description, tables, when));
  EXPECT_EQ(description, "nightly");
  EXPECT_EQ(tables, std::vector<std::string>{"items"});
  EXPECT_GT(when, 40000.0);
  {
    // The table is deleted locally, outside the server. The check that follows must then report it
    // missing, so that finding it after the restore can only come from the backup file.
    TDataSession local(GetEngine());
    local.OpenDirectory("main", main_folder_)->DeleteTable("items");
  }
  EXPECT_FALSE(db->TableExists("items"));
  EXPECT_TRUE(db->Restore(file, {"items"}, false, false));
  EXPECT_TRUE(db->TableExists("items"));
  EXPECT_EQ(db->GetTableNames(), std::vector<std::string>{"items"});
  // The remote folder is closed before CountItems opens the same folder through a local session.
  session->CloseDirectory(db);
  EXPECT_EQ(CountItems(main_folder_), 3);

  // Without the rights, neither.
  TRemoteSession* bob = Client("bob", "bob-pw");
  TDataDirectory* bob_db = SessionOf(bob)->OpenDirectory("main", "");
  // bob holds the read right only. He can open the database, but backup and restore each want a
  // right beyond reading, and each is refused on its own.
  EXPECT_EQ(RaisedCode([&] { bob_db->Backup(dir_.File("bob.kvb"), "", false, false, {"items"}, 0); }),
            KVDB_REMOTENOTAUTH);
  EXPECT_EQ(RaisedCode([&] { bob_db->Restore(file, {"items"}, false, false); }), KVDB_REMOTENOTAUTH);
}

TEST_F(ServerTest, SessionSettingsPasswordsAndTransactions) {
  // What the server's session holds, read inside a procedure it runs.
  struct Seen {
    bool flush = false, strict = false;
    uint8_t retries = 0;
    uint16_t wait = 0, steps = 0;
    TLockProtocol protocol = lpPessimistic;
    bool has_secret = false;
    size_t passwords = 0;
  } seen;
  GetEngine()->SetOnServerProcedure([&](ServerProcedureCall& call) {
    TDataSession& s = *call.session;
    // The values are assigned by position, so their order must follow the members of Seen. A
    // member added or moved there has to be added or moved here as well.
    seen = {
        s.ForceBufferFlush(), s.StrictChangeDetection(),     s.LockRetryCount(), s.LockWaitTime(), s.ProgressSteps(),
        s.LockProtocol(),     s.HasPassword("table secret"), s.PasswordCount()};
    call.params_out_count = 0;
  });
  ParamBlock none;
  TRemoteSession* client = Client();
  TDataSession* session = SessionOf(client);
  // The call returns only after the handler has filled `seen`, so the copy given back belongs to
  // this call. Returning a copy lets a test keep one state while a later call overwrites `seen`.
  auto read_back = [&] {
    client->CallProcedure("Double", none);
    return seen;
  };

  // Each setting sends all six; each must arrive with its own value.
  session->SetForceBufferFlush(true);
  session->SetStrictChangeDetection(true);
  session->SetLockRetryCount(7);
  session->SetLockWaitTime(321);
  session->SetProgressSteps(4);
  session->SetLockProtocol(lpOptimistic);
  // The six values all differ from the defaults in Seen, and the numbers 7, 321 and 4 differ from
  // each other. A setting that was lost or landed in another's place would show.
  Seen s = read_back();
  EXPECT_TRUE(s.flush);
  EXPECT_TRUE(s.strict);
  EXPECT_EQ(s.retries, 7);
  EXPECT_EQ(s.wait, 321);
  EXPECT_EQ(s.steps, 4);
  EXPECT_EQ(s.protocol, lpOptimistic);
  session->SetForceBufferFlush(false);
  session->SetStrictChangeDetection(false);
  session->SetLockProtocol(lpPessimistic);
  s = read_back();
  EXPECT_FALSE(s.flush);
  EXPECT_FALSE(s.strict);
  EXPECT_EQ(s.protocol, lpPessimistic);
  EXPECT_EQ(s.retries, 7) << "a change of one setting keeps the others";

  // Passwords: added, removed one by one and all at once.
  session->AddPassword("table secret");
  session->AddPassword("other");
  s = read_back();
  EXPECT_TRUE(s.has_secret);
  EXPECT_EQ(s.passwords, 2u);
  // Two passwords were added, so removing the named one must leave one: the count falls to 1 and
  // the other password stays.
  session->RemovePassword("table secret");
  s = read_back();
  EXPECT_FALSE(s.has_secret);
  EXPECT_EQ(s.passwords, 1u);
  session->RemoveAllPasswords();
  EXPECT_EQ(read_back().passwords, 0u);

  // The retry count and wait time decide how long a lock attempt waits for a
  // record another session holds before it fails.
  WriteItems(main_folder_, 1);
  TDataDirectory* db = session->OpenDirectory("main", "");
  {
    // The record has to be held by a different session, so a second client is opened just for
    // that. Passing true to GetCurRecord takes the record's lock, and it stays held until the
    // holder's cursor is closed below.
    TRemoteSession* holder_client = Client();
    TDataCursor holder(SessionOf(holder_client)->OpenDirectory("main", ""));
    holder.SetTableName("items");
    holder.OpenCursor();
    std::vector<uint8_t> held = holder.CreateRecordBuffer();
    holder.SetToBegin();
    ASSERT_EQ(holder.GetNextRecord(held.data()), 0);
    holder.GetCurRecord(held.data(), true);
    TDataCursor c(db);
    c.SetTableName("items");
    c.OpenCursor();
    std::vector<uint8_t> record = c.CreateRecordBuffer();
    c.SetToBegin();
    ASSERT_EQ(c.GetNextRecord(record.data()), 0);
    // Sets the two values through the client and measures how long the refused lock attempt takes.
    // Each attempt must fail, since the holder keeps the record the whole time.
    auto failed_lock_ms = [&](uint8_t retries, uint16_t wait) {
      session->SetLockRetryCount(retries);
      session->SetLockWaitTime(wait);
      const auto start = Clock::now();
      EXPECT_EQ(RaisedCode([&] { c.GetCurRecord(record.data(), true); }), KVDB_RECLOCKFAILED);
      return MsSince(start);
    };
    const int64_t brief = failed_lock_ms(1, 50);
    // One wait of 50 ms stays far below the limit of 600 ms, while six waits of 150 ms come to 900
    // ms. Even five of them, 750 ms, would pass, so the limit separates the two without depending
    // on exact timing. The upper bound of 5000 ms catches waits that go on much too long.
    const int64_t longer = failed_lock_ms(6, 150);
    EXPECT_LT(brief, 600);
    EXPECT_GE(longer, 600);
    EXPECT_LT(longer, 5000);
    holder.CloseCursor();
    c.CloseCursor();
  }

  // Transactions run in the server's session.
  db->StartTransaction();
  db->Commit();
  // The second transaction names its tables, the first takes none. Neither changes data: the check
  // is that begin, commit and rollback all pass through the server without raising an error.
  db->StartTransaction(false, {"items"});
  db->Rollback();
  session->CloseDirectory(db);
}

TEST_F(ServerTest, ChangingTheOwnPasswordOnly) {
  TRemoteSession* client = Client();
  // bob exists, but the answer is that there is no such user, so the request neither changes his
  // password nor confirms his name. The login as bob at the end checks that his password still
  // stands.
  EXPECT_EQ(RaisedCode([&] { client->ChangePassword("bob", "taken over"); }), KVDB_REMOTENOUSER);
  // The name is spelled differently from the login name on purpose: a user is still recognised as
  // himself when only the case differs.
  client->ChangePassword("Alice", "new-alice-pw");
  client->Logout();
  EXPECT_EQ(RaisedCode([&] { Client("alice", "alice-pw"); }), KVDB_REMOTEINVLOGIN);
  EXPECT_TRUE(Client("alice", "new-alice-pw")->LoggedIn());
  EXPECT_TRUE(Client("bob", "bob-pw")->LoggedIn());
}

TEST_F(ServerTest, StoppedAndStartedAgainKeepsItsConfiguration) {
  server_->Configuration().AddUser("dave", "dave-pw", 5, false, "added before the restart");
  Client("alice", "alice-pw")->ChangePassword("alice", "changed-pw");
  // The sessions stay in client_sessions_ after this, so TearDown calls Logout on them a second
  // time. Logout therefore has to put up with a session that is already logged out.
  for (auto& s : client_sessions_) dynamic_cast<TRemoteSession*>(s->Remote())->Logout();
  StopServer();
  // Only the configuration file carries the users over, since AddTestConfiguration is not called
  // again and the new server is built from the same params_. Its port may differ from the old one;
  // Client() asks the running server for it each time.
  StartServer();
  EXPECT_TRUE(Client("dave", "dave-pw")->LoggedIn());
  EXPECT_TRUE(Client("alice", "changed-pw")->LoggedIn());
  EXPECT_EQ(Client("bob", "bob-pw")->GetDatabaseNames(), std::vector<std::string>{"main"});
}

TEST_F(ServerTest, WithoutAnExpiryTheReaperKeepsTheFirstSixtyFourDisconnectedSessions) {
  ConfigSettings settings = server_->Configuration().GetSettings();
  settings.dead_session_expiry = 0;
  settings.dead_sessions_kept = 64;
  server_->Configuration().SetSettings(settings);
  std::vector<TRemoteSession*> clients;
  for (int i = 0; i < 64; ++i) clients.push_back(Client());
  // A snapshot of the first 64 handles. The one handle missing from it after the next login is the
  // 65th session, whatever order SessionHandles uses.
  const std::vector<uint32_t> first = server_->SessionHandles();
  clients.push_back(Client());
  uint32_t last = 0;
  for (uint32_t h : server_->SessionHandles())
    if (std::find(first.begin(), first.end(), h) == first.end()) last = h;
  ASSERT_NE(last, 0u);
  for (TRemoteSession* c : clients) c->BreakConnection();
  // Breaking a connection is seen by the server with some delay. The pass below considers
  // disconnected sessions only, so it must not start while some still count as connected.
  ASSERT_TRUE(WaitFor([&] { return server_->GetConnectedSessionCount() == 0; }));
  server_->RemoveDeadSessions();
  const std::vector<uint32_t> kept = server_->SessionHandles();
  EXPECT_EQ(kept.size(), 64u);
  EXPECT_EQ(std::find(kept.begin(), kept.end(), last), kept.end()) << "the 65th is the one removed";
  // Age alone removes none of the others.
  server_->RemoveDeadSessions();
  EXPECT_EQ(server_->GetSessionCount(), 64u);
}

TEST_F(ServerTest, DisconnectedSessionsAreReapedOutsideTheSessionLock) {
  ConfigSettings settings = server_->Configuration().GetSettings();
  settings.dead_sessions_kept = 0;
  server_->Configuration().SetSettings(settings);
  // A logout handler that asks the server something: under the session lock
  // this would deadlock.
  std::atomic<int> logouts{0};
  GetEngine()->SetOnServerLogout([&](ServerUserData&) {
    (void)server_->GetSessionCount();
    ++logouts;
  });
  TRemoteSession* client = Client();
  client->BreakConnection();
  ASSERT_TRUE(WaitFor([&] { return server_->GetConnectedSessionCount() == 0; }));
  EXPECT_EQ(server_->GetSessionCount(), 1u) << "kept for a reconnect until the reaper's pass";
  // The pass runs on a thread of its own and is joined before the counts are read. If the handler
  // were called with the session lock held, the join would not return.
  std::thread reaper([&] { server_->RemoveDeadSessions(); });
  reaper.join();
  EXPECT_EQ(server_->GetSessionCount(), 0u);
  EXPECT_EQ(logouts.load(), 1);
  const auto log = LogTexts();
  EXPECT_NE(std::find(log.begin(), log.end(), "Dead session removed"), log.end());
}

TEST_F(ServerTest, ABrokenConnectionBeforeLoginEndsTheSession) {
  RawConnection raw(server_->MainPort());
  ASSERT_TRUE(raw.SendRequest(REQUEST_CONNECTPARAMS, RawConnection::ConnectItems()));
  ASSERT_EQ(ReplyCode(raw), 0);
  // The session exists as soon as the connect request is answered, before any login. Unlike a
  // logged-in session, it is not kept for a reconnect, so cutting the connection must bring the
  // count to 0 without a reaper pass.
  EXPECT_EQ(server_->GetSessionCount(), 1u);
  ::shutdown(raw.fd(), SHUT_RDWR);
  EXPECT_TRUE(WaitFor([&] { return server_->GetSessionCount() == 0; }));
}

TEST_F(ServerTest, IdleConnectionsHoldNoThreadsForEver) {
  // A thousand connections that say nothing: only the capped number get a
  // thread, those are closed at the login deadline, and a real client gets
  // in afterwards.
  StopServer();
  // The limits are handed to the server when it is built, so they have to change between the stop
  // and the start; a change to limits_ alone does not reach a running server.
  limits_.max_unauthenticated = 32;
  limits_.login_timeout_ms = 1500;
  StartServer();
  // Counted after the restart, so the server's own standing threads are already in the figure and
  // only threads for connections can add to it.
  const size_t threads_before = test::CountThreads();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<RawConnection>(server_->MainPort()));
  EXPECT_TRUE(WaitFor([&] { return server_->OpenConnectionCount() > 0; }));
  // Long enough for the server to take up connections and well short of the 1500 ms login
  // deadline, so the caps are measured while the connections are still open.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(server_->UnauthenticatedCount(), 32u);
  EXPECT_LE(server_->ConnectionThreadCount(), 32u);
  EXPECT_LE(test::CountThreads(), threads_before + 32);
  // The ones that got a thread are closed at the deadline.
  EXPECT_TRUE(WaitFor([&] { return server_->OpenConnectionCount() == 0; }, 5000));
  idle.clear();
  EXPECT_TRUE(Client()->LoggedIn());
}

TEST_F(ServerTest, ADribblingClientIsCutOffAtTheFrameTimeLimit) {
  RawConnection raw(server_->MainPort());
  auto frame = EncodeFrame(FrameSignatureDigest(), REQUEST_CONNECTPARAMS, RawConnection::ConnectItems().Buffer().data(),
                           RawConnection::ConnectItems().Buffer().size(), 0, 42500, nullptr);
  const auto start = Clock::now();
  bool cut = false;
  // The frame has at least its 27 header bytes, so at one byte every 100 ms it needs more than 2.7
  // seconds, against a limit of 1 second for a whole frame. The pauses between bytes are short, so
  // a limit that started anew with each byte would not end this connection.
  for (uint8_t b : frame) {
    // A send can still succeed just after the peer has closed; the failure shows on a later byte.
    // The check below therefore accepts either a failed send or a close seen on reading.
    if (!raw.SendBytes({b})) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (MsSince(start) > 4000) break;
  }
  EXPECT_TRUE(cut || raw.ClosedByPeer(2000));
  EXPECT_LT(MsSince(start), 4000) << "one frame may take " << limits_.frame_timeout_ms << " ms";
}

TEST_F(ServerTest, LoginsDisabledAndBlockedAddresses) {
  ConfigSettings settings = server_->Configuration().GetSettings();
  // Each call to SetSettings hands over the whole set. The same object is changed step by step, so
  // each condition is lifted before the next one is tried and each refusal has one cause.
  settings.logins_disabled = true;
  server_->Configuration().SetSettings(settings);
  EXPECT_EQ(RaisedCode([&] { Client(); }), KVDB_REMOTENOLOGIN);
  settings.logins_disabled = false;
  settings.block_list = {"127.*"};
  server_->Configuration().SetSettings(settings);
  EXPECT_EQ(RaisedCode([&] { Client(); }), KVDB_REMOTEADDRESSBLOCK);
  settings.block_list.clear();
  settings.max_connections = 1;
  server_->Configuration().SetSettings(settings);
  // The two refused clients before this one must not count against the limit of 1, or this login
  // would fail as well.
  TRemoteSession* first = Client();
  EXPECT_EQ(RaisedCode([&] { Client(); }), KVDB_REMOTEMAXCONNECT);
  first->Logout();
  // The place becomes free only when the server has seen the logout, so the next login waits for
  // the count.
  EXPECT_TRUE(WaitFor([&] { return server_->GetConnectedSessionCount() == 0; }));
  EXPECT_TRUE(Client()->LoggedIn());
}

TEST_F(ServerTest, TheAdministrationPortWantsEncryptionAndAnAdministrator) {
  auto admin_client = [&](const std::string& user, const std::string& password, bool encryption) {
    return Client(user, password, true, [&](RemoteSettings& s) {
      // Client() fills in the main port first and then calls this function, so the port set here
      // wins.
      s.port = server_->AdminPort();
      s.encryption = encryption;
    });
  };
  EXPECT_EQ(RaisedCode([&] { admin_client("Admin", "Quillop", false); }), KVDB_REMOTEENCRYPTREQ);
  EXPECT_EQ(RaisedCode([&] { admin_client("alice", "alice-pw", true); }), KVDB_REMOTENOTADMIN);
  // The fixture adds only alice and bob, so this administrator comes with a newly created
  // configuration.
  EXPECT_TRUE(admin_client("Admin", "Quillop", true)->LoggedIn());
}

TEST_F(ServerTest, TheAdministrationPortLogsInItsOwnWords) {
  auto admin_client = [&](const std::string& user, const std::string& password, bool encryption) {
    return Client(user, password, true, [&](RemoteSettings& s) {
      s.port = server_->AdminPort();
      s.encryption = encryption;
    });
  };
  (void)RaisedCode([&] { admin_client("Admin", "Quillop", false); });
  (void)RaisedCode([&] { admin_client("Admin", "wrong", true); });
  (void)RaisedCode([&] { admin_client("alice", "alice-pw", true); });
  admin_client("Admin", "Quillop", true)->Logout();
  // The closing line is written by the server after the client's logout has returned, so the log
  // is polled for it before the lines are counted.
  ASSERT_TRUE(WaitFor([&] {
    const auto log = LogTexts();
    return std::find(log.begin(), log.end(), "Admin connection closed") != log.end();
  }));
  const auto log = LogTexts();
  // Compares whole lines, so "Admin login" is not counted as "Login". The last loop relies on this
  // when it asks for none of the main port's lines.
  auto count = [&](const char* line) { return std::count(log.begin(), log.end(), std::string(line)); };
  EXPECT_EQ(count("Admin connection rejected, encrypted connection required"), 1);
  EXPECT_EQ(count("Invalid admin login"), 2) << "a wrong password and a user who is no administrator";
  // Three clients connect with encryption, so at least three are accepted. The count is left open
  // upwards because the plain client, rejected in the first call, may have been logged as accepted
  // before that.
  EXPECT_GE(count("Admin connection accepted"), 3);
  EXPECT_EQ(count("Admin login"), 1);
  for (const char* main_port_line : {"Connection accepted", "Login", "Invalid login", "Connection closed"})
    EXPECT_EQ(count(main_port_line), 0) << main_port_line;
}

TEST_F(ServerTest, AMainPortSetToEncryptedOnlyRefusesPlainClients) {
  StopServer();
  // Start parameters are read when the server is built, so this one too has to be set between the
  // stop and the start.
  params_.encrypted_only = true;
  StartServer();
  auto client = [&](bool encryption) {
    return Client("alice", "alice-pw", true, [&](RemoteSettings& s) { s.encryption = encryption; });
  };
  EXPECT_EQ(RaisedCode([&] { client(false); }), KVDB_REMOTEENCRYPTREQ);
  EXPECT_TRUE(client(true)->LoggedIn());
  const auto log = LogTexts();
  EXPECT_NE(std::find(log.begin(), log.end(), "Connection rejected, encrypted connection required"), log.end());
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

TEST_F(ServerTest, PingsKeepAnIdleConnectionOpen) {
  ConfigSettings settings = server_->Configuration().GetSettings();
  // Set before the clients connect. One client pings each second and so stays under the 3 seconds
  // of silence; the other sends nothing after its login.
  settings.connection_timeout = 3;
  server_->Configuration().SetSettings(settings);
  TRemoteSession* silent = Client();
  TRemoteSession* pinging = Client("alice", "alice-pw", true, [](RemoteSettings& s) {
    s.ping = true;
    s.ping_interval_seconds = 1;
  });
  EXPECT_EQ(server_->GetConnectedSessionCount(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  // The silent one was closed at the connection time-out and is kept for a
  // reconnect; the pinging one is still connected.
  EXPECT_EQ(server_->GetConnectedSessionCount(), 1u);
  EXPECT_EQ(server_->GetSessionCount(), 2u);
  const auto log = LogTexts();
  // Without this check the pinging client could have been cut off and come back unnoticed. No line
  // about a reconnect means that its first connection is still the one in use.
  EXPECT_EQ(std::find(log.begin(), log.end(), "Re-connection accepted"), log.end());
  EXPECT_EQ(pinging->GetServerName(), "Test Server");
  EXPECT_EQ(silent->GetServerName(), "Test Server") << "the silent one reconnects";
}

// A peer that accepts and never answers.
class MuteServer {
 public:
  // The socket listens, but accept is not called. The system completes the handshake by itself, so
  // a client's connect succeeds and its request then waits unread. The queue of 4 has room for the
  // three connections of the test below. Port 0 lets the system choose, and getsockname reads the
  // choice back.
  MuteServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~MuteServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(RemoteClient, ReceiveTimeOutsAskTheHandler) {
  MuteServer mute;
  struct Case {
    const char* what;
    bool handler;
    int stays;
    uint16_t expected;  // 0: the silent abort
  };
  const Case cases[] = {
      {"no handler", false, 0, KVDB_REMOTECOMMLOST},
      {"a handler that gives up", true, 0, 0},
      {"a handler that waits once, then gives up", true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TDataSession session(GetEngine());
    RemoteSettings s;
    s.port = mute.port();
    s.timeout_seconds = 1;
    TRemoteSession* client = TRemoteSession::Attach(session, s);
    int asked = 0;
    if (c.handler)
      client->SetTimeoutHandler([&](bool& stay) {
        // With stays = 1, the first time-out finds asked at 0 and answers stay; the second finds
        // it at 1 and gives up. The handler is thus asked twice, which is stays + 1. Each time-out
        // lasts 1 second.
        stay = asked < c.stays;
        ++asked;
      });
    bool aborted = false;
    uint16_t code = 0;
    try {
      client->Connect();
    } catch (const EKVDBEngineError& e) {
      code = e.ErrorCode();
    } catch (const EAbort&) {
      aborted = true;
    }
    EXPECT_EQ(code, c.expected);
    // The two outcomes exclude each other: either an engine error with its code, or EAbort with
    // the code still at 0. Giving up through the handler is the user's choice, so it is not
    // reported as an engine error.
    EXPECT_EQ(aborted, c.expected == 0);
    EXPECT_EQ(asked, c.handler ? c.stays + 1 : 0);
    EXPECT_FALSE(client->IsConnected());
  }
}

TEST(RemoteClient, NoServerIsAConnectError) {
  RefusingPort gone;
  ASSERT_TRUE(gone.bound());
  TDataSession session(GetEngine());
  RemoteSettings s;
  s.port = gone.port();
  TRemoteSession* client = TRemoteSession::Attach(session, s);
  // The port is bound without listening, so the connect is refused at once and the test needs no
  // time-out. `gone` holds the port until the end of the test.
  EXPECT_EQ(RaisedCode([&] { client->Connect(); }), KVDB_REMOTECONNECT);
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

TEST_F(ServerTest, AReconnectGivesUpAfterItsAttempts) {
  TRemoteSession* client = Client("alice", "alice-pw", true, [](RemoteSettings& s) {
    s.reconnect_attempts = 3;
    s.reconnect_pause_ms = 100;
  });
  int asked = 0;
  client->SetReconnectHandler([&](bool& go_on, bool&) {
    ++asked;
    go_on = true;
  });
  // The port must be read before the stop, because StopServer destroys the server object.
  // RefusingPort then takes the same port, so each reconnect attempt is refused and cannot reach
  // some other server.
  const int port = server_->MainPort();
  StopServer();
  RefusingPort gone(port);
  ASSERT_TRUE(gone.bound());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RaisedCode([&] { client->GetServerName(); }), KVDB_REMOTECONNECT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The handler is asked once for the whole series of three attempts, not once per attempt. Its
  // go_on lets the attempts run, and when they are used up the request fails with the connect
  // error.
  EXPECT_EQ(asked, 1);
  // A handler that says stop, and asks to stop asking, ends the next one at once.
  client->SetReconnectHandler([&](bool& go_on, bool& stop_asking) {
    ++asked;
    go_on = false;
    stop_asking = true;
  });
  EXPECT_THROW(client->GetServerName(), EAbort);
  EXPECT_THROW(client->GetServerName(), EAbort);
  // The counter stood at 1. The first request asks once more and ends with EAbort; the second ends
  // the same way without a question, because stop_asking was set.
  EXPECT_EQ(asked, 2);
  StartServer();
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

TEST_F(ServerTest, ScheduledEventsRunThroughTheEngine) {
  std::mutex lock;
  std::vector<std::string> ran;
  GetEngine()->SetOnServerScheduledEvent([&](std::string_view name, bool& completed) {
    std::lock_guard<std::mutex> guard(lock);
    ran.emplace_back(name);
    completed = true;
  });
  const double now = GetLocalNow();
  ConfigEventInfo event;
  event.run_kind = uint8_t(EventRunKind::kOnce);
  // The dates reach one to either side of now and the times cover nearly the whole day, so the
  // event is due at whatever hour the test runs.
  event.start_date = now - 1;
  event.end_date = now + 1;
  event.start_time = 0;
  event.end_time = 0.99999;
  ASSERT_TRUE(server_->Configuration().AddEvent("tick", event));
  EXPECT_EQ(server_->ScheduledEvents().CheckScheduledEvents(), std::vector<std::string>{"tick"});
  // The check above returns the names of the events it started; their runs may still be going on.
  // After this wait, `ran` can be read without its lock.
  server_->ScheduledEvents().WaitForRuns();
  // TearDown does not clear this handler, and it refers to variables of this test, so it has to be
  // removed here.
  GetEngine()->SetOnServerScheduledEvent(nullptr);
  EXPECT_EQ(ran, std::vector<std::string>{"tick"});
  ConfigEventInfo after;
  ASSERT_TRUE(server_->Configuration().GetEvent("tick", after));
  EXPECT_NE(after.last_run, 0.0) << "a completed run is recorded";
  const auto log = LogTexts();
  EXPECT_NE(std::find(log.begin(), log.end(), "Scheduled event tick completed"), log.end());
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

TEST_F(ServerTest, ARequestFromACallbackHandlerIsServedAndNotCounted) {
  // While the server waits for the answer to a procedure's progress
  // question, the client's handler asks the server something; the server
  // answers it in between. The procedure's own reply is then lost and the
  // resend must still be recognised as the same request, even when the
  // client's reconnect closes the old connection before the procedure ends.
  std::atomic<int> runs{0};
  TRemoteSession* client = Client();
  GetEngine()->SetOnServerProcedure([&](ServerProcedureCall& call) {
    bool abort = false;
    call.session->DoProcedureProgress("asking", 10, abort);
    if (++runs == 1) {
      client->BreakConnection();
      // Keeps the first run going after the break, so the client can reconnect and send the
      // request again while the procedure is still busy. The resend must then get the outcome of
      // the running call; a second run would raise `runs` to 2.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  std::string asked;
  // Sends a request from inside the handler, while the client is still in the middle of
  // CallProcedure. If it were counted as the latest request, the resend of the procedure call
  // would no longer match what the server remembers.
  client->SetProcedureProgressHandler([&](std::string_view, int, bool&) { asked = client->GetServerName(); });
  client->CallProcedure("Double", ParamBlock());
  EXPECT_EQ(asked, "Test Server");
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(client->GetServerName(), "Test Server");
}

// The configured temporary folder gets the checks of the engine's private
// one: a link, another user's folder or one that others may write is passed
// over for the engine's private folder; one that others may only read is
// closed to them.
TEST_F(ServerTest, TheTemporaryFolderMustBeTheServersAlone) {
  const std::string own = dir_.File("own-temp");
  const std::string readable = dir_.File("readable-temp");
  const std::string open_to_all = dir_.File("open-temp");
  const std::string link = dir_.File("link-temp");
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(readable.c_str(), 0700), 0);
  // The mode is set with chmod and not through mkdir, since mkdir's mode is reduced by the
  // process's umask and the folder might come out stricter than the case needs.
  ASSERT_EQ(::chmod(readable.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(open_to_all.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_to_all.c_str(), 01777), 0);
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  struct Case {
    std::string folder;
    bool used;
  };
  // The link points to `own`, which is accepted under its own name, so it is refused for being a
  // link. With a slash at the end, the system follows the link and reports the folder behind it,
  // so that spelling needs a case of its own.
  const Case cases[] = {{own, true}, {readable, true}, {open_to_all, false}, {link, false}, {link + "/", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ConfigSettings settings = server_->Configuration().GetSettings();
    settings.temp_directory = c.folder;
    server_->Configuration().SetSettings(settings);
    const std::string used = server_->SessionTempDirectory();
    if (c.used) {
      EXPECT_EQ(used, c.folder);
    } else {
      EXPECT_NE(used, c.folder);
      EXPECT_EQ(used, TempDirectory()) << "the engine's private folder";
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(readable.c_str(), &st), 0);
  // The folder was created as 0755 and accepted, so its use must have taken the rights of the
  // group and of others away.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "closed to the others who could read it";
  EXPECT_TRUE(Client()->LoggedIn()) << "sessions start with the folder in use";
}

}  // namespace
}  // namespace kvdb

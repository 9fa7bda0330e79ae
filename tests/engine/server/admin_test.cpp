// The administration port with its real client, against the real server on
// 127.0.0.1: users, databases, procedures and their rights, events,
// settings, the log, the main listener and the main-port sessions; what an
// administrator grants is exactly what a main-port client then may do; the
// configuration survives a restart; the kvdb-admin program drives the same
// requests; and the server runs scheduled events by an injected clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/date_routines.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/os_services.h"
#include "engine/core/request_names.h"
#include "engine/server/admin_client.h"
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

// Login used by Admin() and by the program runs when a test passes no other password. It must
// match what the fixture's server holds for the user Admin, or these logins fail.
constexpr const char* kAdminPassword = "Quillop";

// Joins the administration client to what the base fixture gives: main-port clients from Client(),
// and server_ in this same process. A change made through one of these routes can so be checked
// through another, for instance set over the administration port and read from
// server_->Configuration().
class AdminTest : public ServerTest {
 protected:
  // The port is read from server_ at the call, so a client made before a restart of the server is
  // no use after it and a new one has to be made. Open() connects and logs in here, which means a
  // wrong user or password raises from this function. The caller owns the client, and its
  // connection goes with it.
  std::unique_ptr<TAdminClient> Admin(const std::string& user = "Admin", const std::string& password = kAdminPassword) {
    RemoteSettings s;
    s.port = server_->AdminPort();
    s.user = user;
    s.password = password;
    s.timeout_seconds = 20;
    auto client = std::make_unique<TAdminClient>(s);
    client->Open();
    return client;
  }

  // The server runs in this process and opens the same path, so the folder made here can be handed
  // directly to AddDatabase. Mode 0700 keeps it to the user running the tests.
  std::string MakeFolder(const std::string& name) {
    const std::string path = dir_.File(name);
    ::mkdir(path.c_str(), 0700);
    return path;
  }
};

// The raised engine error of `f`; code 0 when it raised none.
struct Raised {
  uint16_t code = 0;
  std::string text;
  std::string user;
  std::string database;
};
// RaisedCode gives only the number; this also keeps the text, user and database for tests that
// check what an error says. The values are copied because the exception ends with its handler.
// Only engine errors are caught: another exception passes through and fails the test.
Raised RaisedError(const std::function<void()>& f) {
  Raised r;
  try {
    f();
  } catch (const EKVDBEngineError& e) {
    r.code = e.ErrorCode();
    r.text = e.what();
    r.user = e.ErrorUserName();
    r.database = e.ErrorDatabaseName();
  }
  return r;
}

// A table in a database folder, written locally.
void WriteTable(const std::string& folder_path, const std::string& table) {
  // A local session goes around the server and its rights, so a table can be put in place before
  // the server knows the folder as a database.
  TDataSession local(GetEngine());
  TDataDirectory* folder = local.OpenDirectory("x", folder_path);
  // No rows are written: the tests only ask whether the table exists and whether it can be backed
  // up. CreateTable hands the table back open, hence the close that follows.
  TDataTable* t =
      folder->CreateTable(table, test::MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 20}}).ToDefinition());
  folder->CloseTable(t);
}

// ---------------------------------------------------------------------------

TEST_F(AdminTest, WhatTheAdministratorGrantsIsWhatMainPortClientsMayDo) {
  // The folder and its table come first, then the users, then the database, then the entries that
  // refer to it.
  const std::string stock = MakeFolder("stock");
  WriteTable(stock, "parts");
  auto admin = Admin();
  // The 5 is the maximum of connections. Carol logs in three times below, and clients made by
  // Client() may stay connected, so a limit under three could refuse a later step.
  admin->AddUser("carol", "carol-pw", "clerk", false, 5);
  admin->AddUser("dave", "dave-pw", "reader", false);
  admin->AddUser("eve", "eve-pw", "anyone", false);
  admin->AddDatabase("stock", "the stock", stock);
  admin->AddDatabaseUser("stock", "carol", kAllRights);
  admin->AddDatabaseUser("stock", "dave", kRightRead);
  // A pattern beside the named entries.
  admin->AddDatabaseUser("stock", "e*", kRightRead | kRightInsert);

  EXPECT_EQ(admin->GetDatabaseUserNames("stock"), (std::vector<std::string>{"carol", "dave", "e*"}));
  EXPECT_EQ(admin->GetDatabaseUser("stock", "dave"), AccessRightSet(kRightRead));

  // Carol and dave are decided by entries with their own names, eve only by the pattern "e*". Read
  // with insert does not include backup, so eve is refused just as dave is.
  struct Case {
    const char* user;
    const char* password;
    AccessRightSet rights;  // as opened
    bool may_back_up;
  };
  const Case cases[] = {
      {"carol", "carol-pw", kAllRights, true},
      {"dave", "dave-pw", kRightRead, false},
      {"eve", "eve-pw", kRightRead | kRightInsert, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    TRemoteSession* client = Client(c.user, c.password);
    const auto names = client->GetDatabaseNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "stock"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "main"), names.end()) << "no entry on main, no main";
    TDataDirectory* db = SessionOf(client)->OpenDirectory("stock", "");
    EXPECT_TRUE(db->TableExists("parts"));
    // One file per user, so a backup refused to dave or eve cannot be confused with the one carol
    // really wrote.
    const std::string backup = stock + "/" + c.user + ".kvb";
    if (c.may_back_up) {
      EXPECT_TRUE(db->Backup(backup, "", false, false, {"parts"}, 0));
    } else {
      // The refusal has to name the user and the database twice over: as fields of the error, for
      // programs, and inside the message text, for people.
      const Raised r = RaisedError([&] { db->Backup(backup, "", false, false, {"parts"}, 0); });
      EXPECT_EQ(r.code, KVDB_REMOTENOTAUTH);
      EXPECT_EQ(r.user, c.user);
      EXPECT_EQ(r.database, "stock");
      EXPECT_NE(r.text.find(c.user), std::string::npos) << r.text;
      EXPECT_NE(r.text.find("stock"), std::string::npos) << r.text;
    }
    SessionOf(client)->CloseDirectory(db);
  }
  // Own rights through the main port, for the named entries.
  EXPECT_EQ(Client("carol", "carol-pw")->GetDatabaseUserRights("stock", "carol"), uint32_t(kAllRights));
  EXPECT_EQ(Client("dave", "dave-pw")->GetDatabaseUserRights("stock", "dave"), uint32_t(kRightRead));

  // A change reaches the next open; a removed user takes its rights along.
  admin->ModifyDatabaseUser("stock", "dave", kRightRead | kRightBackup);
  {
    // Rights are settled when the database is opened, so the change is tested with a new login and
    // a new open.
    TRemoteSession* dave = Client("dave", "dave-pw");
    TDataDirectory* db = SessionOf(dave)->OpenDirectory("stock", "");
    EXPECT_TRUE(db->Backup(stock + "/dave2.kvb", "", false, false, {"parts"}, 0));
    SessionOf(dave)->CloseDirectory(db);
  }
  // Entries are kept in name order and the first that matches decides, so a
  // bare "*" comes before every named entry and speaks for everyone.
  admin->AddDatabaseUser("stock", "*", kRightRead);
  // The character "*" sorts before letters, so the list is now "*", "carol", "dave", "e*" although
  // "*" was added last.
  EXPECT_EQ(admin->GetDatabaseUserNames("stock").front(), "*");
  {
    TRemoteSession* carol = Client("carol", "carol-pw");
    TDataDirectory* db = SessionOf(carol)->OpenDirectory("stock", "");
    // Carol's own entry still holds all rights, but "*" is met first and grants only reading, so
    // her backup is refused.
    EXPECT_EQ(RaisedCode([&] { db->Backup(stock + "/carol2.kvb", "", false, false, {"parts"}, 0); }),
              KVDB_REMOTENOTAUTH);
    SessionOf(carol)->CloseDirectory(db);
  }
  // Both patterns have to go before eve is made again: either of them would match the new eve and
  // show her the database, and the checks below would fail.
  admin->DeleteDatabaseUser("stock", "*");
  admin->DeleteDatabaseUser("stock", "e*");
  admin->DeleteUser("eve");
  admin->AddUser("eve", "eve-pw2", "", false);
  TRemoteSession* eve = Client("eve", "eve-pw2");
  // With no matching entry the database is left out of her list, and opening it answers "no such
  // database" rather than "not authorized", so the reply does not tell her that it exists.
  EXPECT_TRUE(eve->GetDatabaseNames().empty());
  EXPECT_EQ(RaisedCode([&] { eve->OpenDirectory("stock", false); }), KVDB_REMOTENODB);
}

TEST_F(AdminTest, RefusedRequestsAnswerTheirErrorAndChangeNothing) {
  const std::string stock = MakeFolder("stock");
  auto admin = Admin();
  // From here to the event, one object of each kind is made so that the "exists" cases have
  // something to collide with. Carol's entry grants only reading, which the last comparison relies
  // on.
  admin->AddUser("carol", "carol-pw", "", false);
  admin->AddDatabase("stock", "", stock);
  admin->AddDatabaseUser("stock", "carol", kRightRead);
  admin->AddProcedure("Tally", "counts");
  admin->AddProcedureUser("Tally", "carol", kProcedureExecuteRight);
  ConfigEventInfo event;
  event.run_kind = 1;
  admin->AddEvent("Nightly", event);

  struct Case {
    const char* what;
    std::function<void()> request;
    uint16_t code;
  };
  TAdminClient& a = *admin;
  // Several duplicates differ from the stored name only in case ("CAROL", "Stock", "tally",
  // "nightly"), which holds the server to comparing names without regard to case. The lambdas
  // capture by reference, so `a`, `stock` and `event` must live until the loop has run.
  const std::vector<Case> cases = {
      {"empty user", [&] { a.AddUser("", "pw", "", false); }, KVDB_REMOTEINVUSER},
      {"user exists", [&] { a.AddUser("CAROL", "pw", "", false); }, KVDB_REMOTEDUPUSER},
      {"modify unknown user", [&] { a.ModifyUser("nobody", "pw", "", false); }, KVDB_REMOTENOUSER},
      {"delete unknown user", [&] { a.DeleteUser("nobody"); }, KVDB_REMOTENOUSER},
      {"get unknown user", [&] { a.GetUser("nobody"); }, KVDB_REMOTENOUSER},
      {"database Memory", [&] { a.AddDatabase("memory", "", stock); }, KVDB_REMOTEINVDB},
      {"database Remote_Query", [&] { a.AddDatabase("REMOTE_QUERY", "", stock); }, KVDB_REMOTEINVDB},
      {"empty database name", [&] { a.AddDatabase("", "", stock); }, KVDB_REMOTEINVDB},
      {"database exists", [&] { a.AddDatabase("Stock", "", stock); }, KVDB_REMOTEDUPDB},
      {"modify unknown database", [&] { a.ModifyDatabase("nowhere", "", stock); }, KVDB_REMOTENODB},
      {"delete unknown database", [&] { a.DeleteDatabase("nowhere"); }, KVDB_REMOTENODB},
      {"users of unknown database", [&] { a.GetDatabaseUserNames("nowhere"); }, KVDB_REMOTENODB},
      {"empty database user", [&] { a.AddDatabaseUser("stock", "", kRightRead); }, KVDB_REMOTEINVDBUSER},
      {"entry on unknown database", [&] { a.AddDatabaseUser("nowhere", "carol", kRightRead); }, KVDB_REMOTENODB},
      {"entry exists", [&] { a.AddDatabaseUser("stock", "carol", kAllRights); }, KVDB_REMOTEDUPDBUSER},
      {"modify unknown entry", [&] { a.ModifyDatabaseUser("stock", "nobody", kAllRights); }, KVDB_REMOTENODBUSER},
      {"delete unknown entry", [&] { a.DeleteDatabaseUser("stock", "nobody"); }, KVDB_REMOTENODBUSER},
      {"get unknown entry", [&] { a.GetDatabaseUser("stock", "nobody"); }, KVDB_REMOTENODBUSER},
      {"empty procedure", [&] { a.AddProcedure("", ""); }, 11299},
      {"unknown procedure", [&] { a.ModifyProcedure("Nothing", ""); }, 11300},
      {"procedure exists", [&] { a.AddProcedure("tally", ""); }, 11301},
      {"empty procedure user", [&] { a.AddProcedureUser("Tally", "", 1); }, 11302},
      {"unknown procedure user", [&] { a.GetProcedureUser("Tally", "nobody"); }, 11303},
      {"procedure user exists", [&] { a.AddProcedureUser("Tally", "carol", 1); }, 11304},
      {"empty event", [&] { a.AddEvent("", event); }, 11305},
      {"modify event without name", [&] { a.ModifyEvent("", event); }, 11306},
      {"delete unknown event", [&] { a.DeleteEvent("Never"); }, 11306},
      {"event exists", [&] { a.AddEvent("nightly", event); }, 11307},
  };
  // The name lists are taken after the setup and before the refused requests; comparing them
  // afterwards catches a request that answers an error but has already stored something.
  const auto users = a.GetUserNames();
  const auto databases = a.GetDatabaseNames();
  const auto entries = a.GetDatabaseUserNames("stock");
  const auto procedures = a.GetProcedureNames();
  const auto events = a.GetEventNames();
  // One refused request must not spoil the next: all cases go over the same administration
  // connection.
  for (const Case& c : cases) EXPECT_EQ(RaisedCode(c.request), c.code) << c.what;
  EXPECT_EQ(a.GetUserNames(), users);
  EXPECT_EQ(a.GetDatabaseNames(), databases);
  EXPECT_EQ(a.GetDatabaseUserNames("stock"), entries);
  EXPECT_EQ(a.GetProcedureNames(), procedures);
  EXPECT_EQ(a.GetEventNames(), events);
  // The "entry exists" case asked for all rights on this entry. The name lists could not show it
  // if those had been stored, so the rights are read as well.
  EXPECT_EQ(a.GetDatabaseUser("stock", "carol"), AccessRightSet(kRightRead));

  // The messages name what they are about.
  const Raised event_error = RaisedError([&] { a.DeleteEvent("Never"); });
  EXPECT_NE(event_error.text.find("Never"), std::string::npos) << event_error.text;
  // An entry belongs to a user and a database, so its message has to name both.
  const Raised entry_error = RaisedError([&] { a.AddDatabaseUser("stock", "carol", 1); });
  EXPECT_NE(entry_error.text.find("carol"), std::string::npos) << entry_error.text;
  EXPECT_NE(entry_error.text.find("stock"), std::string::npos) << entry_error.text;
}

TEST_F(AdminTest, EachPortRefusesTheOthersRequests) {
  // An administration request on the main port.
  TRemoteSession* alice = Client();
  // These are complete items of an add-user request, in order: name, password, description,
  // administrator flag, maximum of connections. Being well formed, they can only be refused
  // because of the port. Had they been taken, mallory would be an administrator.
  ItemWriter add;
  add.Text("mallory");
  add.Text("pw");
  add.Text("");
  add.U8(1);
  add.U16(100);
  EXPECT_EQ(RaisedCode([&] { alice->Request(REQUEST_ADDUSER, add); }), KVDB_REMOTEINVREQUEST);
  EXPECT_EQ(RaisedCode([&] { alice->Request(REQUEST_GETUSERNAMES, ItemWriter()); }), KVDB_REMOTEINVREQUEST);
  EXPECT_EQ(RaisedCode([&] { alice->Request(REQUEST_STOPSERVER, ItemWriter()); }), KVDB_REMOTEINVREQUEST);
  ConfigUserInfo info;
  // The configuration is asked directly, so the check does not depend on a reply from the port
  // under test.
  EXPECT_FALSE(server_->Configuration().GetUser("mallory", info));
  // The refused stop request must not have had its effect either.
  EXPECT_FALSE(server_->Stopped());

  // Main-port requests, and the ones this port does not serve, on the
  // administration port.
  auto admin = Admin();
  // The same items go with each code in the loop, since the refusal expected there depends on the
  // code alone.
  ItemWriter open;
  open.Text("main");
  open.U8(0);
  for (uint16_t code : {REQUEST_OPENDATADIR, REQUEST_GETMAINTHREADCACHESIZE, REQUEST_GETADMINTHREADCACHESIZE,
                        REQUEST_PROCEDURE, uint16_t(9999)})
    EXPECT_EQ(RaisedCode([&] { admin->Connection().Request(code, open); }), KVDB_REMOTEINVREQUEST) << code;
  // Session settings are answered, not read.
  EXPECT_EQ(RaisedCode([&] { admin->Connection().Request(REQUEST_SESSIONPARAMS, ItemWriter()); }), 0);

  // Before login nothing but connect, reconnect and login.
  RawConnection raw(server_->AdminPort());
  // No login is sent on this raw connection. The server is expected to answer with an error, not
  // just to drop the line; the assert is there because without a request sent there is no reply to
  // read.
  ASSERT_TRUE(raw.SendRequest(REQUEST_GETUSERNAMES, ItemWriter()));
  EXPECT_EQ(ReplyCode(raw), KVDB_REMOTEINVREQUEST);
}

TEST_F(AdminTest, SettingsEventsProceduresServerAndListener) {
  auto admin = Admin();
  // SetSettings sends the whole set, so the test starts from the stored one and changes fields in
  // it; those it leaves alone keep their values.
  ConfigSettings s = admin->GetSettings();
  s.connection_timeout = 10;  // below the least, stored as 60
  s.max_connections = 40;
  s.reaper_interval = 0;
  s.allow_list = {"127.0.0.*", "10.*"};
  s.block_list = {"10.0.0.66"};
  s.temp_directory = "";
  admin->SetSettings(s);
  // Read back from the server because it may adjust what it is given: the timeout sent as 10
  // returns as 60, while the reaper interval of 0 is kept as 0.
  const ConfigSettings back = admin->GetSettings();
  EXPECT_EQ(back.connection_timeout, 60);
  EXPECT_EQ(back.max_connections, 40);
  EXPECT_EQ(back.reaper_interval, 0);
  EXPECT_EQ(back.allow_list, s.allow_list);
  EXPECT_EQ(back.block_list, s.block_list);

  // The fields are given differing values so that two of them swapped on the way would show. Times
  // are fractions of a day: 0.25 is 06:00 and 0.5 is 12:00. There are seven day flags and twelve
  // month flags.
  ConfigEventInfo e;
  e.description = "month end";
  e.run_kind = 4;
  e.start_date = 45000;
  e.end_date = 46000;
  e.start_time = 0.25;
  e.end_time = 0.5;
  e.interval = 3;
  e.day_flags = {0, 1, 0, 1, 0, 0, 0};
  e.day_of_month = 36;
  e.weekday = 6;
  e.month_flags = {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};
  admin->AddEvent("Close", e);
  // Added as "Close" and asked for as "close": event names are found without regard to case.
  const ConfigEventInfo got = admin->GetEvent("close");
  EXPECT_EQ(got.description, e.description);
  EXPECT_EQ(got.run_kind, e.run_kind);
  EXPECT_EQ(got.start_date, e.start_date);
  EXPECT_EQ(got.end_time, e.end_time);
  EXPECT_EQ(got.interval, e.interval);
  EXPECT_EQ(got.day_flags, e.day_flags);
  EXPECT_EQ(got.day_of_month, e.day_of_month);
  EXPECT_EQ(got.weekday, e.weekday);
  EXPECT_EQ(got.month_flags, e.month_flags);
  // A new event has never run, and 0 says so.
  EXPECT_EQ(got.last_run, 0);
  e.interval = 9;
  // The whole event is sent again, not only the changed interval.
  admin->ModifyEvent("Close", e);
  EXPECT_EQ(admin->GetEvent("Close").interval, 9);
  admin->DeleteEvent("Close");
  EXPECT_TRUE(admin->GetEventNames().empty());

  admin->AddProcedure("Tally", "counts");
  admin->ModifyProcedure("Tally", "counts again");
  EXPECT_EQ(admin->GetProcedure("tally"), "counts again");
  admin->AddProcedureUser("Tally", "bob", kProcedureExecuteRight);
  EXPECT_EQ(admin->GetProcedureUserNames("Tally"), std::vector<std::string>{"bob"});
  EXPECT_EQ(Client("bob", "bob-pw")->GetProcedureNames(), std::vector<std::string>{"Tally"});
  // Rights of 0 do not remove the entry: it can still be read and answers 0, where a missing entry
  // would raise an error. Without the execute right the procedure disappears from bob's list on
  // the main port.
  admin->ModifyProcedureUser("Tally", "bob", 0);
  EXPECT_EQ(admin->GetProcedureUser("Tally", "bob"), 0u);
  EXPECT_TRUE(Client("bob", "bob-pw")->GetProcedureNames().empty());
  admin->DeleteProcedureUser("Tally", "bob");
  admin->DeleteProcedure("Tally");

  // The user's password is never handed out; a password change works.
  admin->SetUserPassword("bob", "bob-new");
  EXPECT_EQ(admin->GetUser("bob").password, "");
  EXPECT_EQ(admin->GetUser("bob").description, "reads main");
  // Client() logs in, so the old password raises here.
  EXPECT_EQ(RaisedCode([&] { Client("bob", "bob-pw"); }), KVDB_REMOTEINVLOGIN);
  EXPECT_TRUE(Client("bob", "bob-new")->LoggedIn());

  EXPECT_EQ(admin->GetServerName(), "Test Server");
  EXPECT_EQ(admin->GetServerDescription(), "A server of the tests");
  EXPECT_EQ(admin->GetMainPort(), server_->MainPort());
  EXPECT_EQ(admin->GetAdminPort(), server_->AdminPort());
  EXPECT_EQ(admin->GetMainAddress(), "127.0.0.1");
  // Date values count in days, so 1.0 / 24 / 60 is one minute. That leaves room for the time the
  // request takes.
  EXPECT_NEAR(admin->GetServerUTCDateTime(), GetUTCNow(), 1.0 / 24 / 60);
  EXPECT_NEAR(admin->GetServerDateTime(), GetLocalNow(), 1.0 / 24 / 60);

  // The application's log, through its handlers.
  GetEngine()->SetOnServerLogCount([](int32_t& count) { count = 7; });
  GetEngine()->SetOnServerLogRecord([](int32_t number, TLogRecordBytes& record) {
    LogLine l;
    l.text = "line " + std::to_string(number);
    record = EncodeLogRecord(l, "");
  });
  EXPECT_EQ(admin->GetLogCount(), 7);
  EXPECT_EQ(DecodeLogRecord(admin->GetLogRecord(3)).text, "line 3");
  GetEngine()->SetOnServerLogCount(nullptr);
  GetEngine()->SetOnServerLogRecord(nullptr);
  // With no handler set the count is 0 rather than an error.
  EXPECT_EQ(admin->GetLogCount(), 0);

  // Stopping the main listener leaves this port running.
  EXPECT_GE(admin->GetUptime(), 0);
  // Kept in a variable because the port number is needed after the listener has stopped.
  const int main_port = server_->MainPort();
  // This request stops the main listener only, unlike the fixture's StopServer(). The same
  // administration client goes on asking below, and an uptime of -1 is how it learns that the
  // listener is down.
  admin->StopServer();
  EXPECT_EQ(admin->GetUptime(), -1);
  EXPECT_EQ(admin->GetConnectedSessionCount(), 0);
  {
    // Binding succeeds only if the listener has released the port. Holding it also keeps another
    // process from taking it and answering the connection attempt. The block ends before
    // StartServer, so the test is not holding the port when the listener starts again.
    RefusingPort gone(main_port);
    ASSERT_TRUE(gone.bound()) << "the stopped listener let its port go";
    EXPECT_FALSE(RawConnection(main_port).connected());
  }
  admin->StartServer();
  EXPECT_GE(admin->GetUptime(), 0);
  EXPECT_TRUE(Client("alice", "alice-pw")->LoggedIn());
}

TEST_F(AdminTest, DisconnectAndRemoveGiveTheUsersConnectionBack) {
  // One connection at most: a connection that is not given back locks the
  // user out.
  server_->Configuration().AddUser("frank", "frank-pw", 1, false, "");
  auto admin = Admin();
  auto frank = [&] { return Client("frank", "frank-pw"); };
  // Finds a session of frank by state: a connected one has a client address, a disconnected one
  // has an empty address. It returns 0 when there is none, so callers check for that before they
  // use the handle.
  auto session_of_frank = [&](bool connected) {
    for (const auto& s : admin->GetSessions())
      if (s.user_name == "frank" && (s.client_address.empty() != connected)) return s.handle;
    return 0u;
  };

  TRemoteSession* first = frank();
  // The first client still holds the single connection, so the second login is refused.
  EXPECT_EQ(RaisedCode(frank), KVDB_REMOTEMAXCONNECT);
  const uint32_t h1 = session_of_frank(true);
  ASSERT_NE(h1, 0u);
  EXPECT_TRUE(admin->DisconnectSession(h1));
  // The server ends the connection in its own time, so the state is polled. Finding the same
  // handle without an address shows that the session was kept and not replaced.
  ASSERT_TRUE(WaitFor([&] { return session_of_frank(false) == h1; }));
  EXPECT_EQ(server_->Configuration().GetUserConnectionCount("frank"), 0);

  // The disconnected session is kept; a new login is let in.
  TRemoteSession* second = frank();
  EXPECT_TRUE(second->LoggedIn());
  const uint32_t h2 = session_of_frank(true);
  ASSERT_NE(h2, 0u);
  // One is kept without a connection, the other is connected. The administrator's own session is
  // not counted.
  EXPECT_EQ(admin->GetSessionCount(), 2 + 0) << "the two sessions of frank";

  // Removing the kept one ends it; the first client cannot resume it.
  EXPECT_TRUE(admin->RemoveSession(h1));
  // Removing a session that has no connection takes effect at once, so nothing is waited for here.
  // The connected one removed next has to be polled.
  EXPECT_EQ(admin->GetSessionCount(), 1);
  (void)first;

  // Removing a connected one ends it and gives its connection back.
  EXPECT_TRUE(admin->RemoveSession(h2));
  ASSERT_TRUE(WaitFor([&] { return admin->GetSessionCount() == 0; }));
  // The session can leave the list before its connection is counted back, so the count is waited
  // for separately.
  EXPECT_TRUE(WaitFor([&] { return server_->Configuration().GetUserConnectionCount("frank") == 0; }));
  EXPECT_TRUE(frank()->LoggedIn());

  // Handles that name no main-port session.
  EXPECT_FALSE(admin->DisconnectSession(h2));
  EXPECT_FALSE(admin->RemoveSession(12345));
  EXPECT_FALSE(admin->RemoveSession(admin->Connection().SessionId())) << "administration sessions cannot be named";
}

TEST_F(AdminTest, AUserDeletedAndCreatedAgainKeepsItsConnectionLimit) {
  // Deleting a user ends its sessions; the connection of one that ends after
  // the new user of that name was made gives back its own connection, not
  // the new user's.
  auto admin = Admin();
  // With a limit of one, a count that is wrong by a single connection changes whether the next
  // login is let in.
  admin->AddUser("gus", "gus-pw", "", false, 1);
  TRemoteSession* old = Client("gus", "gus-pw");
  // Taken before the delete, so the wait below can look for exactly one session fewer.
  const uint32_t sessions = server_->GetSessionCount();
  // Delete and add follow each other without a wait, so the old session may still be ending when
  // the new gus exists.
  admin->DeleteUser("gus");
  admin->AddUser("gus", "gus-pw2", "", false, 1);
  EXPECT_TRUE(WaitFor([&] { return server_->GetSessionCount() == sessions - 1; })) << "the old session ended";
  // If the old connection were counted back against the new user, the count would fall below 0 and
  // the limit would let in one login too many.
  EXPECT_EQ(server_->Configuration().GetUserConnectionCount("gus"), 0) << "a new user starts with none";
  // Any engine error will do here, since the old client may meet the ended session in more than
  // one way.
  EXPECT_NE(RaisedCode([&] { old->GetServerName(); }), 0) << "the deleted user's session is gone";
  TRemoteSession* renewed = Client("gus", "gus-pw2");
  EXPECT_EQ(server_->Configuration().GetUserConnectionCount("gus"), 1);
  // With one connection counted and a limit of one, a second login must fail. A count lowered by
  // the old session would have let it in.
  EXPECT_EQ(RaisedCode([&] { Client("gus", "gus-pw2"); }), KVDB_REMOTEMAXCONNECT) << "the limit of one still holds";
  renewed->Logout();
  // Logout returns to the client before the server need have counted the connection back, hence
  // the wait.
  EXPECT_TRUE(WaitFor([&] { return server_->Configuration().GetUserConnectionCount("gus") == 0; }));
  EXPECT_TRUE(Client("gus", "gus-pw2")->LoggedIn());
}

TEST_F(AdminTest, TheConfigurationIsSavedAndReadBackAfterARestart) {
  const std::string stock = MakeFolder("stock");
  // What can be read through the administration port, taken once before and once after the
  // restart. Passwords cannot be compared this way because GetUser returns them empty; the logins
  // after the restart test them.
  struct Snapshot {
    std::vector<std::string> users, databases, entries, procedures, events;
    std::vector<std::string> user_lines;
    AccessRightSet carol = 0;
    ConfigDatabaseInfo db;
    ConfigSettings settings;
    ConfigEventInfo event;
  };
  // Reads through the client alone, so both snapshots take the same route. The database stock,
  // carol's entry on it and the event Weekly must exist, or these reads raise.
  auto take = [](TAdminClient& a) {
    Snapshot s;
    s.users = a.GetUserNames();
    for (const auto& u : s.users) {
      const ConfigUserInfo i = a.GetUser(u);
      // Each user becomes one line so that whole lists can be compared: carol gives
      // "carol|clerk|0|3".
      s.user_lines.push_back(u + "|" + i.description + "|" + std::to_string(i.administrator) + "|" +
                             std::to_string(i.max_connections));
    }
    s.databases = a.GetDatabaseNames();
    s.entries = a.GetDatabaseUserNames("stock");
    s.carol = a.GetDatabaseUser("stock", "carol");
    s.db = a.GetDatabase("stock");
    s.procedures = a.GetProcedureNames();
    s.events = a.GetEventNames();
    s.settings = a.GetSettings();
    s.event = a.GetEvent("Weekly");
    return s;
  };
  Snapshot before;
  {
    // The client lives in this block so that it is closed before the server stops.
    auto admin = Admin();
    admin->AddUser("carol", "carol-pw", "clerk", false, 3);
    // This second administrator is the one who logs in after the restart.
    admin->AddUser("root", "root-pw", "second administrator", true, 2);
    admin->AddDatabase("stock", "the stock", stock);
    admin->AddDatabaseUser("stock", "carol", kRightRead | kRightUpdate);
    admin->AddProcedure("Tally", "counts");
    ConfigEventInfo e;
    e.run_kind = 3;
    e.interval = 1;
    e.day_flags = {0, 1, 0, 1, 0, 0, 0};
    admin->AddEvent("Weekly", e);
    ConfigSettings s = admin->GetSettings();
    s.max_connections = 77;
    s.block_list = {"192.168.*"};
    admin->SetSettings(s);
    before = take(*admin);
  }
  // The fixture stops and starts the whole server here, so what the new one knows it must have
  // read from what the old one saved.
  StopServer();
  StartServer();
  // Logging in as root shows by itself that a user added at run time came back with its password
  // and its administrator flag. The new port is picked up too.
  auto admin = Admin("root", "root-pw");
  const Snapshot after = take(*admin);
  EXPECT_EQ(after.users, before.users);
  EXPECT_EQ(after.user_lines, before.user_lines);
  EXPECT_EQ(after.databases, before.databases);
  EXPECT_EQ(after.entries, before.entries);
  EXPECT_EQ(after.carol, before.carol);
  EXPECT_EQ(after.db.directory, before.db.directory);
  EXPECT_EQ(after.db.description, before.db.description);
  EXPECT_EQ(after.procedures, before.procedures);
  EXPECT_EQ(after.events, before.events);
  // Compared with the number itself: two equal snapshots would also result if the setting had
  // never been stored.
  EXPECT_EQ(after.settings.max_connections, 77);
  EXPECT_EQ(after.settings.block_list, before.settings.block_list);
  EXPECT_EQ(after.event.day_flags, before.event.day_flags);
  EXPECT_EQ(after.event.run_kind, 3);
  EXPECT_TRUE(Client("carol", "carol-pw")->LoggedIn());
}

TEST_F(AdminTest, MalformedItemsAreRefusedAndChangeNothing) {
  auto admin = Admin();
  // The typed methods of the client build complete items, so broken ones have to be sent through
  // the connection beneath them.
  TRemoteSession& raw = admin->Connection();
  const ConfigSettings settings = admin->GetSettings();

  // Builds the items of an event with flag lists of a chosen length. Lengths of 7 and 12 are
  // right; everything else stays well formed, so a refusal can only come from the lengths.
  auto event_items = [](size_t day_flags, size_t month_flags) {
    ItemWriter w;
    w.Text("Odd");
    w.Text("");
    w.U8(1);
    // The two dates and the two times, all 0.
    for (int i = 0; i < 4; ++i) w.F64(0);
    w.U16(0);
    std::vector<uint8_t> days(day_flags, 1), months(month_flags, 1);
    w.Bytes(days.data(), days.size());
    w.U8(1);
    w.U8(1);
    w.Bytes(months.data(), months.size());
    return w;
  };
  // The settings end after two items. A server that stored each item as it read it would already
  // have changed something when it met the end, which the comparison of settings below is there to
  // notice.
  ItemWriter short_config;
  short_config.U8(1);
  short_config.U16(3);
  // A name and nothing after it; no user of that name may be left behind.
  ItemWriter short_user;
  short_user.Text("half");
  struct Case {
    const char* what;
    uint16_t code;
    ItemWriter items;
  };
  const std::vector<Case> cases = {
      {"day flags of 6 bytes", REQUEST_ADDEVENT, event_items(6, 12)},
      {"month flags of 13 bytes", REQUEST_ADDEVENT, event_items(7, 13)},
      {"settings cut short", REQUEST_MODIFYCONFIG, short_config},
      {"user cut short", REQUEST_ADDUSER, short_user},
  };
  // Which error is raised does not matter here, only that one is.
  for (const Case& c : cases) EXPECT_NE(RaisedCode([&] { raw.Request(c.code, c.items); }), 0) << c.what;
  EXPECT_TRUE(admin->GetEventNames().empty());
  EXPECT_EQ(admin->GetSettings().max_connections, settings.max_connections);
  EXPECT_EQ(admin->GetSettings().logins_disabled, settings.logins_disabled);
  const auto users = admin->GetUserNames();
  EXPECT_EQ(std::find(users.begin(), users.end(), "half"), users.end());
  // The connection goes on serving.
  EXPECT_NO_THROW(raw.Request(REQUEST_ADDEVENT, event_items(7, 12)));
  EXPECT_EQ(admin->GetEventNames(), std::vector<std::string>{"Odd"});

  // A text longer than its field is cut to 255 characters.
  const std::string long_name(300, 'n');
  EXPECT_NO_THROW(admin->AddUser(long_name, "pw", "", false));
  ConfigUserInfo info;
  EXPECT_TRUE(server_->Configuration().GetUser(long_name.substr(0, 255), info));
}

TEST_F(AdminTest, AnOlderClientSendsAndReadsNoMaximumConnections) {
  auto admin = Admin();
  // A maximum of 7 is stored so that there is a value the old client must not be sent.
  admin->AddUser("newer", "pw", "", false, 7);
  // A client before 4.09 sends no maximum: the user gets 100; and it reads
  // none back. Its connect reply carries no build number either.
  RemoteSettings old;
  old.port = server_->AdminPort();
  old.user = "Admin";
  old.password = kAdminPassword;
  // The version given at connect is what makes the server use the older items for this session.
  old.client_version = 40800;
  TAdminClient old_client(old);
  EXPECT_NO_THROW(old_client.Open());
  // Four items, ending with the administrator flag. From a current client a user cut short is
  // refused; here the missing maximum is expected and becomes 100.
  ItemWriter w;
  w.Text("oldtimer");
  w.Text("pw");
  w.Text("from an old client");
  w.U8(0);
  EXPECT_NO_THROW(old_client.Connection().Request(REQUEST_ADDUSER, w));
  // Asked through the current client, because the old one is not told the maximum.
  EXPECT_EQ(admin->GetUser("oldtimer").max_connections, 100);
  ItemWriter get;
  get.Text("newer");
  std::vector<uint8_t> reply = old_client.Connection().Request(REQUEST_GETUSER, get);
  // The reply is read by hand: two texts and one byte. For a current client the maximum would
  // follow, so being at the end here proves it was left out.
  ItemReader in(reply);
  (void)in.Text();
  (void)in.Text();
  (void)in.U8();
  EXPECT_TRUE(in.AtEnd()) << "no maximum for an old client";
}

// ---------------------------------------------------------------------------
// The kvdb-admin program

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with the administrator's password in its environment and
// `input` as its standard input.
ProgramResult RunAdminProgram(const std::vector<std::string>& args, const std::string& password,
                              const std::string& folder, const std::string& input = {}, int timeout_ms = 60000) {
  // The program's path comes first, as argv[0]. The pointers below point into these strings, so
  // the vector must not change once argv has been filled.
  std::vector<std::string> owned = {KVDB_ADMIN_PROGRAM};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  // Output goes to files, not pipes: a pipe could fill up and block the program while this process
  // waits for it to end. The file names are the same for each run, so two runs in one folder must
  // not overlap.
  const std::string out_file = folder + "/admin.out";
  const std::string err_file = folder + "/admin.err";
  // O_CLOEXEC closes the original descriptors when the program starts; the copies that dup2 makes
  // as 1 and 2 do not carry the flag and stay open.
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Built before the fork so that the child has no string to build. putenv keeps the pointer
  // instead of copying, and the string stays valid in the child until the program starts.
  const std::string env_password = "KVDB_ADMIN_PASSWORD=" + password;
  const std::string in_file = folder + "/admin.in";
  // Written even when there is no input: the program then reads an empty file and meets its end at
  // once, rather than waiting on the terminal of the test run.
  test::WriteFile(in_file, input);
  ProgramResult r;
  // The child sets up its descriptors and environment and becomes the program. If execv fails it
  // leaves with 127 through _exit, which skips the exit handlers and buffers copied from the test
  // process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    const int in = ::open(in_file.c_str(), O_RDONLY);
    ::dup2(in, 0);
    ::putenv(const_cast<char*>(env_password.c_str()));
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  // The files are read only after the program has ended, when its output is complete.
  r.status = test::WaitChild(pid, timeout_ms);
  r.out = test::ReadFile(out_file);
  r.err = test::ReadFile(err_file);
  return r;
}

TEST_F(AdminTest, TheAdminProgramRunsTheServer) {
  const std::string stock = MakeFolder("stock");
  const std::string port = std::to_string(server_->AdminPort());
  // Puts the port in front of each command, so the steps list only the command itself. The
  // password travels in the environment.
  auto run = [&](std::vector<std::string> args, const std::string& password = kAdminPassword,
                 const std::string& input = {}) {
    args.insert(args.begin(), {"--port", port});
    return RunAdminProgram(args, password, dir_.path(), input);
  };
  // New passwords come from standard input or a file, never from the
  // command line, where every local user's process list shows them.
  const std::string password_file = dir_.File("gina.pw");
  // The line ends with a newline, yet gina later logs in without one: the program must cut it off.
  test::WriteFile(password_file, "gina-new\n");
  // The expected texts are searched for, not compared whole. An empty one is found in any output
  // and so checks nothing.
  struct Step {
    std::vector<std::string> args;
    int status;
    const char* in_out;  // expected in standard output ("" for none)
    const char* in_err;  // expected in standard error
    std::string input = {};
  };
  // The steps share one server and depend on their order. The second "add-user gina" needs the
  // first, and the second grant replaces the first, so the rights end as read,insert without
  // backup. Status 0 is success, 1 a request that failed at the server, and 2 a command line the
  // program did not accept.
  const std::vector<Step> steps = {
      {{"add-user", "gina", "--max", "4", "--description", "warehouse"}, 0, "", "", "gina-pw\n"},
      {{"add-user", "gina"}, 1, "", "already exists", "other\n"},
      {{"add-user", "hugo", "hugo-pw"}, 2, "", "not taken on the command line", "hugo-pw\n"},
      {{"add-user", "hugo"}, 2, "", "no new password", ""},
      {{"set-password", "gina", "seen-by-all"}, 2, "", "not taken on the command line"},
      {{"users"}, 0, "gina\tuser\t4\twarehouse", ""},
      {{"add-database", "stock", stock, "the stock"}, 0, "", ""},
      {{"databases"}, 0, "stock\t", ""},
      {{"grant", "stock", "gina", "read,backup"}, 0, "", ""},
      {{"grant", "stock", "gina", "read,insert"}, 0, "", ""},
      {{"grant", "stock", "gina", "fly"}, 2, "", "unknown rights"},
      {{"rights", "stock"}, 0, "gina\tread,insert", ""},
      {{"set-password", "gina", "--password-file", password_file}, 0, "", ""},
      {{"frobnicate"}, 2, "", "unknown command"},
      {{"disconnect", "12345"}, 1, "", "no session 12345"},
  };
  for (const Step& s : steps) {
    const ProgramResult r = run(s.args, kAdminPassword, s.input);
    // A label for failures, made of the command and its first argument.
    const std::string line = s.args[0] + (s.args.size() > 1 ? " " + s.args[1] : "");
    EXPECT_EQ(r.status, s.status) << line << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(s.in_out), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.err.find(s.in_err), std::string::npos) << line << "\n" << r.err;
  }
  // A refused login counts as a failed request, so the status is 1 and not 2.
  EXPECT_EQ(run({"users"}, "wrong").status, 1);
  EXPECT_EQ(run({"users"}).out.find("hugo"), std::string::npos) << "no user made from a refused command line";

  // What the program set up is what the main port sees.
  TRemoteSession* gina = Client("gina", "gina-new");
  EXPECT_EQ(gina->GetDatabaseNames(), std::vector<std::string>{"stock"});
  EXPECT_EQ(gina->GetDatabaseUserRights("stock", "gina"), uint32_t(kRightRead | kRightInsert));

  // Sessions: listed, then disconnected by handle.
  const ProgramResult list = run({"sessions"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The user name with a tab before it and the address after it picks gina's connected session and
  // passes over other lines.
  const size_t at = list.out.find("\tgina\t127.0.0.1");
  ASSERT_NE(at, std::string::npos) << list.out;
  // Steps back to the start of the line; without an earlier newline it is the first line and
  // starts at 0. The text from there to the tab is the handle.
  const size_t line_start = list.out.rfind('\n', at) == std::string::npos ? 0 : list.out.rfind('\n', at) + 1;
  const std::string handle = list.out.substr(line_start, at - line_start);
  EXPECT_EQ(handle, std::to_string(gina->SessionId()));
  EXPECT_EQ(run({"disconnect", handle}).status, 0);
  // Each round of the wait runs the program again, until the address in gina's line has given way
  // to "disconnected".
  EXPECT_TRUE(WaitFor([&] { return run({"sessions"}).out.find("\tgina\tdisconnected") != std::string::npos; }));
  EXPECT_EQ(run({"remove", handle}).status, 0);
  EXPECT_EQ(run({"sessions"}).out.find("gina"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Scheduled events run by the server

class FixedClock : public ScheduledEventClock {
 public:
  // The value is atomic because the test sets it while threads of the server may be reading it.
  double Now() override { return now.load(); }
  std::atomic<double> now{0};
};

// Runs the administration tests' server with a clock the test sets by hand, so whether an event is
// due does not depend on the time of day.
class ScheduledEventServerTest : public AdminTest {
 protected:
  void SetUp() override {
    // The limits are read when the server starts, so they have to be filled in before the base
    // class's SetUp starts it.
    limits_.event_clock = &clock_;
    // An interval of 0 turns the server's own timer off, so no check can come between two steps of
    // a test.
    limits_.event_check_interval_ms = 0;  // the test checks by hand
    AdminTest::SetUp();
  }
  // The server holds a pointer to this clock, so it must outlive the running server.
  FixedClock clock_;
};

TEST_F(ScheduledEventServerTest, DueEventsRunOnTheirOwnThreadsThroughTheEngine) {
  // The handler runs on the event threads, possibly two at once, so both lists are guarded.
  std::mutex lock;
  std::vector<std::string> ran;
  std::vector<std::thread::id> threads;
  // The handler captures locals of this test by reference and has to be taken off the engine
  // before they go, as the last line does.
  GetEngine()->SetOnServerScheduledEvent([&](std::string_view name, bool& completed) {
    std::lock_guard<std::mutex> g(lock);
    ran.emplace_back(name);
    threads.push_back(std::this_thread::get_id());
    // Flaky runs but reports that it did not complete, which separates having been started from
    // having been done.
    completed = name != "Flaky";
  });
  auto admin = Admin();
  // 15 March 2024, a Friday, 10:00.
  const double day = EncodeDate(2024, 3, 15);
  clock_.now = day + 10.0 / 24;
  ConfigEventInfo daily;
  // With an interval of 1 this kind falls due each day. The date range spans ten days to either
  // side and the window is 09:00 to 11:00, so at 10:00 the event is due.
  daily.run_kind = 2;
  daily.interval = 1;
  daily.start_date = day - 10;
  daily.end_date = day + 10;
  daily.start_time = 9.0 / 24;
  daily.end_time = 11.0 / 24;
  admin->AddEvent("Daily", daily);
  admin->AddEvent("Flaky", daily);
  // Same days, but a window from 12:00 to 13:00, so at 10:00 it must not start.
  ConfigEventInfo later = daily;
  later.start_time = 12.0 / 24;
  later.end_time = 13.0 / 24;
  admin->AddEvent("Later", later);

  std::vector<std::string> started = server_->ScheduledEvents().CheckScheduledEvents();
  // The check only starts the runs; the results may be looked at once their threads have finished.
  server_->ScheduledEvents().WaitForRuns();
  EXPECT_EQ(started, (std::vector<std::string>{"Daily", "Flaky"}));
  {
    std::lock_guard<std::mutex> g(lock);
    // The two threads may finish in either order, so the names are sorted before they are
    // compared.
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"Daily", "Flaky"}));
    for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
  }
  // The completed run is the last run (its scheduled time); the failed one
  // stays due.
  EXPECT_NEAR(admin->GetEvent("Daily").last_run, day + 9.0 / 24, 1e-6);
  EXPECT_EQ(admin->GetEvent("Flaky").last_run, 0);
  // At 10:30 the window is still open. Daily has its run for today, so only Flaky is started
  // again.
  clock_.now = day + 10.5 / 24;
  EXPECT_EQ(server_->ScheduledEvents().CheckScheduledEvents(), std::vector<std::string>{"Flaky"});
  server_->ScheduledEvents().WaitForRuns();
  const auto log = LogTexts();
  for (const char* line :
       {"Scheduled event Daily started", "Scheduled event Daily completed", "Scheduled event Flaky did not complete"})
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  // The next day, in the window, it is due again.
  clock_.now = day + 1 + 9.5 / 24;
  started = server_->ScheduledEvents().CheckScheduledEvents();
  server_->ScheduledEvents().WaitForRuns();
  // Only Daily is looked for, because Flaky is still due and may be in the list as well.
  EXPECT_NE(std::find(started.begin(), started.end(), "Daily"), started.end());
  GetEngine()->SetOnServerScheduledEvent(nullptr);
}

TEST_F(ScheduledEventServerTest, TheServersTimerChecksWithoutHelp) {
  std::atomic<int> runs{0};
  GetEngine()->SetOnServerScheduledEvent([&](std::string_view, bool& completed) {
    ++runs;
    completed = true;
  });
  // The interval is read at the start, so the server is restarted to turn its timer on.
  StopServer();
  limits_.event_check_interval_ms = 20;
  StartServer();
  // Set before the event is added, so the timer's first look at the event already finds noon on a
  // day inside its range.
  clock_.now = EncodeDate(2024, 3, 15) + 0.5;
  ConfigEventInfo once;
  once.run_kind = 0;
  once.start_date = EncodeDate(2024, 1, 1);
  once.end_date = EncodeDate(2024, 12, 31);
  // From midnight to 0.99 of a day, about 23:45, so noon is well inside the window.
  once.start_time = 0;
  once.end_time = 0.99;
  server_->Configuration().AddEvent("Once", once);
  EXPECT_TRUE(WaitFor([&] { return runs.load() >= 1; }));
  // At 20 ms between checks this leaves time for about ten more, enough for a wrong second run to
  // show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(runs.load(), 1) << "a completed once event does not run again";
  // It comes before the handler is removed, since a run still under way would use the handler and
  // the counter it captures.
  StopServer();  // stops the timer and waits for runs
  GetEngine()->SetOnServerScheduledEvent(nullptr);
  // Leaves a server running, as SetUp did, for whatever the fixture does at the end of the test.
  StartServer();
}

}  // namespace
}  // namespace kvdb

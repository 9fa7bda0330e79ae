// The session and database components as clients of a database server in
// the test process: connecting and logging in (with the login event asked
// when the server refuses), the server's databases opened by name, the
// settings a live session takes at once, and the records a remote dataset
// reads per request, also while a grid's walk fills its rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_session.h"
#include "engine/components/kvdb_table.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/remote_session.h"
#include "tests/engine/components/component_test_util.h"
#include "tests/engine/server/tls_fixture.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::ComponentServer;
using test::RaisedCode;

class RemoteComponents : public ::testing::Test {
 protected:
  void SetUp() override {
    GetEngineComponent()->SetActive(true);
    // ITEMS is made before the server serves the folder; the remote side
    // only reads what is there.
    test::MakeItemsTable(dir_.path());
    server_ = std::make_unique<ComponentServer>(dir_.path(), config_dir_.File("server.scf"));
  }
  void TearDown() override {
    for (TKVDBSession* s : sessions_) delete s;
    sessions_.clear();
    server_.reset();
    FinalizeEngineComponent();
  }

  // A new remote session component of the server, not active.
  TKVDBSession* NewSession(const std::string& name, const std::string& user = ComponentServer::kUser,
                           const std::string& password = ComponentServer::kPassword) {
    auto* s = new TKVDBSession();
    sessions_.push_back(s);
    s->SetSessionName(name);
    server_->Point(*s, user, password);
    return s;
  }

  // Rows 1..rows of ITEMS (ID, NAME "n<ID>"), written straight into the
  // server's folder.
  void FillItems(int rows, bool exclusive) { test::FillItemsTable(dir_.path(), rows, exclusive); }

  static TRemoteSession* Link(TKVDBSession& s) {
    return s.EngineSession() ? dynamic_cast<TRemoteSession*>(s.EngineSession()->Remote()) : nullptr;
  }

  test::TempDir dir_;
  test::TempDir config_dir_;
  std::unique_ptr<ComponentServer> server_;
  std::vector<TKVDBSession*> sessions_;
};

TEST_F(RemoteComponents, ASessionConnectsAndItsDatabasesAreTheServers) {
  TKVDBSession* s = NewSession("REMOTE");
  s->SetActive(true);
  ASSERT_NE(Link(*s), nullptr);
  EXPECT_TRUE(Link(*s)->LoggedIn());

  // A placed database opens the server's database by its remote name.
  TKVDBDatabase db(s);
  db.SetDatabaseName("Stock");
  db.SetRemoteDatabase("\\DB\\");
  db.Open();
  ASSERT_TRUE(db.Connected());
  EXPECT_TRUE(db.Directory()->IsRemote());
  EXPECT_NE(db.Directory()->RemoteHandle(), 0u);
  EXPECT_EQ(db.Directory()->GetTableNames(), std::vector<std::string>{"items"});
  db.Close();
  EXPECT_FALSE(db.Connected());

  // A name no component holds becomes a temporary database of that remote
  // name, gone again without KeepConnections.
  s->SetKeepConnections(false);
  std::vector<std::string> names;
  s->GetTableNames("DB", names);
  EXPECT_EQ(names, std::vector<std::string>{"items"});
  EXPECT_EQ(s->FindDatabase("DB"), nullptr);

  s->SetActive(false);
  EXPECT_EQ(s->EngineSession(), nullptr);
}

// Transactions, backup and restore of a remote database run on the server,
// with the same checks and events as a local one.
TEST_F(RemoteComponents, TransactionsBackupAndRestoreRunOnTheServer) {
  TKVDBSession* s = NewSession("REMOTE");
  TKVDBDatabase db(s);
  db.SetDatabaseName("Stock");
  db.SetRemoteDatabase("DB");
  db.Open();
  try {
    db.Commit();
    ADD_FAILURE() << "a commit without a transaction was taken";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "Database 'Stock' has no active transaction");
  }
  db.StartTransaction({});
  EXPECT_TRUE(db.InTransaction());
  db.Commit();
  EXPECT_FALSE(db.InTransaction());
  db.StartTransaction({"ITEMS"});
  db.Rollback();
  EXPECT_FALSE(db.InTransaction());

  std::vector<std::string> steps, lines;
  db.OnBackupProgress = [&](TKVDBDatabase&, const std::string& step, uint16_t) { steps.push_back(step); };
  db.OnBackupLog = [&](TKVDBDatabase&, const std::string& line) { lines.push_back(line); };
  // The server keeps archives in the database's own folder.
  const std::string file = "stock.kvb";
  EXPECT_TRUE(db.Backup(file, "nightly", 5, {"items"}));
  EXPECT_FALSE(steps.empty());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("Backup of database DB", 0), 0u);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Backing up table items", 0) == 0; }));
  EXPECT_TRUE(db.Restore(file, {"items"}));
  EXPECT_EQ(db.Directory()->GetTableNames(), std::vector<std::string>{"items"});
}

TEST_F(RemoteComponents, DatabasesTheServerDoesNotGiveStayClosed) {
  TKVDBSession* s = NewSession("REMOTE");
  TKVDBDatabase unknown(s);
  unknown.SetDatabaseName("Other");
  unknown.SetRemoteDatabase("NoSuchDatabase");
  EXPECT_EQ(RaisedCode([&] { unknown.Open(); }), KVDB_REMOTENODB);
  EXPECT_FALSE(unknown.Connected());
  // The session stays usable for the databases the server has.
  TKVDBDatabase known(s);
  known.SetDatabaseName("Known");
  known.SetRemoteDatabase("DB");
  known.Open();
  EXPECT_TRUE(known.Connected());

  // A user without rights on the database is not given it.
  TKVDBSession* stranger = NewSession("STRANGER");
  server_->Server().Configuration().AddUser("stranger", "stranger-pw", 10, false, "no databases");
  stranger->SetActive(false);
  stranger->SetRemoteUser("stranger");
  stranger->SetRemotePassword("stranger-pw");
  TKVDBDatabase refused(stranger);
  refused.SetDatabaseName("Refused");
  refused.SetRemoteDatabase("DB");
  EXPECT_NE(RaisedCode([&] { refused.Open(); }), 0);
  EXPECT_FALSE(refused.Connected());
}

// The login event is asked only when the name or password is missing or the
// server refused them; what it gives is tried, at most three times in all.
TEST_F(RemoteComponents, LoginAsksTheEventOnlyWhenNeeded) {
  struct Case {
    const char* what;
    const char* password;  // the session's RemotePassword
    // What the event answers on each call; none: no event assigned.
    std::vector<const char*> answers;
    bool declines;
    int expected_calls;
    uint16_t expected_error;
  };
  const std::vector<Case> cases = {
      {"right password, no event", "tester-pw", {}, false, 0, 0},
      {"right password, event not asked", "tester-pw", {"wrong"}, false, 0, 0},
      {"no password, the event gives it", "", {"tester-pw"}, false, 1, 0},
      {"wrong password, the event gives the right one", "wrong", {"tester-pw"}, false, 1, 0},
      {"wrong password, no event", "wrong", {}, false, 0, KVDB_REMOTEINVLOGIN},
      {"wrong password, the event declines", "wrong", {"tester-pw"}, true, 1, KVDB_REMOTEINVLOGIN},
      {"the event is wrong every time", "wrong", {"bad1", "bad2", "bad3", "bad4"}, false, 2, KVDB_REMOTEINVLOGIN},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TKVDBSession* s = NewSession("LOGIN" + std::to_string(n++), ComponentServer::kUser, c.password);
    int calls = 0;
    std::vector<std::string> users_seen;
    if (!c.answers.empty()) {
      s->OnRemoteLogin = [&](TKVDBSession& sender, std::string& user, std::string& password, bool& go_on) {
        EXPECT_EQ(&sender, s);
        EXPECT_TRUE(go_on);
        users_seen.push_back(user);
        password = c.answers[size_t(calls) < c.answers.size() ? size_t(calls) : c.answers.size() - 1];
        if (user.empty()) user = ComponentServer::kUser;
        ++calls;
        if (c.declines) go_on = false;
      };
    }
    EXPECT_EQ(RaisedCode([&] { s->SetActive(true); }), c.expected_error);
    EXPECT_EQ(calls, c.expected_calls);
    EXPECT_EQ(s->Active(), c.expected_error == 0);
    if (s->Active()) {
      // Usable after the login: a request of the session goes through.
      std::vector<std::string> names;
      s->GetTableNames("DB", names);
      EXPECT_EQ(names, std::vector<std::string>{"items"});
      s->SetActive(false);
    }
  }
}

TEST_F(RemoteComponents, LiveSettingsReachTheClientAndTheOthersAreRefused) {
  TKVDBSession* s = NewSession("REMOTE");
  s->SetRemoteCompression(0);
  s->SetActive(true);
  TRemoteSession* link = Link(*s);
  ASSERT_NE(link, nullptr);

  s->SetRemoteCompression(9);
  EXPECT_EQ(link->Settings().compression, 9);
  s->SetRemoteTimeout(10);
  EXPECT_EQ(s->RemoteTimeout(), 60);
  EXPECT_EQ(link->Settings().timeout_seconds, 60);
  s->SetRemotePingInterval(5);
  s->SetRemotePing(true);
  EXPECT_TRUE(link->Settings().ping);
  EXPECT_EQ(link->Settings().ping_interval_seconds, 30);
  s->SetRemotePing(false);
  EXPECT_FALSE(link->Settings().ping);
  // Compressed requests are still understood.
  std::vector<std::string> names;
  s->GetTableNames("DB", names);
  EXPECT_EQ(names, std::vector<std::string>{"items"});

  const std::string refused = "REMOTE: Cannot perform this operation on an active session";
  s->SetName("REMOTE");
  for (auto change : std::vector<std::function<void()>>{
           [&] { s->SetRemotePort(s->RemotePort() + 1); }, [&] { s->SetRemoteUser("reader"); },
           [&] { s->SetRemotePassword("x"); }, [&] { s->SetRemoteAddress("127.0.0.2"); },
           [&] { s->SetRemoteHost("elsewhere"); }, [&] { s->SetRemoteEncryption(true); },
           [&] { s->SetSessionType(stLocal); }}) {
    try {
      change();
      ADD_FAILURE() << "a refused setting was taken";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), refused);
    }
  }
}

// A session in TLS trusts the server by its pinned fingerprint: the settings
// reach its client, a pin of another certificate is refused, and like the
// other connection settings they cannot change while the session is active.
TEST_F(RemoteComponents, ASessionInTlsTrustsTheServerByItsPin) {
  const test::TestCertificate cert = test::MakeTestCertificate(config_dir_.path(), "server");
  const test::TestCertificate other = test::MakeTestCertificate(config_dir_.path(), "other");
  server_.reset();
  server_ =
      std::make_unique<ComponentServer>(dir_.path(), config_dir_.File("tls.scf"), "DB", [&](ServerStartParams& p) {
        p.tls_certificate_file = cert.certificate_file;
        p.tls_key_file = cert.key_file;
      });
  TKVDBSession* s = NewSession("TLS");
  s->SetRemoteTls(true);
  s->SetRemoteTlsFingerprint(cert.fingerprint);
  s->SetActive(true);
  ASSERT_NE(Link(*s), nullptr);
  EXPECT_TRUE(Link(*s)->Settings().tls);
  EXPECT_EQ(Link(*s)->Settings().tls_fingerprint, cert.fingerprint);
  std::vector<std::string> names;
  s->GetTableNames("DB", names);
  EXPECT_EQ(names, std::vector<std::string>{"items"});
  s->SetName("TLS");
  for (auto change : std::vector<std::function<void()>>{[&] { s->SetRemoteTls(false); },
                                                        [&] { s->SetRemoteTlsFingerprint(other.fingerprint); },
                                                        [&] { s->SetRemoteTlsCaFile(cert.certificate_file); }}) {
    EXPECT_THROW(change(), EDatabaseError);
  }

  TKVDBSession* wrong = NewSession("WRONGPIN");
  wrong->SetRemoteTls(true);
  wrong->SetRemoteTlsFingerprint(other.fingerprint);
  EXPECT_EQ(RaisedCode([&] { wrong->SetActive(true); }), KVDB_REMOTECONNECT);
  EXPECT_FALSE(wrong->Active());
}

// The session's service goes to its client: named, it decides the port the
// session connects to, and every trace record tells it. Like the other
// connection settings it cannot change while the session is active.
TEST_F(RemoteComponents, TheServiceNamesThePortAndTheTraceTellsIt) {
  TKVDBSession* s = NewSession("REMOTE");
  const std::string service = std::to_string(s->RemotePort());
  s->SetRemotePort(1);
  s->SetRemoteService(service);
  std::vector<TTraceRecord> traced;
  s->OnRemoteTrace = [&](TKVDBSession&, const TTraceRecord& record) { traced.push_back(record); };
  s->SetRemoteTrace(true);
  s->SetActive(true);
  ASSERT_NE(Link(*s), nullptr);
  EXPECT_EQ(Link(*s)->Settings().service, service);
  std::vector<std::string> names;
  s->GetTableNames("DB", names);
  EXPECT_EQ(names, std::vector<std::string>{"items"});
  ASSERT_FALSE(traced.empty());
  for (const TTraceRecord& r : traced) {
    EXPECT_EQ(r.service, service);
    EXPECT_EQ(r.port, 1);
  }
  EXPECT_THROW(s->SetRemoteService("other"), EDatabaseError);
  EXPECT_EQ(s->RemoteService(), service);
  s->SetActive(false);
  s->OnRemoteTrace = nullptr;
}

// The session's progress and trace events hear its messages: assigned
// before activation they are handed to the client after it connected, and
// tracing is switched on and off at once.
TEST_F(RemoteComponents, ProgressAndTraceEventsHearTheSessionsMessages) {
  TKVDBSession* s = NewSession("REMOTE");
  struct Progress {
    int32_t bytes;
    uint16_t percent;
  };
  std::vector<Progress> sent, received;
  std::vector<TTraceRecord> traced;
  s->OnRemoteSendProgress = [&](TKVDBSession& from, int32_t bytes, uint16_t percent) {
    EXPECT_EQ(&from, s);
    sent.push_back({bytes, percent});
  };
  s->OnRemoteReceiveProgress = [&](TKVDBSession&, int32_t bytes, uint16_t percent) {
    received.push_back({bytes, percent});
  };
  s->OnRemoteTrace = [&](TKVDBSession&, const TTraceRecord& record) { traced.push_back(record); };
  s->SetRemoteTrace(true);
  s->SetActive(true);
  // The login is the first exchange the events hear.
  ASSERT_GE(traced.size(), 2u);
  EXPECT_EQ(traced[0].event_kind, teRequest);
  EXPECT_EQ(traced[0].request_name, "REQUEST_LOGIN");
  EXPECT_EQ(traced[1].event_kind, teReply);
  EXPECT_EQ(traced[1].result_name, "KVDB_NONE");
  for (const std::vector<Progress>* reports : {&sent, &received}) {
    ASSERT_GE(reports->size(), 4u);
    EXPECT_EQ(reports->front().bytes, 0);
    EXPECT_EQ(reports->back().percent, 100);
    EXPECT_GT(reports->back().bytes, 27);
  }

  std::vector<std::string> names;
  s->SetRemoteTrace(false);
  const size_t before = traced.size();
  s->GetTableNames("DB", names);
  EXPECT_EQ(traced.size(), before);
  s->SetRemoteTrace(true);
  s->GetTableNames("DB", names);
  EXPECT_EQ(traced.size(), before + 2);
  EXPECT_EQ(traced[before].request_name, "REQUEST_GETTABLENAMES");

  s->SetActive(false);
  ASSERT_FALSE(traced.empty());
  EXPECT_EQ(traced.back().event_kind, teDisconnect);
  s->OnRemoteSendProgress = nullptr;
  s->OnRemoteReceiveProgress = nullptr;
  s->OnRemoteTrace = nullptr;
}

// The three events a remote session asks while a request waits: a reply that
// does not come in time, a connection that broke, and a server procedure's
// progress; each answer is obeyed.
TEST_F(RemoteComponents, TimeoutReconnectAndProcedureProgressEventsAreAskedAndObeyed) {
  TConfiguration& config = server_->Server().Configuration();
  config.AddProcedure("Work", "waits, then reports its progress");
  config.AddProcedureUser("Work", ComponentServer::kUser, kProcedureExecuteRight);
  std::atomic<int> procedure_ms{0};
  std::atomic<int> aborted{-1};
  struct ResetHooks {
    ~ResetHooks() { GetEngine()->SetOnServerProcedure(nullptr); }
  } reset_hooks;
  GetEngine()->SetOnServerProcedure([&](ServerProcedureCall& call) {
    std::this_thread::sleep_for(std::chrono::milliseconds(procedure_ms.load()));
    bool abort = false;
    call.session->DoProcedureProgress("halfway", 50, abort);
    aborted = abort ? 1 : 0;
    call.params_out_count = 0;
  });
  TKVDBSession* s = NewSession("EVENTS");
  struct ForgetEvents {
    TKVDBSession* s;
    ~ForgetEvents() {
      s->OnRemoteTimeout = nullptr;
      s->OnRemoteReconnect = nullptr;
      s->OnRemoteProcedureProgress = nullptr;
    }
  } forget_events{s};
  std::vector<bool> timeout_answers;  // what each timeout event answers
  int timeouts = 0;
  s->OnRemoteTimeout = [&](TKVDBSession& from, bool& stay) {
    EXPECT_EQ(&from, s);
    EXPECT_FALSE(stay) << "preset";
    stay = size_t(timeouts) < timeout_answers.size() && timeout_answers[size_t(timeouts)];
    ++timeouts;
  };
  bool reconnect_answer = true;
  int reconnects = 0;
  s->OnRemoteReconnect = [&](TKVDBSession&, bool& go_on, bool&) {
    EXPECT_TRUE(go_on) << "preset";
    go_on = reconnect_answer;
    ++reconnects;
  };
  std::vector<std::pair<std::string, uint16_t>> progress;
  bool abort_answer = true;
  s->OnRemoteProcedureProgress = [&](TKVDBSession&, const std::string& status, uint16_t percent, bool& abort) {
    progress.emplace_back(status, percent);
    abort = abort_answer;
  };
  s->SetActive(true);
  TRemoteSession* link = Link(*s);
  ASSERT_NE(link, nullptr);

  // Progress: heard with its text and percent, and the abort reaches the
  // procedure (whose business it is to stop).
  link->CallProcedure("Work", ParamBlock());
  EXPECT_EQ(progress, (std::vector<std::pair<std::string, uint16_t>>{{"halfway", 50}}));
  EXPECT_EQ(aborted.load(), 1);
  abort_answer = false;
  link->CallProcedure("Work", ParamBlock());
  EXPECT_EQ(aborted.load(), 0);

  // A broken connection: made again when the event says so, given up when not.
  std::vector<std::string> names;
  link->BreakConnection();
  s->GetTableNames("DB", names);
  EXPECT_EQ(reconnects, 1);
  EXPECT_FALSE(names.empty());
  reconnect_answer = false;
  link->BreakConnection();
  EXPECT_THROW(s->GetTableNames("DB", names), EAbort);
  EXPECT_EQ(reconnects, 2);
  reconnect_answer = true;

  // A slow reply: waited for again when the event says stay, given up when not.
  link->SetTimeout(1);
  procedure_ms = 1600;
  timeout_answers = {true};
  link->CallProcedure("Work", ParamBlock());
  EXPECT_EQ(timeouts, 1);
  procedure_ms = 2500;
  timeout_answers = {false};
  timeouts = 0;
  EXPECT_THROW(link->CallProcedure("Work", ParamBlock()), EAbort);
  EXPECT_EQ(timeouts, 1);
}

// A table component over the remote session reads the same records in both
// directions whatever number of records each request brings; turning back,
// jumping to a bookmark or changing a record in between never serves a
// record from the block read before.
TEST_F(RemoteComponents, ATableScanGivesTheSameRecordsWhateverTheReadSize) {
  constexpr int kRows = 250;
  FillItems(kRows, false);
  TKVDBSession* s = NewSession("REMOTE");
  TKVDBDatabase db(s);
  db.SetDatabaseName("Stock");
  db.SetRemoteDatabase("DB");
  std::vector<int32_t> forward, backward;
  for (int i = 1; i <= kRows; ++i) forward.push_back(i);
  backward.assign(forward.rbegin(), forward.rend());
  for (int32_t read_size : {1, 7, 100, 1000}) {
    SCOPED_TRACE("read size " + std::to_string(read_size));
    TKVDBTable t;
    t.SetSessionName("REMOTE");
    t.SetDatabaseName("Stock");
    t.SetTableName("ITEMS");
    t.SetRemoteReadSize(read_size);
    t.Open();
    ASSERT_TRUE(t.Handle()->IsRemote());
    EXPECT_EQ(t.RecordCount(), kRows);
    std::vector<int32_t> ids;
    for (t.First(); !t.Eof(); t.Next()) ids.push_back(t.FieldByName("ID")->AsInteger());
    EXPECT_EQ(ids, forward);
    ids.clear();
    for (t.Last(); !t.Bof(); t.Prior()) ids.push_back(t.FieldByName("ID")->AsInteger());
    EXPECT_EQ(ids, backward);

    // Forward, then back one: the record before, not the next of the block.
    t.First();
    for (int i = 0; i < 10; ++i) t.Next();
    EXPECT_EQ(t.FieldByName("ID")->AsInteger(), 11);
    const db::TBookmark mark = t.GetBookmark();
    t.Prior();
    EXPECT_EQ(t.FieldByName("ID")->AsInteger(), 10);
    t.Next();
    t.Next();
    EXPECT_EQ(t.FieldByName("ID")->AsInteger(), 12);
    t.GotoBookmark(mark);
    EXPECT_EQ(t.FieldByName("ID")->AsInteger(), 11);
    // A change between two reads is seen by the next read.
    t.Next();
    t.Edit();
    t.FieldByName("NAME")->SetAsString("changed");
    t.Post();
    t.Prior();
    t.Next();
    EXPECT_EQ(t.FieldByName("NAME")->AsString(), "changed");
    t.Edit();
    t.FieldByName("NAME")->SetAsString("n12");
    t.Post();
  }
}

// A grid fills its rows with one walk of its dataset (ForEachRecord) and is
// then scrolled to the end: over a remote table the walk reads many records
// per request, so 10,000 records cost a few round trips, not one each, and
// the dataset's own read size is back once the walk is done.
TEST_F(RemoteComponents, AGridsWalkOverARemoteTableTakesFewRoundTrips) {
  constexpr int kRows = 10000;
  FillItems(kRows, true);
  TKVDBDatabase db(NewSession("REMOTE"));
  TKVDBTable t;
  test::OpenRemoteItems(db, t, "REMOTE");
  ASSERT_TRUE(t.Handle()->IsRemote());
  auto* link = static_cast<TRemoteCursor*>(t.Handle()->Remote());
  const uint64_t before = link->RequestsSent();
  int rows = 0;
  int64_t sum = 0;
  t.ForEachRecord([&](db::TDataSet& d) {
    ++rows;
    sum += d.FieldByName("ID")->AsInteger();
    return true;
  });
  t.Last();
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(sum, int64_t(kRows) * (kRows + 1) / 2);
  EXPECT_EQ(t.FieldByName("ID")->AsInteger(), kRows);
  EXPECT_LE(link->RequestsSent() - before, 30u) << "requests for " << kRows << " records";
  EXPECT_EQ(t.Handle()->RecordsPerRemoteBlock(), 1) << "the dataset's own read size again";
}

// A dataset read one record after the other (First, then Next to the end,
// and back with Prior) over a remote table reads larger blocks as the run
// goes on: a scan of 10,000 records costs a few dozen requests at read size
// 1, not one each. Any move that is not a step of the run takes the read
// size back to the dataset's own.
TEST_F(RemoteComponents, AScanRaisesItsReadSizeAsItGoesOn) {
  constexpr int kRows = 10000;
  FillItems(kRows, true);
  TKVDBDatabase db(NewSession("REMOTE"));
  TKVDBTable t;
  test::OpenRemoteItems(db, t, "REMOTE");
  ASSERT_TRUE(t.Handle()->IsRemote());
  auto* link = static_cast<TRemoteCursor*>(t.Handle()->Remote());

  struct Walk {
    bool forward;
    int32_t read_size;
    uint64_t most_requests;
  };
  for (const Walk& w : {Walk{true, 1, 40}, Walk{false, 1, 40}, Walk{true, 100, 20}}) {
    SCOPED_TRACE(testing::Message() << (w.forward ? "forward" : "backward") << " at " << w.read_size);
    t.SetRemoteReadSize(w.read_size);
    const uint64_t before = link->RequestsSent();
    int rows = 0;
    int64_t sum = 0;
    int32_t last = w.forward ? 0 : kRows + 1;
    bool ordered = true;
    for (w.forward ? t.First() : t.Last(); !(w.forward ? t.Eof() : t.Bof()); w.forward ? t.Next() : t.Prior()) {
      const int32_t id = t.FieldByName("ID")->AsInteger();
      ordered = ordered && (w.forward ? id == last + 1 : id == last - 1);
      last = id;
      sum += id;
      ++rows;
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(rows, kRows);
    EXPECT_EQ(sum, int64_t(kRows) * (kRows + 1) / 2);
    EXPECT_LE(link->RequestsSent() - before, w.most_requests) << "requests for " << kRows << " records";
    t.First();
    EXPECT_EQ(t.Handle()->RecordsPerRemoteBlock(), w.read_size) << "the dataset's own read size after a move";
  }
}

// A dataset's read size reaches its cursor at open and at once while open;
// values below 1 leave it as it was.
TEST_F(RemoteComponents, TheReadSizeGoesToTheCursor) {
  TKVDBDatabase local(DefaultSession());
  local.SetDatabaseName("LOCALDB");
  local.SetDirectoryName(dir_.path());
  TKVDBTable items;
  items.SetDatabaseName("LOCALDB");
  items.SetTableName("ITEMS");
  EXPECT_EQ(items.RemoteReadSize(), 1);
  items.SetRemoteReadSize(0);
  items.SetRemoteReadSize(-5);
  EXPECT_EQ(items.RemoteReadSize(), 1);
  items.SetRemoteReadSize(100);
  items.Open();
  EXPECT_EQ(items.Handle()->RecordsPerRemoteBlock(), 100);
  items.SetRemoteReadSize(7);
  EXPECT_EQ(items.Handle()->RecordsPerRemoteBlock(), 7);
  items.SetRemoteReadSize(0);
  EXPECT_EQ(items.RemoteReadSize(), 7);
  EXPECT_EQ(items.Handle()->RecordsPerRemoteBlock(), 7);
}

}  // namespace
}  // namespace kvdb

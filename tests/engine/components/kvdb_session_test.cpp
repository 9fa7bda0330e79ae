// The session and database components: activation and its order, settings
// with their refusals, names, databases (placed, temporary, in memory),
// transactions, backup and restore with progress and log, table passwords,
// and the wrappers of the engine's own sessions and folders.
#include "engine/components/kvdb_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_query.h"
#include "engine/components/kvdb_table.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

// Runs the action and compares the whole message, so an expected text must carry the component
// name prefix (such as "dbMain: ") where the component has a name. Only EDatabaseError and its
// descendants are caught; any other exception escapes and fails the test. Both outcomes are
// recorded without stopping, so the calls after a mismatch still run.
template <class F>
void ExpectError(F action, const std::string& text) {
  try {
    action();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

constexpr const char* kActive = "Cannot perform this operation on an active session";

// Each test starts from a fresh process component (with its default session)
// and gives it back, which frees the sessions still registered.
class SessionComponents : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = GetEngineComponent();
    DefaultSession();
  }
  // Sessions that a test creates with new and never deletes rely on this call. Databases and
  // cursors local to a test body are already destroyed by then, while the member `dir` is
  // destroyed only afterwards.
  void TearDown() override { FinalizeEngineComponent(); }

  // A table "ITEMS" with a few rows in `folder`.
  static void MakeTable(TDataDirectory* folder, const std::string& name, int rows) {
    TDataCursor c(folder);
    c.SetTableName(name);
    c.SetExclusive(true);
    c.CreateTable(test::MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 20}}));
    c.OpenCursor();
    for (int i = 0; i < rows; ++i) {
      // Each row gets a fresh zeroed buffer, with 64 bytes to spare beyond the record size, so
      // nothing carries over from the row before. Fields are numbered from 1: with rows = 3 the
      // table holds (1, "row0"), (2, "row1"), (3, "row2"). With rows = 0 the loop is skipped and
      // the table stays empty.
      std::vector<uint8_t> record(c.GetRecordSize() + 64, 0);
      c.InitRecord(record.data());
      test::SetInt(c, record.data(), 1, i + 1);
      test::SetText(c, record.data(), 2, "row" + std::to_string(i));
      c.AppendRecord(record.data());
    }
  }

  // Borrowed pointer, good only until FinalizeEngineComponent. A test that finalizes the component
  // itself must fetch it again.
  TKVDBEngine* engine = nullptr;
  test::TempDir dir;
};

TEST_F(SessionComponents, ActivationOrderNamesAndDeactivation) {
  std::vector<std::string> log;
  TKVDBSession* session = new TKVDBSession();
  session->SetSessionName("SESSION");
  session->OnStartup = [&](TKVDBSession& s) { log.push_back("startup " + s.SessionName()); };
  session->OnShutdown = [&](TKVDBSession& s) { log.push_back("shutdown " + s.SessionName()); };
  // Creating and naming a session leaves the engine stopped. Activating the session starts the
  // engine and brings up the default session as well.
  EXPECT_FALSE(engine->Active());
  session->SetActive(true);
  EXPECT_TRUE(engine->Active());
  EXPECT_TRUE(DefaultSession()->Active());
  const std::string name = session->EngineSession()->SessionName();
  // Asserted first because the digit check below would pass on an empty tail. "SESSION_" is 8
  // characters, so a size above 8 means at least one character follows, and the search from
  // position 8 then shows that all of them are digits.
  ASSERT_GT(name.size(), 8u);
  EXPECT_EQ(name.substr(0, 8), "SESSION_");
  EXPECT_EQ(name.find_first_not_of("0123456789", 8), std::string::npos);
  EXPECT_EQ(session->EngineSession()->LockRetryCount(), 15);

  // Settings: refused, passed at once, clamped or ignored.
  ExpectError([&] { session->SetRemotePort(1); }, kActive);
  ExpectError([&] { session->SetSessionName("Other"); }, kActive);
  // Setting the value the port already has passes even on an active session, whereas the 1 above
  // was refused.
  session->SetRemotePort(12005);  // unchanged: no refusal
  session->SetLockWaitTime(250);
  EXPECT_EQ(session->EngineSession()->LockWaitTime(), 250);
  // Out-of-range values raise no error, but they do not stick either: 150 steps reads back as 20,
  // a timeout of 10 as 60 and a ping interval of 5 as 30.
  session->SetProgressSteps(150);
  EXPECT_EQ(session->ProgressSteps(), 20);
  session->SetRemoteTimeout(10);
  EXPECT_EQ(session->RemoteTimeout(), 60);
  session->SetRemotePingInterval(5);
  EXPECT_EQ(session->RemotePingInterval(), 30);

  // Deactivation: the placed database closes, the temporary one goes.
  TKVDBDatabase placed(session);
  placed.SetDatabaseName("DB");
  placed.SetDirectoryName(dir.path());
  placed.Open();
  // The lookup goes by database name, not by folder. `placed` already points at this folder under
  // the name "DB", yet opening by path creates a second, temporary database, which makes two in
  // the list.
  TKVDBDatabase* temporary = session->OpenDatabase(dir.path());
  EXPECT_TRUE(temporary->Temporary());
  EXPECT_EQ(session->Databases().size(), 2u);
  // Closing and removal differ: `placed` is disconnected but stays listed, while the temporary
  // database leaves the list, so the count falls from 2 to 1. The pointer `temporary` must not be
  // used after this call.
  session->SetActive(false);
  EXPECT_FALSE(placed.Connected());
  EXPECT_EQ(session->Databases().size(), 1u);
  EXPECT_EQ(session->EngineSession(), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"startup SESSION", "shutdown SESSION"}));
  // Deleted by hand while `placed` is still alive, to show that a database component does not keep
  // a dangling session pointer.
  delete session;
  // The placed database outlived its session and falls back to the default one.
  EXPECT_EQ(placed.Session(), DefaultSession());
  EXPECT_EQ(placed.SessionName(), "Default");
}

TEST_F(SessionComponents, Refusals) {
  TKVDBSession* unnamed = new TKVDBSession();
  // This session never had SetName called, so its messages come without a component prefix.
  ExpectError([&] { unnamed->SetActive(true); }, "Session name is missing");
  EXPECT_FALSE(unnamed->Active());
  ExpectError([&] { unnamed->AddPassword("secret"); }, "Cannot perform this operation on an inactive session");
  unnamed->SetSessionName("Inventory");
  TKVDBSession* other = new TKVDBSession();
  // Session names are compared without regard to case, and the message quotes the name as it was
  // passed in, not as it is registered. The next line meets the default session's "Default" in the
  // same way.
  ExpectError([&] { other->SetSessionName("INVENTORY"); }, "Session name 'INVENTORY' already exists");
  ExpectError([&] { other->SetSessionName("default"); }, "Session name 'default' already exists");
  other->SetSessionName("Remote");
  other->SetSessionType(stRemote);
  engine->SetActive(false);  // the failed activation above had started it
  engine->SetEngineType(etServer);
  ExpectError([&] { other->SetActive(true); }, "Cannot activate a remote session with the server engine");
  // The engine is stopped again before its type changes a second time, whatever state the refused
  // activation left it in.
  engine->SetActive(false);
  engine->SetEngineType(etClient);
  // With no server listening at its address, a remote session cannot activate.
  EXPECT_THROW(other->SetActive(true), EKVDBEngineError);
  EXPECT_FALSE(other->Active());
}

TEST_F(SessionComponents, AutoSessionNames) {
  // Only the address of this variable matters: it serves as the common owner of the components
  // below.
  int form = 0;
  TKVDBSession* s = new TKVDBSession(&form);
  s->SetName("KVDBSession1");
  // The session name is now derived from the component name plus a number, "KVDBSession1" giving
  // "KVDBSession1_1", and can no longer be set by hand.
  s->SetAutoSessionName(true);
  EXPECT_EQ(s->SessionName(), "KVDBSession1_1");
  ExpectError([&] { s->SetSessionName("X"); },
              "KVDBSession1: Cannot perform this operation on the active auto-session");
  // The refusal comes from the constructor itself, as this owner already has an auto-session. The
  // language releases the memory of a new expression whose constructor throws, so nothing is left
  // to delete.
  ExpectError([&] { new TKVDBSession(&form); }, "This auto-session already exists");
  // Constructed with the default session but with the same owner as `s`. The checks below find it
  // on the auto-session, carrying the renamed session name.
  TKVDBDatabase db(DefaultSession(), &form);
  s->SetName("Renamed");
  EXPECT_EQ(s->SessionName(), "Renamed_1");
  EXPECT_EQ(db.SessionName(), "Renamed_1");
  EXPECT_EQ(db.Session(), s);
}

TEST_F(SessionComponents, DatabaseNamesFoldersAndTransactions) {
  TKVDBSession* session = DefaultSession();
  TKVDBDatabase db(session);
  db.SetName("dbMain");
  // The message shows a backslash although a slash was passed: the name is converted before it is
  // checked, and a path is refused as a database name.
  ExpectError([&] { db.SetDatabaseName("C:/Data"); }, "dbMain: Database name 'C:\\Data' is not valid");
  // Slashes become backslashes and the trailing one is dropped. The remote name below loses its
  // backslash at both ends.
  db.SetDirectoryName("C:/Data/");
  EXPECT_EQ(db.DirectoryName(), "C:\\Data");
  db.SetRemoteDatabase("\\Main\\");
  EXPECT_EQ(db.RemoteDatabase(), "Main");
  ExpectError([&] { db.Open(); }, "dbMain: Database name is missing");
  db.SetDatabaseName("DB");
  TKVDBDatabase twin(session);
  // Names clash regardless of case, "db" against "DB". `twin` has no component name, hence no
  // prefix in the message.
  ExpectError([&] { twin.SetDatabaseName("db"); }, "Database name 'db' already exists");

  db.SetDirectoryName(dir.path());
  ExpectError([&] { db.Commit(); }, "dbMain: Cannot perform this operation on a closed database");
  std::vector<std::string> events;
  db.BeforeConnect = [&](db::TCustomConnection&) { events.push_back("BeforeConnect"); };
  db.AfterConnect = [&](db::TCustomConnection&) { events.push_back("AfterConnect"); };
  // Opening the database also activates its session, which nothing in this test does explicitly.
  db.Open();
  EXPECT_TRUE(session->Active());
  EXPECT_EQ(events, (std::vector<std::string>{"BeforeConnect", "AfterConnect"}));
  ExpectError([&] { db.SetKeepTablesOpen(false); }, "dbMain: Cannot perform this operation on an open database");
  ExpectError([&] { db.SetDirectoryName("/elsewhere"); }, "dbMain: Cannot perform this operation on an open database");
  ExpectError([&] { db.Commit(); }, "dbMain: Database 'DB' has no active transaction");
  ExpectError([&] { db.Rollback(); }, "dbMain: Database 'DB' has no active transaction");
  MakeTable(db.Directory(), "items", 2);
  db.StartTransaction();
  EXPECT_TRUE(db.InTransaction());
  // Transactions do not nest: the second start is refused, and the first one remains open for the
  // Commit below to end.
  ExpectError([&] { db.StartTransaction(); }, "dbMain: Database 'DB' already has an active transaction");
  db.Commit();
  EXPECT_FALSE(db.InTransaction());
  // The overload with a list of table names is ended by Rollback just as the plain one is by
  // Commit.
  db.StartTransaction({"items"});
  db.Rollback();
  EXPECT_FALSE(db.InTransaction());
  db.Close();
  EXPECT_FALSE(db.InTransaction());
  // Closing does not unregister the database; the session still finds it, in any case of the name.
  EXPECT_EQ(session->FindDatabase("db"), &db);
}

TEST_F(SessionComponents, TemporaryDatabasesAndTableNames) {
  TKVDBSession* session = new TKVDBSession();
  session->SetSessionName("Lists");
  {
    // Scoped so that this component is gone before the listing starts, leaving just the two tables
    // in the folder.
    TKVDBDatabase setup(session);
    setup.SetDatabaseName("Setup");
    setup.SetDirectoryName(dir.path());
    setup.Open();
    MakeTable(setup.Directory(), "alpha", 0);
    MakeTable(setup.Directory(), "beta", 0);
  }
  std::vector<std::string> names;
  // The listing needs a database for the folder, and a temporary one named by the path is used.
  // With KeepConnections off it is gone after the call; with it on, it stays connected with a use
  // count of 0, ready for the next caller.
  session->SetKeepConnections(false);
  session->GetTableNames(dir.path(), names);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(session->FindDatabase(dir.path()), nullptr);
  session->SetKeepConnections(true);
  session->GetTableNames(dir.path(), names);
  TKVDBDatabase* kept = session->FindDatabase(dir.path());
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->Connected());
  EXPECT_EQ(kept->UseCount(), 0);
  // A placed database may take the name of an unused temporary one.
  TKVDBDatabase placed(session);
  // This name with no directory set opens an in-memory database instead of a folder.
  placed.SetDatabaseName("Memory");
  placed.Open();
  EXPECT_TRUE(placed.Directory()->IsMemory());
  // The name matches in any case, so the placed component itself is returned and its use count
  // rises to 1. CloseDatabase takes the component back without disconnecting it.
  EXPECT_EQ(session->OpenDatabase("memory"), &placed);
  EXPECT_EQ(placed.UseCount(), 1);
  session->CloseDatabase(&placed);
  EXPECT_TRUE(placed.Connected());
}

TEST_F(SessionComponents, BackupAndRestoreWithProgressAndLog) {
  TKVDBDatabase db(DefaultSession());
  db.SetDatabaseName("DB");
  db.SetDirectoryName(dir.path());
  db.Open();
  MakeTable(db.Directory(), "items", 5);
  std::vector<std::string> log;
  int progress_calls = 0;
  uint16_t last_percent = 0;
  db.OnBackupProgress = [&](TKVDBDatabase&, const std::string&, uint16_t percent) {
    ++progress_calls;
    last_percent = percent;
  };
  db.OnBackupLog = [&](TKVDBDatabase&, const std::string& line) { log.push_back(line); };
  const std::string archive = dir.File("backup.kvb");
  EXPECT_TRUE(db.Backup(archive, "nightly", 6, {"items"}));
  EXPECT_GT(progress_calls, 0);
  EXPECT_EQ(last_percent, 100);
  ASSERT_FALSE(log.empty());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // first and the last log line open with the same words.
  EXPECT_EQ(log.front().rfind("Backup of database ", 0), 0u);
  EXPECT_EQ(log.back().rfind("Backup of database ", 0), 0u);

  // Restore puts the table back as it was archived.
  {
    TDataCursor c(db.Directory());
    c.SetTableName("items");
    c.OpenCursor();
    EXPECT_EQ(c.GetRecordCount(), 5);
  }
  // The table is deleted so that the 5 rows counted after the restore can only come from the
  // archive. The cursor above is scoped so that it is destroyed before the deletion.
  db.Directory()->DeleteTable("items");
  std::vector<std::string> restore_log;
  db.OnRestoreLog = [&](TKVDBDatabase&, const std::string& line) { restore_log.push_back(line); };
  EXPECT_TRUE(db.Restore(archive, {"items"}));
  EXPECT_FALSE(restore_log.empty());
  {
    TDataCursor c(db.Directory());
    c.SetTableName("items");
    c.OpenCursor();
    EXPECT_EQ(c.GetRecordCount(), 5);
  }
  // Without events the handlers stay empty afterwards.
  db.OnBackupProgress = nullptr;
  db.OnBackupLog = nullptr;
  // Runs without the progress and log handlers and writes to the archive path already in use, so
  // an existing archive does not make the backup fail.
  EXPECT_TRUE(db.Backup(archive, "", 0, {"items"}));

  // A failure is the engine's error, raised by the component, not a false
  // that callers ignore.
  try {
    // Caught as EKVDBEngineError because the error code is checked, which ExpectError does not
    // look at.
    db.Restore(dir.File("no-such-archive.kvb"), {"items"});
    ADD_FAILURE() << "restore of a missing archive succeeded";
  } catch (const EKVDBEngineError& e) {
    EXPECT_NE(e.ErrorCode(), 0);
  }
  try {
    db.Backup(dir.File("no-folder/x.kvb"), "", 0, {"items"});
    ADD_FAILURE() << "backup into a missing folder succeeded";
  } catch (const EKVDBEngineError& e) {
    EXPECT_NE(e.ErrorCode(), 0);
  }
  db.Close();
  ExpectError([&] { db.Backup(archive, "", 0, {"items"}); }, "Cannot perform this operation on a closed database");
}

TEST_F(SessionComponents, PasswordHandlerAnswersYesOnlyForANewPassword) {
  TKVDBSession* session = new TKVDBSession();
  session->SetSessionName("Secure");
  session->SetActive(true);
  int asked = 0;
  std::string offered;
  // Always answers "go on", so the result of DoPassword depends on whether a password was really
  // added. The three calls run: nothing offered, false; "open sesame" offered, true; the same
  // again, false. The handler is asked each time, which makes 3.
  session->OnPassword = [&](TKVDBSession& s, bool& go_on) {
    ++asked;
    if (!offered.empty()) s.AddPassword(offered);
    go_on = true;
  };
  // The handler says go on without adding anything: the engine must stop.
  EXPECT_FALSE(session->EngineSession()->DoPassword());
  offered = "open sesame";
  EXPECT_TRUE(session->EngineSession()->DoPassword());
  // The same password again adds nothing new.
  EXPECT_FALSE(session->EngineSession()->DoPassword());
  EXPECT_EQ(asked, 3);
  session->OnPassword = nullptr;
  // With no handler there is no one to ask, and the answer is no.
  EXPECT_FALSE(session->EngineSession()->DoPassword());
}

TEST_F(SessionComponents, EncryptedTableAsksOnceWhenTheHandlerAddsNothing) {
  TKVDBDatabase db(DefaultSession());
  db.SetDatabaseName("DB");
  db.SetDirectoryName(dir.path());
  db.Open();
  {
    TableStructure s = test::MakeStructure({{"ID", dtInteger}});
    s.encrypted = true;
    s.password = "pw";
    TDataCursor c(db.Directory());
    c.SetTableName("locked");
    c.SetExclusive(true);
    c.CreateTable(s);
  }
  db.Close();
  // Restarting the session replaces its engine session, so the password given when the table was
  // created no longer opens it. The database is closed before and reopened after, and the cursor
  // below takes its folder from the reopened one.
  DefaultSession()->SetActive(false);
  DefaultSession()->SetActive(true);
  db.Open();
  int asked = 0;
  DefaultSession()->OnPassword = [&](TKVDBSession&, bool& go_on) {
    ++asked;
    go_on = true;
  };
  TDataCursor c(db.Directory());
  c.SetTableName("locked");
  try {
    c.OpenCursor();
    ADD_FAILURE() << "opened without a password";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), 10498);
  }
  // One call only: a handler that says go on but adds nothing must not make the engine ask again
  // without end.
  EXPECT_EQ(asked, 1);
  DefaultSession()->OnPassword = [&](TKVDBSession& s, bool& go_on) {
    s.AddPassword("pw");
    go_on = true;
  };
  // The same cursor is opened again after its failed attempt, so a refused password leaves it
  // usable. The count is 0 because the table was created without rows.
  c.OpenCursor();
  EXPECT_EQ(c.GetRecordCount(), 0);
}

// The engine's own sessions and folders (server sessions, trigger sessions)
// get wrappers with one owner each: the engine session owns its session
// component, the folder its database component.
TEST_F(SessionComponents, WrappersOfEngineObjectsHaveOneOwner) {
  engine->SetActive(true);
  TDataSession* engine_session = TDataSession::Create(&engine->Engine());
  engine_session->SetSessionName("server_1");
  TDataDirectory* folder = engine_session->OpenDirectory("Data", dir.path());
  // The database wrapper is requested before any session wrapper. The checks below show that it
  // belongs to the same wrapper that ForEngineSession returns, and that asking again for the
  // folder yields the existing component.
  TKVDBDatabase* wrapper_db = TKVDBDatabase::ForEngineFolder(*folder);
  TKVDBSession* wrapper = TKVDBSession::ForEngineSession(*engine_session);
  EXPECT_EQ(TKVDBDatabase::ForEngineFolder(*folder), wrapper_db);
  EXPECT_EQ(wrapper_db->Session(), wrapper);
  EXPECT_TRUE(wrapper->Attached());
  EXPECT_TRUE(wrapper_db->Attached());
  // Wrappers take their names unchanged from the engine objects, without the number that an
  // ordinary session adds to its engine session's name.
  EXPECT_EQ(wrapper->SessionName(), "server_1");
  EXPECT_EQ(wrapper_db->DatabaseName(), "Data");
  EXPECT_TRUE(wrapper_db->Connected());
  EXPECT_EQ(engine->FindSession("server_1"), wrapper);

  // Deactivating the wrapper forgets the engine objects without freeing them.
  wrapper->SetActive(false);
  EXPECT_FALSE(wrapper_db->Connected());
  EXPECT_EQ(engine_session->DirectoryCount(), 1u);

  // Stopping the engine closes the engine session's folders (and with them
  // the wrapper database); removing the engine session frees its wrapper.
  engine->SetActive(false);
  EXPECT_EQ(engine_session->DirectoryCount(), 0u);
  EXPECT_EQ(wrapper->Databases().size(), 0u);
  engine->Engine().RemoveSession(engine_session);
  EXPECT_EQ(engine->FindSession("server_1"), nullptr);
}

TEST_F(SessionComponents, WrapperOutlivesTheEngineComponent) {
  engine->SetActive(true);
  TDataEngine* core = &engine->Engine();
  // Another holder of the engine core keeps it beyond the component.
  TDataSession* engine_session = TDataSession::Create(core);
  engine_session->SetSessionName("trigger_1");
  TDataDirectory* folder = engine_session->OpenDirectory("Data", dir.path());
  // Called for its effect alone: it creates the wrapper that has to survive the component.
  TKVDBDatabase::ForEngineFolder(*folder);
  // This second session on the engine core holds the core alive through FinalizeEngineComponent.
  // It must be released only after RemoveSession, which still needs the core.
  std::unique_ptr<TDataSession> keep_alive(new TDataSession(GetEngine()));
  FinalizeEngineComponent();
  // The wrappers stay with their engine session until it goes.
  core = GetEngine();
  core->RemoveSession(engine_session);
  keep_alive.reset();
  // The old component is gone, so the pointer is fetched anew and the default session recreated,
  // giving TearDown the state it expects.
  engine = GetEngineComponent();
  DefaultSession();
}

// An empty SessionName names the default session "Default", for database,
// table and query components alike, and so does the name in any case.
class DefaultSessionByName : public SessionComponents {
 protected:
  void SetUp() override {
    SessionComponents::SetUp();
    // A second session that must stay untouched: the tests check that resolving the default name
    // never activates it. TearDown frees it.
    other = new TKVDBSession();
    other->SetSessionName("Other");
  }
  TKVDBSession* other = nullptr;
};

TEST_F(DefaultSessionByName, DatabaseComponent) {
  for (const char* name : {"", "default", "DEFAULT"}) {
    SCOPED_TRACE(std::string("session name '") + name + "'");
    // Starts on `other` so that the move to the default session is visible. The component lives
    // for one turn of the loop, which frees the name "DB" for the next turn.
    TKVDBDatabase db(other);
    EXPECT_EQ(db.Session(), other);
    db.SetSessionName(name);
    EXPECT_EQ(db.Session(), DefaultSession());
    db.SetDatabaseName("DB");
    db.SetDirectoryName(dir.path());
    db.Open();
    EXPECT_TRUE(DefaultSession()->Active());
    EXPECT_FALSE(other->Active());
    EXPECT_EQ(DefaultSession()->FindDatabase("DB"), &db);
    EXPECT_EQ(other->FindDatabase("DB"), nullptr);
    db.Close();
  }
}

TEST_F(DefaultSessionByName, TableAndQueryComponents) {
  {
    TKVDBDatabase setup(DefaultSession());
    setup.SetDatabaseName("Setup");
    setup.SetDirectoryName(dir.path());
    setup.Open();
    MakeTable(setup.Directory(), "items", 3);
  }
  // A placed database of the default session, and a folder that no database
  // names (a temporary database of the default session).
  TKVDBDatabase placed(DefaultSession());
  placed.SetDatabaseName("DB");
  placed.SetDirectoryName(dir.path());
  for (const std::string database : {std::string("DB"), dir.path()}) {
    SCOPED_TRACE(database);
    TKVDBTable table;
    table.SetSessionName("");
    table.SetDatabaseName(database);
    table.SetTableName("items");
    table.Open();
    // Checks the session that was resolved, since the right rows alone would not show which
    // session served them.
    EXPECT_EQ(table.Database()->Session(), DefaultSession());
    EXPECT_EQ(table.RecordCount(), 3);
    table.Close();

    TKVDBQuery query;
    query.SetSessionName("");
    query.SetDatabaseName(database);
    // The IDs are 1 to 3, so the condition leaves 2 and 3, two records against three in the table.
    query.SetSQL("SELECT * FROM items WHERE ID > 1");
    query.Open();
    EXPECT_EQ(query.Database()->Session(), DefaultSession());
    EXPECT_EQ(query.RecordCount(), 2);
    query.Close();
  }
  EXPECT_FALSE(other->Active());
}

}  // namespace
}  // namespace kvdb

// SQL statements on the database server through the real remote client:
// prepare and execute of every kind of statement with their figures, the
// transaction mirrored on the client's database, parameters, errors with
// their positions, the rights each kind needs, the files EXPORT and IMPORT
// may reach, the callbacks, texts too long for one request, and the handles
// a client may and may not free.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/remote_statement.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/param_block.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::RaisedCode;
using test::ServerTest;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class RemoteStatementTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ::mkdir(main_folder_.c_str(), 0700);
  }
  TDataDirectory* Main(TRemoteSession* client) { return SessionOf(client)->OpenDirectory("main", ""); }
  // Prepares and executes on a new statement; the rows affected.
  static int32_t Run(TDataDirectory* db, const std::string& sql) {
    TQueryStatement s(db);
    s.Prepare(sql);
    s.Execute({}, nullptr, 0, false, nullptr);
    return s.RowsAffected();
  }
  static uint16_t Refused(TDataDirectory* db, const std::string& sql) {
    return RaisedCode([&] { Run(db, sql); });
  }
  // Rows matching `where` in t, counted by the server (an update that
  // changes nothing).
  static int32_t Count(TDataDirectory* db, const std::string& where = "TRUE") {
    return Run(db, "UPDATE t SET a = a WHERE " + where);
  }
};

TEST_F(RemoteStatementTest, EveryKindRunsOnTheServerWithItsFigures) {
  TDataDirectory* db = Main(Client());
  struct Case {
    const char* sql;
    uint8_t kind;
    const char* table;  // the statement's table as the prepare reports it
    int32_t rows;
  };
  const Case cases[] = {
      {"CREATE TABLE t (a INTEGER, b VARCHAR(10))", 5, "t", 0},
      {"INSERT INTO t VALUES (1, 'one')", 2, "t", 1},
      {"INSERT INTO t VALUES (2, 'two')", 2, "t", 1},
      {"INSERT INTO t VALUES (3, 'three')", 2, "t", 1},
      {"UPDATE t SET b = 'big' WHERE a >= 2", 3, "t", 2},
      {"CREATE INDEX tb ON t (b)", 16, "t", 0},
      {"ALTER TABLE t ADD COLUMN c INTEGER", 6, "t", 0},
      {"OPTIMIZE TABLE t", 8, "t", 3},
      {"VERIFY TABLE t", 11, "t", 0},
      {"DELETE FROM t WHERE b = 'big'", 4, "t", 2},
      {"DROP INDEX t.tb", 17, "t", 0},
      {"CREATE TABLE u (x INTEGER)", 5, "u", 0},
      {"RENAME TABLE u TO w", 15, "u", 0},
      {"EMPTY TABLE t", 7, "t", 1},
      {"DROP TABLE w", 14, "w", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TQueryStatement s(db);
    ASSERT_TRUE(s.IsRemote());
    s.Prepare(c.sql);
    EXPECT_EQ(s.StatementKind(), c.kind);
    EXPECT_EQ(s.TableName(), c.table);
    EXPECT_EQ(s.Execute({}, nullptr, 0, false, nullptr), nullptr);
    EXPECT_EQ(s.RowsAffected(), c.rows);
    EXPECT_GE(s.ExecutionTime(), 0.0);
  }
  EXPECT_TRUE(db->TableExists("t"));
  EXPECT_FALSE(db->TableExists("w"));
  // The server's files are the ones a local session sees.
  TDataSession local(GetEngine());
  EXPECT_TRUE(local.OpenDirectory("main", main_folder_)->TableExists("t"));
}

TEST_F(RemoteStatementTest, ParametersPlanAndRepeatedExecution) {
  TDataDirectory* db = Main(Client());
  Run(db, "CREATE TABLE t (a INTEGER, b VARCHAR(10))");
  TQueryStatement insert(db);
  insert.Prepare("INSERT INTO t VALUES (?, ?)");
  EXPECT_EQ(insert.ParamCount(), 2);
  FieldDescriptor a;
  a.number = 1;
  a.data_type = dtInteger;
  a.physical_size = 4;
  a.offset = 0;
  FieldDescriptor b;
  b.number = 2;
  b.data_type = dtString;
  b.physical_size = 11;
  b.offset = 5;
  std::vector<uint8_t> record(17, 0);
  for (int i = 1; i <= 4; ++i) {
    record.assign(record.size(), 0);
    record[0] = 1;
    PutI32(record.data() + 1, i * 10);
    record[5] = 1;
    std::memcpy(record.data() + 6, "row", 3);
    insert.Execute({a, b}, record.data(), record.size(), false, nullptr);
    EXPECT_EQ(insert.RowsAffected(), 1);
  }
  EXPECT_EQ(Count(db), 4);
  EXPECT_EQ(Count(db, "a > 15 AND b = 'row'"), 3);

  // Too few values is the engine's own refusal, raised on the server.
  EXPECT_EQ(RaisedCode([&] { insert.Execute({a}, record.data(), record.size(), false, nullptr); }), KVDB_SQLEXEC);
  // A BLOB value whose slot cannot hold its length and list entry is refused
  // before anything travels.
  FieldDescriptor blob = b;
  blob.data_type = dtBlob;
  EXPECT_EQ(RaisedCode([&] { insert.Execute({a, blob}, record.data(), record.size(), false, nullptr); }), KVDB_SQLEXEC);

  // The plan comes back when asked for, and only then.
  TQueryStatement update(db);
  update.Prepare("UPDATE t SET b = 'x' WHERE a = 20");
  std::string plan;
  update.Execute({}, nullptr, 0, true, &plan);
  EXPECT_NE(plan.find("\r\n"), std::string::npos) << plan;
  update.Execute({}, nullptr, 0, false, &plan);
  EXPECT_EQ(plan, "");
}

// The parameter block both ways: BLOB values with their bytes (present,
// empty and null) beside a plain one, and blocks a peer may not send.
TEST(ParamBlockTest, BlobsTravelWithTheirBytesAndMalformedBlocksAreRefused) {
  FieldDescriptor n;
  n.data_type = dtInteger;
  n.physical_size = 4;
  n.offset = 0;
  FieldDescriptor blob;
  blob.data_type = dtBlob;
  blob.physical_size = 8;
  struct Value {
    bool present;
    std::vector<uint8_t> bytes;
  };
  const Value values[] = {{true, {0, 1, 2, 0xff}}, {true, {}}, {false, {}}};
  ParamBlock block;
  block.count = 4;
  block.descriptors.resize(size_t(block.count) * kFieldDescriptorSize);
  n.EncodeTo(block.descriptors.data());
  block.record.assign(5 + 3 * 9, 0);
  block.record[0] = 1;
  PutI32(block.record.data() + 1, 77);
  for (size_t i = 0; i < 3; ++i) {
    blob.offset = uint16_t(5 + 9 * i);
    blob.EncodeTo(block.descriptors.data() + (i + 1) * kFieldDescriptorSize);
    uint8_t* slot = block.record.data() + blob.offset;
    slot[0] = values[i].present ? 1 : 0;
    // The sender's list holds the bytes in its own order.
    PutU32(slot + 1, uint32_t(values[i].bytes.size()));
    PutU32(slot + 5, uint32_t(2 - i));
  }
  block.blobs = {values[2].bytes, values[1].bytes, values[0].bytes};
  ItemWriter w;
  WriteParamBlock(w, block);
  ItemReader in(w.Buffer());
  const ParamBlock back = ReadParamBlock(in);
  EXPECT_TRUE(in.AtEnd());
  ASSERT_EQ(back.count, 4);
  EXPECT_EQ(back.descriptors, block.descriptors);
  EXPECT_EQ(GetI32(back.record.data() + 1), 77);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const uint8_t* slot = back.record.data() + 5 + 9 * i;
    EXPECT_EQ(slot[0] != 0, values[i].present);
    if (!values[i].present) continue;
    ASSERT_LT(GetU32(slot + 5), back.blobs.size());
    EXPECT_EQ(back.blobs[GetU32(slot + 5)], values[i].bytes);
    EXPECT_EQ(GetU32(slot + 1), values[i].bytes.size());
  }

  // What the writer refuses: a slot naming no entry, or one of another length.
  for (auto spoil : std::vector<std::function<void(ParamBlock&)>>{
           [](ParamBlock& b) { PutU32(b.record.data() + 5 + 5, 9); },
           [](ParamBlock& b) { PutU32(b.record.data() + 5 + 1, 3); },
       }) {
    ParamBlock bad = block;
    spoil(bad);
    ItemWriter out;
    EXPECT_EQ(RaisedCode([&] { WriteParamBlock(out, bad); }), KVDB_UNCOMPRESS);
  }
  // What the reader refuses: a BLOB slot of another width, a length that is
  // not the bytes', and a block cut short.
  ItemWriter wide;
  {
    ParamBlock one;
    one.count = 1;
    one.descriptors.resize(kFieldDescriptorSize);
    FieldDescriptor odd = blob;
    odd.offset = 0;
    odd.physical_size = 12;
    odd.EncodeTo(one.descriptors.data());
    wide.U16(1);
    wide.Bytes(one.descriptors.data(), kFieldDescriptorSize);
    const uint8_t head[13] = {1};
    wide.Bytes(head, sizeof head);
    wide.Bytes(head, 0);
  }
  ItemWriter long_bytes;
  {
    long_bytes.U16(1);
    blob.offset = 0;
    uint8_t d[kFieldDescriptorSize] = {};
    blob.EncodeTo(d);
    long_bytes.Bytes(d, sizeof d);
    uint8_t head[9] = {1};
    PutU32(head + 1, 2);
    long_bytes.Bytes(head, sizeof head);
    long_bytes.Bytes("abc", 3);
  }
  std::vector<uint8_t> cut = w.Buffer();
  cut.resize(cut.size() - 3);
  for (const std::vector<uint8_t>& wire : {wide.Buffer(), long_bytes.Buffer(), cut}) {
    ItemReader r(wire);
    EXPECT_EQ(RaisedCode([&] { ReadParamBlock(r); }), KVDB_UNCOMPRESS);
  }
}

TEST_F(RemoteStatementTest, TransactionsAreMirroredOnTheClientsDatabase) {
  TDataDirectory* db = Main(Client());
  Run(db, "CREATE TABLE t (a INTEGER)");
  Run(db, "CREATE TABLE u (a INTEGER)");
  Run(db, "START TRANSACTION WITH t, u");
  EXPECT_TRUE(db->InTransaction());
  Run(db, "INSERT INTO t VALUES (1)");
  Run(db, "INSERT INTO t VALUES (2)");
  EXPECT_EQ(Count(db), 2);
  Run(db, "ROLLBACK");
  EXPECT_FALSE(db->InTransaction());
  EXPECT_EQ(Count(db), 0);
  Run(db, "START TRANSACTION");
  Run(db, "INSERT INTO t VALUES (3)");
  Run(db, "COMMIT");
  EXPECT_FALSE(db->InTransaction());
  EXPECT_EQ(Count(db), 1);
}

TEST_F(RemoteStatementTest, ErrorsComeBackWithTheirCodeAndPosition) {
  TDataDirectory* db = Main(Client());
  Run(db, "CREATE TABLE t (a INTEGER)");
  TQueryStatement s(db);
  try {
    s.Prepare("SELECT *\nFROM t WHERE", 10, 5);
    ADD_FAILURE() << "prepared";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_SQLPARSE);
    EXPECT_EQ(e.ErrorLine(), 11u);
  }
  EXPECT_EQ(Refused(db, "INSERT INTO nowhere VALUES (1)"), KVDB_OSENOENT);
  EXPECT_EQ(Refused(db, "SELECT * FROM [other/t]"), KVDB_REMOTENODB);
  // The session goes on after each failure.
  EXPECT_EQ(Run(db, "INSERT INTO t VALUES (1)"), 1);
}

TEST_F(RemoteStatementTest, EachKindNeedsItsRight) {
  TDataDirectory* alice = Main(Client());
  Run(alice, "CREATE TABLE t (a INTEGER)");
  Run(alice, "INSERT INTO t VALUES (1)");
  TDataDirectory* bob = Main(Client("bob", "bob-pw"));
  const char* refused[] = {
      "INSERT INTO t VALUES (2)",
      "UPDATE t SET a = 2",
      "DELETE FROM t",
      "CREATE TABLE x (a INTEGER)",
      "ALTER TABLE t ADD COLUMN b INTEGER",
      "EMPTY TABLE t",
      "DROP TABLE t",
      "RENAME TABLE t TO v",
      "OPTIMIZE TABLE t",
      "CREATE INDEX i ON t (a)",
      "IMPORT TABLE t FROM \"in.txt\"",
  };
  for (const char* sql : refused) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(Refused(bob, sql), KVDB_REMOTENOTAUTH);
  }
  // Reading and exporting need only the read right.
  EXPECT_EQ(Run(bob, "EXPORT TABLE t TO \"bob.txt\""), 1);
  EXPECT_TRUE(Exists(main_folder_ + "/bob.txt"));
  EXPECT_EQ(Count(alice), 1);
}

TEST_F(RemoteStatementTest, ExportAndImportFilesStayInsideTheDatabasesFolder) {
  TDataDirectory* db = Main(Client());
  Run(db, "CREATE TABLE t (a INTEGER)");
  Run(db, "INSERT INTO t VALUES (7)");
  const std::string outside = dir_.File("outside");
  ::mkdir(outside.c_str(), 0700);
  ::mkdir((main_folder_ + "/files").c_str(), 0700);
  ASSERT_EQ(::symlink(outside.c_str(), (main_folder_ + "/escape").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/target.txt").c_str(), (main_folder_ + "/link.txt").c_str()), 0);
  struct Case {
    std::string given;
    std::string lands;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"plain.txt", main_folder_ + "/plain.txt"},
      {"files/sub.txt", main_folder_ + "/files/sub.txt"},
      {main_folder_ + "/absolute.txt", main_folder_ + "/absolute.txt"},
      {"../up.txt", ""},
      {"files/../../up2.txt", ""},
      {outside + "/abs.txt", ""},
      {"escape/through-link.txt", ""},
      {"link.txt", ""},
  };
  int32_t rows = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string quoted = "\"" + c.given + "\"";
    if (c.lands.empty()) {
      EXPECT_EQ(Refused(db, "EXPORT TABLE t TO " + quoted), KVDB_REMOTENOTAUTH);
      EXPECT_EQ(Refused(db, "IMPORT TABLE t FROM " + quoted), KVDB_REMOTENOTAUTH);
    } else {
      // Each round trip doubles the table.
      EXPECT_EQ(Run(db, "EXPORT TABLE t TO " + quoted), rows);
      EXPECT_TRUE(Exists(c.lands));
      EXPECT_EQ(Run(db, "IMPORT TABLE t FROM " + quoted), rows);
      rows *= 2;
    }
  }
  EXPECT_FALSE(Exists(dir_.File("up.txt")));
  EXPECT_FALSE(Exists(outside + "/abs.txt"));
  EXPECT_FALSE(Exists(outside + "/through-link.txt"));
  EXPECT_FALSE(Exists(outside + "/target.txt"));
  EXPECT_EQ(Count(db), rows);
}

TEST_F(RemoteStatementTest, TheServersCallbacksReachTheStatement) {
  TDataDirectory* db = Main(Client());
  Run(db, "CREATE TABLE t (a INTEGER)");
  for (int i = 0; i < 40; ++i) Run(db, "INSERT INTO t VALUES (" + std::to_string(i) + ")");

  // Abort-progress of a data change: answered, and an abort stops the run.
  {
    TQueryStatement s(db);
    s.Prepare("UPDATE t SET a = a + 100");
    int asked = 0;
    s.SetAbortProgressCallback(nullptr, [&](void*, uint16_t, bool& abort) {
      ++asked;
      abort = true;
    });
    s.Execute({}, nullptr, 0, false, nullptr, /*progress_wanted=*/true);
    EXPECT_GE(asked, 1);
    EXPECT_LT(s.RowsAffected(), 40);
  }
  // An installed callback is enough for the server to be asked for it, as
  // a local statement calls it; without one the run goes through whole.
  {
    TQueryStatement s(db);
    s.Prepare("UPDATE t SET a = a");
    int asked = 0;
    s.SetAbortProgressCallback(nullptr, [&](void*, uint16_t, bool&) { ++asked; });
    s.Execute({}, nullptr, 0, false, nullptr);
    EXPECT_GE(asked, 1);
    EXPECT_EQ(s.RowsAffected(), 40);
    s.SetAbortProgressCallback(nullptr, nullptr);
    s.Execute({}, nullptr, 0, false, nullptr);
    EXPECT_EQ(s.RowsAffected(), 40);
  }
  // Steps and log lines of a verify.
  {
    TQueryStatement s(db);
    s.Prepare("VERIFY TABLE t");
    int steps = 0;
    int lines = 0;
    s.SetSteppedProgressCallback(nullptr, [&](void*, std::string_view, uint16_t) { ++steps; });
    s.SetLogCallback(nullptr, [&](void*, std::string_view) { ++lines; });
    s.Execute({}, nullptr, 0, false, nullptr, true, false, true);
    EXPECT_GE(steps, 1);
    EXPECT_GE(lines, 1);
  }
  // A duplicate of a new unique index is asked about; the answer "go on"
  // builds the index.
  Run(db, "INSERT INTO t VALUES (5000)");
  Run(db, "INSERT INTO t VALUES (5000)");
  {
    TQueryStatement s(db);
    s.Prepare("CREATE UNIQUE INDEX ua ON t (a)");
    int asked = 0;
    s.SetDataLostCallback(nullptr, [&](void*, uint8_t, std::string_view, bool& go_on, bool&) {
      ++asked;
      go_on = true;
    });
    s.Execute({}, nullptr, 0, false, nullptr, false, true, false);
    EXPECT_GE(asked, 1);
  }
}

TEST_F(RemoteStatementTest, ATextTooLongForOneRequestIsRefusedAndTheSessionGoesOn) {
  TDataDirectory* db = Main(Client());
  Run(db, "CREATE TABLE t (a INTEGER)");
  std::string text = "INSERT INTO t VALUES (1) ";
  text.resize(size_t(100) << 20, ' ');
  {
    TQueryStatement s(db);
    EXPECT_EQ(RaisedCode([&] { s.Prepare(text); }), KVDB_SQLPARSE);
  }
  EXPECT_EQ(Run(db, "INSERT INTO t VALUES (2)"), 1);
  // Near the limit a long text still travels whole.
  text.resize(size_t(8) << 20, ' ');
  EXPECT_EQ(Run(db, text), 1);
  EXPECT_EQ(Count(db), 2);
}

TEST_F(RemoteStatementTest, ASelectsResultIsTheServersAndTheClientCannotFreeIt) {
  TRemoteSession* client = Client();
  TDataDirectory* db = Main(client);
  Run(db, "CREATE TABLE t (a INTEGER, b VARCHAR(10))");
  for (int i = 1; i <= 5; ++i) Run(db, "INSERT INTO t VALUES (" + std::to_string(i) + ", 'r')");
  struct Case {
    const char* sql;
    bool live;
    int32_t rows;
  };
  const Case cases[] = {
      {"SELECT * FROM t", true, 5},
      {"SELECT a FROM t WHERE a > 2", true, 3},
      {"SELECT a, COUNT(*) FROM t GROUP BY a", false, 5},
      {"SELECT DISTINCT b FROM t", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TQueryStatement s(db);
    s.RequestLive = true;
    s.Prepare(c.sql);
    EXPECT_EQ(s.StatementKind(), 1);
    EXPECT_EQ(s.ResultLive(), c.live);
    TDataCursor* result = s.GetResultCursor();
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result->RemoteHandle(), 0u);
    EXPECT_EQ(s.Execute({}, nullptr, 0, false, nullptr), result);
    EXPECT_EQ(s.RowsAffected(), c.rows);
    // The statement owns its result: the client freeing or closing it
    // forgets the handle and frees nothing; the statement runs again.
    ItemWriter w;
    w.U32(result->RemoteHandle());
    client->Request(REQUEST_CLOSECURSOR, w);
    client->Request(REQUEST_FREECURSOR, w);
    EXPECT_EQ(RaisedCode([&] { client->Request(REQUEST_FREECURSOR, w); }), KVDB_REMOTEINVREQUEST);
    s.Execute({}, nullptr, 0, false, nullptr);
    EXPECT_EQ(s.RowsAffected(), c.rows);
  }
}

TEST_F(RemoteStatementTest, FreedStatementsAndTheirResultsNameNothing) {
  TRemoteSession* client = Client();
  TDataDirectory* db = Main(client);
  Run(db, "CREATE TABLE t (a INTEGER)");
  uint32_t statement = 0;
  uint32_t cursor = 0;
  {
    TQueryStatement s(db);
    s.Prepare("SELECT a, COUNT(*) FROM t GROUP BY a");
    statement = static_cast<TRemoteStatement*>(s.Remote())->ServerHandle();
    cursor = s.GetResultCursor()->RemoteHandle();
  }
  ItemWriter free_statement;
  free_statement.U32(statement);
  EXPECT_EQ(RaisedCode([&] { client->Request(REQUEST_FREESTMT, free_statement); }), KVDB_REMOTEINVREQUEST);
  ItemWriter state;
  state.U32(cursor);
  EXPECT_EQ(RaisedCode([&] { client->Request(REQUEST_SETTOBEGIN, state); }), KVDB_REMOTEINVREQUEST);
  // A statement in a database the client closes goes with it.
  {
    ItemWriter create;
    create.U32(db->RemoteHandle());
    const std::vector<uint8_t> reply = client->Request(REQUEST_CREATESTMT, create);
    ItemReader in(reply);
    statement = in.U32();
  }
  ItemWriter close;
  close.U32(db->RemoteHandle());
  client->Request(REQUEST_CLOSEDATADIR, close);
  free_statement.Clear();
  free_statement.U32(statement);
  EXPECT_EQ(RaisedCode([&] { client->Request(REQUEST_FREESTMT, free_statement); }), KVDB_REMOTEINVREQUEST);
}

TEST_F(RemoteStatementTest, AResultsOwnDatabaseCannotBeClosedByTheClient) {
  TRemoteSession* client = Client();
  TDataDirectory* db = Main(client);
  Run(db, "CREATE TABLE t (a INTEGER)");
  Run(db, "INSERT INTO t VALUES (1)");
  ASSERT_EQ(db->RemoteHandle(), 1u);
  auto s = std::make_unique<TQueryStatement>(db);
  s->Prepare("SELECT a, COUNT(*) FROM t GROUP BY a");
  // The canned result lives in a database the client never opened; the
  // server enters it beside "main" (the session's handles count from 1).
  // Closing it would free what the statement still uses.
  ItemWriter close;
  close.U32(2);
  EXPECT_EQ(RaisedCode([&] { client->Request(REQUEST_CLOSEDATADIR, close); }), KVDB_REMOTEINVREQUEST);
  s->Execute({}, nullptr, 0, false, nullptr);
  EXPECT_EQ(s->RowsAffected(), 1);
  // With the statement its entry goes.
  s.reset();
  ItemWriter tables;
  tables.U32(2);
  EXPECT_EQ(RaisedCode([&] { client->Request(REQUEST_GETTABLENAMES, tables); }), KVDB_REMOTEINVREQUEST);
}

TEST_F(RemoteStatementTest, AResultIsSavedAsATableWithTheCreateRight) {
  TDataDirectory* alice = Main(Client());
  Run(alice, "CREATE TABLE t (a INTEGER)");
  for (int i = 1; i <= 6; ++i) Run(alice, "INSERT INTO t VALUES (" + std::to_string(i % 3) + ")");
  {
    TQueryStatement s(alice);
    s.Prepare("SELECT a, COUNT(*) AS n FROM t GROUP BY a");
    s.Execute({}, nullptr, 0, false, nullptr);
    int progress = 0;
    s.SetProgressCallback(nullptr, [&](void*, uint16_t) { ++progress; });
    s.SaveResult("main", "saved", true);
    EXPECT_GE(progress, 1);
  }
  EXPECT_TRUE(alice->TableExists("saved"));
  EXPECT_EQ(Run(alice, "UPDATE saved SET n = n WHERE n = 2"), 3);

  TDataDirectory* bob = Main(Client("bob", "bob-pw"));
  TQueryStatement s(bob);
  s.Prepare("SELECT a FROM t WHERE a > 0");
  s.Execute({}, nullptr, 0, false, nullptr);
  EXPECT_EQ(s.RowsAffected(), 4);
  EXPECT_EQ(RaisedCode([&] { s.SaveResult("main", "bobs", false); }), KVDB_REMOTENOTAUTH);
  EXPECT_FALSE(alice->TableExists("bobs"));
}

TEST_F(RemoteStatementTest, AnOlderClientGetsTheItemsOfItsVersion) {
  // A 4.05 client: positions, the plan and the result database's handle
  // are not part of its exchange.
  TDataDirectory* db = Main(Client("alice", "alice-pw", true, [](RemoteSettings& s) { s.client_version = 40500; }));
  Run(db, "CREATE TABLE t (a INTEGER)");
  Run(db, "INSERT INTO t VALUES (1)");
  {
    TQueryStatement marked(db);
    marked.Prepare("DELETE FROM t WHERE a = ?");
    EXPECT_EQ(marked.ParamCount(), 1);
  }
  TQueryStatement s(db);
  s.Prepare("UPDATE t SET a = 2 WHERE a = 1");
  EXPECT_EQ(s.TableName(), "t");
  std::string plan = "untouched";
  s.Execute({}, nullptr, 0, true, &plan);
  EXPECT_EQ(plan, "");
  EXPECT_EQ(s.RowsAffected(), 1);
  TQueryStatement select(db);
  select.Prepare("SELECT * FROM t");
  select.Execute({}, nullptr, 0, false, nullptr);
  EXPECT_EQ(select.RowsAffected(), 1);
  EXPECT_EQ(RaisedCode([&] {
              TQueryStatement bad(db);
              bad.Prepare("SELECT\n*\nFROM", 1, 1);
            }),
            KVDB_SQLPARSE);
}

TEST_F(RemoteStatementTest, AStatementOutlivesABrokenConnection) {
  TRemoteSession* client = Client();
  TDataDirectory* db = Main(client);
  Run(db, "CREATE TABLE t (a INTEGER)");
  TQueryStatement s(db);
  s.Prepare("INSERT INTO t VALUES (1)");
  client->BreakConnection();
  // The session and its statement wait on the server; the request goes out
  // again on a new connection and runs once.
  s.Execute({}, nullptr, 0, false, nullptr);
  EXPECT_EQ(s.RowsAffected(), 1);
  client->BreakConnection();
  s.Execute({}, nullptr, 0, false, nullptr);
  EXPECT_EQ(Count(db), 2);

  // The row limit travels with the prepare.
  Run(db, "INSERT INTO t VALUES (2)");
  Run(db, "INSERT INTO t VALUES (3)");
  TQueryStatement limited(db);
  limited.SetMaxRowCount(1);
  limited.Prepare("SELECT a, COUNT(*) FROM t GROUP BY a");
  limited.Execute({}, nullptr, 0, false, nullptr);
  EXPECT_EQ(limited.RowsAffected(), 1);
}

}  // namespace
}  // namespace kvdb

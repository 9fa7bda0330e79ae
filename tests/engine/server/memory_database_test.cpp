// The in-memory database takes the server's memory: only users who may
// change some database open it (as the server is set up by default), and its
// tables stop growing at a budget per session and one for all sessions, with
// a clear error; dropping a table makes room again.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"
#include "tests/engine/server/server_fixture.h"

namespace kvdb {
namespace {

using test::RaisedCode;
using test::ServerTest;

class MemoryDatabaseTest : public ServerTest {
 protected:
  void SetUp() override {
    limits_.memory_database_session_bytes = 256 << 10;
    limits_.memory_database_total_bytes = 384 << 10;
    ServerTest::SetUp();
    test::WriteItems(main_folder_, 2);
    TConfiguration& c = server_->Configuration();
    c.AddUser("eve", "eve-pw", 100, false, "no rights anywhere");
  }
  TDataDirectory* Memory(TRemoteSession* client) { return SessionOf(client)->OpenDirectory("Memory", ""); }
  static void Run(TDataDirectory* db, const std::string& sql) {
    TQueryStatement s(db);
    s.Prepare(sql);
    s.Execute({}, nullptr, 0, false, nullptr);
  }
  // Adds rows of about 200 bytes until the server refuses one; the rows
  // added, or -1 when none was refused within `most`.
  static int Fill(TDataDirectory* db, int most = 20000) {
    const std::string text(200, 'x');
    for (int i = 0; i < most; ++i) {
      const uint16_t code =
          RaisedCode([&] { Run(db, "INSERT INTO m VALUES (" + std::to_string(i) + ", '" + text + "')"); });
      if (code == KVDB_DATABASEFULL) return i;
      if (code != 0) {
        ADD_FAILURE() << "row " << i << " failed with " << code;
        return -1;
      }
    }
    return -1;
  }
};

TEST_F(MemoryDatabaseTest, OnlyUsersWhoMayChangeADatabaseOpenIt) {
  struct Case {
    const char* user;
    bool opens;
  };
  const Case cases[] = {{"eve", false}, {"bob", false}, {"alice", true}, {"Admin", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string password = c.user == std::string("Admin") ? "Quillop" : std::string(c.user) + "-pw";
    TRemoteSession* client = Client(c.user, password);
    if (c.opens) {
      EXPECT_NO_THROW(Memory(client));
    } else {
      EXPECT_EQ(RaisedCode([&] { Memory(client); }), KVDB_REMOTENOTAUTH);
      // Nor through SQL naming it, from a database the user may read.
      if (c.user == std::string("bob")) {
        TDataDirectory* main = SessionOf(client)->OpenDirectory("main", "");
        EXPECT_EQ(RaisedCode([&] { Run(main, "SELECT * INTO [Memory/m] FROM items"); }), KVDB_REMOTENOTAUTH);
      }
    }
  }
}

TEST_F(MemoryDatabaseTest, ItsTablesStopAtTheSessionsBudgetAndAtTheServers) {
  TDataDirectory* first = Memory(Client());
  Run(first, "CREATE TABLE m (a INTEGER, b VARCHAR(200))");
  const int rows = Fill(first);
  ASSERT_GT(rows, 0) << "refused at the session's budget";
  EXPECT_LT(rows, 4000) << "well before four times the budget";
  // Dropping the table makes room again.
  Run(first, "DROP TABLE m");
  Run(first, "CREATE TABLE m (a INTEGER, b VARCHAR(200))");
  EXPECT_NO_THROW(Run(first, "INSERT INTO m VALUES (1, 'again')"));
  EXPECT_GT(Fill(first), 0);

  // Another session has its own budget, but all of them share the server's.
  TDataDirectory* second = Memory(Client());
  Run(second, "CREATE TABLE m (a INTEGER, b VARCHAR(200))");
  const int second_rows = Fill(second);
  ASSERT_GT(second_rows, 0);
  EXPECT_LT(second_rows, rows) << "the server's budget ran out before the session's";
}

}  // namespace
}  // namespace kvdb

// Ending a session that still holds an executed SELECT: its statement goes
// once, with its result and the cursors of its source tables, however the
// session ends (logout, a dropped connection the reaper frees, a local
// session deleted), and whatever folder those cursors lie in (the in-memory
// result folder, another database's). The server stays up and serves the
// next session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/param_block.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::ServerTest;

// The shapes of SELECT whose result or source cursors lie in a folder opened
// after the statement's own.
struct SelectShape {
  const char* name;
  const char* sql;
  int32_t rows;
};

const SelectShape kShapes[] = {
    {"a sorted result", "SELECT ID, Name, Memo FROM items WHERE ID > 1 ORDER BY Name", 3},
    {"a copied result", "SELECT ID, Name, Memo FROM items WHERE ID > 1", 3},
    {"a source in another database", "SELECT * FROM \"other/items\"", 2},
};

// Writes `items` (ID, Name, Memo) of `rows` rows into a new folder.
void WriteItemsWithMemo(const std::string& folder, int rows) {
  ::mkdir(folder.c_str(), 0700);
  TDataSession local(GetEngine());
  TDataDirectory* db = local.OpenDirectory("", folder);
  TableStructure s = test::MakeStructure({{"ID", dtInteger}, {"Name", dtString, 20}, {"Memo", dtBlob, 0, dstMemo}});
  TDataTable* table = db->CreateTable("items", s.ToDefinition());
  db->CloseTable(table);
  TDataCursor c(db);
  c.SetTableName("items");
  c.OpenCursor();
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  for (int i = 1; i <= rows; ++i) {
    c.InitRecord(r.data());
    test::SetInt(c, r.data(), 1, i);
    test::SetText(c, r.data(), 2, "name " + std::to_string(10 - i));
    c.AppendRecord(r.data());
  }
  c.CloseCursor();
}

class SessionEndTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    WriteItemsWithMemo(main_folder_, 4);
    WriteItemsWithMemo(dir_.File("other"), 2);
    AddOtherDatabase();
  }
  void AddOtherDatabase() {
    bool invalid = false;
    server_->Configuration().AddDatabase("other", "a second database", dir_.File("other"), invalid);
    server_->Configuration().AddDatabaseUser("other", "bob", kRightRead);
  }

  // The four requests of a read-only user: open the database, create a
  // statement, prepare (a copied result) and execute; the rows it found.
  static int32_t RunSelect(TRemoteSession* client, TDataSession* session, const std::string& sql) {
    TDataDirectory* db = session->OpenDirectory("main", "");
    ItemWriter create;
    create.U32(db->RemoteHandle());
    const std::vector<uint8_t> created = client->Request(REQUEST_CREATESTMT, create);
    ItemReader created_in(created);
    const uint32_t statement = created_in.U32();
    ItemWriter prepare;
    prepare.U32(statement);
    prepare.I32(int32_t(sql.size()));
    prepare.Bytes(sql.data(), sql.size());
    prepare.U8(0);  // not live: a copied result
    prepare.I32(-1);
    prepare.I32(1);
    prepare.I32(1);
    client->Request(REQUEST_PREPARESTMT, prepare);
    ItemWriter execute;
    execute.U32(statement);
    WriteParamBlock(execute, ParamBlock{});
    for (int i = 0; i < 4; ++i) execute.U8(0);
    const std::vector<uint8_t> executed = client->Request(REQUEST_EXECUTESTMT, execute);
    ItemReader executed_in(executed);
    executed_in.F64();
    return executed_in.I32();
  }

  // A new session of the same user runs the same SELECT.
  void NextSessionWorks(const SelectShape& shape) {
    TRemoteSession* next = Client("bob", "bob-pw");
    EXPECT_EQ(RunSelect(next, SessionOf(next), shape.sql), shape.rows);
    next->Logout();
  }
};

TEST_F(SessionEndTest, ALogoutFreesEachStatementOnce) {
  for (const SelectShape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    TRemoteSession* client = Client("bob", "bob-pw");
    ASSERT_EQ(RunSelect(client, SessionOf(client), shape.sql), shape.rows);
    client->Logout();
    EXPECT_TRUE(WaitFor([&] { return server_->GetSessionCount() == 0; }));
    NextSessionWorks(shape);
  }
}

TEST_F(SessionEndTest, ADroppedConnectionsSessionIsReapedWithItsStatement) {
  RestartReapingDeadSessions();
  for (const SelectShape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    TRemoteSession* client = Client("bob", "bob-pw");
    ASSERT_EQ(RunSelect(client, SessionOf(client), shape.sql), shape.rows);
    client->BreakConnection();
    EXPECT_TRUE(WaitFor([&] { return server_->GetSessionCount() == 0; }));
    NextSessionWorks(shape);
  }
}

TEST(LocalSessionEndTest, DeletingASessionFreesItsStatementsOnce) {
  test::TempDir dir;
  const std::string main = dir.File("main");
  const std::string other = dir.File("other");
  WriteItemsWithMemo(main, 4);
  WriteItemsWithMemo(other, 2);
  const SelectShape shapes[] = {
      kShapes[0],
      kShapes[1],
      {"a source in another folder", nullptr, 2},
  };
  for (const SelectShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string sql = shape.sql != nullptr ? shape.sql : "SELECT * FROM \"" + other + "/items\"";
    for (bool live : {false, true}) {
      auto session = std::make_unique<TDataSession>(GetEngine());
      TDataDirectory* db = session->OpenDirectory("", main);
      // Left to the folder, which owns its statements.
      auto* statement = new TQueryStatement(db);
      statement->RequestLive = live;
      statement->Prepare(sql);
      statement->Execute({}, nullptr, 0, false, nullptr);
      EXPECT_EQ(statement->RowsAffected(), shape.rows);
      session.reset();
    }
  }
}

}  // namespace
}  // namespace kvdb

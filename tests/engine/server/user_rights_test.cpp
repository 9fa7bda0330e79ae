// What a user's rights keep them from doing to others, played as that user
// through the real client against the server on 127.0.0.1: SELECT ... INTO
// with only the read right, a read-only user holding writers off (exclusive
// opens, table and record locks, transactions), and rights taken away from a
// user, or the user deleted, while their session runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/server/admin_client.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::RaisedCode;
using test::ServerTest;

class UserRightsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ::mkdir(main_folder_.c_str(), 0700);
    TConfiguration& c = server_->Configuration();
    c.AddUser("carol", "carol-pw", 100, false, "reads and creates");
    c.AddDatabaseUser("main", "carol", kRightRead | kRightCreate);
    c.AddUser("dave", "dave-pw", 100, false, "reads and inserts");
    c.AddDatabaseUser("main", "dave", kRightRead | kRightInsert);
    alice_ = Main(Client());
    Run(alice_, "CREATE TABLE t (a INTEGER)");
    Run(alice_, "INSERT INTO t VALUES (1)");
    Run(alice_, "INSERT INTO t VALUES (2)");
    Run(alice_, "INSERT INTO t VALUES (3)");
    Run(alice_, "CREATE TABLE kept (a INTEGER)");
    Run(alice_, "INSERT INTO kept VALUES (10)");
  }
  TDataDirectory* Main(TRemoteSession* client) { return SessionOf(client)->OpenDirectory("main", ""); }
  static int32_t Run(TDataDirectory* db, const std::string& sql) {
    TQueryStatement s(db);
    s.Prepare(sql);
    s.Execute({}, nullptr, 0, false, nullptr);
    return s.RowsAffected();
  }
  // Rows of `table`, counted by alice (an update that changes nothing).
  int32_t Rows(const std::string& table) { return Run(alice_, "UPDATE " + table + " SET a = a"); }
  std::unique_ptr<TAdminClient> Admin() {
    RemoteSettings s;
    s.port = server_->AdminPort();
    s.user = "Admin";
    s.password = "Quillop";
    s.timeout_seconds = 20;
    auto client = std::make_unique<TAdminClient>(s);
    client->Open();
    return client;
  }

  TDataDirectory* alice_ = nullptr;
};

TEST_F(UserRightsTest, SelectIntoNeedsTheCreateRightAndToReplaceATableTheDropRight) {
  struct Case {
    const char* user;
    const char* sql;
    uint16_t code;  // 0: runs
  };
  const Case cases[] = {
      {"bob", "SELECT * INTO fresh FROM t", KVDB_REMOTENOTAUTH},
      {"bob", "SELECT * INTO kept FROM t", KVDB_REMOTENOTAUTH},
      {"carol", "SELECT * INTO kept FROM t", KVDB_REMOTENOTAUTH},
      {"carol", "SELECT * INTO fresh FROM t", 0},
      {"alice", "SELECT * INTO kept FROM t", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ": " + c.sql);
    TDataDirectory* db = c.user == std::string("alice") ? alice_ : Main(Client(c.user, std::string(c.user) + "-pw"));
    if (c.code != 0) {
      EXPECT_EQ(RaisedCode([&] { Run(db, c.sql); }), c.code);
      EXPECT_EQ(Rows("kept"), 1) << "the table it would have replaced keeps its row";
    } else {
      EXPECT_NO_THROW(Run(db, c.sql));
    }
  }
  EXPECT_EQ(Rows("fresh"), 3);
  EXPECT_EQ(Rows("kept"), 3) << "replaced by the user who may drop it";
}

TEST_F(UserRightsTest, AReadOnlyUserCannotHoldWritersOff) {
  TDataDirectory* bob = Main(Client("bob", "bob-pw"));
  auto cursor = [&](bool exclusive) {
    auto c = std::make_unique<TDataCursor>(bob);
    c->SetTableName("t");
    c->SetExclusive(exclusive);
    c->OpenCursor();
    return c;
  };
  EXPECT_EQ(RaisedCode([&] { cursor(true); }), KVDB_REMOTENOTAUTH) << "exclusive open";
  auto c = cursor(false);
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), 0) << "a shared open reads";
  EXPECT_EQ(RaisedCode([&] { c->LockTable(); }), KVDB_REMOTENOTAUTH) << "table lock";
  EXPECT_EQ(RaisedCode([&] { c->GetCurRecord(r.data(), true); }), KVDB_REMOTENOTAUTH) << "locking read";
  EXPECT_EQ(c->GetCurRecord(r.data(), false), 0) << "a plain read";
  EXPECT_EQ(RaisedCode([&] { bob->StartTransaction(); }), KVDB_REMOTENOTAUTH) << "transaction";
  EXPECT_EQ(RaisedCode([&] { Run(bob, "START TRANSACTION"); }), KVDB_REMOTENOTAUTH) << "SQL transaction";

  // Nothing of it held the writer off.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(alice_, "INSERT INTO t VALUES (4)"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A user who may write takes the same holds.
  TDataDirectory* dave = Main(Client("dave", "dave-pw"));
  EXPECT_NO_THROW(dave->StartTransaction());
  EXPECT_NO_THROW(dave->Rollback());
}

TEST_F(UserRightsTest, ATakenRightIsGoneAtOnceAndADeletedUsersSessionsEnd) {
  TRemoteSession* dave_client = Client("dave", "dave-pw");
  TDataDirectory* dave = Main(dave_client);
  EXPECT_EQ(Run(dave, "INSERT INTO t VALUES (5)"), 1);
  TDataCursor c(dave);
  c.SetTableName("t");
  c.OpenCursor();
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  // The cursor appends while the right is there: the rights the session saw
  // then must not outlive the change.
  c.InitRecord(r.data());
  test::SetInt(c, r.data(), 1, 4);
  EXPECT_NO_THROW(c.AppendRecord(r.data()));

  auto admin = Admin();
  admin->ModifyDatabaseUser("main", "dave", kRightRead);
  EXPECT_EQ(RaisedCode([&] { Run(dave, "INSERT INTO t VALUES (6)"); }), KVDB_REMOTENOTAUTH) << "SQL";
  c.InitRecord(r.data());
  test::SetInt(c, r.data(), 1, 6);
  EXPECT_EQ(RaisedCode([&] { c.AppendRecord(r.data()); }), KVDB_REMOTENOTAUTH) << "through an open cursor";
  c.SetToBegin();
  EXPECT_EQ(c.GetNextRecord(r.data()), 0) << "reading is still allowed";
  // A right given again counts from the next opening, as before.
  admin->ModifyDatabaseUser("main", "dave", kRightRead | kRightInsert);
  EXPECT_EQ(Run(dave, "INSERT INTO t VALUES (7)"), 1);

  const uint32_t before = server_->GetSessionCount();
  admin->DeleteUser("dave");
  EXPECT_TRUE(WaitFor([&] { return server_->GetSessionCount() == before - 1; }, 5000))
      << server_->GetSessionCount() << " sessions";
  EXPECT_NE(RaisedCode([&] { Run(dave, "INSERT INTO t VALUES (8)"); }), 0) << "the session is gone";
  EXPECT_EQ(Rows("t"), 6);
}

}  // namespace
}  // namespace kvdb

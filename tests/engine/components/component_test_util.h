// What the component tests share: the process's engine component held for a
// test, a database component on a temporary folder, and a "people" table (ID, Name, City, Age) of five persons opened
// through a dataset, whose secondary indexes each suite chooses.
//
// The database component's suites run twice: as they stand, and again with
// KVDB_REMOTE_CURSORS set, when the default session is a remote session of a
// database server in the test process that serves the same temporary folder
// as database "DB" (the suites over a cursor test's folder switch with it).
// The tests stay as they are; one that cannot run through a server says so
// and why (KVDB_LOCAL_ONLY), a part of one that cannot asks RemoteRun().
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/kvdb_data_set.h"
#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_session.h"
#include "engine/components/kvdb_table.h"
#include "engine/core/data_engine.h"
#include "engine/server/configuration.h"
#include "engine/server/data_server.h"
#include "tests/support/cursor_data_set.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/test_util.h"

namespace kvdb::test {

// The process's engine component, taken before the test's session is made
// and given back after it is gone (the engine core goes with it).
struct EngineComponentHolder {
  EngineComponentHolder() : engine_(GetEngineComponent()) {}
  ~EngineComponentHolder() { FinalizeEngineComponent(); }
  TKVDBEngine* engine_;
};

// Whether this run of the program goes through a remote session: the same
// switch as the cursor tests' (KVDB_REMOTE_CURSORS).
inline bool RemoteRun() { return RemoteCursors(); }

// A database server in the test process on 127.0.0.1 (a port of the
// system's choosing) that serves `folder` as database `database` to user
// "tester" (password "tester-pw") with every right, and to "reader" with the
// read right alone.
class ComponentServer {
 public:
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "tester-pw";

  ComponentServer(const std::string& folder, const std::string& config_file, const std::string& database = "DB",
                  const std::function<void(ServerStartParams&)>& tune = nullptr) {
    // Sessions the server makes are server sessions; those of the
    // components say they are driven by the program and stay client ones.
    GetEngine()->SetServerMode(true);
    ServerStartParams params;
    params.server_name = "Component Server";
    params.main_address = "127.0.0.1";
    params.admin_address = "127.0.0.1";
    params.main_port = 0;
    params.admin_port = 0;
    params.config_file_name = config_file;
    if (tune) tune(params);
    // Refused logins are answered after a short pause, not a long one.
    ServerLimits limits;
    limits.login_failure_base_ms = 20;
    limits.login_failure_max_ms = 100;
    server_ = std::make_unique<TDataServer>(*GetEngine(), params, limits);
    server_->StartServer();
    TConfiguration& c = server_->Configuration();
    bool invalid = false;
    c.AddUser(kUser, kPassword, 100, false, "every right");
    c.AddUser("reader", "reader-pw", 100, false, "reads");
    c.AddDatabase(database, "the tests' database", folder, invalid);
    c.AddDatabaseUser(database, kUser, TConfiguration::AllRights());
    c.AddDatabaseUser(database, "reader", kRightRead);
  }
  ~ComponentServer() {
    server_.reset();
    GetEngine()->SetServerMode(false);
  }
  ComponentServer(const ComponentServer&) = delete;
  ComponentServer& operator=(const ComponentServer&) = delete;

  int Port() const { return server_->MainPort(); }
  TDataServer& Server() { return *server_; }

  // Makes `session` (inactive) a remote session of this server.
  void Point(TKVDBSession& session, const std::string& user = kUser, const std::string& password = kPassword) const {
    session.SetSessionType(stRemote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(Port());
    session.SetRemoteUser(user);
    session.SetRemotePassword(password);
  }

 private:
  std::unique_ptr<TDataServer> server_;
};

// ITEMS (ID, NAME of 20 characters, primary on ID) of `folder`, made and
// filled through a local session before a server serves the folder.
inline void LocalItems(const std::string& folder, const std::function<void(TKVDBTable&)>& use) {
  TKVDBDatabase local(DefaultSession());
  local.SetDatabaseName("LOCALDB");
  local.SetDirectoryName(folder);
  TKVDBTable items;
  items.SetDatabaseName("LOCALDB");
  items.SetTableName("ITEMS");
  use(items);
}
inline void MakeItemsTable(const std::string& folder) {
  LocalItems(folder, [](TKVDBTable& items) {
    items.FieldDefs().Add("ID", db::ftInteger, 0, true);
    items.FieldDefs().Add("NAME", db::ftString, 20);
    items.IndexDefs().Add("", "ID", db::ixPrimary | db::ixUnique);
    items.CreateTable();
  });
}
// `db` (made on the remote session `session_name`) names the server's folder
// "DB" as "Stock", and `table` opens ITEMS there.
inline void OpenRemoteItems(TKVDBDatabase& db, TKVDBTable& table, const std::string& session_name) {
  db.SetDatabaseName("Stock");
  db.SetRemoteDatabase("DB");
  table.SetSessionName(session_name);
  table.SetDatabaseName("Stock");
  table.SetTableName("ITEMS");
  table.Open();
}
// Rows 1..rows (NAME "n<ID>").
inline void FillItemsTable(const std::string& folder, int rows, bool exclusive) {
  LocalItems(folder, [&](TKVDBTable& items) {
    items.SetExclusive(exclusive);
    items.Open();
    for (int i = 1; i <= rows; ++i) {
      items.Append();
      items.FieldByName("ID")->SetAsInteger(i);
      items.FieldByName("NAME")->SetAsString("n" + std::to_string(i));
      items.Post();
    }
  });
}

// The default session's database "DB" on a temporary folder (not opened),
// and table components of it; the engine component goes with the test.
// In the remote run the default session is a remote session of a server
// that serves the folder as "DB".
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetEngineComponent();
    if (RemoteRun()) {
      server_ = std::make_unique<ComponentServer>(dir_.path(), config_dir_.File("server.scf"));
      server_->Point(*DefaultSession());
    }
    database_ = std::make_unique<TKVDBDatabase>(DefaultSession());
    database_->SetDatabaseName("DB");
    database_->SetDirectoryName(dir_.path());
    if (server_) database_->SetRemoteDatabase("DB");
  }
  void TearDown() override {
    database_.reset();
    if (server_) {
      // Logged out before the server goes, so that nothing waits on it.
      DefaultSession()->SetActive(false);
      server_.reset();
    }
    FinalizeEngineComponent();
  }

  std::unique_ptr<TKVDBTable> NewTable(const std::string& name) {
    auto t = std::make_unique<TKVDBTable>();
    t->SetDatabaseName("DB");
    t->SetTableName(name);
    return t;
  }

  TempDir dir_;
  TempDir config_dir_;
  std::unique_ptr<ComponentServer> server_;
  std::unique_ptr<TKVDBDatabase> database_;
};

using Ids = std::vector<int32_t>;

// The fields of the usual "items" table: ID, Name (string 20) and Qty.
inline std::vector<FieldShape> ItemFields() {
  return {{.name = "ID"}, {.name = "Name", .type = dtString, .size = 20}, {.name = "Qty"}};
}

struct Person {
  int32_t id;
  const char* name;
  const char* city;
  int32_t age;
};

// Name order (case-insensitive): anna, bob, Carl, Mia, Zoe.
// City and age order: Bergen 22, Bergen 35, Oslo 30, Oslo 41, Trondheim 25.
inline constexpr Person kPeople[] = {{1, "Mia", "Oslo", 30},
                                     {2, "anna", "Bergen", 35},
                                     {3, "Zoe", "Oslo", 41},
                                     {4, "bob", "Trondheim", 25},
                                     {5, "Carl", "Bergen", 22}};

class PeopleTest : public CursorTest {
 protected:
  // Creates the table with a unique primary index on ID and the given
  // secondary indexes (fields 1 ID, 2 Name, 3 City, 4 Age), opens ds_ on it,
  // appends kPeople and goes to the first record.
  void MakePeople(const std::vector<IndexShape>& secondary) {
    std::vector<FieldShape> fields(4);
    fields[0].name = "ID";
    fields[1].name = "Name";
    fields[1].type = dtString;
    fields[1].size = 20;
    fields[2].name = "City";
    fields[2].type = dtString;
    fields[2].size = 20;
    fields[3].name = "Age";
    IndexShape primary{"", {1}, true};
    CreateTableFiles("people", MakeStructure(fields, &primary, secondary));
    ds_ = NewDataSet();
    ds_->Open();
    for (const Person& p : kPeople) Add(*ds_, p.id, p.name, p.city, p.age);
    ds_->First();
  }

  std::unique_ptr<CursorDataSet> NewDataSet() {
    return std::make_unique<CursorDataSet>([this] { return OpenCursor("people"); });
  }

  static void Add(TKVDBDataSet& ds, int32_t id, const char* name, const char* city, int32_t age) {
    ds.Append();
    ds.FieldByName("ID")->SetAsInteger(id);
    ds.FieldByName("Name")->SetAsString(name);
    ds.FieldByName("City")->SetAsString(city);
    ds.FieldByName("Age")->SetAsInteger(age);
    ds.Post();
  }

  static int32_t Id(TKVDBDataSet& ds) { return ds.FieldByName("ID")->AsInteger(); }
  int32_t Id() { return Id(*ds_); }

  static Ids AllIds(TKVDBDataSet& ds) {
    Ids ids;
    for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(Id(ds));
    return ids;
  }
  Ids AllIds() { return AllIds(*ds_); }

  std::unique_ptr<CursorDataSet> ds_;
};

}  // namespace kvdb::test

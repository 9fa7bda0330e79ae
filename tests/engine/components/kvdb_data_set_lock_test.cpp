// Editing through the dataset between two processes, set up as the inventory
// program sets itself up: a session component with its default record
// locking (pessimistic, 15 retries 100 ms apart) or switched to optimistic,
// a database component on the folder, and a dataset over a cursor of it.
// The other process is this test program started again on
// DataSetLockChild.Scenario, which reads what to do from the environment.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/kvdb_data_set.h"
#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_session.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "tests/support/cursor_data_set.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

constexpr const char* kChildVariable = "KVDB_DATASET_LOCK_CHILD";
const char* const kLockFailed = "KVDB Engine Error # 10258 Cannot lock record in the table 'items'";

// One process's side: session, database and a dataset on the table "items"
// (ID, Name), positioned on the record with ID 1.
class InventorySide {
 public:
  InventorySide(const std::string& folder, TLockProtocol protocol) {
    GetEngineComponent();
    session_ = new TKVDBSession();
    session_->SetSessionName("SESSION");
    session_->SetLockProtocol(protocol);
    session_->SetActive(true);
    database_ = std::make_unique<TKVDBDatabase>(session_);
    database_->SetDatabaseName("DB");
    database_->SetDirectoryName(folder);
    database_->Open();
    TDataDirectory* directory = database_->Directory();
    data_set = std::make_unique<CursorDataSet>([directory] {
      auto c = std::make_unique<TDataCursor>(directory);
      c->SetTableName("items");
      c->OpenCursor();
      return c;
    });
    data_set->Open();
    EXPECT_TRUE(data_set->Locate("ID", {1}, 0));
  }
  ~InventorySide() {
    data_set.reset();
    database_.reset();
    FinalizeEngineComponent();
  }

  std::string Name() { return data_set->FieldByName("Name")->AsString(); }
  void SetName(const std::string& name) { data_set->FieldByName("Name")->SetAsString(name); }

  std::unique_ptr<CursorDataSet> data_set;

 private:
  TKVDBSession* session_ = nullptr;  // freed with the engine component
  std::unique_ptr<TKVDBDatabase> database_;
};

int RunChild(const std::string& scenario, const std::string& folder) {
  return test::RunChildTest("DataSetLockChild.Scenario", kChildVariable, scenario + "|" + folder);
}

TEST(DataSetLockChild, Scenario) {
  const char* setting = std::getenv(kChildVariable);
  if (!setting) GTEST_SKIP() << "runs only as the child of a locking test";
  const std::string text = setting;
  const std::string scenario = text.substr(0, text.find('|'));
  const std::string folder = text.substr(text.find('|') + 1);
  InventorySide side(folder, lpPessimistic);
  TKVDBDataSet& ds = *side.data_set;
  if (scenario == "edit-waits") {
    const auto start = std::chrono::steady_clock::now();
    try {
      ds.Edit();
      ADD_FAILURE() << "the edit took a record another process holds";
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KVDB_RECLOCKFAILED);
      EXPECT_EQ(std::string(e.what()), kLockFailed);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(15 * 100 - 50)) << "15 retries, 100 ms apart";
    EXPECT_EQ(ds.State(), db::dsBrowse);
  } else if (scenario == "edit-posts") {
    ds.Edit();
    side.SetName("child");
    ds.Post();
  } else {
    ADD_FAILURE() << "unknown scenario " << scenario;
  }
}

class DataSetLockTest : public ::testing::Test {
 protected:
  DataSetLockTest() {
    TDataSession session(GetEngine());
    TDataCursor c(session.OpenDirectory("Setup", dir_.path()));
    c.SetTableName("items");
    c.SetExclusive(true);
    test::IndexShape primary{"", {1}, true};
    c.CreateTable(test::MakeStructure({{"ID", dtInteger}, {"Name", dtString, 20}}, &primary));
    c.OpenCursor();
    for (int32_t id : {1, 2}) {
      std::vector<uint8_t> r = c.CreateRecordBuffer();
      c.InitRecord(r.data());
      test::SetInt(c, r.data(), 1, id);
      test::SetText(c, r.data(), 2, "parent");
      c.AppendRecord(r.data());
    }
  }

  test::TempDir dir_;
};

TEST_F(DataSetLockTest, PessimisticEditHoldsTheRecordAgainstAnotherProcess) {
  InventorySide side(dir_.path(), lpPessimistic);
  TKVDBDataSet& ds = *side.data_set;
  ds.Edit();  // takes the record lock
  EXPECT_EQ(RunChild("edit-waits", dir_.path()), 0);
  side.SetName("mine");
  ds.Post();  // gives it back
  EXPECT_EQ(RunChild("edit-posts", dir_.path()), 0);
  ds.Refresh();
  EXPECT_EQ(side.Name(), "child");

  // A cancelled edit gives the lock back as well.
  ds.Edit();
  ds.Cancel();
  EXPECT_EQ(RunChild("edit-posts", dir_.path()), 0);
}

TEST_F(DataSetLockTest, OptimisticPostDetectsWhatAnotherProcessChanged) {
  InventorySide side(dir_.path(), lpOptimistic);
  TKVDBDataSet& ds = *side.data_set;
  ds.Edit();  // takes no lock
  side.SetName("mine");
  EXPECT_EQ(RunChild("edit-posts", dir_.path()), 0);
  try {
    ds.Post();
    ADD_FAILURE() << "the post overwrote another process's change";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_KEYORRECDELETED);
  }
  EXPECT_EQ(ds.State(), db::dsEdit);
  ds.Cancel();
  EXPECT_EQ(side.Name(), "child");
  // An edit of the record as it now stands posts.
  ds.Edit();
  side.SetName("mine");
  ds.Post();
  ds.Close();
  ds.Open();
  ASSERT_TRUE(ds.Locate("ID", {1}, 0));
  EXPECT_EQ(side.Name(), "mine");
}

}  // namespace
}  // namespace kvdb

// What the component tests share: the process's engine component held for a
// test, a database component on a temporary folder, and a "people" table (ID, Name, City, Age) of five persons opened
// through a dataset, whose secondary indexes each suite chooses.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/kvdb_data_set.h"
#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_session.h"
#include "engine/components/kvdb_table.h"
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

// The default session's database "DB" on a temporary folder (not opened),
// and table components of it; the engine component goes with the test.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetEngineComponent();
    database_ = std::make_unique<TKVDBDatabase>(DefaultSession());
    database_->SetDatabaseName("DB");
    database_->SetDirectoryName(dir_.path());
  }
  void TearDown() override {
    database_.reset();
    FinalizeEngineComponent();
  }

  std::unique_ptr<TKVDBTable> NewTable(const std::string& name) {
    auto t = std::make_unique<TKVDBTable>();
    t->SetDatabaseName("DB");
    t->SetTableName(name);
    return t;
  }

  TempDir dir_;
  std::unique_ptr<TKVDBDatabase> database_;
};

using Ids = std::vector<int32_t>;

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

// The table component on real tables: structure made through the component
// read by the cursor and the reverse, restructuring with its events, the
// table-level operations, import and export, streams, the maintenance event
// relays, and master/detail through a key range.
#include "engine/components/kvdb_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_session.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "platform/db/data_source.h"
#include "platform/db/memory_stream.h"
#include "tests/engine/components/component_test_util.h"
#include "tests/support/cursor_data_set.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using db::TDataSource;
using db::TMemoryStream;
using test::RaisedCode;

class TableComponent : public test::DatabaseTest {
 protected:
  // ITEMS: ID (autoinc), NAME (string 30, required), QTY (integer), with
  // the primary index on ID and ByName on NAME.
  std::unique_ptr<TKVDBTable> MakeItems(const std::string& name = "ITEMS") {
    auto t = NewTable(name);
    t->FieldDefs().Add("ID", db::ftAutoInc);
    t->FieldDefs().Add("NAME", db::ftString, 30, true);
    t->FieldDefs().Add("QTY", db::ftInteger);
    t->IndexDefs().Add("ByName", "NAME", 0);
    t->IndexDefs().Add("", "ID", db::ixPrimary | db::ixUnique);
    t->CreateTable();
    return t;
  }

  static void AddItem(TKVDBTable& t, const std::string& name, int32_t qty) {
    t.Append();
    t.FieldByName("NAME")->SetAsString(name);
    t.FieldByName("QTY")->SetAsInteger(qty);
    t.Post();
  }

  // Every row as "NAME:QTY" in the table's order.
  static std::vector<std::string> Rows(TKVDBTable& t) {
    std::vector<std::string> rows;
    for (t.First(); !t.Eof(); t.Next())
      rows.push_back(t.FieldByName("NAME")->AsString() + ":" + t.FieldByName("QTY")->AsString());
    return rows;
  }

  std::unique_ptr<TDataCursor> Cursor(const std::string& name, bool open = true, bool exclusive = false) {
    auto c = std::make_unique<TDataCursor>(database_->Directory());
    c->SetTableName(name);
    c->SetExclusive(exclusive);
    if (open) c->OpenCursor();
    return c;
  }
};

// ---------------------------------------------------------------------------
// Structure both ways

TEST_F(TableComponent, ATableCreatedThroughTheComponentOpensThroughTheCursor) {
  auto t = MakeItems();
  // The primary definition moved to the front; fields were numbered.
  ASSERT_EQ(t->IndexDefs().Count(), 2);
  EXPECT_TRUE(t->IndexDefs()[0]->Options() & db::ixPrimary);
  EXPECT_EQ(t->IndexDefs()[1]->Name(), "ByName");
  EXPECT_EQ(t->FieldDefs()[2]->FieldNo(), 3);
  EXPECT_FALSE(t->Active());
  // The table operation held the database only for its duration.
  EXPECT_EQ(t->DBFlags(), 0);

  database_->Open();
  auto c = Cursor("items");
  ASSERT_EQ(c->GetFieldCount(), 3u);
  EXPECT_EQ(c->GetFieldDescriptor(2).name, "NAME");
  EXPECT_EQ(c->GetFieldDescriptor(2).size, 30);
  EXPECT_EQ(c->GetFieldDescriptor(1).sub_type, dstAutoInc);
  EXPECT_FALSE(c->IsDefaultPrimaryIndex());
  EXPECT_EQ(c->GetSecondaryIndexCount(), 1u);
  EXPECT_TRUE(c->IndexExists("ByName"));
  // A row the cursor writes is read by the component, in the named index.
  std::vector<uint8_t> record(c->GetRecordSize() + 64, 0);
  c->InitRecord(record.data());
  test::SetText(*c, record.data(), 2, "lamp");
  test::SetInt(*c, record.data(), 3, 4);
  c->AppendRecord(record.data());
  c.reset();

  t->SetIndexName("ByName");
  t->Open();
  AddItem(*t, "chair", 2);
  EXPECT_EQ(Rows(*t), (std::vector<std::string>{"chair:2", "lamp:4"}));
  EXPECT_TRUE(t->Exists());
  // A required field is refused at post, by the component's own check.
  t->Append();
  EXPECT_EQ(DatabaseMessage([&] { t->Post(); }), "Field 'NAME' must have a value");
  t->Cancel();
}

// A required AutoInc key is filled by the engine at post: appends need no
// value for it, whether the table component or a query opens the table.
TEST_F(TableComponent, ARequiredAutoIncKeyDoesNotMakeAppendsFail) {
  auto t = NewTable("KEYED");
  t->FieldDefs().Add("ID", db::ftAutoInc, 0, true);
  t->FieldDefs().Add("NAME", db::ftString, 30, true);
  t->FieldDefs().Add("QTY", db::ftInteger);
  t->IndexDefs().Add("", "ID", db::ixPrimary);
  t->CreateTable();
  t->Open();
  EXPECT_FALSE(t->FieldByName("ID")->Required());
  AddItem(*t, "lamp", 1);
  AddItem(*t, "desk", 2);
  EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 2);
  // The other required field is still checked.
  t->Append();
  EXPECT_EQ(DatabaseMessage([&] { t->Post(); }), "Field 'NAME' must have a value");
  t->Cancel();
  t->Close();
  // The stored definition keeps the key required.
  t->InitFieldDefs();
  EXPECT_TRUE(t->FieldDefs()[0]->Required());
}

TEST_F(TableComponent, ATableTheCursorCreatedGivesTheComponentItsDefinitions) {
  database_->Open();
  {
    TDataCursor c(database_->Directory());
    c.SetTableName("parts");
    c.SetExclusive(true);
    std::vector<test::FieldShape> fields = {{"CODE", dtString, 10}, {"PRICE", dtFloat}, {"NOTE", dtBlob}};
    fields[0].required = true;
    fields[2].sub_type = dstMemo;
    test::IndexShape primary{"", {1}, true};
    c.CreateTable(test::MakeStructure(fields, &primary, {{"ByPrice", {2}, false, true, false, {true}}}));
  }
  auto t = NewTable("PARTS");
  EXPECT_TRUE(t->Exists());
  t->FieldDefs().Update();
  ASSERT_EQ(t->FieldDefs().Count(), 3);
  EXPECT_EQ(t->FieldDefs()[0]->Name(), "CODE");
  EXPECT_EQ(t->FieldDefs()[0]->Size(), 10);
  EXPECT_TRUE(t->FieldDefs()[0]->Required());
  EXPECT_EQ(t->FieldDefs()[1]->DataType(), db::ftFloat);
  EXPECT_EQ(t->FieldDefs()[2]->DataType(), db::ftMemo);
  EXPECT_FALSE(t->StoreDefs());
  t->IndexDefs().Update();
  ASSERT_EQ(t->IndexDefs().Count(), 2);
  EXPECT_EQ(t->IndexDefs()[0]->Fields(), "CODE");
  EXPECT_TRUE(t->IndexDefs()[0]->Options() & db::ixPrimary);
  EXPECT_EQ(t->IndexDefs()[1]->Name(), "ByPrice");
  EXPECT_TRUE(t->IndexDefs()[1]->Options() & db::ixDescending);
  EXPECT_EQ(t->DBFlags(), 0);

  t->SetIndexFieldNames("CODE");
  t->Open();
  t->Append();
  t->FieldByName("CODE")->SetAsString("b");
  t->FieldByName("PRICE")->SetAsFloat(1.5);
  t->Post();
  t->Append();
  t->FieldByName("CODE")->SetAsString("a");
  t->FieldByName("PRICE")->SetAsFloat(0.5);
  t->Post();
  t->First();
  EXPECT_EQ(t->FieldByName("CODE")->AsString(), "a");
  // An index for fields nobody indexed is refused.
  EXPECT_EQ(DatabaseMessage([&] { t->SetIndexFieldNames("PRICE"); }), "No index for fields 'PRICE'");
  EXPECT_EQ(t->IndexFieldNames(), "CODE");
  t->SetIndexName("ByPrice");
  EXPECT_EQ(t->IndexFieldNames(), "");
  t->First();
  EXPECT_EQ(t->FieldByName("CODE")->AsString(), "b");
}

TEST_F(TableComponent, NamesPathsAndMisuse) {
  // A table without a database opens the current folder as its database
  // (a folder of this machine: not through a server).
  if (!test::RemoteRun()) {
    test::TempDir current;
    test::ScopedCurrentDir in_current(current.path());
    TKVDBTable t;
    EXPECT_FALSE(t.Exists());
    EXPECT_EQ(DatabaseMessage([&] { t.Open(); }), "Missing table name");
    t.SetTableName(dir_.path() + "/stock.dat");
    EXPECT_EQ(t.TableName(), "stock.dat");
    EXPECT_EQ(t.DatabaseName(), dir_.path() + "/");
    EXPECT_FALSE(t.Exists());
    EXPECT_EQ(RaisedCode([&] { t.Open(); }), KVDB_OSENOENT);
    EXPECT_EQ(t.DBFlags(), 0);
    t.SetSessionName("nope");
    EXPECT_EQ(DatabaseMessage([&] { t.Exists(); }), "Session name 'nope' is not valid");
    t.SetSessionName("");
  }

  auto items = MakeItems();
  items->Open();
  EXPECT_EQ(DatabaseMessage([&] { items->SetTableName("other"); }), "Cannot perform this operation on an open dataset");
  EXPECT_EQ(DatabaseMessage([&] { items->CreateTable(); }), "Cannot perform this operation on an open dataset");
  EXPECT_EQ(DatabaseMessage([&] { items->DeleteTable(); }), "Cannot perform this operation on an open dataset");
  EXPECT_EQ(DatabaseMessage([&] { items->SetExclusive(true); }), "Cannot perform this operation on an open dataset");
  // Creating over an existing table is the engine's refusal.
  auto twin = MakeItems("twin");
  EXPECT_EQ(RaisedCode([&] { twin->CreateTable(); }), KVDB_TABLEEXISTS);
  // Two primary definitions.
  auto bad = NewTable("bad");
  bad->FieldDefs().Add("A", db::ftInteger);
  bad->IndexDefs().Add("P1", "A", db::ixPrimary);
  bad->IndexDefs().Add("P2", "A", db::ixPrimary);
  EXPECT_EQ(DatabaseMessage([&] { bad->CreateTable(); }), "Only one primary index allowed per table");
  EXPECT_FALSE(bad->Exists());
}

TEST_F(TableComponent, OnlySecondaryDefinitionsGiveTheDefaultPrimaryIndex) {
  auto t = NewTable("loose");
  t->FieldDefs().Add("A", db::ftInteger);
  t->FieldDefs().Add("B", db::ftString, 5);
  t->IndexDefs().Add("ByB", "B", 0);
  t->CreateTable();
  database_->Open();
  auto c = Cursor("loose");
  EXPECT_TRUE(c->IsDefaultPrimaryIndex());
  EXPECT_EQ(c->GetSecondaryIndexCount(), 1u);
  c.reset();
  auto reader = NewTable("loose");
  reader->IndexDefs().Update();
  ASSERT_EQ(reader->IndexDefs().Count(), 2);
  EXPECT_EQ(reader->IndexDefs()[0]->Name(), "");
  EXPECT_EQ(reader->IndexDefs()[0]->Fields(), "RecordID");
}

TEST_F(TableComponent, WithoutFieldDefsThePersistentFieldsGiveTheStructure) {
  auto t = NewTable("made");
  t->AddField(std::make_unique<db::TField>(t.get(), "CODE", db::ftString, 8))->SetRequired(true);
  t->AddField(std::make_unique<db::TField>(t.get(), "AMOUNT", db::ftCurrency));
  t->CreateTable();
  ASSERT_EQ(t->FieldDefs().Count(), 2);
  EXPECT_EQ(t->FieldDefs()[1]->FieldNo(), 2);
  database_->Open();
  auto c = Cursor("made");
  ASSERT_EQ(c->GetFieldCount(), 2u);
  EXPECT_EQ(c->GetFieldDescriptor(1).name, "CODE");
  EXPECT_EQ(c->GetFieldDescriptor(1).size, 8);
  EXPECT_TRUE(c->GetFieldDescriptor(1).required);
  EXPECT_EQ(c->GetFieldDescriptor(2).sub_type, dstMoney);
  c.reset();
  // The same fields read and write the table once it is open.
  t->Open();
  t->Append();
  t->FieldByName("CODE")->SetAsString("k1");
  t->FieldByName("AMOUNT")->SetAsCurrency(2.5);
  t->Post();
  t->Close();
  t->Open();
  EXPECT_EQ(t->FieldByName("CODE")->AsString(), "k1");
  EXPECT_EQ(t->FieldByName("AMOUNT")->AsCurrency(), 2.5);
  t->Close();
  // A persistent field the table lacks fails the open.
  auto stray = NewTable("made");
  stray->AddField(std::make_unique<db::TField>(stray.get(), "GONE", db::ftInteger));
  EXPECT_EQ(DatabaseMessage([&] { stray->Open(); }), "Field 'GONE' not found");
  EXPECT_FALSE(stray->Active());
}

// A field object kept across a close reads the table opened next where
// that table keeps the value, NULL included, not where the last one did.
TEST_F(TableComponent, APersistentFieldReadsWhereTheTableOpenedNextKeepsItsValue) {
  struct Row {
    const char* table;
    const char* before;  // a string field ahead of AMOUNT (null: none)
    std::optional<int32_t> amount;
  };
  const Row rows[] = {{"narrow", nullptr, 7}, {"wide", "a note ahead", 42}, {"wide", "a note ahead", std::nullopt}};
  for (const char* name : {"narrow", "wide"}) {
    auto made = NewTable(name);
    if (std::string(name) == "wide") made->FieldDefs().Add("NOTE", db::ftString, 30);
    made->FieldDefs().Add("AMOUNT", db::ftInteger);
    made->CreateTable();
    made->Open();
    for (const Row& r : rows) {
      if (std::string(r.table) != name) continue;
      made->Append();
      if (r.before) made->FieldByName("NOTE")->SetAsString(r.before);
      if (r.amount) made->FieldByName("AMOUNT")->SetAsInteger(*r.amount);
      made->Post();
    }
    made->Close();
  }
  auto t = NewTable("narrow");
  db::TField* amount = t->AddField(std::make_unique<db::TField>(t.get(), "AMOUNT", db::ftInteger));
  for (const char* name : {"narrow", "wide", "narrow"}) {
    SCOPED_TRACE(name);
    t->SetTableName(name);
    t->Open();
    for (const Row& r : rows) {
      if (std::string(r.table) != name) continue;
      EXPECT_EQ(amount->IsNull(), !r.amount);
      if (r.amount) EXPECT_EQ(amount->AsInteger(), *r.amount);
      if (!r.amount) EXPECT_TRUE(amount->GetValue().IsNull());
      t->Next();
    }
    EXPECT_TRUE(t->Eof());
    t->Close();
  }
}

// ---------------------------------------------------------------------------
// Restructuring

TEST_F(TableComponent, AlterTableKeepsValuesByFieldNumberAndReportsProgressAndLoss) {
  auto t = MakeItems();
  t->Open();
  AddItem(*t, "a long name indeed", 1);
  AddItem(*t, "b", 2);
  AddItem(*t, "b", 3);
  t->Close();

  // Field 2 renamed and shortened, field 3 dropped, a new field (number 0)
  // added, and a unique index that the second "b" violates.
  t->FieldDefs().Update();
  t->FieldDefs()[1]->SetName("TITLE");
  t->FieldDefs()[1]->SetSize(6);
  t->FieldDefs().Delete(2);
  t->FieldDefs().Add("NOTE", db::ftString, 10);
  t->FieldDefs()[2]->SetFieldNo(0);
  t->IndexDefs().Clear();
  t->IndexDefs().Add("", "ID", db::ixPrimary | db::ixUnique);
  t->IndexDefs().Add("ByTitle", "TITLE", db::ixUnique);
  EXPECT_TRUE(t->StoreDefs());

  std::vector<uint16_t> progress;
  std::vector<TDataLossCause> losses;
  t->OnAlterProgress = [&](TKVDBDataSet& ds, uint16_t p) {
    EXPECT_EQ(&ds, t.get());
    progress.push_back(p);
  };
  t->OnDataLost = [&](TKVDBDataSet&, TDataLossCause cause, const std::string& context, bool& go_on, bool&) {
    EXPECT_FALSE(context.empty());
    losses.push_back(cause);
    go_on = true;
  };
  t->AlterTable();
  // The table numbers its fields by position again, and so do the definitions.
  EXPECT_EQ(t->FieldDefs()[2]->FieldNo(), 3);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // The dropped field, once per record, then the second "b".
  EXPECT_EQ(losses, (std::vector<TDataLossCause>{dlFieldDeletion, dlFieldDeletion, dlFieldDeletion, dlKeyViolation}));

  t->SetIndexName("ByTitle");
  t->Open();
  ASSERT_EQ(t->FieldCount(), 3);
  EXPECT_EQ(t->Fields(2)->FieldName(), "NOTE");
  EXPECT_EQ(t->RecordCount(), 2);
  t->First();
  EXPECT_EQ(t->FieldByName("TITLE")->AsString(), "a long");
  // The new field was numbered above every field the table had, the dropped
  // one included: it did not take the dropped field's values.
  EXPECT_TRUE(t->FieldByName("NOTE")->IsNull());
  t->Edit();
  t->FieldByName("NOTE")->SetAsString("kept");
  t->Post();
  t->Next();
  EXPECT_EQ(t->FieldByName("TITLE")->AsString(), "b");
  EXPECT_TRUE(t->FieldByName("NOTE")->IsNull());
  EXPECT_EQ(DatabaseMessage([&] { t->AlterTable(); }), "Cannot perform this operation on an open dataset");
  t->Close();

  // A second restructure keeps the values of the first one's new field.
  t->FieldDefs().Add("EXTRA", db::ftInteger);
  t->FieldDefs()[3]->SetFieldNo(0);
  t->AlterTable();
  EXPECT_EQ(t->FieldDefs()[3]->FieldNo(), 4);
  t->Open();
  t->First();
  EXPECT_EQ(t->FieldByName("NOTE")->AsString(), "kept");
  EXPECT_TRUE(t->FieldByName("EXTRA")->IsNull());
}

// ---------------------------------------------------------------------------
// Delete, empty, rename

TEST_F(TableComponent, DeleteEmptyAndRename) {
  auto t = MakeItems();
  t->Open();
  AddItem(*t, "x", 1);
  AddItem(*t, "y", 2);
  // Emptying needs the table to itself.
  EXPECT_EQ(RaisedCode([&] { t->EmptyTable(); }), KVDB_NEEDEXCLACCESS);
  t->Close();
  t->SetExclusive(true);
  t->Open();
  t->EmptyTable();
  EXPECT_TRUE(t->IsEmpty());
  AddItem(*t, "z", 3);
  t->Close();

  t->RenameTable("stock");
  EXPECT_EQ(t->TableName(), "stock");
  EXPECT_FALSE(NewTable("items")->Exists());
  t->Open();
  EXPECT_EQ(Rows(*t), std::vector<std::string>{"z:3"});
  t->Close();
  t->SetExclusive(false);
  t->EmptyTable();  // closed: a cursor of its own
  t->Open();
  EXPECT_TRUE(t->IsEmpty());
  t->Close();
  t->DeleteTable();
  EXPECT_FALSE(t->Exists());
  EXPECT_EQ(t->DBFlags(), 0);
}

// ---------------------------------------------------------------------------
// Import and export

TEST_F(TableComponent, ExportAndImportRoundTripOpenOrClosedWithProgress) {
  auto source = MakeItems();
  source->Open();
  for (int i = 0; i < 40; ++i) AddItem(*source, "item" + std::to_string(i), i * 3);
  const std::vector<std::string> expected = Rows(*source);
  source->Close();
  const uint32_t moved = 40;

  // Closed: a cursor of its own, and the table stays closed.
  const std::string all = dir_.path() + "/all.txt";
  std::vector<uint16_t> exported;
  source->OnExportProgress = [&](TKVDBDataSet&, uint16_t p) { exported.push_back(p); };
  EXPECT_EQ(source->ExportTable(all, ';', true), moved);
  EXPECT_FALSE(source->Active());
  EXPECT_EQ(source->DBFlags(), 0);
  ASSERT_FALSE(exported.empty());
  EXPECT_EQ(exported.back(), 100);
  {
    std::ifstream in(all);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header, "ID;NAME;QTY\r");
  }

  // Open: the dataset sees the imported rows at once.
  auto target = MakeItems("copy");
  target->Open();
  std::vector<uint16_t> imported;
  target->OnImportProgress = [&](TKVDBDataSet&, uint16_t p) { imported.push_back(p); };
  EXPECT_EQ(target->ImportTable(all, ';', true), moved);
  EXPECT_EQ(target->RecordCount(), 40);
  EXPECT_EQ(Rows(*target), expected);
  ASSERT_FALSE(imported.empty());
  EXPECT_EQ(imported.back(), 100);
  EXPECT_TRUE(std::is_sorted(imported.begin(), imported.end()));

  // Named columns: an unknown name on import is a column that is skipped;
  // on export it is the cursor's error.
  const std::string some = dir_.path() + "/some.txt";
  EXPECT_EQ(source->ExportTable(some, ',', false, {"QTY", "NAME"}), moved);
  auto narrow = MakeItems("narrow");
  EXPECT_EQ(narrow->ImportTable(some, ',', false, {"NOPE", "NAME"}), moved);
  narrow->Open();
  narrow->First();
  EXPECT_EQ(narrow->FieldByName("NAME")->AsString(), "item0");
  EXPECT_TRUE(narrow->FieldByName("QTY")->IsNull());
  EXPECT_EQ(RaisedCode([&] { source->ExportTable(some, ',', false, {"NOPE"}); }), 9985);
}

// ---------------------------------------------------------------------------
// Streams

TEST_F(TableComponent, SaveToAndLoadFromStreamRoundTripWithProgress) {
  auto source = MakeItems();
  source->Open();
  for (int i = 0; i < 25; ++i) AddItem(*source, "s" + std::to_string(i), i);
  const std::vector<std::string> expected = Rows(*source);
  source->First();
  source->Next();
  TMemoryStream stream;
  stream.Write("old contents", 12);
  std::vector<uint16_t> saved;
  source->OnSaveToStreamProgress = [&](TKVDBDataSet&, uint16_t p) { saved.push_back(p); };
  source->SaveToStream(stream);
  // The dataset stays where it was.
  EXPECT_EQ(source->FieldByName("NAME")->AsString(), "s1");
  ASSERT_GT(stream.Size(), 12);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.back(), 100);

  // Into a closed table, then an open one: both hold the rows.
  auto closed = MakeItems("closed");
  std::vector<uint16_t> loaded;
  closed->OnLoadFromStreamProgress = [&](TKVDBDataSet&, uint16_t p) { loaded.push_back(p); };
  closed->LoadFromStream(stream);
  EXPECT_FALSE(closed->Active());
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded.back(), 100);
  closed->Open();
  EXPECT_EQ(Rows(*closed), expected);

  auto open = MakeItems("open");
  open->Open();
  open->LoadFromStream(stream);
  EXPECT_EQ(open->RecordCount(), 25);
  EXPECT_EQ(Rows(*open), expected);

  // A damaged stream changes nothing and is the engine's load error.
  TMemoryStream bad;
  bad.Write(stream.Bytes().data(), 40);
  EXPECT_EQ(RaisedCode([&] { open->LoadFromStream(bad); }), KVDB_LOADSTREAMERROR);
  EXPECT_EQ(open->RecordCount(), 25);
}

// ---------------------------------------------------------------------------
// The relays of the other long operations

TEST_F(TableComponent, EveryMaintenanceRelayReachesItsEvent) {
  auto t = MakeItems();
  t->Open();
  for (int i = 0; i < 30; ++i) AddItem(*t, "r" + std::to_string(i), i);
  t->Close();
  database_->Open();

  std::vector<std::string> seen;
  auto percent = [&](const char* name) {
    return [&seen, name](TKVDBDataSet&, uint16_t p) {
      EXPECT_LE(p, 100);
      seen.push_back(std::string(name) + (p == 100 ? " 100" : ""));
    };
  };
  auto stepped = [&](const char* name) {
    return [&seen, name](TKVDBDataSet&, const std::string& step, uint16_t p) {
      EXPECT_LE(p, 100);
      EXPECT_FALSE(step.empty());
      seen.push_back(name);
    };
  };
  auto log = [&](const char* name) {
    return [&seen, name](TKVDBDataSet&, const std::string&) { seen.push_back(name); };
  };
  t->OnIndexProgress = percent("index");
  t->OnOptimizeProgress = percent("optimize");
  t->OnVerifyProgress = stepped("verify");
  t->OnVerifyLog = log("verify log");
  t->OnRepairProgress = stepped("repair");
  t->OnRepairLog = log("repair log");

  struct Case {
    const char* event;
    std::function<void(TDataCursor&)> run;
  };
  const std::vector<Case> cases = {
      {"index 100",
       [&](TDataCursor& c) {
         c.SetProgressCallback(t->IndexProgressCallback());
         c.OpenCursor();
         c.AddSecondaryIndex(test::MakeIndex({"ByQty", {3}}, c.FieldDescriptors()), {.progress_wanted = true});
       }},
      {"optimize 100",
       [&](TDataCursor& c) {
         c.SetProgressCallback(t->OptimizeProgressCallback());
         c.OptimizeTable("", false, true);
       }},
      {"verify",
       [&](TDataCursor& c) {
         c.SetSteppedProgressCallback(t->VerifyProgressCallback());
         c.SetLogCallback(t->VerifyLogCallback());
         c.RepairTable({.verify_only = true, .log_wanted = true, .steps_wanted = true});
       }},
      {"repair",
       [&](TDataCursor& c) {
         c.SetSteppedProgressCallback(t->RepairProgressCallback());
         c.SetLogCallback(t->RepairLogCallback());
         c.RepairTable({.log_wanted = true, .steps_wanted = true});
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.event);
    seen.clear();
    auto c = Cursor("items", false, true);
    k.run(*c);
    EXPECT_NE(std::find(seen.begin(), seen.end(), k.event), seen.end());
  }
  // An unassigned event is skipped: the relay still lets the work go on.
  t->OnVerifyProgress = nullptr;
  t->OnVerifyLog = nullptr;
  auto c = Cursor("items", false, true);
  c->SetSteppedProgressCallback(t->VerifyProgressCallback());
  c->SetLogCallback(t->VerifyLogCallback());
  EXPECT_TRUE(c->RepairTable({.verify_only = true}));
}

// ---------------------------------------------------------------------------
// Master/detail

class MasterDetail : public TableComponent {
 protected:
  void SetUp() override {
    TableComponent::SetUp();
    master = MakeItems();
    detail = NewTable("APPRAISAL");
    detail->FieldDefs().Add("ID", db::ftAutoInc);
    detail->FieldDefs().Add("ITEMID", db::ftInteger);
    detail->FieldDefs().Add("VALUE", db::ftInteger);
    detail->IndexDefs().Add("", "ID", db::ixPrimary | db::ixUnique);
    detail->IndexDefs().Add("ByItem", "ITEMID", 0);
    detail->CreateTable();

    master->Open();
    for (const char* name : {"a", "b", "c"}) AddItem(*master, name, 1);
    detail->Open();
    // Item 1 has two appraisals, item 2 one, item 3 none; two are orphans.
    for (auto [item, value] : std::vector<std::pair<int, int>>{{1, 10}, {2, 20}, {1, 11}, {0, 90}, {0, 91}}) {
      detail->Append();
      if (item) detail->FieldByName("ITEMID")->SetAsInteger(item);
      detail->FieldByName("VALUE")->SetAsInteger(value);
      detail->Post();
    }
    detail->Close();
    source.SetDataSet(master.get());
    detail->SetIndexName("ByItem");
    detail->SetMasterSource(&source);
    detail->SetMasterFields("ID");
  }
  void TearDown() override {
    detail.reset();
    master.reset();
    TableComponent::TearDown();
  }

  std::vector<int> Values() {
    std::vector<int> v;
    for (detail->First(); !detail->Eof(); detail->Next()) v.push_back(detail->FieldByName("VALUE")->AsInteger());
    return v;
  }

  TDataSource source;
  std::unique_ptr<TKVDBTable> master;
  std::unique_ptr<TKVDBTable> detail;
};

TEST_F(MasterDetail, TheDetailFollowsTheMastersScroll) {
  master->First();
  detail->Open();
  EXPECT_EQ(Values(), (std::vector<int>{10, 11}));
  EXPECT_EQ(detail->RecordCount(), 2);
  master->Next();
  EXPECT_EQ(Values(), std::vector<int>{20});
  master->Next();
  EXPECT_TRUE(detail->IsEmpty());
  EXPECT_EQ(detail->RecordCount(), 0);
  master->First();
  EXPECT_EQ(Values(), (std::vector<int>{10, 11}));

  // A new detail row takes the master's key.
  master->Last();
  detail->Append();
  EXPECT_EQ(detail->FieldByName("ITEMID")->AsInteger(), 3);
  detail->FieldByName("VALUE")->SetAsInteger(30);
  detail->Post();
  EXPECT_EQ(Values(), std::vector<int>{30});

  // The master closing lets the detail show every row.
  master->Close();
  EXPECT_EQ(detail->RecordCount(), 6);
  master->Open();
  master->First();
  EXPECT_EQ(Values(), (std::vector<int>{10, 11}));

  // A circle of links is refused.
  TDataSource detail_source;
  detail_source.SetDataSet(detail.get());
  auto third = NewTable("ITEMS");
  third->SetMasterSource(&detail_source);
  EXPECT_EQ(DatabaseMessage([&] { master->SetMasterSource(&detail_source); }), "Circular data links are not allowed");
  (void)third;
  third->SetMasterSource(nullptr);
}

TEST_F(MasterDetail, ANewMasterRowHasNoDetailsAndTakesNoneUntilItIsPosted) {
  master->First();
  detail->Open();
  master->Append();
  // Before: the NULL key matched the two orphans.
  EXPECT_TRUE(detail->IsEmpty());
  EXPECT_EQ(detail->RecordCount(), 0);
  EXPECT_EQ(DatabaseMessage([&] { detail->Append(); }),
            "Cannot add a detail record before its master record is posted");
  EXPECT_EQ(DatabaseMessage([&] { detail->Insert(); }),
            "Cannot add a detail record before its master record is posted");
  EXPECT_EQ(detail->State(), db::dsBrowse);

  master->FieldByName("NAME")->SetAsString("d");
  master->Post();
  const int32_t id = master->FieldByName("ID")->AsInteger();
  EXPECT_EQ(id, 4);
  EXPECT_TRUE(detail->IsEmpty());
  detail->Append();
  detail->FieldByName("VALUE")->SetAsInteger(40);
  detail->Post();
  EXPECT_EQ(detail->FieldByName("ITEMID")->AsInteger(), 4);
  EXPECT_EQ(Values(), std::vector<int>{40});

  // A cancelled new master row gives the detail back its rows.
  master->First();
  master->Insert();
  EXPECT_TRUE(detail->IsEmpty());
  master->Cancel();
  EXPECT_EQ(Values(), (std::vector<int>{10, 11}));

  // Opened while the master's new row is pending: empty as well.
  detail->Close();
  master->Append();
  detail->Open();
  EXPECT_TRUE(detail->IsEmpty());
  master->Cancel();
  EXPECT_FALSE(detail->IsEmpty());
}

TEST_F(MasterDetail, ASavedFilterPutsTheMasterLinkAsideUntilItIsRestored) {
  master->First();
  detail->Open();
  detail->SetFilterText("VALUE < 90");
  detail->SetFiltered(true);
  EXPECT_EQ(Values(), (std::vector<int>{10, 11}));

  detail->SaveAndClearFilter();
  EXPECT_EQ(detail->MasterSource(), nullptr);
  EXPECT_EQ(detail->MasterFields(), "");
  // Every row the (still built) filter passes, whichever master it belongs to.
  const std::vector<int> all{10, 11, 20};
  auto sorted = [&] {
    std::vector<int> v = Values();
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(), all);
  // The master moves: the detail does not follow, and a new row takes no key.
  master->Next();
  EXPECT_EQ(sorted(), all);
  detail->Append();
  EXPECT_TRUE(detail->FieldByName("ITEMID")->IsNull());
  detail->Cancel();

  detail->RestoreFilter();
  EXPECT_EQ(detail->MasterSource(), &source);
  EXPECT_EQ(detail->MasterFields(), "ID");
  EXPECT_TRUE(detail->Filtered());
  // Back on the master's current row (the second), and following it again.
  EXPECT_EQ(Values(), std::vector<int>{20});
  master->First();
  EXPECT_EQ(Values(), (std::vector<int>{10, 11}));
  master->Last();
  EXPECT_TRUE(detail->IsEmpty());

  // Saved and restored while closed: the link comes back for the next open.
  detail->Close();
  detail->SaveAndClearFilter();
  detail->RestoreFilter();
  master->First();
  detail->Open();
  EXPECT_EQ(Values(), (std::vector<int>{10, 11}));
}

}  // namespace
}  // namespace kvdb

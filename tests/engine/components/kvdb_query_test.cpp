// The query component on real tables: parameters of every type through
// INSERT and SELECT, live and canned results with the component's ReadOnly,
// scripts with their events and error actions, transactions a run started,
// parameters from a master, custom functions in SQL, and
// TKVDBDatabase.ExecuteSQL.
#include "engine/components/kvdb_query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_session.h"
#include "engine/components/kvdb_table.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/open_table.h"
#include "platform/db/data_source.h"
#include "tests/engine/components/component_test_util.h"
#include "tests/support/cursor_data_set.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using db::Value;

class QueryTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    GetEngineComponent();
    DefaultSession()->SetPrivateDir(private_.path());
    DatabaseTest::SetUp();
  }

  std::unique_ptr<TKVDBQuery> NewQuery(const std::string& sql = {}) {
    auto q = std::make_unique<TKVDBQuery>();
    q->SetDatabaseName("DB");
    if (!sql.empty()) q->SetSQL(sql);
    return q;
  }

  // ITEMS: ID (integer, primary), NAME (string 20), CAT (integer), QTY
  // (integer); CATS: CAT (integer, primary), TITLE (string 20).
  std::unique_ptr<TKVDBTable> MakeItems(const std::string& name) {
    auto items = NewTable(name);
    items->FieldDefs().Add("ID", db::ftInteger, 0, true);
    items->FieldDefs().Add("NAME", db::ftString, 20);
    items->FieldDefs().Add("CAT", db::ftInteger);
    items->FieldDefs().Add("QTY", db::ftInteger);
    items->IndexDefs().Add("", "ID", db::ixPrimary | db::ixUnique);
    items->IndexDefs().Add("ByCat", "CAT", 0);
    items->CreateTable();
    return items;
  }
  void MakeSample() {
    MakeItems("ITEMS");
    auto cats = NewTable("CATS");
    cats->FieldDefs().Add("CAT", db::ftInteger, 0, true);
    cats->FieldDefs().Add("TITLE", db::ftString, 20);
    cats->IndexDefs().Add("", "CAT", db::ixPrimary | db::ixUnique);
    cats->CreateTable();
    Run("INSERT INTO ITEMS (ID, NAME, CAT, QTY) VALUES (1, 'bolt', 1, 10);"
        "INSERT INTO ITEMS (ID, NAME, CAT, QTY) VALUES (2, 'nut', 1, 20);"
        "INSERT INTO ITEMS (ID, NAME, CAT, QTY) VALUES (3, 'saw', 2, NULL);"
        "INSERT INTO CATS (CAT, TITLE) VALUES (1, 'parts');"
        "INSERT INTO CATS (CAT, TITLE) VALUES (2, 'tools');"
        "INSERT INTO CATS (CAT, TITLE) VALUES (3, 'empty')");
  }

  int32_t Run(const std::string& sql) { return database_->ExecuteSQL(sql); }

  // The first field of every row, as text, in the query's order.
  static std::vector<std::string> Column(db::TDataSet& q, const std::string& field) {
    std::vector<std::string> v;
    for (q.First(); !q.Eof(); q.Next())
      v.push_back(q.FieldByName(field)->IsNull() ? "NULL" : q.FieldByName(field)->AsString());
    return v;
  }
  using Lines = std::vector<std::string>;

  test::TempDir private_;
};

// ---------------------------------------------------------------------------
// Parameters

// A session without a private folder of its own keeps its canned results in
// the engine's folder of this user alone, never in the folder the process
// runs in (a test run's working folder, a shared folder).
TEST_F(QueryTest, WithoutAPrivateFolderResultsGoToTheUsersOwnNotTheCurrentFolder) {
  MakeSample();
  test::TempDir shared, cwd;
  test::ScopedEnv tmpdir("TMPDIR", shared.path());
  test::ScopedCurrentDir in_cwd(cwd.path());
  DefaultSession()->SetPrivateDir("");
  {
    // A result is kept in memory, and one past its memory budget (here
    // none) goes to unnamed scratch files in the user's own folder.
    const int64_t budget = TemporaryTableMemory();
    for (int64_t bytes : {budget, int64_t(0)}) {
      SetTemporaryTableMemory(bytes);
      auto q = NewQuery("SELECT ITEMS.NAME, CATS.TITLE FROM ITEMS, CATS WHERE ITEMS.CAT = CATS.CAT");
      q->Open();
      EXPECT_EQ(q->RecordCount(), 3);
      EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
      const std::string own = shared.File("kvdb-" + std::to_string(::geteuid()));
      EXPECT_TRUE(std::filesystem::is_directory(own));
    }
    SetTemporaryTableMemory(budget);
  }
  DefaultSession()->SetPrivateDir(private_.path());
}

TEST_F(QueryTest, EveryParameterTypeRoundTripsThroughInsertAndSelect) {
  struct Col {
    const char* name;
    db::TFieldType type;
    int32_t size;
    std::function<void(TKVDBParam&)> set;
  };
  const std::string long_text(513, 'm');
  const std::vector<Col> columns = {
      {"S", db::ftString, 20, [](TKVDBParam& p) { p.SetAsString("text"); }},
      {"SI", db::ftSmallint, 0, [](TKVDBParam& p) { p.SetAsSmallInt(-7); }},
      {"I", db::ftInteger, 0, [](TKVDBParam& p) { p.SetAsInteger(-123456); }},
      {"W", db::ftWord, 0, [](TKVDBParam& p) { p.SetAsWord(60000); }},
      {"B", db::ftBoolean, 0, [](TKVDBParam& p) { p.SetAsBoolean(true); }},
      {"F", db::ftFloat, 0, [](TKVDBParam& p) { p.SetAsFloat(2.5); }},
      {"C", db::ftCurrency, 0, [](TKVDBParam& p) { p.SetAsCurrency(19.99); }},
      {"BC", db::ftBCD, 4, [](TKVDBParam& p) { p.SetAsBCD(1234.5678); }},
      {"D", db::ftDate, 0, [](TKVDBParam& p) { p.SetAsDate(45000); }},
      {"T", db::ftTime, 0, [](TKVDBParam& p) { p.SetAsTime(0.5); }},
      {"DT", db::ftDateTime, 0, [](TKVDBParam& p) { p.SetAsDateTime(45000.25); }},
      {"L", db::ftLargeint, 0, [](TKVDBParam& p) { p.SetAsLargeInt(-(int64_t(1) << 50)); }},
      {"M", db::ftMemo, 0, [](TKVDBParam& p) { p.SetAsMemo("a memo"); }},
      {"BL", db::ftBlob, 0, [](TKVDBParam& p) { p.SetBlobData(reinterpret_cast<const uint8_t*>("\0\1\2"), 3); }},
      {"G", db::ftGraphic, 0, [](TKVDBParam& p) { p.SetBlobData(reinterpret_cast<const uint8_t*>("\xff\xd8"), 2); }},
      {"FC", db::ftFixedChar, 5, [](TKVDBParam& p) { p.SetAsString("ab"); }},
      {"BY", db::ftBytes, 4,
       [](TKVDBParam& p) {
         p.SetAsBytes({1, 2, 3, 4});
       }},
      // A text too long for a string slot travels as a memo.
      {"LM", db::ftMemo, 0, [&](TKVDBParam& p) { p.SetAsString(long_text); }},
  };
  auto t = NewTable("ALLTYPES");
  t->FieldDefs().Add("K", db::ftInteger, 0, true);
  for (const Col& c : columns) t->FieldDefs().Add(c.name, c.type, c.size);
  t->IndexDefs().Add("", "K", db::ixPrimary | db::ixUnique);
  t->CreateTable();

  std::string names = "K", markers = ":K";
  for (const Col& c : columns) {
    names += std::string(", ") + c.name;
    markers += std::string(", :") + c.name;
  }
  auto insert = NewQuery("INSERT INTO ALLTYPES (" + names + ") VALUES (" + markers + ")");
  ASSERT_EQ(insert->Params().Count(), int(columns.size()) + 1);
  // Row 1 with every value, row 2 with every value NULL: the same query
  // prepared once runs again with the new values.
  insert->Prepare();
  TQueryStatement* handle = insert->StatementHandle();
  insert->ParamByName("K").SetAsInteger(1);
  for (const Col& c : columns) c.set(insert->ParamByName(c.name));
  insert->ExecSQL();
  EXPECT_EQ(insert->RowsAffected(), 1);
  insert->ParamByName("K").SetAsInteger(2);
  for (const Col& c : columns) insert->ParamByName(c.name).SetDataType(c.type);
  insert->ExecSQL();
  EXPECT_EQ(insert->StatementHandle(), handle);
  insert->UnPrepare();
  EXPECT_EQ(insert->DBFlags(), 0);

  auto select = NewQuery("SELECT * FROM ALLTYPES WHERE K = :K");
  select->ParamByName("K").SetAsInteger(1);
  select->Open();
  ASSERT_EQ(select->RecordCount(), 1);
  // Each value read back through a parameter of its type equals the one sent.
  for (const Col& c : columns) {
    SCOPED_TRACE(c.name);
    TKVDBParams sent, back;
    c.set(sent.Add(c.name));
    back.Add(c.name).AssignField(*select->FieldByName(c.name));
    EXPECT_FALSE(back[0].IsNull());
    if (c.type == db::ftBlob || c.type == db::ftGraphic || c.type == db::ftBytes)
      EXPECT_EQ(back[0].Value().AsBytes(), sent[0].Value().AsBytes());
    else if (c.type == db::ftFloat || c.type == db::ftCurrency || c.type == db::ftBCD || c.type == db::ftDate ||
             c.type == db::ftTime || c.type == db::ftDateTime)
      EXPECT_DOUBLE_EQ(back[0].GetAsFloat(), sent[0].GetAsFloat());
    else
      EXPECT_EQ(back[0].GetAsString(), sent[0].GetAsString());
  }
  EXPECT_EQ(select->FieldByName("LM")->AsString().size(), 513u);
  // The same query with a new value.
  select->Close();
  select->ParamByName("K").SetAsInteger(2);
  select->Open();
  ASSERT_EQ(select->RecordCount(), 1);
  for (const Col& c : columns) EXPECT_TRUE(select->FieldByName(c.name)->IsNull()) << c.name;
  // A parameter selects on its own type too.
  select->SetSQL("SELECT K FROM ALLTYPES WHERE LM = :LM AND S = :S AND DT = :DT");
  select->ParamByName("LM").SetAsString(long_text);
  select->ParamByName("S").SetAsString("text");
  select->ParamByName("DT").SetAsDateTime(45000.25);
  select->Open();
  EXPECT_EQ(Column(*select, "K"), Lines{"1"});
}

TEST_F(QueryTest, AWideTextParameterReachesAWideColumnWholeAndSelectsIt) {
  auto t = NewTable("WIDE");
  t->FieldDefs().Add("K", db::ftInteger, 0, true);
  t->FieldDefs().Add("WS", db::ftWideString, 8);
  t->IndexDefs().Add("", "K", db::ixPrimary | db::ixUnique);
  t->CreateTable();
  // Beyond Windows-1252, with a surrogate pair, and two texts alike in
  // their first character and their Windows-1252 form ("?b").
  const std::vector<std::u16string> values{u"\u03A9mega", u"a\U0001F600b", u"\u65E5b", u"\u672Cb"};
  auto insert = NewQuery("INSERT INTO WIDE (K, WS) VALUES (:K, :WS)");
  for (size_t i = 0; i < values.size(); ++i) {
    insert->ParamByName("K").SetAsInteger(int32_t(i + 1));
    insert->ParamByName("WS").SetAsWideText(values[i]);
    insert->ExecSQL();
    EXPECT_EQ(insert->RowsAffected(), 1);
  }
  auto select = NewQuery("SELECT K, WS FROM WIDE WHERE WS = :WS");
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    select->ParamByName("WS").SetAsWideText(values[i]);
    select->Open();
    ASSERT_EQ(select->RecordCount(), 1);
    EXPECT_EQ(select->FieldByName("K")->AsInteger(), int32_t(i + 1));
    // The field's native value is the stored UTF-16, read back through a
    // wide parameter: the same value that went in.
    db::TField& ws = *select->FieldByName("WS");
    std::vector<uint8_t> native(size_t(ws.DataSize()), 0);
    ASSERT_TRUE(ws.GetData(native.data()));
    TKVDBParams back;
    back.Add("WS", db::ftWideString).SetData(native.data(), uint32_t(native.size()));
    EXPECT_EQ(back[0].GetAsWideText(), values[i]);
    select->Close();
  }
}

TEST_F(QueryTest, ChangingTheTextKeepsTheValuesOfParametersThatKeepTheirNames) {
  MakeSample();
  auto q = NewQuery("SELECT * FROM ITEMS WHERE CAT = :Cat AND QTY > :Min");
  q->ParamByName("CAT").SetAsInteger(1);
  q->ParamByName("Min").SetAsInteger(15);
  q->Open();
  EXPECT_EQ(Column(*q, "NAME"), Lines{"nut"});
  q->SetSQL(q->SQL());  // the same text: nothing happens
  EXPECT_TRUE(q->Active());
  q->SetSQL("SELECT * FROM ITEMS WHERE CAT = :cat OR ID = :Id");
  EXPECT_FALSE(q->Active());
  EXPECT_FALSE(q->Prepared());
  ASSERT_EQ(q->Params().Count(), 2);
  EXPECT_EQ(q->Params()[0].GetAsInteger(), 1);
  EXPECT_TRUE(q->Params()[1].IsNull());
  EXPECT_EQ(q->StatementText(), "SELECT * FROM ITEMS WHERE CAT = ? OR ID = ?");
  q->ParamByName("Id").SetAsInteger(3);
  q->Open();
  EXPECT_EQ(Column(*q, "NAME"), (Lines{"bolt", "nut", "saw"}));
  // ParamCheck off: the list stays as it is.
  q->SetParamCheck(false);
  q->SetSQL("SELECT * FROM ITEMS WHERE QTY = :Other");
  EXPECT_EQ(q->Params().Count(), 2);
}

TEST_F(QueryTest, AParameterTakesLinesATableOrAPictureAndGivesATableBack) {
  MakeSample();
  TKVDBParams params;
  TKVDBParam& lines = params.Add("lines");
  lines.Assign(std::vector<std::string>{"first", "second"});
  EXPECT_EQ(lines.DataType(), db::ftMemo);
  EXPECT_EQ(lines.GetAsString(), "first\r\nsecond\r\n");

  struct Picture : TStreamPersist {
    void SaveToStream(db::TStream& stream) const override { stream.Write("\x89PNG", 4); }
  };
  TKVDBParam& picture = params.Add("picture");
  picture.Assign(Picture{});
  EXPECT_EQ(picture.DataType(), db::ftGraphic);
  EXPECT_EQ(picture.Value().AsBytes(), (std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));

  // A closed table and an open query's result travel as table streams.
  auto items = NewTable("ITEMS");
  TKVDBParam& table = params.Add("table");
  table.Assign(*items);
  EXPECT_EQ(table.DataType(), db::ftBlob);
  auto copy = MakeItems("COPY");
  table.AssignTo(*copy);
  copy->Open();
  EXPECT_EQ(Column(*copy, "NAME"), (Lines{"bolt", "nut", "saw"}));

  auto q = NewQuery("SELECT * FROM ITEMS WHERE CAT = 2");
  TKVDBParam& result = params.Add("result");
  EXPECT_NE(DatabaseMessage([&] { result.Assign(*q); }), "");  // a closed query has no result
  q->Open();
  result.Assign(*q);
  auto second = MakeItems("SECOND");
  result.AssignTo(*second);
  second->Open();
  EXPECT_EQ(Column(*second, "NAME"), Lines{"saw"});
}

// ---------------------------------------------------------------------------
// Results

TEST_F(QueryTest, LiveResultsEditTheTableCannedOnesRefuseAndReadOnlyStaysTheComponents) {
  MakeSample();
  struct Case {
    const char* sql;
    bool request_live;
    bool live;
  };
  const Case cases[] = {
      {"SELECT ID, NAME, QTY FROM ITEMS WHERE CAT = 1", true, true},
      {"SELECT I.ID, I.NAME, C.TITLE FROM ITEMS I, CATS C WHERE I.CAT = C.CAT", true, false},
      {"SELECT ID, NAME, QTY FROM ITEMS WHERE CAT = 1", false, false},
      // After a canned result, a live one is editable again.
      {"SELECT * FROM ITEMS WHERE CAT = 1", true, true},
  };
  auto q = NewQuery();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    q->SetRequestLive(c.request_live);
    q->SetSQL(c.sql);
    q->Open();
    EXPECT_EQ(q->StatementHandle()->ResultLive(), c.live);
    EXPECT_EQ(q->CanModify(), c.live);
    EXPECT_FALSE(q->ReadOnly());
    q->First();
    if (c.live) {
      q->Edit();
      q->FieldByName("NAME")->SetAsString(std::string(q->FieldByName("NAME")->AsString()) + "!");
      q->Post();
    } else {
      EXPECT_NE(DatabaseMessage([&] { q->Edit(); }), "");
      EXPECT_EQ(q->State(), db::dsBrowse);
    }
    q->Close();
  }
  auto names = NewQuery("SELECT ID, NAME FROM ITEMS ORDER BY ID");
  names->Open();
  EXPECT_EQ(Column(*names, "NAME"), (Lines{"bolt!!", "nut", "saw"}));

  // The component's ReadOnly makes even a live result read-only; it can
  // change only while the query is closed.
  q->SetReadOnly(true);
  q->Open();
  EXPECT_TRUE(q->StatementHandle()->ResultLive());
  EXPECT_FALSE(q->CanModify());
  EXPECT_EQ(DatabaseMessage([&] { q->SetReadOnly(false); }), "Cannot perform this operation on an open dataset");
}

// A canned result keeps its source tables open for as long as it is open; a
// table component and a live result opened on such a table meanwhile, and
// again after the first of them closed, still know the table's fields.
TEST_F(QueryTest, TablesACannedResultHoldsOpenStillOpenForTablesAndLiveResults) {
  MakeSample();
  auto canned = NewQuery("SELECT I.ID, C.TITLE FROM ITEMS I, CATS C WHERE I.CAT = C.CAT ORDER BY I.ID");
  canned->Open();
  ASSERT_FALSE(canned->StatementHandle()->ResultLive());

  auto live = NewQuery("SELECT ID, NAME FROM ITEMS WHERE CAT = 1");
  live->SetRequestLive(true);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto table = NewTable("ITEMS");
    table->Open();
    EXPECT_EQ(Column(*table, "NAME"), (Lines{"bolt", "nut", "saw"}));
    live->Open();
    ASSERT_TRUE(live->StatementHandle()->ResultLive());
    EXPECT_EQ(Column(*live, "NAME"), (Lines{"bolt", "nut"}));
    // Closed in the other order the second time round.
    if (round == 0) {
      table->Close();
      live->Close();
    } else {
      live->Close();
      table->Close();
    }
  }
  auto cats = NewTable("CATS");
  cats->Open();
  EXPECT_EQ(Column(*cats, "TITLE"), (Lines{"parts", "tools", "empty"}));
  EXPECT_EQ(Column(*canned, "TITLE"), (Lines{"parts", "parts", "tools"}));
}

TEST_F(QueryTest, ExecSQLOpensOnASelectAndGivesTheDatabaseBackOtherwise) {
  MakeSample();
  auto q = NewQuery("UPDATE ITEMS SET QTY = QTY + 1 WHERE CAT = 1");
  q->ExecSQL();
  EXPECT_FALSE(q->Active());
  EXPECT_EQ(q->RowsAffected(), 2);
  EXPECT_EQ(q->DBFlags(), 0);
  EXPECT_FALSE(q->Prepared());
  // Opening runs the statement, then finds no result to show.
  EXPECT_EQ(DatabaseMessage([&] { q->Open(); }), "Error creating table handle");
  EXPECT_EQ(q->DBFlags(), 0);

  q->SetSQL("SELECT QTY FROM ITEMS WHERE CAT = 1");
  q->ExecSQL();
  EXPECT_TRUE(q->Active());
  EXPECT_EQ(Column(*q, "QTY"), (Lines{"12", "22"}));
  EXPECT_EQ(q->RowsAffected(), 2);
  q->Close();
  EXPECT_EQ(q->DBFlags(), 0);

  // Misuse.
  q->SetSQL("");
  EXPECT_EQ(DatabaseMessage([&] { q->Open(); }), "No SQL statement available");
  EXPECT_EQ(DatabaseMessage([&] { q->ExecSQL(); }), "No SQL statement available");
  EXPECT_EQ(q->DBFlags(), 0);
  db::TDataSource own;
  own.SetDataSet(q.get());
  EXPECT_EQ(DatabaseMessage([&] { q->SetDataSource(&own); }), "Circular data links are not allowed");
  own.SetDataSet(nullptr);
}

TEST_F(QueryTest, MaxRowCountLimitsTheResultAndReachesAPreparedHandle) {
  MakeSample();
  auto q = NewQuery("SELECT ID FROM ITEMS ORDER BY ID");
  EXPECT_EQ(q->MaxRowCount(), -1);
  q->Open();
  EXPECT_EQ(Column(*q, "ID"), (Lines{"1", "2", "3"}));
  q->Close();
  q->Prepare();
  q->SetMaxRowCount(2);
  EXPECT_EQ(q->StatementHandle()->MaxRowCount(), 2);
  q->Open();
  EXPECT_EQ(Column(*q, "ID"), (Lines{"1", "2"}));
  // And a limit lifted after a run reaches the same handle.
  q->Close();
  TQueryStatement* handle = q->StatementHandle();
  q->SetMaxRowCount(-1);
  q->Open();
  EXPECT_EQ(q->StatementHandle(), handle);
  EXPECT_EQ(Column(*q, "ID"), (Lines{"1", "2", "3"}));
}

// ---------------------------------------------------------------------------
// Scripts

TEST_F(QueryTest, AScriptRunsEachStatementWithItsOwnParametersAndEvents) {
  MakeSample();
  auto q = NewQuery(
      "UPDATE ITEMS SET QTY = :A WHERE ID = 1;\r\n"
      "UPDATE NOSUCH SET QTY = 0;\n"
      "UPDATE ITEMS SET QTY = :B WHERE CAT = :C;\r"
      "SELECT ID, QTY FROM ITEMS ORDER BY ID");
  // The first statement's parameters.
  ASSERT_EQ(q->Params().Count(), 1);
  EXPECT_EQ(q->Params().RawItem(0).Name(), "A");
  std::vector<std::string> events;
  q->OnGetParams = [&](TKVDBQuery& s) {
    // Each statement asks for its own values.
    if (s.Params().RawItem(0).Name() == "A") s.ParamByName("A").SetAsInteger(5);
    if (s.Params().RawItem(0).Name() == "B") {
      s.ParamByName("B").SetAsInteger(7);
      s.ParamByName("C").SetAsInteger(1);
    }
  };
  q->BeforeExecute = [&](TKVDBQuery& s) { events.push_back("before " + s.StatementText().substr(0, 14)); };
  q->AfterExecute = [&](TKVDBQuery&) { events.push_back("after"); };
  q->OnQueryError = [&](TKVDBQuery&, const std::exception& e, TAbortAction& action) {
    events.push_back(std::string("error ") + (dynamic_cast<const EKVDBEngineError*>(&e) ? "engine" : "other"));
    action = aaContinue;
  };
  q->Open();
  EXPECT_EQ(events, (Lines{"before UPDATE ITEMS S", "after", "error engine", "after", "before UPDATE ITEMS S", "after",
                           "before SELECT ID, QTY", "after"}));
  EXPECT_EQ(Column(*q, "QTY"), (Lines{"7", "7", "NULL"}));
  // 1 + 2 updated rows + the 3 rows of the result.
  EXPECT_EQ(q->RowsAffected(), 6);
  EXPECT_EQ(q->PlanList().size(), 3u);
  // Back at the first statement.
  ASSERT_EQ(q->Params().Count(), 1);
  EXPECT_EQ(q->Params().RawItem(0).Name(), "A");
  q->Close();

  // A failing statement's position counts in the whole text.
  q->OnQueryError = nullptr;
  q->SetSQL("UPDATE ITEMS SET QTY = 1;\r\n  UPDATE ITEMS SET QTY = ;");
  try {
    q->ExecSQL();
    ADD_FAILURE() << "no error";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_SQLPARSE);
    EXPECT_NE(std::string(e.what()).find("at line 2, column 26"), std::string::npos) << e.what();
  }
  EXPECT_EQ(q->Params().Count(), 0);
  EXPECT_EQ(q->DBFlags(), 0);
}

TEST_F(QueryTest, APreparedScriptRunsFromItsFirstStatementEveryTime) {
  MakeSample();
  auto q = NewQuery("UPDATE ITEMS SET QTY = QTY + 1 WHERE ID = 1; SELECT ID, QTY FROM ITEMS WHERE ID = 1");
  q->Prepare();
  for (const char* expected : {"11", "12"}) {
    // The handle left over from the last run holds the SELECT: it must not
    // stand in for the UPDATE.
    q->ExecSQL();
    EXPECT_EQ(Column(*q, "QTY"), Lines{expected});
    q->Close();
  }
  q->UnPrepare();
  EXPECT_EQ(q->DBFlags(), 0);
}

TEST_F(QueryTest, RetryRunsTheFailedStatementAgainAndAbortStopsSilently) {
  MakeSample();
  auto q = NewQuery("UPDATE ITEMS SET QTY = 0 WHERE ID = 1; UPDATE LATER SET X = 1; UPDATE ITEMS SET QTY = 0");
  int errors = 0;
  q->OnQueryError = [&](TKVDBQuery&, const std::exception&, TAbortAction& action) {
    // The second failure makes the missing table; the retry then succeeds.
    if (++errors == 2) Run("CREATE TABLE LATER (X INTEGER)");
    action = aaRetry;
  };
  q->ExecSQL();
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(q->RowsAffected(), 1 + 0 + 3);

  q->SetSQL("UPDATE ITEMS SET QTY = 1; UPDATE NOSUCH SET X = 1; UPDATE ITEMS SET QTY = 2");
  q->OnQueryError = [](TKVDBQuery&, const std::exception&, TAbortAction& action) { action = aaAbort; };
  EXPECT_THROW(q->ExecSQL(), db::EAbort);
  auto check = NewQuery("SELECT DISTINCT QTY FROM ITEMS");
  check->Open();
  EXPECT_EQ(Column(*check, "QTY"), Lines{"1"});
  EXPECT_EQ(q->DBFlags(), 0);
}

TEST_F(QueryTest, ATransactionTheRunStartedIsRolledBackWhenItFails) {
  MakeSample();
  const std::string script = "START TRANSACTION; UPDATE ITEMS SET QTY = 99; UPDATE ITEMS SET QTY = 'x' + ; COMMIT";
  auto q = NewQuery(script);
  database_->Open();
  // Without OnQueryError the error passes; with the abort action the run
  // ends silently; both leave no transaction and no change.
  for (const bool with_handler : {false, true}) {
    SCOPED_TRACE(with_handler);
    if (with_handler)
      q->OnQueryError = [](TKVDBQuery&, const std::exception&, TAbortAction& action) { action = aaAbort; };
    if (with_handler)
      EXPECT_THROW(q->ExecSQL(), db::EAbort);
    else
      EXPECT_THROW(q->ExecSQL(), EKVDBEngineError);
    EXPECT_FALSE(database_->InTransaction());
    auto check = NewQuery("SELECT ID, QTY FROM ITEMS ORDER BY ID");
    check->Open();
    EXPECT_EQ(Column(*check, "QTY"), (Lines{"10", "20", "NULL"}));
  }
  // A transaction the program started is left to the program.
  q->OnQueryError = nullptr;
  q->SetSQL("UPDATE ITEMS SET QTY = 1; UPDATE ITEMS SET QTY = 'x' + ");
  database_->StartTransaction();
  EXPECT_THROW(q->ExecSQL(), EKVDBEngineError);
  EXPECT_TRUE(database_->InTransaction());
  database_->Rollback();
}

TEST_F(QueryTest, ProgressIsReportedAndAnAbortStopsTheStatement) {
  MakeSample();
  auto q = NewQuery("UPDATE ITEMS SET QTY = 5");
  std::vector<uint16_t> seen;
  q->OnQueryProgress = [&](TKVDBQuery&, uint16_t percent, bool&) { seen.push_back(percent); };
  q->ExecSQL();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  // Stopped at the first report: fewer rows than the table has changed.
  q->SetSQL("UPDATE ITEMS SET QTY = 6");
  q->OnQueryProgress = [&](TKVDBQuery&, uint16_t, bool& abort) { abort = true; };
  q->ExecSQL();
  EXPECT_LT(q->RowsAffected(), 3);
}

// ---------------------------------------------------------------------------
// Parameters from a master

TEST_F(QueryTest, ParametersFollowTheMastersCurrentRecord) {
  MakeSample();
  auto cats = NewTable("CATS");
  cats->Open();
  db::TDataSource source;
  source.SetDataSet(cats.get());
  auto q = NewQuery("SELECT ID, NAME FROM ITEMS WHERE CAT = :CAT ORDER BY ID");
  q->SetDataSource(&source);
  q->Open();
  EXPECT_EQ(Column(*q, "NAME"), (Lines{"bolt", "nut"}));
  cats->Next();
  EXPECT_TRUE(q->Active());
  EXPECT_EQ(Column(*q, "NAME"), Lines{"saw"});
  cats->Next();
  EXPECT_TRUE(q->IsEmpty());
  EXPECT_FALSE(q->ParamByName("CAT").Bound());

  std::vector<db::TField*> master_fields, detail_fields;
  q->GetDetailLinkFields(master_fields, detail_fields);
  ASSERT_EQ(master_fields.size(), 1u);
  EXPECT_EQ(master_fields[0], cats->FieldByName("CAT"));
  EXPECT_TRUE(detail_fields.empty());  // the result has no CAT column

  // A value given explicitly stays.
  q->Close();
  q->ParamByName("CAT").SetAsInteger(1);
  q->Open();
  cats->First();
  cats->Next();
  EXPECT_EQ(Column(*q, "NAME"), (Lines{"bolt", "nut"}));

  // A parameter without a master field of its name.
  q->Close();
  q->SetSQL("SELECT ID, NAME FROM ITEMS WHERE QTY = :NOFIELD");
  EXPECT_EQ(DatabaseMessage([&] { q->Open(); }), "Field 'NOFIELD' not found");
  q->SetDataSource(nullptr);
}

// ---------------------------------------------------------------------------
// Custom functions in SQL

TEST_F(QueryTest, CustomFunctionsAnswerInSQLWithNullArgumentsAndEveryResultType) {
  TKVDBEngine* engine = GetEngineComponent();
  auto function = [](const std::string& name, uint8_t result, std::vector<uint8_t> args, uint8_t sub = 0) {
    TKVDBFunction f;
    f.Name = name;
    f.ResultType = result;
    f.ResultSubType = sub;
    for (uint8_t a : args) f.Params.push_back({a, 0});
    return f;
  };
  engine->SetFunctions({function("Twice", dtInteger, {dtInteger}), function("Big", dtLargeInt, {dtInteger}),
                        function("Half", dtFloat, {dtInteger}), function("Label", dtString, {dtString}),
                        function("IsEven", dtBoolean, {dtInteger}), function("Day", dtDate, {dtInteger}),
                        function("Note", dtBlob, {dtString}, dstMemo)});
  engine->Engine().LoadFunctionList();
  MakeSample();
  engine->SetOnCustomFunction([](TKVDBEngine&, const std::string& name, TKVDBParams& args, Value& result) {
    if (args[0].IsNull()) return;  // NULL in, NULL out
    if (name == "TWICE") result = Value(args[0].GetAsInteger() * 2);
    if (name == "BIG") result = Value(int64_t(args[0].GetAsInteger()) << 32);
    if (name == "HALF") result = Value(args[0].GetAsInteger() / 2.0);
    if (name == "LABEL") result = Value("<" + args[0].GetAsString() + ">");
    if (name == "ISEVEN") result = Value(args[0].GetAsInteger() % 2 == 0);
    if (name == "DAY") result = Value::FromDateTime(args[0].GetAsInteger());
    if (name == "NOTE") result = Value("note on " + args[0].GetAsString());
  });
  auto q = NewQuery(
      "SELECT ID, Twice(QTY) AS A, Big(QTY) AS B, Half(QTY) AS C, Label(NAME) AS D, IsEven(QTY) AS E, "
      "Day(QTY) AS F, Note(NAME) AS G FROM ITEMS WHERE Twice(ID) >= :Least ORDER BY ID");
  q->ParamByName("Least").SetAsInteger(4);
  q->Open();
  EXPECT_EQ(Column(*q, "ID"), (Lines{"2", "3"}));
  q->First();
  EXPECT_EQ(q->FieldByName("A")->AsInteger(), 40);
  EXPECT_EQ(q->FieldByName("B")->GetValue().AsLargeInt(), int64_t(20) << 32);
  EXPECT_EQ(q->FieldByName("C")->AsFloat(), 10.0);
  EXPECT_EQ(q->FieldByName("D")->AsString(), "<nut>");
  EXPECT_TRUE(q->FieldByName("E")->GetValue().AsBoolean());
  EXPECT_EQ(q->FieldByName("F")->GetValue().AsDateTime(), 20.0);
  EXPECT_EQ(q->FieldByName("G")->AsString(), "note on nut");
  q->Next();
  // QTY is NULL for the saw.
  for (const char* f : {"A", "B", "C", "E", "F"}) EXPECT_TRUE(q->FieldByName(f)->IsNull()) << f;
  EXPECT_EQ(q->FieldByName("D")->AsString(), "<saw>");
}

TEST_F(QueryTest, ACustomFunctionGetsAWideArgumentWhole) {
  TKVDBEngine* engine = GetEngineComponent();
  TKVDBFunction f;
  f.Name = "Units";
  f.ResultType = dtInteger;
  f.Params.push_back({dtString, dstWideChar});
  engine->SetFunctions({f});
  engine->Engine().LoadFunctionList();
  std::vector<std::u16string> seen;
  engine->SetOnCustomFunction([&](TKVDBEngine&, const std::string&, TKVDBParams& args, Value& result) {
    seen.push_back(args[0].GetAsWideText());
    result = Value(int32_t(seen.back().size()));
  });
  auto t = NewTable("WIDE");
  t->FieldDefs().Add("K", db::ftInteger, 0, true);
  t->FieldDefs().Add("WS", db::ftWideString, 8);
  t->IndexDefs().Add("", "K", db::ixPrimary | db::ixUnique);
  t->CreateTable();
  auto insert = NewQuery("INSERT INTO WIDE (K, WS) VALUES (1, :WS)");
  insert->ParamByName("WS").SetAsWideText(u"a\U0001F600\u03A9  ");
  insert->ExecSQL();
  auto q = NewQuery("SELECT K, Units(WS) AS N FROM WIDE");
  q->Open();
  EXPECT_EQ(q->FieldByName("N")->AsInteger(), 4);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), u"a\U0001F600\u03A9");  // the stored blanks never travel
}

// ---------------------------------------------------------------------------
// TKVDBDatabase.ExecuteSQL

TEST_F(QueryTest, ExecuteSQLRunsTextWithParametersOnTheDatabase) {
  MakeSample();
  EXPECT_EQ(Run("UPDATE ITEMS SET QTY = 1 WHERE CAT = 1"), 2);
  // Named values find their markers whatever their order; unnamed ones go
  // in marker order.
  TKVDBParams named;
  named.Add("Cat").SetAsInteger(2);
  named.Add("Qty").SetAsInteger(8);
  EXPECT_EQ(database_->ExecuteSQL("UPDATE ITEMS SET QTY = :QTY WHERE CAT = :CAT", &named), 1);
  TKVDBParams ordered;
  ordered.Add().SetAsInteger(9);
  ordered.Add().SetAsInteger(1);
  EXPECT_EQ(database_->ExecuteSQL("UPDATE ITEMS SET QTY = :A WHERE ID = :B", &ordered), 1);
  // With a query of the program's: a SELECT leaves it open.
  auto q = NewQuery();
  q->SetDatabaseName("OTHER");
  EXPECT_EQ(database_->ExecuteSQL("SELECT ID, QTY FROM ITEMS ORDER BY ID", nullptr, q.get()), 3);
  EXPECT_EQ(q->DatabaseName(), "DB");
  EXPECT_TRUE(q->Active());
  EXPECT_EQ(Column(*q, "QTY"), (Lines{"9", "1", "8"}));
}

}  // namespace
}  // namespace kvdb

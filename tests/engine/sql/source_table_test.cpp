// Source tables as the parser names them, and the join tree preparation builds.
#include <gtest/gtest.h>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_token.h"
#include "engine/storage/open_table.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/sql_fixture.h"

namespace kvdb::test {
namespace {

// Checks how a parsed statement's source tables are named, opened and joined. SQL text is parsed
// into a query whose table list can be inspected at once, while column lookup and record buffers
// are exercised only after OpenSourceTables has given the tables cursors. The join tests skip
// parsing and link bare tables by hand, so merging and level numbering are seen without any data.
// A last test covers how a result field takes its name.
class SourceTableTest : public SqlTest {};

TEST_F(SourceTableTest, NamesSplitIntoDatabaseAndTable) {
  auto s = NewStatement();
  s->Parse("SELECT * FROM data\\parts, [other/stock.dat], [\\Memory\\temp] x, [items.dat], plain");
  const auto& t = s->Query()->SourceTables;
  ASSERT_EQ(t.size(), 5u);
  struct Expected {
    const char* database;
    const char* table;
    const char* correlation;
  };
  // Tables written without a folder are expected under the test folder, whose path is compared
  // here without its last character.
  const std::string folder = folder_->Path().substr(0, folder_->Path().size() - 1);
  const Expected expected[] = {
      {"data", "parts", "parts"},         {"other", "stock", "stock"},        {"Memory", "temp", "x"},
      {folder.c_str(), "items", "items"}, {folder.c_str(), "plain", "plain"},
  };
  for (size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i]->DatabaseName, expected[i].database);
    EXPECT_EQ(t[i]->TableName, expected[i].table);
    EXPECT_EQ(t[i]->CorrelationName, expected[i].correlation);
    EXPECT_EQ(t[i]->Position, int16_t(i + 1));
  }
  EXPECT_EQ(t[2]->Line, 1);
  // Columns count from 1 and point at the opening bracket: the 14 characters of "SELECT * FROM "
  // put data\parts at 15, [other/stock.dat] at 27 and this table at 46.
  EXPECT_EQ(t[2]->Column, 46);
  // The lookup goes by correlation name and ignores case, so X finds x; an empty name yields the
  // first table.
  EXPECT_EQ(s->Query()->FindSourceTable("X"), t[2].get());
  EXPECT_EQ(s->Query()->FindSourceTable(""), t[0].get());
  EXPECT_EQ(s->Query()->FindSourceTable("nothing"), nullptr);
}

TEST_F(SourceTableTest, OpenedTablesResolveColumns) {
  TDataTable* table = folder_->CreateTable(
      "items", MakeStructure({{"a", dtInteger}, {"b", dtString, 10}}, nullptr, {}, 4096, 1033).ToDefinition());
  folder_->CloseTable(table);
  auto s = NewStatement();
  s->Parse("SELECT * FROM items x, items y");
  TDataQuery& q = *s->Query();
  q.OpenSourceTables();
  ASSERT_TRUE(q.SourceTables[1]->Cursor && q.SourceTables[1]->Cursor->IsOpen());
  EXPECT_TRUE(q.SourceTables[1]->Cursor->IsReadOnly());  // a SELECT without a live result wanted
  EXPECT_EQ(q.SourceTables[1]->Level, 2);
  EXPECT_EQ(q.LocaleId, 1033);
  int32_t field = 0;
  EXPECT_EQ(q.FindColumnTable("y", "b", field, false), q.SourceTables[1].get());
  EXPECT_EQ(field, 2);
  // Both tables have a column a; without a qualifier the earlier table wins.
  EXPECT_EQ(q.FindColumnTable("", "a", field, false), q.SourceTables[0].get());
  EXPECT_EQ(field, 1);
  EXPECT_EQ(q.FindColumnTable("", "RecordID", field, false), q.SourceTables[0].get());
  // RecordID is not among the declared fields, yet it resolves, with -1 in place of a field number
  // counted from 1.
  EXPECT_EQ(field, -1);
  EXPECT_EQ(q.FindColumnTable("z", "a", field, false), nullptr);
  EXPECT_EQ(q.FindColumnTable("", "c", field, false), nullptr);
  // With the last argument true an empty column name is accepted, and the qualifier alone picks
  // the table.
  EXPECT_EQ(q.FindColumnTable("y", "", field, true), q.SourceTables[1].get());
  EXPECT_TRUE(q.ReadsTable(*q.SourceTables[1]));
  int32_t first = 0;
  std::string name;
  q.SourceTables[0]->GetFirstField(first, name);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(name, "a");
  q.SourceTables[0]->AllocRecordBuffer();
  EXPECT_EQ(q.SourceTables[0]->RecordBufferSize(), q.SourceTables[0]->Cursor->GetRecordSize());

  auto missing = NewStatement();
  // Parsing accepts an unknown table; the error comes only when the tables are opened.
  missing->Parse("DELETE FROM nothing");
  EXPECT_THROW(missing->Query()->OpenSourceTables(), EKVDBEngineError);
}

TEST_F(SourceTableTest, JoinTreeMergesConditionsAndPropagatesLevels) {
  TSourceTable a(nullptr), b(nullptr), c(nullptr);
  auto condition = [](const char* name) {
    auto* t = new TExpToken();
    t->Kind = ekColumn;
    t->Name = name;
    return t;
  };
  a.AddJoin(jtCartesian, nullptr, &b);
  a.AddJoin(jtInner, condition("x"), &b);  // takes over the cartesian join
  a.AddJoin(jtInner, condition("y"), &b);  // ANDed to it
  a.AddJoin(jtLeftOuter, condition("z"), &b);
  b.AddJoin(jtInner, condition("w"), &c);
  // Cartesian, x and y share one inner join, and the left outer join stays separate, which makes
  // two; the join to c belongs to b.
  ASSERT_EQ(a.Joins.size(), 2u);
  EXPECT_TRUE(a.HasJoin(jtInner, &b));
  EXPECT_TRUE(a.HasJoin(jtLeftOuter, &b));
  EXPECT_FALSE(a.HasJoin(jtRightOuter, &b));
  const TExpToken* merged = a.Joins[0]->Condition;
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->Op, opAnd);
  // The starting level must be set first, since each step down the tree adds one: a 1, b 2, c 3.
  // Being reached by two joins does not raise b further.
  a.Level = 1;
  a.PropagateLevels();
  EXPECT_EQ(b.Level, 2);
  EXPECT_EQ(c.Level, 3);
  a.ClearJoins();
  EXPECT_TRUE(a.Joins.empty());
}

}  // namespace
}  // namespace kvdb::test

namespace kvdb::test {
namespace {

TEST(ResultFieldTest, SetNameFillsAnEmptyResultNameExceptWithStar) {
  TResultField f(nullptr);
  f.SetName("*");
  EXPECT_EQ(f.Name, "*");
  EXPECT_EQ(f.ResultName, "");
  f.SetName("a");
  EXPECT_EQ(f.ResultName, "a");
  f.SetName("b");  // a result name, once given, stays
  EXPECT_EQ(f.Name, "b");
  EXPECT_EQ(f.ResultName, "a");
}

}  // namespace
}  // namespace kvdb::test

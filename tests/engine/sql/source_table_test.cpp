// Source tables as the parser names them, and the join tree preparation builds.
#include <gtest/gtest.h>

#include "engine/expr/exp_token.h"
#include "tests/support/sql_fixture.h"

namespace kvdb::test {
namespace {

class SourceTableTest : public SqlTest {};

TEST_F(SourceTableTest, NamesSplitIntoDatabaseAndTable) {
  auto s = NewStatement();
  s->Prepare("SELECT * FROM data\\parts, [other/stock.dat], [\\Memory\\temp] x, [items.dat], plain");
  const auto& t = s->Query()->SourceTables;
  ASSERT_EQ(t.size(), 5u);
  struct Expected {
    const char* database;
    const char* table;
    const char* correlation;
  };
  const std::string folder = folder_->Path().substr(0, folder_->Path().size() - 1);
  const Expected expected[] = {
      {"data", "parts", "parts"},
      {"other", "stock", "stock"},
      {"Memory", "temp", "x"},
      {folder.c_str(), "items", "items"},
      {folder.c_str(), "plain", "plain"},
  };
  for (size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i]->DatabaseName, expected[i].database);
    EXPECT_EQ(t[i]->TableName, expected[i].table);
    EXPECT_EQ(t[i]->CorrelationName, expected[i].correlation);
    EXPECT_EQ(t[i]->Position, int16_t(i + 1));
  }
  EXPECT_EQ(t[2]->Line, 1);
  EXPECT_EQ(t[2]->Column, 46);
  EXPECT_EQ(s->Query()->FindSourceTable("X"), t[2].get());
  EXPECT_EQ(s->Query()->FindSourceTable(""), t[0].get());
  EXPECT_EQ(s->Query()->FindSourceTable("nothing"), nullptr);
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
  ASSERT_EQ(a.Joins.size(), 2u);
  EXPECT_TRUE(a.HasJoin(jtInner, &b));
  EXPECT_TRUE(a.HasJoin(jtLeftOuter, &b));
  EXPECT_FALSE(a.HasJoin(jtRightOuter, &b));
  const TExpToken* merged = a.Joins[0]->Condition;
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->Op, opAnd);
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

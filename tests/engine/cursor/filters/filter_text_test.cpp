// Filters over texts held in the full-text index and in memos, and filters
// whose constants come from an outer record (the SQL engine's sub-queries).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/cursor/filter.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/tree_rewrite.h"
#include "tests/engine/cursor/filters/filter_test_util.h"

namespace kvdb {
namespace {

using test::FilterTest;

class FilterTextTest : public FilterTest {
 protected:
  // ID, Body (string 60, text-indexed), Notes (memo, not text-indexed).
  std::unique_ptr<TDataCursor> MakeNotes(const std::vector<std::pair<std::string, std::string>>& rows) {
    TableStructure s = test::MakeStructure({{.name = "ID", .type = dtInteger},
                                            {.name = "Body", .type = dtString, .size = 60},
                                            {.name = "Notes", .type = dtBlob, .sub_type = dstMemo}});
    s.text_index = FullTextIndexDescriptor({2});
    return MakeTable("notes", s, int(rows.size()), [&](TDataCursor& c, uint8_t* r, int i) {
      test::SetInt(c, r, 1, i);
      test::SetText(c, r, 2, rows[size_t(i - 1)].first);
      const std::string& memo = rows[size_t(i - 1)].second;
      if (!memo.empty()) {
        c.OpenBlob(3, r, {.mode = TDataCursor::kBlobWrite});
        c.PutBlob(3, r, false, uint32_t(memo.size()), reinterpret_cast<const uint8_t*>(memo.data()), 0);
      }
    });
  }
};

TEST_F(FilterTextTest, TextSearchFromTheIndexAndRecordByRecord) {
  auto c = MakeNotes(
      {{"a red car", ""}, {"red carpet and more", ""}, {"blue car", ""}, {"the red cat", ""}, {"a an the", ""}});
  struct Case {
    const char* text;
    std::set<int32_t> ids;
    uint8_t level;  // ID has no index
  };
  const std::vector<Case> cases = {
      {"TEXTSEARCH('red car*' IN Body)", {1, 2}, 2},
      {"TEXTSEARCH('car' IN Body)", {1, 3}, 2},
      {"TEXTSEARCH('red' IN Body) AND ID > 1", {2, 4}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    TFilter* f = c->AddFilter(k.text);
    EXPECT_EQ(f->Level, k.level);
    c->ActivateFilter(f);
    EXPECT_EQ(VisibleIds(*c), k.ids);
    // The same condition asked of each record.
    std::function<void(TExpToken*)> forget = [&](TExpToken* n) {
      if (!n) return;
      n->OptimizeLevel = 0;
      forget(n->Left);
      forget(n->Right);
      for (TExpToken* a : n->Arguments) forget(a);
    };
    forget(f->Expression);
    c->ActivateFilter(f);
    EXPECT_EQ(VisibleIds(*c), k.ids);
    c->DropFilter(f);
  }
  // Only stop words: the index holds nothing to find (record by record
  // every record would pass).
  TFilter* f = c->AddFilter("TEXTSEARCH('the an' IN Body)");
  c->ActivateFilter(f);
  EXPECT_TRUE(VisibleIds(*c).empty());
}

TEST_F(FilterTextTest, MemoColumnsAreReadForTheCondition) {
  auto c = MakeNotes({{"x", "first memo with red"}, {"y", ""}, {"z", "another memo"}, {"w", "RED again"}});
  TFilter* f = c->AddFilter("Notes LIKE '%red%'");
  c->ActivateFilter(f);
  EXPECT_EQ(VisibleIds(*c), (std::set<int32_t>{1}));
  c->DropFilter(f);
  f = c->AddFilter("UPPER(Notes) LIKE '%RED%' OR Notes IS NULL");
  c->ActivateFilter(f);
  EXPECT_EQ(VisibleIds(*c), (std::set<int32_t>{1, 2, 4}));
}

// A LIKE with nothing but "%" matches every text but NULL, folded or not.
TEST_F(FilterTextTest, ABarePercentPassesEveryTextButNull) {
  auto c = MakeNotes({{"x", "memo"}, {"y", ""}, {"z", "more"}});
  const std::vector<std::pair<const char*, std::set<int32_t>>> cases = {
      {"Notes LIKE '%'", {1, 3}},   {"Notes LIKE '%%'", {1, 3}}, {"Notes NOT LIKE '%'", {2}},
      {"Body LIKE '%'", {1, 2, 3}}, {"Body NOT LIKE '%'", {}},
  };
  for (const auto& [text, ids] : cases) {
    SCOPED_TRACE(text);
    TFilter* f = c->AddFilter(text);
    c->ActivateFilter(f);
    EXPECT_EQ(VisibleIds(*c), ids);
    c->DropFilter(f);
  }
}

// A column of an outer table, read without a record: its value is what the
// test sets.
class OuterColumn : public ExpressionColumnSource {
 public:
  bool ResolveColumn(TExpToken& column) override {
    column.FieldNo = 1;
    column.DataType = dtInteger;
    column.SetValueSize(4);
    return true;
  }
  void ReadColumn(TExpToken& column, const uint8_t*) override {
    column.Source = this;
    column.IsNull = false;
    column.SetValueSize(4);
    column.SetInt32(value);
  }
  int32_t value = 0;
};

TEST_F(FilterTextTest, ReevaluatedFilterFollowsTheOuterRecord) {
  auto c = MakeItems(20);
  OuterColumn outer;
  FoldSettings settings;
  settings.columns = &outer;
  // Qty = <outer column>, the constant remembering where it came from.
  ExpressionPtr outer_column(new TExpToken);
  outer_column->Kind = ekColumn;
  outer_column->Name = "OuterQty";
  outer.ResolveColumn(*outer_column);
  TExpToken* qty = new TExpToken;
  qty->Kind = ekColumn;
  qty->Name = "Qty";
  qty->FieldNo = 2;
  qty->DataType = dtInteger;
  qty->SetValueSize(4);
  outer.value = 3;
  TExpToken* constant = EvaluateToConstant(qty, outer_column.get(), settings);
  TExpToken* root = new TExpToken;
  root->Kind = ekBinary;
  root->Op = opEqual;
  root->DataType = dtBoolean;
  root->SetValueSize(2);
  root->Left = qty;
  root->Right = constant;
  TFilter* f = c->AddFilter("", {.owns_expression = true, .expression = root});
  c->ActivateFilter(f);
  EXPECT_EQ(VisibleIds(*c), (std::set<int32_t>{3}));
  outer.value = 17;
  c->ReevaluateFilter(f, settings);
  EXPECT_EQ(VisibleIds(*c), (std::set<int32_t>{17}));
  EXPECT_EQ(c->GetRecordCount(), 1);
}

}  // namespace
}  // namespace kvdb

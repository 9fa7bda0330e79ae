// The dataset's index switching, key search and key ranges over a real table
// with a secondary index on a text field and one on two fields.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/kvdb_data_set.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/components/component_test_util.h"
#include "tests/support/cursor_data_set.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using db::Value;
using test::Ids;

class DataSetSearchTest : public test::PeopleTest {
 protected:
  DataSetSearchTest() {
    // Index fields are given by 1-based field number: 2 is Name, 3 is City and 4 is Age. ByName
    // ignores case, which the key searches rely on when they pass "BOB" or "zoe".
    test::IndexShape by_name{"ByName", {2}};
    by_name.case_insensitive = true;
    MakePeople({by_name, test::IndexShape{"ByCityAge", {3, 4}}});
  }
};

TEST_F(DataSetSearchTest, NavigatesInTheOrderOfEveryIndex) {
  // The empty index name selects the primary key, so the order is by ID. The expected orders hold
  // IDs: by name Anna (2) comes first and Zoe (3) last, and by city and age the two Bergen records
  // (5, 2) come before Oslo (1, 3) and Trondheim (4).
  const struct {
    const char* index;
    Ids order;
  } cases[] = {{"", {1, 2, 3, 4, 5}}, {"ByName", {2, 4, 5, 1, 3}}, {"ByCityAge", {5, 2, 1, 3, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    ds_->SetIndexName(c.index);
    EXPECT_EQ(AllIds(), c.order);
    // Stepping off either end sets the flag but leaves the dataset on the end record, so Id()
    // still answers with the last or the first ID of the order.
    ds_->Last();
    ds_->Next();
    EXPECT_TRUE(ds_->Eof());
    EXPECT_EQ(Id(), c.order.back());
    ds_->First();
    ds_->Prior();
    EXPECT_TRUE(ds_->Bof());
    EXPECT_EQ(Id(), c.order.front());
  }
}

TEST_F(DataSetSearchTest, IndexSwitchKeepsTheRecordAndBookmarksWorkInEachIndex) {
  ds_->First();
  ds_->Next();
  ds_->Next();
  ASSERT_EQ(Id(), 3);
  const db::TBookmark in_primary = ds_->GetBookmark();

  ds_->SetIndexName("ByName");
  EXPECT_EQ(Id(), 3);  // Zoe, last by name
  // Record 3 is last by name, so one step ends the walk. In ID order record 4 would have followed,
  // so this shows that the cursor moved to the new index along with the record.
  ds_->Next();
  EXPECT_TRUE(ds_->Eof());
  ds_->First();
  const db::TBookmark anna = ds_->GetBookmark();
  ds_->Last();
  ds_->GotoBookmark(anna);
  EXPECT_EQ(Id(), 2);
  EXPECT_EQ(ds_->IndexFieldCount(), 1);
  EXPECT_EQ(ds_->GetIndexField(0)->FieldName(), "Name");

  // The record is kept in this direction too: Anna (2) stays current. The bookmark taken in ID
  // order is used only once that index is active again, and the step from it to 4 shows that the
  // position is restored in it, not just the field values.
  ds_->SetIndexName("");
  EXPECT_EQ(Id(), 2);
  ds_->GotoBookmark(in_primary);
  EXPECT_EQ(Id(), 3);
  ds_->Next();
  EXPECT_EQ(Id(), 4);

  EXPECT_EQ(DatabaseMessage([&] { ds_->SetIndexName("NoSuchIndex"); }),
            "engine error " + std::to_string(KVDB_INVALIDINDEXNAME));
  EXPECT_EQ(DatabaseMessage([&] { ds_->GetIndexField(1); }), "Field index out of range");
}

TEST_F(DataSetSearchTest, FindKeyAndFindNearestInEachIndex) {
  // An exact search may give fewer fields than the index has, and then stands on the first match:
  // "Oslo" alone finds 1. It does not take part of a text, so "bo" fails. A nearest search goes to
  // the first key not below the one given: {"Oslo", 40} reaches the Oslo record aged 41, and "P"
  // reaches Trondheim.
  const struct {
    const char* index;
    std::vector<Value> key;
    bool nearest;
    bool found;
    int32_t id;  // the record after the search (unfound exact keys stay put)
  } cases[] = {
      {"", {3}, false, true, 3},
      {"", {9}, false, false, 1},
      {"ByName", {"BOB"}, false, true, 4},
      {"ByName", {"bo"}, false, false, 2},
      {"ByName", {"c"}, true, true, 5},
      {"ByCityAge", {"Oslo"}, false, true, 1},
      {"ByCityAge", {"Oslo", 41}, false, true, 3},
      {"ByCityAge", {"Oslo", 40}, true, true, 3},
      {"ByCityAge", {"P"}, true, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.index) + " " + c.key[0].AsString());
    ds_->SetIndexName(c.index);
    // A fixed start makes the failures predictable: a missed exact key leaves 1 current in ID
    // order and 2 in name order.
    ds_->First();
    if (c.nearest) {
      // The found column is not checked for these rows; the record reached is the whole result.
      ds_->FindNearest(c.key);
    } else {
      EXPECT_EQ(ds_->FindKey(c.key), c.found);
    }
    EXPECT_EQ(Id(), c.id);
  }
}

TEST_F(DataSetSearchTest, KeyBuffersTakeOnlyIndexFieldsAndCancelRestoresThem) {
  ds_->SetIndexName("ByName");
  // From here field writes go to the key buffer, not to a record. Post stores the buffer and
  // returns to browsing without searching; the search itself is GotoKey.
  ds_->SetKey();
  EXPECT_EQ(ds_->State(), db::dsSetKey);
  EXPECT_EQ(DatabaseMessage([&] { ds_->FieldByName("City")->SetAsString("Oslo"); }),
            "Field 'City' is not in the current index");
  ds_->FieldByName("Name")->SetAsString("zoe");
  ds_->Post();
  EXPECT_EQ(ds_->State(), db::dsBrowse);

  ds_->EditKey();
  EXPECT_EQ(ds_->FieldByName("Name")->AsString(), "zoe");
  ds_->FieldByName("Name")->SetAsString("mia");
  // Cancel puts back the buffer as it was before EditKey, so GotoKey searches for "zoe" and not
  // "mia" and arrives at 3.
  ds_->Cancel();
  EXPECT_TRUE(ds_->GotoKey());
  EXPECT_EQ(Id(), 3);

  // Navigation leaves the set-key state keeping what was typed.
  ds_->SetKey();
  ds_->FieldByName("Name")->SetAsString("carl");
  ds_->First();
  EXPECT_EQ(ds_->State(), db::dsBrowse);
  EXPECT_TRUE(ds_->GotoKey());
  EXPECT_EQ(Id(), 5);
  EXPECT_EQ(DatabaseMessage([&] { ds_->SetKeyFieldCount(1); }), "Dataset not in edit or insert mode");
}

TEST_F(DataSetSearchTest, RangesLimitTheRecordsUntilCancelledOrTheIndexChanges) {
  ds_->SetIndexName("ByCityAge");
  // Both bounds are inclusive, and a bound with only a city takes in all ages of that city.
  // {"Oslo", 35} to {"Oslo", 50} leaves just the record aged 41, while a start of 42 leaves none.
  // An empty start bound leaves the range open from the beginning of the index.
  const struct {
    std::vector<Value> start, end;
    Ids ids;
  } cases[] = {
      {{"Bergen"}, {"Bergen"}, {5, 2}},  {{"Oslo"}, {"Trondheim"}, {1, 3, 4}},
      {{"Oslo", 35}, {"Oslo", 50}, {3}}, {{"Oslo", 42}, {"Oslo", 50}, {}},
      {{}, {"Bergen"}, {5, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ids));
    ds_->SetRange(c.start, c.end);
    EXPECT_EQ(AllIds(), c.ids);
    EXPECT_EQ(ds_->IsEmpty(), c.ids.empty());
  }
  ds_->CancelRange();
  EXPECT_EQ(AllIds(), (Ids{5, 2, 1, 3, 4}));

  // The range buffers edited in the set-key state, applied once.
  ds_->SetRangeStart();
  ds_->FieldByName("City")->SetAsString("Oslo");
  // Only City counts in each bound, so the range covers both Oslo records, 1 and 3, whatever their
  // ages.
  ds_->SetKeyFieldCount(1);
  ds_->Post();
  ds_->SetRangeEnd();
  ds_->FieldByName("City")->SetAsString("Oslo");
  ds_->SetKeyFieldCount(1);
  ds_->Post();
  ds_->ApplyRange();
  EXPECT_EQ(Id(), 1);
  ds_->Next();
  ds_->ApplyRange();  // the same range: no move to the first record
  EXPECT_EQ(Id(), 3);

  // The switch drops the range but keeps the current record, so all five records are back in name
  // order.
  ds_->SetIndexName("ByName");
  EXPECT_EQ(Id(), 3);
  EXPECT_EQ(AllIds(), (Ids{2, 4, 5, 1, 3}));
}

TEST_F(DataSetSearchTest, LocateWithAndWithoutOptionsOnIndexedAndUnindexedFields) {
  using O = TKVDBDataSet::TLocateOptions;
  const O ci = TKVDBDataSet::loCaseInsensitive, partial = TKVDBDataSet::loPartialKey;
  // An index that ignores case must not loosen a search that respects it: "carl" without options
  // finds nothing although ByName would match it. City alone has no index that starts with a
  // case-insensitive text, yet it must give the same kinds of answers.
  const struct {
    const char* fields;
    std::vector<Value> values;
    O options;
    int32_t id;  // 0: not found, the current record stays
  } cases[] = {
      // Name has a case-insensitive index; City has none of its own.
      {"Name", {"Carl"}, 0, 5},
      {"Name", {"carl"}, 0, 0},
      {"Name", {"carl"}, ci, 5},
      {"Name", {"Ca"}, 0, 0},
      {"Name", {"Ca"}, partial, 5},
      {"Name", {"ca"}, ci | partial, 5},
      {"City", {"Trondheim"}, 0, 4},
      {"City", {"trondheim"}, 0, 0},
      {"City", {"TRONDHEIM"}, ci, 4},
      {"City", {"Tron"}, partial, 4},
      {"City", {"tron"}, ci | partial, 4},
      {"City;Age", {"Oslo", 41}, 0, 3},
      {"City;Age", {"Oslo", 42}, 0, 0},
      {"Age", {22}, 0, 5},
      {"ID", {4}, 0, 4},
      {"ID", {9}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fields) + " " + c.values[0].AsString() + " " + std::to_string(c.options));
    // No successful case expects record 2, so starting there tells a hit from a search that left
    // the dataset where it was.
    ds_->First();
    ds_->Next();  // on 2
    EXPECT_EQ(ds_->Locate(c.fields, c.values, c.options), c.id != 0);
    EXPECT_EQ(Id(), c.id ? c.id : 2);
    ds_->Next();  // navigation goes on from where the dataset shows
    if (!c.id) EXPECT_EQ(Id(), 3);
  }
}

TEST_F(DataSetSearchTest, LookupGivesTheFoundRecordsFieldsAndLeavesTheCurrentRecord) {
  ds_->First();
  ds_->Next();
  ASSERT_EQ(Id(), 2);
  // The values come back in the order of the result list, ID first and then Name. The step to 3
  // below starts from record 2, so the search for record 3 must not have left the cursor there.
  const std::vector<Value> r = ds_->Lookup("City;Age", {"Oslo", 41}, "ID;Name");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].AsInteger(), 3);
  EXPECT_EQ(r[1].AsString(), "Zoe");
  EXPECT_EQ(Id(), 2);
  ds_->Next();
  EXPECT_EQ(Id(), 3);
  EXPECT_TRUE(ds_->Lookup("Name", {"nobody"}, "ID").empty());
  // Lookup takes no options: the text must match as stored.
  EXPECT_TRUE(ds_->Lookup("City", {"oslo"}, "ID").empty());
  EXPECT_EQ(ds_->Lookup("Name", {"bob"}, "City")[0].AsString(), "Trondheim");
}

TEST_F(DataSetSearchTest, LocatePostsAPendingEditAndRefusesBadFieldLists) {
  ds_->First();
  ds_->Edit();
  ds_->FieldByName("City")->SetAsString("Narvik");
  // The search can find "Narvik" only because the pending edit of record 1 is posted first; that
  // also explains the return to browsing.
  EXPECT_TRUE(ds_->Locate("City", {"Narvik"}, 0));
  EXPECT_EQ(ds_->State(), db::dsBrowse);
  EXPECT_EQ(Id(), 1);

  const struct {
    const char* fields;
    std::string message;
  } errors[] = {
      {"", "No fields specified for locate"},
      {"Nope", "Field 'Nope' not found"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.fields);
    EXPECT_EQ(DatabaseMessage([&] { ds_->Locate(e.fields, {1}, 0); }), e.message);
  }
  std::string many;
  // The name repeated here is a valid field, so the length of the list is what gets refused.
  for (int i = 0; i < 129; ++i) many += "ID;";
  EXPECT_EQ(DatabaseMessage([&] { ds_->Locate(many, {1}, 0); }), "Too many fields for locate");
}

}  // namespace
}  // namespace kvdb

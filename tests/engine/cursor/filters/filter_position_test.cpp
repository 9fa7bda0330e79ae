// The place of the current record among the records a filter shows: the
// record number while stepping both ways, after positioning by number, by
// bookmark and by key, and after changes under the filter; in index order
// with and without the key list, with a key range, and in natural order.
// Also long runs of hidden entries between shown ones, and unindexed
// filters over records read from the file and from the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/filter.h"
#include "engine/storage/data_session.h"
#include "tests/engine/cursor/filters/filter_test_util.h"

namespace kvdb {
namespace {

using test::FilterTest;
using test::GetInt;
using test::IndexShape;
using test::SetInt;

constexpr int32_t kId = 1, kQty = 2, kName = 3, kOther = 4;

class ThresholdScope {
 public:
  explicit ThresholdScope(uint8_t percent) : saved_(GetEngine()->Settings().TableFilterIndexThreshhold) {
    GetEngine()->MutableSettings().TableFilterIndexThreshhold = percent;
  }
  ~ThresholdScope() { GetEngine()->MutableSettings().TableFilterIndexThreshhold = saved_; }

 private:
  uint8_t saved_;
};

struct PositionCase {
  const char* name;
  uint8_t index;      // current order
  uint8_t threshold;  // key-list threshold in percent
  bool key_list;      // expected to serve navigation
  bool range;         // Qty 51..250 on ByQty
};

// The ids shown by "Other = 3" in the case's order (items 1..300).
std::vector<int32_t> ShownIds(const PositionCase& pc) {
  std::vector<int32_t> ids;
  for (int32_t i = 1; i <= 300; ++i)
    if (i % 10 == 3 && (!pc.range || (i >= 51 && i <= 250))) ids.push_back(i);
  if (pc.index == 2) {
    std::sort(ids.begin(), ids.end(),
              [](int32_t a, int32_t b) { return "name" + std::to_string(a) < "name" + std::to_string(b); });
  }
  return ids;
}

class FilterPositionTest : public FilterTest, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(FilterPositionTest, RecordNumbersCountTheShownRecords) {
  const PositionCase& pc = GetParam();
  ThresholdScope threshold(pc.threshold);
  auto c = MakeItems(300);
  c->SetIndexNumber(pc.index);
  if (pc.range) {
    std::vector<uint8_t> low(c->GetRecordSize()), high(c->GetRecordSize());
    SetInt(*c, low.data(), kQty, 51);
    SetInt(*c, high.data(), kQty, 250);
    c->SetRange(false, low.data(), 1, high.data(), 1);
  }
  TFilter* f = c->AddFilter("Other = 3");
  c->ActivateFilter(f);
  if (!c->IsRemote()) ASSERT_EQ(c->HasKeyList(), pc.key_list);
  const std::vector<int32_t> shown = ShownIds(pc);
  const int32_t n = int32_t(shown.size());
  ASSERT_EQ(c->GetRecordCount(), n);
  std::vector<uint8_t> r(c->GetRecordSize());

  c->SetToBegin();
  for (int32_t k = 1; k <= n; ++k) {
    ASSERT_EQ(c->GetNextRecord(r.data()), 0) << k;
    ASSERT_EQ(GetInt(*c, r.data(), kId), shown[size_t(k - 1)]);
    ASSERT_EQ(c->GetRecordNumber(), k);
  }
  EXPECT_EQ(c->GetNextRecord(r.data()), KVDB_EOF);
  EXPECT_EQ(c->GetRecordNumber(), n);
  c->SetToEnd();
  for (int32_t k = n; k >= 1; --k) {
    ASSERT_EQ(c->GetPriorRecord(r.data()), 0) << k;
    ASSERT_EQ(GetInt(*c, r.data(), kId), shown[size_t(k - 1)]);
    ASSERT_EQ(c->GetRecordNumber(), k);
  }
  EXPECT_EQ(c->GetPriorRecord(r.data()), KVDB_BOF);

  // By number, by bookmark (counted when asked) and after steps from there.
  std::vector<uint8_t> mark(c->GetBookmarkSize());
  for (int32_t k : {1, n / 2, n - 1, n}) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(c->SetToRecNo(k));
    ASSERT_EQ(c->GetCurRecord(r.data()), 0);
    EXPECT_EQ(GetInt(*c, r.data(), kId), shown[size_t(k - 1)]);
    EXPECT_EQ(c->GetRecordNumber(), k);
    c->GetBookmark(mark.data());
    c->SetToBegin();
    ASSERT_TRUE(c->SetToBookmark(mark.data()));
    EXPECT_EQ(c->GetRecordNumber(), k);
    if (k > 1) {
      ASSERT_EQ(c->GetPriorRecord(r.data()), 0);
      EXPECT_EQ(GetInt(*c, r.data(), kId), shown[size_t(k - 2)]);
      EXPECT_EQ(c->GetRecordNumber(), k - 1);
    }
  }
  EXPECT_FALSE(c->SetToRecNo(n + 1));

  // A change that hides a shown record before the cursor moves it up one.
  ASSERT_TRUE(c->SetToRecNo(n));
  ASSERT_TRUE(c->SetToRecNo(2));
  ASSERT_EQ(c->GetCurRecord(r.data()), 0);
  SetInt(*c, r.data(), kOther, 4);
  c->ModifyRecord(r.data());
  ASSERT_EQ(c->GetRecordCount(), n - 1);
  ASSERT_TRUE(c->SetToRecNo(n - 1));
  ASSERT_EQ(c->GetCurRecord(r.data()), 0);
  EXPECT_EQ(GetInt(*c, r.data(), kId), shown[size_t(n - 1)]);
  EXPECT_EQ(c->GetRecordNumber(), n - 1);
  c->DropFilter(f);
}

INSTANTIATE_TEST_SUITE_P(Orders, FilterPositionTest,
                         ::testing::Values(PositionCase{"primary", 0, 1, false, false},
                                           PositionCase{"by_name", 2, 1, false, false},
                                           PositionCase{"by_name_listed", 2, 20, true, false},
                                           PositionCase{"by_qty_range", 1, 1, false, true},
                                           PositionCase{"natural", kPhysicalOrder, 1, false, false}),
                         [](const ::testing::TestParamInfo<PositionCase>& info) {
                           return std::string(info.param.name);
                         });

// Shown records far from where a walk starts: runs of thousands of hidden
// entries lie between the index's ends, or the record a search found, and
// the shown ones; the walks find them, both ways, and their numbers.
TEST_F(FilterTest, StepsCrossLongRunsOfHiddenEntries) {
  ThresholdScope no_key_list(0);
  folder_->StartTransaction();
  auto c = MakeItems(5200);
  folder_->Commit();
  c->SetIndexName("ByQty");
  std::vector<uint8_t> r(c->GetRecordSize());
  const struct {
    const char* condition;
    int32_t from, to;  // the shown ids: Other = 7 between them
  } cases[] = {{"Other = 7 AND Qty > 5000", 5001, 5200},
               {"Other = 7 AND Qty < 200", 1, 199},
               {"Other = 7 AND (Qty < 40 OR Qty > 5160)", 0, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.condition);
    std::vector<int32_t> expected;
    for (int32_t i = 1; i <= 5200; ++i)
      if (i % 10 == 7 && (k.to ? (i >= k.from && i <= k.to) : (i < 40 || i > 5160))) expected.push_back(i);
    TFilter* f = c->AddFilter(k.condition);
    c->ActivateFilter(f);
    ASSERT_FALSE(c->HasKeyList());
    EXPECT_EQ(NavigatedIds(*c), expected);
    std::vector<int32_t> back;
    c->SetToEnd();
    while (c->GetPriorRecord(r.data()) == 0) {
      back.push_back(GetInt(*c, r.data(), kId));
      ASSERT_EQ(c->GetRecordNumber(), int32_t(expected.size() - back.size() + 1));
    }
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, expected);
    // From a hidden record in the middle, whose place is not known.
    std::vector<uint8_t> key(c->GetRecordSize());
    SetInt(*c, key.data(), kQty, 2600);
    ASSERT_TRUE(c->FindKeyRecord(key.data(), r.data()));
    const auto after = std::upper_bound(expected.begin(), expected.end(), 2600);
    if (after == expected.end()) {
      EXPECT_EQ(c->GetNextRecord(r.data()), KVDB_EOF);
    } else {
      ASSERT_EQ(c->GetNextRecord(r.data()), 0);
      EXPECT_EQ(GetInt(*c, r.data(), kId), *after);
      EXPECT_EQ(c->GetRecordNumber(), int32_t(after - expected.begin()) + 1);
    }
    c->DropFilter(f);
  }
}

// An unindexed filter tests every record: records the cache does not hold
// are read from the file (decrypted for an encrypted table), and changes of
// the session's running transaction, which only the cache holds, count.
struct ScanCase {
  const char* name;
  bool encrypted;
  bool in_transaction;
};

class FilterScanTest : public FilterTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(FilterScanTest, AnUnindexedFilterSeesTheTableAsTheCursorDoes) {
  const ScanCase& sc = GetParam();
  IndexShape primary{.name = "", .fields = {kId}, .unique = true};
  TableStructure s = test::MakeStructure({{.name = "ID", .type = dtInteger},
                                          {.name = "Qty", .type = dtInteger},
                                          {.name = "Name", .type = dtString, .size = 20},
                                          {.name = "Other", .type = dtInteger}},
                                         &primary, {});
  if (sc.encrypted) {
    s.encrypted = true;
    s.password = "scan secret";
    session_->AddPassword("scan secret");
  }
  folder_->StartTransaction();
  auto c = MakeTable("scan", s, 5000, [](TDataCursor& cur, uint8_t* r, int i) {
    SetInt(cur, r, kId, i);
    SetInt(cur, r, kQty, i);
    test::SetText(cur, r, kName, "n" + std::to_string(i));
    SetInt(cur, r, kOther, i % 100);
  });
  folder_->Commit();
  c->CloseCursor();
  c->OpenCursor();  // nothing of the table cached
  std::vector<int32_t> expected;
  for (int32_t i = 1; i <= 5000; ++i)
    if (i % 100 == 42) expected.push_back(i);
  if (sc.in_transaction) {
    folder_->StartTransaction();
    // Records 7 and 4007 join the filter, 42 leaves it: only the cache
    // knows until the commit.
    std::vector<uint8_t> key(c->GetRecordSize()), r(c->GetRecordSize());
    for (int32_t id : {7, 4007, 42}) {
      SetInt(*c, key.data(), kId, id);
      ASSERT_TRUE(c->FindKeyRecord(key.data(), r.data()));
      SetInt(*c, r.data(), kOther, id == 42 ? 1 : 42);
      c->ModifyRecord(r.data());
    }
    expected.erase(std::find(expected.begin(), expected.end(), 42));
    expected.push_back(7);
    expected.push_back(4007);
    std::sort(expected.begin(), expected.end());
  }
  TFilter* f = c->AddFilter("Other = 42");
  c->ActivateFilter(f);
  EXPECT_EQ(NavigatedIds(*c), expected);
  c->DropFilter(f);
  if (sc.in_transaction) folder_->Rollback();
}

INSTANTIATE_TEST_SUITE_P(Tables, FilterScanTest,
                         ::testing::Values(ScanCase{"plain", false, false}, ScanCase{"encrypted", true, false},
                                           ScanCase{"transaction", false, true}),
                         [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// An unindexed text column compared with a text constant is tested on the
// record bytes where they lie: NULL reads as the empty text when ordering,
// equality needs both sides present or both NULL. The same answers for
// records read from the file, decrypted, and changed in the cache by the
// session's transaction or by another cursor.
struct TextScanCase {
  const char* name;
  bool encrypted;
  bool in_transaction;
  bool other_cursor;
};

class FilterTextScanTest : public FilterTest, public ::testing::WithParamInterface<TextScanCase> {};

TEST_P(FilterTextScanTest, TextComparisonsOnTheStoredBytes) {
  const TextScanCase& tc = GetParam();
  IndexShape primary{.name = "", .fields = {kId}, .unique = true};
  TableStructure s = test::MakeStructure(
      {{.name = "ID", .type = dtInteger}, {.name = "Label", .type = dtString, .size = 12}}, &primary, {});
  if (tc.encrypted) {
    s.encrypted = true;
    s.password = "label secret";
    session_->AddPassword("label secret");
  }
  // Id 1 NULL, 2 empty (stored as NULL), then texts; id 8 is deleted. Byte
  // order: ABC < ab < abc < abd < b.
  const char* labels[] = {nullptr, "", "abc", "abd", "ab", "b", "ABC", "abc"};
  auto c = MakeTable("labels", s, 8, [&](TDataCursor& cur, uint8_t* r, int i) {
    SetInt(cur, r, kId, i);
    if (labels[i - 1] != nullptr) test::SetText(cur, r, 2, labels[i - 1]);
  });
  std::vector<uint8_t> key(c->GetRecordSize()), r(c->GetRecordSize());
  SetInt(*c, key.data(), kId, 8);
  ASSERT_TRUE(c->FindKeyRecord(key.data(), r.data()));
  c->DeleteRecord(r.data());
  c->CloseCursor();
  c->OpenCursor();  // nothing of the table cached
  // Changed after the open: 6 becomes "abc", 5 is deleted.
  const bool changed = tc.in_transaction || tc.other_cursor;
  std::unique_ptr<TDataCursor> d;
  if (tc.in_transaction) folder_->StartTransaction();
  if (changed) {
    d = OpenCursor("labels");
    SetInt(*d, key.data(), kId, 6);
    ASSERT_TRUE(d->FindKeyRecord(key.data(), r.data()));
    test::SetText(*d, r.data(), 2, "abc");
    d->ModifyRecord(r.data());
    SetInt(*d, key.data(), kId, 5);
    ASSERT_TRUE(d->FindKeyRecord(key.data(), r.data()));
    d->DeleteRecord(r.data());
  }
  const struct {
    const char* condition;
    std::vector<int32_t> ids;  // before the change
  } cases[] = {
      {"Label = 'abc'", {3}},          {"Label <> 'abc'", {1, 2, 4, 5, 6, 7}},
      {"Label < 'abc'", {1, 2, 5, 7}}, {"Label >= 'abc'", {3, 4, 6}},
      {"Label > 'ab'", {3, 4, 6}},     {"Label <= 'ab'", {1, 2, 5, 7}},
      {"Label = ''", {1, 2}},          {"Label <> ''", {3, 4, 5, 6, 7}},
      {"Label = NULL", {1, 2}},        {"Label > NULL", {3, 4, 5, 6, 7}},
      {"'abc' > Label", {1, 2, 5, 7}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.condition);
    std::vector<int32_t> expected;
    const bool has_abc = std::find(k.ids.begin(), k.ids.end(), 3) != k.ids.end();
    for (int32_t id : k.ids)
      if (!changed || (id != 5 && id != 6)) expected.push_back(id);
    if (changed && has_abc) expected.push_back(6);
    std::sort(expected.begin(), expected.end());
    TFilter* f = c->AddFilter(k.condition);
    c->ActivateFilter(f);
    // The bitmap as the scan left it, before navigation re-checks records.
    EXPECT_EQ(c->GetRecordCount(), int32_t(expected.size()));
    EXPECT_EQ(VisibleIds(*c), std::set<int32_t>(expected.begin(), expected.end()));
    EXPECT_EQ(NavigatedIds(*c), expected);
    c->DropFilter(f);
  }
  if (tc.in_transaction) folder_->Rollback();
}

INSTANTIATE_TEST_SUITE_P(Tables, FilterTextScanTest,
                         ::testing::Values(TextScanCase{"plain", false, false, false},
                                           TextScanCase{"encrypted", true, false, false},
                                           TextScanCase{"transaction", false, true, false},
                                           TextScanCase{"other_cursor", false, false, true}),
                         [](const ::testing::TestParamInfo<TextScanCase>& info) {
                           return std::string(info.param.name);
                         });

// Steps through the key list go straight to the listed records. Records
// another cursor changes meanwhile (a key moved, a record deleted, one
// hidden, one shown) are delivered as the table now stands, and operations
// that need the index position (a step the other way, a bookmark, a change
// of the current record) find it.
struct ListedCase {
  const char* name;
  bool encrypted;
  bool in_transaction;
};

class FilterKeyListTest : public FilterTest, public ::testing::WithParamInterface<ListedCase> {};

TEST_P(FilterKeyListTest, ListedStepsFollowChangesByAnotherCursor) {
  const ListedCase& lc = GetParam();
  ThresholdScope threshold(20);
  IndexShape primary{.name = "", .fields = {kId}, .unique = true};
  TableStructure s = test::MakeStructure({{.name = "ID", .type = dtInteger},
                                          {.name = "Qty", .type = dtInteger},
                                          {.name = "Name", .type = dtString, .size = 20},
                                          {.name = "Other", .type = dtInteger}},
                                         &primary, {{.name = "ByName", .fields = {kName}}});
  if (lc.encrypted) {
    s.encrypted = true;
    s.password = "listed secret";
    session_->AddPassword("listed secret");
  }
  auto name_of = [](int32_t id) { return "name" + std::to_string(id); };
  auto c = MakeTable("listed", s, 300, [&](TDataCursor& cur, uint8_t* r, int i) {
    SetInt(cur, r, kId, i);
    SetInt(cur, r, kQty, i);
    test::SetText(cur, r, kName, name_of(i));
    SetInt(cur, r, kOther, i % 10);
  });
  c->CloseCursor();
  c->OpenCursor();
  c->SetIndexName("ByName");
  auto d = OpenCursor("listed");
  if (lc.in_transaction) folder_->StartTransaction();
  TFilter* f = c->AddFilter("Other = 3");
  c->ActivateFilter(f);
  if (!c->IsRemote()) ASSERT_TRUE(c->HasKeyList());

  // The shown ids in name order, as the table stands.
  std::map<int32_t, std::string> names;
  std::set<int32_t> shown;
  for (int32_t i = 1; i <= 300; ++i) {
    names[i] = name_of(i);
    if (i % 10 == 3) shown.insert(i);
  }
  auto expected = [&]() {
    std::vector<int32_t> ids(shown.begin(), shown.end());
    std::sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) { return names[a] < names[b]; });
    return ids;
  };
  ASSERT_EQ(NavigatedIds(*c), expected());

  // Five listed steps, then another cursor changes the table.
  std::vector<uint8_t> r(c->GetRecordSize());
  c->SetToBegin();
  for (int k = 0; k < 5; ++k) ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  const int32_t standing = GetInt(*c, r.data(), kId);
  std::vector<uint8_t> key(d->GetRecordSize()), dr(d->GetRecordSize());
  auto change = [&](int32_t id, const std::function<void()>& edit) {
    SetInt(*d, key.data(), kId, id);
    ASSERT_TRUE(d->FindKeyRecord(key.data(), dr.data()));
    edit();
  };
  change(13, [&] {
    test::SetText(*d, dr.data(), kName, "zz13");
    d->ModifyRecord(dr.data());
    names[13] = "zz13";
  });
  change(23, [&] {
    d->DeleteRecord(dr.data());
    shown.erase(23);
  });
  change(33, [&] {
    SetInt(*d, dr.data(), kOther, 4);
    d->ModifyRecord(dr.data());
    shown.erase(33);
  });
  change(44, [&] {
    SetInt(*d, dr.data(), kOther, 3);
    d->ModifyRecord(dr.data());
    shown.insert(44);
  });
  const std::vector<int32_t> now = expected();

  // The step after the change goes on from the record the cursor stood on.
  const auto after =
      std::upper_bound(now.begin(), now.end(), standing, [&](int32_t a, int32_t b) { return names[a] < names[b]; });
  ASSERT_NE(after, now.end());
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  EXPECT_EQ(GetInt(*c, r.data(), kId), *after);
  EXPECT_EQ(NavigatedIds(*c), now);

  // After listed steps: a step back, a bookmark, a change of the record.
  c->SetToBegin();
  for (int k = 0; k < 3; ++k) ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  ASSERT_EQ(c->GetPriorRecord(r.data()), 0);
  EXPECT_EQ(GetInt(*c, r.data(), kId), now[1]);
  EXPECT_EQ(c->GetRecordNumber(), 2);
  std::vector<uint8_t> mark(c->GetBookmarkSize());
  c->GetBookmark(mark.data());
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  ASSERT_TRUE(c->SetToBookmark(mark.data()));
  ASSERT_EQ(c->GetCurRecord(r.data()), 0);
  EXPECT_EQ(GetInt(*c, r.data(), kId), now[1]);
  SetInt(*c, r.data(), kQty, -1);
  c->ModifyRecord(r.data());
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  EXPECT_EQ(GetInt(*c, r.data(), kId), now[2]);
  ASSERT_EQ(c->GetPriorRecord(r.data()), 0);
  EXPECT_EQ(GetInt(*c, r.data(), kQty), -1);
  EXPECT_EQ(NavigatedIds(*c), now);

  // Another index chosen after listed steps: the cursor stays on its record
  // and goes on in the new order.
  c->SetToBegin();
  for (int k = 0; k < 4; ++k) ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  const int32_t here = GetInt(*c, r.data(), kId);
  c->SetIndexNumber(0);
  ASSERT_EQ(c->GetCurRecord(r.data()), 0);
  EXPECT_EQ(GetInt(*c, r.data(), kId), here);
  std::vector<int32_t> by_id(now);
  std::sort(by_id.begin(), by_id.end());
  const auto next_id = std::upper_bound(by_id.begin(), by_id.end(), here);
  ASSERT_NE(next_id, by_id.end());
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  EXPECT_EQ(GetInt(*c, r.data(), kId), *next_id);
  c->DropFilter(f);
  if (lc.in_transaction) folder_->Commit();
}

INSTANTIATE_TEST_SUITE_P(Tables, FilterKeyListTest,
                         ::testing::Values(ListedCase{"plain", false, false}, ListedCase{"encrypted", true, false},
                                           ListedCase{"transaction", false, true}),
                         [](const ::testing::TestParamInfo<ListedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvdb

// Filters on small tables: the errors of bad filters and handles, the limit
// of 64 filters, late filters and what they are asked, the filtered count,
// navigation through filtered records, the key list threshold, and records
// kept hidden or shown in error by earlier faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/filter.h"
#include "engine/storage/data_session.h"
#include "engine/storage/lock_file.h"
#include "tests/engine/cursor/filters/filter_test_util.h"

namespace kvdb {
namespace {

using test::FilterTest;

std::set<int32_t> Range(int32_t from, int32_t to) {
  std::set<int32_t> s;
  for (int32_t i = from; i <= to; ++i) s.insert(i);
  return s;
}

// ---- errors ----

struct BadFilter {
  const char* text;
  const char* message;  // the context message; empty: any parse error
  uint32_t line;
  uint32_t column;
};

TEST_F(FilterTest, BadFilterTextsRaiseFilterErrorsAndAddNothing) {
  auto c = MakeItems(3);
  const std::vector<BadFilter> cases = {
      {"Qty + 1", "filter expression must be a boolean expression", 0, 0},
      {"Name", "filter expression must be a boolean expression", 0, 0},
      {"Qty >", "", 1, 0},
      {"Nosuch = 1", "", 1, 0},
  };
  for (const BadFilter& bad : cases) {
    SCOPED_TRACE(bad.text);
    try {
      c->AddFilter(bad.text);
      ADD_FAILURE() << "accepted";
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KVDB_INVALIDFILTER);
      EXPECT_EQ(e.Context().args.table, "items");
      if (*bad.message) {
        EXPECT_EQ(e.Context().args.message, bad.message);
        EXPECT_EQ(e.Context().args.line, bad.line);
        EXPECT_EQ(e.Context().args.column, bad.column);
      } else {
        EXPECT_EQ(e.Context().args.line, bad.line);
      }
    }
    EXPECT_EQ(c->FilterCount(), 0u);
  }
  try {
    c->AddFilter("");
    ADD_FAILURE() << "a filter without text, tree or callback was accepted";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_INVALIDFILTER);
    EXPECT_EQ(e.Context().args.message, "invalid filter specified");
    EXPECT_EQ(e.Context().args.line, 0u);
    EXPECT_EQ(e.Context().args.column, 0u);
  }
}

TEST_F(FilterTest, AcceptedFilterTexts) {
  auto c = MakeItems(12);
  // An integer condition becomes "Other = TRUE" (TRUE is 1); tokens after a
  // complete condition are not read.
  TFilter* bare = c->AddFilter("Other");
  c->ActivateFilter(bare);
  EXPECT_EQ(VisibleIds(*c), (std::set<int32_t>{1, 11}));
  c->DropFilter(bare);
  TFilter* garbage = c->AddFilter("Qty > 10 garbage");
  c->ActivateFilter(garbage);
  EXPECT_EQ(VisibleIds(*c), Range(11, 12));
}

TEST_F(FilterTest, SixtyFourFiltersAndNoMore) {
  auto c = MakeItems(3);
  for (int i = 0; i < 64; ++i) c->AddFilter("Qty > " + std::to_string(i));
  try {
    c->AddFilter("Qty > 0");
    ADD_FAILURE() << "65th filter accepted";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_INTERNALLIMIT);
    EXPECT_NE(std::string(e.what()).find("Too many filters defined for the table 'items'"), std::string::npos);
  }
  EXPECT_EQ(c->FilterCount(), 64u);
  c->DropFilter(nullptr);
  EXPECT_EQ(c->FilterCount(), 0u);
}

TEST_F(FilterTest, UnknownHandlesRaiseNoSuchFilter) {
  auto c = MakeItems(3);
  TFilter* f = c->AddFilter("Qty > 1");
  c->ActivateFilter(f);
  c->DropFilter(f);
  EXPECT_FALSE(c->FiltersActive());
  for (auto op : {0, 1, 2}) {
    try {
      if (op == 0) c->DropFilter(f);
      if (op == 1) c->ActivateFilter(f);
      if (op == 2) c->DeactivateFilter(f);
      ADD_FAILURE() << "a dropped filter was accepted by operation " << op;
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KVDB_NOSUCHFILTER);
      EXPECT_NE(std::string(e.what()).find("Invalid filter handle specified for the table 'items'"), std::string::npos);
    }
  }
  EXPECT_FALSE(c->FiltersActive());
}

TEST_F(FilterTest, EmptyTableBuildsNothing) {
  auto c = MakeItems(0);
  TFilter* f = c->AddFilter("Qty > 1");
  c->ActivateFilter(f);
  EXPECT_EQ(c->FilteredCount(), 0);
  EXPECT_EQ(c->GetRecordCount(), 0);
  EXPECT_TRUE(NavigatedIds(*c).empty());
}

// ---- late filters ----

TEST_F(FilterTest, LateCallbackIsAskedOnlyAboutRecordsEarlierFiltersPassed) {
  auto c = MakeItems(30);
  std::set<int32_t> asked;
  TFilter* late = c->AddFilter("", {.late = true, .callback = [&](uint32_t, const uint8_t* r, int32_t) {
                                      asked.insert(test::GetInt(*c, r, 1));
                                      return test::GetInt(*c, r, 1) % 2 == 0;
                                    }});
  // Alone it is asked about every record.
  c->ActivateFilter(late);
  EXPECT_EQ(asked, Range(1, 30));
  EXPECT_EQ(VisibleIds(*c), (std::set<int32_t>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}));
  // A filter added later still goes before it, and narrows what it is asked.
  TFilter* early = c->AddFilter("Other = 3");
  c->ActivateFilter(early);
  asked.clear();
  c->ActivateFilter(late);
  EXPECT_EQ(asked, (std::set<int32_t>{3, 13, 23}));
  EXPECT_TRUE(VisibleIds(*c).empty());
}

// Deactivating or dropping the filter a late filter was narrowed by brings
// back the records only that filter kept out.
TEST_F(FilterTest, LateFilterIsNotLeftNarrowedByAFilterThatWent) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "deactivate");
    auto c = MakeItems(20, drop ? "dropped" : "deactivated");
    TFilter* early = c->AddFilter("Qty <= 5");
    TFilter* late = c->AddFilter("", {.late = true, .callback = [&](uint32_t, const uint8_t* r, int32_t) {
                                        return test::GetInt(*c, r, 1) % 2 == 1;
                                      }});
    c->ActivateFilter(nullptr);
    EXPECT_EQ(VisibleIds(*c), (std::set<int32_t>{1, 3, 5}));
    if (drop)
      c->DropFilter(early);
    else
      c->DeactivateFilter(early);
    EXPECT_EQ(VisibleIds(*c), (std::set<int32_t>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));
    EXPECT_EQ(c->GetRecordCount(), 10);
    EXPECT_TRUE(late->Active);
    std::vector<int32_t> nav = NavigatedIds(*c);
    EXPECT_EQ(nav, (std::vector<int32_t>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));
  }
}

// ---- counts, navigation and the key list ----

TEST_F(FilterTest, NavigationVisitsExactlyTheFilteredRecords) {
  auto c = MakeItems(50);
  TFilter* f = c->AddFilter("(Other = 7) OR (Qty > 45)");
  c->ActivateFilter(f);
  const std::vector<int32_t> want = {7, 17, 27, 37, 46, 47, 48, 49, 50};
  EXPECT_EQ(c->GetRecordCount(), int64_t(want.size()));
  EXPECT_EQ(NavigatedIds(*c), want);
  c->SetIndexName("ByName");  // "name17" < "name27" < ... < "name7"
  EXPECT_EQ(NavigatedIds(*c), (std::vector<int32_t>{17, 27, 37, 46, 47, 48, 49, 50, 7}));
  c->SetIndexName("");
  c->DeactivateFilter(f);
  EXPECT_EQ(c->GetRecordCount(), 50);
  EXPECT_EQ(NavigatedIds(*c).size(), 50u);
}

TEST_F(FilterTest, KeyListIsBuiltUpToTheThreshold) {
  KVDB_LOCAL_ONLY("looks at the key list, which a server keeps to itself");
  auto c = MakeItems(1000);
  EngineSettings& settings = GetEngine()->MutableSettings();
  const uint8_t saved = settings.TableFilterIndexThreshhold;
  settings.TableFilterIndexThreshhold = 10;  // percent of 1000 records: 100
  struct Restore {
    EngineSettings& s;
    uint8_t v;
    ~Restore() { s.TableFilterIndexThreshhold = v; }
  } restore{settings, saved};
  TFilter* f = c->AddFilter("Qty <= 100");
  c->ActivateFilter(f);
  EXPECT_TRUE(c->HasKeyList());
  std::vector<int32_t> nav = NavigatedIds(*c);
  ASSERT_EQ(nav.size(), 100u);
  EXPECT_EQ(nav.front(), 1);
  EXPECT_EQ(nav.back(), 100);
  c->DropFilter(f);
  f = c->AddFilter("Qty <= 101");
  c->ActivateFilter(f);
  EXPECT_FALSE(c->HasKeyList());
  EXPECT_EQ(NavigatedIds(*c).size(), 101u);
  // Changes keep the list: a record moved out and one moved in.
  c->DropFilter(f);
  f = c->AddFilter("Qty <= 100");
  c->ActivateFilter(f);
  ASSERT_TRUE(c->HasKeyList());
  std::vector<uint8_t> r(c->GetRecordSize());
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  test::SetInt(*c, r.data(), 2, 5000);  // Qty of ID 1 leaves the filter
  c->ModifyRecord(r.data());
  c->InitRecord(r.data());
  test::SetInt(*c, r.data(), 1, 2000);
  test::SetInt(*c, r.data(), 2, 0);
  test::SetText(*c, r.data(), 3, "new");
  c->AppendRecord(r.data());
  nav = NavigatedIds(*c);
  ASSERT_EQ(nav.size(), 100u);
  EXPECT_EQ(nav.front(), 2);
  EXPECT_EQ(std::count(nav.begin(), nav.end(), 2000), 1);
  EXPECT_EQ(std::count(nav.begin(), nav.end(), 1), 0);
}

// Under strict change detection a scan holds the table's read lock, and gives
// it up and takes it again every few records; the lock is balanced after.
TEST_F(FilterTest, ScansUnderTheReadLockYieldItAndLeaveItBalanced) {
  KVDB_LOCAL_ONLY("looks at the table's lock slot");
  session_->SetStrictChangeDetection(true);
  auto c = MakeItems(300);
  EngineSettings& settings = GetEngine()->MutableSettings();
  const uint16_t saved = settings.TableMaxReadLockCount;
  settings.TableMaxReadLockCount = 7;
  struct Restore {
    EngineSettings& s;
    uint16_t v;
    ~Restore() { s.TableMaxReadLockCount = v; }
  } restore{settings, saved};
  TFilter* f = c->AddFilter("Other = 4");  // no index: read record by record
  EXPECT_EQ(f->Level, 0);
  c->ActivateFilter(f);
  EXPECT_EQ(c->FilteredCount(), 30);
  ASSERT_NE(c->GetTable()->LockSlot(), nullptr);
  EXPECT_FALSE(c->GetTable()->LockSlot()->HoldsAny());
  // Another cursor can change the table, and the filter sees it.
  auto other = OpenCursor("items");
  std::vector<uint8_t> r(other->GetRecordSize());
  other->InitRecord(r.data());
  test::SetInt(*other, r.data(), 1, 1000);
  test::SetInt(*other, r.data(), 4, 4);
  other->AppendRecord(r.data());
  c->Refresh();
  EXPECT_EQ(c->FilteredCount(), 31);
  EXPECT_FALSE(c->GetTable()->LockSlot()->HoldsAny());
}

// ---- untrusted record numbers ----

// An index entry naming a record outside the table (a damaged index) never
// reaches a bitmap: the filter answers from the records that exist.
TEST_F(FilterTest, IndexRecordNumbersOutsideTheTableAreIgnored) {
  KVDB_LOCAL_ONLY("writes index keys straight into the tree");
  auto c = MakeItems(10);
  c->SetIndexName("ByQty");
  std::vector<uint8_t> r(c->GetRecordSize());
  std::vector<uint8_t> key(c->KeyLength());
  for (int32_t bogus : {11, 100000, -3, 0}) {
    c->InitRecord(r.data());
    test::SetInt(*c, r.data(), 2, 5);
    TDataCursor::SetRecordID(r.data(), 500 + bogus);
    c->BuildKey(r.data(), key.data());
    c->GetTable()->WriteLock();
    c->AddKey(key.data(), bogus);
    c->GetTable()->WriteUnlock();
  }
  c->SetIndexName("");
  TFilter* f = c->AddFilter("Qty = 5");
  c->ActivateFilter(f);
  EXPECT_EQ(c->VisibleRecords().Size(), c->GetTable()->GetPhysicalRecordCount());
  EXPECT_EQ(VisibleIds(*c), (std::set<int32_t>{5}));
  EXPECT_EQ(c->FilteredCount(), 1);
  TFilter* g = c->AddFilter("NOT (Qty = 5)");
  c->DeactivateFilter(f);
  c->ActivateFilter(g);
  EXPECT_EQ(c->FilteredCount(), 9);
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

// NULLIF(J, F) hands on J's integer value although the verifier types it as a
// float; ABS over it reads the integer, so every record whose J is 3 or -3
// (and differs from F) passes.
TEST_F(FilterTest, FunctionsOverNullIfReadTheValueInItsOwnType) {
  test::IndexShape primary{.name = "", .fields = {1}, .unique = true};
  TableStructure s = test::MakeStructure(
      {{.name = "ID", .type = dtInteger}, {.name = "J", .type = dtInteger}, {.name = "F", .type = dtFloat}}, &primary,
      {});
  // J runs -4..4 twice; F is 3 in the first run, 0.5 in the second.
  auto c = MakeTable("mixed", s, 18, [](TDataCursor& c, uint8_t* r, int i) {
    test::SetInt(c, r, 1, i);
    test::SetInt(c, r, 2, (i - 1) % 9 - 4);
    uint8_t b[8];
    PutF64(b, i <= 9 ? 3.0 : 0.5);
    c.SetFieldValue(3, r, false, false, b);
  });
  struct Case {
    const char* text;
    std::set<int32_t> ids;
  };
  const std::vector<Case> cases = {
      {"ABS(NULLIF(J, F)) = 3", {2, 11, 17}},  // J 3 with F 3 is NULL
      {"-NULLIF(J, F) = 4", {1, 10}},
      {"ROUND(NULLIF(J, F)) > 2", {9, 17, 18}},
      {"TRUNC(NULLIF(J, F), 1) = -2", {3, 12}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    TFilter* f = c->AddFilter(k.text, {.estimate = true});
    c->ActivateFilter(f);
    EXPECT_EQ(VisibleIds(*c), k.ids);
    c->DropFilter(f);
  }
}

}  // namespace
}  // namespace kvdb

// The dataset's filters by expression and by OnFilterRecord, the searches
// by the filters, the record counts in both modes, the record number and
// Refresh, over a real table.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/components/kvdb_data_set.h"
#include "engine/components/kvdb_engine.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/components/component_test_util.h"
#include "tests/support/cursor_data_set.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using db::Value;
using test::Ids;

// Counts what reaches the program's exception handler, and removes the
// handler again.
class HandledExceptions {
 public:
  HandledExceptions() {
    // The handler captures this object's address, so the object has to stay alive for as long as
    // the handler is installed. The destructor keeps that rule by taking the handler out.
    db::SetApplicationExceptionHandler([this](std::exception_ptr e) {
      try {
        // An exception_ptr gives no access to its message, so it is thrown again and caught to
        // read what(). Anything not derived from std::exception would leave the handler uncaught.
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        messages.push_back(x.what());
      }
    });
  }
  // Sets no handler at all rather than putting an earlier one back, so only one of these objects
  // can be in use at a time.
  ~HandledExceptions() { db::SetApplicationExceptionHandler(nullptr); }
  std::vector<std::string> messages;
};

class DataSetFilterTest : public test::PeopleTest {
 protected:
  // Field 3 is City. With ByCity selected the five records come in the order 2, 5, 1, 3, 4;
  // without it the tests expect 1 to 5.
  DataSetFilterTest() { MakePeople({test::IndexShape{"ByCity", {3}}}); }
  // The counting mode belongs to the process's engine component.
  ~DataSetFilterTest() override { GetEngineComponent()->SetFilterRecordCounts(true); }
};

// ---------------------------------------------------------------------------
// Filters

TEST_F(DataSetFilterTest, ExpressionFiltersWithTheirOptions) {
  const db::TFilterOptions ci = db::foCaseInsensitive, exact = db::foNoPartialCompare;
  const struct {
    const char* text;
    db::TFilterOptions options;
    Ids ids;
  } cases[] = {
      {"City = 'Oslo'", 0, {1, 3}},  {"City = 'oslo'", 0, {}},
      {"City = 'oslo'", ci, {1, 3}}, {"City = 'Ber*'", 0, {2, 5}},
      {"City = 'ber*'", ci, {2, 5}}, {"City = 'Ber*'", exact, {}},
      {"Age > 30", 0, {2, 3}},       {"(City = 'Oslo') and (Age < 35)", 0, {1}},
      {"", 0, {1, 2, 3, 4, 5}},
  };
  // Switched on before the loop, so each text and option below acts on a live filter instead of
  // waiting for a later switch.
  ds_->SetFiltered(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.options));
    ds_->SetFilterText(c.text);
    // The text is set while the previous case's options still hold, so the result is checked only
    // after both calls. 'Ber*' with exact follows a case-insensitive case and must come out empty,
    // because the star is then no longer a wildcard.
    ds_->SetFilterOptions(c.options);
    EXPECT_EQ(AllIds(), c.ids);
    EXPECT_EQ(ds_->RecordCount(), int32_t(c.ids.size()));
    EXPECT_EQ(ds_->IsEmpty(), c.ids.empty());
  }
  // Off shows every record, on again applies the text as it stands.
  ds_->SetFilterText("City = 'Bergen'");
  ds_->SetFiltered(false);
  EXPECT_EQ(AllIds(), (Ids{1, 2, 3, 4, 5}));
  ds_->SetFiltered(true);
  EXPECT_EQ(AllIds(), (Ids{2, 5}));
}

TEST_F(DataSetFilterTest, FiltersSetBeforeOpenApplyAtOpen) {
  ds_->Close();
  ds_->SetFilterText("City = 'Oslo'");
  // Assigned directly, as the dataset is closed and there is nothing to apply it to yet. The
  // expression leaves 1 and 3, and of these only 3, aged 41, is over 35.
  ds_->OnFilterRecord = [](db::TDataSet& d, bool& accept) { accept = d.FieldByName("Age")->AsInteger() > 35; };
  ds_->SetFiltered(true);
  ds_->Open();
  EXPECT_EQ(AllIds(), (Ids{3}));
  // The expression and the event each take one filter on the cursor.
  EXPECT_EQ(ds_->Handle()->FilterCount(), 2u);
}

TEST_F(DataSetFilterTest, SettingTheSameFilterAgainMovesToTheFirstRecordOnly) {
  ds_->SetFilterText("Age < 40");
  ds_->SetFiltered(true);
  // Record 3 is 41 and filtered out, while 5 passes and is last. Starting from the end makes the
  // move back to record 1 visible.
  ds_->Last();
  ASSERT_EQ(Id(), 5);
  TDataCursor* cursor = ds_->Handle();
  const size_t filters = cursor->FilterCount();
  // The same text must not pile a second filter onto the cursor, yet it still moves to the first
  // record. Setting Filtered to the value it already has does the same below.
  ds_->SetFilterText("Age < 40");
  EXPECT_EQ(Id(), 1);
  EXPECT_EQ(cursor->FilterCount(), filters);
  ds_->Last();
  ds_->SetFiltered(true);
  EXPECT_EQ(Id(), 1);
}

TEST_F(DataSetFilterTest, ABadFilterTextRaisesTheEngineErrorAndChangesNothing) {
  // With Filtered off the text is only stored, so the unknown field goes unnoticed until the
  // switch in the next statement, which fails and leaves Filtered off.
  ds_->SetFilterText("Nope = 1");
  EXPECT_EQ(DatabaseMessage([&] { ds_->SetFiltered(true); }), "engine error " + std::to_string(KVDB_INVALIDFILTER));
  EXPECT_FALSE(ds_->Filtered());
  EXPECT_EQ(AllIds(), (Ids{1, 2, 3, 4, 5}));

  ds_->SetFilterText("City = 'Oslo'");
  ds_->SetFiltered(true);
  // With Filtered on a new text is applied at once. When it fails, both the previous text and its
  // filter stay in force.
  EXPECT_EQ(DatabaseMessage([&] { ds_->SetFilterText("City = "); }),
            "engine error " + std::to_string(KVDB_INVALIDFILTER));
  EXPECT_EQ(ds_->Filter(), "City = 'Oslo'");
  EXPECT_EQ(AllIds(), (Ids{1, 3}));
}

TEST_F(DataSetFilterTest, OnFilterRecordReadsTheOfferedRecordAndCombinesWithTheExpression) {
  std::vector<db::TDataSetState> states;
  ds_->SetFilterText("City <> 'Trondheim'");
  ds_->SetFiltered(true);
  // Steps off the first record, so that the check for ID 1 further down proves that setting the
  // event moved the dataset.
  ds_->Next();
  ds_->SetOnFilterRecord([&](db::TDataSet& d, bool& accept) {
    states.push_back(d.State());
    // Record 1 passes by its even age of 30, and record 3, aged 41, by its name. Record 2, aged
    // 35, fails both tests, and record 4 is already kept out by the expression.
    accept = d.FieldByName("Age")->AsInteger() % 2 == 0 || d.FieldByName("Name")->AsString() == "Zoe";
  });
  EXPECT_EQ(Id(), 1);  // moved to the first record
  EXPECT_FALSE(states.empty());
  for (db::TDataSetState s : states) EXPECT_EQ(s, db::dsFilter);
  EXPECT_EQ(AllIds(), (Ids{1, 3, 5}));
  EXPECT_EQ(ds_->State(), db::dsBrowse);

  // A record changed through the dataset is asked about again.
  ds_->First();
  ds_->Edit();
  // 31 is odd and the record is not named Zoe, so the event now turns record 1 down and it
  // disappears after the post.
  ds_->FieldByName("Age")->SetAsInteger(31);
  ds_->Post();
  EXPECT_EQ(AllIds(), (Ids{3, 5}));

  // Removing the event leaves the expression in force, so 1 and 2 come back but 4 does not.
  ds_->SetOnFilterRecord(nullptr);
  EXPECT_EQ(AllIds(), (Ids{1, 2, 3, 5}));
}

// An exception in OnFilterRecord while the filter is built stops the build
// and reaches the program once, not once per record; the dataset then shows
// what the other filters let through.
TEST_F(DataSetFilterTest, TheFirstExceptionInOnFilterRecordStopsTheBuildAndIsShownOnce) {
  struct Case {
    const char* name;
    bool abort;  // EAbort: silent
  };
  for (const Case& c : {Case{"error", false}, Case{"abort", true}}) {
    SCOPED_TRACE(c.name);
    HandledExceptions handled;
    // Off first, so that the event left from the previous round, which refers to that round's
    // variables, is not called while this round is set up.
    ds_->SetFiltered(false);
    ds_->SetFilterText("City <> 'Trondheim'");
    int calls = 0;
    ds_->OnFilterRecord = [&](db::TDataSet&, bool&) {
      ++calls;
      // Abort also throws, so it ends the build just as the error does; the difference is that
      // nothing reaches the handler.
      if (c.abort) db::Abort();
      throw std::runtime_error("no filter today");
    };
    ds_->SetFiltered(true);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(handled.messages, c.abort ? std::vector<std::string>{} : std::vector<std::string>{"no filter today"});
    EXPECT_EQ(ds_->State(), db::dsBrowse);
    EXPECT_EQ(AllIds(), (Ids{1, 2, 3, 5}));
    // Only the expression's filter is left on the cursor. The one whose build failed is not kept.
    EXPECT_EQ(ds_->Handle()->FilterCount(), 1u);
  }
}

TEST_F(DataSetFilterTest, ARunOfFailuresOutsideABuildIsShownOnceAndKeepsAccept) {
  HandledExceptions handled;
  bool fail = false;
  ds_->SetOnFilterRecord([&](db::TDataSet& d, bool& accept) {
    // The answer is given before the throw, so a failing call still leaves a definite value in
    // accept, and the test relies on that value being used.
    accept = d.FieldByName("City")->AsString() != "Bergen";
    if (fail) throw std::runtime_error("broken");
  });
  // The filter is built while fail is still false, so the failures that follow come from single
  // records being asked about again, not from a build.
  ds_->SetFiltered(true);
  EXPECT_EQ(AllIds(), (Ids{1, 3, 4}));
  fail = true;
  // Each post asks about the changed record alone.
  for (int age : {50, 51, 52}) {
    ds_->First();
    ds_->Edit();
    ds_->FieldByName("Age")->SetAsInteger(age);
    ds_->Post();
  }
  EXPECT_EQ(handled.messages, std::vector<std::string>{"broken"});
  // Record 1 stays although its three posts all failed in the event: its city is Oslo, so accept
  // was already true when the exception was thrown.
  EXPECT_EQ(AllIds(), (Ids{1, 3, 4}));
  fail = false;
  ds_->First();
  ds_->Edit();
  // This call succeeds and answers false for Bergen, which drops record 1 and also ends the run of
  // failures.
  ds_->FieldByName("City")->SetAsString("Bergen");
  ds_->Post();
  EXPECT_EQ(AllIds(), (Ids{3, 4}));
  fail = true;
  // The first record is now 3. Its failure starts a new run, so a second message is expected.
  ds_->First();
  ds_->Edit();
  ds_->FieldByName("Age")->SetAsInteger(60);
  ds_->Post();
  EXPECT_EQ(handled.messages.size(), 2u) << "a new run after a success is shown again";
}

TEST_F(DataSetFilterTest, FiltersPutAsideComeBackAndResetClearsEverything) {
  ds_->SetIndexName("ByCity");
  for (const bool with_range : {false, true}) {
    SCOPED_TRACE(with_range ? "with a range" : "without a range");
    // Both ends of the range are included: Bergen to Oslo covers 2, 5, 1, 3 and leaves out 4 in
    // Trondheim. Age > 24 then removes 5, which gives 2, 1, 3.
    if (with_range) ds_->SetRange({"Bergen"}, {"Oslo"});
    ds_->SetFilterText("Age > 24");
    ds_->SetFiltered(true);
    const Ids shown = AllIds();
    EXPECT_EQ(shown, with_range ? (Ids{2, 1, 3}) : (Ids{2, 1, 3, 4}));
    const size_t filters = ds_->Handle()->FilterCount();

    ds_->SaveAndClearFilter();
    EXPECT_FALSE(ds_->Filtered());
    EXPECT_EQ(ds_->Filter(), "");
    EXPECT_EQ(ds_->Handle()->FilterCount(), filters);  // the cursor keeps its filters
    ds_->RestoreFilter();
    EXPECT_TRUE(ds_->Filtered());
    EXPECT_EQ(ds_->Filter(), "Age > 24");
    EXPECT_EQ(AllIds(), shown);
    // After the restore a new text must replace the old filter and not add to it, hence the
    // unchanged filter count. Only 2 (35) and 3 (41) are over 32.
    ds_->SetFilterText("Age > 32");
    EXPECT_EQ(AllIds(), (Ids{2, 3}));
    EXPECT_EQ(ds_->Handle()->FilterCount(), filters);
  }

  ds_->SetOnFilterRecord([](db::TDataSet&, bool& accept) { accept = false; });
  EXPECT_TRUE(ds_->IsEmpty());
  // Clears the expression, the event and the range together, but not the index: the records come
  // back in city order.
  ds_->ResetFilters();
  EXPECT_FALSE(ds_->Filtered());
  EXPECT_EQ(ds_->Filter(), "");
  EXPECT_FALSE(ds_->OnFilterRecord);
  EXPECT_FALSE(ds_->Handle()->RangeActive());
  EXPECT_EQ(AllIds(), (Ids{2, 5, 1, 3, 4}));
}

// ---------------------------------------------------------------------------
// Searching by the filters

TEST_F(DataSetFilterTest, FindSearchesWithTheFiltersAndLeavesTheDatasetUnfiltered) {
  // Filtered stays off throughout this test. The text and the event only serve the Find calls, and
  // both must accept a record: 4 fails on its city, 5 on its age.
  ds_->SetFilterText("City = 'Oslo' or City = 'Bergen'");
  ds_->SetOnFilterRecord([](db::TDataSet& d, bool& accept) { accept = d.FieldByName("Age")->AsInteger() > 25; });
  std::vector<std::string> scrolls;
  ds_->BeforeScroll = [&](db::TDataSet&) { scrolls.push_back("before"); };
  ds_->AfterScroll = [&](db::TDataSet&) { scrolls.push_back("after"); };
  // Matching: 1 (Oslo 30), 2 (Bergen 35), 3 (Oslo 41).
  const struct {
    const char* step;
    bool found;
    int32_t id;
  } steps[] = {
      {"first", true, 1}, {"next", true, 2},  {"next", true, 3},  {"next", false, 3},  {"prior", true, 2},
      {"last", true, 3},  {"prior", true, 2}, {"first", true, 1}, {"prior", false, 1},
  };
  // The steps depend on each other, as each starts where the one before ended. A failed search
  // stays put: "next" from 3 finds nothing, so the "prior" after it starts at 3 and reaches 2.
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.step) + " " + std::to_string(s.id));
    scrolls.clear();
    const std::string step = s.step;
    const bool found = step == "first"  ? ds_->FindFirst()
                       : step == "last" ? ds_->FindLast()
                       : step == "next" ? ds_->FindNext()
                                        : ds_->FindPrior();
    EXPECT_EQ(found, s.found);
    EXPECT_EQ(ds_->Found(), s.found);
    EXPECT_EQ(Id(), s.id);
    // BeforeScroll comes before the outcome is known, so it fires for a failed search too.
    // AfterScroll fires only when a record was found.
    const std::vector<std::string> expected =
        s.found ? std::vector<std::string>{"before", "after"} : std::vector<std::string>{"before"};
    EXPECT_EQ(scrolls, expected);
    EXPECT_FALSE(ds_->Filtered());
    EXPECT_FALSE(ds_->Handle()->FiltersActive());
  }
  ds_->BeforeScroll = ds_->AfterScroll = nullptr;
  // The last step left the dataset on record 1, so the next match is 2.
  ds_->FindNext();
  ASSERT_EQ(Id(), 2);
  ds_->Next();
  EXPECT_EQ(Id(), 3);
  ds_->Next();
  EXPECT_EQ(Id(), 4);  // navigation is unfiltered again
  EXPECT_EQ(ds_->RecordCount(), 5);
}

TEST_F(DataSetFilterTest, FindWorksInsideAFilteredDatasetAndPostsAPendingEditFirst) {
  ds_->SetFilterText("Age >= 30");
  ds_->SetFiltered(true);  // 1, 2, 3
  ds_->First();
  ds_->Edit();
  ds_->FieldByName("Name")->SetAsString("Mira");
  // The search starts from a record still being edited. The edit is posted first, then the search
  // goes from 1 to 2; the new name read at the end shows that it was stored and not dropped.
  EXPECT_TRUE(ds_->FindNext());
  EXPECT_EQ(ds_->State(), db::dsBrowse);
  EXPECT_EQ(Id(), 2);
  EXPECT_TRUE(ds_->FindLast());
  EXPECT_EQ(Id(), 3);
  EXPECT_TRUE(ds_->Filtered());
  EXPECT_EQ(AllIds(), (Ids{1, 2, 3}));
  ds_->First();
  EXPECT_EQ(ds_->FieldByName("Name")->AsString(), "Mira");
}

// ---------------------------------------------------------------------------
// Record counts, record number, refresh

TEST_F(DataSetFilterTest, RecordCountsInBothModes) {
  ds_->SetIndexName("ByCity");  // Bergen 2 5, Oslo 1 3, Trondheim 4
  const struct {
    const char* name;
    bool fast;
    bool range;
    const char* filter;
    int32_t count;
    // What GetCursorRecordCount returns. It honours the range and the filter in both modes, while
    // RecordCount falls back to all 5 records when a filter is on in fast mode.
    int32_t cursor_count;
    int32_t last_rec_no;  // checked where the dataset is sequenced
    bool sequenced;
  } cases[] = {
      {"counted, plain", false, false, "", 5, 5, 5, true},
      {"counted, range", false, true, "", 4, 4, 4, true},
      {"counted, filter", false, false, "Age > 28", 3, 3, 0, false},
      {"counted, both", false, true, "Age > 28", 3, 3, 0, false},
      {"fast, plain", true, false, "", 5, 5, 5, true},
      {"fast, range", true, true, "", 4, 4, 4, true},
      // The header's count: neither range nor filter.
      {"fast, filter", true, false, "Age > 28", 5, 3, 0, false},
      {"fast, both", true, true, "Age > 40", 5, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fast mode is the one with filter counting switched off. In "fast, both" the range leaves 2,
    // 5, 1, 3 and the filter only 3, aged 41, so the cursor counts 1 while the dataset reports 5.
    GetEngineComponent()->SetFilterRecordCounts(!c.fast);
    if (c.range)
      ds_->SetRange({"Bergen"}, {"Oslo"});
    else
      ds_->CancelRange();
    ds_->SetFilterText(c.filter);
    ds_->SetFiltered(c.filter[0] != 0);
    EXPECT_EQ(ds_->RecordCount(), c.count);
    EXPECT_EQ(ds_->GetCursorRecordCount(), c.cursor_count);
    EXPECT_EQ(ds_->IsSequenced(), c.sequenced);
    // Without a filter the number of the last record equals the count, 5 or 4 here. The zeros in
    // the filtered cases are fillers and are not compared.
    if (c.sequenced) {
      ds_->Last();
      EXPECT_EQ(ds_->RecNo(), c.last_rec_no);
    }
  }
}

// Under a filter the record number counts the records shown, in the order
// of the index, after steps both ways and after a search.
TEST_F(DataSetFilterTest, RecNoCountsTheRecordsTheFilterShows) {
  ds_->SetIndexName("ByCity");     // Bergen 2 5, Oslo 1 3, Trondheim 4
  ds_->SetFilterText("Age > 28");  // 2, 1, 3
  ds_->SetFiltered(true);
  const Ids order = {2, 1, 3};
  ds_->First();
  // The step is taken in the loop header after each check, so the third pass still runs on record
  // 3 and only then does Next go past the end.
  for (int32_t k = 1; k <= 3; ++k, ds_->Next()) {
    ASSERT_FALSE(ds_->Eof());
    EXPECT_EQ(Id(), order[size_t(k - 1)]);
    EXPECT_EQ(ds_->RecNo(), k);
  }
  ds_->Last();
  for (int32_t k = 3; k >= 1; --k, ds_->Prior()) {
    EXPECT_EQ(Id(), order[size_t(k - 1)]);
    EXPECT_EQ(ds_->RecNo(), k);
  }
  // Record 1 is second among 2, 1, 3. By position in the whole index it would be third, since 5
  // lies before it.
  ASSERT_TRUE(ds_->Locate("ID", {Value(1)}, 0));
  EXPECT_EQ(ds_->RecNo(), 2);
  ds_->SetRecNo(3);
  EXPECT_EQ(Id(), 3);
  EXPECT_EQ(ds_->RecNo(), 3);
}

TEST_F(DataSetFilterTest, SettingTheRecordNumberMovesWithinTheRange) {
  ds_->SetIndexName("ByCity");
  ds_->SetRange({"Bergen"}, {"Oslo"});  // 2, 5, 1, 3
  int scrolls = 0;
  ds_->AfterScroll = [&](db::TDataSet&) { ++scrolls; };
  // The third record of the range in city order is ID 1, which shows that the number is a position
  // and not a key.
  ds_->SetRecNo(3);
  EXPECT_EQ(Id(), 1);
  EXPECT_EQ(ds_->RecNo(), 3);
  EXPECT_EQ(scrolls, 1);
  ds_->SetRecNo(3);
  EXPECT_EQ(scrolls, 1) << "the same number does not move";
  ds_->SetRecNo(1);
  EXPECT_EQ(Id(), 2);
  ds_->Edit();
  ds_->FieldByName("Name")->SetAsString("Anne");
  // The edited name is not part of the ByCity key, so posting it leaves the order alone and number
  // 2 is still record 5.
  ds_->SetRecNo(2);
  EXPECT_EQ(ds_->State(), db::dsBrowse);
  EXPECT_EQ(Id(), 5);
}

TEST_F(DataSetFilterTest, RefreshShowsWhatAnotherCursorChanged) {
  ds_->SetFilterText("City = 'Oslo'");
  ds_->SetFiltered(true);
  ds_->Last();
  ASSERT_EQ(Id(), 3);
  {
    // Another cursor adds a record the filter takes and deletes the one
    // the dataset shows.
    auto other = OpenCursor("people");
    // The buffer is reused: first it carries the new record, then the scan below reads into it
    // until it holds record 3, which is what DeleteRecord is given.
    std::vector<uint8_t> r = other->CreateRecordBuffer();
    other->InitRecord(r.data());
    test::SetInt(*other, r.data(), 1, 9);
    test::SetText(*other, r.data(), 2, "Ola");
    test::SetText(*other, r.data(), 3, "Oslo");
    test::SetInt(*other, r.data(), 4, 60);
    other->AppendRecord(r.data());
    other->SetToBegin();
    while (other->GetNextRecord(r.data()) == kStatusOk)
      if (test::GetInt(*other, r.data(), 1) == 3) break;
    other->DeleteRecord(r.data());
  }
  int refreshes = 0;
  ds_->AfterRefresh = [&](db::TDataSet&) { ++refreshes; };
  ds_->Refresh();
  EXPECT_EQ(refreshes, 1);
  EXPECT_FALSE(ds_->IsEmpty());
  EXPECT_NE(Id(), 3);  // the deleted record gave way to its neighbour
  EXPECT_EQ(AllIds(), (Ids{1, 9}));
  EXPECT_EQ(ds_->RecordCount(), 2);
}

// Refresh raises what the cursor raises: a table another session holds must
// not look like the end of the data, and the record shown stays.
TEST_F(DataSetFilterTest, RefreshRaisesALockFailureInsteadOfEndingTheData) {
  // A reference to the engine's live settings, shared by everything that uses this engine. The
  // copy below is needed to put them back.
  EngineSettings& settings = GetEngine()->MutableSettings();
  const EngineSettings saved = settings;
  // A second session with its own cursor, so that its lock counts as another user's against the
  // dataset under test.
  TDataSession writer(GetEngine());
  TDataDirectory* folder = writer.OpenDirectory("Writer", dir_.path());
  auto other = std::make_unique<TDataCursor>(folder);
  other->SetTableName("people");
  other->OpenCursor();
  ds_->First();
  ds_->Next();
  other->BeginWrite();  // the table's write lock, as a change holds it
  // Few retries and a short wait make the blocked refresh give up quickly.
  settings.TableReadLockRetryCount = 2;
  settings.TableReadLockWaitTime = 1;
  // Tried twice, because the first failure must not leave the dataset in a state where the next
  // refresh passes quietly or loses record 2.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(DatabaseMessage([&] { ds_->Refresh(); }), "engine error " + std::to_string(KVDB_READLOCK));
    EXPECT_FALSE(ds_->Eof());
    EXPECT_EQ(Id(), 2);
  }
  settings = saved;
  other->EndWrite();
  other.reset();
  ds_->Refresh();
  EXPECT_EQ(Id(), 2);
  EXPECT_EQ(AllIds(), (Ids{1, 2, 3, 4, 5}));
}

// ---------------------------------------------------------------------------
// Leaving an edit before every move

// Every way of moving first posts a modified edit and cancels an unmodified
// one, so no move leaves a record half-edited.
TEST_F(DataSetFilterTest, EveryMovePostsAModifiedEditAndCancelsAnUnmodifiedOne) {
  // Only the text is set, Filtered stays off. It gives the Find moves something to search by, and
  // every record passes, so no move fails for want of a match.
  ds_->SetFilterText("Age > 0");
  const struct {
    const char* name;
    std::function<void(TKVDBDataSet&)> move;
  } moves[] = {
      {"First", [](TKVDBDataSet& d) { d.First(); }},
      {"Last", [](TKVDBDataSet& d) { d.Last(); }},
      {"Next", [](TKVDBDataSet& d) { d.Next(); }},
      {"Prior", [](TKVDBDataSet& d) { d.Prior(); }},
      {"MoveBy", [](TKVDBDataSet& d) { d.MoveBy(2); }},
      {"Locate", [](TKVDBDataSet& d) { d.Locate("City", {"Bergen"}, 0); }},
      {"FindKey", [](TKVDBDataSet& d) { d.FindKey({4}); }},
      {"FindFirst", [](TKVDBDataSet& d) { d.FindFirst(); }},
      {"FindNext", [](TKVDBDataSet& d) { d.FindNext(); }},
      {"SetRecNo", [](TKVDBDataSet& d) { d.SetRecNo(4); }},
      {"Refresh", [](TKVDBDataSet& d) { d.Refresh(); }},
      {"Filtered", [](TKVDBDataSet& d) { d.SetFiltered(!d.Filtered()); }},
      {"index switch", [](TKVDBDataSet& d) { d.SetIndexName(d.IndexName().empty() ? "ByCity" : ""); }},
  };
  int round = 0;
  for (const auto& m : moves) {
    SCOPED_TRACE(m.name);
    for (const bool modify : {true, false}) {
      std::vector<std::string> log;
      ds_->BeforePost = [&](db::TDataSet&) { log.push_back("post"); };
      ds_->BeforeCancel = [&](db::TDataSet&) { log.push_back("cancel"); };
      // The "index switch" move may have left ByCity selected. FindKey with 4 needs the default
      // index on ID, so each round starts from there.
      ds_->SetIndexName("");
      ds_->Locate("ID", {2}, 0);
      ds_->Edit();
      // A name used in no other round, so a value stored earlier cannot satisfy the check. The
      // first move gets "n1", which must be stored, and then "n2", which is never written and must
      // not be found.
      const std::string name = "n" + std::to_string(++round);
      if (modify) ds_->FieldByName("Name")->SetAsString(name);
      m.move(*ds_);
      EXPECT_EQ(ds_->State(), db::dsBrowse);
      EXPECT_EQ(log, std::vector<std::string>{modify ? "post" : "cancel"});
      // The events refer to the log of this round, which ends with the loop body, so they have to
      // be removed before that.
      ds_->BeforePost = ds_->BeforeCancel = nullptr;
      // Looks the record up by its ID, because each move leaves the dataset somewhere else.
      const std::vector<Value> stored = ds_->Lookup("ID", {2}, "Name");
      ASSERT_EQ(stored.size(), 1u);
      if (modify) {
        EXPECT_EQ(stored[0].AsString(), name);
      } else {
        EXPECT_NE(stored[0].AsString(), name);
      }
    }
  }
}

}  // namespace
}  // namespace kvdb

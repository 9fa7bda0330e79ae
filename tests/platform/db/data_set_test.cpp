// The dataset framework's behaviours over an in-memory dataset: states,
// Bof/Eof, bookmarks, the order of events, the required check,
// CheckBrowseMode, edit on an empty set, the silent abort, field values in
// their native formats, data links, master/detail and circular links.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/core/date_routines.h"
#include "engine/core/numeric_routines.h"
#include "platform/db/connection.h"
#include "tests/platform/db/memory_data_set.h"

namespace kvdb::db::test {
namespace {

// The state's numeric value indexes the table directly, so the names must stand in the enum's
// order. A state added in the middle of the enum needs its name at the same place, or the later
// ones are mislabelled and the last reads past the array.
const char* StateName(TDataSetState s) {
  static const char* const kNames[] = {"inactive",  "browse",       "edit",     "insert",   "setkey",
                                       "calc",      "filter",       "newvalue", "oldvalue", "curvalue",
                                       "blockread", "internalcalc", "opening"};
  return kNames[s];
}

// An item list: ID, NAME (required), PRICE, MASTER (detail link), NOTE (memo).
class Items {
 public:
  // Row i gets ID i + 1, the i-th letter from A as NAME and MASTER alternating between 1 and 2, so
  // four rows are A/1, B/2, C/1 and D/2. PRICE and NOTE stay null, which the null checks further
  // down rely on. The hooks go in only after the fill and First, so a test starts on the first
  // record with an empty log.
  explicit Items(int rows, const char* name = "tblItems") {
    ds.SetName(name);
    ds.FieldDefs().Add("ID", ftInteger);
    ds.FieldDefs().Add("NAME", ftString, 20, true);
    ds.FieldDefs().Add("PRICE", ftCurrency);
    ds.FieldDefs().Add("MASTER", ftInteger);
    ds.FieldDefs().Add("NOTE", ftMemo);
    ds.Open();
    for (int i = 0; i < rows; ++i) Add(i + 1, std::string(1, char('A' + i)), (i % 2) + 1);
    ds.First();
    Record();
  }

  // NAME has to be set before Post because it is defined as required; an empty one would make the
  // post raise.
  void Add(int id, const std::string& name, int master) {
    ds.Append();
    ds.FieldByName("ID")->SetAsInteger(id);
    ds.FieldByName("NAME")->SetAsString(name);
    ds.FieldByName("MASTER")->SetAsInteger(master);
    ds.Post();
  }

  // Every event of the dataset goes into the log by its name.
  void Record() {
    // Calling this again empties the log and puts back any hook a test has replaced. The handlers
    // hold this object's address, so an Items must stay where it was built.
    log.clear();
    auto hook = [this](TDataSet::DataSetEvent& e, const char* name) {
      e = [this, name](TDataSet&) { log.push_back(name); };
    };
    hook(ds.BeforeInsert, "BeforeInsert");
    hook(ds.AfterInsert, "AfterInsert");
    hook(ds.BeforeEdit, "BeforeEdit");
    hook(ds.AfterEdit, "AfterEdit");
    hook(ds.BeforePost, "BeforePost");
    hook(ds.AfterPost, "AfterPost");
    hook(ds.BeforeCancel, "BeforeCancel");
    hook(ds.AfterCancel, "AfterCancel");
    hook(ds.BeforeDelete, "BeforeDelete");
    hook(ds.AfterDelete, "AfterDelete");
    hook(ds.BeforeScroll, "BeforeScroll");
    hook(ds.AfterScroll, "AfterScroll");
    hook(ds.OnNewRecord, "OnNewRecord");
    hook(ds.BeforeClose, "BeforeClose");
    hook(ds.AfterClose, "AfterClose");
  }

  // "state bof eof recno/count name"
  std::string Summary() {
    // The text is the compact form that the case table compares. A closed dataset gives its state
    // alone, since the other parts describe a current record. An insert into a one-record set
    // reads "insert -- -1/1 null": the new record has no number and does not count until it is
    // posted.
    std::string s = StateName(ds.State());
    if (!ds.Active()) return s;
    s += std::string(" ") + (ds.Bof() ? "B" : "-") + (ds.Eof() ? "E" : "-");
    s += " " + std::to_string(ds.RecNo()) + "/" + std::to_string(ds.RecordCount());
    s += " " + (ds.FieldByName("NAME")->IsNull() ? std::string("null") : ds.FieldByName("NAME")->AsString());
    return s;
  }

  std::string Log() const {
    std::string s;
    for (const auto& e : log) s += (s.empty() ? "" : " ") + e;
    return s;
  }

  std::vector<std::string> log;  // outlives the dataset, whose close is logged
  MemoryDataSet ds;
};

// One behaviour is one row: act runs on fresh Items, then the summary is compared, also when an
// error was expected. An empty events text demands that nothing was logged, while nullptr leaves
// the log unchecked.
struct Case {
  const char* name;
  int rows;
  std::function<void(Items&)> act;
  const char* summary;
  const char* events;  // nullptr: not checked
  const char* error;   // the database error's text, or nullptr
};

void SetName(Items& t, const char* v) { t.ds.FieldByName("NAME")->SetAsString(v); }

const Case kCases[] = {
    // ---- navigation, Bof and Eof ----
    {"OpenIsOnFirst", 3, [](Items&) {}, "browse B- 1/3 A", "", nullptr},
    {"NextAlongAndPastTheEnd", 3,
     [](Items& t) {
       // The first two calls go from A to C. The third finds no further record, so it stays on 3/3
       // and turns Eof on, yet it still fires its scroll pair; that is why three pairs are
       // expected.
       t.ds.Next();
       t.ds.Next();
       t.ds.Next();
     },
     "browse -E 3/3 C", "BeforeScroll AfterScroll BeforeScroll AfterScroll BeforeScroll AfterScroll", nullptr},
    {"NextAtEofDoesNothing", 2,
     [](Items& t) {
       // Last has already set Eof. Clearing the log drops its scroll events, so the empty
       // expectation covers the Next alone.
       t.ds.Last();
       t.log.clear();
       t.ds.Next();
     },
     "browse -E 2/2 B", "", nullptr},
    {"PriorPastTheStart", 3,
     [](Items& t) {
       // From record 3 the first two steps reach record 1 with Bof still off; the third cannot
       // move and turns it on.
       t.ds.Last();
       t.ds.Prior();
       t.ds.Prior();
       t.ds.Prior();
     },
     "browse B- 1/3 A", nullptr, nullptr},
    {"LastSetsEof", 3, [](Items& t) { t.ds.Last(); }, "browse -E 3/3 C", "BeforeScroll AfterScroll", nullptr},
    {"MoveByStopsAtTheEnd", 4, [](Items& t) { EXPECT_EQ(t.ds.MoveBy(10), 3); }, "browse -E 4/4 D", nullptr, nullptr},
    {"EmptySetHasBofAndEof", 0,
     [](Items& t) {
       t.ds.Next();
       t.ds.Prior();
       t.ds.First();
       t.ds.Last();
     },
     "browse BE -1/0 null", nullptr, nullptr},
    {"OneRecordNextSetsEofOnly", 1, [](Items& t) { t.ds.Next(); }, "browse -E 1/1 A", nullptr, nullptr},

    // ---- editing and the order of events ----
    {"EditPost", 2,
     [](Items& t) {
       t.ds.Edit();
       SetName(t, "X");
       t.ds.Post();
     },
     "browse -- 1/2 X", "BeforeEdit AfterEdit BeforePost AfterPost", nullptr},
    {"InsertBeforeCurrent", 2,
     [](Items& t) {
       // Moving to B first shows that the new record takes B's place as 2 of 3 instead of going
       // last. The first scroll pair in the log comes from this Next; the insert's own pair is
       // woven into its insert events.
       t.ds.Next();
       t.ds.Insert();
       SetName(t, "N");
       t.ds.Post();
     },
     "browse -- 2/3 N",
     "BeforeScroll AfterScroll BeforeInsert BeforeScroll OnNewRecord AfterInsert AfterScroll BeforePost AfterPost",
     nullptr},
    {"AppendGoesLast", 2,
     [](Items& t) {
       // The post leaves Z current as 3/3. The Next after it has nowhere to go and turns Eof on,
       // which proves that Z is the last record.
       t.ds.Append();
       SetName(t, "Z");
       t.ds.Post();
       t.ds.Next();
     },
     "browse -E 3/3 Z", nullptr, nullptr},
    {"CancelInsertReturnsToRecord", 3,
     [](Items& t) {
       // The insert starts from B, so cancelling must drop the typed N, bring the count back to 3
       // and stand on B again, not on the first record.
       t.ds.Next();
       t.ds.Insert();
       SetName(t, "N");
       t.ds.Cancel();
     },
     "browse -- 2/3 B", nullptr, nullptr},
    {"CancelEditRestoresValue", 2,
     [](Items& t) {
       t.ds.Edit();
       SetName(t, "X");
       t.ds.Cancel();
     },
     "browse -- 1/2 A", "BeforeEdit AfterEdit BeforeCancel AfterCancel", nullptr},
    {"DeleteMovesToNext", 3, [](Items& t) { t.ds.Delete(); }, "browse -- 1/2 B",
     "BeforeDelete BeforeScroll AfterDelete AfterScroll", nullptr},
    {"DeleteLastMovesToPrior", 3,
     [](Items& t) {
       // With C gone there is no following record to take its place, so the dataset falls back to
       // B, now 2 of 2.
       t.ds.Last();
       t.ds.Delete();
     },
     "browse -- 2/2 B", nullptr, nullptr},
    {"DeleteOnEmptyRefused", 0, [](Items& t) { t.ds.Delete(); }, "browse BE -1/0 null", nullptr,
     "tblItems: Cannot perform this operation on an empty dataset"},
    {"EditOnEmptyInserts", 0, [](Items& t) { t.ds.Edit(); }, "insert -- -1/0 null",
     "BeforeInsert BeforeScroll OnNewRecord AfterInsert AfterScroll", nullptr},
    {"EditOnEmptyThenPost", 0,
     [](Items& t) {
       // Edit on an empty set turns into an insert, so this post adds the first record instead of
       // changing one.
       t.ds.Edit();
       SetName(t, "F");
       t.ds.Post();
     },
     "browse -- 1/1 F", nullptr, nullptr},
    {"PostInBrowseRefused", 1, [](Items& t) { t.ds.Post(); }, "browse B- 1/1 A", nullptr,
     "tblItems: Dataset not in edit or insert mode"},
    {"WriteInBrowseRefused", 1, [](Items& t) { SetName(t, "X"); }, "browse B- 1/1 A", nullptr,
     "tblItems: Dataset not in edit or insert mode"},

    // ---- the required check and the silent abort ----
    {"RequiredFieldAtPost", 1,
     [](Items& t) {
       // NAME is left null on purpose. BeforePost is logged before the check fails, so a handler
       // still has the chance to fill the field. AfterPost is missing and the dataset stays in
       // insert with its values.
       t.ds.Insert();
       t.ds.FieldByName("ID")->SetAsInteger(9);
       t.ds.Post();
     },
     "insert -- -1/1 null", "BeforeInsert BeforeScroll OnNewRecord AfterInsert AfterScroll BeforePost",
     "Field 'NAME' must have a value"},
    {"AbortFromBeforePostIsSilent", 1,
     [](Items& t) {
       // This replaces the logging hook, so BeforePost is missing from the expected events. The
       // EAbort is caught inside the case because the error column is only for database errors.
       // The edit survives with X still in its buffer.
       t.ds.BeforePost = [](TDataSet&) { Abort(); };
       t.ds.Edit();
       SetName(t, "X");
       EXPECT_THROW(t.ds.Post(), EAbort);
     },
     "edit B- 1/1 X", "BeforeEdit AfterEdit", nullptr},

    // ---- CheckBrowseMode ----
    {"CheckBrowseModePostsModified", 2,
     [](Items& t) {
       // Leaving a changed record posts it first: the post events come before the scroll events,
       // and the move then lands on B.
       t.ds.Edit();
       SetName(t, "Y");
       t.ds.Next();
     },
     "browse -- 2/2 B", "BeforeEdit AfterEdit BeforePost AfterPost BeforeScroll AfterScroll", nullptr},
    {"CheckBrowseModeCancelsUnmodified", 2,
     [](Items& t) {
       // Nothing was written to the new record, so CheckBrowseMode cancels it instead of posting,
       // and the required NAME is not complained about.
       t.ds.Insert();
       t.ds.CheckBrowseMode();
     },
     "browse -- 1/2 A", "BeforeInsert BeforeScroll OnNewRecord AfterInsert AfterScroll BeforeCancel AfterCancel",
     nullptr},
    {"CloseInEditLeavesInactive", 1,
     [](Items& t) {
       t.ds.Edit();
       t.ds.Close();
     },
     "inactive", nullptr, nullptr},

    // ---- bookmarks ----
    {"BookmarkRoundTrip", 4,
     [](Items& t) {
       // The bookmark is taken on record 3. After First the current bookmark must compare as lower
       // than it, and going back to it restores 3/4 with neither Bof nor Eof set.
       t.ds.Next();
       t.ds.Next();
       const TBookmark b = t.ds.GetBookmark();
       t.ds.First();
       EXPECT_TRUE(t.ds.BookmarkValid(b));
       EXPECT_LT(t.ds.CompareBookmarks(t.ds.GetBookmark(), b), 0);
       t.ds.GotoBookmark(b);
     },
     "browse -- 3/4 C", nullptr, nullptr},
    {"BookmarkOfDeletedRecordInvalid", 3,
     [](Items& t) {
       // B moves up to position 1 after the delete, but it must not inherit A's bookmark. A saved
       // bookmark therefore cannot silently lead to a different record.
       const TBookmark b = t.ds.GetBookmark();
       t.ds.Delete();
       EXPECT_FALSE(t.ds.BookmarkValid(b));
       EXPECT_TRUE(t.ds.GetBookmark() != b);
     },
     "browse -- 1/2 B", nullptr, nullptr},
    {"NoBookmarkWhileInserting", 1,
     [](Items& t) {
       // An unposted record has no place in the set yet, so its bookmark is empty.
       t.ds.Insert();
       EXPECT_TRUE(t.ds.GetBookmark().empty());
     },
     "insert -- -1/1 null", nullptr, nullptr},

    // ---- read-only datasets ----
    {"ReadOnlyRefusesEdit", 1,
     [](Items& t) {
       // The flag can be set only after the rows are filled, since filling appends and posts. The
       // refusal comes before BeforeEdit, so the log stays empty.
       t.ds.read_only = true;
       t.ds.Edit();
     },
     "browse B- 1/1 A", "", "tblItems: Cannot modify a read-only dataset"},
};

class DataSetBehaviour : public ::testing::TestWithParam<Case> {};

TEST_P(DataSetBehaviour, Runs) {
  const Case& c = GetParam();
  Items t(c.rows);
  // An expected error must be an EDatabaseError with exactly the given text; another exception
  // type escapes and fails the test. The checks below run in both branches, so a refused call is
  // also tested for the state it leaves behind.
  if (c.error) {
    try {
      c.act(t);
      ADD_FAILURE() << "no error raised";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  } else {
    c.act(t);
  }
  EXPECT_EQ(t.Summary(), c.summary);
  if (c.events) {
    EXPECT_EQ(t.Log(), c.events);
  }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Framework, DataSetBehaviour, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- states and data events as data sources and links see them ----

class RecordingLink : public TDataLink {
 public:
  // All notifications go into one list, so their order across kinds can be compared as one text.
  // The overrides do not call the base class. A record change without a field is written as
  // "record:*" and stands for the whole record.
  std::vector<std::string> calls;

 protected:
  void ActiveChanged() override { calls.push_back(Active() ? "active" : "inactive"); }
  void EditingChanged() override { calls.push_back(Editing() ? "editing" : "not-editing"); }
  void RecordChanged(TField* f) override { calls.push_back("record:" + (f ? f->FieldName() : std::string("*"))); }
  void DataSetScrolled(int d) override { calls.push_back("scrolled:" + std::to_string(d)); }
  void CheckBrowseMode() override { calls.push_back("check"); }
  void UpdateData() override { calls.push_back("update"); }
  void DisabledStateChanged() override { calls.push_back("disabled"); }
};

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += (s.empty() ? "" : " ") + e;
  return s;
}

// Items watched by a recording link through a data source.
struct LinkedItems {
  // The rows exist before the link is attached, so filling them causes no calls. The first thing
  // the link hears is that the dataset is active.
  explicit LinkedItems(int rows) : t(rows) {
    link.SetDataSource(&source);
    source.SetDataSet(&t.ds);
  }
  // Members are destroyed in reverse order: the link goes first, then the source, then the
  // dataset. Neither observer outlives what it watches.
  Items t;
  TDataSource source;
  RecordingLink link;
};

TEST(DataLinks, LinkSeesStatesScrollsAndFieldChanges) {
  Items t(3);
  TDataSource source;
  RecordingLink link;
  std::vector<std::string> states;
  // The handler is set before the dataset is attached, so the attaching itself is recorded as the
  // first "browse".
  source.OnStateChange = [&](TDataSource& s) { states.push_back(StateName(s.State())); };
  link.SetDataSource(&source);
  source.SetDataSet(&t.ds);
  t.ds.Next();
  t.ds.Edit();
  t.ds.FieldByName("NAME")->SetAsString("Q");
  t.ds.Post();
  t.ds.Close();
  // Read by step: attaching gives "active"; Next gives "check scrolled:1"; Edit gives "check
  // editing record:*"; the write gives "record:NAME"; Post gives "update check not-editing
  // record:*"; Close gives "inactive". The update comes first in a post so that controls can hand
  // over their text before the record is stored.
  EXPECT_EQ(Join(link.calls),
            "active check scrolled:1 check editing record:* record:NAME update check not-editing record:* inactive");
  EXPECT_EQ(Join(states), "browse edit browse inactive");
}

TEST(DataLinks, DisabledControlsCatchUpOnce) {
  LinkedItems linked(4);
  auto& [t, source, link] = linked;
  link.calls.clear();
  // The calls nest. Only the outermost disable and the matching last enable reach the link, and
  // the two moves between them shrink to a single "record:*". The dataset itself does move, from
  // record 1 to 3.
  t.ds.DisableControls();
  t.ds.DisableControls();
  t.ds.Next();
  t.ds.Next();
  t.ds.EnableControls();
  EXPECT_EQ(Join(link.calls), "disabled");
  t.ds.EnableControls();
  EXPECT_EQ(Join(link.calls), "disabled disabled record:*");
  EXPECT_EQ(t.ds.RecNo(), 3);
}

// A close and a reopen while controls are disabled: the links saw the close,
// and they see the dataset open again once controls are enabled.
TEST(DataLinks, AReopenWhileDisabledLeavesTheLinksActive) {
  LinkedItems linked(2);
  auto& [t, source, link] = linked;
  t.ds.DisableControls();
  t.ds.Close();
  t.ds.Open();
  t.ds.EnableControls();
  EXPECT_EQ(source.State(), dsBrowse);
  EXPECT_TRUE(link.Active());
}

// A walk over every record leaves the dataset where it was and tells
// nobody: no events, no link calls; the fields read each visited record.
TEST(DataLinks, ForEachRecordVisitsAllWithoutMovingOrTelling) {
  LinkedItems linked(4);
  auto& [t, source, link] = linked;
  t.ds.Next();
  t.ds.Next();
  // Clearing the calls here and the log in Record removes the traces of the two moves, so whatever
  // shows up later was caused by a walk.
  link.calls.clear();
  t.Record();
  const std::string before = t.Summary();
  ASSERT_EQ(before, "browse -- 3/4 C");

  struct Case {
    const char* name;
    // When raise is set, this is instead the number of the visit that raises.
    int stop_after;  // 0: never stops
    bool raise;
    std::string visited;
  };
  const Case cases[] = {
      {"whole walk", 0, false, "A1 B2 C3 D4"},
      {"stopped by the visitor", 2, false, "A1 B2"},
      {"visitor raises", 3, true, "A1 B2 C3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> visited;
    auto walk = [&] {
      t.ds.ForEachRecord([&](TDataSet& ds) {
        // The number is read from the bookmark's first four bytes, which shows that the bookmark,
        // like the fields, belongs to the visited record and not to C, where the dataset stands.
        visited.push_back(ds.FieldByName("NAME")->AsString() + std::to_string(GetI32(ds.GetBookmark().data())));
        if (c.raise && int(visited.size()) == c.stop_after) DatabaseError("visitor failed");
        // Returning false ends the walk after the current record. With stop_after 2 the first
        // visit returns 1 < 2 and goes on; the second returns false, leaving "A1 B2".
        return c.stop_after == 0 || int(visited.size()) < c.stop_after;
      });
    };
    // A raising visitor must get its error through to the caller, and the position must still be
    // restored. The checks below run for all three cases, and the next case starts from the same
    // record.
    if (c.raise) {
      EXPECT_THROW(walk(), EDatabaseError);
    } else {
      walk();
    }
    EXPECT_EQ(Join(visited), c.visited);
    EXPECT_EQ(t.Summary(), before);
    EXPECT_TRUE(link.calls.empty()) << Join(link.calls);
    EXPECT_TRUE(t.log.empty()) << Join(t.log);
  }
  // The cursor is back under the current record: the next record is D.
  t.ds.Next();
  EXPECT_EQ(t.ds.FieldByName("NAME")->AsString(), "D");

  // In edit the walk is refused and the edit stays.
  t.ds.Edit();
  EXPECT_THROW(t.ds.ForEachRecord([](TDataSet&) { return true; }), EDatabaseError);
  EXPECT_EQ(t.ds.State(), dsEdit);
  t.ds.Cancel();

  // An empty dataset visits nothing.
  Items empty(0);
  int n = 0;
  empty.ds.ForEachRecord([&](TDataSet&) { return ++n, true; });
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(empty.ds.Bof() && empty.ds.Eof());
}

TEST(DataLinks, FieldLinkFollowsItsFieldAndAutoEdits) {
  Items t(2);
  TDataSource source;
  source.SetDataSet(&t.ds);
  TFieldDataLink link;
  std::vector<std::string> shown;
  std::string control_text;
  link.OnDataChange = [&](TFieldDataLink& l) { shown.push_back(l.Field() ? l.Field()->AsString() : "-"); };
  // The test puts its text only into control_text. That the field ends up as "typed" shows that
  // Post fetched it through this handler.
  link.OnUpdateData = [&](TFieldDataLink& l) { l.Field()->SetAsString(control_text); };
  // The name is given before there is a dataset to look it up in; the field is resolved once the
  // source is attached, as the assertion below checks.
  link.SetFieldName("NAME");
  link.SetDataSource(&source);
  ASSERT_NE(link.Field(), nullptr);
  // The first keystroke puts the dataset in edit; focus-out writes back.
  EXPECT_TRUE(link.Edit());
  EXPECT_EQ(t.ds.State(), dsEdit);
  control_text = "typed";
  link.Modify();
  t.ds.Post();
  EXPECT_EQ(t.ds.FieldByName("NAME")->AsString(), "typed");
  t.ds.Next();
  EXPECT_EQ(shown.back(), "B");
  // Without AutoEdit the link does not start editing.
  source.SetAutoEdit(false);
  EXPECT_FALSE(link.Edit());
  EXPECT_EQ(t.ds.State(), dsBrowse);
}

// ---- master/detail and circular links ----

TEST(MasterDetail, DetailFollowsTheMastersCurrentRecord) {
  Items master(2, "tblMaster");  // IDs 1 and 2
  Items detail(5, "tblDetail");  // MASTER 1,2,1,2,1
  TDataSource master_source;
  master_source.SetDataSet(&master.ds);
  // The master's field comes first and the detail's second: a detail record is shown when its
  // MASTER equals the master's ID. ID 1 selects A, C and E, hence 3 records; ID 2 selects B and D.
  detail.ds.SetMasterFields("ID", "MASTER");
  detail.ds.SetMasterSource(&master_source);
  EXPECT_EQ(detail.ds.RecordCount(), 3);
  EXPECT_EQ(detail.Summary(), "browse B- 1/3 A");
  master.ds.Next();
  EXPECT_EQ(detail.ds.RecordCount(), 2);
  EXPECT_EQ(detail.Summary(), "browse B- 1/2 B");
  // A new detail record belongs to the master's record.
  detail.ds.Append();
  detail.ds.FieldByName("NAME")->SetAsString("new");
  detail.ds.Post();
  // The test never sets MASTER on the new record; the link fills it from the master's ID.
  // Otherwise the record would fall outside the range and the count would stay 2.
  EXPECT_EQ(detail.ds.FieldByName("MASTER")->AsInteger(), 2);
  EXPECT_EQ(detail.ds.RecordCount(), 3);
  // Moving the master posts a pending detail edit first.
  detail.ds.Edit();
  detail.ds.FieldByName("NAME")->SetAsString("kept");
  master.ds.Prior();
  EXPECT_EQ(detail.ds.State(), dsBrowse);
  master.ds.Next();
  // Back on master 2 the details are B, D and the appended record, so Last finds the one whose
  // edit was posted by the master's move.
  detail.ds.Last();
  EXPECT_EQ(detail.ds.FieldByName("NAME")->AsString(), "kept");
}

TEST(MasterDetail, CircularLinksRefused) {
  Items a(1, "tblA"), b(1, "tblB"), c(1, "tblC");
  TDataSource sa, sb, sc;
  sa.SetName("dsA");
  sa.SetDataSet(&a.ds);
  sb.SetDataSet(&b.ds);
  sc.SetName("dsC");
  sc.SetDataSet(&c.ds);
  b.ds.SetMasterSource(&sa);  // b follows a
  c.ds.SetMasterSource(&sb);  // c follows b
  // a following c would close the circle; so would a source over c given to c's master.
  try {
    a.ds.SetMasterSource(&sc);
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "tblA: Circular data links are not allowed");
  }
  // IsLinkedTo follows the masters starting from the given source. From sc the path runs c, b, a
  // and so reaches a. From sa it ends at a, which has no master because the refused call did not
  // leave one behind.
  EXPECT_TRUE(a.ds.IsLinkedTo(&sc));
  EXPECT_FALSE(c.ds.IsLinkedTo(&sa));
  try {
    a.ds.SetMasterSource(&sa);  // following its own source
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "tblA: Circular data links are not allowed");
  }
  // A source may not be given a dataset that already follows it.
  try {
    sb.SetName("dsB");
    // c already follows sb, so with c as its dataset the source would make c its own master. The
    // refusal leaves b in place, as the last check confirms.
    sb.SetDataSet(&c.ds);
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "dsB: Circular data links are not allowed");
  }
  EXPECT_EQ(sb.DataSet(), &b.ds);
}

// ---- fields in native formats ----

TEST(Fields, NativeFormatsRoundTrip) {
  MemoryDataSet ds;
  struct F {
    TFieldType type;
    int size;
    Value value;
    std::vector<uint8_t> native;  // empty: not checked
    std::string text;
  };
  const double date = EncodeDate(2024, 2, 29);
  // Numbers are stored low byte first: -2 in 16 bits is FFFE, so FE FF. A time is milliseconds
  // since midnight: 0.5 day is 43200000, or 02932E00 in hex. A string of size 5 takes six bytes,
  // padded with zeros, and a boolean takes two.
  const std::vector<F> fields = {
      {ftString, 5, Value("abc"), {'a', 'b', 'c', 0, 0, 0}, "abc"},
      {ftSmallint, 0, Value(int32_t(-2)), {0xFE, 0xFF}, "-2"},
      {ftWord, 0, Value(int32_t(65535)), {0xFF, 0xFF}, "65535"},
      {ftBoolean, 0, Value(true), {1, 0}, "True"},
      {ftInteger, 0, Value(int32_t(0x01020304)), {4, 3, 2, 1}, "16909060"},
      {ftLargeint, 0, Value(int64_t(-1)), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
      {ftFloat, 0, Value(1.5), {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, "1.5"},
      {ftCurrency, 0, Value::FromCurrency(2.25), {}, "2.25"},
      {ftBCD, 2, Value::FromCurrency(-12.5), {}, "-12.5"},
      {ftDate, 0, Value::FromDateTime(date), {}, "2024-02-29"},
      {ftTime, 0, Value::FromDateTime(0.5), {0x00, 0x2E, 0x93, 0x02}, "12:00:00"},
      {ftDateTime, 0, Value::FromDateTime(date + 0.25), {}, "2024-02-29 06:00:00"},
      {ftBytes, 3, Value(std::vector<uint8_t>{9, 8, 7}), {9, 8, 7}, "\x09\x08\x07"},
      {ftWideString, 3, Value("hi"), {'h', 0, 'i', 0, 0, 0, 0}, "hi"},
  };
  // The names follow the list positions, F0 for the first. The lookups of F9 (date) and F11
  // (date-time) below depend on this, so a row added before them shifts those numbers.
  for (size_t i = 0; i < fields.size(); ++i)
    ds.FieldDefs().Add("F" + std::to_string(i), fields[i].type, fields[i].size);
  ds.Open();
  ds.Append();
  for (size_t i = 0; i < fields.size(); ++i) ds.Fields(int(i))->SetValue(fields[i].value);
  ds.Post();
  ds.First();
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(FieldTypeName(fields[i].type));
    TField* f = ds.Fields(int(i));
    EXPECT_EQ(f->DataSize(), TField::NativeSize(fields[i].type, fields[i].size));
    // GetData is given no length, so the buffer must already have the field's full DataSize.
    std::vector<uint8_t> native(f->DataSize());
    ASSERT_TRUE(f->GetData(native.data()));
    if (!fields[i].native.empty()) {
      EXPECT_EQ(native, fields[i].native);
    }
    EXPECT_EQ(f->AsString(), fields[i].text);
  }
  // The date is the engine's day number; the date-time its milliseconds.
  std::vector<uint8_t> native(8);
  ds.FieldByName("F9")->GetData(native.data());
  EXPECT_EQ(GetI32(native.data()), int32_t(date) + kDateTimeEpochDay);
  ds.FieldByName("F11")->GetData(native.data());
  EXPECT_EQ(GetF64(native.data()), (double(int32_t(date) + kDateTimeEpochDay) + 0.25) * double(kMsecsPerDay));
}

// A number's text is the shortest of 15, 16 or 17 significant digits that
// reads back as the same number, in printf's "%g" form.
TEST(Fields, FloatTextIsTheShortestPrintfFormThatReadsBack) {
  // This is the reference to compare with: it tries 15, 16, then 17 digits and stops at the first
  // text that reads back equal. 0.1 + 0.2 needs all 17. NaN never equals itself, so it runs
  // through all three and keeps the last text.
  auto printf_form = [](double v) {
    char buffer[40];
    for (int precision = 15; precision <= 17; ++precision) {
      std::snprintf(buffer, sizeof buffer, "%.*g", precision, v);
      if (std::strtod(buffer, nullptr) == v) break;
    }
    return std::string(buffer);
  };
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100000.0, "100000"},
      {1e15, "1e+15"},
      {1234567890123456.0, "1234567890123456"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {-1599.92, "-1599.92"},
      {5e-324, "4.94065645841247e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FloatText(c.value), c.text);
    EXPECT_EQ(FloatText(c.value), printf_form(c.value));
  }
  // NaN is compared with the C library's own output instead of a fixed text, since its spelling
  // can differ between platforms.
  EXPECT_EQ(FloatText(std::numeric_limits<double>::quiet_NaN()), printf_form(std::numeric_limits<double>::quiet_NaN()));
}

// An amount's text is FloatText of the amount as a float, also where it is
// written straight from the whole number of ten-thousandths (into a buffer
// by WriteCurrencyText, which leaves amounts past 15 digits to FloatText).
TEST(Fields, CurrencyTextIsTheFloatTextOfTheAmount) {
  // WriteCurrencyText returns the length it wrote, and the string is built from that count without
  // needing a terminator. A length of 0 gives an empty string, the sign that the amount was left
  // to FloatText.
  auto written = [](int64_t units) {
    char out[kCurrencyTextRoom];
    return std::string(out, WriteCurrencyText(units, out));
  };
  // Units are ten-thousandths, so 125000 is 12.5 and 10000 is 1. The rows on both sides of
  // 1000000000000000 pin the border between 15 and 16 digits.
  const struct {
    int64_t units;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "0.0001"},
      {-5, "-0.0005"},
      {125000, "12.5"},
      {-15999200, "-1599.92"},
      {10000, "1"},
      {123456789, "12345.6789"},
      {999999999999999, "99999999999.9999"},
      {-999999999999999, "-99999999999.9999"},
      {1000000000000000, "100000000000"},
      // Past 15 digits: only as FloatText writes the float.
      {1234567890123456789, nullptr},
      {std::numeric_limits<int64_t>::max(), nullptr},
      {std::numeric_limits<int64_t>::min(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    if (c.text) {
      EXPECT_EQ(CurrencyText(c.units), c.text);
    }
    EXPECT_EQ(CurrencyText(c.units), FloatText(CurrencyToDouble(c.units)));
    // Both limits are exclusive: 999999999999999 is still written directly, while 1000000000000000
    // has 16 digits and gives an empty result.
    const bool short_enough = c.units > -1000000000000000 && c.units < 1000000000000000;
    EXPECT_EQ(written(c.units), short_enough ? CurrencyText(c.units) : "");
  }
  // Amounts of every length, a few thousand of each.
  std::mt19937_64 rng(7);
  // The limit rises tenfold up to 10^17. The last multiplication gives 10^18, which still fits in
  // 64 signed bits, so the loop ends without overflow.
  for (int64_t limit = 10; limit <= 100000000000000000; limit *= 10) {
    for (int i = 0; i < 2000; ++i) {
      const int64_t units = int64_t(rng() % uint64_t(limit)) * (i % 2 ? -1 : 1);
      ASSERT_EQ(CurrencyText(units), FloatText(CurrencyToDouble(units))) << units;
      // The remainder is always below the limit, so with limits up to 10^15 an amount has at most
      // 15 digits and must be written directly.
      if (limit <= 1000000000000000) ASSERT_EQ(written(units), CurrencyText(units)) << units;
    }
  }
}

TEST(Fields, NullsValidationAndRefusals) {
  Items t(1);
  TField* price = t.ds.FieldByName("PRICE");
  EXPECT_TRUE(price->IsNull());
  EXPECT_EQ(price->AsString(), "");
  EXPECT_EQ(price->AsInteger(), 0);
  t.ds.Edit();
  price->SetAsString("3.5");
  EXPECT_DOUBLE_EQ(price->AsCurrency(), 3.5);
  // The old value is still the null from before the edit, although a new one has been written.
  EXPECT_TRUE(price->OldValue().IsNull());
  // An empty text clears a number field to null; it is neither an error nor a zero.
  price->SetAsString("");
  EXPECT_TRUE(price->IsNull());
  // A validation handler sees the new value and may refuse it; the old one stays.
  t.ds.FieldByName("NAME")->OnValidate = [](TField& f) {
    if (f.AsString() == "bad") DatabaseError("refused");
  };
  EXPECT_THROW(t.ds.FieldByName("NAME")->SetAsString("bad"), EDatabaseError);
  EXPECT_EQ(t.ds.FieldByName("NAME")->AsString(), "A");
  EXPECT_THROW(t.ds.FieldByName("ID")->SetAsString("x"), EDatabaseError);
  t.ds.FieldByName("ID")->SetReadOnly(true);
  try {
    t.ds.FieldByName("ID")->SetAsInteger(3);
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'ID' cannot be modified");
  }
  // Memo contents go through the dataset and come back after the post.
  t.ds.FieldByName("NOTE")->SetAsString("long text");
  t.ds.Post();
  EXPECT_EQ(t.ds.FieldByName("NOTE")->AsString(), "long text");
  try {
    t.ds.FieldByName("MISSING");
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "tblItems: Field 'MISSING' not found");
  }
}

TEST(Fields, TemporaryStatesReadTheirBuffer) {
  Items t(2);
  TField* name = t.ds.FieldByName("NAME");
  t.ds.Edit();
  name->SetAsString("changed");
  // In this state the same field object reads the record as it was before the edit. The returned
  // state has to be handed to RestoreState, or the dataset would not be back in edit with its
  // changed value.
  const TDataSetState old = t.ds.SetTempState(dsOldValue);
  EXPECT_EQ(name->AsString(), "A");
  t.ds.RestoreState(old);
  EXPECT_EQ(name->AsString(), "changed");
  EXPECT_EQ(t.ds.State(), dsEdit);
  t.ds.Cancel();
  EXPECT_EQ(name->AsString(), "A");
}

// ---- definitions and connections ----

TEST(Definitions, CollectionsNotifyOncePerBracketAndRefuseDuplicates) {
  MemoryDataSet ds;
  ds.SetName("tblDefs");
  int changes = 0;
  ds.FieldDefs().OnChange = [&](TCollection&, TCollectionItem*) { ++changes; };
  ds.FieldDefs().Add("A", ftInteger);
  // One Add sets several properties of the new item but must be reported as a single change.
  EXPECT_EQ(changes, 1);
  try {
    // Field names are compared without regard to case, so "a" collides with "A". The failed Add
    // must not leave a half-made definition behind, which the count of 1 checks.
    ds.FieldDefs().Add("a", ftString, 10);
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "A component named a already exists");
  }
  EXPECT_EQ(ds.FieldDefs().Count(), 1);
  try {
    ds.FieldDefs().Add("", ftString, 10);
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "tblDefs: Field name missing");
  }
  EXPECT_THROW(ds.FieldDefs().Find("B"), EDatabaseError);
  // An index may have an empty name, as this primary one does, whereas a field without a name is
  // refused.
  ds.IndexDefs().Add("", "A", ixPrimary | ixUnique);
  try {
    ds.IndexDefs().Find("X");
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "tblDefs: Index 'X' not found");
  }
}

class TestConnection : public TCustomConnection {
 public:
  // The log is only borrowed and must outlive the connection.
  std::vector<std::string>* log;
  bool connected = false;
  explicit TestConnection(std::vector<std::string>* l) : log(l) {}

 protected:
  void DoConnect() override {
    log->push_back("DoConnect");
    connected = true;
  }
  void DoDisconnect() override {
    log->push_back("DoDisconnect");
    // The datasets are closed while the connection still counts as connected. The entry is logged
    // before this call, so "close B close A" follows "DoDisconnect" in the expected text.
    CloseDataSets();
    connected = false;
  }
  bool GetConnected() const override { return connected; }
};

TEST(Connections, EventsAroundSwitchAndDataSetsClosedLastFirst) {
  std::vector<std::string> log;
  TestConnection c(&log);
  c.BeforeConnect = [&](TCustomConnection&) { log.push_back("BeforeConnect"); };
  c.AfterConnect = [&](TCustomConnection&) { log.push_back("AfterConnect"); };
  c.BeforeDisconnect = [&](TCustomConnection&) { log.push_back("BeforeDisconnect"); };
  c.AfterDisconnect = [&](TCustomConnection&) { log.push_back("AfterDisconnect"); };
  Items a(1, "tblA"), b(1, "tblB");
  a.ds.SetConnection(&c);
  b.ds.SetConnection(&c);
  // This replaces the hook that Items installed, so both closes land in the shared log, in order
  // with the connection's events.
  a.ds.AfterClose = [&](TDataSet&) { log.push_back("close A"); };
  b.ds.AfterClose = [&](TDataSet&) { log.push_back("close B"); };
  c.Open();
  // The second Open finds the connection already open and must fire nothing; the expected text
  // holds only one set of connect events.
  c.Open();
  c.Close();
  EXPECT_EQ(Join(log),
            "BeforeConnect DoConnect AfterConnect BeforeDisconnect DoDisconnect close B close A "
            "AfterDisconnect");
  // Disconnecting closes the datasets but does not detach them, so both are still registered.
  EXPECT_EQ(c.DataSetCount(), 2);
}

}  // namespace
}  // namespace kvdb::db::test

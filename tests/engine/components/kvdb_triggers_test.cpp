// Record triggers and record-error events of the engine component on a real
// table: the record the handlers receive (TKVDBRecord over the engine's
// buffers), what they change, the trigger error, retries and their limit,
// and a handler that tries to change its own table.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_engine.h"
#include "engine/components/kvdb_record.h"
#include "engine/components/kvdb_session.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/index_file.h"
#include "tests/engine/components/component_test_util.h"
#include "tests/support/cursor_data_set.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using db::TField;

// Each test assigns handlers to the events of engine_, changes a table through a data set or a
// cursor, and compares what the handlers noted in local vectors with what is stored. Stored rows
// are read back through a newly opened cursor, by Rows for "items" and by Notes for the tables
// with a memo and a text index. The fixture makes "items" before the test body runs; the note
// tables are made by the tests that need them. Handlers capture test locals by reference, so one
// assigned inside a loop is cleared before those locals go.
class TriggerTest : public test::EngineComponentHolder, public test::CursorTest {
 protected:
  // Field 1, ID, is the unique key, so a second row with the same ID gives the key violation that
  // the error-handler tests rely on.
  TriggerTest() {
    // ID (unique primary key), Name (string 20), Qty.
    test::IndexShape primary{"", {1}, true};
    CreateTableFiles("items", test::MakeStructure(test::ItemFields(), &primary));
  }
  void SetUp() override {
    KVDB_LOCAL_ONLY(
        "record triggers and record-error handlers are events of the process that writes the table: through a "
        "server, the server's");
  }

  // Each data set opens its own cursor on "items", so two of them act as two separate components
  // on one table. The lambda holds this, so a data set must not outlive the fixture.
  std::unique_ptr<CursorDataSet> NewDataSet() {
    auto ds = std::make_unique<CursorDataSet>([this] { return OpenCursor("items"); });
    ds->Open();
    return ds;
  }
  // When a trigger or the table refuses the row, the error leaves through Post with the new row
  // still pending. Tests that expect this call Cancel before they use the data set again.
  static void AddRow(TKVDBDataSet& ds, int32_t id, const std::string& name, int32_t qty) {
    ds.Append();
    ds.FieldByName("ID")->SetAsInteger(id);
    ds.FieldByName("Name")->SetAsString(name);
    ds.FieldByName("Qty")->SetAsInteger(qty);
    ds.Post();
  }
  // "id:name:qty" of every stored row, in key order.
  std::vector<std::string> Rows() {
    // A new cursor reads what the table holds, not what the data set under test has in its own
    // record buffer.
    auto c = OpenCursor("items");
    std::vector<uint8_t> rec(c->GetRecordSize());
    std::vector<std::string> out;
    c->SetToBegin();
    while (c->GetNextRecord(rec.data()) == kStatusOk)
      out.push_back(std::to_string(test::GetInt(*c, rec.data(), 1)) + ":" + test::GetText(*c, rec.data(), 2) + ":" +
                    std::to_string(test::GetInt(*c, rec.data(), 3)));
    return out;
  }

  // "notes": ID (unique primary key), Body (string 40, indexed), Notes
  // (memo); Body and Notes are text-indexed.
  void CreateNotes(const std::string& name) {
    const test::IndexShape primary{"", {1}, true};
    TableStructure s = test::MakeStructure({{"ID", dtInteger}, {"Body", dtString, 40}, {"Notes", dtBlob, 0, dstMemo}},
                                           &primary, {{"ByBody", {2}}});
    // Field numbers count from 1: {2, 3} are Body and Notes. A change to either one must therefore
    // also change the words of the text index.
    s.text_index = FullTextIndexDescriptor({2, 3});
    CreateTableFiles(name, s);
  }
  // The memo is put through the caller's record buffer, so this has to run before the AppendRecord
  // or ModifyRecord that stores that record.
  static void SetMemo(TDataCursor& c, uint8_t* record, const std::string& memo) {
    c.OpenBlob(3, record, {.mode = TDataCursor::kBlobWrite});
    c.PutBlob(3, record, false, uint32_t(memo.size()), reinterpret_cast<const uint8_t*>(memo.data()), 0);
  }
  static void AppendNote(TDataCursor& c, int32_t id, const std::string& body, const std::string& memo) {
    std::vector<uint8_t> rec = c.CreateRecordBuffer();
    c.InitRecord(rec.data());
    test::SetInt(c, rec.data(), 1, id);
    test::SetText(c, rec.data(), 2, body);
    // With an empty memo the field stays as InitRecord left it, and the row shows as "3:delta:"
    // with nothing after the last colon.
    if (!memo.empty()) SetMemo(c, rec.data(), memo);
    c.AppendRecord(rec.data());
  }
  // Scans from the start in key order. On true the cursor stands on the row and rec holds its
  // record, ready for a change or a delete; on false the whole table was read without a match.
  static bool GoToNote(TDataCursor& c, int32_t id, std::vector<uint8_t>& rec) {
    rec.assign(c.GetRecordSize(), 0);
    c.SetToBegin();
    while (c.GetNextRecord(rec.data()) == kStatusOk)
      if (test::GetInt(c, rec.data(), 1) == id) return true;
    return false;
  }
  // "id:body:memo" of every row in key order, and the rows each word of the
  // text index finds.
  std::vector<std::string> Notes(const std::string& name) {
    auto c = OpenCursor(name);
    std::vector<uint8_t> rec(c->GetRecordSize());
    std::vector<std::string> out;
    c->SetToBegin();
    while (c->GetNextRecord(rec.data()) == kStatusOk) {
      std::string memo;
      const uint32_t size = c->OpenBlob(3, rec.data(), {.use_table_field = true});
      // OpenBlob gives the length, so the string is sized before GetBlob copies into it. A length
      // of 0 skips the copy.
      memo.resize(size);
      if (size > 0) c->GetBlob(3, rec.data(), true, size, reinterpret_cast<uint8_t*>(memo.data()), 0);
      // The BLOB is released before the next GetNextRecord overwrites rec, which the BLOB calls
      // use to find it.
      c->FreeBlob(3, rec.data(), false, true);
      // A long memo shows as its size and its last word.
      if (memo.size() > 40) memo = std::to_string(memo.size()) + " bytes ending" + memo.substr(memo.rfind(' '));
      // For example, 2000 letters followed by " three" make 2006 bytes and show as "2006 bytes
      // ending three", so a failed comparison stays readable while a wrong length or a wrong tail
      // still shows.
      out.push_back(std::to_string(test::GetInt(*c, rec.data(), 1)) + ":" + test::GetText(*c, rec.data(), 2) + ":" +
                    memo);
    }
    // Each search is answered by the text index alone.
    for (const char* word : {"alpha", "gamma", "changed", "epsilon", "one", "three", "new", "four"}) {
      // Ids found in Body come first, then those found in Notes, each after a space. A row with
      // the word in both fields would be listed twice.
      std::string ids;
      for (const char* field : {"Body", "Notes"}) {
        TFilter* f = c->AddFilter(std::string("TEXTSEARCH('") + word + "' IN " + field + ")");
        c->ActivateFilter(f);
        EXPECT_EQ(f->Level, 2);
        c->SetToBegin();
        while (c->GetNextRecord(rec.data()) == kStatusOk) ids += " " + std::to_string(test::GetInt(*c, rec.data(), 1));
        // The filter goes before the next one is added; otherwise the two would narrow the rows
        // together.
        c->DropFilter(f);
      }
      out.push_back(std::string(word) + ":" + ids);
    }
    return out;
  }
};

TEST_F(TriggerTest, BeforeUpdateChangesTheStoredRowAndAfterUpdateSeesIt) {
  auto ds = NewDataSet();
  AddRow(*ds, 1, "bolt", 3);
  std::vector<std::string> seen;
  engine_->BeforeUpdateTrigger = [&](TKVDBEngine&, TKVDBSession& session, TKVDBDatabase& database,
                                     const std::string& table, TKVDBRecord& record) {
    EXPECT_TRUE(session.Attached());
    EXPECT_EQ(database.Directory(), folder_);
    EXPECT_EQ(table, "items");
    EXPECT_TRUE(record.IsEditing());
    TField* qty = record.FieldByName("Qty");
    // OldValue is the stored 3 while the field itself already has the 4 set by the caller, so a
    // handler can compare both sides of the change.
    seen.push_back("before old " + std::to_string(qty->OldValue().AsInteger()) + " new " +
                   std::to_string(qty->AsInteger()));
    // The trigger's value replaces the caller's: 4 becomes 40, and 40 is what the after-trigger,
    // the table and the data set must show.
    qty->SetAsInteger(qty->AsInteger() * 10);
  };
  engine_->AfterUpdateTrigger = [&](TKVDBEngine&, TKVDBSession&, TKVDBDatabase&, const std::string&,
                                    TKVDBRecord& record) {
    EXPECT_FALSE(record.IsEditing());
    // Outside an edit a field keeps its value.
    record.FieldByName("Name")->SetAsString("ignored");
    seen.push_back("after " + record.FieldByName("Qty")->AsString() + " " + record.FieldByName("Name")->AsString());
  };
  ds->Edit();
  ds->FieldByName("Qty")->SetAsInteger(4);
  ds->Post();
  EXPECT_EQ(seen, (std::vector<std::string>{"before old 3 new 4", "after 40 bolt"}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:bolt:40"}));
  // The data set shows the trigger's 40 without being refreshed by the test, so Post has to bring
  // back the stored record and not keep the 4 that was typed in.
  EXPECT_EQ(ds->FieldByName("Qty")->AsInteger(), 40);
}

TEST_F(TriggerTest, AfterInsertSeesTheStoredValuesAndDeleteTriggersTheOldOnes) {
  auto ds = NewDataSet();
  std::vector<std::string> seen;
  engine_->BeforeInsertTrigger = [&](TKVDBEngine&, TKVDBSession&, TKVDBDatabase&, const std::string&,
                                     TKVDBRecord& record) {
    // This replaces the "nut" passed to AddRow. The after-trigger must read the replacement, which
    // shows that it is given the stored record and not the one first posted.
    record.FieldByName("Name")->SetAsString("set by trigger");
  };
  engine_->AfterInsertTrigger = [&](TKVDBEngine&, TKVDBSession&, TKVDBDatabase&, const std::string&,
                                    TKVDBRecord& record) {
    // The record can also be walked as a data set of a single row. Moving sets Eof or Bof, but the
    // fields must go on showing ID 7.
    auto& d = record.DataSet();
    EXPECT_EQ(d.RecordCount(), 1);
    seen.push_back("inserted " + record.FieldByName("ID")->AsString() + " " + record.FieldByName("Name")->AsString());
    // One record: stepping past it either way leaves it.
    d.Next();
    EXPECT_TRUE(d.Eof());
    d.First();
    EXPECT_TRUE(d.Bof());
    EXPECT_EQ(record.FieldByName("ID")->AsInteger(), 7);
  };
  // Both delete events get the same handler, so one Delete notes the same line twice. The second
  // line shows that the old values can still be read after the row has gone.
  engine_->BeforeDeleteTrigger = engine_->AfterDeleteTrigger = [&](TKVDBEngine&, TKVDBSession&, TKVDBDatabase&,
                                                                   const std::string&, TKVDBRecord& record) {
    seen.push_back("deleting " + record.FieldByName("ID")->AsString() + " " + record.FieldByName("Qty")->AsString());
  };
  AddRow(*ds, 7, "nut", 2);
  ds->Delete();
  EXPECT_EQ(seen, (std::vector<std::string>{"inserted 7 set by trigger", "deleting 7 2", "deleting 7 2"}));
  EXPECT_TRUE(Rows().empty());
}

// A trigger assigned for one kind of change runs for that kind alone, from
// the first change after it was assigned on; the dataset shows each posted
// row as stored, with or without a trigger.
TEST_F(TriggerTest, EachTriggerRunsForItsOwnKindFromTheNextChangeOn) {
  struct Case {
    const char* kind;
    // A pointer to member lets one loop body set and clear each of the six events in turn.
    TKVDBEngine::TriggerEvent TKVDBEngine::*event;
  };
  const Case cases[] = {
      {"before insert", &TKVDBEngine::BeforeInsertTrigger}, {"after insert", &TKVDBEngine::AfterInsertTrigger},
      {"before update", &TKVDBEngine::BeforeUpdateTrigger}, {"after update", &TKVDBEngine::AfterUpdateTrigger},
      {"before delete", &TKVDBEngine::BeforeDeleteTrigger}, {"after delete", &TKVDBEngine::AfterDeleteTrigger}};
  auto ds = NewDataSet();
  // Each case uses two ids. The odd one is added before the handler is set and stays; the even one
  // is added, edited and deleted while the handler is set. That leaves 1, 3, 5, 7, 9 and 11 at the
  // end.
  int32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string> seen;
    AddRow(*ds, ++id, "plain", 1);
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), id);
    EXPECT_EQ(ds->FieldByName("Name")->AsString(), "plain");
    engine_->*c.event = [&](TKVDBEngine&, TKVDBSession&, TKVDBDatabase&, const std::string&, TKVDBRecord& record) {
      seen.push_back(std::string(c.kind) + " " + record.FieldByName("ID")->AsString());
    };
    AddRow(*ds, ++id, "watched", 2);
    EXPECT_EQ(ds->FieldByName("ID")->AsInteger(), id);
    EXPECT_EQ(ds->FieldByName("Name")->AsString(), "watched");
    ds->Edit();
    ds->FieldByName("Qty")->SetAsInteger(3);
    ds->Post();
    EXPECT_EQ(ds->FieldByName("Qty")->AsInteger(), 3);
    ds->Delete();
    // The handler refers to seen, which ends with this pass of the loop, so it must be cleared
    // before the next pass adds a row.
    engine_->*c.event = nullptr;
    // Exactly one entry is expected: the "plain" insert came before the assignment, and the
    // watched row goes through one insert, one update and one delete, of which a single step
    // matches the event.
    EXPECT_EQ(seen, std::vector<std::string>{std::string(c.kind) + " " + std::to_string(id)});
  }
  EXPECT_EQ(Rows(),
            (std::vector<std::string>{"1:plain:1", "3:plain:1", "5:plain:1", "7:plain:1", "9:plain:1", "11:plain:1"}));
}

TEST_F(TriggerTest, AFailingTriggerBecomesTheTriggerErrorAndChangesNothing) {
  auto ds = NewDataSet();
  AddRow(*ds, 1, "bolt", 3);
  engine_->BeforeInsertTrigger = [](TKVDBEngine&, TKVDBSession&, TKVDBDatabase&, const std::string&,
                                    TKVDBRecord& record) {
    // The field is changed before the throw, to show that a half-finished handler leaves nothing
    // behind in the table.
    record.FieldByName("Qty")->SetAsInteger(99);
    throw std::runtime_error("Denied");
  };
  try {
    AddRow(*ds, 2, "nut", 1);
    ADD_FAILURE() << "no error";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_TRIGGERERROR);
    // An ordinary exception is wrapped: its own text, "Denied", ends up after the dash, behind the
    // name of the table.
    EXPECT_EQ(e.EngineMessage(), "An error occurred during a trigger on the table 'items' - Denied");
  }
  // Drops the row whose Post failed, so that the next AddRow starts from a clean Append.
  ds->Cancel();
  // An engine error raised in a trigger arrives unchanged.
  engine_->BeforeInsertTrigger = [](TKVDBEngine&, TKVDBSession&, TKVDBDatabase&, const std::string& table,
                                    TKVDBRecord&) { RaiseError(KVDB_REQDERR, {.table = table}); };
  try {
    AddRow(*ds, 3, "pin", 1);
    ADD_FAILURE() << "no error";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_REQDERR);
  }
  ds->Cancel();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:bolt:3"}));
}

TEST_F(TriggerTest, ARecordErrorHandlerFixesTheRecordAndRetries) {
  auto ds = NewDataSet();
  AddRow(*ds, 1, "bolt", 3);
  int before_calls = 0;
  std::vector<std::string> errors;
  engine_->BeforeInsertTrigger = [&](TKVDBEngine&, TKVDBSession&, TKVDBDatabase&, const std::string&, TKVDBRecord&) {
    ++before_calls;
  };
  engine_->OnInsertError = [&](TKVDBEngine&, TKVDBSession&, TKVDBDatabase&, const std::string& table,
                               TKVDBRecord& record, const std::exception_ptr& error, TDataAction& action) {
    // The action comes in as daFail; this handler has to ask for anything else itself.
    EXPECT_EQ(action, daFail);
    try {
      // The error arrives as an exception_ptr, so rethrowing it is the way to get at its type and
      // code.
      std::rethrow_exception(error);
    } catch (const EKVDBEngineError& e) {
      errors.push_back(table + " " + std::to_string(e.ErrorCode()));
    }
    // ID 1 is taken by "bolt". Moving the new row to 2 removes the cause, so the retry can succeed
    // and AddRow returns without an error.
    record.FieldByName("ID")->SetAsInteger(2);
    action = daRetry;
  };
  AddRow(*ds, 1, "nut", 5);  // a key violation the handler mends
  EXPECT_EQ(errors, (std::vector<std::string>{"items " + std::to_string(KVDB_KEYVIOL)}));
  EXPECT_EQ(before_calls, 2);  // the retry runs the whole change again
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:bolt:3", "2:nut:5"}));

  // Abort ends the change without a message.
  engine_->OnInsertError = [](TKVDBEngine&, TKVDBSession&, TKVDBDatabase&, const std::string&, TKVDBRecord&,
                              const std::exception_ptr&, TDataAction& action) { action = daAbort; };
  // The abort comes out as EAbort instead of the key violation that caused it, so callers can tell
  // a deliberate stop from an error to show.
  EXPECT_THROW(AddRow(*ds, 1, "pin", 1), kvdb::EAbort);
  ds->Cancel();
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(TriggerTest, AHandlerThatAlwaysRetriesStopsWithTheLastError) {
  auto ds = NewDataSet();
  AddRow(*ds, 1, "bolt", 3);
  int calls = 0;
  engine_->OnUpdateError = [&](TKVDBEngine&, TKVDBSession&, TKVDBDatabase&, const std::string&, TKVDBRecord&,
                               const std::exception_ptr&, TDataAction& action) {
    ++calls;
    action = daRetry;
  };
  // The insert leaves "nut" as the current row and does not count in calls, because the handler is
  // set for updates.
  AddRow(*ds, 2, "nut", 5);
  ds->Edit();
  // ID 1 belongs to "bolt", and the handler mends nothing, so every attempt fails on the same key.
  ds->FieldByName("ID")->SetAsInteger(1);
  try {
    ds->Post();
    ADD_FAILURE() << "no error";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_KEYVIOL);
  }
  // The limit is 100 calls of the handler. After that the caller gets the key violation itself,
  // not a separate error about the retries.
  EXPECT_EQ(calls, 100);
  ds->Cancel();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:bolt:3", "2:nut:5"}));
}

TEST_F(TriggerTest, ATriggerThatChangesItsOwnTableThroughAnotherComponentFails) {
  auto ds = NewDataSet();
  AddRow(*ds, 1, "bolt", 3);
  // A second data set on the same table, through which the handler tries to write while ds is in
  // the middle of its own change.
  auto other = NewDataSet();
  struct Case {
    const char* name;
    TKVDBEngine::TriggerEvent* event;
    std::function<void()> change;
  };
  std::string inner_error;
  // Notes the inner message, cancels the pending row so that other can be used again, and rethrows
  // so that the outer change fails too. In the insert case the inner insert has to be refused
  // before its own trigger runs, or this handler would be entered again.
  auto write_other = [&](TKVDBEngine&, TKVDBSession&, TKVDBDatabase&, const std::string&, TKVDBRecord&) {
    try {
      AddRow(*other, 50, "inner", 1);
    } catch (const EKVDBEngineError& e) {
      inner_error = e.EngineMessage();
      other->Cancel();
      throw;
    }
  };
  const Case cases[] = {
      {"before insert", &engine_->BeforeInsertTrigger, [&] { AddRow(*ds, 2, "nut", 1); }},
      {"before update", &engine_->BeforeUpdateTrigger,
       [&] {
         ds->Edit();
         ds->FieldByName("Qty")->SetAsInteger(8);
         ds->Post();
       }},
      {"before delete", &engine_->BeforeDeleteTrigger, [&] { ds->Delete(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *c.event = write_other;
    inner_error.clear();
    try {
      c.change();
      ADD_FAILURE() << "no error";
    } catch (const EKVDBEngineError& e) {
      // The inner error is already a trigger error, and it reaches the outer caller with the same
      // code.
      EXPECT_EQ(e.ErrorCode(), KVDB_TRIGGERERROR);
    }
    ds->Cancel();
    *c.event = nullptr;
    EXPECT_EQ(inner_error,
              "An error occurred during a trigger on the table 'items' - A trigger cannot change the "
              "table it runs on");
    // Row 1 must come through each case unchanged, since the next case edits or deletes that same
    // row.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1:bolt:3"}));
  }
  // Outside a handler the other component writes as before.
  AddRow(*other, 50, "outer", 1);
  // "bolt" and "outer" are stored. The refusals inside the handlers have left no lasting block on
  // the other data set.
  EXPECT_EQ(Rows().size(), 2u);
}

// A BLOB field of the trigger record is read, never written: the record holds
// the change's BLOB references, not BLOB buffers of its own.
TEST_F(TriggerTest, TheTriggerRecordsBlobFieldsAreReadOnly) {
  CreateNotes("notes");
  auto c = OpenCursor("notes");
  AppendNote(*c, 1, "alpha", "one two");
  std::vector<std::string> seen;
  engine_->BeforeUpdateTrigger = [&](TKVDBEngine&, TKVDBSession&, TKVDBDatabase&, const std::string&,
                                     TKVDBRecord& record) {
    TField* notes = record.FieldByName("Notes");
    seen.push_back(notes->AsString());
    try {
      // This has to throw at the assignment itself; "written" in the list would mean that the memo
      // had accepted the text.
      notes->SetAsString("changed");
      seen.push_back("written");
    } catch (const EDatabaseError& e) {
      seen.push_back(e.what());
    }
    try {
      // Clearing counts as writing too, so the same message is expected a second time.
      notes->Clear();
      seen.push_back("cleared");
    } catch (const EDatabaseError& e) {
      seen.push_back(e.what());
    }
    // The other fields stay writable.
    record.FieldByName("Body")->SetAsString("beta");
  };
  std::vector<uint8_t> rec;
  ASSERT_TRUE(GoToNote(*c, 1, rec));
  c->GetCurRecord(rec.data(), true);
  c->ModifyRecord(rec.data());
  EXPECT_EQ(seen, (std::vector<std::string>{"one two", "Field 'Notes' cannot be modified",
                                            "Field 'Notes' cannot be modified"}));
  engine_->BeforeUpdateTrigger = nullptr;
  c->CloseCursor();
  // The handler catches both refusals, so the update goes through: Body has the trigger's "beta"
  // and the memo keeps its text. Element 0 is the first row; the word lines come after the rows.
  EXPECT_EQ(Notes("notes")[0], "1:beta:one two");
}

// An after-trigger that fails takes its change back: the record, its index
// keys, its BLOB and its words are as before, the error (11314 with the
// handler's text) reaches the caller, and the table verifies. Inside a
// transaction the transaction goes on without the change.
TEST_F(TriggerTest, AFailingAfterTriggerTakesItsChangeBack) {
  struct Case {
    const char* what;
    TKVDBEngine::TriggerEvent* event;
    std::function<void(TDataCursor&)> change;
  };
  // Touches everything that must be restored: the ByBody key, the memo, and the words of both
  // fields. A failed ASSERT_TRUE returns from this lambda alone, and the test then reports "no
  // error".
  auto update = [](TDataCursor& c) {
    std::vector<uint8_t> rec;
    ASSERT_TRUE(GoToNote(c, 2, rec));
    c.GetCurRecord(rec.data(), true);
    test::SetText(c, rec.data(), 2, "changed");
    SetMemo(c, rec.data(), "new words");
    c.ModifyRecord(rec.data());
  };
  auto remove = [](TDataCursor& c) {
    std::vector<uint8_t> rec;
    ASSERT_TRUE(GoToNote(c, 1, rec));
    c.DeleteRecord(rec.data());
  };
  // The inserted memo is 3005 bytes long and ends in "four", so taking the insert back has to
  // remove a long BLOB as well as its words.
  const Case changes[] = {
      {"insert", &engine_->AfterInsertTrigger,
       [](TDataCursor& c) { AppendNote(c, 4, "epsilon", std::string(3000, 'x') + " four"); }},
      {"update", &engine_->AfterUpdateTrigger, update},
      {"delete", &engine_->AfterDeleteTrigger, remove},
  };
  // Three changes, each alone and inside a transaction, use six tables, "notes0" to "notes5", so
  // no case inherits anything from an earlier one.
  int table_no = 0;
  for (const Case& change : changes) {
    for (const bool transaction : {false, true}) {
      SCOPED_TRACE(std::string(change.what) + (transaction ? " inside a transaction" : " alone"));
      const std::string name = "notes" + std::to_string(table_no++);
      CreateNotes(name);
      {
        auto c = OpenCursor(name);
        AppendNote(*c, 1, "alpha", "one two");
        AppendNote(*c, 2, "gamma", std::string(2000, 'y') + " three");
        AppendNote(*c, 3, "delta", "");
      }
      // The picture holds the rows and the search results, so one comparison covers the records,
      // the memos and the text index.
      const std::vector<std::string> before = Notes(name);
      auto c = OpenCursor(name);
      int calls = 0;
      *change.event = [&](TKVDBEngine&, TKVDBSession&, TKVDBDatabase&, const std::string&, TKVDBRecord&) {
        ++calls;
        throw std::runtime_error("No");
      };
      if (transaction) folder_->StartTransaction();
      try {
        change.change(*c);
        ADD_FAILURE() << "no error";
      } catch (const EKVDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), KVDB_TRIGGERERROR);
        EXPECT_EQ(e.EngineMessage(), "An error occurred during a trigger on the table '" + name + "' - No");
      }
      *change.event = nullptr;
      // One call means that the failure was not retried and that undoing the change did not run
      // the handler again.
      EXPECT_EQ(calls, 1);
      std::vector<std::string> expected = before;
      if (transaction) {
        EXPECT_TRUE(folder_->InTransaction());
        // A further write followed by a commit shows that the failed change neither ended the
        // transaction nor spoiled it.
        AppendNote(*c, 9, "omega", "");
        folder_->Commit();
        // The three starting rows fill places 0 to 2, so row 9 goes in at 3, before the word
        // lines. "omega" is not among the searched words, so those lines stay the same.
        expected.insert(expected.begin() + 3, "9:omega:");
      }
      c->CloseCursor();
      EXPECT_EQ(Notes(name), expected);
      // The comparison above reads rows and words; the verify run checks the table's files for
      // damage that such reading would not show.
      EXPECT_TRUE(NewCursor(name, true)->RepairTable({.verify_only = true}));
      // The table takes the same change once the trigger lets it.
      auto again = OpenCursor(name);
      // Anything left over from the undone change would show up here: a forgotten key 4, for
      // example, would turn the repeated insert into a key violation.
      change.change(*again);
      again->CloseCursor();
      EXPECT_TRUE(NewCursor(name, true)->RepairTable({.verify_only = true}));
    }
  }
}

}  // namespace
}  // namespace kvdb

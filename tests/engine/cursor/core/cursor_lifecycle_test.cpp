// The cursor's life and the edges of reading: names, opening and closing,
// the statuses of an empty table and of the table's ends, field values as
// they are stored, read-ahead counts, clones, bookmarks of deleted records
// and a cursor that follows another session's changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/error_codes.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/parser.h"
#include "engine/expr/verifier.h"
#include "engine/storage/data_session.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::FieldShape;
using test::GetInt;
using test::GetText;
using test::IndexShape;
using test::RaisedCode;
using test::SetInt;
using test::SetNull;
using test::SetText;

// Drives a cursor through opening, reading, changing and closing on tables of a few records and
// compares statuses and field values with literals. The fixture's Items creates the table files,
// opens a cursor, appends the given rows and rewinds, so a test starts from a known order; StandOn
// and Codes then search and read by Code. The cursor's place and the record buffers carry over
// from step to step within a test, so moving a call changes what later expectations mean. Later
// tests add a second cursor, a second session, computed fields and the position a server takes
// over from its client.
constexpr int kCode = 1, kName = 2;

// Fields are numbered from 1 in the order listed, which is what kCode and kName rely on. The
// primary index is selected as 0 and ByName as 1, so adding a field or index in front of these
// would shift the numbers used by the tests.
TableStructure ItemStructure() {
  IndexShape primary{.name = "", .fields = {kCode}, .unique = true};
  return test::MakeStructure({{.name = "Code", .type = dtInteger}, {.name = "Name", .type = dtString, .size = 20}},
                             &primary, {{.name = "ByName", .fields = {kName}}});
}

class CursorCoreTest : public test::CursorTest {
 protected:
  // Creates the files under the fixed name "items", so a test that calls this twice has to close
  // and delete the table in between. Rows are appended in the order given, which makes that order
  // the physical one: for codes 2, 1, 3 the record with code 3 has physical number 3, while the
  // primary index reads 1, 2, 3.
  std::unique_ptr<TDataCursor> Items(const std::vector<std::pair<int32_t, std::string>>& items) {
    CreateTableFiles("items", ItemStructure());
    auto c = OpenCursor("items");
    for (const auto& [code, name] : items) Add(*c, code, name);
    c->SetToBegin();
    return c;
  }

  // Appends with repositioning off, so callers must not expect the cursor to stand on the new
  // record: Items rewinds afterwards, and tests that need a certain record search for it with
  // StandOn.
  static void Add(TDataCursor& c, int32_t code, const std::string& name) {
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.InitRecord(r.data());
    SetInt(c, r.data(), kCode, code);
    SetText(c, r.data(), kName, name);
    c.AppendRecord(r.data(), {.reposition = false});
  }

  // Stands on the record with `code` (primary index) and returns it.
  static std::vector<uint8_t> StandOn(TDataCursor& c, int32_t code) {
    // Setting Code alone is enough for the key, because the primary index has no other field; the
    // cursor must have that index selected. The check is an EXPECT, since an ASSERT cannot be used
    // in a function that returns a value, so after a failed search the caller still gets the
    // buffer back.
    std::vector<uint8_t> key = c.CreateRecordBuffer(), r = c.CreateRecordBuffer();
    SetInt(c, key.data(), kCode, code);
    EXPECT_TRUE(c.FindKeyRecord(key.data(), r.data())) << code;
    return r;
  }

  static std::vector<int32_t> Codes(TDataCursor& c) { return test::GetInts(c, kCode); }
};

// ---------------------------------------------------------------------------
// Names, open and close

TEST_F(CursorCoreTest, TableNamesLoseFolderAndExtensionAndStopAtSixtyCharacters) {
  // Both kinds of slash end a folder, and the .dat extension is dropped in either letter case.
  // Another extension stays part of the name, as in Items.txt, and 70 characters are cut to 60.
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"Items", "Items"},
      {"sub/dir/Items.dat", "Items"},
      {"c:\\data\\Items.DAT", "Items"},
      {"Items.txt", "Items.txt"},
      {std::string(70, 'x'), std::string(60, 'x')},
  };
  for (const Case& k : cases) {
    auto c = NewCursor("x");
    c->SetTableName(k.given);
    EXPECT_EQ(c->GetTableName(), k.stored) << k.given;
    // The display name follows the table name until one is set for itself; after that the set name
    // is returned instead.
    EXPECT_EQ(c->GetDisplayTableName(), k.stored);
    c->SetDisplayTableName("Shown");
    EXPECT_EQ(c->GetDisplayTableName(), "Shown");
  }
}

TEST_F(CursorCoreTest, OpenAndCloseAreIdempotentAndTheNameIsFixedWhileOpen) {
  auto c = Items({{1, "a"}});
  // Items hands the cursor over already open, so this is the repeated open. It must neither raise
  // nor close the table.
  c->OpenCursor();
  EXPECT_TRUE(c->IsOpen());
  EXPECT_EQ(RaisedCode([&] { c->SetTableName("other"); }), KVDB_TABLEOPEN);
  c->CloseCursor();
  c->CloseCursor();
  EXPECT_FALSE(c->IsOpen());
  c->OpenCursor();
  // Reopening starts again at the beginning. With one record in the table that is BOF without EOF;
  // both together would mean there is nothing to read.
  EXPECT_TRUE(c->IsBOF());
  EXPECT_FALSE(c->IsEOF());
  EXPECT_EQ(Codes(*c), (std::vector<int32_t>{1}));
}

TEST_F(CursorCoreTest, AFailedOpenLeavesTheCursorClosed) {
  auto c = NewCursor("missing");
  // The exact code is left open, and it is enough that the open raises something other than 0. The
  // checks below matter more: neither the cursor nor the folder may go on counting the table as
  // open.
  EXPECT_NE(RaisedCode([&] { c->OpenCursor(); }), 0);
  EXPECT_FALSE(c->IsOpen());
  EXPECT_EQ(folder_->OpenTableCount(), 0u);
}

// ---------------------------------------------------------------------------
// Statuses at the table's ends

TEST_F(CursorCoreTest, AnEmptyTableAnswersWithStatusesAndZeroedBuffers) {
  for (uint8_t index : {uint8_t(0), uint8_t(1), kPhysicalOrder}) {
    SCOPED_TRACE(int(index));
    // The files of one pass are still there in the next, so the index number becomes part of the
    // table name.
    CreateTableFiles("empty" + std::to_string(index), ItemStructure());
    auto c = OpenCursor("empty" + std::to_string(index));
    c->SelectIndex(index);
    c->SetToBegin();
    EXPECT_TRUE(c->IsBOF());
    EXPECT_TRUE(c->IsEOF());
    // The 0xAB filling proves that the call itself cleared the buffer. Starting from zeros, a call
    // that left the buffer untouched would pass as well, which is why the loop refills it before
    // each step.
    std::vector<uint8_t> r(c->GetRecordSize(), 0xAB);
    struct Step {
      std::function<uint16_t()> op;
      uint16_t status;
    } steps[] = {
        {[&] { return c->GetCurRecord(r.data()); }, KVDB_NOCURRREC},
        {[&] { return c->GetNextRecord(r.data()); }, KVDB_EOF},
        {[&] { return c->GetPriorRecord(r.data()); }, KVDB_BOF},
        {[&] { return c->CloneCurRecord(r.data()); }, KVDB_NOCURRREC},
    };
    for (const Step& s : steps) {
      std::fill(r.begin(), r.end(), 0xAB);
      EXPECT_EQ(s.op(), s.status);
      EXPECT_EQ(r, std::vector<uint8_t>(r.size(), 0));
    }
    EXPECT_EQ(c->GetRecordCount(), 0);
    EXPECT_EQ(c->GetRecordNumber(), 0);
    EXPECT_FALSE(c->SetToRecNo(1));
    c->SetToEnd();
    EXPECT_TRUE(c->IsBOF() && c->IsEOF());
  }
}

TEST_F(CursorCoreTest, BeginAndEndStandOnTheFirstAndLastRecords) {
  // The rows go in out of code order, so reading 1 first and 3 last shows that the index decides,
  // not the order of appending.
  auto c = Items({{2, "b"}, {1, "a"}, {3, "c"}});
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->SetToBegin();
  // At the beginning the cursor reports KVDB_BOF instead of a record, and the next step forward
  // gives the first record, not the second. A loop of SetToBegin and GetNextRecord therefore
  // misses nothing.
  EXPECT_EQ(c->GetCurRecord(r.data()), KVDB_BOF);
  EXPECT_EQ(c->GetPriorRecord(r.data()), KVDB_BOF);
  EXPECT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCode), 1);
  EXPECT_EQ(c->GetRecordNumber(), 1);
  c->SetToEnd();
  EXPECT_EQ(c->GetCurRecord(r.data()), KVDB_EOF);
  EXPECT_EQ(c->GetPriorRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCode), 3);
  EXPECT_EQ(c->GetRecordNumber(), 3);
  // Stepping past the last record clears the buffer and leaves the cursor at the end, not on
  // record 3. That is why the step back below gives code 3 again and not code 2.
  EXPECT_EQ(c->GetNextRecord(r.data()), KVDB_EOF);
  EXPECT_EQ(r, std::vector<uint8_t>(r.size(), 0));
  // From the end, the last record comes back first.
  EXPECT_EQ(c->GetPriorRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCode), 3);
  // Code 3 was appended third and is also third in the index, so the physical number and the
  // record number agree here. The buffer carries the physical number in its own field.
  EXPECT_EQ(c->GetPhysicalRecordNumber(), 3);
  EXPECT_EQ(TDataCursor::GetRecordNumberField(r.data()), 3);
}

// ---------------------------------------------------------------------------
// Field values

TEST_F(CursorCoreTest, FieldValuesAreStoredByTheirTypeRules) {
  CreateTableFiles("f", test::MakeStructure({{.name = "Text", .type = dtString, .size = 10},
                                             {.name = "Fixed", .type = dtString, .size = 10, .sub_type = dstFixedChar},
                                             {.name = "Upper", .type = dtString, .size = 10, .char_case = 2},
                                             {.name = "Lower", .type = dtString, .size = 10, .char_case = 1},
                                             {.name = "Flag", .type = dtBoolean},
                                             {.name = "Num", .type = dtInteger}}));
  auto c = OpenCursor("f");
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  struct Case {
    int field;
    std::string given;
    std::string stored;
    bool null;
  } cases[] = {
      {1, "abc   ", "abc", false},
      {1, "   ", "", true},
      {1, "", "", true},
      {1, "0123456789xyz", "0123456789", false},  // data size (11) - 1 characters
      {2, "ab  ", "ab  ", false},
      {3, "MiXed", "MIXED", false},
      {4, "MiXed", "mixed", false},
  };
  // The cases share one record buffer, so each value also has to replace what an earlier case left
  // in that field. Trailing spaces are cut from a plain string, and one that is empty after that
  // counts as null, while the fixed-character field keeps its spaces.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.given);
    bool null = false;
    std::vector<uint8_t> v(16, 0);
    // The source is 16 zeroed bytes and at most 15 are copied, so a terminating zero remains
    // behind the text however long a case is.
    std::memcpy(v.data(), k.given.data(), std::min<size_t>(k.given.size(), 15));
    c->SetFieldValue(k.field, r.data(), false, false, v.data());
    EXPECT_EQ(GetText(*c, r.data(), k.field, &null), k.stored);
    EXPECT_EQ(null, k.null);
  }
  uint8_t flag[2];
  // A boolean is normalised when it is stored: the 7 given here is read back as 1.
  PutU16(flag, 7);
  c->SetFieldValue(5, r.data(), false, false, flag);
  bool null = true;
  uint8_t out[8] = {};
  c->GetFieldValue(5, r.data(), null, out);
  EXPECT_FALSE(null);
  EXPECT_EQ(GetU16(out), 1);
  SetInt(*c, r.data(), 6, -5);
  EXPECT_EQ(GetInt(*c, r.data(), 6), -5);
  SetNull(*c, r.data(), 6);
  GetInt(*c, r.data(), 6, &null);
  EXPECT_TRUE(null);
  // The value begins one byte past the field's offset. Reading it raw shows that setting null also
  // wipes the old -5, so no stale value stays in the record.
  EXPECT_EQ(GetI32(r.data() + c->GetFieldDescriptor(6).offset + 1), 0);
  // The system fields are never null and never set through field access.
  TDataCursor::SetRecordID(r.data(), 42);
  uint8_t id[4];
  PutI32(id, 7);
  // Field -1 is the record ID. The attempt to write 7 raises nothing and has no effect, so the 42
  // put in by SetRecordID is read back. The null flag was left true by the check above, so false
  // here must come from GetFieldValue.
  c->SetFieldValue(-1, r.data(), false, false, id);
  c->GetFieldValue(-1, r.data(), null, out);
  EXPECT_FALSE(null);
  EXPECT_EQ(GetI32(out), 42);
  EXPECT_EQ(c->FindFieldDescriptor("recordid").number, -1);
  // Lookup by name ignores letter case: the field was created as "Flag".
  EXPECT_TRUE(c->FieldExists("FLAG"));
  EXPECT_FALSE(c->FieldExists("nope"));
  // The table has six fields, so 7 is the first number out of range. An unknown name raises in
  // FindFieldDescriptor, but FieldExists answers false and GetTableFieldNumber answers 0, so
  // callers of the latter have to test for 0.
  EXPECT_EQ(RaisedCode([&] { c->GetFieldDescriptor(7); }), KVDB_OUTOFRANGE);
  EXPECT_EQ(RaisedCode([&] { c->FindFieldDescriptor("nope"); }), KVDB_OUTOFRANGE);
  EXPECT_EQ(c->GetTableFieldNumber("Num"), 6);
  EXPECT_EQ(c->GetTableFieldNumber("nope"), 0);
}

// ---------------------------------------------------------------------------
// Read-ahead counts of natural order

TEST(CursorReadAheadTest, NaturalOrderCountsSetRecordsAndStepsOverShortGaps) {
  // The count covers the set records met, with the starting one included, and a gap that is
  // stepped over adds nothing. In the first case record 4 is unset, so from 1 the records 1, 2, 3,
  // 5 and 6 give 5, below the maximum of 8.
  struct Case {
    std::vector<uint32_t> set;
    uint32_t from, max;
    ReadDirection direction;
    uint32_t count;
  } cases[] = {
      {{1, 2, 3, 5, 6}, 1, 8, ReadDirection::kForward, 5},  // the one-record gap is stepped over
      {{1, 5}, 1, 4, ReadDirection::kForward, 2},           // three unset: stepped over
      {{1, 6}, 1, 4, ReadDirection::kForward, 1},           // four unset: not
      {{1, 5}, 5, 4, ReadDirection::kBackward, 2},
      {{1, 6}, 6, 4, ReadDirection::kBackward, 1},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 2, 4, ReadDirection::kForward, 4},  // stops at max
      {{1, 2, 3}, 3, 8, ReadDirection::kForward, 1},                    // the table's end
  };
  for (const Case& k : cases) {
    TRecordsBitmap b;
    b.SetSize(12);
    for (uint32_t n : k.set) b.Include(n);
    // The last set record also serves as the table's last slot, though the bitmap has room for
    // more. Starting at 3 of 3 slots, the count is 1 even with a maximum of 8.
    const uint32_t slots = k.set.back();
    EXPECT_EQ(TDataCursor::NaturalReadAheadCount(&b, k.from, k.max, k.direction, slots), k.count)
        << "from " << k.from << " max " << k.max;
  }
  // Without a bitmap each slot counts as set, so only the ends of the table limit the count: of 5
  // slots, 3, 4 and 5 lie forward from 3, and 3, 2 and 1 backward.
  EXPECT_EQ(TDataCursor::NaturalReadAheadCount(nullptr, 3, 8, ReadDirection::kForward, 5), 3u);
  EXPECT_EQ(TDataCursor::NaturalReadAheadCount(nullptr, 3, 8, ReadDirection::kBackward, 5), 3u);
}

// ---------------------------------------------------------------------------
// Bookmarks, clones, record numbers

TEST_F(CursorCoreTest, ABookmarkOfADeletedRecordFindsItsNeighbourOnlyWhenNearest) {
  for (uint8_t index : {uint8_t(0), kPhysicalOrder}) {
    SCOPED_TRACE(int(index));
    auto c = Items({{1, "a"}, {2, "b"}, {3, "c"}});
    // The search comes before the change of order because StandOn needs the primary index. The
    // bookmark in turn is taken after the change, since its size and content belong to the
    // selected order.
    std::vector<uint8_t> r = StandOn(*c, 2);
    c->SelectIndex(index);
    c->Reposition();
    std::vector<uint8_t> bookmark(c->GetBookmarkSize());
    c->GetBookmark(bookmark.data());
    c->DeleteRecord(r.data());
    c->SetToBegin();
    // The bookmark still names the deleted record 2. An exact search for it fails, while a nearest
    // search moves on to the record after it, code 3.
    EXPECT_FALSE(c->SetToBookmark(bookmark.data(), false));
    EXPECT_TRUE(c->SetToBookmark(bookmark.data(), true));
    ASSERT_EQ(c->GetCurRecord(r.data()), kStatusOk);
    EXPECT_EQ(GetInt(*c, r.data(), kCode), 3);
    std::vector<uint8_t> other(c->GetBookmarkSize());
    c->GetBookmark(other.data());
    // A bookmark can be compared after its record is gone: code 2 still sorts before code 3, in
    // the primary index and in natural order alike.
    EXPECT_LT(c->CompareBookmarks(bookmark.data(), other.data()), 0);
    EXPECT_GT(c->CompareBookmarks(other.data(), bookmark.data()), 0);
    EXPECT_EQ(c->CompareBookmarks(other.data(), other.data()), 0);
    // The next pass creates "items" again, so the cursor has to let go of the table before it can
    // be deleted.
    c->CloseCursor();
    c.reset();
    folder_->DeleteTable("items");
  }
}

TEST_F(CursorCoreTest, ACloneLeavesTheAutoIncrementFieldNull) {
  CreateTableFiles("auto", test::MakeStructure({{.name = "Id", .type = dtInteger, .sub_type = dstAutoInc},
                                                {.name = "Name", .type = dtString, .size = 10}}));
  auto c = OpenCursor("auto");
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->InitRecord(r.data());
  SetText(*c, r.data(), 2, "pear");
  // Id is not set here, and the append numbers this first record 1. The clone must not take that
  // number along.
  c->AppendRecord(r.data());
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  bool null = true;
  EXPECT_EQ(GetInt(*c, r.data(), 1, &null), 1);
  std::vector<uint8_t> copy(r.size(), 0xAB);
  ASSERT_EQ(c->CloneCurRecord(copy.data()), kStatusOk);
  GetInt(*c, copy.data(), 1, &null);
  EXPECT_TRUE(null);
  EXPECT_EQ(GetText(*c, copy.data(), 2), "pear");
  // A clone is not a stored record yet, so its record ID is 0. The 0xAB filling shows that the
  // zero was written by the call.
  EXPECT_EQ(TDataCursor::GetRecordID(copy.data()), 0);
}

TEST_F(CursorCoreTest, SetToCursorFindsTheOtherCursorsRecordOrRaises) {
  // Names run against codes, so the first record by name is the last one by code. The other
  // cursor's record has to be found by its content, as its place in one index says nothing about
  // its place in the other.
  auto c = Items({{1, "c"}, {2, "b"}, {3, "a"}});
  auto other = OpenCursor("items");
  other->SelectIndex(1);  // by name
  other->SetToBegin();
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  ASSERT_EQ(other->GetNextRecord(r.data()), kStatusOk);  // "a", code 3
  c->SetToCursor(*other);
  ASSERT_EQ(c->GetCurRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCode), 3);
  // The other cursor's record is gone from this cursor's index.
  std::vector<uint8_t> gone = StandOn(*c, 3);
  c->DeleteRecord(gone.data());
  EXPECT_EQ(RaisedCode([&] { c->SetToCursor(*other); }), KVDB_RECNOTFOUND);
}

// ---------------------------------------------------------------------------
// Another session's changes

class ChangeDetectionTest : public CursorCoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChangeDetectionTest, ACursorFollowsAnotherSessionsChanges) {
  const bool strict = GetParam();
  auto c = Items({{10, "j"}, {20, "t"}, {30, "d"}});
  // Strict detection is switched on the first cursor's session alone; the session that makes the
  // changes keeps its defaults.
  session_->SetStrictChangeDetection(strict);
  TDataSession other_session(GetEngine());
  TDataDirectory* other_folder = other_session.OpenDirectory("Test", dir_.path());
  // Declared after its session, so it is destroyed before it. The directory pointer it works on
  // comes from that session.
  auto other = std::make_unique<TDataCursor>(other_folder);
  other->SetTableName("items");
  other->OpenCursor();

  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCode), 10);

  // One record is added and one deleted, so the count stays at 3 and cannot reveal the change by
  // itself. The new code 15 falls right behind the cursor's place at 10, where a stale position
  // would go on to 20.
  Add(*other, 15, "o");
  std::vector<uint8_t> theirs = StandOn(*other, 30);
  other->DeleteRecord(theirs.data());

  if (!strict) {
    // Without strict detection the counters are compared only; a refresh
    // takes the read lock and sees the change.
    c->Refresh();
  }
  EXPECT_EQ(c->GetRecordCount(), 3);
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCode), 15);
  EXPECT_EQ(Codes(*c), (std::vector<int32_t>{10, 15, 20}));
  // The cursor stands on the record the other session deletes next.
  std::vector<uint8_t> mine = StandOn(*c, 20);
  std::vector<uint8_t> again = StandOn(*other, 20);
  other->DeleteRecord(again.data());
  if (!strict) c->Refresh();
  // It moves to the nearest record: past the last key, the last one.
  ASSERT_EQ(c->GetCurRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCode), 15);
  EXPECT_EQ(c->GetNextRecord(r.data()), KVDB_EOF);
  other->CloseCursor();
}

// Runs the test once with strict detection off and once with it on.
INSTANTIATE_TEST_SUITE_P(Strict, ChangeDetectionTest, ::testing::Bool());

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

// Resolves the names of a computed field's expression against the table.
class TableColumns : public ExpressionColumnSource {
 public:
  explicit TableColumns(TDataCursor& c) : c_(c) {}
  // Gives the verifier the number and type of a column it meets by name. False means that the
  // table has no such field, and the token is then left as it was.
  bool ResolveColumn(TExpToken& column) override {
    const FieldDescriptor* f = c_.FindTableFieldDescriptor(column.Name);
    if (!f) return false;
    column.FieldNo = f->number;
    column.DataType = f->data_type;
    column.SubType = f->sub_type;
    column.SetValueSize(f->data_type == dtString ? f->physical_size + 1u : f->physical_size);
    return true;
  }
  // Left empty because this source serves names and types only; the results checked below come out
  // without any value being read through it.
  void ReadColumn(TExpToken&, const uint8_t*) override {}

 private:
  TDataCursor& c_;
};

TEST_F(CursorCoreTest, ComputedFieldsFollowTheStoredFieldsOfTheirRecord) {
  KVDB_LOCAL_ONLY("gives the client's own cursor computed columns the server does not know");
  auto c = Items({{4, "kiwi"}});
  TableColumns columns(*c);
  ExpressionPtr twice(ParseFilterText("Code * 2 + 1", "items"));
  ExpressionPtr upper(ParseFilterText("UPPER(Name)", "items"));
  TExpressionVerifier verifier;
  verifier.SetColumnResolver(&columns);
  verifier.Verify(*twice, false, true);
  verifier.Verify(*upper, false, true);
  std::vector<FieldDescriptor> fields = c->FieldDescriptors();
  // Copying the descriptors of Code and Name gives the computed fields fitting types, an integer
  // and a string. Their numbers 3 and 4 continue after the two stored fields.
  FieldDescriptor a = fields[0], b = fields[1];
  a.name = "Twice";
  a.number = 3;
  a.computed = 1;
  // The descriptor takes a plain pointer and the expression stays owned by the test. Since the
  // cursor is declared before the expressions, it is destroyed after them, and so it has to be
  // closed before the test ends.
  a.expression = twice.get();
  b.name = "Shout";
  b.number = 4;
  b.computed = 1;
  b.expression = upper.get();
  fields.push_back(a);
  fields.push_back(b);
  c->SetFieldDescriptors(fields, true);
  ASSERT_TRUE(c->HasComputedFields());
  // The buffer is sized after the computed fields are set, because their values take up room in
  // the record as well.
  std::vector<uint8_t> r(c->GetRecordSize(), 0);
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  // 4 * 2 + 1 is 9. Once Code is set to 20 the field has to follow without another read, giving 20
  // * 2 + 1 = 41.
  EXPECT_EQ(GetInt(*c, r.data(), 3), 9);
  EXPECT_EQ(GetText(*c, r.data(), 4), "KIWI");
  // Setting a stored field recalculates; a computed one is set only when allowed.
  SetInt(*c, r.data(), kCode, 20);
  EXPECT_EQ(GetInt(*c, r.data(), 3), 41);
  SetInt(*c, r.data(), 3, 5);
  EXPECT_EQ(GetInt(*c, r.data(), 3), 41);
  uint8_t v[4];
  PutI32(v, 5);
  // The fourth argument permits writing to a computed field. Without it the 5 given above was
  // ignored and 41 stayed.
  c->SetFieldValue(3, r.data(), false, true, v);
  EXPECT_EQ(GetInt(*c, r.data(), 3), 5);
  // A NULL operand gives a NULL result.
  SetNull(*c, r.data(), kCode);
  bool null = false;
  GetInt(*c, r.data(), 3, &null);
  EXPECT_TRUE(null);
  // Restore the table's own fields before the expressions go.
  c->CloseCursor();
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

TEST_F(CursorCoreTest, TheServerSynchronisesOnlyAfterItRanAheadOfItsClient) {
  auto c = Items({{1, "a"}, {2, "b"}, {3, "c"}});
  std::vector<uint8_t> r = StandOn(*c, 3);
  std::vector<uint8_t> third(c->GetBookmarkSize());
  // The bookmark is taken on code 3 and the cursor then moved to 1, so the two calls below can be
  // told apart by where the cursor ends up.
  c->GetBookmark(third.data());
  StandOn(*c, 1);
  c->SyncPosition(third.data(), false, false);  // in step: nothing happens
  ASSERT_EQ(c->GetCurRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, r.data(), kCode), 1);
  // Marks the position as out of step, which lets the same bookmark take effect this time. The
  // last argument comes back as IsEOF, and physical number 3 shows that the cursor was moved to
  // the bookmark's record.
  c->ClearPositionSynchronised();
  c->SyncPosition(third.data(), false, true);
  EXPECT_TRUE(c->PositionSynchronised());
  EXPECT_TRUE(c->IsEOF());
  EXPECT_EQ(c->GetPhysicalRecordNumber(), 3);
}

}  // namespace
}  // namespace kvdb

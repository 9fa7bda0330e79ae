// Appending, modifying and deleting records through a cursor: defaults,
// constraints, counters, unique keys, triggers and the record-error retry,
// the taking back of half-written records, and the record, table and
// semaphore locks between sessions and between processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/numeric_routines.h"
#include "engine/cursor/record_values.h"
#include "engine/expr/value.h"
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

// Fields of the usual table "t": Code (unique index ByCode), Name (index
// ByName), Qty (0..1000). The primary index is the default one on RecordID.
constexpr int kCode = 1, kName = 2, kQty = 3;
constexpr uint8_t kByCode = 1, kByName = 2;

TableStructure ItemStructure(bool qty_required = false) {
  return test::MakeStructure(
      {{.name = "Code", .type = dtInteger},
       {.name = "Name", .type = dtString, .size = 20},
       {.name = "Qty", .type = dtInteger, .required = qty_required, .min_value = "0", .max_value = "1000"}},
      nullptr, {{.name = "ByCode", .fields = {kCode}, .unique = true}, {.name = "ByName", .fields = {kName}}});
}

// Runs every record hook the test installs; they are removed at the end.
struct HookGuard {
  ~HookGuard() {
    GetEngine()->SetTriggerHandler({});
    GetEngine()->SetRecordErrorHandler({});
  }
};

class ChangesTest : public test::CursorTest {
 protected:
  std::unique_ptr<TDataCursor> ItemTable(bool qty_required = false, bool exclusive = false) {
    CreateTableFiles("t", ItemStructure(qty_required));
    return OpenCursor("t", exclusive);
  }

  static std::vector<uint8_t> NewItem(TDataCursor& c, int32_t code, const std::string& name, int32_t qty = 1) {
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.InitRecord(r.data());
    SetInt(c, r.data(), kCode, code);
    SetText(c, r.data(), kName, name);
    SetInt(c, r.data(), kQty, qty);
    return r;
  }

  static void Add(TDataCursor& c, int32_t code, const std::string& name, int32_t qty = 1) {
    std::vector<uint8_t> r = NewItem(c, code, name, qty);
    c.AppendRecord(r.data());
  }

  // Stands on the record with `code` and answers it as read (empty when absent).
  static std::vector<uint8_t> Seek(TDataCursor& c, int32_t code) {
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == kStatusOk)
      if (GetInt(c, r.data(), kCode) == code) return r;
    return {};
  }

  static int64_t Keys(TDataCursor& c, uint8_t index) {
    const uint8_t saved = c.CurrentIndexNumber();
    c.SelectIndex(index);
    const int64_t n = c.Tree().CountKeys();
    c.SelectIndex(saved);
    return n;
  }

  // Names in the order of the current index.
  static std::vector<std::string> Names(TDataCursor& c) {
    std::vector<std::string> names;
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == kStatusOk) names.push_back(GetText(c, r.data(), kName));
    return names;
  }

  // A second session with its own folder object on the same folder.
  std::unique_ptr<TDataCursor> OtherSessionCursor(const std::string& table) {
    other_ = std::make_unique<TDataSession>(GetEngine());
    other_->SetLockRetryCount(1);
    other_->SetLockWaitTime(10);
    auto c = std::make_unique<TDataCursor>(other_->OpenDirectory("Other", dir_.path()));
    c->SetTableName(table);
    c->OpenCursor();
    return c;
  }

  void TearDown() override { other_cursor_.reset(); }

  std::unique_ptr<TDataSession> other_;
  std::unique_ptr<TDataCursor> other_cursor_;
};

// ---------------------------------------------------------------------------
// Append, modify, delete

TEST_F(ChangesTest, AppendModifyDeleteKeepRecordIndexesAndHashInStep) {
  KVDB_LOCAL_ONLY("counts the keys in the index trees, which only a local cursor holds");
  auto c = ItemTable();
  Add(*c, 30, "pear");
  Add(*c, 10, "apple");
  Add(*c, 20, "fig");
  EXPECT_EQ(c->GetTotalRecordCount(), 3u);
  for (uint8_t i : {uint8_t(0), kByCode, kByName}) EXPECT_EQ(Keys(*c, i), 3) << int(i);

  // Record IDs count from 1 in the order of the appends; the stored hash is
  // the hash of the stored fields.
  std::vector<uint8_t> r = Seek(*c, 10);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(TDataCursor::GetRecordID(r.data()), 2);
  Digest16 hash{};
  c->ComputeRecordHash(r.data(), hash);
  EXPECT_EQ(TDataCursor::GetRecordHash(r.data()), hash);

  // Modify: the changed key moves, the record keeps its ID, its hash follows.
  c->GetCurRecord(r.data(), true);
  SetText(*c, r.data(), kName, "zucchini");
  c->ModifyRecord(r.data());
  std::vector<uint8_t> again = Seek(*c, 10);
  EXPECT_EQ(GetText(*c, again.data(), kName), "zucchini");
  EXPECT_EQ(TDataCursor::GetRecordID(again.data()), 2);
  c->ComputeRecordHash(again.data(), hash);
  EXPECT_EQ(TDataCursor::GetRecordHash(again.data()), hash);
  c->SelectIndex(kByName);
  EXPECT_EQ(Names(*c), (std::vector<std::string>{"fig", "pear", "zucchini"}));
  c->SelectIndex(0);

  // Delete: keys and count go, and the slot is reused by the next append.
  const uint32_t slots = c->GetPhysicalRecordCount();
  std::vector<uint8_t> fig = Seek(*c, 20);
  c->DeleteRecord(fig.data());
  EXPECT_EQ(c->GetTotalRecordCount(), 2u);
  for (uint8_t i : {uint8_t(0), kByCode, kByName}) EXPECT_EQ(Keys(*c, i), 2) << int(i);
  EXPECT_TRUE(Seek(*c, 20).empty());
  Add(*c, 40, "kiwi");
  EXPECT_EQ(c->GetPhysicalRecordCount(), slots);
  EXPECT_EQ(c->GetTotalRecordCount(), 3u);
}

TEST_F(ChangesTest, AppendHandsBackTheSlotAndStandsOnTheNewRecord) {
  KVDB_LOCAL_ONLY(
      "reads what a local append writes back into the caller's buffer; through a server the reply carries the cursor "
      "state only");
  auto c = ItemTable();
  Add(*c, 1, "one");
  std::vector<uint8_t> r = NewItem(*c, 2, "two");
  c->AppendRecord(r.data());
  EXPECT_EQ(TDataCursor::GetRecordNumberField(r.data()), 2);
  EXPECT_EQ(c->GetPhysicalRecordNumber(), 2);
  std::vector<uint8_t> cur = c->CreateRecordBuffer();
  ASSERT_EQ(c->GetCurRecord(cur.data()), kStatusOk);
  EXPECT_EQ(GetText(*c, cur.data(), kName), "two");
}

// In the order of an index the appended record is found by its key when a
// step or a count needs its place: wherever its key falls among the others
// (first, between, last, beside an equal key of a non-unique index), the
// record number and both neighbours are those of the order, and appends one
// after another with nothing read between them leave the order whole.
TEST_F(ChangesTest, AnAppendedRecordTakesItsPlaceInTheIndexOrder) {
  struct Case {
    uint8_t index;
    int32_t code;
    const char* name;
    int32_t number;     // in the index order once appended
    const char* prior;  // "" at the beginning
    const char* next;   // "" at the end
  };
  const Case cases[] = {
      {kByCode, 50, "m", 1, "", ""},   {kByCode, 70, "t", 2, "m", ""},  {kByCode, 10, "c", 1, "", "m"},
      {kByCode, 60, "p", 3, "m", "t"}, {kByCode, 20, "e", 2, "c", "m"}, {kByName, 30, "a", 1, "", "c"},
      {kByName, 90, "z", 7, "t", ""},  {kByName, 40, "m", 5, "m", "p"}, {kByName, 45, "n", 6, "m", "p"},
  };
  auto c = ItemTable();
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    c->SelectIndex(k.index);
    Add(*c, k.code, k.name);
    EXPECT_EQ(c->GetRecordNumber(), k.number);
    ASSERT_EQ(c->GetCurRecord(r.data()), kStatusOk);
    EXPECT_EQ(GetInt(*c, r.data(), kCode), k.code);
    // A step to the next record and one back stand on the appended one again.
    if (*k.next) {
      ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
      EXPECT_EQ(GetText(*c, r.data(), kName), k.next);
      ASSERT_EQ(c->GetPriorRecord(r.data()), kStatusOk);
      EXPECT_EQ(GetInt(*c, r.data(), kCode), k.code);
    } else {
      EXPECT_EQ(c->GetNextRecord(r.data()), KVDB_EOF);
      ASSERT_EQ(c->GetPriorRecord(r.data()), kStatusOk);
      EXPECT_EQ(GetInt(*c, r.data(), kCode), k.code);
    }
    if (*k.prior) {
      ASSERT_EQ(c->GetPriorRecord(r.data()), kStatusOk);
      EXPECT_EQ(GetText(*c, r.data(), kName), k.prior);
    } else {
      EXPECT_EQ(c->GetPriorRecord(r.data()), KVDB_BOF);
    }
  }
  // Appends one after the other, nothing read between them, leave the order whole.
  c->SelectIndex(kByCode);
  for (int32_t code : {95, 5, 55}) Add(*c, code, "x");
  EXPECT_EQ(c->GetRecordNumber(), 8);
  std::vector<int32_t> codes;
  c->SetToBegin();
  while (c->GetNextRecord(r.data()) == kStatusOk) codes.push_back(GetInt(*c, r.data(), kCode));
  EXPECT_EQ(codes, (std::vector<int32_t>{5, 10, 20, 30, 40, 45, 50, 55, 60, 70, 90, 95}));
}

// A move to the end right after an append stands where a search from the
// root stands: behind the last record of the index, wherever the appended
// key went in and whatever changed the table after the append.
TEST_F(ChangesTest, AMoveToTheEndAfterAnAppendFindsTheLastRecordOfTheIndex) {
  enum class Then { kNothing, kAnotherAppends, kAnotherDeletesIt, kItIsEdited };
  struct Case {
    const char* what;
    uint8_t index;
    int32_t code;
    const char* name;
    Then then;
    int32_t last;  // the code of the last record in the index order
  };
  const Case cases[] = {
      {"appended behind every other", kByCode, 90, "q", Then::kNothing, 90},
      {"appended in front of every other", kByName, 95, "a", Then::kNothing, 70},
      {"another cursor appends behind it", kByCode, 90, "q", Then::kAnotherAppends, 99},
      {"another cursor deletes it", kByCode, 90, "q", Then::kAnotherDeletesIt, 70},
      {"its own cursor moves it to the front", kByCode, 90, "q", Then::kItIsEdited, 70},
  };
  int table = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "end" + std::to_string(table++);
    CreateTableFiles(name, ItemStructure());
    auto c = OpenCursor(name);
    for (auto [code, text] : {std::pair{50, "m"}, {10, "c"}, {70, "t"}}) Add(*c, code, text);
    c->SelectIndex(k.index);
    Add(*c, k.code, k.name);
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    switch (k.then) {
      case Then::kNothing: break;
      case Then::kAnotherAppends: Add(*OpenCursor(name), 99, "z"); break;
      case Then::kAnotherDeletesIt: {
        auto other = OpenCursor(name);
        std::vector<uint8_t> it = Seek(*other, k.code);
        ASSERT_FALSE(it.empty());
        other->DeleteRecord(it.data());
        break;
      }
      case Then::kItIsEdited:
        ASSERT_EQ(c->GetCurRecord(r.data()), kStatusOk);
        ASSERT_EQ(c->GetCurRecord(r.data(), true), kStatusOk);
        SetInt(*c, r.data(), kCode, 5);
        c->ModifyRecord(r.data());
        break;
    }
    // At the end the cursor stands on the last record, and steps from there.
    c->SetToEnd();
    EXPECT_EQ(c->GetRecordNumber(), int64_t(c->GetTotalRecordCount()));
    EXPECT_EQ(c->GetNextRecord(r.data()), KVDB_EOF);
    ASSERT_EQ(c->GetPriorRecord(r.data()), kStatusOk);
    EXPECT_EQ(GetInt(*c, r.data(), kCode), k.last);
    // Appends one after the other, each after a move to the end, as a
    // dataset appends, keep the order whole.
    for (int32_t code : {200, 201, 202}) {
      c->SetToEnd();
      Add(*c, code, "zz");
    }
    c->SetToEnd();
    EXPECT_EQ(c->GetRecordNumber(), int64_t(c->GetTotalRecordCount()));
    ASSERT_EQ(c->GetPriorRecord(r.data()), kStatusOk);
    EXPECT_EQ(GetInt(*c, r.data(), kCode), 202);
  }
}

// A table filled alone without triggers while its keys are collected (as a
// canned result is) takes each row straight into its slot; it must end up
// as an ordinary append leaves it: the same stored bytes in the same slots,
// the same record numbers handed back, the cursor on the same record after
// each append, and the same entries in every index once the keys go in.
TEST_F(ChangesTest, AppendsWithCollectedKeysWriteWhatPlainAppendsWrite) {
  KVDB_LOCAL_ONLY("collecting keys is a local table's fill; a remote cursor appends one record at a time");
  const TableStructure s = test::MakeStructure(
      {{.name = "Code", .type = dtInteger}, {.name = "Name", .type = dtString, .size = 20}, {.name = "Qty"}}, nullptr,
      {{.name = "ByCode", .fields = {kCode}, .unique = true}, {.name = "ByName", .fields = {kName}}});
  CreateTableFiles("plain", s);
  CreateTableFiles("collected", s);
  auto plain = OpenCursor("plain", true);
  auto collected = OpenCursor("collected", true);
  for (TDataCursor* c : {plain.get(), collected.get()}) c->SetNoTriggers(true);
  // A slot freed before the fill is taken again first, by both.
  for (TDataCursor* c : {plain.get(), collected.get()}) {
    Add(*c, 999, "gone");
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    c->SetToBegin();
    ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
    c->DeleteRecord(r.data());
  }
  collected->BeginCollectingKeys();
  const RecordAppendOptions fill{.reposition = false, .keep_autoinc = true, .skip_unique_check = true};
  const std::vector<std::pair<int32_t, std::string>> rows = {{30, "pear"},  {10, "apple"}, {20, "fig"},
                                                             {40, "apple"}, {5, ""},       {25, "fig"}};
  for (const auto& [code, name] : rows) {
    std::vector<uint8_t> a = NewItem(*plain, code, name, code * 2);
    std::vector<uint8_t> b = a;
    plain->AppendRecord(a.data(), fill);
    collected->AppendRecord(b.data(), fill);
    EXPECT_EQ(a, b) << code;  // the record number handed back
    EXPECT_EQ(collected->GetPhysicalRecordNumber(), plain->GetPhysicalRecordNumber());
    std::vector<uint8_t> cur_a = plain->CreateRecordBuffer(), cur_b = cur_a;
    EXPECT_EQ(collected->GetCurRecord(cur_b.data()), plain->GetCurRecord(cur_a.data())) << code;
    EXPECT_EQ(cur_a, cur_b) << code;
  }
  collected->EndCollectingKeys();
  auto same_rows = [&](size_t count) {
    EXPECT_EQ(collected->GetTotalRecordCount(), plain->GetTotalRecordCount());
    EXPECT_EQ(collected->GetPhysicalRecordCount(), plain->GetPhysicalRecordCount());
    for (uint8_t index : {kPhysicalOrder, uint8_t(0), kByCode, kByName}) {
      std::vector<std::vector<uint8_t>> seen[2];
      int side = 0;
      for (TDataCursor* c : {plain.get(), collected.get()}) {
        c->SelectIndex(index);
        std::vector<uint8_t> r = c->CreateRecordBuffer();
        c->SetToBegin();
        while (c->GetNextRecord(r.data()) == kStatusOk) seen[side].push_back(r);
        ++side;
      }
      EXPECT_EQ(seen[0].size(), count) << int(index);
      EXPECT_EQ(seen[0], seen[1]) << int(index);
    }
  };
  same_rows(rows.size());
  collected->SelectIndex(kByCode);
  EXPECT_FALSE(Seek(*collected, 25).empty());
  EXPECT_TRUE(Seek(*collected, 999).empty());

  // The write scope and the header marks of a fill end with it: a second
  // fill on the same cursor, then an ordinary append that repositions, leave
  // both tables alike, as they read now and as their files read once
  // reopened.
  collected->BeginCollectingKeys();
  for (const int32_t code : {50, 1}) {
    std::vector<uint8_t> a = NewItem(*plain, code, "late", code);
    std::vector<uint8_t> b = a;
    plain->AppendRecord(a.data(), fill);
    collected->AppendRecord(b.data(), fill);
  }
  collected->EndCollectingKeys();
  for (TDataCursor* c : {plain.get(), collected.get()}) Add(*c, 60, "after");
  same_rows(rows.size() + 3);
  plain.reset();
  collected.reset();
  plain = OpenCursor("plain", false);
  collected = OpenCursor("collected", false);
  same_rows(rows.size() + 3);
  collected->SelectIndex(kByCode);
  EXPECT_FALSE(Seek(*collected, 1).empty());
  EXPECT_FALSE(Seek(*collected, 60).empty());
}

TEST_F(ChangesTest, InitRecordFillsDefaultsOfTheTable) {
  CreateTableFiles("d", test::MakeStructure({{.name = "N", .type = dtInteger, .default_value = "7"},
                                             {.name = "S", .type = dtTimeStamp, .default_value = "CURRENT_TIMESTAMP"},
                                             {.name = "Plain", .type = dtInteger}}));
  auto c = OpenCursor("d");
  std::vector<uint8_t> r(c->GetRecordSize(), 0xEE);
  const double before = double(int64_t(CurrentDayNumber()) * kMSecsPerDay + CurrentTimeMSecs());
  c->InitRecord(r.data());
  const double after = double(int64_t(CurrentDayNumber()) * kMSecsPerDay + CurrentTimeMSecs());
  EXPECT_EQ(GetInt(*c, r.data(), 1), 7);
  bool null = false;
  uint8_t stamp[8] = {};
  c->GetFieldValue(2, r.data(), null, stamp);
  ASSERT_FALSE(null);
  EXPECT_GE(GetF64(stamp), before);
  EXPECT_LE(GetF64(stamp), after);
  GetInt(*c, r.data(), 3, &null);
  EXPECT_TRUE(null);
  EXPECT_EQ(r[0], 0);  // the whole buffer was cleared first
}

TEST_F(ChangesTest, WideTextIsSetUpToItsZeroUnit) {
  CreateTableFiles("w", test::MakeStructure({{.name = "W", .type = dtString, .size = 8, .sub_type = dstWideChar}}));
  auto c = OpenCursor("w");
  std::vector<uint8_t> r(c->GetRecordSize(), 0);
  c->InitRecord(r.data());
  const uint8_t abc[] = {'a', 0, 'b', 0, 'c', 0, 0, 0};
  c->SetFieldValue(1, r.data(), false, false, abc);
  c->AppendRecord(r.data());
  std::vector<uint8_t> back(c->GetRecordSize(), 0);
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(back.data()), kStatusOk);
  bool null = true;
  std::vector<uint8_t> value(17, 0xEE);
  c->GetFieldValue(1, back.data(), null, value.data());
  EXPECT_FALSE(null);
  EXPECT_EQ(std::vector<uint8_t>(value.begin(), value.begin() + 8), std::vector<uint8_t>(abc, abc + 8));
}

// ---------------------------------------------------------------------------
// Constraints and unique keys

TEST_F(ChangesTest, ConstraintsRaiseWithTheFieldAndWriteNothing) {
  auto c = ItemTable(/*qty_required=*/true);
  struct Case {
    const char* name;
    bool null;
    int32_t qty;
    uint16_t code;
  };
  for (const Case& k : {Case{"required", true, 0, KVDB_REQDERR}, Case{"minimum", false, -1, KVDB_MINVALERR},
                        Case{"maximum", false, 1001, KVDB_MAXVALERR}}) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> r = NewItem(*c, 5, "x", k.qty);
    if (k.null) SetNull(*c, r.data(), kQty);
    try {
      c->AppendRecord(r.data());
      ADD_FAILURE() << "no error";
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), k.code);
      EXPECT_EQ(e.ErrorFieldName(), "Qty");
      EXPECT_EQ(e.ErrorTableName(), "t");
    }
  }
  EXPECT_EQ(c->GetTotalRecordCount(), 0u);
  EXPECT_EQ(c->GetPhysicalRecordCount(), 0u);
  Add(*c, 5, "x", 1000);
  EXPECT_EQ(c->GetTotalRecordCount(), 1u);
}

// A table with a counter of its own: the counter's own "required" is met by
// the value the append fills in, and every other constraint, the counter's
// limits, and a counter the append must keep as given are still checked.
TEST_F(ChangesTest, ConstraintsOfATableWithACounterHoldOnceItIsFilled) {
  KVDB_LOCAL_ONLY("keeps the counter as given, an append option only a local cursor takes");
  struct Case {
    const char* name;
    std::string id_max;  // the counter's maximum
    bool qty_required;   // a required field besides the counter
    bool keep_counter;   // the append keeps the empty counter as given
    int appends;         // appends before the last one, which is checked
    uint16_t code;       // of the last append (0: it goes in)
    const char* field;   // named by the failure
  };
  const Case cases[] = {
      {"only the counter required", "", false, false, 2, 0, ""},
      {"another field required", "", true, false, 1, KVDB_REQDERR, "Qty"},
      {"counter past its maximum", "2", false, false, 2, KVDB_MAXVALERR, "ID"},
      {"counter kept empty", "", false, true, 0, KVDB_REQDERR, "ID"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string table = "k" + std::to_string(n++);
    CreateTableFiles(
        table, test::MakeStructure(
                   {{.name = "ID", .type = dtInteger, .sub_type = dstAutoInc, .required = true, .max_value = k.id_max},
                    {.name = "Qty", .type = dtInteger, .required = k.qty_required}}));
    auto c = OpenCursor(table);
    auto append = [&](bool with_qty, bool keep_counter) {
      std::vector<uint8_t> r = c->CreateRecordBuffer();
      c->InitRecord(r.data());
      if (with_qty) SetInt(*c, r.data(), 2, 5);
      c->AppendRecord(r.data(), {.keep_autoinc = keep_counter});
    };
    for (int i = 0; i < k.appends; ++i) append(true, false);
    try {
      append(false, k.keep_counter);
      EXPECT_EQ(k.code, 0) << "no error";
      EXPECT_EQ(GetInt(*c, c->GetCurrentRecordData(), 1), k.appends + 1);
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), k.code);
      EXPECT_EQ(e.ErrorFieldName(), k.field);
    }
    EXPECT_EQ(c->GetTotalRecordCount(), uint32_t(k.appends + (k.code == 0 ? 1 : 0)));
  }
}

TEST_F(ChangesTest, UniqueKeyViolationNamesTheIndexAndLeavesTheTable) {
  KVDB_LOCAL_ONLY("counts the keys in the index trees, which only a local cursor holds");
  auto c = ItemTable();
  Add(*c, 1, "one");
  Add(*c, 2, "two");
  std::vector<uint8_t> dup = NewItem(*c, 1, "again");
  try {
    c->AppendRecord(dup.data());
    ADD_FAILURE() << "no error";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_KEYVIOL);
    EXPECT_EQ(e.ErrorIndexName(), "ByCode");
  }
  EXPECT_EQ(c->GetTotalRecordCount(), 2u);
  EXPECT_EQ(c->CurrentIndexNumber(), 0) << "the cursor's index is selected again";

  // A modify onto another record's key fails the same way and changes nothing.
  std::vector<uint8_t> two = Seek(*c, 2);
  c->GetCurRecord(two.data(), true);
  SetInt(*c, two.data(), kCode, 1);
  SetText(*c, two.data(), kName, "changed");
  EXPECT_EQ(RaisedCode([&] { c->ModifyRecord(two.data()); }), KVDB_KEYVIOL);
  c->CancelRecord();
  EXPECT_EQ(GetText(*c, Seek(*c, 2).data(), kName), "two");
  c->SelectIndex(kByName);
  EXPECT_EQ(Names(*c), (std::vector<std::string>{"one", "two"}));
  // Skipping the check is the caller's promise; a modify keeping its own key passes.
  two = Seek(*c, 2);
  c->GetCurRecord(two.data(), true);
  SetText(*c, two.data(), kName, "deux");
  c->ModifyRecord(two.data());
  EXPECT_EQ(Keys(*c, kByCode), 2);
}

TEST_F(ChangesTest, ReadOnlyCursorRefusesChanges) {
  CreateTableFiles("t", ItemStructure());
  auto c = NewCursor("t");
  c->SetReadOnly(true);
  c->OpenCursor();
  std::vector<uint8_t> r = NewItem(*c, 1, "x");
  EXPECT_EQ(RaisedCode([&] { c->AppendRecord(r.data()); }), KVDB_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { c->ModifyRecord(r.data()); }), KVDB_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { c->DeleteRecord(r.data()); }), KVDB_OSEACCES);
}

// ---------------------------------------------------------------------------
// Counters

TEST_F(ChangesTest, AutoIncrementStepsRaisesAndWrapsOnce) {
  KVDB_LOCAL_ONLY(
      "reads what a local append writes back into the caller's buffer; through a server the reply carries the cursor "
      "state only");
  CreateTableFiles("a", test::MakeStructure({{.name = "ID", .type = dtInteger, .sub_type = dstAutoInc},
                                             {.name = "Name", .type = dtString, .size = 10}}));
  auto c = OpenCursor("a");
  auto append = [&](bool with_id, int32_t id) {
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    c->InitRecord(r.data());
    if (with_id) SetInt(*c, r.data(), 1, id);
    c->AppendRecord(r.data());
    return GetInt(*c, c->GetCurrentRecordData(), 1);
  };
  EXPECT_EQ(append(false, 0), 1);
  EXPECT_EQ(append(false, 0), 2);
  EXPECT_EQ(append(true, 100), 100);  // a larger given value raises the counter
  EXPECT_EQ(c->GetTable()->GetLastAutoInc(), 100);
  EXPECT_EQ(append(true, 50), 50);  // a smaller one keeps it
  EXPECT_EQ(append(false, 0), 101);

  // A modify onto a larger value raises the counter too, so that later
  // appends never hand that value out again.
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), kStatusOk);
  c->GetCurRecord(r.data(), true);
  SetInt(*c, r.data(), 1, 500);
  c->ModifyRecord(r.data());
  EXPECT_EQ(append(false, 0), 501);

  // Header values change under the table lock and are written before it goes.
  c->LockTable();
  c->GetTable()->SetLastAutoInc(MaxInteger - 1);
  c->FlushBuffers({.changed = {.data = true}, .force = true});
  c->UnlockTable();
  std::vector<int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(append(false, 0));
  EXPECT_EQ(ids, (std::vector<int32_t>{MaxInteger, 1, 2, 3}));
  EXPECT_EQ(c->GetTable()->GetLastAutoInc(), 3);
}

// Digests worked out together for the appends to come: each append takes
// its digest only when its record is the one the digest was made for, so
// that what is stored is what one append at a time stores.
TEST_F(ChangesTest, DigestsPreparedForAppendsHoldOnlyForTheirOwnRecords) {
  KVDB_LOCAL_ONLY("prepares digests in the local cursor, which a remote one leaves to its server");
  CreateTableFiles("h", test::MakeStructure({{.name = "ID", .type = dtInteger, .sub_type = dstAutoInc},
                                             {.name = "Name", .type = dtString, .size = 10},
                                             {.name = "Pic", .type = dtBlob}}));
  auto c = OpenCursor("h");
  // Record 1 brings its own counter value, which raises the counter for the
  // ones after it.
  const std::vector<std::pair<int32_t, std::string>> rows = {{0, "a"}, {100, "b"}, {0, "c"}, {0, "d"}, {0, "e"}};
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<const uint8_t*> pointers;
  for (const auto& [id, name] : rows) {
    buffers.push_back(c->CreateRecordBuffer());
    c->InitRecord(buffers.back().data());
    if (id != 0) SetInt(*c, buffers.back().data(), 1, id);
    SetText(*c, buffers.back().data(), 2, name);
    pointers.push_back(buffers.back().data());
  }
  std::vector<uint8_t> records;
  std::vector<Digest16> digests;
  ASSERT_TRUE(c->PrepareAppendDigests(pointers.data(), pointers.size(), records, digests));
  ASSERT_EQ(digests.size(), rows.size());
  const uint32_t size = c->GetRecordSize();
  const Digest16 wrong{};
  struct Case {
    const char* what;
    bool change_name;  // the record changes after its digest was made
    bool offer_other;  // the hint is another record's, with a wrong digest
  };
  const Case cases[] = {{"as prepared", false, false},
                        {"as prepared", false, false},
                        {"changed after", true, false},
                        {"another record's hint", false, true},
                        {"as prepared", false, false}};
  for (size_t i = 0; i < rows.size(); ++i) {
    if (cases[i].change_name) SetText(*c, buffers[i].data(), 2, "changed");
    AppendDigestHint hint;
    hint.record = records.data() + (cases[i].offer_other ? 0 : i) * size;
    hint.digest = cases[i].offer_other ? wrong.data() : digests[i].data();
    RecordAppendOptions options;
    options.digest_hint = &hint;
    c->AppendRecord(buffers[i].data(), options);
  }
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  std::vector<int32_t> ids;
  size_t i = 0;
  for (c->SetToBegin(); c->GetNextRecord(r.data()) == kStatusOk; ++i) {
    ASSERT_LT(i, rows.size());
    ids.push_back(GetInt(*c, r.data(), 1));
    Digest16 hash{};
    c->ComputeRecordHash(r.data(), hash);
    EXPECT_EQ(TDataCursor::GetRecordHash(r.data()), hash) << cases[i].what << " " << i;
    // The prepared record is the one stored, counters included, unless it
    // changed after.
    const bool same = std::equal(r.begin() + kRecordHeaderSize, r.begin() + size,
                                 records.begin() + std::ptrdiff_t(i * size + kRecordHeaderSize));
    EXPECT_EQ(same, !cases[i].change_name) << i;
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 100, 101, 102, 103}));
}

TEST_F(ChangesTest, RecordIdsWrapOnceAndStayUnique) {
  KVDB_LOCAL_ONLY("counts the keys in the index trees, which only a local cursor holds");
  auto c = ItemTable();
  c->LockTable();
  c->GetTable()->SetLastRecordID(MaxInteger - 1);
  c->FlushBuffers({.changed = {.data = true}, .force = true});
  c->UnlockTable();
  std::vector<int32_t> ids;
  for (int i = 0; i < 4; ++i) {
    Add(*c, i, "n" + std::to_string(i));
    ids.push_back(TDataCursor::GetRecordID(c->GetCurrentRecordData()));
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{MaxInteger, 1, 2, 3}));
  EXPECT_EQ(c->GetTable()->GetLastRecordID(), 3);
  EXPECT_EQ(Keys(*c, 0), 4);
}

// ---------------------------------------------------------------------------
// Triggers and the record-error event

TEST_F(ChangesTest, TriggersRunInOrderWithTheirRecords) {
  KVDB_LOCAL_ONLY(
      "installs triggers or record-error handlers on the client's cursor, which the server's cursor does not run");
  auto c = ItemTable();
  HookGuard guard;
  std::vector<std::string> calls;
  GetEngine()->SetTriggerHandler([&](const TriggerCall& call) {
    std::string line = std::to_string(call.kind) + ":" + std::to_string(call.record_number);
    line += ":" + GetText(*c, call.record, kName) + ">" + GetText(*c, call.second_record, kName);
    calls.push_back(line);
  });
  Add(*c, 1, "a");
  std::vector<uint8_t> r = Seek(*c, 1);
  c->GetCurRecord(r.data(), true);
  SetText(*c, r.data(), kName, "b");
  c->ModifyRecord(r.data());
  r = Seek(*c, 1);
  c->DeleteRecord(r.data());
  EXPECT_EQ(calls, (std::vector<std::string>{"0:-1:>a", "1:1:>a", "2:1:a>b", "3:1:a>b", "4:1:b>b", "5:1:b>"}));

  calls.clear();
  c->SetNoTriggers(true);
  Add(*c, 2, "quiet");
  EXPECT_TRUE(calls.empty());
}

TEST_F(ChangesTest, RetryRunsTheWholeAppendAgainAndAbortIsSilent) {
  KVDB_LOCAL_ONLY(
      "installs triggers or record-error handlers on the client's cursor, which the server's cursor does not run");
  auto c = ItemTable(/*qty_required=*/true);
  HookGuard guard;
  int before_insert = 0;
  GetEngine()->SetTriggerHandler([&](const TriggerCall& call) {
    if (call.kind == tkBeforeInsert) ++before_insert;
  });
  std::vector<uint16_t> errors;
  GetEngine()->SetRecordErrorHandler([&](const RecordErrorCall& call, TDataAction& action) {
    errors.push_back(GetErrorCode(call.error));
    EXPECT_EQ(call.kind, rekInsert);
    EXPECT_EQ(call.record_number, -1);
    SetInt(*c, call.record, kQty, 5);  // mend the caller's record and try again
    action = daRetry;
  });
  std::vector<uint8_t> r = NewItem(*c, 1, "x");
  SetNull(*c, r.data(), kQty);
  c->AppendRecord(r.data());
  EXPECT_EQ(errors, (std::vector<uint16_t>{KVDB_REQDERR}));
  EXPECT_EQ(before_insert, 2);
  EXPECT_EQ(c->GetTotalRecordCount(), 1u);
  EXPECT_EQ(GetInt(*c, Seek(*c, 1).data(), kQty), 5);

  GetEngine()->SetRecordErrorHandler([&](const RecordErrorCall&, TDataAction& action) { action = daAbort; });
  std::vector<uint8_t> dup = NewItem(*c, 1, "dup");
  EXPECT_THROW(c->AppendRecord(dup.data()), EAbort);
  EXPECT_EQ(c->GetTotalRecordCount(), 1u);
}

// Once the record is written, a retry must not write it again: a failing
// after-insert trigger is run again instead.
TEST_F(ChangesTest, RetryAfterTheWriteRunsOnlyTheFailedTrigger) {
  KVDB_LOCAL_ONLY(
      "installs triggers or record-error handlers on the client's cursor, which the server's cursor does not run");
  auto c = ItemTable();
  HookGuard guard;
  int after_insert = 0, events = 0;
  GetEngine()->SetTriggerHandler([&](const TriggerCall& call) {
    if (call.kind == tkAfterInsert && ++after_insert == 1) RaiseError(KVDB_KEYORRECDELETED);
  });
  GetEngine()->SetRecordErrorHandler([&](const RecordErrorCall&, TDataAction& action) {
    ++events;
    action = daRetry;
  });
  Add(*c, 1, "once");
  EXPECT_EQ(events, 1);
  EXPECT_EQ(after_insert, 2);
  EXPECT_EQ(c->GetTotalRecordCount(), 1u);
  EXPECT_EQ(Keys(*c, kByCode), 1);
}

// A failure after the record went into its slot (here a damaged root page of
// the last index) takes the record back: a retry writes it once, a failure
// leaves no key and no record behind.
TEST_F(ChangesTest, HalfWrittenAppendIsTakenBack) {
  KVDB_LOCAL_ONLY("makes the local table files fail half way through a change");
  auto c = ItemTable();
  Add(*c, 1, "one");
  TDataTable* t = c->GetTable();
  const int32_t root = t->GetRootPage(kByName);
  HookGuard guard;
  int failures = 0;
  TDataAction answer = daRetry;
  GetEngine()->SetRecordErrorHandler([&](const RecordErrorCall& call, TDataAction& action) {
    ++failures;
    EXPECT_EQ(GetErrorCode(call.error), KVDB_INDEXCORRUPT);
    t->SetRootPage(kByName, root);
    action = answer;
  });
  t->SetRootPage(kByName, 0x7FFFFF00);
  Add(*c, 2, "two");
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(c->GetTotalRecordCount(), 2u);
  for (uint8_t i : {uint8_t(0), kByCode, kByName}) EXPECT_EQ(Keys(*c, i), 2) << int(i);
  c->SelectIndex(kByName);
  EXPECT_EQ(Names(*c), (std::vector<std::string>{"one", "two"}));
  c->SelectIndex(0);

  answer = daFail;
  const uint32_t slots = c->GetPhysicalRecordCount();
  t->SetRootPage(kByName, 0x7FFFFF00);
  EXPECT_EQ(RaisedCode([&] { Add(*c, 3, "three"); }), KVDB_INDEXCORRUPT);
  EXPECT_EQ(c->GetTotalRecordCount(), 2u);
  for (uint8_t i : {uint8_t(0), kByCode, kByName}) EXPECT_EQ(Keys(*c, i), 2) << int(i);
  EXPECT_TRUE(Seek(*c, 3).empty());
  // Nothing of the failed append stays: the next append uses one slot.
  Add(*c, 3, "three");
  EXPECT_EQ(c->GetPhysicalRecordCount(), slots + 1);
  EXPECT_EQ(c->GetTotalRecordCount(), 3u);
}

// The same for a modify and a delete that fail at the last index: the keys
// already changed go back, and the record stands as it was.
TEST_F(ChangesTest, HalfWrittenModifyAndDeleteAreTakenBack) {
  KVDB_LOCAL_ONLY("makes the local table files fail half way through a change");
  auto c = ItemTable();
  Add(*c, 1, "one");
  Add(*c, 2, "two");
  TDataTable* t = c->GetTable();
  const int32_t root = t->GetRootPage(kByName);
  HookGuard guard;
  TDataAction answer = daFail;
  GetEngine()->SetRecordErrorHandler([&](const RecordErrorCall& call, TDataAction& action) {
    EXPECT_EQ(GetErrorCode(call.error), KVDB_INDEXCORRUPT);
    t->SetRootPage(kByName, root);
    action = answer;
  });
  auto check_unchanged = [&] {
    EXPECT_EQ(c->GetTotalRecordCount(), 2u);
    for (uint8_t i : {uint8_t(0), kByCode, kByName}) EXPECT_EQ(Keys(*c, i), 2) << int(i);
    c->SelectIndex(kByCode);
    EXPECT_EQ(test::GetInts(*c, kCode), (std::vector<int32_t>{1, 2}));
    c->SelectIndex(kByName);
    EXPECT_EQ(Names(*c), (std::vector<std::string>{"one", "two"}));
    c->SelectIndex(0);
  };

  std::vector<uint8_t> r = Seek(*c, 2);
  c->GetCurRecord(r.data(), true);
  SetInt(*c, r.data(), kCode, 3);
  SetText(*c, r.data(), kName, "three");
  t->SetRootPage(kByName, 0x7FFFFF00);
  EXPECT_EQ(RaisedCode([&] { c->ModifyRecord(r.data()); }), KVDB_INDEXCORRUPT);
  c->CancelRecord();
  {
    SCOPED_TRACE("modify failed");
    check_unchanged();
  }

  r = Seek(*c, 2);
  t->SetRootPage(kByName, 0x7FFFFF00);
  EXPECT_EQ(RaisedCode([&] { c->DeleteRecord(r.data()); }), KVDB_INDEXCORRUPT);
  {
    SCOPED_TRACE("delete failed");
    check_unchanged();
  }

  // A retried modify then writes its change once.
  answer = daRetry;
  r = Seek(*c, 2);
  c->GetCurRecord(r.data(), true);
  SetInt(*c, r.data(), kCode, 3);
  SetText(*c, r.data(), kName, "three");
  t->SetRootPage(kByName, 0x7FFFFF00);
  c->ModifyRecord(r.data());
  for (uint8_t i : {uint8_t(0), kByCode, kByName}) EXPECT_EQ(Keys(*c, i), 2) << int(i);
  c->SelectIndex(kByName);
  EXPECT_EQ(Names(*c), (std::vector<std::string>{"one", "three"}));
}

// Random appends, modifies (some onto taken codes) and deletes against a
// model: afterwards every index holds exactly the model's records in order.
TEST_F(ChangesTest, RandomChangesStress) {
  KVDB_LOCAL_ONLY("counts the keys in the index trees, which only a local cursor holds");
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  auto c = ItemTable();
  std::map<int32_t, std::string> model;
  const long steps = test::StressSize(20000, 600);
  auto name_of = [&](int32_t code) { return "n" + std::to_string(rng() % 50) + "_" + std::to_string(code); };
  for (long step = 0; step < steps; ++step) {
    const int32_t code = int32_t(rng() % 200);
    const int action = int(rng() % 3);
    if (action == 0) {
      const std::string name = name_of(code);
      const uint16_t raised = RaisedCode([&] { Add(*c, code, name); });
      if (model.count(code)) {
        ASSERT_EQ(raised, KVDB_KEYVIOL) << step;
      } else {
        ASSERT_EQ(raised, 0) << step;
        model[code] = name;
      }
      continue;
    }
    if (model.empty()) continue;
    auto it = model.lower_bound(code);
    if (it == model.end()) it = model.begin();
    std::vector<uint8_t> r = Seek(*c, it->first);
    ASSERT_FALSE(r.empty()) << step;
    if (action == 1) {
      const int32_t new_code = int32_t(rng() % 200);
      const std::string name = name_of(new_code);
      c->GetCurRecord(r.data(), true);
      SetInt(*c, r.data(), kCode, new_code);
      SetText(*c, r.data(), kName, name);
      const uint16_t raised = RaisedCode([&] { c->ModifyRecord(r.data()); });
      if (new_code != it->first && model.count(new_code)) {
        ASSERT_EQ(raised, KVDB_KEYVIOL) << step;
        c->CancelRecord();
      } else {
        ASSERT_EQ(raised, 0) << step;
        model.erase(it);
        model[new_code] = name;
      }
    } else {
      c->DeleteRecord(r.data());
      model.erase(it);
    }
  }
  ASSERT_EQ(c->GetTotalRecordCount(), model.size());
  for (uint8_t i : {uint8_t(0), kByCode, kByName}) EXPECT_EQ(Keys(*c, i), int64_t(model.size())) << int(i);
  c->SelectIndex(kByCode);
  std::vector<std::pair<int32_t, std::string>> seen;
  std::vector<uint8_t> r = c->CreateRecordBuffer();
  c->SetToBegin();
  while (c->GetNextRecord(r.data()) == kStatusOk)
    seen.emplace_back(GetInt(*c, r.data(), kCode), GetText(*c, r.data(), kName));
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, std::string>>(model.begin(), model.end())));
  std::vector<std::string> names;
  for (const auto& [code, name] : model) names.push_back(name);
  std::sort(names.begin(), names.end());
  c->SelectIndex(kByName);
  EXPECT_EQ(Names(*c), names);
}

// Inside a transaction the changes take no table write lock and their
// record locks are held to the end; a rollback discards them, a commit keeps
// them and frees the locks.
TEST_F(ChangesTest, ChangesInsideATransaction) {
  auto c = ItemTable();
  Add(*c, 1, "kept");
  other_cursor_ = OtherSessionCursor("t");
  folder_->StartTransaction();
  Add(*c, 2, "two");
  Add(*c, 3, "three");
  const int32_t slot = c->GetPhysicalRecordNumber();
  std::vector<uint8_t> r = Seek(*c, 1);
  c->DeleteRecord(r.data());
  EXPECT_EQ(RaisedCode([&] { other_cursor_->LockRecord(slot); }), KVDB_RECLOCKFAILED) << "held to the end";
  folder_->Rollback();
  c->Refresh();
  EXPECT_EQ(c->GetTotalRecordCount(), 1u);
  EXPECT_EQ(GetText(*c, Seek(*c, 1).data(), kName), "kept");

  folder_->StartTransaction();
  Add(*c, 2, "two");
  r = Seek(*c, 1);
  c->GetCurRecord(r.data(), true);
  SetText(*c, r.data(), kName, "changed");
  c->ModifyRecord(r.data());
  folder_->Commit();
  other_cursor_->LockRecord(slot);
  other_cursor_->UnlockRecord(slot);
  other_cursor_->Refresh();
  EXPECT_EQ(other_cursor_->GetTotalRecordCount(), 2u);
  EXPECT_EQ(GetText(*other_cursor_, Seek(*other_cursor_, 1).data(), kName), "changed");
}

// ---------------------------------------------------------------------------
// Locks between sessions of one process

TEST_F(ChangesTest, FailedSlotLockRaisesItsOwnError) {
  auto c = ItemTable();
  session_->SetLockRetryCount(1);
  session_->SetLockWaitTime(10);
  other_cursor_ = OtherSessionCursor("t");
  other_cursor_->LockRecord(1);  // the slot the first append will take
  std::vector<uint8_t> r = NewItem(*c, 1, "x");
  EXPECT_EQ(RaisedCode([&] { c->AppendRecord(r.data()); }), KVDB_RECLOCKFAILED);
  EXPECT_EQ(c->GetTotalRecordCount(), 0u);
  other_cursor_->UnlockRecord(1);
  c->AppendRecord(r.data());
  EXPECT_EQ(c->GetTotalRecordCount(), 1u);
}

// A damaged head of the deleted-record chain is reported as the damage it
// is, never as a lock failure, and never overwrites the live record it names.
TEST_F(ChangesTest, DamagedFreeChainHeadIsCorruptionNotALockError) {
  KVDB_LOCAL_ONLY("damages the data file directly");
  auto c = ItemTable();
  Add(*c, 1, "live");
  for (int32_t head : {-5, 1, 99}) {
    SCOPED_TRACE(head);
    c->LockTable();
    c->GetTable()->SetFreeRecord(head);
    c->FlushBuffers({.changed = {.data = true}, .force = true});
    c->UnlockTable();
    EXPECT_EQ(RaisedCode([&] { Add(*c, 2, "new"); }), KVDB_FILECORRUPT);
    EXPECT_EQ(c->GetTotalRecordCount(), 1u);
    EXPECT_EQ(GetText(*c, Seek(*c, 1).data(), kName), "live");
    for (uint8_t i : {uint8_t(0), kByCode, kByName}) EXPECT_EQ(Keys(*c, i), 1) << int(i);
  }
}

TEST_F(ChangesTest, TableLocksAndSemaphoresBetweenSessions) {
  KVDB_LOCAL_ONLY("takes record locks with LockRecord, which a remote cursor only notes on its side");
  auto c = ItemTable();
  Add(*c, 1, "x");
  other_cursor_ = OtherSessionCursor("t");
  TDataCursor& b = *other_cursor_;

  c->LockTable();
  EXPECT_EQ(RaisedCode([&] { b.LockTable(); }), KVDB_LOCKED);
  EXPECT_EQ(RaisedCode([&] { b.LockRecord(1); }), KVDB_RECLOCKFAILED);
  c->UnlockTable();
  b.LockTable();
  EXPECT_EQ(RaisedCode([&] { c->LockRecord(1); }), KVDB_RECLOCKFAILED);
  b.UnlockTable();
  c->LockRecord(1);
  c->UnlockRecord(1);
  EXPECT_EQ(RaisedCode([&] { c->UnlockRecord(1); }), KVDB_UNLOCKFAILED) << "not held";
  // Record 0 is the current record.
  Seek(*c, 1);
  c->LockRecord(0);
  EXPECT_EQ(RaisedCode([&] { b.LockRecord(c->GetPhysicalRecordNumber()); }), KVDB_RECLOCKFAILED);
  c->UnlockRecord(0);
  b.LockRecord(c->GetPhysicalRecordNumber());
  b.UnlockRecord(c->GetPhysicalRecordNumber());

  EXPECT_TRUE(c->LockSemaphore(7));
  EXPECT_FALSE(c->LockSemaphore(7)) << "not re-entrant";
  EXPECT_FALSE(b.LockSemaphore(7));
  EXPECT_TRUE(b.LockSemaphore(8));
  EXPECT_TRUE(c->UnlockSemaphore(7));
  EXPECT_FALSE(c->UnlockSemaphore(7)) << "not held any more";
  EXPECT_TRUE(b.LockSemaphore(7));
  EXPECT_TRUE(b.UnlockSemaphore(7));
  EXPECT_TRUE(b.UnlockSemaphore(8));
  EXPECT_FALSE(c->LockSemaphore(0));
  EXPECT_FALSE(c->LockSemaphore(1025));
}

// An edit start compares the record it locked with the caller's copy only
// when the caller gives one: without a buffer the edit starts from the
// record as it stands, whatever another session wrote since it was read.
TEST_F(ChangesTest, AnEditStartComparesWithTheCallersCopyOnlyWhenGiven) {
  auto c = ItemTable();
  Add(*c, 1, "old");
  other_cursor_ = OtherSessionCursor("t");
  struct Case {
    const char* name;
    bool give_buffer;
    bool reread;  // the copy read again after the other session's change
    uint32_t error;
  };
  const Case cases[] = {
      {"no buffer", false, false, 0},
      {"stale copy", true, false, KVDB_KEYORRECDELETED},
      {"fresh copy", true, true, 0},
  };
  int32_t qty = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> copy = Seek(*c, 1);
    std::vector<uint8_t> theirs = Seek(*other_cursor_, 1);
    ASSERT_EQ(other_cursor_->GetCurRecord(theirs.data(), true), kStatusOk);
    SetInt(*other_cursor_, theirs.data(), kQty, ++qty);
    other_cursor_->ModifyRecord(theirs.data());
    if (k.reread) {
      c->Refresh();  // an unlocked read may still answer from the cache
      copy = Seek(*c, 1);
    }
    const int32_t n = c->GetPhysicalRecordNumber();
    EXPECT_EQ(RaisedCode([&] { ASSERT_EQ(c->GetCurRecord(k.give_buffer ? copy.data() : nullptr, true), kStatusOk); }),
              k.error);
    if (k.error == 0) {
      std::vector<uint8_t> r = c->CreateRecordBuffer();
      ASSERT_EQ(c->GetCurRecord(r.data()), kStatusOk);
      EXPECT_EQ(GetInt(*c, r.data(), kQty), qty) << "the record as it stands";
      EXPECT_EQ(RaisedCode([&] { other_cursor_->LockRecord(n); }), KVDB_RECLOCKFAILED) << "the edit holds it";
      c->CancelRecord();
    }
    EXPECT_EQ(RaisedCode([&] { other_cursor_->LockRecord(n); }), 0u) << "no lock left behind";
    other_cursor_->UnlockRecord(n);
  }
}

TEST_F(ChangesTest, CancelReleasesThePessimisticLockOnly) {
  auto c = ItemTable();
  Add(*c, 1, "x");
  other_cursor_ = OtherSessionCursor("t");
  std::vector<uint8_t> r = Seek(*c, 1);
  ASSERT_EQ(c->GetCurRecord(r.data(), true), kStatusOk);
  const int32_t n = c->GetPhysicalRecordNumber();
  EXPECT_EQ(RaisedCode([&] { other_cursor_->LockRecord(n); }), KVDB_RECLOCKFAILED);
  c->CancelRecord();
  other_cursor_->LockRecord(n);
  other_cursor_->UnlockRecord(n);

  // Optimistic edits take no lock, so a cancel has nothing to release.
  session_->SetLockProtocol(lpOptimistic);
  r = Seek(*c, 1);
  ASSERT_EQ(c->GetCurRecord(r.data(), true), kStatusOk);
  other_cursor_->LockRecord(n);
  EXPECT_NO_THROW(c->CancelRecord());
  other_cursor_->UnlockRecord(n);
}

// A pessimistic post that has to wait for another session's transaction
// keeps its edit lock for the wait. A transaction that wants that record
// meanwhile gives up at once (the record's holder could post only after the
// transaction ended), not after its retries, and the post goes through; a
// transaction that changes another record commits, and the post follows it.
TEST_F(ChangesTest, PessimisticPostKeepsItsRecordWhileATransactionRuns) {
  using Clock = std::chrono::steady_clock;
  auto c = ItemTable();
  Add(*c, 1, "one");
  Add(*c, 2, "two");
  other_cursor_ = OtherSessionCursor("t");
  other_->SetLockRetryCount(100);  // a give-up by time-out would take seconds
  TDataDirectory* other_folder = other_->OpenDirectory("Other", dir_.path());
  struct Case {
    int32_t touched;  // the record the transaction changes
    uint32_t change_error;
  };
  for (const Case& k : {Case{1, KVDB_RECLOCKFAILED}, Case{2, 0}}) {
    SCOPED_TRACE(k.touched);
    const int32_t qty_before = GetInt(*c, Seek(*c, k.touched).data(), kQty);
    std::vector<uint8_t> r = Seek(*c, 1);
    ASSERT_EQ(c->GetCurRecord(r.data(), true), kStatusOk);
    SetText(*c, r.data(), kName, "posted");
    other_folder->StartTransaction();
    uint32_t post_error = 1;
    std::thread post([&] { post_error = RaisedCode([&] { c->ModifyRecord(r.data()); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<uint8_t> o = Seek(*other_cursor_, k.touched);
    const auto start = Clock::now();
    EXPECT_EQ(RaisedCode([&] {
                ASSERT_EQ(other_cursor_->GetCurRecord(o.data(), true), kStatusOk);
                SetInt(*other_cursor_, o.data(), kQty, 7);
                other_cursor_->ModifyRecord(o.data());
              }),
              k.change_error);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 500);
    if (k.change_error != 0) {
      other_folder->Rollback();
    } else {
      other_folder->Commit();
    }
    post.join();
    EXPECT_EQ(post_error, 0u);
    EXPECT_EQ(GetText(*c, Seek(*c, 1).data(), kName), "posted");
    EXPECT_EQ(GetInt(*c, Seek(*c, k.touched).data(), kQty), k.change_error ? qty_before : 7);
    Seek(*c, 1);
    const int32_t n = c->GetPhysicalRecordNumber();
    EXPECT_EQ(RaisedCode([&] { other_cursor_->LockRecord(n); }), 0u) << "no lock left behind";
    other_cursor_->UnlockRecord(n);
  }
}

// A transaction that meets a record another session holds waits for it as
// long as its retries allow, also while some writer (not the holder) waits
// for the transaction to end, and takes the record when its holder lets go;
// the writer's post follows the commit.
TEST_F(ChangesTest, ATransactionWaitsForARecordLockWhileAWriterWaits) {
  using Clock = std::chrono::steady_clock;
  auto c = ItemTable();
  Add(*c, 1, "one");
  Add(*c, 2, "two");
  Add(*c, 3, "three");
  other_cursor_ = OtherSessionCursor("t");
  other_->SetLockRetryCount(30);  // three seconds
  other_->SetLockWaitTime(100);
  TDataDirectory* other_folder = other_->OpenDirectory("Other", dir_.path());
  TDataSession third(GetEngine());
  third.SetLockRetryCount(100);
  TDataCursor writer(third.OpenDirectory("Third", dir_.path()));
  writer.SetTableName("t");
  writer.OpenCursor();

  // The holder: an edit of record 1 that is not posted yet; the writer's
  // edit of record 3.
  std::vector<uint8_t> held = Seek(*c, 1);
  ASSERT_EQ(c->GetCurRecord(held.data(), true), kStatusOk);
  std::vector<uint8_t> w = Seek(writer, 3);
  ASSERT_EQ(writer.GetCurRecord(w.data(), true), kStatusOk);
  SetInt(writer, w.data(), kQty, 30);
  // The transaction changes record 2; the writer's post then waits for the
  // transaction to end.
  other_folder->StartTransaction();
  std::vector<uint8_t> o = Seek(*other_cursor_, 2);
  ASSERT_EQ(other_cursor_->GetCurRecord(o.data(), true), kStatusOk);
  SetInt(*other_cursor_, o.data(), kQty, 20);
  other_cursor_->ModifyRecord(o.data());
  uint32_t post_error = 1;
  std::thread post([&] { post_error = RaisedCode([&] { writer.ModifyRecord(w.data()); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c->CancelRecord();
  });
  const auto start = Clock::now();
  o = Seek(*other_cursor_, 1);
  EXPECT_EQ(RaisedCode([&] {
              ASSERT_EQ(other_cursor_->GetCurRecord(o.data(), true), kStatusOk);
              SetInt(*other_cursor_, o.data(), kQty, 10);
              other_cursor_->ModifyRecord(o.data());
            }),
            0u);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 200)
      << "it waited for the holder";
  holder.join();
  other_folder->Commit();
  post.join();
  EXPECT_EQ(post_error, 0u);
  TDataSession reader(GetEngine());
  TDataCursor check(reader.OpenDirectory("Check", dir_.path()));
  check.SetTableName("t");
  check.OpenCursor();
  for (int32_t code : {1, 2, 3}) EXPECT_EQ(GetInt(check, Seek(check, code).data(), kQty), code * 10) << code;
}

// Releasing what an edit holds never fails a change: a modify or cancel
// without a held lock releases nothing, and a delete of a record the edit
// locked takes that lock over instead of failing to lock it a second time.
TEST_F(ChangesTest, EditLocksAreReleasedOnceAndOnlyWhenHeld) {
  auto c = ItemTable();
  Add(*c, 1, "a");
  Add(*c, 2, "b");
  other_cursor_ = OtherSessionCursor("t");
  std::vector<uint8_t> r = Seek(*c, 1);
  EXPECT_NO_THROW(c->CancelRecord());
  SetText(*c, r.data(), kName, "unlocked edit");
  EXPECT_NO_THROW(c->ModifyRecord(r.data()));

  r = Seek(*c, 2);
  const int32_t n = c->GetPhysicalRecordNumber();
  ASSERT_EQ(c->GetCurRecord(r.data(), true), kStatusOk);
  c->DeleteRecord(r.data());
  EXPECT_EQ(c->GetTotalRecordCount(), 1u);
  other_cursor_->LockRecord(n);  // the delete released the edit's lock
  other_cursor_->UnlockRecord(n);
}

TEST_F(ChangesTest, DeleteOfARecordChangedElsewhereFailsUnlessExclusive) {
  auto c = ItemTable();
  Add(*c, 1, "x");
  Add(*c, 2, "y");
  other_cursor_ = OtherSessionCursor("t");
  std::vector<uint8_t> stale = Seek(*c, 1);
  std::vector<uint8_t> theirs = Seek(*other_cursor_, 1);
  other_cursor_->GetCurRecord(theirs.data(), true);
  SetText(*other_cursor_, theirs.data(), kName, "changed");
  other_cursor_->ModifyRecord(theirs.data());
  EXPECT_EQ(RaisedCode([&] { c->DeleteRecord(stale.data()); }), KVDB_KEYORRECDELETED);
  EXPECT_EQ(c->GetTotalRecordCount(), 2u);
  other_cursor_.reset();
  other_.reset();
  c.reset();

  // Alone on the table the caller's copy is not compared.
  auto x = OpenCursor("t", /*exclusive=*/true);
  std::vector<uint8_t> old = Seek(*x, 2);
  std::vector<uint8_t> edit = old;
  x->GetCurRecord(edit.data(), true);
  SetText(*x, edit.data(), kName, "new");
  x->ModifyRecord(edit.data());
  Seek(*x, 2);
  x->DeleteRecord(old.data());
  EXPECT_EQ(x->GetTotalRecordCount(), 1u);
}

TEST_F(ChangesTest, RemoveRecordTakesOutKeysAndSlot) {
  KVDB_LOCAL_ONLY("counts the keys in the index trees, which only a local cursor holds");
  auto c = ItemTable();
  Add(*c, 1, "a");
  Add(*c, 2, "b");
  Add(*c, 3, "c");
  std::vector<uint8_t> r = Seek(*c, 2);
  const int32_t n = c->GetPhysicalRecordNumber();
  // Its callers hold the table and flush afterwards.
  c->LockTable();
  c->RemoveRecord(n, r.data(), -1);
  c->FlushBuffers({.changed = {.data = true, .index = true, .blob = true}, .force = true});
  c->UnlockTable();
  EXPECT_EQ(c->GetTotalRecordCount(), 2u);
  for (uint8_t i : {uint8_t(0), kByCode, kByName}) EXPECT_EQ(Keys(*c, i), 2) << int(i);
  Add(*c, 4, "d");
  EXPECT_EQ(c->GetPhysicalRecordCount(), 3u) << "the freed slot is taken again";
}

// Alone on its table a cursor writes at flush time, not after each change;
// shared, every change reaches the file at once.
TEST_F(ChangesTest, ExclusiveCursorDefersItsWrites) {
  CreateTableFiles("t", ItemStructure());
  const std::string data_file = dir_.File("t.dat");
  const auto empty = std::filesystem::file_size(data_file);
  {
    auto x = OpenCursor("t", /*exclusive=*/true);
    for (int i = 0; i < 20; ++i) Add(*x, i, "x");
    EXPECT_EQ(std::filesystem::file_size(data_file), empty);
    x->FlushBuffers({.changed = {.data = true, .index = true, .blob = true}, .force = true});
    EXPECT_GT(std::filesystem::file_size(data_file), empty);
  }
  auto c = OpenCursor("t");
  const auto before = std::filesystem::file_size(data_file);
  for (int i = 20; i < 40; ++i) Add(*c, i, "x");
  EXPECT_GT(std::filesystem::file_size(data_file), before);
}

TEST_F(ChangesTest, TableSizeAndFlush) {
  auto c = ItemTable();
  const uint64_t empty = c->GetTableSize();
  EXPECT_GT(empty, 0u);
  for (int i = 0; i < 50; ++i) Add(*c, i, "n" + std::to_string(i));
  c->FlushBuffers({.changed = {.data = true, .index = true, .blob = true}, .force = true, .trim_caches = true});
  c->FlushOSBuffers();
  EXPECT_GT(c->GetTableSize(), empty);
  c->CloseCursor();
  EXPECT_EQ(c->GetTableSize(), 0u);
}

// ---------------------------------------------------------------------------
// Locks between processes. The child is this test program started again on
// ChangesChild.Scenario, which reads what to do from the environment, so it
// has an engine and open files of its own.

constexpr const char* kChildVariable = "KVDB_CHANGES_CHILD";

int RunChild(const std::string& scenario, const std::string& folder) {
  return test::RunChildTest("ChangesChild.Scenario", kChildVariable, scenario + "|" + folder);
}

TEST(ChangesChild, Scenario) {
  const char* setting = std::getenv(kChildVariable);
  if (!setting) GTEST_SKIP() << "runs only as the child of a locking test";
  const std::string text = setting;
  const std::string scenario = text.substr(0, text.find('|'));
  const std::string folder = text.substr(text.find('|') + 1);
  TDataSession session(GetEngine());
  session.SetLockRetryCount(3);
  session.SetLockWaitTime(30);
  if (scenario == "optimistic-post") session.SetLockProtocol(lpOptimistic);
  // A deadlock would outlast the other side's time-out.
  if (scenario == "transactions" || scenario == "stream") session.SetLockRetryCount(100);
  {
    TDataDirectory* directory = session.OpenDirectory("Child", folder);
    TDataCursor c(directory);
    c.SetTableName("t");
    c.OpenCursor();
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.SetToBegin();
    ASSERT_EQ(c.GetNextRecord(r.data()), kStatusOk);
    if (scenario == "pessimistic-wait") {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(RaisedCode([&] { c.GetCurRecord(r.data(), true); }), KVDB_RECLOCKFAILED);
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_GE(waited, std::chrono::milliseconds(3 * 30 - 10)) << "retries x wait time";
    } else if (scenario == "transactions") {
      // Back-to-back transactions, each adding one to records 2 and 1 (2
      // counts the commits), until the parent leaves a file named "stop".
      auto seek = [&](int32_t code) {
        c.SetToBegin();
        while (c.GetNextRecord(r.data()) == kStatusOk)
          if (GetInt(c, r.data(), kCode) == code) return true;
        return false;
      };
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (bool first = true; !std::filesystem::exists(folder + "/stop"); first = false) {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        directory->StartTransaction();
        try {
          for (int32_t code : {2, 1}) {
            ASSERT_TRUE(seek(code));
            ASSERT_EQ(c.GetCurRecord(r.data(), true), kStatusOk);
            SetInt(c, r.data(), kQty, GetInt(c, r.data(), kQty) + 1);
            c.ModifyRecord(r.data());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
          }
          directory->Commit();
        } catch (const EKVDBEngineError&) {
          directory->Rollback();
        }
        if (first) std::ofstream(folder + "/started").put('1');
      }
    } else if (scenario == "stream") {
      // Transactions that hold the table for 20 ms each, adding one to
      // record 2, the next one at once, until the parent leaves "stop". The
      // first says it started while it runs and holds the table for 300 ms.
      auto seek2 = [&] {
        c.SetToBegin();
        while (c.GetNextRecord(r.data()) == kStatusOk)
          if (GetInt(c, r.data(), kCode) == 2) return true;
        return false;
      };
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (bool first = true; !std::filesystem::exists(folder + "/stop"); first = false) {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        directory->StartTransaction();
        ASSERT_TRUE(seek2());
        ASSERT_EQ(c.GetCurRecord(r.data(), true), kStatusOk);
        SetInt(c, r.data(), kQty, GetInt(c, r.data(), kQty) + 1);
        c.ModifyRecord(r.data());
        if (first) std::ofstream(folder + "/started").put('1');
        std::this_thread::sleep_for(std::chrono::milliseconds(first ? 300 : 20));
        directory->Commit();
      }
    } else if (scenario == "pessimistic-edit" || scenario == "optimistic-post") {
      ASSERT_EQ(c.GetCurRecord(r.data(), true), kStatusOk);
      SetText(c, r.data(), kName, "child");
      c.ModifyRecord(r.data());
    } else {
      ADD_FAILURE() << "unknown scenario " << scenario;
    }
  }
}

TEST_F(ChangesTest, PessimisticEditsBetweenProcesses) {
  auto c = ItemTable();
  Add(*c, 1, "parent");
  std::vector<uint8_t> r = Seek(*c, 1);
  ASSERT_EQ(c->GetCurRecord(r.data(), true), kStatusOk);
  EXPECT_EQ(RunChild("pessimistic-wait", dir_.path()), 0);
  c->CancelRecord();
  EXPECT_EQ(RunChild("pessimistic-edit", dir_.path()), 0);
  c->Refresh();
  EXPECT_EQ(GetText(*c, Seek(*c, 1).data(), kName), "child");
}

// Pessimistic edits of one record beside another process's back-to-back
// transactions that change the same record: an edit that waits while a
// transaction holds the record goes through once it is released, none
// fails, and no change of either side is lost.
TEST_F(ChangesTest, PessimisticEditsBesideBackToBackTransactionsAllGoThrough) {
  auto c = ItemTable();
  Add(*c, 1, "edited", 0);
  Add(*c, 2, "count", 0);
  const pid_t pid = test::StartChildTest("ChangesChild.Scenario", kChildVariable, "transactions|" + dir_.path());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(dir_.File("started")) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  constexpr int kEdits = 40;
  const int done = test::MakePessimisticEdits(*c, kEdits, kQty, [&] { return Seek(*c, 1); });
  std::ofstream(dir_.File("stop")).put('1');
  EXPECT_EQ(test::WaitForChild(pid, std::chrono::seconds(30)), 0) << "the transactions did not end well";
  c->Refresh();
  const int32_t committed = GetInt(*c, Seek(*c, 2).data(), kQty);
  EXPECT_GT(committed, 0) << "the transactions ran beside the edits";
  EXPECT_EQ(GetInt(*c, Seek(*c, 1).data(), kQty), done + committed);
}

// A change that waits for another process's transaction is served when that
// transaction ends, not after whichever of a stream of back-to-back
// transactions happens to lose the race for the lock. The stream runs in
// this program started again: a child forked without a new start would share
// the parent's open files and their locks, and the two would never meet.
TEST_F(ChangesTest, ASingleChangeIsServedBetweenBackToBackTransactions) {
  auto c = ItemTable();
  Add(*c, 1, "single");
  Add(*c, 2, "busy", 0);
  using Clock = std::chrono::steady_clock;
  const pid_t pid = test::StartChildTest("ChangesChild.Scenario", kChildVariable, "stream|" + dir_.path());
  // A failure on the way ends the stream too.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(dir_.File("started")) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(std::filesystem::exists(dir_.File("started")));
  Clock::duration first{}, longest{};
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    std::vector<uint8_t> r = Seek(*c, 1);
    ASSERT_EQ(c->GetCurRecord(r.data(), true), kStatusOk);
    SetInt(*c, r.data(), kQty, i + 10);
    c->ModifyRecord(r.data());
    const Clock::duration took = Clock::now() - start;
    if (i == 0)
      first = took;
    else
      longest = std::max(longest, took);
  }
  std::ofstream(dir_.File("stop")).put('1');
  reaper.pid = 0;
  EXPECT_EQ(test::WaitForChild(pid, std::chrono::seconds(30)), 0) << "the transactions did not end well";
  c->Refresh();
  EXPECT_EQ(GetInt(*c, Seek(*c, 1).data(), kQty), 19);
  EXPECT_GT(GetInt(*c, Seek(*c, 2).data(), kQty), 0) << "the transactions ran beside the changes";
  using std::chrono::milliseconds;
  // The first change waited for the long transaction that was running: had
  // the two processes' locks not met, it would have gone through at once.
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(first).count(), 150);
  // Each later one: one transaction in the way and a little room for a busy
  // machine.
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(longest).count(), 1000);
}

TEST_F(ChangesTest, OptimisticSecondPostFailsBetweenProcesses) {
  session_->SetLockProtocol(lpOptimistic);
  auto c = ItemTable();
  Add(*c, 1, "parent");
  std::vector<uint8_t> r = Seek(*c, 1);
  ASSERT_EQ(c->GetCurRecord(r.data(), true), kStatusOk);  // takes no lock
  EXPECT_EQ(RunChild("optimistic-post", dir_.path()), 0);
  SetText(*c, r.data(), kName, "mine");
  EXPECT_EQ(RaisedCode([&] { c->ModifyRecord(r.data()); }), KVDB_KEYORRECDELETED);
  EXPECT_EQ(GetText(*c, Seek(*c, 1).data(), kName), "child");
  // A fresh edit of the record as it now stands posts.
  r = Seek(*c, 1);
  ASSERT_EQ(c->GetCurRecord(r.data(), true), kStatusOk);
  SetText(*c, r.data(), kName, "mine");
  c->ModifyRecord(r.data());
  EXPECT_EQ(GetText(*c, Seek(*c, 1).data(), kName), "mine");
}

TEST_F(ChangesTest, DeleteAfterAnotherProcessChangedTheRecordFails) {
  auto c = ItemTable();
  Add(*c, 1, "parent");
  std::vector<uint8_t> stale = Seek(*c, 1);
  EXPECT_EQ(RunChild("pessimistic-edit", dir_.path()), 0);
  EXPECT_EQ(RaisedCode([&] { c->DeleteRecord(stale.data()); }), KVDB_KEYORRECDELETED);
  EXPECT_EQ(c->GetTotalRecordCount(), 1u);
}

}  // namespace
}  // namespace kvdb

// Navigation in every index and in natural order, checked against a model:
// random tables whose records are kept beside them in a sorted list, read
// forward and backward, by record number, by bookmark and by key, whole and
// within ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/error_codes.h"
#include "engine/core/locales.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::FieldShape;
using test::GetInt;
using test::GetText;
using test::IndexShape;
using test::SetInt;
using test::SetNull;
using test::SetText;

// Checks cursor navigation against a plain list of rows that is kept in step with the table. Fill
// writes random rows to both, Indexes describes how rows compare in an index, and CheckIndexes
// sorts the list that way and expects the cursor to give the same codes by stepping, record
// number, bookmark, key and range. RunModel repeats the checks after deleting part of the rows.
// The last test works on exclusive tables in memory instead, changing a record halfway through a
// walk and comparing the rest of the walk with a map updated alongside.
constexpr int kCode = 1, kName = 2, kQty = 3;

// An absent qty stands for NULL. The record_id stays 0 until Fill has read it back from the table,
// and it has to be there before rows are sorted, because it breaks ties in the non-unique indexes.
struct Row {
  int32_t code = 0;
  std::string name;
  std::optional<int32_t> qty;
  int32_t record_id = 0;
  bool deleted = false;
};

// One index of the model: how two rows compare in it.
struct ModelIndex {
  // Goes to SelectIndex, so it must match the index's place in Structure: 0 for the primary, then
  // 1 to 4 for the secondary ones in the order listed.
  uint8_t number;
  std::function<int(const Row&, const Row&)> compare;
  // When true, a search by key has to return the very row asked for; when false, another row with
  // the same key fields is accepted.
  bool unique;
  std::function<int(const Row&, const Row&)> first;  // the first index field only
};

// Takes 64 bits so that callers can widen before subtracting. The difference of two 32-bit values
// may not fit in 32 bits, and its sign would then be wrong.
int Sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// NULL sorts before every value: with a absent and b present the result is 0 - 1 = -1. Two NULLs
// are equal, so the next field or the record ID has to decide.
int CompareQty(const std::optional<int32_t>& a, const std::optional<int32_t>& b) {
  if (!a || !b) return Sign(int(a.has_value()) - int(b.has_value()));
  return Sign(int64_t(*a) - int64_t(*b));
}

class NavigationModelTest : public test::CursorTest {
 protected:
  // Fields Code (unique primary), Name and Qty, and secondary indexes over them.
  TableStructure Structure(uint32_t locale) {
    // Together the indexes cover ties, letter case, a descending first field and keys of two
    // fields. Their order fixes their numbers, so a new one belongs at the end, along with an
    // entry in Indexes; otherwise the model compares the wrong index.
    IndexShape primary{.name = "", .fields = {kCode}, .unique = true};
    return test::MakeStructure(
        {{.name = "Code", .type = dtInteger},
         {.name = "Name", .type = dtString, .size = 12},
         {.name = "Qty", .type = dtInteger}},
        &primary,
        {{.name = "ByName", .fields = {kName}},
         {.name = "ByNameCI", .fields = {kName}, .case_insensitive = true},
         {.name = "ByQtyDesc", .fields = {kQty, kCode}, .unique = true, .field_descending = {true, false}},
         {.name = "ByNameQty", .fields = {kName, kQty}}},
        4096, locale);
  }

  std::vector<ModelIndex> Indexes(uint32_t locale) {
    // The comparators are returned inside std::function objects and run after this method has
    // ended, so they capture the locale and each other by value.
    auto text = [locale](bool ci) {
      // A case-insensitive index keeps its texts upper-cased by the locale.
      return [locale, ci](const Row& a, const Row& b) {
        if (ci)
          return Sign(CompareLocaleText(locale, UpperCaseText(locale, a.name), UpperCaseText(locale, b.name), false));
        return Sign(CompareLocaleText(locale, a.name, b.name, false));
      };
    };
    auto by_id = [](const Row& a, const Row& b) { return Sign(int64_t(a.record_id) - b.record_id); };
    auto code = [](const Row& a, const Row& b) { return Sign(int64_t(a.code) - b.code); };
    // Turning the sign round moves the NULLs as well: first in ascending order, they come last in
    // this index.
    auto qty_desc = [](const Row& a, const Row& b) { return -CompareQty(a.qty, b.qty); };
    return {
        {0, code, true, code},
        {1,
         [=](const Row& a, const Row& b) {
           int c = text(false)(a, b);
           return c ? c : by_id(a, b);
         },
         false, text(false)},
        {2,
         [=](const Row& a, const Row& b) {
           int c = text(true)(a, b);
           return c ? c : by_id(a, b);
         },
         false, text(true)},
        {3,
         [=](const Row& a, const Row& b) {
           int c = qty_desc(a, b);
           // Only Qty is descending. Among equal quantities the codes still ascend, and as codes
           // are unique this comparison never ends in a tie between two rows.
           return c ? c : code(a, b);
         },
         true, qty_desc},
        {4,
         [=](const Row& a, const Row& b) {
           int c = text(false)(a, b);
           if (!c) c = CompareQty(a.qty, b.qty);
           return c ? c : by_id(a, b);
         },
         false, text(false)},
    };
  }

  // One to four letters out of twelve, the same six in both cases. Such short names produce many
  // duplicates and pairs that differ in case alone, which the tie-breaking and the
  // case-insensitive index need to be tested at all.
  static std::string RandomName(std::mt19937_64& rng) {
    static const char kLetters[] = "aAbBcCdDeEzZ";
    std::string s;
    const int n = 1 + int(rng() % 4);
    for (int i = 0; i < n; ++i) s += kLetters[rng() % 12];
    return s;
  }

  void Fill(TDataCursor& c, std::vector<Row>& rows, int count, std::mt19937_64& rng) {
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    for (int i = 0; i < count; ++i) {
      Row row;
      // Row 0 gets a code from 0 to 4, row 1 from 7 to 11, and so on, so the ranges cannot meet.
      // Codes thus rise in the order of appending.
      row.code = int32_t(i * 7 + int(rng() % 5));  // unique, increasing
      row.name = RandomName(rng);
      // About one row in six keeps a NULL quantity. The others draw from the 20 values -5 to 14,
      // so in a table of hundreds of rows many share one.
      if (rng() % 6 != 0) row.qty = int32_t(rng() % 20) - 5;
      c.InitRecord(r.data());
      SetInt(c, r.data(), kCode, row.code);
      SetText(c, r.data(), kName, row.name);
      if (row.qty) {
        SetInt(c, r.data(), kQty, *row.qty);
      } else {
        SetNull(c, r.data(), kQty);
      }
      c.AppendRecord(r.data(), {.reposition = false});
      rows.push_back(row);
    }
    // The record IDs the table gave.
    c.SelectIndex(0);
    // The IDs are known only once the table has assigned them, so the records are read back and
    // matched with the model by their unique code.
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == kStatusOk) {
      const int32_t code = GetInt(c, r.data(), kCode);
      for (Row& row : rows)
        if (row.code == code) row.record_id = TDataCursor::GetRecordID(r.data());
    }
  }

  static std::vector<int32_t> ReadForward(TDataCursor& c) { return test::GetInts(c, kCode); }
  static std::vector<int32_t> ReadBackward(TDataCursor& c) { return test::GetInts(c, kCode, true); }

  // The index fields without the RecordID that a non-unique index appends.
  static int Fields(const ModelIndex& mi, const Row& a, const Row& b) {
    // Borrowing the other row's ID makes the final tie-break come out as 0, leaving the index
    // fields to decide. Two rows named "ab" with different IDs then compare as equal in ByName,
    // which is how a range bound on the key fields treats them.
    Row same = a;
    same.record_id = b.record_id;
    return mi.compare(same, b);
  }

  // Fills in all fields and the record ID, so the same buffer works as a key or a range bound in
  // whichever index is selected.
  static std::vector<uint8_t> RecordOf(TDataCursor& c, const Row& row) {
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.InitRecord(r.data());
    SetInt(c, r.data(), kCode, row.code);
    SetText(c, r.data(), kName, row.name);
    if (row.qty)
      SetInt(c, r.data(), kQty, *row.qty);
    else
      SetNull(c, r.data(), kQty);
    TDataCursor::SetRecordID(r.data(), row.record_id);
    return r;
  }

  // Drops any range along with changing the index, so that a check starts from the whole table.
  static void Use(TDataCursor& c, uint8_t index) {
    c.SelectIndex(index);
    c.ResetRange();
  }

  // `exclusive`: the table opened by this cursor alone, whose steps read the
  // cache without the lock and change checks a shared table needs.
  void RunModel(uint32_t locale, bool exclusive = false) {
    const uint64_t seed = test::TestSeed();
    SCOPED_TRACE(test::SeedTrace(seed));
    // One generator runs through filling, probing and deleting. The traced seed repeats a failing
    // run, but an extra draw anywhere changes the data and probes that follow it.
    std::mt19937_64 rng(seed);
    CreateTableFiles("m", Structure(locale));
    auto c = OpenCursor("m", exclusive);
    std::vector<Row> rows;
    Fill(*c, rows, int(test::StressSize(3000, 400)), rng);
    {
      SCOPED_TRACE("all records");
      CheckIndexes(*c, rows, locale, rng);
      CheckNatural(*c, rows, rng);
    }
    // Every fourth record deleted: natural order skips the freed slots.
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    // The checks above end in natural order, while the search by key before each delete relies on
    // the unique primary index.
    Use(*c, 0);
    std::vector<Row> left;
    for (const Row& row : rows) {
      if (rng() % 4 != 0) {
        // The surviving rows keep their order and their record IDs, so the list still serves as
        // the natural order and for breaking ties.
        left.push_back(row);
        continue;
      }
      std::vector<uint8_t> key = RecordOf(*c, row);
      ASSERT_TRUE(c->FindKeyRecord(key.data(), r.data()));
      c->DeleteRecord(r.data());
    }
    SCOPED_TRACE("after deletes");
    CheckIndexes(*c, left, locale, rng);
    CheckNatural(*c, left, rng);
  }

  void CheckNatural(TDataCursor& c, const std::vector<Row>& rows, std::mt19937_64& rng) {
    SCOPED_TRACE("natural order");
    Use(c, kPhysicalOrder);
    std::vector<int32_t> expected;
    // Rows stand in the order they were appended, which is the natural order expected here;
    // deleted ones have already been left out of the list.
    for (const Row& row : rows) expected.push_back(row.code);
    EXPECT_EQ(ReadForward(c), expected);
    std::vector<int32_t> back = ReadBackward(c);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, expected);
    EXPECT_EQ(c.GetRecordCount(), int32_t(rows.size()));
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    for (int probe = 0; probe < 20 && !rows.empty(); ++probe) {
      // Record numbers count existing records from 1, so number k belongs to expected[k - 1]. The
      // test for an empty list in the loop keeps this from dividing by zero.
      const int32_t k = 1 + int32_t(rng() % rows.size());
      ASSERT_TRUE(c.SetToRecNo(k)) << k;
      ASSERT_EQ(c.GetCurRecord(r.data()), kStatusOk);
      EXPECT_EQ(GetInt(c, r.data(), kCode), expected[size_t(k - 1)]);
      EXPECT_EQ(c.GetBookmarkSize(), 4);
      std::vector<uint8_t> bookmark(4);
      c.GetBookmark(bookmark.data());
      // In natural order the bookmark is the physical record number itself. That number counts
      // freed slots too, so it can be greater than k once records have been deleted.
      EXPECT_EQ(GetI32(bookmark.data()), c.GetPhysicalRecordNumber());
      // Moves away first, so that the bookmark has to bring the cursor back.
      c.SetToBegin();
      ASSERT_TRUE(c.SetToBookmark(bookmark.data()));
      ASSERT_EQ(c.GetCurRecord(r.data()), kStatusOk);
      EXPECT_EQ(GetInt(c, r.data(), kCode), expected[size_t(k - 1)]);
    }
    EXPECT_FALSE(c.SetToRecNo(int32_t(rows.size()) + 1));
  }

  // Needs at least one row, as the probes draw their positions modulo the number of rows. The
  // cursor is left on the last index with its range reset.
  void CheckIndexes(TDataCursor& cursor, const std::vector<Row>& rows, uint32_t locale, std::mt19937_64& rng) {
    TDataCursor* c = &cursor;
    std::vector<uint8_t> r = c->CreateRecordBuffer();
    for (const ModelIndex& mi : Indexes(locale)) {
      SCOPED_TRACE("index " + std::to_string(mi.number));
      std::vector<Row> sorted = rows;
      // Each comparison ends in the record ID or the unique code, so no two rows tie and there is
      // exactly one right order to expect.
      std::stable_sort(sorted.begin(), sorted.end(), [&](const Row& a, const Row& b) { return mi.compare(a, b) < 0; });
      std::vector<int32_t> expected;
      for (const Row& row : sorted) expected.push_back(row.code);
      Use(*c, mi.number);
      EXPECT_EQ(ReadForward(*c), expected);
      std::vector<int32_t> back = ReadBackward(*c);
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, expected);
      EXPECT_EQ(c->GetRecordCount(), int32_t(rows.size()));

      // Record numbers, both ways.
      for (int probe = 0; probe < 40; ++probe) {
        const int32_t k = 1 + int32_t(rng() % sorted.size());
        ASSERT_TRUE(c->SetToRecNo(k)) << k;
        ASSERT_EQ(c->GetCurRecord(r.data()), kStatusOk);
        EXPECT_EQ(GetInt(*c, r.data(), kCode), expected[size_t(k - 1)]);
        EXPECT_EQ(c->GetRecordNumber(), k);
      }
      // One past the last record is refused, and the cursor does not stay where the last probe put
      // it but moves to the end.
      EXPECT_FALSE(c->SetToRecNo(int32_t(sorted.size()) + 1));
      EXPECT_TRUE(c->IsEOF());

      // Bookmarks: taken on one record, used after moving elsewhere.
      for (int probe = 0; probe < 20; ++probe) {
        const int32_t k = 1 + int32_t(rng() % sorted.size());
        ASSERT_TRUE(c->SetToRecNo(k));
        std::vector<uint8_t> bookmark(c->GetBookmarkSize());
        c->GetBookmark(bookmark.data());
        c->SetToEnd();
        ASSERT_TRUE(c->SetToBookmark(bookmark.data()));
        ASSERT_EQ(c->GetCurRecord(r.data()), kStatusOk);
        EXPECT_EQ(GetInt(*c, r.data(), kCode), expected[size_t(k - 1)]);
        EXPECT_EQ(c->GetRecordNumber(), k);
      }

      // Exact search from a record: every record is found where it stands.
      for (int probe = 0; probe < 30; ++probe) {
        const size_t k = rng() % sorted.size();
        const Row& want = sorted[k];
        std::vector<uint8_t> key_record = c->CreateRecordBuffer();
        c->InitRecord(key_record.data());
        SetInt(*c, key_record.data(), kCode, want.code);
        SetText(*c, key_record.data(), kName, want.name);
        if (want.qty)
          SetInt(*c, key_record.data(), kQty, *want.qty);
        else
          SetNull(*c, key_record.data(), kQty);
        TDataCursor::SetRecordID(key_record.data(), want.record_id);
        ASSERT_TRUE(c->FindKeyRecord(key_record.data(), r.data()));
        // A non-unique index finds a record with the same key fields.
        const int32_t code = GetInt(*c, r.data(), kCode);
        auto got = std::find_if(rows.begin(), rows.end(), [&](const Row& x) { return x.code == code; });
        ASSERT_NE(got, rows.end());
        // The row found may be another one with the same key fields. Giving it the wanted ID
        // cancels the tie-break, so the comparison is 0 exactly when the index fields agree.
        Row same = *got;
        same.record_id = want.record_id;
        EXPECT_EQ(mi.compare(same, want), 0) << want.name << " / " << got->name;
        if (mi.unique) EXPECT_EQ(code, want.code);
      }

      // A range on the first index field holds every record with that value,
      // whatever the following fields (low and high bound widening).
      for (int probe = 0; probe < 6; ++probe) {
        const Row& bound = sorted[rng() % sorted.size()];
        std::vector<int32_t> in_range;
        for (const Row& row : sorted)
          if (mi.first(row, bound) == 0) in_range.push_back(row.code);
        std::vector<uint8_t> b = RecordOf(*c, bound);
        // The 1 limits each bound to the first index field. In the index on Qty and Code, a bound
        // row with quantity 5 therefore takes in the rows with quantity 5 whatever their code,
        // although the buffer holds one certain code.
        c->SetRange(false, b.data(), 1, b.data(), 1);
        EXPECT_EQ(c->GetRecordCount(), int32_t(in_range.size()));
        EXPECT_EQ(ReadForward(*c), in_range);
        std::vector<int32_t> back = ReadBackward(*c);
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(back, in_range);
        // Within a range the record numbers start again at 1 on its first record. The range holds
        // at least the bound row itself, so there is a first record to compare with.
        ASSERT_TRUE(c->SetToRecNo(1));
        ASSERT_EQ(c->GetCurRecord(r.data()), kStatusOk);
        EXPECT_EQ(GetInt(*c, r.data(), kCode), in_range.front());
        EXPECT_FALSE(c->SetToRecNo(int32_t(in_range.size()) + 1));
        EXPECT_TRUE(c->IsEOF());
        c->ResetRange();
        EXPECT_EQ(c->GetRecordCount(), int32_t(rows.size()));
      }
      // A range between two records of the model, on whole keys.
      for (int probe = 0; probe < 6; ++probe) {
        size_t lo = rng() % sorted.size(), hi = rng() % sorted.size();
        if (lo > hi) std::swap(lo, hi);
        std::vector<uint8_t> a = RecordOf(*c, sorted[lo]), b = RecordOf(*c, sorted[hi]);
        // Here 0 makes the whole key count. Rows that equal a bound in the index fields lie inside
        // the range whatever their record ID, which is why the model uses Fields and not compare.
        c->SetRange(false, a.data(), 0, b.data(), 0);
        std::vector<int32_t> in_range;
        for (const Row& row : sorted)
          if (Fields(mi, row, sorted[lo]) >= 0 && Fields(mi, row, sorted[hi]) <= 0) in_range.push_back(row.code);
        EXPECT_EQ(ReadForward(*c), in_range) << lo << ".." << hi;
        EXPECT_EQ(c->GetRecordCount(), int32_t(in_range.size()));
        // Reversed bounds hold nothing.
        if (Fields(mi, sorted[lo], sorted[hi]) != 0) {
          // Bounds that are equal in their fields are left out above, since swapping them gives
          // the same range, which is not empty.
          c->SetRange(false, b.data(), 0, a.data(), 0);
          EXPECT_EQ(c->GetRecordCount(), 0);
          c->SetToBegin();
          // An empty range has to answer as an empty table does: no next record and no current
          // one.
          EXPECT_EQ(c->GetNextRecord(r.data()), KVDB_EOF);
          EXPECT_EQ(c->GetCurRecord(r.data()), KVDB_NOCURRREC);
        }
        c->ResetRange();
      }
    }
  }
};

TEST_F(NavigationModelTest, EveryIndexMatchesTheModelInByteOrder) { RunModel(0); }

TEST_F(NavigationModelTest, EveryIndexMatchesTheModelInALocale) { RunModel(0x0406); }

TEST_F(NavigationModelTest, EveryIndexMatchesTheModelOnAnExclusiveTable) { RunModel(0, true); }

// A table in memory opened exclusively is read straight from the cache and
// the file's memory, its place kept between the steps: a change made between
// two steps (a later record changed, deleted or added, the current record
// changed) shows in the steps that follow, in index and in natural order.
TEST_F(NavigationModelTest, StepsThroughAnExclusiveTableInMemorySeeChangesMadeBetweenThem) {
  KVDB_LOCAL_ONLY("an in-memory table of the test's own session");
  TDataDirectory* memory = session_->OpenDirectory("Memory", "");
  constexpr int32_t kRows = 3000;  // records over several of the file's memory blocks
  struct Case {
    const char* what;
    uint8_t index;
    bool forward;
    // The change, given the code of the record the walk stands on.
    std::function<void(TDataCursor&, std::map<int32_t, Row>&, int32_t)> change;
  };
  // Uses one buffer for the key and the record found, and switches the cursor to the primary
  // index. A walk in another order must select its own index again afterwards.
  auto find = [](TDataCursor& c, int32_t code, std::vector<uint8_t>& r) {
    c.SelectIndex(0);
    c.InitRecord(r.data());
    SetInt(c, r.data(), kCode, code);
    return c.FindKeyRecord(r.data(), r.data());
  };
  // Code 0 means the record the walk stands on, which is free for this use because the codes start
  // at 1. The inner function copies the code, as it runs long after this call has returned.
  auto rename = [&](int32_t code) {
    return [&, code](TDataCursor& c, std::map<int32_t, Row>& rows, int32_t at) {
      const int32_t target = code == 0 ? at : code;
      std::vector<uint8_t> r = c.CreateRecordBuffer();
      ASSERT_TRUE(find(c, target, r));
      SetText(c, r.data(), kName, "changed");
      c.ModifyRecord(r.data());
      rows[target].name = "changed";
    };
  };
  auto drop = [&](int32_t code) {
    return [&, code](TDataCursor& c, std::map<int32_t, Row>& rows, int32_t) {
      std::vector<uint8_t> r = c.CreateRecordBuffer();
      ASSERT_TRUE(find(c, code, r));
      c.DeleteRecord(r.data());
      rows.erase(code);
    };
  };
  // The new code is one above the highest, so in the primary index and in natural order the record
  // comes last, ahead of a walk that is going forward.
  auto add = [&](TDataCursor& c, std::map<int32_t, Row>& rows, int32_t) {
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.InitRecord(r.data());
    SetInt(c, r.data(), kCode, kRows + 1);
    SetText(c, r.data(), kName, "added");
    SetInt(c, r.data(), kQty, -1);
    c.AppendRecord(r.data());
    rows[kRows + 1] = Row{.code = kRows + 1, .name = "added", .qty = -1};
  };
  // Index 3 orders by Qty descending: a walk that goes back and forth
  // between the file's memory blocks.
  const std::vector<Case> cases = {
      {"a later record changed, primary", 0, true, rename(2900)},
      {"a later record changed, by qty", 3, true, rename(1)},
      {"a later record changed, backward", 0, false, rename(100)},
      {"the current record changed", 3, true, rename(0)},
      {"a later record deleted, primary", 0, true, drop(2500)},
      {"a later record deleted, by qty", 3, false, drop(kRows)},
      {"a record added, primary", 0, true, add},
      {"a record added, natural order", kPhysicalOrder, true, add},
      {"a later record deleted, natural order", kPhysicalOrder, false, drop(10)},
  };
  int table = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "x" + std::to_string(table++);
    {
      // The creating cursor is gone at the end of this block, before the next one opens the same
      // table exclusively.
      auto creator = std::make_unique<TDataCursor>(memory);
      creator->SetTableName(name);
      creator->SetExclusive(true);
      creator->CreateTable(Structure(0));
    }
    TDataCursor c(memory);
    c.SetTableName(name);
    c.SetExclusive(true);
    c.OpenCursor();
    std::map<int32_t, Row> rows;
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    for (int32_t code = 1; code <= kRows; ++code) {
      // 7919 and 3000 have no common factor, so each quantity from 0 to 2999 occurs once and the
      // order by Qty has no ties. Neighbouring codes land far apart: code 1 gets 1919 and code 2
      // gets 838.
      const int32_t qty = int32_t((int64_t(code) * 7919) % kRows);
      c.InitRecord(r.data());
      SetInt(c, r.data(), kCode, code);
      SetText(c, r.data(), kName, "n" + std::to_string(code));
      SetInt(c, r.data(), kQty, qty);
      c.AppendRecord(r.data());
      rows[code] = Row{.code = code, .name = "n" + std::to_string(code), .qty = qty};
    }
    // The codes in the walk's order: codes (natural order on a table never
    // deleted from), Qty descending, or reversed.
    auto order = [&] {
      // Built from the map on each call, so after a change it gives the new order. The map is
      // already sorted by code, and every row of this test has a quantity, so reading it without a
      // check is sound.
      std::vector<Row> sorted;
      for (const auto& entry : rows) sorted.push_back(entry.second);
      if (k.index == 3)
        std::stable_sort(sorted.begin(), sorted.end(), [](const Row& a, const Row& b) { return *a.qty > *b.qty; });
      if (!k.forward) std::reverse(sorted.begin(), sorted.end());
      return sorted;
    };
    auto step = [&] { return k.forward ? c.GetNextRecord(r.data()) : c.GetPriorRecord(r.data()); };
    c.SelectIndex(k.index);
    k.forward ? c.SetToBegin() : c.SetToEnd();
    std::vector<std::string> got;
    // Stops halfway. In the primary index a forward walk then stands on 1500, with 2500, 2900 and
    // the added 3001 still to come; a backward one stands on 1501, with 100 ahead.
    for (int i = 0; i < kRows / 2; ++i) {
      ASSERT_EQ(step(), kStatusOk);
      // Keeping the name with the code lets a stale copy of a renamed record show up, not just a
      // wrong order.
      got.push_back(std::to_string(GetInt(c, r.data(), kCode)) + " " + GetText(c, r.data(), kName));
    }
    const int32_t at = GetInt(c, r.data(), kCode);
    std::vector<uint8_t> mark(c.GetBookmarkSize());
    c.GetBookmark(mark.data());
    k.change(c, rows, at);
    // The change has moved the cursor and left it on the primary index. The walk's index comes
    // first, because the bookmark was taken in it; the record it marks is not deleted in any of
    // the cases.
    c.SelectIndex(k.index);
    ASSERT_TRUE(c.SetToBookmark(mark.data()));
    while (step() == kStatusOk)
      got.push_back(std::to_string(GetInt(c, r.data(), kCode)) + " " + GetText(c, r.data(), kName));
    // The rows before the change as they were, the rest as they are now.
    const std::vector<Row> now = order();
    // Rows already passed are taken as they were read, because the change may have renamed one of
    // them since, as it does with the current record. Taking them from the updated map would
    // expect a name the walk could not have seen.
    std::vector<std::string> want(got.begin(), got.begin() + kRows / 2);
    auto from = std::find_if(now.begin(), now.end(), [&](const Row& x) { return x.code == at; });
    ASSERT_NE(from, now.end());
    for (auto it = from + 1; it != now.end(); ++it) want.push_back(std::to_string(it->code) + " " + it->name);
    EXPECT_EQ(got, want);
    // Read again whole, in both directions.
    c.SetToBegin();
    std::vector<int32_t> codes;
    while (c.GetNextRecord(r.data()) == kStatusOk) codes.push_back(GetInt(c, r.data(), kCode));
    std::vector<Row> whole = order();
    // The whole table is read forward in either case, so the order of a backward walk is turned
    // round again before comparing.
    if (!k.forward) std::reverse(whole.begin(), whole.end());
    std::vector<int32_t> whole_codes;
    for (const Row& row : whole) whole_codes.push_back(row.code);
    EXPECT_EQ(codes, whole_codes);
    c.CloseCursor();
  }
}

}  // namespace
}  // namespace kvdb

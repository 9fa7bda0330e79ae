// The condition optimiser on small tables: levels, row and cost estimates,
// the demotion of the dearer side of an AND, the index chosen for a column,
// and ranges on descending and collated fields; and the index answers of
// NOT and of constant conditions beside deleted records.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/locales.h"
#include "engine/cursor/filter.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/value.h"
#include "tests/engine/cursor/filters/filter_test_util.h"

namespace kvdb {
namespace {

using test::FieldShape;
using test::FilterTest;
using test::IndexShape;

const std::vector<FieldShape> kStockFields = {{.name = "Qty", .type = dtInteger},
                                              {.name = "Name", .type = dtString, .size = 10},
                                              {.name = "A", .type = dtInteger},
                                              {.name = "B", .type = dtInteger},
                                              {.name = "Other", .type = dtInteger}};

TEST(ConditionLevels, AndAndOrCombineLevels) {
  struct Case {
    uint8_t a, b, and_level, or_level;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0}, {0, 1, 1, 0}, {0, 2, 1, 0}, {1, 1, 1, 1}, {1, 2, 1, 1},
      {2, 2, 2, 2}, {2, 0, 1, 0}, {3, 2, 0, 0}, {2, 7, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.a) + "," + std::to_string(k.b));
    EXPECT_EQ(TDataCursor::GetAndOptimizeLevel(k.a, k.b), k.and_level);
    EXPECT_EQ(TDataCursor::GetOrOptimizeLevel(k.a, k.b), k.or_level);
  }
}

TEST_F(FilterTest, EstimateOfARangeOnAUniqueIntegerIndex) {
  KVDB_LOCAL_ONLY("reads the optimiser's estimates and bitmaps, which a server keeps to itself");
  for (uint8_t compression : {uint8_t(0), uint8_t(3)}) {
    SCOPED_TRACE(int(compression));
    TableStructure s = test::MakeStructure(
        kStockFields, nullptr, {{.name = "UQty", .fields = {1}, .unique = true, .compression = compression}});
    auto c = MakeTable(compression ? "packed" : "plain", s, 1005,
                       [](TDataCursor& c, uint8_t* r, int i) { test::SetInt(c, r, 1, i); });
    TFilter* f = c->AddFilter("Qty > 5", {.estimate = true});
    EXPECT_EQ(f->Level, 2);
    EXPECT_EQ(f->Expression->EstimatedRows, 1000);
    EXPECT_EQ(f->Expression->EstimatedCost, compression ? 6500 : 7000);
    c->ActivateFilter(f);
    EXPECT_EQ(c->FilteredCount(), 1000);
  }
}

TEST_F(FilterTest, EstimatesAgainstNullAndInequality) {
  KVDB_LOCAL_ONLY("reads the optimiser's estimates and bitmaps, which a server keeps to itself");
  TableStructure s =
      test::MakeStructure(kStockFields, nullptr, {{.name = "ByQty", .fields = {1}}, {.name = "ByName", .fields = {2}}});
  // Qty 1..10 then three NULLs; names "n1".."n10", then "", NULL, NULL.
  auto c = MakeTable("stock", s, 13, [](TDataCursor& c, uint8_t* r, int i) {
    if (i <= 10) {
      test::SetInt(c, r, 1, i);
      test::SetText(c, r, 2, "n" + std::to_string(i));
    } else if (i == 11) {
      test::SetText(c, r, 2, "");
    }
  });
  struct Case {
    const char* text;
    int32_t rows;   // estimated
    int64_t count;  // passing
  };
  // An untyped NULL orders with no number; against a text it is the empty
  // text, as the evaluator has it, so Name > NULL is every name that is not
  // NULL (an empty name is stored as NULL). "<>" lets NULL pass. BETWEEN
  // estimates the smaller of its two sides (>= 2: 9 rows, <= 4: 4 rows).
  const std::vector<Case> cases = {
      {"Qty > NULL", 0, 0},
      {"Qty < NULL", 0, 0},
      {"Name < NULL", 0, 0},
      {"Name > NULL", 10, 10},
      {"Name >= NULL", 13, 13},
      {"Name <= NULL", 3, 3},
      {"Name BETWEEN NULL AND 'n2'", 6, 6},
      {"Name NOT BETWEEN NULL AND 'n2'", 6, 7},
      {"Qty <> 5", 12, 12},
      {"Qty = NULL", 3, 3},
      {"Qty >= 3", 8, 8},
      {"Qty BETWEEN 2 AND 4", 4, 3},
      {"Name > ''", 10, 10},
      {"Name <= ''", 3, 3},
      {"Qty IN (1, 3, 99)", 2, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    TFilter* f = c->AddFilter(k.text, {.estimate = true});
    EXPECT_EQ(f->Level, 2);
    EXPECT_EQ(f->Expression->EstimatedRows, k.rows);
    c->ActivateFilter(f);
    EXPECT_EQ(c->FilteredCount(), k.count);
    c->DropFilter(f);
  }
}

// A constant that is no value of the column's type is answered from the
// index as the equivalent comparison in the column's type, with the same
// records as record by record.
TEST_F(FilterTest, ConstantsOutsideTheColumnTypeAreAnsweredFromTheIndex) {
  KVDB_LOCAL_ONLY("reads the optimiser's estimates and bitmaps, which a server keeps to itself");
  const std::vector<FieldShape> fields = {{.name = "Qty", .type = dtInteger},
                                          {.name = "SI", .type = dtSmallInt},
                                          {.name = "W", .type = dtWord},
                                          {.name = "L", .type = dtLargeInt},
                                          {.name = "M", .type = dtBcd, .decimals = 2}};
  TableStructure s = test::MakeStructure(fields, nullptr,
                                         {{.name = "ByQty", .fields = {1}},
                                          {.name = "BySI", .fields = {2}},
                                          {.name = "ByW", .fields = {3}},
                                          {.name = "ByL", .fields = {4}},
                                          {.name = "ByM", .fields = {5}}});
  // Records 1..10: Qty i, SI 5000 i - 25000, W 6000 i, L i x 10^12, M i / 4;
  // records 11..13 are NULL throughout.
  auto c = MakeTable("numbers", s, 13, [](TDataCursor& c, uint8_t* r, int i) {
    if (i > 10) return;
    uint8_t b[34] = {};
    test::SetInt(c, r, 1, i);
    PutI16(b, int16_t(5000 * i - 25000));
    c.SetFieldValue(2, r, false, false, b);
    PutU16(b, uint16_t(6000 * i));
    c.SetFieldValue(3, r, false, false, b);
    PutI64(b, int64_t(i) * 1000000000000LL);
    c.SetFieldValue(4, r, false, false, b);
    CurrencyToBcdBytes(int64_t(i) * 2500, 2, b);
    c.SetFieldValue(5, r, false, false, b);
  });
  struct Case {
    const char* text;
    int32_t rows;   // estimated
    int64_t count;  // passing
  };
  const std::vector<Case> cases = {
      {"Qty = 2.5", 0, 0},
      {"Qty <> 2.5", 13, 13},  // NULL passes "<>"
      {"Qty >= 2.5", 8, 8},
      {"Qty < 2.5", 2, 2},
      {"Qty > -1e20", 10, 10},
      {"Qty IN (2.5, 3, 4.0)", 2, 2},
      {"Qty NOT IN (2.5, 3)", 25, 12},  // the estimate adds up the items' "<>" rows
      {"Qty BETWEEN 2.5 AND 4.5", 4, 2},
      {"Qty NOT BETWEEN 2.5 AND 4.5", 4, 11},
      {"Qty BETWEEN 4.5 AND 2.5", 2, 0},
      {"Qty NOT BETWEEN 3.5 AND 3.7", 3, 13},
      {"Qty BETWEEN NULL AND 2.5", 2, 0},
      {"Qty NOT BETWEEN 2.5 AND NULL", 3, 13},
      {"SI < 100000", 10, 10},
      {"SI > 100000", 0, 0},
      {"SI >= -100000", 10, 10},
      {"SI BETWEEN -100000 AND 0", 5, 5},
      {"W > -1", 10, 10},
      {"W < 70000", 10, 10},
      {"W = 6000.5", 0, 0},
      {"L >= 2500000000000.5", 8, 8},
      {"L < 1e19", 10, 10},
      {"M = 0.50001", 1, 1},  // a DECIMAL meets a float in whole currency units
      {"M > 1e300", 0, 0},
      {"M < 1000000000000000", 10, 10},
      {"M IN (0.25, 1e300, 2.5)", 2, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    TFilter* f = c->AddFilter(k.text, {.estimate = true});
    EXPECT_EQ(f->Level, 2);
    EXPECT_EQ(f->Expression->EstimatedRows, k.rows);
    auto visible = [&c] {
      std::set<uint32_t> records;
      uint32_t n = 0;
      while (c->VisibleRecords().FindNext(n)) records.insert(n);
      return records;
    };
    c->ActivateFilter(f);
    EXPECT_EQ(c->FilteredCount(), k.count);
    const std::set<uint32_t> indexed = visible();
    // The same filter record by record.
    f->Expression->OptimizeLevel = 0;
    c->ActivateFilter(f);
    EXPECT_EQ(c->FilteredCount(), k.count);
    EXPECT_EQ(visible(), indexed);
    c->DropFilter(f);
  }
}

TEST_F(FilterTest, CheaperSideOfAnAndDemotesTheOther) {
  KVDB_LOCAL_ONLY("reads the optimiser's estimates and bitmaps, which a server keeps to itself");
  TableStructure s =
      test::MakeStructure(kStockFields, nullptr, {{.name = "ByA", .fields = {3}}, {.name = "ByB", .fields = {4}}});
  // A = 1 in two records, B = 2 in every record.
  auto c = MakeTable("stock", s, 200, [](TDataCursor& c, uint8_t* r, int i) {
    test::SetInt(c, r, 3, i <= 2 ? 1 : 0);
    test::SetInt(c, r, 4, 2);
  });
  TFilter* f = c->AddFilter("B = 2 AND A = 1", {.estimate = true});
  TExpToken* root = f->Expression;
  ASSERT_EQ(root->Op, opAnd);
  // The cheap A = 1 leads after the reordering and keeps its level; B = 2
  // is read from the two candidate records instead.
  EXPECT_TRUE(f->Rewritten);
  EXPECT_EQ(root->Left->Left->Name, "A");
  EXPECT_EQ(root->Left->OptimizeLevel, 2);
  EXPECT_EQ(root->Right->OptimizeLevel, 0);
  EXPECT_EQ(root->OptimizeLevel, 1);
  EXPECT_EQ(f->Level, 1);
  EXPECT_EQ(root->EstimatedRows, 2);
  c->ActivateFilter(f);
  EXPECT_EQ(c->FilteredCount(), 2);
}

TEST_F(FilterTest, OrOfIndexedAndUnindexedIsScanned) {
  KVDB_LOCAL_ONLY("reads the optimiser's estimates and bitmaps, which a server keeps to itself");
  TableStructure s = test::MakeStructure(kStockFields, nullptr, {{.name = "ByQty", .fields = {1}}});
  auto c = MakeTable("stock", s, 40, [](TDataCursor& c, uint8_t* r, int i) {
    test::SetInt(c, r, 1, i);
    test::SetInt(c, r, 5, i % 4);
  });
  TFilter* f = c->AddFilter("Qty = 5 OR Other = 3", {.estimate = true});
  EXPECT_EQ(f->Level, 0);
  EXPECT_EQ(f->Expression->EstimatedRows, 40);
  EXPECT_EQ(f->Expression->EstimatedCost, int64_t(40) * c->GetRecordSize());
  c->ActivateFilter(f);
  EXPECT_EQ(c->FilteredCount(), 11);  // 3, 5, 7, 11, ..., 39
}

TEST_F(FilterTest, ShortestIndexOnTheFieldIsChosen) {
  // ByQty9: not unique, key 9; UQty5: unique, key 5; a second unique one
  // of the same length comes later and loses on its number.
  TableStructure s = test::MakeStructure(kStockFields, nullptr,
                                         {{.name = "ByQty9", .fields = {1}},
                                          {.name = "UQty5", .fields = {1}, .unique = true},
                                          {.name = "UQty5b", .fields = {1}, .unique = true},
                                          {.name = "ByName", .fields = {2}}});
  auto c = MakeTable("stock", s, 5, [](TDataCursor& c, uint8_t* r, int i) { test::SetInt(c, r, 1, i); });
  ASSERT_TRUE(c->ChooseIndexForField(1, false, false));
  EXPECT_EQ(c->GetIndexDef(c->CurrentIndexNumber()).name, "UQty5");
  EXPECT_FALSE(c->ChooseIndexForField(3, false, false));  // A has no index
  // A case-sensitive text index does not serve a case-insensitive search
  // unless any case will do.
  EXPECT_FALSE(c->ChooseIndexForField(2, true, false));
  EXPECT_TRUE(c->ChooseIndexForField(2, true, true));
}

TEST_F(FilterTest, DescendingFieldAnswersComparisons) {
  KVDB_LOCAL_ONLY("reads the optimiser's estimates and bitmaps, which a server keeps to itself");
  TableStructure s =
      test::MakeStructure(kStockFields, nullptr, {{.name = "QtyDown", .fields = {1}, .field_descending = {true}}});
  auto c = MakeTable("stock", s, 12, [](TDataCursor& c, uint8_t* r, int i) {
    if (i <= 10) test::SetInt(c, r, 1, i);
  });
  struct Case {
    const char* text;
    std::set<int32_t> qty;  // NULL as 0
    int32_t rows;
  };
  const std::vector<Case> cases = {
      {"Qty > 7", {8, 9, 10}, 3},
      {"Qty < 3", {1, 2}, 2},
      {"Qty >= 9", {9, 10}, 2},
      {"Qty <= 1", {1}, 1},
      {"Qty <> 4", {0, 1, 2, 3, 5, 6, 7, 8, 9, 10}, 11},
      {"Qty BETWEEN 3 AND 5", {3, 4, 5}, 5},
      {"Qty NOT BETWEEN 3 AND 8", {0, 1, 2, 9, 10}, 8},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    TFilter* f = c->AddFilter(k.text, {.estimate = true});
    EXPECT_EQ(f->Level, 2);
    EXPECT_EQ(f->Expression->EstimatedRows, k.rows);
    c->ActivateFilter(f);
    std::multiset<int32_t> got;
    uint32_t n = 0;
    while (c->VisibleRecords().FindNext(n)) got.insert(test::GetInt(*c, ReadSlot(*c, n).data(), 1));
    std::multiset<int32_t> want(k.qty.begin(), k.qty.end());
    if (k.qty.count(0)) want.insert(0);  // two NULL records
    EXPECT_EQ(got, want);
    c->DropFilter(f);
  }
}

// On a table with a locale many byte strings collate equal; "> 'abc'" starts
// after all of them and ">=" takes them all.
TEST_F(FilterTest, CollatedTextRangeStartsAfterEveryEqualKey) {
  KVDB_LOCAL_ONLY("reads the optimiser's estimates and bitmaps, which a server keeps to itself");
  const uint32_t locale = 0x0409;
  TableStructure s = test::MakeStructure(kStockFields, nullptr, {{.name = "ByName", .fields = {2}}}, 4096, locale);
  const std::vector<std::string> names = {"abc",
                                          "ABC",
                                          "Abc",
                                          "abd",
                                          "abcd",
                                          "ab",
                                          "ab\xe7",
                                          "\xe0"
                                          "bc",
                                          "b",
                                          ""};
  auto c = MakeTable("stock", s, int(names.size()),
                     [&](TDataCursor& c, uint8_t* r, int i) { test::SetText(c, r, 2, names[size_t(i - 1)]); });
  for (const char* op : {">", ">=", "<", "<=", "=", "<>"}) {
    SCOPED_TRACE(op);
    std::set<std::string> want;
    for (const std::string& n : names) {
      int cmp = CompareLocaleText(locale, n, "abc", false);
      bool pass = std::string(op) == ">"    ? cmp > 0
                  : std::string(op) == ">=" ? cmp >= 0
                  : std::string(op) == "<"  ? cmp < 0
                  : std::string(op) == "<=" ? cmp <= 0
                  : std::string(op) == "="  ? cmp == 0
                                            : cmp != 0;
      if (pass) want.insert(n);
    }
    TFilter* f = c->AddFilter(std::string("Name ") + op + " 'abc'", {.estimate = true});
    EXPECT_EQ(f->Level, 2);
    EXPECT_EQ(f->Expression->EstimatedRows, int32_t(want.size()));
    c->ActivateFilter(f);
    std::set<std::string> got;
    uint32_t n = 0;
    while (c->VisibleRecords().FindNext(n)) got.insert(test::GetText(*c, ReadSlot(*c, n).data(), 2));
    EXPECT_EQ(got, want);
    c->DropFilter(f);
  }
}

// Conditions an index range would answer wrongly are read record by record:
// a prefix under a collation (the texts that begin with it are no run of
// keys), an order of LOWER texts (keys hold upper case), and a text longer
// than the field (its cut key would match the cut-off stored texts).
TEST_F(FilterTest, ConditionsNoRangeAnswersExactlyAreScanned) {
  KVDB_LOCAL_ONLY("reads the optimiser's estimates and bitmaps, which a server keeps to itself");
  for (uint32_t locale : {0u, 0x0409u}) {
    SCOPED_TRACE(locale);
    TableStructure s = test::MakeStructure(
        kStockFields, nullptr,
        {{.name = "ByName", .fields = {2}}, {.name = "ByNameCI", .fields = {2}, .case_insensitive = true}}, 4096,
        locale);
    const std::vector<std::string> names = {"aB", "Ab", "A", "\xe4x", "_a", "abcdefghij", "b"};
    auto c = MakeTable(locale ? "collated" : "bytes", s, int(names.size()),
                       [&](TDataCursor& c, uint8_t* r, int i) { test::SetText(c, r, 2, names[size_t(i - 1)]); });
    struct Case {
      const char* text;
      std::set<std::string> names;  // the collation ignores the accent of "\xe4"
      bool indexed_without_locale;
      bool indexed_with_locale;
    };
    const std::string ax = locale ? "\xe4x" : "";
    auto with = [&](std::set<std::string> s) {
      if (!ax.empty()) s.insert(ax);
      return s;
    };
    const std::vector<Case> cases = {
        {"Name LIKE 'A%'", {"Ab", "A"}, true, false},
        {"Name = 'a*'", with({"aB", "abcdefghij"}), true, false},
        {"LOWER(Name) < LOWER('b')", with({"aB", "Ab", "A", "_a", "abcdefghij"}), false, false},
        {"Name = 'abcdefghijk'", {}, false, false},
        {"UPPER(Name) = UPPER('ab')", {"aB", "Ab"}, true, true},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.text);
      TFilter* f = c->AddFilter(k.text);
      EXPECT_EQ(f->Level != 0, locale ? k.indexed_with_locale : k.indexed_without_locale);
      c->ActivateFilter(f);
      std::set<std::string> got;
      uint32_t n = 0;
      while (c->VisibleRecords().FindNext(n)) got.insert(test::GetText(*c, ReadSlot(*c, n).data(), 2));
      EXPECT_EQ(got, k.names);
      c->DropFilter(f);
    }
  }
}

TEST_F(FilterTest, NotAndConstantsLeaveDeletedRecordsOut) {
  KVDB_LOCAL_ONLY("reads the optimiser's estimates and bitmaps, which a server keeps to itself");
  TableStructure s = test::MakeStructure(kStockFields, nullptr, {{.name = "ByQty", .fields = {1}}});
  auto c = MakeTable("stock", s, 8, [](TDataCursor& c, uint8_t* r, int i) {
    if (i != 8) test::SetInt(c, r, 1, i % 4);  // 1 2 3 0 1 2 3 NULL
  });
  // Delete the second record (Qty 2).
  std::vector<uint8_t> r(c->GetRecordSize());
  c->SetToBegin();
  c->GetNextRecord(r.data());
  c->GetNextRecord(r.data());
  c->DeleteRecord(r.data());
  struct Case {
    const char* text;
    std::set<uint32_t> slots;
  };
  const std::vector<Case> cases = {
      {"NOT (Qty = 1)", {3, 4, 6, 7, 8}},
      {"1 = 1", {1, 3, 4, 5, 6, 7, 8}},
      {"1 = 0", {}},
      {"NOT (Qty <> 1)", {1, 5}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    TFilter* f = c->AddFilter(k.text);
    EXPECT_NE(f->Level, 0);
    c->ActivateFilter(f);
    std::set<uint32_t> got;
    uint32_t n = 0;
    while (c->VisibleRecords().FindNext(n)) got.insert(n);
    EXPECT_EQ(got, k.slots);
    EXPECT_EQ(c->GetRecordCount(), int64_t(k.slots.size()));
    c->DropFilter(f);
  }
}

}  // namespace
}  // namespace kvdb

// Key search from the outside: Find with whole and partial keys, exact and
// nearest, Locate through an index or by comparing records, the nearest
// search past the last key and the positions a failed search leaves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/error_codes.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::GetInt;
using test::GetText;
using test::IndexShape;
using test::SetInt;
using test::SetNull;
using test::SetText;

constexpr int kCat = 1, kName = 2, kQty = 3;
// Indexes of the table: primary (Cat, Name) unique, ByName, ByNameCI, ByQty.
constexpr uint8_t kPrimary = 0, kByName = 1, kByNameCI = 2, kByQty = 3;

class SearchTest : public test::CursorTest {
 protected:
  void SetUp() override {
    IndexShape primary{.name = "", .fields = {kCat, kName}, .unique = true};
    CreateTableFiles("s", test::MakeStructure({{.name = "Cat", .type = dtInteger},
                                               {.name = "Name", .type = dtString, .size = 16},
                                               {.name = "Qty", .type = dtInteger}},
                                              &primary,
                                              {{.name = "ByName", .fields = {kName}},
                                               {.name = "ByNameCI", .fields = {kName}, .case_insensitive = true},
                                               {.name = "ByQty", .fields = {kQty}}}));
    c_ = OpenCursor("s");
    const struct {
      int32_t cat;
      const char* name;
      int32_t qty;
    } rows[] = {{1, "apple", 5}, {1, "apricot", 7}, {1, "banana", 3}, {2, "Cherry", 9},
                {2, "date", 1},  {3, "elder", 4},   {3, "fig", 8}};
    for (const auto& row : rows) {
      std::vector<uint8_t> r = Record(row.cat, row.name);
      SetInt(*c_, r.data(), kQty, row.qty);
      c_->AppendRecord(r.data(), {.reposition = false});
    }
    c_->SetToBegin();
  }

  // Rows n00000, n00001, ... of category 10, each with its number as Qty.
  void AppendNumberedRows(int count) {
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "n%05d", i);
      std::vector<uint8_t> r = Record(10, name);
      SetInt(*c_, r.data(), kQty, i);
      c_->AppendRecord(r.data(), {.reposition = false});
    }
  }

  std::vector<uint8_t> Record(int32_t cat, const std::string& name) {
    std::vector<uint8_t> r = c_->CreateRecordBuffer();
    c_->InitRecord(r.data());
    SetInt(*c_, r.data(), kCat, cat);
    SetText(*c_, r.data(), kName, name);
    return r;
  }

  std::string CurrentName() {
    std::vector<uint8_t> r = c_->CreateRecordBuffer();
    if (c_->GetCurRecord(r.data()) != kStatusOk && !(c_->IsBOF() ^ c_->IsEOF())) return "<none>";
    std::memcpy(r.data(), c_->GetCurrentRecordData(), r.size());
    return GetText(*c_, r.data(), kName);
  }

  std::unique_ptr<TDataCursor> c_;
};

TEST_F(SearchTest, FindWithWholeAndPartialKeys) {
  struct Case {
    int32_t cat;
    std::string name;
    int32_t field_count;
    uint16_t partial;
    bool nearest;
    bool found;
    std::string stands_on;
  } cases[] = {
      {1, "banana", 0, 0, false, true, "banana"},  // the whole unique key
      {1, "apricot", 2, 0, false, true, "apricot"},
      {2, "", 1, 0, false, true, "Cherry"},  // the first field only
      {3, "", 1, 0, false, true, "elder"},
      {1, "apr", 1, 3, false, true, "apricot"},  // first field and a 3-character prefix
      {1, "apx", 1, 2, false, true, "apple"},    // a 2-character prefix: the first "ap"
      {1, "bz", 1, 2, false, false, ""},
      {1, "blueberry", 0, 0, true, false, "Cherry"},  // nearest: the next key (2, "Cherry")
      {9, "", 0, 0, true, false, "fig"},              // nearest past the last key: the last record
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.cat) + " " + k.name);
    std::vector<uint8_t> key = Record(k.cat, k.name), out = c_->CreateRecordBuffer();
    c_->SetToBegin();
    EXPECT_EQ(c_->Find(false, key.data(), out.data(), k.partial, k.nearest, k.field_count), k.found);
    if (!k.stands_on.empty()) {
      EXPECT_EQ(GetText(*c_, c_->GetCurrentRecordData(), kName), k.stands_on);
      if (k.found) EXPECT_EQ(GetText(*c_, out.data(), kName), k.stands_on);
    }
  }
}

TEST_F(SearchTest, AFailedExactFindLeavesTheCursorWhereItWas) {
  std::vector<uint8_t> key = Record(3, "elder"), out = c_->CreateRecordBuffer();
  ASSERT_TRUE(c_->Find(false, key.data(), out.data(), 0, false, 0));
  const int32_t before = c_->GetRecordNumber();
  std::vector<uint8_t> missing = Record(2, "dates");
  EXPECT_FALSE(c_->Find(false, missing.data(), out.data(), 0, false, 0));
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0));
  EXPECT_EQ(c_->GetRecordNumber(), before);
  EXPECT_EQ(GetText(*c_, c_->GetCurrentRecordData(), kName), "elder");
}

// A search by whole key finds its record without counting its place in the
// index: the place is counted when asked, and steps go on from it.
TEST_F(SearchTest, AFoundRecordCountsItsPlaceWhenAskedAndStepsOnFromIt) {
  const struct {
    int32_t cat;
    const char* name;
    bool nearest;
    int32_t number;
    const char* next;
    const char* prior;
  } cases[] = {
      {1, "apple", false, 1, "apricot", ""},       {1, "banana", false, 3, "Cherry", "apricot"},
      {2, "date", false, 5, "elder", "Cherry"},    {3, "fig", false, 7, "", "elder"},
      {1, "blueberry", true, 4, "date", "banana"},  // nearest: (2, "Cherry")
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> key = Record(k.cat, k.name), out = c_->CreateRecordBuffer();
    c_->SetToBegin();
    c_->Find(false, key.data(), out.data(), 0, k.nearest, 0);
    EXPECT_EQ(c_->GetRecordNumber(), k.number);
    if (*k.next) {
      ASSERT_EQ(c_->GetNextRecord(out.data()), kStatusOk);
      EXPECT_EQ(GetText(*c_, out.data(), kName), k.next);
      EXPECT_EQ(c_->GetRecordNumber(), k.number + 1);
    }
    c_->Find(false, key.data(), out.data(), 0, k.nearest, 0);
    if (*k.prior) {
      ASSERT_EQ(c_->GetPriorRecord(out.data()), kStatusOk);
      EXPECT_EQ(GetText(*c_, out.data(), kName), k.prior);
      EXPECT_EQ(c_->GetRecordNumber(), k.number - 1);
    }
  }
}

// Steps from a record found by key cross leaves either way and still know
// their places, whether or not the place was asked for before the steps.
TEST_F(SearchTest, StepsFromAFoundRecordAcrossLeavesKeepTheirPlaces) {
  constexpr int kRows = 3000;
  AppendNumberedRows(kRows);
  // The seven rows of the fixture come first (categories 1 to 3).
  for (int at : {0, 1500, 2999}) {
    for (bool ask_first : {false, true}) {
      for (int steps : {1, 700}) {
        SCOPED_TRACE(std::to_string(at) + " " + std::to_string(ask_first) + " " + std::to_string(steps));
        char name[16];
        std::snprintf(name, sizeof name, "n%05d", at);
        std::vector<uint8_t> key = Record(10, name), out = c_->CreateRecordBuffer();
        for (bool forward : {true, false}) {
          ASSERT_TRUE(c_->Find(false, key.data(), out.data(), 0, false, 0));
          if (ask_first) EXPECT_EQ(c_->GetRecordNumber(), 8 + at);
          int moved = 0;
          while (moved < steps &&
                 (forward ? c_->GetNextRecord(out.data()) : c_->GetPriorRecord(out.data())) == kStatusOk)
            ++moved;
          const int expected = forward ? std::min(at + steps, kRows - 1) : std::max(at - steps, -7);
          EXPECT_EQ(moved, std::abs(expected - at));
          // A step that ran into an end leaves the buffer empty.
          if (moved < steps) continue;
          EXPECT_EQ(c_->GetRecordNumber(), 8 + expected);
          if (expected >= 0) EXPECT_EQ(GetInt(*c_, out.data(), kQty), expected);
        }
      }
    }
  }
}

// Probes by whole key on a table opened afresh (records read from the file,
// not from the cache the appends filled) see what another cursor changed or
// deleted between them, at the ends of the index as in its middle.
TEST_F(SearchTest, ProbesSeeChangesAndDeletionsOfAnotherCursorBetweenThem) {
  constexpr int kRows = 3000;
  AppendNumberedRows(kRows);
  c_.reset();
  c_ = OpenCursor("s");
  std::unique_ptr<TDataCursor> other = OpenCursor("s");
  auto key_of = [&](int at) {
    char name[16];
    std::snprintf(name, sizeof name, "n%05d", at);
    return Record(10, name);
  };
  enum class Act { kProbe, kNearest, kChange, kDelete };
  const struct Step {
    Act act;
    int at;
    bool found;
    int32_t qty;  // the Qty the probe reads (a change: the Qty written)
  } steps[] = {
      {Act::kProbe, 1200, true, 1200},
      {Act::kChange, 1200, true, -1200},
      {Act::kProbe, 1200, true, -1200},
      {Act::kProbe, 1201, true, 1201},
      {Act::kDelete, 1201, true, 0},
      {Act::kProbe, 1201, false, 0},
      {Act::kProbe, 1202, true, 1202},
      {Act::kProbe, 0, true, 0},
      {Act::kProbe, kRows - 1, true, kRows - 1},
      {Act::kChange, 0, true, -1},
      {Act::kProbe, 0, true, -1},
      {Act::kDelete, kRows - 1, true, 0},
      {Act::kProbe, kRows - 1, false, 0},
      {Act::kNearest, 99999, false, kRows - 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << int(step.act) << " " << step.at);
    std::vector<uint8_t> key = key_of(step.at), out = c_->CreateRecordBuffer();
    switch (step.act) {
      case Act::kProbe:
      case Act::kNearest: {
        const bool nearest = step.act == Act::kNearest;
        EXPECT_EQ(c_->Find(false, key.data(), out.data(), 0, nearest, 0), step.found);
        if (step.found || nearest) {
          EXPECT_EQ(GetInt(*c_, out.data(), kQty), step.qty);
        } else {
          EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0));
        }
        break;
      }
      case Act::kChange:
        ASSERT_TRUE(other->Find(false, key.data(), out.data(), 0, false, 0));
        ASSERT_EQ(other->GetCurRecord(out.data(), true), kStatusOk);
        SetInt(*other, out.data(), kQty, step.qty);
        other->ModifyRecord(out.data());
        break;
      case Act::kDelete:
        ASSERT_TRUE(other->Find(false, key.data(), out.data(), 0, false, 0));
        other->DeleteRecord(out.data());
        break;
    }
  }
}

// A record a walk of the index found for a key is taken without a search
// when it still carries that key; otherwise the caller is told to search.
TEST_F(SearchTest, ARecordTakenByKeyStandsWhereASearchLeavesTheCursor) {
  // The walk of the index it relies on is a local cursor's.
  if (c_->IsRemote()) GTEST_SKIP();
  // Records were appended in key order: record n holds the n-th key.
  const struct {
    int32_t cat;
    const char* name;
    int32_t record;
    bool taken;
  } cases[] = {
      {1, "banana", 3, true},  {2, "Cherry", 4, true},
      {3, "fig", 7, true},     {1, "banana", 5, false},  // record 5 carries another key
      {1, "banana", 0, false}, {1, "banana", 99, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " " + std::to_string(k.record));
    std::vector<uint8_t> rec = Record(k.cat, k.name), key(c_->KeyLength()), out = c_->CreateRecordBuffer();
    c_->BuildKey(rec.data(), key.data());
    c_->SetToBegin();
    ASSERT_EQ(c_->TakeKeyedRecord(key.data(), k.record, out.data()), k.taken);
    if (!k.taken) continue;
    EXPECT_EQ(GetText(*c_, out.data(), kName), k.name);
    EXPECT_EQ(c_->GetRecordNumber(), k.record);
    if (k.record < 7) {
      ASSERT_EQ(c_->GetNextRecord(out.data()), kStatusOk);
      EXPECT_EQ(c_->GetRecordNumber(), k.record + 1);
    }
  }
  // A deleted record is not taken.
  std::vector<uint8_t> rec = Record(2, "date"), key(c_->KeyLength()), out = c_->CreateRecordBuffer();
  c_->BuildKey(rec.data(), key.data());
  ASSERT_TRUE(c_->Find(false, rec.data(), out.data(), 0, false, 0));
  c_->DeleteRecord(out.data());
  EXPECT_FALSE(c_->TakeKeyedRecord(key.data(), 5, out.data()));
}

TEST_F(SearchTest, ANearestSeekPastTheLastKeyStandsOnTheLastRecordAtTheEnd) {
  KVDB_LOCAL_ONLY("seeks in the index tree, which only a local cursor holds");
  c_->SelectIndex(kByQty);
  c_->ResetRange();
  std::vector<uint8_t> key(c_->KeyLength(), 0), rec = Record(0, "x");
  SetInt(*c_, rec.data(), kQty, 100);
  c_->BuildKey(rec.data(), key.data());
  EXPECT_FALSE(c_->SeekKey(key.data(), true));
  EXPECT_TRUE(c_->IsEOF());
  EXPECT_FALSE(c_->IsBOF());
  EXPECT_EQ(c_->GetCurrentKey()[0], 1);
  std::vector<uint8_t> r = c_->CreateRecordBuffer();
  ASSERT_EQ(c_->GetPriorRecord(r.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c_, r.data(), kQty), 9);
  // Within a range, a key past the range's end stands on its last record.
  std::vector<uint8_t> lo = Record(0, ""), hi = Record(0, "");
  SetInt(*c_, lo.data(), kQty, 3);
  SetInt(*c_, hi.data(), kQty, 5);
  c_->SetRange(false, lo.data(), 1, hi.data(), 1);
  EXPECT_EQ(c_->GetRecordCount(), 3);
  EXPECT_FALSE(c_->SeekKey(key.data(), true));
  EXPECT_EQ(GetInt(*c_, c_->GetCurrentRecordData(), kQty), 5);
}

TEST_F(SearchTest, LocateUsesALeadingIndexOnlyWithoutAnotherIndexsRange) {
  struct Case {
    const char* name;
    bool case_insensitive;
    uint16_t partial;
    bool found;
    const char* stands_on;
  } cases[] = {
      {"date", false, 0, true, "date"},    {"DATE", false, 0, false, nullptr},  // case matters without the option
      {"DATE", true, 0, true, "date"},                                          // through the case-insensitive index
      {"cherry", true, 0, true, "Cherry"}, {"apx", false, 2, true, "apple"},    // a prefix of the last field
      {"zzz", false, 0, false, nullptr},
  };
  const int16_t fields[] = {kName};
  for (uint8_t own : {kPrimary, kByName, kPhysicalOrder}) {
    c_->SelectIndex(own);
    c_->ResetRange();
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + " in index " + std::to_string(own));
      std::vector<uint8_t> rec = Record(0, k.name), out = c_->CreateRecordBuffer();
      c_->SetToBegin();
      EXPECT_EQ(c_->Locate(1, fields, rec.data(), out.data(), k.partial, k.case_insensitive), k.found);
      if (k.stands_on) {
        EXPECT_EQ(GetText(*c_, out.data(), kName), k.stands_on);
        EXPECT_EQ(GetText(*c_, c_->GetCurrentRecordData(), kName), k.stands_on);
        EXPECT_EQ(c_->CurrentIndexNumber(), own);
      } else {
        EXPECT_TRUE(c_->IsBOF());  // back where it stood
      }
    }
  }
  // With a range on another index, Locate compares records within the range.
  c_->SelectIndex(kByQty);
  std::vector<uint8_t> lo = Record(0, ""), hi = Record(0, "");
  SetInt(*c_, lo.data(), kQty, 4);
  SetInt(*c_, hi.data(), kQty, 9);
  c_->SetRange(false, lo.data(), 1, hi.data(), 1);
  std::vector<uint8_t> rec = Record(0, "date"), out = c_->CreateRecordBuffer();
  EXPECT_FALSE(c_->Locate(1, fields, rec.data(), out.data(), 0, false));  // qty 1: outside
  rec = Record(0, "fig");
  EXPECT_TRUE(c_->Locate(1, fields, rec.data(), out.data(), 0, false));
  EXPECT_EQ(GetInt(*c_, out.data(), kQty), 8);
}

TEST_F(SearchTest, IndexChoiceForLocate) {
  uint8_t n = 99;
  const int16_t name[] = {kName}, cat_name[] = {kCat, kName}, cat[] = {kCat}, qty_name[] = {kQty, kName};
  EXPECT_TRUE(c_->FindIndexForFields(1, name, n, false, false));
  EXPECT_EQ(n, kByName);
  EXPECT_TRUE(c_->FindIndexForFields(1, name, n, false, true));
  EXPECT_EQ(n, kByNameCI);
  EXPECT_TRUE(c_->FindIndexForFields(2, cat_name, n, false, false));
  EXPECT_EQ(n, kPrimary);
  EXPECT_TRUE(c_->FindIndexForFields(1, cat, n, false, false));  // a leading field
  EXPECT_EQ(n, kPrimary);
  EXPECT_FALSE(c_->FindIndexForFields(2, qty_name, n, false, false));
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

TEST_F(SearchTest, AnEntryNamingASlotPastTheDataFileIsIndexCorruptionNotANewRecord) {
  KVDB_LOCAL_ONLY("writes into the index file directly");
  c_->CloseCursor();
  c_ = OpenCursor("s", true);
  const uint32_t slots = c_->GetPhysicalRecordCount();
  std::vector<uint8_t> rec = Record(9, "ghost"), key(c_->KeyLength(), 0), out = c_->CreateRecordBuffer();
  c_->BuildKey(rec.data(), key.data());
  c_->AddKey(key.data(), int32_t(slots + 1));
  EXPECT_EQ(test::RaisedCode([&] { c_->Find(false, rec.data(), out.data(), 0, false, 0); }), KVDB_INDEXCORRUPT);
  EXPECT_EQ(c_->GetPhysicalRecordCount(), slots);
  c_->RemoveKey(key.data());
}

}  // namespace
}  // namespace kvdb

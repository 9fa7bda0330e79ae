// Wide-string (UTF-16) columns through SQL: text beyond Windows-1252 and
// surrogate pairs stored by INSERT, read back whole in live and canned
// results, filtered by WHERE with comparisons, LIKE and the text functions,
// compared with narrow text, and cut by UPDATE at the column's size without
// splitting a pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/coding.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/wide_text.h"
#include "engine/sql/param_values.h"
#include "tests/support/sql_fixture.h"

namespace kvdb::test {
namespace {

// A parameter: an integer, a wide text (UTF-16, subtype 32) or a narrow one.
using Param = std::variant<int32_t, std::u16string, std::string>;

// Works in two passes: the first builds the descriptors and adds up the offsets, the second fills
// a record whose full size is then known. Each slot is one flag byte followed by physical_size
// value bytes, so {1, "a", kOmega} gets offsets 0, 5 and 8 and a 20-byte record. Field numbers
// start at 1 and follow the order of the question marks in the SQL.
ParamValues MakeParams(const std::vector<Param>& params) {
  ParamValues out;
  uint32_t offset = 0;
  for (const Param& p : params) {
    FieldDescriptor d;
    d.number = int16_t(out.descriptors.size() + 1);
    if (std::holds_alternative<int32_t>(p)) {
      d.data_type = dtInteger;
      d.physical_size = 4;
    } else if (auto* w = std::get_if<std::u16string>(&p)) {
      d.data_type = dtString;
      d.sub_type = dstWideChar;
      // Two bytes for each code unit plus one closing zero byte, so kOmega with its five units
      // takes 11. An empty text still has a size of 1.
      d.physical_size = uint16_t(2 * w->size() + 1);
    } else {
      d.data_type = dtString;
      d.physical_size = uint16_t(std::get<std::string>(p).size() + 1);
    }
    d.offset = uint16_t(offset);
    offset += 1 + d.physical_size;
    out.descriptors.push_back(d);
  }
  // The zero fill also supplies the terminators: the second pass copies only the characters and
  // leaves the last byte of each text slot untouched.
  out.record.assign(offset, 0);
  for (size_t i = 0; i < params.size(); ++i) {
    uint8_t* slot = out.record.data() + out.descriptors[i].offset;
    // A nonzero flag marks the value as present, so an empty string is passed as an empty text and
    // not as NULL. Param has no way to express NULL.
    slot[0] = 1;
    if (auto* n = std::get_if<int32_t>(&params[i]))
      PutI32(slot + 1, *n);
    else if (auto* w = std::get_if<std::u16string>(&params[i]))
      for (size_t u = 0; u < w->size(); ++u) PutU16(slot + 1 + 2 * u, uint16_t((*w)[u]));  // then the zero byte
    else
      std::memcpy(slot + 1, std::get<std::string>(params[i]).data(), std::get<std::string>(params[i]).size());
  }
  return out;
}

// Rows: id, narrow n, wide ws. Rows 3 and 4 come from narrow literals.
const std::u16string kOmega = u"\u03A9mega";
const std::u16string kSmile = u"a\U0001F600b";  // four units, three characters
const std::u16string kNihongo = u"\u65E5\u672C\u8A9E";

// GoogleTest builds a new fixture for each TEST_F, so each test starts from the same five rows and
// may update them freely.
class WideSqlTest : public SqlTest {
 protected:
  WideSqlTest() {
    session_->SetPrivateDir(private_.path());
    Run("CREATE TABLE w (id INTEGER, n VARCHAR(10), ws WIDECHAR(6))");
    Run("INSERT INTO w (id, n, ws) VALUES (?, ?, ?)", {1, std::string("a"), kOmega});
    Run("INSERT INTO w (id, n, ws) VALUES (?, ?, ?)", {2, std::string("b"), kSmile});
    Run("INSERT INTO w (id, n, ws) VALUES (3, 'plain', 'plain')");
    // \xE9 is a single Windows-1252 byte here, and widening turns it into U+00E9 in ws. Row 4 thus
    // covers a character that is outside ASCII but exists in both encodings.
    Run("INSERT INTO w (id, n, ws) VALUES (4, '\xE9', '\xE9')");
    // n is left out and stays NULL in this row, so comparisons such as ws = n cannot select it.
    Run("INSERT INTO w (id, ws) VALUES (?, ?)", {5, kNihongo});
  }

  // Prepares and executes one statement, with live choosing whether a live result is requested.
  // The statement is returned so that callers can hold on to it while they read its cursor.
  std::unique_ptr<TQueryStatement> Run(const std::string& sql, const std::vector<Param>& params = {},
                                       bool live = false) {
    auto s = NewStatement();
    s->RequestLive = live;
    s->Prepare(sql);
    s->Execute(MakeParams(params), false, nullptr);
    return s;
  }

  // Every visible column of every row as UTF-16: texts as they are (narrow
  // ones widened), integers in digits, NULL as "NULL".
  static std::vector<std::vector<std::u16string>> Rows(TDataCursor& c) {
    // Collects into strings so that a whole result can be compared with a literal table in one
    // expectation, whatever the column types are.
    std::vector<std::vector<std::u16string>> rows;
    std::vector<uint8_t> record = c.CreateRecordBuffer();
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == 0) {
      std::vector<std::u16string> row;
      for (const FieldDescriptor& d : c.FieldDescriptors()) {
        if (d.number <= 0 || d.IsHidden()) continue;
        bool is_null = false;
        // A fresh zeroed buffer for each field keeps bytes of an earlier value out of this one.
        // The two spare bytes guarantee a terminator for the narrow branch, which reads up to the
        // first zero.
        std::vector<uint8_t> bytes(size_t(d.physical_size) + 2, 0);
        c.GetFieldValue(d.number, record.data(), is_null, bytes.data());
        if (is_null)
          row.push_back(u"NULL");
        else if (d.data_type == dtInteger)
          row.push_back(WidenText(std::to_string(GetI32(bytes.data()))));
        else if (d.sub_type == dstWideChar)
          row.push_back(ReadWideUnits(bytes.data(), d.physical_size));
        else
          row.push_back(WidenText(reinterpret_cast<const char*>(bytes.data())));
      }
      rows.push_back(row);
    }
    // Sorting makes the comparison independent of the order in which the engine returns rows, so
    // this helper cannot check ORDER BY. Ids are compared as text here, which agrees with numeric
    // order only while they have one digit.
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Reads the ids from the first visible column, so queries must select an integer there; a NULL
  // would make std::stoi throw. Duplicates are kept, which exposes a row that a join returns
  // twice.
  std::vector<int32_t> Ids(const std::string& sql, const std::vector<Param>& params = {}) {
    auto s = Run(sql, params);
    std::vector<int32_t> ids;
    for (const auto& row : Rows(*s->GetResultCursor())) ids.push_back(std::stoi(NarrowText(row.at(0))));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::u16string WideOf(int32_t id) {
    auto s = Run("SELECT ws FROM w WHERE id = ?", {id});
    const auto rows = Rows(*s->GetResultCursor());
    // Anything but exactly one row gives the marker text, so a lost or duplicated row fails the
    // caller's comparison instead of indexing an empty vector.
    return rows.size() == 1 ? rows[0].at(0) : u"<missing>";
  }

  // As a member it is constructed before the constructor body runs, which hands its path to the
  // session.
  TempDir private_;
};

using WideRows = std::vector<std::vector<std::u16string>>;

TEST_F(WideSqlTest, InsertedWideTextComesBackWholeInLiveAndCannedResults) {
  const WideRows expected{{u"1", kOmega}, {u"2", kSmile}, {u"3", u"plain"}, {u"4", u"\u00E9"}, {u"5", kNihongo}};
  auto live = Run("SELECT id, ws FROM w", {}, true);
  // Stops the test if the engine fell back to a canned result, since the comparison below would
  // then say nothing about live reading.
  ASSERT_TRUE(live->Query()->ResultLive);
  EXPECT_EQ(Rows(*live->GetResultCursor()), expected);

  // DISTINCT is what makes this result canned, as the assertion below confirms.
  auto canned = Run("SELECT DISTINCT id, ws FROM w");
  ASSERT_FALSE(canned->Query()->ResultLive);
  TDataCursor& c = *canned->GetResultCursor();
  EXPECT_EQ(Rows(c), expected);
  // The canned column stays a wide column of the same size.
  const FieldDescriptor& ws = c.GetFieldDescriptor(2);
  EXPECT_EQ(ws.sub_type, dstWideChar);
  EXPECT_EQ(ws.size, 6);
}

// Positions and counts are in characters, not code units: SUBSTRING(ws FROM 2 FOR 2) on kSmile
// yields the pair and b, which is three units. Each case also checks the column's subtype, because
// a result narrowed on the way would lose the pair.
TEST_F(WideSqlTest, ComputedWideColumnsOfACannedResultStayWide) {
  struct Case {
    const char* select;
    std::u16string row1;  // the value for id 1 (kOmega, n = "a")
    std::u16string row2;  // for id 2 (kSmile, n = "b")
  } cases[] = {
      {"UPPER(ws)", u"\u03A9MEGA", u"A\U0001F600B"},
      {"LOWER(ws)", u"\u03C9mega", kSmile},
      {"ws + n", kOmega + u"a", kSmile + u"b"},
      {"n + ws", u"a" + kOmega, u"b" + kSmile},
      {"SUBSTRING(ws FROM 2 FOR 2)", u"me", u"\U0001F600b"},
      {"LEFT(ws, 2)", u"\u03A9m", u"a\U0001F600"},
      {"RIGHT(ws, 1)", u"a", u"b"},
      {"REPLACE('m' WITH '\xB5' IN ws)", u"\u03A9\u00B5ega", kSmile},
      {"TRIM(LEADING 'a' FROM ws)", kOmega, u"\U0001F600b"},
      {"CAST(n AS WIDECHAR(3))", u"a", u"b"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.select);
    auto s = Run(std::string("SELECT id, ") + k.select + " FROM w WHERE id <= 2 ORDER BY id");
    ASSERT_FALSE(s->Query()->ResultLive);
    TDataCursor& c = *s->GetResultCursor();
    EXPECT_EQ(c.GetFieldDescriptor(2).sub_type, dstWideChar);
    EXPECT_EQ(Rows(c), (WideRows{{u"1", k.row1}, {u"2", k.row2}}));
  }
}

// Each case lists its expected ids in ascending order, as Ids returns them. LENGTH(ws) = 3 finds
// row 2 although it holds four units. In the BETWEEN case row 4 drops out because U+00E9 lies
// above 'q'.
TEST_F(WideSqlTest, WhereFiltersWideColumnsByEveryCharacter) {
  struct Case {
    const char* where;
    std::vector<Param> params;
    std::vector<int32_t> ids;
  } cases[] = {
      {"ws = ?", {kSmile}, {2}},
      {"ws = ?", {std::u16string(u"a\U0001F601b")}, {}},  // differs in the pair's second half only
      {"ws <> ?", {kOmega}, {2, 3, 4, 5}},
      // Narrow text meets wide text widened from Windows-1252.
      {"ws = 'plain'", {}, {3}},
      {"ws = '\xE9'", {}, {4}},
      {"ws = n", {}, {3, 4}},
      {"ws = ?", {std::string("plain")}, {3}},
      {"ws LIKE ?", {std::u16string(u"%\U0001F600%")}, {2}},
      {"ws LIKE 'a_b'", {}, {2}},  // the pair is one character
      {"ws LIKE ?", {std::u16string(u"\u03A9%")}, {1}},
      {"ws NOT LIKE '%a%'", {}, {4, 5}},
      {"UPPER(ws) = ?", {std::u16string(u"\u03A9MEGA")}, {1}},
      {"LOWER(ws) = ?", {std::u16string(u"\u03C9mega")}, {1}},
      {"LENGTH(ws) = 3", {}, {2, 5}},
      {"SUBSTRING(ws FROM 2 FOR 1) = ?", {std::u16string(u"\U0001F600")}, {2}},
      {"POS(? IN ws) = 2", {std::u16string(u"\u672C")}, {5}},
      {"TRIM(BOTH 'a' FROM ws) = ?", {std::u16string(u"\U0001F600b")}, {2}},
      {"ws + n = ?", {std::u16string(kOmega + u"a")}, {1}},
      {"ws IN (?, 'plain')", {kNihongo}, {3, 5}},
      // Locale 0 orders by code units.
      {"ws > ?", {std::u16string(u"\u03A9")}, {1, 5}},
      {"ws BETWEEN 'a' AND 'q'", {}, {2, 3}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.where);
    EXPECT_EQ(Ids(std::string("SELECT id FROM w WHERE ") + k.where, k.params), k.ids);
  }
}

// The last two rows of v are decoys. '?mega' would match row 1 if ws were narrowed for the
// comparison, and 'a' would match row 2 if its little-endian bytes 61 00 were read as narrow text.
TEST_F(WideSqlTest, AJoinComparesWideWithNarrowText) {
  Run("CREATE TABLE v (s VARCHAR(10))");
  Run("INSERT INTO v (s) VALUES ('plain')");
  Run("INSERT INTO v (s) VALUES ('\xE9')");
  Run("INSERT INTO v (s) VALUES ('?mega')");  // what narrowing would make of row 1
  Run("INSERT INTO v (s) VALUES ('a')");      // the first character of row 2
  // The pass without an index must come first, because the index created in the second pass stays.
  // The same queries must give the same ids both times.
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "v.s indexed" : "no index");
    if (indexed) Run("CREATE INDEX ByS ON v (s)");
    EXPECT_EQ(Ids("SELECT w.id FROM w, v WHERE w.ws = v.s"), (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(Ids("SELECT w.id FROM w JOIN v ON v.s = w.ws"), (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(Ids("SELECT w.id FROM w WHERE ws IN (SELECT s FROM v)"), (std::vector<int32_t>{3, 4}));
  }
}

// The column holds six units. "abcde" plus a pair needs seven, and a plain cut at six would leave
// half a pair, so only five units are stored. Three pairs and an x also make seven, but there the
// cut falls between characters and all six units stay.
TEST_F(WideSqlTest, UpdateKeepsOrCutsAtTheColumnSizeWithoutSplittingAPair) {
  struct Case {
    std::u16string value;
    std::u16string stored;
  } cases[] = {
      {u"abcde\U0001F600", u"abcde"},          // the pair would need units 6 and 7
      {u"abcd\U0001F600", u"abcd\U0001F600"},  // exactly six units
      {u"\U0001F600\U0001F600\U0001F600x", u"\U0001F600\U0001F600\U0001F600"},
      {u"\u03A9\u03A9\u03A9\u03A9\u03A9\u03A9\u03A9", u"\u03A9\u03A9\u03A9\u03A9\u03A9\u03A9"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(NarrowText(k.value));
    auto s = Run("UPDATE w SET ws = ? WHERE id = 1", {k.value});
    // An overlong value is shortened and the row still counts as updated; it is not rejected.
    EXPECT_EQ(s->RowsAffected(), 1);
    EXPECT_EQ(WideOf(1), k.stored);
  }
  // An expression on the column itself, and a narrow value into it.
  Run("UPDATE w SET ws = ws + '!' WHERE id = 2");
  // Four units plus one make five, which fits the column, so nothing is cut here.
  EXPECT_EQ(WideOf(2), kSmile + u"!");
  Run("UPDATE w SET ws = UPPER(n) WHERE id = 3");
  EXPECT_EQ(WideOf(3), u"PLAIN");
  // Other rows keep their values.
  EXPECT_EQ(WideOf(5), kNihongo);
}

TEST_F(WideSqlTest, InsertSelectCopiesWideTextWholeAndNarrowColumnsGetItsWindows1252Form) {
  Run("CREATE TABLE c (id INTEGER, ws WIDECHAR(6), n VARCHAR(10))");
  Run("INSERT INTO c (id, ws, n) SELECT id, ws, ws FROM w");
  auto s = Run("SELECT id, ws, n FROM c");
  EXPECT_EQ(Rows(*s->GetResultCursor()), (WideRows{{u"1", kOmega, u"?mega"},
                                                   {u"2", kSmile, u"a?b"},
                                                   {u"3", u"plain", u"plain"},
                                                   {u"4", u"\u00E9", u"\u00E9"},
                                                   {u"5", kNihongo, u"???"}}));
}

// The first SELECT decides the type of the column, and rows of the second are converted to it.
// With the wide table first, \xE9 widens to U+00E9; with the narrow table first, kSmile is reduced
// to a?b.
TEST_F(WideSqlTest, AUnionWidensTheNarrowRowsOfAWideColumn) {
  Run("CREATE TABLE m (k INTEGER, s VARCHAR(10))");
  Run("INSERT INTO m (k, s) VALUES (9, 'narr\xE9')");
  auto wide = Run("SELECT id, ws FROM w WHERE id = 2 UNION ALL SELECT k, s FROM m");
  EXPECT_EQ(Rows(*wide->GetResultCursor()), (WideRows{{u"2", kSmile}, {u"9", u"narr\u00E9"}}));
  auto narrow = Run("SELECT k, s FROM m UNION ALL SELECT id, ws FROM w WHERE id = 2");
  EXPECT_EQ(Rows(*narrow->GetResultCursor()), (WideRows{{u"2", u"a?b"}, {u"9", u"narr\u00E9"}}));
}

// The first units decide the order: 'a' is 0061, 'p' 0070, then 00E9, 03A9 and 65E5, which gives
// rows 2, 3, 4, 1, 5. TOP 3 with DESC must take its rows after sorting, hence 5, 1, 4.
TEST_F(WideSqlTest, OrderByAWideColumnFollowsItsCodeUnits) {
  // Stored little-endian, U+00E9 ("e9 00") would sort after U+03A9 ("a9 03")
  // by bytes; by code units it comes before. The table has no locale.
  auto in_order = [&](const std::string& sql) {
    // Reads the cursor directly instead of through Rows or Ids, because both sort what they return
    // and would hide a wrong order.
    auto s = Run(sql);
    TDataCursor& c = *s->GetResultCursor();
    std::vector<int32_t> ids;
    std::vector<uint8_t> record = c.CreateRecordBuffer();
    uint8_t value[8] = {};
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == 0) {
      bool is_null = false;
      // Field 1 is the id, so the queries must select it first. The null flag can be ignored
      // because each row of w is inserted with an id.
      c.GetFieldValue(1, record.data(), is_null, value);
      ids.push_back(GetI32(value));
    }
    return ids;
  };
  const struct {
    const char* sql;
    std::vector<int32_t> ids;
  } cases[] = {
      {"SELECT id, ws FROM w ORDER BY ws", {2, 3, 4, 1, 5}},
      {"SELECT id, ws FROM w ORDER BY ws DESC", {5, 1, 4, 3, 2}},
      {"SELECT id, ws FROM w ORDER BY ws DESC TOP 3", {5, 1, 4}},
      {"SELECT id, ws FROM w WHERE id > 2 ORDER BY ws, id", {3, 4, 5}},
  };
  for (const auto& tc : cases) EXPECT_EQ(in_order(tc.sql), tc.ids) << tc.sql;
}

}  // namespace
}  // namespace kvdb::test

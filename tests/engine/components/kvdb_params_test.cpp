// Parameters: reading ":name" markers out of SQL texts, sharing by name, the
// native value formats, and the engine's descriptors, value record and BLOB
// list in both directions (also through a statement's "?" markers).
#include "engine/components/kvdb_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/core/coding.h"
#include "engine/core/data_types.h"
#include "engine/core/numeric_routines.h"
#include "engine/expr/value.h"
#include "engine/sql/query_statement.h"
#include "tests/support/cursor_data_set.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using namespace db;

// ---- ParseSQL ----

struct Statement {
  // The statement with its markers replaced by "?", including the ";" and the blanks or comments
  // that follow it.
  std::string text;
  // Marker names in text order, with repeats kept as separate entries, so the n-th name belongs to
  // the n-th "?".
  std::vector<std::string> params;
  int32_t line, column;  // where the statement began
};

// Reads every statement of `sql`, each with create set.
std::vector<Statement> ReadAll(std::string_view sql) {
  // Position, line and column all count from 1, and ParseSQL moves them on to the start of the
  // next statement. The loop therefore ends once position passes the length of the text, and an
  // empty text gives no statements.
  std::vector<Statement> out;
  TKVDBParams params;
  size_t position = 1;
  int32_t line = 1, column = 1;
  while (position <= sql.size()) {
    Statement s;
    s.text = params.ParseSQL(sql, position, line, column, s.line, s.column, true);
    // One list serves the whole text, so the names have to be copied out before the next call.
    // RawItem gives the entry at its own index; Items could lead to the parameter it shares with,
    // whose name may differ in case.
    for (int i = 0; i < params.Count(); ++i) s.params.push_back(params.RawItem(i).Name());
    out.push_back(std::move(s));
  }
  return out;
}

// Each text holds a single statement, so its whole result is in s[0]. A doubled quote inside a
// quoted name stands for one quote, as it does in SQL: the name written "say ""hi""" becomes say
// "hi".
TEST(ParseSQL, MarkersBecomeQuestionMarksOutsideQuotesBracketsAndComments) {
  struct Case {
    const char* sql;
    const char* text;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"select * from ITEM where IITEM = :IITEM", "select * from ITEM where IITEM = ?", {"IITEM"}},
      {"a = :\"my name\" and b = :[other one]", "a = ? and b = ?", {"my name", "other one"}},
      {"a = :\"say \"\"hi\"\"\"", "a = ?", {"say \"hi\""}},
      {"a = ':x' and b = \":y\" and c = [:z]", "a = ':x' and b = \":y\" and c = [:z]", {}},
      {"a = 'it''s :x' and b = :b", "a = 'it''s :x' and b = ?", {"b"}},
      {"a = 1 -- :x\nand b = /* :y */ :c", "a = 1 -- :x\nand b = /* :y */ ?", {"c"}},
      {"x = :a_1!$@\xE9 + 1", "x = ? + 1", {"a_1!$@\xE9"}},
      // A ":" without a name stays as it is: no "?" without a parameter.
      {"a = : b, c = :c", "a = : b, c = ?", {"c"}},
      {"a := 1 and b = :", "a := 1 and b = :", {}},
      // Shared names in any case give a parameter each.
      {"a = :A or b = :a", "a = ? or b = ?", {"A", "a"}},
      // Unclosed strings and comments run to the end of the text.
      {"a = 'open :x", "a = 'open :x", {}},
      {"a = :p /* open :x", "a = ? /* open :x", {"p"}},
      {"a = [open :x", "a = [open :x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::vector<Statement> s = ReadAll(c.sql);
    // Fatal on purpose, because the checks below index s[0].
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].text, c.text);
    EXPECT_EQ(s[0].params, c.params);
  }
}

// Blanks and line breaks after a ";" belong to the statement before it, so the next one begins at
// its first visible character. In the first case "select 1; " takes ten characters and the second
// statement starts at column 11. "\r\n" counts as one line break, and a lone "\r" or "\n" as one
// too.
TEST(ParseSQL, SemicolonsSplitStatementsWithLineAndColumn) {
  struct Case {
    const char* sql;
    std::vector<Statement> statements;
  };
  const Case cases[] = {
      {"select 1; select :a", {{"select 1; ", {}, 1, 1}, {"select ?", {"a"}, 1, 11}}},
      {"select 1;\r\nselect 2;\n  select 3;\rselect :b",
       {{"select 1;\r\n", {}, 1, 1},
        {"select 2;\n  ", {}, 2, 1},
        {"select 3;\r", {}, 3, 3},
        {"select ?", {"b"}, 4, 1}}},
      // Comments after the ";" stay with the statement they follow.
      {"a; -- note ;\nb /* ; */; c", {{"a; -- note ;\n", {}, 1, 1}, {"b /* ; */; ", {}, 2, 1}, {"c", {}, 2, 12}}},
      // A ";" in a string, brackets or a comment splits nothing.
      {"a = ';' and [b;c] = 1 /* ; */", {{"a = ';' and [b;c] = 1 /* ; */", {}, 1, 1}}},
      // Line breaks inside strings and comments are counted too.
      {"a = 'x\r\ny' /*\n*/;b", {{"a = 'x\r\ny' /*\n*/;", {}, 1, 1}, {"b", {}, 3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::vector<Statement> got = ReadAll(c.sql);
    // A wrong number of statements must stop the case here, since the loop indexes both lists with
    // the same i.
    ASSERT_EQ(got.size(), c.statements.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.statements[i].text) << i;
      EXPECT_EQ(got[i].params, c.statements[i].params) << i;
      EXPECT_EQ(got[i].line, c.statements[i].line) << i;
      EXPECT_EQ(got[i].column, c.statements[i].column) << i;
    }
  }
}

// With create off, the markers are still replaced and the position still moves, but "x" does not
// enter the list, so parameters set up beforehand survive a new text.
TEST(ParseSQL, WithoutCreateTheListStays) {
  TKVDBParams params;
  params.Add("keep");
  size_t position = 1;
  int32_t line = 1, column = 1, sl = 0, sc = 0;
  EXPECT_EQ(params.ParseSQL("a = :x", position, line, column, sl, sc, false), "a = ?");
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params.RawItem(0).Name(), "keep");
  // The text has 6 characters, so position ends at 7, one past the end, which is the condition
  // ReadAll uses to stop.
  EXPECT_EQ(position, 7u);
  EXPECT_EQ(column, 7);
}

// ---- the list and its parameters ----

TEST(Params, ParametersOfOneNameShareTypeAndValue) {
  TKVDBParams params;
  params.Add("A");
  params.Add("a");
  params.Add("b");
  // The value is set through the second entry and read through the first: "A" and "a" are one
  // name, while "b" stays NULL.
  params.RawItem(1).SetValue(Value(int32_t(7)));
  EXPECT_EQ(params.RawItem(0).DataType(), ftInteger);  // derived from the value
  EXPECT_EQ(params.RawItem(0).GetAsInteger(), 7);
  EXPECT_TRUE(params.RawItem(0).Bound());
  EXPECT_TRUE(params.RawItem(2).IsNull());
  // Both calls lead to the same shared object, although index 1 was added as "a".
  EXPECT_EQ(&params.ParamByName("A"), &params.Items(1));
  // A new type clears the value at run time.
  params.Items(0).SetDataType(ftFloat);
  // The type was changed through Items(0), and the 7 is gone when seen through entry 1 as well,
  // because type and value are shared.
  EXPECT_TRUE(params.RawItem(1).IsNull());
  // Renaming drops the shared link.
  params.RawItem(1).SetName("c");
  // Entry 1 now holds its own value under the name "c", so the 3 must not show up in entry 0.
  params.RawItem(1).SetAsInteger(3);
  EXPECT_TRUE(params.RawItem(0).IsNull());
  EXPECT_EQ(DatabaseMessage([&] { params.ParamByName("nope"); }), "Parameter 'nope' not found");
}

// Pins the type derived from each kind of value. Raw bytes do not tell which binary type is meant,
// so the type stays ftUnknown.
TEST(Params, ValueKindsGiveTheirTypes) {
  struct Case {
    Value value;
    TFieldType type;
  };
  const Case cases[] = {
      {Value(int32_t(1)), ftInteger},
      {Value(int64_t(1)), ftLargeint},
      {Value(1.5), ftFloat},
      {Value(Value::Currency{10000}), ftBCD},
      {Value::FromDateTime(1.0), ftDateTime},
      {Value("x"), ftString},
      {Value(true), ftBoolean},
      {Value(std::vector<uint8_t>{1}), ftUnknown},
  };
  for (const Case& c : cases) {
    // A fresh parameter for each case, so that the type comes from the value. A type set
    // beforehand can stay, as ftFixedChar does in DescriptorsCarryTheEngineForm.
    TKVDBParam p;
    p.SetValue(c.value);
    EXPECT_EQ(p.DataType(), c.type) << c.value.KindName();
  }
  TKVDBParam b;
  b.SetAsBoolean(true);
  EXPECT_EQ(b.GetAsString(), "True");
  // After Clear, reading a NULL gives a neutral value, an empty text or false, instead of an
  // error.
  b.Clear();
  EXPECT_EQ(b.GetAsString(), "");
  EXPECT_FALSE(b.GetAsBoolean());
}

// AssignValues matches by name: "y" takes its text, and "z", which the source does not have, keeps
// its 9. Assign copies the list itself, so the result compares equal until a value changes.
TEST(Params, AssignValuesAndIsEqual) {
  TKVDBParams a, b;
  a.Add("x").SetAsInteger(1);
  a.Add("y").SetAsString("text");
  b.Add("y");
  b.Add("z").SetAsInteger(9);
  b.AssignValues(a);
  EXPECT_EQ(b.ParamByName("y").GetAsString(), "text");
  EXPECT_EQ(b.ParamByName("z").GetAsInteger(), 9);
  TKVDBParams c;
  c.Assign(a);
  EXPECT_TRUE(c.IsEqual(a));
  c.RawItem(1).SetAsString("other");
  EXPECT_FALSE(c.IsEqual(a));
}

// Every type's native value reads back as what was set.
TEST(Params, NativeValuesRoundTrip) {
  struct Case {
    std::function<void(TKVDBParam&)> set;
    // Bytes GetDataSize must report. String and memo count a terminator ("abc" is 4), a blob does
    // not ("blob" is 4), and wide text takes two bytes per unit plus one ("w\x80" is 2 * 2 + 1 =
    // 5).
    uint32_t size;
  };
  const Case cases[] = {
      {[](TKVDBParam& p) { p.SetAsSmallInt(-5); }, 2},
      {[](TKVDBParam& p) { p.SetAsWord(65000); }, 2},
      {[](TKVDBParam& p) { p.SetAsBoolean(true); }, 2},
      {[](TKVDBParam& p) { p.SetAsInteger(-123456); }, 4},
      {[](TKVDBParam& p) { p.SetAsDate(45000); }, 4},
      {[](TKVDBParam& p) { p.SetAsTime(0.75); }, 4},
      {[](TKVDBParam& p) { p.SetAsFloat(3.25); }, 8},
      {[](TKVDBParam& p) { p.SetAsCurrency(12.5); }, 8},
      {[](TKVDBParam& p) { p.SetAsDateTime(45000.5); }, 8},
      {[](TKVDBParam& p) { p.SetAsLargeInt(int64_t(1) << 40); }, 8},
      {[](TKVDBParam& p) { p.SetAsBCD(-98.7654); }, 34},
      {[](TKVDBParam& p) { p.SetAsString("abc"); }, 4},
      {[](TKVDBParam& p) { p.SetAsMemo("memo"); }, 5},
      {[](TKVDBParam& p) { p.SetAsWideString("w\x80"); }, 5},
      {[](TKVDBParam& p) { p.SetAsBlob("blob"); }, 4},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    TKVDBParam p;
    cases[i].set(p);
    // Fatal, because the buffer that GetData fills is sized from this value.
    ASSERT_EQ(p.GetDataSize(), cases[i].size);
    std::vector<uint8_t> native(p.GetDataSize());
    p.GetData(native.data());
    TKVDBParam q;
    // The native bytes carry no type, so the receiver must be given one before SetData can
    // interpret them.
    q.SetDataType(p.DataType());
    q.SetData(native.data(), uint32_t(native.size()));
    EXPECT_EQ(q.DataType(), p.DataType());
    // Text is the common form in which parameters of all these types can be compared.
    EXPECT_EQ(q.GetAsString(), p.GetAsString());
  }
  // Names are set because the messages quote them. A missing type and a type without a native form
  // are reported differently.
  TKVDBParam unknown, cursor;
  unknown.SetName("u");
  cursor.SetName("c");
  cursor.SetDataType(ftCursor);
  EXPECT_EQ(DatabaseMessage([&] { unknown.GetDataSize(); }), "Field 'u' is of an unknown type");
  EXPECT_EQ(DatabaseMessage([&] { cursor.GetDataSize(); }), "Field 'c' is of an unsupported type");
}

// ---- the engine's form ----

TEST(EngineValues, EveryTypeRoundTrips) {
  TKVDBParams params;
  params.Add("s").SetAsString("text  ");
  params.Add("i").SetAsInteger(42);
  params.Add("si").SetAsSmallInt(-7);
  params.Add("w").SetAsWord(60000);
  params.Add("b").SetAsBoolean(true);
  params.Add("f").SetAsFloat(2.5);
  params.Add("c").SetAsCurrency(19.99);
  params.Add("bcd").SetAsBCD(1234.5678);
  params.Add("d").SetAsDate(45000);
  params.Add("t").SetAsTime(0.5);
  params.Add("dt").SetAsDateTime(45000.25);
  params.Add("l").SetAsLargeInt(-(int64_t(1) << 50));
  params.Add("m").SetAsMemo("a memo");
  // The leading zero byte shows that the given length counts, not a terminator.
  params.Add("blob").SetBlobData(reinterpret_cast<const uint8_t*>("\0\1\2"), 3);
  params.Add("ws").SetAsWideString("wide\x80");
  params.Add("fc").SetAsString("");
  // A NULL still needs a type: without one WriteEngineValues refuses the parameter, as
  // RefusesWhatDoesNotFit shows.
  params.Add("null").SetDataType(ftInteger);
  ParamValues values;
  ASSERT_EQ(params.WriteEngineValues(values), params.Count());
  ASSERT_TRUE(CheckParamValues(values));

  TKVDBParams back;
  // The list starts empty, so names, types and values must all come from the engine's form.
  back.ReadEngineValues(values);
  ASSERT_EQ(back.Count(), params.Count());
  for (int i = 0; i < params.Count(); ++i) {
    SCOPED_TRACE(params.RawItem(i).Name());
    EXPECT_EQ(back[i].Name(), params.RawItem(i).Name());
    EXPECT_EQ(back[i].DataType(), params[i].DataType());
  }
  EXPECT_EQ(back.ParamByName("s").GetAsString(), "text");  // trailing blanks go
  EXPECT_EQ(back.ParamByName("i").GetAsInteger(), 42);
  EXPECT_EQ(back.ParamByName("si").GetAsInteger(), -7);
  EXPECT_EQ(back.ParamByName("w").GetAsInteger(), 60000);
  EXPECT_TRUE(back.ParamByName("b").GetAsBoolean());
  EXPECT_EQ(back.ParamByName("f").GetAsFloat(), 2.5);
  // 19.99 and 1234.5678 have no exact binary form, hence the tolerant comparison; values such as
  // 2.5 and 45000.25 are exact and are compared with EXPECT_EQ.
  EXPECT_DOUBLE_EQ(back.ParamByName("c").GetAsCurrency(), 19.99);
  EXPECT_DOUBLE_EQ(back.ParamByName("bcd").GetAsCurrency(), 1234.5678);
  EXPECT_EQ(back.ParamByName("d").GetAsDateTime(), 45000);
  EXPECT_EQ(back.ParamByName("t").GetAsDateTime(), 0.5);
  EXPECT_EQ(back.ParamByName("dt").GetAsDateTime(), 45000.25);
  EXPECT_EQ(back.ParamByName("l").GetAsLargeInt(), -(int64_t(1) << 50));
  EXPECT_EQ(back.ParamByName("m").GetAsString(), "a memo");
  EXPECT_EQ(back.ParamByName("blob").Value().AsBytes(), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(back.ParamByName("ws").GetAsString(), "wide\x80");
  EXPECT_TRUE(back.ParamByName("fc").IsNull());  // an empty text is NULL for the engine
  EXPECT_TRUE(back.ParamByName("null").IsNull());
}

TEST(EngineValues, DescriptorsCarryTheEngineForm) {
  TKVDBParams params;
  // 513 characters are one too many for a string slot, so the text becomes a memo BLOB. The 512
  // characters of "edge" still fit, with a physical size of 513 because the terminator is counted.
  params.Add("long").SetAsString(std::string(513, 'x'));
  params.Add("edge").SetAsString(std::string(512, 'y'));
  // Bytes follow the same limit but have no terminator: 513 go to a BLOB, while 4 stay in a slot
  // of size 4.
  params.Add("bytes").SetAsBytes(std::vector<uint8_t>(513, 7));
  params.Add("few").SetAsBytes(std::vector<uint8_t>(4, 7));
  // The literal is split because "b" is a hexadecimal digit and would otherwise become part of the
  // \x80 escape.
  params.Add("wide").SetAsWideString(
      "\x80"
      "b");
  params.Add("bcd").SetAsBCD(1.5);
  params.Add("fixed");
  // The type goes first, so that the text set next is kept as ftFixedChar instead of being taken
  // for an ordinary string.
  params.RawItem(6).SetDataType(ftFixedChar);
  params.RawItem(6).SetValue(Value("ab  "));
  ParamValues v;
  params.WriteEngineValues(v);
  struct Expect {
    uint8_t type, sub_type;
    uint16_t size;
  };
  const Expect expect[] = {
      {dtBlob, dstMemo, 8}, {dtString, 0, 513},         {dtBlob, 0, 8}, {dtBytes, 0, 4}, {dtString, dstWideChar, 5},
      {dtBcd, 0, 34},       {dtString, dstFixedChar, 5}};
  uint32_t offset = 0;
  for (size_t i = 0; i < std::size(expect); ++i) {
    SCOPED_TRACE(i);
    const FieldDescriptor& d = v.descriptors[i];
    EXPECT_EQ(d.number, int16_t(i + 1));
    EXPECT_EQ(d.data_type, expect[i].type);
    EXPECT_EQ(d.sub_type, expect[i].sub_type);
    EXPECT_EQ(d.physical_size, expect[i].size);
    EXPECT_EQ(d.offset, offset);  // slots follow each other without gaps
    // A slot is one leading byte followed by the value. The first BLOB slot takes 1 + 8 bytes, so
    // "edge" starts at 9, and the third value at 9 + 1 + 513 = 523.
    offset += 1u + d.physical_size;
  }
  EXPECT_EQ(v.record.size(), offset);
  // The long values are BLOB list entries, named by index.
  ASSERT_EQ(v.blobs.size(), 2u);
  // A BLOB slot's value is 8 bytes long with the list index in its last four, hence the offset
  // plus 1 for the leading byte plus 4.
  EXPECT_EQ(GetU32(&v.record[v.descriptors[0].offset + 5]), 0u);
  EXPECT_EQ(GetU32(&v.record[v.descriptors[2].offset + 5]), 1u);
  EXPECT_EQ(v.blobs[0].size(), 513u);
  // Wide text is UTF-16.
  const uint8_t* wide = &v.record[v.descriptors[4].offset + 1];
  // 0x80 is the euro sign in Windows-1252, which is U+20AC in Unicode.
  EXPECT_EQ(GetU16(wide), 0x20AC);
  EXPECT_EQ(GetU16(wide + 2), 'b');
  // BCD: declared and physical decimals.
  EXPECT_EQ(v.descriptors[5].decimals, 4);
  EXPECT_EQ(v.descriptors[5].physical_decimals, 4);
  // Fixed-character texts keep their blanks.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&v.record[v.descriptors[6].offset + 1])), "ab  ");
}

// Sizes are two bytes per UTF-16 unit plus one: the 5 units of the first text give 11. A character
// outside the basic plane takes two units, so "a", the emoji and "b" are 4 units and give 9. 256
// units are 512 bytes and just fit, with a size of 513.
TEST(EngineValues, WideTextTravelsAsUtf16Whole) {
  std::u16string long_text;
  // Each round adds one unit for the omega and two for the surrogate pair. The narrow form has one
  // "?" per character, not per unit, so 150 rounds give 300 of them.
  for (int i = 0; i < 150; ++i) long_text += u"\u03A9\U0001F600";  // 450 units
  struct Case {
    std::u16string text;
    uint8_t type, sub_type;
    uint16_t size;
    std::string narrow;  // GetAsString: the Windows-1252 form
  } cases[] = {
      {u"\u03A9mega", dtString, dstWideChar, 11, "?mega"},
      {u"a\U0001F600b", dtString, dstWideChar, 9, "a?b"},
      {u"\u20AC\u00E9", dtString, dstWideChar, 5, "\x80\xE9"},
      {std::u16string(256, u'\u0416'), dtString, dstWideChar, 513, std::string(256, '?')},
      // Beyond a slot: a BLOB of the units, still of the wide subtype.
      {long_text, dtBlob, dstWideChar, 8, std::string(300, '?')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.narrow.substr(0, 8));
    TKVDBParams params;
    params.Add("w").SetAsWideText(c.text);
    EXPECT_EQ(params[0].DataType(), ftWideString);
    EXPECT_EQ(params[0].GetAsString(), c.narrow);
    EXPECT_EQ(params[0].GetAsWideText(), c.text);
    ParamValues v;
    ASSERT_EQ(params.WriteEngineValues(v), 1);
    ASSERT_TRUE(CheckParamValues(v));
    const FieldDescriptor& d = v.descriptors[0];
    EXPECT_EQ(d.data_type, c.type);
    EXPECT_EQ(d.sub_type, c.sub_type);
    EXPECT_EQ(d.physical_size, c.size);
    TKVDBParams back;
    back.ReadEngineValues(v);
    EXPECT_EQ(back[0].DataType(), ftWideString);
    EXPECT_EQ(back[0].GetAsWideText(), c.text);
    // Assignment and the native form keep every unit too.
    TKVDBParam copy;
    // Checked separately from the engine form: a copy made through the narrow text would come out
    // as "?" where Windows-1252 has no character.
    copy.Assign(back[0]);
    EXPECT_EQ(copy.GetAsWideText(), c.text);
    EXPECT_TRUE(copy.IsEqual(back[0]));
  }
  // Any other value set afterwards drops the wide text.
  TKVDBParam p;
  p.SetAsWideText(u"\u03A9");
  // If the wide text outlived this call, GetAsWideText would go on returning the omega in place of
  // the new value.
  p.SetValue(Value("plain"));
  EXPECT_EQ(p.GetAsWideText(), u"plain");
  // Trailing blanks go, and a text of blanks is NULL for the engine.
  TKVDBParams blanks;
  blanks.Add("a").SetAsWideText(u"\u03A9  ");
  blanks.Add("b").SetAsWideText(u"   ");
  ParamValues v;
  blanks.WriteEngineValues(v);
  TKVDBParams back;
  back.ReadEngineValues(v);
  EXPECT_EQ(back[0].GetAsWideText(), u"\u03A9");
  EXPECT_TRUE(back[1].IsNull());
}

TEST(EngineValues, RefusesWhatDoesNotFit) {
  TKVDBParams params;
  // Added without a type or value, which is what the first refusal is about.
  params.Add("x");
  ParamValues v;
  EXPECT_EQ(DatabaseMessage([&] { params.WriteEngineValues(v); }), "No parameter type for parameter 'x'");

  TKVDBParams many;
  // 1024 is one above the limit. Deleting the last entry, index 1023, leaves exactly 1023, and the
  // same list is then accepted.
  for (int i = 0; i < 1024; ++i) many.Add("p" + std::to_string(i)).SetAsInteger(i);
  EXPECT_EQ(DatabaseMessage([&] { many.WriteEngineValues(v); }), "Too many parameters: at most 1023 are allowed");
  many.Delete(1023);
  EXPECT_EQ(many.WriteEngineValues(v), 1023);

  TKVDBParams big;
  // Each text fits its slot, so none moves to a BLOB, but 200 slots of 1 + 401 bytes make 80400
  // bytes in one record.
  for (int i = 0; i < 200; ++i) big.Add("p" + std::to_string(i)).SetAsString(std::string(400, 'z'));
  EXPECT_EQ(DatabaseMessage([&] { big.WriteEngineValues(v); }), "The parameter values do not fit one value record");

  // A record from elsewhere is checked before anything is read or added.
  TKVDBParams one;
  one.Add("a").SetAsInteger(1);
  one.WriteEngineValues(v);
  // The record is 5 bytes long, one leading byte and a 4-byte integer. A slot that starts at 3
  // would end at 8, beyond the buffer.
  v.descriptors[0].offset = 3;
  TKVDBParams back;
  back.Add("old");
  EXPECT_EQ(DatabaseMessage([&] { back.ReadEngineValues(v); }), "The value of parameter 1 lies outside its buffer");
  // The old entry is still there and nothing was added, so the check ran before the list was
  // touched.
  EXPECT_EQ(back.Count(), 1);
}

// ---- through a statement's markers ----

class ParamsStatementTest : public test::CursorTest {};

TEST_F(ParamsStatementTest, ValuesReachTheStatementMarkers) {
  KVDB_LOCAL_ONLY("reads the markers of the statement's parse model, which a remote statement keeps on the server");
  CreateTableFiles(
      "t", test::MakeStructure({{"a"}, {"b", dtString, 10}, {"c", dtBlob, 0, dstMemo}, {"d", dtBcd, 0, 0, 4}, {"e"}}));
  TKVDBParams params;
  size_t position = 1;
  int32_t line = 1, column = 1, sl, sc;
  // ":i" and ":I" are one shared name but two markers, so the statement gets five "?" and expects
  // five values.
  const std::string sql =
      params.ParseSQL("UPDATE t SET a = :i, b = :s, c = :m, d = :bcd, e = :I", position, line, column, sl, sc, true);
  auto s = std::make_unique<TQueryStatement>(folder_);
  s->Prepare(sql);
  ASSERT_EQ(s->ParamCount(), 5);
  params.ParamByName("i").SetAsInteger(5);
  params.ParamByName("s").SetAsString("short");
  // 600 characters exceed a string slot, so this one reaches its marker as a memo BLOB although it
  // was set as a string.
  params.ParamByName("m").SetAsString(std::string(600, 'm'));
  params.ParamByName("bcd").SetAsBCD(2.25);
  ParamValues values;
  params.WriteEngineValues(values);
  try {
    // Only the engine's own error is expected here; an exception of another type would still fail
    // the test.
    s->Execute(values, false, nullptr);
  } catch (const EKVDBEngineError&) {
    // UPDATE does not run yet; the markers are bound before that.
  }
  const auto& m = s->Params();
  EXPECT_EQ(m[0]->DataType, dtInteger);
  EXPECT_EQ(GetI32(m[0]->Value()), 5);
  EXPECT_EQ(m[4]->DataType, dtInteger);
  EXPECT_EQ(GetI32(m[4]->Value()), 5);  // :I shares :i's value
  EXPECT_EQ(m[1]->ValueText(), "short");
  EXPECT_EQ(m[2]->DataType, dtBlob);
  EXPECT_EQ(m[2]->SubType, dstMemo);
  EXPECT_EQ(m[2]->ValueText(), std::string(600, 'm'));
  EXPECT_EQ(m[3]->DataType, dtBcd);
  EXPECT_EQ(m[3]->Scale, 4);
  // Currency counts ten-thousandths, so 2.25 is 22500.
  EXPECT_EQ(BcdBytesToCurrency(m[3]->Value()), 22500);
}

// Carries values both ways between fields and parameters. AssignField also takes over the field's
// name and type, so a NULL field still gives a typed parameter, and AssignToField writes a NULL as
// readily as a value.
TEST_F(ParamsStatementTest, FieldsGiveAndTakeParameterValues) {
  CreateTableFiles("t", test::MakeStructure({{"a"}, {"b", dtString, 10}}));
  // The data set gets its cursor by calling this function, so the table must have been created
  // before Open.
  CursorDataSet ds([this] { return OpenCursor("t"); });
  ds.Open();
  ds.Append();
  // Field "a" is left unset, which gives the NULL that is read further down.
  ds.FieldByName("b")->SetAsString("x");
  ds.Post();
  TKVDBParams params;
  TKVDBParam& b = params.Add();
  b.AssignField(*ds.FieldByName("b"));
  EXPECT_EQ(b.Name(), "b");
  EXPECT_EQ(b.DataType(), ftString);
  EXPECT_EQ(b.GetAsString(), "x");
  EXPECT_TRUE(b.Bound());
  TKVDBParam& a = params.Add();
  a.AssignField(*ds.FieldByName("a"));  // NULL
  EXPECT_EQ(a.DataType(), ftInteger);
  EXPECT_TRUE(a.IsNull());
  a.SetAsInteger(12);
  // The data set must be in edit mode before AssignToField writes to its fields; Post then stores
  // both changes together.
  ds.Edit();
  a.AssignToField(*ds.FieldByName("a"));
  // A cleared parameter passes its NULL on, so the "x" stored earlier must be gone after Post.
  params.ParamByName("b").Clear();
  params.ParamByName("b").AssignToField(*ds.FieldByName("b"));
  ds.Post();
  EXPECT_EQ(ds.FieldByName("a")->AsInteger(), 12);
  EXPECT_TRUE(ds.FieldByName("b")->IsNull());
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

// ---- the stored form older programs kept ----

std::vector<uint8_t> StoredData() {
  // Layout: a count, then for each parameter the name's length and characters, a type byte, the
  // value's length and bytes, a null byte and a bound byte. Lengths and the count take four bytes.
  // The tests below patch fixed positions in this layout, so a change here moves them.
  std::vector<uint8_t> b;
  auto u32 = [&](uint32_t v) {
    uint8_t x[4];
    PutU32(x, v);
    b.insert(b.end(), x, x + 4);
  };
  auto param = [&](const std::string& name, db::TFieldType type, const std::vector<uint8_t>& value, bool null,
                   bool bound) {
    u32(uint32_t(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(type);
    // An untyped parameter has neither a value length nor value bytes; its null byte follows the
    // type directly.
    if (type != db::ftUnknown) {
      u32(uint32_t(value.size()));
      b.insert(b.end(), value.begin(), value.end());
    }
    b.push_back(null);
    b.push_back(bound);
  };
  // Must equal the number of param calls below, since the reader depends on it to know how many
  // entries follow.
  u32(5);
  // The stored text includes its terminator, which must not appear in the value read back.
  param("Name", db::ftString, {'a', 'b', 'c', 0}, false, true);
  param("Id", db::ftInteger, {42, 0, 0, 0}, false, true);
  param("Pic", db::ftGraphic, {0, 1, 2}, false, true);
  // Value bytes are present although the parameter is marked NULL: the mark must win over the 7,
  // and the type must survive.
  param("Gone", db::ftInteger, {7, 0, 0, 0}, true, false);
  param("Later", db::ftUnknown, {}, true, false);
  return b;
}

TEST(StoredParamData, IsReadIntoTheList) {
  const std::vector<uint8_t> data = StoredData();
  TKVDBParams params;
  params.ReadStoredData(data.data(), data.size());
  ASSERT_EQ(params.Count(), 5);
  EXPECT_EQ(params.ParamByName("Name").DataType(), db::ftString);
  EXPECT_EQ(params.ParamByName("Name").GetAsString(), "abc");
  EXPECT_EQ(params.ParamByName("Id").GetAsInteger(), 42);
  EXPECT_EQ(params.ParamByName("Pic").DataType(), db::ftGraphic);
  // The picture keeps its zero byte and its length, so it is read as bytes and not as a terminated
  // text.
  EXPECT_EQ(params.ParamByName("Pic").Value().AsBytes(), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_TRUE(params.ParamByName("Id").Bound());
  EXPECT_TRUE(params.ParamByName("Gone").IsNull());
  EXPECT_FALSE(params.ParamByName("Gone").Bound());
  EXPECT_EQ(params.ParamByName("Gone").DataType(), db::ftInteger);
  EXPECT_EQ(params.ParamByName("Later").DataType(), db::ftUnknown);
}

// Reading is all or nothing: an error found late, even at the last byte, must leave the list as it
// was.
TEST(StoredParamData, WhatTheBytesDoNotHoldIsRefusedAndChangesNothing) {
  const std::vector<uint8_t> good = StoredData();
  std::vector<std::vector<uint8_t>> bad;
  // Every cut short of the end.
  for (size_t n = 0; n < good.size(); ++n) bad.emplace_back(good.begin(), good.begin() + long(n));
  std::vector<uint8_t> b = good;
  // The count is the first four bytes. It has to be checked against the data left, not used as it
  // stands to reserve room or to loop.
  PutU32(b.data(), 0x7fffffff);  // a count no bytes can hold
  bad.push_back(b);
  b = good;
  PutU32(b.data(), 0xffffffff);  // a negative count
  bad.push_back(b);
  b = good;
  // Offset 4 is the length of the first name, right after the count. Added to a position in 32
  // bits, a number this large could wrap around and seem to fit.
  PutU32(b.data() + 4, 0xfffffff0);  // a name longer than the rest
  bad.push_back(b);
  b = good;
  // Skips the count (4), the name's length (4) and "Name" (4), which leads to the first type byte
  // at 12.
  b[4 + 4 + 4] = 200;  // no such field type
  bad.push_back(b);
  for (size_t i = 0; i < bad.size(); ++i) {
    // Indexes below good.size() are the cuts, where i is the number of bytes kept, starting with
    // no bytes at all; the four patched copies follow.
    SCOPED_TRACE(i);
    TKVDBParams params;
    // An entry from before the call, to show that a failed read neither clears nor extends the
    // list.
    params.Add("Keep").SetAsInteger(1);
    EXPECT_EQ(DatabaseMessage([&] { params.ReadStoredData(bad[i].data(), bad[i].size()); }), "Stream read error");
    ASSERT_EQ(params.Count(), 1);
    EXPECT_EQ(params[0].GetAsInteger(), 1);
  }
}

}  // namespace
}  // namespace kvdb

// Delimited text import and export through a cursor: a table of every field
// type survives export and import, malformed input names its line in the
// whole file, and the export writes what the import reads.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/core/error_codes.h"
#include "tests/engine/cursor/restructure/restructure_test_util.h"
#include "tests/engine/storage/storage_test_util.h"

namespace kvdb::test {
namespace {

// Fixture that fixes the decimal point, time format and date format for both directions, so a file
// written by Export can be read by Import as long as the delimiter and header flag match. Tests
// vary those two arguments, and compare tables through Values.
class ImportExportTest : public CursorTest {
 protected:
  // Returns the cursor open on a newly created table, so callers can append or import straight
  // away.
  std::unique_ptr<TDataCursor> MakeTable(const std::string& name, const TableStructure& s) {
    auto c = NewCursor(name, true);
    c->CreateTable(s);
    c->OpenCursor();
    return c;
  }

  uint32_t Export(TDataCursor& c, const std::string& file, char delimiter = ',', bool headers = true) {
    return c.ExportTable(file, delimiter, false, headers, '.', "hh:nn:ss.zzz", "yyyy-mm-dd", c.FieldDescriptors());
  }

  // The empty default for fields works together with headers = true, where the header line picks
  // the columns. With headers = false a caller has to pass a field list, or the import raises
  // KVDB_IMPORTERROR.
  uint32_t Import(TDataCursor& c, const std::string& file, char delimiter = ',', bool headers = true,
                  const std::vector<FieldDescriptor>& fields = {}) {
    return c.ImportTable(file, delimiter, false, headers, '.', "hh:nn:ss.zzz", "yyyy-mm-dd", fields);
  }

  // Keeps just the column values of each row, in the order ReadRows returns them, so two tables
  // compare equal when they hold the same values in the same sequence.
  std::vector<std::vector<RawValue>> Values(TDataCursor& c) {
    std::vector<std::vector<RawValue>> out;
    for (Row& r : ReadRows(c)) out.push_back(std::move(r.values));
    return out;
  }
};

// The order of these 14 columns is the order of values in EveryTypeRows. A column added here needs
// a value in the row lambda there, and one more null in the all-null row.
TableStructure EveryType() {
  return MakeStructure({{"S", dtString, 30},
                        {"D", dtDate},
                        {"B", dtBoolean},
                        {"SI", dtSmallInt},
                        {"I", dtInteger},
                        {"F", dtFloat},
                        {"N", dtBcd, 0, 0, 2},
                        {"BY", dtBytes, 4},
                        {"T", dtTime},
                        {"TS", dtTimeStamp},
                        {"W", dtWord},
                        {"VB", dtVarBytes, 6},
                        {"L", dtLargeInt},
                        {"M", dtBlob, 0, dstMemo}});
}

// The break inside the multi-line string is a parameter because a test may rewrite line ends
// across the whole file, quoted text included. The expected value must already hold the break that
// survives the rewrite.
std::vector<std::vector<RawValue>> EveryTypeRows(const std::string& line_break) {
  const uint8_t bytes1[4] = {0, 13, 10, 44};  // a zero, CR, LF and the delimiter
  // 34 and 39 are the double and single quote characters, placed beside zeros and the highest byte
  // value.
  const uint8_t bytes2[6] = {255, 34, 39, 0, 0, 7};
  // Builds one record whose values vary with i. The float is 1234.5 / (i + 1): i = 1 gives 617.25,
  // which is exact in binary, while i = 4 gives 246.9, which is not, so the export must write
  // enough digits to restore the same double. The memo column is null in every row.
  auto row = [&](RawValue s, int i) -> std::vector<RawValue> {
    return {std::move(s),
            Date(2000 + i, 2, 28),
            U16(uint16_t(i % 2)),
            I16(int16_t(-300 * i)),
            I32(-123456 * i),
            F64(1234.5 / (i + 1)),
            Bcd(123400 * i + 5, 2),
            Bytes(bytes1, 4),
            Time(i, 59, 30),
            Stamp(1999, 12, 31, 23, i),
            U16(uint16_t(65535 - i)),
            Bytes(bytes2, 6),
            I64(-9000000000000LL * i),
            Null()};
  };
  std::vector<std::vector<RawValue>> rows;
  rows.push_back(row(Str("plain"), 1));
  rows.push_back(row(Str("a,b \"quoted\" 'single'"), 2));
  rows.push_back(row(Str("line one" + line_break + "line two"), 3));
  rows.push_back(row(Str("  leading blanks"), 4));
  // Three quote characters: with each one doubled and the enclosing pair added, this becomes a run
  // of eight quotes in the file.
  rows.push_back(row(Str("\"\"\""), 5));
  // One null per column of EveryType. Nulls export as empty columns, so the record is a line of
  // bare delimiters, which differs from a blank line that the import would skip.
  std::vector<RawValue> nulls(14, Null());
  rows.push_back(nulls);
  return rows;
}

TEST_F(ImportExportTest, ExportThenImportGivesTheSameTable) {
  struct Variant {
    const char* label;
    char delimiter;
    bool lf_only;  // line ends rewritten to a lone LF after the export
  };
  const std::vector<Variant> variants = {
      {"comma, CR LF", ',', false}, {"semicolon, LF", ';', true}, {"tab, CR LF", '\t', false}};
  for (size_t v = 0; v < variants.size(); ++v) {
    const Variant& k = variants[v];
    SCOPED_TRACE(k.label);
    const std::string source = "src" + std::to_string(v), target = "dst" + std::to_string(v);
    const std::string file = dir_.File("export" + std::to_string(v) + ".txt");
    auto src = MakeTable(source, EveryType());
    // The LF variant later drops the CR of each CR LF pair, also within quoted strings, so its
    // source rows start with a lone LF. Otherwise the imported string would be one character
    // shorter than the source.
    const auto rows = EveryTypeRows(k.lf_only ? "\n" : "\r\n");
    for (const auto& r : rows) AppendValues(*src, r);
    EXPECT_EQ(Export(*src, file, k.delimiter), rows.size());
    if (k.lf_only) {
      std::string text = ReadFileBytes<std::string>(file);
      std::string lf;
      // Drops a CR just when an LF follows it; a CR standing alone is data and is copied.
      for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf.push_back(text[i]);
      WriteFileBytes(file, lf);
    }
    auto dst = MakeTable(target, EveryType());
    // No field list is passed: the header line written by the export names the columns.
    EXPECT_EQ(Import(*dst, file, k.delimiter), rows.size());
    EXPECT_EQ(Values(*dst), Values(*src));
  }
}

TEST_F(ImportExportTest, ExportWritesStringsQuotedAndOtherValuesBare) {
  auto c = MakeTable("small", MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 20}, {"PRICE", dtFloat}}));
  const std::string file = dir_.File("small.txt");
  // A table without records still writes its header line, and the returned count covers records,
  // not lines.
  EXPECT_EQ(Export(*c, file), 0u);
  EXPECT_EQ(ReadFileBytes<std::string>(file), "ID,NAME,PRICE\r\n");
  AppendValues(*c, {I32(1), Str("say \"hi\""), F64(1234.5)});
  AppendValues(*c, {I32(2), Null(), Null()});
  EXPECT_EQ(Export(*c, file), 2u);
  EXPECT_EQ(ReadFileBytes<std::string>(file), "ID,NAME,PRICE\r\n1,\"say \"\"hi\"\"\",1234.5\r\n2,,\r\n");
  // A decimal comma reads back with the same separator.
  c->ExportTable(file, ';', false, false, ',', "hh:nn", "d/m/yyyy", c->FieldDescriptors());
  // With the semicolon as delimiter, the comma in 1234,5 needs no quoting. The table has no date
  // or time column, so the other two formats have nothing to act on here.
  EXPECT_EQ(ReadFileBytes<std::string>(file), "1;\"say \"\"hi\"\"\";1234,5\r\n2;;\r\n");
  auto back = MakeTable("small2", MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 20}, {"PRICE", dtFloat}}));
  EXPECT_EQ(back->ImportTable(file, ';', false, false, ',', "hh:nn", "d/m/yyyy", back->FieldDescriptors()), 2u);
  EXPECT_EQ(Values(*back), Values(*c));

  try {
    c->ExportTable(file, ',', false, true, '.', "", "", {});
    FAIL() << "no error";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_EXPORTERROR);
    EXPECT_EQ(e.ErrorMessage(), "No fields specified for export data");
  }
}

// A file of `lines` records "n,name n" with one line replaced.
std::string NumberedFile(int lines, int bad_line, const std::string& bad, const std::string& line_end) {
  std::string text;
  for (int i = 1; i <= lines; ++i) {
    text += i == bad_line ? bad : std::to_string(i) + ",\"name " + std::to_string(i) + "\"";
    text += line_end;
  }
  return text;
}

TEST_F(ImportExportTest, MalformedLineNamesItsLineInTheWholeFile) {
  struct BadCase {
    const char* label;
    // Counted from 1. As each line before it holds one record, it also fixes the expected record
    // count, line - 1.
    int line;
    std::string bad;
    std::string line_end;
    std::string message;
  };
  const std::vector<BadCase> cases = {
      {"value that does not convert, early", 3, "x,\"bad\"", "\r\n", "Invalid expression x found  in import data"},
      {"value that does not convert, past 64 KiB", 6000, "x,\"bad\"", "\r\n",
       "Invalid expression x found  in import data"},
      {"too many values, LF only", 5000, "1,\"a\",2", "\n", "Invalid number of fields in import data"},
      {"carriage return without line feed", 4500, "7,\"a\"\rx", "\r\n",
       "Expected \n but instead found x in import data"},
      {"zero byte inside a line", 5500, std::string("8,\"a\0b\"", 7), "\n", "in import data"},
  };
  const IndexShape primary{"", {1}, true};
  for (size_t i = 0; i < cases.size(); ++i) {
    const BadCase& k = cases[i];
    SCOPED_TRACE(k.label);
    const std::string file = dir_.File("bad" + std::to_string(i) + ".txt");
    const std::string text = NumberedFile(7000, k.line, k.bad, k.line_end);
    WriteFileBytes(file, text);
    // Guards the premise of the late cases: if the generated lines were shortened, the file might
    // no longer pass 64 KiB and those cases would prove less.
    ASSERT_GT(text.size(), 65536u);
    auto c = MakeTable("bad" + std::to_string(i), MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 20}}, &primary));
    try {
      Import(*c, file, ',', false, c->FieldDescriptors());
      // FAIL returns from the test function, so an import that raises no error also ends the
      // remaining cases.
      FAIL() << "no error";
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KVDB_IMPORTERROR);
      EXPECT_EQ(e.ErrorLine(), k.line);
      EXPECT_NE(e.ErrorMessage().find(k.message), std::string::npos) << e.ErrorMessage();
    }
    // The records before the bad line stay.
    EXPECT_EQ(c->GetRecordCount(), k.line - 1);
  }
}

TEST_F(ImportExportTest, ImportLineRules) {
  // The primary key on ID is what makes the second line of the duplicate key case fail.
  const IndexShape primary{"", {1}, true};
  const TableStructure s =
      MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 20}, {"QTY", dtInteger, 0, 0, 0, false, "5"}}, &primary);
  struct LineCase {
    const char* label;
    std::string text;
    bool headers;
    // Compared after failures too: the duplicate key case still expects its first record in the
    // table.
    std::vector<std::vector<RawValue>> expected;
    uint16_t code;  // 0: imported
    std::string message;
  };
  const std::vector<LineCase> cases = {
      {"last line without line end",
       "1,\"a\",2\r\n2,'b',3",
       false,
       {{I32(1), Str("a"), I32(2)}, {I32(2), Str("b"), I32(3)}}},
      {"quoted delimiter", "1,'a,b',2\r\n", false, {{I32(1), Str("a,b"), I32(2)}}},
      {"empty columns keep the default",
       "1,,\r\n\r\n2\r\n",
       false,
       {{I32(1), Null(), I32(5)}, {I32(2), Null(), I32(5)}}},
      {"header line picks the columns", "QTY,ID\r\n9,1\r\n", true, {{I32(1), Null(), I32(9)}}},
      {"empty file", "", false, {}},
      {"empty file with headers", "", true, {}},
      {"header names no field", "ID,PRICE\r\n1,2\r\n", true, {}, KVDB_OUTOFRANGE},
      {"empty header line", "\r\nID\r\n1\r\n", true, {}, KVDB_IMPORTERROR, "No fields specified in import data"},
      {"unterminated quote",
       "1,'abc\r\n",
       false,
       {},
       KVDB_IMPORTERROR,
       "Expected ' but instead found 'ab in import data"},
      {"duplicate key passes through", "1\r\n1\r\n", false, {{I32(1), Null(), I32(5)}}, KVDB_KEYVIOL},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const LineCase& k = cases[i];
    SCOPED_TRACE(k.label);
    const std::string file = dir_.File("lines" + std::to_string(i) + ".txt");
    WriteFileBytes(file, k.text);
    auto c = MakeTable("lines" + std::to_string(i), s);
    std::vector<int> progress;
    c->SetProgressCallback([&](int p) { progress.push_back(p); });
    // With headers the list stays empty so that the header line makes the choice; without them the
    // table's own fields are used in order.
    const std::vector<FieldDescriptor> fields = k.headers ? std::vector<FieldDescriptor>() : c->FieldDescriptors();
    try {
      EXPECT_EQ(Import(*c, file, ',', k.headers, fields), k.expected.size());
      // Reached when the import raised nothing, so a case that expects an error code fails here.
      EXPECT_EQ(k.code, 0);
      // Holds for empty files as well: a successful import ends by reporting 100 even with no
      // records to read.
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back(), 100);
    } catch (const EKVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), k.code);
      if (!k.message.empty()) EXPECT_NE(e.ErrorMessage().find(k.message), std::string::npos) << e.ErrorMessage();
    }
    // Runs after success and after an error alike.
    EXPECT_EQ(Values(*c), k.expected);
  }
  // A closed cursor has no table to import into.
  auto closed = NewCursor("lines0");
  // The table and the file lines0.txt both exist from the first case of the loop, which leaves the
  // unopened cursor as the cause of the error.
  EXPECT_EQ(RaisedCode([&] { Import(*closed, dir_.File("lines0.txt"), ',', false, s.fields); }), KVDB_TABLEOPEN);
  // Neither a field list nor a header line: nothing to import into.
  const std::string file = dir_.File("lines.txt");
  WriteFileBytes(file, "");
  auto c = MakeTable("nofields", s);
  try {
    Import(*c, file, ',', false, {});
    FAIL() << "no error";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_IMPORTERROR);
    EXPECT_EQ(e.ErrorMessage(), "No fields specified in import data");
  }
}

TEST_F(ImportExportTest, ProgressClimbsInStepsToOneHundred) {
  const IndexShape primary{"", {1}, true};
  auto c = MakeTable("prog", MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 20}}, &primary));
  const std::string file = dir_.File("prog.txt");
  WriteFileBytes(file, NumberedFile(20000, 0, "", "\r\n"));
  std::vector<int> progress;
  c->SetProgressCallback([&](int p) { progress.push_back(p); });
  EXPECT_EQ(Import(*c, file, ',', false, c->FieldDescriptors()), 20000u);
  // The loop below compares neighbours, so with fewer than two reports it would check nothing.
  ASSERT_GE(progress.size(), 2u);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1] + int(c->GetProgressStep()));
  EXPECT_EQ(progress.back(), 100);

  // The callback stays set on the cursor, and the export reports into the same vector.
  progress.clear();
  EXPECT_EQ(Export(*c, dir_.File("prog2.txt")), 20000u);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back(), 100);
}

// Random strings full of delimiters, quotes, line breaks and high
// characters, beside random numbers and dates, survive the round trip.
TEST_F(ImportExportTest, RandomValuesRoundTripStress) {
  const uint64_t seed = TestSeed();
  // Puts the seed into each failure message, so that a failing run can be repeated with the same
  // values.
  SCOPED_TRACE(SeedTrace(seed));
  std::mt19937_64 random(seed);
  const std::string alphabet = "ab ,;\"'\r\n\t\x80\xE9\xFF0.-";
  // No index is declared, so repeated and null values in any column are acceptable.
  const TableStructure s = MakeStructure({{"S", dtString, 40}, {"I", dtInteger}, {"F", dtFloat}, {"D", dtDate}});
  auto src = MakeTable("rnd", s);
  const long records = StressSize(20000, 300);
  for (long r = 0; r < records; ++r) {
    std::string text;
    // Gives 0 to 40 characters, the full width of column S, with the empty string included.
    const size_t length = random() % 41;
    for (size_t i = 0; i < length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
    std::vector<RawValue> row = {Str(text), I32(int32_t(uint32_t(random()))),
                                 F64(double(int64_t(random() % 2000000) - 1000000) / 64.0),
                                 I32(int32_t(1 + random() % 3652059))};
    // Each value on its own has a one in ten chance of becoming null, so nulls turn up in varying
    // columns and combinations.
    for (RawValue& v : row)
      if (random() % 10 == 0) v = Null();
    AppendValues(*src, row);
  }
  const std::string file = dir_.File("rnd.txt");
  EXPECT_EQ(Export(*src, file), uint32_t(records));
  auto dst = MakeTable("rnd2", s);
  EXPECT_EQ(Import(*dst, file), uint32_t(records));
  EXPECT_EQ(Values(*dst), Values(*src));
}

// Many records through import, a rewriting ALTER and export: the counts
// and the table's own check hold at every step.
TEST_F(ImportExportTest, ImportAlterExportStress) {
  const long records = StressSize(100000, 3000);
  const IndexShape primary{"", {1}, true};
  const IndexShape by_name{"ByName", {2}};
  TableStructure s = MakeStructure({{"ID", dtInteger}, {"NAME", dtString, 40}}, &primary, {by_name});
  auto c = MakeTable("bulk", s);
  std::string text;
  for (long i = 1; i <= records; ++i) text += std::to_string(i) + ",\"name " + std::to_string(records - i) + "\"\r\n";
  const std::string file = dir_.File("bulk.txt");
  WriteFileBytes(file, text);
  EXPECT_EQ(Import(*c, file, ',', false, c->FieldDescriptors()), uint32_t(records));
  c->CloseCursor(false);

  // The structure was already built with the old width, so both sizes are changed by hand, keeping
  // the physical size one above the declared one.
  s.fields[1].size = 50;
  s.fields[1].physical_size = 51;
  s.fields.push_back(MakeFields({{"QTY", dtInteger, 0, 0, 0, false, "1"}})[0]);
  // The field comes from a separate one-element list, so its number is set here to follow ID and
  // NAME.
  s.fields.back().number = 3;
  c->AlterTable(s);
  // Checks the altered table while the cursor is still closed, before the reopened cursor counts
  // and exports the records.
  EXPECT_TRUE(c->RepairTable({.verify_only = true}));
  c->OpenCursor();
  EXPECT_EQ(c->GetRecordCount(), records);
  EXPECT_EQ(Export(*c, dir_.File("bulk2.txt")), uint32_t(records));
}

}  // namespace
}  // namespace kvdb::test

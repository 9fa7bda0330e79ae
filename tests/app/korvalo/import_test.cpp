// The delimited-text reader, the item import and its wizard.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <fstream>
#include <random>

#include "app/korvalo/data_module.h"
#include "app/korvalo/import_wizard.h"
#include "app/korvalo/item_import.h"
#include "app/korvalo/text_source.h"
#include "platform/ui/text_codec.h"
#include "tests/app/korvalo/korvalo_test_support.h"

namespace korvalo {
namespace {

using kvdb::ui::FromEngineText;

// Pins the rules of SplitDelimitedLine, one table row per rule. Blanks around a value are dropped,
// a doubled quote inside a quoted value gives one quote, a quote that is not followed by the
// separator stays part of the text, and a separator at the end of the line opens one more, empty
// value. The Reader tests take this function as their measure.
TEST(DelimitedLine, SplitsByTheQuotingRules) {
  struct Case {
    const char* line;
    char separator;
    QStringList values;
  };
  // Worked through: "say ""hi""" gives say "hi", and """" gives a single quote. In "ab" junk the
  // second quote has text after it, so it does not close the value and stays in it: ab" junk. An
  // empty line still gives one empty value, and a quote that never closes takes the rest of the
  // line, separators included.
  const Case cases[] = {
      {"a;b;c", ';', {"a", "b", "c"}},
      {"  a ; b ;c  ", ';', {"a", "b", "c"}},
      {"\"a;b\";c", ';', {"a;b", "c"}},
      {"\"say \"\"hi\"\"\",x", ',', {"say \"hi\"", "x"}},
      {"\"in \"the\" middle\";z", ';', {"in \"the\" middle", "z"}},
      {"a;;c;", ';', {"a", "", "c", ""}},
      {"", ';', {""}},
      {"\"open quote;never closed", ';', {"open quote;never closed"}},
      {"a\tb\t c", '\t', {"a", "b", "c"}},
      {"\t\"q\" ;x", ';', {"q", "x"}},
      {"\"\"\"\";\"\";x", ';', {"\"", "", "x"}},
      {"\"a\"\"\"\"b\";\"ab\" junk;x", ';', {"a\"\"b", "ab\" junk;x"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplitDelimitedLine(QString::fromUtf8(c.line), QLatin1Char(c.separator)), c.values) << c.line;
}

class Reader : public ::testing::Test {
 protected:
  // Writes the bytes exactly as given: binary mode keeps CR LF from being translated, and the
  // std::string carries zero bytes through. The stream is a temporary, so it is flushed and closed
  // at the end of its statement, before a caller opens the returned path.
  QString Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.File(name), std::ios::binary) << bytes;
    return QString::fromStdString(dir_.File(name));
  }
  kvdb::test::TempDir dir_;
};

TEST_F(Reader, ReadsUtf8WithAByteOrderMarkCrLfAndAHeader) {
  // Five lines: the header, one record, a blank line, a record with the separator inside quotes,
  // and a last record without a line break. A hex escape takes every hex digit that follows it, so
  // a letter from a to f or a digit placed directly after \xBF or \xA9 would change the byte.
  const QString file = Write("a.csv", "\xEF\xBB\xBFName;Qty\r\nCaf\xC3\xA9;1\r\n\r\n\"x;y\";2\nlast;3");
  TextSource src;
  QString error;
  ASSERT_TRUE(src.Open(file, ';', true, &error)) << error.toStdString();
  EXPECT_EQ(src.ColumnNames(), QStringList({"Name", "Qty"}));
  // The count covers the lines of the file, with the header and the blank line in it, and RecNo is
  // a line number too. That is why the three records carry the numbers 2, 4 and 5 and not 1 to 3.
  EXPECT_EQ(src.RecordCount(), 5);
  std::vector<std::pair<int, QString>> seen;
  for (; !src.Eof(); src.Next()) seen.emplace_back(src.RecNo(), src.ValueByName("Name") + "|" + src.Value(1));
  EXPECT_EQ(seen,
            (std::vector<std::pair<int, QString>>{{2, QStringLiteral("Caf\u00e9|1")}, {4, "x;y|2"}, {5, "last|3"}}));
  ASSERT_TRUE(src.First());
  ASSERT_TRUE(src.Next());
  ASSERT_TRUE(src.Next());
  ASSERT_TRUE(src.Prior());
  EXPECT_EQ(src.RecNo(), 4);
  ASSERT_TRUE(src.Prior());
  EXPECT_EQ(src.RecNo(), 2);
  EXPECT_FALSE(src.Prior());
}

TEST_F(Reader, WithoutAHeaderColumnsAreNumberedAndEveryLineIsARecord) {
  TextSource src;
  ASSERT_TRUE(src.Open(Write("b.csv", "a,b,c\nd,e\n"), ',', false, nullptr));
  // With no header the names are made up from the number of values in the first line: "a,b,c" has
  // three, hence Field1 to Field3. That line is also the first record, so RecNo starts at 1 here
  // where a file with a header starts at 2.
  EXPECT_EQ(src.ColumnNames(), QStringList({"Field1", "Field2", "Field3"}));
  EXPECT_EQ(src.RecNo(), 1);
  EXPECT_EQ(src.Value(0), "a");
  src.Next();
  EXPECT_EQ(src.Value(2), "");  // a ragged line
}

TEST_F(Reader, RefusesWhatIsNotUtf8TextNamingTheLine) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The second case gives the length 6 explicitly, since a std::string built from the bare literal
  // would end before the zero byte and the case would test nothing. When changing these bytes,
  // change the length too.
  const Case cases[] = {
      {"latin1.csv", "ok\nCaf\xE9\n", "Line 2 is not UTF-8"},
      {"binary.csv", std::string("a\nb\0c\n", 6), "Line 2 holds a zero byte"},
  };
  for (const Case& c : cases) {
    TextSource src;
    QString error;
    ASSERT_TRUE(src.Open(Write(c.name, c.bytes), ';', false, &error));
    EXPECT_FALSE(src.Next(&error));
    EXPECT_TRUE(error.startsWith(c.error)) << error.toStdString();
  }
  // An empty file is not an error, even when a header is asked for: it opens, is at its end at
  // once and has no columns. A missing file does make Open fail, here with a null error pointer,
  // which callers may pass.
  TextSource empty;
  ASSERT_TRUE(empty.Open(Write("empty.csv", ""), ';', true, nullptr));
  EXPECT_TRUE(empty.Eof());
  EXPECT_TRUE(empty.ColumnNames().isEmpty());
  EXPECT_FALSE(empty.Open(QString::fromStdString(dir_.File("missing.csv")), ';', true, nullptr));
}

TEST_F(Reader, ALongLineIsReadWholeAndTheSeparatorComesFromTheFirstPart) {
  // 10 << 20 is 10,485,760 bytes in one value. The short value after it proves that the reader
  // found the true end of the long one and did not cut the line at the edge of a buffer.
  const std::string big(10 << 20, 'x');
  TextSource src;
  ASSERT_TRUE(src.Open(Write("long.csv", "h\n" + big + ",y\n"), ',', true, nullptr));
  EXPECT_EQ(src.Value(0).size(), qsizetype(big.size()));
  EXPECT_EQ(src.Value(1), "y");
  // A semicolon wins over a comma even when the comma comes first, as in "a,b;c". Without either
  // character the guess is empty, which leaves the choice to the caller.
  EXPECT_EQ(GuessSeparator(Write("both.csv", "a,b;c")), ";");
  EXPECT_EQ(GuessSeparator(Write("comma.csv", "a,b")), ",");
  EXPECT_EQ(GuessSeparator(Write("none.csv", "ab")), "");
  // Only the first part decides: a ";" far into the file changes nothing.
  EXPECT_EQ(GuessSeparator(Write("late.csv", "a,b\n" + std::string(100000, 'z') + ";"), 1024), ",");
}

// A line of plain ASCII is split from its bytes, any other from its decoded
// text: both give what the line's text gives.
TEST_F(Reader, AsciiAndOtherLinesSplitAsTheirText) {
  // The last line holds UTF-8 beyond ASCII, with no-break spaces around the z, and takes the
  // decoded way; the others are split from their bytes. The line with control characters, \v and
  // \f checks that both ways agree on what counts as a blank. Do not add an empty line: the source
  // passes over blank lines, and the loop below would fall out of step with the file.
  const std::vector<std::string> lines = {
      "a;b;c",
      "  a ; b ;c  ",
      "\"a;b\";c",
      "\"say \"\"hi\"\"\";x",
      "\"in \"the\" middle\";z",
      "a;;c;",
      "\"open quote;never closed",
      "\t\"q\" ;x",
      "\"\"\"\";\"\";x",
      "\"a\"\"\"\"b\";\"ab\" junk;x",
      "\x01\x1f lead;\v\ftrail\v\f ;\"\" ",
      "\"Camera \"\"pro\"\"\";\"Books; used\";12;",
      "Caf\xC3\xA9 ;\"x\xC3\xA9;y\"; \xC2\xA0z\xC2\xA0",
  };
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  TextSource src;
  QString error;
  ASSERT_TRUE(src.Open(Write("split.csv", bytes), ';', false, &error)) << error.toStdString();
  for (const std::string& line : lines) {
    ASSERT_FALSE(src.Eof()) << line;
    QStringList values;
    for (int i = 0; i < src.ValueCount(); ++i) values.append(src.Value(i));
    // The expected values come from SplitDelimitedLine itself, so this test shows that the two
    // ways agree, not that the rules are right. The DelimitedLine test covers the rules.
    EXPECT_EQ(values, SplitDelimitedLine(QString::fromUtf8(line), u';')) << line;
    src.Next();
  }
  EXPECT_TRUE(src.Eof());
}

class Import : public test::WindowFixture {
 protected:
  // The base fixture comes first because the statements need its open database, and the columns
  // must exist before the row that fills COLOUR. "Tools" becomes category 1, on which
  // FindOrAddLookupMatchesTheExactText relies. The user-field row for item 999 belongs to no
  // imported item and has to survive the imports that check the UDF table.
  void SetUp() override {
    WindowFixture::SetUp();
    dm->KVDBDatabase1.ExecuteSQL("alter table udf add column COLOUR varchar(20)");
    dm->KVDBDatabase1.ExecuteSQL("alter table udf add column SIZE varchar(20)");
    dm->KVDBDatabase1.ExecuteSQL("insert into category (category) values ('Tools')");
    dm->KVDBDatabase1.ExecuteSQL("insert into udf (iitem, colour) values (999, 'keep')");
  }
  QString Write(const std::string& name, const std::string& bytes) {
    std::ofstream(out_.File(name), std::ios::binary) << bytes;
    return QString::fromStdString(out_.File(name));
  }
  // Reads the named fields of every row as text, in the order the table delivers them. The strings
  // are in the engine's stored encoding, one byte for a letter such as \xE4, so compare them with
  // those bytes or pass them through FromEngineText first.
  static std::vector<std::vector<std::string>> Rows(const std::string& sql_table,
                                                    const std::vector<std::string>& fields) {
    std::vector<std::vector<std::string>> rows;
    auto t = NewTable(sql_table);
    for (t->First(); !t->Eof(); t->Next()) {
      std::vector<std::string> row;
      for (const std::string& f : fields) row.push_back(t->FieldByName(f)->AsString());
      rows.push_back(row);
    }
    return rows;
  }
  // Pairs a source column with a target by its caption alone, leaving out the index that other
  // tests pass as the third value. The last entry maps Name a second time, to the separator line
  // of the target list, and must have no effect on the import.
  std::vector<ImportMapping> Mappings() {
    return {{"Name", "Korvalo.Name"},         {"Cat", "Korvalo.Category"},  {"Qty", "Korvalo.Quantity"},
            {"Colour", "Korvalo.Udf.COLOUR"}, {"Size", "Korvalo.Udf.SIZE"}, {"Name", "---------------"}};
  }
  kvdb::test::TempDir out_;
};

TEST_F(Import, ItemsLookupsAndUserFieldsMatchTheFile) {
  // The list starts with nine other targets, so Quantity has index 9 and Date index 10; tests
  // below use these positions. The user fields come after the separator entry and exist here
  // because SetUp added their columns.
  EXPECT_EQ(ImportTargets().mid(9), QStringList({"Korvalo.Quantity", "Korvalo.Date", "Korvalo.Manufacturer",
                                                 "---------------", "Korvalo.Udf.COLOUR", "Korvalo.Udf.SIZE"}));
  std::string csv = "Name;Cat;Qty;Colour;Size\n";
  // The fixed seed makes the choice of categories the same in each run. "Tools" and "tools" are in
  // the list because a lookup must tell them apart by case, and the quotes in the third name have
  // to survive the CSV quoting.
  std::mt19937 rng(38);
  std::vector<std::vector<std::string>> expected_items;
  std::vector<std::vector<std::string>> expected_udf = {{"999", "keep", ""}};
  const char* cats[] = {"Tools", "tools", "Garden & \"yard\"", "Tools"};
  for (int i = 1; i <= 10; ++i) {
    const std::string name = "Item " + std::to_string(i) + (i == 3 ? ";semi" : "");
    const std::string cat = cats[rng() % 4];
    // Colour is empty for 3, 6 and 9 and size for the odd numbers, so items 3 and 9 have neither.
    // For those two no UDF row may be written; the other eight get one each, after the row for
    // 999.
    const std::string colour = i % 3 == 0 ? "" : "c" + std::to_string(i);
    const std::string size = i % 2 == 0 ? "s" + std::to_string(i) : "";
    std::string quoted_cat = cat;
    // Doubles each quote as the file format wants it: "yard" becomes ""yard"". The step of 2
    // passes over the inserted quote and the old one; a smaller step would find the old quote
    // again and never end.
    for (size_t p = 0; (p = quoted_cat.find('"', p)) != std::string::npos; p += 2) quoted_cat.insert(p, "\"");
    csv += "\"" + name + "\";\"" + quoted_cat + "\";" + std::to_string(i) + ";" + colour + ";" + size + "\r\n";
    expected_items.push_back({std::to_string(i), name, std::to_string(i), cat});
    if (!colour.empty() || !size.empty()) expected_udf.push_back({std::to_string(i), colour, size});
  }
  TextSource src;
  ASSERT_TRUE(src.Open(Write("ten.csv", csv), ';', true, nullptr));
  ItemImporter importer;
  std::vector<int> lines;
  // The callback gets the line number and the number of lines in the file, 11 for ten records and
  // a header. Its return value decides whether the import goes on, so a wrong count would stop the
  // run and show up in the number of lines collected.
  ASSERT_EQ(importer.Run(src, Mappings(),
                         [&lines](int line, int count) {
                           lines.push_back(line);
                           return count == 11;
                         }),
            QString());
  EXPECT_EQ(lines, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(importer.Imported(), 10);
  std::vector<std::vector<std::string>> items;
  for (auto& row : Rows("ITEM", {"IITEM", "ITEMNAME", "QUANTITY", "ICATEGORY"})) items.push_back(row);
  auto categories = Rows("CATEGORY", {"ICATEGORY", "CATEGORY"});
  // The ids of new categories depend on the order in which the file brings them up, so the items
  // are compared by category text instead of id. The counter also catches a category that was
  // added more than once.
  std::map<std::string, std::string> category_of;
  std::map<std::string, int> seen;
  for (auto& c : categories) {
    category_of[c[0]] = c[1];
    EXPECT_EQ(++seen[c[1]], 1) << "added twice: " << c[1];
  }
  for (auto& row : items) row[3] = FromEngineText(category_of[row[3]]).toStdString();
  EXPECT_EQ(items, expected_items);
  EXPECT_EQ(Rows("UDF", {"IITEM", "COLOUR", "SIZE"}), expected_udf);
}

TEST_F(Import, ALineThatFailsIsNotImportedAtAllAndTheFailureNamesLineAndColumn) {
  struct Case {
    std::string line;
    const char* error;
  };
  const Case cases[] = {
      {"Bad;Tools;many;;", "Line 3, column 3 (Qty)"},
      {"\xE6\xBC\xA2;Tools;1;;", "Line 3, column 1 (Name)"},  // no room for it in the stored text
  };
  for (const Case& c : cases) {
    dm->KVDBDatabase1.ExecuteSQL("delete from item");
    TextSource src;
    ASSERT_TRUE(
        src.Open(Write("bad.csv", "Name;Cat;Qty;Colour;Size\nGood;New cat;1;red;\n" + c.line + "\nNever;;1;;\n"), ';',
                 true, nullptr));
    ItemImporter importer;
    const QString error = importer.Run(src, Mappings(), nullptr);
    EXPECT_TRUE(error.startsWith(c.error)) << error.toStdString();
    EXPECT_EQ(importer.Imported(), 1);
    EXPECT_EQ(Rows("ITEM", {"ITEMNAME"}), (std::vector<std::vector<std::string>>{{"Good"}}));
  }
  // Only ITEM is emptied between the cases, so the second run meets the "New cat" that the first
  // one added and must reuse it. A second "New cat" here would mean that the lookup was not found
  // in the table.
  EXPECT_EQ(Rows("CATEGORY", {"CATEGORY"}), (std::vector<std::vector<std::string>>{{"Tools"}, {"New cat"}}));
}

TEST_F(Import, DatesAndNumbersGoInThroughTheFieldsAndBadOnesAreRefused) {
  const QStringList targets = ImportTargets();
  // The third value is the position in ImportTargets, 7 and 10, matching the caption beside it.
  // Inserting a target before these positions means changing both numbers in each mapping.
  const std::vector<ImportMapping> mappings = {{"Value", targets[7], 7}, {"Bought", targets[10], 10}};
  struct Case {
    const char* line;
    bool ok;
  };
  const Case cases[] = {
      {"12.5;2020-01-31", true}, {"abc;2020-01-31", false}, {"3;2020-13-45", false}, {"3;yesterday", false}};
  for (const Case& c : cases) {
    dm->KVDBDatabase1.ExecuteSQL("delete from item");
    TextSource src;
    ASSERT_TRUE(src.Open(Write("d.csv", std::string("Value;Bought\n") + c.line + "\n"), ';', true, nullptr));
    ItemImporter importer;
    const QString error = importer.Run(src, mappings, nullptr);
    EXPECT_EQ(error.isEmpty(), c.ok) << c.line << ": " << error.toStdString();
    EXPECT_EQ(Rows("ITEM", {"ITEMNAME"}).size(), c.ok ? 1u : 0u) << c.line;
    if (!c.ok) {
      EXPECT_TRUE(error.startsWith("Line 2, column ")) << error.toStdString();
    }
  }
}

TEST_F(Import, StoppingKeepsTheLinesImportedSoFar) {
  std::string csv = "Name;Cat;Qty;Colour;Size\n";
  for (int i = 1; i <= 2500; ++i) csv += "n" + std::to_string(i) + ";Tools;1;;\n";
  TextSource src;
  ASSERT_TRUE(src.Open(Write("stop.csv", csv), ';', true, nullptr));
  ItemImporter importer;
  EXPECT_EQ(importer.Run(src, Mappings(), [](int line, int) { return line <= 1501; }), QString());
  EXPECT_EQ(importer.Imported(), 1500);
  EXPECT_FALSE(dm->KVDBDatabase1.InTransaction());
  EXPECT_EQ(Rows("ITEM", {"ITEMNAME"}).size(), 1500u);
  EXPECT_EQ(Rows("ITEM", {"ITEMNAME"}).back(), std::vector<std::string>{"n1500"});
}

// The lines of a longer file are read and put together ahead of their
// inserts; what is stored is still what one line after the other stores: a
// category first met mid-file is added when its line is imported, and one
// met only after the line that fails is never added.
TEST_F(Import, ALongFileStoresLineAfterLineAndStopsAtItsBadLine) {
  std::string csv = "Name;Cat;Qty;Colour;Size\n";
  std::vector<std::vector<std::string>> expected_items, expected_udf = {{"999", "keep"}};
  std::vector<std::vector<std::string>> expected_categories = {{"Tools"}};
  for (int i = 1; i <= 100; ++i) {
    std::string name = "n" + std::to_string(i), cat = "Tools";
    if (i == 30 || i == 31) cat = "New " + std::to_string(i);
    if (i == 33) cat = "New 30";
    if (i == 85) cat = "Late";
    if (i == 45) name = "K\xC3\xA4se";
    if (i == 80) name = std::string(101, 'x');
    const std::string colour = i % 2 ? "c" + std::to_string(i) : "";
    csv += name + ";" + cat + ";" + std::to_string(i) + ";" + colour + ";\n";
    if (i >= 80) continue;
    // The expected name goes to the engine's text and back, as the stored one does when it is
    // read, so both sides of the comparison have passed through the same conversion.
    expected_items.push_back(
        {std::to_string(i), FromEngineText(kvdb::ui::ToEngineText(QString::fromUtf8(name))).toStdString(), cat});
    if (!colour.empty()) expected_udf.push_back({std::to_string(i), colour});
    if (i == 30 || i == 31) expected_categories.push_back({cat});
  }
  TextSource src;
  ASSERT_TRUE(src.Open(Write("long.csv", csv), ';', true, nullptr));
  ItemImporter importer;
  const QString error = importer.Run(src, Mappings(), nullptr);
  EXPECT_TRUE(error.startsWith("Line 81, column 1 (Name): the value is 101 characters long")) << error.toStdString();
  EXPECT_EQ(importer.Imported(), 79);
  std::map<std::string, std::string> category_of;
  for (auto& c : Rows("CATEGORY", {"ICATEGORY", "CATEGORY"})) category_of[c[0]] = c[1];
  std::vector<std::vector<std::string>> items;
  for (auto& row : Rows("ITEM", {"IITEM", "ITEMNAME", "ICATEGORY"}))
    items.push_back({row[0], FromEngineText(row[1]).toStdString(), category_of[row[2]]});
  EXPECT_EQ(items, expected_items);
  EXPECT_EQ(Rows("CATEGORY", {"CATEGORY"}), expected_categories);
  std::vector<std::vector<std::string>> udf;
  for (auto& row : Rows("UDF", {"IITEM", "COLOUR"})) udf.push_back(row);
  EXPECT_EQ(udf, expected_udf);
}

TEST_F(Import, TextsOfTheStoredCharactersAreImportedAsTheyAre) {
  // Plain ASCII, a question mark of the text's own and the characters of the
  // Windows code page beyond ASCII.
  TextSource src;
  ASSERT_TRUE(src.Open(Write("chars.csv", "Name;Cat;Qty;Colour;Size\nWhat?;?;1;;\n5 \xE2\x82\xAC;K\xC3\xA4se;2;;\n"),
                       ';', true, nullptr));
  ItemImporter importer;
  EXPECT_EQ(importer.Run(src, Mappings(), nullptr), QString());
  // These are the stored bytes: the euro sign is \x80 and the a with dots \xE4 in the Windows code
  // page. A question mark that the file itself contains must not be taken for the sign of a
  // character that could not be converted.
  EXPECT_EQ(Rows("ITEM", {"ITEMNAME"}), (std::vector<std::vector<std::string>>{{"What?"}, {"5 \x80"}}));
  EXPECT_EQ(Rows("CATEGORY", {"CATEGORY"}), (std::vector<std::vector<std::string>>{{"Tools"}, {"?"}, {"K\xE4se"}}));
}

TEST_F(Import, FindOrAddLookupMatchesTheExactText) {
  // One importer can remember what it has looked up, so the call on a fresh ItemImporter is the
  // one that proves the row is in the table. The match is by case: "tools" gets an id of its own
  // beside the "Tools" from SetUp, and asking again returns that same id.
  ItemImporter importer;
  const int tools = importer.FindOrAddLookup("category", "Tools");
  EXPECT_EQ(tools, 1);
  const int lower = importer.FindOrAddLookup("category", "tools");
  EXPECT_NE(lower, tools);
  EXPECT_EQ(importer.FindOrAddLookup("category", "tools"), lower);
  EXPECT_EQ(ItemImporter().FindOrAddLookup("category", "tools"), lower);  // found again in the table
  EXPECT_GT(importer.FindOrAddLookup("location", QStringLiteral("K\u00e4ller")), 0);
  EXPECT_EQ(Rows("LOCATION", {"LOCATION"}), (std::vector<std::vector<std::string>>{{"K\xE4ller"}}));
}

TEST_F(Import, TheWizardWalksItsPagesImportsOnceAndAsksBeforeASecondRun) {
  auto& fake = *ui_;
  const QString file = Write("w.csv", "Name,Cat\nDrill,Tools\n\"Saw, hand\",Garden\n");
  TForm3 wizard;
  wizard.show();
  EXPECT_FALSE(wizard.PrevButton()->isEnabled());
  // The answer has to be queued before ChooseFile, which takes it in place of the file dialog.
  // Choosing the file also presets the separator, here the comma.
  fake.text_answers.push_back(file);
  wizard.ChooseFile();
  EXPECT_EQ(wizard.SeparatorEdit()->text(), ",");
  EXPECT_EQ(wizard.FileEdit()->text(), file);
  wizard.HeaderBox()->setChecked(true);
  wizard.NextClick();
  ASSERT_EQ(wizard.Page(), 1);
  EXPECT_TRUE(wizard.PrevButton()->isEnabled());
  ASSERT_EQ(wizard.SourceList()->count(), 2);
  EXPECT_EQ(wizard.SourceList()->item(0)->text(), "Name (Drill)");
  wizard.SampleNext();
  EXPECT_EQ(wizard.SourceList()->item(0)->text(), "Name (Saw, hand)");
  wizard.SampleNext();  // stays on the last record
  EXPECT_EQ(wizard.SourceList()->item(0)->text(), "Name (Saw, hand)");
  wizard.SamplePrior();
  EXPECT_EQ(wizard.SourceList()->item(0)->text(), "Name (Drill)");

  // A mapping is made from the current row of both lists, so both are set before Button4Click. The
  // source entries show the column name with the value of the current sample record, which is why
  // stepping through the samples changed their text above.
  wizard.SourceList()->setCurrentRow(0);
  const QList<QListWidgetItem*> name = wizard.TargetList()->findItems("Korvalo.Name", Qt::MatchExactly);
  ASSERT_EQ(name.size(), 1);
  wizard.TargetList()->setCurrentItem(name[0]);
  wizard.Button4Click();
  wizard.SourceList()->setCurrentRow(1);
  wizard.TargetList()->setCurrentItem(wizard.TargetList()->findItems("Korvalo.Category", Qt::MatchExactly)[0]);
  wizard.Button4Click();
  wizard.TargetList()->setCurrentItem(wizard.TargetList()->findItems("---------------", Qt::MatchExactly)[0]);
  wizard.Button4Click();  // the separator entry maps nothing
  ASSERT_EQ(wizard.MappingList()->count(), 2);
  EXPECT_EQ(wizard.MappingList()->item(0)->text(), "Name>Korvalo.Name");
  // Next on the mapping page runs the import and then turns to the last page, where the same
  // button reads "Close" and the progress bar is back at 0.
  wizard.NextClick();
  EXPECT_EQ(wizard.Page(), 2);
  EXPECT_EQ(wizard.ImportedCount(), 2);
  EXPECT_EQ(wizard.NextButton()->text(), "Close");
  EXPECT_EQ(wizard.Progress()->value(), 0);
  EXPECT_EQ(Rows("ITEM", {"ITEMNAME"}), (std::vector<std::vector<std::string>>{{"Drill"}, {"Saw, hand"}}));

  // Going back and pressing Next again would import the file twice, so the wizard asks first. With
  // "no" queued as the answer it stays on the mapping page and ITEM keeps its two rows.
  wizard.PrevClick();
  fake.confirm_answers.push_back(false);
  wizard.NextClick();
  EXPECT_EQ(fake.Texts("confirm"), QStringList{"This file has been imported already. Import it again?"});
  EXPECT_EQ(wizard.Page(), 1);
  EXPECT_EQ(Rows("ITEM", {"ITEMNAME"}).size(), 2);
  EXPECT_TRUE(fake.Texts("error").isEmpty());
}

TEST_F(Import, ABlankSeparatorIsRefusedOnTheFirstPage) {
  auto& fake = *ui_;
  TForm3 wizard;
  wizard.FileEdit()->setText(Write("x.csv", "a;b\n"));
  wizard.SeparatorEdit()->clear();
  wizard.NextClick();
  EXPECT_EQ(wizard.Page(), 0);
  EXPECT_EQ(fake.Texts("message"), QStringList{"Enter the character that separates the columns."});
}

// A caption missing from the language table reads "(.key)" the first time
// and "key" afterwards: a mapping made from the list still finds its field.
TEST_F(Import, AMappingKeepsItsFieldWhenItsCaptionIsMissingFromTheLanguageTable) {
  UnloadCaptionDictionary();
  // This call uses up the first reading of the caption, the one in brackets. When Run looks the
  // captions up again they read differently, so the text in the mapping no longer matches and the
  // index 9 has to lead to the field.
  const QStringList targets = ImportTargets();
  EXPECT_EQ(targets[9], "Korvalo.(.lblQuantity)");
  TextSource src;
  ASSERT_TRUE(src.Open(Write("q.csv", "Qty\n7\n"), ';', true, nullptr));
  ItemImporter importer;
  ASSERT_EQ(importer.Run(src, {{"Qty", targets[9], 9}}, nullptr), QString());
  EXPECT_EQ(Rows("ITEM", {"QUANTITY"}), (std::vector<std::vector<std::string>>{{"7"}}));
}

// The encoding is preset from the file's first part and the file is read in
// the one chosen.
TEST_F(Import, AFileThatIsNotUtf8IsReadInTheEncodingChosen) {
  const struct {
    const char* name;
    std::string bytes;
    TextEncoding guessed;
  } guesses[] = {{"utf8.csv", "Caf\xC3\xA9;1\n", TextEncoding::Utf8},
                 {"ansi.csv", "Caf\xE9;\x80 1\n", TextEncoding::Windows1252},
                 {"ascii.csv", "Cafe;1\n", TextEncoding::Utf8}};
  for (const auto& g : guesses) EXPECT_EQ(GuessEncoding(Write(g.name, g.bytes)), g.guessed) << g.name;
  const QString ansi = Write("ansi.csv", "Name;Price\nCaf\xE9 cr\xE8me;\x80 3\n");
  // The accented letters have the same bytes in both encodings and would not tell them apart. Byte
  // \x80 does: it is the euro sign in Windows-1252 and the control character U+0080 in Latin-1.
  const struct {
    TextEncoding encoding;
    const char* name;
    const char* price;
  } reads[] = {{TextEncoding::Windows1252, "Caf\u00e9 cr\u00e8me", "\u20ac 3"},
               {TextEncoding::Latin1, "Caf\u00e9 cr\u00e8me", "\u0080 3"}};
  for (const auto& r : reads) {
    TextSource src;
    QString error;
    ASSERT_TRUE(src.Open(ansi, ';', true, &error, r.encoding)) << error.toStdString();
    EXPECT_EQ(src.Value(0), QString::fromUtf8(r.name));
    EXPECT_EQ(src.Value(1), QString::fromUtf8(r.price));
  }

  // The wizard: the encoding preset, the sample and the import in it, and
  // the last page saying what was imported.
  auto& fake = *ui_;
  TForm3 wizard;
  wizard.show();
  fake.text_answers.push_back(ansi);
  wizard.ChooseFile();
  EXPECT_EQ(wizard.EncodingList()->currentText(), "Windows-1252");
  // Set to UTF-8 by hand, the file is refused and the wizard stays where the
  // encoding can be changed.
  wizard.EncodingList()->setCurrentIndex(0);
  wizard.HeaderBox()->setChecked(true);
  wizard.NextClick();
  EXPECT_EQ(wizard.Page(), 0);
  ASSERT_EQ(fake.Texts("error").size(), 1);
  EXPECT_TRUE(fake.Texts("error")[0].contains("Line 2 is not UTF-8")) << fake.Texts("error")[0].toStdString();
  // Clears the refusal just checked, so that the last line of the test speaks for the second
  // attempt alone. Entry 1 of the list is Windows-1252 again, the encoding preset for this file.
  fake.Clear();
  wizard.EncodingList()->setCurrentIndex(1);
  wizard.NextClick();
  ASSERT_EQ(wizard.Page(), 1);
  EXPECT_EQ(wizard.SourceList()->item(0)->text(), QString::fromUtf8("Name (Caf\u00e9 cr\u00e8me)"));
  wizard.SourceList()->setCurrentRow(0);
  wizard.TargetList()->setCurrentItem(wizard.TargetList()->findItems("Korvalo.Name", Qt::MatchExactly)[0]);
  wizard.Button4Click();
  wizard.NextClick();
  EXPECT_EQ(wizard.ImportedCount(), 1);
  EXPECT_EQ(wizard.StatusLabel()->text(), "1 items were imported.");
  EXPECT_EQ(Rows("ITEM", {"ITEMNAME"}), (std::vector<std::vector<std::string>>{{"Caf\xE9 cr\xE8me"}}));
  EXPECT_TRUE(fake.Texts("error").isEmpty());
}

// A line with fewer fields than are mapped, and a value longer than its
// field holds, are refused naming the line (and the column and field), not
// imported short or cut; the last page says where it stopped.
TEST_F(Import, AShortLineAndATooLongValueAreRefusedNamingTheLine) {
  const std::string long_name(120, 'n');
  // Only Name and Category are mapped, so a line needs two values and not the five of the header;
  // "Short" has one and fails at column 2. The omega has no place in the Windows code page, and in
  // the last case a real question mark follows it, which must not hide the loss.
  const struct {
    std::string line;
    const char* error;
  } cases[] = {
      {"Short", "Line 3, column 2 (Cat): the line has 1 fields"},
      {long_name + ";Tools;1;;", "Line 3, column 1 (Name): the value is 120 characters long, and the field ITEMNAME"},
      {"\xCE\xA9 meter;Tools;1;;", "Line 3, column 1 (Name): the text holds characters that cannot be stored"},
      {"Ohm;\xCE\xA9?;1;;", "Line 3, column 2 (Cat): the text holds characters that cannot be stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    dm->KVDBDatabase1.ExecuteSQL("delete from item");
    ui_->Clear();
    TForm3 wizard;
    wizard.show();
    ui_->text_answers.push_back(
        Write("short.csv", "Name;Cat;Qty;Colour;Size\nGood;Tools;1;;\n" + c.line + "\nNever;;1;;\n"));
    wizard.ChooseFile();
    wizard.HeaderBox()->setChecked(true);
    wizard.NextClick();
    ASSERT_EQ(wizard.Page(), 1);
    for (const char* target : {"Korvalo.Name", "Korvalo.Category"}) {
      // The std::string makes this a comparison of text; two const char pointers would be compared
      // by address. Name is the first source column and Cat the second, hence rows 0 and 1.
      wizard.SourceList()->setCurrentRow(target == std::string("Korvalo.Name") ? 0 : 1);
      wizard.TargetList()->setCurrentItem(wizard.TargetList()->findItems(target, Qt::MatchExactly)[0]);
      wizard.Button4Click();
    }
    wizard.NextClick();
    EXPECT_EQ(wizard.ImportedCount(), 1);
    EXPECT_EQ(Rows("ITEM", {"ITEMNAME"}), (std::vector<std::vector<std::string>>{{"Good"}}));
    ASSERT_EQ(ui_->Texts("error").size(), 1);
    EXPECT_TRUE(ui_->Texts("error")[0].startsWith(c.error)) << ui_->Texts("error")[0].toStdString();
    EXPECT_TRUE(wizard.StatusLabel()->text().startsWith("1 items were imported.\n" + QString::fromLatin1(c.error)))
        << wizard.StatusLabel()->text().toStdString();
  }
}

TEST(FormatIndexed, FillsNumberedAndPlainPlaceholders) {
  // The number before the colon picks an argument counted from 0, so %1:s takes "3" and %0:s takes
  // "10" whatever their order in the text. Plain %s placeholders take the arguments in turn.
  EXPECT_EQ(FormatIndexed("Importing record %1:s of %0:s", {"10", "3"}), "Importing record 3 of 10");
  EXPECT_EQ(FormatIndexed("%s / %s", {"a", "b"}), "a / b");
}

}  // namespace
}  // namespace korvalo

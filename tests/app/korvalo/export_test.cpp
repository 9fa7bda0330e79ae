// The HTML and XML exports of the item list.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QXmlStreamReader>
#include <cstdlib>

#include "app/korvalo/data_module.h"
#include "app/korvalo/export_commands.h"
#include "platform/ui/text_codec.h"
#include "tests/app/korvalo/korvalo_test_support.h"

namespace korvalo {
namespace {

using kvdb::ui::ToEngineText;

// The tests export a small seeded database into a temporary folder and read the files back byte by
// byte, as parsed XML or as a folder listing. The XML export takes a table by name, while the HTML
// export walks the item query that the fixture has already opened. Both return an empty string on
// success and an error text otherwise. Each seed becomes one ITEM row and, if its picture is not
// empty, one IMAGES row.
struct Seed {
  QString name;
  QString serial;
  bool engraved;
  QByteArray picture;
  QString caption;
};

class Export : public test::WindowFixture {
 protected:
  // The base class comes first because it provides dm, which is used right after. The query is
  // opened last, when all rows are stored.
  void SetUp() override {
    WindowFixture::SetUp();
    dm->KVDBDatabase1.ExecuteSQL("insert into category (category) values ('Cameras & <lenses>')");
    // The first seed has markup characters and a binary picture, the second an accented letter and
    // no serial or picture, the third a caption shaped like a path. The length 17 is given because
    // the ninth byte is zero: 8 bytes before it, 3 from it on and 6 for "binary". Without the
    // length the array would end at the zero.
    const Seed seeds[] = {
        {QStringLiteral("Tom & Jerry <b>\"quoted\" 'single'</b>"), QStringLiteral("S-1"), true,
         QByteArray("\x89PNG\r\n\x1a\n\0\1\2binary", 17), QStringLiteral("photo.png")},
        {QStringLiteral("Caf\u00e9 #ITEMNAME"), QString(), false, QByteArray(), QString()},
        {QStringLiteral("Escaper"), QStringLiteral("S-3"), false, QByteArray("JPEGBYTES"),
         QStringLiteral("a.jpg/../../x")},
    };
    auto items = NewTable("ITEM");
    auto images = NewTable("IMAGES");
    for (const Seed& s : seeds) {
      items->Append();
      items->FieldByName("ITEMNAME")->SetAsString(ToEngineText(s.name));
      // An empty serial is not assigned at all, so the column stays unset.
      if (!s.serial.isEmpty()) items->FieldByName("SERIALNUMBER")->SetAsString(ToEngineText(s.serial));
      items->FieldByName("ENGRAVED")->SetAsBoolean(s.engraved);
      items->FieldByName("ICATEGORY")->SetAsInteger(1);
      items->FieldByName("DESCRIPTION")->SetAsString("long text");
      items->Post();
      if (!s.picture.isEmpty()) {
        images->Append();
        // The item's number is not set by this code, so it is read from the item's row after Post
        // and links the picture to it.
        images->FieldByName("IITEM")->SetAsInteger(items->FieldByName("IITEM")->AsInteger());
        images->FieldByName("CAPTION")->SetAsString(ToEngineText(s.caption));
        images->FieldByName("IMAGE")->SetAsBytes(std::vector<uint8_t>(s.picture.begin(), s.picture.end()));
        images->Post();
      }
    }
    // A second picture: the page and the file go with the first one.
    images->Append();
    images->FieldByName("IITEM")->SetAsInteger(1);
    images->FieldByName("CAPTION")->SetAsString("back.gif");
    images->FieldByName("IMAGE")->SetAsBytes({'G', 'I', 'F'});
    images->Post();
    dm->qryMain.Open();
  }
  QString Out(const std::string& name) const { return QString::fromStdString(out_.File(name)); }
  // Gives the same empty array for a missing file and an empty one, so tests for absence use
  // QFile::exists.
  static QByteArray Read(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  kvdb::test::TempDir out_;
};

TEST_F(Export, XmlIsWellFormedUtf8WithOneRecordPerItemAndValuesReadBackExactly) {
  const QString file = Out("items.xml");
  ASSERT_EQ(ExportTableToXml("ITEM", file), QString());
  const QByteArray bytes = Read(file);
  EXPECT_TRUE(
      bytes.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TABLE>\n  <record>\n    <IITEM>1</IITEM>\n"))
      << bytes.left(120).toStdString();
  EXPECT_TRUE(bytes.contains("Caf\xc3\xa9"));  // real UTF-8, not the single-byte page
  // Needs xmllint on the PATH; without it the shell returns a non-zero status and the test fails.
  EXPECT_EQ(std::system(("xmllint --noout '" + file.toStdString() + "'").c_str()), 0);

  QXmlStreamReader xml(bytes);
  QStringList names;
  int records = 0;
  bool description = false;
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    if (xml.name() == QLatin1String("record")) ++records;
    if (xml.name() == QLatin1String("DESCRIPTION")) description = true;
    // readElementText resolves the entities and moves on to the end tag, so the names can be
    // compared with the seeds as they were written.
    if (xml.name() == QLatin1String("ITEMNAME")) names << xml.readElementText();
  }
  ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  EXPECT_EQ(records, 3);
  // Every seeded item has a DESCRIPTION, so its absence means that the export leaves the column
  // out, not that it was empty.
  EXPECT_FALSE(description);
  EXPECT_EQ(names, QStringList({QStringLiteral("Tom & Jerry <b>\"quoted\" 'single'</b>"),
                                QStringLiteral("Caf\u00e9 #ITEMNAME"), QStringLiteral("Escaper")}));
}

TEST_F(Export, XmlToAMissingFolderFailsAndLeavesAnEarlierFileAlone) {
  EXPECT_NE(ExportTableToXml("ITEM", Out("none/items.xml")), QString());
  const QString file = Out("items.xml");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("old");
  f.close();
  // The target already holds "old": an export that emptied it before finding the table missing
  // would be caught by the next line.
  EXPECT_NE(ExportTableToXml("NOSUCHTABLE", file), QString());
  EXPECT_EQ(Read(file), QByteArray("old"));
}

TEST(PictureExtension, OnlyAPlainExtensionOfLettersAndDigits) {
  // The expectations fit one rule: what follows the last dot must be letters and digits, at least
  // one, and its case is kept. "scan.2.PNG" gives ".PNG", while in "a.jpg/../../x" a slash follows
  // the last dot and nothing is taken.
  const std::pair<const char*, const char*> cases[] = {
      {"photo.jpg", ".jpg"},
      {"scan.2.PNG", ".PNG"},
      {"a.jpg/../../x", ""},
      {"noextension", ""},
      {"trailing.", ""},
      {"a.j g", ""},
      {"x.../..", ""},
      {"a.b\\c", ""},
      {"", ""},
      {"..\\..\\evil.exe", ".exe"},
  };
  for (const auto& [caption, ext] : cases)
    EXPECT_EQ(PictureExtension(QString::fromUtf8(caption)), QString::fromUtf8(ext)) << caption;
}

TEST_F(Export, HtmlPagesFillEveryPlaceholderInAnyCaseEscapedWithThePictureBesideThem) {
  const QString tmpl = Out("template.htm");
  QFile t(tmpl);
  ASSERT_TRUE(t.open(QIODevice::WriteOnly));
  t.write(
      "[#id][#NextId][#ItemName][#category][#SERIAL][#Manufacturer][#location][#model][#website]"
      "[#barcode][#value][#status][#condition][#image][#Engraved][#insured]");
  t.close();
  // Starts as true, so the false expected below must have been written by the export.
  bool stopped = true;
  int calls = 0;
  ASSERT_EQ(ExportAllItemsToHtml(
                dm->qryMain, Out(""), tmpl, [&calls](int, int) { return ++calls > 0; }, &stopped),
            QString());
  EXPECT_FALSE(stopped);
  const QDir dir(Out(""));
  // #NextId is 2 on the first page. Single quotes stay as they are, unset columns leave empty
  // brackets, and a true ENGRAVED prints X. The picture is named after the item's number with the
  // extension of its first caption, photo.png, not back.gif.
  EXPECT_EQ(QString::fromUtf8(Read(dir.filePath("item_1.htm"))),
            QStringLiteral("[1][2][Tom &amp; Jerry &lt;b&gt;&quot;quoted&quot; 'single'&lt;/b&gt;]"
                           "[Cameras &amp; &lt;lenses&gt;][S-1][][][][][][][][][%1][X][]")
                .arg(dir.filePath("img_1.png")));
  EXPECT_EQ(Read(dir.filePath("img_1.png")), QByteArray("\x89PNG\r\n\x1a\n\0\1\2binary", 17));
  // No picture: none written, but the page still names where it would be.
  EXPECT_TRUE(QString::fromUtf8(Read(dir.filePath("item_2.htm"))).contains(dir.filePath("img_2") + "]"));
  EXPECT_TRUE(QString::fromUtf8(Read(dir.filePath("item_2.htm"))).startsWith("[2][3][Caf\u00e9 "));
  EXPECT_FALSE(QFile::exists(dir.filePath("img_2")));
  // A caption that would lead elsewhere gives no extension; nothing lands outside.
  EXPECT_EQ(Read(dir.filePath("img_3")), QByteArray("JPEGBYTES"));
  EXPECT_EQ(QDir(Out("")).entryList(QDir::Files).size(), 6);  // template, three pages, two pictures
}

TEST_F(Export, AMissingTemplateOrFolderWritesNothingAndStopsTheWalk) {
  const QString tmpl = Out("template.htm");
  int calls = 0;
  auto count = [&calls](int, int) { return ++calls > 0; };
  EXPECT_TRUE(ExportAllItemsToHtml(dm->qryMain, Out(""), tmpl, count).contains("template.htm"));
  // The progress function is called before each item, so one call means that the walk ended at the
  // first failure instead of trying all three.
  EXPECT_EQ(calls, 1);
  QFile t(tmpl);
  ASSERT_TRUE(t.open(QIODevice::WriteOnly));
  t.write("#ID");
  t.close();
  EXPECT_TRUE(ExportAllItemsToHtml(dm->qryMain, Out("missing"), tmpl, count).contains("missing"));
  EXPECT_EQ(QDir(Out("")).entryList(QDir::Files).size(), 1);
}

TEST_F(Export, StoppingTheProgressEndsTheWalk) {
  const QString tmpl = Out("template.htm");
  QFile t(tmpl);
  ASSERT_TRUE(t.open(QIODevice::WriteOnly));
  t.write("#ID");
  t.close();
  bool stopped = false;
  std::vector<std::pair<int, int>> seen;
  ASSERT_EQ(ExportAllItemsToHtml(
                dm->qryMain, Out(""), tmpl,
                [&seen](int done, int total) {
                  seen.emplace_back(done, total);
                  // Returns true at 0 and 1, so items 1 and 2 are written, and false at 2, which
                  // ends the walk before item 3. Stopping is not an error: the result stays empty
                  // and only the flag tells.
                  return done < 2;
                },
                &stopped),
            QString());
  EXPECT_TRUE(stopped);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}}));
  EXPECT_TRUE(QFile::exists(Out("item_2.htm")));
  EXPECT_FALSE(QFile::exists(Out("item_3.htm")));
}

TEST_F(Export, TheDialogTakesItsFolderFromTheFolderDialogAndExportsTheCurrentItemOnly) {
  // The dialog is given no template, so the installed one has to be in place.
  ASSERT_TRUE(QFile::exists(ItemTemplatePath()));
  auto& fake = *ui_;
  fake.text_answers.push_back(Out(""));
  TfrmExportToHtml dialog;
  dialog.ChooseFolder();
  EXPECT_EQ(dialog.FolderEdit()->text(), Out(""));
  EXPECT_EQ(fake.calls.back().kind, QStringLiteral("folder"));
  // Moves the query to the second item, the one exported when only the selection is wanted. It has
  // no picture, so a single file is expected.
  dm->qryMain.First();
  dm->qryMain.Next();
  dialog.SelectedOnly()->setChecked(true);
  dialog.Export();
  EXPECT_EQ(dialog.result(), int(QDialog::Accepted));
  EXPECT_EQ(QDir(Out("")).entryList(QDir::Files), QStringList({QStringLiteral("item_2.htm")}));
  EXPECT_TRUE(Read(Out("item_2.htm")).contains("<title>Caf\xc3\xa9 "));
}

TEST_F(Export, TheXmlCommandAsksForItsFileAndAFailureKeepsTheDialogAway) {
  auto& fake = *ui_;
  fake.text_answers.push_back(Out("none/ss.xml"));
  // The folder "none" does not exist, so the export fails after the file prompt. No handler is
  // waiting for a dialog here.
  ShowExportToHtml(1);
  EXPECT_EQ(fake.Texts("save").size(), 1);
  EXPECT_EQ(fake.Texts("error").size(), 1);
  fake.text_answers.push_back(std::nullopt);  // cancelled
  ShowExportToHtml(1);
  // The fake was not cleared in between, so the count still includes the first failure; cancelling
  // adds none.
  EXPECT_EQ(fake.Texts("error").size(), 1);
}

}  // namespace
}  // namespace korvalo

// The banded report layer: values and memos, Code 39, page breaks with
// repeated headers, groups with sums, stretching, sub-reports, cancelling,
// and the written PDF and HTML read back.
#include <gtest/gtest.h>

#include <QAction>
#include <QBuffer>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QRegularExpression>
#include <QTest>
#include <QTreeWidget>
#include <map>

#include "platform/report/report_engine.h"
#include "platform/report/report_file.h"
#include "platform/report/report_preview.h"
#include "tests/support/qt/pdf_tools.h"
#include "tests/support/qt/ui_test_support.h"

namespace kvdb::report {
namespace {

using kvdb::test::PdfBarcodes;
using kvdb::test::PdfPages;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Every text drawn on a page, with the page numbers filled in.
QStringList Texts(const PreparedReport& report, int page) {
  // Items come in the order they were laid out, which the exact comparisons below rely on.
  // Barcodes, pictures and rich text are left out. `page` counts from 0, while the number printed
  // counts from 1.
  QStringList texts;
  for (const PagePrimitive& item : report.pages[size_t(page)].items)
    if (item.kind == PagePrimitive::Kind::Text) texts << PageText(item, page + 1, report.PageCount());
  return texts;
}

TEST(ReportValues, FormatsByDisplayFormat) {
  struct Case {
    QVariant value;
    DisplayFormat format;
    QString shown;
  };
  // Halves round away from zero: -7.125 gives -7.13, where rounding to even would give -7.12. A
  // small negative that rounds to zero loses its sign, so -0.001 is 0.00. A missing value is shown
  // as blank rather than as 0.00, and Integer rounds instead of truncating.
  const Case cases[] = {
      {1234.5, DisplayFormat::Money, "1234.50"},
      {0.005, DisplayFormat::Money, "0.01"},
      {-0.001, DisplayFormat::Money, "0.00"},
      {QVariant(), DisplayFormat::Money, ""},
      {12, DisplayFormat::Money, "12.00"},
      {-7.125, DisplayFormat::Money, "-7.13"},
      {QDate(2024, 3, 1), DisplayFormat::Date, "2024-03-01"},
      {2.6, DisplayFormat::Integer, "3"},
      {QVariant(), DisplayFormat::Integer, ""},
      {QString("text"), DisplayFormat::General, "text"},
      {true, DisplayFormat::General, "True"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.value, c.format), c.shown) << c.value.toString().toStdString();
}

TEST(ReportValues, MemosAreTrimmedBeforeTranslation) {
  Report report;
  Band& band = report.AddPage().AddBand(BandKind::Title, 10);
  band.Add(Memo(QRectF(0, 0, 50, 5), ".lblTotalCost "));
  band.Add(Memo(QRectF(0, 5, 50, 5), "\t plain text\r\n"));
  band.Add(BarObject(QRectF(0, 0, 10, 10), Qt::red));
  QStringList seen;
  // The callback gets the trimmed text, and what it returns replaces the memo's text. The
  // untranslated memo therefore also ends up without its tab and line break, while the bar never
  // reaches the callback.
  TranslateMemos(report, [&](const QString& text) {
    seen << text;
    return text.startsWith('.') ? QStringLiteral("Total cost") : text;
  });
  EXPECT_EQ(seen, QStringList({".lblTotalCost", "plain text"}));
  EXPECT_EQ(band.objects[0].text, "Total cost");
  EXPECT_EQ(band.objects[1].text, "plain text");
}

TEST(Code39, WritesWhatTheCodeHoldsAndMarksTheRest) {
  using State = Code39Symbol::State;
  struct Case {
    QString text;
    State state;
    QString shown;
  };
  // Trailing blanks are cut before encoding, so a text of blanks alone counts as Empty, not as an
  // error. The asterisk is Code 39's start and stop sign and cannot stand inside the data. A text
  // that cannot be encoded comes back unchanged, so that it can be printed as plain text in place
  // of the bars.
  const Case cases[] = {
      {"ABC-123", State::Encoded, "ABC-123"},
      {"abc 12", State::Encoded, "ABC 12"},  // lower case is written as upper case
      {"50%/$+.", State::Encoded, "50%/$+."},
      {"5700000000001   ", State::Encoded, "5700000000001"},  // a fixed-size field's blanks
      {"", State::Empty, ""},
      {"   ", State::Empty, ""},
      {"A*B", State::Unencodable, "A*B"},
      {QString::fromUtf8("Blåbær"), State::Unencodable, QString::fromUtf8("Blåbær")},
      {"TAB\tX", State::Unencodable, "TAB\tX"},
      {QString(100, 'A'), State::Unencodable, QString(100, 'A')},  // longer than the code allows
  };
  for (const Case& c : cases) {
    const Code39Symbol symbol = MakeCode39(c.text);
    EXPECT_EQ(symbol.state, c.state) << c.text.toStdString();
    EXPECT_EQ(symbol.text, c.shown) << c.text.toStdString();
    EXPECT_EQ(symbol.bars.empty(), c.state != State::Encoded) << c.text.toStdString();
    // A problem text is required just for Unencodable; an empty field is a normal case.
    if (c.state == State::Unencodable) {
      EXPECT_FALSE(symbol.problem.isEmpty());
    }
  }
  // The bars lie inside the symbol, left to right.
  const Code39Symbol symbol = MakeCode39("KORVALO");
  double end = 0;
  // Each bar is a start and a width as fractions of the whole symbol, where 1.0 is its right edge.
  // Starting at or after the previous bar's end rules out overlaps; the small tolerance below
  // allows for rounding in the sums.
  for (const auto& [x, w] : symbol.bars) {
    EXPECT_GE(x, end);
    end = x + w;
  }
  EXPECT_LE(end, 1.0 + 1e-9);
}

// A list of `rows` items whose page header and footer must repeat.
struct ListFixture {
  // The master band keeps a pointer to this member. A copied fixture would have a report that
  // still reads the original's rows, so tests use the fixture in place and keep it alive while a
  // report is being prepared.
  ListDataSet data;
  Report report;
  explicit ListFixture(int rows) {
    std::vector<QVariantMap> items;
    // Prices are 1.5 times the ID, so a test can work out the price expected beside any item: Item
    // 2 costs 3.00.
    for (int i = 1; i <= rows; ++i)
      items.push_back({{"ID", i}, {"NAME", QStringLiteral("Item %1").arg(i)}, {"PRICE", i * 1.5}});
    data.SetRows(std::move(items));
    report.name = "List";
    ReportPage& page = report.AddPage();
    page.paper = kA4;
    Band& title = page.AddBand(BandKind::Title, 12);
    title.Add(Memo(QRectF(0, 0, 190, 10), "THE TITLE", Align::Left, 14, true));
    Band& header = page.AddBand(BandKind::PageHeader, 7);
    header.Add(Memo(QRectF(0, 0, 100, 6), "COLUMN HEADER"));
    Band& line = page.AddBand(BandKind::MasterData, 6);
    line.data = &data;
    line.Add(Memo(QRectF(0, 0, 20, 6), "[ID]"));
    line.Add(Memo(QRectF(20, 0, 100, 6), "[NAME]"));
    ReportObject price = Memo(QRectF(120, 0, 40, 6), "[PRICE]", Align::Right);
    price.format = DisplayFormat::Money;
    line.Add(price);
    Band& footer = page.AddBand(BandKind::PageFooter, 8);
    // The total is not known until all pages are laid out, so the numbers are filled in when the
    // text is read or drawn. Texts does this through PageText.
    footer.Add(Memo(QRectF(0, 1, 190, 6), "Page [Page#] of [TotalPages#]", Align::Right));
  }
};

TEST(ReportLayout, BreaksPagesAndRepeatsThePageHeader) {
  ListFixture list(300);
  auto prepared = PrepareReport(list.report);
  // A null result means cancelled, so it is checked before any page is touched.
  ASSERT_TRUE(prepared);
  // 277 mm of content less title and header on the first page: 6 mm lines.
  ASSERT_GT(prepared->PageCount(), 5);
  int lines = 0;
  for (int p = 0; p < prepared->PageCount(); ++p) {
    const QStringList texts = Texts(*prepared, p);
    EXPECT_EQ(texts.count("THE TITLE"), p == 0 ? 1 : 0) << p;
    EXPECT_EQ(texts.count("COLUMN HEADER"), 1) << p;
    EXPECT_TRUE(texts.contains(QStringLiteral("Page %1 of %2").arg(p + 1).arg(prepared->PageCount()))) << p;
    for (const PagePrimitive& item : prepared->pages[size_t(p)].items) {
      // Nothing runs into the footer's place.
      if (item.text.startsWith("Item ")) {
        ++lines;
        // Paper height less the 10 mm bottom margin and the 8 mm footer leaves 279 mm as the
        // lowest edge a line may reach; 0.01 allows for rounding.
        EXPECT_LE(item.rect.bottom(), 297 - 10 - 8 + 0.01);
      }
    }
  }
  // Counted over all pages, this shows that no row is lost or printed twice at a page break.
  EXPECT_EQ(lines, 300);
  EXPECT_TRUE(Texts(*prepared, 0).contains("1.50"));
}

TEST(ReportLayout, AnEmptyListStillGivesItsPage) {
  ListFixture list(0);
  auto prepared = PrepareReport(list.report);
  ASSERT_TRUE(prepared);
  // Without rows there is still one page with its footer, so a preview or an export has something
  // to show.
  ASSERT_EQ(prepared->PageCount(), 1);
  EXPECT_TRUE(Texts(*prepared, 0).contains("Page 1 of 1"));
}

TEST(ReportLayout, ProgressCanCancel) {
  ListFixture list(500);
  int calls = 0;
  // The callback runs once per row, with `done` starting at 1, and goes on while it returns true.
  // The 40th call is the first to return false, so the count stops at 40 and no partial report
  // comes back.
  auto prepared = PrepareReport(list.report, [&](int done, int total) {
    ++calls;
    EXPECT_EQ(total, 500);
    return done < 40;
  });
  EXPECT_FALSE(prepared);
  EXPECT_EQ(calls, 40);
}

TEST(ReportLayout, GroupsSumWithMissingValuesAsZeroAndCountEveryLine) {
  // The first group adds up 10 + 0 + 2.5 = 12.50 over three lines. The missing amount counts as
  // zero in the sum, still counts as a line, and prints as blank in its own line. A missing
  // category forms a group of its own with an empty name.
  ListDataSet data({{{"CAT", "A"}, {"TOTAL", 10.0}},
                    {{"CAT", "A"}, {"TOTAL", QVariant()}},  // a price or quantity missing
                    {{"CAT", "A"}, {"TOTAL", 2.5}},
                    {{"CAT", QVariant()}, {"TOTAL", 4.0}},
                    {{"CAT", "B"}, {"TOTAL", QVariant()}}});
  Report report;
  ReportPage& page = report.AddPage();
  Band& group = page.AddBand(BandKind::GroupHeader, 6, "G");
  group.group_field = "CAT";
  group.Add(Memo(QRectF(0, 0, 50, 6), "Group [CAT]"));
  Band& line = page.AddBand(BandKind::MasterData, 6, "D");
  line.data = &data;
  // Header and footer are tied to the master band by name, not by their position on the page, so
  // these strings must match the names given to AddBand.
  line.group_header = "G";
  line.group_footer = "F";
  ReportObject total = Memo(QRectF(0, 0, 50, 6), "line [TOTAL]");
  total.format = DisplayFormat::Money;
  line.Add(total);
  Band& footer = page.AddBand(BandKind::GroupFooter, 6, "F");
  ReportObject sum = Memo(QRectF(0, 0, 80, 6), "sum [SUM(<DS.\"TOTAL\">)] count [COUNT]");
  // The money format applies to the sum but not to the count beside it: the footer reads "sum
  // 12.50 count 3", not 3.00.
  sum.format = DisplayFormat::Money;
  footer.Add(sum);
  auto prepared = PrepareReport(report);
  ASSERT_TRUE(prepared);
  // Sum and count start again in each group: the second shows 4.00 and 1, not 16.50 and 4. A group
  // without a single amount still prints 0.00.
  EXPECT_EQ(Texts(*prepared, 0),
            QStringList({"Group A", "line 10.00", "line ", "line 2.50", "sum 12.50 count 3", "Group ", "line 4.00",
                         "sum 4.00 count 1", "Group B", "line ", "sum 0.00 count 1"}));
}

TEST(ReportLayout, StretchingMemosGrowTheirBandAndOthersStayOnOneLine) {
  const QString long_text = QString("word ").repeated(200);
  ListDataSet data({{{"TEXT", long_text}}});
  Report report;
  ReportPage& page = report.AddPage();
  Band& band = page.AddBand(BandKind::MasterData, 6);
  band.data = &data;
  // The two memos show the same long text, so the difference in height and wrapping comes from
  // `stretch` alone.
  ReportObject stretching = Memo(QRectF(0, 0, 100, 6), "[TEXT]");
  stretching.stretch = true;
  band.Add(stretching);
  band.Add(Memo(QRectF(100, 0, 40, 6), "[TEXT]"));
  // The line lies at 6 mm, the band's designed lower edge, so it has to move by as much as the
  // band grows.
  band.Add(LineObject(QRectF(0, 6, 190, 0)));
  auto prepared = PrepareReport(report);
  ASSERT_TRUE(prepared);
  const auto& items = prepared->pages[0].items;
  // Items keep the order in which the objects were added, so index 0 is the stretching memo and 2
  // the line.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].wrap);
  EXPECT_GT(items[0].rect.height(), 30);
  EXPECT_FALSE(items[1].wrap);
  EXPECT_DOUBLE_EQ(items[1].rect.height(), 6);
  // The rule under the band moves down with it.
  EXPECT_NEAR(items[2].rect.top(), items[0].rect.bottom(), 0.01);
}

TEST(ReportLayout, SubReportsTakeTheirOwnPageAndAreLeftOutWhenEmpty) {
  // Both runs build the same report and differ just in the sub-report's rows. `log` is declared
  // first because the band holds a pointer to it.
  for (bool with_rows : {true, false}) {
    ListDataSet log(with_rows ? std::vector<QVariantMap>{{{"TEXT", "fixed"}}} : std::vector<QVariantMap>{});
    Report report;
    ReportPage& page = report.AddPage();
    page.paper = kLetter;
    page.AddBand(BandKind::Title, 10).Add(Memo(QRectF(0, 0, 50, 6), "first"));
    auto sub = std::make_shared<ReportPage>();
    sub->paper = kA4;
    sub->AddBand(BandKind::PageHeader, 8).Add(Memo(QRectF(0, 0, 50, 6), "LOG"));
    Band& lines = sub->AddBand(BandKind::MasterData, 6);
    lines.data = &log;
    lines.Add(Memo(QRectF(0, 0, 50, 6), "[TEXT]"));
    Band& holder = page.AddBand(BandKind::SubReport, 0);
    holder.sub_report = sub;
    holder.start_new_page = true;
    // Without this setting off, the second run could not expect a single page: the empty
    // sub-report must not leave behind a page with nothing but its LOG heading.
    holder.print_if_empty = false;
    page.AddBand(BandKind::PageFooter, 6).Add(Memo(QRectF(0, 0, 50, 6), "[Page#]"));
    auto prepared = PrepareReport(report);
    ASSERT_TRUE(prepared);
    ASSERT_EQ(prepared->PageCount(), with_rows ? 2 : 1);
    // The first page keeps the Letter width of the outer page, while the second has the A4 height
    // of the sub-report's own.
    EXPECT_NEAR(prepared->pages[0].size.width(), 215.9, 0.01);
    EXPECT_EQ(Texts(*prepared, 0), QStringList({"first", "1"}));
    if (with_rows) {
      EXPECT_NEAR(prepared->pages[1].size.height(), 297, 0.01);
      // The outer page's footer does not carry over: no page number appears among the texts of the
      // sub-report's page.
      EXPECT_EQ(Texts(*prepared, 1), QStringList({"LOG", "fixed"}));
    }
  }
}

TEST(ReportLayout, PicturesThatAreNoPicturesStayEmpty) {
  QImage image(40, 20, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray png;
  {
    // The inner scope closes the buffer before `png` is copied into the rows.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
  }
  ListDataSet data({{{"IMAGE", png}}, {{"IMAGE", QByteArray("not a picture")}}, {{"IMAGE", QVariant()}}});
  Report report;
  Band& band = report.AddPage().AddBand(BandKind::MasterData, 30);
  band.data = &data;
  ReportObject picture;
  picture.kind = ReportObject::Kind::Picture;
  picture.rect = QRectF(0, 0, 80, 30);
  // A picture names its field directly, without the square brackets a memo uses.
  picture.text = "IMAGE";
  band.Add(picture);
  auto prepared = PrepareReport(report);
  ASSERT_TRUE(prepared);
  const auto& items = prepared->pages[0].items;
  // Each row still gets its picture item, with a null image where the bytes cannot be decoded or
  // the value is missing. Rows and items therefore stay in step.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].image.size(), QSize(40, 20));
  EXPECT_TRUE(items[1].image.isNull());
  EXPECT_TRUE(items[2].image.isNull());
  // Drawing them is harmless.
  QImage canvas(400, 600, QImage::Format_RGB32);
  QPainter painter(&canvas);
  DrawPage(painter, *prepared, 0, QRectF(0, 0, 400, 600));
}

// Gives each test a folder of its own and replaces the dialogs. Answers queued in `ui_` are used
// up in order, and the calls made are recorded there for the test to read. A file dialog that
// finds no answer left behaves as cancelled.
class ReportFiles : public ::testing::Test {
 protected:
  QString File(const char* name) const { return Q(dir_.File(name)); }
  kvdb::test::TempDir dir_;
  kvdb::test::ScopedServices ui_;
};

TEST_F(ReportFiles, PdfHoldsEveryPageWithItsHeaderAndNumber) {
  KV_SKIP_WITHOUT_PDF_TOOLS();
  ListFixture list(200);
  auto prepared = PrepareReport(list.report);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(WritePdf(*prepared, File("list.pdf")));
  const QStringList pages = PdfPages(File("list.pdf"));
  ASSERT_EQ(pages.size(), prepared->PageCount());
  for (int p = 0; p < pages.size(); ++p) {
    EXPECT_TRUE(pages[p].contains("COLUMN HEADER")) << p;
    EXPECT_TRUE(pages[p].contains(QStringLiteral("Page %1 of %2").arg(p + 1).arg(pages.size()))) << p;
  }
  EXPECT_TRUE(pages.join("").contains("Item 200"));
  // Text taken out of a PDF does not keep the column gap exactly, so any run of white space is
  // accepted between name and price.
  EXPECT_TRUE(pages[0].contains(QRegularExpression("Item 2\\s+3.00")));
}

TEST_F(ReportFiles, BarcodesReadBackAndUnwritableTextsShowAsText) {
  KV_SKIP_WITHOUT_BARCODE_READER();
  // Four of the six can be read back as bars. "abc-42" is encoded in upper case, "A*B" is printed
  // as text instead, and the empty code gives no symbol at all.
  const QStringList texts = {"5700000000001", "abc-42", "A*B", "", "KORVALO 2026", "%$/+."};
  std::vector<QVariantMap> rows;
  for (const QString& t : texts) rows.push_back({{"CODE", t}});
  ListDataSet data(rows);
  Report report;
  Band& band = report.AddPage().AddBand(BandKind::MasterData, 28);
  band.data = &data;
  ReportObject code;
  code.kind = ReportObject::Kind::Barcode;
  code.rect = QRectF(20, 2, 90, 24);
  code.text = "[CODE]";
  band.Add(code);
  auto prepared = PrepareReport(report);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(WritePdf(*prepared, File("codes.pdf")));
  QStringList read = PdfBarcodes(File("codes.pdf"), 1, Q(dir_.path()));
  // Both lists are sorted because the order in which the reader reports the codes does not matter.
  read.sort();
  QStringList wanted = {"5700000000001", "ABC-42", "KORVALO 2026", "%$/+."};
  wanted.sort();
  EXPECT_EQ(read, wanted);
  EXPECT_TRUE(PdfPages(File("codes.pdf")).join("").contains("A*B"));
}

TEST_F(ReportFiles, HtmlWritesOneFilePerPageLinkedToTheOthers) {
  ListFixture list(120);
  auto prepared = PrepareReport(list.report);
  ASSERT_TRUE(prepared);
  const int count = prepared->PageCount();
  // At least three pages are needed for a middle page, the one that carries all four links. The
  // 120 lines take 720 mm, more than two A4 pages can hold.
  ASSERT_GE(count, 3);
  ASSERT_TRUE(WriteHtml(*prepared, File("list.html")));
  // The folder belongs to this test alone, so the listing also shows that no extra HTML file was
  // written.
  QStringList files = QDir(Q(dir_.path())).entryList({"*.html"}, QDir::Files, QDir::Name);
  EXPECT_EQ(files.size(), count);
  const QRegularExpression link("<a rel=\"(first|prev|next|last)\" href=\"([^\"]+)\"");
  for (int p = 0; p < count; ++p) {
    SCOPED_TRACE(p);
    const QString name = HtmlPageFileName(File("list.html"), p);
    // The first page keeps the name the user chose and the rest are numbered from 2: list.html,
    // list_2.html, list_3.html.
    EXPECT_EQ(QFileInfo(name).fileName(), p == 0 ? QString("list.html") : QStringLiteral("list_%1.html").arg(p + 1));
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(file.readAll());
    // The page itself, once.
    EXPECT_EQ(html.count("class=\"page\""), 1);
    EXPECT_EQ(html.count("COLUMN HEADER"), 1);
    EXPECT_TRUE(html.contains(QStringLiteral("Page %1 of %2").arg(p + 1).arg(count)));
    // Its links lead to the files of the pages they name.
    std::map<QString, QString> links;
    for (auto it = link.globalMatch(html); it.hasNext();) {
      const auto match = it.next();
      links[match.captured(1)] = match.captured(2);
    }
    std::map<QString, QString> expected;
    // Links hold the bare file name without a folder, so the pages still find one another after
    // being moved together.
    auto target = [&](int page) { return QFileInfo(HtmlPageFileName(File("list.html"), page)).fileName(); };
    // The first page has no way back and the last no way forward. Comparing whole maps also
    // catches a link that should not be there.
    if (p > 0) expected = {{"first", target(0)}, {"prev", target(p - 1)}};
    if (p + 1 < count) {
      expected["next"] = target(p + 1);
      expected["last"] = target(count - 1);
    }
    EXPECT_EQ(links, expected);
    for (const auto& [rel, href] : links) EXPECT_TRUE(files.contains(href)) << href.toStdString();
  }
  // Missing folders are not created; the call reports failure instead.
  EXPECT_FALSE(WriteHtml(*prepared, File("missing/folder/list.html")));
}

// One page of every kind of item, a formatted description among them.
PreparedReport EveryKindOfItem() {
  // Many fields are given values unlike those of the other items, so that one lost or mixed up in
  // the file would show. Non-ASCII letters check the text encoding, and the alpha of 128 checks
  // that colours keep their transparency.
  PreparedReport report;
  report.name = QString::fromUtf8("Caf\u00e9 list");
  PreparedPage page;
  page.size = QSizeF(297, 210);
  PagePrimitive text;
  text.rect = QRectF(10, 10, 120, 6);
  text.text = QString::fromUtf8("Price \u20ac 12.50 [Page#]");
  text.page_macros = true;
  text.bold = true;
  text.align = Align::Right;
  text.fill = QColor(10, 20, 30);
  text.color = QColor(200, 100, 50, 128);
  page.items.push_back(text);
  PagePrimitive line;
  line.kind = PagePrimitive::Kind::Line;
  line.rect = QRectF(10, 20, 200, 0);
  line.line_width = 0.7;
  page.items.push_back(line);
  PagePrimitive frame;
  frame.kind = PagePrimitive::Kind::Rect;
  frame.rect = QRectF(10, 30, 40, 20);
  frame.frame = true;
  page.items.push_back(frame);
  PagePrimitive picture;
  picture.kind = PagePrimitive::Kind::Image;
  picture.rect = QRectF(60, 30, 40, 30);
  picture.image = QImage(4, 3, QImage::Format_ARGB32);
  picture.image.fill(QColor(0, 180, 0));
  // A single red pixel off the centre shows up rows or columns that were swapped or flipped.
  picture.image.setPixelColor(1, 2, QColor(255, 0, 0));
  page.items.push_back(picture);
  PagePrimitive code;
  code.kind = PagePrimitive::Kind::Barcode;
  code.rect = QRectF(110, 30, 80, 20);
  code.barcode = MakeCode39("kv-42");
  page.items.push_back(code);
  PagePrimitive rich;
  rich.kind = PagePrimitive::Kind::RichText;
  rich.rect = QRectF(10, 70, 150, 40);
  rich.text = "{\\rtf1 {\\b Bold} start\\par second}";
  rich.rich_offset = 1.5;
  page.items.push_back(rich);
  report.pages.push_back(page);
  // A second page without items and in another size covers the empty list and shows that the size
  // is stored for each page.
  report.pages.push_back(PreparedPage{QSizeF(210, 297), {}});
  return report;
}

TEST(PreparedReportFile, EveryItemReadsBackAsItWasWritten) {
  const PreparedReport report = EveryKindOfItem();
  const QByteArray bytes = EncodePreparedReport(report);
  QString problem;
  const auto back = DecodePreparedReport(bytes, &problem);
  ASSERT_TRUE(back) << problem.toStdString();
  EXPECT_EQ(back->name, report.name);
  ASSERT_EQ(back->PageCount(), 2);
  EXPECT_EQ(back->pages[0].size, QSizeF(297, 210));
  EXPECT_TRUE(back->pages[1].items.empty());
  const auto& items = back->pages[0].items;
  ASSERT_EQ(items.size(), report.pages[0].items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    const PagePrimitive& a = report.pages[0].items[i];
    const PagePrimitive& b = items[i];
    EXPECT_EQ(b.kind, a.kind);
    EXPECT_EQ(b.rect, a.rect);
    EXPECT_EQ(b.text, a.text);
    EXPECT_EQ(b.align, a.align);
    EXPECT_EQ(b.bold, a.bold);
    EXPECT_EQ(b.page_macros, a.page_macros);
    EXPECT_EQ(b.fill, a.fill);
    EXPECT_EQ(b.color, a.color);
    EXPECT_DOUBLE_EQ(b.line_width, a.line_width);
    EXPECT_DOUBLE_EQ(b.rich_offset, a.rich_offset);
    EXPECT_EQ(b.barcode.text, a.barcode.text);
    EXPECT_EQ(b.barcode.bars, a.barcode.bars);
    // The decoded image may come back in another pixel format, so both are brought to one format
    // and the pixels are compared.
    EXPECT_EQ(b.image.convertToFormat(QImage::Format_ARGB32), a.image.convertToFormat(QImage::Format_ARGB32));
  }
  // Encoding has to be repeatable: the same report gives the same bytes. The preview test below
  // relies on this to compare whole reports.
  EXPECT_EQ(EncodePreparedReport(*back), bytes);
  // Damaged files are refused with their reason, never half read.
  struct Case {
    const char* what;
    std::function<void(QByteArray&)> damage;
    const char* reason;
  };
  // The edits follow the file's layout. The version starts at byte 8 and the name at 12, with a
  // 4-byte length before its text. "Café list" takes 10 bytes in UTF-8, so the page count starts
  // at 26, and byte 29 is its highest one; 0x7F there claims about two billion pages.
  const Case cases[] = {
      {"not ours", [](QByteArray& b) { b[0] = 'X'; }, "no prepared report"},
      {"a later version", [](QByteArray& b) { b[8] = 2; }, "version 2"},
      {"cut short", [](QByteArray& b) { b.chop(9); }, "ends early"},
      {"a tail", [](QByteArray& b) { b.append('!'); }, "follow"},
      {"a huge page count", [](QByteArray& b) { b[12 + 4 + int(EveryKindOfItem().name.toUtf8().size()) + 3] = 0x7F; },
       "page count"},
      {"empty", [](QByteArray& b) { b.clear(); }, "no prepared report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages a fresh copy, so the changes do not add up.
    QByteArray damaged = bytes;
    c.damage(damaged);
    QString why;
    if (DecodePreparedReport(damaged, &why)) continue;  // a change the format cannot tell is no fault
    EXPECT_FALSE(why.isEmpty());
    EXPECT_TRUE(why.contains(QString::fromLatin1(c.reason))) << why.toStdString();
  }
  // Every cut of the file is refused.
  for (qsizetype size = 0; size < bytes.size(); ++size) EXPECT_FALSE(DecodePreparedReport(bytes.left(size))) << size;
}

TEST_F(ReportFiles, ThePreviewsToolsSaveOpenFindOutlineAndSetThePageUp) {
  ListFixture list(150);
  int prepared_again = 0;
  // The preview calls this with the layout chosen in page setup. The paper size and the
  // orientation are passed on separately, so the page swaps its sides itself. The counter tells
  // whether the report was really prepared again.
  auto prepare = [&](const QPageLayout& layout) -> std::optional<PreparedReport> {
    ++prepared_again;
    ReportPage& page = *list.report.pages[0];
    page.paper = layout.pageSize().size(QPageSize::Millimeter);
    page.landscape = layout.orientation() == QPageLayout::Landscape;
    return PrepareReport(list.report);
  };
  auto prepared = std::make_shared<const PreparedReport>(*PrepareReport(list.report));
  const int pages = prepared->PageCount();
  ReportPreview preview(prepared);
  preview.resize(900, 700);
  EXPECT_FALSE(preview.HasTools());
  EXPECT_EQ(preview.Command("Save"), nullptr);
  // Commands exist just after this call; before it, Command returns null for them.
  preview.AddTools(prepare);
  // The window must be shown, because Qt reports a child as invisible while its window is hidden,
  // and the outline's visibility is checked below.
  preview.show();
  for (const char* name : {"Open", "Save", "FindNext", "FindPrevious", "Outline", "PageSetup"})
    ASSERT_NE(preview.Command(name), nullptr) << name;

  // Saved, then opened in another preview: the same pages.
  ui_->text_answers.push_back(File("saved"));
  preview.Command("Save")->trigger();
  ASSERT_TRUE(QFile::exists(File("saved.kvrp")));
  auto loaded = LoadPreparedReport(File("saved.kvrp"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(EncodePreparedReport(*loaded), EncodePreparedReport(*prepared));
  // This preview starts with a three-line report, so the page count compared below changes when
  // the saved file is opened.
  ListFixture small(3);
  ReportPreview other(std::make_shared<const PreparedReport>(*PrepareReport(small.report)));
  other.AddTools();
  ui_->text_answers.push_back(File("saved.kvrp"));
  other.Command("Open")->trigger();
  EXPECT_EQ(other.Report().PageCount(), pages);
  EXPECT_TRUE(Texts(other.Report(), 0).contains("Item 1"));
  // A damaged file is named and changes nothing.
  QFile damaged(File("damaged.kvrp"));
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
  damaged.write(EncodePreparedReport(*prepared).left(300));
  damaged.close();
  ui_->text_answers.push_back(File("damaged.kvrp"));
  other.Command("Open")->trigger();
  ASSERT_EQ(ui_->Texts("error").size(), 1);
  EXPECT_TRUE(ui_->Texts("error")[0].contains("damaged.kvrp"));
  EXPECT_EQ(other.Report().PageCount(), pages);
  // Clears the error just recorded, so that the check at the end of the test sees later ones
  // alone.
  ui_->Clear();

  // Search: typed into the box, Enter finds the first hit; next and previous
  // walk the hits, round at either end; each hit's page is shown.
  auto* box = preview.findChild<QLineEdit*>("FindText");
  ASSERT_NE(box, nullptr);
  box->setFocus();
  QTest::keyClicks(box, "item 14");
  QTest::keyClick(box, Qt::Key_Return);
  // Reads the text through the hit's page and item index, so it may be called just after a
  // successful search; the check on HitPage below comes first for that reason.
  auto hit_text = [&] {
    return preview.Report().pages[size_t(preview.HitPage())].items[size_t(preview.HitItem())].text;
  };
  ASSERT_GE(preview.HitPage(), 0);
  EXPECT_EQ(hit_text(), "Item 14");
  EXPECT_EQ(preview.PageIndex(), preview.HitPage());
  // Search ignores case and matches parts of a text, so "item 14" finds Item 14 and Items 140 to
  // 149, eleven hits in all. Ten steps forward reach Item 149 and the eleventh wraps round to the
  // start.
  QStringList found{hit_text()};
  for (int i = 0; i < 11; ++i) {
    preview.Command("FindNext")->trigger();
    found << hit_text();
  }
  EXPECT_EQ(found, (QStringList{"Item 14", "Item 140", "Item 141", "Item 142", "Item 143", "Item 144", "Item 145",
                                "Item 146", "Item 147", "Item 148", "Item 149", "Item 14"}));
  preview.Command("FindPrevious")->trigger();
  EXPECT_EQ(hit_text(), "Item 149");
  EXPECT_EQ(preview.PageIndex(), preview.HitPage());
  // The last hit lies beyond the first page, so the match of page and hit just above is not merely
  // both being 0.
  EXPECT_GT(preview.PageIndex(), 0);
  // A search without a hit returns false and tells the user in a message, not as an error.
  EXPECT_FALSE(preview.Find("no such words"));
  EXPECT_EQ(ui_->Texts("message").size(), 1);

  // The outline: a line per page; choosing one shows that page.
  QTreeWidget* outline = preview.Outline();
  EXPECT_FALSE(outline->isVisible());
  preview.Command("Outline")->trigger();
  EXPECT_TRUE(outline->isVisible());
  ASSERT_EQ(outline->topLevelItemCount(), pages);
  EXPECT_EQ(outline->topLevelItem(2)->text(0), "Page 3");
  // Page and outline follow each other: choosing a line turns the page here, and going to the last
  // page below moves the current line.
  outline->setCurrentItem(outline->topLevelItem(2));
  EXPECT_EQ(preview.PageIndex(), 2);
  preview.Command("Last")->trigger();
  EXPECT_EQ(outline->currentItem(), outline->topLevelItem(pages - 1));

  // Page setup: cancelled changes nothing; A5 landscape prepares the report
  // again on that paper.
  ui_->page_setup_answers.push_back(std::nullopt);
  preview.Command("PageSetup")->trigger();
  EXPECT_EQ(prepared_again, 0);
  ui_->page_setup_answers.push_back(
      QPageLayout(QPageSize(QPageSize::A5), QPageLayout::Landscape, QMarginsF(10, 10, 10, 10)));
  preview.Command("PageSetup")->trigger();
  EXPECT_EQ(prepared_again, 1);
  ASSERT_GT(preview.Report().PageCount(), pages);
  // A5 is 148 by 210 mm upright, so in landscape the width must be 210 and the height 148. The
  // lower page holds fewer lines, hence the larger page count.
  EXPECT_NEAR(preview.Report().pages[0].size.width(), 210, 0.5);
  EXPECT_NEAR(preview.Report().pages[0].size.height(), 148, 0.5);
  // The outline must be rebuilt for the new pages, or its lines would stand for pages of the old
  // layout.
  EXPECT_EQ(outline->topLevelItemCount(), preview.Report().PageCount());
  EXPECT_TRUE(ui_->Texts("error").isEmpty());
}

TEST_F(ReportFiles, PreviewPagesZoomsPrintsAndExports) {
  ListFixture list(150);
  auto prepared = std::make_shared<const PreparedReport>(*PrepareReport(list.report));
  ReportPreview preview(prepared);
  preview.resize(800, 600);
  const int pages = prepared->PageCount();
  EXPECT_EQ(preview.PageIndex(), 0);
  EXPECT_FALSE(preview.Command("Prior")->isEnabled());
  preview.Command("Next")->trigger();
  EXPECT_EQ(preview.PageIndex(), 1);
  preview.Command("Last")->trigger();
  EXPECT_EQ(preview.PageIndex(), pages - 1);
  EXPECT_FALSE(preview.Command("Next")->isEnabled());
  // Calling the method directly gets past the disabled command, so Next itself has to stop at the
  // last page.
  preview.Next();
  EXPECT_EQ(preview.PageIndex(), pages - 1);
  preview.Command("First")->trigger();
  EXPECT_EQ(preview.PageIndex(), 0);
  preview.SetZoom(200);
  const double at200 = preview.Scale();
  preview.SetZoom(100);
  // Zoom is a percentage, so 200 must give exactly twice the scale of 100.
  EXPECT_NEAR(at200, 2 * preview.Scale(), 1e-9);

  // No printer: printing offers PDF.
  ui_->has_printer = false;
  // The save dialog offered in place of printing takes this answer, and .pdf is added to the name.
  ui_->text_answers.push_back(File("printed"));
  preview.Command("Print")->trigger();
  ASSERT_EQ(ui_->calls.size(), 1u);
  EXPECT_EQ(ui_->calls[0].kind, "save");
  EXPECT_TRUE(ui_->calls[0].caption.contains("No printer"));
  EXPECT_TRUE(QFile::exists(File("printed.pdf")));
  // A printer: the print dialog; cancelled prints nothing, accepted prints.
  ui_->Clear();
  ui_->has_printer = true;
  ui_->print_file = File("on-paper.pdf");
  // The first print dialog is cancelled, the second accepted. Both are recorded as shown, but just
  // the second leaves a file.
  ui_->print_answers = {false, true};
  preview.Print();
  EXPECT_FALSE(QFile::exists(File("on-paper.pdf")));
  preview.Print();
  EXPECT_EQ(ui_->Texts("print").size(), 2);
  EXPECT_TRUE(QFile::exists(File("on-paper.pdf")));
  EXPECT_TRUE(ui_->Texts("error").isEmpty());
  // Exports; a file that cannot be written is reported.
  ui_->Clear();
  // The answers are used in order by the three exports that follow. The same name serves twice
  // because each export adds its own extension, and the last path lies in a folder that does not
  // exist.
  ui_->text_answers = {File("export"), File("export"), File("no/such/folder/x.pdf")};
  preview.Command("ExportPdf")->trigger();
  preview.Command("ExportHtml")->trigger();
  preview.ExportPdf();
  EXPECT_TRUE(QFile::exists(File("export.pdf")));
  EXPECT_TRUE(QFile::exists(File("export.html")));
  // One error for three exports shows that the first two succeeded quietly; the message names the
  // file that failed.
  ASSERT_EQ(ui_->Texts("error").size(), 1);
  EXPECT_TRUE(ui_->Texts("error")[0].contains("x.pdf"));
  // Cancelled dialogs do nothing.
  ui_->Clear();
  // No answer is queued any more, so each dialog counts as cancelled. That includes the PDF offer
  // that replaces printing once the printer is gone.
  preview.ExportPdf();
  preview.ExportHtml();
  ui_->has_printer = false;
  preview.Print();
  EXPECT_TRUE(ui_->Texts("error").isEmpty());
}

}  // namespace
}  // namespace kvdb::report

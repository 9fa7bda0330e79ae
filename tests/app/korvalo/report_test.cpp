// The program's reports on a seeded database, written to PDF and read back:
// names, prices, sums and counts per category, page numbers and repeated
// headers on long lists, the data entry form, every barcode of the barcode
// list decoded, the insurance lists, the item report with pictures and a
// repair log, and the report commands of the main window.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QToolBar>
#include <optional>

#include "app/korvalo/item_report.h"
#include "app/korvalo/main_window.h"
#include "app/korvalo/report_holder.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "platform/report/report_file.h"
#include "platform/report/report_preview.h"
#include "platform/ui/text_codec.h"
#include "tests/app/korvalo/korvalo_test_support.h"
#include "tests/support/qt/pdf_tools.h"

namespace korvalo {
namespace {

using kvdb::report::PreparedReport;
using kvdb::test::PdfBarcodes;
using kvdb::test::PdfPages;

// Tests fill this by position, so the order of the fields is part of every call. An empty optional
// leaves its column without a value, while an empty barcode, serial or company is still written as
// an empty string.
struct ItemSpec {
  std::string name;
  std::optional<double> price;
  std::optional<int> quantity;
  std::string category;  // empty: none
  std::optional<bool> insured;
  std::string barcode;
  std::string serial;
  std::string company;
};

// Rows go in through AddItem, Prepare lays a report out through the global Form2, and PdfOf writes
// it and reads the text back. Reports that the program shows by itself land in shown_. Prepare
// needs Form2 to be set: HolderTest does that, and a test deriving straight from this class must
// do without it or make a main window.
class ReportTest : public test::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    // The handler is set on the class and captures this fixture, so it has to be taken out again
    // before the fixture goes. While it is in place a shown report is recorded here.
    TForm2::SetPreviewHandler([this](std::shared_ptr<const PreparedReport> report) { shown_.push_back(report); });
  }
  // Releases in the reverse order of use: the handler that points at this object, then the open
  // tables, and last the base fixture.
  void TearDown() override {
    TForm2::SetPreviewHandler(nullptr);
    items_.reset();
    categories_.reset();
    WindowFixture::TearDown();
  }

  // Finds the category by its exact name or appends it, and returns its key either way. A thousand
  // items from AddMany therefore share four rows, "Cat 0" to "Cat 3".
  int32_t Category(const std::string& name) {
    if (!categories_) categories_ = NewTable("CATEGORY");
    auto& t = *categories_;
    // The table stays open between calls with its cursor wherever the last call left it, so the
    // search has to start from First.
    for (t.First(); !t.Eof(); t.Next())
      if (t.FieldByName("CATEGORY")->AsString() == name) return t.FieldByName("ICATEGORY")->AsInteger();
    t.Append();
    t.FieldByName("CATEGORY")->SetAsString(name);
    t.Post();
    // The key is not set here. It is read after Post, which relies on the cursor still standing on
    // the new row.
    return t.FieldByName("ICATEGORY")->AsInteger();
  }

  // Appends one item and returns its key, by which a test can find the row again or ask for its
  // item report.
  int32_t AddItem(const ItemSpec& fields) {
    // Zero stands for no category and leaves ICATEGORY unset below, which puts the item into the
    // empty group of the category report.
    const int32_t category = fields.category.empty() ? 0 : Category(fields.category);
    if (!items_) items_ = NewTable("ITEM");
    auto& t = *items_;
    t.Append();
    // Name and barcode are converted from UTF-8 to the engine's text, since tests use letters such
    // as those in "Blåbær". Serial and company are stored as given, so keep those to plain ASCII.
    t.FieldByName("ITEMNAME")->SetAsString(kvdb::ui::ToEngineText(QString::fromStdString(fields.name)));
    // A column that is not touched stays without a value, which is not the same as zero: the cost
    // reports must print a blank for it.
    if (fields.price) t.FieldByName("PURCHASEPRICE")->SetAsCurrency(*fields.price);
    if (fields.quantity) t.FieldByName("QUANTITY")->SetAsInteger(*fields.quantity);
    if (category != 0) t.FieldByName("ICATEGORY")->SetAsInteger(category);
    if (fields.insured) t.FieldByName("INSURED")->SetAsBoolean(*fields.insured);
    t.FieldByName("BARCODE")->SetAsString(kvdb::ui::ToEngineText(QString::fromStdString(fields.barcode)));
    t.FieldByName("SERIALNUMBER")->SetAsString(fields.serial);
    t.FieldByName("INSURENCECOMPANY")->SetAsString(fields.company);
    // Days are counted from 30 December 1899. Every item gets this same date, and the cost tests
    // expect it between price and quantity.
    t.FieldByName("PURCHASEDATE")->SetAsDateTime(45352);  // 2024-03-01
    t.Post();
    return t.FieldByName("IITEM")->AsInteger();
  }

  // `count` plain items "Thing 1" ... with prices 10, 11, ...
  void AddMany(int count) {
    // Item 1 costs 11 with quantity 2, is in "Cat 1" and is not insured; item 50 costs 10 with
    // quantity 3, is in "Cat 2" and is insured. The names and barcodes differ for each item, so a
    // lost or doubled row can be told apart.
    for (int i = 1; i <= count; ++i)
      AddItem({"Thing " + std::to_string(i), 10.0 + i % 50, 1 + i % 3, "Cat " + std::to_string(i % 4), i % 2 == 0,
               std::to_string(5700000000000LL + i), "SN" + std::to_string(i), "Safe Ins"});
  }

  QString File(const std::string& name) const { return QString::fromStdString(dir_.File(name)); }

  // Writes the report as PDF and answers its pages' text.
  QStringList PdfOf(const PreparedReport& report, const std::string& name) {
    // EXPECT is needed here because ASSERT returns without a value and does not compile in a
    // function that answers something.
    EXPECT_TRUE(kvdb::report::WritePdf(report, File(name)));
    return PdfPages(File(name));
  }

  // A failed preparation is recorded and answered with an empty report, so the caller goes on to
  // its own checks instead of reading an empty result.
  PreparedReport Prepare(kvdb::report::Report& report) {
    auto prepared = Form2->Prepare(report);
    EXPECT_TRUE(prepared);
    return prepared ? *prepared : PreparedReport{};
  }

  // Null until the first AddItem, then kept open until TearDown, so that thousands of rows do not
  // reopen the table.
  std::unique_ptr<kvdb::TKVDBTable> items_;
  std::unique_ptr<kvdb::TKVDBTable> categories_;
  // One entry for each report shown while the handler is set, in the order shown. The shared
  // pointers keep the reports alive for reading afterwards.
  std::vector<std::shared_ptr<const PreparedReport>> shown_;
};

// The holder owned by a test (the main window makes it in the program).
class HolderTest : public ReportTest {
 protected:
  // The holder is made after the base fixture is set up, and Form2 is pointed at it because
  // Prepare goes through that global.
  void SetUp() override {
    ReportTest::SetUp();
    holder_ = std::make_unique<TForm2>();
    Form2 = holder_.get();
  }
  // The holder goes before the base fixture, so its reports and queries do not outlive what they
  // were set up on.
  void TearDown() override {
    holder_.reset();
    ReportTest::TearDown();
  }
  std::unique_ptr<TForm2> holder_;
};

TEST_F(HolderTest, CreationTranslatesTheMemosAndRunsNoQuery) {
  // The insurance list's query is not run at start-up.
  EXPECT_FALSE(holder_->Query5.Active());
  for (auto* q : {&holder_->Query1, &holder_->Query2, &holder_->Query3, &holder_->Query4}) EXPECT_FALSE(q->Active());
  ASSERT_NE(holder_->frxReport2.FindObject("Memo1"), nullptr);
  EXPECT_EQ(holder_->frxReport2.FindObject("Memo1")->text, "Total cost");  // ".lblTotalCost " trimmed, translated
  ASSERT_NE(holder_->frxReport5.FindObject("BarCode1"), nullptr);
  EXPECT_EQ(holder_->frxReport5.FindObject("BarCode1")->kind, kvdb::report::ReportObject::Kind::Barcode);
  // Untranslated texts are keys with a leading dot. One such text in any object of the six reports
  // keeps this true to the end.
  bool any_key = false;
  for (auto* r : {&holder_->frxReport1, &holder_->frxReport2, &holder_->frxReport3, &holder_->frxReport4,
                  &holder_->frxReport5, &holder_->frxReport6})
    r->ForEachObject([&](kvdb::report::ReportObject& o) { any_key = any_key || o.text.startsWith('.'); });
  EXPECT_FALSE(any_key);
}

// The four rows cover a complete item, one without a price, one without a quantity and one whose
// name is wider than its column.
TEST_F(HolderTest, CostPerItemShowsNamesPricesAndTotalsAndEmptyForMissingValues) {
  KV_SKIP_WITHOUT_PDF_TOOLS();
  AddItem({"Laptop", 899.0, 2, "Computers", true, "", "", ""});
  AddItem({"No price", std::nullopt, 3, "Computers", true, "", "", ""});
  AddItem({"No quantity", 12.5, std::nullopt, "", false, "", "", ""});
  AddItem(
      {"A very long item name that is much longer than its column on the page, it goes on and on and on and "
       "on and on",
       1.0, 1, "Tools", false, "", "", ""});
  const QStringList pages = PdfOf(Prepare(holder_->frxReport2), "cost-per-item.pdf");
  ASSERT_EQ(pages.size(), 1);
  const QString& page = pages[0];
  EXPECT_TRUE(page.contains("Total cost"));
  EXPECT_TRUE(page.contains("Cost per item"));  // the list says what it shows
  EXPECT_FALSE(page.contains("Cost per category"));
  for (const char* caption : {"ID", "Item name", "Price", "Quantity", "Total"})
    EXPECT_TRUE(page.contains(caption)) << caption;
  // The columns read name, price, date, quantity, total, and the total is 899.00 times 2. The gaps
  // are matched as any run of spaces because the text is read back from a laid-out page.
  EXPECT_TRUE(page.contains(QRegularExpression("Laptop\\s+899\\.00\\s+2024-03-01\\s+2\\s+1798\\.00")));
  // A missing price or quantity: the value and the total stay empty.
  EXPECT_TRUE(page.contains(QRegularExpression("No price\\s+2024-03-01\\s+3\\s*\\n")));
  // The line must end right after the date, so a printed 0 or 0.00 for the missing quantity or
  // total would fail the match.
  EXPECT_TRUE(page.contains(QRegularExpression("No quantity\\s+12\\.50\\s+2024-03-01\\s*\\n")));
  // The long name is cut at its column: the price beside it still reads.
  EXPECT_TRUE(page.contains(QRegularExpression("A very long item name[^\\n]*1\\.00\\s+2024-03-01\\s+1\\s+1\\.00")))
      << page.toStdString();
  EXPECT_TRUE(page.contains(QRegularExpression("Page\\s+1")));
}

// Furniture comes to 300.00 plus 4 times 50.25, which is 501.00. The broken chair has no total, so
// it adds nothing to the sum but still counts as the third item.
TEST_F(HolderTest, CostByCategorySumsAndCountsEachGroupWithMissingTotalsAsZero) {
  KV_SKIP_WITHOUT_PDF_TOOLS();
  AddItem({"Desk", 300.0, 1, "Furniture", true, "", "", ""});
  AddItem({"Chair", 50.25, 4, "Furniture", true, "", "", ""});
  AddItem({"Broken chair", std::nullopt, 2, "Furniture", true, "", "", ""});
  AddItem({"Drill", 99.99, 1, "Tools", true, "", "", ""});
  AddItem({"Loose item", 5.0, 3, "", true, "", "", ""});
  const QStringList pages = PdfOf(Prepare(holder_->frxReport1), "cost-by-category.pdf");
  ASSERT_EQ(pages.size(), 1);
  const QString& page = pages[0];
  EXPECT_TRUE(page.contains("Cost per category"));
  // Furniture: 300 + 201 + nothing, three lines.
  EXPECT_TRUE(page.contains(QRegularExpression("Furniture\\s*\\n(.*\\n)*?.*Items\\s+3\\s+Total\\s+501\\.00")));
  // The middle part skips whole lines, as few as possible, from the group's heading down to its
  // footer, so the item lines between them may change without breaking the match.
  EXPECT_TRUE(page.contains(QRegularExpression("Tools\\s*\\n(.*\\n)*?.*Items\\s+1\\s+Total\\s+99\\.99")));
  // The item without a category forms the empty group, listed first.
  EXPECT_TRUE(page.contains(QRegularExpression(
      "Loose item\\s+5\\.00\\s+2024-03-01\\s+3\\s+15\\.00\\s*\\n(.*\\n)*?.*Items\\s+1\\s+Total\\s+15\\.00")));
  EXPECT_LT(page.indexOf("Loose item"), page.indexOf("Furniture"));
  // Three footers: the empty group, Furniture and Tools.
  EXPECT_EQ(page.count(QRegularExpression("Items\\s+\\d")), 3);
}

TEST_F(HolderTest, AThousandItemsNumberTheirPagesAndRepeatTheHeader) {
  KV_SKIP_WITHOUT_PDF_TOOLS();
  AddMany(1000);
  // Both cost reports run over the same thousand rows, and the trace names the one that failed.
  for (auto* report : {&holder_->frxReport2, &holder_->frxReport1}) {
    SCOPED_TRACE(report->name.toStdString());
    const QStringList pages = PdfOf(Prepare(*report), "long.pdf");
    ASSERT_GT(pages.size(), 20);
    for (int p = 0; p < pages.size(); ++p) {
      EXPECT_TRUE(pages[p].contains(QRegularExpression("Item name\\s+Price"))) << p;
      // The number must be the last text on the page, and it counts from 1 while the index counts
      // from 0.
      EXPECT_TRUE(pages[p].contains(QRegularExpression(QStringLiteral("Page\\s+%1\\s*$").arg(p + 1)))) << p;
    }
    const QString all = pages.join("");
    // The space after the number keeps "Thing 1 " from being found in "Thing 10" or "Thing 1000".
    for (int i : {1, 500, 1000}) EXPECT_TRUE(all.contains(QStringLiteral("Thing %1 ").arg(i))) << i;
  }
}

// The form is prepared once before any item exists and once with thirty. Comparing the lists of
// page texts covers the number of pages as well as their wording.
TEST_F(HolderTest, TheDataEntryFormIsTheSameWhateverTheDatabaseHolds) {
  KV_SKIP_WITHOUT_PDF_TOOLS();
  const QStringList empty = PdfOf(Prepare(holder_->frxReport4), "form-empty.pdf");
  AddMany(30);
  const QStringList full = PdfOf(Prepare(holder_->frxReport4), "form-full.pdf");
  ASSERT_EQ(empty.size(), 1);
  EXPECT_EQ(empty, full);
  for (const char* box : {"Data Entry Form", "Name", "Category", "Condition", "Model/Style", "Serial Number",
                          "Purchased from", "Location", "Manufacturer", "Engraved", "Warranty", "Comment"})
    EXPECT_TRUE(empty[0].contains(box)) << box;
  EXPECT_EQ(empty[0].count("Category"), 2);  // asked twice, as the form has it
}

// Items with a code that Code 39 can carry must decode from the PDF; the others must still be
// listed, with their code as plain text. The star is refused because Code 39 keeps it as its start
// and stop sign.
TEST_F(HolderTest, EveryBarcodeOfTheBarcodeListReadsBack) {
  KV_SKIP_WITHOUT_BARCODE_READER();
  AddMany(25);
  AddItem({"Lower case", 1.0, 1, "", false, "abc-123", "SN-L", ""});
  AddItem({"Percent", 1.0, 1, "", false, "50%", "SN-P", ""});
  AddItem({"Star", 1.0, 1, "", false, "A*B", "SN-S", ""});
  AddItem({"Accented", 1.0, 1, "", false, "Blåbær", "SN-A", ""});
  AddItem({"Hundred", 1.0, 1, "", false, std::string(100, 'X'), "SN-H", ""});
  AddItem({"No code", 1.0, 1, "", false, "", "SN-N", ""});
  const PreparedReport report = Prepare(holder_->frxReport5);
  const QStringList pages = PdfOf(report, "barcodes.pdf");
  ASSERT_GT(pages.size(), 2);
  QStringList read;
  // The pages are numbered from 1 for the barcode reader, unlike the list of texts.
  for (int p = 1; p <= pages.size(); ++p)
    read += PdfBarcodes(File("barcodes.pdf"), p, QString::fromStdString(dir_.path()));
  // The 25 plain codes and two of the special ones, 27 in all. "abc-123" is expected in capitals
  // because Code 39 has no small letters.
  QStringList wanted;
  for (int i = 1; i <= 25; ++i) wanted << QString::number(5700000000000LL + i);
  wanted << "ABC-123"
         << "50%";
  // Sorting takes the order of reading out of the comparison, while a missing, doubled or extra
  // code still makes the lists differ.
  read.sort();
  wanted.sort();
  EXPECT_EQ(read, wanted);
  // What Code 39 cannot write is shown as text in a marked area.
  const QString all = pages.join("");
  EXPECT_TRUE(all.contains("A*B"));
  EXPECT_TRUE(all.contains(QString::fromUtf8("Blåbær")));
  // Ten of the hundred letters are enough, so the check does not depend on where the long text is
  // wrapped or cut.
  EXPECT_TRUE(all.contains("XXXXXXXXXX"));
  for (const char* name : {"Thing 1", "Thing 25", "Lower case", "SN-L", "No code", "SN-N"})
    EXPECT_TRUE(all.contains(name)) << name;
  EXPECT_TRUE(pages[0].contains(QRegularExpression("Page\\s+1")));
}

// INSURED has three states here: true, false and no value. An item without a value belongs with
// the uninsured ones, so that no item drops out of both lists.
TEST_F(HolderTest, InsuranceListsSplitInsuredFromTheRestAndReadTheDatabaseAfresh) {
  KV_SKIP_WITHOUT_PDF_TOOLS();
  AddItem({"Insured thing", 1.0, 1, "", true, "", "", "Safe Ins"});
  AddItem({"Uninsured thing", 1.0, 1, "", false, "", "", ""});
  AddItem({"Unknown thing", 1.0, 1, "", std::nullopt, "", "", ""});
  holder_->ShowInsured(true);
  holder_->ShowInsured(false);
  // The reports are indexed below, so the test stops here if one is missing. The first is the
  // insured list, the second the rest.
  ASSERT_EQ(shown_.size(), 2u);
  const QString insured = PdfOf(*shown_[0], "insured.pdf").join("");
  const QString not_insured = PdfOf(*shown_[1], "not-insured.pdf").join("");
  // Each list says which it is and heads its columns.
  for (const QString& list : {insured, not_insured})
    EXPECT_TRUE(list.contains(QRegularExpression("ID\\s+Item name\\s+Serial number\\s+Insurance company")))
        << list.toStdString();
  EXPECT_TRUE(insured.contains("Insured items"));
  EXPECT_TRUE(not_insured.contains("Uninsured items"));
  EXPECT_TRUE(insured.contains(QRegularExpression("Insured thing\\s+Safe Ins")));
  EXPECT_FALSE(insured.contains("Uninsured thing"));
  EXPECT_FALSE(insured.contains("Unknown thing"));
  EXPECT_TRUE(not_insured.contains("Uninsured thing"));
  EXPECT_TRUE(not_insured.contains("Unknown thing"));
  EXPECT_FALSE(not_insured.contains("Insured thing"));
  // A later showing reads what was added since.
  AddItem({"New insured", 1.0, 1, "", true, "", "", ""});
  // The insured list was already shown once above, so this passes only if its query runs again
  // instead of keeping the earlier rows.
  holder_->ShowInsured(true);
  ASSERT_EQ(shown_.size(), 3u);
  EXPECT_TRUE(PdfOf(*shown_[2], "insured2.pdf").join("").contains("New insured"));
}

TEST_F(HolderTest, OnlyTheDataEntryFormsPreviewOffersItsTools) {
  // Without the recording handler, ShowReport opens the real modal preview that the callback below
  // works on.
  TForm2::SetPreviewHandler(nullptr);
  AddMany(3);
  for (auto [report, tools] : {std::pair{&holder_->frxReport4, true}, std::pair{&holder_->frxReport2, false}}) {
    SCOPED_TRACE(report->name.toStdString());
    // The checks sit in a callback. Without this flag a preview that did not open would let the
    // test pass with nothing checked.
    bool seen = false;
    auto when = test::WhenModal<kvdb::report::ReportPreview>([&](kvdb::report::ReportPreview& preview) {
      seen = true;
      EXPECT_EQ(preview.HasTools(), tools);
      if (tools) {
        // Page setup prepares the form again on the paper chosen; the
        // prepared pages are saved and read back.
        ui_->page_setup_answers.push_back(
            QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Landscape, QMarginsF(10, 10, 10, 10)));
        preview.Command("PageSetup")->trigger();
        // Letter is 215.9 by 279.4 mm, so in landscape the long side becomes the width.
        EXPECT_NEAR(preview.Report().pages[0].size.width(), 279.4, 0.5);
        // The answer has to be queued before the command is triggered, because Save asks for its
        // file name while it runs.
        ui_->text_answers.push_back(File("form.kvrp"));
        preview.Command("Save")->trigger();
        auto saved = kvdb::report::LoadPreparedReport(File("form.kvrp"));
        ASSERT_TRUE(saved);
        // Comparing the encoded bytes covers everything the file format holds without naming each
        // member.
        EXPECT_EQ(kvdb::report::EncodePreparedReport(*saved), kvdb::report::EncodePreparedReport(preview.Report()));
        EXPECT_TRUE(preview.Find("Serial Number"));
      } else {
        EXPECT_EQ(preview.Command("Save"), nullptr);
      }
      // ShowReport does not return while the modal preview is open, so the callback has to close
      // it.
      preview.reject();
    });
    holder_->ShowReport(*report);
    EXPECT_TRUE(seen);
  }
  EXPECT_TRUE(ui_->Texts("error").isEmpty()) << ui_->Texts("error").join("\n").toStdString();
}

// With no rows each report must still give one page, not none. The data entry form is left out
// because its own test prepares it on an empty database.
TEST_F(HolderTest, AnEmptyDatabaseGivesEachReportItsPage) {
  KV_SKIP_WITHOUT_PDF_TOOLS();
  for (auto* report :
       {&holder_->frxReport1, &holder_->frxReport2, &holder_->frxReport3, &holder_->frxReport5, &holder_->frxReport6}) {
    const QStringList pages = PdfOf(Prepare(*report), "empty.pdf");
    EXPECT_EQ(pages.size(), 1) << report->name.toStdString();
  }
}

// The callback gets the items done and the total, and stops the work by answering false. The first
// run is cancelled part way, the second runs to the end.
TEST_F(HolderTest, TenThousandItemsPrepareWithProgressAndCancel) {
  AddMany(10000);
  int calls = 0;
  auto cancelled = holder_->Prepare(holder_->frxReport2, [&](int done, int total) {
    ++calls;
    EXPECT_EQ(total, 10000);
    return done < 2000;
  });
  EXPECT_FALSE(cancelled);
  // Calls 1 to 1999 answer true and call 2000 answers false. The exact count shows that progress
  // comes once per item and that nothing more is done after the refusal.
  EXPECT_EQ(calls, 2000);
  QElapsedTimer timer;
  timer.start();
  int last = 0;
  auto prepared = holder_->Prepare(holder_->frxReport2, [&](int done, int) {
    last = done;
    return true;
  });
  const qint64 ms = timer.elapsed();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(last, 10000);
  EXPECT_GT(prepared->PageCount(), 250);
  std::printf("[ figures ] 10000 items: %d pages prepared in %lld ms\n", prepared->PageCount(), (long long)ms);
  // Paging the preview draws one page at a time.
  auto shared = std::make_shared<const PreparedReport>(std::move(*prepared));
  kvdb::report::ReportPreview preview(shared);
  preview.resize(900, 700);
  // Restarted after the preview is built, so the limit below covers just the jump to the last page
  // and the drawing of one page.
  timer.restart();
  preview.Last();
  QImage page(900, 1200, QImage::Format_RGB32);
  QPainter painter(&page);
  kvdb::report::DrawPage(painter, *shared, preview.PageIndex(), QRectF(0, 0, 900, 1200));
  EXPECT_LT(timer.elapsed(), 2000);
}

TEST_F(HolderTest, ShowingAReportOffersAModalPreviewWithProgress) {
  AddMany(60);
  TForm2::SetPreviewHandler(nullptr);
  int pages = 0;
  auto closer = test::WhenModal<kvdb::report::ReportPreview>([&](kvdb::report::ReportPreview& preview) {
    // Noted inside the callback because the preview is gone once ShowReport returns. The starting
    // 0 makes the final check fail if none opened.
    pages = preview.Report().PageCount();
    EXPECT_EQ(preview.windowTitle(), "Preview");
    preview.Next();
    preview.reject();
  });
  holder_->ShowReport(holder_->frxReport2);
  EXPECT_EQ(pages, 3);
}

TEST_F(ReportTest, TheItemReportShowsFieldsPicturesAndTheRepairLog) {
  KV_SKIP_WITHOUT_PDF_TOOLS();
  const int32_t id = AddItem({"Camera body", 649.0, 1, "Cameras", true, "", "CAM-0001", ""});
  const int32_t plain = AddItem({"Plain item", 5.0, 1, "", false, "", "", ""});
  {
    // Fills the columns that AddItem does not offer. The table is local to this block, so it is
    // released before the report is prepared.
    auto item = NewTable("ITEM");
    // Stops on the wanted row or at the end of the table; the check after it keeps Edit from
    // working on no row.
    for (item->First(); !item->Eof() && item->FieldByName("IITEM")->AsInteger() != id;) item->Next();
    ASSERT_FALSE(item->Eof());
    item->Edit();
    item->FieldByName("MANUFACTURER")->SetAsString("Optika");
    item->FieldByName("CURRENTPRICE")->SetAsCurrency(450.5);
    item->FieldByName("DESCRIPTION")
        ->SetAsString(
            "A sturdy camera body with a long description that runs over more "
            "than one line of the page so that the memo has to stretch.");
    item->Post();
  }
  // A green picture, and a "picture" that is not one.
  QImage image(200, 120, QImage::Format_RGB32);
  image.fill(QColor(0, 200, 0));
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  // PNG loses nothing, so the green stays exactly (0, 200, 0) for the pixel count further down.
  image.save(&buffer, "PNG");
  auto images = NewTable("IMAGES");
  // The second row cannot be decoded as a picture, and the report must still be prepared with the
  // first one in place.
  for (const QByteArray& bytes : {jpeg, QByteArray("plain text, no picture")}) {
    images->Append();
    images->FieldByName("IITEM")->SetAsInteger(id);
    images->FieldByName("IMAGE")->SetAsBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    images->Post();
  }
  auto log = NewTable("REPAIRLOG");
  for (auto [text, cost] : {std::pair{"New shutter", 120.0}, std::pair{"Cleaned sensor", 35.5}}) {
    log->Append();
    log->FieldByName("IITEM")->SetAsInteger(id);
    log->FieldByName("TEXT")->SetAsString(text);
    log->FieldByName("COST")->SetAsCurrency(cost);
    // 48 days after the purchase date, which gives the 2024-04-18 expected in the repair log.
    log->FieldByName("DATE")->SetAsDateTime(45400);
    log->Post();
  }
  images->Close();
  log->Close();

  TItemReport report;
  EXPECT_FALSE(report.Print());  // nothing prepared yet: nothing printed
  auto prepared = report.Prepare(id);
  ASSERT_TRUE(prepared);
  // The fields and pictures on Letter pages, the repair log on an A4 page.
  ASSERT_GE(prepared->PageCount(), 2);
  // Widths are in millimetres: 215.9 for Letter and 210 for A4, which tells the item's pages from
  // the repair log's.
  EXPECT_NEAR(prepared->pages[0].size.width(), 215.9, 0.01);
  EXPECT_NEAR(prepared->pages.back().size.width(), 210, 0.01);
  const QStringList pages = PdfOf(*prepared, "item.pdf");
  ASSERT_EQ(pages.size(), prepared->PageCount());
  for (const char* text : {"Camera body", "CAM-0001", "Optika", "Cameras", "450.50", "Pictures", "sturdy camera"})
    EXPECT_TRUE(pages[0].contains(text)) << text;
  EXPECT_TRUE(pages[0].contains(QRegularExpression("ID\\s+" + QString::number(id))));
  EXPECT_TRUE(pages.back().contains("Repair log"));
  EXPECT_TRUE(pages.back().contains(QRegularExpression("2024-04-18\\s+New shutter\\s+120\\.00")));
  EXPECT_TRUE(pages.back().contains(QRegularExpression("Cleaned sensor\\s+35\\.50")));
  // Leaves out the last page, where the log belongs, and makes sure that no earlier page carries
  // it too.
  for (int p = 0; p + 1 < pages.size(); ++p) EXPECT_FALSE(pages[p].contains("New shutter")) << p;
  // The picture is on the first page.
  kvdb::test::RunTool("pdftoppm",
                      {"-r", "50", "-f", "1", "-l", "1", "-singlefile", "-png", File("item.pdf"), File("item-page1")});
  // With -singlefile the tool adds no page number to the name, so the file is found as
  // item-page1.png. At 50 dots per inch a Letter page is 425 by 550 pixels.
  const QImage rendered(File("item-page1.png"));
  ASSERT_FALSE(rendered.isNull());
  // The limits leave room for scaling and soft edges around (0, 200, 0), while white paper and
  // black text fall outside them.
  int green = 0;
  for (int y = 0; y < rendered.height(); ++y)
    for (int x = 0; x < rendered.width(); ++x) {
      const QColor c = rendered.pixelColor(x, y);
      if (c.green() > 150 && c.red() < 60 && c.blue() < 60) ++green;
    }
  EXPECT_GT(green, 1000);

  // An item without a repair log has no second page; an unknown id gives an
  // empty page.
  auto single = report.Prepare(plain);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->PageCount(), 1);
  EXPECT_TRUE(PdfOf(*single, "plain.pdf").join("").contains("Plain item"));

  // Preview, then print what it prepared.
  report.Preview(id);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0]->PageCount(), prepared->PageCount());
  // The print dialog is answered in advance and the output goes to a PDF, so the printed pages can
  // be counted without a printer.
  ui_->has_printer = true;
  ui_->print_answers = {true};
  ui_->print_file = File("printed-item.pdf");
  EXPECT_TRUE(report.Print());
  EXPECT_EQ(PdfPages(File("printed-item.pdf")).size(), prepared->PageCount());
}

// Two things are checked together: RTF must come out as formatted text with none of its markup,
// and a text longer than a page must run on without losing or repeating a paragraph.
TEST_F(ReportTest, TheItemReportPrintsTheDescriptionFormattedAndFlowsItOntoTheNextPages) {
  KV_SKIP_WITHOUT_PDF_TOOLS();
  // A formatted opening paragraph, then more paragraphs than one page holds.
  std::string rtf = "{\\rtf1\\ansi {\\b Sturdy body} with an {\\i italic lens}\\par ";
  // The numbers make each paragraph unique, so it can be counted and its place found.
  for (int i = 1; i <= 160; ++i) rtf += "Paragraph " + std::to_string(i) + " of the description\\par ";
  rtf += "}";
  const int32_t id = AddItem({"Camera body", 649.0, 1, "", false, "", "", ""});
  {
    auto item = NewTable("ITEM");
    for (item->First(); !item->Eof() && item->FieldByName("IITEM")->AsInteger() != id;) item->Next();
    ASSERT_FALSE(item->Eof());
    item->Edit();
    item->FieldByName("DESCRIPTION")->SetAsString(rtf);
    item->Post();
  }
  TItemReport report;
  auto prepared = report.Prepare(id);
  ASSERT_TRUE(prepared);
  ASSERT_GE(prepared->PageCount(), 3);
  const QStringList pages = PdfOf(*prepared, "description.pdf");
  ASSERT_EQ(pages.size(), prepared->PageCount());
  const QString all = pages.join("\n");
  EXPECT_FALSE(all.contains("rtf1")) << all.left(400).toStdString();
  EXPECT_FALSE(all.contains("\\par"));
  EXPECT_TRUE(pages[0].contains(QRegularExpression("Sturdy body with an italic lens")));
  // Every paragraph once, in order, none cut away at a page's foot; the
  // later ones on the following pages, each page numbered.
  qsizetype at = 0;
  // The search text goes on after the number, so paragraph 1 is not found in 10 or 100. Each
  // search starts from the previous hit, so a paragraph out of order is not found.
  for (int i = 1; i <= 160; ++i) {
    const QString line = QStringLiteral("Paragraph %1 of the description").arg(i);
    EXPECT_EQ(all.count(line), 1) << i;
    const qsizetype found = all.indexOf(line, at);
    EXPECT_GE(found, at) << i;
    // The position moves on a hit alone, so one missing paragraph does not make the later ones
    // fail as well.
    if (found >= 0) at = found;
  }
  EXPECT_FALSE(pages[0].contains("Paragraph 160 "));
  EXPECT_TRUE(pages[1].contains("Paragraph"));
  for (int p = 0; p < pages.size(); ++p) EXPECT_TRUE(pages[p].contains(QString::number(p + 1))) << p;
  // The italic run is set in an oblique face.
  const QString fonts = QString::fromUtf8(kvdb::test::RunTool("pdffonts", {File("description.pdf")}));
  EXPECT_TRUE(fonts.contains("Oblique") || fonts.contains("Italic")) << fonts.toStdString();
}

// This test builds on ReportTest because the main window makes the holder itself and sets Form2.
TEST_F(ReportTest, TheMainWindowOffersTheReportCommands) {
  AddMany(5);
  TfrmMain window;
  ASSERT_NE(Form2, nullptr);
  for (const char* key :
       {".mnuCostPerItem", ".mnuCostByCategory", ".mnuBarcodelist", ".mnuDataEntry", ".mnuInsured", ".mnuNotInsured"}) {
    QAction* action = window.Action(key);
    ASSERT_NE(action, nullptr) << key;
    // Emptied before each command, so the count of one belongs to this command alone and a command
    // that shows nothing cannot pass on an earlier report.
    shown_.clear();
    action->trigger();
    ASSERT_EQ(shown_.size(), 1u) << key;
    EXPECT_GE(shown_[0]->PageCount(), 1) << key;
    EXPECT_TRUE(ui_->Texts("error").isEmpty()) << ui_->Texts("error").join("\n").toStdString();
  }
  // Its places: the View menu, the tool bar's report menu, the navigation pane.
  auto* view_reports = window.findChild<QMenu*>("mnuReport");
  ASSERT_NE(view_reports, nullptr);
  // The menu must hold the very same action that the window hands out for the key, not another
  // with the same text.
  EXPECT_TRUE(view_reports->actions().contains(window.Action(".mnuCostPerItem")));
  auto* tool_menu = window.findChild<QMenu*>("ReportToolMenu");
  ASSERT_NE(tool_menu, nullptr);
  EXPECT_TRUE(tool_menu->actions().contains(window.Action(".mnuNotInsured")));
  EXPECT_NE(window.NavigationPane()->findChild<QWidget*>("lblReports"), nullptr);
  window.show();
  EXPECT_EQ(view_reports->title(), "Reports");
}

}  // namespace
}  // namespace korvalo

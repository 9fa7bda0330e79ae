// The report holder: the six report definitions, their queries, and showing
// them.
#include "app/korvalo/report_holder.h"

#include <QApplication>
#include <QPageSize>
#include <QProgressDialog>

#include "app/common/caption_translation.h"
#include "app/korvalo/data_module.h"
#include "platform/report/report_preview.h"

namespace korvalo {

using namespace kvdb::report;

// Points to the holder made by InstallReportCommands(); the holder's destructor sets it back to
// null.
TForm2* Form2 = nullptr;

namespace {

// The program's blue, as on the main window's frames, and a light tint of it.
const QColor kBarColor(97, 147, 228);
const QColor kTintColor(0xDC, 0xE7, 0xF8);
const QColor kRuleColor(0x40, 0x50, 0x68);

// One handler for the whole program, made on first use. While it is empty, ShowPreview() opens the
// preview window.
TForm2::PreviewHandler& Handler() {
  static TForm2::PreviewHandler handler;
  return handler;
}

// Each line gets its own line break, empty ones too: {"a", "", "b"} becomes "a\n\nb\n". The break
// also separates the words of neighbouring lines that have no space at their ends.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string sql;
  for (const char* line : lines) {
    sql += line;
    sql += "\n";
  }
  return sql;
}

// A memo whose value is shown in the given format; the result is a copy that the caller adds to a
// band.
ReportObject Field(const QRectF& rect, const QString& text, DisplayFormat format, Align align = Align::Left) {
  ReportObject memo = Memo(rect, text, align);
  memo.format = format;
  return memo;
}

// A page footer: a rule at its top, the date and time on the left and the
// page number on the right (`page_key` a caption key shown before it, or a
// plain "Page " in the memo).
void AddPageFooter(ReportPage& page, double width, bool caption_key) {
  Band& footer = page.AddBand(BandKind::PageFooter, 9, QStringLiteral("PageFooter1"));
  footer.Add(LineObject(QRectF(0, 1, width, 0), 0.3, kRuleColor));
  footer.Add(Memo(QRectF(0, 2.5, 80, 5.5), QStringLiteral("[Date] [Time]"), Align::Left, 8));
  if (caption_key) {
    // The caption ends where the number begins, so the two read as one text. On a width of 277 the
    // caption spans 227 to 261 and the number 261 to 277.
    footer.Add(Memo(QRectF(width - 50, 2.5, 34, 5.5), QStringLiteral(".lblPage"), Align::Right, 8));
    footer.Add(Memo(QRectF(width - 16, 2.5, 16, 5.5), QStringLiteral("[Page#]"), Align::Left, 8));
  } else {
    footer.Add(Memo(QRectF(width - 50, 2.5, 50, 5.5), QStringLiteral("Page [Page#]"), Align::Right, 8));
  }
}

// A title on a coloured bar across the page.
void AddTitle(ReportPage& page, double width, const QString& text, double height = 12) {
  // The band is 3 mm taller than the bar, which leaves a gap before whatever follows.
  Band& title = page.AddBand(BandKind::Title, height + 3, QStringLiteral("ReportTitle1"));
  title.Add(BarObject(QRectF(0, 0, width, height), kBarColor));
  ReportObject memo = Memo(QRectF(2, 0, width - 4, height), text, Align::Left, 14, true);
  memo.color = Qt::white;
  // SetInsuredQuery() finds the insurance list's title by this name, so renaming it would leave
  // that title unchanged when the list is switched.
  memo.name = QStringLiteral("Memo1");
  title.Add(memo);
}

// The paper is given upright and turned by the landscape flag. A4 is 297 mm long, and two margins
// of 10 leave the 277 of kLandscapeWidth; change the margins and the width together.
ReportPage& LandscapeA4(Report& report, const QString& name) {
  ReportPage& page = report.AddPage(name);
  page.paper = kA4;
  page.landscape = true;
  page.margins = QMarginsF(10, 10, 10, 10);
  return page;
}

// A4 is 210 mm wide, and two margins of 10 leave the 190 of kPortraitWidth.
ReportPage& PortraitA4(Report& report, const QString& name) {
  ReportPage& page = report.AddPage(name);
  page.paper = kA4;
  page.margins = QMarginsF(10, 10, 10, 10);
  return page;
}

// The columns of the cost lists (landscape, 277 mm wide).
struct Column {
  double left;
  double width;
};
// Neighbouring columns must not overlap: a column's left plus its width stays below the next left,
// as with the name column, 18 + 112 = 130 before the price at 132. The last one ends at 228 + 49 =
// 277, the full width.
constexpr Column kIdCol{0, 16}, kNameCol{18, 112}, kPriceCol{132, 32}, kDateCol{170, 30}, kQtyCol{202, 22},
    kTotalCol{228, 49};
constexpr double kLandscapeWidth = 277;
constexpr double kPortraitWidth = 190;

// Headings and values both take their place from the same Column, so moving a column moves both.
QRectF At(const Column& c, double top, double height) { return QRectF(c.left, top, c.width, height); }

// Cost per item: one line per item.
void BuildCostPerItem(Report& report, ReportDataSet& data) {
  report.name = QStringLiteral("Cost per item");
  ReportPage& page = LandscapeA4(report, QStringLiteral("Page1"));
  AddTitle(page, kLandscapeWidth, QStringLiteral(".lblTotalCost "));
  Band& header = page.AddBand(BandKind::PageHeader, 15, QStringLiteral("PageHeader1"));
  ReportObject caption =
      Memo(QRectF(0, 0, kLandscapeWidth, 6.5), QStringLiteral(".mnuCostPerItem"), Align::Left, 10, true);
  caption.fill = kTintColor;
  header.Add(caption);
  // The headings start below the 6.5 mm caption and end at 8 + 6 = 14, just above the rule at
  // 14.5, and all of it fits the band's height of 15.
  const double top = 8;
  header.Add(Memo(At(kIdCol, top, 6), QStringLiteral(".lblID"), Align::Left, 9, true));
  header.Add(Memo(At(kNameCol, top, 6), QStringLiteral(".lblItemName"), Align::Left, 9, true));
  header.Add(Memo(At(kPriceCol, top, 6), QStringLiteral(".lblPrice"), Align::Right, 9, true));
  header.Add(Memo(At(kDateCol, top, 6), QStringLiteral(".lblPurchaseDate"), Align::Left, 9, true));
  header.Add(Memo(At(kQtyCol, top, 6), QStringLiteral(".lblQuantity"), Align::Right, 9, true));
  header.Add(Memo(At(kTotalCol, top, 6), QStringLiteral(".lblTotal"), Align::Right, 9, true));
  header.Add(LineObject(QRectF(0, 14.5, kLandscapeWidth, 0), 0.3, kRuleColor));
  Band& line = page.AddBand(BandKind::MasterData, 5.5, QStringLiteral("MasterData1"));
  // The band keeps a pointer to the data set, which must live as long as the report. The memos
  // below refer to it by the name frxDBDataset1, so the constructor has to pass that one.
  line.data = &data;
  line.Add(Field(At(kIdCol, 0, 5.5), QStringLiteral("[frxDBDataset1.\"iitem\"]"), DisplayFormat::Integer));
  line.Add(Field(At(kNameCol, 0, 5.5), QStringLiteral("[frxDBDataset1.\"itemname\"]"), DisplayFormat::General));
  line.Add(Field(At(kPriceCol, 0, 5.5), QStringLiteral("[frxDBDataset1.\"PURCHASEPRICE\"]"), DisplayFormat::Money,
                 Align::Right));
  line.Add(Field(At(kDateCol, 0, 5.5), QStringLiteral("[frxDBDataset1.\"purchasedate\"]"), DisplayFormat::Date));
  line.Add(
      Field(At(kQtyCol, 0, 5.5), QStringLiteral("[frxDBDataset1.\"QUANTITY\"]"), DisplayFormat::Integer, Align::Right));
  line.Add(
      Field(At(kTotalCol, 0, 5.5), QStringLiteral("[frxDBDataset1.\"total\"]"), DisplayFormat::Money, Align::Right));
  AddPageFooter(page, kLandscapeWidth, true);
}

// Cost by category: the items grouped by category, with each group's sum of
// totals and its number of lines.
void BuildCostByCategory(Report& report, ReportDataSet& data) {
  report.name = QStringLiteral("Cost by category");
  ReportPage& page = LandscapeA4(report, QStringLiteral("Page1"));
  AddTitle(page, kLandscapeWidth, QStringLiteral(".lblCostPerCategory"));
  Band& header = page.AddBand(BandKind::PageHeader, 8, QStringLiteral("PageHeader1"));
  header.Add(Memo(At(kNameCol, 0, 6), QStringLiteral(".lblItemName"), Align::Left, 9, true));
  header.Add(Memo(At(kPriceCol, 0, 6), QStringLiteral(".lblPrice"), Align::Right, 9, true));
  header.Add(Memo(At(kDateCol, 0, 6), QStringLiteral(".lblPurchaseDate"), Align::Right, 9, true));
  header.Add(Memo(At(kQtyCol, 0, 6), QStringLiteral(".lblQuantity"), Align::Right, 9, true));
  header.Add(Memo(At(kTotalCol, 0, 6), QStringLiteral(".lblTotal"), Align::Right, 9, true));
  header.Add(LineObject(QRectF(0, 7, kLandscapeWidth, 0), 0.3, kRuleColor));

  Band& group = page.AddBand(BandKind::GroupHeader, 8, QStringLiteral("GroupHeader1"));
  // The grouping goes with Query2's "order by category", which brings the items of one category
  // together.
  group.group_field = QStringLiteral("category");
  ReportObject name =
      Memo(QRectF(0, 1, kLandscapeWidth, 6.5), QStringLiteral("[frxDBDataset2.\"category\"]"), Align::Left, 10, true);
  name.fill = kTintColor;
  group.Add(name);

  Band& line = page.AddBand(BandKind::MasterData, 5.5, QStringLiteral("MasterData1"));
  line.data = &data;
  // The bands are tied together by name, so the footer added further down must be called exactly
  // "GroupFooter1". group is read here after another AddBand() call, which means that AddBand()
  // has to keep earlier references valid.
  line.group_header = group.name;
  line.group_footer = QStringLiteral("GroupFooter1");
  line.Add(Field(At(kNameCol, 0, 5.5), QStringLiteral("[frxDBDataset2.\"itemname\"]"), DisplayFormat::General));
  line.Add(Field(At(kPriceCol, 0, 5.5), QStringLiteral("[frxDBDataset2.\"PURCHASEPRICE\"]"), DisplayFormat::Money,
                 Align::Right));
  line.Add(Field(At(kDateCol, 0, 5.5), QStringLiteral("[frxDBDataset2.\"purchasedate\"]"), DisplayFormat::Date,
                 Align::Right));
  line.Add(
      Field(At(kQtyCol, 0, 5.5), QStringLiteral("[frxDBDataset2.\"QUANTITY\"]"), DisplayFormat::Integer, Align::Right));
  line.Add(
      Field(At(kTotalCol, 0, 5.5), QStringLiteral("[frxDBDataset2.\"total\"]"), DisplayFormat::Money, Align::Right));

  Band& footer = page.AddBand(BandKind::GroupFooter, 9, QStringLiteral("GroupFooter1"));
  footer.Add(LineObject(QRectF(kQtyCol.left, 0.5, kLandscapeWidth - kQtyCol.left, 0), 0.3, kRuleColor));
  // The count borrows the name and price columns: its caption is right-aligned up to 130 and the
  // number left-aligned from 132, so they stand side by side.
  footer.Add(Memo(At(kNameCol, 1, 6), QStringLiteral(".lblItemCount"), Align::Right, 9, true));
  // Add() returns the stored object, so bold is set on the memo in the band and not on a
  // temporary.
  footer.Add(Field(At(kPriceCol, 1, 6), QStringLiteral("[COUNT]"), DisplayFormat::Integer, Align::Left)).bold = true;
  footer.Add(Memo(At(kDateCol, 1, 6), QStringLiteral(".lblTotal"), Align::Right, 9, true));
  // The sum spans the quantity and total columns, 202 to 277, which gives a large amount more
  // room. Its right edge is still that of the totals above it.
  ReportObject sum = Field(QRectF(kQtyCol.left, 1, kLandscapeWidth - kQtyCol.left, 6),
                           QStringLiteral("[SUM(<frxDBDataset2.\"total\">)]"), DisplayFormat::Money, Align::Right);
  sum.bold = true;
  sum.name = QStringLiteral("GroupSum");
  footer.Add(sum);
  AddPageFooter(page, kLandscapeWidth, true);
}

// The data entry form: framed boxes to fill in by hand; no data.
void BuildDataEntryForm(Report& report) {
  report.name = QStringLiteral("Data Entry Form");
  ReportPage& page = PortraitA4(report, QStringLiteral("Page1"));
  AddTitle(page, kPortraitWidth, QStringLiteral("Data Entry Form"), 14);
  // The title band of 14 + 3 and this body of 250 make 267 mm, within the 277 that upright A4
  // leaves between its margins, so the form fits on one page.
  Band& body = page.AddBand(BandKind::MasterData, 250, QStringLiteral("MasterData1"));
  // Draws one frame with its label in the top left corner. Vertical centring is off, so that the
  // label stays at the top and the space below it is free for writing.
  auto box = [&](double left, double top, double width, double height, const char* label) {
    ReportObject frame = FrameObject(QRectF(left, top, width, height), 0.35, kRuleColor);
    body.Add(frame);
    ReportObject caption = Memo(QRectF(left + 0.5, top + 0.5, width - 1, 5), QString::fromUtf8(label), Align::Left, 8);
    caption.color = QColor(0x50, 0x50, 0x50);
    caption.vcenter = false;
    body.Add(caption);
  };
  box(0, 2, kPortraitWidth, 16, "Name");
  // Two columns with a gap of 6 between them: (190 - 6) / 2 = 92, so the right one runs from 98 to
  // 190.
  const double column = (kPortraitWidth - 6) / 2;
  const char* left[] = {"Category", "Condition", "Model/Style", "Serial Number", "Purchased from"};
  const char* right[] = {"Location", "Manufacturer", "Category", "Engraved", "Warranty"};
  // Rows are 18 apart and boxes 16 high, which leaves 2 between them; the tops run from 24 to 96.
  // Both label arrays need five entries to match the loop.
  for (int i = 0; i < 5; ++i) {
    box(0, 24 + i * 18, column, 16, left[i]);
    box(column + 6, 24 + i * 18, column, 16, right[i]);
  }
  // The top is 24 + 90 + 4 = 118 and the bottom 248, just inside the body's 250. Another row would
  // need a smaller comment box or a taller band.
  box(0, 24 + 5 * 18 + 4, kPortraitWidth, 130, "Comment");
}

// The barcode list: one block per item with its name, serial number and
// barcode.
void BuildBarcodeList(Report& report, ReportDataSet& data) {
  report.name = QStringLiteral("Barcode list");
  ReportPage& page = PortraitA4(report, QStringLiteral("Page1"));
  // An empty title band, which only leaves 4 mm free above the first block.
  page.AddBand(BandKind::Title, 4, QStringLiteral("ReportTitle1"));
  Band& block = page.AddBand(BandKind::MasterData, 27, QStringLiteral("MasterData1"));
  block.data = &data;
  block.Add(Memo(QRectF(0, 3, 100, 7), QStringLiteral("[frxDBDataset4.\"itemname\"]"), Align::Left, 11, true));
  block.Add(Memo(QRectF(0, 11, 100, 6), QStringLiteral("[frxDBDataset4.\"SERIALNUMBER\"]"), Align::Left, 9));
  ReportObject code;
  code.kind = ReportObject::Kind::Barcode;
  code.name = QStringLiteral("BarCode1");
  // The barcode fills the right side, 104 to 190, beside the texts that end at 100. It ends at
  // 24.5, above the rule at 26 that separates the blocks.
  code.rect = QRectF(104, 1.5, 86, 23);
  code.text = QStringLiteral("[frxDBDataset4.\"barcode\"]");
  code.font_size = 9;
  block.Add(code);
  block.Add(LineObject(QRectF(0, 26, kPortraitWidth, 0), 0.2, QColor(0x90, 0x98, 0xA4)));
  AddPageFooter(page, kPortraitWidth, false);
}

// The insurance list: one line per item.
void BuildInsuranceList(Report& report, ReportDataSet& data) {
  report.name = QStringLiteral("Insurance list");
  ReportPage& page = LandscapeA4(report, QStringLiteral("Page1"));
  // The title says which list this is when the list is chosen.
  AddTitle(page, kLandscapeWidth, QStringLiteral(".mnuInsured"));
  // This list has its own columns after the shared ID column; they end at 187 + 90 = 277, the full
  // landscape width.
  const Column name{18, 110}, serial{130, 55}, company{187, 90};
  Band& header = page.AddBand(BandKind::PageHeader, 8, QStringLiteral("PageHeader1"));
  header.Add(Memo(At(kIdCol, 0, 6), QStringLiteral(".lblID"), Align::Left, 9, true));
  header.Add(Memo(At(name, 0, 6), QStringLiteral(".lblItemName"), Align::Left, 9, true));
  header.Add(Memo(At(serial, 0, 6), QStringLiteral(".lblSerialNumber"), Align::Left, 9, true));
  header.Add(Memo(At(company, 0, 6), QStringLiteral(".lblCompany"), Align::Left, 9, true));
  header.Add(LineObject(QRectF(0, 7, kLandscapeWidth, 0), 0.3, kRuleColor));
  Band& line = page.AddBand(BandKind::MasterData, 5.5, QStringLiteral("MasterData1"));
  line.data = &data;
  // INSURED in these memos is the name of the data set and not the column of the same name that
  // the query filters on.
  line.Add(Field(At(kIdCol, 0, 5.5), QStringLiteral("[INSURED.\"iitem\"]"), DisplayFormat::Integer));
  line.Add(Field(At(name, 0, 5.5), QStringLiteral("[INSURED.\"itemname\"]"), DisplayFormat::General));
  line.Add(Field(At(serial, 0, 5.5), QStringLiteral("[INSURED.\"SERIALNUMBER\"]"), DisplayFormat::General));
  // The field name is spelled as in the select lists of the constructor and SetInsuredQuery(); the
  // three places have to change together.
  line.Add(Field(At(company, 0, 5.5), QStringLiteral("[INSURED.\"INSURENCECOMPANY\"]"), DisplayFormat::General));
  AddPageFooter(page, kLandscapeWidth, false);
}

// The sixth definition: the items with their prices.
void BuildItemList(Report& report, ReportDataSet& data) {
  report.name = QStringLiteral("Items");
  ReportPage& page = PortraitA4(report, QStringLiteral("Page1"));
  AddTitle(page, kPortraitWidth, QStringLiteral(".lblItem"));
  Band& line = page.AddBand(BandKind::MasterData, 5.5, QStringLiteral("MasterData1"));
  line.data = &data;
  // The columns are placed directly for the narrower upright page: 0 to 16, 18 to 148 and 150 to
  // 190. There is no header band, so the values print without column headings.
  line.Add(Field(QRectF(0, 0, 16, 5.5), QStringLiteral("[frxDBDataset3.\"iitem\"]"), DisplayFormat::Integer));
  line.Add(Field(QRectF(18, 0, 130, 5.5), QStringLiteral("[frxDBDataset3.\"itemname\"]"), DisplayFormat::General));
  line.Add(Field(QRectF(150, 0, 40, 5.5), QStringLiteral("[frxDBDataset3.\"PURCHASEPRICE\"]"), DisplayFormat::Money,
                 Align::Right));
  AddPageFooter(page, kPortraitWidth, true);
}

}  // namespace

TForm2::TForm2(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("Form2"));
  // Five queries serve six reports, because the data entry form reads no data. They are only set
  // up here, not opened.
  for (kvdb::TKVDBQuery* q : {&Query1, &Query2, &Query3, &Query4, &Query5}) {
    q->SetSessionName("SESSION");
    q->SetDatabaseName("DB");
    q->SetMaxRowCount(-1);
  }
  // The total is worked out by the database for each row. By the rules of SQL, an item whose price
  // or quantity is null gets a null total and not zero.
  Query1.SetSQL(Lines({"select i.iitem, i.itemname, i.PURCHASEPRICE, i.purchasedate, I.QUANTITY , ", "",
                       "(i.PURCHASEPRICE * I.QUANTITY) as total ", "from item i"}));
  // The outer join keeps items that have no category; an inner join would leave them out of the
  // report and its sums.
  Query2.SetSQL(Lines({"select i.iitem, i.itemname, i.PURCHASEPRICE, i.purchasedate, I.QUANTITY,c.category, ",
                       "(i.PURCHASEPRICE * I.QUANTITY) as total ", "from item i", "", "",
                       "left outer join category c on i.icategory=c.icategory", " order by category"}));
  Query3.SetSQL(Lines({"select i.iitem, i.itemname, i.PURCHASEPRICE", "from item i", "order by i.itemname"}));
  Query4.SetSQL(Lines({"select i.iitem, i.itemname, i.barcode, SERIALNUMBER", "", "from item i"}));
  // The insurance list's query starts on the insured items; it is opened
  // when its report is shown, not here, so starting the program never reads
  // ITEM for it.
  Query5.SetSQL(Lines({"select i.iitem, i.itemname, SERIALNUMBER, INSURENCECOMPANY", "", "from item i", "",
                       "where INSURED = :INSURED"}));
  Query5.ParamByName("INSURED").SetDataType(kvdb::db::ftBoolean);
  Query5.ParamByName("INSURED").SetAsBoolean(true);

  // Reports and data sets are not numbered alike: report 1 uses data set 2, report 2 uses data set
  // 1 and report 5 uses data set 4. The number in a report's memos has to match the data set
  // passed here.
  BuildCostByCategory(frxReport1, frxDBDataset2);
  BuildCostPerItem(frxReport2, frxDBDataset1);
  BuildItemList(frxReport3, frxDBDataset3);
  BuildDataEntryForm(frxReport4);
  BuildBarcodeList(frxReport5, frxDBDataset4);
  BuildInsuranceList(frxReport6, INSURED);
  // Must come after the builders, since it translates the memos that exist at this moment; a
  // caption added later would keep its key.
  FormCreate();
}

// The pointer is cleared only if it still refers to this holder, so destroying another instance
// leaves the current one in place.
TForm2::~TForm2() {
  if (Form2 == this) Form2 = nullptr;
  for (kvdb::TKVDBQuery* q : {&Query1, &Query2, &Query3, &Query4, &Query5}) q->Close();
}

void TForm2::FormCreate() {
  // Reports are never shown as windows: their caption keys are translated
  // here, once.
  for (Report* report : {&frxReport1, &frxReport2, &frxReport3, &frxReport4, &frxReport5, &frxReport6})
    TranslateMemos(*report, [](const QString& text) { return TranslateMemoText(text); });
  if (ReportObject* code = frxReport5.FindObject(QStringLiteral("BarCode1")))
    code->kind = ReportObject::Kind::Barcode;  // always Code 39
}

void TForm2::SetInsuredQuery(bool insured) {
  // FormCreate() has already run its single translation, so the new title is translated here
  // before it is stored.
  if (ReportObject* title = frxReport6.FindObject(QStringLiteral("Memo1")))
    title->text = TranslateText(insured ? QStringLiteral(".mnuInsured") : QStringLiteral(".mnuNotInsured"));
  Query5.Close();
  // The new text replaces the constructor's parameter query, and the query is closed before its
  // text changes. A null INSURED counts as not insured and needs its own test, because in SQL null
  // = false is not true. Of three items with true, false and null, the first list shows one and
  // the second shows two.
  Query5.SetSQL(insured ? "select i.iitem, i.itemname, SERIALNUMBER,INSURENCECOMPANY  from item i where INSURED = true"
                        : "select i.iitem, i.itemname, SERIALNUMBER,INSURENCECOMPANY  from item i where (INSURED = "
                          "false) or (INSURED is null)");
}

// The title and query must be switched before the report is prepared, since both reports share the
// one definition frxReport6.
void TForm2::ShowInsured(bool insured) {
  SetInsuredQuery(insured);
  ShowReport(frxReport6);
}

// Prepares without a progress dialog or preview; the caller gets the pages, or nullopt if there is
// no result.
std::optional<PreparedReport> TForm2::Prepare(Report& report, const ReportProgress& progress) {
  return PrepareReport(report, progress);
}

// The data entry form's preview alone offers the tools.
void TForm2::ShowReport(Report& report) { PrepareAndPreview(report, parentWidget(), nullptr, &report == &frxReport4); }

// The handler replaces the preview for every holder, and an empty function brings the preview
// window back.
void TForm2::SetPreviewHandler(PreviewHandler handler) { Handler() = std::move(handler); }

// The layout is written into the report itself, so it also holds for later preparations of the
// same report. Only paper, orientation and margins change; the bands keep their positions and
// widths, so a narrower sheet does not shrink them.
std::optional<PreparedReport> PrepareOnPaper(Report& report, const QPageLayout& layout) {
  const QSizeF paper = layout.pageSize().size(QPageSize::Millimeter);
  const QMarginsF margins = layout.margins(QPageLayout::Millimeter);
  for (auto& page : report.pages) {
    page->paper = paper;
    page->landscape = layout.orientation() == QPageLayout::Landscape;
    page->margins = margins;
  }
  return PrepareReport(report);
}

// With a handler set, no window opens, and parent and tools are not used. Otherwise the call
// returns only when the preview is closed.
void ShowPreview(std::shared_ptr<const PreparedReport> report, QWidget* parent, Report* tools) {
  if (Handler()) {
    Handler()(std::move(report));
    return;
  }
  kvdb::report::SetPreviewTranslator([](const QString& key) { return TranslateText(key); });
  ReportPreview preview(std::move(report), parent != nullptr ? parent->window() : QApplication::activeWindow());
  // The callback keeps a plain pointer to the definition and prepares it again for each layout it
  // is given, so the definition must outlive the preview.
  if (tools != nullptr) preview.AddTools([tools](const QPageLayout& layout) { return PrepareOnPaper(*tools, layout); });
  preview.exec();
}

// Cancelling ends the call early: no preview opens and *prepared_out keeps its old value.
void PrepareAndPreview(Report& report, QWidget* parent, std::shared_ptr<const PreparedReport>* prepared_out,
                       bool tools) {
  QProgressDialog progress(QStringLiteral("Preparing ") + report.name + QStringLiteral("..."),
                           TranslateText(QStringLiteral(".btnCancel")), 0, 100,
                           parent != nullptr ? parent->window() : nullptr);
  progress.setWindowTitle(QStringLiteral("Preview"));
  progress.setWindowModality(Qt::WindowModal);
  // Reports that are ready within 400 ms show no progress window.
  progress.setMinimumDuration(400);
  progress.setAutoClose(false);
  progress.setAutoReset(false);
  int last_percent = -1;
  auto prepared = PrepareReport(report, [&](int done, int total) {
    // Every few rows: the bar moves and Cancel is heard.
    if (done % 25 != 0) return true;
    // With a known total this is a true percentage: 250 of 1000 rows give 25. Without one, the bar
    // advances by 1 every 25 rows and starts again at 0 after 2500. Widening to qint64 first keeps
    // done * 100 from overflowing an int.
    const int percent = total > 0 ? int(qint64(done) * 100 / total) : (done / 25) % 100;
    if (percent != last_percent) {
      last_percent = percent;
      // Stays below the maximum of 100, since the report is not finished while this callback still
      // runs.
      progress.setValue(std::min(percent, 99));
    }
    // The preparation runs on the same thread as the window, so a click on Cancel is seen only if
    // events are processed here. Returning false then asks the preparation to stop.
    QApplication::processEvents();
    return !progress.wasCanceled();
  });
  progress.close();
  if (!prepared) return;
  // The pages are shared and not copied, so a caller that took them through prepared_out can keep
  // them after the preview is gone.
  auto shared = std::make_shared<const PreparedReport>(std::move(*prepared));
  // Handed out before the preview opens, because ShowPreview() can block until the user closes the
  // window.
  if (prepared_out != nullptr) *prepared_out = shared;
  ShowPreview(std::move(shared), parent, tools ? &report : nullptr);
}

}  // namespace korvalo

// The item report's definition and its preview and print.
#include "app/korvalo/item_report.h"

#include "app/common/caption_translation.h"
#include "app/korvalo/report_holder.h"
#include "platform/report/report_preview.h"
#include "platform/ui/text_codec.h"

namespace korvalo {

using namespace kvdb::report;

namespace {

const QColor kBarColor(97, 147, 228);
const QColor kTintColor(0xDC, 0xE7, 0xF8);
const QColor kRuleColor(0x40, 0x50, 0x68);
// Usable width inside the 10 mm side margins Build sets: 215.9 - 20 = 195.9 for Letter, and 210 -
// 20 = 190 for A4 below. A change to the margins has to be made here too, or right-aligned objects
// and rules no longer end at the margin.
constexpr double kLetterWidth = 215.9 - 20;
constexpr double kA4Width = 210 - 20;

// One line of the item block: the caption key, the column it shows and how the value is formatted.
// `field` has to be a column name as ItemReportSql returns it, so the item's key is "ID", the
// alias, and not IITEM.
struct Pair {
  const char* key;
  const char* field;
  DisplayFormat format;
};
// The order here is the print order. Build takes the band height from the number of entries, so a
// new line needs only an entry here and its column in ItemReportSql.
constexpr Pair kPairs[] = {
    {".lblId", "ID", DisplayFormat::Integer},
    {".lblItemName", "ITEMNAME", DisplayFormat::General},
    {".lblSerialNumber", "SERIALNUMBER", DisplayFormat::General},
    {".lblManufacturer", "MANUFACTURER", DisplayFormat::General},
    {".lblModel", "MODEL", DisplayFormat::General},
    {".lblLocation", "LOCATION", DisplayFormat::General},
    {".lblStatus", "STATUS", DisplayFormat::General},
    {".lblCondition", "CONDITION", DisplayFormat::General},
    {".lblCategory", "category", DisplayFormat::General},
    {".lblCaption", "CAPTION", DisplayFormat::General},
    {".lblPurchaseFrom", "PURCHASEFROM", DisplayFormat::General},
    {".lblCurrentValue", "CURRENTPRICE", DisplayFormat::Money},
    {".lblWebsite", "WEBSITE", DisplayFormat::General},
};

// Fills the empty report once, from the constructor. The bands keep the addresses of the three
// data sets, so these have to stay in place as long as the report is prepared from. Captions go in
// as keys with a leading dot, which LoadItem has translated before each preparation.
void Build(Report& report, ReportDataSet& item, ReportDataSet& images, ReportDataSet& log) {
  report.name = QStringLiteral("Item");
  ReportPage& page = report.AddPage(QStringLiteral("Page1"));
  page.paper = kLetter;
  page.margins = QMarginsF(10, 10, 10, 10);

  Band& title = page.AddBand(BandKind::Title, 17, QStringLiteral("ReportTitle1"));
  title.Add(BarObject(QRectF(0, 0, kLetterWidth, 13), kBarColor));
  // Starts empty; LoadItem finds this memo by the name "mmTitle" and puts the item's name in, so
  // the two spellings must agree.
  ReportObject name = Memo(QRectF(2, 0, kLetterWidth - 4, 13), QString(), Align::Left, 15, true);
  name.name = QStringLiteral("mmTitle");
  name.color = Qt::white;
  // The text will be an item's name, which the user typed: with expressions off, a name holding
  // square brackets is printed as it stands instead of being evaluated.
  name.expressions = false;
  title.Add(name);

  const double row = 6;
  const double count = double(std::size(kPairs));
  // 13 entries of 6 make 78, and the 12 added give 90. The description below starts at 78 + 3 = 81
  // and is 8 high, so it ends at 89, just inside the band.
  Band& master = page.AddBand(BandKind::MasterData, count * row + 12, QStringLiteral("MasterData1"));
  master.data = &item;
  double top = 0;
  for (const Pair& pair : kPairs) {
    master.Add(Memo(QRectF(0, top, 48, row), QString::fromLatin1(pair.key), Align::Left, 9, true));
    // The value column starts at 50, 2 after the caption's right edge at 48, and takes the rest of
    // the width. The text becomes an expression such as [qruMainReport."MODEL"], data set name
    // first and the column in quotes.
    ReportObject value = Memo(QRectF(50, top, kLetterWidth - 50, row),
                              QStringLiteral("[qruMainReport.\"%1\"]").arg(QString::fromLatin1(pair.field)));
    value.format = pair.format;
    master.Add(value);
    master.Add(LineObject(QRectF(0, top + row, kLetterWidth, 0), 0.1, QColor(0xC8, 0xD0, 0xDC)));
    top += row;
  }
  ReportObject description =
      Memo(QRectF(0, top + 3, kLetterWidth, 8), QStringLiteral("[qruMainReport.\"DESCRIPTION\"]"));
  description.rich = true;
  description.name = QStringLiteral("Rich1");
  master.Add(description);

  Band& header = page.AddBand(BandKind::Header, 10, QStringLiteral("Header1"));
  ReportObject caption = Memo(QRectF(0, 2, kLetterWidth, 7), QStringLiteral(".lblImages"), Align::Left, 11, true);
  caption.fill = kTintColor;
  header.Add(caption);

  Band& pictures = page.AddBand(BandKind::MasterData, 58, QStringLiteral("DetailData1"));
  pictures.data = &images;
  // Ties the ".lblImages" heading to the picture rows by the band's name, taken from the band
  // itself so that renaming it above cannot break the link.
  pictures.header = header.name;
  ReportObject picture;
  picture.kind = ReportObject::Kind::Picture;
  picture.name = QStringLiteral("Picture1");
  picture.rect = QRectF(0, 2, 100, 54);
  // For a picture object the text is the bare column name from the select in qryImages, not a
  // bracketed expression as in the memos.
  picture.text = QStringLiteral("IMAGE");
  pictures.Add(picture);

  // The repair log on a page of its own.
  auto sub = std::make_shared<ReportPage>();
  sub->name = QStringLiteral("Page2");
  sub->paper = kA4;
  sub->margins = QMarginsF(10, 10, 10, 10);
  Band& log_header = sub->AddBand(BandKind::PageHeader, 16, QStringLiteral("PageHeader2"));
  log_header.Add(BarObject(QRectF(0, 0, kA4Width, 10), kBarColor));
  ReportObject log_title = Memo(QRectF(2, 0, kA4Width - 4, 10), QStringLiteral(".lblRepairLog"), Align::Left, 13, true);
  log_title.color = Qt::white;
  log_header.Add(log_title);
  // The three headings share their left edges and widths with the memos of MasterData2 below: 0 to
  // 30, 32 to 152 and 154 to 190, the last ending at kA4Width. Move a heading and its memo
  // together.
  log_header.Add(Memo(QRectF(0, 10, 30, 6), QStringLiteral(".lblDate"), Align::Left, 9, true));
  log_header.Add(Memo(QRectF(32, 10, 120, 6), QStringLiteral(".lblText"), Align::Left, 9, true));
  log_header.Add(Memo(QRectF(154, 10, 36, 6), QStringLiteral(".lblCost"), Align::Right, 9, true));
  Band& log_line = sub->AddBand(BandKind::MasterData, 6, QStringLiteral("MasterData2"));
  log_line.data = &log;
  ReportObject date = Memo(QRectF(0, 0, 30, 6), QStringLiteral("[RepairLog.\"DATE\"]"));
  date.format = DisplayFormat::Date;
  log_line.Add(date);
  ReportObject text = Memo(QRectF(32, 0, 120, 6), QStringLiteral("[RepairLog.\"TEXT\"]"));
  text.stretch = true;
  log_line.Add(text);
  ReportObject cost = Memo(QRectF(154, 0, 36, 6), QStringLiteral("[RepairLog.\"COST\"]"), Align::Right);
  cost.format = DisplayFormat::Money;
  log_line.Add(cost);
  log_line.Add(LineObject(QRectF(0, 6, kA4Width, 0), 0.1, QColor(0xC8, 0xD0, 0xDC)));

  // Has no height and no objects of its own; it only brings in the repair log page after the
  // pictures. The band shares ownership of `sub`, which keeps that page alive once Build returns.
  Band& holder = page.AddBand(BandKind::SubReport, 0, QStringLiteral("DetailData2"));
  holder.start_new_page = true;
  holder.sub_report = sub;
  holder.print_if_empty = false;

  Band& footer = page.AddBand(BandKind::PageFooter, 8, QStringLiteral("PageFooter1"));
  footer.Add(LineObject(QRectF(0, 1, kLetterWidth, 0), 0.4, kRuleColor));
  footer.Add(Memo(QRectF(kLetterWidth - 40, 2, 40, 5), QStringLiteral("[Page#]"), Align::Right, 8));
}

}  // namespace

// The outer joins keep the item's row when a lookup key is null or matches nothing. With inner
// joins an item without, say, a warranty would give no row at all, and its title and fields would
// be blank.
std::string ItemReportSql() {
  return "select I.IITEM as ID, I.ITEMNAME, category.category, I.SERIALNUMBER, I.MANUFACTURER, I.DESCRIPTION,\n"
         "I.WEBSITE, I.CURRENTPRICE, I.MODEL, I.ENGRAVED, I.INSURED, LOCATION.LOCATION, WARRANTY.CAPTION,\n"
         "STATUS.STATUS, CONDITION.CONDITION, PURCHASEFROM.PURCHASEFROM\n"
         "from ITEM I\n"
         "left outer join category on I.icategory=Category.iCategory\n"
         "left outer join LOCATION on I.ILOCATION=LOCATION.ILOCATION\n"
         "left outer join WARRANTY on I.IWARRANTY=WARRANTY.IWARRANTY\n"
         "left outer join STATUS on I.ISTATUS=STATUS.ISTATUS\n"
         "left outer join CONDITION on I.ICONDITION=CONDITION.ICONDITION\n"
         "left outer join PURCHASEFROM on I.IPURCHASEFROM=PURCHASEFROM.IPURCHASEFROM\n"
         "where I.IITEM = :IITEM\n";
}

// The SQL texts come before the parameters because :IITEM exists only through them. The 0 is a
// placeholder until SetItem puts in a real key; no query is opened here.
TItemReport::TItemReport() {
  for (kvdb::TKVDBQuery* q : {&qryReport, &qryImages, &qryRepairLog}) {
    q->SetSessionName("SESSION");
    q->SetDatabaseName("DB");
    q->SetMaxRowCount(-1);
  }
  qryReport.SetSQL(ItemReportSql());
  qryImages.SetSQL("select IIMAGE, IMAGE, CAPTION from IMAGES where IITEM = :IITEM order by IIMAGE");
  qryRepairLog.SetSQL(
      "select IREPAIRLOG, DATE, TEXT, COST, REPAIRBY from REPAIRLOG where IITEM = :IITEM order by IREPAIRLOG");
  for (kvdb::TKVDBQuery* q : {&qryReport, &qryImages, &qryRepairLog}) {
    q->ParamByName("IITEM").SetDataType(kvdb::db::ftInteger);
    q->ParamByName("IITEM").SetAsInteger(0);
  }
  Build(ItemReport, qruMainReport, Images, RepairLog);
}

TItemReport::~TItemReport() {
  for (kvdb::TKVDBQuery* q : {&qryReport, &qryImages, &qryRepairLog}) q->Close();
}

// Closes the queries before changing the key, so that the next opening reads the new item's rows
// and not those still held for the previous one. It opens nothing itself.
void TItemReport::SetItem(int32_t item_id) {
  for (kvdb::TKVDBQuery* q : {&qryReport, &qryImages, &qryRepairLog}) {
    q->Close();
    q->ParamByName("IITEM").SetAsInteger(item_id);
  }
}

// Opens the item query just long enough to read the name for the title, then closes it, which
// leaves all three queries closed for the preparation. An id without a row gives an empty title.
// On a second call the title memo still holds the previous name during the translation, which does
// no harm because it is overwritten afterwards.
void TItemReport::LoadItem(int32_t item_id) {
  SetItem(item_id);
  qryReport.Open();
  QString name;
  if (!qryReport.Eof()) name = kvdb::ui::FromEngineText(qryReport.FieldByName("ITEMNAME")->AsString());
  qryReport.Close();
  TranslateMemos(ItemReport, [](const QString& text) { return TranslateMemoText(text); });
  // After the translation: an item's name is no caption key.
  if (ReportObject* title = ItemReport.FindObject(QStringLiteral("mmTitle"))) title->text = name;
}

// Gives the pages to the caller and leaves prepared_ alone, so a later Print still prints the last
// preview.
std::optional<PreparedReport> TItemReport::Prepare(int32_t item_id, const ReportProgress& progress) {
  LoadItem(item_id);
  return PrepareReport(ItemReport, progress);
}

// The preview gets the address of prepared_, which is where Print later finds the pages.
void TItemReport::Preview(int32_t item_id, QWidget* parent) {
  LoadItem(item_id);
  PrepareAndPreview(ItemReport, parent, &prepared_);
}

// Runs no query: changes made to the item since the preview do not show on paper until it is
// previewed again.
bool TItemReport::Print(QWidget* parent) {
  if (!prepared_) return false;
  return PrintReport(*prepared_, parent);
}

}  // namespace korvalo

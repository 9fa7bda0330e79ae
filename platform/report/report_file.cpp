// Prepared reports to and from their file: the pages' items in the stored
// form, pictures as PNG.
#include "platform/report/report_file.h"

#include <QBuffer>
#include <QFile>
#include <QSaveFile>

#include "platform/formats/prepared_report.h"

namespace kvdb::report {

using formats::StoredReport;
using formats::StoredReportItem;
using formats::StoredReportPage;

namespace {

// The largest file opened: far above any report, far below the memory.
constexpr qint64 kMaxFileBytes = qint64(512) << 20;

// Gives the stored code for a kind; `KindOf` is its inverse, so a new kind needs a case in both.
// The switch has no default, and the return after it gives a value outside the enum the text code.
uint8_t KindCode(PagePrimitive::Kind kind) {
  switch (kind) {
    case PagePrimitive::Kind::Text: return StoredReportItem::kText;
    case PagePrimitive::Kind::Line: return StoredReportItem::kLine;
    case PagePrimitive::Kind::Rect: return StoredReportItem::kRect;
    case PagePrimitive::Kind::Image: return StoredReportItem::kPicture;
    case PagePrimitive::Kind::Barcode: return StoredReportItem::kBarcode;
    case PagePrimitive::Kind::RichText: return StoredReportItem::kRichText;
  }
  return StoredReportItem::kText;
}

// Turns a stored code back into a kind. Here the default case takes the text code and unknown
// codes alike, so an item of an unknown kind becomes a text item.
PagePrimitive::Kind KindOf(uint8_t code) {
  switch (code) {
    case StoredReportItem::kLine: return PagePrimitive::Kind::Line;
    case StoredReportItem::kRect: return PagePrimitive::Kind::Rect;
    case StoredReportItem::kPicture: return PagePrimitive::Kind::Image;
    case StoredReportItem::kBarcode: return PagePrimitive::Kind::Barcode;
    case StoredReportItem::kRichText: return PagePrimitive::Kind::RichText;
    default: return PagePrimitive::Kind::Text;
  }
}

std::string Utf8(const QString& text) { return text.toStdString(); }
// Passes the length explicitly, so a text with a zero character inside is read to its end.
QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Flattens one page item into its stored form; `Prepared` reads the same fields back. Both sides
// must agree on the align numbers (0 left, 1 centre, 2 right), on each flag bit and on which
// fields a kind uses.
StoredReportItem Stored(const PagePrimitive& item) {
  StoredReportItem out;
  out.kind = KindCode(item.kind);
  out.left = item.rect.left();
  out.top = item.rect.top();
  // Negative extents are stored as 0, so a rectangle in the file has a width and height of at
  // least 0.
  out.width = std::max(0.0, item.rect.width());
  out.height = std::max(0.0, item.rect.height());
  out.align = uint8_t(item.align == Align::Center ? 1 : item.align == Align::Right ? 2 : 0);
  // The yes/no properties share one byte, a bit each. The filled bit records whether the fill
  // colour is valid: the colour number alone cannot tell "no fill" from a real colour of value 0.
  out.flags = uint8_t((item.vcenter ? StoredReportItem::kVCenter : 0) | (item.wrap ? StoredReportItem::kWrap : 0) |
                      (item.bold ? StoredReportItem::kBold : 0) | (item.frame ? StoredReportItem::kFrame : 0) |
                      (item.page_macros ? StoredReportItem::kPageMacros : 0) |
                      (item.fill.isValid() ? StoredReportItem::kFilled : 0));
  out.font_size = item.font_size;
  out.line_width = item.line_width;
  out.offset = item.rich_offset;
  // The `rgba` form keeps the alpha channel, and `fromRgba` in `Prepared` restores it.
  out.color = item.color.rgba();
  out.fill = item.fill.isValid() ? item.fill.rgba() : 0;
  out.frame_color = item.frame_color.rgba();
  // A barcode is stored by its text alone; its symbol is built again from that text on loading.
  out.text = Utf8(item.kind == PagePrimitive::Kind::Barcode ? item.barcode.text : item.text);
  // A null image leaves `picture` empty, and `Prepared` skips decoding for an empty picture, so
  // the image comes back null.
  if (item.kind == PagePrimitive::Kind::Image && !item.image.isNull()) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    item.image.save(&buffer, "PNG");
    out.picture.assign(png.begin(), png.end());
  }
  return out;
}

PagePrimitive Prepared(const StoredReportItem& item) {
  PagePrimitive out;
  out.kind = KindOf(item.kind);
  out.rect = QRectF(item.left, item.top, item.width, item.height);
  // Codes other than 1 and 2 count as left aligned.
  out.align = item.align == 1 ? Align::Center : item.align == 2 ? Align::Right : Align::Left;
  out.vcenter = (item.flags & StoredReportItem::kVCenter) != 0;
  out.wrap = (item.flags & StoredReportItem::kWrap) != 0;
  out.bold = (item.flags & StoredReportItem::kBold) != 0;
  out.frame = (item.flags & StoredReportItem::kFrame) != 0;
  out.page_macros = (item.flags & StoredReportItem::kPageMacros) != 0;
  out.font_size = item.font_size;
  out.line_width = item.line_width;
  out.rich_offset = item.offset;
  out.color = QColor::fromRgba(item.color);
  // Without the filled bit `fill` keeps its default, an invalid colour, which is how an item says
  // it has no fill.
  if (item.flags & StoredReportItem::kFilled) out.fill = QColor::fromRgba(item.fill);
  out.frame_color = QColor::fromRgba(item.frame_color);
  if (out.kind == PagePrimitive::Kind::Barcode) {
    out.barcode = MakeCode39(FromUtf8(item.text));
  } else {
    out.text = FromUtf8(item.text);
  }
  // A picture that does not decode shows as an empty picture, as in the
  // report itself.
  if (out.kind == PagePrimitive::Kind::Image && !item.picture.empty())
    out.image = QImage::fromData(item.picture.data(), int(item.picture.size()), "PNG");
  return out;
}

}  // namespace

// Converts page by page and item by item, keeping their order, and leaves the byte layout to
// `EncodeStoredReport`. The result is a deep copy, since `bytes` ends with the function.
QByteArray EncodePreparedReport(const PreparedReport& report) {
  StoredReport stored;
  stored.name = Utf8(report.name);
  for (const PreparedPage& page : report.pages) {
    StoredReportPage out;
    out.width = page.size.width();
    out.height = page.size.height();
    for (const PagePrimitive& item : page.items) out.items.push_back(Stored(item));
    stored.pages.push_back(std::move(out));
  }
  const std::vector<uint8_t> bytes = formats::EncodeStoredReport(stored);
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// The reverse of `EncodePreparedReport`. `problem` may be null and is written only on failure, so
// callers should look at it only after a nullopt.
std::optional<PreparedReport> DecodePreparedReport(const QByteArray& bytes, QString* problem) {
  std::string why;
  const auto stored = formats::DecodeStoredReport(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())), &why);
  if (!stored) {
    if (problem != nullptr) *problem = QString::fromStdString(why);
    return std::nullopt;
  }
  PreparedReport report;
  report.name = FromUtf8(stored->name);
  for (const StoredReportPage& page : stored->pages) {
    PreparedPage out;
    out.size = QSizeF(page.width, page.height);
    for (const StoredReportItem& item : page.items) out.items.push_back(Prepared(item));
    report.pages.push_back(std::move(out));
  }
  return report;
}

// `QSaveFile` writes to a temporary file and puts it in place of the old one in `commit`. Every
// return before that leaves an existing file as it was.
bool SavePreparedReport(const PreparedReport& report, const QString& file_name) {
  QSaveFile file(file_name);
  if (!file.open(QIODevice::WriteOnly)) return false;
  const QByteArray bytes = EncodePreparedReport(report);
  // A short write counts as a failure, so a truncated report never replaces a whole one.
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return false;
  }
  // The last step can still fail, so its result is the result of the save.
  return file.commit();
}

std::optional<PreparedReport> LoadPreparedReport(const QString& file_name, QString* problem) {
  QFile file(file_name);
  if (!file.open(QIODevice::ReadOnly)) {
    if (problem != nullptr) *problem = QStringLiteral("it cannot be read (%1)").arg(file.errorString());
    return std::nullopt;
  }
  // The limit is 512 << 20 = 536,870,912 bytes, and a file of exactly that size passes. The check
  // comes before `readAll`, which would otherwise bring the whole file into memory first.
  if (file.size() > kMaxFileBytes) {
    if (problem != nullptr) *problem = QStringLiteral("it is too large for a prepared report");
    return std::nullopt;
  }
  const QByteArray bytes = file.readAll();
  // `readAll` has no error result of its own and may return only part of the file, so the file's
  // error state is checked before the bytes are decoded.
  if (file.error() != QFile::NoError) {
    if (problem != nullptr) *problem = QStringLiteral("it cannot be read (%1)").arg(file.errorString());
    return std::nullopt;
  }
  return DecodePreparedReport(bytes, problem);
}

}  // namespace kvdb::report

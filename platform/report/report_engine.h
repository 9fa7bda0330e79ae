// Preparing a report (its bands laid out on finished pages) and drawing the
// finished pages: on screen, to a printer, to PDF and to HTML.
//
// Preparation opens every data set afresh, so a report always shows what the
// database holds when it is prepared. Bands that do not fit on the page move
// to the next one, which starts with the page header again; a memo that
// stretches grows its band; the page footer sits at the bottom of every page.
#pragma once
#include <QDateTime>
#include <QImage>
#include <QSizeF>
#include <functional>
#include <optional>

#include "platform/report/barcode.h"
#include "platform/report/report.h"

class QPainter;
class QPagedPaintDevice;
class QPrinter;

namespace kvdb::report {

// One thing drawn on a finished page, in millimetres from the paper's top left.
struct PagePrimitive {
  // RichText: `text` holds a stored description (RTF or plain text) laid out
  // at the rectangle's width; the rectangle shows the part of it from
  // `rich_offset` mm down.
  enum class Kind { Text, Line, Rect, Image, Barcode, RichText };
  Kind kind = Kind::Text;
  QRectF rect;
  QString text;
  Align align = Align::Left;
  bool vcenter = true;
  bool wrap = false;
  bool bold = false;
  double font_size = 9;
  QColor color = Qt::black;
  QColor fill;
  bool frame = false;
  QColor frame_color = Qt::black;
  double line_width = 0.3;
  bool page_macros = false;  // [Page#] and [TotalPages#] are filled in when drawn
  QImage image;
  Code39Symbol barcode;
  double rich_offset = 0;
};

struct PreparedPage {
  QSizeF size;  // mm, as laid out
  std::vector<PagePrimitive> items;
};

struct PreparedReport {
  QString name;
  std::vector<PreparedPage> pages;
  int PageCount() const { return int(pages.size()); }
};

// Called after each data row with the rows done and the rows expected (-1 when
// unknown); answering false cancels the preparation.
using ReportProgress = std::function<bool(int done, int total)>;

// Lays `report` out. nullopt when `progress` cancelled it. Data set errors
// raise.
std::optional<PreparedReport> PrepareReport(Report& report, const ReportProgress& progress = {},
                                            const QDateTime& now = QDateTime::currentDateTime());

// Draws page `index` into `target` (painter units) scaled to fit its width.
void DrawPage(QPainter& painter, const PreparedReport& report, int index, const QRectF& target);

// Draws pages `from` to `to` (0-based, inclusive) onto a printer or PDF
// writer, each page on paper of its own size, from its top left corner.
// false when the device could not be written.
bool PrintPages(QPagedPaintDevice& device, const PreparedReport& report, int from = 0, int to = -1);
bool WritePdf(const PreparedReport& report, const QString& file_name);
// One HTML file per report page, each a fixed-size block with links to the
// first, previous, next and last page: the first page is `file_name`, page n
// after it "name_n.ext" beside it. Pictures and barcodes are embedded as PNG
// images.
bool WriteHtml(const PreparedReport& report, const QString& file_name);
// The file page `index` (0-based) of an HTML export to `file_name` goes to.
QString HtmlPageFileName(const QString& file_name, int index);

// The text of a page's items with [Page#] and [TotalPages#] filled in.
QString PageText(const PagePrimitive& item, int page_number, int page_count);
// What an item shows as text, for searching: a text's text, the lines of a
// description that its part on the page shows, a barcode's text.
QString ShownText(const PagePrimitive& item, int page_number, int page_count);

}  // namespace kvdb::report

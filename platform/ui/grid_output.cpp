// The grid on paper and in a spreadsheet: both show what the grid shows
// (visible columns in their order, groups with their counts, the sort
// order), every group opened.
#include <xlsxwriter.h>

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QTreeView>
#include <cmath>

#include "platform/ui/grid_view_impl.h"
#include "platform/ui/handler_guard.h"

namespace kvdb::ui {

namespace {
// A function-local static, so one hook serves every GridView in the process and is created at
// first use, whatever the initialisation order of other statics.
GridView::PreviewHook& PreviewHookSlot() {
  static GridView::PreviewHook hook;
  return hook;
}
}  // namespace

void GridView::SetPreviewHook(PreviewHook hook) { PreviewHookSlot() = std::move(hook); }

// The printer gets its margins before either path runs, so a hook sees the same page setup as the
// dialog. With a hook set, no dialog is created and nothing is printed here.
void GridView::PrintPreview() {
  QPrinter printer(QPrinter::ScreenResolution);
  printer.setPageMargins(QMarginsF(d_->margins_mm, d_->margins_mm, d_->margins_mm, d_->margins_mm),
                         QPageLayout::Millimeter);
  if (PreviewHookSlot()) {
    PreviewHookSlot()(printer);
    return;
  }
  QPrintPreviewDialog dialog(&printer, this);
  dialog.setWindowTitle(tr("Print Preview"));
  // The dialog asks for painting again whenever its page settings change, so Print has to produce
  // the whole output on each call. It can throw EGridError, and an exception must not pass through
  // Qt's signal delivery, hence Guarded.
  connect(&dialog, &QPrintPreviewDialog::paintRequested, this, [this](QPrinter* p) { Guarded([&] { Print(*p); }); });
  dialog.resize(900, 700);
  dialog.exec();
}

// Paints all pages to a device and returns their number. It throws EGridError when the device
// cannot start painting.
int GridView::Print(QPagedPaintDevice& device) const {
  device.setPageMargins(QMarginsF(d_->margins_mm, d_->margins_mm, d_->margins_mm, d_->margins_mm),
                        QPageLayout::Millimeter);
  // Read back after the margins are set, because a device may refuse margins it cannot honour; the
  // painted area follows what the device really uses.
  const QPageLayout layout = device.pageLayout();
  QPainter painter;
  if (!painter.begin(&device)) throw EGridError("The printer could not be started");
  // Only the size of the paint rectangle is used: a paged device already places the painter's
  // origin at the inside of its margins. RenderPages has to shift the origin itself.
  const QRect paint = layout.paintRectPixels(device.logicalDpiX());
  const int pages = d_->PaintPages(painter, QRectF(0, 0, paint.width(), paint.height()), device.logicalDpiX(),
                                   [&] { device.newPage(); });
  painter.end();
  return pages;
}

// Paints the same pages as Print, but into one image per page. Each image covers the full sheet,
// margins included.
std::vector<QImage> GridView::RenderPages(const QPageLayout& layout, int dpi) const {
  std::vector<QImage> images;
  const QRect full = layout.fullRectPixels(dpi);
  const QRect paint = layout.paintRectPixels(dpi);
  auto page = [&] {
    QImage image(full.size(), QImage::Format_RGB32);
    // An inch is 0.0254 m, so 96 dpi becomes 3780 dots per metre. This must be set before a
    // painter begins on the image, since font sizes in points are turned into pixels by the
    // image's resolution.
    image.setDotsPerMeterX(int(std::lround(dpi / 0.0254)));
    image.setDotsPerMeterY(int(std::lround(dpi / 0.0254)));
    image.fill(Qt::white);
    images.push_back(std::move(image));
  };
  page();
  QPainter painter(&images.back());
  painter.translate(paint.topLeft());
  d_->PaintPages(painter, QRectF(0, 0, paint.width(), paint.height()), dpi, [&] {
    // The painter holds a pointer to its image, and push_back in page() may move the images, so
    // painting ends before the vector grows.
    painter.end();
    page();
    // begin() resets the painter's state, so the shift to the margin corner is applied again for
    // each page.
    painter.begin(&images.back());
    painter.translate(paint.topLeft());
  });
  painter.end();
  return images;
}

// Measures the columns first, then cuts the lines into pages of equal row count and draws them.
// The caller has already opened the first page; new_page is called just between pages, so n pages
// make n - 1 calls. Returns the page count.
int GridView::Impl::PaintPages(QPainter& painter, const QRectF& area, double dpi,
                               const std::function<void()>& new_page) const {
  const std::vector<GridView::Line> lines = q->Lines();
  const std::vector<int> shown = q->VisibleColumns();
  const auto& cols = model->Columns();
  // Device units per millimetre: at 254 dpi this is 10, so a 4 mm indent takes 40 units.
  const double mm = dpi / 25.4;
  const double header_h = header_mm * mm, footer_h = footer_mm * mm;

  QFont font = view->font();
  font.setPointSizeF(9);
  QFont bold = font;
  bold.setBold(true);
  const double pad = std::ceil(1.2 * mm);
  const double indent = std::ceil(4 * mm);

  // Column widths: the grid's, scaled to the paper's width, but never less
  // than a column's heading and, for numbers, its widest value (the first
  // column also holds the group indents): a number cut to "..." says
  // nothing. When those least widths alone are wider than the paper, the
  // text is made smaller until they fit.
  auto is_number = [&](int c) {
    const CellKind k = cols[size_t(c)].kind;
    return k == CellKind::kInteger || k == CellKind::kFloat || k == CellKind::kCurrency;
  };
  int deepest = 0;
  for (const GridView::Line& line : lines) deepest = std::max(deepest, line.level);
  std::vector<double> least(shown.size());
  double least_total = 0;
  // Each round measures at the current size and, if the columns are too wide, takes half a point
  // off both fonts: 9, 8.5, 8 and so on. The widths have to be measured anew because text does not
  // shrink exactly in step with its point size.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Metrics are taken for the painter's device; screen metrics would give widths in the wrong
    // units on a printer.
    const QFontMetricsF cell_fm(font, painter.device());
    const QFontMetricsF head_fm(bold, painter.device());
    least_total = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
      double w = head_fm.horizontalAdvance(cols[size_t(shown[i])].caption);
      // Group lines are left out because their text runs across the whole row. The cells of a line
      // are indexed by shown position, not by model column.
      if (is_number(shown[i]))
        for (const GridView::Line& line : lines)
          if (!line.group && qsizetype(i) < line.cells.size())
            w = std::max(w, cell_fm.horizontalAdvance(line.cells[qsizetype(i)]));
      // Room for padding on both sides. The first column also reserves the deepest indent, so with
      // an indent of 40 and a deepest level of 2 it gets 80 more.
      least[i] = std::ceil(w + 2 * pad + (i == 0 ? indent * deepest : 0));
      least_total += least[i];
    }
    if (least_total <= area.width() || font.pointSizeF() <= 5) break;
    font.setPointSizeF(font.pointSizeF() - 0.5);
    bold.setPointSizeF(font.pointSizeF());
  }
  painter.setFont(font);
  const QFontMetricsF fm(font, painter.device());
  const double row_h = std::ceil(fm.height() * 1.35);
  double total = 0;
  // Counting at least 1 per column keeps the total above zero even if widths are set to 0.
  for (int c : shown) total += std::max(1, cols[size_t(c)].width);
  // One entry more than there are columns: column i spans x[i] to x[i + 1], so the last entry is
  // the right edge of the table.
  std::vector<double> x(shown.size() + 1, area.left());
  const double spare = std::max(0.0, area.width() - least_total);
  double proportional_extra = 0;
  std::vector<double> wanted(shown.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    // Example: paper 600 wide, grid widths 100 and 300, least widths 200 and 150. The wanted
    // widths are 150 and 450, the spare is 250 and just the second column wants more than its
    // least, so it takes all the spare. The columns become 200 and 400, together 600.
    wanted[i] = area.width() * std::max(1, cols[size_t(shown[i])].width) / std::max(1.0, total);
    proportional_extra += std::max(0.0, wanted[i] - least[i]);
  }
  // Each column gets its least width and a share of the rest in proportion
  // to how much more the grid gives it.
  for (size_t i = 0; i < shown.size(); ++i) {
    // The even split avoids a division by zero when no column wants more than its least width.
    const double extra = proportional_extra > 0 ? spare * std::max(0.0, wanted[i] - least[i]) / proportional_extra
                                                : spare / double(shown.size());
    x[i + 1] = x[i] + least[i] + extra;
  }

  const double body_top = area.top() + header_h + row_h;
  // The title band, heading row and footer are taken off every page, because each is repeated on
  // every page.
  const double body_h = area.height() - header_h - footer_h - row_h;
  // Rounded down so that no row is cut by the footer, but at least 1, since the page count divides
  // by it.
  const int per_page = std::max(1, int(body_h / row_h));
  // Division rounded up: 101 lines at 50 per page make 3 pages. An empty grid still gives one page
  // with headings and footer.
  const int pages = std::max(1, int((lines.size() + size_t(per_page) - 1) / size_t(per_page)));
  const QColor rule(0xc0, 0xc0, 0xc0), band(0xe8, 0xe8, 0xe8), heading(0xd4, 0xd4, 0xd4);

  for (int page = 0; page < pages; ++page) {
    if (page > 0) new_page();
    // The page's title in its header band.
    if (!print_title.isEmpty()) {
      painter.setPen(Qt::black);
      painter.setFont(bold);
      painter.drawText(QRectF(area.left(), area.top(), area.width(), header_h), Qt::AlignLeft | Qt::AlignTop,
                       print_title);
    }
    // The column headings.
    const QRectF head(area.left(), area.top() + header_h, area.width(), row_h);
    painter.fillRect(head, heading);
    painter.setPen(Qt::black);
    painter.setFont(bold);
    for (size_t i = 0; i < shown.size(); ++i) {
      const QRectF cell(x[i] + pad, head.top(), x[i + 1] - x[i] - 2 * pad, row_h);
      painter.drawText(cell, Qt::AlignLeft | Qt::AlignVCenter, cols[size_t(shown[i])].caption);
    }
    painter.setPen(rule);
    painter.drawRect(head);
    // The rows of this page.
    const size_t from = size_t(page) * size_t(per_page);
    const size_t to = std::min(lines.size(), from + size_t(per_page));
    for (size_t li = from; li < to; ++li) {
      const GridView::Line& line = lines[li];
      const double y = body_top + double(li - from) * row_h;
      const double shift = indent * line.level;
      if (line.group) {
        // The band starts at the group's indent and runs to the right edge, so nested groups show
        // as steps on the left.
        const QRectF r(area.left() + shift, y, area.width() - shift, row_h);
        painter.fillRect(r, band);
        painter.setPen(Qt::black);
        painter.setFont(bold);
        painter.drawText(r.adjusted(pad, 0, -pad, 0), Qt::AlignLeft | Qt::AlignVCenter, line.text);
      } else {
        painter.setPen(Qt::black);
        painter.setFont(font);
        for (size_t i = 0; i < shown.size() && i < size_t(line.cells.size()); ++i) {
          const CellKind k = cols[size_t(shown[i])].kind;
          const bool right = k == CellKind::kInteger || k == CellKind::kFloat || k == CellKind::kCurrency;
          // The indent moves just the left edge of the first column. Its right edge stays put, so
          // right-aligned numbers line up across levels.
          const double left = x[i] + pad + (i == 0 ? shift : 0);
          const QRectF cell(left, y, std::max(0.0, x[i + 1] - pad - left), row_h);
          // Numbers have room for their widest value and are never cut.
          painter.drawText(
              cell, (right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter,
              right ? line.cells[qsizetype(i)] : fm.elidedText(line.cells[qsizetype(i)], Qt::ElideRight, cell.width()));
        }
      }
      painter.setPen(rule);
      painter.drawLine(QPointF(area.left() + shift, y + row_h), QPointF(area.right(), y + row_h));
    }
    // The footer: the page number.
    painter.setPen(Qt::black);
    painter.setFont(font);
    const QRectF foot(area.left(), area.bottom() - footer_h, area.width(), footer_h);
    painter.drawText(foot, Qt::AlignRight | Qt::AlignVCenter, GridView::tr("Page %1 of %2").arg(page + 1).arg(pages));
  }
  return pages;
}

// ---------------------------------------------------------------------------
// .xlsx

namespace {

// A text as the workbook takes it: UTF-8 of at most 32767 bytes, cut at a
// character boundary.
std::string SheetText(const QString& text) {
  std::string s = text.toStdString();
  constexpr size_t kMax = 32767;
  if (s.size() > kMax) {
    // s[n] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), the cut would
    // split a character, so n moves back to that character's first byte. A two-byte character at
    // 32766 and 32767 is dropped whole, leaving 32766 bytes.
    size_t n = kMax;
    while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
  }
  return s;
}

// Owns the library's workbook until Close hands it over for writing. Leaving the scope by an
// exception before that frees it in the destructor, and no file is produced.
class Workbook {
 public:
  explicit Workbook(const std::string& path) : book_(workbook_new(path.c_str())) {
    if (!book_) throw EGridError("The workbook could not be created");
  }
  // After a failure nothing is written: the workbook is only freed.
  ~Workbook() {
    if (book_) lxw_workbook_free(book_);
  }
  lxw_workbook* get() const { return book_; }
  lxw_error Close() {
    lxw_workbook* b = book_;
    // workbook_close frees the workbook even when it fails, so the pointer is cleared first;
    // otherwise the destructor would free it a second time.
    book_ = nullptr;
    return workbook_close(b);
  }

 private:
  lxw_workbook* book_;
};

// Turns the library's error codes into EGridError, so the export can stop at the first failed
// call. `what` names the step, as in "Cell: " followed by the library's text.
void Check(lxw_error error, const char* what) {
  if (error != LXW_NO_ERROR) throw EGridError(std::string(what) + ": " + lxw_strerror(error));
}

}  // namespace

// Checks the target and the sheet limits before a workbook exists, then fills the workbook in
// memory and writes it in Close. Failures are thrown as EGridError with the path in the message.
void GridView::ExportToXlsx(const QString& path) const {
  const std::string file = QFile::encodeName(path).toStdString();
  const QString reason = tr("Could not write \"%1\"").arg(path);
  const QFileInfo info(path);
  // Refuses directories and other things that are not files. An existing regular file passes and
  // is replaced.
  if (info.exists() && !info.isFile()) throw EGridError((reason + tr(": not a file")).toStdString());
  const std::vector<Line> lines = Lines();
  const std::vector<int> shown = VisibleColumns();
  const auto& cols = d_->model->Columns();
  const auto& records = d_->model->Records();
  // The extra row is the heading, which takes sheet row 0.
  if (lines.size() + 1 > LXW_ROW_MAX) throw EGridError((reason + tr(": too many rows")).toStdString());
  if (shown.size() > LXW_COL_MAX) throw EGridError((reason + tr(": too many columns")).toStdString());

  Workbook book(file);
  try {
    lxw_worksheet* sheet = workbook_add_worksheet(book.get(), nullptr);
    if (!sheet) throw EGridError("The worksheet could not be added");
    lxw_format* head = workbook_add_format(book.get());
    format_set_bold(head);
    format_set_bg_color(head, 0xD4D4D4);
    format_set_bottom(head, LXW_BORDER_THIN);
    lxw_format* group = workbook_add_format(book.get());
    format_set_bold(group);
    format_set_bg_color(group, 0xE8E8E8);
    lxw_format* date = workbook_add_format(book.get());
    format_set_num_format(date, "yyyy-mm-dd");
    lxw_format* time = workbook_add_format(book.get());
    format_set_num_format(time, "hh:mm:ss");
    lxw_format* stamp = workbook_add_format(book.get());
    format_set_num_format(stamp, "yyyy-mm-dd hh:mm:ss");
    lxw_format* money = workbook_add_format(book.get());
    format_set_num_format(money, "#,##0.00");

    // Sheet columns follow the shown order, so i is the sheet column and shown[i] the model
    // column. A width of 100 pixels becomes about 14.3 characters; anything under 28 pixels is
    // raised to 4.
    for (size_t i = 0; i < shown.size(); ++i) {
      const GridColumn& c = cols[size_t(shown[i])];
      Check(worksheet_write_string(sheet, 0, lxw_col_t(i), SheetText(c.caption).c_str(), head), "Heading");
      // Pixels to character widths, roughly as a spreadsheet counts them.
      Check(worksheet_set_column(sheet, lxw_col_t(i), lxw_col_t(i), std::max(4.0, c.width / 7.0), nullptr), "Column");
    }
    worksheet_freeze_panes(sheet, 1, 0);
    lxw_row_t row = 1;
    for (const Line& line : lines) {
      // The rows nest like the grid: the spreadsheet's outline levels.
      if (line.level > 0) {
        // The file format knows at most 7 outline levels, so rows nested deeper share level 7. The
        // zeros leave the row neither hidden nor collapsed.
        lxw_row_col_options outline = {0, uint8_t(std::min(line.level, 7)), 0};
        Check(worksheet_set_row_opt(sheet, row, LXW_DEF_ROW_HEIGHT, nullptr, &outline), "Row");
      }
      if (line.group) {
        Check(worksheet_write_string(sheet, row, 0, SheetText(line.text).c_str(), group), "Group row");
        // Blank cells with the group format carry the band's colour across the remaining columns.
        for (size_t i = 1; i < shown.size(); ++i)
          Check(worksheet_write_blank(sheet, row, lxw_col_t(i), group), "Group row");
      } else {
        // The stored values are exported, not the shown texts, so the spreadsheet can calculate
        // with them. Here cells are indexed by model column, unlike the cells of a Line.
        const auto& cells = records[size_t(line.record)].cells;
        for (size_t i = 0; i < shown.size(); ++i) {
          const GridColumn& c = cols[size_t(shown[i])];
          const GridCell& cell = cells[size_t(shown[i])];
          // A null stays an empty cell; writing it would turn it into 0, false or a date.
          if (cell.null) continue;
          const lxw_col_t col = lxw_col_t(i);
          switch (c.kind) {
            case CellKind::kInteger:
            case CellKind::kFloat: Check(worksheet_write_number(sheet, row, col, cell.number, nullptr), "Cell"); break;
            case CellKind::kCurrency: Check(worksheet_write_number(sheet, row, col, cell.number, money), "Cell"); break;
            case CellKind::kBoolean:
              Check(worksheet_write_boolean(sheet, row, col, cell.number != 0, nullptr), "Cell");
              break;
            case CellKind::kDate:
            case CellKind::kTime:
            case CellKind::kDateTime: {
              // The serial day number of spreadsheets counts from the same
              // day as ours (30 December 1899).
              lxw_format* f = c.kind == CellKind::kDate ? date : (c.kind == CellKind::kTime ? time : stamp);
              // A time keeps just its fraction of a day: 45000.75 becomes 0.75, shown as 18:00:00.
              const double v = c.kind == CellKind::kTime ? cell.number - std::floor(cell.number) : cell.number;
              Check(worksheet_write_number(sheet, row, col, v, f), "Cell");
              break;
            }
            default: Check(worksheet_write_string(sheet, row, col, SheetText(cell.text).c_str(), nullptr), "Cell");
          }
        }
      }
      // Groups and records each take one sheet row, so this runs for both.
      ++row;
    }
  } catch (const EGridError& e) {
    // Adds the path to the message of any failed step. The workbook is still open here and is
    // freed unwritten as the exception leaves.
    throw EGridError((reason + QStringLiteral(": ") + QString::fromStdString(e.what())).toStdString());
  }
  const lxw_error error = book.Close();
  if (error != LXW_NO_ERROR) {
    throw EGridError((reason + QStringLiteral(": ") + QString::fromUtf8(lxw_strerror(error))).toStdString());
  }
}

}  // namespace kvdb::ui

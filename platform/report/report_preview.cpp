// The report preview window and the print and export commands.
#include "platform/report/report_preview.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPrinter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/ui/handler_guard.h"
#include "platform/ui/ui_services.h"

namespace kvdb::report {

using kvdb::ui::Guard;
using kvdb::ui::Services;

// The page on its grey desk, with a shadow.
class PageView : public QWidget {
 public:
  PageView(const PreparedReport& report, QWidget* parent) : QWidget(parent), report_(report) {
    setAutoFillBackground(true);
    QPalette colors = palette();
    colors.setColor(QPalette::Window, QColor(0x8E, 0x95, 0x9E));
    setPalette(colors);
  }
  void SetPage(int page, double px_per_mm) {
    page_ = page;
    px_per_mm_ = px_per_mm;
    const QSizeF size = PageSizeMm();
    setFixedSize(int(size.width() * px_per_mm_) + 2 * kDesk, int(size.height() * px_per_mm_) + 2 * kDesk);
    update();
  }
  QSizeF PageSizeMm() const {
    if (page_ < 0 || page_ >= report_.PageCount()) return QSizeF(210, 297);
    return report_.pages[size_t(page_)].size;
  }
  static constexpr int kDesk = 16;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QSizeF size = PageSizeMm();
    const QRectF paper(kDesk, kDesk, size.width() * px_per_mm_, size.height() * px_per_mm_);
    painter.fillRect(paper.translated(4, 4), QColor(0x5A, 0x60, 0x68));
    painter.fillRect(paper, Qt::white);
    painter.setPen(QColor(0x40, 0x40, 0x40));
    painter.drawRect(paper.adjusted(-0.5, -0.5, 0.5, 0.5));
    DrawPage(painter, report_, page_, paper);
  }

 private:
  const PreparedReport& report_;
  int page_ = 0;
  double px_per_mm_ = 3;
};

namespace {

struct ZoomChoice {
  const char* caption;
  int percent;
};
constexpr ZoomChoice kZooms[] = {{"Page width", 0}, {"Whole page", -1}, {"25%", 25},   {"50%", 50},  {"75%", 75},
                                 {"100%", 100},     {"150%", 150},      {"200%", 200}, {"400%", 400}};

QString WithSuffix(QString file, const QString& suffix) {
  if (QFileInfo(file).suffix().isEmpty()) file += QLatin1Char('.') + suffix;
  return file;
}

QIcon StandardIcon(QStyle::StandardPixmap icon) { return QApplication::style()->standardIcon(icon); }

// The preview's texts outside the window's own members.
QString Tr(const char* text) { return QCoreApplication::translate("kvdb::report::ReportPreview", text); }

}  // namespace

ReportPreview::ReportPreview(std::shared_ptr<const PreparedReport> report, QWidget* parent)
    : QDialog(parent), report_(std::move(report)) {
  setObjectName(QStringLiteral("frxPreview"));
  setWindowTitle(tr("Preview"));
  setWindowFlag(Qt::WindowMaximizeButtonHint);
  resize(960, 760);

  tool_bar_ = new QToolBar(this);
  tool_bar_->setObjectName(QStringLiteral("PreviewToolBar"));
  tool_bar_->setIconSize(QSize(20, 20));
  tool_bar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  auto command = [this](const QString& name, const QString& text, QStyle::StandardPixmap icon,
                        std::function<void()> handler) {
    QAction* action = tool_bar_->addAction(StandardIcon(icon), text);
    action->setObjectName(name);
    connect(action, &QAction::triggered, this, Guard(std::move(handler)));
    return action;
  };
  command(QStringLiteral("Print"), tr("Print"), QStyle::SP_DialogSaveButton, [this] {
    Print();
  })->setShortcut(QKeySequence::Print);
  command(QStringLiteral("ExportPdf"), QStringLiteral("PDF"), QStyle::SP_FileIcon, [this] { ExportPdf(); });
  command(QStringLiteral("ExportHtml"), QStringLiteral("HTML"), QStyle::SP_FileLinkIcon, [this] { ExportHtml(); });
  tool_bar_->addSeparator();
  zoom_box_ = new QComboBox(tool_bar_);
  zoom_box_->setObjectName(QStringLiteral("Zoom"));
  for (const ZoomChoice& z : kZooms) zoom_box_->addItem(tr(z.caption), z.percent);
  tool_bar_->addWidget(zoom_box_);
  connect(zoom_box_, &QComboBox::activated, this,
          [this](int index) { kvdb::ui::Guarded([&] { SetZoom(zoom_box_->itemData(index).toInt()); }); });
  tool_bar_->addSeparator();
  command(QStringLiteral("First"), QString(), QStyle::SP_MediaSkipBackward, [this] {
    First();
  })->setToolTip(tr("First page"));
  command(QStringLiteral("Prior"), QString(), QStyle::SP_MediaSeekBackward, [this] {
    Prior();
  })->setToolTip(tr("Prior page"));
  page_box_ = new QSpinBox(tool_bar_);
  page_box_->setObjectName(QStringLiteral("PageNumber"));
  page_box_->setRange(1, std::max(1, report_->PageCount()));
  page_box_->setKeyboardTracking(false);
  tool_bar_->addWidget(page_box_);
  page_count_ = new QLabel(tr(" of %1 ").arg(report_->PageCount()), tool_bar_);
  tool_bar_->addWidget(page_count_);
  connect(page_box_, &QSpinBox::valueChanged, this,
          [this](int value) { kvdb::ui::Guarded([&] { SetPageIndex(value - 1); }); });
  command(QStringLiteral("Next"), QString(), QStyle::SP_MediaSeekForward, [this] {
    Next();
  })->setToolTip(tr("Next page"));
  command(QStringLiteral("Last"), QString(), QStyle::SP_MediaSkipForward, [this] {
    Last();
  })->setToolTip(tr("Last page"));
  tool_bar_->addSeparator();
  command(QStringLiteral("Close"), tr("Close"), QStyle::SP_DialogCloseButton, [this] { reject(); });
  // The page buttons show their icons only; their names are their tips.
  for (const char* name : {"First", "Prior", "Next", "Last"}) {
    QAction* a = Command(QString::fromLatin1(name));
    a->setText(a->toolTip());
    if (auto* tool = qobject_cast<QToolButton*>(tool_bar_->widgetForAction(a)))
      tool->setToolButtonStyle(Qt::ToolButtonIconOnly);
  }

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("PageArea"));
  scroll_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  scroll_->setBackgroundRole(QPalette::Dark);
  view_ = new PageView(*report_, scroll_);
  scroll_->setWidget(view_);
  scroll_->setWidgetResizable(false);
  QPalette desk = scroll_->palette();
  desk.setColor(QPalette::Dark, QColor(0x8E, 0x95, 0x9E));
  scroll_->setPalette(desk);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(tool_bar_);
  layout->addWidget(scroll_, 1);
  UpdatePage();
}

ReportPreview::~ReportPreview() = default;

QAction* ReportPreview::Command(const QString& name) const {
  for (QAction* a : tool_bar_->actions())
    if (a->objectName() == name) return a;
  return nullptr;
}

double ReportPreview::Scale() const {
  const QSizeF page =
      page_ >= 0 && page_ < report_->PageCount() ? report_->pages[size_t(page_)].size : QSizeF(210, 297);
  const double screen = logicalDpiX() / 25.4;
  // The scroll bars' room is kept free, so fitting a page never needs them.
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  const QSize room = scroll_->size() - QSize(2 * PageView::kDesk + 8 + bar, 2 * PageView::kDesk + 8 + bar);
  if (zoom_ == 0) return std::max(0.5, room.width() / page.width());
  if (zoom_ < 0) return std::max(0.5, std::min(room.width() / page.width(), room.height() / page.height()));
  return screen * zoom_ / 100.0;
}

void ReportPreview::SetPageIndex(int index) {
  if (report_->PageCount() == 0) return;
  index = std::clamp(index, 0, report_->PageCount() - 1);
  if (index == page_ && view_ != nullptr) {
    UpdatePage();
    return;
  }
  page_ = index;
  UpdatePage();
  scroll_->verticalScrollBar()->setValue(0);
}

void ReportPreview::SetZoom(int percent) {
  zoom_ = percent;
  for (int i = 0; i < zoom_box_->count(); ++i)
    if (zoom_box_->itemData(i).toInt() == percent) zoom_box_->setCurrentIndex(i);
  UpdatePage();
}

void ReportPreview::UpdatePage() {
  view_->SetPage(page_, Scale());
  const QSignalBlocker block(page_box_);
  page_box_->setValue(page_ + 1);
  const bool many = report_->PageCount() > 1;
  Command(QStringLiteral("First"))->setEnabled(many && page_ > 0);
  Command(QStringLiteral("Prior"))->setEnabled(many && page_ > 0);
  Command(QStringLiteral("Next"))->setEnabled(many && page_ + 1 < report_->PageCount());
  Command(QStringLiteral("Last"))->setEnabled(many && page_ + 1 < report_->PageCount());
}

void ReportPreview::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_PageDown: Next(); return;
    case Qt::Key_PageUp: Prior(); return;
    case Qt::Key_Home:
      if (event->modifiers() & Qt::ControlModifier) {
        First();
        return;
      }
      break;
    case Qt::Key_End:
      if (event->modifiers() & Qt::ControlModifier) {
        Last();
        return;
      }
      break;
    default: break;
  }
  QDialog::keyPressEvent(event);
}

void ReportPreview::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  if (zoom_ <= 0) UpdatePage();
}

void ReportPreview::Print() { PrintReport(*report_, this); }
void ReportPreview::ExportPdf() { ExportReportPdf(*report_); }
void ReportPreview::ExportHtml() { ExportReportHtml(*report_); }

bool PrintReport(const PreparedReport& report, QWidget*) {
  auto& services = Services();
  if (report.PageCount() == 0) {
    services.ShowMessage(Tr("The report has no pages to print."));
    return false;
  }
  if (!services.HasPrinter()) {
    // Without a printer the report can still go on paper later: offer PDF.
    auto chosen = services.SaveFileName(Tr("No printer is installed - save the report as PDF"),
                                        report.name + QStringLiteral(".pdf"), Tr("PDF files (*.pdf)"));
    if (!chosen || chosen->isEmpty()) return false;
    const QString file = WithSuffix(*chosen, QStringLiteral("pdf"));
    if (!WritePdf(report, file)) {
      services.ShowError(Tr("Cannot write %1").arg(file));
      return false;
    }
    return true;
  }
  QPrinter printer(QPrinter::HighResolution);
  printer.setFullPage(true);
  printer.setDocName(report.name);
  printer.setFromTo(1, report.PageCount());
  if (!services.PrintDialog(printer, Tr("Print"))) return false;
  int from = 0;
  int to = report.PageCount() - 1;
  if (printer.printRange() == QPrinter::PageRange && printer.fromPage() > 0) {
    from = printer.fromPage() - 1;
    to = std::max(from, printer.toPage() - 1);
  } else if (printer.printRange() == QPrinter::CurrentPage) {
    // The dialog offers no current page here; print all.
  }
  if (printer.printerState() == QPrinter::Error || !PrintPages(printer, report, from, to)) {
    services.ShowError(QStringLiteral("The report could not be printed on ") +
                       (printer.outputFileName().isEmpty() ? printer.printerName() : printer.outputFileName()));
    return false;
  }
  return true;
}

bool ExportReportPdf(const PreparedReport& report) {
  auto chosen =
      Services().SaveFileName(Tr("Export to PDF"), report.name + QStringLiteral(".pdf"), Tr("PDF files (*.pdf)"));
  if (!chosen || chosen->isEmpty()) return false;
  const QString file = WithSuffix(*chosen, QStringLiteral("pdf"));
  if (!WritePdf(report, file)) {
    Services().ShowError(Tr("Cannot write %1").arg(file));
    return false;
  }
  return true;
}

bool ExportReportHtml(const PreparedReport& report) {
  auto chosen = Services().SaveFileName(Tr("Export to HTML"), report.name + QStringLiteral(".html"),
                                        Tr("HTML files (*.html *.htm)"));
  if (!chosen || chosen->isEmpty()) return false;
  const QString file = WithSuffix(*chosen, QStringLiteral("html"));
  if (!WriteHtml(report, file)) {
    Services().ShowError(Tr("Cannot write %1").arg(file));
    return false;
  }
  return true;
}

}  // namespace kvdb::report

// The report preview window and the print and export commands.
#include "platform/report/report_preview.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/report/report_file.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/ui_services.h"

namespace kvdb::report {

using kvdb::ui::Guard;
using kvdb::ui::Services;

// The page on its grey desk, with a shadow.
class PageView : public QWidget {
 public:
  // Keeps only a pointer to the report, so the caller must keep the report alive or hand over
  // another with `SetReport`. The background is filled from the palette's Window colour, which is
  // why auto fill is switched on with it.
  PageView(const PreparedReport& report, QWidget* parent) : QWidget(parent), report_(&report) {
    setAutoFillBackground(true);
    QPalette colors = palette();
    colors.setColor(QPalette::Window, QColor(0x8E, 0x95, 0x9E));
    setPalette(colors);
  }
  // The widget takes the page's size in pixels plus the desk on both sides: a page 210 mm wide at
  // 3 px per mm gives 630 + 2 * 16 = 662. The scroll area takes its scroll range from this fixed
  // size.
  void SetPage(int page, double px_per_mm) {
    page_ = page;
    px_per_mm_ = px_per_mm;
    const QSizeF size = PageSizeMm();
    setFixedSize(int(size.width() * px_per_mm_) + 2 * kDesk, int(size.height() * px_per_mm_) + 2 * kDesk);
    update();
  }
  // A page index outside the report, as with a report of no pages, gives an A4 sheet, so size and
  // scale can still be computed.
  QSizeF PageSizeMm() const {
    if (page_ < 0 || page_ >= report_->PageCount()) return QSizeF(210, 297);
    return report_->pages[size_t(page_)].size;
  }
  // Swaps the pointer only. The page, size and hit still belong to the old report until the caller
  // sets them too, as `ReportPreview::SetReport` does.
  void SetReport(const PreparedReport& report) { report_ = &report; }
  // The area marked as the search's hit (mm on the page; empty: none).
  void SetHit(const QRectF& hit) {
    hit_ = hit;
    update();
  }
  // Converts the hit from page millimetres to widget pixels, rounding outwards so that the whole
  // area is covered. Painting and scrolling to the hit both use it, so they agree on the place.
  QRect HitPixels() const {
    return QRectF(kDesk + hit_.left() * px_per_mm_, kDesk + hit_.top() * px_per_mm_, hit_.width() * px_per_mm_,
                  hit_.height() * px_per_mm_)
        .toAlignedRect();
  }
  static constexpr int kDesk = 16;

 protected:
  // Paints from back to front: shadow, paper, border, page items, hit. The hit comes last with a
  // half-transparent brush (alpha 90 of 255), so the text under it stays readable.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QSizeF size = PageSizeMm();
    const QRectF paper(kDesk, kDesk, size.width() * px_per_mm_, size.height() * px_per_mm_);
    painter.fillRect(paper.translated(4, 4), QColor(0x5A, 0x60, 0x68));
    painter.fillRect(paper, Qt::white);
    painter.setPen(QColor(0x40, 0x40, 0x40));
    painter.drawRect(paper.adjusted(-0.5, -0.5, 0.5, 0.5));
    DrawPage(painter, *report_, page_, paper);
    if (!hit_.isEmpty()) {
      painter.setPen(QPen(QColor(0xE0, 0x80, 0x00), 2));
      painter.setBrush(QColor(0xFF, 0xD8, 0x00, 90));
      painter.drawRect(HitPixels().adjusted(-2, -1, 2, 1));
    }
  }

 private:
  // Not owned; the preview window holds the report through its shared pointer.
  const PreparedReport* report_;
  QRectF hit_;
  int page_ = 0;
  double px_per_mm_ = 3;
};

namespace {

// The translator lives in a function's static variable, so it exists from the first call on,
// whatever the order in which other static objects are set up. The reference lets
// `SetPreviewTranslator` assign it.
std::function<QString(const QString&)>& Translator() {
  static std::function<QString(const QString&)> translate;
  return translate;
}

// Fills the placeholders "%0:s", "%1:s", ... of a caption.
QString Fill(QString text, const QStringList& values) {
  // `arg` replaces the "%1" inside "%%1:s" and leaves the first percent sign, so i = 0 gives
  // "%0:s" and i = 1 gives "%1:s".
  for (qsizetype i = 0; i < values.size(); ++i) text.replace(QStringLiteral("%%1:s").arg(i), values[i]);
  return text;
}

// Falls back to the English text when no translator is set, or when it answers with an empty text
// or with the key itself.
QString Tr(const char* key, const char* english) {
  const QString text = Translator() ? Translator()(QString::fromLatin1(key)) : QString();
  return text.isEmpty() || text == QString::fromLatin1(key) ? QString::fromUtf8(english) : text;
}

// A percent above 0 is a scale relative to the screen's resolution. 0 fits the page's width and a
// negative value the whole page; `Scale` works both out from the window's size.
struct ZoomChoice {
  const char* caption;
  int percent;
};
constexpr ZoomChoice kZooms[] = {{"Page width", 0}, {"Whole page", -1}, {"25%", 25},   {"50%", 50},  {"75%", 75},
                                 {"100%", 100},     {"150%", 150},      {"200%", 200}, {"400%", 400}};

// Adds the suffix only when the name has none: "sales" becomes "sales.pdf", while "sales.htm"
// stays as the user typed it.
QString WithSuffix(QString file, const QString& suffix) {
  if (QFileInfo(file).suffix().isEmpty()) file += QLatin1Char('.') + suffix;
  return file;
}

QIcon StandardIcon(QStyle::StandardPixmap icon) { return QApplication::style()->standardIcon(icon); }

// The preview's texts outside the window's own members.
QString Tr(const char* text) { return QCoreApplication::translate("kvdb::report::ReportPreview", text); }

}  // namespace

// The captions of the buttons made in `AddTools` are fetched once, when they are made, so the
// translator must be set before that call to reach them.
void SetPreviewTranslator(std::function<QString(const QString& key)> translate) { Translator() = std::move(translate); }

// Builds the window from the tool bar down. Many steps rely on earlier ones, and `UpdatePage` at
// the end uses the tool bar's actions, the page box, the view, the scroll area and the outline, so
// all of them must exist by then.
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
  // Makes a button and names its action; `Command` later finds the action by that name, so the
  // names are part of the window's logic and not just labels.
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
  // The percent travels as the entry's data, where the handler below and `SetZoom` read it back.
  for (const ZoomChoice& z : kZooms) zoom_box_->addItem(tr(z.caption), z.percent);
  tool_bar_->addWidget(zoom_box_);
  // `activated` reports only choices made by the user, so `SetZoom` can change the current entry
  // without being called again.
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
  // With no pages the range is still 1 to 1, which keeps it valid.
  page_box_->setRange(1, std::max(1, report_->PageCount()));
  // Without keyboard tracking a typed "12" is reported once when entry is finished, and does not
  // pass through page 1 first.
  page_box_->setKeyboardTracking(false);
  tool_bar_->addWidget(page_box_);
  page_count_ = new QLabel(tr(" of %1 ").arg(report_->PageCount()), tool_bar_);
  tool_bar_->addWidget(page_count_);
  // The box counts pages from 1, `SetPageIndex` from 0.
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
    // The tool bar's style shows texts beside icons, so each page button gets a style of its own.
    // This runs after all four actions have been added and have their tips.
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
  // The page view sets its own size from the zoom; a resizable widget would be fitted to the
  // scroll area instead.
  scroll_->setWidgetResizable(false);
  QPalette desk = scroll_->palette();
  desk.setColor(QPalette::Dark, QColor(0x8E, 0x95, 0x9E));
  scroll_->setPalette(desk);

  // Stays empty and hidden here; `AddTools` fills it and adds the button that shows it.
  outline_ = new QTreeWidget(this);
  outline_->setObjectName(QStringLiteral("Outline"));
  outline_->setHeaderHidden(true);
  outline_->setRootIsDecorated(false);
  outline_->hide();
  // An entry's position is its page's index, because `FillOutline` adds one top-level entry per
  // page in order. The item is null when the outline loses its current entry.
  connect(outline_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    if (item != nullptr) kvdb::ui::Guarded([&] { SetPageIndex(outline_->indexOfTopLevelItem(item)); });
  });
  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->addWidget(outline_);
  splitter->addWidget(scroll_);
  // Only the page area has a stretch factor, so it takes the extra width when the window grows.
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({180, 780});

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(tool_bar_);
  layout->addWidget(splitter, 1);
  // The starting layout for page setup; `AddTools` replaces it with the first page's own size when
  // the report has pages.
  layout_ =
      QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(10, 10, 10, 10), QPageLayout::Millimeter);
  UpdatePage();
}

// Creates the action with the tool bar as its owner but does not put it on the bar: the caller
// inserts it at the place it wants. Until then `Command` does not find it.
QAction* ReportPreview::AddCommand(const QString& name, const QString& key, const char* english, int icon,
                                   std::function<void()> handler) {
  QAction* action =
      new QAction(StandardIcon(QStyle::StandardPixmap(icon)), Tr(key.toLatin1().constData(), english), tool_bar_);
  action->setObjectName(name);
  connect(action, &QAction::triggered, this, Guard(std::move(handler)));
  return action;
}

// Adds the tools for opening, saving, searching, the outline and page setup to a window already
// built. Only the first call has an effect; a later one returns at once and its `prepare` is not
// taken over.
void ReportPreview::AddTools(PreparePageSetup prepare) {
  if (tools_) return;
  tools_ = true;
  prepare_ = std::move(prepare);
  if (!report_->pages.empty()) {
    const PreparedPage& first = report_->pages.front();
    // The page size is given upright and the orientation tells the rest: a page of 297 x 210 mm
    // becomes a 210 x 297 size in landscape.
    const double small = std::min(first.size.width(), first.size.height());
    const double large = std::max(first.size.width(), first.size.height());
    layout_ = QPageLayout(QPageSize(QSizeF(small, large), QPageSize::Millimeter, QString(), QPageSize::FuzzyMatch),
                          first.size.width() > first.size.height() ? QPageLayout::Landscape : QPageLayout::Portrait,
                          QMarginsF(10, 10, 10, 10), QPageLayout::Millimeter);
  }
  // The first action at this point is Print, so Open, Save and a separator end up to the left of
  // it.
  QAction* first = tool_bar_->actions().value(0);
  QAction* open = AddCommand(QStringLiteral("Open"), QStringLiteral(".mnuPreviewOpen"), "Open",
                             QStyle::SP_DialogOpenButton, [this] { OpenReport(); });
  open->setShortcut(QKeySequence::Open);
  QAction* save = AddCommand(QStringLiteral("Save"), QStringLiteral(".mnuPreviewSave"), "Save", QStyle::SP_DriveFDIcon,
                             [this] { SaveReport(); });
  save->setShortcut(QKeySequence::Save);
  tool_bar_->insertAction(first, open);
  tool_bar_->insertAction(first, save);
  tool_bar_->insertSeparator(first);

  QAction* close = Command(QStringLiteral("Close"));
  // Looks up the action just in front of Close. If it is a separator, the new tools go ahead of
  // it, so that it still sets Close apart.
  QAction* before_close = nullptr;
  const QList<QAction*> actions = tool_bar_->actions();
  for (qsizetype i = 0; i < actions.size(); ++i)
    if (actions[i] == close && i > 0) before_close = actions[i - 1];
  search_ = new QLineEdit(tool_bar_);
  search_->setObjectName(QStringLiteral("FindText"));
  search_->setPlaceholderText(Tr(".mnuPreviewFind", "Find"));
  search_->setClearButtonEnabled(true);
  search_->setMaximumWidth(180);
  connect(search_, &QLineEdit::returnPressed, this, Guard([this] { FindNext(); }));
  // A new search text makes the last hit meaningless. With both indexes at -1, the next search
  // starts from the page shown.
  connect(search_, &QLineEdit::textChanged, this, [this] {
    hit_page_ = hit_item_ = -1;
    view_->SetHit(QRectF());
  });
  QAction* previous = AddCommand(QStringLiteral("FindPrevious"), QStringLiteral(".mnuPreviewFindPrevious"),
                                 "Find previous", QStyle::SP_ArrowUp, [this] { FindPrevious(); });
  previous->setShortcut(QKeySequence::FindPrevious);
  QAction* next = AddCommand(QStringLiteral("FindNext"), QStringLiteral(".mnuPreviewFindNext"), "Find next",
                             QStyle::SP_ArrowDown, [this] { FindNext(); });
  next->setShortcut(QKeySequence::FindNext);
  // The button toggles by the outline's real state, and `ShowOutline` then sets the check mark to
  // match. `isHidden` tells whether the outline itself was hidden, even while the window is not on
  // screen.
  QAction* outline = AddCommand(QStringLiteral("Outline"), QStringLiteral(".mnuPreviewOutline"), "Outline",
                                QStyle::SP_FileDialogListView, [this] { ShowOutline(outline_->isHidden()); });
  outline->setCheckable(true);
  QAction* setup = AddCommand(QStringLiteral("PageSetup"), QStringLiteral(".mnuPreviewPageSetup"), "Page setup",
                              QStyle::SP_FileDialogDetailedView, [this] { PageSetup(); });
  // Without a `prepare` function the report cannot be laid out again, so the button stays
  // disabled.
  setup->setEnabled(static_cast<bool>(prepare_));
  QAction* after = before_close != nullptr && before_close->isSeparator() ? before_close : close;
  QAction* find_field = tool_bar_->insertWidget(after, search_);
  find_field->setObjectName(QStringLiteral("FindField"));
  for (QAction* a : {previous, next}) tool_bar_->insertAction(after, a);
  tool_bar_->insertSeparator(after);
  for (QAction* a : {outline, setup}) tool_bar_->insertAction(after, a);
  tool_bar_->insertSeparator(after);
  // The tool button exists only once its action is on the bar, so this has to follow the
  // insertions above.
  for (QAction* a : {previous, next})
    if (auto* tool = qobject_cast<QToolButton*>(tool_bar_->widgetForAction(a))) {
      a->setToolTip(a->text());
      tool->setToolButtonStyle(Qt::ToolButtonIconOnly);
    }
  FillOutline();
}

// Rebuilds one entry per page and selects the page shown. Signals are blocked because clearing and
// filling change the current entry, which would otherwise turn the pages through `SetPageIndex`.
void ReportPreview::FillOutline() {
  const QSignalBlocker block(outline_);
  outline_->clear();
  for (int i = 0; i < report_->PageCount(); ++i) {
    auto* item = new QTreeWidgetItem(outline_);
    item->setText(0, Fill(Tr(".lblPreviewPage", "Page %0:s"), {QString::number(i + 1)}));
  }
  // With no pages there is no entry 0, and nothing is selected.
  if (page_ < outline_->topLevelItemCount()) outline_->setCurrentItem(outline_->topLevelItem(page_));
}

void ReportPreview::ShowOutline(bool shown) {
  outline_->setVisible(shown);
  if (QAction* a = Command(QStringLiteral("Outline"))) a->setChecked(shown);
}

QString ReportPreview::SearchText() const { return search_ != nullptr ? search_->text() : QString(); }

// Collects the hits as pairs of page and item index, moves to the next or previous one and wraps
// round at the ends. The search ignores case and covers what `ShownText` gives, so page numbers
// are searched as filled in. False means an empty text or no hit; only the second shows a message.
bool ReportPreview::Find(const QString& text, bool forward) {
  if (text.isEmpty()) return false;
  if (search_ != nullptr && search_->text() != text) {
    // Blocking keeps the field's `textChanged` handler from clearing the last hit, so the search
    // goes on from there.
    const QSignalBlocker block(search_);
    search_->setText(text);
  }
  // Every hit in reading order, then the one after (or before) the current.
  std::vector<std::pair<int, int>> hits;
  for (int p = 0; p < report_->PageCount(); ++p) {
    const auto& items = report_->pages[size_t(p)].items;
    for (size_t i = 0; i < items.size(); ++i)
      if (ShownText(items[i], p + 1, report_->PageCount()).contains(text, Qt::CaseInsensitive))
        hits.emplace_back(p, int(i));
  }
  if (hits.empty()) {
    Services().ShowMessage(Fill(Tr(".msgPreviewNotFound", "\"%0:s\" was not found."), {text}));
    return false;
  }
  // Without a hit yet, the search starts at the page shown.
  const std::pair<int, int> at =
      hit_page_ >= 0 ? std::pair{hit_page_, hit_item_} : std::pair{page_, forward ? -1 : INT32_MAX};
  // Pairs compare by page and then by item. Before the first hit, item -1 sorts ahead of
  // everything on the page shown and INT32_MAX behind it, so hits on that page itself are found in
  // both directions.
  std::pair<int, int> chosen;
  if (forward) {
    // With hits (0,2), (1,0), (1,5) and the current one at (1,0), `upper_bound` gives (1,5); going
    // back, `lower_bound` gives (1,0) itself and the entry before it is (0,2).
    auto it = std::upper_bound(hits.begin(), hits.end(), at);
    chosen = it != hits.end() ? *it : hits.front();  // past the last: from the first again
  } else {
    auto it = std::lower_bound(hits.begin(), hits.end(), at);
    chosen = it != hits.begin() ? *std::prev(it) : hits.back();
  }
  // The hit's page is stored before the page is turned, because `UpdatePage` clears the mark when
  // the hit lies on another page.
  hit_page_ = chosen.first;
  hit_item_ = chosen.second;
  SetPageIndex(hit_page_);
  // The mark is set after turning the page, so that `HitPixels` works with the new page's scale
  // and the scrolling below comes after the jump to the top.
  view_->SetHit(report_->pages[size_t(hit_page_)].items[size_t(hit_item_)].rect);
  const QRect shown = view_->HitPixels();
  // The margins are counted from the hit's centre: a hit 100 pixels wide asks for 50 + 40 = 90 to
  // each side, which shows it whole with 40 pixels around it where the window has the room.
  scroll_->ensureVisible(shown.center().x(), shown.center().y(), shown.width() / 2 + 40, shown.height() / 2 + 40);
  return true;
}

bool ReportPreview::OpenReport() {
  auto chosen = Services().OpenFileName(Tr(".mnuPreviewOpen", "Open"), QString(),
                                        Tr(".lblPreviewFiles", "Prepared reports (*.kvrp)"));
  if (!chosen || chosen->isEmpty()) return false;
  return OpenReport(*chosen);
}

// Loads the file completely before touching the window, so a file that is refused leaves the
// current report and its page setup as they were.
bool ReportPreview::OpenReport(const QString& file_name) {
  QString problem;
  auto loaded = LoadPreparedReport(file_name, &problem);
  if (!loaded) {
    Services().ShowError(Fill(Tr(".msgPreviewCannotOpen", "%0:s cannot be opened: %1:s"), {file_name, problem}));
    return false;
  }
  // A report opened from a file cannot be prepared again.
  prepare_ = {};
  // The action is missing when `AddTools` was never called, hence the test for null.
  if (QAction* setup = Command(QStringLiteral("PageSetup"))) setup->setEnabled(false);
  SetReport(std::make_shared<const PreparedReport>(std::move(*loaded)));
  return true;
}

// Suggests the report's name as the file name. False covers both a cancelled dialog and a failed
// write; only the failure shows a message.
bool ReportPreview::SaveReport() {
  auto chosen = Services().SaveFileName(Tr(".mnuPreviewSave", "Save"), report_->name + QStringLiteral(".kvrp"),
                                        Tr(".lblPreviewFiles", "Prepared reports (*.kvrp)"));
  if (!chosen || chosen->isEmpty()) return false;
  const QString file = WithSuffix(*chosen, QStringLiteral("kvrp"));
  if (!SavePreparedReport(*report_, file)) {
    Services().ShowError(Fill(Tr(".msgPreviewCannotSave", "%0:s cannot be written."), {file}));
    return false;
  }
  return true;
}

// The dialog changes a copy of the layout. It is kept only after `prepare_` has delivered a
// report, so cancelling either step leaves the layout and the shown report together.
bool ReportPreview::PageSetup() {
  if (!prepare_) return false;
  QPageLayout layout = layout_;
  if (!Services().PageSetupDialog(layout)) return false;
  auto prepared = prepare_(layout);
  if (!prepared) return false;
  layout_ = layout;
  SetReport(std::make_shared<const PreparedReport>(std::move(*prepared)));
  return true;
}

// Replaces the shown report and brings everything that depends on it into step. The assignment may
// free the old report, so the view gets the new pointer straight after it, before anything can
// cause the view to use the old one.
void ReportPreview::SetReport(std::shared_ptr<const PreparedReport> report) {
  report_ = std::move(report);
  view_->SetReport(*report_);
  view_->SetHit(QRectF());
  hit_page_ = hit_item_ = -1;
  // A smaller range can lower the box's value, which calls `SetPageIndex` right here; the report
  // and the view are already the new ones by then.
  page_box_->setRange(1, std::max(1, report_->PageCount()));
  page_count_->setText(QStringLiteral(" of %1 ").arg(report_->PageCount()));
  // Keeps the page number where possible: index 7 becomes 2 in a report of three pages, and 0 in
  // one without pages.
  page_ = std::clamp(page_, 0, std::max(0, report_->PageCount() - 1));
  // Filled before `UpdatePage`, which selects the entry of the current page.
  if (tools_) FillOutline();
  UpdatePage();
}

ReportPreview::~ReportPreview() = default;

// Searches only the tool bar's actions, so the tree that is also named "Outline" cannot be
// mistaken for the button. Gives null for an unknown name.
QAction* ReportPreview::Command(const QString& name) const {
  for (QAction* a : tool_bar_->actions())
    if (a->objectName() == name) return a;
  return nullptr;
}

// Gives the pixels per millimetre for the current page and zoom. At 96 dpi, 100% is 96 / 25.4 =
// 3.78 and 50% is 1.89. In the fitting modes the result depends on the page's size, so pages of
// different sizes get different scales.
double ReportPreview::Scale() const {
  const QSizeF page =
      page_ >= 0 && page_ < report_->PageCount() ? report_->pages[size_t(page_)].size : QSizeF(210, 297);
  const double screen = logicalDpiX() / 25.4;
  // The scroll bars' room is kept free, so fitting a page never needs them.
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // Measures the scroll area's outer size, which does not change when a scroll bar appears;
  // otherwise a fitted page could change its own scale.
  const QSize room = scroll_->size() - QSize(2 * PageView::kDesk + 8 + bar, 2 * PageView::kDesk + 8 + bar);
  // With 660 pixels of room a page 210 mm wide gets 660 / 210 = 3.14. The lower limit of 0.5 keeps
  // the scale positive when the window leaves little or no room.
  if (zoom_ == 0) return std::max(0.5, room.width() / page.width());
  if (zoom_ < 0) return std::max(0.5, std::min(room.width() / page.width(), room.height() / page.height()));
  return screen * zoom_ / 100.0;
}

// All page changes by button, key, page box, outline and search come through here. The index is
// clamped, so stepping past either end stays on the last or first page.
void ReportPreview::SetPageIndex(int index) {
  if (report_->PageCount() == 0) return;
  index = std::clamp(index, 0, report_->PageCount() - 1);
  // Staying on the same page refreshes the window but keeps the scroll position; a new page is
  // shown from its top.
  if (index == page_ && view_ != nullptr) {
    UpdatePage();
    return;
  }
  page_ = index;
  UpdatePage();
  scroll_->verticalScrollBar()->setValue(0);
}

// A percent that is not among the box's entries still takes effect; the box then keeps the entry
// it had.
void ReportPreview::SetZoom(int percent) {
  zoom_ = percent;
  for (int i = 0; i < zoom_box_->count(); ++i)
    if (zoom_box_->itemData(i).toInt() == percent) zoom_box_->setCurrentIndex(i);
  UpdatePage();
}

// Brings the view, outline, page box and page buttons into line with `page_`, `zoom_` and the
// report. Call it after changing any of these. It calls `Command` without a null test, so the four
// page actions must keep their names.
void ReportPreview::UpdatePage() {
  view_->SetPage(page_, Scale());
  // The mark belongs to one page only. It is also removed when there is no hit, since -1 matches
  // no page.
  if (hit_page_ != page_) view_->SetHit(QRectF());
  if (outline_ != nullptr && page_ < outline_->topLevelItemCount()) {
    // The outline and the page box answer changes by calling `SetPageIndex`, which would lead back
    // here, so both are blocked while they are set.
    const QSignalBlocker block(outline_);
    outline_->setCurrentItem(outline_->topLevelItem(page_));
  }
  const QSignalBlocker block(page_box_);
  page_box_->setValue(page_ + 1);
  const bool many = report_->PageCount() > 1;
  Command(QStringLiteral("First"))->setEnabled(many && page_ > 0);
  Command(QStringLiteral("Prior"))->setEnabled(many && page_ > 0);
  Command(QStringLiteral("Next"))->setEnabled(many && page_ + 1 < report_->PageCount());
  Command(QStringLiteral("Last"))->setEnabled(many && page_ + 1 < report_->PageCount());
}

// Page Up and Page Down turn pages. Home and End do so only with Ctrl; without it they go on to
// the dialog like other keys.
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
  // Only the two fitting modes depend on the window's size; a fixed percentage stays as it is.
  if (zoom_ <= 0) UpdatePage();
}

void ReportPreview::Print() { PrintReport(*report_, this); }
void ReportPreview::ExportPdf() { ExportReportPdf(*report_); }
void ReportPreview::ExportHtml() { ExportReportHtml(*report_); }

// Asks for a printer and page range and then prints, or offers a PDF file when there is no
// printer. False means that nothing was to be printed, that the user cancelled or that writing
// failed; the first and last are reported here, so callers need no message of their own.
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
  // Makes the paper's corner the origin instead of the printable area's, matching the page items,
  // which are measured from the paper's top left.
  printer.setFullPage(true);
  printer.setDocName(report.name);
  // Presets the range to all pages, counted from 1 as in the print dialog.
  printer.setFromTo(1, report.PageCount());
  if (!services.PrintDialog(printer, Tr("Print"))) return false;
  int from = 0;
  int to = report.PageCount() - 1;
  // The printer counts from 1 and `PrintPages` from 0, so pages 2 to 4 become 1 to 3. A `fromPage`
  // of 0 means no range was set, and everything is printed. `to` is kept from falling below
  // `from`.
  if (printer.printRange() == QPrinter::PageRange && printer.fromPage() > 0) {
    from = printer.fromPage() - 1;
    to = std::max(from, printer.toPage() - 1);
  } else if (printer.printRange() == QPrinter::CurrentPage) {
    // The dialog offers no current page here; print all.
  }
  // A printer already in an error state is not printed to; both cases lead to the same message.
  if (printer.printerState() == QPrinter::Error || !PrintPages(printer, report, from, to)) {
    // Names the output file when the job goes to a file, and otherwise the printer.
    services.ShowError(QStringLiteral("The report could not be printed on ") +
                       (printer.outputFileName().isEmpty() ? printer.printerName() : printer.outputFileName()));
    return false;
  }
  return true;
}

// Like the other export, it returns false without a message when the user cancels, and with one
// when the file cannot be written.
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
  // A name ending in ".htm" is left alone; only a name without a suffix gets ".html". `WriteHtml`
  // derives the names of the further pages from this one.
  const QString file = WithSuffix(*chosen, QStringLiteral("html"));
  if (!WriteHtml(report, file)) {
    Services().ShowError(Tr("Cannot write %1").arg(file));
    return false;
  }
  return true;
}

}  // namespace kvdb::report

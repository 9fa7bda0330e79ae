// The chart window: Qt Charts draws the bars, the window keeps the zoom and
// the axis ranges itself so that what the zoom text says is what is shown.
#include "app/korvalo/chart_window.h"

#include <QAction>
#include <QBoxLayout>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QPainter>
#include <QPrinter>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolBar>
#include <QtCharts/QBarSet>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QStackedBarSeries>
#include <QtCharts/QValueAxis>
#include <cmath>

#include "app/common/caption_translation.h"
#include "app/korvalo/backup_commands.h"
#include "app/korvalo/icons.h"
#include "platform/db/field.h"
#include "platform/ui/data_set_grid.h"
#include "platform/ui/data_set_model.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

using kvdb::ui::FromEngineText;
using kvdb::ui::Guard;

const ChartCommand kChartCommands[7] = {
    {".mnuPerCategory",
     "select c.category as text, count(*) as value from item i left outer join category c on "
     "i.icategory=c.icategory group by c.category "},
    {".mnuTotalCostPerLocation",
     "select l.location as text, count(*) as value from item i left outer join location l on "
     "i.ilocation=l.ilocation group by l.location "},
    {".mnuItemsPerStatus",
     "select s.status as text, count(*) as value from item i left outer join status s on i.istatus=s.istatus "
     "group by s.status "},
    {".mnuItemsPurchaseFrom",
     "select p.purchasefrom  as text, count(*) as value from item i left outer join purchasefrom  p on "
     "i.ipurchasefrom=p.ipurchasefrom  group by p.purchasefrom "},
    {".mnuChartItemsPerManufaturer",
     "select MANUFACTURER as text, count(*) as value from item i group by MANUFACTURER"},
    {".mnuChartItemsPerModel", "select MODEL as text, count(*) as value from item i group by MODEL"},
    {"Total cost per category",
     "select c.category as text, sum((i.PURCHASEPRICE * I.QUANTITY)) as value from item i left outer join "
     "category c on i.icategory=c.icategory group by c.category "},
};

namespace {

// The program's colours, one bar after the other.
const QColor kPalette[] = {QColor(0x2f6fbf), QColor(0xe07b24), QColor(0x3a9d4a), QColor(0xc23b3b), QColor(0x7b57b5),
                           QColor(0x2a9fa8), QColor(0xd4a52a), QColor(0x8c6d46), QColor(0xd0629b), QColor(0x6b7a8f)};

QString Number(double value, int decimals) {
  return QLocale::system().toString(value, 'f', value == std::floor(value) && decimals == 2 ? 0 : decimals);
}

}  // namespace

AxisRange AxisRange::Shifted(double percent) const {
  const double step = (max - min) * percent / 100.0;
  return {min + step, max + step};
}

AxisRange AxisRange::Zoomed(double factor) const {
  const double middle = (min + max) / 2.0;
  const double half = (max - min) / 2.0 / factor;
  return {middle - half, middle + half};
}

TfrmChart::TfrmChart(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("frmChart"));
  setWindowTitle(QStringLiteral(".mnuChart"));
  setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint);
  resize(870, 640);
  query_.SetSessionName("SESSION");
  query_.SetDatabaseName("DB");
  query_.SetMaxRowCount(-1);
  source_.SetDataSet(&query_);

  auto* view_chart = new QAction(KvIcon(QStringLiteral("chart")), QStringLiteral(".mnuViewAsChart"), this);
  view_chart->setObjectName(QStringLiteral("mnuViewAsChart"));
  connect(view_chart, &QAction::triggered, this, Guard([this] { ShowChartPage(); }));
  auto* view_table = new QAction(KvIcon(QStringLiteral("columns")), QStringLiteral(".mnuViewAsTable"), this);
  view_table->setObjectName(QStringLiteral("mnuViewAsTable"));
  connect(view_table, &QAction::triggered, this, Guard([this] { ShowGridPage(); }));
  auto* close_action = new QAction(KvIcon(QStringLiteral("close")), QStringLiteral(".mnuClose"), this);
  close_action->setObjectName(QStringLiteral("mnuClose"));
  connect(close_action, &QAction::triggered, this, &QDialog::reject);
  auto* print = new QAction(KvIcon(QStringLiteral("print")), QStringLiteral(".btnPrint"), this);
  print->setObjectName(QStringLiteral("Print"));
  connect(print, &QAction::triggered, this, Guard([this] { Print(); }));
  auto* zoom_in = new QAction(QStringLiteral(".mnuZoomIn"), this);
  zoom_in->setObjectName(QStringLiteral("ZoomIn"));
  connect(zoom_in, &QAction::triggered, this, Guard([this] { ZoomIn(); }));
  auto* zoom_out = new QAction(QStringLiteral(".mnuZoomOut"), this);
  zoom_out->setObjectName(QStringLiteral("ZoomOut"));
  connect(zoom_out, &QAction::triggered, this, Guard([this] { ZoomOut(); }));
  auto* zoom_reset = new QAction(QStringLiteral(".mnuZoomReset"), this);
  zoom_reset->setObjectName(QStringLiteral("ZoomReset"));
  connect(zoom_reset, &QAction::triggered, this, Guard([this] { ZoomReset(); }));

  auto* menu_bar = new QMenuBar(this);
  QMenu* file = menu_bar->addMenu(QStringLiteral(".mnuFile"));
  file->setObjectName(QStringLiteral("mnuFile"));
  file->addAction(view_chart);
  file->addAction(view_table);
  file->addSeparator();
  file->addAction(close_action);

  auto* tools = new QToolBar(this);
  tools->setObjectName(QStringLiteral("ChartToolBar"));
  tools->setIconSize(QSize(20, 20));
  tools->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  for (QAction* a : {view_chart, view_table, print, zoom_in, zoom_out, zoom_reset}) tools->addAction(a);

  chart_ = new QChart;
  chart_->setAnimationOptions(QChart::NoAnimation);
  chart_->setBackgroundBrush(Qt::white);
  chart_->setPlotAreaBackgroundBrush(Qt::white);
  chart_->setPlotAreaBackgroundVisible(true);
  chart_->legend()->hide();
  series_ = new QStackedBarSeries;
  series_->setBarWidth(0.6);
  chart_->addSeries(series_);
  x_axis_ = new QCategoryAxis;
  x_axis_->setGridLineVisible(false);
  y_axis_ = new QValueAxis;
  chart_->addAxis(x_axis_, Qt::AlignBottom);
  chart_->addAxis(y_axis_, Qt::AlignLeft);
  series_->attachAxis(x_axis_);
  series_->attachAxis(y_axis_);
  connect(chart_, &QChart::plotAreaChanged, this, [this] { PlaceMarks(); });
  connect(x_axis_, &QValueAxis::rangeChanged, this, [this] { PlaceMarks(); });
  connect(y_axis_, &QValueAxis::rangeChanged, this, [this](qreal min, qreal max) {
    // As many decimals as the visible span needs, and no more.
    const double span = max - min;
    y_axis_->setLabelFormat(span >= 50  ? QStringLiteral("%.0f")
                            : span >= 5 ? QStringLiteral("%.1f")
                                        : QStringLiteral("%.2f"));
    PlaceMarks();
  });
  view_ = new QChartView(chart_, this);
  view_->setObjectName(QStringLiteral("Chart"));
  view_->setRenderHint(QPainter::Antialiasing);

  model_ = new kvdb::ui::DataSetTableModel(&source_, this);
  grid_ = new kvdb::ui::DataSetGrid(this);
  grid_->setObjectName(QStringLiteral("Grid"));
  grid_->SetDataSetModel(model_);
  grid_->SetStretchColumns(true);

  pages_ = new QStackedWidget(this);
  pages_->addWidget(view_);
  pages_->addWidget(grid_);

  zoom_text_ = new QLabel(this);
  zoom_text_->setObjectName(QStringLiteral("ZoomText"));
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(zoom_text_, 1);
  struct Shift {
    const char* caption;
    const char* tip;
    bool horizontal;
    double percent;
  };
  for (const Shift& shift :
       {Shift{"Left", "Show higher values across", true, 10}, Shift{"right", "Show lower values across", true, -10},
        Shift{"New Item", "Show higher values up", false, 10}, Shift{"New Item", "Show lower values up", false, -10}}) {
    auto* button = new QPushButton(QString::fromLatin1(shift.caption), this);
    button->setToolTip(QString::fromLatin1(shift.tip));
    button->setAutoDefault(false);
    button->setObjectName(QStringLiteral("Shift%1%2")
                              .arg(shift.horizontal ? QStringLiteral("Horizontal") : QStringLiteral("Vertical"))
                              .arg(shift.percent > 0 ? QStringLiteral("Up") : QStringLiteral("Down")));
    const bool horizontal = shift.horizontal;
    const double percent = shift.percent;
    connect(button, &QPushButton::clicked, this, Guard([this, horizontal, percent] {
              if (horizontal)
                ShiftHorizontal(percent);
              else
                ShiftVertical(percent);
            }));
    bottom->addWidget(button);
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 4);
  layout->setSpacing(2);
  layout->setMenuBar(menu_bar);
  layout->addWidget(tools);
  layout->addWidget(pages_, 1);
  auto* bottom_margin = new QWidget(this);
  bottom->setContentsMargins(8, 0, 8, 0);
  bottom_margin->setLayout(bottom);
  layout->addWidget(bottom_margin);
  ShowZoom();
}

TfrmChart::~TfrmChart() {
  delete grid_;
  grid_ = nullptr;
  delete model_;
  model_ = nullptr;
  source_.SetDataSet(nullptr);
  query_.Close();
}

QAction* TfrmChart::Command(const QString& name) const { return findChild<QAction*>(name); }

void TfrmChart::Fill(const QString& sql) {
  query_.Close();
  query_.SetSQL(kvdb::ui::ToEngineText(sql));
  query_.Open();
  bars_.clear();
  QVector<QBarSet*> sets;
  double total = 0;
  query_.DisableControls();
  try {
    for (query_.First(); !query_.Eof(); query_.Next()) {
      try {
        kvdb::db::TField* text = query_.FieldByName("Text");
        kvdb::db::TField* value = query_.FieldByName("Value");
        if (text->IsNull() || value->IsNull()) continue;
        Bar bar;
        bar.label = FromEngineText(text->AsString());
        bar.value = value->AsFloat();
        if (!std::isfinite(bar.value)) continue;
        bars_.push_back(bar);
        total += bar.value;
      } catch (const std::exception&) {
        // A row that cannot be read is left out of the chart.
      }
    }
    query_.First();
  } catch (...) {
    query_.EnableControls();
    throw;
  }
  query_.EnableControls();
  model_->Reload();

  auto* axis = static_cast<QCategoryAxis*>(x_axis_);
  for (const QString& label : axis->categoriesLabels()) axis->remove(label);
  for (int i = 0; i < bars_.size(); ++i) {
    Bar& bar = bars_[i];
    bar.percent = total != 0 ? bar.value * 100.0 / total : 0;
    bar.mark = bar.label + QStringLiteral(": ") + Number(bar.value, 2) + QStringLiteral(" (") + Number(bar.percent, 1) +
               QStringLiteral(" %)");
    auto* set = new QBarSet(bar.label);
    set->setColor(kPalette[i % std::size(kPalette)]);
    set->setBorderColor(kPalette[i % std::size(kPalette)].darker(130));
    for (int j = 0; j < bars_.size(); ++j) set->append(j == i ? bar.value : 0.0);
    sets.push_back(set);
    // Category labels must be unique: an invisible suffix keeps equal texts apart.
    QString label = bar.label.isEmpty() ? QStringLiteral(" ") : bar.label;
    while (axis->categoriesLabels().contains(label)) label += QChar(0x200B);
    axis->append(label, i + 0.5);
  }
  series_->clear();
  if (!sets.isEmpty()) series_->append(QList<QBarSet*>(sets.begin(), sets.end()));
  axis->setStartValue(-0.5);
  axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionCenter);
  for (QGraphicsSimpleTextItem* mark : marks_) delete mark;
  marks_.clear();
  for (const Bar& bar : bars_) {
    // Drawn on two lines, so that neighbouring marks fit beside each other.
    QString text = bar.mark;
    text.replace(bar.label.size(), 2, QStringLiteral("\n"));
    auto* mark = new QGraphicsSimpleTextItem(text, chart_);
    mark->setZValue(20);
    marks_.push_back(mark);
  }
  FitAxes();
}

void TfrmChart::FitAxes() {
  double top = 0, bottom = 0;
  for (const Bar& bar : bars_) {
    top = std::max(top, bar.value);
    bottom = std::min(bottom, bar.value);
  }
  if (top == bottom) top = bottom + 1;
  // Room above the highest bar for its mark.
  top += (top - bottom) * 0.12;
  full_x_ = {-0.5, std::max<double>(bars_.size(), 1) - 0.5};
  y_axis_->setRange(bottom, top);
  y_axis_->applyNiceNumbers();
  full_y_ = {y_axis_->min(), y_axis_->max()};
  ZoomReset();
}

void TfrmChart::ZoomBy(double factor) {
  const AxisRange x = AxisRange{x_axis_->min(), x_axis_->max()}.Zoomed(factor);
  const AxisRange y = AxisRange{y_axis_->min(), y_axis_->max()}.Zoomed(factor);
  x_axis_->setRange(x.min, x.max);
  y_axis_->setRange(y.min, y.max);
  zoom_ *= factor;
  ShowZoom();
}

void TfrmChart::ZoomReset() {
  x_axis_->setRange(full_x_.min, full_x_.max);
  y_axis_->setRange(full_y_.min, full_y_.max);
  zoom_ = 100;
  ShowZoom();
}

void TfrmChart::ShowZoom() {
  zoom_text_->setText(
      FormatCaption(TranslateText(QStringLiteral(".lblZoomPercent")), {QString::number(std::lround(zoom_))}));
}

void TfrmChart::ShiftAxis(QValueAxis* axis, double percent) {
  const AxisRange range = AxisRange{axis->min(), axis->max()}.Shifted(percent);
  axis->setRange(range.min, range.max);
}

// The chart has only the bottom and the left axis; the top and the right
// one would move with them.
void TfrmChart::ShiftHorizontal(double percent) { ShiftAxis(x_axis_, percent); }
void TfrmChart::ShiftVertical(double percent) { ShiftAxis(y_axis_, percent); }

void TfrmChart::ShowChartPage() { pages_->setCurrentWidget(view_); }
void TfrmChart::ShowGridPage() { pages_->setCurrentWidget(grid_); }

void TfrmChart::PlaceMarks() {
  const QRectF area = chart_->plotArea();
  QRectF previous;
  for (int i = 0; i < marks_.size() && i < bars_.size(); ++i) {
    QGraphicsSimpleTextItem* mark = marks_[i];
    const QPointF top = chart_->mapToPosition(QPointF(i, bars_[i].value), series_);
    const QRectF box = mark->boundingRect();
    QRectF at(QPointF(top.x() - box.width() / 2, top.y() - box.height() - 4), box.size());
    // Inside the plot, clear of the axis labels.
    if (at.left() < area.left() + 2) at.moveLeft(area.left() + 2);
    if (at.right() > area.right()) at.moveRight(area.right());
    // A mark that would cover its left neighbour's goes above it.
    if (previous.isValid() && at.intersects(previous)) at.moveBottom(previous.top() - 2);
    mark->setPos(at.topLeft());
    // A mark whose bar is scrolled or zoomed out of sight goes with it.
    const bool shown =
        area.left() <= top.x() && top.x() <= area.right() && area.top() <= top.y() && top.y() <= area.bottom();
    mark->setVisible(shown);
    if (shown) previous = at;
  }
}

void TfrmChart::resizeEvent(QResizeEvent* event) {
  TBasicForm::resizeEvent(event);
  PlaceMarks();
}

void TfrmChart::Print() {
  QPrinter printer(QPrinter::HighResolution);
  printer.setPageOrientation(QPageLayout::Landscape);
  if (!kvdb::ui::Services().PrintDialog(printer, windowTitle())) return;
  QPainter painter;
  if (!painter.begin(&printer)) throw std::runtime_error("Cannot print on " + printer.printerName().toStdString());
  const QRect page = painter.viewport();
  QSize size = view_->size().scaled(page.size(), Qt::KeepAspectRatio);
  view_->render(&painter, QRectF(QPointF(page.x(), page.y()), QSizeF(size)), view_->viewport()->rect());
  painter.end();
}

void ShowChart(const QString& sql, QWidget* parent) {
  auto window = std::make_unique<TfrmChart>(parent);
  window->Fill(sql);
  window->exec();
}

}  // namespace korvalo

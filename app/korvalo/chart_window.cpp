// The chart window: Qt Charts draws the bars, the window keeps the zoom and
// the axis ranges itself so that what the zoom text says is what is shown.
#include "app/korvalo/chart_window.h"

#include <QAction>
#include <QBoxLayout>
#include <QGraphicsPolygonItem>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QPainter>
#include <QPrinter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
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

// Fill finds the columns by the names text and value, while the table's headers and money format
// go by position, so a query must select text first and value second. The outer joins keep items
// without a category, location, status or source; they form a row with a null label, which the
// chart and its total leave out.
const ChartCommand kChartCommands[7] = {
    {".mnuPerCategory",
     "select c.category as text, count(*) as value from item i left outer join category c on "
     "i.icategory=c.icategory group by c.category ",
     ".chtItemsPerCategory", ".lblCategory", false},
    // The command is called "Total cost per location": it sums the cost.
    {".mnuTotalCostPerLocation",
     "select l.location as text, sum((i.PURCHASEPRICE * I.QUANTITY)) as value from item i left outer join location l "
     "on i.ilocation=l.ilocation group by l.location ",
     ".chtCostPerLocation", ".lblLocation", true},
    {".mnuItemsPerStatus",
     "select s.status as text, count(*) as value from item i left outer join status s on i.istatus=s.istatus "
     "group by s.status ",
     ".chtItemsPerStatus", ".lblStatus", false},
    {".mnuItemsPurchaseFrom",
     "select p.purchasefrom  as text, count(*) as value from item i left outer join purchasefrom  p on "
     "i.ipurchasefrom=p.ipurchasefrom  group by p.purchasefrom ",
     ".chtItemsPerSource", ".lblPurchaseFrom", false},
    {".mnuChartItemsPerManufaturer", "select MANUFACTURER as text, count(*) as value from item i group by MANUFACTURER",
     ".chtItemsPerManufacturer", ".lblManufacturer", false},
    {".mnuChartItemsPerModel", "select MODEL as text, count(*) as value from item i group by MODEL",
     ".chtItemsPerModel", ".lblModel", false},
    {"Total cost per category",
     "select c.category as text, sum((i.PURCHASEPRICE * I.QUANTITY)) as value from item i left outer join "
     "category c on i.icategory=c.icategory group by c.category ",
     ".chtCostPerCategory", ".lblCategory", true},
};

namespace {

// The program's colours, one bar after the other.
const QColor kPalette[] = {QColor(0x2f6fbf), QColor(0xe07b24), QColor(0x3a9d4a), QColor(0xc23b3b), QColor(0x7b57b5),
                           QColor(0x2a9fa8), QColor(0xd4a52a), QColor(0x8c6d46), QColor(0xd0629b), QColor(0x6b7a8f)};

// Whole numbers lose their two decimals: 12 gives 12, 12.5 gives 12.50 in an English locale.
// Percentages ask for one decimal and keep it, so 50 gives 50.0.
QString Number(double value, int decimals) {
  return QLocale::system().toString(value, 'f', value == std::floor(value) && decimals == 2 ? 0 : decimals);
}

// The table's value column of a money chart: two decimals, right-aligned.
class MoneyDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QString displayText(const QVariant& value, const QLocale& locale) const override {
    bool ok = false;
    // Parsed with a point as decimal sign, whatever the locale, then written in the locale's way,
    // so 1234.5 shows as 1,234.50 in English. Text that is no number, an empty one included, gets
    // the base class's display.
    const double number = value.toString().toDouble(&ok);
    return ok ? locale.toString(number, 'f', 2) : QStyledItemDelegate::displayText(value, locale);
  }
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->displayAlignment = Qt::AlignRight | Qt::AlignVCenter;
  }
};

}  // namespace

// Moves both ends by a share of the span, so the span stays: 0 to 50 shifted by 10 gives 5 to 55,
// by -10 gives -5 to 45.
AxisRange AxisRange::Shifted(double percent) const {
  const double step = (max - min) * percent / 100.0;
  return {min + step, max + step};
}

// Divides the span by the factor around a fixed middle: 0 to 100 at factor 2 gives 25 to 75, at
// 0.5 gives -50 to 150. The factor must not be 0.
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
  // Stacked, because Fill gives each bar a set of its own; side by side, the sets would share the
  // width of a category and the bars would be thin.
  series_ = new QStackedBarSeries;
  series_->setBarWidth(0.6);
  chart_->addSeries(series_);
  // A category axis is also a value axis, so it can be zoomed and shifted by fractions of a bar.
  x_axis_ = new QCategoryAxis;
  x_axis_->setGridLineVisible(false);
  y_axis_ = new QValueAxis;
  chart_->addAxis(x_axis_, Qt::AlignBottom);
  chart_->addAxis(y_axis_, Qt::AlignLeft);
  series_->attachAxis(x_axis_);
  series_->attachAxis(y_axis_);
  // Marks and faces are plain items placed by hand, not by Qt Charts, so a change of the plot area
  // or of a range has to place them anew.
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
  for (const Shift& shift : {Shift{".btnChartLeft", "Show higher values across", true, 10},
                             Shift{".btnChartRight", "Show lower values across", true, -10},
                             Shift{".btnChartUp", "Show higher values up", false, 10},
                             Shift{".btnChartDown", "Show lower values up", false, -10}}) {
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
  // Qt would delete the child widgets in the base class destructor, after the members source_ and
  // query_ are gone. The grid uses the model and the model uses source_, so they go first, in that
  // order, before the dataset is let go and closed.
  delete grid_;
  grid_ = nullptr;
  delete model_;
  model_ = nullptr;
  source_.SetDataSet(nullptr);
  query_.Close();
}

QAction* TfrmChart::Command(const QString& name) const { return findChild<QAction*>(name); }

// Runs the query, collects its rows into bars_, then rebuilds the axis labels, the bar sets, the
// faces and the marks, and last fits the axes to them.
void TfrmChart::Fill(const QString& sql) {
  query_.Close();
  query_.SetSQL(kvdb::ui::ToEngineText(sql));
  query_.Open();
  bars_.clear();
  QVector<QBarSet*> sets;
  double total = 0;
  // Controls are off while the cursor runs through the rows, so the table does not follow it. Both
  // ways out must turn them on again.
  query_.DisableControls();
  try {
    for (query_.First(); !query_.Eof(); query_.Next()) {
      try {
        kvdb::db::TField* text = query_.FieldByName("Text");
        kvdb::db::TField* value = query_.FieldByName("Value");
        // Rows without a label or value, and below those with an infinite or NaN value, count
        // neither as a bar nor in the total.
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
    // Values 30 and 10 give 75 and 25 percent. A total of 0 would divide by zero, so the share is
    // then 0.
    bar.percent = total != 0 ? bar.value * 100.0 / total : 0;
    const QString value = money_ ? QLocale::system().toString(bar.value, 'f', 2) : Number(bar.value, 2);
    bar.mark = bar.label + QStringLiteral(": ") + value + QStringLiteral(" (") + Number(bar.percent, 1) +
               QStringLiteral(" %)");
    auto* set = new QBarSet(bar.label);
    set->setColor(kPalette[i % std::size(kPalette)]);
    set->setBorderColor(kPalette[i % std::size(kPalette)].darker(130));
    // Each set has a value per bar but is zero except at its own place: the second of three sets
    // is 0, v, 0. Stacking zeros leaves the bar where it is, and a set of its own lets it have its
    // own colour.
    for (int j = 0; j < bars_.size(); ++j) set->append(j == i ? bar.value : 0.0);
    sets.push_back(set);
    // Category labels must be unique: an invisible suffix keeps equal texts apart.
    QString label = bar.label.isEmpty() ? QStringLiteral(" ") : bar.label;
    while (axis->categoriesLabels().contains(label)) label += QChar(0x200B);
    // The number is the category's upper end. With the start value of -0.5 set below, category i
    // runs from i - 0.5 to i + 0.5, so its label sits under bar i, which is drawn at i.
    axis->append(label, i + 0.5);
  }
  // clear() deletes the old sets, and append() hands the new ones to the series.
  series_->clear();
  if (!sets.isEmpty()) series_->append(QList<QBarSet*>(sets.begin(), sets.end()));
  axis->setStartValue(-0.5);
  axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionCenter);
  for (QGraphicsSimpleTextItem* mark : marks_) delete mark;
  marks_.clear();
  for (QGraphicsPolygonItem* face : tops_ + sides_) delete face;
  tops_.clear();
  sides_.clear();
  for (int i = 0; i < bars_.size(); ++i) {
    const QColor color = kPalette[i % std::size(kPalette)];
    auto* top = new QGraphicsPolygonItem(chart_);
    top->setBrush(color.lighter(135));
    top->setPen(QPen(color.darker(130), 1));
    top->setZValue(10);
    auto* side = new QGraphicsPolygonItem(chart_);
    side->setBrush(color.darker(125));
    side->setPen(QPen(color.darker(150), 1));
    side->setZValue(10);
    tops_.push_back(top);
    sides_.push_back(side);
  }
  for (const Bar& bar : bars_) {
    // Drawn on two lines, so that neighbouring marks fit beside each other.
    QString text = bar.mark;
    // Replaces the colon and space behind the label by position, so a label that itself contains a
    // colon is not split: "Tools: 30 (75.0 %)" becomes "Tools" over "30 (75.0 %)".
    text.replace(bar.label.size(), 2, QStringLiteral("\n"));
    auto* mark = new QGraphicsSimpleTextItem(text, chart_);
    mark->setZValue(20);
    marks_.push_back(mark);
  }
  FitAxes();
}

// Starting from 0 keeps the zero line in view also when the values all lie on one side of it. A
// highest bar of 100 with none below 0 gives a top of 112 before rounding.
void TfrmChart::FitAxes() {
  double top = 0, bottom = 0;
  for (const Bar& bar : bars_) {
    top = std::max(top, bar.value);
    bottom = std::min(bottom, bar.value);
  }
  // With no bars, or all at 0, the range would be empty.
  if (top == bottom) top = bottom + 1;
  // Room above the highest bar for its mark.
  top += (top - bottom) * 0.12;
  // Three bars give -0.5 to 2.5; no bars still give the width of one.
  full_x_ = {-0.5, std::max<double>(bars_.size(), 1) - 0.5};
  y_axis_->setRange(bottom, top);
  // Rounds the range to even tick steps, so full_y_ must be read back from the axis afterwards.
  y_axis_->applyNiceNumbers();
  full_y_ = {y_axis_->min(), y_axis_->max()};
  ZoomReset();
}

void TfrmChart::AnimateTo(const AxisRange& x, const AxisRange& y) {
  const AxisRange x0{x_axis_->min(), x_axis_->max()};
  const AxisRange y0{y_axis_->min(), y_axis_->max()};
  for (int step = 1; step <= kZoomSteps; ++step) {
    const double t = double(step) / kZoomSteps;
    // The last step lands exactly where the zoom goes.
    if (step == kZoomSteps) {
      x_axis_->setRange(x.min, x.max);
      y_axis_->setRange(y.min, y.max);
    } else {
      x_axis_->setRange(x0.min + (x.min - x0.min) * t, x0.max + (x.max - x0.max) * t);
      y_axis_->setRange(y0.min + (y.min - y0.min) * t, y0.max + (y.max - y0.max) * t);
    }
    // No event loop runs between the steps, so each must be painted at once to be seen. Filling
    // the window before exec() comes here while it is hidden and skips this.
    if (view_->isVisible()) view_->viewport()->repaint();
  }
}

// zoom_ is a percentage and changes by the same factor as the zoom: 100 at factor 2 becomes 200
// while the spans halve. Shifting leaves it alone.
void TfrmChart::ZoomBy(double factor) {
  const AxisRange x = AxisRange{x_axis_->min(), x_axis_->max()}.Zoomed(factor);
  const AxisRange y = AxisRange{y_axis_->min(), y_axis_->max()}.Zoomed(factor);
  AnimateTo(x, y);
  zoom_ *= factor;
  ShowZoom();
}

// Goes back to the ranges FitAxes stored, which undoes shifts as well; zoom_ is set outright, so
// no rounding error builds up.
void TfrmChart::ZoomReset() {
  AnimateTo(full_x_, full_y_);
  zoom_ = 100;
  ShowZoom();
}

// Works out a bar's front, top and side in chart coordinates from the present ranges and view3d_.
// All three are empty for an index out of range or a bar outside the plot.
TfrmChart::Faces TfrmChart::FacesOf(int bar) const {
  if (bar < 0 || bar >= bars_.size()) return {};
  const QRectF area = chart_->plotArea();
  const double half = series_->barWidth() / 2;
  const QPointF a = chart_->mapToPosition(QPointF(bar - half, bars_[bar].value), series_);
  // The bar stands on zero, or on the top of the axis when the visible range lies wholly below
  // zero. A base below the plot is cut off by intersected(). For a negative value the two corners
  // are swapped, which normalized() puts right.
  const QPointF b = chart_->mapToPosition(QPointF(bar + half, std::min(0.0, y_axis_->max())), series_);
  QRectF front = QRectF(a, b).normalized().intersected(area);
  if (front.isEmpty()) return {};
  // The depth of a bar: half as deep as the bar is wide. Seen from above at the
  // elevation, its back rises by the depth's share that the tilt shows; the
  // perspective pulls the back towards the middle of the plot, so that bars
  // left of it show their right side and bars right of it their left.
  const double tilt = (360 - view3d_.elevation) * M_PI / 180.0;
  // Angles turn to radians: an elevation of 330 tilts by 30 degrees, and a rotation of 360 counts
  // as 0.
  const double turn = (view3d_.rotation % 360) * M_PI / 180.0;
  const double depth = front.width() / 2;
  const double pull = view3d_.perspective / 100.0;
  const QPointF middle = area.center();
  auto back = [&](QPointF p) {
    // y grows downwards, so subtracting lifts. With depth 30, a tilt of 30 degrees and no rotation
    // the back rises by 15.
    const QPointF lifted(p.x() + depth * std::sin(turn), p.y() - depth * std::sin(tilt));
    // The pull is a share of the way to the middle: perspective 50, depth 30 and a plot 600 wide
    // give 0.5 * 30 / 300, or 5 percent. The max() avoids a division by zero in a plot without
    // width.
    return lifted + (middle - lifted) * pull * depth / std::max(1.0, area.width() / 2);
  };
  Faces faces;
  faces.front = QPolygonF(front);
  faces.top = QPolygonF({front.topLeft(), front.topRight(), back(front.topRight()), back(front.topLeft())});
  // A bar across the middle shows no side.
  if (front.right() < middle.x() || front.left() > middle.x()) {
    const bool right_side = front.right() < middle.x();
    const QPointF near_top = right_side ? front.topRight() : front.topLeft();
    const QPointF near_bottom = right_side ? front.bottomRight() : front.bottomLeft();
    faces.side = QPolygonF({near_top, near_bottom, back(near_bottom), back(near_top)});
  }
  return faces;
}

void TfrmChart::PlaceFaces() {
  // Fill changes bars_ before it rebuilds tops_, and the axes may signal in between, so both sizes
  // are checked.
  for (int i = 0; i < bars_.size() && i < tops_.size(); ++i) {
    const Faces faces = FacesOf(i);
    tops_[i]->setPolygon(faces.top);
    sides_[i]->setPolygon(faces.side);
    tops_[i]->setVisible(!faces.front.isEmpty());
    sides_[i]->setVisible(!faces.front.isEmpty());
  }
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

// Puts each mark above its bar from left to right and has PlaceFaces do the faces. It runs again
// after a change of range, plot area or window size.
void TfrmChart::PlaceMarks() {
  PlaceFaces();
  const QRectF area = chart_->plotArea();
  QRectF previous;
  for (int i = 0; i < marks_.size() && i < bars_.size(); ++i) {
    QGraphicsSimpleTextItem* mark = marks_[i];
    const QPointF top = chart_->mapToPosition(QPointF(i, bars_[i].value), series_);
    const QRectF box = mark->boundingRect();
    // Above the bar's top face.
    const QRectF face = FacesOf(i).top.boundingRect();
    // Smaller y is higher. For a negative bar the top face lies at the zero line, so the mark
    // stands above that and not at the bar's lower end.
    const double above = face.isEmpty() ? top.y() : std::min(top.y(), face.top());
    QRectF at(QPointF(top.x() - box.width() / 2, above - box.height() - 4), box.size());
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
    // Hidden marks take no room, so later ones are compared with the last one shown.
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
  // Fits the view into the page without distortion: 800 by 500 on 4000 by 3000 prints as 4000 by
  // 2500. It is the chart that prints, at its present zoom, also while the table page is in front.
  QSize size = view_->size().scaled(page.size(), Qt::KeepAspectRatio);
  view_->render(&painter, QRectF(QPointF(page.x(), page.y()), QSizeF(size)), view_->viewport()->rect());
  painter.end();
}

void TfrmChart::Fill(const ChartCommand& command) {
  // Set first: Fill(sql) uses it for the wording of the marks.
  money_ = command.money;
  Fill(QString::fromLatin1(command.sql));
  title_ = TranslateText(QString::fromLatin1(command.title));
  setWindowTitle(title_);
  chart_->setTitle(title_);
  QFont font = chart_->titleFont();
  font.setBold(true);
  // The point size is -1 for a font sized in pixels, and setPointSizeF() needs a positive one.
  font.setPointSizeF(std::max(font.pointSizeF(), 1.0) * 1.3);
  chart_->setTitleFont(font);
  model_->setHeaderData(0, Qt::Horizontal, TranslateText(QString::fromLatin1(command.group)));
  model_->setHeaderData(
      1, Qt::Horizontal,
      TranslateText(command.money ? QStringLiteral(".lblTotalCost") : QStringLiteral(".lblItemCount")));
  // A view does not own its delegates, so the grid is given as the parent that deletes it.
  if (command.money) grid_->setItemDelegateForColumn(1, new MoneyDelegate(grid_));
}

// Filled before it is shown, so a failing query throws and no window appears. The window is
// destroyed when the function ends, not when parent goes.
void ShowChart(const ChartCommand& command, QWidget* parent) {
  auto window = std::make_unique<TfrmChart>(parent);
  window->Fill(command);
  window->exec();
}

void ShowChart(const QString& sql, QWidget* parent) {
  auto window = std::make_unique<TfrmChart>(parent);
  window->Fill(sql);
  window->exec();
}

}  // namespace korvalo

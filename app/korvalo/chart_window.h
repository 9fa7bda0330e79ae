// TfrmChart: the bar chart of one chart statement's rows (text, value), with
// the rows as a table on a second page. Each bar has its own colour and a
// mark with its label, its value and its share of the total; rows whose text
// or value is NULL are drawn nowhere but stay in the table.
#pragma once
#include <QPolygonF>
#include <QString>
#include <QVector>
#include <memory>

#include "app/common/basic_form.h"
#include "engine/components/kvdb_query.h"
#include "platform/db/data_source.h"

class QAction;
class QChart;
class QChartView;
class QLabel;
class QStackedWidget;
class QValueAxis;
class QStackedBarSeries;
class QGraphicsPolygonItem;
class QGraphicsSimpleTextItem;

namespace kvdb::ui {
class DataSetGrid;
class DataSetTableModel;
}  // namespace kvdb::ui

namespace korvalo {

// A visible axis range, and the arithmetic the zoom and shift commands do on it.
struct AxisRange {
  double min = 0;
  double max = 0;
  // The range moved by `percent` of its span; positive towards higher values.
  AxisRange Shifted(double percent) const;
  // The range `factor` times as close around its middle (1.2 shows 1/1.2 of it).
  AxisRange Zoomed(double factor) const;
};

struct ChartCommand;

class TfrmChart : public TBasicForm {
  Q_OBJECT

 public:
  struct Bar {
    QString label;
    double value = 0;
    double percent = 0;  // of the sum of all bars
    QString mark;        // the text drawn on the bar
  };

  explicit TfrmChart(QWidget* parent = nullptr);
  ~TfrmChart() override;

  // Runs `sql` and builds the bars; an SQL error escapes (nothing is shown).
  void Fill(const QString& sql);
  // Runs the command's statement and names what the chart shows: the
  // window's and the chart's title, the table's column headers, and money
  // with two decimals.
  void Fill(const ChartCommand& command);
  QString Title() const { return title_; }

  const QVector<Bar>& Bars() const { return bars_; }
  QStackedBarSeries* Series() const { return series_; }
  QChart* Chart() const { return chart_; }
  QChartView* ChartView() const { return view_; }
  kvdb::ui::DataSetGrid* Grid() const { return grid_; }
  QStackedWidget* Pages() const { return pages_; }
  QLabel* ZoomText() const { return zoom_text_; }
  QAction* Command(const QString& name) const;
  kvdb::TKVDBQuery& Query() { return query_; }

  // The three-dimensional view: the elevation and rotation in degrees, the
  // perspective in percent. The bars show their top faces, seen from above
  // at the elevation, and their side faces, as the perspective turns them
  // towards the middle of the chart.
  struct View3D {
    int elevation = 311;
    int perspective = 14;
    int rotation = 360;
  };
  View3D ThreeD() const { return view3d_; }
  // A bar's faces as drawn: front (the bar), top and side, in chart
  // coordinates; empty while the bar is out of sight.
  struct Faces {
    QPolygonF front, top, side;
  };
  Faces FacesOf(int bar) const;
  // How many steps a zoom takes on screen.
  static constexpr int kZoomSteps = 6;

  // The magnification in percent: 100 when the whole chart shows.
  double Zoom() const { return zoom_; }
  void ZoomIn() { ZoomBy(1.2); }
  void ZoomOut() { ZoomBy(0.8); }
  void ZoomReset();
  void ShiftHorizontal(double percent);
  void ShiftVertical(double percent);
  static void ShiftAxis(QValueAxis* axis, double percent);
  QValueAxis* HorizontalAxis() const { return x_axis_; }
  QValueAxis* VerticalAxis() const { return y_axis_; }
  void ShowChartPage();
  void ShowGridPage();
  // Prints the chart page through the print dialog.
  void Print();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ZoomBy(double factor);
  // Moves the axes to the ranges given in kZoomSteps steps, each drawn.
  void AnimateTo(const AxisRange& x, const AxisRange& y);
  void PlaceFaces();
  void ShowZoom();
  void PlaceMarks();
  void FitAxes();

  kvdb::TKVDBQuery query_;
  kvdb::db::TDataSource source_;
  QStackedWidget* pages_ = nullptr;
  QChart* chart_ = nullptr;
  QChartView* view_ = nullptr;
  QStackedBarSeries* series_ = nullptr;
  QValueAxis* x_axis_ = nullptr;
  QValueAxis* y_axis_ = nullptr;
  kvdb::ui::DataSetTableModel* model_ = nullptr;
  kvdb::ui::DataSetGrid* grid_ = nullptr;
  QLabel* zoom_text_ = nullptr;
  QVector<Bar> bars_;
  QVector<QGraphicsSimpleTextItem*> marks_;
  QVector<QGraphicsPolygonItem*> tops_, sides_;
  View3D view3d_;
  QString title_;
  bool money_ = false;
  AxisRange full_x_, full_y_;
  double zoom_ = 100;
};

// The chart statements of the main window's commands, and what each shows.
struct ChartCommand {
  const char* key;  // the caption key, or a plain caption
  const char* sql;
  const char* title;  // caption key: what the chart shows
  const char* group;  // caption key: the column the bars stand for
  bool money;         // the values are amounts of money, not counts
};
extern const ChartCommand kChartCommands[7];

// Fills a chart window from `sql`, shows it modally and frees it.
void ShowChart(const QString& sql, QWidget* parent = nullptr);
// The same for a command, the window saying what it shows.
void ShowChart(const ChartCommand& command, QWidget* parent = nullptr);

}  // namespace korvalo

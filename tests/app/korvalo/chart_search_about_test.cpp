// The chart window over the seven chart statements, the search and barcode
// search over the item list driven by key events, and the about box with the
// version read back from a program file.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTest>
#include <QtCharts/QBarSet>
#include <QtCharts/QChartView>
#include <QtCharts/QStackedBarSeries>
#include <QtCharts/QValueAxis>
#include <map>
#include <optional>

#include "app/korvalo/about_box.h"
#include "app/korvalo/chart_window.h"
#include "app/korvalo/main_window.h"
#include "app/korvalo/search_dialogs.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "platform/ui/data_set_grid.h"
#include "platform/ui/grid_view.h"
#include "platform/ui/handler_guard.h"
#include "tests/app/korvalo/korvalo_test_support.h"
#include "tests/app/korvalo/sample_data.h"

namespace korvalo {
namespace {

using test::AddLookup;

// The tests drive the windows through their own actions, buttons and key events, and compare what
// they show with figures computed here from the same rows. Add writes an Item to the ITEM table
// and keeps a copy in items_, from which Figures predicts each chart. An empty text or an empty
// optional leaves its column unset, so the gaps in the data test NULL handling. A test for a modal
// window first registers a WhenModal callback and then triggers the command; the callback inspects
// the window and rejects it. Messages, errors and print answers pass through the fixture's ui_,
// and the current row is read from dm.
struct Item {
  std::string name;
  std::string category;  // "" for none
  std::string status;
  std::string location;
  std::string source;
  std::string manufacturer;  // "" stays NULL
  std::string model;
  std::optional<double> price;
  std::optional<int> quantity;
  std::string barcode;
};

// Fixture for the tests that need rows in the inventory. It adds no rows and opens no window by
// itself: the tests seed first and then call Window(), so the main window starts on the finished
// table.
class Seeded : public test::WindowFixture {
 protected:
  // Destroys the main window while the base fixture's state still stands. Left to the member's own
  // destructor, the window would outlive WindowFixture::TearDown(), because gtest runs TearDown
  // before it destroys the fixture.
  void TearDown() override {
    window_.reset();
    WindowFixture::TearDown();
  }
  // Returns the id of a text in a lookup table and inserts the text on first use only. Laptop and
  // Monitor therefore share one "Computers" id, and the charts can group them. An empty text gives
  // 0, which Add reads as "no entry".
  int32_t Lookup(const char* table, const std::string& text) {
    if (text.empty()) return 0;
    auto& ids = lookups_[table];
    auto it = ids.find(text);
    if (it == ids.end()) it = ids.emplace(text, AddLookup(table, text.c_str())).first;
    return it->second;
  }
  // Writes one row and remembers it. The lookup ids are fetched before Append so that the lookup
  // rows exist by the time the item refers to them. Rows put into ITEM by another route would be
  // missing from Figures.
  void Add(const Item& item) {
    const int32_t category = Lookup("CATEGORY", item.category);
    const int32_t status = Lookup("STATUS", item.status);
    const int32_t location = Lookup("LOCATION", item.location);
    const int32_t source = Lookup("PURCHASEFROM", item.source);
    auto t = NewTable("ITEM");
    t->Append();
    t->FieldByName("ITEMNAME")->SetAsString(item.name);
    // With id 0 the field is not touched and stays NULL; this is how Chair ends up without a
    // location and Drill without a status.
    if (category) t->FieldByName("ICATEGORY")->SetAsInteger(category);
    if (status) t->FieldByName("ISTATUS")->SetAsInteger(status);
    if (location) t->FieldByName("ILOCATION")->SetAsInteger(location);
    if (source) t->FieldByName("IPURCHASEFROM")->SetAsInteger(source);
    if (!item.manufacturer.empty()) t->FieldByName("MANUFACTURER")->SetAsString(item.manufacturer);
    if (!item.model.empty()) t->FieldByName("MODEL")->SetAsString(item.model);
    if (item.price) t->FieldByName("PURCHASEPRICE")->SetAsFloat(*item.price);
    if (item.quantity) t->FieldByName("QUANTITY")->SetAsInteger(*item.quantity);
    if (!item.barcode.empty()) t->FieldByName("BARCODE")->SetAsString(item.barcode);
    t->Post();
    items_.push_back(item);
  }
  // The gaps are deliberate: Chair has no location or source, Loose cable no category or price,
  // Drill no status or quantity. The order matters too, since the search tests expect Laptop to be
  // the first row and the first hit among several matches.
  void SeedInventory() {
    Add({"Laptop", "Computers", "In use", "Office", "Shop A", "Lenovo", "T14", 899.5, 2, "4006381333931"});
    Add({"Desk", "Furniture", "In use", "Office", "Shop B", "Ikea", "Bekant", 300.0, 1, "4006381333948"});
    Add({"Monitor", "Computers", "Stored", "Cellar", "Shop A", "Dell", "U2720", 420.0, 3, "5901234123457"});
    Add({"Chair", "Furniture", "Broken", "", "", "Ikea", "Markus", 50.25, 4, "96385074"});
    Add({"Loose cable", "", "In use", "Cellar", "Shop B", "", "", std::nullopt, 5, ""});
    Add({"Drill", "Tools", "", "Garage", "Shop A", "Bosch", "PSB", 99.99, std::nullopt, "40063813"});
  }
  // What a chart statement yields, computed from the seeded items: text ->
  // value, NULL texts apart.
  struct Expected {
    std::map<std::string, double> bars;
    int rows = 0;  // in the table: every group, NULL text or value too
  };
  // Groups the remembered items by text and adds up their values as SQL's SUM does. For cost per
  // location, Office gets 899.5 * 2 + 300 * 1 = 2099, Cellar gets 420 * 3 = 1260 because the cable
  // without a price is ignored, and Garage stays without a value. Chair has no location, so the
  // result is two bars but four rows.
  Expected Figures(const std::function<std::string(const Item&)>& text,
                   const std::function<std::optional<double>(const Item&)>& value) const {
    Expected out;
    std::map<std::string, std::optional<double>> groups;
    bool has_null = false;
    for (const Item& item : items_) {
      const std::string t = text(item);
      const std::optional<double> v = value(item);
      // All items without a text fall into one NULL group, as GROUP BY would put them. It adds one
      // table row, however many items it holds, and no bar.
      if (t.empty()) {
        has_null = true;
        continue;
      }
      auto [it, fresh] = groups.emplace(t, v);
      // A missing value does not wipe out a sum: two values are added, one value is kept whichever
      // side it is on, and the group stays empty only while no item has given a value.
      if (!fresh)
        it->second = it->second && v ? std::optional<double>(*it->second + *v) : (it->second ? it->second : v);
    }
    // A group whose values are all missing gets no bar, but it still counts in rows below.
    for (auto& [t, v] : groups)
      if (v) out.bars[t] = *v;
    out.rows = int(groups.size()) + (has_null ? 1 : 0);
    return out;
  }
  // Creates and shows the main window on first use and returns the same one afterwards. A test
  // that must see changed rows from the start resets window_ first.
  TfrmMain& Window() {
    if (!window_) {
      window_ = std::make_unique<TfrmMain>();
      window_->show();
    }
    return *window_;
  }
  // Reads the current row of the data set behind the item list, so a search counts as successful
  // only if it moved the record itself.
  std::string CurrentName() { return dm->qryMain.FieldByName("ITEMNAME")->AsString(); }

  // Keyed by table first, so the same text in two lookup tables keeps two separate ids.
  std::map<std::string, std::map<std::string, int32_t>> lookups_;
  std::vector<Item> items_;
  std::unique_ptr<TfrmMain> window_;
};

// ---- charts ----

using Charts = Seeded;

// Opens each chart by its menu action, as a user would, and checks bars, marks and table against
// Figures.
TEST_F(Charts, EverySevenCommandShowsOneBarPerRowWithLabelValueAndPercentage) {
  SeedInventory();
  auto count = [](const Item&) { return std::optional<double>(1); };
  // An item lacking price or quantity has no cost at all, not a cost of 0, just as NULL times a
  // number is NULL in SQL.
  auto cost = [](const Item& i) -> std::optional<double> {
    if (!i.price || !i.quantity) return std::nullopt;
    return *i.price * *i.quantity;
  };
  struct Case {
    const char* key;
    Expected expected;
  };
  // Six commands are looked up by a dotted name and the seventh by its plain caption, so both ways
  // of finding an action are used.
  const std::vector<Case> cases = {
      {".mnuPerCategory", Figures([](const Item& i) { return i.category; }, count)},
      {".mnuTotalCostPerLocation", Figures([](const Item& i) { return i.location; }, cost)},
      {".mnuItemsPerStatus", Figures([](const Item& i) { return i.status; }, count)},
      {".mnuItemsPurchaseFrom", Figures([](const Item& i) { return i.source; }, count)},
      {".mnuChartItemsPerManufaturer", Figures([](const Item& i) { return i.manufacturer; }, count)},
      {".mnuChartItemsPerModel", Figures([](const Item& i) { return i.model; }, count)},
      {"Total cost per category", Figures([](const Item& i) { return i.category; }, cost)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    QAction* action = Window().Action(QString::fromLatin1(c.key));
    ASSERT_NE(action, nullptr);
    bool seen = false;
    // Registered before the trigger, because this callback is what closes the chart window. The
    // seen flag catches the case where no chart opened and none of the checks inside ran.
    auto when = test::WhenModal<TfrmChart>([&](TfrmChart& chart) {
      seen = true;
      double total = 0;
      for (const auto& [t, v] : c.expected.bars) total += v;
      const auto& bars = chart.Bars();
      // The sizes must match before the loop, which indexes both lists with the same i.
      ASSERT_EQ(size_t(bars.size()), c.expected.bars.size());
      // The series holds one set per bar, in the statement's order, each
      // standing at its own place only.
      const QList<QBarSet*> sets = chart.Series()->barSets();
      ASSERT_EQ(sets.size(), bars.size());
      std::vector<std::string> labels;
      for (int i = 0; i < bars.size(); ++i) {
        const std::string label = bars[i].label.toStdString();
        labels.push_back(label);
        // Stops here on an unexpected label, since at() below would throw for a key the map lacks.
        ASSERT_TRUE(c.expected.bars.count(label)) << label;
        const double value = c.expected.bars.at(label);
        EXPECT_EQ(sets[i]->label(), bars[i].label);
        EXPECT_NEAR(sets[i]->at(i), value, 1e-6);
        // If the whole set sums to its value at place i, nothing is left over for the other
        // places. In a stacked series, a second value would pile up on a neighbour's bar.
        EXPECT_DOUBLE_EQ(sets[i]->sum(), sets[i]->at(i));
        // Percentages are shares of the drawn bars alone. Items per category has bars 2, 2 and 1,
        // so 40, 40 and 20 percent; the item without a category is not part of the total of 5.
        EXPECT_NEAR(bars[i].percent, value * 100.0 / total, 1e-9);
        EXPECT_TRUE(bars[i].mark.startsWith(bars[i].label + QStringLiteral(": "))) << bars[i].mark.toStdString();
        EXPECT_TRUE(bars[i].mark.contains(QLocale::system().toString(bars[i].percent, 'f', 1) + QStringLiteral(" %")))
            << bars[i].mark.toStdString();
      }
      // Compares by bytes, which is enough for these plain ASCII labels.
      EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end()));
      // The table lists every row, the one without a text too.
      EXPECT_EQ(chart.Grid()->model()->rowCount(), c.expected.rows);
      EXPECT_EQ(chart.ZoomText()->text(), QStringLiteral("Zoom: 100%"));
      chart.reject();
    });
    action->trigger();
    EXPECT_TRUE(seen);
  }
  EXPECT_TRUE((*ui_).Texts("error").isEmpty()) << (*ui_).Texts("error").join('\n').toStdString();
}

// Checks the wording and number formats of every chart, then one chart again after a change of
// language.
TEST_F(Charts, EachChartSaysWhatItShowsWithHeadersAndMoneyWithTwoDecimals) {
  SeedInventory();
  struct Case {
    const char* key;
    const char* title;
    const char* group;
    const char* value;
    bool money;
  };
  const Case cases[] = {
      {".mnuPerCategory", "Items per category", "Category", "Items", false},
      {".mnuTotalCostPerLocation", "Total cost per location", "Location", "Total cost", true},
      {".mnuItemsPerStatus", "Items per status", "Status", "Items", false},
      {".mnuItemsPurchaseFrom", "Items per purchase source", "Purchased from", "Items", false},
      {".mnuChartItemsPerManufaturer", "Items per manufacturer", "Manufacturer", "Items", false},
      {".mnuChartItemsPerModel", "Items per model", "Model", "Items", false},
      {"Total cost per category", "Total cost per category", "Category", "Total cost", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    bool seen = false;
    auto when = test::WhenModal<TfrmChart>([&](TfrmChart& chart) {
      seen = true;
      EXPECT_EQ(chart.windowTitle(), QString::fromUtf8(c.title));
      EXPECT_EQ(chart.Chart()->title(), QString::fromUtf8(c.title));
      QAbstractItemModel* model = chart.Grid()->model();
      EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), QString::fromUtf8(c.group));
      EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), QString::fromUtf8(c.value));
      // The table's values as the grid shows them.
      for (int row = 0; row < model->rowCount(); ++row) {
        // Column 1 holds the raw number and the delegate formats it, so the check asks the
        // delegate of that cell for its text instead of trusting the model.
        const QModelIndex index = model->index(row, 1);
        const QVariant value = model->data(index);
        // A group without a value has nothing to format, such as Garage in the cost per location.
        if (value.isNull()) continue;
        auto* delegate = qobject_cast<QStyledItemDelegate*>(chart.Grid()->itemDelegateForIndex(index));
        ASSERT_NE(delegate, nullptr);
        const QString shown = delegate->displayText(value, QLocale::system());
        if (c.money) {
          EXPECT_EQ(shown, QLocale::system().toString(value.toString().toDouble(), 'f', 2));
        } else {
          // A count must appear as a whole number, so "2" passes and "2.00" does not, whichever
          // decimal sign the system locale uses.
          EXPECT_FALSE(shown.contains(QLocale::system().decimalPoint())) << shown.toStdString();
        }
      }
      for (const auto& bar : chart.Bars()) {
        if (c.money) {
          EXPECT_TRUE(bar.mark.contains(QLocale::system().toString(bar.value, 'f', 2))) << bar.mark.toStdString();
        }
      }
      // The shift buttons name their direction.
      QStringList buttons;
      // The names are listed in the order of the expected captions. ShiftHorizontalUp is the one
      // labelled "Left".
      for (const char* name : {"ShiftHorizontalUp", "ShiftHorizontalDown", "ShiftVerticalUp", "ShiftVerticalDown"})
        buttons << chart.findChild<QPushButton*>(QString::fromLatin1(name))->text();
      EXPECT_EQ(buttons, (QStringList{"Left", "Right", "Up", "Down"}));
      chart.reject();
    });
    Window().Action(QString::fromLatin1(c.key))->trigger();
    EXPECT_TRUE(seen);
  }
  // The same in German.
  UseLanguage("German");
  // The main window was built in English and is kept. Its action is still found by the dotted
  // name, and the chart opened from it comes up in German.
  bool seen = false;
  auto when = test::WhenModal<TfrmChart>([&](TfrmChart& chart) {
    seen = true;
    EXPECT_EQ(chart.windowTitle(), QStringLiteral("Gesamtkosten je Standort"));
    EXPECT_EQ(chart.Grid()->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Standort"));
    chart.reject();
  });
  Window().Action(QStringLiteral(".mnuTotalCostPerLocation"))->trigger();
  EXPECT_TRUE(seen);
}

// Fills charts directly, without the main window, with no rows at first and then with two rows
// that lack most values.
TEST_F(Charts, ANullTextIsListedButNotDrawnAndNoItemsGiveNoBars) {
  TfrmChart empty;
  empty.Fill(QString::fromLatin1(kChartCommands[0].sql));
  EXPECT_TRUE(empty.Bars().isEmpty());
  EXPECT_TRUE(empty.Series()->barSets().isEmpty());
  EXPECT_EQ(empty.Grid()->model()->rowCount(), 0);

  Add({"Loose cable", "", "", "", "", "", "", std::nullopt, std::nullopt, ""});
  Add({"Laptop", "Computers", "", "", "", "", "", std::nullopt, std::nullopt, ""});
  TfrmChart chart;
  chart.Fill(QString::fromLatin1(kChartCommands[0].sql));
  // Two groups come back, NULL and Computers, but only the named one is drawn. It makes up the
  // whole total, hence 100 percent, while the table keeps both rows.
  ASSERT_EQ(chart.Bars().size(), 1);
  EXPECT_EQ(chart.Bars()[0].label, QStringLiteral("Computers"));
  EXPECT_DOUBLE_EQ(chart.Bars()[0].percent, 100.0);
  EXPECT_EQ(chart.Grid()->model()->rowCount(), 2);
  // A NULL value (no price) draws nothing either.
  TfrmChart cost;
  // The last command sums costs per category. Neither item has a price or a quantity, so both
  // groups are listed with no value and no bar remains.
  cost.Fill(QString::fromLatin1(kChartCommands[6].sql));
  EXPECT_TRUE(cost.Bars().isEmpty());
  EXPECT_EQ(cost.Grid()->model()->rowCount(), 2);
}

// The statement fails while the chart is being filled. Guarded turns the exception into one error
// text and returns false.
TEST_F(Charts, AFailingStatementShowsTheErrorAndNoWindow) {
  bool shown = false;
  auto when = test::WhenModal<TfrmChart>([&](TfrmChart& chart) {
    shown = true;
    chart.reject();
  });
  EXPECT_FALSE(kvdb::ui::Guarded([] { ShowChart(QStringLiteral("select nosuchcolumn as text from nosuchtable")); }));
  // Gives a wrongly opened window time to reach the callback before shown is checked.
  QTest::qWait(30);
  EXPECT_FALSE(shown);
  ASSERT_EQ((*ui_).Texts("error").size(), 1);
  // Not even a hidden chart window may be left behind by the failed call.
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<TfrmChart*>(w), nullptr);
}

// Shifted moves both ends by a percentage of the span: 50 percent of {2, 4} is 1, giving {3, 5}.
// Zoomed keeps the centre and divides the half span by the factor: {0, 10} at 1.2 becomes 5 plus
// and minus 4.1667, about {0.83, 9.17}.
TEST(AxisRange, ZoomAndShiftArithmetic) {
  struct Case {
    AxisRange range;
    double shift;  // percent; 0: zoom instead
    double factor;
    AxisRange expected;
  };
  const Case cases[] = {
      {{0, 10}, 10, 0, {1, 11}},
      {{0, 10}, -10, 0, {-1, 9}},
      {{-0.5, 4.5}, 10, 0, {0, 5}},
      {{2, 4}, 50, 0, {3, 5}},
      {{0, 10}, 0, 1.2, {5 - 5 / 1.2, 5 + 5 / 1.2}},
      {{0, 10}, 0, 0.8, {5 - 5 / 0.8, 5 + 5 / 0.8}},
      {{-1, 1}, 0, 2, {-0.5, 0.5}},
  };
  for (const Case& c : cases) {
    // A shift of 0 selects the zoom, so this table cannot hold a case that shifts by nothing.
    const AxisRange got = c.shift != 0 ? c.range.Shifted(c.shift) : c.range.Zoomed(c.factor);
    EXPECT_NEAR(got.min, c.expected.min, 1e-12) << c.range.min << ".." << c.range.max;
    EXPECT_NEAR(got.max, c.expected.max, 1e-12) << c.range.min << ".." << c.range.max;
  }
}

// Runs zoom, shift and page commands in one sequence on one chart; each step starts from the state
// the previous one left.
TEST_F(Charts, ZoomTextFollowsTheZoomAndResetAndShiftsMoveTheAxes) {
  SeedInventory();
  TfrmChart chart;
  chart.Fill(QString::fromLatin1(kChartCommands[0].sql));
  chart.show();
  // The ranges right after filling are the reference for the reset and for all the shifts below.
  const double x0 = chart.HorizontalAxis()->min(), x1 = chart.HorizontalAxis()->max();
  const double y0 = chart.VerticalAxis()->min(), y1 = chart.VerticalAxis()->max();
  struct Step {
    const char* command;
    const char* zoom_text;
  };
  // Zoom factors multiply, by 1.2 inwards and by 0.8 outwards: 1.2, 1.44, then 1.44 * 0.8 = 1.152,
  // shown as 115%. One step in and one out therefore does not return to 100%; the reset does.
  for (const Step& step : {Step{"ZoomIn", "Zoom: 120%"}, Step{"ZoomIn", "Zoom: 144%"}, Step{"ZoomOut", "Zoom: 115%"},
                           Step{"ZoomReset", "Zoom: 100%"}, Step{"ZoomOut", "Zoom: 80%"}}) {
    chart.Command(QString::fromLatin1(step.command))->trigger();
    EXPECT_EQ(chart.ZoomText()->text(), QString::fromLatin1(step.zoom_text)) << step.command;
  }
  // The last step left the zoom at 80%, so this reset has work to do and must bring back both
  // axes, not just the text.
  chart.Command(QStringLiteral("ZoomReset"))->trigger();
  EXPECT_DOUBLE_EQ(chart.HorizontalAxis()->min(), x0);
  EXPECT_DOUBLE_EQ(chart.HorizontalAxis()->max(), x1);
  EXPECT_DOUBLE_EQ(chart.VerticalAxis()->min(), y0);
  EXPECT_DOUBLE_EQ(chart.VerticalAxis()->max(), y1);

  // "Left" twice: 10 % of the span each time, towards higher values.
  auto* left = chart.findChild<QPushButton*>(QStringLiteral("ShiftHorizontalUp"));
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->text(), QStringLiteral("Left"));
  left->click();
  left->click();
  const double span = x1 - x0;
  EXPECT_NEAR(chart.HorizontalAxis()->min(), x0 + 0.2 * span, 1e-9);
  EXPECT_NEAR(chart.HorizontalAxis()->max(), x1 + 0.2 * span, 1e-9);
  // "Right" takes back one of the two steps to the left, so 0.2 of the span becomes 0.1.
  chart.findChild<QPushButton*>(QStringLiteral("ShiftHorizontalDown"))->click();
  EXPECT_NEAR(chart.HorizontalAxis()->min(), x0 + 0.1 * span, 1e-9);
  chart.findChild<QPushButton*>(QStringLiteral("ShiftVerticalUp"))->click();
  EXPECT_NEAR(chart.VerticalAxis()->min(), y0 + 0.1 * (y1 - y0), 1e-9);
  // The axis stands at +0.1 of its span after "Up", and two steps of "Down" bring it to -0.1.
  chart.findChild<QPushButton*>(QStringLiteral("ShiftVerticalDown"))->click();
  chart.findChild<QPushButton*>(QStringLiteral("ShiftVerticalDown"))->click();
  EXPECT_NEAR(chart.VerticalAxis()->min(), y0 - 0.1 * (y1 - y0), 1e-9);

  // The pages.
  chart.Command(QStringLiteral("mnuViewAsTable"))->trigger();
  EXPECT_EQ(chart.Pages()->currentWidget(), static_cast<QWidget*>(chart.Grid()));
  chart.Command(QStringLiteral("mnuViewAsChart"))->trigger();
  EXPECT_EQ(chart.Pages()->currentWidget(), static_cast<QWidget*>(chart.ChartView()));
}

// Compares the geometry that FacesOf reports with the pixels actually painted, then counts the
// intermediate ranges of a zoom. Fill is given the whole command here instead of only its SQL
// text.
TEST_F(Charts, BarsStandInThreeDimensionsAndTheZoomMovesInSixSteps) {
  SeedInventory();
  TfrmChart chart;
  chart.Fill(kChartCommands[0]);
  chart.resize(870, 640);
  chart.show();
  // Lets the window lay itself out and paint; the plot area and the faces are read only after
  // that.
  QTest::qWait(50);
  EXPECT_EQ(chart.ThreeD().elevation, 311);
  EXPECT_EQ(chart.ThreeD().perspective, 14);
  EXPECT_EQ(chart.ThreeD().rotation, 360);
  const QImage shown = chart.ChartView()->grab().toImage();
  const double middle = chart.Chart()->plotArea().center().x();
  ASSERT_GE(chart.Bars().size(), 2);
  for (int i = 0; i < chart.Bars().size(); ++i) {
    SCOPED_TRACE(i);
    const TfrmChart::Faces faces = chart.FacesOf(i);
    const QRectF front = faces.front.boundingRect();
    ASSERT_FALSE(front.isEmpty());
    // The top face rises behind the bar's top edge; the side face stands on
    // the edge that faces the middle.
    const QRectF top = faces.top.boundingRect();
    EXPECT_NEAR(top.bottom(), front.top(), 0.5);
    EXPECT_GT(top.height(), front.width() * 0.25);
    const QRectF side = faces.side.boundingRect();
    // The side face points to the middle: a bar on the left shows its right side, a bar on the
    // right its left side. A bar that spans the middle line matches neither test and must have no
    // side face.
    if (front.right() < middle) {
      EXPECT_GT(side.width(), 0.5);
      EXPECT_NEAR(side.left(), front.right(), 0.5);
    } else if (front.left() > middle) {
      EXPECT_GT(side.width(), 0.5);
      EXPECT_NEAR(side.right(), front.left(), 0.5);
    } else {
      EXPECT_TRUE(faces.side.isEmpty());  // a bar in the middle is seen from the front
    }
    // And they are drawn: the top face lighter than the bar, the side darker.
    const QPoint on_top = chart.ChartView()->mapFromScene(chart.Chart()->mapToScene(top.center()));
    const QPoint on_front = chart.ChartView()->mapFromScene(chart.Chart()->mapToScene(front.center()));
    // The grabbed image counts device pixels while the view counts logical ones. At a ratio of 2,
    // the view's point (100, 50) is the image's pixel (200, 100).
    const QColor top_colour = shown.pixelColor(on_top * shown.devicePixelRatio());
    const QColor front_colour = shown.pixelColor(on_front * shown.devicePixelRatio());
    EXPECT_GT(top_colour.lightness(), front_colour.lightness() + 10)
        << top_colour.name().toStdString() << " " << front_colour.name().toStdString();
  }
  // A zoom passes through six ranges, each nearer the end than the last.
  std::vector<double> spans;
  // Records the span at each range change. The counts are checked right after ZoomIn and ZoomReset
  // return, so all the steps have to run inside the call.
  QObject::connect(chart.VerticalAxis(), &QValueAxis::rangeChanged,
                   [&](qreal min, qreal max) { spans.push_back(max - min); });
  const double before = chart.VerticalAxis()->max() - chart.VerticalAxis()->min();
  chart.ZoomIn();
  ASSERT_EQ(spans.size(), size_t(TfrmChart::kZoomSteps));
  EXPECT_EQ(TfrmChart::kZoomSteps, 6);
  EXPECT_NEAR(spans.back(), before / 1.2, 1e-9);
  // Strictly falling spans show that the zoom neither pauses nor overshoots on its way to the
  // final range.
  for (size_t i = 1; i < spans.size(); ++i) EXPECT_LT(spans[i], spans[i - 1]);
  spans.clear();
  chart.ZoomReset();
  EXPECT_EQ(spans.size(), size_t(TfrmChart::kZoomSteps));
  EXPECT_NEAR(spans.back(), before, 1e-9);
}

// Prints to a file and reads the text back with the external pdftotext program, which must be
// installed. Labels painted as mere pictures would not be found.
TEST_F(Charts, PrintWritesTheLabelsToPdf) {
  SeedInventory();
  TfrmChart chart;
  chart.Fill(QString::fromLatin1(kChartCommands[0].sql));
  chart.show();
  QTest::qWait(20);
  const QString pdf = QString::fromStdString(Home("chart.pdf"));
  (*ui_).print_answers = {true};
  (*ui_).print_file = pdf;
  chart.Command(QStringLiteral("Print"))->trigger();
  ASSERT_TRUE(QFile::exists(pdf));
  QProcess text;
  // The "-" sends the extracted text to standard output, where it is read after the process has
  // ended.
  text.start(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")});
  ASSERT_TRUE(text.waitForFinished(30000));
  const QString out = QString::fromUtf8(text.readAllStandardOutput());
  for (const auto& bar : chart.Bars())
    EXPECT_TRUE(out.contains(bar.label)) << bar.label.toStdString() << "\n" << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("%"))) << out.toStdString();
  // Cancelled: nothing printed, no error.
  (*ui_).print_answers = {false};
  // The first print left this file behind. It has to go, or its presence would look like output of
  // the cancelled print.
  QFile::remove(pdf);
  chart.Command(QStringLiteral("Print"))->trigger();
  EXPECT_FALSE(QFile::exists(pdf));
  EXPECT_TRUE((*ui_).Texts("error").isEmpty());
}

// ---- search ----

class Search : public Seeded {
 protected:
  // Adds a seventh row, "laptop bag", that shares the start of its name with Laptop apart from
  // case, and the start of its barcode with three others. It is the last row of the list, which
  // the tests for Next and for a failed scan rely on. Each test begins on Laptop.
  void SetUp() override {
    Seeded::SetUp();
    SeedInventory();
    Add({"laptop bag", "Computers", "", "", "", "", "", std::nullopt, std::nullopt, "4006381333999"});
    Window();
    dm->qryMain.First();
  }
  // Types `column` into the list and `text` into the box, then Enter.
  void Find(TfrmSearch& dialog, const QString& column, const QString& text) {
    // Both boxes are emptied first because the dialog is reused and still holds the previous
    // entry.
    dialog.ColumnList()->lineEdit()->clear();
    QTest::keyClicks(dialog.ColumnList()->lineEdit(), column);
    dialog.TextEdit()->clear();
    QTest::keyClicks(dialog.TextEdit(), text);
    QTest::keyClick(dialog.TextEdit(), Qt::Key_Return);
  }
};

// Runs all searches in one open dialog, which must stay visible and raise no message, even when
// nothing matches.
TEST_F(Search, FindMatchesTheStartOfAnyColumnWithoutCase) {
  TfrmSearch dialog(&Window());
  dialog.show();
  // The list offers the item list's columns by their captions, the first
  // text column chosen.
  EXPECT_EQ(dialog.ColumnList()->itemText(0), QStringLiteral("ID"));
  EXPECT_NE(dialog.ColumnList()->findText(QStringLiteral("Serial number")), -1);
  // The list shows captions only, yet the cases below also type field names such as ITEMNAME, and
  // both are accepted.
  EXPECT_EQ(dialog.ColumnList()->findText(QStringLiteral("ITEMNAME")), -1);
  EXPECT_EQ(dialog.ColumnList()->currentText(), QStringLiteral("Item name"));
  // Only the text typed: the chosen column is searched.
  dialog.TextEdit()->clear();
  QTest::keyClicks(dialog.TextEdit(), "mon");
  QTest::keyClick(dialog.TextEdit(), Qt::Key_Return);
  EXPECT_EQ(CurrentName(), "Monitor");
  struct Case {
    const char* column;
    const char* text;
    const char* found;  // the current item afterwards
  };
  // The order of the cases matters. Each search begins at the first row, so "LAP" finds Laptop
  // although Monitor is current, and "zebra" must leave the Laptop that the empty text selected.
  // "furn" is matched against the text of the category, not its id.
  const Case cases[] = {
      {"Item name", "mon", "Monitor"},  {"ITEMNAME", "LAP", "Laptop"},
      {"MANUFACTURER", "bos", "Drill"}, {"Category", "furn", "Desk"},
      {"BARCODE", "5901", "Monitor"},   {"ITEMNAME", "", "Laptop"},  // empty text: the first row
      {"ITEMNAME", "zebra", "Laptop"},                               // no match: the list stays
  };
  for (const Case& c : cases) {
    Find(dialog, QString::fromLatin1(c.column), QString::fromLatin1(c.text));
    EXPECT_EQ(CurrentName(), c.found) << c.column << " " << c.text;
    EXPECT_TRUE(dialog.isVisible());
  }
  EXPECT_TRUE((*ui_).calls.empty());
}

// Next continues from the current row instead of starting over: from Laptop it passes over every
// row that does not begin with "lap", down to the bag.
TEST_F(Search, NextGoesToTheNextMatchAndSaysWhenThereIsNone) {
  TfrmSearch dialog(&Window());
  dialog.show();
  Find(dialog, QStringLiteral("ITEMNAME"), QStringLiteral("lap"));
  EXPECT_EQ(CurrentName(), "Laptop");
  QTest::mouseClick(dialog.NextButton(), Qt::LeftButton);
  EXPECT_EQ(CurrentName(), "laptop bag");
  EXPECT_TRUE((*ui_).calls.empty());
  // Next on the last match (here also the last row): the list stays, a message says so.
  QTest::mouseClick(dialog.NextButton(), Qt::LeftButton);
  EXPECT_EQ(CurrentName(), "laptop bag");
  ASSERT_EQ((*ui_).Texts("message").size(), 1);
  EXPECT_EQ((*ui_).Texts("message")[0], TranslateText(QStringLiteral(".NoFurtherMatch")));
  // Next from a row that does not match goes to the next that does.
  dm->qryMain.First();
  Find(dialog, QStringLiteral("Category"), QStringLiteral("comp"));
  EXPECT_EQ(CurrentName(), "Laptop");
  // Desk lies between the two but is Furniture, so Next skips it and stops at Monitor.
  QTest::mouseClick(dialog.NextButton(), Qt::LeftButton);
  EXPECT_EQ(CurrentName(), "Monitor");
}

// Without a column, or with one the list lacks, no search runs: a message
// asks for the column.
TEST_F(Search, AMissingOrUnknownColumnAsksForTheColumn) {
  TfrmSearch dialog(&Window());
  dialog.show();
  Find(dialog, QString(), QStringLiteral("x"));
  Find(dialog, QStringLiteral("NOSUCH"), QStringLiteral("x"));
  QTest::mouseClick(dialog.NextButton(), Qt::LeftButton);
  EXPECT_TRUE((*ui_).Texts("error").isEmpty()) << (*ui_).Texts("error").join('\n').toStdString();
  // Two searches and one click on Next make three identical requests, and the list does not move.
  EXPECT_EQ((*ui_).Texts("message"), QStringList(3, QStringLiteral("Choose the column to search in.")));
  EXPECT_EQ(CurrentName(), "Laptop");
}

// The callbacks close the dialogs at once; the counters show that each command opened its own
// dialog exactly once.
TEST_F(Search, F3OpensTheSearchAndTheToolBarTheBarcodeSearch) {
  int searches = 0, barcodes = 0;
  auto when = test::WhenModal<TfrmSearch>([&](TfrmSearch& d) {
    ++searches;
    d.reject();
  });
  EXPECT_EQ(Window().Action(QStringLiteral(".mnuSearch"))->shortcut(), QKeySequence(Qt::Key_F3));
  // Shortcuts are matched against the active window, so the main window has to be active before F3
  // is sent.
  QApplication::setActiveWindow(&Window());
  QTest::keyClick(&Window(), Qt::Key_F3);
  EXPECT_EQ(searches, 1);
  auto when_barcode = test::WhenModal<TfrmBarcodeFind>([&](TfrmBarcodeFind& d) {
    ++barcodes;
    d.reject();
  });
  Window().Action(QStringLiteral(".mnuBarCodeFind"))->trigger();
  EXPECT_EQ(barcodes, 1);
}

// A scanner's keystrokes, all queued before the window gets to draw.
void Scan(QWidget* target, const QString& code) {
  // Posts a press and a release per character without waiting. A digit maps to its key by offset,
  // so '4' is Qt::Key_0 + 4, and a letter by its upper-case code, which is the value Qt uses for
  // letter keys. Qt takes ownership of posted events and deletes them after delivery.
  for (QChar ch : code) {
    const int key = ch.isDigit() ? Qt::Key_0 + ch.digitValue() : ch.toUpper().unicode();
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, QString(ch)));
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, QString(ch)));
  }
  // Return is queued last, so the search may start only once the complete code is in the box.
  QCoreApplication::postEvent(target,
                              new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r")));
  QCoreApplication::postEvent(target,
                              new QKeyEvent(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r")));
}

// A hit closes the dialog as accepted and without a message; a miss keeps it open, says so and
// leaves the list where it was.
TEST_F(Search, BarcodeScanFindsTheItemAndCloses) {
  struct Case {
    const char* code;
    const char* found;  // null: not found
  };
  // A barcode matches from its start only: "1234" occurs inside Monitor's code but does not count.
  // Being exact brings no advantage either: Drill's barcode is precisely 40063813, yet Laptop
  // comes earlier in the list and wins.
  const Case cases[] = {
      {"5901234123457", "Monitor"},
      {"40063813", "Laptop"},  // shared by four barcodes: the first in the list's order
      {"4006381333948", "Desk"},
      {"9638", "Chair"},  // the start of a longer code
      {"1234", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Starts on the last row, so a hit has to move the list backwards and a miss can be recognised
    // by "laptop bag" still being current.
    dm->qryMain.Last();
    (*ui_).Clear();
    TfrmBarcodeFind dialog(&Window());
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    dialog.TextEdit()->setFocus();
    Scan(dialog.TextEdit(), QString::fromLatin1(c.code));
    // Delivers the whole queue in one go; the text check that follows shows that no keystroke was
    // lost or reordered.
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.TextEdit()->text(), QString::fromLatin1(c.code));
    if (c.found != nullptr) {
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      EXPECT_FALSE(dialog.isVisible());
      EXPECT_EQ(CurrentName(), c.found);
      EXPECT_TRUE((*ui_).calls.empty());
    } else {
      EXPECT_TRUE(dialog.isVisible());
      EXPECT_EQ((*ui_).Texts("message"), QStringList{QStringLiteral("Could not find item")});
      EXPECT_EQ(CurrentName(), "laptop bag");
    }
  }
}

TEST_F(Search, SearchWorksOnAnEmptyList) {
  // The window from SetUp is closed before the rows are deleted, and the next Window() opens on an
  // empty table.
  window_.reset();
  auto t = NewTable("ITEM");
  while (!t->IsEmpty()) t->Delete();
  Window();
  TfrmSearch search(&Window());
  search.show();
  Find(search, QStringLiteral("ITEMNAME"), QStringLiteral("a"));
  QTest::mouseClick(search.NextButton(), Qt::LeftButton);
  EXPECT_TRUE((*ui_).Texts("error").isEmpty());
  TfrmBarcodeFind barcode(&Window());
  barcode.show();
  QTest::keyClicks(barcode.TextEdit(), QStringLiteral("123"));
  QTest::keyClick(barcode.TextEdit(), Qt::Key_Return);
  // This is the only message of the whole test, so neither Find nor Next in the search dialog may
  // report anything on an empty list.
  EXPECT_EQ((*ui_).Texts("message"), QStringList{QStringLiteral("Could not find item")});
}

// ---- about box ----

using About = test::WindowFixture;

// Builds a stand-alone file with filler before the body and zeros after it, so the reader has to
// locate the block rather than expect it at either end. The file is closed when the function
// returns, which writes it out before the caller reads it.
QString WriteProgram(const std::string& path, const QByteArray& body) {
  QFile file(QString::fromStdString(path));
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one.
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  QByteArray bytes(4096, '\x7f');
  bytes += body;
  bytes += QByteArray(1000, '\0');
  file.write(bytes);
  return file.fileName();
}

// Reads the test program's own file, so the test executable must itself carry a version block. The
// box has to show the same version as a reader opened on that file.
TEST_F(About, TheVersionIsReadBackFromTheRunningProgramFile) {
  TVerInfoRes reader(QCoreApplication::applicationFilePath());
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$")).match(reader.GetFileVersion()).hasMatch())
      << reader.GetFileVersion().toStdString();
  EXPECT_NE(reader.GetFileVersion(), QStringLiteral("0.0.0.0"));
  bool shown = false;
  auto when = test::WhenModal<TfrmAbout>([&](TfrmAbout& box) {
    shown = true;
    EXPECT_EQ(box.windowTitle(), QStringLiteral("About"));
    EXPECT_EQ(box.ProductLabel()->text(), QStringLiteral("Korvalo"));
    EXPECT_TRUE(box.ProductLabel()->font().bold());
    EXPECT_EQ(box.VersionLabel()->text(), QStringLiteral("Version ") + reader.GetFileVersion());
    box.reject();
  });
  ShowAbout();
  EXPECT_TRUE(shown);
}

// Damages or omits one part of the block at a time and checks the message and then the exception
// type; the last case is complete and must be read.
TEST_F(About, TheReaderFailsAsItShould) {
  using Entries = QList<QPair<QByteArray, QByteArray>>;
  const QByteArray translation("\x09\x04\xe4\x04", 4);
  const QByteArray fixed = TVerInfoRes::MakeFixedInfo(2, 1, 0, 15, 0x2 | 0x8 | 0x20 | 0x1);
  // The overwritten positions depend on the layout MakeBlock produces and have to follow if that
  // layout changes.
  QByteArray truncated = TVerInfoRes::MakeBlock({{"\\VarFileInfo\\Translation", translation}});
  // The entries' count runs past the end of the file.
  for (int i = 17; i < 21; ++i) truncated[i] = '\x7f';
  struct Case {
    const char* what;
    QByteArray body;
    const char* error;  // null: read
  };
  const std::vector<Case> cases = {
      {"no block", QByteArray("just a program"), "No Version Info Available."},
      {"cut short", truncated, "Cannot obtain version info."},
      {"no translation", TVerInfoRes::MakeBlock(Entries{{"\\", fixed}}), "No language info."},
      {"short fixed info",
       TVerInfoRes::MakeBlock(Entries{{"\\VarFileInfo\\Translation", translation}, {"\\", fixed.left(48)}}),
       "No fixed file info"},
      {"no fixed info", TVerInfoRes::MakeBlock(Entries{{"\\VarFileInfo\\Translation", translation}}),
       "No fixed file info"},
      {"whole", TVerInfoRes::MakeBlock(Entries{{"\\VarFileInfo\\Translation", translation}, {"\\", fixed}}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString file = WriteProgram(Home("program"), c.body);
    try {
      TVerInfoRes reader(file);
      // Reaching this line means the file was read, which is right only for the case without an
      // expected error. The handler below checks the opposite.
      ASSERT_EQ(c.error, nullptr);
      EXPECT_EQ(reader.GetFileVersion(), QStringLiteral("2.1.0.15"));
      EXPECT_EQ(reader.Flags(), (QStringList{"Pre-release", "Private build", "Special build", "Debug"}));
    } catch (const std::exception& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // The loop compares texts only, so the types are checked here. A missing file and a file without
  // a block give the same type. The empty body of "p2" still yields a file of filler bytes, not an
  // empty file.
  EXPECT_THROW(TVerInfoRes(QString::fromStdString(Home("missing"))), ENoVerInfoError);
  EXPECT_THROW(TVerInfoRes(WriteProgram(Home("p2"), QByteArray())), ENoVerInfoError);
  EXPECT_THROW(TVerInfoRes(WriteProgram(Home("p3"), TVerInfoRes::MakeBlock(Entries{{"\\", fixed}}))), EVerInfoError);
  EXPECT_THROW(TVerInfoRes(WriteProgram(Home("p4"),
                                        TVerInfoRes::MakeBlock(Entries{{"\\VarFileInfo\\Translation", translation}}))),
               eNoFixeVerInfo);
}

// The reader's error must come out of ShowAbout before any box appears, and Guarded turns it into
// the one text shown.
TEST_F(About, AProgramWithoutTheBlockShowsTheErrorAndNoBox) {
  const QString file = WriteProgram(Home("plain"), QByteArray("no stamp here"));
  bool shown = false;
  auto when = test::WhenModal<TfrmAbout>([&](TfrmAbout& box) {
    shown = true;
    box.reject();
  });
  EXPECT_FALSE(kvdb::ui::Guarded([&] { ShowAbout(nullptr, file); }));
  QTest::qWait(30);
  EXPECT_FALSE(shown);
  EXPECT_EQ((*ui_).Texts("error"), QStringList{QStringLiteral("No Version Info Available.")});
}

// The click returns only after the fade has finished, so the elapsed time, the recorded opacities
// and the closed state can all be checked straight away. The opacities are steps out of 255, from
// 200 down to 25.
TEST_F(About, OkFadesTheBoxOutThenClosesIt) {
  TfrmAbout box;
  box.show();
  QElapsedTimer clock;
  clock.start();
  QTest::mouseClick(box.OkButton(), Qt::LeftButton);
  EXPECT_GE(clock.elapsed(), 150);
  const QList<double> expected = {200 / 255.0, 150 / 255.0, 100 / 255.0, 50 / 255.0, 25 / 255.0};
  EXPECT_EQ(box.FadeSteps(), expected);
  EXPECT_EQ(box.result(), QDialog::Accepted);
  EXPECT_FALSE(box.isVisible());
}

TEST_F(Seeded, TheWindowsHaveTheirCaptionsTranslatedInEveryLanguage) {
  SeedInventory();
  const QRegularExpression key(R"(\(?\.[A-Za-z])");
  for (const char* language : {"English", "Danish", "Norwegian", "Swedish", "German", "French", "Spanish"}) {
    SCOPED_TRACE(language);
    // The language is set before the four windows are built, so their captions are created in it.
    UseLanguage(language);
    QStringList texts;
    // Gathers the title and the texts of all labels, buttons, actions and menus at any depth,
    // since findChildren searches the whole tree below the window.
    auto collect = [&](QWidget& w) {
      w.show();
      texts << w.windowTitle();
      for (QLabel* l : w.findChildren<QLabel*>()) texts << l->text();
      for (QAbstractButton* b : w.findChildren<QAbstractButton*>()) texts << b->text();
      for (QAction* a : w.findChildren<QAction*>()) texts << a->text();
      for (QMenu* m : w.findChildren<QMenu*>()) texts << m->title();
    };
    TfrmChart chart;
    chart.Fill(QString::fromLatin1(kChartCommands[0].sql));
    collect(chart);
    TfrmSearch search;
    collect(search);
    TfrmBarcodeFind barcode;
    collect(barcode);
    TfrmAbout about;
    collect(about);
    for (const QString& text : texts) EXPECT_FALSE(text.contains(key)) << text.toStdString();
    // Proves that texts were really collected; with an empty list the loop above would pass
    // without checking anything.
    EXPECT_TRUE(texts.contains(TranslateText(QStringLiteral(".btnFind"))));
  }
}

}  // namespace
}  // namespace korvalo

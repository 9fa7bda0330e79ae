// The grouping grid over a real table: columns from the fields, reading
// without moving the dataset, grouping on two levels with counts, sorting by
// type, the current record both ways, the group-by strip and the header
// menu, the column chooser, the layout round trip through QSettings, the
// .xlsx export read back, the printout and fitted widths.
#include "platform/ui/grid_view.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPageLayout>
#include <QPdfWriter>
#include <QPrinter>
#include <QProcess>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "platform/ui/grid_parts.h"
#include "platform/ui/text_codec.h"
#include "tests/support/qt/ui_test_support.h"
#include "tests/support/qt/xlsx_reader.h"

namespace kvdb {
namespace {

using test::ScopedServices;
using test::SessionSide;
using ui::GridView;

// GOODS: the rows every test starts from.
struct Good {
  const char* name;
  const char* category;  // null: no value
  const char* location;
  double price;
  const char* bought;  // "YYYY-MM-DD" or null
  int qty;
};
const Good kGoods[] = {
    {"Lamp", "Light", "Attic", 12.5, "2020-03-01", 2},
    {"chair", "Furniture", "Kitchen", 40, "2019-01-15", 4},
    {"Table", "Furniture", "Kitchen", 120, "2018-06-30", 1},
    {"Bulb", "Light", "Kitchen", 1.25, "2021-11-02", 2},
    {"Sofa", "Furniture", "Living", 300, nullptr, 1},
    {"Rug", nullptr, "Living", 80, "2022-02-02", 1},
    {"\xC9tag\xE8re", "Furniture", "Living", 95, "2017-05-05", 2},  // "Étagère" in Windows-1252
};

// Counts whatever the dataset tells its links, and its scroll events.
class CountingLink : public db::TDataLink {
 public:
  int calls = 0;

 protected:
  void ActiveChanged() override { ++calls; }
  void CheckBrowseMode() override { ++calls; }
  void DataSetChanged() override { ++calls; }
  void DataSetScrolled(int) override { ++calls; }
  void EditingChanged() override { ++calls; }
  void LayoutChanged() override { ++calls; }
  void RecordChanged(db::TField*) override { ++calls; }
  void UpdateData() override { ++calls; }
};

// A drop as the drag manager hands it to the widget under the mouse (the
// application routes drops only while a real drag runs).
void Deliver(QWidget* target, QDropEvent& event) { static_cast<QObject*>(target)->event(&event); }

class GridOverTable : public ::testing::Test {
 protected:
  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    GetEngineComponent();
    side_ = std::make_unique<SessionSide>(dir_.path(), "SESSION");
    auto t = side_->Table("GOODS");
    t->FieldDefs().Add("ID", db::ftAutoInc);
    t->FieldDefs().Add("NAME", db::ftString, 30);
    t->FieldDefs().Add("CATEGORY", db::ftString, 20);
    t->FieldDefs().Add("LOCATION", db::ftString, 20);
    t->FieldDefs().Add("PRICE", db::ftCurrency);
    t->FieldDefs().Add("BOUGHT", db::ftDate);
    t->FieldDefs().Add("QTY", db::ftInteger);
    t->IndexDefs().Add("", "ID", db::ixPrimary | db::ixUnique);
    t->CreateTable();
    t->Open();
    for (const Good& g : kGoods) Add(*t, g);
    t->Close();
    table_ = side_->Table("GOODS");
    source_.SetDataSet(table_.get());
    table_->Open();
  }
  void TearDown() override {
    grid_.reset();
    source_.SetDataSet(nullptr);
    table_.reset();
    side_.reset();
    FinalizeEngineComponent();
  }

  static void Add(TKVDBTable& t, const Good& g) {
    t.Append();
    t.FieldByName("NAME")->SetAsString(g.name);
    if (g.category) t.FieldByName("CATEGORY")->SetAsString(g.category);
    t.FieldByName("LOCATION")->SetAsString(g.location);
    t.FieldByName("PRICE")->SetAsCurrency(g.price);
    if (g.bought) t.FieldByName("BOUGHT")->SetAsString(g.bought);
    t.FieldByName("QTY")->SetAsInteger(g.qty);
    t.Post();
  }

  GridView& Grid() {
    if (!grid_) {
      grid_ = std::make_unique<GridView>();
      grid_->resize(700, 400);
      grid_->SetDataSource(&source_);
      grid_->show();
    }
    return *grid_;
  }
  int Col(const char* field) { return Grid().ColumnOfField(field); }
  std::string CurrentName() { return table_->FieldByName("NAME")->AsString(); }
  void MoveTo(const char* name) { ASSERT_TRUE(table_->Locate("NAME", {db::Value(name)}, 0)) << name; }
  // The names of the records, in shown order.
  std::string Names() {
    std::string out;
    const auto shown = Grid().VisibleColumns();
    const size_t name = std::find(shown.begin(), shown.end(), Col("NAME")) - shown.begin();
    for (const GridView::Line& l : Grid().Lines())
      if (!l.group) out += (out.empty() ? "" : " ") + ui::ToEngineText(l.cells[qsizetype(name)]);
    return out;
  }
  // The shown lines: "<level>:<group text>" or "<level>  <name>".
  std::vector<std::string> Outline() {
    std::vector<std::string> out;
    const auto shown = Grid().VisibleColumns();
    const size_t name = std::find(shown.begin(), shown.end(), Col("NAME")) - shown.begin();
    for (const GridView::Line& l : Grid().Lines())
      out.push_back(std::to_string(l.level) +
                    (l.group ? ":" + l.text.toStdString() : "  " + ui::ToEngineText(l.cells[qsizetype(name)])));
    return out;
  }

  test::TempDir dir_;
  ScopedServices services_;
  std::unique_ptr<SessionSide> side_;
  std::unique_ptr<TKVDBTable> table_;
  db::TDataSource source_;
  std::unique_ptr<GridView> grid_;
};

TEST_F(GridOverTable, ColumnsComeFromTheFieldsAndTheRowsAreReadWithoutMovingTheDataset) {
  MoveTo("Table");
  CountingLink counter;
  counter.SetDataSource(&source_);
  counter.calls = 0;  // the link's own start
  int scrolls = 0;
  table_->BeforeScroll = table_->AfterScroll = [&](db::TDataSet&) { ++scrolls; };

  GridView& g = Grid();
  ASSERT_EQ(g.ColumnCount(), 7);
  EXPECT_EQ(g.ColumnFieldName(1), "NAME");
  EXPECT_EQ(g.ColumnCaption(4), "PRICE");
  EXPECT_EQ(g.VisibleColumns(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(g.RecordCount(), 7);
  // Every way of reading the rows again leaves the dataset alone.
  g.Reload();
  g.GroupBy(Col("CATEGORY"));
  g.SortBy(Col("PRICE"), Qt::DescendingOrder);
  g.RebuildColumns();
  g.BeginUpdate();
  g.ClearColumns();
  g.RebuildColumns();
  g.EndUpdate();
  EXPECT_EQ(counter.calls, 0);
  EXPECT_EQ(scrolls, 0);
  EXPECT_EQ(CurrentName(), "Table");
  EXPECT_EQ(table_->RecNo(), 3);
  // The grid's current row is the dataset's record.
  const QModelIndex current = g.TreeView()->currentIndex();
  EXPECT_EQ(current.siblingAtColumn(Col("NAME")).data().toString(), "Table");
  EXPECT_EQ(g.CurrentRecord(), 2);

  // A reload asked for in the middle of an edit waits for its end.
  table_->Edit();
  table_->FieldByName("NAME")->SetAsString("Desk");
  g.Reload();
  EXPECT_EQ(table_->State(), db::dsEdit);
  table_->Post();
  EXPECT_EQ(Names(), "Lamp chair Desk Bulb Sofa Rug \xC9tag\xE8re");
  EXPECT_EQ(CurrentName(), "Desk");
  counter.SetDataSource(nullptr);
}

TEST_F(GridOverTable, GroupsNestOnTwoLevelsWithCountsAndFollowTheCurrentRecord) {
  GridView& g = Grid();
  g.GroupBy(Col("CATEGORY"));
  g.GroupBy(Col("LOCATION"));
  g.SortBy(Col("NAME"));
  EXPECT_EQ(g.GroupColumns(), (std::vector<int>{Col("CATEGORY"), Col("LOCATION")}));
  const std::vector<std::string> expected = {
      "0:CATEGORY: (1)",
      "1:LOCATION: Living (1)",
      "2  Rug",
      "0:CATEGORY: Furniture (4)",
      "1:LOCATION: Kitchen (2)",
      "2  chair",
      "2  Table",
      "1:LOCATION: Living (2)",
      "2  \xC9tag\xE8re",
      "2  Sofa",
      "0:CATEGORY: Light (2)",
      "1:LOCATION: Attic (1)",
      "2  Lamp",
      "1:LOCATION: Kitchen (1)",
      "2  Bulb",
  };
  EXPECT_EQ(Outline(), expected);

  // The tree: three groups on top, two below Furniture; collapsed but for
  // the current record's groups.
  QTreeView* view = g.TreeView();
  QAbstractItemModel* m = view->model();
  ASSERT_EQ(m->rowCount(), 3);
  const QModelIndex furniture = m->index(1, 0);
  EXPECT_EQ(m->rowCount(furniture), 2);
  EXPECT_EQ(m->data(furniture).toString(), "CATEGORY: Furniture (4)");
  EXPECT_TRUE(view->isExpanded(m->index(2, 0)));  // Lamp, the first record, is current
  EXPECT_FALSE(view->isExpanded(furniture));

  // The dataset moves: the grid opens its groups and shows the row.
  MoveTo("Sofa");
  ASSERT_TRUE(view->currentIndex().isValid());
  EXPECT_EQ(view->currentIndex().parent().parent(), furniture);
  EXPECT_TRUE(view->isExpanded(furniture));
  EXPECT_TRUE(view->isExpanded(view->currentIndex().parent()));
  // The grid moves: the dataset follows; a group row moves nothing.
  const QModelIndex chair = m->index(0, 0, m->index(0, 0, furniture));
  view->setCurrentIndex(chair);
  EXPECT_EQ(CurrentName(), "chair");
  view->setCurrentIndex(furniture);
  EXPECT_EQ(CurrentName(), "chair");

  // Enter or a double click on a record opens it; on a group row they
  // open or close the group.
  QSignalSpy activated(&g, &GridView::recordActivated);
  view->setCurrentIndex(chair);
  QTest::keyClick(view, Qt::Key_Return);
  EXPECT_EQ(activated.count(), 1);
  const QRect chair_rect = view->visualRect(chair.siblingAtColumn(Col("NAME")));
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, chair_rect.center());
  EXPECT_EQ(activated.count(), 2);
  EXPECT_EQ(CurrentName(), "chair");
  view->setCurrentIndex(furniture);
  QTest::keyClick(view, Qt::Key_Return);
  EXPECT_FALSE(view->isExpanded(furniture));
  EXPECT_EQ(activated.count(), 2);
  QTest::keyClick(view, Qt::Key_Return);
  EXPECT_TRUE(view->isExpanded(furniture));
  view->setCurrentIndex(chair);

  // An edit posted through the dataset shows at once.
  table_->Edit();
  table_->FieldByName("NAME")->SetAsString("Stool");
  table_->Post();
  EXPECT_EQ(m->data(chair.siblingAtColumn(Col("NAME"))).toString(), "Stool");

  // Collapse and expand; ungrouping gives the flat list back.
  g.CollapseAll();
  g.ExpandAll();
  EXPECT_TRUE(view->isExpanded(m->index(0, 0)));
  g.Ungroup(Col("CATEGORY"));
  EXPECT_EQ(g.GroupColumns(), (std::vector<int>{Col("LOCATION")}));
  g.ClearGrouping();
  EXPECT_EQ(m->rowCount(), 7);
}

TEST_F(GridOverTable, SortingFollowsTheTypeOfTheColumnAndIsStable) {
  GridView& g = Grid();
  struct Case {
    const char* field;
    Qt::SortOrder order;
    const char* names;
  };
  const Case cases[] = {
      // Text by the locale: case and accents do not put a name at the end.
      {"NAME", Qt::AscendingOrder, "Bulb chair \xC9tag\xE8re Lamp Rug Sofa Table"},
      {"NAME", Qt::DescendingOrder, "Table Sofa Rug Lamp \xC9tag\xE8re chair Bulb"},
      // Money by value, not by its text.
      {"PRICE", Qt::DescendingOrder, "Sofa Table \xC9tag\xE8re Rug chair Lamp Bulb"},
      // Dates by day; no date first.
      {"BOUGHT", Qt::AscendingOrder, "Sofa \xC9tag\xE8re Table chair Lamp Bulb Rug"},
      // Equal values keep the dataset's order, both ways.
      {"QTY", Qt::AscendingOrder, "Table Sofa Rug Lamp Bulb \xC9tag\xE8re chair"},
      {"QTY", Qt::DescendingOrder, "chair Lamp Bulb \xC9tag\xE8re Table Sofa Rug"},
      {nullptr, Qt::AscendingOrder, "Lamp chair Table Bulb Sofa Rug \xC9tag\xE8re"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field ? c.field : "none");
    g.SortBy(c.field ? Col(c.field) : -1, c.order);
    EXPECT_EQ(Names(), c.names);
  }
  // A click on a header sorts ascending, a second click descending.
  QHeaderView* header = g.TreeView()->header();
  const QPoint at(header->sectionViewportPosition(Col("PRICE")) + 10, header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(g.SortColumn(), Col("PRICE"));
  EXPECT_EQ(Names(), "Bulb Lamp chair Rug \xC9tag\xE8re Table Sofa");
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(g.SortOrder(), Qt::DescendingOrder);
  EXPECT_EQ(header->sortIndicatorSection(), Col("PRICE"));
  // Within groups the records sort; a grouping column sorted descending
  // turns its groups around.
  g.GroupBy(Col("LOCATION"));
  g.SortBy(Col("LOCATION"), Qt::DescendingOrder);
  std::vector<std::string> groups;
  for (const auto& l : g.Lines())
    if (l.group) groups.push_back(l.text.toStdString());
  EXPECT_EQ(groups, (std::vector<std::string>{"LOCATION: Living (3)", "LOCATION: Kitchen (3)", "LOCATION: Attic (1)"}));
}

TEST_F(GridOverTable, TheStripAndTheHeaderMenuGroupOrderAndUngroup) {
  GridView& g = Grid();
  g.SetGroupByBoxVisible(true);
  EXPECT_TRUE(g.GroupByBoxVisible());
  // "Group by this column" from the header's menu.
  std::unique_ptr<QMenu> menu(g.CreateHeaderMenu(Col("LOCATION")));
  QAction* group = nullptr;
  for (QAction* a : menu->actions())
    if (a->text() == "Group by this column") group = a;
  ASSERT_NE(group, nullptr);
  group->trigger();
  EXPECT_EQ(g.GroupColumns(), (std::vector<int>{Col("LOCATION")}));
  ui::GroupByStrip* strip = g.GroupStrip();
  EXPECT_EQ(strip->Captions(), QStringList{"LOCATION"});

  // A header dropped on the strip left of the first button groups outermost.
  auto drop = [&](int column, int x) {
    std::unique_ptr<QMimeData> mime(ui::GridColumnMimeData(column));
    QDropEvent event(QPointF(x, strip->height() / 2), Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    Deliver(strip, event);
  };
  drop(Col("CATEGORY"), 1);
  EXPECT_EQ(g.GroupColumns(), (std::vector<int>{Col("CATEGORY"), Col("LOCATION")}));
  EXPECT_EQ(strip->Captions(), (QStringList{"CATEGORY", "LOCATION"}));
  // Dropped at the far right: moves to the innermost level.
  QApplication::processEvents();
  drop(Col("CATEGORY"), strip->width() - 2);
  EXPECT_EQ(g.GroupColumns(), (std::vector<int>{Col("LOCATION"), Col("CATEGORY")}));

  // A button's menu removes its level.
  QApplication::processEvents();
  QToolButton* button = nullptr;
  for (QToolButton* b : strip->findChildren<QToolButton*>())
    if (b->text() == "LOCATION") button = b;
  ASSERT_NE(button, nullptr);
  for (QAction* a : button->menu()->actions())
    if (a->text() == "Remove grouping") a->trigger();
  EXPECT_EQ(g.GroupColumns(), (std::vector<int>{Col("CATEGORY")}));
  // The header's menu of a grouping column offers the removal instead.
  menu.reset(g.CreateHeaderMenu(Col("CATEGORY")));
  bool removed = false;
  for (QAction* a : menu->actions())
    if (a->text() == "Remove grouping") a->trigger(), removed = true;
  EXPECT_TRUE(removed);
  EXPECT_TRUE(g.GroupColumns().empty());
}

TEST_F(GridOverTable, TheColumnChooserShowsHiddenColumnsAgain) {
  GridView& g = Grid();
  g.SetColumnVisible(Col("ID"), false);
  std::unique_ptr<QMenu> menu(g.CreateHeaderMenu(Col("QTY")));
  for (QAction* a : menu->actions())
    if (a->text() == "Hide this column") a->trigger();
  EXPECT_FALSE(g.ColumnVisible(Col("QTY")));
  EXPECT_FALSE(g.TreeView()->header()->isSectionHidden(Col("NAME")));
  EXPECT_TRUE(g.TreeView()->header()->isSectionHidden(Col("QTY")));

  g.ShowColumnChooser();
  auto* chooser = qobject_cast<ui::ColumnChooser*>(g.ColumnChooser());
  ASSERT_NE(chooser, nullptr);
  EXPECT_TRUE(chooser->isVisible());
  auto listed = [&] {
    QStringList out;
    for (int i = 0; i < chooser->List()->count(); ++i) out << chooser->List()->item(i)->text();
    return out;
  };
  EXPECT_EQ(listed(), (QStringList{"ID", "QTY"}));
  chooser->List()->setCurrentRow(1);
  chooser->ShowCurrent();
  EXPECT_TRUE(g.ColumnVisible(Col("QTY")));
  EXPECT_EQ(listed(), QStringList{"ID"});
  // A header dropped on the chooser hides its column.
  std::unique_ptr<QMimeData> mime(ui::GridColumnMimeData(Col("PRICE")));
  QDropEvent event(QPointF(5, 5), Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  Deliver(chooser, event);
  EXPECT_FALSE(g.ColumnVisible(Col("PRICE")));
  EXPECT_EQ(listed(), (QStringList{"ID", "PRICE"}));
}

TEST_F(GridOverTable, TheLayoutRoundTripsThroughTheSettingsAndSurvivesMissingColumns) {
  test::TempDir config;
  // The user's configuration folder goes back to where it was afterwards.
  QDir previous = QFileInfo(QSettings("Korvalo", "korvalo").fileName()).dir();
  previous.cdUp();
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(config.path()));
  const QString key = "software/korvalo/Stock/frmMain.MainGrid";
  ASSERT_FALSE(GridView::HasStoredLayout(key));

  GridView& g = Grid();
  g.SetColumnVisible(Col("LOCATION"), false);
  g.MoveColumn(Col("PRICE"), 0);
  g.SetColumnWidth(Col("NAME"), 222);
  g.GroupBy(Col("CATEGORY"));
  g.SortBy(Col("BOUGHT"), Qt::DescendingOrder);
  g.SaveLayout(key);
  EXPECT_TRUE(GridView::HasStoredLayout(key));
  EXPECT_TRUE(QSettings("Korvalo", "korvalo").fileName().startsWith(QString::fromStdString(config.path())));
  const std::vector<GridView::Line> shown = g.Lines();

  // A second grid (the next start) gets it all back.
  GridView other;
  other.SetDataSource(&source_);
  EXPECT_FALSE(other.RestoreLayout("software/korvalo/Elsewhere/frmMain.MainGrid"));
  EXPECT_EQ(other.VisibleColumns().size(), 7u);
  ASSERT_TRUE(other.RestoreLayout(key));
  EXPECT_EQ(other.VisibleColumns(), g.VisibleColumns());
  EXPECT_EQ(other.ColumnPosition(Col("PRICE")), 0);
  EXPECT_FALSE(other.ColumnVisible(Col("LOCATION")));
  EXPECT_EQ(other.ColumnWidth(Col("NAME")), 222);
  EXPECT_EQ(other.GroupColumns(), std::vector<int>{Col("CATEGORY")});
  EXPECT_EQ(other.SortColumn(), Col("BOUGHT"));
  EXPECT_EQ(other.SortOrder(), Qt::DescendingOrder);
  ASSERT_EQ(other.Lines().size(), shown.size());
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(other.Lines()[i].text, shown[i].text);

  // A layout naming columns the dataset no longer has: those are passed
  // over, the rest applies.
  {
    QSettings s("Korvalo", "korvalo");
    s.beginGroup(key);
    const int n = s.beginReadArray("Columns");
    s.endArray();
    s.beginWriteArray("Columns");
    s.setArrayIndex(n);
    s.setValue("Field", "GONE");
    s.setValue("Width", 50);
    s.setValue("Visible", true);
    s.endArray();
    s.setValue("GroupBy", QStringList{"GONE", "LOCATION"});
    s.setValue("SortField", "ALSO_GONE");
    s.endGroup();
  }
  GridView third;
  third.SetDataSource(&source_);
  ASSERT_TRUE(third.RestoreLayout(key));
  EXPECT_EQ(third.ColumnCount(), 7);
  EXPECT_EQ(third.ColumnWidth(Col("NAME")), 222);
  EXPECT_EQ(third.GroupColumns(), std::vector<int>{Col("LOCATION")});
  EXPECT_EQ(third.SortColumn(), -1);
  unsetenv("XDG_CONFIG_HOME");
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, previous.path());
}

TEST_F(GridOverTable, TheExportWritesTheGridAsShownAndReportsAnUnwritablePath) {
  GridView& g = Grid();
  g.SetColumnVisible(Col("ID"), false);
  g.SetColumnVisible(Col("LOCATION"), false);
  g.SetColumnVisible(Col("QTY"), false);
  g.MoveColumn(Col("PRICE"), 0);
  g.GroupBy(Col("CATEGORY"));
  g.SortBy(Col("PRICE"), Qt::DescendingOrder);
  const std::string path = dir_.path() + "/goods.xlsx";
  g.ExportToXlsx(QString::fromStdString(path));

  const test::XlsxSheet sheet = test::ReadXlsxSheet(path);
  const std::vector<std::vector<QString>> expected = {
      {"PRICE", "NAME", "CATEGORY", "BOUGHT"},
      {"CATEGORY: (1)"},
      {"80", "Rug", "", "44594"},
      {"CATEGORY: Furniture (4)"},
      {"300", "Sofa", "Furniture", ""},
      {"120", "Table", "Furniture", "43281"},
      {"95", "\u00C9tag\u00E8re", "Furniture", "42860"},
      {"40", "chair", "Furniture", "43480"},
      {"CATEGORY: Light (2)"},
      {"12.5", "Lamp", "Light", "43891"},
      {"1.25", "Bulb", "Light", "44502"},
  };
  ASSERT_EQ(sheet.rows.size(), expected.size());
  for (size_t r = 0; r < expected.size(); ++r)
    for (size_t c = 0; c < 4; ++c)
      EXPECT_EQ(sheet.Cell(r, c), c < expected[r].size() ? expected[r][c] : QString()) << r << "," << c;
  // Records nest below their group row.
  EXPECT_EQ(sheet.outline_levels[1], 0);
  EXPECT_EQ(sheet.outline_levels[2], 1);
  // Dates carry a date format (a style of their own).
  EXPECT_NE(sheet.styles[5][3], 0);

  // Places that cannot take the file: the error names the path; nothing is left.
  struct Bad {
    std::string path;
  };
  const Bad bad[] = {{dir_.path() + "/missing/folder/goods.xlsx"}, {dir_.path()}};
  for (const Bad& b : bad) {
    try {
      g.ExportToXlsx(QString::fromStdString(b.path));
      ADD_FAILURE() << "no error for " << b.path;
    } catch (const ui::EGridError& e) {
      EXPECT_NE(std::string(e.what()).find(b.path), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(QDir(QString::fromStdString(dir_.path() + "/missing")).exists());
}

// The share of pixels of `image` in `rect` that are not white.
double Ink(const QImage& image, const QRect& rect) {
  int ink = 0, all = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x, ++all) ink += image.pixel(x, y) != qRgb(255, 255, 255);
  return all ? double(ink) / all : 0;
}

TEST_F(GridOverTable, ThePrintoutDrawsHeadingsGroupsAndRowsPageAfterPage) {
  GridView& g = Grid();
  g.GroupBy(Col("CATEGORY"));
  const QPageLayout a4(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(12.7, 12.7, 12.7, 12.7),
                       QPageLayout::Millimeter);
  constexpr int kDpi = 96;
  std::vector<QImage> pages = g.RenderPages(a4, kDpi);
  ASSERT_EQ(pages.size(), 1u);
  const QRect paint = a4.paintRectPixels(kDpi);
  const int header = int(5.08 * kDpi / 25.4);
  // Nothing in the margins, nor in the header band without a title; the
  // heading band is grey across the page.
  EXPECT_EQ(Ink(pages[0], QRect(0, 0, pages[0].width(), paint.top() - 1)), 0);
  EXPECT_EQ(Ink(pages[0], QRect(paint.left(), paint.top(), paint.width(), header - 1)), 0);
  g.SetPrintTitle("Stock");
  EXPECT_GT(Ink(g.RenderPages(a4, kDpi)[0], QRect(paint.left(), paint.top(), paint.width(), header - 1)), 0);
  EXPECT_EQ(pages[0].pixel(paint.right() - 3, paint.top() + header + 2), qRgb(0xd4, 0xd4, 0xd4));
  // Ten lines (three groups, seven records) below it, then white paper.
  const int rows_ink_top = paint.top() + header;
  EXPECT_GT(Ink(pages[0], QRect(paint.left(), rows_ink_top, paint.width(), 150)), 0.05);
  EXPECT_EQ(Ink(pages[0], QRect(paint.left(), rows_ink_top + 400, paint.width(), 300)), 0);

  // Many rows run over several pages; the printer gets the same pages.
  table_->Close();
  {
    auto t = side_->Table("GOODS");
    t->Open();
    for (int i = 0; i < 150; ++i) Add(*t, {"More", "Bulk", "Store", double(i), nullptr, i});
  }
  table_->Open();
  pages = g.RenderPages(a4, kDpi);
  EXPECT_GE(pages.size(), 3u);
  const std::string pdf = dir_.path() + "/grid.pdf";
  QPdfWriter writer(QString::fromStdString(pdf));
  writer.setResolution(kDpi);
  writer.setPageLayout(a4);
  EXPECT_EQ(size_t(g.Print(writer)), pages.size());
  std::ifstream in(pdf, std::ios::binary);
  std::string head(4, '\0');
  in.read(head.data(), 4);
  EXPECT_EQ(head, "%PDF");

  // The preview hands the hook a printer with the grid's margins.
  QMarginsF margins;
  int printed = 0;
  GridView::SetPreviewHook([&](QPrinter& printer) {
    margins = printer.pageLayout().margins(QPageLayout::Millimeter);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(dir_.path() + "/preview.pdf"));
    printed = g.Print(printer);
  });
  g.PrintPreview();
  GridView::SetPreviewHook(nullptr);
  EXPECT_NEAR(margins.left(), 12.7, 0.01);
  EXPECT_NEAR(margins.top(), 12.7, 0.01);
  EXPECT_GE(printed, 3);
}

TEST_F(GridOverTable, FittedWidthsHoldTheTextsAndTheFirstColumnTheGroupIndentation) {
  GridView& g = Grid();
  g.FitColumns();
  const QFontMetrics fm(g.TreeView()->font());
  EXPECT_GE(g.ColumnWidth(Col("NAME")), fm.horizontalAdvance(ui::FromEngineText("\xC9tag\xE8re")));
  EXPECT_GE(g.ColumnWidth(Col("LOCATION")), fm.horizontalAdvance("Kitchen"));
  EXPECT_LT(g.ColumnWidth(Col("QTY")), g.ColumnWidth(Col("LOCATION")) * 3);
  const int first = g.ColumnWidth(Col("ID"));
  g.GroupBy(Col("CATEGORY"));
  g.GroupBy(Col("LOCATION"));
  g.FitColumns();
  // Two levels of groups and the expand sign's own column.
  EXPECT_EQ(g.ColumnWidth(Col("ID")), first + 3 * g.TreeView()->indentation());
  // Fitted to the grid's width, the shown columns fill it exactly.
  g.SetFitToWidth(true);
  QApplication::processEvents();
  QHeaderView* header = g.TreeView()->header();
  auto shown_total = [&] {
    int total = 0;
    for (int c : g.VisibleColumns()) total += header->sectionSize(c);
    return total;
  };
  EXPECT_EQ(shown_total(), g.TreeView()->viewport()->width());
  // A column widened by hand keeps its share; the others make room.
  const int before = g.ColumnWidth(Col("NAME"));
  header->resizeSection(Col("NAME"), header->sectionSize(Col("NAME")) + 60);
  QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, QPoint(2, 2));
  QApplication::processEvents();
  EXPECT_GT(g.ColumnWidth(Col("NAME")), before);
  EXPECT_EQ(shown_total(), g.TreeView()->viewport()->width());
}

// Fitted into a narrow grid and grouped two levels deep, no column is cut
// below its caption, and the ID column shows its widest number whole beside
// the group indents; what does not fit scrolls sideways.
TEST_F(GridOverTable, AFittedNarrowGridCutsNoCaptionAndNoNumber) {
  // IDs of three digits, as a used database has.
  for (int i = 0; i < 120; ++i) Add(*table_, {"Spare", "Tools", "Shed", 1.5, nullptr, 1});
  GridView& g = Grid();
  g.GroupBy(Col("CATEGORY"));
  g.GroupBy(Col("LOCATION"));
  g.SetFitToWidth(true);
  g.resize(320, 300);
  QApplication::processEvents();
  QHeaderView* header = g.TreeView()->header();
  const QFontMetrics cells(g.TreeView()->font());
  const QFontMetrics heads(header->font());
  for (int c : g.VisibleColumns())
    EXPECT_GE(header->sectionSize(c), heads.horizontalAdvance(g.ColumnCaption(c))) << g.ColumnCaption(c).toStdString();
  const int id_width = cells.horizontalAdvance(QString::number(table_->RecordCount()));
  EXPECT_GE(header->sectionSize(Col("ID")), id_width + 3 * g.TreeView()->indentation());
  int total = 0;
  for (int c : g.VisibleColumns()) total += header->sectionSize(c);
  if (total > g.TreeView()->viewport()->width()) EXPECT_GT(g.TreeView()->horizontalScrollBar()->maximum(), 0);

  // Printed with the columns as narrow as they fit on screen, every ID reads
  // whole.
  g.SetFitToWidth(false);
  g.FitColumns();
  const std::string pdf = dir_.path() + "/narrow.pdf";
  {
    QPdfWriter writer(QString::fromStdString(pdf));
    writer.setResolution(96);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(12.7, 12.7, 12.7, 12.7),
                                     QPageLayout::Millimeter));
    ASSERT_GE(g.Print(writer), 1);
  }
  QProcess text;
  text.start("pdftotext", {"-layout", QString::fromStdString(pdf), "-"});
  ASSERT_TRUE(text.waitForFinished(30000));
  const QString printed = QString::fromUtf8(text.readAllStandardOutput());
  EXPECT_FALSE(printed.contains(QChar(0x2026))) << printed.left(2000).toStdString();
  EXPECT_TRUE(printed.contains(QString::number(table_->RecordCount()))) << printed.left(2000).toStdString();
}

// Ten thousand records grouped on two levels: every record lands in one
// group of each level, the counts add up, and the times are reported.
TEST(GridScale, TenThousandRecordsGroupOnTwoLevels) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  test::TempDir dir;
  GetEngineComponent();
  {
    SessionSide side(dir.path(), "SESSION");
    auto t = side.Table("BIG");
    t->FieldDefs().Add("ID", db::ftAutoInc);
    t->FieldDefs().Add("NAME", db::ftString, 40);
    t->FieldDefs().Add("CATEGORY", db::ftString, 20);
    t->FieldDefs().Add("LOCATION", db::ftString, 20);
    t->FieldDefs().Add("PRICE", db::ftCurrency);
    t->FieldDefs().Add("BOUGHT", db::ftDate);
    t->IndexDefs().Add("", "ID", db::ixPrimary | db::ixUnique);
    t->CreateTable();
    t->Open();
    constexpr int kRecords = 10000, kCategories = 20, kLocations = 50;
    side.database->StartTransaction();
    for (int i = 0; i < kRecords; ++i) {
      t->Append();
      t->FieldByName("NAME")->SetAsString("Item " + std::to_string((i * 7919) % kRecords));
      t->FieldByName("CATEGORY")->SetAsString("Category " + std::to_string(i % kCategories));
      t->FieldByName("LOCATION")->SetAsString("Room " + std::to_string((i / kCategories) % kLocations));
      t->FieldByName("PRICE")->SetAsCurrency(i % 997 + 0.5);
      t->FieldByName("BOUGHT")->SetAsDateTime(40000 + i % 3000);
      t->Post();
    }
    side.database->Commit();
    t->First();
    db::TDataSource source;
    source.SetDataSet(t.get());

    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::time_point from) {
      return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    };
    GridView grid;
    grid.resize(900, 600);
    auto start = Clock::now();
    grid.SetDataSource(&source);
    const double read = ms(start);
    start = Clock::now();
    grid.BeginUpdate();
    grid.GroupBy(grid.ColumnOfField("CATEGORY"));
    grid.GroupBy(grid.ColumnOfField("LOCATION"));
    grid.SortBy(grid.ColumnOfField("NAME"));
    grid.EndUpdate();
    const double group = ms(start);
    start = Clock::now();
    grid.Reload();
    const double reload = ms(start);
    std::printf("[ figures  ] 10000 records: read %.1f ms, grouped on two levels and sorted %.1f ms, reload %.1f ms\n",
                read, group, reload);

    ASSERT_EQ(grid.RecordCount(), kRecords);
    int top = 0, second = 0, records = 0, top_sum = 0;
    for (const GridView::Line& l : grid.Lines()) {
      if (l.group && l.level == 0) {
        ++top;
        top_sum += l.text.section('(', -1).chopped(1).toInt();
      }
      second += l.group && l.level == 1;
      records += !l.group;
    }
    EXPECT_EQ(top, kCategories);
    EXPECT_EQ(top_sum, kRecords);
    EXPECT_EQ(second, kCategories * kLocations);
    EXPECT_EQ(records, kRecords);
    EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 1);
    source.SetDataSet(nullptr);
  }
  FinalizeEngineComponent();
}

}  // namespace
}  // namespace kvdb

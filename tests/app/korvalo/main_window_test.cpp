// The main window over a database: the first start's columns and captions,
// grouping with group rows and counts, the layout kept per database, the
// record position, every command through its QAction, the preview with the
// current item's picture, the .xlsx export read back, and every window in
// each of the seven languages without an untranslated caption key.
#include "app/korvalo/main_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QBuffer>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPrinter>  // before the grid, whose preview hook names it
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTabWidget>
#include <QToolBar>
#include <filesystem>

#include "app/korvalo/item_editor.h"
#include "app/korvalo/login_dialog.h"
#include "app/korvalo/lookup_list_editor.h"
#include "app/korvalo/panels.h"
#include "app/korvalo/picture_control.h"
#include "app/korvalo/preview_panel.h"
#include "app/korvalo/repair_log_dialog.h"
#include "app/korvalo/report_holder.h"
#include "app/korvalo/splash.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "platform/ui/grid_view.h"
#include "tests/app/korvalo/korvalo_test_support.h"
#include "tests/app/korvalo/sample_data.h"
#include "tests/support/qt/xlsx_reader.h"

namespace korvalo {
namespace {

using test::AddLookup;

// Input for one ITEM row. category and status take ids returned by AddLookup, and 0 means the item
// has no value of that kind.
struct Item {
  const char* name;
  int32_t category;
  int32_t status;
  const char* serial;
};

// Posts one row and returns its id. The price is fixed at 12.5 for each item, so tests that need
// another price must set it themselves.
int32_t AddItem(const Item& item) {
  auto t = NewTable("ITEM");
  t->Append();
  t->FieldByName("ITEMNAME")->SetAsString(item.name);
  // A zero id leaves the field untouched instead of storing 0, which would point at a lookup row.
  // The Monitor of AddThreeItems gets its missing status this way.
  if (item.category) t->FieldByName("ICATEGORY")->SetAsInteger(item.category);
  if (item.status) t->FieldByName("ISTATUS")->SetAsInteger(item.status);
  t->FieldByName("SERIALNUMBER")->SetAsString(item.serial);
  t->FieldByName("CURRENTPRICE")->SetAsFloat(12.5);
  t->Post();
  // The id is read from the same table object after Post, which relies on the cursor still
  // standing on the new row.
  return t->FieldByName("IITEM")->AsInteger();
}

// Encodes a plain one-colour picture in memory, so no image file is needed. JPEG is lossy, but it
// keeps the pixel size, and that is what the preview test compares.
QByteArray Jpeg(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::darkGreen);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  // The buffer writes straight into bytes and has to be open for writing before save can use it.
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG");
  return bytes;
}

// Links the picture to its item through IITEM, so the item must have been added first and its id
// kept.
void AddPicture(int32_t item, const QByteArray& bytes) {
  auto t = NewTable("IMAGES");
  t->Append();
  t->FieldByName("IITEM")->SetAsInteger(item);
  t->FieldByName("CAPTION")->SetAsString("photo.jpg");
  t->FieldByName("IMAGE")->SetAsBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  t->Post();
}

// The captions of the visible columns, left to right.
QStringList VisibleCaptions(const kvdb::ui::GridView& grid) {
  // VisibleColumns yields column indexes in display order, which are not positions in the returned
  // list; each index is turned into its caption here.
  QStringList captions;
  for (int c : grid.VisibleColumns()) captions << grid.ColumnCaption(c);
  return captions;
}

// Base of the tests below. The window is built on first use, so a test can fill the database first
// and can close and reopen the window to imitate a second run. Dialog answers and recorded calls
// go through the base fixture's ui_.
class MainWindow : public test::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    // Both hooks are global and capture this fixture, so TearDown has to remove them before the
    // fixture is destroyed.
    kvdb::ui::GridView::SetPreviewHook([this](QPrinter&) { ++previews_; });
    SetImagePreviewHook([this](TfrmImagePreview& w) { preview_titles_ << w.windowTitle(); });
  }
  void TearDown() override {
    // The window goes first, while the hooks and whatever the base fixture set up still exist; its
    // destruction stores the layout and so still does work.
    window_.reset();
    kvdb::ui::GridView::SetPreviewHook(nullptr);
    SetImagePreviewHook(nullptr);
    WindowFixture::TearDown();
  }
  // Three items: two computers, one piece of furniture.
  void AddThreeItems() {
    // The ids land in ids_ in the order Laptop, Desk, Monitor, so ids_[1] is the Desk. The Monitor
    // has no status, which leaves one item outside the "In use" group.
    const int32_t computers = AddLookup("CATEGORY", "Computers");
    const int32_t furniture = AddLookup("CATEGORY", "Furniture");
    const int32_t in_use = AddLookup("STATUS", "In use");
    ids_.push_back(AddItem({"Laptop", computers, in_use, "SN-1"}));
    ids_.push_back(AddItem({"Desk", furniture, in_use, "SN-2"}));
    ids_.push_back(AddItem({"Monitor", computers, 0, "SN-3"}));
  }
  // Creates and shows the window at the first call and returns the same one afterwards. After
  // CloseWindow the next call builds a new window, which reads the stored layout and the rows
  // present by then.
  TfrmMain& Window() {
    if (!window_) {
      window_ = std::make_unique<TfrmMain>();
      window_->show();
    }
    return *window_;
  }
  // Destroys the window, so references obtained from Window() before this call must not be used
  // any more.
  void CloseWindow() { window_.reset(); }
  // Goes through Window(), so asking for the status also creates the window when there is none.
  QString Status() { return Window().StatusText(0)->text(); }

  std::unique_ptr<TfrmMain> window_;
  std::vector<int32_t> ids_;
  // Counts over the whole test and is not reset between commands, so a check for 1 holds only
  // while a single print preview has been asked for.
  int previews_ = 0;
  QStringList preview_titles_;
};

TEST_F(MainWindow, FirstStartShowsTheDefaultColumnsWithTranslatedCaptions) {
  AddThreeItems();
  TfrmMain& w = Window();
  // Nothing has been stored for this database yet, so the window falls back to its default
  // columns.
  EXPECT_TRUE(w.LayoutMissing());
  EXPECT_EQ(w.windowTitle(), "Korvalo [ Default ]");
  std::vector<std::string> fields;
  for (int c : w.Grid()->VisibleColumns()) fields.push_back(w.Grid()->ColumnFieldName(c));
  // Stops the test on a wrong count, because the loop below indexes fields up to 5.
  ASSERT_EQ(fields.size(), 6u);
  // Field names are compared without regard to case; their order is the display order and must
  // match exactly.
  const char* expected[] = {"ID", "ITEMNAME", "category", "SERIALNUMBER", "LOCATION", "STATUS"};
  for (size_t i = 0; i < 6; ++i)
    EXPECT_TRUE(QString::fromStdString(fields[i]).compare(expected[i], Qt::CaseInsensitive) == 0) << fields[i];
  EXPECT_EQ(VisibleCaptions(*w.Grid()),
            (QStringList{"ID", "Item name", "Category", "Serial number", "Location", "Status"}));
  // Hidden columns keep translated captions too; user fields show their own names.
  EXPECT_EQ(w.Grid()->ColumnCaption(w.Grid()->ColumnOfField("MANUFACTURER")), "Manufacturer");
  EXPECT_EQ(w.Grid()->ColumnCaption(w.Grid()->ColumnOfField("WEBSITE")), "Website");
  EXPECT_EQ(w.Grid()->RecordCount(), 3);
}

// The entries of a menu as shown: "-" for a line, "Title >" for a sub-menu.
QStringList Entries(const QMenu& menu) {
  // Hidden entries are skipped before anything else, so a command that is switched off for this
  // machine leaves no trace in the list.
  QStringList entries;
  for (QAction* a : menu.actions()) {
    if (!a->isVisible()) continue;
    if (a->isSeparator())
      entries << "-";
    else if (a->menu())
      entries << a->text() + " >";
    else
      entries << a->text();
  }
  return entries;
}

TEST_F(MainWindow, MenusAndToolBarOfferOnlyCommandsThatExist) {
  TfrmMain& w = Window();
  std::map<QString, QStringList> menus;
  // Keyed by title, so the comparison covers which menus exist and the order inside each, but not
  // the order of the menus along the bar. Each action of the bar must own a menu, since it is
  // dereferenced here.
  for (QAction* a : w.menuBar()->actions()) menus[a->text()] = Entries(*a->menu());
  // The two helper programs are looked up on the machine running the test. When neither is found,
  // the expected Tools menu shrinks to "Import", "-" and "Backup >".
  const bool calc = !FindCalculator().isEmpty(), editor = !FindTextEditor().isEmpty();
  QStringList tools;
  if (calc) tools << "Calculator";
  if (editor) tools << "Text editor";
  tools << "Import"
        << "-"
        << "Backup >";
  const std::map<QString, QStringList> expected = {
      {"File", {"Database", "Options", "Change password", "Save as >", "-", "Exit"}},
      {"View", {"Reports >", "Charts >", "-", "Show group box", "Choose columns", "-", "Refresh"}},
      {"Record", {"First", "Next", "Previous", "Last"}},
      {"Actions", {"Export to Excel", "Search", "Delete item", "Lookup lists >"}},
      {"Tools", tools},
      {"Help", {"Help", "www.korvalo.org/about", "Korvalo on the web", "E-mail support", "-", "About Korvalo"}},
  };
  // Comparing whole maps also fails on an extra menu or an extra entry, so a new command has to be
  // added to the table above.
  EXPECT_EQ(menus, expected);
  // Both exports are reached through File > Save as.
  auto* save_as = w.findChild<QMenu*>("mnuSaveAs");
  ASSERT_NE(save_as, nullptr);
  EXPECT_EQ(Entries(*save_as), (QStringList{"Save as HTML", "Save as XML"}));
  for (QAction* a : save_as->actions()) EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
  QStringList bar;
  for (QAction* a : w.MainToolBar()->actions()) bar << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(bar, (QStringList{"New item", "Search", "Find by barcode", "Print list", "Export to Excel", "Refresh",
                              "Chart", "Reports", "-", "www.korvalo.org"}));
  for (QAction* a : w.MainToolBar()->actions())
    EXPECT_TRUE(a->isSeparator() || !a->icon().isNull()) << a->text().toStdString();
  EXPECT_EQ(Entries(*w.GridPopupMenu()),
            (QStringList{"New item", "Open item", "Delete item", "-", "Export to Excel", "-", "Group by >"}));
}

TEST_F(MainWindow, GroupingShowsGroupRowsWithCounts) {
  AddThreeItems();
  TfrmMain& w = Window();
  w.Action(".mnuGroupByCategory")->trigger();
  // The loop below is only meaningful once exactly one grouping level is in place, hence the
  // assertion.
  ASSERT_EQ(w.Grid()->GroupColumns(), std::vector<int>{w.Grid()->ColumnOfField("category")});
  QStringList groups;
  int records = 0;
  // Lines mixes group rows and record rows in display order. Here it holds five: two group rows
  // and three records, Laptop and Monitor under Computers and Desk under Furniture.
  for (const auto& line : w.Grid()->Lines()) {
    if (line.group)
      groups << line.text;
    else
      ++records;
  }
  EXPECT_EQ(groups, (QStringList{"Category: Computers (2)", "Category: Furniture (1)"}));
  EXPECT_EQ(records, 3);
  // Another field becomes the first level; the first one moves in.
  w.Action(".mnuGroupByStatus")->trigger();
  // The latest grouping is put in front: STATUS becomes the outer level and category, grouped
  // first, the inner one.
  EXPECT_EQ(w.Grid()->GroupColumns(),
            (std::vector<int>{w.Grid()->ColumnOfField("STATUS"), w.Grid()->ColumnOfField("category")}));
}

TEST_F(MainWindow, TheLayoutIsKeptPerDatabaseAcrossRuns) {
  AddThreeItems();
  {
    TfrmMain& w = Window();
    // These references die with CloseWindow at the end of the block; the second run below fetches
    // its own.
    kvdb::ui::GridView& g = *w.Grid();
    g.SetColumnVisible(g.ColumnOfField("SERIALNUMBER"), false);
    g.SetColumnVisible(g.ColumnOfField("MANUFACTURER"), true);
    // Moves the item name to the front, which is why its German caption is expected first after
    // the restart.
    g.MoveColumn(g.ColumnOfField("ITEMNAME"), 0);
    w.Action(".mnuGroupByStatus")->trigger();
    CloseWindow();  // the layout is stored as the window goes
  }
  // The layout is stored under a key made from the database name, so another database would not
  // pick it up.
  EXPECT_TRUE(kvdb::ui::GridView::HasStoredLayout(TfrmMain::LayoutKey("Default")));
  UseLanguage("German");  // captions are translated again at the next start
  TfrmMain& w = Window();
  EXPECT_FALSE(w.LayoutMissing());
  EXPECT_EQ(VisibleCaptions(*w.Grid()).first(), "Bezeichnung");
  EXPECT_TRUE(VisibleCaptions(*w.Grid()).contains("Hersteller"));
  EXPECT_EQ(w.Grid()->ColumnVisible(w.Grid()->ColumnOfField("SERIALNUMBER")), false);
  EXPECT_EQ(w.Grid()->GroupColumns(), std::vector<int>{w.Grid()->ColumnOfField("STATUS")});
  // A refresh keeps what the user made of the columns.
  w.Grid()->SetColumnVisible(w.Grid()->ColumnOfField("MODEL"), true);
  w.Action(".mnuRefresh")->trigger();
  EXPECT_TRUE(w.Grid()->ColumnVisible(w.Grid()->ColumnOfField("MODEL")));
  EXPECT_FALSE(w.Grid()->ColumnVisible(w.Grid()->ColumnOfField("SERIALNUMBER")));
}

TEST_F(MainWindow, TheStatusShowsTheRecordPosition) {
  // The first window is opened over an empty database, which gives position 0 rather than 1.
  EXPECT_EQ(Status(), "0 of 0");
  Window().Action(".mnuDeleteItem")->trigger();  // nothing to delete: no question
  EXPECT_TRUE(ui_->calls.empty());
  // The empty window is closed so that the next Status() builds one that loads the three new rows.
  CloseWindow();
  AddThreeItems();
  EXPECT_EQ(Status(), "1 of 3");
  struct Step {
    const char* key;
    const char* status;
  } steps[] = {{".mnuLast", "3 of 3"}, {".mnuPrior", "2 of 3"}, {".mnuFirst", "1 of 3"}, {".mnuNext", "2 of 3"}};
  // Each step starts where the one before ended: from 1, Last gives 3, Prior 2, First 1 and Next
  // 2. Reordering the steps changes the expected texts.
  for (const Step& s : steps) {
    Window().Action(s.key)->trigger();
    EXPECT_EQ(Status(), s.status) << s.key;
  }
  EXPECT_EQ(Window().StatusText(1)->text(), "..");
  EXPECT_EQ(Window().StatusText(2)->text(), "..");
}

TEST_F(MainWindow, ThePreviewShowsTheCurrentItemAndReadsItsPictureWhenShown) {
  AddThreeItems();
  // Only the Desk gets a picture, so the Laptop shows the empty case and moving to the next item
  // shows the loaded one.
  AddPicture(ids_[1], Jpeg({120, 80}));
  TfrmMain& w = Window();
  PreviewPanel& p = *w.Preview();
  EXPECT_EQ(p.FieldText("ITEMNAME"), "Laptop");
  EXPECT_EQ(p.FieldText("category"), "Computers");
  EXPECT_FALSE(p.Image()->Picture().HasGraphic());
  w.Action(".mnuNext")->trigger();
  EXPECT_EQ(p.FieldText("ITEMNAME"), "Desk");
  EXPECT_EQ(p.FieldText("SERIALNUMBER"), "SN-2");
  ASSERT_TRUE(p.Image()->Picture().HasGraphic());
  EXPECT_EQ(p.Image()->Picture().image.size(), QSize(120, 80));
  // A double click on the picture opens the preview window.
  p.Image()->OnDblClick();
  EXPECT_EQ(preview_titles_, QStringList{"Preview"});

  // While the panel is hidden, moving reads no picture; showing it reads one.
  p.hide();
  // Taken after the panel is hidden, as the baseline for the two moves that follow.
  const int reads = p.PictureReads();
  w.Action(".mnuLast")->trigger();
  w.Action(".mnuFirst")->trigger();
  EXPECT_EQ(p.PictureReads(), reads);
  p.show();
  // Showing the panel costs exactly one read, for the item current at that time. That is the
  // Laptop, which has no picture, so the counter counts lookups and not pictures found.
  EXPECT_EQ(p.PictureReads(), reads + 1);
}

// The texts of the first sheet of an .xlsx file, one line per row.
QString XlsxTexts(const QString& file) {
  QStringList lines;
  // Cells are joined with "|", so a search for a text cannot match across two neighbouring cells
  // by accident.
  for (const auto& row : kvdb::test::ReadXlsxSheet(file.toStdString()).rows)
    lines << QStringList(row.begin(), row.end()).join("|");
  return lines.join("\n");
}

TEST_F(MainWindow, ExportWritesTheGridAsShown) {
  AddThreeItems();
  TfrmMain& w = Window();
  w.Action(".mnuGroupByCategory")->trigger();
  // The answer has no extension, yet the file is looked for as items.xlsx, so the export has to
  // append it. Answers are queued before the trigger because the command asks for the name while
  // it runs.
  ui_->text_answers.push_back(QString::fromStdString(dir_.File("items")));
  w.Action(".mnuExportToExcel")->trigger();
  ASSERT_TRUE(ui_->Texts("error").isEmpty()) << ui_->Texts("error").join("\n").toStdString();
  const QString file = QString::fromStdString(dir_.File("items.xlsx"));
  ASSERT_TRUE(QFile::exists(file));
  const QString texts = XlsxTexts(file);
  // The group rows are expected with their counts, as the grid shows them, next to the plain
  // record texts.
  for (const char* text : {"Item name", "Serial number", "Laptop", "Desk", "Monitor", "SN-3", "Category: Computers (2)",
                           "Category: Furniture (1)"})
    EXPECT_TRUE(texts.contains(text)) << text;
  EXPECT_FALSE(texts.contains("Manufacturer"));  // hidden columns stay out

  // A file that cannot be written shows why.
  ui_->text_answers.push_back(QString::fromStdString(dir_.File("no/such/folder/items.xlsx")));
  w.Action(".mnuExportToExcel")->trigger();
  // The first export was asserted to leave no error, so this single one comes from the second.
  EXPECT_EQ(ui_->Texts("error").size(), 1);
}

// Every command the window offers, through its QAction, with what it must do.
TEST_F(MainWindow, EveryActionDoesWhatItSays) {
  // The table below maps an action's key to a step that prepares it and a step that checks it; the
  // loop at the end runs them around each trigger. Window, database and grid are shared by all the
  // commands, so what one changes is seen by the next.
  AddThreeItems();
  TfrmMain& w = Window();
  const auto calls = [&](const QString& kind) { return ui_->Texts(kind); };
  struct Expectation {
    std::function<void()> prepare;
    std::function<void()> check;
  };
  std::map<QString, Expectation> table;
  // The address is captured by value because the returned check runs long after the argument is
  // gone.
  auto url = [&](const QString& address) { return [&, address] { EXPECT_EQ(calls("url"), QStringList{address}); }; };
  // The record counts carry over: three items and the Chair make 4 here, and the delete below
  // leaves 3. Refresh must therefore run before the delete, and .mnuOption, which expects 3, after
  // both.
  table[".mnuRefresh"] = {[&] { AddItem({"Chair", 0, 0, "SN-4"}); }, [&] { EXPECT_EQ(w.Grid()->RecordCount(), 4); }};
  table[".mnuGrupping"] = {nullptr, [&] { EXPECT_FALSE(w.Grid()->GroupByBoxVisible()); }};
  table[".mnuFieldPicker"] = {nullptr, [&] { EXPECT_NE(w.Grid()->ColumnChooser(), nullptr); }};
  // Starts from the last record so that the command has somewhere to move. The blank in "1 " keeps
  // a position such as 10 from passing.
  table[".mnuFirst"] = {[&] { dm->qryMain.Last(); }, [&] { EXPECT_EQ(Status().left(2), "1 "); }};
  // arg replaces both %1 markers with the same number, so 4 records give "4 of 4".
  table[".mnuLast"] = {nullptr, [&] { EXPECT_EQ(Status(), QString("%1 of %1").arg(dm->qryMain.RecordCount())); }};
  table[".mnuNext"] = {[&] { dm->qryMain.First(); }, [&] { EXPECT_EQ(Status().left(2), "2 "); }};
  table[".mnuPrior"] = {
      [&] { dm->qryMain.Last(); },
      [&] {
        EXPECT_EQ(Status(), QString("%1 of %2").arg(dm->qryMain.RecordCount() - 1).arg(dm->qryMain.RecordCount()));
      }};
  table[".mnuDeleteItem"] = {[&] {
                               dm->qryMain.First();
                               ui_->confirm_answers.push_back(true);
                             },
                             [&] {
                               EXPECT_EQ(calls("confirm"), QStringList{"Delete the selected entry?"});
                               EXPECT_EQ(w.Grid()->RecordCount(), 3);
                             }};
  // The windows these commands open close at once; the modal step is what they must reach.
  std::unique_ptr<QTimer> modal;
  QString seen;
  // Has to be armed before the trigger, since the trigger does not return while the dialog is
  // open. seen is cleared first, so a title left by an earlier command cannot satisfy the check.
  // Assigning modal replaces the previous timer.
  auto item_editor = [&] {
    seen.clear();
    modal = test::WhenModal<TfrmItem>([&](TfrmItem& d) {
      seen = d.windowTitle();
      d.close();
    });
  };
  // Records the table being edited instead of the title, which proves that each menu entry opens
  // its own list.
  auto lookup_editor = [&] {
    seen.clear();
    modal = test::WhenModal<TfrmRefEdit>([&](TfrmRefEdit& d) {
      seen = QString::fromStdString(d.Table().TableName());
      d.reject();
    });
  };
  table[".mnuAddNewItem"] = {item_editor, [&] { EXPECT_EQ(seen, "New item"); }};
  table[".mnuOpenItem"] = {[&] {
                             dm->qryMain.First();
                             item_editor();
                           },
                           [&] { EXPECT_TRUE(seen.startsWith("Item (")) << seen.toStdString(); }};
  for (const auto& [key, table_name] : {std::pair{".mnuCondition", "CONDITION"}, std::pair{".mnuCategory", "CATEGORY"},
                                        std::pair{".mnuLocation", "LOCATION"}, std::pair{".mnuStatus", "STATUS"},
                                        std::pair{".mnuWarrenty", "WARRANTY"}}) {
    // A copy for the check to own; the loop variable is gone by the time the check runs.
    const QString expected = table_name;
    table[key] = {lookup_editor, [&, expected] { EXPECT_EQ(seen, expected); }};
  }
  table[".mnuExportToExcel"] = {[&] { ui_->text_answers.push_back(QString::fromStdString(dir_.File("all.xlsx"))); },
                                [&] { EXPECT_TRUE(QFile::exists(QString::fromStdString(dir_.File("all.xlsx")))); }};
  // Groupings pile up from one command to the next, so only the first level, the newest, is
  // compared.
  table[".mnuGroupByCategory"] = {
      nullptr, [&] { EXPECT_EQ(w.Grid()->GroupColumns().front(), w.Grid()->ColumnOfField("category")); }};
  table[".mnuGroupByManufacturer"] = {
      nullptr, [&] { EXPECT_EQ(w.Grid()->GroupColumns().front(), w.Grid()->ColumnOfField("MANUFACTURER")); }};
  table[".mnuGroupByStatus"] = {
      nullptr, [&] { EXPECT_EQ(w.Grid()->GroupColumns().front(), w.Grid()->ColumnOfField("STATUS")); }};
  table[".mnuGroupByLocation"] = {
      nullptr, [&] { EXPECT_EQ(w.Grid()->GroupColumns().front(), w.Grid()->ColumnOfField("LOCATION")); }};
  table[".mnuGroupByCondition"] = {
      nullptr, [&] { EXPECT_EQ(w.Grid()->GroupColumns().front(), w.Grid()->ColumnOfField("CONDITION")); }};
  table[".mnuCalculator"] = {nullptr, [&] { EXPECT_EQ(calls("program"), QStringList{FindCalculator()}); }};
  table[".mnuNotepad"] = {nullptr, [&] { EXPECT_EQ(calls("program"), QStringList{FindTextEditor()}); }};
  // Leaves b.kvb in the test folder, and .mnuRestore reads that same file. Its check also needs
  // the one message shown to the user.
  table[".mnuCreateBackup"] = {[&] { ui_->text_answers.push_back(QString::fromStdString(dir_.File("b.kvb"))); },
                               [&] {
                                 EXPECT_TRUE(std::filesystem::exists(dir_.File("b.kvb")));
                                 EXPECT_EQ(calls("message").size(), 1);
                               }};
  table[".mnuRestore"] = {[&] {
                            ui_->confirm_answers.push_back(true);
                            ui_->text_answers.push_back(QString::fromStdString(dir_.File("b.kvb")));
                          },
                          [&] {
                            EXPECT_EQ(calls("message"),
                                      QStringList{"The backup has been restored. Please restart Korvalo."});
                            EXPECT_EQ(Status(), "0 of 0");  // the list stays closed
                          }};
  table[".mnuPrintGrid"] = {nullptr, [&] { EXPECT_EQ(previews_, 1); }};
  std::unique_ptr<QTimer> dialog_closer;
  auto close_modal = [&] { dialog_closer = test::WhenModal<QDialog>([](QDialog& d) { d.reject(); }); };
  const QString xml = QString::fromStdString(dir_.File("ss.xml"));
  // No file name is queued: the dialog is rejected and nothing may be asked about saving. The XML
  // entry below differs, as it queues a name and expects the file to exist.
  table[".mnuSaveToHtml"] = {close_modal, [&] { EXPECT_EQ(calls("save").size(), 0); }};
  table[".mnuSaveToXml"] = {[&] {
                              ui_->text_answers.push_back(xml);
                              close_modal();
                            },
                            [&] { EXPECT_TRUE(QFile::exists(xml)); }};
  table[".mnuImport"] = {close_modal, [&] { EXPECT_EQ(calls("open").size(), 0); }};
  // The reports: each prepared and handed to the preview.
  int reports = 0;
  TForm2::SetPreviewHandler([&](std::shared_ptr<const kvdb::report::PreparedReport>) { ++reports; });
  // Removes the handler on each way out of the test, including the early return of a failed
  // ASSERT. It is declared after reports, so it runs before the counter the handler refers to goes
  // away.
  struct ResetPreview {
    ~ResetPreview() { TForm2::SetPreviewHandler(nullptr); }
  } reset_preview;
  for (const char* key :
       {".mnuCostPerItem", ".mnuCostByCategory", ".mnuBarcodelist", ".mnuDataEntry", ".mnuInsured", ".mnuNotInsured"})
    table[key] = {[&] { reports = 0; }, [&] { EXPECT_EQ(reports, 1); }};
  // The charts, the searches and the about box: each its window.
  // Only these commands' windows are closed by the timer; the item and lookup editors have their own.
  int windows = 0;
  bool closing = false;
  // Returns the slot for the timer. It acts only while closing is set and a dialog is modal, then
  // counts that dialog and rejects it. A command that opens two dialogs in turn would make windows
  // 2 and fail.
  auto count_modal = [&] {
    return [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!closing || dialog == nullptr) return false;
      ++windows;
      dialog->reject();
      return true;
    };
  };
  QTimer closer;
  // The timer keeps firing inside a dialog's own event loop, which is how the dialog gets closed
  // while trigger is still waiting.
  closer.setInterval(10);
  QObject::connect(&closer, &QTimer::timeout, count_modal());
  closer.start();
  for (const char* key : {".mnuPerCategory", ".mnuTotalCostPerLocation", ".mnuItemsPerStatus", ".mnuItemsPurchaseFrom",
                          ".mnuChartItemsPerManufaturer", ".mnuChartItemsPerModel", ".mnuTotalCostPerCategory",
                          ".mnuSearch", ".mnuBarCodeFind", ".mnuAbout"})
    table[key] = {[&] {
                    windows = 0;
                    closing = true;
                  },
                  [&] {
                    // Switched off again at once, so the dialogs of later commands are left to the
                    // timers armed for them.
                    closing = false;
                    EXPECT_EQ(windows, 1);
                  }};
  table[".mnuKorvaloOnTheWEB"] = {nullptr, url("http://www.korvalo.org")};
  table[".mnuOnlineSupport"] = {nullptr, url("http://www.korvalo.org")};
  table["productweb"] = {nullptr, url("http://www.korvalo.org")};
  table["makerweb"] = {nullptr, url("http://www.korvalo.org/about")};
  table[".mnuSendMailToSupport"] = {nullptr, [&] {
                                      ASSERT_EQ(calls("url").size(), 1);
                                      EXPECT_EQ(calls("url")[0].toLower(), "mailto:support@korvalo.org");
                                    }};
  table[".mnuHelp"] = {nullptr, [&] {
                         ASSERT_EQ(calls("url").size(), 1);
                         EXPECT_TRUE(calls("url")[0].endsWith("index.html")) << calls("url")[0].toStdString();
                       }};
  std::unique_ptr<QTimer> dialog_answer;
  table[".mnuChangePassword"] = {[&] {
                                   // As a login leaves it: the signed-in user has a row.
                                   if (!dm->tblUser.Active()) dm->tblUser.Open();
                                   // The table must be open before the row can be ensured, and the
                                   // row must exist before the password of "Admin" can be changed.
                                   EnsureBuiltInUser(dm->tblUser);
                                   dialog_answer = test::WhenModal<TfrmNewPassword>([](TfrmNewPassword& d) {
                                     d.edPassword->setText("new secret");
                                     d.edConfirm->setText("new secret");
                                     d.btnOK->click();
                                   });
                                 },
                                 [&] { EXPECT_EQ(ui_->Texts("message"), QStringList{"The password was changed."}); }};
  // The database and options dialogs, each closed without a change.
  table[".mnuDatabase"] = {[&] { dialog_answer = test::WhenModal<QDialog>([](QDialog& d) { d.reject(); }); },
                           [&] { EXPECT_EQ(w.windowTitle(), "Korvalo [ Default ]"); }};
  table[".mnuOption"] = {[&] { dialog_answer = test::WhenModal<QDialog>([](QDialog& d) { d.reject(); }); },
                         [&] { EXPECT_EQ(w.Grid()->RecordCount(), 3); }};
  table[".mnuClose"] = {nullptr, [&] {
                          EXPECT_EQ(calls("quit").size(), 1);
                          EXPECT_FALSE(w.isVisible());
                        }};
  // The order matters only for the restore, which comes after its backup, and the close, last.
  QList<QAction*> actions = w.Actions();
  // Ranks are 0 for ordinary commands, 1 for the restore and 2 for the close. The sort is stable,
  // so rank 0 keeps the window's own order, on which the record counts above rely.
  std::stable_sort(actions.begin(), actions.end(), [](QAction* a, QAction* b) {
    auto rank = [](QAction* x) { return x->objectName() == "mnuRestore" ? 1 : x->objectName() == "mnuClose" ? 2 : 0; };
    return rank(a) < rank(b);
  });
  // Signs in before the loop, so commands that depend on the current user, such as the password
  // change, find one.
  dm->SetLogin("Admin", true);
  for (QAction* action : actions) {
    // Table keys are the object name with a leading dot; the two web links are the exceptions and
    // are mapped to their bare keys.
    QString key = "." + action->objectName();
    if (action->objectName() == "mnuMakerWeb") key = "makerweb";
    if (action->objectName() == "mnuProductWeb") key = "productweb";
    auto it = table.find(key);
    // An action without an entry in the table stops the test, so a new command cannot be added
    // without an expectation.
    ASSERT_NE(it, table.end()) << "no expectation for " << key.toStdString();
    SCOPED_TRACE(key.toStdString());
    // Clearing comes before prepare, so checks such as a single "url" call count this command
    // alone.
    ui_->Clear();
    if (it->second.prepare) it->second.prepare();
    action->trigger();
    EXPECT_TRUE(key == ".mnuExportToExcel" || calls("error").isEmpty()) << calls("error").join("\n").toStdString();
    it->second.check();
  }
}

// Every visible text of a window, its menus and actions included.
QStringList VisibleTexts(QWidget& window) {
  // Collects from all descendants whether shown or not, so captions on pages and panels that are
  // hidden at the moment are checked as well.
  QStringList texts{window.windowTitle()};
  for (QWidget* w : window.findChildren<QWidget*>()) {
    if (auto* label = qobject_cast<QLabel*>(w)) texts << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) texts << button->text();
    if (auto* group = qobject_cast<QGroupBox*>(w)) texts << group->title();
    if (auto* menu = qobject_cast<QMenu*>(w)) texts << menu->title();
  }
  for (QAction* a : window.findChildren<QAction*>()) texts << a->text();
  // Captions of hidden columns are included, since the user can bring them up later. Only the
  // first grid found in the window is read.
  if (auto* grid = window.findChild<kvdb::ui::GridView*>())
    for (int c = 0; c < grid->ColumnCount(); ++c) texts << grid->ColumnCaption(c);
  return texts;
}

TEST_F(MainWindow, EveryWindowInEveryLanguageHasItsCaptionsTranslated) {
  AddThreeItems();
  AddPicture(ids_[0], Jpeg({64, 64}));
  // Matches an opening parenthesis followed by a dot and a letter, as in "Missing (.mnuHelp)",
  // while "Item (3)" or "(.5)" does not match.
  const QRegularExpression key_in_parentheses(R"(\(\.[A-Za-z])");
  for (const char* language : {"English", "Danish", "Norwegian", "Swedish", "German", "French", "Spanish"}) {
    SCOPED_TRACE(language);
    // Set before any window of this pass is built, so that each one takes its captions in this
    // language from the start.
    UseLanguage(language);
    ui_->Clear();
    QStringList texts;
    {
      TfrmSplash splash;
      splash.show();
      texts << VisibleTexts(splash);
      TfrmLogin login;
      login.show();
      texts << VisibleTexts(login);
    }
    {
      TfrmMain window;
      window.show();
      texts << VisibleTexts(window);
      TPicture picture;
      LoadPictureFromBytes(Jpeg({32, 32}), picture, nullptr);
      TfrmImagePreview preview(picture);
      preview.show();
      texts << VisibleTexts(preview);
      {
        // The timer is kept in a scope of its own, so it lives until the trigger has returned and
        // is gone before the next dialog.
        auto cancel = test::WhenModal<TfrmNewPassword>([](TfrmNewPassword& d) { d.reject(); });
        window.Action(".mnuChangePassword")->trigger();  // its dialog, cancelled
      }
      window.Action(".mnuDeleteItem")->trigger();  // its question, answered No
      // Queued here for the input box that lookup.AddValue() opens further down; an empty optional
      // stands for Cancel.
      ui_->text_answers.push_back(std::nullopt);
    }
    {
      // The item editor on every page, its lookup list editor and its repair-log dialog.
      TfrmItem item(*dm);
      ASSERT_TRUE(item.OpenItem(ids_[0]));
      item.show();
      for (int page = 0; page < item.Pages()->count(); ++page) {
        // Each page is brought to the front once, so pages that fill themselves on being shown
        // have done so before the texts are read.
        item.Pages()->setCurrentIndex(page);
        if (item.Pages()->isTabVisible(page)) texts << item.Pages()->tabText(page);
      }
      texts << VisibleTexts(item);
      // Column headers live in the models and not in labels, so VisibleTexts misses them. A view
      // may have no model, which the loop condition tests first.
      for (QAbstractItemView* view : item.findChildren<QAbstractItemView*>())
        for (int c = 0; view->model() && c < view->model()->columnCount(); ++c)
          texts << view->model()->headerData(c, Qt::Horizontal).toString();
      TfrmRefEdit lookup(*dm, "CATEGORY", "CATEGORY");
      lookup.show();
      texts << VisibleTexts(lookup);
      lookup.AddValue();  // its box, cancelled
      TfrmRepairLog repair(*dm, -1, ids_[0]);
      repair.show();
      texts << VisibleTexts(repair);
    }
    // Questions and messages were recorded instead of shown as windows, so their texts and
    // captions are added from the calls of this language.
    for (const auto& call : ui_->calls) texts << call.text << call.caption;
    for (const QString& text : texts) {
      EXPECT_FALSE(text.contains(key_in_parentheses)) << text.toStdString();
      // Catches a bare key such as ".mnuHelp". The status text ".." passes, because its second
      // character is not a letter.
      EXPECT_FALSE(text.startsWith('.') && text.size() > 1 && text[1].isLetter()) << text.toStdString();
    }
    // Guards against an empty success: if the collecting broke and found hardly any text, the loop
    // above would have nothing to reject.
    EXPECT_GT(texts.size(), 60);
  }
}

}  // namespace
}  // namespace korvalo

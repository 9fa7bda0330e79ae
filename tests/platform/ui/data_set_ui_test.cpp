// The binding layer over a real table: the table model and its grid, the
// field binder, the navigator actions and the lookup list, with record locks
// held against a second process and against a second session of this one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <functional>
#include <string>

#include "engine/core/date_routines.h"
#include "engine/core/error_codes.h"
#include "platform/ui/cell_text.h"
#include "platform/ui/data_set_grid.h"
#include "platform/ui/data_set_model.h"
#include "platform/ui/field_binder.h"
#include "platform/ui/grid_model.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/lookup_list_model.h"
#include "platform/ui/navigator_actions.h"
#include "platform/ui/text_codec.h"
#include "tests/support/qt/ui_test_support.h"

namespace kvdb {
namespace {

using test::RunChildTest;
using test::ScopedServices;
using test::SessionSide;

constexpr const char* kChildVariable = "KORVALO_UI_LOCK_CHILD";

// The other process: its own session on the folder, on the row with ID 2.
TEST(UiLockChild, Scenario) {
  const char* setting = std::getenv(kChildVariable);
  if (!setting) GTEST_SKIP() << "runs only as the child of a locking test";
  const std::string text = setting;
  const std::string scenario = text.substr(0, text.find('|'));
  const std::string folder = text.substr(text.find('|') + 1);
  GetEngineComponent();
  {
    SessionSide side(folder, "CHILD");
    auto table = side.Table();
    table->Open();
    ASSERT_TRUE(table->Locate("ID", {db::Value(int32_t(2))}, 0));
    if (scenario == "edit-waits") {
      try {
        table->Edit();
        ADD_FAILURE() << "the edit took a record the grid holds";
      } catch (const EKVDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), KVDB_RECLOCKFAILED);
      }
      EXPECT_EQ(table->State(), db::dsBrowse);
    } else if (scenario == "edit-posts") {
      table->Edit();
      table->FieldByName("QTY")->SetAsInteger(20);
      table->Post();
    } else {
      ADD_FAILURE() << "unknown scenario " << scenario;
    }
  }
  FinalizeEngineComponent();
}

class UiOverTable : public ::testing::Test {
 protected:
  void SetUp() override {
    GetEngineComponent();
    side_ = std::make_unique<SessionSide>(dir_.path(), "SESSION");
    test::CreateItems(*side_);
    table_ = side_->Table();
    source_.SetDataSet(table_.get());
    table_->Open();
  }
  void TearDown() override {
    source_.SetDataSet(nullptr);
    table_.reset();
    side_.reset();
    FinalizeEngineComponent();
  }

  int Child(const std::string& scenario) {
    return RunChildTest("UiLockChild.Scenario", kChildVariable, scenario + "|" + dir_.path());
  }
  // The stored value of `field` in the row with `id`, read through a table
  // of its own.
  std::string Stored(int32_t id, const char* field) {
    auto t = side_->Table();
    t->Open();
    EXPECT_TRUE(t->Locate("ID", {db::Value(id)}, 0));
    return t->FieldByName(field)->IsNull() ? "<null>" : t->FieldByName(field)->AsString();
  }

  test::TempDir dir_;
  ScopedServices services_;
  std::unique_ptr<SessionSide> side_;
  std::unique_ptr<TKVDBTable> table_;
  db::TDataSource source_;
};

// A grid over the table, shown offscreen.
struct GridWindow {
  explicit GridWindow(db::TDataSource* source) : model(source) {
    model.SetEditable(true);
    grid.SetDataSetModel(&model);
    grid.resize(500, 300);
    grid.show();
  }
  QModelIndex Cell(int row, const char* field) { return model.index(row, model.ColumnOfField(field)); }
  // Types into a cell as a user does: the first keystroke opens the editor.
  void Type(int row, const char* field, const QString& text) {
    grid.setCurrentIndex(Cell(row, field));
    QTest::keyClick(&grid, text.at(0).toLatin1());
    if (auto* editor = grid.viewport()->findChild<QLineEdit*>()) QTest::keyClicks(editor, text.mid(1));
  }
  ui::DataSetTableModel model;
  ui::DataSetGrid grid;
};

TEST_F(UiOverTable, TheModelShowsTheRowsAndKeepsTheCurrentRowWithTheView) {
  GridWindow w(&source_);
  ASSERT_EQ(w.model.rowCount(), 3);
  ASSERT_EQ(w.model.columnCount(), 4);
  EXPECT_EQ(w.model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "NAME");
  EXPECT_EQ(w.model.data(w.Cell(1, "NAME"), Qt::DisplayRole).toString(), "Pear");
  EXPECT_TRUE(w.model.data(w.Cell(1, "FLAG"), Qt::DisplayRole).isNull()) << "NULL shows as an empty cell";
  EXPECT_EQ(w.grid.currentIndex().row(), 0);

  // The dataset moves: the view follows.
  table_->Last();
  EXPECT_EQ(w.grid.currentIndex().row(), 2);
  // The view moves: the dataset follows.
  w.grid.setCurrentIndex(w.Cell(1, "QTY"));
  EXPECT_EQ(table_->FieldByName("NAME")->AsString(), "Pear");
  EXPECT_EQ(w.model.CurrentRow(), 1);

  // Rows that came meanwhile show after a reload.
  auto other = side_->Table();
  other->Open();
  other->Append();
  other->FieldByName("NAME")->SetAsString("Quince");
  other->Post();
  table_->Refresh();
  w.model.Reload();
  ASSERT_EQ(w.model.rowCount(), 4);
  EXPECT_EQ(w.model.data(w.Cell(3, "NAME"), Qt::DisplayRole).toString(), "Quince");
  EXPECT_EQ(table_->FieldByName("NAME")->AsString(), "Pear") << "a reload keeps the current record";
}

TEST_F(UiOverTable, TypingInTheGridTakesTheRecordLockAndLeavingTheRowPosts) {
  GridWindow w(&source_);
  w.Type(1, "NAME", "Quince");
  EXPECT_EQ(table_->State(), db::dsEdit) << "the first keystroke starts the edit";
  EXPECT_EQ(Child("edit-waits"), 0) << "another process's edit of the row waits and fails";

  w.grid.setCurrentIndex(w.Cell(2, "NAME"));  // leaves the row
  EXPECT_EQ(table_->State(), db::dsBrowse);
  EXPECT_EQ(Stored(2, "NAME"), "Quince");
  EXPECT_EQ(w.model.data(w.Cell(1, "NAME"), Qt::DisplayRole).toString(), "Quince");
  EXPECT_TRUE(services_->calls.empty());
  EXPECT_EQ(Child("edit-posts"), 0) << "the post gave the lock back";
}

TEST_F(UiOverTable, ARefusedPostLeavesTheRowInEditWithTheErrorShown) {
  GridWindow w(&source_);
  w.grid.setCurrentIndex(w.Cell(1, "NAME"));
  ASSERT_TRUE(w.model.setData(w.Cell(1, "NAME"), QString()));  // NAME is required
  EXPECT_TRUE(w.model.data(w.Cell(1, "NAME"), Qt::DisplayRole).isNull());

  w.grid.setCurrentIndex(w.Cell(2, "NAME"));
  ASSERT_EQ(services_->Texts("error").size(), 1);
  EXPECT_TRUE(services_->Texts("error")[0].contains("NAME")) << services_->Texts("error")[0].toStdString();
  EXPECT_EQ(table_->State(), db::dsEdit);
  EXPECT_EQ(w.grid.currentIndex().row(), 1) << "the view stays on the row in edit";
  EXPECT_EQ(w.model.CurrentRow(), 1);

  // Escape gives the edit up and the row shows its value again.
  QTest::keyClick(&w.grid, Qt::Key_Escape);
  EXPECT_EQ(table_->State(), db::dsBrowse);
  EXPECT_EQ(w.model.data(w.Cell(1, "NAME"), Qt::DisplayRole).toString(), "Pear");
  EXPECT_EQ(Stored(2, "NAME"), "Pear");
}

TEST_F(UiOverTable, TheKeyboardNeitherInsertsNorDeletesRowsUnlessTheWindowAllowsDeleting) {
  GridWindow w(&source_);
  w.grid.setCurrentIndex(w.Cell(2, "NAME"));
  const struct {
    int key;
    Qt::KeyboardModifiers modifiers;
  } keys[] = {{Qt::Key_Insert, Qt::NoModifier},
              {Qt::Key_Insert, Qt::ControlModifier},
              {Qt::Key_Delete, Qt::ControlModifier},
              {Qt::Key_Down, Qt::NoModifier}};
  for (const auto& k : keys) {
    QTest::keyClick(&w.grid, Qt::Key(k.key), k.modifiers);
    EXPECT_EQ(table_->State(), db::dsBrowse) << "key " << k.key;
    EXPECT_EQ(table_->RecordCount(), 3) << "key " << k.key;
    EXPECT_EQ(w.model.rowCount(), 3) << "key " << k.key;
  }
  EXPECT_FALSE(w.model.insertRows(0, 1));
  EXPECT_FALSE(w.model.removeRows(0, 1));

  w.grid.SetAllowDelete(true);
  services_->confirm_answers = {false, true};
  QTest::keyClick(&w.grid, Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(table_->RecordCount(), 3) << "answered No";
  QTest::keyClick(&w.grid, Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(table_->RecordCount(), 2);
  EXPECT_EQ(w.model.rowCount(), 2);
}

TEST_F(UiOverTable, ColumnsEditOnlyWhereTheWindowAllows) {
  ui::DataSetTableModel model(&source_);
  const QModelIndex name = model.index(0, model.ColumnOfField("NAME"));
  EXPECT_FALSE(model.flags(name) & Qt::ItemIsEditable) << "a model is read-only until the window allows";
  model.SetEditable(true);
  EXPECT_TRUE(model.flags(name) & Qt::ItemIsEditable);
  EXPECT_FALSE(model.flags(model.index(0, model.ColumnOfField("ID"))) & Qt::ItemIsEditable) << "autoinc";
  model.SetColumnReadOnly(name.column(), true);
  EXPECT_FALSE(model.flags(name) & Qt::ItemIsEditable);
  EXPECT_FALSE(model.setData(name, "X"));
  EXPECT_FALSE(model.BeginEdit(name));
  EXPECT_EQ(table_->State(), db::dsBrowse);
}

TEST_F(UiOverTable, TheFieldBinderEditsOnTheFirstKeystrokeAndWritesOnLeaving) {
  ASSERT_TRUE(table_->Locate("ID", {db::Value(int32_t(2))}, 0));
  QLineEdit name, qty;
  QCheckBox flag;
  ui::FieldBinder binder(&source_);
  binder.Bind(&name, "NAME");
  binder.Bind(&qty, "QTY");
  binder.Bind(&flag, "FLAG");
  EXPECT_EQ(name.text(), "Pear");
  EXPECT_EQ(qty.text(), "2");
  EXPECT_EQ(flag.checkState(), Qt::PartiallyChecked) << "NULL is the third state";

  QTest::keyClicks(&name, "s");
  EXPECT_EQ(table_->State(), db::dsEdit);
  EXPECT_EQ(name.text(), "Pears") << "going into edit keeps the keystroke";
  EXPECT_EQ(Child("edit-waits"), 0) << "the binder's edit holds the record lock";

  qty.setText(QString());
  emit qty.textEdited(QString());
  QTest::keyClick(&flag, Qt::Key_Space);  // out of the third state
  binder.UpdateRecord();
  EXPECT_EQ(table_->FieldByName("NAME")->AsString(), "Pears");
  EXPECT_TRUE(table_->FieldByName("QTY")->IsNull()) << "an empty editor is NULL";
  EXPECT_FALSE(table_->FieldByName("FLAG")->IsNull());
  table_->Post();
  EXPECT_EQ(Stored(2, "NAME"), "Pears");
  EXPECT_EQ(Stored(2, "QTY"), "<null>");

  // A value the field refuses is shown as an error, and the editor shows the
  // field again.
  QTest::keyClicks(&qty, "x");
  binder.UpdateRecord();
  EXPECT_EQ(services_->Texts("error").size(), 1);
  EXPECT_EQ(qty.text(), "");
  table_->Cancel();

  // The dataset moves: the editors follow.
  table_->First();
  EXPECT_EQ(name.text(), "Apple");
  EXPECT_EQ(qty.text(), "1");
}

// Each kind of text editor over a field stops taking keystrokes at the
// field's size (NAME holds 30), and what is saved is what the editor shows.
TEST_F(UiOverTable, TextEditorsStopTypingAtTheirFieldsSizeAndSaveWhatTheyShow) {
  const QString typed = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789");  // 36
  const QString kept = typed.left(30);
  const struct {
    const char* how;
    int32_t id;
  } rows[] = {{"line", 1}, {"plain", 2}, {"grid", 3}};

  ASSERT_TRUE(table_->Locate("ID", {db::Value(rows[0].id)}, 0));
  {
    QLineEdit line;
    ui::FieldBinder binder(&source_);
    binder.Bind(&line, "NAME");
    line.show();
    line.setFocus();
    QTest::keyClick(&line, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(&line, typed);
    EXPECT_EQ(line.text(), kept) << rows[0].how;
    binder.UpdateRecord();
    table_->Post();
  }
  ASSERT_TRUE(table_->Locate("ID", {db::Value(rows[1].id)}, 0));
  {
    QPlainTextEdit plain;
    ui::FieldBinder binder(&source_);
    binder.Bind(&plain, "NAME");
    plain.show();
    plain.setFocus();
    QTest::keyClick(&plain, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(&plain, typed);
    EXPECT_EQ(plain.toPlainText(), kept) << rows[1].how;
    // Typing in the middle of a full editor changes nothing.
    plain.moveCursor(QTextCursor::Start);
    QTest::keyClicks(&plain, "XY");
    EXPECT_EQ(plain.toPlainText(), kept) << rows[1].how;
    binder.UpdateRecord();
    table_->Post();
  }
  {
    GridWindow w(&source_);
    w.Type(2, "NAME", typed);
    auto* editor = w.grid.viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), kept) << rows[2].how;
    w.grid.setCurrentIndex(w.Cell(0, "NAME"));  // leaves the row
  }
  for (const auto& r : rows) EXPECT_EQ(Stored(r.id, "NAME"), kept.toStdString()) << r.how;
  EXPECT_TRUE(services_->Texts("error").isEmpty()) << services_->Texts("error").join('\n').toStdString();

  // The input box a list value is typed into stops at the limit it is given.
  QWidget owner;
  owner.show();
  QApplication::setActiveWindow(&owner);
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    QWidget* focused = dialog->focusWidget();
    QTest::keyClicks(focused != nullptr ? focused : dialog, typed);
    QTest::keyClick(focused != nullptr ? focused : dialog, Qt::Key_Return);
  });
  // Should the box not take the keys, it is closed rather than left waiting.
  QTimer::singleShot(5000, &owner, [] {
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });
  ui::QtUiServices qt;
  EXPECT_EQ(qt.InputBox("Caption", "Value", QString(), false, 30), kept);
}

TEST_F(UiOverTable, AKeystrokeOnARecordLockedElsewhereShowsTheErrorAndUndoesIt) {
  // A second session of this process holds the row.
  SessionSide other(dir_.path(), "OTHER");
  auto holder = other.Table();
  holder->Open();
  holder->Edit();  // first row, Apple

  QLineEdit name;
  ui::FieldBinder binder(&source_);
  binder.Bind(&name, "NAME");
  QTest::keyClicks(&name, "x");
  ASSERT_EQ(services_->Texts("error").size(), 1);
  EXPECT_TRUE(services_->Texts("error")[0].contains("Cannot lock record"))
      << services_->Texts("error")[0].toStdString();
  EXPECT_EQ(table_->State(), db::dsBrowse);
  EXPECT_EQ(name.text(), "Apple");
  holder->Cancel();
}

TEST_F(UiOverTable, NavigatorActionsFollowTheDatasetsState) {
  ui::NavigatorActions nav(&source_);
  QSignalSpy refreshed(&nav, &ui::NavigatorActions::refreshed);
  auto enabled = [&] {
    std::string s;
    for (QAction* a : {nav.first, nav.prior, nav.next, nav.last, nav.edit, nav.post, nav.cancel, nav.refresh})
      s += a->isEnabled() ? '1' : '0';
    return s;
  };
  EXPECT_EQ(enabled(), "00111001") << "at the first record";
  nav.last->trigger();
  EXPECT_EQ(table_->FieldByName("NAME")->AsString(), "Plum");
  EXPECT_EQ(enabled(), "11001001") << "at the last record";
  nav.edit->trigger();
  EXPECT_EQ(enabled(), "11000111") << "editing";
  nav.cancel->trigger();
  nav.prior->trigger();
  EXPECT_EQ(table_->FieldByName("NAME")->AsString(), "Pear");
  nav.refresh->trigger();
  EXPECT_EQ(refreshed.count(), 1);
  table_->Close();
  EXPECT_EQ(enabled(), "00000000");
  EXPECT_TRUE(services_->calls.empty());
}

TEST_F(UiOverTable, TheLookupListShowsTextsAndTheComboWritesTheKey) {
  auto lookup = side_->Table();
  db::TDataSource lookup_source;
  lookup_source.SetDataSet(lookup.get());
  ui::LookupListModel list(&lookup_source, "ID", "NAME");
  EXPECT_EQ(list.rowCount(), 0);
  lookup->Open();
  ASSERT_EQ(list.rowCount(), 3);
  EXPECT_EQ(list.data(list.index(2), Qt::DisplayRole).toString(), "Plum");
  EXPECT_EQ(list.data(list.index(2), ui::LookupListModel::KeyRole).toString(), "3");
  EXPECT_EQ(list.RowOfKey(db::Value(int32_t(2))), 1);
  EXPECT_EQ(list.RowOfKey(db::Value::Null()), -1);

  // QTY holds a key of the lookup: the combo shows its text.
  QComboBox combo;
  ui::FieldBinder binder(&source_);
  binder.Bind(&combo, "QTY", &list);
  EXPECT_EQ(combo.currentText(), "Apple");
  combo.setCurrentIndex(2);
  emit combo.activated(2);
  EXPECT_EQ(table_->FieldByName("QTY")->AsInteger(), 3);
  table_->Post();
  EXPECT_EQ(Stored(1, "QTY"), "3");
  lookup_source.SetDataSet(nullptr);
}

// Reading the rows again never moves the dataset: no scroll events for the
// window (its status bar, a detail following it) and nothing for the links.
TEST_F(UiOverTable, ReloadsReadEveryRowWithoutScrollingTheDataset) {
  ui::DataSetTableModel model(&source_);
  ui::LookupListModel list(&source_, "ID", "NAME");
  table_->Next();
  int scrolls = 0;
  table_->BeforeScroll = table_->AfterScroll = [&](db::TDataSet&) { ++scrolls; };
  int changes = 0;
  source_.OnDataChange = [&](db::TDataSource&, db::TField*) { ++changes; };
  struct Case {
    const char* name;
    std::function<int()> reload;  // answers the rows read
  };
  const Case cases[] = {
      {"table model",
       [&] {
         model.Reload();
         return model.rowCount();
       }},
      {"lookup list",
       [&] {
         list.Reload();
         return list.rowCount();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reload(), 3);
    EXPECT_EQ(scrolls, 0);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(table_->FieldByName("NAME")->AsString(), "Pear");
  }
  EXPECT_EQ(model.CurrentRow(), 1);
  source_.OnDataChange = nullptr;
  table_->BeforeScroll = table_->AfterScroll = nullptr;
}

// Each row of a long list is found by its bookmark, and the dataset goes to
// the row the view asks for; a bookmark of no row finds none.
TEST_F(UiOverTable, EveryRowOfALongListIsFoundByItsBookmark) {
  auto other = side_->Table();
  other->Open();
  for (int i = 0; i < 300; ++i) {
    other->Append();
    other->FieldByName("NAME")->SetAsString("Item " + std::to_string(i));
    other->Post();
  }
  table_->Refresh();
  ui::DataSetTableModel model(&source_);
  ASSERT_EQ(model.rowCount(), 303);
  for (int row = 0; row < model.rowCount(); ++row) ASSERT_EQ(model.RowOfBookmark(model.BookmarkOfRow(row)), row);
  EXPECT_EQ(model.RowOfBookmark({}), -1);
  EXPECT_EQ(model.RowOfBookmark(db::TBookmark(model.BookmarkOfRow(0).size(), 0xEE)), -1);
  model.MoveToRow(250);
  EXPECT_EQ(table_->FieldByName("NAME")->AsString(), "Item 247");
  EXPECT_EQ(model.CurrentRow(), 250);
}

// Both grids show each kind of field with the text of its value, read
// straight from the record for texts, whole numbers and booleans, and an
// empty cell for NULL.
TEST_F(UiOverTable, EveryKindOfFieldShowsTheTextOfItsValue) {
  struct Kind {
    const char* name;
    db::TFieldType type;
    int size;
    db::Value value;
    QString text;  // empty: the field's own text of the value
    double number;
  };
  const double day = EncodeDate(2024, 2, 29);
  const Kind kinds[] = {
      {"S", db::ftString, 12, db::Value(std::string("Caf\xe9 \x80 5")), QString::fromUtf8("Café € 5"), 0},
      {"FULL", db::ftString, 4, db::Value(std::string("abcd")), "abcd", 0},
      {"SI", db::ftSmallint, 0, db::Value(int32_t(-2)), "-2", -2},
      {"W", db::ftWord, 0, db::Value(int32_t(65535)), "65535", 65535},
      {"I", db::ftInteger, 0, db::Value(int32_t(-123456)), "-123456", -123456},
      {"L", db::ftLargeint, 0, db::Value(int64_t(-9000000000)), "-9000000000", -9000000000.0},
      {"B", db::ftBoolean, 0, db::Value(true), "True", 1},
      {"F", db::ftFloat, 0, db::Value(0.1 + 0.2), "0.30000000000000004", 0},
      {"C", db::ftCurrency, 0, db::Value::FromCurrency(-1599.92), "-1599.92", 0},
      {"D", db::ftDate, 0, db::Value::FromDateTime(day), {}, 0},
      {"T", db::ftTime, 0, db::Value::FromDateTime(0.5), {}, 0},
      {"DT", db::ftDateTime, 0, db::Value::FromDateTime(day + 0.25), {}, 0},
      {"M", db::ftMemo, 0, db::Value(std::string("a note")), "a note", 0},
      {"P", db::ftBlob, 0, db::Value(std::vector<uint8_t>{1, 2, 3}),
       QStringLiteral("(%1)").arg(db::FieldTypeName(db::ftBlob)), 0},
  };
  auto t = side_->Table("KINDS");
  t->FieldDefs().Add("ID", db::ftAutoInc);
  for (const Kind& k : kinds) t->FieldDefs().Add(k.name, k.type, k.size);
  t->IndexDefs().Add("", "ID", db::ixPrimary | db::ixUnique);
  t->CreateTable();
  t->Open();
  t->Append();
  for (const Kind& k : kinds) t->FieldByName(k.name)->SetValue(k.value);
  t->Post();
  t->Append();
  t->Post();  // every field NULL
  t->First();
  db::TDataSource source;
  source.SetDataSet(t.get());
  ui::DataSetTableModel model(&source);
  ui::GridModel grid;
  std::vector<ui::GridColumn> columns;
  for (const Kind& k : kinds) {
    ui::GridColumn c;
    c.field_name = k.name;
    c.field = t->FieldByName(k.name);
    c.kind = ui::GridModel::KindOf(k.type);
    columns.push_back(c);
  }
  grid.SetColumns(columns);
  grid.ReadRecords(*t);
  ASSERT_EQ(model.rowCount(), 2);
  ASSERT_EQ(grid.Records().size(), 2u);
  for (size_t i = 0; i < std::size(kinds); ++i) {
    const Kind& k = kinds[i];
    SCOPED_TRACE(k.name);
    const QString text = k.text.isEmpty() ? ui::FromEngineText(t->FieldByName(k.name)->AsString()) : k.text;
    EXPECT_EQ(model.data(model.index(0, model.ColumnOfField(k.name)), Qt::DisplayRole).toString(), text);
    EXPECT_TRUE(model.data(model.index(1, model.ColumnOfField(k.name)), Qt::DisplayRole).isNull());
    const ui::GridCell& cell = grid.Records()[0].cells[i];
    EXPECT_FALSE(cell.null);
    const ui::CellKind kind = columns[i].kind;
    if (kind == ui::CellKind::kText || kind == ui::CellKind::kInteger || kind == ui::CellKind::kBoolean) {
      EXPECT_EQ(cell.text, text);
      EXPECT_EQ(cell.number, k.number);
    }
    const ui::GridCell& empty = grid.Records()[1].cells[i];
    EXPECT_TRUE(empty.null);
    EXPECT_TRUE(empty.text.isEmpty());
    EXPECT_EQ(empty.number, 0);
  }
  source.SetDataSet(nullptr);
}

// The model keeps a long list's texts compactly: names each their own
// (past what a column shares), texts that repeat, memos longer than the
// blocks the texts are kept in, text in the 0x80..0x9F block. Every cell
// shows the codec's text of its value, after opening, after a refresh,
// after scrolling over every row, and after an edit of one row.
TEST_F(UiOverTable, ALongListShowsEveryTextAsStoredThroughRefreshScrollAndEdit) {
  auto t = side_->Table("TEXTS");
  t->FieldDefs().Add("ID", db::ftAutoInc);
  t->FieldDefs().Add("NAME", db::ftString, 40);
  t->FieldDefs().Add("KIND", db::ftString, 10);
  t->FieldDefs().Add("NOTE", db::ftMemo);
  t->IndexDefs().Add("", "ID", db::ixPrimary | db::ixUnique);
  t->CreateTable();
  t->Open();
  constexpr int kRows = 2 * int(ui::CellTextCache::kMaxTexts) + 50;
  const std::string long_note(70000, 'n');
  struct Row {
    std::string name, kind, note;  // note "": NULL
  };
  std::vector<Row> rows;
  for (int i = 0; i < kRows; ++i) {
    Row r{"Name \x80 " + std::to_string(i * 7919), i % 3 ? "plain" : "caf\xe9", ""};
    if (i % 5 == 0) r.note = "note " + std::to_string(i);
    if (i == 7) r.note = long_note + "\x93";
    t->Append();
    t->FieldByName("NAME")->SetAsString(r.name);
    t->FieldByName("KIND")->SetAsString(r.kind);
    if (!r.note.empty()) t->FieldByName("NOTE")->SetAsString(r.note);
    t->Post();
    rows.push_back(r);
  }
  t->First();
  db::TDataSource source;
  source.SetDataSet(t.get());
  ui::DataSetTableModel model(&source);
  auto expect_rows = [&](const char* when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(model.rowCount(), kRows);
    for (int i = 0; i < kRows; ++i) {
      const Row& r = rows[size_t(i)];
      ASSERT_EQ(model.data(model.index(i, model.ColumnOfField("ID"))).toString(), QString::number(i + 1));
      ASSERT_EQ(model.data(model.index(i, model.ColumnOfField("NAME"))).toString(), ui::FromEngineText(r.name)) << i;
      ASSERT_EQ(model.data(model.index(i, model.ColumnOfField("KIND"))).toString(), ui::FromEngineText(r.kind)) << i;
      const QVariant note = model.data(model.index(i, model.ColumnOfField("NOTE")));
      if (r.note.empty()) {
        ASSERT_TRUE(note.isNull()) << i;
      } else {
        ASSERT_EQ(note.toString(), ui::FromEngineText(r.note)) << i;
      }
    }
  };
  expect_rows("opened");
  t->Close();
  t->Open();
  expect_rows("refreshed");
  while (!t->Eof()) t->Next();
  expect_rows("scrolled to the end");
  t->First();
  for (const int i : {7, 8}) {
    t->MoveBy(i - model.CurrentRow());
    ASSERT_EQ(model.CurrentRow(), i);
    t->Edit();
    rows[size_t(i)].name = "Edited \x9c " + std::to_string(i);
    rows[size_t(i)].note = i == 7 ? "short now" : long_note;
    t->FieldByName("NAME")->SetAsString(rows[size_t(i)].name);
    t->FieldByName("NOTE")->SetAsString(rows[size_t(i)].note);
    t->Post();
  }
  expect_rows("edited");
  model.Reload();
  expect_rows("read again");
  source.SetDataSet(nullptr);
}

// The strings a model gives for its cells share the model's memory. Each
// keeps its text when the rows are read again with other texts (the
// dataset closed and opened, Reload) and after the model is gone, and a
// change to one changes no other.
TEST_F(UiOverTable, ACellsStringKeepsItsTextWhenTheRowsAreReadAgain) {
  auto t = side_->Table("NAMES");
  t->FieldDefs().Add("ID", db::ftAutoInc);
  t->FieldDefs().Add("NAME", db::ftString, 40);
  t->IndexDefs().Add("", "ID", db::ixPrimary | db::ixUnique);
  t->CreateTable();
  t->Open();
  // Names each their own, past what a column shares.
  constexpr int kRows = 2 * int(ui::CellTextCache::kMaxTexts) + 50;
  auto name = [](int row, int reading) {
    return "Name \x80 " + std::to_string(row * 7919) + " / " + std::to_string(reading);
  };
  auto rename = [&](int reading) {
    auto other = side_->Table("NAMES");
    other->Open();
    for (int row = 0; !other->Eof(); ++row, other->Next()) {
      other->Edit();
      other->FieldByName("NAME")->SetAsString(name(row, reading));
      other->Post();
    }
  };
  for (int row = 0; row < kRows; ++row) {
    t->Append();
    t->FieldByName("NAME")->SetAsString(name(row, 0));
    t->Post();
  }
  t->First();
  db::TDataSource source;
  source.SetDataSet(t.get());
  auto model = std::make_unique<ui::DataSetTableModel>(&source);
  const int column = model->ColumnOfField("NAME");
  auto cells = [&] {
    std::vector<QString> texts;
    for (int row = 0; row < model->rowCount(); ++row)
      texts.push_back(model->data(model->index(row, column)).toString());
    return texts;
  };
  const std::vector<QString> opened = cells();
  rename(1);
  t->Close();
  t->Open();
  const std::vector<QString> reopened = cells();
  rename(2);
  model->Reload();
  const std::vector<QString> reloaded = cells();
  model.reset();
  source.SetDataSet(nullptr);
  const std::vector<QString>* readings[] = {&opened, &reopened, &reloaded};
  for (int reading = 0; reading < 3; ++reading) {
    SCOPED_TRACE(reading);
    const std::vector<QString>& texts = *readings[reading];
    ASSERT_EQ(texts.size(), size_t(kRows));
    for (int row = 0; row < kRows; ++row) ASSERT_EQ(texts[size_t(row)], ui::FromEngineText(name(row, reading))) << row;
  }
  // The texts lie side by side: a string grown in place of its neighbour's
  // text would show in the neighbour.
  QString grown = reloaded[0];
  grown.append(QStringLiteral(" and more"));
  grown[0] = u'n';
  EXPECT_EQ(grown, "n" + ui::FromEngineText(name(0, 2)).mid(1) + " and more");
  EXPECT_EQ(reloaded[0], ui::FromEngineText(name(0, 2)));
  EXPECT_EQ(reloaded[1], ui::FromEngineText(name(1, 2)));
  EXPECT_EQ(reloaded[1].utf16()[reloaded[1].size()], 0);
}

TEST(HandlerGuard, EveryEscapingExceptionReachesTheErrorBoxExceptTheSilentAbort) {
  ScopedServices services;
  EXPECT_TRUE(ui::Guarded([] {}));
  EXPECT_FALSE(ui::Guarded([] { db::Abort(); }));
  EXPECT_FALSE(ui::Guarded([] { throw std::runtime_error("plain"); }));
  EXPECT_FALSE(ui::Guarded([] { db::DatabaseError("Field 'X' not found"); }));
  EXPECT_FALSE(ui::Guarded([] { throw 42; }));
  // Messages are engine text: Windows-1252 "\xC6bler \x80" is "Æbler €".
  EXPECT_FALSE(ui::Guarded([] {
    throw std::runtime_error(
        "\xC6"
        "bler \x80");
  }));
  EXPECT_EQ(services->Texts("error"),
            QStringList({"plain", "Field 'X' not found", "Unknown error", QString::fromUtf8("Æbler €")}));

  // The dataset framework's hook for exceptions no caller can take.
  ui::InstallApplicationExceptionHandler();
  db::HandleApplicationException(std::make_exception_ptr(std::runtime_error("from a callback")));
  EXPECT_EQ(services->Texts("error").back(), "from a callback");
  db::SetApplicationExceptionHandler(nullptr);
}

TEST(TextCodec, EngineTextRoundTripsThroughQt) {
  const struct {
    const char* engine;
    const char* utf8;
  } cases[] = {{"plain", "plain"},
               {"\xE6\xF8\xE5 \xC6\xD8\xC5", "æøå ÆØÅ"},
               {"\x80 \x8A\x9A \x93q\x94", "€ Šš “q”"},
               {"", ""},
               {"sixteen letters!\x80", "sixteen letters!€"},
               {"eight ch\x9Ftwelve 12 \x99", "eight chŸtwelve 12 ™"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ui::FromEngineText(c.engine), QString::fromUtf8(c.utf8)) << c.utf8;
    EXPECT_EQ(ui::ToEngineText(QString::fromUtf8(c.utf8)), c.engine) << c.utf8;
  }
  EXPECT_EQ(ui::ToEngineText(QString::fromUtf8("日本")), "??") << "what Windows-1252 cannot write";
}

// A column's cells that show the same stored text share one string; every
// text is the one the codec gives, also past the cache's limits.
TEST(CellTextCache, SameBytesShareOneTextAndEveryTextIsTheCodecs) {
  ui::CellTextCache cache;
  const QString first = cache.Text("Caf\xe9 \x80");
  EXPECT_EQ(first, QString::fromUtf8("Café €"));
  EXPECT_TRUE(cache.Text("Caf\xe9 \x80").isSharedWith(first));
  EXPECT_FALSE(cache.Text("Caf\xe9").isSharedWith(first));
  const std::string long_text(ui::CellTextCache::kMaxBytes + 1, 'x');
  EXPECT_EQ(cache.Text(long_text), QString::fromStdString(long_text));
  for (size_t i = 0; i < ui::CellTextCache::kMaxTexts + 10; ++i) {
    const std::string text = "t" + std::to_string(i);
    ASSERT_EQ(cache.Text(text), QString::fromStdString(text));
  }
  EXPECT_TRUE(cache.Text("").isEmpty());
}

// A full cache whose texts nearly never come again stops looking; one whose
// texts keep coming back keeps sharing them. Either way every text is the
// codec's.
TEST(CellTextCache, AFullCacheThatFindsLittleStopsLooking) {
  const struct {
    const char* name;
    size_t every;  // one text in `every` is one the cache holds
    bool stops;
  } cases[] = {{"unique texts", 0, true}, {"one in two repeats", 2, false}, {"one in four repeats", 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui::CellTextCache cache;
    const QString kept = cache.Text("kept \x80");
    for (size_t i = 1; i < ui::CellTextCache::kMaxTexts; ++i) cache.Text("fill" + std::to_string(i));
    for (size_t i = 0; i < 4 * ui::CellTextCache::kTrialLookups; ++i) {
      if (c.every && i % c.every == 0) {
        const QString again = cache.Text("kept \x80");
        ASSERT_EQ(again, QString::fromUtf8("kept €"));
        if (!cache.Bypassed()) ASSERT_TRUE(again.isSharedWith(kept));
        continue;
      }
      const std::string text = "row" + std::to_string(i) + "\xe9";
      ASSERT_EQ(cache.Text(text), ui::FromEngineText(text));
    }
    EXPECT_EQ(cache.Bypassed(), c.stops);
    cache.Clear();
    EXPECT_FALSE(cache.Bypassed());
  }
}

TEST(RecordingServices, RecordsEveryCallAndAnswersFromItsQueues) {
  ScopedServices services;
  services->confirm_answers = {true};
  services->text_answers = {QString("typed"), std::nullopt};
  ui::UiServices& s = ui::Services();
  EXPECT_TRUE(s.Confirm("Sure?"));
  EXPECT_FALSE(s.Confirm("Again?")) << "an empty queue answers No";
  EXPECT_EQ(s.InputBox("Caption", "Prompt", "x"), QString("typed"));
  EXPECT_EQ(s.OpenFileName("Open", "/f", "*"), std::nullopt);
  EXPECT_EQ(s.FolderName("Folder", "/f"), std::nullopt) << "queue empty: cancelled";
  EXPECT_TRUE(s.OpenUrl("http://x"));
  EXPECT_TRUE(s.StartProgram("calc", {}));
  s.Quit();
  QStringList kinds;
  for (const auto& c : services->calls) kinds << c.kind;
  EXPECT_EQ(kinds, QStringList({"confirm", "confirm", "input", "open", "folder", "url", "program", "quit"}));
}

}  // namespace
}  // namespace kvdb

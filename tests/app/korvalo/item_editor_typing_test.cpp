// The item editor and its dialogs as a person uses them with the keyboard:
// amounts and dates typed into empty editors, Esc and the close box with and
// without unsaved changes, the title after saving, editors that take no more
// than their field holds.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPrinter>  // before the grid, whose preview hook names it
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>
#include <algorithm>
#include <optional>

#include "app/korvalo/item_editor.h"
#include "app/korvalo/lookup_list_editor.h"
#include "app/korvalo/picture_control.h"
#include "app/korvalo/picture_grid.h"
#include "app/korvalo/repair_log_dialog.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "platform/ui/data_set_grid.h"
#include "tests/app/korvalo/korvalo_test_support.h"
#include "tests/app/korvalo/sample_data.h"

namespace korvalo {
namespace {

using kvdb::db::Value;

int32_t AddItem(const char* name) {
  auto t = NewTable("ITEM");
  t->Append();
  t->FieldByName("ITEMNAME")->SetAsString(name);
  t->Post();
  return t->FieldByName("IITEM")->AsInteger();
}

std::unique_ptr<kvdb::TKVDBTable> StoredRow(const char* table, const char* key, int32_t id) {
  auto t = NewTable(table);
  if (!t->Locate(key, {Value(id)}, 0)) return nullptr;
  return t;
}

QDate StoredDate(kvdb::db::TField* f) { return QDate(1899, 12, 30).addDays(qint64(f->AsDateTime())); }

// Clicks into an editor and types, as a person does; Tab leaves it.
void TypeInto(QWidget* editor, const QString& text) {
  // The click lands in the text box inside spin boxes and date editors,
  // near its left end, where a person starts.
  auto* box = editor->findChild<QLineEdit*>();
  QWidget* target = box != nullptr ? static_cast<QWidget*>(box) : editor;
  QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(4, target->height() / 2));
  editor->setFocus();
  QTest::keyClicks(editor, text);
}

void Leave(QWidget* editor) {
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : editor, Qt::Key_Tab);
}

class TypedInput : public test::WindowFixture {
 protected:
  void TearDown() override {
    window_.reset();
    WindowFixture::TearDown();
  }
  TfrmItem& Open(int32_t id) {
    window_ = std::make_unique<TfrmItem>(*dm);
    EXPECT_TRUE(window_->OpenItem(id));
    window_->show();
    QApplication::setActiveWindow(window_.get());
    return *window_;
  }
  QStringList Errors() { return ui_->Texts("error"); }
  QStringList Messages() { return ui_->Texts("message"); }
  void ChoosePage(const char* name) { window_->Pages()->setCurrentWidget(window_->Page(name)); }

  std::unique_ptr<TfrmItem> window_;
};

// An amount typed into an empty money or number editor is stored exactly as
// typed, in every window that has one.
TEST_F(TypedInput, AmountsTypedIntoEmptyEditorsAreStoredAsTyped) {
  {
    auto t = NewTable("UDF", false);
    t->SetExclusive(true);
    t->InitFieldDefs();
    t->UpdateIndexDefs();
    t->FieldDefs().Add("PRICE", kvdb::db::ftCurrency);
    t->FieldDefs().Add("PIECES", kvdb::db::ftInteger);
    t->AlterTable();
  }
  const int32_t id = AddItem("Clock");
  TfrmItem& w = Open(id);
  const struct {
    const char* field;
    const char* typed;
    double stored;
  } amounts[] = {{"PURCHASEPRICE", "89.95", 89.95}, {"CURRENTPRICE", "120.50", 120.5}};
  for (const auto& a : amounts) {
    SCOPED_TRACE(a.field);
    TypeInto(w.MoneyEditor(a.field), a.typed);
    Leave(w.MoneyEditor(a.field));
  }
  // The quantity is replaced by what is typed over it.
  w.QuantityEditor()->setFocus();
  QTest::keyClick(w.QuantityEditor(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(w.QuantityEditor(), "12");
  Leave(w.QuantityEditor());
  w.Action(".mnuSave")->trigger();
  ASSERT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
  auto row = StoredRow("ITEM", "IITEM", id);
  for (const auto& a : amounts) EXPECT_DOUBLE_EQ(row->FieldByName(a.field)->AsCurrency(), a.stored) << a.field;
  EXPECT_EQ(row->FieldByName("QUANTITY")->AsInteger(), 12);

  // The user fields' money and number rows.
  ChoosePage("tabUserFields");
  TypeInto(w.UserFieldEditor("PRICE"), "35.00");
  Leave(w.UserFieldEditor("PRICE"));
  TypeInto(w.UserFieldEditor("PIECES"), "250");
  Leave(w.UserFieldEditor("PIECES"));
  ChoosePage("tabGeneral");
  ASSERT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
  auto udf = NewTable("UDF");
  ASSERT_EQ(udf->RecordCount(), 1);
  EXPECT_DOUBLE_EQ(udf->FieldByName("PRICE")->AsCurrency(), 35.0);
  EXPECT_EQ(udf->FieldByName("PIECES")->AsInteger(), 250);

  // The repair log's cost.
  {
    TfrmRepairLog d(*dm, -1, id);
    d.show();
    QApplication::setActiveWindow(&d);
    TypeInto(d.CostEdit(), "120.50");
    Leave(d.CostEdit());
    d.Ok();
  }
  auto log = NewTable("REPAIRLOG");
  ASSERT_EQ(log->RecordCount(), 1);
  EXPECT_DOUBLE_EQ(log->FieldByName("COST")->AsCurrency(), 120.5);
}

// Esc and the close box ask before unsaved changes go: Yes saves, No
// discards, Cancel stays; with nothing changed the window closes at once.
TEST_F(TypedInput, EscAndTheCloseBoxAskBeforeUnsavedChangesGo) {
  using Answer = kvdb::ui::UiServices::Answer;
  const struct {
    const char* how;
    bool close_box;
    std::optional<Answer> answer;  // none: nothing typed, no question
    bool stays_open;
    int items_after;
  } cases[] = {
      {"esc, nothing typed", false, std::nullopt, false, 0},
      {"esc, cancel", false, Answer::Cancel, true, 0},
      {"esc, no", false, Answer::No, false, 0},
      {"esc, yes", false, Answer::Yes, false, 1},
      {"close box, cancel", true, Answer::Cancel, true, 0},
      {"close box, yes", true, Answer::Yes, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    {
      auto t = NewTable("ITEM");
      while (t->RecordCount() > 0) {
        t->First();
        t->Delete();
      }
    }
    ui_->Clear();
    TfrmItem& w = Open(-1);
    if (c.answer) {
      QTest::keyClicks(w.NameEdit(), "Kettle");
      ui_->question_answers = {*c.answer};
    }
    if (c.close_box)
      w.close();
    else
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(ui_->Texts("question").size(), c.answer ? 1 : 0);
    if (c.answer) EXPECT_EQ(ui_->Texts("question").value(0), "Save changes?");
    EXPECT_EQ(w.isVisible(), c.stays_open);
    if (c.stays_open) EXPECT_EQ(w.NameEdit()->text(), "Kettle");
    EXPECT_EQ(NewTable("ITEM")->RecordCount(), c.items_after);
    window_.reset();
  }
}

// Esc in an open drop-down closes only the drop-down.
TEST_F(TypedInput, EscInADropDownClosesOnlyTheDropDown) {
  test::AddLookup("CATEGORY", "CATEGORY", "Tools");
  TfrmItem& w = Open(-1);
  QTest::keyClicks(w.NameEdit(), "Kettle");
  QComboBox* combo = w.LookupCombo("CATEGORY")->Combo();
  combo->setFocus();
  combo->showPopup();
  QTRY_VERIFY(combo->view()->isVisible());
  QTest::keyClick(combo->view(), Qt::Key_Escape);
  EXPECT_FALSE(combo->view()->isVisible());
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(ui_->Texts("question").isEmpty());
  EXPECT_EQ(w.NameEdit()->text(), "Kettle");
}

// The caption names the stored item: a new item until it is saved, then its
// id and its name as stored, after a rename too.
TEST_F(TypedInput, TheCaptionFollowsTheSavedRecord) {
  TfrmItem& w = Open(-1);
  EXPECT_EQ(w.windowTitle(), "New item");
  QTest::keyClicks(w.NameEdit(), "Kettle");
  w.Action(".mnuSave")->trigger();
  const int32_t id = w.ItemId();
  ASSERT_GT(id, 0);
  EXPECT_EQ(w.windowTitle(), QString("Item (%1) : Kettle").arg(id));
  w.NameEdit()->setFocus();
  QTest::keyClick(w.NameEdit(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(w.NameEdit(), "Tea kettle");
  // Until it is saved the caption keeps the stored name.
  EXPECT_EQ(w.windowTitle(), QString("Item (%1) : Kettle").arg(id));
  w.Action(".mnuSave")->trigger();
  EXPECT_EQ(w.windowTitle(), QString("Item (%1) : Tea kettle").arg(id));
  // In German.
  window_.reset();
  UseLanguage("German");
  EXPECT_EQ(Open(id).windowTitle(), QString("Artikel (%1) : Tea kettle").arg(id));
  window_.reset();
  EXPECT_EQ(Open(-1).windowTitle(), "Neuer Artikel");
}

// A text editor takes no more characters than its field holds: the typing
// stops there, and what is saved is what the editor showed, in the item's
// lines, a user field, the appraisals' grid, the repair log and the input
// box of a lookup list.
TEST_F(TypedInput, TextEditorsTakeNoMoreThanTheirFieldHolds) {
  {
    auto t = NewTable("UDF", false);
    t->SetExclusive(true);
    t->InitFieldDefs();
    t->UpdateIndexDefs();
    t->FieldDefs().Add("ROOM", kvdb::db::ftString, 12);
    t->AlterTable();
  }
  QString typed;
  for (int i = 0; typed.size() < 130; ++i) typed += QString::number(i % 10) + QLatin1Char("abcdefghij"[i % 10]);
  const int32_t id = AddItem("Lamp");
  TfrmItem& w = Open(id);
  const struct {
    const char* field;
    int size;
  } lines[] = {{"ITEMNAME", 100}, {"MODEL", 50}, {"PURCHASEPO", 30}};
  for (const auto& l : lines) {
    SCOPED_TRACE(l.field);
    QLineEdit* edit = w.Editor(l.field);
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);  // over what the line holds
    QTest::keyClicks(edit, typed);
    EXPECT_EQ(edit->text(), typed.left(l.size));
    Leave(edit);
  }
  w.Action(".mnuSave")->trigger();
  ASSERT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
  {
    auto row = StoredRow("ITEM", "IITEM", id);
    for (const auto& l : lines) EXPECT_EQ(row->FieldByName(l.field)->AsString(), typed.left(l.size).toStdString());
  }
  EXPECT_EQ(w.windowTitle(), QString("Item (%1) : %2").arg(id).arg(typed.left(100)));

  ChoosePage("tabUserFields");
  auto* room = qobject_cast<QLineEdit*>(w.UserFieldEditor("ROOM"));
  ASSERT_NE(room, nullptr);
  TypeInto(room, typed);
  EXPECT_EQ(room->text(), typed.left(12));
  Leave(room);

  ChoosePage("tabAppraisal");
  w.Action(".mnuAddAppraisal")->trigger();
  kvdb::ui::DataSetGrid* grid = w.AppraisalGrid();
  const int text_column = grid->DataSetModel()->ColumnOfField("TEXT");
  grid->setFocus();
  grid->setCurrentIndex(grid->model()->index(0, text_column));
  QTest::keyClick(grid, typed.at(0).toLatin1());
  auto* cell = grid->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(cell, nullptr);
  QTest::keyClicks(cell, typed.mid(1));
  EXPECT_EQ(cell->text(), typed.left(100));
  // Saved with the cell still open: Save takes what the cell shows.
  ASSERT_TRUE(w.Action(".mnuSave")->isEnabled());
  w.Action(".mnuSave")->trigger();
  ASSERT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
  EXPECT_EQ(NewTable("UDF")->FieldByName("ROOM")->AsString(), typed.left(12).toStdString());
  EXPECT_EQ(NewTable("APPRAISAL")->FieldByName("TEXT")->AsString(), typed.left(100).toStdString());
  // A cell typed and left open is a change the close box asks about.
  grid->setCurrentIndex(grid->model()->index(0, text_column));
  QTest::keyClick(grid, Qt::Key_Z);
  ui_->question_answers = {kvdb::ui::UiServices::Answer::Yes};
  w.close();
  EXPECT_EQ(ui_->Texts("question").size(), 1);
  EXPECT_EQ(NewTable("APPRAISAL")->FieldByName("TEXT")->AsString(), "z");

  {
    TfrmRepairLog d(*dm, -1, id);
    d.show();
    QApplication::setActiveWindow(&d);
    TypeInto(d.TextEdit(), typed);
    EXPECT_EQ(d.TextEdit()->text(), typed.left(100));
    Leave(d.TextEdit());
    d.Ok();
  }
  EXPECT_EQ(NewTable("REPAIRLOG")->FieldByName("TEXT")->AsString(), typed.left(100).toStdString());

  // The list's input box is given the field's size (the box itself stops
  // the typing there); a longer value that reaches the list anyway is
  // refused, not cut.
  TfrmRefEdit list(*dm, "CATEGORY", "CATEGORY");
  list.show();
  QApplication::setActiveWindow(&list);
  ui_->text_answers = {typed.left(101)};
  QTest::mouseClick(list.AddButton(), Qt::LeftButton);
  ASSERT_FALSE(ui_->calls.empty());
  const auto input =
      std::find_if(ui_->calls.begin(), ui_->calls.end(), [](const auto& c) { return c.kind == "input"; });
  ASSERT_NE(input, ui_->calls.end());
  EXPECT_EQ(input->max_length, 100);
  EXPECT_EQ(Messages().size(), 1);
  EXPECT_EQ(NewTable("CATEGORY")->RecordCount(), 0);
}

// An entry of a lookup list that items use is not deleted: the message says
// how many use it, and the items keep showing it. An unused one is deleted
// after the question.
TEST_F(TypedInput, ALookupEntryThatItemsUseIsNotDeleted) {
  const int32_t garden = test::AddLookup("CATEGORY", "CATEGORY", "Garden");
  test::AddLookup("CATEGORY", "CATEGORY", "Spare");
  for (const char* name : {"Rake", "Hoe", "Spade"}) {
    auto t = NewTable("ITEM");
    t->Append();
    t->FieldByName("ITEMNAME")->SetAsString(name);
    t->FieldByName("ICATEGORY")->SetAsInteger(garden);
    t->Post();
  }
  TfrmRefEdit d(*dm, "CATEGORY", "CATEGORY");
  d.show();
  QApplication::setActiveWindow(&d);
  auto row_of = [&](const QString& text) {
    for (int r = 0; r < d.Grid()->model()->rowCount(); ++r)
      if (d.Grid()->model()->index(r, 0).data().toString() == text) return r;
    return -1;
  };
  auto click_row = [&](const QString& text) {
    const int row = row_of(text);
    ASSERT_GE(row, 0) << text.toStdString();
    QTest::mouseClick(d.Grid()->viewport(), Qt::LeftButton, {},
                      d.Grid()->visualRect(d.Grid()->model()->index(row, 0)).center());
  };
  click_row("Garden");
  ui_->confirm_answers = {true};
  QTest::mouseClick(d.DeleteButton(), Qt::LeftButton);
  EXPECT_EQ(ui_->Texts("message"),
            QStringList{"3 items use this entry, so it cannot be deleted. Give those items another entry first."});
  EXPECT_TRUE(ui_->Texts("confirm").isEmpty());
  EXPECT_GE(row_of("Garden"), 0);
  EXPECT_EQ(NewTable("CATEGORY")->RecordCount(), 2);
  click_row("Spare");
  QTest::mouseClick(d.DeleteButton(), Qt::LeftButton);
  EXPECT_EQ(ui_->Texts("confirm").size(), 1);
  EXPECT_EQ(row_of("Spare"), -1);
  EXPECT_EQ(NewTable("CATEGORY")->RecordCount(), 1);
}

// A date typed into an empty date editor in the form the editor shows is
// taken; the calendar of an empty date opens on today's month.
TEST_F(TypedInput, ADateTypedIntoAnEmptyDateIsTakenAndItsCalendarOpensOnToday) {
  const int32_t id = AddItem("Bike");
  TfrmItem& w = Open(id);
  QDateEdit* date = w.DateEditor();
  ASSERT_EQ(date->text().trimmed(), "");
  QCalendarWidget* calendar = date->calendarWidget();
  QTest::mouseClick(date, Qt::LeftButton, {}, QPoint(date->width() - 6, date->height() / 2));
  QTRY_VERIFY(calendar->isVisible());
  EXPECT_EQ(calendar->yearShown(), QDate::currentDate().year());
  EXPECT_EQ(calendar->monthShown(), QDate::currentDate().month());
  QTest::keyClick(calendar, Qt::Key_Escape);
  QTRY_VERIFY(!calendar->isVisible());
  EXPECT_EQ(date->text().trimmed(), "") << "closing the calendar keeps the date empty";

  const QDate wanted(2021, 3, 15);
  const QString typed = date->locale().toString(wanted, date->displayFormat());
  SCOPED_TRACE(typed.toStdString());
  TypeInto(date, typed);
  Leave(date);
  EXPECT_EQ(date->date(), wanted);
  w.Action(".mnuSave")->trigger();
  ASSERT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  EXPECT_EQ(StoredDate(StoredRow("ITEM", "IITEM", id)->FieldByName("PURCHASEDATE")), wanted);
}

// PNG, GIF, WebP and TIFF pictures are offered and accepted, stored as a
// bitmap (a large one as a JPEG) that every reader of the picture field
// knows, and shown.
TEST_F(TypedInput, PicturesOfTodaysFormatsAreAcceptedStoredAndShown) {
  EXPECT_TRUE(PictureFileFilter().contains("*.png"));
  const int32_t id = AddItem("Camera");
  TfrmItem& w = Open(id);
  const struct {
    const char* format;
    QSize size;
    const char* stored_start;
  } cases[] = {{"PNG", {40, 30}, "BM"},
               {"GIF", {2, 1}, "BM"},
               {"WEBP", {40, 30}, "BM"},
               {"TIFF", {40, 30}, "BM"},
               {"PNG", {2000, 1200}, "\xFF\xD8"}};
  int added = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    QImage image(c.size, QImage::Format_ARGB32);
    image.fill(QColor(20, 120, 200, 180));
    const QString file = QString::fromStdString(dir_.File("picture" + std::to_string(added))) + "." +
                         QString::fromLatin1(c.format).toLower();
    if (QByteArray(c.format) == "GIF") {
      // Qt reads GIF but does not write it: a 2 x 1 GIF of its own.
      test::WriteFile(file.toStdString(),
                      QByteArray::fromBase64("R0lGODlhAgABAIAAAP8AAAAA/ywAAAAAAgABAAACAkQKADs=").toStdString());
    } else {
      ASSERT_TRUE(image.save(file, c.format));
    }
    ui_->text_answers = {file};
    w.Action(".mnuAddImage")->trigger();
    EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
    ui_->Clear();
    ++added;
    auto images = NewTable("IMAGES");
    ASSERT_EQ(images->RecordCount(), added);
    images->Last();
    const std::vector<uint8_t> stored = images->FieldByName("IMAGE")->AsBytes();
    const QByteArray bytes(reinterpret_cast<const char*>(stored.data()), qsizetype(stored.size()));
    EXPECT_TRUE(bytes.startsWith(c.stored_start)) << bytes.left(4).toHex().toStdString();
    TPicture picture;
    LoadPictureFromBytes(bytes, picture, nullptr);
    ASSERT_TRUE(picture.HasGraphic());
    EXPECT_EQ(picture.image.size(), c.size);
  }
  ChoosePage("tabImages");
  EXPECT_EQ(w.Pictures()->PictureCount(), added);
}

// Without a program that opens an attachment the message says how to save
// it, and saving writes the attachment's bytes where the user says.
TEST_F(TypedInput, AnAttachmentNoProgramOpensCanBeSaved) {
  const int32_t id = AddItem("Radio");
  const std::string manual = dir_.File("manual.txt");
  test::WriteFile(manual, "Tune slowly.\n");
  TfrmItem& w = Open(id);
  ChoosePage("tabAttachment");
  ui_->text_answers = {QString::fromStdString(manual)};
  w.Action(".mnuAddFile")->trigger();
  ASSERT_EQ(w.AttachmentList()->count(), 1);
  ui_->url_result = false;
  QListWidgetItem* entry = w.AttachmentList()->item(0);
  w.AttachmentList()->setCurrentItem(entry);
  const QRect where = w.AttachmentList()->visualItemRect(entry);
  // A double-click: the first press, then the second.
  QTest::mouseClick(w.AttachmentList()->viewport(), Qt::LeftButton, {}, where.center());
  QTest::mouseDClick(w.AttachmentList()->viewport(), Qt::LeftButton, {}, where.center());
  ASSERT_EQ(Messages().size(), 1);
  EXPECT_TRUE(Messages()[0].contains("manual.txt")) << Messages()[0].toStdString();
  EXPECT_TRUE(Messages()[0].contains("Save attachment")) << Messages()[0].toStdString();
  const std::string saved = dir_.File("saved-manual.txt");
  ui_->text_answers = {QString::fromStdString(saved)};
  ASSERT_TRUE(w.AttachmentMenu()->actions().contains(w.Action(".mnuSaveAttachment")));
  w.Action(".mnuSaveAttachment")->trigger();
  EXPECT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
  EXPECT_EQ(test::ReadFile(saved), "Tune slowly.\n");
}

// The description's format bar shows its letters, styled, on every desktop.
TEST_F(TypedInput, TheFormatBarShowsTheSameLettersOnEveryDesktop) {
  TfrmItem& w = Open(-1);
  QToolBar* bar = w.TextFormatBar();
  EXPECT_EQ(bar->toolButtonStyle(), Qt::ToolButtonTextOnly);
  QStringList letters;
  for (QAction* a : bar->actions()) {
    if (a->isSeparator() || a->text().isEmpty()) continue;
    letters << a->text();
    EXPECT_TRUE(a->icon().isNull()) << a->text().toStdString();
  }
  EXPECT_EQ(letters, (QStringList{"B", "I", "U", "A", "L", "C", "R"}));
}

}  // namespace
}  // namespace korvalo

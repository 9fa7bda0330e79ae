// The item editor, the lookup list editor and the repair-log dialog over a
// database, driven offscreen through the recording services: a new item with
// every General field read back from the table, the name rule on every way a
// row is posted, Esc discarding, moving with Ctrl+Left and Ctrl+Right,
// pictures, the repair log with its footer, appraisals in their grid, user
// fields of every type, attachments opened through a private file, lookup
// values chosen in the lookup list editor, text the database cannot hold,
// and the main window's item commands.
#include "app/korvalo/item_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPrinter>  // before the grid, whose preview hook names it
#include <QScrollArea>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolBar>
#include <filesystem>

#include "app/common/utilities.h"
#include "app/korvalo/lookup_list_editor.h"
#include "app/korvalo/main_window.h"
#include "app/korvalo/picture_control.h"
#include "app/korvalo/picture_grid.h"
#include "app/korvalo/repair_log_dialog.h"
#include "app/korvalo/report_holder.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "platform/ui/data_set_grid.h"
#include "platform/ui/grid_view.h"
#include "platform/ui/handler_guard.h"
#include "platform/ui/rich_text_qt.h"
#include "platform/ui/text_codec.h"
#include "tests/app/korvalo/korvalo_test_support.h"
#include "tests/app/korvalo/sample_data.h"

namespace korvalo {
namespace {

using kvdb::db::Value;
using test::AddLookup;

// Adds a row through a table of its own and returns its key. IITEM is read only after Post, while
// the table still stands on the new row. A `category` of 0 leaves ICATEGORY unset, so such an item
// has no category at all.
int32_t AddItem(const char* name, int32_t category = 0) {
  auto t = NewTable("ITEM");
  t->Append();
  t->FieldByName("ITEMNAME")->SetAsString(name);
  if (category != 0) t->FieldByName("ICATEGORY")->SetAsInteger(category);
  t->Post();
  return t->FieldByName("IITEM")->AsInteger();
}

// The stored row of `table` whose `key` is `id`, read through a table of
// its own; null when there is none.
std::unique_ptr<kvdb::TKVDBTable> StoredRow(const char* table, const char* key, int32_t id) {
  auto t = NewTable(table);
  // The table is left standing on the row that was found, so a caller can read its fields or call
  // Edit or Delete on it directly. Since the result can be null, tests that go on to use several
  // fields assert it first.
  if (!t->Locate(key, {Value(id)}, 0)) return nullptr;
  return t;
}

// The two markers keep a missing row, a null field and an empty string apart, so a failed
// comparison says which one it met. "<null>" is also an expected value in its own right, where a
// refused description must leave the field null.
std::string StoredText(const char* table, const char* key, int32_t id, const char* field) {
  auto t = StoredRow(table, key, id);
  if (!t) return "<no row>";
  return t->FieldByName(field)->IsNull() ? "<null>" : t->FieldByName(field)->AsString();
}

// The rows of a detail table that belong to item `item`.
int CountOf(const char* table, int32_t item) {
  auto t = NewTable(table);
  int n = 0;
  // Rows whose IITEM is null are passed over before AsInteger is called, so a detail row without
  // an item is never counted here. Tests that must notice such a row use CountAll instead.
  for (t->First(); !t->Eof(); t->Next())
    if (!t->FieldByName("IITEM")->IsNull() && t->FieldByName("IITEM")->AsInteger() == item) ++n;
  return n;
}

int CountAll(const char* table) { return NewTable(table)->RecordCount(); }

// Types as a user does into a line editor: the whole text replaced.
void Retype(QLineEdit* edit, const QString& text) {
  // The text goes in as key events because QLineEdit emits textEdited for typing but not for
  // setText. Backspace on the selection empties the editor first, so an empty `text` simply clears
  // it; the tests of the name rule rely on that.
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  for (QChar c : text) {
    // The char form of keyClick maps ASCII characters only. Anything from 0x80 up, such as U+041B,
    // is sent as a key press that carries the character as its text.
    if (c.unicode() < 0x80) {
      QTest::keyClick(edit, char(c.unicode()));
    } else {
      // Letters a keyboard layout of another script types.
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
      QApplication::sendEvent(edit, &press);
    }
  }
}

// setCurrentIndex alone emits currentIndexChanged but not activated, which Qt keeps for a choice
// made by the user, so activated is emitted by hand. A text that is not in the list gives row -1;
// the assertion then leaves only this helper, and the calling test goes on with the failure
// recorded.
void Choose(QComboBox* combo, const QString& text) {
  const int row = combo->findText(text);
  ASSERT_GE(row, 0) << text.toStdString();
  combo->setCurrentIndex(row);
  emit combo->activated(row);
}

// A click on a check box's indicator (a wide box takes clicks on its
// indicator and text only).
void Tick(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }

void Key(QWidget* target, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QTest::keyClick(target, key, mods);
}

// Holds one editor window at a time over the database of the base fixture. Tests reach the window
// through the reference that Open returns, which is good only until `window_` is reset or
// replaced.
class ItemEditor : public test::WindowFixture {
 protected:
  void TearDown() override {
    // The editor was built over `dm`, so it is destroyed before the base fixture tears down.
    window_.reset();
    // The hook is set through a free function and does not go away with the window, so it is
    // cleared here to keep it from reaching the next test.
    SetImagePreviewHook(nullptr);
    WindowFixture::TearDown();
  }
  // An id of -1 opens the editor on a new item. The new window is built before the assignment
  // destroys the old one, so a test that opens twice resets `window_` first and never has two
  // editors over the same data.
  TfrmItem& Open(int32_t id) {
    window_ = std::make_unique<TfrmItem>(*dm);
    EXPECT_TRUE(window_->OpenItem(id));
    window_->show();
    // Focus within a window takes effect only while that window is active, and the key tests
    // depend on setFocus.
    QApplication::setActiveWindow(window_.get());
    return *window_;
  }
  QStringList Messages() { return ui_->Texts("message"); }
  QStringList Errors() { return ui_->Texts("error"); }
  std::string File(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.File(name);
    test::WriteFile(path, bytes);
    return path;
  }
  // Changes the page through the tab widget, so whatever the editor does when a page is left or
  // entered runs here as well. Leaving tabUserFields, for one, stores the user field row.
  void ChoosePage(const char* name) { window_->Pages()->setCurrentWidget(window_->Page(name)); }

  std::unique_ptr<TfrmItem> window_;
};

TEST_F(ItemEditor, ANewItemIsSavedWithEveryGeneralFieldAndReadBack) {
  AddLookup("CATEGORY", "CATEGORY", "Tools");
  AddLookup("LOCATION", "LOCATION", "Garage");
  AddLookup("STATUS", "STATUS", "In use");
  AddLookup("CONDITION", "CONDITION", "Good");
  AddLookup("PURCHASEFROM", "PURCHASEFROM", "Hardware store");
  AddLookup("PURCHASEMETHOD", "PURCHASEMETHOD", "Card");
  // The warranty's text is in CAPTION, while the other lookup tables name their text column after
  // themselves. Its key is kept so that IWARRANTY can be compared directly. The lookup rows and
  // the user all exist before the window opens, so Choose finds them in the combos.
  const int32_t warranty = AddLookup("WARRANTY", "CAPTION", "Two years");
  {
    auto users = NewTable("USER");
    users->Append();
    users->FieldByName("UserName")->SetAsString("ann");
    users->FieldByName("FullName")->SetAsString("Ann Berg");
    users->Post();
  }
  TfrmItem& w = Open(-1);
  // A new item: quantity 1, Save enabled, the caption says it is new.
  EXPECT_EQ(w.windowTitle(), "New item");
  EXPECT_EQ(w.QuantityEditor()->value(), 1);
  EXPECT_TRUE(w.Action(".mnuSave")->isEnabled());
  EXPECT_TRUE(w.Action(".mnuSaveAndClose")->isEnabled());
  EXPECT_EQ(w.Pages()->currentIndex(), 0);

  Retype(w.NameEdit(), "Drill");
  Choose(w.LookupCombo("CATEGORY")->Combo(), "Tools");
  Choose(w.LookupCombo("LOCATION")->Combo(), "Garage");
  Choose(w.LookupCombo("STATUS")->Combo(), "In use");
  Choose(w.LookupCombo("CONDITION")->Combo(), "Good");
  Choose(w.LookupCombo("PURCHASEFROM")->Combo(), "Hardware store");
  Choose(w.LookupCombo("PURCHASEMETHOD")->Combo(), "Card");
  Choose(w.LookupCombo("WARRANTY")->Combo(), "Two years");
  Choose(w.OwnerCombo(), "Ann Berg");
  // A flag not set yet shows unchecked, not as a third state.
  EXPECT_EQ(w.CheckBox("ENGRAVED")->checkState(), Qt::Unchecked);
  EXPECT_FALSE(w.CheckBox("ENGRAVED")->isTristate());
  Tick(w.CheckBox("ENGRAVED"));
  Tick(w.CheckBox("INSURED"));
  // One list drives both the typing and the reading back further down, so a plain text field is
  // added to the test with a single entry.
  const std::pair<const char*, const char*> texts[] = {
      {"ENGRAVEDVALUE", "A.B."}, {"PURCHASEPO", "PO-77"}, {"INSURENCECOMPANY", "Safe Ltd"},
      {"INSURENCEREF", "R-1"},   {"MODEL", "X200"},       {"SERIALNUMBER", "SN-9"},
      {"MANUFACTURER", "Bosch"}, {"BARCODE", "1234567"},  {"WEBSITE", "www.example.com"}};
  for (const auto& [field, text] : texts) Retype(w.Editor(field), text);
  w.DateEditor()->setDate(QDate(2024, 5, 17));
  w.MoneyEditor("PURCHASEPRICE")->setValue(199.5);
  w.MoneyEditor("CURRENTPRICE")->setValue(120.25);
  w.QuantityEditor()->setValue(3);
  w.DescriptionEditor()->setFocus();
  QTest::keyClicks(w.DescriptionEditor(), "Cordless, ");
  // Bold is switched on between the two pieces of text, so only "two batteries" is bold. The check
  // on the reopened editor depends on the bold piece being the last one.
  w.TextFormatBar()->findChild<QAction*>("actBold")->trigger();
  QTest::keyClicks(w.DescriptionEditor(), "two batteries");
  w.Action(".mnuSave")->trigger();
  EXPECT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
  // Save is disabled again once the row is posted, which shows that no edit is left pending.
  EXPECT_FALSE(w.Action(".mnuSave")->isEnabled());

  const int32_t id = w.ItemId();
  // The editor was opened with -1, so a positive id shows that the item got its key from the save.
  // The lookups below would find no row without it.
  ASSERT_GT(id, 0);
  auto row = StoredRow("ITEM", "IITEM", id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->FieldByName("ITEMNAME")->AsString(), "Drill");
  for (const auto& [field, text] : texts) EXPECT_EQ(row->FieldByName(field)->AsString(), text) << field;
  EXPECT_TRUE(row->FieldByName("ENGRAVED")->AsBoolean());
  EXPECT_TRUE(row->FieldByName("INSURED")->AsBoolean());
  EXPECT_EQ(row->FieldByName("QUANTITY")->AsInteger(), 3);
  EXPECT_DOUBLE_EQ(row->FieldByName("PURCHASEPRICE")->AsCurrency(), 199.5);
  EXPECT_DOUBLE_EQ(row->FieldByName("CURRENTPRICE")->AsCurrency(), 120.25);
  // A stored date is a number of days counted from 30 December 1899, with the time of day as the
  // fraction. The cast drops the fraction: 45429 gives 17 May 2024. The same conversion serves for
  // the other date fields in these tests.
  EXPECT_EQ(QDate(1899, 12, 30).addDays(qint64(row->FieldByName("PURCHASEDATE")->AsDateTime())), QDate(2024, 5, 17));
  EXPECT_EQ(row->FieldByName("IWARRANTY")->AsInteger(), warranty);
  // The item holds only the key of each lookup value. The key is read from the item and followed
  // to its table, so a wrong key fails even when the combo showed the right text.
  EXPECT_EQ(StoredText("CATEGORY", "ICATEGORY", row->FieldByName("ICATEGORY")->AsInteger(), "CATEGORY"), "Tools");
  EXPECT_EQ(StoredText("LOCATION", "ILOCATION", row->FieldByName("ILOCATION")->AsInteger(), "LOCATION"), "Garage");
  EXPECT_EQ(StoredText("STATUS", "ISTATUS", row->FieldByName("ISTATUS")->AsInteger(), "STATUS"), "In use");
  EXPECT_EQ(StoredText("CONDITION", "ICONDITION", row->FieldByName("ICONDITION")->AsInteger(), "CONDITION"), "Good");
  EXPECT_EQ(StoredText("PURCHASEFROM", "IPURCHASEFROM", row->FieldByName("IPURCHASEFROM")->AsInteger(), "PURCHASEFROM"),
            "Hardware store");
  EXPECT_EQ(StoredText("PURCHASEMETHOD", "IPURCHASEMETHOD", row->FieldByName("IPURCHASEMETHOD")->AsInteger(),
                       "PURCHASEMETHOD"),
            "Card");
  EXPECT_EQ(StoredText("USER", "IUSER", row->FieldByName("IOWNER")->AsInteger(), "FullName"), "Ann Berg");
  // The description is stored in its rich-text form.
  const std::string description = row->FieldByName("DESCRIPTION")->AsString();
  // rfind with a start position of 0 can match only at the very beginning, so the result is 0 for
  // a text that starts with the prefix and npos for any other.
  EXPECT_EQ(description.rfind("{\\rtf", 0), 0u) << description;
  // The phrase is searched for in the plain text, because the change to bold falls in the middle
  // of it and the raw form may have formatting codes there.
  EXPECT_TRUE(kvdb::ui::RtfPlainText(QByteArray::fromStdString(description)).contains("Cordless, two batteries"));

  // Opened again, the editor shows what was stored.
  window_.reset();
  // From here on `w` refers to a destroyed window; only `again` may be used.
  TfrmItem& again = Open(id);
  EXPECT_EQ(again.windowTitle(), QString("Item (%1) : Drill").arg(id));
  EXPECT_EQ(again.LookupCombo("WARRANTY")->Combo()->currentText(), "Two years");
  EXPECT_EQ(again.OwnerCombo()->currentText(), "Ann Berg");
  EXPECT_EQ(again.DateEditor()->date(), QDate(2024, 5, 17));
  EXPECT_TRUE(again.DescriptionEditor()->toPlainText().contains("Cordless, two batteries"));
  // The bold part came back bold.
  QTextCursor cursor(again.DescriptionEditor()->document());
  // With no selection, charFormat describes the character before the cursor. At the end of the
  // document that is the last letter of "two batteries".
  cursor.movePosition(QTextCursor::End);
  EXPECT_GE(cursor.charFormat().fontWeight(), QFont::Bold);
  EXPECT_FALSE(again.Action(".mnuSave")->isEnabled());
}

// Every way of posting the row applies the name rule; the row stays as it was.
TEST_F(ItemEditor, AnEmptyNameIsRefusedOnSaveSaveAndCloseAndMoving) {
  const int32_t first = AddItem("First");
  AddItem("Second");
  // An item of -1 stands for a new item. The Ctrl+Right case uses the first of two stored items,
  // so there is a next item to move to and only the name rule can hold the editor back.
  const struct {
    const char* how;
    int32_t item;
  } cases[] = {{"save", -1}, {"save and close", -1}, {"ctrl+right", first}, {"save", first}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Recorded calls add up, so they are cleared for each case; otherwise the second case would
    // see two messages where exactly one is expected.
    ui_->Clear();
    TfrmItem& w = Open(c.item);
    Retype(w.NameEdit(), "");
    // On a new item the name is already empty and clearing it changes nothing, so a model is typed
    // to give the row something to post. On a stored item, emptying the name is itself the edit.
    if (c.item == -1) QTest::keyClicks(w.Editor("MODEL"), "M1");
    const std::string how = c.how;
    if (how == "save") w.Action(".mnuSave")->trigger();
    if (how == "save and close") w.Action(".mnuSaveAndClose")->trigger();
    if (how == "ctrl+right") Key(w.NameEdit(), Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(Messages(), QStringList{"Item name must be entered"});
    EXPECT_TRUE(w.isVisible());
    // A refused post must leave the row open for correction: dsInsert for the new item, dsEdit for
    // the stored one. Browse state would mean that the edit was posted or dropped.
    EXPECT_TRUE(w.tblItem.State() == kvdb::db::dsEdit || w.tblItem.State() == kvdb::db::dsInsert);
    EXPECT_TRUE(w.Action(".mnuSave")->isEnabled());
    // Only a stored item has a key to compare. The check shows that Ctrl+Right did not leave the
    // row.
    if (c.item > 0) {
      EXPECT_EQ(w.tblItem.FieldByName("IITEM")->AsInteger(), c.item);
    }
    window_.reset();
  }
  // Only the two items made above are there, so neither of the two attempts with a new item left a
  // row behind.
  EXPECT_EQ(CountAll("ITEM"), 2);
  EXPECT_EQ(StoredText("ITEM", "IITEM", first, "ITEMNAME"), "First");
}

TEST_F(ItemEditor, EscAnsweredNoDiscardsTheEditsAndTheRecordLock) {
  const int32_t id = AddItem("Lamp");
  TfrmItem& w = Open(id);
  Retype(w.NameEdit(), "Torch");
  // Typing alone must have put the record into edit state. Without a pending edit, Esc would have
  // nothing to ask about and the rest of the test would prove nothing.
  ASSERT_EQ(w.tblItem.State(), kvdb::db::dsEdit);
  // The recording services answer from this list, so the answer has to be in place before the key
  // that brings up the question.
  ui_->question_answers = {kvdb::ui::UiServices::Answer::No};
  Key(w.NameEdit(), Qt::Key_Escape);
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(ui_->Texts("question"), QStringList{"Save changes?"});
  EXPECT_TRUE(Messages().isEmpty());
  EXPECT_EQ(StoredText("ITEM", "IITEM", id, "ITEMNAME"), "Lamp");
  // The lock went with the edit: another table changes the row at once.
  auto other = StoredRow("ITEM", "IITEM", id);
  other->Edit();
  other->FieldByName("ITEMNAME")->SetAsString("Lamp 2");
  other->Post();
}

TEST_F(ItemEditor, CtrlRightAndCtrlLeftMoveThroughTheItemsAndPostFirst) {
  const int32_t a = AddItem("Alpha");
  const int32_t b = AddItem("Beta");
  const int32_t c = AddItem("Gamma");
  TfrmItem& w = Open(b);
  EXPECT_EQ(w.windowTitle(), QString("Item (%1) : Beta").arg(b));
  Retype(w.NameEdit(), "Beta 2");
  Key(w.NameEdit(), Qt::Key_Right, Qt::ControlModifier);
  EXPECT_EQ(w.windowTitle(), QString("Item (%1) : Gamma").arg(c));
  // The move itself posted the edit: the new name is read through another table, without Save
  // having been triggered.
  EXPECT_EQ(StoredText("ITEM", "IITEM", b, "ITEMNAME"), "Beta 2");
  // Shift or Alt with Ctrl do nothing.
  Key(w.NameEdit(), Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier);
  Key(w.NameEdit(), Qt::Key_Left, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(w.ItemId(), c);
  // From Gamma the first press reaches Beta and the second Alpha. The third has nowhere to go,
  // which is the case being tested.
  for (int i = 0; i < 3; ++i) Key(w.NameEdit(), Qt::Key_Left, Qt::ControlModifier);
  // On the first item Ctrl+Left stays there.
  EXPECT_EQ(w.ItemId(), a);
  EXPECT_EQ(w.windowTitle(), QString("Item (%1) : Alpha").arg(a));
  EXPECT_EQ(w.NameEdit()->text(), "Alpha");
  EXPECT_TRUE(Errors().isEmpty());
}

// The item report from the editor: Print prints the stored item at once,
// before any preview too; Preview shows it.
TEST_F(ItemEditor, PreviewShowsTheItemsReportAndPrintPrintsAtOnce) {
  const int32_t id = AddItem("Lawn mower");
  std::vector<std::shared_ptr<const kvdb::report::PreparedReport>> shown;
  TForm2::SetPreviewHandler([&](std::shared_ptr<const kvdb::report::PreparedReport> r) { shown.push_back(r); });
  // The handler is static and captures `shown` by reference. This guard clears it on every way
  // out, including a failed ASSERT. It is declared after `shown`, so it is destroyed first and the
  // handler never outlives the vector.
  struct ResetPreview {
    ~ResetPreview() { TForm2::SetPreviewHandler(nullptr); }
  } reset_preview;
  TfrmItem& w = Open(id);
  ui_->has_printer = true;
  // One answer for each of the two print commands below.
  ui_->print_answers = {true, true};
  ui_->print_file = QString::fromStdString(dir_.File("item.pdf"));
  w.Action(".mnuPrintItem")->trigger();
  EXPECT_EQ(ui_->Texts("print").size(), 1);
  EXPECT_TRUE(QFile::exists(ui_->print_file));
  EXPECT_TRUE(shown.empty());
  // The file is removed so that finding it again at the end proves that the second Print wrote it.
  QFile::remove(ui_->print_file);
  w.Action(".mnuPreview")->trigger();
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_GE(shown[0]->PageCount(), 1);
  w.Action(".mnuPrintItem")->trigger();
  EXPECT_TRUE(QFile::exists(ui_->print_file));
  // Collects the object names of the toolbar's actions in order, leaving out separators. Only the
  // first four are compared, so actions may be added after them without touching this test.
  const QStringList toolbar = [&] {
    QStringList names;
    for (QAction* a : w.findChild<QToolBar*>("ItemToolBar")->actions())
      if (!a->isSeparator()) names << a->objectName();
    return names;
  }();
  EXPECT_EQ(toolbar.mid(0, 4), (QStringList{"tbSaveAndClose", "mnuSave", "mnuPrintItem", "mnuPreview"}));
  EXPECT_TRUE(Errors().isEmpty()) << Errors().join("; ").toStdString();
}

// Another user deleting the item under the editor: the keystroke is refused
// and no other item is changed in its place.
TEST_F(ItemEditor, AnItemDeletedMeanwhileRefusesTheEdit) {
  AddItem("Alpha");
  const int32_t b = AddItem("Beta");
  AddItem("Gamma");
  TfrmItem& w = Open(b);
  // The row is deleted through a separate table while the editor still shows Beta, as happens when
  // someone else deletes it.
  StoredRow("ITEM", "IITEM", b)->Delete();
  w.NameEdit()->setFocus();
  QTest::keyClicks(w.NameEdit(), "x");
  ASSERT_EQ(Errors().size(), 1);
  EXPECT_TRUE(Errors()[0].contains("changed or deleted")) << Errors()[0].toStdString();
  // The refused keystroke must leave the table in browse state. If it were in edit state, the Save
  // that follows could write the typed text to whichever row took Beta's place.
  EXPECT_EQ(w.tblItem.State(), kvdb::db::dsBrowse);
  w.Action(".mnuSave")->trigger();
  // The three items were added one after the other, so their keys are taken to be consecutive:
  // with Beta at 2, Alpha is 1 and Gamma is 3. Both neighbours must still have their own names.
  EXPECT_EQ(StoredText("ITEM", "IITEM", b - 1, "ITEMNAME"), "Alpha");
  EXPECT_EQ(StoredText("ITEM", "IITEM", b + 1, "ITEMNAME"), "Gamma");
}

TEST_F(ItemEditor, AnItemThatIsNotThereOpensNoWindow) {
  AddItem("Only");
  // The window is built directly, not through Open, because Open expects OpenItem to succeed.
  TfrmItem w(*dm);
  EXPECT_FALSE(w.OpenItem(999));
  EXPECT_EQ(ShowItem(*dm, 999), -1);
  // A missing item is reported by the return values alone; no message, error or question was
  // recorded.
  EXPECT_TRUE(ui_->calls.empty());
}

TEST_F(ItemEditor, PicturesAreAddedToANewItemAfterItIsStoredAndDeleted) {
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(Qt::red);
  // QImage::save picks the format from the suffix, so this file holds BMP data whatever the
  // variable is called.
  const std::string png = dir_.File("red.bmp");
  ASSERT_TRUE(image.save(QString::fromStdString(png)));
  const std::string text = File("notes.txt", "not a picture");
  const std::string empty = File("empty.jpg", "");
  // The length is given because the bytes include a zero. Without it the string would end after
  // four bytes instead of ten. The file begins as a JPEG does but stops before any image data.
  const std::string truncated = File("cut.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10));

  TfrmItem& w = Open(-1);
  // Without a name the item cannot be stored, so neither can its picture.
  kvdb::ui::Guarded([&] { w.AddImage(QString::fromStdString(png)); });
  EXPECT_EQ(Messages(), QStringList{"Item name must be entered"});
  EXPECT_EQ(CountAll("IMAGES"), 0);

  ui_->Clear();
  Retype(w.NameEdit(), "Camera");
  ui_->text_answers.push_back(QString::fromStdString(png));
  w.Action(".mnuAddImage")->trigger();
  // Exactly one call was recorded, the file chooser, so storing the item and its picture raised
  // neither a message nor an error.
  ASSERT_EQ(ui_->calls.size(), 1u);
  EXPECT_EQ(ui_->calls[0].kind, "open");
  const int32_t id = w.ItemId();
  ASSERT_GT(id, 0) << "the item was stored first";
  EXPECT_EQ(StoredText("ITEM", "IITEM", id, "ITEMNAME"), "Camera");
  // What the picture control cannot show is refused with a message.
  for (const std::string& f : {text, empty, truncated}) w.AddImage(QString::fromStdString(f));
  EXPECT_EQ(Messages().size(), 3);
  w.AddImage(QString::fromStdString(dir_.File("missing.png")));
  const std::string jpeg = dir_.File("green.jpg");
  image.fill(Qt::green);
  ASSERT_TRUE(image.save(QString::fromStdString(jpeg)));
  w.AddImage(QString::fromStdString(jpeg));
  w.AddImage(QString::fromStdString(png));
  // The three pictures are the BMP chosen through the command, green.jpg, and the BMP once more:
  // adding the same file twice gives two rows. The three refused files and the missing one added
  // none.
  EXPECT_EQ(CountOf("IMAGES", id), 3);
  EXPECT_EQ(w.Pictures()->PictureCount(), 3);
  EXPECT_TRUE(w.Pictures()->PictureAt(0)->Picture().HasGraphic());
  EXPECT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();

  auto images = NewTable("IMAGES");
  std::vector<int> defaults;
  for (images->First(); !images->Eof(); images->Next()) {
    defaults.push_back(images->FieldByName("DEFAULT")->AsInteger());
    EXPECT_EQ(images->FieldByName("IITEM")->AsInteger(), id);
  }
  // Only the first picture of an item gets DEFAULT 1; the ones added later get 0.
  EXPECT_EQ(defaults, (std::vector<int>{1, 0, 0}));
  images->First();
  // The caption is the path of the file, cut to 100 characters. substr leaves a shorter path
  // whole, so the check holds however long the test folder's name is.
  EXPECT_EQ(images->FieldByName("CAPTION")->AsString(), png.substr(0, 100));
  const std::vector<uint8_t> stored = images->FieldByName("IMAGE")->AsBytes();
  // The file's bytes are stored unchanged and not encoded anew from the decoded image.
  EXPECT_EQ(std::string(stored.begin(), stored.end()), test::ReadFile(png));

  // Delete asks first; No keeps the picture.
  w.Pictures()->SetCurrentRow(1);
  // Answers are used up in order: the first Delete is refused, the second confirmed.
  ui_->confirm_answers = {false, true};
  w.Action(".mnuDeleteImage")->trigger();
  EXPECT_EQ(CountOf("IMAGES", id), 3);
  w.Action(".mnuDeleteImage")->trigger();
  EXPECT_EQ(CountOf("IMAGES", id), 2);
  EXPECT_EQ(ui_->Texts("confirm"), (QStringList{"Delete Image", "Delete Image"}));
  EXPECT_EQ(w.Pictures()->PictureCount(), 2);
  // DEFAULT stays where it was: with the first picture.
  auto rest = NewTable("IMAGES");
  // A newly opened table stands on its first row, which is why no First is needed before the read.
  EXPECT_EQ(rest->FieldByName("DEFAULT")->AsInteger(), 1);
  // The picture menu holds Add image and Delete image.
  ASSERT_EQ(w.PictureMenu()->actions().size(), 2);
}

// Detail rows of a new item need its key: without a name the item cannot be
// stored, so nothing is added and no row is left without an item.
TEST_F(ItemEditor, ANewItemWithoutANameTakesNoDetailRows) {
  const std::string file = File("notes.txt", "text");
  TfrmItem& w = Open(-1);
  bool dialog_seen = false;
  // The handler is armed for a dialog that must not appear. If it did appear, Cancel would end its
  // modal loop, and the test would fail on `dialog_seen` instead of hanging.
  auto dialog = test::WhenModal<TfrmRepairLog>([&](TfrmRepairLog& d) {
    dialog_seen = true;
    d.CancelButton()->click();
  });
  const std::function<void()> commands[] = {
      [&] { w.AddAttachment(QString::fromStdString(file)); },
      [&] { w.AddRepairLog(); },
  };
  for (const auto& command : commands) {
    ui_->Clear();
    kvdb::ui::Guarded(command);
    EXPECT_EQ(Messages(), QStringList{"Item name must be entered"});
  }
  EXPECT_FALSE(dialog_seen);
  // CountAll is used because a detail row without an item has a null IITEM, and CountOf would pass
  // over it.
  EXPECT_EQ(CountAll("ATTACHMENT"), 0);
  EXPECT_EQ(CountAll("REPAIRLOG"), 0);
  EXPECT_EQ(CountAll("ITEM"), 0);
  // The refusal leaves the new item in insert state, so the user can still enter a name and try
  // again.
  EXPECT_EQ(w.tblItem.State(), kvdb::db::dsInsert);
}

TEST_F(ItemEditor, DroppedFilesBecomePicturesOrAttachmentsByPage) {
  const int32_t id = AddItem("Folder");
  QStringList files;
  QImage image(8, 8, QImage::Format_RGB32);
  for (const char* name : {"a.jpg", "b.bmp", "c.jpg"}) {
    // Each file gets a colour of its own from its first letter: 'a' is 97 and gives a red value of
    // 194, 'b' 196 and 'c' 198. Doubling an ASCII letter stays below 255, the limit for QColor.
    image.fill(QColor(name[0] * 2, 40, 90));
    files << QString::fromStdString(dir_.File(name));
    ASSERT_TRUE(image.save(files.back()));
  }
  TfrmItem& w = Open(id);
  // The page is not chosen before this first drop: on the page the window opens with, dropped
  // files become pictures.
  w.DropFiles(files);
  EXPECT_EQ(CountOf("IMAGES", id), 3);
  ChoosePage("tabAttachment");
  w.DropFiles(files);
  EXPECT_EQ(CountOf("ATTACHMENT", id), 3);
  EXPECT_EQ(w.AttachmentList()->count(), 3);
  // Dropped on the pictures themselves, they are pictures too.
  ChoosePage("tabImages");
  ASSERT_TRUE(w.Pictures()->OnFilesDropped);
  w.Pictures()->OnFilesDropped(files.mid(0, 1));
  EXPECT_EQ(CountOf("IMAGES", id), 4);
}

TEST_F(ItemEditor, ARepairLogEntryThroughTheDialogShowsWithTheFooterSum) {
  const int32_t id = AddItem("Bike");
  {
    auto log = NewTable("REPAIRLOG");
    log->Append();
    log->FieldByName("IITEM")->SetAsInteger(id);
    log->FieldByName("TEXT")->SetAsString("Old puncture");
    log->FieldByName("DATE")->SetAsDateTime(double(QDate(1899, 12, 30).daysTo(QDate(2020, 1, 2))));
    // The cents are there to test the footer, which shows a rounded sum. 5.4 alone reads 5, with
    // 7.7 added the 13.1 reads 13, and 7.7 alone reads 8. The last shows that the sum is rounded
    // and not cut off.
    log->FieldByName("COST")->SetAsCurrency(5.4);
    log->Post();
  }
  TfrmItem& w = Open(id);
  ChoosePage("tabRepairLog");
  EXPECT_EQ(w.RepairLogFooter()->text(), "Total: 5");

  // The handler has to be armed before the command is triggered, because the trigger returns only
  // after the modal dialog has closed. The object returned is kept in a variable so that it lives
  // that long.
  auto entry = test::WhenModal<TfrmRepairLog>([](TfrmRepairLog& d) {
    EXPECT_EQ(d.windowTitle(), "Repair Log");
    QTest::keyClicks(d.TextEdit(), "New chain");
    QTest::keyClicks(d.RepairByEdit(), "Bike shop");
    d.CostEdit()->setValue(7.7);
    // Esc does not close this dialog.
    QTest::keyClick(d.TextEdit(), Qt::Key_Escape);
    EXPECT_TRUE(d.isVisible());
    d.OkButton()->click();
  });
  w.Action(".mnuAddRepairLog")->trigger();
  EXPECT_EQ(CountOf("REPAIRLOG", id), 2);
  auto* model = w.RepairLogGrid()->model();
  ASSERT_EQ(model->rowCount(), 2);
  // Newest first: today's entry above the one of 2020.
  EXPECT_EQ(model->index(0, 1).data().toString(), "New chain");
  EXPECT_EQ(model->index(0, 3).data().toString(), "Bike shop");
  EXPECT_EQ(model->index(1, 1).data().toString(), "Old puncture");
  EXPECT_EQ(w.RepairLogFooter()->text(), "Total: 13");

  // Cancel stores nothing.
  auto cancelled = test::WhenModal<TfrmRepairLog>([](TfrmRepairLog& d) {
    QTest::keyClicks(d.TextEdit(), "Never");
    d.CancelButton()->click();
  });
  w.Action(".mnuAddRepairLog")->trigger();
  EXPECT_EQ(CountOf("REPAIRLOG", id), 2);

  // The Delete key asks, then deletes the row under the cursor.
  w.RepairLogGrid()->setFocus();
  // Row 1 is the older entry, since the newest stands on top. Deleting it leaves only the cost of
  // 7.7.
  w.RepairLogGrid()->selectRow(1);
  ui_->confirm_answers = {true};
  Key(w.RepairLogGrid(), Qt::Key_Delete);
  EXPECT_EQ(ui_->Texts("confirm").size(), 1);
  EXPECT_EQ(CountOf("REPAIRLOG", id), 1);
  EXPECT_EQ(w.RepairLogFooter()->text(), "Total: 8");
  EXPECT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
}

TEST_F(ItemEditor, TheRepairDialogWithoutTypingStoresTodayAndTheItemsKey) {
  const int32_t id = AddItem("Saw");
  {
    // The -1 asks for a new log entry and `id` names the item it belongs to. Ok is called
    // directly, with nothing typed.
    TfrmRepairLog d(*dm, -1, id);
    d.show();
    d.Ok();
  }
  auto log = NewTable("REPAIRLOG");
  ASSERT_EQ(log->RecordCount(), 1);
  EXPECT_EQ(log->FieldByName("IITEM")->AsInteger(), id);
  EXPECT_EQ(QDate(1899, 12, 30).addDays(qint64(log->FieldByName("DATE")->AsDateTime())), QDate::currentDate());
  // A text that was never touched stays null and is not stored as an empty string.
  EXPECT_TRUE(log->FieldByName("TEXT")->IsNull());
  // Closed without OK: nothing.
  {
    TfrmRepairLog d(*dm, -1, id);
    d.show();
    d.close();
  }
  EXPECT_EQ(NewTable("REPAIRLOG")->RecordCount(), 1);
}

TEST_F(ItemEditor, AppraisalsAreInsertedChangedAndDeletedInTheirGrid) {
  const int32_t id = AddItem("Painting");
  TfrmItem& w = Open(id);
  ChoosePage("tabAppraisal");
  kvdb::ui::DataSetGrid* grid = w.AppraisalGrid();
  // The command and Insert in the grid each add a row.
  EXPECT_TRUE(w.Action(".mnuAddAppraisal")->isEnabled());
  w.Action(".mnuAddAppraisal")->trigger();
  ASSERT_EQ(CountOf("APPRAISAL", id), 1);
  grid->setFocus();
  Key(grid, Qt::Key_Insert);
  ASSERT_EQ(CountOf("APPRAISAL", id), 2);
  ASSERT_EQ(grid->model()->rowCount(), 2);
  // Typing into the second row's text cell changes it; moving off posts it.
  const int text_column = grid->DataSetModel()->ColumnOfField("TEXT");
  const int value_column = grid->DataSetModel()->ColumnOfField("VALUE");
  grid->setCurrentIndex(grid->model()->index(1, text_column));
  // The first key opens the cell's editor and is its first character. The rest is typed into the
  // QLineEdit that then exists below the viewport, so 'A' and "uction" make "Auction".
  QTest::keyClick(grid, 'A');
  if (auto* editor = grid->viewport()->findChild<QLineEdit*>()) QTest::keyClicks(editor, "uction");
  grid->setCurrentIndex(grid->model()->index(1, value_column));
  // A closed cell editor is removed by a deferred delete. Unless that is carried out here,
  // findChild could still return the text cell's editor and the digits would go to the wrong cell.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the text cell's editor
  QTest::keyClick(grid, '9');
  if (auto* editor = grid->viewport()->findChild<QLineEdit*>()) QTest::keyClicks(editor, "00");
  // Going to another row is what posts the second one; until then its value is only in the edit.
  grid->setCurrentIndex(grid->model()->index(0, text_column));
  EXPECT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
  auto t = NewTable("APPRAISAL");
  t->Last();
  EXPECT_EQ(t->FieldByName("TEXT")->AsString(), "Auction");
  EXPECT_DOUBLE_EQ(t->FieldByName("VALUE")->AsCurrency(), 900);
  EXPECT_EQ(QDate(1899, 12, 30).addDays(qint64(t->FieldByName("DATE")->AsDateTime())), QDate::currentDate());
  // Dates and values read as the user's locale writes them.
  EXPECT_EQ(qobject_cast<QStyledItemDelegate*>(grid->itemDelegateForColumn(value_column))
                ->displayText(QString("900"), QLocale::c()),
            "900.00");
  EXPECT_EQ(qobject_cast<QStyledItemDelegate*>(grid->itemDelegateForColumn(0))
                ->displayText(QString("2025-02-12"), QLocale::c()),
            QLocale::c().toString(QDate(2025, 2, 12), QLocale::ShortFormat));
  // Ctrl+Delete asks, then deletes.
  ui_->confirm_answers = {true};
  Key(grid, Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(CountOf("APPRAISAL", id), 1);
}

TEST_F(ItemEditor, AppraisalsAreListedOldestFirstWhateverOrderTheyWereEnteredIn) {
  const int32_t id = AddItem("Painting");
  {
    auto t = NewTable("APPRAISAL");
    // Entered out of order, one without a date.
    for (auto [text, days] : {std::pair{"2019", 43500.0}, std::pair{"2005", 38400.0}, std::pair{"2024", 45400.0},
                              std::pair{"undated", -1.0}, std::pair{"2012", 41000.0}}) {
      t->Append();
      t->FieldByName("IITEM")->SetAsInteger(id);
      t->FieldByName("TEXT")->SetAsString(text);
      // The -1 marks the undated row, whose DATE stays null and sorts before every date. The other
      // numbers are day counts that fall in the year named by their text; 43500, for example, is
      // in February 2019.
      if (days >= 0) t->FieldByName("DATE")->SetAsDateTime(days);
      t->Post();
    }
  }
  TfrmItem& w = Open(id);
  ChoosePage("tabAppraisal");
  kvdb::ui::DataSetGrid* grid = w.AppraisalGrid();
  const int text_column = grid->DataSetModel()->ColumnOfField("TEXT");
  auto texts = [&] {
    QStringList out;
    for (int r = 0; r < grid->model()->rowCount(); ++r) out << grid->model()->index(r, text_column).data().toString();
    return out;
  };
  EXPECT_EQ(texts(), (QStringList{"undated", "2005", "2012", "2019", "2024"}));
  // A new appraisal (dated today) takes its place by date; clicking a row
  // makes that appraisal the current record.
  grid->setFocus();
  Key(grid, Qt::Key_Insert);
  // The new row has no text yet, so it shows as an empty string, and its date of today puts it
  // last.
  EXPECT_EQ(texts(), (QStringList{"undated", "2005", "2012", "2019", "2024", ""}));
  grid->setCurrentIndex(grid->model()->index(2, text_column));
  // Row 2 on screen is "2012", which was entered last. Counted in order of entry, row 2 would be
  // "2024", so this fails if the grid confuses its sorted rows with the stored order.
  EXPECT_EQ(w.tblAPPRAISAL.FieldByName("TEXT")->AsString(), "2012");
}

class UserFields : public ItemEditor {
 protected:
  // UDF gains a column of every kind the options dialog makes.
  void AddUserColumns() {
    // The table is taken unopened because exclusive use has to be set before it is opened. Call
    // this before Open, while no editor is using UDF.
    auto t = NewTable("UDF", false);
    t->SetExclusive(true);
    // The existing fields and indexes are read in first, so that AlterTable is given the old
    // columns together with the new ones. The tests still need IITEM afterwards to tie a row to
    // its item.
    t->InitFieldDefs();
    t->UpdateIndexDefs();
    t->FieldDefs().Add("NOTE", kvdb::db::ftString, 40);
    t->FieldDefs().Add("PIECES", kvdb::db::ftInteger);
    t->FieldDefs().Add("SIGNED", kvdb::db::ftBoolean);
    t->FieldDefs().Add("PRICE", kvdb::db::ftCurrency);
    t->FieldDefs().Add("SEEN", kvdb::db::ftDateTime);
    t->FieldDefs().Add("SCAN", kvdb::db::ftBlob);
    t->AlterTable();
  }
};

TEST_F(UserFields, OnlyTheKeysShowAnEmptyInspector) {
  const int32_t id = AddItem("Vase");
  TfrmItem& w = Open(id);
  ChoosePage("tabUserFields");
  EXPECT_EQ(w.UserFieldEditor("IUDF"), nullptr);
  EXPECT_EQ(w.UserFieldEditor("IITEM"), nullptr);
  // The key columns get neither an editor nor a label, so with no other columns the inspector
  // stays empty.
  EXPECT_TRUE(w.Inspector()->widget()->findChildren<QLabel*>().isEmpty());
}

TEST_F(UserFields, EveryTypeIsShownAndStored) {
  AddUserColumns();
  const int32_t id = AddItem("Vase");
  TfrmItem& w = Open(id);
  ChoosePage("tabUserFields");
  auto* note = qobject_cast<QLineEdit*>(w.UserFieldEditor("NOTE"));
  auto* pieces = qobject_cast<QSpinBox*>(w.UserFieldEditor("PIECES"));
  auto* signed_box = qobject_cast<QCheckBox*>(w.UserFieldEditor("SIGNED"));
  auto* price = qobject_cast<QDoubleSpinBox*>(w.UserFieldEditor("PRICE"));
  auto* seen = qobject_cast<QDateTimeEdit*>(w.UserFieldEditor("SEEN"));
  // qobject_cast gives null for a widget of another class, so this one line checks both that each
  // editor exists and that it is of the kind its field type calls for.
  ASSERT_TRUE(note && pieces && signed_box && price && seen);
  // A BLOB column has no row.
  EXPECT_EQ(w.UserFieldEditor("SCAN"), nullptr);
  QTest::keyClicks(note, "Ming");
  pieces->setValue(2);
  Tick(signed_box);
  price->setValue(3000);
  seen->setDateTime(QDateTime(QDate(2023, 3, 4), QTime(10, 30)));
  // Leaving the page stores the row, with the item's key.
  ChoosePage("tabGeneral");
  EXPECT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
  auto udf = NewTable("UDF");
  // One visit to the page makes exactly one row, although five editors were changed.
  ASSERT_EQ(udf->RecordCount(), 1);
  EXPECT_EQ(udf->FieldByName("IITEM")->AsInteger(), id);
  EXPECT_EQ(udf->FieldByName("NOTE")->AsString(), "Ming");
  EXPECT_EQ(udf->FieldByName("PIECES")->AsInteger(), 2);
  EXPECT_TRUE(udf->FieldByName("SIGNED")->AsBoolean());
  EXPECT_DOUBLE_EQ(udf->FieldByName("PRICE")->AsCurrency(), 3000);
  const double seen_days = udf->FieldByName("SEEN")->AsDateTime();
  // 4 March 2023 is day 44989, and half past ten is 10.5 / 24 = 0.4375 of a day, so about
  // 44989.4375 is expected. The tolerance of 1e-6 days is less than a tenth of a second.
  EXPECT_NEAR(seen_days, double(QDate(1899, 12, 30).daysTo(QDate(2023, 3, 4))) + 10.5 / 24, 1e-6);
  // Shown again on the next visit.
  ChoosePage("tabUserFields");
  // The editors are fetched again by field name; the pointers from the first visit are not relied
  // on after the page was left.
  EXPECT_EQ(qobject_cast<QLineEdit*>(w.UserFieldEditor("NOTE"))->text(), "Ming");
  EXPECT_EQ(qobject_cast<QSpinBox*>(w.UserFieldEditor("PIECES"))->value(), 2);
}

TEST_F(ItemEditor, AttachmentsAreAddedOpenedThroughAPrivateFileAndDeleted) {
  const int32_t id = AddItem("Printer");
  std::string manual = "%PDF-1.4\n";
  // Steps of 7 modulo 256 run through every byte value, so the content includes zeros and line
  // ends. A path that treated it as text would change it, and the comparison of the opened file
  // would fail.
  for (int i = 0; i < 3000; ++i) manual.push_back(char(i * 7));
  const std::string path = File("manual.pdf", manual);
  TfrmItem& w = Open(id);
  ChoosePage("tabAttachment");
  ui_->text_answers.push_back(QString::fromStdString(path));
  w.Action(".mnuAddFile")->trigger();
  ASSERT_EQ(w.AttachmentList()->count(), 1);
  QListWidgetItem* entry = w.AttachmentList()->item(0);
  EXPECT_EQ(entry->text(), "manual.pdf");
  EXPECT_FALSE(entry->icon().isNull());
  // Each list entry carries the key of its ATTACHMENT row in UserRole, which leads from the
  // visible entry to the stored row.
  EXPECT_EQ(StoredText("ATTACHMENT", "IATTACHMENT", entry->data(Qt::UserRole).toInt(), "TITLE"), "manual.pdf");

  emit w.AttachmentList()->itemDoubleClicked(entry);
  ASSERT_EQ(ui_->Texts("url").size(), 1);
  const QString opened = ui_->Texts("url")[0];
  EXPECT_EQ(opened, w.LastAttachmentFile());
  EXPECT_TRUE(opened.endsWith("/manual.pdf"));
  EXPECT_EQ(test::ReadFile(opened.toStdString()), manual);
  struct stat info {};
  ASSERT_EQ(::stat(opened.toLocal8Bit().constData(), &info), 0);
  // The mask drops the file type bits and keeps the permissions. The file is readable and writable
  // by its owner alone, and the folder checked next can be entered only by that owner.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(QFileInfo(opened).absolutePath().toLocal8Bit().constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Opening it again writes a file of its own: nothing is overwritten.
  emit w.AttachmentList()->itemDoubleClicked(entry);
  EXPECT_NE(ui_->Texts("url")[1], opened);
  // Each opening made a folder of its own, and the test removes both itself.
  std::filesystem::remove_all(QFileInfo(opened).absolutePath().toStdString());
  std::filesystem::remove_all(QFileInfo(ui_->Texts("url")[1]).absolutePath().toStdString());

  // Delete asks "Delete"; No keeps it.
  w.AttachmentList()->setCurrentItem(entry);
  ui_->confirm_answers = {false, true};
  w.Action("attachmentDelete")->trigger();
  EXPECT_EQ(CountOf("ATTACHMENT", id), 1);
  w.Action("attachmentDelete")->trigger();
  EXPECT_EQ(CountOf("ATTACHMENT", id), 0);
  EXPECT_EQ(w.AttachmentList()->count(), 0);
  EXPECT_EQ(ui_->Texts("confirm"), (QStringList{"Delete", "Delete"}));
}

// The expected names follow a few rules: only the part after the last slash or backslash counts,
// control characters and leading dots go, and "attachment" stands in when nothing is left. So
// "tab\there\n.txt" loses its tab and line end and becomes "tabhere.txt", while ".." becomes empty
// and then "attachment".
TEST(AttachmentFileName, KeepsOnlyAPlainFileName) {
  const struct {
    const char* title;
    const char* name;
  } cases[] = {{"report.pdf", "report.pdf"},       {"../x", "x"},        {"a/b", "b"},       {"a\\b.doc", "b.doc"},
               {"/etc/passwd", "passwd"},          {"..", "attachment"}, {"", "attachment"}, {"\x01\x02", "attachment"},
               {"tab\there\n.txt", "tabhere.txt"}, {".hidden", "hidden"}};
  for (const auto& c : cases)
    EXPECT_EQ(AttachmentFileName(QString::fromLatin1(c.title)), QString::fromLatin1(c.name)) << c.title;
}

TEST_F(ItemEditor, AStoredTitleThatNamesAPathStaysInsideThePrivateFolder) {
  const int32_t id = AddItem("Scanner");
  auto t = NewTable("ATTACHMENT");
  t->Append();
  t->FieldByName("IITEM")->SetAsInteger(id);
  // The title is written straight to the table, so it never passed through the adding of a file.
  // What keeps the path inside the folder must therefore happen on opening: the folders and the
  // control character go, and "evil.sh" is left.
  t->FieldByName("TITLE")->SetAsString("../../evil\x01.sh");
  t->FieldByName("ATTACHMENT")->SetAsBytes({'x'});
  t->Post();
  const int32_t attachment = t->FieldByName("IATTACHMENT")->AsInteger();
  TfrmItem& w = Open(id);
  w.OpenAttachment(attachment);
  ASSERT_EQ(ui_->Texts("url").size(), 1);
  const QFileInfo file(ui_->Texts("url")[0]);
  EXPECT_EQ(file.fileName(), "evil.sh");
  EXPECT_TRUE(file.absolutePath().startsWith(QString::fromStdString(GetTempDir())));
  EXPECT_TRUE(QFileInfo(file.absolutePath()).fileName().startsWith("korvalo-attachment-"));
  std::filesystem::remove_all(file.absolutePath().toStdString());
}

TEST_F(ItemEditor, ALookupValueAddedInTheLookupListEditorIsStoredAsTheItemsKey) {
  const int32_t id = AddItem("Chair");
  TfrmItem& w = Open(id);
  TLookupCombo* box = w.LookupCombo("LOCATION");
  EXPECT_EQ(box->EditButton()->toolTip(), "Dobbelt click to edit lookup list");
  auto edit = test::WhenModal<TfrmRefEdit>([this](TfrmRefEdit& d) {
    ui_->text_answers.push_back(QString("Attic"));
    d.AddValue();
    // Select is enabled by a click on a cell.
    EXPECT_FALSE(d.SelectButton()->isEnabled());
    const QModelIndex added = d.Grid()->model()->index(d.Grid()->model()->rowCount() - 1, 0);
    // An item view receives its mouse events on the viewport, and visualRect is in the viewport's
    // coordinates, so both have to be used together.
    QTest::mouseClick(d.Grid()->viewport(), Qt::LeftButton, {}, d.Grid()->visualRect(added).center());
    EXPECT_TRUE(d.SelectButton()->isEnabled());
    d.SelectButton()->click();
    // If Select did not close the dialog, this ends its modal loop. The test then fails on the
    // missing value instead of hanging.
    if (d.isVisible()) d.reject();
  });
  box->EditButton()->click();
  ASSERT_TRUE(Errors().isEmpty()) << Errors().join('\n').toStdString();
  EXPECT_EQ(box->Combo()->currentText(), "Attic");
  // Choosing a value only starts an edit of the item. The key reaches the table with the Save that
  // follows.
  EXPECT_EQ(w.tblItem.State(), kvdb::db::dsEdit);
  w.Action(".mnuSave")->trigger();
  auto row = StoredRow("ITEM", "IITEM", id);
  EXPECT_EQ(StoredText("LOCATION", "ILOCATION", row->FieldByName("ILOCATION")->AsInteger(), "LOCATION"), "Attic");

  // A double-click on the box opens the editor too; Cancel changes nothing.
  auto cancel = test::WhenModal<TfrmRefEdit>([](TfrmRefEdit& d) { d.CancelButton()->click(); });
  QMouseEvent double_click(QEvent::MouseButtonDblClick, QPointF(5, 5), box->Combo()->mapToGlobal(QPointF(5, 5)),
                           Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(box->Combo(), &double_click);
  // Cancelling must not put the record into edit state, or the user would be asked about changes
  // that were never made.
  EXPECT_EQ(w.tblItem.State(), kvdb::db::dsBrowse);
  EXPECT_EQ(box->Combo()->currentText(), "Attic");
}

TEST_F(ItemEditor, ADeletedLookupValueShowsEmptyInTheEditorAndTheList) {
  const int32_t category = AddLookup("CATEGORY", "CATEGORY", "Garden");
  const int32_t id = AddItem("Rake", category);
  // The newly opened table stands on its first row, the only category there is, so this deletes
  // "Garden" while the item still refers to it.
  NewTable("CATEGORY")->Delete();
  TfrmItem& w = Open(id);
  EXPECT_EQ(w.LookupCombo("CATEGORY")->Combo()->currentIndex(), -1);
  EXPECT_EQ(w.LookupCombo("CATEGORY")->Combo()->currentText(), "");
  // The item keeps its key.
  EXPECT_EQ(StoredRow("ITEM", "IITEM", id)->FieldByName("ICATEGORY")->AsInteger(), category);
  window_.reset();
  // The query is closed and opened again so that its result is made after the deletion. The item
  // must still be listed, with the category null: a lost lookup value may not hide the item.
  dm->qryMain.Close();
  dm->qryMain.Open();
  ASSERT_FALSE(dm->qryMain.IsEmpty());
  EXPECT_TRUE(dm->qryMain.FieldByName("category")->IsNull());
}

TEST_F(ItemEditor, TextTheDatabaseCannotHoldIsRefusedWithAClearMessage) {
  const int32_t id = AddItem("Lamp");
  TfrmItem& w = Open(id);
  Retype(w.NameEdit(), QString::fromUtf8("Лампа"));
  Retype(w.Editor("MODEL"), QString::fromUtf8("Ångström €"));  // Windows-1252 holds these
  w.Action(".mnuSave")->trigger();
  ASSERT_EQ(Errors().size(), 1);
  EXPECT_TRUE(Errors()[0].contains("ITEMNAME")) << Errors()[0].toStdString();
  // U+041B is the first letter of the typed name, so the message names both the field and the
  // character that did not fit.
  EXPECT_TRUE(Errors()[0].contains("U+041B")) << Errors()[0].toStdString();
  EXPECT_EQ(StoredText("ITEM", "IITEM", id, "ITEMNAME"), "Lamp");
  // The refusal concerns one field only: ITEMNAME keeps "Lamp" while MODEL from the same Save is
  // stored. FromEngineText turns the stored bytes back into Unicode for the comparison.
  EXPECT_EQ(kvdb::ui::FromEngineText(StoredText("ITEM", "IITEM", id, "MODEL")), QString::fromUtf8("Ångström €"));
  // The description refuses it the same way.
  ui_->Clear();
  w.DescriptionEditor()->setFocus();
  w.DescriptionEditor()->insertPlainText(QString::fromUtf8("日本"));
  w.Action(".mnuSave")->trigger();
  ASSERT_EQ(Errors().size(), 1);
  EXPECT_TRUE(Errors()[0].contains("DESCRIPTION")) << Errors()[0].toStdString();
  EXPECT_EQ(StoredText("ITEM", "IITEM", id, "DESCRIPTION"), "<null>");
  // A name longer than the field is cut at the editor, not in the table.
  Retype(w.NameEdit(), QString(101, 'n'));
  EXPECT_EQ(w.NameEdit()->text().size(), 100);
  w.Action(".mnuSave")->trigger();
  EXPECT_EQ(StoredText("ITEM", "IITEM", id, "ITEMNAME"), std::string(100, 'n'));
}

class LookupEditor : public test::WindowFixture {
 protected:
  QStringList Texts(TfrmRefEdit& d) {
    QStringList out;
    for (int r = 0; r < d.Grid()->model()->rowCount(); ++r) out << d.Grid()->model()->index(r, 0).data().toString();
    return out;
  }
};

TEST_F(LookupEditor, AddEditDeleteAndTheButtonsState) {
  AddLookup("STATUS", "STATUS", "Lent");
  TfrmRefEdit d(*dm, "STATUS", "STATUS");
  d.show();
  EXPECT_EQ(d.windowTitle(), "Lookup list");
  // The list already has a row, yet the buttons stay disabled: it takes a click on a cell to
  // enable them, not merely a current record.
  EXPECT_FALSE(d.SelectButton()->isEnabled());
  EXPECT_FALSE(d.EditButton()->isEnabled());
  EXPECT_FALSE(d.DeleteButton()->isEnabled());
  // An empty answer or Cancel adds nothing.
  ui_->text_answers = {QString(), std::nullopt, QString("Sold")};
  d.AddValue();
  d.AddValue();
  EXPECT_EQ(Texts(d), QStringList{"Lent"});
  d.AddValue();
  EXPECT_EQ(Texts(d), (QStringList{"Lent", "Sold"}));
  // The new entry is the current row.
  EXPECT_EQ(d.Table().FieldByName("STATUS")->AsString(), "Sold");
  QTest::mouseClick(d.Grid()->viewport(), Qt::LeftButton, {},
                    d.Grid()->visualRect(d.Grid()->model()->index(1, 0)).center());
  EXPECT_TRUE(d.SelectButton()->isEnabled());
  EXPECT_TRUE(d.EditButton()->isEnabled());
  EXPECT_TRUE(d.DeleteButton()->isEnabled());
  EXPECT_EQ(ui_->Texts("input").size(), 3);

  // An empty answer leaves the entry as it was, and only the second EditValue renames it.
  ui_->text_answers = {QString(), QString("Sold out")};
  d.EditValue();
  EXPECT_EQ(Texts(d), (QStringList{"Lent", "Sold"}));
  d.EditValue();
  EXPECT_EQ(Texts(d), (QStringList{"Lent", "Sold out"}));
  ui_->confirm_answers = {false, true};
  d.DeleteValue();
  EXPECT_EQ(Texts(d), (QStringList{"Lent", "Sold out"}));
  d.DeleteValue();
  EXPECT_EQ(Texts(d).size(), 1);
}

TEST_F(LookupEditor, CancelEscAndAnEmptyListAnswerMinusOne) {
  const int32_t lent = AddLookup("STATUS", "STATUS", "Lent");
  {
    // Each handler lives in its own block, so it is gone before the next one is armed for the same
    // dialog class.
    auto esc = test::WhenModal<TfrmRefEdit>([](TfrmRefEdit& d) { QTest::keyClick(d.Grid(), Qt::Key_Escape); });
    EXPECT_EQ(EditLookupList(*dm, "STATUS", "STATUS"), -1);
  }
  {
    auto cancel = test::WhenModal<TfrmRefEdit>([](TfrmRefEdit& d) { d.CancelButton()->click(); });
    EXPECT_EQ(EditLookupList(*dm, "STATUS", "STATUS"), -1);
  }
  {
    auto pick = test::WhenModal<TfrmRefEdit>(
        [](TfrmRefEdit& d) { emit d.Grid()->doubleClicked(d.Grid()->model()->index(0, 0)); });
    EXPECT_EQ(EditLookupList(*dm, "STATUS", "STATUS"), lent);
  }
  // A double-click on an empty list closes with OK but chooses nothing.
  auto empty = test::WhenModal<TfrmRefEdit>([](TfrmRefEdit& d) { d.accept(); });
  EXPECT_EQ(EditLookupList(*dm, "CONDITION", "CONDITION"), -1);
}

TEST_F(LookupEditor, TheWarrantyListShowsAndAddsCaptions) {
  AddLookup("WARRANTY", "CAPTION", "One year");
  // Table and text column are passed separately because for WARRANTY they differ. AddValue must
  // write to CAPTION here and still end up on a row with a valid key.
  TfrmRefEdit d(*dm, "WARRANTY", "CAPTION");
  d.show();
  ui_->text_answers = {QString("Lifetime")};
  d.AddValue();
  EXPECT_EQ(Texts(d), (QStringList{"One year", "Lifetime"}));
  EXPECT_GT(d.CurrentKey(), 0);
}

class MainWindowItems : public test::WindowFixture {
 protected:
  void TearDown() override {
    window_.reset();
    WindowFixture::TearDown();
  }
  // The window is made on the first call, so a test adds its items before that and finds them in
  // the list when it opens. Later calls return the same window.
  TfrmMain& Window() {
    if (!window_) {
      window_ = std::make_unique<TfrmMain>();
      window_->show();
    }
    return *window_;
  }
  // Reads the query behind the main list, whose current record is the row the list stands on.
  int32_t CurrentId() { return dm->qryMain.FieldByName("ID")->AsInteger(); }
  std::unique_ptr<TfrmMain> window_;
};

TEST_F(MainWindowItems, NewOpenAndDeleteRefreshTheListAndKeepTheRow) {
  AddItem("Anvil");
  const int32_t bell = AddItem("Bell");
  AddItem("Clock");
  TfrmMain& w = Window();
  // Moving the query moves the list's current row, so this chooses the item that the commands
  // below act on.
  ASSERT_TRUE(dm->qryMain.Locate("ID", {Value(bell)}, 0));

  // Open (Enter in the grid): the editor on the current row; the list keeps it.
  {
    auto edit = test::WhenModal<TfrmItem>([&](TfrmItem& item) {
      EXPECT_EQ(item.windowTitle(), QString("Item (%1) : Bell").arg(bell));
      Retype(item.NameEdit(), "Big bell");
      item.Action(".mnuSaveAndClose")->trigger();
    });
    emit w.Grid()->recordActivated();
  }
  EXPECT_EQ(CurrentId(), bell);
  EXPECT_EQ(dm->qryMain.FieldByName("ITEMNAME")->AsString(), "Big bell");

  // New (Ctrl+N): the list shows the new item as the current row.
  {
    auto add = test::WhenModal<TfrmItem>([](TfrmItem& item) {
      EXPECT_EQ(item.windowTitle(), "New item");
      Retype(item.NameEdit(), "Drum");
      item.Action(".mnuSaveAndClose")->trigger();
    });
    w.Action(".mnuAddNewItem")->trigger();
  }
  // The three items from the start plus "Drum". The list must have been read again for the new one
  // to be in it.
  EXPECT_EQ(dm->qryMain.RecordCount(), 4);
  EXPECT_EQ(dm->qryMain.FieldByName("ITEMNAME")->AsString(), "Drum");

  // Delete keeps the place: the row after the deleted one becomes current.
  ASSERT_TRUE(dm->qryMain.Locate("ID", {Value(bell)}, 0));
  ui_->confirm_answers = {true};
  w.Action(".mnuDeleteItem")->trigger();
  EXPECT_EQ(dm->qryMain.RecordCount(), 3);
  // "Clock" was added right after the deleted item and takes its place. Had the refresh gone back
  // to the top, "Anvil" would be current.
  EXPECT_EQ(dm->qryMain.FieldByName("ITEMNAME")->AsString(), "Clock");
  EXPECT_TRUE(ui_->Texts("error").isEmpty()) << ui_->Texts("error").join('\n').toStdString();
}

TEST_F(MainWindowItems, TheLookupListCommandsOpenTheEditorOnTheirTables) {
  AddItem("Anvil");
  TfrmMain& w = Window();
  const struct {
    const char* key;
    const char* table;
  } commands[] = {{".mnuCondition", "CONDITION"},
                  {".mnuCategory", "CATEGORY"},
                  {".mnuLocation", "LOCATION"},
                  {".mnuStatus", "STATUS"},
                  {".mnuWarrenty", "WARRANTY"}};
  for (const auto& c : commands) {
    SCOPED_TRACE(c.key);
    // Filled in by the handler. If no dialog opens it stays empty and the comparison with the
    // table name fails.
    QString table;
    auto look = test::WhenModal<TfrmRefEdit>([&](TfrmRefEdit& d) {
      table = QString::fromStdString(d.Table().TableName());
      ui_->text_answers.push_back(QString("Entry"));
      d.AddValue();
      // The dialog is cancelled after the value was added, and the row is still counted below:
      // AddValue stores at once, and Cancel only means that nothing is chosen.
      d.CancelButton()->click();
    });
    ASSERT_NE(w.Action(c.key), nullptr);
    w.Action(c.key)->trigger();
    EXPECT_EQ(table, c.table);
    EXPECT_EQ(CountAll(c.table), 1);
  }
  QMenu* lookups = w.findChild<QMenu*>("mnuLookupItems");
  ASSERT_NE(lookups, nullptr);
  // The menu holds five commands, as many as the list above has cases. A sixth lookup command
  // fails here until it gets a case of its own.
  EXPECT_EQ(lookups->actions().size(), 5);
}

}  // namespace
}  // namespace korvalo

// A whole session as a person plays it, through the real windows: the login,
// a new item with every General field typed (an amount and a date among
// them), a PNG picture and an attachment added, saved and closed, opened
// again and compared, and its report printed to PDF and read back.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPrinter>  // before the grid, whose preview hook names it
#include <QProcess>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>

#include "app/korvalo/item_editor.h"
#include "app/korvalo/login_dialog.h"
#include "app/korvalo/main_window.h"
#include "app/korvalo/password.h"
#include "app/korvalo/picture_control.h"
#include "app/korvalo/picture_grid.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "platform/ui/grid_view.h"
#include "tests/app/korvalo/korvalo_test_support.h"
#include "tests/app/korvalo/sample_data.h"

namespace korvalo {
namespace {

// Set once the item report prints the description's formatted text rather
// than its stored form: the check of the printed text then looks for no
// trace of that form.
constexpr bool kReportPrintsFormattedDescription = true;

// Clicks into an editor and types, as a person does.
void TypeInto(QWidget* editor, const QString& text) {
  // The click lands in the text box inside spin boxes and date editors,
  // near its left end, where a person starts.
  auto* box = editor->findChild<QLineEdit*>();
  QWidget* target = box != nullptr ? static_cast<QWidget*>(box) : editor;
  QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(4, target->height() / 2));
  editor->setFocus();
  QTest::keyClicks(editor, text);
}

// Chooses the entry of a drop-down list that starts with `text` by typing it.
void TypeChoice(QComboBox* combo, const QString& text) {
  combo->setFocus();
  QTest::keyClicks(combo, text);
}

void TickWithSpace(QCheckBox* box) {
  box->setFocus();
  QTest::keyClick(box, Qt::Key_Space);
}

const std::pair<const char*, const char*> kTexts[] = {
    {"ENGRAVEDVALUE", "A.B."}, {"PURCHASEPO", "PO-77"}, {"INSURENCECOMPANY", "Safe Ltd"},
    {"INSURENCEREF", "R-1"},   {"MODEL", "X200"},       {"SERIALNUMBER", "SN-9"},
    {"MANUFACTURER", "Bosch"}, {"BARCODE", "1234567"},  {"WEBSITE", "www.example.com"}};

class PersonSession : public test::WindowFixture {};

TEST_F(PersonSession, LogInCreateAnItemByTypingReopenItAndPrintIt) {
  for (const auto& [table, field, text] :
       {std::tuple{"CATEGORY", "CATEGORY", "Tools"}, std::tuple{"LOCATION", "LOCATION", "Garage"},
        std::tuple{"STATUS", "STATUS", "In use"}, std::tuple{"CONDITION", "CONDITION", "Good"},
        std::tuple{"PURCHASEFROM", "PURCHASEFROM", "Hardware store"},
        std::tuple{"PURCHASEMETHOD", "PURCHASEMETHOD", "Card"}, std::tuple{"WARRANTY", "CAPTION", "Two years"}})
    test::AddLookup(table, field, text);
  {
    auto users = NewTable("USER");
    users->Append();
    users->FieldByName("UserName")->SetAsString("ann");
    users->FieldByName("FullName")->SetAsString("Ann Berg");
    users->FieldByName("Password")->SetAsString(HashPassword("s3cret"));
    users->Post();
  }
  const std::string png = dir_.File("drill.png");
  {
    QImage image(64, 48, QImage::Format_ARGB32);
    image.fill(QColor(200, 40, 40, 255));
    ASSERT_TRUE(image.save(QString::fromStdString(png), "PNG"));
  }
  const std::string manual = dir_.File("manual.txt");
  test::WriteFile(manual, "Charge the batteries first.\n");

  // The login, typed.
  {
    auto login = test::WhenModal<TfrmLogin>([](TfrmLogin& d) {
      d.edUserName->setFocus();
      d.edUserName->selectAll();
      QTest::keyClicks(d.edUserName, "ann");
      d.edPassword->setFocus();
      d.edPassword->selectAll();
      QTest::keyClicks(d.edPassword, "s3cret");
      QTest::mouseClick(d.btnOK, Qt::LeftButton);
    });
    ASSERT_TRUE(ShowLogin());
  }
  TfrmMain main;
  main.show();
  QApplication::setActiveWindow(&main);

  // A new item, every General field typed.
  const QDate bought(2021, 3, 15);
  bool typed = false;
  {
    auto editor = test::WhenModal<TfrmItem>([&](TfrmItem& w) {
      TypeInto(w.NameEdit(), "Cordless drill");
      TypeChoice(w.LookupCombo("CATEGORY")->Combo(), "Tools");
      TypeChoice(w.LookupCombo("LOCATION")->Combo(), "Garage");
      TypeChoice(w.LookupCombo("STATUS")->Combo(), "In use");
      TypeChoice(w.LookupCombo("CONDITION")->Combo(), "Good");
      TypeChoice(w.LookupCombo("PURCHASEFROM")->Combo(), "Hardware");
      TypeChoice(w.LookupCombo("PURCHASEMETHOD")->Combo(), "Card");
      TypeChoice(w.LookupCombo("WARRANTY")->Combo(), "Two");
      TypeChoice(w.OwnerCombo(), "Ann");
      TickWithSpace(w.CheckBox("ENGRAVED"));
      TickWithSpace(w.CheckBox("INSURED"));
      for (const auto& [field, text] : kTexts) TypeInto(w.Editor(field), text);
      TypeInto(w.DateEditor(), w.DateEditor()->locale().toString(bought, w.DateEditor()->displayFormat()));
      TypeInto(w.MoneyEditor("PURCHASEPRICE"), "89.95");
      TypeInto(w.MoneyEditor("CURRENTPRICE"), "35.00");
      w.QuantityEditor()->setFocus();
      QTest::keyClick(w.QuantityEditor(), Qt::Key_A, Qt::ControlModifier);
      QTest::keyClicks(w.QuantityEditor(), "2");
      TypeInto(w.DescriptionEditor(), "Cordless, ");
      w.TextFormatBar()->findChild<QAction*>("actBold")->trigger();
      QTest::keyClicks(w.DescriptionEditor(), "two batteries");
      // A PNG picture and an attachment, through their open dialogs.
      ui_->text_answers = {QString::fromStdString(png), QString::fromStdString(manual)};
      w.Action(".mnuAddImage")->trigger();
      w.Pages()->setCurrentWidget(w.Page("tabAttachment"));
      w.Action(".mnuAddFile")->trigger();
      w.Pages()->setCurrentWidget(w.Page("tabGeneral"));
      w.Action(".mnuSave")->trigger();
      typed = true;
      // Saved: Esc closes without a question.
      QTest::keyClick(w.NameEdit(), Qt::Key_Escape);
    });
    main.Action(".mnuAddNewItem")->trigger();
  }
  ASSERT_TRUE(typed);
  ASSERT_TRUE(ui_->Texts("error").isEmpty()) << ui_->Texts("error").join('\n').toStdString();
  EXPECT_TRUE(ui_->Texts("message").isEmpty()) << ui_->Texts("message").join('\n').toStdString();
  EXPECT_TRUE(ui_->Texts("question").isEmpty());
  ASSERT_EQ(main.Grid()->RecordCount(), 1);

  // Opened again from the list: everything as typed; then printed.
  const std::string pdf = dir_.File("drill.pdf");
  ui_->has_printer = true;
  ui_->print_answers = {true};
  ui_->print_file = QString::fromStdString(pdf);
  bool compared = false;
  {
    auto editor = test::WhenModal<TfrmItem>([&](TfrmItem& w) {
      EXPECT_EQ(w.NameEdit()->text(), "Cordless drill");
      EXPECT_TRUE(w.windowTitle().endsWith(") : Cordless drill")) << w.windowTitle().toStdString();
      for (const auto& [table, text] :
           {std::pair{"CATEGORY", "Tools"}, std::pair{"LOCATION", "Garage"}, std::pair{"STATUS", "In use"},
            std::pair{"CONDITION", "Good"}, std::pair{"PURCHASEFROM", "Hardware store"},
            std::pair{"PURCHASEMETHOD", "Card"}, std::pair{"WARRANTY", "Two years"}})
        EXPECT_EQ(w.LookupCombo(table)->Combo()->currentText(), text) << table;
      EXPECT_EQ(w.OwnerCombo()->currentText(), "Ann Berg");
      EXPECT_TRUE(w.CheckBox("ENGRAVED")->isChecked());
      EXPECT_TRUE(w.CheckBox("INSURED")->isChecked());
      for (const auto& [field, text] : kTexts) EXPECT_EQ(w.Editor(field)->text(), text) << field;
      EXPECT_EQ(w.DateEditor()->date(), bought);
      EXPECT_DOUBLE_EQ(w.MoneyEditor("PURCHASEPRICE")->value(), 89.95);
      EXPECT_DOUBLE_EQ(w.MoneyEditor("CURRENTPRICE")->value(), 35.0);
      EXPECT_EQ(w.QuantityEditor()->value(), 2);
      EXPECT_EQ(w.DescriptionEditor()->toPlainText(), "Cordless, two batteries");
      w.Pages()->setCurrentWidget(w.Page("tabImages"));
      EXPECT_EQ(w.Pictures()->PictureCount(), 1);
      if (w.Pictures()->PictureCount() == 1) {
        EXPECT_TRUE(w.Pictures()->PictureAt(0)->Picture().HasGraphic());
      }
      w.Pages()->setCurrentWidget(w.Page("tabAttachment"));
      ASSERT_EQ(w.AttachmentList()->count(), 1);
      EXPECT_EQ(w.AttachmentList()->item(0)->text(), "manual.txt");
      w.Action(".mnuPrintItem")->trigger();
      compared = true;
      QTest::keyClick(w.NameEdit(), Qt::Key_Escape);
    });
    main.Grid()->setFocus();
    main.Action(".mnuOpenItem")->trigger();
  }
  ASSERT_TRUE(compared);
  EXPECT_TRUE(ui_->Texts("question").isEmpty()) << "nothing was changed";

  // The printed report, read back.
  QProcess text;
  text.start("pdftotext", {"-layout", QString::fromStdString(pdf), "-"});
  ASSERT_TRUE(text.waitForFinished(30000));
  const QString printed = QString::fromUtf8(text.readAllStandardOutput());
  EXPECT_TRUE(printed.contains("Cordless drill")) << printed.toStdString();
  EXPECT_TRUE(printed.contains("batteries")) << printed.toStdString();
  if (kReportPrintsFormattedDescription) {
    EXPECT_TRUE(printed.contains("Cordless, two batteries")) << printed.toStdString();
    EXPECT_FALSE(printed.contains("rtf")) << printed.toStdString();
  }
}

// The main window's size and place are kept between runs.
TEST_F(PersonSession, TheMainWindowKeepsItsSizeAndPlaceBetweenRuns) {
  QRect kept;
  {
    TfrmMain main;
    main.show();
    main.setGeometry(120, 90, 1180, 760);
    kept = main.geometry();
    main.close();  // the shut-down
    EXPECT_EQ(ui_->Texts("quit").size(), 1);
  }
  TfrmMain again;
  again.show();
  EXPECT_EQ(again.size(), kept.size());
  // The place, within what the window system's frame may shift it.
  EXPECT_LE((again.pos() - kept.topLeft()).manhattanLength(), 8);
}

}  // namespace
}  // namespace korvalo

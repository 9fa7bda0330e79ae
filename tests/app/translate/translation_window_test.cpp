// KvTranslation's window over the shipped language table in a temporary base
// folder: the language list and the column choice, editing and posting,
// refresh, the read-only key column, and a table that cannot be opened.
#include "app/translate/translation_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <filesystem>

#include "app/common/base_folder.h"
#include "app/common/utilities.h"
#include "platform/ui/data_set_grid.h"
#include "platform/ui/data_set_model.h"
#include "platform/ui/navigator_actions.h"
#include "tests/support/damaged_lang_table.h"
#include "tests/support/qt/ui_test_support.h"

namespace korvalo {
namespace {

namespace fs = std::filesystem;

class TranslationWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KORVALO_HOME", home_.path().c_str(), 1);
    kvdb::GetEngineComponent();
  }
  void TearDown() override {
    window_.reset();
    kvdb::FinalizeEngineComponent();
    unsetenv("KORVALO_HOME");
  }
  // The window over the shipped table, copied in as at a first start.
  TForm1& Open(bool with_table = true) {
    if (with_table) InstallShippedFiles(fs::path(KORVALO_LANG_DIR).parent_path().string(), home_.path());
    window_ = std::make_unique<TForm1>();
    window_->FormCreate();
    window_->show();
    return *window_;
  }
  QStringList ShownColumns() {
    QStringList shown;
    for (int c = 0; c < window_->Model()->columnCount(); ++c)
      if (!window_->Grid()->isColumnHidden(c))
        shown << window_->Model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    return shown;
  }
  // The cell editor that is open (closed ones linger until deleted).
  QLineEdit* CellEditor() {
    for (QLineEdit* e : window_->Grid()->viewport()->findChildren<QLineEdit*>())
      if (e->isVisible()) return e;
    return nullptr;
  }
  QModelIndex Cell(int row, const char* field) {
    return window_->Model()->index(row, window_->Model()->ColumnOfField(field));
  }
  // The stored text of `field` for the key `key`, read through a table of its own.
  std::string Stored(const std::string& key, const char* field) {
    kvdb::TKVDBTable t;
    t.SetSessionName("Default");
    t.SetTableName(home_.path() + "/lang.dat");
    t.Open();
    EXPECT_TRUE(t.Locate("OrgString", {kvdb::db::Value(key)}, 0)) << key;
    return t.FieldByName(field)->AsString();
  }

  kvdb::test::TempDir home_;
  kvdb::test::ScopedServices services_;
  std::unique_ptr<TForm1> window_;
};

TEST_F(TranslationWindow, TheLanguageListOffersTheOtherColumnsAndAChoiceShowsOneOfThem) {
  TForm1& w = Open();
  EXPECT_EQ(w.windowTitle(), "Korvalo Translation");
  QStringList languages;
  for (int i = 0; i < w.LanguageList()->count(); ++i) languages << w.LanguageList()->itemText(i);
  EXPECT_EQ(languages, QStringList({"Danish", "Norwegian", "Swedish", "German", "French", "Spanish"}));
  EXPECT_EQ(ShownColumns(), QStringList({"OrgString", "English"}));
  EXPECT_GT(w.Model()->rowCount(), 200);

  w.ChooseLanguage("German");
  EXPECT_EQ(ShownColumns(), QStringList({"OrgString", "English", "German"}));
  w.LanguageList()->setCurrentIndex(4);
  emit w.LanguageList()->activated(4);
  EXPECT_EQ(ShownColumns(), QStringList({"OrgString", "English", "French"}));
  EXPECT_TRUE(services_->calls.empty());
}

TEST_F(TranslationWindow, ATranslationTypedIsPostedByPostOrByLeavingTheRow) {
  TForm1& w = Open();
  w.ChooseLanguage("French");
  const std::string key0 = w.Model()->data(Cell(0, "OrgString"), Qt::DisplayRole).toString().toStdString();
  const std::string key1 = w.Model()->data(Cell(1, "OrgString"), Qt::DisplayRole).toString().toStdString();

  w.Grid()->setCurrentIndex(Cell(0, "French"));
  QTest::keyClick(w.Grid(), 'N');
  auto* editor = CellEditor();
  ASSERT_NE(editor, nullptr);
  QTest::keyClicks(editor, "ouveau");
  EXPECT_EQ(w.Table().State(), kvdb::db::dsEdit);
  EXPECT_TRUE(w.Navigator()->post->isEnabled());
  // Post writes what the open cell editor holds.
  w.Navigator()->post->trigger();
  EXPECT_EQ(w.Table().State(), kvdb::db::dsBrowse);
  EXPECT_EQ(w.Table().FieldByName("French")->AsString(), "Nouveau");
  EXPECT_EQ(Stored(key0, "French"), "Nouveau");

  // Enter in a cell, then another row.
  w.Grid()->setCurrentIndex(Cell(1, "French"));
  QTest::keyClick(w.Grid(), 'D');
  editor = CellEditor();
  ASSERT_NE(editor, nullptr);
  QTest::keyClicks(editor, "eux");
  QTest::keyClick(editor, Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_EQ(w.Table().State(), kvdb::db::dsEdit);
  w.Grid()->setCurrentIndex(Cell(2, "French"));
  EXPECT_EQ(w.Table().State(), kvdb::db::dsBrowse);
  EXPECT_EQ(Stored(key1, "French"), "Deux");

  // Through the model, then to another row.
  ASSERT_TRUE(w.Model()->setData(Cell(1, "English"), QString::fromUtf8("Größe")));
  w.Grid()->setCurrentIndex(Cell(3, "English"));
  EXPECT_EQ(w.Table().State(), kvdb::db::dsBrowse);
  EXPECT_EQ(Stored(key1, "English"),
            "Gr\xF6\xDF"
            "e");
  EXPECT_TRUE(services_->calls.empty());
}

// What the screen shows of the row above a cell being edited, while the
// cell is typed into, posted and left, is what a fresh drawing of the grid
// shows there: nothing of the editor or of an older picture stays behind.
// (The current cell's focus frame, drawn when the current row moves up to
// it, may differ from a fresh drawing by a shade: the row above is compared
// while the edited row stays current.)
TEST_F(TranslationWindow, TheRowAboveTheEditedCellIsDrawnAsItIs) {
  TForm1& w = Open();
  w.resize(900, 600);
  w.ChooseLanguage("French");
  QApplication::setActiveWindow(&w);
  const int row = 8;
  w.Grid()->scrollTo(Cell(row - 4, "French"), QAbstractItemView::PositionAtTop);
  // The row above as the window's backing store holds it, beside the same
  // row drawn afresh.
  auto compare = [&](const char* step) {
    QTest::qWait(20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    QWidget* viewport = w.Grid()->viewport();
    QRect above = w.Grid()->visualRect(Cell(row - 1, "OrgString"));
    above = QRect(0, above.top(), viewport->width(), above.height());
    const QImage shown =
        w.screen()->grabWindow(w.winId()).toImage().copy(QRect(viewport->mapTo(&w, above.topLeft()), above.size()));
    const QImage fresh = viewport->grab(above).toImage();
    ASSERT_EQ(shown.size(), fresh.size()) << step;
    EXPECT_EQ(shown.convertToFormat(QImage::Format_RGB32), fresh.convertToFormat(QImage::Format_RGB32)) << step;
  };
  w.Grid()->setFocus();
  w.Grid()->setCurrentIndex(Cell(row, "French"));
  compare("chosen");
  QTest::keyClick(w.Grid(), 'N');
  ASSERT_NE(CellEditor(), nullptr);
  compare("editor opened");
  QTest::keyClicks(CellEditor(), "ouveau texte assez long pour la cellule");
  compare("typed");
  w.Navigator()->post->trigger();
  compare("posted");
  w.Grid()->setCurrentIndex(Cell(row, "English"));
  QTest::keyClick(w.Grid(), Qt::Key_F2);
  ASSERT_NE(CellEditor(), nullptr);
  compare("F2");
  QTest::keyClicks(CellEditor(), "Edited");
  compare("typed again");
  w.Navigator()->post->trigger();
  compare("posted again");
  EXPECT_TRUE(services_->calls.empty());
}

TEST_F(TranslationWindow, TheKeyColumnIsReadOnlyAndTheKeyboardAddsAndRemovesNoRows) {
  TForm1& w = Open();
  const int rows = w.Model()->rowCount();
  EXPECT_FALSE(w.Model()->flags(Cell(0, "OrgString")) & Qt::ItemIsEditable);
  EXPECT_FALSE(w.Model()->flags(Cell(0, "iLang")) & Qt::ItemIsEditable);
  EXPECT_TRUE(w.Model()->flags(Cell(0, "English")) & Qt::ItemIsEditable);
  EXPECT_EQ(w.Model()->data(Cell(0, "OrgString"), Qt::BackgroundRole).value<QBrush>().color(),
            QColor(0xC0, 0xC0, 0xC0));

  w.Grid()->setCurrentIndex(Cell(0, "OrgString"));
  QTest::keyClick(w.Grid(), 'x');
  EXPECT_EQ(w.Table().State(), kvdb::db::dsBrowse) << "typing on the key starts no edit";
  w.Grid()->setCurrentIndex(Cell(rows - 1, "English"));
  for (auto [key, modifiers] :
       {std::pair{Qt::Key_Insert, Qt::NoModifier}, std::pair{Qt::Key_Delete, Qt::ControlModifier},
        std::pair{Qt::Key_Down, Qt::NoModifier}}) {
    QTest::keyClick(w.Grid(), key, modifiers);
    EXPECT_EQ(w.Table().State(), kvdb::db::dsBrowse);
  }
  EXPECT_EQ(w.Model()->rowCount(), rows);
  EXPECT_EQ(w.Table().RecordCount(), rows);
}

TEST_F(TranslationWindow, RefreshShowsAKeyTheInventoryProgramAppendedMeanwhile) {
  TForm1& w = Open();
  const int rows = w.Model()->rowCount();
  {
    kvdb::TKVDBTable other;
    other.SetSessionName("Default");
    other.SetTableName(home_.path() + "/lang.dat");
    other.Open();
    other.Append();
    other.FieldByName("OrgString")->SetAsString("lblBrandNew");
    other.Post();
  }
  w.Navigator()->refresh->trigger();
  ASSERT_EQ(w.Model()->rowCount(), rows + 1);
  EXPECT_EQ(w.Model()->data(Cell(rows, "OrgString"), Qt::DisplayRole).toString(), "lblBrandNew");
  EXPECT_TRUE(w.Model()->data(Cell(rows, "English"), Qt::DisplayRole).isNull());
}

TEST_F(TranslationWindow, ATableThatCannotBeOpenedIsShownAndTheWindowStaysEmpty) {
  TForm1& w = Open(false);
  ASSERT_EQ(services_->Texts("error").size(), 1);
  EXPECT_TRUE(services_->Texts("error")[0].startsWith("KVDB Engine Error"))
      << services_->Texts("error")[0].toStdString();
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.Model()->rowCount(), 0);
  EXPECT_EQ(w.LanguageList()->count(), 0);
  EXPECT_FALSE(w.Navigator()->edit->isEnabled());
  // Close works all the same.
  w.CloseAction()->trigger();
  EXPECT_FALSE(w.isVisible());
}

TEST_F(TranslationWindow, ATableWithADamagedIndexIsShownAndTheWindowStillComesUp) {
  ASSERT_NE(test::WriteDamagedLangTable(home_.path(), 20), 0) << "no key stands in the index file once";
  TForm1& w = Open(false);  // returns: the walk over the rows ends
  const QStringList errors = (*services_).Texts("error");
  ASSERT_FALSE(errors.isEmpty());
  EXPECT_TRUE(errors[0].contains("corrupt", Qt::CaseInsensitive)) << errors[0].toStdString();
  EXPECT_LE(w.Model()->rowCount(), 20);
}

}  // namespace
}  // namespace korvalo

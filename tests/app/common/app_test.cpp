// The window foundation both programs share: caption translation with its
// dictionary and the appending of missing keys, the translation walk over a
// window, the utility routines and the help hook, the first-start copy of
// what ships into the base folder, and reopening a table on its record.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>

#include "app/common/base_folder.h"
#include "app/common/basic_form.h"
#include "app/common/caption_translation.h"
#include "app/common/qt_translation.h"
#include "app/common/utilities.h"
#include "platform/report/report_preview.h"
#include "platform/ui/grid_parts.h"
#include "platform/ui/text_codec.h"
#include "tests/support/damaged_lang_table.h"
#include "tests/support/qt/ui_test_support.h"
#include "tools/lang_table.h"

namespace korvalo {
namespace {

namespace fs = std::filesystem;
using kvdb::test::ScopedEnv;
using kvdb::test::ScopedServices;

// Points the base folder at a temporary folder for one test.
CaptionRow Row(const char* key, const char* english, const char* danish, const char* german) {
  // The texts stand by position: index 0 is English, 1 Danish and 4 German. The other four
  // languages stay empty in these tests.
  CaptionRow r;
  r.key = key;
  r.texts = {english, danish, "", "", german, "", ""};
  return r;
}

// A small language table: btnCancel in three languages, btnClose without a
// Danish text, lblName.
void WriteSmallTable(const std::string& folder) {
  // The German text of btnClose is split in two because a hex escape takes every hex digit that
  // follows: in "\xDFen" the "e" would become part of the number. The order of the rows matters,
  // as TableKeys is compared with it.
  WriteLangTable(folder,
                 {Row("btnCancel", "Cancel", "Annuller", "Abbrechen"),
                  Row("btnClose", "Close", "",
                      "Schlie\xDF"
                      "en"),
                  Row("lblName", "Name", "Navn", "Name"), Row("frmTest", "Test window", "Testvindue", "Testfenster")});
}

// The rows of the table as "OrgString" texts, in order.
std::vector<std::string> TableKeys(const std::string& folder) {
  // Reads the table and not the dictionary, so a test can tell a row really appended from an entry
  // that exists only in memory.
  kvdb::TKVDBTable t;
  t.SetSessionName("Default");
  t.SetTableName(folder + "/lang.dat");
  t.Open();
  std::vector<std::string> keys;
  for (t.First(); !t.Eof(); t.Next()) keys.push_back(t.FieldByName("OrgString")->AsString());
  return keys;
}

// The engine must be running before the table is written, and the dictionary has to go before the
// engine does. The dictionary is shared by the whole process, so one left loaded would carry its
// entries into the next test. The folder is a member and therefore outlives TearDown.
class Translation : public ::testing::Test {
 protected:
  void SetUp() override {
    kvdb::GetEngineComponent();
    WriteSmallTable(dir_.path());
  }
  void TearDown() override {
    UnloadCaptionDictionary();
    kvdb::FinalizeEngineComponent();
  }
  kvdb::test::TempDir dir_;
};

TEST_F(Translation, TheBehavioursOfTranslateTextInOneRun) {
  LoadCaptionDictionary(dir_.path(), "Danish");
  // In order: each line runs after the ones above it, in one run.
  const struct {
    const char* text;
    const char* shown;
    const char* why;
  } cases[] = {
      {"Plain text", "Plain text", "no leading dot: unchanged"},
      {"", "", "empty: unchanged"},
      {".btnCancel", "Annuller", "a key the table has"},
      {".BTNCANCEL", "Annuller", "keys compare without regard to case"},
      {".btncancel", "Annuller", "another case variant"},
      {".btnClose", "(.btnClose)", "an empty language column: in parentheses"},
      {".btnClose", "(.btnClose)", "... every time"},
      {".lblOK", "(.lblOK)", "a missing key: in parentheses the first time"},
      {".lblOK", "lblOK", "... then the key without its dot"},
      {".LBLok", "lblOK", "... also in another case: they share one entry"},
      {".", "(.)", "a dot alone: an empty name, found nowhere"},
      {".", "(.)", "... and its entry has an empty value"},
  };
  // Translating a missing key changes the dictionary, so moving a row changes the expected
  // answers: the second .lblOK finds the entry the first one left, and .LBLok returns the spelling
  // stored then. The entry of btnClose has an empty value, which is why it never turns into the
  // bare name.
  for (const auto& c : cases) EXPECT_EQ(TranslateText(std::string(c.text)), c.shown) << c.text << ": " << c.why;

  // A report memo's blanks around its key go.
  EXPECT_EQ(TranslateMemoText(QStringLiteral(" .btnCancel \t")), "Annuller");
  // The QString overload answers from the same dictionary as the std::string one.
  EXPECT_EQ(TranslateText(QStringLiteral(".lblName")), "Navn");

  // The table gained one row for the missing key (once, whatever its case),
  // none for the empty column, none for the dot alone.
  UnloadCaptionDictionary();
  // The expected list is in table order, so it also proves that the new row went to the end and
  // kept the spelling first asked for.
  EXPECT_EQ(TableKeys(dir_.path()), (std::vector<std::string>{"btnCancel", "btnClose", "lblName", "frmTest", "lblOK"}));

  // The next run finds the appended row, whose languages are all empty.
  LoadCaptionDictionary(dir_.path(), "Danish");
  // The appended row holds nothing but its key. It now loads as an entry with an empty value, the
  // same case as btnClose, so the answer is in parentheses and no second row is written.
  EXPECT_EQ(TranslateText(std::string(".lblOK")), "(.lblOK)");
  EXPECT_EQ(TableKeys(dir_.path()).size(), 5u);
}

TEST_F(Translation, TheDictionaryStaysOneEntryPerNameHoweverOftenItIsAsked) {
  LoadCaptionDictionary(dir_.path(), "English");
  const size_t loaded = Captions().Size();
  EXPECT_EQ(loaded, 4u);
  // The first round adds the entry for lblMissing and the other 999 must find it, so the size goes
  // from 4 to 5. ASSERT_EQ ends the test at the first wrong answer, where EXPECT_EQ could report a
  // thousand.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(TranslateText(std::string(".btnCancel")), "Cancel");
    TranslateText(std::string(".lblMissing"));
  }
  EXPECT_EQ(Captions().Size(), loaded + 1) << "the missing key's entry, once";
}

TEST_F(Translation, AMissingLanguageColumnLeavesEveryKeyUntranslated) {
  // A language without a column is no error for the load; it only leaves the dictionary empty.
  // Keys then behave as missing ones, yet nothing may be appended, so that decision has to rest on
  // the rows of the table and not on the dictionary.
  LoadCaptionDictionary(dir_.path(), "Klingon");
  EXPECT_EQ(Captions().Size(), 0u);
  EXPECT_EQ(TranslateText(std::string(".btnCancel")), "(.btnCancel)");
  EXPECT_EQ(TranslateText(std::string(".btnCancel")), "btnCancel");
  EXPECT_EQ(TableKeys(dir_.path()).size(), 4u) << "the row exists: nothing appended";
}

TEST_F(Translation, ATableThatCannotBeOpenedLeavesNoDictionary) {
  // A second folder is needed because SetUp has already put a table into dir_.
  kvdb::test::TempDir empty;
  EXPECT_THROW(LoadCaptionDictionary(empty.path(), "English"), kvdb::EDatabaseError);
  EXPECT_FALSE(CaptionDictionaryLoaded());
  // Without a table the texts still translate, and nothing is appended.
  EXPECT_EQ(TranslateText(std::string(".btnCancel")), "(.btnCancel)");
}

TEST_F(Translation, ATableWithADamagedIndexIsNamedOnceAndTheCaptionsKeepTheirOwnTexts) {
  const int32_t damaged = test::WriteDamagedLangTable(dir_.path());
  // Zero means that nothing was damaged. The test must stop then, as everything below would be
  // checking an intact table.
  ASSERT_NE(damaged, 0) << "no key stands in the index file once";
  const std::string data_before = kvdb::test::ReadFile(dir_.File("lang.dat"));
  // Bounded by the table's rows, whatever the walk does.
  const std::optional<std::string> problem = LoadCaptionDictionary(dir_.path(), "Danish");
  // Damage is reported through the returned text, whereas a table that cannot be opened throws.
  // The dictionary still counts as loaded, though empty, and that is what keeps a later start from
  // trying again.
  ASSERT_TRUE(problem.has_value());
  EXPECT_TRUE(CaptionDictionaryLoaded());
  EXPECT_EQ(Captions().Size(), 0u) << "no text from a damaged table";
  EXPECT_EQ(TranslateText(std::string(".btnCancel")), "(.btnCancel)");
  EXPECT_EQ(TranslateText(std::string(".btnCancel")), "btnCancel");
  EXPECT_EQ(TranslateText(std::string(".lblMissing")), "(.lblMissing)");
  EXPECT_EQ(kvdb::test::ReadFile(dir_.File("lang.dat")), data_before) << "nothing appended to it";

  // At the program's start the reason is shown once, naming the table.
  UnloadCaptionDictionary();
  // LoadDictionaryIfNone takes no folder; the variable leads it to the damaged table.
  ScopedEnv home("KORVALO_HOME", dir_.path());
  ScopedServices ui;
  // The first call loads and reports. The second finds a dictionary loaded, empty as it is, and
  // does nothing, hence exactly one error below.
  TBasicFormTranslator::LoadDictionaryIfNone();
  TBasicFormTranslator::LoadDictionaryIfNone();
  const QStringList errors = (*ui).Texts("error");
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].contains(QString::fromStdString(dir_.File("lang.dat")) + " cannot be read"))
      << errors[0].toStdString();
  // The message shown has to carry the same reason that the direct load returned above.
  EXPECT_TRUE(errors[0].contains(QString::fromStdString(*problem))) << errors[0].toStdString();
}

// A window with one child of every kind the walk knows, and a few it leaves.
class TestWindow : public TBasicMainForm {
 public:
  // Only sets the keys; translating them is left to the base class when the window shows. The
  // tooltip and the line edit also hold keys, on purpose: they prove that the walk leaves hints
  // and contents alone. "Fixed text" and the header "ID" have no dot and must survive as well.
  TestWindow() {
    setWindowTitle(".frmTest");
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    label = new QLabel(".lblName", central);
    label->setToolTip(".lblName");
    plain = new QLabel("Fixed text", central);
    button = new QPushButton(".btnCancel", central);
    check = new QCheckBox(".btnClose", central);
    radio = new QRadioButton(".lblName", central);
    group = new QGroupBox(".lblName", central);
    auto* inner = new QVBoxLayout(group);
    // Sits one level deeper than the other labels, so it is translated only if the walk descends
    // into the group box.
    in_group = new QLabel(".btnCancel", group);
    inner->addWidget(in_group);
    tabs = new QTabWidget(central);
    // Made without a parent because addTab hands the page over to the tab widget.
    auto* page = new QWidget();
    on_page = new QLabel(".lblName", page);
    tabs->addTab(page, ".btnCancel");
    edit = new QLineEdit(".lblName", central);
    grid = new QTableView(central);
    // setModel does not take ownership, so the grid is given as the parent to have the model
    // deleted with it.
    auto* model = new QStandardItemModel(0, 2, grid);
    model->setHorizontalHeaderLabels({".lblName", "ID"});
    grid->setModel(model);
    tree = new QTreeWidget(central);
    tree->setHeaderLabels({".btnCancel"});
    // The list is typed because the pointers have different classes, from which no common element
    // type could be deduced.
    for (QWidget* w :
         std::initializer_list<QWidget*>{label, plain, button, check, radio, group, tabs, edit, grid, tree})
      layout->addWidget(w);
    setCentralWidget(central);
    // The menu and the tool bar lie outside the central widget, and their entries are QAction
    // objects, not widgets. A walk over the central widget's children alone would miss them.
    menu = menuBar()->addMenu(".btnClose");
    entry = menu->addAction(".btnCancel");
    auto* bar = addToolBar("bar");
    bar_action = bar->addAction(".lblName");
  }
  int shows = 0;
  // Plain pointers for the tests to look through; the objects belong to their Qt parents and go
  // with the window.
  QLabel *label, *plain, *in_group, *on_page;
  QPushButton* button;
  QCheckBox* check;
  QRadioButton* radio;
  QGroupBox* group;
  QTabWidget* tabs;
  QLineEdit* edit;
  QTableView* grid;
  QTreeWidget* tree;
  QMenu* menu;
  QAction *entry, *bar_action;

 protected:
  // Counts the calls, so a test can see that the hook runs once for each time the window shows.
  void OnShow() override { ++shows; }
};

TEST_F(Translation, TheWalkTranslatesEveryKindOfChildWhenTheWindowShows) {
  // Has to be on disk before the window is made, since the constructor already reads the language.
  // The temporary stream closes at the end of the statement, which flushes the text.
  std::ofstream(dir_.File("settings.ini")) << "[general]\nlang=German\n";
  ScopedEnv home("KORVALO_HOME", dir_.path());
  TestWindow w;
  EXPECT_TRUE(CaptionDictionaryLoaded()) << "the first form's construction loads the dictionary";
  EXPECT_EQ(CaptionLanguage(), "German") << "GENERAL/LANG of settings.ini";
  EXPECT_EQ(w.label->text(), ".lblName") << "nothing before the window shows";

  // Qt delivers the show event within this call, so the texts can be checked at once without
  // running an event loop.
  w.show();
  EXPECT_EQ(w.shows, 1);
  EXPECT_EQ(w.windowTitle(), "Testfenster");
  EXPECT_EQ(w.label->text(), "Name");
  EXPECT_EQ(w.label->toolTip(), ".lblName") << "hints are never translated";
  EXPECT_EQ(w.plain->text(), "Fixed text");
  EXPECT_EQ(w.button->text(), "Abbrechen");
  // The table holds this letter as the single byte DF, so the comparison with UTF-8 text also
  // covers the decoding.
  EXPECT_EQ(w.check->text(), QString::fromUtf8("Schließen"));
  EXPECT_EQ(w.radio->text(), "Name");
  EXPECT_EQ(w.group->title(), "Name");
  EXPECT_EQ(w.in_group->text(), "Abbrechen");
  EXPECT_EQ(w.tabs->tabText(0), "Abbrechen");
  EXPECT_EQ(w.on_page->text(), "Name");
  EXPECT_EQ(w.edit->text(), ".lblName") << "an editor's contents are data";
  EXPECT_EQ(w.grid->model()->headerData(0, Qt::Horizontal).toString(), "Name");
  EXPECT_EQ(w.grid->model()->headerData(1, Qt::Horizontal).toString(), "ID");
  EXPECT_EQ(w.tree->headerItem()->text(0), "Abbrechen");
  EXPECT_EQ(w.menu->title(), QString::fromUtf8("Schließen"));
  EXPECT_EQ(w.entry->text(), "Abbrechen");
  EXPECT_EQ(w.bar_action->text(), "Name");

  // Shown again: nothing changes.
  w.hide();
  // The captions no longer start with a dot, so a second walk takes them for plain text. Were they
  // looked up again, "Abbrechen" would be a missing key and a row would be added.
  w.show();
  EXPECT_EQ(w.shows, 2);
  EXPECT_EQ(w.button->text(), "Abbrechen");
  EXPECT_EQ(w.windowTitle(), "Testfenster");
  EXPECT_EQ(TableKeys(dir_.path()).size(), 4u) << "every key was in the table";
}

TEST_F(Translation, AFormCannotBeMadeWithoutTheLanguageTable) {
  kvdb::test::TempDir empty;
  ScopedEnv home("KORVALO_HOME", empty.path());
  // The dictionary is loaded while the form is constructed, so the exception leaves the
  // constructor and no window comes to exist. The good table in dir_ plays no part, because the
  // variable points at the empty folder.
  EXPECT_THROW(TestWindow w, kvdb::EDatabaseError);
}

// Qt's own boxes and the platform's windows speak the language of the
// captions: Qt's buttons from Qt's translations (or the table's, where Qt
// ships none), the grid's and the report preview's texts from the table.
TEST(QtTexts, QtsButtonsAndThePlatformsTextsFollowTheCaptionLanguage) {
  // This test has no fixture, so it starts the engine here and unloads the dictionary and stops
  // the engine itself at the end.
  kvdb::GetEngineComponent();
  kvdb::test::TempDir home;
  // Uses the language table that ships and not the small one, so the expected texts below have to
  // follow changes to that table.
  InstallShippedFiles(fs::path(KORVALO_LANG_DIR).parent_path().string(), home.path());
  struct Case {
    const char* language;
    const char* yes;
    const char* no;
    const char* chooser;
    const char* preview;
  };
  const Case cases[] = {{"English", "&Yes", "&No", "Customize", "Preview"},
                        {"German", "&Ja", "&Nein", "Spalten ausw\u00e4hlen", "Vorschau"},
                        {"Swedish", "Ja", "Nej", "V\u00e4lj kolumner", "F\u00f6rhandsgranskning"},
                        {"Norwegian", "&Ja", "&Nei", "Velg kolonner", "Forh\u00e5ndsvisning"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    // An empty result means the load met no problem. Nothing is unloaded between rounds, so each
    // load must fully replace the language before it.
    ASSERT_FALSE(LoadCaptionDictionary(home.path(), c.language));
    // Built anew in every round, after the load, so its buttons get their texts under the language
    // being tested. Neither the box nor the two windows below need to be shown.
    QMessageBox box(QMessageBox::Question, "t", "q", QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QString::fromUtf8(c.yes));
    EXPECT_EQ(box.button(QMessageBox::No)->text(), QString::fromUtf8(c.no));
    kvdb::ui::ColumnChooser chooser;
    EXPECT_EQ(chooser.windowTitle(), QString::fromUtf8(c.chooser));
    kvdb::report::ReportPreview preview(std::make_shared<const kvdb::report::PreparedReport>());
    EXPECT_EQ(preview.windowTitle(), QString::fromUtf8(c.preview));
  }
  EXPECT_EQ(LocaleOfLanguage("German"), QLocale(QLocale::German, QLocale::Germany));
  // An unknown language falls back to American English. The dictionary is still Norwegian at this
  // point, so the answer comes from the argument alone.
  EXPECT_EQ(LocaleOfLanguage("Klingon"), QLocale(QLocale::English, QLocale::UnitedStates));
  // The English texts come back once the dictionary is gone.
  UnloadCaptionDictionary();
  QMessageBox box(QMessageBox::Question, "t", "q", QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QStringLiteral("&Yes"));
  kvdb::FinalizeEngineComponent();
}

TEST(Utilities, TheBaseFolderComesFromTheEnvironment) {
  // The value "unused" is never read, as the loop replaces it before the first GetAppDir. The
  // guards are held so that the variables can be changed freely below.
  ScopedEnv keep_home("KORVALO_HOME", "unused");
  ScopedEnv keep_xdg("XDG_DATA_HOME", "unused");
  const struct {
    const char* korvalo_home;
    const char* xdg_data_home;
    const char* expected;
  } cases[] = {{"/data/inv/", nullptr, "/data/inv"},
               {"/data/inv", "/x", "/data/inv"},
               {nullptr, "/x/share/", "/x/share/korvalo"},
               {"/", nullptr, "/"}};
  // A null pointer means unset, not empty. KORVALO_HOME wins and is used as given, while
  // XDG_DATA_HOME gets "/korvalo" added. A trailing slash is dropped, except that "/" stays, since
  // cutting it would leave no path at all.
  for (const auto& c : cases) {
    if (c.korvalo_home) {
      setenv("KORVALO_HOME", c.korvalo_home, 1);
    } else {
      unsetenv("KORVALO_HOME");
    }
    if (c.xdg_data_home) {
      setenv("XDG_DATA_HOME", c.xdg_data_home, 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(GetAppDir(), c.expected);
  }
  unsetenv("KORVALO_HOME");
  unsetenv("XDG_DATA_HOME");
  // With neither variable set, the folder comes from HOME, which must therefore exist where this
  // test runs.
  EXPECT_EQ(GetAppDir(), std::string(std::getenv("HOME")) + "/.local/share/korvalo");
  EXPECT_FALSE(GetTempDir().empty());
  EXPECT_NE(GetTempDir().back(), '/');
}

TEST(Utilities, LinksMailAndHelpGoThroughTheDesktop) {
  ScopedServices services;
  kvdb::test::TempDir home_dir;
  ScopedEnv home("KORVALO_HOME", home_dir.path());
  // The second argument selects https. Nothing is really opened: the requests are recorded and
  // compared as one list further down, in the order of the calls.
  EXPECT_TRUE(OpenURL("www.example.org"));
  EXPECT_TRUE(OpenURL("www.example.org", true));
  EXPECT_TRUE(OpenURL("http://www.example.org")) << "the prefix is always added";
  EXPECT_TRUE(SendMail("support@example.org"));
  EXPECT_TRUE(services->Texts("message").isEmpty());
  // What nothing opens is said, never dropped silently.
  services->url_result = false;
  EXPECT_FALSE(OpenURL("down.example.org"));
  EXPECT_EQ(services->Texts("message").size(), 1);
  EXPECT_EQ(services->Texts("url"),
            QStringList({"http://www.example.org", "https://www.example.org", "http://http://www.example.org",
                         "Mailto:support@example.org", "http://down.example.org"}));

  // Help: every request opens a page of the help folder; quitting opens none.
  services->Clear();
  fs::create_directories(home_dir.File("help"));
  // The only page that exists. Context 7 finds it, while context 8 has no page and falls back to
  // index.html. That page is requested although it does not exist either.
  std::ofstream(home_dir.File("help/context-7.html")) << "<html></html>";
  const struct {
    uint16_t command;
    intptr_t data;
    const char* page;
  } cases[] = {{HELP_FINDER, 0, "index.html"},
               {HELP_CONTEXT, 7, "context-7.html"},
               {HELP_CONTEXTPOPUP, 8, "index.html"},
               {HELP_KEY, 0, "keywords.html"},
               {HELP_QUIT, 0, nullptr},
               {999, 0, "index.html"}};
  QStringList expected;
  for (const auto& c : cases) {
    // Starts as true so that the check below proves the handler cleared it.
    bool call_help = true;
    EXPECT_TRUE(HtmlHelp().HelpHandler(c.command, c.data, call_help));
    EXPECT_FALSE(call_help);
    if (c.page)
      expected << QUrl::fromLocalFile(QString::fromStdString(home_dir.File(std::string("help/") + c.page))).toString();
  }
  EXPECT_EQ(services->Texts("url"), expected);
  // Five of the six requests have a page and all five fail to open, so there are five messages;
  // quitting adds neither an address nor a message.
  EXPECT_EQ(services->Texts("message").size(), expected.size()) << "every help page that did not open is said";
}

TEST(Utilities, TheFirstStartCopiesWhatShipsAndNeverOverwrites) {
  const std::string shipped = fs::path(KORVALO_LANG_DIR).parent_path().string();
  kvdb::test::TempDir base;
  // This folder does not exist yet, so the copy has to create it.
  const std::string home = base.File("korvalo");
  InstallShippedFiles(shipped, home);
  EXPECT_TRUE(fs::exists(home + "/lang.dat"));
  EXPECT_TRUE(fs::exists(home + "/lang.idx"));
  EXPECT_TRUE(fs::exists(home + "/help/index.html"));
  EXPECT_TRUE(fs::exists(home + "/help/keywords.html"));
  // Every copied file is its owner's alone, the page template too.
  ASSERT_TRUE(fs::exists(shipped + "/itemtemplate.htm"));
  // An exact comparison: any right for group or others fails the test, and so does an execute bit
  // for the owner.
  for (const char* name : {"lang.dat", "help/index.html", "itemtemplate.htm"})
    EXPECT_EQ(fs::status(home + "/" + name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;

  // The user's files stay as they are; a table that is partly there is not
  // completed from another copy.
  std::ofstream(home + "/help/index.html", std::ios::trunc) << "mine";
  // The two table files count as one unit. An index from the shipped copy beside a data file that
  // has since changed would not match it, so while lang.dat exists the missing index must stay
  // missing.
  fs::remove(home + "/lang.idx");
  const auto size = fs::file_size(home + "/lang.dat");
  // One extra byte makes an overwrite visible: a fresh copy would bring the file back to its old
  // size.
  std::ofstream(home + "/lang.dat", std::ios::app) << "x";
  InstallShippedFiles(shipped, home);
  EXPECT_EQ(fs::file_size(home + "/lang.dat"), size + 1);
  EXPECT_FALSE(fs::exists(home + "/lang.idx"));
  std::ifstream in(home + "/help/index.html");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "mine");
}

TEST(Utilities, IniValuesAreFoundWithoutRegardToCase) {
  kvdb::test::TempDir dir;
  // The first section holds the same key with another value, so a search that ignored sections
  // would answer French. The blanks around "Lang" and "Danish" check that both are trimmed.
  std::ofstream(dir.File("settings.ini"))
      << "; settings\n[Other]\nLANG=French\n[GENERAL]\n  Lang = Danish \nDATABASE=Default\n";
  EXPECT_EQ(ReadIniValue(dir.File("settings.ini"), "general", "LANG", "English"), "Danish");
  EXPECT_EQ(ReadIniValue(dir.File("settings.ini"), "GENERAL", "BARCODE", "none"), "none");
  // A file that is not there gives the default, just as a missing key does.
  EXPECT_EQ(ReadIniValue(dir.File("missing.ini"), "GENERAL", "LANG", "English"), "English");
}

// The table is released before the side that made it, and both before the engine is shut down.
class Reopen : public ::testing::Test {
 protected:
  void SetUp() override {
    kvdb::GetEngineComponent();
    side_ = std::make_unique<kvdb::test::SessionSide>(dir_.path(), "SESSION");
    kvdb::test::CreateItems(*side_);
    table_ = side_->Table();
  }
  void TearDown() override {
    table_.reset();
    side_.reset();
    kvdb::FinalizeEngineComponent();
  }
  std::string Name() { return table_->FieldByName("NAME")->AsString(); }
  // Deletes through a second table object, so table_ keeps standing on a record that is gone. The
  // ASSERT leaves only this helper on failure, and the calling test goes on.
  void DeleteElsewhere(int32_t id) {
    auto other = side_->Table();
    other->Open();
    ASSERT_TRUE(other->Locate("ID", {kvdb::db::Value(id)}, 0));
    other->Delete();
  }
  kvdb::test::TempDir dir_;
  std::unique_ptr<kvdb::test::SessionSide> side_;
  std::unique_ptr<kvdb::TKVDBTable> table_;
};

TEST_F(Reopen, AClosedTableIsOpenedAndAnOpenOneComesBackToItsRecord) {
  // A closed table has no position to keep, so it is simply opened and stands on its first record,
  // Apple.
  ReopenKeepingPosition(*table_);
  EXPECT_TRUE(table_->Active());
  EXPECT_EQ(Name(), "Apple");
  ASSERT_TRUE(table_->Locate("ID", {kvdb::db::Value(int32_t(2))}, 0));
  ReopenKeepingPosition(*table_);
  EXPECT_EQ(Name(), "Pear");
  // Reopening must leave the controls enabled again, or everything bound to the table would stop
  // updating.
  EXPECT_FALSE(table_->ControlsDisabled());
}

TEST_F(Reopen, AnEmptyTableReopensWithoutABookmark) {
  table_->EmptyTable();
  table_->Open();
  // Without records there is no current one to remember, so this takes the path that has nothing
  // to go back to.
  ReopenKeepingPosition(*table_);
  EXPECT_TRUE(table_->Active());
  EXPECT_TRUE(table_->IsEmpty());
}

TEST_F(Reopen, ARecordDeletedMeanwhileGivesItsNearestNeighbour) {
  table_->Open();
  ASSERT_TRUE(table_->Locate("ID", {kvdb::db::Value(int32_t(2))}, 0));
  DeleteElsewhere(2);
  // The order is Apple, Pear, Plum. Record 2, Pear, is gone, so the position moves on to Plum.
  ReopenKeepingPosition(*table_);
  EXPECT_EQ(Name(), "Plum") << "the next record in the table's order";

  table_->Last();
  DeleteElsewhere(3);
  // Plum was the last record, so nothing follows it and the position falls back to Apple, the only
  // one left.
  ReopenKeepingPosition(*table_);
  EXPECT_EQ(Name(), "Apple") << "the last record went: the new last one";
  EXPECT_FALSE(table_->ControlsDisabled());
}

}  // namespace
}  // namespace korvalo

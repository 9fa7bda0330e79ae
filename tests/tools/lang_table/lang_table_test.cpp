// The shipped language table: the table the build writes from the captions
// file, read back through the cursor as the program reads it, and the writer's
// refusals of malformed captions files.
#include "tools/lang_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/test_util.h"

namespace korvalo {
namespace {

using kvdb::TDataCursor;

// Every caption key the program shows, as the windows spell them; spellings
// that differ only in case share one row of the table.
const char* const kProgramKeys[] = {
    ".btnAdd",
    ".btnAddUser",
    ".btnCancel",
    ".btnClose",
    ".btnDelete",
    ".btndeleteUser",
    ".btnEdit",
    ".btnFind",
    ".btnMap",
    ".btnNew",
    ".btnNext",
    ".btnOK",
    ".btnOpen",
    ".btnPrev",
    ".btnResetPassword",
    ".btnSelect",
    ".btnTest",
    ".close",
    ".frmAddUDF",
    ".frmBarcodeFind",
    ".frmDatabases",
    ".frmExportToHtml",
    ".frmFTPBackup",
    ".frmLogin",
    ".frmLookupValue",
    ".frmOptions",
    ".grpEngraved",
    ".grpInformation",
    ".grpInsurance",
    ".grpPurchaseInfo",
    ".lblAppraisalBy",
    ".lblAttachment1",
    ".lblBarcode",
    ".lblCaption",
    ".lblCategory",
    ".lblChart",
    ".lblCompany",
    ".lblCondition",
    ".lblCONDITION",
    ".lblCost",
    ".lblCostPerCategory",
    ".lblCurrentPrice",
    ".lblCurrentValue",
    ".lblDataPath",
    ".lblDate",
    ".lblDeleteSelected",
    ".lblDescription",
    ".lblEdit",
    ".lblENGRAVED",
    ".lblEnterBarcode",
    ".lblEnterDatabaseName",
    ".lblEnterPassword",
    ".lblEnterTextToSearchFor",
    ".lblEnterValue",
    ".lblField",
    ".lblFieldMapping",
    ".lblFieldName",
    ".lblFieldSize",
    ".lblFieldType",
    ".lblFile",
    ".lblFirstLineIsHeader",
    ".lblFrom",
    ".lblftBoolean",
    ".lblftCurrency",
    ".lblftInteger",
    ".lblFtpServer",
    ".lblftString",
    ".lblftTimeStamp",
    ".lblFullName",
    ".lblID",
    ".lblId",
    ".lblImages",
    ".lblImport",
    ".lblImportingxofy",
    ".lblInfo",
    ".lblInportSource",
    ".lblInsured",
    ".lblINSURED",
    ".lblKorvaloFields",
    ".lblItem",
    ".lblItemName",
    ".lblITEMNAME",
    ".lblLanguage",
    ".lblLocation",
    ".lblManufacturer",
    ".lblMANUFACTURER",
    ".lblMethod",
    ".lblModel",
    ".lblMODEL",
    ".lblModelStyle",
    ".lblName",
    ".lblNewDatabase",
    ".lblNewItem",
    ".lblOK",
    ".lblOnline",
    ".lblOwner",
    ".lblPage",
    ".lblPassword",
    ".lblPath",
    ".lblPreview",
    ".lblPrice",
    ".lblPurchaseDate",
    ".lblPURCHASEDATE",
    ".lblPurchaseFrom",
    ".lblPURCHASEFROM",
    ".lblPurchasePo",
    ".lblPURCHASEPRICE",
    ".lblQuantity",
    ".lblRef",
    ".lblRepairBy",
    ".lblRepairLog",
    ".lblReports",
    ".lblSaveAndClose",
    ".lblSelectedItemOnly",
    ".lblseperator",
    ".lblSerial",
    ".lblSerialNumber",
    ".lblShowWindow",
    ".lblStartImport",
    ".lblStatus",
    ".lblText",
    ".lblTotal",
    ".lblTotalCost",
    ".lblUnknownPasswordOrUserName",
    ".lblUploadingBackup",
    ".lblUserName",
    ".lblUsername",
    ".lblValue",
    ".lblWantToResetPassword",
    ".lblWarranty",
    ".lblWebsite",
    ".mnuAbout",
    ".mnuAction",
    ".mnuAddAppraisal",
    ".mnuAddFile",
    ".mnuAddImage",
    ".mnuAddNewItem",
    ".mnuAddRepairLog",
    ".mnuAddUserField",
    ".mnuBackup",
    ".mnuBarcode",
    ".mnuBarCodeFind",
    ".mnuBarcodelist",
    ".mnuCalculator",
    ".mnuCategory",
    ".mnuChangePassword",
    ".mnuChart",
    ".mnuChartItemsPerManufaturer",
    ".mnuChartItemsPerModel",
    ".mnuCharts",
    ".mnuClose",
    ".mnuCondition",
    ".mnuCostByCategory",
    ".mnuCostPerItem",
    ".mnuCreateBackup",
    ".mnuDatabase",
    ".mnuDataEntry",
    ".mnuDelete",
    ".mnuDeleteImage",
    ".mnuDeleteItem",
    ".mnuExportToExcel",
    ".mnuFieldPicker",
    ".mnuFile",
    ".mnuFirst",
    ".mnuFunctions",
    ".mnuGroupByCategory",
    ".mnuGroupByCondition",
    ".mnuGroupByLocation",
    ".mnuGroupByManufacturer",
    ".mnuGroupByStatus",
    ".mnuGrupping",
    ".mnuHelp",
    ".mnuImport",
    ".mnuInsured",
    ".mnuKorvaloOnTheWEB",
    ".mnuItemsPerStatus",
    ".mnuItemsPurchaseFrom",
    ".mnuLast",
    ".mnuLocation",
    ".mnuLookupItems",
    ".mnuMail",
    ".mnuNewUDFRecord",
    ".mnuNext",
    ".mnuNotepad",
    ".mnuNotInsured",
    ".mnuOnlineSupport",
    ".mnuOpenItem",
    ".mnuOption",
    ".mnuPerCategory",
    ".mnuPreview",
    ".mnuPrintGrid",
    ".mnuPrintItem",
    ".mnuPrior",
    ".mnuRecord",
    ".mnuRefresh",
    ".mnuReport",
    ".mnuRestore",
    ".mnuSave",
    ".mnuSaveAndClose",
    ".mnuSaveAs",
    ".mnuSaveToHtml",
    ".mnuSaveToXml",
    ".mnuSearch",
    ".mnuSendMailToSupport",
    ".mnuStatus",
    ".mnuTools",
    ".mnuTotalCostPerLocation",
    ".mnuView",
    ".mnuViewAsChart",
    ".mnuViewAsTable",
    ".mnuWarrenty",
    ".overridebackup",
    ".PleaseRestart",
    ".tabAppraisal",
    ".tabAttachment",
    ".tabGeneral",
    ".tabImages",
    ".tabRepairLog",
    ".tabUDF",
    ".TabUser",
    ".tabUserFields",
    // The backup and restore outcomes and the picture preview's buttons.
    ".lblBackupCompleted",
    ".lblBackupFailed",
    ".lblRestoreFailed",
    ".mnuSavePicture",
    ".mnuStrechPicture",
    // The number of lines in a group of the cost by category report.
    ".lblItemCount",
    // The import wizard's questions.
    ".msgImportAgain",
    ".msgNoSeparator",
    ".NoFurtherMatch",
    // Added with the grid's, the preview's, the charts' and the dialogs' own texts.
    ".lblGroupByBoxHint",
    ".mnuMoveLeft",
    ".mnuMoveRight",
    ".mnuRemoveGrouping",
    ".frmCustomize",
    ".lblHiddenColumns",
    ".btnShow",
    ".mnuSortAscending",
    ".mnuSortDescending",
    ".mnuClearSorting",
    ".mnuGroupByThisColumn",
    ".mnuHideThisColumn",
    ".mnuFitColumns",
    ".mnuExpandAll",
    ".mnuCollapseAll",
    ".lblPageXofY",
    ".btnPrint",
    ".lblPageWidth",
    ".lblWholePage",
    ".lblFirstPage",
    ".lblPriorPage",
    ".lblNextPage",
    ".lblLastPage",
    ".lblOfPages",
    ".lblReportHasNoPages",
    ".lblNoPrinterSavePdf",
    ".lblExportToPdf",
    ".lblPdfFiles",
    ".lblHtmlFiles",
    ".lblCannotWrite",
    ".btnYes",
    ".btnNo",
    ".btnYesToAll",
    ".btnNoToAll",
    ".lblLanguageNextStart",
    ".lblRecordXofY",
    ".mnuGroupBy",
    ".mnuTotalCostPerCategory",
    ".mnuZoomIn",
    ".mnuZoomOut",
    ".mnuZoomReset",
    ".lblZoomPercent",
    ".lblPreRelease",
    ".lblPrivateBuild",
    ".lblSpecialBuild",
    ".lblDebugBuild",
    ".frmAbout",
    ".lblVersion",
    ".lblDefaultPasswordNote",
    ".tabNotes",
    ".lblTotalAmount",
    ".lblBarcodeType",
    ".lblSelectFolder",
    ".lblCsvFiles",
    ".lblAllFiles",
    ".lblExcelFiles",
    ".lblPictureCaption",
    ".btnPost",
    ".lblFirstRecord",
    ".lblPriorRecord",
    ".lblNextRecord",
    ".lblLastRecord",
    ".lblEditRecord",
    ".lblPostEdit",
    ".lblCancelEdit",
    ".lblRefreshData",
    ".msgSaveChanges",
    ".lblConfirmPassword",
    ".msgPasswordEmpty",
    ".msgPasswordsDiffer",
    ".msgPasswordChanged",
    ".msgLookupInUse",
    ".msgDateNotRead",
    ".msgValueTooLong",
    ".msgChooseSearchColumn",
    ".msgNoProgramOpens",
    ".mnuSaveAttachment",
    ".msgCannotOpen",
    ".lblEncoding",
    ".msgItemsImported",
    ".chtItemsPerCategory",
    ".chtCostPerLocation",
    ".chtItemsPerStatus",
    ".chtItemsPerSource",
    ".chtItemsPerManufacturer",
    ".chtItemsPerModel",
    ".chtCostPerCategory",
    ".btnChartLeft",
    ".btnChartRight",
    ".btnChartUp",
    ".btnChartDown",
    ".mnuPreviewOpen",
    ".mnuPreviewSave",
    ".mnuPreviewFind",
    ".mnuPreviewFindNext",
    ".mnuPreviewFindPrevious",
    ".mnuPreviewOutline",
    ".mnuPreviewPageSetup",
    ".lblPreviewPage",
    ".lblPreviewFiles",
    ".msgPreviewNotFound",
    ".msgPreviewCannotOpen",
    ".msgPreviewCannotSave",
};

// Folds ASCII letters only, whatever the locale, so that keys differing in case compare equal:
// "btndeleteUser" and "btnDeleteUser" both become "BTNDELETEUSER".
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

using kvdb::test::ReadFile;

// A table "lang" opened through a session on a folder, as the programs open it.
class LangTableTest : public ::testing::Test {
 protected:
  LangTableTest() : session_(std::make_unique<kvdb::TDataSession>(kvdb::GetEngine())) {}
  ~LangTableTest() override {
    // The cursor works on a folder that came from the session, so it has to go before the session
    // does.
    cursor_.reset();
    session_.reset();
  }

  // Copies the table the build wrote, so that the test may change it.
  void CopyShippedTable() {
    // copy_file throws when the target exists, so a test calls this once, on its still empty
    // folder and before Open.
    for (const char* name : {"lang.dat", "lang.idx"})
      std::filesystem::copy_file(std::string(KORVALO_LANG_DIR) + "/" + name, dir_.File(name));
  }

  TDataCursor& Open() {
    // The previous cursor is closed before another opens on the table. A reference from an earlier
    // Open therefore dangles after the next call, and ReadRows makes such a call too. The folder
    // is opened the first time and then reused.
    cursor_.reset();
    if (!folder_) folder_ = session_->OpenDirectory("lang", dir_.path());
    cursor_ = std::make_unique<TDataCursor>(folder_);
    cursor_->SetTableName("lang");
    cursor_->OpenCursor();
    return *cursor_;
  }

  // Every row in primary order: each column read as text, by field name.
  std::vector<std::map<std::string, std::string>> ReadRows() {
    TDataCursor& c = Open();
    std::vector<std::map<std::string, std::string>> rows;
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.SetToBegin();
    // Any status other than ok ends the loop, not just the end of the table, which is why the
    // tests check the number of rows before they look at single ones.
    while (c.GetNextRecord(r.data()) == kvdb::kStatusOk) {
      std::map<std::string, std::string> row;
      // Field numbers start at 1. Field 1 is an integer and needs its own getter; the loop below
      // reads the fields from 2 on as text.
      row["iLang"] = std::to_string(kvdb::test::GetInt(c, r.data(), 1));
      for (uint32_t f = 2; f <= c.GetFieldCount(); ++f)
        row[c.GetFieldDescriptor(int32_t(f)).name] = kvdb::test::GetText(c, r.data(), int32_t(f));
      rows.push_back(row);
    }
    return rows;
  }

  // Declared first and so destroyed last: the folder is removed after the session that holds files
  // in it has closed.
  kvdb::test::TempDir dir_;
  std::unique_ptr<kvdb::TDataSession> session_;
  kvdb::TDataDirectory* folder_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
};

// Compares three lists with each other: the keys in kProgramKeys, the rows of the built table and
// the rows of the captions file. A key added to the program has to be entered both in the list
// above and in the captions file, or this test fails.
TEST_F(LangTableTest, ShippedTableHoldsEveryProgramKeyOnceWithEveryLanguage) {
  CopyShippedTable();
  // This reference is used up before ReadRows below replaces the cursor.
  TDataCursor& c = Open();
  std::vector<std::string> names;
  for (uint32_t f = 1; f <= c.GetFieldCount(); ++f) names.push_back(c.GetFieldDescriptor(int32_t(f)).name);
  EXPECT_EQ(names, (std::vector<std::string>{"iLang", "OrgString", "English", "Danish", "Norwegian", "Swedish",
                                             "German", "French", "Spanish"}));

  const auto rows = ReadRows();
  std::map<std::string, int> count;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at("OrgString"));
    // Counting under the folded key makes two rows that differ only in case show up as a count of
    // 2.
    ++count[Upper(row.at("OrgString"))];
    for (const char* language : kLanguageColumns) EXPECT_FALSE(row.at(language).empty()) << language;
  }
  std::set<std::string> wanted;
  for (const char* key : kProgramKeys) {
    // The table stores keys without the leading dot. The check comes first because key + 1 would
    // otherwise cut off a letter of the key itself.
    ASSERT_EQ(key[0], '.');
    wanted.insert(Upper(key + 1));
    // Indexing the map creates a missing entry with 0, so an absent key fails here just as a
    // doubled one does.
    EXPECT_EQ(count[Upper(key + 1)], 1) << key;
  }
  // The set holds one entry for spellings such as ".lblID" and ".lblId", so it is smaller than the
  // array. As every wanted key was found once, equal sizes leave no room for an additional row.
  EXPECT_EQ(rows.size(), wanted.size());  // no row beyond the program's keys

  // Rows keep the captions file's order, and the first spelling of a key.
  const auto file_rows = ParseCaptionFile(ReadFile(KORVALO_CAPTIONS_FILE));
  // An assertion rather than an expectation, since the loop below indexes both lists with the same
  // i.
  ASSERT_EQ(file_rows.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].at("OrgString"), file_rows[i].key);
    // iLang numbers the rows from 1 in file order, so row 0 holds "1".
    EXPECT_EQ(rows[i].at("iLang"), std::to_string(i + 1));
  }
  EXPECT_EQ(file_rows.front().key, "btnAdd");
}

// Adds a row the way a program can for a caption the table lacks: with the key alone. The append
// must succeed although the number and all the language texts are left unset.
TEST_F(LangTableTest, AppendThatSetsOnlyOrgStringSucceeds) {
  CopyShippedTable();
  // Read before Open is called, because ReadRows would replace the cursor that the append below
  // uses.
  const size_t shipped = ReadRows().size();
  TDataCursor& c = Open();
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  // InitRecord prepares the fresh buffer; after it just field 2, OrgString, receives a value.
  c.InitRecord(r.data());
  kvdb::test::SetText(c, r.data(), 2, "lblNotShippedYet");
  c.AppendRecord(r.data());

  const auto rows = ReadRows();
  ASSERT_EQ(rows.size(), shipped + 1);
  // Rows come in primary order and the new one gets the highest number, so it is the last.
  EXPECT_EQ(rows.back().at("OrgString"), "lblNotShippedYet");
  // The test did not set iLang: the table itself continues the numbering after the shipped rows.
  EXPECT_EQ(rows.back().at("iLang"), std::to_string(shipped + 1));
  for (const char* language : kLanguageColumns) EXPECT_EQ(rows.back().at(language), "") << language;
}

// Writes two tables into the same folder and reads back the second. Its captions also cover what
// the parser has to pass over: a comment, an empty line and CRLF line ends after a header that
// ends in a plain LF.
TEST_F(LangTableTest, TextsAreStoredInWindows1252AndARewriteReplacesTheTable) {
  const std::string header = "Key\tEnglish\tDanish\tNorwegian\tSwedish\tGerman\tFrench\tSpanish\n";
  WriteLangTable(dir_.path(), ParseCaptionFile(header + "a\tA\tB\tC\tD\tE\tF\tG\nb\tB\tB\tB\tB\tB\tB\tB\n"));
  WriteLangTable(dir_.path(),
                 ParseCaptionFile(header + "# comment\r\n"
                                           "btnAdd\tAdd\tTilføj\tLegg til\tLägg till\tHinzufügen\tAjouter\t"
                                           "Añadir\r\n"
                                           "\n"
                                           "lblCost\tCost €\t\t\t\t\t\t¿Coste?\r\n"));
  const auto rows = ReadRows();
  // Both captions files have two rows, so the count alone would not tell the old table from the
  // new one; the texts below do.
  ASSERT_EQ(rows.size(), 2u);
  // The two UTF-8 bytes of the letter have become the single byte F8.
  EXPECT_EQ(rows[0].at("Danish"), "Tilf\xF8j");
  EXPECT_EQ(rows[0].at("German"), "Hinzuf\xFCgen");
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // "ad" of "adir" would become part of the escape. The same goes for the "C" after BF below.
  EXPECT_EQ(rows[0].at("Spanish"),
            "A\xF1"
            "adir");
  // The euro sign lies at 80 in Windows-1252, a place where Latin-1 has a control character, so
  // this tells the two encodings apart.
  EXPECT_EQ(rows[1].at("English"), "Cost \x80");
  // English is the one text that must be filled; the empty columns of this row are accepted and
  // read back as empty.
  EXPECT_EQ(rows[1].at("Danish"), "");
  EXPECT_EQ(rows[1].at("Spanish"),
            "\xBF"
            "Coste?");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("lang.blb")));
  // rfind with start 0 can match at the beginning alone, so it returns 0 exactly for names that
  // start with ".lang-".
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_NE(entry.path().filename().string().rfind(".lang-", 0), 0u) << entry.path();  // work folder gone
}

// The table holds what the user's program appends, so it is this user's
// alone whatever the umask, unless its folder is a group's on purpose.
TEST(LangTableFiles, TakeTheRuleOfTheFolderTheyEndIn) {
  // The mask is fixed so that the result does not depend on the shell that runs the test. Under
  // 022 a file created with mode 0666 would end up as 0644, which neither case expects.
  const mode_t old_mask = ::umask(022);
  struct Case {
    mode_t folder_mode;
    mode_t file_mode;
  };
  // An ordinary folder gives files for the owner alone. A folder with the set-group-ID bit and
  // group write access gives 0660, although the mask would take the group's write bit from a newly
  // created file.
  for (const Case& c : {Case{0755, 0600}, Case{02770, 0660}}) {
    // The trace prints the mode in decimal: 0755 shows as 493 and 02770 as 1528.
    SCOPED_TRACE(c.folder_mode);
    kvdb::test::TempDir dir;
    // The temporary folder starts out as 0700, so the mode under test has to be set before the
    // table is written.
    ASSERT_EQ(::chmod(dir.path().c_str(), c.folder_mode), 0);
    WriteLangTable(dir.path(), ParseCaptionFile("Key\tEnglish\tDanish\tNorwegian\tSwedish\tGerman\tFrench\tSpanish\n"
                                                "a\tA\tB\tC\tD\tE\tF\tG\n"));
    for (const char* name : {"lang.dat", "lang.idx"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(dir.File(name).c_str(), &st), 0) << name;
      // The mask drops the file type but keeps the set-ID and sticky bits, so an inherited one
      // would fail the comparison as well.
      EXPECT_EQ(st.st_mode & 07777, c.file_mode) << name;
    }
  }
  ::umask(old_mask);
}

// Each case breaks one rule and names the line and a part of the message it expects, which keeps
// the test independent of the full wording.
TEST(CaptionFileTest, MalformedFilesAreRefusedNamingTheLine) {
  const std::string header = "Key\tEnglish\tDanish\tNorwegian\tSwedish\tGerman\tFrench\tSpanish\n";
  const std::string good = "btnAdd\tAdd\ta\tb\tc\td\te\tf\n";
  struct Case {
    const char* label;
    std::string contents;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {"no header", "# only a comment\n", 1, "the header line is missing"},
      {"wrong header", "Key\tEnglish\tDanish\tNorwegian\tSwedish\tGerman\tSpanish\tFrench\n", 1, "the header must be"},
      {"too few fields", header + good + "btnOK\tOK\tOK\n", 3, "expected 8 tab-separated fields, found 3"},
      {"too many fields", header + "btnOK\tOK\tOK\tOK\tOK\tOK\tOK\tOK\tOK\n", 2, "found 9"},
      {"same key", header + good + "\n" + good, 4, "\"btnAdd\" is already on line 2"},
      {"same key in another case", header + good + "BTNADD\tAdd\ta\tb\tc\td\te\tf\n", 3, "is already on line 2"},
      {"empty English", header + good + "btnOK\t\ta\tb\tc\td\te\tf\n", 3, "the English text is empty"},
      {"empty key", header + "\tAdd\ta\tb\tc\td\te\tf\n", 2, "the key is empty"},
      {"key with its dot", header + ".btnAdd\tAdd\ta\tb\tc\td\te\tf\n", 2, "may hold only letters"},
      {"blank at an end", header + "btnAdd\tAdd\ta\tb\tc \td\te\tf\n", 2, "the Swedish text begins or ends"},
      {"control character", header + "btnAdd\tAdd\ta\tb\tc\td\te\x01\tf\n", 2, "the French text holds a control"},
      {"not UTF-8", header + "btnAdd\tAdd\tTilf\xF8j\tb\tc\td\te\tf\n", 2, "the Danish text is not UTF-8"},
      {"not in Windows-1252", header + "btnAdd\tAdd\ta\t\xE2\x9C\x93\tc\td\te\tf\n", 2, "the Norwegian text is not"},
      {"too long", header + "btnAdd\tAdd\ta\tb\tc\t" + std::string(256, 'x') + "\te\tf\n", 2,
       "the German text is longer than 255"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    try {
      ParseCaptionFile(k.contents);
      // Reached when the parser throws nothing. It records the failure without leaving the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const CaptionFileError& e) {
      EXPECT_EQ(e.line(), k.line);
      const std::string prefix = "line " + std::to_string(k.line) + ": ";
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
    }
  }
}

// Checks the conversion directly, with input that is valid UTF-8 but has no place in the code page
// as well as input that is not UTF-8 at all.
TEST(CaptionFileTest, Utf8ToWindows1252) {
  struct Case {
    std::string utf8;
    bool ok;
    std::string bytes;
  };
  // In the second case C3 A6 decodes to U+00E6 and becomes the byte E6, while E2 82 AC is U+20AC
  // and becomes 80. The overlong forms C0 A0 and E0 80 A0 would both decode to an ordinary space
  // if their length were not checked. ED A0 80 would give U+D800, and C2 81 is U+0081.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA6\xC3\xB8\xC3\xA5 \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D", true, "\xE6\xF8\xE5 \x80 \x93q\x94"},
      {"\xC3", false, ""},              // cut short
      {"\xC0\xA0", false, ""},          // overlong
      {"\xE0\x80\xA0", false, ""},      // overlong
      {"\xED\xA0\x80", false, ""},      // a surrogate
      {"\xF0\x9F\x98\x80", false, ""},  // outside the code page
      {"\xC2\x81", false, ""},          // a C1 control, not a character of the code page
  };
  for (const Case& k : cases) {
    std::string out;
    EXPECT_EQ(Utf8ToWindows1252(k.utf8, out), k.ok) << k.utf8;
    // After a refusal the content of out is left unchecked, so callers should go by the returned
    // value.
    if (k.ok) {
      EXPECT_EQ(out, k.bytes);
    }
  }
}

}  // namespace
}  // namespace korvalo

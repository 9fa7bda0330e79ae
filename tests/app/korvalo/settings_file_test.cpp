// The settings file: keys and sections without regard to case, every write
// at once and whole, readable by its owner only, and a failed write that
// loses nothing.
#include "app/korvalo/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_util.h"

namespace korvalo {
namespace {

namespace fs = std::filesystem;
using kvdb::test::ReadFile;

TEST(SettingsFile, ReadsWithoutRegardToCaseAndWritesAtOnceKeepingTheRest) {
  kvdb::test::TempDir dir;
  const std::string file = dir.File("settings.ini");
  std::ofstream(file) << "[General]\r\nDataPath = /srv/inv \r\n; a "
                         "note\r\nLang=Danish\r\n\r\n[FTPBACKUP]\r\nSERVER=\r\n";
  TIniFile ini(file);
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } reads[] = {
      {"GENERAL", "DATAPATH", "/srv/inv"}, {"general", "lang", "Danish"}, {"FtpBackup", "server", ""},
      {"FTPBACKUP", "PASSWORD", "(none)"}, {"OTHER", "LANG", "(none)"},
  };
  for (const auto& r : reads) EXPECT_EQ(ini.ReadString(r.section, r.key, "(none)"), r.value) << r.key;
  EXPECT_TRUE(ini.ValueExists("ftpbackup", "SERVER"));
  EXPECT_FALSE(ini.ValueExists("ftpbackup", "PASSWORD"));

  ini.WriteString("GENERAL", "LANG", "German");
  ini.WriteString("FTPBACKUP", "PASSWORD", "p=w\nINJECTED=1");
  ini.WriteString("NEW", "KEY", "v");
  EXPECT_EQ(ReadFile(file),
            "[General]\nDataPath=/srv/inv\n; a "
            "note\r\nLang=German\n\n[FTPBACKUP]\nSERVER=\nPASSWORD=p=w INJECTED=1\n\n"
            "[NEW]\nKEY=v\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another reader of the file sees what was written.
  TIniFile again(file);
  EXPECT_EQ(again.ReadString("ftpbackup", "password", ""), "p=w INJECTED=1");
  EXPECT_FALSE(again.ValueExists("FTPBACKUP", "INJECTED"));
  // Deleting.
  ini.DeleteKey("general", "datapath");
  ini.EraseSection("new");
  EXPECT_EQ(ReadFile(file), "[General]\n; a note\r\nLang=German\n\n[FTPBACKUP]\nSERVER=\nPASSWORD=p=w INJECTED=1\n");
  // No temporary file stays behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(SettingsFile, LinesThatAreNoKeyValueLineAreKeptByteForByteThroughWrites) {
  kvdb::test::TempDir dir;
  const std::string file = dir.File("settings.ini");
  // Lines with nothing before their "=", which a careless rewrite would turn
  // into a key ("a=b") or a section header ("[FTPBACKUP]"), beside comments
  // and text before the first section.
  const std::string before = "; made by hand\n  top=level\n";
  const std::string general_lines = "=x\n  =[FTPBACKUP] \n=a=b\r\nno equals sign\n";
  std::ofstream(file) << before << "[GENERAL]\n" << general_lines << "DATABASE=Default\n\n[FTPBACKUP]\n=\nSERVER=s\n";
  TIniFile ini(file);
  for (int i = 0; i < 2; ++i) {  // the second write reads what the first wrote
    ini.WriteString("GENERAL", "LANG", i == 0 ? "German" : "Danish");
    const std::string lang = i == 0 ? "German" : "Danish";
    EXPECT_EQ(ReadFile(file), before + "[GENERAL]\n" + general_lines + "DATABASE=Default\nLANG=" + lang +
                                  "\n\n[FTPBACKUP]\n=\nSERVER=s\n");
    ini.Reload();
  }
  const struct {
    const char* section;
    const char* key;
  } absent[] = {{"GENERAL", "a"}, {"GENERAL", ""}, {"GENERAL", "x"}, {"FTPBACKUP", ""}, {"", "top"}};
  for (const auto& a : absent) EXPECT_FALSE(ini.ValueExists(a.section, a.key)) << a.section << "/" << a.key;
  EXPECT_EQ(ini.ReadString("FTPBACKUP", "SERVER", ""), "s");
  EXPECT_EQ(ini.ReadString("GENERAL", "DATABASE", ""), "Default");
}

TEST(SettingsFile, AWriteThatChangesNothingLeavesTheFileAlone) {
  kvdb::test::TempDir dir;
  const std::string file = dir.File("settings.ini");
  TIniFile ini(file);
  EXPECT_FALSE(fs::exists(file));  // reading makes no file
  ini.WriteString("GENERAL", "DATABASE", "Default");
  const auto time = fs::last_write_time(file);
  ini.WriteString("general", "database", "Default");
  EXPECT_EQ(fs::last_write_time(file), time);
  ini.DeleteKey("GENERAL", "MISSING");
  ini.EraseSection("MISSING");
  EXPECT_EQ(fs::last_write_time(file), time);
  EXPECT_EQ(ReadFile(file), "[GENERAL]\nDATABASE=Default\n");
}

TEST(SettingsFile, AFailedWriteRaisesAndKeepsTheFileAndTheValuesAsTheyWere) {
  kvdb::test::TempDir dir;
  const std::string file = dir.File("settings.ini");
  TIniFile ini(file);
  ini.WriteString("GENERAL", "DATABASE", "Default");
  // The file's place taken by a folder with something in it: the rename fails.
  fs::remove(file);
  fs::create_directory(file);
  std::ofstream(file + "/inside") << "x";
  EXPECT_THROW(ini.WriteString("GENERAL", "DATABASE", "Other"), std::runtime_error);
  EXPECT_EQ(ini.ReadString("GENERAL", "DATABASE", ""), "Default");
  EXPECT_TRUE(fs::is_directory(file));
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);  // the temporary file is gone
}

}  // namespace
}  // namespace korvalo

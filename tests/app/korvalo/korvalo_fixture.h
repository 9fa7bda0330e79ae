// The windows' tests on top of the program's test base folder: a
// configuration folder of their own (XDG_CONFIG_HOME, where the grid layouts
// go), the shipped language table copied into the base folder and loaded in
// one language, and the data module started on it.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <string>

#include "app/caption_translation.h"
#include "tests/app/korvalo/korvalo_test_support.h"

namespace korvalo::test {

// Copies the shipped language table into `folder` and loads its `language`
// column as the run's dictionary.
inline void LoadShippedCaptions(const std::string& folder, const std::string& language) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(KORVALO_LANG_DIR))
    fs::copy_file(entry.path(), folder + "/" + entry.path().filename().string(), fs::copy_options::overwrite_existing);
  UnloadCaptionDictionary();
  LoadCaptionDictionary(folder, language);
}

class WindowFixture : public KorvaloFixture {
 protected:
  WindowFixture() : config_("XDG_CONFIG_HOME", config_dir_.path()) {}
  void SetUp() override {
    KorvaloFixture::SetUp();
    LoadShippedCaptions(dir_.path(), "English");
    CreateDataModule();
  }
  void TearDown() override {
    FreeDataModule();
    UnloadCaptionDictionary();
    KorvaloFixture::TearDown();
  }

  kvdb::test::TempDir config_dir_;
  ScopedEnv config_;
};

}  // namespace korvalo::test

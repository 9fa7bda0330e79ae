// The windows' tests on top of the program's test base folder: a
// configuration folder of their own (XDG_CONFIG_HOME, where the grid layouts
// go), the shipped language table loaded in one language, and the data
// module started.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <string>

#include "app/caption_translation.h"
#include "tests/app/korvalo/korvalo_test_support.h"

namespace korvalo::test {

class WindowFixture : public KorvaloFixture {
 protected:
  WindowFixture() : config_("XDG_CONFIG_HOME", config_dir_.path()) {}
  void SetUp() override {
    KorvaloFixture::SetUp();
    // QSettings reads XDG_CONFIG_HOME once per process: each test points it
    // at its own folder again.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(config_dir_.path()));
    InstallShipped();
    UseLanguage("English");
    CreateDataModule();
  }
  // The run's captions from the `language` column of the shipped table.
  void UseLanguage(const std::string& language) {
    UnloadCaptionDictionary();
    LoadCaptionDictionary(dir_.path(), language);
  }

  kvdb::test::TempDir config_dir_;
  ScopedEnv config_;
};

}  // namespace korvalo::test

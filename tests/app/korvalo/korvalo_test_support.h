// What the inventory program's tests share: a base folder of its own for one
// test (KORVALO_HOME), the recording services, and the engine component; for
// the windows' tests also a configuration folder of their own
// (XDG_CONFIG_HOME, where the grid layouts go), the shipped language table
// loaded in one language, and the data module started.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <string>

#include "app/common/base_folder.h"
#include "app/common/caption_translation.h"
#include "app/korvalo/data_module.h"
#include "engine/components/kvdb_engine.h"
#include "tests/support/qt/ui_test_support.h"
#include "tests/support/test_util.h"

namespace korvalo::test {

using kvdb::test::ReadFile;
using kvdb::test::ScopedEnv;
using kvdb::test::WriteFile;

// One test's program: its base folder, fake services, and the data module
// freed before the engine goes.
class KorvaloFixture : public ::testing::Test {
 protected:
  KorvaloFixture() : home_("KORVALO_HOME", dir_.path()) {}
  void SetUp() override { kvdb::GetEngineComponent(); }
  void TearDown() override {
    FreeDataModule();
    UnloadCaptionDictionary();
    kvdb::FinalizeEngineComponent();
  }
  std::string Home(const std::string& name) const { return dir_.File(name); }
  // The shipped language table and help pages in the base folder, as the
  // program's first start puts them there.
  void InstallShipped() {
    InstallShippedFiles(std::filesystem::path(KORVALO_LANG_DIR).parent_path().string(), dir_.path());
  }
  std::string DefaultDb() const { return dir_.File("DATA/Default"); }

  kvdb::test::TempDir dir_;
  ScopedEnv home_;
  kvdb::test::ScopedServices ui_;
};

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

// Runs `action` on the modal dialog of type T once it is shown (the caller
// then runs the dialog's exec). Keep the result while the dialog may come.
template <class T>
[[nodiscard]] std::unique_ptr<QTimer> WhenModal(std::function<void(T&)> action) {
  auto timer = std::make_unique<QTimer>();
  timer->setInterval(10);
  QTimer* t = timer.get();
  QObject::connect(t, &QTimer::timeout, [t, action] {
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      t->stop();
      action(*dialog);
    }
  });
  timer->start();
  return timer;
}

}  // namespace korvalo::test

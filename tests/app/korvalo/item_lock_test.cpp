// Two item editors in two processes on one database: the second editor's
// first keystroke on an item the first is editing waits for the record lock
// and fails with the lock message, and succeeds once the first has saved.
// The other process is this test program started again; the two meet
// through files in a folder of the test's own.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/korvalo/item_editor.h"
#include "engine/components/kvdb_table.h"
#include "tests/app/korvalo/korvalo_test_support.h"

namespace korvalo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVariable = "KORVALO_ITEM_LOCK_CHILD";

// Waits (bounded) until the file `name` exists.
bool WaitForFile(const std::string& name, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(name)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void Touch(const std::string& name) { test::WriteFile(name, "1"); }

// The first editor: the child process, on the base folder and item it is given.
TEST(ItemLockChild, Scenario) {
  const char* setting = std::getenv(kChildVariable);
  if (setting == nullptr) GTEST_SKIP() << "runs only as the child of the two-process test";
  const std::string text = setting;
  const size_t bar = text.find('|');
  const std::string home = text.substr(0, bar);
  const std::string sync = text.substr(bar + 1);
  test::ScopedEnv env("KORVALO_HOME", home);
  kvdb::test::ScopedServices ui;
  kvdb::GetEngineComponent();
  LoadCaptionDictionary(home, "English");
  CreateDataModule();
  {
    TfrmItem editor(*dm);
    ASSERT_TRUE(editor.OpenItem(1));
    editor.show();
    // The first keystroke takes the record lock.
    QLineEdit* model = editor.Editor("MODEL");
    model->setFocus();
    QTest::keyClicks(model, "Z");
    ASSERT_EQ(editor.tblItem.State(), kvdb::db::dsEdit);
    Touch(sync + "/locked");
    ASSERT_TRUE(WaitForFile(sync + "/save"));
    editor.Action(".mnuSave")->trigger();
    EXPECT_TRUE(ui->Texts("error").isEmpty());
    Touch(sync + "/saved");
  }
  FreeDataModule();
  UnloadCaptionDictionary();
  kvdb::FinalizeEngineComponent();
}

class ItemLock : public test::WindowFixture {};

TEST_F(ItemLock, TheSecondEditorWaitsFailsWithTheLockMessageAndSucceedsAfterTheSave) {
  {
    auto items = NewTable("ITEM");
    items->Append();
    items->FieldByName("ITEMNAME")->SetAsString("Lamp");
    items->FieldByName("MODEL")->SetAsString("M");
    items->Post();
    ASSERT_EQ(items->FieldByName("IITEM")->AsInteger(), 1);
  }
  kvdb::test::TempDir sync;
  const pid_t child =
      kvdb::test::StartChildTest("ItemLockChild.Scenario", kChildVariable, dir_.path() + "|" + sync.path());
  struct Reaper {
    pid_t pid;
    int code = -3;
    ~Reaper() {
      if (code == -3) kvdb::test::WaitForChild(pid, 60s);
    }
  } reaper{child};
  ASSERT_TRUE(WaitForFile(sync.File("locked"))) << "the first editor never took the lock";

  TfrmItem editor(*dm);
  ASSERT_TRUE(editor.OpenItem(1));
  editor.show();
  QLineEdit* name = editor.NameEdit();
  name->setFocus();
  name->end(false);
  const auto start = std::chrono::steady_clock::now();
  QTest::keyClicks(name, "s");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The session retries the lock before it gives up.
  EXPECT_GE(waited, 500ms);
  ASSERT_EQ(ui_->Texts("error").size(), 1);
  EXPECT_TRUE(ui_->Texts("error")[0].contains("Cannot lock record")) << ui_->Texts("error")[0].toStdString();
  EXPECT_EQ(editor.tblItem.State(), kvdb::db::dsBrowse);
  EXPECT_EQ(name->text(), "Lamp") << "the refused keystroke is undone";

  Touch(sync.File("save"));
  ASSERT_TRUE(WaitForFile(sync.File("saved")));
  reaper.code = kvdb::test::WaitForChild(child, 60s);
  EXPECT_EQ(reaper.code, 0);

  ui_->Clear();
  QTest::keyClicks(name, "s");
  EXPECT_TRUE(ui_->Texts("error").isEmpty()) << ui_->Texts("error").join('\n').toStdString();
  EXPECT_EQ(editor.tblItem.State(), kvdb::db::dsEdit);
  editor.Action(".mnuSave")->trigger();
  auto items = NewTable("ITEM");
  EXPECT_EQ(items->FieldByName("ITEMNAME")->AsString(), "Lamps");
  // The first editor's change is kept: the second read the row as it took it.
  EXPECT_EQ(items->FieldByName("MODEL")->AsString(), "MZ");
}

}  // namespace
}  // namespace korvalo

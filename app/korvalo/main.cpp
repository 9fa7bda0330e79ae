// Korvalo, the inventory program: start-up, the main window, the end.
#include <QApplication>
#include <cstdio>

#include "app/common/base_folder.h"
#include "app/common/caption_translation.h"
#include "app/common/utilities.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/main_window.h"
#include "app/korvalo/splash.h"
#include "app/korvalo/startup.h"
#include "engine/components/kvdb_engine.h"
#include "platform/ui/handler_guard.h"

int main(int argc, char** argv) {
  const std::string problem = korvalo::DisplayProblem();
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("korvalo"));
  QApplication::setApplicationDisplayName(QStringLiteral("Inventory"));
  QApplication::setOrganizationName(QStringLiteral("Korvalo"));
  kvdb::ui::InstallApplicationExceptionHandler();
  kvdb::ui::Guarded([] { korvalo::InstallShippedFiles(korvalo::GetProgramFileDir(), korvalo::GetAppDir()); });
  kvdb::GetEngineComponent();

  int result = 0;
  std::unique_ptr<korvalo::TfrmMain> main_window;  // goes before the data module
  const korvalo::StartResult start = korvalo::StartUp();
  if (start == korvalo::StartResult::Ready) {
    auto* splash = new korvalo::TfrmSplash;
    splash->setAttribute(Qt::WA_DeleteOnClose);
    splash->show();
    splash->repaint();
    QApplication::processEvents();
    kvdb::ui::Guarded([&] {
      main_window = std::make_unique<korvalo::TfrmMain>();
      main_window->show();
    });
    splash->raise();
    // Without a main window there is nothing to run: the program ends with
    // the error shown rather than as a process without a window.
    if (main_window) {
      result = QApplication::exec();
    } else {
      splash->close();
      result = 1;
    }
  } else if (start == korvalo::StartResult::Failed) {
    result = 1;
  }
  main_window.reset();
  korvalo::FreeDataModule();
  korvalo::UnloadCaptionDictionary();
  kvdb::FinalizeEngineComponent();
  return result;
}

// Korvalo, the inventory program: start-up, the main window, the end.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <cstdio>

#include "app/base_folder.h"
#include "app/caption_translation.h"
#include "app/korvalo/data_module.h"
#include "app/korvalo/splash.h"
#include "app/korvalo/startup.h"
#include "app/utilities.h"
#include "engine/components/kvdb_engine.h"
#include "platform/ui/handler_guard.h"

namespace {

// Stands in for the main window until it lands: the open database's name.
QMainWindow* CreateMainWindow() {
  auto* window = new QMainWindow;
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QStringLiteral("Korvalo - ") + QString::fromStdString(korvalo::dm->CurrentDatabase()));
  window->setCentralWidget(new QLabel(QStringLiteral("Database: ") +
                                      QString::fromStdString(korvalo::dm->CurrentDatabase()), window));
  window->resize(900, 600);
  window->show();
  return window;
}

}  // namespace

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
  const korvalo::StartResult start = korvalo::StartUp();
  if (start == korvalo::StartResult::Ready) {
    auto* splash = new korvalo::TfrmSplash;
    splash->setAttribute(Qt::WA_DeleteOnClose);
    splash->show();
    splash->repaint();
    QApplication::processEvents();
    kvdb::ui::Guarded([] { CreateMainWindow(); });
    splash->raise();
    result = QApplication::exec();
  } else if (start == korvalo::StartResult::Failed) {
    result = 1;
  }
  korvalo::FreeDataModule();
  korvalo::UnloadCaptionDictionary();
  kvdb::FinalizeEngineComponent();
  return result;
}

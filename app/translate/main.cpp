// KvTranslation: the translation editor of the language table.
#include <QApplication>

#include "app/common/base_folder.h"
#include "app/common/utilities.h"
#include "app/translate/translation_window.h"
#include "engine/components/kvdb_engine.h"
#include "platform/ui/handler_guard.h"

// Runs the editor's one window between creating and finalizing the engine component; the exit code
// is that of the event loop.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("KvTranslation"));
  QApplication::setApplicationDisplayName(QStringLiteral("KvTranslation"));
  QApplication::setOrganizationName(QStringLiteral("Korvalo"));
  kvdb::ui::InstallApplicationExceptionHandler();
  kvdb::ui::Guarded([] { korvalo::InstallShippedFiles(korvalo::GetProgramFileDir(), korvalo::GetAppDir()); });
  kvdb::GetEngineComponent();
  int result = 0;
  {
    // The inner block ends the window's life, so its table and database are released before
    // FinalizeEngineComponent() runs.
    korvalo::TForm1 window;
    window.FormCreate();
    window.show();
    result = QApplication::exec();
  }
  kvdb::FinalizeEngineComponent();
  return result;
}

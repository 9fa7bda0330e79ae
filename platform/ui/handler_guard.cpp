/*
 * Sorts a captured exception by rethrowing it and shows its message in the error box, and gives
 * the dataset framework a hook that takes the same path.
 */
#include "platform/ui/handler_guard.h"

#include "platform/db/db_common.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace kvdb::ui {

void ShowException(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const db::EAbort&) {
  } catch (const std::exception& e) {
    // Engine and framework messages are engine text.
    Services().ShowError(FromEngineText(e.what()));
  } catch (...) {
    // A thrown value that is no std::exception carries no message to show.
    Services().ShowError(QStringLiteral("Unknown error"));
  }
}

void InstallApplicationExceptionHandler() {
  db::SetApplicationExceptionHandler([](std::exception_ptr error) { ShowException(error); });
}

}  // namespace kvdb::ui

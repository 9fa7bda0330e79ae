// The start-up sequence.
#include "app/korvalo/startup.h"

#include <cstdlib>
#include <exception>

#include "app/korvalo/data_module.h"
#include "app/korvalo/login_dialog.h"
#include "platform/ui/handler_guard.h"

namespace korvalo {

// Brings up the data module, then the login, and frees the module again when the login fails or is
// cancelled. DisplayProblem is independent of this: it reads three environment variables and
// returns a message or an empty string.
StartResult StartUp() {
  try {
    CreateDataModule();
  } catch (...) {
    kvdb::ui::ShowException(std::current_exception());
    return StartResult::Failed;
  }
  bool accepted = false;
  // Two outcomes are kept apart: false from Guarded means the login itself failed, while accepted
  // still false means it ran and was turned down.
  if (!kvdb::ui::Guarded([&] { accepted = ShowLogin(); })) {
    FreeDataModule();
    return StartResult::Failed;
  }
  if (!accepted) {
    FreeDataModule();
    return StartResult::LoginCancelled;
  }
  return StartResult::Ready;
}

std::string DisplayProblem() {
  auto value = [](const char* name) {
    const char* v = std::getenv(name);
    // getenv gives null for an unset variable, and a std::string must not be built from null;
    // unset and empty count alike from here on.
    return std::string(v ? v : "");
  };
  const std::string platform = value("QT_QPA_PLATFORM");
  const bool x11 = !value("DISPLAY").empty();
  const bool wayland = !value("WAYLAND_DISPLAY").empty();
  // A platform of its own (offscreen, vnc, eglfs...) needs neither.
  if (!platform.empty() && platform.rfind("xcb", 0) != 0 && platform.rfind("wayland", 0) != 0) return {};
  // A platform named outright is held to its own display: "xcb" without DISPLAY is refused even
  // when WAYLAND_DISPLAY is set.
  if (platform.rfind("xcb", 0) == 0 && !x11)
    return "Korvalo cannot start: QT_QPA_PLATFORM asks for X11, but DISPLAY is not set.";
  if (platform.rfind("wayland", 0) == 0 && !wayland)
    return "Korvalo cannot start: QT_QPA_PLATFORM asks for Wayland, but WAYLAND_DISPLAY is not "
           "set.";
  if (x11 || wayland) return {};
  return "Korvalo needs a graphical display, but neither DISPLAY nor WAYLAND_DISPLAY is set.\n"
         "Start it from a desktop session, or choose a Qt platform with QT_QPA_PLATFORM "
         "(for example QT_QPA_PLATFORM=offscreen).";
}

}  // namespace korvalo

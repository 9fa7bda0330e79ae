// The guard around every event handler of the windows. Qt lets no exception
// pass through its event loop, so whatever a handler lets escape is shown in
// the program's error box here and the program goes on; the silent abort
// (EAbort) shows nothing.
#pragma once
#include <exception>
#include <utility>

namespace kvdb::ui {

// Shows `error` in the error box (nothing for EAbort).
void ShowException(std::exception_ptr error);

// Runs `handler`; true when it returned normally.
template <class F>
bool Guarded(F&& handler) noexcept {
  try {
    std::forward<F>(handler)();
    return true;
  } catch (...) {
    ShowException(std::current_exception());
    return false;
  }
}

// Wraps a handler for connecting to a signal: `connect(a, &QAction::triggered, Guard([&] { ... }))`.
template <class F>
auto Guard(F handler) {
  return [handler = std::move(handler)](auto&&...) mutable noexcept { Guarded(handler); };
}

// Makes the dataset framework's application exception hook (exceptions that
// escape where no caller can take them) show them in the error box too.
void InstallApplicationExceptionHandler();

}  // namespace kvdb::ui

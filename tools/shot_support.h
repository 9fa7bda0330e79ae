// What the screenshot tools share: letting a window settle before it is
// grabbed, and saving a grabbed window under a name the scripts print.
#pragma once
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <cstdio>
#include <exception>
#include <functional>

namespace korvalo::shots {

// Runs the event loop for `ms` milliseconds so that layouts, pictures and
// timers have done their work.
inline void Settle(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
}

// Grabs `window` from the screen into `file` once it has settled for `ms`.
inline void SaveWindow(QWidget& window, const QString& file, int ms) {
  Settle(ms);
  const QPixmap shot = window.screen()->grabWindow(window.winId());
  if (!shot.save(file)) std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
  std::printf("screenshot: %s\n", qPrintable(file));
}

// The body of a tool's main that takes one output folder: the application
// named as the program is (its settings live there), the folder made, and
// `run` called with it; failures are printed under the tool's name.
inline int RunWithOutputFolder(int argc, char** argv, const char* tool, const std::function<int(const QString&)>& run) {
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Korvalo");
  QApplication::setApplicationName("korvalo");
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", tool);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  try {
    return run(out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
    return 1;
  }
}

}  // namespace korvalo::shots

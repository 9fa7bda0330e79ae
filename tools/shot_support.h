// What the screenshot tools share: letting a window settle before it is
// grabbed, and saving a grabbed window under a name the scripts print.
#pragma once
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <cstdio>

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

}  // namespace korvalo::shots

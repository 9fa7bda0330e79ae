// The splash window.
#include "app/korvalo/splash.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

namespace korvalo {

// Builds a frameless, always-on-top window with an icon, a name and a caption in one column, and
// ties a single-shot timer to close(). OnShow, not the constructor, places the window and starts
// that timer, so the two seconds count from the showing.
TfrmSplash::TfrmSplash(QWidget* parent) : TBasicForm(parent) {
  setObjectName(QStringLiteral("frmSplash"));
  setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  // The timer's close() only hides the window; the object itself stays alive after it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  auto* picture = new QLabel(this);
  picture->setPixmap(style()->standardIcon(QStyle::SP_DriveHDIcon).pixmap(96, 96));
  picture->setAlignment(Qt::AlignCenter);
  auto* name = new QLabel(QStringLiteral("Korvalo"), this);
  QFont big = name->font();
  big.setPointSizeF(big.pointSizeF() * 2.4);
  big.setBold(true);
  name->setFont(big);
  name->setAlignment(Qt::AlignCenter);
  auto* what = new QLabel(QStringLiteral("Inventory"), this);
  what->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(40, 28, 40, 28);
  layout->addWidget(picture);
  layout->addWidget(name);
  layout->addWidget(what);
  setStyleSheet(QStringLiteral("TfrmSplash, QDialog { border: 1px solid palette(mid); }"));
  Timer1.setSingleShot(true);
  connect(&Timer1, &QTimer::timeout, this, &QWidget::close);
}

void TfrmSplash::OnShow() {
  adjustSize();
  // Centring needs the final size, so adjustSize() comes first: a screen centre of (960, 540) less
  // a rect centre of (200, 120) puts the corner at (760, 420).
  if (const QScreen* screen = QApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  Timer1.setInterval(2000);
  Timer1.start();
}

}  // namespace korvalo

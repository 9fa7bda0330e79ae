// The heading label and the flat panel.
#include "app/korvalo/panels.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>

namespace korvalo {

namespace {

// The underline: a one-pixel line that fades from light blue to white.
class Underline : public QWidget {
 public:
  // The underline covers a row of the label, so mouse events there must pass through to the label
  // beneath.
  explicit Underline(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // The gradient spans the current width and is built anew at each paint, so the fade fits a
    // short caption and a full-width line alike.
    QLinearGradient gradient(0, 0, width(), 0);
    gradient.setColorAt(0, QColor(TInnNewStyleLabel::kLineLeft));
    gradient.setColorAt(0.5, QColor(TInnNewStyleLabel::kLineMiddle));
    gradient.setColorAt(1, QColor(TInnNewStyleLabel::kLineRight));
    painter.fillRect(rect(), gradient);
  }
};

// LeftJustify falls to the default branch. Each branch aligns to the top, because paintEvent makes
// the gap above the text by moving the drawing area down.
Qt::Alignment QtAlignment(TInnNewStyleLabel::Alignment alignment) {
  switch (alignment) {
    case TInnNewStyleLabel::Alignment::RightJustify: return Qt::AlignRight | Qt::AlignTop;
    case TInnNewStyleLabel::Alignment::Center: return Qt::AlignHCenter | Qt::AlignTop;
    default: return Qt::AlignLeft | Qt::AlignTop;
  }
}

}  // namespace

TInnNewStyleLabel::TInnNewStyleLabel(QWidget* parent) : QLabel(parent), underline_(new Underline(this)) {
  QFont bold = font();
  bold.setBold(true);
  setFont(bold);
  QPalette colors = palette();
  colors.setColor(QPalette::WindowText, QColor(kCaptionColor));
  setPalette(colors);
  setAttribute(Qt::WA_OpaquePaintEvent);
  resize(150, 24);
  // The line has no width until a measurement or the first paint gives it one.
  underline_->setGeometry(0, height() - 1, 0, 1);
  measured_ = text();
  // A parent passed to the constructor never reaches this class's changeEvent, so the filter is
  // installed here for the first time.
  WatchParent();
}

// Keeps the event filter on the current parent only: the old parent loses it before the new one
// gets it, and an unchanged parent is left alone.
void TInnNewStyleLabel::WatchParent() {
  if (watched_parent_ == parentWidget()) return;
  if (watched_parent_ != nullptr) watched_parent_->removeEventFilter(this);
  watched_parent_ = parentWidget();
  if (watched_parent_ != nullptr) watched_parent_->installEventFilter(this);
}

QSize TInnNewStyleLabel::MeasureText() const {
  const QFontMetrics metrics(font());
  // TextSingleLine treats line breaks as spaces. Text of 60 x 16 pixels with spacing 2 measures 60
  // x 20.
  const QRect r = metrics.boundingRect(QRect(), Qt::TextSingleLine, text());
  return QSize(r.width(), r.height() + 2 * spacing_);
}

void TInnNewStyleLabel::AdjustToText() {
  // Recorded before the early return, so that paintEvent takes the caption as handled even when
  // auto size is off. Otherwise each paint would ask for a new layout.
  measured_ = text();
  if (!auto_size_ || parentWidget() == nullptr) return;
  const QSize size = MeasureText();
  resize(size);
  // A provisional place: the next paint moves the line to the label's last row.
  underline_->setGeometry(0, size.height() - 2, size.width(), 1);
}

// Enlarges the label where the text needs it and never shrinks it. A label of 150 x 24 with text
// measuring 180 x 20 becomes 180 x 24.
void TInnNewStyleLabel::GrowToText() {
  if (parentWidget() == nullptr) return;
  const QSize size = MeasureText();
  if (height() < size.height() || width() < size.width())
    resize(std::max(width(), size.width()), std::max(height(), size.height()));
  const int line_width = line_style_ == LineStyle::Caption ? size.width() : width();
  underline_->setGeometry(0, size.height() - 2, line_width, 1);
}

void TInnNewStyleLabel::ApplyAdjustWidth() {
  if (!adjust_width_ || parentWidget() == nullptr) return;
  const int client = parentWidget()->contentsRect().width();
  // In a parent 400 pixels wide inside its margins the label becomes 399 wide, and a label that is
  // already 399 wide is not resized.
  if (client != width() + 1) resize(client - 1, height());
}

void TInnNewStyleLabel::ApplyAlignToLeft() {
  // The test lets the moveEvent raised by this move end without moving again. The vertical
  // position is kept.
  if (align_to_left_ && x() != 1) move(1, y());
}

void TInnNewStyleLabel::SetCaption(const QString& caption) {
  setText(caption);
  AdjustToText();
  if (parentWidget() != nullptr) update();
}

void TInnNewStyleLabel::SetTextAlignment(Alignment alignment) {
  alignment_ = alignment;
  AdjustToText();
  update();
}

void TInnNewStyleLabel::SetAutoSizeText(bool on) {
  auto_size_ = on;
  // Both modes decide the width, so switching one on switches the other off. Switching one off
  // does not bring the other back.
  if (on) adjust_width_ = false;
  AdjustToText();
  update();
}

void TInnNewStyleLabel::SetAdjustWidth(bool on) {
  adjust_width_ = on;
  if (on) auto_size_ = false;
  ApplyAdjustWidth();
}

void TInnNewStyleLabel::SetAlignToLeft(bool on) {
  align_to_left_ = on;
  ApplyAlignToLeft();
}

void TInnNewStyleLabel::SetLineStyle(LineStyle style) {
  // No geometry is set here, since paintEvent works out the line's place from the style.
  line_style_ = style;
  update();
}

void TInnNewStyleLabel::SetSpacing(int spacing) {
  spacing_ = spacing;
  // Growing first makes room for a larger spacing. AdjustToText then sets the exact size, but only
  // with auto size on, so without it a smaller spacing leaves the height as it was.
  GrowToText();
  AdjustToText();
  update();
}

void TInnNewStyleLabel::SetTransparent(bool on) {
  if (transparent_ == on) return;
  transparent_ = on;
  setAttribute(Qt::WA_OpaquePaintEvent, !on);
  update();
}

QRect TInnNewStyleLabel::UnderlineRect() const { return underline_->geometry(); }

QSize TInnNewStyleLabel::sizeHint() const {
  const QSize size = MeasureText();
  // One more pixel leaves a row for the underline: a measured height of 20 gives a hint of 21.
  return QSize(size.width(), size.height() + 1);
}

QSize TInnNewStyleLabel::minimumSizeHint() const { return sizeHint(); }

void TInnNewStyleLabel::paintEvent(QPaintEvent*) {
  // A caption set from outside (the translation walk) is measured first.
  if (measured_ != text()) {
    AdjustToText();
    // The size hint depends on the text, so the layout has to ask for it again.
    updateGeometry();
  }
  // The geometry is settled before the painter is made, as everything below is computed from
  // width() and height().
  ApplyAdjustWidth();
  ApplyAlignToLeft();
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(backgroundRole()));
  painter.setFont(font());
  painter.setPen(palette().color(QPalette::WindowText));
  const QRect area(0, spacing_, width(), height() - spacing_);
  painter.drawText(area, int(QtAlignment(alignment_)), text());
  // Qt reports where the aligned text lands, so a Caption line follows the text. A centred text 60
  // wide in a label of 150 x 24 gets a line at x 45, y 23, 60 wide.
  const QRect drawn = painter.boundingRect(area, int(QtAlignment(alignment_)), text());
  const int line_width = line_style_ == LineStyle::Caption ? drawn.width() : width();
  const int line_left = line_style_ == LineStyle::Caption ? drawn.left() : 0;
  const QRect line(line_left, height() - 1, line_width, 1);
  // A child paints after its parent anyway: asking it to repaint from here
  // would schedule the label's next paint, and the next, for ever.
  if (underline_->geometry() != line) underline_->setGeometry(line);
}

void TInnNewStyleLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  GrowToText();
  ApplyAdjustWidth();
  ApplyAlignToLeft();
}

void TInnNewStyleLabel::moveEvent(QMoveEvent* event) {
  QLabel::moveEvent(event);
  ApplyAdjustWidth();
  ApplyAlignToLeft();
}

void TInnNewStyleLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    // New font metrics change the measured size although the caption is the same, so paintEvent's
    // comparison of texts would not notice it.
    GrowToText();
    AdjustToText();
  } else if (event->type() == QEvent::ParentChange) {
    WatchParent();
  }
}

bool TInnNewStyleLabel::eventFilter(QObject* watched, QEvent* event) {
  // The parent already has its new size when this event arrives. The event is only observed and
  // goes on to the parent.
  if (watched == watched_parent_ && event->type() == QEvent::Resize) ApplyAdjustWidth();
  return QLabel::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// TInnPanel

TInnPanel::TInnPanel(QWidget* parent) : QFrame(parent) { setFrameShape(QFrame::NoFrame); }

void TInnPanel::paintEvent(QPaintEvent* event) {
  if (DefaultDraw) {
    // Setting a frame style requests a repaint, so it is set only when it differs. Setting it at
    // every paint would keep the panel painting endlessly.
    if (frameStyle() != (QFrame::Panel | QFrame::Raised)) setFrameStyle(QFrame::Panel | QFrame::Raised);
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.drawText(contentsRect(), Qt::AlignCenter, Caption);
    return;
  }
  if (frameStyle() != QFrame::NoFrame) setFrameStyle(QFrame::NoFrame);
  QPainter painter(this);
  const QRect client = rect();
  const QColor color = palette().color(backgroundRole());
  QPen pen(Qt::NoPen);
  // A size of 0 still draws a line, because a QPen of width 0 is one pixel wide.
  if (RectRoundPanel) pen = QPen(palette().color(QPalette::Button), RectRoundSize);
  painter.fillRect(client, color);
  if (DrawRect) {
    painter.setPen(QPen(DrawRectColor, 1));
    painter.setBrush(color);
    // An outline drawn with a one-pixel pen reaches one pixel beyond the rectangle's size, so a
    // 100 x 50 panel needs 99 x 49 to keep its right and bottom edges visible.
    painter.drawRect(client.adjusted(0, 0, -1, -1));
  }
  if (RectRoundPanel) {
    painter.setPen(pen);
    painter.setBrush(color);
    // Uses the same rectangle as DrawRect and fills it again, so with both flags set this frame
    // lies on top.
    painter.drawRect(client.adjusted(0, 0, -1, -1));
  }
  if (WhiteButtom) {
    painter.setPen(QPen(Qt::white, 2));
    // Drawn last, so that it lies over the bottom edge of either frame.
    painter.drawLine(client.bottomLeft(), client.bottomRight());
  }
}

}  // namespace korvalo

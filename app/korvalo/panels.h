// The two small components that give the windows their look: the heading
// label TInnNewStyleLabel (a bold blue caption over a fading underline) and
// the flat panel TInnPanel that can draw a coloured frame instead of bevels.
#pragma once
#include <QColor>
#include <QFrame>
#include <QLabel>

namespace korvalo {

// The heading label. It is a label, so the windows' translation walk
// translates its caption like any other; a caption changed from outside is
// measured again before the next paint.
class TInnNewStyleLabel : public QLabel {
  Q_OBJECT

 public:
  enum class LineStyle { Caption, Width };
  enum class Alignment { LeftJustify, RightJustify, Center };

  explicit TInnNewStyleLabel(QWidget* parent = nullptr);

  void SetCaption(const QString& caption);
  QString Caption() const { return text(); }
  Alignment TextAlignment() const { return alignment_; }
  void SetTextAlignment(Alignment alignment);
  bool AutoSizeText() const { return auto_size_; }
  void SetAutoSizeText(bool on);
  bool AdjustWidth() const { return adjust_width_; }
  void SetAdjustWidth(bool on);
  bool AlignToLeft() const { return align_to_left_; }
  void SetAlignToLeft(bool on);
  LineStyle UnderlineStyle() const { return line_style_; }
  void SetLineStyle(LineStyle style);
  int Spacing() const { return spacing_; }
  void SetSpacing(int spacing);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool on);

  // The underline's place inside the label.
  QRect UnderlineRect() const;
  // The caption's size as measured: one line, `Spacing` added above and below.
  QSize MeasureText() const;

  // The steps the component runs when things change.
  void AdjustToText();
  void GrowToText();
  void ApplyAdjustWidth();
  void ApplyAlignToLeft();

  // The underline's colours from left to right.
  static constexpr QRgb kLineLeft = 0x99B4E3, kLineMiddle = 0xC8D7F0, kLineRight = 0xFCFCFE;
  static constexpr QRgb kCaptionColor = 0x215DC6;  // red 33, green 93, blue 198

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void WatchParent();
  QWidget* underline_;
  Alignment alignment_ = Alignment::LeftJustify;
  LineStyle line_style_ = LineStyle::Caption;
  bool auto_size_ = false;
  bool adjust_width_ = false;
  bool align_to_left_ = false;
  bool transparent_ = false;
  int spacing_ = 2;
  QString measured_;  // the caption the sizes were last made for
  QObject* watched_parent_ = nullptr;
};

// The flat panel. Its caption is drawn only with DefaultDraw.
class TInnPanel : public QFrame {
  Q_OBJECT

 public:
  explicit TInnPanel(QWidget* parent = nullptr);

  bool RectRoundPanel = false;
  int RectRoundSize = 0;
  bool WhiteButtom = false;
  bool DefaultDraw = false;
  bool DrawRect = false;
  QColor DrawRectColor = Qt::black;
  QString Caption;

  // The frame colour the main window's panels use (red 97, green 147, blue 228).
  static constexpr QRgb kMainFrameColor = 0x6193E4;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace korvalo

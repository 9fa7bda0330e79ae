// The metafile player. Coordinates are mapped to the device by the player
// itself and drawn with an identity transform, as the original drawing model
// does: text stays upright and hatch patterns keep their device size
// whatever the window's direction. A logical point goes through the mapping
// mode (window origin and extent onto viewport origin and extent, or the
// fixed units of the metric, English and twips modes) into the picture's
// frame, and the frame onto the target rectangle. The frame's units stand
// for the device the picture was recorded on: the viewport speaks in them.
#include "platform/ui/metafile_painter.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRegion>
#include <cmath>
#include <numbers>
#include <variant>

#include "platform/ui/text_codec.h"

namespace kvdb::ui {

using formats::WmfBrush;
using formats::WmfFont;
using formats::WmfOp;
using formats::WmfPen;
using formats::WmfPicture;
using formats::WmfRecord;

namespace {

// Caps the depth of saved_. A SaveDC beyond it skips the painter's save too, so both stacks keep
// the same height.
constexpr int kMaxSavedStates = 256;
constexpr size_t kMaxObjects = 65535;

// Text alignment flags of the drawing model.
constexpr int kTaUpdateCp = 1;
// Masks, not flags: centre sets both horizontal bits, so its value equals this mask, as
// kTaBaseline equals kTaVertical. Compare the masked value as a whole; testing the bit of kTaRight
// alone would also match centred text.
constexpr int kTaHorizontal = 6;
constexpr int kTaRight = 2;
constexpr int kTaCenter = 6;
constexpr int kTaVertical = 24;
constexpr int kTaBottom = 8;
constexpr int kTaBaseline = 24;
constexpr int kBkTransparent = 1;
constexpr int kPolyWinding = 2;
constexpr uint32_t kPatCopy = 0x00F00021;
constexpr uint32_t kBlackness = 0x00000042;
constexpr uint32_t kWhiteness = 0x00FF0062;
constexpr uint32_t kSrcAnd = 0x008800C6;
constexpr uint32_t kSrcPaint = 0x00EE0086;
constexpr uint32_t kSrcInvert = 0x00660046;
constexpr uint32_t kSrcCopy = 0x00CC0020;
constexpr uint16_t kEtoOpaque = 0x0002;

// Mapping modes.
constexpr int kMmText = 1;
constexpr int kMmIsotropic = 7;
constexpr int kMmAnisotropic = 8;

// Logical units per inch of the fixed modes (low and high metric, low and
// high English, twips); their y axis points up.
double FixedModeUnitsPerInch(int mode) {
  // Low metric counts tenths of a millimetre, and 25.4 mm make an inch, hence 254. The 0 for other
  // modes tells LogicalScale to look further.
  switch (mode) {
    case 2: return 254;
    case 3: return 2540;
    case 4: return 100;
    case 5: return 1000;
    case 6: return 1440;
    default: return 0;
  }
}

// The pen's raster mode that draws plainly.
constexpr int kR2CopyPen = 13;

// A binary raster operation (the pen's raster mode, 1 to 16) on 24-bit
// colours: bit (p << 1 | d) of (mode - 1) is the result for those two bits.
uint32_t Rop2(int mode, uint32_t p, uint32_t d) {
  // Mode 13 gives index 12, binary 1100: the terms p & ~d and p & d are joined, which is p alone.
  // Mode 7 gives 6, binary 0110, which is p xor d.
  const int index = mode - 1;
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i)
    if (index >> i & 1) out |= ((i & 2) ? p : ~p) & ((i & 1) ? d : ~d);
  // The complements also set bits in the alpha byte; they are cut off here and the caller puts in
  // an opaque alpha.
  return out & 0xFFFFFF;
}

// A ternary raster operation on 24-bit colours: bit (p << 2 | s << 1 | d)
// of the operation's index is the result for those three bits.
uint32_t Rop3(uint8_t index, uint32_t p, uint32_t s, uint32_t d) {
  // Index 0x88 has bits 3 and 7 set: ~p & s & d joined with p & s & d, which is s & d whatever the
  // pattern is.
  uint32_t out = 0;
  for (int i = 0; i < 8; ++i)
    if (index >> i & 1) out |= ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
  return out & 0xFFFFFF;
}
constexpr uint16_t kEtoClipped = 0x0004;

// Red sits in the lowest byte, the reverse of QRgb: 0x0000FF is pure red here. The top byte is
// ignored.
QColor ColorOf(uint32_t colorref) {
  return QColor(int(colorref & 0xFF), int(colorref >> 8 & 0xFF), int(colorref >> 16 & 0xFF));
}

// The image is null when the record brought no bitmap; Brush then paints grey.
struct PatternBrush {
  QImage image;
};
// Takes up a slot for an object that is not drawn with, so that the objects created after it get
// the numbers the records use for them.
struct OtherObject {};
using Object = std::variant<WmfPen, WmfBrush, WmfFont, PatternBrush, OtherObject>;

// What SaveDC copies and RestoreDC brings back. The clip is not among it: it lives in the
// QPainter, which is saved and restored at the same moments.
struct DcState {
  int map_mode = kMmAnisotropic;
  QPointF window_org;
  QSizeF window_ext;
  QPointF viewport_org;  // in frame units
  QSizeF viewport_ext;
  WmfPen pen{0, 0, 0};
  WmfBrush brush{0, 0xFFFFFF, 0};
  std::optional<QImage> pattern;  // the selected brush is a pattern
  WmfFont font;
  QColor text_color = Qt::black;
  QColor bk_color = Qt::white;
  // Any value other than kBkTransparent counts as opaque.
  int bk_mode = 2;
  int text_align = 0;
  int rop2 = kR2CopyPen;
  Qt::FillRule fill_rule = Qt::OddEvenFill;
  // Kept unmapped, so a change of window or viewport between MoveTo and LineTo moves the start
  // point along with it.
  QPointF current;  // logical
};

// One playback of one picture. Records run in order, since each may change the state that later
// ones draw with. saved_ and the painter's own save stack must grow and shrink together, or clip
// and drawing state come apart.
class Player {
 public:
  Player(QPainter& painter, const WmfPicture& picture, const QRectF& target)
      : p_(painter), picture_(picture), target_(target) {
    const auto& b = picture.bounds;
    dc_.window_org = QPointF(b.left, b.top);
    dc_.window_ext = QSizeF(double(b.right) - b.left, double(b.bottom) - b.top);
    // Until the records say otherwise, the window is the frame.
    dc_.viewport_org = dc_.window_org;
    dc_.viewport_ext = dc_.window_ext;
    // A copy that no record changes: SetWindowOrg and SetWindowExt touch dc_ alone, so the target
    // goes on showing the picture's original bounds.
    frame_org_ = dc_.window_org;
    frame_ext_ = dc_.window_ext;
    // The picture's own count is just a starting size, held between 16 and kMaxObjects; Create
    // appends when the slots run out.
    objects_.resize(std::min<size_t>(std::max<size_t>(picture.object_count, 16), kMaxObjects));
  }

  void Play() {
    p_.save();
    // Drops the caller's world transform, so target_ is read in untransformed coordinates and a
    // shift or scale set on the painter beforehand has no effect on the picture.
    p_.setWorldTransform(QTransform());
    p_.setClipRect(target_, Qt::IntersectClip);
    p_.setRenderHint(QPainter::Antialiasing);
    p_.setRenderHint(QPainter::SmoothPixmapTransform);
    for (const WmfRecord& rec : picture_.records) Record(rec);
    // A picture may end with saves it did not restore. They are unwound first, or the restore
    // below would undo one of them instead of the save made at the start.
    while (!saved_.empty()) {
      saved_.pop_back();
      p_.restore();
    }
    p_.restore();
  }

 private:
  // ---- coordinates
  // Frame units per logical unit, as the mapping mode makes them.
  QPointF LogicalScale() const {
    const int mode = dc_.map_mode;
    if (const double units = FixedModeUnitsPerInch(mode); units > 0) {
      // With 1440 frame units to the inch, a mode of 100 units per inch gives 14.4 frame units per
      // logical unit. The minus turns the y axis upwards. A picture that states no inch is taken
      // to have 1440.
      const double per = (picture_.inch != 0 ? picture_.inch : 1440) / units;
      return QPointF(per, -per);
    }
    // Text mode maps one to one, whatever the extents hold.
    if (mode != kMmIsotropic && mode != kMmAnisotropic) return QPointF(1, 1);
    const double wx = dc_.window_ext.width(), wy = dc_.window_ext.height();
    // A zero window extent gives scale 0 instead of a division by zero.
    double sx = wx != 0 ? dc_.viewport_ext.width() / wx : 0;
    double sy = wy != 0 ? dc_.viewport_ext.height() / wy : 0;
    if (mode == kMmIsotropic) {
      // One unit is as long both ways: the smaller scale wins, each axis
      // keeping its direction.
      const double both = std::min(std::abs(sx), std::abs(sy));
      // With sx = 2 and sy = -0.5, both is 0.5 and the result is (0.5, -0.5).
      sx = std::copysign(both, sx);
      sy = std::copysign(both, sy);
    }
    return QPointF(sx, sy);
  }
  // An empty frame gives 0, which puts every point on the target's left or top edge.
  double FrameScaleX() const { return frame_ext_.width() != 0 ? target_.width() / frame_ext_.width() : 0; }
  double FrameScaleY() const { return frame_ext_.height() != 0 ? target_.height() / frame_ext_.height() : 0; }
  double ScaleX() const { return LogicalScale().x() * FrameScaleX(); }
  double ScaleY() const { return LogicalScale().y() * FrameScaleY(); }
  // Say all origins are 0, window 500 by 250, viewport and frame 1000 by 500, target 200 by 100 at
  // (10, 20). The logical point (100, 50) becomes (200, 100) in the frame, and at 0.2 device units
  // per frame unit it lands on (50, 40).
  QPointF Map(double x, double y) const {
    const QPointF s = LogicalScale();
    const double fx = dc_.viewport_org.x() + (x - dc_.window_org.x()) * s.x();
    const double fy = dc_.viewport_org.y() + (y - dc_.window_org.y()) * s.y();
    return QPointF(target_.left() + (fx - frame_org_.x()) * FrameScaleX(),
                   target_.top() + (fy - frame_org_.y()) * FrameScaleY());
  }
  // An upward axis or swapped corners would otherwise give a rectangle of negative size.
  QRectF MapRect(double l, double t, double r, double b) const { return QRectF(Map(l, t), Map(r, b)).normalized(); }
  // Stops at the end of the points, so a count that is too large yields a shorter polygon rather
  // than a read past the vector.
  QPolygonF MapPoints(const std::vector<formats::WmfPoint>& points, size_t from, size_t count) const {
    QPolygonF out;
    out.reserve(qsizetype(count));
    for (size_t i = from; i < from + count && i < points.size(); ++i) out.append(Map(points[i].x, points[i].y));
    return out;
  }

  // ---- pens, brushes, fonts
  QPen Pen() const {
    // The style packs three fields: the line pattern in the low four bits, the end cap under
    // 0x0F00 and the join under 0xF000.
    const int style = dc_.pen.style & 0x0F;
    if (style == 5) return QPen(Qt::NoPen);
    QPen pen(ColorOf(dc_.pen.color));
    const double width = std::abs(dc_.pen.width * ScaleX());
    // A width of 0 or less means one device unit at any scale; other widths scale with x but do
    // not fall below one, so thin lines survive a small target.
    pen.setWidthF(dc_.pen.width <= 0 ? 1.0 : std::max(1.0, width));
    switch (style) {
      case 1: pen.setStyle(Qt::DashLine); break;
      case 2: pen.setStyle(Qt::DotLine); break;
      case 3: pen.setStyle(Qt::DashDotLine); break;
      case 4: pen.setStyle(Qt::DashDotDotLine); break;
      default: pen.setStyle(Qt::SolidLine); break;
    }
    switch (dc_.pen.style & 0x0F00) {
      case 0x0100: pen.setCapStyle(Qt::SquareCap); break;
      case 0x0200: pen.setCapStyle(Qt::FlatCap); break;
      default: pen.setCapStyle(Qt::RoundCap); break;
    }
    switch (dc_.pen.style & 0xF000) {
      case 0x1000: pen.setJoinStyle(Qt::BevelJoin); break;
      case 0x2000: pen.setJoinStyle(Qt::MiterJoin); break;
      default: pen.setJoinStyle(Qt::RoundJoin); break;
    }
    return pen;
  }

  QBrush Brush() const {
    // A pattern goes before the brush's own style, so Select has to clear it when a plain brush is
    // chosen.
    if (dc_.pattern) return dc_.pattern->isNull() ? QBrush(Qt::gray) : QBrush(*dc_.pattern);
    switch (dc_.brush.style) {
      case 0: return QBrush(ColorOf(dc_.brush.color));
      case 1: return QBrush(Qt::NoBrush);
      case 2: {
        // Indexed by the record's hatch number, so the order of the entries matters. Numbers from
        // 6 up become a cross.
        static constexpr Qt::BrushStyle kHatch[] = {Qt::HorPattern,   Qt::VerPattern,   Qt::FDiagPattern,
                                                    Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
        return QBrush(ColorOf(dc_.brush.color), dc_.brush.hatch < 6 ? kHatch[dc_.brush.hatch] : Qt::CrossPattern);
      }
      default: return QBrush(Qt::gray);
    }
  }

  // Pixel-wise operations must read back what is already drawn, which needs a QImage as the
  // device. The type check is also what permits the static_cast to QImage in Shape and RasterBlit.
  bool OnImage() const { return p_.device() != nullptr && p_.device()->devType() == QInternal::Image; }

  // Fills and outlines one shape with the selected brush and pen (a line is
  // a shape without a fill); a hatch on an opaque background is laid on the
  // background colour. `draw` draws the shape with the painter it is given.
  template <typename Draw>
  void Shape(bool filled, Draw draw) {
    // draw may run twice, and must use the painter passed to it: for other pen modes that is the
    // layer's painter, not p_.
    auto paint = [&](QPainter& q) {
      if (filled && dc_.brush.style == 2 && !dc_.pattern && dc_.bk_mode != kBkTransparent) {
        q.setPen(Qt::NoPen);
        q.setBrush(dc_.bk_color);
        draw(q);
      }
      q.setPen(Pen());
      q.setBrush(filled ? Brush() : QBrush(Qt::NoBrush));
      draw(q);
    };
    // On a device whose pixels cannot be read, such as a printer, every pen mode draws plainly.
    if (dc_.rop2 == kR2CopyPen || !OnImage()) {
      paint(p_);
      return;
    }
    // Any other pen mode combines each pixel the shape covers with what the
    // image holds there: the shape is drawn alone on a layer first, without
    // smoothing, so that every pixel is either covered or not.
    auto* device = static_cast<QImage*>(p_.device());
    QImage layer(device->size(), QImage::Format_ARGB32);
    layer.fill(Qt::transparent);
    {
      QPainter q(&layer);
      // Pixels outside the picture's clip must stay transparent on the layer, or they would count
      // as covered.
      if (p_.hasClipping()) q.setClipRegion(p_.clipRegion());
      paint(q);
    }
    // The box starts inside out and grows with each covered pixel; right is still -1 if nothing
    // was drawn. It keeps the combining and writing back to the part that changed.
    int left = layer.width(), top = layer.height(), right = -1, bottom = -1;
    for (int y = 0; y < layer.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(layer.constScanLine(y));
      for (int x = 0; x < layer.width(); ++x) {
        if (qAlpha(line[x]) == 0) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    if (right < 0) return;
    const QRect covered(QPoint(left, top), QPoint(right, bottom));
    QImage result = device->copy(covered).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < covered.height(); ++y) {
      // Moved on by the box's left edge, so that x counts from the same pixel in the layer and in
      // result.
      const auto* drawn = reinterpret_cast<const QRgb*>(layer.constScanLine(covered.top() + y)) + covered.left();
      auto* out = reinterpret_cast<QRgb*>(result.scanLine(y));
      for (int x = 0; x < covered.width(); ++x)
        if (qAlpha(drawn[x]) != 0) out[x] = 0xFF000000u | Rop2(dc_.rop2, drawn[x], out[x]);
    }
    p_.save();
    // Replaces rather than blends. Pixels the shape did not cover hold the image's former content
    // in result, so writing back the whole box leaves them as they were.
    p_.setCompositionMode(QPainter::CompositionMode_Source);
    p_.drawImage(covered.topLeft(), result);
    p_.restore();
  }

  QFont Font(double* pixel_height) const {
    QFont font(FromEngineText(dc_.font.face));
    const double scale = std::abs(ScaleY());
    double height = std::abs(double(dc_.font.height)) * scale;
    // Height 0 asks for a default, taken as 12 device pixels whatever the scale.
    if (dc_.font.height == 0) height = 12;
    height = std::clamp(height, 1.0, 2000.0);
    font.setPixelSize(std::max(1, int(std::lround(height))));
    if (dc_.font.height > 0) {
      // A positive height is the cell's, internal leading included.
      const double cell = QFontMetricsF(font).height();
      // If 20 pixels are asked for and a font of size 20 has a cell of 24, the size becomes 20 *
      // 20 / 24, rounded to 17, whose cell is about 20 high.
      if (cell > 0) font.setPixelSize(std::max(1, int(std::lround(height * height / cell))));
    }
    // Weight 0 leaves the font's default; other values are held to the range QFont takes.
    if (dc_.font.weight > 0) font.setWeight(QFont::Weight(std::clamp<int>(dc_.font.weight, 1, 1000)));
    font.setItalic(dc_.font.italic);
    font.setUnderline(dc_.font.underline);
    font.setStrikeOut(dc_.font.strike_out);
    *pixel_height = height;
    return font;
  }

  // ---- objects
  void Create(Object object) {
    // Records name objects by slot number, so a new object must take the lowest free slot: after
    // slot 1 is deleted, the next object created becomes number 1. Appending while a slot is free
    // would shift the numbers.
    for (auto& slot : objects_) {
      if (!slot) {
        slot = std::move(object);
        return;
      }
    }
    if (objects_.size() < kMaxObjects) objects_.push_back(std::move(object));
  }

  void Select(int32_t index) {
    // An index out of range or an empty slot leaves the current selection as it is.
    if (index < 0 || size_t(index) >= objects_.size() || !objects_[size_t(index)]) return;
    const Object& o = *objects_[size_t(index)];
    if (auto* pen = std::get_if<WmfPen>(&o)) {
      // The object is copied into the state, so deleting it later does not disturb what is
      // selected.
      dc_.pen = *pen;
    } else if (auto* brush = std::get_if<WmfBrush>(&o)) {
      dc_.brush = *brush;
      dc_.pattern.reset();
    } else if (auto* pattern = std::get_if<PatternBrush>(&o)) {
      // A style that is neither solid, empty nor hatched, so that Shape's test for a hatch does
      // not apply; the pattern decides the fill.
      dc_.brush = WmfBrush{3, 0, 0};
      dc_.pattern = pattern->image;
    } else if (auto* font = std::get_if<WmfFont>(&o)) {
      dc_.font = *font;
    }
  }

  static QImage ImageOf(const formats::WmfBitmap& bitmap) {
    QImage image(bitmap.width, bitmap.height, QImage::Format_ARGB32);
    for (int y = 0; y < bitmap.height; ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      // pixels must hold width times height values, row after row from the top. They are copied
      // unchanged, so their top byte becomes the alpha.
      const uint32_t* from = bitmap.pixels.data() + size_t(y) * size_t(bitmap.width);
      std::copy(from, from + bitmap.width, line);
    }
    return image;
  }

  // ---- records
  void Arc(const WmfRecord& r) {
    const QRectF box = MapRect(r.args[0], r.args[1], r.args[2], r.args[3]);
    if (box.isEmpty()) return;
    const QPointF c = box.center();
    // Multiplying each offset by the box's other side undoes the ellipse's stretch. In a box 200
    // by 100, a point 100 right of and 50 above the centre gives atan2(10000, 10000), 45 degrees.
    auto angle = [&](double x, double y) {
      const QPointF d = Map(x, y) - c;
      // Screen angles: counter-clockwise as seen, y pointing down.
      return std::atan2(-d.y() * box.width(), d.x() * box.height()) * 180 / std::numbers::pi;
    };
    const double start = angle(r.args[4], r.args[5]);
    // The sweep runs counter-clockwise and must be positive: from 90 to 0 degrees is -90, made
    // 270. Equal start and end give 360, the whole ellipse.
    double span = angle(r.args[6], r.args[7]) - start;
    while (span <= 0) span += 360;
    // Qt counts angles in sixteenths of a degree, so 90 degrees is 1440.
    const int a = int(std::lround(start * 16));
    const int s = int(std::lround(span * 16));
    switch (r.op) {
      case WmfOp::Arc: Shape(false, [&](QPainter& q) { q.drawArc(box, a, s); }); break;
      case WmfOp::Pie: Shape(true, [&](QPainter& q) { q.drawPie(box, a, s); }); break;
      default: Shape(true, [&](QPainter& q) { q.drawChord(box, a, s); }); break;
    }
  }

  void Text(const WmfRecord& r) {
    if (r.text.empty()) return;
    const bool ext = r.op == WmfOp::ExtTextOut;
    const int options = ext ? r.args[2] : 0;
    QPointF at(r.args[0], r.args[1]);
    // In this mode the text starts at the current position and the record's own point is ignored;
    // the position is moved on at the end.
    if (dc_.text_align & kTaUpdateCp) at = dc_.current;
    const QPointF device = Map(at.x(), at.y());
    double height = 0;
    const QFont font = Font(&height);
    const QFontMetricsF metrics(font);
    const QString text = FromEngineText(r.text);
    const double width = metrics.horizontalAdvance(text);
    double dx = 0;
    // dx and dy are offsets from the reference point in device units. They are applied after the
    // rotation, so aligned text turns about its reference point.
    switch (dc_.text_align & kTaHorizontal) {
      case kTaRight: dx = -width; break;
      case kTaCenter: dx = -width / 2; break;
      default: break;
    }
    // drawText places the base line, so text aligned by its top moves down by the ascent, and text
    // aligned by its bottom moves up by the descent.
    double dy = metrics.ascent();  // from the top to the base line
    switch (dc_.text_align & kTaVertical) {
      case kTaBottom: dy = -metrics.descent(); break;
      case kTaBaseline: dy = 0; break;
      default: break;
    }
    p_.save();
    // Must come before the translation and rotation: the box is already in device coordinates and
    // stays upright under slanted text.
    if (ext && r.text_rect) {
      const QRectF box = MapRect(r.text_rect->left, r.text_rect->top, r.text_rect->right, r.text_rect->bottom);
      if (options & kEtoOpaque) p_.fillRect(box, dc_.bk_color);
      if (options & kEtoClipped) p_.setClipRect(box, Qt::IntersectClip);
    }
    p_.translate(device);
    // Escapement is in tenths of a degree counter-clockwise while QPainter turns clockwise: 900
    // becomes a rotation by -90.
    if (dc_.font.escapement != 0) p_.rotate(-dc_.font.escapement / 10.0);
    if (dc_.bk_mode != kBkTransparent)
      p_.fillRect(QRectF(dx, dy - metrics.ascent(), width, metrics.height()), dc_.bk_color);
    p_.setFont(font);
    p_.setPen(dc_.text_color);
    p_.drawText(QPointF(dx, dy), text);
    p_.restore();
    if (dc_.text_align & kTaUpdateCp) {
      const double scale = ScaleX();
      // Back to logical units: at scale 0.5, left-aligned text 60 wide moves the position by 120.
      // For right-aligned text dx + width is 0 and the position stays.
      if (scale != 0) dc_.current = QPointF(at.x() + (dx + width) / scale, at.y());
    }
  }

  void Blit(const WmfRecord& r) {
    // The corners are mapped one by one and not normalized yet, since a negative width or height
    // is how mirroring shows. The sums are made in double so that large arguments cannot overflow
    // an integer.
    QRectF dest(Map(r.args[0], r.args[1]), Map(double(r.args[0]) + r.args[2], double(r.args[1]) + r.args[3]));
    const bool mirror_x = dest.width() < 0;
    const bool mirror_y = dest.height() < 0;
    dest = dest.normalized();
    if (dest.isEmpty()) return;
    const uint32_t rop = r.color;
    // Operations a plain fill or image draw can do on any device; the rest need to know the pixels
    // beneath.
    const bool exact = rop == kBlackness || rop == kWhiteness || rop == kPatCopy || rop == kSrcCopy;
    if (!exact && p_.device() != nullptr && p_.device()->devType() == QInternal::Image) {
      // No composition mode does what the operation does: it is worked out
      // per pixel from the pattern, the source and what the image holds.
      RasterBlit(dest, r, mirror_x, mirror_y);
      return;
    }
    // Without a bitmap there is nothing to copy, so operations other than these three fills draw
    // nothing here.
    if (r.op == WmfOp::PatBlt || !r.bitmap) {
      if (rop == kBlackness)
        p_.fillRect(dest, Qt::black);
      else if (rop == kWhiteness)
        p_.fillRect(dest, Qt::white);
      else if (rop == kPatCopy)
        p_.fillRect(dest, Brush());
      return;
    }
    QImage image = ImageOf(*r.bitmap);
    if (mirror_x || mirror_y) image = image.mirrored(mirror_x, mirror_y);
    QRectF source(0, 0, image.width(), image.height());
    const int sx = r.args[4], sy = r.args[5], sw = r.args[6], sh = r.args[7];
    if (sw > 0 && sh > 0) {
      // The source rectangle counts its rows from the bitmap's bottom.
      QRectF wanted(sx, image.height() - sy - sh, sw, sh);
      wanted = wanted.intersected(source);
      // A source rectangle wholly outside the bitmap is ignored and the whole bitmap is drawn.
      if (!wanted.isEmpty()) source = wanted;
    }
    p_.save();
    // These operations get here on devices that are not images. The modes come near them and agree
    // exactly where the source is pure black or white: multiplying by white keeps the target and
    // by black clears it, as the bitwise and does.
    switch (r.color) {
      case kSrcAnd: p_.setCompositionMode(QPainter::CompositionMode_Multiply); break;
      case kSrcPaint: p_.setCompositionMode(QPainter::CompositionMode_Lighten); break;
      case kSrcInvert: p_.setCompositionMode(QPainter::CompositionMode_Difference); break;
      default: break;
    }
    p_.drawImage(dest, image, source);
    p_.restore();
  }

  void RasterBlit(const QRectF& dest, const WmfRecord& r, bool mirror_x, bool mirror_y) {
    auto* device = static_cast<QImage*>(p_.device());
    // The work is limited to pixels the image has; dest itself keeps its full size for the scaling
    // below.
    const QRect area = dest.toAlignedRect().intersected(device->rect());
    if (area.isEmpty()) return;
    QImage source(area.size(), QImage::Format_ARGB32);
    // Black is 0 in each colour bit, so a record without a bitmap enters the operation with s = 0.
    source.fill(Qt::black);
    if (r.op == WmfOp::StretchDib && r.bitmap) {
      QImage image = ImageOf(*r.bitmap);
      if (mirror_x || mirror_y) image = image.mirrored(mirror_x, mirror_y);
      QRectF from(0, 0, image.width(), image.height());
      const int sx = r.args[4], sy = r.args[5], sw = r.args[6], sh = r.args[7];
      if (sw > 0 && sh > 0) {
        const QRectF wanted = QRectF(sx, image.height() - sy - sh, sw, sh).intersected(from);
        if (!wanted.isEmpty()) from = wanted;
      }
      QPainter s(&source);
      // Placed relative to area, not at its corner: if dest begins 10 pixels left of the image,
      // the bitmap is drawn at -10 and its visible part keeps the right scale and position.
      s.drawImage(QRectF(dest.topLeft() - QPointF(area.topLeft()), dest.size()), image, from);
    }
    QImage pattern(area.size(), QImage::Format_ARGB32);
    pattern.fill(Qt::black);
    {
      QPainter s(&pattern);
      // Anchors the pattern to the device's origin, so that neighbouring blits continue one
      // pattern without a seam.
      s.setBrushOrigin(-area.topLeft());
      s.fillRect(pattern.rect(), Brush());
    }
    const QImage target = device->copy(area).convertToFormat(QImage::Format_ARGB32);
    QImage result(area.size(), QImage::Format_ARGB32);
    // The operation's index is the third byte of its code: 0x008800C6 gives 0x88.
    const uint8_t index = uint8_t(r.color >> 16);
    for (int y = 0; y < area.height(); ++y) {
      const auto* pl = reinterpret_cast<const QRgb*>(pattern.constScanLine(y));
      const auto* sl = reinterpret_cast<const QRgb*>(source.constScanLine(y));
      const auto* dl = reinterpret_cast<const QRgb*>(target.constScanLine(y));
      auto* out = reinterpret_cast<QRgb*>(result.scanLine(y));
      for (int x = 0; x < area.width(); ++x) out[x] = 0xFF000000u | Rop3(index, pl[x], sl[x], dl[x]);
    }
    // Drawn back through the painter, so that the clip holds.
    p_.save();
    p_.setCompositionMode(QPainter::CompositionMode_Source);
    p_.drawImage(area.topLeft(), result);
    p_.restore();
  }

  void Record(const WmfRecord& r) {
    const int32_t* a = r.args;
    switch (r.op) {
      case WmfOp::SetMapMode:
        // Unknown modes are ignored and the former one stays, as with the pen's raster mode below.
        if (a[0] >= kMmText && a[0] <= kMmAnisotropic) dc_.map_mode = a[0];
        break;
      case WmfOp::SetRop2:
        if (a[0] >= 1 && a[0] <= 16) dc_.rop2 = a[0];
        break;
      case WmfOp::SetViewportOrg: dc_.viewport_org = QPointF(a[0], a[1]); break;
      case WmfOp::SetViewportExt:
        // Only the scalable modes have extents of their own.
        if (a[0] != 0 && a[1] != 0 && (dc_.map_mode == kMmIsotropic || dc_.map_mode == kMmAnisotropic))
          dc_.viewport_ext = QSizeF(a[0], a[1]);
        break;
      case WmfOp::SetWindowOrg: dc_.window_org = QPointF(a[0], a[1]); break;
      case WmfOp::SetWindowExt:
        if (a[0] != 0 && a[1] != 0 && (dc_.map_mode == kMmIsotropic || dc_.map_mode == kMmAnisotropic))
          dc_.window_ext = QSizeF(a[0], a[1]);
        break;
      case WmfOp::OffsetWindowOrg: dc_.window_org += QPointF(a[0], a[1]); break;
      case WmfOp::ScaleWindowExt:
        // The extent is a double and is multiplied first, so no integer division takes place: 100
        // scaled by 1 / 2 gives 50. A zero in any of the four would make the extent empty or
        // divide by zero, so the record is skipped.
        if (a[1] != 0 && a[3] != 0 && a[0] != 0 && a[2] != 0)
          dc_.window_ext = QSizeF(dc_.window_ext.width() * a[0] / a[1], dc_.window_ext.height() * a[2] / a[3]);
        break;
      case WmfOp::SetBkColor: dc_.bk_color = ColorOf(r.color); break;
      case WmfOp::SetTextColor: dc_.text_color = ColorOf(r.color); break;
      case WmfOp::SetBkMode: dc_.bk_mode = a[0]; break;
      case WmfOp::SetTextAlign: dc_.text_align = a[0]; break;
      case WmfOp::SetPolyFillMode: dc_.fill_rule = a[0] == kPolyWinding ? Qt::WindingFill : Qt::OddEvenFill; break;
      case WmfOp::SaveDC:
        if (saved_.size() < size_t(kMaxSavedStates)) {
          saved_.push_back(dc_);
          p_.save();
        }
        break;
      case WmfOp::RestoreDC: {
        // Negative: that many states back; positive: the state of that number.
        size_t keep = saved_.size();
        // With three states saved, -1 keeps two and so undoes the last save, while 1 keeps none
        // and returns to the first. 0 changes nothing, and going back further than the stack
        // reaches ends at its bottom.
        if (a[0] < 0)
          keep = size_t(std::max<int64_t>(0, int64_t(saved_.size()) + a[0]));
        else if (a[0] > 0)
          keep = std::min(saved_.size(), size_t(a[0] - 1));
        // Each step overwrites dc_, so the last state popped is the one that stays; the painter is
        // restored once per state to bring its clip back to the same point.
        while (saved_.size() > keep) {
          dc_ = saved_.back();
          saved_.pop_back();
          p_.restore();
        }
        break;
      }
      case WmfOp::IntersectClipRect: p_.setClipRect(MapRect(a[0], a[1], a[2], a[3]), Qt::IntersectClip); break;
      case WmfOp::ExcludeClipRect: {
        // A painter without a clip reports an empty region, from which nothing can be cut, so the
        // target stands in for it.
        const QRegion base = p_.hasClipping() ? p_.clipRegion() : QRegion(target_.toAlignedRect());
        p_.setClipRegion(base.subtracted(QRegion(MapRect(a[0], a[1], a[2], a[3]).toAlignedRect())));
        break;
      }
      case WmfOp::CreatePen: Create(r.pen); break;
      case WmfOp::CreateBrush: Create(r.brush); break;
      case WmfOp::CreateFont: Create(r.font); break;
      // Without a bitmap the brush still takes its slot, with a null image.
      case WmfOp::CreatePatternBrush: Create(PatternBrush{r.bitmap ? ImageOf(*r.bitmap) : QImage()}); break;
      case WmfOp::CreateOther: Create(OtherObject{}); break;
      case WmfOp::SelectObject: Select(a[0]); break;
      case WmfOp::DeleteObject:
        // The slot is emptied but not removed, so the numbers of the other objects hold.
        if (a[0] >= 0 && size_t(a[0]) < objects_.size()) objects_[size_t(a[0])].reset();
        break;
      case WmfOp::MoveTo: dc_.current = QPointF(a[0], a[1]); break;
      case WmfOp::LineTo: {
        const QPointF to(a[0], a[1]);
        const QPointF from = Map(dc_.current.x(), dc_.current.y());
        Shape(false, [&](QPainter& q) { q.drawLine(from, Map(to.x(), to.y())); });
        // The end becomes the next start even when the pen draws nothing, so chains of LineTo stay
        // connected.
        dc_.current = to;
        break;
      }
      case WmfOp::Polyline: {
        const QPolygonF line = MapPoints(r.points, 0, r.points.size());
        Shape(false, [&](QPainter& q) { q.drawPolyline(line); });
        break;
      }
      case WmfOp::Polygon: {
        const QPolygonF shape = MapPoints(r.points, 0, r.points.size());
        Shape(true, [&](QPainter& q) { q.drawPolygon(shape, dc_.fill_rule); });
        break;
      }
      case WmfOp::PolyPolygon: {
        QPainterPath path;
        path.setFillRule(dc_.fill_rule);
        // The polygons lie one after another in one list: sizes 3 and 4 take points 0 to 2 and 3
        // to 6. They share one path, so the fill rule can make an inner one a hole.
        size_t from = 0;
        for (uint16_t n : r.polygon_sizes) {
          QPolygonF shape = MapPoints(r.points, from, n);
          if (!shape.isEmpty()) {
            // addPolygon leaves the outline open; repeating the first point draws the closing
            // edge.
            shape.append(shape.first());
            path.addPolygon(shape);
          }
          from += n;
        }
        Shape(true, [&](QPainter& q) { q.drawPath(path); });
        break;
      }
      case WmfOp::Rectangle: {
        const QRectF box = MapRect(a[0], a[1], a[2], a[3]);
        Shape(true, [&](QPainter& q) { q.drawRect(box); });
        break;
      }
      case WmfOp::RoundRect: {
        const QRectF box = MapRect(a[0], a[1], a[2], a[3]);
        // The record gives the full width and height of the corner's ellipse, while Qt takes its
        // radii, hence the halves.
        const double rx = std::abs(a[4] * ScaleX()) / 2;
        const double ry = std::abs(a[5] * ScaleY()) / 2;
        Shape(true, [&](QPainter& q) { q.drawRoundedRect(box, rx, ry, Qt::AbsoluteSize); });
        break;
      }
      case WmfOp::Ellipse: {
        const QRectF box = MapRect(a[0], a[1], a[2], a[3]);
        Shape(true, [&](QPainter& q) { q.drawEllipse(box); });
        break;
      }
      case WmfOp::Arc:
      case WmfOp::Pie:
      case WmfOp::Chord: Arc(r); break;
      case WmfOp::TextOut:
      case WmfOp::ExtTextOut: Text(r); break;
      case WmfOp::SetPixel: {
        const QPointF at = Map(a[0], a[1]);
        // Rounded down to a whole device pixel, as smoothing would otherwise spread the dot over
        // its neighbours.
        p_.fillRect(QRectF(std::floor(at.x()), std::floor(at.y()), 1, 1), ColorOf(r.color));
        break;
      }
      case WmfOp::PatBlt:
      case WmfOp::StretchDib: Blit(r); break;
      default: break;  // the stretch mode and unknown records
    }
  }

  QPainter& p_;
  // Held by reference, like the painter, so both must outlive the player.
  const WmfPicture& picture_;
  QRectF target_;
  // The picture's frame: what the target rectangle shows.
  QPointF frame_org_;
  QSizeF frame_ext_;
  DcState dc_;
  std::vector<DcState> saved_;
  // An entry without a value is a free slot; the position in the vector is the object's number.
  std::vector<std::optional<Object>> objects_;
};

}  // namespace

void PlayMetafile(QPainter& painter, const WmfPicture& picture, const QRectF& target) {
  // An empty target, or one with a negative side, draws nothing and leaves the painter untouched.
  if (target.isEmpty()) return;
  Player(painter, picture, target).Play();
}

QSize MetafileSize(const WmfPicture& picture, int max_side) {
  // The size is worked out at 96 dots per inch; a picture without a natural size answers a null
  // QSize, which RenderMetafile turns into a null image.
  const auto natural = formats::WmfNaturalSize(picture, 96);
  if (!natural) return QSize();
  QSize size(natural->width, natural->height);
  // With max_side 1000, a picture of 3000 by 1500 becomes 1000 by 500. A smaller one is not
  // enlarged, and 0 or less sets no limit.
  if (max_side > 0 && (size.width() > max_side || size.height() > max_side))
    size = size.scaled(max_side, max_side, Qt::KeepAspectRatio);
  // Scaling a very long, thin picture can round its short side to 0, which would count as empty.
  return size.expandedTo(QSize(1, 1));
}

QImage RenderMetafile(const WmfPicture& picture, const QSize& size, const QColor& background) {
  if (size.isEmpty()) return QImage();
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  // Allocation fails for a size that is too large; the caller gets a null image.
  if (image.isNull()) return QImage();
  image.fill(background);
  QPainter painter(&image);
  PlayMetafile(painter, picture, QRectF(QPointF(0, 0), QSizeF(size)));
  // Painting has to be finished before the image is handed on.
  painter.end();
  return image;
}

QImage RenderMetafileBytes(const QByteArray& bytes, const QSize& size, const QColor& background) {
  const auto picture = formats::ParseWmf(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())));
  if (!picture) return QImage();
  // An invalid or empty size asks for the picture's natural one.
  const QSize wanted = size.isValid() && !size.isEmpty() ? size : MetafileSize(*picture);
  return RenderMetafile(*picture, wanted, background);
}

}  // namespace kvdb::ui

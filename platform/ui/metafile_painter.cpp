// The metafile player. Coordinates are mapped to the device by the player
// itself (window origin and extent onto the target rectangle) and drawn with
// an identity transform, as the original drawing model does: text stays
// upright and hatch patterns keep their device size whatever the window's
// direction.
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

constexpr int kMaxSavedStates = 256;
constexpr size_t kMaxObjects = 65535;

// Text alignment flags of the drawing model.
constexpr int kTaUpdateCp = 1;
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
constexpr uint16_t kEtoOpaque = 0x0002;
constexpr uint16_t kEtoClipped = 0x0004;

QColor ColorOf(uint32_t colorref) {
  return QColor(int(colorref & 0xFF), int(colorref >> 8 & 0xFF), int(colorref >> 16 & 0xFF));
}

struct PatternBrush {
  QImage image;
};
struct OtherObject {};
using Object = std::variant<WmfPen, WmfBrush, WmfFont, PatternBrush, OtherObject>;

struct DcState {
  QPointF window_org;
  QSizeF window_ext;
  WmfPen pen{0, 0, 0};
  WmfBrush brush{0, 0xFFFFFF, 0};
  std::optional<QImage> pattern;  // the selected brush is a pattern
  WmfFont font;
  QColor text_color = Qt::black;
  QColor bk_color = Qt::white;
  int bk_mode = 2;
  int text_align = 0;
  Qt::FillRule fill_rule = Qt::OddEvenFill;
  QPointF current;  // logical
};

class Player {
 public:
  Player(QPainter& painter, const WmfPicture& picture, const QRectF& target)
      : p_(painter), picture_(picture), target_(target) {
    const auto& b = picture.bounds;
    dc_.window_org = QPointF(b.left, b.top);
    dc_.window_ext = QSizeF(double(b.right) - b.left, double(b.bottom) - b.top);
    objects_.resize(std::min<size_t>(std::max<size_t>(picture.object_count, 16), kMaxObjects));
  }

  void Play() {
    p_.save();
    p_.setWorldTransform(QTransform());
    p_.setClipRect(target_, Qt::IntersectClip);
    p_.setRenderHint(QPainter::Antialiasing);
    p_.setRenderHint(QPainter::SmoothPixmapTransform);
    for (const WmfRecord& rec : picture_.records) Record(rec);
    while (!saved_.empty()) {
      saved_.pop_back();
      p_.restore();
    }
    p_.restore();
  }

 private:
  // ---- coordinates
  double ScaleX() const { return dc_.window_ext.width() != 0 ? target_.width() / dc_.window_ext.width() : 0; }
  double ScaleY() const { return dc_.window_ext.height() != 0 ? target_.height() / dc_.window_ext.height() : 0; }
  QPointF Map(double x, double y) const {
    return QPointF(target_.left() + (x - dc_.window_org.x()) * ScaleX(),
                   target_.top() + (y - dc_.window_org.y()) * ScaleY());
  }
  QRectF MapRect(double l, double t, double r, double b) const { return QRectF(Map(l, t), Map(r, b)).normalized(); }
  QPolygonF MapPoints(const std::vector<formats::WmfPoint>& points, size_t from, size_t count) const {
    QPolygonF out;
    out.reserve(qsizetype(count));
    for (size_t i = from; i < from + count && i < points.size(); ++i) out.append(Map(points[i].x, points[i].y));
    return out;
  }

  // ---- pens, brushes, fonts
  QPen Pen() const {
    const int style = dc_.pen.style & 0x0F;
    if (style == 5) return QPen(Qt::NoPen);
    QPen pen(ColorOf(dc_.pen.color));
    const double width = std::abs(dc_.pen.width * ScaleX());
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
    if (dc_.pattern) return dc_.pattern->isNull() ? QBrush(Qt::gray) : QBrush(*dc_.pattern);
    switch (dc_.brush.style) {
      case 0: return QBrush(ColorOf(dc_.brush.color));
      case 1: return QBrush(Qt::NoBrush);
      case 2: {
        static constexpr Qt::BrushStyle kHatch[] = {Qt::HorPattern,   Qt::VerPattern,   Qt::FDiagPattern,
                                                    Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
        return QBrush(ColorOf(dc_.brush.color), dc_.brush.hatch < 6 ? kHatch[dc_.brush.hatch] : Qt::CrossPattern);
      }
      default: return QBrush(Qt::gray);
    }
  }

  // Fills and outlines one shape with the selected brush and pen; a hatch
  // on an opaque background is laid on the background colour.
  template <typename Draw>
  void Shape(bool filled, Draw draw) {
    if (filled && dc_.brush.style == 2 && !dc_.pattern && dc_.bk_mode != kBkTransparent) {
      p_.setPen(Qt::NoPen);
      p_.setBrush(dc_.bk_color);
      draw();
    }
    p_.setPen(Pen());
    p_.setBrush(filled ? Brush() : QBrush(Qt::NoBrush));
    draw();
  }

  QFont Font(double* pixel_height) const {
    QFont font(FromEngineText(dc_.font.face));
    const double scale = std::abs(ScaleY());
    double height = std::abs(double(dc_.font.height)) * scale;
    if (dc_.font.height == 0) height = 12;
    height = std::clamp(height, 1.0, 2000.0);
    font.setPixelSize(std::max(1, int(std::lround(height))));
    if (dc_.font.height > 0) {
      // A positive height is the cell's, internal leading included.
      const double cell = QFontMetricsF(font).height();
      if (cell > 0) font.setPixelSize(std::max(1, int(std::lround(height * height / cell))));
    }
    if (dc_.font.weight > 0) font.setWeight(QFont::Weight(std::clamp<int>(dc_.font.weight, 1, 1000)));
    font.setItalic(dc_.font.italic);
    font.setUnderline(dc_.font.underline);
    font.setStrikeOut(dc_.font.strike_out);
    *pixel_height = height;
    return font;
  }

  // ---- objects
  void Create(Object object) {
    for (auto& slot : objects_) {
      if (!slot) {
        slot = std::move(object);
        return;
      }
    }
    if (objects_.size() < kMaxObjects) objects_.push_back(std::move(object));
  }

  void Select(int32_t index) {
    if (index < 0 || size_t(index) >= objects_.size() || !objects_[size_t(index)]) return;
    const Object& o = *objects_[size_t(index)];
    if (auto* pen = std::get_if<WmfPen>(&o)) {
      dc_.pen = *pen;
    } else if (auto* brush = std::get_if<WmfBrush>(&o)) {
      dc_.brush = *brush;
      dc_.pattern.reset();
    } else if (auto* pattern = std::get_if<PatternBrush>(&o)) {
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
    auto angle = [&](double x, double y) {
      const QPointF d = Map(x, y) - c;
      // Screen angles: counter-clockwise as seen, y pointing down.
      return std::atan2(-d.y() * box.width(), d.x() * box.height()) * 180 / std::numbers::pi;
    };
    const double start = angle(r.args[4], r.args[5]);
    double span = angle(r.args[6], r.args[7]) - start;
    while (span <= 0) span += 360;
    const int a = int(std::lround(start * 16));
    const int s = int(std::lround(span * 16));
    switch (r.op) {
      case WmfOp::Arc: Shape(false, [&] { p_.drawArc(box, a, s); }); break;
      case WmfOp::Pie: Shape(true, [&] { p_.drawPie(box, a, s); }); break;
      default: Shape(true, [&] { p_.drawChord(box, a, s); }); break;
    }
  }

  void Text(const WmfRecord& r) {
    if (r.text.empty()) return;
    const bool ext = r.op == WmfOp::ExtTextOut;
    const int options = ext ? r.args[2] : 0;
    QPointF at(r.args[0], r.args[1]);
    if (dc_.text_align & kTaUpdateCp) at = dc_.current;
    const QPointF device = Map(at.x(), at.y());
    double height = 0;
    const QFont font = Font(&height);
    const QFontMetricsF metrics(font);
    const QString text = FromEngineText(r.text);
    const double width = metrics.horizontalAdvance(text);
    double dx = 0;
    switch (dc_.text_align & kTaHorizontal) {
      case kTaRight: dx = -width; break;
      case kTaCenter: dx = -width / 2; break;
      default: break;
    }
    double dy = metrics.ascent();  // from the top to the base line
    switch (dc_.text_align & kTaVertical) {
      case kTaBottom: dy = -metrics.descent(); break;
      case kTaBaseline: dy = 0; break;
      default: break;
    }
    p_.save();
    if (ext && r.text_rect) {
      const QRectF box = MapRect(r.text_rect->left, r.text_rect->top, r.text_rect->right, r.text_rect->bottom);
      if (options & kEtoOpaque) p_.fillRect(box, dc_.bk_color);
      if (options & kEtoClipped) p_.setClipRect(box, Qt::IntersectClip);
    }
    p_.translate(device);
    if (dc_.font.escapement != 0) p_.rotate(-dc_.font.escapement / 10.0);
    if (dc_.bk_mode != kBkTransparent)
      p_.fillRect(QRectF(dx, dy - metrics.ascent(), width, metrics.height()), dc_.bk_color);
    p_.setFont(font);
    p_.setPen(dc_.text_color);
    p_.drawText(QPointF(dx, dy), text);
    p_.restore();
    if (dc_.text_align & kTaUpdateCp) {
      const double scale = ScaleX();
      if (scale != 0) dc_.current = QPointF(at.x() + (dx + width) / scale, at.y());
    }
  }

  void Blit(const WmfRecord& r) {
    QRectF dest(Map(r.args[0], r.args[1]), Map(double(r.args[0]) + r.args[2], double(r.args[1]) + r.args[3]));
    const bool mirror_x = dest.width() < 0;
    const bool mirror_y = dest.height() < 0;
    dest = dest.normalized();
    if (dest.isEmpty()) return;
    if (r.op == WmfOp::PatBlt || !r.bitmap) {
      const uint32_t rop = r.color;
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
      if (!wanted.isEmpty()) source = wanted;
    }
    p_.save();
    switch (r.color) {
      case kSrcAnd: p_.setCompositionMode(QPainter::CompositionMode_Multiply); break;
      case kSrcPaint: p_.setCompositionMode(QPainter::CompositionMode_Lighten); break;
      case kSrcInvert: p_.setCompositionMode(QPainter::CompositionMode_Difference); break;
      default: break;
    }
    p_.drawImage(dest, image, source);
    p_.restore();
  }

  void Record(const WmfRecord& r) {
    const int32_t* a = r.args;
    switch (r.op) {
      case WmfOp::SetWindowOrg: dc_.window_org = QPointF(a[0], a[1]); break;
      case WmfOp::SetWindowExt:
        if (a[0] != 0 && a[1] != 0) dc_.window_ext = QSizeF(a[0], a[1]);
        break;
      case WmfOp::OffsetWindowOrg: dc_.window_org += QPointF(a[0], a[1]); break;
      case WmfOp::ScaleWindowExt:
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
        if (a[0] < 0)
          keep = size_t(std::max<int64_t>(0, int64_t(saved_.size()) + a[0]));
        else if (a[0] > 0)
          keep = std::min(saved_.size(), size_t(a[0] - 1));
        while (saved_.size() > keep) {
          dc_ = saved_.back();
          saved_.pop_back();
          p_.restore();
        }
        break;
      }
      case WmfOp::IntersectClipRect: p_.setClipRect(MapRect(a[0], a[1], a[2], a[3]), Qt::IntersectClip); break;
      case WmfOp::ExcludeClipRect: {
        const QRegion base = p_.hasClipping() ? p_.clipRegion() : QRegion(target_.toAlignedRect());
        p_.setClipRegion(base.subtracted(QRegion(MapRect(a[0], a[1], a[2], a[3]).toAlignedRect())));
        break;
      }
      case WmfOp::CreatePen: Create(r.pen); break;
      case WmfOp::CreateBrush: Create(r.brush); break;
      case WmfOp::CreateFont: Create(r.font); break;
      case WmfOp::CreatePatternBrush: Create(PatternBrush{r.bitmap ? ImageOf(*r.bitmap) : QImage()}); break;
      case WmfOp::CreateOther: Create(OtherObject{}); break;
      case WmfOp::SelectObject: Select(a[0]); break;
      case WmfOp::DeleteObject:
        if (a[0] >= 0 && size_t(a[0]) < objects_.size()) objects_[size_t(a[0])].reset();
        break;
      case WmfOp::MoveTo: dc_.current = QPointF(a[0], a[1]); break;
      case WmfOp::LineTo: {
        const QPointF to(a[0], a[1]);
        p_.setPen(Pen());
        p_.drawLine(Map(dc_.current.x(), dc_.current.y()), Map(to.x(), to.y()));
        dc_.current = to;
        break;
      }
      case WmfOp::Polyline: {
        const QPolygonF line = MapPoints(r.points, 0, r.points.size());
        p_.setPen(Pen());
        p_.drawPolyline(line);
        break;
      }
      case WmfOp::Polygon: {
        const QPolygonF shape = MapPoints(r.points, 0, r.points.size());
        Shape(true, [&] { p_.drawPolygon(shape, dc_.fill_rule); });
        break;
      }
      case WmfOp::PolyPolygon: {
        QPainterPath path;
        path.setFillRule(dc_.fill_rule);
        size_t from = 0;
        for (uint16_t n : r.polygon_sizes) {
          QPolygonF shape = MapPoints(r.points, from, n);
          if (!shape.isEmpty()) {
            shape.append(shape.first());
            path.addPolygon(shape);
          }
          from += n;
        }
        Shape(true, [&] { p_.drawPath(path); });
        break;
      }
      case WmfOp::Rectangle: {
        const QRectF box = MapRect(a[0], a[1], a[2], a[3]);
        Shape(true, [&] { p_.drawRect(box); });
        break;
      }
      case WmfOp::RoundRect: {
        const QRectF box = MapRect(a[0], a[1], a[2], a[3]);
        const double rx = std::abs(a[4] * ScaleX()) / 2;
        const double ry = std::abs(a[5] * ScaleY()) / 2;
        Shape(true, [&] { p_.drawRoundedRect(box, rx, ry, Qt::AbsoluteSize); });
        break;
      }
      case WmfOp::Ellipse: {
        const QRectF box = MapRect(a[0], a[1], a[2], a[3]);
        Shape(true, [&] { p_.drawEllipse(box); });
        break;
      }
      case WmfOp::Arc:
      case WmfOp::Pie:
      case WmfOp::Chord: Arc(r); break;
      case WmfOp::TextOut:
      case WmfOp::ExtTextOut: Text(r); break;
      case WmfOp::SetPixel: {
        const QPointF at = Map(a[0], a[1]);
        p_.fillRect(QRectF(std::floor(at.x()), std::floor(at.y()), 1, 1), ColorOf(r.color));
        break;
      }
      case WmfOp::PatBlt:
      case WmfOp::StretchDib: Blit(r); break;
      default: break;  // viewport, mapping mode, raster modes and unknown records
    }
  }

  QPainter& p_;
  const WmfPicture& picture_;
  QRectF target_;
  DcState dc_;
  std::vector<DcState> saved_;
  std::vector<std::optional<Object>> objects_;
};

}  // namespace

void PlayMetafile(QPainter& painter, const WmfPicture& picture, const QRectF& target) {
  if (target.isEmpty()) return;
  Player(painter, picture, target).Play();
}

QSize MetafileSize(const WmfPicture& picture, int max_side) {
  const auto natural = formats::WmfNaturalSize(picture, 96);
  if (!natural) return QSize();
  QSize size(natural->width, natural->height);
  if (max_side > 0 && (size.width() > max_side || size.height() > max_side))
    size = size.scaled(max_side, max_side, Qt::KeepAspectRatio);
  return size.expandedTo(QSize(1, 1));
}

QImage RenderMetafile(const WmfPicture& picture, const QSize& size, const QColor& background) {
  if (size.isEmpty()) return QImage();
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return QImage();
  image.fill(background);
  QPainter painter(&image);
  PlayMetafile(painter, picture, QRectF(QPointF(0, 0), QSizeF(size)));
  painter.end();
  return image;
}

QImage RenderMetafileBytes(const QByteArray& bytes, const QSize& size, const QColor& background) {
  const auto picture = formats::ParseWmf(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())));
  if (!picture) return QImage();
  const QSize wanted = size.isValid() && !size.isEmpty() ? size : MetafileSize(*picture);
  return RenderMetafile(*picture, wanted, background);
}

}  // namespace kvdb::ui

// Placeable metafiles: the 22-byte placeable header, the 18-byte metafile
// header, then records of (size in 16-bit words, function, parameters) up to
// the end record. Parameters are little-endian; many records store their
// coordinates in the reverse of the drawing call's order (y before x, bottom
// and right before top and left), which the decoders below undo.
#include "platform/formats/wmf.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kvdb::formats {
namespace {

// The first record begins at byte 40, after both headers. A record's own header is a 32-bit size
// and a 16-bit function, and that size, in words, includes the header itself.
constexpr size_t kPlaceableHeaderSize = 22;
constexpr size_t kMetaHeaderSize = 18;
constexpr size_t kRecordHeaderSize = 6;
// Two sides of at most 32768 give at most 2^30 pixels, so the size arithmetic in DecodeDib stays
// far inside 64 bits.
constexpr int kMaxBitmapSide = 1 << 15;

// Reads little-endian values inside one span; a read past its end yields 0
// and marks the reader failed, so a decoder checks `ok` once at the end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  // Cannot wrap: pos_ moves only over bytes that Need has confirmed.
  size_t left() const { return bytes_.size() - pos_; }
  std::span<const uint8_t> Rest() const { return bytes_.subspan(pos_); }

  uint8_t U8() {
    if (!Need(1)) return 0;
    return bytes_[pos_++];
  }
  uint16_t U16() {
    if (!Need(2)) return 0;
    const uint16_t v = uint16_t(bytes_[pos_] | bytes_[pos_ + 1] << 8);
    pos_ += 2;
    return v;
  }
  // The same 16 bits read as signed: 0xFFFF is -1.
  int16_t I16() { return int16_t(U16()); }
  uint32_t U32() {
    if (!Need(4)) return 0;
    const uint32_t v = uint32_t(bytes_[pos_]) | uint32_t(bytes_[pos_ + 1]) << 8 | uint32_t(bytes_[pos_ + 2]) << 16 |
                       uint32_t(bytes_[pos_ + 3]) << 24;
    pos_ += 4;
    return v;
  }
  int32_t I32() { return int32_t(U32()); }
  std::span<const uint8_t> Take(size_t n) {
    if (!Need(n)) return {};
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void Skip(size_t n) {
    if (Need(n)) pos_ += n;
  }

 private:
  // Failure sticks: after one short read each later one fails as well, even if its own bytes would
  // fit, so fields cannot slip onto the wrong data. Comparing n with what is left, instead of
  // adding it to pos_, avoids overflow for a huge n.
  bool Need(size_t n) {
    if (!ok_ || n > left()) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Function numbers as they stand in the record header. In many of them the high byte is the number
// of parameter words, as in kArc, 0x0817, with eight; the bitmap copies in DecodeRecord use this
// to tell their two forms apart.
enum Function : uint16_t {
  kEof = 0x0000,
  kSaveDC = 0x001E,
  kSetBkMode = 0x0102,
  kSetMapMode = 0x0103,
  kSetRop2 = 0x0104,
  kSetPolyFillMode = 0x0106,
  kSetStretchBltMode = 0x0107,
  kRestoreDC = 0x0127,
  kSelectObject = 0x012D,
  kSetTextAlign = 0x012E,
  kDibCreatePatternBrush = 0x0142,
  kDeleteObject = 0x01F0,
  kCreatePatternBrush = 0x01F9,
  kSetBkColor = 0x0201,
  kSetTextColor = 0x0209,
  kSetWindowOrg = 0x020B,
  kSetWindowExt = 0x020C,
  kSetViewportOrg = 0x020D,
  kSetViewportExt = 0x020E,
  kOffsetWindowOrg = 0x020F,
  kLineTo = 0x0213,
  kMoveTo = 0x0214,
  kCreatePenIndirect = 0x02FA,
  kCreateFontIndirect = 0x02FB,
  kCreateBrushIndirect = 0x02FC,
  kPolygon = 0x0324,
  kPolyline = 0x0325,
  kScaleWindowExt = 0x0410,
  kExcludeClipRect = 0x0415,
  kIntersectClipRect = 0x0416,
  kEllipse = 0x0418,
  kRectangle = 0x041B,
  kSetPixel = 0x041F,
  kTextOut = 0x0521,
  kPolyPolygon = 0x0538,
  kRoundRect = 0x061C,
  kPatBlt = 0x061D,
  kCreateRegion = 0x06FF,
  kCreatePalette = 0x00F7,
  kArc = 0x0817,
  kPie = 0x081A,
  kChord = 0x0830,
  kDibBitBlt = 0x0940,
  kExtTextOut = 0x0A32,
  kDibStretchBlt = 0x0B41,
  kStretchDib = 0x0F43,
};

// Option bits of ExtTextOut; either one means that a rectangle precedes the text.
constexpr uint16_t kEtoOpaque = 0x0002;
constexpr uint16_t kEtoClipped = 0x0004;

// What is left of the limits for the whole picture. One instance goes by reference through all
// records, so many small records cannot add up to more than a single large one could use.
struct Budget {
  size_t points;
  size_t text;
  uint64_t pixels;
};

// Reads `count` points (x, y) into the record, within the budget.
bool ReadPoints(ByteReader& r, size_t count, WmfRecord& rec, Budget& budget) {
  // Both tests come before the reserve, so a false count cannot cause a large allocation. A point
  // takes 4 bytes: three points need 12 left in the record. A refusal leaves the budget as it was.
  if (count > r.left() / 4 || count > budget.points) return false;
  budget.points -= count;
  rec.points.reserve(rec.points.size() + count);
  for (size_t i = 0; i < count; ++i) {
    WmfPoint p;
    p.x = r.I16();
    p.y = r.I16();
    rec.points.push_back(p);
  }
  return r.ok();
}

bool ReadText(ByteReader& r, size_t length, WmfRecord& rec, Budget& budget) {
  // The length is held to the record and to the remaining budget before anything is copied.
  if (length > r.left() || length > budget.text) return false;
  budget.text -= length;
  auto bytes = r.Take(length);
  rec.text.assign(bytes.begin(), bytes.end());
  return r.ok();
}

// Decodes one record's parameters; false when they do not fit the record.
bool DecodeRecord(uint16_t function, ByteReader r, WmfRecord& rec, Budget& budget) {
  // The reader is a copy that spans one record's parameters, so no case can reach into the next
  // record. Short reads yield zeros and are caught by r.ok() at the end; cases that go on to a
  // bitmap check it earlier. args holds values in the order of the drawing call, x before y and
  // left, top, right, bottom.
  rec.function = function;
  // The record has y first: stored values 20, 10 become args[0] = 10 and args[1] = 20.
  auto xy = [&](WmfOp op) {
    rec.op = op;
    rec.args[1] = r.I16();
    rec.args[0] = r.I16();
  };
  // Each read advances the reader, so these lines must stay in the record's order. Where other
  // parameters precede the box, as in RoundRect and Arc, the caller reads those first.
  auto ltrb_reversed = [&](int first) {
    rec.args[first + 3] = r.I16();  // bottom
    rec.args[first + 2] = r.I16();  // right
    rec.args[first + 1] = r.I16();  // top
    rec.args[first + 0] = r.I16();  // left
  };
  // For records with a single unsigned word, such as a mode or an object's index.
  auto value = [&](WmfOp op) {
    rec.op = op;
    rec.args[0] = r.U16();
  };
  switch (function) {
    case kSetWindowOrg: xy(WmfOp::SetWindowOrg); break;
    case kSetWindowExt: xy(WmfOp::SetWindowExt); break;
    case kSetViewportOrg: xy(WmfOp::SetViewportOrg); break;
    case kSetViewportExt: xy(WmfOp::SetViewportExt); break;
    case kOffsetWindowOrg: xy(WmfOp::OffsetWindowOrg); break;
    case kMoveTo: xy(WmfOp::MoveTo); break;
    case kLineTo: xy(WmfOp::LineTo); break;
    case kScaleWindowExt:
      rec.op = WmfOp::ScaleWindowExt;
      // Stored as y denominator, y numerator, x denominator, x numerator; args ends up with the x
      // pair first and each numerator ahead of its denominator.
      rec.args[3] = r.I16();
      rec.args[2] = r.I16();
      rec.args[1] = r.I16();
      rec.args[0] = r.I16();
      break;
    case kSetMapMode: value(WmfOp::SetMapMode); break;
    case kSetBkMode: value(WmfOp::SetBkMode); break;
    case kSetTextAlign: value(WmfOp::SetTextAlign); break;
    case kSetPolyFillMode: value(WmfOp::SetPolyFillMode); break;
    case kSetRop2: value(WmfOp::SetRop2); break;
    case kSetStretchBltMode: value(WmfOp::SetStretchBltMode); break;
    case kSelectObject: value(WmfOp::SelectObject); break;
    case kDeleteObject: value(WmfOp::DeleteObject); break;
    case kRestoreDC:
      rec.op = WmfOp::RestoreDC;
      // Signed, unlike the value() records: in GDI a negative number counts back from the latest
      // saved state.
      rec.args[0] = r.I16();
      break;
    case kSaveDC: rec.op = WmfOp::SaveDC; break;
    case kSetBkColor:
      rec.op = WmfOp::SetBkColor;
      // Kept as stored, a Windows COLORREF with red in the low byte, while the pixels that Opaque
      // packs have blue there.
      rec.color = r.U32();
      break;
    case kSetTextColor:
      rec.op = WmfOp::SetTextColor;
      rec.color = r.U32();
      break;
    case kIntersectClipRect:
      rec.op = WmfOp::IntersectClipRect;
      ltrb_reversed(0);
      break;
    case kExcludeClipRect:
      rec.op = WmfOp::ExcludeClipRect;
      ltrb_reversed(0);
      break;
    case kRectangle:
      rec.op = WmfOp::Rectangle;
      ltrb_reversed(0);
      break;
    case kEllipse:
      rec.op = WmfOp::Ellipse;
      ltrb_reversed(0);
      break;
    case kRoundRect:
      rec.op = WmfOp::RoundRect;
      // The corner ellipse's height, then its width, stand ahead of the box.
      rec.args[5] = r.I16();
      rec.args[4] = r.I16();
      ltrb_reversed(0);
      break;
    case kArc:
    case kPie:
    case kChord:
      rec.op = function == kArc ? WmfOp::Arc : function == kPie ? WmfOp::Pie : WmfOp::Chord;
      rec.args[7] = r.I16();  // yend
      rec.args[6] = r.I16();  // xend
      rec.args[5] = r.I16();  // ystart
      rec.args[4] = r.I16();  // xstart
      ltrb_reversed(0);
      break;
    case kSetPixel:
      rec.op = WmfOp::SetPixel;
      rec.color = r.U32();
      rec.args[1] = r.I16();
      rec.args[0] = r.I16();
      break;
    case kPolygon:
    case kPolyline: {
      rec.op = function == kPolygon ? WmfOp::Polygon : WmfOp::Polyline;
      const int16_t count = r.I16();
      // The sign is tested before the cast, which would turn a negative count into a huge one.
      if (count < 0 || !ReadPoints(r, size_t(count), rec, budget)) return false;
      break;
    }
    case kPolyPolygon: {
      rec.op = WmfOp::PolyPolygon;
      const uint16_t polygons = r.U16();
      // Each size takes 2 bytes, so the count is held against the record before the reserve.
      if (size_t(polygons) > r.left() / 2) return false;
      // The points of all polygons go into one list that polygon_sizes cuts up: sizes 3 and 4 mean
      // points 0 to 2 and 3 to 6. The sum of up to 65535 sizes fits even a 32-bit size_t, and
      // ReadPoints checks it.
      size_t total = 0;
      rec.polygon_sizes.reserve(polygons);
      for (uint16_t i = 0; i < polygons; ++i) {
        rec.polygon_sizes.push_back(r.U16());
        total += rec.polygon_sizes.back();
      }
      if (!ReadPoints(r, total, rec, budget)) return false;
      break;
    }
    case kTextOut: {
      rec.op = WmfOp::TextOut;
      const int16_t length = r.I16();
      if (length < 0 || !ReadText(r, size_t(length), rec, budget)) return false;
      // Text is padded to a whole word, so 5 characters take 6 bytes. The pad byte has to be
      // passed or the coordinates after it would be read one byte off.
      if (length % 2) r.Skip(1);
      rec.args[1] = r.I16();
      rec.args[0] = r.I16();
      break;
    }
    case kExtTextOut: {
      rec.op = WmfOp::ExtTextOut;
      rec.args[1] = r.I16();
      rec.args[0] = r.I16();
      const int16_t length = r.I16();
      const uint16_t options = r.U16();
      rec.args[2] = options;
      // The rectangle is present only with one of these options; read without them, it would take
      // text for coordinates. Its sides are stored left, top, right, bottom, not reversed as in
      // the box records.
      if (options & (kEtoOpaque | kEtoClipped)) {
        WmfRect rect;
        rect.left = r.I16();
        rect.top = r.I16();
        rect.right = r.I16();
        rect.bottom = r.I16();
        rec.text_rect = rect;
      }
      if (length < 0 || !ReadText(r, size_t(length), rec, budget)) return false;
      // The optional character spacing that follows is not used.
      break;
    }
    case kCreatePenIndirect:
      rec.op = WmfOp::CreatePen;
      rec.pen.style = r.U16();
      rec.pen.width = r.I16();
      r.I16();  // the height of the width point is not used
      rec.pen.color = r.U32();
      break;
    case kCreateBrushIndirect:
      rec.op = WmfOp::CreateBrush;
      rec.brush.style = r.U16();
      rec.brush.color = r.U32();
      rec.brush.hatch = r.U16();
      break;
    case kCreateFontIndirect: {
      rec.op = WmfOp::CreateFont;
      WmfFont& f = rec.font;
      f.height = r.I16();
      f.width = r.I16();
      f.escapement = r.I16();
      r.I16();  // orientation
      f.weight = r.I16();
      f.italic = r.U8() != 0;
      f.underline = r.U8() != 0;
      f.strike_out = r.U8() != 0;
      f.charset = r.U8();
      r.Skip(4);  // precision, clipping, quality, pitch and family
      // Checked here because the name loop ends quietly with the record: a short or missing name
      // is accepted, but short fixed fields are not.
      if (!r.ok()) return false;
      // The face name: up to 32 bytes, ended by a zero or by the record.
      for (int i = 0; i < 32 && r.left() > 0; ++i) {
        const uint8_t c = r.U8();
        if (c == 0) break;
        f.face.push_back(char(c));
      }
      break;
    }
    case kDibCreatePatternBrush: {
      rec.op = WmfOp::CreatePatternBrush;
      r.U16();  // style
      r.U16();  // colour usage
      if (!r.ok()) return false;
      // A bitmap that DecodeDib refuses does not fail the record, which stays with no bitmap. It
      // has to stay, since it creates an object and later records select objects by number.
      rec.bitmap = DecodeDib(r.Rest(), budget.pixels);
      break;
    }
    case kCreatePatternBrush: rec.op = WmfOp::CreatePatternBrush; break;
    case kCreatePalette:
    // Nothing is decoded, but the record is kept because a created object takes up a number that
    // SelectObject and DeleteObject count on.
    case kCreateRegion: rec.op = WmfOp::CreateOther; break;
    case kPatBlt:
      rec.op = WmfOp::PatBlt;
      rec.color = r.U32();
      rec.args[3] = r.I16();  // height
      rec.args[2] = r.I16();  // width
      rec.args[1] = r.I16();  // y
      rec.args[0] = r.I16();  // x
      break;
    case kStretchDib: {
      rec.op = WmfOp::StretchDib;
      rec.color = r.U32();
      r.U16();                // colour usage
      rec.args[7] = r.I16();  // source height
      rec.args[6] = r.I16();  // source width
      rec.args[5] = r.I16();  // source y
      rec.args[4] = r.I16();  // source x
      rec.args[3] = r.I16();  // destination height
      rec.args[2] = r.I16();  // destination width
      rec.args[1] = r.I16();
      rec.args[0] = r.I16();
      // Tested before the bitmap, since after a short read Rest() would not begin at the bitmap's
      // header.
      if (!r.ok()) return false;
      rec.bitmap = DecodeDib(r.Rest(), budget.pixels);
      break;
    }
    case kDibStretchBlt:
    case kDibBitBlt: {
      // Without a bitmap the record is one word longer than its function's
      // high byte says and holds a reserved word; it then fills with the brush.
      const bool stretch = function == kDibStretchBlt;
      // The 6 header bytes are added back because the record's size counts them. kDibBitBlt is
      // 0x0940, so 9 + 3 = 12 words, or 18 bytes of parameters, mean no bitmap; for
      // kDibStretchBlt, 0x0B41, it is 14 words.
      const size_t words = (r.left() + kRecordHeaderSize) / 2;
      const bool no_bitmap = words == size_t(function >> 8) + 3;
      rec.op = no_bitmap ? WmfOp::PatBlt : WmfOp::StretchDib;
      rec.color = r.U32();
      int32_t sh = 0, sw = 0;
      if (stretch) {
        sh = r.I16();
        sw = r.I16();
      }
      const int32_t sy = r.I16();
      const int32_t sx = r.I16();
      // The reserved word lies between the source and the destination; left unread, it would shift
      // the four values after it.
      if (no_bitmap) r.I16();
      const int32_t dh = r.I16();
      const int32_t dw = r.I16();
      const int32_t dy = r.I16();
      const int32_t dx = r.I16();
      // A plain copy does not scale, so its source size is the destination's. That lets both
      // records become the same operation.
      if (!stretch) {
        sh = dh;
        sw = dw;
      }
      if (no_bitmap) {
        rec.args[0] = dx;
        rec.args[1] = dy;
        rec.args[2] = dw;
        rec.args[3] = dh;
      } else {
        // The same order of args that the kStretchDib case fills, so one consumer can handle both.
        const int32_t a[8] = {dx, dy, dw, dh, sx, sy, sw, sh};
        std::copy(std::begin(a), std::end(a), rec.args);
        if (!r.ok()) return false;
        rec.bitmap = DecodeDib(r.Rest(), budget.pixels);
      }
      break;
    }
    // An unfamiliar record is kept with its function number and no arguments, and so does not end
    // the parse.
    default: rec.op = WmfOp::Unknown; break;
  }
  return r.ok();
}

// One channel of a bit-field pixel, scaled to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  explicit Channel(uint32_t m) : mask(m) {
    // countr_zero of 0 is 32, and shifting a 32-bit value by that is undefined. An empty mask
    // therefore stops here with bits at 0, and Of returns 0 for it.
    if (m == 0) return;
    shift = std::countr_zero(m);
    bits = std::min(std::popcount(m >> shift), 8);
  }
  uint32_t Of(uint32_t pixel) const {
    if (bits == 0) return 0;
    const uint32_t v = (pixel & mask) >> shift;
    const uint32_t max = (uint32_t(1) << bits) - 1;
    // Spreads the channel over the full range: of a 5-bit value, 31 gives 255 and 16 gives 16 *
    // 255 / 31 = 131.
    return std::min<uint32_t>(v, max) * 255 / max;
  }
};

// Packs 0xAARRGGBB with full alpha. Each argument must be at most 255, or it would spill into the
// channel above it.
uint32_t Opaque(uint32_t r, uint32_t g, uint32_t b) { return 0xFF000000u | r << 16 | g << 8 | b; }

// The run-length forms: pixel indices into `out` (top row first), within it.
void DecodeRle(std::span<const uint8_t> data, int bits, int width, int height, bool bottom_up,
               std::vector<uint8_t>& out) {
  // The data is a series of byte pairs. A count above 0 repeats the code's index that many times;
  // a count of 0 makes the code an escape: 0 ends the row, 1 ends the bitmap, 2 moves the
  // position, and anything higher announces that many literal indices.
  size_t i = 0;
  int x = 0, y = 0;  // y counts rows in file order
  auto put = [&](uint8_t index) {
    // A move can place x or y past the edge; nothing is written there.
    if (x >= width || y >= height) return;
    // In a bottom-up bitmap of height 10, file row 0 goes to output row 9.
    const int row = bottom_up ? height - 1 - y : y;
    out[size_t(row) * size_t(width) + size_t(x)] = index;
  };
  while (i + 1 < data.size() && y < height) {
    const uint8_t count = data[i];
    const uint8_t code = data[i + 1];
    i += 2;
    if (count > 0) {
      // With 4 bits the code holds two indices used in turn, high half first: count 5 with code
      // 0x12 gives 1, 2, 1, 2, 1. A run stops at the row's edge and does not wrap.
      for (int k = 0; k < count && x < width; ++k, ++x)
        put(bits == 8 ? code : uint8_t(k % 2 == 0 ? code >> 4 : code & 15));
      continue;
    }
    if (code == 0) {
      x = 0;
      ++y;
    } else if (code == 1) {
      break;
    } else if (code == 2) {
      // The two bytes after the escape move right and on by whole rows. Pixels passed over keep
      // the index 0 that DecodeDib filled in.
      if (i + 1 >= data.size()) break;
      x += data[i];
      y += data[i + 1];
      i += 2;
    } else {
      // Literal indices take a byte each, or half a byte in the 4-bit form, where 5 of them need 3
      // bytes.
      const size_t bytes = bits == 8 ? code : (size_t(code) + 1) / 2;
      if (i + bytes > data.size()) break;
      for (int k = 0; k < code && x < width; ++k, ++x) {
        const uint8_t b = data[i + (bits == 8 ? size_t(k) : size_t(k) / 2)];
        put(bits == 8 ? b : uint8_t(k % 2 == 0 ? b >> 4 : b & 15));
      }
      // Literals are padded to a whole word, so 3 bytes advance by 4. The step is taken from
      // `bytes` because the loop may have stopped early at the row's edge; if the padding leads
      // past the end, the outer condition stops the loop.
      i += (bytes + 1) & ~size_t(1);
    }
  }
}

}  // namespace

bool IsPlaceableMetafile(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && (uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                               uint32_t(bytes[3]) << 24) == kPlaceableMetafileKey;
}

// Decodes a packed bitmap, that is header, optional channel masks, colour table and pixels, into
// 0xAARRGGBB values with the top row first. A form it does not handle, or data that is too short,
// gives no value. The budget is charged only once the bitmap is accepted, so a refused one costs
// nothing.
std::optional<WmfBitmap> DecodeDib(std::span<const uint8_t> bytes, uint64_t& pixel_budget) {
  ByteReader r(bytes);
  const uint32_t header_size = r.U32();
  int64_t width = 0, height = 0;
  uint16_t bit_count = 0;
  uint32_t compression = 0, colors_used = 0;
  size_t color_entry = 4;
  uint32_t masks[3] = {0, 0, 0};
  // The old 12-byte header has unsigned 16-bit sides, no compression field and 3-byte colour
  // entries.
  if (header_size == 12) {
    width = r.U16();
    height = r.U16();
    r.U16();
    bit_count = r.U16();
    color_entry = 3;
  } else if (header_size >= 40 && header_size <= 124) {
    width = r.I32();
    height = r.I32();
    r.U16();
    bit_count = r.U16();
    compression = r.U32();
    r.Skip(12);  // image size, resolution
    colors_used = r.U32();
    r.U32();
    // From 52 bytes on the header contains the masks itself. A shorter one with compression 3 has
    // them right after it, where they are read below.
    if (header_size >= 52) {
      masks[0] = r.U32();
      masks[1] = r.U32();
      masks[2] = r.U32();
    }
    if (!r.ok()) return std::nullopt;
    // Passes the header fields not used here, so that reading resumes right behind the header: one
    // of 124 bytes leaves 72.
    r.Skip(header_size - (header_size >= 52 ? 52 : 40));
    if (compression == 3 && header_size < 52) {
      masks[0] = r.U32();
      masks[1] = r.U32();
      masks[2] = r.U32();
    }
  } else {
    return std::nullopt;
  }
  if (!r.ok()) return std::nullopt;
  // A positive height means the bottom row is stored first, a negative one the top row. The 64-bit
  // type lets even the smallest 32-bit value be negated.
  const bool bottom_up = height > 0;
  height = height < 0 ? -height : height;
  if (width <= 0 || height <= 0 || width > kMaxBitmapSide || height > kMaxBitmapSide) return std::nullopt;
  if (bit_count != 1 && bit_count != 4 && bit_count != 8 && bit_count != 16 && bit_count != 24 && bit_count != 32)
    return std::nullopt;
  const bool rle = compression == 1 || compression == 2;
  // 1 and 2 are the run-length forms for 8 and 4 bits, and 3 means explicit channel masks.
  if (compression > 3 || (compression == 1 && bit_count != 8) || (compression == 2 && bit_count != 4) ||
      (compression == 3 && bit_count != 16 && bit_count != 32))
    return std::nullopt;
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  // Compared with what the whole picture has left, before any pixel memory is allocated.
  if (pixels > pixel_budget) return std::nullopt;

  // The colour table.
  std::vector<uint32_t> palette;
  // A 4-bit image has 16 entries unless the header gives its own count. Images above 8 bits may
  // carry a table as well, and it has to be read to reach the pixels.
  size_t table = bit_count <= 8 ? (size_t(1) << bit_count) : 0;
  if (colors_used != 0) table = colors_used;
  if (table > r.left() / color_entry) return std::nullopt;
  for (size_t i = 0; i < table; ++i) {
    // Entries are stored blue, green, red. The declarators are evaluated from left to right, which
    // keeps the reads in that order.
    const uint8_t b = r.U8(), g = r.U8(), rr = r.U8();
    if (color_entry == 4) r.U8();
    palette.push_back(Opaque(rr, g, b));
  }
  if (!r.ok()) return std::nullopt;
  // A pixel may name an index beyond a short table; it becomes opaque black.
  auto color_of = [&](size_t index) { return index < palette.size() ? palette[index] : 0xFF000000u; };

  WmfBitmap out;
  out.width = int(width);
  out.height = int(height);
  const std::span<const uint8_t> data = r.Rest();
  if (rle) {
    // Filled with 0 because run-length data may skip pixels or end early.
    std::vector<uint8_t> indices(size_t(pixels), 0);
    DecodeRle(data, bit_count, out.width, out.height, bottom_up, indices);
    pixel_budget -= pixels;
    out.pixels.resize(size_t(pixels));
    for (size_t i = 0; i < indices.size(); ++i) out.pixels[i] = color_of(indices[i]);
    return out;
  }
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 * 4 gives 16
  // bytes.
  const uint64_t stride = (uint64_t(width) * bit_count + 31) / 32 * 4;
  // All rows must be present, which is why the loops below index into a line without bounds
  // checks.
  if (stride * uint64_t(height) > data.size()) return std::nullopt;
  pixel_budget -= pixels;
  out.pixels.resize(size_t(pixels));
  if (compression != 3) {
    // Without explicit masks a 16-bit pixel is 5 bits per channel, and a 32-bit one is 8 per
    // channel with its top byte ignored.
    if (bit_count == 16) {
      masks[0] = 0x7C00;
      masks[1] = 0x03E0;
      masks[2] = 0x001F;
    } else {
      masks[0] = 0xFF0000;
      masks[1] = 0x00FF00;
      masks[2] = 0x0000FF;
    }
  }
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]);
  for (int64_t row = 0; row < height; ++row) {
    const uint8_t* line = data.data() + size_t(stride) * size_t(row);
    uint32_t* dest = out.pixels.data() + size_t(bottom_up ? height - 1 - row : row) * size_t(width);
    for (int64_t x = 0; x < width; ++x) {
      uint32_t color = 0;
      switch (bit_count) {
        // The leftmost pixel is in the highest bit: x = 0 shifts by 7, x = 7 by 0.
        case 1: color = color_of((line[x / 8] >> (7 - x % 8)) & 1); break;
        case 4: color = color_of((line[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 15); break;
        case 8: color = color_of(line[x]); break;
        case 16: {
          const uint32_t v = uint32_t(line[2 * x] | line[2 * x + 1] << 8);
          color = Opaque(red.Of(v), green.Of(v), blue.Of(v));
          break;
        }
        case 24: color = Opaque(line[3 * x + 2], line[3 * x + 1], line[3 * x]); break;
        case 32: {
          const uint32_t v = uint32_t(line[4 * x]) | uint32_t(line[4 * x + 1]) << 8 | uint32_t(line[4 * x + 2]) << 16 |
                             uint32_t(line[4 * x + 3]) << 24;
          color = Opaque(red.Of(v), green.Of(v), blue.Of(v));
          break;
        }
      }
      dest[x] = color;
    }
  }
  return out;
}

// Faults in the headers give no value and a reason in `error`, which may be null. Once the headers
// are accepted, a bad record or a reached limit only ends the loop, and the records read so far
// are returned; `complete` is set only when the end record was met. Success clears `error`.
std::optional<WmfPicture> ParseWmf(std::span<const uint8_t> bytes, const WmfLimits& limits, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<WmfPicture> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!IsPlaceableMetafile(bytes)) return fail("not a placeable metafile");
  if (bytes.size() < kPlaceableHeaderSize + kMetaHeaderSize) return fail("metafile headers cut short");
  ByteReader head(bytes);
  head.U32();  // key
  head.U16();  // handle
  WmfPicture picture;
  picture.bounds.left = head.I16();
  picture.bounds.top = head.I16();
  picture.bounds.right = head.I16();
  picture.bounds.bottom = head.I16();
  picture.inch = head.U16();
  head.Skip(6);  // reserved, checksum
  const uint16_t type = head.U16();
  const uint16_t header_words = head.U16();
  head.U16();  // version
  head.U32();  // size in words
  picture.object_count = head.U16();
  head.U32();  // largest record
  head.U16();
  if (!head.ok()) return fail("metafile headers cut short");
  // The header gives its own size in words, which must be 9 for its 18 bytes.
  if ((type != 1 && type != 2) || header_words != kMetaHeaderSize / 2) return fail("bad metafile header");

  Budget budget{limits.max_points, limits.max_text, limits.max_bitmap_pixels};
  size_t pos = kPlaceableHeaderSize + kMetaHeaderSize;
  while (pos < bytes.size()) {
    if (picture.records.size() >= limits.max_records) break;
    if (bytes.size() - pos < kRecordHeaderSize) break;
    ByteReader rh(bytes.subspan(pos, kRecordHeaderSize));
    const uint32_t words = rh.U32();
    const uint16_t function = rh.U16();
    // Fewer than 3 words could not hold the record's header and would make the length passed on
    // below wrap around. The upper bound halves the remaining bytes instead of doubling `words`,
    // which could overflow 32 bits.
    if (words < kRecordHeaderSize / 2 || words > (bytes.size() - pos) / 2) break;
    if (function == kEof) {
      picture.complete = true;
      break;
    }
    const size_t length = size_t(words) * 2;
    WmfRecord rec;
    // A record that does not decode is not stored, and the ones before it are kept.
    if (!DecodeRecord(function, ByteReader(bytes.subspan(pos + kRecordHeaderSize, length - kRecordHeaderSize)), rec,
                      budget))
      break;
    picture.records.push_back(std::move(rec));
    pos += length;
  }
  if (error) error->clear();
  return picture;
}

// The picture's size in pixels at `dpi`, taken from the placeable header's box and its units per
// inch. Gives no value for an empty box or a dpi that is not positive.
std::optional<WmfSize> WmfNaturalSize(const WmfPicture& picture, int dpi) {
  // The box may be stored flipped, with right less than left, so only the distance counts.
  const int64_t w = std::abs(int64_t(picture.bounds.right) - picture.bounds.left);
  const int64_t h = std::abs(int64_t(picture.bounds.bottom) - picture.bounds.top);
  if (w == 0 || h == 0 || dpi <= 0) return std::nullopt;
  // With no units per inch given, dpi stands in for them and one unit becomes one pixel.
  const int64_t inch = picture.inch != 0 ? picture.inch : dpi;
  WmfSize size;
  // Adding half the divisor rounds to the nearest pixel: 1000 units at 1440 per inch and 96 dpi
  // give (96000 + 720) / 1440 = 67. The minimum of 1 keeps a very thin picture from vanishing.
  size.width = int(std::max<int64_t>(1, (w * dpi + inch / 2) / inch));
  size.height = int(std::max<int64_t>(1, (h * dpi + inch / 2) / inch));
  return size;
}

}  // namespace kvdb::formats

// Placeable Windows metafiles (the stored pictures whose first bytes are
// D7 CD C6 9A), parsed into a bounded list of drawing records that a player
// draws. Only the records that drawings of pictures use are decoded; every
// other record is kept as Unknown so that the player skips it.
//
// The bytes are untrusted: every record's length is checked against the bytes
// that are there, every parameter is read inside its record, point counts and
// bitmaps are checked against the record and against fixed budgets, and a
// record that does not fit ends the picture (what came before it is kept).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvdb::formats {

inline constexpr uint32_t kPlaceableMetafileKey = 0x9AC6CDD7;

struct WmfPoint {
  int16_t x = 0;
  int16_t y = 0;
  bool operator==(const WmfPoint&) const = default;
};

struct WmfRect {
  int16_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const WmfRect&) const = default;
};

enum class WmfOp : uint8_t {
  Unknown,
  // state
  SetWindowOrg,
  SetWindowExt,
  SetViewportOrg,
  SetViewportExt,
  OffsetWindowOrg,
  ScaleWindowExt,
  SetMapMode,
  SetBkColor,
  SetBkMode,
  SetTextColor,
  SetTextAlign,
  SetPolyFillMode,
  SetRop2,
  SetStretchBltMode,
  SaveDC,
  RestoreDC,
  IntersectClipRect,
  ExcludeClipRect,
  // objects
  CreatePen,
  CreateBrush,
  CreateFont,
  CreatePatternBrush,
  CreateOther,
  SelectObject,
  DeleteObject,
  // drawing
  MoveTo,
  LineTo,
  Polyline,
  Polygon,
  PolyPolygon,
  Rectangle,
  RoundRect,
  Ellipse,
  Arc,
  Pie,
  Chord,
  TextOut,
  ExtTextOut,
  SetPixel,
  PatBlt,
  StretchDib,
};

struct WmfPen {
  uint16_t style = 0;  // PS_SOLID .. PS_INSIDEFRAME in the low bits
  int16_t width = 0;   // logical units; 0 draws one device pixel
  uint32_t color = 0;  // COLORREF: 0x00BBGGRR
};

struct WmfBrush {
  uint16_t style = 0;  // BS_SOLID 0, BS_NULL 1, BS_HATCHED 2, patterns 3 and 5
  uint32_t color = 0;
  uint16_t hatch = 0;
};

struct WmfFont {
  int16_t height = 0;  // < 0: character height, > 0: cell height, 0: default
  int16_t width = 0;
  int16_t escapement = 0;  // tenths of a degree, counter-clockwise
  int16_t weight = 0;
  bool italic = false, underline = false, strike_out = false;
  uint8_t charset = 0;
  std::string face;  // Windows-1252
};

// A device-independent bitmap decoded to 32-bit 0xAARRGGBB pixels, top row
// first.
struct WmfBitmap {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};

struct WmfRecord {
  WmfOp op = WmfOp::Unknown;
  uint16_t function = 0;  // the record's function number as stored
  // Coordinates and small values, in the order of the op:
  //   SetWindowOrg/Ext, SetViewportOrg/Ext, OffsetWindowOrg, MoveTo, LineTo,
  //   SetPixel: x, y
  //   ScaleWindowExt: xnum, xdenom, ynum, ydenom
  //   Rectangle, Ellipse, IntersectClipRect, ExcludeClipRect: left, top, right, bottom
  //   RoundRect: left, top, right, bottom, corner width, corner height
  //   Arc, Pie, Chord: left, top, right, bottom, xstart, ystart, xend, yend
  //   TextOut, ExtTextOut: x, y, options (ExtTextOut)
  //   PatBlt: x, y, width, height; StretchDib: dest x, y, w, h, src x, y, w, h
  //   SetMapMode, SetBkMode, SetTextAlign, SetPolyFillMode, SetRop2,
  //   SetStretchBltMode, RestoreDC, SelectObject, DeleteObject: value
  int32_t args[8] = {};
  uint32_t color = 0;                   // SetBkColor, SetTextColor, SetPixel; raster op of PatBlt, StretchDib
  std::vector<WmfPoint> points;         // Polyline, Polygon, PolyPolygon
  std::vector<uint16_t> polygon_sizes;  // PolyPolygon
  std::string text;                     // TextOut, ExtTextOut (Windows-1252)
  std::optional<WmfRect> text_rect;     // ExtTextOut with clipping or opaquing
  WmfPen pen;
  WmfBrush brush;
  WmfFont font;
  std::optional<WmfBitmap> bitmap;  // StretchDib, CreatePatternBrush (when decodable)
};

struct WmfPicture {
  WmfRect bounds;     // the picture's frame in logical units
  uint16_t inch = 0;  // logical units per inch (0 when not given)
  uint16_t object_count = 0;
  std::vector<WmfRecord> records;
  bool complete = false;  // the end record was reached
};

struct WmfLimits {
  size_t max_records = 1u << 20;
  size_t max_points = 1u << 20;           // in all records together
  uint64_t max_bitmap_pixels = 1u << 24;  // in all bitmaps together
  size_t max_text = 1u << 20;             // bytes of text in all records together
};

// True when `bytes` begin with the placeable-metafile key.
bool IsPlaceableMetafile(std::span<const uint8_t> bytes);

// Parses a placeable metafile. nullopt when the headers are not there or are
// not sane; `error` then says why. A bad record later on ends the record list
// instead.
std::optional<WmfPicture> ParseWmf(std::span<const uint8_t> bytes, const WmfLimits& limits = {},
                                   std::string* error = nullptr);

// Decodes a packed device-independent bitmap (header, colour table, bits):
// 1, 4, 8, 16, 24 and 32 bits per pixel, uncompressed or bit fields, and the
// 8- and 4-bit run-length forms. nullopt when it is anything else or does not
// fit the bytes or the budget (`pixel_budget` is lowered by what it takes).
std::optional<WmfBitmap> DecodeDib(std::span<const uint8_t> bytes, uint64_t& pixel_budget);

// The picture's natural size in pixels at `dpi` dots per inch (its frame
// measured in its own inch); nullopt when the frame is empty.
struct WmfSize {
  int width = 0;
  int height = 0;
};
std::optional<WmfSize> WmfNaturalSize(const WmfPicture& picture, int dpi = 96);

}  // namespace kvdb::formats

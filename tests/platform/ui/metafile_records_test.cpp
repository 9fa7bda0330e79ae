// Metafiles written record by record and drawn into images, compared pixel by
// pixel with what their records say: the mapping modes, the viewport's origin
// and extent, and the raster operations that no composition mode of the
// painter performs.
#include <gtest/gtest.h>

#include <QImage>
#include <QRect>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/metafile_painter.h"
#include "tests/support/wmf_builder.h"

namespace kvdb::ui {
namespace {

using test::WmfBuilder;

// Each test writes records into a WmfBuilder, has Render paint its bytes into a square image, and
// compares pixels with colours worked out from the records. The frame is as large as the image, so
// one frame unit is one pixel. Records take effect in the order they are added, and objects are
// selected by the number they got on creation, counting from 0. Colours in records have red in the
// low byte, while pixels and expected values have it in the high byte.
constexpr uint32_t kRed = 0x000000FF;  // colour references are 0x00BBGGRR

// Leaves the builder as it was, so a test may render, add more records and render again.
QImage Render(const WmfBuilder& b, int size = 100) {
  const std::vector<uint8_t> bytes = b.Bytes();
  return RenderMetafileBytes(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())),
                             QSize(size, size));
}

// Red where `inside` says, white elsewhere, sampled away from the edges.
void ExpectRedExactly(const QImage& image, const QRect& inside) {
  ASSERT_FALSE(image.isNull());
  for (int y = 2; y < image.height(); y += 4) {
    for (int x = 2; x < image.width(); x += 4) {
      // Points within two pixels of an edge go unchecked, which leaves room for rounding. With x
      // from 10 to 29, samples 14 to 26 must be red, 6 and 34 white, and 10 and 30 are skipped.
      const QRect inner = inside.adjusted(2, 2, -2, -2), outer = inside.adjusted(-2, -2, 2, 2);
      const QRgb c = image.pixel(x, y) & 0xFFFFFF;
      if (inner.contains(x, y)) {
        EXPECT_EQ(c, 0xFF0000u) << "at " << x << "," << y;
      } else if (!outer.contains(x, y)) {
        EXPECT_EQ(c, 0xFFFFFFu) << "at " << x << "," << y;
      }
    }
  }
}

TEST(MetafileRecords, MappingModesAndTheViewportPlaceWhatIsDrawn) {
  struct Case {
    const char* what;
    uint16_t mode;
    // Parameters go in reverse of the usual call order, so y comes before x and height before
    // width.
    std::vector<std::vector<uint16_t>> setup;  // (function, words...)
    int16_t l, t, r, b;                        // the rectangle, logical
    QRect expected;                            // where it shows, in pixels
  };
  auto W = WmfBuilder::W;
  // At 96 units to the inch, 1500 twips is 1500 / 1440 * 96 = 100 pixels. Ten hundredths of an
  // inch is 9.6 pixels, near enough to 10 for the skipped band. A window 100 wide and 50 high on a
  // 100 by 100 viewport gives scales 1 and 2: the isotropic mode uses 1 for both axes, the
  // anisotropic one doubles the height.
  const Case cases[] = {
      {"text: one logical unit is one unit of the frame",
       1,
       {{0x020B, W(-10), W(-20)}},
       0,
       0,
       20,
       20,
       QRect(20, 10, 20, 20)},
      {"low English: hundredths of an inch, y up", 4, {}, 10, -50, 30, -70, QRect(10, 50, 20, 20)},
      {"twips at 96 units to the inch", 6, {}, 1500, -300, 3000, -1500, QRect(100, 20, 100, 80)},
      {"the viewport's origin moves the drawing", 8, {{0x020D, W(50), W(40)}}, 0, 0, 20, 20, QRect(40, 50, 20, 20)},
      {"the viewport's extent scales it", 8, {{0x020E, W(50), W(50)}}, 0, 0, 80, 40, QRect(0, 0, 40, 20)},
      {"isotropic: the smaller scale both ways",
       7,
       {{0x020C, W(50), W(100)}, {0x020E, W(100), W(100)}},
       0,
       0,
       40,
       40,
       QRect(0, 0, 40, 40)},
      {"anisotropic: each axis its own scale",
       8,
       {{0x020C, W(50), W(100)}, {0x020E, W(100), W(100)}},
       0,
       0,
       40,
       40,
       QRect(0, 0, 40, 80)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The twips rectangle reaches x = 200, beyond a 100 pixel image.
    const int size = c.mode == 6 ? 200 : 100;
    WmfBuilder b(0, 0, int16_t(size), int16_t(size), 96);
    // The mode goes before the extents, because Windows ignores extents set under a fixed mode.
    b.Record(0x0103, {c.mode});
    for (const auto& words : c.setup) b.Record(words[0], std::vector<uint16_t>(words.begin() + 1, words.end()));
    // Pen style 5 draws no outline, so what shows is the brush's fill alone. The pen is object 0
    // and the brush object 1.
    b.Pen(5, 0, 0).Select(0).Brush(0, kRed).Select(1).Rectangle(c.l, c.t, c.r, c.b);
    ExpectRedExactly(Render(b, size), c.expected);
  }
}

// A bitmap of one pixel: a packed 24-bit device-independent bitmap.
std::vector<uint8_t> OnePixel(uint32_t rgb) {
  // Fields left at zero mean no compression and no palette, so the pixel follows the 40 byte
  // header directly.
  std::vector<uint8_t> dib(40, 0);
  dib[0] = 40;
  dib[4] = 1;   // width
  dib[8] = 1;   // height
  dib[12] = 1;  // planes
  dib[14] = 24;
  // Pixels are stored blue, green, red.
  dib.push_back(uint8_t(rgb));
  dib.push_back(uint8_t(rgb >> 8));
  dib.push_back(uint8_t(rgb >> 16));
  // Rows are padded to a multiple of four bytes, and three bytes of pixel need one more.
  dib.push_back(0);
  return dib;
}

TEST(MetafileRecords, RasterOperationsWorkOnEachBit) {
  // Destination, pattern (the brush) and source, as 0xRRGGBB.
  constexpr uint32_t D = 0xF0A050, P = 0x3C66CC, S = 0x0FF00F;
  struct Case {
    const char* what;
    uint32_t rop;
    bool with_source;
    uint32_t expected;
  };
  // The byte above the low word is a truth table: apply the operation to 0xF0 for pattern, 0xCC
  // for source and 0xAA for destination. Pattern XOR destination gives 0xF0 ^ 0xAA = 0x5A. With
  // the colours here it yields 0xCCC69C. The mask drops the top byte that ~ sets.
  const Case cases[] = {
      {"pattern invert", 0x005A0049, false, (P ^ D) & 0xFFFFFF},
      {"destination invert", 0x00550009, false, ~D & 0xFFFFFF},
      {"source AND destination", 0x008800C6, true, S & D},
      {"source OR destination", 0x00EE0086, true, S | D},
      {"source XOR destination", 0x00660046, true, S ^ D},
      {"inverted source", 0x00330008, true, ~S & 0xFFFFFF},
      {"source AND NOT destination", 0x00440328, true, S & ~D & 0xFFFFFF},
      {"NOT (source OR destination)", 0x001100A6, true, ~(S | D) & 0xFFFFFF},
      {"pattern AND source", 0x00C000CA, true, P & S},
      {"NOT source OR destination", 0x00BB0226, true, (~S | D) & 0xFFFFFF},
  };
  // Swaps red and blue for a colour reference: 0xF0A050 becomes 0x50A0F0.
  auto bgr = [](uint32_t rgb) { return (rgb >> 16 & 0xFF) | (rgb & 0xFF00) | (rgb & 0xFF) << 16; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WmfBuilder b(0, 0, 40, 40, 96);
    // Fills past the 40 unit frame, so the operation finds D at every pixel.
    b.Pen(5, 0, 0).Select(0).Brush(0, bgr(D)).Select(1).Rectangle(0, 0, 41, 41);
    b.Brush(0, bgr(P)).Select(2);
    if (c.with_source) {
      const std::vector<uint8_t> dib = OnePixel(S);
      // Stretches the single source pixel over 20 by 20 pixels at (10, 10). The two halves of the
      // operation code come first, low word before high.
      b.Record(0x0F43, {WmfBuilder::Lo(c.rop), WmfBuilder::Hi(c.rop), 0, 1, 1, 0, 0, 20, 20, 10, 10}, dib);
    } else {
      // Without a source the record carries just the code, height, width, y and x.
      b.Record(0x061D, {WmfBuilder::Lo(c.rop), WmfBuilder::Hi(c.rop), 20, 20, 10, 10});
    }
    const QImage image = Render(b, 40);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixel(20, 20) & 0xFFFFFF, c.expected) << std::hex << (image.pixel(20, 20) & 0xFFFFFF);
    EXPECT_EQ(image.pixel(5, 5) & 0xFFFFFF, D) << "outside the operation's rectangle";
  }
}

}  // namespace
}  // namespace kvdb::ui

namespace kvdb::ui {
namespace {

TEST(MetafileRecords, ThePensRasterModeCombinesWhatItCovers) {
  constexpr uint32_t D = 0xF0A050, P = 0x3C66CC;
  struct Case {
    const char* what;
    uint16_t mode;
    uint32_t expected;
  };
  // Mode minus one is the truth table of the operation on 1100 for the pen and 1010 for the
  // destination: XOR gives 0110, which is 6, hence mode 7.
  const Case cases[] = {
      {"black", 1, 0x000000},
      {"inverted pen", 4, ~P & 0xFFFFFF},
      {"inverted destination", 6, ~D & 0xFFFFFF},
      {"pen XOR destination", 7, P ^ D},
      {"pen AND destination", 9, P & D},
      {"destination kept", 11, D},
      {"pen OR destination", 15, P | D},
      {"NOT (pen OR destination)", 2, ~(P | D) & 0xFFFFFF},
      {"pen copied", 13, P},
  };
  auto bgr = [](uint32_t rgb) { return (rgb >> 16 & 0xFF) | (rgb & 0xFF00) | (rgb & 0xFF) << 16; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WmfBuilder b(0, 0, 40, 40, 96);
    b.Pen(5, 0, 0).Select(0).Brush(0, bgr(D)).Select(1).Rectangle(0, 0, 41, 41);
    // The mode is set after the background is painted, so D itself is plainly copied. With no
    // outline, the "pen" colour in these cases is the brush's.
    b.Brush(0, bgr(P)).Select(2).Record(0x0104, {c.mode}).Rectangle(10, 10, 30, 30);
    const QImage image = Render(b, 40);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixel(20, 20) & 0xFFFFFF, c.expected) << std::hex << (image.pixel(20, 20) & 0xFFFFFF);
    EXPECT_EQ(image.pixel(5, 5) & 0xFFFFFF, D) << "outside the shape";
  }
}

TEST(MetafileRecords, ALineDrawnTwiceInXorModeLeavesNoTrace) {
  WmfBuilder b(0, 0, 40, 40, 96);
  b.Pen(0, 3, 0x00336699).Select(0).Record(0x0104, {7});
  b.MoveTo(2, 20).LineTo(38, 20);
  const QImage once = Render(b, 40);
  // Guards against a painter that draws nothing, which would pass the check below.
  EXPECT_NE(once.pixel(20, 20) & 0xFFFFFF, 0xFFFFFFu) << "the line shows";
  // The builder still holds the first line, so this adds a second pass. MoveTo is needed because
  // LineTo left the position at the far end. White XOR a colour twice is white again, provided
  // both passes cover the same pixels fully.
  b.MoveTo(2, 20).LineTo(38, 20);
  const QImage twice = Render(b, 40);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(twice.pixel(x, y) & 0xFFFFFF, 0xFFFFFFu) << "at " << x << "," << y;
}

}  // namespace
}  // namespace kvdb::ui

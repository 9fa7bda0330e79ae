// Placeable metafiles: records decoded in the drawing call's order, headers
// and record lengths checked against the bytes, bitmaps decoded within their
// budget.
#include "platform/formats/wmf.h"

#include <gtest/gtest.h>

#include "tests/support/wmf_builder.h"

namespace kvdb::formats {
namespace {

using test::MakeDib24;
using test::WmfBuilder;

// A refusal has to come with a message, so this wrapper checks that `error` was filled when no
// picture comes back. That check does not end the test, so callers still ASSERT on the result
// before using it.
std::optional<WmfPicture> Parse(const std::vector<uint8_t>& bytes, const WmfLimits& limits = {}) {
  std::string error;
  auto picture = ParseWmf(bytes, limits, &error);
  if (!picture) {
    EXPECT_FALSE(error.empty());
  }
  return picture;
}

// Nothing here checks n against the record, so it must not exceed the slots in args.
std::vector<int32_t> Args(const WmfRecord& r, int n) { return std::vector<int32_t>(r.args, r.args + n); }

// Box records store their parameters in the reverse of the drawing call. The round rectangle
// written raw below goes in as 16, 15, 4, 3, 2, 1 and must come out as 1, 2, 3, 4, 15, 16.
TEST(WmfParse, RecordsInCallOrder) {
  WmfBuilder b(-10, -20, 990, 480, 1440, 4);
  b.WindowOrg(-10, -20)
      .WindowExt(1000, 500)
      .Pen(0x0102, 3, 0x000000FF)
      .Brush(2, 0x00FF0000, 4)
      .Font(-40, 700, "Arial", true)
      .Select(1)
      .Rectangle(1, 2, 3, 4)
      .Ellipse(5, 6, 7, 8)
      .Polygon({{0, 0}, {10, 0}, {5, -7}})
      .Polyline({{1, 1}, {2, 2}})
      .MoveTo(11, 12)
      .LineTo(13, 14)
      .TextOut(20, 30, "abc")
      .ExtTextOut(40, 50, "\xE9t\xE9")
      .Record(0x081A, {WmfBuilder::W(-8), 7, 6, 5, 4, 3, 2, 1})  // pie: yend, xend, ystart, xstart, b, r, t, l
      .Record(0x061C, {16, 15, 4, 3, 2, 1})                      // round rect: h, w, b, r, t, l
      .Delete(1)
      .SaveDC()
      .RestoreDC(-1);
  const auto picture = Parse(b.Bytes());
  ASSERT_TRUE(picture);
  EXPECT_TRUE(picture->complete);
  EXPECT_EQ(picture->bounds, (WmfRect{-10, -20, 990, 480}));
  EXPECT_EQ(picture->inch, 1440);
  EXPECT_EQ(picture->object_count, 4);
  const auto& r = picture->records;
  // One record for each builder call; the ASSERT also guards the indexing below.
  ASSERT_EQ(r.size(), 19u);
  EXPECT_EQ(r[0].op, WmfOp::SetWindowOrg);
  EXPECT_EQ(Args(r[0], 2), (std::vector<int32_t>{-10, -20}));
  EXPECT_EQ(Args(r[1], 2), (std::vector<int32_t>{1000, 500}));
  EXPECT_EQ(r[2].op, WmfOp::CreatePen);
  EXPECT_EQ(r[2].pen.style, 0x0102);
  EXPECT_EQ(r[2].pen.width, 3);
  EXPECT_EQ(r[2].pen.color, 0x000000FFu);
  EXPECT_EQ(r[3].op, WmfOp::CreateBrush);
  EXPECT_EQ(r[3].brush.style, 2);
  EXPECT_EQ(r[3].brush.color, 0x00FF0000u);
  EXPECT_EQ(r[3].brush.hatch, 4);
  EXPECT_EQ(r[4].op, WmfOp::CreateFont);
  EXPECT_EQ(r[4].font.height, -40);
  EXPECT_EQ(r[4].font.weight, 700);
  EXPECT_TRUE(r[4].font.italic);
  EXPECT_EQ(r[4].font.face, "Arial");
  EXPECT_EQ(r[5].op, WmfOp::SelectObject);
  EXPECT_EQ(r[5].args[0], 1);
  EXPECT_EQ(r[6].op, WmfOp::Rectangle);
  EXPECT_EQ(Args(r[6], 4), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(r[7].op, WmfOp::Ellipse);
  EXPECT_EQ(Args(r[7], 4), (std::vector<int32_t>{5, 6, 7, 8}));
  EXPECT_EQ(r[8].op, WmfOp::Polygon);
  EXPECT_EQ(r[8].points, (std::vector<WmfPoint>{{0, 0}, {10, 0}, {5, -7}}));
  EXPECT_EQ(r[9].op, WmfOp::Polyline);
  EXPECT_EQ(r[9].points.size(), 2u);
  EXPECT_EQ(Args(r[10], 2), (std::vector<int32_t>{11, 12}));
  EXPECT_EQ(r[11].op, WmfOp::LineTo);
  EXPECT_EQ(Args(r[11], 2), (std::vector<int32_t>{13, 14}));
  EXPECT_EQ(r[12].op, WmfOp::TextOut);
  EXPECT_EQ(r[12].text, "abc");
  EXPECT_EQ(Args(r[12], 2), (std::vector<int32_t>{20, 30}));
  EXPECT_EQ(r[13].op, WmfOp::ExtTextOut);
  // Text keeps its single-byte codes; 0xE9 is not turned into UTF-8 here.
  EXPECT_EQ(r[13].text, "\xE9t\xE9");
  EXPECT_EQ(Args(r[13], 2), (std::vector<int32_t>{40, 50}));
  EXPECT_EQ(r[14].op, WmfOp::Pie);
  // The first stored word, -8, ends up last and still negative, so 16-bit parameters are
  // sign-extended into the 32-bit args.
  EXPECT_EQ(Args(r[14], 8), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, -8}));
  EXPECT_EQ(r[15].op, WmfOp::RoundRect);
  EXPECT_EQ(Args(r[15], 6), (std::vector<int32_t>{1, 2, 3, 4, 15, 16}));
  EXPECT_EQ(r[16].op, WmfOp::DeleteObject);
  EXPECT_EQ(r[17].op, WmfOp::SaveDC);
  EXPECT_EQ(r[18].op, WmfOp::RestoreDC);
  EXPECT_EQ(r[18].args[0], -1);
}

TEST(WmfParse, UnknownRecordsAreKeptAndSkipped) {
  WmfBuilder b(0, 0, 10, 10);
  b.Record(0x0626, {1, 2, 3, 4}).Rectangle(0, 0, 5, 5);
  const auto picture = Parse(b.Bytes());
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->records.size(), 2u);
  EXPECT_EQ(picture->records[0].op, WmfOp::Unknown);
  // The raw function number survives, so a caller can still tell which record was not understood.
  // The rectangle after it shows that the record's own length was used to step over it.
  EXPECT_EQ(picture->records[0].function, 0x0626);
  EXPECT_EQ(picture->records[1].op, WmfOp::Rectangle);
}

TEST(WmfParse, BadHeadersAreRefused) {
  const std::vector<uint8_t> good = WmfBuilder(0, 0, 10, 10).Bytes();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Changes one byte in a copy of the good file, so each such case has a single defect.
  auto with = [&](size_t at, uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  // The placeable header takes 22 bytes and the metafile header 18, so 39 bytes is one short of
  // both. Offsets 22 and 24 are the first bytes of the metafile header's type and size fields.
  const Case cases[] = {
      {"empty", {}},
      {"key only", {0xD7, 0xCD, 0xC6, 0x9A}},
      {"other key", with(3, 0x9B)},
      {"placeable header only", std::vector<uint8_t>(good.begin(), good.begin() + 22)},
      {"metafile header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 39)},
      {"bad metafile type", with(22, 7)},
      {"bad header size", with(24, 10)},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseWmf(c.bytes)) << c.name;
}

TEST(WmfParse, RecordLengthsAreCheckedAgainstTheBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;  // placed after one good rectangle
  };
  // The size is written as given, whatever the parameters' real length, so a case can state a
  // false one. It counts 16-bit words including the three of the record header: four parameter
  // bytes make an honest size of 5.
  auto rec = [](uint32_t words, uint16_t function, std::vector<uint8_t> params) {
    std::vector<uint8_t> out;
    WmfBuilder::Put32(out, words);
    WmfBuilder::Put16(out, function);
    out.insert(out.end(), params.begin(), params.end());
    return out;
  };
  // Some cases lie about the record's size, others have an honest size but contents that need
  // more. A polygon in 6 words has room for its count and one point, yet claims 100; 0xFF, 0xFF is
  // a count of -1. The extended text with option 4 announces a rectangle, but its 7 words end
  // right after the options.
  const Case cases[] = {
      {"size below the record header", rec(2, 0x041B, {0, 0})},
      {"size past the end", rec(1000, 0x041B, {1, 0, 1, 0, 1, 0, 1, 0})},
      {"huge size", rec(0xFFFFFFFF, 0x041B, {1, 0})},
      {"rectangle short of parameters", rec(5, 0x041B, {1, 0, 2, 0})},
      {"polygon count past the record", rec(6, 0x0324, {100, 0, 1, 0, 1, 0})},
      {"negative polygon count", rec(4, 0x0324, {0xFF, 0xFF})},
      {"poly-polygon sizes past the record", rec(6, 0x0538, {2, 0, 200, 0, 200, 0})},
      {"text longer than the record", rec(6, 0x0521, {50, 0, 'a', 'b', 0, 0})},
      {"extended text longer than the record", rec(8, 0x0A32, {0, 0, 0, 0, 40, 0, 0, 0, 'x', 'y'})},
      {"extended text rectangle cut short", rec(7, 0x0A32, {0, 0, 0, 0, 1, 0, 4, 0})},
      {"font cut short", rec(5, 0x02FB, {1, 0, 2, 0})},
      {"pen cut short", rec(4, 0x02FA, {0, 0})},
      {"record header cut short", {3, 0, 0}},
  };
  for (const Case& c : cases) {
    WmfBuilder b(0, 0, 10, 10);
    b.Rectangle(0, 0, 5, 5).Raw(c.record);
    const auto picture = ParseWmf(b.Bytes(false));
    // A bad record does not refuse the file: what was decoded before it is kept, and `complete`
    // turns false.
    ASSERT_TRUE(picture) << c.name;
    EXPECT_FALSE(picture->complete) << c.name;
    ASSERT_EQ(picture->records.size(), 1u) << c.name;
    EXPECT_EQ(picture->records[0].op, WmfOp::Rectangle) << c.name;
  }
}

TEST(WmfParse, BudgetsBoundRecordsPointsAndText) {
  WmfBuilder b(0, 0, 10, 10);
  for (int i = 0; i < 10; ++i) b.Polyline({{0, 0}, {1, 1}, {2, 2}});
  b.TextOut(0, 0, "0123456789");
  // The limits are reset between checks so that one applies at a time. The ten polylines hold 3
  // points each: with 7 allowed, two use 6 and the third would need 9, so it is dropped whole
  // rather than cut.
  WmfLimits limits;
  limits.max_records = 4;
  EXPECT_EQ(ParseWmf(b.Bytes(), limits)->records.size(), 4u);
  limits = WmfLimits{};
  limits.max_points = 7;
  EXPECT_EQ(ParseWmf(b.Bytes(), limits)->records.size(), 2u);
  limits = WmfLimits{};
  // The text has 10 characters, one over the limit, so the ten polylines remain and the text is
  // left out.
  limits.max_text = 9;
  const auto picture = ParseWmf(b.Bytes(), limits);
  EXPECT_EQ(picture->records.size(), 10u);
  EXPECT_FALSE(picture->complete);
}

TEST(WmfParse, StretchedBitmapIsDecoded) {
  // Colour encodes position, so swapped rows, columns or channels would show. At x 2, y 1 it is
  // 0x200010, found at index 1 * 3 + 2 = 5 with full alpha added.
  const auto dib = MakeDib24(3, 2, [](int x, int y) { return uint32_t(x * 0x100000 + y * 0x10); });
  WmfBuilder b(0, 0, 100, 100);
  b.StretchDib(10, 20, 30, 40, 3, 2, dib);
  const auto picture = Parse(b.Bytes());
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->records.size(), 1u);
  const WmfRecord& r = picture->records[0];
  EXPECT_EQ(r.op, WmfOp::StretchDib);
  EXPECT_EQ(r.color, 0x00CC0020u);
  // Destination x, y, width and height come first, then the same four for the source.
  EXPECT_EQ(Args(r, 8), (std::vector<int32_t>{10, 20, 30, 40, 0, 0, 3, 2}));
  ASSERT_TRUE(r.bitmap);
  EXPECT_EQ(r.bitmap->width, 3);
  EXPECT_EQ(r.bitmap->height, 2);
  EXPECT_EQ(r.bitmap->pixels[0], 0xFF000000u);  // top left
  EXPECT_EQ(r.bitmap->pixels[5], 0xFF200010u);  // bottom right: x 2, y 1
}

// Builds the 40-byte DIB header. A negative height keeps its two's complement bits through the
// cast and marks rows stored top down; `colors` 0 leaves the colour table at the default for the
// bit count.
std::vector<uint8_t> InfoHeader(int32_t w, int32_t h, uint16_t bits, uint32_t compression = 0, uint32_t colors = 0) {
  std::vector<uint8_t> out;
  WmfBuilder::Put32(out, 40);
  WmfBuilder::Put32(out, uint32_t(w));
  WmfBuilder::Put32(out, uint32_t(h));
  WmfBuilder::Put16(out, 1);
  WmfBuilder::Put16(out, bits);
  WmfBuilder::Put32(out, compression);
  WmfBuilder::Put32(out, 0);
  WmfBuilder::Put32(out, 0);
  WmfBuilder::Put32(out, 0);
  WmfBuilder::Put32(out, colors);
  WmfBuilder::Put32(out, 0);
  return out;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(WmfDib, Forms) {
  struct Case {
    const char* name;
    std::vector<uint8_t> dib;
    int width, height;
    std::vector<uint32_t> pixels;  // top row first
  };
  const std::vector<uint8_t> two_colors = {0, 0, 255, 0, 0, 255, 0, 0};  // red, green as BGR0
  // In the first case 0x80 selects green then red for the bottom row, 0x40 red then green for the
  // top one. A height of -1 is reported as 1. The 5-5-5 word 0x7C00 has all five red bits set,
  // giving 0xFF. The fourth byte of a 32-bit pixel, 0x99, is ignored and alpha is 0xFF. The run 2,
  // 1 writes two green pixels; the third is not covered and takes colour 0, red.
  const Case cases[] = {
      {"1 bit, bottom up",
       Cat(Cat(InfoHeader(2, 2, 1, 0, 2), two_colors), {0x80, 0, 0, 0, 0x40, 0, 0, 0}),
       2,
       2,
       {0xFFFF0000, 0xFF00FF00, 0xFF00FF00, 0xFFFF0000}},
      {"8 bit, top down",
       Cat(Cat(InfoHeader(2, -1, 8, 0, 2), two_colors), {1, 0, 0, 0}),
       2,
       1,
       {0xFF00FF00, 0xFFFF0000}},
      {"index outside the table is black",
       Cat(Cat(InfoHeader(1, 1, 8, 0, 2), two_colors), {9, 0, 0, 0}),
       1,
       1,
       {0xFF000000}},
      {"16 bit 5-5-5", Cat(InfoHeader(1, 1, 16), {0x00, 0x7C, 0, 0}), 1, 1, {0xFFFF0000}},
      {"32 bit", Cat(InfoHeader(1, 1, 32), {0x10, 0x20, 0x30, 0x99}), 1, 1, {0xFF302010}},
      {"run-length 8",
       Cat(Cat(InfoHeader(3, 1, 8, 1, 2), two_colors), {2, 1, 0, 0, 0, 1}),
       3,
       1,
       {0xFF00FF00, 0xFF00FF00, 0xFFFF0000}},
      {"core header", {12, 0, 0, 0, 1, 0, 1, 0, 1, 0, 24, 0, 1, 2, 3, 0}, 1, 1, {0xFF030201}},
  };
  for (const Case& c : cases) {
    // The budget is passed by reference and reduced by the pixels decoded: a 2 by 2 bitmap leaves
    // 96.
    uint64_t budget = 100;
    const auto bitmap = DecodeDib(c.dib, budget);
    ASSERT_TRUE(bitmap) << c.name;
    EXPECT_EQ(bitmap->width, c.width) << c.name;
    EXPECT_EQ(bitmap->height, c.height) << c.name;
    EXPECT_EQ(bitmap->pixels, c.pixels) << c.name;
    EXPECT_EQ(budget, 100u - uint64_t(c.width * c.height)) << c.name;
  }
}

TEST(WmfDib, BadBitmapsAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> dib;
  };
  // Each 4-pixel row at 24 bits takes 12 bytes, so four rows need 48 and 47 is one short. The too
  // wide bitmap does bring all its bits, so missing data is not the reason for refusing it. The
  // last case claims 400 pixels in a few run-length bytes, which is why pixels are budgeted by
  // dimensions and not by input size.
  const Case cases[] = {
      {"empty", {}},
      {"unknown header size", Cat({20, 0, 0, 0}, std::vector<uint8_t>(40, 0))},
      {"zero width", Cat(InfoHeader(0, 1, 24), {0, 0, 0, 0})},
      {"zero height", Cat(InfoHeader(1, 0, 24), {0, 0, 0, 0})},
      {"too wide", Cat(InfoHeader(1 << 20, 1, 1), std::vector<uint8_t>(1 << 17, 0))},
      {"odd bit count", Cat(InfoHeader(1, 1, 7), {0, 0, 0, 0})},
      {"bits cut short", Cat(InfoHeader(4, 4, 24), std::vector<uint8_t>(47, 0))},
      {"colour table past the end", Cat(InfoHeader(1, 1, 8, 0, 1000), {0, 0, 0, 0})},
      {"unknown compression", Cat(InfoHeader(1, 1, 24, 9), {0, 0, 0, 0})},
      {"run-length with the wrong depth", Cat(InfoHeader(1, 1, 24, 1), {0, 0, 0, 0})},
      {"over the pixel budget", Cat(InfoHeader(20, 20, 8, 1, 1), {0, 0, 0, 0, 0, 1})},
  };
  for (const Case& c : cases) {
    uint64_t budget = 100;
    EXPECT_FALSE(DecodeDib(c.dib, budget)) << c.name;
    // A refused bitmap costs nothing, so later ones can still use the whole budget.
    EXPECT_EQ(budget, 100u) << c.name;
  }
}

TEST(WmfSize, NaturalSizeFromTheFrame) {
  WmfPicture picture;
  // 1440 units at 1440 per inch make one inch, shown as 96 pixels; 720 units make 48.
  picture.bounds = {0, 0, 1440, 720};
  picture.inch = 1440;
  EXPECT_EQ(WmfNaturalSize(picture)->width, 96);
  EXPECT_EQ(WmfNaturalSize(picture)->height, 48);
  picture.bounds = {100, 100, -100, 50};  // frames given right to left count by their extent
  picture.inch = 0;                       // no inch: logical units are pixels
  EXPECT_EQ(WmfNaturalSize(picture)->width, 200);
  EXPECT_EQ(WmfNaturalSize(picture)->height, 50);
  // Left equals right, so there is no width and no size is given, though the height is 5.
  picture.bounds = {5, 5, 5, 10};
  EXPECT_FALSE(WmfNaturalSize(picture));
}

}  // namespace
}  // namespace kvdb::formats

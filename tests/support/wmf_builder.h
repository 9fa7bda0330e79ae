// Writes small placeable metafiles for tests and seeds: records are added in
// drawing-call order and stored as the format stores them.
#pragma once
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kvdb::test {

// Record and Raw append to body_, and Bytes puts the two headers in front once the sizes are
// known. The calls return the builder so that they can be chained. The object count is written as
// the constructor got it: Pen, Brush and Font do not raise it.
class WmfBuilder {
 public:
  WmfBuilder(int16_t left, int16_t top, int16_t right, int16_t bottom, uint16_t inch = 96, uint16_t objects = 8)
      : left_(left), top_(top), right_(right), bottom_(bottom), inch_(inch), objects_(objects) {}

  // A raw record: its parameter words, then raw bytes padded to a word.
  WmfBuilder& Record(uint16_t function, std::vector<uint16_t> words, const std::vector<uint8_t>& bytes = {}) {
    // The size field counts 16-bit words and includes itself (two words) and the function number
    // (one). WindowOrg has two parameter words, so its size is 3 + 4 / 2 = 5. Odd byte data gets
    // one zero byte first, since a record cannot end in half a word.
    std::vector<uint8_t> params;
    for (uint16_t w : words) Put16(params, w);
    params.insert(params.end(), bytes.begin(), bytes.end());
    if (params.size() % 2) params.push_back(0);
    const uint32_t size = uint32_t(3 + params.size() / 2);
    Put32(body_, size);
    Put16(body_, function);
    body_.insert(body_.end(), params.begin(), params.end());
    max_record_ = std::max(max_record_, size);
    return *this;
  }
  // A record as raw bytes (size and function included), for malformed cases.
  WmfBuilder& Raw(const std::vector<uint8_t>& bytes) {
    // Nothing is padded here and max_record_ stays as it was, so a size claimed inside these bytes
    // does not reach the header.
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  // The format stores these parameters in reverse of the drawing call: WindowOrg(10, 20) writes
  // 20, then 10. Rectangles likewise go bottom, right, top, left.
  WmfBuilder& WindowOrg(int16_t x, int16_t y) { return Record(0x020B, {W(y), W(x)}); }
  WmfBuilder& WindowExt(int16_t x, int16_t y) { return Record(0x020C, {W(y), W(x)}); }
  WmfBuilder& BkMode(uint16_t mode) { return Record(0x0102, {mode}); }
  WmfBuilder& TextColor(uint32_t colorref) { return Record(0x0209, {Lo(colorref), Hi(colorref)}); }
  WmfBuilder& BkColor(uint32_t colorref) { return Record(0x0201, {Lo(colorref), Hi(colorref)}); }
  WmfBuilder& TextAlign(uint16_t align) { return Record(0x012E, {align}); }
  WmfBuilder& Pen(uint16_t style, int16_t width, uint32_t colorref) {
    return Record(0x02FA, {style, W(width), 0, Lo(colorref), Hi(colorref)});
  }
  WmfBuilder& Brush(uint16_t style, uint32_t colorref, uint16_t hatch = 0) {
    return Record(0x02FC, {style, Lo(colorref), Hi(colorref), hatch});
  }
  WmfBuilder& Font(int16_t height, int16_t weight, const std::string& face, bool italic = false) {
    // Eight single-byte font attributes follow the five words, italic being the first; the face
    // name starts right after them and ends with a zero byte.
    std::vector<uint8_t> bytes = {uint8_t(italic), 0, 0, 0, 0, 0, 0, 0};
    bytes.insert(bytes.end(), face.begin(), face.end());
    bytes.push_back(0);
    return Record(0x02FB, {W(height), 0, 0, 0, W(weight)}, bytes);
  }
  WmfBuilder& Select(uint16_t index) { return Record(0x012D, {index}); }
  WmfBuilder& Delete(uint16_t index) { return Record(0x01F0, {index}); }
  WmfBuilder& SaveDC() { return Record(0x001E, {}); }
  WmfBuilder& RestoreDC(int16_t n) { return Record(0x0127, {W(n)}); }
  WmfBuilder& Rectangle(int16_t l, int16_t t, int16_t r, int16_t b) { return Record(0x041B, {W(b), W(r), W(t), W(l)}); }
  WmfBuilder& Ellipse(int16_t l, int16_t t, int16_t r, int16_t b) { return Record(0x0418, {W(b), W(r), W(t), W(l)}); }
  WmfBuilder& IntersectClip(int16_t l, int16_t t, int16_t r, int16_t b) {
    return Record(0x0416, {W(b), W(r), W(t), W(l)});
  }
  WmfBuilder& MoveTo(int16_t x, int16_t y) { return Record(0x0214, {W(y), W(x)}); }
  WmfBuilder& LineTo(int16_t x, int16_t y) { return Record(0x0213, {W(y), W(x)}); }
  WmfBuilder& Poly(uint16_t function, std::initializer_list<std::pair<int16_t, int16_t>> points) {
    // Points are stored x before y, unlike the coordinates of the other records, after a word with
    // their number.
    std::vector<uint16_t> words = {uint16_t(points.size())};
    for (auto [x, y] : points) {
      words.push_back(W(x));
      words.push_back(W(y));
    }
    return Record(function, words);
  }
  WmfBuilder& Polygon(std::initializer_list<std::pair<int16_t, int16_t>> points) { return Poly(0x0324, points); }
  WmfBuilder& Polyline(std::initializer_list<std::pair<int16_t, int16_t>> points) { return Poly(0x0325, points); }
  WmfBuilder& TextOut(int16_t x, int16_t y, const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    // The text is padded here, not left to Record, because y and x follow it and must start on a
    // word. The count keeps the real length: "abc" gives count 3, four text bytes and four
    // coordinate bytes.
    if (bytes.size() % 2) bytes.push_back(0);
    bytes.push_back(uint8_t(y));
    bytes.push_back(uint8_t(uint16_t(y) >> 8));
    bytes.push_back(uint8_t(x));
    bytes.push_back(uint8_t(uint16_t(x) >> 8));
    return Record(0x0521, {uint16_t(text.size())}, bytes);
  }
  WmfBuilder& ExtTextOut(int16_t x, int16_t y, const std::string& text) {
    // Here the position comes before the text. The options word is 0, so no clipping rectangle
    // stands between the count and the characters.
    return Record(0x0A32, {W(y), W(x), uint16_t(text.size()), 0}, std::vector<uint8_t>(text.begin(), text.end()));
  }
  // StretchDIBits of a packed bitmap into the destination rectangle.
  WmfBuilder& StretchDib(int16_t x, int16_t y, int16_t w, int16_t h, int16_t src_w, int16_t src_h,
                         const std::vector<uint8_t>& dib) {
    // The first two words are the raster operation 0x00CC0020 (SRCCOPY), low word first. The
    // following 0 says that the colour table holds RGB values, and the two zeros after the source
    // size are the source origin.
    return Record(0x0F43, {0x0020, 0x00CC, 0, W(src_h), W(src_w), 0, 0, W(h), W(w), W(y), W(x)}, dib);
  }

  std::vector<uint8_t> Bytes(bool with_end = true) const {
    // The end record goes into a copy, so Bytes can be called again or more records added
    // afterwards. Without with_end the file simply stops after the last record.
    std::vector<uint8_t> body = body_;
    if (with_end) {
      Put32(body, 3);
      Put16(body, 0);
    }
    std::vector<uint8_t> out;
    Put32(out, 0x9AC6CDD7);
    Put16(out, 0);
    Put16(out, W(left_));
    Put16(out, W(top_));
    Put16(out, W(right_));
    Put16(out, W(bottom_));
    Put16(out, inch_);
    Put32(out, 0);
    uint16_t checksum = 0;
    // The checksum is the XOR of the ten words written so far, so it has to be computed before
    // anything else is appended.
    for (size_t i = 0; i < out.size(); i += 2) checksum ^= uint16_t(out[i] | out[i + 1] << 8);
    Put16(out, checksum);
    Put16(out, 1);       // in memory
    Put16(out, 9);       // header words
    Put16(out, 0x0300);  // version
    // The file size is in words and covers this nine-word header and the records, but not the 22
    // bytes of the placeable header before it.
    Put32(out, uint32_t(9 + body.size() / 2));
    Put16(out, objects_);
    Put32(out, max_record_);
    Put16(out, 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // Negative coordinates keep their two's complement bits: -1 becomes 0xFFFF.
  static uint16_t W(int v) { return uint16_t(int16_t(v)); }
  static uint16_t Lo(uint32_t v) { return uint16_t(v & 0xFFFF); }
  static uint16_t Hi(uint32_t v) { return uint16_t(v >> 16); }
  static void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
  }
  static void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, uint16_t(v));
    Put16(out, uint16_t(v >> 16));
  }

 private:
  int16_t left_, top_, right_, bottom_;
  uint16_t inch_, objects_;
  // Starts at the size of the end record, three words, which is the largest record of an otherwise
  // empty file.
  uint32_t max_record_ = 3;
  std::vector<uint8_t> body_;
};

// A packed 24-bit bitmap (info header, no colour table), bottom row first as
// stored; `rgb(x, y)` gives 0xRRGGBB with y counted from the top.
template <typename F>
std::vector<uint8_t> MakeDib24(int width, int height, F rgb) {
  std::vector<uint8_t> out;
  WmfBuilder::Put32(out, 40);
  WmfBuilder::Put32(out, uint32_t(width));
  WmfBuilder::Put32(out, uint32_t(height));
  WmfBuilder::Put16(out, 1);
  WmfBuilder::Put16(out, 24);
  // The fields above take 16 bytes; these six zero values fill the header up to the 40 it
  // declares.
  for (int i = 0; i < 6; ++i) WmfBuilder::Put32(out, 0);
  // Rows are padded to a multiple of four bytes: a width of 3 needs 9 bytes and takes 12.
  const int stride = (width * 3 + 3) / 4 * 4;
  for (int row = height - 1; row >= 0; --row) {
    for (int x = 0; x < width; ++x) {
      const uint32_t c = rgb(x, row);
      // Low byte first turns 0xRRGGBB into the stored order blue, green, red.
      out.push_back(uint8_t(c));
      out.push_back(uint8_t(c >> 8));
      out.push_back(uint8_t(c >> 16));
    }
    for (int pad = width * 3; pad < stride; ++pad) out.push_back(0);
  }
  return out;
}

}  // namespace kvdb::test

// libFuzzer target of the placeable-metafile parser and its bitmap decoder:
// any stored picture must parse or be refused without a fault, every record
// kept must lie within the budgets, and bitmaps must hold exactly their
// pixels.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/formats/wmf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvdb::formats;
  const std::span<const uint8_t> bytes(data, size);
  WmfLimits limits;
  limits.max_records = 1 << 14;
  limits.max_points = 1 << 16;
  limits.max_bitmap_pixels = 1 << 20;
  limits.max_text = 1 << 16;
  const auto picture = ParseWmf(bytes, limits);
  if (picture) {
    if (picture->records.size() > limits.max_records) abort();
    size_t points = 0;
    uint64_t pixels = 0;
    for (const WmfRecord& r : picture->records) {
      points += r.points.size();
      if (r.op == WmfOp::PolyPolygon) {
        size_t sum = 0;
        for (uint16_t n : r.polygon_sizes) sum += n;
        if (sum != r.points.size()) abort();
      }
      if (r.bitmap) {
        if (r.bitmap->width <= 0 || r.bitmap->height <= 0) abort();
        if (r.bitmap->pixels.size() != size_t(r.bitmap->width) * size_t(r.bitmap->height)) abort();
        pixels += r.bitmap->pixels.size();
      }
    }
    if (points > limits.max_points || pixels > limits.max_bitmap_pixels) abort();
    (void)WmfNaturalSize(*picture);
  }
  // The bitmap decoder on its own, as a pattern brush's or a blit's bitmap.
  uint64_t budget = 1 << 20;
  if (auto bitmap = DecodeDib(bytes, budget))
    if (bitmap->pixels.size() != size_t(bitmap->width) * size_t(bitmap->height)) abort();
  return 0;
}

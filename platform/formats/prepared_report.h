// Prepared reports saved from the preview and opened in it again: the
// finished pages with everything drawn on them, in a file of Korvalo's own
// (".kvrp"). Plain C++: the report layer turns its pages into this form and
// back, and the fuzz target reads files without Qt.
//
// The file. Numbers are little-endian; f64 is an IEEE double.
//
//   file     magic     8 bytes  "KVREPRT" and a 0 byte
//            version   u16      1
//            reserved  u16      0
//            name      string   the report's name
//            pages     u32      the number of pages, then each page
//   page     width     f64      mm, as laid out (landscape pages are wider
//            height    f64      mm  than high)
//            items     u32      the number of items, then each item in the
//                               order they are drawn
//   item     kind      u8       0 text, 1 line, 2 rectangle, 3 picture,
//                               4 barcode, 5 formatted description
//            left, top, width, height   f64 each, mm from the paper's top left
//            align     u8       0 left, 1 centre, 2 right
//            flags     u8       1 centred vertically, 2 wrapped, 4 bold,
//                               8 framed, 16 holds [Page#]/[TotalPages#],
//                               32 filled; other bits must be 0
//            font size f64      points
//            line      f64      mm, of lines and frames
//            offset    f64      mm: where a description's part on this page
//                               starts within it
//            colour, fill, frame colour   u32 each, 0xAARRGGBB
//            text      string   what a text shows; the text a barcode was
//                               made of; a description as stored (RTF)
//            picture   bytes    PNG, or empty
//   string   u32 byte count, then that many bytes of UTF-8
//   bytes    u32 byte count, then the bytes
//
// Nothing follows the last page. A reader takes nothing on trust: every count
// and length is checked against what is left of the file before anything is
// allocated, every number against its range, and a file that breaks any
// rule is refused whole, with the reason.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvdb::formats {

inline constexpr uint16_t kStoredReportVersion = 1;

struct StoredReportItem {
  enum Kind : uint8_t { kText = 0, kLine = 1, kRect = 2, kPicture = 3, kBarcode = 4, kRichText = 5 };
  enum Flags : uint8_t {
    kVCenter = 1,
    kWrap = 2,
    kBold = 4,
    kFrame = 8,
    kPageMacros = 16,
    kFilled = 32,
  };
  uint8_t kind = kText;
  double left = 0, top = 0, width = 0, height = 0;
  uint8_t align = 0;
  uint8_t flags = 0;
  double font_size = 9;
  double line_width = 0.3;
  double offset = 0;
  uint32_t color = 0xFF000000u;
  uint32_t fill = 0;
  uint32_t frame_color = 0xFF000000u;
  std::string text;
  std::vector<uint8_t> picture;

  bool operator==(const StoredReportItem&) const = default;
};

struct StoredReportPage {
  double width = 210, height = 297;
  std::vector<StoredReportItem> items;

  bool operator==(const StoredReportPage&) const = default;
};

struct StoredReport {
  std::string name;
  std::vector<StoredReportPage> pages;

  bool operator==(const StoredReport&) const = default;
};

struct StoredReportLimits {
  size_t max_pages = 100000;
  size_t max_items = 10u << 20;     // over all pages
  size_t max_text = 16u << 20;      // bytes of one text
  size_t max_picture = 64u << 20;   // bytes of one picture
  double max_millimetres = 100000;  // any position or size, either sign
};

std::vector<uint8_t> EncodeStoredReport(const StoredReport& report);

// The report in `bytes`, or nullopt with `problem` (when given) saying why
// the file is refused.
std::optional<StoredReport> DecodeStoredReport(std::span<const uint8_t> bytes, std::string* problem = nullptr,
                                               const StoredReportLimits& limits = {});

}  // namespace kvdb::formats

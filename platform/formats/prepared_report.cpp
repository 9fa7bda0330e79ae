// The prepared report file: its writer and its checked reader.
#include "platform/formats/prepared_report.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace kvdb::formats {
namespace {

// Turns a StoredReport into its file bytes and back. EncodeStoredReport puts the fields through
// Writer in a fixed order and DecodeStoredReport takes them from Reader in the same order, so a
// field added or moved on one side must be on the other too. Reader remembers its first problem,
// and from then on its number reads give 0; the decoder can thus read several fields and check
// Failed once. Range checks happen only on decoding.
constexpr uint8_t kMagic[8] = {'K', 'V', 'R', 'E', 'P', 'R', 'T', 0};
// The sum of the Flags values 1 to 32; a new flag must be added here too, or the reader refuses
// files that use it.
constexpr uint8_t kKnownFlags = 63;
// The fewest bytes a page and an item take: counts are checked against what
// is left of the file before anything is made for them.
constexpr size_t kPageBytes = 8 + 8 + 4;
// 79 bytes: the last two 4s are the length prefixes of an empty text and an empty picture. A
// figure above the true minimum would refuse good files.
constexpr size_t kItemBytes = 1 + 4 * 8 + 1 + 1 + 3 * 8 + 3 * 4 + 4 + 4;

// Shifts put the low byte first on a machine of either byte order: 0x0102 goes out as 02 01. Take
// moves the buffer away, so it comes last.
class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    for (int i = 0; i < 2; ++i) out_.push_back(uint8_t(v >> (8 * i)));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(uint8_t(v >> (8 * i)));
  }
  void F64(double v) {
    const auto bits = std::bit_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) out_.push_back(uint8_t(bits >> (8 * i)));
  }
  void Bytes(const void* data, size_t size) {
    U32(uint32_t(size));
    const auto* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// Reads from the caller's bytes without copying, so they must outlive it. pos_ moves only after
// Need has agreed, so it never passes the end and Left cannot wrap round.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t Left() const { return bytes_.size() - pos_; }
  bool Failed() const { return !problem_.empty(); }
  const std::string& Problem() const { return problem_; }
  void Fail(const std::string& why) {
    // The first reason stays, since later ones may merely follow from it.
    if (problem_.empty()) problem_ = why;
  }

  bool Need(size_t n) {
    if (Failed()) return false;
    if (n > Left()) {
      Fail("the file ends early");
      return false;
    }
    return true;
  }
  uint8_t U8() { return Need(1) ? bytes_[pos_++] : 0; }
  uint16_t U16() {
    if (!Need(2)) return 0;
    const auto v = uint16_t(bytes_[pos_] | bytes_[pos_ + 1] << 8);
    pos_ += 2;
    return v;
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(bytes_[pos_ + size_t(i)]) << (8 * i);
    pos_ += 4;
    return v;
  }
  double F64() {
    if (!Need(8)) return 0;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= uint64_t(bytes_[pos_ + size_t(i)]) << (8 * i);
    pos_ += 8;
    return std::bit_cast<double>(bits);
  }
  // A length-prefixed run of at most `limit` bytes.
  std::span<const uint8_t> Run(size_t limit, const char* what) {
    // The span points into the input. It is empty for a failure and for a length of 0 alike, so
    // callers tell them apart by Failed.
    const uint32_t size = U32();
    if (Failed()) return {};
    if (size > limit) {
      Fail(std::string(what) + " is too long");
      return {};
    }
    if (!Need(size)) return {};
    const auto run = bytes_.subspan(pos_, size);
    pos_ += size;
    return run;
  }
  bool Matches(const uint8_t* expected, size_t size) {
    if (!Need(size)) return false;
    const bool same = std::memcmp(bytes_.data() + pos_, expected, size) == 0;
    pos_ += size;
    return same;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  std::string problem_;
};

// A position or size: finite and within the limit.
double Millimetres(Reader& in, const StoredReportLimits& limits, bool positive = false) {
  // With positive set, 0 still passes. The value is returned even when refused, so callers must
  // look at Failed before they rely on it.
  const double v = in.F64();
  if (!std::isfinite(v) || std::fabs(v) > limits.max_millimetres || (positive && v < 0))
    in.Fail("a position or size is out of range");
  return v;
}

// Takes a lead byte, then folds 6 bits from each following byte into code: C3 A9 gives 3 << 6 |
// 0x29 = 0xE9. C0 AF gives 0x2F, which fits one byte, and is refused as overlong.
bool ValidUtf8(std::span<const uint8_t> text) {
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b = text[i];
    size_t more = 0;
    uint32_t code = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      more = 1;
      code = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      more = 2;
      code = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      more = 3;
      code = b & 0x07;
    } else {
      return false;
    }
    // text.size() - i counts the lead byte too, hence >=: E2 82 at the end needs 2 more bytes with
    // only 1 there.
    if (more >= text.size() - i) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (text[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are no UTF-8.
    if ((more == 1 && code < 0x80) || (more == 2 && code < 0x800) || (more == 3 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += more + 1;
  }
  return true;
}

std::string Text(Reader& in, size_t limit, const char* what) {
  const auto run = in.Run(limit, what);
  if (in.Failed()) return {};
  if (!ValidUtf8(run)) {
    in.Fail(std::string(what) + " is not UTF-8 text");
    return {};
  }
  return std::string(run.begin(), run.end());
}

}  // namespace

std::vector<uint8_t> EncodeStoredReport(const StoredReport& report) {
  Writer out;
  for (uint8_t b : kMagic) out.U8(b);
  out.U16(kStoredReportVersion);
  out.U16(0);
  out.Bytes(report.name.data(), report.name.size());
  out.U32(uint32_t(report.pages.size()));
  for (const StoredReportPage& page : report.pages) {
    out.F64(page.width);
    out.F64(page.height);
    out.U32(uint32_t(page.items.size()));
    for (const StoredReportItem& item : page.items) {
      out.U8(item.kind);
      out.F64(item.left);
      out.F64(item.top);
      out.F64(item.width);
      out.F64(item.height);
      out.U8(item.align);
      out.U8(item.flags);
      out.F64(item.font_size);
      out.F64(item.line_width);
      out.F64(item.offset);
      out.U32(item.color);
      out.U32(item.fill);
      out.U32(item.frame_color);
      out.Bytes(item.text.data(), item.text.size());
      out.Bytes(item.picture.data(), item.picture.size());
    }
  }
  return out.Take();
}

std::optional<StoredReport> DecodeStoredReport(std::span<const uint8_t> bytes, std::string* problem,
                                               const StoredReportLimits& limits) {
  Reader in(bytes);
  // problem is written only on a refusal; a successful read leaves it as it was.
  auto refuse = [&](const std::string& why) -> std::optional<StoredReport> {
    if (problem != nullptr) *problem = why;
    return std::nullopt;
  };
  if (bytes.size() < sizeof kMagic || !in.Matches(kMagic, sizeof kMagic)) return refuse("it is no prepared report");
  const uint16_t version = in.U16();
  const uint16_t reserved = in.U16();
  if (in.Failed()) return refuse(in.Problem());
  if (version != kStoredReportVersion || reserved != 0)
    return refuse("it was written in version " + std::to_string(version) +
                  " of the format, which this one cannot read");
  StoredReport report;
  report.name = Text(in, limits.max_text, "the report's name");
  const uint32_t pages = in.U32();
  if (in.Failed()) return refuse(in.Problem());
  // Dividing avoids a product that could overflow; with 100 bytes left, at most 5 pages pass, and
  // only then is room reserved.
  if (pages > limits.max_pages || size_t(pages) > in.Left() / kPageBytes) return refuse("its page count is wrong");
  report.pages.reserve(pages);
  size_t items_in_all = 0;
  for (uint32_t p = 0; p < pages && !in.Failed(); ++p) {
    StoredReportPage page;
    page.width = Millimetres(in, limits, true);
    page.height = Millimetres(in, limits, true);
    const uint32_t items = in.U32();
    if (in.Failed()) break;
    // Millimetres lets 0 through, so a page without width or height is caught here.
    if (page.width <= 0 || page.height <= 0) {
      in.Fail("a page has no size");
      break;
    }
    // The total runs over all pages, while the second test looks at this page alone: 800 bytes
    // left allow 800 / 79 = 10 items.
    items_in_all += items;
    if (items_in_all > limits.max_items || size_t(items) > in.Left() / kItemBytes) {
      in.Fail("an item count is wrong");
      break;
    }
    page.items.reserve(items);
    for (uint32_t i = 0; i < items && !in.Failed(); ++i) {
      StoredReportItem item;
      item.kind = in.U8();
      item.left = Millimetres(in, limits);
      item.top = Millimetres(in, limits);
      item.width = Millimetres(in, limits, true);
      item.height = Millimetres(in, limits, true);
      item.align = in.U8();
      item.flags = in.U8();
      item.font_size = in.F64();
      item.line_width = Millimetres(in, limits, true);
      item.offset = Millimetres(in, limits, true);
      item.color = in.U32();
      item.fill = in.U32();
      item.frame_color = in.U32();
      if (in.Failed()) break;
      // These checks don't leave the loop at once: after a Fail the reads below give empty results
      // and the item is still appended, but the whole report is dropped after the loops.
      if (item.kind > StoredReportItem::kRichText) in.Fail("an item is of an unknown kind");
      if (item.align > 2) in.Fail("an item has an unknown alignment");
      if ((item.flags & ~kKnownFlags) != 0) in.Fail("an item has unknown flags");
      if (!std::isfinite(item.font_size) || item.font_size <= 0 || item.font_size > 2000)
        in.Fail("a font size is out of range");
      item.text = Text(in, limits.max_text, "a text");
      const auto picture = in.Run(limits.max_picture, "a picture");
      item.picture.assign(picture.begin(), picture.end());
      page.items.push_back(std::move(item));
    }
    report.pages.push_back(std::move(page));
  }
  if (in.Failed()) return refuse(in.Problem());
  // Judged only after the Failed check, as a failed read can leave bytes behind too.
  if (in.Left() != 0) return refuse("bytes follow its last page");
  return report;
}

}  // namespace kvdb::formats

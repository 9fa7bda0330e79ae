// A small rich-text reader and writer for the item description. The stored
// value is a Memo of Windows-1252 bytes that holds either RTF or plain text;
// this layer turns it into paragraphs of formatted runs and back, covering
// what the description editor offers: paragraphs with their alignment, and
// runs that are bold, italic or underlined, with a font family, a font size
// and a colour.
//
// Stored values are untrusted: group nesting, control words, parameters and
// the amount of text read are all bounded, \binN and \'hh never read past the
// end, and anything the reader does not understand is skipped. A value that
// does not begin with "{\rtf" is plain text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvdb::formats {

enum class RtfAlign : uint8_t { Left, Center, Right, Justify };

struct RtfCharFormat {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  int half_points = 0;            // font size in half points; 0: the reader's default
  std::optional<uint32_t> color;  // 0xRRGGBB; none: the automatic colour
  std::string font;               // the font family (Windows-1252); empty: the reader's default

  bool operator==(const RtfCharFormat&) const = default;
};

// Text is Windows-1252 bytes; "\t" is a tab and "\n" a line break inside the
// paragraph.
struct RtfRun {
  std::string text;
  RtfCharFormat format;

  bool operator==(const RtfRun&) const = default;
};

struct RtfParagraph {
  RtfAlign align = RtfAlign::Left;
  std::vector<RtfRun> runs;

  bool operator==(const RtfParagraph&) const = default;
};

// Always at least one paragraph.
struct RtfDocument {
  std::vector<RtfParagraph> paragraphs{RtfParagraph{}};

  bool operator==(const RtfDocument&) const = default;
};

struct RtfLimits {
  int max_depth = 100;          // deeper groups are read as skipped
  size_t max_text = 16u << 20;  // bytes of text kept; the rest is dropped
  size_t max_paragraphs = 1u << 20;
  size_t max_colors = 1024;  // colour table entries kept
  size_t max_fonts = 1024;   // font table entries kept
};

// True when `stored` is RTF (it begins with "{\rtf", after white space).
bool IsRtf(std::string_view stored);

// Reads a stored value: RTF, or plain text whose lines become paragraphs.
// Never fails; malformed RTF gives whatever could be read of it.
RtfDocument ReadRtf(std::string_view stored, const RtfLimits& limits = {});

// Writes the document as RTF of plain 7-bit characters (bytes above 0x7F as
// \'hh), the form every RTF reader takes.
std::string WriteRtf(const RtfDocument& document);

// The text of a stored value without its formatting: paragraphs joined by
// `separator`, line breaks as "\n", tabs kept.
std::string RtfToPlainText(std::string_view stored, std::string_view separator = "\n");

// Joins neighbouring runs of one format and drops empty runs, the form the
// writer and the reader agree on.
void NormalizeRtfDocument(RtfDocument& document);

}  // namespace kvdb::formats

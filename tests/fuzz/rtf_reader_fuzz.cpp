// libFuzzer target of the description's rich-text reader: any stored value
// must read without a fault, within the reader's bounds, and the document it
// gives must write as RTF that reads back to the same document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/formats/rtf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvdb::formats;
  const std::string_view stored(reinterpret_cast<const char*>(data), size);
  RtfLimits limits;
  limits.max_depth = 40;
  limits.max_text = 1 << 16;
  limits.max_paragraphs = 1 << 12;
  const RtfDocument doc = ReadRtf(stored, limits);
  if (doc.paragraphs.empty() || doc.paragraphs.size() > limits.max_paragraphs) abort();
  size_t text = 0;
  for (const RtfParagraph& p : doc.paragraphs)
    for (const RtfRun& r : p.runs) text += r.text.size();
  if (text > limits.max_text) abort();
  const std::string written = WriteRtf(doc);
  for (char c : written)
    if (uint8_t(c) >= 0x80) abort();
  if (!(ReadRtf(written, limits) == doc)) abort();
  (void)RtfToPlainText(stored);
  return 0;
}

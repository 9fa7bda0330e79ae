// libFuzzer target of the prepared report file's reader: any file must be
// read or refused with a reason, never with a fault; what is read keeps
// within the limits and writes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/formats/prepared_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvdb::formats;
  StoredReportLimits limits;
  limits.max_pages = 1000;
  limits.max_items = 1 << 16;
  limits.max_text = 1 << 16;
  limits.max_picture = 1 << 16;
  std::string problem;
  const auto report = DecodeStoredReport(std::span<const uint8_t>(data, size), &problem, limits);
  if (!report) {
    if (problem.empty()) abort();
    return 0;
  }
  if (report->pages.size() > limits.max_pages) abort();
  size_t items = 0;
  for (const StoredReportPage& page : report->pages) {
    items += page.items.size();
    if (!(page.width > 0) || !(page.height > 0)) abort();
    for (const StoredReportItem& item : page.items)
      if (item.kind > StoredReportItem::kRichText || item.text.size() > limits.max_text) abort();
  }
  if (items > limits.max_items) abort();
  // A file read whole is written back byte for byte.
  const std::vector<uint8_t> again = EncodeStoredReport(*report);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) abort();
  return 0;
}

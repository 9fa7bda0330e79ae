// libFuzzer target of the index page codec. The first five bytes choose the
// page format (page size, key size, unique, subtree counts, key compression);
// the rest is the page image. A page that decodes must walk, encode, decode
// again to the same entries, and take an insertion and a deletion.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/coding.h"
#include "engine/storage/index_page.h"

namespace {

using kvdb::PageFormat;
using kvdb::TPage;

bool SameEntries(const TPage& a, const TPage& b) {
  if (a.GetPageType() != b.GetPageType() || a.GetEntryCount() != b.GetEntryCount()) return false;
  const uint16_t key = a.Format().key_size;
  for (uint32_t n = 1; n <= a.GetEntryCount(); ++n) {
    if (std::memcmp(a.GetEntryKey(n), b.GetEntryKey(n), key) != 0) return false;
    if (a.GetEntryNumber(n) != b.GetEntryNumber(n) || a.GetSubtreeCount(n) != b.GetSubtreeCount(n)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static const uint32_t kSizes[] = {1024, 2048, 4096, 16384};
  PageFormat format;
  format.page_size = kSizes[data[0] & 3];
  format.key_size = uint16_t(1 + kvdb::GetU16(data + 1) % 600);
  format.unique = (data[3] & 1) != 0;
  format.no_subtree_counts = (data[3] & 2) != 0;
  format.compression = uint8_t(data[4] & 3);
  format.raw = false;
  if (!format.unique && format.key_size < 5) format.key_size = 5;
  std::vector<uint8_t> image(format.page_size, 0);
  std::memcpy(image.data(), data + 5, std::min<size_t>(size - 5, image.size()));

  TPage page(format);
  if (!page.Decode(image.data())) return 0;
  int64_t total = page.GetTotalCount();
  for (uint32_t n = 1; n <= page.GetEntryCount(); ++n) {
    (void)page.GetEntryNumber(n);
    (void)page.CountBefore(n);
    (void)page.EncodedEntrySize(n);
  }
  (void)page.IsOverfull();
  (void)page.GetMaxKeys();

  std::vector<uint8_t> again(format.page_size, 0);
  if (page.Encode(again.data())) {
    TPage back(format);
    if (!back.Decode(again.data()) || !SameEntries(page, back) || back.GetTotalCount() != total) std::abort();
  }

  // One change each way on a page that holds its keys in order.
  const uint16_t key = format.key_size;
  std::vector<uint8_t> fresh(key, 0xFF);
  uint32_t position = page.GetEntryCount();
  if (position < page.GetMaxKeys() + 1) {
    page.InsertEntry(fresh.data(), position);
    page.SetEntryNumber(position, 1);
    page.UpdateCompression(position, true);
    page.RecalcUsedBytes();
    (void)page.Encode(again.data());
  }
  if (page.GetEntryCount() > 0) {
    uint32_t first = 1;
    page.UpdateCompression(first, false);
    page.DeleteEntry(first);
    page.RecalcUsedBytes();
    (void)page.Encode(again.data());
  }
  return 0;
}

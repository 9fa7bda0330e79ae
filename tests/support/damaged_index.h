// The damage one changed byte leaves in a unique index: the entry of one
// integer key made to hold the key before it, so that two entries share a
// key and the second names a record whose own key differs.
#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/key_encoding.h"

namespace kvdb::test {

// In the index file `idx`, finds the one place that holds the key of the
// integer `value` (its not-null byte and key encoding) and changes the last
// byte so that it holds the key of `value` - 1. The low byte of `value` must
// not be 0. Returns the offset of the changed byte, or -1 (file unchanged)
// when the key is not in the file exactly once.
inline long DuplicateIntegerKeyInIndex(const std::string& idx, int32_t value) {
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(idx, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  uint8_t key[1 + kIntegerKeySize] = {1};
  EncodeIntegerKey(value, key + 1);
  long found = -1;
  int count = 0;
  for (size_t i = 0; i + sizeof key <= bytes.size(); ++i) {
    if (std::equal(key, key + sizeof key, bytes.begin() + long(i))) {
      ++count;
      found = long(i + sizeof key - 1);
    }
  }
  if (count != 1 || key[sizeof key - 1] == 0) return -1;
  std::fstream out(idx, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(found);
  out.put(char(key[sizeof key - 1] - 1));
  return out.good() ? found : -1;
}

// Damages the first value from `from` up to `to` whose key the file holds
// exactly once; returns that value, or 0 when none qualified.
inline int32_t DuplicateSomeIntegerKey(const std::string& idx, int32_t from, int32_t to) {
  for (int32_t v = from; v <= to; ++v)
    if ((v & 0xFF) != 0 && DuplicateIntegerKeyInIndex(idx, v) >= 0) return v;
  return 0;
}

}  // namespace kvdb::test

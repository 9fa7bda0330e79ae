// Opening damaged copies of a good file, one damage of a table at a time.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/engine/storage/storage_test_util.h"

namespace kvdb::test {

// A damage done to a good file's bytes, and the error opening the damaged
// file raises.
struct FileDamage {
  const char* what;
  void (*apply)(std::vector<uint8_t>&);
  uint16_t code;
};

// For each case of a table of damages (a `what` to name it and an `apply`
// that damages a file's bytes): writes a damaged copy of `good` to `path` and
// hands the case to `check`, which opens the file and says what it expects.
template <class Case, size_t N, class Check>
void ForEachDamagedCopy(const std::string& path, const std::vector<uint8_t>& good, const Case (&cases)[N],
                        Check check) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = good;
    c.apply(bytes);
    WriteFileBytes(path, bytes);
    check(c);
  }
}

}  // namespace kvdb::test

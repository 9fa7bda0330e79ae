// Helpers of the full-text and stream tests: a notes table with a full-text
// index, record access by an ID field, and a look into index 31.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/key_encoding.h"
#include "engine/cursor/data_cursor.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {

// The cursor's private tree of the full-text index, for tests that look at keys.
class CursorTestAccess {
 public:
  static BTreeIndex& TextTree(TDataCursor& c) { return c.TextTree(); }
};

namespace test {

struct TextKey {
  int field = 0;
  std::string word;
  int32_t record_id = 0;
  int32_t record_number = 0;
  bool operator==(const TextKey&) const = default;
};

// Every key of index 31 in index order.
inline std::vector<TextKey> AllTextKeys(TDataCursor& c) {
  std::vector<TextKey> keys;
  BTreeIndex& tree = CursorTestAccess::TextTree(c);
  BTreePosition pos;
  if (!tree.First(pos)) return keys;
  uint8_t key[kFullTextKeySize];
  do {
    TextKey k;
    k.record_number = tree.ReadEntry(pos, key);
    k.field = GetBE16(key + 1);
    k.word.assign(reinterpret_cast<const char*>(key + 3), strnlen(reinterpret_cast<const char*>(key + 3), 61));
    k.record_id = int32_t(GetBE32(key + 64) ^ 0x80000000u);
    keys.push_back(k);
  } while (tree.Next(pos));
  return keys;
}

// The words of one record's keys.
inline std::vector<std::string> WordsOfRecord(TDataCursor& c, int32_t record_id) {
  std::vector<std::string> words;
  for (const TextKey& k : AllTextKeys(c))
    if (k.record_id == record_id) words.push_back(k.word);
  return words;
}

// Positions the cursor on the record whose field 1 (an integer) is `id`;
// `record` gets it. False when there is none.
inline bool GoToId(TDataCursor& c, int32_t id, std::vector<uint8_t>& record) {
  record.assign(c.GetRecordSize(), 0);
  c.SetToBegin();
  while (c.GetNextRecord(record.data()) == kStatusOk)
    if (GetInt(c, record.data(), 1) == id) return true;
  return false;
}

}  // namespace test
}  // namespace kvdb

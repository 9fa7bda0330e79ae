// A language table "lang" whose unique index on iLang holds two entries of
// one key: the damage one changed byte of its index file leaves.
#pragma once
#include <string>
#include <vector>

#include "tests/support/damaged_index.h"
#include "tools/lang_table.h"

namespace korvalo::test {

// Writes the table in `folder` with `rows` captions ("lblRow1"... in every
// language, "btnCancel" first) and damages its index file; returns the
// iLang whose entry now holds the key before it, or 0 when no key qualified.
inline int32_t WriteDamagedLangTable(const std::string& folder, int rows = 20) {
  std::vector<CaptionRow> captions;
  for (int i = 1; i <= rows; ++i) {
    CaptionRow r;
    r.key = i == 1 ? "btnCancel" : "lblRow" + std::to_string(i);
    for (std::string& t : r.texts) t = "Row " + std::to_string(i);
    captions.push_back(r);
  }
  WriteLangTable(folder, captions);
  return kvdb::test::DuplicateSomeIntegerKey(folder + "/lang.idx", 3, rows - 1);
}

}  // namespace korvalo::test

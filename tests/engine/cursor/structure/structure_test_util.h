// What the index and maintenance tests share: a small item table written
// through a cursor, and its records read back in the cursor's order.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_types.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb::test {

// Fields of the item table: Code (integer), Name (string of 20).
constexpr int kCodeField = 1, kNameField = 2;

class StructureTest : public CursorTest {
 protected:
  static TableStructure ItemStructure(const std::vector<IndexShape>& secondary = {}, uint32_t page_size = 4096) {
    return MakeStructure({{"Code", dtInteger}, {"Name", dtString, 20}}, nullptr, secondary, page_size);
  }

  // Creates `name` through a cursor and fills it with (code, name) rows in
  // slot order; answers an exclusive open cursor on it.
  std::unique_ptr<TDataCursor> ItemTable(const std::string& name,
                                         const std::vector<std::pair<int32_t, std::string>>& rows,
                                         const TableStructure& structure = ItemStructure()) {
    auto creator = NewCursor(name, true);
    creator->CreateTable(structure);
    auto c = OpenCursor(name, true);
    for (const auto& [code, text] : rows) Add(*c, code, text);
    return c;
  }

  static void Add(TDataCursor& c, int32_t code, const std::string& name) {
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.InitRecord(r.data());
    SetInt(c, r.data(), kCodeField, code);
    SetText(c, r.data(), kNameField, name);
    c.AppendRecord(r.data());
  }

  // Codes in the cursor's current order.
  static std::vector<int32_t> Codes(TDataCursor& c) { return GetInts(c, kCodeField); }

  // Codes in the order of index `n`, then back to the index that was current.
  static std::vector<int32_t> CodesBy(TDataCursor& c, uint8_t n) {
    const uint8_t was = c.CurrentIndexNumber();
    c.SetIndexNumber(n);
    std::vector<int32_t> codes = Codes(c);
    c.SetIndexNumber(was);
    return codes;
  }

  bool FileExists(const std::string& file) const { return std::filesystem::exists(dir_.File(file)); }
};

}  // namespace kvdb::test

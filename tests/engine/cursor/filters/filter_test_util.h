// What the filter tests share: a fixture that makes a table from a field
// list and fills it through a cursor, and the records that pass read back
// from the visible bitmap and by navigation.
#pragma once
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/storage/open_table.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb::test {

class FilterTest : public CursorTest {
 protected:
  using Filler = std::function<void(TDataCursor& c, uint8_t* record, int i)>;

  // Creates `name` and appends `n` records, each filled by `fill` (i = 1..n).
  std::unique_ptr<TDataCursor> MakeTable(const std::string& name, const TableStructure& s, int n, const Filler& fill) {
    CreateTableFiles(name, s);
    auto c = OpenCursor(name);
    std::vector<uint8_t> r(c->GetRecordSize());
    for (int i = 1; i <= n; ++i) {
      c->InitRecord(r.data());
      fill(*c, r.data(), i);
      c->AppendRecord(r.data());
    }
    return c;
  }

  // "items": ID 1..n (primary), Qty = ID (index ByQty), Name = "name<ID>"
  // (index ByName), Other = ID mod 10 (no index).
  std::unique_ptr<TDataCursor> MakeItems(int n, const std::string& name = "items") {
    IndexShape primary{.name = "", .fields = {1}, .unique = true};
    TableStructure s = MakeStructure({{.name = "ID", .type = dtInteger},
                                      {.name = "Qty", .type = dtInteger},
                                      {.name = "Name", .type = dtString, .size = 20},
                                      {.name = "Other", .type = dtInteger}},
                                     &primary, {{.name = "ByQty", .fields = {2}}, {.name = "ByName", .fields = {3}}});
    return MakeTable(name, s, n, [](TDataCursor& c, uint8_t* r, int i) {
      SetInt(c, r, 1, i);
      SetInt(c, r, 2, i);
      SetText(c, r, 3, "name" + std::to_string(i));
      SetInt(c, r, 4, i % 10);
    });
  }

  static std::vector<uint8_t> ReadSlot(TDataCursor& c, uint32_t n) {
    std::vector<uint8_t> r(c.GetRecordSize());
    TDataFile* file = c.GetTable()->DataFile();
    TBuffer* b = file->GetBuffer(nullptr, 0, n);
    std::memcpy(r.data(), b->Data(), r.size());
    file->ReleaseBuffer(b);
    return r;
  }

  // Field 1 of the records set in the visible bitmap. Through a server the
  // bitmap is the server's: the records navigation shows stand for it.
  static std::set<int32_t> VisibleIds(TDataCursor& c) {
    if (c.IsRemote()) {
      const std::vector<int32_t> shown = NavigatedIds(c);
      return {shown.begin(), shown.end()};
    }
    std::set<int32_t> ids;
    uint32_t n = 0;
    while (c.VisibleRecords().FindNext(n)) ids.insert(GetInt(c, ReadSlot(c, n).data(), 1));
    return ids;
  }

  // Field 1 of the records navigation reaches, in order.
  static std::vector<int32_t> NavigatedIds(TDataCursor& c) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0) ids.push_back(GetInt(c, r.data(), 1));
    return ids;
  }
};

}  // namespace kvdb::test

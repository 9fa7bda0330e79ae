// What the data-change and definition tests share: statements run to their
// rows affected or their failure, and a table's rows read back through a
// cursor as "a|b|c" lines in the order of its current index.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/value.h"
#include "tests/support/sql_fixture.h"

namespace kvdb::test {

// Each helper takes a fresh statement from NewStatement, so no prepared state passes from one call
// to the next. Changes go through Run, which lets engine errors escape into the test, while the
// two failure helpers catch the error and hand back its code, message, line and column. Rows
// checks the outcome through a separate cursor on ReadFolder and turns each field into text with
// FieldText. CountWhere builds on Rows for a local folder and on Run for a remote one.
class SqlChangeFixture : public SqlTest {
 protected:
  // Prepares and executes; the rows affected.
  int32_t Run(const std::string& sql) {
    auto s = NewStatement();
    s->Prepare(sql);
    s->Execute({}, nullptr, 0, false, nullptr);
    return s->RowsAffected();
  }
  SqlFailure PrepareFailure(const std::string& sql) {
    try {
      NewStatement()->Prepare(sql);
    } catch (const EKVDBEngineError& e) {
      return {e.ErrorCode(), e.ErrorMessage(), e.ErrorLine(), e.ErrorColumn()};
    }
    ADD_FAILURE() << "prepare did not fail: " << sql;
    return {};
  }
  SqlFailure ExecuteFailure(const std::string& sql) {
    auto s = NewStatement();
    // Prepared outside the try, so a statement that is refused already here throws out of the
    // helper instead of passing for an execution failure.
    s->Prepare(sql);
    try {
      s->Execute({}, nullptr, 0, false, nullptr);
    } catch (const EKVDBEngineError& e) {
      return {e.ErrorCode(), e.ErrorMessage(), e.ErrorLine(), e.ErrorColumn()};
    }
    ADD_FAILURE() << "execution did not fail: " << sql;
    return {};
  }

  static std::string FieldText(TDataCursor& c, const uint8_t* record, uint32_t position) {
    const FieldDescriptor& f = c.GetFieldDescriptorByPosition(position);
    if (f.data_type == dtBlob) {
      // The record is const but the blob calls need a writable one, so they all work on this copy,
      // and FreeBlob must get the same copy that OpenBlob did. A NULL memo comes out as "blob:",
      // just like an empty one.
      std::vector<uint8_t> scratch(record, record + c.GetRecordSize());
      c.OpenBlob(f.number, scratch.data(), {.use_table_field = true});
      const uint32_t size = c.GetBlobSize(f.number, scratch.data(), true);
      std::string text(size, '\0');
      if (size > 0) c.GetBlob(f.number, scratch.data(), true, size, reinterpret_cast<uint8_t*>(text.data()), 0);
      c.FreeBlob(f.number, scratch.data(), false, true);
      return "blob:" + text;
    }
    // At least 9 zeroed bytes: room for the 8-byte reads below, and a closing zero for a string
    // that fills its column, as VARCHAR(512) gets 513.
    std::vector<uint8_t> value(std::max<uint32_t>(f.physical_size, 8) + 1, 0);
    bool is_null = false;
    c.GetTableFieldValue(f.number, record, is_null, value.data());
    if (is_null) return "NULL";
    switch (f.data_type) {
      case dtString: return std::string(reinterpret_cast<const char*>(value.data()));
      case dtInteger: return std::to_string(GetI32(value.data()));
      case dtSmallInt: return std::to_string(GetI16(value.data()));
      case dtWord: return std::to_string(GetU16(value.data()));
      case dtBoolean: return GetU16(value.data()) ? "true" : "false";
      case dtLargeInt: return std::to_string(GetI64(value.data()));
      case dtFloat: return FloatToText(GetF64(value.data()));
      default: {
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (uint16_t i = 0; i < f.physical_size; ++i) {
          hex += kHex[value[i] >> 4];
          hex += kHex[value[i] & 15];
        }
        return hex;
      }
    }
  }

  // Every row of the table, fields joined with "|".
  std::vector<std::string> Rows(const std::string& table) {
    TDataCursor c(ReadFolder());
    c.SetTableName(table);
    c.OpenCursor();
    std::vector<std::string> out;
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0) {
      std::string line;
      for (uint32_t p = 1; p <= c.GetFieldCount(); ++p) {
        if (p > 1) line += "|";
        line += FieldText(c, r.data(), p);
      }
      out.push_back(line);
    }
    c.FreeAllBlobs(true);
    c.CloseCursor();
    return out;
  }

  // Rows whose integer field at `position` holds `value`.
  int CountWhere(const std::string& table, uint32_t position, int32_t value) {
    if (folder_->IsRemote()) {
      // Counted by the server in the statements' own session, which sees
      // what a transaction still open there has changed.
      TDataCursor c(ReadFolder());
      c.SetTableName(table);
      c.OpenCursor();
      const std::string field = c.GetFieldDescriptorByPosition(position).name;
      c.CloseCursor();
      // Assigning the field to itself leaves the values as they are, so the rows affected are the
      // count.
      return Run("UPDATE " + table + " SET " + field + " = " + field + " WHERE " + field + " = " +
                 std::to_string(value));
    }
    int n = 0;
    for (const std::string& row : Rows(table)) {
      size_t start = 0;
      // Skips position - 1 separators: for position 2 in "7|1|70" start becomes 2 and the field is
      // "1". Earlier fields must not contain "|" themselves. For the last field find gives npos,
      // and substr stops at the end of the row.
      for (uint32_t p = 1; p < position; ++p) start = row.find('|', start) + 1;
      const std::string field = row.substr(start, row.find('|', start) - start);
      n += field == std::to_string(value);
    }
    return n;
  }
};

}  // namespace kvdb::test

// libFuzzer target of the table-definition items a server reads from a
// client's create or alter request.
//
// The first byte picks the form: bit 0 set reads the alter form (no-backup
// flag and two callback wishes), else the create form. The rest is the
// request's items from the locale onwards.
//
// Whatever comes must give a structure or an engine error. A structure that
// is read writes back into items that read as the same structure, and one
// that the table checks accept stays accepted when it travels again: what
// the server lets through is exactly what a client can send.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/table_definition_items.h"
#include "engine/cursor/table_structure.h"

namespace {

using namespace kvdb;

std::vector<uint8_t> Write(const TableStructure& s, bool alter, const TableDefinitionFlags& flags) {
  ItemWriter out;
  WriteTableDefinition(out, s, alter, flags);
  return out.Buffer();
}

TableStructure Read(const std::vector<uint8_t>& items, bool alter, TableDefinitionFlags& flags) {
  ItemReader in(items);
  TableStructure s = ReadTableDefinition(in, alter, "fuzz", flags);
  if (!in.AtEnd()) std::abort();  // a written definition is read to its end
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool alter = (data[0] & 1) != 0;
  ItemReader in(data + 1, size - 1);
  TableDefinitionFlags flags;
  TableStructure s;
  try {
    s = ReadTableDefinition(in, alter, "fuzz", flags);
  } catch (const EKVDBEngineError&) {
    return 0;
  }
  if (s.fields.empty() || s.fields.size() > kMaxFieldCount || s.secondary_indexes.size() > kMaxSecondaryIndexes)
    std::abort();
  for (const FieldDescriptor& f : s.fields)
    if (f.expression != nullptr) std::abort();

  // What was read writes back and reads as the same items.
  const std::vector<uint8_t> once = Write(s, alter, flags);
  TableDefinitionFlags again_flags;
  const TableStructure again = Read(once, alter, again_flags);
  if (Write(again, alter, again_flags) != once) std::abort();

  try {
    ValidateTableStructure(s, "fuzz", false);
  } catch (const EKVDBEngineError&) {
    return 0;
  }
  // Accepted once, accepted again after the trip, and unchanged by the
  // second check.
  TableDefinitionFlags trip_flags;
  TableStructure trip = Read(Write(s, alter, flags), alter, trip_flags);
  try {
    ValidateTableStructure(trip, "fuzz", false);
  } catch (const EKVDBEngineError&) {
    std::abort();
  }
  if (Write(trip, alter, trip_flags) != Write(s, alter, flags)) std::abort();
  (void)s.ToDefinition();
  return 0;
}

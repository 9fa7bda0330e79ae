// The one mapping between the framework's field types and the engine's data
// types and subtypes. Field definitions, parameters and custom functions all
// go through it, both ways.
#pragma once
#include <cstdint>

#include "platform/db/db_common.h"

namespace kvdb {

struct EngineFieldType {
  uint8_t type = 0;
  uint8_t sub_type = 0;
  bool operator==(const EngineFieldType&) const = default;
};

// Engine type and subtype written for a field type (0 for types the engine
// has no field of; ftCursor and ftADT..ftDataSet give the codes 17 and
// 20..23, which no engine field accepts).
EngineFieldType FieldTypeToEngine(db::TFieldType type);
// The field type an engine type and subtype read back as.
db::TFieldType EngineToFieldType(uint8_t type, uint8_t sub_type);

}  // namespace kvdb

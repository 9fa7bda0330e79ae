// The room a field type's native value takes when every value of the type
// takes the same.
#pragma once
#include <cstdint>

#include "engine/core/numeric_routines.h"
#include "platform/db/db_common.h"

namespace kvdb::db {

// The native size of a type whose values all take the same room (numbers,
// dates and times); 0 for the others.
inline uint32_t FixedNativeSize(TFieldType type) {
  switch (type) {
    case ftSmallint:
    case ftWord:
    case ftBoolean: return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime: return 4;
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
    case ftLargeint: return 8;
    case ftBCD: return uint32_t(Bcd::kSize);
    default: return 0;
  }
}

}  // namespace kvdb::db

#include "engine/cursor/filter_set.h"

#include "engine/cursor/filter.h"

namespace kvdb {

// Out of line: the filters are destroyed where TFilter is complete.
FilterSet::FilterSet() = default;
FilterSet::~FilterSet() = default;

}  // namespace kvdb

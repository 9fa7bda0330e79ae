// A dataset over a table cursor that a test opens itself: the dataset owns
// the cursor the test's function hands it.
#pragma once
#include <functional>
#include <memory>
#include <utility>

#include "engine/components/kvdb_data_set.h"
#include "engine/cursor/data_cursor.h"

namespace kvdb {

class CursorDataSet : public TKVDBDataSet {
 public:
  explicit CursorDataSet(std::function<std::unique_ptr<TDataCursor>()> open) : open_(std::move(open)) {}

 protected:
  TDataCursor* CreateCursorHandle(bool& owned) override {
    owned = true;
    return open_().release();
  }

 private:
  std::function<std::unique_ptr<TDataCursor>()> open_;
};

}  // namespace kvdb

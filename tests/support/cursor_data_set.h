// A dataset over a table cursor that a test opens itself (the dataset owns
// the cursor the test's function hands it), and the text of what a dataset
// operation raises.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/components/kvdb_data_set.h"
#include "engine/core/engine_error.h"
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

// "engine error <code>" for an engine error, the message of any other
// database error, or empty when `f` raises nothing.
template <class F>
std::string DatabaseMessage(F f) {
  try {
    f();
  } catch (const EKVDBEngineError& e) {
    return "engine error " + std::to_string(e.ErrorCode());
  } catch (const EDatabaseError& e) {
    return e.what();
  }
  return {};
}

}  // namespace kvdb

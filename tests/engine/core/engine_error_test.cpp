#include "engine/core/engine_error.h"

#include <gtest/gtest.h>

namespace kvdb {
namespace {

TEST(EngineError, MessageIsFilledFromContextInOrder) {
  try {
    RaiseError(KVDB_KEYVIOL, {.table = "Customer", .index = "ByName"});
    FAIL();
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), 9729);
    EXPECT_STREQ(e.what(),
                 "KVDB Engine Error # 9729 Duplicate key found in the index 'ByName' of the table 'Customer'");
  }
}

TEST(EngineError, UnknownCodeHasGenericMessage) {
  ErrorContext c;
  c.code = 4711;
  EXPECT_EQ(FormatErrorMessage(c), "An unknown error occurred");
  c.code = KVDB_REMOTECALLBACK;
  EXPECT_EQ(FormatErrorMessage(c), "An unknown error occurred");
  EXPECT_STREQ(ErrorConstantName(11300), "");
}

}  // namespace
}  // namespace kvdb

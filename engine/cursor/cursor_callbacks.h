// The callbacks a table cursor reports through while long operations run,
// and the values they are handed.
//
// They live apart from the cursor so that whoever only relays progress, log
// lines or data-loss questions (datasets, SQL statements, the server's
// requests) need not see the cursor itself.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace kvdb {

// Causes passed to the data-loss question.
enum TDataLossCause : uint8_t {
  dlUnknown = 0,
  dlKeyViolation = 1,
  dlValidityCheckFail = 2,
  dlFieldDeletion = 3,
  dlFieldConversion = 4,
};

// Stream-load error actions (the same numbers as TDataAction).
enum class LoadErrorOperation : uint8_t { kAppend = 0, kUpdate = 1, kDelete = 2 };

// Callbacks of long operations. Each is one routine with its context captured.
using SteppedProgressCallback = std::function<void(const std::string& step, int percent)>;
using LogCallback = std::function<void(const std::string& text)>;
using ProgressCallback = std::function<void(int percent)>;
using DataLostCallback =
    std::function<void(TDataLossCause cause, const std::string& context, bool& continue_, bool& stop_asking)>;
// Stream loading: the record number, the record being written, the action
// (0 fail, 1 abort, 2 retry) to set, whether this is a retry, the operation,
// the error, and the record before the operation.
using LoadErrorCallback =
    std::function<void(int32_t record_number, const uint8_t* record, uint8_t& action, bool retry,
                       LoadErrorOperation operation, const std::exception_ptr& error, const uint8_t* record_before)>;

// A callback filter's question: (record size, record, physical record number).
using FilterCallback = std::function<bool(uint32_t record_size, const uint8_t* record, int32_t record_number)>;

}  // namespace kvdb

// What the server's callbacks reach on the client while one request runs.
//
// The server asks questions (a callback filter, abort, data loss, a record
// that failed to load) and sends notices (progress, steps, log lines) on the
// connection before the request's own reply. The reply loop hands each one to
// the target the request was sent for: a folder, a cursor or a statement. A
// target answers what it can; the defaults are the answers the server assumes
// when no client answers.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace kvdb {

class RemoteCallbackTarget {
 public:
  virtual ~RemoteCallbackTarget() = default;

  // Sub-code 1: does the record pass the cursor's callback filter?
  virtual bool FilterRecord(const uint8_t* /*record*/, uint32_t /*size*/, int32_t /*record_number*/) { return false; }
  // Sub-code 2.
  virtual void Progress(int /*percent*/) {}
  // Sub-code 3: `abort` arrives as the operation passed it.
  virtual void AbortProgress(int /*percent*/, bool& /*abort*/) {}
  // Sub-code 4.
  virtual void SteppedProgress(const std::string& /*step*/, int /*percent*/) {}
  // Sub-code 5.
  virtual void Log(const std::string& /*text*/) {}
  // Sub-code 6: both flags arrive as the operation passed them; the default
  // answer is not to go on.
  virtual void DataLost(uint8_t /*cause*/, const std::string& /*context*/, bool& go_on, bool& /*stop_asking*/) {
    go_on = false;
  }
  // Sub-code 8: a record that failed to load from a stream. `error` is the
  // failure the server described. Answers the action: 0 fail, 1 abort, 2 retry.
  virtual uint8_t LoadError(const uint8_t* /*stream_record*/, const uint8_t* /*table_record*/, uint32_t /*size*/,
                            int32_t /*record_id*/, uint8_t /*operation*/, bool /*retry*/,
                            const std::exception_ptr& /*error*/) {
    return 0;
  }
};

}  // namespace kvdb

// The database server's log line: every line the server writes passes
// through TDataServer::LogEvent, which fills the 416-byte log record and hands
// it to the engine's log event. The server keeps no log of its own.
#pragma once
#include <cstdint>
#include <string>

#include "engine/core/server_hooks.h"

namespace kvdb {

// Log categories.
enum : uint8_t {
  kLogRequestFailure = 0,
  kLogListenerStart = 1,
  kLogListenerStop = 2,
  kLogConnectionAccepted = 3,
  kLogReconnectAccepted = 4,
  kLogConnectionClosed = 5,
  kLogLogin = 6,
  kLogLogout = 7,
  kLogDeadSession = 8,
  kLogReconnectNotFound = 9,
  kLogAddressBlocked = 10,
  kLogRefused = 11,
  kLogInvalidLogin = 12,
  kLogLoginsDisabled = 13,
};

struct LogLine {
  double date_time = 0;  // local date-time
  uint8_t severity = 0;  // 0 information, 1 warning, 2 error
  uint8_t category = 0;
  std::string text;
  int64_t server_version = 42500;
  int64_t client_version = 0;
  std::string client_address;
  bool encrypted = false;
  std::string user_name;
  uint16_t request_code = 0;
  uint32_t thread_id = 0;
  uint32_t session_id = 0;
};

// The stored record: texts cut to their room (text 255, address 60, user
// name 30, request name 30 characters).
TLogRecordBytes EncodeLogRecord(const LogLine& line, const std::string& request_name);
LogLine DecodeLogRecord(const TLogRecordBytes& record);
// One line of text for standard error.
std::string FormatLogLine(const LogLine& line);

}  // namespace kvdb

// The server log record's stored layout.
#include "engine/server/server_log.h"

#include <cstdio>

#include "engine/core/coding.h"
#include "engine/core/date_routines.h"

namespace kvdb {

// offset  size  field
// 0       8     date-time
// 8       1     severity
// 9       1     category
// 10      256   text (length byte + 255)
// 266     8     server engine version
// 274     8     client engine version
// 282     61    client address (length byte + 60)
// 343     1     encrypted
// 344     31    user name (length byte + 30)
// 375     2     request code
// 377     31    request name (length byte + 30)
// 408     4     thread identifier
// 412     4     session identifier
TLogRecordBytes EncodeLogRecord(const LogLine& line, const std::string& request_name) {
  // Value-initialised, so a byte that no Put call below writes is stored as zero and not as
  // whatever the stack held.
  TLogRecordBytes r{};
  uint8_t* p = r.data();
  PutF64(p + 0, line.date_time);
  PutU8(p + 8, line.severity);
  PutU8(p + 9, line.category);
  // The capacity passed leaves out the length byte: 10 + 1 + 255 = 266, where the next field
  // starts. Changing a capacity moves every later offset, here and in DecodeLogRecord.
  PutShortText(p + 10, 255, line.text);
  PutI64(p + 266, line.server_version);
  PutI64(p + 274, line.client_version);
  PutShortText(p + 282, 60, line.client_address);
  PutU8(p + 343, line.encrypted ? 1 : 0);
  PutShortText(p + 344, 30, line.user_name);
  PutU16(p + 375, line.request_code);
  PutShortText(p + 377, 30, request_name);
  PutU32(p + 408, line.thread_id);
  PutU32(p + 412, line.session_id);
  return r;
}

// Reads the offsets EncodeLogRecord writes, so the two must change together. The request name at
// 377 is not read back, because LogLine has no field for it; encoding a decoded line again needs
// the name supplied.
LogLine DecodeLogRecord(const TLogRecordBytes& record) {
  const uint8_t* p = record.data();
  LogLine l;
  l.date_time = GetF64(p);
  l.severity = p[8];
  l.category = p[9];
  l.text = GetShortText(p + 10, 255);
  l.server_version = GetI64(p + 266);
  l.client_version = GetI64(p + 274);
  l.client_address = GetShortText(p + 282, 60);
  l.encrypted = p[343] != 0;
  l.user_name = GetShortText(p + 344, 30);
  l.request_code = GetU16(p + 375);
  l.thread_id = GetU32(p + 408);
  l.session_id = GetU32(p + 412);
  return l;
}

std::string FormatLogLine(const LogLine& line) {
  static const char* const kSeverity[] = {"info", "warning", "error"};
  char head[160];
  // A severity of 3 or more, which a decoded record's byte can hold, prints as "error" and keeps
  // the index inside the three names. Only the short numeric part goes through the fixed buffer;
  // texts of unknown length are appended to the string.
  std::snprintf(head, sizeof head, "[%s] cat=%u session=%u", kSeverity[line.severity < 3 ? line.severity : 2],
                unsigned(line.category), unsigned(line.session_id));
  std::string out = head;
  if (!line.client_address.empty()) out += " from=" + line.client_address;
  if (!line.user_name.empty()) out += " user=" + line.user_name;
  // Zero means no request was being served, so the part is left out.
  if (line.request_code != 0) out += " request=" + std::to_string(line.request_code);
  out += " ";
  out += line.text;
  return out;
}

}  // namespace kvdb

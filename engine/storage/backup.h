// The backup file: chosen tables of one database folder in one file.
//
// Format (little-endian):
//   offset 0        16     engine signature digest
//   offset 16       int64  engine version, 42500
//   offset 24       8      backup time, a date-time double (days since 1899-12-30)
//   offset 32       1      description length d, then d characters
//   33 + d          int32  table count n, then n names (length byte + characters)
//   then n table sections in the same order:
//     data file name (length byte + characters, no folder), int32 BLOB field
//     count, int64 data size, the data file as a compressed stream; index file
//     name, int64 size, stream; and, with BLOB fields, BLOB file name, int64
//     size, stream.
// A stream at level 0 is the file's bytes unchanged; above 0 the compressed
// stream marker, the level byte and chunks until `size` bytes are produced.
//
// The folder's Backup, GetBackupInfo and Restore (declared with TDataDirectory)
// live in backup.cpp. Everything read from a backup file is untrusted: names
// are checked before they reach the file system, and a restore builds every
// table under temporary names and swaps it in only when it is complete.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/data_session.h"

namespace kvdb {

constexpr int64_t kBackupVersion = 42500;
constexpr size_t kBackupFixedHeaderSize = 33;  // digest, version, time, description length

// The header of a backup file.
struct BackupHeader {
  MD5Digest signature{};
  int64_t version = kBackupVersion;
  double backup_time = 0;
  std::string description;
  std::vector<std::string> tables;

  std::string Encode() const;
};

// A file name stored in a backup section is accepted only when it is a plain
// file name: not empty, no "/" or "\", not "." or "..", no control characters.
bool IsSafeBackupFileName(std::string_view name);

// The date-time doubles that have a text: 1 January of the year 1 up to the
// end of 31 December 9999.
constexpr double kFirstDateTime = -693593.0;
constexpr double kLastDateTime = 2958466.0;

// The standard text of a date-time double, for the log lines and for the time
// in an archive's header; empty for a value outside the years 1 to 9999 or NaN.
std::string DateTimeText(double date_time);

}  // namespace kvdb

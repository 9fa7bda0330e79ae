// Engine data types and subtypes, shared by descriptors, keys, values and records.
#pragma once
#include <cstdint>

namespace kvdb {

// One byte in field descriptors and value buffers.
enum EngineDataType : uint8_t {
  dtNull = 0,  // an untyped NULL constant before the verifier gives it a type
  dtString = 1,
  dtDate = 2,
  dtBlob = 3,
  dtBoolean = 4,
  dtSmallInt = 5,
  dtInteger = 6,
  dtFloat = 7,
  dtBcd = 8,
  dtBytes = 9,
  dtTime = 10,
  dtTimeStamp = 11,
  dtWord = 12,
  dtVarBytes = 15,
  dtLargeInt = 18,
};

enum EngineDataSubType : uint8_t {
  dstNone = 0,
  dstMoney = 21,
  dstMemo = 22,
  dstGraphic = 26,
  dstAutoInc = 29,
  dstFixedChar = 31,
  dstWideChar = 32,
  dstGuid = 50,
};

// Record buffer header: status byte, 32-bit number, 32-bit record ID, 16-byte MD5 hash.
constexpr uint32_t kRecordHeaderSize = 25;
constexpr uint8_t kRecordActive = 0;
constexpr uint8_t kRecordDeleted = 1;

// Index numbers.
constexpr uint8_t kPrimaryIndex = 0;
constexpr uint8_t kFullTextIndex = 31;
constexpr uint8_t kPhysicalOrder = 255;

}  // namespace kvdb

// Table streams: one self-describing block of bytes holding the definitions
// of a table's fields and its records, written by TDataCursor::SaveToStream
// and applied by TDataCursor::LoadFromStream (the cursor operations live in
// table_stream.cpp; this header holds the format).
//
// Layout, little-endian:
//   0   16  MD5 digest of the writing engine's signature
//   16  8   engine version of the writer, fixed point with four decimals
//   24  2   field count n (signed; a reader accepts 0 to 1024)
//   26  ... n field definitions: type (1), size (2; 1 before version 40200),
//           scale (1), name (length byte and characters)
//   ... records to the end of the block (no count). Modes 1 and 2 give each
//       a prefix: physical number (4), RecordID (4), RecordHash (16, from
//       version 41800 on), status (1). Then per field a flag (1 value, 0
//       NULL) and, with a value, a BLOB's 32-bit length and bytes, or
//       exactly the stream field's size in bytes.
// The mode is not stored: writer and reader are called with the same one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/core/md5.h"

namespace kvdb {

class ByteReader;

// The engine version this engine writes into a stream.
constexpr int64_t kStreamEngineVersion = 42500;
// Streams from this version on store 16-bit field sizes.
constexpr int64_t kStreamWideSizeVersion = 40200;
// Streams from this version on store the record hash in the prefix.
constexpr int64_t kStreamHashVersion = 41800;
constexpr size_t kTableStreamHeaderSize = 26;  // digest, version, field count
constexpr int16_t kStreamMaxFields = 1024;

// The modes of save and load.
enum class StreamMode : uint8_t {
  kAppend = 0,        // records in cursor order; loaded with new identity
  kKeepIdentity = 1,  // with prefixes; loaded keeping number, ID and hash
  kChangeSet = 2,     // every slot whose status is not 0; applied as changes
};

// The fixed start of a stream: signature, writer's version, field count.
struct TableStreamHeader {
  MD5Digest signature{};
  int64_t version = kStreamEngineVersion;
  int16_t field_count = 0;

  bool WideSizes() const { return version >= kStreamWideSizeVersion; }
  bool HasHash() const { return version >= kStreamHashVersion; }
  // Reads the header and checks the count against what a reader accepts;
  // nullptr when it is whole, else the text naming what is damaged. A stream
  // whose signature is not one `accepts_signature` knows reads as damaged at
  // its signature, whatever follows.
  const char* DecodeFrom(ByteReader& in, bool (*accepts_signature)(const uint8_t* digest));
};

// One field definition of a stream.
struct StreamFieldDef {
  uint8_t data_type = 0;
  uint16_t size = 0;
  uint8_t scale = 0;
  std::string name;

  // Reads one definition laid out as a header of `version` gives it; false
  // when the bytes end inside it.
  bool DecodeFrom(ByteReader& in, const TableStreamHeader& header);
};

class TDataCursor;
class StreamInput;
class StreamOutput;

// The table and query components' forms: save the cursor's stream into an
// output, and load one from an input read to its end first.
void SaveTableToStream(TDataCursor& cursor, StreamOutput& out, uint8_t mode = 0);
void LoadTableFromStream(TDataCursor& cursor, StreamInput& in, uint8_t mode = 0);

}  // namespace kvdb

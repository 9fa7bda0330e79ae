// Upgrade of tables written in an older table format (versions 0 to 5, named
// "1.00" to "3.00") into the current one (version 6, "4.00"); the work of
// TDataCursor::UpgradeTable, defined in table_upgrade.cpp.
//
// The old formats, as far as the upgrade reads them:
//   data file   a 127-byte header (offsets below), then the field descriptors
//               (265 bytes each in versions 0-2, 768 in 3-5), then the records
//               of the old record size; no signature, no record hash.
//   index file  a 2560-byte (versions 0-2) or 4096-byte (3-5) header with the
//               index descriptors; pages of 4096 bytes, page n at n x 4096.
//   BLOB file   a 512-byte header, then blocks of the old block size. Versions
//               0-4 store block references as byte offsets into the file.
// Encrypted old tables are scrambled (ScrambleBytes) instead of enciphered.
//
// The new files are written beside the old ones under temporary names in the
// database folder and only then put in place, index and BLOB files first and
// the data file last, each old file keeping its upgrade extension. Until the
// data file is in place the table still reads as an old one, and an upgrade
// run again takes each old file from wherever the interrupted run left it (its
// own name or its upgrade name), so an interrupted upgrade can always be run
// again to its end.
#pragma once
#include <cstdint>
#include <string>

#include "engine/core/engine_error.h"

namespace kvdb {

class TDataDirectory;

// The name of the current table format version (kCurrentTableVersion of
// engine_error.h); the old versions 0-5 were "1.00" to "3.00".
constexpr const char* kCurrentTableVersionText = "4.00";

namespace old_format {

// The old data header.
constexpr uint32_t kHeaderSize = 127;
constexpr uint32_t kChangeCounter = 0;    // 4
constexpr uint32_t kBlobBlockSize = 4;    // 4
constexpr uint32_t kVersion = 8;          // 1
constexpr uint32_t kFirstFree = 9;        // 4
constexpr uint32_t kNextRecord = 13;      // 4
constexpr uint32_t kLastAutoInc = 17;     // 4, also the last RecordID
constexpr uint32_t kRecordSize = 21;      // 2
constexpr uint32_t kFieldCount = 23;      // 2
constexpr uint32_t kBlobFieldCount = 25;  // 2
constexpr uint32_t kLastUpdated = 27;     // 8
constexpr uint32_t kDescription = 35;     // 1 + 50, scrambled when encrypted
constexpr uint32_t kDescriptionLength = 50;
constexpr uint32_t kEncrypted = 86;  // 1
constexpr uint32_t kPassword = 87;   // 1 + 15, scrambled
constexpr uint32_t kPasswordLength = 15;
constexpr uint32_t kLanguageId = 103;  // 2
constexpr uint32_t kSortId = 105;      // 2
constexpr uint32_t kUserMajor = 107;   // 2
constexpr uint32_t kUserMinor = 109;   // 2
constexpr uint32_t kBlobSerial = 112;  // 4, versions 4 and 5

// Old field descriptors: the first 88 bytes are shared.
constexpr uint32_t kSmallDescriptorSize = 265;  // versions 0-2
constexpr uint32_t kLargeDescriptorSize = 768;  // versions 3-5
constexpr uint32_t kFieldNumber = 0;            // 2
constexpr uint32_t kFieldName = 2;              // 1 + 30
constexpr uint32_t kFieldNameLength = 30;
constexpr uint32_t kFieldDescription = 33;  // 1 + 50
constexpr uint32_t kFieldType = 84;
constexpr uint32_t kFieldSubType = 85;
constexpr uint32_t kFieldSize = 86;  // 1
constexpr uint32_t kFieldDecimals = 87;
constexpr uint32_t kValueTextLength = 50;  // minimum, maximum, default: 1 + 50
// Versions 3-5.
constexpr uint32_t kLargeOffset = 90;  // 2
constexpr uint32_t kLargeRequired = 92;
constexpr uint32_t kLargeCharCase = 93;  // versions 4 and 5
constexpr uint32_t kLargeMinimum = 94;
constexpr uint32_t kLargeMaximum = 145;
constexpr uint32_t kLargeDefault = 196;
// Versions 0-2.
constexpr uint32_t kSmallOffset = 88;  // 2
constexpr uint32_t kSmallRequired = 90;
constexpr uint32_t kSmallMinimum = 92;
constexpr uint32_t kSmallMaximum = 143;
constexpr uint32_t kSmallDefault = 194;

// Old index file.
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kSmallIndexHeaderSize = 2560;  // versions 0-2
constexpr uint32_t kLargeIndexHeaderSize = 4096;  // versions 3-5
constexpr uint32_t kIndexSecondaryCount = 13;     // 1
constexpr uint32_t kIndexDescriptors = 14;
constexpr uint32_t kLargeIndexDescriptorSize = 120;
constexpr uint32_t kSmallIndexDescriptorSize = 76;
constexpr uint32_t kNoUserPrimary = 3978;   // versions 3-5
constexpr uint32_t kTextFieldCount = 3891;  // version 5
constexpr uint32_t kTextFields = 3908;      // version 5, 16 x 2
constexpr uint32_t kTextParamPage = 3950;   // version 5, 4
constexpr uint32_t kPageNextOffset = 7;     // next page of a page

// Old BLOB file: the header and the block header have today's sizes (512
// and 18 bytes).
constexpr uint32_t kBlobFreeBlock = 4;
constexpr uint32_t kBlobNextBlock = 8;

// The two seed pairs of the old scramble: one for the password and the
// description of the header, one for everything else.
constexpr uint8_t kTextSeedLow = 0x4B, kTextSeedHigh = 0xB7;
constexpr uint8_t kDataSeedLow = 0x2D, kDataSeedHigh = 0xE1;

// Byte offset of a block in the old BLOB file into its block number (0 stays 0;
// an offset that names no block start gives -1).
int32_t BlockNumberFromOffset(int64_t offset, uint32_t block_size);

}  // namespace old_format

// The 512-byte data header of a closed table in an older format, converted
// as the upgrade would (version byte kept, record size and BLOB block size
// unchanged, BLOB serial from the old header, no password check), and the
// unscrambled stored password. False when the table's data file is in the
// current format (or newer): the caller reads it the ordinary way.
bool ReadOldDataHeader(TDataDirectory* folder, const std::string& table_name, uint8_t* header, std::string* password);

}  // namespace kvdb

// A writer of tables in the older table formats (versions 0 to 5), for the
// upgrade tests only: it lays out the data, index and BLOB files as the old
// engines did, from the description of those formats, so that the upgrade can
// be tested against every old version without old engines.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/numeric_routines.h"
#include "engine/cursor/table_upgrade.h"

namespace kvdb::test {

// Builds the files of one old table in memory from an OldTableShape and saves them. Write first
// lets Layout fix the field offsets, the record size and the start of the block numbering, then
// encodes the records, appending each BLOB's blocks to the BLOB image as it meets them. The data
// header comes after the records because it stores counters they produce, and the BLOB header
// comes last because only then is the next unused block known. The format version decides
// descriptor layouts, field widths and the form of BLOB references throughout. With encryption on,
// each piece is scrambled only once its bytes are complete.
struct OldFieldShape {
  std::string name;
  uint8_t type = dtInteger;
  uint8_t sub_type = 0;
  uint8_t size = 0;  // strings
  uint8_t decimals = 0;
  std::string default_value;
  std::string min_value;
  std::string max_value;
};

struct OldIndexShape {
  std::string name;
  // Written to the index descriptor as they stand; Descriptors() numbers the table's fields from
  // 1.
  std::vector<int16_t> fields;
  bool unique = false;
  bool descending = false;
};

// One value of an old record: NULL, an integer (integers, auto-increment
// values, BCD as old scaled digits), or bytes (strings and BLOB contents).
struct OldValue {
  // True by default, so a default-built value is NULL; Write relies on this for records that have
  // fewer values than the table has fields.
  bool null = true;
  int64_t number = 0;
  std::string bytes;
  static OldValue Null() { return {}; }
  // The braces fill null, number and bytes in declaration order, so reordering the members would
  // break both this and Text.
  static OldValue Int(int64_t v) { return {false, v, {}}; }
  static OldValue Text(std::string s) { return {false, 0, std::move(s)}; }
};

struct OldTableShape {
  // Steps in the layout: from 3 on, the large field and index descriptors; from 4 on, BLOB
  // serials; from 5 on, BLOB references as block numbers and 34-byte BCD values.
  uint8_t version = 5;
  std::vector<OldFieldShape> fields;
  std::vector<OldIndexShape> secondary;
  OldIndexShape primary;  // no fields: no user primary index
  // Includes the 18-byte block header, so it must be larger than 18; the default of 100 leaves 82
  // data bytes per block.
  uint32_t blob_block_size = 100;
  bool encrypted = false;
  // Stored in the data header, and only when encrypted is set; the scrambling itself runs on fixed
  // seeds.
  std::string password;
  std::string description = "old table";
  uint16_t language_id = 0;
  uint16_t sort_id = 0;
  // One value per field, in field order; missing trailing values are written as NULL and surplus
  // ones are ignored.
  std::vector<std::vector<OldValue>> records;
  std::vector<uint32_t> deleted;  // 1-based records written as deleted
  bool write_index = true;
};

// Keeps its own copy of the shape, so later changes to the caller's have no effect. Each Write
// starts its offsets, block numbers, serials and counters afresh.
class OldTableWriter {
 public:
  explicit OldTableWriter(const OldTableShape& shape) : s_(shape) {}

  // Writes <base>.dat, .idx and .blb (the last only with BLOB fields).
  void Write(const std::string& base) {
    // Must come first: the record loop needs the offsets and the record size, and WriteChain needs
    // the block numbering reset.
    Layout();
    // Room for the BLOB header, filled in at the end; the first block follows it at byte 512, as
    // Reference assumes.
    std::vector<uint8_t> blob_file(512, 0);
    std::vector<uint8_t> records;
    uint32_t blob_serial = 0;
    // One counter stands for the last RecordID and the last auto-increment value.
    last_counter_ = int32_t(s_.records.size());
    for (size_t r = 0; r < s_.records.size(); ++r) {
      std::vector<uint8_t> rec(record_size_, 0);
      const bool deleted = std::find(s_.deleted.begin(), s_.deleted.end(), uint32_t(r + 1)) != s_.deleted.end();
      // A record starts with 9 bytes: the status, four bytes left zero here, and the record ID at
      // 5, which equals the slot number.
      rec[0] = deleted ? 1 : 0;
      PutI32(rec.data() + 5, int32_t(r + 1));
      uint32_t blob_position = 0;
      for (size_t f = 0; f < s_.fields.size(); ++f) {
        const OldFieldShape& fs = s_.fields[f];
        const OldValue& v = f < s_.records[r].size() ? s_.records[r][f] : OldValue();
        uint8_t* p = rec.data() + offsets_[f];
        if (fs.type == dtInteger && fs.sub_type == dstAutoInc) {
          PutI32(p, int32_t(v.number));  // no not-null byte of its own
          // With three records holding 10, 11 and 12, the counter rises from 3 to 12, while the
          // header's next record number is still 4.
          last_counter_ = std::max(last_counter_, int32_t(v.number));
          continue;
        }
        if (fs.type == dtBlob) {
          ++blob_position;
          // A NULL BLOB keeps its zero bytes and uses up no serial.
          if (v.null) continue;
          // Serials run 1, 2, 3 over the whole table. An empty BLOB that is not NULL takes one
          // too, although it gets no block.
          const uint32_t serial = s_.version <= 3 ? 0 : ++blob_serial;
          const int32_t first = WriteChain(blob_file, v.bytes, serial);
          // Set even when WriteChain returned 0, which is what tells an empty BLOB from a NULL
          // one.
          p[0] = 1;
          PutI32(p + 1, first);
          if (s_.version >= 4) PutU32(p + 5, serial);
          continue;
        }
        if (v.null) continue;
        p[0] = 1;
        switch (fs.type) {
          // Longer text is cut at the field size; shorter text is followed by the zeros the record
          // was filled with.
          case dtString: std::memcpy(p + 1, v.bytes.data(), std::min<size_t>(v.bytes.size(), fs.size)); break;
          case dtBcd:
            if (s_.version <= 4) {
              // The scaled digits go in unchanged, so with two decimals 12345 is written for
              // 123.45.
              PutI64(p + 1, v.number);
            } else {
              Bcd b;
              CurrencyToBcd(fs.decimals, b, v.number);
              b.EncodeTo(p + 1);
            }
            break;
          case dtSmallInt: PutI16(p + 1, int16_t(v.number)); break;
          // Types without a case of their own are stored as 32-bit integers, so a type of another
          // width needs its own case.
          default: PutI32(p + 1, int32_t(v.number)); break;
        }
      }
      // Each record is scrambled on its own, after its last field is in place.
      if (s_.encrypted) Scramble(rec.data(), rec.size());
      records.insert(records.end(), rec.begin(), rec.end());
    }
    last_serial_ = blob_serial;

    // Data file.
    std::vector<uint8_t> data(old_format::kHeaderSize, 0);
    uint8_t* h = data.data();
    PutI32(h + old_format::kChangeCounter, 7);
    PutU32(h + old_format::kBlobBlockSize, s_.blob_block_size);
    h[old_format::kVersion] = s_.version;
    // Deleted records are not chained: they carry only their status byte, and the header names no
    // free record.
    PutI32(h + old_format::kFirstFree, 0);
    // Counts deleted records as well, since they keep their slots.
    PutI32(h + old_format::kNextRecord, int32_t(s_.records.size() + 1));
    PutI32(h + old_format::kLastAutoInc, last_counter_);
    PutU16(h + old_format::kRecordSize, uint16_t(record_size_));
    PutU16(h + old_format::kFieldCount, uint16_t(s_.fields.size()));
    PutU16(h + old_format::kBlobFieldCount, uint16_t(blob_fields_));
    PutF64(h + old_format::kLastUpdated, 45000.5);
    PutShortText(h + old_format::kDescription, old_format::kDescriptionLength, s_.description);
    h[old_format::kEncrypted] = s_.encrypted ? 1 : 0;
    // Only the password and the description are scrambled in this header; the version, sizes and
    // counters stay readable.
    if (s_.encrypted) {
      PutShortText(h + old_format::kPassword, old_format::kPasswordLength, s_.password);
      // The extra 1 takes in the length byte, and the unused tail of the text is scrambled as
      // well.
      ScrambleBytes(h + old_format::kPassword, 1 + old_format::kPasswordLength, old_format::kTextSeedLow,
                    old_format::kTextSeedHigh);
      ScrambleBytes(h + old_format::kDescription, 1 + old_format::kDescriptionLength, old_format::kTextSeedLow,
                    old_format::kTextSeedHigh);
    }
    PutU16(h + old_format::kLanguageId, s_.language_id);
    PutU16(h + old_format::kSortId, s_.sort_id);
    PutU16(h + old_format::kUserMajor, 3);
    PutU16(h + old_format::kUserMinor, 4);
    if (s_.version >= 4) PutU32(h + old_format::kBlobSerial, blob_serial);
    std::vector<uint8_t> descriptors = Descriptors();
    data.insert(data.end(), descriptors.begin(), descriptors.end());
    data.insert(data.end(), records.begin(), records.end());
    Save(base + ".dat", data);

    if (s_.write_index) Save(base + ".idx", IndexFile());
    if (blob_fields_ > 0) {
      // Valid only now that every chain is written. With two blocks of 100 bytes used, version 5
      // stores 3 and version 4 stores 712.
      PutU32(blob_file.data() + old_format::kBlobNextBlock, Reference(next_block_));
      PutU32(blob_file.data() + old_format::kBlobFreeBlock, 0);
      // Unlike the data header, this one is scrambled as a whole, so both pointers must already be
      // in it.
      if (s_.encrypted) Scramble(blob_file.data(), 512);
      Save(base + ".blb", blob_file);
    }
  }

  // Zero until Write has run, as is LastSerial; the latter also stays 0 for versions up to 3.
  uint32_t RecordSize() const { return record_size_; }
  uint32_t LastSerial() const { return last_serial_; }

 private:
  void Scramble(uint8_t* p, size_t n) const {
    ScrambleBytes(p, n, old_format::kDataSeedLow, old_format::kDataSeedHigh);
  }
  static void Save(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // Turns a 1-based block number into the form stored on disk, with 0 for no block. Up to version
  // 4 that is a byte offset: block 3 of 100 bytes becomes 512 + 2 * 100 = 712.
  uint32_t Reference(uint32_t block) const {
    if (block == 0) return 0;
    return s_.version <= 4 ? 512 + (block - 1) * s_.blob_block_size : block;
  }
  // Width without the not-null byte, which Layout adds. Only BLOB and BCD fields differ by
  // version; the others take the engine's present size.
  uint32_t OldPhysical(const OldFieldShape& f) const {
    if (f.type == dtBlob) return s_.version <= 3 ? 4 : 8;
    if (f.type == dtBcd) return s_.version <= 4 ? 8 : 34;
    return FieldPhysicalSize(f.type, f.sub_type, f.size);
  }
  // Places the fields one after another behind the 9-byte record header. A BLOB followed by a BCD
  // in version 4 gives offsets 9 and 18 and a record size of 27; in version 5 the size is 53.
  // Offsets and record size are stored in 16 bits, so the total must fit there.
  void Layout() {
    uint32_t running = 9;
    offsets_.clear();
    blob_fields_ = 0;
    for (const OldFieldShape& f : s_.fields) {
      offsets_.push_back(uint16_t(running));
      running += OldPhysical(f) + 1;
      if (f.type == dtBlob) ++blob_fields_;
    }
    record_size_ = running;
    next_block_ = 1;
  }
  // Appends a chain for `bytes` to the BLOB file image; the first block's reference.
  int32_t WriteChain(std::vector<uint8_t>& file, const std::string& bytes, uint32_t serial) {
    if (bytes.empty()) return 0;
    const uint32_t room = s_.blob_block_size - 18;
    // Rounded up: 200 bytes at 82 per block make 3 blocks, holding 82, 82 and 36.
    const uint32_t blocks = uint32_t((bytes.size() + room - 1) / room);
    const uint32_t first = next_block_;
    for (uint32_t k = 0; k < blocks; ++k) {
      std::vector<uint8_t> b(s_.blob_block_size, 0);
      const uint32_t n = first + k;
      // The first block gets 0 rather than a reference to n - 1, which may belong to the chain
      // written before.
      PutU32(b.data() + 0, k == 0 ? 0 : Reference(n - 1));
      PutU32(b.data() + 4, k + 1 < blocks ? Reference(n + 1) : 0);
      const uint32_t used = uint32_t(std::min<size_t>(room, bytes.size() - size_t(k) * room));
      PutU16(b.data() + 8, uint16_t(used));
      PutU32(b.data() + 10, serial);
      // The total size stands in the first block only; later blocks hold 0 there.
      PutU32(b.data() + 14, k == 0 ? uint32_t(bytes.size()) : 0);
      std::memcpy(b.data() + 18, bytes.data() + size_t(k) * room, used);
      if (s_.encrypted) {
        // The 18-byte header and the data are scrambled as two separate units.
        Scramble(b.data(), 18);
        Scramble(b.data() + 18, b.size() - 18);
      }
      // Blocks are appended whole and in number order, which keeps block n at 512 + (n - 1) *
      // blob_block_size.
      file.insert(file.end(), b.begin(), b.end());
    }
    next_block_ = first + blocks;
    return int32_t(Reference(first));
  }
  // One fixed-size descriptor per field, in field order. It reads offsets_, so Layout must have
  // run.
  std::vector<uint8_t> Descriptors() const {
    const bool large = s_.version >= 3;
    const uint32_t ds = large ? old_format::kLargeDescriptorSize : old_format::kSmallDescriptorSize;
    std::vector<uint8_t> area(size_t(ds) * s_.fields.size(), 0);
    for (size_t i = 0; i < s_.fields.size(); ++i) {
      const OldFieldShape& f = s_.fields[i];
      uint8_t* d = area.data() + i * ds;
      PutI16(d + old_format::kFieldNumber, int16_t(i + 1));
      PutShortText(d + old_format::kFieldName, old_format::kFieldNameLength, f.name);
      d[old_format::kFieldType] = f.type;
      d[old_format::kFieldSubType] = f.sub_type;
      d[old_format::kFieldSize] = f.size;
      d[old_format::kFieldDecimals] = f.decimals;
      if (large) {
        d[89] = f.decimals;
        PutU16(d + old_format::kLargeOffset, offsets_[i]);
        PutShortText(d + old_format::kLargeMinimum, 50, f.min_value);
        PutShortText(d + old_format::kLargeMaximum, 50, f.max_value);
        PutShortText(d + old_format::kLargeDefault, 50, f.default_value);
      } else {
        PutU16(d + old_format::kSmallOffset, offsets_[i]);
        PutShortText(d + old_format::kSmallMinimum, 50, f.min_value);
        PutShortText(d + old_format::kSmallMaximum, 50, f.max_value);
        PutShortText(d + old_format::kSmallDefault, 50, f.default_value);
      }
    }
    if (s_.encrypted) {
      // Up to version 3 the length wraps at 16 bits: of an area of 65636 bytes only the first 100
      // are scrambled, and of exactly 65536 none.
      const size_t n = s_.version <= 3 ? area.size() % 65536 : area.size();
      ScrambleBytes(area.data(), n, old_format::kDataSeedLow, old_format::kDataSeedHigh);
    }
    return area;
  }
  std::vector<uint8_t> IndexFile() const {
    const bool large = s_.version >= 3;
    const uint32_t hs = large ? old_format::kLargeIndexHeaderSize : old_format::kSmallIndexHeaderSize;
    const uint32_t ds = large ? old_format::kLargeIndexDescriptorSize : old_format::kSmallIndexDescriptorSize;
    std::vector<uint8_t> h(hs, 0);
    PutI32(h.data(), 3);
    h[old_format::kIndexSecondaryCount] = uint8_t(s_.secondary.size());
    // Fills one descriptor slot: the primary index takes slot 0, the secondary ones follow from 1.
    // The header must be large enough for every slot used.
    auto put = [&](size_t slot, const OldIndexShape& x) {
      uint8_t* d = h.data() + old_format::kIndexDescriptors + slot * ds;
      PutShortText(d, 30, x.name);
      if (large) {
        PutU16(d + 31, 99);  // an old key size: the upgrade computes its own
        d[33] = x.descending;
        d[35] = x.unique;
        d[37] = uint8_t(x.fields.size());
        for (size_t j = 0; j < x.fields.size(); ++j) PutI16(d + 54 + 2 * j, x.fields[j]);
      } else {
        // The key size is a single byte here, so the flags and the field list sit lower than in
        // the large layout.
        d[31] = 99;
        d[32] = x.descending;
        d[34] = x.unique;
        d[35] = uint8_t(x.fields.size());
        for (size_t j = 0; j < x.fields.size(); ++j) PutI16(d + 36 + 2 * j, x.fields[j]);
      }
    };
    put(0, s_.primary);
    // Only the large layout has this flag; in the small one a missing primary index shows as a
    // field count of 0 in slot 0.
    if (large && s_.primary.fields.empty()) h[old_format::kNoUserPrimary] = 1;
    for (size_t i = 0; i < s_.secondary.size(); ++i) put(i + 1, s_.secondary[i]);
    // Done before the resize, so the pages appended below stay unscrambled.
    if (s_.encrypted) Scramble(h.data(), h.size());
    // A few old pages the upgrade must not take over.
    h.resize(size_t(hs) + 4096 * 2, 0xAB);
    return h;
  }

  OldTableShape s_;
  std::vector<uint16_t> offsets_;
  uint32_t record_size_ = 0;
  uint32_t blob_fields_ = 0;
  uint32_t next_block_ = 1;
  uint32_t last_serial_ = 0;
  int32_t last_counter_ = 0;
};

}  // namespace kvdb::test

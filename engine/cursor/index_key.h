// Index keys of a table cursor: the setup of the current index, keys built
// from record buffers, their comparison by type, collation and direction, and
// the widening of partial keys into the lowest and highest matching keys.
//
// Key layout of a primary or secondary index, in index-field order: per field
// a not-null byte (1 value, 0 NULL) and the value in its key encoding
// (FieldKeySize bytes); a non-unique index appends the RecordID (4 bytes,
// integer key encoding) so that every key of an index is distinct. The
// full-text index has its own 68-byte key: not-null byte, 16-bit field
// number, 61-byte word at 3, encoded RecordID at 64.
//
// The B-tree compares keys only through CompareKeys; it reads keys in place
// (no copies) so CompareKeys takes raw pointers.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"

namespace kvdb {

// One field of the current index, resolved against the table's definitions.
struct IndexKeyField {
  int16_t number = 0;  // -1 RecordID, -2 RecordHash
  bool descending = false;
  bool is_string = false;  // compares by collation when the table has a locale
  uint8_t data_type = 0;
  uint8_t sub_type = 0;
  uint16_t physical_size = 0;  // stored bytes in the record
  uint16_t record_offset = 0;  // the not-null byte in the record
  uint16_t key_size = 0;       // FieldKeySize: value bytes in the key
};

// The index setup of a cursor, copied from the index definition whenever the
// current index changes. Natural order clears it (key length 0, no fields).
struct IndexSetup {
  uint8_t index_number = kPhysicalOrder;
  std::string name;
  uint16_t key_length = 0;
  uint16_t field_bytes = 0;  // key bytes before the RecordID suffix
  bool descending = false;   // the definition's whole-index option
  bool case_insensitive = false;
  bool unique = false;
  uint8_t compression = 0;
  bool no_subtree_counts = false;
  std::vector<IndexKeyField> fields;
};

class IndexKeys {
 public:
  // Fixed when the cursor opens its table.
  void SetTableLocale(uint32_t locale);
  uint32_t TableLocale() const { return locale_; }
  // Wide-string fields of a table without a locale compare by their UTF-16
  // code units instead of the bytes they are stored in (whose low byte comes
  // first). Only for tables that live no longer than their statement (SQL
  // results): a stored index keeps the byte order its file was built in.
  // Set before LoadIndexSetup.
  void SetWideUnitOrder(bool on) { wide_units_ = on; }

  // Resolves `index` (number `index_number`) against the table's fields and
  // its records of `record_size` bytes. False when the definition names an
  // unknown field, a field that does not lie inside the record with its
  // type's size, or fields that do not fit its key length (a damaged
  // definition); the setup is then cleared.
  bool LoadIndexSetup(uint8_t index_number, const IndexDescriptor& index,
                      const std::vector<FieldDescriptor>& table_fields, uint32_t record_size);
  void ClearIndexSetup();  // natural order
  const IndexSetup& Setup() const { return setup_; }
  uint16_t KeyLength() const { return setup_.key_length; }
  // Whether CompareKeys is a plain byte comparison of the keys.
  bool PlainBytes() const { return plain_bytes_ && setup_.index_number != kFullTextIndex; }
  bool IsFullText() const { return setup_.index_number == kFullTextIndex; }

  // Builds the current index's key of a record buffer (header included)
  // into key_length bytes. Not for the full-text index, whose keys are words.
  void BuildKey(const uint8_t* record, uint8_t* key) const;
  // Whether every byte BuildKey reads is the same in both record buffers, so
  // that their keys are the same without being built (a change that leaves
  // the index's fields alone). False may still mean equal keys.
  bool SameKeySource(const uint8_t* a, const uint8_t* b) const;
  // -1, 0 or 1 over the first `length` bytes (ignored for the full-text index).
  int CompareKeys(const uint8_t* a, const uint8_t* b, uint16_t length) const;
  // Builds the record's key into `scratch` (key_length bytes) and compares.
  bool RecordMatchesKey(const uint8_t* record, const uint8_t* key, uint16_t length, uint8_t* scratch) const;
  void FillKeyLowBound(uint8_t* key, uint16_t length) const;
  void FillKeyHighBound(uint8_t* key, uint16_t length) const;
  // The compared length of a search on the first `fields` index fields plus
  // `prefix_chars` characters of the next one.
  uint16_t PartialKeyLength(uint32_t fields, uint32_t prefix_chars) const;
  // 4 in natural order (a physical record number), else the key length.
  uint16_t GetBookmarkSize() const;
  static int CompareRecordNumbers(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

 private:
  int CompareFullText(const uint8_t* a, const uint8_t* b) const;
  // Two wide-string key slots of `bytes` bytes under the table's locale.
  int CompareWideSlots(const uint8_t* a, const uint8_t* b, uint32_t bytes) const;
  void FillBound(uint8_t* key, uint16_t length, bool high) const;

  IndexSetup setup_;
  uint32_t locale_ = 0;
  uint8_t low_char_ = 0;     // first position of the collation table
  uint8_t high_char_ = 255;  // last position
  // Whole-key memcmp is exact: byte-order text, no descending field.
  bool plain_bytes_ = true;
  bool wide_units_ = false;
};

}  // namespace kvdb

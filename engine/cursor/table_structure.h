// The structure of a table as create and alter take it, and its rules.
//
// Validation checks a structure against the engine's limits in a fixed order
// and normalises what it checks (names trimmed and cut, sizes and decimals
// derived, record offsets assigned, index field counts and key lengths
// filled, the full-text definition completed), so that the files written from
// it are always consistent.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/text_routines.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/open_table.h"

namespace kvdb {

struct TableStructure {
  uint32_t locale_id = 0;  // 0: "ANSI Standard"
  uint16_t user_major = 0;
  uint16_t user_minor = 0;
  std::string description;
  bool encrypted = false;
  std::string password;
  uint32_t index_page_size = 4096;
  uint32_t blob_block_size = 512;
  int32_t last_autoinc = 0;  // alter: -1 keeps the table's value
  std::vector<FieldDescriptor> fields;
  IndexDescriptor primary_index;  // no fields: the default primary index
  std::vector<IndexDescriptor> secondary_indexes;
  IndexDescriptor text_index;  // no fields: no full-text index
  // Full-text parameters: no list / empty sets keep the defaults (create) or
  // the table's present ones (alter).
  std::optional<std::vector<std::string>> stop_words;
  CharSet space_chars{};
  CharSet include_chars{};

  // The stored form CreateFiles writes.
  TableDefinition ToDefinition() const;
};

// Rounds up to a multiple of `m`.
constexpr uint32_t RoundUpToMultiple(uint32_t value, uint32_t m) { return (value + m - 1) / m * m; }

// Key bytes of an index field: FieldKeySize + 1, 5 for RecordID, 17 for RecordHash.
uint32_t IndexFieldBytes(const FieldDescriptor& field);

// The checks, in order; each raises the engine error its rule names, with
// `table_name` in the message. Offsets are assigned when `assign_offsets`.
void ValidateTableStructure(TableStructure& structure, const std::string& table_name, bool allow_computed);
void ValidateFieldDefs(std::vector<FieldDescriptor>& fields, const std::string& table_name, bool allow_computed,
                       bool assign_offsets);
void ValidateIndexDefs(TableStructure& structure, const std::string& table_name);

// Index page size for generated tables: 4096, 8192 or 16384 by the largest key.
uint32_t CalcIndexPageSize(const std::vector<FieldDescriptor>& fields, const IndexDescriptor& primary,
                           const std::vector<IndexDescriptor>& secondary);

// The longest key an index may have: 4106 bytes of fields, and three keys
// must fit on one page (page size less its 13-byte header).
constexpr uint32_t kMaxKeyFieldBytes = 4106;
constexpr uint32_t kMinIndexPageSize = 1024;
constexpr uint32_t kMaxIndexPageSize = 16384;
constexpr uint32_t kMaxPasswordLength = 128;
inline uint32_t MaxKeyBytesForPage(uint32_t index_page_size) {
  const uint32_t by_page = index_page_size > 13 ? (index_page_size - 13) / 3 : 0;
  return by_page < kMaxKeyFieldBytes ? by_page : kMaxKeyFieldBytes;
}

// The field descriptor with number `number` (-1 RecordID, -2 RecordHash
// answer a static system descriptor), or none.
const FieldDescriptor* FindFieldByNumber(const std::vector<FieldDescriptor>& fields, int16_t number);

// How the field list of an index definition reads against the table's fields.
struct IndexFieldScan {
  uint32_t field_count = 0;  // fields before the first 0
  uint32_t field_bytes = 0;  // key bytes of those fields
  int16_t bad_number = 0;    // an unknown number, or a number after a 0
  bool has_bad_number = false;
  const FieldDescriptor* blob_field = nullptr;  // the first BLOB field met
};
IndexFieldScan ScanIndexFields(const IndexDescriptor& index, const std::vector<FieldDescriptor>& fields);

}  // namespace kvdb

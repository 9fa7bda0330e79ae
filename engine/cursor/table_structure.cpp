// The stored form of a table structure and the rules a structure must keep.
//
// Every limit is checked here, before any file is touched, so that a refused
// structure never costs an existing table anything (create with replace
// writes over the old files only once the new structure has passed).
#include "engine/cursor/table_structure.h"

#include <algorithm>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/locales.h"

namespace kvdb {

namespace {

DescriptorImage Encode(const FieldDescriptor& f) {
  DescriptorImage image{};
  f.EncodeTo(image.data());
  return image;
}

DescriptorImage Encode(const IndexDescriptor& d) {
  DescriptorImage image{};
  d.EncodeTo(image.data());
  return image;
}

}  // namespace

// Encodes the descriptors as they stand, so the physical sizes, offsets and key sizes that
// validation derives must already be filled in. The full-text parameters (stop words and character
// sets) are not part of the result and have to be taken from the structure itself.
TableDefinition TableStructure::ToDefinition() const {
  TableDefinition d;
  d.locale_id = int32_t(locale_id);
  d.user_major = user_major;
  d.user_minor = user_minor;
  // The -1 that alter uses for "keep the table's value" must not reach a file, so a negative
  // counter is stored as 0.
  d.last_autoinc = last_autoinc < 0 ? 0 : last_autoinc;
  d.blob_block_size = blob_block_size;
  d.index_page_size = index_page_size;
  d.description = description;
  d.encrypted = encrypted;
  d.password = password;
  d.fields.reserve(fields.size());
  for (const FieldDescriptor& f : fields) d.fields.push_back(Encode(f));
  // An undefined primary index is written as zeros: the default one.
  if (primary_index.IsDefined()) d.primary_index = Encode(primary_index);
  d.secondary_indexes.reserve(secondary_indexes.size());
  for (const IndexDescriptor& s : secondary_indexes) d.secondary_indexes.push_back(Encode(s));
  if (text_index.IsDefined()) d.text_index = Encode(text_index);
  return d;
}

// The extra byte per field is the not-null byte in front of its key bytes: RecordID is 4 + 1,
// RecordHash 16 + 1. Ordinary fields are measured by physical_size, which ValidateFieldDefs
// derives, so that has to run first.
uint32_t IndexFieldBytes(const FieldDescriptor& field) {
  if (field.number == kRecordIdFieldNumber) return 5;
  if (field.number == kRecordHashFieldNumber) return 17;
  return FieldKeySize(field.data_type, field.physical_size) + 1;
}

namespace {

constexpr uint32_t kMaxStoredSize = 512;      // string, bytes, varbytes
constexpr uint32_t kMaxWideStoredSize = 256;  // wide-character strings

bool IsSizedType(uint8_t type) { return type == dtString || type == dtBytes || type == dtVarBytes; }

bool IsKnownType(uint8_t type) {
  switch (type) {
    case dtString:
    case dtDate:
    case dtBlob:
    case dtBoolean:
    case dtSmallInt:
    case dtInteger:
    case dtFloat:
    case dtBcd:
    case dtBytes:
    case dtTime:
    case dtTimeStamp:
    case dtWord:
    case dtVarBytes:
    case dtLargeInt: return true;
    default: return false;
  }
}

// Trimmed of blanks and control characters and cut to `limit` characters.
std::string CleanName(const std::string& name, size_t limit) {
  // Trimming comes before the cut so that leading blanks do not use up characters of the limit.
  std::string t = TrimText(name);
  if (t.size() > limit) t.resize(limit);
  // A cut can leave trailing blanks behind.
  while (!t.empty() && uint8_t(t.back()) <= ' ') t.pop_back();
  return t;
}

// Both system fields live in the record header: RecordID takes bytes 5 to 8 and RecordHash the 16
// bytes from 9 on. Their offsets point at the value itself, while an ordinary field's offset
// points at the flag byte before its value.
FieldDescriptor SystemField(int16_t number) {
  FieldDescriptor f;
  f.number = number;
  f.name = number == kRecordIdFieldNumber ? "RecordID" : "RecordHash";
  f.data_type = number == kRecordIdFieldNumber ? dtInteger : dtBytes;
  f.size = number == kRecordIdFieldNumber ? 0 : 16;
  f.physical_size = number == kRecordIdFieldNumber ? 4 : 16;
  f.offset = number == kRecordIdFieldNumber ? 5 : 9;
  return f;
}

// The function-local static gives the descriptor one address for the life of the program, so
// FindFieldByNumber can hand out a pointer to it.
const FieldDescriptor& RecordIdField() {
  static const FieldDescriptor f = SystemField(kRecordIdFieldNumber);
  return f;
}
const FieldDescriptor& RecordHashField() {
  static const FieldDescriptor f = SystemField(kRecordHashFieldNumber);
  return f;
}

[[noreturn]] void Raise(uint16_t code, const std::string& table, const std::string& field = {},
                        const std::string& index = {}) {
  RaiseError(code, {.table = table, .field = field, .index = index});
}

}  // namespace

// A pointer to an ordinary field points into `fields` and goes stale once that vector grows or is
// replaced.
const FieldDescriptor* FindFieldByNumber(const std::vector<FieldDescriptor>& fields, int16_t number) {
  if (number == kRecordIdFieldNumber) return &RecordIdField();
  if (number == kRecordHashFieldNumber) return &RecordHashField();
  // 0 ends an index's field list, so it never names a field.
  if (number == 0) return nullptr;
  // Field numbers are usually the positions; try that first.
  if (number > 0 && size_t(number) <= fields.size() && fields[size_t(number) - 1].number == number)
    return &fields[size_t(number) - 1];
  // Reached when numbers and positions differ: with fields numbered 1 and 3, number 3 is past the
  // size of 2 and is found here at the second position.
  for (const FieldDescriptor& f : fields)
    if (f.number == number) return &f;
  return nullptr;
}

// Raises nothing; callers decide which findings are errors. The list {2, 0, 3} counts field 2,
// ends at the 0 and reports 3 as the bad number, even if a field 3 exists.
IndexFieldScan ScanIndexFields(const IndexDescriptor& index, const std::vector<FieldDescriptor>& fields) {
  IndexFieldScan scan;
  bool ended = false;
  for (uint32_t i = 0; i < kMaxIndexFields; ++i) {
    const int16_t number = index.fields[i];
    if (number == 0) {
      ended = true;
      continue;
    }
    const FieldDescriptor* f = ended ? nullptr : FindFieldByNumber(fields, number);
    if (f == nullptr) {
      // The first bad number is kept, since it is the one the error message shows.
      if (!scan.has_bad_number) {
        scan.has_bad_number = true;
        scan.bad_number = number;
      }
      continue;
    }
    if (f->data_type == dtBlob && scan.blob_field == nullptr) scan.blob_field = f;
    ++scan.field_count;
    scan.field_bytes += IndexFieldBytes(*f);
  }
  return scan;
}

// Works in place and field by field, so when it raises, the fields before the refused one are
// already normalised.
void ValidateFieldDefs(std::vector<FieldDescriptor>& fields, const std::string& table_name, bool allow_computed,
                       bool assign_offsets) {
  uint32_t offset = kRecordHeaderSize;
  for (size_t i = 0; i < fields.size(); ++i) {
    FieldDescriptor& f = fields[i];
    f.name = CleanName(f.name, kMaxFieldNameLength);
    if (f.name.empty() || SameTextIgnoringCase(f.name, "RecordID") || SameTextIgnoringCase(f.name, "RecordHash") ||
        !ValidNameStart(f.name))
      Raise(KVDB_INVALIDFIELDNAME, table_name, f.name);
    // Earlier names are already cleaned, so two long names that differ only beyond the length
    // limit are caught here as duplicates.
    for (size_t j = 0; j < i; ++j)
      if (SameTextIgnoringCase(fields[j].name, f.name)) Raise(KVDB_INVALIDFIELDNAME, table_name, f.name);
    if (f.number != kRecordIdFieldNumber && f.number != kRecordHashFieldNumber) {
      for (size_t j = 0; j < i; ++j)
        if (fields[j].number == f.number) Raise(KVDB_INVALIDFLDTYPE, table_name, f.name);
    }
    // An unknown type would have no defined layout in the record or the key.
    if (f.data_type == 0 || !IsKnownType(f.data_type)) Raise(KVDB_INVALIDFLDTYPE, table_name, f.name);
    if (IsSizedType(f.data_type)) {
      const uint32_t limit =
          (f.data_type == dtString && f.sub_type == dstWideChar) ? kMaxWideStoredSize : kMaxStoredSize;
      if (f.size < 1 || f.size > limit) Raise(KVDB_INVALIDFLDTYPE, table_name, f.name);
    } else {
      // Types with a fixed layout carry no size; clearing it keeps a leftover value from entering
      // the physical size below.
      f.size = 0;
    }
    for (const std::string* text : {&f.default_value, &f.min_value, &f.max_value}) {
      if (!text->empty() && !CheckDefaultValue(*text, f.data_type)) Raise(KVDB_INVALIDVCHKSTRUCT, table_name, f.name);
    }
    if (f.blob_compression != 0 && (f.data_type != dtBlob || f.blob_compression > 9))
      Raise(KVDB_INVALIDFLDTYPE, table_name, f.name);
    if (f.computed && !allow_computed) Raise(KVDB_INVALIDFLDTYPE, table_name, f.name);
    if (f.data_type != dtBcd) f.decimals = 0;
    // Must follow the clean-up of size and decimals. Record offsets, the record size and index key
    // lengths are all built on this value.
    f.physical_size = uint16_t(FieldPhysicalSize(f.data_type, f.sub_type, f.size));
    f.physical_decimals = f.decimals;
    // A computed field takes no room in the record, so the fields after it close up.
    if (assign_offsets && !f.computed) {
      // An offset past 16 bits stays at 65535 instead of wrapping round onto earlier fields, while
      // the running sum goes on in 32 bits.
      f.offset = uint16_t(std::min<uint32_t>(offset, UINT16_MAX));
      // One byte more than the value, for its flag: a field of physical size 4 moves the next one
      // on by 5.
      offset += uint32_t(f.physical_size) + 1;
    }
  }
}

void ValidateIndexDefs(TableStructure& structure, const std::string& table_name) {
  const std::vector<FieldDescriptor>& fields = structure.fields;
  // For a 4096-byte page this is (4096 - 13) / 3 = 1361 bytes; for 16384 the page would allow
  // 5457, so the fixed cap of 4106 applies.
  const uint32_t max_key = MaxKeyBytesForPage(structure.index_page_size);
  auto check = [&](IndexDescriptor& d, const std::string& shown_name) {
    const IndexFieldScan scan = ScanIndexFields(d, fields);
    if (scan.has_bad_number) Raise(KVDB_INVALIDIDXDESC, table_name, std::to_string(scan.bad_number), shown_name);
    if (scan.blob_field) Raise(KVDB_SEARCHCOLREQD, table_name, scan.blob_field->name, shown_name);
    // The lower bound refuses an index without fields. The limit is compared with the field bytes
    // alone, before the RecordID is added.
    if (scan.field_bytes < 1 || scan.field_bytes > max_key) Raise(KVDB_INVALIDKEY, table_name, {}, shown_name);
    d.field_count = uint8_t(scan.field_count);
    // A non-unique key ends with the 4-byte RecordID: 10 field bytes give a key of 14, or of 10
    // when unique.
    d.key_size = uint16_t(scan.field_bytes + (d.unique ? 0 : 4));
  };

  IndexDescriptor& primary = structure.primary_index;
  const IndexFieldScan primary_scan = ScanIndexFields(primary, fields);
  // A list such as {0, 3} also counts no fields, but has a bad number and must go on to be refused
  // rather than become the default.
  if (primary_scan.field_count == 0 && !primary_scan.has_bad_number) {
    primary = DefaultPrimaryIndex();
  } else {
    primary.name.clear();
    // Set before check() runs, because the key size depends on it.
    primary.unique = 1;
    check(primary, "Primary");
  }

  for (size_t i = 0; i < structure.secondary_indexes.size(); ++i) {
    IndexDescriptor& d = structure.secondary_indexes[i];
    d.name = CleanName(d.name, kMaxFieldNameLength);
    if (!ValidNameStart(d.name)) Raise(KVDB_INVALIDINDEXNAME, table_name, {}, d.name);
    for (size_t j = 0; j < i; ++j)
      if (SameTextIgnoringCase(structure.secondary_indexes[j].name, d.name))
        Raise(KVDB_INDEXEXISTS, table_name, {}, d.name);
    check(d, d.name);
  }

  IndexDescriptor& text = structure.text_index;
  const IndexFieldScan scan = ScanIndexFields(text, fields);
  if (scan.has_bad_number) Raise(KVDB_INVALIDIDXDESC, table_name, std::to_string(scan.bad_number), kFullTextIndexName);
  // BLOB fields are judged here and not through the scan's blob_field, since a memo BLOB may be
  // indexed for full text.
  for (uint32_t i = 0; i < kMaxIndexFields && text.fields[i] != 0; ++i) {
    const FieldDescriptor* f = FindFieldByNumber(fields, text.fields[i]);
    const bool ok = f && ((f->data_type == dtString) || (f->data_type == dtBlob && f->sub_type == dstMemo));
    if (!ok) Raise(KVDB_SEARCHCOLREQD, table_name, f ? f->name : std::to_string(text.fields[i]), kFullTextIndexName);
  }
  std::vector<int16_t> text_fields;
  for (uint32_t i = 0; i < kMaxIndexFields && text.fields[i] != 0; ++i) text_fields.push_back(text.fields[i]);
  // Every table's index file holds the full-text definition, with or
  // without fields; readers check slot 31 as "Sys Text" whatever it indexes.
  text = FullTextIndexDescriptor(text_fields);
}

void ValidateTableStructure(TableStructure& structure, const std::string& table_name, bool allow_computed) {
  if (structure.encrypted) {
    const std::string password = TrimText(structure.password);
    if (password.empty() || password.size() > kMaxPasswordLength) Raise(KVDB_INVALIDPASSWORD, table_name);
  }
  if (!GetEngine()->IsValidLocale(structure.locale_id)) Raise(KVDB_CANNOTLOADLDDRV, table_name);
  if (structure.fields.empty() || structure.fields.size() > kMaxFieldCount) Raise(KVDB_FLDLIMIT, table_name);
  // Tested before rounding too, as adding 7 to a value near the 32-bit limit would wrap to a small
  // number.
  if (structure.index_page_size > kMaxIndexPageSize) Raise(KVDB_INDEXLIMIT, table_name);
  // 1020 becomes 1024 and passes the minimum; 1000 is already a multiple of 8 and is refused.
  structure.index_page_size = RoundUpToMultiple(structure.index_page_size, 8);
  if (structure.index_page_size < kMinIndexPageSize || structure.index_page_size > kMaxIndexPageSize)
    Raise(KVDB_INDEXLIMIT, table_name);
  if (structure.secondary_indexes.size() > kMaxSecondaryIndexes) Raise(KVDB_INDEXLIMIT, table_name);
  if (structure.blob_block_size > kMaxBlobBlockSize) Raise(KVDB_BLOBLIMIT, table_name);
  structure.blob_block_size = RoundUpToMultiple(structure.blob_block_size, 8);
  if (structure.blob_block_size < kMinBlobBlockSize || structure.blob_block_size > kMaxBlobBlockSize)
    Raise(KVDB_BLOBLIMIT, table_name);
  ValidateFieldDefs(structure.fields, table_name, allow_computed, true);
  // The data file's own limits, checked here so that they too refuse the
  // structure before a file is written.
  uint32_t blobs = 0;
  for (const FieldDescriptor& f : structure.fields)
    if (f.data_type == dtBlob) ++blobs;
  if (blobs > kMaxBlobFieldCount) Raise(KVDB_BLOBLIMIT, table_name);
  if (ComputeRecordSize(structure.fields) >= kMaxRecordSize) Raise(KVDB_RECTOOBIG, table_name);
  // Comes last because it needs the fields' physical sizes and the rounded page size.
  ValidateIndexDefs(structure, table_name);
}

// Only picks a size and refuses nothing: bad field numbers are left out of the sum. The fields'
// physical sizes must be known.
uint32_t CalcIndexPageSize(const std::vector<FieldDescriptor>& fields, const IndexDescriptor& primary,
                           const std::vector<IndexDescriptor>& secondary) {
  auto key_bytes = [&](const IndexDescriptor& d) {
    const IndexFieldScan scan = ScanIndexFields(d, fields);
    return scan.field_bytes + (d.unique ? 0u : 4u);
  };
  // The primary index is always unique; without fields it is RecordID's 5 bytes.
  const IndexFieldScan primary_scan = ScanIndexFields(primary, fields);
  uint32_t largest = primary_scan.field_count == 0 ? 5u : primary_scan.field_bytes;
  for (const IndexDescriptor& d : secondary) largest = std::max(largest, key_bytes(d));
  // With 254 field bytes a unique index stays at 4096, while a non-unique one reaches 258 and
  // moves to 8192.
  if (largest <= 256) return 4096;
  if (largest <= 512) return 8192;
  return 16384;
}

}  // namespace kvdb

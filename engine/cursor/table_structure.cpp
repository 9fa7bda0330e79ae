// The stored form of a table structure and the rules a structure must keep.
#include "engine/cursor/table_structure.h"

#include "engine/core/data_engine.h"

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

TableDefinition TableStructure::ToDefinition() const {
  TableDefinition d;
  d.locale_id = int32_t(locale_id);
  d.user_major = user_major;
  d.user_minor = user_minor;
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

uint32_t IndexFieldBytes(const FieldDescriptor& field) {
  if (field.number == kRecordIdFieldNumber) return 5;
  if (field.number == kRecordHashFieldNumber) return 17;
  return FieldKeySize(field.data_type, field.physical_size) + 1;
}

}  // namespace kvdb

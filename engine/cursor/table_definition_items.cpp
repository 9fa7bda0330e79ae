// Table definitions as request items (see table_definition_items.h).
#include "engine/cursor/table_definition_items.h"

#include <cstring>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"

namespace kvdb {

namespace {

// Compares the encoded images rather than the members, so two descriptors count as equal exactly
// when their stored bytes match. Both buffers start zeroed, so a byte that EncodeTo leaves alone
// cannot make them differ.
bool IsDefaultPrimary(const IndexDescriptor& d) {
  uint8_t a[kIndexDescriptorSize] = {};
  uint8_t b[kIndexDescriptorSize] = {};
  d.EncodeTo(a);
  DefaultPrimaryIndex().EncodeTo(b);
  return std::memcmp(a, b, sizeof a) == 0;
}

// A descriptor as one item of its stored image; one that does not decode is
// a malformed request.
template <size_t kSize, class Descriptor>
void WriteDescriptorItem(ItemWriter& out, const Descriptor& d) {
  // Zeroed first, so a byte the encoder does not set goes out as zero and not as leftover stack
  // contents.
  uint8_t image[kSize] = {};
  d.EncodeTo(image);
  out.Bytes(image, sizeof image);
}

// The descriptor type comes first here because no argument lets it be deduced; callers name both
// it and the size.
template <class Descriptor, size_t kSize>
Descriptor ReadDescriptorItem(ItemReader& in) {
  uint8_t image[kSize];
  in.Fixed(image, sizeof image);
  Descriptor d;
  if (!d.DecodeFrom(image, sizeof image)) RaiseError(KVDB_UNCOMPRESS);
  return d;
}

}  // namespace

void WriteFieldDescriptorItem(ItemWriter& out, const FieldDescriptor& field) {
  WriteDescriptorItem<kFieldDescriptorSize>(out, field);
}
FieldDescriptor ReadFieldDescriptorItem(ItemReader& in) {
  return ReadDescriptorItem<FieldDescriptor, kFieldDescriptorSize>(in);
}

void WriteIndexDescriptorItem(ItemWriter& out, const IndexDescriptor& index) {
  WriteDescriptorItem<kIndexDescriptorSize>(out, index);
}
IndexDescriptor ReadIndexDescriptorItem(ItemReader& in) {
  return ReadDescriptorItem<IndexDescriptor, kIndexDescriptorSize>(in);
}

void WriteTextIndexParamItems(ItemWriter& out, const std::optional<std::vector<std::string>>& stop_words,
                              const CharSet& space_chars, const CharSet& include_chars) {
  // No list and an empty list stay distinct: the first travels as -1, the second as 0 with no
  // words after it.
  if (!stop_words) {
    out.I32(-1);
  } else {
    out.I32(int32_t(stop_words->size()));
    for (const std::string& w : *stop_words) out.Text(w);
  }
  out.Text(CharSetToText(space_chars));
  out.Text(CharSetToText(include_chars));
}

void ReadTextIndexParamItems(ItemReader& in, std::optional<std::vector<std::string>>& stop_words, CharSet& space_chars,
                             CharSet& include_chars) {
  const int32_t count = in.I32();
  // Cleared before the count is looked at, so a list the caller already held does not survive a
  // count of -1.
  stop_words.reset();
  if (count != -1) {
    // Each word takes at least its 4-byte length: a larger claim is a lie.
    if (count < 0 || size_t(count) > in.Remaining() / 4) RaiseError(KVDB_UNCOMPRESS);
    // Collected aside and moved over at the end: if reading a word raises, stop_words is left
    // without a list, not with half of one.
    std::vector<std::string> words;
    // The check above bounds this allocation: with 40 bytes remaining, at most 10 words are
    // reserved.
    words.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) words.push_back(in.Text());
    stop_words = std::move(words);
  }
  space_chars = TextToCharSet(in.Text());
  include_chars = TextToCharSet(in.Text());
}

// The items carry no names, so their order is the format: ReadTableDefinition must take them in
// the same sequence and with the same value of alter, or it is out of step from the callback flags
// on. A change here needs its counterpart there.
void WriteTableDefinition(ItemWriter& out, const TableStructure& s, bool alter, const TableDefinitionFlags& flags) {
  out.I32(int32_t(s.locale_id));
  out.U16(s.user_major);
  out.U16(s.user_minor);
  out.U8(s.encrypted ? 1 : 0);
  out.Text(s.password);
  out.Text(s.description);
  out.I32(int32_t(s.index_page_size));
  out.I32(int32_t(s.blob_block_size));
  out.I32(s.last_autoinc);
  WriteTextIndexParamItems(out, s.stop_words, s.space_chars, s.include_chars);
  out.U8(flags.replace_or_no_backup ? 1 : 0);
  if (alter) {
    out.U8(flags.progress_wanted ? 1 : 0);
    out.U8(flags.data_loss_wanted ? 1 : 0);
  }
  out.U16(uint16_t(s.fields.size()));
  for (const FieldDescriptor& f : s.fields) WriteFieldDescriptorItem(out, f);
  // Counts the secondary indexes alone. The primary and text descriptors are sent regardless, so a
  // count of 2 is followed by four descriptors: primary, two secondary, text.
  out.U8(uint8_t(s.secondary_indexes.size()));
  // An all-zero slot 0 stands for the default primary index.
  WriteIndexDescriptorItem(out, IsDefaultPrimary(s.primary_index) ? IndexDescriptor{} : s.primary_index);
  for (const IndexDescriptor& d : s.secondary_indexes) WriteIndexDescriptorItem(out, d);
  WriteIndexDescriptorItem(out, s.text_index);
}

// When alter is false, the two callback flags keep whatever the caller put in them.
TableStructure ReadTableDefinition(ItemReader& in, bool alter, const std::string& table_name,
                                   TableDefinitionFlags& flags) {
  TableStructure s;
  // Unsigned values travel as signed 32-bit items; the cast back restores those above INT32_MAX,
  // which arrive negative.
  s.locale_id = uint32_t(in.I32());
  s.user_major = in.U16();
  s.user_minor = in.U16();
  s.encrypted = in.U8() != 0;
  s.password = in.Text();
  s.description = in.Text();
  s.index_page_size = uint32_t(in.I32());
  s.blob_block_size = uint32_t(in.I32());
  s.last_autoinc = in.I32();
  ReadTextIndexParamItems(in, s.stop_words, s.space_chars, s.include_chars);
  flags.replace_or_no_backup = in.U8() != 0;
  if (alter) {
    flags.progress_wanted = in.U8() != 0;
    flags.data_loss_wanted = in.U8() != 0;
  }
  // The counts are checked before anything is read by them.
  const uint16_t field_count = in.U16();
  // A definition without fields is refused with the same error as one with too many.
  if (field_count < 1 || field_count > kMaxFieldCount) RaiseError(KVDB_FLDLIMIT, {.table = table_name});
  s.fields.reserve(field_count);
  for (uint16_t i = 0; i < field_count; ++i) s.fields.push_back(ReadFieldDescriptorItem(in));
  const uint8_t secondary = in.U8();
  if (secondary > kMaxSecondaryIndexes) RaiseError(KVDB_INDEXLIMIT, {.table = table_name});
  // An all-zero image is kept as read; it is not turned back into the default primary index here.
  s.primary_index = ReadIndexDescriptorItem(in);
  for (uint8_t i = 0; i < secondary; ++i) s.secondary_indexes.push_back(ReadIndexDescriptorItem(in));
  s.text_index = ReadIndexDescriptorItem(in);
  // Only the cursor fills these in memory; nothing from the wire may.
  for (FieldDescriptor& f : s.fields) f.expression = nullptr;
  return s;
}

}  // namespace kvdb

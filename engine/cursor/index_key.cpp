// Index keys: setup, building, comparison and bound widening. Comparison is
// the innermost step of every B-tree search, so it works on the key bytes in
// place and takes a single memcmp whenever byte order is the whole truth.
#include "engine/cursor/index_key.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/key_encoding.h"
#include "engine/core/locales.h"

namespace kvdb {

namespace {

constexpr uint32_t kRecordIdOffset = 5;
constexpr uint32_t kRecordHashOffset = 9;

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Two wide-string key slots of `bytes` bytes in code-unit order, up to the
// first zero unit.
int CompareWideUnits(const uint8_t* a, const uint8_t* b, uint32_t bytes) {
  for (uint32_t i = 0; i + 1 < bytes; i += 2) {
    const uint16_t ua = GetU16(a + i), ub = GetU16(b + i);
    if (ua != ub) return ua < ub ? -1 : 1;
    if (ua == 0) return 0;
  }
  return 0;
}

}  // namespace

void IndexKeys::SetTableLocale(uint32_t locale) {
  locale_ = locale;
  uint8_t table[256];
  GetCollationTable(locale, table);
  low_char_ = table[0];
  high_char_ = table[255];
}

void IndexKeys::ClearIndexSetup() {
  setup_ = IndexSetup();
  plain_bytes_ = true;
}

bool IndexKeys::LoadIndexSetup(uint8_t index_number, const IndexDescriptor& index,
                               const std::vector<FieldDescriptor>& table_fields, uint32_t record_size) {
  ClearIndexSetup();
  if (index_number == kPhysicalOrder) return true;
  if (record_size < kRecordHeaderSize) return false;  // no room for the ID and hash either
  IndexSetup s;
  s.index_number = index_number;
  s.name = index.name;
  s.key_length = index.key_size;
  s.descending = index.descending != 0;
  s.case_insensitive = index.case_insensitive != 0;
  s.unique = index.unique != 0;
  s.compression = index.compression;
  s.no_subtree_counts = index.no_subtree_counts != 0;
  if (index_number == kFullTextIndex) {
    if (s.key_length != kFullTextKeySize) return false;
    s.field_bytes = kFullTextKeySize;
    setup_ = std::move(s);
    plain_bytes_ = false;
    return true;
  }
  const uint32_t count = std::min<uint32_t>(index.field_count, kMaxIndexFields);
  uint32_t bytes = 0;
  bool plain = true;
  s.fields.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    IndexKeyField f;
    f.number = index.fields[i];
    f.descending = index.field_descending[i] != 0;
    if (f.number == kRecordIdFieldNumber) {
      f.data_type = dtInteger;
      f.physical_size = 4;
      f.key_size = 4;
    } else if (f.number == kRecordHashFieldNumber) {
      f.data_type = dtBytes;
      f.physical_size = 16;
      f.key_size = 16;
    } else {
      auto it = std::find_if(table_fields.begin(), table_fields.end(),
                             [&](const FieldDescriptor& d) { return d.number == f.number; });
      if (it == table_fields.end() || f.number <= 0) return false;
      // Keys are built from the record by these offsets and sizes without
      // further checks: a field of a damaged definition that reaches past
      // the record cannot be keyed.
      if (it->offset < kRecordHeaderSize || uint64_t(it->offset) + 1 + it->physical_size > record_size ||
          it->physical_size != FieldPhysicalSize(it->data_type, it->sub_type, it->size))
        return false;
      f.data_type = it->data_type;
      f.sub_type = it->sub_type;
      f.physical_size = it->physical_size;
      f.record_offset = it->offset;
      f.key_size = uint16_t(FieldKeySize(it->data_type, it->physical_size));
      f.is_string = it->data_type == dtString;
    }
    if (f.descending) plain = false;
    if (f.is_string && locale_ != 0) plain = false;
    if (f.is_string && f.sub_type == dstWideChar && wide_units_) plain = false;
    bytes += uint32_t(f.key_size) + 1;
    s.fields.push_back(f);
  }
  const uint32_t whole = bytes + (s.unique ? 0 : 4);
  if (s.fields.empty() || whole != s.key_length) return false;
  s.field_bytes = uint16_t(bytes);
  setup_ = std::move(s);
  plain_bytes_ = plain;
  return true;
}

void IndexKeys::BuildKey(const uint8_t* record, uint8_t* key) const {
  std::memset(key, 0, setup_.key_length);
  uint32_t pos = 0;
  for (const IndexKeyField& f : setup_.fields) {
    if (f.number == kRecordIdFieldNumber) {
      key[pos] = 1;
      EncodeIntegerKey(GetI32(record + kRecordIdOffset), key + pos + 1);
    } else if (f.number == kRecordHashFieldNumber) {
      key[pos] = 1;
      std::memcpy(key + pos + 1, record + kRecordHashOffset, 16);
    } else {
      const uint8_t* stored = record + f.record_offset;
      key[pos] = stored[0] != 0 ? 1 : 0;
      EncodeKeyField(EngineDataType(f.data_type), f.physical_size, stored + 1, key + pos + 1, locale_,
                     setup_.case_insensitive, EngineDataSubType(f.sub_type));
    }
    pos += uint32_t(f.key_size) + 1;
  }
  if (!setup_.unique && pos + 4 <= setup_.key_length) EncodeIntegerKey(GetI32(record + kRecordIdOffset), key + pos);
}

bool IndexKeys::SameKeySource(const uint8_t* a, const uint8_t* b) const {
  if (setup_.fields.empty() || IsFullText()) return false;
  auto same = [&](uint32_t at, uint32_t length) { return std::memcmp(a + at, b + at, length) == 0; };
  for (const IndexKeyField& f : setup_.fields) {
    if (f.number == kRecordIdFieldNumber) {
      if (!same(kRecordIdOffset, 4)) return false;
    } else if (f.number == kRecordHashFieldNumber) {
      if (!same(kRecordHashOffset, 16)) return false;
    } else if (!same(f.record_offset, uint32_t(f.physical_size) + 1)) {
      return false;
    }
  }
  return setup_.unique || same(kRecordIdOffset, 4);
}

int IndexKeys::CompareFullText(const uint8_t* a, const uint8_t* b) const {
  // Neighbouring keys mostly hold the same field and word (a leaf holds a
  // word's keys record by record): the same bytes collate equal, and the
  // record part decides without the collation.
  if (std::memcmp(a, b, kFullTextRecordOffset) != 0) {
    int r = CompareBytes(a, b, kFullTextWordOffset);
    if (r != 0) return r;
    r = Sign(CompareLocaleText(locale_, reinterpret_cast<const char*>(a + kFullTextWordOffset),
                               reinterpret_cast<const char*>(b + kFullTextWordOffset), false, kFullTextWordSize));
    if (r != 0) return r;
  }
  return Sign(std::memcmp(a + kFullTextRecordOffset, b + kFullTextRecordOffset, 4));
}

int IndexKeys::CompareWideSlots(const uint8_t* a, const uint8_t* b, uint32_t bytes) const {
  // A key slot holds at most 256 units (a wide field's 2 x 256 + 1 bytes);
  // they are read into the stack, the key staying where the B-tree keeps it.
  std::array<char16_t, 256> wa, wb;
  auto units = [](const uint8_t* p, uint32_t n, std::array<char16_t, 256>& out) {
    size_t k = 0;
    for (; k < out.size() && 2 * k + 1 < n; ++k) {
      const uint16_t u = GetU16(p + 2 * k);
      if (u == 0) break;
      out[k] = char16_t(u);
    }
    return std::u16string_view(out.data(), k);
  };
  return Sign(CompareLocaleWideText(locale_, units(a, bytes, wa), units(b, bytes, wb), false));
}

int IndexKeys::CompareKeys(const uint8_t* a, const uint8_t* b, uint16_t length) const {
  if (setup_.index_number == kFullTextIndex) return CompareFullText(a, b);
  if (length > setup_.key_length) length = setup_.key_length;
  if (plain_bytes_) return Sign(std::memcmp(a, b, length));
  uint32_t consumed = 0;
  for (const IndexKeyField& f : setup_.fields) {
    if (consumed >= length) return 0;
    const uint32_t left = uint32_t(length) - consumed;
    int r;
    if (f.is_string && locale_ != 0) {
      r = CompareBytes(a + consumed, b + consumed, 1, f.descending);
      if (r != 0) return r;
      const uint32_t chars = std::min<uint32_t>(f.key_size, left - 1);
      if (chars > 0 && f.sub_type == dstWideChar) {
        // UTF-16 units: every character counts, not the bytes up to the
        // first zero (the high half of every Latin letter).
        r = CompareWideSlots(a + consumed + 1, b + consumed + 1, chars);
        if (f.descending) r = -r;
        if (r != 0) return r;
      } else if (chars > 0) {
        r = Sign(CompareLocaleText(locale_, reinterpret_cast<const char*>(a + consumed + 1),
                                   reinterpret_cast<const char*>(b + consumed + 1), false, chars));
        if (f.descending) r = -r;
        if (r != 0) return r;
      }
      consumed += chars + 1;
    } else if (f.is_string && f.sub_type == dstWideChar && wide_units_) {
      r = CompareBytes(a + consumed, b + consumed, 1, f.descending);
      if (r != 0) return r;
      const uint32_t bytes = std::min<uint32_t>(f.key_size, left - 1);
      r = CompareWideUnits(a + consumed + 1, b + consumed + 1, bytes);
      if (f.descending) r = -r;
      if (r != 0) return r;
      consumed += bytes + 1;
    } else {
      const uint32_t n = std::min<uint32_t>(uint32_t(f.key_size) + 1, left);
      r = Sign(std::memcmp(a + consumed, b + consumed, n));
      if (f.descending) r = -r;
      if (r != 0) return r;
      consumed += n;
    }
  }
  if (consumed >= length) return 0;
  // The RecordID suffix breaks ties ascending whatever the field directions.
  return Sign(std::memcmp(a + consumed, b + consumed, length - consumed));
}

bool IndexKeys::RecordMatchesKey(const uint8_t* record, const uint8_t* key, uint16_t length, uint8_t* scratch) const {
  BuildKey(record, scratch);
  return CompareKeys(scratch, key, length) == 0;
}

void IndexKeys::FillBound(uint8_t* key, uint16_t length, bool high) const {
  if (setup_.index_number == kFullTextIndex) {
    const uint32_t from = length > 0 ? uint32_t(length) + 2 : kFullTextWordOffset;
    const uint8_t c = high ? high_char_ : low_char_;
    for (uint32_t i = std::max<uint32_t>(from, uint32_t(kFullTextWordOffset)); i < kFullTextRecordOffset; ++i)
      key[i] = c;
    std::memset(key + kFullTextRecordOffset, high ? 0xFF : 0x00, setup_.key_length - kFullTextRecordOffset);
    return;
  }
  uint32_t start = 0;
  for (const IndexKeyField& f : setup_.fields) {
    const uint32_t end = start + uint32_t(f.key_size) + 1;
    if (end > length) {
      // Ascending low bound and descending high bound take the lowest choice.
      const bool lowest = high == f.descending;
      uint8_t fill;
      if (f.is_string && f.sub_type == dstWideChar)
        fill = lowest ? 0x00 : 0xFF;  // no units / U+FFFF, last of all
      else if (f.is_string)
        fill = lowest ? low_char_ : high_char_;
      else
        fill = lowest ? 0x00 : 0xFF;
      const uint32_t from = std::max<uint32_t>(start, length);
      // A wholly covered field's not-null byte takes the same fill.
      for (uint32_t i = from; i < end; ++i) key[i] = fill;
    }
    start = end;
  }
  if (start < setup_.key_length && setup_.key_length > length) {
    const uint32_t from = std::max<uint32_t>(start, length);
    std::memset(key + from, high ? 0xFF : 0x00, setup_.key_length - from);
  }
}

void IndexKeys::FillKeyLowBound(uint8_t* key, uint16_t length) const { FillBound(key, length, false); }
void IndexKeys::FillKeyHighBound(uint8_t* key, uint16_t length) const { FillBound(key, length, true); }

uint16_t IndexKeys::PartialKeyLength(uint32_t fields, uint32_t prefix_chars) const {
  uint32_t n = 0;
  const uint32_t count = std::min<uint32_t>(fields, uint32_t(setup_.fields.size()));
  for (uint32_t i = 0; i < count; ++i) n += uint32_t(setup_.fields[i].key_size) + 1;
  if (prefix_chars != 0 && count < setup_.fields.size())
    n += std::min<uint32_t>(prefix_chars, setup_.fields[count].key_size) + 1;
  return uint16_t(std::min<uint32_t>(n, setup_.key_length));
}

uint16_t IndexKeys::GetBookmarkSize() const { return setup_.index_number == kPhysicalOrder ? 4 : setup_.key_length; }

}  // namespace kvdb

/*
 * Turns a field's stored bytes into the text of a grid cell. ReadPlainCell and ReadCurrencyCell
 * first have the matching bytes function write engine text into a CellBytes, then make the string,
 * through a CellTextCache if one is given. A false result means that the cell must be read another
 * way, while null is a successful read with empty text. The cache keeps its entries in order of
 * arrival and finds them through a hash table of slots, until too few hits make it stop looking.
 */
#include "platform/ui/cell_text.h"

#include <charconv>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/numeric_routines.h"
#include "platform/db/data_set.h"
#include "platform/db/value.h"
#include "platform/ui/text_codec.h"

namespace kvdb::ui {

namespace {

// A quick hash of a short text, eight bytes at a step.
uint64_t HashText(std::string_view bytes) {
  // The length goes into the seed because the last partial word is padded with zeros: "a" and "a"
  // plus a zero byte would otherwise hash alike.
  uint64_t h = 0x9e3779b97f4a7c15ull ^ bytes.size();
  const char* p = bytes.data();
  size_t left = bytes.size();
  for (; left >= 8; p += 8, left -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  if (left > 0) {
    uint64_t word = 0;
    std::memcpy(&word, p, left);
    h = (h ^ word) * 0xc4ceb9fe1a85ec53ull;
  }
  return h ^ (h >> 29);
}

}  // namespace

QString CellTextCache::Text(std::string_view bytes) {
  const int index = Index(bytes);
  return index >= 0 ? entries_[size_t(index)].text : FromEngineText(bytes);
}

int CellTextCache::Index(std::string_view bytes) {
  if (bypass_ || bytes.size() > kMaxBytes) return -1;
  const bool full = entries_.size() == kMaxTexts;
  // Only lookups in a full cache count. At the 1024th, 127 hits give 1016, below 1024, and set the
  // bypass until Clear; 128 hits start a new round.
  if (full && ++lookups_ == kTrialLookups) {
    if (hits_ * kMinHitShare < lookups_) {
      bypass_ = true;
      return -1;
    }
    lookups_ = hits_ = 0;
  }
  const uint64_t hash = HashText(bytes);
  size_t i = size_t(hash) & (kSlots - 1);
  // Ends at a free slot because at most 256 of the 512 slots are ever taken. The mask wraps the
  // index and needs kSlots to be a power of two. A miss leaves i at the slot the new entry takes.
  for (; slots_[i] != 0; i = (i + 1) & (kSlots - 1)) {
    const Entry& e = entries_[slots_[i] - 1u];
    if (e.hash == hash && e.bytes == bytes) {
      if (full) ++hits_;
      return int(slots_[i] - 1u);
    }
  }
  if (full) return -1;
  entries_.push_back({hash, std::string(bytes), FromEngineText(bytes)});
  // Stored after the push, so the size is the new entry's index + 1 and 0 still means free.
  slots_[i] = uint16_t(entries_.size());
  return int(entries_.size() - 1);
}

namespace {

// Whether the dataset of `field` shows its active record's own values.
bool ShowsRecord(const db::TField& field) {
  const db::TDataSet* ds = field.DataSet();
  if (!ds) return false;
  const db::TDataSetState state = ds->State();
  return state != db::dsOldValue && state != db::dsNewValue && state != db::dsCurValue;
}

}  // namespace

bool CurrencyCellBytesOf(const uint8_t* native, CellBytes& out) {
  Currency units = 0;
  if (!DoubleToCurrency(GetF64(native), units)) return false;
  static_assert(sizeof out.buffer >= db::kCurrencyTextRoom);
  // A size of 0 means no text was written here, so the slower string form is made and copied in.
  size_t size = db::WriteCurrencyText(units, out.buffer);
  if (size == 0) {
    const std::string digits = db::CurrencyText(units);
    if (digits.size() > sizeof out.buffer) return false;
    std::memcpy(out.buffer, digits.data(), digits.size());
    size = digits.size();
  }
  out.bytes = std::string_view(out.buffer, size);
  return true;
}

bool ReadCurrencyCellBytes(const db::TField& field, CellBytes& out, bool& null) {
  if (field.DataType() != db::ftCurrency || field.DataSize() != 8 || !ShowsRecord(field)) return false;
  uint8_t native[16];
  if (!field.GetData(native)) {
    null = true;
    out.bytes = {};
    return true;
  }
  if (!CurrencyCellBytesOf(native, out)) return false;
  null = false;
  return true;
}

bool ReadCurrencyCell(const db::TField& field, QString& text, bool& null, CellTextCache* cache) {
  CellBytes cell;
  if (!ReadCurrencyCellBytes(field, cell, null)) return false;
  text = null ? QString() : cache ? cache->Text(cell.bytes) : FromEngineText(cell.bytes);
  return true;
}

bool IsPlainCellType(db::TFieldType type) {
  switch (type) {
    case db::ftString:
    case db::ftFixedChar:
    case db::ftGuid:
    case db::ftSmallint:
    case db::ftWord:
    case db::ftInteger:
    case db::ftAutoInc:
    case db::ftLargeint:
    case db::ftBoolean: return true;
    default: return false;
  }
}

// A text result points into `native`, which must outlive `out`'s use; digits point into
// `out.buffer`, so a copied CellBytes would still view the original's buffer. `number` is left
// alone for texts.
bool PlainCellBytesOf(db::TFieldType type, const uint8_t* native, uint32_t size, CellBytes& out, double* number) {
  int64_t whole = 0;
  switch (type) {
    case db::ftString:
    case db::ftFixedChar:
    case db::ftGuid: {
      const auto* text = reinterpret_cast<const char*>(native);
      out.bytes = std::string_view(text, strnlen(text, size));
      return true;
    }
    case db::ftSmallint: whole = GetI16(native); break;
    case db::ftWord: whole = GetU16(native); break;
    case db::ftInteger:
    case db::ftAutoInc: whole = GetI32(native); break;
    case db::ftLargeint: whole = GetI64(native); break;
    case db::ftBoolean: {
      const bool on = GetU16(native) != 0;
      if (number) *number = on ? 1 : 0;
      out.bytes = on ? std::string_view("True") : std::string_view("False");
      return true;
    }
    default: return false;
  }
  // A double is exact only up to 2^53, so a larger Largeint may be rounded here while its digits
  // stay exact.
  if (number) *number = double(whole);
  const auto end = std::to_chars(out.buffer, out.buffer + sizeof out.buffer, whole).ptr;
  out.bytes = std::string_view(out.buffer, size_t(end - out.buffer));
  return true;
}

bool ReadPlainCellBytes(const db::TField& field, CellBytes& out, bool& null, double* number) {
  const db::TFieldType type = field.DataType();
  if (!IsPlainCellType(type) || !ShowsRecord(field)) return false;
  // The longest text a field holds is 512 characters and its terminator.
  static_assert(sizeof out.buffer >= 520);
  auto* native = reinterpret_cast<uint8_t*>(out.buffer);
  const uint32_t size = field.DataSize();
  // Checked before GetData writes into the buffer, leaving room for a terminator: 519 is the
  // largest size accepted.
  if (size + 1 > sizeof out.buffer) return false;
  if (!field.GetData(native)) {
    null = true;
    out.bytes = {};
    return true;
  }
  null = false;
  if (type == db::ftString || type == db::ftFixedChar || type == db::ftGuid) {
    // The text stays where GetData put it.
    out.bytes = std::string_view(out.buffer, strnlen(out.buffer, size));
    return true;
  }
  // A whole number's digits are written over its native bytes: read them first.
  uint8_t value[8];
  // Copies eight bytes for every type, but only the type's own width is read from them, such as
  // two for a Smallint.
  std::memcpy(value, native, sizeof value);
  return PlainCellBytesOf(type, value, size, out, number);
}

bool ReadPlainCell(const db::TField& field, QString& text, bool& null, double* number, CellTextCache* cache) {
  CellBytes cell;
  if (!ReadPlainCellBytes(field, cell, null, number)) return false;
  if (null) {
    text = QString();
  } else if (field.DataType() == db::ftBoolean) {
    // The literals need no conversion or allocation, so booleans take no room in the cache.
    text = cell.bytes == "True" ? QStringLiteral("True") : QStringLiteral("False");
  } else {
    text = cache ? cache->Text(cell.bytes) : FromEngineText(cell.bytes);
  }
  return true;
}

}  // namespace kvdb::ui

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
  if (bypass_ || bytes.size() > kMaxBytes) return FromEngineText(bytes);
  const bool full = entries_.size() == kMaxTexts;
  if (full && ++lookups_ == kTrialLookups) {
    if (hits_ * kMinHitShare < lookups_) {
      bypass_ = true;
      return FromEngineText(bytes);
    }
    lookups_ = hits_ = 0;
  }
  const uint64_t hash = HashText(bytes);
  size_t i = size_t(hash) & (kSlots - 1);
  for (; slots_[i] != 0; i = (i + 1) & (kSlots - 1)) {
    const Entry& e = entries_[slots_[i] - 1u];
    if (e.hash == hash && e.bytes == bytes) {
      if (full) ++hits_;
      return e.text;
    }
  }
  QString text = FromEngineText(bytes);
  if (!full) {
    entries_.push_back({hash, std::string(bytes), text});
    slots_[i] = uint16_t(entries_.size());
  }
  return text;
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

bool ReadCurrencyCell(const db::TField& field, QString& text, bool& null, CellTextCache* cache) {
  if (field.DataType() != db::ftCurrency || field.DataSize() != 8 || !ShowsRecord(field)) return false;
  uint8_t native[16];
  if (!field.GetData(native)) {
    null = true;
    text = QString();
    return true;
  }
  Currency units = 0;
  if (!DoubleToCurrency(GetF64(native), units)) return false;
  null = false;
  const std::string digits = db::CurrencyText(units);
  text = cache ? cache->Text(digits) : FromEngineText(digits);
  return true;
}

bool ReadPlainCell(const db::TField& field, QString& text, bool& null, double* number, CellTextCache* cache) {
  const db::TFieldType type = field.DataType();
  switch (type) {
    case db::ftString:
    case db::ftFixedChar:
    case db::ftGuid:
    case db::ftSmallint:
    case db::ftWord:
    case db::ftInteger:
    case db::ftAutoInc:
    case db::ftLargeint:
    case db::ftBoolean: break;
    default: return false;
  }
  if (!ShowsRecord(field)) return false;
  // The longest text a field holds is 512 characters and its terminator.
  uint8_t native[520];
  const uint32_t size = field.DataSize();
  if (size + 1 > sizeof native) return false;
  if (!field.GetData(native)) {
    null = true;
    text = QString();
    return true;
  }
  null = false;
  int64_t whole = 0;
  switch (type) {
    case db::ftSmallint: whole = GetI16(native); break;
    case db::ftWord: whole = GetU16(native); break;
    case db::ftInteger:
    case db::ftAutoInc: whole = GetI32(native); break;
    case db::ftLargeint: whole = GetI64(native); break;
    case db::ftBoolean: {
      const bool on = GetU16(native) != 0;
      if (number) *number = on ? 1 : 0;
      text = on ? QStringLiteral("True") : QStringLiteral("False");
      return true;
    }
    default: {
      const char* chars = reinterpret_cast<const char*>(native);
      const std::string_view bytes(chars, strnlen(chars, size));
      text = cache ? cache->Text(bytes) : FromEngineText(bytes);
      return true;
    }
  }
  if (number) *number = double(whole);
  if (cache) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, whole).ptr;
    text = cache->Text(std::string_view(digits, size_t(end - digits)));
  } else {
    text = QString::number(whole);
  }
  return true;
}

}  // namespace kvdb::ui

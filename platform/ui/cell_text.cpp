#include "platform/ui/cell_text.h"

#include <charconv>
#include <cstring>

#include "engine/core/coding.h"
#include "platform/db/data_set.h"
#include "platform/ui/text_codec.h"

namespace kvdb::ui {

QString CellTextCache::Text(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) return FromEngineText(bytes);
  auto it = texts_.find(bytes);
  if (it != texts_.end()) return it->second;
  QString text = FromEngineText(bytes);
  if (texts_.size() < kMaxTexts) texts_.emplace(std::string(bytes), text);
  return text;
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
  const db::TDataSet* ds = field.DataSet();
  if (!ds) return false;
  const db::TDataSetState state = ds->State();
  if (state == db::dsOldValue || state == db::dsNewValue || state == db::dsCurValue) return false;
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

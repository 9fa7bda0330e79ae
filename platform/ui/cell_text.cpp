#include "platform/ui/cell_text.h"

#include <cstring>

#include "engine/core/coding.h"
#include "platform/db/data_set.h"
#include "platform/ui/text_codec.h"

namespace kvdb::ui {

bool ReadPlainCell(const db::TField& field, QString& text, bool& null, double* number) {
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
      text = FromEngineText(std::string_view(chars, strnlen(chars, size)));
      return true;
    }
  }
  if (number) *number = double(whole);
  text = QString::number(whole);
  return true;
}

}  // namespace kvdb::ui

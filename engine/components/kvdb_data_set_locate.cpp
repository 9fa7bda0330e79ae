// TKVDBDataSet: Locate and Lookup over the cursor's search by field values.
#include <cstring>

#include "engine/components/kvdb_data_set.h"
#include "engine/cursor/data_cursor.h"

namespace kvdb {

using namespace db;

namespace {
constexpr size_t kMaxLocateFields = 128;

std::vector<std::string> SplitFieldNames(std::string_view names) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string_view::npos) end = names.size();
    std::string name(names.substr(start, end - start));
    const size_t first = name.find_first_not_of(' ');
    const size_t last = name.find_last_not_of(' ');
    if (first != std::string::npos) out.push_back(name.substr(first, last - first + 1));
    start = end + 1;
  }
  return out;
}
}  // namespace

bool TKVDBDataSet::LocateRecord(std::string_view key_fields, const std::vector<Value>& values, TLocateOptions options,
                                uint8_t* record_out) {
  CheckBrowseMode();
  UpdateCursorPos();
  std::vector<TField*> fields;
  for (const std::string& name : SplitFieldNames(key_fields)) fields.push_back(FieldByName(name));
  if (fields.empty()) DatabaseError("No fields specified for locate", this);
  if (fields.size() > kMaxLocateFields) DatabaseError("Too many fields for locate", this);

  // The values go into a record of their own, read by the fields in the
  // filter state, so the current record is left as it is.
  std::vector<uint8_t> search(GetRecordSize(), 0);
  cursor_->InitRecord(search.data());
  SetTempBuffer(search.data());
  const TDataSetState old = SetTempState(dsFilter);
  std::vector<int16_t> numbers;
  uint16_t partial_length = 0;
  try {
    for (size_t i = 0; i < fields.size(); ++i) {
      TField* field = fields[i];
      if (field->IsBlob()) DatabaseErrorFmt("Blob field '%s' not allowed in locate or lookup", field->DisplayName());
      if (i >= values.size()) continue;  // fewer values: the rest stay cleared
      const Value& v = values[i];
      if (v.IsNull())
        field->Clear();
      else if (field->DataType() == ftLargeint)
        field->SetAsLargeInt(v.AsLargeInt());
      else
        field->SetValue(v);
    }
    TField* last = fields.back();
    if ((options & loPartialKey) && last->DataType() == ftString && fields.size() <= values.size())
      partial_length = uint16_t(values[fields.size() - 1].AsString().size());
    for (TField* field : fields) {
      const FieldDescriptor* d = cursor_->GetOriginFieldDescriptor(field->FieldName());
      if (!d) DatabaseErrorFmt("Field '%s' not found", field->FieldName());
      numbers.push_back(int16_t(d->number));
    }
  } catch (...) {
    RestoreState(old);
    SetTempBuffer(nullptr);
    throw;
  }
  RestoreState(old);
  SetTempBuffer(nullptr);
  return cursor_->Locate(uint16_t(numbers.size()), numbers.data(), search.data(), record_out, partial_length,
                         (options & loCaseInsensitive) != 0);
}

bool TKVDBDataSet::Locate(std::string_view key_fields, const std::vector<Value>& values, TLocateOptions options) {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  const bool found = LocateRecord(key_fields, values, options, nullptr);
  if (found) {
    ResyncAtCursor();
    if (AfterScroll) AfterScroll(*this);
  } else {
    // The search moved the cursor: put it back under the current record.
    UpdateCursorPos();
  }
  return found;
}

std::vector<Value> TKVDBDataSet::Lookup(std::string_view key_fields, const std::vector<Value>& values,
                                        std::string_view result_fields) {
  std::vector<Value> result;
  std::vector<uint8_t> found_record(GetRecordSize(), 0);
  const bool found = LocateRecord(key_fields, values, 0, found_record.data());
  // The current record does not change: the cursor goes back to it.
  UpdateCursorPos();
  if (!found) return result;
  std::vector<TField*> fields;
  for (const std::string& name : SplitFieldNames(result_fields)) fields.push_back(FieldByName(name));
  // The found record is read through the fields in the calc-fields state.
  SetTempBuffer(found_record.data());
  const TDataSetState old = SetTempState(dsCalcFields);
  try {
    if (OnCalcFields) OnCalcFields(*this);
    for (TField* field : fields) result.push_back(field->GetValue());
  } catch (...) {
    RestoreState(old);
    SetTempBuffer(nullptr);
    throw;
  }
  RestoreState(old);
  SetTempBuffer(nullptr);
  return result;
}

}  // namespace kvdb

// The one-record dataset over the engine's buffers of a record change.
#include "engine/components/kvdb_record.h"

#include <algorithm>
#include <cstring>

#include "engine/components/field_type_map.h"
#include "engine/components/kvdb_blob_stream.h"
#include "engine/cursor/data_cursor.h"

namespace kvdb {

using namespace db;

// Shows a single record, held in the engine's own buffers, as a dataset whose fields can be read
// and edited. TKVDBRecord::Bind hands over the cursor and buffers through SetRecord, then
// refreshes or reopens the dataset. Field access goes through GetActiveRecBuf, which picks the old
// or the current buffer by the dataset's state, and edits are written straight into that memory.
// The buffers are neither copied nor freed here, so they must stay valid while the record is
// bound.
TKVDBRecordDataSet::~TKVDBRecordDataSet() {
  try {
    Close();
  } catch (...) {
  }
}

void TKVDBRecordDataSet::SetRecord(TDataCursor* cursor, int32_t record_number, uint8_t* current, uint8_t* old,
                                   bool use_table_descriptors) {
  cursor_ = cursor;
  record_number_ = record_number;
  current_ = current;
  // Without an old buffer, old values read the same as the current ones.
  old_ = old ? old : current;
  use_table_descriptors_ = use_table_descriptors;
}

// Opens in front of the record, at position 0. Without a cursor it still opens, but with no fields
// and no record.
void TKVDBRecordDataSet::InternalOpen() {
  position_ = 0;
  if (!cursor_) return;
  // The definitions of an earlier cursor may not fit this one, so they are marked for rebuilding.
  FieldDefs().SetUpdated(false);
  // The cursor's current index; natural order counts as the primary index.
  index_fields_.clear();
  uint8_t index_no = cursor_->CurrentIndexNumber();
  if (index_no == kPhysicalOrder) index_no = kPrimaryIndex;
  const IndexDescriptor& index = cursor_->GetIndexDef(index_no);
  // Bounded by the array as well as by the count, so a larger count cannot read past the end.
  for (uint32_t i = 0; i < index.field_count && i < index.fields.size(); ++i) index_fields_.push_back(index.fields[i]);
}

void TKVDBRecordDataSet::InternalClose() {
  index_fields_.clear();
  position_ = 0;
}

void TKVDBRecordDataSet::InternalInitFieldDefs() {
  TFieldDefs& defs = FieldDefs();
  defs.BeginUpdate();
  try {
    defs.Clear();
    if (cursor_) {
      const int32_t count = int32_t(cursor_->GetFieldCount());
      for (int32_t n = 1; n <= count; ++n) {
        const FieldDescriptor* d =
            use_table_descriptors_ ? cursor_->GetTableFieldDescriptor(n) : &cursor_->GetFieldDescriptor(n);
        // Hidden fields get no definition, but numbering continues: with field 2 hidden, the
        // second definition has number 3. Later reads and writes pass this number to the cursor,
        // so it must not be the place in the list.
        if (!d || d->IsHidden()) continue;
        const TFieldType type = EngineToFieldType(d->data_type, d->sub_type);
        int32_t size = 0;
        if (type == ftString || type == ftFixedChar || type == ftWideString || type == ftBytes || type == ftVarBytes)
          size = d->size;
        else if (type == ftGuid)
          size = 38;
        else if (type == ftBCD)
          size = d->decimals;
        TFieldDef* def = defs.Add(d->name, type, size, d->required != 0);
        def->SetFieldNo(n);
      }
    }
  } catch (...) {
    // BeginUpdate has to be matched on the failing path too.
    defs.EndUpdate();
    throw;
  }
  defs.EndUpdate();
}

// Position 0 is before the record, 1 on it and 2 after it. From 0, gmNext gives grOK at 1, then
// grEOF at 2, where further calls stay; gmPrior then returns to 1. The buffer argument goes unused
// because fields read the engine's memory directly.
TGetResult TKVDBRecordDataSet::GetRecord(uint8_t*, TGetMode mode, bool) {
  if (!cursor_) return grError;
  switch (mode) {
    case gmCurrent: break;
    case gmNext: position_ = std::min(position_ + 1, 2); break;
    case gmPrior: position_ = std::max(position_ - 1, 0); break;
    default: return grError;
  }
  if (position_ < 1) return grBOF;
  if (position_ > 1) return grEOF;
  return grOK;
}

uint32_t TKVDBRecordDataSet::GetRecordSize() const { return cursor_ ? cursor_->GetRecordSize() : 0; }

uint8_t* TKVDBRecordDataSet::GetActiveRecordBuffer() { return GetActiveRecBuf(); }

// Inactive gives null, which callers treat as no value. dsOldValue is the only state that selects
// the old buffer; GetStateFieldValue sets it for the length of one read.
uint8_t* TKVDBRecordDataSet::GetActiveRecBuf() {
  if (State() == dsInactive) return nullptr;
  return State() == dsOldValue ? old_ : current_;
}

bool TKVDBRecordDataSet::GetFieldData(const TField& field, uint8_t* buffer) {
  if (field.FieldNo() <= 0 || !cursor_) return false;
  const uint8_t* record = GetActiveRecBuf();
  if (!record) return false;
  // The zeroed scratch buffer holds at least DataSize() bytes beyond the record size, so the copy
  // below stays inside it even if the engine writes less.
  std::vector<uint8_t> value(size_t(cursor_->GetRecordSize()) + field.DataSize(), 0);
  bool is_null = true;
  if (use_table_descriptors_)
    cursor_->GetTableFieldValue(field.FieldNo(), record, is_null, value.data());
  else
    cursor_->GetFieldValue(field.FieldNo(), record, is_null, value.data());
  if (is_null) return false;
  // A null buffer only asks whether the field has a value.
  if (buffer) std::memcpy(buffer, value.data(), field.DataSize());
  return true;
}

void TKVDBRecordDataSet::SetFieldData(TField& field, const uint8_t* buffer) {
  // Outside an edit the engine's record stays as it is.
  if (State() != dsEdit && State() != dsInsert && State() != dsSetKey) return;
  if (field.FieldNo() <= 0 || !cursor_) return;
  if (field.IsBlob()) DatabaseErrorFmt("Field '%s' cannot be modified", field.DisplayName());
  uint8_t* record = GetActiveRecBuf();
  if (!record) return;
  std::vector<uint8_t> value;
  // A null buffer passes a null value on to the cursor.
  if (buffer) {
    value.assign(size_t(cursor_->GetRecordSize()) + field.DataSize(), 0);
    std::memcpy(value.data(), buffer, field.DataSize());
  }
  // The value is written before Validate, so that handlers already see it in the record. If one
  // throws, this copy puts back the whole record.
  std::vector<uint8_t> before(record, record + cursor_->GetRecordSize());
  if (use_table_descriptors_)
    cursor_->SetTableFieldValue(field.FieldNo(), record, false, false, buffer ? value.data() : nullptr);
  else
    cursor_->SetFieldValue(field.FieldNo(), record, false, false, buffer ? value.data() : nullptr);
  try {
    field.Validate();
  } catch (...) {
    std::memcpy(record, before.data(), before.size());
    throw;
  }
  // EndEdit relies on this mark to choose between Post and Cancel.
  SetModified(true);
  field.Changed();
}

std::optional<std::vector<uint8_t>> TKVDBRecordDataSet::GetBlobData(const TField& field) {
  if (field.FieldNo() <= 0 || !cursor_) return std::nullopt;
  uint8_t* record = GetActiveRecBuf();
  if (!record) return std::nullopt;
  bool is_null = true;
  // This first read only finds out whether the field is null; the contents are fetched separately
  // below.
  std::vector<uint8_t> reference(size_t(cursor_->GetRecordSize()) + 8, 0);
  if (use_table_descriptors_)
    cursor_->GetTableFieldValue(field.FieldNo(), record, is_null, reference.data());
  else
    cursor_->GetFieldValue(field.FieldNo(), record, is_null, reference.data());
  if (is_null) return std::nullopt;
  return ReadWholeBlob(*cursor_, field.FieldNo(), record, use_table_descriptors_);
}

void TKVDBRecordDataSet::SetBlobData(TField& field, const std::vector<uint8_t>*) {
  // A handler's record holds the BLOB references of the change; new contents
  // would need a BLOB buffer of the change itself.
  DatabaseErrorFmt("Field '%s' cannot be modified", field.DisplayName());
}

// The temporary state steers GetActiveRecBuf: with 5 in the old buffer and 7 in the current one,
// dsOldValue returns 5. The former state is restored on both paths, or later reads would use the
// wrong buffer.
Value TKVDBRecordDataSet::GetStateFieldValue(TDataSetState state, const TField& field) {
  const TDataSetState old = SetTempState(state);
  Value v = Value::Null();
  try {
    // Read the buffer of that state here: the field's own reading would ask
    // this routine again.
    if (field.IsBlob()) {
      if (auto bytes = GetBlobData(field)) {
        const TFieldType t = field.DataType();
        // Memo types come back as text, other BLOBs as bytes.
        v = t == ftMemo || t == ftFmtMemo ? Value(std::string(bytes->begin(), bytes->end())) : Value(std::move(*bytes));
      }
    } else {
      std::vector<uint8_t> native(field.DataSize() + 1);
      if (GetFieldData(field, native.data())) v = field.NativeToValue(native.data());
    }
  } catch (...) {
    RestoreState(old);
    throw;
  }
  RestoreState(old);
  return v;
}

bool TKVDBRecordDataSet::GetIsIndexField(const TField& field) const {
  return field.FieldNo() > 0 &&
         std::find(index_fields_.begin(), index_fields_.end(), int16_t(field.FieldNo())) != index_fields_.end();
}

// ---------------------------------------------------------------------------

TKVDBRecord::TKVDBRecord() : data_set_(std::make_unique<TKVDBRecordDataSet>()) {}

TKVDBRecord::~TKVDBRecord() = default;

void TKVDBRecord::Bind(TDataCursor* cursor, int32_t record_number, uint8_t* current, uint8_t* old,
                       bool use_table_descriptors) {
  // Compared before SetRecord replaces the cursor; afterwards the two would always be equal.
  const bool same_cursor = data_set_->Cursor() == cursor;
  data_set_->SetRecord(cursor, record_number, current, old, use_table_descriptors);
  // The same cursor keeps its fields, so a refresh is enough. Another cursor needs a reopening,
  // which rebuilds the field definitions and index fields.
  if (data_set_->Active() && same_cursor) {
    data_set_->Refresh();
  } else {
    data_set_->Close();
    data_set_->Open();
  }
}

void TKVDBRecord::Edit() { data_set_->Edit(); }

// Does nothing outside dsEdit, so it may be called without a preceding Edit. An edit that set no
// field is cancelled instead of posted.
void TKVDBRecord::EndEdit() {
  if (data_set_->State() != dsEdit) return;
  if (data_set_->Modified())
    data_set_->Post();
  else
    data_set_->Cancel();
}

bool TKVDBRecord::IsEditing() const { return data_set_->State() == dsEdit; }

}  // namespace kvdb

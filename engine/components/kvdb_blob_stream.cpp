/*
 * Opens a BLOB field of the active record in the dataset's cursor and turns stream calls into
 * cursor calls that name the field number, the record buffer and an offset. The constructor either
 * opens a BLOB buffer or joins the one a pending change left open; the destructor frees it or
 * leaves it for the post, then announces the change. The stream holds plain pointers to the
 * dataset and the record buffer, so it has to end before either goes away. ReadWholeBlob works on
 * a cursor directly, without a stream.
 */
#include "engine/components/kvdb_blob_stream.h"

#include <algorithm>
#include <limits>

#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/blob_file.h"

namespace kvdb {

using namespace db;

namespace {

TKVDBDataSet* EngineDataSet(TField& field) {
  auto* d = dynamic_cast<TKVDBDataSet*>(field.DataSet());
  if (!d) DatabaseError("Invalid class typecast");
  return d;
}

}  // namespace

TKVDBBlobStream::TKVDBBlobStream(TField& field, TBlobStreamMode mode)
    : field_(field), data_set_(EngineDataSet(field)), mode_(mode), field_no_(field.FieldNo()) {
  // Without a record opened_ stays false, so writes and size changes do nothing either and Size
  // gives 0.
  record_ = data_set_->GetActiveRecBuf();
  if (!record_) return;  // no record: reads give nothing
  // A field with pending changes already has its buffer open in the cursor
  // from an earlier stream; that buffer is used as it is.
  if (!field_.Modified() || data_set_->State() == dsFilter || data_set_->State() == dsOldValue) {
    uint8_t cursor_mode = TDataCursor::kBlobRead;
    if (mode != bmRead) {
      if (field_.ReadOnly()) DatabaseErrorFmt("Field '%s' cannot be modified", field_.DisplayName());
      const TDataSetState s = data_set_->State();
      // These checks come before OpenBlob, so a refusal leaves no buffer behind to free.
      if (s != dsEdit && s != dsInsert && s != dsSetKey)
        DatabaseError("Table is not in edit or insert mode", data_set_);
      cursor_mode = TDataCursor::kBlobWrite;
    }
    writable_ = cursor_mode == TDataCursor::kBlobWrite;
    if (TDataCursor* c = data_set_->Handle()) c->OpenBlob(field_no_, record_, {.mode = cursor_mode});
  } else {
    // This holds for a bmRead stream too: on a field with pending changes it takes writes.
    writable_ = true;  // the pending buffer was opened for writing
  }
  // Truncate returns at once unless opened_ is set, so this has to come first.
  opened_ = true;
  // The position is still 0, so this empties the BLOB and sets modified_: a bmWrite stream closed
  // without a write still clears the field, which is how SetBlobData clears one.
  if (mode == bmWrite) {
    try {
      Truncate();
    } catch (...) {
      // The destructor does not run when a constructor throws, so the buffer opened above is freed
      // here, unless it belongs to an earlier stream's pending change.
      if (!KeepsPendingBuffer())
        if (TDataCursor* c = data_set_->Handle()) c->FreeBlob(field_no_, record_, false, false);
      throw;
    }
  }
}

// The answer follows the field's modified flag at the time of the call, so it can change during
// the stream's life.
bool TKVDBBlobStream::KeepsPendingBuffer() const {
  const TDataSetState s = data_set_->State();
  return field_.Modified() && s != dsFilter && s != dsOldValue;
}

TKVDBBlobStream::~TKVDBBlobStream() {
  if (!opened_) return;
  try {
    // The flag is set before KeepsPendingBuffer is asked; otherwise the first stream to write a
    // field would free the buffer that the post still needs.
    if (modified_) field_.SetModified(true);
    if (!KeepsPendingBuffer())
      if (TDataCursor* c = data_set_->Handle()) c->FreeBlob(field_no_, record_, false, false);
    // Handlers run only after the buffer is settled, so one that opens its own stream on the field
    // finds the pending contents.
    if (modified_) {
      data_set_->SetModified(true);
      field_.Changed();
      data_set_->DataEvent(deFieldChange, &field_);
    }
  } catch (...) {
    // A destructor cannot pass the failure on; the record keeps what the
    // cursor holds and the next post reports any real fault.
  }
}

// Callers test the cursor handle first, since it is used here unchecked. An end exactly at
// kMaxBlobSize passes.
void TKVDBBlobStream::CheckEnd(int64_t end) const {
  if (end < 0) DatabaseError("Invalid BLOB stream position", data_set_);
  if (end > int64_t(kMaxBlobSize)) data_set_->Handle()->RaiseIfError(KVDB_INVALIDBLOBLEN);
}

int64_t TKVDBBlobStream::Read(void* buffer, int64_t count) {
  TDataCursor* c = data_set_->Handle();
  if (!opened_ || !c || count <= 0 || position_ >= int64_t(kMaxBlobSize)) return 0;
  // Clamping comes before the narrowing: a count of 2^32 + 5 would otherwise turn into 5.
  const uint32_t wanted = uint32_t(std::min<int64_t>(count, kMaxBlobSize));
  const uint32_t n = c->GetBlob(field_no_, record_, false, wanted, static_cast<uint8_t*>(buffer), uint32_t(position_));
  position_ += n;
  return n;
}

int64_t TKVDBBlobStream::Write(const void* buffer, int64_t count) {
  TDataCursor* c = data_set_->Handle();
  // A stream that reads changes nothing, and says so.
  if (!opened_ || !c || !writable_ || count == 0) return 0;
  if (count < 0) DatabaseError("Invalid BLOB stream position", data_set_);
  CheckEnd(position_ + count);
  c->PutBlob(field_no_, record_, false, uint32_t(count), static_cast<const uint8_t*>(buffer), uint32_t(position_));
  position_ += count;
  modified_ = true;
  return count;
}

int64_t TKVDBBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  switch (origin) {
    case soBeginning: base = 0; break;
    case soCurrent: base = position_; break;
    case soEnd: base = Size(); break;
  }
  int64_t target = 0;
  // With 100 bytes, soEnd and -30 give 70, while -130 raises and leaves the position alone. A
  // target past the BLOB limit is accepted here; Read then gives 0 bytes.
  if (__builtin_add_overflow(base, offset, &target) || target < 0)
    DatabaseError("Invalid BLOB stream position", data_set_);
  position_ = target;
  return position_;
}

void TKVDBBlobStream::SetSize(int64_t new_size) {
  TDataCursor* c = data_set_->Handle();
  if (!opened_ || !c || !writable_) return;
  CheckEnd(new_size);
  const int64_t current = c->GetBlobSize(field_no_, record_, false);
  if (new_size == current) return;
  // Growing is a put of no bytes at offset new_size, which relies on the cursor to extend the BLOB
  // that far. The stream position stays put in both cases, even when it ends up beyond the new
  // end.
  if (new_size > current)
    c->PutBlob(field_no_, record_, false, 0, nullptr, uint32_t(new_size));
  else
    c->TruncateBlob(field_no_, record_, false, uint32_t(new_size));
  modified_ = true;
}

void TKVDBBlobStream::Truncate() {
  TDataCursor* c = data_set_->Handle();
  if (!opened_ || !c || !writable_) return;
  CheckEnd(position_);
  c->TruncateBlob(field_no_, record_, false, uint32_t(position_));
  modified_ = true;
}

int64_t TKVDBBlobStream::Size() {
  TDataCursor* c = data_set_->Handle();
  if (!opened_ || !c) return 0;
  return c->GetBlobSize(field_no_, record_, false);
}

std::vector<uint8_t> ReadWholeBlob(TDataCursor& cursor, int32_t field_no, uint8_t* record, bool use_table_field) {
  std::vector<uint8_t> bytes;
  // A local cursor needs no OpenBlob and FreeBlob pair here.
  if (!cursor.IsRemote()) {
    cursor.ReadBlobContents(field_no, record, use_table_field, bytes);
    return bytes;
  }
  const uint32_t size = cursor.OpenBlob(field_no, record, {.use_table_field = use_table_field});
  try {
    if (size > 0) {
      bytes.resize(size);
      // The outer resize trims the vector to the count GetBlob returned, should it be less than
      // the size announced.
      bytes.resize(cursor.GetBlob(field_no, record, use_table_field, size, bytes.data(), 0));
    }
  } catch (...) {
    cursor.FreeBlob(field_no, record, false, use_table_field);
    throw;
  }
  cursor.FreeBlob(field_no, record, false, use_table_field);
  return bytes;
}

}  // namespace kvdb

// The cursor's BLOB buffers: opening a BLOB of a record into memory, reading,
// writing and truncating it there, freeing it, and writing it back when its
// record is posted.
//
// A BLOB field of a record buffer holds either the stored chain's first block
// (positive, 0 for none) or, while the BLOB is open, the negated handle of a
// TBlobBuffer in this cursor's list; the second word is the chain's serial.
// A chain belongs to exactly one record: the write-back writes only the BLOBs
// that the posted record names, and refuses a reference that another record
// owns, so that no two records ever share a chain.
#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/lock_file.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

// A BLOB field whose not-null byte and two words lie inside the record; a
// descriptor read by a repair may say otherwise, and is then passed over.
bool HoldsBlob(const FieldDescriptor& field, uint32_t record_size) {
  return field.data_type == dtBlob && uint32_t(field.offset) + 9u <= record_size;
}

// A field's two words after its not-null byte.
int32_t BlobReference(const uint8_t* record, const FieldDescriptor& field) { return GetI32(record + field.offset + 1); }
uint32_t BlobSerial(const uint8_t* record, const FieldDescriptor& field) { return GetU32(record + field.offset + 5); }
// The stored form: first block (null when 0) and serial.
void PutBlockReference(uint8_t* record, const FieldDescriptor& field, int32_t first, uint32_t serial) {
  record[field.offset] = first != 0 ? 1 : 0;
  PutI32(record + field.offset + 1, first);
  PutU32(record + field.offset + 5, serial);
}

// Handles are 32-bit ids; the field holds them negated, so only ids up to
// 2^31 fit.
constexpr uint32_t kLargestFieldHandle = 0x80000000u;
int32_t NegatedHandle(uint32_t handle) { return int32_t(-int64_t(handle)); }
uint32_t HandleOf(int32_t reference) { return uint32_t(-int64_t(reference)); }

// How often a load starts again after the cache was dropped under it before
// the chain is taken as damaged; the table read lock taken after the first
// restart keeps other writers out, so a sound chain needs at most two.
constexpr int kMaxLoadAttempts = 8;

}  // namespace

// ---------------------------------------------------------------------------
// Fields and buffers

const std::vector<FieldDescriptor>& TDataCursor::BlobFieldList(bool use_table_field) const {
  if (use_table_field && table_ != nullptr && table_->DataFile() != nullptr) return table_->DataFile()->Descriptors();
  return fields_;
}

const FieldDescriptor& TDataCursor::BlobField(int32_t field_no, bool use_table_field) const {
  const FieldDescriptor* field = use_table_field ? GetTableFieldDescriptor(field_no) : &GetFieldDescriptor(field_no);
  // Every BLOB read and write asks here: the names of the message are made
  // only for the refusal.
  if (field == nullptr) {
    ErrorArgs args = NameArgs();
    args.field = std::to_string(field_no);
    RaiseError(KVDB_NOTABLOB, args);
  }
  if (!HoldsBlob(*field, record_size_)) {
    ErrorArgs args = NameArgs();
    args.field = field->name;
    RaiseError(KVDB_NOTABLOB, args);
  }
  return *field;
}

bool TDataCursor::FindBlobBuffer(const TBlobBuffer* buffer, size_t& index) const {
  return blob_set_.Find(buffer, index);
}

TBlobBuffer* TDataCursor::FindBlobByReference(int32_t reference) const {
  return reference < 0 ? blob_set_.FindByHandle(HandleOf(reference)) : nullptr;
}

TBlobBuffer* TDataCursor::ResolveBlobHandle(int32_t reference) const {
  TBlobBuffer* b = FindBlobByReference(reference);
  if (b == nullptr) RaiseError(KVDB_INVALIDBLOBHANDLE, NameArgs());
  return b;
}

void TDataCursor::StoreBlobHandle(const TBlobBuffer& buffer, const FieldDescriptor& field, uint8_t* record) const {
  record[field.offset] = buffer.size_ > 0 ? 1 : 0;
  PutI32(record + field.offset + 1, NegatedHandle(buffer.Handle()));
}

TBlobBuffer& TDataCursor::AdoptBlobBuffer(std::unique_ptr<TBlobBuffer> buffer) {
  return blob_set_.Adopt(std::move(buffer));
}

void TDataCursor::DestroyBlobBuffer(size_t index) { blob_set_.Destroy(index); }

bool TDataCursor::BlobFieldIsTextIndexed(const FieldDescriptor& field) const {
  if (table_ == nullptr || table_->IndexFile() == nullptr) return false;
  const IndexDescriptor& text = table_->GetIndexDescriptor(kIndexSlotCount - 1);
  if (!HasTextIndexFields(text)) return false;
  const uint32_t count = std::min<uint32_t>(text.field_count, uint32_t(text.fields.size()));
  for (uint32_t i = 0; i < count; ++i)
    if (text.fields[i] == field.number) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Open

uint32_t TDataCursor::OpenBlob(int32_t field_no, uint8_t* record, const BlobOpenOptions& options) {
  const bool no_request = options.no_request;
  const bool temporary = options.temporary;
  const bool use_table_field = options.use_table_field;
  const uint8_t mode = options.mode;
  const FieldDescriptor& field = BlobField(field_no, use_table_field);
  if (RemoteCursorLink* r = Remote()) {
    const int32_t reference = BlobReference(record, field);
    if (reference < 0) {
      if (TBlobBuffer* b = FindBlobByReference(reference)) {
        if (mode == kBlobWrite && b->temporary_ && !temporary)
          b->temporary_ = false;
        else
          b->AddRef();
        return b->size_;
      }
      if (!no_request) RaiseError(KVDB_INVALIDBLOBOFFSET, NameArgs());
    }
    if (blob_set_.Full()) RaiseError(KVDB_OPENBLOBLIMIT, NameArgs());
    auto owned = std::make_unique<TBlobBuffer>(this);
    if (owned->Handle() > kLargestFieldHandle) RaiseError(KVDB_OPENBLOBLIMIT, NameArgs());
    TBlobBuffer& b = *owned;
    b.field_ = &field;
    b.mode_ = mode;
    b.temporary_ = temporary;
    b.record_number_ = RecordNumberField(record);
    b.record_id_ = RecordIdOf(record);
    b.serial_ = b.chain_serial_ = BlobSerial(record, field);
    b.first_block_ = reference > 0 ? reference : 0;
    if (!no_request) {
      // The server answers with the record, its field now naming the
      // server's buffer, and the whole contents.
      r->OpenBlob(*this, field_no, record, mode, use_table_field, temporary, b.contents_);
    }
    b.server_handle_ = BlobReference(record, field) < 0 ? HandleOf(BlobReference(record, field)) : 0;
    b.size_ = uint32_t(b.contents_.size());
    b.AddRef();
    AdoptBlobBuffer(std::move(owned));
    StoreBlobHandle(b, field, record);
    return b.size_;
  }
  BeginReadOperation();
  uint32_t size = 0;
  try {
    size = OpenBlobBuffer(field, record, temporary, mode);
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  return size;
}

uint32_t TDataCursor::OpenBlobBuffer(const FieldDescriptor& field, uint8_t* record, bool temporary, uint8_t mode) {
  const int32_t reference = BlobReference(record, field);
  if (reference < 0) {
    TBlobBuffer* b = FindBlobByReference(reference);
    if (b == nullptr) RaiseError(KVDB_INVALIDBLOBOFFSET, NameArgs());
    // Asking for a lasting write buffer turns a temporary one into one.
    if (mode == kBlobWrite && b->temporary_ && !temporary)
      b->temporary_ = false;
    else
      b->AddRef();
    return b->size_;
  }
  if (blob_set_.Full()) RaiseError(KVDB_OPENBLOBLIMIT, NameArgs());
  auto owned = std::make_unique<TBlobBuffer>(this);
  // An id the field cannot hold negated is refused rather than stored as
  // something that reads like a block number.
  if (owned->Handle() > kLargestFieldHandle) RaiseError(KVDB_OPENBLOBLIMIT, NameArgs());
  TBlobBuffer& b = *owned;
  b.field_ = &field;
  b.first_block_ = reference;
  b.record_number_ = RecordNumberField(record);
  b.record_id_ = RecordIdOf(record);
  b.mode_ = mode;
  b.temporary_ = temporary;
  b.serial_ = b.chain_serial_ = BlobSerial(record, field);
  LoadBlob(b, record, field);
  b.AddRef();
  if (mode != kBlobTriggerView && BlobFieldIsTextIndexed(field)) b.SaveOriginal();
  AdoptBlobBuffer(std::move(owned));
  StoreBlobHandle(b, field, record);
  return b.size_;
}

void TDataCursor::LoadBlob(TBlobBuffer& b, uint8_t* record, const FieldDescriptor& field) {
  b.contents_.clear();
  b.size_ = 0;
  if (b.first_block_ == 0) {
    b.modified_ = false;
    return;
  }
  LoadStoredChain(field, record + field.offset, b.record_number_, b.record_id_, b.first_block_, b.chain_serial_,
                  b.contents_);
  b.serial_ = b.chain_serial_;
  b.size_ = uint32_t(b.contents_.size());
  b.modified_ = false;
  b.Decompress();
}

void TDataCursor::LoadStoredChain(const FieldDescriptor& field, uint8_t* reference, int32_t record_number,
                                  int32_t record_id, int32_t& first, uint32_t& serial, std::vector<uint8_t>& contents) {
  contents.clear();
  TBlobFile* file = table_ != nullptr ? table_->BlobFile() : nullptr;
  if (file == nullptr) RaiseError(KVDB_MEMOCORRUPT, NameArgs());
  // A rewrite by another session shows as a block with a newer serial; the
  // reader then takes the table read lock (so the chain holds still) and
  // follows the record to its new chain. The lock is released here only when
  // this load took it.
  bool took_lock = false;
  bool reread = false;
  auto lock_table = [&] {
    if (took_lock || exclusive_ || cannot_change_ || table_->TableLocked()) return;
    TDataTableLocks* slot = table_->LockSlot();
    if (slot != nullptr && !slot->HoldsAny()) {
      table_->ReadLock();
      took_lock = slot->HoldsRead();
    }
  };
  // Blocks cached before another session's flush would hand out the chain as
  // it was; bringing the headers up to date first drops them when they moved.
  RefreshTable();
  try {
    // The walk asks for the rest of the chain at each block; the BLOB file
    // caps that at its own read-ahead limit.
    blob_set_.read_ahead = std::max<uint32_t>(1, file->GetBufferCount());
    for (int attempt = 0;; ++attempt) {
      if (attempt >= kMaxLoadAttempts) RaiseError(KVDB_MEMOCORRUPT, NameArgs());
      const TBlobFile::ChainRead status = file->LoadChain(this, first, serial, contents);
      if (status == TBlobFile::ChainRead::kOk) break;
      lock_table();
      if (status == TBlobFile::ChainRead::kRestart) continue;
      if (reread) RaiseError(KVDB_MEMOCORRUPT, NameArgs());
      reread = true;
      TDataFile* data = table_->DataFile();
      const int32_t n = record_number;
      if (n < 1 || uint32_t(n) > data->GetBufferCount()) RaiseError(KVDB_KEYORRECDELETED, NameArgs());
      TBuffer* slot = nullptr;
      for (int pin = 0; pin < kMaxLoadAttempts && slot == nullptr; ++pin) slot = data->GetBuffer(this, 0, uint32_t(n));
      if (slot == nullptr) RaiseError(KVDB_MEMOCORRUPT, NameArgs());
      const uint8_t* stored = slot->Data();
      const bool gone = RecordStatus(stored) != 0 || RecordIdOf(stored) != record_id;
      const int32_t moved_first = BlobReference(stored, field);
      const uint32_t moved_serial = BlobSerial(stored, field);
      if (!gone) std::memcpy(reference, stored + field.offset, 9);
      data->ReleaseBuffer(slot);
      if (gone) RaiseError(KVDB_KEYORRECDELETED, NameArgs());
      if (moved_first < 0) RaiseError(KVDB_MEMOCORRUPT, NameArgs());
      first = moved_first;
      serial = moved_serial;
      if (first == 0) {
        contents.clear();
        break;
      }
    }
  } catch (...) {
    if (took_lock) table_->ReadUnlock();
    throw;
  }
  if (took_lock) table_->ReadUnlock();
}

void TDataCursor::OpenAllBlobs(uint8_t* record, bool use_table_field) {
  // A remote cursor's triggers run on the server.
  if (IsRemote()) return;
  // Trigger handlers run inside the change, which holds the table already.
  // All or nothing: a view that cannot be opened takes back the ones before.
  const std::vector<FieldDescriptor>& fields = BlobFieldList(use_table_field);
  size_t opened = 0;
  try {
    for (; opened < fields.size(); ++opened) {
      const FieldDescriptor& field = fields[opened];
      if (!HoldsBlob(field, record_size_)) continue;
      OpenBlobBuffer(field, record, false, kBlobTriggerView);
    }
  } catch (...) {
    for (size_t i = 0; i < opened; ++i) {
      const FieldDescriptor& field = fields[i];
      if (HoldsBlob(field, record_size_)) ReleaseBlobReference(field, record);
    }
    throw;
  }
}

void TDataCursor::ReleaseBlobReference(const FieldDescriptor& field, uint8_t* record) {
  TBlobBuffer* b = FindBlobByReference(BlobReference(record, field));
  if (b == nullptr) return;
  b->Release();
  if (b->open_count_ > 0) return;
  PutBlockReference(record, field, b->first_block_, b->chain_serial_);
  size_t index = 0;
  if (FindBlobBuffer(b, index)) DestroyBlobBuffer(index);
}

void TDataCursor::ReleaseTriggerBlobs(uint8_t* record, bool use_table_field) {
  for (const FieldDescriptor& field : BlobFieldList(use_table_field))
    if (HoldsBlob(field, record_size_)) ReleaseBlobReference(field, record);
}

// ---------------------------------------------------------------------------
// Free

void TDataCursor::FreeBlob(int32_t field_no, uint8_t* record, bool no_request, bool use_table_field) {
  (void)no_request;  // only the server's protocol carries it
  const FieldDescriptor& field = BlobField(field_no, use_table_field);
  FreeBlobBuffer(field, record, field_no, use_table_field);
}

void TDataCursor::FreeBlobBuffer(const FieldDescriptor& field, uint8_t* record, int32_t field_no,
                                 bool use_table_field) {
  TBlobBuffer* b = ResolveBlobHandle(BlobReference(record, field));
  b->Release();
  if (b->open_count_ > 0) {
    StoreBlobHandle(*b, field, record);
    return;
  }
  if (RemoteCursorLink* r = Remote()) {
    PutI32(record + field.offset + 1, NegatedHandle(b->server_handle_));
    r->FreeBlob(*this, field_no, record, use_table_field);
  }
  // The field gets back the chain as it is stored: a change that was never
  // posted is dropped with its buffer.
  PutBlockReference(record, field, b->first_block_, b->chain_serial_);
  size_t index = 0;
  if (FindBlobBuffer(b, index)) DestroyBlobBuffer(index);
}

void TDataCursor::FreeAllBlobs(bool all, bool no_request) {
  if (RemoteCursorLink* r = Remote(); r != nullptr && !no_request) r->FreeAllBlobs(*this, all);
  for (size_t i = blob_set_.Count(); i-- > 0;)
    if (all || blob_set_.At(i).temporary_) DestroyBlobBuffer(i);
  if (all) blob_set_.ClearPost();
}

void TDataCursor::FreeRecordBlobs(uint8_t* record) {
  for (size_t position = 0; position < fields_.size(); ++position) {
    const FieldDescriptor& field = fields_[position];
    if (!HoldsBlob(field, record_size_)) continue;
    // An empty open BLOB leaves its field null, yet its buffer is open all the
    // same: the handle decides, not the not-null byte.
    TBlobBuffer* b = FindBlobByReference(BlobReference(record, field));
    if (b == nullptr) continue;
    if (b->modified_ && !b->temporary_) {
      // Changes of a record that is given up are never written: a buffer kept
      // for them would only fill the cursor's 128 slots.
      PutBlockReference(record, field, b->first_block_, b->chain_serial_);
      size_t index = 0;
      if (FindBlobBuffer(b, index)) DestroyBlobBuffer(index);
      continue;
    }
    const int32_t field_no = restructure_open_ ? int32_t(field.number) : int32_t(position + 1);
    FreeBlobBuffer(field, record, field_no, false);
  }
}

// ---------------------------------------------------------------------------
// Reading and writing the open copy

uint32_t TDataCursor::GetBlob(int32_t field_no, const uint8_t* record, bool use_table_field, uint32_t size,
                              uint8_t* target, uint32_t offset) {
  const FieldDescriptor& field = BlobField(field_no, use_table_field);
  const TBlobBuffer* b = ResolveBlobHandle(BlobReference(record, field));
  if (offset >= b->size_ || size == 0) return 0;
  const uint32_t count = std::min(size, b->size_ - offset);
  std::memcpy(target, b->contents_.data() + offset, count);
  return count;
}

void TDataCursor::PutBlob(int32_t field_no, uint8_t* record, bool use_table_field, uint32_t size, const uint8_t* source,
                          uint32_t offset) {
  const FieldDescriptor& field = BlobField(field_no, use_table_field);
  TBlobBuffer* b = ResolveBlobHandle(BlobReference(record, field));
  if (b->mode_ != kBlobWrite) return;
  const uint64_t end = uint64_t(offset) + size;
  if (end > kMaxBlobSize) RaiseError(KVDB_INVALIDBLOBLEN, NameArgs());
  b->modified_ = true;
  if (end > b->size_) b->SetSize(uint32_t(end));
  if (size != 0) std::memcpy(b->contents_.data() + offset, source, size);
  StoreBlobHandle(*b, field, record);
}

void TDataCursor::TruncateBlob(int32_t field_no, uint8_t* record, bool use_table_field, uint32_t new_size) {
  const FieldDescriptor& field = BlobField(field_no, use_table_field);
  TBlobBuffer* b = ResolveBlobHandle(BlobReference(record, field));
  if (b->mode_ != kBlobWrite) return;
  if (new_size > kMaxBlobSize) RaiseError(KVDB_INVALIDBLOBLEN, NameArgs());
  b->modified_ = true;
  b->SetSize(new_size);
  StoreBlobHandle(*b, field, record);
}

uint32_t TDataCursor::GetBlobSize(int32_t field_no, const uint8_t* record, bool use_table_field) {
  const FieldDescriptor& field = BlobField(field_no, use_table_field);
  return ResolveBlobHandle(BlobReference(record, field))->size_;
}

void TDataCursor::ReadWholeBlob(int32_t field_no, uint8_t* record, bool use_table_field,
                                std::vector<uint8_t>& contents) {
  if (!IsRemote()) {
    ReadBlobContents(field_no, record, use_table_field, contents);
    return;
  }
  OpenBlob(field_no, record, {.no_request = true, .temporary = true, .use_table_field = use_table_field});
  try {
    const uint32_t size = GetBlobSize(field_no, record, use_table_field);
    contents.resize(size);
    if (size > 0) GetBlob(field_no, record, use_table_field, size, contents.data(), 0);
  } catch (...) {
    // The read's own error is the one to report, not a failing release.
    try {
      FreeBlob(field_no, record, false, use_table_field);
    } catch (...) {
    }
    throw;
  }
  FreeBlob(field_no, record, false, use_table_field);
}

void TDataCursor::ReadBlobContents(int32_t field_no, const uint8_t* record, bool use_table_field,
                                   std::vector<uint8_t>& contents) {
  const FieldDescriptor& field = BlobField(field_no, use_table_field);
  const int32_t reference = BlobReference(record, field);
  if (reference < 0) {
    // An open BLOB reads as its buffer holds it, changes not yet posted included.
    const TBlobBuffer* b = FindBlobByReference(reference);
    if (b == nullptr) RaiseError(KVDB_INVALIDBLOBOFFSET, NameArgs());
    contents.assign(b->contents_.begin(), b->contents_.begin() + std::min<size_t>(b->size_, b->contents_.size()));
    return;
  }
  // The read needs no buffer of its own, yet it is refused where opening one
  // would be, so that a read answers the same either way.
  if (blob_set_.Full()) RaiseError(KVDB_OPENBLOBLIMIT, NameArgs());
  contents.clear();
  if (reference == 0) return;
  BeginReadOperation();
  try {
    // The record stays as it is: a chain rewritten under the read is
    // followed through a copy of the field's reference.
    uint8_t moved[9];
    std::memcpy(moved, record + field.offset, sizeof moved);
    int32_t first = reference;
    uint32_t serial = BlobSerial(record, field);
    LoadStoredChain(field, moved, RecordNumberField(record), RecordIdOf(record), first, serial, contents);
    if (field.blob_compression != 0 && !contents.empty())
      contents = DecompressBlobBytes(contents.data(), contents.size());
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
}

// ---------------------------------------------------------------------------
// Write-back at post

void TDataCursor::EmptyRecordBlobs(uint8_t* record) {
  for (const FieldDescriptor& field : BlobFieldList(true))
    if (HoldsBlob(field, record_size_)) EmptyBlobField(field, record);
}

std::vector<uint32_t> TDataCursor::EmptyDroppedBlobs(const uint8_t* stored, uint8_t* record) {
  std::vector<uint32_t> opened;
  for (const FieldDescriptor& field : BlobFieldList(false)) {
    if (!HoldsBlob(field, record_size_)) continue;
    if (BlobReference(record, field) != 0 || BlobReference(stored, field) <= 0) continue;
    // The field takes the stored chain back for a moment, to be emptied from
    // it: a NULL is an empty BLOB, whichever way the field became one.
    std::memcpy(record + field.offset, stored + field.offset, 9);
    try {
      EmptyBlobField(field, record);
    } catch (...) {
      record[field.offset] = 0;
      PutI32(record + field.offset + 1, 0);
      DiscardBlobBuffers(opened);
      throw;
    }
    if (const TBlobBuffer* b = FindBlobByReference(BlobReference(record, field))) opened.push_back(b->Handle());
  }
  return opened;
}

void TDataCursor::DiscardBlobBuffers(const std::vector<uint32_t>& handles) {
  for (uint32_t handle : handles) {
    size_t index = 0;
    if (blob_set_.Find(blob_set_.FindByHandle(handle), index)) DestroyBlobBuffer(index);
  }
}

void TDataCursor::EmptyBlobField(const FieldDescriptor& field, uint8_t* record) {
  // Emptying needs no contents: a buffer of size 0 that knows the stored
  // chain is enough for the write-back to free it, so nothing is read. Only
  // a memo of the full-text index is loaded, because its words go with it
  // and they are taken from the contents as opened.
  const int32_t reference = BlobReference(record, field);
  if (reference >= 0 && BlobFieldIsTextIndexed(field)) {
    bool loaded = false;
    try {
      OpenBlobBuffer(field, record, true, kBlobWrite);
      loaded = true;
    } catch (const EKVDBEngineError& e) {
      // A damaged chain must not keep its record from going: the buffer
      // below frees what is still the record's own.
      if (e.ErrorCode() != KVDB_MEMOCORRUPT && e.ErrorCode() != KVDB_ENDOFBLOB) throw;
    }
    if (loaded) {
      TBlobBuffer* b = FindBlobByReference(BlobReference(record, field));
      b->modified_ = true;
      b->SetSize(0);
      StoreBlobHandle(*b, field, record);
      return;
    }
  }
  int32_t first = reference;
  uint32_t serial = BlobSerial(record, field);
  if (reference < 0) {
    const TBlobBuffer* open = FindBlobByReference(reference);
    if (open == nullptr) RaiseError(KVDB_INVALIDBLOBOFFSET, NameArgs());
    first = open->first_block_;
    serial = open->chain_serial_;
  }
  if (blob_set_.Full()) RaiseError(KVDB_OPENBLOBLIMIT, NameArgs());
  auto owned = std::make_unique<TBlobBuffer>(this);
  if (owned->Handle() > kLargestFieldHandle) RaiseError(KVDB_OPENBLOBLIMIT, NameArgs());
  TBlobBuffer& b = *owned;
  b.field_ = &field;
  b.first_block_ = first;
  b.serial_ = b.chain_serial_ = serial;
  b.record_number_ = RecordNumberField(record);
  b.record_id_ = RecordIdOf(record);
  b.mode_ = kBlobWrite;
  b.temporary_ = true;
  b.modified_ = true;
  b.AddRef();
  AdoptBlobBuffer(std::move(owned));
  StoreBlobHandle(b, field, record);
}

void TDataCursor::CheckBlobReferences(const uint8_t* record, bool use_table_field) const {
  CheckBlobOwnership(record, BlobFieldList(use_table_field));
}

void TDataCursor::CheckBlobOwnership(const uint8_t* record, const std::vector<FieldDescriptor>& fields) const {
  const int32_t record_id = RecordIdOf(record);
  const int32_t record_no = RecordNumberField(record);
  // The stored form of a record being changed is the cursor's current record
  // (a change always works on the current record's slot, even when it gives
  // the record another ID); a new record has none.
  const uint8_t* stored = nullptr;
  if (record_no > 0 && record_no == phys_rec_ && current_.size() == record_size_ && RecordStatus(current_.data()) == 0)
    stored = current_.data();
  const TBlobBuffer* seen[kMaxBlobFieldCount];  // the first seen_count are set
  size_t seen_count = 0;
  auto refuse = [this](const FieldDescriptor& field) {
    ErrorArgs args = NameArgs();
    args.field = field.name;
    RaiseError(KVDB_MEMOCORRUPT, args);
  };
  for (const FieldDescriptor& field : fields) {
    if (!HoldsBlob(field, record_size_)) continue;
    const int32_t reference = BlobReference(record, field);
    if (reference > 0) {
      const bool own = stored != nullptr && BlobReference(stored, field) == reference &&
                       BlobSerial(stored, field) == BlobSerial(record, field);
      if (!own) refuse(field);
      continue;
    }
    if (reference == 0) continue;
    const TBlobBuffer* b = ResolveBlobHandle(reference);
    for (size_t i = 0; i < seen_count; ++i)
      if (seen[i] == b) refuse(field);  // one chain in two fields
    if (seen_count < kMaxBlobFieldCount) seen[seen_count++] = b;
    if (b->first_block_ == 0) continue;  // no chain yet: nothing to share
    // The buffer holds the chain the stored record has in this field, or it
    // was loaded for this very record.
    const bool same_record =
        (stored != nullptr && BlobReference(stored, field) == b->first_block_) ||
        (b->record_id_ == record_id && (record_no == 0 || b->record_number_ == 0 || b->record_number_ == record_no));
    if (!same_record) refuse(field);
  }
}

void TDataCursor::AssignBlobSerials(uint8_t* record, bool use_table_field) {
  blob_set_.ClearPost();
  const std::vector<FieldDescriptor>& fields = BlobFieldList(use_table_field);
  CheckBlobOwnership(record, fields);
  for (const FieldDescriptor& field : fields) {
    if (!HoldsBlob(field, record_size_)) continue;
    TBlobBuffer* b = FindBlobByReference(BlobReference(record, field));
    if (b == nullptr) continue;
    blob_set_.AddPost(b, field.offset);
    if (b->modified_ && b->mode_ != kBlobTriggerView && !IsRemote()) {
      b->serial_ = table_->NextBlobSerial();
      PutU32(record + field.offset + 5, b->serial_);
    }
  }
}

bool TDataCursor::SaveModifiedBlobs() {
  bool written = false;
  for (const BlobBufferSet::PostEntry& e : blob_set_.Post()) {
    TBlobBuffer& b = *e.buffer;
    if (!b.modified_ || b.mode_ == kBlobTriggerView) continue;
    // A remote cursor's contents travel with the post request.
    if (!IsRemote()) {
      if (b.size_ == 0)
        ClearBlob(b);
      else
        SaveBlob(b);
    }
    written = true;
  }
  return written;
}

void TDataCursor::SaveBlob(TBlobBuffer& b) {
  TBlobFile* file = table_ != nullptr ? table_->BlobFile() : nullptr;
  if (file == nullptr) RaiseError(KVDB_MEMOCORRUPT, NameArgs());
  // The open copy keeps its plain bytes; only what goes to disk is packed.
  const uint8_t level = b.field_ != nullptr ? b.field_->blob_compression : 0;
  std::vector<uint8_t> packed;
  const uint8_t* bytes = b.contents_.data();
  uint32_t size = b.size_;
  if (level != 0 && size != 0) {
    packed = GetEngine()->CompressBuffer(bytes, size, level);
    if (packed.size() > UINT32_MAX) RaiseError(KVDB_INVALIDBLOBLEN, NameArgs());
    bytes = packed.data();
    size = uint32_t(packed.size());
  }
  const uint32_t room = file->GetBufferSize();
  blob_set_.read_ahead = room != 0 ? size / room + 1 : 1;
  b.first_block_ = file->RewriteChain(this, b.first_block_, b.chain_serial_, b.serial_, bytes, size);
  b.chain_serial_ = b.serial_;
  b.modified_ = false;
}

void TDataCursor::ClearBlob(TBlobBuffer& b) {
  if (b.first_block_ != 0) {
    TBlobFile* file = table_ != nullptr ? table_->BlobFile() : nullptr;
    if (file == nullptr) RaiseError(KVDB_MEMOCORRUPT, NameArgs());
    file->FreeOwnedChain(this, b.first_block_, b.chain_serial_);
    b.first_block_ = 0;
  }
  b.chain_serial_ = b.serial_;
  b.modified_ = false;
}

void TDataCursor::StoreBlobReferences(uint8_t* record, bool use_table_field) {
  const int32_t record_id = RecordIdOf(record);
  const int32_t record_no = RecordNumberField(record);
  for (const FieldDescriptor& field : BlobFieldList(use_table_field)) {
    if (!HoldsBlob(field, record_size_)) continue;
    const int32_t reference = BlobReference(record, field);
    if (reference >= 0) continue;
    TBlobBuffer* b = ResolveBlobHandle(reference);
    PutBlockReference(record, field, b->first_block_, b->chain_serial_);
    // The chain is this record's now: a later post of another record that
    // still names the buffer is refused.
    b->record_id_ = record_id;
    if (record_no != 0) b->record_number_ = record_no;
  }
  blob_set_.ClearPost();
}

}  // namespace kvdb

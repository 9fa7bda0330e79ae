// Index management of a table cursor: adding a primary or secondary index and
// building its keys from the records, removing one index or all of them,
// switching the current index, and rebuilding the default primary index after
// the open table had to recreate a lost index file.
//
// An index build never deletes a record before it has finished: records that
// the new unique index refuses are collected while the keys are built and are
// removed only once the build is complete. A build that is stopped restores
// the index file it copied beforehand, and the data file is then exactly as
// it was, so data and indexes always agree.
#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/slot_blocks.h"
#include "engine/storage/data_directory_names.h"
#include "engine/storage/data_file.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/index_file.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

// The records an index build reads from the data file at a time.
constexpr size_t kSlotBlockBytes = size_t(256) << 10;

std::string TrimmedName(std::string_view name) { return TrimText(name); }

// The message an engine error shows, for the data-loss question.
std::string ErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EKVDBEngineError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

bool IsKeyViolation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EKVDBEngineError& e) {
    return e.ErrorCode() == KVDB_KEYVIOL;
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Adding an index

void TDataCursor::AddPrimaryIndex(const IndexDescriptor& definition, const IndexAddOptions& options) {
  AddIndex(true, definition, options);
}

void TDataCursor::AddSecondaryIndex(const IndexDescriptor& definition, const IndexAddOptions& options) {
  AddIndex(false, definition, options);
}

IndexDescriptor TDataCursor::PrepareNewIndex(bool primary, const IndexDescriptor& definition) const {
  IndexDescriptor d = definition;
  const std::string shown = primary ? std::string("Primary") : d.name;
  const IndexFieldScan scan = ScanIndexFields(d, fields_);
  // A number that names no field would give an index no record can fill.
  if (scan.has_bad_number) {
    ErrorArgs args = NameArgs();
    args.field = std::to_string(scan.bad_number);
    args.index = shown;
    RaiseError(KVDB_INVALIDIDXDESC, args);
  }
  const uint32_t page_size = table_ ? table_->GetIndexPageSize() : 0;
  // An index without fields has one key for every record, so every record
  // after the first would be a duplicate: refused for the primary index too.
  if (scan.field_bytes == 0 || scan.field_bytes > MaxKeyBytesForPage(page_size)) {
    ErrorArgs args = NameArgs();
    args.index = shown;
    RaiseError(KVDB_INVALIDKEY, args);
  }
  if (primary) {
    d.name.clear();
    d.unique = 1;
  }
  d.field_count = uint8_t(scan.field_count);
  d.key_size = uint16_t(scan.field_bytes + (d.unique ? 0u : 4u));
  return d;
}

void TDataCursor::AddIndex(bool primary, const IndexDescriptor& definition, const IndexAddOptions& options) {
  const bool delete_duplicates = options.delete_duplicates;
  const bool data_loss_wanted = options.data_loss_wanted;
  const bool progress_wanted = options.progress_wanted;
  CommitBeforeMaintenance();
  CheckExclusive();
  CheckWritable();
  if (!open_ || table_ == nullptr) RaiseError(KVDB_NEEDEXCLACCESS, NameArgs());
  const IndexDescriptor d = PrepareNewIndex(primary, definition);
  if (auto* r = Remote()) return r->AddIndex(*this, primary, d, delete_duplicates, progress_wanted, data_loss_wanted);

  const uint8_t previous_index = index_no_;
  TDataDirectory* own_folder = table_->Folder();
  BackupIndexFile(own_folder);
  uint8_t n = 0;
  try {
    if (primary) {
      // The default primary index's pages go back to the free chain; the
      // copy taken above still holds them should anything below fail.
      const int32_t root = table_->GetRootPage(kPrimaryIndex);
      if (table_->IsDefaultPrimaryIndex() && root != 0) {
        SelectIndex(kPrimaryIndex);
        tree_->FreeIndexPages(root);
        table_->SetRootPage(kPrimaryIndex, 0);
      }
      table_->SetPrimaryIndex(d);
      n = kPrimaryIndex;
    } else {
      table_->AddSecondaryIndex(d);
      n = uint8_t(table_->GetIndexCount());
    }
  } catch (...) {
    // Nothing was built: the old index file comes back whole.
    try {
      FinishIndexBackup(own_folder, false, true);
    } catch (...) {
    }
    InvalidateIndexSetups();
    throw;
  }
  InvalidateIndexSetups();

  bool completed = false;
  std::vector<int32_t> refused;
  try {
    completed = BuildNewIndex(n, delete_duplicates, refused);
  } catch (...) {
    try {
      FinishIndexBackup(own_folder, false, true);
      table_->DiscardBuffers({});
    } catch (...) {
    }
    InvalidateIndexSetups();
    SelectIndex(kPhysicalOrder);
    throw;
  }

  if (completed) {
    // The keys are built; only now do the refused records go.
    RemoveRefusedRecords(n, refused);
    FinishIndexBackup(own_folder, true, true);
  } else {
    FinishIndexBackup(own_folder, false, true);
    table_->DiscardBuffers({});
    InvalidateIndexSetups();
  }

  ClearRange();
  const uint8_t back_to = previous_index == 128 ? kPrimaryIndex : previous_index;
  SelectIndex(back_to <= table_->GetIndexCount() || back_to == kPhysicalOrder ? back_to : kPrimaryIndex);
  UpdateFiltersActive();
  RefreshRangeAndFilters();
  SetToBegin();
}

bool TDataCursor::BuildNewIndex(uint8_t n, bool delete_duplicates, std::vector<int32_t>& refused) {
  const uint32_t slots = table_->GetPhysicalRecordCount();
  if (table_->GetRecordCount() == 0 && slots == 0) return true;
  SelectIndex(n);
  const bool unique = keys_->Setup().unique;
  const uint16_t length = keys_->KeyLength();
  std::vector<uint8_t> key(size_t(length) + 8, 0);
  std::vector<uint8_t>& record = work_;
  record.resize(std::max<size_t>(record.size(), record_size_));
  bool stop_asking = false;
  ProgressMeter meter{this};
  // The keys are gathered and sorted, then built into the tree in one pass
  // (page by page) rather than inserted one record at a time.
  SortedKeyRun run(length);
  // Records whose key cannot go in, with why, in record order.
  std::vector<std::pair<int32_t, std::exception_ptr>> problems;

  // A refused record is asked about in record order, as if the keys went in
  // one by one: of equal keys of a unique index the first record's stays.
  auto add_run = [&]() -> bool {
    tree_->SortKeys(run);
    std::vector<bool> keep(run.Size(), true);
    if (unique) {
      std::exception_ptr violation;
      for (size_t i = 0; i < run.Size(); ++i) {
        const bool twin = (i > 0 && keys_->CompareKeys(run.Key(i - 1), run.Key(i), length) == 0) ||
                          (tree_->GetRootPage() != 0 && KeyExists(run.Key(i)));
        if (!twin) continue;
        if (!violation) {
          try {
            RaiseKeyViolation();
          } catch (...) {
            violation = std::current_exception();
          }
        }
        keep[i] = false;
        problems.emplace_back(run.Number(i), violation);
      }
    }
    std::stable_sort(problems.begin(), problems.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [slot, error] : problems) {
      const bool key_violation = IsKeyViolation(error);
      if (key_violation && delete_duplicates) {
        refused.push_back(slot);
        continue;
      }
      // Nobody to answer the question: no record is deleted unasked, the
      // add fails with the error and the old index file comes back.
      if (!data_lost_cb_) std::rethrow_exception(error);
      bool go_on = true;
      if (!(key_violation && stop_asking)) {
        DoDataLost(key_violation ? dlKeyViolation : dlUnknown, key_violation ? ErrorText(error) : std::string(), go_on,
                   stop_asking);
      }
      if (!go_on) return false;
      // Continuing accepts the loss of the record: it goes with the others
      // once the build is complete, so the index covers every record that
      // stays.
      refused.push_back(slot);
    }
    problems.clear();
    run.Keep(keep);
    tree_->AddSortedKeys(run);
    run.Clear();
    return true;
  };

  // The records come a block at a time straight from the data file when it
  // holds them as they are: the build changes only the index file.
  std::unique_ptr<SlotBlocks> blocks = SlotBlocks::For(*table_->DataFile(), GetEncrypted(), slots, kSlotBlockBytes);
  for (uint32_t slot = 1; slot <= slots; ++slot) {
    const bool active = blocks ? blocks->Copy(slot, record.data(), record_size_) : ReadSlotInPass(slot, record.data());
    if (active) {
      try {
        BuildKey(record.data(), key.data());
        run.Add(key.data(), int32_t(slot));
      } catch (...) {
        problems.emplace_back(int32_t(slot), std::current_exception());
      }
      if (run.Bytes() >= kSortedRunBytes && !add_run()) {
        SelectIndex(kPhysicalOrder);
        return false;
      }
    }
    meter.Step(slot, slots);
  }
  if (!add_run()) {
    SelectIndex(kPhysicalOrder);
    return false;
  }
  meter.Finish();
  SelectIndex(kPhysicalOrder);
  return true;
}

void TDataCursor::RemoveRefusedRecords(uint8_t n, const std::vector<int32_t>& refused) {
  if (refused.empty()) return;
  TDataFile* data = table_->DataFile();
  std::vector<uint8_t>& record = work_;
  for (int32_t slot : refused) {
    TBuffer* buffer = data->GetBuffer(this, 0, uint32_t(slot));
    if (buffer == nullptr) buffer = data->GetBuffer(this, 0, uint32_t(slot));
    if (buffer == nullptr) data->RaiseCorrupt();
    const bool active = buffer->Data()[0] == kRecordActive;
    if (active) std::copy_n(buffer->Data(), std::min<size_t>(record_size_, buffer->DataSize()), record.data());
    data->ReleaseBuffer(buffer);
    if (active) RemoveRecord(slot, record.data(), n);
  }
}

// ---------------------------------------------------------------------------
// Removing indexes

void TDataCursor::DeleteIndex(std::string_view name) {
  CheckExclusive();
  CheckWritable();
  if (auto* r = Remote()) return r->DeleteIndex(*this, name);
  if (!open_ || table_ == nullptr) RaiseError(KVDB_NEEDEXCLACCESS, NameArgs());
  const std::string wanted = TrimmedName(name);
  const uint32_t count = table_->GetIndexCount();
  int found = -1;
  for (uint32_t i = 0; i <= count; ++i) {
    if (SameTextIgnoringCase(TrimmedName(table_->GetIndexDescriptor(i).name), wanted)) {
      found = int(i);
      break;
    }
  }
  if (found < 0) {
    ErrorArgs args = NameArgs();
    args.index = std::string(name);
    RaiseError(KVDB_INVALIDINDEXNAME, args);
  }
  ClearRange();
  RemoveIndex(uint8_t(found), true, true);
  SelectIndex(kPrimaryIndex);
  RefreshRangeAndFilters();
  SetToBegin();
}

void TDataCursor::DeleteAllIndexes() {
  CheckExclusive();
  CheckWritable();
  if (auto* r = Remote()) return r->DeleteAllIndexes(*this);
  if (!open_ || table_ == nullptr) RaiseError(KVDB_NEEDEXCLACCESS, NameArgs());
  ClearRange();
  for (uint32_t n = table_->GetIndexCount() + 1; n-- > 0;) RemoveIndex(uint8_t(n), true, true);
  SelectIndex(kPrimaryIndex);
  RefreshRangeAndFilters();
  SetToBegin();
}

void TDataCursor::RemoveIndex(uint8_t n, bool rebuild_primary, bool remove_definition) {
  const bool was_user_primary = n == kPrimaryIndex && !table_->IsDefaultPrimaryIndex();
  if (!IsRemote() && !(n == kPrimaryIndex && !was_user_primary)) {
    const int32_t root = table_->GetRootPage(n);
    if (root != 0) {
      SelectIndex(n);
      tree_->FreeIndexPages(root);
    }
  }
  table_->DeleteIndex(n, remove_definition);
  // Definitions moved down or changed: every cached key setup is stale.
  InvalidateIndexSetups();
  index_no_ = 128;
  SelectIndex(kPhysicalOrder);
  if (!IsRemote() && was_user_primary && rebuild_primary) RebuildPrimaryIndex();
}

// ---------------------------------------------------------------------------
// Rebuilding the primary index

void TDataCursor::RebuildPrimaryIndex() {
  const uint8_t previous = index_no_;
  SelectIndex(kPrimaryIndex);
  // Pages a half-built tree may have taken are freed before starting anew.
  const int32_t root = table_->GetRootPage(kPrimaryIndex);
  if (root != 0) {
    tree_->FreeIndexPages(root);
    table_->SetRootPage(kPrimaryIndex, 0);
  }
  table_->SetRecordCount(0);
  std::vector<uint8_t> key(size_t(keys_->KeyLength()) + 8, 0);
  std::vector<uint8_t>& record = work_;
  record.resize(std::max<size_t>(record.size(), record_size_));
  const uint32_t slots = table_->GetPhysicalRecordCount();
  SortedKeyRun run(keys_->KeyLength());
  for (uint32_t slot = 1; slot <= slots; ++slot) {
    const bool active = ReadSlotInPass(slot, record.data());
    if (!active) continue;
    table_->IncRecordCount();
    BuildKey(record.data(), key.data());
    run.Add(key.data(), int32_t(slot));
    if (run.Bytes() >= kSortedRunBytes) {
      tree_->SortKeys(run);
      tree_->AddSortedKeys(run);
      run.Clear();
    }
  }
  tree_->SortKeys(run);
  tree_->AddSortedKeys(run);
  SelectIndex(previous == 128 ? kPrimaryIndex : previous);
}

void TDataCursor::ResetIndexesAfterLoss() {
  if (IsRemote() || table_ == nullptr) return;
  const bool locked = table_->WriteLock();
  (void)locked;
  try {
    table_->SetIndexDescriptor(kPrimaryIndex, DefaultPrimaryIndex());
    InvalidateIndexSetups();
    RebuildPrimaryIndex();
    // The full-text definition went with the file; an empty slot is how the
    // index file stores "no full-text index".
    table_->SetIndexDescriptor(kFullTextIndex, FullTextIndexDescriptor({}));
    table_->MarkHeadersChanged({.index = true});
    InvalidateIndexSetups();
    table_->FlushBuffers({.force_headers = {.index = true}});
  } catch (...) {
    try {
      table_->WriteUnlock();
    } catch (...) {
    }
    throw;
  }
  table_->WriteUnlock();
}

// ---------------------------------------------------------------------------
// Switching the current index

void TDataCursor::SetIndexNumber(uint8_t n) {
  if (n == index_no_) return;
  // A closed cursor has no index to switch to.
  if (!open_ || table_ == nullptr || (n != kPhysicalOrder && n > table_->GetIndexCount())) {
    ErrorArgs args = NameArgs();
    args.index = std::to_string(n);
    RaiseError(KVDB_INVALIDINDEXNAME, args);
  }
  BeginRead();
  try {
    ClearRange();
    SelectIndex(n);
    UpdateFiltersActive();
    RefreshRangeAndFilters();
    Reposition();
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
}

void TDataCursor::SetIndexName(std::string_view name) {
  if (auto* r = Remote()) return r->SetIndexName(*this, name);
  const uint32_t count = open_ && table_ ? table_->GetIndexCount() + 1 : 0;
  if (count && index_no_ != kPhysicalOrder && index_no_ <= table_->GetIndexCount() &&
      SameTextIgnoringCase(table_->GetIndexDescriptor(index_no_).name, name))
    return;
  for (uint32_t i = 0; i < count; ++i) {
    if (SameTextIgnoringCase(table_->GetIndexDescriptor(i).name, name)) {
      SetIndexNumber(uint8_t(i));
      return;
    }
  }
  ErrorArgs args = NameArgs();
  args.index = std::string(name);
  RaiseError(KVDB_INVALIDINDEXNAME, args);
}

// ---------------------------------------------------------------------------
// Definitions through the open table

bool TDataCursor::IndexExists(std::string_view name) const {
  if (table_ == nullptr) return false;
  const uint32_t count = table_->GetIndexCount();
  for (uint32_t i = 0; i <= count; ++i)
    if (SameTextIgnoringCase(TrimText(table_->GetIndexDescriptor(i).name), TrimText(name))) return true;
  return false;
}

void TDataCursor::SetIndexDescriptor(uint8_t n, const IndexDescriptor& definition) {
  table_->SetIndexDescriptor(n, definition);
  InvalidateIndexSetups();
  if (n == index_no_) {
    index_no_ = 128;
    SelectIndex(n);
  }
}

void TDataCursor::UpdateIndexDescriptor(uint8_t n, const IndexDescriptor& definition) {
  table_->UpdateIndexDescriptor(n, definition);
  InvalidateIndexSetups();
  if (n == index_no_) {
    index_no_ = 128;
    SelectIndex(n);
  }
}

uint32_t TDataCursor::GetSecondaryIndexCount() const { return table_ ? table_->GetIndexCount() : 0; }

void TDataCursor::SetSecondaryIndexCount(uint32_t n) {
  table_->SetIndexCount(n);
  InvalidateIndexSetups();
}

bool TDataCursor::IsDefaultPrimaryIndex() const { return table_ ? table_->IsDefaultPrimaryIndex() : true; }

// ---------------------------------------------------------------------------
// The index file copy of a build

// The build's copy takes the name of the index file of a table backup
// (optimize and restructure leave one). Such a backup is kept aside while the
// copy exists, so that a build does not destroy it.
void TDataCursor::BackupIndexFile(TDataDirectory* folder) {
  if (table_ == nullptr) return;
  if (!IsRemote() && folder != nullptr) {
    const FolderFileSettings& files = folder->FileSettings();
    const std::string copy =
        folder->Path() + TableFileName(table_->TableName(), files.data_ext, files.index_backup_ext);
    TFileRegistry& registry = FileRegistry(folder->IsMemory());
    parked_index_copy_.clear();
    if (registry.FileExists(copy)) {
      const std::string parked_name = folder->GetUniqueTableName();
      const std::string reserved = folder->Path() + TableFileName(parked_name, files.data_ext, files.data_ext);
      const std::string parked = folder->Path() + TableFileName(parked_name, files.data_ext, files.index_backup_ext);
      registry.DeleteFile(reserved);
      if (registry.RenameFile(copy, parked) != 0) RaiseError(KVDB_OSEACCES, NameArgs());
      parked_index_copy_ = parked;
      parked_index_folder_ = folder;
    }
  }
  try {
    table_->BackupIndexFile(folder);
  } catch (...) {
    RestoreParkedIndexCopy(true);
    throw;
  }
}

void TDataCursor::FinishIndexBackup(TDataDirectory* folder, bool keep_new_index, bool discard_copy) {
  if (table_ == nullptr) return;
  table_->RestoreIndexFile(folder, keep_new_index, discard_copy);
  if (!keep_new_index) InvalidateIndexSetups();
  // A copy that stays is the table's backup now; the older one goes.
  RestoreParkedIndexCopy(discard_copy);
}

void TDataCursor::RestoreParkedIndexCopy(bool put_back) {
  if (parked_index_copy_.empty() || parked_index_folder_ == nullptr) return;
  TDataDirectory* folder = parked_index_folder_;
  const std::string parked = parked_index_copy_;
  parked_index_copy_.clear();
  parked_index_folder_ = nullptr;
  TFileRegistry& registry = FileRegistry(folder->IsMemory());
  if (!put_back) {
    registry.DeleteFile(parked);
    return;
  }
  const FolderFileSettings& files = folder->FileSettings();
  const std::string copy = folder->Path() + TableFileName(table_->TableName(), files.data_ext, files.index_backup_ext);
  if (registry.FileExists(copy)) registry.DeleteFile(copy);
  registry.RenameFile(parked, copy);
}

}  // namespace kvdb

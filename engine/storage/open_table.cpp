// The open table: its three files, its locks and its part of a transaction.
//
// Lock order: the table write lock (lock-file region) before a record lock
// (data-file byte), released in reverse. Inside a transaction nothing is
// written: dirty buffers stay cached until commit or rollback, and record
// unlocks are deferred (the byte stays locked on disk) until the end.
#include "engine/storage/open_table.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/os_services.h"
#include "engine/core/text_routines.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/commit_journal.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_directory_names.h"
#include "engine/storage/data_session.h"
#include "engine/storage/file_object.h"
#include "engine/storage/lock_file.h"

namespace kvdb {

namespace {
// A canned result up to this size stays in process memory; beyond it its
// files move to scratch files, so a result of any size fits in memory.
std::atomic<int64_t> temporary_table_memory{int64_t(64) << 20};
}  // namespace

int64_t TemporaryTableMemory() { return temporary_table_memory.load(); }
void SetTemporaryTableMemory(int64_t bytes) { temporary_table_memory.store(bytes < 0 ? 0 : bytes); }

// ---------------------------------------------------------------------------
// RecordLockSet

void RecordLockSet::Add(uint32_t n) {
  size_t w = n / 64;
  if (w >= bits_.size()) bits_.resize(std::max(w + 1, bits_.size() * 2), 0);
  uint64_t mask = uint64_t(1) << (n % 64);
  if (!(bits_[w] & mask)) {
    bits_[w] |= mask;
    ++count_;
  }
}

void RecordLockSet::Remove(uint32_t n) {
  size_t w = n / 64;
  if (w >= bits_.size()) return;
  uint64_t mask = uint64_t(1) << (n % 64);
  if (bits_[w] & mask) {
    bits_[w] &= ~mask;
    --count_;
  }
}

std::vector<uint32_t> RecordLockSet::Members() const {
  std::vector<uint32_t> out;
  out.reserve(count_);
  for (size_t w = 0; w < bits_.size() && out.size() < count_; ++w) {
    uint64_t word = bits_[w];
    while (word) {
      int bit = __builtin_ctzll(word);
      out.push_back(uint32_t(w * 64 + size_t(bit)));
      word &= word - 1;
    }
  }
  return out;
}

void RecordLockSet::Clear() {
  std::fill(bits_.begin(), bits_.end(), 0);
  count_ = 0;
}

// ---------------------------------------------------------------------------
// life

TDataTable::TDataTable(TDataDirectory* folder)
    : folder_(folder),
      data_file_(std::make_unique<TDataFile>(this)),
      index_file_(std::make_unique<TIndexFile>(this, data_file_.get())),
      blob_file_(std::make_unique<TBlobFile>(this)),
      password_(std::make_unique<TDataPassword>(folder ? folder->Session() : nullptr)) {}

TDataTable::~TDataTable() {
  if (opened_) {
    try {
      CloseNow(false);
    } catch (...) {
      // A destructor cannot report; the files are closed in any case.
    }
    opened_ = false;
  }
}

std::string TDataTable::GetDatabaseName() const { return folder_ ? folder_->GetDisplayName() : std::string(); }

TDataSession* TDataTable::GetSession() const { return folder_ ? folder_->Session() : nullptr; }

bool TDataTable::IsRemote() const { return folder_ && folder_->IsRemote(); }

bool TDataTable::ForceBufferFlush() const {
  TDataSession* s = GetSession();
  return s && s->ForceBufferFlush();
}

bool TDataTable::StrictChangeDetection() const {
  TDataSession* s = GetSession();
  return s && s->StrictChangeDetection();
}

TCommitJournal* TDataTable::Journal() const {
  if (!folder_ || IsRemote() || temporary_ || cannot_change_) return nullptr;
  return folder_->Journal();
}

bool TDataTable::BeforeFileWrite(TBufferedFile& file, int64_t offset, int64_t length) {
  // A table without a journal (a canned result in memory) has nothing to cover.
  if (!Journal()) return false;
  return BeforeFileWriteRegions(file, {{offset, length}});
}

bool TDataTable::WritesAlone() const { return exclusive_ || (slot_ && slot_->HoldsWrite()); }

bool TDataTable::BeforeFileWriteRegions(TBufferedFile& file, const std::vector<std::pair<int64_t, int64_t>>& changed) {
  TCommitJournal* journal = Journal();
  if (!journal) return false;
  // A write outside any unit (a cache spill of an exclusive table, a new
  // table's first header) is a unit of its own.
  const bool own_unit = !journal->InUnit();
  if (own_unit) journal->BeginUnit(ForceBufferFlush());
  try {
    journal->CoverRegions(file.FileName(), table_name_, changed, {.writer = &file});
  } catch (...) {
    if (own_unit) journal->AbortUnit();
    throw;
  }
  return own_unit;
}

uint8_t* TDataTable::LendHeldBytes(TBufferedFile& file, int64_t offset, uint32_t length) {
  TCommitJournal* journal = Journal();
  return journal && journal->InUnit() ? journal->LendOldBytes(file.FileName(), offset, length) : nullptr;
}

bool TDataTable::CopyHeldBytes(TBufferedFile& file, int64_t offset, uint32_t length, uint8_t* into) {
  TCommitJournal* journal = Journal();
  return journal && journal->InUnit() && journal->CopyOldBytes(file.FileName(), offset, length, into);
}

uint8_t* TDataTable::SpareHeldBytes(uint32_t length) {
  TCommitJournal* journal = Journal();
  return journal && journal->InUnit() ? journal->SpareBytes(length) : nullptr;
}

void TDataTable::AfterFileWrite(bool own_unit, bool ok) {
  if (!own_unit) return;
  TCommitJournal* journal = Journal();
  if (!journal) return;
  if (ok) {
    try {
      journal->FinishUnit();
      return;
    } catch (...) {
    }
  }
  journal->AbortUnit();
  if (folder_ && journal->TakeGaveUp()) folder_->AfterJournalRollback({}), folder_->MarkRollbackPending();
}

bool TDataTable::DefersSpills() const { return in_transaction_ || (exclusive_changes_ > 0 && Journal() != nullptr); }

bool TDataTable::CanSpill() const {
  // A change that may still be taken back keeps what it dirties in memory:
  // its restore drops the buffers it added, which a spill file would keep.
  return in_transaction_ && !IsRemote() && !data_file_->IsInMemory() && !InSavepoint();
}

std::string TDataTable::SpillFolder() const {
  TDataSession* s = GetSession();
  return s ? s->GetPrivateDir() : std::string();
}

void TDataTable::EndExclusiveChange() {
  if (exclusive_changes_ > 0) --exclusive_changes_;
  if (exclusive_changes_ > 0 || in_transaction_ || !Journal()) return;
  bool due = false;
  for (TBufferedFile* f : OpenBufferedFiles()) due = due || f->SpillDue();
  if (!due) return;
  // Deferred work: a failure leaves the buffers dirty for the next flush,
  // which reports it.
  try {
    FlushBuffers({.trim_caches = true});
  } catch (...) {
  }
}

bool TDataTable::HasDirtyBuffers() const {
  for (TBufferedFile* f : OpenBufferedFiles())
    if (f->DirtyCount() != 0) return true;
  return false;
}

void TDataTable::AfterRollback() {
  deferred_work_.reset();
  if (IsRemote() || !opened_) return;
  for (TBufferedFile* f : OpenBufferedFiles()) {
    f->FreeAllBuffers();
    try {
      f->ReadHeader();
    } catch (...) {
    }
  }
  if (index_file_->IsOpen()) {
    try {
      index_file_->ReadDescriptors();
    } catch (...) {
    }
  }
}

template <class Release, class Retake>
bool TDataTable::SettleJournals(Release release, Retake retake) {
  if (!folder_ || IsRemote() || !folder_->Watch()) return false;
  bool rolled_back = false;
  for (int round = 0;; ++round) {
    TJournalWatch::State state = folder_->Watch()->Check(table_name_);
    // A journal this process must not act on was kept aside: say so, once.
    std::vector<std::string> refused = folder_->Watch()->TakeRefused();
    if (!refused.empty()) RaiseError(KVDB_OSEACCES, {.table = refused.front(), .database = GetDatabaseName()});
    if (state == TJournalWatch::State::kClear) return rolled_back;
    if (state == TJournalWatch::State::kDead) {
      if (folder_->RecoverJournals(table_name_)) {
        rolled_back = true;
        for (TBufferedFile* f : OpenBufferedFiles()) f->ForgetMappedSize();
      }
    } else {
      // Someone is rolling back a journal that touched this table and needs
      // the lock this call holds: give it up for a moment.
      release();
      SleepMilliseconds(3);
      retake();
    }
    if (round > 20000) RaiseError(KVDB_READLOCK, TableErrorArgs());
  }
}

bool TDataTable::IsEncrypted() const { return data_file_->IsEncrypted(); }

bool TDataTable::HasBlobFields() const { return data_file_->GetBlobFieldCount() > 0; }

ErrorArgs TDataTable::TableErrorArgs() const { return {.table = GetName(), .database = GetDatabaseName()}; }

void TDataTable::SetFileNames(bool open) {
  const EngineSettings& s = GetEngine()->Settings();
  const std::string path = folder_ ? folder_->Path() : std::string();
  const std::string& data_ext = temporary_ ? s.TableDataTempExtension : s.TableDataExtension;
  const std::string& index_ext = temporary_ ? s.TableIndexTempExtension : s.TableIndexExtension;
  const std::string& blob_ext = temporary_ ? s.TableBlobTempExtension : s.TableBlobExtension;
  const bool memory = folder_ && folder_->IsMemory();
  if (memory && temporary_ && !memory_budget_) {
    TDataSession* session = folder_->Session();
    memory_budget_ = std::make_shared<TMemoryBudget>(
        TemporaryTableMemory(), session ? session->GetPrivateDir() : std::string(), TPacking::kWhenSparse);
  }
  auto setup = [&](TEngineFile& file, const std::string& ext) {
    file.SetFileName(path + TableFileName(table_name_, data_ext, ext));
    file.SetExclusive(exclusive_);
    file.SetReadOnly(cannot_change_);
    file.SetInMemory(memory);
    file.SetTemporary(open && temporary_);
    file.SetMemoryBudget(memory && temporary_ ? memory_budget_ : nullptr);
  };
  setup(*data_file_, data_ext);
  setup(*index_file_, index_ext);
  setup(*blob_file_, blob_ext);
}

void TDataTable::OpenFiles(bool uncounted, bool verify) {
  if (!uncounted) IncOpenCount();
  if (opened_) return;
  if (IsRemote()) {
    opened_ = true;
    return;
  }
  index_rebuilt_ = false;
  key_ready_ = false;
  opened_ = true;
  TDataTableLocks* reading = nullptr;  // the slot whose read lock this open holds
  try {
    SetFileNames(true);
    const bool read_only_requested = cannot_change_;
    // A shared table is opened under its read lock, so that a writer of
    // another process is never caught half way through a header. A missing
    // table gets no slot: names are never removed from the lock file.
    slot_ = nullptr;
    if (!exclusive_ && folder_ && folder_->Locks()) {
      if (!data_file_->Exists()) data_file_->Open();  // raises the missing-file error
      slot_ = folder_->Locks()->FindTableSlot(table_name_);
      if (slot_->ReadLock()) reading = slot_;
      TDataTableLocks* slot = slot_;
      SettleJournals([slot] { slot->ReadUnlock(); }, [slot] { slot->ReadLock(); });
    } else if (!cannot_change_) {
      SettleJournals([] {}, [] {});
    }
    data_file_->SetRepairOpen(repair_open_);
    data_file_->SetQueryResultOpen(query_result_open_);
    index_file_->SetRepairOpen(repair_open_);
    data_file_->Open();
    OpenIndexFile();
    if (HasBlobFields()) {
      blob_file_->SetBlockSize(data_file_->GetBlobBlockSize());
      blob_file_->Open();
    }
    auto fell_back = [&](const TEngineFile& f) {
      return f.IsOpen() && (f.IsReadOnlyOnDisk() || (f.IsReadOnly() && !read_only_requested));
    };
    opened_read_only_ = fell_back(*data_file_) || fell_back(*index_file_) || fell_back(*blob_file_);
    cannot_change_ = cannot_change_ || opened_read_only_ || data_file_->IsReadOnly() || index_file_->IsReadOnly() ||
                     (blob_file_->IsOpen() && blob_file_->IsReadOnly());
    if (verify) VerifyHeaders();
    if (reading) {
      reading = nullptr;
      slot_->ReadUnlock();
    }
    // A table that could only be opened for reading takes no table locks.
    if (opened_read_only_) slot_ = nullptr;
  } catch (...) {
    if (reading) {
      try {
        reading->ReadUnlock();
      } catch (...) {
      }
    }
    try {
      CloseFiles(true, uncounted);
    } catch (...) {
    }
    if (opened_) {
      // Still counted open by others: the files are half open, close them.
      try {
        CloseNow(true);
      } catch (...) {
      }
      opened_ = false;
    }
    throw;
  }
}

void TDataTable::OpenIndexFile() {
  index_file_->SetPageSize(data_file_->GetIndexPageSize());
  IndexOpenResult result = index_file_->TryOpen();
  if (result == IndexOpenResult::kOpened) return;
  // A missing or unreadable index file is recreated only while nobody else
  // can use the table; a shared open must not throw away index definitions
  // that other users still rely on, so it reports the damage instead.
  if (!exclusive_ || cannot_change_) RaiseError(KVDB_INDEXCORRUPT, TableErrorArgs());
  index_rebuilt_ = true;
  index_file_->Close();
  index_file_->SetTemporary(false);
  index_file_->CreateFile();
  index_file_->SetPrimaryIndex(DefaultPrimaryIndex());
  index_file_->WriteHeader(true);
  index_file_->WriteDescriptors(true);
  index_file_->Close();
  index_file_->SetTemporary(temporary_);
  index_file_->Open();
}

void TDataTable::CloseFiles(bool discard, bool uncounted) {
  if (!opened_) return;
  if (!uncounted) DecOpenCount();
  if (in_transaction_ || open_count_ > 0) return;
  if (folder_ && folder_->KeepTablesOpen() && !uncounted && !exclusive_) return;
  try {
    RollbackTransaction();
  } catch (...) {
  }
  opened_ = false;
  CloseNow(discard);
}

void TDataTable::CloseNow(bool discard) {
  if (IsRemote()) {
    held_records_.Clear();
    deferred_records_.Clear();
    table_locked_ = table_lock_deferred_ = false;
    semaphores_.Clear();
    return;
  }
  // Everything is released and closed even when a step fails; the first
  // failure is reported afterwards, so that a failed write is never silent.
  std::exception_ptr first;
  auto step = [&](auto&& f) {
    try {
      f();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  if (discard && temporary_) {
    step([&] { DiscardBuffers({.trim_caches = true}); });
  } else if (exclusive_ && !cannot_change_) {
    step([&] { FlushBuffers({.trim_caches = true}); });
  }
  step([&] { UnlockAllRecords(true); });
  step([&] { UnlockAllRecords(false); });
  step([&] { UnlockAllSemaphores(); });
  if (slot_) {
    step([&] { slot_->ReadUnlock(); });
    step([&] { WriteUnlock(); });
  }
  step([&] { index_file_->Close(); });
  step([&] { blob_file_->Close(); });
  step([&] { data_file_->Close(); });
  // Closing the data file dropped every range it held.
  if (records_escalated_) {
    records_escalated_ = false;
    next_escalation_try_ = 0;
    held_records_.Clear();
    deferred_records_.Clear();
  }
  index_rebuilt_ = false;
  written_ = false;
  if (first) std::rethrow_exception(first);
}

void TDataTable::CreateFiles(const TableDefinition& definition, bool replace_existing) {
  IncOpenCount();
  opened_ = true;
  key_ready_ = false;
  if (IsRemote()) return;
  // Only what this call created is removed again on failure: a name that is
  // held by someone else makes the create fail, and that file is theirs.
  bool data_created = false, index_created = false, blob_created = false;
  try {
    SetFileNames(false);
    // The data file is what makes a table exist: a new table's is made where
    // no name stands yet. The index and BLOB files beside it then belong to
    // no table (leftovers at most) and are emptied in place; like every
    // engine file they are never reached through a link.
    data_file_->SetMustBeNew(!replace_existing);
    try {
      data_file_->CreateFile();
    } catch (...) {
      data_file_->SetMustBeNew(false);
      throw;
    }
    data_file_->SetMustBeNew(false);
    data_created = true;
    PasswordCheck check{};
    if (definition.encrypted) {
      if (TDataSession* s = GetSession()) s->AddPassword(definition.password);
      check = MakePasswordCheck(definition.password);
    }
    std::vector<FieldDescriptor> fields(definition.fields.size());
    for (size_t i = 0; i < fields.size(); ++i) fields[i].DecodeFrom(definition.fields[i].data(), kDescriptorSize);
    data_file_->SetDescriptors(fields);
    data_file_->SetHeaderInfo(uint32_t(definition.locale_id), definition.user_major, definition.user_minor,
                              definition.last_autoinc, definition.blob_block_size, definition.index_page_size,
                              definition.description, check, definition.encrypted);
    data_file_->WriteHeader(true);
    data_file_->WriteDescriptors();

    index_file_->SetPageSize(definition.index_page_size);
    index_file_->CreateFile();
    index_created = true;
    auto decode = [](const DescriptorImage& image) {
      IndexDescriptor d;
      d.DecodeFrom(image.data(), kDescriptorSize);
      return d;
    };
    IndexDescriptor primary = decode(definition.primary_index);
    index_file_->SetPrimaryIndex(primary.IsDefined() ? primary : DefaultPrimaryIndex());
    for (const DescriptorImage& image : definition.secondary_indexes) index_file_->AddSecondaryIndex(decode(image));
    // Slot 31 is always the "Sys Text" definition; a caller that hands in an
    // empty slot (or one with stray values) gets it normalised here.
    index_file_->SetIndexDescriptor(kIndexSlotCount - 1, NormalizedFullTextIndex(decode(definition.text_index)));
    index_file_->WriteHeader(true);
    index_file_->WriteDescriptors(true);

    if (HasBlobFields()) {
      blob_file_->SetBlockSize(definition.blob_block_size);
      blob_file_->CreateFile();
      blob_created = true;
      blob_file_->WriteHeader(true);
    }
  } catch (...) {
    auto drop = [](TEngineFile& f, bool created) {
      try {
        f.Close();
        if (created) f.Delete();
      } catch (...) {
      }
    };
    drop(*index_file_, index_created);
    drop(*blob_file_, blob_created);
    drop(*data_file_, data_created);
    opened_ = false;
    DecOpenCount();
    throw;
  }
}

void TDataTable::DeleteFiles() {
  if (IsRemote()) return;
  SetFileNames(true);
  data_file_->Delete();
  if (index_file_->Exists()) index_file_->Delete();
  if (blob_file_->Exists()) blob_file_->Delete();
}

void TDataTable::RenameFiles(TDataDirectory* target_folder, std::string_view new_name, bool as_backup) {
  if (IsRemote()) return;
  SetFileNames(true);
  const EngineSettings& s = GetEngine()->Settings();
  TDataDirectory* target = target_folder ? target_folder : folder_;
  const std::string path = target ? target->Path() : std::string();
  struct Move {
    TEngineFile* file;
    std::string ext;
    std::string old_name;
    bool done = false;
  };
  Move moves[3] = {
      {data_file_.get(), as_backup ? s.TableDataBackupExtension : s.TableDataExtension, data_file_->FileName()},
      {index_file_.get(), as_backup ? s.TableIndexBackupExtension : s.TableIndexExtension, index_file_->FileName()},
      {blob_file_.get(), as_backup ? s.TableBlobBackupExtension : s.TableBlobExtension, blob_file_->FileName()},
  };
  try {
    for (Move& m : moves) {
      if (!m.file->Exists()) continue;
      std::string target_name = path + TableFileName(new_name, s.TableDataExtension, m.ext);
      if (as_backup) {
        TEngineFile old;
        old.SetFileName(target_name);
        old.SetInMemory(m.file->IsInMemory());
        if (old.Exists()) old.Delete();
      }
      m.file->Rename(target_name);
      m.done = true;
    }
  } catch (...) {
    // A table split between two names is worse than no rename at all.
    for (Move& m : moves) {
      if (!m.done) continue;
      try {
        m.file->Rename(m.old_name);
      } catch (...) {
      }
    }
    throw;
  }
}

template <class Work>
void TDataTable::AsOneUnit(Work work) {
  TCommitJournal* journal = Journal();
  if (!journal) {
    work();
    return;
  }
  journal->BeginUnit(ForceBufferFlush());
  try {
    work();
    journal->FinishUnit();
  } catch (...) {
    std::vector<std::string> tables = journal->AbortUnit();
    AfterRollback();
    if (folder_) folder_->AfterJournalRollback(tables);
    throw;
  }
}

void TDataTable::Empty() {
  if (IsRemote()) return;
  // All three files are emptied or none: one journal unit.
  AsOneUnit([&] {
    for (TBufferedFile* f : OpenBufferedFiles()) {
      f->FreeAllBuffers();
      f->Truncate();
    }
    // The emptied headers go to disk at once: a header refresh before the
    // next flush would otherwise bring back the counts of the old contents.
    for (TBufferedFile* f : OpenBufferedFiles()) f->WriteHeader(true);
  });
}

void TDataTable::EmptyIndexFile() {
  if (IsRemote() || !index_file_->IsOpen()) return;
  AsOneUnit([&] {
    index_file_->FreeAllBuffers();
    index_file_->Truncate();
  });
}

void TDataTable::TruncateFiles() {
  if (IsRemote() || cannot_change_) return;
  // Cuts each file at the end of the data its header counts, dropping a tail
  // that a failed write left behind.
  for (TBufferedFile* f : OpenBufferedFiles()) {
    f->LockIO();
    try {
      if (f->GetSize() > f->EndOfData()) {
        f->Seek(0, f->EndOfData());
        f->Write(nullptr, 0);
      }
    } catch (...) {
      f->UnlockIO();
      throw;
    }
    f->UnlockIO();
  }
}

std::string TDataTable::IndexCopyName(TDataDirectory* folder) const {
  const EngineSettings& s = GetEngine()->Settings();
  std::string path = folder ? folder->Path() : std::string();
  return path + TableFileName(table_name_, s.TableDataExtension, s.TableIndexBackupExtension);
}

void TDataTable::BackupIndexFile(TDataDirectory* folder) {
  if (IsRemote()) return;
  FlushBuffers({});
  index_file_->CopyToFile(IndexCopyName(folder), 0);
}

void TDataTable::RestoreIndexFile(TDataDirectory* folder, bool keep_current, bool delete_copy) {
  if (IsRemote()) return;
  const std::string copy_name = IndexCopyName(folder);
  const bool memory = folder_ && folder_->IsMemory();
  if (!keep_current) {
    AsOneUnit([&] {
      index_file_->FreeAllBuffers();
      index_file_->CopyFromFile(copy_name);
    });
    index_file_->ReadHeader();
    index_file_->ReadDescriptors();
  }
  TEngineFile copy;
  copy.SetFileName(copy_name);
  copy.SetInMemory(memory);
  if (delete_copy) {
    if (copy.Exists()) copy.Delete();
  } else if (folder && folder != folder_ && copy.Exists()) {
    std::string own = IndexCopyName(folder_);
    copy.Open();
    try {
      copy.CopyToFile(own, 0);
    } catch (...) {
      copy.Close();
      throw;
    }
    copy.Close();
    copy.Delete();
  }
}

TDataTable::BufferedFiles TDataTable::OpenBufferedFiles() const {
  BufferedFiles open;
  for (TBufferedFile* f :
       {static_cast<TBufferedFile*>(data_file_.get()), static_cast<TBufferedFile*>(index_file_.get()),
        static_cast<TBufferedFile*>(blob_file_.get())})
    if (f->IsOpen()) open.files[open.count++] = f;
  return open;
}

// ---------------------------------------------------------------------------
// savepoint of one record change

// Index work a transaction deferred (the full-text keys it collected) goes
// into the index first: what the change then collects is its own, and is
// dropped with it.
void TDataTable::BeginSavepoint() {
  if (deferred_work_) {
    deferred_work_->Apply();
    deferred_work_.reset();
  }
  for (TBufferedFile* f : OpenBufferedFiles()) f->BeginSavepoint();
}

void TDataTable::RestoreSavepoint() {
  deferred_work_.reset();
  for (TBufferedFile* f : OpenBufferedFiles()) f->RestoreSavepoint();
  // What the change appended and wrote lies past the old ends now.
  TruncateFiles();
}

void TDataTable::EndSavepoint() {
  for (TBufferedFile* f : OpenBufferedFiles()) f->EndSavepoint();
}

bool TDataTable::InSavepoint() const {
  for (TBufferedFile* f : OpenBufferedFiles())
    if (f->InSavepoint()) return true;
  return false;
}

// ---------------------------------------------------------------------------
// table locks

bool TDataTable::HoldsReadGuard() const { return !TableLocksInactive() && (slot_->HoldsRead() || slot_->HoldsWrite()); }

bool TDataTable::TableLocksInactive() const { return IsRemote() || !slot_ || table_locked_ || table_lock_deferred_; }

bool TDataTable::ReadLock() {
  if (TableLocksInactive()) return false;
  if (!slot_->ReadLock()) return false;
  TDataTableLocks* slot = slot_;
  bool rolled_back = false;
  try {
    rolled_back = SettleJournals([slot] { slot->ReadUnlock(); }, [slot] { slot->ReadLock(); });
  } catch (...) {
    try {
      slot->ReadUnlock();
    } catch (...) {
    }
    throw;
  }
  return RefreshHeaders() || rolled_back;
}

void TDataTable::CatchUpForNewCursor() {
  // A lock already held, a transaction or unwritten changes mean the cache is
  // this session's own current view.
  if (!opened_ || TableLocksInactive() || exclusive_ || cannot_change_ || in_transaction_ || slot_->HoldsAny() ||
      HasDirtyBuffers())
    return;
  ReadLock();
  ReadUnlock();
}

void TDataTable::ReadUnlock() {
  if (TableLocksInactive()) return;
  slot_->ReadUnlock();
}

bool TDataTable::WriteLock() {
  if (TableLocksInactive() || slot_->HoldsWrite()) return false;
  write_took_trans_byte_ = slot_->WriteLock(!in_transaction_, [this] { return held_records_.Members(); });
  TDataTableLocks* slot = slot_;
  const bool with_byte = write_took_trans_byte_;
  bool rolled_back = false;
  try {
    rolled_back = SettleJournals([slot, with_byte] { slot->WriteUnlock(with_byte); },
                                 [slot, with_byte] { slot->WriteLock(with_byte); });
  } catch (...) {
    try {
      slot_->WriteUnlock(write_took_trans_byte_);
    } catch (...) {
    }
    write_took_trans_byte_ = false;
    throw;
  }
  // A change outside a transaction is one journal unit, from its write lock
  // to the release: whatever it wrote lands whole or not at all.
  if (!in_transaction_) {
    if (TCommitJournal* journal = Journal()) {
      journal->BeginUnit(ForceBufferFlush());
      write_unit_open_ = true;
    }
  }
  bool changed = write_took_trans_byte_ ? RefreshHeaders() : false;
  return changed || rolled_back;
}

void TDataTable::WriteUnlock() {
  if (TableLocksInactive()) return;
  if (write_unit_open_) {
    write_unit_open_ = false;
    TCommitJournal* journal = Journal();
    // Dirty buffers at the release are a change that failed before its
    // flush: what it wrote goes back and the cache forgets it, so that the
    // next change never writes a part of it.
    std::exception_ptr failure;
    if (journal && !HasDirtyBuffers()) {
      try {
        journal->FinishUnit();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (journal && (failure || HasDirtyBuffers())) {
      std::vector<std::string> tables = journal->AbortUnit();
      AfterRollback();
      if (folder_) folder_->AfterJournalRollback(tables);
    }
    if (failure) {
      try {
        slot_->WriteUnlock(write_took_trans_byte_);
      } catch (...) {
      }
      write_took_trans_byte_ = false;
      std::rethrow_exception(failure);
    }
  }
  // Only a transaction byte this write lock took goes with it; one marked by
  // the folder's transaction lock belongs to that transaction.
  slot_->WriteUnlock(write_took_trans_byte_);
  write_took_trans_byte_ = false;
}

// ---------------------------------------------------------------------------
// record, all-records and semaphore locks

bool TDataTable::LockRecord(uint32_t n) {
  if (table_locked_ || table_lock_deferred_) return false;
  if (n == 0 || held_records_.Contains(n) || (!IsRemote() && n > GetEngine()->MaxRecordCount()))
    RaiseError(KVDB_RECLOCKFAILED, TableErrorArgs());
  bool changed = false;
  // An escalated transaction already holds every record of the table.
  if (!deferred_records_.Contains(n) && !IsRemote() && !records_escalated_) {
    TDataSession* session = GetSession();
    const uint32_t retries = session ? session->LockRetryCount() : 15;
    const uint32_t wait = session ? session->LockWaitTime() : 100;
    const bool strict = StrictChangeDetection();
    LockWait pause(retries, wait);
    // Watched from before each try after the first: a session of this
    // process that lets the record go wakes us, however soon after the try.
    std::optional<TRangeReleaseWait> release;
    for (;;) {
      bool taken_now = false;
      if (!strict && !TableLocksInactive()) {
        taken_now = !slot_->HoldsAny();
        changed = ReadLock() || changed;
      }
      if (release) release->Rearm();
      if (data_file_->LockRecordByte(true, n)) break;
      // The read lock is not held across the wait, so that the writer we are
      // waiting for can finish.
      if (taken_now) ReadUnlock();
      if (!release) {
        release.emplace(data_file_->FileObject(), int64_t(data_file_->RecordLockOffset(n)), 1, false);
        continue;
      }
      // A transaction waits like anyone else, unless the record's holder is
      // marked as a writer waiting for a transaction to end: the one it
      // waits for is this one (a transaction holds its tables' transaction
      // bytes), and neither could go on before the other's time-out. The
      // transaction gives up at once, so that the holder's change (a
      // pessimistic edit that took its record first) goes through. Looked
      // at before every wait, which lasts one wait time at most: the holder
      // may come to wait only after this transaction began to.
      if (in_transaction_ && slot_ && slot_->RecordHolderWaits(n)) RaiseError(KVDB_RECLOCKFAILED, TableErrorArgs());
      if (!pause.Pause(&*release)) RaiseError(KVDB_RECLOCKFAILED, TableErrorArgs());
    }
  }
  deferred_records_.Remove(n);
  held_records_.Add(n);
  if (in_transaction_ && !records_escalated_) TryEscalateRecordLocks();
  return changed;
}

// Every lock call walks the list of the file's locks in the system, so a
// transaction that holds thousands of record locks makes each further lock,
// and every other process's, slower. Past the threshold the transaction takes
// the all-records range once: what other processes then see is every record
// of the table locked until the transaction ends. The attempt never waits;
// when another holder is in the way it is tried again some locks later.
void TDataTable::TryEscalateRecordLocks() {
  const uint32_t threshold = GetEngine()->Settings().RecordLockEscalationThreshold;
  if (threshold == 0 || IsRemote() || table_locked_ || table_lock_deferred_) return;
  const uint32_t owned = held_records_.Count() + deferred_records_.Count();
  if (owned <= threshold || owned < next_escalation_try_) return;
  if (data_file_->EscalateRecordLocks(owned)) {
    records_escalated_ = true;
  } else {
    next_escalation_try_ = owned + std::max<uint32_t>(threshold / 8, 1);
  }
}

bool TDataTable::EscalateRecordLocksNow() {
  if (records_escalated_) return true;
  if (!in_transaction_ || IsRemote() || table_locked_ || table_lock_deferred_ ||
      GetEngine()->Settings().RecordLockEscalationThreshold == 0)
    return false;
  if (!data_file_->EscalateRecordLocks(held_records_.Count() + deferred_records_.Count())) return false;
  records_escalated_ = true;
  return true;
}

void TDataTable::ReleaseEscalatedRecordLocks() {
  if (!records_escalated_) return;
  // Records a cursor still holds stay locked on their own; the rest goes.
  if (!IsRemote() && !data_file_->ReleaseEscalatedLocks(held_records_.Members()))
    RaiseError(KVDB_UNLOCKFAILED, TableErrorArgs());
  records_escalated_ = false;
  next_escalation_try_ = 0;
  deferred_records_.Clear();
}

void TDataTable::UnlockRecord(uint32_t n) {
  if (table_locked_ || table_lock_deferred_) return;
  if (n == 0 || !(held_records_.Contains(n) || deferred_records_.Contains(n)))
    RaiseError(KVDB_UNLOCKFAILED, TableErrorArgs());
  if (in_transaction_) {
    held_records_.Remove(n);
    deferred_records_.Add(n);
    return;
  }
  if (records_escalated_) ReleaseEscalatedRecordLocks();
  if (!IsRemote() && !data_file_->LockRecordByte(false, n)) RaiseError(KVDB_UNLOCKFAILED, TableErrorArgs());
  held_records_.Remove(n);
  deferred_records_.Remove(n);
}

bool TDataTable::LockTable() {
  if (table_locked_ || !held_records_.Empty() || !deferred_records_.Empty()) RaiseError(KVDB_LOCKED, TableErrorArgs());
  bool changed = false;
  if (!table_lock_deferred_) {
    if (!IsRemote()) {
      TDataSession* session = GetSession();
      const uint32_t retries = session ? session->LockRetryCount() : 15;
      const uint32_t wait = session ? session->LockWaitTime() : 100;
      LockWait pause(retries, wait);
      // The all-records range lies between the semaphores' bytes and the
      // records' (record 0 would stand just past its end).
      const int64_t all_start = int64_t(data_file_->SemaphoreLockOffset(0));
      TRangeReleaseWait release(data_file_->FileObject(), all_start,
                                int64_t(data_file_->RecordLockOffset(0)) - all_start, false);
      for (;;) {
        release.Rearm();
        if (data_file_->LockAllRecords(true)) break;
        if (!pause.Pause(&release)) RaiseError(KVDB_LOCKED, TableErrorArgs());
      }
    }
    if (slot_ && !slot_->HoldsAny() && !IsRemote()) changed = RefreshHeaders();
  }
  table_locked_ = true;
  table_lock_deferred_ = false;
  return changed;
}

void TDataTable::UnlockTable() {
  if (!table_locked_ && !table_lock_deferred_) RaiseError(KVDB_UNLOCKFAILED, TableErrorArgs());
  if (in_transaction_) {
    table_locked_ = false;
    table_lock_deferred_ = true;
    return;
  }
  if (!IsRemote() && !data_file_->LockAllRecords(false)) RaiseError(KVDB_UNLOCKFAILED, TableErrorArgs());
  table_locked_ = false;
  table_lock_deferred_ = false;
}

bool TDataTable::LockSemaphore(uint32_t n) {
  if (n < 1 || n > kSemaphoreCount) return false;
  // Semaphores are not re-entrant: a second lock by the holder is refused at
  // once rather than after the retries it could never win.
  if (semaphores_.Contains(n)) return false;
  if (!IsRemote()) {
    TDataSession* session = GetSession();
    const uint32_t retries = session ? session->LockRetryCount() : 15;
    const uint32_t wait = session ? session->LockWaitTime() : 100;
    LockWait pause(retries, wait);
    TRangeReleaseWait release(data_file_->FileObject(), int64_t(data_file_->SemaphoreLockOffset(n)), 1, false);
    for (;;) {
      release.Rearm();
      if (data_file_->LockSemaphoreByte(true, n)) break;
      if (!pause.Pause(&release)) return false;
    }
  }
  semaphores_.Add(n);
  return true;
}

bool TDataTable::UnlockSemaphore(uint32_t n) {
  if (n < 1 || n > kSemaphoreCount || !semaphores_.Contains(n)) return false;
  if (!IsRemote() && !data_file_->LockSemaphoreByte(false, n)) return false;
  semaphores_.Remove(n);
  return true;
}

void TDataTable::UnlockAllRecords(bool deferred_only) {
  // Highest record first: its lock byte has the lowest offset, and the
  // system keeps a descriptor's locks sorted by offset, so each release then
  // finds its lock at the front instead of walking all the others.
  // Outside a transaction an escalation ends: one call gives back all the
  // deferred records at once.
  if (records_escalated_ && !in_transaction_) ReleaseEscalatedRecordLocks();
  RecordLockSet& set = deferred_only ? deferred_records_ : held_records_;
  std::vector<uint32_t> members = set.Members();
  if (!in_transaction_ && !table_locked_ && !table_lock_deferred_ && !IsRemote() && members.size() > 1) {
    // A transaction's records go back together at its end: neighbouring lock
    // bytes with one system call instead of one call per record. Others see
    // the same locks go, only sooner. What a call could not release is
    // released one by one below, which reports the failure.
    std::vector<uint32_t> left = data_file_->UnlockRecordBytes(members);
    std::sort(left.begin(), left.end());
    for (uint32_t n : members) {
      if (std::binary_search(left.begin(), left.end(), n)) continue;
      held_records_.Remove(n);
      deferred_records_.Remove(n);
    }
    members = std::move(left);
  }
  for (auto it = members.rbegin(); it != members.rend(); ++it) UnlockRecord(*it);
  if (deferred_only ? table_lock_deferred_ : table_locked_) UnlockTable();
}

void TDataTable::UnlockAllSemaphores() {
  for (uint32_t n : semaphores_.Members()) UnlockSemaphore(n);
}

// ---------------------------------------------------------------------------
// transactions

void TDataTable::BeginTransaction() {
  if (cannot_change_ || in_transaction_) return;
  if (!IsRemote()) {
    if (exclusive_) FlushBuffers({});
    if (folder_ && folder_->RestrictedTransaction()) {
      if (slot_ && slot_->LockTransaction()) {
        SettleJournals([] {}, [] {});
        RefreshHeaders();
      }
    } else {
      // The folder holds the database transaction lock, which covers this
      // slot's byte.
      if (slot_) slot_->SetHeldFlag(TDataTableLocks::kTransactionHeld, true);
      if (slot_) SettleJournals([] {}, [] {});
      RefreshHeaders();
    }
  }
  in_transaction_ = true;
}

void TDataTable::CommitTransaction(bool flush_to_disk, bool end) {
  if (cannot_change_ || !in_transaction_) return;
  // Deferred index work first, still inside the transaction: its pages stay
  // cached with the rest and a failure leaves everything for the rollback.
  if (deferred_work_) {
    // The work goes through the index in key order once, and nothing reads
    // what it leaves behind before the flush below: the index keeps no more
    // than its cache then, the rest spilled.
    struct CacheOnly {
      TBufferedFile* f;
      ~CacheOnly() { f->HoldOnlyCache(false); }
    } cache_only{index_file_.get()};
    // The pages dropped past the cache go back to the system before the
    // pass takes its own room, and what the pass let go before the flush
    // takes the journal's buffers: the heap keeps freed memory otherwise.
    bool spilled = false;
    if (index_file_->IsOpen()) {
      index_file_->HoldOnlyCache(true);
      spilled = index_file_->SpilledCount() != 0;
    }
    if (spilled) ::malloc_trim(0);
    deferred_work_->Apply();
    deferred_work_.reset();
    if (spilled) ::malloc_trim(0);
  }
  in_transaction_ = false;
  if (!IsRemote()) {
    const bool restricted = folder_ && folder_->RestrictedTransaction() && slot_;
    // A write lock the caller already holds stays the caller's.
    const bool lock_here = restricted && !slot_->HoldsWrite();
    if (lock_here) {
      try {
        slot_->WriteLock(false);
      } catch (...) {
        in_transaction_ = true;
        throw;
      }
    }
    // A transaction that spilled held more than its caches: what its pages
    // took goes back to the system once they are written (the heap keeps
    // freed memory otherwise, and the process's peak with it). Inside the
    // commit's journal unit that waits for the unit's flush to the disk,
    // which hides its cost.
    bool spilled = false;
    for (TBufferedFile* f : OpenBufferedFiles()) spilled = spilled || f->SpilledCount() != 0;
    std::exception_ptr failure;
    try {
      FlushBuffers({.flush_to_disk = flush_to_disk, .trim_caches = end});
      if (spilled) {
        TCommitJournal* journal = Journal();
        if (journal && journal->InUnit())
          journal->TrimHeapAtFinish();
        else
          ::malloc_trim(0);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (restricted) {
      if (lock_here) {
        try {
          slot_->WriteUnlock(false);
        } catch (...) {
          if (!failure) failure = std::current_exception();
        }
      }
      if (end) {
        try {
          slot_->UnlockTransaction();
        } catch (...) {
          if (!failure) failure = std::current_exception();
        }
      }
    }
    if (failure) {
      // The changes that could not be written stay cached, so that the
      // caller's rollback drops them instead of leaving them half applied.
      in_transaction_ = true;
      std::rethrow_exception(failure);
    }
  }
  if (!end) in_transaction_ = true;
  UnlockAllRecords(true);
}

void TDataTable::RollbackTransaction() {
  if (cannot_change_ || !in_transaction_) return;
  in_transaction_ = false;
  deferred_work_.reset();
  const bool remote = IsRemote();
  if (!remote) DiscardBuffers({.trim_caches = true, .reread_headers = true});
  UnlockAllRecords(true);
  if (!remote && slot_ && folder_ && folder_->RestrictedTransaction()) slot_->UnlockTransaction();
}

// ---------------------------------------------------------------------------
// buffers and headers

void TDataTable::FlushBuffers(const TableFlushOptions& options) {
  if (cannot_change_ || IsRemote()) return;
  if (in_transaction_) {
    MarkHeadersChanged(options.force_headers);
    return;
  }
  const bool to_disk = options.flush_to_disk || ForceBufferFlush();
  TCommitJournal* journal = Journal();
  if (!journal) {
    if (WriteFilesInOrder(options.force_headers) && to_disk)
      for (TBufferedFile* f : OpenBufferedFiles()) f->Flush();
  } else {
    journal->BeginUnit(to_disk);
    try {
      // Everything the flush will overwrite goes into the journal at once,
      // so that a durable commit flushes the journal once.
      if (HasDirtyBuffers()) {
        for (TBufferedFile* f : OpenBufferedFiles()) {
          if (f->DirtyCount() == 0 && f != data_file_.get()) continue;
          std::vector<std::pair<int64_t, int64_t>> regions;
          f->PendingWriteRegions(regions);
          // The stretches the flush writes whole are kept as read: it joins
          // dirty buffers up to its gap apart when it writes alone.
          const int64_t disk = f->GetDiskBufferSize();
          const int64_t gap = WritesAlone() && disk > 0 ? TBufferedFile::kFlushGapBytes / disk * disk : 0;
          journal->CoverRegions(f->FileName(), table_name_, regions,
                                {.defer_flush = true, .keep_stretches = true, .stretch_gap = gap, .writer = f});
        }
        journal->Sync();
      }
      WriteFilesInOrder(options.force_headers);
      journal->FinishUnit();
    } catch (...) {
      std::vector<std::string> tables = journal->AbortUnit();
      AfterRollback();
      if (folder_) folder_->AfterJournalRollback(tables);
      throw;
    }
  }
  if (options.trim_caches)
    for (TBufferedFile* f : OpenBufferedFiles()) f->ShrinkCache();
}

bool TDataTable::WriteFilesInOrder(TableFiles force_headers) {
  // Nothing may point at what is not written yet: BLOB chains before the
  // records that name them, index pages before the headers that name their
  // roots, and the data header, the change signal of the whole table, last.
  const bool blobs = blob_file_->IsOpen() && HasBlobFields();
  const bool index = index_file_->IsOpen();
  const bool data = data_file_->IsOpen();
  bool blob_wrote = blobs && blob_file_->FlushBuffers(false);
  bool index_wrote = index && index_file_->FlushBuffers(false);
  bool data_wrote = data && data_file_->FlushBuffers(false);
  if (data) data_wrote = data_file_->WriteDescriptors() || data_wrote;
  if (index) index_wrote = index_file_->WriteDescriptors(false) || index_wrote;
  bool other_header_written = false;
  if (blobs) other_header_written = blob_file_->WriteHeader(force_headers.blob || blob_wrote) || other_header_written;
  if (index)
    other_header_written = index_file_->WriteHeader(force_headers.index || index_wrote) || other_header_written;
  // The data header's counter is the one change signal other processes read.
  bool data_header = data && data_file_->WriteHeader(force_headers.data || data_wrote || other_header_written);
  return data_header || other_header_written;
}

void TDataTable::MarkHeadersChanged(TableFiles files) {
  if (files.data && data_file_->IsOpen()) data_file_->MarkHeaderChanged();
  if (files.index && index_file_->IsOpen()) index_file_->MarkHeaderChanged();
  if (files.blob && blob_file_->IsOpen()) blob_file_->MarkHeaderChanged();
}

void TDataTable::DiscardBuffers(const TableDiscardOptions& options) {
  if (IsRemote()) return;
  for (TBufferedFile* f : OpenBufferedFiles()) {
    f->FreeAllBuffers();
    if (options.trim_caches) f->ShrinkCache();
    if (options.reread_headers) f->ReadHeader();
  }
  if (options.reread_index_descriptors && index_file_->IsOpen()) index_file_->ReadDescriptors();
}

void TDataTable::FlushOSBuffers() {
  if (IsRemote() || cannot_change_ || ForceBufferFlush()) return;
  for (TBufferedFile* f : OpenBufferedFiles()) f->Flush();
}

bool TDataTable::RefreshHeaders() {
  if (IsRemote() || !data_file_->IsOpen()) return false;
  if (folder_) folder_->RetryFailedRollback();
  if (!data_file_->HeaderChanged()) return false;
  data_file_->FreeAllBuffers();
  if (index_file_->IsOpen()) {
    index_file_->FreeAllBuffers();
    index_file_->ReadHeader();
  }
  if (HasBlobFields() && blob_file_->IsOpen()) {
    blob_file_->FreeAllBuffers();
    blob_file_->ReadHeader();
  }
  return true;
}

void TDataTable::ReadHeaders() {
  if (IsRemote()) return;
  for (TBufferedFile* f : OpenBufferedFiles()) f->ReadHeader();
}

void TDataTable::VerifyHeaders() {
  if (IsRemote()) return;
  if (data_file_->IsOpen()) data_file_->VerifyHeader();
  if (index_file_->IsOpen() && !index_rebuilt_) index_file_->VerifyHeader();
  if (blob_file_->IsOpen()) blob_file_->VerifyHeader();
}

TDataTable::HeaderRepair TDataTable::RepairHeaders(FileCursorServices* log, bool verify_only) {
  HeaderRepair result;
  if (IsRemote()) return result;
  if (data_file_->IsOpen()) result.data_ok = data_file_->RepairHeader(log, verify_only);
  if (index_file_->IsOpen()) result.index_ok = index_file_->RepairHeader(log, verify_only);
  if (blob_file_->IsOpen()) result.blob_ok = blob_file_->RepairHeader(log, verify_only);
  return result;
}

void TDataTable::SetHeaderInfo(const TableDefinition& d) {
  PasswordCheck check{};
  if (d.encrypted) check = MakePasswordCheck(d.password);
  data_file_->SetHeaderInfo(uint32_t(d.locale_id), d.user_major, d.user_minor, d.last_autoinc, d.blob_block_size,
                            d.index_page_size, d.description, check, d.encrypted);
  // The new check value may name another password than the one that opened
  // the table; the next encrypted part is written with the adopted key.
  key_ready_ = d.encrypted;
}

// ---------------------------------------------------------------------------
// passwords and encryption

void TDataTable::AdoptPassword(const TDataPassword& found) {
  if (!password_) password_ = std::make_unique<TDataPassword>(GetSession());
  password_->Assign(found);
  key_ready_ = true;
}

template <class Find>
void TDataTable::AdoptSessionPassword(Find&& find) {
  TDataSession* session = GetSession();
  if (!session) RaiseError(KVDB_NOTSUFFTABLERIGHTS, TableErrorArgs());
  TDataPassword* found = find(*session);
  while (!found) {
    if (!session->DoPassword()) RaiseError(KVDB_NOTSUFFTABLERIGHTS, TableErrorArgs());
    found = find(*session);
  }
  AdoptPassword(*found);
}

PasswordCheck TDataTable::MakePasswordCheck(std::string_view password_text) {
  AdoptSessionPassword([&](TDataSession& session) { return session.FindPassword(password_text); });
  PasswordCheck check{};
  std::memcpy(check.data(), password_->GetDigest().data(), check.size());
  if (password_->Key()) password_->Key()->EncryptBuffer(check.data(), check.size());
  return check;
}

void TDataTable::CheckPassword(const uint8_t* stored_check) {
  AdoptSessionPassword([&](TDataSession& session) { return session.FindPasswordByDigest(stored_check); });
}

CipherContext* TDataTable::TableKey() {
  // The data file's open reads the header first and asks for the key with
  // the first encrypted part it reads, so the password is found right then.
  if (!key_ready_ || !password_ || !password_->Key()) CheckPassword(data_file_->GetPasswordCheck().data());
  return password_->Key();
}

void TDataTable::EncryptBuffer(uint8_t* buffer, uint32_t length) {
  if (CipherContext* key = TableKey()) key->EncryptBuffer(buffer, length);
}

void TDataTable::DecryptBuffer(uint8_t* buffer, uint32_t length) {
  if (CipherContext* key = TableKey()) key->DecryptBuffer(buffer, length);
}

// ---------------------------------------------------------------------------
// forwards

uint32_t TDataTable::GetRecordCount() const { return uint32_t(std::max(0, data_file_->GetRecordCount())); }
int32_t TDataTable::GetDataChangeCount() const { return data_file_->GetChangeCount(); }
int32_t TDataTable::GetIndexChangeCount() const { return index_file_->GetChangeCount(); }
int32_t TDataTable::GetBlobChangeCount() const { return HasBlobFields() ? blob_file_->GetChangeCount() : 0; }
uint32_t TDataTable::GetBlobBlockCount() const { return HasBlobFields() ? blob_file_->GetBufferCount() : 0; }
int64_t TDataTable::GetBlobFileSize() const { return HasBlobFields() ? blob_file_->EndOfData() : 0; }
void TDataTable::GetBlobHeader(uint8_t* target) const {
  if (HasBlobFields()) {
    blob_file_->GetHeader(target);
  } else {
    std::memset(target, 0, kBlobHeaderSize);
  }
}
int32_t TDataTable::GetFreeBlock() const { return HasBlobFields() ? blob_file_->GetFreeBlock() : 0; }
void TDataTable::SetFreeBlock(int32_t n) {
  if (HasBlobFields()) blob_file_->SetFreeBlock(n);
}

}  // namespace kvdb

// Record changes and locking of a table cursor: append, modify, delete and
// cancel, the removal of a record a new unique index refused, record and
// table locks, semaphores, flushing and the table size.
//
// A change holds the table write lock (or, inside a transaction, only checks
// the change counters) for one operation, takes the record lock inside it,
// and releases both in reverse order, also when it fails. A change that fails
// half-way takes back what it already wrote to the cached buffers (the slot,
// the record count, the index keys), so that a failed record never leaves
// keys without a record or a record without keys, and a retry chosen by the
// record-error handler writes the record exactly once. Clean-up after a
// failure never raises over the failure itself.
//
// The defaults, constraints, counters and hashes are record_values' pure
// functions; the index keys are built into the cursor's change_keys_ and the
// records into its work and old-image buffers, so the hot path allocates
// nothing per record.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/record_values.h"
#include "engine/storage/data_session.h"
#include "engine/storage/lock_file.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

// A counter (autoinc) field that lies inside the record.
bool IsCounterField(const FieldDescriptor& f, uint32_t record_size) {
  return f.data_type == dtInteger && f.sub_type == dstAutoInc && uint32_t(f.offset) + 5u <= record_size &&
         f.offset >= kRecordHeaderSize;
}

// One counter field of a record about to be written (an empty one takes the
// value after the table's last) or just written (the table's last rises to
// its value).
void AssignCounter(TDataTable& table, uint8_t* field, bool after_write) {
  if (!after_write) {
    if (field[0] != 0) return;
    field[0] = 1;
    PutI32(field + 1, record_values::NextCounterValue(table.GetLastAutoInc()));
  } else if (field[0] != 0) {
    table.SetLastAutoInc(record_values::CounterAfterWrite(table.GetLastAutoInc(), GetI32(field + 1)));
  }
}

}  // namespace

// The steps of the cursor's record changes, with the cursor's private state
// (a friend of TDataCursor, so the steps stay out of the shared header).
class RecordChange {
 public:
  // ---- locks held by one change, released in reverse order ----

  // The table write lock outside a transaction; inside one the transaction's
  // locks cover the table and only the counters are compared.
  class WriteScope {
   public:
    explicit WriteScope(TDataCursor& c) : c_(c) {
      if (c_.InTransaction()) {
        c_.CheckTableChanged();
      } else {
        c_.BeginWrite();
        held_ = true;
      }
    }
    ~WriteScope() {
      Quietly([&] { End(); });
    }
    void End() {
      if (!held_) return;
      held_ = false;
      c_.EndWrite();
    }

   private:
    TDataCursor& c_;
    bool held_ = false;
  };

  // A record lock this change took itself: only that one is released, so a
  // change that failed to lock never unlocks (and never turns its real error
  // into 10242).
  class RecordLockScope {
   public:
    explicit RecordLockScope(TDataCursor& c) : c_(c) {}
    ~RecordLockScope() {
      Quietly([&] { Release(); });
    }
    void Lock(int32_t n) {
      if (!LocksApply(c_)) return;
      c_.LockRecord(n);
      held_ = n;
    }
    // Takes over a lock held since the edit began, to release it at the end.
    void Adopt(int32_t n) {
      if (LocksApply(c_) && c_.table_->IsRecordLocked(uint32_t(n))) held_ = n;
    }
    void Release() {
      if (held_ == 0) return;
      const int32_t n = held_;
      held_ = 0;
      c_.UnlockRecord(n);
    }

   private:
    TDataCursor& c_;
    int32_t held_ = 0;
  };

  template <typename F>
  static void Quietly(F&& f) noexcept {
    try {
      f();
    } catch (...) {
    }
  }

  static bool LocksApply(const TDataCursor& c) { return !c.exclusive_ && !c.cannot_change_; }

  static TLockProtocol Protocol(const TDataCursor& c) {
    TDataSession* s = c.GetSession();
    return s ? s->LockProtocol() : lpPessimistic;
  }

  static bool HasBlobFields(const TDataCursor& c) { return c.table_ && c.table_->GetBlobFieldCount() > 0; }

  // A record whose BLOB fields all hold no reference, from a cursor without
  // an open BLOB: the BLOB checks and the write-back, three walks over the
  // fields, have nothing to do (an imported row seldom carries a BLOB).
  static bool NamesNoBlob(const TDataCursor& c, const uint8_t* record) {
    if (c.blob_set_.Count() != 0) return false;
    for (const FieldDescriptor& f : c.fields_)
      if (f.data_type == dtBlob && uint32_t(f.offset) + 9u <= c.record_size_ && GetI32(record + f.offset + 1) != 0)
        return false;
    return true;
  }

  static void EnsureBuffers(TDataCursor& c) {
    const size_t n = c.record_size_;
    if (c.work_.size() < n) c.work_.resize(n);
    if (c.old_image_.size() < n) c.old_image_.resize(n);
    if (c.current_.size() < n) c.current_.resize(n);
    if (c.hash_scratch_.size() < n) c.hash_scratch_.resize(n);
  }

  static void ClearOldImage(TDataCursor& c) { std::fill(c.old_image_.begin(), c.old_image_.end(), 0); }

  // ---- indexes ----

  // The index slots a record has keys in: the primary index and every defined
  // secondary index (the full-text index keeps its own words).
  template <typename F>
  static void ForEachIndex(TDataCursor& c, F&& f) {
    f(uint8_t(kPrimaryIndex));
    const uint32_t count = std::min<uint32_t>(c.table_->GetIndexCount(), kMaxSecondaryIndexes);
    for (uint32_t n = 1; n <= count; ++n)
      if (c.table_->GetIndexDescriptor(n).IsDefined()) f(uint8_t(n));
  }

  // Selects the index a change found current again. A cursor opened for
  // repair has none yet (128), which is no index to select.
  static void RestoreIndex(TDataCursor& c, uint8_t saved) {
    if (saved == kPhysicalOrder || saved < kIndexSlotCount) {
      c.SelectIndex(saved);
      return;
    }
    c.SelectIndex(kPhysicalOrder);
    c.index_no_ = saved;
  }

  // Selects index n and answers the two key buffers of its length.
  static uint8_t* SelectForKeys(TDataCursor& c, uint8_t n) {
    c.SelectIndex(n);
    const size_t need = 2u * std::max<size_t>(c.KeyLength(), 1);
    if (c.change_keys_.size() < need) c.change_keys_.resize(need);
    return c.change_keys_.data();
  }

  // ---- record slots ----

  // The pinned slot of record n; 8708 for a record outside the file.
  static TRecord* PinSlot(TDataCursor& c, int32_t n) {
    TDataFile* data = c.table_->DataFile();
    for (;;) {
      if (n <= 0 || uint32_t(n) > data->GetBufferCount()) RaiseError(KVDB_KEYORRECDELETED, c.NameArgs());
      TBuffer* b = data->GetBuffer(&c, 0, uint32_t(n));
      if (b) return static_cast<TRecord*>(b);
    }
  }

  struct SlotPin {
    TDataFile* data;
    TRecord* slot = nullptr;
    ~SlotPin() { Release(); }
    void Release() {
      if (slot) data->ReleaseBuffer(slot);
      slot = nullptr;
    }
  };

  // The record hash sits at offset 9 of every record buffer.
  static bool SameHash(const TDataCursor& c, const uint8_t* a, const uint8_t* b) {
    return c.RecordHashOf(a) == c.RecordHashOf(b);
  }

  // ---- triggers and the record-error event ----

  // A handler that answers retry for ever would hold the change (on a
  // server, inside a table write lock) for ever: after this many retries the
  // last error stands.
  static constexpr int kMaxRecordRetries = 100;

  // The tables whose trigger or record-error handler runs on this thread. A
  // handler that changes its own table through another cursor would write
  // into the change that called it: that change is refused.
  static std::vector<const TDataTable*>& TablesInHandlers() {
    thread_local std::vector<const TDataTable*> tables;
    return tables;
  }
  struct HandlerScope {
    explicit HandlerScope(const TDataTable* table) { TablesInHandlers().push_back(table); }
    ~HandlerScope() { TablesInHandlers().pop_back(); }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
  };
  static void CheckNotInHandler(const TDataCursor& c) {
    const auto& tables = TablesInHandlers();
    if (c.table_ && std::find(tables.begin(), tables.end(), c.table_) != tables.end())
      RaiseError(KVDB_TRIGGERERROR,
                 {.table = c.GetDisplayTableName(), .message = "A trigger cannot change the table it runs on"});
  }

  static void Trigger(TDataCursor& c, uint8_t kind, uint8_t* record, uint8_t* second, int32_t number) {
    TriggerCall call;
    call.kind = kind;
    call.session = c.GetSession();
    call.record = record;
    call.second_record = second;
    call.record_number = number;
    call.cursor = &c;
    call.folder = c.directory_;
    call.table_name = c.GetDisplayTableName();
    HandlerScope scope(c.table_);
    GetEngine()->DoTrigger(call);
  }

  // The handler's answer to a failed change; fail re-raises, abort raises the
  // silent abort, retry returns true.
  static bool RetryAfterError(TDataCursor& c, uint8_t kind, std::exception_ptr error, uint8_t* record, int32_t number) {
    if (c.no_triggers_) std::rethrow_exception(error);
    RecordErrorCall call;
    call.kind = kind;
    call.session = c.GetSession();
    call.error = error;
    call.record = record;
    call.record_number = number;
    call.cursor = &c;
    call.folder = c.directory_;
    call.table_name = c.GetDisplayTableName();
    TDataAction action = daFail;
    {
      HandlerScope scope(c.table_);
      GetEngine()->DoRecordError(call, action);
    }
    if (action == daRetry) return true;
    if (action == daAbort) throw EAbort();
    std::rethrow_exception(error);
  }

  // ---- shared steps ----

  // A modify that gives an auto-increment field a value above the table's
  // last one raises the counter to it, or later appends would hand that
  // value out again. Unlike an append's step it never wraps the counter: a
  // changed value of 1 is no step past the largest value.
  static void RaiseAutoIncToRecord(TDataCursor& c, const uint8_t* record) {
    for (const FieldDescriptor& f : c.fields_) {
      if (f.data_type != dtInteger || f.sub_type != dstAutoInc) continue;
      if (f.offset < kRecordHeaderSize || uint32_t(f.offset) + 5u > c.record_size_ || record[f.offset] == 0) continue;
      const int32_t value = GetI32(record + f.offset + 1);
      if (value > c.table_->GetLastAutoInc()) c.table_->SetLastAutoInc(value);
    }
  }

  static void PrepareHash(TDataCursor& c, uint8_t* record, const AppendDigestHint* hint) {
    if (c.record_hash_unused_) {
      // Zero rather than whatever the caller's buffer held there: the
      // stored row stays the same for the same values. Readers compute it.
      TDataCursor::SetRecordHash(record, Digest16{});
      return;
    }
    // A digest worked out beforehand holds only for the very bytes it was
    // taken over (a trigger or another writer may have changed them since).
    if (hint && hint->record && hint->digest && c.record_size_ > kRecordHeaderSize &&
        std::memcmp(record + kRecordHeaderSize, hint->record + kRecordHeaderSize, c.record_size_ - kRecordHeaderSize) ==
            0) {
      Digest16 digest;
      std::memcpy(digest.data(), hint->digest, digest.size());
      TDataCursor::SetRecordHash(record, digest);
      return;
    }
    Digest16 digest;
    c.ComputeRecordHash(record, digest);
    TDataCursor::SetRecordHash(record, digest);
  }

  // BLOB write-back of a written record: new serials for the modified BLOBs,
  // their contents, their block references in the record, and the temporary
  // buffers freed. Answers whether any BLOB was written.
  static bool WriteBackBlobs(TDataCursor& c, uint8_t* record) {
    c.AssignBlobSerials(record, false);
    const bool written = c.SaveModifiedBlobs();
    c.StoreBlobReferences(record, false);
    c.FreeAllBlobs(false);
    return written;
  }

  // ---- taking a change back when its after-trigger fails ----

  // A change whose after-trigger will run keeps a savepoint of the table's
  // buffers from the moment it holds the table until the trigger is done:
  // the trigger's failure puts the record, its keys, BLOBs and words back
  // as they were (the table's counters and chains included) and writes
  // them out. Outside a transaction the table stays write-locked until
  // then, so that nobody changes what the savepoint would put back; inside
  // one the transaction goes on without the change. A change without such
  // a trigger keeps nothing.
  class AfterTriggerSavepoint {
   public:
    AfterTriggerSavepoint(TDataCursor& c, uint8_t after_kind)
        : c_(c),
          any_(!c.no_triggers_ && c.table_ && GetEngine()->AnyTriggerWanted()),
          wanted_(any_ && GetEngine()->TriggerWanted(after_kind)) {}
    // Whether a trigger of any kind has a handler: without one the change
    // makes no trigger call at all.
    bool AnyTrigger() const { return any_; }
    ~AfterTriggerSavepoint() {
      Quietly([&] { Close(); });
    }
    AfterTriggerSavepoint(const AfterTriggerSavepoint&) = delete;
    AfterTriggerSavepoint& operator=(const AfterTriggerSavepoint&) = delete;

    // By the change, once it holds the table for writing and before it
    // reads anything it will change.
    void Open() {
      if (!wanted_ || open_) return;
      if (!c_.InTransaction()) {
        c_.BeginWrite();
        write_held_ = true;
      }
      saved_rec_ = c_.phys_rec_;
      saved_bof_ = c_.bof_;
      saved_eof_ = c_.eof_;
      saved_current_.assign(c_.current_.begin(), c_.current_.end());
      for (uint32_t n = 0; n < kIndexSlotCount; ++n)
        collected_[n] = c_.collected_keys_[n] ? c_.collected_keys_[n]->Size() : 0;
      c_.table_->BeginSavepoint();
      open_ = true;
    }

    // The table as it was when Open ran, written out; the cursor back where
    // it stood.
    void TakeBack() {
      if (!open_) return;
      c_.table_->RestoreSavepoint();
      // Keys gathered since then go with the records the restore took away.
      for (uint32_t n = 0; n < kIndexSlotCount; ++n) {
        SortedKeyRun* run = c_.collected_keys_[n].get();
        while (run && run->Size() > collected_[n]) run->DropLast();
      }
      c_.FlushBuffers({.changed = {.data = true, .index = true, .blob = true}});
      c_.phys_rec_ = saved_rec_;
      c_.bof_ = saved_bof_;
      c_.eof_ = saved_eof_;
      std::copy(saved_current_.begin(), saved_current_.end(), c_.current_.begin());
      Quietly([&] { c_.RefreshRangeAndFilters(); });
      Close();
    }

    void Close() {
      if (open_) {
        open_ = false;
        c_.table_->EndSavepoint();
      }
      if (write_held_) {
        write_held_ = false;
        c_.EndWrite();
      }
    }

   private:
    TDataCursor& c_;
    std::array<size_t, kIndexSlotCount> collected_{};  // sizes of the gathered key runs at Open
    const bool any_;
    const bool wanted_;
    bool open_ = false;
    bool write_held_ = false;
    int32_t saved_rec_ = 0;
    bool saved_bof_ = false, saved_eof_ = false;
    std::vector<uint8_t> saved_current_;
  };

  // ---- counter fields ----

  // Where an append's counter fields lie, found by the one walk over the
  // fields that fills the empty ones before the write (when `fill`); the
  // table's counter rises to their values after the write without a second
  // walk.
  // The same walk notes what the checks after it need: whether a field's
  // constraint could refuse the record once the counters are filled (a
  // required counter, the constraint of every table with a key of its own,
  // is met by its filled value, and the walk that checks the constraints is
  // then left out), and whether a BLOB field names a BLOB.
  struct CounterFields {
    std::array<uint16_t, 4> at{};
    uint32_t count = 0;
    bool all = true;  // every one found is in `at`
    bool walked = false;
    bool other_constraints = false;  // a limit, or a required field not filled here
    bool names_blob = false;         // a BLOB field holds a reference
  };
  // `blobs`: the table has BLOB fields. A table with neither constraints nor
  // BLOB fields has nothing to note.
  static void FillCounters(TDataCursor& c, uint8_t* work, bool fill, bool blobs, CounterFields& found) {
    if (c.has_constraints_ || blobs)
      WalkCounters<true>(c, work, fill, blobs, found);
    else
      WalkCounters<false>(c, work, fill, false, found);
  }
  template <bool kNotes>
  static void WalkCounters(TDataCursor& c, uint8_t* work, bool fill, bool blobs, CounterFields& found) {
    found.walked = true;
    const bool constraints = c.has_constraints_;
    auto limits = [](const FieldDescriptor& f) { return !f.min_value.empty() || !f.max_value.empty(); };
    for (const FieldDescriptor& f : c.fields_) {
      if (!IsCounterField(f, c.record_size_)) {
        if constexpr (kNotes) {
          if (constraints && (f.required || limits(f))) found.other_constraints = true;
          if (blobs && f.data_type == dtBlob && uint32_t(f.offset) + 9u <= c.record_size_ &&
              GetI32(work + f.offset + 1) != 0)
            found.names_blob = true;
        }
        continue;
      }
      if (kNotes && constraints && (!fill || limits(f))) found.other_constraints = true;
      if (found.count < found.at.size())
        found.at[found.count++] = f.offset;
      else
        found.all = false;
      if (fill) AssignCounter(*c.table_, work + f.offset, false);
    }
  }
  static void RaiseCounters(TDataCursor& c, uint8_t* work, const CounterFields& found) {
    if (!found.all) return c.AssignAutoIncValues(work, true);
    for (uint32_t i = 0; i < found.count; ++i) AssignCounter(*c.table_, work + found.at[i], true);
    // What LASTAUTOINC reads: the table's last value after this write.
    if (TDataSession* s = c.GetSession()) s->SetLastAutoIncValue(c.table_->GetLastAutoInc());
  }

  // ---- the three changes ----

  // Each sets `written` once the record stands complete in the cached
  // buffers; what fails after that point is not taken back.
  static void Append(TDataCursor& c, uint8_t* buffer, const RecordAppendOptions& options,
                     AfterTriggerSavepoint& savepoint, bool& written);

  // A row of a table being filled alone while its keys are collected (a
  // canned result during its generation): nothing can refuse it (no
  // triggers, constraints, BLOBs, record locks, unique checks or deferred
  // keys), so it goes into the next free slot as it is, and its keys into
  // the collected runs without selecting each index. It writes what Append
  // writes, and leaves the cursor as Append leaves it.
  static bool AppendsCollected(const TDataCursor& c, const RecordAppendOptions& options) {
    return c.collecting_keys_ && c.no_triggers_ && c.exclusive_ && !c.has_constraints_ && c.deferred_keys_ == 0 &&
           options.skip_unique_check && !options.reposition && !c.InTransaction();
  }
  static void AppendCollected(TDataCursor& c, uint8_t* buffer, const RecordAppendOptions& options);
  // The cursor stands on the record just appended into `slot_no`, and the
  // caller's buffer carries its record number.
  static void StandOnAppended(TDataCursor& c, uint8_t* buffer, const uint8_t* work, int32_t slot_no) {
    std::memcpy(c.current_.data(), work, c.record_size_);
    TDataCursor::SetRecordNumberField(c.current_.data(), slot_no);
    c.phys_rec_ = slot_no;
    // Neither before the first nor past the last, whatever its last move had
    // reached.
    c.bof_ = false;
    c.eof_ = false;
    TDataCursor::SetRecordNumberField(buffer, slot_no);
  }
  // The cursor stands on the record just appended, in the order of an index
  // with nothing that could hide it (no range, filter or key list): it is
  // placed by its key, and the index is searched for it only when a step or
  // a count needs the place, as after a lookup by key. An append followed by
  // another append never searches. False: the caller places it now.
  // `built`: the index's key of the record as its insertion built it, if at
  // hand.
  static bool PlaceByKey(TDataCursor& c, const uint8_t* built = nullptr) {
    if (c.index_no_ == kPhysicalOrder || c.index_no_ >= kIndexSlotCount || !c.tree_ || c.range_active_ ||
        c.filter_set_.active || c.HasKeyList())
      return false;
    if (built)
      std::memcpy(c.current_key_.data(), built, c.KeyLength());
    else
      c.keys_->BuildKey(c.current_.data(), c.current_key_.data());
    c.pos_ = BTreePosition();
    c.pos_pending_ = true;
    c.logical_pos_ = 0;
    c.on_crack_ = c.on_crack_back_ = false;
    return true;
  }
  static void Modify(TDataCursor& c, uint8_t* buffer, const RecordModifyOptions& options,
                     AfterTriggerSavepoint& savepoint, bool& written);
  static void Delete(TDataCursor& c, uint8_t* buffer, bool reposition, AfterTriggerSavepoint& savepoint, bool& written);

  // Runs a change with the record-error event: `attempt` (which sets
  // `started` after its before-trigger) repeats while the handler answers
  // retry and nothing was written. Once the record is written a retry cannot
  // repeat the write (it would write the record twice), so the error
  // stands. `before_event` runs before each event.
  template <typename Attempt, typename BeforeEvent>
  static void WithRecordErrors(TDataCursor& c, uint8_t kind, uint8_t* record, Attempt&& attempt,
                               BeforeEvent&& before_event) {
    for (int retries = 0;; ++retries) {
      bool started = false, written = false;
      try {
        attempt(started, written);
        return;
      } catch (...) {
        std::exception_ptr error = std::current_exception();
        if (!started) std::rethrow_exception(error);  // the before-trigger's own failure
        if (retries >= kMaxRecordRetries) std::rethrow_exception(error);
        const int32_t number = kind == rekInsert ? -1 : TDataCursor::GetRecordNumberField(c.old_image_.data());
        before_event();
        if (RetryAfterError(c, kind, error, record, number) && !written) continue;
        std::rethrow_exception(error);
      }
    }
  }

  // The after-trigger of a written record: a retry runs the trigger again;
  // when it fails for good the change is taken back.
  static void AfterTrigger(TDataCursor& c, uint8_t kind, uint8_t error_kind, uint8_t* record, uint8_t* second,
                           int32_t number, uint8_t* error_record, AfterTriggerSavepoint& savepoint) {
    if (!savepoint.AnyTrigger()) return;
    try {
      for (int retries = 0;; ++retries) {
        try {
          Trigger(c, kind, record, second, number);
          return;
        } catch (...) {
          std::exception_ptr error = std::current_exception();
          if (retries >= kMaxRecordRetries) std::rethrow_exception(error);
          if (RetryAfterError(c, error_kind, error, error_record,
                              error_kind == rekInsert ? -1 : TDataCursor::GetRecordNumberField(record)))
            continue;
          std::rethrow_exception(error);
        }
      }
    } catch (...) {
      // The trigger's error is what the caller hears, whatever the taking
      // back meets.
      Quietly([&] { savepoint.TakeBack(); });
      throw;
    }
  }
};

// What an append has written so far, taken back when it fails before the
// record is complete.
namespace {
struct AppendProgress {
  TRecord* slot = nullptr;
  bool counted = false;
  uint32_t keyed = 0;      // bit n: a key was added to index n
  uint32_t collected = 0;  // bit n: a key was gathered for index n
  bool words = false;
};
}  // namespace

void RecordChange::Append(TDataCursor& c, uint8_t* buffer, const RecordAppendOptions& options,
                          AfterTriggerSavepoint& savepoint, bool& written) {
  TDataTable* t = c.table_;
  TDataFile* data = t->DataFile();
  const uint32_t size = c.record_size_;
  WriteScope write(c);
  savepoint.Open();
  RecordLockScope lock(c);
  int32_t slot_no = data->GetFirstFreeRecord();
  // A chain head outside the file is a damaged header, not a lock conflict.
  if (slot_no <= 0 || uint32_t(slot_no) - 1u > data->GetBufferCount()) data->RaiseCorrupt();
  lock.Lock(slot_no);
  const uint8_t saved_index = c.index_no_;
  uint8_t* work = c.work_.data();
  AppendProgress done;
  CounterFields counters;
  bool complete = false;
  bool last_in_order = false;  // its key went in behind every other of the cursor's index
  try {
    std::memcpy(work, buffer, size);
    work[0] = kRecordActive;
    if (!options.keep_record_number) TDataCursor::SetRecordNumberField(work, 0);
    const bool blob_fields = c.GetBlobFieldCount() != 0;
    if (!options.keep_autoinc || c.has_autoinc_) FillCounters(c, work, !options.keep_autoinc, blob_fields, counters);
    if (c.has_constraints_ && (!counters.walked || counters.other_constraints)) c.CheckConstraints(work);
    // A BLOB reference the record may not take is refused before anything is written.
    const bool no_blob =
        !blob_fields || (counters.walked ? c.blob_set_.Count() == 0 && !counters.names_blob : NamesNoBlob(c, work));
    if (!no_blob) c.CheckBlobReferences(work, false);
    c.AssignRecordID(work, false);
    if (options.compute_hash) PrepareHash(c, work, options.digest_hint);

    // The index whose key the key buffer holds, built from the work record
    // (which nothing changes between the checks and the insertions).
    int key_held = -1;
    if (!options.skip_unique_check) {
      ForEachIndex(c, [&](uint8_t n) {
        // Whoever defers a unique index's keys vouches for them.
        if (n != kPrimaryIndex && !c.IsIndexUnique(n)) return;
        if (c.deferred_keys_ & (1u << n)) return;
        uint8_t* key = SelectForKeys(c, n);
        c.BuildKey(work, key);
        key_held = n;
        if (c.KeyExists(key)) c.RaiseKeyViolation();
      });
    }

    done.slot = data->TakeFreeRecord(&c, nullptr, work);
    if (int32_t(done.slot->Number()) != slot_no) {
      // Someone moved the chain head between the lock and the take (only
      // possible without the table write lock): lock the slot really taken.
      lock.Release();
      slot_no = int32_t(done.slot->Number());
      lock.Lock(slot_no);
    }
    t->IncRecordCount();
    done.counted = true;
    if (c.has_autoinc_) RaiseCounters(c, work, counters);
    c.AssignRecordID(work, true);

    ForEachIndex(c, [&](uint8_t n) {
      if (c.deferred_keys_ & (1u << n)) return;
      uint8_t* key = SelectForKeys(c, n);
      if (key_held != n) c.BuildKey(work, key);
      key_held = n;
      if (SortedKeyRun* run = c.collected_keys_[n].get()) {
        run->Add(key, slot_no);
        done.collected |= 1u << n;
        return;
      }
      c.AddKey(key, slot_no);
      done.keyed |= 1u << n;
      if (n == saved_index) last_in_order = c.Tree().LastInsertAtEnd();
    });
    if (!(c.deferred_keys_ & (1u << kFullTextIndex))) {
      c.AddRecordTextWords(slot_no, work);
      done.words = true;
    }

    bool blobs_written = false;
    bool as_taken = true;  // the record is still as the slot took it
    if (HasBlobFields(c)) {
      if (no_blob && c.blob_set_.Count() == 0) {
        c.blob_set_.ClearPost();
      } else {
        as_taken = false;
        blobs_written = WriteBackBlobs(c, work);
        std::memcpy(done.slot->Data(), work, size);
        done.slot->MarkDirty();
      }
    }

    StandOnAppended(c, buffer, work, slot_no);
    data->ReleaseBuffer(done.slot);
    done.slot = nullptr;
    complete = true;
    written = true;

    c.FlushBuffers({.changed = {.data = true, .index = true, .blob = blobs_written}});
    // The next append's checks and insertions start from the trees' right
    // edges as this one left them.
    for (uint32_t keyed = done.keyed; keyed != 0; keyed &= keyed - 1)
      if (BTreeIndex* tree = c.indexes_[__builtin_ctz(keyed)].tree.get()) tree->ConfirmEdge();
    RestoreIndex(c, saved_index);
    if (options.reposition) {
      c.UpdateFiltersForChange(slot_no, c.current_.data(), c.current_.data());
      // The key buffer still holds the key last built from the record, which
      // no BLOB reference written since has changed.
      const bool key_at_hand = key_held == int(saved_index) && as_taken;
      if (PlaceByKey(c, key_at_hand ? c.change_keys_.data() : nullptr)) {
        // A move to the end before the next append then finds it there.
        if (last_in_order)
          c.tree_->NoteAppendedLast(slot_no, c.counters_);
        else
          c.tree_->ForgetAppendedLast();
        c.tree_->NotePlacedAppend(slot_no);
      } else {
        c.Reposition();
      }
    }
  } catch (...) {
    if (!complete) {
      Quietly([&] {
        // Keys first (they are built from the work record), then the words,
        // the count and the slot, which goes back to the head of the chain.
        for (uint32_t n = 0; n < kIndexSlotCount; ++n)
          if (done.collected & (1u << n)) c.collected_keys_[n]->DropLast();
        ForEachIndex(c, [&](uint8_t n) {
          if (!(done.keyed & (1u << n))) return;
          uint8_t* key = SelectForKeys(c, n);
          c.BuildKey(work, key);
          Quietly([&] { c.RemoveKey(key); });
        });
      });
      if (done.words) Quietly([&] { c.DeleteRecordTextWords(slot_no, work); });
      if (done.counted) Quietly([&] { t->DecRecordCount(); });
      if (done.slot) {
        Quietly([&] { data->FreeRecord(done.slot); });
        data->ReleaseBuffer(done.slot);
      }
    }
    Quietly([&] { RestoreIndex(c, saved_index); });
    if (options.reposition) Quietly([&] { c.Reposition(); });
    throw;
  }
  lock.Release();
  write.End();
}

void RecordChange::AppendCollected(TDataCursor& c, uint8_t* buffer, const RecordAppendOptions& options) {
  TDataTable* t = c.table_;
  TDataFile* data = t->DataFile();
  const uint32_t size = c.record_size_;
  // Without a journal, whose spills wait for the end of a change, the first
  // append's write scope lasts until EndCollectingKeys; with one, each row
  // takes its own.
  std::optional<WriteScope> write;
  if (!c.collect_write_held_) {
    if (t->JournalsWrites()) {
      write.emplace(c);
    } else {
      c.BeginWrite();
      c.collect_write_held_ = true;
    }
  }
  uint8_t* work = c.work_.data();
  std::memcpy(work, buffer, size);
  work[0] = kRecordActive;
  if (!options.keep_record_number) TDataCursor::SetRecordNumberField(work, 0);
  if (!options.keep_autoinc) c.AssignAutoIncValues(work, false);
  c.AssignRecordID(work, false);
  if (options.compute_hash) PrepareHash(c, work, options.digest_hint);
  // The row's BLOBs go into the BLOB file before its bytes are written, so
  // that the record written carries their references.
  bool blobs_written = false;
  if (HasBlobFields(c)) {
    c.CheckBlobReferences(work, false);
    blobs_written = WriteBackBlobs(c, work);
  }

  // A private in-memory result takes its rows straight into the file's
  // bytes; otherwise the row goes into a cached slot.
  TRecord* slot = nullptr;
  int32_t slot_no = int32_t(data->AppendPastCache(work));
  if (slot_no == 0) {
    slot = data->TakeFreeRecord(&c, nullptr, work);
    slot_no = int32_t(slot->Number());
  }
  t->IncRecordCount();
  uint32_t collected = 0;  // bit n: a key was gathered for index n
  bool words = false;
  try {
    if (c.has_autoinc_) c.AssignAutoIncValues(work, true);
    c.AssignRecordID(work, true);
    for (uint32_t left = c.collected_slots_; left != 0; left &= left - 1) {
      const uint32_t n = uint32_t(__builtin_ctz(left));
      SortedKeyRun* run = c.collected_keys_[n].get();
      const IndexKeys& keys = *c.collected_setups_[n];
      const size_t need = std::max<size_t>(keys.KeyLength(), 1);
      if (c.change_keys_.size() < need) c.change_keys_.resize(need);
      keys.BuildKey(work, c.change_keys_.data());
      run->Add(c.change_keys_.data(), slot_no);
      collected |= 1u << n;
    }
    if (c.collected_words_) {
      c.AddRecordTextWords(slot_no, work);
      words = true;
    }
  } catch (...) {
    for (uint32_t n = 0; n < kIndexSlotCount; ++n)
      if (collected & (1u << n)) c.collected_keys_[n]->DropLast();
    if (words) Quietly([&] { c.DeleteRecordTextWords(slot_no, work); });
    Quietly([&] { t->DecRecordCount(); });
    Quietly([&] {
      if (!slot) slot = static_cast<TRecord*>(data->GetBuffer(&c, 0, uint32_t(slot_no)));
      if (slot) data->FreeRecord(slot);
    });
    data->ReleaseBuffer(slot);
    throw;
  }
  StandOnAppended(c, buffer, work, slot_no);
  data->ReleaseBuffer(slot);
  if (write) {
    c.FlushBuffers({.changed = {.data = true, .index = true, .blob = blobs_written}});
    write->End();
  } else {
    c.collect_rows_unmarked_ = true;
    c.collect_blobs_unmarked_ = c.collect_blobs_unmarked_ || blobs_written;
  }
}

// ---- modify ----

void RecordChange::Modify(TDataCursor& c, uint8_t* buffer, const RecordModifyOptions& options,
                          AfterTriggerSavepoint& savepoint, bool& written) {
  TDataTable* t = c.table_;
  TDataFile* data = t->DataFile();
  const uint32_t size = c.record_size_;
  const bool optimistic = Protocol(c) == lpOptimistic;
  // A pessimistic edit keeps its record while the post waits for the write
  // lock: a transaction that wants the record meanwhile gives up instead.
  WriteScope write(c);
  RecordLockScope lock(c);
  savepoint.Open();
  const int32_t rec = c.phys_rec_;
  if (rec <= 0) RaiseError(KVDB_NOCURRREC, c.NameArgs());
  SlotPin pin{data};
  pin.slot = PinSlot(c, rec);
  uint8_t* slot = pin.slot->Data();
  // The slot is read afresh under the write lock: it is the record as it
  // stands now, whatever the cursor's copy says.
  if (optimistic && LocksApply(c)) {
    if (!SameHash(c, c.old_image_.data(), slot) || slot[0] != kRecordActive)
      RaiseError(KVDB_KEYORRECDELETED, c.NameArgs());
    lock.Lock(rec);
  }
  // Writing over a deleted slot would break the deleted-record chain.
  if (slot[0] != kRecordActive) RaiseError(KVDB_KEYORRECDELETED, c.NameArgs());
  const uint8_t saved_index = c.index_no_;
  uint8_t* old = c.current_.data();
  uint8_t* work = c.work_.data();
  std::memcpy(old, slot, size);
  const int32_t stored_number = GetI32(slot + 1);
  TDataCursor::SetRecordNumberField(old, rec);

  uint32_t replaced = 0;
  bool slot_written = false, words = false, complete = false;
  std::vector<uint32_t> emptied;
  try {
    std::memcpy(work, buffer, size);
    work[0] = kRecordActive;
    TDataCursor::SetRecordNumberField(work, rec);
    if (c.has_constraints_) c.CheckConstraints(work);
    // A BLOB the record no longer names leaves it like an emptied one: its
    // chain is freed and its words removed, not left behind unreachable.
    if (HasBlobFields(c)) emptied = c.EmptyDroppedBlobs(old, work);
    if (c.GetBlobFieldCount() > 0) c.CheckBlobReferences(work, false);
    if (!c.keep_record_ids_) TDataCursor::SetRecordID(work, TDataCursor::GetRecordID(old));
    PrepareHash(c, work, nullptr);

    if (!options.skip_unique_check) {
      ForEachIndex(c, [&](uint8_t n) {
        // Whoever defers a unique index's keys vouches for them.
        if (n != kPrimaryIndex && !c.IsIndexUnique(n)) return;
        if (c.deferred_keys_ & (1u << n)) return;
        uint8_t* keys = SelectForKeys(c, n);
        if (c.Keys().SameKeySource(old, work)) return;
        const uint16_t len = c.KeyLength();
        c.BuildKey(old, keys);
        c.BuildKey(work, keys + len);
        if (std::memcmp(keys, keys + len, len) != 0 && c.KeyExists(keys + len)) c.RaiseKeyViolation();
      });
    }

    std::memcpy(slot, work, size);
    pin.slot->MarkDirty();
    slot_written = true;
    c.AssignRecordID(work, true);
    if (c.has_autoinc_) RaiseAutoIncToRecord(c, work);

    bool index_changed = false;
    ForEachIndex(c, [&](uint8_t n) {
      uint8_t* keys = SelectForKeys(c, n);
      if (c.Keys().SameKeySource(old, work)) return;
      const uint16_t len = c.KeyLength();
      c.BuildKey(old, keys);
      c.BuildKey(work, keys + len);
      if (std::memcmp(keys, keys + len, len) == 0) return;
      c.ReplaceKey(keys, keys + len, rec);
      replaced |= 1u << n;
      index_changed = true;
    });
    if (c.ModifyRecordTextWords(rec, old, work)) index_changed = true;
    words = true;

    bool blobs_written = false;
    if (HasBlobFields(c)) {
      blobs_written = WriteBackBlobs(c, work);
      std::memcpy(slot, work, size);
      pin.slot->MarkDirty();
    }
    pin.Release();
    std::memcpy(c.current_.data(), work, size);
    complete = true;
    written = true;

    c.FlushBuffers({.changed = {.data = true, .index = index_changed, .blob = blobs_written}});
    if (options.unlock_after && !optimistic && LocksApply(c) && t->IsRecordLocked(uint32_t(rec))) c.UnlockRecord(rec);
    RestoreIndex(c, saved_index);
    if (options.reposition) {
      c.UpdateFiltersForChange(rec, c.current_.data(), c.old_image_.data());
      c.Reposition();
    }
  } catch (...) {
    if (!complete) {
      // `old` is still the record as it was: keys and slot go back to it.
      if (words) Quietly([&] { c.ModifyRecordTextWords(rec, work, old); });
      ForEachIndex(c, [&](uint8_t n) {
        if (!(replaced & (1u << n))) return;
        Quietly([&] {
          uint8_t* keys = SelectForKeys(c, n);
          const uint16_t len = c.KeyLength();
          c.BuildKey(old, keys);
          c.BuildKey(work, keys + len);
          c.ReplaceKey(keys + len, keys, rec);
        });
      });
      if (slot_written && pin.slot) {
        std::memcpy(slot, old, size);
        TDataCursor::SetRecordNumberField(slot, stored_number);
        pin.slot->MarkDirty();
      }
      Quietly([&] { c.DiscardBlobBuffers(emptied); });
    }
    pin.Release();
    Quietly([&] { RestoreIndex(c, saved_index); });
    if (options.reposition) Quietly([&] { c.Reposition(); });
    throw;
  }
  lock.Release();
  write.End();
}

// ---- delete ----

void RecordChange::Delete(TDataCursor& c, uint8_t* buffer, bool reposition, AfterTriggerSavepoint& savepoint,
                          bool& written) {
  TDataTable* t = c.table_;
  TDataFile* data = t->DataFile();
  const uint32_t size = c.record_size_;
  WriteScope write(c);
  RecordLockScope lock(c);
  savepoint.Open();
  const int32_t rec = c.phys_rec_;
  if (rec <= 0) RaiseError(KVDB_NOCURRREC, c.NameArgs());
  SlotPin pin{data};
  pin.slot = PinSlot(c, rec);
  uint8_t* slot = pin.slot->Data();
  // A deleted slot is never freed twice, exclusive or not: that would loop
  // the deleted-record chain.
  if (slot[0] != kRecordActive || (!c.exclusive_ && !SameHash(c, buffer, slot)))
    RaiseError(KVDB_KEYORRECDELETED, c.NameArgs());
  if (LocksApply(c) && t->IsRecordLocked(uint32_t(rec)))
    lock.Adopt(rec);  // locked since the edit began: released with the delete
  else
    lock.Lock(rec);
  const uint8_t saved_index = c.index_no_;
  uint8_t* work = c.work_.data();
  std::memcpy(work, slot, size);
  TDataCursor::SetRecordNumberField(work, rec);

  uint32_t removed = 0;
  bool counted = false, words = false, blobs_touched = false, complete = false;
  try {
    ForEachIndex(c, [&](uint8_t n) {
      uint8_t* key = SelectForKeys(c, n);
      c.BuildKey(work, key);
      c.RemoveKey(key);
      removed |= 1u << n;
    });
    t->DecRecordCount();
    counted = true;
    // The words go before the BLOBs are emptied: memo words are read from
    // the BLOBs' contents.
    c.DeleteRecordTextWords(rec, work);
    words = true;
    bool blobs_written = false;
    if (HasBlobFields(c)) {
      blobs_touched = true;
      c.EmptyRecordBlobs(work);
      blobs_written = WriteBackBlobs(c, work);
      std::memcpy(slot, work, size);
    }
    data->FreeRecord(pin.slot);
    std::memcpy(c.current_.data(), slot, size);
    pin.Release();
    complete = true;
    written = true;

    c.FlushBuffers({.changed = {.data = true, .index = true, .blob = blobs_written}});
    RestoreIndex(c, saved_index);
    if (reposition) {
      c.UpdateFiltersForDelete(rec, buffer);
      c.Reposition();
    }
  } catch (...) {
    if (!complete && !blobs_touched) {
      if (words) Quietly([&] { c.AddRecordTextWords(rec, work); });
      if (counted) Quietly([&] { t->IncRecordCount(); });
      ForEachIndex(c, [&](uint8_t n) {
        if (!(removed & (1u << n))) return;
        Quietly([&] {
          uint8_t* key = SelectForKeys(c, n);
          c.BuildKey(work, key);
          c.AddKey(key, rec);
        });
      });
    }
    pin.Release();
    Quietly([&] { RestoreIndex(c, saved_index); });
    if (reposition) Quietly([&] { c.Reposition(); });
    throw;
  }
  lock.Release();
  write.End();
}

// ===========================================================================
// Values of new and written records

void TDataCursor::InitRecord(uint8_t* buffer) {
  std::memset(buffer, 0, record_size_);
  if (has_defaults_)
    record_values::ApplyDefaults(fields_, record_size_, buffer, record_values::CurrentRecordClock(), locale_id_);
}

void TDataCursor::CheckConstraints(const uint8_t* buffer) {
  const record_values::ConstraintFailure failure =
      record_values::CheckConstraints(fields_, record_size_, locale_id_, buffer);
  if (failure.code == 0) return;
  ErrorArgs args = NameArgs();
  args.field = failure.field->name;
  RaiseError(failure.code, args);
}

bool TDataCursor::CompareWithLimit(const std::string& limit, int which, const FieldDescriptor& field,
                                   const uint8_t* value) {
  return record_values::PassesLimit(limit, record_values::LimitKind(which), field, locale_id_, value);
}

void TDataCursor::AssignAutoIncValues(uint8_t* buffer, bool after_write) {
  if (!table_) return;
  for (const FieldDescriptor& f : fields_)
    if (IsCounterField(f, record_size_)) AssignCounter(*table_, buffer + f.offset, after_write);
  // What LASTAUTOINC reads: the table's last value after this write.
  if (after_write) {
    if (TDataSession* s = GetSession()) s->SetLastAutoIncValue(table_->GetLastAutoInc());
  }
}

void TDataCursor::AssignRecordID(uint8_t* buffer, bool after_write) {
  if (!table_) return;
  if (!after_write) {
    if (!keep_record_ids_) SetRecordID(buffer, record_values::NextCounterValue(table_->GetLastRecordID()));
  } else {
    table_->SetLastRecordID(record_values::CounterAfterWrite(table_->GetLastRecordID(), GetRecordID(buffer)));
  }
}

void TDataCursor::ComputeRecordHash(const uint8_t* buffer, Digest16& digest) {
  if (hash_scratch_.size() < record_size_) hash_scratch_.resize(record_size_);
  const bool masked = live_result_ || (table_ && table_->GetBlobFieldCount() > 0);
  record_values::ComputeRecordHash(fields_, record_size_, masked, buffer, hash_scratch_.data(), digest);
}

bool TDataCursor::PrepareAppendDigests(const uint8_t* const* buffers, size_t count, std::vector<uint8_t>& records,
                                       std::vector<Digest16>& digests) {
  if (Remote() || !open_ || !table_ || record_hash_unused_ || count == 0) {
    records.clear();
    digests.clear();
    return false;
  }
  const size_t size = record_size_;
  records.resize(count * size);
  // What AssignAutoIncValues gives each append in turn: an empty counter
  // field takes the value after the table's last, which every written value
  // then raises.
  std::vector<uint32_t> counters;
  for (const FieldDescriptor& f : fields_)
    if (f.data_type == dtInteger && f.sub_type == dstAutoInc && uint32_t(f.offset) + 5u <= record_size_ &&
        f.offset >= kRecordHeaderSize)
      counters.push_back(uint32_t(f.offset));
  int32_t last = table_->GetLastAutoInc();
  for (size_t i = 0; i < count; ++i) {
    uint8_t* work = records.data() + i * size;
    std::memcpy(work, buffers[i], size);
    work[0] = kRecordActive;
    for (const uint32_t at : counters) {
      if (work[at] != 0) continue;
      work[at] = 1;
      PutI32(work + at + 1, record_values::NextCounterValue(last));
    }
    for (const uint32_t at : counters)
      if (work[at] != 0) last = record_values::CounterAfterWrite(last, GetI32(work + at + 1));
  }
  digests.resize(count);
  const bool masked = live_result_ || table_->GetBlobFieldCount() > 0;
  record_values::ComputeRecordHashes(fields_, record_size_, masked, records.data(), size, count, hash_scratch_,
                                     digests.data());
  return true;
}

Digest16 TDataCursor::RecordHashOf(const uint8_t* record) const {
  if (!record_hash_unused_) return GetRecordHash(record);
  // The same computation the append would have stored.
  if (hash_scratch_.size() < record_size_) hash_scratch_.resize(record_size_);
  const bool masked = live_result_ || (table_ && table_->GetBlobFieldCount() > 0);
  Digest16 digest;
  record_values::ComputeRecordHash(fields_, record_size_, masked, record, hash_scratch_.data(), digest);
  return digest;
}

// ===========================================================================
// Append, modify, delete, cancel

void TDataCursor::AppendRecord(uint8_t* buffer, const RecordAppendOptions& options) {
  if (auto* r = Remote()) return r->AppendRecord(*this, buffer, options.reposition);
  if (tree_) tree_->TakePlacedAppend();
  if (read_only_) RaiseError(KVDB_OSEACCES, NameArgs());
  if (!open_ || !table_) RaiseError(KVDB_NOCURRREC, NameArgs());
  RecordChange::EnsureBuffers(*this);
  // A collected append runs no trigger, and its table, opened exclusively,
  // has no trigger running on it either.
  if (RecordChange::AppendsCollected(*this, options)) return RecordChange::AppendCollected(*this, buffer, options);
  RecordChange::CheckNotInHandler(*this);
  RecordChange::AfterTriggerSavepoint savepoint(*this, tkAfterInsert);
  try {
    RecordChange::WithRecordErrors(
        *this, rekInsert, buffer,
        [&](bool& started, bool& written) {
          RecordChange::ClearOldImage(*this);
          if (savepoint.AnyTrigger()) RecordChange::Trigger(*this, tkBeforeInsert, old_image_.data(), buffer, -1);
          started = true;
          RecordChange::Append(*this, buffer, options, savepoint, written);
        },
        [&] { RecordChange::ClearOldImage(*this); });
    RecordChange::AfterTrigger(*this, tkAfterInsert, rekInsert, old_image_.data(), current_.data(), phys_rec_, buffer,
                               savepoint);
  } catch (...) {
    if (tree_) tree_->TakePlacedAppend();
    RecordChange::ClearOldImage(*this);
    throw;
  }
  // A trigger's handler may have read or moved the cursor since the append,
  // and the old image it was shown may carry its writes; without one, the
  // append left the image as cleared before it.
  if (savepoint.AnyTrigger()) {
    if (tree_) tree_->TakePlacedAppend();
    RecordChange::ClearOldImage(*this);
  }
}

bool TDataCursor::TakeAppendedRecord(uint8_t* buffer) {
  if (!tree_ || !buffer || !table_) return false;
  const int32_t slot = tree_->TakePlacedAppend();
  // Nobody changed the table since the append (a change moves its counters,
  // which the append's flush took), and the cursor has not moved.
  if (slot == 0 || slot != phys_rec_ || !pos_pending_ || bof_ || eof_ || has_computed_ ||
      current_[0] != kRecordActive || counters_[0] != table_->GetDataChangeCount() ||
      counters_[1] != table_->GetIndexChangeCount() || counters_[2] != table_->GetBlobChangeCount())
    return false;
  std::memcpy(buffer, current_.data(), record_size_);
  return true;
}

void TDataCursor::ModifyRecord(uint8_t* buffer, const RecordModifyOptions& options) {
  if (auto* r = Remote()) {
    r->ModifyRecord(*this, buffer, options.unlock_after, options.reposition);
    // The server released the edit's lock; the client forgets its note of it.
    const int32_t n = GetPhysicalRecordNumber();
    if (options.unlock_after && RecordChange::Protocol(*this) == lpPessimistic && table_ && n > 0 &&
        table_->IsRecordLocked(uint32_t(n)))
      UnlockRecord(n, true);
    return;
  }
  if (read_only_) RaiseError(KVDB_OSEACCES, NameArgs());
  if (!open_ || !table_) RaiseError(KVDB_NOCURRREC, NameArgs());
  RecordChange::CheckNotInHandler(*this);
  RecordChange::EnsureBuffers(*this);
  const bool blob_triggers = !no_triggers_ && RecordChange::HasBlobFields(*this);
  RecordChange::AfterTriggerSavepoint savepoint(*this, tkAfterUpdate);
  try {
    RecordChange::WithRecordErrors(
        *this, rekUpdate, buffer,
        [&](bool& started, bool& written) {
          if (savepoint.AnyTrigger())
            RecordChange::Trigger(*this, tkBeforeUpdate, old_image_.data(), buffer, phys_rec_);
          started = true;
          RecordChange::Modify(*this, buffer, options, savepoint, written);
        },
        [] {});
    RecordChange::AfterTrigger(*this, tkAfterUpdate, rekUpdate, old_image_.data(), current_.data(), phys_rec_, buffer,
                               savepoint);
  } catch (...) {
    // The old image stays for the caller to see what the edit began with.
    if (blob_triggers) RecordChange::Quietly([&] { ReleaseTriggerBlobs(old_image_.data(), false); });
    throw;
  }
  if (blob_triggers) ReleaseTriggerBlobs(old_image_.data(), false);
  RecordChange::ClearOldImage(*this);
}

void TDataCursor::DeleteRecord(uint8_t* buffer, bool reposition) {
  if (auto* r = Remote()) return r->DeleteRecord(*this, buffer, reposition);
  if (read_only_) RaiseError(KVDB_OSEACCES, NameArgs());
  if (!open_ || !table_) RaiseError(KVDB_NOCURRREC, NameArgs());
  RecordChange::CheckNotInHandler(*this);
  RecordChange::EnsureBuffers(*this);
  const bool blob_triggers = !no_triggers_ && RecordChange::HasBlobFields(*this);
  auto release_old_image = [&] {
    if (blob_triggers) RecordChange::Quietly([&] { ReleaseTriggerBlobs(old_image_.data(), false); });
    RecordChange::ClearOldImage(*this);
  };
  int32_t deleted = 0;
  RecordChange::AfterTriggerSavepoint savepoint(*this, tkAfterDelete);
  try {
    RecordChange::WithRecordErrors(
        *this, rekDelete, buffer,
        [&](bool& started, bool& written) {
          std::memcpy(old_image_.data(), current_.data(), record_size_);
          deleted = phys_rec_;
          if (savepoint.AnyTrigger())
            RecordChange::Trigger(*this, tkBeforeDelete, old_image_.data(), current_.data(), deleted);
          started = true;
          RecordChange::Delete(*this, buffer, reposition, savepoint, written);
        },
        // The record number goes to the event before the image is cleared.
        [&] {
          if (blob_triggers) RecordChange::Quietly([&] { ReleaseTriggerBlobs(old_image_.data(), false); });
        });
    std::memset(work_.data(), 0, record_size_);
    SetRecordNumberField(work_.data(), deleted);
    RecordChange::AfterTrigger(*this, tkAfterDelete, rekDelete, old_image_.data(), work_.data(), deleted, buffer,
                               savepoint);
  } catch (...) {
    release_old_image();
    throw;
  }
  release_old_image();
}

void TDataCursor::CancelRecord() {
  if (auto* r = Remote()) {
    r->CancelRecord(*this);
    // The server released the edit's lock; the client forgets its note of it.
    const int32_t n = GetPhysicalRecordNumber();
    if (RecordChange::Protocol(*this) == lpPessimistic && table_ && n > 0 && table_->IsRecordLocked(uint32_t(n)))
      UnlockRecord(n, true);
    return;
  }
  if (open_ && table_ && RecordChange::Protocol(*this) == lpPessimistic && RecordChange::LocksApply(*this)) {
    // The record the edit locked: the old image names it even when the
    // position moved meanwhile. Only a lock this table holds is released.
    int32_t n = old_image_.size() >= kRecordHeaderSize ? GetRecordNumberField(old_image_.data()) : 0;
    if (n <= 0 || !table_->IsRecordLocked(uint32_t(n))) n = phys_rec_;
    if (n > 0 && table_->IsRecordLocked(uint32_t(n))) UnlockRecord(n);
  }
  RecordChange::ClearOldImage(*this);
}

void TDataCursor::RemoveRecord(int32_t record_number, const uint8_t* record, int skip_index) {
  RecordChange::EnsureBuffers(*this);
  TDataFile* data = table_->DataFile();
  const uint8_t saved_index = index_no_;
  // The record may live in the slot's own buffer, which freeing rewrites.
  uint8_t* work = work_.data();
  if (record != work) std::memmove(work, record, record_size_);
  RecordChange::SlotPin pin{data};
  try {
    pin.slot = RecordChange::PinSlot(*this, record_number);
    if (pin.slot->Data()[0] != kRecordActive) RaiseError(KVDB_KEYORRECDELETED, NameArgs());
    RecordChange::ForEachIndex(*this, [&](uint8_t n) {
      if (int(n) == skip_index) return;
      uint8_t* key = RecordChange::SelectForKeys(*this, n);
      BuildKey(work, key);
      RemoveKey(key);
    });
    table_->DecRecordCount();
    DeleteRecordTextWords(record_number, work);
    if (RecordChange::HasBlobFields(*this)) {
      EmptyRecordBlobs(work);
      RecordChange::WriteBackBlobs(*this, work);
      std::memcpy(pin.slot->Data(), work, record_size_);
    }
    data->FreeRecord(pin.slot);
  } catch (...) {
    pin.Release();
    RecordChange::Quietly([&] { RecordChange::RestoreIndex(*this, saved_index); });
    throw;
  }
  pin.Release();
  RecordChange::RestoreIndex(*this, saved_index);
}

// ===========================================================================
// Record and table locks, semaphores

void TDataCursor::LockRecord(int32_t record_number) {
  if (exclusive_ || cannot_change_ || !table_) return;
  if (IsRemote()) {
    table_->LockRecord(uint32_t(record_number));
    return;
  }
  if (record_number == 0) record_number = phys_rec_;
  if (record_number <= 0) RaiseError(KVDB_RECLOCKFAILED, NameArgs());
  TDataTableLocks* slot = table_->LockSlot();
  const bool held_before = slot && slot->HoldsAny();
  bool locked = false;
  try {
    const bool changed = table_->LockRecord(uint32_t(record_number));
    locked = true;
    if (changed || TableChanged()) {
      CacheTableCounters();
      RefreshRangeAndFilters();
      Reposition();
    }
  } catch (...) {
    // A lock whose caller never learns it was taken would never be released.
    if (locked) RecordChange::Quietly([&] { table_->UnlockRecord(uint32_t(record_number)); });
    if (!held_before && slot && slot->HoldsAny()) RecordChange::Quietly([&] { table_->ReadUnlock(); });
    throw;
  }
  // The table leaves the read lock it took for the check held.
  if (!held_before && slot && slot->HoldsAny()) table_->ReadUnlock();
}

void TDataCursor::UnlockRecord(int32_t record_number, bool local_only) {
  if (exclusive_ || cannot_change_ || !table_) return;
  if (auto* r = Remote()) {
    if (!local_only) r->UnlockRecord(*this, record_number);
  } else if (record_number == 0) {
    record_number = phys_rec_;
  }
  table_->UnlockRecord(uint32_t(record_number));
}

void TDataCursor::LockTable() {
  if (exclusive_ || cannot_change_ || !table_) return;
  if (auto* r = Remote()) {
    r->LockTable(*this);
    table_->LockTable();
    return;
  }
  if (table_->LockTable() || TableChanged()) {
    CacheTableCounters();
    RefreshRangeAndFilters();
    Reposition();
  }
}

void TDataCursor::UnlockTable() {
  if (exclusive_ || cannot_change_ || !table_) return;
  if (auto* r = Remote()) r->UnlockTable(*this);
  table_->UnlockTable();
}

bool TDataCursor::LockSemaphore(uint32_t n) {
  if (auto* r = Remote()) return r->LockSemaphore(*this, n);
  return table_ ? table_->LockSemaphore(n) : false;
}

bool TDataCursor::UnlockSemaphore(uint32_t n) {
  if (auto* r = Remote()) return r->UnlockSemaphore(*this, n);
  return table_ ? table_->UnlockSemaphore(n) : false;
}

// ===========================================================================
// Flushing and size

void TDataCursor::FlushBuffers(const CursorFlushOptions& options) {
  const TableFiles& changed = options.changed;
  if (auto* r = Remote())
    return r->FlushBuffers(*this, options.force, options.trim_caches, changed.blob, changed.index, changed.data);
  if (!table_) return;
  if (!exclusive_ || options.force)
    table_->FlushBuffers({.force_headers = changed, .trim_caches = options.trim_caches});
  else
    table_->MarkHeadersChanged(changed);
  // Our own flush moved the counters: it is no change by someone else.
  CacheTableCounters();
}

void TDataCursor::FlushOSBuffers() {
  if (auto* r = Remote()) return r->FlushOSBuffers(*this);
  if (table_) table_->FlushOSBuffers();
}

uint64_t TDataCursor::GetTableSize() {
  if (!open_) return 0;
  if (auto* r = Remote()) return r->GetTableSize(*this);
  if (!table_) return 0;
  const int64_t total = table_->GetDataFileSize() + table_->GetIndexFileSize() + table_->GetBlobFileSize();
  return total < 0 ? 0 : uint64_t(total);
}

}  // namespace kvdb

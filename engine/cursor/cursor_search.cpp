// Key search, ranges and positioning of a table cursor: the central key
// search and its exact and listed forms, Find and Locate, key ranges with the
// logical bounds of a range, positioning by logical and physical record
// number, and the per-index key setups and trees the cursor keeps.
//
// Each index of the table gets its key setup and B-tree object once, on first
// use, so that switching the current index (which record changes do for every
// index of every record) costs no allocation. A search that meets a cache
// refresh (another session changed the table) simply runs again: it depends
// only on the key, not on where the cursor stood.
#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/locales.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {
// Bounds the retry loops below. When a cache refresh interrupts all eight attempts, the result of
// the last one stands and no error is raised.
constexpr int kMaxSearchRestarts = 8;
}  // namespace

// ---------------------------------------------------------------------------
// Per-index key setups and trees

TDataCursor::IndexAccess& TDataCursor::Access(uint8_t n) {
  // An out-of-range slot number and an undefined index both end in KVDB_OUTOFRANGE, so a caller
  // that gets a reference back has a loaded setup and a tree.
  if (!table_ || n >= kIndexSlotCount) {
    ErrorArgs a = NameArgs();
    a.index = std::to_string(n);
    RaiseError(KVDB_OUTOFRANGE, a);
  }
  IndexAccess& a = indexes_[n];
  if (!a.loaded) {
    // Reached on the first use of the slot, and again after InvalidateIndexSetups has cleared
    // `loaded`.
    const IndexDescriptor& d = table_->GetIndexDescriptor(n);
    if (!d.IsDefined()) {
      ErrorArgs e = NameArgs();
      e.index = std::to_string(n);
      RaiseError(KVDB_OUTOFRANGE, e);
    }
    a.keys.SetTableLocale(locale_id_);
    a.keys.SetWideUnitOrder(table_->IsTemporary());
    // Keys name the table's own field numbers: the fields this cursor
    // presents (a live SQL result's columns) may be others. The table's
    // descriptors are used where they are, copied only when the header
    // counts more fields than the file holds.
    const std::vector<FieldDescriptor>& held = table_->DataFile()->Descriptors();
    // Filled only when the two field counts differ. Field numbers for which the table has no
    // descriptor are skipped, so this copy can still be shorter than the header's count.
    std::vector<FieldDescriptor> stored;
    const std::vector<FieldDescriptor>* table_fields = &held;
    if (held.size() != table_->GetFieldCount()) {
      stored.reserve(table_->GetFieldCount());
      for (uint32_t i = 0; i < table_->GetFieldCount(); ++i)
        if (const FieldDescriptor* f = table_->GetFieldDescriptor(int(i))) stored.push_back(*f);
      table_fields = &stored;
    }
    // A table that yields no descriptors at all falls back to the fields the cursor presents.
    if (table_fields->empty()) table_fields = &fields_;
    if (!a.keys.LoadIndexSetup(n, d, *table_fields, record_size_)) {
      ErrorArgs e = NameArgs();
      e.index = d.name.empty() ? std::string("Primary") : d.name;
      RaiseError(KVDB_INDEXCORRUPT, e);
    }
    // The tree is handed the address of this slot's key setup, so it is built only after that
    // setup has loaded.
    a.tree = std::make_unique<BTreeIndex>(table_->IndexFile(), &a.keys, this);
    // Set only once setup and tree exist: an error raised further up leaves the slot unloaded, and
    // the next call builds it afresh.
    a.loaded = true;
    // The searches copy KeyLength() bytes into shared buffers such as scratch_key_ and search_key_
    // without checking their size, so the buffers are prepared before the index is handed out.
    EnsureKeyBuffers(a.keys.KeyLength());
  }
  return a;
}

void TDataCursor::SelectIndex(uint8_t n) {
  // A remote cursor's bookmarks and keys follow its server's index.
  if (remote_ && open_ && index_no_ != 128 && n != index_no_) return remote_->SelectIndex(*this, n);
  // Also the way for a remote cursor that is not open or already stands on index n, since the
  // server then has nothing to switch.
  SelectLocalIndex(n);
}

// Switches index_no_, keys_ and tree_ together, as the searches rely on the three agreeing. It
// does not look for the current record in the new index: callers such as LocateByIndex seek
// afterwards.
void TDataCursor::SelectLocalIndex(uint8_t n) {
  // An entry taken from the key list not yet found in its index: a place in
  // the index that is left is never looked up.
  if (pos_pending_) {
    pos_pending_ = false;
    pos_ = BTreePosition();
  }
  if (n == kPhysicalOrder) {
    index_no_ = kPhysicalOrder;
    // Physical order still has a key setup, so keys_ can be used, but no tree. The null tree_ is
    // what makes the key searches return false.
    keys_ = &natural_keys_;
    tree_ = nullptr;
    return;
  }
  // Access comes before the assignments, so an index that cannot be loaded leaves the previous
  // index number, keys and tree selected.
  IndexAccess& a = Access(n);
  index_no_ = n;
  keys_ = &a.keys;
  tree_ = a.tree.get();
}

// Makes each built tree drop its pages but keeps the key setups. A pending place is dropped too,
// so that it is not looked up later.
void TDataCursor::ForgetIndexPages() {
  if (pos_pending_) {
    pos_pending_ = false;
    pos_ = BTreePosition();
  }
  for (IndexAccess& a : indexes_)
    if (a.tree) a.tree->ForgetPages();
}

// Throws away all setups and trees, for when the index definitions may have changed, and then
// selects an index that still exists: the current one, else the primary, else physical order.
void TDataCursor::InvalidateIndexSetups() {
  if (pos_pending_) {
    pos_pending_ = false;
    pos_ = BTreePosition();
  }
  for (IndexAccess& a : indexes_) {
    // This destroys the object tree_ may point to, so tree_ must be reset before anything searches
    // again.
    a.tree.reset();
    a.loaded = false;
  }
  keys_ = &natural_keys_;
  tree_ = nullptr;
  if (!table_) return;
  uint16_t largest = 0;
  // The buffers are sized for the largest defined key at once, not only for the index selected
  // next.
  for (uint32_t n = 0; n < kIndexSlotCount; ++n) {
    const IndexDescriptor& d = table_->GetIndexDescriptor(n);
    if (d.IsDefined()) largest = std::max(largest, d.key_size);
  }
  EnsureKeyBuffers(largest);
  // In physical order there is nothing to reselect: keys_ and tree_ already have the values that
  // order uses.
  if (index_no_ == kPhysicalOrder || index_no_ >= kIndexSlotCount) return;
  // The current index stays current when it still exists; the caller that
  // removed it selects another.
  if (table_->GetIndexDescriptor(index_no_).IsDefined()) {
    // Passing the current number keeps SelectIndex local even on a remote cursor. Since `loaded`
    // was cleared, it rebuilds the setup from the new descriptor.
    SelectIndex(index_no_);
  } else if (table_->GetIndexDescriptor(kPrimaryIndex).IsDefined()) {
    SelectIndex(kPrimaryIndex);
  } else {
    SelectIndex(kPhysicalOrder);
  }
}

// Without a table, or for a slot number outside the table's slots (physical order included), the
// answer is false and no error is raised.
bool TDataCursor::IsIndexUnique(uint8_t n) const {
  if (!table_ || n >= kIndexSlotCount) return false;
  return table_->GetIndexDescriptor(n).unique != 0;
}

void TDataCursor::RaiseKeyViolation() const {
  // The tree of the current index reports the violation in its own terms. Without a tree the error
  // carries only the cursor's names.
  if (tree_) tree_->RaiseKeyViolation(GetDisplayTableName());
  RaiseError(KVDB_KEYVIOL, NameArgs());
}

// ---------------------------------------------------------------------------
// Key searches

bool TDataCursor::SeekKey(const uint8_t* key, bool nearest, bool keep_bof_eof) {
  // True only for an entry equal to the whole key that also passes range and filter. With
  // `nearest` the cursor still moves on a false result, normally to the first qualifying entry
  // after the key. `key` must not point into scratch_key_, which is overwritten here and then
  // compared with `key`; callers pass search_key_ or a buffer of their own.
  on_crack_ = false;
  on_crack_back_ = false;
  if (!tree_ || !key) return false;
  // Remembered before the branches below overwrite the flags; keep_bof_eof needs the old values at
  // the end.
  const bool was_bof = bof_, was_eof = eof_;
  const uint16_t kl = keys_->KeyLength();
  bool found = false;
  if (HasKeyList()) {
    size_t at = 0;
    // `at` is the key's place in the list, or the place where it would stand. An unlisted key
    // without `nearest` leaves the position alone.
    const bool listed = FindInKeyList(key, at);
    if (listed || nearest) {
      bool past = false;
      // The key lies behind the whole list. With five entries `at` is 5, so the search takes entry
      // 4, the last one, and reports the end through eof_.
      if (!listed && at >= filter_set_.key_list.size()) {
        at = filter_set_.key_list.empty() ? 0 : filter_set_.key_list.size() - 1;
        past = true;
      }
      // The list holds keys, not places in the tree, so the entry is looked up again. One that is
      // no longer in the index clears the position.
      if (filter_set_.key_list.empty() || !SeekListedKey(filter_set_.key_list[at].key.data())) {
        ClearPosition();
        return false;
      }
      filter_set_.key_list_pos = int64_t(at);
      bof_ = false;
      eof_ = past;
      found = listed;
    }
  } else if (range_active_ && keys_->CompareKeys(key, range_start_.data(), kl) < 0) {
    // A key below the range is never found, but the cursor moves to the first entry of the range,
    // with or without `nearest`.
    if (GoFirstEntry()) bof_ = eof_ = false;
  } else if (range_active_ && keys_->CompareKeys(key, range_end_.data(), kl) > 0) {
    // A key above the range puts the cursor on the last entry. Only a nearest search counts this
    // as standing at the end.
    if (GoLastEntry()) {
      bof_ = false;
      eof_ = nearest;
    }
  } else {
    BTreePosition p;
    bool equal = false;
    int32_t rec = 0;
    // The same descent delivers the entry's key in scratch_key_ and its record number in `rec`, so
    // no second read of the entry is needed for the tests below.
    if (!tree_->SeekKey(key, kl, nearest ? PageSearch::kNearest : PageSearch::kExact, p, equal, !uncounted_seek_,
                        scratch_key_.data(), &rec)) {
      ClearPosition();
      return false;
    }
    bool qualifies = !filter_set_.active || filter_set_.visible.IsSet(rec);
    // The entry must be tested, not just the key. With a range of 10 to 20 and entries 15 and 25,
    // a nearest search for 18 can land on 25, which lies outside.
    if (range_active_ && qualifies) {
      qualifies = keys_->CompareKeys(scratch_key_.data(), range_start_.data(), kl) >= 0 &&
                  keys_->CompareKeys(scratch_key_.data(), range_end_.data(), kl) <= 0;
    }
    // An equal entry hidden by the filter does not count as found. An exact search then leaves the
    // old position in place.
    if (equal && qualifies) {
      pos_ = p;
      pos_pending_ = false;
      logical_pos_ = p.record_number;
      phys_rec_ = rec;
      std::memcpy(current_key_.data(), scratch_key_.data(), kl);
      bof_ = eof_ = false;
      found = true;
    } else if (nearest) {
      // A nearest search can stop on either side of the key. For key 15 among entries 10 and 20,
      // landing on 10 calls for a step to 20, while landing on 20 is already right.
      const bool smaller = keys_->CompareKeys(scratch_key_.data(), key, kl) < 0;
      pos_ = p;
      pos_pending_ = false;
      logical_pos_ = p.record_number;
      phys_rec_ = rec;
      std::memcpy(current_key_.data(), scratch_key_.data(), kl);
      bof_ = eof_ = false;
      if (smaller || !qualifies) {
        // If no step forward is possible, a smaller but qualifying entry is kept with eof_ set.
        // One that does not qualify is left backwards, and if that fails too the position is
        // cleared.
        if (!StepIndex(true)) {
          // Nothing follows: the last qualifying entry, standing at the end.
          if (!qualifies && !StepIndex(false)) {
            ClearPosition();
            return false;
          }
          eof_ = true;
        }
      }
    }
  }
  // The old flags are not simply put back but tested at the new place: a step outwards shows
  // whether the cursor still stands at that edge, and if it does not, a step back undoes the move.
  if (keep_bof_eof) {
    if (was_bof) {
      MoveBy(-1);
      if (!bof_) MoveBy(1);
    } else {
      bof_ = false;
    }
    if (was_eof) {
      MoveBy(1);
      if (!eof_) MoveBy(-1);
    } else {
      eof_ = false;
    }
  }
  return found;
}

// Finds an entry in the whole index: unlike SeekKey it looks at neither range, filter nor key
// list.
bool TDataCursor::SeekExactKey(const uint8_t* key) {
  on_crack_ = false;
  on_crack_back_ = false;
  if (!tree_ || !key) return false;
  const uint16_t kl = keys_->KeyLength();
  // For a non-unique index the last four key bytes are left out, so a 14-byte key is compared on
  // 10 bytes. The test for keys under four bytes keeps the subtraction from wrapping around.
  const uint16_t length = keys_->Setup().unique || kl < 4 ? kl : uint16_t(kl - 4);
  BTreePosition p;
  bool equal = false;
  // Two kinds of failure: a tree that gives no entry clears the position, while a search that
  // lands on a different entry leaves the cursor where it stood.
  if (!tree_->SeekKey(key, length, PageSearch::kExact, p, equal)) {
    ClearPosition();
    return false;
  }
  if (!equal) return false;
  TakePosition(p);
  bof_ = eof_ = false;
  return true;
}

bool TDataCursor::SeekListedKey(const uint8_t* key) {
  if (!tree_ || !key) return false;
  // A filter that lets no record through has no place to offer, whatever the list says.
  if (filter_set_.active && filter_set_.filtered_count == 0) {
    ClearPosition();
    return false;
  }
  BTreePosition p;
  bool equal = false;
  // A listed key that has left the index returns false without moving. Clearing the position in
  // that case, and setting bof_ and eof_ in general, is left to the caller.
  if (!tree_->SeekKey(key, keys_->KeyLength(), PageSearch::kExact, p, equal) || !equal) return false;
  TakePosition(p);
  return true;
}

bool TDataCursor::CurrentRecordMatchesKey(const uint8_t* key, uint16_t length) {
  // Tests the record in current_, not the index entry, so the record must have been loaded first.
  // An empty cursor, no record number or a record that is not active never matches.
  if ((bof_ && eof_) || phys_rec_ == 0 || current_.empty() || current_[0] != kRecordActive) return false;
  if (index_no_ == kPhysicalOrder) return false;
  // scratch_key_ is handed over as working space, so `key` must not point into it.
  return keys_->RecordMatchesKey(current_.data(), key, length, scratch_key_.data());
}

// The compared length of a search over `field_count` fields (0: by the index)
// and an optional prefix; `partial` tells whether the search is a partial one.
uint16_t TDataCursor::CompareLengthFor(int32_t field_count, uint16_t partial_length, bool& partial) const {
  // On a unique index of three fields, field_count 2 gives the length of two fields, and
  // field_count 0 without a prefix the whole key. A non-unique index always searches partially,
  // even over all its fields.
  const uint32_t fields = uint32_t(keys_->Setup().fields.size());
  const bool unique = keys_->Setup().unique;
  partial = (field_count >= 1 && uint32_t(field_count) < fields) || !unique || (field_count == 0 && partial_length > 0);
  if (!partial) return keys_->KeyLength();
  // With field_count 0 and a prefix of 5 no whole field is counted, so the prefix falls on the
  // first field.
  uint32_t count = field_count <= 0 ? (partial_length > 0 ? 0 : fields) : uint32_t(field_count);
  if (count > fields) count = fields;
  return keys_->PartialKeyLength(count, partial_length);
}

// Nearest search on the lowest key of a partial key; true when a record with
// those leading key bytes exists.
bool TDataCursor::SeekPartial(const uint8_t* key, uint16_t compare_length) {
  std::memcpy(scratch_key_.data(), key, keys_->KeyLength());
  // All bytes after the compared length take their lowest value, so the nearest search stops at
  // the first entry of the group that shares the leading bytes.
  keys_->FillKeyLowBound(scratch_key_.data(), compare_length);
  // SeekKey reads entries into scratch_key_, so the bound moves to search_key_ first.
  std::memcpy(search_key_.data(), scratch_key_.data(), keys_->KeyLength());
  SeekKey(search_key_.data(), true);
  if (GetRecordCount() == 0 && !filter_set_.active) return false;
  if ((bof_ && eof_) || !HasPosition()) return false;
  // The landing entry is compared with the caller's key on the leading bytes only, as the filled
  // remainder was never part of the question.
  return keys_->CompareKeys(current_key_.data(), key, compare_length) == 0;
}

bool TDataCursor::Find(bool raw_key, const uint8_t* record_or_key, uint8_t* record_out, uint16_t partial_length,
                       bool nearest, int32_t field_count) {
  if (auto* r = Remote()) {
    if (!record_or_key || index_no_ == kPhysicalOrder) return false;
    // The key is built on this side, so the server gets key bytes whether the caller passed a
    // record or a raw key.
    std::vector<uint8_t> key(keys_->KeyLength(), 0);
    if (raw_key) {
      std::memcpy(key.data(), record_or_key, key.size());
    } else {
      keys_->BuildKey(record_or_key, key.data());
    }
    return r->Find(*this, key.data(), field_count, nearest, partial_length, record_out);
  }
  if (!record_or_key || !open_ || index_no_ == kPhysicalOrder || !tree_) return false;
  // Without strict change detection a read takes no lock: the counters are
  // compared only, as for every other read.
  ReadScope scope(this);
  const uint16_t kl = keys_->KeyLength();
  // Keeps the wanted key unchanged over all attempts, while each attempt overwrites search_key_
  // and scratch_key_.
  std::vector<uint8_t>& key = saved_key_;
  if (raw_key) {
    std::memcpy(key.data(), record_or_key, kl);
  } else {
    keys_->BuildKey(record_or_key, key.data());
  }
  bool partial = false;
  const uint16_t length = CompareLengthFor(field_count, partial_length, partial);
  bool found = false;
  for (int attempt = 0; attempt < kMaxSearchRestarts; ++attempt) {
    // Cleared before each attempt, so that afterwards it tells whether this very attempt met a
    // refresh.
    refreshed_ = false;
    if (partial) {
      found = SeekPartial(key.data(), length);
    } else {
      std::memcpy(search_key_.data(), key.data(), kl);
      // A lookup by key: its place in the index is counted only if asked
      // (or always asked, on a cursor that counts its search places).
      struct Uncounted {
        bool& flag;
        Uncounted(bool& f, bool on) : flag(f) { flag = on; }
        // The destructor resets the flag even when the search raises an error, so later searches
        // do not inherit it.
        ~Uncounted() { flag = false; }
      } uncounted(uncounted_seek_, !count_search_places_);
      found = SeekKey(search_key_.data(), nearest);
    }
    LoadCurrentRecord(ReadDirection::kForward);
    SettlePosition(0);
    // Past the end of a non-empty set: the cursor goes back to the last entry, so that a record is
    // loaded for a nearest search to return.
    if (eof_ && !bof_) {
      GoLastEntry();
      LoadCurrentRecord(ReadDirection::kBackward);
      SettlePosition(2);
    }
    if (!refreshed_) break;
    // The table has changed: the counters are taken over and range and filters rebuilt before the
    // search runs again on the new state.
    CacheTableCounters();
    RefreshRangeAndFilters();
  }
  // An exact hit is confirmed on the loaded record, since that is what the caller receives. A
  // nearest search keeps the result of the index search.
  if (found && !nearest) found = CurrentRecordMatchesKey(key.data(), partial ? length : kl);
  if (record_out) {
    // A nearest search hands out the record it stands on even when it returns false, so only the
    // return value tells an exact hit from a neighbour. In the other failing cases the buffer is
    // cleared.
    if (found || (nearest && !(bof_ && eof_))) {
      std::memcpy(record_out, current_.data(), record_size_);
    } else {
      ClearRecordBuffer(record_out);
    }
  }
  return found;
}

bool TDataCursor::FindKeyRecord(const uint8_t* record, uint8_t* record_out) {
  if (auto* r = Remote()) {
    if (!record || index_no_ == kPhysicalOrder) return false;
    std::vector<uint8_t> key(keys_->KeyLength(), 0);
    keys_->BuildKey(record, key.data());
    // The server gets the record as well as the key built from it.
    return r->FindKeyRecord(*this, key.data(), record, record_out);
  }
  if (!record || !open_ || !tree_) return false;
  ReadScope scope(this);
  keys_->BuildKey(record, saved_key_.data());
  bool found = false;
  for (int attempt = 0; attempt < kMaxSearchRestarts; ++attempt) {
    refreshed_ = false;
    std::memcpy(search_key_.data(), saved_key_.data(), keys_->KeyLength());
    // Goes through SeekExactKey, so a record outside the range or filter is found too, and a miss
    // normally leaves the cursor in place.
    found = SeekExactKey(search_key_.data());
    if (found) LoadCurrentRecord(ReadDirection::kNone);
    if (!refreshed_) break;
    CacheTableCounters();
    RefreshRangeAndFilters();
  }
  // Unlike Find, a miss leaves record_out untouched.
  if (found && record_out) std::memcpy(record_out, current_.data(), record_size_);
  return found;
}

bool TDataCursor::FindNearestKeyRecord(const uint8_t* record, int32_t field_count) {
  // For a remote cursor this is a nearest Find with no output record.
  if (Remote()) return Find(false, record, nullptr, 0, true, field_count);
  if (!record || !open_ || !tree_) return false;
  ReadScope scope(this);
  const uint16_t kl = keys_->KeyLength();
  keys_->BuildKey(record, saved_key_.data());
  const uint32_t fields = uint32_t(keys_->Setup().fields.size());
  bool found = false;
  for (int attempt = 0; attempt < kMaxSearchRestarts; ++attempt) {
    refreshed_ = false;
    std::memcpy(search_key_.data(), saved_key_.data(), kl);
    if (field_count > 0 && uint32_t(field_count) < fields) {
      const uint16_t length = keys_->PartialKeyLength(uint32_t(field_count), 0);
      // Only search_key_ gets the low bound. saved_key_ stays as built, for the comparison below
      // and for further attempts.
      keys_->FillKeyLowBound(search_key_.data(), length);
      SeekKey(search_key_.data(), true);
      found =
          !(bof_ && eof_) && HasPosition() && keys_->CompareKeys(current_key_.data(), saved_key_.data(), length) <= 0;
    } else {
      found = SeekKey(search_key_.data(), true);
    }
    // The search may end past the last entry; standing on that entry gives the load below a record
    // to read.
    if (eof_ && !bof_) GoLastEntry();
    LoadCurrentRecord(ReadDirection::kForward);
    if (!refreshed_) break;
    CacheTableCounters();
    RefreshRangeAndFilters();
  }
  return found;
}

// ---------------------------------------------------------------------------
// Locate

bool TDataCursor::IndexMatchesFields(const IndexDescriptor& wanted, const IndexDescriptor& index, bool match_options,
                                     bool prefix_allowed) const {
  // Fields must agree in order, starting with the first. Wanted fields 3, 5 fit an index on 3, 5,
  // 7 when a prefix is allowed, but not one on 5, 3.
  if (!index.IsDefined() || wanted.field_count == 0) return false;
  if (wanted.field_count > index.field_count) return false;
  if (!prefix_allowed && wanted.field_count != index.field_count) return false;
  if (match_options && (index.descending != 0) != (wanted.descending != 0)) return false;
  for (uint32_t i = 0; i < wanted.field_count && i < kMaxIndexFields; ++i) {
    if (index.fields[i] != wanted.fields[i]) return false;
    if (match_options && (index.field_descending[i] != 0) != (wanted.field_descending[i] != 0)) return false;
    const FieldDescriptor* f = GetTableFieldDescriptor(wanted.fields[i]);
    // Case handling matters only for text fields, so an index on numbers fits whichever way its
    // case flag is set.
    if (f && f->data_type == dtString && (index.case_insensitive != 0) != (wanted.case_insensitive != 0)) return false;
  }
  return true;
}

bool TDataCursor::FindIndexForFields(uint16_t field_count, const int16_t* field_numbers, uint8_t& index_no,
                                     bool match_options, bool case_insensitive) {
  // Returns the lowest-numbered index that begins with these fields. index_no is written only on
  // success.
  if (!table_ || !field_numbers || field_count == 0 || field_count > kMaxIndexFields) return false;
  IndexDescriptor wanted;
  wanted.field_count = uint8_t(field_count);
  for (uint16_t i = 0; i < field_count; ++i) wanted.fields[i] = field_numbers[i];
  wanted.unique = 0;
  wanted.descending = 0;
  wanted.case_insensitive = case_insensitive ? 1 : 0;
  wanted.key_size = 1;
  const uint32_t last = std::min<uint32_t>(table_->GetIndexCount(), kMaxSecondaryIndexes);
  // The upper limit is included because slot 0 is tried as well: with an index count of 2, slots
  // 0, 1 and 2 are looked at.
  for (uint32_t n = 0; n <= last; ++n) {
    const IndexDescriptor& d = table_->GetIndexDescriptor(n);
    if (!d.IsDefined()) continue;
    if (IndexMatchesFields(wanted, d, match_options, true)) {
      index_no = uint8_t(n);
      return true;
    }
  }
  return false;
}

bool TDataCursor::LocateByIndex(uint8_t index_no, uint16_t field_count, const uint8_t* record,
                                uint16_t partial_length) {
  // Searches on index_no, keeps the record found, returns to the cursor's own index and looks that
  // record up there. On failure the cursor is taken back to its old place.
  const uint8_t own = index_no_;
  const bool own_natural = own == kPhysicalOrder;
  // Where the cursor stood, for a failed search on another index.
  const int32_t saved_phys = phys_rec_;
  const bool saved_bof = bof_, saved_eof = eof_;
  std::vector<uint8_t> own_key;
  // Copied while keys_ still belongs to the cursor's own index; the switch below changes the key
  // length, and the search overwrites current_key_.
  if (!own_natural) own_key.assign(current_key_.begin(), current_key_.begin() + keys_->KeyLength());
  SelectIndex(index_no);
  const uint16_t kl = keys_->KeyLength();
  keys_->BuildKey(record, saved_key_.data());
  // A prefix applies to the last field only: three fields with a prefix of 4 compare two whole
  // fields and 4 of the third. field_count must be at least 1, which Locate checks.
  const uint16_t length = partial_length > 0 ? keys_->PartialKeyLength(field_count - 1u, partial_length)
                                             : keys_->PartialKeyLength(field_count, 0);
  bool found;
  // Only the complete key of a unique index can be searched exactly. Otherwise the first entry of
  // the group with these leading bytes is wanted.
  if (length < kl || !keys_->Setup().unique) {
    found = SeekPartial(saved_key_.data(), length);
  } else {
    std::memcpy(search_key_.data(), saved_key_.data(), kl);
    found = SeekKey(search_key_.data(), false);
  }
  if (found) {
    LoadCurrentRecord(ReadDirection::kForward);
    SettlePosition(0);
  }
  std::vector<uint8_t> record_found;
  // On the cursor's own index the search has already positioned it, so only the record itself
  // remains to be confirmed.
  if (own == index_no) {
    if (found && CurrentRecordMatchesKey(saved_key_.data(), length)) return true;
    found = false;
  } else if (found) {
    // Copied because the loads after the switch back overwrite current_.
    record_found.assign(current_.begin(), current_.end());
  }
  SelectIndex(own);
  if (found) {
    if (own_natural) {
      MoveToPhysicalRecord(GetRecordNumberField(record_found.data()));
      LoadCurrentRecord(ReadDirection::kForward);
      // MoveToPhysicalRecord takes a neighbour when the slot is not in use, so the number reached
      // is compared with the one wanted.
      return phys_rec_ == GetRecordNumberField(record_found.data());
    }
    keys_->BuildKey(record_found.data(), search_key_.data());
    // A filter may hide the record in the cursor's own order. The nearest search then stands on a
    // neighbour, the whole-key test below fails, and the Locate counts as failed.
    SeekKey(search_key_.data(), true);
    LoadCurrentRecord(ReadDirection::kForward);
    SettlePosition(0);
    std::vector<uint8_t> whole(search_key_.begin(), search_key_.begin() + keys_->KeyLength());
    if (CurrentRecordMatchesKey(whole.data(), keys_->KeyLength())) return true;
  }
  // Back where the cursor stood.
  if (own_natural) {
    phys_rec_ = saved_phys;
  } else if (saved_bof && saved_eof && saved_phys == 0) {
    ClearPosition();
  } else {
    std::memcpy(search_key_.data(), own_key.data(), own_key.size());
    // A nearest search, since the old entry itself may be gone by now.
    SeekKey(search_key_.data(), true);
  }
  LoadCurrentRecord(ReadDirection::kNone);
  // Restored last, because both the search and the load change these flags.
  bof_ = saved_bof;
  eof_ = saved_eof;
  return false;
}

namespace {

// Whether the record's field equals the wanted record's field as Locate
// compares: NULL only matches NULL, texts by the table's locale (optionally
// blind to case, optionally on a prefix), other values byte for byte.
bool FieldMatches(const FieldDescriptor& f, const uint8_t* have, const uint8_t* want, bool case_insensitive,
                  uint16_t prefix, uint32_t locale) {
  // These two fields are compared from their offset on. The other fields start with a byte that is
  // zero for NULL, and their value begins one byte later.
  if (f.number == kRecordIdFieldNumber || f.number == kRecordHashFieldNumber)
    return std::memcmp(have + f.offset, want + f.offset, f.physical_size) == 0;
  const bool have_null = have[f.offset] == 0, want_null = want[f.offset] == 0;
  if (have_null || want_null) return have_null == want_null;
  const uint8_t* a = have + f.offset + 1;
  const uint8_t* b = want + f.offset + 1;
  if (f.data_type == dtString) {
    const char* x = reinterpret_cast<const char*>(a);
    const char* y = reinterpret_cast<const char*>(b);
    const uint32_t limit = f.physical_size;
    if (prefix > 0) {
      // The wanted text's first `prefix` characters lead the record's text.
      size_t wl = 0;
      while (wl < limit && y[wl] != 0) ++wl;
      // A prefix longer than the wanted text shrinks to it: "Smi" with a prefix of 5 compares 3
      // bytes and so matches "Smith".
      const uint32_t n = uint32_t(std::min<size_t>(prefix, wl));
      size_t hl = 0;
      while (hl < limit && x[hl] != 0) ++hl;
      // A record text shorter than the prefix cannot start with it.
      if (hl < n) return false;
      return CompareLocaleText(locale, std::string_view(x, n), std::string_view(y, n), case_insensitive) == 0;
    }
    return CompareLocaleText(locale, x, y, case_insensitive, limit) == 0;
  }
  // Any non-zero value is true, so two true fields match even when their bytes differ.
  if (f.data_type == dtBoolean) return (GetU16(a) != 0) == (GetU16(b) != 0);
  // For a BLOB only the first four bytes of the field's value are compared.
  const uint32_t bytes = f.data_type == dtBlob ? 4u : f.physical_size;
  return std::memcmp(a, b, bytes) == 0;
}

}  // namespace

bool TDataCursor::LocateByFilter(uint16_t field_count, const int16_t* field_numbers, const uint8_t* record,
                                 uint16_t partial_length, bool case_insensitive) {
  // The way without a fitting index: walks the cursor's entries in order, loading each record, and
  // stops at the first match. The cost grows with the number of entries.
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(field_count);
  for (uint16_t i = 0; i < field_count; ++i) fields.push_back(&GetFieldDescriptor(field_numbers[i]));
  // Reads current_, so a record must be loaded before each call.
  auto matches = [&]() {
    for (size_t i = 0; i < fields.size(); ++i) {
      const bool last = i + 1 == fields.size();
      // The prefix applies to the last field only, and only if that is a text; the fields before
      // it must match in full.
      const uint16_t prefix = last && fields[i]->data_type == dtString ? partial_length : 0;
      if (!FieldMatches(*fields[i], current_.data(), record, case_insensitive, prefix, locale_id_)) return false;
    }
    return true;
  };
  const uint8_t natural = index_no_ == kPhysicalOrder;
  const int32_t saved_phys = phys_rec_;
  const int64_t saved_logical = logical_pos_;
  const bool saved_bof = bof_, saved_eof = eof_;
  // Physical order has no key to return to, so nothing is copied; record number and logical
  // position serve instead.
  std::vector<uint8_t> saved(current_key_.begin(), current_key_.begin() + (natural ? 0 : keys_->KeyLength()));
  // The first matching record in the cursor's order, within its range and
  // filters.
  if (GoFirstEntry()) {
    LoadCurrentRecord(ReadDirection::kForward);
    SettlePosition(0);
    while (!(bof_ && eof_)) {
      if (current_[0] == kRecordActive && matches()) {
        bof_ = eof_ = false;
        return true;
      }
      MoveBy(1);
      // MoveBy found nothing further, and the record it stands on was already tested.
      if (eof_) break;
      LoadCurrentRecord(ReadDirection::kForward);
      SettlePosition(0);
      // Here the end was met while loading or settling, so the record now in current_ has not been
      // tested yet. It gets its one test before the loop ends.
      if (eof_) {
        if (current_[0] == kRecordActive && matches()) {
          bof_ = eof_ = false;
          return true;
        }
        break;
      }
    }
  }
  if (natural) {
    phys_rec_ = saved_phys;
    logical_pos_ = saved_logical;
  } else if (!saved.empty()) {
    // Back to the old key by a nearest search. The flags are put back after the load, which may
    // change them.
    std::memcpy(search_key_.data(), saved.data(), saved.size());
    SeekKey(search_key_.data(), true);
  }
  LoadCurrentRecord(ReadDirection::kNone);
  bof_ = saved_bof;
  eof_ = saved_eof;
  return false;
}

bool TDataCursor::Locate(uint16_t field_count, const int16_t* field_numbers, const uint8_t* record, uint8_t* record_out,
                         uint16_t partial_length, bool case_insensitive) {
  // Picks between an index search and a walk over the records, and repeats the choice after each
  // refresh, since the table has changed.
  if (auto* r = Remote()) {
    if (!record) return false;
    return r->Locate(*this, field_count, field_numbers, record, record_out, partial_length, case_insensitive);
  }
  if (!record || !open_ || !field_numbers || field_count == 0) return false;
  // Without strict change detection a read takes no lock: the counters are
  // compared only, as for every other read.
  ReadScope scope(this);
  uint8_t index_no = 0;
  bool found = false;
  for (int attempt = 0; attempt < kMaxSearchRestarts; ++attempt) {
    refreshed_ = false;
    // The bounds of a range are keys of the current index. With a range on index 2, a fitting
    // index 1 is therefore passed over and the records are walked. Sort direction is ignored, as
    // only equality counts.
    if (FindIndexForFields(field_count, field_numbers, index_no, false, case_insensitive) &&
        (!range_active_ || index_no == index_no_)) {
      found = LocateByIndex(index_no, field_count, record, partial_length);
    } else {
      found = LocateByFilter(field_count, field_numbers, record, partial_length, case_insensitive);
    }
    if (!refreshed_) break;
    CacheTableCounters();
    RefreshRangeAndFilters();
  }
  if (record_out) {
    if (found) {
      std::memcpy(record_out, current_.data(), record_size_);
    } else {
      ClearRecordBuffer(record_out);
    }
  }
  return found;
}

// ---------------------------------------------------------------------------
// Ranges

void TDataCursor::SetRangeStartKey(const uint8_t* key) {
  // The whole buffer is zeroed first, so no bytes of a longer earlier key remain. A null key
  // leaves all zeros. The range is not switched on here: SetRange does that once both ends are
  // set.
  std::fill(range_start_.begin(), range_start_.end(), 0);
  if (key) std::memcpy(range_start_.data(), key, keys_->KeyLength());
}

void TDataCursor::SetRangeEndKey(const uint8_t* key) {
  std::fill(range_end_.begin(), range_end_.end(), 0);
  if (key) std::memcpy(range_end_.data(), key, keys_->KeyLength());
}

void TDataCursor::ClearRange() {
  // Resets only the bounds. Rebuilding the filters and repositioning are up to the caller, as in
  // ResetRange.
  std::fill(range_start_.begin(), range_start_.end(), 0);
  std::fill(range_end_.begin(), range_end_.end(), 0);
  range_first_ = 1;
  range_last_ = table_ ? int64_t(table_->GetRecordCount()) : 0;
  range_active_ = false;
}

void TDataCursor::SetRange(bool raw_key, const uint8_t* start, int32_t end_field_count, const uint8_t* end,
                           int32_t start_field_count) {
  // Mind the parameter order: end_field_count stands before `end`, and start_field_count comes
  // last.
  if (auto* r = Remote()) {
    if (index_no_ == kPhysicalOrder) return;
    // Both keys are built on this side; a missing start or end record is sent as zeros. The local
    // flag records that the server now holds a range.
    std::vector<uint8_t> s(keys_->KeyLength(), 0), e(keys_->KeyLength(), 0);
    if (start) raw_key ? (void)std::memcpy(s.data(), start, s.size()) : keys_->BuildKey(start, s.data());
    if (end) raw_key ? (void)std::memcpy(e.data(), end, e.size()) : keys_->BuildKey(end, e.data());
    r->SetRange(*this, s.data(), start_field_count, e.data(), end_field_count);
    range_active_ = true;
    return;
  }
  if (!open_ || index_no_ == kPhysicalOrder || !tree_) return;
  ReadScope scope(this);
  const uint16_t kl = keys_->KeyLength();
  const uint32_t fields = uint32_t(keys_->Setup().fields.size());
  const bool unique = keys_->Setup().unique;
  // Builds one end of the range in scratch_key_. With value 7 in the first of three fields and a
  // field count of 1, the start becomes 7 plus the lowest bytes and the end 7 plus the highest, so
  // all entries with 7 fall inside.
  auto make = [&](const uint8_t* source, int32_t field_count, bool high) {
    std::fill(scratch_key_.begin(), scratch_key_.end(), 0);
    if (source) {
      if (raw_key) {
        std::memcpy(scratch_key_.data(), source, kl);
      } else {
        keys_->BuildKey(source, scratch_key_.data());
      }
    }
    // On a non-unique index the bytes after the fields are filled even when all fields are given,
    // so that entries with equal fields lie between the two ends.
    if ((field_count >= 1 && uint32_t(field_count) < fields) || !unique) {
      const uint32_t count = field_count <= 0 ? fields : std::min<uint32_t>(uint32_t(field_count), fields);
      const uint16_t length = keys_->PartialKeyLength(count, 0);
      if (high) {
        keys_->FillKeyHighBound(scratch_key_.data(), length);
      } else {
        keys_->FillKeyLowBound(scratch_key_.data(), length);
      }
    }
  };
  make(start, start_field_count, false);
  // Stored at once, because the second make() reuses scratch_key_.
  SetRangeStartKey(scratch_key_.data());
  make(end, end_field_count, true);
  SetRangeEndKey(scratch_key_.data());
  // The range must be active before the refresh takes account of it, and the cursor is
  // repositioned last, against the finished bounds.
  ActivateRange();
  RefreshRangeAndFilters();
  Reposition();
}

void TDataCursor::ResetRange() {
  if (auto* r = Remote()) {
    range_active_ = false;
    r->ResetRange(*this);
    return;
  }
  if (!open_) return;
  ReadScope scope(this);
  ClearRange();
  RefreshRangeAndFilters();
  Reposition();
}

// Turns the two range keys into entry numbers, range_first_ to range_last_. With keys 10, 20, 30,
// 40 and a range of 15 to 35 these are 2 and 3.
void TDataCursor::CalcRangeBounds() {
  if (!table_) return;
  // Without a range, or while a filter is active, the bounds cover the whole table.
  if (index_no_ == kPhysicalOrder || !range_active_ || filter_set_.active || !tree_) {
    range_first_ = 1;
    range_last_ = int64_t(table_->GetRecordCount());
    return;
  }
  const uint16_t kl = keys_->KeyLength();
  // A start behind the end is an empty range, marked by two zeros.
  if (keys_->CompareKeys(range_start_.data(), range_end_.data(), kl) > 0) {
    range_first_ = range_last_ = 0;
    return;
  }
  for (int attempt = 0; attempt < kMaxSearchRestarts; ++attempt) {
    refreshed_ = false;
    int64_t first = 0, last = 0;
    BTreePosition p;
    bool equal = false;
    if (tree_->SeekKey(range_start_.data(), kl, PageSearch::kLowBound, p, equal)) {
      tree_->ReadEntry(p, scratch_key_.data());
      // The landing entry is checked, since the search may stop before the start key. A `first` of
      // zero means no entry was accepted.
      if (keys_->CompareKeys(scratch_key_.data(), range_start_.data(), kl) >= 0) first = p.record_number;
    }
    if (tree_->SeekKey(range_end_.data(), kl, PageSearch::kHighBound, p, equal)) {
      tree_->ReadEntry(p, scratch_key_.data());
      if (keys_->CompareKeys(scratch_key_.data(), range_end_.data(), kl) <= 0) {
        // The high search may stop one entry too far: for an end of 35 it can stand on 40, and one
        // step back reaches 30.
        last = p.record_number;
      } else if (tree_->Prior(p)) {
        tree_->ReadEntry(p, scratch_key_.data());
        if (keys_->CompareKeys(scratch_key_.data(), range_end_.data(), kl) <= 0) last = p.record_number;
      }
    }
    if (keys_->Setup().no_subtree_counts && first == 0 && last == 0) {
      // Without subtree counts the range is counted by walking it.
      int64_t n = 0;
      if (tree_->SeekKey(range_start_.data(), kl, PageSearch::kLowBound, p, equal)) {
        do {
          tree_->ReadEntry(p, scratch_key_.data());
          if (keys_->CompareKeys(scratch_key_.data(), range_end_.data(), kl) > 0) break;
          if (keys_->CompareKeys(scratch_key_.data(), range_start_.data(), kl) >= 0) ++n;
        } while (tree_->Next(p));
      }
      // The walked range is numbered from 1, so the bounds still give the right count but not
      // places in the whole index.
      first = n > 0 ? 1 : 0;
      last = n;
    }
    // A range that falls between two entries shows up as last before first: for 21 to 29 among 10,
    // 20, 30, 40, first is 3 and last is 2.
    if (first == 0 || last == 0 || last < first) {
      // An empty range: both zero.
      first = last = 0;
    }
    range_first_ = first;
    range_last_ = last;
    if (!refreshed_) break;
  }
  // A refresh met here is already dealt with, so the flag is cleared and does not look like one
  // the caller still has to handle.
  refreshed_ = false;
}

// ---------------------------------------------------------------------------
// Logical and physical positioning

bool TDataCursor::MoveToLogicalRecord(int64_t n) {
  // n counts from 1 in the current order, within range and filter. Numbers outside return false
  // and set bof_ or eof_.
  on_crack_ = false;
  on_crack_back_ = false;
  if (!open_) return false;
  if (index_no_ == kPhysicalOrder) {
    if (GetRecordCount() == 0) {
      ClearPosition();
      return false;
    }
    if (n < 1) {
      GoFirstEntry();
      bof_ = true;
      return false;
    }
    uint32_t m = 0;
    // The size test comes before the cast, which would otherwise wrap a large n round to a small,
    // valid number.
    if (n > int64_t(UINT32_MAX) || !NextNaturalSlot(m, true, uint32_t(n))) {
      eof_ = true;
      bof_ = false;
      return false;
    }
    phys_rec_ = int32_t(m);
    logical_pos_ = n;
    bof_ = eof_ = false;
    return true;
  }
  if (!tree_) return false;
  if (HasKeyList()) {
    const int64_t size = int64_t(filter_set_.key_list.size());
    if (n < 1) {
      GoFirstEntry();
      bof_ = true;
      return false;
    }
    if (n > size) {
      GoLastEntry();
      eof_ = true;
      return false;
    }
    // The list counts from 0: logical record 3 is list entry 2. A listed key that is gone from the
    // index clears the position.
    if (!SeekListedKey(filter_set_.key_list[size_t(n - 1)].key.data())) {
      ClearPosition();
      return false;
    }
    filter_set_.key_list_pos = n - 1;
    bof_ = eof_ = false;
    return true;
  }
  if (n < 1) {
    GoFirstEntry();
    bof_ = true;
    return false;
  }
  const int64_t count = GetRecordCount();
  if (count == 0) {
    ClearPosition();
    return false;
  }
  if (n > count) {
    GoLastEntry();
    eof_ = true;
    bof_ = false;
    return false;
  }
  // With subtree counts the tree goes straight to the entry. If the range begins at entry 101,
  // logical record 5 is entry 105.
  if (!filter_set_.active && !keys_->Setup().no_subtree_counts) {
    const int64_t first = range_active_ ? range_first_ : 1;
    BTreePosition p;
    if (tree_->GoToRecordNumber(first + n - 1, p)) {
      TakePosition(p);
      bof_ = eof_ = false;
      return true;
    }
    ClearPosition();
    return false;
  }
  // With a filter (or without counts) the qualifying entries are walked,
  // leaf by leaf in place.
  if (!GoFirstEntry()) return false;
  // The first entry is already record 1, so n - 1 steps lead to record n.
  if (n > 1 && !StepShown(true, uint64_t(n - 1))) {
    GoLastEntry();
    eof_ = true;
    bof_ = false;
    return false;
  }
  if (filter_set_.active) {
    SetRank(n);
  } else {
    // Without a filter logical_pos_ counts from the range's first entry number, while with one it
    // is the rank among the shown entries that is kept.
    logical_pos_ = (range_active_ ? range_first_ : 1) + n - 1;
  }
  bof_ = eof_ = false;
  return true;
}

void TDataCursor::MoveToPhysicalRecord(int32_t n) {
  // Goes to slot n or, if it is not in use, to the next used slot, else to the one before. Only
  // the position changes: the caller loads the record and must check phys_rec_ if it needs exactly
  // n.
  on_crack_ = false;
  on_crack_back_ = false;
  if (n == 0 || !table_) return;
  bof_ = eof_ = false;
  logical_pos_ = 0;
  const uint32_t slots = PhysicalSlotCount();
  if (slots == 0) {
    ClearPosition();
    return;
  }
  // Negative numbers become slot 1, and numbers past the end become the last slot.
  uint32_t want = n < 0 ? 1u : std::min<uint32_t>(uint32_t(n), slots);
  // The search starts one slot early so that `want` itself is tried first. With slot 5 unused and
  // 6 in use, a request for 5 starts at 4 and reaches 6.
  uint32_t m = want - 1;
  if (NextNaturalSlot(m, true)) {
    phys_rec_ = int32_t(m);
    return;
  }
  // Nothing is in use from `want` to the end, so the search turns back from there.
  m = want;
  if (NextNaturalSlot(m, false)) {
    phys_rec_ = int32_t(m);
    return;
  }
  ClearPosition();
}

}  // namespace kvdb

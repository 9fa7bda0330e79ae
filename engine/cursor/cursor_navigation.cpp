// Navigation and record reading of a table cursor: the first, last, next and
// prior record, record numbers, bookmarks and positioning on another cursor's
// record, with the status codes of the table's ends.
//
// The position is one B-tree entry of the current index (page, entry, logical
// number) with its key and record number kept beside it, or one physical slot
// in natural order. A step in index order costs one leaf step and one copy of
// the record from the cache. When the cache had to drop its buffers during a
// step because another session changed the table, the step starts again from
// the key it began on.
#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter_evaluation.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_session.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {
constexpr int kMaxRestarts = 8;
}  // namespace

template <typename Step>
auto TDataCursor::WithRestart(Step step, int direction) -> decltype(step()) {
  const bool natural = index_no_ == kPhysicalOrder;
  const uint16_t key_length = natural ? 0 : keys_->KeyLength();
  const bool had_entry = natural ? phys_rec_ != 0 : HasPosition();
  const bool bof = bof_, eof = eof_;
  const int32_t phys = phys_rec_;
  const int64_t logical = logical_pos_;
  const int64_t list_pos = filter_set_.key_list_pos;
  const bool crack = on_crack_, crack_back = on_crack_back_;
  if (key_length) std::memcpy(saved_key_.data(), current_key_.data(), key_length);
  for (int attempt = 0;; ++attempt) {
    refreshed_ = false;
    try {
      auto result = step();
      if (!refreshed_ || attempt >= kMaxRestarts) {
        refreshed_ = false;
        return result;
      }
    } catch (const EKVDBEngineError& e) {
      // A page read before the refresh may point into pages that changed
      // since; that is a restart, not a damaged index.
      if (!refreshed_ || attempt >= kMaxRestarts || e.ErrorCode() != KVDB_INDEXCORRUPT) throw;
    }
    refreshed_ = false;
    CacheTableCounters();
    RefreshRangeAndFilters();
    if (natural) {
      phys_rec_ = phys;
      logical_pos_ = logical;
      // The step starts again from the same slot, so it must again deliver
      // the neighbour of a vanished record rather than step past it.
      on_crack_ = crack;
      on_crack_back_ = crack_back;
      if (phys_rec_ > int32_t(PhysicalSlotCount())) phys_rec_ = 0;
    } else if (had_entry) {
      filter_set_.key_list_pos = list_pos;
      std::memcpy(search_key_.data(), saved_key_.data(), key_length);
      SeekKey(search_key_.data(), true);
      const int side =
          pos_.Valid() && !(bof_ && eof_) ? keys_->CompareKeys(current_key_.data(), saved_key_.data(), key_length) : 0;
      bof_ = bof;
      eof_ = eof;
      if (side == 0) {
        // Back on the same entry: a neighbour it had not yet delivered is
        // still owed, or the repeated step would pass it by.
        on_crack_ = crack;
        on_crack_back_ = crack_back;
      } else if (direction != 0) {
        // The entry the step began on is gone and the cursor stands on a
        // neighbour: the step delivers that neighbour when it lies in the
        // step's direction, instead of moving past it.
        on_crack_ = side > 0;
        on_crack_back_ = side < 0;
      }
      continue;
    } else {
      ClearPosition();
    }
    bof_ = bof;
    eof_ = eof;
  }
}

// ---------------------------------------------------------------------------
// Small parts

uint32_t TDataCursor::PhysicalSlotCount() const { return table_ ? table_->GetPhysicalRecordCount() : 0; }

uint16_t TDataCursor::CopyOut(uint8_t* buffer, uint16_t status) {
  if (!buffer) return status;
  if (status != 0) {
    ClearRecordBuffer(buffer);
  } else {
    std::memcpy(buffer, current_.data(), record_size_);
  }
  return status;
}

void TDataCursor::ClearPosition() {
  filter_set_.Touch();
  filter_set_.visible_exact = false;
  on_crack_ = false;
  on_crack_back_ = false;
  logical_pos_ = 0;
  range_first_ = 0;
  range_last_ = 0;
  filter_set_.filtered_count = 0;
  phys_rec_ = 0;
  filter_set_.key_list_pos = 0;
  bof_ = eof_ = true;
  pos_ = BTreePosition();
  pos_pending_ = false;
  if (!current_key_.empty()) std::fill(current_key_.begin(), current_key_.end(), 0);
  if (!current_.empty()) std::fill(current_.begin(), current_.end(), 0);
}

void TDataCursor::TakeEntry() { phys_rec_ = tree_->ReadEntry(pos_, current_key_.data()); }

void TDataCursor::TakePosition(const BTreePosition& p) {
  pos_ = p;
  pos_pending_ = false;
  logical_pos_ = p.record_number;
  TakeEntry();
}

bool TDataCursor::RecordInVisible(int32_t rec_no) const { return filter_set_.visible.IsSet(rec_no); }

bool TDataCursor::SlotIsLive(uint32_t n) {
  TDataFile* f = table_->DataFile();
  // A slot of the read-ahead window the file holds is judged on its image,
  // as the record is then copied from it: a scan makes no cached record for
  // each slot it passes, only for the first of each window.
  if (!f->FindCached(n)) {
    if (const uint8_t* image = f->HeldImage(n)) return image[0] == kRecordActive;
  }
  TBuffer* b = f->GetBuffer(this, 0, n, ReadDirection::kForward, true);
  if (!b) b = f->GetBuffer(this, 0, n, ReadDirection::kForward, true);
  if (!b) return false;
  const bool live = b->DataSize() > 0 && b->Data()[0] == kRecordActive;
  f->ReleaseBuffer(b);
  return live;
}

bool TDataCursor::ReadSlotInPass(uint32_t slot, uint8_t* record) {
  TDataFile* data = table_->DataFile();
  ScanServices services(*this, nullptr, slot);
  // A pass reads every slot once: a record the cache does not hold comes
  // from the read-ahead window, without a cached buffer made for it.
  if (!data->CopyRecord(&services, slot, ReadDirection::kForward, record, record_size_) &&
      !data->CopyRecord(&services, slot, ReadDirection::kForward, record, record_size_))
    data->RaiseCorrupt();
  return record_size_ > 0 && record[0] == kRecordActive;
}

bool TDataCursor::NextNaturalSlot(uint32_t& n, bool forward, uint32_t skip) {
  if (skip == 0) return true;
  const uint32_t slots = PhysicalSlotCount();
  if (filter_set_.active) {
    uint32_t m = n;
    if (forward ? filter_set_.visible.FindNext(m, skip) : filter_set_.visible.FindPrior(m, skip)) {
      if (m > slots) return false;
      n = m;
      return true;
    }
    return false;
  }
  // Without filters natural order shows the live slots only: a deleted slot
  // is never a record of the table.
  uint32_t m = n;
  if (!forward && m > slots + 1) m = slots + 1;
  uint32_t left = skip;
  for (;;) {
    if (forward) {
      if (m >= slots) return false;
      ++m;
    } else {
      if (m <= 1) return false;
      --m;
    }
    if (SlotIsLive(m) && --left == 0) {
      n = m;
      return true;
    }
  }
}

bool TDataCursor::CurrentQualifies() {
  if (index_no_ == kPhysicalOrder) {
    if (phys_rec_ == 0) return false;
    if (filter_set_.active) return filter_set_.visible.IsSet(phys_rec_) && current_[0] == kRecordActive;
    return current_[0] == kRecordActive;
  }
  if (!HasPosition() || phys_rec_ == 0) return false;
  if (current_[0] != kRecordActive) return false;
  if (range_active_) {
    const uint16_t kl = keys_->KeyLength();
    if (keys_->CompareKeys(current_key_.data(), range_start_.data(), kl) < 0) return false;
    if (keys_->CompareKeys(current_key_.data(), range_end_.data(), kl) > 0) return false;
  }
  if (filter_set_.active) return IsRecordVisible(phys_rec_, current_.data());
  return true;
}

// One entry forward or back within the range and the filter bitmap; false
// (position unchanged) when there is none.
bool TDataCursor::StepIndex(bool forward) { return StepShown(forward, 1); }

bool TDataCursor::StepShown(bool forward, uint64_t count) {
  if (count == 0) return true;
  ResolvePosition();
  if (!pos_.Valid() || !tree_) return false;
  const int64_t known = filter_set_.active ? KnownRank() : 0;
  if (known > 0 && filter_set_.visible_exact) {
    // The shown records left that way are known: past the last one there is
    // nothing to walk to.
    const int64_t left = forward ? filter_set_.filtered_count - known : known - 1;
    if (left < int64_t(std::min<uint64_t>(count, INT64_MAX))) return false;
  }
  const uint16_t kl = keys_->KeyLength();
  if (count == 1 && !filter_set_.active) {
    // Every entry of the range is shown: a step that stays in a leaf the
    // cache holds takes the neighbouring entry from it.
    BTreePosition to;
    int32_t number = 0;
    const uint8_t* key = nullptr;
    if (tree_->PeekStep(pos_, forward, to, number, key, leaf_hint_)) {
      if (range_active_ && (forward ? keys_->CompareKeys(key, range_end_.data(), kl) > 0
                                    : keys_->CompareKeys(key, range_start_.data(), kl) < 0))
        return false;
      pos_ = to;
      logical_pos_ = to.record_number;
      phys_rec_ = number;
      std::memcpy(current_key_.data(), key, kl);
      return true;
    }
  }
  // The key span of the shown records, read from the records themselves when
  // they are few; false when it is not known.
  auto compute_span = [&]() -> bool {
    FilterWorkspace::KeySpan& span = FilterWork().span;
    if (span.stamp == filter_set_.stamp && span.index == index_no_) return span.valid;
    span.stamp = filter_set_.stamp;
    span.index = index_no_;
    span.valid = false;
    constexpr int64_t kMostRead = 4096;
    if (!filter_set_.active || !filter_set_.visible_exact || filter_set_.filtered_count <= 0 ||
        filter_set_.filtered_count > kMostRead || !tree_ || keys_->IsFullText())
      return false;
    std::vector<uint8_t>& record = FilterWork().record;
    record.resize(record_size_);
    std::vector<uint8_t>& key = FilterWork().key2;
    key.resize(kl);
    span.low.assign(kl, 0);
    span.high.assign(kl, 0);
    const uint64_t stamp = filter_set_.stamp;
    bool any = false;
    uint32_t n = 0;
    while (filter_set_.visible.FindNext(n)) {
      // A slot that cannot be read or a deleted record: the bitmap is out of
      // date, and the walks go on without a span.
      if (!ReadFilterRecord(*this, int32_t(n), record.data(), &filter_set_.visible) || record[0] != kRecordActive)
        return false;
      keys_->BuildKey(record.data(), key.data());
      if (!any || keys_->CompareKeys(key.data(), span.low.data(), kl) < 0) span.low = key;
      if (!any || keys_->CompareKeys(key.data(), span.high.data(), kl) > 0) span.high = key;
      any = true;
    }
    // A refresh met while reading changes the bitmap: the span is not kept.
    span.valid = any && !refreshed_ && stamp == filter_set_.stamp;
    return span.valid;
  };

  // Compares the current entry with the span of the shown records in the
  // step's direction: -1 when no shown record lies further that way, 1 when
  // the cursor moved onto the nearest shown record at the span's edge, 0 when
  // the walk must find it.
  auto span_edge = [&]() -> int {
    FilterWorkspace::KeySpan& span = FilterWork().span;
    if (!span.valid || span.stamp != filter_set_.stamp || span.index != index_no_) return 0;
    const std::vector<uint8_t>& far_edge = forward ? span.high : span.low;
    const std::vector<uint8_t>& near_edge = forward ? span.low : span.high;
    const int past = keys_->CompareKeys(current_key_.data(), far_edge.data(), kl);
    if (forward ? past >= 0 : past <= 0) return -1;
    const int before = keys_->CompareKeys(current_key_.data(), near_edge.data(), kl);
    if (forward ? before >= 0 : before <= 0) return 0;
    // Every entry between here and the span is hidden: go to its edge.
    const BTreePosition was = pos_;
    const int32_t was_rec = phys_rec_;
    const int64_t was_logical = logical_pos_;
    std::vector<uint8_t>& key = FilterWork().key2;
    key.assign(near_edge.begin(), near_edge.end());
    if (!SeekListedKey(key.data()) || !filter_set_.visible.IsSet(phys_rec_)) {
      pos_ = was;
      pos_pending_ = false;
      phys_rec_ = was_rec;
      logical_pos_ = was_logical;
      tree_->ReadEntry(pos_, current_key_.data());
      return 0;
    }
    SetRank(forward ? 1 : (filter_set_.visible_exact ? filter_set_.filtered_count : 0));
    return 1;
  };
  // A walk through a long run of hidden entries asks the key span whether
  // it can end sooner (single steps only).
  const bool may_use_span = filter_set_.active && known == 0 && count == 1;
  if (may_use_span) {
    const int edge = span_edge();
    if (edge < 0) return false;
    if (edge > 0) return true;
  }
  constexpr uint64_t kHiddenBudget = 4096;
  uint64_t hidden = 0;
  bool undecided = false;
  for (int pass = 0; pass < 2; ++pass) {
    uint64_t wanted = count;
    int32_t rec = 0;
    BTreePosition p = pos_;
    const bool budgeted = may_use_span && pass == 0;
    const bool moved = tree_->Walk(p, forward, [&](int32_t number, const uint8_t* key) {
      if (range_active_) {
        if (forward ? keys_->CompareKeys(key, range_end_.data(), kl) > 0
                    : keys_->CompareKeys(key, range_start_.data(), kl) < 0)
          return BTreeIndex::WalkStep::kStop;
      }
      if (filter_set_.active && !filter_set_.visible.IsSet(number)) {
        if (budgeted && ++hidden > kHiddenBudget) {
          undecided = true;
          return BTreeIndex::WalkStep::kStop;
        }
        return BTreeIndex::WalkStep::kGoOn;
      }
      if (--wanted > 0) return BTreeIndex::WalkStep::kGoOn;
      rec = number;
      std::memcpy(current_key_.data(), key, kl);
      return BTreeIndex::WalkStep::kTake;
    });
    if (moved) {
      pos_ = p;
      pos_pending_ = false;
      logical_pos_ = p.record_number;
      phys_rec_ = rec;
      if (known > 0) SetRank(forward ? known + int64_t(count) : known - int64_t(count));
      return true;
    }
    if (!undecided) return false;
    // Long enough to learn where the shown records lie.
    if (compute_span()) {
      const int edge = span_edge();
      if (edge < 0) return false;
      if (edge > 0) return true;
    }
  }
  return false;
}

bool TDataCursor::StepInCache(bool forward, bool held) {
  // Without another session on the table (or with its read held, which
  // keeps the others out) the general step's lock scope, change checks and
  // restarts do nothing; without filters or a range every live record of
  // the index or the file is shown.
  if (!(exclusive_ || cannot_change_ || held) || !table_ || bof_ || eof_ || (forward ? on_crack_ : on_crack_back_) ||
      pos_pending_ || phys_rec_ <= 0 || filter_set_.active || range_active_ || HasKeyList())
    return false;
  if (table_->GetRecordCount() == 0) return false;
  BTreePosition to;
  int32_t number = 0;
  const uint8_t* key = nullptr;
  if (index_no_ == kPhysicalOrder) {
    const uint32_t slots = PhysicalSlotCount();
    const uint32_t at = uint32_t(phys_rec_);
    if (at > slots || (forward ? at >= slots : at <= 1)) return false;
    number = int32_t(forward ? at + 1 : at - 1);
  } else if (!tree_ || !pos_.Valid() || !tree_->PeekStep(pos_, forward, to, number, key, leaf_hint_)) {
    return false;
  }
  if (number <= 0) return false;
  TDataFile* data = table_->DataFile();
  // A held walk's records are mostly the ones it gathered, else the cache's
  // or the window that holds a small file whole.
  const uint8_t* record = held ? data->GatheredRecord(uint32_t(number)) : nullptr;
  if (!record && held) record = data->RecordInMemory(uint32_t(number));
  if (!record) record = data->ReadyRecord(uint32_t(number), record_run_);
  // A deleted record is passed over, or a slot read, by the general step.
  if (!record || record[0] != kRecordActive) return false;
  if (index_no_ == kPhysicalOrder) {
    if (logical_pos_ > 0) logical_pos_ += forward ? 1 : -1;
  } else {
    pos_ = to;
    logical_pos_ = to.record_number;
    std::memcpy(current_key_.data(), key, keys_->KeyLength());
  }
  on_crack_ = false;
  on_crack_back_ = false;
  AdoptRecordImage(record, number, data->GetRecordSize());
  return true;
}

void TDataCursor::AdoptRecordImage(const uint8_t* image, int32_t number, uint32_t stored) {
  const uint32_t n = std::min<uint32_t>(record_size_, stored);
  std::memcpy(current_.data(), image, n);
  if (n < record_size_) std::memset(current_.data() + n, 0, record_size_ - n);
  phys_rec_ = number;
  SetRecordNumberField(current_.data(), phys_rec_);
  if (has_computed_) CalculateFields(current_.data());
}

void TDataCursor::StandOnTakenRecord(uint8_t* record_out) {
  logical_pos_ = 0;
  on_crack_ = on_crack_back_ = false;
  bof_ = eof_ = false;
  if (record_out) std::memcpy(record_out, current_.data(), record_size_);
}

// ---------------------------------------------------------------------------
// The place among the shown records

bool TDataCursor::FilteredRankApplies() const {
  return filter_set_.active && index_no_ != kPhysicalOrder && tree_ != nullptr && !HasKeyList();
}

int64_t TDataCursor::KnownRank() const { return filter_set_.KnownRank(index_no_, phys_rec_); }

void TDataCursor::SetRank(int64_t rank) { filter_set_.SetRank(rank, phys_rec_, index_no_); }

// Counts the shown records before the current one, walking the leaves in
// place towards the nearer end of the index.
int64_t TDataCursor::CountRank() {
  ResolvePosition();
  if (!pos_.Valid() || (bof_ && eof_) || !filter_set_.visible.IsSet(phys_rec_)) return 0;
  if (const int64_t known = KnownRank()) return known;
  bool toward_end = false;
  if (filter_set_.visible_exact && logical_pos_ > 0) {
    const int64_t total = tree_->CountKeys();
    toward_end = total > 0 && logical_pos_ > total / 2;
  }
  const uint16_t kl = keys_->KeyLength();
  int64_t seen = 0;
  BTreePosition p = pos_;
  tree_->Walk(p, toward_end, [&](int32_t number, const uint8_t* key) {
    if (range_active_) {
      if (toward_end ? keys_->CompareKeys(key, range_end_.data(), kl) > 0
                     : keys_->CompareKeys(key, range_start_.data(), kl) < 0)
        return BTreeIndex::WalkStep::kStop;
    }
    if (filter_set_.visible.IsSet(number)) ++seen;
    return BTreeIndex::WalkStep::kGoOn;
  });
  const int64_t rank = toward_end ? filter_set_.filtered_count - seen : seen + 1;
  if (rank < 1 || (filter_set_.visible_exact && rank > filter_set_.filtered_count)) return 0;
  SetRank(rank);
  return rank;
}

uint32_t TDataCursor::FilteredReadAheadCount(uint32_t max, ReadDirection direction) {
  if (phys_rec_ <= 0 || max <= 1) return 1;
  const bool forward = direction != ReadDirection::kBackward;
  if (index_no_ == kPhysicalOrder)
    return ShownRunLength(filter_set_.visible, uint32_t(phys_rec_), max, direction, PhysicalSlotCount());
  if (pos_pending_) {
    // The following entries of the key list whose records lie next to each
    // other on disk.
    const int64_t size = int64_t(filter_set_.key_list.size());
    if (!HasKeyList() || filter_set_.key_list_pos < 0 || filter_set_.key_list_pos >= size) return 1;
    uint32_t count = 1;
    int64_t last = phys_rec_;
    for (int64_t i = filter_set_.key_list_pos + (forward ? 1 : -1); count < max && i >= 0 && i < size;
         i += forward ? 1 : -1) {
      const int32_t number = filter_set_.key_list[size_t(i)].record;
      if (number != (forward ? last + 1 : last - 1) || !filter_set_.visible.IsSet(number)) break;
      last = number;
      ++count;
    }
    return count;
  }
  if (!tree_ || !pos_.Valid()) return 1;
  uint32_t count = 1;
  int64_t last = phys_rec_;
  BTreePosition p = pos_;
  tree_->Walk(
      p, forward,
      [&](int32_t number, const uint8_t*) {
        if (count >= max || number != (forward ? last + 1 : last - 1) || !filter_set_.visible.IsSet(number))
          return BTreeIndex::WalkStep::kStop;
        last = number;
        ++count;
        return BTreeIndex::WalkStep::kGoOn;
      },
      true);
  return count;
}

// The next (prior) key of the key list is as a rule the next shown entry of
// the index, a few entries on: walking there in place costs less than a
// search from the root.
bool TDataCursor::StepToListedKey(int64_t target) {
  constexpr uint32_t kWalkBudget = 512;
  ResolvePosition();
  const int64_t last = int64_t(filter_set_.key_list.size()) - 1;
  if (!pos_.Valid() || !tree_ || target < 0 || target > last || filter_set_.key_list_pos < 0 ||
      filter_set_.key_list_pos > last || target == filter_set_.key_list_pos || (bof_ && eof_))
    return false;
  const uint16_t kl = keys_->KeyLength();
  // Only from the listed entry the cursor stands on.
  if (keys_->CompareKeys(current_key_.data(), filter_set_.key_list[size_t(filter_set_.key_list_pos)].key.data(), kl) !=
      0)
    return false;
  const bool forward = target > filter_set_.key_list_pos;
  uint64_t wanted = uint64_t(forward ? target - filter_set_.key_list_pos : filter_set_.key_list_pos - target);
  if (wanted > 1) return false;
  uint32_t budget = kWalkBudget;
  int32_t rec = 0;
  BTreePosition p = pos_;
  const bool took = tree_->Walk(p, forward, [&](int32_t number, const uint8_t* key) {
    if (budget-- == 0) return BTreeIndex::WalkStep::kStop;
    if (!filter_set_.visible.IsSet(number)) return BTreeIndex::WalkStep::kGoOn;
    if (keys_->CompareKeys(key, filter_set_.key_list[size_t(target)].key.data(), kl) != 0)
      return BTreeIndex::WalkStep::kStop;
    rec = number;
    return BTreeIndex::WalkStep::kTake;
  });
  if (!took) return false;
  pos_ = p;
  pos_pending_ = false;
  logical_pos_ = p.record_number;
  phys_rec_ = rec;
  std::memcpy(current_key_.data(), filter_set_.key_list[size_t(target)].key.data(), kl);
  return true;
}

bool TDataCursor::TakeListedEntry(int64_t target, ReadDirection direction) {
  if (!tree_ || target < 0 || target >= int64_t(filter_set_.key_list.size()) || (bof_ && eof_)) return false;
  const KeyListEntry& entry = filter_set_.key_list[size_t(target)];
  const int32_t rec = entry.record;
  const uint16_t kl = keys_->KeyLength();
  if (rec <= 0 || uint32_t(rec) > PhysicalSlotCount() || !filter_set_.visible.IsSet(rec) || entry.key.size() < kl)
    return false;
  const int32_t was_rec = phys_rec_;
  const int64_t was_list_pos = filter_set_.key_list_pos;
  const bool was_pending = pos_pending_;
  phys_rec_ = rec;
  filter_set_.key_list_pos = target;
  pos_pending_ = true;  // read-ahead follows the key list
  LoadCurrentRecord(direction);
  // The record must still be live and carry the listed key: another
  // session's change not yet seen leaves it to the index.
  bool same = !refreshed_ && current_[0] == kRecordActive;
  if (same) {
    keys_->BuildKey(current_.data(), scratch_key_.data());
    same = keys_->CompareKeys(scratch_key_.data(), entry.key.data(), kl) == 0;
  }
  if (!same) {
    phys_rec_ = was_rec;
    filter_set_.key_list_pos = was_list_pos;
    pos_pending_ = was_pending;
    return false;
  }
  std::memcpy(current_key_.data(), entry.key.data(), kl);
  logical_pos_ = 0;
  return true;
}

void TDataCursor::ResolvePosition() {
  if (!pos_pending_) return;
  pos_pending_ = false;
  if (!tree_) {
    pos_ = BTreePosition();
    return;
  }
  const uint16_t kl = keys_->KeyLength();
  BTreePosition p;
  bool equal = false;
  // A copy: the callers may hold a search of their own in the cursor's keys.
  const std::vector<uint8_t> key(current_key_.begin(), current_key_.begin() + kl);
  if (tree_->SeekKey(key.data(), kl, PageSearch::kExact, p, equal) && equal) {
    pos_ = p;
    logical_pos_ = p.record_number;
    return;
  }
  // The entry went away meanwhile: the nearest one stands in.
  if (tree_->SeekKey(key.data(), kl, PageSearch::kLowBound, p, equal)) {
    TakePosition(p);
  } else {
    pos_ = BTreePosition();
  }
}

void TDataCursor::CountPlace() {
  ResolvePosition();
  if (!tree_ || !pos_.Valid() || (bof_ && eof_) || logical_pos_ > 0) return;
  const uint16_t kl = keys_->KeyLength();
  BTreePosition p;
  bool equal = false;
  const std::vector<uint8_t> key(current_key_.begin(), current_key_.begin() + kl);
  if (tree_->SeekKey(key.data(), kl, PageSearch::kExact, p, equal) && equal) {
    // The steps from here count on.
    pos_.record_number = p.record_number;
    logical_pos_ = p.record_number;
  }
}

bool TDataCursor::StepNext() { return StepIndex(true); }
bool TDataCursor::StepPrior() { return StepIndex(false); }

// ---------------------------------------------------------------------------
// Loading records

void TDataCursor::LoadCurrentRecord(ReadDirection direction) {
  if (phys_rec_ <= 0 || !table_) {
    if (!current_.empty()) std::fill(current_.begin(), current_.end(), 0);
    return;
  }
  TDataFile* f = table_->DataFile();
  if (uint32_t(phys_rec_) > f->GetBufferCount()) {
    // An entry naming a slot past the data file's end: unless another session
    // just changed the table (the step starts again), the index is damaged.
    if (refreshed_) {
      std::fill(current_.begin(), current_.end(), 0);
      return;
    }
    if (index_no_ == kPhysicalOrder) {
      phys_rec_ = 0;
      std::fill(current_.begin(), current_.end(), 0);
      return;
    }
    table_->IndexFile()->RaiseCorrupt();
  }
  const uint32_t n = uint32_t(phys_rec_);
  if (!f->CopyRecord(this, n, direction, current_.data(), record_size_) &&
      !f->CopyRecord(this, n, direction, current_.data(), record_size_)) {
    std::fill(current_.begin(), current_.end(), 0);
    return;
  }
  if (current_[0] == kRecordActive) SetRecordNumberField(current_.data(), phys_rec_);
  if (has_computed_) CalculateFields(current_.data());
}

void TDataCursor::LoadPhysicalRecord(int32_t n) {
  if (n < 1 || uint32_t(n) > PhysicalSlotCount()) {
    if (!current_.empty()) std::fill(current_.begin(), current_.end(), 0);
    return;
  }
  phys_rec_ = n;
  ReadScope scope(this);
  LoadCurrentRecord(ReadDirection::kNone);
  bof_ = eof_ = false;
}

// ---------------------------------------------------------------------------
// Settling, stepping, first and last entries

void TDataCursor::SettlePosition(int mode) {
  const bool forward = mode != 2;
  const ReadDirection dir = forward ? ReadDirection::kForward : ReadDirection::kBackward;
  const ReadDirection back = forward ? ReadDirection::kBackward : ReadDirection::kForward;
  if (index_no_ == kPhysicalOrder) {
    if (phys_rec_ == 0) {
      ClearPosition();
      return;
    }
    if (CurrentQualifies()) return;
    uint32_t n = uint32_t(phys_rec_);
    if (NextNaturalSlot(n, forward)) {
      phys_rec_ = int32_t(n);
      LoadCurrentRecord(dir);
      return;
    }
    n = uint32_t(phys_rec_);
    if (NextNaturalSlot(n, !forward)) {
      phys_rec_ = int32_t(n);
      LoadCurrentRecord(back);
      if (forward) {
        eof_ = true;
      } else {
        bof_ = true;
      }
      return;
    }
    ClearPosition();
    return;
  }
  if (!HasPosition()) {
    ClearPosition();
    return;
  }
  while (!CurrentQualifies()) {
    if (filter_set_.active) RemoveFromKeyList(current_.data());
    if (!StepIndex(forward)) {
      // Nothing qualifies further on: the nearest qualifying record the other
      // way, standing at the end.
      while (!CurrentQualifies()) {
        if (!StepIndex(!forward)) {
          ClearPosition();
          return;
        }
        LoadCurrentRecord(back);
      }
      if (forward) {
        eof_ = true;
      } else {
        bof_ = true;
      }
      return;
    }
    LoadCurrentRecord(dir);
  }
}

// The first (last) key of the optimised filter's key list; a table change
// during the seek rebuilds the list and tries again.
bool TDataCursor::GoKeyListEdge(bool last) {
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    if (filter_set_.key_list.empty()) break;
    refreshed_ = false;
    const bool found = SeekListedKey((last ? filter_set_.key_list.back() : filter_set_.key_list.front()).key.data());
    if (!refreshed_) {
      if (!found) {
        ClearPosition();
        return false;
      }
      bof_ = eof_ = false;
      filter_set_.key_list_pos = last ? int64_t(filter_set_.key_list.size()) - 1 : 0;
      return true;
    }
    BuildKeyList();
  }
  ClearPosition();
  return false;
}

// Makes the entry at `p`, found at one end of the index or range, current
// when it lies inside the range; with filters the cursor then moves on, in
// the given direction, to the first entry whose record they show.
bool TDataCursor::TakeEdgeEntry(const BTreePosition& p, bool forward) {
  const uint16_t kl = keys_->KeyLength();
  const int32_t rec = tree_->ReadEntry(p, scratch_key_.data());
  if (range_active_ && (keys_->CompareKeys(scratch_key_.data(), range_start_.data(), kl) < 0 ||
                        keys_->CompareKeys(scratch_key_.data(), range_end_.data(), kl) > 0)) {
    ClearPosition();
    return false;
  }
  pos_ = p;
  pos_pending_ = false;
  logical_pos_ = p.record_number;
  phys_rec_ = rec;
  std::memcpy(current_key_.data(), scratch_key_.data(), kl);
  if (filter_set_.active && !filter_set_.visible.IsSet(rec) && !StepIndex(forward)) {
    ClearPosition();
    return false;
  }
  bof_ = eof_ = false;
  if (filter_set_.active) {
    // The first shown record, or the last: its place among them is known.
    if (forward) {
      SetRank(1);
    } else if (filter_set_.visible_exact) {
      SetRank(filter_set_.filtered_count);
    }
  }
  return true;
}

bool TDataCursor::GoFirstEntry() {
  on_crack_ = false;
  on_crack_back_ = false;
  if (index_no_ == kPhysicalOrder) {
    uint32_t n = 0;
    if (!NextNaturalSlot(n, true)) {
      ClearPosition();
      return false;
    }
    phys_rec_ = int32_t(n);
    logical_pos_ = 1;
    bof_ = eof_ = false;
    return true;
  }
  if (!tree_) {
    // No index chosen yet (a cursor opened for repair).
    ClearPosition();
    return false;
  }
  if (HasKeyList()) return GoKeyListEdge(false);
  BTreePosition p;
  const uint16_t kl = keys_->KeyLength();
  if (range_active_) {
    bool found = false;
    if (!tree_->SeekKey(range_start_.data(), kl, PageSearch::kLowBound, p, found)) {
      ClearPosition();
      return false;
    }
  } else if (!tree_->First(p)) {
    ClearPosition();
    return false;
  }
  return TakeEdgeEntry(p, true);
}

bool TDataCursor::GoLastEntry() {
  on_crack_ = false;
  on_crack_back_ = false;
  if (index_no_ == kPhysicalOrder) {
    uint32_t n = PhysicalSlotCount() + 1;
    if (!NextNaturalSlot(n, false)) {
      ClearPosition();
      return false;
    }
    phys_rec_ = int32_t(n);
    logical_pos_ = filter_set_.active ? filter_set_.filtered_count : int64_t(table_->GetRecordCount());
    bof_ = eof_ = false;
    return true;
  }
  if (!tree_) {
    // No index chosen yet (a cursor opened for repair).
    ClearPosition();
    return false;
  }
  if (HasKeyList()) return GoKeyListEdge(true);
  BTreePosition p;
  const uint16_t kl = keys_->KeyLength();
  if (range_active_) {
    bool found = false;
    if (!tree_->SeekKey(range_end_.data(), kl, PageSearch::kHighBound, p, found)) {
      ClearPosition();
      return false;
    }
    tree_->ReadEntry(p, scratch_key_.data());
    if (keys_->CompareKeys(scratch_key_.data(), range_end_.data(), kl) > 0 && !tree_->Prior(p)) {
      ClearPosition();
      return false;
    }
  } else if (!tree_->Last(p)) {
    ClearPosition();
    return false;
  }
  return TakeEdgeEntry(p, false);
}

void TDataCursor::MoveBy(int32_t count) {
  if (count == 0) return;
  const bool forward = count > 0;
  const uint32_t steps = forward ? uint32_t(count) : uint32_t(-(int64_t(count)));
  if (index_no_ == kPhysicalOrder) {
    if (GetRecordCount() == 0 || phys_rec_ == 0) {
      if (GetRecordCount() == 0) ClearPosition();
      return;
    }
    uint32_t n = uint32_t(phys_rec_);
    if (!NextNaturalSlot(n, forward, steps)) {
      eof_ = forward;
      bof_ = !forward;
      return;
    }
    phys_rec_ = int32_t(n);
    if (logical_pos_ > 0) logical_pos_ = forward ? logical_pos_ + steps : logical_pos_ - int64_t(steps);
    return;
  }
  if (HasKeyList()) {
    for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
      const int64_t last = int64_t(filter_set_.key_list.size()) - 1;
      if (last < 0) {
        ClearPosition();
        return;
      }
      int64_t target = forward ? filter_set_.key_list_pos + int64_t(steps) : filter_set_.key_list_pos - int64_t(steps);
      bool clamped_low = false, clamped_high = false;
      if (target < 0) {
        target = 0;
        clamped_low = true;
      } else if (target > last) {
        target = last;
        clamped_high = true;
      }
      refreshed_ = false;
      bool found = TakeListedEntry(target, forward ? ReadDirection::kForward : ReadDirection::kBackward);
      if (!found && !refreshed_) {
        ResolvePosition();
        found = !refreshed_ && (StepToListedKey(target) ||
                                (!refreshed_ && SeekListedKey(filter_set_.key_list[size_t(target)].key.data())));
      }
      if (refreshed_) {
        BuildKeyList();
        continue;
      }
      if (!found) {
        ClearPosition();
        return;
      }
      filter_set_.key_list_pos = target;
      bof_ = clamped_low;
      eof_ = clamped_high;
      return;
    }
    ClearPosition();
    return;
  }
  if (GetRecordCount() == 0 && !filter_set_.active) {
    ClearPosition();
    return;
  }
  ResolvePosition();
  if (!pos_.Valid()) return;
  for (uint32_t i = 0; i < steps; ++i) {
    if (StepIndex(forward)) {
      bof_ = eof_ = false;
      continue;
    }
    // At the end: stay when the entry still qualifies, else one step back.
    bool stays = filter_set_.active ? filter_set_.visible.IsSet(phys_rec_) : true;
    if (!stays && !StepIndex(!forward)) {
      ClearPosition();
      return;
    }
    eof_ = forward;
    bof_ = !forward;
    return;
  }
}

// ---------------------------------------------------------------------------
// Positioning

void TDataCursor::SetToBegin() {
  if (auto* r = Remote()) return r->SetToBegin(*this);
  if (!open_) return;
  ReadScope scope(this);
  WithRestart([&] {
    if (GoFirstEntry()) {
      LoadCurrentRecord(ReadDirection::kForward);
      SettlePosition(0);
    }
    if (!(bof_ && eof_)) {
      bof_ = true;
      eof_ = false;
    }
    return true;
  });
}

void TDataCursor::SetToEnd() {
  if (auto* r = Remote()) return r->SetToEnd(*this);
  if (!open_) return;
  ReadScope scope(this);
  // Standing on the record this cursor appended as its index's last entry,
  // with nothing changed since (the table's counters as the append left
  // them), the cursor is at the end already: the last entry is that record,
  // whose key and bytes it holds. Only the end is marked, as below.
  if (tree_ && table_ && pos_pending_ && !bof_ && !eof_ && !has_computed_ && !range_active_ && !filter_set_.active &&
      !HasKeyList() && index_no_ < kIndexSlotCount &&
      tree_->AppendedLast(
          phys_rec_, {table_->GetDataChangeCount(), table_->GetIndexChangeCount(), table_->GetBlobChangeCount()})) {
    on_crack_ = on_crack_back_ = false;
    eof_ = true;
    return;
  }
  WithRestart([&] {
    if (GoLastEntry()) {
      LoadCurrentRecord(ReadDirection::kBackward);
      SettlePosition(2);
    }
    if (!(bof_ && eof_)) {
      eof_ = true;
      bof_ = false;
    }
    return true;
  });
}

bool TDataCursor::SetToRecNo(int32_t rec_no) {
  if (auto* r = Remote()) return r->SetToRecNo(*this, rec_no);
  if (!open_) return false;
  ReadScope scope(this);
  return WithRestart([&] {
    MoveToLogicalRecord(rec_no);
    if (bof_ && eof_) return false;
    const bool past = eof_ && GetRecordNumber() != rec_no;
    LoadCurrentRecord(ReadDirection::kForward);
    SettlePosition(0);
    return !past && !(bof_ && eof_) && GetRecordNumber() == rec_no;
  });
}

bool TDataCursor::SetToBookmark(const uint8_t* bookmark, bool nearest, bool no_sync) {
  if (auto* r = Remote()) return r->SetToBookmark(*this, bookmark, nearest, no_sync);
  if (!open_ || !bookmark) return false;
  auto body = [&] {
    if (index_no_ == kPhysicalOrder) {
      MoveToPhysicalRecord(GetI32(bookmark));
    } else {
      std::memcpy(search_key_.data(), bookmark, keys_->KeyLength());
      SeekKey(search_key_.data(), nearest);
    }
    LoadCurrentRecord(ReadDirection::kForward);
    SettlePosition(0);
    if (nearest) return true;
    if (bof_ && eof_) return false;
    if (index_no_ == kPhysicalOrder) return phys_rec_ == GetI32(bookmark);
    return keys_->CompareKeys(current_key_.data(), bookmark, keys_->KeyLength()) == 0;
  };
  if (no_sync) {
    ++read_nesting_;
    struct Undo {
      int& n;
      ~Undo() { --n; }
    } undo{read_nesting_};
    return WithRestart(body);
  }
  ReadScope scope(this);
  return WithRestart(body);
}

void TDataCursor::SetToCursor(TDataCursor& other) {
  if (auto* r = Remote()) return r->SetToCursor(*this, other);
  if (!open_ || !other.open_) return;
  ReadScope scope(this);
  const bool found = WithRestart([&] {
    if (other.phys_rec_ == 0 || (other.bof_ && other.eof_)) {
      ClearPosition();
      return false;
    }
    if (index_no_ == kPhysicalOrder) {
      MoveToPhysicalRecord(other.phys_rec_);
      LoadCurrentRecord(ReadDirection::kForward);
      return phys_rec_ == other.phys_rec_ && current_[0] == kRecordActive;
    }
    keys_->BuildKey(other.current_.data(), search_key_.data());
    if (!SeekExactKey(search_key_.data())) return false;
    LoadCurrentRecord(ReadDirection::kForward);
    return true;
  });
  if (!found) RaiseError(KVDB_RECNOTFOUND, NameArgs());
  bof_ = other.bof_;
  eof_ = other.eof_;
}

void TDataCursor::Reposition() {
  if (!open_ || Remote()) return;
  // A neighbour the cursor still owes from an earlier re-positioning stays
  // owed while the cursor comes back to it.
  const bool owed = on_crack_, owed_back = on_crack_back_;
  if (index_no_ == kPhysicalOrder) {
    logical_pos_ = 0;
    const int32_t was = phys_rec_;
    uint32_t n = phys_rec_ > 0 ? uint32_t(phys_rec_) - 1 : 0;
    if (n > PhysicalSlotCount()) n = PhysicalSlotCount();
    uint32_t m = n;
    if (NextNaturalSlot(m, true)) {
      phys_rec_ = int32_t(m);
    } else {
      m = n + 1;
      if (NextNaturalSlot(m, false)) {
        phys_rec_ = int32_t(m);
      } else {
        ClearPosition();
        return;
      }
    }
    LoadCurrentRecord(ReadDirection::kForward);
    SettlePosition(0);
    // The slot's record is gone and the cursor stands on a neighbour: the
    // next step in that neighbour's direction must deliver it, not pass it by.
    const bool moved = was > 0 && !bof_ && !eof_ && phys_rec_ != was;
    const bool same = was > 0 && !bof_ && !eof_ && phys_rec_ == was;
    on_crack_ = (moved && phys_rec_ > was) || (same && owed);
    on_crack_back_ = (moved && phys_rec_ < was) || (same && owed_back);
    return;
  }
  if (!tree_) return;
  const bool empty = bof_ && eof_ && phys_rec_ == 0;
  if (empty) {
    // Standing nowhere: the table may have records now.
    if (GoFirstEntry()) {
      LoadCurrentRecord(ReadDirection::kForward);
      SettlePosition(0);
      if (!(bof_ && eof_)) {
        bof_ = true;
        eof_ = false;
      }
    }
    return;
  }
  keys_->BuildKey(current_.data(), search_key_.data());
  const uint16_t kl = keys_->KeyLength();
  // A copy of the key (the seek reuses its room), on the stack unless long:
  // every posted record comes here.
  uint8_t short_key[256];
  std::vector<uint8_t> long_key;
  const uint8_t* wanted = short_key;
  if (kl <= sizeof short_key) {
    std::memcpy(short_key, search_key_.data(), kl);
  } else {
    long_key.assign(search_key_.begin(), search_key_.begin() + kl);
    wanted = long_key.data();
  }
  SeekKey(search_key_.data(), true, true);
  LoadCurrentRecord(ReadDirection::kForward);
  SettlePosition(0);
  // The record is gone and the cursor stands on its successor: a following
  // forward step must not pass that record by.
  const bool placed = !bof_ && !eof_ && HasPosition();
  const int side = placed ? keys_->CompareKeys(current_key_.data(), wanted, kl) : 0;
  on_crack_ = side > 0 || (placed && side == 0 && owed);
  on_crack_back_ = side < 0 || (placed && side == 0 && owed_back);
}

// ---------------------------------------------------------------------------
// Reading

uint16_t TDataCursor::GetCurRecord(uint8_t* buffer, bool lock) {
  if (auto* r = Remote()) return r->GetCurRecord(*this, buffer, lock);
  if (!open_) return CopyOut(buffer, KVDB_NOCURRREC);
  ReadScope scope(this);
  on_crack_ = false;  // the caller now holds the record the cursor stands on
  on_crack_back_ = false;
  if (lock && !(bof_ && eof_) && phys_rec_ > 0) {
    TDataSession* s = GetSession();
    const bool optimistic = s && s->LockProtocol() == lpOptimistic;
    LoadCurrentRecord(ReadDirection::kNone);
    std::memcpy(old_image_.data(), current_.data(), record_size_);
    const int32_t rec = phys_rec_;
    if (optimistic) {
      if ((buffer && RecordHashOf(buffer) != RecordHashOf(old_image_.data())) || current_[0] != kRecordActive)
        RaiseError(KVDB_KEYORRECDELETED, NameArgs());
    } else {
      LockRecord(rec);
      if (!exclusive_) {
        // Read again under the lock: what another session wrote before we
        // held it decides the conflict.
        phys_rec_ = rec;
        LoadCurrentRecord(ReadDirection::kNone);
        if ((buffer && RecordHashOf(buffer) != RecordHashOf(current_.data())) || current_[0] != kRecordActive) {
          try {
            UnlockRecord(rec);
          } catch (...) {
          }
          RaiseError(KVDB_KEYORRECDELETED, NameArgs());
        }
        std::memcpy(old_image_.data(), current_.data(), record_size_);
      }
    }
  } else {
    WithRestart([&] {
      LoadCurrentRecord(ReadDirection::kNone);
      SettlePosition(0);
      return true;
    });
  }
  uint16_t status = 0;
  if (bof_ && eof_) {
    status = KVDB_NOCURRREC;
  } else if (bof_) {
    status = KVDB_BOF;
  } else if (eof_) {
    status = KVDB_EOF;
  }
  return CopyOut(buffer, status);
}

uint16_t TDataCursor::CloneCurRecord(uint8_t* buffer) {
  if (auto* r = Remote()) return r->CloneCurRecord(*this, buffer);
  if (!open_) return CopyOut(buffer, KVDB_NOCURRREC);
  ReadScope scope(this);
  WithRestart([&] {
    LoadCurrentRecord(ReadDirection::kNone);
    SettlePosition(0);
    return true;
  });
  if (bof_ && eof_) return CopyOut(buffer, KVDB_NOCURRREC);
  if (!buffer) return 0;
  ClearRecordBuffer(buffer);
  for (const FieldDescriptor& f : fields_) {
    const uint8_t* src = current_.data() + f.offset;
    if (src[0] == 0) continue;
    if (f.data_type == dtInteger && f.sub_type == dstAutoInc) continue;
    if (f.data_type == dtBlob) {
      // The copy gets BLOB buffers of its own with the same contents.
      std::vector<uint8_t> contents;
      ReadWholeBlob(f.number, current_.data(), false, contents);
      SetFieldValue(f.number, buffer, false, true, nullptr);
      OpenBlob(f.number, buffer, {.no_request = true, .temporary = true, .mode = kBlobWrite});
      if (!contents.empty()) PutBlob(f.number, buffer, false, uint32_t(contents.size()), contents.data(), 0);
      continue;
    }
    std::memcpy(buffer + f.offset, src, size_t(f.physical_size) + 1u);
  }
  return 0;
}

uint16_t TDataCursor::GetNextRecord(uint8_t* buffer) {
  if (auto* r = Remote()) return r->GetNextRecord(*this, buffer);
  if (!open_) return CopyOut(buffer, KVDB_EOF);
  if (StepInCache(true)) return CopyOut(buffer, 0);
  ReadScope scope(this);
  const uint16_t status = WithRestart(
      [&]() -> uint16_t {
        on_crack_back_ = false;
        if (bof_) {
          GoFirstEntry();
        } else if (on_crack_ && !eof_) {
          on_crack_ = false;  // the record after the vanished one is the next
        } else {
          MoveBy(1);
        }
        if (!eof_) {
          LoadCurrentRecord(ReadDirection::kForward);
          SettlePosition(0);
        }
        return eof_ ? KVDB_EOF : uint16_t(0);
      },
      1);
  return CopyOut(buffer, status);
}

uint16_t TDataCursor::GetNextGatheredRecord(uint8_t* buffer) {
  if (!Remote() && open_ && read_nesting_ > 0 && StepInCache(true, true)) return CopyOut(buffer, 0);
  return GetNextRecord(buffer);
}

uint16_t TDataCursor::GetPriorRecord(uint8_t* buffer) {
  if (auto* r = Remote()) return r->GetPriorRecord(*this, buffer);
  if (!open_) return CopyOut(buffer, KVDB_BOF);
  if (StepInCache(false)) return CopyOut(buffer, 0);
  ReadScope scope(this);
  const uint16_t status = WithRestart(
      [&]() -> uint16_t {
        on_crack_ = false;
        if (on_crack_back_ && !bof_) {
          on_crack_back_ = false;  // the record before the vanished one is the prior
        } else if (eof_) {
          GoLastEntry();
        } else {
          MoveBy(-1);
        }
        if (!bof_) {
          LoadCurrentRecord(ReadDirection::kBackward);
          SettlePosition(2);
        }
        return bof_ ? KVDB_BOF : uint16_t(0);
      },
      -1);
  return CopyOut(buffer, status);
}

// ---------------------------------------------------------------------------
// Records read ahead of a walk

bool TDataCursor::CollectIndexEntries(const uint8_t* from, bool after, const uint8_t* to, uint32_t most, bool past,
                                      std::vector<uint32_t>& numbers, uint8_t* last) {
  if (remote_ || !open_ || !tree_ || !from || !to || most == 0) return false;
  const uint16_t kl = keys_->KeyLength();
  const size_t kept = numbers.size();
  ReadScope scope(this);
  return WithRestart([&]() -> bool {
    // A restarted step collects afresh.
    numbers.resize(kept);
    BTreePosition p;
    bool equal = false;
    if (!tree_->SeekKey(from, kl, PageSearch::kLowBound, p, equal)) return false;
    uint32_t taken = 0;
    bool full = false;
    // The walk goes up the index: once a key lies past `from`, every later
    // one does.
    bool past_from = false;
    auto visit = [&](int32_t number, const uint8_t* key) {
      if (!past_from) {
        const int side = keys_->CompareKeys(key, from, kl);
        if (side < 0 || (after && side == 0)) return BTreeIndex::WalkStep::kGoOn;
        past_from = true;
      }
      if (keys_->CompareKeys(key, to, kl) > 0) {
        if (past && number > 0) numbers.push_back(uint32_t(number));
        return BTreeIndex::WalkStep::kStop;
      }
      if (taken == most) {
        full = true;
        return BTreeIndex::WalkStep::kStop;
      }
      if (number > 0) numbers.push_back(uint32_t(number));
      std::memcpy(last, key, kl);
      ++taken;
      return BTreeIndex::WalkStep::kGoOn;
    };
    std::vector<uint8_t> key(kl);
    const int32_t first = tree_->ReadEntry(p, key.data());
    if (visit(first, key.data()) == BTreeIndex::WalkStep::kStop) return full;
    tree_->Walk(p, true, visit);
    return full;
  });
}

size_t TDataCursor::CollectKeyEntries(size_t first, size_t count, const uint8_t* keys, uint32_t most,
                                      std::vector<uint32_t>& numbers, std::vector<size_t>* found) {
  if (remote_ || !open_ || !tree_ || first >= count || most == 0) return first;
  const size_t kept = numbers.size();
  ReadScope scope(this);
  return WithRestart([&]() -> size_t {
    // A restarted step collects afresh.
    numbers.resize(kept);
    if (found) found->resize(kept);
    return tree_->FindSortedKeys(first, count, keys, most, numbers, found);
  });
}

bool TDataCursor::TakeKeyedRecord(const uint8_t* key, int32_t number, uint8_t* record_out, const uint8_t* field_image,
                                  uint16_t field_offset, uint16_t field_bytes) {
  if (remote_ || !open_ || !tree_ || !key || number <= 0 || HasKeyList() || range_active_) return false;
  const uint16_t kl = keys_->KeyLength();
  if (uint32_t(number) > PhysicalSlotCount() || (filter_set_.active && !filter_set_.visible.IsSet(number)))
    return false;
  ReadScope scope(this);
  refreshed_ = false;
  phys_rec_ = number;
  pos_ = BTreePosition();
  pos_pending_ = true;
  LoadCurrentRecord(ReadDirection::kNone);
  // The record must still be live and carry the key: a change not yet seen
  // when the index was walked leaves the position to a search.
  bool same = !refreshed_ && current_[0] == kRecordActive;
  if (same && field_image) {
    same = size_t(field_offset) + field_bytes <= current_.size() &&
           std::memcmp(current_.data() + field_offset, field_image, field_bytes) == 0;
  } else if (same) {
    keys_->BuildKey(current_.data(), scratch_key_.data());
    same = keys_->CompareKeys(scratch_key_.data(), key, kl) == 0;
  }
  if (refreshed_) {
    refreshed_ = false;
    CacheTableCounters();
    RefreshRangeAndFilters();
  }
  if (!same) {
    ClearPosition();
    return false;
  }
  std::memcpy(current_key_.data(), key, kl);
  StandOnTakenRecord(record_out);
  return true;
}

bool TDataCursor::TakeHeldRecord(int32_t number, const uint8_t* field_image, uint16_t field_offset,
                                 uint16_t field_bytes, uint8_t* record_out) {
  if (remote_ || !open_ || !tree_ || !table_ || read_nesting_ <= 0 || number <= 0 || HasKeyList() || range_active_ ||
      filter_set_.active)
    return false;
  TDataFile* data = table_->DataFile();
  const uint32_t size = std::min<uint32_t>(record_size_, data->GetRecordSize());
  if (uint32_t(field_offset) + field_bytes > size) return false;
  // No load and no system call: under the held read the image in memory is
  // the record as it stands (the cache's, the held window's or the last
  // gather's). It must be live and carry the key.
  const uint8_t* image = data->RecordInMemory(uint32_t(number));
  if (!image) image = data->GatheredRecord(uint32_t(number));
  if (!image || image[0] != kRecordActive || std::memcmp(image + field_offset, field_image, field_bytes) != 0)
    return false;
  AdoptRecordImage(image, number, size);
  // Placed by key, as TakeKeyedRecord places it: the index is looked up
  // only when a step or a count needs it.
  keys_->BuildKey(current_.data(), current_key_.data());
  pos_ = BTreePosition();
  pos_pending_ = true;
  StandOnTakenRecord(record_out);
  return true;
}

void TDataCursor::GatherRecords(std::vector<uint32_t>& numbers, uint32_t image_bytes) {
  if (remote_ || !open_ || !table_) return;
  // A gather of nothing lets the images of the last one go.
  if (numbers.empty()) {
    table_->DataFile()->GatherBuffers(this, numbers, image_bytes);
    return;
  }
  ReadScope scope(this);
  WithRestart([&]() -> int {
    table_->DataFile()->GatherBuffers(this, numbers, image_bytes);
    return 0;
  });
}

void TDataCursor::GatherShownAhead(uint32_t most) {
  if (remote_ || !open_ || !table_ || most == 0 || index_no_ != kPhysicalOrder || !filter_set_.active) return;
  const uint32_t slots = PhysicalSlotCount();
  gather_numbers_.clear();
  uint32_t n = phys_rec_ > 0 ? uint32_t(phys_rec_) : 0;
  while (gather_numbers_.size() < most && filter_set_.visible.FindNext(n) && n <= slots) gather_numbers_.push_back(n);
  GatherRecords(gather_numbers_);
}

// ---------------------------------------------------------------------------
// Numbers, counts and bookmarks

int32_t TDataCursor::GetRecordNumber() const {
  if (remote_) return open_ ? remote_state_.record_number : 0;
  if (!open_ || GetRecordCount() == 0) return 0;
  if (index_no_ == kPhysicalOrder) {
    if (logical_pos_ > 0) return int32_t(std::min<int64_t>(logical_pos_, INT32_MAX));
    // Re-positioned: the shown records up to this one, from the bitmap.
    if (!filter_set_.active || phys_rec_ <= 0 || (bof_ && eof_) || !filter_set_.visible.IsSet(phys_rec_)) return 0;
    const uint32_t* words = filter_set_.visible.Words();
    const uint32_t bits = uint32_t(phys_rec_);
    uint64_t n = 0;
    for (uint32_t w = 0; w < (bits - 1) / 32; ++w) n += uint32_t(__builtin_popcount(words[w]));
    const uint32_t tail = bits - ((bits - 1) / 32) * 32;  // 1..32 bits of the last word
    const uint32_t mask = tail == 32 ? ~0u : (1u << tail) - 1u;
    n += uint32_t(__builtin_popcount(words[(bits - 1) / 32] & mask));
    return int32_t(std::min<uint64_t>(n, INT32_MAX));
  }
  if (HasKeyList()) return int32_t(filter_set_.key_list_pos + 1);
  if (FilteredRankApplies()) {
    if ((bof_ && eof_) || !HasPosition()) return 0;
    int64_t rank = KnownRank();
    if (rank == 0) {
      // Counted only when asked, and kept until the position or the shown
      // records change. Inside an operation the operation's own restart
      // covers a refresh met while counting.
      TDataCursor* self = const_cast<TDataCursor*>(this);
      if (read_nesting_ > 0) {
        rank = self->CountRank();
      } else {
        ReadScope scope(self);
        rank = self->WithRestart([self] { return self->CountRank(); });
      }
    }
    return rank > 0 && rank <= INT32_MAX ? int32_t(rank) : 0;
  }
  if (logical_pos_ <= 0) {
    // A lookup by key leaves its place uncounted: counted now, and kept
    // until the cursor moves.
    if ((bof_ && eof_) || !HasPosition() || !tree_ || keys_->Setup().no_subtree_counts) return 0;
    TDataCursor* self = const_cast<TDataCursor*>(this);
    if (read_nesting_ > 0) {
      self->CountPlace();
    } else {
      ReadScope scope(self);
      self->WithRestart([self] {
        self->CountPlace();
        return 0;
      });
    }
    if (logical_pos_ <= 0) return 0;
  }
  const int64_t first = range_first_ > 0 ? range_first_ : 1;
  const int64_t n = logical_pos_ - first + 1;
  return n > 0 && n <= INT32_MAX ? int32_t(n) : 0;
}

int32_t TDataCursor::GetPhysicalRecordNumber() const {
  if (remote_) return open_ ? remote_state_.physical_record_number : 0;
  if (!open_ || GetRecordCount() == 0) return 0;
  return phys_rec_;
}

int32_t TDataCursor::GetRecordCount() const {
  if (remote_) return open_ ? remote_state_.record_count : 0;
  if (!open_ || !table_) return 0;
  if (filter_set_.active) return int32_t(std::clamp<int64_t>(filter_set_.filtered_count, 0, INT32_MAX));
  if (index_no_ == kPhysicalOrder || !range_active_) return int32_t(table_->GetRecordCount());
  if (range_first_ <= 0 || range_last_ <= 0 || range_last_ < range_first_) return 0;
  return int32_t(std::min<int64_t>(range_last_ - range_first_ + 1, INT32_MAX));
}

uint16_t TDataCursor::GetBookmarkSize() const {
  return index_no_ == kPhysicalOrder || index_no_ >= kIndexSlotCount ? 4 : keys_->KeyLength();
}

void TDataCursor::GetBookmark(uint8_t* target) const {
  if (!target) return;
  if (remote_) {
    const size_t size = GetBookmarkSize();
    const size_t n = std::min(size, remote_state_.bookmark.size());
    if (n != 0) std::memcpy(target, remote_state_.bookmark.data(), n);
    std::memset(target + n, 0, size - n);
    return;
  }
  if (index_no_ == kPhysicalOrder || index_no_ >= kIndexSlotCount) {
    PutI32(target, (bof_ && eof_) ? 0 : phys_rec_);
    return;
  }
  const uint16_t kl = keys_->KeyLength();
  if (!HasPosition() || (bof_ && eof_)) {
    std::memset(target, 0, kl);
  } else {
    std::memcpy(target, current_key_.data(), kl);
  }
}

void TDataCursor::ClearBookmark(uint8_t* target) const {
  if (target) std::memset(target, 0, GetBookmarkSize());
}

int TDataCursor::CompareBookmarks(const uint8_t* a, const uint8_t* b) const {
  if (index_no_ == kPhysicalOrder || index_no_ >= kIndexSlotCount) {
    const int32_t x = GetI32(a), y = GetI32(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return keys_->CompareKeys(a, b, keys_->KeyLength());
}

void TDataCursor::SyncPosition(const uint8_t* bookmark, bool bof, bool eof) {
  if (position_synced_ || !open_ || !bookmark) return;
  position_synced_ = true;
  const uint16_t size = GetBookmarkSize();
  std::vector<uint8_t>& own = scratch_key_;
  if (own.size() < size) own.resize(size);
  GetBookmark(own.data());
  if (std::memcmp(own.data(), bookmark, size) != 0) SetToBookmark(bookmark, true, false);
  bof_ = bof;
  eof_ = eof;
}

}  // namespace kvdb

// The filters of one cursor and what they leave visible.
//
// A TDataCursor owns one FilterSet. The set holds the filter list, the bitmap
// of the records the active filters and the range show, the count of those
// records, the optimised filter's sorted key list and the cursor's place
// among the shown records. The cursor's filter operations (cursor_filters.cpp)
// and its filtered steps (cursor_navigation.cpp, cursor_search.cpp) keep it;
// nothing else reaches it.
//
// Invariants:
//   - `visible` has one bit per physical record slot; a set bit is a record
//     every active filter (and the range, when one is active) shows. It means
//     nothing while `active` is false.
//   - `filtered_count` is the number of shown records; `visible_exact` says it
//     equals the bits set in `visible` (not cut down to the header's record
//     count).
//   - Every change of `visible` or of `filtered_count` moves `stamp` on
//     (Touch). A rank belongs to the record, the index and the stamp it was
//     taken under, and is void under any other.
//   - `key_list` is sorted by the key of index `key_list_index` and names
//     only shown records; it is empty when no optimised filter built one.
//     `key_list_pos` is the current entry's place in it (1-based, 0: none).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/base_objects.h"

namespace kvdb {

class TFilter;
struct FilterWorkspace;

// One entry of the optimised filter's sorted key list.
struct KeyListEntry {
  std::vector<uint8_t> key;
  int32_t record = 0;  // the physical record the key was built from
};

class FilterSet {
 public:
  FilterSet();
  ~FilterSet();
  FilterSet(const FilterSet&) = delete;
  FilterSet& operator=(const FilterSet&) = delete;

  // The filters in the order they were added (at most 64).
  std::vector<std::unique_ptr<TFilter>> list;
  // Whether any filter of the list is active.
  bool active = false;
  TRecordsBitmap visible;
  // The records inside the active range, for natural order.
  TRecordsBitmap range_bitmap;
  int64_t filtered_count = 0;
  bool visible_exact = false;
  double last_activation_seconds = 0;

  // ---- the stamp of the visible bitmap and the place among shown records ----
  // In index order with filters the current record's place among the shown
  // records (1-based) is kept while steps move one shown record at a time,
  // and counted on demand after any other move.
  struct Rank {
    int64_t rank = 0;
    int32_t phys = 0;
    uint8_t index = 128;
    uint64_t stamp = 0;
  };
  uint64_t stamp = 1;
  void Touch() { ++stamp; }
  // The rank kept for record `phys` of index `index`, 0 when none applies.
  int64_t KnownRank(uint8_t index, int32_t phys) const {
    if (rank_.rank <= 0 || rank_.stamp != stamp || rank_.index != index || rank_.phys != phys || phys == 0) return 0;
    return rank_.rank;
  }
  // Keeps `rank` for record `phys` of index `index`; a rank below 1 or no
  // record forgets it.
  void SetRank(int64_t rank, int32_t phys, uint8_t index) {
    rank_ = rank <= 0 || phys == 0 ? Rank() : Rank{rank, phys, index, stamp};
  }

  // ---- the optimised filter's key list ----
  std::vector<KeyListEntry> key_list;
  uint8_t key_list_index = 128;
  int64_t key_list_pos = 0;
  bool HasKeyListFor(uint8_t index) const { return !key_list.empty() && key_list_index == index; }

  // Scratch of filter evaluation (column source, record and key buffers),
  // made on first use.
  std::shared_ptr<FilterWorkspace> work;

 private:
  Rank rank_;
};

}  // namespace kvdb

// Full-text keys that a transaction has collected but not yet put into index
// 31. Every record a transaction appends or changes gives a handful of keys,
// one per distinct word; inserted one by one they land all over the tree.
// Collected here and inserted in key order, neighbouring keys go into the
// same leaf while it is still in the cache.
//
// The batch belongs to the table (the transaction's part of it), not to the
// cursor that filled it: it is put into the index when the transaction
// commits (a failure there fails the commit, which rolls back whole), when it
// grows past its limit, and before anyone reads index 31 or removes a key
// that may still be in it. A rollback drops it unapplied.
//
// Keys the transaction removes (the words of deleted records) are collected
// the same way and removed in key order, one descent per leaf, before the
// collected keys are inserted: a key removed and then added again comes out
// present, a key added and then removed is dropped from the adds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/cursor/btree.h"
#include "engine/cursor/index_key.h"
#include "engine/storage/open_table.h"

namespace kvdb {

class TTextKeyBatch final : public TDataTable::DeferredIndexWork {
 public:
  // `keys` is the full-text index's setup (copied: the cursor that made the
  // batch may close before the commit).
  TTextKeyBatch(TIndexFile* file, const IndexKeys& keys);

  void Add(const uint8_t* key, int32_t record_number, int32_t record_id);
  // Drops a key collected earlier; false when the batch does not hold it.
  bool Remove(const uint8_t* key);
  // Whether a key of the record with this ID may be in the batch.
  bool MayHold(int32_t record_id) const {
    return !entries_.empty() && record_id >= low_id_ && record_id <= high_id_;
  }
  bool Empty() const { return entries_.empty() && removals_.empty(); }
  size_t Count() const { return entries_.size(); }
  bool Full() const { return entries_.size() + removals_.size() >= Limit(); }

  // Collects the removal of a key the index may hold (absent keys are passed
  // over when it is applied). A key still among the collected adds is
  // dropped there instead.
  void RemoveLater(const uint8_t* key, int32_t record_id);
  // Whether a removal of a key of the record with this ID may be collected.
  bool MayRemove(int32_t record_id) const {
    return !removals_.empty() && record_id >= removal_low_id_ && record_id <= removal_high_id_;
  }
  size_t RemovalCount() const { return removals_.size(); }
  // Removes the collected removals from the index in key order. On a failure
  // they all stay collected (removing a key twice changes nothing).
  void ApplyRemovals();

  // Applies the removals, then inserts every key in key order and empties
  // the batch. On a failure the keys not yet inserted stay collected.
  void Apply() override;

  // Keys a batch holds before it is put into the index (bounds its memory).
  static size_t Limit();
  static void SetLimit(size_t keys);  // 0 restores the default

 private:
  struct Entry {
    uint8_t key[kFullTextKeySize];
    int32_t record_number;
  };
  // Puts the entries in the order of the index's comparison.
  void SortInIndexOrder();
  IndexKeys keys_;
  BTreeIndex tree_;
  struct Removal {
    uint8_t key[kFullTextKeySize];
  };
  std::vector<Entry> entries_;
  int32_t low_id_ = 0;
  int32_t high_id_ = 0;
  std::vector<Removal> removals_;
  int32_t removal_low_id_ = 0;
  int32_t removal_high_id_ = 0;
};

}  // namespace kvdb

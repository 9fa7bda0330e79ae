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
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/large_memory.h"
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
  bool MayHold(int32_t record_id) const { return !entries_.empty() && record_id >= low_id_ && record_id <= high_id_; }
  bool Empty() const { return Count() == 0 && removals_.empty(); }
  size_t Count() const { return entries_.size() - dropped_; }
  bool Full() const {
    const size_t limit = Limit();
    return entries_.size() + removals_.size() >= limit ||
           WordCount() >= std::max(limit / 16, std::min<size_t>(limit, 4096));
  }
  size_t WordCount() const { return heads_.size() / kHeadSize; }

  // Collects the removal of a key the index may hold (absent keys are passed
  // over when it is applied). A key still among the collected adds is
  // dropped there instead.
  void RemoveLater(const uint8_t* key, int32_t record_id);
  // Whether a removal of a key of the record with this ID may be collected.
  bool MayRemove(int32_t record_id) const {
    return !removals_.empty() && record_id >= removal_low_id_ && record_id <= removal_high_id_;
  }
  size_t RemovalCount() const { return removals_.size(); }
  // The room the collected keys and removals hold (tests and statistics).
  size_t EntryRoom() const { return entries_.capacity(); }
  size_t RemovalRoom() const { return removals_.capacity(); }
  // The most scratch memory a sort of the collected keys took (tests and
  // statistics).
  size_t SortScratchBytes() const { return sort_scratch_bytes_; }
  // The scratch the index's run merges keep between batches.
  size_t RunScratchBytes() const { return tree_.RunScratchBytes(); }
  // Room past the limit for the rest of the record whose key filled the
  // batch (it is applied once the record's keys are all in).
  static constexpr size_t kRecordKeysSlack = 256;
  // Removes the collected removals from the index in key order. On a failure
  // they all stay collected (removing a key twice changes nothing).
  void ApplyRemovals();

  // Applies the removals, then inserts every key in key order and empties
  // the batch. On a failure the keys not yet inserted stay collected.
  void Apply() override;

  // Keys a batch holds before it is put into the index (bounds its memory;
  // the distinct words it holds are bounded too, to a sixteenth of that
  // for large limits).
  static size_t Limit();
  static void SetLimit(size_t keys);  // 0 restores the default

 private:
  // A key is kept as its word (the key's field and word, interned: a
  // transaction's keys share a few thousand words) and its record part.
  static constexpr uint16_t kHeadSize = kFullTextRecordOffset;
  struct Entry {
    uint32_t word;
    uint32_t record;  // the key's record bytes, read big-endian
    int32_t record_number;
  };
  struct Removal {
    uint32_t word;
    uint32_t record;
  };
  // Collected keys and their sorting scratch take memory whose pages are
  // made in one call when it is taken, not by a fault for each page the
  // keys reach (on a virtual machine the faults cost more than the copies
  // of a doubling growth).
  template <class T>
  using Collected = std::vector<T, FilledAllocator<T>>;
  // The word of `key`, added to the table when new; kNoWord with `add`
  // false and the word not held.
  static constexpr uint32_t kNoWord = UINT32_MAX;
  uint32_t WordOf(const uint8_t* key, bool add);
  const uint8_t* Head(uint32_t word) const { return heads_.data() + size_t(word) * kHeadSize; }
  void MakeKey(uint32_t word, uint32_t record, uint8_t* key) const;
  // Entries taken back stay in place, their word set to kNoWord, until the
  // batch is applied. A search past the latest few goes through an index of
  // the entries by key, made at the first such search and kept up after.
  void DropEntry(size_t position);
  void IndexEntry(size_t position);
  void IndexEntries(size_t buckets);
  // Ranks the held words in the index's order. by_bytes_ lists the words
  // in byte order; a word's byte rank is its place there, and rank_ gives
  // for each byte rank the word's place under the collation (words it holds
  // equal share one).
  void RankWords();
  // Sorts the collected `items` (entries or removals) into the index's
  // order, each `word` replaced by its byte rank (undone by UnrankWords).
  template <class T>
  void SortInIndexOrder(Collected<T>& items);
  template <class T>
  void UnrankWords(Collected<T>& items) const;
  // Drops the words once nothing collected refers to them.
  void ForgetWordsIfIdle();

  IndexKeys keys_;
  BTreeIndex tree_;
  std::vector<uint8_t> heads_;     // kHeadSize bytes per word
  std::vector<uint32_t> buckets_;  // open addressing: word + 1, 0 free
  std::vector<uint32_t> by_bytes_, rank_;
  Collected<Entry> entries_;
  size_t dropped_ = 0;
  std::vector<uint32_t> entry_buckets_;  // open addressing: position + 1, 0 free
  int32_t low_id_ = 0;
  int32_t high_id_ = 0;
  Collected<Removal> removals_;
  int32_t removal_low_id_ = 0;
  int32_t removal_high_id_ = 0;
  size_t sort_scratch_bytes_ = 0;
};

}  // namespace kvdb

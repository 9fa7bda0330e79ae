// The B+-tree of one index of a table's index file: descent, key insertion
// with page splits and root growth, deletion with merging and redistribution,
// subtree counts (positions by record number), searches, stepping and the
// consistency checks used by unique indexes and repair.
//
// Tree shape: the root page number lives in the index file header (0 = empty
// index). Page types 0 root interior, 1 interior, 2 leaf, 3 root leaf. A leaf
// entry is a key and a record number; an interior entry a key (equal to the
// first key of its child), a child page and the count of leaf entries below
// it. Pages of one level form a doubly linked chain in key order.
//
// Everything read from pages is untrusted: child numbers are checked against
// the file, descents are bounded at 64 levels, chains and whole-tree walks by
// the file's page count, and a violation raises the index-corrupt error.
// Pages are pinned only while used and re-fetched by number from the cache.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/base_objects.h"
#include "engine/core/large_memory.h"
#include "engine/cursor/index_key.h"
#include "engine/storage/index_file.h"

namespace kvdb {

// Where a search or step left the cursor: a leaf page, an entry in it
// (1-based) and the entry's 1-based position in the whole index (0 when the
// index keeps no subtree counts, or the search that found it did not count).
struct BTreePosition {
  int32_t page = 0;
  uint32_t entry = 0;
  int64_t record_number = 0;
  bool Valid() const { return page != 0 && entry != 0; }
};

// Where a search inside one page stops (see SearchPage).
enum class PageSearch : uint8_t {
  kExact,      // leaf: an equal entry, else the last smaller (1 when all greater)
  kNearest,    // leaf: first not smaller; the last when all are smaller
  kInsert,     // last not greater, else 0
  kDelete,     // last not greater, else 1
  kLowBound,   // as kNearest
  kHighBound,  // leaf: last not greater, else 1
};

// Counts of the structural changes made, for statistics and for tests that
// must know a rare path was taken.
struct BTreeStats {
  uint64_t splits = 0;
  uint64_t root_splits = 0;
  uint64_t edge_splits = 0;  // splits that left the old page full (ascending keys)
  uint64_t merges = 0;
  uint64_t borrows = 0;
  uint64_t lone_child_rebalances = 0;  // underfull page that is its parent's only entry
  uint64_t root_collapses = 0;
};

// Keys gathered for a build from sorted keys: each entry is a key and its
// record number, kept in the order they came in until sorted.
// Bytes of keys a build gathers before it adds them to the tree: a table
// whose keys take more goes in several sorted runs.
constexpr size_t kSortedRunBytes = size_t(64) << 20;

class SortedKeyRun {
 public:
  explicit SortedKeyRun(uint16_t key_length) : key_length_(key_length) {}
  void Add(const uint8_t* key, int32_t number);
  // Room for `count` entries in all, taken at once: a run whose size is
  // known ahead grows without copies, its pages made in one call each.
  void Reserve(size_t count);
  // Takes back the entry added last (before any Sort or Keep).
  void DropLast();
  size_t Size() const { return in_added_order_ ? count_ : order_.size(); }
  uint16_t KeyLength() const { return key_length_; }
  bool Empty() const { return Size() == 0; }
  // The i-th entry (0-based) in the current order.
  const uint8_t* Key(size_t i) const { return Entry(in_added_order_ ? i : order_[i]); }
  int32_t Number(size_t i) const;
  size_t Bytes() const { return count_ * Stride() + order_.size() * sizeof(uint32_t); }
  // The memory the run holds, kept entries or not.
  size_t CapacityBytes() const;
  void Clear();
  // Keeps the entries whose `keep` (by current position) is set.
  void Keep(const std::vector<bool>& keep);
  // Orders by `less`; equal keys keep the order they came in.
  template <typename Less>
  void Sort(Less&& less);
  // Sort's order for keys that compare as their bytes: each key's first
  // eight bytes are compared as one word, the rest only between keys whose
  // words are equal. False (nothing done) for a run too large for the
  // words' scratch.
  bool SortBytes();

 private:
  // The entries lie in chunks of kChunkEntries, each taken whole once the
  // first is full: a run grows without copying what it holds (only a first
  // chunk of long keys grows step by step, so that a small run stays small).
  static constexpr uint32_t kChunkShift = 12;
  static constexpr size_t kChunkEntries = size_t(1) << kChunkShift;
  static constexpr size_t kFirstChunkBytes = size_t(64) << 10;
  size_t Stride() const { return size_t(key_length_) + 4; }
  // Entry `n` in the order the entries were added.
  const uint8_t* Entry(size_t n) const {
    return chunks_[n >> kChunkShift].data() + (n & (kChunkEntries - 1)) * Stride();
  }
  // The order as positions from now on (Sort and Keep change it).
  void SpellOrder();
  uint16_t key_length_;
  // No key came in below the one before it, byte for byte: SortBytes has
  // nothing to do (rows appended in their index's order, as most canned
  // results are).
  bool in_byte_order_ = true;
  // The current order is the order of adding: order_ is not spelled out.
  bool in_added_order_ = true;
  size_t count_ = 0;  // entries added (and not dropped)
  // A chunk's memory is filled as it is taken; its growth writes nothing.
  using Chunk = std::vector<uint8_t, FilledAllocator<uint8_t>>;
  std::vector<Chunk> chunks_;
  std::vector<uint32_t> order_;
};

// A run of keys with their record numbers, read by position (0-based).
class KeyRun {
 public:
  virtual ~KeyRun() = default;
  virtual size_t Size() const = 0;
  virtual const uint8_t* Key(size_t i) const = 0;
  virtual int32_t Number(size_t i) const = 0;
};

// Pages met by one walk over a tree. It grows with the pages actually met,
// never with the page count a (possibly damaged) header claims.
using PageSet = std::unordered_set<int32_t>;

class BTreeIndex {
 public:
  static constexpr uint32_t kMaxLevels = 64;

  // The index is `keys.Setup().index_number` of `file`. A null cursor means no
  // read-ahead and no refresh (the pages never change under a search).
  BTreeIndex(TIndexFile* file, const IndexKeys* keys, FileCursorServices* cursor = nullptr);

  void SetCursor(FileCursorServices* cursor) { cursor_ = cursor; }
  uint32_t IndexNumber() const { return keys_->Setup().index_number; }
  int32_t GetRootPage() const;
  void SetRootPage(int32_t page);
  bool IsIndexUnique() const { return keys_->Setup().unique; }

  // --- changes (under the table's write lock) ---
  void InsertKey(const uint8_t* key, int32_t record_number);
  void AddKey(const uint8_t* key, int32_t record_number) { InsertKey(key, record_number); }
  // Whether the last InsertKey put its key behind every other: it is then
  // the tree's last entry, until the next change.
  bool LastInsertAtEnd() const { return last_insert_at_end_; }
  // What a cursor over this tree notes of a record it appended as the last
  // entry: the record, and the table's change counters once it was written.
  // It stands as the last entry while the counters have not moved.
  void NoteAppendedLast(int32_t record_number, const std::array<int32_t, 3>& counters) {
    appended_last_ = record_number;
    appended_counters_ = counters;
  }
  void ForgetAppendedLast() { appended_last_ = 0; }
  bool AppendedLast(int32_t record_number, const std::array<int32_t, 3>& counters) const {
    return appended_last_ != 0 && appended_last_ == record_number && appended_counters_ == counters;
  }
  // The record an append left the cursor over this tree on, placed by its
  // key, with the record as written in hand; taken (once) by the read of
  // the current record that follows the append. 0: none.
  void NotePlacedAppend(int32_t record_number) { placed_append_ = record_number; }
  int32_t TakePlacedAppend() { return std::exchange(placed_append_, 0); }
  // A change that inserted keys is complete (its flush moved the file's
  // change counter): the path of its last InsertKey, when that went in
  // behind every other key, is kept as the tree's right edge. While the
  // index file's cache stamp and change counter stay as they are then,
  // nothing else changed the tree: the next check for a key behind it reads
  // only the last leaf, and the next insertion behind it walks that path
  // without searching the pages.
  void ConfirmEdge();
  void RemoveKey(const uint8_t* key);  // 8965 when absent
  void ReplaceKey(const uint8_t* old_key, const uint8_t* new_key, int32_t record_number);
  void DeleteTreeKey(const uint8_t* key);
  void FreeIndexPages(int32_t page);
  // Orders a run by this index's key comparison.
  void SortKeys(SortedKeyRun& run) const;
  // Adds a sorted run. An empty index is built bottom-up: full leaves, then
  // each level of interior pages over the one below, written once each;
  // otherwise the keys go in one by one, in order.
  void AddSortedKeys(const SortedKeyRun& run);
  // Inserts a run sorted in this index's order (SortKeys' order; equal keys
  // go in behind equal ones already there, as InsertKey puts them) with one
  // descent per leaf: the keys below the leaf's upper bound are merged into
  // it in one pass and an overfull leaf is cut into as many pages as it
  // needs (full pages when the keys all land behind the leaf's entries). An
  // empty index is built bottom-up. `done`, when given, is the number of
  // keys already in the tree, also when an error ends the run early.
  void InsertKeys(const KeyRun& run, size_t* done = nullptr);
  // Memory the merges of runs keep for the next run, and its return: a
  // run that fills many pages at once (into an empty index) takes many
  // leaves' worth, which later runs of a long-lived index rarely need.
  size_t RunScratchBytes() const { return run_slots_.capacity(); }
  void ReleaseRunScratch() { std::vector<uint8_t>().swap(run_slots_); }

  // --- existence and checks ---
  bool FindExactKey(const uint8_t* key);
  bool KeyExists(const uint8_t* key) { return FindExactKey(key); }
  // 9729 with the index's name ("Primary" when empty) and `table_name`.
  [[noreturn]] void RaiseKeyViolation(const std::string& table_name) const;
  bool VerifyKeyPath(const uint8_t* key, int32_t record_number);
  // Recursive check of a subtree: entries present, separators, record
  // numbers within 1..record_slots, subtree counts. `separator` may be null.
  // A cycle or a descent past 64 levels raises 8965.
  bool VerifyIndexSubtree(int32_t page, const uint8_t* separator, int64_t expected, int64_t record_slots);
  // The whole index: root, no separator, `active_records` keys.
  bool VerifyIndex(int64_t active_records, int64_t record_slots);

  // --- searches and stepping (under the read lock) ---
  // The SearchPage family over `length` key bytes; returns the entry and
  // whether an equal entry was met. A page without entries raises 8965.
  uint32_t SearchPage(const TPage& page, const uint8_t* key, uint16_t length, PageSearch mode, bool& found) const;
  // Descends from the root; false for an empty index. `found` tells whether
  // the leaf search met an equal entry.
  // Without `count`, pos.record_number stays 0: the descent skips summing
  // the subtree counts, which only a caller that asks for its place needs;
  // the steps from such a position (Next, Prior, PeekStep, Walk) leave it 0.
  // With `entry_key` (key length bytes) and `entry_number`, the key and
  // record number of the entry it stops on, as ReadEntry gives them.
  bool SeekKey(const uint8_t* key, uint16_t length, PageSearch mode, BTreePosition& pos, bool& found, bool count = true,
               uint8_t* entry_key = nullptr, int32_t* entry_number = nullptr);
  bool SeekExactKey(const uint8_t* key, BTreePosition& pos);  // whole key
  bool First(BTreePosition& pos);
  bool Last(BTreePosition& pos);
  // Moves to the following (preceding) entry; false at the end, pos unchanged.
  bool Next(BTreePosition& pos);
  bool Prior(BTreePosition& pos);
  // The step Next (Prior) makes when it stays in pos's leaf and the cache
  // holds that leaf ready to read: `to` becomes the neighbouring entry,
  // `number` its record number and `key` its key (valid until the cache is
  // used again). False, with nothing read from disk, whenever that is not
  // so: the step then needs the general walk.
  bool PeekStep(const BTreePosition& pos, bool forward, BTreePosition& to, int32_t& number, const uint8_t*& key);
  // The leaf a walker's last PeekStep read, kept between its steps while
  // the index file's cache stamp stays: the next step in that leaf needs no
  // lookup in the cache.
  struct LeafHint {
    const TPage* leaf = nullptr;
    int32_t page = 0;
    TBufferedFile::CacheStamp stamp;
  };
  bool PeekStep(const BTreePosition& pos, bool forward, BTreePosition& to, int32_t& number, const uint8_t*& key,
                LeafHint& hint);
  // 1-based position in the index through the subtree counts.
  bool GoToRecordNumber(int64_t record_number, BTreePosition& pos);
  int64_t CountKeys();  // leaf entries (0 without subtree counts)
  // The entry's key (key length bytes) and record number.
  int32_t ReadEntry(const BTreePosition& pos, uint8_t* key);

  uint32_t CountConsecutiveRecords(int32_t leaf_page, uint32_t limit, uint32_t entry, ReadDirection direction);
  // Record numbers of the leaf entries from `entry` of `page` up to the last
  // entry not greater than `end_key` (over `length`), along the leaf chain.
  void CollectRangeRecords(int32_t page, TRecordsBitmap& bitmap, uint32_t entry, const uint8_t* end_key,
                           uint16_t length);

  // Removes a key the index may not hold, in one descent: false (and the
  // tree untouched) when it is absent. For the words of a deleted record.
  bool RemoveKeyIfPresent(const uint8_t* key);
  // Removes a run of keys the index may or may not hold, given in this
  // index's key order (duplicates allowed): one descent per leaf the run
  // touches, every key of the run that falls in that leaf removed in one
  // pass. Absent keys are passed over; answers how many keys were removed.
  // The tree comes out as removing the keys one by one leaves it.
  size_t RemoveKeys(const uint8_t* const* keys, size_t count);

  // The entries of whole keys i from `first` to `count` - 1, one after
  // another at `keys` (KeyLength() bytes each), ascending in this index's
  // order: the record number of each key the index holds goes to `numbers`
  // (its i to `found`, when given), `most` at the most. A key is searched in
  // the leaf of the key before or the leaf after it when it lies there, else
  // from the root. Answers the first i not looked at (`count` when all were).
  size_t FindSortedKeys(size_t first, size_t count, const uint8_t* keys, uint32_t most, std::vector<uint32_t>& numbers,
                        std::vector<size_t>* found);

  // --- in-place leaf walks (filtered navigation and counting) ---
  // What a walk's visitor answers for one leaf entry.
  enum class WalkStep : uint8_t { kGoOn, kTake, kStop };
  // Visits the entries after (`forward`) or before `pos` in key order, each
  // leaf pinned once: `visit(record_number, key)` for every entry until it
  // answers kTake (pos becomes that entry: true) or kStop, or the index ends
  // (pos unchanged: false). The key pointer is valid during the call only.
  // `within_leaf` ends the walk at the end of pos's leaf.
  template <class Visit>
  bool Walk(BTreePosition& pos, bool forward, Visit&& visit, bool within_leaf = false);

  const BTreeStats& Stats() const { return stats_; }

  // The file under the tree was emptied: the pages of the last descent are
  // gone. The key setup and the scratch buffers stay for the next build.
  void ForgetPages();

  // Levels of the tree (tests and statistics).
  uint32_t Depth();

 private:
  // A pinned page that is released on every path.
  class PageRef {
   public:
    PageRef() = default;
    PageRef(TIndexFile* file, TPage* page) : file_(file), page_(page) {}
    PageRef(PageRef&& o) noexcept : file_(o.file_), page_(o.page_) { o.page_ = nullptr; }
    PageRef& operator=(PageRef&& o) noexcept;
    PageRef(const PageRef&) = delete;
    PageRef& operator=(const PageRef&) = delete;
    ~PageRef() { Release(); }
    void Release();
    TPage* operator->() const { return page_; }
    TPage& operator*() const { return *page_; }
    TPage* get() const { return page_; }
    explicit operator bool() const { return page_ != nullptr; }

   private:
    TIndexFile* file_ = nullptr;
    TPage* page_ = nullptr;
  };

  // Changes run under the table's write lock, taken after the change counters
  // were compared, so a cache miss during them never refreshes the table (a
  // refresh would drop pages the change holds pinned).
  class ChangeScope {
   public:
    explicit ChangeScope(BTreeIndex* tree) : tree_(tree), saved_(tree->in_change_) {
      tree->in_change_ = true;
      // Whatever the change does, the right edge is learnt again.
      tree->edge_.valid = tree->edge_.noted = false;
    }
    ~ChangeScope() { tree_->in_change_ = saved_; }
    ChangeScope(const ChangeScope&) = delete;
    ChangeScope& operator=(const ChangeScope&) = delete;

   private:
    BTreeIndex* tree_;
    bool saved_;
  };

  struct PathLevel {
    int32_t page = 0;
    uint32_t position = 0;
    int32_t parent = 0;
  };

  [[noreturn]] void Corrupt() const;
  // Loads an index page; a number outside the file, or a page of another
  // format, raises 8965. Null only when the table's headers changed.
  // `ahead`: a walk along the leaf chain that way (read-ahead on misses).
  PageRef LoadPage(int32_t number, ReadDirection ahead = ReadDirection::kNone);
  PageRef MustLoadPage(int32_t number);  // changes: a refresh is corruption
  // The leaf a position stands on; any other page there is corruption.
  PageRef LeafAt(int32_t number);
  // One level down a descent: to the child of entry `through` of `page`,
  // which is the page on the current level; the path records it.
  PageRef StepDown(const TPage& page, uint32_t through);
  // The leaf beside leaf `from` (its next page when `forward`, else its
  // previous one), which must link back to `from`; 8965 otherwise.
  PageRef NeighbourLeaf(int32_t from, int32_t number, bool forward);
  // Whether a position may move on to `record_number`: it must lie inside
  // the index's own count. A chain that passes a page twice runs into it.
  bool InsideIndex(int64_t record_number);
  PageRef NewPage();
  void FreePage(PageRef& page);
  // Keys whose bytes order them are compared here, without the call: the
  // page searches make most of an index change's comparisons.
  int Compare(const uint8_t* a, const uint8_t* b, uint16_t length) const {
    if (!keys_->PlainBytes()) return keys_->CompareKeys(a, b, length);
    const int r = std::memcmp(a, b, std::min(length, keys_->KeyLength()));
    return (r > 0) - (r < 0);
  }

  void InsertIntoPage(PageRef page, const uint8_t* key, int32_t subtree_count, int32_t number);
  void PropagateFirstKey(const uint8_t* key);
  // `at_end`: the entry that overfilled the page is its last one.
  void SplitPage(TPage& page, TPage& fresh, bool at_end);
  void BuildFromSorted(const KeyRun& run);
  // One leaf's share of InsertKeys from `first`: answers where it ended.
  size_t InsertLeafRun(const KeyRun& run, size_t first);
  // The descent of a run: down to the leaf where `key` belongs (`mode` picks
  // the entry on each level), the path recorded. `bounded` tells whether a
  // separator follows the entry passed through on some level; run_bound_
  // then holds the deepest one, below which the run's keys all land in the
  // leaf.
  PageRef DescendForRun(const uint8_t* key, PageSearch mode, bool& bounded);
  void MergeRunIntoLeaf(PageRef leaf, const KeyRun& run, size_t first, size_t end);
  // Cuts `total` slot-form entries at `base` (a run in key order) into
  // leaves of this index: the count of each page goes to run_parts_, and
  // each entry's L and T are set against the one before it. `fill`: every
  // page as full as it may be; otherwise even shares, so that each keeps
  // room. `format` is any page of the index. The first `measured` entries
  // were measured by the call before (their sizes lie at the head of
  // run_sizes_ already, each against the entry before it there), which only
  // a filling cut relies on.
  void CutIntoPages(const TPage& format, uint8_t* base, size_t total, bool fill, size_t measured = 0);
  // Descends to `target` (a level above the leaves) along `key`'s insert
  // positions, recording the path and adding `add` to the subtree counts
  // passed above the target; the page of that level stays pinned.
  PageRef LocateLevel(const uint8_t* key, uint32_t target, int32_t add);
  // One level of interior pages over the pages below; the level's pages
  // replace the arguments.
  void BuildInteriorLevel(std::vector<uint8_t>& firsts, std::vector<int32_t>& pages, std::vector<int64_t>& counts);
  void RemoveFromPage(PageRef page);
  void RebalanceInterior(PageRef page);
  void RemoveEmptyChild(PageRef page);
  void CollapseRoot();
  bool DescendTo(const uint8_t* key, uint16_t length, PageSearch mode, BTreePosition& pos, bool& found,
                 bool want_number, uint8_t* entry_key = nullptr, int32_t* entry_number = nullptr);
  bool Edge(BTreePosition& pos, bool last);
  bool VerifyNode(int32_t page, const uint8_t* separator, int64_t expected, int64_t slots, uint32_t depth,
                  PageSet& seen);
  void FreeSubtree(int32_t page, uint32_t depth, PageSet& seen);
  // The right edge kept by ConfirmEdge still stands.
  bool EdgeHolds() const {
    return edge_.valid && edge_.stamp == file_->Stamp() && edge_.counter == file_->GetChangeCount() &&
           edge_.pages[1] == GetRootPage();
  }
  // InsertKey of a key not smaller than any along the right edge, which
  // holds: false (nothing changed) when a page on it says otherwise.
  bool InsertAlongEdge(const uint8_t* key, int32_t record_number);
  // After an InsertKey: its path becomes the edge ConfirmEdge keeps when
  // the key went in behind every other without a split.
  void NoteEdge(uint64_t splits_before);

  TIndexFile* file_;
  const IndexKeys* keys_;
  FileCursorServices* cursor_;
  std::array<PathLevel, kMaxLevels + 2> path_{};
  uint32_t level_ = 0;
  uint32_t depth_ = 0;
  bool last_insert_at_end_ = false;
  int32_t appended_last_ = 0;
  std::array<int32_t, 3> appended_counters_{};
  int32_t placed_append_ = 0;
  BTreeStats stats_;
  bool in_change_ = false;
  // The right edge: the pages from the root (1) down to the last leaf
  // (depth), as the last InsertKey behind every key went through them.
  static constexpr uint32_t kEdgeLevels = 8;
  struct RightEdge {
    std::array<int32_t, kEdgeLevels + 1> pages{};
    uint32_t depth = 0;
    bool noted = false;  // by InsertKey, for ConfirmEdge
    bool valid = false;  // confirmed, with the stamp and counter below
    TBufferedFile::CacheStamp stamp;
    int32_t counter = 0;
  } edge_;
  uint32_t depth_seen_leaf_ = 0;   // leaf level met first by a tree check
  std::vector<uint8_t> move_key_;  // scratch key of a path check, scratch slot of a page cut
  // Scratch of run insertion: the leaf's upper bound, the merged slots, their
  // encoded sizes, the entries of each page cut from them, first keys.
  std::vector<uint8_t> run_bound_;
  std::vector<uint8_t> run_slots_;
  std::vector<uint32_t> run_sizes_;
  std::vector<uint32_t> run_parts_;
  std::vector<uint8_t> run_firsts_;
  // Scratch of a build from sorted keys: each level's pages.
  std::vector<uint8_t> build_firsts_;
  std::vector<int32_t> build_pages_;
  std::vector<int64_t> build_counts_;
};

// ---------------------------------------------------------------------------
// In-place leaf walks

template <class Visit>
bool BTreeIndex::Walk(BTreePosition& pos, bool forward, Visit&& visit, bool within_leaf) {
  // A position found without counting (number 0) moves on uncounted.
  const bool counts = !keys_->Setup().no_subtree_counts && pos.record_number > 0;
  int32_t page = pos.page;
  PageRef leaf = LeafAt(page);
  uint32_t entry = pos.entry;
  int64_t number = pos.record_number;
  // A chain longer than the file has pages runs in a circle.
  const int64_t hop_limit = int64_t(file_->GetBufferCount());
  for (int64_t hops = 0;;) {
    const uint32_t n = leaf->GetEntryCount();
    if (n == 0) Corrupt();
    if (entry > n + 1) entry = n + 1;
    while (forward ? entry < n : entry > 1) {
      entry = forward ? entry + 1 : entry - 1;
      if (counts) number += forward ? 1 : -1;
      const WalkStep step = visit(leaf->GetEntryNumber(entry), leaf->GetEntryKey(entry));
      if (step == WalkStep::kGoOn) continue;
      if (step == WalkStep::kStop) return false;
      pos.page = page;
      pos.entry = entry;
      pos.record_number = number;
      return true;
    }
    const int32_t next = forward ? leaf->GetNextPage() : leaf->GetPrevPage();
    if (next == 0 || within_leaf) return false;
    if (++hops > hop_limit) Corrupt();
    leaf.Release();
    if (counts && !InsideIndex(number + (forward ? 1 : -1))) Corrupt();
    leaf = NeighbourLeaf(page, next, forward);
    page = next;
    entry = forward ? 0 : leaf->GetEntryCount() + 1;
  }
}

template <typename Less>
void SortedKeyRun::Sort(Less&& less) {
  // Keys that came in order (the common case of a run gathered along an
  // index) stay as they are: a stable sort would not move them either.
  bool ordered = true;
  for (size_t i = 1; i < Size() && ordered; ++i) ordered = !less(Key(i), Key(i - 1));
  if (ordered) return;
  SpellOrder();
  std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) { return less(Entry(a), Entry(b)); });
}

}  // namespace kvdb

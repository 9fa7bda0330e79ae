// The tables an SQL statement names, and the joins between them.
//
// A TSourceTable is one table of a FROM list, of a JOIN, or the target of
// INSERT, UPDATE and DELETE: which database and table it names, the
// correlation name the statement uses for it, and, once preparation has
// opened it, its cursor and current row. A TJoin leads from one source table
// (the outer side) to another (the inner side); the joins of a statement form
// a tree rooted at the driver, the first source table. A TJoinExpression is
// a JOIN ... ON clause as the parser left it, before preparation turns it
// into a TJoin.
//
// Ownership: a query owns its source tables and join expressions; a source
// table owns its joins, cursor, record buffer and Condition; a join owns its
// Condition.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/large_memory.h"
#include "engine/cursor/condition_optimiser.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/exp_token.h"

namespace kvdb {

class TDataQuery;
class TDataCursor;
class TDataDirectory;
class TFilter;
class TSourceTable;

// Join type of a TJoin or TJoinExpression. Right outer joins exist only
// between parsing and preparation, which turns each into a left outer join
// in the other direction.
enum SqlJoinType : uint8_t {
  jtCartesian = 0,
  jtInner = 1,
  jtLeftOuter = 2,
  jtRightOuter = 3,
};

// The rows a hashed join keeps are packed: a record is mostly the zeros that
// pad its fields, and every page the copies take costs more than packing
// them. PackRow writes `record` (of `size` bytes) packed to `to`, at most two
// bytes longer than the record, and gives the length written;
// AppendPackedRow appends it so to `out`; UnpackRow gives back the record
// packed at `in`.
size_t PackRow(const uint8_t* record, size_t size, uint8_t* to);
void AppendPackedRow(const uint8_t* record, size_t size, std::vector<uint8_t>& out);
void UnpackRow(const uint8_t* in, size_t size, uint8_t* record);

// Packed rows one after another in blocks of the process's pool, none across
// two blocks: a join that keeps megabytes of rows takes them in huge pages
// (see TakePoolBlock) once it has grown, or from the start when it expects
// to, and its blocks go back to the pool for the result it helps to build. A
// join that expects few rows keeps its first ones in a smaller block from
// the heap: every page of a pool block is made when it is taken, and a few
// rows would leave most of them unused.
class PackedRowBlocks {
 public:
  static constexpr size_t kLongestRow = kPoolBlockBytes - 2;
  static constexpr size_t kHeapBlockBytes = kPoolBlockBytes / 4;
  // Empties the store; `bytes` is about what the rows to come will take.
  void Start(size_t bytes) {
    Clear();
    large_ = bytes >= kManyPoolBlocks * kPoolBlockBytes;
    few_ = bytes <= kHeapBlockBytes;
  }
  // Packs `record` (of `size` bytes, at most kLongestRow) in and gives where
  // it lies. Throws std::bad_alloc.
  uint32_t Append(const uint8_t* record, size_t size) {
    if (blocks_ == 0 || fill_ + size + 2 > Room(blocks_ - 1)) {
      if (blocks_ == 0 && few_ && size + 2 <= kHeapBlockBytes) {
        heap_.reset(new uint8_t[kHeapBlockBytes]);
      } else {
        pool_.reserve(pool_.size() + 1);
        pool_.push_back(TakePoolBlock(large_ || pool_.size() >= kManyPoolBlocks));
      }
      ++blocks_;
      fill_ = 0;
    }
    // Every block is addressed as if it were a whole pool block.
    const size_t at = (blocks_ - 1) * kPoolBlockBytes + fill_;
    fill_ += PackRow(record, size, Block(blocks_ - 1) + fill_);
    return uint32_t(at);
  }
  const uint8_t* Row(uint32_t at) const { return Block(at / kPoolBlockBytes) + at % kPoolBlockBytes; }
  // The bytes of the blocks held.
  size_t Bytes() const { return (heap_ ? kHeapBlockBytes : 0) + pool_.size() * kPoolBlockBytes; }
  // How many of the blocks held are the pool's.
  size_t PoolBlocks() const { return pool_.size(); }
  void Clear() {
    GivePoolBlocks(pool_);
    heap_.reset();
    blocks_ = 0;
    fill_ = 0;
  }

 private:
  // Block i: the heap's first when there is one, then the pool's.
  uint8_t* Block(size_t i) const { return heap_ ? (i == 0 ? heap_.get() : pool_[i - 1].get()) : pool_[i].get(); }
  size_t Room(size_t i) const { return heap_ && i == 0 ? kHeapBlockBytes : kPoolBlockBytes; }

  std::vector<PoolBlock> pool_;
  std::unique_ptr<uint8_t[]> heap_;
  size_t blocks_ = 0;
  size_t fill_ = 0;
  bool large_ = false;
  bool few_ = false;
};

class TJoin {
 public:
  // Takes ownership of the condition.
  TJoin(TSourceTable* source, TSourceTable* target, TExpToken* condition, uint8_t join_type);
  ~TJoin();
  TJoin(const TJoin&) = delete;
  TJoin& operator=(const TJoin&) = delete;

  TSourceTable* Source;  // outer side; holds this join in its Joins
  uint8_t JoinType;
  TSourceTable* Target;       // inner side
  TExpToken* Condition;       // owned; nil for a cartesian join
  TFilter* Filter = nullptr;  // the condition as a filter on the target's cursor
  uint8_t ConditionLevel = 0;
  bool TargetConditionExplained = false;

  // A non-nil condition sets the type and is ANDed to the join's condition
  // (ownership passes); nil changes nothing.
  void AddCondition(uint8_t join_type, TExpToken* condition);

  // Positions the target (and the tree below it) on its first rows that
  // match the outer rows now current. A left outer join without a match
  // still answers true, the target showing its all-NULL row.
  bool First();

  // ---- join filters (join_filter.cpp) ----
  // Builds the filter on the first use, re-evaluates its outer values after.
  void ApplyFilter();
  void DropFilter();
  // The condition over the target's columns, outer values as constants that
  // remember their expressions; nil when it cannot be stated that way.
  TExpToken* BuildFilterExpression();
  void ExplainTargetCondition();
  // The condition could not be made a filter; the per-row test answers it.
  bool FilterRefused = false;

  // ---- index probes (join_filter.cpp) ----
  // An equality of an indexed integer column of the target with a column of
  // the outer rows is answered by a seek into that index for each outer row
  // and a walk along the entries with the same key, on the target's own
  // cursor: no filter is built or re-evaluated per outer row. The join's
  // whole condition is still tested on every row the probe delivers.
  enum ProbeState : uint8_t { kProbeUndecided = 0, kProbeUsable = 1, kProbeRefused = 2 };
  uint8_t ProbeStatus = kProbeUndecided;
  // True while the target's walk is the probe of the current outer rows.
  bool Probing = false;
  // Decides once per execution whether this join probes.
  bool UseProbe();
  // Before another execution of a kept placement: the rows and counts of
  // the last execution go, while a probe decided for this placement stays
  // (its index, the key it builds and where it reads the outer value follow
  // from the tables' structure and the conditions placed, which stand). A
  // refused probe is decided again at the next use.
  void RestartKept() {
    const uint8_t independence = Independence, sibling_reads = SiblingReads;
    const bool probe_kept = ProbeStatus == kProbeUsable;
    DropFilter();
    Independence = independence;
    SiblingReads = sibling_reads;
    if (probe_kept) {
      ProbeStatus = kProbeUsable;
      probe_count_ = 0;
      probe_restarted_ = true;
    }
  }
  // Positions the target on its first row with the outer value's key (NULL
  // included: two NULLs are equal); false, the target at its end, when
  // there is none.
  bool ProbeFirst(uint8_t* record);
  // Whether the target's current entry still carries the probed key.
  bool ProbeKeyHolds() const;
  // A probe of a whole unique key finds one row at most.
  bool ProbeIsUnique() const { return probe_unique_; }
  // Whether the probes are found in batches: the probed values are a column
  // of the source's own rows and the target outgrows its data cache.
  bool BatchesProbes() const;
  // How many outer rows one batch of probes takes at most: as many records
  // of the target as one gathered read keeps.
  uint32_t ProbeBatchMost() const;
  // After how many probes in one execution the target's rows are kept in
  // memory instead.
  uint32_t ProbesBeforeHash() const;

  // ---- rows kept in memory (join_filter.cpp) ----
  // Where no index of the target can be probed for an equality of whole
  // numbers (or the target already carries filters of its own), and for a
  // join without a condition, the rows the target's cursor delivers (and its
  // own single-table row filters pass) are read once per execution of a
  // SELECT into memory, ordered by the equality's key; each outer row then
  // looks its key up there instead of filtering or reading the whole target
  // again. As with a probe, the join's whole condition and the target's row
  // conditions are still tested on every row looked up. A target too large
  // for the budget is left to its filter.
  uint8_t HashStatus = kProbeUndecided;
  bool Hashing = false;  // true while the target's walk reads the hashed rows
  // Decides once per execution whether this join hashes, building the rows
  // on the first use; false leaves the join to its filter.
  bool UseHash();
  // The target's first (next) hashed row with the outer rows' key into
  // `record`; false when there is none left.
  bool HashFirst(uint8_t* record);
  bool HashNext(uint8_t* record);
  void DropHash();
  // Whether the rows the probe or the hashed walk delivers meet the join's
  // condition by their key alone (the condition is the key's equality and
  // the outer value is not NULL).
  bool KeyDecidesRows() const {
    return (Hashing && hash_key_decides_ && !hash_key_null_) || (Probing && probe_key_decides_ && !probe_value_.IsNull);
  }

  // ---- independent joins (source_walk.cpp) ----
  // A join whose conditions, and every condition below its target, read
  // only the tables of that part of the tree finds the same rows for every
  // outer row; once it found none in an execution it is not walked again.
  uint8_t Independence = kProbeUndecided;  // kProbeUsable: independent
  bool KnownEmpty = false;
  bool IsIndependent();
  // Whether a condition of this join or below it reads a table that an
  // earlier join of its source moves (so that other rows of theirs may help
  // when this one finds none): found from the tree at the first need.
  uint8_t SiblingReads = kProbeUndecided;  // kProbeUsable: it reads one

 private:
  struct HashEntry {
    int64_t key;
    uint32_t row;  // where the row lies in hash_rows_ (rows lie in the order they were read)
    bool is_null;
    bool operator<(const HashEntry& o) const { return is_null != o.is_null ? is_null < o.is_null : key < o.key; }
  };
  const TExpToken* hash_outer_ = nullptr;  // the outer column, part of Condition; nil: one key for all
  std::vector<HashEntry> hash_entries_;
  PackedRowBlocks hash_rows_;
  // Where the keys that are not NULL lie close together (a lookup table
  // numbered from 1), entry i gives the first hashed entry whose key is at
  // least hash_min_ + i, and the last one the end of those keys: a key's
  // rows are found by its place, with no search. Empty otherwise.
  std::vector<uint32_t> hash_dense_;
  int64_t hash_min_ = 0;
  size_t hash_at_ = 0, hash_end_ = 0;
  bool hash_key_decides_ = false;  // the condition is the equality of the key's columns alone
  bool hash_key_null_ = true;      // the current outer rows' key is NULL

  uint8_t probe_index_ = 0;
  int32_t probe_field_ = 0;
  const TExpToken* probe_outer_ = nullptr;  // the outer column, part of Condition
  uint16_t probe_key_length_ = 0;
  bool probe_unique_ = false;
  std::vector<uint8_t> probe_record_, probe_key_;
  TExpToken probe_value_;
  // Probes made in this execution; past a share of the target's rows the
  // target's rows are kept in memory instead (join_filter.cpp).
  uint32_t probe_count_ = 0;
  bool probe_restarted_ = false;    // kept by RestartKept, not used yet in this execution
  bool probe_key_decides_ = false;  // the condition is the equality of the probed column alone
  // The probed column and the outer column stored alike (one whole-number
  // type and size, plain columns of their records): a probe's record takes
  // the outer value's bytes as they stand, and nothing else of it changes
  // between probes.
  bool probe_direct_ = false;
  uint32_t probe_offset_ = 0, probe_outer_offset_ = 0, probe_size_ = 0;

  // ---- records mapped by key (join_filter.cpp) ----
  // A unique probe of a SELECT into a small target whose records all lie in
  // memory (held whole under the walk's read lock) looks each outer value up
  // in a table of the target's record numbers by key, built from those
  // records at the first probe of an execution: the record is then taken
  // as it stands, without a descent of the index (nor a read of its pages).
  // The record taken must still carry the key; anything else is searched as
  // before. Records that stand in key order, one key apart, are taken by
  // their place without a table (`ordered_allowed`) until one of them does
  // not carry its key.
  void MapProbeRecords(bool ordered_allowed);
  // A probe with the outer value's bytes as they stand (probe_direct_): 1
  // found, 0 not; -1 for a NULL outer value, left to ProbeFirst.
  [[gnu::noinline]] int ProbeStored(uint8_t* record);
  uint8_t probe_map_status_ = kProbeUndecided;
  int64_t probe_map_min_ = 0;
  std::vector<uint16_t> probe_map_;  // by key - probe_map_min_: record number, 0 for none
  // Records 1 to this hold keys probe_map_min_ onwards, one apart (0: the
  // table above is used).
  uint32_t probe_map_ordered_ = 0;
  // The live records' keys and numbers as the build gathers them (kept from
  // one build to the next).
  std::vector<std::pair<int64_t, uint32_t>> probe_map_keys_;

  // ---- probes found in batches (join_filter.cpp) ----
  // Where the outer table reads its rows ahead (ReadAheadMost), the keys of
  // the rows read ahead are found in the target's unique index in key order
  // (neighbours share the path down the index) and their records read in
  // file order, a few system reads for the batch; each outer row then takes
  // its record as found, without a search or a read of its own. A key the
  // batch did not find, or whose record changed since, is searched as
  // before: the batch only spares work, it never decides a row.
  void FindProbeBatch(const TSourceTable& outer);
  bool probe_batched_ = false;
  uint32_t probe_generation_ = 0;  // the outer's read-ahead the batch was found for
  // The outer values of the batch in the order of their keys, and the
  // number of the record found for each (0: none).
  std::vector<int64_t> probe_values_;
  std::vector<uint32_t> probe_batch_;
  std::vector<uint8_t> probe_keys_;
  std::vector<uint32_t> probe_numbers_;
  std::vector<size_t> probe_found_;
};

class TSourceTable {
 public:
  explicit TSourceTable(TDataQuery* query);
  ~TSourceTable();
  TSourceTable(const TSourceTable&) = delete;
  TSourceTable& operator=(const TSourceTable&) = delete;

  TDataQuery* Query;
  TDataDirectory* Database = nullptr;  // one reference, released at destruction
  std::unique_ptr<TDataCursor> Cursor;
  uint16_t Level = 0;    // position in the join order, 1 for the driver
  int16_t Position = 0;  // order in which the table was written, from 1
  std::string DatabaseName;
  std::string TableName;  // without folder and data-file extension
  std::string CorrelationName;
  bool Exclusive = false;
  std::vector<uint8_t> RecordBuffer;  // its size is the record buffer size
  std::vector<std::unique_ptr<TJoin>> Joins;
  bool AtBeginning = false;
  bool AtEnd = false;
  // This table, as the target of its inbound join, and every table below it
  // show their all-NULL rows with their cursors at their ends (or seeking),
  // and none has read a row since: showing them empty again changes
  // nothing. Each read of a row clears it; rows below are read only through
  // this table's own walk, which reads a row of its own first.
  bool EmptyShown = false;
  // The field of the first WHERE condition this execution placed on the
  // cursor as an index filter; 0 when none.
  int32_t NarrowedField = 0;
  // The key ranges of the cursor's index that hold every row a WHERE
  // condition of this execution can pass (in key order, apart): the walk
  // seeks from one to the next instead of reading the whole table. The
  // index the cursor walked before is restored with the next execution.
  bool SeekRange = false;
  uint8_t SeekSavedIndex = 0;
  std::vector<KeyRange> SeekRanges;
  // Where every range is one whole key (SeekSingleKeys), the keys instead,
  // in key order one after another, SeekKeyLength bytes each (0: the ranges
  // above hold them).
  std::vector<uint8_t> SeekKeys;
  uint16_t SeekKeyLength = 0;
  size_t SeekCount() const { return SeekKeyLength != 0 ? SeekKeys.size() / SeekKeyLength : SeekRanges.size(); }
  const uint8_t* SeekStart(size_t i) const {
    return SeekKeyLength != 0 ? SeekKeys.data() + i * SeekKeyLength : SeekRanges[i].start.key.data();
  }
  const uint8_t* SeekEnd(size_t i) const {
    return SeekKeyLength != 0 ? SeekKeys.data() + i * SeekKeyLength : SeekRanges[i].end.key.data();
  }
  // Set while the statement reads every row the walk delivers (no row
  // limit): the range's records are then gathered in the largest batches
  // from the first on, not in batches that grow from a few.
  bool SeekWalksWhole = false;
  // The rows a seek walk without conditions of its own has still to
  // deliver from its last batch (an upper bound: records changed since are
  // dropped on the way); 0 for other walks.
  uint32_t RowsGatheredAhead() const { return SeekRange && !Condition && RowFilters.empty() ? gather_left_ : 0; }
  bool SeekUniqueKeys = false;     // the index is unique
  bool SeekSingleKeys = false;     // and every range is one whole key of it
  TExpToken* Condition = nullptr;  // owned; per-row condition of this table
  // Copies of the parts of the statement's row conditions that read only
  // this table and the tables the walk stands on above it, placed for one
  // execution: a row they refuse is dropped here, before the tables below
  // are walked for it, instead of at the end of every joined row.
  std::vector<ExpressionPtr> RowFilters;
  // A row filter that compares a whole-number column of this table with a
  // whole-number constant is tested on the record's value itself, without
  // the evaluator (it runs for every row the table delivers). One entry per
  // row filter, in the same order; `field` 0 leaves that filter to the
  // evaluator.
  struct QuickRowTest {
    int32_t field = 0;
    uint8_t type = 0;
    uint8_t op = 0;
    // A stored (not computed) column is read where it stands in the record:
    // its not-null byte at `offset`, then `size` bytes of value.
    bool direct = false;
    uint16_t offset = 0;
    uint16_t size = 0;
    int64_t value = 0;
  };
  std::vector<QuickRowTest> RowFilterTests;
  void AddRowFilter(TExpToken* tree);  // takes ownership
  void ClearRowFilters();
  int32_t Line = 0;
  int32_t Column = 0;

  uint16_t RecordBufferSize() const { return uint16_t(RecordBuffer.size()); }

  // Splits a possibly folder-qualified name into DatabaseName and TableName
  // (a "\" or "/" path, "\Memory\name" for the in-memory database); without a
  // folder the statement's database is meant. The correlation name defaults
  // to the table name. Does nothing while the cursor is open.
  void SetTableName(std::string_view name);
  void SetCorrelationName(std::string_view name);

  // Opens the database (by name on a server session, after its read right
  // is checked) and the cursor, read-only unless writable, exclusive when
  // EXCLUSIVE was written, marked as an SQL source. Errors propagate.
  void Open(bool writable);
  // A zero-filled buffer of the cursor's record size.
  void AllocRecordBuffer();
  void FreeRecordBuffer() { RecordBuffer.clear(); }
  // The table's field number of a column ("RecordID" and "RecordHash"
  // included); 0 for none.
  int32_t GetFieldNumber(std::string_view name) const;
  // Number and name of the first stored field (COUNT(*) binds to it).
  void GetFirstField(int32_t& number, std::string& name) const;

  // Join tree.
  void AddJoin(uint8_t join_type, TExpToken* condition, TSourceTable* target);
  bool HasJoin(uint8_t join_type, const TSourceTable* target) const;
  void PropagateLevels();
  void ClearJoins();

  // ---- reading rows (source_walk.cpp) ----
  // The join this table was last entered through; its condition is tested
  // on every row the table delivers, along with the table's own Condition.
  TJoin* Inbound = nullptr;

  // ---- rows read ahead (source_walk.cpp) ----
  // Set by a join below that probes with values of this table's rows: a
  // forward walk of the cursor itself (no seek ranges, no probe of its own)
  // in a SELECT whose read of the table is held reads up to this many rows
  // ahead, so that the join can look their keys up together. The rows are
  // delivered as the cursor gave them, in the same order. 0: one at a time.
  uint32_t ReadAheadMost = 0;
  // The rows read ahead with the last read (the current row first) and a
  // number that changes with every read ahead.
  size_t AheadCount() const { return ahead_count_; }
  const uint8_t* AheadRow(size_t i) const { return ahead_rows_.data() + i * RecordBuffer.size(); }
  uint32_t AheadGeneration() const { return ahead_generation_; }
  // The physical record number of the current row (the cursor's own where
  // nothing is read ahead).
  int32_t CurrentRecordNumber() const;
  // The bytes one gathered read of the walk keeps: more for a walk read to
  // its end.
  uint32_t GatherBytes() const;

  // One table: the next (prior) active row that passes the row conditions.
  // False at the end (beginning), where RecordBuffer holds an all-NULL row;
  // any other status of the cursor is raised.
  bool FirstRow();
  bool NextRow();
  bool LastRow();
  bool PriorRow();
  // Whether join `index` of this table (or a join below it) reads a table
  // that one of its earlier siblings moves; found once from the tree.
  bool JoinReadsEarlierSiblings(size_t index) const;
  // The join tree below this table, as nested loops: the first (next)
  // combination of rows that satisfies every join; later joins of a table
  // vary fastest. False when there is none; the tables then stand on rows
  // that must not be delivered.
  bool FirstJoined();
  bool NextJoined();
  // As FirstJoined, reading on from the cursor's position (after the
  // current driver row was deleted).
  bool ContinueJoined();
  // As FirstJoined, starting at the cursor's current record (after a change
  // took the driver row out of the cursor's filters, which moved the cursor
  // on to the following record).
  bool CurrentJoined();
  // Backwards over a single table (the walk the MIN and MAX shortcut uses);
  // joins below are positioned on their first matching rows.
  bool LastJoined();
  bool PriorJoined();
  // This table and every table below it stand on their all-NULL rows, at
  // their ends, without moving their cursors (a join known to find nothing
  // was walked to its end before).
  void ShowNoRows();

 private:
  bool ReadRow(bool forward);
  // The next record of the seek ranges into RecordBuffer: 0, or the status
  // that ends the walk.
  uint16_t SeekStep();
  size_t seek_at_ = 0;
  bool seek_pending_ = false;
  // The records of the seek ranges are read ahead of the walk, a batch at a
  // time: where the last batch stopped (a range, and the last key taken in
  // it, empty for none), the steps left before the next batch and its size.
  void StartSeekWalk();
  void GatherAhead();
  size_t gather_range_ = 0;
  std::vector<uint8_t> gather_key_;
  uint32_t gather_left_ = 0;
  uint32_t gather_batch_ = 0;
  std::vector<uint32_t> gather_numbers_;
  // Single keys of a unique index found in the index by the gathers: the
  // range and its record, in range order, from gather_hit_ on. Such a range
  // is read without a search of its own.
  std::vector<std::pair<size_t, uint32_t>> gather_hits_;
  size_t gather_hit_ = 0;
  std::vector<size_t> gather_found_;
  // The next row of the cursor's forward walk through the rows read ahead.
  uint16_t NextAheadRecord();
  void DropReadAhead();
  // Reads no more ahead until a join below asks again.
  void StopReadAhead();
  // Written row by row as the batch is read: its growth writes nothing.
  std::vector<uint8_t, FilledAllocator<uint8_t>> ahead_rows_;
  std::vector<int32_t> ahead_numbers_;
  size_t ahead_at_ = 0, ahead_count_ = 0;
  uint16_t ahead_status_ = 0;  // the status that ended the last read ahead
  uint32_t ahead_batch_ = 0;
  uint32_t ahead_generation_ = 0;
  int32_t ahead_current_ = 0;  // the record number of the row delivered last from them
  bool RowPasses();
  bool EnterJoined(bool from_begin, bool forward);
  bool StartJoins(size_t from);
  bool AdvanceJoins(int index);
  // This table at its end: every table below shows its all-NULL row.
  void ShowEmptyRows();

 public:
  // Every row the cursor delivers (its filters and seek ranges applied),
  // active rows only; with `own_filters` only those that pass the row
  // filters that read this table alone, and no other row condition tested.
  // `take` answers false to stop. The table then stands at its end.
  void WalkCursorRows(const std::function<bool(const uint8_t*)>& take, bool own_filters);
};

// What a source walk makes of a cursor's answer to a read: true for a row,
// false for the end of the walk's direction (8706 forwards, 8705
// backwards); any other status is raised as the engine error it is.
bool CheckWalkStatus(uint16_t status, bool forward, const TSourceTable& table);

// The columns of a statement's source tables as the verifier and the
// evaluator see them: a name (with its correlation name, if any) resolves to
// the source table that has it, typed from its field, and its value is read
// from that table's current row.
class TSourceColumns : public ExpressionColumnSource {
 public:
  explicit TSourceColumns(TDataQuery* query) : query_(query) {}
  bool ResolveColumn(TExpToken& column) override;
  void ReadColumn(TExpToken& column, const uint8_t* record) override;
  std::string ColumnTableName(const TExpToken& column) override;

 private:
  TDataQuery* query_;
};

// JOIN ... ON as parsed. It holds the ON condition until preparation takes
// it for the TJoin it builds (TakeExpression); a statement that is never
// prepared frees it here.
class TJoinExpression {
 public:
  TJoinExpression(TDataQuery* query, TSourceTable* table, TExpToken* expression, uint8_t join_type)
      : Query(query), JoinType(join_type), Table(table), Expression(expression) {}
  ~TJoinExpression() { FreeExpression(Expression); }
  TJoinExpression(const TJoinExpression&) = delete;
  TJoinExpression& operator=(const TJoinExpression&) = delete;

  TExpToken* TakeExpression() {
    TExpToken* e = Expression;
    Expression = nullptr;
    return e;
  }

  TDataQuery* Query;
  uint8_t JoinType;
  TSourceTable* Table;    // the table named after JOIN
  TExpToken* Expression;  // the ON condition
};

}  // namespace kvdb

// What the SELECT generators share: reading a field of a record as a typed
// value, and the digest of a result row's visible columns by which DISTINCT
// and the set operations tell rows apart.
//
// Rows are compared by what a reader sees: the visible columns' stored values
// and the contents of their BLOBs. The record hash stays the table's own
// (computed over the whole record as every table computes it), so the
// comparison never depends on hidden columns, BLOB references or header bytes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/core/hash_slots.h"
#include "engine/core/large_memory.h"
#include "engine/core/md5.h"
#include "engine/expr/exp_token.h"
#include "engine/sql/aggregates.h"
#include "engine/sql/data_query.h"

namespace kvdb {

class TDataCursor;

// Field `field_no` (a table field) of `record` into `out`, typed by the
// field's descriptor; a BLOB is read whole.
void ReadTableField(TDataCursor& cursor, int32_t field_no, const uint8_t* record, TExpToken& out);

struct DigestHash {
  size_t operator()(const MD5Digest& d) const {
    size_t h = 0;
    for (size_t i = 0; i < sizeof h; ++i) h = (h << 8) | d[i];
    return h;
  }
};

// The digest of the visible columns (1..count) of a record of `cursor`.
// BLOB contents come from `blobs` when given (a row being built, whose
// BLOBs are not stored yet; indexed by field number - 1), else from the
// stored BLOBs.
MD5Digest VisibleRowDigest(TDataCursor& cursor, uint16_t count, const uint8_t* record,
                           const std::vector<std::unique_ptr<TExpToken>>* blobs = nullptr);

// The keys of the DISTINCT rows taken so far. Every row of the walk asks
// once, so the keys sit end to end in one block with their hashes beside
// them (no allocation per key), found through an open-addressing table of
// their numbers; a word-at-a-time hash keeps the asking cheap for the short
// keys plain columns make.
class DistinctKeys {
 public:
  // Adds `key` unless it is there; `.second` tells whether it was added.
  std::pair<size_t, bool> insert(std::string_view key) {
    const uint64_t hash = Hash(key.data(), key.size());
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
      const uint32_t taken = slots_[i];
      if (taken == 0) {
        slots_[i] = uint32_t(count_ + 1);
        hashes_.push_back(hash);
        starts_.push_back(bytes_.size());
        bytes_.append(key);
        return {count_++, true};
      }
      const size_t n = taken - 1;
      if (hashes_[n] == hash && Key(n) == key) return {n, false};
    }
  }
  size_t size() const { return count_; }
  void clear() {
    slots_.clear();
    hashes_.clear();
    starts_.clear();
    bytes_.clear();
    count_ = 0;
  }

  static uint64_t Hash(const char* p, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (uint64_t(n) * 0xC2B2AE3D27D4EB4Full);
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 32);
  }

 private:
  std::string_view Key(size_t n) const {
    const size_t end = n + 1 < count_ ? starts_[n + 1] : bytes_.size();
    return std::string_view(bytes_).substr(starts_[n], end - starts_[n]);
  }
  void Grow() {
    const size_t size = std::max<size_t>(64, slots_.size() * 2);
    RebuildSlots(slots_, size, count_, [&](size_t n) { return size_t(hashes_[n]); });
  }
  std::vector<uint32_t> slots_;
  std::vector<uint64_t> hashes_;
  std::vector<size_t> starts_;
  FilledString bytes_;
  size_t count_ = 0;
};

// The keys of the groups met so far, all of one length, numbered in the
// order they came. Rows grouped by the order they are read in (a driver read
// along its key) bring each group's key after every smaller one: while every
// new key sorts above the last by its bytes, a key is new unless it equals
// the last, and the keys only need to be kept end to end. The first key
// below the last moves them into a DistinctKeys, which answers from then on.
class GroupKeys {
 public:
  explicit GroupKeys(size_t length) : length_(length) {}

  // Adds `key` (of the given length) unless it is there; `.second` tells
  // whether it was added, `.first` is its number.
  std::pair<size_t, bool> insert(std::string_view key) {
    if (ascending_) {
      // While ascending, count_ keys lie end to end in bytes_.
      if (length_ == 0) {
        if (count_ == 0) return {count_++, true};
        return {0, false};
      }
      if (count_ == 0) {
        bytes_.append(key);
        return {count_++, true};
      }
      const int order = std::memcmp(key.data(), bytes_.data() + bytes_.size() - length_, length_);
      if (order > 0) {
        bytes_.append(key);
        return {count_++, true};
      }
      if (order == 0) return {count_ - 1, false};
      ascending_ = false;
      for (size_t n = 0; n < count_; ++n) hashed_.insert(std::string_view(bytes_).substr(n * length_, length_));
      FilledString().swap(bytes_);
    }
    const auto found = hashed_.insert(key);
    if (found.second) ++count_;
    return found;
  }
  size_t size() const { return count_; }
  // Whether every key so far came above the one before it.
  bool Ascending() const { return ascending_; }

 private:
  size_t length_;
  bool ascending_ = true;
  size_t count_ = 0;
  FilledString bytes_;
  DistinctKeys hashed_;
};

// What one run of the generators keeps beside the result table.
struct TDataQuery::GenerationState {
  std::vector<uint8_t> row;
  // BLOB contents of the row being built, by field number - 1 (its BLOBs
  // are written only when the row is appended).
  std::vector<std::unique_ptr<TExpToken>> blobs;
  // Per result column: this row's input of its aggregate (nil otherwise).
  std::vector<std::unique_ptr<TExpToken>> inputs;
  std::vector<size_t> aggregate_columns;  // positions in ResultFields
  // The groups: physical record of the group row -> its accumulators.
  std::unordered_map<int32_t, size_t> groups;
  std::vector<std::vector<TAggregateAccumulator>> accumulators;
  // The keys of the DISTINCT rows taken so far (their visible columns' bytes).
  DistinctKeys distinct;
  // Where DISTINCT decides on the source rows: each visible column's stored
  // value in its source record, looked up once for the whole walk.
  struct SourceKeyColumn {
    const std::vector<uint8_t>* record;
    uint32_t offset;
    uint32_t size;
    uint8_t type;
  };
  std::vector<SourceKeyColumn> distinct_columns;
  // BLOBs of the row being built stay in `blobs` until the row is taken.
  bool defer_blobs = false;
  // The result has BLOB columns, whose buffers a row may leave open.
  bool result_blobs = false;
  uint16_t visible = 0;
  // TOP n in ORDER BY order: once the result holds n rows, the key of its
  // last row; a row whose key sorts after it would only be appended to be
  // deleted again.
  bool top_full = false;
  std::vector<uint8_t> top_last_key;
  std::vector<uint8_t> top_key;
  // The ORDER BY columns when each is a plain column of a source table: a
  // candidate is then judged on them alone before its row is built.
  bool top_by_sources = false;
  struct TopField {
    size_t column;        // position in ResultFields
    int32_t copy_from;    // offset of the stored value in the source record, or -1: converted
    int32_t copy_to;      // its offset in the result row
    uint32_t copy_bytes;  // NULL flag and value
  };
  std::vector<TopField> top_fields;
  TExpToken top_value;
  // TOP n kept in memory while the walk runs, where no column is a BLOB:
  // the rows taken so far with their keys in the result's order, a heap
  // with the row that sorts last at its front. Only the n rows that stay
  // reach the result table, with the record IDs that appending each taken
  // row would have given them.
  struct TopRow {
    std::vector<uint8_t> key;
    std::vector<uint8_t> row;
  };
  bool top_in_memory = false;
  std::vector<TopRow> top_rows;
  TopRow top_spare;
  int32_t top_last_id = 0;
  // A value read from a source row on its way into the row being built.
  TExpToken source_value;
  // How each result column (by position in ResultFields) takes its value
  // from its source row: where the result column stores the value as its
  // source does, the stored bytes go across without a conversion.
  enum class SourceCopyKind : uint8_t { kConverted, kBytes, kBoolean, kText };
  struct SourceCopy {
    SourceCopyKind kind = SourceCopyKind::kConverted;
    uint32_t from = 0;   // offset of the NULL flag in the source record
    uint32_t to = 0;     // offset of the NULL flag in the result row
    uint32_t bytes = 0;  // the value's bytes after the flag
    const FieldDescriptor* result = nullptr;
  };
  std::vector<SourceCopy> source_copies;
  bool source_copies_ready = false;

  // Back to the state of a fresh run: what grows with the rows is given
  // back; the scratch values keep their buffers for the next run (the
  // aggregates' inputs among them: each row sets its own before it is read).
  void Clear() {
    row.clear();
    blobs.clear();
    aggregate_columns.clear();
    std::unordered_map<int32_t, size_t>().swap(groups);
    std::vector<std::vector<TAggregateAccumulator>>().swap(accumulators);
    distinct = DistinctKeys();
    distinct_columns.clear();
    defer_blobs = false;
    result_blobs = false;
    visible = 0;
    top_full = false;
    top_last_key.clear();
    top_key.clear();
    top_by_sources = false;
    top_fields.clear();
    top_in_memory = false;
    std::vector<TopRow>().swap(top_rows);
    top_spare = TopRow();
    top_last_id = 0;
    source_copies.clear();
    source_copies_ready = false;
  }
};

}  // namespace kvdb

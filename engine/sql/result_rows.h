// What the SELECT generators share: reading a field of a record as a typed
// value, and the digest of a result row's visible columns by which DISTINCT
// and the set operations tell rows apart.
//
// Rows are compared by what a reader sees: the visible columns' stored values
// and the contents of their BLOBs. The record hash stays the table's own
// (computed over the whole record as every table computes it), so the
// comparison never depends on hidden columns, BLOB references or header bytes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
  std::unordered_set<std::string> distinct;
  // BLOBs of the row being built stay in `blobs` until the row is taken.
  bool defer_blobs = false;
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
};

}  // namespace kvdb

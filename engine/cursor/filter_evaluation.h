// Filling a filter's record bitmap: the walk of a condition tree whose
// optimised parts are answered from index ranges and combined with bitmap
// AND, OR and NOT, and whose other parts are answered by reading the
// candidate records one by one. Also the column values the evaluator reads
// from a record for a filter, and the per-cursor scratch all of it uses, so
// that no record read or key built allocates.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/base_objects.h"
#include "engine/cursor/btree.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/exp_token.h"

namespace kvdb {

class TFilter;
struct ChosenIndex;
struct KeyBound;
struct KeyRange;

// The cursor as the evaluator and the verifier see it: columns are the
// table's fields, read from the record buffer being evaluated.
class FilterColumnSource : public ExpressionColumnSource {
 public:
  explicit FilterColumnSource(TDataCursor* cursor) : cursor_(cursor) {}
  bool ResolveColumn(TExpToken& column) override;
  void ReadColumn(TExpToken& column, const uint8_t* record) override;
  std::string ColumnTableName(const TExpToken& column) override;

 private:
  TDataCursor* cursor_;
};

// The cursor as the statement a filter tree is parsed for: the table
// functions of a filter (TEXTSEARCH, TEXTOCCURS, LASTAUTOINC) are answered
// by the cursor's table.
class FilterStatement : public ExpressionStatement {
 public:
  explicit FilterStatement(TDataCursor* cursor) : cursor_(cursor) {}
  bool TableFunction(const TExpToken& call, TExpToken& result) override;

 private:
  TDataCursor* cursor_;
};

// Per-cursor scratch of filter work.
struct FilterWorkspace {
  explicit FilterWorkspace(TDataCursor* cursor) : columns(cursor), statement(cursor) {}
  FilterColumnSource columns;
  FilterStatement statement;
  std::vector<uint8_t> record;         // a record read by a scan
  std::vector<uint8_t> key;            // a key built for the range test
  std::vector<uint8_t> key2;           // a second key (key list upkeep)
  std::vector<uint8_t> blob_record;    // the record a BLOB column is opened on
  std::vector<uint8_t> blob_contents;  // a BLOB column's bytes as read
  EvaluationContext context;           // one per cursor: no strings built per record
  // The lowest and the highest key, in one index, of the records the
  // filters show, for one state of the visible bitmap; it bounds the walks
  // of filtered navigation when few records are shown.
  struct KeySpan {
    uint64_t stamp = 0;
    uint8_t index = 128;
    bool valid = false;
    std::vector<uint8_t> low;
    std::vector<uint8_t> high;
  } span;
};

// The record-by-record and index answers of the walk. One per build; the
// cursor's current index is never changed by it (indexes are reached
// through the cursor's per-index cache).
class FilterEvaluator {
 public:
  explicit FilterEvaluator(TDataCursor& cursor);

  void EvaluateIntoBitmap(TFilter* filter, TRecordsBitmap& bitmap, TExpToken* node, uint8_t hint);
  // Reads the records of the bitmap (hint 10: its set records; else every
  // record, all set first) and clears those that fail the node or callback.
  void ScanRecords(TRecordsBitmap& bitmap, TExpToken* node, const FilterCallback* callback, uint8_t hint);
  // False clears `rec_no` in the bitmap (when given).
  bool EvaluateRecord(const uint8_t* record, int32_t rec_no, const FilterCallback* callback, TExpToken* node,
                      TRecordsBitmap* bitmap);
  void ExcludeDeleted(TRecordsBitmap& bitmap);
  void TextSearchToBitmap(TRecordsBitmap& bitmap, int32_t field_no, std::string_view field_name, std::string_view text);
  // Record numbers of the current index's keys from start to end, inclusive.
  void RangeToBitmap(const uint8_t* start, const uint8_t* end, TRecordsBitmap& bitmap);
  void RangesToBitmap(const ChosenIndex& index, const std::vector<KeyRange>& ranges, TRecordsBitmap& bitmap);
  // Evaluates a column-free node once; its boolean value.
  bool EvaluateConstant(TExpToken& node);
  // The first key at or after (the last at or before) a bound; false when
  // there is none.
  bool FindFirstKey(const ChosenIndex& index, const KeyBound& bound, BTreePosition& pos);
  bool FindLastKey(const ChosenIndex& index, const KeyBound& bound, BTreePosition& pos);

 private:
  uint32_t Physical() const;
  EvaluationContext& Context();
  bool IndexComparison(TRecordsBitmap& bitmap, const TExpToken& node);
  bool IndexExtended(TRecordsBitmap& bitmap, const TExpToken& node);
  void CollectRange(const ChosenIndex& index, const KeyRange& range, TRecordsBitmap& bitmap);
  const TRecordsBitmap& LiveRecords();
  void ScanLive(TRecordsBitmap& bitmap);
  void YieldReadLock();

  // A comparison of a plain text column with a text constant: answered from
  // the record bytes where they lie, without copying the value out.
  struct TextComparison {
    uint8_t op = 0;
    uint32_t null_offset = 0;
    uint32_t value_offset = 0;
    uint32_t size = 0;
    uint32_t locale = 0;
    bool constant_null = false;
    std::string_view constant;
  };
  bool PrepareTextComparison(TExpToken* node, TextComparison& t);
  static bool TestTextComparison(const TextComparison& t, const uint8_t* record);

  TDataCursor& cursor_;
  TRecordsBitmap live_;
  bool live_built_ = false;
};

// The records a read-ahead from `from` may bring under a bitmap: `from` and
// the set records right after (before) it, up to `max`; the first unset one
// ends the run, so that nothing the bitmap hides is read.
uint32_t ShownRunLength(const TRecordsBitmap& bitmap, uint32_t from, uint32_t max, ReadDirection direction,
                        uint32_t slot_count);

// The file services of a pass over the data file: read-ahead follows the
// records the pass will visit (all slots from `from` on, or those a bitmap
// shows), not the cursor's position in its index.
class ScanServices : public FileCursorServices {
 public:
  ScanServices(TDataCursor& cursor, const TRecordsBitmap* bitmap, uint32_t from)
      : cursor_(cursor), bitmap_(bitmap), from_(from) {}
  uint32_t GetReadAheadCount(ReadDirection direction) override;
  uint32_t GetBlobReadAheadCount() override { return cursor_.GetBlobReadAheadCount(); }
  bool RefreshTable() override { return cursor_.RefreshTable(); }
  void LogLine(const std::string& line) override { cursor_.LogLine(line); }

 private:
  TDataCursor& cursor_;
  const TRecordsBitmap* bitmap_;
  uint32_t from_;
};

// Records of a scan read straight from the data file, a window at a time,
// without cache buffers: for records the cache does not hold, while no
// change of the session waits unwritten. Null: read it through the cache.
class ScanWindow {
 public:
  explicit ScanWindow(TDataCursor& cursor);
  // Record `n` (disk image, decrypted), valid until the next Find or Drop;
  // `coming` holds the records the scan will test.
  const uint8_t* Find(uint32_t n, const TRecordsBitmap& coming);
  void Drop() { count_ = 0; }

 private:
  static constexpr uint32_t kWindowBytes = 128 * 1024;
  TDataCursor& cursor_;
  std::vector<uint8_t> block_;
  uint32_t first_ = 0;
  uint32_t count_ = 0;
};

// Reads one record (physical number) into `buffer` (record size bytes) and
// returns it; null for a slot outside the table. Deleted records are read
// too (status byte 1); a live one gets its number in its header. `coming`
// holds the records to be read next (read ahead with this one); null: all.
const uint8_t* ReadFilterRecord(TDataCursor& cursor, int32_t rec_no, uint8_t* buffer,
                                const TRecordsBitmap* coming = nullptr);

}  // namespace kvdb

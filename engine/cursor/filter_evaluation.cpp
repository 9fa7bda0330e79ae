// Filling a filter's record bitmap. Nodes the optimiser marked answer from
// index key ranges (comparisons, prefix comparisons, IN lists, BETWEEN,
// full-text searches) and combine with bitmap AND, OR and NOT; the rest reads
// the candidate records one by one and evaluates the condition (or asks the
// callback) on each. Record numbers coming from an index are untrusted: only
// numbers inside the table's physical records ever reach a bitmap.
#include "engine/cursor/filter_evaluation.h"

#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/locales.h"
#include "engine/cursor/condition_optimiser.h"
#include "engine/cursor/filter.h"
#include "engine/expr/operators.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/expr/value.h"
#include "engine/expr/wide_text.h"
#include "engine/storage/lock_file.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

// Of the three hints only kHintAnd changes the walk: it says the bitmap already holds the
// candidates, so a scan tests just those and a true constant leaves them as they are. With any
// other hint a scan starts from all records.
constexpr uint8_t kHintAnd = 10;
constexpr uint8_t kHintOr = 11;
constexpr uint8_t kHintNot = 9;

bool IsTextType(const FieldDescriptor& f) { return f.data_type == dtString; }

}  // namespace

// ---------------------------------------------------------------------------
// Columns and table functions

bool FilterColumnSource::ResolveColumn(TExpToken& column) {
  TDataTable* table = cursor_->GetTable();
  if (table == nullptr) return false;
  const FieldDescriptor* f = table->FindFieldByName(column.Name);
  // A descriptor numbered 0 counts as not found. The column is bound by number from here on:
  // ReadColumn looks its field up by FieldNo, not by name.
  if (f == nullptr || f->number == 0) return false;
  column.FieldNo = f->number;
  column.TableName.clear();
  column.DataType = f->data_type;
  column.SubType = f->sub_type;
  column.SetValueSize(f->physical_size);
  column.Scale = f->decimals;
  return true;
}

std::string FilterColumnSource::ColumnTableName(const TExpToken&) { return cursor_->GetTableName(); }

void FilterColumnSource::ReadColumn(TExpToken& column, const uint8_t* record) {
  if (column.Source == nullptr) column.Source = cursor_;
  TDataTable* table = cursor_->GetTable();
  const FieldDescriptor* f = table ? table->FindFieldDescriptor(column.FieldNo) : nullptr;
  const uint32_t record_size = cursor_->GetRecordSize();
  if (f == nullptr || record == nullptr) {
    column.IsNull = true;
    column.ZeroValue();
    return;
  }
  // The system fields have no not-null byte and are never NULL.
  const bool system = f->number < 0;
  // An ordinary field is stored as a not-null byte followed by its value: with offset 20 the flag
  // is byte 20 and the value starts at 21. The bound test below adds in 64 bits, so a huge size
  // cannot wrap round and pass.
  const uint32_t value_offset = system ? f->offset : uint32_t(f->offset) + 1;
  // A descriptor that points past the record is a damaged data file.
  if (uint64_t(value_offset) + f->physical_size > record_size) {
    RaiseError(KVDB_FILECORRUPT, {.table = cursor_->GetDisplayTableName(), .database = cursor_->GetDatabaseName()});
  }
  const bool is_null = !system && record[f->offset] == 0;
  const uint8_t* stored = record + value_offset;
  // A table that stores no record hash answers the one its record would carry.
  Digest16 hash;
  if (f->number == kRecordHashFieldNumber && cursor_->RecordHashUnused()) {
    // `hash` is declared outside this block because `stored` points into it until the value is
    // copied at the end of the method.
    hash = cursor_->RecordHashOf(record);
    stored = hash.data();
  }
  if (f->data_type == dtBlob) {
    column.IsNull = is_null;
    const bool memo = f->sub_type == dstMemo;
    if (is_null) {
      // A NULL memo still gets one byte, the terminator, so code that reads it as text finds an
      // empty string. Other BLOBs get size 0.
      column.SetValueSize(memo ? 1 : 0);
      if (memo) column.Value()[0] = 0;
      return;
    }
    FilterWorkspace& work = cursor_->FilterWork();
    if (!cursor_->IsRemote()) {
      // Read straight from the stored chain: no buffer is opened and the
      // record keeps its references.
      std::vector<uint8_t>& contents = work.blob_contents;
      cursor_->ReadBlobContents(column.FieldNo, record, true, contents);
      const uint32_t size = uint32_t(contents.size());
      column.SetValueSize(size + (memo ? 1 : 0));
      // One byte more than the contents is reserved for every BLOB. It holds the memo's
      // terminator, and an empty BLOB still has a buffer.
      column.EnsureCapacity(size + 1);
      if (size != 0) std::memcpy(column.Value(), contents.data(), size);
      if (memo) column.Value()[size] = 0;
      return;
    }
    // The BLOB is opened on a copy of the record, so that the record being
    // evaluated keeps its stored references.
    work.blob_record.assign(record, record + record_size);
    uint8_t* copy = work.blob_record.data();
    cursor_->OpenBlob(column.FieldNo, copy, {.temporary = true, .use_table_field = true});
    try {
      const uint32_t size = cursor_->GetBlobSize(column.FieldNo, copy, true);
      column.SetValueSize(size + (memo ? 1 : 0));
      column.EnsureCapacity(size + 1);
      uint32_t got = size == 0 ? 0 : cursor_->GetBlob(column.FieldNo, copy, true, size, column.Value(), 0);
      // The count is capped at the size asked for, so the terminator lands inside the size + 1
      // bytes reserved above.
      if (got > size) got = size;
      if (memo) column.Value()[got] = 0;
    } catch (...) {
      // The BLOB opened on the copy has to be freed on the error path as well, so it is released
      // here before the error goes on to the caller.
      cursor_->FreeBlob(column.FieldNo, copy, false, true);
      throw;
    }
    cursor_->FreeBlob(column.FieldNo, copy, false, true);
    return;
  }
  column.IsNull = is_null;
  if (IsTextType(*f) && f->sub_type == dstWideChar) {
    // UTF-16 units up to the first zero unit (a zero byte is the high half of
    // every Latin letter), then a zero unit.
    size_t units = 0;
    while (units < f->physical_size / 2u && GetU16(stored + 2 * units) != 0) ++units;
    // The value size counts the terminating unit: two characters in a 20-byte field stop the loop
    // at units = 2 and give 6 bytes.
    column.SetValueSize(uint32_t(2 * units + 2));
    std::memcpy(column.Value(), stored, 2 * units);
    PutU16(column.Value() + 2 * units, 0);
    return;
  }
  if (IsTextType(*f)) {
    size_t length = 0;
    while (length < f->physical_size && stored[length] != 0) ++length;
    // A text that fills its whole field has no zero byte in the record, so the terminator is added
    // here rather than copied. "abc" in a 20-byte field gives a value size of 4.
    column.SetValueSize(uint32_t(length + 1));
    column.EnsureCapacity(uint32_t(length + 1));
    std::memcpy(column.Value(), stored, length);
    column.Value()[length] = 0;
    return;
  }
  // The remaining types are copied at their full stored width, also when the field is NULL; IsNull
  // was set above and tells the two apart.
  column.SetValueSize(f->physical_size);
  column.EnsureCapacity(f->physical_size);
  std::memcpy(column.Value(), stored, f->physical_size);
}

bool FilterStatement::TableFunction(const TExpToken& call, TExpToken& result) {
  // False means that the call is not answered here. The two functions handled take the search
  // words as argument 0 and the column as argument 1.
  if (call.Op != opTextSearch && call.Op != opTextOccurs) return false;
  const TExpToken* search = call.GetArgument(0);
  const TExpToken* column = call.GetArgument(1);
  if (search == nullptr || column == nullptr) return false;
  // A NULL column or NULL search words are treated as empty text, so the result is a definite
  // value and IsNull is cleared at the end.
  std::string_view text = column->IsNull ? std::string_view("", 0) : column->ValueText();
  std::string_view words = search->IsNull ? std::string_view("", 0) : search->ValueText();
  // The index holds the words of a wide column's characters (see the text
  // index's upkeep); the search reads them the same way.
  std::string narrow_text, narrow_words;
  // The narrowed copy is kept in a local string because `text` is only a view and must stay valid
  // through the search below.
  if (!column->IsNull && IsWideValue(*column)) text = narrow_text = NarrowText(WideUnitsOf(*column));
  if (!search->IsNull && IsWideValue(*search)) words = narrow_words = NarrowText(WideUnitsOf(*search));
  if (call.Op == opTextSearch) {
    bool found = cursor_->TextSearch(column->FieldNo, column->Name, text, words);
    result.DataType = dtBoolean;
    result.SetValueSize(2);
    result.SetUInt16(found ? 1 : 0);
  } else {
    uint32_t count = cursor_->TextOccurs(column->FieldNo, column->Name, text, words);
    result.DataType = dtInteger;
    result.SetValueSize(4);
    // The count is unsigned while the result is a signed 32-bit integer, so larger counts are held
    // at INT32_MAX instead of turning negative.
    result.SetInt32(int32_t(count > uint32_t(INT32_MAX) ? INT32_MAX : count));
  }
  result.IsNull = false;
  return true;
}

// ---------------------------------------------------------------------------
// Records

uint32_t ScanServices::GetReadAheadCount(ReadDirection direction) {
  TDataTable* table = cursor_.GetTable();
  if (table == nullptr) return 1;
  const uint32_t max = std::max<uint32_t>(1, table->DataFile()->ReadAheadLimit());
  // Without a bitmap the natural read-ahead applies. With one, the read stops at the first record
  // the bitmap leaves out, so that no unwanted records are fetched.
  if (bitmap_ == nullptr)
    return TDataCursor::NaturalReadAheadCount(nullptr, from_, max, direction, table->GetPhysicalRecordCount());
  return ShownRunLength(*bitmap_, from_, max, direction, table->GetPhysicalRecordCount());
}

// ---------------------------------------------------------------------------
// Records read in place

uint32_t ShownRunLength(const TRecordsBitmap& bitmap, uint32_t from, uint32_t max, ReadDirection direction,
                        uint32_t slot_count) {
  // Counts the neighbouring records in the reading direction that are set, up to `max`. `from`
  // itself counts untested. With 5, 6, 7 and 9 set, reading forward from 5 with room for 8 gives
  // 3, because 8 is not set.
  if (from == 0 || max <= 1) return 1;
  const bool forward = direction != ReadDirection::kBackward;
  uint32_t count = 1;
  for (uint32_t n = from; count < max; ++count) {
    // The edge is tested before the step, so n never leaves 1..slot_count and the unsigned value
    // cannot drop below zero.
    if (forward ? n >= slot_count : n <= 1) break;
    n = forward ? n + 1 : n - 1;
    if (!bitmap.IsSet(n)) break;
  }
  return count;
}

ScanWindow::ScanWindow(TDataCursor& cursor) : cursor_(cursor) {}

// Returns the stored image of record `n` from a block read directly from the file, or nullptr when
// the caller has to go through the cache. The pointer leads into block_, so it holds only until
// the next window is read.
const uint8_t* ScanWindow::Find(uint32_t n, const TRecordsBitmap& coming) {
  TDataTable* table = cursor_.GetTable();
  if (table == nullptr) return nullptr;
  TDataFile* file = table->DataFile();
  // What the cache holds is current (and may be newer than the disk).
  if (file->FindCached(n) != nullptr) return nullptr;
  const uint32_t disk = file->GetDiskBufferSize();
  // The first comparison guards the subtraction: for n below first_ the unsigned difference would
  // wrap.
  if (n >= first_ && n - first_ < count_) return block_.data() + size_t(n - first_) * disk;
  // The old window is given up before the tests below, so that none of their early returns leaves
  // it in use.
  count_ = 0;
  // Only while no change of this session waits in the cache; a transaction
  // may hold its changes elsewhere than in the table's files.
  if (disk < cursor_.GetRecordSize() || disk == 0 || table->InTransaction() || file->DirtyCount() != 0) return nullptr;
  const uint32_t physical = table->GetPhysicalRecordCount();
  if (n == 0 || n > physical) return nullptr;
  const uint32_t wanted = std::max<uint32_t>(1, kWindowBytes / disk);
  // The span is cut at the last physical record: with 100 records and n = 90 it is at most 11.
  const uint32_t span = std::min<uint32_t>(wanted, physical - n + 1);
  // A window is read only where the records to test lie close together.
  uint32_t m = n, candidates = 1;
  while (candidates < span / 4 && coming.FindNext(m) && m < n + span) ++candidates;
  // Reading the block pays only when at least a quarter of its records will be tested. With a span
  // of 64, fewer than 16 candidates, `n` included, send the caller to the cache. A span below 4
  // always passes.
  if (candidates < span / 4) return nullptr;
  // The table as the cache would see it on a miss.
  if (!table->StrictChangeDetection() && cursor_.RefreshTable()) return nullptr;
  // The refresh may have changed what the cache holds, so the conditions on cached and changed
  // records are tested once more before the file is read.
  if (file->FindCached(n) != nullptr || file->DirtyCount() != 0) return nullptr;
  block_.resize(size_t(span) * disk);
  const uint32_t got = file->ReadAt(file->BufferPosition(n), block_.data(), uint32_t(block_.size()), true);
  // A short read may end inside a record, and only whole ones count: 1,000 bytes at 300 bytes a
  // record give 3.
  const uint32_t whole = got / disk;
  if (whole == 0) return nullptr;
  if (table->IsEncrypted()) {
    // Each record is decrypted on its own, as a unit of `disk` bytes, not the block as a whole.
    for (uint32_t i = 0; i < whole; ++i) table->DecryptBuffer(block_.data() + size_t(i) * disk, disk);
  }
  // The window becomes valid only now. If the read or the decryption throws, count_ is still 0 and
  // no half-prepared block is used.
  first_ = n;
  count_ = whole;
  return block_.data();
}

// Reads a record through the cache into `buffer` and returns `buffer`, or nullptr for a number
// outside 1..physical count or a record that could not be read. A deleted record is returned too,
// so callers have to look at its first byte.
const uint8_t* ReadFilterRecord(TDataCursor& cursor, int32_t rec_no, uint8_t* buffer, const TRecordsBitmap* coming) {
  TDataTable* table = cursor.GetTable();
  if (table == nullptr || rec_no < 1 || uint32_t(rec_no) > table->GetPhysicalRecordCount()) return nullptr;
  TDataFile* file = table->DataFile();
  TBuffer* b = nullptr;
  ScanServices services(cursor, coming, uint32_t(rec_no));
  // A miss that found the headers changed is tried once more.
  for (int attempt = 0; attempt < 2 && b == nullptr; ++attempt)
    b = file->GetBuffer(&services, 0, uint32_t(rec_no), ReadDirection::kForward, true);
  if (b == nullptr) return nullptr;
  const uint32_t size = std::min<uint32_t>(b->DataSize(), cursor.GetRecordSize());
  // The copy is made before ReleaseBuffer, since the cache's buffer is not ours to read
  // afterwards. The smaller of the two sizes bounds it on both sides.
  std::memcpy(buffer, b->Data(), size);
  file->ReleaseBuffer(b);
  // An active record carries the number of the slot it was read from in bytes 1 to 4, whatever was
  // stored there. ScanRecords does the same for a record copied from the window.
  if (buffer[0] == kRecordActive) PutI32(buffer + 1, rec_no);
  return buffer;
}

// ---------------------------------------------------------------------------
// The walk

FilterEvaluator::FilterEvaluator(TDataCursor& cursor) : cursor_(cursor) {}

uint32_t FilterEvaluator::Physical() const {
  TDataTable* table = cursor_.GetTable();
  return table ? table->GetPhysicalRecordCount() : 0;
}

// Prepares the cursor's shared evaluation context and resets its depth. `record` is left as it
// was, so each caller sets it before evaluating.
EvaluationContext& FilterEvaluator::Context() {
  FilterWorkspace& work = cursor_.FilterWork();
  EvaluationContext& c = work.context;
  c.owner = &work.statement;
  c.columns = &work.columns;
  c.locale = cursor_.LocaleID();
  c.error_code = KVDB_INVALIDFILTER;
  // This runs for every record evaluated, so the name is assigned only when it differs, which
  // spares a string copy each time.
  if (c.table_name != cursor_.GetDisplayTableName()) c.table_name = cursor_.GetDisplayTableName();
  c.context_name = "filter expression";
  c.depth = 0;
  return c;
}

bool FilterEvaluator::EvaluateConstant(TExpToken& node) {
  EvaluationContext& c = Context();
  // The node refers to no column, so it is evaluated without a record. A NULL result counts as
  // false.
  c.record = nullptr;
  EvaluateExpression(node, c);
  return !node.IsNull && node.GetUInt16() != 0;
}

// Replaces `bitmap` by the records that satisfy `node`, choosing index or scan node by node. Under
// kHintAnd an index answer may still contain records outside the candidates, because it overwrites
// the bitmap; the AND branch therefore intersects afterwards.
void FilterEvaluator::EvaluateIntoBitmap(TFilter* filter, TRecordsBitmap& bitmap, TExpToken* node, uint8_t hint) {
  if (bitmap.Size() == 0) return;
  if (node == nullptr) {
    bitmap.ClearAll();
    return;
  }
  // A condition without columns has one answer for the whole table. False empties the bitmap; true
  // selects all live records, or under kHintAnd keeps the candidates as they are.
  if (!ReferencesColumn(node)) {
    if (!EvaluateConstant(*node)) {
      bitmap.ClearAll();
    } else if (hint != kHintAnd) {
      bitmap.SetAll();
      ExcludeDeleted(bitmap);
    }
    return;
  }
  const uint8_t level = node->OptimizeLevel;
  switch (node->Kind) {
    case ekUnary:
      if (level == 0 || node->Left == nullptr) break;
      if (node->Op == opNot) {
        TRecordsBitmap operand(bitmap);
        EvaluateIntoBitmap(filter, operand, node->Left, kHintNot);
        bitmap = operand;
        // Inverting also sets the bits of deleted records, which must come out again. With 4
        // slots, record 3 deleted and the operand true for 1, the inversion gives 2, 3, 4 and the
        // exclusion leaves 2, 4.
        bitmap.Invert();
        ExcludeDeleted(bitmap);
        return;
      }
      {
        TRecordsBitmap operand(bitmap);
        EvaluateIntoBitmap(filter, operand, node->Left, node->Op);
        bitmap = operand;
      }
      return;
    case ekBinary:
      if (node->Op == opAnd) {
        if (level == 0) break;
        TRecordsBitmap left(bitmap);
        EvaluateIntoBitmap(filter, left, node->Left, kHintAnd);
        // If an index answered the left side, its whole range is in `left`, so the incoming
        // candidates are applied here.
        left.AndWith(bitmap);
        // The right side starts from what passed on the left, so a scan there reads only those
        // records. With 2, 5, 9 from the left and an index range of 5, 7, 9 on the right, the
        // result is 5, 9.
        TRecordsBitmap right(left);
        EvaluateIntoBitmap(filter, right, node->Right, kHintAnd);
        right.AndWith(left);
        bitmap = right;
        return;
      }
      if (node->Op == opOr) {
        // An OR is split only when both sides can use indexes. A side that needs a scan reads all
        // records anyway, so the whole condition is then tested in that one scan.
        if (level != 2) break;
        TRecordsBitmap left(bitmap);
        EvaluateIntoBitmap(filter, left, node->Left, kHintOr);
        TRecordsBitmap right(left);
        // The left result must not limit the right side: a record that failed on the left can
        // still pass on the right.
        right.SetAll();
        EvaluateIntoBitmap(filter, right, node->Right, kHintOr);
        right.OrWith(left);
        bitmap = right;
        return;
      }
      if (IsComparisonOp(node->Op) && level != 0 && IndexComparison(bitmap, *node)) return;
      break;
    case ekPrefixCompare:
      if (level != 0 && IndexComparison(bitmap, *node)) return;
      break;
    case ekExtended:
      if (level != 0 && IndexExtended(bitmap, *node)) return;
      break;
    default: break;
  }
  // Nodes that no index answered end here. The index methods return false only before they touch
  // the bitmap, so the candidates of a kHintAnd walk are still intact for this scan.
  ScanRecords(bitmap, node, nullptr, hint);
}

// A comparison of a column (or UPPER/LOWER of one) with a constant, or a
// TEXTSEARCH call, from an index. False when no index answers it after all
// (the indexes changed since the estimate): the caller scans.
bool FilterEvaluator::IndexComparison(TRecordsBitmap& bitmap, const TExpToken& node) {
  const TExpToken* left = node.Left;
  if (left == nullptr) return false;
  if (left->Kind == ekFunction && left->Op == opTextSearch) {
    const TExpToken* words = left->GetArgument(0);
    const TExpToken* column = left->GetArgument(1);
    if (words == nullptr || column == nullptr || column->Kind != ekColumn) return false;
    if (!cursor_.IsTextIndexField(column->FieldNo)) return false;
    TextSearchToBitmap(bitmap, column->FieldNo, column->Name,
                       words->IsNull ? std::string_view("", 0) : words->ValueText());
    return true;
  }
  bool wrapped = false;
  const TExpToken* column = ConditionOptimiser::IndexableColumn(left, node.IgnoreCase != 0, wrapped);
  if (column == nullptr) return false;
  // UPPER or LOWER around the column, like an IgnoreCase comparison, asks for an index whose keys
  // ignore case.
  const bool case_insensitive = wrapped || node.IgnoreCase != 0;
  ConditionOptimiser optimiser(cursor_);
  ChosenIndex index = optimiser.ChooseIndex(column->FieldNo, case_insensitive, false);
  if (!index.Found() || !ConditionOptimiser::OpFitsIndex(index, node.Op) ||
      !ConditionOptimiser::ValueFitsIndex(index, node.Right))
    return false;
  // A prefix of 0 means that the whole value is compared; only a prefix comparison with a positive
  // length sets it.
  const uint32_t prefix = node.Kind == ekPrefixCompare && node.CompareLength > 0 ? uint32_t(node.CompareLength) : 0;
  if (!ConditionOptimiser::PrefixFitsIndex(index, prefix)) return false;
  std::vector<KeyRange> ranges;
  optimiser.ComparisonRanges(index, node.Op, prefix, node.Right, ranges);
  RangesToBitmap(index, ranges, bitmap);
  return true;
}

bool FilterEvaluator::IndexExtended(TRecordsBitmap& bitmap, const TExpToken& node) {
  const uint8_t op = node.Op;
  if (op != opIn && op != opNotIn && op != opBetween && op != opNotBetween) return false;
  bool wrapped = false;
  const TExpToken* column = ConditionOptimiser::IndexableColumn(node.GetArgument(0), node.IgnoreCase != 0, wrapped);
  if (column == nullptr || node.ArgumentCount() < 2) return false;
  ConditionOptimiser optimiser(cursor_);
  ChosenIndex index = optimiser.ChooseIndex(column->FieldNo, wrapped || node.IgnoreCase != 0, false);
  if (!index.Found() || !ConditionOptimiser::OpFitsIndex(index, op)) return false;
  // Every item is checked before the first one is looked up. One unsuitable value leaves the whole
  // list to the scan, with the bitmap unchanged.
  for (size_t i = 1; i < node.ArgumentCount(); ++i)
    if (!ConditionOptimiser::ValueFitsIndex(index, node.GetArgument(i))) return false;
  std::vector<KeyRange> ranges;
  if (op == opBetween || op == opNotBetween) {
    if (node.ArgumentCount() < 3) return false;
    optimiser.BetweenRanges(index, op, node.GetArgument(1), node.GetArgument(2), ranges);
    RangesToBitmap(index, ranges, bitmap);
    return true;
  }
  // IN: the union of the items' "=" ranges; NOT IN: the intersection of
  // their "<>" answers.
  TRecordsBitmap item(bitmap);
  for (size_t i = 1; i < node.ArgumentCount(); ++i) {
    ranges.clear();
    optimiser.ComparisonRanges(index, op == opIn ? opEqual : opNotEqual, 0, node.GetArgument(i), ranges);
    // The first item is written straight into the result and the later ones into `item`, which is
    // cleared on each use. For IN (3, 7) the records of 3 are joined with those of 7; for NOT IN
    // the records other than 3 are intersected with those other than 7.
    RangesToBitmap(index, ranges, i == 1 ? bitmap : item);
    if (i == 1) continue;
    if (op == opIn)
      bitmap.OrWith(item);
    else
      bitmap.AndWith(item);
  }
  return true;
}

void FilterEvaluator::RangesToBitmap(const ChosenIndex& index, const std::vector<KeyRange>& ranges,
                                     TRecordsBitmap& bitmap) {
  // The result replaces the former contents, and the ranges add up: a "<>" can be answered by one
  // range below the value and one above it.
  bitmap.ClearAll();
  for (const KeyRange& r : ranges) CollectRange(index, r, bitmap);
}

// Sets the record numbers of the keys in the range. The first key is found by
// one descent; an exclusive end is turned into the last key inside it, so the
// leaf walk compares whole keys.
void FilterEvaluator::CollectRange(const ChosenIndex& index, const KeyRange& range, TRecordsBitmap& bitmap) {
  BTreeIndex& tree = *index.tree;
  const IndexKeys& keys = *index.keys;
  const uint16_t kl = keys.KeyLength();
  if (kl == 0) return;
  // A start above the end, such as 9 to 3, is an empty range and adds nothing.
  if (keys.CompareKeys(range.start.key.data(), range.end.key.data(), kl) > 0) return;
  BTreePosition first;
  if (!FindFirstKey(index, range.start, first)) return;
  // The last key is kept in key2 because FindLastKey uses `key` as its own work space.
  std::vector<uint8_t>& last_key = cursor_.FilterWork().key2;
  last_key.resize(kl);
  const uint8_t* end = range.end.key.data();
  // With keys 3, 5, 5, 8 and an end that excludes 8, the last key inside is the second 5, and the
  // walk runs up to and including it. When no key lies before the end, nothing is collected.
  if (range.end.exclusive_length != 0) {
    BTreePosition last;
    if (!FindLastKey(index, range.end, last)) return;
    tree.ReadEntry(last, last_key.data());
    end = last_key.data();
  }
  // Untrusted record numbers: the bitmap takes only 1..Size; anything else
  // is dropped, never written past its end.
  tree.CollectRangeRecords(first.page, bitmap, first.entry, end, kl);
}

// Moves `pos` to the first key inside the lower bound; false when there is none. The seek may stop
// one entry short of it, so the entry is read and compared, and Next is taken when it still lies
// outside.
bool FilterEvaluator::FindFirstKey(const ChosenIndex& index, const KeyBound& bound, BTreePosition& pos) {
  BTreeIndex& tree = *index.tree;
  const IndexKeys& keys = *index.keys;
  const uint16_t kl = keys.KeyLength();
  std::vector<uint8_t>& key = cursor_.FilterWork().key;
  key.resize(kl);
  bool found = false;
  if (bound.exclusive_length != 0) {
    // Only the first exclusive_length bytes are compared, so all keys that begin with the bound
    // are passed over, whatever follows in them. With keys 3, 5, 5, 8 and a start above 5, the
    // position ends on 8.
    if (!tree.SeekKey(bound.key.data(), bound.exclusive_length, PageSearch::kHighBound, pos, found)) return false;
    tree.ReadEntry(pos, key.data());
    if (keys.CompareKeys(key.data(), bound.key.data(), bound.exclusive_length) > 0) return true;
    return tree.Next(pos);
  }
  if (!tree.SeekKey(bound.key.data(), kl, PageSearch::kLowBound, pos, found)) return false;
  tree.ReadEntry(pos, key.data());
  if (keys.CompareKeys(key.data(), bound.key.data(), kl) >= 0) return true;
  return tree.Next(pos);
}

// The mirror of FindFirstKey for the upper end: the seek may stop one entry too far, and Prior
// then steps back inside. With keys 3, 5, 8 and an inclusive end of 6 the position ends on 5.
bool FilterEvaluator::FindLastKey(const ChosenIndex& index, const KeyBound& bound, BTreePosition& pos) {
  BTreeIndex& tree = *index.tree;
  const IndexKeys& keys = *index.keys;
  const uint16_t kl = keys.KeyLength();
  std::vector<uint8_t>& key = cursor_.FilterWork().key;
  key.resize(kl);
  bool found = false;
  if (bound.exclusive_length != 0) {
    if (!tree.SeekKey(bound.key.data(), bound.exclusive_length, PageSearch::kLowBound, pos, found)) return false;
    tree.ReadEntry(pos, key.data());
    if (keys.CompareKeys(key.data(), bound.key.data(), bound.exclusive_length) < 0) return true;
    return tree.Prior(pos);
  }
  if (!tree.SeekKey(bound.key.data(), kl, PageSearch::kHighBound, pos, found)) return false;
  tree.ReadEntry(pos, key.data());
  if (keys.CompareKeys(key.data(), bound.key.data(), kl) <= 0) return true;
  return tree.Prior(pos);
}

// Fills the bitmap from a key range on the cursor's current index. `start` and `end` must each
// point to a full key of KeyLength() bytes, since that many are copied.
void FilterEvaluator::RangeToBitmap(const uint8_t* start, const uint8_t* end, TRecordsBitmap& bitmap) {
  bitmap.ClearAll();
  ChosenIndex index;
  index.number = cursor_.CurrentIndexNumber();
  // In physical order there is no index to walk, so the bitmap stays empty, as it does when the
  // index is not found.
  if (index.number == kPhysicalOrder || index.number >= kIndexSlotCount) return;
  ConditionOptimiser optimiser(cursor_);
  index = optimiser.IndexByNumber(index.number);
  if (!index.Found()) return;
  const uint16_t kl = index.keys->KeyLength();
  KeyRange range;
  range.start.key.assign(start, start + kl);
  range.end.key.assign(end, end + kl);
  CollectRange(index, range, bitmap);
}

void FilterEvaluator::TextSearchToBitmap(TRecordsBitmap& bitmap, int32_t field_no, std::string_view field_name,
                                         std::string_view text) {
  bitmap.ClearAll();
  cursor_.TextIndexSearch(field_no, field_name, text, bitmap);
}

// The live records, from the primary index: every live record has its key
// there, so no record is read.
const TRecordsBitmap& FilterEvaluator::LiveRecords() {
  // Built on first use and kept for the life of this evaluator, so a condition with several NOT
  // nodes pays for it once.
  if (!live_built_) {
    live_.SetSize(Physical());
    live_.ClearAll();
    ConditionOptimiser optimiser(cursor_);
    ChosenIndex primary = optimiser.IndexByNumber(0);
    if (primary.Found() && live_.Size() > 0) {
      const uint16_t kl = primary.keys->KeyLength();
      KeyRange all;
      all.start.key.assign(kl, 0);
      all.end.key.assign(kl, 0);
      // The lowest and the highest possible key enclose the whole index, so the ordinary range
      // walk collects all its records.
      primary.keys->FillKeyLowBound(all.start.key.data(), 0);
      primary.keys->FillKeyHighBound(all.end.key.data(), 0);
      CollectRange(primary, all, live_);
    } else {
      ScanLive(live_);
    }
    // Set only after the bitmap is complete: if reading fails halfway, the next call clears it and
    // starts again.
    live_built_ = true;
  }
  return live_;
}

// Only sets bits, so the caller passes a cleared bitmap. It reads every slot and serves where the
// primary index cannot be used.
void FilterEvaluator::ScanLive(TRecordsBitmap& bitmap) {
  FilterWorkspace& work = cursor_.FilterWork();
  work.record.resize(cursor_.GetRecordSize());
  const uint32_t n = bitmap.Size();
  for (uint32_t i = 1; i <= n; ++i) {
    const uint8_t* r = ReadFilterRecord(cursor_, int32_t(i), work.record.data(), nullptr);
    if (r != nullptr && r[0] == kRecordActive) bitmap.Include(i);
  }
}

void FilterEvaluator::ExcludeDeleted(TRecordsBitmap& bitmap) {
  // An empty bitmap has nothing to exclude, and returning here avoids building the live records
  // for it.
  if (bitmap.Size() == 0) return;
  bitmap.AndWith(LiveRecords());
}

// Recognises the plain case of a narrow string column compared with a narrow string constant, and
// notes where the column lies in a record. ScanRecords can then test the stored bytes without
// evaluating the tree; false sends it the general way.
bool FilterEvaluator::PrepareTextComparison(TExpToken* node, TextComparison& t) {
  if (node == nullptr || node->Kind != ekBinary) return false;
  const uint8_t op = node->Op & 0x7F;
  if (!IsComparisonOp(op)) return false;
  TExpToken* column = node->Left;
  const TExpToken* constant = node->Right;
  if (column == nullptr || constant == nullptr || column->Kind != ekColumn || constant->Kind != ekConstant)
    return false;
  if (column->DataType != dtString || IsWideValue(*column) || constant->DataType != dtString || IsWideValue(*constant))
    return false;
  TDataTable* table = cursor_.GetTable();
  const FieldDescriptor* f = table ? table->FindFieldDescriptor(column->FieldNo) : nullptr;
  // System fields have numbers below zero and no not-null byte, so the layout assumed below would
  // not fit them.
  if (f == nullptr || f->number <= 0 || f->data_type != dtString || f->sub_type == dstWideChar) return false;
  // A descriptor that points past the record is left to the general path,
  // which reports the damage.
  if (uint64_t(f->offset) + 1 + f->physical_size > cursor_.GetRecordSize()) return false;
  // The evaluation that is skipped would have set Source in ReadColumn, so it is set here instead.
  if (column->Source == nullptr) column->Source = &cursor_;
  t.op = op;
  t.null_offset = f->offset;
  t.value_offset = uint32_t(f->offset) + 1;
  t.size = f->physical_size;
  t.locale = cursor_.LocaleID();
  t.constant_null = constant->IsNull;
  t.constant = constant->IsNull ? std::string_view("", 0) : constant->ValueText();
  return true;
}

bool FilterEvaluator::TestTextComparison(const TextComparison& t, const uint8_t* record) {
  const bool is_null = record[t.null_offset] == 0;
  std::string_view text("", 0);
  if (!is_null) {
    const char* p = reinterpret_cast<const char*>(record + t.value_offset);
    // The search for the end stops at the field size, because a text that fills its field has no
    // zero byte and would otherwise run into the next field.
    text = std::string_view(p, strnlen(p, t.size));
  }
  return CompareNarrowTexts(t.op, text, is_null, t.constant, t.constant_null, t.locale);
}

void FilterEvaluator::ScanRecords(TRecordsBitmap& bitmap, TExpToken* node, const FilterCallback* callback,
                                  uint8_t hint) {
  const uint32_t physical = Physical();
  if (bitmap.Size() == 0) return;
  // Outside an AND every record is a candidate. The loop then only clears bits, each after its
  // record was visited, so the search for the next set bit is not disturbed.
  if (hint != kHintAnd) bitmap.SetAll();
  FilterWorkspace& work = cursor_.FilterWork();
  work.record.resize(cursor_.GetRecordSize());
  uint8_t* record = work.record.data();
  // Writers are not held off for a whole scan: the read lock the operation
  // holds is given up and taken again every `interval` records. Records
  // changed meanwhile are caught by the change counters at the next read.
  const uint32_t visits = hint == kHintAnd ? bitmap.Count() : bitmap.Size();
  const uint32_t per_lock = std::max<uint32_t>(1, GetEngine()->Settings().TableMaxReadLockCount);
  // With 10,000 records to visit and a setting of 100, the lock is yielded every 100 records. With
  // 50 records the division gives 0, which is raised to 1, so the modulo below never divides by
  // zero.
  const uint32_t interval = std::max<uint32_t>(1, visits / per_lock);
  uint32_t visited = 0;
  uint32_t n = 0;
  ScanWindow window(cursor_);
  const uint32_t record_size = cursor_.GetRecordSize();
  TextComparison text;
  // The direct test applies only when no callback is set; a callback has to be asked about each
  // record itself.
  const bool in_place = (callback == nullptr || !*callback) && PrepareTextComparison(node, text);
  while (bitmap.FindNext(n)) {
    if (++visited % interval == 0) {
      YieldReadLock();
      window.Drop();  // another session may have written meanwhile
    }
    const uint8_t* r = nullptr;
    // `physical` was taken before the loop. A number beyond it is not read; r stays null and the
    // bit is cleared below.
    if (n <= physical) {
      // Tested where it lies when it is not cached: the scan leaves the
      // cache to the records that are used.
      if (const uint8_t* image = window.Find(n, bitmap)) {
        if (in_place) {
          // The direct text test needs only the field's bytes, so it reads the window itself.
          // General evaluation gets a copy, because the record number is written into it and the
          // window has to stay as read.
          r = image;
        } else {
          std::memcpy(record, image, record_size);
          if (record[0] == kRecordActive) PutI32(record + 1, int32_t(n));
          r = record;
        }
      } else {
        // The bitmap goes along so that read-ahead covers only the run of records that are still
        // candidates.
        r = ReadFilterRecord(cursor_, int32_t(n), record, &bitmap);
      }
    }
    if (r == nullptr || r[0] != kRecordActive) {
      // Deleted records are dropped here, so the result of a scan needs no ExcludeDeleted.
      bitmap.Exclude(n);
      continue;
    }
    if (in_place) {
      if (!TestTextComparison(text, r)) bitmap.Exclude(n);
      continue;
    }
    try {
      // The return value is not needed: EvaluateRecord clears the bit itself when the record
      // fails.
      EvaluateRecord(r, int32_t(n), callback, node, &bitmap);
    } catch (const EKVDBEngineError& e) {
      // A record another session deleted meanwhile drops out quietly.
      if (e.ErrorCode() != KVDB_KEYORRECDELETED) throw;
      bitmap.Exclude(n);
    }
  }
}

void FilterEvaluator::YieldReadLock() {
  TDataTable* table = cursor_.GetTable();
  if (table == nullptr || !cursor_.read_lock_taken_) return;
  TDataTableLocks* slot = table->LockSlot();
  // The lock is yielded only when it is a plain read lock. With a write lock held, giving up the
  // read lock would not let others write.
  if (slot == nullptr || !slot->HoldsRead() || slot->HoldsWrite()) return;
  table->ReadUnlock();
  // The flag is cleared before the lock is requested again. If ReadLock throws, the cursor does
  // not claim a lock it no longer holds.
  cursor_.read_lock_taken_ = false;
  table->ReadLock();
  cursor_.read_lock_taken_ = slot->HoldsRead();
}

// Tests one record by the callback if one is set, else by the condition. Both ScanRecords and
// TFilter::RecheckRecord rely on it to clear the bit of a failing record; it never sets one.
bool FilterEvaluator::EvaluateRecord(const uint8_t* record, int32_t rec_no, const FilterCallback* callback,
                                     TExpToken* node, TRecordsBitmap* bitmap) {
  bool result;
  if (callback != nullptr && *callback) {
    result = (*callback)(cursor_.GetRecordSize(), record, rec_no);
  } else if (node != nullptr) {
    EvaluationContext& c = Context();
    c.record = record;
    EvaluateExpression(*node, c);
    // A NULL result rejects the record: a comparison that yields NULL because its field is NULL is
    // not a match.
    result = !node->IsNull && node->GetUInt16() != 0;
  } else {
    // With neither callback nor condition no record passes, in line with EvaluateIntoBitmap, which
    // clears the bitmap for a null node.
    result = false;
  }
  if (!result && bitmap != nullptr) bitmap->Exclude(rec_no);
  return result;
}

}  // namespace kvdb

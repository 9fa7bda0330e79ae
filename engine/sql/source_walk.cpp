// Walking the joined rows of a statement: nested loops over the join tree,
// each table delivering only its active rows that pass its own condition and
// the condition of the join it was entered through.
//
// Join conditions are tested on each row with the outer rows as they stand,
// so a condition that reads a table moved by an earlier sibling join is
// always judged against that table's current row.
#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter_evaluation.h"
#include "engine/expr/value.h"
#include "engine/sql/data_query.h"
#include "engine/sql/source_table.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

// The tables of a part of the join tree: a few dozen at most, found sooner in
// a flat list than through a hash, and gathered without an allocation each.
class TableSet {
 public:
  bool Has(const void* t) const { return std::find(tables_.begin(), tables_.end(), t) != tables_.end(); }
  bool Add(const TSourceTable* t) {
    if (Has(t)) return false;
    tables_.push_back(t);
    return true;
  }
  const std::vector<const TSourceTable*>& Tables() const { return tables_; }

 private:
  std::vector<const TSourceTable*> tables_;
};

bool ReadsAnyOf(const TExpToken* node, const TableSet& tables) {
  if (!node) return false;
  if (node->Kind == ekColumn && tables.Has(node->Source)) return true;
  if (ReadsAnyOf(node->Left, tables) || ReadsAnyOf(node->Right, tables)) return true;
  return std::any_of(node->Arguments.begin(), node->Arguments.end(),
                     [&](const TExpToken* a) { return ReadsAnyOf(a, tables); });
}

void CollectTree(const TSourceTable* table, TableSet& out) {
  if (!out.Add(table)) return;
  for (const auto& j : table->Joins) CollectTree(j->Target, out);
}

// Whether a condition anywhere in the tree below (and into) a join reads one of the tables.
bool TreeReadsAnyOf(const TJoin& join, const TableSet& tables) {
  if (ReadsAnyOf(join.Condition, tables) || ReadsAnyOf(join.Target->Condition, tables)) return true;
  for (const auto& j : join.Target->Joins)
    if (TreeReadsAnyOf(*j, tables)) return true;
  return false;
}

// Functions whose value may differ between two calls on the same row.
bool IsVolatileOp(uint8_t op) {
  return op == opRand || op == opCurrentDate || op == opCurrentTime || op == opCurrentTimestamp ||
         op == opCurrentGuid || op == opLastAutoInc || op == opIdentCurrent || op == opCustomFunction;
}

// Whether the tree reads only columns of `tables` and always gives the same
// answer for the same rows of them.
bool ReadsOnly(const TExpToken* node, const TableSet& tables) {
  if (!node) return true;
  if (node->Kind == ekColumn && !tables.Has(node->Source)) return false;
  if (node->Kind == ekExtended && (node->Op == opInSubQuery || node->Op == opNotInSubQuery)) return false;
  if (node->Kind == ekFunction && IsVolatileOp(node->Op)) return false;
  if (!ReadsOnly(node->Left, tables) || !ReadsOnly(node->Right, tables)) return false;
  return std::all_of(node->Arguments.begin(), node->Arguments.end(),
                     [&](const TExpToken* a) { return ReadsOnly(a, tables); });
}

}  // namespace

// ---- columns ----

bool TSourceColumns::ResolveColumn(TExpToken& column) {
  int32_t field_no = 0;
  TSourceTable* table = query_->FindColumnTable(column.TableName, column.Name, field_no, false);
  if (!table || !table->Cursor || !table->Cursor->GetTable() || field_no == 0) return false;
  const FieldDescriptor* f = table->Cursor->GetTable()->FindFieldDescriptor(field_no);
  if (!f) return false;
  column.Source = table;
  column.FieldNo = int16_t(field_no);
  column.TableName = table->CorrelationName;
  column.DataType = f->data_type;
  column.SubType = f->sub_type;
  column.SetValueSize(f->physical_size);
  column.Scale = f->decimals;
  return true;
}

void TSourceColumns::ReadColumn(TExpToken& column, const uint8_t*) {
  auto* table = static_cast<TSourceTable*>(column.Source);
  if (!table || !table->Cursor || table->RecordBuffer.empty()) {
    column.IsNull = true;
    column.ZeroValue();
    return;
  }
  // The table's own cursor reads the field from the table's current row.
  FilterColumnSource(table->Cursor.get()).ReadColumn(column, table->RecordBuffer.data());
}

std::string TSourceColumns::ColumnTableName(const TExpToken& column) {
  auto* table = static_cast<const TSourceTable*>(column.Source);
  return table ? table->TableName : column.TableName;
}

// ---- one table ----

bool CheckWalkStatus(uint16_t status, bool forward, const TSourceTable& table) {
  if (status == 0) return true;
  if (status == (forward ? KVDB_EOF : KVDB_BOF)) return false;
  // A lock, a damaged page or a lost connection is an error, never an empty
  // row that the statement would deliver.
  RaiseError(status, {.table = table.TableName, .database = table.DatabaseName});
}

namespace {

bool IsWholeNumberType(uint8_t type) {
  return type == dtSmallInt || type == dtWord || type == dtInteger || type == dtLargeInt;
}

// The whole number a field holds; false for NULL.
bool ReadWholeField(const TDataCursor& cursor, const TSourceTable::QuickRowTest& test, const uint8_t* record,
                    int64_t& out) {
  if (test.direct) {
    const uint8_t* at = record + test.offset;
    if (at[0] == 0) return false;
    // A field of its type's own width is read in place.
    switch (test.type) {
      case dtSmallInt:
        if (test.size != 2) break;
        out = GetI16(at + 1);
        return true;
      case dtWord:
        if (test.size != 2) break;
        out = GetU16(at + 1);
        return true;
      case dtInteger:
        if (test.size != 4) break;
        out = GetI32(at + 1);
        return true;
      case dtLargeInt:
        if (test.size != 8) break;
        out = GetI64(at + 1);
        return true;
      default: break;
    }
    uint8_t value[8] = {};
    std::memcpy(value, at + 1, test.size);
    out = ValueAsInt64(test.type, value);
    return true;
  }
  const int32_t field = test.field;
  const uint8_t type = test.type;
  uint8_t value[16] = {};
  bool is_null = false;
  cursor.GetTableFieldValue(field, record, is_null, value);
  if (is_null) return false;
  out = ValueAsInt64(type, value);
  return true;
}

// The comparison with its operands exchanged: 5 < a is a > 5.
uint8_t MirroredOp(uint8_t op) {
  switch (op) {
    case opLess: return opGreater;
    case opGreater: return opLess;
    case opLessEqual: return opGreaterEqual;
    case opGreaterEqual: return opLessEqual;
    default: return op;
  }
}

bool CompareWhole(uint8_t op, int64_t a, int64_t b) {
  switch (op) {
    case opEqual: return a == b;
    case opNotEqual: return a != b;
    case opLess: return a < b;
    case opGreater: return a > b;
    case opLessEqual: return a <= b;
    default: return a >= b;  // opGreaterEqual
  }
}

}  // namespace

void TSourceTable::AddRowFilter(TExpToken* tree) {
  RowFilters.emplace_back(tree);
  QuickRowTest test;
  const bool comparison = tree && tree->Kind == ekBinary && tree->Left && tree->Right &&
                          (tree->Op == opEqual || tree->Op == opNotEqual || tree->Op == opLess ||
                           tree->Op == opGreater || tree->Op == opLessEqual || tree->Op == opGreaterEqual);
  if (comparison && Cursor && !Cursor->IsRemote()) {
    const bool column_left = tree->Left->Kind == ekColumn;
    const TExpToken* column = column_left ? tree->Left : tree->Right;
    const TExpToken* constant = column_left ? tree->Right : tree->Left;
    const FieldDescriptor* field = column->Kind == ekColumn && column->Source == this && column->FieldNo > 0
                                       ? Cursor->GetTableFieldDescriptor(column->FieldNo)
                                       : nullptr;
    if (field && IsWholeNumberType(field->data_type) && field->data_type == column->DataType &&
        constant->Kind == ekConstant && !constant->IsNull && IsWholeNumberType(constant->DataType)) {
      test.field = column->FieldNo;
      test.type = field->data_type;
      // The column is read on the left: a constant written first turns the
      // comparison round.
      test.op = column_left ? tree->Op : MirroredOp(tree->Op);
      test.value = ValueAsInt64(constant->DataType, constant->data());
      test.direct = field->number > 0 && !field->computed && field->physical_size <= 8 &&
                    size_t(field->offset) + 1 + field->physical_size <= RecordBuffer.size();
      test.offset = field->offset;
      test.size = field->physical_size;
    }
  }
  RowFilterTests.push_back(test);
}

void TSourceTable::ClearRowFilters() {
  RowFilters.clear();
  RowFilterTests.clear();
}

bool TSourceTable::RowPasses() {
  TExpToken* conditions[] = {
      Condition, Inbound && Inbound->Target == this && !Inbound->KeyDecidesRows() ? Inbound->Condition : nullptr};
  for (TExpToken* c : conditions) {
    if (!c) continue;
    TSourceColumns columns(Query);
    EvaluateExpression(*c, RecordBuffer.data(), Query, &columns, uint32_t(Query->LocaleId));
    if (c->IsNull || c->GetUInt16() == 0) return false;
  }
  for (size_t i = 0; i < RowFilters.size(); ++i) {
    const QuickRowTest* quick =
        i < RowFilterTests.size() && RowFilterTests[i].field != 0 ? &RowFilterTests[i] : nullptr;
    int64_t whole = 0;
    // A NULL column is left to the evaluator, whose rules for NULL decide.
    if (quick && ReadWholeField(*Cursor, *quick, RecordBuffer.data(), whole)) {
      if (!CompareWhole(quick->op, whole, quick->value)) return false;
      continue;
    }
    TExpToken* c = RowFilters[i].get();
    TSourceColumns columns(Query);
    try {
      EvaluateExpression(*c, RecordBuffer.data(), Query, &columns, uint32_t(Query->LocaleId));
    } catch (const EKVDBEngineError&) {
      // Only a clear "no" drops the row early; the statement's own test of
      // the whole condition at the end of the row raises what it raises.
      continue;
    }
    if (c->IsNull || c->GetUInt16() == 0) return false;
  }
  return true;
}

void TSourceTable::WalkCursorRows(const std::function<bool(const uint8_t*)>& take, bool own_filters) {
  EmptyShown = false;
  if (RecordBuffer.empty()) AllocRecordBuffer();
  std::vector<TExpToken*> filters;
  if (own_filters) {
    TableSet self;
    self.Add(this);
    for (const ExpressionPtr& c : RowFilters)
      if (ReadsOnly(c.get(), self)) filters.push_back(c.get());
  }
  auto passes = [&]() {
    for (TExpToken* c : filters) {
      TSourceColumns columns(Query);
      try {
        EvaluateExpression(*c, RecordBuffer.data(), Query, &columns, uint32_t(Query->LocaleId));
      } catch (const EKVDBEngineError&) {
        continue;  // the row's own test decides, as in RowPasses
      }
      if (c->IsNull || c->GetUInt16() == 0) return false;
    }
    return true;
  };
  StopReadAhead();
  if (SeekRange) {
    StartSeekWalk();
  } else {
    Cursor->SetToBegin();
  }
  // One table's read lock for the whole walk, instead of a lock and a change
  // check per record; no other lock of the statement is taken meanwhile.
  struct HeldRead {
    TDataCursor* c = nullptr;
    ~HeldRead() {
      if (!c) return;
      try {
        c->EndRead();
      } catch (...) {
      }
    }
  } held;
  if (!Cursor->IsRemote()) {
    Cursor->BeginRead();
    held.c = Cursor.get();
  }
  for (;;) {
    const uint16_t status = SeekRange ? SeekStep() : Cursor->GetNextRecord(RecordBuffer.data());
    if (!CheckWalkStatus(status, true, *this)) break;
    if (TDataCursor::GetRecordStatus(RecordBuffer.data()) != kRecordActive) continue;
    if (!passes()) continue;
    if (!take(RecordBuffer.data())) break;
  }
  std::fill(RecordBuffer.begin(), RecordBuffer.end(), uint8_t(0));
  AtEnd = true;
  AtBeginning = false;
}

bool TSourceTable::ReadRow(bool forward) {
  EmptyShown = false;
  if (RecordBuffer.empty()) AllocRecordBuffer();
  bool& at_limit = forward ? AtEnd : AtBeginning;
  if (at_limit) return false;
  if (Inbound && Inbound->Target == this && Inbound->Hashing) {
    for (;;) {
      if (!forward || !Inbound->HashNext(RecordBuffer.data())) {
        at_limit = true;
        std::fill(RecordBuffer.begin(), RecordBuffer.end(), uint8_t(0));
        return false;
      }
      AtEnd = AtBeginning = false;
      if (RowPasses()) return true;
    }
  }
  const bool probing = Inbound && Inbound->Target == this && Inbound->Probing;
  for (;;) {
    if (probing && (!forward || Inbound->ProbeIsUnique())) {
      // The probe's one row has been delivered.
      at_limit = true;
      std::fill(RecordBuffer.begin(), RecordBuffer.end(), uint8_t(0));
      return false;
    }
    if (!forward && ahead_count_ != 0) DropReadAhead();
    const bool ahead =
        forward && !SeekRange && !probing && (ReadAheadMost != 0 || ahead_at_ < ahead_count_ || ahead_status_ != 0);
    // A SELECT changes nothing as it walks: under its held read, the next
    // record the cache, the held window or a gather keeps is taken from
    // there (a step the cursor cannot take that way is its ordinary step).
    const uint16_t status = SeekRange && forward ? SeekStep()
                            : ahead              ? NextAheadRecord()
                            : forward            ? (Query && Query->Kind == skSelect && Cursor->ReadHeld()
                                                        ? Cursor->GetNextGatheredRecord(RecordBuffer.data())
                                                        : Cursor->GetNextRecord(RecordBuffer.data()))
                                                 : Cursor->GetPriorRecord(RecordBuffer.data());
    // A probe's walk ends with the entries of its key.
    const bool probe_done = status == 0 && probing && !Inbound->ProbeKeyHolds();
    if (probe_done || !CheckWalkStatus(status, forward, *this)) {
      at_limit = true;
      std::fill(RecordBuffer.begin(), RecordBuffer.end(), uint8_t(0));
      if (SeekRange && forward && gather_batch_ != 0 && gather_range_ >= SeekCount()) {
        // Through its ranges, the walk has read what it gathered: what the
        // statement builds next (its result's keys and pages) takes that
        // memory up instead of fresh pages.
        gather_batch_ = 0;
        gather_left_ = 0;
        gather_numbers_.clear();
        Cursor->GatherRecords(gather_numbers_);
      }
      return false;
    }
    AtEnd = AtBeginning = false;
    if (TDataCursor::GetRecordStatus(RecordBuffer.data()) != kRecordActive) continue;
    if (RowPasses()) return true;
  }
}

bool TSourceTable::FirstRow() {
  EmptyShown = false;
  // A walk from the start: a join below asks anew whether to read ahead.
  StopReadAhead();
  if (Inbound && Inbound->Target == this && Inbound->Hashing) {
    if (RecordBuffer.empty()) AllocRecordBuffer();
    AtEnd = AtBeginning = false;
    if (!Inbound->HashFirst(RecordBuffer.data())) {
      AtEnd = true;
      std::fill(RecordBuffer.begin(), RecordBuffer.end(), uint8_t(0));
      return false;
    }
    if (RowPasses()) return true;
    return ReadRow(true);
  }
  if (Inbound && Inbound->Target == this && Inbound->Probing) {
    if (RecordBuffer.empty()) AllocRecordBuffer();
    AtEnd = AtBeginning = false;
    if (!Inbound->ProbeFirst(RecordBuffer.data())) {
      AtEnd = true;
      std::fill(RecordBuffer.begin(), RecordBuffer.end(), uint8_t(0));
      return false;
    }
    if (TDataCursor::GetRecordStatus(RecordBuffer.data()) == kRecordActive && RowPasses()) return true;
    return ReadRow(true);
  }
  if (SeekRange) {
    StartSeekWalk();
  } else {
    Cursor->SetToBegin();
  }
  AtEnd = AtBeginning = false;
  return ReadRow(true);
}

void TSourceTable::StartSeekWalk() {
  seek_at_ = 0;
  seek_pending_ = true;
  // A few single keys are sought alone: a read ahead would cost them more
  // than it saves.
  gather_range_ = SeekSingleKeys && SeekCount() < 4 ? SeekCount() : 0;
  gather_key_.clear();
  gather_left_ = 0;
  gather_batch_ = 0;
  gather_hits_.clear();
  gather_hit_ = 0;
}

// Batches grow from a few records (a walk that stops early, as under TOP,
// reads little ahead) to a few thousand. A walk read to its end takes the
// largest batches at once: the more records one batch holds, the closer
// together they lie in the file, and one system read takes neighbours.
void TSourceTable::GatherAhead() {
  constexpr uint32_t kFirstBatch = 256, kLastBatch = 4096, kWholeBatch = 65536;
  // No more than the data file keeps of one gather.
  const uint32_t record = std::max<uint32_t>(1, Cursor->GetTable()->DataFile()->GetDiskBufferSize());
  const uint32_t bytes = GatherBytes();
  const uint32_t most = std::clamp<uint32_t>(bytes / record, 2, SeekWalksWhole ? kWholeBatch : kLastBatch);
  gather_batch_ = SeekWalksWhole ? most : std::min(gather_batch_ == 0 ? kFirstBatch : gather_batch_ * 2, most);
  gather_numbers_.clear();
  // The batch's numbers (and the one past a range) go into memory taken
  // once, not moved as the vector grows.
  gather_numbers_.reserve(size_t(gather_batch_) + 1);
  const uint16_t kl = Cursor->KeyLength();
  const size_t count = SeekCount();
  std::vector<uint8_t> last(kl);
  if (SeekSingleKeys && SeekUniqueKeys && SeekKeyLength == kl && gather_key_.empty()) {
    // Single keys of a unique index, in key order: neighbours share the
    // path down the index.
    gather_range_ = Cursor->CollectKeyEntries(gather_range_, count, SeekKeys.data(), gather_batch_, gather_numbers_,
                                              &gather_found_);
    gather_hits_.erase(gather_hits_.begin(), gather_hits_.begin() + std::ptrdiff_t(gather_hit_));
    gather_hit_ = 0;
    for (size_t k = 0; k < gather_numbers_.size() && k < gather_found_.size(); ++k)
      gather_hits_.emplace_back(gather_found_[k], gather_numbers_[k]);
  }
  while (gather_range_ < count && gather_numbers_.size() < gather_batch_) {
    const uint8_t* start = SeekStart(gather_range_);
    const uint8_t* end = SeekEnd(gather_range_);
    const bool after = !gather_key_.empty();
    // A range of one key of a unique index is left without a look past it.
    const bool single = SeekUniqueKeys && (start == end || Cursor->Keys().CompareKeys(start, end, kl) == 0);
    const bool full = Cursor->CollectIndexEntries(after ? gather_key_.data() : start, after, end,
                                                  uint32_t(gather_batch_ - gather_numbers_.size()), !single,
                                                  gather_numbers_, last.data());
    if (full) {
      gather_key_.assign(last.begin(), last.end());
      break;
    }
    ++gather_range_;
    gather_key_.clear();
  }
  gather_left_ = uint32_t(gather_numbers_.size());
  Cursor->GatherRecords(gather_numbers_, bytes);
}

uint16_t TSourceTable::SeekStep() {
  const IndexKeys& keys = Cursor->Keys();
  const uint16_t kl = Cursor->KeyLength();
  // Each step reads about one record of the batch gathered last.
  if (gather_left_ > 0) {
    --gather_left_;
  } else if (gather_range_ < SeekCount() && !Cursor->IsRemote()) {
    GatherAhead();
  }
  const size_t count = SeekCount();
  for (;;) {
    if (seek_at_ >= count) return KVDB_EOF;
    const uint8_t* start = SeekStart(seek_at_);
    const uint8_t* end = SeekEnd(seek_at_);
    uint16_t status;
    // A step from a key of the range: the walk goes up the index, so the
    // key it reaches lies past the range's start.
    bool after_start = true;
    if (seek_pending_) {
      seek_pending_ = false;
      after_start = false;
      // The seek and the read of its record are one read operation: a miss
      // in either takes the table lock once for both.
      const bool one_read = !Cursor->IsRemote();
      // A single key the gather found in the index: its record is read as
      // found there, unless it changed since.
      while (gather_hit_ < gather_hits_.size() && gather_hits_[gather_hit_].first < seek_at_) ++gather_hit_;
      if (one_read && gather_hit_ < gather_hits_.size() && gather_hits_[gather_hit_].first == seek_at_) {
        const uint32_t number = gather_hits_[gather_hit_++].second;
        if (Cursor->TakeKeyedRecord(start, int32_t(number), RecordBuffer.data())) return 0;
      }
      if (one_read) Cursor->BeginReadOperation();
      try {
        Cursor->SeekKey(start, true);
        status = Cursor->GetCurRecord(RecordBuffer.data());
      } catch (...) {
        if (one_read) Cursor->EndRead();
        throw;
      }
      if (one_read) Cursor->EndRead();
      // No key at or after the start: no later range holds one either.
      if (status == KVDB_EOF || status == KVDB_BOF || status == KVDB_NOCURRREC) return KVDB_EOF;
    } else if (SeekUniqueKeys && (start == end || keys.CompareKeys(start, end, kl) == 0)) {
      // The range's one record has been delivered.
      ++seek_at_;
      seek_pending_ = true;
      continue;
    } else if (gather_batch_ != 0 && Query && Query->Kind == skSelect) {
      // A SELECT changes nothing as it walks: under its held read, the
      // records gathered ahead are read as the cache's own.
      status = Cursor->GetNextGatheredRecord(RecordBuffer.data());
    } else {
      status = Cursor->GetNextRecord(RecordBuffer.data());
    }
    if (status != 0) return status;
    const uint8_t* key = Cursor->GetCurrentKey();
    if (keys.CompareKeys(key, end, kl) <= 0) {
      if (after_start || keys.CompareKeys(key, start, kl) >= 0) return 0;
      return KVDB_EOF;  // the seek stood on the last key, before the start
    }
    // Past this range. The ranges that end before this key hold no key (the
    // walk stepped from one key to the next); the key may lie in the next
    // range that is left, else that range is sought.
    ++seek_at_;
    while (seek_at_ < count && keys.CompareKeys(key, SeekEnd(seek_at_), kl) > 0) ++seek_at_;
    if (seek_at_ >= count) return KVDB_EOF;
    if (keys.CompareKeys(key, SeekStart(seek_at_), kl) >= 0) return 0;
    seek_pending_ = true;
  }
}

bool TSourceTable::NextRow() { return ReadRow(true); }

// Batches grow from a few rows (a walk that stops early, as under TOP, reads
// little ahead) to the most the join below asked for; a walk read to its end
// takes the most at once.
uint16_t TSourceTable::NextAheadRecord() {
  const size_t size = RecordBuffer.size();
  if (ahead_at_ == ahead_count_) {
    ahead_current_ = 0;
    if (ahead_status_ != 0) {
      const uint16_t status = ahead_status_;
      ahead_status_ = 0;
      return status;
    }
    // Rows kept ahead must be the rows the cursor would give later: only a
    // SELECT whose read of the table is held (nothing changes it meanwhile).
    if (ReadAheadMost == 0 || !Query || Query->Kind != skSelect || Cursor->IsRemote() || !Cursor->ReadHeld())
      return Cursor->GetNextRecord(RecordBuffer.data());
    constexpr uint32_t kFirstAhead = 64;
    // A walk gives each record of the table at most once: a batch past their
    // count (and the end it reads) would only be memory made and never used.
    const uint32_t most = uint32_t(std::min<uint64_t>(ReadAheadMost, uint64_t(Cursor->GetTotalRecordCount()) + 1));
    ahead_batch_ = SeekWalksWhole ? most : std::min(ahead_batch_ == 0 ? kFirstAhead : ahead_batch_ * 2, most);
    // The buffers only grow: memory touched once is reused by later batches.
    if (ahead_rows_.size() < size_t(ahead_batch_) * size) ahead_rows_.resize(size_t(ahead_batch_) * size);
    if (ahead_numbers_.size() < ahead_batch_) ahead_numbers_.resize(ahead_batch_);
    ahead_at_ = ahead_count_ = 0;
    ++ahead_generation_;
    while (ahead_count_ < ahead_batch_) {
      const uint16_t status = Cursor->GetNextRecord(ahead_rows_.data() + ahead_count_ * size);
      if (status != 0) {
        ahead_status_ = status;
        break;
      }
      ahead_numbers_[ahead_count_++] = Cursor->GetPhysicalRecordNumber();
    }
    if (ahead_count_ == 0) {
      const uint16_t status = ahead_status_;
      ahead_status_ = 0;
      return status;
    }
  }
  std::memcpy(RecordBuffer.data(), ahead_rows_.data() + ahead_at_ * size, size);
  ahead_current_ = ahead_numbers_[ahead_at_++];
  return 0;
}

void TSourceTable::DropReadAhead() {
  ahead_at_ = ahead_count_ = 0;
  ahead_status_ = 0;
  ahead_batch_ = 0;
  ahead_current_ = 0;
  ++ahead_generation_;
}

void TSourceTable::StopReadAhead() {
  ReadAheadMost = 0;
  if (ahead_count_ != 0 || ahead_status_ != 0) DropReadAhead();
}

uint32_t TSourceTable::GatherBytes() const {
  return SeekWalksWhole ? TBufferedFile::kGatherWholeBytes : TBufferedFile::kGatherBytes;
}

int32_t TSourceTable::CurrentRecordNumber() const {
  return ahead_current_ > 0 ? ahead_current_ : Cursor ? Cursor->GetPhysicalRecordNumber() : 0;
}

bool TSourceTable::LastRow() {
  StopReadAhead();
  Cursor->SetToEnd();
  AtEnd = AtBeginning = false;
  return ReadRow(false);
}

bool TSourceTable::PriorRow() { return ReadRow(false); }

// ---- the join tree ----

bool TJoin::First() {
  Target->Inbound = this;
  if (KnownEmpty) {
    Target->ShowNoRows();
    return JoinType == jtLeftOuter;
  }
  Probing = UseProbe();
  Hashing = !Probing && UseHash();
  // A probe with the values of the source's own rows asks the source to read
  // its rows ahead, so that their keys are found together.
  if (Probing && BatchesProbes()) Source->ReadAheadMost = ProbeBatchMost();
  // Entered again for outer rows that may have moved since: the filter's
  // outer values are evaluated anew every time.
  if (!Probing && !Hashing) ApplyFilter();
  ExplainTargetCondition();
  const bool found = Target->FirstJoined();
  if (!found && IsIndependent()) KnownEmpty = true;
  return found || JoinType == jtLeftOuter;
}

bool TJoin::IsIndependent() {
  if (Independence != kProbeUndecided) return Independence == kProbeUsable;
  Independence = kProbeRefused;
  // Only a SELECT changes nothing its walk reads while it runs.
  if (!Source->Query || Source->Query->Kind != skSelect) return false;
  TableSet below;
  CollectTree(Target, below);
  if (!ReadsOnly(Condition, below)) return false;
  for (const TSourceTable* t : below.Tables()) {
    if (!ReadsOnly(t->Condition, below)) return false;
    for (const ExpressionPtr& c : t->RowFilters)
      if (!ReadsOnly(c.get(), below)) return false;
    for (const auto& j : t->Joins)
      if (!ReadsOnly(j->Condition, below)) return false;
  }
  Independence = kProbeUsable;
  return true;
}

void TSourceTable::ShowNoRows() {
  // The buffers only: the cursors stay where they are.
  EmptyShown = false;
  if (RecordBuffer.empty()) AllocRecordBuffer();
  std::fill(RecordBuffer.begin(), RecordBuffer.end(), uint8_t(0));
  AtEnd = true;
  AtBeginning = false;
  for (const auto& j : Joins) {
    j->Target->Inbound = j.get();
    j->Target->ShowNoRows();
  }
}

void TSourceTable::ShowEmptyRows() {
  for (const auto& j : Joins) {
    TSourceTable& t = *j->Target;
    // A chain of joins shows each table's subtree empty as each one runs
    // out: the subtrees already shown are passed over.
    if (t.EmptyShown && t.Inbound == j.get()) continue;
    t.Inbound = j.get();
    if (t.RecordBuffer.empty()) t.AllocRecordBuffer();
    // A SELECT's probed or hashed target finds its rows by a seek of its
    // own at its next start (a probe kept with the placement included, even
    // before this execution first entered it): its cursor need not walk to
    // the index's end.
    const bool seeks =
        (j->Probing || j->Hashing || j->ProbeStatus == TJoin::kProbeUsable) && Query && Query->Kind == skSelect;
    if (!seeks) t.Cursor->SetToEnd();
    std::fill(t.RecordBuffer.begin(), t.RecordBuffer.end(), uint8_t(0));
    t.AtEnd = true;
    t.AtBeginning = false;
    t.ShowEmptyRows();
    t.EmptyShown = true;
  }
}

bool TSourceTable::JoinReadsEarlierSiblings(size_t index) const {
  if (index == 0) return false;
  TJoin& join = *Joins[index];
  if (join.SiblingReads == TJoin::kProbeUndecided) {
    TableSet earlier;
    for (size_t i = 0; i < index; ++i) CollectTree(Joins[i]->Target, earlier);
    join.SiblingReads = TreeReadsAnyOf(join, earlier) ? TJoin::kProbeUsable : TJoin::kProbeRefused;
  }
  return join.SiblingReads == TJoin::kProbeUsable;
}

bool TSourceTable::AdvanceJoins(int index) {
  if (index < 0) return false;
  TJoin& join = *Joins[size_t(index)];
  if (join.Target->NextJoined()) return true;
  // The earlier joins move on and this one starts again for their new rows.
  while (AdvanceJoins(index - 1)) {
    if (join.First()) return true;
  }
  return false;
}

bool TSourceTable::StartJoins(size_t from) {
  for (size_t k = from; k < Joins.size();) {
    if (Joins[k]->First()) {
      ++k;
      continue;
    }
    // No match for join k with the rows the earlier joins stand on. Other
    // rows of theirs can only help when join k's conditions read them.
    if (!JoinReadsEarlierSiblings(k) || !AdvanceJoins(int(k) - 1)) return false;
  }
  return true;
}

bool TSourceTable::EnterJoined(bool from_begin, bool forward) {
  bool found;
  if (from_begin) {
    found = forward ? FirstRow() : LastRow();
  } else {
    AtEnd = AtBeginning = false;
    found = ReadRow(forward);
  }
  for (;;) {
    if (!found) {
      ShowEmptyRows();
      return false;
    }
    if (StartJoins(0)) return true;
    found = ReadRow(forward);
  }
}

bool TSourceTable::CurrentJoined() {
  EmptyShown = false;
  if (RecordBuffer.empty()) AllocRecordBuffer();
  AtEnd = AtBeginning = false;
  // No current record (the cursor stands past its last): the step finds the end.
  const uint16_t status = Cursor->GetCurRecord(RecordBuffer.data());
  bool found = status == 0 && TDataCursor::GetRecordStatus(RecordBuffer.data()) == kRecordActive && RowPasses();
  if (!found) found = ReadRow(true);
  for (;;) {
    if (!found) {
      ShowEmptyRows();
      return false;
    }
    if (StartJoins(0)) return true;
    found = ReadRow(true);
  }
}

bool TSourceTable::FirstJoined() { return EnterJoined(true, true); }
bool TSourceTable::ContinueJoined() { return EnterJoined(false, true); }
bool TSourceTable::LastJoined() { return EnterJoined(true, false); }

bool TSourceTable::NextJoined() {
  if (!Joins.empty() && AdvanceJoins(int(Joins.size()) - 1)) return true;
  for (;;) {
    if (!NextRow()) {
      ShowEmptyRows();
      return false;
    }
    if (StartJoins(0)) return true;
  }
}

bool TSourceTable::PriorJoined() {
  if (!Joins.empty() && AdvanceJoins(int(Joins.size()) - 1)) return true;
  for (;;) {
    if (!PriorRow()) {
      ShowEmptyRows();
      return false;
    }
    if (StartJoins(0)) return true;
  }
}

}  // namespace kvdb

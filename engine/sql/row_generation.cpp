// Running a prepared SELECT: a live result gets its WHERE as filters on the
// driver's cursor; a canned result is emptied and filled row by row from the
// joined source rows (plainly, without duplicates, grouped, as one aggregate
// row or as the identity row) and finally merged with its set operands.
//
// Aggregates are accumulated in memory, one accumulator per aggregate column
// and group, wider than the columns they end in; the stored group row gets its
// finished values once, in a last pass over the groups collected before any
// of them is rewritten, so a rewrite that moves a row in the result's order
// cannot make a group finish twice or not at all.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/os_services.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter_evaluation.h"
#include "engine/cursor/record_values.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/tree_rewrite.h"
#include "engine/sql/aggregates.h"
#include "engine/sql/data_query.h"
#include "engine/sql/progress_meter.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/result_rows.h"
#include "engine/storage/commit_journal.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/open_table.h"

namespace kvdb {

void ReadTableField(TDataCursor& cursor, int32_t field_no, const uint8_t* record, TExpToken& out) {
  const FieldDescriptor* f = cursor.GetTableFieldDescriptor(field_no);
  if (!f) {
    out.IsNull = true;
    out.ZeroValue();
    return;
  }
  out.DataType = f->data_type;
  out.SubType = f->sub_type;
  out.Scale = f->decimals;
  out.FieldNo = int16_t(field_no);
  out.Source = nullptr;
  FilterColumnSource(&cursor).ReadColumn(out, record);
}

MD5Digest VisibleRowDigest(TDataCursor& cursor, uint16_t count, const uint8_t* record,
                           const std::vector<std::unique_ptr<TExpToken>>* blobs) {
  MD5Context context;
  MD5Init(context);
  TExpToken value;
  for (uint16_t n = 1; n <= count; ++n) {
    const FieldDescriptor* f = cursor.GetTableFieldDescriptor(n);
    if (!f) continue;
    if (f->data_type != dtBlob) {
      // Every value is stored through one routine that zeroes what it does
      // not use, so equal values have equal bytes.
      MD5Update(context, record + f->offset, size_t(f->physical_size) + 1);
      continue;
    }
    const TExpToken* contents = nullptr;
    if (blobs && n - 1 < blobs->size() && (*blobs)[n - 1]) {
      contents = (*blobs)[n - 1].get();
    } else {
      ReadTableField(cursor, n, record, value);
      contents = &value;
    }
    const uint8_t not_null = contents->IsNull ? 0 : 1;
    uint8_t length[4];
    uint32_t size = contents->IsNull ? 0 : std::min(contents->Size, contents->ValueCapacity());
    // A memo read from its table carries a terminator the stored text has not.
    if (f->sub_type == dstMemo && size > 0) {
      const void* zero = std::memchr(contents->data(), 0, size);
      if (zero) size = uint32_t(static_cast<const uint8_t*>(zero) - contents->data());
    }
    PutU32(length, size);
    MD5Update(context, &not_null, 1);
    MD5Update(context, length, 4);
    if (size > 0) MD5Update(context, contents->data(), size);
  }
  return MD5Final(context);
}

namespace {

// Ends a run of keys collected into a result however the walk leaves it.
struct CollectedKeys {
  TDataCursor& c;
  ~CollectedKeys() {
    if (!c.CollectingKeys()) return;
    try {
      c.EndCollectingKeys();
    } catch (...) {
    }
  }
};

bool IsTrue(const TExpToken& t) { return !t.IsNull && t.GetUInt16() != 0; }

uint16_t VisibleCount(const TDataQuery& q) {
  uint16_t n = 0;
  for (const auto& f : q.ResultFields)
    if (!f->HiddenAggregate) ++n;
  return n;
}

void DeleteLastRows(TDataCursor& cursor, int64_t keep) {
  if (keep < 0) return;
  const uint8_t saved = cursor.CurrentIndexNumber();
  cursor.SelectIndex(0);
  std::vector<uint8_t> buffer = cursor.CreateRecordBuffer();
  while (cursor.GetRecordCount() > keep) {
    cursor.SetToEnd();
    if (cursor.GetPriorRecord(buffer.data()) != 0) break;
    cursor.DeleteRecord(buffer.data(), false);
  }
  cursor.SelectIndex(saved);
}

}  // namespace

// ---------------------------------------------------------------------------
// Conditions

bool TDataQuery::EvaluateScanCondition() {
  if (!Plan.ScanCondition || Plan.ScanAnsweredBySeek) return true;
  TSourceColumns columns(this);
  EvaluateExpression(*Plan.ScanCondition, nullptr, this, &columns, uint32_t(LocaleId));
  return IsTrue(*Plan.ScanCondition);
}

bool TDataQuery::EvaluateResultCondition() {
  if (!Plan.ResultCondition) return true;
  TSourceColumns columns(this);
  EvaluateExpression(*Plan.ResultCondition, nullptr, this, &columns, uint32_t(LocaleId));
  return IsTrue(*Plan.ResultCondition);
}

bool TDataQuery::EvaluateHaving(const uint8_t* record) {
  if (!HavingCondition || !ResultCursor) return true;
  FilterColumnSource columns(ResultCursor);
  EvaluateExpression(*HavingCondition, record, this, &columns, uint32_t(LocaleId));
  return IsTrue(*HavingCondition);
}

bool TDataQuery::RowPassesConditions() {
  return (!Plan.HasScanCondition || EvaluateScanCondition()) && (!Plan.HasResultCondition || EvaluateResultCondition());
}

bool TDataQuery::MaxRowsReached(int64_t n) const {
  if (MaxRowCount >= 0 && n >= MaxRowCount) return true;
  return TopCount != -1 && n == TopCount && SetOperands.empty() && !HasHaving && !HasGroupBy && !Distinct &&
         (!HasOrderBy || Plan.OrderByIndex);
}

// ---------------------------------------------------------------------------
// Building one result row

void TDataQuery::WriteColumnValue(uint8_t* row, const TResultField& field, const EngineValue& value) {
  TDataCursor& c = *ResultCursor;
  const int32_t n = field.ResultFieldNumber;
  const FieldDescriptor* d = c.GetTableFieldDescriptor(n);
  if (!d) return;
  GenerationState& g = *Generation;
  if (d->data_type == dtBlob) {
    if (value.IsNull) return;
    uint32_t size = value.Size;
    // Only texts: a binary BLOB keeps its zero bytes.
    if (d->sub_type == dstMemo || value.DataType == dtString ||
        (value.DataType == dtBlob && value.SubType == dstMemo)) {
      // Texts and memos are stored without their terminator.
      const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(value.data(), 0, size));
      if (zero) size = uint32_t(zero - value.data());
    }
    // A row that may still be dropped (a duplicate, or below the TOP rows)
    // keeps its BLOBs here until it is taken: a dropped row writes none.
    const bool defer = g.defer_blobs && size_t(n) <= g.blobs.size();
    if (!defer) {
      // A temporary buffer: the write of the row frees it, so a result of
      // any length never holds more than one row's BLOBs open.
      c.OpenBlob(n, row, {.temporary = true, .use_table_field = true, .mode = TDataCursor::kBlobWrite});
      if (size > 0) c.PutBlob(n, row, true, size, value.data(), 0);
    }
    // DISTINCT compares rows by their BLOBs' contents, kept here.
    if ((Distinct || defer) && size_t(n) <= g.blobs.size()) {
      auto& kept = g.blobs[size_t(n) - 1];
      if (!kept) kept = std::make_unique<TExpToken>();
      kept->SetType(value.DataType, value.SubType, size);
      if (size > 0) std::memcpy(kept->data(), value.data(), size);
      kept->IsNull = false;
    }
    return;
  }
  if (value.IsNull) {
    c.SetTableFieldValue(n, row, false, true, nullptr);
    return;
  }
  if (value.DataType == d->data_type && value.SubType == d->sub_type && d->data_type != dtString &&
      value.Size >= d->physical_size && (d->data_type != dtBcd || value.Scale == d->decimals)) {
    c.SetTableFieldValue(n, row, false, true, value.data());
    return;
  }
  EngineValue converted;
  converted.SetType(d->data_type, d->sub_type,
                    d->data_type == dtString ? uint32_t(d->physical_size) + 1u : uint32_t(d->physical_size),
                    d->decimals);
  AssignConvertedValue(converted, value);
  c.SetTableFieldValue(n, row, false, true, converted.IsNull ? nullptr : converted.data());
}

namespace {

using SourceCopy = TDataQuery::GenerationState::SourceCopy;
using SourceCopyKind = TDataQuery::GenerationState::SourceCopyKind;

// A plain column whose result column has its source's type, size and
// scale: its stored bytes are what reading the value and storing it again
// would give, so they go across as they stand. Texts are stored again from
// their stored characters (the store trims and may empty them); booleans
// keep only true or false; UTF-16 texts, byte strings and BLOBs take the
// converting path.
SourceCopy PlanSourceCopy(const TResultField& f, TDataCursor& result) {
  SourceCopy copy;
  if (f.IsExpression || f.Aggregate != agNone || !f.SourceTable || !f.SourceTable->Cursor || f.SourceFieldNumber <= 0)
    return copy;
  const FieldDescriptor* s = f.SourceTable->Cursor->GetTableFieldDescriptor(f.SourceFieldNumber);
  const FieldDescriptor* r = result.GetTableFieldDescriptor(f.ResultFieldNumber);
  if (!s || !r || s->number <= 0 || r->number <= 0 || r->computed || s->data_type != r->data_type ||
      s->sub_type != r->sub_type || s->physical_size != r->physical_size || s->decimals != r->decimals)
    return copy;
  // A descriptor past the record is left to the converting path, which
  // reports the damage.
  if (size_t(s->offset) + s->physical_size + 1 > f.SourceTable->RecordBuffer.size() ||
      size_t(r->offset) + r->physical_size + 1 > size_t(result.GetRecordSize()))
    return copy;
  switch (r->data_type) {
    case dtBlob:
    case dtVarBytes: return copy;
    case dtString:
      if (r->sub_type == dstWideChar || r->char_case != 0) return copy;
      copy.kind = SourceCopyKind::kText;
      break;
    case dtBoolean: copy.kind = SourceCopyKind::kBoolean; break;
    default: copy.kind = SourceCopyKind::kBytes; break;
  }
  copy.from = s->offset;
  copy.to = r->offset;
  copy.bytes = r->physical_size;
  copy.result = r;
  return copy;
}

void CopySourceValue(const SourceCopy& c, const uint8_t* record, uint8_t* row, uint32_t locale) {
  const uint8_t* from = record + c.from;
  uint8_t* to = row + c.to;
  if (from[0] == 0) {
    std::memset(to, 0, size_t(c.bytes) + 1);
    return;
  }
  switch (c.kind) {
    case SourceCopyKind::kText:
      to[0] = record_values::StoreTextValue(*c.result, from + 1, to + 1, locale) ? 1 : 0;
      break;
    case SourceCopyKind::kBoolean:
      to[0] = 1;
      PutU16(to + 1, GetU16(from + 1) != 0 ? 1 : 0);
      break;
    default:
      to[0] = 1;
      std::memcpy(to + 1, from + 1, c.bytes);
      break;
  }
}

}  // namespace

void TDataQuery::PlanSourceCopies() {
  GenerationState& g = *Generation;
  if (g.source_copies_ready) return;
  g.source_copies.clear();
  for (const auto& f : ResultFields) g.source_copies.push_back(PlanSourceCopy(*f, *ResultCursor));
  g.source_copies_ready = true;
}

// One plain column's value into the row, the bytes FillFromSources writes.
void TDataQuery::FillSourceColumn(uint8_t* row, size_t i) {
  GenerationState& g = *Generation;
  const TResultField& f = *ResultFields[i];
  const SourceCopy& copy = g.source_copies[i];
  if (copy.kind != SourceCopyKind::kConverted) {
    CopySourceValue(copy, f.SourceTable->RecordBuffer.data(), row, uint32_t(LocaleId));
    return;
  }
  ReadTableField(*f.SourceTable->Cursor, int16_t(f.SourceFieldNumber), f.SourceTable->RecordBuffer.data(),
                 g.source_value);
  WriteColumnValue(row, f, g.source_value);
}

void TDataQuery::FillFromSources(uint8_t* row) {
  GenerationState& g = *Generation;
  PlanSourceCopies();
  TExpToken& value = g.source_value;
  for (size_t i = 0; i < ResultFields.size(); ++i) {
    const TResultField& f = *ResultFields[i];
    if (f.IsExpression || !f.SourceTable || !f.SourceTable->Cursor) continue;
    if (f.Aggregate != agNone) {
      TExpToken& input = *g.inputs[i];
      if (f.CountRows) {
        input.IsNull = false;
        continue;
      }
      ReadTableField(*f.SourceTable->Cursor, int16_t(f.SourceFieldNumber), f.SourceTable->RecordBuffer.data(), input);
      continue;
    }
    const SourceCopy& copy = g.source_copies[i];
    if (copy.kind != SourceCopyKind::kConverted) {
      CopySourceValue(copy, f.SourceTable->RecordBuffer.data(), row, uint32_t(LocaleId));
      continue;
    }
    ReadTableField(*f.SourceTable->Cursor, int16_t(f.SourceFieldNumber), f.SourceTable->RecordBuffer.data(), value);
    WriteColumnValue(row, f, value);
  }
}

void TDataQuery::FillExpressionColumns(uint8_t* row) {
  GenerationState& g = *Generation;
  TSourceColumns columns(this);
  for (size_t i = 0; i < ResultFields.size(); ++i) {
    const TResultField& f = *ResultFields[i];
    if (!f.IsExpression || !f.Expression || f.HasAggregates) continue;
    if (f.Aggregate != agNone) {
      // The aggregate call's argument is this row's input.
      TExpToken* argument = f.Expression->GetArgument(0);
      TExpToken& input = *g.inputs[i];
      if (f.CountRows || !argument) {
        input.IsNull = false;
        continue;
      }
      EvaluateExpression(*argument, nullptr, this, &columns, uint32_t(LocaleId));
      input.AssignValue(*argument);
      continue;
    }
    EvaluateExpression(*f.Expression, nullptr, this, &columns, uint32_t(LocaleId));
    WriteColumnValue(row, f, *f.Expression);
  }
}

void TDataQuery::FillAggregateExpressions(uint8_t* row) {
  FilterColumnSource columns(ResultCursor);
  for (const auto& rf : ResultFields) {
    const TResultField& f = *rf;
    if (!f.IsExpression || !f.Expression || !f.HasAggregates) continue;
    EvaluateExpression(*f.Expression, row, this, &columns, uint32_t(LocaleId));
    WriteColumnValue(row, f, *f.Expression);
  }
}

void TDataQuery::BuildResultRow(uint8_t* row) {
  GenerationState& g = *Generation;
  // The BLOB buffers the last row opened stay with the cursor after its
  // post; given back here, a result of any length stays within the
  // cursor's limit of open BLOBs.
  if (g.result_blobs) ResultCursor->FreeRecordBlobs(row);
  ResultCursor->InitRecord(row);
  // Kept for the next row: a NULL entry reads as a NULL BLOB.
  for (auto& b : g.blobs)
    if (b) b->IsNull = true;
  for (auto& in : g.inputs) {
    if (!in) continue;
    in->IsNull = true;
  }
  FillFromSources(row);
  if (HasExpressionItems) FillExpressionColumns(row);
}

// Only what the aggregates take from this row: the row itself is not built.
void TDataQuery::FillAggregateInputs() {
  GenerationState& g = *Generation;
  TSourceColumns columns(this);
  for (size_t i : g.aggregate_columns) {
    const TResultField& f = *ResultFields[i];
    TExpToken& input = *g.inputs[i];
    input.IsNull = true;
    if (f.CountRows) {
      input.IsNull = false;
      continue;
    }
    if (!f.IsExpression) {
      if (!f.SourceTable || !f.SourceTable->Cursor) continue;
      ReadTableField(*f.SourceTable->Cursor, int16_t(f.SourceFieldNumber), f.SourceTable->RecordBuffer.data(), input);
      continue;
    }
    if (!HasExpressionItems || !f.Expression || f.HasAggregates) continue;
    TExpToken* argument = f.Expression->GetArgument(0);
    if (!argument) {
      input.IsNull = false;
      continue;
    }
    EvaluateExpression(*argument, nullptr, this, &columns, uint32_t(LocaleId));
    input.AssignValue(*argument);
  }
}

void TDataQuery::WriteDeferredBlobs(uint8_t* row) {
  GenerationState& g = *Generation;
  if (!g.defer_blobs) return;
  TDataCursor& c = *ResultCursor;
  for (size_t i = 0; i < g.blobs.size(); ++i) {
    const TExpToken* kept = g.blobs[i].get();
    if (!kept || kept->IsNull) continue;
    const int32_t n = int32_t(i + 1);
    c.OpenBlob(n, row, {.temporary = true, .use_table_field = true, .mode = TDataCursor::kBlobWrite});
    if (kept->Size > 0) c.PutBlob(n, row, true, kept->Size, kept->data(), 0);
  }
}

namespace {

// What tells DISTINCT rows apart: the bytes of the visible columns as a
// reader sees them. Equal keys are equal rows, so no digest can make two
// different rows one.
void AppendValueKey(std::string& key, uint8_t type, const uint8_t* field, uint32_t physical_size) {
  if (field[0] == 0) {
    key.push_back('\0');
    return;
  }
  key.push_back('\1');
  const char* value = reinterpret_cast<const char*>(field + 1);
  if (type == dtString) {
    // Bytes after the terminator say nothing about the value.
    key.append(value, strnlen(value, physical_size));
    key.push_back('\0');
  } else {
    key.append(value, physical_size);
  }
}

void AppendBlobKey(std::string& key, const TExpToken* contents) {
  if (!contents || contents->IsNull) {
    key.push_back('\0');
    return;
  }
  uint8_t length[4];
  const uint32_t size = std::min(contents->Size, contents->ValueCapacity());
  PutU32(length, size);
  key.push_back('\1');
  key.append(reinterpret_cast<const char*>(length), 4);
  key.append(reinterpret_cast<const char*>(contents->data()), size);
}

}  // namespace

// A DISTINCT select of plain columns decides on its source rows: a row whose
// columns' stored values came before is dropped before anything is built.
bool TDataQuery::SourceDistinctKey(std::string& key) {
  key.clear();
  const auto& columns = Generation->distinct_columns;
  if (!columns.empty()) {
    for (const GenerationState::SourceKeyColumn& c : columns) {
      if (size_t(c.offset) + c.size + 1 > c.record->size()) return false;
      AppendValueKey(key, c.type, c.record->data() + c.offset, c.size);
    }
    return true;
  }
  for (const auto& rf : ResultFields) {
    const TResultField& f = *rf;
    if (f.HiddenAggregate) continue;
    if (f.IsExpression || f.Aggregate != agNone || !f.SourceTable || !f.SourceTable->Cursor) return false;
    const FieldDescriptor* d = f.SourceTable->Cursor->GetTableFieldDescriptor(f.SourceFieldNumber);
    const std::vector<uint8_t>& record = f.SourceTable->RecordBuffer;
    if (!d || f.SourceFieldNumber <= 0 || d->data_type == dtBlob || d->data_type == dtVarBytes || d->offset < 0 ||
        size_t(d->offset) + size_t(d->physical_size) + 1 > record.size())
      return false;
    AppendValueKey(key, d->data_type, record.data() + d->offset, d->physical_size);
  }
  return true;
}

bool TDataQuery::CanUseSourceDistinctKey() {
  Generation->distinct_columns.clear();
  std::vector<GenerationState::SourceKeyColumn> columns;
  for (const auto& rf : ResultFields) {
    const TResultField& f = *rf;
    if (f.HiddenAggregate) continue;
    if (f.IsExpression || f.Aggregate != agNone || !f.SourceTable || !f.SourceTable->Cursor) return false;
    const FieldDescriptor* d = f.SourceTable->Cursor->GetTableFieldDescriptor(f.SourceFieldNumber);
    const FieldDescriptor* r = ResultCursor->GetTableFieldDescriptor(f.ResultFieldNumber);
    // The result column must hold the source value as it is stored.
    if (!d || !r || f.SourceFieldNumber <= 0 || d->data_type == dtBlob || d->data_type == dtVarBytes || d->offset < 0 ||
        r->data_type != d->data_type || r->sub_type != d->sub_type || r->physical_size != d->physical_size ||
        r->decimals != d->decimals)
      return false;
    if (f.SourceTable->RecordBuffer.size() < size_t(d->offset) + size_t(d->physical_size) + 1) return false;
    columns.push_back({&f.SourceTable->RecordBuffer, uint32_t(d->offset), uint32_t(d->physical_size), d->data_type});
  }
  Generation->distinct_columns = std::move(columns);
  return true;
}

void TDataQuery::RowDistinctKey(const uint8_t* row, std::string& key) {
  GenerationState& g = *Generation;
  TDataCursor& c = *ResultCursor;
  key.clear();
  for (uint16_t n = 1; n <= g.visible; ++n) {
    const FieldDescriptor* f = c.GetTableFieldDescriptor(n);
    if (!f) continue;
    if (f->data_type == dtBlob) {
      AppendBlobKey(key, size_t(n) <= g.blobs.size() ? g.blobs[size_t(n) - 1].get() : nullptr);
      continue;
    }
    if (f->data_type == dtVarBytes) {
      // Stored through one routine that zeroes what it does not use.
      key.append(reinterpret_cast<const char*>(row + f->offset), size_t(f->physical_size) + 1);
      continue;
    }
    AppendValueKey(key, f->data_type, row + f->offset, f->physical_size);
  }
}

void TDataQuery::ReleaseSourceBlobs() {
  // Source BLOBs are read through copies of the records and freed at once;
  // nothing stays open on the source cursors between rows.
}

// ---------------------------------------------------------------------------
// The generators

namespace {

TProgressMeter NewMeter(TDataQuery& q) {
  TSourceTable* driver = q.FirstSourceTable();
  const int64_t total = driver && driver->Cursor ? driver->Cursor->GetRecordCount() : 0;
  return TProgressMeter(total, uint16_t(q.GetProgressStep()), [&q](uint16_t percent, bool& abort) {
    if (q.Statement) q.Statement->DoAbortProgress(percent, abort);
  });
}

int32_t DriverRecord(TDataQuery& q) {
  TSourceTable* driver = q.FirstSourceTable();
  return driver && driver->Cursor ? driver->CurrentRecordNumber() : 0;
}

bool IsRecordIdKey(const IndexDescriptor& d) { return d.field_count == 1 && d.fields[0] == kRecordIdFieldNumber; }

// A driver that an index filter narrows to a small share of its records is
// walked along an index of the filtered column: the walk then steps from
// one passing record to the next, where a walk in physical order reads its
// way through the whole table to find them. Only where no order is asked
// for; the driver's index is restored afterwards.
class NarrowedDriverWalk {
 public:
  explicit NarrowedDriverWalk(TDataQuery& q) {
    TSourceTable* driver = q.FirstSourceTable();
    if (q.Plan.OrderByIndex || !driver || !driver->Cursor || !driver->NarrowedField) return;
    TDataCursor& c = *driver->Cursor;
    const int64_t total = c.GetTotalRecordCount();
    if (total < kSmallTable || int64_t(c.GetRecordCount()) * kShare > total) return;
    const uint8_t saved = c.CurrentIndexNumber();
    if (!c.ChooseIndexForField(driver->NarrowedField, false, true)) return;
    cursor_ = &c;
    saved_ = saved;
    // The sorted keys of the passing records, which the filtered walk
    // along an index steps through, were built for the index current when
    // the filter was activated.
    c.BeginReadOperation();
    try {
      c.BuildKeyList();
    } catch (...) {
      c.EndRead();
      throw;
    }
    c.EndRead();
  }
  ~NarrowedDriverWalk() {
    if (!cursor_) return;
    try {
      cursor_->SelectIndex(saved_);
    } catch (...) {
    }
  }
  NarrowedDriverWalk(const NarrowedDriverWalk&) = delete;
  NarrowedDriverWalk& operator=(const NarrowedDriverWalk&) = delete;

 private:
  // Below this many records, or above one record in kShare passing, the
  // walk in physical order costs no more.
  static constexpr int64_t kSmallTable = 256;
  static constexpr int64_t kShare = 16;
  TDataCursor* cursor_ = nullptr;
  uint8_t saved_ = 0;
};

// The read locks of a walk's tables, held for the whole walk so that their
// records are read without a lock and a change check each (a cache miss
// otherwise locks, checks the table's headers and unlocks for every page).
// One table walked alone waits on nobody while it holds its lock: the result
// is exclusive. The tables of a join are locked together before the walk, in
// ascending lock slot order, the order in which every commit takes its write
// locks, so that a hold and a commit never wait on each other in a circle.
// A walk that may run another statement meanwhile (a sub-query) or reads
// tables of several databases would take locks out of that order, and holds
// none. A lookup of one key in one table reads one record and keeps the lock
// of that read (held through thousands of such lookups, the lock kept the
// pages they visited cached).
class HeldSourceReads {
 public:
  // `read_small_tables`: a run that walks the tables reads the small ones
  // whole; one that only places conditions does not.
  explicit HeldSourceReads(TDataQuery& q, bool read_small_tables = true) {
    // Held already by the run around this walk: the same tables, the same
    // locks, and the small ones read whole.
    if (q.SourceReadsHeld || q.SourceTables.empty()) return;
    if (q.SourceTables.size() == 1 && !q.Joined) {
      const TSourceTable& driver = *q.SourceTables.front();
      if (driver.SeekRange && driver.SeekSingleKeys && driver.SeekCount() <= 1) return;
    } else if (!q.SubQueries.empty()) {
      return;
    }
    std::vector<TDataCursor*> cursors;
    cursors.reserve(q.SourceTables.size());
    TDataDirectory* database = nullptr;
    for (const auto& t : q.SourceTables) {
      if (!t->Cursor || t->Cursor->IsRemote()) return;
      if (database && t->Database != database) return;
      database = t->Database;
      cursors.push_back(t->Cursor.get());
    }
    // A handful of tables: an insertion sort, stable and with no buffer.
    for (size_t i = 1; i < cursors.size(); ++i) {
      TDataCursor* c = cursors[i];
      const uint32_t slot = SlotOf(c);
      size_t k = i;
      for (; k > 0 && SlotOf(cursors[k - 1]) > slot; --k) cursors[k] = cursors[k - 1];
      cursors[k] = c;
    }
    held_.reserve(cursors.size());
    try {
      TakeLocksAhead(cursors);
      for (TDataCursor* c : cursors) {
        c->BeginRead();
        held_.push_back(c);
      }
    } catch (...) {
      EndLocksAhead();
      Release();
      throw;
    }
    EndLocksAhead();
    // The tables of a join are looked up all over: a small one is read in
    // one system read under the lock just taken, not a read per record.
    if (q.Joined && read_small_tables) HoldSmallTables();
    query_ = &q;
    q.SourceReadsHeld = true;
  }
  ~HeldSourceReads() { Release(); }
  HeldSourceReads(const HeldSourceReads&) = delete;
  HeldSourceReads& operator=(const HeldSourceReads&) = delete;

 private:
  static uint32_t SlotOf(TDataCursor* c) {
    const TDataTable* t = c->GetTable();
    const TDataTableLocks* slot = t ? t->LockSlot() : nullptr;
    return slot ? slot->SlotNumber() : 0;
  }
  // Several tables: every read lock first, in the order above, and then one
  // look at the folder for a crashed writer's journal answers for all of
  // them, instead of a look after each lock. Each BeginRead then takes over
  // its lock taken here.
  void TakeLocksAhead(const std::vector<TDataCursor*>& cursors) {
    if (cursors.size() < 2) return;
    TDataDirectory* folder = cursors.front()->GetTable() ? cursors.front()->GetTable()->Folder() : nullptr;
    TJournalWatch* watch = folder ? folder->Watch() : nullptr;
    if (!watch) return;
    for (TDataCursor* c : cursors)
      if (!c->GetTable() || c->GetTable()->Folder() != folder) return;
    std::vector<std::string> names;
    names.reserve(cursors.size());
    ahead_.reserve(cursors.size());
    for (TDataCursor* c : cursors) {
      if (!c->TakeReadLockAhead()) continue;
      ahead_.push_back(c);
      names.push_back(c->GetTable()->TableName());
    }
    // With a journal of another writer in the folder, each table settles it
    // after its own lock, as one table alone does, holding no lock ahead.
    if (names.size() >= 2 && watch->BeginSharedLook(std::move(names)))
      watch_ = watch;
    else
      EndLocksAhead();
  }
  void EndLocksAhead() {
    if (watch_) watch_->EndSharedLook();
    watch_ = nullptr;
    for (TDataCursor* c : ahead_) {
      try {
        c->DropReadLockAhead();
      } catch (...) {
      }
    }
    ahead_.clear();
  }
  void HoldSmallTables() {
    for (TDataCursor* c : held_) {
      TDataTable* t = c->GetTable();
      if (!t || !t->DataFile()) continue;
      try {
        t->DataFile()->HoldWholeFile();
      } catch (...) {
        // Advice only: a record that cannot be read fails where it is read.
      }
    }
  }
  // The read bytes of all the tables go back together (in one system call
  // where they lie next to each other in the lock file).
  void Release() {
    if (query_) query_->SourceReadsHeld = false;
    query_ = nullptr;
    if (held_.empty()) return;
    TDataDirectory* folder = held_.front()->GetTable() ? held_.front()->GetTable()->Folder() : nullptr;
    TDataDirectoryLocks* locks = folder ? folder->Locks() : nullptr;
    const bool deferred = locks && locks->BeginDeferredReadUnlocks();
    while (!held_.empty()) {
      TDataCursor* c = held_.back();
      held_.pop_back();
      try {
        c->EndRead();
      } catch (...) {
      }
    }
    if (!deferred) return;
    try {
      locks->EndDeferredReadUnlocks();
    } catch (...) {
    }
  }
  std::vector<TDataCursor*> held_;
  std::vector<TDataCursor*> ahead_;
  TJournalWatch* watch_ = nullptr;
  TDataQuery* query_ = nullptr;  // whose SourceReadsHeld this hold set
};

}  // namespace

void TDataQuery::GenerateTopRow(uint8_t* row) {
  TDataCursor& result = *ResultCursor;
  GenerationState& g = *Generation;
  if (g.top_in_memory) {
    KeepTopRowInMemory(row);
    return;
  }
  // The ORDER BY order is the result's index 0.
  const bool keyed = result.CurrentIndexNumber() == 0 && result.KeyLength() > 0;
  if (keyed && g.top_full) {
    g.top_key.assign(result.KeyLength(), 0);
    result.BuildKey(row, g.top_key.data());
    if (result.Keys().CompareKeys(g.top_key.data(), g.top_last_key.data(), result.KeyLength()) > 0) {
      result.FreeRecordBlobs(row);
      return;
    }
  }
  WriteDeferredBlobs(row);
  // The row goes in; when the result then holds more than TopCount rows, the
  // last in ORDER BY order goes out (the new row itself when it sorts last).
  result.AppendRecord(row, {.reposition = false, .keep_autoinc = true, .skip_unique_check = true});
  if (result.GetRecordCount() > TopCount) DeleteLastRows(result, TopCount);
  if (keyed && TopCount > 0 && result.GetRecordCount() >= TopCount) {
    std::vector<uint8_t> last = result.CreateRecordBuffer();
    result.SetToEnd();
    g.top_full = result.GetPriorRecord(last.data()) == 0;
    if (g.top_full) {
      g.top_last_key.assign(result.KeyLength(), 0);
      result.BuildKey(last.data(), g.top_last_key.data());
    }
  }
}

// The same decisions as appending each taken row and deleting the last one
// beyond TopCount, without the table: a candidate that sorts after the last
// of n kept rows is dropped; any other takes the next record ID, and the row
// that then sorts last goes out.
void TDataQuery::KeepTopRowInMemory(uint8_t* row) {
  TDataCursor& result = *ResultCursor;
  GenerationState& g = *Generation;
  const uint16_t length = result.KeyLength();
  const IndexKeys& keys = result.Keys();
  if (g.top_full) {
    g.top_key.assign(length, 0);
    result.BuildKey(row, g.top_key.data());
    if (keys.CompareKeys(g.top_key.data(), g.top_last_key.data(), length) > 0) return;
  }
  const int32_t id = record_values::NextCounterValue(g.top_last_id);
  g.top_last_id = record_values::CounterAfterWrite(g.top_last_id, id);
  TDataCursor::SetRecordID(row, id);
  GenerationState::TopRow kept = std::move(g.top_spare);
  kept.row.assign(row, row + result.GetRecordSize());
  kept.key.assign(length, 0);
  result.BuildKey(kept.row.data(), kept.key.data());
  auto sorts_before = [&](const GenerationState::TopRow& a, const GenerationState::TopRow& b) {
    return keys.CompareKeys(a.key.data(), b.key.data(), length) < 0;
  };
  g.top_rows.push_back(std::move(kept));
  std::push_heap(g.top_rows.begin(), g.top_rows.end(), sorts_before);
  if (g.top_rows.size() > size_t(TopCount)) {
    std::pop_heap(g.top_rows.begin(), g.top_rows.end(), sorts_before);
    g.top_spare = std::move(g.top_rows.back());
    g.top_rows.pop_back();
  }
  if (g.top_rows.size() >= size_t(TopCount)) {
    g.top_full = true;
    g.top_last_key = g.top_rows.front().key;
  }
}

void TDataQuery::WriteTopRowsKept() {
  GenerationState& g = *Generation;
  if (!g.top_in_memory) return;
  g.top_in_memory = false;
  TDataCursor& result = *ResultCursor;
  const uint16_t length = result.KeyLength();
  const IndexKeys& keys = result.Keys();
  std::sort(g.top_rows.begin(), g.top_rows.end(),
            [&](const GenerationState::TopRow& a, const GenerationState::TopRow& b) {
              return keys.CompareKeys(a.key.data(), b.key.data(), length) < 0;
            });
  const bool kept_ids = result.KeepRecordIDs();
  struct Restore {
    TDataCursor& c;
    bool on;
    ~Restore() { c.SetKeepRecordIDs(on); }
  } restore{result, kept_ids};
  result.SetKeepRecordIDs(true);
  for (GenerationState::TopRow& r : g.top_rows)
    result.AppendRecord(r.row.data(), {.reposition = false, .keep_autoinc = true, .skip_unique_check = true});
  g.top_rows.clear();
  // The counter stands where the rows appended one by one would have left it.
  if (TDataTable* table = result.GetTable()) table->SetLastRecordID(g.top_last_id);
}

void TDataQuery::PrepareTopBySources() {
  GenerationState& g = *Generation;
  TDataCursor& result = *ResultCursor;
  g.top_by_sources = false;
  g.top_fields.clear();
  if (result.CurrentIndexNumber() != 0 || result.KeyLength() == 0) return;
  const IndexDescriptor& d = result.GetIndexDef(0);
  for (uint32_t k = 0; k < d.field_count && k < kMaxIndexFields; ++k) {
    const int16_t number = d.fields[k];
    if (number <= 0) continue;  // the RecordID that ends the key
    bool found = false;
    for (size_t i = 0; i < ResultFields.size(); ++i) {
      const TResultField& f = *ResultFields[i];
      if (f.ResultFieldNumber != uint16_t(number)) continue;
      const FieldDescriptor* r = result.GetTableFieldDescriptor(number);
      if (f.IsExpression || f.Aggregate != agNone || !f.SourceTable || !f.SourceTable->Cursor || !r ||
          r->data_type == dtBlob)
        return;
      GenerationState::TopField t{i, -1, 0, 0};
      // A fixed-size value the result column holds exactly as its source
      // stores it is copied as it stands: the row would get the same bytes.
      const FieldDescriptor* d = f.SourceTable->Cursor->GetTableFieldDescriptor(f.SourceFieldNumber);
      if (d && f.SourceFieldNumber > 0 && d->data_type == r->data_type && d->sub_type == r->sub_type &&
          d->physical_size == r->physical_size && d->decimals == r->decimals && d->data_type != dtString &&
          d->data_type != dtBlob && d->data_type != dtVarBytes &&
          size_t(r->offset) + r->physical_size + 1 <= size_t(result.GetRecordSize())) {
        t.copy_from = d->offset;
        t.copy_to = r->offset;
        t.copy_bytes = uint32_t(d->physical_size) + 1u;
      }
      g.top_fields.push_back(t);
      found = true;
      break;
    }
    if (!found) return;
  }
  g.top_by_sources = !g.top_fields.empty();
}

// Once the TOP rows are all there, a candidate whose ORDER BY columns sort
// after the last of them is dropped on those columns alone, before the rest
// of its row is read or converted. The key is built as the whole row would
// build it (the same conversions, the same empty record around it).
bool TDataQuery::TopCandidateSortsLast(uint8_t* row) {
  GenerationState& g = *Generation;
  if (!g.top_full || !g.top_by_sources) return false;
  TDataCursor& result = *ResultCursor;
  result.FreeRecordBlobs(row);
  result.InitRecord(row);
  for (const GenerationState::TopField& t : g.top_fields) {
    const TResultField& f = *ResultFields[t.column];
    const std::vector<uint8_t>& source = f.SourceTable->RecordBuffer;
    if (t.copy_from >= 0 && size_t(t.copy_from) + t.copy_bytes <= source.size()) {
      std::memcpy(row + t.copy_to, source.data() + t.copy_from, t.copy_bytes);
      continue;
    }
    ReadTableField(*f.SourceTable->Cursor, int16_t(f.SourceFieldNumber), source.data(), g.top_value);
    WriteColumnValue(row, f, g.top_value);
  }
  g.top_key.assign(result.KeyLength(), 0);
  result.BuildKey(row, g.top_key.data());
  return result.Keys().CompareKeys(g.top_key.data(), g.top_last_key.data(), result.KeyLength()) > 0;
}

// The rows of a select without grouping: every row of the walk that passes
// the conditions, up to the row limit, built and appended (or kept among the
// TOP rows). DISTINCT drops a row whose visible columns came before; every
// candidate counts towards the limit, duplicates too. A plain select of one
// table whose result is keyed by record ID keeps the driver's IDs.
bool TDataQuery::GenerateCandidateRows(bool distinct) {
  GenerationState& g = *Generation;
  TSourceTable* driver = FirstSourceTable();
  TDataCursor& result = *ResultCursor;
  const bool keep_ids = !distinct && SourceTables.size() == 1 && result.GetTable() &&
                        IsRecordIdKey(result.GetTable()->GetIndexDescriptor(0));
  struct KeepIds {
    TDataCursor& c;
    bool set;
    ~KeepIds() {
      if (set) c.SetKeepRecordIDs(false);
    }
  } keep_guard{result, !distinct};
  if (!distinct) result.SetKeepRecordIDs(keep_ids);
  if (Plan.OrderByIndex && driver) driver->Cursor->SelectIndex(Plan.OrderIndexNumber);
  NarrowedDriverWalk walk(*this);
  HeldSourceReads held(*this);
  // Without a row limit the driver's walk is read to its end.
  struct WholeWalk {
    TSourceTable* t;
    ~WholeWalk() {
      if (t) t->SeekWalksWhole = false;
    }
  } whole{driver && MaxRowCount < 0 && TopCount == -1 ? driver : nullptr};
  if (whole.t) whole.t->SeekWalksWhole = true;
  const bool append = TopCount == -1 || !SetOperands.empty() || Plan.OrderByIndex;
  // A row that may still be dropped writes its BLOBs only once it is taken.
  g.defer_blobs = distinct || !append;
  const bool source_key = distinct && CanUseSourceDistinctKey();
  if (!append) PrepareTopBySources();
  g.top_rows.clear();
  g.top_in_memory = !append && TopCount > 0 && !HasBlobColumns && result.CurrentIndexNumber() == 0 &&
                    result.KeyLength() > 0 && result.GetTable();
  if (g.top_in_memory) g.top_last_id = result.GetTable()->GetLastRecordID();

  // Rows that go straight into a canned result are read back only once the
  // walk is over: their keys go into its indexes then, sorted, in one pass
  // per index. A named target table keeps every row keyed as it goes in.
  CollectedKeys collected{result};
  if (append && TargetTable.empty()) result.BeginCollectingKeys();

  std::string key;
  TProgressMeter meter = NewMeter(*this);
  int64_t n = 0;
  // A single table's walk that gathered its rows ahead knows how many are
  // coming at most: with no condition left to refuse them, their keys get
  // their room at once.
  bool reserved = !(append && !distinct && TargetTable.empty() && driver && SourceTables.size() == 1 &&
                    !Plan.HasScanCondition && !Plan.HasResultCondition);
  for (bool more = FirstRow(); more; more = NextRow()) {
    if (!reserved) {
      reserved = true;
      if (const uint32_t ahead = driver->RowsGatheredAhead(); ahead != 0)
        result.ReserveCollectedKeys(size_t(ahead) + 1);
    }
    if (!meter.Row(DriverRecord(*this))) break;
    if (!RowPassesConditions()) continue;
    if (MaxRowsReached(n)) break;
    ++n;
    if (source_key) {
      if (!SourceDistinctKey(key)) RaiseError("Internal error: a DISTINCT row has no key");
      if (!g.distinct.insert(key).second) continue;
    }
    if (!append && TopCandidateSortsLast(g.row.data())) continue;
    BuildResultRow(g.row.data());
    if (keep_ids) TDataCursor::SetRecordID(g.row.data(), TDataCursor::GetRecordID(driver->RecordBuffer.data()));
    if (distinct && !source_key) {
      RowDistinctKey(g.row.data(), key);
      if (!g.distinct.insert(key).second) {
        result.FreeRecordBlobs(g.row.data());
        continue;
      }
    }
    if (append) {
      WriteDeferredBlobs(g.row.data());
      // Every key of the result ends with the record ID, fresh for each row
      // or the driver's own: no key can be there already.
      result.AppendRecord(g.row.data(), {.reposition = false, .keep_autoinc = true, .skip_unique_check = true});
    } else {
      GenerateTopRow(g.row.data());
    }
  }
  result.EndCollectingKeys();
  // The rows kept in memory go into the table however the walk ended.
  WriteTopRowsKept();
  if (meter.Aborted()) return false;
  meter.Finish();
  return !meter.Aborted();
}

namespace {

std::vector<TAggregateAccumulator> NewAccumulators(const TDataQuery& q, const std::vector<size_t>& columns) {
  std::vector<TAggregateAccumulator> out;
  out.reserve(columns.size());
  for (size_t i : columns) {
    const TResultField& f = *q.ResultFields[i];
    out.emplace_back(f.Aggregate, f.ResultType, f.ResultSize, f.ResultScale, uint32_t(q.LocaleId));
  }
  return out;
}

}  // namespace

struct AccumulateAccess {
  static void Into(TDataQuery& q, std::vector<TAggregateAccumulator>& into,
                   const std::vector<std::unique_ptr<TExpToken>>& inputs, const std::vector<size_t>& columns) {
    for (size_t k = 0; k < columns.size(); ++k) {
      const TResultField& f = *q.ResultFields[columns[k]];
      const TExpToken& in = *inputs[columns[k]];
      if (f.CountRows) {
        into[k].AddRow();
      } else if (!in.IsNull) {
        into[k].Add(in);
      }
    }
  }
};

// Writes the finished aggregates of one group into its row; RUNSUM columns
// take the running totals carried from row to row.
static void WriteFinishedAggregates(
    TDataQuery& q, uint8_t* row, std::vector<TAggregateAccumulator>& accumulators, const std::vector<size_t>& columns,
    std::vector<TAggregateAccumulator>* running,
    const std::function<void(uint8_t*, const TResultField&, const EngineValue&)>& write) {
  EngineValue out;
  for (size_t k = 0; k < columns.size(); ++k) {
    TResultField& f = *q.ResultFields[columns[k]];
    if (accumulators[k].Finish(out) == TAggregateAccumulator::Status::kOverflow)
      q.RaiseError(AggregateOverflowMessage(f.ResultName));
    if (f.Aggregate == agRunSum && running) {
      TAggregateAccumulator& total = (*running)[k];
      if (!out.IsNull) total.Add(out);
      if (total.Count() > 0 && total.Finish(out) == TAggregateAccumulator::Status::kOverflow)
        q.RaiseError(AggregateOverflowMessage(f.ResultName));
    }
    write(row, f, out);
    if ((f.Aggregate == agAvg || f.Aggregate == agStdDev) && f.CountFieldNumber != 0) {
      uint8_t count[4];
      PutI32(count, int32_t(std::min<int64_t>(accumulators[k].Count(), INT32_MAX)));
      q.ResultCursor->SetTableFieldValue(f.CountFieldNumber, row, false, true, count);
    }
  }
}

// The positions in ResultFields of the grouping index's columns when each is
// a plain column of a source table and nothing of the row is computed.
bool TDataQuery::GroupKeyColumns(std::vector<size_t>& columns) {
  columns.clear();
  TDataCursor& result = *ResultCursor;
  if (HasExpressionItems || result.KeyLength() == 0) return false;
  for (const auto& rf : ResultFields)
    if (rf->IsExpression || (rf->Aggregate == agNone && (!rf->SourceTable || !rf->SourceTable->Cursor))) return false;
  const IndexDescriptor& d = result.GetIndexDef(result.CurrentIndexNumber());
  for (uint32_t k = 0; k < d.field_count && k < kMaxIndexFields; ++k) {
    const int16_t number = d.fields[k];
    if (number <= 0) continue;  // the RecordID that ends the key
    const auto it = std::find_if(ResultFields.begin(), ResultFields.end(), [&](const auto& f) {
      return f->ResultFieldNumber == uint16_t(number) && f->Aggregate == agNone;
    });
    if (it == ResultFields.end() || (*it)->SourceFieldNumber <= 0) return false;
    const FieldDescriptor* r = result.GetTableFieldDescriptor(number);
    if (!r || r->data_type == dtBlob) return false;
    columns.push_back(size_t(it - ResultFields.begin()));
  }
  return !columns.empty();
}

bool TDataQuery::GenerateGroupedRows() {
  GenerationState& g = *Generation;
  TDataCursor& result = *ResultCursor;
  result.SelectIndex(1);
  TProgressMeter meter = NewMeter(*this);
  int64_t n = 0;
  std::optional<HeldSourceReads> held(std::in_place, *this);
  // The groups by the bytes of their grouping key: equal bytes are one
  // group, so a row of a group met before finds it without a search of the
  // result's index. Keys that differ in bytes may still be one group (text
  // compared by a locale): a key not met before is looked up in the index,
  // and remembered under its own bytes too.
  const uint16_t key_length = result.KeyLength();
  const uint16_t group_bytes = result.Keys().Setup().unique || key_length < 4 ? key_length : uint16_t(key_length - 4);
  // Without text compared by a locale, keys are equal exactly when their
  // bytes are: a key not met before is a new group, with no search at all.
  const IndexKeys& group_keys = result.Keys();
  const bool exact_bytes =
      group_keys.TableLocale() == 0 || std::none_of(group_keys.Setup().fields.begin(), group_keys.Setup().fields.end(),
                                                    [](const IndexKeyField& f) { return f.is_string; });
  // The group of each key's bytes, by the key's number in by_key.
  GroupKeys by_key(group_bytes);
  std::vector<size_t> group_of;
  std::string key(key_length, '\0');
  // Where every grouping column is a plain column and no column is computed,
  // a row of a group met before is told by its grouping columns alone: they
  // go into a row that stays empty otherwise, and only the aggregates' inputs
  // are read. The whole row is built for a new key only.
  std::vector<size_t> key_columns;
  const bool key_from_sources = GroupKeyColumns(key_columns);
  std::vector<uint8_t> key_row;
  if (key_from_sources) {
    PlanSourceCopies();
    key_row = result.CreateRecordBuffer();
    result.InitRecord(key_row.data());
  }
  // Where a new group is told by its key's bytes alone nothing searches the
  // result's indexes while the groups are made: the rows go in unkeyed and
  // their keys are put in once the walk is over, sorted, one pass per index.
  CollectedKeys collected{result};
  if (exact_bytes && TargetTable.empty()) result.BeginCollectingKeys();
  // Without aggregates, HAVING or TOP every group row stands complete as
  // it was appended: there is nothing to finish.
  const bool aggregate_expressions = std::any_of(ResultFields.begin(), ResultFields.end(), [](const auto& f) {
    return f->IsExpression && f->Expression && f->HasAggregates;
  });
  const bool rows_complete =
      g.aggregate_columns.empty() && !aggregate_expressions && !HasHaving && (!SetOperands.empty() || TopCount == -1);
  // Then a group whose key told it apart by its bytes keeps no totals, and
  // nothing remembers which group a row went to.
  const bool keeps_totals = !(rows_complete && exact_bytes);
  for (bool more = FirstRow(); more; more = NextRow()) {
    if (!meter.Row(DriverRecord(*this))) break;
    if (!RowPassesConditions()) continue;
    if (MaxRowsReached(n)) break;
    ++n;
    size_t group;
    if (key_from_sources) {
      for (size_t i : key_columns) FillSourceColumn(key_row.data(), i);
      result.BuildKey(key_row.data(), reinterpret_cast<uint8_t*>(key.data()));
      const auto [number, added] = by_key.insert(std::string_view(key.data(), group_bytes));
      if (!added && !keeps_totals) continue;
      if (!added) {
        FillAggregateInputs();
        AccumulateAccess::Into(*this, g.accumulators[group_of[number]], g.inputs, g.aggregate_columns);
        continue;
      }
      BuildResultRow(g.row.data());
    } else {
      BuildResultRow(g.row.data());
      result.BuildKey(g.row.data(), reinterpret_cast<uint8_t*>(key.data()));
      const auto [number, added] = by_key.insert(std::string_view(key.data(), group_bytes));
      if (!added && !keeps_totals) {
        result.FreeRecordBlobs(g.row.data());
        continue;
      }
      if (!added) {
        result.FreeRecordBlobs(g.row.data());
        group = group_of[number];
        AccumulateAccess::Into(*this, g.accumulators[group], g.inputs, g.aggregate_columns);
        continue;
      }
    }
    if (!exact_bytes && result.FindKeyRecord(g.row.data(), nullptr)) {
      result.FreeRecordBlobs(g.row.data());
      auto it = g.groups.find(result.GetPhysicalRecordNumber());
      if (it == g.groups.end()) RaiseError("Internal error: a group row is missing its totals");
      group = it->second;
    } else {
      // A group met for the first time: no row of the result has its key
      // (the map or the index said so, and every other key ends with its
      // record ID), and nothing reads the result's position before the
      // groups are finished.
      result.AppendRecord(g.row.data(), {.reposition = false, .keep_autoinc = true, .skip_unique_check = true});
      if (!keeps_totals) continue;
      group = g.accumulators.size();
      g.accumulators.push_back(NewAccumulators(*this, g.aggregate_columns));
      if (!g.groups.emplace(result.GetPhysicalRecordNumber(), group).second)
        RaiseError("Internal error: two groups share one row");
    }
    group_of.push_back(group);
    AccumulateAccess::Into(*this, g.accumulators[group], g.inputs, g.aggregate_columns);
  }
  held.reset();
  // The keys' memory is given back before the result's indexes are built,
  // which take it again.
  by_key = GroupKeys(0);
  std::vector<size_t>().swap(group_of);
  result.EndCollectingKeys();
  if (meter.Aborted()) return false;

  if (rows_complete) {
    result.SelectIndex(0);
    meter.Finish();
    return !meter.Aborted();
  }

  // The groups in the result's order, collected before any is rewritten.
  std::vector<int32_t> order;
  order.reserve(g.groups.size());
  result.SelectIndex(0);
  result.SetToBegin();
  std::vector<uint8_t> buffer = result.CreateRecordBuffer();
  while (result.GetNextRecord(buffer.data()) == 0) order.push_back(result.GetPhysicalRecordNumber());
  result.SelectIndex(kPhysicalOrder);
  std::vector<TAggregateAccumulator> running = NewAccumulators(*this, g.aggregate_columns);
  for (size_t k = 0; k < g.aggregate_columns.size(); ++k) {
    const TResultField& f = *ResultFields[g.aggregate_columns[k]];
    running[k] = TAggregateAccumulator(agSum, f.ResultType, f.ResultSize, f.ResultScale, uint32_t(LocaleId));
  }
  auto write = [this](uint8_t* row, const TResultField& f, const EngineValue& v) { WriteColumnValue(row, f, v); };
  for (int32_t phys : order) {
    auto it = g.groups.find(phys);
    if (it == g.groups.end()) RaiseError("Internal error: a group row is missing its totals");
    uint8_t bookmark[4];
    PutI32(bookmark, phys);
    if (!result.SetToBookmark(bookmark) || result.GetCurRecord(buffer.data()) != 0)
      RaiseError("Internal error: a group row cannot be read back");
    WriteFinishedAggregates(*this, buffer.data(), g.accumulators[it->second], g.aggregate_columns, &running, write);
    FillAggregateExpressions(buffer.data());
    if (HasHaving && !EvaluateHaving(buffer.data())) {
      result.DeleteRecord(buffer.data(), false);
    } else {
      result.ModifyRecord(buffer.data(), {.reposition = false});
    }
  }
  result.SelectIndex(0);
  if (SetOperands.empty() && TopCount != -1) DeleteLastRows(result, TopCount);
  meter.Finish();
  return !meter.Aborted();
}

bool TDataQuery::GenerateSingleGroupRow() {
  GenerationState& g = *Generation;
  TDataCursor& result = *ResultCursor;
  std::vector<TAggregateAccumulator> totals = NewAccumulators(*this, g.aggregate_columns);
  std::vector<uint8_t> group = result.CreateRecordBuffer();
  result.InitRecord(group.data());
  bool have_group = false;
  TSourceTable* driver = FirstSourceTable();
  TProgressMeter meter = NewMeter(*this);
  if (Plan.AggregateFromIndex && !Plan.HasScanCondition && !Plan.HasResultCondition && driver &&
      ResultFields.size() == 1 && g.aggregate_columns.size() == 1) {
    const TResultField& f = *ResultFields.front();
    TDataCursor& c = *driver->Cursor;
    if (f.Aggregate == agCount) {
      for (int32_t i = c.GetRecordCount(); i > 0; --i) totals[0].AddRow();
    } else {
      const uint8_t saved = c.CurrentIndexNumber();
      struct Restore {
        TDataCursor& c;
        uint8_t index;
        ~Restore() {
          try {
            c.SelectIndex(index);
          } catch (...) {
          }
        }
      } restore{c, saved};
      c.SelectIndex(Plan.AggregateIndexNumber);
      const IndexDescriptor& d = c.GetIndexDef(Plan.AggregateIndexNumber);
      const bool first_descending = (d.field_descending[0] != 0) != (d.descending != 0);
      const bool forward = (f.Aggregate == agMin) != first_descending;
      if (driver->RecordBuffer.empty()) driver->AllocRecordBuffer();
      uint8_t* rec = driver->RecordBuffer.data();
      forward ? c.SetToBegin() : c.SetToEnd();
      TExpToken value;
      for (;;) {
        const uint16_t status = forward ? c.GetNextRecord(rec) : c.GetPriorRecord(rec);
        if (!CheckWalkStatus(status, forward, *driver)) break;
        if (TDataCursor::GetRecordStatus(rec) != kRecordActive) continue;
        ReadTableField(c, int16_t(f.SourceFieldNumber), rec, value);
        if (value.IsNull) continue;
        totals[0].Add(value);
        break;
      }
    }
  } else {
    HeldSourceReads held(*this);
    // Past the first row only the aggregates' inputs are read, where the
    // other columns are plain columns (an expression may raise an error on
    // any row, and does so as before).
    const bool inputs_only = std::all_of(ResultFields.begin(), ResultFields.end(), [](const auto& f) {
      return f->Aggregate != agNone || f->HasAggregates || !f->IsExpression;
    });
    int64_t n = 0;
    for (bool more = FirstRow(); more; more = NextRow()) {
      if (!meter.Row(DriverRecord(*this))) break;
      if (!RowPassesConditions()) continue;
      if (MaxRowsReached(n)) break;
      ++n;
      if (have_group && inputs_only) {
        FillAggregateInputs();
      } else {
        BuildResultRow(g.row.data());
        if (!have_group) {
          // The first row gives the columns that are no aggregates.
          group = g.row;
          have_group = true;
        } else {
          result.FreeRecordBlobs(g.row.data());
        }
      }
      AccumulateAccess::Into(*this, totals, g.inputs, g.aggregate_columns);
    }
    if (meter.Aborted()) return false;
  }
  auto write = [this](uint8_t* row, const TResultField& f, const EngineValue& v) { WriteColumnValue(row, f, v); };
  WriteFinishedAggregates(*this, group.data(), totals, g.aggregate_columns, nullptr, write);
  FillAggregateExpressions(group.data());
  result.AppendRecord(group.data(), {.reposition = false, .keep_autoinc = true});
  meter.Finish();
  return !meter.Aborted();
}

bool TDataQuery::GenerateIdentityRow() {
  GenerationState& g = *Generation;
  ResultCursor->InitRecord(g.row.data());
  TDataSession* session = GetSession();
  uint8_t value[4];
  PutI32(value, session ? session->LastAutoIncValue() : 0);
  ResultCursor->SetTableFieldValue(1, g.row.data(), false, true, value);
  ResultCursor->AppendRecord(g.row.data(), {.reposition = false});
  return true;
}

// ---------------------------------------------------------------------------
// The SELECT run

namespace {

uint8_t driver_index(TDataQuery& q) {
  TSourceTable* driver = q.FirstSourceTable();
  return driver && driver->Cursor ? driver->Cursor->CurrentIndexNumber() : 0;
}

// The order line of an index of the driver.
void ExplainIndexOrder(TDataQuery& q, uint8_t index) {
  TSourceTable* driver = q.FirstSourceTable();
  const std::string table = driver ? driver->TableName : std::string();
  if (index == kPhysicalOrder) {
    q.AddPlanBlockLine("Result set will be in physical record order for the table " + table);
  } else if (index != 0 && driver && driver->Cursor) {
    q.AddPlanBlockLine("Result set will be ordered by the secondary index " + driver->Cursor->GetIndexDef(index).name +
                       " for the table " + table);
  } else {
    q.AddPlanBlockLine("Result set will be ordered by the primary index for the table " + table);
  }
}

// The canned result's part of the plan: what rows it holds and in which order.
void ExplainCannedResult(TDataQuery& q) {
  TDataCursor& result = *q.ResultCursor;
  for (std::string_view line : {"Result Set Generation", "---------------------"}) q.AddPlanLine(line);
  q.AddPlanLine({});
  q.AddPlanBlockLine("Result set will be canned");
  const bool grouped = q.HasGroupBy && !q.SingleGroupRow;
  auto index_field_lines = [&](uint8_t index_no, bool with_direction) {
    const IndexDescriptor& d = result.GetIndexDef(index_no);
    for (uint32_t i = 0; i < d.field_count && i < kMaxIndexFields; ++i) {
      if (d.fields[i] <= 0) continue;
      const FieldDescriptor* f = result.GetTableFieldDescriptor(d.fields[i]);
      if (!f) continue;
      q.AddPlanLine(with_direction ? f->name + (d.field_descending[i] ? " DESC" : " ASC") : f->name);
    }
    q.AddPlanLine({});
  };
  if (q.HasGroupBy && q.SingleGroupRow) {
    q.AddPlanBlockLine("Result set will consist of one grouped row");
  } else if (grouped) {
    q.AddPlanBlockLine("Result set will consist of one or more grouped rows");
    q.AddPlanBlockLine("Result set will be grouped by the following column(s) using a temporary index:");
    index_field_lines(1, false);
    if (q.HasHaving && q.HavingCondition) {
      q.AddPlanBlockLine("The expression:");
      q.AddPlanBlockLine(ExpressionToText(q.HavingCondition));
      q.AddPlanBlockLine("will be applied to each grouped row in the result set after the result set is generated");
    }
  } else if (q.Distinct) {
    q.AddPlanBlockLine("Result set will consist of one or more distinct rows");
    q.AddPlanBlockLine(
        "Duplicate result set rows will be removed using a temporary index on all of the result set columns");
  } else {
    q.AddPlanBlockLine("Result set will consist of one or more rows");
  }
  if (q.HasOrderBy) {
    if (q.Plan.OrderByIndex) {
      ExplainIndexOrder(q, q.Plan.OrderIndexNumber);
    } else {
      q.AddPlanBlockLine(q.OrderByNoCase
                             ? "Result set will be ordered by the following column(s) using a case-insensitive "
                               "temporary index:"
                             : "Result set will be ordered by the following column(s) using a case-sensitive "
                               "temporary index:");
      index_field_lines(0, true);
    }
  } else if (grouped) {
    q.AddPlanBlockLine("Result set will be ordered by the temporary index created for the grouping");
  }
  if (!q.SetOperands.empty()) {
    q.AddPlanBlockLine(
        "Result set will be merged with another result set by the UNION, INTERSECT, or EXCEPT operations, and any "
        "distinct merging will use a temporary index");
  }
}

// The per-row condition and the join notes of a canned run.
void ExplainExecution(TDataQuery& q) {
  q.ExplainScanExecution();
  if (q.Joined) {
    for (std::string_view line : {"Join Execution", "--------------"}) q.AddPlanLine(line);
    q.AddPlanLine({});
    if (q.JoinOptimizeCosts) {
      q.AddPlanLine("Costs ARE being taken into account when executing this join");
      q.AddPlanLine(
          "Remove the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to stop "
          "considering costs when optimizing this join");
    } else {
      q.AddPlanLine("Costs ARE NOT being taken into account when executing this join");
      q.AddPlanLine(
          "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to consider "
          "costs when optimizing this join");
    }
    q.AddPlanLine({});
  }
}

}  // namespace

void TDataQuery::ExplainScanExecution() {
  if (!WantPlan() || !Plan.HasScanCondition || !Plan.ScanCondition) return;
  for (std::string_view line : {"Scan Expression Execution", "-------------------------"}) AddPlanLine(line);
  AddPlanLine({});
  AddPlanBlockLine("The expression:");
  AddPlanBlockLine(ExpressionToText(Plan.ScanCondition));
  AddPlanBlockLine(
      "is UN-OPTIMIZED and will be applied to each candidate row in the result set as the result set is "
      "generated");
}

namespace {

// A condition the placement reads only the tables and the tree for: columns,
// literal constants and operators. A function may give another value at each
// execution (the clock, a counter), and a sub-query reads other tables.
bool PlacesAlike(const TExpToken* node) {
  if (!node) return true;
  switch (node->Kind) {
    case ekUnary:
    case ekBinary:
    case ekPrefixCompare:
    case ekExtended:
    case ekColumn:
    case ekConstant: break;
    default: return false;
  }
  if (!PlacesAlike(node->Left) || !PlacesAlike(node->Right)) return false;
  for (const TExpToken* a : node->Arguments)
    if (!PlacesAlike(a)) return false;
  return true;
}

}  // namespace

bool TDataQuery::PlacementKeepable() const {
  if (Kind != skSelect || ResultLive || !Joined || SelectIdentity || Parent || SubQueryRole != sqrStatement ||
      SetOperation != soNone || !SubQueries.empty() || !SetOperands.empty() || !IdentityTables.empty() || !Statement ||
      Statement->ParamCount() > 0 || !Statement->Params().empty() || SourceTables.empty())
    return false;
  if (!PlacesAlike(WhereCondition) || !PlacesAlike(Plan.ScanCondition)) return false;
  for (const auto& t : SourceTables) {
    if (!t->Cursor || t->Cursor->IsRemote() || !t->Cursor->GetTable()) return false;
    if (!PlacesAlike(t->Condition)) return false;
    for (const auto& j : t->Joins)
      if (!PlacesAlike(j->Condition)) return false;
  }
  return true;
}

std::vector<TQueryPlan::PlacedTable> TDataQuery::PlacedTableStates() const {
  std::vector<TQueryPlan::PlacedTable> states;
  states.reserve(SourceTables.size());
  for (const auto& t : SourceTables) {
    const TDataTable* table = t->Cursor->GetTable();
    states.push_back({table->GetRecordCount(), table->GetPhysicalRecordCount(), table->GetDataChangeCount(),
                      table->GetIndexChangeCount()});
  }
  return states;
}

void TDataQuery::KeepPlacement() {
  Plan.PlacementKept = SourceReadsHeld && PlacementKeepable();
  if (Plan.PlacementKept)
    Plan.PlacedTables = PlacedTableStates();
  else
    Plan.PlacedTables.clear();
}

bool TDataQuery::PlacementStands() {
  if (!Plan.PlacementKept) return false;
  if (SourceReadsHeld && !WantPlan() && PlacementKeepable() && PlacedTableStates() == Plan.PlacedTables) return true;
  Plan.PlacementKept = false;
  Plan.PlacedTables.clear();
  return false;
}

void TDataQuery::BeginKeptExecution() {
  for (const auto& t : SourceTables) {
    // Whether a join finds the same rows for every outer row, whether it
    // reads tables its earlier siblings move and how it probes its target
    // follow from the tree and the conditions placed in it, which stand.
    for (const auto& j : t->Joins) j->RestartKept();
    t->EmptyShown = false;
    t->AtEnd = false;
    t->AtBeginning = false;
  }
}

void TDataQuery::PlaceAhead() {
  if (!PlacementKeepable()) return;
  try {
    HeldSourceReads held(*this, false);
    if (!SourceReadsHeld) return;
    BeginExecution();
    PlaceExecutionConditions();
    KeepPlacement();
    // What the walk asks of the placed tree alone (whether a join finds the
    // same rows for every outer row, whether it reads what its earlier
    // siblings move, which index a join probes its target through) is found
    // here and stands for the kept placement.
    if (Plan.PlacementKept) {
      for (const auto& t : SourceTables) {
        for (size_t k = 0; k < t->Joins.size(); ++k) {
          TJoin& j = *t->Joins[k];
          j.IsIndependent();
          t->JoinReadsEarlierSiblings(k);
          if (j.JoinType != jtCartesian && j.Condition) j.UseProbe();
        }
      }
    }
  } catch (...) {
    // What fails here fails again, and is reported, at the execution, which
    // places anew: nothing placed is kept.
    Plan.PlacementKept = false;
    Plan.PlacedTables.clear();
  }
}

void TDataQuery::MakeAggregateInputs(GenerationState& g) {
  g.inputs.resize(ResultFields.size());
  for (size_t i = 0; i < ResultFields.size(); ++i) {
    if (ResultFields[i]->Aggregate == agNone)
      g.inputs[i].reset();
    else if (!g.inputs[i])
      g.inputs[i] = std::make_unique<TExpToken>();
  }
}

void TDataQuery::PrepareGeneration() {
  // The state a run of the generators keeps beside the result table (its
  // scratch values hold a kilobyte each) is the statement's: made here, the
  // first run finds it as every later one does.
  if (ResultLive || !ResultCursor || SubQueryRole != sqrStatement) return;
  if (!SpareGeneration) SpareGeneration = std::make_shared<GenerationState>();
  MakeAggregateInputs(*SpareGeneration);
}

bool TDataQuery::RunSelect() {
  // A statement that was parsed but never prepared has nothing to run.
  if (!ResultLive && !ResultCursor) RaiseError("Internal error: the SELECT has no result table");
  // The tables of a canned join are read-locked once for the whole run: the
  // refresh of their counts that orders the join and the walk itself then
  // share one lock each (the walk's own hold nests inside this one).
  std::optional<HeldSourceReads> held_run;
  if (!ResultLive && Joined) held_run.emplace(*this);
  const bool kept = !ResultLive && PlacementStands();
  if (kept) {
    BeginKeptExecution();
  } else {
    // A plan names the tables in the order a new statement meets them,
    // before the placement (which starts from the declared joins) orders them.
    if (!ResultLive && WantPlan() && DeclaredJoins) RestoreDeclaredJoins();
    BeginExecution();
  }
  SubQueryCache.reset();

  if (ResultLive) {
    if (WantPlan()) {
      for (std::string_view line : {"Result Set Generation", "---------------------"}) AddPlanLine(line);
      AddPlanLine({});
      AddPlanBlockLine("Result set will be live");
      AddPlanBlockLine("Result set will consist of one or more rows");
      ExplainIndexOrder(*this, driver_index(*this));
    }
    PlaceExecutionConditions();
    if (SubQueryAborted) return false;
    if (ResultCursor) {
      ResultCursor->SetToBegin();
      RowsAffected = ResultCursor->GetRecordCount();
    }
    Executed = true;
    return true;
  }

  if (!ResultCursor) RaiseError("Internal error: the SELECT has no result table");
  TDataCursor& result = *ResultCursor;
  // A canned result is read-only to its readers; only generation writes it.
  struct Writable {
    TDataCursor& c;
    explicit Writable(TDataCursor& cursor) : c(cursor) { c.SetReadOnly(false); }
    ~Writable() { c.SetReadOnly(true); }
  } writable{result};
  if (result.FilterCount() > 0) result.DropFilter(nullptr);
  // Marked before the first row is written: an execution that fails midway
  // leaves rows the next one must empty.
  if (ResultMayHoldRows) result.EmptyTable();
  ResultMayHoldRows = true;
  const bool grouped = HasGroupBy && !SingleGroupRow;
  if (Distinct) {
    result.SelectIndex(1);
  } else if (HasGroupBy) {
    result.SelectIndex(SingleGroupRow ? 0 : 1);
  } else {
    result.SelectIndex(SubQueryRole == sqrInSubQuery || SetOperation != soNone ? kPhysicalOrder : 0);
  }
  if (WantPlan()) ExplainCannedResult(*this);
  if (!kept) {
    PlaceExecutionConditions();
    if (SubQueryAborted) return false;
    KeepPlacement();
  }
  if (WantPlan()) ExplainExecution(*this);

  Generation = SpareGeneration ? std::move(SpareGeneration) : std::make_shared<GenerationState>();
  GenerationState& g = *Generation;
  g.row = result.CreateRecordBuffer();
  g.result_blobs = std::any_of(result.FieldDescriptors().begin(), result.FieldDescriptors().end(),
                               [](const FieldDescriptor& d) { return d.data_type == dtBlob; });
  g.blobs.resize(ResultFields.size());
  MakeAggregateInputs(g);
  for (size_t i = 0; i < ResultFields.size(); ++i)
    if (ResultFields[i]->Aggregate != agNone) g.aggregate_columns.push_back(i);
  g.visible = VisibleCount(*this);
  struct Done {
    TDataQuery& q;
    ~Done() {
      q.Generation->Clear();
      q.SpareGeneration = std::move(q.Generation);
    }
  } done{*this};

  bool completed;
  if (HasGroupBy && SingleGroupRow) {
    completed = GenerateSingleGroupRow();
  } else if (grouped) {
    completed = GenerateGroupedRows();
  } else if (Distinct) {
    completed = GenerateCandidateRows(true);
  } else if (SelectIdentity) {
    completed = GenerateIdentityRow();
  } else {
    completed = GenerateCandidateRows(false);
  }
  // The operands are statements of their own, with locks of their own.
  held_run.reset();
  if (completed) MergeSetOperands();
  result.ResynchronizeToBegin();
  result.SelectIndex(0);
  result.SetToBegin();
  RowsAffected = result.GetRecordCount();
  Executed = true;
  return completed;
}

bool TDataQuery::WalkValueRows(const std::function<bool(const uint8_t*)>& row) {
  const uint32_t started = GetTicks();
  BeginExecution();
  SubQueryCache.reset();
  PlaceExecutionConditions();
  TSourceTable* driver = FirstSourceTable();
  if (!driver) RaiseError("Internal error: the sub-query has no table");
  NarrowedDriverWalk walk(*this);
  HeldSourceReads held(*this);
  struct WholeWalk {
    TSourceTable& t;
    ~WholeWalk() { t.SeekWalksWhole = false; }
  } whole{*driver};
  driver->SeekWalksWhole = true;
  TProgressMeter meter = NewMeter(*this);
  for (bool more = FirstRow(); more; more = NextRow()) {
    if (!meter.Row(DriverRecord(*this))) break;
    if (!RowPassesConditions()) continue;
    if (!row(driver->RecordBuffer.data())) break;
  }
  ExecutionTime = ElapsedPlanSeconds(started, GetTicks());
  if (meter.Aborted()) return false;
  meter.Finish();
  return !meter.Aborted();
}

}  // namespace kvdb

// Runs of INSERT, UPDATE and DELETE, and the dispatch of every kind from
// INSERT to DROP INDEX.
//
// INSERT ... SELECT, UPDATE and DELETE run inside a transaction: the
// database's own when one is active, else one limited to the changed table
// that the statement starts, commits every CommitInterval rows and ends.
//
// UPDATE walks the changed table in physical order: a walk along an index
// whose key the statement changes would meet a moved row again or pass rows
// by. Every changed record is remembered by its physical number, so a row is
// changed at most once per statement, however many joined rows match it.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter_evaluation.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/value.h"
#include "engine/expr/wide_text.h"
#include "engine/sql/change_internal.h"
#include "engine/sql/data_query.h"
#include "engine/sql/progress_meter.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/buffer_cache.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/storage/open_table.h"

namespace kvdb {

using namespace change_internal;

bool TDataQuery::RunChangeKind() {
  // Every run reports its own count, also a run that is skipped.
  RowsAffected = 0;
  ChangeAborted = false;
  // A statement that was only parsed has no table to change.
  if (Kind <= skDelete && (!FirstSourceTable() || !FirstSourceTable()->Cursor))
    RaiseError("The statement has not been prepared");
  // The values were checked at preparation against the parameter values of
  // then; this run's values may have other types.
  if ((Kind == skInsert || Kind == skUpdate) && Statement && Statement->ParamCount() > 0) VerifyUpdateValues();
  switch (Kind) {
    case skInsert:
      if (!SubQueries.empty() && SubQueries.front()->SubQueryRole == sqrInsertSelect) {
        BeginExecution();
        InsertSelect();
      } else {
        InsertValues();
      }
      break;
    case skUpdate: UpdateRows(); break;
    case skDelete: DeleteRows(); break;
    case skCreateTable: RunCreateTable(); break;
    case skAlterTable: RunAlterTable(); break;
    case skEmptyTable: RunEmptyTable(); break;
    case skOptimizeTable: RunOptimizeTable(); break;
    case skExportTable: TransferTable(false); break;
    case skImportTable: TransferTable(true); break;
    case skVerifyTable: RunVerifyTable(); break;
    case skRepairTable: RunRepairTable(); break;
    case skUpgradeTable: RunUpgradeTable(); break;
    case skDropTable: RunDropTable(); break;
    case skRenameTable: RunRenameTable(); break;
    case skCreateIndex: RunCreateIndex(); break;
    case skDropIndex: RunDropIndex(); break;
    default: break;
  }
  // A stopped data change is no failure.
  return true;
}

namespace {

// The largest value a non-BLOB column takes: 512 characters and the
// terminator.
constexpr uint32_t kMaxColumnValue = 513;
// The room of a value's work buffer kept on the stack.
constexpr size_t kStackValueRoom = 1024;

bool IsTextValue(const TExpToken& v) {
  return v.DataType == dtString || (v.DataType == dtBlob && v.SubType == dstMemo);
}

// A wide value bound for a narrow column or a memo: its Windows-1252 form
// (made only for a wide value, so narrow writes allocate nothing here).
const TExpToken& NarrowedIfWide(const TExpToken& v, std::optional<TExpToken>& narrowed) {
  if (!IsWideValue(v)) return v;
  narrowed.emplace();
  narrowed->DataType = dtString;
  narrowed->SubType = dstNone;
  narrowed->SetText(NarrowText(WideUnitsOf(v)));
  narrowed->IsNull = v.IsNull;
  return *narrowed;
}

// Writes a value into a wide-string column: its text as UTF-16 (any other
// type through its text form), cut at the column's size in units without
// splitting a surrogate pair.
void AssignWideValue(TDataQuery& q, TDataCursor& c, const TUpdateField& u, const TUpdateValue& source,
                     const TExpToken& v, const FieldDescriptor& f, uint8_t* record, bool update) {
  EngineValue wide;
  wide.SetType(dtString, dstWideChar, f.physical_size);
  AssignConvertedValue(wide, v);
  if (wide.IsNull && !v.IsNull) {
    q.RaiseError("Internal error: type mismatch between column " + u.Name + " and constant value " + source.SourceText +
                 (update ? " in UPDATE statement" : " in INSERT statement"));
  }
  std::vector<uint8_t> work(size_t(f.physical_size) + 2, 0);
  const std::u16string units = WideUnitsOf(wide);
  const size_t n = WideCutLength(units, (f.physical_size - 1u) / 2u);
  WriteWideUnits(std::u16string_view(units).substr(0, n), work.data());
  c.SetTableFieldValue(u.FieldNumber, record, false, false, work.data());
}

// Writes one evaluated value into the target column of record R.
void AssignValue(TDataQuery& q, TDataCursor& c, const TUpdateField& u, const TUpdateValue& source,
                 const TExpToken& value, uint8_t* record, bool update) {
  const int32_t field_no = u.FieldNumber;
  if (!value.IsNull && u.ValueType == dtString) {
    const FieldDescriptor* f = c.GetTableFieldDescriptor(field_no);
    if (f && f->data_type == dtString && f->sub_type == dstWideChar && f->physical_size > 0) {
      AssignWideValue(q, c, u, source, value, *f, record, update);
      return;
    }
  }
  std::optional<TExpToken> narrowed;
  const TExpToken& v = NarrowedIfWide(value, narrowed);
  if (u.ValueType == dtBlob) {
    if (v.IsNull && !update) {
      c.SetTableFieldValue(field_no, record, false, false, nullptr);
      return;
    }
    // A temporary buffer: the write of the record frees it, so a statement
    // that changes any number of rows holds one record's BLOBs open at most.
    c.OpenBlob(field_no, record, {.temporary = true, .use_table_field = true, .mode = TDataCursor::kBlobWrite});
    if (update) c.TruncateBlob(field_no, record, true, 0);
    if (v.IsNull) return;
    uint32_t length = v.Size;
    if (IsTextValue(v)) length = uint32_t(v.ValueText().size());
    if (length > 0) c.PutBlob(field_no, record, true, length, v.Value(), 0);
    return;
  }
  if (v.IsNull) {
    c.SetTableFieldValue(field_no, record, false, false, nullptr);
    return;
  }
  const FieldDescriptor* f = c.GetTableFieldDescriptor(field_no);
  if (!f) q.RaiseError("Internal error: column " + u.Name + " is no longer in the table");
  // The work buffer holds the column's value or the value's, whichever is
  // larger, and the widest fixed-size type, so a conversion stays inside it.
  // Columns up to a common size use a buffer on the stack: a statement that
  // changes many rows allocates nothing per value here.
  const uint32_t room = std::max<uint32_t>({kMaxColumnValue, f->physical_size, 34u}) + 1;
  std::array<uint8_t, kStackValueRoom> local;
  std::vector<uint8_t> large;
  uint8_t* const buffer = room <= local.size() ? local.data() : (large.resize(room), large.data());
  std::memset(buffer, 0, room);
  const std::span<uint8_t> work(buffer, room);
  uint32_t size;
  if (IsTextValue(v)) {
    // A longer text is cut at the column's size (or the buffer's) and
    // always ends in its terminator.
    const std::string_view text = v.ValueText();
    const uint32_t limit =
        f->data_type == dtString && f->physical_size > 0 ? uint32_t(f->physical_size - 1) : kMaxColumnValue - 1;
    const uint32_t n = std::min<uint32_t>(uint32_t(text.size()), limit);
    std::memcpy(work.data(), text.data(), n);
    work[n] = 0;
    size = n + 1;
  } else {
    size = std::min<uint32_t>(v.Size, kMaxColumnValue);
    if (size > 0) std::memcpy(work.data(), v.Value(), size);
  }
  if (v.DataType != f->data_type) {
    const uint8_t source_type = v.DataType == dtBlob ? uint8_t(dtString) : v.DataType;
    if (!ConvertValue(source_type, size, v.Scale, work.data(), f->physical_decimals, f->physical_size, f->data_type)) {
      q.RaiseError("Internal error: type mismatch between column " + u.Name + " and constant value " +
                   source.SourceText + (update ? " in UPDATE statement" : " in INSERT statement"));
    }
  }
  c.SetTableFieldValue(field_no, record, false, false, work.data());
}

void Evaluate(TDataQuery& q, TExpToken& e, ExpressionColumnSource* columns, const uint8_t* record = nullptr) {
  EvaluateExpression(e, record, &q, columns, uint32_t(q.LocaleId));
}

// The transaction of a row loop: the database's own, or one of the
// statement limited to the changed table.
class ChangeTransaction {
 public:
  ChangeTransaction(TDataQuery& q, TSourceTable& target) : q_(q), target_(target), d_(target.Database) {
    own_ = !d_->InTransaction();
    if (own_ || q_.CommitInterval) {
      if (q_.CommitInterval) {
        interval_ = *q_.CommitInterval;
      } else {
        const EngineSettings& s = GetEngine()->Settings();
        const uint32_t record = std::max<uint32_t>(target.Cursor->GetRecordSize(), 1);
        const uint64_t by_size = uint64_t(s.MaxTableDataBufferSize) * 2 / record;
        interval_ = int32_t(std::min<uint64_t>({by_size, s.MaxTableDataBufferCount, uint64_t(INT32_MAX)}));
      }
      // An interval of 0 would divide by zero: it commits after every row.
      if (interval_ < 1) interval_ = 1;
    }
    if (own_) {
      if (!q_.TransactionTables) q_.TransactionTables = std::make_unique<std::vector<std::string>>();
      q_.TransactionTables->assign(1, target.TableName);
      d_->StartTransaction(false, *q_.TransactionTables);
    }
  }
  ~ChangeTransaction() {
    if (!ended_ && own_) {
      try {
        d_->Rollback(false);
      } catch (...) {
        // The failure that brought us here is the one reported.
      }
    }
  }
  ChangeTransaction(const ChangeTransaction&) = delete;
  ChangeTransaction& operator=(const ChangeTransaction&) = delete;

  // After each changed row; true when it committed.
  bool RowChanged() {
    ++count_;
    const bool interval = own_ || q_.CommitInterval;
    if (!own_) q_.RowsAffected = count_;
    if (interval && count_ % interval_ == 0) {
      d_->Commit(q_.CommitFlush, false);
      target_.Cursor->CacheTableCounters();
      q_.RowsAffected = count_;
      return true;
    }
    return false;
  }
  // The end of a loop that ran to its end.
  void Finish() {
    ended_ = true;
    if (own_) d_->Commit(q_.CommitFlush, true);
    q_.RowsAffected = count_;
  }
  // The end of a loop the progress callback stopped: an own transaction
  // keeps what its commit points wrote.
  void Abort() {
    ended_ = true;
    if (own_) d_->Rollback(false);
  }
  int32_t Count() const { return count_; }
  // The transaction is the statement's own and ends with it.
  bool Own() const { return own_; }

 private:
  TDataQuery& q_;
  TSourceTable& target_;
  TDataDirectory* d_;
  bool own_ = false;
  bool ended_ = false;
  int32_t count_ = 0;
  int32_t interval_ = 1;  // rows between commits
};

// The physical numbers of the rows a statement changed, one bit each (a
// walk's row always has a number from 1 on).
class ChangedRows {
 public:
  bool Has(int32_t physical) const {
    const auto n = uint32_t(physical);
    return physical > 0 && n / 64 < bits_.size() && (bits_[n / 64] >> (n % 64) & 1u) != 0;
  }
  void Add(int32_t physical) {
    if (physical <= 0) return;
    const auto n = uint32_t(physical);
    if (n / 64 >= bits_.size()) bits_.resize(std::max<size_t>(n / 64 + 1, bits_.size() * 2), 0);
    bits_[n / 64] |= uint64_t(1) << (n % 64);
  }

 private:
  std::vector<uint64_t> bits_;
};

TProgressMeter NewMeter(TDataQuery& q, int64_t total) {
  TQueryStatement* s = q.Statement;
  return TProgressMeter(total, uint16_t(std::min<uint32_t>(q.GetProgressStep(), 100)),
                        [s](uint16_t percent, bool& abort) { s->DoAbortProgress(percent, abort); });
}

// The change check of every cursor on the changed table is off while the
// statement runs, and back on at its end on every path.
struct TargetReferences {
  explicit TargetReferences(TDataQuery& q) : q(q) { q.MarkTargetReferences(true); }
  ~TargetReferences() {
    try {
      q.MarkTargetReferences(false);
    } catch (...) {
    }
  }
  TDataQuery& q;
};

// The end of a data change's walk: a stop asked by the progress callback
// rolls back its own transaction to the last commit point; otherwise the
// transaction ends and the meter shows 100.
void EndChange(TDataQuery& q, ChangeTransaction& tx, TProgressMeter& meter) {
  if (meter.Aborted()) {
    q.ChangeAborted = true;
    tx.Abort();
    return;
  }
  tx.Finish();
  meter.Finish();
}

// What UPDATE and DELETE do before their walk, in this order: WHERE placement
// and join order as for a SELECT (what no index answers stays with the scan
// and result conditions tested per row), the transaction, the change check of
// the changed table's other cursors turned off, and a meter over the changed
// table in physical order.
class ChangeWalk {
 public:
  explicit ChangeWalk(TDataQuery& q)
      : table(*q.FirstSourceTable()),
        cursor(*table.Cursor),
        placed_(Place(q)),
        tx(q, table),
        marks_(q),
        meter(NewMeter(q, PhysicalCount(cursor))) {
    TakeRecords();
  }
  ChangeWalk(const ChangeWalk&) = delete;
  ChangeWalk& operator=(const ChangeWalk&) = delete;

  TSourceTable& table;
  TDataCursor& cursor;

  // Before each step: when the records read ahead are used up, the next
  // ones the walk will meet are read in file order, a few system reads for
  // a batch, instead of one read per row. Batches grow from a few hundred
  // records, so that a walk that stops early reads little ahead.
  void ReadAhead() {
    if (ahead_left_ > 0) {
      --ahead_left_;
      return;
    }
    constexpr uint32_t kFirstBatch = 256, kLastBatch = 4096;
    TDataTable* t = cursor.GetTable();
    if (!t || cursor.IsRemote()) return;
    const uint32_t record = std::max<uint32_t>(1, t->DataFile()->GetDiskBufferSize());
    const uint32_t most = std::clamp<uint32_t>(TBufferedFile::kGatherBytes / record, 2, kLastBatch);
    ahead_batch_ = std::min(ahead_batch_ == 0 ? kFirstBatch : ahead_batch_ * 2, most);
    cursor.GatherShownAhead(ahead_batch_);
    ahead_left_ = ahead_batch_;
  }
  // After a commit point: its writes dropped what was read ahead.
  void RowChanged() {
    if (tx.RowChanged()) ahead_left_ = 0;
  }

 private:
  uint32_t ahead_batch_ = 0;
  uint32_t ahead_left_ = 0;
  static bool Place(TDataQuery& q) {
    q.OptimizeForExecution();
    q.ExplainScanExecution();
    return true;
  }
  static int64_t PhysicalCount(TDataCursor& c) {
    c.SelectIndex(kPhysicalOrder);
    return c.GetRecordCount();
  }
  // A statement that may change more than one row in a transaction of its
  // own takes every record of the table at once when nobody else holds one:
  // one lock call instead of one per row, each of which walks the file's
  // growing list of locks in the system. Its transaction ends with the
  // statement and keeps other writers off the table meanwhile, so what others
  // see changes only in that a record lock they ask for in that time waits.
  void TakeRecords() {
    if (!tx.Own() || cursor.GetRecordCount() < 2) return;
    if (TDataTable* table = cursor.GetTable()) table->EscalateRecordLocksNow();
  }
  bool placed_;

 public:
  ChangeTransaction tx;

 private:
  TargetReferences marks_;

 public:
  TProgressMeter meter;
};

}  // namespace

void TDataQuery::MarkTargetReferences(bool suppress) {
  TSourceTable* target = FirstSourceTable();
  if (!target) return;
  for (const auto& t : SourceTables) {
    if (t->Database != target->Database || !SameNameText(t->TableName, target->TableName) || !t->Cursor) continue;
    // The rows were chosen before the statement's transaction held the
    // table: what another process changed meanwhile is taken in first.
    if (suppress) t->Cursor->CheckTableChanged();
    t->Cursor->SetSuppressChangeDetection(suppress);
  }
}

void TDataQuery::InsertValues() {
  TSourceTable& t = *FirstSourceTable();
  TDataCursor& c = *t.Cursor;
  if (t.RecordBuffer.empty()) t.AllocRecordBuffer();
  uint8_t* r = t.RecordBuffer.data();
  c.InitRecord(r);
  try {
    for (size_t i = 0; i < UpdateFields.size() && i < UpdateValues.size(); ++i) {
      TExpToken& e = *UpdateValues[i]->Expression;
      Evaluate(*this, e, nullptr);
      AssignValue(*this, c, *UpdateFields[i], *UpdateValues[i], e, r, false);
    }
    c.AppendRecord(r);
  } catch (...) {
    c.FreeRecordBlobs(r);
    throw;
  }
  RowsAffected = 1;
}

void TDataQuery::InsertSelect() {
  TSourceTable& t = *FirstSourceTable();
  TDataCursor& c = *t.Cursor;
  TDataQuery& s = *SubQueries.front();
  TDataCursor* source = s.ResultCursor;
  if (!source) RaiseError("The SELECT of the INSERT has no result");
  if (t.RecordBuffer.empty()) t.AllocRecordBuffer();
  std::vector<uint8_t> row(source->GetRecordSize(), 0);
  uint8_t* r = t.RecordBuffer.data();
  ChangeTransaction tx(*this, t);
  const int64_t total = source->GetRecordCount();
  TProgressMeter meter = NewMeter(*this, total);
  source->SetToBegin();
  int64_t counter = 0;
  // The values read the SELECT's result row through its cursor.
  struct ResultColumns : ExpressionColumnSource {
    TDataCursor* cursor;
    const uint8_t* row;
    bool ResolveColumn(TExpToken&) override { return true; }
    void ReadColumn(TExpToken& column, const uint8_t*) override {
      bool is_null = false;
      const FieldDescriptor* f = cursor->GetTableFieldDescriptor(column.FieldNo);
      if (!f) {
        column.IsNull = true;
        column.ZeroValue();
        return;
      }
      if (f->data_type == dtBlob) {
        // The contents, not the reference the result row holds.
        FilterColumnSource(cursor).ReadColumn(column, row);
        return;
      }
      column.SetValueSize(f->physical_size);
      cursor->GetTableFieldValue(column.FieldNo, row, is_null, column.Value());
      column.IsNull = is_null;
    }
  } columns;
  columns.cursor = source;
  columns.row = row.data();
  while (source->GetNextRecord(row.data()) == 0) {
    if (!meter.Row(++counter)) break;
    if (TDataCursor::GetRecordStatus(row.data()) == 1) continue;
    c.InitRecord(r);
    try {
      for (size_t i = 0; i < UpdateFields.size() && i < UpdateValues.size(); ++i) {
        TExpToken& e = *UpdateValues[i]->Expression;
        Evaluate(*this, e, &columns, row.data());
        AssignValue(*this, c, *UpdateFields[i], *UpdateValues[i], e, r, false);
      }
      c.AppendRecord(r);
    } catch (...) {
      c.FreeRecordBlobs(r);
      throw;
    }
    tx.RowChanged();
  }
  EndChange(*this, tx, meter);
}

void TDataQuery::UpdateRows() {
  ChangeWalk walk(*this);
  TSourceTable& t = walk.table;
  TDataCursor& c = walk.cursor;
  ChangeTransaction& tx = walk.tx;
  TProgressMeter& meter = walk.meter;
  ChangedRows changed;
  std::vector<uint8_t> work(t.RecordBuffer.size());
  TSourceColumns columns(this);
  bool row = FirstRow();
  while (row) {
    walk.ReadAhead();
    const int32_t physical = c.GetPhysicalRecordNumber();
    if (!meter.Row(physical)) break;
    const bool passes = !changed.Has(physical) && (!Plan.HasScanCondition || EvaluateScanCondition()) &&
                        (!Plan.HasResultCondition || EvaluateResultCondition());
    if (passes) {
      // The row read again under its record lock; the values read the
      // changed table's columns from it, all before any is assigned.
      const uint16_t status = c.GetCurRecord(t.RecordBuffer.data(), true);
      if (status != 0) kvdb::RaiseError(status, {.table = t.TableName, .database = t.DatabaseName});
      try {
        for (auto& v : UpdateValues) Evaluate(*this, *v->Expression, &columns);
        std::memcpy(work.data(), t.RecordBuffer.data(), work.size());
        for (size_t i = 0; i < UpdateFields.size() && i < UpdateValues.size(); ++i)
          AssignValue(*this, c, *UpdateFields[i], *UpdateValues[i], *UpdateValues[i]->Expression, work.data(), true);
        c.ModifyRecord(work.data());
        c.GetCurRecord(t.RecordBuffer.data());
      } catch (...) {
        try {
          c.CancelRecord();
        } catch (...) {
        }
        throw;
      }
      changed.Add(physical);
      walk.RowChanged();
      // A changed row that no longer passes the cursor's filters leaves the
      // cursor on the following record: the walk goes on from there, where
      // a step would pass that record by.
      if (c.GetPhysicalRecordNumber() != physical) {
        row = t.CurrentJoined();
        continue;
      }
    }
    row = NextRow();
  }
  EndChange(*this, tx, meter);
}

void TDataQuery::DeleteRows() {
  ChangeWalk walk(*this);
  TSourceTable& t = walk.table;
  TDataCursor& c = walk.cursor;
  ChangeTransaction& tx = walk.tx;
  TProgressMeter& meter = walk.meter;
  bool row = FirstRow();
  while (row) {
    walk.ReadAhead();
    const int32_t physical = c.GetPhysicalRecordNumber();
    if (!meter.Row(physical)) break;
    const bool passes =
        (!Plan.HasScanCondition || EvaluateScanCondition()) && (!Plan.HasResultCondition || EvaluateResultCondition());
    if (!passes) {
      row = NextRow();
      continue;
    }
    c.DeleteRecord(t.RecordBuffer.data(), false);
    walk.RowChanged();
    row = RowAfterDelete();
  }
  EndChange(*this, tx, meter);
}

}  // namespace kvdb

// Runs of the definition and maintenance statements: each sets the target
// cursor's open mode, applies IF [NOT] EXISTS, installs the callbacks
// through which the cursor reports progress, data loss, steps and log lines,
// and hands the statement's options to one cursor operation.
#include <algorithm>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/change_internal.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"

namespace kvdb {

using namespace change_internal;

namespace {

// The open flags every run sets before its operation.
TDataCursor& TargetCursor(TDataQuery& q, bool exclusive) {
  if (!q.ResultCursor) q.RaiseError("The statement has not been prepared");
  TDataCursor& c = *q.ResultCursor;
  if (c.IsOpen()) c.CloseCursor();
  c.SetExclusive(exclusive);
  c.SetTemporaryFiles(false);
  c.SetRestructureOpen(false);
  return c;
}

bool TargetExists(TDataQuery& q) {
  return q.ResultDatabase && q.ResultDatabase->TableExists(q.ResultCursor->GetTableName(), false, false);
}

// IF EXISTS on a missing table: the run does nothing.
bool SkipMissing(TDataQuery& q) { return q.IfExists && !TargetExists(q); }

void InstallProgress(TDataQuery& q, TDataCursor& c) {
  TQueryStatement* s = q.Statement;
  c.SetProgressCallback([s](int percent) { s->DoProgress(uint16_t(std::clamp(percent, 0, 100))); });
}

void InstallDataLost(TDataQuery& q, TDataCursor& c) {
  TQueryStatement* s = q.Statement;
  c.SetDataLostCallback([s](TDataLossCause cause, const std::string& context, bool& go_on, bool& stop_asking) {
    s->DoDataLost(uint8_t(cause), context, go_on, stop_asking);
  });
}

void InstallStepsAndLog(TDataQuery& q, TDataCursor& c) {
  TQueryStatement* s = q.Statement;
  c.SetSteppedProgressCallback(
      [s](const std::string& step, int percent) { s->DoSteppedProgress(step, uint16_t(std::clamp(percent, 0, 100))); });
  c.SetLogCallback([s](const std::string& text) { s->DoLog(text); });
}

void ClearCallbacks(TDataCursor& c) {
  c.SetProgressCallback(nullptr);
  c.SetDataLostCallback(nullptr);
  c.SetSteppedProgressCallback(nullptr);
  c.SetLogCallback(nullptr);
}

// Runs `work` and takes the cursor's callbacks away again on every path.
template <typename F>
void WithCallbacks(TDataCursor& c, F&& work) {
  try {
    work();
  } catch (...) {
    ClearCallbacks(c);
    throw;
  }
  ClearCallbacks(c);
}

// Runs `work` on the opened cursor and closes it on every path.
template <typename F>
void WithOpenCursor(TDataCursor& c, F&& work) {
  c.OpenCursor();
  try {
    work();
  } catch (...) {
    try {
      c.CloseCursor();
    } catch (...) {
    }
    ClearCallbacks(c);
    throw;
  }
  c.CloseCursor();
  ClearCallbacks(c);
}

// ALTER TABLE and CREATE INDEX built their descriptors from the structure
// they read at preparation. Another process may have restructured the table
// since; the field numbers would then name other fields, so the descriptors
// are built again from the structure as it is now.
template <typename Rebuild>
void RefreshPreparedStructure(TDataQuery& q, TDataCursor& c, Rebuild&& rebuild) {
  c.SetExclusive(true);
  WithOpenCursor(c, [&] {
    std::vector<uint8_t> now = EncodeTableStructure(c);
    if (now != q.PreparedStructure) {
      rebuild(c);
      q.PreparedStructure = std::move(now);
    }
  });
}

}  // namespace

void TDataQuery::RunCreateTable() {
  TDataCursor& c = TargetCursor(*this, true);
  if (IfNotExists && TargetExists(*this)) return;
  c.CreateTable(StructureFromDescriptors(*this, false), false);
}

void TDataQuery::RunAlterTable() {
  TDataCursor& c = TargetCursor(*this, true);
  if (SkipMissing(*this)) return;
  if (PreparedStructure.empty()) {
    // Preparation skipped a missing table (IF EXISTS) that exists now.
    WithOpenCursor(c, [&] {
      PreparedStructure = EncodeTableStructure(c);
      BuildAlterDescriptors(*this, c);
    });
  } else {
    RefreshPreparedStructure(*this, c, [this](TDataCursor& open) { BuildAlterDescriptors(*this, open); });
  }
  if (!AlterNeeded) return;
  InstallProgress(*this, c);
  InstallDataLost(*this, c);
  WithCallbacks(c, [&] {
    c.AlterTable(StructureFromDescriptors(*this, true),
                 {.no_backup = NoBackup, .progress_wanted = true, .data_loss_wanted = true});
  });
}

void TDataQuery::RunEmptyTable() {
  TDataCursor& c = TargetCursor(*this, true);
  if (SkipMissing(*this)) return;
  WithOpenCursor(c, [&] {
    const int32_t count = c.GetRecordCount();
    c.EmptyTable();
    RowsAffected = count;
  });
}

void TDataQuery::RunOptimizeTable() {
  TDataCursor& c = TargetCursor(*this, true);
  if (SkipMissing(*this)) return;
  InstallProgress(*this, c);
  WithCallbacks(c, [&] {
    // The cursor answers its 1-based loop counter, one more than the
    // records it copied.
    RowsAffected = std::max<int32_t>(c.OptimizeTable(IndexName, NoBackup, true) - 1, 0);
  });
}

namespace {

// The field descriptors of EXPORT and IMPORT: the named columns in list
// order, or every field of the table.
std::vector<FieldDescriptor> ColumnDescriptors(TDataQuery& q, TDataCursor& c) {
  std::vector<FieldDescriptor> out;
  if (q.ExportColumns) {
    // The list is a fixed array of the field count's limit.
    if (q.ExportColumns->size() > kMaxFieldCount)
      RaiseError(KVDB_FLDLIMIT, {.table = c.GetDisplayTableName(), .database = c.GetDatabaseName()});
    for (const std::string& name : *q.ExportColumns) out.push_back(c.FindFieldDescriptor(name));
    return out;
  }
  for (uint32_t p = 1; p <= c.GetFieldCount(); ++p) out.push_back(c.GetFieldDescriptorByPosition(p));
  return out;
}

}  // namespace

// EXPORT and IMPORT: the same columns, options and progress; the rows
// written or read are the rows affected.
void TDataQuery::TransferTable(bool import) {
  TDataCursor& c = TargetCursor(*this, OpenExclusive);
  if (SkipMissing(*this)) return;
  WithOpenCursor(c, [&] {
    std::vector<FieldDescriptor> columns = ColumnDescriptors(*this, c);
    InstallProgress(*this, c);
    RowsAffected = int32_t(
        import
            ? c.ImportTable(FileName, Delimiter, true, WithHeaders, DecimalSeparator, TimeFormat, DateFormat, columns)
            : c.ExportTable(FileName, Delimiter, true, WithHeaders, DecimalSeparator, TimeFormat, DateFormat, columns));
  });
}

void TDataQuery::RunVerifyTable() {
  TDataCursor& c = TargetCursor(*this, true);
  if (SkipMissing(*this)) return;
  InstallStepsAndLog(*this, c);
  WithCallbacks(c, [&] { c.RepairTable({.verify_only = true, .log_wanted = true, .steps_wanted = true}); });
}

void TDataQuery::RunRepairTable() {
  TDataCursor& c = TargetCursor(*this, true);
  if (SkipMissing(*this)) return;
  InstallStepsAndLog(*this, c);
  WithCallbacks(
      c, [&] { c.RepairTable({.rebuild_indexes = ForceIndexRebuild, .log_wanted = true, .steps_wanted = true}); });
}

void TDataQuery::RunUpgradeTable() {
  TDataCursor& c = TargetCursor(*this, true);
  if (SkipMissing(*this)) return;
  InstallStepsAndLog(*this, c);
  WithCallbacks(c, [&] { c.UpgradeTable(); });
}

void TDataQuery::RunDropTable() {
  TDataCursor& c = TargetCursor(*this, true);
  if (SkipMissing(*this)) return;
  c.DeleteTable();
}

void TDataQuery::RunRenameTable() {
  TDataCursor& c = TargetCursor(*this, true);
  if (SkipMissing(*this)) return;
  c.RenameTable(NewTableName);
}

void TDataQuery::RunCreateIndex() {
  TDataCursor& c = TargetCursor(*this, false);
  if (IfNotExists && !CreateIndexes.empty()) {
    bool exists = false;
    WithOpenCursor(c, [&] { exists = c.IndexExists(CreateIndexes.front()->Name); });
    if (exists) return;
  }
  RefreshPreparedStructure(*this, c, [this](TDataCursor& open) { BuildCreateIndexDescriptor(*this, open); });
  if (IndexDescriptors.empty()) return;
  c.SetExclusive(true);
  InstallProgress(*this, c);
  InstallDataLost(*this, c);
  WithOpenCursor(c, [&] {
    c.AddSecondaryIndex(IndexDescriptors.front(),
                        {.delete_duplicates = false, .data_loss_wanted = true, .progress_wanted = true});
  });
}

void TDataQuery::RunDropIndex() {
  TDataCursor& c = TargetCursor(*this, true);
  WithOpenCursor(c, [&] {
    if (SameTextIgnoringCase(IndexName, "PRIMARY")) {
      if (IfExists && c.IsDefaultPrimaryIndex()) return;
      c.DeleteIndex("");
      return;
    }
    if (IfExists && !c.IndexExists(IndexName)) return;
    c.DeleteIndex(IndexName);
  });
}

}  // namespace kvdb

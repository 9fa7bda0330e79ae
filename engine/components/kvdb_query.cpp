// TKVDBQuery: reading the SQL text statement by statement, preparing and
// running each on a statement handle, the events around them, and the
// dataset over the last SELECT's result.
#include "engine/components/kvdb_query.h"

#include <algorithm>

#include "engine/components/kvdb_database.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"

namespace kvdb {

using namespace db;

namespace {

// Runs a text of one or more SQL statements and serves the last SELECT's result as a dataset.
// RunStatements prepares the current statement, binds its callbacks, executes it, then has
// ParseParams read the next one, until the text is used up. positions_ is where reading stands and
// retry_positions_ where the current statement began; the latter serves a retry and also tells
// whether a kept handle fits. Open reaches the loop through CreateCursorHandle, while ExecSQL runs
// it first and then opens on the cursor already made. The cursor belongs to the handle, so the
// dataset has to close before the handle is freed.
constexpr const char* kNoStatement = "No SQL statement available";

// Control characters and the space count as blank, and so does an empty text. The cast keeps bytes
// above 127 from turning negative where char is signed, which would make them look blank.
bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return uint8_t(c) < 33; });
}

}  // namespace

// ---------------------------------------------------------------------------
// The master's data link

TDataSet* TKVDBQueryDataLink::DetailDataSet() const { return &query_; }

void TKVDBQueryDataLink::ActiveChanged() {
  if (query_.Active()) query_.RefreshParams();
}

// A null field stands for the whole record, as when the master moves. A change to one named field
// does not run the query again.
void TKVDBQueryDataLink::RecordChanged(TField* field) {
  if (field == nullptr && query_.Active()) query_.RefreshParams();
}

void TKVDBQueryDataLink::CheckBrowseMode() {
  if (query_.Active()) query_.CheckBrowseMode();
}

// ---------------------------------------------------------------------------
// Life

TKVDBQuery::TKVDBQuery() : params_(this), data_link_(*this) {}

// An exception must not leave a destructor, so a failing Disconnect is swallowed. FreeStatement
// follows because a throw in Close skips UnPrepare; after a normal Disconnect it finds no handle
// and does nothing.
TKVDBQuery::~TKVDBQuery() {
  try {
    Disconnect();
  } catch (...) {
  }
  FreeStatement();
  data_link_.SetDataSource(nullptr);
}

// Close comes first because the open dataset still reads a cursor that UnPrepare frees along with
// the handle.
void TKVDBQuery::Disconnect() {
  Close();
  UnPrepare();
}

// ---------------------------------------------------------------------------
// Properties

void TKVDBQuery::SetSQL(std::string_view text) {
  // Setting the same text again keeps the open result, the handle and the parameter values.
  if (text == sql_) return;
  Disconnect();
  sql_ = std::string(text);
  QueryChanged();
}

void TKVDBQuery::SetSQL(const std::vector<std::string>& lines) {
  std::string text;
  // The last line gets a line end too: "a" and "b" give "a\r\nb\r\n". It is this joined text that
  // is compared with the current SQL.
  for (const std::string& line : lines) text += line + "\r\n";
  SetSQL(text);
}

// Reading restarts at position 1, so Params and StatementText describe the first statement even if
// a script had moved further.
void TKVDBQuery::QueryChanged() {
  positions_ = Positions{};
  retry_positions_ = positions_;
  Disconnect();
  ParseParams(param_check_);
  DataEvent(dePropertyChange);
}

void TKVDBQuery::ParseParams(bool rebuild) {
  // Saved before ParseSQL moves the position on, so that it marks the start of the statement about
  // to be read.
  retry_positions_ = positions_;
  Positions& p = positions_;
  if (rebuild) {
    TKVDBParams found(this);
    statement_text_ = found.ParseSQL(sql_, p.position, p.line, p.column, p.statement_line, p.statement_column, true);
    // The old values are carried over before params_ is replaced; the other way round they would
    // be lost.
    found.AssignValues(params_);
    params_.Assign(found);
  } else {
    statement_text_ = params_.ParseSQL(sql_, p.position, p.line, p.column, p.statement_line, p.statement_column, false);
  }
}

void TKVDBQuery::SetRequestLive(bool on) {
  if (on == request_live_) return;
  request_live_ = on;
  // An open query keeps its handle, since its cursor comes from it.
  if (!Active()) SetPreparedState(false);
}

void TKVDBQuery::SetMaxRowCount(int32_t count) {
  max_row_count_ = count;
  if (statement_) statement_->SetMaxRowCount(count);
}

void TKVDBQuery::SetReadOnly(bool on) {
  if (on == read_only_) return;
  CheckInactive();
  read_only_ = on;
}

bool TKVDBQuery::GetCanModify() { return TKVDBDBDataSet::GetCanModify() && !read_only_; }

void TKVDBQuery::SetDataSource(TDataSource* source) {
  // A null source skips the test and simply detaches the query from its master.
  if (source && IsLinkedTo(source)) DatabaseError("Circular data links are not allowed", this);
  data_link_.SetDataSource(source);
}

void TKVDBQuery::DefinitionsChanged() { SetPreparedState(false); }

// ---------------------------------------------------------------------------
// The statement handle

bool TKVDBQuery::SetDBFlag(uint8_t flag, bool value) {
  // The handle goes before the database it was made on is given back.
  if (!value && flag < 16 && DBFlags() == uint16_t(1u << flag)) FreeStatement();
  // Flags are bits. For flag 3 the test above compares with 8: DBFlags() of 8 frees the handle,
  // while 10 keeps it because another flag still needs the database.
  return TKVDBDBDataSet::SetDBFlag(flag, value);
}

void TKVDBQuery::FreeStatement() {
  TQueryStatement* statement = statement_;
  // The members are cleared before the handle goes, so nothing called during its deletion can find
  // it here. The cursor is dropped too, as it belongs to the handle.
  statement_ = nullptr;
  executed_cursor_ = nullptr;
  if (!statement) return;
  // A database folder frees the statements still made on it when it closes:
  // a handle whose folder went away is gone already.
  TKVDBDatabase* database = Database();
  if (database && database->Directory() == statement->Directory()) delete statement;
}

// Makes the handle fit the current statement, or drops it. Preparing needs a closed query and an
// open database folder, and does nothing when the handle was made for the statement starting at
// the same position.
void TKVDBQuery::SetPreparedState(bool prepare) {
  if (!prepare) {
    FreeStatement();
    return;
  }
  CheckInactive();
  // A handle made for another statement of the text (the last one of a
  // script run before) does not serve the current one.
  if (statement_ && statement_start_ == retry_positions_.position) return;
  FreeStatement();
  if (IsBlank(statement_text_)) DatabaseError(kNoStatement, this);
  TKVDBDatabase* database = Database();
  if (!database || !database->Directory()) DatabaseError("Cannot perform this operation on a closed database", this);
  // The local owner deletes the handle if Prepare throws. statement_ is set only after success, so
  // it never points to a half-prepared handle.
  auto statement = std::make_unique<TQueryStatement>(database->Directory());
  statement->RequestLive = request_live_;
  statement->SetMaxRowCount(max_row_count_);
  statement->Prepare(statement_text_, positions_.statement_line, positions_.statement_column);
  statement_ = statement.release();
  // Identifies the statement by its start. After a script whose last statement began at 40,
  // reading returns to 1; 40 and 1 differ, so the next run prepares the first statement anew.
  statement_start_ = retry_positions_.position;
}

void TKVDBQuery::Prepare() {
  CheckInactive();
  // The flag goes first because preparing needs the database's folder. On failure it is cleared
  // only if this call set it, so an earlier Prepare keeps its hold.
  const bool was_set = SetDBFlag(dbfPrepared, true);
  try {
    SetPreparedState(true);
  } catch (...) {
    if (!was_set) SetDBFlag(dbfPrepared, false);
    throw;
  }
}

void TKVDBQuery::UnPrepare() {
  SetPreparedState(false);
  SetDBFlag(dbfPrepared, false);
}

// ---------------------------------------------------------------------------
// Running the statements

TDataCursor* TKVDBQuery::CreateCursorHandle(bool& owned) {
  // The result cursor belongs to the statement handle.
  owned = false;
  // ExecSQL has run the statements already; running them again here would repeat their INSERTs and
  // UPDATEs.
  if (opening_executed_) return executed_cursor_;
  return ExecuteStatements();
}

TDataCursor* TKVDBQuery::ExecuteStatements() {
  if (IsBlank(sql_)) DatabaseError(kNoStatement, this);
  return RunStatements();
}

// Callbacks refer to the event members themselves, so they test at each call whether a handler is
// assigned. Wanted records what is assigned now, for Execute: with OnVerifyProgress set and
// OnVerifyLog empty, progress is true and log false.
TKVDBQuery::Wanted TKVDBQuery::BindCallbacks() {
  Wanted wanted;
  TQueryStatement& s = *statement_;
  auto progress = [this](const ProgressEvent& event) {
    return [this, &event](void*, uint16_t percent) {
      if (event) event(*this, percent);
    };
  };
  auto stepped = [this](const SteppedProgressEvent& event) {
    return [this, &event](void*, std::string_view step, uint16_t percent) {
      if (event) event(*this, std::string(step), percent);
    };
  };
  auto log = [this](const LogEvent& event) {
    return [this, &event](void*, std::string_view message) {
      if (event) event(*this, std::string(message));
    };
  };
  auto bind_data_lost = [&] {
    s.SetDataLostCallback(this, [this](void*, uint8_t cause, std::string_view context, bool& go_on, bool& stop) {
      if (OnDataLost) OnDataLost(*this, TDataLossCause(cause), std::string(context), go_on, stop);
    });
    wanted.data_lost = bool(OnDataLost);
  };
  auto bind_progress = [&](const ProgressEvent& event) {
    s.SetProgressCallback(this, progress(event));
    wanted.progress = bool(event);
  };
  auto bind_stepped = [&](const SteppedProgressEvent& step_event, const LogEvent& log_event) {
    s.SetSteppedProgressCallback(this, stepped(step_event));
    s.SetLogCallback(this, log(log_event));
    wanted.progress = bool(step_event);
    wanted.log = bool(log_event);
  };
  switch (s.StatementKind()) {
    case skSelect:
    case skInsert:
    case skUpdate:
    case skDelete:
      s.SetAbortProgressCallback(this, [this](void*, uint16_t percent, bool& abort) {
        if (OnQueryProgress) OnQueryProgress(*this, percent, abort);
      });
      wanted.progress = bool(OnQueryProgress);
      // The handler runs before the master's values are taken, so a parameter it leaves bound is
      // not overwritten by them.
      if (params_.Count() > 0 && OnGetParams) OnGetParams(*this);
      if (DataSource()) SetParamsFromDataSource();
      break;
    case skAlterTable:
      bind_progress(OnAlterProgress);
      bind_data_lost();
      break;
    case skCreateIndex:
      bind_progress(OnIndexProgress);
      bind_data_lost();
      break;
    case skOptimizeTable: bind_progress(OnOptimizeProgress); break;
    case skExportTable: bind_progress(OnExportProgress); break;
    case skImportTable: bind_progress(OnImportProgress); break;
    case skVerifyTable: bind_stepped(OnVerifyProgress, OnVerifyLog); break;
    case skRepairTable: bind_stepped(OnRepairProgress, OnRepairLog); break;
    case skUpgradeTable: bind_stepped(OnUpgradeProgress, OnUpgradeLog); break;
    case skStartTransaction: started_transaction_ = true; break;
    case skRollback:
    case skCommit: started_transaction_ = false; break;
    default: break;
  }
  return wanted;
}

// The handle may be gone by now, so it is tested first. Clearing the callbacks keeps it from
// holding pointers to this query between runs.
void TKVDBQuery::UnbindCallbacks() {
  if (!statement_) return;
  statement_->SetAbortProgressCallback(nullptr, nullptr);
  statement_->SetProgressCallback(nullptr, nullptr);
  statement_->SetSteppedProgressCallback(nullptr, nullptr);
  statement_->SetDataLostCallback(nullptr, nullptr);
  statement_->SetLogCallback(nullptr, nullptr);
}

// Acts only when a START TRANSACTION was met in this run without a later COMMIT or ROLLBACK. The
// mark is cleared first, so a second call does nothing.
void TKVDBQuery::RollbackOwnTransaction() {
  if (!started_transaction_) return;
  started_transaction_ = false;
  TKVDBDatabase* database = Database();
  if (database && database->InTransaction()) database->Rollback();
}

TDataCursor* TKVDBQuery::RunStatements() {
  rows_affected_ = 0;
  execution_time_ = 0;
  plan_list_.clear();
  started_transaction_ = false;
  TAbortAction action = aaContinue;
  bool several = false;
  TDataCursor* result = nullptr;
  auto back_to_first = [&] {
    // Params show the first statement's parameters again.
    if (!several) return;
    positions_ = Positions{};
    ParseParams(param_check_);
  };
  try {
    for (;;) {
      try {
        SetPreparedState(true);
        // Positions count from 1, so a text of 8 characters is used up at position 9. Anything
        // left, even a line end, sets the mark, and Params must be read again from the start
        // afterwards.
        if (positions_.position <= sql_.size()) several = true;
        // Unbinds on a throw as well, before the catch block runs, so OnQueryError already sees a
        // handle without callbacks.
        struct Unbind {
          TKVDBQuery& q;
          ~Unbind() { q.UnbindCallbacks(); }
        } unbind{*this};
        const Wanted wanted = BindCallbacks();
        if (BeforeExecute) BeforeExecute(*this);
        ParamValues values;
        // Values are collected after BeforeExecute, so its handler can still change them.
        params_.WriteEngineValues(values);
        std::string plan;
        result = statement_->Execute(values, want_plan_, &plan, wanted.progress, wanted.data_lost, wanted.log);
        // Reached only after success: a failed statement adds no rows, time or plan.
        rows_affected_ += statement_->RowsAffected();
        execution_time_ += statement_->ExecutionTime();
        plan_list_.push_back(std::move(plan));
      } catch (const std::exception& e) {
        // Keeps a skipped last statement from returning the cursor of an earlier one, whose handle
        // has been freed.
        result = nullptr;
        if (!OnQueryError) {
          RollbackOwnTransaction();
          throw;
        }
        OnQueryError(*this, e, action);
        if (action == aaAbort) {
          RollbackOwnTransaction();
          Abort();
        }
        // Reading goes back to the failed statement's start, say from 45 to 20, and ParseParams
        // below reads it again.
        if (action == aaRetry) positions_ = retry_positions_;
      }
      // Also fires after a failure that OnQueryError chose to skip or retry.
      if (AfterExecute) AfterExecute(*this);
      if (positions_.position > sql_.size()) break;
      ParseParams(param_check_);
      // Leaves before the handle is dropped, so blank text after the final ";" does not cost the
      // last SELECT its result.
      if (IsBlank(statement_text_)) break;
      // Needed for a retry: its start position is unchanged, so SetPreparedState(true) would
      // otherwise keep the failed handle.
      SetPreparedState(false);
    }
  } catch (...) {
    // A failure while rereading the first statement is swallowed, so the caller gets the original
    // error.
    try {
      back_to_first();
    } catch (...) {
    }
    throw;
  }
  if (several) {
    // The handle holds the last statement and its result: keep it; the next
    // run sees that it was made for another statement.
    back_to_first();
  }
  executed_cursor_ = result;
  return result;
}

void TKVDBQuery::ExecSQL() {
  CheckInactive();
  // Holds the database for the run. A SELECT keeps the flag, as the query stays open; otherwise it
  // is cleared if it was not set before, which also frees the handle unless another flag, such as
  // dbfPrepared, remains.
  const bool was_set = SetDBFlag(dbfOpened, true);
  try {
    TDataCursor* cursor = ExecuteStatements();
    if (statement_ && statement_->StatementKind() == skSelect) {
      executed_cursor_ = cursor;
      // While this is set, the Open below gets executed_cursor_ from CreateCursorHandle. The catch
      // block resets it too, or a later Open would run nothing.
      opening_executed_ = true;
      Open();
      opening_executed_ = false;
    } else if (!was_set) {
      SetDBFlag(dbfOpened, false);
    }
  } catch (...) {
    opening_executed_ = false;
    if (!was_set && !Active()) {
      try {
        SetDBFlag(dbfOpened, false);
      } catch (...) {
      }
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// Master values

void TKVDBQuery::SetParamsFromDataSource() {
  TDataSet* master = data_link_.DataSet();
  if (!master) return;
  for (int i = 0; i < params_.Count(); ++i) {
    TKVDBParam& p = params_[i];
    if (p.Bound()) continue;
    // FieldByName raises an error if the master has no field of that name.
    p.AssignField(*master->FieldByName(params_.RawItem(i).Name()));
    // The parameter stays unbound, so it follows the master: 5 for this record, 7 after a move to
    // the next.
    p.SetBound(false);
  }
}

void TKVDBQuery::RefreshParams() {
  TDataSet* master = data_link_.DataSet();
  // The master's controls come back with a change notice of their own, which
  // reaches this query again: the run just made already has its values.
  if (!master || refreshing_) return;
  refreshing_ = true;
  master->DisableControls();
  try {
    // A closed master, or one whose search key is being entered, has no current record to follow,
    // so the present result stays.
    if (master->Active() && master->State() != dsSetKey) {
      Close();
      Open();
    }
  } catch (...) {
    master->EnableControls();
    refreshing_ = false;
    throw;
  }
  // EnableControls can call handlers that throw. The mark must be cleared even then, or every
  // later refresh would return at once.
  try {
    master->EnableControls();
  } catch (...) {
    refreshing_ = false;
    throw;
  }
  refreshing_ = false;
}

void TKVDBQuery::GetDetailLinkFields(std::vector<TField*>& master_fields, std::vector<TField*>& detail_fields) {
  master_fields.clear();
  detail_fields.clear();
  TDataSet* master = data_link_.DataSet();
  if (!master) return;
  for (int i = 0; i < params_.Count(); ++i) {
    // FindField gives null for an unknown name, so a parameter without a master field is passed
    // over instead of raising an error.
    TField* m = master->FindField(params_.RawItem(i).Name());
    if (!m) continue;
    master_fields.push_back(m);
    if (TField* d = FindField(params_.RawItem(i).Name())) detail_fields.push_back(d);
  }
}

// ---------------------------------------------------------------------------
// The open result's table operations

uint32_t TKVDBQuery::ImportTable(std::string_view file_name, char delimiter, bool read_headers,
                                 const std::vector<std::string>& field_names, std::string_view date_format,
                                 std::string_view time_format, char decimal_separator) {
  // Must precede Handle(), which is dereferenced next and has no cursor to give while the query is
  // closed.
  CheckActive();
  return DoImportTable(*Handle(), file_name, delimiter, read_headers, field_names, date_format, time_format,
                       decimal_separator);
}

uint32_t TKVDBQuery::ExportTable(std::string_view file_name, char delimiter, bool write_headers,
                                 const std::vector<std::string>& field_names, std::string_view date_format,
                                 std::string_view time_format, char decimal_separator) {
  CheckActive();
  return DoExportTable(*Handle(), file_name, delimiter, write_headers, field_names, date_format, time_format,
                       decimal_separator);
}

void TKVDBQuery::LoadFromStream(TStream& stream) {
  CheckActive();
  DoLoadFromStream(*Handle(), stream);
}

void TKVDBQuery::SaveToStream(TStream& stream) {
  CheckActive();
  DoSaveToStream(*Handle(), stream);
}

}  // namespace kvdb

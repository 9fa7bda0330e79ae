// The statement handle: prepare, execute and the callbacks, local or through
// the remote link. Every run starts a new plan, so a handle executed many
// times does not grow without bound; parameters are bound from their
// descriptors with every offset checked against the caller's buffer.
#include "engine/sql/query_statement.h"

#include <chrono>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/text_routines.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/parser.h"
#include "engine/expr/verifier.h"
#include "engine/expr/wide_text.h"
#include "engine/sql/data_query.h"
#include "engine/sql/plan_text.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace kvdb {

// Runs an SQL statement from text to result cursor, either through a remote link or with a query,
// parser and verifier of its own; the constructor settles which, and the other methods branch on
// remote_. Locally, Prepare parses the text and binds it to its tables, then Execute copies the
// caller's values into the parameter markers, runs the query tree and takes over its time, row
// count and plan. Callbacks are kept with a context pointer and fired through the Do methods. A
// local statement must be prepared before it is executed.
TQueryStatement::TQueryStatement(TDataDirectory* directory, std::unique_ptr<RemoteStatementLink> remote)
    : directory_(directory), remote_(std::move(remote)) {
  if (directory_) directory_->AddStatement(this);
  // A statement on a folder of a remote session runs on the server.
  if (!remote_ && directory_ && directory_->IsRemote() && directory_->Session())
    remote_ = directory_->Session()->Remote()->NewStatementLink();
  // These three exist just for a local statement. With a link they stay null, which is why later
  // code tests remote_ or query_ before using them.
  if (!remote_) {
    query_ = std::make_unique<TDataQuery>(this);
    parser_ = std::make_unique<TExpressionParser>(this);
    verifier_ = std::make_unique<TExpressionVerifier>(this);
  }
}

// The link is given this statement to free before it is destroyed itself. On the local side the
// query goes before the verifier and the parser.
TQueryStatement::~TQueryStatement() {
  if (directory_) directory_->RemoveStatement(this);
  if (remote_) {
    remote_->Free(*this);
    remote_.reset();
  }
  // The markers belong to the query's trees: forget them first.
  params_.clear();
  query_.reset();
  verifier_.reset();
  parser_.reset();
  plan_.clear();
}

TDataSession* TQueryStatement::GetSession() const { return directory_ ? directory_->Session() : nullptr; }

std::string TQueryStatement::GetDisplayName() const {
  return directory_ ? directory_->GetDisplayName() : std::string();
}

// Without a directory the step is 100; TProgressMeter given that step makes its first report from
// Row at 100 percent.
uint32_t TQueryStatement::GetProgressStep() const { return directory_ ? directory_->GetProgressStep() : 100u; }

double TQueryStatement::GetServerVersion() const { return directory_ ? double(directory_->GetServerVersion()) : 0.0; }

// The message is cut to its first 255 bytes before it goes into the error.
void TQueryStatement::RaiseExecutionError(std::string_view message) const {
  RaiseError(KVDB_SQLEXEC, {.database = GetDisplayName(), .message = std::string(message.substr(0, 255))});
}

// The new query belongs to its parent; the raw pointer stays valid after the move because moving a
// unique_ptr does not move the object. Null comes back when the current statement is not a
// TDataQuery or there is no parser.
ExpressionStatement* TQueryStatement::CreateSubQuery(ExpressionStatement* current) {
  auto* parent = dynamic_cast<TDataQuery*>(current);
  if (!parent || !parser_) return nullptr;
  // Each level of sub-query costs the whole statement grammar's stack frames.
  if (parent->NestingLevel() >= kMaxQueryNesting) parser_->RaiseInvalidExpression(false);
  auto child = std::make_unique<TDataQuery>(this);
  child->RequestLive = true;
  child->SubQueryRole = sqrInSubQuery;
  TDataQuery* raw = child.get();
  parent->AddSubQuery(std::move(child));
  return raw;
}

// Parse has already set prepared_ when it returns, so the flag is taken back until binding
// succeeds. If binding throws, it stays false and Execute refuses the statement. The two result
// flags are read again because Parse copied them before the binding.
void TQueryStatement::Prepare(std::string_view text, int32_t first_line, int32_t column_base) {
  Parse(text, first_line, column_base);
  if (remote_) return;
  // Binding to the tables: a statement that cannot be bound is not prepared.
  prepared_ = false;
  query_->Prepare();
  result_live_ = query_->ResultLive;
  result_is_source_cursor_ = query_->ResultIsSourceCursor;
  prepared_ = true;
}

void TQueryStatement::Parse(std::string_view text, int32_t first_line, int32_t column_base) {
  // The server does the parsing and its answer fills the same fields the local path derives from
  // the query, so the getters need not know where the statement runs.
  if (remote_) {
    RemoteStatementLink::Prepared p = remote_->Prepare(*this, text, first_line, column_base);
    statement_kind_ = p.kind;
    result_live_ = p.result_live;
    result_is_source_cursor_ = p.result_is_source_cursor;
    select_all_ = p.select_all;
    param_count_ = p.param_count;
    table_name_ = p.table_name;
    prepared_ = true;
    return;
  }
  // A second prepare starts from an empty model.
  if (prepared_ || query_->Kind != skNone) {
    // The markers point into the old query's trees, so the list is emptied before that query is
    // replaced. Testing Kind as well catches a query left half built by a parse that failed, when
    // prepared_ is false.
    params_.clear();
    query_ = std::make_unique<TDataQuery>(this);
  }
  // Stays false until the end of the parse, so an exception on the way leaves a statement that
  // cannot be executed.
  prepared_ = false;
  TExpressionParser& parser = *parser_;
  parser.ErrorCode = KVDB_SQLPARSE;
  parser.DatabaseName = GetDisplayName();
  parser.TableName.clear();
  parser.ContextName = "SQL statement";
  parser.Owner = this;
  parser.Statement = query_.get();
  parser.SetText(text, first_line, column_base);
  // Loads the first token, which ParseStatement then starts from; the text must be set before.
  parser.NextToken();
  verifier_->ErrorCode = KVDB_SQLPARSE;
  verifier_->DatabaseName = parser.DatabaseName;
  verifier_->TableName.clear();
  verifier_->ContextName = "SQL statement";
  params_.clear();

  try {
    query_->ParseStatement(nullptr);
  } catch (...) {
    // Markers of trees freed by the failed parse must not stay listed.
    params_.clear();
    throw;
  }

  statement_kind_ = query_->Kind;
  // The caller's wish for a live result and the row limit are applied to a SELECT here; other
  // kinds get a fixed live request and a limit of -1.
  if (statement_kind_ == skSelect) {
    query_->RequestLive = RequestLive;
    query_->MaxRowCount = max_row_count_;
  } else {
    query_->RequestLive = true;
    query_->MaxRowCount = -1;
  }
  result_live_ = query_->ResultLive;
  result_is_source_cursor_ = query_->ResultIsSourceCursor;
  select_all_ = query_->SelectAll;
  param_count_ = int32_t(params_.size());
  table_name_.clear();
  // Both range tests rest on the order of the statement kind constants: a kind inserted between
  // the ends of a range falls under its branch.
  if (statement_kind_ >= skInsert && statement_kind_ <= skDelete) {
    if (TSourceTable* t = query_->FirstSourceTable()) table_name_ = t->TableName;
  } else if (statement_kind_ >= skCreateTable && statement_kind_ <= skDropIndex) {
    // Definition statements take the name from their target path, whose delimiters are normalised
    // before the table name is extracted.
    table_name_ =
        ExtractTableName(NormalizePathDelimiters(query_->TargetTable), GetEngine()->Settings().TableDataExtension);
  }
  prepared_ = true;
}

// Values go to markers by position: the first descriptor fills the first marker. Surplus
// descriptors are ignored, and Execute has already refused a set with too few. A bad value raises
// at once, after the markers before it have been overwritten.
void TQueryStatement::BindParameters(const ParamValues& params) {
  // The values may come from a client: each is read through the checks of
  // its descriptor against the record and the BLOB list.
  ParamValueView v;
  std::string why;
  for (size_t i = 0; i < params_.size() && i < params.descriptors.size(); ++i) {
    if (!ReadParamValue(params, i, v, &why)) RaiseExecutionError(why);
    TExpToken& marker = *params_[i];
    marker.DataType = v.data_type;
    marker.SubType = v.sub_type;
    marker.IsNull = v.is_null;
    marker.Scale = v.scale;
    if (v.sub_type == dstWideChar && (v.data_type == dtString || v.data_type == dtBlob)) {
      // Wide text travels as UTF-16 units (a long one as a BLOB of them): the
      // marker becomes a wide string value holding them all.
      SetWideValue(marker, v.is_null ? std::u16string() : ReadWideUnits(v.bytes, v.size));
      // Set again after the wide value is stored, so the slot's own null flag is the one that
      // stands.
      marker.IsNull = v.is_null;
      continue;
    }
    if (!v.blob) {
      // The marker is resized before the copy so that its buffer matches the view. A null value's
      // bytes are copied too; IsNull is what marks it.
      marker.SetValueSize(v.size);
      if (v.size > 0) std::memcpy(marker.Value(), v.bytes, v.size);
      continue;
    }
    const uint32_t length = v.is_null ? 0 : v.size;
    if (v.sub_type == dstMemo) {
      // A memo gets a terminating zero beyond its content: 5 bytes make a value of size 6 with a
      // zero at index 5, and a null memo becomes a single zero byte. Other BLOBs keep their exact
      // length.
      marker.SetValueSize(length + 1);
      if (length > 0) std::memcpy(marker.Value(), v.bytes, length);
      marker.Value()[length] = 0;
    } else {
      marker.SetValueSize(length);
      if (length > 0) std::memcpy(marker.Value(), v.bytes, length);
    }
  }
}

void TQueryStatement::AddPlanLine(std::string_view line) { plan_.push_back(WrapPlanLine(line)); }

TDataCursor* TQueryStatement::Execute(const std::vector<FieldDescriptor>& param_descriptors,
                                      const uint8_t* param_buffer, size_t param_buffer_size, bool want_plan,
                                      std::string* plan_text, bool progress_wanted, bool data_lost_wanted,
                                      bool log_wanted) {
  ParamValues params;
  params.descriptors = param_descriptors;
  // With no buffer the record stays empty, and ReadParamValue then rejects a slot, since even a
  // value of size 0 needs its not-null byte.
  if (param_buffer && param_buffer_size > 0) params.record.assign(param_buffer, param_buffer + param_buffer_size);
  return Execute(params, want_plan, plan_text, progress_wanted, data_lost_wanted, log_wanted);
}

TDataCursor* TQueryStatement::Execute(const ParamValues& params, bool want_plan, std::string* plan_text,
                                      bool progress_wanted, bool data_lost_wanted, bool log_wanted) {
  const std::vector<FieldDescriptor>& param_descriptors = params.descriptors;
  // Cleared before anything can fail, so the caller never keeps the plan of an earlier run.
  if (plan_text) plan_text->clear();
  if (remote_) {
    RemoteStatementLink::Executed e =
        remote_->Execute(*this, params, want_plan, progress_wanted, data_lost_wanted, log_wanted);
    execution_time_ = e.execution_time;
    rows_affected_ = e.rows_affected;
    if (plan_text && want_plan) *plan_text = e.plan_text;
    return statement_kind_ == skSelect ? e.result_cursor : nullptr;
  }
  if (!prepared_) RaiseExecutionError("The statement has not been prepared");
  // Stored before the run because the plan is handed back by a destructor that reads this flag.
  want_plan_ = want_plan;
  plan_.clear();
  // A missing value would leave a marker with whatever the last run put in it.
  if (param_descriptors.size() < params_.size()) {
    // Three markers and two values end here, before a marker has been touched.
    RaiseExecutionError("The statement has " + std::to_string(params_.size()) + " parameters but " +
                        std::to_string(param_descriptors.size()) + " values were given");
  }
  if (param_descriptors.size() > kMaxParamCount)
    RaiseExecutionError("More than " + std::to_string(kMaxParamCount) + " parameters were given");
  if (!params_.empty()) BindParameters(params);
  // Zeroed before the run, so a run that throws does not leave the previous run's figures. An
  // error raised by the checks or the binding above leaves them as they were.
  execution_time_ = 0;
  rows_affected_ = 0;
  TDataCursor* result = nullptr;
  // The plan so far is handed back also when the run fails.
  struct PlanOut {
    TQueryStatement& s;
    std::string* text;
    ~PlanOut() {
      // Runs on normal return and while an exception unwinds. It is set up after binding, so a
      // binding error returns an empty plan text.
      if (text && s.want_plan_) *text = JoinPlanLines(s.plan_);
    }
  } plan_out{*this, plan_text};
  query_->Execute(result);
  execution_time_ = query_->ExecutionTime;
  rows_affected_ = query_->RowsAffected;
  return statement_kind_ == skSelect ? result : nullptr;
}

void TQueryStatement::SaveResult(std::string_view database_name, std::string_view table_name, bool report_progress) {
  if (remote_) {
    remote_->SaveResult(*this, database_name, table_name, report_progress);
    return;
  }
  // A live result has its rows in the source table, so that table's cursor is copied; otherwise
  // the query's result cursor is. If neither is there, the error below is raised.
  TDataCursor* cursor = nullptr;
  if (query_) {
    if (query_->ResultLive) {
      if (TSourceTable* t = query_->FirstSourceTable()) cursor = t->Cursor.get();
    } else {
      cursor = query_->ResultCursor;
    }
  }
  if (!cursor) RaiseExecutionError("There is no executed SELECT result to save");
  // Installed before the copy starts, so that its percentages reach the statement's progress
  // callback.
  cursor->SetProgressCallback([this](int percent) { DoProgress(uint16_t(percent)); });
  cursor->CopyTable(database_name, table_name, true, true);
}

// Kept here as well as in the query, because a new parse can replace the query and then takes the
// limit from this field.
void TQueryStatement::SetMaxRowCount(int32_t value) {
  if (value == max_row_count_) return;
  max_row_count_ = value;
  if (query_) query_->MaxRowCount = value;
}

TDataCursor* TQueryStatement::GetResultCursor() const {
  if (remote_) return remote_->ResultCursor(const_cast<TQueryStatement&>(*this));
  return query_ ? query_->ResultCursor : nullptr;
}

// An empty callback also drops its context. The test is made before the callback is moved from,
// since a braced list is evaluated left to right; the other setters rely on the same order.
void TQueryStatement::SetAbortProgressCallback(void* context, AbortProgressCallback callback) {
  abort_progress_ = {callback ? context : nullptr, std::move(callback)};
}
void TQueryStatement::SetProgressCallback(void* context, ProgressCallback callback) {
  progress_ = {callback ? context : nullptr, std::move(callback)};
}
void TQueryStatement::SetSteppedProgressCallback(void* context, SteppedProgressCallback callback) {
  stepped_progress_ = {callback ? context : nullptr, std::move(callback)};
}
void TQueryStatement::SetDataLostCallback(void* context, DataLostCallback callback) {
  data_lost_ = {callback ? context : nullptr, std::move(callback)};
}
void TQueryStatement::SetLogCallback(void* context, LogCallback callback) {
  log_ = {callback ? context : nullptr, std::move(callback)};
}

// Without a callback abort keeps the value the caller gave it, so the caller must set it
// beforehand.
void TQueryStatement::DoAbortProgress(uint16_t percent, bool& abort) {
  if (abort_progress_.routine) abort_progress_.routine(abort_progress_.context, percent, abort);
}
void TQueryStatement::DoProgress(uint16_t percent) {
  if (progress_.routine) progress_.routine(progress_.context, percent);
}
void TQueryStatement::DoSteppedProgress(std::string_view step, uint16_t percent) {
  if (stepped_progress_.routine) stepped_progress_.routine(stepped_progress_.context, step, percent);
}
// Both answers are passed by reference and stay as the caller set them when no callback is
// installed, so they need sensible defaults.
void TQueryStatement::DoDataLost(uint8_t cause, std::string_view context_text, bool& continue_on, bool& stop_asking) {
  if (data_lost_.routine) data_lost_.routine(data_lost_.context, cause, context_text, continue_on, stop_asking);
}
void TQueryStatement::DoLog(std::string_view message) {
  if (log_.routine) log_.routine(log_.context, message);
}

// Swaps the context and leaves the routines in place, so an installed routine must expect a
// TServerThread pointer as its context from then on. Callbacks that are not set keep their null
// context.
void TQueryStatement::RebindCallbacks(TServerThread* thread) {
  void* context = thread;
  if (abort_progress_.routine) abort_progress_.context = context;
  if (progress_.routine) progress_.context = context;
  if (stepped_progress_.routine) stepped_progress_.context = context;
  if (data_lost_.routine) data_lost_.context = context;
  if (log_.routine) log_.context = context;
}

}  // namespace kvdb

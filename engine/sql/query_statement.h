// TQueryStatement: the handle through which every SQL statement runs.
//
// A caller creates one on an open database, installs its callbacks, prepares
// it with one statement text, executes it as often as it likes and reads the
// result cursor, the rows affected, the execution time and, on request, the
// plan. A handle on a local database owns the parsed statement (TDataQuery),
// the tokenizer and type verifier shared by the statement and its
// sub-queries, the parameter list and the plan. A handle of a remote session
// hands each operation to its RemoteStatementLink, which the remote client
// installs; the local branch is never used for it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base_objects.h"
#include "engine/expr/exp_token.h"
#include "engine/sql/param_values.h"
#include "engine/storage/data_file.h"
#include "engine/storage/sql_services.h"

namespace kvdb {

class TDataDirectory;
class TDataSession;
class TDataCursor;
class TDataQuery;
class TExpressionParser;
class TExpressionVerifier;
class TServerThread;
class TQueryStatement;

// The remote side of a statement: each operation is one request to the
// server's statement (create, prepare, execute, save, free), answering the
// server's callbacks through the handle's Do... routines while it runs.
class RemoteStatementLink {
 public:
  virtual ~RemoteStatementLink() = default;

  struct Prepared {
    uint8_t kind = 0;
    bool result_live = false;
    bool result_is_source_cursor = false;
    bool select_all = false;
    int32_t param_count = 0;
    std::string table_name;
  };
  struct Executed {
    double execution_time = 0;
    int32_t rows_affected = 0;
    std::string plan_text;
    TDataCursor* result_cursor = nullptr;  // the mirrored SELECT result, owned by the link
  };

  virtual Prepared Prepare(TQueryStatement& statement, std::string_view text, int32_t first_line,
                           int32_t column_base) = 0;
  virtual Executed Execute(TQueryStatement& statement, const ParamValues& params, bool want_plan, bool progress_wanted,
                           bool data_lost_wanted, bool log_wanted) = 0;
  virtual void SaveResult(TQueryStatement& statement, std::string_view database_name, std::string_view table_name,
                          bool report_progress) = 0;
  virtual TDataCursor* ResultCursor(TQueryStatement& statement) = 0;
  // Frees the server's statement and the mirrored result; never raises.
  virtual void Free(TQueryStatement& statement) noexcept = 0;
};

class TQueryStatement : public TSafeObject, public DirectoryStatement, public ExpressionStatement {
 public:
  // Callbacks: a routine with its context. The server rebinds the context
  // when another server thread takes over the session.
  using AbortProgressCallback = std::function<void(void* context, uint16_t percent, bool& abort)>;
  using ProgressCallback = std::function<void(void* context, uint16_t percent)>;
  using SteppedProgressCallback = std::function<void(void* context, std::string_view step, uint16_t percent)>;
  using DataLostCallback = std::function<void(void* context, uint8_t cause, std::string_view context_text,
                                              bool& continue_on, bool& stop_asking)>;
  using LogCallback = std::function<void(void* context, std::string_view message)>;

  // Registers the handle with the database. A remote link, when given, makes
  // the handle remote (the link creates the server's statement).
  explicit TQueryStatement(TDataDirectory* directory, std::unique_ptr<RemoteStatementLink> remote = nullptr);
  ~TQueryStatement() override;
  TQueryStatement(const TQueryStatement&) = delete;
  TQueryStatement& operator=(const TQueryStatement&) = delete;

  // ---- the statement ----
  // Parses the text and binds it to its tables. Error
  // positions count from first_line and column_base.
  void Prepare(std::string_view text, int32_t first_line = 1, int32_t column_base = 1);
  // The parse alone, without binding to tables (the parser's own checks).
  void Parse(std::string_view text, int32_t first_line = 1, int32_t column_base = 1);
  // Runs the prepared statement with one value per "?" marker (surplus
  // values are ignored; fewer values than markers are refused). Each run
  // starts a new plan; `plan_text` receives it (lines joined with CR LF)
  // when `want_plan` is set. Returns the result cursor of a SELECT, else nil.
  TDataCursor* Execute(const ParamValues& params, bool want_plan, std::string* plan_text, bool progress_wanted = false,
                       bool data_lost_wanted = false, bool log_wanted = false);
  // The same with a value record that holds no BLOB values.
  TDataCursor* Execute(const std::vector<FieldDescriptor>& param_descriptors, const uint8_t* param_buffer,
                       size_t param_buffer_size, bool want_plan, std::string* plan_text, bool progress_wanted = false,
                       bool data_lost_wanted = false, bool log_wanted = false);
  void SaveResult(std::string_view database_name, std::string_view table_name, bool report_progress);

  void SetMaxRowCount(int32_t value);
  int32_t MaxRowCount() const { return max_row_count_; }
  TDataCursor* GetResultCursor() const;

  // ---- figures of the prepared and executed statement ----
  TDataDirectory* Directory() const { return directory_; }
  TDataQuery* Query() const { return query_.get(); }
  TExpressionParser& Parser() const { return *parser_; }
  TExpressionVerifier& Verifier() const { return *verifier_; }
  const std::vector<TExpToken*>& Params() const { return params_; }
  int32_t ParamCount() const { return param_count_; }
  uint8_t StatementKind() const { return statement_kind_; }
  double ExecutionTime() const { return execution_time_; }
  int32_t RowsAffected() const { return rows_affected_; }
  bool ResultLive() const { return result_live_; }
  bool ResultIsSourceCursor() const { return result_is_source_cursor_; }
  bool SelectAll() const { return select_all_; }
  const std::string& TableName() const { return table_name_; }
  bool WantPlan() const { return want_plan_; }
  const std::vector<std::string>& Plan() const { return plan_; }
  // Appends one plan line, wrapped at 80 columns into one entry with CR LF
  // at its breaks (an empty text is an empty line).
  void AddPlanLine(std::string_view line);
  bool RequestLive = false;  // set by the creator before Prepare

  // ---- callbacks ----
  void SetAbortProgressCallback(void* context, AbortProgressCallback callback);
  void SetProgressCallback(void* context, ProgressCallback callback);
  void SetSteppedProgressCallback(void* context, SteppedProgressCallback callback);
  void SetDataLostCallback(void* context, DataLostCallback callback);
  void SetLogCallback(void* context, LogCallback callback);
  // Which callbacks have a routine (a remote statement asks its server for
  // those callbacks, as a local one calls them).
  bool HasProgressCallback() const { return abort_progress_.routine || progress_.routine || stepped_progress_.routine; }
  bool HasDataLostCallback() const { return bool(data_lost_.routine); }
  bool HasLogCallback() const { return bool(log_.routine); }
  // Without an installed routine the var arguments keep their values.
  void DoAbortProgress(uint16_t percent, bool& abort);
  void DoProgress(uint16_t percent);
  void DoSteppedProgress(std::string_view step, uint16_t percent);
  void DoDataLost(uint8_t cause, std::string_view context_text, bool& continue_on, bool& stop_asking);
  void DoLog(std::string_view message);
  // DirectoryStatement: every installed callback's context becomes the thread.
  void RebindCallbacks(TServerThread* thread) override;

  // SQL execution error 11950 with the message and the database's display name.
  [[noreturn]] void RaiseExecutionError(std::string_view message) const;

  TDataSession* GetSession() const;
  std::string GetDisplayName() const;
  uint32_t GetProgressStep() const;
  double GetServerVersion() const;
  bool IsRemote() const { return remote_ != nullptr; }
  RemoteStatementLink* Remote() const { return remote_.get(); }

  // ExpressionStatement, as the parser's owner: "?" markers and sub-queries.
  void AddParameter(TExpToken* marker) override { params_.push_back(marker); }
  ExpressionStatement* CreateSubQuery(ExpressionStatement* current) override;

 private:
  void BindParameters(const ParamValues& params);

  template <typename F>
  struct Callback {
    void* context = nullptr;
    F routine;
  };

  TDataDirectory* directory_;
  std::unique_ptr<RemoteStatementLink> remote_;
  std::unique_ptr<TExpressionParser> parser_;
  std::unique_ptr<TExpressionVerifier> verifier_;
  std::unique_ptr<TDataQuery> query_;
  std::vector<TExpToken*> params_;  // the markers; their trees own them
  std::vector<std::string> plan_;
  int32_t param_count_ = 0;
  uint8_t statement_kind_ = 0;
  double execution_time_ = 0;
  int32_t max_row_count_ = -1;  // no limit, as every other layer reads it
  bool result_live_ = false;
  bool result_is_source_cursor_ = false;
  bool select_all_ = false;
  std::string table_name_;
  int32_t rows_affected_ = 0;
  bool want_plan_ = false;
  bool prepared_ = false;
  TDataCursor* remote_result_ = nullptr;
  Callback<AbortProgressCallback> abort_progress_;
  Callback<ProgressCallback> progress_;
  Callback<SteppedProgressCallback> stepped_progress_;
  Callback<DataLostCallback> data_lost_;
  Callback<LogCallback> log_;
};

}  // namespace kvdb

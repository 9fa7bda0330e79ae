// TKVDBQuery: the dataset over the result of SQL text.
//
// The SQL text may hold several statements separated by ";". Each is read
// from the text in turn (":name" markers become "?" and parameters of
// Params), prepared on one statement handle, given the parameter values and
// executed, with BeforeExecute and AfterExecute around it and OnQueryError
// deciding whether a failed statement is skipped, run again or ends the run.
// When the last statement is a SELECT the dataset opens on its result cursor:
// live (the base table's own cursor, editable) or canned (a temporary table,
// read-only), as the SQL engine decides from RequestLive. The result cursor
// belongs to the statement handle; the dataset only reads it.
//
// Whether the records may be changed is the result's answer and the
// component's own ReadOnly: a canned result makes the dataset read-only for
// as long as it is open, never the component's ReadOnly, so that the next
// live result is editable again.
//
// Parameters can follow a master dataset through DataSource: a parameter
// without a value of its own takes the master field of its name, and the
// query runs again whenever the master moves.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/kvdb_db_data_set.h"
#include "engine/components/kvdb_params.h"
#include "platform/db/data_source.h"
#include "platform/db/stream.h"

namespace kvdb {

class TQueryStatement;
class TKVDBQuery;

// What OnQueryError answers for the failed statement.
enum TAbortAction : uint8_t { aaContinue = 0, aaRetry = 1, aaAbort = 2 };

// The link to the master dataset of DataSource: the query runs again when the
// master opens or moves.
class TKVDBQueryDataLink : public db::TDetailDataLink {
 public:
  explicit TKVDBQueryDataLink(TKVDBQuery& query) : query_(query) {}
  db::TDataSet* DetailDataSet() const override;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void RecordChanged(db::TField* field) override;

 private:
  TKVDBQuery& query_;
};

class TKVDBQuery : public TKVDBDBDataSet {
 public:
  using NotifyEvent = std::function<void(TKVDBQuery&)>;
  using AbortProgressEvent = std::function<void(TKVDBQuery&, uint16_t percent, bool& abort)>;
  using AbortErrorEvent = std::function<void(TKVDBQuery&, const std::exception& error, TAbortAction& action)>;

  TKVDBQuery();
  ~TKVDBQuery() override;

  // ---- properties ----
  const std::string& SQL() const { return sql_; }
  // A different text closes the query, drops its statement handle and reads
  // the parameters of its first statement (keeping the values of parameters
  // whose names stay, when ParamCheck is set).
  void SetSQL(std::string_view text);
  void SetSQL(const std::vector<std::string>& lines);
  TKVDBParams& Params() { return params_; }
  // Assigns the values of the same-named parameters.
  void SetParams(const TKVDBParams& source) { params_.AssignValues(source); }
  TKVDBParam& ParamByName(std::string_view name) { return params_.ParamByName(name); }
  bool ParamCheck() const { return param_check_; }
  void SetParamCheck(bool on) { param_check_ = on; }
  bool RequestLive() const { return request_live_; }
  // Takes effect at the next prepare: a prepared handle of a closed query is
  // dropped.
  void SetRequestLive(bool on);
  int32_t MaxRowCount() const { return max_row_count_; }
  // -1: no limit. Reaches a prepared handle at once.
  void SetMaxRowCount(int32_t count);
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool on);
  db::TDataSource* DataSource() const { return data_link_.DataSource(); }
  // A source that follows this query raises "Circular data links are not allowed".
  void SetDataSource(db::TDataSource* source);
  db::TDataSource* GetDataSource() const override { return data_link_.DataSource(); }
  static constexpr std::string_view kEngineVersion = "4.25 Build 5";
  std::string EngineVersion() const { return std::string(kEngineVersion); }
  void SetEngineVersion(std::string_view) {}
  // Whether each executed statement writes its plan into PlanList (off: the
  // list holds an empty text per statement).
  bool WantPlan() const { return want_plan_; }
  void SetWantPlan(bool on) { want_plan_ = on; }

  // ---- figures of the last run ----
  // Summed over the statements of the last run.
  int32_t RowsAffected() const { return rows_affected_; }
  double ExecutionTime() const { return execution_time_; }
  // One plan text per statement executed in the last run.
  const std::vector<std::string>& PlanList() const { return plan_list_; }
  // The text of the current statement with "?" for its parameters.
  const std::string& StatementText() const { return statement_text_; }
  // The statement handle, null while unprepared.
  TQueryStatement* StatementHandle() const { return statement_; }
  bool Prepared() const { return statement_ != nullptr; }

  // ---- running ----
  // Runs every statement; a SELECT at the end opens the query on its result,
  // anything else leaves it closed and its database given back.
  void ExecSQL();
  // Prepares the current statement and holds the database until UnPrepare.
  void Prepare();
  void UnPrepare();
  // Closes the query and drops the statement handle.
  void Disconnect();
  // Runs the statements again with the master's current values (the data
  // link calls it when the master moves).
  void RefreshParams();
  // The master's field of each parameter's name, and this query's field of
  // that name when it has one.
  void GetDetailLinkFields(std::vector<db::TField*>& master_fields, std::vector<db::TField*>& detail_fields);

  // ---- the open result ----
  uint32_t ImportTable(std::string_view file_name, char delimiter = ',', bool read_headers = false,
                       const std::vector<std::string>& field_names = {}, std::string_view date_format = "yyyy-mm-dd",
                       std::string_view time_format = "hh:nn:ss.zzz", char decimal_separator = '.');
  uint32_t ExportTable(std::string_view file_name, char delimiter = ',', bool write_headers = false,
                       const std::vector<std::string>& field_names = {}, std::string_view date_format = "yyyy-mm-dd",
                       std::string_view time_format = "hh:nn:ss.zzz", char decimal_separator = '.');
  void LoadFromStream(db::TStream& stream) override;
  void SaveToStream(db::TStream& stream) override;

  // ---- events ----
  AbortProgressEvent OnQueryProgress;
  NotifyEvent OnGetParams, BeforeExecute, AfterExecute;
  AbortErrorEvent OnQueryError;

  bool SetDBFlag(uint8_t flag, bool value) override;

 protected:
  TDataCursor* CreateCursorHandle(bool& owned) override;
  bool GetCanModify() override;
  void DefinitionsChanged() override;

 private:
  friend class TKVDBQueryDataLink;

  // Where the statement being read starts and where the reading stands, all
  // counted from 1 in the whole SQL text.
  struct Positions {
    size_t position = 1;
    int32_t line = 1;
    int32_t column = 1;
    int32_t statement_line = 1;
    int32_t statement_column = 1;
  };

  void QueryChanged();
  // Reads the next statement from the parse position; with `rebuild` Params
  // become its parameters (keeping the values of names that stay).
  void ParseParams(bool rebuild);
  void SetPreparedState(bool prepare);
  void FreeStatement();
  TDataCursor* ExecuteStatements();
  TDataCursor* RunStatements();
  void SetParamsFromDataSource();
  // Binds the handle's callbacks to the events of its statement kind and
  // notes which are assigned.
  struct Wanted {
    bool progress = false;
    bool data_lost = false;
    bool log = false;
  };
  Wanted BindCallbacks();
  void UnbindCallbacks();
  void RollbackOwnTransaction();

  std::string sql_;
  TKVDBParams params_;
  bool param_check_ = true;
  bool request_live_ = false;
  int32_t max_row_count_ = -1;
  bool read_only_ = false;
  bool want_plan_ = false;

  TQueryStatement* statement_ = nullptr;
  size_t statement_start_ = 0;  // the parse position of the statement the handle holds
  std::string statement_text_;
  Positions positions_;
  Positions retry_positions_;
  int32_t rows_affected_ = 0;
  double execution_time_ = 0;
  std::vector<std::string> plan_list_;
  bool started_transaction_ = false;
  // ExecSQL opens the dataset on the cursor it has already run.
  bool opening_executed_ = false;
  bool refreshing_ = false;  // inside RefreshParams
  TDataCursor* executed_cursor_ = nullptr;
  TKVDBQueryDataLink data_link_;
};

}  // namespace kvdb

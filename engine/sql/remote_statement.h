// The remote side of an SQL statement: the statement lives on the server, and
// each operation of the handle is one request to it.
//
// The server's statement is made on first need in the statement's database
// (by its server handle). A SELECT's result stays on the server as well: the
// client mirrors it with a cursor of its own on the result's database, whose
// requests go to the server's result cursor; the prepare reply opens it and
// each execution's reply brings its new state. While a request runs, the
// server's progress, step, log, abort and data-loss callbacks reach the
// handle's own callbacks.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/query_statement.h"
#include "engine/storage/remote_callbacks.h"

namespace kvdb {

class TRemoteSession;
class ItemWriter;
class ItemReader;
class TExpToken;

class TRemoteStatement final : public RemoteStatementLink {
 public:
  explicit TRemoteStatement(TRemoteSession& client);
  ~TRemoteStatement() override;
  TRemoteStatement(const TRemoteStatement&) = delete;
  TRemoteStatement& operator=(const TRemoteStatement&) = delete;

  Prepared Prepare(TQueryStatement& statement, std::string_view text, int32_t first_line, int32_t column_base) override;
  Executed Execute(TQueryStatement& statement, const ParamValues& params, bool want_plan, bool progress_wanted,
                   bool data_lost_wanted, bool log_wanted) override;
  void SaveResult(TQueryStatement& statement, std::string_view database_name, std::string_view table_name,
                  bool report_progress) override;
  TDataCursor* ResultCursor(TQueryStatement& statement) override;
  void Free(TQueryStatement& statement) noexcept override;

  // The server's statement handle (0 until the first request).
  uint32_t ServerHandle() const { return handle_; }

 private:
  uint64_t ProtocolVersion() const;
  uint32_t EnsureHandle(TQueryStatement& statement);
  std::vector<uint8_t> Request(TQueryStatement& statement, uint16_t code, const ItemWriter& items_after_handle);
  void OpenResult(TQueryStatement& statement, ItemReader& in, bool live, bool select_all);
  void CloseResult() noexcept;
  void MirrorTransaction(TQueryStatement& statement, uint8_t kind, ItemReader& in);

  TRemoteSession& client_;
  uint32_t handle_ = 0;
  TDataDirectory* result_database_ = nullptr;
  std::unique_ptr<TDataCursor> result_;
  uint8_t result_index_ = 0;              // the result's order as the server opened it
  std::vector<TExpToken*> result_trees_;  // the computed fields' expressions
  // What the last prepare sent: the row limit travels only with the text,
  // so a SELECT whose limit changed since is prepared again before it runs.
  std::string text_;
  int32_t first_line_ = 1;
  int32_t column_base_ = 1;
  int32_t sent_max_row_count_ = -1;
};

// The server's callbacks during one of a statement's requests, given to the
// statement's own callbacks (without one, every question keeps the answer
// the server passed).
class StatementCallbacks : public RemoteCallbackTarget {
 public:
  explicit StatementCallbacks(TQueryStatement& statement) : statement_(statement) {}
  void Progress(int percent) override;
  void AbortProgress(int percent, bool& abort) override;
  void SteppedProgress(const std::string& step, int percent) override;
  void Log(const std::string& text) override;
  void DataLost(uint8_t cause, const std::string& context, bool& go_on, bool& stop_asking) override;

 private:
  TQueryStatement& statement_;
};

}  // namespace kvdb

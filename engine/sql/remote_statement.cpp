// The remote side of an SQL statement (see remote_statement.h).
#include "engine/sql/remote_statement.h"

#include <algorithm>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/message_frame.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_cursor.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/serialized_tree.h"
#include "engine/sql/data_query.h"
#include "engine/sql/param_values.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/remote_session.h"

namespace kvdb {

namespace {

constexpr uint64_t kPositionVersion = 40900;
constexpr uint64_t kParamCountVersion = 40300;
constexpr uint64_t kTableNameVersion = 40100;
constexpr uint64_t kPlanVersion = 41100;
constexpr uint64_t kTransactionTablesVersion = 40600;
constexpr uint64_t kResultDatabaseHandleVersion = 42400;
constexpr const char* kCannedResultDatabase = "Remote_Query";
// Room a request frame keeps beside the statement's text (header, the
// other items, the cipher's padding).
constexpr size_t kRequestRoom = 4096;

}  // namespace

// The session's statements are made here, where the statement side is known.
std::unique_ptr<RemoteStatementLink> RemoteSessionLink::NewStatementLink() { return nullptr; }
std::unique_ptr<RemoteStatementLink> TRemoteSession::NewStatementLink() {
  return std::make_unique<TRemoteStatement>(*this);
}

// ---------------------------------------------------------------------------
// Callbacks

void StatementCallbacks::Progress(int percent) { statement_.DoProgress(uint16_t(percent)); }

void StatementCallbacks::AbortProgress(int percent, bool& abort) {
  statement_.DoAbortProgress(uint16_t(percent), abort);
}

void StatementCallbacks::SteppedProgress(const std::string& step, int percent) {
  statement_.DoSteppedProgress(step, uint16_t(percent));
}

void StatementCallbacks::Log(const std::string& text) { statement_.DoLog(text); }

void StatementCallbacks::DataLost(uint8_t cause, const std::string& context, bool& go_on, bool& stop_asking) {
  statement_.DoDataLost(cause, context, go_on, stop_asking);
}

// ---------------------------------------------------------------------------
// Requests

TRemoteStatement::TRemoteStatement(TRemoteSession& client) : client_(client) {}

// Items that came with a later version travel only when both ends have it:
// the server writes them by the version this client announced.
uint64_t TRemoteStatement::ProtocolVersion() const {
  return std::min<uint64_t>(client_.ServerVersion(), uint64_t(std::max<int64_t>(client_.Settings().client_version, 0)));
}

TRemoteStatement::~TRemoteStatement() { CloseResult(); }

uint32_t TRemoteStatement::EnsureHandle(TQueryStatement& statement) {
  if (handle_ != 0) return handle_;
  TDataDirectory* folder = statement.Directory();
  if (folder == nullptr) statement.RaiseExecutionError("The statement has no database");
  ItemWriter w;
  w.U32(folder->RemoteHandle());
  const std::vector<uint8_t> payload = client_.Request(REQUEST_CREATESTMT, w);
  ItemReader in(payload);
  handle_ = in.U32();
  return handle_;
}

std::vector<uint8_t> TRemoteStatement::Request(TQueryStatement& statement, uint16_t code,
                                               const ItemWriter& items_after_handle) {
  ItemWriter w;
  w.U32(EnsureHandle(statement));
  w.Append(items_after_handle.Buffer());
  StatementCallbacks callbacks(statement);
  return client_.Request(code, w, &callbacks);
}

RemoteStatementLink::Prepared TRemoteStatement::Prepare(TQueryStatement& statement, std::string_view text,
                                                        int32_t first_line, int32_t column_base) {
  // A text that cannot travel in one request is refused here, before the
  // server or the connection sees any of it.
  if (text.size() > kMaxFrameSize - kRequestRoom) {
    RaiseError(KVDB_SQLPARSE, {.database = statement.GetDisplayName(),
                               .message = "The statement is too long to send to the database server (" +
                                          std::to_string(text.size()) + " characters)"});
  }
  const uint64_t version = ProtocolVersion();
  ItemWriter w;
  w.I32(int32_t(text.size()));
  w.Bytes(text.data(), text.size());
  w.U8(statement.RequestLive ? 1 : 0);
  w.I32(statement.MaxRowCount());
  if (version >= kPositionVersion) {
    w.I32(first_line);
    w.I32(column_base);
  }
  // The old result goes before the server makes a new one.
  CloseResult();
  text_.clear();
  const std::vector<uint8_t> payload = Request(statement, REQUEST_PREPARESTMT, w);
  text_.assign(text);
  first_line_ = first_line;
  column_base_ = column_base;
  sent_max_row_count_ = statement.MaxRowCount();
  ItemReader in(payload);
  Prepared p;
  p.kind = in.U8();
  p.result_live = in.U8() != 0;
  p.result_is_source_cursor = in.U8() != 0;
  p.select_all = in.U8() != 0;
  if (version > kParamCountVersion) p.param_count = in.I32();
  if (p.kind == skSelect) {
    OpenResult(statement, in, p.result_live, p.select_all);
  } else if (version >= kTableNameVersion) {
    p.table_name = in.Text();
  }
  return p;
}

void TRemoteStatement::OpenResult(TQueryStatement& statement, ItemReader& in, bool live, bool select_all) {
  TDataSession* session = statement.GetSession();
  if (session == nullptr) statement.RaiseExecutionError("The statement has no database");
  const uint64_t version = ProtocolVersion();
  std::string database_name = kCannedResultDatabase;
  uint32_t database_handle = 0;
  if (live) {
    database_name = in.Text();
    if (version >= kResultDatabaseHandleVersion) database_handle = in.U32();
  }
  // The result's database is the server's: known here by its name, and
  // reached through the handle the server gave it.
  result_database_ = session->OpenDirectory(database_name, std::string_view(), false, true, false);
  if (result_database_->RemoteHandle() == 0 && database_handle != 0)
    result_database_->SetRemoteState(database_handle, result_database_->ReadOnly());

  // The cursor identity block.
  const uint32_t cursor_handle = in.U32();
  const std::string table_name = in.Text();
  const bool exclusive = in.U8() != 0;
  const bool temporary = in.U8() != 0;
  const bool live_result = in.U8() != 0;
  const bool sql_source = in.U8() != 0;

  result_ = std::make_unique<TDataCursor>(result_database_, true);
  result_->SetTableName(table_name);
  result_->SetExclusive(exclusive);
  result_->SetTemporaryFiles(temporary);
  result_->SetLiveResult(live_result);
  result_->SetSqlSource(sql_source);
  auto* link = dynamic_cast<TRemoteCursor*>(result_->Remote());
  if (link == nullptr) statement.RaiseExecutionError("The result cursor is not a remote cursor");
  link->AdoptOpened(*result_, cursor_handle, in);
  result_index_ = result_->CurrentIndexNumber();

  // A canned result is read only, as a local one is once it is filled.
  if (!live) {
    result_->SetReadOnly(true);
    return;
  }
  if (select_all) {
    result_->PrepareFieldDescriptors();
    return;
  }
  // The live result's own field list: the source table's fields as the
  // select list presents them, computed ones with their expressions.
  const uint16_t count = in.U16();
  if (count > kMaxFieldCount) RaiseError(KVDB_UNCOMPRESS);
  std::vector<FieldDescriptor> fields(count);
  uint8_t image[kFieldDescriptorSize];
  for (uint16_t i = 0; i < count; ++i) {
    in.Fixed(image, sizeof image);
    if (!fields[i].DecodeFrom(image, sizeof image)) RaiseError(KVDB_UNCOMPRESS);
    fields[i].expression = nullptr;
    if (fields[i].computed == 0) continue;
    const int32_t length = in.I32();
    const std::string_view tree = in.Item();
    if (length < 0 || size_t(length) != tree.size()) RaiseError(KVDB_UNCOMPRESS);
    TExpToken* root = ReadExpressionTree(reinterpret_cast<const uint8_t*>(tree.data()), tree.size(), KVDB_UNCOMPRESS);
    // The cursor's computed fields refer to their trees: they live as long
    // as the result does.
    result_trees_.push_back(root);
    fields[i].expression = root;
  }
  result_->SetFieldDescriptors(fields, true);
}

void TRemoteStatement::CloseResult() noexcept {
  if (result_) {
    try {
      result_.reset();
    } catch (...) {
    }
  }
  for (TExpToken* t : result_trees_) FreeExpression(t);
  result_trees_.clear();
  if (result_database_ != nullptr) {
    try {
      if (TDataSession* session = result_database_->Session()) session->CloseDirectory(result_database_, true);
    } catch (...) {
    }
    result_database_ = nullptr;
  }
}

RemoteStatementLink::Executed TRemoteStatement::Execute(TQueryStatement& statement, const ParamValues& params,
                                                        bool want_plan, bool progress_wanted, bool data_lost_wanted,
                                                        bool log_wanted) {
  const uint64_t version = ProtocolVersion();
  // A row limit set after the prepare reaches the server's statement the
  // only way the limit travels: with the text, prepared once more.
  if (statement.StatementKind() == skSelect && statement.MaxRowCount() != sent_max_row_count_ && !text_.empty()) {
    const std::string text = text_;
    const Prepared again = Prepare(statement, text, first_line_, column_base_);
    if (again.kind != skSelect) statement.RaiseExecutionError("The statement changed on the database server");
  }
  // The callbacks installed here are answered here, as a local statement
  // calls them: the server is asked to send them.
  progress_wanted = progress_wanted || statement.HasProgressCallback();
  data_lost_wanted = data_lost_wanted || statement.HasDataLostCallback();
  log_wanted = log_wanted || statement.HasLogCallback();
  if (params.descriptors.size() > kMaxBlockParams)
    statement.RaiseExecutionError("More than " + std::to_string(kMaxBlockParams) + " parameters were given");
  ParamBlock block;
  block.count = uint16_t(params.descriptors.size());
  block.descriptors.resize(size_t(block.count) * kFieldDescriptorSize);
  // Every value is read through its checks first: what goes to the server
  // is what a local statement would have bound.
  std::string why;
  if (!CheckParamValues(params, &why)) statement.RaiseExecutionError(why);
  for (uint16_t i = 0; i < block.count; ++i)
    params.descriptors[i].EncodeTo(block.descriptors.data() + size_t(i) * kFieldDescriptorSize);
  block.record = params.record;
  block.blobs = params.blobs;
  ItemWriter w;
  WriteParamBlock(w, block);
  if (version >= kPlanVersion) w.U8(want_plan ? 1 : 0);
  w.U8(progress_wanted ? 1 : 0);
  w.U8(data_lost_wanted ? 1 : 0);
  w.U8(log_wanted ? 1 : 0);
  const std::vector<uint8_t> payload = Request(statement, REQUEST_EXECUTESTMT, w);
  ItemReader in(payload);
  Executed e;
  e.execution_time = in.F64();
  e.rows_affected = in.I32();
  if (version >= kPlanVersion && want_plan) {
    const int32_t length = in.I32();
    const std::string_view plan = in.Item();
    if (length < 0 || size_t(length) != plan.size()) RaiseError(KVDB_UNCOMPRESS);
    e.plan_text.assign(plan);
  }
  const uint8_t kind = statement.StatementKind();
  if (kind == skSelect) {
    if (!result_) statement.RaiseExecutionError("The statement has no result cursor");
    // Every execution hands the server's result back in the order it was
    // opened in, whatever index this side selected on the last one: the
    // bookmarks that follow are keys of that order.
    if (result_->CurrentIndexNumber() != result_index_) result_->SelectLocalIndex(result_index_);
    static_cast<TRemoteCursor*>(result_->Remote())->ReadResultState(*result_, in);
    e.result_cursor = result_.get();
  } else {
    MirrorTransaction(statement, kind, in);
  }
  return e;
}

// The server ran the transaction statement on its database; the client's
// database object follows without requests of its own.
void TRemoteStatement::MirrorTransaction(TQueryStatement& statement, uint8_t kind, ItemReader& in) {
  TDataDirectory* folder = statement.Directory();
  if (folder == nullptr) return;
  if (kind == skStartTransaction) {
    std::vector<std::string> tables;
    if (ProtocolVersion() >= kTransactionTablesVersion) tables = in.Names();
    if (!folder->InTransaction()) folder->StartTransaction(true, tables);
  } else if (kind == skRollback) {
    if (folder->InTransaction()) folder->Rollback(true);
  } else if (kind == skCommit) {
    if (folder->InTransaction()) folder->Commit(false, true, true);
  }
}

void TRemoteStatement::SaveResult(TQueryStatement& statement, std::string_view database_name,
                                  std::string_view table_name, bool report_progress) {
  ItemWriter w;
  w.Text(database_name);
  w.Text(table_name);
  w.U8(report_progress ? 1 : 0);
  Request(statement, REQUEST_SAVERESULT, w);
}

TDataCursor* TRemoteStatement::ResultCursor(TQueryStatement&) { return result_.get(); }

void TRemoteStatement::Free(TQueryStatement&) noexcept {
  CloseResult();
  if (handle_ == 0) return;
  const uint32_t handle = handle_;
  handle_ = 0;
  try {
    if (!client_.LoggedIn()) return;
    ItemWriter w;
    w.U32(handle);
    client_.Request(REQUEST_FREESTMT, w);
  } catch (...) {
    // The server frees its statements with the database or the session.
  }
}

}  // namespace kvdb

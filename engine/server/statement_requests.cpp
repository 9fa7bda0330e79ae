// The SQL statement requests of the main port: a statement made in one of the
// session's databases, prepared with a text, executed with a parameter block
// as often as the client likes, its result saved as a table, and freed.
//
// No request here checks a right itself: the SQL engine asks the session's
// right-check handler for the right each statement kind needs, on the
// database it touches. The files EXPORT writes and IMPORT reads are taken
// inside the statement's database folder, as backup archives are: a client
// names a file on the server's machine, and must not reach past its database.
//
// A SELECT's result cursor is entered in the session's cursor table, so that
// the client's cursor requests reach it; the statement owns it, so the entry
// is borrowed and goes when the statement is prepared again or freed.
#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/serialized_tree.h"
#include "engine/server/configuration.h"
#include "engine/server/data_server.h"
#include "engine/server/server_paths.h"
#include "engine/server/server_session.h"
#include "engine/server/server_thread.h"
#include "engine/sql/data_query.h"
#include "engine/sql/param_values.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/open_table.h"
#include "engine/storage/param_block.h"

namespace kvdb {

namespace {

constexpr int64_t kPositionVersion = 40900;
constexpr int64_t kParamCountVersion = 40300;
constexpr int64_t kTableNameVersion = 40100;
constexpr int64_t kPlanVersion = 41100;
constexpr int64_t kTransactionTablesVersion = 40600;
constexpr int64_t kResultDatabaseHandleVersion = 42400;
constexpr int64_t kOldExpressionNumberingVersion = 40500;

constexpr uint16_t kProgressNotice = 2;
constexpr uint16_t kAbortProgressQuestion = 3;
constexpr uint16_t kStepNotice = 4;
constexpr uint16_t kLogNotice = 5;
constexpr uint16_t kDataLostQuestion = 6;

// A statement's callbacks reach the client through the connection serving
// its session; without one (a detached session) a notice goes nowhere and a
// question keeps its default answer.
void Notice(void* context, uint16_t sub_code, const ItemWriter& items) {
  if (context != nullptr) static_cast<TServerThread*>(context)->SendNotice(sub_code, items);
}
bool Ask(void* context, uint16_t sub_code, const ItemWriter& items, std::vector<uint8_t>& answer) {
  return context != nullptr && static_cast<TServerThread*>(context)->AskClient(sub_code, items, answer);
}

// The data-loss question; nobody answering leaves the data as it is.
void AskDataLost(void* context, uint8_t cause, std::string_view text, bool& go_on, bool& stop_asking) {
  ItemWriter w;
  w.U8(cause);
  w.Text(text);
  w.U8(go_on ? 1 : 0);
  w.U8(stop_asking ? 1 : 0);
  std::vector<uint8_t> answer;
  if (!Ask(context, kDataLostQuestion, w, answer)) {
    go_on = false;
    return;
  }
  ItemReader r(answer);
  go_on = r.U8() != 0;
  stop_asking = r.U8() != 0;
}

// The statement's callbacks for one execution, by statement kind; a flag
// that is not set removes what an earlier request installed.
void InstallCallbacks(TQueryStatement& s, TServerThread* thread, bool progress, bool data_lost, bool log) {
  s.SetAbortProgressCallback(nullptr, nullptr);
  s.SetProgressCallback(nullptr, nullptr);
  s.SetSteppedProgressCallback(nullptr, nullptr);
  s.SetDataLostCallback(nullptr, nullptr);
  s.SetLogCallback(nullptr, nullptr);
  const uint8_t kind = s.StatementKind();
  auto notice_progress = [](void* context, uint16_t percent) {
    ItemWriter w;
    w.U16(percent);
    Notice(context, kProgressNotice, w);
  };
  if (kind >= skSelect && kind <= skDelete) {
    if (progress)
      s.SetAbortProgressCallback(thread, [](void* context, uint16_t percent, bool& abort) {
        ItemWriter w;
        w.U16(percent);
        w.U8(abort ? 1 : 0);
        std::vector<uint8_t> answer;
        if (!Ask(context, kAbortProgressQuestion, w, answer)) return;
        ItemReader r(answer);
        abort = r.U8() != 0;
      });
  } else if (kind == skAlterTable || kind == skCreateIndex) {
    if (progress) s.SetProgressCallback(thread, notice_progress);
    if (data_lost) s.SetDataLostCallback(thread, AskDataLost);
  } else if (kind >= skOptimizeTable && kind <= skImportTable) {
    if (progress) s.SetProgressCallback(thread, notice_progress);
  } else if (kind >= skVerifyTable && kind <= skUpgradeTable) {
    if (progress)
      s.SetSteppedProgressCallback(thread, [](void* context, std::string_view step, uint16_t percent) {
        ItemWriter w;
        w.Text(step);
        w.U16(percent);
        Notice(context, kStepNotice, w);
      });
    if (log)
      s.SetLogCallback(thread, [](void* context, std::string_view text) {
        ItemWriter w;
        w.Text(text);
        Notice(context, kLogNotice, w);
      });
  }
}

ParamValues ParamValuesOf(ParamBlock block) {
  ParamValues values;
  values.descriptors.resize(block.count);
  for (uint16_t i = 0; i < block.count; ++i) {
    if (!values.descriptors[i].DecodeFrom(block.descriptors.data() + size_t(i) * kFieldDescriptorSize,
                                          kFieldDescriptorSize))
      RaiseError(KVDB_REMOTEINVREQUEST);
  }
  values.record = std::move(block.record);
  values.blobs = std::move(block.blobs);
  return values;
}

}  // namespace

// ---------------------------------------------------------------------------
// The engine session's handlers for databases named by SQL and cursor copies.
// Operations that reach another database by name (a copy's destination, and
// the SQL engine's tables) resolve it through the configuration, with the
// session user's rights: an unknown name or one the user may not reach is
// refused, never taken as a folder of the server's machine.

void TServerThread::InstallDatabaseHandlers() {
  TDataSession* es = session_ != nullptr ? session_->EngineSession() : nullptr;
  if (es == nullptr) return;
  TServerSession* s = session_;
  TDataServer* server = &server_;
  es->SetDatabasePathHandler([s, server](std::string_view name) -> std::string {
    if (name.empty()) return std::string();
    if (IsMemoryDatabaseName(name)) {
      if (!server->MayUseMemoryDatabase(s->user_name))
        RaiseError(KVDB_REMOTENOTAUTH,
                   {.database = std::string(name), .user = s->user_name, .server = server->ServerName()});
      return s->MemoryFolder();
    }
    std::string path;
    if (!server->Configuration().GetDatabasePath(s->user_name, std::string(name), 255, path))
      RaiseError(KVDB_REMOTENODB, {.database = std::string(name), .server = server->ServerName()});
    return path;
  });
  es->SetDatabaseRightsHandler([s, server](std::string_view name) -> uint32_t {
    if (IsMemoryDatabaseName(name)) return TConfiguration::AllRights();
    return server->Configuration().GetDatabaseRights(s->user_name, std::string(name));
  });
  es->SetRightCheckHandler([s, server](std::string_view name, uint8_t right) {
    if (right > 10) return;
    uint32_t rights = 0;
    bool known = false;
    // A database the session opened keeps the rights it was opened with.
    for (auto& [id, db] : s->databases.Entries()) {
      if (db.folder != nullptr && SameNameIgnoringCase(db.folder->DatabaseName(), name)) {
        rights = db.RightsNow(server->Configuration(), s->user_name);
        known = true;
        break;
      }
    }
    if (!known)
      rights = IsMemoryDatabaseName(name) ? TConfiguration::AllRights()
                                          : server->Configuration().GetDatabaseRights(s->user_name, std::string(name));
    if ((rights & (1u << right)) == 0)
      RaiseError(KVDB_REMOTENOTAUTH,
                 {.database = std::string(name), .user = s->user_name, .server = server->ServerName()});
    // The SQL engine asks before each change of a table: the in-memory
    // database's budget is looked at then.
    constexpr uint8_t kGrowing[] = {1, 2, 4, 5, 8, 10};  // insert, update, create, alter, maintain, restore
    if (IsMemoryDatabaseName(name) && std::find(std::begin(kGrowing), std::end(kGrowing), right) != std::end(kGrowing))
      server->CheckMemoryDatabaseBudget(*s);
  });
}

// ---------------------------------------------------------------------------
// Statements

ServerStatement& TServerThread::StatementOf(uint32_t handle) {
  ServerStatement* s = session_->statements.Find(handle);
  if (s == nullptr || s->statement == nullptr) RaiseError(KVDB_REMOTEINVREQUEST);
  return *s;
}

void TServerThread::ForgetStatementsOf(uint32_t database_handle) {
  auto& entries = session_->statements.Entries();
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second.database == database_handle) {
      // The folder frees the statement as it closes, and its result with it.
      ForgetStatementResult(it->second);
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

void TServerThread::ForgetStatementResult(ServerStatement& s) {
  if (s.result_cursor != 0) session_->cursors.Remove(s.result_cursor);
  if (s.result_database != 0) session_->databases.Remove(s.result_database);
  s.result_cursor = 0;
  s.result_database = 0;
}

// The result cursor's database in the session's table, with the rights a
// result gives: the user's own on a live result of a named database, all of
// them on the in-memory database and on every canned result. A database the
// client opened itself keeps its entry; any other gets one that lives as
// long as the result and that the client cannot close.
uint32_t TServerThread::ResultDatabaseOf(ServerStatement& s, TDataCursor& result) {
  TDataDirectory* folder = result.GetDirectory();
  const bool named_live =
      s.statement->ResultLive() && folder != nullptr && !IsMemoryDatabaseName(folder->DatabaseName());
  if (s.result_database != 0 && session_->databases.Find(s.result_database) != nullptr) return s.result_database;
  for (auto& [id, db] : session_->databases.Entries())
    if (db.folder == folder && !db.borrowed) return id;
  const uint32_t rights = named_live
                              ? server_.Configuration().GetDatabaseRights(session_->user_name, folder->DatabaseName())
                              : TConfiguration::AllRights();
  s.result_database = session_->databases.Add(SessionDatabase{folder, rights, true, named_live});
  return s.result_database;
}

// The result cursor's entry in the session's cursor table (the same handle
// over executions, the cursor it names kept up to date).
uint32_t TServerThread::ResultCursorOf(ServerStatement& s, TDataCursor& result) {
  if (s.result_cursor != 0) {
    if (ServerCursor* c = session_->cursors.Find(s.result_cursor)) {
      c->cursor = &result;
      return s.result_cursor;
    }
  }
  result.SetCallbackThread(this);
  const uint32_t database = ResultDatabaseOf(s, result);
  s.result_cursor = session_->cursors.Add(ServerCursor{&result, database, true});
  return s.result_cursor;
}

// The table's open count on the server is no guide to what the client
// holds: the SQL engine opens source tables of its own (those of a canned
// result stay open as long as the statement), which the client never sees.
// The client keeps a table's headers while one of its cursors has the table
// open, so those are the cursors that count.
bool TServerThread::ClientHoldsTableOf(const TDataCursor& c) {
  const TDataTable* table = c.GetTable();
  if (table == nullptr) return false;
  for (auto& [id, entry] : session_->cursors.Entries()) {
    const TDataCursor* other = entry.cursor;
    if (other != nullptr && other != &c && other->IsOpen() && other->GetTable() == table) return true;
  }
  return false;
}

void TServerThread::WriteFieldDefinitions(TDataCursor& c, ItemWriter& out) {
  const uint32_t n = c.GetFieldCount();
  out.U16(uint16_t(n));
  uint8_t image[kFieldDescriptorSize];
  for (uint32_t i = 1; i <= n; ++i) {
    const FieldDescriptor& f = c.GetFieldDescriptor(int32_t(i));
    std::memset(image, 0, sizeof image);
    f.EncodeTo(image);
    out.Bytes(image, sizeof image);
    if (f.computed == 0) continue;
    std::vector<uint8_t> tree;
    const auto* root = static_cast<const TExpToken*>(f.expression);
    if (root != nullptr) WriteExpressionTree(root, tree);
    if (client_version_ <= kOldExpressionNumberingVersion && root != nullptr) {
      // Older clients number the node kinds their own way.
      TExpToken* copy = ReadExpressionTree(tree.data(), tree.size());
      ExpressionKindsToWire(copy);
      tree.clear();
      WriteExpressionTree(copy, tree);
      FreeExpression(copy);
    }
    out.I32(int32_t(tree.size()));
    out.Bytes(tree.data(), tree.size());
  }
}

bool TServerThread::HandleStatementRequest(uint16_t code, ItemReader& in, ItemWriter& out) {
  switch (code) {
    case REQUEST_CREATESTMT: {
      const uint32_t db_handle = in.U32();
      SessionDatabase& db = DatabaseOf(db_handle);
      // The folder owns the statement from here on and frees it as it closes.
      auto* statement = new TQueryStatement(db.folder);
      try {
        out.U32(session_->statements.Add(ServerStatement{statement, db_handle, 0, 0}));
      } catch (...) {
        delete statement;
        throw;
      }
      return true;
    }
    case REQUEST_PREPARESTMT: {
      ServerStatement& ss = StatementOf(in.U32());
      TQueryStatement& s = *ss.statement;
      const int32_t length = in.I32();
      const std::string_view text = in.Item();
      if (length < 0 || size_t(length) != text.size()) RaiseError(KVDB_REMOTEINVREQUEST);
      s.RequestLive = in.U8() != 0;
      s.SetMaxRowCount(in.I32());
      int32_t first_line = 1;
      int32_t first_column = 1;
      if (client_version_ >= kPositionVersion) {
        first_line = in.I32();
        first_column = in.I32();
      }
      // The old result goes with the old model.
      ForgetStatementResult(ss);
      s.Prepare(text, first_line, first_column);
      const uint8_t kind = s.StatementKind();
      if ((kind == skExportTable || kind == skImportTable) && s.Query() != nullptr) {
        SessionDatabase& db = DatabaseOf(ss.database);
        s.Query()->FileName = ConfineToFolder(
            db.folder->Path(), s.Query()->FileName,
            {.database = db.folder->DatabaseName(), .user = session_->user_name, .server = server_.ServerName()});
      }
      out.U8(kind);
      out.U8(s.ResultLive() ? 1 : 0);
      out.U8(s.ResultIsSourceCursor() ? 1 : 0);
      out.U8(s.SelectAll() ? 1 : 0);
      if (client_version_ > kParamCountVersion) out.I32(s.ParamCount());
      if (kind != skSelect) {
        if (client_version_ >= kTableNameVersion) out.Text(s.TableName());
        return true;
      }
      TDataCursor* result = s.GetResultCursor();
      if (result == nullptr) RaiseError(KVDB_REMOTEUNKNOWN);
      const uint32_t cursor_handle = ResultCursorOf(ss, *result);
      const uint32_t db_handle = session_->cursors.Find(cursor_handle)->database;
      TDataDirectory* folder = result->GetDirectory();
      if (s.ResultLive()) {
        out.Text(folder->DatabaseName());
        if (client_version_ >= kResultDatabaseHandleVersion) out.U32(db_handle);
      }
      // The cursor identity block.
      out.U32(cursor_handle);
      out.Text(result->GetTableName());
      out.U8(result->IsExclusive() ? 1 : 0);
      out.U8(s.ResultLive() ? 0 : 1);
      out.U8(result->IsLiveResult() ? 1 : 0);
      out.U8(result->IsSqlSource() ? 1 : 0);
      const bool headers = !s.ResultLive() || (result->GetTable() != nullptr && !ClientHoldsTableOf(*result));
      if (headers) {
        if (result->GetTable() == nullptr) RaiseError(KVDB_REMOTEUNKNOWN);
        WriteTableHeaders(*result, DatabaseOf(db_handle).rights, out);
      }
      WriteCursorState(*result, out);
      out.U8(result->CurrentIndexNumber());
      if (s.ResultLive() && !s.SelectAll()) WriteFieldDefinitions(*result, out);
      return true;
    }
    case REQUEST_EXECUTESTMT: {
      ServerStatement& ss = StatementOf(in.U32());
      TQueryStatement& s = *ss.statement;
      const ParamValues params = ParamValuesOf(ReadParamBlock(in));
      const bool want_plan = client_version_ >= kPlanVersion ? in.U8() != 0 : false;
      const bool progress = in.U8() != 0;
      const bool data_lost = in.U8() != 0;
      const bool log = in.U8() != 0;
      if (s.StatementKind() == skStartTransaction) CheckWriteRight(DatabaseOf(ss.database));
      InstallCallbacks(s, this, progress, data_lost, log);
      std::string plan;
      TDataCursor* result = s.Execute(params, want_plan, &plan, progress, data_lost, log);
      out.F64(s.ExecutionTime());
      out.I32(s.RowsAffected());
      if (client_version_ >= kPlanVersion && want_plan) {
        out.I32(int32_t(plan.size()));
        out.Bytes(plan.data(), plan.size());
      }
      if (s.StatementKind() == skSelect) {
        if (result == nullptr) RaiseError(KVDB_REMOTEUNKNOWN);
        ResultCursorOf(ss, *result);
        WriteCursorState(*result, out);
      } else if (s.StatementKind() == skStartTransaction && client_version_ >= kTransactionTablesVersion) {
        const TDataQuery* q = s.Query();
        out.Names(q != nullptr && q->TransactionTables ? *q->TransactionTables : std::vector<std::string>());
      }
      return true;
    }
    case REQUEST_FREESTMT: {
      const uint32_t handle = in.U32();
      ServerStatement& ss = StatementOf(handle);
      TQueryStatement* statement = ss.statement;
      ForgetStatementResult(ss);
      session_->statements.Remove(handle);
      delete statement;
      return true;
    }
    case REQUEST_SAVERESULT: {
      ServerStatement& ss = StatementOf(in.U32());
      TQueryStatement& s = *ss.statement;
      CheckRight(DatabaseOf(ss.database), kRightCreate);
      const std::string database = in.Text();
      const std::string table = in.Text();
      const bool progress = in.U8() != 0;
      if (progress)
        s.SetProgressCallback(this, [](void* context, uint16_t percent) {
          ItemWriter w;
          w.U16(percent);
          Notice(context, kProgressNotice, w);
        });
      else
        s.SetProgressCallback(nullptr, nullptr);
      s.SaveResult(database, table, progress);
      return true;
    }
    default: return false;
  }
}

}  // namespace kvdb

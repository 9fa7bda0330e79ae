// libFuzzer target of the SQL parser: every input is one statement text
// parsed on a handle of the in-memory database. It must end in a parsed
// model or in the parse error (or the engine's column and index limit
// errors), never in a crash, a hang or another exception. A parsed statement
// that did not begin with "(" must parse again from its own statement text
// to the same kind.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"

namespace {

kvdb::TDataDirectory* Folder() {
  static kvdb::TDataSession* session = new kvdb::TDataSession(kvdb::GetEngine());
  static kvdb::TDataDirectory* folder = session->OpenDirectory("Memory", "");
  return folder;
}

bool Prepare(const std::string& text, uint8_t& kind, std::string& statement_text, bool& parenthesized) {
  kvdb::TQueryStatement statement(Folder());
  try {
    statement.Parse(text, 1, 1);
  } catch (const kvdb::EKVDBEngineError& e) {
    const uint16_t code = e.ErrorCode();
    if (code != kvdb::KVDB_SQLPARSE && code != kvdb::KVDB_FLDLIMIT && code != kvdb::KVDB_INDEXLIMIT) std::abort();
    if (code == kvdb::KVDB_SQLPARSE && e.ErrorMessage().empty()) std::abort();
    return false;
  }
  const kvdb::TDataQuery& q = *statement.Query();
  if (q.Kind < kvdb::skSelect || q.Kind > kvdb::skCommit || statement.StatementKind() != q.Kind) std::abort();
  if (statement.ParamCount() != int32_t(statement.Params().size())) std::abort();
  kind = q.Kind;
  statement_text = q.StatementText;
  parenthesized = q.Parenthesized;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t kind = 0;
  std::string statement_text;
  bool parenthesized = false;
  if (!Prepare(text, kind, statement_text, parenthesized) || parenthesized) return 0;
  uint8_t again = 0;
  std::string second_text;
  if (!Prepare(statement_text, again, second_text, parenthesized) || again != kind) std::abort();
  return 0;
}

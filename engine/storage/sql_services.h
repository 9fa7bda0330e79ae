// What a database folder needs of the SQL engine.
//
// The SQL engine sits above the storage layer, so the folder only knows its
// statements through this small interface: it keeps the statements registered
// on it, frees the ones still alive when it goes, and moves their callbacks to
// another server thread when the database server hands the folder over.
#pragma once

namespace kvdb {

class TServerThread;

// An SQL statement handle as a database folder sees it. The statement handle
// (TQueryStatement) implements it and registers itself with
// TDataDirectory::AddStatement; its destructor calls RemoveStatement.
class DirectoryStatement {
 public:
  virtual ~DirectoryStatement() = default;
  // Every installed callback of the statement now hands the given thread back
  // to its routine; callbacks without a routine stay as they are. Never fails.
  virtual void RebindCallbacks(TServerThread* thread) = 0;
};

}  // namespace kvdb

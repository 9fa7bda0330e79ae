// What a session gives up the moment its connection drops.
//
// A logged-in session whose connection breaks is kept for a reconnect, for as
// long as the configuration says (hours by default). Whatever it held that
// keeps others waiting would be held all that time by a client that may never
// come back: so its transaction is rolled back, its record, table and
// semaphore locks are released and the tables it opened exclusively are
// closed, at once. What a reconnecting client needs to go on reading stays:
// the databases, the shared cursors with their positions, statements, BLOB
// buffers and filters. A client that comes back finds its transaction gone
// (its commit fails) and its exclusive cursors closed.
#include <exception>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/server/data_server.h"
#include "engine/server/server_log.h"
#include "engine/server/server_session.h"
#include "engine/server/server_thread.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/open_table.h"

namespace kvdb {

namespace {

// Runs one step of the release; a failure is logged and the others go on.
template <class Step>
void Release(TDataServer& server, const TServerThread* thread, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    server.Log(2, kLogConnectionClosed, std::string("Internal error releasing session locks [") + e.what() + "]",
               thread);
  } catch (...) {
    server.Log(2, kLogConnectionClosed, "Internal error releasing session locks [unknown]", thread);
  }
}

}  // namespace

void TServerThread::ReleaseSessionHolds() {
  TServerSession* s = session_;
  if (s == nullptr || admin_ || !s->LoggedIn()) return;
  TDataSession* es = s->EngineSession();
  if (es == nullptr) return;
  // Every folder of the engine session, also those the SQL engine opened by
  // name for a statement.
  std::vector<TDataDirectory*> folders;
  for (size_t i = 0; i < es->DirectoryCount(); ++i)
    if (TDataDirectory* f = es->DirectoryAt(i)) folders.push_back(f);

  for (TDataDirectory* f : folders)
    if (f->InTransaction()) Release(server_, this, [f] { f->Rollback(); });

  // Cursors the client opened on a table held exclusively close; the table
  // closes with the last of them.
  for (auto& [id, entry] : s->cursors.Entries()) {
    TDataCursor* c = entry.cursor;
    if (c == nullptr || entry.borrowed || !c->IsOpen()) continue;
    const TDataTable* t = c->GetTable();
    if (c->IsExclusive() || (t != nullptr && t->IsExclusive())) Release(server_, this, [c] { c->CloseCursor(); });
  }

  for (TDataDirectory* f : folders) {
    for (size_t i = 0; i < f->OpenTableCount(); ++i) {
      TDataTable* t = f->OpenTableAt(i);
      if (t == nullptr) continue;
      Release(server_, this, [t] {
        t->UnlockAllSemaphores();
        t->UnlockAllRecords(true);
        t->UnlockAllRecords(false);
      });
    }
    Release(server_, this, [f] { f->CloseUnusedTables(); });
  }
}

}  // namespace kvdb

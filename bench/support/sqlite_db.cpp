// SQLite's side of the benchmarks (see sqlite_db.h).
#include "bench/support/sqlite_db.h"

#include <algorithm>
#include <stdexcept>

namespace kvbench {

void SqliteExec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string message = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw std::runtime_error("sqlite: " + message + " in " + sql);
  }
}

SqliteDb::SqliteDb(const std::string& file, int cache_kib, bool exclusive) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(db_);
    throw std::runtime_error("sqlite: cannot open the database " + file);
  }
  // Both sides of a shared line run at once: wait for the other's lock.
  sqlite3_busy_timeout(db_, 60000);
  Exec("PRAGMA journal_mode=DELETE");
  // FULL leaves the journal's deletion, which commits, unflushed: a power cut
  // just after COMMIT returned may bring the journal back and roll the
  // transaction back. EXTRA flushes the folder after the deletion, so that a
  // commit that returned is on the disk, as the engine's is.
  Exec("PRAGMA synchronous=EXTRA");
  Exec("PRAGMA cache_size=-" + std::to_string(cache_kib));
  if (exclusive) Exec("PRAGMA locking_mode=EXCLUSIVE");
}

SqliteDb::~SqliteDb() {
  for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

sqlite3_stmt* SqliteDb::Prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_) + " in " + sql);
  statements_.push_back(s);
  return s;
}

void SqliteDb::Finalize(sqlite3_stmt* s) {
  std::erase(statements_, s);
  sqlite3_finalize(s);
}

void SqliteDb::Done(sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
  sqlite3_reset(s);
}

}  // namespace kvbench

// SQLite's side of the benchmarks: one connection opened the way every line
// compares against ours (a rollback journal, every commit on the disk when
// it returns, a page cache of a given size), whose statements live as long as it does.
#pragma once
#include <sqlite3.h>

#include <string>
#include <vector>

namespace kvbench {

// Runs statements that return no rows; an error throws with its text and the
// statement that failed.
void SqliteExec(sqlite3* db, const std::string& sql);

class SqliteDb {
 public:
  // Opens or creates `file`. `exclusive` keeps the file locked between
  // transactions, as a table opened exclusively is on our side.
  SqliteDb(const std::string& file, int cache_kib, bool exclusive = false);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  sqlite3* Handle() const { return db_; }
  void Exec(const std::string& sql) { SqliteExec(db_, sql); }
  // The statement is finalized when the connection closes.
  sqlite3_stmt* Prepare(const char* sql);
  sqlite3_stmt* Prepare(const std::string& sql) { return Prepare(sql.c_str()); }
  // Finalizes a statement of this connection before the connection closes.
  void Finalize(sqlite3_stmt* s);
  // Steps a statement that returns no rows and resets it for its next use.
  void Done(sqlite3_stmt* s);

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

}  // namespace kvbench

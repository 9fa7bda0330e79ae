// What the SQL tests need: a statement handle on a fresh folder, the parsed
// model printed as one short line, a failed prepare as its code, message,
// line and column, and tables filled row by row.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_structure.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "tests/support/test_util.h"

namespace kvdb::test {

struct SqlFailure {
  uint16_t code = 0;
  std::string message;  // the error context's message (without the engine's frame)
  int32_t line = 0;
  int32_t column = 0;
};
std::ostream& operator<<(std::ostream& out, const SqlFailure& f);
bool operator==(const SqlFailure& a, const SqlFailure& b);

// The model of a parsed query on one line: the kind's words, then only the
// clauses and options that differ from their defaults, "; "-separated.
// Child queries are printed in brackets.
std::string SummarizeQuery(const TDataQuery& query);

// With KVDB_SQL_REMOTE=1 in the environment the SQL tests run through a
// remote session: a database server in the test process (127.0.0.1, a port
// of its own) serves the test's folder as its database, and every statement
// is prepared and executed there.
bool SqlTestsRemote();

class SqlTest : public ::testing::Test {
 protected:
  SqlTest();
  ~SqlTest() override;

  // The folder a test reads its tables back from: the statements' own, or
  // for remote statements the server's files through a local session.
  TDataDirectory* ReadFolder();

  // A new handle on the folder.
  std::unique_ptr<TQueryStatement> NewStatement();
  // Prepares the text on a new handle and prints its model; a failure
  // prints as "ERROR <code>: <message> @<line>:<column>".
  std::string Summary(const std::string& sql, int32_t first_line = 1, int32_t column_base = 1);
  // Prepares the text on a new handle, which must fail.
  SqlFailure Failure(const std::string& sql, int32_t first_line = 1, int32_t column_base = 1);

  TempDir dir_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* folder_ = nullptr;

 private:
  struct RemoteServer;
  std::unique_ptr<RemoteServer> server_;
  std::unique_ptr<TDataSession> read_session_;
  TDataDirectory* read_folder_ = nullptr;
};

// Makes table `name` in `folder` and appends `rows` records through a cursor:
// record r (0 upwards) is a fresh buffer after InitRecord that
// `fill(cursor, record, r)` sets.
template <class Fill>
void CreateFilledTable(TDataDirectory* folder, const std::string& name, const TableStructure& structure, int rows,
                       Fill&& fill) {
  folder->CloseTable(folder->CreateTable(name, structure.ToDefinition()));
  TDataCursor c(folder);
  c.SetTableName(name);
  c.OpenCursor();
  for (int r = 0; r < rows; ++r) {
    std::vector<uint8_t> record = c.CreateRecordBuffer();
    c.InitRecord(record.data());
    fill(c, record.data(), r);
    c.AppendRecord(record.data(), {.reposition = false});
  }
  c.CloseCursor();
}

}  // namespace kvdb::test

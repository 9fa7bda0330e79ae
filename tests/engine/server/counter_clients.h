// The shared counter that client processes add to through a server: the two
// tables, one client's login, its tables and one addition, and the check of
// the tables once every client is done.
//
//   counter (ID, TOTAL)  one row; TOTAL counts the additions
//   rows (CLIENT, SERIAL)  one row per addition, numbered 1.. per client
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/remote_session.h"
#include "engine/storage/remote_table_cursor.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb::test {

// Forks `count` client processes; client i (1..count) runs
// `client(go, result, i)` with the read end of `go` and the write end of
// `result` and never returns. The parent keeps the other two ends. A fork
// that fails ends the list early.
template <class Client>
std::vector<pid_t> ForkClients(int count, const int go[2], const int result[2], Client client) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(result[0]);
      client(go[0], result[1], i + 1);
    }
    if (pid < 0) break;
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(result[1]);
  return children;
}

// The two tables in the folder, the counter row at 0.
inline void CreateCounterTables(const std::string& folder_path) {
  TDataSession local(GetEngine());
  TDataDirectory* folder = local.OpenDirectory("main", folder_path);
  folder->CloseTable(
      folder->CreateTable("counter", MakeStructure({{"ID", dtInteger}, {"TOTAL", dtInteger}}).ToDefinition()));
  folder->CloseTable(
      folder->CreateTable("rows", MakeStructure({{"CLIENT", dtInteger}, {"SERIAL", dtInteger}}).ToDefinition()));
  TDataCursor c(folder);
  c.SetTableName("counter");
  c.OpenCursor();
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  c.InitRecord(r.data());
  SetInt(c, r.data(), 1, 1);
  SetInt(c, r.data(), 2, 0);
  c.AppendRecord(r.data());
}

// A client of the server at `port` logged in as the tests' user.
inline TRemoteSession* OpenCounterClient(TDataSession& session, int32_t port) {
  RemoteSettings settings;
  settings.port = port;
  settings.user = "alice";
  settings.password = "alice-pw";
  settings.timeout_seconds = 120;
  TRemoteSession* client = TRemoteSession::Attach(session, settings);
  client->Open();
  return client;
}

// The server's port, which the parent writes on `go` once the server runs; a
// client process that cannot read it ends with 3.
inline int32_t AwaitPort(int go) {
  int32_t port = 0;
  if (::read(go, &port, sizeof port) != sizeof port) ::_exit(3);
  return port;
}

// One client's two tables on the server, with a record buffer of each.
struct CounterTables {
  CounterTables(TRemoteSession& client, uint32_t db) : counter(client, db), rows(client, db) {
    counter.Open("counter");
    rows.Open("rows");
    counter_record.assign(counter.RecordSize(), 0);
    row_record.assign(rows.RecordSize(), 0);
  }
  TRemoteTableCursor counter;
  TRemoteTableCursor rows;
  std::vector<uint8_t> counter_record;
  std::vector<uint8_t> row_record;
};

// The life of client process `index`: waits for the port on `go`, logs in,
// opens the two tables, runs `work` on them and logs out. False, having said
// why, when any of it raised.
template <class Work>
bool RunCounterClient(int go, int index, Work work) {
  const int32_t port = AwaitPort(go);
  try {
    TDataSession session(GetEngine());
    TRemoteSession* client = OpenCounterClient(session, port);
    CounterTables tables(*client, session.OpenDirectory("main", "")->RemoteHandle());
    work(tables);
    client->Logout();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client %d failed: %s\n", index, e.what());
    return false;
  }
}

// Adds one to the counter under the row's record lock; raises when the lock
// is refused. `r` is a record buffer of the counter.
inline void AddOneToCounter(TRemoteTableCursor& counter, std::vector<uint8_t>& r) {
  counter.SetToBegin();
  if (counter.GetNextRecord(r.data()) != 0) throw std::runtime_error("no counter row");
  counter.GetCurRecord(r.data(), true);
  counter.SetInt32(r.data(), "TOTAL", counter.GetInt32(r.data(), "TOTAL") + 1);
  counter.ModifyRecord(r.data(), true);
}

// Appends client `client`'s row of addition `serial`. `row` is a record
// buffer of the rows.
inline void AppendClientRow(TRemoteTableCursor& rows, std::vector<uint8_t>& row, int client, int32_t serial) {
  std::fill(row.begin(), row.end(), 0);
  rows.SetInt32(row.data(), "CLIENT", client);
  rows.SetInt32(row.data(), "SERIAL", serial);
  rows.AppendRecord(row.data());
}

// The counter equals `total_added`, client i (1..) has rows 1..per_client[i]
// and no other, and both tables verify.
inline void CheckCounterTables(const std::string& folder_path, int32_t total_added,
                               const std::vector<int32_t>& per_client) {
  const int32_t clients = int32_t(per_client.size()) - 1;
  TDataSession local(GetEngine());
  TDataDirectory* folder = local.OpenDirectory("main", folder_path);
  TDataCursor counter(folder);
  counter.SetTableName("counter");
  counter.OpenCursor();
  std::vector<uint8_t> r = counter.CreateRecordBuffer();
  counter.SetToBegin();
  ASSERT_EQ(counter.GetNextRecord(r.data()), 0);
  EXPECT_EQ(GetInt(counter, r.data(), 2), total_added) << "no addition lost or made twice";
  counter.CloseCursor();
  TDataCursor rows(folder);
  rows.SetTableName("rows");
  rows.OpenCursor();
  EXPECT_EQ(rows.GetRecordCount(), total_added);
  // Each client's rows are numbered 1..its additions, none missing.
  std::vector<int32_t> seen(size_t(clients) + 1, 0);
  std::vector<uint8_t> row = rows.CreateRecordBuffer();
  rows.SetToBegin();
  while (rows.GetNextRecord(row.data()) == 0) {
    const int32_t client = GetInt(rows, row.data(), 1);
    ASSERT_TRUE(client >= 1 && client <= clients);
    EXPECT_EQ(GetInt(rows, row.data(), 2), ++seen[size_t(client)]);
  }
  EXPECT_EQ(seen, per_client);
  rows.CloseCursor();
  for (const char* name : {"counter", "rows"}) {
    TDataCursor v(folder);
    v.SetTableName(name);
    v.SetExclusive(true);
    EXPECT_TRUE(v.RepairTable({.verify_only = true})) << name;
  }
}

}  // namespace kvdb::test

// The engine's database server against PostgreSQL over 127.0.0.1, the same
// work on both: point lookups by ID on a table with a primary index, a full
// scan of it, and 10,000 appends one row per request. The engine's server
// runs in a process of its own (forked before anything else starts); the
// PostgreSQL server is a fresh cluster in a temporary folder, started as an
// unprivileged user and stopped at the end. PostgreSQL's side uses libpq with
// prepared statements. The appends run in one transaction on both sides,
// committed with a flush to disk at the end. The scan runs once more through
// a table component of a remote session, one record per request and a
// hundred, against the same PostgreSQL scan.
#include <arpa/inet.h>
#include <glob.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/harness.h"
#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_session.h"
#include "engine/components/kvdb_table.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/key_encoding.h"
#include "engine/core/request_names.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_structure.h"
#include "engine/server/configuration.h"
#include "engine/server/data_server.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/remote_session.h"
#include "engine/storage/remote_table_cursor.h"

using namespace kvdb;
using kvbench::Clock;
using kvbench::MsSince;

namespace {

constexpr int kAppends = 10000;

struct Figures {
  double lookups = 0, scan = 0, appends = 0, component_scan_1 = 0, component_scan_100 = 0;
  uint64_t lookup_sum = 0, scan_rows = 0, appended = 0, component_rows_1 = 0, component_rows_100 = 0;
};

FieldDescriptor Field(int16_t number, const char* name, uint8_t type, uint16_t size = 0) {
  FieldDescriptor f;
  f.number = number;
  f.name = name;
  f.data_type = type;
  f.size = size;
  return f;
}

TableStructure ItemStructure() {
  TableStructure s;
  s.fields = {Field(1, "ID", dtInteger), Field(2, "NAME", dtString, 20)};
  uint32_t offset = kRecordHeaderSize;
  for (FieldDescriptor& f : s.fields) {
    f.physical_size = uint16_t(FieldPhysicalSize(f.data_type, f.sub_type, f.size));
    f.offset = uint16_t(offset);
    offset += f.physical_size + 1u;
  }
  s.primary_index.field_count = 1;
  s.primary_index.fields[0] = 1;
  s.primary_index.unique = true;
  s.primary_index.key_size = uint16_t(IndexFieldBytes(s.fields[0]));
  return s;
}

// The engine's server process: makes the tables, serves until its pipe closes.
[[noreturn]] void ServeEngine(const std::string& folder, int rows, int port_out, int stop_in) {
  TDataEngine* engine = GetEngine();
  {
    TDataSession local(engine);
    TDataDirectory* d = local.OpenDirectory("bench", folder);
    d->CloseTable(d->CreateTable("items", ItemStructure().ToDefinition()));
    d->CloseTable(d->CreateTable("appends", ItemStructure().ToDefinition()));
    TDataCursor c(d);
    c.SetTableName("items");
    c.SetExclusive(true);
    c.OpenCursor();
    std::vector<uint8_t> r = c.CreateRecordBuffer();
    for (int i = 1; i <= rows; ++i) {
      c.InitRecord(r.data());
      const int32_t id = i;
      c.SetFieldValue(1, r.data(), false, false, reinterpret_cast<const uint8_t*>(&id));
      char name[20] = {};
      std::snprintf(name, sizeof name, "row %d", i);
      c.SetFieldValue(2, r.data(), false, false, reinterpret_cast<const uint8_t*>(name));
      c.AppendRecord(r.data(), {.reposition = false});
    }
    c.CloseCursor();
  }
  engine->SetServerMode(true);
  ServerStartParams params;
  params.server_name = "Bench";
  params.main_port = 0;
  params.admin_port = 0;
  params.config_file_name = folder + "/bench.scf";
  TDataServer server(*engine, params);
  server.StartAdminServer();
  server.StartServer();
  bool invalid = false;
  server.Configuration().AddUser("bench", "bench-pw", 10, false, "benchmark");
  server.Configuration().AddDatabase("bench", "", folder, invalid);
  server.Configuration().AddDatabaseUser("bench", "bench", TConfiguration::AllRights());
  const int32_t port = server.MainPort();
  (void)!::write(port_out, &port, sizeof port);
  char byte;
  while (::read(stop_in, &byte, 1) > 0) {
  }
  ::_exit(0);
}

// A full scan through a table component of a remote session that brings
// `read_size` records per request.
double ComponentScan(int port, int32_t read_size, uint64_t& rows) {
  auto session = std::make_unique<TKVDBSession>();
  session->SetSessionName("BENCH" + std::to_string(read_size));
  session->SetSessionType(stRemote);
  session->SetRemotePort(port);
  session->SetRemoteUser("bench");
  session->SetRemotePassword("bench-pw");
  double ms = 0;
  {
    TKVDBDatabase db(session.get());
    db.SetDatabaseName("BenchDB");
    db.SetRemoteDatabase("bench");
    TKVDBTable items;
    items.SetSessionName(session->SessionName());
    items.SetDatabaseName("BenchDB");
    items.SetTableName("items");
    items.SetRemoteReadSize(read_size);
    items.Open();
    db::TField* id = items.FieldByName("ID");
    rows = 0;
    const auto t0 = Clock::now();
    for (items.First(); !items.Eof(); items.Next()) {
      kvbench::Keep(id->AsInteger());
      ++rows;
    }
    ms = MsSince(t0);
  }
  session->SetActive(false);
  return ms;
}

Figures RunEngine(int port, int rows, int lookups) {
  Figures f;
  TDataSession session(GetEngine());
  RemoteSettings settings;
  settings.port = port;
  settings.user = "bench";
  settings.password = "bench-pw";
  TRemoteSession* client = TRemoteSession::Attach(session, settings);
  client->Open();
  TDataDirectory* folder = session.OpenDirectory("bench", "");
  const uint32_t db = folder->RemoteHandle();
  TRemoteTableCursor items(*client, db);
  items.Open("items");
  std::vector<uint8_t> key(items.RecordSize(), 0), found(items.RecordSize(), 0);

  auto t0 = Clock::now();
  for (int i = 0; i < lookups; ++i) {
    const int32_t id = int32_t((int64_t(i) * 7919) % rows + 1);
    items.SetInt32(key.data(), "ID", id);
    if (!items.Locate({1}, key.data(), found.data())) throw std::runtime_error("lookup missed");
    f.lookup_sum += uint64_t(items.GetInt32(found.data(), "ID"));
  }
  f.lookups = MsSince(t0);

  t0 = Clock::now();
  items.SetReadAhead(1000);
  items.SetToBegin();
  while (items.GetNextRecord(found.data()) == 0) ++f.scan_rows;
  f.scan = MsSince(t0);

  TRemoteTableCursor appends(*client, db);
  appends.Open("appends");
  std::vector<uint8_t> row(appends.RecordSize(), 0), outcome;
  t0 = Clock::now();
  folder->StartTransaction(false, {"appends"});
  for (int i = 1; i <= kAppends; ++i) {
    appends.SetInt32(row.data(), "ID", i);
    appends.SetText(row.data(), "NAME", "appended");
    if (!appends.AddRecordBlock(row.data(), outcome)) throw std::runtime_error("append refused");
    ++f.appended;
  }
  folder->Commit(true, true);
  f.appends = MsSince(t0);
  appends.Free();
  items.Free();
  client->Logout();
  f.component_scan_1 = ComponentScan(port, 1, f.component_rows_1);
  f.component_scan_100 = ComponentScan(port, 100, f.component_rows_100);
  return f;
}

// ---- PostgreSQL ----

std::string PgBin(const char* program) {
  glob_t g{};
  std::string found;
  if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    found = g.gl_pathv[g.gl_pathc - 1];
    found = found.substr(0, found.size() - 6) + program;
  }
  ::globfree(&g);
  return found;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs `command` as the unprivileged owner of the cluster when we are root.
int RunAs(const std::string& command) {
  const std::string line = ::geteuid() == 0 ? "runuser -u postgres -- " + command : command;
  return std::system(line.c_str());
}

void Check(PGresult* r, ExecStatusType want, const char* what) {
  if (PQresultStatus(r) != want) {
    std::string e = std::string(what) + ": " + PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(e);
  }
}

Figures RunPostgres(const std::string& dir, int rows, int lookups) {
  Figures f;
  const std::string data = dir + "/pg";
  ::mkdir(data.c_str(), 0700);
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("no postgres user to run PostgreSQL as");
    ::chmod(dir.c_str(), 0711);
    if (::chown(data.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
  }
  const std::string initdb = PgBin("initdb"), pg_ctl = PgBin("pg_ctl");
  if (initdb.empty()) throw std::runtime_error("PostgreSQL server programs not found");
  if (RunAs(initdb + " -D " + data + " -A trust -U bench --no-sync >/dev/null") != 0)
    throw std::runtime_error("initdb failed");
  const int port = FreePort();
  const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port) + " -k " + data;
  if (RunAs(pg_ctl + " -D " + data + " -l " + data + "/log -w -o '" + options + "' start >/dev/null") != 0)
    throw std::runtime_error("PostgreSQL did not start");
  struct Stop {
    std::string command;
    ~Stop() { RunAs(command); }
  } stop{pg_ctl + " -D " + data + " -m fast -w stop >/dev/null"};

  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " user=bench dbname=postgres";
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
  auto exec = [&](const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    const ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) Check(r, PGRES_COMMAND_OK, sql.c_str());
    PQclear(r);
  };
  exec("CREATE TABLE items (id integer PRIMARY KEY, name varchar(20))");
  exec("CREATE TABLE appends (id integer PRIMARY KEY, name varchar(20))");
  exec("INSERT INTO items SELECT g, 'row ' || g FROM generate_series(1, " + std::to_string(rows) + ") g");
  exec("VACUUM ANALYZE items");
  Check(PQprepare(c, "lookup", "SELECT id, name FROM items WHERE id = $1", 1, nullptr), PGRES_COMMAND_OK, "prepare");
  Check(PQprepare(c, "scan", "SELECT id, name FROM items", 0, nullptr), PGRES_COMMAND_OK, "prepare");
  Check(PQprepare(c, "append", "INSERT INTO appends VALUES ($1, $2)", 2, nullptr), PGRES_COMMAND_OK, "prepare");

  auto t0 = Clock::now();
  for (int i = 0; i < lookups; ++i) {
    const std::string id = std::to_string((int64_t(i) * 7919) % rows + 1);
    const char* values[1] = {id.c_str()};
    PGresult* r = PQexecPrepared(c, "lookup", 1, values, nullptr, nullptr, 0);
    Check(r, PGRES_TUPLES_OK, "lookup");
    if (PQntuples(r) != 1) throw std::runtime_error("lookup missed");
    f.lookup_sum += uint64_t(std::atoll(PQgetvalue(r, 0, 0)));
    PQclear(r);
  }
  f.lookups = MsSince(t0);

  t0 = Clock::now();
  {
    PGresult* r = PQexecPrepared(c, "scan", 0, nullptr, nullptr, nullptr, 0);
    Check(r, PGRES_TUPLES_OK, "scan");
    const int n = PQntuples(r);
    for (int i = 0; i < n; ++i) kvbench::Keep(PQgetvalue(r, i, 1)[0]);
    f.scan_rows = uint64_t(n);
    PQclear(r);
  }
  f.scan = MsSince(t0);

  t0 = Clock::now();
  exec("BEGIN");
  for (int i = 1; i <= kAppends; ++i) {
    const std::string id = std::to_string(i);
    const char* values[2] = {id.c_str(), "appended"};
    PGresult* r = PQexecPrepared(c, "append", 2, values, nullptr, nullptr, 0);
    Check(r, PGRES_COMMAND_OK, "append");
    PQclear(r);
    ++f.appended;
  }
  exec("COMMIT");
  f.appends = MsSince(t0);
  PQfinish(c);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int reps = 3;
  for (int i = 1; i < argc; ++i) {
    if (!kvbench::ReadCommonOption(argc, argv, i, quick, reps)) {
      // Options of the other benchmarks (--mode) mean nothing here.
    }
  }
  if (quick) reps = 1;
  const int rows = quick ? 20000 : 100000;
  const int lookups = quick ? 2000 : 10000;
  std::vector<double> el, es, ea, ec1, ec100, pl, ps, pa;
  for (int rep = 0; rep < reps; ++rep) {
    const std::string dir = kvbench::MakeTempDir(kvbench::TempParent(), "remote");
    int port_pipe[2], stop_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) return 1;
    const pid_t server = ::fork();
    if (server == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe[1]);
      ServeEngine(dir, rows, port_pipe[1], stop_pipe[0]);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    int32_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) {
      std::fprintf(stderr, "the engine's server did not start\n");
      return 1;
    }
    Figures e, p;
    try {
      e = RunEngine(port, rows, lookups);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "engine side failed: %s\n", x.what());
      return 1;
    }
    ::close(stop_pipe[1]);
    int status = 0;
    ::waitpid(server, &status, 0);
    ::close(port_pipe[0]);
    try {
      p = RunPostgres(dir, rows, lookups);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "PostgreSQL side failed: %s\n", x.what());
      kvbench::RemoveTree(dir);
      return 1;
    }
    kvbench::RemoveTree(dir);
    if (e.lookup_sum != p.lookup_sum || e.scan_rows != p.scan_rows || e.appended != p.appended ||
        e.component_rows_1 != p.scan_rows || e.component_rows_100 != p.scan_rows) {
      std::fprintf(stderr, "the two sides did different work\n");
      return 1;
    }
    el.push_back(e.lookups), es.push_back(e.scan), ea.push_back(e.appends);
    ec1.push_back(e.component_scan_1), ec100.push_back(e.component_scan_100);
    pl.push_back(p.lookups), ps.push_back(p.scan), pa.push_back(p.appends);
  }
  auto line = [](const char* title, const std::vector<double>& e, const std::vector<double>& p) {
    const double me = kvbench::Median(e), mp = kvbench::Median(p);
    std::printf("%-44s engine %9.1f ms   postgresql %9.1f ms   ratio %5.2f\n", title, me, mp, mp > 0 ? me / mp : 0);
  };
  std::printf("remote, 127.0.0.1, %d rows, median of %d\n", rows, reps);
  line(kvbench::Format("%d point lookups by ID", lookups).c_str(), el, pl);
  line("full scan (read-ahead 1000 rows)", es, ps);
  line("10000 appends, one row per request", ea, pa);
  line("table component scan, 1 record per request", ec1, ps);
  line("table component scan, 100 records per request", ec100, ps);
  return 0;
}

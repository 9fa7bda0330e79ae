// The engine's database server against PostgreSQL over 127.0.0.1, the same
// work on both, each through what an application uses: point lookups by ID on
// a table with a primary index (the engine: a table cursor of a remote
// session finding a key; PostgreSQL: a prepared SELECT), a full scan (the
// cursor reading ahead 1000 records per request; PostgreSQL: one prepared
// SELECT of every row), and 10,000 appends in one transaction committed with
// a flush to disk (the engine: record-block appends, one row per request as
// the request carries, kGroup requests written together before their replies
// are read; PostgreSQL: a prepared INSERT in pipeline mode, kGroup executions
// between two syncs). The scan runs once more through a table component of a
// remote session, one record per request and a hundred.
//
// Both servers start once: the engine's in a process of its own (forked
// before anything else starts), PostgreSQL as a fresh cluster in a temporary
// folder, started as an unprivileged user and stopped at the end. The
// repetitions interleave the two sides line by line, the side that goes
// first alternating, and each line reports the median wall time and the
// processor time of the client and of the server process (the engine
// server's threads, PostgreSQL's backend of the connection).
#include <arpa/inet.h>
#include <dirent.h>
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
#include <fstream>
#include <functional>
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
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_cursor.h"
#include "engine/cursor/table_structure.h"
#include "engine/server/configuration.h"
#include "engine/server/data_server.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/remote_session.h"

using namespace kvdb;
using kvbench::Clock;
using kvbench::MsSince;

namespace {

constexpr int kAppends = 10000;
// Appends on the way together, on both sides.
constexpr int kGroup = 250;

enum LineId { kLookups, kScan, kAppends_, kComponent1, kComponent100, kLineCount };

// One run of one line on one side.
struct Sample {
  double wall_ms = 0;
  double client_cpu_ms = 0;
  double server_cpu_ms = 0;
  uint64_t check = 0;  // what the work produced, the same on both sides
};

// Processor time of every thread of a process (ns on the processor), or of
// one process: /proc/<pid>/task/*/schedstat, first field.
double ProcessorMs(pid_t pid, bool all_threads) {
  auto one = [](const std::string& path) {
    std::ifstream f(path);
    unsigned long long ns = 0;
    f >> ns;
    return double(ns) / 1e6;
  };
  const std::string base = "/proc/" + std::to_string(pid);
  if (!all_threads) return one(base + "/schedstat");
  double total = 0;
  if (DIR* d = ::opendir((base + "/task").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') total += one(base + "/task/" + e->d_name + "/schedstat");
    ::closedir(d);
  }
  return total;
}

// Times `work` on the wall clock and the processor time it costs this
// process and the server.
Sample Measure(pid_t server, bool server_threads, const std::function<uint64_t()>& work) {
  Sample s;
  const double s0 = ProcessorMs(server, server_threads);
  const double c0 = kvbench::CpuMs();
  const auto t0 = Clock::now();
  s.check = work();
  s.wall_ms = MsSince(t0);
  s.client_cpu_ms = kvbench::CpuMs() - c0;
  s.server_cpu_ms = ProcessorMs(server, server_threads) - s0;
  return s;
}

// The one-minute load average of the machine.
double LoadAverage() {
  std::ifstream f("/proc/loadavg");
  double load = 0;
  f >> load;
  return load;
}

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

std::string AppendsTable(int rep) { return "appends" + std::to_string(rep); }

// The engine's server process: makes the tables, serves until its pipe closes.
[[noreturn]] void ServeEngine(const std::string& folder, int rows, int reps, int port_out, int stop_in) {
  TDataEngine* engine = GetEngine();
  {
    TDataSession local(engine);
    TDataDirectory* d = local.OpenDirectory("bench", folder);
    d->CloseTable(d->CreateTable("items", ItemStructure().ToDefinition()));
    for (int rep = 0; rep < reps; ++rep)
      d->CloseTable(d->CreateTable(AppendsTable(rep), ItemStructure().ToDefinition()));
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

int32_t IdOf(TDataCursor& c, const uint8_t* record) {
  bool is_null = false;
  int32_t id = 0;
  c.GetFieldValue(1, record, is_null, reinterpret_cast<uint8_t*>(&id));
  return id;
}

// The engine's side: a remote session of its own per line, connected and
// logged in before the clock starts.
class EngineSide {
 public:
  EngineSide(pid_t server, int port) : server_(server), port_(port) {}

  struct Client {
    TDataSession session{GetEngine()};
    TRemoteSession* remote = nullptr;
    TDataDirectory* folder = nullptr;
    explicit Client(int port) {
      RemoteSettings settings;
      settings.port = port;
      settings.user = "bench";
      settings.password = "bench-pw";
      remote = TRemoteSession::Attach(session, settings);
      remote->Open();
      folder = session.OpenDirectory("bench", "");
    }
    ~Client() { remote->Logout(); }
  };

  Sample Lookups(int rows, int lookups) {
    Client client(port_);
    TDataCursor items(client.folder);
    items.SetTableName("items");
    items.OpenCursor();
    std::vector<uint8_t> key = items.CreateRecordBuffer(), found = items.CreateRecordBuffer();
    items.InitRecord(key.data());
    return Measure(server_, true, [&] {
      uint64_t sum = 0;
      for (int i = 0; i < lookups; ++i) {
        const int32_t id = int32_t((int64_t(i) * 7919) % rows + 1);
        items.SetFieldValue(1, key.data(), false, false, reinterpret_cast<const uint8_t*>(&id));
        if (!items.Find(false, key.data(), found.data(), 0, false, 1)) throw std::runtime_error("lookup missed");
        sum += uint64_t(IdOf(items, found.data()));
      }
      return sum;
    });
  }

  Sample Scan() {
    Client client(port_);
    TDataCursor items(client.folder);
    items.SetTableName("items");
    items.OpenCursor();
    std::vector<uint8_t> r = items.CreateRecordBuffer();
    return Measure(server_, true, [&] {
      items.SetRecordsPerRemoteBlock(1000);
      items.SetToBegin();
      uint64_t rows = 0;
      while (items.GetNextRecord(r.data()) == 0) {
        kvbench::Keep(IdOf(items, r.data()));
        ++rows;
      }
      return rows;
    });
  }

  Sample Appends(int rep) {
    Client client(port_);
    TDataCursor appends(client.folder);
    appends.SetTableName(AppendsTable(rep));
    appends.OpenCursor();
    auto* link = static_cast<TRemoteCursor*>(appends.Remote());
    const size_t size = appends.GetRecordSize();
    return Measure(server_, true, [&] {
      client.folder->StartTransaction(false, {AppendsTable(rep)});
      std::vector<uint8_t> rows(size * kGroup);
      uint64_t added = 0;
      for (int first = 1; first <= kAppends; first += kGroup) {
        const int n = std::min(kGroup, kAppends - first + 1);
        for (int k = 0; k < n; ++k) {
          uint8_t* row = rows.data() + size_t(k) * size;
          appends.InitRecord(row);
          const int32_t id = first + k;
          appends.SetFieldValue(1, row, false, false, reinterpret_cast<const uint8_t*>(&id));
          char name[20] = "appended";
          appends.SetFieldValue(2, row, false, false, reinterpret_cast<const uint8_t*>(name));
        }
        const int32_t done = link->AddRecordBlocks(appends, rows.data(), n, nullptr);
        if (done != n) throw std::runtime_error("append refused");
        added += uint64_t(done);
      }
      client.folder->Commit(true, true);
      return added;
    });
  }

  // A full scan through a table component of a remote session that brings
  // `read_size` records per request.
  Sample ComponentScan(int32_t read_size) {
    auto session = std::make_unique<TKVDBSession>();
    session->SetSessionName("BENCH" + std::to_string(read_size));
    session->SetSessionType(stRemote);
    session->SetRemotePort(port_);
    session->SetRemoteUser("bench");
    session->SetRemotePassword("bench-pw");
    Sample s;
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
      s = Measure(server_, true, [&] {
        uint64_t rows = 0;
        for (items.First(); !items.Eof(); items.Next()) {
          kvbench::Keep(id->AsInteger());
          ++rows;
        }
        return rows;
      });
    }
    session->SetActive(false);
    return s;
  }

 private:
  pid_t server_;
  int port_;
};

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

// PostgreSQL's side: a fresh cluster, one connection, statements prepared
// before the clock starts.
class PgSide {
 public:
  PgSide(const std::string& dir, int rows, int reps) {
    data_ = dir + "/pg";
    ::mkdir(data_.c_str(), 0700);
    if (::geteuid() == 0) {
      passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) throw std::runtime_error("no postgres user to run PostgreSQL as");
      ::chmod(dir.c_str(), 0711);
      if (::chown(data_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
    }
    const std::string initdb = PgBin("initdb");
    pg_ctl_ = PgBin("pg_ctl");
    if (initdb.empty()) throw std::runtime_error("PostgreSQL server programs not found");
    if (RunAs(initdb + " -D " + data_ + " -A trust -U bench --no-sync >/dev/null") != 0)
      throw std::runtime_error("initdb failed");
    const int port = FreePort();
    const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port) + " -k " + data_;
    if (RunAs(pg_ctl_ + " -D " + data_ + " -l " + data_ + "/log -w -o '" + options + "' start >/dev/null") != 0)
      throw std::runtime_error("PostgreSQL did not start");
    started_ = true;
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " user=bench dbname=postgres";
    c_ = PQconnectdb(conninfo.c_str());
    if (PQstatus(c_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c_));
    backend_ = PQbackendPID(c_);
    Exec("CREATE TABLE items (id integer PRIMARY KEY, name varchar(20))");
    Exec("INSERT INTO items SELECT g, 'row ' || g FROM generate_series(1, " + std::to_string(rows) + ") g");
    Exec("VACUUM ANALYZE items");
    Check(PQprepare(c_, "lookup", "SELECT id, name FROM items WHERE id = $1", 1, nullptr), PGRES_COMMAND_OK, "prepare");
    Check(PQprepare(c_, "scan", "SELECT id, name FROM items", 0, nullptr), PGRES_COMMAND_OK, "prepare");
    for (int rep = 0; rep < reps; ++rep) {
      Exec("CREATE TABLE " + AppendsTable(rep) + " (id integer PRIMARY KEY, name varchar(20))");
      Check(PQprepare(c_, AppendsTable(rep).c_str(), ("INSERT INTO " + AppendsTable(rep) + " VALUES ($1, $2)").c_str(),
                      2, nullptr),
            PGRES_COMMAND_OK, "prepare");
    }
    Exec("CHECKPOINT");
  }
  ~PgSide() {
    if (c_ != nullptr) PQfinish(c_);
    if (started_) RunAs(pg_ctl_ + " -D " + data_ + " -m fast -w stop >/dev/null");
  }

  Sample Lookups(int rows, int lookups) {
    return Measure(backend_, false, [&] {
      uint64_t sum = 0;
      for (int i = 0; i < lookups; ++i) {
        const std::string id = std::to_string((int64_t(i) * 7919) % rows + 1);
        const char* values[1] = {id.c_str()};
        PGresult* r = PQexecPrepared(c_, "lookup", 1, values, nullptr, nullptr, 0);
        Check(r, PGRES_TUPLES_OK, "lookup");
        if (PQntuples(r) != 1) throw std::runtime_error("lookup missed");
        sum += uint64_t(std::atoll(PQgetvalue(r, 0, 0)));
        PQclear(r);
      }
      return sum;
    });
  }

  Sample Scan() {
    return Measure(backend_, false, [&] {
      PGresult* r = PQexecPrepared(c_, "scan", 0, nullptr, nullptr, nullptr, 0);
      Check(r, PGRES_TUPLES_OK, "scan");
      const int n = PQntuples(r);
      for (int i = 0; i < n; ++i) kvbench::Keep(std::atoi(PQgetvalue(r, i, 0)));
      PQclear(r);
      return uint64_t(n);
    });
  }

  // Pipeline mode: kGroup executions of the prepared INSERT, a sync, then
  // their results.
  Sample Appends(int rep) {
    const std::string statement = AppendsTable(rep);
    return Measure(backend_, false, [&] {
      Exec("BEGIN");
      if (PQenterPipelineMode(c_) != 1) throw std::runtime_error("no pipeline mode");
      uint64_t added = 0;
      for (int first = 1; first <= kAppends; first += kGroup) {
        const int n = std::min(kGroup, kAppends - first + 1);
        for (int k = 0; k < n; ++k) {
          const std::string id = std::to_string(first + k);
          const char* values[2] = {id.c_str(), "appended"};
          if (PQsendQueryPrepared(c_, statement.c_str(), 2, values, nullptr, nullptr, 0) != 1)
            throw std::runtime_error(PQerrorMessage(c_));
        }
        if (PQpipelineSync(c_) != 1) throw std::runtime_error(PQerrorMessage(c_));
        for (int k = 0; k < n; ++k) {
          PGresult* r = PQgetResult(c_);
          Check(r, PGRES_COMMAND_OK, "append");
          added += uint64_t(std::atoll(PQcmdTuples(r)));
          PQclear(r);
          if (PQgetResult(c_) != nullptr) throw std::runtime_error("append: more than one result");
        }
        PGresult* sync = PQgetResult(c_);
        Check(sync, PGRES_PIPELINE_SYNC, "sync");
        PQclear(sync);
      }
      if (PQexitPipelineMode(c_) != 1) throw std::runtime_error(PQerrorMessage(c_));
      Exec("COMMIT");
      return added;
    });
  }

 private:
  void Exec(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    const ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) Check(r, PGRES_COMMAND_OK, sql.c_str());
    PQclear(r);
  }

  std::string data_, pg_ctl_;
  bool started_ = false;
  PGconn* c_ = nullptr;
  pid_t backend_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int reps = 3;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    if (kvbench::ReadCommonOption(argc, argv, i, quick, reps)) continue;
    // --only lookups,scan,appends,component,component1: those lines alone
    // (component1: the table component's scan one record per request). Options of
    // the other benchmarks (--mode) mean nothing here.
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = kvbench::SplitList(argv[++i]);
  }
  if (quick) reps = 1;
  const int rows = quick ? 20000 : 100000;
  const int lookups = quick ? 2000 : 10000;
  const double load_before = LoadAverage();
  const std::string dir = kvbench::MakeTempDir(kvbench::TempParent(), "remote");
  ::mkdir((dir + "/engine").c_str(), 0700);
  int port_pipe[2], stop_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(port_pipe[0]);
    ::close(stop_pipe[1]);
    ServeEngine(dir + "/engine", rows, reps, port_pipe[1], stop_pipe[0]);
  }
  ::close(port_pipe[1]);
  ::close(stop_pipe[0]);
  int32_t port = 0;
  const bool started = ::read(port_pipe[0], &port, sizeof port) == sizeof port;
  ::close(port_pipe[0]);
  auto stop_engine = [&] {
    ::close(stop_pipe[1]);
    int status = 0;
    ::waitpid(server, &status, 0);
  };
  if (!started) {
    std::fprintf(stderr, "the engine's server did not start\n");
    stop_engine();
    kvbench::RemoveTree(dir);
    return 1;
  }
  std::vector<Sample> e[kLineCount], p[kLineCount];
  const char* const names[kLineCount] = {"lookups", "scan", "appends", "component1", "component"};
  auto wanted = [&](LineId line) {
    return only.empty() || std::find(only.begin(), only.end(), names[line]) != only.end();
  };
  int failed = 0;
  try {
    PgSide pg(dir, rows, reps);
    EngineSide engine(server, port);
    for (int rep = 0; rep < reps; ++rep) {
      auto both = [&](LineId line, const std::function<Sample()>& on_engine, const std::function<Sample()>& on_pg) {
        if (!wanted(line)) return;
        if (rep % 2 == 0) {
          e[line].push_back(on_engine());
          p[line].push_back(on_pg());
        } else {
          p[line].push_back(on_pg());
          e[line].push_back(on_engine());
        }
        if (e[line].back().check != p[line].back().check) throw std::runtime_error("the two sides did different work");
      };
      both(
          kLookups, [&] { return engine.Lookups(rows, lookups); }, [&] { return pg.Lookups(rows, lookups); });
      both(
          kScan, [&] { return engine.Scan(); }, [&] { return pg.Scan(); });
      both(
          kAppends_, [&] { return engine.Appends(rep); }, [&] { return pg.Appends(rep); });
      both(
          kComponent1, [&] { return engine.ComponentScan(1); }, [&] { return pg.Scan(); });
      both(
          kComponent100, [&] { return engine.ComponentScan(100); }, [&] { return pg.Scan(); });
    }
  } catch (const std::exception& x) {
    std::fprintf(stderr, "benchmark failed: %s\n", x.what());
    failed = 1;
  }
  stop_engine();
  kvbench::RemoveTree(dir);
  if (failed) return 1;

  auto median = [](const std::vector<Sample>& v, double Sample::*field) {
    std::vector<double> x;
    for (const Sample& s : v) x.push_back(s.*field);
    return kvbench::Median(x);
  };
  std::printf("remote, 127.0.0.1, %d rows, median of %d (interleaved); processor ms: client + server\n", rows, reps);
  // Wall times mean little on a busy machine: the load says how busy it was.
  std::printf("load average before %.2f, after %.2f\n", load_before, LoadAverage());
  std::printf("%-58s %10s %14s %10s %14s %6s\n", "", "engine ms", "engine cpu", "pg ms", "pg cpu", "ratio");
  auto line = [&](const std::string& title, LineId id) {
    if (!wanted(id)) return;
    const double ew = median(e[id], &Sample::wall_ms), pw = median(p[id], &Sample::wall_ms);
    const double ec = median(e[id], &Sample::client_cpu_ms), es = median(e[id], &Sample::server_cpu_ms);
    const double pc = median(p[id], &Sample::client_cpu_ms), ps = median(p[id], &Sample::server_cpu_ms);
    std::printf("%-58s %10.1f %6.0f + %5.0f %10.1f %6.0f + %5.0f %6.2f\n", title.c_str(), ew, ec, es, pw, pc, ps,
                pw > 0 ? ew / pw : 0);
  };
  line(kvbench::Format("%d point lookups by ID", lookups), kLookups);
  line("full scan (read-ahead 1000 rows)", kScan);
  line(kvbench::Format("%d appends: record blocks / pipeline, %d at a time", kAppends, kGroup), kAppends_);
  line("table component scan, 100 records per request", kComponent100);
  line("table component scan, 1 record per request (for information)", kComponent1);
  return 0;
}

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
// The concurrency line runs a mix of work from 1, 8 and 64 client processes
// at once for a fixed time and counts the operations done: 35% inserts of a
// client's own rows, 25% reads of one of them by ID, 15% updates of one (the
// engine: the record locked, changed and posted, as a dataset edits;
// PostgreSQL: one UPDATE), 10% deletes of one, 10% an addition to a shared
// counter row under its record lock (PostgreSQL: SELECT ... FOR UPDATE and an
// UPDATE in a transaction) and 5% a count of the table's records. Neither
// side flushes to disk at a change: the engine's changes go without
// ForceBufferFlush, PostgreSQL runs with fsync off for the line; on both a
// change reaches the system at once, so both survive a killed process and
// neither a power cut. After every run the counter must equal the additions
// the clients report and the table its rows, on both sides.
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
#include <fcntl.h>
#include <glob.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/harness.h"
#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_session.h"
#include "engine/components/kvdb_table.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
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
// Each cache of an engine table, as the other benchmarks give it.
constexpr uint32_t kCacheBytes = 1u << 20;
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

TableStructure StructureOf(std::vector<FieldDescriptor> fields) {
  TableStructure s;
  s.fields = std::move(fields);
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

TableStructure ItemStructure() { return StructureOf({Field(1, "ID", dtInteger), Field(2, "NAME", dtString, 20)}); }

std::string AppendsTable(int rep) { return "appends" + std::to_string(rep); }

// The concurrency mix's tables: mix (ID primary, CLIENT, VAL, NAME) with
// kMixSeedRows rows of client 0, and counter (ID primary, TOTAL) with the row 1.
constexpr int kMixSeedRows = 10000;
// Client ids of the mix: a client's rows have IDs from id * kMixIdSpan + 1.
constexpr int32_t kMixIdSpan = 1000000;

TableStructure MixStructure() {
  return StructureOf({Field(1, "ID", dtInteger), Field(2, "CLIENT", dtInteger), Field(3, "VAL", dtInteger),
                      Field(4, "NAME", dtString, 20)});
}

TableStructure CounterStructure() { return StructureOf({Field(1, "ID", dtInteger), Field(2, "TOTAL", dtInteger)}); }

void SetInt32(TDataCursor& c, int16_t field, uint8_t* record, int32_t value) {
  c.SetFieldValue(field, record, false, false, reinterpret_cast<const uint8_t*>(&value));
}

int32_t GetInt32(TDataCursor& c, int16_t field, const uint8_t* record) {
  bool is_null = false;
  int32_t value = 0;
  c.GetFieldValue(field, record, is_null, reinterpret_cast<uint8_t*>(&value));
  return value;
}

// The engine's server process: makes the tables, serves until its pipe closes.
[[noreturn]] void ServeEngine(const std::string& folder, int rows, int reps, int port_out, int stop_in) {
  TDataEngine* engine = GetEngine();
  // The cache budget the other benchmarks give the engine, 1 MiB for each
  // cache of a table, far below PostgreSQL's shared buffers (128 MiB by
  // default): with the settings' defaults (32 and 64 KiB) the item table's
  // index misses its cache at nearly every point lookup and decodes a page.
  EngineSettings& settings = engine->MutableSettings();
  settings.MaxTableDataBufferSize = kCacheBytes;
  settings.MaxTableIndexBufferSize = kCacheBytes;
  settings.MaxTableBlobBufferSize = kCacheBytes;
  {
    TDataSession local(engine);
    TDataDirectory* d = local.OpenDirectory("bench", folder);
    d->CloseTable(d->CreateTable("items", ItemStructure().ToDefinition()));
    for (int rep = 0; rep < reps; ++rep)
      d->CloseTable(d->CreateTable(AppendsTable(rep), ItemStructure().ToDefinition()));
    d->CloseTable(d->CreateTable("mix", MixStructure().ToDefinition()));
    d->CloseTable(d->CreateTable("counter", CounterStructure().ToDefinition()));
    {
      TDataCursor m(d);
      m.SetTableName("mix");
      m.SetExclusive(true);
      m.OpenCursor();
      std::vector<uint8_t> r = m.CreateRecordBuffer();
      for (int i = 1; i <= kMixSeedRows; ++i) {
        m.InitRecord(r.data());
        SetInt32(m, 1, r.data(), i);
        SetInt32(m, 2, r.data(), 0);
        SetInt32(m, 3, r.data(), 0);
        char name[20] = "seed";
        m.SetFieldValue(4, r.data(), false, false, reinterpret_cast<const uint8_t*>(name));
        m.AppendRecord(r.data(), {.reposition = false});
      }
      m.CloseCursor();
      TDataCursor k(d);
      k.SetTableName("counter");
      k.OpenCursor();
      std::vector<uint8_t> row = k.CreateRecordBuffer();
      k.InitRecord(row.data());
      SetInt32(k, 1, row.data(), 1);
      SetInt32(k, 2, row.data(), 0);
      k.AppendRecord(row.data());
      k.CloseCursor();
    }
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
  // The concurrency line's clients all come from 127.0.0.1 and connect at
  // once: more of them may stand before their login than one address may
  // have by default.
  ServerLimits limits;
  limits.max_unauthenticated_per_address = 128;
  TDataServer server(*engine, params, limits);
  server.StartAdminServer();
  server.StartServer();
  bool invalid = false;
  server.Configuration().AddUser("bench", "bench-pw", 200, false, "benchmark");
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

// ---- the concurrency mix ----

// What one client of the mix did in its run.
struct MixTally {
  int32_t ops = 0;
  int32_t inserts = 0;
  int32_t deletes = 0;
  int32_t additions = 0;
  int32_t failures = 0;
};

// One client's choice of work, the same on both sides: a seeded draw per
// operation, over the rows the client has made and not deleted.
class MixDriver {
 public:
  MixDriver(int32_t client, uint32_t seed) : next_id_(client * kMixIdSpan + 1), random_(seed) {}

  template <class Side>
  MixTally Run(Side& side, Clock::time_point until) {
    MixTally t;
    while (Clock::now() < until) {
      const uint32_t draw = random_() % 100;
      try {
        if (draw < 35 || (live_.empty() && draw < 85)) {
          side.Insert(next_id_);
          live_.push_back(next_id_++);
          ++t.inserts;
        } else if (draw < 60) {
          side.Read(live_[Pick()]);
        } else if (draw < 75) {
          side.Update(live_[Pick()]);
        } else if (draw < 85) {
          const size_t i = Pick();
          side.Delete(live_[i]);
          live_[i] = live_.back();
          live_.pop_back();
          ++t.deletes;
        } else if (draw < 95) {
          side.AddToCounter();
          ++t.additions;
        } else {
          side.Count();
        }
        ++t.ops;
      } catch (const std::exception& e) {
        if (++t.failures <= 3) std::fprintf(stderr, "mix client: %s\n", e.what());
      }
    }
    return t;
  }

 private:
  size_t Pick() { return size_t(random_() % live_.size()); }

  int32_t next_id_;
  std::mt19937 random_;
  std::vector<int32_t> live_;
};

// A mix client of the engine's server: a remote session and a cursor on each
// table, as an application has them.
class EngineMixClient {
 public:
  explicit EngineMixClient(int port) : client_(port), mix_(client_.folder), counter_(client_.folder) {
    mix_.SetTableName("mix");
    mix_.OpenCursor();
    counter_.SetTableName("counter");
    counter_.OpenCursor();
    row_ = mix_.CreateRecordBuffer();
    key_ = mix_.CreateRecordBuffer();
    total_ = counter_.CreateRecordBuffer();
    counter_key_ = counter_.CreateRecordBuffer();
  }

  void Insert(int32_t id) {
    mix_.InitRecord(row_.data());
    SetInt32(mix_, 1, row_.data(), id);
    SetInt32(mix_, 2, row_.data(), id / kMixIdSpan);
    SetInt32(mix_, 3, row_.data(), 0);
    char name[20] = "mixed";
    mix_.SetFieldValue(4, row_.data(), false, false, reinterpret_cast<const uint8_t*>(name));
    mix_.AppendRecord(row_.data(), {.reposition = false});
  }
  void Read(int32_t id) { FindRow(id); }
  void Update(int32_t id) {
    FindRow(id);
    mix_.GetCurRecord(row_.data(), true);
    SetInt32(mix_, 3, row_.data(), GetInt32(mix_, 3, row_.data()) + 1);
    mix_.ModifyRecord(row_.data(), {.reposition = false});
  }
  void Delete(int32_t id) {
    FindRow(id);
    mix_.DeleteRecord(row_.data(), false);
  }
  // As PostgreSQL's side goes (SELECT ... FOR UPDATE, then UPDATE): the row
  // found, then locked and read again under its lock in one request, so
  // that the total changed is the one the lock guards and nobody's change
  // in between sends the step round again; then changed and posted.
  void AddToCounter() {
    counter_.InitRecord(counter_key_.data());
    SetInt32(counter_, 1, counter_key_.data(), 1);
    if (!counter_.Find(false, counter_key_.data(), total_.data(), 0, false, 1))
      throw std::runtime_error("no counter row");
    if (counter_.GetCurRecord(nullptr, true) != 0) throw std::runtime_error("counter row not locked");
    std::memcpy(total_.data(), counter_.GetCurrentRecordData(), total_.size());
    SetInt32(counter_, 2, total_.data(), GetInt32(counter_, 2, total_.data()) + 1);
    counter_.ModifyRecord(total_.data(), {.reposition = false});
  }
  void Count() { kvbench::Keep(mix_.GetRecordCount()); }

  // The counter's total and the table's rows, for the check after a run.
  std::pair<int64_t, int64_t> Totals() {
    counter_.InitRecord(counter_key_.data());
    SetInt32(counter_, 1, counter_key_.data(), 1);
    if (!counter_.Find(false, counter_key_.data(), total_.data(), 0, false, 1))
      throw std::runtime_error("no counter row");
    return {GetInt32(counter_, 2, total_.data()), mix_.GetRecordCount()};
  }

 private:
  void FindRow(int32_t id) {
    mix_.InitRecord(key_.data());
    SetInt32(mix_, 1, key_.data(), id);
    if (!mix_.Find(false, key_.data(), row_.data(), 0, false, 1)) throw std::runtime_error("own row missing");
  }

  EngineSide::Client client_;
  TDataCursor mix_, counter_;
  std::vector<uint8_t> row_, key_, total_, counter_key_;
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
    conninfo_ = "host=127.0.0.1 port=" + std::to_string(port) + " user=bench dbname=postgres";
    c_ = PQconnectdb(conninfo_.c_str());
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
    Exec("CREATE TABLE mix (id integer PRIMARY KEY, client integer, val integer, name varchar(20))");
    Exec("INSERT INTO mix SELECT g, 0, 0, 'seed' FROM generate_series(1, " + std::to_string(kMixSeedRows) + ") g");
    Exec("CREATE TABLE counter (id integer PRIMARY KEY, total integer)");
    Exec("INSERT INTO counter VALUES (1, 0)");
    Exec("VACUUM ANALYZE mix");
    Exec("CHECKPOINT");
    std::ifstream pid_file(data_ + "/postmaster.pid");
    pid_file >> postmaster_;
  }

  const std::string& ConnInfo() const { return conninfo_; }

  // Processor time of the postmaster and every process it started.
  double ServerCpuMs() const {
    double total = ProcessorMs(postmaster_, false);
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (name) state ppid ...: the name may hold spaces, so read after its ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == postmaster_)
          total += ProcessorMs(std::atoi(e->d_name), false);
      }
      ::closedir(d);
    }
    return total;
  }

  // The mix runs without a flush per commit, as the engine's changes do.
  void SetFsync(bool on) {
    Exec(on ? "ALTER SYSTEM RESET fsync" : "ALTER SYSTEM SET fsync = off");
    Exec("SELECT pg_reload_conf()");
  }

  std::pair<int64_t, int64_t> Totals() {
    auto one = [&](const char* sql) {
      PGresult* r = PQexec(c_, sql);
      Check(r, PGRES_TUPLES_OK, sql);
      const int64_t v = std::atoll(PQgetvalue(r, 0, 0));
      PQclear(r);
      return v;
    };
    return {one("SELECT total FROM counter WHERE id = 1"), one("SELECT count(*) FROM mix")};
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

  std::string data_, pg_ctl_, conninfo_;
  pid_t postmaster_ = 0;
  bool started_ = false;
  PGconn* c_ = nullptr;
  pid_t backend_ = 0;
};

// A mix client of PostgreSQL: one connection, every statement prepared.
class PgMixClient {
 public:
  explicit PgMixClient(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c_));
    Prepare("ins", "INSERT INTO mix VALUES ($1, $2, 0, 'mixed')", 2);
    Prepare("sel", "SELECT id, client, val, name FROM mix WHERE id = $1", 1);
    Prepare("upd", "UPDATE mix SET val = val + 1 WHERE id = $1", 1);
    Prepare("del", "DELETE FROM mix WHERE id = $1", 1);
    Prepare("lock", "SELECT total FROM counter WHERE id = 1 FOR UPDATE", 0);
    Prepare("add", "UPDATE counter SET total = $1 WHERE id = 1", 1);
    Prepare("count", "SELECT count(*) FROM mix", 0);
  }
  ~PgMixClient() { PQfinish(c_); }

  void Insert(int32_t id) {
    const std::string a = std::to_string(id), b = std::to_string(id / kMixIdSpan);
    Run("ins", {a.c_str(), b.c_str()}, PGRES_COMMAND_OK, 1);
  }
  void Read(int32_t id) {
    const std::string a = std::to_string(id);
    Run("sel", {a.c_str()}, PGRES_TUPLES_OK, 1);
  }
  void Update(int32_t id) {
    const std::string a = std::to_string(id);
    Run("upd", {a.c_str()}, PGRES_COMMAND_OK, 1);
  }
  void Delete(int32_t id) {
    const std::string a = std::to_string(id);
    Run("del", {a.c_str()}, PGRES_COMMAND_OK, 1);
  }
  void AddToCounter() {
    Simple("BEGIN");
    try {
      PGresult* r = PQexecPrepared(c_, "lock", 0, nullptr, nullptr, nullptr, 0);
      Check(r, PGRES_TUPLES_OK, "lock");
      const std::string next = std::to_string(std::atoll(PQgetvalue(r, 0, 0)) + 1);
      PQclear(r);
      Run("add", {next.c_str()}, PGRES_COMMAND_OK, 1);
      Simple("COMMIT");
    } catch (...) {
      PQclear(PQexec(c_, "ROLLBACK"));
      throw;
    }
  }
  void Count() { Run("count", {}, PGRES_TUPLES_OK, 1); }

 private:
  void Prepare(const char* name, const char* sql, int parameters) {
    Check(PQprepare(c_, name, sql, parameters, nullptr), PGRES_COMMAND_OK, name);
  }
  void Simple(const char* sql) { Check(PQexec(c_, sql), PGRES_COMMAND_OK, sql); }
  // Runs a prepared statement that must touch (or give) exactly `rows` rows.
  void Run(const char* name, std::initializer_list<const char*> values, ExecStatusType want, int rows) {
    std::vector<const char*> v(values);
    PGresult* r = PQexecPrepared(c_, name, int(v.size()), v.data(), nullptr, nullptr, 0);
    Check(r, want, name);
    const int got = want == PGRES_TUPLES_OK ? PQntuples(r) : std::atoi(PQcmdTuples(r));
    PQclear(r);
    if (got != rows) throw std::runtime_error(std::string(name) + ": not the one row");
  }

  PGconn* c_;
};

// The pipes a mix client inherits: the start signal (then end of file when
// it may disconnect) and where it reports.
constexpr int kMixGoFd = 100;
constexpr int kMixResultFd = 101;

// A mix client process (this program run with --mix-client): says it is
// connected, waits for the start, runs for `duration_ms`, reports its tally
// and stays connected until the pipe closes, so that the server's processor
// time is read while every connection still has it.
int MixClientMain(const std::string& side, const std::string& target, int32_t client, int duration_ms) {
  MixDriver driver(client, uint32_t(client) * 2654435761u);
  auto run = [&](auto& connection) {
    const char ready = 1;
    if (::write(kMixResultFd, &ready, 1) != 1) ::_exit(2);
    char go = 0;
    if (::read(kMixGoFd, &go, 1) != 1) ::_exit(2);
    const MixTally t = driver.Run(connection, Clock::now() + std::chrono::milliseconds(duration_ms));
    if (::write(kMixResultFd, &t, sizeof t) != ssize_t(sizeof t)) ::_exit(2);
    while (::read(kMixGoFd, &go, 1) > 0) {
    }
  };
  try {
    if (side == "engine") {
      EngineMixClient c(std::atoi(target.c_str()));
      run(c);
    } else {
      PgMixClient c(target);
      run(c);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mix client %d: %s\n", client, e.what());
    return 1;
  }
  return 0;
}

// Reads `size` bytes within `timeout_ms`; false on time-out or end of file.
bool ReadWithin(int fd, void* buffer, size_t size, int timeout_ms) {
  auto* p = static_cast<uint8_t*>(buffer);
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (size > 0) {
    const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, left) <= 0) return false;
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

struct MixRun {
  double ops_per_s = 0;
  double server_cores = 0;  // the server's processor time over the wall time
  double client_cores = 0;  // the client processes' processor time over the wall time
  double server_us = 0;     // the server's processor time per operation
  double client_us = 0;     // the clients' processor time per operation
  int64_t inserts = 0, deletes = 0, additions = 0;
  int32_t failures = 0;
};

// One run of the mix: `clients` processes, client ids from `first_client`,
// against `side` ("engine" with the port as `target`, "pg" with the
// connection string).
MixRun RunMix(const std::string& side, const std::string& target, int clients, int32_t first_client, int duration_ms,
              const std::function<double()>& server_cpu_ms) {
  int go[2], result[2];
  if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) throw std::runtime_error("no pipes");
  const std::string duration = std::to_string(duration_ms);
  std::vector<pid_t> children;
  for (int i = 0; i < clients; ++i) {
    const std::string id = std::to_string(first_client + i);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::dup2(go[0], kMixGoFd) < 0 || ::dup2(result[1], kMixResultFd) < 0) ::_exit(2);
      const char* args[] = {"bench_remote", "--mix-client",   side.c_str(), target.c_str(),
                            id.c_str(),     duration.c_str(), nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(args));
      ::_exit(2);
    }
    if (pid > 0) children.push_back(pid);
  }
  ::close(go[0]);
  ::close(result[1]);
  MixRun run;
  bool complete = children.size() == size_t(clients);
  for (int i = 0; complete && i < clients; ++i) {
    char ready = 0;
    complete = ReadWithin(result[0], &ready, 1, 120000);
  }
  double cpu0 = 0, client0 = 0, wall_ms = 0;
  int64_t ops = 0;
  // The clients' processor time while they run the mix (they connected and
  // opened their tables before saying they were ready).
  auto client_cpu_ms = [&] {
    double total = 0;
    for (pid_t pid : children) total += ProcessorMs(pid, true);
    return total;
  };
  if (complete) {
    cpu0 = server_cpu_ms();
    client0 = client_cpu_ms();
    const auto t0 = Clock::now();
    const std::string start(size_t(clients), 'g');
    complete = ::write(go[1], start.data(), start.size()) == ssize_t(start.size());
    for (int i = 0; complete && i < clients; ++i) {
      MixTally t;
      complete = ReadWithin(result[0], &t, sizeof t, duration_ms + 120000);
      ops += t.ops;
      run.inserts += t.inserts;
      run.deletes += t.deletes;
      run.additions += t.additions;
      run.failures += t.failures;
    }
    wall_ms = MsSince(t0);
    const double server_ms = server_cpu_ms() - cpu0, client_ms = client_cpu_ms() - client0;
    run.server_cores = server_ms / std::max(wall_ms, 1.0);
    run.client_cores = client_ms / std::max(wall_ms, 1.0);
    run.server_us = server_ms * 1000.0 / double(std::max<int64_t>(ops, 1));
    run.client_us = client_ms * 1000.0 / double(std::max<int64_t>(ops, 1));
  }
  ::close(go[1]);
  ::close(result[0]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  if (!complete) throw std::runtime_error("a " + side + " mix client did not report");
  run.ops_per_s = double(ops) * 1000.0 / std::max(wall_ms, 1.0);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--mix-client") == 0)
    return MixClientMain(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  bool quick = false;
  bool engine_only = false;
  int reps = 3;
  int mix_ms = 0;
  std::vector<int> mix_clients = {1, 8, 64};
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    if (kvbench::ReadCommonOption(argc, argv, i, quick, reps)) continue;
    // --only lookups,scan,appends,component,component1,mix: those lines alone
    // (component1: the table component's scan one record per request; mix: the
    // concurrency line). Options of the other benchmarks (--mode) mean nothing here.
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = kvbench::SplitList(argv[++i]);
    // --mix-seconds N: each run of the concurrency line lasts N seconds;
    // --mix-clients 1,8,64: the numbers of clients it runs with.
    if (std::strcmp(argv[i], "--engine-only") == 0) engine_only = true;
    if (std::strcmp(argv[i], "--mix-seconds") == 0 && i + 1 < argc) mix_ms = std::atoi(argv[++i]) * 1000;
    if (std::strcmp(argv[i], "--mix-clients") == 0 && i + 1 < argc) {
      mix_clients.clear();
      for (const std::string& n : kvbench::SplitList(argv[++i]))
        if (std::atoi(n.c_str()) > 0) mix_clients.push_back(std::atoi(n.c_str()));
    }
  }
  if (mix_ms <= 0) mix_ms = quick ? 3000 : 8000;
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
  const bool mix_wanted = only.empty() || std::find(only.begin(), only.end(), "mix") != only.end();
  const int mix_points = int(mix_clients.size());
  std::vector<std::vector<MixRun>> mix_e(mix_clients.size()), mix_p(mix_clients.size());
  int failed = 0;
  try {
    // --engine-only: the engine's side alone, PostgreSQL not started (for
    // profiling the server; its columns stay empty).
    std::optional<PgSide> pg;
    if (!engine_only) pg.emplace(dir, rows, reps);
    EngineSide engine(server, port);
    for (int rep = 0; rep < reps; ++rep) {
      auto both = [&](LineId line, const std::function<Sample()>& on_engine, const std::function<Sample()>& on_pg) {
        if (!wanted(line)) return;
        if (!pg) {
          e[line].push_back(on_engine());
          p[line].push_back(Sample{.check = e[line].back().check});
          return;
        }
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
          kLookups, [&] { return engine.Lookups(rows, lookups); }, [&] { return pg->Lookups(rows, lookups); });
      both(
          kScan, [&] { return engine.Scan(); }, [&] { return pg->Scan(); });
      both(
          kAppends_, [&] { return engine.Appends(rep); }, [&] { return pg->Appends(rep); });
      both(
          kComponent1, [&] { return engine.ComponentScan(1); }, [&] { return pg->Scan(); });
      both(
          kComponent100, [&] { return engine.ComponentScan(100); }, [&] { return pg->Scan(); });
    }
    if (mix_wanted) {
      // What each side must hold after every run: the counter and the rows.
      int64_t e_total = 0, p_total = 0, e_rows = kMixSeedRows, p_rows = kMixSeedRows;
      int32_t next_client = 1;
      if (pg) pg->SetFsync(false);
      auto check = [](const char* side, std::pair<int64_t, int64_t> got, int64_t total, int64_t rows) {
        if (got.first != total || got.second != rows)
          throw std::runtime_error(kvbench::Format("%s: counter %lld (want %lld), rows %lld (want %lld)", side,
                                                   (long long)got.first, (long long)total, (long long)got.second,
                                                   (long long)rows));
      };
      auto on_engine = [&](int point) {
        MixRun r = RunMix("engine", std::to_string(port), mix_clients[point], next_client, mix_ms,
                          [&] { return ProcessorMs(server, true); });
        next_client += mix_clients[point];
        e_total += r.additions;
        e_rows += r.inserts - r.deletes;
        EngineMixClient verify(port);
        check("engine", verify.Totals(), e_total, e_rows);
        mix_e[point].push_back(r);
      };
      auto on_pg = [&](int point) {
        if (!pg) {
          mix_p[point].push_back(MixRun{});
          return;
        }
        MixRun r =
            RunMix("pg", pg->ConnInfo(), mix_clients[point], next_client, mix_ms, [&] { return pg->ServerCpuMs(); });
        next_client += mix_clients[point];
        p_total += r.additions;
        p_rows += r.inserts - r.deletes;
        check("pg", pg->Totals(), p_total, p_rows);
        mix_p[point].push_back(r);
      };
      for (int rep = 0; rep < reps; ++rep) {
        for (int point = 0; point < mix_points; ++point) {
          if ((rep + point) % 2 == 0) {
            on_engine(point);
            on_pg(point);
          } else {
            on_pg(point);
            on_engine(point);
          }
        }
      }
      if (pg) pg->SetFsync(true);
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
  if (mix_wanted) {
    std::printf("\nconcurrency mix, %d s a run, median of %d (interleaved); no flush per change on either side\n",
                mix_ms / 1000, reps);
    std::printf(
        "cores: the server's processor time (and its clients') over the wall time; us/op: processor\n"
        "microseconds per operation, server + clients\n");
    std::printf("%-8s %11s %11s %13s %7s %10s %11s %13s %7s %9s\n", "clients", "engine op/s", "cores", "us/op",
                "failed", "pg op/s", "cores", "us/op", "failed", "engine/pg");
    for (int point = 0; point < mix_points; ++point) {
      auto med = [&](bool engine, double MixRun::*field) {
        std::vector<double> x;
        for (const MixRun& r : engine ? mix_e[point] : mix_p[point]) x.push_back(r.*field);
        return kvbench::Median(x);
      };
      auto failures = [](const std::vector<MixRun>& v) {
        int64_t n = 0;
        for (const MixRun& r : v) n += r.failures;
        return (long long)n;
      };
      const double eo = med(true, &MixRun::ops_per_s), po = med(false, &MixRun::ops_per_s);
      std::printf("%-8d %11.0f %5.2f+%5.2f %6.1f+%6.1f %7lld %10.0f %5.2f+%5.2f %6.1f+%6.1f %7lld %9.2f\n",
                  mix_clients[point], eo, med(true, &MixRun::server_cores), med(true, &MixRun::client_cores),
                  med(true, &MixRun::server_us), med(true, &MixRun::client_us), failures(mix_e[point]), po,
                  med(false, &MixRun::server_cores), med(false, &MixRun::client_cores), med(false, &MixRun::server_us),
                  med(false, &MixRun::client_us), failures(mix_p[point]), po > 0 ? eo / po : 0);
    }
  }
  return 0;
}

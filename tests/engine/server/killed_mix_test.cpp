// Many client processes run the mixed load of an application against one
// server (inserts of their own rows, reads of one, updates, deletes, additions
// to a shared counter under its record lock and counts), and some of them are
// killed with SIGKILL at random moments while others take their place. Every
// client logs each change before it asks for it and again once the server
// answered, so the log tells what was committed; a killed client leaves at
// most its one change in flight uncertain. Afterwards each client's rows are
// exactly the ones its log says, the counter equals the additions that came
// back (within the uncertain ones), and every table verifies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/server/configuration.h"
#include "engine/server/data_server.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/remote_session.h"
#include "tests/engine/server/server_fixture.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

// A client's rows have IDs from its index * kIdSpan + 1 on.
constexpr int32_t kIdSpan = 1000000;

// What a client logs: one fixed record per step, written whole by one write.
enum LogKind : int32_t { kIntent = 1, kDone = 2, kFailed = 3 };
enum MixOp : int32_t { kInsert = 1, kRead, kUpdate, kDelete, kAdd, kCount };
struct LogRecord {
  int32_t kind;
  int32_t op;
  int32_t id;     // the row (0 for the counter and the count)
  int32_t value;  // the row's VAL the change leaves
};

// What the parent tells a client when it may start: the server's port and the
// moment (steady clock, the same in every process) its run ends.
struct Go {
  int32_t port;
  int64_t until_ms;
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string LogPath(const std::string& folder, int client) {
  return folder + "/client" + std::to_string(client) + ".log";
}

void SetInt32(TDataCursor& c, int16_t field, uint8_t* record, int32_t value) {
  c.SetFieldValue(field, record, false, false, reinterpret_cast<const uint8_t*>(&value));
}

int32_t GetInt32(TDataCursor& c, int16_t field, const uint8_t* record) {
  bool is_null = false;
  int32_t value = 0;
  c.GetFieldValue(field, record, is_null, reinterpret_cast<uint8_t*>(&value));
  return value;
}

// mix (ID primary, CLIENT, VAL) and counter (ID primary, TOTAL) with its row 1 at 0.
void CreateMixTables(const std::string& folder_path) {
  TDataSession local(GetEngine());
  TDataDirectory* folder = local.OpenDirectory("main", folder_path);
  const test::IndexShape primary{.name = "", .fields = {1}, .unique = true};
  folder->CloseTable(
      folder->CreateTable("mix", test::MakeStructure({{"ID"}, {"CLIENT"}, {"VAL"}}, &primary).ToDefinition()));
  folder->CloseTable(folder->CreateTable("counter", test::MakeStructure({{"ID"}, {"TOTAL"}}, &primary).ToDefinition()));
  TDataCursor c(folder);
  c.SetTableName("counter");
  c.OpenCursor();
  std::vector<uint8_t> r = c.CreateRecordBuffer();
  c.InitRecord(r.data());
  SetInt32(c, 1, r.data(), 1);
  SetInt32(c, 2, r.data(), 0);
  c.AppendRecord(r.data());
}

// One client process's work, as an application does it through its cursors.
class MixClient {
 public:
  MixClient(TDataDirectory* folder, int index, int log) : mix_(folder), counter_(folder), index_(index), log_(log) {
    mix_.SetTableName("mix");
    mix_.OpenCursor();
    counter_.SetTableName("counter");
    counter_.OpenCursor();
    row_ = mix_.CreateRecordBuffer();
    key_ = mix_.CreateRecordBuffer();
    total_ = counter_.CreateRecordBuffer();
    next_id_ = index * kIdSpan + 1;
  }

  // The mix until `until_ms`: 35% inserts, 25% reads, 15% updates, 10%
  // deletes, 10% additions to the counter, 5% counts. A change refused (a
  // lock not had in time) is logged as failed and changed nothing.
  void Run(int64_t until_ms, uint32_t seed) {
    std::mt19937 random(seed);
    while (NowMs() < until_ms) {
      const uint32_t draw = random() % 100;
      const size_t pick = live_.empty() ? 0 : random() % live_.size();
      if (draw < 35 || (live_.empty() && draw < 85)) {
        const int32_t id = next_id_++;
        if (Step(kInsert, id, 0, [&] { Insert(id); })) live_[id] = 0;
        continue;
      }
      if (draw >= 85) {
        if (draw < 95)
          Step(kAdd, 0, 0, [&] { AddToCounter(); });
        else
          Step(kCount, 0, 0, [&] { (void)mix_.GetRecordCount(); });
        continue;
      }
      auto row = std::next(live_.begin(), long(pick));
      const int32_t id = row->first;
      if (draw < 60) {
        Step(kRead, id, row->second, [&] {
          if (GetInt32(mix_, 3, FindRow(id)) != row->second) throw std::runtime_error("a row read back changed");
        });
      } else if (draw < 75) {
        const int32_t value = row->second + 1;
        if (Step(kUpdate, id, value, [&] { Update(id, value); })) row->second = value;
      } else if (Step(kDelete, id, 0, [&] { Delete(id); })) {
        live_.erase(row);
      }
    }
  }

 private:
  // Logs the intent, runs the change, logs its outcome. Engine errors (a lock
  // refused) count as changing nothing; anything else ends the client.
  template <class Work>
  bool Step(MixOp op, int32_t id, int32_t value, Work work) {
    Log({kIntent, op, id, value});
    try {
      work();
    } catch (const EKVDBEngineError& e) {
      Log({kFailed, op, id, value});
      return false;
    }
    Log({kDone, op, id, value});
    return true;
  }
  void Log(const LogRecord& r) {
    if (::write(log_, &r, sizeof r) != ssize_t(sizeof r)) ::_exit(6);
  }

  const uint8_t* FindRow(int32_t id) {
    mix_.InitRecord(key_.data());
    SetInt32(mix_, 1, key_.data(), id);
    if (!mix_.Find(false, key_.data(), row_.data(), 0, false, 1)) throw std::runtime_error("an own row is missing");
    return row_.data();
  }
  void Insert(int32_t id) {
    mix_.InitRecord(row_.data());
    SetInt32(mix_, 1, row_.data(), id);
    SetInt32(mix_, 2, row_.data(), index_);
    SetInt32(mix_, 3, row_.data(), 0);
    mix_.AppendRecord(row_.data(), {.reposition = false});
  }
  void Update(int32_t id, int32_t value) {
    FindRow(id);
    mix_.GetCurRecord(row_.data(), true);
    SetInt32(mix_, 3, row_.data(), value);
    mix_.ModifyRecord(row_.data(), {.reposition = false});
  }
  void Delete(int32_t id) {
    FindRow(id);
    mix_.DeleteRecord(row_.data(), false);
  }
  // As a dataset's edit goes: the row found, locked (read again when it
  // changed since), added to and posted.
  void AddToCounter() {
    for (int attempt = 1;; ++attempt) {
      counter_.InitRecord(key_.data());
      SetInt32(counter_, 1, key_.data(), 1);
      if (!counter_.Find(false, key_.data(), total_.data(), 0, false, 1)) throw std::runtime_error("no counter row");
      try {
        counter_.GetCurRecord(total_.data(), true);
        break;
      } catch (const EKVDBEngineError& e) {
        if (e.ErrorCode() != KVDB_KEYORRECDELETED || attempt == 1000) throw;
      }
    }
    SetInt32(counter_, 2, total_.data(), GetInt32(counter_, 2, total_.data()) + 1);
    counter_.ModifyRecord(total_.data(), {.reposition = false});
  }

  TDataCursor mix_, counter_;
  std::vector<uint8_t> row_, key_, total_;
  int index_;
  int log_;
  int32_t next_id_ = 0;
  std::map<int32_t, int32_t> live_;  // own rows and their VAL
};

// Client process `index`: waits for its go (or the pipe's end, when it is
// not needed), runs the mix and logs out. Exits 0 when it ran to the end.
[[noreturn]] void ClientProcess(int go, const std::string& folder, int index) {
  Go start{};
  if (::read(go, &start, sizeof start) != ssize_t(sizeof start)) ::_exit(3);
  const int log = ::open(LogPath(folder, index).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) ::_exit(4);
  try {
    TDataSession session(GetEngine());
    RemoteSettings settings;
    settings.port = start.port;
    settings.user = "alice";
    settings.password = "alice-pw";
    settings.timeout_seconds = 120;
    TRemoteSession* client = TRemoteSession::Attach(session, settings);
    client->Open();
    {
      MixClient mix(session.OpenDirectory("main", ""), index, log);
      mix.Run(start.until_ms, uint32_t(index) * 2654435761u);
    }
    client->Logout();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mix client %d failed: %s\n", index, e.what());
    ::_exit(5);
  }
  ::_exit(0);
}

// What one client's log says it left: its rows with their VAL, the additions
// that came back, and the change in flight when it was killed (if any).
struct ClientOutcome {
  std::map<int32_t, int32_t> rows;
  int32_t additions = 0;
  bool open = false;  // a change logged as asked for, never answered
  LogRecord in_flight{};
  int32_t changes_done = 0;
  int32_t refused = 0;  // changes the server refused (a lock not had in time)
};

ClientOutcome ReadLog(const std::string& path) {
  ClientOutcome out;
  std::vector<LogRecord> records;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    LogRecord r{};
    while (std::fread(&r, sizeof r, 1, f) == 1) records.push_back(r);
    std::fclose(f);
  }
  for (const LogRecord& r : records) {
    if (r.kind == kIntent) {
      out.open = true;
      out.in_flight = r;
      continue;
    }
    out.open = false;
    if (r.kind == kFailed) ++out.refused;
    if (r.kind != kDone) continue;
    ++out.changes_done;
    switch (r.op) {
      case kInsert:
      case kUpdate: out.rows[r.id] = r.value; break;
      case kDelete: out.rows.erase(r.id); break;
      case kAdd: ++out.additions; break;
      default: break;
    }
  }
  return out;
}

TEST(ServerKilledMixClients, StressNothingIsLostOrDoubledAndEveryTableVerifies) {
  const int clients = int(test::StressSize(64, 8));
  const int kills = int(test::StressSize(40, 4));
  const int run_ms = int(test::StressSize(30000, 2500));
  TDataEngine* engine = GetEngine();
  test::TempDir dir;
  const std::string folder_path = dir.path();
  ASSERT_EQ(test::CountThreads(), size_t(1)) << "the clients are forked from a process of one thread";
  // Every client there may be is forked now, before the server's threads
  // exist; the spares wait until a killed one's place is theirs.
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  std::vector<pid_t> pids;
  for (int i = 1; i <= clients + kills; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ClientProcess(go[0], folder_path, i);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  ::close(go[0]);
  CreateMixTables(folder_path);

  engine->SetServerMode(true);
  std::set<pid_t> killed;
  {
    ServerLimits limits = test::LoadServerLimits();
    limits.reaper_interval_ms_override = 100;
    TDataServer server(*engine, test::LocalServerParams("Mix Server", dir.File("mix.scf")), limits);
    server.StartServer();
    bool invalid = false;
    TConfiguration& config = server.Configuration();
    config.AddUser("alice", "alice-pw", 1000, false, "all rights on main");
    config.AddDatabase("main", "the test database", folder_path, invalid);
    config.AddDatabaseUser("main", "alice", TConfiguration::AllRights());
    // A session whose connection died is not kept for a reconnect.
    ConfigSettings settings = config.GetSettings();
    settings.dead_sessions_kept = 0;
    config.SetSettings(settings);

    const Go start{server.MainPort(), NowMs() + run_ms};
    for (int i = 0; i < clients; ++i) ASSERT_EQ(::write(go[1], &start, sizeof start), ssize_t(sizeof start));
    // Kills at random moments of the run, each followed by a spare; a spare
    // goes on until the run's end. The seed is printed for a rerun.
    const uint32_t seed = uint32_t(std::random_device{}());
    std::printf("seed %u\n", seed);
    std::mt19937 random(seed);
    std::vector<int64_t> moments;
    for (int k = 0; k < kills; ++k) moments.push_back(start.until_ms - run_ms + int64_t(random() % uint32_t(run_ms)));
    std::sort(moments.begin(), moments.end());
    for (int64_t moment : moments) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(0, moment - NowMs())));
      // A client that has started: the first `clients` and the spares let go.
      std::vector<pid_t> running;
      for (size_t i = 0; i < size_t(clients) + killed.size() && i < pids.size(); ++i)
        if (!killed.count(pids[i])) running.push_back(pids[i]);
      const pid_t victim = running[random() % running.size()];
      ::kill(victim, SIGKILL);
      killed.insert(victim);
      EXPECT_EQ(test::WaitChild(victim, 10000), -1);
      ASSERT_EQ(::write(go[1], &start, sizeof start), ssize_t(sizeof start));
    }
    ::close(go[1]);
    // A spare whose turn never came ends with 3 when the pipe closes.
    for (size_t i = 0; i < pids.size(); ++i) {
      if (killed.count(pids[i])) continue;
      const int code = test::WaitChild(pids[i], 300000);
      EXPECT_TRUE(code == 0 || (code == 3 && i >= size_t(clients))) << "client " << i + 1 << " ended with " << code;
    }
    EXPECT_TRUE(test::ServerTest::WaitFor([&] { return server.GetSessionCount() == 0; }, 60000))
        << server.GetSessionCount() << " sessions left";
  }
  engine->SetServerMode(false);

  // What the logs say against what the tables hold.
  int32_t additions = 0, uncertain_additions = 0, changes = 0, refused = 0, in_flight = 0;
  // The requests the killed clients had on their way, by kind.
  std::array<int, kCount + 1> in_flight_by_op{};
  std::map<int, ClientOutcome> outcomes;
  for (int i = 1; i <= int(pids.size()); ++i) {
    ClientOutcome o = ReadLog(LogPath(folder_path, i));
    if (o.open) {
      EXPECT_TRUE(killed.count(pids[size_t(i - 1)])) << "client " << i << " left a change unanswered";
      if (o.in_flight.op == kAdd) ++uncertain_additions;
      ++in_flight;
      ++in_flight_by_op[size_t(std::clamp(o.in_flight.op, 0, int32_t(kCount)))];
    }
    refused += o.refused;
    additions += o.additions;
    changes += o.changes_done;
    outcomes[i] = std::move(o);
  }
  TDataSession local(engine);
  TDataDirectory* folder = local.OpenDirectory("main", folder_path);
  std::map<int, std::map<int32_t, int32_t>> held;
  {
    TDataCursor mix(folder);
    mix.SetTableName("mix");
    mix.OpenCursor();
    std::vector<uint8_t> r = mix.CreateRecordBuffer();
    mix.SetToBegin();
    int32_t rows = 0;
    while (mix.GetNextRecord(r.data()) == 0) {
      ++rows;
      const int32_t id = GetInt32(mix, 1, r.data()), client = GetInt32(mix, 2, r.data());
      ASSERT_EQ(id / kIdSpan, client) << "row " << id;
      EXPECT_TRUE(held[client].emplace(id, GetInt32(mix, 3, r.data())).second) << "row " << id << " twice";
    }
    EXPECT_EQ(mix.GetRecordCount(), rows);
  }
  for (auto& [client, o] : outcomes) {
    std::map<int32_t, int32_t>& rows = held[client];
    // The change in flight may have been made or not.
    if (o.open && (o.in_flight.op == kInsert || o.in_flight.op == kUpdate || o.in_flight.op == kDelete)) {
      const int32_t id = o.in_flight.id;
      auto h = rows.find(id);
      const bool made = o.in_flight.op == kDelete ? h == rows.end() : h != rows.end() && h->second == o.in_flight.value;
      if (made) {
        if (o.in_flight.op == kDelete)
          o.rows.erase(id);
        else
          o.rows[id] = o.in_flight.value;
      }
    }
    EXPECT_EQ(rows, o.rows) << "client " << client << " (killed: " << killed.count(pids[size_t(client - 1)]) << ")";
  }
  {
    TDataCursor counter(folder);
    counter.SetTableName("counter");
    counter.OpenCursor();
    std::vector<uint8_t> r = counter.CreateRecordBuffer();
    counter.SetToBegin();
    ASSERT_EQ(counter.GetNextRecord(r.data()), 0);
    const int32_t total = GetInt32(counter, 2, r.data());
    EXPECT_GE(total, additions) << "an addition that came back is missing";
    EXPECT_LE(total, additions + uncertain_additions) << "an addition counted twice";
  }
  for (const char* name : {"mix", "counter"}) {
    TDataCursor v(folder);
    v.SetTableName(name);
    v.SetExclusive(true);
    EXPECT_TRUE(v.RepairTable({.verify_only = true})) << name;
  }
  std::printf(
      "%d clients, %d killed (%d with a request in flight): %d requests came back, %d refused, %d additions "
      "(%d uncertain)\n",
      clients, int(killed.size()), in_flight, changes, refused, additions, uncertain_additions);
  std::printf("in flight when killed: %d inserts, %d reads, %d updates, %d deletes, %d additions, %d counts\n",
              in_flight_by_op[kInsert], in_flight_by_op[kRead], in_flight_by_op[kUpdate], in_flight_by_op[kDelete],
              in_flight_by_op[kAdd], in_flight_by_op[kCount]);
}

}  // namespace
}  // namespace kvdb

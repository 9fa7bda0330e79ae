// libFuzzer target that plays sequences of requests on one logged-in session
// of a real database server: the server listens on 127.0.0.1 (port 0), the
// real client connects and logs in, and the input becomes a list of steps on
// that session against real tables, the handles of earlier replies feeding
// later requests.
//
// The first byte picks the user: "reader" may only read "main" and "other";
// "writer" may also change "scratch" (made afresh for every run). Each step
// is one of: open a database, make and open a cursor on a table, make,
// prepare and execute an SQL statement (from a list of shapes, with fuzzed
// pieces), any request code with handles from the pool and fuzzed items,
// break the connection (the next request reconnects). The session ends by a
// logout or a dropped connection whose session the reaper frees.
//
// After every run:
// - rights and paths: no table file of "main" or "other" changed, and no
//   file came or went anywhere outside the database folders;
// - the tables of every database verify;
// - no session outlives its connection;
// - the process holds no more descriptors than after the first run.
// A breach aborts, so libFuzzer keeps the input.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/md5.h"
#include "engine/core/password_hash.h"
#include "engine/core/request_names.h"
#include "engine/core/wire_items.h"
#include "engine/cursor/data_cursor.h"
#include "engine/server/configuration.h"
#include "engine/server/data_server.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_session.h"
#include "engine/storage/param_block.h"
#include "engine/storage/remote_session.h"

namespace {

using kvdb::ItemReader;
using kvdb::ItemWriter;

std::string g_base;

void RemoveBase() {
  if (!g_base.empty()) {
    std::string command = "rm -rf '" + g_base + "'";
    (void)!std::system(command.c_str());
  }
}

[[noreturn]] void Breach(const std::string& what) {
  std::fprintf(stderr, "server session fuzz: %s\n", what.c_str());
  std::abort();
}

void RunSql(kvdb::TDataDirectory* db, const std::string& sql) {
  kvdb::TQueryStatement s(db);
  s.Prepare(sql);
  s.Execute({}, nullptr, 0, false, nullptr);
}

// The tables every database starts with: items (ID, Name, Memo) with an
// index, and parts with a BLOB.
void WriteTables(const std::string& folder) {
  ::mkdir(folder.c_str(), 0700);
  kvdb::TDataSession local(kvdb::GetEngine());
  kvdb::TDataDirectory* db = local.OpenDirectory("", folder);
  RunSql(db, "CREATE TABLE items (ID INTEGER, Name VARCHAR(20), Memo MEMO, PRIMARY KEY (ID))");
  RunSql(db, "CREATE INDEX ByName ON items (Name)");
  RunSql(db, "CREATE TABLE parts (PartID INTEGER, Item INTEGER, Picture BLOB)");
  for (int i = 1; i <= 6; ++i) {
    RunSql(db, "INSERT INTO items (ID, Name) VALUES (" + std::to_string(i) + ", 'name " + std::to_string(7 - i) + "')");
    RunSql(db, "INSERT INTO parts (PartID, Item) VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ")");
  }
}

void RemoveFilesIn(const std::string& folder) {
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' || (e->d_name[1] != 0 && e->d_name[1] != '.'))
        ::unlink((folder + "/" + e->d_name).c_str());
    ::closedir(d);
  }
}

// Every file under `folder`, by path, with its size and digest (table files)
// or only its presence (everything else).
void Snapshot(const std::string& folder, bool digests, std::map<std::string, std::string>& out) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Snapshot(path, digests, out);
      continue;
    }
    std::string value = "file";
    if (digests) {
      FILE* f = std::fopen(path.c_str(), "rb");
      std::string bytes;
      if (f != nullptr) {
        char buffer[65536];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
        std::fclose(f);
      }
      const auto digest = kvdb::MD5String(bytes);
      value.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    out[path] = value;
  }
  ::closedir(d);
}

bool IsTableFile(const std::string& path) {
  for (const char* ext : {".dat", ".idx", ".blb"})
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ext) == 0) return true;
  return false;
}

// The table files of the read-only databases, with their digests.
std::map<std::string, std::string> ReadOnlyTables() {
  std::map<std::string, std::string> all, tables;
  Snapshot(g_base + "/main", true, all);
  Snapshot(g_base + "/other", true, all);
  for (auto& [path, digest] : all)
    if (IsTableFile(path)) tables[path] = digest;
  return tables;
}

// Every file outside the database folders.
std::map<std::string, std::string> OutsideFiles() {
  std::map<std::string, std::string> all, outside;
  Snapshot(g_base, false, all);
  for (auto& [path, v] : all) {
    bool inside = false;
    for (const char* db : {"/main/", "/other/", "/scratch/"})
      if (path.compare(0, g_base.size() + std::strlen(db), g_base + db) == 0) inside = true;
    // The configuration file is the server's own to write.
    if (!inside && path != g_base + "/fuzz.scf") outside[path] = v;
  }
  return outside;
}

size_t CountFds() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

void VerifyTables(const std::string& folder) {
  kvdb::TDataSession local(kvdb::GetEngine());
  kvdb::TDataDirectory* db = local.OpenDirectory("", folder);
  for (const char* table : {"items", "parts"}) {
    struct stat st {};
    if (::stat((folder + "/" + table + ".dat").c_str(), &st) != 0) continue;  // dropped by the writer
    bool sound = false;
    try {
      kvdb::TDataCursor c(db);
      c.SetTableName(table);
      c.SetExclusive(true);
      sound = c.RepairTable({.verify_only = true});
    } catch (const std::exception& e) {
      Breach(folder + "/" + table + " cannot be verified: " + e.what());
    }
    if (!sound) Breach(folder + "/" + table + " does not verify");
  }
}

struct Fixture {
  kvdb::TDataServer* server = nullptr;
  std::vector<uint16_t> codes;
  std::map<std::string, std::string> outside;
  std::map<std::string, std::string> read_only;
  size_t fds = 0;
  size_t runs = 0;
  std::map<std::string, std::string> scratch;
};

Fixture& Setup() {
  static Fixture* fixture = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/kvfuzz-session-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (::mkdtemp(buffer.data()) == nullptr) std::abort();
    g_base = buffer.data();
    std::atexit(RemoveBase);
    ::mkdir((g_base + "/temp").c_str(), 0700);
    WriteTables(g_base + "/main");
    WriteTables(g_base + "/other");
    WriteTables(g_base + "/scratch");
    auto* f = new Fixture;
    // Kept to lay the writer's database out afresh for every run.
    if (DIR* d = ::opendir((g_base + "/scratch").c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        FILE* in = std::fopen((g_base + "/scratch/" + name).c_str(), "rb");
        if (in == nullptr) continue;
        std::string bytes;
        char buffer[65536];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
        std::fclose(in);
        f->scratch[name] = bytes;
      }
      ::closedir(d);
    }
    kvdb::GetEngine()->SetServerMode(true);
    kvdb::ServerStartParams params;
    params.server_name = "Fuzz";
    params.main_port = 0;
    params.admin_port = 0;
    params.config_file_name = g_base + "/fuzz.scf";
    kvdb::ServerLimits limits;
    limits.login_timeout_ms = 2000;
    limits.frame_timeout_ms = 2000;
    limits.send_timeout_ms = 2000;
    limits.callback_timeout_ms = 200;
    limits.reattach_wait_ms = 20;
    limits.reattach_tries = 10;
    limits.login_failure_base_ms = 0;
    limits.password_hash_cost = kvdb::kLowestPasswordHashCost;
    f->server = new kvdb::TDataServer(*kvdb::GetEngine(), params, limits);
    f->server->StartServer();
    kvdb::TConfiguration& config = f->server->Configuration();
    bool invalid = false;
    config.AddUser("reader", "reader-pw", 1000, false, "");
    config.AddUser("writer", "writer-pw", 1000, false, "");
    for (const char* db : {"main", "other", "scratch"}) config.AddDatabase(db, "", g_base + "/" + db, invalid);
    for (const char* db : {"main", "other"}) {
      config.AddDatabaseUser(db, "reader", kvdb::kRightRead);
      config.AddDatabaseUser(db, "writer", kvdb::kRightRead);
    }
    config.AddDatabaseUser("scratch", "writer", kvdb::TConfiguration::AllRights());
    kvdb::ConfigSettings settings = config.GetSettings();
    settings.dead_sessions_kept = 0;
    settings.temp_directory = g_base + "/temp";
    config.SetSettings(settings);
    for (uint32_t code = 0; code < 4096; ++code)
      if (!kvdb::RequestName(uint16_t(code)).empty()) f->codes.push_back(uint16_t(code));
    f->outside = OutsideFiles();
    f->read_only = ReadOnlyTables();
    return f;
  }();
  return *fixture;
}

// The input, taken a piece at a time; past its end every piece is zero.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return uint16_t(U8() | (U8() << 8)); }
  std::string Text(size_t most) {
    const size_t n = std::min<size_t>(U8() % (most + 1), size_ - std::min(at_, size_));
    std::string t(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return t;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The SQL a step runs: a shape with fuzzed pieces.
std::string StatementText(Input& in) {
  static const char* const kTables[] = {"items", "parts", "\"other/items\"", "\"scratch/items\"", "\"Memory/m\""};
  static const char* const kShapes[] = {
      "SELECT ID, Name, Memo FROM %s WHERE ID > 1 ORDER BY Name",
      "SELECT * FROM %s",
      "SELECT Name, COUNT(*) FROM %s GROUP BY Name",
      "SELECT DISTINCT Name FROM %s",
      "SELECT * FROM %s a, \"other/items\" b WHERE a.ID = b.ID",
      "SELECT * INTO copy FROM %s",
      "INSERT INTO %s (ID, Name) VALUES (99, 'x')",
      "UPDATE %s SET Name = 'y' WHERE ID = 2",
      "DELETE FROM %s WHERE ID = 3",
      "CREATE TABLE %s (a INTEGER)",
      "DROP TABLE %s",
      "EXPORT TABLE %s TO \"out.txt\"",
      "VERIFY TABLE %s",
      "START TRANSACTION",
      "COMMIT",
      "ROLLBACK",
  };
  const char* shape = kShapes[in.U8() % (sizeof kShapes / sizeof kShapes[0])];
  std::string table = kTables[in.U8() % (sizeof kTables / sizeof kTables[0])];
  if ((in.U8() & 7) == 0) table = in.Text(24);
  char text[512];
  std::snprintf(text, sizeof text, shape, table.c_str());
  std::string sql = text;
  if ((in.U8() & 3) == 0) sql += in.Text(40);
  return sql;
}

// Every 4-byte item of a reply (handles come as such) joins the pool.
void CollectHandles(const std::vector<uint8_t>& reply, std::vector<uint32_t>& pool) {
  size_t at = 0;
  while (at + 4 <= reply.size() && pool.size() < 256) {
    const uint32_t length = kvdb::GetU32(reply.data() + at);
    if (length > reply.size() - at - 4) break;
    if (length == 4) {
      const uint32_t value = kvdb::GetU32(reply.data() + at + 4);
      if (value != 0 && value < 100000) pool.push_back(value);
    }
    at += 4 + length;
  }
}

uint32_t FromPool(Input& in, const std::vector<uint32_t>& pool) {
  const uint8_t pick = in.U8();
  if (pool.empty() || pick == 255) return pick;
  return pool[pick % pool.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = Setup();
  Input in(data, size);
  const bool writer = (in.U8() & 1) != 0;
  // The writer's database as it was made, whatever the last run did to it.
  RemoveFilesIn(g_base + "/scratch");
  for (const auto& [name, bytes] : f.scratch) {
    FILE* out = std::fopen((g_base + "/scratch/" + name).c_str(), "wb");
    if (out == nullptr) Breach("cannot write " + name);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  {
    kvdb::TDataSession session(kvdb::GetEngine());
    kvdb::RemoteSettings settings;
    settings.port = f.server->MainPort();
    settings.user = writer ? "writer" : "reader";
    settings.password = writer ? "writer-pw" : "reader-pw";
    settings.timeout_seconds = 3;
    kvdb::TRemoteSession* client = kvdb::TRemoteSession::Attach(session, settings);
    client->Open();
    std::vector<uint32_t> pool;
    auto request = [&](uint16_t code, const ItemWriter& items) {
      try {
        const std::vector<uint8_t> reply = client->Request(code, items);
        CollectHandles(reply, pool);
        return true;
      } catch (...) {
        return false;
      }
    };
    bool ended = false;
    for (int step = 0; step < 48 && in.More() && !ended; ++step) {
      switch (in.U8() % 8) {
        case 0: {
          static const char* const kNames[] = {"main", "other", "scratch", "Memory"};
          ItemWriter w;
          const uint8_t pick = in.U8();
          w.Text(pick % 5 == 4 ? in.Text(16) : std::string(kNames[pick % 5]));
          w.U8(in.U8() & 1);
          request(kvdb::REQUEST_OPENDATADIR, w);
          break;
        }
        case 1: {
          ItemWriter create;
          create.U32(FromPool(in, pool));
          const size_t before = pool.size();
          if (!request(kvdb::REQUEST_CREATECURSOR, create) || pool.size() == before) break;
          ItemWriter open;
          open.U32(pool.back());
          static const char* const kTables[] = {"items", "parts", "copy", "m"};
          open.Text(kTables[in.U8() % 4]);
          open.U8(in.U8() & 1);
          open.U8(in.U8() & 1);
          request(kvdb::REQUEST_OPENCURSOR, open);
          break;
        }
        case 2: {
          ItemWriter create;
          create.U32(FromPool(in, pool));
          const size_t before = pool.size();
          if (!request(kvdb::REQUEST_CREATESTMT, create) || pool.size() == before) break;
          const uint32_t statement = pool[before];
          const std::string sql = StatementText(in);
          ItemWriter prepare;
          prepare.U32(statement);
          prepare.I32(int32_t(sql.size()));
          prepare.Bytes(sql.data(), sql.size());
          prepare.U8(in.U8() & 1);
          prepare.I32(-1);
          prepare.I32(1);
          prepare.I32(1);
          if (!request(kvdb::REQUEST_PREPARESTMT, prepare)) break;
          ItemWriter execute;
          execute.U32(statement);
          kvdb::WriteParamBlock(execute, kvdb::ParamBlock{});
          for (int i = 0; i < 4; ++i) execute.U8(0);
          request(kvdb::REQUEST_EXECUTESTMT, execute);
          break;
        }
        case 3:
        case 4:
        case 5: {
          // Any request, with handles from the pool and fuzzed items.
          const uint16_t code = f.codes[in.U16() % f.codes.size()];
          // Not the requests that end or open a session, nor those never
          // answered (the client would wait for its time-out).
          if (code == kvdb::REQUEST_LOGOUT || code == kvdb::REQUEST_CONNECTPARAMS || code == kvdb::REQUEST_RECONNECT ||
              code == kvdb::REQUEST_PING || code == kvdb::REQUEST_CALLBACKRESPONSE)
            break;
          ItemWriter w;
          const uint8_t form = in.U8();
          for (int i = 0; i < (form & 3); ++i) w.U32(FromPool(in, pool));
          const std::string rest = in.Text(64);
          std::vector<uint8_t> bytes(rest.begin(), rest.end());
          if ((form & 4) != 0) {
            w.Bytes(bytes.data(), bytes.size());
          } else {
            w.Append(bytes);
          }
          request(code, w);
          break;
        }
        case 6: client->BreakConnection(); break;
        case 7:
          if ((in.U8() & 3) == 0) {
            client->Logout();
            ended = true;
          }
          break;
      }
    }
    if (!ended) {
      if ((in.U8() & 1) != 0) {
        client->Logout();
      } else {
        // Dropped: the session waits for a reconnect until the reaper frees it.
        client->BreakConnection();
      }
    }
    // The client's own objects go while the link is down; nothing it sends
    // may reach a session any more.
    client->BreakConnection();
  }
  // No session outlives its connection once the reaper has passed.
  for (int i = 0; i < 200 && f.server->OpenConnectionCount() != 0; ++i) ::usleep(5000);
  f.server->RemoveDeadSessions();
  if (f.server->GetSessionCount() != 0) Breach("a session outlived its connection");
  if (f.server->OpenConnectionCount() != 0) Breach("a connection outlived its client");
  // Rights and paths.
  if (ReadOnlyTables() != f.read_only) Breach("a table of a read-only database changed");
  if (OutsideFiles() != f.outside) Breach("a file came or went outside the database folders");
  // The tables verify.
  for (const char* db : {"main", "other", "scratch"}) VerifyTables(g_base + "/" + db);
  // Descriptors.
  const size_t fds = CountFds();
  if (++f.runs == 1) f.fds = fds;
  if (fds > f.fds + 8) Breach("descriptors grew from " + std::to_string(f.fds) + " to " + std::to_string(fds));
  return 0;
}

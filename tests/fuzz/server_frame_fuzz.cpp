// libFuzzer target of the database server's frame and item readers, fed
// through a socket pair into one connection of a server object whose
// listeners never start.
//
// The first byte picks the form of the rest:
// - even: the bytes go to the connection as they stand (signature, totals,
//   lengths, compression bytes and all);
// - odd: the rest is a list of requests, each [code: 2 bytes][compression
//   byte][length: 2 bytes][payload], which the harness frames correctly, so
//   the requests' item readers see the payloads. The connection then serves
//   a session that has logged in (the login itself is skipped: its password
//   check would cost every run a tenth of a second). The user may only read
//   one database, so no request writes a file anywhere.
//
// Whatever comes, the connection must answer or close, never crash, and end
// with the session released.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/message_frame.h"
#include "engine/server/configuration.h"
#include "engine/server/data_server.h"
#include "engine/server/server_session.h"
#include "engine/server/server_thread.h"

namespace {

std::string g_folder;

void RemoveFolder() {
  if (!g_folder.empty()) {
    std::string command = "rm -rf '" + g_folder + "'";
    (void)!std::system(command.c_str());
  }
}

kvdb::TDataServer& Server() {
  static kvdb::TDataServer* server = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/kvfuzz-server-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (::mkdtemp(buffer.data()) == nullptr) std::abort();
    g_folder = buffer.data();
    std::atexit(RemoveFolder);
    kvdb::ServerStartParams params;
    params.server_name = "Fuzz";
    params.main_port = 0;
    params.admin_port = 0;
    params.config_file_name = g_folder + "/fuzz.scf";
    kvdb::ServerLimits limits;
    limits.login_timeout_ms = 200;
    limits.frame_timeout_ms = 200;
    limits.send_timeout_ms = 200;
    limits.reattach_tries = 0;
    limits.login_failure_base_ms = 0;
    auto* s = new kvdb::TDataServer(*kvdb::GetEngine(), params, limits);
    bool invalid = false;
    s->Configuration().AddUser("fuzz", "fuzz-pw", 1000, false, "");
    s->Configuration().AddDatabase("main", "", g_folder + "/main", invalid);
    s->Configuration().AddDatabaseUser("main", "fuzz", kvdb::kRightRead);
    return s;
  }();
  return *server;
}

// What the connection sends back is read and dropped, so that it never
// waits on a full socket.
void Drain(int fd) {
  uint8_t buffer[65536];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kvdb::TDataServer& server = Server();
  std::vector<uint8_t> wire;
  const bool framed = (data[0] & 1) != 0;
  if (!framed) {
    wire.assign(data + 1, data + size);
  } else {
    size_t at = 1;
    while (at + 5 <= size) {
      const uint16_t code = kvdb::GetU16(data + at);
      const uint8_t level = data[at + 2] % 10;
      size_t length = kvdb::GetU16(data + at + 3);
      at += 5;
      if (length > size - at) length = size - at;
      auto frame = kvdb::EncodeFrame(kvdb::FrameSignatureDigest(), code, data + at, length, level, 42500, nullptr);
      wire.insert(wire.end(), frame.begin(), frame.end());
      at += length;
    }
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread drain([fd = fds[1]] { Drain(fd); });
  {
    kvdb::TServerThread thread(server, fds[0], "127.0.0.1", false);
    kvdb::TServerSession* session = nullptr;
    if (framed) {
      session = server.AddSession(thread, false);
      server.SetSessionUser(*session, "fuzz");
    }
    // The input, then end of input: the connection serves what came and ends.
    kvdb::WriteAll(fds[1], wire.data(), wire.size(), 1000);
    ::shutdown(fds[1], SHUT_WR);
    thread.Serve();
    // A session that had logged in is kept for a reconnect; this one goes.
    if (session != nullptr) {
      kvdb::ConfigSettings settings = server.Configuration().GetSettings();
      if (settings.dead_sessions_kept != 0) {
        settings.dead_sessions_kept = 0;
        server.Configuration().SetSettings(settings);
      }
      server.RemoveDeadSessions();
    }
  }
  ::shutdown(fds[1], SHUT_RDWR);
  drain.join();
  ::close(fds[1]);
  return 0;
}

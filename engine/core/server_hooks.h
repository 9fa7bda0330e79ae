// What engine start and stop need of the database server.
//
// The server stands above the engine core, so the core only knows this small
// interface: in server mode the engine asks the process's server factory for a
// server object when it starts, starts its two listeners when told to, and
// frees it when it stops. The server fills the factory; a process without one
// runs the engine in server mode without listeners.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kvdb {

class TDataEngine;

// The settings the engine component hands to TDataEngine::Start for the server.
struct ServerStartParams {
  std::string server_name;
  std::string server_description;
  std::string main_address;
  int32_t main_port = 12005;
  int32_t main_thread_cache_size = 10;
  std::string admin_address;
  int32_t admin_port = 12006;
  int32_t admin_thread_cache_size = 1;
  bool encrypted_only = false;
  std::string encryption_password;
  std::string config_file_name;
  std::string config_password;
  // The server's TLS certificate (PEM, with its chain) and private key; when
  // both are set, clients may reach the server in TLS.
  std::string tls_certificate_file;
  std::string tls_key_file;
  // Listen beyond the loopback address without TLS all the same.
  bool insecure = false;
};

// The database server object of a server-mode engine. Destroying it stops both
// listeners.
class EngineServer {
 public:
  virtual ~EngineServer() = default;
  // Starts the administration listener; failures are logged by the server and
  // raised again.
  virtual void StartAdminServer() = 0;
  // Starts the main listener when the server is stopped, then fires the
  // engine's server-start event.
  virtual void StartServer() = 0;
};

using ServerFactory =
    std::function<std::unique_ptr<EngineServer>(TDataEngine& engine, const ServerStartParams& params)>;

// Installs (or, with an empty function, removes) the process's server factory.
void SetServerFactory(ServerFactory factory);
// The installed factory; empty when none.
ServerFactory GetServerFactory();

// The database server's log record travels through the engine's log events as
// its 416 stored bytes; the server encodes and decodes it.
constexpr size_t kLogRecordSize = 416;
using TLogRecordBytes = std::array<uint8_t, kLogRecordSize>;

}  // namespace kvdb

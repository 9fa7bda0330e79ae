// kvdb-server: the engine in server mode, in the foreground.
//
//   kvdb-server --config FILE --data FOLDER [options]
//   kvdb-server --config FILE --set-password USER     (new password on standard input)
//
// The configuration file holds the server's users, databases and settings;
// relative database folders resolve against FOLDER. Log lines go to standard
// error. SIGTERM and SIGINT stop the server cleanly (the configuration is
// saved when it changed).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/os_services.h"
#include "engine/server/configuration.h"
#include "engine/server/data_server.h"
#include "engine/server/server_log.h"

namespace {

// Only prints; ending the program is left to the callers, and each of them does so with exit
// status 2.
void Usage() {
  std::fprintf(stderr,
               "usage: kvdb-server --config FILE --data FOLDER [--address ADDR] [--port N]\n"
               "                   [--admin-address ADDR] [--admin-port N] [--name TEXT]\n"
               "                   [--description TEXT] [--encrypted-only]\n"
               "                   [--memory-database writers|all|none] [--memory-session-mb N] [--memory-total-mb N]\n"
               "                   [--tls-cert FILE --tls-key FILE] [--insecure]\n"
               "       kvdb-server --config FILE --set-password USER   (password read from standard input)\n"
               "Environment: KVDB_CONFIG_PASSWORD encrypts the configuration file,\n"
               "             KVDB_WIRE_PASSWORD is the key of encrypted connections.\n"
               "Beyond 127.0.0.1 the server listens only with TLS (--tls-cert, --tls-key: PEM files),\n"
               "or when told --insecure, and never while Admin has the default password.\n");
}

// Joins without normalising: "data/../x" started from /srv becomes "/srv/data/../x". The result
// depends on the current folder, so main makes its calls before it changes to the data folder. If
// getcwd fails, the relative path comes back as it was.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// Creates the folders from the root down. The loop runs one step past the last character so that
// the final part is created too: "/srv/kvdb" gives an empty prefix (skipped), then "/srv", then
// "/srv/kvdb". A name that already exists is accepted even if it is a plain file; main notices
// that when its chdir fails.
bool MakeFolders(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    if (i < path.size()) partial += path[i];
  }
  return true;
}

// A whole number of MiB from 1 to 1048576; false otherwise.
bool ParseMiB(const std::string& text, int64_t& bytes) {
  // The length check keeps atoll from overflowing: the largest value allowed, 1048576, has seven
  // digits. Signs and blanks are refused as well.
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const int64_t mib = std::atoll(text.c_str());
  if (mib < 1 || mib > (int64_t(1) << 20)) return false;
  // Written only on success, so a refused text leaves the caller's limit untouched. 64 becomes
  // 67108864 bytes, and the maximum becomes 2^40, which needs the 64-bit type.
  bytes = mib << 20;
  return true;
}

// The fallback is for an unset variable only; one that is set but empty yields the empty text.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

// Edits the configuration file without starting the engine and returns the exit status for main.
// Every failure before SaveToFile returns early, so the file is then left as it was.
int SetPassword(const std::string& config_file, const std::string& user) {
  kvdb::TConfiguration config;
  // LoadFromFile and SaveToFile take no arguments, so the password and the file name have to be in
  // the object before either is called.
  config.SetPassword(EnvOr("KVDB_CONFIG_PASSWORD", kvdb::kDefaultConfigPassword));
  config.SetFileName(config_file);
  try {
    config.LoadFromFile();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvdb-server: %s\n", e.what());
    return 2;
  }
  std::string password;
  if (!std::getline(std::cin, password) || password.empty()) {
    std::fprintf(stderr, "kvdb-server: no password on standard input\n");
    return 2;
  }
  // Input with Windows line ends keeps its carriage return after getline: "abc\r" is stored as
  // "abc".
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (!config.SetUserPassword(user, password)) {
    std::fprintf(stderr, "kvdb-server: no user \"%s\" in %s\n", user.c_str(), config.FileName().c_str());
    return 2;
  }
  if (!config.SaveToFile()) {
    std::fprintf(stderr, "kvdb-server: cannot save %s: %s\n", config.FileName().c_str(),
                 config.LastSaveError().c_str());
    return 2;
  }
  std::fprintf(stderr, "kvdb-server: password of \"%s\" set in %s\n", user.c_str(), config.FileName().c_str());
  return 0;
}

}  // namespace

// Exit status: 0 after a clean stop or a changed password, 1 when the servers cannot start, 2 for
// bad arguments, an unusable data folder or a failed password change.
int main(int argc, char** argv) {
  std::string config_file, data_folder, set_password_user;
  kvdb::ServerStartParams params;
  kvdb::ServerLimits limits;
  params.server_name = "kvdb-server";
  params.main_port = 12005;
  params.admin_port = 12006;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference, so fetching a value also moves the loop past it. The value is taken
    // as it stands: "--name --insecure" names the server "--insecure" and does not set the flag.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    // A repeated option overwrites the earlier one. The TLS file names are made absolute here
    // because the program later changes its folder, after which a relative name would point into
    // the data folder.
    if (a == "--config")
      config_file = next();
    else if (a == "--data")
      data_folder = next();
    else if (a == "--address")
      params.main_address = next();
    else if (a == "--port")
      params.main_port = std::atoi(next().c_str());
    else if (a == "--admin-address")
      params.admin_address = next();
    else if (a == "--admin-port")
      params.admin_port = std::atoi(next().c_str());
    else if (a == "--name")
      params.server_name = next();
    else if (a == "--description")
      params.server_description = next();
    else if (a == "--encrypted-only")
      params.encrypted_only = true;
    else if (a == "--tls-cert")
      params.tls_certificate_file = AbsolutePath(next());
    else if (a == "--tls-key")
      params.tls_key_file = AbsolutePath(next());
    else if (a == "--insecure")
      params.insecure = true;
    else if (a == "--set-password")
      set_password_user = next();
    else if (a == "--memory-database") {
      const std::string v = next();
      if (v == "writers")
        limits.memory_database_use = kvdb::MemoryDatabaseUse::kWriters;
      else if (v == "all")
        limits.memory_database_use = kvdb::MemoryDatabaseUse::kEveryone;
      else if (v == "none")
        limits.memory_database_use = kvdb::MemoryDatabaseUse::kNobody;
      else
        return Usage(), 2;
    } else if (a == "--memory-session-mb") {
      if (!ParseMiB(next(), limits.memory_database_session_bytes)) return Usage(), 2;
    } else if (a == "--memory-total-mb") {
      if (!ParseMiB(next(), limits.memory_database_total_bytes)) return Usage(), 2;
    } else {
      Usage();
      return 2;
    }
  }
  if (config_file.empty()) {
    Usage();
    return 2;
  }
  config_file = AbsolutePath(config_file);
  // Comes before the check of the data folder, since changing a password needs only the
  // configuration file.
  if (!set_password_user.empty()) return SetPassword(config_file, set_password_user);
  if (data_folder.empty()) {
    Usage();
    return 2;
  }
  data_folder = AbsolutePath(data_folder);
  // From here on relative names, such as the lock file "kvdb.lck" below, resolve against the data
  // folder. The message reads errno for whichever of the two calls failed, so no other system call
  // may come in between.
  if (!MakeFolders(data_folder) || ::chdir(data_folder.c_str()) != 0) {
    std::fprintf(stderr, "kvdb-server: cannot use the data folder %s: %s\n", data_folder.c_str(), std::strerror(errno));
    return 2;
  }
  params.config_file_name = config_file;
  params.config_password = EnvOr("KVDB_CONFIG_PASSWORD", "");
  params.encryption_password = EnvOr("KVDB_WIRE_PASSWORD", "");

  // The signals are taken by sigwait below, never by a handler: every thread
  // the server starts inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // A stop signal that arrives while the server is still starting stays pending and is delivered
  // by sigwait, so the start is not cut off halfway.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Without this, writing to a connection the client has closed would end the whole process; now
  // the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);

  kvdb::TDataEngine* engine = kvdb::GetEngine();
  engine->SetServerMode(true);
  // Installed before Start so that lines logged during the start are printed too.
  engine->SetOnServerLogEvent([](const kvdb::TLogRecordBytes& record) {
    const std::string line = kvdb::FormatLogLine(kvdb::DecodeLogRecord(record));
    std::fprintf(stderr, "kvdb-server: %s\n", line.c_str());
  });
  kvdb::TDataServer::InstallFactory(limits);
  try {
    // If any of the three steps throws, the handler below stops the engine, so a server already
    // listening does not outlive a failed start.
    engine->Start("kvdb.lck", params);
    engine->StartAdminServer();
    engine->StartMainServer();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvdb-server: cannot start: %s\n", e.what());
    engine->Stop();
    return 1;
  }
  // The ports are asked of the running server and not copied from params. Should the cast fail,
  // only the ready line is left out; the program goes on to wait.
  auto* server = dynamic_cast<kvdb::TDataServer*>(engine->Server());
  if (server != nullptr)
    std::fprintf(stderr, "kvdb-server: ready, main port %d, administration port %d\n", server->MainPort(),
                 server->AdminPort());
  int signal_number = 0;
  // The main thread rests here. Because the signal is received as a return value, Stop runs in
  // ordinary code, free to lock, allocate and write files, which a signal handler may not do.
  sigwait(&stop_signals, &signal_number);
  std::fprintf(stderr, "kvdb-server: stopping (signal %d)\n", signal_number);
  engine->Stop();
  return 0;
}

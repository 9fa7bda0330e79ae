// kvdb-admin: the administration client of kvdb-server, for running a server
// without writing code.
//
//   kvdb-admin [--host ADDR] [--port N] [--user NAME] COMMAND [ARGUMENTS]
//
// The administrator's password is read from KVDB_ADMIN_PASSWORD, or from the
// first line of standard input when that is not set, so it never shows in a
// process list; for the same reason a new password (add-user, set-password)
// comes from the next line of standard input or from the first line of the
// file --password-file names, never from the command line. Results go to
// standard output, one item a line; a failure is
// reported on standard error with the server's engine error, and the exit
// status is 1 (2 for a wrong command line).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/server/admin_client.h"
#include "engine/server/configuration.h"

namespace {

using namespace kvdb;

// Prints only; the caller picks the exit status, 2 after a mistake and 0 for --help. Writing to
// standard error keeps the text out of piped results.
void Usage() {
  std::fprintf(stderr,
               "usage: kvdb-admin [--host ADDR] [--port N] [--user NAME] [--tls] [--tls-ca FILE]\n"
               "                  [--tls-fingerprint SHA256] COMMAND [ARGUMENTS]\n"
               "commands:\n"
               "  users                                list the server's users\n"
               "  add-user NAME [--admin] [--max N] [--description TEXT] [--password-file FILE]\n"
               "  set-password NAME [--password-file FILE]\n"
               "                                       the new password: the file's first line, else the\n"
               "                                       next line of standard input\n"
               "  delete-user NAME\n"
               "  databases                            list the databases\n"
               "  add-database NAME FOLDER [DESCRIPTION]\n"
               "  grant DATABASE USER RIGHTS           RIGHTS: all, none, a number, or a comma list of\n"
               "                                       read,insert,update,delete,create,alter,drop,\n"
               "                                       rename,maintain,backup,restore\n"
               "  rights DATABASE                      each user entry of the database with its rights\n"
               "  revoke DATABASE USER\n"
               "  sessions                             list the main port's sessions\n"
               "  disconnect HANDLE                    close a session's connection (kept for a reconnect)\n"
               "  remove HANDLE                        end a session\n"
               "The administration port defaults to 127.0.0.1:12006 and the user to Admin.\n"
               "TLS: --tls (the server's certificate must be trusted by the system and issued to --host),\n"
               "     --tls-ca FILE (trusted when it chains to these certificates), or\n"
               "     --tls-fingerprint SHA256 (trusted when it has this fingerprint, as the server logs it).\n"
               "Environment: KVDB_ADMIN_PASSWORD (else the first line of standard input),\n"
               "             KVDB_WIRE_PASSWORD (the server's key of encrypted connections).\n");
}

// The position of a name is its bit number: "read" is 1 << 0 = 1, "update" 1 << 2 = 4 and
// "restore" 1 << 10 = 1024. ParseRights and RightsText both rely on it, so moving a name changes
// the rights it stands for.
const char* const kRightNames[] = {"read", "insert", "update",   "delete", "create", "alter",
                                   "drop", "rename", "maintain", "backup", "restore"};

// Tries the two whole words, then a decimal mask, then a comma list. "read,update" gives 1 | 4 =
// 5, the same as "5". After a false return `rights` may hold the bits of the words read so far, so
// the caller must not use it.
bool ParseRights(const std::string& text, AccessRightSet& rights) {
  if (text == "all") {
    rights = kAllRights;
    return true;
  }
  if (text == "none") {
    rights = 0;
    return true;
  }
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    // A number too long for strtoul comes back as its largest value, so this test covers it as
    // well.
    if (v > kAllRights) return false;
    rights = AccessRightSet(v);
    return true;
  }
  rights = 0;
  size_t start = 0;
  // With <= the loop also visits the empty word after a trailing comma, which matches no name. So
  // "read,", "read,,drop" and an empty text are all refused.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string word = text.substr(start, comma - start);
    bool known = false;
    for (size_t i = 0; i < std::size(kRightNames); ++i)
      if (word == kRightNames[i]) {
        rights |= 1u << i;
        known = true;
      }
    if (!known) return false;
    start = comma + 1;
  }
  return true;
}

// The reverse of ParseRights for output: 5 becomes "read,update", and the words "all" and "none"
// can be given back to grant as they stand.
std::string RightsText(AccessRightSet rights) {
  if (rights == kAllRights) return "all";
  std::string out;
  for (size_t i = 0; i < std::size(kRightNames); ++i)
    if (rights & (1u << i)) out += (out.empty() ? "" : ",") + std::string(kRightNames[i]);
  return out.empty() ? "none" : out;
}

// `handle` is written only on success. Ten digits at most fit easily in 64 bits, so the range test
// sees the true value: 4294967295 passes and 4294967296 is refused.
bool ParseHandle(const std::string& text, uint32_t& handle) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) return false;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  handle = uint32_t(v);
  return true;
}

std::string ReadLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // Drops the carriage return of a line with Windows line ends, which would otherwise become part
  // of the password. At end of input the result is empty.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A variable that is set wins even when it is empty, and standard input is then left unread. That
// decides which line ReadNewPassword gets: the first if the variable is set, the second if not.
std::string ReadPassword() {
  if (const char* p = std::getenv("KVDB_ADMIN_PASSWORD")) return p;
  return ReadLine(std::cin);
}

// A new password: the first line of `file` when one is named, else the next
// line of standard input. False, having said why, when there is none.
bool ReadNewPassword(const std::string& file, std::string& password) {
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) {
      std::fprintf(stderr, "kvdb-admin: cannot read the password file '%s'\n", file.c_str());
      return false;
    }
    password = ReadLine(in);
  } else {
    password = ReadLine(std::cin);
  }
  // One test covers a blank line, an empty file and the end of standard input.
  if (password.empty()) {
    std::fprintf(stderr, "kvdb-admin: no new password given (standard input or --password-file)\n");
    return false;
  }
  return true;
}

// Passwords on the command line show in every local user's process list.
int PasswordOnCommandLine() {
  // Returns the status for a wrong command line, so that callers can pass it straight on.
  std::fprintf(stderr,
               "kvdb-admin: a password is not taken on the command line; give it on standard input "
               "or with --password-file\n");
  return 2;
}

int Run(int argc, char** argv) {
  RemoteSettings settings;
  // Defaults come first, so the options read below replace them.
  settings.port = 12006;
  settings.user = "Admin";
  settings.timeout_seconds = 30;
  if (const char* w = std::getenv("KVDB_WIRE_PASSWORD")) settings.encryption_password = w;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as an option's value and moves `i` past it, so the loop does not
    // read it again as an option or a command word. False when the option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--host") {
      // The comma operator prints the usage and then yields 2 as the result of Run.
      if (!value(v)) return Usage(), 2;
      settings.address = v;
    } else if (a == "--port") {
      if (!value(v) || v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 5)
        return Usage(), 2;
      settings.port = std::atoi(v.c_str());
    } else if (a == "--user") {
      if (!value(settings.user)) return Usage(), 2;
    } else if (a == "--tls") {
      settings.tls = true;
    } else if (a == "--tls-fingerprint") {
      if (!value(settings.tls_fingerprint)) return Usage(), 2;
      // Naming a fingerprint or a CA file turns TLS on by itself, so --tls need not be given too.
      settings.tls = true;
    } else if (a == "--tls-ca") {
      if (!value(settings.tls_ca_file)) return Usage(), 2;
      settings.tls = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else {
      // What is not a connection option is kept in order, including a command's own options such
      // as --max. The connection options can therefore stand before or after the command.
      args.push_back(a);
    }
  }
  if (args.empty()) return Usage(), 2;
  const std::string command = args[0];
  // args[0] is the command, so need(n) asks for n arguments after it: need(3) for grant wants four
  // entries.
  auto need = [&](size_t n) { return args.size() >= n + 1; };

  // The command line is checked before anything goes to the server.
  static const char* const kCommands[] = {"users",     "add-user",     "set-password", "delete-user",
                                          "databases", "add-database", "grant",        "rights",
                                          "revoke",    "sessions",     "disconnect",   "remove"};
  // Done before ReadPassword, so a mistyped command does not wait for input or use up a line of
  // it.
  bool known = false;
  for (const char* c : kCommands) known = known || command == c;
  if (!known) {
    std::fprintf(stderr, "kvdb-admin: unknown command '%s'\n", command.c_str());
    Usage();
    return 2;
  }

  // Must come before the ReadNewPassword calls below, since both may read standard input: the
  // administrator's line is first and the new password follows.
  settings.password = ReadPassword();
  TAdminClient client(settings);
  // Failures from here on arrive as exceptions and are reported in main.
  client.Open();

  if (command == "users") {
    // The list holds names only, so the details take a further request for each user. Fields are
    // separated by tabs.
    for (const auto& name : client.GetUserNames()) {
      const ConfigUserInfo info = client.GetUser(name);
      std::printf("%s\t%s\t%u\t%s\n", name.c_str(), info.administrator ? "admin" : "user",
                  unsigned(info.max_connections), info.description.c_str());
    }
  } else if (command == "add-user") {
    if (!need(1)) return Usage(), 2;
    bool administrator = false;
    uint16_t max_connections = kDefaultUserMaxConnections;
    std::string description;
    std::string password_file;
    // Options start at index 2, after the command and the name. An option that needs a value but
    // ends the line fails its size test and falls through to the usage.
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--admin") {
        administrator = true;
      } else if (args[i] == "--max" && i + 1 < args.size()) {
        const std::string& m = args[++i];
        // Five digits at most keep atoi within an int, and the range test stops a value from
        // wrapping in 16 bits: 70000 would become 4464.
        if (m.empty() || m.find_first_not_of("0123456789") != std::string::npos || m.size() > 5 ||
            std::atoi(m.c_str()) > 65535)
          return Usage(), 2;
        max_connections = uint16_t(std::atoi(m.c_str()));
      } else if (args[i] == "--description" && i + 1 < args.size()) {
        description = args[++i];
      } else if (args[i] == "--password-file" && i + 1 < args.size()) {
        // Only the file's name is noted here. The file or standard input is read after the loop,
        // so a wrong option is reported without using up a line.
        password_file = args[++i];
      } else if (i == 2 && args[i].rfind("--", 0) != 0) {
        // A bare word right after the name is taken for a password typed on the command line and
        // gets its own message instead of the general usage.
        return PasswordOnCommandLine();
      } else {
        return Usage(), 2;
      }
    }
    std::string password;
    if (!ReadNewPassword(password_file, password)) return 2;
    client.AddUser(args[1], password, description, administrator, max_connections);
  } else if (command == "set-password") {
    if (!need(1)) return Usage(), 2;
    std::string password_file;
    // Four entries name a password file and two mean standard input. Three are either a bare word,
    // refused as a password, or an option without its value, which gets the usage.
    if (args.size() == 4 && args[2] == "--password-file") {
      password_file = args[3];
    } else if (args.size() == 3 && args[2].rfind("--", 0) != 0) {
      return PasswordOnCommandLine();
    } else if (args.size() != 2) {
      return Usage(), 2;
    }
    std::string password;
    if (!ReadNewPassword(password_file, password)) return 2;
    client.SetUserPassword(args[1], password);
  } else if (command == "delete-user") {
    if (!need(1)) return Usage(), 2;
    client.DeleteUser(args[1]);
  } else if (command == "databases") {
    for (const auto& name : client.GetDatabaseNames()) {
      const ConfigDatabaseInfo info = client.GetDatabase(name);
      std::printf("%s\t%s\t%s\n", name.c_str(), info.directory.c_str(), info.description.c_str());
    }
  } else if (command == "add-database") {
    if (!need(2)) return Usage(), 2;
    // The call takes the description before the folder, while the command line has the folder
    // first because the description is optional.
    client.AddDatabase(args[1], args.size() > 3 ? args[3] : std::string(), args[2]);
  } else if (command == "grant") {
    if (!need(3)) return Usage(), 2;
    // Parsed in full before the grant is sent, so one unknown word in the list means that nothing
    // changes on the server.
    AccessRightSet rights = 0;
    if (!ParseRights(args[3], rights)) {
      std::fprintf(stderr, "kvdb-admin: unknown rights '%s'\n", args[3].c_str());
      return 2;
    }
    client.GrantDatabaseRights(args[1], args[2], rights);
  } else if (command == "rights") {
    if (!need(1)) return Usage(), 2;
    for (const auto& user : client.GetDatabaseUserNames(args[1]))
      std::printf("%s\t%s\n", user.c_str(), RightsText(client.GetDatabaseUser(args[1], user)).c_str());
  } else if (command == "revoke") {
    if (!need(2)) return Usage(), 2;
    client.DeleteDatabaseUser(args[1], args[2]);
  } else if (command == "sessions") {
    // Empty fields get a placeholder, "-" for the user and "disconnected" for the current address,
    // so a blank column is not mistaken for a missing one. The last column still shows the last
    // known address.
    for (const auto& s : client.GetSessions())
      std::printf("%u\t%s\t%s\t%s\n", s.handle, s.user_name.empty() ? "-" : s.user_name.c_str(),
                  s.client_address.empty() ? "disconnected" : s.client_address.c_str(), s.last_client_address.c_str());
  } else if (command == "disconnect" || command == "remove") {
    // Both commands take a handle as printed in the first column of sessions, and differ only in
    // the call made.
    uint32_t handle = 0;
    if (!need(1) || !ParseHandle(args[1], handle)) return Usage(), 2;
    const bool found = command == "disconnect" ? client.DisconnectSession(handle) : client.RemoveSession(handle);
    // The command line was right but the session was not there, hence status 1 and not 2.
    if (!found) {
      std::fprintf(stderr, "kvdb-admin: no session %u\n", handle);
      return 1;
    }
  }
  // Reached when the command has run through; the early returns and exceptions above leave Run
  // before it.
  client.Logout();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Both handlers turn a failure into one line on standard error and status 1, so scripts can tell
  // it from the 2 of a wrong command line. The engine's error has its own handler because its code
  // and message are needed for the connection case.
  try {
    return Run(argc, argv);
  } catch (const EKVDBEngineError& e) {
    // A refused TLS connection says why (the certificate, the pin).
    if (e.ErrorCode() == KVDB_REMOTECONNECT && !e.ErrorMessage().empty())
      std::fprintf(stderr, "kvdb-admin: %s (%s)\n", e.what(), e.ErrorMessage().c_str());
    else
      std::fprintf(stderr, "kvdb-admin: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvdb-admin: %s\n", e.what());
    return 1;
  }
}

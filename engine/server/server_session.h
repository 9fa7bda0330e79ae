// A main-port (or administration-port) session of the database server: the
// client's engine session with everything it opened, its user, the
// connection now serving it, and its table of handles.
//
// Handles are ids in the session's own table, never object addresses: a
// number from a client is looked up there and nowhere else, so a handle of
// another session, a freed one or a made-up one names nothing and is answered
// with the invalid-request error.
//
// A session carries an unguessable token, handed out at connect; a reconnect
// must present it together with the session's handle.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"

namespace kvdb {

class TDataSession;
class TDataDirectory;
class TDataCursor;
class TQueryStatement;
class TServerThread;
class TFilter;
class TConfiguration;

using SessionToken = std::array<uint8_t, 16>;

// A database opened by the session: the engine's folder and the user's
// rights on it, fixed when it was opened.
struct SessionDatabase {
  TDataDirectory* folder = nullptr;
  uint32_t rights = 0;
  // Entered for an SQL result the client did not open: the client cannot close it.
  bool borrowed = false;
  // Reached by its name in the configuration: a right taken from the user
  // there since is gone for this session too (a right given since counts
  // from the next opening).
  bool configured = false;
  // The rights of `user` now: those it was opened with, less any the
  // configuration has taken since.
  uint32_t RightsNow(const TConfiguration& config, const std::string& user) const;
  // The configuration's rights of a configured database as last read, and
  // the configuration's generation they were read at.
  mutable uint32_t configured_rights = 0;
  mutable uint64_t configured_rights_generation = 0;
};

// A cursor made by the session in one of its databases; the database's
// folder owns it and frees it when the database is closed.
struct ServerCursor {
  TDataCursor* cursor = nullptr;
  uint32_t database = 0;
  // An SQL statement's result: the statement frees it, never the client.
  bool borrowed = false;
};

// An SQL statement made by the session in one of its databases; the folder
// owns it. Its SELECT result has entries of its own in the cursor table (and
// in the database table when the client did not open the result's database).
struct ServerStatement {
  TQueryStatement* statement = nullptr;
  uint32_t database = 0;
  uint32_t result_cursor = 0;
  uint32_t result_database = 0;
};

// A filter added to one of the session's cursors. The cursor owns it: a
// filter is used only after it is found in its cursor's list again.
struct ServerFilter {
  TFilter* filter = nullptr;
  uint32_t cursor = 0;
};

// A table of ids for one kind of object of one session. Ids start at 1 and
// are never reused while the session lives.
template <class T>
class SessionHandleTable {
 public:
  uint32_t Add(T value) {
    const uint32_t id = next_++;
    entries_[id] = std::move(value);
    return id;
  }
  T* Find(uint32_t id) {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
  }
  void Remove(uint32_t id) { entries_.erase(id); }
  std::map<uint32_t, T>& Entries() { return entries_; }

 private:
  uint32_t next_ = 1;
  std::map<uint32_t, T> entries_;
};

// The last reply of a session, kept so that a request the client resends
// after a reconnect is answered from it instead of being run twice.
struct KeptReply {
  bool valid = false;
  uint16_t request_code = 0;
  uint16_t reply_code = 0;
  std::vector<uint8_t> payload;
};

class TServerSession {
 public:
  TServerSession(uint32_t handle, const SessionToken& token, bool admin)
      : handle_(handle), token_(token), admin_(admin) {}
  TServerSession(const TServerSession&) = delete;
  TServerSession& operator=(const TServerSession&) = delete;

  uint32_t Handle() const { return handle_; }
  const SessionToken& Token() const { return token_; }
  bool Admin() const { return admin_; }

  // The engine session (main port only); owned by the engine's list.
  TDataSession* EngineSession() const { return engine_session_; }
  void SetEngineSession(TDataSession* s) { engine_session_ = s; }

  // Written by the server object under its session lock.
  std::string user_name;
  std::string client_address;
  std::string last_client_address;
  std::string client_identity;
  uint32_t client_thread = 0;
  bool encrypted = false;
  double created = 0;
  std::chrono::steady_clock::time_point last_connection_change = std::chrono::steady_clock::now();
  TServerThread* thread = nullptr;
  ServerUserData user_data;
  // Set by the administration port's remove: the connection's end frees the
  // session instead of keeping it for a reconnect.
  bool remove_requested = false;

  bool LoggedIn() const { return !user_name.empty(); }

  // Used only by the connection thread that serves the session.
  SessionHandleTable<SessionDatabase> databases;
  SessionHandleTable<ServerCursor> cursors;
  SessionHandleTable<ServerFilter> filters;
  SessionHandleTable<ServerStatement> statements;
  // Requests received that carry a reply (ping, connect, reconnect, logout
  // and callback answers excepted), and the reply to the last of them.
  uint64_t requests_received = 0;
  KeptReply kept_reply;
  // Set by a reconnect whose client says its interrupted request reached us:
  // the next request of that code is answered from kept_reply.
  bool replay_pending = false;
  // The folder name of the session's in-memory database.
  std::string MemoryFolder() const;

 private:
  uint32_t handle_;
  SessionToken token_;
  bool admin_;
  TDataSession* engine_session_ = nullptr;
};

}  // namespace kvdb

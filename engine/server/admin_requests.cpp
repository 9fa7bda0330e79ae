// The administration port's requests: users, databases and procedures with
// the rights of users on them, scheduled events, settings and address lists,
// the application's log, the main listener, and the main-port sessions.
//
// Only administrators log in on this port, so every request here is an
// administrator's. Each configuration request runs as one configuration
// operation under the configuration lock: it either changes what it names and
// saves, or raises and leaves the configuration as it was.
#include <algorithm>
#include <chrono>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/os_services.h"
#include "engine/core/request_names.h"
#include "engine/server/admin_items.h"
#include "engine/server/data_server.h"
#include "engine/server/server_session.h"
#include "engine/server/server_thread.h"

namespace kvdb {

namespace {

// Clients from this version on carry max_connections as an extra last item when they add, modify
// or get a user. For an older one, say 40899, the item must be neither read nor written: adding
// and modifying take kDefaultUserMaxConnections, and the reply to getting a user ends after the
// administrator flag.
constexpr int64_t kMaxConnectionsItemVersion = 40900;
// The floor for connection_timeout in MODIFYCONFIG: a request for 10 is stored as 60, one for 300
// stays 300.
constexpr uint16_t kLowestConnectionTimeout = 60;

// Every text of a request lands in a field of 255 characters.
std::string Field(std::string text) {
  // Too long a text is cut silently, not refused: 300 characters become the first 255. Names are
  // cut before every lookup as well, so an overlong name finds the entry that was added under its
  // cut form.
  if (text.size() > kConfigTextMax) text.resize(kConfigTextMax);
  return text;
}

// Names no configured database may take: the in-memory database and the
// folder of remote query results.
bool ReservedDatabaseName(std::string_view name) {
  // Case does not matter, so "MEMORY" is refused as well as "Memory". An empty name counts as
  // reserved, which spares ADDDB a separate test.
  return name.empty() || SameNameIgnoringCase(name, "Memory") || SameNameIgnoringCase(name, "Remote_Query");
}

void FieldEach(std::vector<std::string>& list) {
  for (auto& p : list) p = Field(p);
}

}  // namespace

// Dispatches in two stages. Configuration requests are served and return inside the locked block;
// a code the first switch does not list leaves it through default, the lock is released, and the
// second switch serves it or answers it as invalid. Items are read in the order the client wrote
// them and the reply's items are written in the order it reads them, so moving a read or a write
// changes the protocol. Failures leave by RaiseError, while success is reply code 0 with whatever
// items were written.
void TServerThread::HandleAdminRequest(uint16_t code, ItemReader& in, ReplyMessage& reply) {
  TConfiguration& config = server_.Configuration();
  // The logged-in administrator, in whose name the lists of databases and procedures are asked
  // for.
  const std::string user = session_->user_name;
  reply.code = 0;
  reply.items.Clear();
  ItemWriter& out = reply.items;
  {
    // Checks and change of one request belong together.
    std::lock_guard<std::recursive_mutex> config_lock(config.Lock());

    switch (code) {
      // Accepted with an empty reply; its items, if there are some, are not read.
      case REQUEST_SESSIONPARAMS: return;

      // ---- users ----
      case REQUEST_GETUSERNAMES: {
        std::vector<std::string> names;
        config.GetUserNames(names);
        out.Names(names);
        return;
      }
      case REQUEST_ADDUSER:
      case REQUEST_MODIFYUSER: {
        const std::string name = Field(in.Text());
        const std::string password = Field(in.Text());
        const std::string description = Field(in.Text());
        const bool administrator = in.U8() != 0;
        uint16_t max_connections = kDefaultUserMaxConnections;
        if (client_version_ >= kMaxConnectionsItemVersion) max_connections = in.U16();
        if (code == REQUEST_ADDUSER) {
          // An empty name is tested here for adding alone; when modifying, it goes to ModifyUser
          // like other names, and a false result is reported as an unknown user.
          if (name.empty()) RaiseError(KVDB_REMOTEINVUSER, {.user = name});
          if (!config.AddUser(name, password, max_connections, administrator, description))
            RaiseError(KVDB_REMOTEDUPUSER, {.user = name});
        } else if (!config.ModifyUser(name, password, max_connections, administrator, description)) {
          RaiseError(KVDB_REMOTENOUSER, {.user = name});
        }
        // An administrator's change of a user lifts a lock its failed logins set.
        server_.UnlockAccount(name);
        return;
      }
      case REQUEST_DELETEUSER: {
        const std::string name = Field(in.Text());
        // The delete comes first, so an unknown user raises before a session is touched.
        if (!config.DeleteUser(name)) RaiseError(KVDB_REMOTENOUSER, {.user = name});
        // What the user logged in to ends with the user.
        server_.RemoveSessionsOfUser(name);
        return;
      }
      case REQUEST_GETUSER: {
        const std::string name = Field(in.Text());
        ConfigUserInfo info;
        if (!config.GetUser(name, info)) RaiseError(KVDB_REMOTENOUSER, {.user = name});
        // The empty text keeps the password's place, so the reply has the order in which ADDUSER
        // sends its items after the name.
        out.Text("");  // passwords are kept as hashes and never handed out
        out.Text(info.description);
        out.U8(info.administrator ? 1 : 0);
        if (client_version_ >= kMaxConnectionsItemVersion) out.U16(info.max_connections);
        return;
      }

      // ---- databases and their users ----
      case REQUEST_GETDBNAMES: {
        std::vector<std::string> names;
        config.GetDatabaseNames(user, false, names);
        out.Names(names);
        return;
      }
      case REQUEST_ADDDB:
      case REQUEST_MODIFYDB: {
        const std::string name = Field(in.Text());
        // Reserved names are refused for adding only, before the remaining items are read.
        if (code == REQUEST_ADDDB && ReservedDatabaseName(name)) RaiseError(KVDB_REMOTEINVDB, {.database = name});
        const std::string description = Field(in.Text());
        const std::string directory = Field(in.Text());
        // Set by the configuration call to tell a bad directory from a bad name, since both come
        // back as false.
        bool invalid_directory = false;
        const bool ok = code == REQUEST_ADDDB ? config.AddDatabase(name, description, directory, invalid_directory)
                                              : config.ModifyDatabase(name, description, directory, invalid_directory);
        if (!ok) {
          // The directory is tested first; without that, a bad directory would be reported as a
          // duplicate when adding or as a missing database when modifying. It shares its error
          // code with a reserved name.
          if (invalid_directory) RaiseError(KVDB_REMOTEINVDB, {.database = name});
          RaiseError(code == REQUEST_ADDDB ? KVDB_REMOTEDUPDB : KVDB_REMOTENODB, {.database = name});
        }
        return;
      }
      case REQUEST_DELETEDB: {
        const std::string name = Field(in.Text());
        if (!config.DeleteDatabase(name)) RaiseError(KVDB_REMOTENODB, {.database = name});
        return;
      }
      case REQUEST_GETDB: {
        const std::string name = Field(in.Text());
        ConfigDatabaseInfo info;
        if (!config.GetDatabase(name, info)) RaiseError(KVDB_REMOTENODB, {.database = name});
        out.Text(info.description);
        out.Text(info.directory);
        return;
      }
      case REQUEST_GETDBUSERNAMES: {
        const std::string name = Field(in.Text());
        std::vector<std::string> names;
        if (!config.GetDatabaseUserNames(name, names)) RaiseError(KVDB_REMOTENODB, {.database = name});
        out.Names(names);
        return;
      }
      case REQUEST_ADDDBUSER:
      case REQUEST_MODIFYDBUSER:
      case REQUEST_DELETEDBUSER:
      case REQUEST_GETDBUSER: {
        const std::string database = Field(in.Text());
        const std::string name = Field(in.Text());
        if (code == REQUEST_ADDDBUSER && name.empty())
          RaiseError(KVDB_REMOTEINVDBUSER, {.database = database, .user = name});
        // Only adding and modifying send a rights item. Deleting and getting send just the
        // database and the user, so reading a U32 for them would run past their items.
        const AccessRightSet rights =
            (code == REQUEST_ADDDBUSER || code == REQUEST_MODIFYDBUSER) ? AccessRightSet(in.U32()) : 0;
        ConfigDatabaseInfo info;
        // The info itself is not used: the call proves that the database exists, so that a wrong
        // database name is not reported as a missing user.
        if (!config.GetDatabase(database, info)) RaiseError(KVDB_REMOTENODB, {.database = database});
        AccessRightSet present = 0;
        const bool exists = config.GetDatabaseUser(database, name, present);
        if (code == REQUEST_ADDDBUSER) {
          // An existing user is caught before AddDatabaseUser is called; a false result from that
          // call is reported as a duplicate too.
          if (exists || !config.AddDatabaseUser(database, name, rights))
            RaiseError(KVDB_REMOTEDUPDBUSER, {.database = database, .user = name});
          return;
        }
        // Modifying, deleting and getting all need the user to be there. The configuration lock is
        // held from this lookup through the change, which is why the results of the calls below
        // are not looked at.
        if (!exists) RaiseError(KVDB_REMOTENODBUSER, {.database = database, .user = name});
        if (code == REQUEST_MODIFYDBUSER)
          config.ModifyDatabaseUser(database, name, rights);
        else if (code == REQUEST_DELETEDBUSER)
          config.DeleteDatabaseUser(database, name);
        else
          out.I32(int32_t(present));
        return;
      }

      // ---- procedures and their users ----
      case REQUEST_GETPROCNAMES: {
        std::vector<std::string> names;
        config.GetProcedureNames(user, true, names);
        out.Names(names);
        return;
      }
      case REQUEST_ADDPROC:
      case REQUEST_MODIFYPROC: {
        const std::string name = Field(in.Text());
        const std::string description = Field(in.Text());
        if (code == REQUEST_ADDPROC) {
          // An empty name gets an error of its own when adding; a false result from AddProcedure
          // is reported as a procedure that exists already.
          if (name.empty()) RaiseError(kProcedureInvalidError, {.procedure = name});
          if (!config.AddProcedure(name, description)) RaiseError(kProcedureExistsError, {.procedure = name});
        } else if (!config.ModifyProcedure(name, description)) {
          RaiseError(kProcedureUnknownError, {.procedure = name});
        }
        return;
      }
      case REQUEST_DELETEPROC: {
        const std::string name = Field(in.Text());
        if (!config.DeleteProcedure(name)) RaiseError(kProcedureUnknownError, {.procedure = name});
        return;
      }
      case REQUEST_GETPROC: {
        const std::string name = Field(in.Text());
        std::string description;
        if (!config.GetProcedure(name, description)) RaiseError(kProcedureUnknownError, {.procedure = name});
        out.Text(description);
        return;
      }
      case REQUEST_GETPROCUSERNAMES: {
        const std::string name = Field(in.Text());
        std::vector<std::string> names;
        if (!config.GetProcedureUserNames(name, names)) RaiseError(kProcedureUnknownError, {.procedure = name});
        out.Names(names);
        return;
      }
      case REQUEST_ADDPROCUSER:
      case REQUEST_MODIFYPROCUSER:
      case REQUEST_DELETEPROCUSER:
      case REQUEST_GETPROCUSER: {
        const std::string procedure = Field(in.Text());
        const std::string name = Field(in.Text());
        if (code == REQUEST_ADDPROCUSER && name.empty())
          RaiseError(kProcedureUserInvalidError, {.user = name, .procedure = procedure});
        // As with database users, the rights item is there only when adding or modifying.
        const uint32_t rights = (code == REQUEST_ADDPROCUSER || code == REQUEST_MODIFYPROCUSER) ? in.U32() : 0;
        std::string description;
        // The description is fetched just to prove that the procedure exists, so its absence is
        // reported ahead of a missing user.
        if (!config.GetProcedure(procedure, description)) RaiseError(kProcedureUnknownError, {.procedure = procedure});
        uint32_t present = 0;
        const bool exists = config.GetProcedureUser(procedure, name, present);
        if (code == REQUEST_ADDPROCUSER) {
          if (exists || !config.AddProcedureUser(procedure, name, rights))
            RaiseError(kProcedureUserExistsError, {.user = name, .procedure = procedure});
          return;
        }
        if (!exists) RaiseError(kProcedureUserUnknownError, {.user = name, .procedure = procedure});
        if (code == REQUEST_MODIFYPROCUSER)
          config.ModifyProcedureUser(procedure, name, rights);
        else if (code == REQUEST_DELETEPROCUSER)
          config.DeleteProcedureUser(procedure, name);
        else
          out.I32(int32_t(present));
        return;
      }

      // ---- scheduled events ----
      case REQUEST_GETEVENTNAMES: {
        std::vector<std::string> names;
        config.GetEventNames(names);
        out.Names(names);
        return;
      }
      case REQUEST_ADDEVENT:
      case REQUEST_MODIFYEVENT: {
        const std::string name = Field(in.Text());
        ConfigEventInfo event = ReadEventItems(in);
        // ReadEventItems takes the description at full length, so the cut to 255 characters is
        // made here.
        event.description = Field(event.description);
        if (code == REQUEST_ADDEVENT) {
          if (name.empty()) RaiseError(kEventInvalidError, {.event = name});
          if (!config.AddEvent(name, event)) RaiseError(kEventExistsError, {.event = name});
        } else if (name.empty() || !config.ModifyEvent(name, event)) {
          RaiseError(kEventUnknownError, {.event = name});
        }
        return;
      }
      case REQUEST_DELETEEVENT: {
        const std::string name = Field(in.Text());
        if (!config.DeleteEvent(name)) RaiseError(kEventUnknownError, {.event = name});
        return;
      }
      case REQUEST_GETEVENT: {
        const std::string name = Field(in.Text());
        ConfigEventInfo e;
        if (!config.GetEvent(name, e)) RaiseError(kEventUnknownError, {.event = name});
        WriteEventItems(out, e);
        // The last run follows the shared event items in this reply alone, so a client reads it
        // after ReadEventItems; requests that add or modify an event do not carry it.
        out.F64(e.last_run);
        return;
      }

      // ---- settings and address lists ----
      case REQUEST_MODIFYCONFIG: {
        // The request carries the complete settings and both lists, not just what changed, and
        // SetSettings receives them all. A client that wants to change one value has to send the
        // others back as they were.
        ConfigSettings s = ReadSettingsItems(in);
        s.connection_timeout = std::max<uint16_t>(s.connection_timeout, kLowestConnectionTimeout);
        s.temp_directory = Field(s.temp_directory);
        FieldEach(s.allow_list);
        FieldEach(s.block_list);
        // The reaper reads its interval from the configuration at every turn.
        config.SetSettings(s);
        return;
      }
      case REQUEST_GETCONFIG: {
        WriteSettingsItems(out, config.GetSettings());
        return;
      }

      // Not a configuration request: leaving the block releases the lock before the second switch.
      default: break;
    }
  }

  // The rest needs no configuration lock; session and log locks are never
  // taken inside it.
  switch (code) {
    case REQUEST_GETLOGCOUNT: out.I32(server_.GetLogCount()); return;
    case REQUEST_GETLOGRECORD: {
      const TLogRecordBytes record = server_.GetLogRecord(in.I32());
      out.Bytes(record.data(), record.size());
      return;
    }
    case REQUEST_GETSERVERNAME: out.Text(server_.ServerName()); return;
    case REQUEST_GETSERVERDESC: out.Text(server_.ServerDescription()); return;
    case REQUEST_STARTSERVER: server_.StartServer(); return;
    case REQUEST_STOPSERVER: server_.StopServer(); return;
    case REQUEST_GETUPTIME: out.I64(server_.GetUptime()); return;
    case REQUEST_GETMEMORYUSAGE: out.F64(0); return;
    case REQUEST_GETMAINPORT: out.I32(server_.MainPort()); return;
    case REQUEST_GETADMINPORT: out.I32(server_.AdminPort()); return;
    case REQUEST_GETMAINADDRESS: out.Text(server_.MainAddress()); return;
    case REQUEST_GETADMINADDRESS: out.Text(server_.AdminAddress()); return;
    case REQUEST_GETSESSIONS: out.I32(int32_t(server_.GetSessionCount())); return;
    case REQUEST_GETCONNECTEDSESSIONS: out.I32(int32_t(server_.GetConnectedSessionCount())); return;
    case REQUEST_GETSESSIONINFO: {
      const int32_t number = in.I32();
      AdminSessionInfo info;
      // Session numbers start at 1. The signed test must come before the cast, which would turn -1
      // into 4294967295. For a number without a session the reply is a single 0 byte with no
      // record after it.
      if (number < 1 || !server_.GetSessionInfo(uint32_t(number), info)) {
        out.U8(0);
        return;
      }
      out.U8(1);
      WriteSessionItems(out, info);
      return;
    }
    // An unknown handle is an answer of 0, not an error, here and for REMOVESESSION.
    case REQUEST_DISCONNECTSESSION: out.U8(server_.DisconnectSessionByHandle(in.U32()) ? 1 : 0); return;
    case REQUEST_REMOVESESSION: out.U8(server_.RemoveSessionByHandle(in.U32()) ? 1 : 0); return;
    case REQUEST_GETDATETIME: out.F64(GetLocalNow()); return;
    case REQUEST_GETUTCDATETIME: out.F64(GetUTCNow()); return;
    default:
      // Every database request of the main port, and what this port does
      // not serve.
      InvalidRequest(reply);
      return;
  }
}

// ---------------------------------------------------------------------------
// What the server object does for the administration port

int32_t TDataServer::GetLogCount() {
  // The lock covers this one call. By the time a client asks for a record by number, the count it
  // was given may be out of date.
  std::lock_guard<std::mutex> lock(log_lock_);
  return engine_.DoServerLogCount();
}

TLogRecordBytes TDataServer::GetLogRecord(int32_t number) {
  // Cleared first, so bytes the engine does not fill go to the client as zeros.
  TLogRecordBytes record{};
  std::lock_guard<std::mutex> lock(log_lock_);
  engine_.DoServerLogRecord(number, record);
  return record;
}

// Uptime in whole seconds, or -1 while the server is stopped. Times are in days, so half a day
// gives 0.5 * 86400 = 43200. A local clock set back to before the start gives 0, which keeps -1
// unambiguous.
int64_t TDataServer::GetUptime() {
  if (stopped_.load()) return -1;
  const double days = GetLocalNow() - start_time_;
  return days <= 0 ? 0 : int64_t(days * 86400.0);
}

std::string TDataServer::MainAddress() const {
  return main_.address == "*" || main_.address == "0.0.0.0" ? "" : main_.address;
}

std::string TDataServer::AdminAddress() const {
  return admin_.address == "*" || admin_.address == "0.0.0.0" ? "" : admin_.address;
}

// Finds a session by its position among the main-port sessions, counted from 1 in list order;
// administration sessions are passed over without being counted. With an administration session, A
// and B in the list, number 2 is B. Positions shift when an earlier session is removed, so later
// requests name a session by the handle returned here. On false, info is left untouched.
bool TDataServer::GetSessionInfo(uint32_t number, AdminSessionInfo& info) {
  // Both clocks are read side by side, before waiting for the lock, so that they stand for the
  // same moment in the conversion below.
  const double now = GetLocalNow();
  const auto steady_now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(session_lock_);
  uint32_t n = 0;
  for (const auto& s : sessions_) {
    if (s->Admin()) continue;
    if (++n != number) continue;
    info.handle = s->Handle();
    info.created = s->created;
    const double since_ms =
        double(std::chrono::duration_cast<std::chrono::milliseconds>(steady_now - s->last_connection_change).count());
    // The change was stamped with the steady clock, which has no calendar date, so its age is
    // subtracted from the local time. A change 6 hours ago is 21600000 ms, or 0.25 day before now.
    // Setting the system clock in between does not distort the age.
    info.last_connection_change = now - since_ms / 86400000.0;
    info.user_name = s->user_name;
    info.client_address = s->client_address;
    info.encrypted = s->encrypted;
    info.last_client_address = s->last_client_address;
    return true;
  }
  return false;
}

// Closes the connection but keeps the session in the list. True means the session exists, even if
// it was already disconnected and there was nothing to close.
bool TDataServer::DisconnectSessionByHandle(uint32_t handle) {
  std::lock_guard<std::mutex> lock(session_lock_);
  for (const auto& s : sessions_) {
    // The handle of an administration session is treated as unknown, so this request cannot cut
    // one off.
    if (s->Admin() || s->Handle() != handle) continue;
    // The thread pointer is cleared under this lock before its object goes,
    // so closing it here is safe; its serving thread then ends the
    // connection and gives the user's connection back.
    if (s->thread != nullptr) s->thread->CloseConnection();
    return true;
  }
  return false;
}

// Removes a main-port session in one of two ways. A connected one is only marked and its
// connection closed, so true can come back before the session is gone. A disconnected one is taken
// out of the list here and freed once the lock is released.
bool TDataServer::RemoveSessionByHandle(uint32_t handle) {
  // Declared outside the locked block so that the session outlives it and FreeSession runs without
  // the session lock.
  std::unique_ptr<TServerSession> freed;
  {
    std::lock_guard<std::mutex> lock(session_lock_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const std::unique_ptr<TServerSession>& s) {
      return !s->Admin() && s->Handle() == handle;
    });
    if (it == sessions_.end()) return false;
    TServerSession& s = **it;
    if (s.thread != nullptr) {
      // A request may be running on it: its connection's thread frees it.
      s.remove_requested = true;
      s.thread->CloseConnection();
      return true;
    }
    // Disconnected: its user's connection was given back when it ended.
    freed = std::move(*it);
    sessions_.erase(it);
  }
  FreeSession(std::move(freed), true, "Internal error removing session [");
  return true;
}

// Ends the user's logged-in main-port sessions, matching the name without regard to case.
void TDataServer::RemoveSessionsOfUser(const std::string& user) {
  // Handles are collected first and removed afterwards, because RemoveSessionByHandle takes the
  // same non-recursive lock and may erase from the list being walked. A session that disappears in
  // between is simply not found, and the result is ignored.
  std::vector<uint32_t> handles;
  {
    std::lock_guard<std::mutex> lock(session_lock_);
    for (const auto& s : sessions_)
      if (!s->Admin() && s->LoggedIn() && SameNameIgnoringCase(s->user_name, user)) handles.push_back(s->Handle());
  }
  for (uint32_t handle : handles) RemoveSessionByHandle(handle);
}

}  // namespace kvdb

// The administration port's client (see admin_client.h).
#include "engine/server/admin_client.h"

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"
#include "engine/server/admin_items.h"

namespace kvdb {

namespace {

// Turns each administration call into one request over a single TRemoteSession. A method hands its
// arguments to Send or Ask, which write them through the Put overload picked by each argument's
// type, so the order and the C++ types of the arguments set the request's layout. Send drops the
// answer, while Ask wraps it in a Reply from which the method reads the items in sequence. A few
// methods, such as SetUserPassword, GrantDatabaseRights and GetSessions, are built from several
// such exchanges.
void Put(ItemWriter& w, const std::string& text) { w.Text(text); }
// A literal would otherwise turn silently into a flag.
void Put(ItemWriter& w, const char* text) = delete;
void Put(ItemWriter& w, bool flag) { w.U8(flag ? 1 : 0); }
// The argument's type sets the width sent: max_connections, a uint16_t, must stay one to land here
// and not in a 32-bit overload.
void Put(ItemWriter& w, uint16_t v) { w.U16(v); }
void Put(ItemWriter& w, int32_t v) { w.I32(v); }
void Put(ItemWriter& w, uint32_t v) { w.U32(v); }
void Put(ItemWriter& w, const ConfigEventInfo& event) { WriteEventItems(w, event); }
void Put(ItemWriter& w, const ConfigSettings& settings) { WriteSettingsItems(w, settings); }

}  // namespace

// A reply's payload with a reader over it; the reader points into the payload
// it is kept beside, so the two never part.
class TAdminClient::Reply {
 public:
  explicit Reply(std::vector<uint8_t> payload) : payload_(std::move(payload)), in_(payload_) {}
  // A copied reader would still point into the other object's payload. Deleting the copy also
  // leaves no move; Ask can return a Reply all the same because C++17 builds it directly in the
  // caller's place.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // In Ask(...)->Names() the Reply is a temporary that lives to the end of the full expression, so
  // what is read must be kept by value.
  ItemReader* operator->() { return &in_; }
  ItemReader& In() { return in_; }

 private:
  // Must stay declared before in_: members are initialised in this order, and in_ is built over
  // payload_.
  std::vector<uint8_t> payload_;
  ItemReader in_;
};

template <typename... Items>
void TAdminClient::Send(uint16_t code, const Items&... items) {
  // Without items, as for StartServer, the fold below expands to nothing and the request carries
  // only its code.
  ItemWriter w;
  (Put(w, items), ...);
  remote_->Request(code, w);
}

template <typename... Items>
TAdminClient::Reply TAdminClient::Ask(uint16_t code, const Items&... items) {
  ItemWriter w;
  (Put(w, items), ...);
  return Reply(remote_->Request(code, w));
}

TAdminClient::TAdminClient(RemoteSettings settings) {
  // Overrides the caller's choice, and has to come before the settings are moved into the session.
  settings.encryption = true;
  remote_ = std::make_unique<TRemoteSession>(nullptr, std::move(settings));
}

TAdminClient::~TAdminClient() {
  // An exception leaving a destructor would end the program, so failures are swallowed here. A
  // caller that needs to know whether the logout worked calls Logout beforehand.
  try {
    if (remote_->LoggedIn())
      remote_->Logout();
    else
      remote_->Disconnect();
  } catch (...) {
  }
}

void TAdminClient::Open() { remote_->Open(); }

void TAdminClient::Logout() { remote_->Logout(); }

// ---- users ----

std::vector<std::string> TAdminClient::GetUserNames() { return Ask(REQUEST_GETUSERNAMES)->Names(); }

void TAdminClient::AddUser(const std::string& name, const std::string& password, const std::string& description,
                           bool administrator, uint16_t max_connections) {
  Send(REQUEST_ADDUSER, name, password, description, administrator, max_connections);
}

// Sends the same five items as AddUser. Only the password has a "keep" form, so a caller changing
// one field passes the present values of the others, as SetUserPassword does.
void TAdminClient::ModifyUser(const std::string& name, const std::string& password, const std::string& description,
                              bool administrator, uint16_t max_connections) {
  Send(REQUEST_MODIFYUSER, name, password, description, administrator, max_connections);
}

void TAdminClient::DeleteUser(const std::string& name) { Send(REQUEST_DELETEUSER, name); }

ConfigUserInfo TAdminClient::GetUser(const std::string& name) {
  Reply reply = Ask(REQUEST_GETUSER, name);
  ItemReader& in = reply.In();
  ConfigUserInfo info;
  info.password = in.Text();
  info.description = in.Text();
  info.administrator = in.U8() != 0;
  // The limit is optional in the reply: when the items end after the administrator flag, the new
  // info's own value stays.
  if (!in.AtEnd()) info.max_connections = in.U16();
  return info;
}

void TAdminClient::SetUserPassword(const std::string& name, const std::string& password) {
  // ModifyUser takes an empty password as "keep the present one", so without this check the call
  // would succeed and change nothing.
  if (password.empty()) RaiseError(KVDB_REMOTEINVLOGIN, {.user = name});
  const ConfigUserInfo info = GetUser(name);
  ModifyUser(name, password, info.description, info.administrator, info.max_connections);
}

// ---- databases ----

std::vector<std::string> TAdminClient::GetDatabaseNames() { return Ask(REQUEST_GETDBNAMES)->Names(); }

void TAdminClient::AddDatabase(const std::string& name, const std::string& description, const std::string& directory) {
  Send(REQUEST_ADDDB, name, description, directory);
}

void TAdminClient::ModifyDatabase(const std::string& name, const std::string& description,
                                  const std::string& directory) {
  Send(REQUEST_MODIFYDB, name, description, directory);
}

void TAdminClient::DeleteDatabase(const std::string& name) { Send(REQUEST_DELETEDB, name); }

ConfigDatabaseInfo TAdminClient::GetDatabase(const std::string& name) {
  Reply reply = Ask(REQUEST_GETDB, name);
  ConfigDatabaseInfo info;
  // Read in the order in which AddDatabase sends them: description, then directory.
  info.description = reply->Text();
  info.directory = reply->Text();
  return info;
}

std::vector<std::string> TAdminClient::GetDatabaseUserNames(const std::string& database) {
  return Ask(REQUEST_GETDBUSERNAMES, database)->Names();
}

void TAdminClient::AddDatabaseUser(const std::string& database, const std::string& user, AccessRightSet rights) {
  Send(REQUEST_ADDDBUSER, database, user, rights);
}

void TAdminClient::ModifyDatabaseUser(const std::string& database, const std::string& user, AccessRightSet rights) {
  Send(REQUEST_MODIFYDBUSER, database, user, rights);
}

void TAdminClient::DeleteDatabaseUser(const std::string& database, const std::string& user) {
  Send(REQUEST_DELETEDBUSER, database, user);
}

AccessRightSet TAdminClient::GetDatabaseUser(const std::string& database, const std::string& user) {
  return AccessRightSet(Ask(REQUEST_GETDBUSER, database, user)->U32());
}

void TAdminClient::GrantDatabaseRights(const std::string& database, const std::string& user, AccessRightSet rights) {
  try {
    AddDatabaseUser(database, user, rights);
  } catch (const EKVDBEngineError& e) {
    // Only the duplicate-entry error means the user already has rights here and leads to the
    // change; other errors go on to the caller unaltered. An existing entry therefore costs two
    // exchanges, a new one only one.
    if (e.ErrorCode() != KVDB_REMOTEDUPDBUSER) throw;
    ModifyDatabaseUser(database, user, rights);
  }
}

// ---- procedures ----

std::vector<std::string> TAdminClient::GetProcedureNames() { return Ask(REQUEST_GETPROCNAMES)->Names(); }

void TAdminClient::AddProcedure(const std::string& name, const std::string& description) {
  Send(REQUEST_ADDPROC, name, description);
}

void TAdminClient::ModifyProcedure(const std::string& name, const std::string& description) {
  Send(REQUEST_MODIFYPROC, name, description);
}

void TAdminClient::DeleteProcedure(const std::string& name) { Send(REQUEST_DELETEPROC, name); }

std::string TAdminClient::GetProcedure(const std::string& name) { return Ask(REQUEST_GETPROC, name)->Text(); }

std::vector<std::string> TAdminClient::GetProcedureUserNames(const std::string& procedure) {
  return Ask(REQUEST_GETPROCUSERNAMES, procedure)->Names();
}

void TAdminClient::AddProcedureUser(const std::string& procedure, const std::string& user, uint32_t rights) {
  Send(REQUEST_ADDPROCUSER, procedure, user, rights);
}

void TAdminClient::ModifyProcedureUser(const std::string& procedure, const std::string& user, uint32_t rights) {
  Send(REQUEST_MODIFYPROCUSER, procedure, user, rights);
}

void TAdminClient::DeleteProcedureUser(const std::string& procedure, const std::string& user) {
  Send(REQUEST_DELETEPROCUSER, procedure, user);
}

uint32_t TAdminClient::GetProcedureUser(const std::string& procedure, const std::string& user) {
  return Ask(REQUEST_GETPROCUSER, procedure, user)->U32();
}

// ---- events ----

std::vector<std::string> TAdminClient::GetEventNames() { return Ask(REQUEST_GETEVENTNAMES)->Names(); }

void TAdminClient::AddEvent(const std::string& name, const ConfigEventInfo& event) {
  Send(REQUEST_ADDEVENT, name, event);
}

void TAdminClient::ModifyEvent(const std::string& name, const ConfigEventInfo& event) {
  Send(REQUEST_MODIFYEVENT, name, event);
}

void TAdminClient::DeleteEvent(const std::string& name) { Send(REQUEST_DELETEEVENT, name); }

ConfigEventInfo TAdminClient::GetEvent(const std::string& name) {
  Reply reply = Ask(REQUEST_GETEVENT, name);
  ConfigEventInfo e = ReadEventItems(reply.In());
  // The last run follows the event's own items in the reply, so it can be read only after
  // ReadEventItems.
  e.last_run = reply->F64();
  return e;
}

// ---- settings, log, server ----

ConfigSettings TAdminClient::GetSettings() { return ReadSettingsItems(Ask(REQUEST_GETCONFIG).In()); }

// Sends the settings as a whole; to change one, start from what GetSettings returns.
void TAdminClient::SetSettings(const ConfigSettings& s) { Send(REQUEST_MODIFYCONFIG, s); }

int32_t TAdminClient::GetLogCount() { return Ask(REQUEST_GETLOGCOUNT)->I32(); }

TLogRecordBytes TAdminClient::GetLogRecord(int32_t number) {
  TLogRecordBytes record{};
  // Copies the record as raw bytes, as many as the array holds; decoding them is left to the
  // caller.
  Ask(REQUEST_GETLOGRECORD, number)->Fixed(record.data(), record.size());
  return record;
}

std::string TAdminClient::GetServerName() { return Ask(REQUEST_GETSERVERNAME)->Text(); }

std::string TAdminClient::GetServerDescription() { return Ask(REQUEST_GETSERVERDESC)->Text(); }

void TAdminClient::StartServer() { Send(REQUEST_STARTSERVER); }

void TAdminClient::StopServer() { Send(REQUEST_STOPSERVER); }

int64_t TAdminClient::GetUptime() { return Ask(REQUEST_GETUPTIME)->I64(); }

int32_t TAdminClient::GetMainPort() { return Ask(REQUEST_GETMAINPORT)->I32(); }

int32_t TAdminClient::GetAdminPort() { return Ask(REQUEST_GETADMINPORT)->I32(); }

std::string TAdminClient::GetMainAddress() { return Ask(REQUEST_GETMAINADDRESS)->Text(); }

std::string TAdminClient::GetAdminAddress() { return Ask(REQUEST_GETADMINADDRESS)->Text(); }

double TAdminClient::GetServerDateTime() { return Ask(REQUEST_GETDATETIME)->F64(); }

double TAdminClient::GetServerUTCDateTime() { return Ask(REQUEST_GETUTCDATETIME)->F64(); }

// ---- sessions ----

int32_t TAdminClient::GetSessionCount() { return Ask(REQUEST_GETSESSIONS)->I32(); }

int32_t TAdminClient::GetConnectedSessionCount() { return Ask(REQUEST_GETCONNECTEDSESSIONS)->I32(); }

bool TAdminClient::GetSessionInfo(int32_t number, AdminSessionInfo& info) {
  Reply reply = Ask(REQUEST_GETSESSIONINFO, number);
  // The first byte tells whether the session exists. On zero the method returns before reading
  // further, and info keeps what the caller had in it.
  if (reply->U8() == 0) return false;
  info = ReadSessionItems(reply.In());
  return true;
}

std::vector<AdminSessionInfo> TAdminClient::GetSessions() {
  std::vector<AdminSessionInfo> list;
  // Bounded by the count read first: sessions may come and go meanwhile.
  const int32_t count = GetSessionCount();
  // Numbers start at 1, and each session takes its own exchange. If the count was 3 and one
  // session has ended since, number 3 is refused and the list holds two.
  for (int32_t n = 1; n <= count; ++n) {
    AdminSessionInfo info;
    if (!GetSessionInfo(n, info)) break;
    list.push_back(std::move(info));
  }
  return list;
}

// Takes the session's handle, not the 1-based number that GetSessionInfo uses. A zero byte in the
// reply comes back as false, whereas a failed request raises an engine error.
bool TAdminClient::DisconnectSession(uint32_t handle) { return Ask(REQUEST_DISCONNECTSESSION, handle)->U8() != 0; }

bool TAdminClient::RemoveSession(uint32_t handle) { return Ask(REQUEST_REMOVESESSION, handle)->U8() != 0; }

}  // namespace kvdb

// The administration port's client (see admin_client.h).
#include "engine/server/admin_client.h"

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/request_names.h"

namespace kvdb {

namespace {

void WriteEventItems(ItemWriter& w, const ConfigEventInfo& e) {
  w.Text(e.description);
  w.U8(e.run_kind);
  w.F64(e.start_date);
  w.F64(e.end_date);
  w.F64(e.start_time);
  w.F64(e.end_time);
  w.U16(e.interval);
  w.Bytes(e.day_flags.data(), e.day_flags.size());
  w.U8(e.day_of_month);
  w.U8(e.weekday);
  w.Bytes(e.month_flags.data(), e.month_flags.size());
}

}  // namespace

TAdminClient::TAdminClient(RemoteSettings settings) {
  settings.encryption = true;
  remote_ = std::make_unique<TRemoteSession>(nullptr, std::move(settings));
}

TAdminClient::~TAdminClient() {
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

std::vector<uint8_t> TAdminClient::Request(uint16_t code, const ItemWriter& items) {
  return remote_->Request(code, items);
}

std::vector<std::string> TAdminClient::NamesOf(uint16_t code, const std::string* argument) {
  ItemWriter w;
  if (argument != nullptr) w.Text(*argument);
  std::vector<uint8_t> payload = Request(code, w);
  ItemReader in(payload);
  return in.Names();
}

// ---- users ----

std::vector<std::string> TAdminClient::GetUserNames() { return NamesOf(REQUEST_GETUSERNAMES); }

void TAdminClient::AddUser(const std::string& name, const std::string& password, const std::string& description,
                           bool administrator, uint16_t max_connections) {
  ItemWriter w;
  w.Text(name);
  w.Text(password);
  w.Text(description);
  w.U8(administrator ? 1 : 0);
  w.U16(max_connections);
  Request(REQUEST_ADDUSER, w);
}

void TAdminClient::ModifyUser(const std::string& name, const std::string& password, const std::string& description,
                              bool administrator, uint16_t max_connections) {
  ItemWriter w;
  w.Text(name);
  w.Text(password);
  w.Text(description);
  w.U8(administrator ? 1 : 0);
  w.U16(max_connections);
  Request(REQUEST_MODIFYUSER, w);
}

void TAdminClient::DeleteUser(const std::string& name) {
  ItemWriter w;
  w.Text(name);
  Request(REQUEST_DELETEUSER, w);
}

ConfigUserInfo TAdminClient::GetUser(const std::string& name) {
  ItemWriter w;
  w.Text(name);
  std::vector<uint8_t> payload = Request(REQUEST_GETUSER, w);
  ItemReader in(payload);
  ConfigUserInfo info;
  info.password = in.Text();
  info.description = in.Text();
  info.administrator = in.U8() != 0;
  if (!in.AtEnd()) info.max_connections = in.U16();
  return info;
}

void TAdminClient::SetUserPassword(const std::string& name, const std::string& password) {
  if (password.empty()) RaiseError(KVDB_REMOTEINVLOGIN, {.user = name});
  const ConfigUserInfo info = GetUser(name);
  ModifyUser(name, password, info.description, info.administrator, info.max_connections);
}

// ---- databases ----

std::vector<std::string> TAdminClient::GetDatabaseNames() { return NamesOf(REQUEST_GETDBNAMES); }

void TAdminClient::AddDatabase(const std::string& name, const std::string& description, const std::string& directory) {
  ItemWriter w;
  w.Text(name);
  w.Text(description);
  w.Text(directory);
  Request(REQUEST_ADDDB, w);
}

void TAdminClient::ModifyDatabase(const std::string& name, const std::string& description,
                                  const std::string& directory) {
  ItemWriter w;
  w.Text(name);
  w.Text(description);
  w.Text(directory);
  Request(REQUEST_MODIFYDB, w);
}

void TAdminClient::DeleteDatabase(const std::string& name) {
  ItemWriter w;
  w.Text(name);
  Request(REQUEST_DELETEDB, w);
}

ConfigDatabaseInfo TAdminClient::GetDatabase(const std::string& name) {
  ItemWriter w;
  w.Text(name);
  std::vector<uint8_t> payload = Request(REQUEST_GETDB, w);
  ItemReader in(payload);
  ConfigDatabaseInfo info;
  info.description = in.Text();
  info.directory = in.Text();
  return info;
}

std::vector<std::string> TAdminClient::GetDatabaseUserNames(const std::string& database) {
  return NamesOf(REQUEST_GETDBUSERNAMES, &database);
}

void TAdminClient::AddDatabaseUser(const std::string& database, const std::string& user, AccessRightSet rights) {
  ItemWriter w;
  w.Text(database);
  w.Text(user);
  w.U32(rights);
  Request(REQUEST_ADDDBUSER, w);
}

void TAdminClient::ModifyDatabaseUser(const std::string& database, const std::string& user, AccessRightSet rights) {
  ItemWriter w;
  w.Text(database);
  w.Text(user);
  w.U32(rights);
  Request(REQUEST_MODIFYDBUSER, w);
}

void TAdminClient::DeleteDatabaseUser(const std::string& database, const std::string& user) {
  ItemWriter w;
  w.Text(database);
  w.Text(user);
  Request(REQUEST_DELETEDBUSER, w);
}

AccessRightSet TAdminClient::GetDatabaseUser(const std::string& database, const std::string& user) {
  ItemWriter w;
  w.Text(database);
  w.Text(user);
  std::vector<uint8_t> payload = Request(REQUEST_GETDBUSER, w);
  ItemReader in(payload);
  return AccessRightSet(in.U32());
}

void TAdminClient::GrantDatabaseRights(const std::string& database, const std::string& user, AccessRightSet rights) {
  try {
    AddDatabaseUser(database, user, rights);
  } catch (const EKVDBEngineError& e) {
    if (e.ErrorCode() != KVDB_REMOTEDUPDBUSER) throw;
    ModifyDatabaseUser(database, user, rights);
  }
}

// ---- procedures ----

std::vector<std::string> TAdminClient::GetProcedureNames() { return NamesOf(REQUEST_GETPROCNAMES); }

void TAdminClient::AddProcedure(const std::string& name, const std::string& description) {
  ItemWriter w;
  w.Text(name);
  w.Text(description);
  Request(REQUEST_ADDPROC, w);
}

void TAdminClient::ModifyProcedure(const std::string& name, const std::string& description) {
  ItemWriter w;
  w.Text(name);
  w.Text(description);
  Request(REQUEST_MODIFYPROC, w);
}

void TAdminClient::DeleteProcedure(const std::string& name) {
  ItemWriter w;
  w.Text(name);
  Request(REQUEST_DELETEPROC, w);
}

std::string TAdminClient::GetProcedure(const std::string& name) {
  ItemWriter w;
  w.Text(name);
  std::vector<uint8_t> payload = Request(REQUEST_GETPROC, w);
  ItemReader in(payload);
  return in.Text();
}

std::vector<std::string> TAdminClient::GetProcedureUserNames(const std::string& procedure) {
  return NamesOf(REQUEST_GETPROCUSERNAMES, &procedure);
}

void TAdminClient::AddProcedureUser(const std::string& procedure, const std::string& user, uint32_t rights) {
  ItemWriter w;
  w.Text(procedure);
  w.Text(user);
  w.U32(rights);
  Request(REQUEST_ADDPROCUSER, w);
}

void TAdminClient::ModifyProcedureUser(const std::string& procedure, const std::string& user, uint32_t rights) {
  ItemWriter w;
  w.Text(procedure);
  w.Text(user);
  w.U32(rights);
  Request(REQUEST_MODIFYPROCUSER, w);
}

void TAdminClient::DeleteProcedureUser(const std::string& procedure, const std::string& user) {
  ItemWriter w;
  w.Text(procedure);
  w.Text(user);
  Request(REQUEST_DELETEPROCUSER, w);
}

uint32_t TAdminClient::GetProcedureUser(const std::string& procedure, const std::string& user) {
  ItemWriter w;
  w.Text(procedure);
  w.Text(user);
  std::vector<uint8_t> payload = Request(REQUEST_GETPROCUSER, w);
  ItemReader in(payload);
  return in.U32();
}

// ---- events ----

std::vector<std::string> TAdminClient::GetEventNames() { return NamesOf(REQUEST_GETEVENTNAMES); }

void TAdminClient::AddEvent(const std::string& name, const ConfigEventInfo& event) {
  ItemWriter w;
  w.Text(name);
  WriteEventItems(w, event);
  Request(REQUEST_ADDEVENT, w);
}

void TAdminClient::ModifyEvent(const std::string& name, const ConfigEventInfo& event) {
  ItemWriter w;
  w.Text(name);
  WriteEventItems(w, event);
  Request(REQUEST_MODIFYEVENT, w);
}

void TAdminClient::DeleteEvent(const std::string& name) {
  ItemWriter w;
  w.Text(name);
  Request(REQUEST_DELETEEVENT, w);
}

ConfigEventInfo TAdminClient::GetEvent(const std::string& name) {
  ItemWriter w;
  w.Text(name);
  std::vector<uint8_t> payload = Request(REQUEST_GETEVENT, w);
  ItemReader in(payload);
  ConfigEventInfo e;
  e.description = in.Text();
  e.run_kind = in.U8();
  e.start_date = in.F64();
  e.end_date = in.F64();
  e.start_time = in.F64();
  e.end_time = in.F64();
  e.interval = in.U16();
  in.Fixed(e.day_flags.data(), e.day_flags.size());
  e.day_of_month = in.U8();
  e.weekday = in.U8();
  in.Fixed(e.month_flags.data(), e.month_flags.size());
  e.last_run = in.F64();
  return e;
}

// ---- settings, log, server ----

ConfigSettings TAdminClient::GetSettings() {
  std::vector<uint8_t> payload = Request(REQUEST_GETCONFIG);
  ItemReader in(payload);
  ConfigSettings s;
  s.logins_disabled = in.U8() != 0;
  s.max_connections = in.U16();
  s.connection_timeout = in.U16();
  s.reaper_interval = in.U16();
  s.dead_session_expiry = in.U16();
  s.dead_sessions_kept = in.U16();
  s.temp_directory = in.Text();
  s.allow_list = in.Names();
  s.block_list = in.Names();
  return s;
}

void TAdminClient::SetSettings(const ConfigSettings& s) {
  ItemWriter w;
  w.U8(s.logins_disabled ? 1 : 0);
  w.U16(s.max_connections);
  w.U16(s.connection_timeout);
  w.U16(s.reaper_interval);
  w.U16(s.dead_session_expiry);
  w.U16(s.dead_sessions_kept);
  w.Text(s.temp_directory);
  w.Names(s.allow_list);
  w.Names(s.block_list);
  Request(REQUEST_MODIFYCONFIG, w);
}

int32_t TAdminClient::GetLogCount() {
  std::vector<uint8_t> payload = Request(REQUEST_GETLOGCOUNT);
  ItemReader in(payload);
  return in.I32();
}

TLogRecordBytes TAdminClient::GetLogRecord(int32_t number) {
  ItemWriter w;
  w.I32(number);
  std::vector<uint8_t> payload = Request(REQUEST_GETLOGRECORD, w);
  ItemReader in(payload);
  TLogRecordBytes record{};
  in.Fixed(record.data(), record.size());
  return record;
}

std::string TAdminClient::GetServerName() {
  std::vector<uint8_t> payload = Request(REQUEST_GETSERVERNAME);
  ItemReader in(payload);
  return in.Text();
}

std::string TAdminClient::GetServerDescription() {
  std::vector<uint8_t> payload = Request(REQUEST_GETSERVERDESC);
  ItemReader in(payload);
  return in.Text();
}

void TAdminClient::StartServer() { Request(REQUEST_STARTSERVER); }

void TAdminClient::StopServer() { Request(REQUEST_STOPSERVER); }

int64_t TAdminClient::GetUptime() {
  std::vector<uint8_t> payload = Request(REQUEST_GETUPTIME);
  ItemReader in(payload);
  return in.I64();
}

int32_t TAdminClient::GetMainPort() {
  std::vector<uint8_t> payload = Request(REQUEST_GETMAINPORT);
  ItemReader in(payload);
  return in.I32();
}

int32_t TAdminClient::GetAdminPort() {
  std::vector<uint8_t> payload = Request(REQUEST_GETADMINPORT);
  ItemReader in(payload);
  return in.I32();
}

std::string TAdminClient::GetMainAddress() {
  std::vector<uint8_t> payload = Request(REQUEST_GETMAINADDRESS);
  ItemReader in(payload);
  return in.Text();
}

std::string TAdminClient::GetAdminAddress() {
  std::vector<uint8_t> payload = Request(REQUEST_GETADMINADDRESS);
  ItemReader in(payload);
  return in.Text();
}

double TAdminClient::GetServerDateTime() {
  std::vector<uint8_t> payload = Request(REQUEST_GETDATETIME);
  ItemReader in(payload);
  return in.F64();
}

double TAdminClient::GetServerUTCDateTime() {
  std::vector<uint8_t> payload = Request(REQUEST_GETUTCDATETIME);
  ItemReader in(payload);
  return in.F64();
}

// ---- sessions ----

int32_t TAdminClient::GetSessionCount() {
  std::vector<uint8_t> payload = Request(REQUEST_GETSESSIONS);
  ItemReader in(payload);
  return in.I32();
}

int32_t TAdminClient::GetConnectedSessionCount() {
  std::vector<uint8_t> payload = Request(REQUEST_GETCONNECTEDSESSIONS);
  ItemReader in(payload);
  return in.I32();
}

bool TAdminClient::GetSessionInfo(int32_t number, AdminSessionInfo& info) {
  ItemWriter w;
  w.I32(number);
  std::vector<uint8_t> payload = Request(REQUEST_GETSESSIONINFO, w);
  ItemReader in(payload);
  if (in.U8() == 0) return false;
  info.handle = in.U32();
  info.created = in.F64();
  info.last_connection_change = in.F64();
  info.user_name = in.Text();
  info.client_address = in.Text();
  info.encrypted = in.U8() != 0;
  info.last_client_address = in.Text();
  return true;
}

std::vector<AdminSessionInfo> TAdminClient::GetSessions() {
  std::vector<AdminSessionInfo> list;
  // Bounded by the count read first: sessions may come and go meanwhile.
  const int32_t count = GetSessionCount();
  for (int32_t n = 1; n <= count; ++n) {
    AdminSessionInfo info;
    if (!GetSessionInfo(n, info)) break;
    list.push_back(std::move(info));
  }
  return list;
}

bool TAdminClient::DisconnectSession(uint32_t handle) {
  ItemWriter w;
  w.U32(handle);
  std::vector<uint8_t> payload = Request(REQUEST_DISCONNECTSESSION, w);
  ItemReader in(payload);
  return in.U8() != 0;
}

bool TAdminClient::RemoveSession(uint32_t handle) {
  ItemWriter w;
  w.U32(handle);
  std::vector<uint8_t> payload = Request(REQUEST_REMOVESESSION, w);
  ItemReader in(payload);
  return in.U8() != 0;
}

}  // namespace kvdb

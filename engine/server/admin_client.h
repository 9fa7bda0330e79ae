// The client of the database server's administration port: connects (always
// encrypted, as the port demands), logs in as an administrator and issues the
// administration requests, each as one exchange whose failure is raised as the
// server's engine error.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/server/configuration.h"
#include "engine/server/data_server.h"
#include "engine/storage/remote_session.h"

namespace kvdb {

class TAdminClient {
 public:
  // The settings' port is the administration port; encryption is switched on.
  explicit TAdminClient(RemoteSettings settings);
  ~TAdminClient();
  TAdminClient(const TAdminClient&) = delete;
  TAdminClient& operator=(const TAdminClient&) = delete;

  void Open();
  void Logout();
  // The underlying connection, for requests this class does not name.
  TRemoteSession& Connection() { return *remote_; }

  // ---- users ----
  std::vector<std::string> GetUserNames();
  void AddUser(const std::string& name, const std::string& password, const std::string& description, bool administrator,
               uint16_t max_connections = kDefaultUserMaxConnections);
  // An empty password keeps the present one.
  void ModifyUser(const std::string& name, const std::string& password, const std::string& description,
                  bool administrator, uint16_t max_connections = kDefaultUserMaxConnections);
  void DeleteUser(const std::string& name);
  ConfigUserInfo GetUser(const std::string& name);
  // Sets the password and keeps the rest of the user as it is.
  void SetUserPassword(const std::string& name, const std::string& password);

  // ---- databases and rights ----
  std::vector<std::string> GetDatabaseNames();
  void AddDatabase(const std::string& name, const std::string& description, const std::string& directory);
  void ModifyDatabase(const std::string& name, const std::string& description, const std::string& directory);
  void DeleteDatabase(const std::string& name);
  ConfigDatabaseInfo GetDatabase(const std::string& name);
  std::vector<std::string> GetDatabaseUserNames(const std::string& database);
  void AddDatabaseUser(const std::string& database, const std::string& user, AccessRightSet rights);
  void ModifyDatabaseUser(const std::string& database, const std::string& user, AccessRightSet rights);
  void DeleteDatabaseUser(const std::string& database, const std::string& user);
  AccessRightSet GetDatabaseUser(const std::string& database, const std::string& user);
  // Adds the entry, or changes its rights when it exists.
  void GrantDatabaseRights(const std::string& database, const std::string& user, AccessRightSet rights);

  // ---- procedures and rights ----
  std::vector<std::string> GetProcedureNames();
  void AddProcedure(const std::string& name, const std::string& description);
  void ModifyProcedure(const std::string& name, const std::string& description);
  void DeleteProcedure(const std::string& name);
  std::string GetProcedure(const std::string& name);
  std::vector<std::string> GetProcedureUserNames(const std::string& procedure);
  void AddProcedureUser(const std::string& procedure, const std::string& user, uint32_t rights);
  void ModifyProcedureUser(const std::string& procedure, const std::string& user, uint32_t rights);
  void DeleteProcedureUser(const std::string& procedure, const std::string& user);
  uint32_t GetProcedureUser(const std::string& procedure, const std::string& user);

  // ---- events ----
  std::vector<std::string> GetEventNames();
  void AddEvent(const std::string& name, const ConfigEventInfo& event);
  void ModifyEvent(const std::string& name, const ConfigEventInfo& event);
  void DeleteEvent(const std::string& name);
  // With the last run; the running flag is not sent.
  ConfigEventInfo GetEvent(const std::string& name);

  // ---- settings, log, listener, server ----
  ConfigSettings GetSettings();
  void SetSettings(const ConfigSettings& settings);
  int32_t GetLogCount();
  TLogRecordBytes GetLogRecord(int32_t number);
  std::string GetServerName();
  std::string GetServerDescription();
  void StartServer();
  void StopServer();
  int64_t GetUptime();
  int32_t GetMainPort();
  int32_t GetAdminPort();
  std::string GetMainAddress();
  std::string GetAdminAddress();
  double GetServerDateTime();
  double GetServerUTCDateTime();

  // ---- main-port sessions ----
  int32_t GetSessionCount();
  int32_t GetConnectedSessionCount();
  // The number-th session, from 1; false past the last.
  bool GetSessionInfo(int32_t number, AdminSessionInfo& info);
  std::vector<AdminSessionInfo> GetSessions();
  bool DisconnectSession(uint32_t handle);
  bool RemoveSession(uint32_t handle);

 private:
  class Reply;
  // One exchange whose request carries `items` in order (texts, flags as one
  // byte, and numbers at their own width).
  template <typename... Items>
  void Send(uint16_t code, const Items&... items);
  // The same, handing back the reply to read.
  template <typename... Items>
  Reply Ask(uint16_t code, const Items&... items);

  std::unique_ptr<TRemoteSession> remote_;
};

}  // namespace kvdb

// TKVDBDatabase: one database of a session (a folder, the in-memory database
// "Memory", or a database of a server) for the datasets of that session.
//
// While connected it holds the engine session's folder object, through which
// datasets open tables, and offers transactions, backup and restore. Kinds:
// placed by the program (it owns its folder object), temporary (made by a
// session for a name no component has; the session frees it) and attached
// (the wrapper of a folder the engine opened itself; the folder object owns
// the component, never the other way round).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base_objects.h"
#include "engine/storage/data_directory.h"
#include "platform/db/connection.h"

namespace kvdb {

class TKVDBSession;
class TKVDBParams;
class TKVDBQuery;

class TKVDBDatabase : public db::TCustomConnection, public AttachedComponent {
 public:
  using SteppedProgressEvent = std::function<void(TKVDBDatabase&, const std::string& step, uint16_t percent)>;
  using LogEvent = std::function<void(TKVDBDatabase&, const std::string& message)>;

  // Bound to `session`, or to the default session when none is given.
  explicit TKVDBDatabase(TKVDBSession* session = nullptr, const void* owner = nullptr);
  ~TKVDBDatabase() override;
  TKVDBDatabase(const TKVDBDatabase&) = delete;
  TKVDBDatabase& operator=(const TKVDBDatabase&) = delete;

  // The wrapper of a folder the engine opened itself, made on first need,
  // owned by the folder object and bound to its session's wrapper.
  static TKVDBDatabase* ForEngineFolder(TDataDirectory& folder);

  TKVDBSession* Session() const { return session_; }
  TDataDirectory* Directory() const { return folder_; }
  bool Temporary() const { return temporary_; }
  bool Attached() const { return attached_; }
  int UseCount() const { return use_count_; }
  const void* Owner() const { return owner_; }

  // ---- properties ----
  static constexpr std::string_view kEngineVersion = "4.25 Build 5";
  std::string EngineVersion() const { return std::string(kEngineVersion); }
  void SetEngineVersion(std::string_view) {}
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(std::string_view name);
  const std::string& DirectoryName() const { return directory_; }
  void SetDirectoryName(std::string_view folder);
  const std::string& RemoteDatabase() const { return remote_database_; }
  void SetRemoteDatabase(std::string_view name);
  bool KeepConnection() const { return keep_connection_; }
  void SetKeepConnection(bool on);
  bool KeepTablesOpen() const { return keep_tables_open_; }
  void SetKeepTablesOpen(bool on);
  std::string SessionName() const;
  void SetSessionName(std::string_view name);

  SteppedProgressEvent OnBackupProgress, OnRestoreProgress;
  LogEvent OnBackupLog, OnRestoreLog;

  // ---- checks ----
  void CheckConnected() const;     // "Cannot perform this operation on a closed database"
  void CheckDisconnected() const;  // "Cannot perform this operation on an open database"
  void CheckDatabaseName() const;  // "Database name is missing"
  void ValidateSession(bool activate);

  // ---- transactions ----
  void StartTransaction(const std::vector<std::string>& tables = {});
  void Commit(bool force_flush = true);
  void Rollback();
  bool InTransaction() const;

  // ---- backup and restore ----
  // A failure raises the engine's error; with the events unassigned the
  // engine reports neither progress nor log lines.
  bool Backup(std::string_view backup_file, std::string_view description, uint8_t compression_level,
              const std::vector<std::string>& tables);
  bool Restore(std::string_view backup_file, const std::vector<std::string>& tables);

  // ---- SQL ----
  // Runs SQL text on this database through `query` (or a query of its own,
  // freed afterwards), with `params` given to its parameters; the number of
  // rows the statements affected. Named parameters find their markers by
  // name; a list whose names the text does not hold is taken in marker order.
  int32_t ExecuteSQL(std::string_view sql, const TKVDBParams* params = nullptr, TKVDBQuery* query = nullptr);

  // Holds `folder` without owning it (the engine's wrappers).
  void AttachDirectory(TDataDirectory* folder);

 protected:
  void DoConnect() override;
  void DoDisconnect() override;
  bool GetConnected() const override { return folder_ != nullptr; }

 private:
  friend class TKVDBSession;
  void CheckDuplicateName(const std::string& name);
  void BindTo(TKVDBSession* session);
  // The session's notification that it goes away.
  void SessionRemoved();

  TKVDBSession* session_ = nullptr;
  const void* owner_;
  TDataDirectory* folder_ = nullptr;
  int use_count_ = 0;
  bool temporary_ = false;
  bool attached_ = false;
  bool destroying_ = false;
  std::string database_name_;
  std::string directory_;
  std::string remote_database_;
  std::string session_name_;
  bool keep_connection_ = true;
  bool keep_tables_open_ = false;
};

}  // namespace kvdb

// TKVDBEngine: the one engine component of a process.
//
// Programs configure, start and stop the engine through it. It owns the engine
// core object (TDataEngine), the declarations of custom functions, the
// registry of every session component and the events through which the engine
// calls back into the program. Its properties carry the engine settings with
// their defaults and checks; most reach the core at once, the lock file name
// and the server settings when the engine starts.
//
// There is one component per process: GetEngineComponent() makes it on first
// use (as the components' unit initialization did), and a component "placed"
// by a program (NewInstance) is that same object; a third instance is refused.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/kvdb_function_adapter.h"
#include "engine/core/data_engine.h"

namespace kvdb {

class TKVDBEngine;
class TKVDBSession;
class TKVDBDatabase;
class TKVDBRecord;

enum TEngineType : uint8_t { etClient = 0, etServer = 1 };

// What the engine component needs of a session component (built later on top
// of this interface).
class SessionComponentBase {
 public:
  virtual ~SessionComponentBase() = default;
  virtual std::string SessionName() const = 0;
  virtual void SetActive(bool active) = 0;
  // A wrapper of an engine session the engine made: that engine session is
  // its one owner, so the component registry never frees it.
  virtual bool Attached() const { return false; }
  // The engine component goes while this wrapper stays with its engine
  // session: it must not reach the component any more.
  virtual void EngineComponentGone() {}
};

// One declared custom function: name, result and argument types as engine
// data types and subtypes.
struct TKVDBFunction {
  struct Param {
    uint8_t data_type = 0;
    uint8_t sub_type = 0;
  };
  std::string Name;
  uint8_t ResultType = 0;
  uint8_t ResultSubType = 0;
  std::vector<Param> Params;
  bool operator==(const TKVDBFunction&) const = default;
};

// The component's collection of custom functions.
class TKVDBFunctions {
 public:
  const std::vector<TKVDBFunction>& Items() const { return items_; }
  size_t Count() const { return items_.size(); }
  // The first function whose name equals `name` ignoring case, or null.
  const TKVDBFunction* FindFunction(std::string_view name) const;
  // As FindFunction; a missing name raises "Function '%s' not found".
  const TKVDBFunction& FunctionByName(std::string_view name) const;
  // Builds the core's entries, in order; a function without a result type or
  // an argument without a data type raises the database error that names it,
  // and so do more functions or arguments than an entry or the table holds.
  void FillEngineTable(std::vector<CustomFunctionEntry>& table, size_t capacity) const;

 private:
  friend class TKVDBEngine;
  std::vector<TKVDBFunction> items_;
};

class TKVDBEngine {
 public:
  using NotifyEvent = std::function<void(TKVDBEngine& sender)>;

  // ---- the one instance ----
  // A further reference to the process's component (a component placed on a
  // data module). The process may hold its own plus one placed component;
  // a third raises "An engine component already exists".
  static TKVDBEngine* NewInstance();
  // Gives one reference back; the last one deactivates the engine, frees the
  // session components and the engine core.
  static void FreeInstance(TKVDBEngine* component);

  TDataEngine& Engine() { return *engine_; }

  // ---- loading from a stored configuration ----
  // Between BeginLoading and EndLoading refused assignments are not checked
  // and Active is only remembered; EndLoading applies it.
  void BeginLoading() { loading_ = true; }
  void EndLoading();
  bool Loading() const { return loading_; }

  // ---- Active ----
  bool Active() const { return engine_->Active(); }
  void SetActive(bool active);
  // Raises "Cannot perform this operation when the engine is active" when the
  // engine is active and the component is not loading.
  void CheckInactive() const;
  // Every default, Functions cleared and the engine events removed
  // (OnStartup and OnShutdown stay). Refused while the engine is active.
  void SetDefaults();

  // ---- properties ----
  static constexpr std::string_view kEngineVersion = "4.25 Build 5";
  std::string EngineVersion() const { return std::string(kEngineVersion); }
  void SetEngineVersion(std::string_view) {}  // read-only text that stored forms may carry

  TEngineType EngineType() const { return engine_type_; }
  void SetEngineType(TEngineType value);
  const std::string& EngineSignature() const { return engine_signature_; }
  void SetEngineSignature(std::string_view value);
  const TKVDBFunctions& Functions() const { return functions_; }
  // Refused while active, even when nothing would change.
  void SetFunctions(const std::vector<TKVDBFunction>& functions);
  void AddFunction(const TKVDBFunction& function);
  bool LargeFileSupport() const { return settings().LargeFileSupport; }
  void SetLargeFileSupport(bool value);
  bool FilterRecordCounts() const { return filter_record_counts_; }
  void SetFilterRecordCounts(bool value) { filter_record_counts_ = value; }
  const std::string& LockFileName() const { return lock_file_name_; }
  void SetLockFileName(std::string_view value);

  uint32_t MaxTableDataBufferSize() const { return settings().MaxTableDataBufferSize; }
  uint32_t MaxTableDataBufferCount() const { return settings().MaxTableDataBufferCount; }
  uint32_t MaxTableIndexBufferSize() const { return settings().MaxTableIndexBufferSize; }
  uint32_t MaxTableIndexBufferCount() const { return settings().MaxTableIndexBufferCount; }
  uint32_t MaxTableBlobBufferSize() const { return settings().MaxTableBlobBufferSize; }
  uint32_t MaxTableBlobBufferCount() const { return settings().MaxTableBlobBufferCount; }
  // Values below the minimum become the minimum.
  void SetMaxTableDataBufferSize(uint32_t value);    // at least 8192
  void SetMaxTableDataBufferCount(uint32_t value);   // at least 16
  void SetMaxTableIndexBufferSize(uint32_t value);   // at least 32768
  void SetMaxTableIndexBufferCount(uint32_t value);  // at least 8
  void SetMaxTableBlobBufferSize(uint32_t value);    // at least 8192
  void SetMaxTableBlobBufferCount(uint32_t value);   // at least 32

  // Extensions: a value without a leading "." gets one; an empty value leaves
  // the extension as it was (a table's three files must keep distinct names).
  const std::string& TableDataExtension() const { return settings().TableDataExtension; }
  const std::string& TableIndexExtension() const { return settings().TableIndexExtension; }
  const std::string& TableBlobExtension() const { return settings().TableBlobExtension; }
  const std::string& TableDataBackupExtension() const { return settings().TableDataBackupExtension; }
  const std::string& TableIndexBackupExtension() const { return settings().TableIndexBackupExtension; }
  const std::string& TableBlobBackupExtension() const { return settings().TableBlobBackupExtension; }
  const std::string& TableDataUpgradeExtension() const { return settings().TableDataUpgradeExtension; }
  const std::string& TableIndexUpgradeExtension() const { return settings().TableIndexUpgradeExtension; }
  const std::string& TableBlobUpgradeExtension() const { return settings().TableBlobUpgradeExtension; }
  const std::string& TableDataTempExtension() const { return settings().TableDataTempExtension; }
  const std::string& TableIndexTempExtension() const { return settings().TableIndexTempExtension; }
  const std::string& TableBlobTempExtension() const { return settings().TableBlobTempExtension; }
  void SetTableDataExtension(std::string_view value);
  void SetTableIndexExtension(std::string_view value);
  void SetTableBlobExtension(std::string_view value);
  void SetTableDataBackupExtension(std::string_view value);
  void SetTableIndexBackupExtension(std::string_view value);
  void SetTableBlobBackupExtension(std::string_view value);
  void SetTableDataUpgradeExtension(std::string_view value);
  void SetTableIndexUpgradeExtension(std::string_view value);
  void SetTableBlobUpgradeExtension(std::string_view value);
  void SetTableDataTempExtension(std::string_view value);
  void SetTableIndexTempExtension(std::string_view value);
  void SetTableBlobTempExtension(std::string_view value);

  bool CreateTempTablesInDatabase() const { return settings().CreateTempTablesInDatabase; }
  void SetCreateTempTablesInDatabase(bool value);
  uint8_t TableFilterIndexThreshhold() const { return settings().TableFilterIndexThreshhold; }
  // A value above 100 is ignored.
  void SetTableFilterIndexThreshhold(uint8_t value);
  uint16_t TableReadLockWaitTime() const { return settings().TableReadLockWaitTime; }
  uint32_t TableReadLockRetryCount() const { return settings().TableReadLockRetryCount; }
  uint16_t TableWriteLockWaitTime() const { return settings().TableWriteLockWaitTime; }
  uint32_t TableWriteLockRetryCount() const { return settings().TableWriteLockRetryCount; }
  uint16_t TableTransLockWaitTime() const { return settings().TableTransLockWaitTime; }
  uint32_t TableTransLockRetryCount() const { return settings().TableTransLockRetryCount; }
  void SetTableReadLockWaitTime(uint16_t value);
  void SetTableReadLockRetryCount(uint32_t value);
  void SetTableWriteLockWaitTime(uint16_t value);
  void SetTableWriteLockRetryCount(uint32_t value);
  void SetTableTransLockWaitTime(uint16_t value);
  void SetTableTransLockRetryCount(uint32_t value);
  uint16_t TableMaxReadLockCount() const { return settings().TableMaxReadLockCount; }
  // 0 is ignored.
  void SetTableMaxReadLockCount(uint16_t value);

  // Server settings, handed to the core when the engine starts.
  const ServerStartParams& ServerSettings() const { return server_; }
  void SetServerName(std::string_view value);
  void SetServerDescription(std::string_view value);
  void SetServerMainAddress(std::string_view value);
  void SetServerMainPort(int32_t value);
  void SetServerMainThreadCacheSize(int32_t value);
  void SetServerAdminAddress(std::string_view value);
  void SetServerAdminPort(int32_t value);
  void SetServerAdminThreadCacheSize(int32_t value);
  void SetServerEncryptedOnly(bool value);
  void SetServerEncryptionPassword(std::string_view value);
  void SetServerConfigFileName(std::string_view value);
  void SetServerConfigPassword(std::string_view value);
  // The server's TLS certificate and key (PEM files), and whether it may
  // listen beyond loopback without them.
  void SetServerTlsCertificateFile(std::string_view value);
  void SetServerTlsKeyFile(std::string_view value);
  void SetServerInsecure(bool value);

  // ---- events ----
  NotifyEvent OnStartup;
  NotifyEvent OnShutdown;

  // Cipher, compression, text-index and custom-function events install their
  // core hook when set and remove it when cleared, so the core falls back to
  // its built-in behaviour.
  using CryptoInitEvent = std::function<std::vector<uint8_t>(TKVDBEngine&, const uint8_t* key, uint32_t key_len)>;
  using CryptoBlockEvent = std::function<void(TKVDBEngine&, std::vector<uint8_t>& context, uint8_t* block8)>;
  using CryptoResetEvent = std::function<void(TKVDBEngine&, std::vector<uint8_t>& context)>;
  using CompressEvent =
      std::function<std::vector<uint8_t>(TKVDBEngine&, const uint8_t* in, size_t in_len, uint8_t level)>;
  using DecompressEvent = std::function<std::vector<uint8_t>(TKVDBEngine&, const uint8_t* in, size_t in_len)>;
  using TextIndexFilterEvent =
      std::function<void(TKVDBEngine&, std::string_view table, std::string_view field, std::string& text)>;
  using TextIndexTokenFilterEvent = std::function<void(TKVDBEngine&, std::string_view table, std::string_view field,
                                                       std::string_view token, bool& include)>;
  // OnCustomFunction: the function's name (upper case), its arguments as a
  // parameter list, and Result, which starts as NULL (kvdb_function_adapter.h).
  using CustomFunctionEvent = CustomFunctionHandler;
  void SetOnCryptoInit(CryptoInitEvent event);
  void SetOnEncryptBlock(CryptoBlockEvent event);
  void SetOnDecryptBlock(CryptoBlockEvent event);
  void SetOnCryptoReset(CryptoResetEvent event);
  void SetOnCompress(CompressEvent event);
  void SetOnDecompress(DecompressEvent event);
  void SetOnTextIndexFilter(TextIndexFilterEvent event);
  void SetOnTextIndexTokenFilter(TextIndexTokenFilterEvent event);
  void SetOnCustomFunction(CustomFunctionEvent event);
  bool HasOnCompress() const { return static_cast<bool>(on_compress_); }

  // ---- record triggers and record errors (kvdb_engine_events.cpp) ----
  // The core's handlers are installed once; they do nothing while the event
  // is unassigned. Handlers receive the wrapper components of the engine
  // session and database folder of the change and the record (TKVDBRecord)
  // over the engine's buffers; a before-trigger's record is in edit, and the
  // field values it sets are the ones stored. A trigger that raises anything
  // but an engine error fails the change with engine error 11314.
  using TriggerEvent = std::function<void(TKVDBEngine&, TKVDBSession& session, TKVDBDatabase& database,
                                          const std::string& table_name, TKVDBRecord& record)>;
  // `error` is the failure; `action` starts as daFail. daRetry runs the
  // change again with the record as the handler left it.
  using ErrorEvent =
      std::function<void(TKVDBEngine&, TKVDBSession& session, TKVDBDatabase& database, const std::string& table_name,
                         TKVDBRecord& record, const std::exception_ptr& error, TDataAction& action)>;
  TriggerEvent BeforeInsertTrigger, AfterInsertTrigger, BeforeUpdateTrigger, AfterUpdateTrigger, BeforeDeleteTrigger,
      AfterDeleteTrigger;
  ErrorEvent OnInsertError, OnUpdateError, OnDeleteError;

  // Server events (called only in server mode).
  std::function<void(TKVDBEngine&)> OnServerStart, OnServerStop;
  std::function<void(TKVDBEngine&, const TLogRecordBytes& record)> OnServerLogEvent;
  std::function<void(TKVDBEngine&, int32_t& count)> OnServerLogCount;
  std::function<void(TKVDBEngine&, int32_t number, TLogRecordBytes& record)> OnServerLogRecord;
  std::function<void(TKVDBEngine&, bool encrypted, std::string_view address, ServerUserData& user_data)>
      OnServerConnect;
  std::function<void(TKVDBEngine&, bool encrypted, std::string_view address, const ServerUserData& user_data)>
      OnServerReconnect;
  std::function<void(TKVDBEngine&, std::string_view user_name, const ServerUserData& user_data)> OnServerLogin;
  std::function<void(TKVDBEngine&, ServerUserData& user_data)> OnServerLogout;
  std::function<void(TKVDBEngine&, const ServerUserData& user_data, std::string_view last_address)> OnServerDisconnect;
  std::function<void(TKVDBEngine&, std::string_view event_name, bool& completed)> OnServerScheduledEvent;
  std::function<void(TKVDBEngine&, ServerProcedureCall& call)> OnServerProcedure;

  // ---- session components ----
  void AddSession(SessionComponentBase* session);
  void RemoveSession(SessionComponentBase* session);
  // Sets Active to false on every session, the last registered first.
  void DeactivateSessions();
  // Frees every session component, the last registered first; wrappers of
  // engine sessions are only dropped from the list (their engine session
  // frees them).
  void FreeSessions();
  // The registered sessions, in the order of registration.
  std::vector<SessionComponentBase*> Sessions();
  // An empty name answers the default session; otherwise the first session
  // whose name equals `name` ignoring case; null when none.
  SessionComponentBase* FindSession(std::string_view name);
  // As FindSession; a missing session raises "Session name '%s' is not valid".
  SessionComponentBase& GetSession(std::string_view name);
  void SetDefaultSession(SessionComponentBase* session) { default_session_ = session; }
  SessionComponentBase* DefaultSession() const { return default_session_; }
  size_t SessionCount();
  // The lowest automatic session number not in use, marked as used.
  int32_t AllocAutoSessionNumber();
  // Frees a number again; negative numbers are ignored.
  void ReleaseAutoSessionNumber(int32_t number);

 private:
  TKVDBEngine();
  ~TKVDBEngine();
  TKVDBEngine(const TKVDBEngine&) = delete;
  TKVDBEngine& operator=(const TKVDBEngine&) = delete;

  friend TKVDBEngine* GetEngineComponent();
  friend void FinalizeEngineComponent();

  const EngineSettings& settings() const { return engine_->Settings(); }
  EngineSettings& mutable_settings() { return engine_->MutableSettings(); }
  // Refuses the change while active; answers whether the value changes.
  template <class T, class U>
  bool Changes(const T& current, const U& value) {
    if (current == value) return false;
    CheckInactive();
    return true;
  }
  void SetExtension(std::string EngineSettings::*field, std::string_view value);
  void SetServerText(std::string ServerStartParams::*field, std::string_view value);
  void ApplyDefaults();
  void InstallCoreHandlers();
  void DoTrigger(const TriggerCall& call);
  // Whether the trigger event of this kind (TriggerKind) is assigned.
  bool TriggerAssigned(uint8_t kind) const;
  bool AnyTriggerAssigned() const;
  void DoRecordError(const RecordErrorCall& call, TDataAction& action);

  TDataEngine* engine_;
  TEngineType engine_type_ = etClient;
  std::string engine_signature_;
  TKVDBFunctions functions_;
  bool filter_record_counts_ = true;
  std::string lock_file_name_;
  ServerStartParams server_;
  bool loading_ = false;
  bool loaded_active_ = false;

  CryptoInitEvent on_crypto_init_;
  CryptoBlockEvent on_encrypt_block_, on_decrypt_block_;
  CryptoResetEvent on_crypto_reset_;
  CompressEvent on_compress_;
  DecompressEvent on_decompress_;
  TextIndexFilterEvent on_text_index_filter_;
  TextIndexTokenFilterEvent on_text_index_token_filter_;
  CustomFunctionEvent on_custom_function_;

  std::recursive_mutex sessions_lock_;
  std::vector<SessionComponentBase*> sessions_;
  std::vector<bool> auto_session_numbers_;
  SessionComponentBase* default_session_ = nullptr;
};

// The process's engine component, made on first use.
TKVDBEngine* GetEngineComponent();
// Frees the process's own reference to the component (the components' unit
// finalization); the component goes when no placed reference remains.
void FinalizeEngineComponent();
// The default session component ("Default") that sessions and databases fall
// back to; null until the session components set one.
SessionComponentBase* GetDefaultSession();

}  // namespace kvdb

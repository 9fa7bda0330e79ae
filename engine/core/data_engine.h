// TDataEngine: the single engine object of a process.
//
// It holds the engine settings, the limits and the byte-range lock layout
// fixed when the engine starts, the custom function table, the hooks through
// which the engine calls back into the application (cipher, compression,
// full-text filters, custom functions, triggers, record errors, server events),
// the list of sessions and the resources that live as long as the engine (the
// file registries). Every part of the engine reaches it through GetEngine().
//
// The core stands below the storage, the components and the server, so types
// of those layers appear here only by name; what the engine must do with them
// goes through the small routine tables and interfaces declared below.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/blowfish.h"
#include "engine/core/engine_error.h"
#include "engine/core/locales.h"
#include "engine/core/server_hooks.h"

namespace kvdb {

class TDataSession;       // engine/storage/data_session.h
class TDataDirectory;     // engine/storage/data_directory.h
class TDataCursor;        // engine/cursor
class TServerSession;     // engine/server
struct CompressionHooks;  // engine/core/compression.h
struct CharSet;           // engine/core/text_routines.h

// ---------------------------------------------------------------------------
// Settings

// Every engine setting with its default. The engine component copies its
// properties into these while the engine is inactive; everything else reads
// them without a lock.
struct EngineSettings {
  bool LargeFileSupport = false;
  std::string LockFileName = "kvdb.lck";
  uint32_t MaxTableDataBufferSize = 32768;
  uint32_t MaxTableDataBufferCount = 8192;
  uint32_t MaxTableIndexBufferSize = 65536;
  uint32_t MaxTableIndexBufferCount = 8192;
  uint32_t MaxTableBlobBufferSize = 32768;
  uint32_t MaxTableBlobBufferCount = 8192;
  // File extensions, each with its leading ".".
  std::string TableDataExtension = ".dat";
  std::string TableIndexExtension = ".idx";
  std::string TableBlobExtension = ".blb";
  std::string TableDataBackupExtension = ".dbk";
  std::string TableIndexBackupExtension = ".kvb";
  std::string TableBlobBackupExtension = ".bbk";
  std::string TableDataUpgradeExtension = ".dup";
  std::string TableIndexUpgradeExtension = ".iup";
  std::string TableBlobUpgradeExtension = ".bup";
  std::string TableDataTempExtension = ".dat";
  std::string TableIndexTempExtension = ".idx";
  std::string TableBlobTempExtension = ".blb";
  bool CreateTempTablesInDatabase = false;
  uint8_t TableFilterIndexThreshhold = 1;  // percent
  // Lock timings: waits in milliseconds between tries. The retry counts are
  // 32-bit so that the default of 32768 tries is really 32768 (a signed 16-bit
  // count would turn it into a negative number and no tries at all).
  uint16_t TableReadLockWaitTime = 3;
  uint32_t TableReadLockRetryCount = 32768;
  uint16_t TableWriteLockWaitTime = 3;
  uint32_t TableWriteLockRetryCount = 32768;
  uint16_t TableTransLockWaitTime = 3;
  uint32_t TableTransLockRetryCount = 32768;
  uint16_t TableMaxReadLockCount = 100;
  // Record-lock escalation: a transaction that holds more than this many
  // record locks of one table locks all its records at once instead, and the
  // single locks merge into that one until the transaction ends. 0 never
  // escalates. Each lock call walks every lock the file holds, so a
  // thousand single locks cost a transaction some ten milliseconds of system
  // time; a few hundred cost well under one.
  uint32_t RecordLockEscalationThreshold = 256;
  // Inside a transaction, the bytes of changed buffers each table file keeps
  // in memory (at least its cache size) before the oldest go to the
  // session's private spill file.
  uint32_t MaxTransactionBufferSize = 4u << 20;
};

// The default engine signature: the same fixed 10 characters in every program
// of the system, so that their table files, backups and messages match.
inline constexpr std::string_view kDefaultEngineSignature = "'KVDB4.25'";

// ---------------------------------------------------------------------------
// Limits and byte-range lock layout

// Fixed numbers of the layout.
inline constexpr uint64_t kLockDirectoryRegionSize = 65535;  // not 65536
inline constexpr uint32_t kLockTableSlots = 4096;
inline constexpr uint64_t kLockTableRegionSize = 65535;         // read and write alike
inline constexpr uint64_t kLockAllTablesWriteSpan = 268431360;  // 4096 * 65535
inline constexpr uint32_t kLockSemaphoreCount = 1024;

// A byte range [start, start + length).
struct LockRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const LockRange&) const = default;
};

// File-size and record limits and every lock region, all counted down from
// the lock top T so that locks never meet real data. Slots n and records r are
// 1-based, semaphores s run from 1 to 1024; callers keep them in range.
struct LockLayout {
  uint64_t lock_top = 0;  // T
  uint64_t max_file_size = 0;
  uint32_t max_record_count = 0;  // R
  uint64_t transaction_base = 0;  // D = T - 65535
  uint64_t table_base = 0;        // E = D - 4096
  uint64_t semaphore_base = 0;    // S = T - R

  static constexpr LockLayout For(bool large_file_support) {
    LockLayout l;
    l.lock_top = large_file_support ? 0x7FFFFFFFFFFFFFFFull : 0xFFFFFFFFull;
    l.max_file_size = large_file_support ? 128000000000ull : 4000000000ull;
    l.max_record_count = large_file_support ? 1000000000u : 200000000u;
    l.transaction_base = l.lock_top - kLockDirectoryRegionSize;
    l.table_base = l.transaction_base - kLockTableSlots;
    l.semaphore_base = l.lock_top - l.max_record_count;
    return l;
  }

  // Lock file: a reader takes one random byte of it, a writer all of it.
  constexpr LockRange DirectoryRegion() const {
    return {lock_top - kLockDirectoryRegionSize, kLockDirectoryRegionSize};
  }
  constexpr uint64_t TransactionByte(uint32_t slot) const { return transaction_base - slot; }
  constexpr LockRange AllTransactionsRegion() const { return {transaction_base - kLockTableSlots, kLockTableSlots}; }
  // Read or write lock of one table: a reader one random byte, a writer all.
  constexpr LockRange TableRegion(uint32_t slot) const {
    return {table_base - uint64_t(slot) * kLockTableRegionSize, kLockTableRegionSize};
  }
  constexpr LockRange AllTablesWriteRegion() const {
    return {table_base - kLockAllTablesWriteSpan, kLockAllTablesWriteSpan};
  }
  // Writers waiting for a running transaction: each holds one random byte
  // here while it waits, and a new transaction does not start while any
  // byte is held, so a writer is served after the transaction in its way
  // rather than after whichever transaction happens to win the next race.
  constexpr LockRange WaitingWritersRegion() const {
    return {table_base - kLockAllTablesWriteSpan - kLockTableRegionSize, kLockTableRegionSize};
  }
  // Data file.
  constexpr uint64_t RecordByte(uint32_t record) const { return lock_top - record; }
  constexpr LockRange AllRecordsRegion() const { return {lock_top - max_record_count, max_record_count}; }
  constexpr uint64_t SemaphoreByte(uint32_t semaphore) const { return semaphore_base - semaphore; }
};

// ---------------------------------------------------------------------------
// Custom functions

inline constexpr size_t kMaxCustomFunctions = 1023;
inline constexpr size_t kMaxCustomFunctionParams = 64;
inline constexpr size_t kMaxCustomFunctionName = 128;

// One declared custom function of the engine's table.
struct CustomFunctionEntry {
  std::string name;  // at most 128 characters
  uint8_t result_type = 0;
  uint8_t result_subtype = 0;
  uint8_t param_count = 0;  // at most 64
  std::array<uint8_t, kMaxCustomFunctionParams> param_types{};
  std::array<uint8_t, kMaxCustomFunctionParams> param_subtypes{};
};

// One argument of a custom function call, as the evaluator lays it out in the
// parameter record.
struct CustomParamDescriptor {
  std::string name;  // "Param_<n>" or "<table>_<column>_<n>"
  uint8_t data_type = 0;
  uint8_t sub_type = 0;
  uint32_t offset = 0;  // of the not-null byte in the parameter record
  uint32_t size = 0;    // of the value after the not-null byte
};

struct CustomFunctionCall {
  std::string_view name;  // upper-cased
  uint32_t param_count = 0;
  uint8_t result_type = 0;
  const uint8_t* param_record = nullptr;
  uint32_t param_record_capacity = kMaxCustomFunctions;  // 1023
  // Bytes of param_record: every offset of the call is checked against it.
  size_t param_record_size = 0;
  std::span<const CustomParamDescriptor> params;
};

// ---------------------------------------------------------------------------
// Hooks

// The action a record-error handler chooses for a failed record change.
enum TDataAction : uint8_t { daFail = 0, daAbort = 1, daRetry = 2 };

enum TriggerKind : uint8_t {
  tkBeforeInsert = 0,
  tkAfterInsert = 1,
  tkBeforeUpdate = 2,
  tkAfterUpdate = 3,
  tkBeforeDelete = 4,
  tkAfterDelete = 5,
};
enum RecordErrorKind : uint8_t { rekInsert = 0, rekUpdate = 1, rekDelete = 3 };

struct TriggerCall {
  uint8_t kind = 0;  // TriggerKind
  TDataSession* session = nullptr;
  uint8_t* record = nullptr;
  uint8_t* second_record = nullptr;
  int32_t record_number = -1;  // -1 for an append
  TDataCursor* cursor = nullptr;
  TDataDirectory* folder = nullptr;
  std::string_view table_name;  // the cursor's table, for the handler's messages
};

struct RecordErrorCall {
  uint8_t kind = 0;  // RecordErrorKind
  TDataSession* session = nullptr;
  std::exception_ptr error;
  uint8_t* record = nullptr;
  int32_t record_number = -1;
  TDataCursor* cursor = nullptr;
  TDataDirectory* folder = nullptr;
  std::string_view table_name;
};

// A server procedure call: parameters in, and the parameters the handler
// leaves, which start empty. A BLOB parameter's slot in a record holds its
// not-null byte, its length (32-bit) and the index (32-bit) of its bytes in
// the BLOB list beside the record.
struct ServerProcedureCall {
  TServerSession* server_session = nullptr;
  TDataSession* session = nullptr;  // marked as driven by application code meanwhile
  std::string_view procedure_name;
  const std::vector<uint8_t>* params_in_record = nullptr;
  const std::vector<uint8_t>* params_in_descriptors = nullptr;
  const std::vector<std::vector<uint8_t>>* params_in_blobs = nullptr;
  std::vector<uint8_t> params_out_record;
  std::vector<uint8_t> params_out_descriptors;
  std::vector<std::vector<uint8_t>> params_out_blobs;
  uint32_t params_out_count = 0;
};

// The application's object for one server connection.
using ServerUserData = std::shared_ptr<void>;

// Every hook of the engine. A hook is installed when its function is set; the
// receiver is whatever the function captured. Hooks are replaced as a whole
// set, so a caller that took Hooks() keeps a consistent set for its operation.
struct EngineHooks {
  // Cipher: the context is the bytes the key setup produced.
  std::function<std::vector<uint8_t>(const uint8_t* key, uint32_t key_len)> OnCryptoInit;
  std::function<void(std::vector<uint8_t>& context, uint8_t* block8)> OnEncryptBlock;
  std::function<void(std::vector<uint8_t>& context, uint8_t* block8)> OnDecryptBlock;
  std::function<void(std::vector<uint8_t>& context)> OnCryptoReset;
  // Compression: any exception becomes 15001 / 15002 at the caller.
  std::function<std::vector<uint8_t>(const uint8_t* in, size_t in_len, uint8_t level)> OnCompress;
  std::function<std::vector<uint8_t>(const uint8_t* in, size_t in_len)> OnDecompress;
  // Full-text index: exceptions leave the text unchanged / include the word.
  std::function<void(std::string_view table, std::string_view field, std::string& text)> OnTextIndexFilter;
  std::function<void(std::string_view table, std::string_view field, std::string_view token, bool& include)>
      OnTextIndexTokenFilter;
  // Custom functions: answers whether there is a result (no result is NULL).
  std::function<bool(const CustomFunctionCall& call, std::vector<uint8_t>& result)> OnCustomFunction;
  std::function<void(std::vector<CustomFunctionEntry>& table, size_t capacity)> FunctionListHandler;
  std::function<void(const TriggerCall& call)> TriggerHandler;
  // Whether the trigger of this kind (TriggerKind) has a handler: a change
  // makes itself undoable only when its after-trigger will run.
  std::function<bool(uint8_t kind)> TriggerWanted;
  // Whether a trigger of any kind has a handler, in one call rather than one
  // for each kind (every change asks it); without it each kind is asked.
  std::function<bool()> AnyTriggerWanted;
  std::function<void(const RecordErrorCall& call, TDataAction& action)> RecordErrorHandler;
  // Server events (fired only in server mode).
  std::function<void()> OnServerStart;
  std::function<void()> OnServerStop;
  std::function<void(const TLogRecordBytes& record)> OnServerLogEvent;
  std::function<void(int32_t& count)> OnServerLogCount;
  std::function<void(int32_t number, TLogRecordBytes& record)> OnServerLogRecord;
  std::function<void(bool encrypted, std::string_view address, ServerUserData& user_data)> OnServerConnect;
  std::function<void(bool encrypted, std::string_view address, const ServerUserData& user_data)> OnServerReconnect;
  std::function<void(std::string_view user_name, const ServerUserData& user_data)> OnServerLogin;
  std::function<void(ServerUserData& user_data)> OnServerLogout;
  std::function<void(const ServerUserData& user_data, std::string_view last_address)> OnServerDisconnect;
  std::function<void(std::string_view event_name, bool& completed)> OnServerScheduledEvent;
  std::function<void(ServerProcedureCall& call)> OnServerProcedure;
};

// ---------------------------------------------------------------------------
// Things the engine owns whose types live above the core

// What the engine needs of its sessions. The session's own code installs these
// routines (RegisterSession); the engine calls them without knowing the type.
struct SessionRoutines {
  void (*free)(TDataSession*) = nullptr;        // destroy the session
  void (*deactivate)(TDataSession*) = nullptr;  // close its folders, tables and files
  bool (*application_access)(const TDataSession*) = nullptr;
  void (*set_application_access)(TDataSession*, bool) = nullptr;
};

// A resource that lives as long as the engine, held in one of its slots. Its
// owner wraps the real object in a subclass. The file registries install
// theirs in the process engine's kPhysicalFiles slot: stopping that engine, or
// destroying it after its sessions let go, frees every file object.
class EngineResource {
 public:
  virtual ~EngineResource() = default;
  // Called when the engine stops: let go of whatever must not outlive a run
  // (the file registries free every file object here).
  virtual void ReleaseOnStop() {}
};

enum class EngineSlot : uint8_t { kPhysicalFiles = 0, kMemoryFiles = 1, kLocales = 2, kCount = 3 };

// ---------------------------------------------------------------------------

class TDataEngine {
 public:
  TDataEngine();
  // Closes and frees the sessions first, then stops (file objects, server,
  // function table), then frees what the slots hold.
  ~TDataEngine();
  TDataEngine(const TDataEngine&) = delete;
  TDataEngine& operator=(const TDataEngine&) = delete;

  // ---- settings ----
  const EngineSettings& Settings() const { return settings_; }
  // Writable settings, for the engine component (only while inactive).
  EngineSettings& MutableSettings() { return settings_; }
  bool ServerMode() const { return server_mode_; }
  void SetServerMode(bool on) { server_mode_ = on; }
  const std::string& EngineSignature() const { return signature_; }
  // 16-byte MD5 digest of the signature, stored in every table file header,
  // backup file and message header.
  const std::array<uint8_t, 16>& SignatureDigest() const { return signature_digest_; }
  void SetEngineSignature(std::string_view text);
  // Whether a stream or backup carrying `digest` (16 bytes) was written by an
  // engine of this signature or of the default one, which every engine reads.
  bool AcceptsSignature(const uint8_t* digest) const;
  // Always false here: the copy-casing case belongs to a system we do not run on.
  bool CopyCasing() const { return false; }

  // ---- start and stop ----
  bool Active() const { return active_.load(std::memory_order_acquire); }
  // Seeds the lock-byte generator, fixes limits and lock layout, loads the
  // custom function table and, in server mode, makes the server. Nothing on an
  // engine that is already running.
  void Start(std::string_view lock_file_name, const ServerStartParams& server = {});
  // Frees the function table and the server, lets the sessions close their
  // tables, then frees the file objects.
  void Stop();
  void StartAdminServer();
  void StartMainServer();
  EngineServer* Server() const { return server_.get(); }

  // Limits and lock layout; computed from LargeFileSupport by Start (and by
  // the constructor, so they are sound before the first start).
  const LockLayout& Layout() const { return layout_; }
  uint64_t MaxFileSize() const { return layout_.max_file_size; }
  uint32_t MaxRecordCount() const { return layout_.max_record_count; }
  // A number in [0, bound) from the engine's generator, seeded at start; picks
  // the byte of every shared lock. Safe from any thread.
  uint32_t RandomBelow(uint32_t bound);

  // ---- sessions ----
  void LockSessions() { sessions_lock_.lock(); }
  void UnlockSessions() { sessions_lock_.unlock(); }
  // The engine takes ownership of the session and remembers the routines of
  // its type. Answers the session.
  TDataSession* RegisterSession(TDataSession* session, const SessionRoutines& routines);
  // A new session through the session factory (installed by the session's own
  // code); null when none is installed.
  TDataSession* AddSession();
  using SessionFactory = TDataSession* (*)(TDataEngine&);
  static void SetSessionFactory(SessionFactory factory);
  static SessionFactory CurrentSessionFactory();
  // Frees the session and removes it when it is listed; an unknown session is ignored.
  void RemoveSession(TDataSession* session);
  // Removes the session from the list without freeing it (for a session that
  // is being destroyed by its own code). Answers whether it was listed.
  bool UnregisterSession(TDataSession* session);
  // Frees every session, last first.
  void FreeSessions();
  // Asks every session to close its folders, tables and files, last first.
  void DeactivateSessions();
  size_t SessionCount();
  // A snapshot of the listed sessions, in the order they were added.
  std::vector<TDataSession*> Sessions();

  // Whether this is the process's engine (GetEngine), whose slots hold the
  // process's file registries.
  bool IsProcessEngine() const;

  // ---- resources held for the engine's life ----
  EngineResource* Resource(EngineSlot slot);
  // The slot's resource, made by `make` on first use (under the engine's lock).
  EngineResource& EnsureResource(EngineSlot slot, const std::function<std::unique_ptr<EngineResource>()>& make);
  template <class T>
  T& EnsureResourceAs(EngineSlot slot, const std::function<std::unique_ptr<EngineResource>()>& make) {
    return static_cast<T&>(EnsureResource(slot, make));
  }

  // ---- hooks ----
  std::shared_ptr<const EngineHooks> Hooks() const { return hooks_.load(std::memory_order_acquire); }
  // Changes the hook set: `change` edits a copy that then replaces the set.
  void ChangeHooks(const std::function<void(EngineHooks&)>& change);
  void SetOnCryptoInit(decltype(EngineHooks::OnCryptoInit) hook);
  void SetOnEncryptBlock(decltype(EngineHooks::OnEncryptBlock) hook);
  void SetOnDecryptBlock(decltype(EngineHooks::OnDecryptBlock) hook);
  void SetOnCryptoReset(decltype(EngineHooks::OnCryptoReset) hook);
  void SetOnCompress(decltype(EngineHooks::OnCompress) hook);
  void SetOnDecompress(decltype(EngineHooks::OnDecompress) hook);
  void SetOnTextIndexFilter(decltype(EngineHooks::OnTextIndexFilter) hook);
  void SetOnTextIndexTokenFilter(decltype(EngineHooks::OnTextIndexTokenFilter) hook);
  void SetOnCustomFunction(decltype(EngineHooks::OnCustomFunction) hook);
  void SetFunctionListHandler(decltype(EngineHooks::FunctionListHandler) hook);
  void SetTriggerHandler(decltype(EngineHooks::TriggerHandler) hook);
  void SetRecordErrorHandler(decltype(EngineHooks::RecordErrorHandler) hook);
  void SetOnServerStart(decltype(EngineHooks::OnServerStart) hook);
  void SetOnServerStop(decltype(EngineHooks::OnServerStop) hook);
  void SetOnServerLogEvent(decltype(EngineHooks::OnServerLogEvent) hook);
  void SetOnServerLogCount(decltype(EngineHooks::OnServerLogCount) hook);
  void SetOnServerLogRecord(decltype(EngineHooks::OnServerLogRecord) hook);
  void SetOnServerConnect(decltype(EngineHooks::OnServerConnect) hook);
  void SetOnServerReconnect(decltype(EngineHooks::OnServerReconnect) hook);
  void SetOnServerLogin(decltype(EngineHooks::OnServerLogin) hook);
  void SetOnServerLogout(decltype(EngineHooks::OnServerLogout) hook);
  void SetOnServerDisconnect(decltype(EngineHooks::OnServerDisconnect) hook);
  void SetOnServerScheduledEvent(decltype(EngineHooks::OnServerScheduledEvent) hook);
  void SetOnServerProcedure(decltype(EngineHooks::OnServerProcedure) hook);

  // ---- services that go through the hooks ----
  // A cipher context for a key (the 16-byte digest of a password): the
  // cipher hooks' when installed, else Blowfish. The caller owns it.
  std::unique_ptr<CipherContext> InitCrypto(const uint8_t* key, size_t key_length) const;
  // The compression hooks when installed, else zlib; failures raise 15001 / 15002.
  std::vector<uint8_t> CompressBuffer(const uint8_t* source, size_t count, uint8_t level) const;
  std::vector<uint8_t> DecompressBuffer(const uint8_t* source, size_t count, size_t max_size = SIZE_MAX) const;
  // The compression hooks for streams (empty functions when none are
  // installed); they keep alive the hook set they came from.
  CompressionHooks GetCompressionHooks() const;
  // Full-text filters: the text hook may replace the text (a failing hook
  // leaves it as it was); the word hook answers whether a word counts (no
  // hook, or a failing one: it counts).
  void FilterIndexText(std::string_view table, std::string_view field, std::string& text) const;
  bool FilterIndexToken(std::string_view table, std::string_view field, std::string_view token) const;
  // Word splitting for text indexes (engine/core/word_splitting.h): the words
  // of a text with their counts, and the default stop words and character sets.
  void ExtractTextWords(std::string_view table, std::string_view field, bool wildcards_allowed,
                        const CharSet& include_chars, const CharSet& space_chars, TLocaleStringList& words,
                        size_t text_length, const char* text) const;
  void GetDefaultTextIndexSettings(TLocaleStringList& stop_words, CharSet& space_chars, CharSet& include_chars) const;
  void GetDefaultSpaceChars(CharSet& set) const;
  void GetDefaultIncludeChars(CharSet& set) const;

  // ---- locales (the process's list, loaded once) ----
  void LoadLocales() const;
  bool IsValidLocale(uint32_t locale) const;
  bool LocaleNameExists(std::string_view name) const;
  uint32_t FindLocaleId(std::string_view name) const;

  // ---- custom functions ----
  void LoadFunctionList();
  void FreeFunctionList();
  // The first entry whose name equals `name` ignoring case, or null.
  const CustomFunctionEntry* FindCustomFunction(std::string_view name) const;
  size_t CustomFunctionCount() const { return functions_.size(); }
  // Clears `result`, then calls the custom-function hook when installed.
  // Answers whether there is a result; the caller treats none as NULL.
  bool CallCustomFunction(const CustomFunctionCall& call, std::vector<uint8_t>& result);

  // ---- record hooks ----
  void DoTrigger(const TriggerCall& call);
  // Whether DoTrigger of this kind would call a handler (without the
  // answering hook: whether there is a trigger hook at all).
  bool TriggerWanted(uint8_t kind) const;
  // Whether DoTrigger of any kind would call a handler: a change that finds
  // none makes no trigger call.
  bool AnyTriggerWanted() const;
  void DoRecordError(const RecordErrorCall& call, TDataAction& action);

  // ---- server events (only in server mode and with the hook installed) ----
  void DoServerStart();
  void DoServerStop();
  void DoServerLogEvent(const TLogRecordBytes& record);
  int32_t DoServerLogCount();
  void DoServerLogRecord(int32_t number, TLogRecordBytes& record);
  ServerUserData DoServerConnect(bool encrypted, std::string_view address);
  void DoServerReconnect(bool encrypted, std::string_view address, const ServerUserData& user_data);
  void DoServerLogin(std::string_view user_name, const ServerUserData& user_data);
  void DoServerLogout(ServerUserData& user_data);
  void DoServerDisconnect(const ServerUserData& user_data, std::string_view last_address);
  void DoServerScheduledEvent(std::string_view event_name, bool& completed);
  void DoServerProcedure(ServerProcedureCall& call);

  // ---- errors (the context is process-wide; see engine_error.h) ----
  [[noreturn]] void RaiseError(uint16_t code, std::string_view server_address, uint32_t column, uint32_t line,
                               std::string_view event_name, std::string_view procedure_name, std::string_view message,
                               std::string_view index_name, std::string_view field_name, std::string_view table_name,
                               std::string_view database_name, std::string_view user_name);
  [[noreturn]] void RaiseError(uint16_t code, const ErrorArgs& args = {}) { kvdb::RaiseError(code, args); }
  uint16_t SaveOSError() { return kvdb::SaveOSError(); }
  uint16_t GetErrorCode(const std::exception_ptr& e) const { return kvdb::GetErrorCode(e); }
  std::string GetErrorMessage(uint16_t code) const;
  std::string GetErrorName(uint16_t code) const;
  std::string GetRequestName(uint16_t code) const;
  bool IsKnownVersion(uint8_t version) const;
  std::string GetVersionText(uint8_t version) const;
  void LockErrorContext();
  void UnlockErrorContext();
  void SetErrorContext(const ErrorContext& context);
  void ClearErrorContext();

  // The format-settings lock of the locale routines.
  // The one process-wide lock of the format settings (kept with the locales).
  std::recursive_mutex& FormatSettingsLock() { return kvdb::FormatSettingsLock(); }

 private:
  struct SessionEntry {
    TDataSession* session;
    SessionRoutines routines;
  };
  void FreeSessionEntry(const SessionEntry& entry);
  void ReleaseFiles();

  EngineSettings settings_;
  bool server_mode_ = false;
  std::atomic<bool> active_{false};
  std::string signature_;
  std::array<uint8_t, 16> signature_digest_{};
  LockLayout layout_;
  std::atomic<uint64_t> random_seed_{0};
  std::unique_ptr<EngineServer> server_;
  std::vector<CustomFunctionEntry> functions_;
  // Upper-cased name to the first entry of that name: the parser asks for
  // every identifier it meets.
  std::unordered_map<std::string, size_t> function_index_;
  std::atomic<std::shared_ptr<const EngineHooks>> hooks_;
  std::recursive_mutex hooks_change_lock_;
  std::recursive_mutex sessions_lock_;
  std::vector<SessionEntry> sessions_;
  // The application-access routines of the sessions' type, read without the
  // session lock by the hooks that run on every record change.
  std::atomic<bool (*)(const TDataSession*)> application_access_{nullptr};
  std::atomic<void (*)(TDataSession*, bool)> set_application_access_{nullptr};
  std::recursive_mutex resources_lock_;
  std::array<std::unique_ptr<EngineResource>, size_t(EngineSlot::kCount)> resources_;
};

// The process's engine object: the one the engine component owns, or, when no
// component has made one yet, a process default made on first use. Never null.
TDataEngine* GetEngine();
// For the engine component: takes the process engine over (making it when
// there is none) and answers it; ReleaseProcessEngine frees it and clears the
// process reference, so the next GetEngine makes a fresh one.
TDataEngine* AcquireProcessEngine();
void ReleaseProcessEngine();

// ---------------------------------------------------------------------------
// Field type routines (data type and subtype codes of data_types.h)

// Bytes of a value of a fixed-size type (numbers, dates, times, booleans,
// BCD); 0 for the others (texts, bytes, BLOBs), whose size each use decides.
uint32_t FixedTypeSize(uint8_t type);
// Bytes of a value buffer of the type.
uint32_t DataTypeSize(uint8_t type, uint8_t subtype);
// Physical size of a field from its declared size.
uint32_t FieldPhysicalSize(uint8_t type, uint8_t subtype, uint32_t declared_size);
// Bytes the field takes in an index key (BCD keys hold an 8-byte currency value).
uint32_t FieldKeySize(uint8_t type, uint32_t physical_size);

// Whether a default, minimum or maximum text suits a field of the type (the
// number and date probes of numeric_routines.h).
bool CheckDefaultValue(std::string_view text, uint8_t type);

// Windows-1252 comparison ignoring case, as the engine's name lookups use it.
bool SameTextIgnoringCase(std::string_view a, std::string_view b);

}  // namespace kvdb

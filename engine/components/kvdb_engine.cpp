// The engine component: one per process, owner of the engine core, its
// settings as checked properties, the session registry and the events.
#include "engine/components/kvdb_engine.h"

#include <algorithm>
#include <cstdio>

#include "engine/core/error_codes.h"

namespace kvdb {

namespace {

constexpr const char* kEngineActiveText = "Cannot perform this operation when the engine is active";

// The limit counts bytes, and a shorter text comes back whole, since substr stops at the end of
// the view.
std::string Cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// Puts the same argument in place of each "%s" and copies everything else as it is, including a
// lone "%". The inserted text isn't scanned again, so a name that itself contains "%s" does no
// harm. With "Function '%s' not found" and the name Abs, the result is "Function 'Abs' not found".
std::string Formatted(const char* format, std::string_view arg) {
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out.append(arg);
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// Guards the three globals below. The lock is recursive because FinalizeEngineComponent calls
// FreeInstance while holding it, and because code run by the component's destructor may ask for
// the component again on the same thread. The function-local static is built at first use, so
// callers don't depend on the order in which globals are initialized.
std::recursive_mutex& ComponentLock() {
  static std::recursive_mutex m;
  return m;
}
TKVDBEngine* g_component = nullptr;
// References held on the one component: at most two, and zero while it is being deleted.
int g_instance_count = 0;
// True while one of the counted references belongs to GetEngineComponent and not to a NewInstance
// caller. FinalizeEngineComponent gives back only that one.
bool g_unit_reference = false;

}  // namespace

// ---------------------------------------------------------------------------
// Functions

const TKVDBFunction* TKVDBFunctions::FindFunction(std::string_view name) const {
  // A linear search in list order. AddFunction doesn't reject duplicates, so of two names that
  // differ only in case the earlier one is found. The pointer goes into the vector and is good
  // only until the list is next changed or reset.
  for (const TKVDBFunction& f : items_) {
    if (SameTextIgnoringCase(f.Name, name)) return &f;
  }
  return nullptr;
}

// As FindFunction, but a missing name raises an error. The returned reference has the same short
// life as that pointer.
const TKVDBFunction& TKVDBFunctions::FunctionByName(std::string_view name) const {
  const TKVDBFunction* f = FindFunction(name);
  if (!f) throw EDatabaseError(Formatted("Function '%s' not found", name));
  return *f;
}

// Translates the function list into the core's entries, checking each function on the way. The
// core reaches it through FunctionListHandler. An error in the middle leaves the table with the
// entries that came before the faulty function, so the contents count only after a normal return.
void TKVDBFunctions::FillEngineTable(std::vector<CustomFunctionEntry>& table, size_t capacity) const {
  table.clear();
  // What does not fit the core's table is refused when the engine starts,
  // never cut: a cut function would answer calls with the wrong arguments.
  if (items_.size() > capacity)
    throw EDatabaseError("Too many functions: at most " + std::to_string(capacity) + " are allowed");
  for (const TKVDBFunction& f : items_) {
    if (f.Params.size() > kMaxCustomFunctionParams)
      throw EDatabaseError(Formatted("Too many parameters for function '%s'", f.Name));
    CustomFunctionEntry e;
    e.name = Cut(f.Name, kMaxCustomFunctionName);
    // Type 0 marks a result type that was not set. AddFunction and SetFunctions accept such a
    // function; it is refused here.
    if (f.ResultType == 0) throw EDatabaseError(Formatted("No function result type for function '%s'", f.Name));
    e.result_type = f.ResultType;
    e.result_subtype = f.ResultSubType;
    // The check above has already limited the number of parameters, so this count covers all of
    // them and the fixed parameter arrays of the entry are not overrun.
    size_t count = std::min(f.Params.size(), kMaxCustomFunctionParams);
    e.param_count = uint8_t(count);
    for (size_t i = 0; i < count; ++i) {
      if (f.Params[i].data_type == 0) {
        throw EDatabaseError(Formatted("Function parameter data type missing for function '%s'", f.Name));
      }
      e.param_types[i] = f.Params[i].data_type;
      e.param_subtypes[i] = f.Params[i].sub_type;
    }
    table.push_back(std::move(e));
  }
}

// ---------------------------------------------------------------------------
// The one instance

TKVDBEngine::TKVDBEngine() : engine_(AcquireProcessEngine()) {
  // Both calls work on engine_, which the initializer list has already acquired. ApplyDefaults is
  // called directly, without the inactive check that SetDefaults makes.
  ApplyDefaults();
  InstallCoreHandlers();
}

// Tears down in dependency order: the engine is stopped while its sessions and events still exist,
// then the sessions go, and the core is released last.
TKVDBEngine::~TKVDBEngine() {
  try {
    SetActive(false);
  } catch (...) {
    // Going away regardless: a failing shutdown event must not keep the
    // engine core alive.
  }
  FreeSessions();
  ReleaseProcessEngine();
}

// Creates the component on first demand and takes one reference for the process itself, which
// FinalizeEngineComponent returns. Later calls hand out the same pointer without counting, so
// callers must not pass it to FreeInstance on their own account.
TKVDBEngine* GetEngineComponent() {
  std::lock_guard<std::recursive_mutex> lock(ComponentLock());
  if (!g_component) {
    g_component = new TKVDBEngine();
    g_instance_count = 1;
    g_unit_reference = true;
  }
  return g_component;
}

// Returns a counted reference that the caller gives back through FreeInstance. If
// GetEngineComponent came first, the count goes from 1 to 2 and the caller shares that object. If
// this call comes first, the count is 1 and a second call still succeeds with 2; a third raises
// the error.
TKVDBEngine* TKVDBEngine::NewInstance() {
  std::lock_guard<std::recursive_mutex> lock(ComponentLock());
  if (!g_component) {
    g_component = new TKVDBEngine();
    g_instance_count = 1;
    g_unit_reference = false;
    return g_component;
  }
  if (g_instance_count >= 2) throw EDatabaseError("An engine component already exists");
  ++g_instance_count;
  return g_component;
}

void TKVDBEngine::FreeInstance(TKVDBEngine* component) {
  std::lock_guard<std::recursive_mutex> lock(ComponentLock());
  // A null or foreign pointer is ignored. The count test also stops a nested call made during the
  // delete below: the count is already 0 then, so the object isn't deleted twice.
  if (!component || component != g_component || g_instance_count <= 0) return;
  // With another reference outstanding, only the count drops and the component stays as it is,
  // still active if it was.
  if (--g_instance_count > 0) return;
  g_unit_reference = false;
  // The reference stays valid while the component goes, so sessions and
  // events that ask for it during the shutdown reach this one, not a new one.
  delete component;
  g_component = nullptr;
}

// Gives back the process's own reference. It does nothing when the component was created by
// NewInstance, whose caller must free it. If a NewInstance reference is still held, the component
// outlives this call.
void FinalizeEngineComponent() {
  std::lock_guard<std::recursive_mutex> lock(ComponentLock());
  if (!g_component || !g_unit_reference) return;
  // Cleared before the release, so a second call can't give back a reference that belongs to
  // someone else.
  g_unit_reference = false;
  TKVDBEngine::FreeInstance(g_component);
}

// Asking for the default session creates the engine component if there is none yet.
SessionComponentBase* GetDefaultSession() { return GetEngineComponent()->DefaultSession(); }

// ---------------------------------------------------------------------------
// Active, loading, defaults

void TKVDBEngine::EndLoading() {
  if (!loading_) return;
  // Must be cleared before SetActive, which would otherwise just store the value again and leave
  // the engine as it was.
  loading_ = false;
  SetActive(loaded_active_);
}

// Starts or stops the core with its servers and sessions. During loading the wish is only
// remembered, and EndLoading applies it once the other properties have their values.
void TKVDBEngine::SetActive(bool active) {
  if (loading_) {
    loaded_active_ = active;
    return;
  }
  if (active == Active()) return;
  if (active) {
    // Runs before the settings are copied and while the engine still counts as inactive, so the
    // handler can adjust properties and have them used for this start.
    if (OnStartup) OnStartup(*this);
    // A copy, so that the length limit below shortens only what the core receives and the
    // properties keep their full texts.
    ServerStartParams params = server_;
    for (std::string* s : {&params.server_name, &params.server_description, &params.main_address, &params.admin_address,
                           &params.encryption_password, &params.config_file_name, &params.config_password}) {
      if (s->size() > 255) s->resize(255);
    }
    // The core has to be running before its servers start. The lock file name is passed separately
    // because it is kept outside the server parameters.
    engine_->Start(Cut(lock_file_name_, 255), params);
    engine_->StartAdminServer();
    engine_->StartMainServer();
  } else {
    // Sessions are closed while the core still runs, since closing them may need it. OnShutdown
    // comes last and therefore sees a stopped engine.
    DeactivateSessions();
    engine_->Stop();
    if (OnShutdown) OnShutdown(*this);
  }
}

// The guard for changes that a running engine must not see. Loading is exempt, because properties
// then arrive in any order.
void TKVDBEngine::CheckInactive() const {
  if (Active() && !loading_) throw EDatabaseError(kEngineActiveText);
}

void TKVDBEngine::SetDefaults() {
  // The core reads its settings without a lock while it runs.
  CheckInactive();
  ApplyDefaults();
}

// Resets the component and the core together, without checking the active state: SetDefaults
// checks first, and the constructor calls it directly. Assigned events and the function list are
// lost too, so pointers from FindFunction are no longer valid afterwards.
void TKVDBEngine::ApplyDefaults() {
  EngineSettings defaults;
  // The type and the core's server mode are set as a pair, as in SetEngineType; changing one alone
  // would make them disagree.
  engine_type_ = etClient;
  engine_->SetServerMode(false);
  engine_signature_ = std::string(kDefaultEngineSignature);
  engine_->SetEngineSignature(engine_signature_);
  functions_.items_.clear();
  filter_record_counts_ = true;
  lock_file_name_ = defaults.LockFileName;
  // Replaces the whole settings structure, so a setting added to EngineSettings is reset here
  // without a line of its own.
  mutable_settings() = defaults;
  server_ = ServerStartParams{};
  server_.server_name = "KVDBSRVR";
  server_.server_description = "KVDB Database Server";
  server_.encryption_password = "twinkmarble";
  server_.config_file_name = "kvdbsrvr.scf";
  server_.config_password = "twinkmarble";
  // These events go through their setters because each has a hook in the core that must be removed
  // as well.
  SetOnCryptoInit(nullptr);
  SetOnEncryptBlock(nullptr);
  SetOnDecryptBlock(nullptr);
  SetOnCryptoReset(nullptr);
  SetOnCompress(nullptr);
  SetOnDecompress(nullptr);
  SetOnTextIndexFilter(nullptr);
  SetOnTextIndexTokenFilter(nullptr);
  SetOnCustomFunction(nullptr);
  // Plain assignment is enough from here on: the handlers on the core stay installed and look at
  // these members at each call.
  BeforeInsertTrigger = AfterInsertTrigger = BeforeUpdateTrigger = nullptr;
  AfterUpdateTrigger = BeforeDeleteTrigger = AfterDeleteTrigger = nullptr;
  OnInsertError = OnUpdateError = OnDeleteError = nullptr;
  OnServerStart = OnServerStop = nullptr;
  OnServerLogEvent = nullptr;
  OnServerLogCount = nullptr;
  OnServerLogRecord = nullptr;
  OnServerConnect = nullptr;
  OnServerReconnect = nullptr;
  OnServerLogin = nullptr;
  OnServerLogout = nullptr;
  OnServerDisconnect = nullptr;
  OnServerScheduledEvent = nullptr;
  OnServerProcedure = nullptr;
}

// ---------------------------------------------------------------------------
// Properties

void TKVDBEngine::SetEngineType(TEngineType value) {
  if (!Changes(engine_type_, value)) return;
  engine_type_ = value;
  // The core knows only server or not, so every type other than etServer turns server mode off.
  engine_->SetServerMode(value == etServer);
}

void TKVDBEngine::SetEngineSignature(std::string_view value) {
  if (!Changes(engine_signature_, value)) return;
  engine_signature_ = std::string(value);
  engine_->SetEngineSignature(value);
}

void TKVDBEngine::SetFunctions(const std::vector<TKVDBFunction>& functions) {
  // The list is replaced as a whole and not validated here. Missing types and excess parameters
  // are reported when the core asks for the list.
  CheckInactive();
  functions_.items_ = functions;
}

void TKVDBEngine::AddFunction(const TKVDBFunction& function) {
  CheckInactive();
  functions_.items_.push_back(function);
}

void TKVDBEngine::SetLargeFileSupport(bool value) {
  if (!Changes(settings().LargeFileSupport, value)) return;
  mutable_settings().LargeFileSupport = value;
}

void TKVDBEngine::SetLockFileName(std::string_view value) {
  if (!Changes(lock_file_name_, value)) return;
  // Stored at full length; SetActive cuts it to 255 bytes when it starts the core.
  lock_file_name_ = std::string(value);
}

// Generates a setter that raises a value below the minimum to that minimum without an error. For
// MaxTableDataBufferCount, with a minimum of 16, a value of 4 is stored as 16 and a value of 100
// stays 100. A caller that needs the effective value must read it back.
#define KVDB_CLAMPED_SETTER(Name, Minimum)                        \
  void TKVDBEngine::Set##Name(uint32_t value) {                   \
    if (!Changes(settings().Name, value)) return;                 \
    mutable_settings().Name = std::max<uint32_t>(value, Minimum); \
  }
KVDB_CLAMPED_SETTER(MaxTableDataBufferSize, 8192)
KVDB_CLAMPED_SETTER(MaxTableDataBufferCount, 16)
KVDB_CLAMPED_SETTER(MaxTableIndexBufferSize, 32768)
KVDB_CLAMPED_SETTER(MaxTableIndexBufferCount, 8)
KVDB_CLAMPED_SETTER(MaxTableBlobBufferSize, 8192)
KVDB_CLAMPED_SETTER(MaxTableBlobBufferCount, 32)
#undef KVDB_CLAMPED_SETTER

void TKVDBEngine::SetExtension(std::string EngineSettings::*field, std::string_view value) {
  // An empty extension is ignored and the current one stays.
  if (value.empty()) return;
  // Brings both spellings to one form: "dat" and ".dat" are both stored as ".dat".
  std::string ext = value.front() == '.' ? std::string(value) : "." + std::string(value);
  // Cut after the dot is added, so the limit of 255 bytes includes the dot.
  if (ext.size() > 255) ext.resize(255);
  // Compares the finished form, so setting "dat" over a stored ".dat" counts as no change.
  if (!Changes(settings().*field, ext)) return;
  mutable_settings().*field = std::move(ext);
}

// The member pointer selects the setting, so all these extensions share the rules of SetExtension.
#define KVDB_EXTENSION_SETTER(Name) \
  void TKVDBEngine::Set##Name(std::string_view value) { SetExtension(&EngineSettings::Name, value); }
KVDB_EXTENSION_SETTER(TableDataExtension)
KVDB_EXTENSION_SETTER(TableIndexExtension)
KVDB_EXTENSION_SETTER(TableBlobExtension)
KVDB_EXTENSION_SETTER(TableDataBackupExtension)
KVDB_EXTENSION_SETTER(TableIndexBackupExtension)
KVDB_EXTENSION_SETTER(TableBlobBackupExtension)
KVDB_EXTENSION_SETTER(TableDataUpgradeExtension)
KVDB_EXTENSION_SETTER(TableIndexUpgradeExtension)
KVDB_EXTENSION_SETTER(TableBlobUpgradeExtension)
KVDB_EXTENSION_SETTER(TableDataTempExtension)
KVDB_EXTENSION_SETTER(TableIndexTempExtension)
KVDB_EXTENSION_SETTER(TableBlobTempExtension)
#undef KVDB_EXTENSION_SETTER

void TKVDBEngine::SetCreateTempTablesInDatabase(bool value) {
  if (!Changes(settings().CreateTempTablesInDatabase, value)) return;
  mutable_settings().CreateTempTablesInDatabase = value;
}

void TKVDBEngine::SetTableFilterIndexThreshhold(uint8_t value) {
  if (!Changes(settings().TableFilterIndexThreshhold, value)) return;
  // Values above 100 are dropped silently and the old threshold stays; 0 and 100 themselves are
  // accepted.
  if (value > 100) return;
  mutable_settings().TableFilterIndexThreshhold = value;
}

// Generates a setter without limits of its own. The type argument should match the setting's type,
// or a value could be narrowed on the way.
#define KVDB_PLAIN_SETTER(Name, Type)             \
  void TKVDBEngine::Set##Name(Type value) {       \
    if (!Changes(settings().Name, value)) return; \
    mutable_settings().Name = value;              \
  }
KVDB_PLAIN_SETTER(TableReadLockWaitTime, uint16_t)
KVDB_PLAIN_SETTER(TableReadLockRetryCount, uint32_t)
KVDB_PLAIN_SETTER(TableWriteLockWaitTime, uint16_t)
KVDB_PLAIN_SETTER(TableWriteLockRetryCount, uint32_t)
KVDB_PLAIN_SETTER(TableTransLockWaitTime, uint16_t)
KVDB_PLAIN_SETTER(TableTransLockRetryCount, uint32_t)
#undef KVDB_PLAIN_SETTER

void TKVDBEngine::SetTableMaxReadLockCount(uint16_t value) {
  if (!Changes(settings().TableMaxReadLockCount, value)) return;
  // A count of 0 is ignored and the current one is kept.
  if (value == 0) return;
  mutable_settings().TableMaxReadLockCount = value;
}

// The common path of the server text setters. The text is kept at full length and reaches the core
// with the parameters copied at the next start, where SetActive limits some of them to 255 bytes.
void TKVDBEngine::SetServerText(std::string ServerStartParams::*field, std::string_view value) {
  if (!Changes(server_.*field, value)) return;
  server_.*field = std::string(value);
}

void TKVDBEngine::SetServerName(std::string_view v) { SetServerText(&ServerStartParams::server_name, v); }
void TKVDBEngine::SetServerDescription(std::string_view v) { SetServerText(&ServerStartParams::server_description, v); }
void TKVDBEngine::SetServerMainAddress(std::string_view v) { SetServerText(&ServerStartParams::main_address, v); }
void TKVDBEngine::SetServerAdminAddress(std::string_view v) { SetServerText(&ServerStartParams::admin_address, v); }
void TKVDBEngine::SetServerEncryptionPassword(std::string_view v) {
  SetServerText(&ServerStartParams::encryption_password, v);
}
void TKVDBEngine::SetServerConfigFileName(std::string_view v) {
  SetServerText(&ServerStartParams::config_file_name, v);
}
void TKVDBEngine::SetServerConfigPassword(std::string_view v) { SetServerText(&ServerStartParams::config_password, v); }
void TKVDBEngine::SetServerTlsCertificateFile(std::string_view v) {
  SetServerText(&ServerStartParams::tls_certificate_file, v);
}
void TKVDBEngine::SetServerTlsKeyFile(std::string_view v) { SetServerText(&ServerStartParams::tls_key_file, v); }
void TKVDBEngine::SetServerInsecure(bool v) {
  if (Changes(server_.insecure, v)) server_.insecure = v;
}
void TKVDBEngine::SetServerMainPort(int32_t v) {
  // The numeric and boolean server settings change only server_ as well, so the core gets them at
  // the next start.
  if (Changes(server_.main_port, v)) server_.main_port = v;
}
void TKVDBEngine::SetServerMainThreadCacheSize(int32_t v) {
  if (Changes(server_.main_thread_cache_size, v)) server_.main_thread_cache_size = v;
}
void TKVDBEngine::SetServerAdminPort(int32_t v) {
  if (Changes(server_.admin_port, v)) server_.admin_port = v;
}
void TKVDBEngine::SetServerAdminThreadCacheSize(int32_t v) {
  if (Changes(server_.admin_thread_cache_size, v)) server_.admin_thread_cache_size = v;
}
void TKVDBEngine::SetServerEncryptedOnly(bool v) {
  if (Changes(server_.encrypted_only, v)) server_.encrypted_only = v;
}

// ---------------------------------------------------------------------------
// Events that install their core hook while assigned

void TKVDBEngine::SetOnCryptoInit(CryptoInitEvent event) {
  // The pattern of all the setters in this section: keep the event in a member, then install a
  // hook on the core or remove it. The hook captures the component and reads the member at each
  // call, so it works only as long as the component lives. An empty event has to remove the hook,
  // or the core would go on calling a handler that isn't there.
  on_crypto_init_ = std::move(event);
  if (!on_crypto_init_) return engine_->SetOnCryptoInit(nullptr);
  // Passes the handler's result back to the core, unlike the block and reset hooks, whose handlers
  // work on what they are given.
  engine_->SetOnCryptoInit([this](const uint8_t* key, uint32_t len) { return on_crypto_init_(*this, key, len); });
}

void TKVDBEngine::SetOnEncryptBlock(CryptoBlockEvent event) {
  on_encrypt_block_ = std::move(event);
  if (!on_encrypt_block_) return engine_->SetOnEncryptBlock(nullptr);
  // The handler returns nothing; its work shows in the block and the context, which it changes in
  // place.
  engine_->SetOnEncryptBlock(
      [this](std::vector<uint8_t>& context, uint8_t* block) { on_encrypt_block_(*this, context, block); });
}

void TKVDBEngine::SetOnDecryptBlock(CryptoBlockEvent event) {
  on_decrypt_block_ = std::move(event);
  if (!on_decrypt_block_) return engine_->SetOnDecryptBlock(nullptr);
  engine_->SetOnDecryptBlock(
      [this](std::vector<uint8_t>& context, uint8_t* block) { on_decrypt_block_(*this, context, block); });
}

void TKVDBEngine::SetOnCryptoReset(CryptoResetEvent event) {
  on_crypto_reset_ = std::move(event);
  if (!on_crypto_reset_) return engine_->SetOnCryptoReset(nullptr);
  engine_->SetOnCryptoReset([this](std::vector<uint8_t>& context) { on_crypto_reset_(*this, context); });
}

void TKVDBEngine::SetOnCompress(CompressEvent event) {
  on_compress_ = std::move(event);
  if (!on_compress_) return engine_->SetOnCompress(nullptr);
  // The result of the handler is handed to the core unchanged.
  engine_->SetOnCompress(
      [this](const uint8_t* in, size_t len, uint8_t level) { return on_compress_(*this, in, len, level); });
}

void TKVDBEngine::SetOnDecompress(DecompressEvent event) {
  on_decompress_ = std::move(event);
  if (!on_decompress_) return engine_->SetOnDecompress(nullptr);
  engine_->SetOnDecompress([this](const uint8_t* in, size_t len) { return on_decompress_(*this, in, len); });
}

void TKVDBEngine::SetOnTextIndexFilter(TextIndexFilterEvent event) {
  on_text_index_filter_ = std::move(event);
  if (!on_text_index_filter_) return engine_->SetOnTextIndexFilter(nullptr);
  // The text is passed by reference, so what the handler leaves in it is what the core gets back.
  engine_->SetOnTextIndexFilter([this](std::string_view table, std::string_view field, std::string& text) {
    on_text_index_filter_(*this, table, field, text);
  });
}

void TKVDBEngine::SetOnTextIndexTokenFilter(TextIndexTokenFilterEvent event) {
  on_text_index_token_filter_ = std::move(event);
  if (!on_text_index_token_filter_) return engine_->SetOnTextIndexTokenFilter(nullptr);
  // The handler answers through include; if it doesn't touch it, the value set by the core stands.
  engine_->SetOnTextIndexTokenFilter(
      [this](std::string_view table, std::string_view field, std::string_view token, bool& include) {
        on_text_index_token_filter_(*this, table, field, token, include);
      });
}

void TKVDBEngine::SetOnCustomFunction(CustomFunctionEvent event) {
  on_custom_function_ = std::move(event);
  if (!on_custom_function_) return engine_->SetOnCustomFunction(nullptr);
  // The event goes to DoCustomFunction together with the call, and the result bytes are filled in
  // through the reference.
  engine_->SetOnCustomFunction([this](const CustomFunctionCall& call, std::vector<uint8_t>& result) {
    return DoCustomFunction(*this, on_custom_function_, call, result);
  });
}

// ---------------------------------------------------------------------------
// Handlers installed once on the core

void TKVDBEngine::InstallCoreHandlers() {
  // Installs handlers that stay in place whether or not an event is assigned. Each looks up the
  // current event when it is called, so the events can be assigned or cleared later without
  // touching the core. They capture the component and depend on it being alive.
  engine_->ChangeHooks([this](EngineHooks& h) {
    // Reads the list at the time of the call, so functions added after construction are included.
    h.FunctionListHandler = [this](std::vector<CustomFunctionEntry>& table, size_t capacity) {
      functions_.FillEngineTable(table, capacity);
    };
    h.TriggerHandler = [this](const TriggerCall& call) { DoTrigger(call); };
    // Lets the core ask beforehand whether a kind of trigger has a handler; the next hook asks the
    // same for all kinds together.
    h.TriggerWanted = [this](uint8_t kind) { return TriggerAssigned(kind); };
    h.AnyTriggerWanted = [this] { return AnyTriggerAssigned(); };
    h.RecordErrorHandler = [this](const RecordErrorCall& call, TDataAction& action) { DoRecordError(call, action); };
    h.OnServerStart = [this] {
      if (OnServerStart) OnServerStart(*this);
    };
    h.OnServerStop = [this] {
      if (OnServerStop) OnServerStop(*this);
    };
    h.OnServerLogEvent = [this](const TLogRecordBytes& r) {
      if (OnServerLogEvent) OnServerLogEvent(*this, r);
    };
    // Without an event the count keeps the value the core passed in. The same holds for the other
    // handlers that answer through a reference, such as the log record and the completed flag of a
    // scheduled event.
    h.OnServerLogCount = [this](int32_t& count) {
      if (OnServerLogCount) OnServerLogCount(*this, count);
    };
    h.OnServerLogRecord = [this](int32_t number, TLogRecordBytes& r) {
      if (OnServerLogRecord) OnServerLogRecord(*this, number, r);
    };
    h.OnServerConnect = [this](bool encrypted, std::string_view address, ServerUserData& data) {
      if (OnServerConnect) OnServerConnect(*this, encrypted, address, data);
    };
    h.OnServerReconnect = [this](bool encrypted, std::string_view address, const ServerUserData& data) {
      if (OnServerReconnect) OnServerReconnect(*this, encrypted, address, data);
    };
    h.OnServerLogin = [this](std::string_view user, const ServerUserData& data) {
      if (OnServerLogin) OnServerLogin(*this, user, data);
    };
    h.OnServerLogout = [this](ServerUserData& data) {
      if (OnServerLogout) OnServerLogout(*this, data);
    };
    h.OnServerDisconnect = [this](const ServerUserData& data, std::string_view address) {
      if (OnServerDisconnect) OnServerDisconnect(*this, data, address);
    };
    h.OnServerScheduledEvent = [this](std::string_view name, bool& completed) {
      if (OnServerScheduledEvent) OnServerScheduledEvent(*this, name, completed);
    };
    h.OnServerProcedure = [this](ServerProcedureCall& call) {
      if (OnServerProcedure) OnServerProcedure(*this, call);
    };
  });
}

// ---------------------------------------------------------------------------
// Session components

void TKVDBEngine::AddSession(SessionComponentBase* session) {
  if (!session) return;
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  // Adding a session twice has no effect, so one removal is enough. The order of the list is the
  // order of registration, which the shutdown loops walk backwards.
  if (std::find(sessions_.begin(), sessions_.end(), session) == sessions_.end()) sessions_.push_back(session);
}

void TKVDBEngine::RemoveSession(SessionComponentBase* session) {
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  auto it = std::find(sessions_.begin(), sessions_.end(), session);
  if (it != sessions_.end()) sessions_.erase(it);
  // Done even when the session wasn't in the list, so that the default can't point to a session
  // that is gone.
  if (default_session_ == session) default_session_ = nullptr;
}

// Closes sessions from the newest to the oldest and leaves them registered. The lock is held
// throughout; being recursive, it lets a session call back into the registry on the same thread.
void TKVDBEngine::DeactivateSessions() {
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  // Works on a copy because deactivating a session can change sessions_ and would upset a loop
  // over it.
  std::vector<SessionComponentBase*> snapshot = sessions_;
  // Counts down without letting the unsigned index go below zero: with three sessions it visits 2,
  // 1 and 0, and with none the body doesn't run.
  for (size_t i = snapshot.size(); i-- > 0;) {
    // A session may have been freed by one deactivated before it.
    if (std::find(sessions_.begin(), sessions_.end(), snapshot[i]) == sessions_.end()) continue;
    snapshot[i]->SetActive(false);
  }
}

void TKVDBEngine::FreeSessions() {
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  // Tests the live list each time, so sessions that disappear during a callback are not visited.
  while (!sessions_.empty()) {
    SessionComponentBase* session = sessions_.back();
    // Taken off the list before it is told or deleted, so each round shortens the list and the
    // loop ends.
    sessions_.pop_back();
    if (default_session_ == session) default_session_ = nullptr;
    // An attached session belongs to someone else and is only told that the engine component is
    // gone; the others are owned here and deleted.
    if (session->Attached())
      session->EngineComponentGone();
    else
      delete session;  // its destructor's RemoveSession finds nothing left to do
  }
}

std::vector<SessionComponentBase*> TKVDBEngine::Sessions() {
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  // Returns a copy made under the lock. The list can be walked without the lock, but the pointers
  // don't keep the sessions alive.
  return sessions_;
}

SessionComponentBase* TKVDBEngine::FindSession(std::string_view name) {
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  // The empty name stands for the default session, which can be null.
  if (name.empty()) return default_session_;
  for (SessionComponentBase* s : sessions_) {
    if (SameTextIgnoringCase(s->SessionName(), name)) return s;
  }
  return nullptr;
}

// As FindSession, but null becomes an error, also for the empty name when there is no default
// session.
SessionComponentBase& TKVDBEngine::GetSession(std::string_view name) {
  SessionComponentBase* s = FindSession(name);
  if (!s) throw EDatabaseError(Formatted("Session name '%s' is not valid", name));
  return *s;
}

size_t TKVDBEngine::SessionCount() {
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  return sessions_.size();
}

// Hands out the lowest free number, counting from 0. With flags true, false, true the result is 1;
// with three flags all true the list grows and the result is 3. Numbers given back are therefore
// used again.
int32_t TKVDBEngine::AllocAutoSessionNumber() {
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  auto it = std::find(auto_session_numbers_.begin(), auto_session_numbers_.end(), false);
  // Computed before push_back, which may move the storage and make the iterator unusable.
  size_t n = size_t(it - auto_session_numbers_.begin());
  if (it == auto_session_numbers_.end()) {
    auto_session_numbers_.push_back(true);
  } else {
    *it = true;
  }
  return int32_t(n);
}

void TKVDBEngine::ReleaseAutoSessionNumber(int32_t number) {
  // A negative number means there is nothing to give back.
  if (number < 0) return;
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  // A number that was not handed out is ignored, and releasing one twice changes nothing unless it
  // has been given to another session in between.
  if (size_t(number) < auto_session_numbers_.size()) auto_session_numbers_[size_t(number)] = false;
}

}  // namespace kvdb

// The engine object: settings, start and stop, sessions, hooks, custom
// functions and the process's engine reference.
#include "engine/core/data_engine.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <thread>

#include "engine/core/blowfish.h"
#include "engine/core/compression.h"
#include "engine/core/data_types.h"
#include "engine/core/locales.h"
#include "engine/core/md5.h"
#include "engine/core/numeric_routines.h"
#include "engine/core/request_names.h"
#include "engine/core/word_splitting.h"

namespace kvdb {

namespace {

// Windows-1252 lower case to upper case; other bytes map to themselves.
uint8_t FoldCase(uint8_t c) {
  // Upper and lower case sit 32 apart in these two ranges, so 'a' (0x61) becomes 0x41 and 0xE9
  // becomes 0xC9. 0xF7 is left out because it is the division sign, and subtracting 32 would turn
  // it into the multiplication sign 0xD7.
  if (c >= 'a' && c <= 'z') return uint8_t(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return uint8_t(c - 32);
  // These letters have their upper case at other distances: 0x9A to 0x8A is 16, 0xFF to 0x9F is
  // 96. 0xFF must stay out of the range above, where it would become 0xDF, the sharp s.
  switch (c) {
    case 0x9A: return 0x8A;  // s caron
    case 0x9C: return 0x8C;  // oe
    case 0x9E: return 0x8E;  // z caron
    case 0xFF: return 0x9F;  // y diaeresis
    default: return c;
  }
}

// A function-local static is built on first use, so a factory may be set from another file's
// static initializer whatever the order of initialization.
std::recursive_mutex& ServerFactoryLock() {
  static std::recursive_mutex m;
  return m;
}
// Hands out the bare slot; callers hold ServerFactoryLock() while they touch it, since a
// std::function cannot be read while another thread assigns it.
ServerFactory& ServerFactorySlot() {
  static ServerFactory f;
  return f;
}

// One factory for the whole process, shared by all engine objects. A single atomic value, so it
// needs no lock, unlike the server factory.
std::atomic<TDataEngine::SessionFactory> g_session_factory{nullptr};

// Process engine reference.
std::recursive_mutex& ProcessEngineLock() {
  static std::recursive_mutex m;
  return m;
}
// Null until AcquireProcessEngine makes the engine and again after ReleaseProcessEngine. Writers
// hold ProcessEngineLock(); GetEngine and IsProcessEngine read it without the lock.
std::atomic<TDataEngine*> g_process_engine{nullptr};

// The result fits in 32 bits and wraps about every 4.3 seconds of nanoseconds, so it varies
// between starts but is no source of secret randomness.
uint64_t ClockSeed() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The low 32 bits of a high-resolution counter, as the engine always seeded.
  uint64_t ns = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  return ns & 0xFFFFFFFFull;
}

// One step of the splitmix64 generator. Only the addition changes the caller's state; the shifts
// and multiplications scramble a copy, so even neighbouring states give unrelated results.
uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// Builds the key form used by function_index_. LoadFunctionList and FindCustomFunction must both
// go through it, or a name stored in one case would not be found in another. Folding works byte
// for byte, so the length stays the same.
static std::string FoldedName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = char(FoldCase(uint8_t(c)));
  return out;
}

// Folding maps one byte to one byte, so texts of different length can be refused before any byte
// is compared. Nothing is allocated, and the bytes are read as Windows-1252, not UTF-8.
bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(uint8_t(a[i])) != FoldCase(uint8_t(b[i]))) return false;
  }
  return true;
}

// Start reads the factory when it needs a server, so a change here reaches later starts only; an
// engine that already has its server keeps it.
void SetServerFactory(ServerFactory factory) {
  std::lock_guard<std::recursive_mutex> lock(ServerFactoryLock());
  ServerFactorySlot() = std::move(factory);
}

// Returns a copy made under the lock, so the caller can run it after the lock is gone even if
// another thread installs a different one meanwhile.
ServerFactory GetServerFactory() {
  std::lock_guard<std::recursive_mutex> lock(ServerFactoryLock());
  return ServerFactorySlot();
}

// ---------------------------------------------------------------------------

TDataEngine::TDataEngine() : layout_(LockLayout::For(false)), hooks_(std::make_shared<const EngineHooks>()) {
  // Sets text and digest together, so AcceptsSignature has a digest to compare with from the
  // start. hooks_ likewise begins as an empty set, not as null, which lets the methods below use
  // Hooks() without a null test.
  SetEngineSignature(kDefaultEngineSignature);
  random_seed_.store(ClockSeed(), std::memory_order_relaxed);
}

TDataEngine::~TDataEngine() {
  // Sessions first: their folders, tables and cursors still use the file
  // objects that stopping frees.
  FreeSessions();
  // An engine that was never started, or was stopped already, can still hold file resources, so
  // they are released on this path too.
  if (Active()) {
    Stop();
  } else {
    ReleaseFiles();
  }
  std::lock_guard<std::recursive_mutex> lock(resources_lock_);
  // Slots are destroyed from the last to the first, so a resource in a later slot may still use
  // one in an earlier slot while it goes.
  for (size_t i = resources_.size(); i-- > 0;) resources_[i].reset();
}

// Keeps the first 255 bytes and hashes what was kept, so the stored text and its digest always
// agree. Two texts that differ only after byte 255 therefore give the same digest.
void TDataEngine::SetEngineSignature(std::string_view text) {
  signature_ = std::string(text.substr(0, 255));
  signature_digest_ = MD5String(signature_);
}

// Accepts the digest of this engine's signature or of the default one, so an engine with its own
// signature still takes what was signed with the default.
bool TDataEngine::AcceptsSignature(const uint8_t* digest) const {
  if (SameDigest(digest, signature_digest_.data())) return true;
  const MD5Digest fallback = MD5String(kDefaultEngineSignature);
  return SameDigest(digest, fallback.data());
}

// Everything a run needs is set up before active_ turns true. If the function list handler or the
// server factory throws, the exception reaches the caller and the engine stays inactive, so Start
// can be called again.
void TDataEngine::Start(std::string_view lock_file_name, const ServerStartParams& server) {
  // A running engine keeps its run: replacing the function table or the
  // layout now would pull them from under the sessions that read them.
  if (Active()) return;
  random_seed_.store(ClockSeed(), std::memory_order_relaxed);
  settings_.LockFileName = std::string(lock_file_name.substr(0, 255));
  // The layout follows LargeFileSupport as it stands at this moment, so the setting has to be made
  // before Start.
  layout_ = LockLayout::For(settings_.LargeFileSupport);
  LoadFunctionList();
  // A server is made only in server mode and only when none is there yet. Without an installed
  // factory the engine starts anyway, and StartMainServer and StartAdminServer then do nothing.
  if (server_mode_ && !server_) {
    ServerFactory factory = GetServerFactory();
    if (factory) {
      try {
        server_ = factory(*this, server);
      } catch (...) {
        // The function table was loaded a few lines up; dropping it leaves nothing of the failed
        // start behind.
        FreeFunctionList();
        throw;
      }
    }
  }
  // Release order makes the setup above visible to a thread that sees the engine active through an
  // acquire load.
  active_.store(true, std::memory_order_release);
}

// The order matters: the server goes before the sessions are deactivated, and the sessions let go
// of their tables before the files are released. Sessions stay registered, so they outlive a stop;
// only FreeSessions, RemoveSession or UnregisterSession takes them off the list.
void TDataEngine::Stop() {
  FreeFunctionList();
  // Whatever made the server, it goes with the run that made it.
  server_.reset();
  // Sessions that still hold tables must let go of them before their file
  // objects are freed under them.
  DeactivateSessions();
  ReleaseFiles();
  // Cleared last, so a Start that arrives while the engine is still shutting down finds it active
  // and returns without touching anything.
  active_.store(false, std::memory_order_release);
}

bool TDataEngine::IsProcessEngine() const { return g_process_engine.load(std::memory_order_acquire) == this; }

// Only the two file slots are told to let go, and slots that were never filled are skipped. The
// resource objects themselves stay in resources_ until the destructor resets them.
void TDataEngine::ReleaseFiles() {
  std::lock_guard<std::recursive_mutex> lock(resources_lock_);
  for (EngineSlot slot : {EngineSlot::kPhysicalFiles, EngineSlot::kMemoryFiles}) {
    if (auto& r = resources_[size_t(slot)]) r->ReleaseOnStop();
  }
}

void TDataEngine::StartAdminServer() {
  if (server_mode_ && server_) server_->StartAdminServer();
}

void TDataEngine::StartMainServer() {
  if (server_mode_ && server_) server_->StartServer();
}

// Gives a number from 0 to bound - 1. Bounds 0 and 1 both give 0, which also keeps the modulo
// below from dividing by zero.
uint32_t TDataEngine::RandomBelow(uint32_t bound) {
  if (bound <= 1) return 0;
  // Each thread draws from its own generator, seeded from the engine's seed and
  // the thread, so sessions on many threads never contend for it.
  thread_local uint64_t state = 0;
  // ClockSeed gives at most 32 bits, so this starting value matches none of its seeds and a
  // thread's first draw sets up its state.
  thread_local uint64_t seen_seed = ~0ull;
  uint64_t seed = random_seed_.load(std::memory_order_relaxed);
  // Start stores a new seed without reaching into other threads; each thread notices the change
  // here at its next draw and restarts its generator. Mixing in the thread id makes threads with
  // the same seed begin at different states.
  if (seed != seen_seed) {
    seen_seed = seed;
    state = seed ^ (uint64_t(std::hash<std::thread::id>{}(std::this_thread::get_id())) << 1);
  }
  return uint32_t(SplitMix(state) % bound);
}

// ---- sessions ----

TDataSession* TDataEngine::RegisterSession(TDataSession* session, const SessionRoutines& routines) {
  // Null is refused with null. A session already listed is returned as it is, and the routines
  // passed the second time are ignored, so each session has one entry and is freed once.
  if (!session) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  for (const SessionEntry& e : sessions_) {
    if (e.session == session) return session;
  }
  sessions_.push_back({session, routines});
  // The access routines belong to the engine, not to the entry: the last registration that brings
  // one wins for all sessions, and a null leaves the earlier one in place. ApplicationAccessMark
  // gets them from here.
  if (routines.application_access) application_access_.store(routines.application_access);
  if (routines.set_application_access) set_application_access_.store(routines.set_application_access);
  return session;
}

void TDataEngine::SetSessionFactory(SessionFactory factory) { g_session_factory.store(factory); }
TDataEngine::SessionFactory TDataEngine::CurrentSessionFactory() { return g_session_factory.load(); }

TDataSession* TDataEngine::AddSession() {
  // Loaded once, so the pointer tested is the pointer called even if SetSessionFactory runs in
  // between. Without a factory the result is null, and this method does not itself add the new
  // session to sessions_.
  SessionFactory factory = g_session_factory.load();
  return factory ? factory(*this) : nullptr;
}

// A session registered without a free routine is simply dropped from the list and stays its
// owner's to delete.
void TDataEngine::FreeSessionEntry(const SessionEntry& entry) {
  if (entry.routines.free) entry.routines.free(entry.session);
}

// Takes a session off the list and frees it; a session that is not listed is ignored.
void TDataEngine::RemoveSession(TDataSession* session) {
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [session](const SessionEntry& e) { return e.session == session; });
  if (it == sessions_.end()) return;
  // The entry is copied and erased before the free routine runs. If that routine calls
  // UnregisterSession for the same session, it finds nothing and returns false, and no iterator is
  // in use while the list may change. The recursive lock allows such a call on the same thread.
  SessionEntry entry = *it;
  sessions_.erase(it);
  FreeSessionEntry(entry);
}

// Takes the session off the list without running its free routine, for a session whose lifetime is
// handled elsewhere. False means it was not listed, for example because RemoveSession had already
// erased it.
bool TDataEngine::UnregisterSession(TDataSession* session) {
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [session](const SessionEntry& e) { return e.session == session; });
  if (it == sessions_.end()) return false;
  sessions_.erase(it);
  return true;
}

void TDataEngine::FreeSessions() {
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  // Looks at the list afresh on each round instead of walking it, because freeing one session may
  // remove others. The entry is popped before the call for the same reason as in RemoveSession.
  // The last registered session goes first.
  while (!sessions_.empty()) {
    SessionEntry entry = sessions_.back();
    sessions_.pop_back();
    FreeSessionEntry(entry);
  }
}

void TDataEngine::DeactivateSessions() {
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  // A session may unregister others while it closes; walk a snapshot.
  std::vector<SessionEntry> snapshot = sessions_;
  // Latest registered first, as in FreeSessions; entries without a deactivate routine are passed
  // over.
  for (size_t i = snapshot.size(); i-- > 0;) {
    if (snapshot[i].routines.deactivate) snapshot[i].routines.deactivate(snapshot[i].session);
  }
}

size_t TDataEngine::SessionCount() {
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  return sessions_.size();
}

// The vector is a copy, the sessions are not: a pointer from it is good only as long as that
// session has not been freed.
std::vector<TDataSession*> TDataEngine::Sessions() {
  std::lock_guard<std::recursive_mutex> lock(sessions_lock_);
  std::vector<TDataSession*> out;
  out.reserve(sessions_.size());
  for (const SessionEntry& e : sessions_) out.push_back(e.session);
  return out;
}

// ---- resources ----

EngineResource* TDataEngine::Resource(EngineSlot slot) {
  // Gives null for a slot that nobody has filled; EnsureResource is the call that fills one. The
  // lock covers the lookup, not the later use of the pointer.
  std::lock_guard<std::recursive_mutex> lock(resources_lock_);
  return resources_[size_t(slot)].get();
}

// Looks and creates under one lock, so two threads asking for the same slot get the same object.
// The function runs only for an empty slot and must return an object, since the result is
// dereferenced at once. If it throws, the slot stays empty.
EngineResource& TDataEngine::EnsureResource(EngineSlot slot,
                                            const std::function<std::unique_ptr<EngineResource>()>& make) {
  std::lock_guard<std::recursive_mutex> lock(resources_lock_);
  auto& r = resources_[size_t(slot)];
  if (!r) r = make();
  return *r;
}

// ---- hooks ----

void TDataEngine::ChangeHooks(const std::function<void(EngineHooks&)>& change) {
  // Hooks are changed by copy and swap: a published set is never edited, so readers take it
  // without this lock and finish their call with the set they loaded. The lock is for writers;
  // without it two setters could copy the same old set and one change would be lost. If the change
  // throws, nothing is published.
  std::lock_guard<std::recursive_mutex> lock(hooks_change_lock_);
  auto next = std::make_shared<EngineHooks>(*hooks_.load(std::memory_order_acquire));
  change(*next);
  hooks_.store(std::move(next), std::memory_order_release);
}

// Makes one setter per hook, taking the parameter type from the EngineHooks member of the same
// name. Each copies the current set and replaces a single member, so the other hooks are kept.
#define KVDB_HOOK_SETTER(Name)                                          \
  void TDataEngine::Set##Name(decltype(EngineHooks::Name) hook) {       \
    ChangeHooks([&hook](EngineHooks& h) { h.Name = std::move(hook); }); \
  }
// Each setter publishes a set of its own. Hooks that belong together, such as the four crypto
// ones, are therefore not switched in one step; to do that, change them all inside a single
// ChangeHooks call.
KVDB_HOOK_SETTER(OnCryptoInit)
KVDB_HOOK_SETTER(OnEncryptBlock)
KVDB_HOOK_SETTER(OnDecryptBlock)
KVDB_HOOK_SETTER(OnCryptoReset)
KVDB_HOOK_SETTER(OnCompress)
KVDB_HOOK_SETTER(OnDecompress)
KVDB_HOOK_SETTER(OnTextIndexFilter)
KVDB_HOOK_SETTER(OnTextIndexTokenFilter)
KVDB_HOOK_SETTER(OnCustomFunction)
KVDB_HOOK_SETTER(FunctionListHandler)
KVDB_HOOK_SETTER(TriggerHandler)
KVDB_HOOK_SETTER(RecordErrorHandler)
KVDB_HOOK_SETTER(OnServerStart)
KVDB_HOOK_SETTER(OnServerStop)
KVDB_HOOK_SETTER(OnServerLogEvent)
KVDB_HOOK_SETTER(OnServerLogCount)
KVDB_HOOK_SETTER(OnServerLogRecord)
KVDB_HOOK_SETTER(OnServerConnect)
KVDB_HOOK_SETTER(OnServerReconnect)
KVDB_HOOK_SETTER(OnServerLogin)
KVDB_HOOK_SETTER(OnServerLogout)
KVDB_HOOK_SETTER(OnServerDisconnect)
KVDB_HOOK_SETTER(OnServerScheduledEvent)
KVDB_HOOK_SETTER(OnServerProcedure)
#undef KVDB_HOOK_SETTER

// ---- services through the hooks ----

std::unique_ptr<CipherContext> TDataEngine::InitCrypto(const uint8_t* key, size_t key_length) const {
  // OnCryptoInit decides: without it the built-in cipher is used and the other three crypto hooks
  // are ignored, even when they are set.
  auto hooks = Hooks();
  if (!hooks->OnCryptoInit) return CipherContext::Create(key, key_length);
  CipherHooks cipher;
  cipher.init = hooks->OnCryptoInit;
  cipher.encrypt_block = hooks->OnEncryptBlock;
  cipher.decrypt_block = hooks->OnDecryptBlock;
  cipher.reset = hooks->OnCryptoReset;
  return CipherContext::Create(key, key_length, &cipher);
}

std::vector<uint8_t> TDataEngine::CompressBuffer(const uint8_t* source, size_t count, uint8_t level) const {
  // The kvdb:: prefix below is needed because inside the class the plain name finds this method,
  // not the free function. The free function also turns an exception from the hook into
  // KVDB_COMPRESS.
  auto hooks = Hooks();
  if (!hooks->OnCompress) return kvdb::CompressBuffer(source, count, level);
  CompressionHooks compression;
  compression.compress = hooks->OnCompress;
  return kvdb::CompressBuffer(source, count, level, &compression);
}

std::vector<uint8_t> TDataEngine::DecompressBuffer(const uint8_t* source, size_t count, size_t max_size) const {
  // The limit holds for a hook as well, though the hook is not told about it:
  // kvdb::DecompressBuffer measures the output afterwards and raises KVDB_UNCOMPRESS when it is
  // larger than max_size.
  auto hooks = Hooks();
  if (!hooks->OnDecompress) return kvdb::DecompressBuffer(source, count, nullptr, max_size);
  CompressionHooks compression;
  compression.decompress = hooks->OnDecompress;
  return kvdb::DecompressBuffer(source, count, &compression, max_size);
}

CompressionHooks TDataEngine::GetCompressionHooks() const {
  CompressionHooks result;
  // Both lambdas hold the shared set, so the result stays usable after the hooks are replaced and
  // keeps calling those installed now. A direction without a hook is left empty, which means zlib.
  std::shared_ptr<const EngineHooks> hooks = Hooks();
  if (hooks->OnCompress) {
    result.compress = [hooks](const uint8_t* source, size_t count, uint8_t level) {
      return hooks->OnCompress(source, count, level);
    };
  }
  if (hooks->OnDecompress) {
    result.decompress = [hooks](const uint8_t* source, size_t count) { return hooks->OnDecompress(source, count); };
  }
  return result;
}

void TDataEngine::FilterIndexText(std::string_view table, std::string_view field, std::string& text) const {
  auto hooks = Hooks();
  if (!hooks->OnTextIndexFilter) return;
  // The filter edits a copy, so one that throws halfway cannot leave partly changed text behind
  // for the caller.
  std::string filtered = text;
  try {
    hooks->OnTextIndexFilter(table, field, filtered);
  } catch (...) {
    return;  // the unfiltered text is indexed
  }
  text = std::move(filtered);
}

bool TDataEngine::FilterIndexToken(std::string_view table, std::string_view field, std::string_view token) const {
  auto hooks = Hooks();
  if (!hooks->OnTextIndexTokenFilter) return true;
  // A token counts as wanted unless the filter says otherwise: no filter, a filter that leaves the
  // flag alone and a filter that throws all give true.
  bool include = true;
  try {
    hooks->OnTextIndexTokenFilter(table, field, token, include);
  } catch (...) {
    return true;
  }
  return include;
}

void TDataEngine::ExtractTextWords(std::string_view table, std::string_view field, bool wildcards_allowed,
                                   const CharSet& include_chars, const CharSet& space_chars, TLocaleStringList& words,
                                   size_t text_length, const char* text) const {
  kvdb::ExtractTextWords(*this, table, field, wildcards_allowed, include_chars, space_chars, words, text_length, text);
}

void TDataEngine::GetDefaultTextIndexSettings(TLocaleStringList& stop_words, CharSet& space_chars,
                                              CharSet& include_chars) const {
  kvdb::GetDefaultTextIndexSettings(stop_words, space_chars, include_chars);
}

void TDataEngine::GetDefaultSpaceChars(CharSet& set) const { kvdb::GetDefaultSpaceChars(set); }

void TDataEngine::GetDefaultIncludeChars(CharSet& set) const { kvdb::GetDefaultIncludeChars(set); }

// ---- locales ----

void TDataEngine::LoadLocales() const { (void)LocaleList(); }
bool TDataEngine::IsValidLocale(uint32_t locale) const { return kvdb::IsValidLocale(locale); }
bool TDataEngine::LocaleNameExists(std::string_view name) const { return kvdb::LocaleNameExists(name); }
uint32_t TDataEngine::FindLocaleId(std::string_view name) const { return kvdb::FindLocaleId(name); }

// ---- custom functions ----

void TDataEngine::LoadFunctionList() {
  // The old table goes first, so without a handler the engine ends up with no custom functions,
  // not with those of an earlier run.
  FreeFunctionList();
  auto hooks = Hooks();
  if (!hooks->FunctionListHandler) return;
  std::vector<CustomFunctionEntry> table;
  // The handler fills a local table, so functions_ never shows a half-filled list if it throws.
  try {
    hooks->FunctionListHandler(table, kMaxCustomFunctions);
  } catch (...) {
    FreeFunctionList();
    throw;
  }
  // The table holds at most 1023 entries of at most 64 parameters and names of
  // at most 128 characters; whatever a handler hands over beyond that is cut,
  // never read past.
  if (table.size() > kMaxCustomFunctions) table.resize(kMaxCustomFunctions);
  for (CustomFunctionEntry& e : table) {
    // A name of 130 characters is kept as its first 128. FindCustomFunction refuses longer names
    // instead of cutting them, so such a function is found only by the shortened name.
    if (e.name.size() > kMaxCustomFunctionName) e.name.resize(kMaxCustomFunctionName);
    if (e.param_count > kMaxCustomFunctionParams) e.param_count = uint8_t(kMaxCustomFunctionParams);
  }
  // The index stores positions in functions_, so it is built only after the table has its final
  // size and order.
  functions_ = std::move(table);
  function_index_.reserve(functions_.size());
  for (size_t i = 0; i < functions_.size(); ++i) function_index_.emplace(FoldedName(functions_[i].name), i);
}

// Both are cleared together, because a position left in the index would point past the end of the
// emptied table.
void TDataEngine::FreeFunctionList() {
  functions_.clear();
  function_index_.clear();
}

// The pointer leads into functions_ and is good only until the list is loaded again or freed, as
// Start and Stop do. Null means no functions are loaded, the name is over the limit, or it is
// unknown.
const CustomFunctionEntry* TDataEngine::FindCustomFunction(std::string_view name) const {
  if (functions_.empty() || name.size() > kMaxCustomFunctionName) return nullptr;
  auto it = function_index_.find(FoldedName(name));
  return it == function_index_.end() ? nullptr : &functions_[it->second];
}

bool TDataEngine::CallCustomFunction(const CustomFunctionCall& call, std::vector<uint8_t>& result) {
  // Emptied before the hook is looked for, so a false return for a missing hook does not leave an
  // earlier call's bytes in the result.
  result.clear();
  auto hooks = Hooks();
  if (!hooks->OnCustomFunction) return false;
  return hooks->OnCustomFunction(call, result);
}

// ---- record hooks ----

namespace {

// Marks a session as driven by application code for the life of a handler
// call, and takes the mark away afterwards only when it was not there before.
class ApplicationAccessMark {
 public:
  ApplicationAccessMark(TDataSession* session, bool (*get)(const TDataSession*), void (*set)(TDataSession*, bool))
      : session_(session), set_(set) {
    // Without a session or a setter the mark does nothing. A missing getter counts as "not marked
    // before", so the mark is then taken away at the end.
    if (!session_ || !set_) return;
    // The old state has to be read before it is overwritten. If a trigger handler causes a second
    // trigger on the same session, the inner mark finds true and leaves it, and only the outer one
    // clears it.
    was_set_ = get && get(session_);
    set_(session_, true);
  }
  // Runs when a handler throws as well, so a failed handler does not leave the session marked.
  ~ApplicationAccessMark() {
    if (session_ && set_ && !was_set_) set_(session_, false);
  }
  // A copy would have a destructor of its own and could clear the mark while the handler is still
  // running.
  ApplicationAccessMark(const ApplicationAccessMark&) = delete;
  ApplicationAccessMark& operator=(const ApplicationAccessMark&) = delete;

 private:
  TDataSession* session_;
  void (*set_)(TDataSession*, bool);
  bool was_set_ = false;
};

}  // namespace

void TDataEngine::DoTrigger(const TriggerCall& call) {
  auto hooks = Hooks();
  if (!hooks->TriggerHandler) return;
  // Placed after the handler test, so the session's mark is not touched when there is nothing to
  // call. The mark lasts until the method returns or the handler's exception leaves it.
  ApplicationAccessMark mark(call.session, application_access_.load(), set_application_access_.load());
  hooks->TriggerHandler(call);
}

bool TDataEngine::TriggerWanted(uint8_t kind) const {
  // Without a handler no kind is wanted; with a handler but no TriggerWanted filter every kind is.
  auto hooks = Hooks();
  if (!hooks->TriggerHandler) return false;
  return !hooks->TriggerWanted || hooks->TriggerWanted(kind);
}

bool TDataEngine::AnyTriggerWanted() const {
  auto hooks = Hooks();
  if (!hooks->TriggerHandler) return false;
  if (!hooks->TriggerWanted) return true;
  if (hooks->AnyTriggerWanted) return hooks->AnyTriggerWanted();
  // Used when the filter answers only for single kinds. The loop relies on the trigger kinds being
  // consecutive values from tkBeforeInsert to tkAfterDelete; a kind outside that range would not
  // be asked about.
  for (uint8_t kind = tkBeforeInsert; kind <= tkAfterDelete; ++kind)
    if (hooks->TriggerWanted(kind)) return true;
  return false;
}

void TDataEngine::DoRecordError(const RecordErrorCall& call, TDataAction& action) {
  auto hooks = Hooks();
  // Without a handler the action keeps the value the caller put in, so callers must set their
  // default before the call.
  if (!hooks->RecordErrorHandler) return;
  ApplicationAccessMark mark(call.session, application_access_.load(), set_application_access_.load());
  hooks->RecordErrorHandler(call, action);
}

// ---- server events ----

void TDataEngine::DoServerStart() {
  // Each event method in this group tests server_mode_ first, so hooks installed on an engine that
  // is not a server stay silent.
  if (!server_mode_) return;
  auto hooks = Hooks();
  if (hooks->OnServerStart) hooks->OnServerStart();
}

void TDataEngine::DoServerStop() {
  if (!server_mode_) return;
  auto hooks = Hooks();
  if (hooks->OnServerStop) hooks->OnServerStop();
}

void TDataEngine::DoServerLogEvent(const TLogRecordBytes& record) {
  if (!server_mode_) return;
  auto hooks = Hooks();
  if (!hooks->OnServerLogEvent) return;
  // The hook receives a copy, so whatever it does to the record does not reach the caller's.
  TLogRecordBytes copy = record;
  hooks->OnServerLogEvent(copy);
}

int32_t TDataEngine::DoServerLogCount() {
  int32_t count = 0;
  if (!server_mode_) return count;
  auto hooks = Hooks();
  if (hooks->OnServerLogCount) hooks->OnServerLogCount(count);
  return count;
}

void TDataEngine::DoServerLogRecord(int32_t number, TLogRecordBytes& record) {
  if (!server_mode_) return;
  auto hooks = Hooks();
  if (!hooks->OnServerLogRecord) return;
  // Cleared only when a hook is about to fill it, so bytes the hook does not write are zero.
  // Outside server mode or without a hook the caller's record is left as it was.
  record.fill(0);
  hooks->OnServerLogRecord(number, record);
}

ServerUserData TDataEngine::DoServerConnect(bool encrypted, std::string_view address) {
  // The hook fills this in for the new connection; the caller gets it in its default state when
  // there is no hook or no server mode.
  ServerUserData data;
  if (!server_mode_) return data;
  auto hooks = Hooks();
  if (hooks->OnServerConnect) hooks->OnServerConnect(encrypted, address, data);
  return data;
}

void TDataEngine::DoServerReconnect(bool encrypted, std::string_view address, const ServerUserData& user_data) {
  if (!server_mode_) return;
  auto hooks = Hooks();
  if (hooks->OnServerReconnect) hooks->OnServerReconnect(encrypted, address, user_data);
}

void TDataEngine::DoServerLogin(std::string_view user_name, const ServerUserData& user_data) {
  if (!server_mode_) return;
  auto hooks = Hooks();
  if (hooks->OnServerLogin) hooks->OnServerLogin(user_name, user_data);
}

void TDataEngine::DoServerLogout(ServerUserData& user_data) {
  if (!server_mode_) return;
  auto hooks = Hooks();
  // Logout passes the user data so that the hook may change it, unlike reconnect, login and
  // disconnect, which pass it as const.
  if (hooks->OnServerLogout) hooks->OnServerLogout(user_data);
}

void TDataEngine::DoServerDisconnect(const ServerUserData& user_data, std::string_view last_address) {
  if (!server_mode_) return;
  auto hooks = Hooks();
  if (hooks->OnServerDisconnect) hooks->OnServerDisconnect(user_data, last_address);
}

void TDataEngine::DoServerScheduledEvent(std::string_view event_name, bool& completed) {
  // On this return, and when no hook is set, completed keeps the caller's value.
  if (!server_mode_) return;
  auto hooks = Hooks();
  if (hooks->OnServerScheduledEvent) hooks->OnServerScheduledEvent(event_name, completed);
}

void TDataEngine::DoServerProcedure(ServerProcedureCall& call) {
  // The outputs are cleared before any early return, so a call that reaches no hook reports no
  // results instead of those of a previous call.
  call.params_out_record.clear();
  call.params_out_descriptors.clear();
  call.params_out_blobs.clear();
  call.params_out_count = 0;
  if (!server_mode_) return;
  auto hooks = Hooks();
  if (!hooks->OnServerProcedure) return;
  ApplicationAccessMark mark(call.session, application_access_.load(), set_application_access_.load());
  hooks->OnServerProcedure(call);
}

// ---- errors ----

void TDataEngine::RaiseError(uint16_t code, std::string_view server_address, uint32_t column, uint32_t line,
                             std::string_view event_name, std::string_view procedure_name, std::string_view message,
                             std::string_view index_name, std::string_view field_name, std::string_view table_name,
                             std::string_view database_name, std::string_view user_name) {
  // Most parameters are string views in a row, so two swapped arguments still compile; check the
  // order at each call. The texts are copied into the arguments, so the views need not outlive
  // this call.
  ErrorArgs args;
  args.server = std::string(server_address);
  args.column = column;
  args.line = line;
  args.event = std::string(event_name);
  args.procedure = std::string(procedure_name);
  args.message = std::string(message);
  args.index = std::string(index_name);
  args.field = std::string(field_name);
  args.table = std::string(table_name);
  args.database = std::string(database_name);
  args.user = std::string(user_name);
  kvdb::RaiseError(code, args);
}

std::string TDataEngine::GetErrorMessage(uint16_t code) const { return CurrentErrorMessage(code); }
std::string TDataEngine::GetErrorName(uint16_t code) const { return ErrorConstantName(code); }
std::string TDataEngine::GetRequestName(uint16_t code) const { return std::string(RequestName(code)); }
bool TDataEngine::IsKnownVersion(uint8_t version) const { return kvdb::IsKnownVersion(version); }
std::string TDataEngine::GetVersionText(uint8_t version) const { return VersionText(version); }
void TDataEngine::LockErrorContext() { kvdb::LockErrorContext(); }
void TDataEngine::UnlockErrorContext() { kvdb::UnlockErrorContext(); }
void TDataEngine::SetErrorContext(const ErrorContext& context) { kvdb::SetErrorContext(context); }
void TDataEngine::ClearErrorContext() { kvdb::ClearErrorContext(); }

// ---------------------------------------------------------------------------

TDataEngine* GetEngine() {
  // The usual path takes no lock. The acquire load pairs with the release store in
  // AcquireProcessEngine, so a thread that sees the pointer also sees a fully constructed engine.
  TDataEngine* e = g_process_engine.load(std::memory_order_acquire);
  if (e) return e;
  return AcquireProcessEngine();
}

// The process engine is never destroyed by the exit of the process: by then
// the statics it would reach (file registries, locales) may be gone. Only an
// explicit release (the engine component's last reference) frees it.
TDataEngine* AcquireProcessEngine() {
  std::lock_guard<std::recursive_mutex> lock(ProcessEngineLock());
  // Looked up again under the lock, because another thread may have made the engine after
  // GetEngine found none.
  TDataEngine* e = g_process_engine.load(std::memory_order_acquire);
  if (!e) {
    e = new TDataEngine();
    g_process_engine.store(e, std::memory_order_release);
  }
  return e;
}

void ReleaseProcessEngine() {
  // No references are counted here: the first call deletes the engine, a second finds null and
  // returns. A later GetEngine makes a new engine.
  std::lock_guard<std::recursive_mutex> lock(ProcessEngineLock());
  TDataEngine* e = g_process_engine.load(std::memory_order_acquire);
  if (!e) return;
  // The reference stays while the engine goes, so that its shutdown still
  // counts as the process engine's (and releases the process's files).
  delete e;
  g_process_engine.store(nullptr, std::memory_order_release);
}

// ---------------------------------------------------------------------------

uint32_t FixedTypeSize(uint8_t type) {
  // Zero means the type has no fixed size, as for strings, blobs and byte fields;
  // FieldPhysicalSize relies on that to fall back to the declared size.
  switch (type) {
    case dtDate:
    case dtInteger:
    case dtTime: return 4;
    case dtBoolean:
    case dtSmallInt:
    case dtWord: return 2;
    case dtFloat:
    case dtTimeStamp:
    case dtLargeInt: return 8;
    case dtBcd: return 34;
    default: return 0;
  }
}

uint32_t DataTypeSize(uint8_t type, uint8_t subtype) {
  // Takes no declared size, so strings and byte types get one constant per type. A blob gives 513
  // here but 8 in FieldPhysicalSize, so the two functions cannot stand in for each other.
  switch (type) {
    case dtString:
      if (subtype == dstWideChar) return 256;
      if (subtype == dstGuid) return 39;
      return 513;
    case dtBlob:
    case dtBytes:
    case dtVarBytes: return 513;
    default: return FixedTypeSize(type);
  }
}

uint32_t FieldPhysicalSize(uint8_t type, uint8_t subtype, uint32_t declared_size) {
  // With a declared size of 10, a wide string takes 2 * 10 + 1 = 21 bytes, another string 11 and a
  // byte field 10. Blobs and fixed-size types ignore the declared size. In 32 bits a wide string
  // declared as 0x80000000 would wrap to 1; it is held at UINT32_MAX instead.
  switch (type) {
    case dtString:
      // Sizes come from descriptors on disk: compute wide so a huge declared
      // size cannot wrap round to a small one.
      if (subtype == dstWideChar) return uint32_t(std::min<uint64_t>(2ull * declared_size + 1, UINT32_MAX));
      return declared_size == UINT32_MAX ? UINT32_MAX : declared_size + 1;
    case dtBlob: return 8;
    default: {
      const uint32_t fixed = FixedTypeSize(type);
      return fixed ? fixed : declared_size;
    }
  }
}

// A BCD field takes 34 bytes in the record but 8 in a key; other types have the same size in both.
uint32_t FieldKeySize(uint8_t type, uint32_t physical_size) { return type == dtBcd ? 8 : physical_size; }

// ---------------------------------------------------------------------------
// Default-value texts

bool CheckDefaultValue(std::string_view text, uint8_t type) {
  switch (type) {
    case dtString:
    case dtBytes:
    case dtVarBytes: return true;
    default: break;
  }
  // An empty text is accepted for every type. For a blob it is the only accepted text, as the case
  // below refuses everything else.
  if (text.empty()) return true;
  switch (type) {
    case dtBlob: return false;
    case dtBoolean: return SameTextIgnoringCase(text, "TRUE") || SameTextIgnoringCase(text, "FALSE");
    case dtSmallInt: return IsSmallIntText(text);
    case dtWord: return IsWordText(text);
    case dtInteger: return IsIntegerText(text);
    case dtLargeInt: return IsLargeIntText(text);
    case dtFloat: return IsFloatText(text);
    case dtBcd: return IsCurrencyText(text);
    case dtDate: return SameTextIgnoringCase(text, "CURRENT_DATE") || IsDateText(text);
    case dtTime: return SameTextIgnoringCase(text, "CURRENT_TIME") || IsTimeText(text);
    case dtTimeStamp:
      // A timestamp takes all three keywords, while date and time fields take only their own.
      // Keywords are compared without regard to case.
      return SameTextIgnoringCase(text, "CURRENT_TIMESTAMP") || SameTextIgnoringCase(text, "CURRENT_DATE") ||
             SameTextIgnoringCase(text, "CURRENT_TIME") || IsTimeStampText(text);
    // A type not listed here is let through unchecked, so a new type needs a case of its own to
    // have its default texts tested.
    default: return true;
  }
}

}  // namespace kvdb

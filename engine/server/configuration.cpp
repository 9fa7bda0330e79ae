// The configuration store: every lookup and change of users, databases,
// procedures, events, settings and address lists, each under the lock.
#include "engine/server/configuration.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "engine/core/date_routines.h"
#include "engine/core/locales.h"
#include "engine/core/os_services.h"
#include "engine/core/password_hash.h"
#include "engine/core/text_routines.h"
#include "engine/server/configuration_records.h"

namespace kvdb {

using Guard = std::lock_guard<std::recursive_mutex>;

// Orders two names by the user's default locale; a result of 0 means the same name. The search
// through departed_connections relies on that 0 to pair a connection with a deleted user.
int CompareConfigNames(const std::string& a, const std::string& b) {
  return CompareLocaleListItems(kUserDefaultLocale, a, b);
}

// Compares byte by byte after a length check, so names of different length never match. The casts
// to unsigned char are needed because std::tolower is undefined for negative char values, which
// bytes above 127 can become.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool ConfigPatternMatches(std::string_view text, std::string_view pattern) {
  return MatchesWildcard(text, pattern, false, {}, false);
}

namespace {
// Walks the entries in list order and stops at the first whose name, read as a wildcard pattern,
// fits the user. Rights of several matching entries are not combined: with "*" ahead of "sales*",
// the user "sales1" gets the rights of "*". No match gives 0, meaning no rights.
uint32_t FirstMatchRights(const ConfigNameList<ConfigRightsRecord>& users, const std::string& user) {
  for (const ConfigRightsRecord& entry : users.items())
    if (ConfigPatternMatches(user, entry.name)) return entry.rights;
  return 0;
}

// Folders are kept with backslashes whatever the caller typed, so "data/main" is stored as
// "data\main". ExpandDirectory turns the stored form back into a path before the disk is touched.
std::string StoredDirectory(const std::string& directory) {
  std::string out = CutConfigText(directory);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// The stored folder as a full path on this system.
std::string ExpandDirectory(const std::string& stored) {
  std::string path = NormalizePathDelimiters(stored);
  // An empty stored folder means the current directory. The return also has to come before path[0]
  // is read below.
  if (path.empty()) return CurrentDirectory();
  // A path without a leading slash is relative and is placed under the current directory: with
  // "/srv/kv" current, "data" becomes "/srv/kv/data". The result therefore follows the current
  // directory at the time of the call, not at the time the folder was stored.
  if (path[0] != '/') path = IncludeTrailingDelimiter(CurrentDirectory()) + path;
  return path;
}

// A non-empty folder must exist or be made; false when it cannot.
bool CheckDirectory(const std::string& directory) {
  // Nothing needs creating for an empty folder, since ExpandDirectory reads it as the current
  // directory.
  if (directory.empty()) return true;
  const std::string path = ExpandDirectory(directory);
  if (DirectoryExistsOnDisk(path)) return true;
  return ForceDirectories(path);
}

std::vector<std::string> CutList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& s : list) out.push_back(CutConfigText(s));
  return out;
}
}  // namespace

uint32_t ConfigDatabaseRecord::GetUserRights(const std::string& user) const { return FirstMatchRights(users, user); }

uint32_t ConfigProcedureRecord::GetUserRights(const std::string& user) const { return FirstMatchRights(users, user); }

// The base class is initialized before the members, so the message is built from both strings
// while they still hold their text; only then are they moved into the fields. With a file name
// "a.cfg" and reason "bad key" the text reads "Configuration file a.cfg unreadable: bad key";
// without a name the file part is left out.
EConfigurationError::EConfigurationError(std::string file_name, std::string reason)
    : std::runtime_error(file_name.empty() ? "Configuration unreadable: " + reason
                                           : "Configuration file " + file_name + " unreadable: " + reason),
      file_name_(std::move(file_name)),
      reason_(std::move(reason)) {}

TConfiguration::TConfiguration() : impl_(std::make_unique<Impl>()) {
  impl_->BuildKey();
  // The kvdb:: prefix is needed: inside the class, plain TempDirectory would name the member
  // function that returns this very setting.
  impl_->settings.temp_directory = kvdb::TempDirectory();
}

// The state is released while the lock is held, so a call already inside a method finishes first.
// The guard ends with this body, before the lock member itself is destroyed. No new call may start
// once destruction has begun.
TConfiguration::~TConfiguration() {
  Guard guard(lock_);
  impl_.reset();
}

void TConfiguration::SetLogSink(ConfigurationLogSink sink) {
  ChangeGuard guard(*this);
  impl_->log = std::move(sink);
}

void TConfiguration::SetFileOps(ConfigFileOps ops) {
  ChangeGuard guard(*this);
  impl_->file_ops = std::move(ops);
}

// Affects only hashes made afterwards by AddUser, ModifyUser and SetUserPassword; hashes already
// stored are not recomputed here.
void TConfiguration::SetPasswordHashCost(unsigned cost) {
  ChangeGuard guard(*this);
  impl_->password_hash_cost = cost;
}

// Replaces the whole state in memory with one administrator and the standard settings. Nothing is
// written from here, and the modified flag is not raised by this method itself.
void TConfiguration::SetDefaults() {
  ChangeGuard guard(*this);
  Impl& d = *impl_;
  d.Clear();
  // IsAddressAllowed refuses every address when the allow list is empty, so the defaults need this
  // pattern for anyone to connect.
  d.settings.allow_list = {"*"};
  d.settings.temp_directory = kvdb::TempDirectory();
  ConfigUserRecord admin;
  admin.name = kDefaultAdminUser;
  admin.display_text = kDefaultAdminDisplayText;
  // The well-known default stays plain in memory until it is first saved,
  // where it becomes a hash like every other password; a check against a
  // plain text is constant-time as well.
  admin.password = kDefaultAdminPassword;
  admin.description = kDefaultAdminDescription;
  admin.administrator = true;
  admin.max_connections = kDefaultUserMaxConnections;
  d.users.Add(std::move(admin));
}

// Fills in the system's temporary folder when none is set, otherwise creates the configured one if
// it is missing. The stored text is left as it was; only the local copy has its delimiters
// normalized. The outcome of the creation is not reported to the caller.
void TConfiguration::CheckTempDirectory() {
  ChangeGuard guard(*this);
  std::string& folder = impl_->settings.temp_directory;
  if (folder.empty()) {
    folder = kvdb::TempDirectory();
    return;
  }
  const std::string path = NormalizePathDelimiters(folder);
  if (!DirectoryExistsOnDisk(path)) ForceDirectories(path);
}

// ---- Users ----

void TConfiguration::GetUserNames(std::vector<std::string>& list) const {
  Guard guard(lock_);
  // Names are appended; whatever the caller's list already holds stays in front of them. The other
  // name listings work the same way.
  for (const auto& u : impl_->users.items()) list.push_back(u.name);
}

bool TConfiguration::AddUser(const std::string& name, const std::string& password, uint16_t max_connections,
                             bool administrator, const std::string& description) {
  {
    ChangeGuard guard(*this);
    // A cheap early refusal that spares the hashing for a name already taken. It settles nothing
    // for good, because the lock is dropped right after.
    if (impl_->users.Find(name) >= 0) return false;
  }
  // Hashing takes a noticeable time: not under the lock every login waits on.
  const std::string hash = HashPassword(CutConfigText(password), impl_->password_hash_cost);
  ChangeGuard guard(*this);
  ConfigUserRecord user;
  user.name = CutConfigText(name);
  user.password = hash;
  user.description = CutConfigText(description);
  user.administrator = administrator;
  user.max_connections = max_connections;
  // Another thread may have added the same name while the password was being hashed, so the result
  // of Add decides, not the earlier Find.
  if (!impl_->users.Add(std::move(user))) return false;
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::ModifyUser(const std::string& name, const std::string& password, uint16_t max_connections,
                                bool administrator, const std::string& description) {
  {
    ChangeGuard guard(*this);
    if (impl_->users.Find(name) < 0) return false;
  }
  // An empty password means "keep the present one": it leaves the hash empty, and the assignment
  // below is then skipped. Passing the empty text to HashPassword would replace the password
  // instead.
  const std::string hash =
      password.empty() ? std::string() : HashPassword(CutConfigText(password), impl_->password_hash_cost);
  ChangeGuard guard(*this);
  // The record is looked up anew because the user may have been deleted during the hashing; a
  // pointer taken in the first block could by now be dangling.
  ConfigUserRecord* user = impl_->users.Get(name);
  if (!user) return false;
  if (!hash.empty()) user->password = hash;
  user->max_connections = max_connections;
  user->administrator = administrator;
  user->description = CutConfigText(description);
  impl_->modified = true;
  SaveToFile();
  return true;
}

// Unlike ModifyUser, an empty password is not a request to keep the old one here: it is hashed and
// stored like any other text. The lookup is done twice for the same reason as there, once to avoid
// useless hashing and once because the user may have gone meanwhile.
bool TConfiguration::SetUserPassword(const std::string& name, const std::string& password) {
  {
    ChangeGuard guard(*this);
    if (impl_->users.Find(name) < 0) return false;
  }
  const std::string hash = HashPassword(CutConfigText(password), impl_->password_hash_cost);
  ChangeGuard guard(*this);
  ConfigUserRecord* user = impl_->users.Get(name);
  if (!user) return false;
  user->password = hash;
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::DeleteUser(const std::string& name) {
  ChangeGuard guard(*this);
  const ConfigUserRecord* user = impl_->users.Get(name);
  if (!user) return false;
  // Open connections outlive the user's record, so their number is moved to departed_connections
  // for RemoveUserConnection to count down. Deleting a user with 3 open connections records 3; if
  // the name is added again and deleted with 2 more open, the entry grows to 5. This has to happen
  // before Remove, after which the user pointer is no longer valid.
  if (user->current_connections > 0) {
    auto& departed = impl_->departed_connections;
    auto it = std::find_if(departed.begin(), departed.end(),
                           [&](const auto& d) { return CompareConfigNames(d.first, name) == 0; });
    if (it == departed.end()) it = departed.emplace(departed.end(), name, 0u);
    it->second += user->current_connections;
  }
  impl_->users.Remove(name);
  // Entries that name the user exactly go with it; patterns ("*", "sales*")
  // stand for whoever matches them and stay.
  for (auto& db : impl_->databases.items()) db.users.Remove(name);
  for (auto& proc : impl_->procedures.items()) proc.users.Remove(name);
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::GetUser(const std::string& name, ConfigUserInfo& info) const {
  Guard guard(lock_);
  const ConfigUserRecord* user = impl_->users.Get(name);
  if (!user) return false;
  // The caller's password field is emptied rather than filled, so the stored hash or plain text
  // does not leave through this call, nor does an old value in info pass for the current one.
  info.password.clear();
  info.description = user->description;
  info.administrator = user->administrator;
  info.max_connections = user->max_connections;
  return true;
}

// Copies the stored password under the lock and does the slow comparison after releasing it, so
// other callers do not wait for bcrypt. The answer therefore reflects the password as it was at
// the moment of the copy.
bool TConfiguration::CheckUserPassword(const std::string& name, const std::string& password) const {
  std::string stored;
  bool known = false;
  {
    Guard guard(lock_);
    if (const ConfigUserRecord* user = impl_->users.Get(name)) {
      stored = user->password;
      known = true;
    }
  }
  // The typed text must go through the same cut as in AddUser, ModifyUser and SetUserPassword.
  // Otherwise a password that was shortened when stored would not match its own full spelling.
  const std::string typed = CutConfigText(password);
  // An unknown user costs a bcrypt check too, so the time does not tell
  // which names exist.
  if (!known) {
    BcryptMatches(BcryptInput(typed), DummyPasswordHash());
    return false;
  }
  if (IsHashLike(stored)) return BcryptMatches(BcryptInput(typed), stored);
  // A plain text from an older file: same length, same bytes.
  BcryptMatches(BcryptInput(typed), DummyPasswordHash());
  return ConstantTimeEqual(typed, stored);
}

bool TConfiguration::IsAdminUser(const std::string& name) const {
  Guard guard(lock_);
  const ConfigUserRecord* user = impl_->users.Get(name);
  return user && user->administrator;
}

// Counts a login in if the limit allows it, and returns false for an unknown user too. Each
// success must be paired with one RemoveUserConnection. The count is runtime state, so neither
// this method nor its counterpart saves the configuration.
bool TConfiguration::AddUserConnection(const std::string& name) {
  ChangeGuard guard(*this);
  ConfigUserRecord* user = impl_->users.Get(name);
  // Tests the count as it would be after this login: with a limit of 2 and 1 open, 2 > 2 is false
  // and the login passes; with 2 open, 3 > 2 refuses it. A limit of 0 admits nobody. Connections
  // left over from a deleted user of the same name are not included.
  if (!user || uint32_t(user->current_connections) + 1 > user->max_connections) return false;
  ++user->current_connections;
  return true;
}

void TConfiguration::RemoveUserConnection(const std::string& name) {
  ChangeGuard guard(*this);
  // Which user a connection belonged to is not known here, only its name: a
  // connection made before the name's user was deleted is given back to the
  // deleted one first. Should the new user's end first, the count stays one
  // too high until the old one ends, which keeps the limit rather than
  // exceeding it.
  auto& departed = impl_->departed_connections;
  auto it = std::find_if(departed.begin(), departed.end(),
                         [&](const auto& d) { return CompareConfigNames(d.first, name) == 0; });
  if (it != departed.end()) {
    // Entries are created only with a count above zero and erased on reaching it, so this
    // decrement cannot wrap around.
    if (--it->second == 0) departed.erase(it);
    return;
  }
  ConfigUserRecord* user = impl_->users.Get(name);
  // The count is unsigned, so a surplus call at 0 has to be ignored; decrementing would wrap to
  // the largest value and lock the user out.
  if (user && user->current_connections > 0) --user->current_connections;
}

// Returns 0 both for an unknown user and for one with no open connections. Connections held in
// departed_connections do not show up here.
uint16_t TConfiguration::GetUserConnectionCount(const std::string& name) const {
  Guard guard(lock_);
  const ConfigUserRecord* user = impl_->users.Get(name);
  return user ? user->current_connections : 0;
}

// ---- Databases ----

void TConfiguration::GetDatabaseNames(const std::string& user, bool only_readable,
                                      std::vector<std::string>& list) const {
  Guard guard(lock_);
  // IsAdminUser takes the lock again on the same thread, which works only because the mutex is
  // recursive. Without only_readable every database is listed, whatever the user's rights.
  const bool all = !only_readable || IsAdminUser(user);
  for (const auto& db : impl_->databases.items())
    if (all || (db.GetUserRights(user) & kRightRead)) list.push_back(db.name);
}

bool TConfiguration::AddDatabase(const std::string& name, const std::string& description, const std::string& directory,
                                 bool& invalid_directory) {
  ChangeGuard guard(*this);
  invalid_directory = false;
  // The name is tested before the folder because CheckDirectory may create folders on disk, which
  // should not happen for a database that is going to be refused.
  if (impl_->databases.Find(name) >= 0) return false;
  if (!CheckDirectory(CutConfigText(directory))) {
    // Tells the caller that the folder caused the failure; false with this flag clear means the
    // name was already taken.
    invalid_directory = true;
    return false;
  }
  ConfigDatabaseRecord db;
  db.name = CutConfigText(name);
  db.description = CutConfigText(description);
  db.directory = StoredDirectory(directory);
  impl_->databases.Add(std::move(db));
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::ModifyDatabase(const std::string& name, const std::string& description,
                                    const std::string& directory, bool& invalid_directory) {
  ChangeGuard guard(*this);
  invalid_directory = false;
  ConfigDatabaseRecord* db = impl_->databases.Get(name);
  if (!db) return false;
  // The folder is checked before any field is assigned, so a refusal leaves the record unchanged.
  // The name and the rights list are not touched by this method in either case.
  if (!CheckDirectory(CutConfigText(directory))) {
    invalid_directory = true;
    return false;
  }
  db->description = CutConfigText(description);
  db->directory = StoredDirectory(directory);
  impl_->modified = true;
  SaveToFile();
  return true;
}

// Drops the record together with its rights entries. The method makes no attempt to delete the
// database's folder.
bool TConfiguration::DeleteDatabase(const std::string& name) {
  ChangeGuard guard(*this);
  if (!impl_->databases.Remove(name)) return false;
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::GetDatabase(const std::string& name, ConfigDatabaseInfo& info) const {
  Guard guard(lock_);
  const ConfigDatabaseRecord* db = impl_->databases.Get(name);
  if (!db) return false;
  info.description = db->description;
  info.directory = db->directory;
  return true;
}

bool TConfiguration::GetDatabaseUserNames(const std::string& database, std::vector<std::string>& list) const {
  Guard guard(lock_);
  const ConfigDatabaseRecord* db = impl_->databases.Get(database);
  if (!db) return false;
  for (const auto& e : db->users.items()) list.push_back(e.name);
  return true;
}

// The user is not looked up among the known users, which is what lets a pattern such as "sales*"
// be entered. False means that the database is unknown or the entry could not be added.
bool TConfiguration::AddDatabaseUser(const std::string& database, const std::string& user, AccessRightSet rights) {
  ChangeGuard guard(*this);
  ConfigDatabaseRecord* db = impl_->databases.Get(database);
  if (!db || !db->users.Add({CutConfigText(user), rights})) return false;
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::ModifyDatabaseUser(const std::string& database, const std::string& user, AccessRightSet rights) {
  ChangeGuard guard(*this);
  ConfigDatabaseRecord* db = impl_->databases.Get(database);
  ConfigRightsRecord* entry = db ? db->users.Get(user) : nullptr;
  if (!entry) return false;
  entry->rights = rights;
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::DeleteDatabaseUser(const std::string& database, const std::string& user) {
  ChangeGuard guard(*this);
  ConfigDatabaseRecord* db = impl_->databases.Get(database);
  if (!db || !db->users.Remove(user)) return false;
  impl_->modified = true;
  SaveToFile();
  return true;
}

// Looks up the entry stored under this name and does not apply patterns. With only "sales*" in the
// list, asking for "sales1" is no way to learn that user's effective rights; GetDatabaseRights
// answers that.
bool TConfiguration::GetDatabaseUser(const std::string& database, const std::string& user,
                                     AccessRightSet& rights) const {
  Guard guard(lock_);
  const ConfigDatabaseRecord* db = impl_->databases.Get(database);
  const ConfigRightsRecord* entry = db ? db->users.Get(user) : nullptr;
  if (!entry) return false;
  rights = entry->rights;
  return true;
}

// Gives the effective rights: administrators get all of them without the database being looked up,
// so even for a name that does not exist. Others get the first matching entry, or 0 if the
// database is unknown or nothing matches.
AccessRightSet TConfiguration::GetDatabaseRights(const std::string& user, const std::string& database) const {
  Guard guard(lock_);
  if (IsAdminUser(user)) return kAllRights;
  const ConfigDatabaseRecord* db = impl_->databases.Get(database);
  return db ? db->GetUserRights(user) : 0;
}

bool TConfiguration::GetDatabasePath(const std::string& user, const std::string& database, size_t max_length,
                                     std::string& path) const {
  Guard guard(lock_);
  const ConfigDatabaseRecord* db = impl_->databases.Get(database);
  if (!db) return false;
  // Needs the read right unless the user is an administrator. The caller gets the same false as
  // for an unknown database and cannot tell the two apart.
  if (!IsAdminUser(user) && !(db->GetUserRights(user) & kRightRead)) return false;
  path = ExpandDirectory(db->directory);
  if (path.size() > max_length) path.resize(max_length);
  return true;
}

// ---- Procedures ----

void TConfiguration::GetProcedureNames(const std::string& user, bool only_executable,
                                       std::vector<std::string>& list) const {
  Guard guard(lock_);
  const bool all = !only_executable || IsAdminUser(user);
  for (const auto& p : impl_->procedures.items())
    if (all || (p.GetUserRights(user) & kProcedureExecuteRight)) list.push_back(p.name);
}

// A new procedure starts without rights entries, so until AddProcedureUser is called only
// administrators pass CanExecuteProcedure.
bool TConfiguration::AddProcedure(const std::string& name, const std::string& description) {
  ChangeGuard guard(*this);
  ConfigProcedureRecord p;
  p.name = CutConfigText(name);
  p.description = CutConfigText(description);
  if (!impl_->procedures.Add(std::move(p))) return false;
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::ModifyProcedure(const std::string& name, const std::string& description) {
  ChangeGuard guard(*this);
  ConfigProcedureRecord* p = impl_->procedures.Get(name);
  if (!p) return false;
  p->description = CutConfigText(description);
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::DeleteProcedure(const std::string& name) {
  ChangeGuard guard(*this);
  if (!impl_->procedures.Remove(name)) return false;
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::GetProcedure(const std::string& name, std::string& description) const {
  Guard guard(lock_);
  const ConfigProcedureRecord* p = impl_->procedures.Get(name);
  if (!p) return false;
  description = p->description;
  return true;
}

bool TConfiguration::GetProcedureUserNames(const std::string& procedure, std::vector<std::string>& list) const {
  Guard guard(lock_);
  const ConfigProcedureRecord* p = impl_->procedures.Get(procedure);
  if (!p) return false;
  for (const auto& e : p->users.items()) list.push_back(e.name);
  return true;
}

bool TConfiguration::AddProcedureUser(const std::string& procedure, const std::string& user, uint32_t rights) {
  ChangeGuard guard(*this);
  ConfigProcedureRecord* p = impl_->procedures.Get(procedure);
  if (!p || !p->users.Add({CutConfigText(user), rights})) return false;
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::ModifyProcedureUser(const std::string& procedure, const std::string& user, uint32_t rights) {
  ChangeGuard guard(*this);
  ConfigProcedureRecord* p = impl_->procedures.Get(procedure);
  // An unknown procedure and a missing entry both end as a null pointer here, so the single test
  // below covers the two cases.
  ConfigRightsRecord* entry = p ? p->users.Get(user) : nullptr;
  if (!entry) return false;
  entry->rights = rights;
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::DeleteProcedureUser(const std::string& procedure, const std::string& user) {
  ChangeGuard guard(*this);
  ConfigProcedureRecord* p = impl_->procedures.Get(procedure);
  if (!p || !p->users.Remove(user)) return false;
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::GetProcedureUser(const std::string& procedure, const std::string& user, uint32_t& rights) const {
  Guard guard(lock_);
  const ConfigProcedureRecord* p = impl_->procedures.Get(procedure);
  const ConfigRightsRecord* entry = p ? p->users.Get(user) : nullptr;
  if (!entry) return false;
  rights = entry->rights;
  return true;
}

bool TConfiguration::CanExecuteProcedure(const std::string& user, const std::string& procedure) const {
  Guard guard(lock_);
  const ConfigProcedureRecord* p = impl_->procedures.Get(procedure);
  // Existence is tested before the administrator shortcut, so an unknown procedure yields false
  // for administrators as well. GetDatabaseRights takes the opposite order.
  if (!p) return false;
  if (IsAdminUser(user)) return true;
  return (p->GetUserRights(user) & kProcedureExecuteRight) != 0;
}

// ---- Events ----

namespace {
// Copies only what a caller may set. The running flag and last_run are left out on purpose of the
// interface: they belong to SetEventRunning and SetEventCompleted, and copying them would let an
// edit of the schedule reset an event's progress.
void CopySchedule(const ConfigEventInfo& from, ConfigEventInfo& to) {
  to.description = CutConfigText(from.description);
  to.run_kind = from.run_kind;
  to.start_date = from.start_date;
  to.end_date = from.end_date;
  to.start_time = from.start_time;
  to.end_time = from.end_time;
  to.interval = from.interval;
  to.day_flags = from.day_flags;
  to.day_of_month = from.day_of_month;
  to.weekday = from.weekday;
  to.month_flags = from.month_flags;
}
}  // namespace

void TConfiguration::GetEventNames(std::vector<std::string>& list) const {
  Guard guard(lock_);
  for (const auto& e : impl_->events.items()) list.push_back(e.name);
}

bool TConfiguration::AddEvent(const std::string& name, const ConfigEventInfo& info) {
  ChangeGuard guard(*this);
  ConfigEventRecord e;
  e.name = CutConfigText(name);
  // A running flag or last_run passed in by the caller is ignored; the new record keeps its own
  // initial values for both.
  CopySchedule(info, e.info);
  if (!impl_->events.Add(std::move(e))) return false;
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::ModifyEvent(const std::string& name, const ConfigEventInfo& info) {
  ChangeGuard guard(*this);
  ConfigEventRecord* e = impl_->events.Get(name);
  if (!e) return false;
  CopySchedule(info, e->info);
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::DeleteEvent(const std::string& name) {
  ChangeGuard guard(*this);
  if (!impl_->events.Remove(name)) return false;
  impl_->modified = true;
  SaveToFile();
  return true;
}

bool TConfiguration::GetEvent(const std::string& name, ConfigEventInfo& info) const {
  Guard guard(lock_);
  const ConfigEventRecord* e = impl_->events.Get(name);
  if (!e) return false;
  // Copies the whole record, including the running flag and last_run that AddEvent and ModifyEvent
  // do not accept.
  info = e->info;
  return true;
}

// Marks an event as started or stopped and, on a start, works out which scheduled occurrence the
// run belongs to. Stopping leaves scheduled_time in place, so SetEventCompleted can still read it
// afterwards. Neither change is saved to the file from here.
bool TConfiguration::SetEventRunning(const std::string& name, bool running, double now) {
  ChangeGuard guard(*this);
  ConfigEventRecord* e = impl_->events.Get(name);
  if (!e) return false;
  e->info.running = running;
  if (running) {
    if (e->info.run_kind == uint8_t(EventRunKind::kHourly)) {
      // Hourly events have no single start per day to refer back to, so the moment of the start
      // itself counts as the occurrence.
      e->scheduled_time = now;
    } else {
      const TimeStamp at = DateTimeToTimeStamp(now);
      const TimeStamp start = DateTimeToTimeStamp(e->info.start_time);
      TimeStamp scheduled;
      // A run whose clock time lies before the start time belongs to the window opened the day
      // before. With a start time of 23:00, a run at 00:30 is dated 23:00 of the previous day,
      // while one at 23:05 is dated 23:00 of the same day.
      scheduled.date = at.time < start.time ? at.date - 1 : at.date;
      scheduled.time = start.time;
      e->scheduled_time = TimeStampToDateTime(scheduled);
    }
  }
  return true;
}

bool TConfiguration::SetEventCompleted(const std::string& name) {
  ChangeGuard guard(*this);
  ConfigEventRecord* e = impl_->events.Get(name);
  if (!e) return false;
  // Records the occurrence worked out by SetEventRunning, not the time of completion, so a late or
  // long run still counts for its planned slot. SetEventRunning with true must have come first.
  // The running flag is not cleared here; that takes a separate call.
  e->info.last_run = e->scheduled_time;
  impl_->modified = true;
  SaveToFile();
  return true;
}

double TConfiguration::GetEventScheduledTime(const std::string& name) const {
  Guard guard(lock_);
  const ConfigEventRecord* e = impl_->events.Get(name);
  // Returns 0 for an unknown event and for one that is not running, even if an earlier run left a
  // time in the record.
  return e && e->info.running ? e->scheduled_time : 0;
}

// ---- Settings ----

ConfigSettings TConfiguration::GetSettings() const {
  Guard guard(lock_);
  // Returns a copy, so the caller can read the lists and texts after the lock is released, without
  // seeing later changes.
  return impl_->settings;
}

// Takes over the listed fields as one change under the lock and saves them together. The temporary
// folder is stored without being checked or created; CheckTempDirectory does that.
void TConfiguration::SetSettings(const ConfigSettings& settings) {
  ChangeGuard guard(*this);
  ConfigSettings& s = impl_->settings;
  s.logins_disabled = settings.logins_disabled;
  s.max_connections = settings.max_connections;
  s.connection_timeout = settings.connection_timeout;
  s.reaper_interval = settings.reaper_interval;
  s.dead_session_expiry = settings.dead_session_expiry;
  s.dead_sessions_kept = settings.dead_sessions_kept;
  s.temp_directory = CutConfigText(settings.temp_directory);
  s.allow_list = CutList(settings.allow_list);
  s.block_list = CutList(settings.block_list);
  impl_->modified = true;
  SaveToFile();
}

bool TConfiguration::IsAddressAllowed(const std::string& address) const {
  Guard guard(lock_);
  bool allowed = false;
  for (const std::string& p : impl_->settings.allow_list)
    if (ConfigPatternMatches(address, p)) {
      allowed = true;
      break;
    }
  if (!allowed) return false;
  for (const std::string& p : impl_->settings.block_list)
    if (ConfigPatternMatches(address, p)) return false;
  return true;
}

// This and the following getters read one field under the lock, which spares callers the copy of
// all lists and texts that GetSettings makes. Values fetched by separate calls may straddle a
// change; GetSettings gives a consistent set.
bool TConfiguration::LoginsDisabled() const {
  Guard guard(lock_);
  return impl_->settings.logins_disabled;
}
uint16_t TConfiguration::MaxConnections() const {
  Guard guard(lock_);
  return impl_->settings.max_connections;
}
uint16_t TConfiguration::ConnectionTimeout() const {
  Guard guard(lock_);
  return impl_->settings.connection_timeout;
}
uint16_t TConfiguration::ReaperInterval() const {
  Guard guard(lock_);
  return impl_->settings.reaper_interval;
}
uint16_t TConfiguration::DeadSessionExpiry() const {
  Guard guard(lock_);
  return impl_->settings.dead_session_expiry;
}
uint16_t TConfiguration::DeadSessionsKept() const {
  Guard guard(lock_);
  return impl_->settings.dead_sessions_kept;
}
std::string TConfiguration::TempDirectory() const {
  Guard guard(lock_);
  // Gives the text as stored, without normalizing its delimiters or checking that the folder
  // exists.
  return impl_->settings.temp_directory;
}

}  // namespace kvdb

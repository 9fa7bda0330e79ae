// The database server's own configuration: server users with their password
// hashes and administrator flags, the databases it serves and the rights of
// users on each, the server procedures and who may execute them, the scheduled
// events, the client address lists and the six server settings.
//
// One TConfiguration belongs to the server object. Every operation copies
// values in or out under one re-entrant lock; no record leaves this class. An
// operation that changes a stored field marks the configuration modified and
// saves the file before it returns (configuration_file.cpp). Saving never
// raises: its failure is logged and kept for LastSaveError, and the next change
// tries again. Loading, unlike saving, refuses: a file that exists but cannot be
// read stops the server (EConfigurationError naming the file and the reason),
// because starting on the defaults would let the next change overwrite the
// only copy of the real configuration.
//
// Passwords are never kept as given: they are stored as bcrypt hashes and
// checked in constant time. A file from an older build may still hold plain
// texts; they are checked as they stand and replaced by their hashes at the next
// save, which loading such a file makes sure happens.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvdb {

// The rights of a server user on one database: bits 0 to 10.
using AccessRightSet = uint32_t;
enum AccessRight : AccessRightSet {
  kRightRead = 1u << 0,
  kRightInsert = 1u << 1,
  kRightUpdate = 1u << 2,
  kRightDelete = 1u << 3,
  kRightCreate = 1u << 4,
  kRightAlter = 1u << 5,
  kRightDrop = 1u << 6,
  kRightRename = 1u << 7,
  kRightMaintain = 1u << 8,
  kRightBackup = 1u << 9,
  kRightRestore = 1u << 10,
};
constexpr AccessRightSet kAllRights = (1u << 11) - 1;
// Bit 0 of a procedure user entry's rights.
constexpr uint32_t kProcedureExecuteRight = 1u;

// The server log's categories for what this file and the scheduled events log.
constexpr uint8_t kLogCategoryConfiguration = 14;
constexpr uint8_t kLogCategoryScheduledEvent = 15;

// The errors of requests on procedures, their users and events, which the
// engine's own error table does not name.
constexpr uint16_t kProcedureInvalidError = 11299;
constexpr uint16_t kProcedureUnknownError = 11300;
constexpr uint16_t kProcedureExistsError = 11301;
constexpr uint16_t kProcedureUserInvalidError = 11302;
constexpr uint16_t kProcedureUserUnknownError = 11303;
constexpr uint16_t kProcedureUserExistsError = 11304;
constexpr uint16_t kEventInvalidError = 11305;
constexpr uint16_t kEventUnknownError = 11306;
constexpr uint16_t kEventExistsError = 11307;

// Longest text any configuration field holds (single-byte characters).
constexpr size_t kConfigTextMax = 255;

// Settings defaults.
constexpr uint16_t kDefaultMaxConnections = 256;  // server-wide connected sessions
constexpr uint16_t kDefaultUserMaxConnections = 100;
constexpr uint16_t kDefaultConnectionTimeout = 300;
constexpr uint16_t kDefaultReaperInterval = 30;
constexpr uint16_t kDefaultDeadSessionExpiry = 43200;
constexpr uint16_t kDefaultDeadSessionsKept = 64;
constexpr const char* kDefaultConfigPassword = "twinkmarble";
constexpr const char* kDefaultAdminUser = "Admin";
constexpr const char* kDefaultAdminPassword = "Quillop";
constexpr const char* kDefaultAdminDisplayText = "Server Administrator";
constexpr const char* kDefaultAdminDescription =
    "Default Administrator - For security reasons please remove after establishing existing "
    "users and administrators";

// The version this build writes into the configuration file's header.
constexpr int64_t kConfigFileVersion = 42500;

// A file that exists but cannot be read. what() names the file and the reason.
class EConfigurationError : public std::runtime_error {
 public:
  EConfigurationError(std::string file_name, std::string reason);
  const std::string& file_name() const { return file_name_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string file_name_;
  std::string reason_;
};

// A server user as the administration requests see it. The password is never
// handed out: GetUser leaves it empty.
struct ConfigUserInfo {
  std::string password;
  std::string description;
  bool administrator = false;
  uint16_t max_connections = kDefaultUserMaxConnections;
};

struct ConfigDatabaseInfo {
  std::string description;
  std::string directory;  // as stored: "\" separators, not expanded
};

// Run kinds of a scheduled event.
enum class EventRunKind : uint8_t { kOnce = 0, kHourly = 1, kDaily = 2, kWeekly = 3, kMonthly = 4 };

// The schedule of one event. Date-times are days since 30 December 1899 with
// the time of day as fraction, in local time.
struct ConfigEventInfo {
  std::string description;
  uint8_t run_kind = 0;  // EventRunKind; other values are kept but never due
  double start_date = 0;
  double end_date = 0;
  double start_time = 0;
  double end_time = 0;
  uint16_t interval = 0;
  std::array<uint8_t, 7> day_flags{};     // Sunday .. Saturday, nonzero: set
  uint8_t day_of_month = 0;               // 1..31, or 32..35 nth weekday, 36 last
  uint8_t weekday = 1;                    // 1 Sunday .. 7 Saturday
  std::array<uint8_t, 12> month_flags{};  // January .. December
  // Read back only: the scheduled time of the last completed run (0: never)
  // and whether a run is under way. AddEvent and ModifyEvent ignore them.
  double last_run = 0;
  bool running = false;
};

// The six settings with the two address lists.
struct ConfigSettings {
  bool logins_disabled = false;
  uint16_t max_connections = kDefaultMaxConnections;
  uint16_t connection_timeout = kDefaultConnectionTimeout;
  uint16_t reaper_interval = kDefaultReaperInterval;
  uint16_t dead_session_expiry = kDefaultDeadSessionExpiry;
  uint16_t dead_sessions_kept = kDefaultDeadSessionsKept;
  std::string temp_directory;
  std::vector<std::string> allow_list;
  std::vector<std::string> block_list;
};

// Where the configuration's log lines go (severity 0 information, 1 warning,
// 2 error; category kLogCategoryConfiguration). The server object installs it.
using ConfigurationLogSink = std::function<void(uint8_t severity, const std::string& text)>;

// The file operations saving goes through; tests replace them to make a disk
// full or a rename fail. Each returns 0 or an errno value.
struct ConfigFileOps {
  std::function<int(int fd, const uint8_t* data, size_t count)> write_all;
  std::function<int(int fd)> sync;
  std::function<int(const std::string& from, const std::string& to)> rename;
};

class TConfiguration {
 public:
  TConfiguration();
  ~TConfiguration();
  TConfiguration(const TConfiguration&) = delete;
  TConfiguration& operator=(const TConfiguration&) = delete;

  void SetLogSink(ConfigurationLogSink sink);
  void SetFileOps(ConfigFileOps ops);
  // The bcrypt cost new password hashes get (kPasswordHashCost unless a test
  // lowers it to add users and log in faster); hashes already stored keep
  // their own.
  void SetPasswordHashCost(unsigned cost);

  // ---- Life cycle and file (configuration_file.cpp) ----

  // The configuration password; the same text in other letter case keeps the
  // present key.
  void SetPassword(const std::string& password);
  // The file name as the server was given it: empty means "kvdbsrvr";
  // surrounding blanks are trimmed and ".scf" is appended unless the name
  // already ends in it (ignoring case).
  void SetFileName(const std::string& name);
  static std::string CompleteFileName(const std::string& name);
  std::string FileName() const;
  // The previous copy: the file name with ".scb" in place of ".scf".
  std::string PreviousCopyName() const;

  // Reads the file into this (empty) configuration. No file: the defaults.
  // A file that cannot be read: logs, raises EConfigurationError, and marks the
  // configuration so that no save ever writes over that file.
  void LoadFromFile();
  // Writes the configuration when it was modified since loading: into a new
  // file beside the old one, flushed, then renamed over it; the old file is
  // kept as the previous copy first. Never raises; false on failure (logged,
  // LastSaveError tells why, the modified flag stays set).
  bool SaveToFile();
  std::string LastSaveError() const;
  bool IsModified() const;

  // Serialised file image of the present configuration, and the reader of one
  // (the fuzz target and the tests use them). ReadFileImage raises
  // EConfigurationError (file name left empty) on any fault and changes
  // nothing then.
  std::vector<uint8_t> WriteFileImage();
  void ReadFileImage(const uint8_t* data, size_t size);

  void SetDefaults();
  void CheckTempDirectory();

  // ---- Users ----
  // Passwords given to AddUser, ModifyUser and SetUserPassword are hashed
  // before they are stored (outside the lock: a hash takes a noticeable
  // time); when the system cannot make a hash they raise std::runtime_error
  // and change nothing.
  void GetUserNames(std::vector<std::string>& list) const;
  bool AddUser(const std::string& name, const std::string& password, uint16_t max_connections, bool administrator,
               const std::string& description);
  // An empty password keeps the present one: GetUser never hands the password
  // out, so a caller that reads a user and writes it back sends none.
  bool ModifyUser(const std::string& name, const std::string& password, uint16_t max_connections, bool administrator,
                  const std::string& description);
  bool SetUserPassword(const std::string& name, const std::string& password);
  // Removes the user together with every database and procedure user entry
  // that names it, so that a later user of the same name starts without rights.
  bool DeleteUser(const std::string& name);
  // The password field of the result is always empty.
  bool GetUser(const std::string& name, ConfigUserInfo& info) const;
  bool CheckUserPassword(const std::string& name, const std::string& password) const;
  bool IsAdminUser(const std::string& name) const;
  bool AddUserConnection(const std::string& name);
  void RemoveUserConnection(const std::string& name);
  // The user's current connections (in memory only); 0 for an unknown user.
  uint16_t GetUserConnectionCount(const std::string& name) const;

  // ---- Databases and their users ----
  void GetDatabaseNames(const std::string& user, bool only_readable, std::vector<std::string>& list) const;
  bool AddDatabase(const std::string& name, const std::string& description, const std::string& directory,
                   bool& invalid_directory);
  bool ModifyDatabase(const std::string& name, const std::string& description, const std::string& directory,
                      bool& invalid_directory);
  bool DeleteDatabase(const std::string& name);
  bool GetDatabase(const std::string& name, ConfigDatabaseInfo& info) const;
  bool GetDatabaseUserNames(const std::string& database, std::vector<std::string>& list) const;
  bool AddDatabaseUser(const std::string& database, const std::string& user, AccessRightSet rights);
  bool ModifyDatabaseUser(const std::string& database, const std::string& user, AccessRightSet rights);
  bool DeleteDatabaseUser(const std::string& database, const std::string& user);
  bool GetDatabaseUser(const std::string& database, const std::string& user, AccessRightSet& rights) const;
  AccessRightSet GetDatabaseRights(const std::string& user, const std::string& database) const;
  // The database's folder expanded to a full path ("/" separators), cut to
  // max_length; false when unknown or the user may not read it.
  bool GetDatabasePath(const std::string& user, const std::string& database, size_t max_length,
                       std::string& path) const;
  static AccessRightSet AllRights() { return kAllRights; }

  // ---- Procedures and their users ----
  void GetProcedureNames(const std::string& user, bool only_executable, std::vector<std::string>& list) const;
  bool AddProcedure(const std::string& name, const std::string& description);
  bool ModifyProcedure(const std::string& name, const std::string& description);
  bool DeleteProcedure(const std::string& name);
  bool GetProcedure(const std::string& name, std::string& description) const;
  bool GetProcedureUserNames(const std::string& procedure, std::vector<std::string>& list) const;
  bool AddProcedureUser(const std::string& procedure, const std::string& user, uint32_t rights);
  bool ModifyProcedureUser(const std::string& procedure, const std::string& user, uint32_t rights);
  bool DeleteProcedureUser(const std::string& procedure, const std::string& user);
  bool GetProcedureUser(const std::string& procedure, const std::string& user, uint32_t& rights) const;
  bool CanExecuteProcedure(const std::string& user, const std::string& procedure) const;

  // ---- Scheduled events ----
  void GetEventNames(std::vector<std::string>& list) const;
  bool AddEvent(const std::string& name, const ConfigEventInfo& info);
  bool ModifyEvent(const std::string& name, const ConfigEventInfo& info);
  bool DeleteEvent(const std::string& name);
  bool GetEvent(const std::string& name, ConfigEventInfo& info) const;
  // Marks a run under way (or over), in memory only. Setting it fixes the
  // run's scheduled time from `now`: now itself for hourly events, else the
  // start time's time of day on today's date, or on yesterday's when now is
  // earlier in the day.
  bool SetEventRunning(const std::string& name, bool running, double now);
  // Stores the running run's scheduled time as the last run and saves.
  bool SetEventCompleted(const std::string& name);
  // Scheduled time of the run under way (0 when none); for tests.
  double GetEventScheduledTime(const std::string& name) const;

  // ---- Settings and addresses ----
  ConfigSettings GetSettings() const;
  void SetSettings(const ConfigSettings& settings);
  bool IsAddressAllowed(const std::string& address) const;
  bool LoginsDisabled() const;
  uint16_t MaxConnections() const;
  uint16_t ConnectionTimeout() const;
  uint16_t ReaperInterval() const;
  uint16_t DeadSessionExpiry() const;
  uint16_t DeadSessionsKept() const;
  std::string TempDirectory() const;

  // The lock every operation takes; re-entrant. Exposed so that the server can
  // hold it across several calls when it must see them as one.
  std::recursive_mutex& Lock() const { return lock_; }

  // Counts the operations that may have changed the configuration, each
  // counted before its lock is let go: a value read under the lock stays
  // true while this number is the one read before it. Lets a connection
  // keep its rights and settings between requests without the lock.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  struct Impl;

 private:
  // The lock of an operation that may change something.
  class ChangeGuard {
   public:
    explicit ChangeGuard(TConfiguration& c) : c_(c), guard_(c.lock_) {}
    ~ChangeGuard() { c_.generation_.fetch_add(1, std::memory_order_release); }
    ChangeGuard(const ChangeGuard&) = delete;
    ChangeGuard& operator=(const ChangeGuard&) = delete;

   private:
    TConfiguration& c_;
    std::lock_guard<std::recursive_mutex> guard_;
  };

  mutable std::recursive_mutex lock_;
  std::atomic<uint64_t> generation_{1};
  std::unique_ptr<Impl> impl_;
};

// Whether two names are alike, ASCII letters compared without regard to case:
// how requests compare a name with the session's own user or a reserved name.
bool SameNameIgnoringCase(std::string_view a, std::string_view b);

// Pattern match of addresses and user entry names: "*" any run of
// characters, every other character itself, case ignored.
bool ConfigPatternMatches(std::string_view text, std::string_view pattern);

}  // namespace kvdb

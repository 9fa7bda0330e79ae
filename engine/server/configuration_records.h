// The records behind TConfiguration, shared by the store and the file code
// and by nothing else: callers only ever see copies.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/blowfish.h"
#include "engine/core/password_hash.h"
#include "engine/server/configuration.h"

namespace kvdb {

// Case-insensitive order of names by the platform's locale.
int CompareConfigNames(const std::string& a, const std::string& b);

// A name-keyed list kept in case-insensitive alphabetical order, each name once.
template <typename T>
class ConfigNameList {
 public:
  // Index of the entry named `name` (ignoring case), or -1.
  long Find(const std::string& name) const {
    size_t lo = 0, hi = items_.size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      const int c = CompareConfigNames(items_[mid].name, name);
      if (c == 0) return long(mid);
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return -1;
  }
  T* Get(const std::string& name) {
    const long i = Find(name);
    return i < 0 ? nullptr : &items_[size_t(i)];
  }
  const T* Get(const std::string& name) const {
    const long i = Find(name);
    return i < 0 ? nullptr : &items_[size_t(i)];
  }
  // False when the name is present.
  bool Add(T item) {
    if (Find(item.name) >= 0) return false;
    auto at = std::lower_bound(items_.begin(), items_.end(), item,
                               [](const T& a, const T& b) { return CompareConfigNames(a.name, b.name) < 0; });
    items_.insert(at, std::move(item));
    return true;
  }
  bool Remove(const std::string& name) {
    const long i = Find(name);
    if (i < 0) return false;
    items_.erase(items_.begin() + i);
    return true;
  }
  void Clear() { items_.clear(); }
  size_t size() const { return items_.size(); }
  std::vector<T>& items() { return items_; }
  const std::vector<T>& items() const { return items_; }

 private:
  std::vector<T> items_;
};

struct ConfigUserRecord {
  std::string name;
  std::string display_text;
  std::string password;  // a bcrypt hash, or the plain text an older file held
  std::string description;
  bool administrator = false;
  uint16_t max_connections = kDefaultUserMaxConnections;
  uint16_t current_connections = 0;  // in memory only
};

// A user entry of a database or procedure: a user name pattern and its rights.
struct ConfigRightsRecord {
  std::string name;
  uint32_t rights = 0;
};

struct ConfigDatabaseRecord {
  std::string name;
  std::string description;
  std::string directory;
  ConfigNameList<ConfigRightsRecord> users;
  // The first entry, in list order, whose pattern matches the user.
  uint32_t GetUserRights(const std::string& user) const;
};

struct ConfigProcedureRecord {
  std::string name;
  std::string description;
  ConfigNameList<ConfigRightsRecord> users;
  uint32_t GetUserRights(const std::string& user) const;
};

struct ConfigEventRecord {
  std::string name;
  ConfigEventInfo info;       // last_run and running included
  double scheduled_time = 0;  // of the run under way, in memory only
};

struct TConfiguration::Impl {
  ConfigurationLogSink log;
  ConfigFileOps file_ops;
  unsigned password_hash_cost = kPasswordHashCost;

  std::string password = kDefaultConfigPassword;
  std::unique_ptr<CipherContext> cipher;
  std::string file_name;

  ConfigSettings settings;
  ConfigNameList<ConfigUserRecord> users;
  ConfigNameList<ConfigDatabaseRecord> databases;
  ConfigNameList<ConfigProcedureRecord> procedures;
  ConfigNameList<ConfigEventRecord> events;
  // Connections still held by users deleted since they logged in, by name:
  // a connection of a deleted user gives its count back here, never to a
  // new user of the same name.
  std::vector<std::pair<std::string, uint32_t>> departed_connections;

  bool modified = false;
  // The file exists but could not be read: it must never be written over.
  bool unreadable_file = false;
  std::string last_save_error;

  void Log(uint8_t severity, const std::string& text) const {
    if (log) log(severity, text);
  }
  void Clear() {
    settings = ConfigSettings{};
    users.Clear();
    databases.Clear();
    procedures.Clear();
    events.Clear();
  }
  void BuildKey();
};

// Texts are at most 255 single-byte characters.
inline std::string CutConfigText(const std::string& text) {
  return text.size() > kConfigTextMax ? text.substr(0, kConfigTextMax) : text;
}

}  // namespace kvdb

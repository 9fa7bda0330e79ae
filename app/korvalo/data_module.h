// Tdm: the inventory program's data module. Its one instance, `dm`, holds the
// program's engine session "SESSION", the database component "DB", the item
// list query `qryMain` with its data source `dsMain`, the user table
// `tblUser`, the settings file, and the current database and user. Every
// window reaches the data through it.
//
// Start-up (CreateDataModule): the settings file "settings.ini" in the base
// folder (GetAppDir) is read; the data path is GENERAL/DATAPATH, or the base
// folder's "DATA" when the key is missing or empty; the database named by
// GENERAL/DATABASE ("Default") is prepared (its folder and tables created or
// brought to their definitions), connected and recorded in the settings.
// Any failure raises, with the message to show, and leaves no data module.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "app/korvalo/settings_file.h"
#include "engine/components/kvdb_database.h"
#include "engine/components/kvdb_query.h"
#include "engine/components/kvdb_session.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/data_source.h"

namespace korvalo {

class Tdm {
 public:
  // The components, unconnected; DataModuleCreate does the start-up.
  Tdm();
  ~Tdm();
  Tdm(const Tdm&) = delete;
  Tdm& operator=(const Tdm&) = delete;

  // The start-up steps above. Raises std::exception on failure:
  // "Cannot create datapath <path>" or "Could not open database: <folder>"
  // (with the engine's reason on the next line), or the engine's error when a
  // table cannot be created.
  void DataModuleCreate();
  // Prepares, connects and records the database `name` (a folder under the
  // data path). On failure the database stays disconnected, CurrentDatabase
  // and the settings keep their values, and the error raises.
  void OpenDatabase(const std::string& name);
  // Points the database at the data path's folder `name` (made when missing)
  // and creates or brings its fourteen tables to their definitions; leaves
  // the database disconnected and changes neither CurrentDatabase nor the
  // settings. Closes every dataset of the database first.
  void PrepareDatabase(const std::string& name);
  // Removes the item's ITEM row only (its detail rows stay).
  void DeleteItem(int32_t id);
  // The bytes of the first picture of item `id` (IMAGES in its primary
  // order) and its caption; empty when it has none.
  struct Picture {
    std::string bytes;
    std::string caption;
  };
  Picture ReadItemPicture(int32_t id);

  // Points `table` at the table `name` of this module's database and
  // session; the windows make their own table components this way.
  void AttachTable(kvdb::TKVDBTable& table, const std::string& name);

  TIniFile& Settings() { return *settings_; }
  // The base folder's settings.ini.
  static std::string SettingsFileName();
  const std::string& DataPath() const { return data_path_; }
  const std::string& CurrentDatabase() const { return current_database_; }
  const std::string& CurrentUser() const { return current_user_; }
  bool IsAdmin() const { return is_admin_; }
  // Set by an accepted login. IsAdmin, once true, stays true.
  void SetLogin(const std::string& user, bool admin);

  // ---- components ----
  kvdb::TKVDBSession KVDBSession1;    // "SESSION", local, pessimistic locking
  kvdb::TKVDBDatabase KVDBDatabase1;  // "DB"
  kvdb::TKVDBQuery qryMain;           // the item list (ItemListSql)
  kvdb::db::TDataSource dsMain;       // of qryMain
  kvdb::TKVDBQuery Query1;            // item deletion
  kvdb::TKVDBTable tblUser;           // "USER"

 private:
  std::unique_ptr<TIniFile> settings_;
  std::string data_path_;
  std::string current_database_;
  std::string current_user_;
  bool is_admin_ = false;
};

// The one data module; null before CreateDataModule and after FreeDataModule.
extern Tdm* dm;

// Makes `dm` and runs its start-up. On failure nothing is left behind (dm
// stays null) and the error raises with the message to show.
void CreateDataModule();
void FreeDataModule();

// Why `name` (engine text) cannot name a database (a folder directly under
// the data path): empty when it can.
std::string DatabaseNameProblem(const std::string& name);

// A table component of the program's database ("SESSION", "DB") on the table
// `name`, opened when `open` is set.
std::unique_ptr<kvdb::TKVDBTable> NewTable(const std::string& name, bool open = true);

}  // namespace korvalo

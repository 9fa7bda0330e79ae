// The data module: the program's session, database, item list and settings.
#include "app/korvalo/data_module.h"

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "app/common/utilities.h"
#include "app/korvalo/schema.h"
#include "engine/components/kvdb_engine.h"
#include "engine/core/os_services.h"
#include "platform/ui/text_codec.h"
#include "platform/ui/ui_services.h"

namespace korvalo {

Tdm* dm = nullptr;

namespace {

constexpr const char* kSessionName = "SESSION";
constexpr const char* kDatabaseName = "DB";

std::string Slashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Where the engine keeps the session's temporary tables (the item list's
// canned result among them): the engine's folder of this user alone, never
// the shared temporary folder, where other users could read the result or
// take its names. Should none be had there, a folder in the base folder.
std::string PrivateFolder() {
  std::string folder = kvdb::TempDirectory();
  if (!folder.empty()) return folder;
  folder = GetAppDir() + "/temp";
  kvdb::ForceDirectories(folder);
  return folder;
}

}  // namespace

std::string DatabaseNameProblem(const std::string& name) {
  if (name.empty()) return "A database needs a name.";
  if (name == "." || name == "..")
    return "\"" + name + "\" cannot be the name of a database: it is no folder of its own.";
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
      return "That cannot be the name of a database: a name is one folder name, without \"/\", "
             "\"\\\" or control characters.";
  if (name.size() > 200) return "The name of a database may have at most 200 characters.";
  return {};
}

namespace {

// A database is one folder directly under the data path.
void CheckDatabaseName(const std::string& name) {
  const std::string problem = DatabaseNameProblem(name);
  if (!problem.empty()) throw std::runtime_error(problem);
}

}  // namespace

Tdm::Tdm() : KVDBSession1(this), KVDBDatabase1(&KVDBSession1, this) {
  KVDBSession1.SetSessionName(kSessionName);
  KVDBSession1.SetSessionType(kvdb::stLocal);
  KVDBSession1.SetLockProtocol(kvdb::lpPessimistic);
  KVDBSession1.SetLockRetryCount(15);
  KVDBSession1.SetLockWaitTime(100);
  KVDBSession1.SetProgressSteps(20);
  KVDBDatabase1.SetDatabaseName(kDatabaseName);
  KVDBDatabase1.SetSessionName(kSessionName);
  KVDBDatabase1.SetKeepTablesOpen(false);
  for (kvdb::TKVDBDBDataSet* d :
       {static_cast<kvdb::TKVDBDBDataSet*>(&qryMain), static_cast<kvdb::TKVDBDBDataSet*>(&Query1),
        static_cast<kvdb::TKVDBDBDataSet*>(&tblUser)}) {
    d->SetSessionName(kSessionName);
    d->SetDatabaseName(kDatabaseName);
  }
  qryMain.SetMaxRowCount(-1);
  qryMain.SetSQL(ItemListSql());
  dsMain.SetDataSet(&qryMain);
  tblUser.SetTableName("USER");
}

Tdm::~Tdm() {
  dsMain.SetDataSet(nullptr);
  qryMain.Close();
  Query1.Close();
  tblUser.Close();
  KVDBDatabase1.CloseDataSets();
  KVDBDatabase1.Close();
  KVDBSession1.SetActive(false);
}

std::string Tdm::SettingsFileName() { return GetAppDir() + "/settings.ini"; }

void Tdm::DataModuleCreate() {
  KVDBDatabase1.Close();
  KVDBSession1.SetPrivateDir(PrivateFolder());
  KVDBSession1.SetActive(true);

  const std::string app_dir = GetAppDir();
  // An older build's settings file takes the new name, unless a settings.ini
  // is already there (then the older file stays and is not read).
  const std::string legacy = app_dir + "/korvalo.ini";
  if (std::filesystem::exists(legacy)) {
    std::error_code ignored;
    if (::renameat2(AT_FDCWD, legacy.c_str(), AT_FDCWD, SettingsFileName().c_str(), RENAME_NOREPLACE) == 0)
      std::filesystem::permissions(SettingsFileName(),
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
  }
  settings_ = std::make_unique<TIniFile>(SettingsFileName());

  // One spelling of the data folder, whether the key is missing or empty.
  std::string path = Slashes(settings_->ReadString("GENERAL", "DATAPATH", ""));
  if (path.empty()) path = app_dir + "/DATA";
  data_path_ = path;
  // Only the last level is made, with the engine's rule for who may reach
  // it (this user alone, unless the folder above is shared with a group).
  if (!kvdb::MakeDirectory(data_path_)) throw std::runtime_error("Cannot create datapath " + data_path_);
  OpenDatabase(settings_->ReadString("GENERAL", "DATABASE", "Default"));
}

void Tdm::PrepareDatabase(const std::string& name) {
  CheckDatabaseName(name);
  KVDBDatabase1.CloseDataSets();
  KVDBDatabase1.Close();
  const std::string folder = data_path_ + "/" + name;
  KVDBDatabase1.SetDirectoryName(folder);
  kvdb::MakeDirectory(folder);  // a folder that cannot be made shows at the first table
  for (const TableDefinition& table_def : SchemaTables()) {
    try {
      EnsureTable(table_def, kDatabaseName, kSessionName);
    } catch (const std::exception& e) {
      // A table that cannot be made ends the preparation; one that cannot
      // be brought to its definitions (held by another program, say) is
      // reported and stays as it was.
      kvdb::TKVDBTable probe;
      probe.SetSessionName(kSessionName);
      probe.SetDatabaseName(kDatabaseName);
      probe.SetTableName(table_def.name);
      bool exists = false;
      try {
        exists = probe.Exists();
      } catch (const std::exception&) {
      }
      if (!exists) throw;
      kvdb::ui::Services().ShowMessage(kvdb::ui::FromEngineText(e.what()));
    }
    if (&table_def == &SchemaTables().front()) KVDBDatabase1.CloseDataSets();
  }
}

void Tdm::OpenDatabase(const std::string& name) {
  PrepareDatabase(name);
  try {
    KVDBDatabase1.Open();
    settings_->WriteString("GENERAL", "DATABASE", name);
    current_database_ = name;
  } catch (const std::exception&) {
    KVDBDatabase1.CloseDataSets();
    KVDBDatabase1.Close();
    throw std::runtime_error("Could not open database: " + data_path_ + "/" + name);
  }
}

void Tdm::DeleteItem(int32_t id) {
  Query1.Close();
  Query1.SetSQL("delete from item where iitem=" + std::to_string(id));
  Query1.ExecSQL();
}

Tdm::Picture Tdm::ReadItemPicture(int32_t id) {
  Picture picture;
  kvdb::TKVDBTable images;
  images.SetSessionName(kSessionName);
  images.SetDatabaseName(kDatabaseName);
  images.SetTableName("IMAGES");
  images.SetReadOnly(true);
  images.Open();
  if (images.Locate("IITEM", {kvdb::db::Value(id)}, 0)) {
    const std::vector<uint8_t> bytes = images.FieldByName("IMAGE")->AsBytes();
    picture.bytes.assign(bytes.begin(), bytes.end());
    picture.caption = images.FieldByName("CAPTION")->AsString();
  }
  images.Close();
  return picture;
}

void Tdm::AttachTable(kvdb::TKVDBTable& table, const std::string& name) {
  table.SetSessionName(KVDBSession1.SessionName());
  table.SetDatabaseName(KVDBDatabase1.DatabaseName());
  table.SetTableName(name);
}

void Tdm::SetLogin(const std::string& user, bool admin) {
  current_user_ = user;
  if (admin) is_admin_ = true;
}

void CreateDataModule() {
  if (dm) return;
  auto module = std::make_unique<Tdm>();
  module->DataModuleCreate();
  dm = module.release();
}

void FreeDataModule() {
  delete dm;
  dm = nullptr;
}

std::unique_ptr<kvdb::TKVDBTable> NewTable(const std::string& name, bool open) {
  auto table = std::make_unique<kvdb::TKVDBTable>();
  table->SetSessionName(kSessionName);
  table->SetDatabaseName(kDatabaseName);
  table->SetTableName(name);
  if (open) table->Open();
  return table;
}

}  // namespace korvalo

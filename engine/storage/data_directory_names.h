// Small shared routines of database folders, sessions and backups: how table
// names compare and become file names, and what they read of the engine
// object (extensions, lock file name).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/blowfish.h"
#include "engine/core/compression.h"

namespace kvdb {

class TDataEngine;
class TDataSession;

// Trimmed of blanks, "\" turned into "/".
std::string CleanPath(std::string_view path);
// "/" appended when not empty and not ending with one.
std::string IncludeTrailingSlash(std::string_view path);
// Trimmed and compared without regard to case (Windows-1252 casing).
bool SameTableName(std::string_view a, std::string_view b);
// -1, 0, 1 in the order of the folder's sorted table list; both already trimmed.
int CompareTableNames(std::string_view a, std::string_view b);

// The engine's extensions (with their dots) and file names.
struct FolderFileSettings {
  std::string data_ext = ".dat";
  std::string index_ext = ".idx";
  std::string blob_ext = ".blb";
  std::string data_temp_ext = ".dat";
  std::string index_temp_ext = ".idx";
  std::string blob_temp_ext = ".blb";
  std::string data_backup_ext = ".dbk";
  std::string index_backup_ext = ".kvb";
  std::string blob_backup_ext = ".bbk";
  std::string lock_file_name = "kvdb.lck";
};
FolderFileSettings CurrentFolderFileSettings();

// The file name (no folder) of a table's file: the table name with the
// extension, lower-cased, since table names ignore case and the file system
// does not.
std::string TableFileName(std::string_view table_name, std::string_view data_ext, std::string_view ext);

// Whether the file name (its folder part is ignored) is one the engine keeps
// in a database folder: a table's data, index or BLOB file in any of its
// forms (temporary, upgrade, backup), the lock file, or one of the lock
// file's journals. Nothing but the engine may create, empty or replace such a
// file; letter case is ignored, as other systems the folder is shared with do.
bool IsEngineFileName(std::string_view file_name);

bool EngineIsServer(const TDataEngine* engine);

}  // namespace kvdb

// libFuzzer target of backup archives: the input is an archive. Reading its
// description and restoring every table it may name must end in success or a
// logged failure, never a crash, a hang or an allocation the archive's bytes
// do not justify.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/backup.h"
#include "tests/fuzz/common/fuzz_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder_path = kvdb::fuzz::ScratchFolder() + "/restore";
  static kvdb::fuzz::FuzzFolder* folder = [] {
    std::filesystem::create_directories(folder_path);
    return new kvdb::fuzz::FuzzFolder(folder_path);
  }();
  const std::string archive = kvdb::fuzz::ScratchFolder() + "/in.kvb";
  kvdb::fuzz::WriteFile(archive, std::vector<uint8_t>(data, data + size));

  std::string description;
  std::vector<std::string> tables;
  double when = 0;
  if (folder->folder->GetBackupInfo(archive, description, tables, when)) (void)kvdb::DateTimeText(when);
  tables.push_back("all_types");
  tables.push_back("blobs");
  (void)folder->folder->Restore(archive, tables, false, false);
  // What was restored goes again; the folder's lock file stays.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder_path, ignored))
    if (entry.path().filename() != "kvdb.lck") std::filesystem::remove(entry.path(), ignored);
  return 0;
}

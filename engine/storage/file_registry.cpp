// File registries: one sorted list of file objects per kind, each operation
// run whole under the registry's lock so that two threads never create one
// name twice and an open never sees a half-made object. Lock order: the
// registry's lock before a file object's own sections.
#include "engine/storage/file_registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/os_services.h"

namespace kvdb {

namespace {

constexpr int32_t kNotFound = -int32_t(KVDB_OSENOENT);
constexpr int32_t kAccessDenied = -int32_t(KVDB_OSEACCES);

using Guard = std::lock_guard<std::recursive_mutex>;

std::string FileNamePart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "*" and "?" file-style matching ignoring case, without escapes.
bool MatchesMask(const std::string& mask, const std::string& name) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  size_t m = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (m < mask.size() && (mask[m] == '?' || lower(mask[m]) == lower(name[n]))) {
      ++m;
      ++n;
    } else if (star != std::string::npos) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

}  // namespace

TFileRegistry::TFileRegistry(bool in_memory) : in_memory_(in_memory) {}

TFileRegistry::~TFileRegistry() { FreeAll(); }

std::unique_ptr<TBaseFile> TFileRegistry::MakeFileObject(const std::string& name) const {
  if (in_memory_) return std::make_unique<TMemoryFile>(name);
  return std::make_unique<TPhysicalFile>(name);
}

bool TFileRegistry::FindFileEntry(const std::string& name, size_t& index) const {
  auto it =
      std::lower_bound(files_.begin(), files_.end(), name,
                       [](const std::unique_ptr<TBaseFile>& f, const std::string& n) { return f->FileName() < n; });
  index = size_t(it - files_.begin());
  return it != files_.end() && (*it)->FileName() == name;
}

void TFileRegistry::Insert(std::unique_ptr<TBaseFile> file) {
  size_t index;
  FindFileEntry(file->FileName(), index);
  files_.insert(files_.begin() + ptrdiff_t(index), std::move(file));
}

ptrdiff_t TFileRegistry::IndexOf(const TBaseFile* file) const {
  // By identity, never through the pointer: a caller may hand in an object
  // that this registry has already freed.
  if (file == nullptr) return -1;
  for (size_t i = 0; i < files_.size(); ++i)
    if (files_[i].get() == file) return ptrdiff_t(i);
  return -1;
}

int32_t TFileRegistry::CreateFile(const std::string& name, bool hidden, bool temporary, TBaseFile** file,
                                  bool must_be_new) {
  Guard guard(lock_);
  if (file) *file = nullptr;
  size_t index;
  if (FindFileEntry(name, index)) {
    TBaseFile* existing = files_[index].get();
    if (existing->HandleCount() > 0) return kAccessDenied;
    // A registered in-memory file is a file that exists.
    if (must_be_new && in_memory_) return kAccessDenied;
    existing->exclusive = true;
    existing->temporary = temporary;
    existing->hidden = hidden;
    existing->must_be_new = must_be_new;
    int32_t handle = existing->CreateFile();
    if (handle > 0 && file) *file = existing;
    return handle;
  }
  std::unique_ptr<TBaseFile> created = MakeFileObject(name);
  created->exclusive = true;
  created->temporary = temporary;
  created->hidden = hidden;
  created->must_be_new = must_be_new;
  int32_t handle = created->CreateFile();
  if (handle <= 0) return handle;
  if (file) *file = created.get();
  files_.insert(files_.begin() + ptrdiff_t(index), std::move(created));
  return handle;
}

int32_t TFileRegistry::OpenFile(const std::string& name, bool hidden, bool temporary, bool exclusive, bool& read_only,
                                bool& read_only_on_disk, TBaseFile** file) {
  Guard guard(lock_);
  if (file) *file = nullptr;
  size_t index;
  if (FindFileEntry(name, index)) {
    TBaseFile* existing = files_[index].get();
    if (existing->HandleCount() == 0) {
      existing->exclusive = exclusive;
      existing->temporary = temporary;
      existing->hidden = hidden;
      existing->read_only = read_only;
    } else {
      if (existing->exclusive || exclusive) return kAccessDenied;
      // Another handle on the same descriptor takes the caller's request, but
      // a descriptor opened for reading only cannot write for anyone: the
      // flag then says so rather than let writes fail later.
      bool cannot_write = existing->read_only_on_disk;
      if (auto* physical = dynamic_cast<TPhysicalFile*>(existing))
        cannot_write = cannot_write || !OSFileIsWritable(physical->OSHandle());
      existing->read_only = cannot_write || read_only;
    }
    int32_t handle = existing->OpenFile();
    if (handle <= 0) return handle;
    read_only = existing->read_only;
    read_only_on_disk = existing->read_only_on_disk;
    if (file) *file = existing;
    return handle;
  }
  if (in_memory_) return kNotFound;
  std::unique_ptr<TBaseFile> opened = MakeFileObject(name);
  opened->exclusive = exclusive;
  opened->temporary = temporary;
  opened->hidden = hidden;
  opened->read_only = read_only;
  int32_t handle = opened->OpenFile();
  if (handle <= 0) return handle;
  read_only = opened->read_only;
  read_only_on_disk = opened->read_only_on_disk;
  if (file) *file = opened.get();
  files_.insert(files_.begin() + ptrdiff_t(index), std::move(opened));
  return handle;
}

int32_t TFileRegistry::CloseFile(TBaseFile* file, uint32_t handle) {
  Guard guard(lock_);
  ptrdiff_t index = IndexOf(file);
  if (index < 0 || !file->HasHandle(handle)) return kNotFound;
  file->CloseFile(handle);
  if (file->HandleCount() > 0) return 0;
  if (file->temporary) {
    file->Delete();
  } else if (in_memory_) {
    return 0;  // a closed in-memory file keeps its contents
  }
  files_.erase(files_.begin() + index);
  return 0;
}

int32_t TFileRegistry::RenameFile(const std::string& old_name, const std::string& new_name) {
  Guard guard(lock_);
  size_t new_index, old_index;
  if (FindFileEntry(new_name, new_index)) return kAccessDenied;
  if (FindFileEntry(old_name, old_index)) {
    TBaseFile* file = files_[old_index].get();
    if (file->HandleCount() > 0) return kAccessDenied;
    int32_t result = file->Rename(new_name);
    if (result != 0) return result;
    std::unique_ptr<TBaseFile> moved = std::move(files_[old_index]);
    files_.erase(files_.begin() + ptrdiff_t(old_index));
    Insert(std::move(moved));
    return 0;
  }
  if (in_memory_) return kNotFound;
  TPhysicalFile scratch(old_name);
  scratch.temporary = true;
  return scratch.Rename(new_name);
}

int32_t TFileRegistry::DeleteFile(const std::string& name) {
  Guard guard(lock_);
  size_t index;
  if (FindFileEntry(name, index)) {
    TBaseFile* file = files_[index].get();
    if (file->HandleCount() > 0) return kAccessDenied;
    int32_t result = file->Delete();
    if (result != 0) return result;
    files_.erase(files_.begin() + ptrdiff_t(index));
    return 0;
  }
  if (in_memory_) return kNotFound;
  TPhysicalFile scratch(name);
  scratch.temporary = true;
  return scratch.Delete();
}

bool TFileRegistry::FileExists(const std::string& name) {
  Guard guard(lock_);
  size_t index;
  if (FindFileEntry(name, index)) return true;
  return !in_memory_ && FileExistsOnDisk(name);
}

void TFileRegistry::FindFiles(const std::string& mask, std::vector<std::string>& list, bool with_extension) {
  Guard guard(lock_);
  if (!in_memory_) {
    ListFiles(list, mask, with_extension);
    return;
  }
  list.clear();
  // A folder lists its own files: a "*" does not reach into a folder below
  // it (canned results keep their files under a folder of their own).
  const size_t folder_end = mask.find_last_of('/');
  const size_t names_from = folder_end == std::string::npos ? 0 : folder_end + 1;
  for (const auto& file : files_) {
    if (!MatchesMask(mask, file->FileName())) continue;
    if (file->FileName().find('/', names_from) != std::string::npos) continue;
    std::string item = FileNamePart(file->FileName());
    if (!with_extension) {
      size_t dot = item.find_last_of('.');
      if (dot != std::string::npos) item.resize(dot);
    }
    list.push_back(std::move(item));
  }
}

std::string TFileRegistry::MakeTempFileName(const std::string& directory, const std::string& extension) {
  return MakeTempFileName(directory, extension, CurrentThreadId());
}

std::string TFileRegistry::MakeTempFileName(const std::string& directory, const std::string& extension,
                                            uint32_t thread_id) {
  Guard guard(lock_);
  std::string prefix = std::to_string(thread_id).substr(0, 5);
  std::string folder = directory;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  for (uint64_t n = 0;; ++n) {
    std::string name = folder + prefix + std::to_string(n) + extension;
    size_t index;
    if (FindFileEntry(name, index)) continue;
    if (in_memory_) {
      // Reserve the name: a registered, closed, empty in-memory file.
      files_.insert(files_.begin() + ptrdiff_t(index), MakeFileObject(name));
      return name;
    }
    // Reserve the name on disk: only the one O_EXCL create that succeeds
    // owns it, whichever process or thread asked at the same moment.
    OSFileHandle fd = CreateNewOSFile(name);
    if (fd >= 0) {
      CloseOSFile(fd);
      return name;
    }
    if (errno == EEXIST || errno == EBUSY) continue;
    // The folder cannot take the file: give the first free name, as the
    // create that follows reports the real failure.
    if (!FileExistsOnDisk(name)) return name;
  }
}

void TFileRegistry::FreeAll() {
  Guard guard(lock_);
  while (!files_.empty()) {
    std::unique_ptr<TBaseFile> file = std::move(files_.back());
    files_.pop_back();
    bool delete_on_disk = !in_memory_ && file->temporary;
    std::string name = file->FileName();
    file.reset();  // closes the descriptor
    // A temporary file goes with its last close, also when the engine stops
    // with it still open; otherwise it would stay behind on disk.
    if (delete_on_disk) DeleteOSFile(name);
  }
}

size_t TFileRegistry::Count() {
  Guard guard(lock_);
  return files_.size();
}

TBaseFile* TFileRegistry::Find(const std::string& name) {
  Guard guard(lock_);
  size_t index;
  return FindFileEntry(name, index) ? files_[index].get() : nullptr;
}

namespace {

// What the engine object holds in its file slot: stopping the engine frees
// every file object of both registries.
class FileRegistriesOnStop : public EngineResource {
 public:
  void ReleaseOnStop() override { FreeAllFileObjects(); }
};

TFileRegistry& StaticRegistry(bool in_memory) {
  // Never destroyed: engine objects and their sessions may release files
  // from static destructors.
  static auto* physical = new TFileRegistry(false);
  static auto* memory = new TFileRegistry(true);
  return in_memory ? *memory : *physical;
}

TFileRegistry& RegistryOfKind(bool in_memory) {
  GetEngine()->EnsureResource(EngineSlot::kPhysicalFiles, [] { return std::make_unique<FileRegistriesOnStop>(); });
  return StaticRegistry(in_memory);
}

}  // namespace

TFileRegistry& PhysicalFileRegistry() { return RegistryOfKind(false); }

TFileRegistry& MemoryFileRegistry() { return RegistryOfKind(true); }

void FreeAllFileObjects() {
  // Not through the engine: this runs while an engine object stops or dies.
  StaticRegistry(false).FreeAll();
  StaticRegistry(true).FreeAll();
}

}  // namespace kvdb

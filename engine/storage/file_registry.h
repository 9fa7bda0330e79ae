// File registries: a process opens each file name once.
//
// Two registries live for the whole process: one of operating-system files
// and one of the files of the in-memory database "Memory". Every create,
// open, close, rename and delete of an engine file goes through the registry
// of its kind, which finds or makes the one file object for the name and
// hands out a new handle on it, so every session of the process sees one
// set of byte-range locks and one size per file. Names compare exactly, as
// the file system compares them.
//
// Results: a handle id (> 0) or 0 for success; failures are negative engine
// codes: -11010 (the file does not exist), -11013 (the file is open where
// that is not allowed, or the new name is taken), or the negated code of a
// system failure (saved on the failing thread by SaveOSError).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/storage/file_object.h"

namespace kvdb {

class TFileRegistry {
 public:
  explicit TFileRegistry(bool in_memory);
  ~TFileRegistry();
  TFileRegistry(const TFileRegistry&) = delete;
  TFileRegistry& operator=(const TFileRegistry&) = delete;

  bool InMemory() const { return in_memory_; }

  // Binary search; the caller holds the registry lock. The index of the
  // entry, or where the name would be inserted.
  bool FindFileEntry(const std::string& name, size_t& index) const;
  // Creates (or empties) the file; refused while the name is open. With
  // `must_be_new` a name that exists already is refused (-11013) instead.
  int32_t CreateFile(const std::string& name, bool hidden, bool temporary, TBaseFile** file, bool must_be_new = false);
  // Opens an existing file. `read_only` is the request and comes back set
  // when the file could only be opened read-only.
  int32_t OpenFile(const std::string& name, bool hidden, bool temporary, bool exclusive, bool& read_only,
                   bool& read_only_on_disk, TBaseFile** file);
  // 0, or -11010 when the object is not registered or has no such handle.
  int32_t CloseFile(TBaseFile* file, uint32_t handle);
  int32_t RenameFile(const std::string& old_name, const std::string& new_name);
  int32_t DeleteFile(const std::string& name);
  bool FileExists(const std::string& name);
  // Clears the list and adds the file-name part of every file matching the mask.
  void FindFiles(const std::string& mask, std::vector<std::string>& list, bool with_extension);
  // A file name in `directory` that did not exist and is now reserved for the
  // caller: on disk an empty file made exclusively (O_EXCL), in memory an
  // empty registered file. The name is the folder (with "/" added), the
  // first five digits of the calling thread's id, a number counting from 0
  // and the extension.
  std::string MakeTempFileName(const std::string& directory, const std::string& extension);
  // The same with a given thread id (tests pin the names with it).
  std::string MakeTempFileName(const std::string& directory, const std::string& extension, uint32_t thread_id);

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  // Frees every object, last first; physical files are closed, in-memory
  // contents are gone. Used when the engine stops.
  void FreeAll();
  size_t Count();
  // The registered object of a name, or none (for inspection and tests).
  TBaseFile* Find(const std::string& name);

 private:
  std::unique_ptr<TBaseFile> MakeFileObject(const std::string& name) const;
  void Insert(std::unique_ptr<TBaseFile> file);
  ptrdiff_t IndexOf(const TBaseFile* file) const;

  const bool in_memory_;
  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<TBaseFile>> files_;  // sorted by name
};

// The process's two registries. They outlive engine objects; stopping or
// destroying the engine empties both (the first use of a registry makes sure
// the process's engine object holds a file slot that does so).
TFileRegistry& PhysicalFileRegistry();
TFileRegistry& MemoryFileRegistry();
inline TFileRegistry& FileRegistry(bool in_memory) { return in_memory ? MemoryFileRegistry() : PhysicalFileRegistry(); }
// Frees every file object of both registries (engine stop): physical files
// are closed and the in-memory database is emptied.
void FreeAllFileObjects();

}  // namespace kvdb

// Backup and restore of a database folder's tables through one backup file.
//
// Backup writes under a reserved temporary name next to the target and renames
// it over the target only when every table is in, so a failed backup leaves
// the previous archive of that name as it was. Each section's size is the
// number of bytes actually copied (patched in afterwards), never a header
// value that could be stale, so a reader always finds the next section where
// the writer put it.
//
// Restore trusts nothing in the file: every stored name must be the plain file
// name of the listed table's own file kind, every count and size is checked,
// and all wanted tables are first unpacked under reserved temporary names.
// Only when the whole archive has been read are the tables swapped in, all of
// them in one journaled swap that goes forward from its first rename (a
// process killed half way has it finished by the next reader), or, in the
// in-memory database, by renames that a failure puts back.
#include "engine/storage/backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/core/coding.h"
#include "engine/core/compression.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/os_services.h"
#include "engine/core/text_routines.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/commit_journal.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_directory_names.h"
#include "engine/storage/data_file.h"
#include "engine/storage/data_session.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/index_file.h"
#include "engine/storage/lock_file.h"
#include "engine/storage/open_table.h"

namespace kvdb {

// ---------------------------------------------------------------------------
// Small shared pieces

bool IsSafeBackupFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || uint8_t(c) < 0x20) return false;
  }
  return true;
}

std::string DateTimeText(double date_time) {
  // The value may come from an archive's header: a NaN or a time outside the
  // years 1 to 9999 has no text (and could not be turned into a time_t).
  if (!(date_time >= kFirstDateTime && date_time < kLastDateTime)) return std::string();
  double seconds = (date_time - 25569.0) * 86400.0;
  time_t t = time_t(seconds >= 0 ? seconds + 0.5 : seconds - 0.5);
  struct tm parts;
  if (gmtime_r(&t, &parts) == nullptr) return std::string();
  char text[64];
  strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &parts);
  return text;
}

std::string BackupHeader::Encode() const {
  ByteWriter w;
  w.Raw(signature.data(), signature.size());
  w.I64(version);
  w.F64(backup_time);
  std::string_view d = std::string_view(description).substr(0, 255);
  w.U8(uint8_t(d.size()));
  w.Raw(d.data(), d.size());
  w.I32(int32_t(tables.size()));
  for (const std::string& t : tables) {
    std::string_view n = std::string_view(t).substr(0, 255);
    w.U8(uint8_t(n.size()));
    w.Raw(n.data(), n.size());
  }
  return w.data();
}

namespace backup_detail {

// Reads a backup file sequentially through its engine file. A short read of
// a fixed field means the archive is damaged: 12036 with the file name.
class BackupInput : public StreamInput {
 public:
  BackupInput(TEngineFile& file, std::string display_name) : file_(file), name_(std::move(display_name)) {}
  size_t Read(uint8_t* buffer, size_t count) override {
    size_t done = 0;
    while (done < count) {
      uint32_t piece = uint32_t(std::min<size_t>(count - done, 1u << 20));
      uint32_t got = file_.ReadAt(pos_, buffer + done, piece, true);
      pos_ += got;
      done += got;
      if (got < piece) break;
    }
    return done;
  }
  int64_t Position() override { return pos_; }
  void Seek(int64_t position) override { pos_ = position; }

  // The next `count` bytes of the archive, read into this input's buffer
  // and handed to a reader that raises the archive's corruption error (a
  // file that ends first raises it at once). The reader is valid until the
  // next call.
  RaisingReader<std::function<void()>> Next(size_t count) {
    buffer_.resize(count);
    if (Read(buffer_.data(), count) != count) Invalid();
    return RaisingReader<std::function<void()>>(buffer_.data(), count, [this] { Invalid(); });
  }
  // A length byte and that many characters.
  std::string ShortText() {
    const uint8_t n = Next(1).U8();
    return std::string(Next(n).Text(n));
  }
  [[noreturn]] void Invalid() const { RaiseError(KVDB_BADSIGNATURE, {.table = name_}); }
  const std::string& Name() const { return name_; }

 private:
  TEngineFile& file_;
  std::string name_;
  int64_t pos_ = 0;
  std::vector<uint8_t> buffer_;
};

std::string FileNamePart(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FolderPart(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// Reads and checks the header; the file position ends behind the table names.
BackupHeader ReadBackupHeader(BackupInput& in) {
  BackupHeader header;
  int32_t count = 0;
  {
    auto fixed = in.Next(kBackupFixedHeaderSize);
    fixed.Bytes(header.signature.data(), header.signature.size());
    fixed.Check(GetEngine()->AcceptsSignature(header.signature.data()));
    header.version = fixed.I64();
    header.backup_time = fixed.F64();
    const uint8_t description_length = fixed.U8();
    auto rest = in.Next(description_length + 4u);
    header.description = std::string(rest.Text(description_length));
    count = rest.I32();
    rest.Check(count >= 0);
  }
  // The count is untrusted: names are taken as the file holds them.
  for (int32_t i = 0; i < count; ++i) header.tables.push_back(in.ShortText());
  return header;
}

// A table is copied only with no other writer's commit half on it: the
// journal of a writer that died is rolled back first; one whose writer lives
// (a table it holds exclusively spills without the transaction lock) is
// waited for as long as a lock would be, then the table counts as locked.
void SettleTableJournals(TDataDirectory& folder, const std::string& key, const std::string& listed) {
  TJournalWatch* watch = folder.Watch();
  if (watch == nullptr) return;
  TDataSession* session = folder.Session();
  const uint32_t retries = session ? session->LockRetryCount() : 15;
  const uint32_t wait = session ? session->LockWaitTime() : 100;
  for (uint32_t attempt = 0;; ++attempt) {
    const TJournalWatch::State state = watch->Check(key);
    if (state == TJournalWatch::State::kClear) return;
    if (state == TJournalWatch::State::kDead && folder.RecoverJournals(key)) continue;
    if (attempt >= retries) RaiseError(KVDB_READLOCK, {.table = listed, .database = folder.GetDisplayName()});
    SleepMilliseconds(wait);
  }
}

// The staged files' names must be on the disk before a swap records them.
void SyncFolderEntries(const std::string& path) {
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string ErrorText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "An unknown error occurred";
  }
}

}  // namespace backup_detail

using namespace backup_detail;

// ---------------------------------------------------------------------------
// Backup

// Copies one table's files into the archive. The files are read as they lie
// on disk (encrypted tables stay encrypted, no password is needed), through
// shared opens that a table held exclusively elsewhere refuses. The database
// transaction lock keeps every writer out meanwhile, and this folder's own
// open table, if any, writes what it caches first.
void TDataDirectory::BackupTableFiles(const std::string& name, EngineFileOutput& out, TEngineFile& out_file,
                                      uint8_t level, const CompressionHooks& hooks) {
  const FolderFileSettings& files = files_;
  std::string key = StripFileExt(CleanPath(name), files.data_ext);
  if (key.empty() || key.find('/') != std::string::npos || key == "." || key == "..")
    RaiseError(KVDB_OSENOENT, {.table = name, .database = GetDisplayName()});
  SettleTableJournals(*this, key, name);
  // A table this folder has open (perhaps exclusively) is read through its
  // own files after writing what it caches; any other through shared opens.
  TDataTable* own = nullptr;
  size_t index = 0;
  if (FindTable(key, &index) && tables_[index]->IsOpened()) {
    own = tables_[index].get();
    if (!own->CannotChange()) own->FlushBuffers({});
  }
  auto open_file = [&](const std::string& ext, TEngineFile& file) {
    file.SetFileName(path_ + TableFileName(key, files.data_ext, ext));
    file.SetInMemory(memory_);
    file.SetReadOnly(true);
    file.Open();
  };
  TEngineFile data_shared, index_shared, blob_shared;
  TEngineFile* data = own ? static_cast<TEngineFile*>(own->DataFile()) : &data_shared;
  if (!own) open_file(files.data_ext, data_shared);
  uint8_t image[kDataHeaderSize];
  if (data->ReadAt(0, image, kDataHeaderSize, true) != kDataHeaderSize) data->RaiseFileError(KVDB_HEADERCORRUPT);
  DataFileHeader header;
  if (!header.DecodeFrom(image, sizeof image) || header.blob_field_count > kMaxBlobFieldCount)
    data->RaiseFileError(KVDB_HEADERCORRUPT);
  uint32_t blob_fields = header.blob_field_count;
  TEngineFile* index_file = own ? static_cast<TEngineFile*>(own->IndexFile()) : &index_shared;
  if (!own) open_file(files.index_ext, index_shared);
  TEngineFile* blob = own ? static_cast<TEngineFile*>(own->BlobFile()) : &blob_shared;
  if (!own && blob_fields > 0) open_file(files.blob_ext, blob_shared);

  struct Part {
    TEngineFile* file;
    const char* log_kind;
  };
  std::vector<Part> parts = {{data, " (data) "}, {index_file, " (index) "}};
  if (blob_fields > 0) parts.push_back({blob, " (BLOBs) "});
  bool first = true;
  for (const Part& part : parts) {
    std::string stored_name = FileNamePart(part.file->FileName());
    uint8_t name_length = uint8_t(std::min<size_t>(stored_name.size(), 255));
    out.Write(&name_length, 1);
    out.Write(reinterpret_cast<const uint8_t*>(stored_name.data()), name_length);
    if (first) {
      uint8_t count[4];
      PutI32(count, int32_t(blob_fields));
      out.Write(count, 4);
      first = false;
    }
    int64_t size_at = out.Position();
    int64_t size = part.file->GetSize();
    uint8_t size_bytes[8];
    PutI64(size_bytes, size);
    out.Write(size_bytes, 8);
    DoLog("Backing up table " + name + part.log_kind + std::to_string(size) + " bytes");
    EngineFileInput in(*part.file);
    StreamProgress progress;
    int last = -1;
    progress.report = [this, stored_name, &last](int percent) {
      if (percent == last) return;  // the end repeats the last chunk's 100
      last = percent;
      DoProgress(stored_name, percent);
    };
    progress.step = int(std::max<uint32_t>(1, GetProgressStep()));
    WriteCompressedStream(in, uint64_t(size), out, level, &hooks, &progress);
    // The size a reader needs is what was copied, not what the header or an
    // earlier look at the file said.
    int64_t copied = in.Position();
    if (copied != size) {
      PutI64(size_bytes, copied);
      out_file.WriteAt(size_at, size_bytes, 8);
    }
  }
}

bool TDataDirectory::Backup(std::string_view backup_file, std::string_view description, bool progress_wanted,
                            bool log_wanted, const std::vector<std::string>& tables, uint8_t compression_level,
                            std::exception_ptr* error) {
  if (IsRemote())
    return session_->Remote()->Backup(*this, backup_file, description, compression_level, tables, progress_wanted,
                                      log_wanted);
  const std::string display = GetDisplayName();
  const std::string target = CleanPath(backup_file);
  const FolderFileSettings& files = files_;
  const uint8_t level = std::min<uint8_t>(compression_level, 9);
  std::string staging;
  bool transaction_locked = false;
  try {
    CommitPending();
    DoLog("Backup of database " + display + " started at " + DateTimeText(GetLocalNow()));
    locks_->LockTransaction();
    transaction_locked = true;

    // A reserved name beside the target: the archive appears under its own
    // name only when it is complete.
    staging = PhysicalFileRegistry().MakeTempFileName(FolderPart(target), ".kvtmp");
    TEngineFile out_file;
    out_file.SetFileName(staging);
    out_file.SetExclusive(true);
    out_file.CreateFile();
    DoLog("Backup file " + std::string(backup_file) + " created");
    try {
      EngineFileOutput out(out_file);
      BackupHeader header;
      const auto& digest = GetEngine()->SignatureDigest();
      std::copy(digest.begin(), digest.end(), header.signature.begin());
      header.backup_time = GetLocalNow();
      header.description = std::string(description.substr(0, 255));
      header.tables = tables;
      std::string encoded = header.Encode();
      out.Write(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());

      CompressionHooks hooks = GetEngine()->GetCompressionHooks();
      for (const std::string& name : tables) {
        DoLog("Starting backup of table " + name);
        BackupTableFiles(name, out, out_file, level, hooks);
        DoLog("Backup of table " + name + " completed");
      }
      out_file.Flush();
      out_file.Close();
    } catch (...) {
      if (out_file.IsOpen()) out_file.Close();
      throw;
    }
    // Replaces a previous archive of that name in one step.
    if (::rename(staging.c_str(), target.c_str()) != 0) {
      SaveOSError();
      RaiseError(KVDB_OSEACCES, {.table = std::string(backup_file)});
    }
    staging.clear();
    locks_->UnlockTransaction();
    transaction_locked = false;
    DoLog("Backup of database " + display + " completed at " + DateTimeText(GetLocalNow()));
    return true;
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if (!staging.empty()) PhysicalFileRegistry().DeleteFile(staging);
    if (transaction_locked) {
      try {
        locks_->UnlockTransaction();
      } catch (...) {
      }
    }
    DoLog("Error during backup of database " + display + " - " + ErrorText(failure));
    if (error) *error = failure;
    return false;
  }
}

// ---------------------------------------------------------------------------
// Backup info

bool TDataDirectory::GetBackupInfo(std::string_view backup_file, std::string& description,
                                   std::vector<std::string>& tables, double& backup_time) {
  if (IsRemote()) return session_->Remote()->GetBackupInfo(*this, backup_file, description, tables, backup_time);
  try {
    TEngineFile file;
    file.SetFileName(CleanPath(backup_file));
    file.SetExclusive(true);
    file.Open();
    try {
      BackupInput in(file, std::string(backup_file));
      BackupHeader header = ReadBackupHeader(in);
      description = header.description;
      tables = header.tables;
      backup_time = header.backup_time;
    } catch (...) {
      file.Close();
      throw;
    }
    file.Close();
    return true;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Restore

namespace backup_detail {

// One wanted table read out of the archive into reserved temporary files.
struct StagedTable {
  std::string listed_name;
  std::string stem;                 // the stored data file name without its extension
  std::vector<std::string> finals;  // folder path + stored file names
  std::vector<std::string> staged;  // reserved temporary files holding the contents
  std::vector<std::string> asides;  // where replaced files were moved during the swap
  std::vector<bool> moved_aside;
  std::vector<bool> swapped;
};

// The head of a table section: its data file's stored name and BLOB field
// count, checked to name a plain table file.
struct BackupSectionHead {
  std::string data_name;
  std::string stem;
  int32_t blob_fields = 0;

  void DecodeFrom(BackupInput& in, const FolderFileSettings& files) {
    data_name = in.ShortText();
    blob_fields = in.Next(4).I32();
    if (!IsSafeBackupFileName(data_name) || blob_fields < 0) in.Invalid();
    stem = StripFileExt(data_name, files.data_ext);
    if (stem == data_name || !IsSafeBackupFileName(stem)) in.Invalid();
  }
};

// The size of one file of a section, after its stored name (read here, or
// the section head's for the data file), which must be the table's own file
// of that kind.
int64_t ReadFileHead(BackupInput& in, const std::string& stored, const std::string& own_name, int64_t max_size) {
  if (!IsSafeBackupFileName(stored) || !SameTableName(stored, own_name)) in.Invalid();
  const int64_t size = in.Next(8).I64();
  if (size < 0 || size > max_size) in.Invalid();
  return size;
}

}  // namespace backup_detail

// Reads one table section; a wanted table is unpacked into reserved files
// listed in `staged` before any of them is made, so that a failure at any
// point finds every one to drop.
void TDataDirectory::RestoreSection(BackupInput& in, const std::vector<std::string>& tables,
                                    std::vector<StagedTable>& staged, const CompressionHooks& hooks) {
  const FolderFileSettings& files = files_;
  const int64_t max_size = int64_t(GetEngine()->MaxFileSize());
  BackupSectionHead head;
  head.DecodeFrom(in, files);
  const std::string& stem = head.stem;

  const std::string* wanted = nullptr;
  for (const std::string& listed : tables) {
    if (SameTableName(ExtractTableName(CleanPath(listed), files.data_ext), stem)) {
      wanted = &listed;
      break;
    }
  }
  if (wanted != nullptr) {
    for (const StagedTable& t : staged)
      if (SameTableName(t.stem, stem)) in.Invalid();  // one table twice in one archive
    staged.emplace_back();
    staged.back().listed_name = *wanted;
    staged.back().stem = stem;
    DoLog("Starting restore of table " + *wanted);
  }
  struct Kind {
    const std::string* ext;
    const char* log_kind;
  };
  std::vector<Kind> kinds = {{&files.data_ext, " (data) "}, {&files.index_ext, " (indexes) "}};
  if (head.blob_fields > 0) kinds.push_back({&files.blob_ext, " (BLOBs) "});
  for (size_t k = 0; k < kinds.size(); ++k) {
    const std::string stored = k == 0 ? head.data_name : in.ShortText();
    const int64_t size = ReadFileHead(in, stored, stem + *kinds[k].ext, max_size);
    if (wanted == nullptr) {
      ReadCompressedStream(in, uint64_t(size), nullptr, &hooks);
      continue;
    }
    DoLog("Restoring table " + *wanted + kinds[k].log_kind + std::to_string(size) + " bytes");
    StageRestoredFile(in, size, stem, *kinds[k].ext, staged.back(), hooks);
  }
  // The table is read whole; it takes its place with the others once the
  // archive has been read to its end.
  if (wanted != nullptr) DoLog("Restore of table " + *wanted + " completed");
}

// Unpacks one file of a section into a reserved temporary file. The final
// name is ours, made from the table name, never the archive's spelling of a
// path.
void TDataDirectory::StageRestoredFile(BackupInput& in, int64_t size, const std::string& stem, const std::string& ext,
                                       StagedTable& table, const CompressionHooks& hooks) {
  TFileRegistry& registry = FileRegistry(memory_);
  std::string final_name = path_ + TableFileName(stem, files_.data_ext, ext);
  std::string temp = registry.MakeTempFileName(path_, ".kvrst");
  table.staged.push_back(temp);
  table.finals.push_back(final_name);
  TEngineFile out;
  out.SetFileName(temp);
  out.SetInMemory(memory_);
  out.SetExclusive(true);
  out.CreateFile();
  try {
    EngineFileOutput target(out);
    StreamProgress progress;
    std::string progress_name = stem + ext;
    int last = -1;
    progress.report = [this, progress_name, &last](int percent) {
      if (percent == last) return;
      last = percent;
      DoProgress(progress_name, percent);
    };
    progress.step = int(std::max<uint32_t>(1, GetProgressStep()));
    ReadCompressedStream(in, uint64_t(size), &target, &hooks, &progress);
    out.Flush();
  } catch (...) {
    out.Close();
    throw;
  }
  out.Close();
}

// The whole archive was sound: swap every restored table in, its files
// together. Tables this folder keeps open without users let go first; a
// table in use here or anywhere else refuses the swap. On return `staged`
// is empty, or (after a failure) holds the files still to drop.
void TDataDirectory::SwapRestoredTables(std::vector<StagedTable>& staged) {
  const std::string display = GetDisplayName();
  TFileRegistry& registry = FileRegistry(memory_);
  for (StagedTable& t : staged) {
    size_t index = 0;
    if (FindTable(t.stem, &index)) {
      TDataTable* open = tables_[index].get();
      if (open->OpenCount() > 0 || open->InTransaction())
        RaiseError(KVDB_OSEACCES, {.table = open->GetName(), .database = display});
      CloseKeptFiles(open);
      RemoveTable(open);
    }
    RefuseIfHeldElsewhere(t.stem);
  }
  if (journal_) {
    // One swap for every restored table: once its steps are recorded, a
    // process killed at any later point leaves them to whoever reads one of
    // these tables next, who carries them out, so each table (and the
    // restore as a whole) is either the old one or the restored one.
    using Swap = JournalContents::Swap;
    std::vector<Swap> steps;
    for (StagedTable& t : staged)
      for (size_t k = 0; k < t.finals.size(); ++k)
        steps.push_back({Swap::kRename, t.staged[k], t.finals[k], t.staged[k], t.stem});
    SyncFolderEntries(path_);
    try {
      journal_->RunSwap(steps, staged.empty() ? std::string() : staged.front().listed_name);
    } catch (...) {
      if (journal_->TakeGaveUp()) {
        // The journal puts the staged files in place later: they stay.
        MarkRollbackPending();
        staged.clear();
      }
      throw;
    }
    staged.clear();
    return;
  }
  std::exception_ptr swap_failure;
  for (StagedTable& t : staged) {
    t.asides.assign(t.finals.size(), std::string());
    t.moved_aside.assign(t.finals.size(), false);
    t.swapped.assign(t.finals.size(), false);
    try {
      for (size_t k = 0; k < t.finals.size(); ++k) {
        if (registry.FileExists(t.finals[k])) {
          t.asides[k] = registry.MakeTempFileName(path_, ".kvold");
          registry.DeleteFile(t.asides[k]);  // the reserved name, to move onto
          int32_t r = registry.RenameFile(t.finals[k], t.asides[k]);
          if (r < 0) RaiseError(uint16_t(-r), {.table = t.listed_name, .database = display});
          t.moved_aside[k] = true;
        }
        int32_t r = registry.RenameFile(t.staged[k], t.finals[k]);
        if (r < 0) RaiseError(uint16_t(-r), {.table = t.listed_name, .database = display});
        t.swapped[k] = true;
      }
    } catch (...) {
      swap_failure = std::current_exception();
      break;
    }
  }
  if (swap_failure) {
    // Put every table back as it was before the swap began.
    for (StagedTable& t : staged) {
      for (size_t k = 0; k < t.swapped.size(); ++k) {
        if (t.swapped[k]) registry.RenameFile(t.finals[k], t.staged[k]);
        if (t.moved_aside[k]) registry.RenameFile(t.asides[k], t.finals[k]);
      }
    }
    std::rethrow_exception(swap_failure);
  }
  for (StagedTable& t : staged) {
    for (size_t k = 0; k < t.asides.size(); ++k)
      if (t.moved_aside[k]) registry.DeleteFile(t.asides[k]);
  }
  staged.clear();
}

bool TDataDirectory::Restore(std::string_view backup_file, const std::vector<std::string>& tables, bool progress_wanted,
                             bool log_wanted, std::exception_ptr* error) {
  if (IsRemote()) return session_->Remote()->Restore(*this, backup_file, tables, progress_wanted, log_wanted);
  const std::string display = GetDisplayName();
  TFileRegistry& registry = FileRegistry(memory_);
  std::vector<StagedTable> staged;
  bool transaction_locked = false;
  bool all_locked = false;
  TEngineFile archive;

  auto drop_staged = [&]() {
    for (StagedTable& t : staged)
      for (const std::string& name : t.staged) registry.DeleteFile(name);
  };

  try {
    CommitPending();
    DoLog("Restore of database " + display + " started at " + DateTimeText(GetLocalNow()));
    CheckWritable(display);
    locks_->LockTransaction();
    transaction_locked = true;

    archive.SetFileName(CleanPath(backup_file));
    archive.SetExclusive(true);
    archive.Open();
    DoLog("Backup file " + std::string(backup_file) + " read");
    locks_->WriteLockAll();
    all_locked = true;

    BackupInput in(archive, std::string(backup_file));
    BackupHeader header = ReadBackupHeader(in);
    CompressionHooks hooks = GetEngine()->GetCompressionHooks();
    for (size_t section = 0; section < header.tables.size(); ++section) RestoreSection(in, tables, staged, hooks);
    SwapRestoredTables(staged);

    locks_->WriteUnlockAll();
    all_locked = false;
    archive.Close();
    locks_->UnlockTransaction();
    transaction_locked = false;
    DoLog("Restore of database " + display + " completed at " + DateTimeText(GetLocalNow()));
    return true;
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    drop_staged();
    try {
      if (all_locked) locks_->WriteUnlockAll();
    } catch (...) {
    }
    if (archive.IsOpen()) {
      try {
        archive.Close();
      } catch (...) {
      }
    }
    try {
      if (transaction_locked) locks_->UnlockTransaction();
    } catch (...) {
    }
    DoLog("Error during restore of database " + display + " - " + ErrorText(failure));
    if (error) *error = failure;
    return false;
  }
}

}  // namespace kvdb

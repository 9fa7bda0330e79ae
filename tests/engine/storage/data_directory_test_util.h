// Shared fixtures of the folder, session and backup tests: a small table
// definition, record reads and writes straight through the open table and its
// data file (the cursor comes later), and forked children waited for with a
// time-out.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/coding.h"
#include "engine/core/data_types.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/data_file.h"
#include "engine/storage/data_session.h"
#include "engine/storage/lock_file.h"
#include "engine/storage/open_table.h"
#include "tests/engine/storage/storage_test_util.h"

namespace kvdb::test {

// Record layout of the test table: Id (integer), Count (integer) and, when
// asked, Notes (BLOB).
constexpr uint16_t kIdOffset = 25;
constexpr uint16_t kCountOffset = 30;
constexpr uint16_t kNotesOffset = 35;

inline DescriptorImage FieldImage(int16_t number, const char* name, uint8_t type, uint16_t physical, uint16_t offset) {
  FieldDescriptor f;
  f.number = number;
  f.name = name;
  f.data_type = type;
  f.physical_size = physical;
  f.offset = offset;
  DescriptorImage image{};
  f.EncodeTo(image.data());
  return image;
}

inline TableDefinition TestDefinition(bool with_blob = false, const std::string& password = {}) {
  TableDefinition d;
  d.fields.push_back(FieldImage(1, "Id", dtInteger, 4, kIdOffset));
  d.fields.push_back(FieldImage(2, "Count", dtInteger, 4, kCountOffset));
  if (with_blob) d.fields.push_back(FieldImage(3, "Notes", dtBlob, 8, kNotesOffset));
  d.index_page_size = 1024;
  d.blob_block_size = 512;
  if (!password.empty()) {
    d.encrypted = true;
    d.password = password;
  }
  return d;
}

// Appends one active record under the table write lock; answers its number.
inline uint32_t AppendRecord(TDataTable* table, int32_t id, int32_t count) {
  table->WriteLock();
  TDataFile* file = table->DataFile();
  bool appended = false;
  TRecord* record = file->TakeFreeRecord(nullptr, &appended);
  std::vector<uint8_t> image(record->DataSize(), 0);
  image[0] = kRecordActive;
  PutI32(image.data() + 1, int32_t(record->Number()));
  PutI32(image.data() + 5, file->NextRecordID());
  image[kIdOffset] = 1;
  PutI32(image.data() + kIdOffset + 1, id);
  image[kCountOffset] = 1;
  PutI32(image.data() + kCountOffset + 1, count);
  record->SetData(image.data());
  uint32_t number = record->Number();
  file->ReleaseBuffer(record);
  file->IncRecordCount();
  table->FlushBuffers({.force_headers = {.data = true}});
  table->WriteUnlock();
  return number;
}

struct TestRecord {
  uint32_t number;
  int32_t id;
  int32_t count;
};

// Every active record, read under the table read lock.
inline std::vector<TestRecord> ReadRecords(TDataTable* table) {
  bool took = table->LockSlot() != nullptr && !table->LockSlot()->HoldsAny();
  if (took) table->ReadLock();
  std::vector<TestRecord> result;
  TDataFile* file = table->DataFile();
  for (uint32_t n = 1; n <= file->GetBufferCount(); ++n) {
    TBuffer* b = file->GetBuffer(nullptr, 0, n);
    if (b == nullptr) continue;
    const uint8_t* d = b->Data();
    if (d[0] == kRecordActive) result.push_back({n, GetI32(d + kIdOffset + 1), GetI32(d + kCountOffset + 1)});
    file->ReleaseBuffer(b);
  }
  if (took) table->ReadUnlock();
  return result;
}

// Adds one to a record's Count the way a record change does, once its record
// lock is held: the table write lock (which brings the cache up to date with
// other processes' changes), then both locks released in reverse order.
inline void IncrementLockedRecord(TDataTable* table, uint32_t number) {
  table->ReadUnlock();  // the record lock leaves the read lock to its caller
  table->WriteLock();
  TDataFile* file = table->DataFile();
  TBuffer* b = file->GetBuffer(nullptr, 0, number);
  std::vector<uint8_t> image(b->Data(), b->Data() + b->DataSize());
  PutI32(image.data() + kCountOffset + 1, GetI32(image.data() + kCountOffset + 1) + 1);
  b->SetData(image.data());
  file->ReleaseBuffer(b);
  table->FlushBuffers({.force_headers = {.data = true}});
  table->WriteUnlock();
  table->UnlockRecord(number);
}

// Adds one to a record's Count under its record lock and the table write lock.
inline void IncrementRecord(TDataTable* table, uint32_t number) {
  table->LockRecord(number);
  IncrementLockedRecord(table, number);
}

// Runs `body` in a forked child and answers its exit code (or -1 when it had
// to be killed after the time-out, -2 when it died of a signal).
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int()>& body) {
    pid_ = fork();
    if (pid_ == 0) {
      int code = 1;
      try {
        code = body();
      } catch (...) {
        code = 99;
      }
      _exit(code);
    }
  }
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return WaitForChild(pid_, timeout, std::chrono::milliseconds(5));
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace kvdb::test

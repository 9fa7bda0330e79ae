// libFuzzer target of the table files: the input carries a table's data,
// index and BLOB files (container in common/fuzz_tables.h). The table is
// opened, walked in every index, its records and BLOBs read, changed,
// verified and repaired, and walked once more. Every damage must end in an
// engine error: never a crash, a hang or an allocation the files do not
// justify.
#include <cstdint>
#include <vector>

#include "engine/core/engine_error.h"
#include "tests/fuzz/common/fuzz_tables.h"

namespace {

using kvdb::TDataCursor;

// At most this many steps in one walk: a sound table of the seeds' size never
// needs more, and a damaged one must stop by itself long before.
constexpr int kStepLimit = 400;

template <class F>
void Quietly(F&& f) {
  try {
    f();
  } catch (const kvdb::EKVDBEngineError&) {
  }
}

void ReadBlobs(TDataCursor& c, uint8_t* record) {
  std::vector<uint8_t> bytes;
  for (uint32_t f = 1; f <= c.GetFieldCount(); ++f) {
    if (c.GetFieldDescriptor(int32_t(f)).data_type != kvdb::dtBlob) continue;
    Quietly([&] {
      c.OpenBlob(int32_t(f), record, {.temporary = true});
      const uint32_t size = c.GetBlobSize(int32_t(f), record, false);
      bytes.resize(std::min<uint32_t>(size, 1u << 16));
      c.GetBlob(int32_t(f), record, false, uint32_t(bytes.size()), bytes.data(), 0);
    });
    Quietly([&] { c.FreeBlob(int32_t(f), record, false, false); });
  }
}

void Walk(TDataCursor& c, bool read_blobs) {
  std::vector<uint8_t> record = c.CreateRecordBuffer();
  const uint32_t indexes = c.GetTable() ? c.GetTable()->GetIndexCount() : 0;
  for (uint32_t i = 0; i <= indexes + 1; ++i) {
    Quietly([&] {
      c.SetIndexNumber(i <= indexes ? uint8_t(i) : uint8_t(255));
      c.SetToBegin();
      for (int n = 0; n < kStepLimit && c.GetNextRecord(record.data()) == kvdb::kStatusOk; ++n)
        if (read_blobs && i == 0) ReadBlobs(c, record.data());
      c.SetToEnd();
      for (int n = 0; n < 3 && c.GetPriorRecord(record.data()) == kvdb::kStatusOk; ++n) {
      }
      (void)c.GetRecordCount();
    });
  }
}

void Change(TDataCursor& c) {
  std::vector<uint8_t> record = c.CreateRecordBuffer();
  Quietly([&] {
    kvdb::fuzz::FillRecord(c, record.data(), 77);
    c.AppendRecord(record.data());
  });
  Quietly([&] { c.FreeAllBlobs(false); });
  Quietly([&] {
    c.SetIndexNumber(0);
    c.SetToBegin();
    if (c.GetNextRecord(record.data()) != kvdb::kStatusOk) return;
    c.GetCurRecord(record.data(), true);
    kvdb::fuzz::FillRecord(c, record.data(), 91);
    c.ModifyRecord(record.data());
  });
  Quietly([&] { c.FreeAllBlobs(false); });
  Quietly([&] {
    c.SetToEnd();
    if (c.GetPriorRecord(record.data()) == kvdb::kStatusOk) c.DeleteRecord(record.data());
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kvdb::fuzz::TableFiles files = kvdb::fuzz::UnpackTable(data, size);
  const std::string& folder_path = kvdb::fuzz::ScratchFolder();
  kvdb::fuzz::WriteFile(folder_path + "/t.dat", files.data);
  kvdb::fuzz::WriteFile(folder_path + "/t.idx", files.index, true);
  kvdb::fuzz::WriteFile(folder_path + "/t.blb", files.blobs, true);

  kvdb::fuzz::FuzzFolder folder(folder_path);
  {
    TDataCursor c(folder.folder);
    c.SetTableName("t");
    c.SetExclusive(true);
    Quietly([&] {
      c.OpenCursor();
      Walk(c, true);
      Change(c);
      Walk(c, false);
    });
    Quietly([&] { c.CloseCursor(); });
  }
  for (bool verify_only : {true, false}) {
    TDataCursor c(folder.folder);
    c.SetTableName("t");
    c.SetExclusive(true);
    Quietly([&] { c.RepairTable({.verify_only = verify_only}); });
  }
  // A repaired table must open and walk like any other.
  TDataCursor c(folder.folder);
  c.SetTableName("t");
  c.SetExclusive(true);
  Quietly([&] {
    c.OpenCursor();
    Walk(c, true);
  });
  Quietly([&] { c.CloseCursor(); });
  return 0;
}

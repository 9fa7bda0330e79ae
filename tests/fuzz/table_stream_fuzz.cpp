// libFuzzer target of table streams. The first byte picks the target table
// (every field type, or BLOBs with a full-text index) and the load mode; the
// rest is the stream. Loading must end or raise an engine error; the table
// then still reads, saves and verifies without one.
#include <cstdint>
#include <vector>

#include "engine/core/engine_error.h"
#include "tests/fuzz/common/fuzz_tables.h"

namespace {

using kvdb::TDataCursor;
using kvdb::fuzz::TableKind;

struct Targets {
  kvdb::fuzz::FuzzFolder folder{kvdb::fuzz::ScratchFolder()};
  Targets() {
    kvdb::fuzz::MakeTable(folder.folder, "all_types", TableKind::kAllTypes, 4);
    kvdb::fuzz::MakeTable(folder.folder, "blobs", TableKind::kBlobs, 4);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Targets targets;
  if (size == 0) return 0;
  const char* table = (data[0] & 1) ? "blobs" : "all_types";
  const uint8_t mode = uint8_t((data[0] >> 1) % 3);
  TDataCursor c(targets.folder.folder);
  c.SetTableName(table);
  c.SetExclusive(true);
  c.OpenCursor();
  try {
    c.LoadFromStream(data + 1, size - 1, false, false, mode);
  } catch (const kvdb::EKVDBEngineError&) {
  }
  std::vector<uint8_t> record = c.CreateRecordBuffer();
  c.SetToBegin();
  while (c.GetNextRecord(record.data()) == kvdb::kStatusOk) {
  }
  std::vector<uint8_t> saved;
  c.SaveToStream(saved, false, mode);
  // Keep the table small for the next input.
  if (c.GetRecordCount() > 64) c.EmptyTable();
  c.CloseCursor();
  TDataCursor v(targets.folder.folder);
  v.SetTableName(table);
  v.SetExclusive(true);
  v.RepairTable({.verify_only = true});
  return 0;
}

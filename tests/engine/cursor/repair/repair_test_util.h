// Fixture of the repair and upgrade tests: a small table written through a
// cursor, BLOB chains attached at the file level, raw edits of the table's
// files to damage them, and runs of the repair that collect its log and steps.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/coding.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_directory.h"
#include "engine/storage/open_table.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb::test {

// Raw bytes of a file.
inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  // A file that cannot be opened gives an empty vector without failing the test.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Overwrites bytes in place. The assertion needs a void function and leaves only this helper: the
// failure is recorded, but the calling test runs on.
inline void PatchFile(const std::string& path, int64_t offset, const void* bytes, size_t count) {
  // Opening for both input and output keeps the existing contents and fails when the file is
  // missing; output alone would truncate it.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(f.good()) << path;
  f.seekp(offset);
  f.write(static_cast<const char*>(bytes), std::streamsize(count));
}

inline void PatchI32(const std::string& path, int64_t offset, int32_t v) {
  uint8_t b[4];
  PutI32(b, v);
  PatchFile(path, offset, b, 4);
}

inline void PatchU16(const std::string& path, int64_t offset, uint16_t v) {
  uint8_t b[2];
  PutU16(b, v);
  PatchFile(path, offset, b, 2);
}

// Gives 0 when the file is missing or ends before the four bytes, so an expected value of 0 does
// not prove that the field exists.
inline int32_t FileI32(const std::string& path, int64_t offset) {
  std::vector<uint8_t> all = ReadWholeFile(path);
  return offset + 4 <= int64_t(all.size()) ? GetI32(all.data() + offset) : 0;
}

// What one RepairTable call returned and reported. A repair that mended damage can still return
// false, so the tests judge its success by a verify afterwards.
struct RepairRun {
  bool ok = false;
  std::vector<std::string> log;
  std::vector<std::pair<std::string, int>> steps;
  // Matches whole lines: a line ending in ", error fixed" does not count as the same line without
  // it.
  bool Logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  std::string All() const {
    std::string s;
    for (const std::string& l : log) s += l + "\n";
    return s;
  }
};

// The test table "items": 1 ID integer, 2 Name string(20), 3 Note string(20),
// 4 Memo BLOB (memo); primary index on ID, secondary "ByName" on Name.
class RepairTest : public CursorTest {
 protected:
  // Field numbers start at 1; Field() subtracts 1 for the engine's descriptor index.
  static constexpr int kId = 1, kName = 2, kNote = 3, kMemo = 4;
  const std::string table_ = "items";

  // Creates the table with records 1 to count, where record i has ID i, "name<i>" and "note<i>"
  // and sits in slot i. Memo stays NULL; AttachBlob fills it afterwards.
  void MakeItems(int count, bool unique_name = false, uint32_t blob_block_size = 512,
                 const std::string& password = "") {
    IndexShape primary{"", {kId}, true};
    TableStructure s =
        MakeStructure({{"ID", dtInteger}, {"Name", dtString, 20}, {"Note", dtString, 20}, {"Memo", dtBlob, 0, dstMemo}},
                      &primary, {{"ByName", {kName}, unique_name}});
    s.blob_block_size = blob_block_size;
    if (!password.empty()) {
      s.encrypted = true;
      s.password = password;
      // The session must know the password before the cursor below opens the encrypted table.
      session_->AddPassword(password);
    }
    CreateTableFiles(table_, s);
    auto c = OpenCursor(table_, true);
    std::vector<uint8_t> rec(c->GetRecordSize());
    for (int i = 1; i <= count; ++i) {
      c->InitRecord(rec.data());
      SetInt(*c, rec.data(), kId, i);
      SetText(*c, rec.data(), kName, "name" + std::to_string(i));
      SetText(*c, rec.data(), kNote, "note" + std::to_string(i));
      SetNull(*c, rec.data(), kMemo);
      c->AppendRecord(rec.data());
    }
    // Closed here so that the file-level helpers can take the table exclusively.
    c->CloseCursor(false);
  }

  std::string Path(const std::string& ext) const { return dir_.File(table_ + ext); }

  // The table held alone through its folder, for file-level work.
  struct HeldTable {
    TDataDirectory* folder;
    TDataTable* table;
    HeldTable(TDataDirectory* f, const std::string& name) : folder(f) {
      OpenTableOptions o;
      // Exclusive, so the helpers built on HeldTable are for times when no cursor or other
      // HeldTable has the table open.
      o.exclusive = true;
      table = folder->OpenTable(name, "", o);
    }
    // Closes the table on early returns and exceptions too, as when ReadBlob meets a corrupt
    // chain.
    ~HeldTable() { folder->CloseTable(table); }
  };

  const FieldDescriptor& Field(TDataTable* t, int number) { return *t->GetFieldDescriptor(number - 1); }

  // Stores `bytes` as the BLOB of field `field` in record slot `slot`.
  void AttachBlob(uint32_t slot, const std::string& bytes, int field = kMemo) {
    HeldTable h(folder_, table_);
    TDataTable* t = h.table;
    // The same serial goes into the blocks and into the record; ReadBlob passes the record's copy
    // to ReadChain along with the first block.
    const uint32_t serial = t->NextBlobSerial();
    const int32_t first = t->BlobFile()->WriteChain(nullptr, 0, serial, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                    uint32_t(bytes.size()));
    TBuffer* r = t->DataFile()->GetBuffer(nullptr, 0, slot);
    // Returns from the helper on a missing slot, before the buffer is touched.
    ASSERT_NE(r, nullptr);
    uint8_t* p = r->Data() + Field(t, field).offset;
    // A BLOB field holds the not-null byte, the first block at 1 and the serial at 5. An earlier
    // reference is overwritten without being looked at.
    p[0] = 1;
    PutI32(p + 1, first);
    PutU32(p + 5, serial);
    // Marked while the buffer is still held, before the release below gives it up.
    r->MarkDirty();
    t->DataFile()->ReleaseBuffer(r);
    t->MarkHeadersChanged({.data = true, .blob = true});
  }

  // The first block, serial and whole contents of a record's BLOB (empty
  // when NULL or without a chain).
  struct BlobState {
    bool null = true;
    int32_t first = 0;
    uint32_t serial = 0;
    std::string bytes;
  };
  // Raises the engine's error when the chain is corrupt. The block and serial are returned even
  // for a NULL field, so a test can see a reference left behind in one.
  BlobState ReadBlob(uint32_t slot, int field = kMemo) {
    HeldTable h(folder_, table_);
    TDataTable* t = h.table;
    BlobState s;
    TBuffer* r = t->DataFile()->GetBuffer(nullptr, 0, slot);
    const uint8_t* p = r->Data() + Field(t, field).offset;
    s.null = p[0] == 0;
    s.first = GetI32(p + 1);
    s.serial = GetU32(p + 5);
    // Everything needed has been copied out by now, since p points into the buffer.
    t->DataFile()->ReleaseBuffer(r);
    if (!s.null && s.first != 0) {
      std::vector<uint8_t> v = t->BlobFile()->ReadChain(nullptr, s.first, s.serial);
      s.bytes.assign(v.begin(), v.end());
    }
    return s;
  }

  // The tests read status 0 as a live record and 1 as a deleted one.
  struct RecordState {
    uint8_t status = 0;
    int32_t id = 0;
    int32_t value = 0;
  };
  // Status, record ID and ID field of every record slot.
  std::vector<RecordState> ReadRecords() {
    HeldTable h(folder_, table_);
    TDataTable* t = h.table;
    std::vector<RecordState> out;
    // Counts deleted slots as well, so slot n is found at index n - 1 of the result.
    const uint32_t n = t->GetPhysicalRecordCount();
    const uint16_t off = Field(t, kId).offset;
    for (uint32_t i = 1; i <= n; ++i) {
      TBuffer* r = t->DataFile()->GetBuffer(nullptr, 0, i);
      // The extra 1 steps over the ID field's not-null byte.
      out.push_back({r->Data()[0], GetI32(r->Data() + 5), GetI32(r->Data() + off + 1)});
      t->DataFile()->ReleaseBuffer(r);
    }
    return out;
  }

  // Byte position of a slot in the data file, behind the header and the field descriptors. With a
  // 512-byte header and four descriptors of 768 bytes, slot 1 starts at 3584. A table with other
  // than four fields must pass its own count.
  int64_t RecordOffset(uint32_t slot, uint32_t field_count = 4) {
    HeldTable h(folder_, table_);
    return int64_t(kDataHeaderSize) + int64_t(kFieldDescriptorSize) * field_count +
           int64_t(slot - 1) * h.table->GetRecordSize();
  }
  // Position of the field's not-null byte within the record; its value starts one byte later,
  // hence the + 1 in the tests.
  int64_t FieldOffset(int field) {
    HeldTable h(folder_, table_);
    return Field(h.table, field).offset;
  }
  // Blocks count from 1, so block 3 of 512 bytes lies 1024 bytes past the header. The size must
  // match the one given to MakeItems.
  int64_t BlockOffset(int32_t block, uint32_t block_size = 512) {
    return int64_t(kBlobHeaderSize) + int64_t(block - 1) * block_size;
  }

  // Runs one verify or repair on a fresh cursor and collects what it reports.
  RepairRun Repair(bool verify_only, bool owner_stamping = false, bool rebuild = false,
                   DataLostCallback data_lost = {}) {
    RepairRun run;
    // Exclusive and left unopened: RepairTable refuses a shared cursor and an open one.
    auto c = NewCursor(table_, true);
    if (data_lost) c->SetDataLostCallback(std::move(data_lost));
    // The callbacks write into run by reference; it is declared before the cursor and so outlives
    // it.
    c->SetLogCallback([&](const std::string& line) { run.log.push_back(line); });
    c->SetSteppedProgressCallback([&](const std::string& step, int percent) { run.steps.emplace_back(step, percent); });
    run.ok = c->RepairTable({.verify_only = verify_only, .owner_stamping = owner_stamping, .rebuild_indexes = rebuild});
    return run;
  }
};

}  // namespace kvdb::test

// BLOBs through the cursor: written into the open copy, posted with the
// record, read back at offsets, rewritten in place, freed with their record,
// kept to one record each, and seen by a second session.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "engine/core/error_codes.h"
#include "engine/storage/blob_file.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/cursor_fixture.h"

namespace kvdb {
namespace {

using test::GetInt;
using test::RaisedCode;
using test::SetInt;

constexpr int32_t kId = 1;
constexpr int32_t kData = 2;
constexpr int32_t kMemo = 3;
constexpr int32_t kCount = 4;

// Bytes that are half noise and half runs, so compression has work to do
// and cannot make them vanish.
std::vector<uint8_t> Contents(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; ++i) v[i] = (i / 64) % 2 ? uint8_t(i / 64) : uint8_t(rng());
  return v;
}

class CursorBlobTest : public test::CursorTest {
 protected:
  // ID (primary key), Data (BLOB), Memo (memo BLOB), Count (integer).
  // `counter_id`: ID is a counter, which an append fills when empty.
  std::unique_ptr<TDataCursor> MakeTable(uint32_t block_size = 64, uint8_t compression = 0,
                                         const std::string& name = "blobs", bool counter_id = false) {
    std::vector<test::FieldShape> fields(4);
    fields[0].name = "ID";
    if (counter_id) fields[0].sub_type = dstAutoInc;
    fields[1].name = "Data";
    fields[1].type = dtBlob;
    fields[1].blob_compression = compression;
    fields[2].name = "Memo";
    fields[2].type = dtBlob;
    fields[2].sub_type = dstMemo;
    fields[3].name = "Count";
    test::IndexShape primary{"", {kId}, true};
    TableStructure s = test::MakeStructure(fields, &primary);
    s.blob_block_size = block_size;
    CreateTableFiles(name, s);
    return OpenCursor(name);
  }

  static void Write(TDataCursor& c, uint8_t* rec, int32_t field, const std::vector<uint8_t>& bytes) {
    c.OpenBlob(field, rec, {.mode = TDataCursor::kBlobWrite});
    c.TruncateBlob(field, rec, false, 0);
    if (!bytes.empty()) c.PutBlob(field, rec, false, uint32_t(bytes.size()), bytes.data(), 0);
  }
  static std::vector<uint8_t> Read(TDataCursor& c, uint8_t* rec, int32_t field) {
    const uint32_t size = c.OpenBlob(field, rec, {});
    std::vector<uint8_t> out(size);
    if (size > 0) EXPECT_EQ(c.GetBlob(field, rec, false, size, out.data(), 0), size);
    c.FreeBlob(field, rec, false, false);
    return out;
  }
  static std::vector<uint8_t> Append(TDataCursor& c, int32_t id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> rec = c.CreateRecordBuffer();
    c.InitRecord(rec.data());
    SetInt(c, rec.data(), kId, id);
    Write(c, rec.data(), kData, data);
    c.AppendRecord(rec.data());
    c.FreeRecordBlobs(rec.data());
    return rec;
  }
  // Positions on record `id` and returns it.
  static std::vector<uint8_t> Go(TDataCursor& c, int32_t id) {
    std::vector<uint8_t> rec = c.CreateRecordBuffer();
    c.SetToBegin();
    while (c.GetNextRecord(rec.data()) == kStatusOk)
      if (GetInt(c, rec.data(), kId) == id) return rec;
    ADD_FAILURE() << "no record " << id;
    return rec;
  }
  static void Modify(TDataCursor& c, int32_t id, int32_t field, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> rec = Go(c, id);
    ASSERT_EQ(c.GetCurRecord(rec.data(), true), kStatusOk);
    Write(c, rec.data(), field, data);
    c.ModifyRecord(rec.data());
    c.FreeRecordBlobs(rec.data());
  }
  static int32_t Reference(TDataCursor& c, const uint8_t* rec, int32_t field) {
    return GetI32(rec + c.GetFieldDescriptor(field).offset + 1);
  }
  static uint32_t Serial(TDataCursor& c, const uint8_t* rec, int32_t field) {
    return GetU32(rec + c.GetFieldDescriptor(field).offset + 5);
  }
  static bool IsNull(TDataCursor& c, const uint8_t* rec, int32_t field) {
    return rec[c.GetFieldDescriptor(field).offset] == 0;
  }

  // A cursor on the same table that reads its files: the cursor itself, or
  // through a server a local one beside it.
  std::unique_ptr<TDataCursor> FileView(TDataCursor& c) {
    if (!c.IsRemote()) return nullptr;
    auto local = std::make_unique<TDataCursor>(local_folder_);
    local->SetTableName(c.GetTableName());
    local->OpenCursor();
    return local;
  }
  uint32_t BlobBlocks(TDataCursor& c) {
    auto local = FileView(c);
    return (local ? *local : c).GetBlobBlockCount();
  }

  // Every record's chains, walked block by block: no block in two chains or
  // in a chain and the free chain, and together they cover the BLOB file.
  void CheckChainsDisjoint(TDataCursor& remote_or_local) {
    auto local = FileView(remote_or_local);
    TDataCursor& c = local ? *local : remote_or_local;
    TBlobFile* f = c.GetTable()->BlobFile();
    std::set<int32_t> used;
    auto walk = [&](int32_t first, const std::string& what) {
      for (int32_t n = first; n != 0;) {
        ASSERT_TRUE(f->ValidBlockNumber(n)) << what;
        ASSERT_TRUE(used.insert(n).second) << what << ": block " << n << " is used twice";
        TBlock* b = f->GetBlock(nullptr, uint32_t(n));
        n = b->GetNextBlock();
        f->ReleaseBuffer(b);
      }
    };
    std::vector<uint8_t> rec = c.CreateRecordBuffer();
    c.SetToBegin();
    while (c.GetNextRecord(rec.data()) == kStatusOk) {
      for (int32_t field : {kData, kMemo}) {
        const int32_t first = Reference(c, rec.data(), field);
        ASSERT_GE(first, 0);
        walk(first, "record " + std::to_string(GetInt(c, rec.data(), kId)));
      }
    }
    walk(f->Header().free_block, "free chain");
    EXPECT_EQ(used.size(), f->GetBufferCount());
  }
};

TEST_F(CursorBlobTest, BlobsOfEverySizeComeBackAtAnyOffset) {
  struct Layout {
    uint32_t block_size;
    uint8_t compression;
  };
  const Layout layouts[] = {{64, 0}, {512, 0}, {512, 6}, {4096, 0}, {4096, 1}};
  const uint32_t big = 8u << 20;
  for (const Layout& l : layouts) {
    SCOPED_TRACE(testing::Message() << "block " << l.block_size << " level " << int(l.compression));
    const std::string name = "t" + std::to_string(l.block_size) + "_" + std::to_string(l.compression);
    auto c = MakeTable(l.block_size, l.compression, name);
    const uint32_t room = l.block_size - kBlockHeaderSize;
    std::vector<uint32_t> sizes = {0, 1, room - 1, room, room + 1, 3 * room + 7, 100000};
    // The 8 MiB BLOB once plain and once compressed keeps the suite fast.
    if (l.block_size == 4096 && l.compression == 0) sizes.push_back(big);
    if (l.block_size == 512 && l.compression == 6) sizes.push_back(big);
    std::map<int32_t, std::vector<uint8_t>> model;
    for (size_t i = 0; i < sizes.size(); ++i) {
      model[int32_t(i)] = Contents(sizes[i], i);
      Append(*c, int32_t(i), model[int32_t(i)]);
    }
    if (l.compression == 0) {
      uint64_t blocks = 0;
      for (uint32_t s : sizes) blocks += (uint64_t(s) + room - 1) / room;
      EXPECT_EQ(BlobBlocks(*c), blocks);
    }
    c->CloseCursor(false);
    c->OpenCursor();
    for (auto& [id, bytes] : model) {
      SCOPED_TRACE(bytes.size());
      std::vector<uint8_t> rec = Go(*c, id);
      EXPECT_EQ(IsNull(*c, rec.data(), kData), bytes.empty());
      const uint32_t size = c->OpenBlob(kData, rec.data(), {});
      ASSERT_EQ(size, bytes.size());
      EXPECT_EQ(c->GetBlobSize(kData, rec.data(), false), size);
      std::vector<uint8_t> all(size);
      if (size > 0) c->GetBlob(kData, rec.data(), false, size, all.data(), 0);
      EXPECT_TRUE(all == bytes);
      // A window in the middle, one across the end, one at and one past it.
      uint8_t window[100];
      for (uint32_t offset : {size / 3, size > 40 ? size - 40 : 0u, size, size + 10}) {
        const uint32_t want = std::min<uint32_t>(100, offset < size ? size - offset : 0);
        ASSERT_EQ(c->GetBlob(kData, rec.data(), false, 100, window, offset), want) << offset;
        EXPECT_TRUE(std::equal(window, window + want, bytes.begin() + std::min(offset, size)));
      }
      c->FreeBlob(kData, rec.data(), false, false);
    }
    EXPECT_EQ(c->OpenBlobCount(), 0u);
    CheckChainsDisjoint(*c);
    if (sizes.back() == big && l.compression == 0) {
      // Rewritten in place at half the size: the file does not grow.
      const int32_t id = int32_t(sizes.size() - 1);
      const uint32_t blocks = BlobBlocks(*c);
      Modify(*c, id, kData, Contents(big / 2, 99));
      EXPECT_EQ(BlobBlocks(*c), blocks);
      EXPECT_TRUE(Read(*c, Go(*c, id).data(), kData) == Contents(big / 2, 99));
      CheckChainsDisjoint(*c);
    }
  }
}

TEST_F(CursorBlobTest, RewritesReuseTheChainAndDeletesReturnItsBlocks) {
  auto c = MakeTable(64);  // 46 bytes a block
  Append(*c, 1, Contents(3 * 46, 1));
  Append(*c, 2, Contents(10, 2));
  std::vector<uint8_t> rec = Go(*c, 1);
  const int32_t first = Reference(*c, rec.data(), kData);
  const uint32_t serial = Serial(*c, rec.data(), kData);
  ASSERT_EQ(BlobBlocks(*c), 4u);

  // One block of data: the first block stays, a new serial, two blocks freed.
  Modify(*c, 1, kData, Contents(40, 3));
  rec = Go(*c, 1);
  EXPECT_EQ(Reference(*c, rec.data(), kData), first);
  EXPECT_NE(Serial(*c, rec.data(), kData), serial);
  EXPECT_EQ(Read(*c, rec.data(), kData), Contents(40, 3));
  {
    auto view = FileView(*c);
    EXPECT_NE((view ? *view : *c).GetTable()->BlobFile()->Header().free_block, 0);
  }

  // Growing again takes the freed blocks before the file grows.
  Modify(*c, 1, kData, Contents(3 * 46, 4));
  EXPECT_EQ(BlobBlocks(*c), 4u);
  EXPECT_EQ(Read(*c, Go(*c, 1).data(), kData), Contents(3 * 46, 4));

  // A BLOB left alone is not rewritten when another field of the record changes.
  rec = Go(*c, 1);
  const uint32_t kept_serial = Serial(*c, rec.data(), kData);
  ASSERT_EQ(c->GetCurRecord(rec.data(), true), kStatusOk);
  SetInt(*c, rec.data(), kCount, 7);
  c->ModifyRecord(rec.data());
  EXPECT_EQ(Serial(*c, Go(*c, 1).data(), kData), kept_serial);

  // Truncated to nothing: the field is null and the chain is free.
  Modify(*c, 1, kData, {});
  rec = Go(*c, 1);
  EXPECT_TRUE(IsNull(*c, rec.data(), kData));
  EXPECT_EQ(Reference(*c, rec.data(), kData), 0);
  EXPECT_TRUE(Read(*c, rec.data(), kData).empty());
  CheckChainsDisjoint(*c);

  // Deleting a record frees its chain; the next BLOB reuses the blocks.
  Modify(*c, 1, kData, Contents(2 * 46, 5));
  rec = Go(*c, 1);
  ASSERT_EQ(c->GetCurRecord(rec.data()), kStatusOk);
  c->DeleteRecord(rec.data());
  EXPECT_EQ(c->OpenBlobCount(), 0u);
  const uint32_t blocks = BlobBlocks(*c);
  Append(*c, 3, Contents(2 * 46, 6));
  EXPECT_EQ(BlobBlocks(*c), blocks);
  EXPECT_EQ(Read(*c, Go(*c, 3).data(), kData), Contents(2 * 46, 6));
  EXPECT_EQ(Read(*c, Go(*c, 2).data(), kData), Contents(10, 2));
  CheckChainsDisjoint(*c);
}

// The resident pages of files this process maps, in KiB (0 where the
// kernel does not say).
long ResidentFileKib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "RssFile: %ld", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// Replacing every picture of a table it holds alone reads each old chain to
// free it: those reads must not stay resident, or the memory of a long
// replacement grows with the whole BLOB file.
TEST_F(CursorBlobTest, ReplacingBlobsKeepsMemoryFlatInEitherMode) {
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    const std::string name = exclusive ? "alone" : "shared";
    MakeTable(4096, 0, name).reset();
    auto c = OpenCursor(name, exclusive);
    constexpr int kPictures = 48;
    constexpr size_t kSize = 512 * 1024;  // 24 MiB in all
    for (int id = 1; id <= kPictures; ++id) Append(*c, id, Contents(kSize, uint64_t(id)));
    const long before = ResidentFileKib();
    for (int round = 0; round < 2; ++round)
      for (int id = 1; id <= kPictures; ++id) Modify(*c, id, kData, Contents(kSize, uint64_t(id + 100 * (round + 1))));
    EXPECT_LT(ResidentFileKib() - before, 8 * 1024);
    EXPECT_EQ(Read(*c, Go(*c, kPictures).data(), kData), Contents(kSize, uint64_t(kPictures + 200)));
  }
}

TEST_F(CursorBlobTest, OpenBuffersFollowTheirReferences) {
  auto c = MakeTable();
  Append(*c, 1, Contents(100, 1));
  std::vector<uint8_t> rec = Go(*c, 1);

  // Two opens of one field share a buffer; it goes with the second free, and
  // the field gets back its block reference.
  const int32_t stored = Reference(*c, rec.data(), kData);
  c->OpenBlob(kData, rec.data(), {});
  const int32_t handle = Reference(*c, rec.data(), kData);
  EXPECT_LT(handle, 0);
  c->OpenBlob(kData, rec.data(), {});
  EXPECT_EQ(Reference(*c, rec.data(), kData), handle);
  EXPECT_EQ(c->OpenBlobCount(), 1u);
  c->FreeBlob(kData, rec.data(), false, false);
  EXPECT_EQ(Reference(*c, rec.data(), kData), handle);
  c->FreeBlob(kData, rec.data(), false, false);
  EXPECT_EQ(Reference(*c, rec.data(), kData), stored);
  EXPECT_EQ(c->OpenBlobCount(), 0u);

  // Reading mode ignores writes; writing past the end leaves zeros between.
  c->OpenBlob(kData, rec.data(), {});
  const uint8_t x[3] = {'x', 'y', 'z'};
  c->PutBlob(kData, rec.data(), false, 3, x, 0);
  c->TruncateBlob(kData, rec.data(), false, 1);
  EXPECT_EQ(c->GetBlobSize(kData, rec.data(), false), 100u);
  c->FreeBlob(kData, rec.data(), false, false);
  c->OpenBlob(kData, rec.data(), {.mode = TDataCursor::kBlobWrite});
  c->PutBlob(kData, rec.data(), false, 3, x, 110);
  std::vector<uint8_t> grown(113);
  ASSERT_EQ(c->GetBlob(kData, rec.data(), false, 113, grown.data(), 0), 113u);
  EXPECT_EQ(std::vector<uint8_t>(grown.begin() + 100, grown.begin() + 110), std::vector<uint8_t>(10, 0));
  EXPECT_EQ(grown[112], 'z');
  c->FreeBlob(kData, rec.data(), false, false);  // an unposted change goes with its buffer
  EXPECT_EQ(Read(*c, rec.data(), kData), Contents(100, 1));

  // Handles that name nothing of this cursor.
  std::vector<uint8_t> stranger = rec;
  PutI32(stranger.data() + c->GetFieldDescriptor(kData).offset + 1, -12345);
  struct Case {
    const char* what;
    std::function<void()> call;
    uint16_t code;
  };
  const Case cases[] = {
      {"open", [&] { c->OpenBlob(kData, stranger.data(), {.mode = 1}); }, KVDB_INVALIDBLOBOFFSET},
      {"read",
       [&] {
         uint8_t b[4];
         c->GetBlob(kData, stranger.data(), false, 4, b, 0);
       },
       KVDB_INVALIDBLOBHANDLE},
      {"write", [&] { c->PutBlob(kData, stranger.data(), false, 3, x, 0); }, KVDB_INVALIDBLOBHANDLE},
      {"truncate", [&] { c->TruncateBlob(kData, stranger.data(), false, 0); }, KVDB_INVALIDBLOBHANDLE},
      {"size", [&] { c->GetBlobSize(kData, stranger.data(), false); }, KVDB_INVALIDBLOBHANDLE},
      {"free", [&] { c->FreeBlob(kData, stranger.data(), false, false); }, KVDB_INVALIDBLOBHANDLE},
      {"not open", [&] { c->GetBlobSize(kData, rec.data(), false); }, KVDB_INVALIDBLOBHANDLE},
      {"not a BLOB", [&] { c->OpenBlob(kId, rec.data(), {.mode = 1}); }, KVDB_NOTABLOB},
  };
  for (const Case& k : cases) EXPECT_EQ(RaisedCode(k.call), k.code) << k.what;

  // 128 open buffers work, the 129th does not; freeing all empties the list.
  std::vector<std::vector<uint8_t>> copies(TDataCursor::kMaxOpenBlobs + 1, rec);
  for (uint32_t i = 0; i < TDataCursor::kMaxOpenBlobs; ++i)
    c->OpenBlob(kData, copies[i].data(), {.temporary = i % 2 == 0});
  EXPECT_EQ(RaisedCode([&] { c->OpenBlob(kMemo, copies.back().data(), {.mode = 1}); }), KVDB_OPENBLOBLIMIT);
  c->FreeAllBlobs(false);
  EXPECT_EQ(c->OpenBlobCount(), TDataCursor::kMaxOpenBlobs / 2);
  c->FreeAllBlobs(true);
  EXPECT_EQ(c->OpenBlobCount(), 0u);
}

// Trigger views show the stored contents, take no changes, are never written
// back, and give their field its block reference again when released.
TEST_F(CursorBlobTest, ACloneCarriesItsBlobsIntoBuffersOfItsOwn) {
  auto c = MakeTable();
  const std::vector<uint8_t> data = Contents(150000, 11), memo = Contents(700, 12);
  {
    std::vector<uint8_t> rec = c->CreateRecordBuffer();
    c->InitRecord(rec.data());
    SetInt(*c, rec.data(), kId, 1);
    Write(*c, rec.data(), kData, data);
    Write(*c, rec.data(), kMemo, memo);
    c->AppendRecord(rec.data());
    c->FreeRecordBlobs(rec.data());
  }
  {
    // A record whose BLOBs stay null.
    std::vector<uint8_t> rec = c->CreateRecordBuffer();
    c->InitRecord(rec.data());
    SetInt(*c, rec.data(), kId, 2);
    c->AppendRecord(rec.data());
  }
  // A buffer left open for another record before the clone: the copy must
  // not take its contents.
  std::vector<uint8_t> other = Go(*c, 2);
  c->OpenBlob(kData, other.data(), {.mode = TDataCursor::kBlobWrite});
  c->PutBlob(kData, other.data(), false, 3, reinterpret_cast<const uint8_t*>("xyz"), 0);

  Go(*c, 1);
  std::vector<uint8_t> copy = c->CreateRecordBuffer();
  ASSERT_EQ(c->CloneCurRecord(copy.data()), kStatusOk);
  EXPECT_EQ(TDataCursor::GetRecordID(copy.data()), 0);
  // The copy reads its contents before it is stored anywhere.
  EXPECT_EQ(Read(*c, copy.data(), kData), data);
  EXPECT_EQ(Read(*c, copy.data(), kMemo), memo);
  // The cursor still stands on the record it copied.
  std::vector<uint8_t> current = c->CreateRecordBuffer();
  ASSERT_EQ(c->GetCurRecord(current.data()), kStatusOk);
  EXPECT_EQ(GetInt(*c, current.data(), kId), 1);

  SetInt(*c, copy.data(), kId, 3);
  c->AppendRecord(copy.data());
  c->FreeRecordBlobs(copy.data());
  c->FreeRecordBlobs(other.data());
  for (int32_t id : {1, 3}) {
    SCOPED_TRACE(id);
    std::vector<uint8_t> rec = Go(*c, id);
    EXPECT_EQ(Read(*c, rec.data(), kData), data);
    EXPECT_EQ(Read(*c, rec.data(), kMemo), memo);
  }
  // The clone of a record with null BLOBs has them null too.
  Go(*c, 2);
  ASSERT_EQ(c->CloneCurRecord(copy.data()), kStatusOk);
  EXPECT_TRUE(IsNull(*c, copy.data(), kData));
  EXPECT_TRUE(IsNull(*c, copy.data(), kMemo));
  CheckChainsDisjoint(*c);
}

TEST_F(CursorBlobTest, TriggerViewsAreReadOnlyAndGiveTheirReferencesBack) {
  KVDB_LOCAL_ONLY("trigger views are opened by triggers, which run in the server's process");
  auto c = MakeTable();
  Append(*c, 1, Contents(100, 1));
  std::vector<uint8_t> rec = Go(*c, 1);
  const std::vector<uint8_t> stored = rec;
  c->OpenAllBlobs(rec.data(), false);
  EXPECT_EQ(c->OpenBlobCount(), 2u);  // the empty memo has a view too
  EXPECT_LT(Reference(*c, rec.data(), kData), 0);
  const uint8_t x[2] = {1, 2};
  c->PutBlob(kData, rec.data(), false, 2, x, 0);
  c->TruncateBlob(kData, rec.data(), false, 0);
  EXPECT_EQ(c->GetBlobSize(kData, rec.data(), false), 100u);
  c->ReleaseTriggerBlobs(rec.data(), false);
  EXPECT_EQ(c->OpenBlobCount(), 0u);
  EXPECT_EQ(rec, stored);

  // A view still named by a posted record stores its block reference.
  ASSERT_EQ(c->GetCurRecord(rec.data(), true), kStatusOk);
  c->OpenAllBlobs(rec.data(), false);
  SetInt(*c, rec.data(), kCount, 3);
  c->ModifyRecord(rec.data());
  c->ReleaseTriggerBlobs(rec.data(), false);
  rec = Go(*c, 1);
  EXPECT_EQ(Reference(*c, rec.data(), kData), Reference(*c, stored.data(), kData));
  EXPECT_EQ(Serial(*c, rec.data(), kData), Serial(*c, stored.data(), kData));
  EXPECT_EQ(Read(*c, rec.data(), kData), Contents(100, 1));
}

// A memo of the full-text index keeps its contents as opened beside the
// changed ones, also when a delete empties it, so that its old words can go.
TEST_F(CursorBlobTest, IndexedMemosKeepTheirContentsAsOpened) {
  KVDB_LOCAL_ONLY(
      "looks at the contents a BLOB buffer keeps for the full-text upkeep, which the server's buffer keeps");
  std::vector<test::FieldShape> fields(2);
  fields[0].name = "ID";
  fields[1].name = "Notes";
  fields[1].type = dtBlob;
  fields[1].sub_type = dstMemo;
  test::IndexShape primary{"", {1}, true};
  TableStructure s = test::MakeStructure(fields, &primary);
  s.text_index = FullTextIndexDescriptor({2});
  CreateTableFiles("memos", s);
  auto c = OpenCursor("memos");
  std::vector<uint8_t> rec = c->CreateRecordBuffer();
  c->InitRecord(rec.data());
  SetInt(*c, rec.data(), 1, 1);
  const std::string text = "alpha beta gamma";
  c->OpenBlob(2, rec.data(), {.mode = TDataCursor::kBlobWrite});
  c->PutBlob(2, rec.data(), false, uint32_t(text.size()), reinterpret_cast<const uint8_t*>(text.data()), 0);
  c->AppendRecord(rec.data());
  c->FreeRecordBlobs(rec.data());

  rec = Go(*c, 1);
  c->OpenBlob(2, rec.data(), {.mode = TDataCursor::kBlobWrite});
  c->TruncateBlob(2, rec.data(), false, 5);
  const TBlobBuffer* open = c->ResolveBlobHandle(Reference(*c, rec.data(), 2));
  EXPECT_EQ(std::string(open->original_.begin(), open->original_.end()), text);
  EXPECT_EQ(open->size_, 5u);
  c->FreeBlob(2, rec.data(), false, false);

  std::vector<uint8_t> doomed = Go(*c, 1);
  c->EmptyRecordBlobs(doomed.data());
  const TBlobBuffer* emptied = c->ResolveBlobHandle(Reference(*c, doomed.data(), 2));
  EXPECT_EQ(std::string(emptied->original_.begin(), emptied->original_.end()), text);
  EXPECT_EQ(emptied->size_, 0u);
  EXPECT_TRUE(emptied->modified_);
  c->FreeAllBlobs(false);
  EXPECT_EQ(c->OpenBlobCount(), 0u);
}

// A change that was given up is never written by a later post of another
// record, and giving it up frees its buffer.
TEST_F(CursorBlobTest, CancelledChangesAreNeverWritten) {
  auto c = MakeTable();
  Append(*c, 1, Contents(60, 1));
  Append(*c, 2, Contents(60, 2));
  std::vector<uint8_t> one = Go(*c, 1);
  ASSERT_EQ(c->GetCurRecord(one.data(), true), kStatusOk);
  Write(*c, one.data(), kData, Contents(90, 9));
  Write(*c, one.data(), kMemo, Contents(5, 9));
  c->CancelRecord();

  Modify(*c, 2, kData, Contents(70, 3));
  EXPECT_EQ(Read(*c, Go(*c, 1).data(), kData), Contents(60, 1));
  EXPECT_TRUE(Read(*c, Go(*c, 1).data(), kMemo).empty());
  EXPECT_EQ(Read(*c, Go(*c, 2).data(), kData), Contents(70, 3));

  c->FreeRecordBlobs(one.data());
  EXPECT_EQ(c->OpenBlobCount(), 0u);
  CheckChainsDisjoint(*c);

  // An empty BLOB opened and left leaves its field null, and is freed all the same.
  std::vector<uint8_t> two = Go(*c, 2);
  c->OpenBlob(kMemo, two.data(), {.mode = TDataCursor::kBlobWrite});
  EXPECT_TRUE(IsNull(*c, two.data(), kMemo));
  c->FreeRecordBlobs(two.data());
  EXPECT_EQ(c->OpenBlobCount(), 0u);
}

// A record never takes a chain that another record owns.
TEST_F(CursorBlobTest, ForeignBlobReferencesAreRefused) {
  auto c = MakeTable();
  Append(*c, 1, Contents(120, 1));
  Append(*c, 2, Contents(30, 2));
  const uint32_t offset = c->GetFieldDescriptor(kData).offset;
  auto copy_field = [&](const std::vector<uint8_t>& from, std::vector<uint8_t>& to, int32_t to_field) {
    std::memcpy(to.data() + c->GetFieldDescriptor(to_field).offset, from.data() + offset, 9);
  };
  struct Case {
    const char* what;
    std::function<void()> post;
  };
  const Case cases[] = {
      {"record 1's open buffer stored into record 2",
       [&] {
         std::vector<uint8_t> one = Go(*c, 1);
         c->OpenBlob(kData, one.data(), {.mode = TDataCursor::kBlobWrite});
         std::vector<uint8_t> two = Go(*c, 2);
         ASSERT_EQ(c->GetCurRecord(two.data(), true), kStatusOk);
         copy_field(one, two, kData);
         c->ModifyRecord(two.data());
       }},
      {"record 1's modified buffer given to a new record",
       [&] {
         std::vector<uint8_t> one = Go(*c, 1);
         Write(*c, one.data(), kData, Contents(10, 7));
         std::vector<uint8_t> fresh = c->CreateRecordBuffer();
         c->InitRecord(fresh.data());
         SetInt(*c, fresh.data(), kId, 9);
         copy_field(one, fresh, kData);
         c->AppendRecord(fresh.data());
       }},
      {"record 1's block reference copied into a new record",
       [&] {
         std::vector<uint8_t> one = Go(*c, 1);
         std::vector<uint8_t> fresh = c->CreateRecordBuffer();
         c->InitRecord(fresh.data());
         SetInt(*c, fresh.data(), kId, 9);
         copy_field(one, fresh, kData);
         c->AppendRecord(fresh.data());
       }},
      {"record 1's block reference copied into record 2",
       [&] {
         std::vector<uint8_t> one = Go(*c, 1);
         std::vector<uint8_t> two = Go(*c, 2);
         ASSERT_EQ(c->GetCurRecord(two.data(), true), kStatusOk);
         copy_field(one, two, kData);
         c->ModifyRecord(two.data());
       }},
      {"one buffer in two fields",
       [&] {
         std::vector<uint8_t> two = Go(*c, 2);
         ASSERT_EQ(c->GetCurRecord(two.data(), true), kStatusOk);
         Write(*c, two.data(), kData, Contents(10, 8));
         copy_field(two, two, kMemo);
         c->ModifyRecord(two.data());
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Through a server, a buffer's handle in a record that it was not opened
    // for names no buffer of that record there.
    const auto code = RaisedCode(k.post);
    if (!(c->IsRemote() && code == KVDB_INVALIDBLOBHANDLE)) EXPECT_EQ(code, KVDB_MEMOCORRUPT);
    c->CancelRecord();
    c->FreeAllBlobs(true);
    EXPECT_EQ(c->GetRecordCount(), 2);
    EXPECT_EQ(Read(*c, Go(*c, 1).data(), kData), Contents(120, 1));
    EXPECT_EQ(Read(*c, Go(*c, 2).data(), kData), Contents(30, 2));
    EXPECT_TRUE(Read(*c, Go(*c, 2).data(), kMemo).empty());
    CheckChainsDisjoint(*c);
  }

  // A record that is given another ID (kept record IDs) keeps its own chains,
  // stored or open.
  c->SetKeepRecordIDs(true);
  std::vector<uint8_t> two = Go(*c, 2);
  ASSERT_EQ(c->GetCurRecord(two.data(), true), kStatusOk);
  TDataCursor::SetRecordID(two.data(), TDataCursor::GetRecordID(two.data()) + 100);
  c->ModifyRecord(two.data());
  two = Go(*c, 2);
  ASSERT_EQ(c->GetCurRecord(two.data(), true), kStatusOk);
  c->OpenBlob(kData, two.data(), {.mode = TDataCursor::kBlobWrite});
  TDataCursor::SetRecordID(two.data(), TDataCursor::GetRecordID(two.data()) + 100);
  c->ModifyRecord(two.data());
  c->FreeRecordBlobs(two.data());
  c->SetKeepRecordIDs(false);
  EXPECT_EQ(Read(*c, Go(*c, 2).data(), kData), Contents(30, 2));

  // Copying a BLOB into another record goes through its contents.
  std::vector<uint8_t> one = Go(*c, 1);
  const std::vector<uint8_t> bytes = Read(*c, one.data(), kData);
  Append(*c, 3, bytes);
  Modify(*c, 3, kData, Contents(5, 5));
  EXPECT_EQ(Read(*c, Go(*c, 1).data(), kData), Contents(120, 1));
  EXPECT_EQ(Read(*c, Go(*c, 3).data(), kData), Contents(5, 5));
  CheckChainsDisjoint(*c);
}

// A chain rewritten by another session is followed through the re-read
// record; a record deleted meanwhile cannot be opened.
// A table with a counter key finds the BLOB references of a new record in
// the walk that fills its counter: a reference it may not take is refused
// there as well, and a record without one goes in with its counter filled.
TEST_F(CursorBlobTest, ANewRecordOfACounterTableTakesOnlyItsOwnReferences) {
  auto c = MakeTable(64, 0, "counted", /*counter_id=*/true);
  std::vector<uint8_t> fresh = c->CreateRecordBuffer();
  c->InitRecord(fresh.data());
  Write(*c, fresh.data(), kData, Contents(120, 1));
  c->AppendRecord(fresh.data());
  c->FreeRecordBlobs(fresh.data());
  std::vector<uint8_t> one = Go(*c, 1);
  c->InitRecord(fresh.data());
  const uint32_t offset = c->GetFieldDescriptor(kData).offset;
  std::memcpy(fresh.data() + offset, one.data() + offset, 9);
  // Through a server, a reference of another record names no buffer there.
  const uint16_t code = RaisedCode([&] { c->AppendRecord(fresh.data()); });
  if (!(c->IsRemote() && code == KVDB_INVALIDBLOBHANDLE)) EXPECT_EQ(code, KVDB_MEMOCORRUPT);
  c->CancelRecord();
  c->FreeAllBlobs(true);
  EXPECT_EQ(c->GetRecordCount(), 1);
  c->InitRecord(fresh.data());
  SetInt(*c, fresh.data(), kCount, 3);
  c->AppendRecord(fresh.data());
  std::vector<uint8_t> two = Go(*c, 2);
  EXPECT_EQ(GetInt(*c, two.data(), kCount), 3);
  EXPECT_TRUE(IsNull(*c, two.data(), kData));
  EXPECT_EQ(Read(*c, Go(*c, 1).data(), kData), Contents(120, 1));
  CheckChainsDisjoint(*c);
}

TEST_F(CursorBlobTest, ASecondSessionSeesTheNewContents) {
  auto writer = MakeTable(64);
  Append(*writer, 1, Contents(200, 1));
  Append(*writer, 2, Contents(50, 2));
  writer->FlushBuffers({.changed = {.data = true, .index = true, .blob = true}, .force = true});

  TDataSession other(GetEngine());
  TDataDirectory* folder = other.OpenDirectory("Other", dir_.path());
  TDataCursor reader(folder);
  reader.SetTableName("blobs");
  reader.OpenCursor();
  std::vector<uint8_t> stale = Go(reader, 1);
  std::vector<uint8_t> doomed = Go(reader, 2);
  // The reader's cache holds the old chain's blocks as well.
  EXPECT_EQ(Read(reader, stale.data(), kData), Contents(200, 1));

  Modify(*writer, 1, kData, Contents(150, 3));
  EXPECT_EQ(Read(reader, stale.data(), kData), Contents(150, 3));
  EXPECT_EQ(Serial(reader, stale.data(), kData), Serial(*writer, Go(*writer, 1).data(), kData));

  std::vector<uint8_t> rec = Go(*writer, 2);
  ASSERT_EQ(writer->GetCurRecord(rec.data()), kStatusOk);
  writer->DeleteRecord(rec.data());
  Append(*writer, 4, Contents(50, 4));  // takes the freed blocks
  EXPECT_EQ(RaisedCode([&] { reader.OpenBlob(kData, doomed.data(), {.mode = 1}); }), KVDB_KEYORRECDELETED);
  EXPECT_EQ(reader.OpenBlobCount(), 0u);
  EXPECT_EQ(Read(reader, Go(reader, 4).data(), kData), Contents(50, 4));
}

// A read straight from the stored chain answers what a read through an open
// buffer answers, opens nothing and leaves the record as it was: plain and
// compressed fields, one block and several, NULL, an open buffer's unposted
// change, a chain another session rewrote, a record another session deleted.
TEST_F(CursorBlobTest, DirectReadsAnswerWhatBufferReadsAnswer) {
  KVDB_LOCAL_ONLY("reads the local cursor's chains directly");
  for (const uint8_t compression : {uint8_t(0), uint8_t(6)}) {
    SCOPED_TRACE(int(compression));
    const std::string name = "direct" + std::to_string(compression);
    auto writer = MakeTable(64, compression, name);
    const size_t sizes[] = {0, 1, 63, 64, 65, 500};
    for (size_t i = 0; i < std::size(sizes); ++i) Append(*writer, int32_t(i + 1), Contents(sizes[i], i));
    writer->FlushBuffers({.changed = {.data = true, .index = true, .blob = true}, .force = true});

    TDataSession other(GetEngine());
    TDataCursor reader(other.OpenDirectory("Other", dir_.path()));
    reader.SetTableName(name);
    reader.OpenCursor();
    std::vector<uint8_t> contents;
    for (size_t i = 0; i < std::size(sizes); ++i) {
      std::vector<uint8_t> rec = Go(reader, int32_t(i + 1));
      const std::vector<uint8_t> before = rec;
      reader.ReadBlobContents(kData, rec.data(), false, contents);
      EXPECT_EQ(contents, Contents(sizes[i], i)) << sizes[i];
      EXPECT_EQ(contents, Read(reader, rec.data(), kData)) << sizes[i];
      reader.ReadBlobContents(kMemo, rec.data(), false, contents);
      EXPECT_TRUE(contents.empty());
      EXPECT_EQ(rec, before);
      EXPECT_EQ(reader.OpenBlobCount(), 0u);
    }

    // An open buffer's change that is not posted yet is what the field holds.
    std::vector<uint8_t> rec = Go(reader, 2);
    Write(reader, rec.data(), kData, Contents(80, 9));
    reader.ReadBlobContents(kData, rec.data(), false, contents);
    EXPECT_EQ(contents, Contents(80, 9));
    reader.FreeRecordBlobs(rec.data());

    // A chain rewritten since the record was read is followed to the new
    // one; the record read keeps its old reference.
    std::vector<uint8_t> stale = Go(reader, 6);
    std::vector<uint8_t> doomed = Go(reader, 5);
    const std::vector<uint8_t> stale_before = stale;
    Modify(*writer, 6, kData, Contents(300, 7));
    reader.ReadBlobContents(kData, stale.data(), false, contents);
    EXPECT_EQ(contents, Contents(300, 7));
    EXPECT_EQ(stale, stale_before);

    std::vector<uint8_t> gone = Go(*writer, 5);
    ASSERT_EQ(writer->GetCurRecord(gone.data()), kStatusOk);
    writer->DeleteRecord(gone.data());
    Append(*writer, 10, Contents(65, 10));  // takes the freed blocks
    EXPECT_EQ(RaisedCode([&] { reader.ReadBlobContents(kData, doomed.data(), false, contents); }),
              KVDB_KEYORRECDELETED);

    std::vector<uint8_t> stranger = stale;
    PutI32(stranger.data() + reader.GetFieldDescriptor(kData).offset + 1, -12345);
    EXPECT_EQ(RaisedCode([&] { reader.ReadBlobContents(kData, stranger.data(), false, contents); }),
              KVDB_INVALIDBLOBOFFSET);
    EXPECT_EQ(reader.OpenBlobCount(), 0u);
  }
}

TEST_F(CursorBlobTest, DamagedChainsAreReportedNotFollowed) {
  KVDB_LOCAL_ONLY("damages the BLOB file");
  auto c = MakeTable(64);
  Append(*c, 1, Contents(200, 1));
  std::vector<uint8_t> rec = Go(*c, 1);
  TBlobFile* f = c->GetTable()->BlobFile();
  const int32_t first = Reference(*c, rec.data(), kData);
  TBlock* b = f->GetBlock(nullptr, uint32_t(first));
  const int32_t second = b->GetNextBlock();
  f->ReleaseBuffer(b);
  struct Case {
    const char* what;
    int32_t next;
    uint16_t code;
  };
  const Case cases[] = {{"link outside the file", 999, KVDB_MEMOCORRUPT},
                        {"loop to the head", first, KVDB_MEMOCORRUPT},
                        {"chain ends early", 0, KVDB_ENDOFBLOB}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    b = f->GetBlock(nullptr, uint32_t(second));
    const int32_t saved = b->GetNextBlock();
    b->SetNextBlock(k.next);
    f->ReleaseBuffer(b);
    EXPECT_EQ(RaisedCode([&] { c->OpenBlob(kData, rec.data(), {.mode = 1}); }), k.code);
    EXPECT_EQ(c->OpenBlobCount(), 0u);
    EXPECT_GT(Reference(*c, rec.data(), kData), 0);  // the field still names the chain
    b = f->GetBlock(nullptr, uint32_t(second));
    b->SetNextBlock(saved);
    f->ReleaseBuffer(b);
  }
  EXPECT_EQ(Read(*c, rec.data(), kData), Contents(200, 1));
  // A record whose chain is damaged can still be deleted: the blocks up to
  // the damage are freed, nothing behind it is touched.
  Append(*c, 2, Contents(100, 2));
  b = f->GetBlock(nullptr, uint32_t(second));
  b->SetNextBlock(Reference(*c, Go(*c, 2).data(), kData));
  f->ReleaseBuffer(b);
  rec = Go(*c, 1);
  ASSERT_EQ(c->GetCurRecord(rec.data()), kStatusOk);
  c->DeleteRecord(rec.data());
  EXPECT_EQ(Read(*c, Go(*c, 2).data(), kData), Contents(100, 2));
  Append(*c, 3, Contents(90, 3));
  EXPECT_EQ(Read(*c, Go(*c, 3).data(), kData), Contents(90, 3));
  EXPECT_EQ(Read(*c, Go(*c, 2).data(), kData), Contents(100, 2));
}

// Random appends, rewrites, truncations and deletes: every record reads back
// its own contents and no block ever belongs to two chains.
TEST_F(CursorBlobTest, StressRandomChangesNeverShareAChain) {
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  auto c = MakeTable(64, uint8_t(seed % 2 ? 6 : 0));
  std::map<int32_t, std::vector<uint8_t>> model;
  int32_t next_id = 1;
  const long rounds = test::StressSize(3000, 200);
  for (long round = 0; round < rounds; ++round) {
    const uint64_t op = rng() % 10;
    const size_t size = rng() % 3 == 0 ? 0 : rng() % 700;
    std::vector<uint8_t> bytes = Contents(size, rng());
    if (model.empty() || op < 4) {
      Append(*c, next_id, bytes);
      model[next_id++] = std::move(bytes);
      continue;
    }
    auto it = model.begin();
    std::advance(it, long(rng() % model.size()));
    if (op < 8) {
      Modify(*c, it->first, kData, bytes);
      it->second = std::move(bytes);
    } else if (op == 8) {
      std::vector<uint8_t> rec = Go(*c, it->first);
      ASSERT_EQ(c->GetCurRecord(rec.data()), kStatusOk);
      c->DeleteRecord(rec.data());
      model.erase(it);
    } else {
      // An edit given up half way leaves nothing behind.
      std::vector<uint8_t> rec = Go(*c, it->first);
      ASSERT_EQ(c->GetCurRecord(rec.data(), true), kStatusOk);
      Write(*c, rec.data(), kData, bytes);
      c->CancelRecord();
      c->FreeRecordBlobs(rec.data());
    }
    ASSERT_EQ(c->OpenBlobCount(), 0u);
    if (round % 50 == 49) {
      ASSERT_NO_FATAL_FAILURE(CheckChainsDisjoint(*c));
    }
  }
  for (auto& [id, bytes] : model) ASSERT_EQ(Read(*c, Go(*c, id).data(), kData), bytes) << id;
  CheckChainsDisjoint(*c);
}

}  // namespace
}  // namespace kvdb

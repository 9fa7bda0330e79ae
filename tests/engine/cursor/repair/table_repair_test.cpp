// Verification and repair of damaged tables: each kind of damage is found by
// a verify (which changes nothing), mended by a repair with the expected log
// lines, and a verify afterwards passes with nothing that could be kept lost.
#include <random>
#include <set>

#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/storage/index_page.h"
#include "tests/engine/cursor/repair/repair_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb::test {
namespace {

class TableRepairTest : public RepairTest {};

TEST_F(TableRepairTest, SoundTableVerifiesWithStartAndEndLinesOnly) {
  MakeItems(20);
  AttachBlob(3, std::string(1500, 'x'));
  RepairRun v = Repair(true);
  EXPECT_TRUE(v.ok) << v.All();
  ASSERT_EQ(v.log.size(), 2u) << v.All();
  EXPECT_EQ(v.log[0].rfind("Verification of table items started at ", 0), 0u);
  EXPECT_EQ(v.log[1].rfind("Verification of table items completed at ", 0), 0u);
  // Every step ends with 100, in the order of the run.
  std::vector<std::string> finished;
  for (const auto& [step, percent] : v.steps)
    if (percent == 100) finished.push_back(step);
  EXPECT_EQ(finished, (std::vector<std::string>{"Verifying headers", "Verifying record, index, and BLOB data",
                                                "Verifying index data"}));
  RepairRun r = Repair(false);
  EXPECT_TRUE(r.ok) << r.All();
  EXPECT_EQ(r.log[0].rfind("Repair of table items started at ", 0), 0u);
}

TEST_F(TableRepairTest, AlteredRecordIsReportedByVerifyAndRehashedByRepair) {
  MakeItems(5);
  const int64_t at = RecordOffset(3) + FieldOffset(kNote) + 1;
  PatchFile(Path(".dat"), at, "NOTE", 4);
  const std::vector<uint8_t> before = ReadWholeFile(Path(".dat"));

  RepairRun v = Repair(true);
  EXPECT_FALSE(v.ok);
  EXPECT_TRUE(
      v.Logged("Checksum for physical record # 3 (logical record ID of 3) is invalid and "
               "the data is most likely corrupted"))
      << v.All();
  EXPECT_EQ(ReadWholeFile(Path(".dat")), before) << "a verify changed the data file";

  RepairRun r = Repair(false);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(
      r.Logged("Checksum for physical record # 3 (logical record ID of 3) is invalid and "
               "the data is most likely corrupted, error fixed"))
      << r.All();
  RepairRun again = Repair(true);
  EXPECT_TRUE(again.ok) << again.All();
}

TEST_F(TableRepairTest, RepeatedAndZeroRecordIDsGetNewIDsAboveEveryIDInTheTable) {
  MakeItems(6);
  // Slot 2 repeats the ID of slot 1, slot 5 has none, and the counter stands
  // below the IDs of the later records: new IDs taken from it straight away
  // would repeat IDs 3 and 4 further on.
  PatchI32(Path(".dat"), RecordOffset(2) + 5, 1);
  PatchI32(Path(".dat"), RecordOffset(5) + 5, 0);
  PatchI32(Path(".dat"), 33, 2);

  RepairRun v = Repair(true);
  EXPECT_FALSE(v.ok);
  EXPECT_TRUE(v.Logged("Record ID 1 for physical record # 2 is invalid")) << v.All();
  EXPECT_TRUE(v.Logged("Record ID 0 for physical record # 5 is invalid")) << v.All();
  EXPECT_TRUE(v.Logged("Invalid next available record ID of 2")) << v.All();

  RepairRun r = Repair(false);
  EXPECT_TRUE(r.Logged("Record ID 1 for physical record # 2 is invalid, error fixed")) << r.All();
  EXPECT_TRUE(r.Logged("Record ID 0 for physical record # 5 is invalid, error fixed")) << r.All();
  EXPECT_TRUE(r.Logged("Invalid next available record ID of 2, error fixed")) << r.All();

  std::set<int32_t> ids;
  for (const RecordState& s : ReadRecords()) ids.insert(s.id);
  EXPECT_EQ(ids, (std::set<int32_t>{1, 3, 4, 6, 7, 8}));
  EXPECT_EQ(FileI32(Path(".dat"), 33), 8);
  RepairRun again = Repair(true);
  EXPECT_TRUE(again.ok) << again.All();
}

TEST_F(TableRepairTest, DamagedHeadersOfTheThreeFilesAreMended) {
  struct Case {
    const char* ext;
    int64_t offset;
    int32_t value;
    std::string line;  // the verify text; the repair adds ", error fixed"
  };
  const Case cases[] = {
      {".dat", 41, 99, "Invalid total record count of 99"},
      {".dat", 25, 77, "Invalid next free record pointer"},
      {".dat", 29, 50, "Physical record count not correct"},
      {".idx", 25, 9999, "Invalid free index page pointer"},
      {".blb", 29, 500, "Physical BLOB block count not correct"},
      {".blb", 25, 9999, "Invalid free BLOB block pointer in header"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.ext) + " " + k.line);
    for (const char* ext : {".dat", ".idx", ".blb"}) std::remove(Path(ext).c_str());
    MakeItems(7);
    AttachBlob(2, std::string(700, 'b'));
    PatchI32(Path(k.ext), k.offset, k.value);
    RepairRun v = Repair(true);
    EXPECT_FALSE(v.ok);
    EXPECT_TRUE(v.Logged(k.line)) << v.All();
    RepairRun r = Repair(false);
    EXPECT_TRUE(r.Logged(k.line + ", error fixed")) << r.All();
    RepairRun again = Repair(true);
    EXPECT_TRUE(again.ok) << again.All();
    EXPECT_EQ(ReadBlob(2).bytes, std::string(700, 'b'));
    EXPECT_EQ(FileI32(Path(".dat"), 41), 7);
  }
}

// Verification works, as the repair does, on the record size, field layout
// and record count the file really holds, whatever the header claims; and
// still changes nothing on disk.
TEST_F(TableRepairTest, VerifyWalksTheLayoutTheFileHolds) {
  struct Case {
    const char* what;
    int64_t offset;  // in the data file
    int width;       // 2 or 4 bytes
    int32_t value;
    std::string line;
  };
  // Field 2's descriptor starts at 512 + 768; its record offset is at 172.
  const Case cases[] = {
      {"record size below the record header", 45, 2, 8, "Invalid physical record length in table header"},
      {"record size of one field", 45, 2, 32, "Invalid physical record length in table header"},
      {"record count of a huge file", 29, 4, 2147483647, "Physical record count not correct"},
      {"field outside the record", 512 + 768 + 172, 2, 4000, "Invalid field offset for field Name in table header"},
      {"computed flag on a stored field", 512 + 768 + 480, 1, 1, "Invalid field offset for field Name in table header"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const char* ext : {".dat", ".idx", ".blb"}) std::remove(Path(ext).c_str());
    MakeItems(3);
    if (k.width == 4)
      PatchI32(Path(".dat"), k.offset, k.value);
    else if (k.width == 2)
      PatchU16(Path(".dat"), k.offset, uint16_t(k.value));
    else
      PatchFile(Path(".dat"), k.offset, &k.value, 1);
    const std::vector<uint8_t> before = ReadWholeFile(Path(".dat"));
    RepairRun v = Repair(true);
    EXPECT_FALSE(v.ok);
    EXPECT_TRUE(v.Logged(k.line)) << v.All();
    // The records themselves are sound: read by the real layout, they and
    // their index keys check out.
    for (const std::string& line : v.log) {
      EXPECT_EQ(line.find("Unexpected error"), std::string::npos) << line;
      EXPECT_EQ(line.find("Checksum"), std::string::npos) << line;
      EXPECT_EQ(line.find("Indexes do not match"), std::string::npos) << line;
    }
    EXPECT_LT(v.log.size(), 8u) << v.All();
    EXPECT_EQ(ReadWholeFile(Path(".dat")), before);
    RepairRun r = Repair(false);
    EXPECT_TRUE(r.Logged(k.line + ", error fixed")) << r.All();
    EXPECT_TRUE(Repair(true).ok);
    EXPECT_EQ(ReadRecords().size(), 3u);
  }
}

// A leaf whose next link leads back to an earlier leaf must end a walk with
// the index corruption error, not loop: whether the earlier leaf's back link
// gives it away or, made to agree, only the index's record count does.
TEST_F(TableRepairTest, LeafChainLeadingBackIsCorruptionNotAnEndlessWalk) {
  for (bool agreeing_back_link : {false, true}) {
    SCOPED_TRACE(agreeing_back_link ? "back link agrees" : "back link differs");
    for (const char* ext : {".dat", ".idx", ".blb"}) std::remove(Path(ext).c_str());
    MakeItems(600);
    // Every index's leaf chain: from its first leaf (no previous page) to its
    // last, whose next link then points at the first again.
    constexpr int64_t kPage = 4096;
    std::vector<uint8_t> idx = ReadWholeFile(Path(".idx"));
    const int64_t pages = (int64_t(idx.size()) - kIndexDataOffset) / kPage;
    auto at = [&](int64_t n) { return idx.data() + kIndexDataOffset + (n - 1) * kPage; };
    int chains = 0;
    for (int64_t first = 1; first <= pages; ++first) {
      if (at(first)[0] != kPageLeaf || GetI32(at(first) + 3) != 0) continue;
      int64_t last = first;
      while (GetI32(at(last) + 7) != 0) last = GetI32(at(last) + 7);
      if (last == first) continue;
      PatchI32(Path(".idx"), kIndexDataOffset + (last - 1) * kPage + 7, int32_t(first));
      if (agreeing_back_link) PatchI32(Path(".idx"), kIndexDataOffset + (first - 1) * kPage + 3, int32_t(last));
      ++chains;
    }
    ASSERT_EQ(chains, 2);  // the primary index and ByName

    auto c = OpenCursor(table_, true);
    std::vector<uint8_t> rec(c->GetRecordSize());
    for (const char* index : {"", "ByName"}) {
      SCOPED_TRACE(index);
      c->SetIndexName(index);
      EXPECT_EQ(RaisedCode([&] {
                  c->SetToBegin();
                  for (int n = 0; n < 100000 && c->GetNextRecord(rec.data()) == kStatusOk; ++n) {
                  }
                }),
                KVDB_INDEXCORRUPT);
      std::vector<uint8_t> stream;
      EXPECT_EQ(RaisedCode([&] { c->SaveToStream(stream); }), KVDB_INDEXCORRUPT);
      c->InitRecord(rec.data());
      SetText(*c, rec.data(), kNote, "no such note");
      const int16_t note = kNote;
      EXPECT_EQ(RaisedCode([&] { c->Locate(1, &note, rec.data(), nullptr, 0, false); }), KVDB_INDEXCORRUPT);
    }
    // A filter answered from the index walks the same chain.
    c->SetIndexName("");
    EXPECT_EQ(RaisedCode([&] { c->ActivateFilter(c->AddFilter("Name >= 'a'")); }), KVDB_INDEXCORRUPT);
    c->CloseCursor();
    RepairRun v = Repair(true);
    EXPECT_TRUE(v.Logged("Indexes do not match record data and are invalid")) << v.All();
  }
}

// No BLOB is larger than the engine hands out: a stored size beyond it is
// damage found before anything is allocated for it, and no caller can make
// one.
TEST_F(TableRepairTest, BlobsLargerThanTheEngineHandsOutAreRefused) {
  MakeItems(2);
  AttachBlob(1, std::string(700, 'b'));
  const BlobState blob = ReadBlob(1);
  // A first block claiming 2 GiB in a file whose header claims blocks enough.
  PatchI32(Path(".blb"), BlockOffset(blob.first) + 14, 0x7FFFFFF0);
  PatchI32(Path(".blb"), 29, 0x7FFFFFF0);
  EXPECT_EQ(RaisedCode([&] { ReadBlob(1); }), KVDB_MEMOCORRUPT);

  auto c = OpenCursor(table_, true);
  std::vector<uint8_t> rec(c->GetRecordSize());
  c->InitRecord(rec.data());
  c->OpenBlob(kMemo, rec.data(), {.temporary = true, .mode = TDataCursor::kBlobWrite});
  const uint8_t byte = 'x';
  EXPECT_EQ(RaisedCode([&] { c->PutBlob(kMemo, rec.data(), false, 1, &byte, kMaxBlobSize); }), KVDB_INVALIDBLOBLEN);
  EXPECT_EQ(RaisedCode([&] { c->TruncateBlob(kMemo, rec.data(), false, kMaxBlobSize + 1); }), KVDB_INVALIDBLOBLEN);
  c->PutBlob(kMemo, rec.data(), false, 1, &byte, 0);
  EXPECT_EQ(c->GetBlobSize(kMemo, rec.data(), false), 1u);
  c->FreeAllBlobs(false);
}

TEST_F(TableRepairTest, BrokenIndexPagesAreRebuiltFromTheRecords) {
  MakeItems(50);
  // Overwrite the first index pages with another table's idea of a page.
  std::vector<uint8_t> junk(4096 * 2, 0);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 7);
  junk[0] = 2;  // a leaf type, so the pages still decode as pages
  PatchFile(Path(".idx"), kIndexDataOffset, junk.data(), junk.size());

  RepairRun v = Repair(true);
  EXPECT_FALSE(v.ok);
  EXPECT_TRUE(v.Logged("Indexes do not match record data and are invalid")) << v.All();

  RepairRun r = Repair(false);
  EXPECT_TRUE(r.Logged("Indexes do not match record data and are invalid, starting to fix indexes")) << r.All();
  EXPECT_TRUE(r.Logged("Invalid indexes fixed")) << r.All();
  bool rebuilt_to_100 = false;
  for (const auto& [step, percent] : r.steps) rebuilt_to_100 |= step == "Repairing indexes" && percent == 100;
  EXPECT_TRUE(rebuilt_to_100);
  EXPECT_TRUE(Repair(true).ok);
  // The rebuilt secondary index finds its records again.
  auto c = OpenCursor(table_, true);
  EXPECT_EQ(c->GetRecordCount(), 50);
}

TEST_F(TableRepairTest, EncryptedTableIsCheckedAndRebuiltThroughItsKey) {
  MakeItems(30, false, 512, "secret");
  AttachBlob(7, std::string(2000, 'e'));
  RepairRun v = Repair(true);
  EXPECT_TRUE(v.ok) << v.All();
  std::vector<uint8_t> junk(4096, 0x5C);
  PatchFile(Path(".idx"), kIndexDataOffset, junk.data(), junk.size());
  RepairRun r = Repair(false);
  EXPECT_TRUE(r.Logged("Invalid indexes fixed")) << r.All();
  RepairRun again = Repair(true);
  EXPECT_TRUE(again.ok) << again.All();
  EXPECT_EQ(ReadBlob(7).bytes, std::string(2000, 'e'));
}

TEST_F(TableRepairTest, MissingIndexFileIsRecreatedAndFilled) {
  MakeItems(12);
  ASSERT_EQ(std::remove(Path(".idx").c_str()), 0);
  Repair(false);
  RepairRun v = Repair(true);
  EXPECT_TRUE(v.ok) << v.All();
  EXPECT_EQ(ReadRecords().size(), 12u);
}

TEST_F(TableRepairTest, RebuildOnRequestUsesItsOwnStepTextAndNoFixLines) {
  MakeItems(10);
  RepairRun r = Repair(false, false, true);
  EXPECT_FALSE(r.Logged("Invalid indexes fixed")) << r.All();
  EXPECT_FALSE(r.Logged("Indexes do not match record data and are invalid, starting to fix indexes"));
  bool rebuilding = false;
  for (const auto& [step, percent] : r.steps) rebuilding |= step == "Rebuilding indexes";
  EXPECT_TRUE(rebuilding);
  EXPECT_TRUE(Repair(true).ok);
}

TEST_F(TableRepairTest, KeysLeftInATableWithoutRecordsFailVerification) {
  MakeItems(4);
  // Every record deleted on disk behind the indexes' back.
  for (uint32_t slot = 1; slot <= 4; ++slot) {
    const uint8_t deleted = 1;
    PatchFile(Path(".dat"), RecordOffset(slot), &deleted, 1);
  }
  PatchI32(Path(".dat"), 41, 0);
  RepairRun v = Repair(true);
  EXPECT_FALSE(v.ok);
  EXPECT_TRUE(v.Logged("Indexes do not match record data and are invalid")) << v.All();
  Repair(false);
  RepairRun again = Repair(true);
  EXPECT_TRUE(again.ok) << again.All();
}

TEST_F(TableRepairTest, UniqueIndexDuplicateMetInTheRebuildDeletesTheLaterRecord) {
  MakeItems(5, /*unique_name=*/true);
  // Record 4 takes record 2's name on disk.
  PatchFile(Path(".dat"), RecordOffset(4) + FieldOffset(kName) + 1, "name2\0", 6);
  RepairRun r = Repair(false);
  EXPECT_TRUE(
      r.Logged("Error rebuilding index keys for physical record # 4 (logical record ID of 4), "
               "error fixed but physical record deleted"))
      << r.All();
  const std::vector<RecordState> records = ReadRecords();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[3].status, 1);
  EXPECT_EQ(records[1].status, 0);
  EXPECT_EQ(FileI32(Path(".dat"), 41), 4);
  RepairRun again = Repair(true);
  EXPECT_TRUE(again.ok) << again.All();
}

TEST_F(TableRepairTest, AppendTornByAPowerCutIsFreedNotKeptAsABlankRecord) {
  // The sixth record's append reached the disk only in part: its slot lacks
  // the record ID, and of its body either nothing or only the first bytes
  // were written. Such a slot never held a record; it goes back to the free
  // chain instead of coming back as a record of NULL fields.
  struct Case {
    const char* what;
    bool body_started;
  };
  for (const Case& tc : {Case{"nothing written", false}, Case{"first bytes of the body written", true}}) {
    SCOPED_TRACE(tc.what);
    MakeItems(6);
    const uint32_t size = [&] {
      HeldTable h(folder_, table_);
      return h.table->GetRecordSize();
    }();
    std::vector<uint8_t> slot = ReadWholeFile(Path(".dat"));
    slot.erase(slot.begin(), slot.begin() + RecordOffset(6));
    slot.resize(size);
    const size_t kept = tc.body_started ? size_t(FieldOffset(kNote)) + 3 : 0;
    std::fill(slot.begin() + ptrdiff_t(kept), slot.end(), 0);
    std::fill(slot.begin(), slot.begin() + 25, 0);
    PatchFile(Path(".dat"), RecordOffset(6), slot.data(), slot.size());

    const std::string line = "Physical record # 6 (logical record ID of 0) was never completely written";
    RepairRun v = Repair(true);
    EXPECT_FALSE(v.ok);
    EXPECT_TRUE(v.Logged(line)) << v.All();
    RepairRun r = Repair(false);
    EXPECT_TRUE(r.Logged(line + " and is freed")) << r.All();
    EXPECT_FALSE(r.Logged("Record ID 0 for physical record # 6 is invalid, error fixed")) << r.All();

    std::vector<int32_t> ids;
    for (const RecordState& s : ReadRecords())
      if (s.status == 0) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(FileI32(Path(".dat"), 25), 6) << "the torn slot heads the free chain";
    RepairRun again = Repair(true);
    EXPECT_TRUE(again.ok) << again.All();
    {
      auto c = OpenCursor(table_, true);
      EXPECT_EQ(c->GetRecordCount(), 5);
      c->CloseCursor(false);
    }
    folder_->DeleteTable(table_);
  }
}

TEST_F(TableRepairTest, DeletedRecordsAreLinkedIntoTheFreeChainAgain) {
  MakeItems(6);
  const uint8_t deleted = 1;
  PatchFile(Path(".dat"), RecordOffset(2), &deleted, 1);
  PatchFile(Path(".dat"), RecordOffset(5), &deleted, 1);
  PatchI32(Path(".dat"), 41, 4);
  RepairRun r = Repair(false);
  // The chain holds exactly the two deleted slots.
  std::set<int32_t> chain;
  for (int32_t at = FileI32(Path(".dat"), 25); at != 0 && chain.size() < 10;
       at = FileI32(Path(".dat"), RecordOffset(uint32_t(at)) + 1))
    chain.insert(at);
  EXPECT_EQ(chain, (std::set<int32_t>{2, 5})) << r.All();
  EXPECT_TRUE(Repair(true).ok);
  // New records take the freed slots before the file grows.
  auto c = OpenCursor(table_, true);
  std::vector<uint8_t> rec(c->GetRecordSize());
  c->InitRecord(rec.data());
  SetInt(*c, rec.data(), kId, 100);
  SetText(*c, rec.data(), kName, "new");
  c->AppendRecord(rec.data());
  EXPECT_EQ(c->GetPhysicalRecordCount(), 6u);
}

TEST_F(TableRepairTest, FullTextWordsAreCheckedAndRebuilt) {
  IndexShape primary{"", {kId}, true};
  TableStructure s =
      MakeStructure({{"ID", dtInteger}, {"Name", dtString, 20}, {"Note", dtString, 20}, {"Memo", dtBlob, 0, dstMemo}},
                    &primary, {{"ByName", {kName}}});
  s.text_index = FullTextIndexDescriptor({kNote});
  CreateTableFiles(table_, s);
  {
    auto c = OpenCursor(table_, true);
    std::vector<uint8_t> rec(c->GetRecordSize());
    for (int i = 1; i <= 8; ++i) {
      c->InitRecord(rec.data());
      SetInt(*c, rec.data(), kId, i);
      SetText(*c, rec.data(), kName, "n" + std::to_string(i));
      SetText(*c, rec.data(), kNote, i % 2 ? "red apple" : "green pear");
      c->AppendRecord(rec.data());
    }
  }
  RepairRun v = Repair(true);
  EXPECT_TRUE(v.ok) << v.All();
  RepairRun r = Repair(false, false, /*rebuild=*/true);
  EXPECT_TRUE(Repair(true).ok) << r.All();

  // Parameters that cannot be read are replaced by the defaults and the
  // words indexed again.
  const int32_t params = FileI32(Path(".idx"), 162 + 4 * kFullTextIndex);
  ASSERT_GT(params, 0);
  std::vector<uint8_t> junk(4096, 0xEE);
  PatchFile(Path(".idx"), kIndexDataOffset + int64_t(params - 1) * 4096, junk.data(), junk.size());
  RepairRun bad = Repair(true);
  EXPECT_TRUE(bad.Logged("Invalid or corrupt text indexing parameters in index")) << bad.All();
  RepairRun fixed = Repair(false);
  EXPECT_TRUE(fixed.Logged("Invalid or corrupt text indexing parameters in index, error fixed")) << fixed.All();
  EXPECT_TRUE(fixed.Logged("Invalid indexes fixed")) << fixed.All();
  RepairRun after = Repair(true);
  EXPECT_TRUE(after.ok) << after.All();

  auto c = OpenCursor(table_, true);
  TRecordsBitmap found;
  c->TextIndexSearch(kNote, "Note", "pear", found);
  std::vector<int32_t> hits;
  for (uint32_t n = 1; n <= 8; ++n)
    if (found.IsSet(n)) hits.push_back(int32_t(n));
  EXPECT_EQ(hits, (std::vector<int32_t>{2, 4, 6, 8}));
}

// Tables written before every table stored the full-text definition hold an
// all-zero slot 31: they open and verify clean, and a repair writes the
// definition.
TEST_F(TableRepairTest, EmptyFullTextSlotIsAcceptedAndWrittenByRepair) {
  MakeItems(3);
  const int64_t slot = 512 + 31 * 768;
  const std::vector<uint8_t> zeros(768, 0);
  PatchFile(Path(".idx"), slot, zeros.data(), zeros.size());
  EXPECT_EQ(OpenCursor(table_)->GetRecordCount(), 3);
  RepairRun v = Repair(true);
  EXPECT_TRUE(v.ok) << v.All();
  EXPECT_EQ(v.log.size(), 2u) << v.All();
  RepairRun r = Repair(false);
  EXPECT_TRUE(r.ok) << r.All();
  const std::vector<uint8_t> idx = ReadWholeFile(Path(".idx"));
  ASSERT_GE(idx.size(), size_t(slot + 768));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(idx.data() + slot + 1), idx[size_t(slot)]), "Sys Text");
  EXPECT_EQ(GetU16(idx.data() + slot + 61), 68);
  EXPECT_EQ(idx[size_t(slot) + 129], 3);
  EXPECT_EQ(idx[size_t(slot) + 515], 1);
  EXPECT_TRUE(Repair(true).ok);
}

// Blocks that no record's chain reaches and that are not free are lost for
// good unless a repair gives them back.
TEST_F(TableRepairTest, UnreachableBlobBlocksAreFoundAndFreed) {
  MakeItems(3);
  AttachBlob(1, "kept");
  {
    HeldTable h(folder_, table_);
    const std::string lost(1500, 'x');  // 4 blocks of 494 bytes
    h.table->BlobFile()->WriteChain(nullptr, 0, h.table->NextBlobSerial(),
                                    reinterpret_cast<const uint8_t*>(lost.data()), uint32_t(lost.size()));
    h.table->MarkHeadersChanged({.blob = true});
  }
  RepairRun v = Repair(true);
  EXPECT_FALSE(v.ok);
  EXPECT_TRUE(v.Logged("Unused BLOB blocks not in the free BLOB block chain: 4")) << v.All();
  RepairRun r = Repair(false);
  EXPECT_TRUE(r.Logged("Unused BLOB blocks not in the free BLOB block chain: 4, error fixed")) << r.All();
  RepairRun after = Repair(true);
  EXPECT_TRUE(after.ok) << after.All();
  EXPECT_EQ(ReadBlob(1).bytes, "kept");
  HeldTable h(folder_, table_);
  EXPECT_NE(h.table->BlobFile()->FreeChainHead(), 0);
}

// A full-text key whose record does not hold the word (any more) would make
// a search answer with that record.
TEST_F(TableRepairTest, FullTextKeysOfWordsNoRecordHoldsAreFound) {
  IndexShape primary{"", {kId}, true};
  TableStructure s = MakeStructure(
      {{"ID", dtInteger}, {"Name", dtString, 20}, {"Note", dtString, 20}, {"Memo", dtBlob, 0, dstMemo}}, &primary);
  s.text_index = FullTextIndexDescriptor({kNote});
  CreateTableFiles(table_, s);
  {
    auto c = OpenCursor(table_, true);
    std::vector<uint8_t> rec(c->GetRecordSize());
    for (int i = 1; i <= 3; ++i) {
      c->InitRecord(rec.data());
      SetInt(*c, rec.data(), kId, i);
      SetText(*c, rec.data(), kNote, "red apple");
      c->AppendRecord(rec.data());
    }
    c->SetIndexNumber(kPhysicalOrder);
    c->SetToBegin();
    ASSERT_EQ(c->GetNextRecord(rec.data()), kStatusOk);
    c->AddTextWords(kNote, "Note", 1, TDataCursor::GetRecordID(rec.data()), "ghost");
  }
  RepairRun v = Repair(true);
  EXPECT_FALSE(v.ok);
  EXPECT_TRUE(v.Logged("Indexes do not match record data and are invalid")) << v.All();
  RepairRun r = Repair(false);
  EXPECT_TRUE(r.Logged("Invalid indexes fixed")) << r.All();
  EXPECT_TRUE(Repair(true).ok);
  auto c = OpenCursor(table_, true);
  TRecordsBitmap found;
  c->TextIndexSearch(kNote, "Note", "ghost", found);
  for (uint32_t n = 1; n <= 3; ++n) EXPECT_FALSE(found.IsSet(n)) << n;
}

// A memo set to NULL leaves its record like an emptied memo: its blocks go
// back to the free chain and its words out of the index, so that a search
// never finds the record (or a later one in its slot) by the old words.
TEST_F(TableRepairTest, MemoSetToNullFreesItsChainAndWords) {
  IndexShape primary{"", {kId}, true};
  TableStructure s = MakeStructure(
      {{"ID", dtInteger}, {"Name", dtString, 20}, {"Note", dtString, 20}, {"Memo", dtBlob, 0, dstMemo}}, &primary);
  s.text_index = FullTextIndexDescriptor({kMemo});
  CreateTableFiles(table_, s);
  auto c = OpenCursor(table_, true);
  std::vector<uint8_t> rec(c->GetRecordSize());
  auto append = [&](int id, const std::string& memo) {
    c->InitRecord(rec.data());
    SetInt(*c, rec.data(), kId, id);
    if (!memo.empty()) {
      c->OpenBlob(kMemo, rec.data(), {.temporary = true, .mode = TDataCursor::kBlobWrite});
      c->PutBlob(kMemo, rec.data(), false, uint32_t(memo.size()), reinterpret_cast<const uint8_t*>(memo.data()), 0);
    }
    c->AppendRecord(rec.data());
  };
  auto hits = [&](const std::string& word) {
    TRecordsBitmap found;
    c->TextIndexSearch(kMemo, "Memo", word, found);
    std::vector<int32_t> n;
    for (uint32_t i = 1; i <= c->GetPhysicalRecordCount(); ++i)
      if (found.IsSet(i)) n.push_back(int32_t(i));
    return n;
  };
  append(1, "alpha beta");
  append(2, "gamma");
  ASSERT_EQ(hits("alpha"), (std::vector<int32_t>{1}));
  const uint32_t blocks = c->GetBlobBlockCount();

  c->SetIndexNumber(kPhysicalOrder);
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(rec.data()), kStatusOk);
  ASSERT_EQ(c->GetCurRecord(rec.data(), true), kStatusOk);
  c->SetFieldValue(kMemo, rec.data(), false, false, nullptr);
  c->ModifyRecord(rec.data());
  EXPECT_EQ(hits("alpha"), std::vector<int32_t>());
  EXPECT_EQ(hits("gamma"), (std::vector<int32_t>{2}));
  // Its block is free again: the next memo takes it instead of a new one.
  append(3, "delta");
  EXPECT_EQ(c->GetBlobBlockCount(), blocks);
  // Slot 1 taken by another record after a delete: still no "alpha".
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(rec.data()), kStatusOk);
  c->DeleteRecord(rec.data());
  append(4, "");
  EXPECT_EQ(hits("alpha"), std::vector<int32_t>());
  c.reset();
  RepairRun v = Repair(true);
  EXPECT_TRUE(v.ok) << v.All();
}

TEST_F(TableRepairTest, RandomDamageStressIsFoundAndMended) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(SeedTrace(seed));
  std::mt19937_64 random(seed);
  const int count = int(StressSize(100000, 3000));
  MakeItems(count);
  // Notes altered behind the record hashes, and a few IDs repeated.
  std::set<uint32_t> altered, repeated;
  while (altered.size() < 20) altered.insert(uint32_t(random() % uint64_t(count)) + 1);
  while (repeated.size() < 5) {
    const uint32_t slot = uint32_t(random() % uint64_t(count - 1)) + 2;
    if (!altered.count(slot)) repeated.insert(slot);
  }
  for (uint32_t slot : altered) PatchFile(Path(".dat"), RecordOffset(slot) + FieldOffset(kNote) + 1, "X", 1);
  for (uint32_t slot : repeated) PatchI32(Path(".dat"), RecordOffset(slot) + 5, 1);

  RepairRun v = Repair(true);
  EXPECT_FALSE(v.ok);
  for (uint32_t slot : altered)
    EXPECT_TRUE(v.Logged("Checksum for physical record # " + std::to_string(slot) + " (logical record ID of " +
                         std::to_string(slot) + ") is invalid and the data is most likely corrupted"));
  for (uint32_t slot : repeated)
    EXPECT_TRUE(v.Logged("Record ID 1 for physical record # " + std::to_string(slot) + " is invalid"));
  Repair(false);
  RepairRun again = Repair(true);
  EXPECT_TRUE(again.ok) << again.All();
  std::set<int32_t> ids;
  for (const RecordState& s : ReadRecords()) ids.insert(s.id);
  EXPECT_EQ(ids.size(), size_t(count));
}

TEST_F(TableRepairTest, DataLossAnswerKeepsARecordTheUniqueIndexRefuses) {
  MakeItems(5, /*unique_name=*/true);
  PatchFile(Path(".dat"), RecordOffset(4) + FieldOffset(kName) + 1, "name2\0", 6);
  std::vector<TDataLossCause> asked;
  RepairRun r = Repair(false, false, false, [&](TDataLossCause cause, const std::string&, bool& go_on, bool&) {
    asked.push_back(cause);
    go_on = false;
  });
  EXPECT_EQ(asked, (std::vector<TDataLossCause>{dlKeyViolation}));
  EXPECT_FALSE(
      r.Logged("Error rebuilding index keys for physical record # 4 (logical record ID of 4), "
               "error fixed but physical record deleted"));
  bool reported = false;
  for (const std::string& line : r.log)
    reported |= line.rfind("Unexpected error '", 0) == 0 &&
                line.find(
                    "during rebuild of index keys for physical record # 4 (logical record ID of 4), "
                    "continuing with repair") != std::string::npos;
  EXPECT_TRUE(reported) << r.All();
  EXPECT_EQ(ReadRecords()[3].status, 0);
  EXPECT_FALSE(Repair(true).ok);
}

// ---------------------------------------------------------------------------
// BLOB chains

class BlobChainRepairTest : public RepairTest {
 protected:
  // Record 2 holds a three-block BLOB (blocks 1-3 of 494 data bytes).
  void SetUp() override {
    MakeItems(4);
    for (size_t i = 0; i < contents_.size(); ++i) contents_[i] = char('a' + i % 23);
    AttachBlob(2, contents_);
    first_ = ReadBlob(2).first;
    ASSERT_EQ(first_, 1);
  }
  std::string contents_ = std::string(1200, ' ');
  int32_t first_ = 0;
  const std::string at2_ = "2 (logical record ID of 2)";
  const std::string at2_fixed_ = "2 (logical record ID of 2), error fixed";
};

TEST_F(BlobChainRepairTest, ChainLoopingBackIsCutAtTheLoopingPointerAndKeepsItsBytes) {
  PatchI32(Path(".blb"), BlockOffset(3) + 4, 1);
  RepairRun v = Repair(true);
  EXPECT_FALSE(v.ok);
  EXPECT_TRUE(v.Logged("Recursive intra-block pointer in BLOB file for physical record # " + at2_)) << v.All();
  RepairRun r = Repair(false);
  EXPECT_TRUE(r.Logged("Recursive intra-block pointer in BLOB file for physical record # " + at2_fixed_)) << r.All();
  EXPECT_EQ(ReadBlob(2).bytes, contents_);
  EXPECT_TRUE(Repair(true).ok);
}

TEST_F(BlobChainRepairTest, OversizedLastBlockIsCheckedAndTheSizeKept) {
  // The last block claims a full block although only 212 bytes are due.
  PatchU16(Path(".blb"), BlockOffset(3) + 8, 494);
  RepairRun v = Repair(true);
  EXPECT_FALSE(v.ok);
  EXPECT_TRUE(v.Logged("Invalid block size in BLOB file for physical record # " + at2_)) << v.All();
  RepairRun r = Repair(false);
  EXPECT_TRUE(r.Logged("Invalid block size in BLOB file for physical record # " + at2_fixed_)) << r.All();
  const BlobState s = ReadBlob(2);
  EXPECT_EQ(s.bytes, contents_);
  EXPECT_TRUE(Repair(true).ok);
}

TEST_F(BlobChainRepairTest, PointerOutOfTheFileCutsTheChainAndKeepsWhatCameBefore) {
  PatchI32(Path(".blb"), BlockOffset(2) + 4, 4000);
  RepairRun r = Repair(false);
  EXPECT_TRUE(r.Logged("Invalid intra-block pointer in BLOB file for physical record # " + at2_fixed_)) << r.All();
  EXPECT_TRUE(r.Logged("BLOB size mismatch in BLOB file for physical record # " + at2_fixed_)) << r.All();
  EXPECT_EQ(ReadBlob(2).bytes, contents_.substr(0, 988));
  EXPECT_TRUE(Repair(true).ok);
}

TEST_F(BlobChainRepairTest, ReferenceOutsideTheBlobFileBecomesAnEmptyBlob) {
  PatchI32(Path(".dat"), RecordOffset(2) + FieldOffset(kMemo) + 1, 9999);
  RepairRun v = Repair(true);
  EXPECT_TRUE(v.Logged("Invalid BLOB offset into BLOB file for physical record # " + at2_)) << v.All();
  RepairRun r = Repair(false);
  EXPECT_TRUE(
      r.Logged("Invalid BLOB offset into BLOB file for physical record # 2(logical record ID of 2), "
               "error fixed"))
      << r.All();
  const BlobState s = ReadBlob(2);
  EXPECT_EQ(s.first, 0);
  EXPECT_TRUE(s.bytes.empty());
  EXPECT_TRUE(Repair(true).ok);
}

TEST_F(BlobChainRepairTest, ForeignSerialEmptiesTheBlobUnlessOwnerStampingKeepsIt) {
  PatchI32(Path(".blb"), BlockOffset(1) + 10, 4242);
  PatchI32(Path(".blb"), BlockOffset(2) + 10, 4242);
  RepairRun stamped = Repair(false, /*owner_stamping=*/true);
  EXPECT_EQ(ReadBlob(2).bytes, contents_) << stamped.All();
  EXPECT_TRUE(Repair(true).ok);

  PatchI32(Path(".blb"), BlockOffset(1) + 10, 4242);
  RepairRun r = Repair(false);
  EXPECT_TRUE(r.Logged("Invalid BLOB offset in BLOB file for physical record # " + at2_fixed_)) << r.All();
  EXPECT_EQ(ReadBlob(2).first, 0);
  EXPECT_TRUE(Repair(true).ok);
}

TEST_F(BlobChainRepairTest, ReferencesHeldByNullFieldsAndDeletedRecordsAreCleared) {
  const uint8_t zero = 0, deleted = 1;
  PatchFile(Path(".dat"), RecordOffset(2) + FieldOffset(kMemo), &zero, 1);  // NULL, still naming block 1
  AttachBlob(3, "short");
  PatchFile(Path(".dat"), RecordOffset(3), &deleted, 1);
  PatchI32(Path(".dat"), 41, 3);
  RepairRun v = Repair(true);
  EXPECT_TRUE(v.Logged("Invalid BLOB offset into BLOB file for physical record # " + at2_)) << v.All();
  EXPECT_TRUE(v.Logged("Invalid BLOB offset into BLOB file for physical record # 3 (logical record ID of 3)"))
      << v.All();
  Repair(false);
  EXPECT_EQ(ReadBlob(2).first, 0);
  RepairRun again = Repair(true);
  EXPECT_TRUE(again.ok) << again.All();
}

// ---------------------------------------------------------------------------
// Preconditions

TEST_F(TableRepairTest, RepairNeedsAClosedCursorHoldingTheTableAlone) {
  MakeItems(2);
  auto shared = NewCursor(table_, false);
  try {
    shared->RepairTable({.verify_only = true});
    ADD_FAILURE() << "a shared cursor repaired";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_NEEDEXCLACCESS);
  }
  auto open = OpenCursor(table_, true);
  try {
    open->RepairTable({.verify_only = true});
    ADD_FAILURE() << "an open cursor repaired";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_TABLEOPEN);
  }
}

}  // namespace
}  // namespace kvdb::test

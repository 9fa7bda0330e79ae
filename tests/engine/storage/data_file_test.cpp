// Data file: header and descriptor formats, open checks, the deleted-record
// chain, verify and repair, encryption and the record byte locks.
#include "engine/storage/data_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/md5.h"
#include "tests/engine/storage/damaged_copies.h"
#include "tests/engine/storage/engine_file_fixture.h"
#include "tests/engine/storage/storage_test_util.h"
#include "tests/support/test_util.h"

namespace kvdb {
namespace {

using test::FakeCursor;
using test::FakeTable;
using test::RaisedCode;
using test::ReadFileBytes;
using test::WriteFileBytes;

// Builds small tables on disk, changes or damages their bytes, and checks how TDataFile opens,
// caches, reuses, repairs, encrypts and locks them. Field fills in a descriptor and Layout gives
// it an offset; CreateTable uses both to write a closed file, which most tests then reopen through
// a fresh TDataFile. That file holds a 512-byte header, a 768-byte descriptor for each of its two
// fields and then 48-byte records, and the raw offsets used in the tests rest on this layout. A
// buffer taken with GetBuffer or TakeFreeRecord goes back through ReleaseBuffer, and FlushBuffers
// brings changed records to the file.
FieldDescriptor Field(int16_t number, const std::string& name, uint8_t type, uint16_t size = 0, uint8_t subtype = 0) {
  FieldDescriptor f;
  f.number = number;
  f.name = name;
  f.data_type = type;
  f.sub_type = subtype;
  f.size = size;
  f.physical_size = uint16_t(FieldPhysicalSize(type, subtype, size));
  return f;
}

// Offsets laid out as the engine lays them out.
std::vector<FieldDescriptor> Layout(std::vector<FieldDescriptor> fields) {
  // The first field starts right behind the 25-byte record header, and each field takes one byte
  // in front of its data. Name therefore starts at 25 and Qty at 25 + 11 + 1 = 37, with their data
  // at 26 and 38.
  uint32_t offset = kRecordHeaderSize;
  for (auto& f : fields) {
    // The running offset has 32 bits and the stored one 16, so a definition that is too wide wraps
    // here instead of failing. With 130 strings of 512, the 129th field starts at 25 + 128 * 514 =
    // 65817 and is stored as 281. SetDescriptors has to refuse such a definition all the same.
    f.offset = uint16_t(offset);
    offset += f.physical_size + 1u;
  }
  return fields;
}

// A TDataFile local to a test body is destroyed before these members, so the table and cursor
// outlive the files that were given their address. GoogleTest builds a new fixture for each test,
// so no counter or file carries over.
class DataFileTest : public testing::Test {
 protected:
  // A table of `records` records "Name" (string 10) and "Qty" (integer).
  void CreateTable(const std::string& path, int records, FakeTable* table = nullptr) {
    TDataFile f(table ? table : &table_);
    f.SetFileName(path);
    f.CreateFile();
    // The definition goes in before any record, because the data begins behind the descriptors,
    // here at 512 + 2 * 768 = 2048, and the record size comes from the fields: 25 + 12 + 5 = 42,
    // rounded up to 48.
    f.SetDescriptors(Layout({Field(1, "Name", dtString, 10), Field(2, "Qty", dtInteger)}));
    f.SetHeaderInfo(0, 1, 2, 0, 512, 4096, "Things we own", Digest16{}, table && table->IsEncrypted());
    for (int i = 1; i <= records; ++i) {
      // Asking for the number one past the last record appends a new record, and GetBufferCount
      // includes it from then on.
      TRecord* r = static_cast<TRecord*>(f.GetBuffer(nullptr, 0, f.GetBufferCount() + 1));
      r->Data()[25] = 1;
      const std::string text = "item" + std::to_string(i);
      // Only the characters are copied, at most 10. The zero that ends the text when tests read it
      // as a C string has to come from the new record's own bytes.
      std::memcpy(r->Data() + 26, text.data(), std::min<size_t>(text.size(), 10));
      r->Data()[37] = 1;
      PutI32(r->Data() + 38, i * 10);
      r->SetRecordID(f.NextRecordID());
      f.IncRecordCount();
      f.ReleaseBuffer(r);
    }
    f.FlushBuffers(false);
    f.WriteHeader(true);
    f.WriteDescriptors();
    f.Close();
  }

  test::TempDir dir_;
  FakeTable table_;
  FakeCursor cursor_;
};

TEST_F(DataFileTest, HeaderAndDescriptorRoundTripByteIdentical) {
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 50; ++round) {
    uint8_t image[512];
    for (auto& b : image) b = uint8_t(rng());
    image[71] = uint8_t(rng() % 101);  // a description length that fits
    // Encoding pads the text with zeros, so random bytes left behind it would not come back the
    // same. A length of 30 leaves 70 bytes to clear, from 102 on.
    std::memset(image + 72 + image[71], 0, 100 - image[71]);
    std::memset(image + 198, 0, 314);  // reserved
    std::memset(image + 4, 0, 4);
    DataFileHeader h;
    ASSERT_TRUE(h.DecodeFrom(image, sizeof image));
    h.header_changed = image[197];
    uint8_t again[512];
    h.EncodeTo(again);
    ASSERT_EQ(0, std::memcmp(image, again, 512));

    uint8_t d[768];
    for (auto& b : d) b = uint8_t(rng());
    // Each pair is the position of a length byte and the room for its text: {2, 60} covers bytes 3
    // to 62, and the next length byte follows at 63. From 485 on the bytes stay random, text
    // lengths included, so the codec has to carry that part through unchanged.
    const size_t texts[][2] = {{2, 60}, {63, 100}, {176, 100}, {277, 100}, {378, 100}};
    for (auto& t : texts) {
      d[t[0]] = uint8_t(rng() % (t[1] + 1));
      std::memset(d + t[0] + 1 + d[t[0]], 0, t[1] - d[t[0]]);
    }
    std::memset(d + 481, 0, 4);
    FieldDescriptor f;
    ASSERT_TRUE(f.DecodeFrom(d, sizeof d));
    uint8_t d2[768];
    f.EncodeTo(d2);
    ASSERT_EQ(0, std::memcmp(d, d2, 768));
  }
  DataFileHeader h;
  uint8_t short_image[100] = {};
  EXPECT_FALSE(h.DecodeFrom(short_image, sizeof short_image));
}

// The cursor's items after the hidden flag sit at fixed record offsets, and
// each accessor touches only its own bytes.
TEST_F(DataFileTest, DescriptorOriginItemsAtTheirOffsets) {
  FieldDescriptor f;
  f.number = 7;
  f.name = "NAME";
  f.SetHidden(true);
  f.SetOrigin("ITEM.NAME");
  f.SetOriginFieldNumber(7);
  f.SetPosition(3);
  f.SetOriginDatabase("/data/inventory");
  uint8_t d[768];
  f.EncodeTo(d);
  EXPECT_EQ(d[485], 1);
  EXPECT_EQ(d[486], 9);
  EXPECT_EQ(0, std::memcmp(d + 487, "ITEM.NAME", 9));
  EXPECT_EQ(GetU16(d + 587), 7);
  EXPECT_EQ(GetU16(d + 589), 3);
  EXPECT_EQ(d[591], 15);
  EXPECT_EQ(0, std::memcmp(d + 592, "/data/inventory", 15));
  // The array was not cleared before EncodeTo, so zeros here show that encoding also writes the
  // unused tail.
  for (size_t i = 692; i < 768; ++i) ASSERT_EQ(d[i], 0) << i;

  FieldDescriptor back;
  ASSERT_TRUE(back.DecodeFrom(d, sizeof d));
  EXPECT_TRUE(back.IsHidden());
  EXPECT_EQ(back.Origin(), "ITEM.NAME");
  EXPECT_EQ(back.OriginFieldNumber(), 7);
  EXPECT_EQ(back.Position(), 3);
  EXPECT_EQ(back.OriginDatabase(), "/data/inventory");

  // Texts are cut to their 100 characters; a stored length beyond the room
  // reads clamped.
  back.SetOrigin(std::string(150, 'x'));
  EXPECT_EQ(back.Origin().size(), 100u);
  EXPECT_EQ(back.OriginFieldNumber(), 7);
  d[591] = 250;
  ASSERT_TRUE(back.DecodeFrom(d, sizeof d));
  EXPECT_EQ(back.OriginDatabase().size(), 100u);
}

TEST_F(DataFileTest, RecordLayoutOfOneStringField) {
  const std::string path = dir_.File("one.dat");
  TDataFile f(&table_);
  f.SetFileName(path);
  f.CreateFile();
  f.SetDescriptors(Layout({Field(1, "Name", dtString, 10)}));
  EXPECT_EQ(f.GetRecordSize(), 40u);  // 25 + 1 + 11 rounded up to 8
  // With one field the data starts at 512 + 768 = 1280, and a file without records is exactly that
  // long.
  EXPECT_EQ(f.GetDataOffset(), 1280);
  EXPECT_EQ(f.HeaderAreaSize(), 1280);
  f.WriteHeader(true);
  f.WriteDescriptors();
  f.Close();
  EXPECT_EQ(ReadFileBytes(path).size(), 1280u);
}

TEST_F(DataFileTest, RecordsAndDefinitionSurviveReopen) {
  const std::string path = dir_.File("items.dat");
  CreateTable(path, 5);
  TDataFile f(&table_);
  f.SetFileName(path);
  f.Open();
  EXPECT_EQ(f.GetFieldCount(), 2u);
  EXPECT_EQ(f.GetRecordCount(), 5);
  EXPECT_EQ(f.GetBufferCount(), 5u);
  EXPECT_EQ(f.GetDescription(), "Things we own");
  EXPECT_EQ(f.GetUserMinorVersion(), 2);
  // Names match without regard to case. A stored field answers with its number from 1, RecordID
  // with a negative number and an unknown name with 0, so a caller must test for 0 and not for a
  // value below 1.
  EXPECT_EQ(f.GetFieldNumber("qty"), 2);
  EXPECT_EQ(f.GetFieldNumber("RecordID"), -1);
  EXPECT_EQ(f.GetFieldNumber("nothing"), 0);
  ASSERT_NE(f.FindFieldByName("RECORDHASH"), nullptr);
  EXPECT_EQ(f.GetFieldDescriptor(-2)->offset, 9);
  TRecord* r = static_cast<TRecord*>(f.GetBuffer(&cursor_, 0, 4));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(r->Data() + 26), "item4");
  EXPECT_EQ(GetI32(r->Data() + 38), 40);
  EXPECT_EQ(r->GetRecordID(), 4);
  f.ReleaseBuffer(r);
  EXPECT_EQ(cursor_.refreshes, 1);  // a miss asks the cursor to bring the table up to date
}

TEST_F(DataFileTest, VersionSignatureAndFieldCountAtOpen) {
  const std::string path = dir_.File("v.dat");
  CreateTable(path, 1);
  const std::vector<uint8_t> good = ReadFileBytes(path);
  // The second descriptor starts at 512 + 768 = 1280 and describes Qty, so the offset, size and
  // computed flag changed below are its own. An offset of 60 lies outside the 48-byte record, a
  // size of 1 is not the 4 bytes of an integer, and 41 is not a multiple of 8. Cutting the file to
  // 900 bytes ends it inside the first descriptor. An older version has a code of its own, while a
  // newer one is reported like a foreign signature.
  const test::FileDamage cases[] = {
      {"older version", [](std::vector<uint8_t>& b) { b[8] = 5; }, KVDB_OLDVERSION},
      {"newer version", [](std::vector<uint8_t>& b) { b[8] = 7; }, KVDB_BADSIGNATURE},
      {"foreign signature", [](std::vector<uint8_t>& b) { b[9] ^= 0xFF; }, KVDB_BADSIGNATURE},
      {"too many fields", [](std::vector<uint8_t>& b) { PutU16(b.data() + 47, 1025); }, KVDB_HEADERCORRUPT},
      {"truncated header", [](std::vector<uint8_t>& b) { b.resize(300); }, KVDB_HEADERCORRUPT},
      {"record size not whole blocks", [](std::vector<uint8_t>& b) { PutU16(b.data() + 45, 41); }, KVDB_HEADERCORRUPT},
      {"field outside the record", [](std::vector<uint8_t>& b) { PutU16(b.data() + 512 + 768 + 172, 60); },
       KVDB_HEADERCORRUPT},
      {"physical size not the type's", [](std::vector<uint8_t>& b) { PutU16(b.data() + 512 + 768 + 169, 1); },
       KVDB_HEADERCORRUPT},
      {"descriptors cut off", [](std::vector<uint8_t>& b) { b.resize(900); }, KVDB_HEADERCORRUPT},
      // A stored table never holds a computed field; the flag would let the
      // field escape the checks above.
      {"computed field in a stored table", [](std::vector<uint8_t>& b) { b[512 + 768 + 480] = 1; }, KVDB_HEADERCORRUPT},
  };
  test::ForEachDamagedCopy(path, good, cases, [&](const test::FileDamage& c) {
    TDataFile f(&table_);
    f.SetFileName(path);
    EXPECT_EQ(RaisedCode([&] { f.Open(); }), c.code);
    EXPECT_FALSE(f.IsOpen());
  });
}

TEST_F(DataFileTest, QueryResultsMayHoldComputedFieldsInsideTheRecord) {
  const std::string path = dir_.File("q.dat");
  CreateTable(path, 1);
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  bytes[512 + 768 + 480] = 1;
  WriteFileBytes(path, bytes);
  {
    TDataFile f(&table_);
    f.SetFileName(path);
    // This has to be set before Open, since the checks made there decide whether a computed field
    // is allowed.
    f.SetQueryResultOpen(true);
    EXPECT_NO_THROW(f.Open());
  }
  // The computed flag is still set in these bytes, so the refusal shows that it does not excuse a
  // field from the range check: offset 400 is far outside a 48-byte record.
  PutU16(bytes.data() + 512 + 768 + 172, 400);
  WriteFileBytes(path, bytes);
  TDataFile f(&table_);
  f.SetFileName(path);
  f.SetQueryResultOpen(true);
  EXPECT_EQ(RaisedCode([&] { f.Open(); }), KVDB_HEADERCORRUPT);
}

TEST_F(DataFileTest, DefaultSignatureOpensUnderACustomOne) {
  const std::string path = dir_.File("sig.dat");
  TableFileSettings s = CurrentTableFileSettings();
  // The file is written with the default signature. The second object expects another one, so it
  // can accept the file only through the default digest in its own settings.
  s.signature_digest = s.default_signature_digest;
  {
    TDataFile f(&table_);
    f.SetSettings(s);
    f.SetFileName(path);
    f.CreateFile();
    f.SetDescriptors(Layout({Field(1, "A", dtInteger)}));
    f.WriteHeader(true);
    f.WriteDescriptors();
  }
  TDataFile g(&table_);
  TableFileSettings custom = s;
  custom.signature_digest = MD5String("another signature");
  g.SetSettings(custom);
  g.SetFileName(path);
  EXPECT_NO_THROW(g.Open());
}

TEST_F(DataFileTest, SeededHeaderMutationsOpenOrFailCleanly) {
  const std::string path = dir_.File("m.dat");
  CreateTable(path, 6);
  const std::vector<uint8_t> good = ReadFileBytes(path);
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  const int rounds = int(test::StressSize(3000, 150));
  for (int round = 0; round < rounds; ++round) {
    std::vector<uint8_t> bytes = good;
    const int flips = 1 + int(rng() % 3);
    for (int i = 0; i < flips; ++i) {
      // About half of the changes go to bytes 25 to 64, which hold the head of the deleted-record
      // chain, the record size and the field count. The others fall anywhere in the 2048 bytes of
      // header and descriptors.
      size_t at = size_t(rng() % 2 ? 25 + rng() % 40 : rng() % (512 + 2 * 768));
      bytes[at] = uint8_t(rng());
    }
    WriteFileBytes(path, bytes);
    TDataFile f(&table_);
    f.SetFileName(path);
    try {
      f.Open();
      // Asking for one past the count appends a record, which raises the count again, so on an
      // intact table of 6 records it is the bound of 64 that ends this loop.
      for (uint32_t n = 1; n <= f.GetBufferCount() + 1 && n < 64; ++n) {
        TBuffer* b = f.GetBuffer(nullptr, 0, n);
        f.ReleaseBuffer(b);
      }
      bool appended = false;
      TRecord* r = f.TakeFreeRecord(nullptr, &appended);
      f.ReleaseBuffer(r);
    } catch (const EKVDBEngineError& e) {
      // An engine error with one of these codes counts as a proper refusal. An exception of
      // another type is not caught here and fails the test.
      EXPECT_TRUE(e.ErrorCode() == KVDB_HEADERCORRUPT || e.ErrorCode() == KVDB_FILECORRUPT ||
                  e.ErrorCode() == KVDB_READERR || e.ErrorCode() == KVDB_OLDVERSION ||
                  e.ErrorCode() == KVDB_BADSIGNATURE || e.ErrorCode() == KVDB_TABLEFULL)
          << e.what();
    }
  }
}

TEST_F(DataFileTest, DeletedRecordsAreReusedFromTheChain) {
  const std::string path = dir_.File("free.dat");
  CreateTable(path, 5);
  TDataFile f(&table_);
  f.SetFileName(path);
  f.Open();
  for (uint32_t n : {2u, 4u}) {
    TRecord* r = static_cast<TRecord*>(f.GetBuffer(nullptr, 0, n));
    // A freed record becomes the head of the chain and links to the one freed before it: after 2
    // and 4 the chain reads 4, then 2.
    f.FreeRecord(r);
    f.ReleaseBuffer(r);
  }
  EXPECT_EQ(f.GetFirstFreeRecord(), 4);
  TRecord* four = static_cast<TRecord*>(f.GetBuffer(nullptr, 0, 4));
  four->SetOwnNumber(4);  // a reader's bookkeeping never breaks the chain
  EXPECT_EQ(four->GetNextFree(), 2);
  f.ReleaseBuffer(four);
  bool appended = true;
  TRecord* r = f.TakeFreeRecord(nullptr, &appended);
  EXPECT_FALSE(appended);
  EXPECT_EQ(r->Number(), 4u);
  // The caller marks the record active again; the take itself is only asked for the record and the
  // appended flag.
  r->SetStatus(kRecordActive);
  f.ReleaseBuffer(r);
  r = f.TakeFreeRecord(nullptr, &appended);
  EXPECT_EQ(r->Number(), 2u);
  r->SetStatus(kRecordActive);
  f.ReleaseBuffer(r);
  EXPECT_EQ(f.GetFirstFreeRecord(), 6);  // empty chain: the next record number
  r = f.TakeFreeRecord(nullptr, &appended);
  EXPECT_TRUE(appended);
  EXPECT_EQ(r->Number(), 6u);
  f.ReleaseBuffer(r);
}

// The cache keeps its records in slabs of many records each: records
// appended past several slabs, read back both ways after a reopen, dropped
// with the cache and read again, each hold their own bytes.
TEST_F(DataFileTest, ManyCachedRecordsKeepTheirOwnBytes) {
  const std::string path = dir_.File("many.dat");
  constexpr int kRecords = 5000;
  CreateTable(path, kRecords);
  TDataFile f(&table_);
  f.SetFileName(path);
  f.Open();
  ASSERT_EQ(f.GetBufferCount(), uint32_t(kRecords));
  auto check = [&](uint32_t n) {
    TRecord* r = static_cast<TRecord*>(f.GetBuffer(&cursor_, 0, n));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->Data() + 26)), "item" + std::to_string(n)) << n;
    EXPECT_EQ(GetI32(r->Data() + 38), int32_t(n) * 10) << n;
    EXPECT_EQ(r->GetRecordID(), int32_t(n));
    f.ReleaseBuffer(r);
  };
  // FreeAllBuffers ends each pass, so the second one starts with an empty cache and has to fetch
  // the records from the file again.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t n = 1; n <= uint32_t(kRecords); ++n) check(n);
    for (uint32_t n = uint32_t(kRecords); n >= 1; --n) check(n);
    f.FreeAllBuffers();
  }
  // A record changed in the cache goes to the file with its own bytes only.
  TRecord* r = static_cast<TRecord*>(f.GetBuffer(&cursor_, 0, 17));
  PutI32(r->Data() + 38, -17);
  // The cache cannot see a write made through Data(), so the record has to be marked, or the flush
  // would have no sign that it changed.
  r->MarkDirty();
  f.ReleaseBuffer(r);
  f.FlushBuffers(false);
  f.FreeAllBuffers();
  r = static_cast<TRecord*>(f.GetBuffer(&cursor_, 0, 17));
  EXPECT_EQ(GetI32(r->Data() + 38), -17);
  f.ReleaseBuffer(r);
  for (uint32_t n : {16u, 18u, 1024u, uint32_t(kRecords)}) check(n);
}

// CopyRecord reads a record the cache does not hold straight into the
// caller's memory the first time it misses, and through the cache from the
// second miss on; a record changed in the cache, a read that goes on from the
// last window and a miss after another process's change are served as
// before.
TEST_F(DataFileTest, AFirstMissGoesStraightToTheCallerAndASecondIsCached) {
  const std::string path = dir_.File("once.dat");
  constexpr int kRecords = 2000;
  CreateTable(path, kRecords);
  TDataFile f(&table_);
  f.SetFileName(path);
  f.Open();
  f.FreeAllBuffers();
  // Record 40 changed in the cache and not written yet.
  TRecord* changed = static_cast<TRecord*>(f.GetBuffer(&cursor_, 0, 40));
  PutI32(changed->Data() + 38, -40);
  changed->MarkDirty();
  f.ReleaseBuffer(changed);
  // The cases run in order on one file and lean on each other. Record 7 goes from a first miss to
  // a second miss to a hit. Record 500 does not follow 2000, so it goes straight although it reads
  // forward, while 501 follows 500 and is cached. The refused read of 900 does not count as a
  // miss, since the next read of 900 is still treated as the first.
  const struct Case {
    uint32_t number;
    ReadDirection direction;
    bool refresh;   // another process changed the headers before the read
    bool read;      // CopyRecord's answer
    int32_t qty;    // the Qty read
    bool straight;  // read into the caller, taking no cache slot
  } cases[] = {
      {7, ReadDirection::kNone, false, true, 70, true},
      {7, ReadDirection::kNone, false, true, 70, false},  // the second miss caches it
      {7, ReadDirection::kNone, false, true, 70, false},  // a hit
      {40, ReadDirection::kNone, false, true, -40, false},
      {1, ReadDirection::kNone, false, true, 10, true},
      {2000, ReadDirection::kForward, false, true, 20000, true},
      {500, ReadDirection::kForward, false, true, 5000, true},
      {501, ReadDirection::kForward, false, true, 5010, false},  // goes on from the last read
      {900, ReadDirection::kNone, true, false, 0, false},        // the caller starts again
      {900, ReadDirection::kNone, false, true, 9000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "record " << c.number);
    cursor_.headers_changed = c.refresh;
    const uint64_t straight_before = f.UncachedReads();
    const size_t cached_before = f.CachedCount();
    const bool held_before = f.FindCached(c.number) != nullptr;
    // The buffer is 8 bytes longer than a record and filled with 0xEE, so a tail that CopyRecord
    // left alone would show up in the last byte.
    std::vector<uint8_t> out(f.GetBufferSize() + 8, 0xEE);
    ASSERT_EQ(f.CopyRecord(&cursor_, c.number, c.direction, out.data(), uint32_t(out.size())), c.read);
    cursor_.headers_changed = false;
    if (!c.read) continue;
    EXPECT_EQ(GetI32(out.data() + 38), c.qty);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + 26)), "item" + std::to_string(c.number));
    EXPECT_EQ(out.back(), 0) << "the caller's bytes past the record are cleared";
    EXPECT_EQ(f.UncachedReads() - straight_before, c.straight ? 1u : 0u);
    if (c.straight) {
      EXPECT_EQ(f.CachedCount(), cached_before);
      EXPECT_EQ(f.FindCached(c.number), nullptr);
    } else {
      // Hits were held before the read, and the other reads must have brought the record in; both
      // are right here.
      EXPECT_TRUE(held_before || f.FindCached(c.number) != nullptr);
    }
  }
}

// A small table gets a cache slot for each of its records when it opens: read
// whole it takes no more memory; records appended past those slots, and a
// table too large for one block, take further blocks and keep their own bytes.
TEST_F(DataFileTest, SmallTablesAreCachedWholeInTheMemoryTakenAtOpen) {
  struct Case {
    int records;
    bool one_block;  // reading every record takes no block beyond the first
  };
  for (const Case c : {Case{3, true}, Case{120, true}, Case{2000, false}}) {
    SCOPED_TRACE(c.records);
    const std::string path = dir_.File("small" + std::to_string(c.records) + ".dat");
    CreateTable(path, c.records);
    TDataFile f(&table_);
    f.SetFileName(path);
    f.Open();
    EXPECT_EQ(f.RecordSlabCount(), 1u);
    auto check = [&](uint32_t n, int32_t qty) {
      TRecord* r = static_cast<TRecord*>(f.GetBuffer(&cursor_, 0, n));
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(GetI32(r->Data() + 38), qty) << n;
      EXPECT_EQ(r->GetRecordID(), int32_t(n)) << n;
      f.ReleaseBuffer(r);
    };
    for (uint32_t n = 1; n <= uint32_t(c.records); ++n) check(n, int32_t(n) * 10);
    EXPECT_EQ(f.RecordSlabCount() == 1, c.one_block);
    // Appended records go past the slots taken at open.
    for (int i = 0; i < 40; ++i) {
      TRecord* r = static_cast<TRecord*>(f.GetBuffer(nullptr, 0, f.GetBufferCount() + 1));
      r->Data()[37] = 1;
      // The new record is already counted, so the value is minus its own number: the first one
      // appended to 3 records is number 4 and gets -4. This tells appended records from the older
      // ones, whose Qty is ten times the number.
      PutI32(r->Data() + 38, -int32_t(f.GetBufferCount()));
      r->SetRecordID(f.NextRecordID());
      f.IncRecordCount();
      f.ReleaseBuffer(r);
    }
    const uint32_t total = f.GetBufferCount();
    ASSERT_EQ(total, uint32_t(c.records + 40));
    for (uint32_t n = total; n >= 1; --n) check(n, n > uint32_t(c.records) ? -int32_t(n) : int32_t(n) * 10);
    // Up to here the appended records were checked in the cache. They are written and the cache is
    // dropped, so that the last loop reads them from the file.
    f.FlushBuffers(false);
    f.WriteHeader(true);
    f.FreeAllBuffers();
    for (uint32_t n = 1; n <= total; ++n) check(n, n > uint32_t(c.records) ? -int32_t(n) : int32_t(n) * 10);
  }
}

// A chain whose head or link names a live record must never hand that record
// out for a new row.
TEST_F(DataFileTest, CorruptFreeChainNeverOverwritesALiveRecord) {
  struct Case {
    const char* what;
    int32_t head;
    int32_t link_of_3;
  };
  // The table has 5 records, so a head of 6 would mean an empty chain, and 9 is past even that. In
  // the first two cases the damage is in the head; in the last two the head rightly names record 3
  // and the damage is in its link.
  const Case cases[] = {
      {"head is a live record", 2, 0},
      {"head beyond the file", 9, 0},
      {"link loops back", 3, 3},
      {"link beyond the file", 3, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.File(std::string("chain") + std::to_string(c.head) + ".dat");
    CreateTable(path, 5);
    TDataFile f(&table_);
    f.SetFileName(path);
    f.Open();
    TRecord* r3 = static_cast<TRecord*>(f.GetBuffer(nullptr, 0, 3));
    // The status byte and the link in bytes 1 to 4 are set by hand, because FreeRecord would build
    // a valid chain.
    r3->Data()[0] = kRecordDeleted;
    PutI32(r3->Data() + 1, c.link_of_3);
    r3->MarkDirty();
    f.ReleaseBuffer(r3);
    f.SetFirstFreeRecord(c.head);
    bool appended = false;
    // There are two takes because a bad link may be met only after record 3 itself has been handed
    // out. The test leaves open which of them raises.
    uint16_t code = RaisedCode([&] {
      TRecord* r = f.TakeFreeRecord(nullptr, &appended);
      f.ReleaseBuffer(r);
      r = f.TakeFreeRecord(nullptr, &appended);
      f.ReleaseBuffer(r);
    });
    EXPECT_EQ(code, KVDB_FILECORRUPT);
    TRecord* r2 = static_cast<TRecord*>(f.GetBuffer(nullptr, 0, 2));
    EXPECT_EQ(r2->GetStatus(), kRecordActive);
    f.ReleaseBuffer(r2);
  }
}

TEST_F(DataFileTest, VerifyAndRepairOfAFileWithAPartialRecord) {
  const std::string path = dir_.File("rep.dat");
  CreateTable(path, 3);
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  // Three records of 48 bytes end the file at 2048 + 144 = 2192. With 5 bytes more it is 2197
  // long, which is no whole number of records.
  const size_t whole = bytes.size();
  bytes.resize(whole + 5, 0xAB);
  PutI32(bytes.data() + 25, 2);  // a deleted-record chain the repair drops
  WriteFileBytes(path, bytes);
  TDataFile f(&table_);
  f.SetFileName(path);
  f.Open();
  EXPECT_EQ(RaisedCode([&] { f.VerifyHeader(); }), KVDB_HEADERCORRUPT);
  FakeCursor log;
  // With true the repair only reports and leaves the damage for the next call; with false it
  // mends. Both calls return false, which here means that errors were found and not that mending
  // failed.
  EXPECT_FALSE(f.RepairHeader(&log, true));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Physical records not aligned on even record size boundaries"}));
  log.lines.clear();
  EXPECT_FALSE(f.RepairHeader(&log, false));
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"Physical records not aligned on even record size boundaries, error fixed"}));
  EXPECT_EQ(f.GetBufferCount(), 3u);
  EXPECT_EQ(f.Header().first_free, 0);
  EXPECT_EQ(f.GetSize(), int64_t(whole));
  EXPECT_NO_THROW(f.VerifyHeader());
  EXPECT_TRUE(f.RepairHeader(&log, true));
}

TEST_F(DataFileTest, RepairMendsFieldDefinitions) {
  const std::string path = dir_.File("fields.dat");
  CreateTable(path, 0);
  {
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    uint8_t* d2 = bytes.data() + 512 + 768;
    PutShortText(d2 + 2, 60, "name");  // duplicate of "Name"
    // The offset 39 passes the checks at open, because 39 + 1 + 4 = 44 still lies inside the
    // 48-byte record. The repair compares it with the place the field should have, 25 + 11 + 1 =
    // 37.
    PutU16(d2 + 172, 39);              // wrong offset
    PutU8(d2 + 168, 2);                // decimals on an integer
    WriteFileBytes(path, bytes);
  }
  TDataFile f(&table_);
  f.SetFileName(path);
  f.Open();
  FakeCursor log;
  // The name is mended first, so the later messages already use the new one, which is the field
  // number put in front of the old name. The duplicate is found without regard to case.
  EXPECT_FALSE(f.RepairHeader(&log, false));
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"Invalid field name (duplicate) for field name in table header, error fixed",
                                      "Invalid field decimals for field 2name in table header, error fixed",
                                      "Invalid field offset for field 2name in table header, error fixed"}));
  EXPECT_EQ(f.GetFieldDescriptor(1)->name, "2name");
  EXPECT_EQ(f.GetFieldDescriptor(1)->offset, 37);
  EXPECT_TRUE(f.AreDescriptorsChanged());
  // The duplicate's new name starts with its number, which a second pass
  // mends like any bad first character.
  log.lines.clear();
  EXPECT_FALSE(f.RepairHeader(&log, false));
  EXPECT_EQ(f.GetFieldDescriptor(1)->name, "_2name");
  EXPECT_NO_THROW(f.VerifyHeader());
}

TEST_F(DataFileTest, DefinitionLimitsAndSettersThatChangeNothing) {
  TDataFile f(&table_);
  f.SetFileName(dir_.File("lim.dat"));
  f.CreateFile();
  std::vector<FieldDescriptor> blobs;
  for (int i = 1; i <= 129; ++i) blobs.push_back(Field(int16_t(i), "B" + std::to_string(i), dtBlob));
  EXPECT_EQ(RaisedCode([&] { f.SetDescriptors(Layout(blobs)); }), KVDB_BLOBLIMIT);
  std::vector<FieldDescriptor> wide;
  // A string of 512 takes 513 bytes and one in front, so 130 of them need 25 + 130 * 514 = 66845
  // bytes, more than the 16-bit record size in the header can hold.
  for (int i = 1; i <= 130; ++i) wide.push_back(Field(int16_t(i), "S" + std::to_string(i), dtString, 512));
  EXPECT_EQ(RaisedCode([&] { f.SetDescriptors(Layout(wide)); }), KVDB_RECTOOBIG);
  f.SetDescriptors(Layout({Field(1, "A", dtInteger)}));
  f.WriteHeader(true);
  // The header has just been written and its count is already 0, so setting 0 again must not mark
  // it as changed.
  f.SetRecordCount(0);
  EXPECT_FALSE(f.IsHeaderChanged());
  f.SetRecordCount(3);
  EXPECT_TRUE(f.IsHeaderChanged());
  f.SetLastRecordID(INT32_MAX);
  EXPECT_EQ(f.NextRecordID(), 1);
}

TEST_F(DataFileTest, EncryptedTablesStoreNoPlainDescriptorOrRecord) {
  FakeTable secret;
  secret.SetPassword("hush");
  const std::string path = dir_.File("enc.dat");
  // The same FakeTable serves for writing and reading, because the password is held by the table
  // object and has to be the same both times.
  CreateTable(path, 3, &secret);
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  const std::string text(bytes.begin() + 512, bytes.end());
  EXPECT_EQ(text.find("Name"), std::string::npos);
  EXPECT_EQ(text.find("item2"), std::string::npos);
  EXPECT_EQ(bytes[172], 1);  // the header itself stays plain
  TDataFile f(&secret);
  f.SetFileName(path);
  f.Open();
  EXPECT_EQ(f.GetFieldDescriptor(0)->name, "Name");
  TRecord* r = static_cast<TRecord*>(f.GetBuffer(nullptr, 0, 2));
  EXPECT_STREQ(reinterpret_cast<const char*>(r->Data() + 26), "item2");
  f.ReleaseBuffer(r);
}

TEST_F(DataFileTest, RecordAndSemaphoreLocksConflictAcrossHandles) {
  const std::string path = dir_.File("locks.dat");
  CreateTable(path, 2);
  // Both handles belong to one process, so the locks have to conflict per handle. Locks kept per
  // process, such as classic POSIX fcntl locks, would let b take what a already holds.
  TDataFile a(&table_), b(&table_);
  a.SetFileName(path);
  b.SetFileName(path);
  a.Open();
  b.Open();
  EXPECT_EQ(a.RecordLockOffset(1), a.Settings().lock_top - 1);
  EXPECT_TRUE(a.LockRecordByte(true, 1));
  EXPECT_FALSE(b.LockRecordByte(true, 1));
  EXPECT_TRUE(b.LockRecordByte(true, 2));
  // All records cannot be locked while another handle holds even one of them, here record 1 held
  // by a. Once both single locks are released the same call succeeds.
  EXPECT_FALSE(b.LockAllRecords(true));
  EXPECT_TRUE(a.LockRecordByte(false, 1));
  EXPECT_TRUE(b.LockRecordByte(false, 2));
  EXPECT_TRUE(b.LockAllRecords(true));
  EXPECT_TRUE(b.LockAllRecords(false));
  // Semaphore numbers run from 1 to 1024, so 0 and 1025 are refused for their number and not
  // because another handle holds them.
  EXPECT_FALSE(a.LockSemaphoreByte(true, 0));
  EXPECT_FALSE(a.LockSemaphoreByte(true, 1025));
  EXPECT_TRUE(a.LockSemaphoreByte(true, 1024));
  EXPECT_FALSE(b.LockSemaphoreByte(true, 1024));
  EXPECT_TRUE(a.LockSemaphoreByte(false, 1024));
}

}  // namespace
}  // namespace kvdb

namespace kvdb {
namespace {

// A server describes a remote table with the same header and descriptors a
// file holds; they pass the same checks before a cursor lays records out.
TEST_F(DataFileTest, DefinitionsFromAServerAreCheckedAsThoseOfAFile) {
  const std::string path = dir_.File("described.dat");
  CreateTable(path, 2);
  TDataFile source(&table_);
  source.SetFileName(path);
  source.Open();
  uint8_t header[kDataHeaderSize];
  source.GetHeader(header);
  const FieldDescriptor name = *source.GetFieldDescriptor(0);
  const FieldDescriptor qty = *source.GetFieldDescriptor(1);
  const uint32_t record_size = source.GetRecordSize();
  source.Close();
  // Builds a definition from its parts in the order header, descriptors by index, counts, check;
  // the file object gets no name and is not opened. RaisedCode gives 0 when nothing is raised,
  // which is what the unchanged definition expects.
  auto described = [&](const FieldDescriptor& second, size_t item_size = kFieldDescriptorSize) {
    return RaisedCode([&] {
      TDataFile f(&table_);
      f.SetRemoteHeader(header, sizeof header);
      std::vector<uint8_t> image(kFieldDescriptorSize, 0);
      name.EncodeTo(image.data());
      f.SetRemoteDescriptor(0, image.data(), image.size());
      std::fill(image.begin(), image.end(), 0);
      second.EncodeTo(image.data());
      f.SetRemoteDescriptor(1, image.data(), item_size);
      f.SetRemoteCounts(2, 0, 0, 2);
      f.CheckRemoteLayout();
    });
  };
  // The change is made to a copy of qty, so a case differs from the stored definition in one value
  // only.
  auto changed = [&](auto change) {
    FieldDescriptor f = qty;
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    FieldDescriptor second;
    size_t item_size;
    uint16_t error;
  };
  // An offset of 48 - 2 = 46 leaves 2 bytes for a field that needs 1 + 4, and offset 3 lies inside
  // the 25-byte record header. The last case keeps a valid descriptor but passes only its first
  // 100 bytes.
  const Case cases[] = {
      {"as stored", qty, kFieldDescriptorSize, 0},
      {"past the record", changed([&](FieldDescriptor& f) { f.offset = uint16_t(record_size - 2); }),
       kFieldDescriptorSize, KVDB_HEADERCORRUPT},
      {"inside the record header", changed([](FieldDescriptor& f) { f.offset = 3; }), kFieldDescriptorSize,
       KVDB_HEADERCORRUPT},
      {"a size its type does not have", changed([](FieldDescriptor& f) { f.physical_size = 40; }), kFieldDescriptorSize,
       KVDB_HEADERCORRUPT},
      {"computed in a table", changed([](FieldDescriptor& f) { f.computed = 1; }), kFieldDescriptorSize,
       KVDB_HEADERCORRUPT},
      {"a short item", qty, 100, KVDB_HEADERCORRUPT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(described(k.second, k.item_size), k.error);
  }
}

}  // namespace
}  // namespace kvdb

// Index file: header and descriptor formats, definitions and their limits,
// open checks (missing and short files are reported, not recreated), pages on
// disk plain and encrypted, the free page chain, verify and repair.
#include "engine/storage/index_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "engine/core/coding.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/large_memory.h"
#include "engine/storage/data_file.h"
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

// Drives TIndexFile against files in a temporary directory, and at the end against files held in
// memory, and checks both what the object reports and the bytes it leaves. Create writes a header,
// the default primary index and the compressed index ByName; tests then damage that file or go on
// using it, and Reopen reads it with a new object. Pages follow one cycle: AllocatePage or GetPage
// pins a page, ReleaseBuffer lets it go, and FlushBuffers with WriteHeader puts the result in the
// file. Page numbers start at 1, and with the default page size page n begins at byte 25088 + (n -
// 1) * 1024.
IndexDescriptor Secondary(const std::string& name, int16_t field, uint16_t key_size, uint8_t compression = 0) {
  IndexDescriptor d;
  d.name = name;
  d.key_size = key_size;
  d.compression = compression;
  d.field_count = 1;
  d.fields[0] = field;
  return d;
}

class IndexFileTest : public testing::Test {
 protected:
  // Gives the data file three fields that later tests lean on: Notes, a blob, is refused as a key
  // field, and a field 9 does not exist.
  void SetUp() override {
    data_ = std::make_unique<TDataFile>(&table_);
    data_->SetFileName(dir_.File("t.dat"));
    data_->CreateFile();
    std::vector<FieldDescriptor> fields(3);
    const struct {
      const char* name;
      uint8_t type;
      uint16_t size;
      uint16_t physical;
    } defs[] = {{"Name", dtString, 10, 11}, {"Qty", dtInteger, 0, 4}, {"Notes", dtBlob, 0, 8}};
    uint16_t offset = 25;
    for (int i = 0; i < 3; ++i) {
      fields[i].number = int16_t(i + 1);
      fields[i].name = defs[i].name;
      fields[i].data_type = defs[i].type;
      fields[i].size = defs[i].size;
      fields[i].physical_size = defs[i].physical;
      fields[i].offset = offset;
      // A field takes one byte more than its physical size: Name starts at 25, Qty at 25 + 11 + 1
      // = 37 and Notes at 37 + 4 + 1 = 42.
      offset = uint16_t(offset + defs[i].physical + 1);
    }
    fields[2].sub_type = dstMemo;
    data_->SetDescriptors(fields);
    path_ = dir_.File("t.idx");
  }

  // A new index file with the default primary index and "ByName" (compressed).
  std::unique_ptr<TIndexFile> Create(FakeTable* table = nullptr, uint32_t page_size = 1024) {
    auto f = std::make_unique<TIndexFile>(table ? table : &table_, data_.get());
    f->SetPageSize(page_size);
    f->SetFileName(path_);
    f->CreateFile();
    f->SetIndexDescriptor(0, DefaultPrimaryIndex());
    // A key of 16 bytes: one leading byte, the 11 bytes of Name and a four-byte RecordID at offset
    // 12, the layout the tests below build by hand.
    f->AddSecondaryIndex(Secondary("ByName", 1, 12 + 4, 3));
    f->WriteHeader(true);
    f->WriteDescriptors(true);
    return f;
  }

  std::unique_ptr<TIndexFile> Reopen(FakeTable* table = nullptr, uint32_t page_size = 1024) {
    auto f = std::make_unique<TIndexFile>(table ? table : &table_, data_.get());
    // The page size comes from the caller and not from the file, so it has to be set before Open
    // and match the one given to Create.
    f->SetPageSize(page_size);
    f->SetFileName(path_);
    f->Open();
    return f;
  }

  // Members go away in reverse order: data_ before the table_ it points to, and both before dir_.
  test::TempDir dir_;
  FakeTable table_;
  std::unique_ptr<TDataFile> data_;
  std::string path_;
};

TEST_F(IndexFileTest, HeaderAndDescriptorRoundTripByteIdentical) {
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 50; ++round) {
    uint8_t h[512] = {};
    for (size_t i = 0; i < 291; ++i) h[i] = uint8_t(rng());
    // The whole 512 bytes are compared, so bytes 4 to 7 and those from 291 on are left zero, as
    // the encoded header has to hold zeros there.
    std::memset(h + 4, 0, 4);
    IndexFileHeader header;
    ASSERT_TRUE(header.DecodeFrom(h, 512));
    header.header_changed = h[290];
    uint8_t h2[512];
    header.EncodeTo(h2);
    ASSERT_EQ(0, std::memcmp(h, h2, 512));

    uint8_t d[768] = {};
    for (size_t i = 0; i < 516; ++i) d[i] = uint8_t(rng());
    // The first byte is the length of the name, 0 to 60, and the bytes behind the name must be
    // zero to come back the same: a length of 10 clears bytes 11 to 60.
    d[0] = uint8_t(rng() % 61);
    std::memset(d + 1 + d[0], 0, 60 - d[0]);
    std::memset(d + 63, 0, 63);
    d[517] = uint8_t(rng() % 2);
    IndexDescriptor desc;
    ASSERT_TRUE(desc.DecodeFrom(d, 768));
    uint8_t d2[768];
    desc.EncodeTo(d2);
    ASSERT_EQ(0, std::memcmp(d, d2, 768));
  }
}

TEST_F(IndexFileTest, DefinitionsSurviveReopenAndPrimaryKinds) {
  Create()->Close();
  auto f = Reopen();
  EXPECT_TRUE(f->IsDefaultPrimaryIndex());
  EXPECT_EQ(f->GetIndexCount(), 1u);
  EXPECT_TRUE(f->IndexExists(" byname "));
  EXPECT_EQ(f->GetIndexDescriptor(1).compression, 3);
  EXPECT_EQ(f->GetIndexDescriptor(0).key_size, 5);
  // 512 bytes of header plus 32 * 768 bytes of descriptors make 25088, so the file has its whole
  // descriptor area before the first page exists.
  EXPECT_EQ(f->HeaderAreaSize(), 25088);
  EXPECT_EQ(ReadFileBytes(path_).size(), 25088u);
  IndexDescriptor primary = Secondary("", 2, 5);
  f->SetPrimaryIndex(primary);
  EXPECT_FALSE(f->IsDefaultPrimaryIndex());
  // A primary index that was set explicitly has to be deleted before another can be set; deleting
  // descriptor 0 brings the default one back.
  EXPECT_EQ(RaisedCode([&] { f->SetPrimaryIndex(primary); }), KVDB_PRIMARYKEYREDEFINE);
  f->DeleteIndex(0, false);
  EXPECT_TRUE(f->IsDefaultPrimaryIndex());
}

TEST_F(IndexFileTest, SecondaryIndexLimitsAndNames) {
  auto f = Create();
  // A name starting with a digit, a blank name, a name that differs from ByName by case alone and
  // a blob key field are each refused with a code of their own. None of them may take a place, or
  // the limit below would be reached too early.
  EXPECT_EQ(RaisedCode([&] { f->AddSecondaryIndex(Secondary("1abc", 2, 9)); }), KVDB_INVALIDINDEXNAME);
  EXPECT_EQ(RaisedCode([&] { f->AddSecondaryIndex(Secondary("  ", 2, 9)); }), KVDB_INDEXNAMEREQUIRED);
  EXPECT_EQ(RaisedCode([&] { f->AddSecondaryIndex(Secondary("BYNAME", 2, 9)); }), KVDB_INDEXEXISTS);
  EXPECT_EQ(RaisedCode([&] { f->AddSecondaryIndex(Secondary("ByNotes", 3, 13)); }), KVDB_SEARCHCOLREQD);
  // ByName already holds the first place, so 29 more names, I2 to I30, fill the 30 that are
  // allowed and I31 is refused.
  for (int i = 2; i <= 30; ++i) f->AddSecondaryIndex(Secondary("I" + std::to_string(i), 2, 9));
  EXPECT_EQ(f->GetIndexCount(), 30u);
  EXPECT_EQ(RaisedCode([&] { f->AddSecondaryIndex(Secondary("I31", 2, 9)); }), KVDB_INDEXLIMIT);
  for (uint32_t i = 1; i <= 30; ++i) f->SetRootPage(i, int32_t(100 + i));
  // Deleting 5 closes the gap, and the root pages must move along with the descriptors: I6 with
  // root 106 goes to 5, I30 with root 130 goes to 29, and place 30 is cleared.
  f->DeleteIndex(5, true);
  EXPECT_EQ(f->GetIndexCount(), 29u);
  EXPECT_EQ(f->GetIndexDescriptor(5).name, "I6");
  EXPECT_EQ(f->GetRootPage(5), 106);
  EXPECT_EQ(f->GetIndexDescriptor(29).name, "I30");
  EXPECT_EQ(f->GetRootPage(29), 130);
  EXPECT_EQ(f->GetIndexDescriptor(30).key_size, 0);
  EXPECT_EQ(f->GetRootPage(30), 0);
}

TEST_F(IndexFileTest, MissingOrShortFilesAreReportedNotRecreated) {
  {
    TIndexFile f(&table_, data_.get());
    f.SetFileName(path_);
    EXPECT_EQ(f.TryOpen(), IndexOpenResult::kMissing);
    EXPECT_EQ(RaisedCode([&] { f.Open(); }), KVDB_OSENOENT);
  }
  EXPECT_FALSE(std::ifstream(path_).good());
  // 700 bytes cover the 512-byte header but not the 25088 bytes of header and descriptors, so the
  // file counts as short although a header could be read.
  WriteFileBytes(path_, std::vector<uint8_t>(700, 0));
  TIndexFile f(&table_, data_.get());
  f.SetFileName(path_);
  EXPECT_EQ(f.TryOpen(), IndexOpenResult::kShort);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(RaisedCode([&] { f.Open(); }), KVDB_READERR);
  EXPECT_EQ(ReadFileBytes(path_).size(), 700u);  // left as found
}

TEST_F(IndexFileTest, CorruptHeadersAndDescriptorsAtOpen) {
  Create()->Close();
  const std::vector<uint8_t> good = ReadFileBytes(path_);
  struct Case {
    const char* what;
    uint32_t page_size;
    void (*apply)(std::vector<uint8_t>&);
    uint16_t code;
  };
  // Byte 8 belongs to the version, byte 20 to the signature, and byte 33 holds the number of
  // secondary indexes. Descriptor 1 starts at 512 + 768 = 1280, with the key size at its offset
  // 61, compression at 129 and the field count at 130. A key of 1010 bytes fails with 1024-byte
  // pages because the 13-byte page header leaves 1011 and an entry needs four more bytes for its
  // number. The page size case leaves the bytes alone, as that size comes from the object.
  const Case cases[] = {
      {"older version", 1024, [](std::vector<uint8_t>& b) { b[8] = 4; }, KVDB_OLDVERSION},
      {"foreign signature", 1024, [](std::vector<uint8_t>& b) { b[20] ^= 1; }, KVDB_BADSIGNATURE},
      {"31 secondary indexes", 1024, [](std::vector<uint8_t>& b) { b[33] = 31; }, KVDB_HEADERCORRUPT},
      {"page size out of range", 100000, [](std::vector<uint8_t>&) {}, KVDB_HEADERCORRUPT},
      {"key larger than a page", 1024, [](std::vector<uint8_t>& b) { PutU16(b.data() + 512 + 768 + 61, 1010); },
       KVDB_HEADERCORRUPT},
      {"unknown compression", 1024, [](std::vector<uint8_t>& b) { b[512 + 768 + 129] = 7; }, KVDB_HEADERCORRUPT},
      {"field count past 128", 1024, [](std::vector<uint8_t>& b) { b[512 + 768 + 130] = 200; }, KVDB_HEADERCORRUPT},
  };
  test::ForEachDamagedCopy(path_, good, cases, [&](const Case& c) {
    TIndexFile f(&table_, data_.get());
    f.SetPageSize(c.page_size);
    f.SetFileName(path_);
    EXPECT_EQ(RaisedCode([&] { f.Open(); }), c.code);
    EXPECT_FALSE(f.IsOpen());
  });
}

// Leaf pages of the compressed index written through the cache, read back
// after reopening, plain and encrypted.
TEST_F(IndexFileTest, CompressedPagesRoundTripThroughTheFile) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    FakeTable table;
    if (encrypted) table.SetPassword("key");
    std::vector<std::vector<uint8_t>> keys;
    {
      auto f = Create(&table);
      TPage* page = f->AllocatePage(nullptr, 1);
      ASSERT_EQ(page->Number(), 1u);
      page->SetPageType(kPageRootLeaf);
      for (int i = 0; i < 30; ++i) {
        std::vector<uint8_t> key(16, 0);
        key[0] = 1;
        // Adding 1000 and dropping the first digit pads the number: 0 gives name000 and 29 gives
        // name029, so byte order matches insertion order.
        const std::string text = "name" + std::to_string(1000 + i).substr(1);
        std::memcpy(key.data() + 1, text.data(), text.size());
        PutBE32(key.data() + 12, uint32_t(i + 1));
        // InsertEntry takes the number of the entry to insert after, here the last, and moves pos
        // on to the new entry, whose number the next two calls use.
        uint32_t pos = page->GetEntryCount();
        page->InsertEntry(key.data(), pos);
        page->SetEntryNumber(pos, i + 1);
        page->UpdateCompression(pos, true);
        keys.push_back(key);
      }
      // The root page is kept in the header, so WriteHeader has to come after this for the
      // reopened file to know it.
      f->SetRootPage(1, 1);
      f->ReleaseBuffer(page);
      EXPECT_TRUE(f->FlushBuffers(false));
      f->WriteHeader(true);
      f->Close();
    }
    const std::vector<uint8_t> bytes = ReadFileBytes(path_);
    const std::string text(bytes.begin(), bytes.end());
    // Both searches must succeed in the plain file and fail in the encrypted one. name0 can be
    // found despite compression because the first entry of a page has no earlier key to share a
    // prefix with.
    EXPECT_EQ(text.find("ByName") == std::string::npos, encrypted);
    EXPECT_EQ(text.find("name0") == std::string::npos, encrypted);
    auto f = Reopen(&table);
    EXPECT_EQ(f->GetRootPage(1), 1);
    TPage* page = f->GetPage(nullptr, 1, 1);
    ASSERT_EQ(page->GetEntryCount(), 30u);
    for (uint32_t n = 1; n <= 30; ++n) {
      ASSERT_EQ(std::vector<uint8_t>(page->GetEntryKey(n), page->GetEntryKey(n) + 16), keys[n - 1]);
      ASSERT_EQ(page->GetEntryNumber(n), int32_t(n));
    }
    f->ReleaseBuffer(page);
  }
}

TEST_F(IndexFileTest, FreePagesAreReusedAndBadChainsAreCorrupt) {
  auto f = Create();
  for (int i = 0; i < 4; ++i) f->ReleaseBuffer(f->AllocatePage(nullptr, 1));
  EXPECT_EQ(f->GetBufferCount(), 4u);
  // Freed pages go on the head of the chain: after 2 and then 3 the head is 3, which links to 2,
  // so they come back in the order 3, 2.
  for (uint32_t n : {2u, 3u}) {
    TPage* p = f->GetPage(nullptr, 1, n);
    f->FreePage(p);
    f->ReleaseBuffer(p);
  }
  EXPECT_EQ(f->GetFreePage(), 3);
  TPage* p = f->AllocatePage(nullptr, 1);
  EXPECT_EQ(p->Number(), 3u);
  f->ReleaseBuffer(p);
  p = f->AllocatePage(nullptr, 0);
  EXPECT_EQ(p->Number(), 2u);
  EXPECT_EQ(p->Format().key_size, 5);  // cleared for the index it now serves
  f->ReleaseBuffer(p);
  // With the chain used up, the head is one past the four pages the file has.
  EXPECT_EQ(f->GetFreePage(), 5);

  // A page that links to itself, and a head past the file.
  p = f->GetPage(nullptr, 1, 4);
  f->FreePage(p);
  // Taken at its word, this link would leave page 4 as the head after it was handed out, and the
  // next call would hand it out again.
  p->SetNextPage(4);
  f->ReleaseBuffer(p);
  EXPECT_EQ(RaisedCode([&] { f->AllocatePage(nullptr, 1); }), KVDB_INDEXCORRUPT);
  f->SetFreePage(99);
  EXPECT_EQ(RaisedCode([&] { f->AllocatePage(nullptr, 1); }), KVDB_INDEXCORRUPT);
}

TEST_F(IndexFileTest, DamagedPagesOnDiskRaiseIndexCorruption) {
  {
    auto f = Create();
    TPage* page = f->AllocatePage(nullptr, 1);
    page->SetPageType(kPageLeaf);
    std::vector<uint8_t> key(16, 'k');
    uint32_t pos = 0;
    page->InsertEntry(key.data(), pos);
    page->UpdateCompression(pos, true);
    f->ReleaseBuffer(page);
    f->FlushBuffers(false);
    f->WriteHeader(true);
  }
  std::vector<uint8_t> bytes = ReadFileBytes(path_);
  // Page 1 begins right behind the header area; its type is byte 0 and its entry count the two
  // bytes at 1.
  PutU16(bytes.data() + 25088 + 1, 5000);  // entry count far past the page
  WriteFileBytes(path_, bytes);
  auto f = Reopen();
  EXPECT_EQ(RaisedCode([&] { f->GetPage(nullptr, 1, 1); }), KVDB_INDEXCORRUPT);
  EXPECT_EQ(f->FindCached(1), nullptr);  // the bad page did not stay in the cache
  EXPECT_EQ(RaisedCode([&] { f->GetPage(nullptr, 1, 7); }), KVDB_INDEXCORRUPT);
}

TEST_F(IndexFileTest, SeededPageMutationsFailCleanly) {
  {
    auto f = Create();
    for (int p = 0; p < 6; ++p) {
      TPage* page = f->AllocatePage(nullptr, 1);
      // The first page gets an interior type, so interior entries are damaged along with leaf
      // entries.
      page->SetPageType(p == 0 ? kPageRoot : kPageLeaf);
      for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> key(16, 0);
        key[0] = 1;
        key[1] = uint8_t('a' + p);
        key[2] = uint8_t('a' + i);
        PutBE32(key.data() + 12, uint32_t(p * 100 + i));
        uint32_t pos = page->GetEntryCount();
        page->InsertEntry(key.data(), pos);
        page->UpdateCompression(pos, true);
      }
      f->ReleaseBuffer(page);
    }
    f->FlushBuffers(false);
    f->WriteHeader(true);
  }
  const std::vector<uint8_t> good = ReadFileBytes(path_);
  const uint64_t seed = test::TestSeed();
  SCOPED_TRACE(test::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  const int rounds = int(test::StressSize(2000, 100));
  for (int round = 0; round < rounds; ++round) {
    std::vector<uint8_t> bytes = good;
    for (int i = 0; i < 3; ++i) {
      size_t page = rng() % 6;
      // About half of the writes land in the first 16 bytes of a page, which cover its 13-byte
      // header and the start of the first entry; the others land anywhere in it. Offsets start at
      // 25088, so the file header stays whole and Reopen has to succeed in each round.
      bytes[25088 + page * 1024 + (rng() % 2 ? rng() % 16 : rng() % 1024)] = uint8_t(rng());
    }
    WriteFileBytes(path_, bytes);
    auto f = Reopen();
    for (uint32_t n = 1; n <= 6; ++n) {
      // A damaged page may still load. If it does not, the code must be KVDB_INDEXCORRUPT; an
      // exception of another type is not caught here and fails the test.
      try {
        f->ReleaseBuffer(f->GetPage(nullptr, 1, n));
      } catch (const EKVDBEngineError& e) {
        ASSERT_EQ(e.ErrorCode(), KVDB_INDEXCORRUPT);
      }
    }
  }
}

TEST_F(IndexFileTest, VerifyAndRepairTheHeader) {
  auto f = Create();
  EXPECT_NO_THROW(f->VerifyHeader());
  EXPECT_TRUE(f->ValidPageNumber(0));
  EXPECT_FALSE(f->ValidPageNumber(1));  // a file without pages accepts only 0
  f->SetRootPage(1, 1);
  EXPECT_EQ(RaisedCode([&] { f->VerifyHeader(); }), KVDB_HEADERCORRUPT);
  IndexDescriptor wrong = f->GetIndexDescriptor(1);
  wrong.key_size = 40;
  wrong.fields[1] = 9;  // a field the table does not have
  wrong.field_count = 2;
  f->SetIndexDescriptor(1, wrong);
  // Set once more after the descriptor, so the root is out of range whatever the call above left
  // there.
  f->SetRootPage(1, 1);
  FakeCursor log;
  // With true the call reports and changes nothing, so the same faults are still there for the
  // next call to repair. Both return false because faults were found.
  EXPECT_FALSE(f->RepairHeader(&log, true));
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "Invalid field number 9 in index ByName", "Invalid key size of 40 for index ByName",
                "Invalid key field count of 2 for index ByName", "Invalid root page pointer for index ByName"}));
  log.lines.clear();
  EXPECT_FALSE(f->RepairHeader(&log, false));
  EXPECT_EQ(log.lines.front(), "Invalid field number 9 in index ByName, error fixed and field removed from index");
  // Without field 9 the key is Name again: 1 + 11 + 4 = 16 instead of 40. The root becomes 0, the
  // one number a file without pages accepts.
  EXPECT_EQ(f->GetIndexDescriptor(1).key_size, 16);
  EXPECT_EQ(f->GetIndexDescriptor(1).field_count, 1);
  EXPECT_EQ(f->GetRootPage(1), 0);
  EXPECT_NO_THROW(f->VerifyHeader());
  log.lines.clear();
  EXPECT_TRUE(f->RepairHeader(&log, true));
}

// The first pages an opened file caches share one block of memory, reused
// once the cache lets them go: pages read into reused places (more of them
// than the block holds, in both orders, after the cache was dropped and
// after a close and open of the same file object) show only their own
// entries, and a new page taken after them shows none.
TEST_F(IndexFileTest, PagesReadIntoReusedMemoryShowOnlyTheirOwnEntries) {
  constexpr uint32_t kPages = 8;
  // Page and entry number go into both the text and the RecordID, so an entry left over from
  // another page cannot pass for the right one: page 2, entry 3 gives p2k3 and 203.
  auto key_of = [](uint32_t page, uint32_t i) {
    std::vector<uint8_t> key(16, 0);
    key[0] = 1;
    const std::string text = "p" + std::to_string(page) + "k" + std::to_string(i);
    std::memcpy(key.data() + 1, text.data(), text.size());
    PutBE32(key.data() + 12, page * 100 + i);
    return key;
  };
  {
    auto f = Create();
    for (uint32_t n = 1; n <= kPages; ++n) {
      TPage* page = f->AllocatePage(nullptr, 1);
      ASSERT_EQ(page->Number(), n);
      page->SetPageType(kPageRootLeaf);
      // Page n holds 4 * (kPages - n) + 1 entries: later pages hold fewer
      // than the earlier ones whose memory they may take over.
      for (uint32_t i = 1; i <= 4 * (kPages - n) + 1; ++i) {
        uint32_t pos = page->GetEntryCount();
        page->InsertEntry(key_of(n, i).data(), pos);
        page->SetEntryNumber(pos, int32_t(n * 100 + i));
        page->UpdateCompression(pos, true);
      }
      f->ReleaseBuffer(page);
    }
    EXPECT_TRUE(f->FlushBuffers(false));
    f->WriteHeader(true);
  }
  auto f = Reopen();
  // A failed ASSERT leaves this lambda and not the test, so the loops below go on with the next
  // page.
  auto check = [&](uint32_t n) {
    TPage* page = f->GetPage(nullptr, 1, n);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->GetEntryCount(), 4 * (kPages - n) + 1) << n;
    for (uint32_t i = 1; i <= page->GetEntryCount(); ++i) {
      ASSERT_EQ(std::vector<uint8_t>(page->GetEntryKey(i), page->GetEntryKey(i) + 16), key_of(n, i)) << n;
      ASSERT_EQ(page->GetEntryNumber(i), int32_t(n * 100 + i)) << n;
    }
    f->ReleaseBuffer(page);
  };
  // Each pass reads the pages in rising and then in falling order with the cache emptied in
  // between, so memory that held the 29 entries of page 1 may next serve the single entry of page
  // 8. Pass 2 runs after the close and open.
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    for (uint32_t n = 1; n <= kPages; ++n) check(n);
    f->FreeAllBuffers();
    for (uint32_t n = kPages; n >= 1; --n) check(n);
    f->FreeAllBuffers();
    if (pass == 1) {
      f->Close();
      f->Open();
    }
  }
  check(1);  // cached: its place is not free for the new page
  TPage* fresh = f->AllocatePage(nullptr, 1);
  EXPECT_EQ(fresh->Number(), kPages + 1);
  EXPECT_EQ(fresh->GetEntryCount(), 0u);
  EXPECT_EQ(fresh->GetNextPage(), 0);
  EXPECT_EQ(fresh->GetPrevPage(), 0);
  f->ReleaseBuffer(fresh);
  EXPECT_TRUE(f->FlushBuffers(false));
  // Dropping the cache makes the next GetPage read page 9 from the file, where it has to be empty
  // too.
  f->FreeAllBuffers();
  fresh = f->GetPage(nullptr, 1, kPages + 1);
  EXPECT_EQ(fresh->GetEntryCount(), 0u);
  f->ReleaseBuffer(fresh);
}

// Pages past a quarter pool block's worth on the heap, in a file held in
// memory, come from slabs of the block pool: many pages cached at once
// (pinned, as a build holds them) keep their own entries, the slabs go back
// to the pool when the cache is emptied and when the file closes, a build
// again takes the blocks the pool kept, and a file on disk keeps to the
// heap. Files on several threads at once share the pool.
TEST_F(IndexFileTest, ManyCachedPagesComeFromPoolSlabsGivenBackWhenEmptied) {
  constexpr uint32_t kPages = 60;
  constexpr uint32_t kPageSize = 4096;
  auto key_of = [](uint32_t page, uint32_t i) {
    std::vector<uint8_t> key(16, 0);
    key[0] = 1;
    const std::string text = "p" + std::to_string(page) + "k" + std::to_string(i);
    std::memcpy(key.data() + 1, text.data(), text.size());
    PutBE32(key.data() + 12, page * 1000 + i);
    return key;
  };
  // Gives 1 to 150 entries, unevenly spread: page 1 has 38, page 4 has 149 and page 5 has 36.
  auto entries_of = [](uint32_t page) { return 1 + (page * 37) % 150; };
  // Checks every page while all of them are pinned; false on the first
  // mismatch (a page whose memory another page shares).
  auto check_all = [&](TIndexFile& f) {
    std::vector<TPage*> pages;
    bool ok = true;
    for (uint32_t n = 1; n <= kPages; ++n) pages.push_back(f.GetPage(nullptr, 1, n));
    for (uint32_t n = 1; n <= kPages && ok; ++n) {
      const TPage* page = pages[n - 1];
      ok = page->GetEntryCount() == entries_of(n);
      for (uint32_t i = 1; ok && i <= entries_of(n); ++i)
        ok = std::memcmp(page->GetEntryKey(i), key_of(n, i).data(), 16) == 0 &&
             page->GetEntryNumber(i) == int32_t(n * 1000 + i);
    }
    // Runs after a mismatch too, so no page stays pinned. The result is a bool so that worker
    // threads can hand it back through results.
    for (TPage* page : pages) f.ReleaseBuffer(page);
    return ok;
  };
  // Writes the pages into a new file at `path`; answers the slabs held then.
  auto build = [&](TIndexFile& f, const std::string& path) {
    // rfind with position 0 can match at the start and nowhere else, so this tests for the prefix.
    f.SetInMemory(path.rfind("Memory/", 0) == 0);
    f.SetPageSize(kPageSize);
    f.SetFileName(path);
    f.CreateFile();
    f.SetIndexDescriptor(0, DefaultPrimaryIndex());
    f.AddSecondaryIndex(Secondary("ByName", 1, 12 + 4, 3));
    std::vector<TPage*> pages;
    for (uint32_t n = 1; n <= kPages; ++n) {
      TPage* page = f.AllocatePage(nullptr, 1);
      page->SetPageType(kPageLeaf);
      for (uint32_t i = 1; i <= entries_of(n); ++i) {
        uint32_t pos = page->GetEntryCount();
        page->InsertEntry(key_of(n, i).data(), pos);
        page->SetEntryNumber(pos, int32_t(n * 1000 + i));
        page->UpdateCompression(pos, true);
      }
      pages.push_back(page);
    }
    const size_t slabs = f.PageSlabCount();
    for (TPage* page : pages) f.ReleaseBuffer(page);
    f.FlushBuffers(false);
    f.WriteHeader(true);
    f.WriteDescriptors(true);
    return slabs;
  };

  const size_t out_before = PoolBlockCounts().out;
  {
    TIndexFile f(&table_, data_.get());
    const size_t slabs = build(f, "Memory/slabs.idx");
    // Four pages on the heap, the rest eight to a slab.
    EXPECT_EQ(slabs, 7u);
    EXPECT_EQ(f.SlabPagesCached(), kPages - 4);
    // The file's own bytes in memory take blocks of the pool too.
    const size_t with_slabs = PoolBlockCounts().out;
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      // Emptying the cache gives back the 7 slabs, while the blocks with the file's own bytes stay
      // out until Delete; check_all can therefore load the pages again.
      f.FreeAllBuffers();
      EXPECT_EQ(f.PageSlabCount(), 0u);
      EXPECT_EQ(PoolBlockCounts().out, with_slabs - slabs);
      EXPECT_TRUE(check_all(f));
      EXPECT_EQ(f.PageSlabCount(), 7u);
      EXPECT_EQ(PoolBlockCounts().out, with_slabs);
    }
    f.Close();
    EXPECT_EQ(f.PageSlabCount(), 0u);
    EXPECT_EQ(PoolBlockCounts().out, with_slabs - slabs);
    f.Delete();
    EXPECT_EQ(PoolBlockCounts().out, out_before);
    // Built again, the file takes the blocks the pool kept.
    const size_t kept = PoolBlockCounts().kept;
    ASSERT_GE(kept, with_slabs - out_before);
    EXPECT_EQ(build(f, "Memory/slabs.idx"), 7u);
    // A drop by exactly the number of blocks the first build used shows that no block had to be
    // newly allocated.
    EXPECT_EQ(PoolBlockCounts().kept, kept - (with_slabs - out_before));
    f.Close();
    f.Delete();
    EXPECT_EQ(PoolBlockCounts().out, out_before);
  }
  {
    // A table file on disk keeps its pages on the heap.
    TIndexFile f(&table_, data_.get());
    EXPECT_EQ(build(f, path_), 0u);
    EXPECT_TRUE(check_all(f));
    EXPECT_EQ(f.PageSlabCount(), 0u);
  }

  // Several files on several threads at once.
  constexpr int kThreads = 4;
  // int rather than bool, as vector<bool> packs its elements together and threads writing
  // neighbouring results would race.
  std::vector<int> results(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      FakeTable table;
      TIndexFile f(&table, data_.get());
      const bool built = build(f, "Memory/slabs" + std::to_string(t) + ".idx") == 7u;
      // Makes check_all read the pages back instead of finding them cached.
      f.FreeAllBuffers();
      results[t] = built && check_all(f) ? 1 : 0;
      f.Close();
      f.Delete();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], 1) << t;
  EXPECT_EQ(PoolBlockCounts().out, out_before);
}

}  // namespace
}  // namespace kvdb

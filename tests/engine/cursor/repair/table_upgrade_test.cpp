// Upgrade of tables in every older format version: each record and each BLOB,
// multi-block ones included, comes through intact, the indexes are rebuilt,
// the old files stay under their upgrade names, and an interrupted upgrade
// can be run again to its end.
#include "engine/cursor/table_upgrade.h"

#include <cstdio>

#include "engine/core/date_routines.h"
#include "engine/core/error_codes.h"
#include "engine/core/numeric_routines.h"
#include "engine/expr/value.h"
#include "engine/storage/data_session.h"
#include "tests/engine/cursor/repair/old_table_writer.h"
#include "tests/engine/cursor/repair/repair_test_util.h"

namespace kvdb::test {
namespace {

// One record as ReadUpgraded decodes it from the raw buffer, with null flags kept apart for amount
// and memo. A null counter reads as -1, which can't match the expected 101 to 105.
struct UpgradedRecord {
  uint8_t status = 0;
  int32_t id = 0;
  std::string name;
  Currency amount = 0;
  bool amount_null = true;
  int32_t counter = 0;
  std::string memo;
  bool memo_null = true;
};

// Fixture whose helpers are used in a fixed order: Shape describes the old table and notes the
// memos it expects, WriteOld puts the files on disk, Upgrade runs the conversion, and ExpectIntact
// compares the result with what Shape recorded. A test that calls Shape again must clear memos_
// first.
class TableUpgradeTest : public RepairTest {
 protected:
  // ID, Name, Amount (BCD, 2 decimals), Memo (BLOB), Counter (auto-increment).
  OldTableShape Shape(uint8_t version) {
    OldTableShape s;
    s.version = version;
    s.blob_block_size = 100;  // not a multiple of 8: the new blocks are larger
    s.fields = {{"ID", dtInteger},
                {"Name", dtString, 0, 20},
                {"Amount", dtBcd, 0, 0, 2},
                {"Memo", dtBlob, dstMemo},
                {"Counter", dtInteger, dstAutoInc}};
    // Field numbers count from 1 here, so {1} is ID and {2} below is Name.
    s.primary = {"", {1}, true};
    s.secondary = {{"ByName", {2}}};
    for (int i = 1; i <= 5; ++i) {
      // The sizes cover a null memo, a part of a block, several blocks and many blocks. 82 bytes
      // is the edge case, a memo that just fits one old block of 100.
      const size_t memo_sizes[] = {0, 50, 300, 1000, 82};
      std::string memo(memo_sizes[i - 1], ' ');
      // Letters advance by 7 modulo 26 from a start that depends on the record, so a memo given to
      // the wrong record or with its blocks out of order no longer compares equal.
      for (size_t k = 0; k < memo.size(); ++k) memo[k] = char('A' + (k * 7 + size_t(i)) % 26);
      // 12.5 times the record number: old scaled digits (the last digit the
      // scale), or a currency value in version 5.
      const int64_t amount = version <= 4 ? int64_t(i) * 12500 + 2 : int64_t(i) * 125000;
      // Names run from name5 down to name1 while IDs rise, so the order of ByName is the reverse
      // of the record order.
      s.records.push_back({OldValue::Int(i), OldValue::Text("name" + std::to_string(6 - i)), OldValue::Int(amount),
                           memo.empty() ? OldValue::Null() : OldValue::Text(memo), OldValue::Int(100 + i)});
      // Appends on every call; ExpectIntact reads index i - 1, so entries left from an earlier
      // call would be compared instead of the new ones.
      memos_.push_back(memo);
    }
    return s;
  }

  void WriteOld(const OldTableShape& shape) { OldTableWriter(shape).Write(dir_.File(table_)); }

  // Collects log lines and progress steps while the upgrade runs. An engine error leaves as an
  // exception, so a caller that expects a refusal has to catch it and gets no RepairRun.
  RepairRun Upgrade(uint8_t flag1 = 0, uint8_t flag2 = 0) {
    RepairRun run;
    auto c = NewCursor(table_, true);
    c->SetLogCallback([&](const std::string& line) { run.log.push_back(line); });
    c->SetSteppedProgressCallback([&](const std::string& step, int percent) { run.steps.emplace_back(step, percent); });
    c->UpgradeTable(flag1, flag2);
    return run;
  }

  // Reads the records from the page buffers rather than through a cursor, so the stored bytes
  // themselves are checked. Each field starts with a flag byte, zero for null, and its data
  // follows at offset + 1.
  std::vector<UpgradedRecord> ReadUpgraded() {
    HeldTable h(folder_, table_);
    TDataTable* t = h.table;
    std::vector<UpgradedRecord> out;
    const FieldDescriptor* id = t->FindFieldByName("ID");
    const FieldDescriptor* name = t->FindFieldByName("Name");
    const FieldDescriptor* amount = t->FindFieldByName("Amount");
    const FieldDescriptor* memo = t->FindFieldByName("Memo");
    const FieldDescriptor* counter = t->FindFieldByName("Counter");
    EXPECT_TRUE(id && name && amount && memo && counter);
    // The function returns a value, so a fatal ASSERT can't be used here; the early return keeps
    // the null descriptors from being dereferenced, and the empty result fails the count check in
    // ExpectIntact.
    if (!(id && name && amount && memo && counter)) return out;
    // Physical records count from 1. Deleted ones would be returned too, which is why the status
    // byte is kept for the caller to check.
    for (uint32_t n = 1; n <= t->GetPhysicalRecordCount(); ++n) {
      TBuffer* b = t->DataFile()->GetBuffer(nullptr, 0, n);
      const uint8_t* r = b->Data();
      UpgradedRecord u;
      u.status = r[0];
      u.id = GetI32(r + id->offset + 1);
      u.name = std::string(reinterpret_cast<const char*>(r + name->offset + 1));
      u.amount_null = r[amount->offset] == 0;
      if (!u.amount_null) u.amount = BcdToCurrency(r + amount->offset + 1);
      u.counter = r[counter->offset] ? GetI32(r + counter->offset + 1) : -1;
      u.memo_null = r[memo->offset] == 0;
      // The BLOB field holds the first block number and then the serial, four bytes each. Both are
      // copied out before ReleaseBuffer, since r points into the buffer.
      const int32_t first = GetI32(r + memo->offset + 1);
      const uint32_t serial = GetU32(r + memo->offset + 5);
      t->DataFile()->ReleaseBuffer(b);
      if (!u.memo_null && first != 0) {
        std::vector<uint8_t> v = t->BlobFile()->ReadChain(nullptr, first, serial);
        u.memo.assign(v.begin(), v.end());
      }
      out.push_back(u);
    }
    return out;
  }

  // Compares all five records with Shape's formulas, then checks the table as a whole by a repair
  // run and a normal open. ReadUpgraded has let go of its HeldTable by then. A failed ASSERT
  // leaves only this helper, not the calling test.
  void ExpectIntact(const RepairRun& run) {
    const std::vector<UpgradedRecord> records = ReadUpgraded();
    ASSERT_EQ(records.size(), 5u) << run.All();
    for (int i = 1; i <= 5; ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      const UpgradedRecord& u = records[size_t(i - 1)];
      EXPECT_EQ(u.status, 0);
      EXPECT_EQ(u.id, i);
      EXPECT_EQ(u.name, "name" + std::to_string(6 - i));
      EXPECT_FALSE(u.amount_null);
      EXPECT_EQ(u.amount, int64_t(i) * 125000);
      EXPECT_EQ(u.counter, 100 + i);
      // The memo of record 1 was written as null; ReadUpgraded leaves its text empty, which equals
      // the empty entry in memos_.
      EXPECT_EQ(u.memo, memos_[size_t(i - 1)]);
    }
    RepairRun verify = Repair(true);
    EXPECT_TRUE(verify.ok) << verify.All();
    auto c = OpenCursor(table_, true);
    EXPECT_EQ(c->GetRecordCount(), 5);
    EXPECT_TRUE(c->IndexExists("ByName"));
  }

  std::vector<std::string> memos_;
};

TEST_F(TableUpgradeTest, EveryOldVersionUpgradesWithEveryRecordAndBlobIntact) {
  // This number is the format byte of the file, not the 4.00 in the messages: a table with byte 5
  // is still an old one and gets upgraded.
  for (uint8_t version = 0; version <= 5; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    memos_.clear();
    // Backups of the previous round must go as well, or the checks on .dup, .iup and .bup could
    // pass on stale files. Removing a file that doesn't exist just fails, and the result is
    // ignored.
    for (const char* ext : {".dat", ".idx", ".blb", ".dup", ".iup", ".bup"}) std::remove(Path(ext).c_str());
    WriteOld(Shape(version));
    RepairRun run = Upgrade();
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // time after it open.
    EXPECT_EQ(run.log.front().rfind("Upgrade of table items to version 4.00 started at ", 0), 0u) << run.All();
    EXPECT_TRUE(run.Logged("Field definitions of items upgraded to latest table version 4.00")) << run.All();
    EXPECT_TRUE(run.Logged("5 records of items upgraded to latest table version 4.00")) << run.All();
    EXPECT_TRUE(run.Logged("Index definitions of items upgraded to latest table version 4.00")) << run.All();
    EXPECT_TRUE(run.Logged("BLOB header of items upgraded to latest table version 4.00")) << run.All();
    // The count fits 82 data bytes in each old block: 50 bytes take 1 block, 300 take 4, 1000 take
    // 13 and 82 take 1, together 19. The null memo takes none.
    EXPECT_TRUE(run.Logged("19 BLOB blocks of items upgraded to latest table version 4.00")) << run.All();
    EXPECT_EQ(run.log.back().rfind("Upgrade of table items to version 4.00 completed at ", 0), 0u) << run.All();
    for (const char* ext : {".dup", ".iup", ".bup"}) EXPECT_FALSE(ReadWholeFile(Path(ext)).empty()) << ext;
    // The upgraded index file holds the full-text definition, fields or not.
    const std::vector<uint8_t> idx = ReadWholeFile(Path(".idx"));
    // Slots of 768 bytes follow the first 512 bytes, so slot 31, counted from 0, starts at 24320.
    // Its name is stored as a length byte followed by the characters.
    const size_t slot = 512 + 31 * 768;
    ASSERT_GE(idx.size(), slot + 768);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(idx.data() + slot + 1), idx[slot]), "Sys Text");
    EXPECT_EQ(GetU16(idx.data() + slot + 61), 68);
    ExpectIntact(run);
  }
}

TEST_F(TableUpgradeTest, EncryptedOldTablesUpgradeWithTheirPassword) {
  for (uint8_t version : {uint8_t(2), uint8_t(5)}) {
    SCOPED_TRACE("version " + std::to_string(version));
    memos_.clear();
    for (const char* ext : {".dat", ".idx", ".blb", ".dup", ".iup", ".bup"}) std::remove(Path(ext).c_str());
    OldTableShape shape = Shape(version);
    shape.encrypted = true;
    shape.password = "secret";
    WriteOld(shape);
    // The session must know the password before the upgrade starts; without it the upgrade is
    // refused, as the next test shows.
    session_->AddPassword("secret");
    RepairRun run = Upgrade();
    ExpectIntact(run);
    auto c = OpenCursor(table_, true);
    EXPECT_TRUE(c->GetEncrypted());
    EXPECT_EQ(c->GetDescription(), "old table");
  }
}

// The refusal must come before anything is written: the data file is compared byte by byte with
// its state before the attempt.
TEST_F(TableUpgradeTest, EncryptedTableWithoutItsPasswordIsRefused) {
  OldTableShape shape = Shape(4);
  shape.encrypted = true;
  shape.password = "unknown";
  WriteOld(shape);
  const std::vector<uint8_t> before = ReadWholeFile(Path(".dat"));
  try {
    Upgrade();
    ADD_FAILURE() << "upgraded without the password";
  } catch (const EKVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KVDB_NOTSUFFTABLERIGHTS);
  }
  EXPECT_EQ(ReadWholeFile(Path(".dat")), before);
}

// Comparing the whole log shows that not even the "started" line is written. ReadWholeFile gives
// an empty result for the .dup file, so no backup was made.
TEST_F(TableUpgradeTest, CurrentTableIsOnlyLogged) {
  MakeItems(3);
  const std::vector<uint8_t> before = ReadWholeFile(Path(".dat"));
  RepairRun run = Upgrade();
  EXPECT_EQ(run.log,
            (std::vector<std::string>{"items is already at the highest table version of 4.00, upgrade aborted"}));
  EXPECT_EQ(ReadWholeFile(Path(".dat")), before);
  EXPECT_TRUE(ReadWholeFile(Path(".dup")).empty());
}

// Record n must end up with serial n, and the data header must hold the last serial given out, 3
// here, so that later BLOBs can continue from it.
TEST_F(TableUpgradeTest, Version2BlobsGetSerialsByRecordAndTheCounterFollows) {
  OldTableShape s;
  s.version = 2;
  s.fields = {{"Memo", dtBlob, dstMemo}};
  s.write_index = false;
  // Each memo repeats a letter of its own, p, q or r, so a chain attached to the wrong record is
  // noticed.
  for (int i = 0; i < 3; ++i) s.records.push_back({OldValue::Text(std::string(150, char('p' + i)))});
  WriteOld(s);
  Upgrade();
  HeldTable h(folder_, table_);
  const FieldDescriptor* memo = h.table->FindFieldByName("Memo");
  ASSERT_NE(memo, nullptr);
  for (uint32_t n = 1; n <= 3; ++n) {
    TBuffer* b = h.table->DataFile()->GetBuffer(nullptr, 0, n);
    EXPECT_EQ(GetU32(b->Data() + memo->offset + 5), n);
    const int32_t first = GetI32(b->Data() + memo->offset + 1);
    h.table->DataFile()->ReleaseBuffer(b);
    std::vector<uint8_t> v = h.table->BlobFile()->ReadChain(nullptr, first, n);
    EXPECT_EQ(std::string(v.begin(), v.end()), std::string(150, char('p' + n - 1)));
  }
  EXPECT_EQ(h.table->DataFile()->GetBlobSerial(), 3u);
}

TEST_F(TableUpgradeTest, ReservedFieldNamesAndOldDefaultTextsAreRenewed) {
  OldTableShape s;
  s.version = 3;
  // The locale stored in the table decides how default texts are read: "1,5" is one and a half
  // here and must come out with a point.
  s.language_id = 0x0407;  // German: a decimal comma
  s.fields = {{"recordid", dtInteger},
              {"Price", dtFloat, 0, 0, 0, "1,5"},
              {"Stamp", dtTimeStamp, 0, 0, 0, "now"},
              {"Day", dtDate, 0, 0, 0, "Date"}};
  s.records.push_back({OldValue::Int(7)});
  WriteOld(s);
  RepairRun run = Upgrade();
  EXPECT_TRUE(run.Logged("Field name 'recordid' is a reserved field name and has been changed to '_recordid'"))
      << run.All();
  HeldTable h(folder_, table_);
  ASSERT_NE(h.table->FindFieldByName("_recordid"), nullptr);
  EXPECT_EQ(h.table->FindFieldByName("Price")->default_value, "1.5");
  EXPECT_EQ(h.table->FindFieldByName("Stamp")->default_value, "CURRENT_TIMESTAMP");
  EXPECT_EQ(h.table->FindFieldByName("Day")->default_value, "CURRENT_DATE");
}

TEST_F(TableUpgradeTest, DefaultTextsOfTheLocaleBecomeCanonical) {
  struct Case {
    uint8_t type;
    std::string text;
    std::string expected;
  };
  // Keywords match in any letter case but depend on the field type: "now" is converted for a
  // timestamp and stays plain text for a string. A date text that can't be read, such as
  // "tomorrow", passes unchanged.
  const Case cases[] = {
      {dtDate, "DATE", "CURRENT_DATE"},
      {dtTime, "time", "CURRENT_TIME"},
      {dtTimeStamp, "Now", "CURRENT_TIMESTAMP"},
      {dtTimeStamp, "TIME", "CURRENT_TIME"},
      {dtFloat, "2.50", "2.5"},
      {dtDate, "tomorrow", "tomorrow"},
      {dtString, "now", "now"},
      {dtInteger, "", ""},
      {dtBcd, "3.5", "3.5"},
  };
  // No table is written in this test; ConvertDefaultText is called on a cursor whose table has no
  // files.
  auto c = NewCursor(table_, true);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(c->ConvertDefaultText(k.text, k.type), k.expected);
  }
  // A valid date of the locale becomes the canonical date text.
  EXPECT_EQ(c->ConvertDefaultText("2021-03-04", dtDate), DateToText(EncodeDate(2021, 3, 4)));
}

// Rebuilds by hand two states an interruption can leave behind, then expects a plain second call
// of Upgrade to find the old files under either name and finish.
TEST_F(TableUpgradeTest, InterruptedUpgradeRunsAgainToItsEnd) {
  // The old index and BLOB files already moved away, nothing yet in place.
  WriteOld(Shape(4));
  ASSERT_EQ(std::rename(Path(".idx").c_str(), Path(".iup").c_str()), 0);
  ASSERT_EQ(std::rename(Path(".blb").c_str(), Path(".bup").c_str()), 0);
  RepairRun run = Upgrade();
  ExpectIntact(run);

  // Every old file moved, the new data file not yet in place.
  for (const char* ext : {".dat", ".idx", ".blb", ".dup", ".iup", ".bup"}) std::remove(Path(ext).c_str());
  memos_.clear();
  WriteOld(Shape(1));
  // Only the first element names std::pair; the list takes its element type from it, and the other
  // braces are converted to that type.
  for (const auto& [from, to] : {std::pair{".dat", ".dup"}, {".idx", ".iup"}, {".blb", ".bup"}})
    ASSERT_EQ(std::rename(Path(from).c_str(), Path(to).c_str()), 0);
  RepairRun again = Upgrade();
  ExpectIntact(again);
}

// Blocks start after a header of 512 bytes and count from 1: offset 812 gives (812 - 512) / 100 +
// 1 = 4. Offset 0 stays 0, meaning no block, and an offset inside the header gives INT32_MAX.
TEST_F(TableUpgradeTest, OldBlockOffsetsBecomeBlockNumbers) {
  EXPECT_EQ(old_format::BlockNumberFromOffset(0, 100), 0);
  EXPECT_EQ(old_format::BlockNumberFromOffset(512, 100), 1);
  EXPECT_EQ(old_format::BlockNumberFromOffset(512 + 3 * 100, 100), 4);
  EXPECT_EQ(old_format::BlockNumberFromOffset(100, 100), INT32_MAX);
}

TEST_F(TableUpgradeTest, OldDataHeaderOfAClosedTableIsReadConverted) {
  WriteOld(Shape(5));
  uint8_t header[kDataHeaderSize] = {};
  // Starts non-empty so that the check below proves the call clears it for a table without a
  // password.
  std::string password = "x";
  ASSERT_TRUE(ReadOldDataHeader(folder_, table_, header, &password));
  // The version byte keeps its old value although the other fields are read at their converted
  // positions, so a caller can still tell the table is old.
  EXPECT_EQ(header[8], 5);
  EXPECT_EQ(GetU32(header + 59), 4096u);
  EXPECT_EQ(GetI32(header + 29), 6);
  EXPECT_EQ(GetShortText(header + 71, kMaxTextLength), "old table");
  EXPECT_TRUE(password.empty());
  Upgrade();
  // After the upgrade the header is no longer an old one, and the function reports that by
  // returning false.
  EXPECT_FALSE(ReadOldDataHeader(folder_, table_, header, &password));
}

}  // namespace
}  // namespace kvdb::test
